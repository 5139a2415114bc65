// Operator request 'M': an operating-system command run for an operator with ACL-special rights, its standard
// output returned; and the plain reply (header, text length, text) that the command requests answer with.
#pragma once

#include <cstdint>

#include "hpsoper.h"

constexpr int32_t HPSO_SYSREPLY = 87;
constexpr int64_t HPSO_SYSOUTMAX = 16 << 20;  // captured output beyond this is cut

// Sends a plain reply {kind, 24 + len, magic (4 bytes; null: four zero bytes), status, severity}, the text
// length big-endian and the text, in one send. A buffer that cannot grow is answered with its status reply
// (that answer's result returned); 0 when sent, 0x80000359 when the send fails.
hs_rc_t hpsoplain(hps_ocb_t *ocb, int32_t kind, const char *magic, int32_t status, int32_t severity,
                  const char *text, int64_t len);

// Runs the command text with the shell, its standard output captured in a private temporary file.
hs_rc_t hpsosys(hps_ocb_t *ocb, const hps_operreq_t *req);

// Whether the first word of a command names an executable file: a word holding "/" is tested itself, any
// other in each directory of `path` (split at ":", an empty entry being the working directory).
bool hpsocmdfound(const char *command, const char *path);
