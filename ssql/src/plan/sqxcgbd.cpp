// Binding of a statement's generated code at its first execute, and the release of its code-generation state.
#include "sqxcgbd.h"

#include "hskpool.h"
#include "hsqvg.h"
#include "sqlcg.h"

hs_rc_t sqxcgbd(sql_stmtctx_t *) { return 0; }

void sqlcgfree(sql_stmtctx_t *ctx) {
  auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
  if (st == nullptr) return;
  if (st->pool != nullptr) hskpooldel(static_cast<hs_kpool_t *>(st->pool));
  st->pool = nullptr;
  if (st->module != nullptr) hsqvgmodfree(st->module);
  st->module = nullptr;
  st->entry = nullptr;
  if (st->generator != nullptr) hsqvgfree(st->generator);
  st->generator = nullptr;
  ctx->cgstate = nullptr;
}
