// The statement's work pages: the page size, in-memory pages counted against their allowance, the dump
// page bitmap with lowest-first reuse, and the dump file written and read in whole pages at fixed places.
#include "sqxwpage.h"

#include <cstring>
#include <string>

#include "dafprim.h"
#include "daio.h"
#include "datemp.h"
#include "sqlexec.h"
#include "sqltprint.h"
#include "sqxdisp.h"
#include "vvexit.h"
#include "xmkpool.h"
#include "xpprint.h"

namespace {

constexpr int64_t kDefaultSize = 65278;
constexpr int64_t kSmallUnit = 32767;
constexpr int64_t kUnit = 65535;
constexpr int64_t kFirstMap = 64;
constexpr int64_t kFront = 16;  // bookkeeping bytes ahead of an in-memory page
constexpr int64_t kBack = 4;    // bytes of a page that never go to the dump
constexpr hs_rc_t kOpenFail = hs_rc(0x80000407);

constexpr int32_t kMsgNotHeld = 456;
constexpr int32_t kMsgDumpIo = 602;

sqxm_ctl_t *control(sql_stmtctx_t *ctx) {
  if (ctx->wpctl == nullptr) ctx->wpctl = sqlalloc(ctx, sizeof(sqxm_ctl_t), 0);
  return static_cast<sqxm_ctl_t *>(ctx->wpctl);
}

int64_t pagesize(const sqxm_ctl_t *c) { return c->unit * c->units; }

// Fixes the page size from BUFFERSIZE once: up to 32767 one small unit, else whole 65535-byte units.
void fixsize(sql_stmtctx_t *ctx, sqxm_ctl_t *c) {
  if (c->unit != 0) return;
  int64_t want = ctx->buffersize <= 0 ? kDefaultSize : ctx->buffersize;
  if (want <= kSmallUnit) {
    c->unit = kSmallUnit;
    c->units = 1;
  } else {
    c->unit = kUnit;
    c->units = (want + kUnit - 1) / kUnit;
  }
  ctx->buffersize = pagesize(c);
}

sqxm_ctl_t *ready(sql_stmtctx_t *ctx) {
  sqxm_ctl_t *c = control(ctx);
  fixsize(ctx, c);
  return c;
}

// The dump's place of page n, computed in double precision as the page numbers may be large.
int64_t dumppos(const sqxm_ctl_t *c, int64_t n) {
  return static_cast<int64_t>(static_cast<double>(n) * static_cast<double>(pagesize(c) - kBack));
}

// Removes the names of the dump's partition files not removed yet: the descriptor keeps the data and
// nobody else sees it.
void unlinkparts(sqxm_ctl_t *c) {
  da_fd_t *fd = c->dump;
  for (; c->unlinked < static_cast<int64_t>(fd->node->parts.size()); ++c->unlinked) {
    std::string path;
    if (dapartpath(fd, fd->node->block, static_cast<int>(c->unlinked), &path) > 0)
      (void)dafp_delete(path.c_str(), fd->hconn);
  }
}

// The dump's close as a work object of the statement: sqlclose reaches it when the statement ends before
// its term (an abort), sqxmterm otherwise.
hs_rc_t dumpclose(void *cursor) {
  auto *c = static_cast<sqxm_ctl_t *>(cursor);
  if (c->dump == nullptr) return 0;
  unlinkparts(c);  // a partition added since the open (only past the process's file-size limit)
  hs_rc_t rc = dafdclo(c->dump);
  c->dump = nullptr;
  return rc;
}

}  // namespace

hs_rc_t sqxminit(sql_stmtctx_t *ctx) {
  ctx->xmempages = static_cast<int32_t>(sqltraceval(ctx, "xmempages=", -1));
  sqxm_ctl_t *c = control(ctx);
  if (c->mapsize == 0) {
    ctx->wpbitmap = static_cast<unsigned char *>(sqlalloc(ctx, kFirstMap, 0));
    c->mapsize = kFirstMap;
  }
  fixsize(ctx, c);
  return 0;
}

hs_rc_t sqxmterm(sql_stmtctx_t *ctx, hs_rc_t) {
  auto *c = static_cast<sqxm_ctl_t *>(ctx->wpctl);
  if (c == nullptr) return 0;
  if (sql_fileent_t *e = sqlfileent(ctx, &c->dumpobj); e != nullptr) {
    e->kind = SQL_FILE_FREE;
    e->handle = nullptr;
  }
  sqlrcmsg(dumpclose(c));
  ctx->wpbitmap = nullptr;
  c->mapsize = 0;
  return 0;
}

int64_t sqxmpsize(sql_stmtctx_t *ctx) { return pagesize(ready(ctx)) - kBack; }

int64_t sqxhpgsz(sql_stmtctx_t *ctx) { return pagesize(ready(ctx)) - 12; }

unsigned char *sqxmpget(sql_stmtctx_t *ctx) {
  if (ctx->xmempages == 0) return nullptr;
  sqxm_ctl_t *c = ready(ctx);
  auto *b = static_cast<unsigned char *>(sqlalloc(ctx, static_cast<size_t>(pagesize(c) + kFront + kBack),
                                                  SQL_ALLOC_NULLOK));
  if (b == nullptr) return nullptr;
  std::memset(b, 0, kFront);
  if (ctx->xmempages > 0) --ctx->xmempages;
  return b + kFront;
}

hs_rc_t sqxmpfree(sql_stmtctx_t *ctx, unsigned char *page) {
  if (page == nullptr) return 0;
  xmkfree(ctx->stmtpool, page - kFront, -1);
  if (ctx->xmempages >= 0) ++ctx->xmempages;
  return 0;
}

int64_t sqxmrsv(sql_stmtctx_t *ctx) {
  sqxm_ctl_t *c = control(ctx);
  if (c->mapsize == 0) sqxminit(ctx);
  int64_t i = 0;
  while (i < c->mapsize && ctx->wpbitmap[i] == 0xFF) ++i;
  if (i == c->mapsize) {
    auto *grown = static_cast<unsigned char *>(sqlalloc(ctx, static_cast<size_t>(2 * c->mapsize), 0));
    std::memcpy(grown, ctx->wpbitmap, static_cast<size_t>(c->mapsize));
    xmkfree(ctx->stmtpool, ctx->wpbitmap, -1);
    ctx->wpbitmap = grown;
    c->mapsize *= 2;
  }
  unsigned char byte = ctx->wpbitmap[i];
  int bit = 0;
  while (byte & (1u << bit)) ++bit;
  ctx->wpbitmap[i] = static_cast<unsigned char>(byte | (1u << bit));
  return i * 8 + bit;
}

int sqxmrls(sql_stmtctx_t *ctx, int64_t n, int release) {
  auto *c = static_cast<sqxm_ctl_t *>(ctx->wpctl);
  if (c == nullptr || ctx->wpbitmap == nullptr || n < 0 || n / 8 >= c->mapsize) return 0;
  unsigned char &byte = ctx->wpbitmap[n / 8];
  const unsigned char mask = static_cast<unsigned char>(1u << (n % 8));
  const int held = (byte & mask) != 0 ? 1 : 0;
  if (release) byte = static_cast<unsigned char>(byte & ~mask);
  return held;
}

int sqxmwrite(sql_stmtctx_t *ctx, const unsigned char *page, int64_t n) {
  sqxm_ctl_t *c = ready(ctx);
  if (c->dump == nullptr) sqxmopn(ctx);
  int64_t at = c->dump->datastart + dumppos(c, n);
  hs_rc_t rc = c->dump->ops.write(c->dump, page, static_cast<int32_t>(pagesize(c) - kBack), &at);
  if (rc != 0) {
    sqlrcmsg(rc < 0 ? rc : kOpenFail);
    xpmsg(SQL_MSGGROUP, kMsgDumpIo);
    return -1;
  }
  return 0;
}

int sqxmread(sql_stmtctx_t *ctx, unsigned char *page, int64_t n) {
  sqxm_ctl_t *c = ready(ctx);
  if (sqxmrls(ctx, n, 0) == 0) {
    xpmsg(SQL_MSGGROUP, kMsgNotHeld, n);
    return -1;
  }
  const int32_t len = static_cast<int32_t>(pagesize(c) - kBack);
  int32_t got = 0;
  hs_rc_t rc = c->dump == nullptr ? kOpenFail
                                  : c->dump->ops.read(c->dump, page, len, c->dump->datastart + dumppos(c, n), &got);
  if (rc != 0 || got != len) {
    // A reserved page that was never written reads short: as much a failure as a failed read.
    sqlrcmsg(rc < 0 ? rc : kOpenFail);
    xpmsg(SQL_MSGGROUP, kMsgDumpIo);
    return -1;
  }
  return 0;
}

void sqxmopn(sql_stmtctx_t *ctx) {
  sqxm_ctl_t *c = ready(ctx);
  if (c->dump != nullptr) return;
  // Listed first, so that nothing after the open can fail and lose the descriptor.
  if (sqlfileent(ctx, &c->dumpobj) == nullptr) {
    sql_fileent_t *e = sqlfileent(ctx, nullptr);
    c->dumpobj.close = dumpclose;
    c->dumpobj.cursor = c;
    e->kind = SQL_FILE_WORK;
    e->handle = &c->dumpobj;
  }
  da_fdparm_t req;
  req.fmode = 0600;  // the pages hold query rows: nobody else may read them
  da_fd_t *fd = nullptr;
  hs_rc_t rc = hstmpfile("vornxdmp", &req, 0, &fd);
  if (rc < 0 || fd == nullptr) {
    sqlrcmsg(rc < 0 ? rc : kOpenFail);
    xpmsg(SQL_MSGGROUP, kMsgDumpIo);
    hsraise(kOpenFail);
  }
  c->dump = fd;
  c->unlinked = 0;
  unlinkparts(c);
  fd->oflags &= ~DAF_DELCLOSE;  // nothing is left to delete at the close
}

int64_t sqxmdsize(sql_stmtctx_t *ctx) {
  auto *c = static_cast<sqxm_ctl_t *>(ctx->wpctl);
  if (c == nullptr || c->dump == nullptr || c->dump->psize == nullptr) return -1;
  return *c->dump->psize - c->dump->datastart;
}
