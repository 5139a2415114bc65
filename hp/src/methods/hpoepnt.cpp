// YOEPNT: positions by row number and sends one transfer block of rows from there on the data path, each
// row behind its row number, under the observation range, the WHERE clause, the kept columns, the hidden
// columns and the row locks of the open.
#include "hpoepnt.h"

#include <cstring>

#include "daiocb.h"
#include "dafidops.h"
#include "dariom.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpfryoe.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpobsnav.h"
#include "hpoeopn.h"
#include "hprdnew.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsrle.h"
#include "hssock.h"
#include "wheval.h"
#include "whgetrowtree.h"

namespace {

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

hs_rc_t client_status(hs_rc_t nav) {
  switch (nav) {
    case HP_NAV_DELETED: return HP_ST_DELETED;
    case HP_NAV_ABOVE: return HP_ST_ABOVE;
    case HP_NAV_BELOW: return HP_ST_BEFORE;
    default: return nav;
  }
}

// Writes all of buf on the data path: 0 or the failing errno.
int write_all(int sock, const void *buf, int64_t len) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (len > 0) {
    int err = 0;
    const int64_t r = hssocksend(sock, p, len, &err);
    if (r < 0 && err == EINTR) continue;
    if (r <= 0) return err != 0 ? err : EPIPE;
    p += r;
    len -= r;
  }
  return 0;
}

// The block in the data-path form: compressed behind its positive length when the codec gains, else minus
// the byte count and the bytes.
int send_block(hp_yoehdl_t *t, hp_rdpair_t *p) {
  if (p->zbuf != nullptr) {
    const int64_t n = hsrle(0, p->zbuf + 4, p->rows, p->buf_bytes, p->used);
    if (n > 0) {
      const int32_t word = static_cast<int32_t>(n);
      std::memcpy(p->zbuf, &word, 4);
      return write_all(t->datasock, p->zbuf, n + 4);
    }
  }
  const int32_t word = -p->used;
  if (const int e = write_all(t->datasock, &word, 4); e != 0) return e;
  return write_all(t->datasock, p->rows, p->used);
}

// The WHERE tree of the first member for row-by-row evaluation; none_match when the clause is false for
// every row.
hs_rc_t row_tree(hp_yoehdl_t *t, hp_rdpair_t *p) {
  p->row_tree = nullptr;
  p->row_plan = nullptr;
  p->none_match = 0;
  auto *wc = static_cast<hp_whctx_t *>(t->wherectx);
  if (wc == nullptr || t->wh_members < 1) return 0;
  const uint32_t ws = wc[0].wh_status;
  if ((ws & WH_ALWAYS_FALSE) != 0) {
    p->none_match = 1;
    return 0;
  }
  if ((ws & WH_ALWAYS_TRUE) != 0 || wc[0].where_handle == nullptr) return 0;
  p->row_plan = wc[0].where_handle;
  return whgetrowtree(p->row_plan, &p->row_tree, 0, nullptr);
}

void drop_tree(hp_yoehdl_t *t, hp_rdpair_t *p) {
  if (p->row_tree != nullptr) (void)whtreerel(p->row_tree, nullptr, fid_of(t));
  p->row_tree = nullptr;
  p->row_plan = nullptr;
  p->none_match = 0;
}

// Reads row `num` again into `row`, its place in the block, once this open holds the row's lock: the lock
// may have waited for another connection, which changed or deleted the row meanwhile. 1 when the row is
// gone, or no longer meets the WHERE clause; its lock is then let go again.
hs_rc_t fresh_row(hp_yoehdl_t *t, hp_rdpair_t *p, int64_t num, unsigned char *row, wh_fnstate_t *fs) {
  if (t->rdpair[1] == nullptr) {
    if (hs_rc_t rc = hprdnew(t, 1, HP_RP_NOOBS, &t->rdpair[1]); rc != 0) return rc;
  }
  hp_rdpair_t *q = t->rdpair[1];
  int32_t got = 0;
  const int64_t *nums = nullptr;
  hs_rc_t rc = hprdread(q, num, &got, &nums);
  bool gone = rc == DA_RC_ENDTAB || rc == DA_RC_BADPOS || (rc == 0 && (got < 1 || (nums != nullptr && nums[0] != num)));
  if (!gone && rc != 0) return rc;
  if (!gone) {
    std::memcpy(row, hprdrow(q, 0), static_cast<size_t>(p->stored_len));
    if ((rc = hprdxlate(p, row)) != 0) return rc;
    if (p->row_tree != nullptr) {
      int truth = 0;
      rc = wheval(&p->row_plan->ctx, p->row_tree, row, nullptr, 1, fs, &truth);
      if (rc != 0) return rc < 0 ? rc : hs_rc(0x80000603);
      gone = truth == 0;
    }
  }
  if (!gone) return 0;
  if (t->lmt.unlock != nullptr) (void)t->lmt.unlock(t, num);
  return 1;
}

// Collects the block from row n on. skip: qualifying rows passed over first (a negative mode under WHERE);
// lockall: every collected row is locked, else only the first.
hs_rc_t collect(hp_yoehdl_t *t, hp_rdpair_t *p, int64_t n, int64_t upper, int32_t want, int64_t skip,
                bool lockall) {
  const bool locking = t->lmt.plm != nullptr && t->lmt.lock != nullptr;
  wh_fnstate_t *fs = p->row_tree != nullptr ? whtablefns(fid_of(t)) : nullptr;
  const int32_t dlv = hprddlvlen(p);
  int64_t pos = n;
  while (p->count < want && pos <= upper && p->none_match == 0) {
    int32_t got = 0;
    const int64_t *nums = nullptr;
    hs_rc_t rc = hprdread(p, pos, &got, &nums);
    if (rc == DA_RC_ENDTAB || rc == DA_RC_BADPOS) return 0;
    if (rc != 0) return rc;
    for (int32_t i = 0; i < got && p->count < want; ++i) {
      int64_t num = nums != nullptr ? nums[i] : pos + i;
      if (num > upper) return 0;
      unsigned char *row = hprdrow(p, i);
      if ((rc = hprdxlate(p, row)) != 0) return rc;
      if (p->row_tree != nullptr) {
        int truth = 0;
        rc = wheval(&p->row_plan->ctx, p->row_tree, row, nullptr, 1, fs, &truth);
        if (rc != 0) return rc < 0 ? rc : hs_rc(0x80000603);
        if (truth == 0) continue;
      }
      if (skip > 0) {
        --skip;
        continue;
      }
      if (locking && (lockall || p->count == 0)) {
        const hs_rc_t l = t->lmt.lock(t, num);
        if (l == 883) {
          if (p->lock_hit == 0) {
            std::memcpy(p->holder_a, t->lmt.skiposuser, 8);
            std::memcpy(p->holder_b, t->lmt.skipuser, 8);
            p->holder_conn = static_cast<int32_t>(t->lmt.skipconn);
            p->lock_hit = 1;
          }
          num = -num;
        } else if (l != 0) {
          return l;
        } else if ((rc = fresh_row(t, p, num, row, fs)) != 0) {
          if (rc != 1) return rc;
          continue;  // changed or deleted while the lock waited: passed over as such a row is
        }
      }
      unsigned char *at = p->rows + p->used;
      std::memcpy(at, &num, 8);
      hprdput(p, row, at + 8);
      p->used += 8 + dlv;
      ++p->count;
    }
    const int64_t last = nums != nullptr ? nums[got - 1] : pos + got - 1;
    pos = last + 1;
  }
  return 0;
}

}  // namespace

void hpoepnt(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, body.i32(), "hp/src/hpoepnt", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  int64_t n = body.i64();
  const int32_t mode = body.i32();
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  da_fid_t *f = fid_of(t);
  // 1. Tables this read cannot serve.
  if ((f->hdr->flags & 0x80) != 0) {
    int32_t grid = 0;
    if (dafidinfo(f, 17, &grid, nullptr) == 0 && grid != 0) {
      call->status = HP_RC_PNTCLUSTER;
      return;
    }
  }
  if (t->datasock < 0) {
    call->status = HP_RC_PNTNODP;
    return;
  }
  // 2. The pair, on first use.
  if (t->rdpair[0] == nullptr) {
    hp_rdpair_t *p = nullptr;
    if (hs_rc_t rc = hprdnew(t, t->xferrows > 0 ? t->xferrows : 1, 0, &p); rc != 0) {
      call->status = rc;
      return;
    }
    t->rdpair[0] = p;
  }
  hp_rdpair_t *p = t->rdpair[0];
  p->count = p->used = 0;
  p->lock_hit = 0;
  p->holder_conn = 0;
  std::memset(p->holder_a, 0, 8);
  std::memset(p->holder_b, 0, 8);
  // 3. Navigation, under the WHERE clause when one is set.
  const int64_t rows = f->hdr->rows;
  const int64_t upper = t->obs_last > 0 && t->obs_last < rows ? t->obs_last : rows;
  if (hs_rc_t rc = row_tree(t, p); rc != 0) {
    call->status = rc;
    return;
  }
  const bool filtered = p->row_tree != nullptr || p->none_match != 0;
  hs_rc_t nav = 0;
  int64_t skip = 0;
  if (filtered && (mode == HP_NAV_LAST || mode == HP_NAV_PREV)) {
    drop_tree(t, p);
    call->status = HP_RC_PNTWHERE;
    return;
  }
  if (filtered && mode < 0) {
    const int64_t first = t->obs_first > 1 ? t->obs_first : 1;
    nav = hpobsnext(t, upper, n < first ? first : n, &n);
    if (nav == HP_RC_NOROW) nav = HP_NAV_ABOVE;
    skip = -static_cast<int64_t>(mode);
  } else if (mode <= HP_NAV_NEXT) {
    nav = hpobsnav(t, upper, mode, &n);
  } else if (n < (t->obs_first > 1 ? t->obs_first : 1)) {
    n = t->obs_first > 1 ? t->obs_first : 1;  // no navigation, but never a row before the range
  }
  if (nav < 0) {
    drop_tree(t, p);
    call->status = nav;
    return;
  }
  // 4. The rows this open locked before go.
  const bool locking = t->lmt.plm != nullptr && t->lmt.unlockset != nullptr;
  if (locking) (void)t->lmt.unlockset(t);
  if (locking && mode < 0) t->state |= HP_OS_SKIPLOCKED;
  // 5. The block.
  if (nav == 0) {
    const int32_t want = locking && mode >= 0 ? 1 : p->rows_max;
    const hs_rc_t rc = collect(t, p, n, upper, want, skip, mode >= 0);
    if (rc != 0) {
      drop_tree(t, p);
      call->status = rc;
      return;
    }
  }
  drop_tree(t, p);
  // 6. The reply, then the block.
  const hs_rc_t status = client_status(nav);
  if (hs_rc_t rc = hpsndneed(call->gcb, 40); rc != 0) {
    call->status = rc;
    return;
  }
  char *b = call->gcb->sndbuf;
  std::memset(b, 0, 40);
  hprplyhdr(b, 54, 40, status);
  if (p->lock_hit != 0) {
    std::memcpy(b + 20, p->holder_b, 8);
    std::memcpy(b + 28, p->holder_a, 8);
    hpput32(b + 36, static_cast<uint32_t>(p->holder_conn));
  }
  hpsnsend(call->gcb, b, 40);
  if (status != 0) return;
  int err = 0;
  if (p->count == 0) {
    if (hpdpeod(t) != 0) err = EPIPE;
  } else {
    err = send_block(t, p);
  }
  if (err != 0) {
    errno = err;
    hslog("Socket IO failed\n");
    hslog("YOEPNT comm error: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(HP_RC_DPIO));
    t->last_status.store(HP_RC_DPIO);
    hssockclose(t->datasock);
    t->datasock = -1;
  }
}
