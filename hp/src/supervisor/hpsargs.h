// The supervisor's command line.
#pragma once

#include <cstdint>

#include "hpsgcb.h"

// Parses the words after the program name into the control block and the four values of the start-up:
// client listen port, logger port, operator port and select timeout (each left as it is unless given).
// 0 when every word was understood, 1 otherwise; a missing -seltime argument ends the process (exit 1).
int hpsargs(int argc, char **argv, hps_gcb_t *gcb, int32_t *listenport, int32_t *loggerport, int32_t *operport,
            int32_t *seltime);
