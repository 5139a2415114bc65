// The view file reader over any bytes: the fuzzer's bytes are a whole view file (header, version record,
// stored tree, materialized-view record), read from memory through the reader's byte source into a
// statement context whose memory is renewed every few inputs. Every input must end in a status of the
// reader, with nothing read or allocated beyond the bytes; a tree that is read is printed.
//   QVPATH=build/lib MSGPATH=build/msg build-fuzz/bin/fuzz_sqlvexp -max_total_time=60 -close_fd_mask=1 <dir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "hsglobal.h"
#include "sqlctx.h"
#include "sqltprint.h"
#include "sqlvexp.h"
#include "sqtnode.h"
#include "vvgcb.h"
#include "xmkpool.h"
#include "xpline.h"

namespace {

void drop(void *, int, const char *, int32_t) {}

struct mem_t {
  const unsigned char *data;
  int64_t size, pos;
};

hs_rc_t memread(void *h, void *buffer, int32_t *length) {
  auto *m = static_cast<mem_t *>(h);
  const int64_t left = m->size - m->pos;
  const int32_t n = left < *length ? static_cast<int32_t>(left) : *length;
  if (n > 0) std::memcpy(buffer, m->data + m->pos, static_cast<size_t>(n));
  m->pos += n;
  const bool shortread = n < *length;
  *length = n;
  return shortread ? hs_rc(0x00040017) : 0;
}

hs_rc_t mempoint(void *h, int64_t at) {
  auto *m = static_cast<mem_t *>(h);
  if (at < 0 || at > m->size) return hs_rc(0x8004000C);
  m->pos = at;
  return 0;
}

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
  mem_t m{bytes.get(), static_cast<int64_t>(size), 0};
  const sqlv_src_t src{&m, memread, mempoint, static_cast<int64_t>(size)};
  sql_tabref_t ref{};
  std::memcpy(ref.libref, "NOLIB   ", 8);
  std::memset(ref.name, ' ', sizeof ref.name);
  std::memcpy(ref.name, "V", 1);
  ref.namelen = 1;
  sql_node_t *tree = nullptr;
  const hs_rc_t rc = sqlvparse(ctx, &src, &ref, &tree);
  if (rc == 0) {
    if (tree == nullptr) fuzz::fail("no tree");
    (void)sqltprint(ctx, tree);
  }
  if (++runs % 64 == 0) {
    sqlctxreset(ctx);
    if (sqlctxpools(ctx) != 0) fuzz::fail("no context pools");
    ctx->live = 1;
  }
  return 0;
}
