// A module the tests offer as a driver that lacks the connect entry.
#include "qvts.h"

extern "C" __attribute__((visibility("default"))) qv_rc_t qvtsdrvload(const qv_tsdrv_svc *) { return QV_OK; }
