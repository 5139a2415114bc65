// The code generation driver. Generation is not built yet: a statement gets no code.
#include "sqlcg.h"

hs_rc_t sqlcg(sql_stmtctx_t *ctx) {
  (void)ctx;
  return 0;
}
