// The constraint slots of the operator interface (231 CONSTRAINT ADD, 232 REMOVE, 233 DESCRIBE) and the
// WHERE ADD steps (240 the check of a WHERE text, 241 the text stored), on the libref's data-server
// connection. Slots 231, 240 and 241 work on a member the procedure opened and send its handle ID.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmrec_t;
struct hpxoper_t;

// The kinds of a DESCRIBE text.
constexpr int32_t HPX_CON_DESC = 1, HPX_CON_WARN = 2, HPX_CON_NOTE = 3;

hs_rc_t hpxaddcon(hpxoper_t *op, hpxmrec_t *rec);
hs_rc_t hpxdelcon(hpxoper_t *op, const char *table32, char **text, int32_t *textlen);
hs_rc_t hpxlstcon(hpxoper_t *op, const char *table32, char **text, int32_t *textlen, int32_t *kind);
hs_rc_t hpxvfycon(hpxoper_t *op, int32_t wherelen, const char *where, hpxmrec_t *rec, int32_t *textlen,
                  char **text);
hs_rc_t hpxvfytxt(hpxoper_t *op, hpxmrec_t *rec, int32_t textlen, const char *text);
