// Index reorganisation: every live value of a hybrid index, its segment list and its segment data copied
// into a new index "$$reorgidx" built from scratch (one segment-list block per value, no deleted values, no
// unreferenced data), which then takes the old index's place under its name.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "dafidops.h"
#include "daidx.h"
#include "dapub.h"
#include "daiocb.h"
#include "dariom.h"
#include "btutil2.h"
#include "hslog.h"
#include "ixfile.h"
#include "ixhysegl.h"
#include "ixhyupd.h"
#include "km.h"
#include "kmwalk.h"

namespace {

constexpr char kTmp[] = "$$reorgidx";
constexpr int kTmpLen = 10;
constexpr uint32_t kDropFlags = 0x260;  // every component of the index
constexpr hs_rc_t KM_RC_PUT = hs_rc(0x80000514);

// The copy of one value into the new index: its segment data appended, *v given the new offsets.
class copier_t {
 public:
  copier_t(ix_hyrd_t *rd, int64_t maxents) : rd_(rd), maxents_(maxents) {}
  void to(ix_hyupd_t *u) { u_ = u; }
  hs_rc_t alloc() {
    try {
      buf_.resize(static_cast<size_t>(rd_->bmlen > 0 ? rd_->bmlen : 4));
      ents_.resize(static_cast<size_t>(maxents_ > 0 ? maxents_ : 1));
    } catch (...) {
      return KM_RC_NOMEM;
    }
    return 0;
  }
  // Appends the `len` bytes at old offset `off` to the new segment data.
  hs_rc_t copy(uint64_t off, uint64_t len) {
    if (len > buf_.size()) return KM_RC_DAMAGED;
    const auto n = static_cast<int32_t>(len);
    if (ixfread(rd_->hyfile, buf_.data(), n, static_cast<int64_t>(off)) != n) {
      hslog("keymend: short read of %d bytes of segment data at offset %llu of the index\n", n,
            static_cast<unsigned long long>(off));
      return KM_RC_SHORT;
    }
    return ixhysegwr(u_, buf_.data(), n);
  }
  hs_rc_t value(ix_hyval_t *v) {
    if (v->word & IX_HY_INLINE) {
      if (ixhykindof(v->word) == IX_SEG_ONE) return 0;
      const auto at = static_cast<uint64_t>(ixhysegend(u_));
      if (const hs_rc_t rc = copy(v->off, v->nent); rc != 0) return rc;
      v->off = at;
      return 0;
    }
    // A list of more entries than the table has segments cannot be whole: the index is damaged.
    if (static_cast<int64_t>(v->nent) > maxents_) {
      ixassert(__FILE__, __LINE__);
      return KM_RC_DAMAGED;
    }
    const ix_hyshape_t shape = ixhyrdshape(rd_);
    int64_t n = 0;
    hs_rc_t rc = ixhyslrdinto(rd_->hyfile, &shape, v, maxents_, ents_.data(), &n);
    if (rc != 0) return rc;
    if (n < 1) return KM_RC_DAMAGED;
    const int64_t base = ixhysegend(u_);
    int64_t data = base + static_cast<int64_t>(sizeof(ix_slblk_t)) + static_cast<int64_t>(sizeof(ix_slent_t)) * n;
    old_.assign(ents_.begin(), ents_.begin() + n);
    for (int64_t i = 0; i < n; i++) {
      ix_slent_t &e = ents_[static_cast<size_t>(i)];
      const int32_t kind = ixhykindof(e.word);
      if (kind == IX_SEG_ONE || kind == IX_SEG_EMPTY || e.len == 0) continue;
      e.off = static_cast<uint64_t>(data);
      data += static_cast<int64_t>(e.len);
    }
    ix_slblk_t b;
    b.link = 0;
    b.capacity = b.count = static_cast<uint32_t>(n);
    b.first = static_cast<uint32_t>(ixhysegof(ents_[0].word));
    b.last = static_cast<uint32_t>(ixhysegof(ents_[static_cast<size_t>(n - 1)].word));
    if ((rc = ixhysegwr(u_, &b, sizeof b)) != 0) return rc;
    if ((rc = ixhysegwr(u_, ents_.data(), static_cast<int64_t>(sizeof(ix_slent_t)) * n)) != 0) return rc;
    for (int64_t i = 0; i < n; i++) {
      const ix_slent_t &e = old_[static_cast<size_t>(i)];
      const int32_t kind = ixhykindof(e.word);
      if (kind == IX_SEG_ONE || kind == IX_SEG_EMPTY || e.len == 0) continue;
      if ((rc = copy(e.off, e.len)) != 0) return rc;
    }
    if (ixhysegend(u_) != data) {
      ixassert(__FILE__, __LINE__);
      return KM_RC_DAMAGED;
    }
    v->off = static_cast<uint64_t>(base);
    v->nent = static_cast<uint32_t>(n);
    v->word = ixhyword(b.last, 0);  // the one block is full: no free slots
    u_->hdr.nblkkeys++;
    u_->hdr.nblocks++;
    return 0;
  }

 private:
  ix_hyrd_t *rd_;
  ix_hyupd_t *u_ = nullptr;
  int64_t maxents_;
  std::vector<uint8_t> buf_;
  std::vector<ix_slent_t> ents_, old_;
};

// The hybrid append object of a new index's update handle.
ix_hyupd_t *hyupd(ix_upd_t *h) {
  return h != nullptr && h->ctx != nullptr && h->ctx->hybrid ? static_cast<ix_hyupd_t *>(h->ctx->main.obj) : nullptr;
}

// Adds the keys of every live row of the table to the new index, in row order: 0 or the status.
hs_rc_t addrows(da_fid_t *fid, ix_upd_t *h) {
  const auto L = static_cast<int32_t>(fid->hdr->rowlen);
  constexpr int32_t kBatch = 1024;
  da_iocb_t *cb = nullptr;
  hs_rc_t rc = DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_SEQ | DA_IOF_BUFFERED, &cb);
  if (rc != 0) return rc;
  std::vector<uint8_t> buf;
  std::vector<int64_t> rownums;
  try {
    buf.resize(static_cast<size_t>(kBatch) * static_cast<size_t>(L));
    rownums.resize(kBatch);
  } catch (...) {
    (void)DAFREEIOCB(cb);
    return KM_RC_NOMEM;
  }
  da_iovec_t el;
  el.buf = buf.data();
  el.rownums = rownums.data();
  rc = DASETBUF(cb, &el, kBatch * L);
  while (rc == 0) {
    el.pos = -1;
    el.count = 0;
    rc = DAREADV(cb, 1);
    if (rc == DA_RC_ENDTAB || (rc == 0 && el.count <= 0)) {
      rc = 0;
      break;
    }
    if (rc != 0) break;
    int32_t k = el.count;
    rc = h->addran(h, buf.data(), rownums.data(), &k);
  }
  const hs_rc_t fr = DAFREEIOCB(cb);
  return rc != 0 ? rc : fr;
}

}  // namespace

hs_rc_t km_reorg(da_fid_t *fid, ix_file_t **ixp, const da_icbpub_t *icb, int32_t quiet) {
  // The name is kept here: making the new index may move the records the ICB points into.
  char nm[32];
  const int nl = std::min(icb->namelen, 32);
  std::memcpy(nm, icb->name, static_cast<size_t>(nl));
  std::printf("\nReorg for Index %.*s:\n", nl, nm);
  if (quiet == 0) std::fputs("---------------------------------------------------\n", stdout);
  // An index the table marked for repair (it lost keys: the open refused it) is built again from the
  // table's rows instead of being copied.
  const bool rebuild = *ixp == nullptr;
  ix_hyrd_t *rd = rebuild ? nullptr : km_hyrd(*ixp);
  if (!rebuild && rd == nullptr) return KM_RC_NOTHY;
  if (rebuild) {
    std::printf("Index %.*s is marked for repair: it is built again from the rows of the table\n", nl, nm);
  } else if (rd->hdr.unique) {
    std::printf("Index %.*s is a Unique Index that requires no reorg\n", nl, nm);
    return 0;
  }
  const int64_t S = fid->hdr != nullptr ? fid->hdr->dmrows : 0;
  const int64_t trows = fid->hdr != nullptr ? fid->hdr->rows : 0;
  const int64_t tsegs = S > 0 && trows > 0 ? (trows - 1) / S + 1 : 0;
  const int64_t maxents = std::max<int64_t>(tsegs, rebuild ? 0 : rd->hdr.nsegs);
  // What the old index's record says, kept before anything changes the record list.
  const std::vector<int32_t> cols(icb->colnums, icb->colnums + icb->ncols);
  const uint32_t flags = icb->flags & ~(DA_IXF_CRYPT | DA_IXF_STRONG);
  const auto K = static_cast<size_t>(icb->keylen > 0 ? icb->keylen : 0);
  std::vector<uint8_t> low(K), high(K);
  if (icb->low != nullptr) std::memcpy(low.data(), icb->low, K);
  if (icb->high != nullptr) std::memcpy(high.data(), icb->high, K);
  da_keystatrec_t ks;
  ks.statA = icb->statA;
  ks.statB = icb->statB;
  ks.statC = icb->statC;

  ix_upd_t *h = nullptr;
  bool made = false;
  hs_rc_t rc = 0;
  copier_t *cp = rebuild ? nullptr : new (std::nothrow) copier_t(rd, maxents);
  km_walk_t w;
  if (!rebuild && (cp == nullptr || cp->alloc() != 0)) rc = KM_RC_NOMEM;
  if (rc == 0) {
    // A "$$reorgidx" that a killed or failed run left behind goes first, whole or only some of its parts.
    for (const da_idxname_t &n : fid->fcb->idxnames) {
      if (n.len == kTmpLen && std::memcmp(n.name, kTmp, kTmpLen) == 0) {
        rc = DADROPIDX(fid, kTmp, kTmpLen, kDropFlags);
        break;
      }
    }
  }
  da_idxname_t tmpname;
  tmpname.len = kTmpLen;
  std::memset(tmpname.name, ' ', sizeof tmpname.name);
  std::memcpy(tmpname.name, kTmp, kTmpLen);
  if (rc == 0 && (rc = ixcreat(fid, &tmpname, flags, static_cast<int32_t>(cols.size()), cols.data(), nullptr, nullptr,
                               rebuild ? 1024 : 1, &h)) == 0) {
    made = true;
  }
  ix_hyupd_t *u = made ? hyupd(h) : nullptr;
  if (rc == 0 && rebuild) rc = addrows(fid, h);
  if (rc == 0 && !rebuild && (u == nullptr || u->hdr.prefix.keylen != rd->hdr.prefix.keylen)) rc = IX_RC_UNSUPP;
  if (rc == 0 && !rebuild) rc = ixhyapreset(u);
  if (rc == 0 && !rebuild) cp->to(u);
  if (rc == 0 && !rebuild) rc = w.open(*ixp, false);
  if (rc == 0 && !rebuild) {
    for (hs_rc_t s = w.first(); rc == 0; s = w.next()) {
      if (s == 1) break;
      if (s != 0) {
        rc = s;
        break;
      }
      if (quiet == 0) {
        std::fputs("Processing key: (", stdout);
        km_prtval(w.key(), *ixp);
        std::fputs(")\n", stdout);
      }
      ix_hyval_t v = w.val();
      if ((rc = cp->value(&v)) != 0) break;
      v.word &= ~IX_HY_ROOM;
      // The keys come in ascending order into a tree that held none: each goes after the last.
      if (bthyappend(u->tree, w.key(), &v) != 0) {
        rc = KM_RC_PUT;
        break;
      }
      u->hdr.nvalues++;
      u->nwritten++;
    }
  }
  if (rc == 0) {
    ixhyrngfree(w.r);
    w.r = nullptr;
    delete cp;
    cp = nullptr;
    if (!rebuild) {
      u->firstrow = 1;
      u->highrow = trows;
      u->hdr.freebytes = 0;
      u->hdr.nempty = 0;
    }
    // A rebuilt index reports its own key range; a copy keeps the old one.
    std::vector<uint8_t> lo(K), hi(K);
    ix_stat_t st;
    if (rebuild) {
      st.bt.low = lo.data();
      st.bt.high = hi.data();
    }
    rc = h->IXFINISH(h, trows, &st);
    h = nullptr;  // the finish released the handle, failed or not
    if (rc == 0 && rebuild) {
      low = lo;
      high = hi;
      ks.statB = st.bt.entries;
    }
    if (rc == 0) {
      ks.low = low.data();
      ks.high = high.data();
      // A copy keeps the rows the old record said it covers (an index behind its table stays known as such);
      // one built again from the rows covers the table's, and neither carries a repair mark.
      if (rebuild) ks.statA = trows;
      ks.statD = 0;
      rc = DASETKEYSTAT(fid, kTmp, kTmpLen, &ks);
    }
    if (rc == 0 && *ixp != nullptr) {
      rc = ixclose(*ixp);
      *ixp = nullptr;
    }
    if (rc == 0) rc = darenidx(fid, nm, nl, kTmp, kTmpLen, kDropFlags);
    if (rc == 0) {
      std::fputs("Reorg successfully completed\n", stdout);
      return 0;
    }
  }
  // The failure path: the new index abandoned and dropped; the old one (still open unless the swap failed)
  // stays as it was.
  if (h != nullptr) (void)h->IXABORT(h);
  if (made) (void)DADROPIDX(fid, kTmp, kTmpLen, kDropFlags);
  delete cp;
  std::printf("ERROR:  Could Not Reorg Index %.*s:\n\n", nl, nm);
  return rc;
}
