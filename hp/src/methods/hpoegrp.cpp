// Group-by read set-up and the range pieces of a value-partitioned cluster (see hpoegrp.h).
#include "hpoegrp.h"

#include <algorithm>
#include <cstring>

#include "dacdf.h"
#include "dacrng.h"
#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "whgs.h"
#include "whgsfree.h"
#include "whinit.h"

namespace {

constexpr int32_t kSelBody = 72;      // body bytes of one select-entry packet
constexpr int32_t kMaxSel = 65536;    // select entries one request may carry
constexpr hs_rc_t HP_RC_HIDDEN = hs_rc(0x8000031b);  // a column the column ACL hides from this user
constexpr hs_rc_t HP_RC_PIECETWICE = hs_rc(0x8000033d);

// The column descriptor of a 1-based column number, or null.
const da_namestr_t *column(const da_fid_t *fid, int32_t num) {
  if (fid == nullptr || fid->vars == nullptr || num <= 0) return nullptr;
  for (int32_t i = 0; i < fid->ncols; ++i)
    if (fid->vars[i].nvar0 == num) return &fid->vars[i];
  return nullptr;
}

// True when the column's bytes overlap a range the column ACL masks for this user: statistics over it
// would give away the values the user may not read.
bool hidden(const hp_yoehdl_t *t, const da_fid_t *fid, int32_t num) {
  if (num <= 0 || t->nmasked <= 0 || t->masked == nullptr) return false;
  const da_namestr_t *c = column(fid, num);
  if (c == nullptr) return false;
  for (int32_t i = 0; i < t->nmasked; ++i) {
    const hp_maskrng_t &m = t->masked[i];
    if (c->npos < m.off + m.len && m.off < c->npos + c->nlng) return true;
  }
  return false;
}

int32_t be32(const unsigned char *p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

// Reads the n select-entry packets that follow the request. Every packet is read, also after a bad one, so
// that the connection stays in step; the first failure is returned.
hs_rc_t readsel(HPDGCB *gcb, int32_t n, whgs_sel_t *sel) {
  hs_rc_t first = 0;
  unsigned char body[kSelBody];
  for (int32_t i = 0; i < n; ++i) {
    hp_methhdr_t h;
    if (hpsnrecv(gcb, &h, 12) != 12) return HP_RC_NOBODY;
    const int64_t len = static_cast<int64_t>(h.length) - 12;
    if (len <= 0 || len > HP_REQ_MAX) return HP_RC_NOBODY;  // nothing to stay in step with
    if (len != kSelBody) {
      // Read and drop the packet, then refuse the request.
      char sink[4096];
      for (int64_t left = len; left > 0;) {
        const int64_t k = left < 4096 ? left : 4096;
        if (hpsnrecv(gcb, sink, k) != k) return HP_RC_NOBODY;
        left -= k;
      }
      if (first == 0) first = HP_RC_NOBODY;
      continue;
    }
    if (hpsnrecv(gcb, body, kSelBody) != kSelBody) return HP_RC_NOBODY;
    whgs_sel_t &s = sel[i];
    std::memcpy(s.keyword, body, 8);
    s.col1 = be32(body + 8);
    s.col2 = be32(body + 12);
    s.outoff = be32(body + 16);
    s.outlen = be32(body + 20);
    s.outtype = be32(body + 24) & 0xff;
    int32_t nl = be32(body + 60);
    if (nl < 0) nl = 0;
    if (nl > 32) nl = 32;
    std::memset(s.fmtname, ' ', 32);
    std::memcpy(s.fmtname, body + 28, static_cast<size_t>(nl));
    s.fmtlen = static_cast<int16_t>(nl);
    s.fmtwidth = static_cast<int16_t>(be32(body + 64));
    s.value6 = static_cast<int16_t>(be32(body + 68));
  }
  return first;
}

// Checks the request against the table and the user's column rights: every column number names a column,
// no column is hidden, and the delivered entries lie inside the result record.
hs_rc_t checkreq(const hp_yoehdl_t *t, const whgs_req_t &rq, const whgs_sel_t *sel, const int32_t *groups) {
  const auto *fid = static_cast<const da_fid_t *>(t->table);
  if (rq.ndeliver < 0 || rq.ndeliver > rq.nsel) return HP_RC_NOBODY;
  for (int32_t i = 0; i < rq.nsel; ++i) {
    const whgs_sel_t &s = sel[i];
    if (s.col1 < 0 || s.col2 < 0 || (s.col1 > 0 && column(fid, s.col1) == nullptr) ||
        (s.col2 > 0 && column(fid, s.col2) == nullptr) || s.outoff < 0 || s.outlen <= 0) {
      return HP_RC_NOBODY;
    }
    if (i < rq.ndeliver && static_cast<int64_t>(s.outoff) + s.outlen > rq.outlen) return HP_RC_NOBODY;
    if (hidden(t, fid, s.col1) || hidden(t, fid, s.col2)) return HP_RC_HIDDEN;
  }
  for (int32_t i = 0; i < rq.ngroup; ++i) {
    int32_t g;
    std::memcpy(&g, groups + i, 4);
    if (column(fid, g) == nullptr) return HP_RC_NOBODY;
    if (hidden(t, fid, g)) return HP_RC_HIDDEN;
  }
  return 0;
}

}  // namespace

void hpoegrp(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 4, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  whgs_req_t rq{};
  rq.nsel = body.i32();
  rq.second = body.i32();
  rq.ndeliver = body.i32();
  rq.outlen = body.i32();
  rq.ngroup = body.i32();
  rq.norder = body.i32();
  rq.flags = body.i32();
  int32_t l1 = 0, l2 = 0, l3 = 0;
  const char *groups = body.text(&l1);
  const char *order = body.text(&l2);
  const char *having = body.text(&l3);
  hp_yoehdl_t *t = body.bad ? nullptr : hpyoeget(gcb, id, "hp/src/hpoegrp", __LINE__);
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  // 2. Delivery stops (the data path stays); the index point context goes.
  (void)hpstopdp(t, 0);
  (void)hpfrixc(t);
  // 3. n = 0 removes the group-by context.
  int32_t perblock = 0;
  if (rq.nsel == 0) {
    (void)hpfrgrp(t);
  } else {
    // The lists hold exactly their counts of entries; the record and the select count are sane.
    // The counts are the client's: their byte lengths are formed in 64 bits, so that a count near 2^30 cannot
    // wrap onto a short list.
    if (rq.nsel < 0 || rq.nsel > kMaxSel || rq.outlen <= 0 || rq.ngroup < 0 || rq.norder < 0 ||
        l1 != 4 * int64_t{rq.ngroup} || l2 != 4 * int64_t{rq.norder}) {
      call->status = HP_RC_NOBODY;
      return;
    }
    // 4.1. The context and the transfer block of result records.
    if (t->grpctx == nullptr) {
      t->grpctx = static_cast<hp_grpctx_t *>(hsmemcal(1, sizeof(hp_grpctx_t)));
      if (t->grpctx == nullptr) {
        call->status = HP_RC_NOMEMH;
        return;
      }
    }
    hp_grpctx_t *g = t->grpctx;
    // The transfer block of result records; it becomes the context's with the new state only, so that a
    // refused request leaves the previous state with the record geometry it was made for.
    int32_t perrec = t->xferbytes / rq.outlen;
    if (perrec <= 0) perrec = 1;
    // 4.2. The select entries.
    auto *sel = static_cast<whgs_sel_t *>(hsmemcal(static_cast<size_t>(rq.nsel), sizeof(whgs_sel_t)));
    if (sel == nullptr) {
      call->status = HP_RC_NOMEMH;
      return;
    }
    // The request body lies in the receive buffer; the lists are copied before the packets are read.
    auto *lists = static_cast<char *>(hsmemget(static_cast<size_t>(l1 + l2 + l3) + 1));
    if (lists == nullptr) {
      hsmemfre(sel);
      call->status = HP_RC_NOMEMH;
      return;
    }
    if (l1 > 0) std::memcpy(lists, groups, static_cast<size_t>(l1));
    if (l2 > 0) std::memcpy(lists + l1, order, static_cast<size_t>(l2));
    if (l3 > 0) std::memcpy(lists + l1 + l2, having, static_cast<size_t>(l3));
    hs_rc_t rc = readsel(gcb, rq.nsel, sel);
    const auto *glist = reinterpret_cast<const int32_t *>(lists);
    const auto *olist = reinterpret_cast<const int32_t *>(lists + l1);
    if (rc == 0) rc = checkreq(t, rq, sel, l1 > 0 ? glist : nullptr);
    if (rc == 0) {
      // 4.3. Stored statistics may answer only a read of the whole table.
      auto *fid = static_cast<da_fid_t *>(t->table);
      const bool whole = (t->obs_last == 0 || t->obs_last >= fid->hdr->rows) && t->obs_first <= 1;
      // 4.4. The state; the previous one goes.
      wh_stored_t stored{lists + l1 + l2, static_cast<size_t>(l3)};
      whgs_t *gs = nullptr;
      char *msg = nullptr;
      const int32_t threads = gcb->maxwhthreads > 0 ? gcb->maxwhthreads : 1;
      rc = whgsinit(t->nls_enc, fid, &rq, sel, l1 > 0 ? glist : nullptr, l2 > 0 ? olist : nullptr,
                    l3 > 0 ? &stored : nullptr, threads, &gs, &msg, whole ? 1u : 0u);
      if (rc == 0) {
        if (g->state != nullptr) whgsfree(g->state);
        g->state = gs;
        g->reclen = rq.outlen;
        g->recs_per_block = perrec;
        g->block_bytes = rq.outlen * perrec;
        perblock = perrec;
      } else if (msg != nullptr) {
        hsmemfre(call->text);
        call->text = msg;
      }
    }
    hsmemfre(lists);
    hsmemfre(sel);
    if (rc != 0) {
      call->status = rc;
      return;
    }
  }
  // 5. The reply: records per transfer block.
  if (hs_rc_t rc = hpsndneed(gcb, 24); rc != 0) {
    call->status = rc;
    return;
  }
  char *b = gcb->sndbuf;
  hprplyhdr(b, 91, 24, 0);
  hpput32(b + 20, static_cast<uint32_t>(perblock));
  hpsnsend(gcb, b, 24);
}

int32_t hprngcount(const hp_yoehdl_t *t) {
  const auto *fid = static_cast<const da_fid_t *>(t->table);
  if (fid == nullptr || fid->cfcb == nullptr || fid->cfcb->head.empty()) return 0;
  if (fid->cfcb->kind() != DA_CK_VALUE) return 0;
  const int32_t n = fid->cfcb->nslots() - 1;
  return n > 0 ? n : 0;
}

void hpfrrnge(hp_yoehdl_t *t) {
  hp_rngpcs_t *p = t->rngpieces;
  if (p == nullptr) return;
  for (int32_t i = 0; i < p->count; ++i) hsmemfre(p->piece[i]);
  hsmemfre(p->piece);
  hsmemfre(p->len);
  hsmemfre(p);
  t->rngpieces = nullptr;
}

void hpoernge(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 12, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  const int32_t num = body.i32();
  const int32_t len = body.i32();
  const char *piece = len > 0 ? body.bytes(len) : nullptr;
  hp_yoehdl_t *t = body.bad ? nullptr : hpyoeget(gcb, id, "hp/src/hpoernge", __LINE__);
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  // 2. A piece must have bytes and a number among the table's pieces (a table without range pieces has
  // none).
  const int32_t count = hprngcount(t);
  if (len <= 0) {
    hpfrrnge(t);
    call->status = HP_RC_NOBODY;
    return;
  }
  if (num < 1 || num > count) {
    hpfrrnge(t);
    call->status = HP_RC_BADID;
    return;
  }
  // 3. The piece array.
  if (t->rngpieces == nullptr) {
    auto *p = static_cast<hp_rngpcs_t *>(hsmemcal(1, sizeof(hp_rngpcs_t)));
    if (p != nullptr) {
      p->piece = static_cast<char **>(hsmemcal(static_cast<size_t>(count), sizeof(char *)));
      p->len = static_cast<int32_t *>(hsmemcal(static_cast<size_t>(count), sizeof(int32_t)));
      p->count = count;
    }
    if (p == nullptr || p->piece == nullptr || p->len == nullptr) {
      if (p != nullptr) {
        hsmemfre(p->piece);
        hsmemfre(p->len);
        hsmemfre(p);
      }
      call->status = HP_RC_NOMEMH;
      return;
    }
    t->rngpieces = p;
  }
  hp_rngpcs_t *p = t->rngpieces;
  if (p->count != count) {
    // The table changed its piece count since the first piece: start again.
    hpfrrnge(t);
    call->status = HP_RC_BADID;
    return;
  }
  if (p->piece[num - 1] != nullptr) {
    hpfrrnge(t);
    call->status = HP_RC_PIECETWICE;
    return;
  }
  // 4. The piece's own copy.
  p->piece[num - 1] = static_cast<char *>(hsmemget(static_cast<size_t>(len)));
  if (p->piece[num - 1] == nullptr) {
    call->status = HP_RC_NOMEMH;
    return;
  }
  std::memcpy(p->piece[num - 1], piece, static_cast<size_t>(len));
  p->len[num - 1] = len;
  // 5. The last-numbered piece hands all of them to the table; a missing one fails there.
  if (num == count) {
    hs_rc_t rc = 0;
    for (int32_t i = 0; i < count && rc == 0; ++i)
      if (p->piece[i] == nullptr) rc = HP_RC_NOBODY;
    if (rc == 0) {
      da_rangedef_t def;
      def.count = count;
      def.clause = reinterpret_cast<const uint8_t *const *>(p->piece);
      def.len = p->len;
      rc = DADEFRANGES(static_cast<da_fid_t *>(t->table), &def);
      if (rc < 0) hslog("DASETRANGE failed: Reason=%s\n", hserrtxt(rc));
    }
    hpfrrnge(t);
    if (rc < 0) {
      call->status = rc;
      return;
    }
  }
  // 6. The reply: an empty field.
  if (hs_rc_t rc = hpsndneed(gcb, 24); rc != 0) {
    call->status = rc;
    return;
  }
  char *b = gcb->sndbuf;
  hprplyhdr(b, 105, 24, 0);
  hpput32(b + 20, 0);
  hpsnsend(gcb, b, 24);
}
