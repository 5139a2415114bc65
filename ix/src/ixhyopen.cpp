// The read context of a hybrid index: the open that checks the header, opens the key tree's component and
// installs the hybrid read operations, one key tree per worker opened on first use, the change callback that
// re-reads the header and marks every tree stale, the close, and the retrieval cursor record.
#include <cstring>
#include <new>
#include <type_traits>

#include "btutil2.h"
#include "daidx.h"
#include "dariom.h"
#include "hskeybld.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsopt.h"
#include "ixhyrd.h"
#include "ixhyupd.h"

namespace {

// The header read at offset 0 and checked as an open wants it: 0x8000051f short, 0x80000524 version,
// 0x80000527 an append that did not end, 0x80000526 damaged.
hs_rc_t read_header(da_ixh_t *file, ix_hyhdr_t *h) {
  if (ixfread(file, h, IX_HY_HDRLEN, 0) != IX_HY_HDRLEN) {
    hslog("ixhyopen: short read of the header\n");
    return HSTRACE(IX_RC_SHORT);
  }
  if (h->version != IX_HY_VERSION) return IX_RC_MAGIC;
  if (h->state == IX_HY_RESUMABLE || h->state == IX_HY_NOKEYS) return IX_RC_INCOMPLETE;
  if (h->state != IX_HY_OK) return IX_RC_DAMAGED;
  if (h->prefix.segsize < 1 || h->prefix.keylen < 1) return IX_RC_DAMAGED;
  // The fields the readers size their work by hold what an append pass would accept: a segment size in
  // range, the row-list capacity it gives, a unique mark of 0 or 1.
  return ixhyhdrchk(h, &h->prefix);
}

// Closes the workers' own component handles, then the key tree's and the hybrid component: the first failure.
hs_rc_t close_files(ix_hyrd_t *rd) {
  hs_rc_t rc = 0;
  auto close_one = [&](da_ixh_t *file) {
    if (file == nullptr) return;
    {
      std::lock_guard<std::mutex> g(file->icb->hmtx);  // a flush of another handle may be running callbacks
      file->chgcb[0] = nullptr;
      file->chgarg = nullptr;
    }
    file->owner = nullptr;
    const hs_rc_t crc = daclidx(file, 2);
    if (crc != 0 && rc == 0) rc = crc;
  };
  for (int32_t w = 1; w < rd->workers; ++w) {
    if (rd->wbtfile != nullptr) close_one(rd->wbtfile[w]);
    if (rd->whyfile != nullptr) close_one(rd->whyfile[w]);
  }
  close_one(rd->btfile);
  close_one(rd->hyfile);
  return rc;
}

hs_rc_t hy_close(ix_file_t *f) {
  auto *rd = static_cast<ix_hyrd_t *>(f->priv);
  hs_rc_t rc = 0;
  if (rd != nullptr) {
    for (int32_t w = 0; rd->trees != nullptr && w < rd->workers; ++w)
      if (rd->trees[w] != nullptr && btclose(rd->trees[w], -1, nullptr, 1) != 0 && rc == 0) rc = IX_RC_BTCLOSE;
    const hs_rc_t crc = close_files(rd);
    if (crc != 0 && rc == 0) rc = crc;
    ixhyrngfree(rd->rng);
    for (int32_t w = 0; w < rd->workers; ++w) {
      if (rd->wrng != nullptr) ixhyrngfree(rd->wrng[w]);
      if (rd->wbuf != nullptr) delete[] rd->wbuf[w];
    }
    delete[] rd->wrng;
    delete[] rd->wbuf;
    delete[] rd->whyfile;
    delete[] rd->wbtfile;
    delete[] rd->trees;
    delete[] rd->stale;
    delete[] rd->ents;
    delete rd;
  }
  delete f;
  return rc;
}

void free_context(ix_hyrd_t *rd) {
  if (rd == nullptr) return;
  delete[] rd->trees;
  delete[] rd->stale;
  delete[] rd->wrng;
  delete[] rd->wbuf;
  delete[] rd->whyfile;
  delete[] rd->wbtfile;
  delete rd;
}

// The segment ratio limit: the table's own when set, else the option, 75 without it; never below 0.
int32_t ratio_of(const da_fid_t *fid) {
  int32_t v = 75, len = 0;
  if (fid != nullptr && fid->segratio != -1) {
    v = fid->segratio;
  } else {
    int32_t o = 0;
    if (hsopttab() != nullptr && hsoptget(hsopttab(), "MAXSEGRATIO", &o, &len) == 0) v = o;
  }
  return v < 0 ? 0 : v;
}

// Opens worker w's own handles of the two components (worker 0 has the context's), with the change callback
// installed under the index's handle-list lock that a flushing thread runs callbacks under.
hs_rc_t worker_files(ix_hyrd_t *rd, int32_t w) {
  if (rd->wbtfile[w] != nullptr && rd->whyfile[w] != nullptr) return 0;
  const da_idxname_t &name = rd->name;
  hs_rc_t rc = 0;
  if (rd->wbtfile[w] == nullptr) rc = daopidx(rd->fid, name.name, name.len, DA_IXO_RDONLY | DA_IXO_HYB, &rd->wbtfile[w]);
  if (rc == 0 && rd->whyfile[w] == nullptr)
    rc = daopidx(rd->fid, name.name, name.len, DA_IXO_RDONLY | 0x40, &rd->whyfile[w]);
  if (rc != 0) return rc;
  for (da_ixh_t *c : {rd->whyfile[w], rd->wbtfile[w]}) {
    std::lock_guard<std::mutex> g(c->icb->hmtx);
    c->chgcb[0] = ixhyrdchg;
    c->chgarg = rd;
  }
  return 0;
}

}  // namespace

hs_rc_t ixbtrdsync(bt_tree_t *t) {
  if (t == nullptr || t->st == nullptr) return IX_RC_BTOPEN;
  if (t->state != BT_S_READ) return 0;
  btlock(t, 0);
  const hs_rc_t rc = btreopen(t);
  btlock(t, 2);
  if (rc != 0) return rc == -8 ? IX_RC_BTVERSION : IX_RC_BTOPEN;
  t->st->flags |= BT_F_REOPENED;
  return 0;
}

hs_rc_t ixhytree(ix_hyrd_t *rd, int32_t worker, bt_tree_t **out) {
  *out = nullptr;
  if (rd == nullptr || worker < 0 || worker >= rd->workers) {
    ixassert("ix/src/ixhyseg", __LINE__);
    return IX_RC_UNSUPP;
  }
  bt_tree_t *&t = rd->trees[worker];
  if (t == nullptr) {
    ix_prefix_t p = rd->hdr.prefix;
    p.kind = IX_KIND_GLOBAL;
    ix_file_t tmp;
    // The key tree's values are key values (24 bytes), or rows in a unique index.
    const auto vallen = static_cast<uint32_t>(rd->hdr.unique ? 8 : sizeof(ix_hyval_t));
    const hs_rc_t rc = ixbtopen(&tmp, &p, rd->wbtfile[worker], vallen);
    rd->wbtfile[worker]->owner = nullptr;  // the trees follow changes through the context, not the file's owner
    if (rc != 0) return rc;
    t = static_cast<bt_tree_t *>(tmp.priv);
    rd->stale[worker].store(0);
  } else if (rd->stale[worker].exchange(0) != 0) {
    const hs_rc_t rc = ixbtrdsync(t);
    if (rc != 0) {
      rd->stale[worker].store(1);
      return rc;
    }
  }
  *out = t;
  return 0;
}

hs_rc_t ixhyrdchg(da_ixh_t *file) {
  auto *rd = file != nullptr ? static_cast<ix_hyrd_t *>(file->chgarg) : nullptr;
  if (rd == nullptr) return IX_RC_UNSUPP;
  const uint32_t nsegs = ixhyrdfield(rd->hdr.nsegs);
  ix_hyhdr_t h;
  const hs_rc_t rc = read_header(rd->hyfile, &h);
  if (rc != 0) return rc;
  if (h.prefix.segsize != rd->hdr.prefix.segsize || h.prefix.keylen != rd->hdr.prefix.keylen) return IX_RC_DAMAGED;
  if (h.nsegs < nsegs) ixassert("ix/src/ixhyopen", __LINE__);
  // Worker threads read the header while this runs in the flushing thread: the fields a flush changes are
  // stored one by one, each whole; the prefix, the key length and the unique mark stay as they were opened.
  auto put = [](auto &field, auto value) {
    std::atomic_ref<std::remove_reference_t<decltype(field)>>(field).store(value, std::memory_order_release);
  };
  put(rd->hdr.prefix.state, h.prefix.state);
  put(rd->hdr.listcap, h.listcap);
  put(rd->hdr.nblkkeys, h.nblkkeys);
  put(rd->hdr.nblocks, h.nblocks);
  put(rd->hdr.state, h.state);
  put(rd->hdr.freebytes, h.freebytes);
  put(rd->hdr.nvalues, h.nvalues);
  put(rd->hdr.nempty, h.nempty);
  put(rd->hdr.spare, h.spare);
  put(rd->hdr.ckslot, h.ckslot);
  put(rd->hdr.nsegs, h.nsegs);  // last: a worker that sees the new segments sees the counts with them
  for (int32_t w = 0; w < rd->workers; ++w) rd->stale[w].store(1);
  rd->changed.store(1);
  return 0;
}

ix_hyshape_t ixhyrdshape(const ix_hyrd_t *rd) {
  ix_hyshape_t s;
  s.segsize = rd->hdr.prefix.segsize;
  s.bmlen = rd->bmlen;
  s.listcap = ixhylistcap(rd->bmlen);
  s.datastart = IX_HY_HDRLEN + rd->hdr.prefix.keylen;
  s.dataend = rd->hyfile != nullptr && rd->hyfile->psize != nullptr ? daixhsize(rd->hyfile) : 0;
  return s;
}

hs_rc_t ixhyrngnew(ix_hyrd_t *rd, ix_hyrng_t **out) {
  *out = nullptr;
  const size_t K = rd->hdr.prefix.keylen;
  auto *r = new (std::nothrow) ix_hyrng_t;
  auto *keys = new (std::nothrow) uint8_t[4 * K]();
  if (r == nullptr || keys == nullptr || ixslnew(&r->set) != 0) {
    delete r;
    delete[] keys;
    return IX_RC_NOMEM;
  }
  r->set->file = rd->hyfile;
  r->set->segsize = rd->hdr.prefix.segsize;
  r->bufs = keys;
  r->hikey = keys;
  r->key = keys + K;
  r->prevkey = keys + 2 * K;
  r->lokey = keys + 3 * K;
  *out = r;
  return 0;
}

void ixhyrngfree(ix_hyrng_t *r) {
  if (r == nullptr) return;
  ixslfree(r->set);
  delete[] r->bufs;
  delete r;
}

hs_rc_t ixhyents(ix_hyrd_t *rd, const ix_hyval_t *v, int64_t *n) {
  *n = 0;
  if (ixhyisempty(*v)) return 0;
  const ix_hyshape_t shape = ixhyrdshape(rd);
  // The value is checked before its entry count sizes the buffer.
  if (const hs_rc_t rc = ixhyvalchk(v, &shape); rc != 0) return rc;
  const int64_t need = (v->word & IX_HY_INLINE) ? 1 : static_cast<int64_t>(v->nent);
  if (need > rd->entcap) {
    auto *e = new (std::nothrow) ix_slent_t[static_cast<size_t>(need)];
    if (e == nullptr) return IX_RC_NOMEM;
    delete[] rd->ents;
    rd->ents = e;
    rd->entcap = need;
  }
  return ixhyslrdinto(rd->hyfile, &shape, v, rd->entcap, rd->ents, n);
}

hs_rc_t ixhybounds(const ix_range_t *r, ix_hybound_t *out) {
  *out = ix_hybound_t{};
  switch (r->kind) {
    case IX_LT:
    case IX_LE:
      out->hikey = r->key;
      out->hikind = r->kind;
      out->hilen = r->keylen;
      return 0;
    case IX_GT:
    case IX_GE:
      out->lokey = r->key;
      out->lokind = r->kind;
      out->lolen = r->keylen;
      return 0;
    case IX_EQ:
    case IX_NE:
      out->lokey = out->hikey = r->key;
      out->lolen = out->hilen = r->keylen;
      return 0;
    default:
      return IX_RC_BADCMP;
  }
}

hs_rc_t ixhybounds2(const ix_range_t *lo, const ix_range_t *hi, ix_hybound_t *out) {
  *out = ix_hybound_t{};
  if (lo != nullptr && lo->key != nullptr) {
    if (lo->kind != IX_GT && lo->kind != IX_GE) return IX_RC_BADCMP;
    out->lokey = lo->key;
    out->lokind = lo->kind;
    out->lolen = lo->keylen;
  }
  if (hi != nullptr && hi->key != nullptr) {
    if (hi->kind != IX_LT && hi->kind != IX_LE) return IX_RC_BADCMP;
    out->hikey = hi->key;
    out->hikind = hi->kind;
    out->hilen = hi->keylen;
  }
  return 0;
}

hs_rc_t ixhyposit(ix_hyrd_t *rd, int32_t worker, ix_hyrng_t *r, const ix_hybound_t *b) {
  const auto K = static_cast<int32_t>(rd->hdr.prefix.keylen);
  r->hikey = b->hikey != nullptr ? r->bufs : nullptr;
  if (b->hikey != nullptr) {
    r->hilen = b->hilen > 0 && b->hilen < K ? b->hilen : K;
    std::memcpy(r->hikey, b->hikey, static_cast<size_t>(r->hilen));
    r->hikind = b->hikind;
  }
  const void *lo = nullptr;
  if (b->lokey != nullptr) {
    const int32_t n = b->lolen > 0 && b->lolen < K ? b->lolen : K;
    std::memset(r->lokey, b->lokind == IX_GT && n < K ? 0xff : 0, static_cast<size_t>(K));
    std::memcpy(r->lokey, b->lokey, static_cast<size_t>(n));
    lo = r->lokey;
  }
  r->positioned = 0;
  const hs_rc_t rc = ixhyseek(rd, worker, r, lo, b->lokey != nullptr ? b->lokind : IX_GE, nullptr);
  return rc == 0 || rc == 1 ? rc : IX_RC_SEGWALK;
}

hs_rc_t ixhyload(ix_hyrd_t *rd, const ix_hyval_t *v, const int64_t *range, ix_rowset_t *set) {
  if (set->cur != nullptr) ixassert("ix/src/ixhygpnt", __LINE__);
  ixslempty(set);
  set->file = rd->hyfile;
  set->segsize = rd->hdr.prefix.segsize;
  if (ixhyisempty(*v)) return 0;
  const int64_t S = rd->hdr.prefix.segsize;
  int64_t n = 0;
  hs_rc_t rc = ixhyents(rd, v, &n);
  if (rc != 0) return rc;
  const int64_t lo = range != nullptr ? (range[0] < 1 ? 0 : (range[0] - 1) / S) : 0;
  const int64_t hi = range != nullptr ? (range[1] < 1 ? 0 : (range[1] - 1) / S) : INT64_MAX;
  for (int64_t i = 0; i < n; ++i) {
    const ix_slent_t &e = rd->ents[i];
    const int64_t seg = ixhysegof(e.word);
    if (seg < lo || seg > hi) continue;
    if (range != nullptr && ixhykindof(e.word) == IX_SEG_ONE) {
      const auto row = static_cast<int64_t>(e.len);
      if (row < range[0] || row > range[1]) continue;
    }
    ix_segnode_t *node = ixsegnew(seg * S + 1);
    if (node == nullptr) return IX_RC_NOMEM;
    ixhyslent(S, &e, node);
    ixseglink(&set->list, node);
  }
  ixslrewind(set);
  return 0;
}

hs_rc_t ixhyopen(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, ix_file_t *f, const ix_prefix_t *prefix,
                 da_ixh_t *file, int32_t workers) {
  if (f == nullptr || prefix == nullptr || file == nullptr || name == nullptr) return IX_RC_UNSUPP;
  if (workers < 2) workers = 1;
  auto *rd = new (std::nothrow) ix_hyrd_t;
  if (rd == nullptr) return IX_RC_NOMEM;
  rd->trees = new (std::nothrow) bt_tree_t *[static_cast<size_t>(workers)]();
  rd->stale = new (std::nothrow) std::atomic<uint8_t>[static_cast<size_t>(workers)];
  rd->wrng = new (std::nothrow) ix_hyrng_t *[static_cast<size_t>(workers)]();
  rd->wbuf = new (std::nothrow) uint8_t *[static_cast<size_t>(workers)]();
  rd->whyfile = new (std::nothrow) da_ixh_t *[static_cast<size_t>(workers)]();
  rd->wbtfile = new (std::nothrow) da_ixh_t *[static_cast<size_t>(workers)]();
  if (rd->trees == nullptr || rd->stale == nullptr || rd->wrng == nullptr || rd->wbuf == nullptr ||
      rd->whyfile == nullptr || rd->wbtfile == nullptr) {
    free_context(rd);
    return IX_RC_NOMEM;
  }
  for (int32_t w = 0; w < workers; ++w) rd->stale[w].store(0);
  rd->hyfile = file;
  rd->bmlen = ixsegbytes(prefix->segsize);
  rd->workers = workers;
  rd->name = *name;
  rd->fid = fid;
  hs_rc_t rc = read_header(file, &rd->hdr);
  if (rc == 0 && (rd->hdr.prefix.segsize != prefix->segsize || rd->hdr.prefix.keylen != prefix->keylen))
    rc = IX_RC_DAMAGED;
  // Callers hand keys of the key descriptor's length, which creation stored as the header's key length.
  if (rc == 0 && (file->keybld == nullptr || static_cast<int64_t>(rd->hdr.prefix.keylen) != file->keybld->keysum))
    rc = IX_RC_DAMAGED;
  if (rc == 0) rc = daopidx(fid, name->name, name->len, DA_IXO_RDONLY | DA_IXO_HYB, &rd->btfile);
  rd->whyfile[0] = file;
  rd->wbtfile[0] = rd->btfile;
  // The other workers' own handles are opened here, in the opening thread, not by the workers beside the
  // table's other operations.
  for (int32_t w = 1; w < workers && rc == 0; ++w) rc = worker_files(rd, w);
  if (rc != 0) {
    rd->hyfile = nullptr;  // the caller closes the component it gave
    close_files(rd);
    free_context(rd);
    return rc;
  }
  rd->bmlen = ixsegbytes(rd->hdr.prefix.segsize);
  f->priv = rd;
  f->IXCLOSE = hy_close;
  f->IXGSETPNT = ixhysetpnt;
  f->IXGGETPNT = ixhygetpnt;
  f->valrowset = ixhyvalrowset;
  f->grpset = ixhygrpset;
  f->grpnext = ixhygrpnext;
  f->count = ixhycount;
  f->rngcount = ixhyrngcount;
  f->vallist = ixhyvallist;
  f->misscount = ixhymisscount;
  f->keystats = ixhykeystats;
  if (!(flags & IX_OPEN_COUNT)) {
    // An index opened for counting and scanning only keeps the front end's per-segment defaults.
    f->initseg = ixhyinitseg;
    f->pnt = ixhypnt;
    f->preseg = ixhypreseg;
    f->prepnt = ixhyprepnt;
    f->preeval = ixhypreeval;
    f->preevalpnt = ixhypreevalpnt;
    f->preevallist = ixhypreevallist;
    f->preevalcln = ixhypreevalcln;
  }
  // Worker 0 reads through the context's handles.
  for (da_ixh_t *c : {rd->whyfile[0], rd->wbtfile[0]}) {
    std::lock_guard<std::mutex> g(c->icb->hmtx);
    c->chgcb[0] = ixhyrdchg;
    c->chgarg = rd;
  }
  rd->ratio = ratio_of(fid);
  rd->vecmax = (rd->bmlen / 144) * 16;
  return 0;
}
