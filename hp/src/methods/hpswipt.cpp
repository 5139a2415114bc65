// The index-point driver (see hpswipt.h). Between requests it holds nothing and waits on the data path,
// looking at the stop flag while it waits; the read share is held only while a portion is fetched and read.
// A request is checked whole before anything is copied: a body above HP_IPT_BODYMAX, lengths outside the
// body or keys longer than the index key are refused (the reply says the range was not started), and a range
// that was not started delivers only the end-of-data word.
#include "hpswipt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "dafidops.h"
#include "daiocb.h"
#include "damdf.h"
#include "dariom.h"
#include "hpbufget.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpiepnt.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpsock.h"
#include "hpterm.h"
#include "hpwire.h"
#include "hslog.h"
#include "hssock.h"
#include "ixfile.h"
#include "wheval.h"
#include "whgetrowtree.h"
#include "whnode.h"

namespace {

constexpr uint32_t kStoredClause = 0x40000;  // table header flag: the table has a stored clause
constexpr int32_t kStart = 29, kNext = 30;

da_fid_t *fidof(const hp_dlvthr_t *st) { return static_cast<da_fid_t *>(st->handle->table); }
bool stopped(const hp_dlvthr_t *st) { return st->handle->dlv_stop.load(std::memory_order_acquire) != 0; }

hs_rc_t eod(hp_yoehdl_t *t) { return t->dlv_ctl != nullptr && t->dlv_ctl->eod != nullptr ? t->dlv_ctl->eod(t) : hpdpeod(t); }

// Waits until the client's next request can be read, looking at the stop flag meanwhile. A stop between
// requests leaves the data path in step with the client, so it stays open for the next delivery (the state
// no longer counts as the stream's sender, whose end would close it).
hs_rc_t waitreq(hp_dlvthr_t *st) {
  for (;;) {
    if (stopped(st)) {
      st->flags &= ~HP_DT_SOCKET;
      return HP_RC_DLVSTOP;
    }
    pollfd p{st->handle->datasock, POLLIN, 0};
    const int n = ::poll(&p, 1, 200);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return HP_RC_DPIO;
  }
}

// Reads exactly n bytes of the data path: 0, 0x80000391 when the client closed it, 0x80000333 on a failure.
hs_rc_t readdp(hp_dlvthr_t *st, void *buf, int64_t n) {
  const int64_t r = hpsnrecvs(st->handle->datasock, buf, n);
  if (r == n) return 0;
  if (r == 0) return HP_RC_DPCLOSED;
  hpperror(st->handle->gcb, "Socket read failed");
  return HP_RC_DPIO;
}

// The 28-byte answer to a range start.
hs_rc_t startreply(hp_dlvthr_t *st, int32_t notstarted) {
  char r[28] = {};
  const int32_t head[5] = {kStart, 28, 0, 0, 0};
  std::memcpy(r, &head[0], 8);
  std::memcpy(r + 8, "RPLY", 4);
  std::memcpy(r + 12, &head[3], 8);
  hpput32(r + 20, 0);
  hpput32(r + 24, static_cast<uint32_t>(notstarted));
  hp_yoehdl_t *t = st->handle;
  const int64_t chunk = t->gcb != nullptr ? t->gcb->chunk : 0;
  if (hpsnsends(t->datasock, chunk, r, 28) != 28) return HP_RC_DPIO;
  return 0;
}

// The read share of a table opened with share handling, held by the state while a portion is read.
hs_rc_t takeshare(hp_dlvthr_t *st) {
  da_fid_t *f = fidof(st);
  if (!f->share_ok) return 0;
  if (hs_rc_t rc = DASETSHARE(f, DA_SHRREAD); rc != 0) {
    (void)DASETSHARE(f, DA_SHRCLEAR);
    return rc;
  }
  st->holds_share = 1;
  return 0;
}
void dropshare(hp_dlvthr_t *st) {
  if (st->holds_share == 0) return;
  (void)DASETSHARE(fidof(st), DA_SHRCLEAR);
  st->holds_share = 0;
}

// One portion of the range: rows until a block went out, or the range is used up (the pending rows as a last
// block, or the end-of-data word when none are pending). Every portion is one block or the end word, so
// rows left pending after a block went out wait for the next portion.
hs_rc_t portion(hp_dlvthr_t *st, hp_ixctx_t *c) {
  hp_yoehdl_t *t = st->handle;
  if (c->status != 0) return eod(t);  // used up, or never started
  if (hs_rc_t rc = takeshare(st); rc != 0) return rc;
  int64_t range[2] = {t->obs_first > 1 ? t->obs_first : 1, t->obs_last > 0 ? t->obs_last : INT64_MAX};
  const bool whole = range[0] == 1 && range[1] == INT64_MAX;
  const int32_t cap = std::max(st->rows_per_send, 1);
  st->ipt_sent = 0;
  hs_rc_t rc = 0;
  for (;;) {
    if (stopped(st)) {
      rc = HP_RC_DLVSTOP;
      break;
    }
    int32_t n = cap;
    rc = c->ix->IXGGETPNT(c->ix, whole ? nullptr : range, nullptr, st->rownums, &n);
    if (rc < 0) break;
    rc = 0;
    if (n <= 0) {
      rc = st->rows_pending > 0 ? hpdlvflush(st) : eod(t);
      c->status = HP_IX_RANGEDONE;
      break;
    }
    if ((rc = hpswiprows(st->rownums, n, st)) != 0) break;
    if (st->ipt_sent != 0) {
      // A short batch is the range's last, but under a clause it may have sent a block and still left rows
      // pending: those go out as the next portion, which then finds the range at its end.
      if (n < cap && st->rows_pending == 0) c->status = HP_IX_RANGEDONE;
      break;
    }
  }
  dropshare(st);
  return rc;
}

// A range start: the index and the bounds of the body (kept in st->reply, `len` bytes), the range, the answer
// and the first portion. A range on another index than the context's gets a context of its own in place of
// it. Only a failure to flush, answer or deliver ends the driver.
hs_rc_t start(hp_dlvthr_t *st, hp_ixctx_t *&c, int64_t len, bool refused) {
  hp_yoehdl_t *t = st->handle;
  // Rows a clause left pending belong to the range before: the new range's first block starts empty.
  st->rows_pending = st->bytes_pending = 0;
  if (!refused) {
    hp_body_t b(reinterpret_cast<const char *>(st->reply), len);
    (void)b.bytes(4);
    char name[32];
    b.fixed(name, 32);
    const int32_t namelen = b.bad ? 0 : hptrim(name, 32);
    if (!b.bad && (namelen != c->namelen || std::memcmp(name, c->name, static_cast<size_t>(namelen)) != 0)) {
      if (t->indexes != nullptr) {
        if (hs_rc_t rc = hpflix1(t, name, namelen); rc != 0) return rc;
      }
      hp_ixctx_t *other = nullptr;
      if (hpixcopen(t, name, namelen, &other) == 0) {
        (void)hpfrixc(t);
        t->ixreadctx = c = other;
      } else {
        refused = true;
      }
    }
    const int32_t lolen = b.i32();
    const char *lokey = lolen > 0 && lolen <= b.len - b.pos ? b.bytes(lolen) : nullptr;
    const int32_t loop = b.i32();
    const int32_t hilen = b.i32();
    const char *hikey = hilen > 0 && hilen <= b.len - b.pos ? b.bytes(hilen) : nullptr;
    const int32_t hiop = b.i32();
    if (b.bad || lolen < 0 || hilen < 0 || (lolen > 0 && lokey == nullptr) || (hilen > 0 && hikey == nullptr)) {
      refused = true;
    } else {
      if (t->indexes != nullptr) {
        if (hs_rc_t rc = hpflix1(t, c->name, c->namelen); rc != 0) return rc;
      }
      (void)hpixcset(c, lokey, lolen, loop, hikey, hilen, hiop);
    }
  }
  if (refused) c->status = HP_RC_IXPNTBAD;
  if (hs_rc_t rc = startreply(st, c->status != 0 ? 1 : 0); rc != 0) return rc;
  if (c->status != 0) return 0;  // the client's next request decides
  return portion(st, c);
}

// Reads and drops n body bytes the driver does not take.
hs_rc_t dropbody(hp_dlvthr_t *st, int64_t n) {
  char buf[4096];
  while (n > 0) {
    const int64_t k = std::min<int64_t>(n, sizeof buf);
    if (hs_rc_t rc = readdp(st, buf, k); rc != 0) return rc;
    n -= k;
  }
  return 0;
}

}  // namespace

hs_rc_t hpswiprows(const int64_t *ids, int32_t n, hp_dlvthr_t *st) {
  hp_yoehdl_t *t = st->handle;
  da_fid_t *f = fidof(st);
  const int32_t rowlen = static_cast<int32_t>(f->hdr->rowlen > 0 ? f->hdr->rowlen : 1);
  // 1. The stored clause of the table, through the first member's plan.
  wh_node_t *tree = nullptr;
  const wh_ctx_t *ctx = nullptr;
  wh_fnstate_t *fs = nullptr;
  hp_whctx_t *m = static_cast<hp_whctx_t *>(t->wherectx);
  if ((f->hdr->flags & kStoredClause) != 0 && m != nullptr && m->where_handle != nullptr) {
    if ((m->wh_status & WH_ALWAYS_FALSE) != 0 && (m->wh_status & WH_ALWAYS_TRUE) == 0) return 0;
    if ((m->wh_status & WH_ALWAYS_TRUE) == 0) {
      if (hs_rc_t rc = whgetrowtree(m->where_handle, &tree, 0, nullptr); rc != 0) return rc;
      ctx = &m->where_handle->ctx;
      fs = whtablefns(f);
    }
  }
  const int64_t room = std::max(st->rows_per_rdbuf, 1);
  da_iovec_t &el = *st->rdvec;
  hs_rc_t rc = 0;
  int32_t i = 0;
  // 2, 3. Runs of ascending ids whose span fits the read window, each read once.
  while (i < n && rc == 0) {
    if (stopped(st)) {
      rc = HP_RC_DLVSTOP;
      break;
    }
    const int64_t first = ids[i];
    int32_t k = 1;
    while (i + k < n && ids[i + k] > ids[i + k - 1] && ids[i + k] - first + 1 <= room) ++k;
    const int64_t span = ids[i + k - 1] - first + 1;
    el.pos = first;
    el.count = static_cast<int32_t>(span);
    if ((rc = DASETBUF(st->cursor, &el, static_cast<int32_t>(span) * rowlen)) != 0) break;
    if ((rc = DAREADV(st->cursor, 1)) != 0) break;
    const int32_t got = el.count;
    for (int32_t j = 0; j < k; ++j) {
      const int64_t at = ids[i + j] - first;
      if (at >= got) break;  // past the end of the table
      const unsigned char *row = st->window.rows + at * rowlen;
      if (tree != nullptr) {
        int truth = 0;
        if ((rc = wheval(ctx, tree, row, nullptr, 1, fs, &truth)) != 0) {
          if (rc > 0) rc = hs_rc(0x80000603);
          break;
        }
        if (truth == 0) continue;
      }
      if ((rc = hpdlvappend(st, row, ids[i + j])) != 0) break;
      if (st->rows_pending == 0) st->ipt_sent = 1;
    }
    i += k;
  }
  // 4. A short batch sends what it left pending.
  if (rc == 0 && n < st->rows_per_send && st->ipt_sent == 0 && st->rows_pending > 0) {
    rc = hpdlvflush(st);
    st->ipt_sent = 1;
  }
  if (tree != nullptr) {
    uint32_t word = 0;
    (void)whtreerel(tree, &word, f);
  }
  return rc;
}

void *hpswipt(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  // 1. The state: its own cursor with a random-access read buffer reading rows in place.
  hp_dlvthr_t *st = nullptr;
  hs_rc_t rc = hpdlvinit(t, HP_DT_CURSOR | HP_DT_RANDOM | HP_DT_DELROWS, &st);
  if (rc != 0) {
    t->last_status.store(rc);
    if (st != nullptr) st->flags &= ~HP_DT_PREPARED;
    return nullptr;
  }
  t->dlv_activity.fetch_or(HP_ACT_IPT);
  // Every request waits for its answer: small blocks go out at once rather than behind the last one's
  // acknowledgement.
  if (t->datasock >= 0) {
    const int one = 1;
    (void)setsockopt(t->datasock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  auto *c = static_cast<hp_ixctx_t *>(t->ixreadctx);
  if (c == nullptr) rc = HP_RC_DLVBAD;
  // 2. A range set by the index point request goes out first.
  if (rc == 0 && c->status == 0) rc = portion(st, c);
  // 3. The client's requests.
  while (rc == 0) {
    if ((rc = waitreq(st)) != 0) break;
    int32_t head[3];
    if ((rc = readdp(st, head, 12)) != 0) break;
    const int64_t len = static_cast<int64_t>(static_cast<uint32_t>(head[1])) - 12;
    bool refused = false;
    if (len > 0) {
      if (len > HP_IPT_BODYMAX) {
        if ((rc = dropbody(st, len)) != 0) break;
        refused = true;
      } else {
        if (st->reply_cap < len) {
          char *b = reinterpret_cast<char *>(st->reply);
          rc = hpbufget(static_cast<int32_t>(len), &b, &st->reply_cap);
          st->reply = reinterpret_cast<unsigned char *>(b);
          if (rc != 0) break;
        }
        if ((rc = readdp(st, st->reply, len)) != 0) break;
      }
    }
    if (head[0] == kStart) {
      rc = start(st, c, len > 0 ? len : 0, refused);
    } else if (head[0] == kNext) {
      rc = portion(st, c);
    }
  }
  // 5. The end.
  st->flags &= ~HP_DT_PREPARED;
  t->dlv_activity.fetch_and(~HP_ACT_IPT);
  t->last_status.store(rc);
  return nullptr;
}
