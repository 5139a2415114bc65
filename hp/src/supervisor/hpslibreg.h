// Registration of the supervisor's libnames: the refresh pass over the libname file that sends every
// libname of this host to the name server and the grid libnames to the grid server.
#pragma once

#include <cstdint>
#include <cstdio>

#include "hpslibnm.h"

struct hps_gcb_t;

constexpr int32_t HPS_NS_LIBREFRESH = 28;
constexpr int32_t HPS_GS_REFRESH = 111;
constexpr int32_t HPS_GS_ADDLIB = 112;

// Reads the libname file, installs its records as the control block's libname list and registers them:
// 0 when every registration succeeded, -1 when the refresh stopped (its line written).
int Refresh_Libnames(hps_gcb_t *gcb, FILE *file, hpsmsgbuf_t *buffer);
// Receives the 20-byte reply header: 0, else the number of bytes still missing.
int hpsrecvrepl(int sock, void *buffer);
// Deletes the domain marker file ".vornlib11" of a directory: 0 when it is gone or was never there, else
// the delete status.
int hpslibmarkdel(const char *path, int32_t length);
// Frees a libname list with the texts of its records.
void hpslibfreelist(hps_libname_t *list);
