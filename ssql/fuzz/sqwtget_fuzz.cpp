// The stored statement tree reader over any bytes: the fuzzer's bytes are the stored form after its length
// word (a tag first), read into a fresh root of a statement context whose memory is renewed every few
// inputs. Every input must end in a status; a tree that is read is printed, so that its fields are used.
// The host layer starts from the message and module paths of a normal build, e.g.
//   QVPATH=build/lib MSGPATH=build/msg build-fuzz/bin/fuzz_sqwtget -max_total_time=60 -close_fd_mask=1 <dir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "hsglobal.h"
#include "sqlctx.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqwtree.h"
#include "vvgcb.h"
#include "xmkpool.h"
#include "xpline.h"

namespace {

void drop(void *, int, const char *, int32_t) {}

sql_stmtctx_t *context() {
  if (hsgblinit() != 0 || xmkinit() == nullptr || vvinit() != 0) fuzz::fail("no host layer");
  auto *ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
  if (ctx == nullptr) fuzz::fail("no context");
  std::memcpy(ctx->tag, "ESPT  ", 6);
  if (sqlctxinit(ctx) != 0 || sqlctxpools(ctx) != 0) fuzz::fail("no context pools");
  ctx->live = 1;
  ctx->opts.optflags |= SQL_OPT_GENERIC;
  (void)xpsinkset(drop, nullptr);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static sql_stmtctx_t *ctx = context();
  static int runs = 0;
  auto bytes = fuzz::copy(data, size);
  sql_node_t *root = sqtnew(ctx, SQL_NULL);
  const hs_rc_t rc = sqwtget(ctx, bytes.get(), size, root);
  if (rc != 0 && rc != SQW_RC_BAD && rc != SQW_RC_DEEP && rc != SQW_RC_NOMEM) fuzz::fail("unexpected status");
  if (rc == 0) (void)sqltprint(ctx, root);
  if (++runs % 64 == 0) {
    sqlctxreset(ctx);
    if (sqlctxpools(ctx) != 0) fuzz::fail("no context pools");
    ctx->live = 1;
  }
  return 0;
}
