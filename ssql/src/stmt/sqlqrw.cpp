// The query rewrite driver. No rewrite method is built yet, so every query stays as it is.
#include "sqlqrw.h"

hs_rc_t sqlqrw(sql_stmtctx_t *ctx, void **group) {
  (void)ctx;
  (void)group;
  return 0;
}
