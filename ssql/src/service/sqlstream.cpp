// Byte streams of the executor over the local scratch streams of the engine client.
#include "sqlstream.h"

#include "vnstream.h"

hs_rc_t sqlstopen(vn_stream_t **out) { return vnstopen(out); }

int64_t sqlstwrite(vn_stream_t *s, const void *buffer, int64_t length) { return vnstwrite(s, buffer, length); }

int64_t sqlstread(vn_stream_t *s, void *buffer, int64_t length) { return vnstread(s, buffer, length); }

int64_t sqlstrewind(vn_stream_t *s) { return vnstseek(s, 0, 0) == 0 ? 0 : -1; }

hs_rc_t sqlstclose(vn_stream_t *s) { return vnstclose(s, 0, 0); }
