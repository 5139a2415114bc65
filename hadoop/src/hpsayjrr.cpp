// hpsayj_RecordReader: the record reader generator of a pushdown job. No reader is generated yet: it answers
// 0x8000033d, and the delivery evaluates the clause itself.
#include "hpsayj.h"

hs_rc_t hpsayj_RecordReader(hs_fsctx_t *, wh_node_t *, const char16_t *, hp_yoehdl_t *) { return HP_RC_NOREADER; }

hp_rrgen_t hpsayjrrgen = hpsayj_RecordReader;
