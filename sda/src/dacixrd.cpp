// Read handles of cluster indexes: dacixopen opens the index of every open member under one handle; key-range
// retrievals and group walks run on every member and come back in key order through the sort merge (one
// run per member, read by the merge's reader threads), or member after member when one key is asked for or
// one member takes part; member rows are turned into cluster rows on the way out. Operations a fan-out
// cannot answer are refused with a logged message naming them.
#include <algorithm>
#include <cstring>
#include <new>

#include "dacix.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "sormerge.h"

namespace {

bool bad(hs_rc_t rc) { return rc < 0; }

dac_ixfile_t *F(ix_file_t *f) { return static_cast<dac_ixfile_t *>(f); }

int nlen(const da_memname_t &n) { return static_cast<int>(n.len); }

constexpr int32_t kRefill = 256;  // records one reader fetches from its member at a time

}  // namespace

// One run of the merge: a member's retrieval, buffered.
struct dac_reader_t {
  ix_file_t *h = nullptr;
  int32_t slot = 0;
  int64_t base = 0;           // the member's first cluster row - 1
  const int64_t *range = nullptr;
  int64_t mrange[2] = {0, 0};  // the row range in member rows
  bool skip = false;           // no row of the member lies in the row range
  bool grp = false;
  int32_t exact = 0;
  int32_t keylen = 0, reclen = 0;
  int32_t cap = 0, n = 0, pos = 0;
  bool done = false;
  uint8_t *recs = nullptr;
  uint8_t *keys = nullptr;
  int64_t *rows = nullptr;
  hs_rc_t rc = 0;
  void release() {
    delete[] recs;
    delete[] keys;
    delete[] rows;
    recs = keys = nullptr;
    rows = nullptr;
  }
};

// The state of one running retrieval (IXGSETPNT or grpset) over the members.
struct dac_merge_t {
  bool concat = false;  // delivered member after member, no merge by key
  int32_t cur = 0;      // the member slot delivering (concatenation)
  int32_t keylen = 0;   // the key length (IXGSETPNT) or the compare length (grpset)
  int32_t nmem = 0;     // members taking part
  bool setup = true;    // the merge is still to be set up
  bool grp = false;
  int32_t reclen = 0;
  std::vector<dac_reader_t> readers;
  std::vector<sor_run_t> runs;
  sor_merge_t *merge = nullptr;
  uint8_t *out = nullptr;  // the merge's output buffer
  int64_t outcap = 0;
  uint8_t *blk = nullptr;  // the block last handed back, its records and the next one to take
  int64_t blkn = 0, blkpos = 0;
  bool eof = false;
  std::vector<uint8_t> pending;  // grpnext: the record of the next key
  bool haspending = false;
  ~dac_merge_t() {
    sor_free(merge);
    for (dac_reader_t &r : readers) r.release();
    delete[] out;
  }
};

namespace {

void free_merge(dac_ixfile_t *f) {
  delete f->merge;
  f->merge = nullptr;
}

// The part of a cluster row range a member holds, in member rows; false when it holds none of it.
bool member_range(const da_cmem_t &m, const int64_t *range, int64_t out[2]) {
  if (range == nullptr) return true;
  const int64_t lo = std::max(range[0], m.first), hi = std::min(range[1], m.last);
  if (lo > hi) return false;
  out[0] = lo - m.first + 1;
  out[1] = hi - m.first + 1;
  return true;
}

// The merge's run reader: the member's next record, fetched in blocks of the reader's capacity. Records are
// the key, the cluster row (8 bytes) and the member slot (4 bytes); group records the key (compare length),
// then the first row, the last row and the row count.
int32_t read_run(void *run, void **record) {
  auto *r = static_cast<dac_reader_t *>(run);
  if (r->pos >= r->n) {
    if (r->done || r->skip) return 0;
    r->n = r->pos = 0;
    const auto K = static_cast<size_t>(r->keylen);
    if (!r->grp) {
      int32_t cnt = r->cap;
      const hs_rc_t rc = r->h->IXGGETPNT(r->h, r->range != nullptr ? r->mrange : nullptr, r->keys, r->rows, &cnt);
      if (bad(rc)) {
        r->rc = rc;
        return rc;
      }
      if (cnt < r->cap) r->done = true;
      uint8_t *p = r->recs;
      for (int32_t i = 0; i < cnt; ++i, p += r->reclen) {
        std::memcpy(p, r->keys + static_cast<size_t>(i) * K, K);
        const int64_t row = r->rows[i] + r->base;
        std::memcpy(p + K, &row, 8);
        std::memcpy(p + K + 8, &r->slot, 4);
      }
      r->n = cnt;
    } else {
      uint8_t *p = r->recs;
      int32_t cnt = 0;
      while (cnt < r->cap) {
        int64_t first = 0, last = 0, count = 0;
        const hs_rc_t rc = r->h->grpnext(r->h, r->exact, p, &first, &last, &count);
        if (bad(rc)) {
          r->rc = rc;
          return rc;
        }
        if (count == 0) {
          r->done = true;
          break;
        }
        first += r->base;
        last += r->base;
        std::memcpy(p + K, &first, 8);
        std::memcpy(p + K + 8, &last, 8);
        std::memcpy(p + K + 16, &count, 8);
        p += r->reclen;
        ++cnt;
      }
      r->n = cnt;
    }
    if (r->n == 0) return 0;
  }
  *record = r->recs + static_cast<size_t>(r->pos) * static_cast<size_t>(r->reclen);
  ++r->pos;
  return r->reclen;
}

// Sets up the merge of a retrieval: one reader per member taking part, the output buffer of `want` records
// (both halved until they can be had), the sort merge over them.
hs_rc_t setup_merge(dac_ixfile_t *f, const int64_t *range, int32_t exact, int64_t want) {
  dac_merge_t *m = f->merge;
  da_cfcb_t *c = f->fid->cfcb;
  m->setup = false;
  const int32_t K = m->keylen;
  m->reclen = m->grp ? K + 24 : K + 12;
  try {
    m->readers.reserve(f->mem.size());
    m->runs.reserve(f->mem.size());
    for (size_t s = 0; s < f->mem.size(); ++s) {
      if (f->mem[s] == nullptr) continue;
      dac_reader_t r;
      r.h = f->mem[s];
      r.slot = static_cast<int32_t>(s);
      r.base = c->mems[s].first - 1;
      r.grp = m->grp;
      r.exact = exact;
      r.keylen = K;
      r.reclen = m->reclen;
      if (!m->grp && range != nullptr) {
        r.range = range;
        r.skip = !member_range(c->mems[s], range, r.mrange);
      }
      m->readers.push_back(r);
    }
  } catch (...) {
    return HSTRACE(DA_RC_CLNOMEM);
  }
  for (dac_reader_t &r : m->readers) {
    for (int32_t cap = kRefill; cap >= 1 && r.recs == nullptr; cap /= 2) {
      r.recs = new (std::nothrow) uint8_t[static_cast<size_t>(cap) * static_cast<size_t>(m->reclen)];
      if (!m->grp && r.recs != nullptr) {
        r.keys = new (std::nothrow) uint8_t[static_cast<size_t>(cap) * static_cast<size_t>(K) + 1];
        r.rows = new (std::nothrow) int64_t[static_cast<size_t>(cap)];
        if (r.keys == nullptr || r.rows == nullptr) r.release();
      }
      r.cap = cap;
    }
    if (r.recs == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  }
  for (int64_t cap = std::max<int64_t>(want, 2); cap >= 1 && m->out == nullptr; cap /= 2) {
    m->out = new (std::nothrow) uint8_t[static_cast<size_t>(cap) * static_cast<size_t>(m->reclen)];
    m->outcap = cap;
  }
  if (m->out == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  for (dac_reader_t &r : m->readers) m->runs.push_back(sor_run_t{nullptr, &r});
  for (size_t i = 0; i + 1 < m->runs.size(); ++i) m->runs[i].next = &m->runs[i + 1];
  sor_runlist_t list;
  list.count = static_cast<int32_t>(m->runs.size());
  list.first = m->runs.empty() ? nullptr : &m->runs[0];
  sor_mergeparm_t parm;
  parm.keybld = nullptr;
  parm.keylen = K;
  parm.datalen = m->reclen - K;
  parm.abort = nullptr;
  parm.flags = SOR_MERGE_UNCHOSEN;
  if (list.count == 0) {
    m->eof = true;
    return 0;
  }
  m->merge = sor_merge_open(&parm, &list, read_run);
  if (m->merge == nullptr) {
    for (const dac_reader_t &r : m->readers)
      if (r.rc != 0) return r.rc;
    return HSTRACE(DAC_RC_IXMERGE);
  }
  return 0;
}

// The next merged record: 1 with *rec set, 0 at the end of the merge, or a failing status.
hs_rc_t next_record(dac_merge_t *m, const uint8_t **rec) {
  if (m->blkpos >= m->blkn) {
    if (m->eof) return 0;
    void *recs = nullptr;
    int64_t cnt = 0;
    sor_readreq_t req;
    req.reclen = m->reclen;
    req.capacity = m->outcap;
    req.buffer = m->out;
    req.merge = m->merge;
    const hs_rc_t rc = sor_read_run_file(&recs, &cnt, &req);
    if (rc != 0) {
      for (const dac_reader_t &r : m->readers)
        if (r.rc != 0) return r.rc;
      return bad(rc) ? rc : HSTRACE(DAC_RC_IXMERGE);
    }
    if (cnt == 0) {
      m->eof = true;
      return 0;
    }
    m->blk = static_cast<uint8_t *>(recs);
    m->blkn = cnt;
    m->blkpos = 0;
  }
  *rec = m->blk + static_cast<size_t>(m->blkpos) * static_cast<size_t>(m->reclen);
  ++m->blkpos;
  return 1;
}

hs_rc_t refuse_generic(const char *name) {
  dacixrefuse(name);
  return DA_RC_UNSUPP;
}

hs_rc_t r_count(ix_file_t *, const void *, int64_t, int32_t *) { return refuse_generic("dacixcount"); }
hs_rc_t r_initseg(ix_file_t *, ix_range_t *, int32_t, int32_t) { return refuse_generic("dacixinitseg"); }
void *r_vallist(ix_file_t *, int32_t, int64_t *n, int32_t *, hs_rc_t *rc) {
  dacixrefuse("dacixvallist");
  if (rc != nullptr) *rc = DA_RC_UNSUPP;
  if (n != nullptr) *n = 0;
  return nullptr;
}
hs_rc_t r_statval(ix_file_t *, const void *, int32_t, void *) { return refuse_generic("dacixstatval"); }
hs_rc_t r_pnt(ix_file_t *, ix_range_t *, ix_range_t *, int32_t) { return refuse_generic("dacixpnt"); }
hs_rc_t r_trntbl(ix_file_t *, uint8_t *) { return refuse_generic("dacixtrntbl"); }
hs_rc_t r_resynch(ix_file_t *) { return refuse_generic("dacixresynch"); }
hs_rc_t r_preseg(ix_file_t *, ix_range_t *, int32_t, ix_planinfo_t *) { return refuse_generic("dacixpreseg"); }
hs_rc_t r_prepnt(ix_file_t *, ix_range_t *, ix_range_t *, int32_t, ix_planinfo_t *) {
  return refuse_generic("dacixprepnt");
}
hs_rc_t r_preeval(ix_file_t *, ix_range_t *) { return refuse_generic("dacixpreeval"); }
hs_rc_t r_preevalpnt(ix_file_t *, ix_range_t *, ix_range_t *) { return refuse_generic("dacixpreevalpnt"); }
hs_rc_t r_preevallist(ix_file_t *, ix_range_t *) { return refuse_generic("dacixpreevallist"); }
hs_rc_t r_preevalcln(ix_file_t *, void *) { return refuse_generic("dacixpreevalcln"); }
hs_rc_t r_rngcount(ix_file_t *, ix_range_t *, ix_range_t *, int32_t *) { return refuse_generic("dacixrngcount"); }
hs_rc_t r_valrowset(ix_file_t *, const int64_t *, ix_rowset_t **out, void *, int32_t, int32_t) {
  if (out != nullptr) *out = nullptr;
  return refuse_generic("dacixvalrowset");
}

void install(dac_ixfile_t *f) {
  f->IXCLOSE = dacixclose;
  f->count = r_count;
  f->initseg = r_initseg;
  f->vallist = r_vallist;
  f->misscount = dacixmiss;
  f->statval = r_statval;
  f->pnt = r_pnt;
  f->trntbl = r_trntbl;
  f->IXGSETPNT = dacixsetpnt;
  f->IXGGETPNT = dacixgetpnt;
  f->resynch = r_resynch;
  f->preseg = r_preseg;
  f->prepnt = r_prepnt;
  f->preeval = r_preeval;
  f->preevalpnt = r_preevalpnt;
  f->preevallist = r_preevallist;
  f->preevalcln = r_preevalcln;
  f->rngcount = r_rngcount;
  f->valrowset = r_valrowset;
  f->grpset = dacixgrpset;
  f->grpnext = dacixgrpnext;
  f->keystats = dacixstats;
}

}  // namespace

hs_rc_t dacixopen(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t workers, hs_nlsenc_t *ctx,
                  ix_file_t **out) {
  if (out == nullptr) return HSTRACE(DA_RC_BADARG);
  *out = nullptr;
  if (fid == nullptr || fid->cfcb == nullptr || name == nullptr) return HSTRACE(DA_RC_BADARG);
  da_cfcb_t *c = fid->cfcb;
  da_cidx_t *e = dacfindidx(c, name->name, name->len);
  if (e == nullptr) return HSTRACE(DA_RC_CLNOTFOUND);
  auto *f = new (std::nothrow) dac_ixfile_t;
  if (f == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  try {
    f->mem.assign(c->mems.size(), nullptr);
  } catch (...) {
    delete f;
    return HSTRACE(DA_RC_CLNOMEM);
  }
  install(f);
  f->priv = f;
  f->fid = fid;
  f->name = *name;
  f->xlctx = ctx;
  f->keydesc = e->pub.keybld;
  f->keylen = e->pub.keylen;
  hs_rc_t rc = 0, warn = 0;
  for (size_t s = 0; s < c->mems.size() && rc == 0; ++s) {
    da_cmem_t &m = c->mems[s];
    if (m.fid == nullptr) continue;
    if (bad(rc = ixopen(m.fid, name, flags, workers, ctx, &f->mem[s]))) {
      f->mem[s] = nullptr;
      hslog("%s Member=%.*s Index=%.*s reason=%s\n", "dacixopen: ixopen failed:", nlen(m.name), m.name.name,
            static_cast<int>(name->len), name->name, hserrtxt(rc));
    } else {
      if (warn == 0) warn = rc;
      rc = 0;
    }
  }
  // The global member holds the index only when the index has its global part.
  if (rc == 0 && (e->flags() & 0x800) && c->global != nullptr && c->global->fid != nullptr) {
    if (bad(rc = ixopen(c->global->fid, name, flags, workers, ctx, &f->global))) {
      f->global = nullptr;
      hslog("%s Member=%.*s Index=%.*s reason=%s\n", "dacixopen: ixopen failed to global member:",
            nlen(c->global->name), c->global->name.name, static_cast<int>(name->len), name->name, hserrtxt(rc));
    } else {
      if (warn == 0) warn = rc;
      rc = 0;
    }
  }
  if (rc == 0) {
    *out = f;
    return warn;
  }
  for (size_t s = 0; s < f->mem.size(); ++s) {
    if (f->mem[s] == nullptr) continue;
    const hs_rc_t r2 = ixclose(f->mem[s]);
    if (bad(r2))
      hslog("%s Member=%.*s Index=%.*s Reason=%s\n", "dacixopen: IXABORT failed.", nlen(c->mems[s].name),
            c->mems[s].name.name, static_cast<int>(name->len), name->name, hserrtxt(r2));
  }
  delete f;
  return rc;
}

int dacixretrieval(const ix_file_t *ff) {
  const auto *f = static_cast<const dac_ixfile_t *>(ff);
  if (f == nullptr || f->merge == nullptr) return 0;
  return f->merge->concat ? 2 : 1;
}

hs_rc_t dacixclose(ix_file_t *ff) {
  dac_ixfile_t *f = F(ff);
  if (f == nullptr) return HSTRACE(DA_RC_BADARG);
  free_merge(f);
  hs_rc_t first = 0;
  for (ix_file_t *&m : f->mem) {
    if (m == nullptr) continue;
    const hs_rc_t rc = ixclose(m);
    m = nullptr;
    if (bad(rc) && first == 0) first = rc;
  }
  if (f->global != nullptr) {
    const hs_rc_t rc = ixclose(f->global);
    f->global = nullptr;
    if (bad(rc) && first == 0) first = rc;
  }
  delete f;
  return first;
}

hs_rc_t dacixmiss(ix_file_t *ff, void *key, int32_t keylen, int64_t *rows, int64_t *values) {
  dac_ixfile_t *f = F(ff);
  if (f->global != nullptr) return f->global->misscount(f->global, key, keylen, rows, values);
  da_cfcb_t *c = f->fid->cfcb;
  const auto K = static_cast<size_t>(std::max(keylen, 0));
  uint8_t *buf = new (std::nothrow) uint8_t[K + 1];
  if (buf == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  std::memset(buf, 0, K + 1);
  if (rows != nullptr) *rows = 0;
  if (values != nullptr) *values = 0;
  // The smallest present key over the members: only a member with present rows has one to offer (one whose
  // rows are all missing leaves the buffer as it was).
  bool have = false;
  hs_rc_t rc = 0;
  for (size_t s = 0; s < f->mem.size(); ++s) {
    ix_file_t *m = f->mem[s];
    if (m == nullptr) continue;
    int64_t r = 0, v = 0;
    if (bad(rc = m->misscount(m, buf, keylen, &r, &v))) break;
    rc = 0;
    if (rows != nullptr) *rows += r;
    if (values != nullptr) *values += v;
    const da_fid_t *mf = c->mems[s].fid;
    const bool present = mf != nullptr && mf->hdr->rows - mf->hdr->deleted != r;
    if (key != nullptr && present && (!have || std::memcmp(buf, key, K) < 0)) {
      std::memcpy(key, buf, K);
      have = true;
    }
  }
  delete[] buf;
  return rc;
}

hs_rc_t dacixstats(ix_file_t *ff, ix_range_t *lo, ix_range_t *hi, ix_keystats_t *stats) {
  dac_ixfile_t *f = F(ff);
  if (f->global != nullptr) return f->global->keystats(f->global, lo, hi, stats);
  for (ix_file_t *m : f->mem) {
    if (m == nullptr) continue;
    const hs_rc_t rc = m->keystats(m, lo, hi, stats);
    if (bad(rc)) return rc;
  }
  return 0;
}

hs_rc_t dacixsetpnt(ix_file_t *ff, const void *lokey, int32_t lokind, int32_t lolen, const void *hikey, int32_t hikind,
                    int32_t hilen, int64_t rowbound) {
  dac_ixfile_t *f = F(ff);
  if (f->global != nullptr) return f->global->IXGSETPNT(f->global, lokey, lokind, lolen, hikey, hikind, hilen, rowbound);
  free_merge(f);
  f->merge = new (std::nothrow) dac_merge_t;
  if (f->merge == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  dac_merge_t *m = f->merge;
  for (ix_file_t *h : f->mem) {
    if (h == nullptr) continue;
    const hs_rc_t rc = h->IXGSETPNT(h, lokey, lokind, lolen, hikey, hikind, hilen, rowbound);
    if (bad(rc)) {
      free_merge(f);
      return rc;
    }
    ++m->nmem;
  }
  // One key value (or one member) needs no merge: member after member is key order.
  const bool onekey = lokey != nullptr && hikey != nullptr && lokind == IX_GE && hikind == IX_LE && lolen == hilen &&
                      std::memcmp(lokey, hikey, static_cast<size_t>(std::max(lolen, 0))) == 0;
  m->concat = m->nmem <= 1 || onekey;
  m->keylen = f->keylen;
  m->setup = true;
  return 0;
}

hs_rc_t dacixgetpnt(ix_file_t *ff, const int64_t *range, void *keys, int64_t *rows, int32_t *count) {
  dac_ixfile_t *f = F(ff);
  if (count == nullptr) return HSTRACE(DA_RC_BADARG);
  if (f->global != nullptr) return f->global->IXGGETPNT(f->global, range, keys, rows, count);
  dac_merge_t *m = f->merge;
  const int32_t want = *count;
  *count = 0;
  if (m == nullptr || m->grp || want <= 0 || rows == nullptr) return 0;
  // Rows come in ascending cluster rows within a key: a backwards row range is not a cluster retrieval.
  if (range != nullptr && range[0] > range[1]) {
    dacixassert(__LINE__);
    return DA_RC_UNSUPP;
  }
  da_cfcb_t *c = f->fid->cfcb;
  const auto K = static_cast<size_t>(m->keylen);
  auto *kout = static_cast<uint8_t *>(keys);
  int32_t got = 0;
  if (m->concat) {
    while (got < want && static_cast<size_t>(m->cur) < f->mem.size()) {
      ix_file_t *h = f->mem[static_cast<size_t>(m->cur)];
      const da_cmem_t &mm = c->mems[static_cast<size_t>(m->cur)];
      int64_t mr[2];
      if (h == nullptr || !member_range(mm, range, mr)) {
        ++m->cur;
        continue;
      }
      const int32_t asked = want - got;
      int32_t k = asked;
      const hs_rc_t rc = h->IXGGETPNT(h, range != nullptr ? mr : nullptr,
                                      kout != nullptr ? kout + static_cast<size_t>(got) * K : nullptr, rows + got, &k);
      if (bad(rc)) {
        free_merge(f);
        return rc;
      }
      const int64_t base = mm.first - 1;
      for (int32_t i = got; i < got + k; ++i) rows[i] += base;
      got += k;
      if (k < asked) ++m->cur;  // the member's retrieval is exhausted
    }
    *count = got;
    if (got < want) free_merge(f);
    return 0;
  }
  if (m->setup) {
    const hs_rc_t rc = setup_merge(f, range, 0, want);
    if (rc != 0) {
      free_merge(f);
      return rc;
    }
  }
  while (got < want) {
    const uint8_t *rec = nullptr;
    const hs_rc_t rc = next_record(m, &rec);
    if (rc == 0) break;
    if (rc != 1) {
      free_merge(f);
      return rc;
    }
    if (kout != nullptr) std::memcpy(kout + static_cast<size_t>(got) * K, rec, K);
    std::memcpy(&rows[got], rec + K, 8);
    ++got;
  }
  *count = got;
  if (got < want) free_merge(f);
  return 0;
}

hs_rc_t dacixgrpset(ix_file_t *ff, const void *lokey, int32_t lokind, const void *hikey, int32_t hikind,
                    int32_t cmplen) {
  dac_ixfile_t *f = F(ff);
  if (f->global != nullptr) return f->global->grpset(f->global, lokey, lokind, hikey, hikind, cmplen);
  free_merge(f);
  f->merge = new (std::nothrow) dac_merge_t;
  if (f->merge == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  dac_merge_t *m = f->merge;
  m->grp = true;
  m->keylen = cmplen > 0 ? cmplen : f->keylen;
  for (ix_file_t *h : f->mem) {
    if (h == nullptr) continue;
    const hs_rc_t rc = h->grpset(h, lokey, lokind, hikey, hikind, cmplen);
    if (bad(rc)) {
      free_merge(f);
      return rc;
    }
    ++m->nmem;
  }
  m->setup = true;
  return 0;
}

hs_rc_t dacixgrpnext(ix_file_t *ff, int32_t exact, void *key, int64_t *first, int64_t *last, int64_t *count) {
  dac_ixfile_t *f = F(ff);
  if (count == nullptr) return HSTRACE(DA_RC_BADARG);
  if (f->global != nullptr) return f->global->grpnext(f->global, exact, key, first, last, count);
  *count = 0;
  dac_merge_t *m = f->merge;
  if (m == nullptr || !m->grp) return 0;
  hs_rc_t rc = 0;
  if (m->setup && (rc = setup_merge(f, nullptr, exact, kRefill)) != 0) {
    free_merge(f);
    return rc;
  }
  const auto L = static_cast<size_t>(m->keylen);
  const uint8_t *rec = nullptr;
  if (m->haspending) {
    rec = m->pending.data();
  } else if ((rc = next_record(m, &rec)) != 1) {
    free_merge(f);
    return rc;
  }
  int64_t gf = 0, gl = 0, gc = 0;
  std::memcpy(&gf, rec + L, 8);
  std::memcpy(&gl, rec + L + 8, 8);
  std::memcpy(&gc, rec + L + 16, 8);
  uint8_t gkey[256];
  std::vector<uint8_t> bigkey;
  uint8_t *k = gkey;
  if (L > sizeof gkey) {
    bigkey.assign(rec, rec + L);
    k = bigkey.data();
  } else {
    std::memcpy(gkey, rec, L);
  }
  m->haspending = false;
  for (;;) {
    const uint8_t *nx = nullptr;
    rc = next_record(m, &nx);
    if (rc == 0) break;
    if (rc != 1) {
      free_merge(f);
      return rc;
    }
    if (std::memcmp(nx, k, L) != 0) {
      m->pending.assign(nx, nx + m->reclen);
      m->haspending = true;
      break;
    }
    int64_t vf = 0, vl = 0, vc = 0;
    std::memcpy(&vf, nx + L, 8);
    std::memcpy(&vl, nx + L + 8, 8);
    std::memcpy(&vc, nx + L + 16, 8);
    gf = std::min(gf, vf);
    gl = std::max(gl, vl);
    gc += vc;
  }
  if (key != nullptr) std::memcpy(key, k, L);
  if (first != nullptr) *first = gf;
  if (last != nullptr) *last = gl;
  *count = gc;
  return 0;
}
