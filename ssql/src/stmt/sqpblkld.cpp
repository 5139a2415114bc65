// BLOCKLOAD TABLE target: the target opened for update, the parallel loader started over its local table,
// the data path opened with the block sizing, then the client's chunks read straight into the loader's
// buffers until a length of 0. A chunk that is not whole records of at most one block, and a stream that
// ends before its 0, end the load with a failure; the rows committed before stay loaded.
#include "sqpblkld.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "daliom.h"
#include "sqlctx.h"
#include "sqpcopy.h"
#include "sqpstmts.h"
#include "sqtnode.h"
#include "xhlib.h"
#include "xhlreq.h"
#include "xhlsess.h"
#include "xomem.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgLoaded = 744;         // group 3: the rows loaded into the target
constexpr int32_t kMsgBadChunk = 1420;      // group 0: a chunk length refused
constexpr int32_t kMsgCutShort = 1421;      // group 0: the stream ended before its end mark
constexpr int32_t kBlockMax = 262144;
constexpr uint32_t kOpenUpdate = 0x4008;
constexpr int64_t kLibHadoop = 0x200;

hs_rc_t fail(sql_stmtctx_t *ctx, hs_rc_t rc) {
  ctx->status |= SQL_ST_EXECFAIL;
  ctx->lastrc = rc;
  return rc;
}

// A failure whose status text is printed first: the statement fails with 0x80010005.
hs_rc_t failtext(sql_stmtctx_t *ctx, hs_rc_t rc) {
  if (rc != 0) xprcmsg(rc);
  return fail(ctx, SQP_RC_LOADFAIL);
}

}  // namespace

sql_blkhook_t *sqlblkhook(void) {
  static sql_blkhook_t hook{};
  return &hook;
}

sql_blksize_t sqpblksize(int32_t bufbytes, int32_t reclen) {
  sql_blksize_t s{};
  if (reclen <= 0 || bufbytes <= 0) return s;
  s.blockbytes = std::max(std::min(bufbytes, kBlockMax), reclen);
  s.blocksper = bufbytes / s.blockbytes;
  s.rowsper = s.blockbytes / reclen;
  return s;
}

hs_rc_t sqpblkld(sql_stmtctx_t *ctx, hp_sqlsess_t *sess) {
  const sql_blkhook_t *hk = sqlblkhook();
  const sql_node_t *leaf = ctx->stmt != nullptr ? sqtchild(ctx->stmt, 0) : nullptr;
  if (leaf == nullptr || leaf->code != SQL_TABL) {
    ctx->status |= SQL_ST_ERROR;
    ctx->lastrc = SQP_RC_NOTARGET;
    return SQP_RC_NOTARGET;
  }
  if (hk->blkopen == nullptr || hk->ldinit == nullptr || hk->recv == nullptr) return failtext(ctx, SQP_RC_LOADFAIL);
  const sql_tablleaf_t &t = leaf->tabl;
  char libref[8];
  std::memcpy(libref, t.libref, 8);
  if (std::memcmp(libref, "        ", 8) == 0) std::memcpy(libref, xhldef(), 8);
  xh_libinfo_t info{};
  std::memcpy(info.libref, libref, 8);
  if (const hs_rc_t rc = xhlinfo(&info); rc != 0) {
    xprcmsg(rc);
    return fail(ctx, rc);
  }
  if ((info.libflags & kLibHadoop) != 0) {
    xprcmsg(SQP_RC_HADOOP);
    return fail(ctx, SQP_RC_HADOOP);
  }
  const int16_t namelen = static_cast<int16_t>(std::clamp<int16_t>(t.namelen, 0, 32));
  xo_openreq_t req{};
  std::memcpy(req.nb.libref, libref, 8);
  std::memset(req.nb.name, ' ', sizeof req.nb.name);
  std::memcpy(req.nb.name, t.name, static_cast<size_t>(namelen));
  req.nb.namelen = namelen;
  std::memcpy(req.nb.type, "DATA    ", 8);
  req.flags = kOpenUpdate;
  req.one = 1;
  if (t.opttext != nullptr && t.optlen > 0 && xoopt(3, t.opttext, &req) < 0) return fail(ctx, SQP_RC_LOADFAIL);
  xo_member_t *m = nullptr;
  hs_rc_t rc = xoopen(&m, &req);
  if (rc < 0 || m == nullptr) {
    if (rc != 0) xprcmsg(rc);
    return fail(ctx, rc < 0 ? rc : SQP_RC_LOADFAIL);
  }
  if (rc > 0) {
    ctx->status |= SQL_ST_WARN;
    xprcmsg(rc);
  }
  int64_t reclen64 = 0;
  vn_mem_t *local = nullptr;
  rc = xoinfo(m, 8, &reclen64);
  if (rc == 0) rc = xoinfo(m, 67, &local);
  if (rc != 0 || local == nullptr) {
    (void)xoclose(m, 0);
    return failtext(ctx, rc != 0 ? rc : hs_rc(0x8001000B));
  }
  sqp_attr_t attr{};
  da_fid_t *fid = nullptr;
  (void)sqpcopyinfo(local, 2, &attr);
  (void)sqpcopyinfo(local, 8, &fid);
  const int32_t reclen = attr.rowlen > 0 ? attr.rowlen : static_cast<int32_t>(reclen64);
  const int32_t nidx = std::max(attr.nidx, 0);
  // The target's columns, announced to a client that converts or aligns its rows.
  std::vector<int32_t> types, lens;
  for (int32_t c = 1; c <= attr.ncols; ++c) {
    da_namestr_t *d = nullptr;
    if (sqpcopycol(local, c, &d) != 0 || d == nullptr) break;
    types.push_back(d->type);
    lens.push_back(d->nlng);
  }
  void *ld = nullptr;
  rc = hk->ldinit(req.nb.name, namelen, fid, nidx > 0 ? 3 : 2, nidx * 2, &ctx->cancel, &ld);
  if (rc == 0) rc = hk->ldstart(ld);
  int32_t bufbytes = 0;
  if (rc == 0) rc = hk->ldbufsize(ld, &bufbytes);
  const sql_blksize_t bs = sqpblksize(bufbytes, reclen);
  if (rc == 0 && (bs.blocksper <= 0 || bs.rowsper <= 0)) rc = SQP_RC_LOADFAIL;
  int ds = -1;
  if (rc == 0) {
    rc = hk->blkopen(sess, static_cast<int32_t>(types.size()), types.data(), lens.data(), reclen, bs.rowsper, &ds);
    if (rc < 0) {
      if (ld != nullptr) (void)hk->ldterm(ld, 1);
      (void)xoclose(m, 0);
      return fail(ctx, rc);
    }
  }
  if (rc != 0) {
    if (ld != nullptr) (void)hk->ldterm(ld, 1);
    (void)xoclose(m, 0);
    return failtext(ctx, rc);
  }
  // The chunk loop: every chunk goes straight into the loader's buffer. Its length is checked against one
  // block of whole records before a byte of it is read.
  const int32_t chunkmax = bs.rowsper * reclen;
  int64_t rows = 0;
  hs_rc_t looprc = 0;
  bool ended = false, cut = false;
  while (!ended && looprc == 0) {
    void *buf = nullptr;
    int32_t room = 0;
    if ((looprc = hk->ldgetbuf(ld, &buf, &room)) != 0) break;
    auto *at = static_cast<char *>(buf);
    int32_t used = 0;
    for (int32_t k = 0; k < bs.blocksper; ++k) {
      int32_t len = 0;
      if (hk->recv(ds, &len, 4) != 4) {
        cut = true;
        break;
      }
      if (len == 0) {
        ended = true;
        break;
      }
      if (len < 0 || len > chunkmax || len % reclen != 0 || len > room - used) {
        xpmsg(0, kMsgBadChunk, len, reclen, chunkmax);
        looprc = SQP_RC_LOADFAIL;
        break;
      }
      if (hk->recv(ds, at + used, len) != len) {
        cut = true;
        break;
      }
      used += len;
    }
    if (used > 0) {
      rows += used / reclen;
      if (const hs_rc_t pr = hk->ldputbuf(ld, used); pr != 0 && looprc == 0) looprc = pr;
    }  // a buffer left empty goes back with the finish
    if (cut) {
      xpmsg(0, kMsgCutShort, static_cast<long>(rows), libref, static_cast<int32_t>(namelen), req.nb.name);
      if (looprc == 0) looprc = SQP_RC_LOADFAIL;
    }
  }
  const hs_rc_t stoprc = hk->ldstop(ld);
  hs_rc_t result = looprc != 0 ? looprc : stoprc;
  (void)hk->ldterm(ld, 0);
  xpmsg(3, kMsgLoaded, libref, static_cast<int32_t>(namelen), req.nb.name, static_cast<long>(rows));
  ctx->rowcount = rows;
  (void)xoclose(m, 0);
  ::close(ds);
  if (result == 0) return 0;
  if (result != SQP_RC_LOADFAIL) xprcmsg(result);
  return fail(ctx, SQP_RC_LOADFAIL);
}
