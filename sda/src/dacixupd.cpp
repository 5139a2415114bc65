// Update handles of cluster indexes: dacixcreat defines the index in the cluster and creates it in every open
// member, dacixappnd opens every member's index (and the global member's) for appending, and the handle's
// operations send each row to the member that holds it, split a batch at member boundaries, and gather the
// members' finish statistics into the cluster's.
#include <algorithm>
#include <cstring>
#include <new>

#include "dacix.h"
#include "dafidops.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {

bool bad(hs_rc_t rc) { return rc < 0; }

dac_ixupd_t *U(ix_upd_t *h) { return static_cast<dac_ixupd_t *>(h); }

int nlen(const da_memname_t &n) { return static_cast<int>(n.len); }

// The row of a key entry: big-endian, at the key descriptor's row offset (after the key when it has none).
int64_t be_get64(const uint8_t *p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}
void be_put64(uint8_t *p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) p[i] = static_cast<uint8_t>(u);
}

hs_rc_t refuse_addran(ix_upd_t *, const void *, const int64_t *, int32_t *) {
  dacixrefuse("dacixaddran");
  return DA_RC_UNSUPP;
}
hs_rc_t refuse_truncate(ix_upd_t *, int64_t) {
  dacixrefuse("dacixtruncate");
  return DA_RC_UNSUPP;
}
hs_rc_t btaddsrt_none(ix_upd_t *, const void *, int32_t, int32_t, int32_t *count) {
  if (count != nullptr) *count = 0;
  return 0;
}

dac_ixupd_t *make_handle(da_fid_t *fid, const da_idxname_t *name) {
  auto *h = new (std::nothrow) dac_ixupd_t;
  if (h == nullptr) return nullptr;
  h->IXADD = dacixadd;
  h->IXFINISH = dacixfinish;
  h->IXABORT = dacixabort;
  h->IXDELETE = dacixdelete;
  h->addran = refuse_addran;
  h->IXUPDATE = dacixupdate;
  h->IXFLUSH = dacixflush;
  h->dupcheck = dacixdupchk;
  h->IXADDSRT = dacixaddsrt;
  h->btaddsrt = btaddsrt_none;
  h->updself = dacixupdmem;
  h->keyget = dacixkeyget;
  h->truncate = refuse_truncate;
  h->keybuf = dacixkeybuf;
  h->fid = fid;
  h->name = *name;
  try {
    h->mem.assign(fid->cfcb->mems.size(), nullptr);
  } catch (...) {
    delete h;
    return nullptr;
  }
  return h;
}

// The member slot whose rows hold cluster row r; -1 when none (the assertion is logged).
int32_t member_of(const da_cfcb_t *c, int64_t r) {
  const int32_t s = dacfindmem(c, r);
  if (s < 0) dacixassert(__LINE__);
  return s;
}

}  // namespace

void dacixrefuse(const char *op) { hslog("\n*** Invalid/UnImplemented IX_FILE operation \"%s\" ***\n", op); }

// The source the table layer's assertion line names for the cluster index handles.
void dacixassert(int line) { dacassert("sda/src/dacdfidx", line); }

hs_rc_t dacixcreat(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols,
                   const uint8_t *xlate, const std::atomic<int32_t> *cancel, int32_t batch, ix_upd_t **out) {
  if (out == nullptr) return HSTRACE(DA_RC_BADARG);
  *out = nullptr;
  if (fid == nullptr || fid->cfcb == nullptr || name == nullptr) return HSTRACE(DA_RC_BADARG);
  da_cfcb_t *c = fid->cfcb;
  if (c->kind() == DA_CK_DYNAMIC) {
    if (fid->mode == 4) return HSTRACE(DA_RC_UNSUPP);
  } else if (flags & IX_CR_UNIQUE) {
    return HSTRACE(DA_RC_CLBADREQ);
  }
  dac_ixupd_t *h = make_handle(fid, name);
  if (h == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  hs_rc_t rc = daccridx(fid, name, flags, ncols, cols);
  if (rc != 0) {
    delete h;
    return rc;
  }
  h->entry = dacfindidx(c, name->name, name->len);
  if (h->entry == nullptr) {
    delete h;
    return HSTRACE(DAC_RC_IXNOENTRY);
  }
  if (flags & 0x1000) {
    h->defonly = true;
    *out = h;
    return 0;
  }
  // The members get the index's own flags, without the cluster's defined-only and global-member parts (as a
  // member made later gets them).
  const uint32_t mflags = flags & ~0x1800u;
  for (size_t s = 0; s < c->mems.size() && rc == 0; ++s) {
    da_cmem_t &m = c->mems[s];
    if (m.fid == nullptr) continue;
    // A member opened for appending by a creating cluster takes the index as a new member would.
    const bool lift = fid->mode == 1 && m.fid->mode == 2;
    if (lift) m.fid->mode = 1;
    rc = ixcreat(m.fid, name, mflags, ncols, cols, xlate, cancel, batch, &h->mem[s]);
    if (lift) m.fid->mode = 2;
    if (bad(rc)) {
      h->mem[s] = nullptr;
      hslog("%s Member=%.*s Index=%.*s reason=%s\n", "dacixcreat: ixcreat failed:", nlen(m.name), m.name.name,
            static_cast<int>(name->len), name->name, hserrtxt(rc));
    } else {
      rc = 0;
    }
  }
  if (rc == 0) {
    *out = h;
    return 0;
  }
  for (size_t s = 0; s < c->mems.size(); ++s) {
    if (h->mem[s] == nullptr) continue;
    da_cmem_t &m = c->mems[s];
    ix_upd_t *mh = h->mem[s];
    h->mem[s] = nullptr;
    hs_rc_t r2 = mh->IXABORT(mh);
    if (bad(r2))
      hslog("%s Member=%.*s Index=%.*s Reason=%s\n", "dacixcreat: IXABORT failed.", nlen(m.name), m.name.name,
            static_cast<int>(name->len), name->name, hserrtxt(r2));
    if (bad(r2 = DADROPIDX(m.fid, name->name, name->len, 0x260)))
      hslog("%s Member=%.*s Index=%.*s Reason=%s\n", "dacixcreat: DADROPIDX failed.", nlen(m.name), m.name.name,
            static_cast<int>(name->len), name->name, hserrtxt(r2));
  }
  // The cluster's definition goes with every component.
  if (da_cidx_t *e = dacfindidx(c, name->name, name->len); e != nullptr) {
    const hs_rc_t r2 = dacrmidx(c, e, 0x260);
    if (bad(r2))
      hslog("%s Member=%.*s Index=%.*s Reason=%s\n", "dacixcreat: DADROPIDX failed.", nlen(c->name), c->name.name,
            static_cast<int>(name->len), name->name, hserrtxt(r2));
  }
  delete h;
  return rc;
}

hs_rc_t dacixappnd(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, const std::atomic<int32_t> *cancel,
                   int32_t batch, ix_upd_t **out) {
  if (out == nullptr) return HSTRACE(DA_RC_BADARG);
  *out = nullptr;
  if (fid == nullptr || fid->cfcb == nullptr || name == nullptr) return HSTRACE(DA_RC_BADARG);
  da_cfcb_t *c = fid->cfcb;
  da_cidx_t *e = dacfindidx(c, name->name, name->len);
  if (e == nullptr) return HSTRACE(DA_RC_CLNOTFOUND);
  dac_ixupd_t *h = make_handle(fid, name);
  if (h == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  h->entry = e;
  hs_rc_t rc = 0, warn = 0;
  for (size_t s = 0; s < c->mems.size() && rc == 0; ++s) {
    da_cmem_t &m = c->mems[s];
    if (m.fid == nullptr) continue;
    rc = ixappnd(m.fid, name, flags, cancel, batch, &h->mem[s]);
    if (bad(rc)) {
      h->mem[s] = nullptr;
      hslog("%s Member=%.*s Index=%.*s reason=%s\n", "dacixappnd: ixappnd failed:", nlen(m.name), m.name.name,
            static_cast<int>(name->len), name->name, hserrtxt(rc));
    } else {
      if (warn == 0) warn = rc;
      rc = 0;
    }
  }
  if (rc == 0 && (e->flags() & 0x800)) {
    if (c->global == nullptr || c->global->fid == nullptr) {
      rc = HSTRACE(DAC_RC_IXNOENTRY);
    } else if (bad(rc = ixappnd(c->global->fid, name, flags, cancel, batch, &h->global))) {
      h->global = nullptr;
      hslog("%s Member=%.*s Index=%.*s reason=%s\n", "dacixappnd: ixappnd failed to global member:",
            nlen(c->global->name), c->global->name.name, static_cast<int>(name->len), name->name, hserrtxt(rc));
    } else {
      if (warn == 0) warn = rc;
      rc = 0;
    }
  }
  if (rc == 0) {
    *out = h;
    return warn;
  }
  auto drop = [&](ix_upd_t *mh, const da_memname_t &mn) {
    if (mh == nullptr) return;
    const hs_rc_t r2 = mh->IXABORT(mh);
    if (bad(r2))
      hslog("%s Member=%.*s Index=%.*s Reason=%s\n", "dacixappnd: IXABORT failed.", nlen(mn), mn.name,
            static_cast<int>(name->len), name->name, hserrtxt(r2));
  };
  for (size_t s = 0; s < c->mems.size(); ++s) drop(h->mem[s], c->mems[s].name);
  if (c->global != nullptr) drop(h->global, c->global->name);
  delete h;
  return rc;
}

hs_rc_t dacixadd(ix_upd_t *hh, const void *rows, int64_t first, int32_t *count) {
  dac_ixupd_t *h = U(hh);
  if (h == nullptr || count == nullptr) return HSTRACE(DA_RC_BADARG);
  const int32_t n = *count;
  *count = 0;
  if (n <= 0) return 0;
  da_cfcb_t *c = h->fid->cfcb;
  const auto L = static_cast<int64_t>(c->hdr.rowlen);
  const auto *p = static_cast<const uint8_t *>(rows);
  // The batch goes to its members piece by piece: each member takes the rows it holds, its first row made
  // member-relative.
  int32_t done = 0;
  while (done < n) {
    const int64_t r = first + done;
    const int32_t s = member_of(c, r);
    if (s < 0) return DA_RC_UNSUPP;
    const da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    ix_upd_t *mh = h->mem[static_cast<size_t>(s)];
    if (mh == nullptr) {
      dacixassert(__LINE__);
      return DA_RC_UNSUPP;
    }
    int32_t k = static_cast<int32_t>(std::min<int64_t>(n - done, m.last - r + 1));
    const int32_t want = k;
    const hs_rc_t rc = mh->IXADD(mh, p + static_cast<int64_t>(done) * L, r - m.first + 1, &k);
    done += k;
    *count = done;
    if (rc != 0) return rc;
    if (k != want) return 0;
  }
  return 0;
}

hs_rc_t dacixdelete(ix_upd_t *hh, const void *row, int64_t rownum) {
  dac_ixupd_t *h = U(hh);
  da_cfcb_t *c = h->fid->cfcb;
  const int32_t s = member_of(c, rownum);
  if (s < 0 || h->mem[static_cast<size_t>(s)] == nullptr) return DA_RC_UNSUPP;
  const da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  ix_upd_t *mh = h->mem[static_cast<size_t>(s)];
  hs_rc_t rc = mh->IXDELETE(mh, row, rownum - m.first + 1);
  if (h->global != nullptr) {
    // The global member's result counts, unless the member failed first.
    const hs_rc_t g = h->global->IXDELETE(h->global, row, rownum);
    if (!bad(rc)) rc = g;
  }
  return rc;
}

hs_rc_t dacixupdate(ix_upd_t *hh, const void *oldrow, const void *newrow, int64_t rownum) {
  dac_ixupd_t *h = U(hh);
  da_cfcb_t *c = h->fid->cfcb;
  // A value-partitioned cluster's rows stay in the member of their range: a key change could move a row out
  // of it, which an index update cannot do.
  if (c->kind() == DA_CK_VALUE) {
    dacixassert(__LINE__);
    return DA_RC_UNSUPP;
  }
  const int32_t s = member_of(c, rownum);
  if (s < 0 || h->mem[static_cast<size_t>(s)] == nullptr) return DA_RC_UNSUPP;
  const da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  ix_upd_t *mh = h->mem[static_cast<size_t>(s)];
  hs_rc_t rc = mh->IXUPDATE(mh, oldrow, newrow, rownum - m.first + 1);
  if (h->global != nullptr) {
    const hs_rc_t g = h->global->IXUPDATE(h->global, oldrow, newrow, rownum);
    if (!bad(rc)) rc = g;
  }
  return rc;
}

hs_rc_t dacixaddsrt(ix_addsrt_t *p, const void *entries, int64_t first, int32_t count) {
  if (p == nullptr || p->h == nullptr) return HSTRACE(DA_RC_BADARG);
  dac_ixupd_t *h = U(p->h);
  da_cfcb_t *c = h->fid->cfcb;
  if (count <= 0) return 0;
  if (h->global != nullptr) {
    ix_addsrt_t gp = *p;
    gp.h = h->global;
    const hs_rc_t rc = h->global->IXADDSRT(&gp, entries, first, count);
    if (bad(rc)) return rc;
  }
  const hs_keybld_t *kd = p->keydesc != nullptr ? p->keydesc : (h->entry != nullptr ? h->entry->pub.keybld : nullptr);
  if (kd == nullptr) {
    dacixassert(__LINE__);
    return DA_RC_UNSUPP;
  }
  const int32_t stride = kd->reclen, off = kd->rowidoff >= 0 ? kd->rowidoff : kd->keysum;
  const auto *e = static_cast<const uint8_t *>(entries);
  auto rowat = [&](const uint8_t *x) { return be_get64(x + off); };
  const int32_t s = member_of(c, rowat(e));
  if (s < 0 || h->mem[static_cast<size_t>(s)] == nullptr) return DA_RC_UNSUPP;
  const da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  // The entries are rewritten with member rows in a copy: the caller's entries stay as given.
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(stride);
  try {
    if (h->scratch.size() < bytes) h->scratch.resize(bytes);
  } catch (...) {
    return HSTRACE(DA_RC_CLNOMEM);
  }
  uint8_t *w = h->scratch.data();
  std::memcpy(w, e, bytes);
  for (int32_t i = 0; i < count; ++i) {
    uint8_t *x = w + static_cast<size_t>(i) * static_cast<size_t>(stride);
    const int64_t r = rowat(x);
    if (r < m.first || r > m.last) {
      dacixassert(__LINE__);
      return DA_RC_UNSUPP;
    }
    be_put64(x + off, r - m.first + 1);
  }
  ix_addsrt_t mp = *p;
  mp.h = h->mem[static_cast<size_t>(s)];
  const int64_t mfirst = first >= m.first && first <= m.last ? first - m.first + 1 : first;
  return mp.h->IXADDSRT(&mp, w, mfirst, count);
}

hs_rc_t dacixdupchk(ix_upd_t *hh, const void *row, int64_t rownum, int64_t *existing) {
  dac_ixupd_t *h = U(hh);
  da_cfcb_t *c = h->fid->cfcb;
  for (size_t s = 0; s < h->mem.size(); ++s) {
    ix_upd_t *mh = h->mem[s];
    if (mh == nullptr) continue;
    const hs_rc_t rc = mh->dupcheck(mh, row, rownum, existing);
    if (rc != 0) {
      // The row holding the key is a row of that member: the caller is told its cluster row.
      if (existing != nullptr && *existing >= 1) *existing = dacmemrow(h->fid, static_cast<int32_t>(s), *existing);
      (void)c;
      return rc;
    }
  }
  return 0;
}

hs_rc_t dacixflush(ix_upd_t *hh, uint32_t flags) {
  dac_ixupd_t *h = U(hh);
  da_cfcb_t *c = h->fid->cfcb;
  hs_rc_t last = 0;
  for (size_t s = 0; s < h->mem.size(); ++s) {
    ix_upd_t *mh = h->mem[s];
    if (mh == nullptr) continue;
    const hs_rc_t rc = mh->IXFLUSH(mh, flags);
    if (bad(rc)) {
      hslog("dacixflush: failed for Member=%.*s Reason=%s\n", nlen(c->mems[s].name), c->mems[s].name.name,
            hserrtxt(rc));
      last = rc;
    }
  }
  if (h->global != nullptr) {
    const hs_rc_t rc = h->global->IXFLUSH(h->global, flags);
    if (bad(rc) && c->global != nullptr)
      hslog("dacixflush: failed for Global Member=%.*s Reason=%s\n", nlen(c->global->name), c->global->name.name,
            hserrtxt(rc));
    return rc;
  }
  return last;
}

ix_upd_t *dacixupdmem(ix_upd_t *hh, int32_t slot) {
  dac_ixupd_t *h = U(hh);
  if (h == nullptr || slot < 0 || static_cast<size_t>(slot) >= h->mem.size()) return nullptr;
  return h->mem[static_cast<size_t>(slot)];
}

ix_upd_t *dacixglobal(ix_upd_t *hh) {
  return hh != nullptr && hh->IXADDSRT == dacixaddsrt ? U(hh)->global : nullptr;
}

hs_rc_t dacixkeyget(ix_upd_t *hh, const void *row, void *out) {
  dac_ixupd_t *h = U(hh);
  for (ix_upd_t *mh : h->mem)
    if (mh != nullptr) return mh->keyget(mh, row, out);
  dacixassert(__LINE__);
  return DA_RC_UNSUPP;
}

void *dacixkeybuf(ix_upd_t *hh) {
  dac_ixupd_t *h = U(hh);
  for (ix_upd_t *mh : h->mem)
    if (mh != nullptr) return mh->keybuf(mh);
  return nullptr;
}

hs_rc_t dacixabort(ix_upd_t *hh) {
  dac_ixupd_t *h = U(hh);
  if (h == nullptr) return HSTRACE(DA_RC_BADARG);
  da_cfcb_t *c = h->fid->cfcb;
  hs_rc_t last = 0;
  for (size_t s = 0; s < h->mem.size(); ++s) {
    ix_upd_t *mh = h->mem[s];
    if (mh == nullptr) continue;
    h->mem[s] = nullptr;
    const hs_rc_t rc = mh->IXABORT(mh);
    if (bad(rc)) {
      hslog("dacixabort: failed for Member=%.*s Reason=%s\n", nlen(c->mems[s].name), c->mems[s].name.name,
            hserrtxt(rc));
      last = rc;
    }
  }
  if (h->global != nullptr) {
    const hs_rc_t rc = h->global->IXABORT(h->global);
    h->global = nullptr;
    if (bad(rc)) {
      if (c->global != nullptr)
        hslog("dacixabort: failed for Member=%.*s Reason=%s\n", nlen(c->global->name), c->global->name.name,
              hserrtxt(rc));
      last = rc;
    }
  }
  delete h;
  return last;
}

namespace {

// The key buffers a finish fills with the lowest and highest key. Only the components that keep a key range
// (a hybrid part, a B-tree over the whole table) fill them; a segmented B-tree leaves them. They start as the
// empty range (lowest above highest) that the index layer gives a range before its first key, so that such a
// member stores no range instead of claiming that every key is zero, which the planner would take to decide
// clauses without reading a row. An empty range leaves the cluster's gathered range as the other members
// make it.
void empty_range(std::vector<uint8_t> &lo, std::vector<uint8_t> &hi) {
  std::fill(lo.begin(), lo.end(), 0xFF);
  std::fill(hi.begin(), hi.end(), 0);
}

}  // namespace

hs_rc_t dacixfinish(ix_upd_t *hh, int64_t, ix_stat_t *stats) {
  dac_ixupd_t *h = U(hh);
  if (h == nullptr) return HSTRACE(DA_RC_BADARG);
  da_cfcb_t *c = h->fid->cfcb;
  const da_idxname_t &nm = h->name;
  da_cidx_t *e = dacfindidx(c, nm.name, nm.len);
  if (e == nullptr) {
    dacixassert(__LINE__);
    dacixabort(h);
    return HSTRACE(DAC_RC_IXNOENTRY);
  }
  if (h->defonly) {
    delete h;
    return 0;
  }
  const auto K = static_cast<size_t>(std::max(e->pub.keylen, 0));
  std::vector<uint8_t> lo, hi, glo, ghi;
  try {
    lo.assign(K + 1, 0);
    hi.assign(K + 1, 0);
    glo.assign(K + 1, 0);
    ghi.assign(K + 1, 0);
  } catch (...) {
    dacixassert(__LINE__);
    dacixabort(h);
    return HSTRACE(DA_RC_CLNOMEM);
  }
  bool seen = false;
  int64_t sumrows = 0, maxdist = 0, sumfurther = 0;
  int32_t firststatus = 0;
  uint32_t flags = 0;
  hs_rc_t firstfail = 0;
  for (size_t s = 0; s < h->mem.size(); ++s) {
    ix_upd_t *mh = h->mem[s];
    if (mh == nullptr) continue;
    h->mem[s] = nullptr;  // the finish gives the member's handle back, failing or not
    const da_cmem_t &m = c->mems[s];
    empty_range(lo, hi);
    ix_stat_t st;
    if (stats != nullptr) st.flags = stats->flags;
    st.bt.low = lo.data();
    st.bt.high = hi.data();
    hs_rc_t rc = mh->IXFINISH(mh, m.last - m.first + 1, &st);
    if (bad(rc)) {
      hslog("dacixfinish: failed for Member=%.*s Reason=%s\n", nlen(m.name), m.name.name, hserrtxt(rc));
      if (firstfail == 0) firstfail = rc;
      continue;
    }
    da_keystatrec_t ks;
    ks.low = lo.data();
    ks.high = hi.data();
    ks.statA = st.bt.rows;
    ks.statB = st.bt.entries;
    if (bad(rc = DASETKEYSTAT(m.fid, nm.name, nm.len, &ks))) {
      hslog("dacsetkeystat: failed for Member=%.*s Reason=%s\n", nlen(m.name), m.name.name, hserrtxt(rc));
      if (firstfail == 0) firstfail = rc;
    }
    if (!seen) {
      std::memcpy(glo.data(), lo.data(), K);
      std::memcpy(ghi.data(), hi.data(), K);
      flags = st.flags;
      seen = true;
    } else {
      if (std::memcmp(lo.data(), glo.data(), K) < 0) std::memcpy(glo.data(), lo.data(), K);
      if (std::memcmp(hi.data(), ghi.data(), K) > 0) std::memcpy(ghi.data(), hi.data(), K);
      if (st.flags != flags) dacixassert(__LINE__);
    }
    sumrows += st.bt.rows;
    maxdist = std::max(maxdist, st.bt.entries);
    sumfurther += st.further;
    if (firststatus == 0) firststatus = st.status;
  }
  if (h->global != nullptr) {
    ix_upd_t *gh = h->global;
    h->global = nullptr;
    const da_cmem_t *g = c->global;
    const int gl = g != nullptr ? nlen(g->name) : 0;
    const char *gn = g != nullptr ? g->name.name : "";
    // The buffers still hold the last member's keys: the global member's finish starts from the empty range
    // as each member's does, so that a global member without keys never stores the last member's range.
    empty_range(lo, hi);
    ix_stat_t st;
    st.bt.low = lo.data();
    st.bt.high = hi.data();
    hs_rc_t rc = gh->IXFINISH(gh, sumrows, &st);
    if (bad(rc)) {
      hslog("dacixfinish: failed for Global Member=%.*s Reason=%s\n", gl, gn, hserrtxt(rc));
      if (firstfail == 0) firstfail = rc;
    } else if (g != nullptr && g->fid != nullptr) {
      da_keystatrec_t ks;
      ks.low = lo.data();
      ks.high = hi.data();
      ks.statA = st.bt.rows;
      ks.statB = st.bt.entries;
      if (bad(rc = DASETKEYSTAT(g->fid, nm.name, nm.len, &ks))) {
        hslog("dacsetkeystat: failed for Global Member=%.*s Reason=%s\n", gl, gn, hserrtxt(rc));
        if (firstfail == 0) firstfail = rc;
      }
    }
  }
  if (stats != nullptr) {
    if (stats->bt.low != nullptr) std::memcpy(stats->bt.low, glo.data(), K);
    if (stats->bt.high != nullptr) std::memcpy(stats->bt.high, ghi.data(), K);
    stats->bt.rows = sumrows;
    stats->bt.entries = maxdist;
    stats->further = sumfurther;
    stats->status = firststatus;
    stats->flags = flags;
  }
  delete h;
  // A member whose index could not be finished leaves the cluster's index incomplete: the caller is told.
  return firstfail;
}
