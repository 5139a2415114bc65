// The update pass of a hybrid index: rows taken out of key values (ixhydelrow), rows moved from one key value
// to another (ixhyupdt), the end of the pass that writes every touched key value's list and value
// (ixhyupdend), and the emptying of a unique index's key values above a row (ixhytrunc).
//
// A pending record's nodes hold the whole new content of each segment the pass touched: a segment is loaded
// from the stored list before a row goes in or out. At the end each touched key value's stored list is
// changed in place with its nodes (entries replaced, removed or inserted, any number of them; ixhyslupd) in
// two rounds: the first appends new data and blocks and keeps the changes of stored blocks pending, the
// second writes them and the values. Any failure at the end leaves the index damaged (state 3, pass state
// 13), never a clean header over changes that were not written.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "btmpool.h"
#include "btutil2.h"
#include "daidx.h"
#include "hslog.h"
#include "ixhyslupd.h"
#include "ixhyupd.h"
#include "ixrowset.h"

namespace {

int64_t seg_of(int64_t row, int64_t S) { return row < 1 ? 0 : (row - 1) / S; }

bool stored_list(const ix_hykey_t *k) { return !(k->flags & IX_HK_NEW) && !ixhyisempty(k->val); }

// Rows the stored value counts (an inline single row keeps the row itself in that field).
int64_t stored_rows(const ix_hykey_t *k) {
  if (!stored_list(k)) return 0;
  if ((k->val.word & IX_HY_INLINE) && ixhykindof(k->val.word) == IX_SEG_ONE) return 1;
  return static_cast<int64_t>(k->val.rows);
}

hs_rc_t flush_file(da_ixh_t *f) { return ixhyfsync(f); }

hs_rc_t write_header(ix_hyupd_t *u) {
  const hs_rc_t rc = ixhyhdrwr(u->hyfile, u);
  return rc != 0 ? rc : flush_file(u->hyfile);
}

// Begins the update pass unless one runs: an append pass is ended first, and the header says a pass runs
// before anything changes.
hs_rc_t enter_update(ix_hyupd_t *u) {
  if (u->pass == IX_HY_UPDATE) return 0;
  if (u->pass == IX_HY_APPEND) {
    int64_t rows = 0;
    const hs_rc_t rc = ixhypassend(u, &rows);
    if (rc != 0) return rc;
  }
  u->end = u->hyfile->psize != nullptr ? daixhsize(u->hyfile) : 0;
  u->firstrow = 0;
  u->pass = IX_HY_UPDATE;
  u->pending = 0;
  u->lastwr = 0;
  u->hdr.prefix.state = IX_STATE_BUILD;
  const hs_rc_t rc = write_header(u);
  if (rc != 0) return rc;
  u->pending = 1;
  return 0;
}

// The node of segment g with the segment's stored rows in it (empty when the list has no such segment).
hs_rc_t segment(ix_hyupd_t *u, ix_hykey_t *k, int64_t g, ix_hyseg_t **out) {
  for (ix_hyseg_t *s = k->first; s != nullptr && ixhysegof(s->ent.word) <= g; s = s->next) {
    if (ixhysegof(s->ent.word) == g) {
      *out = s;
      return 0;
    }
  }
  ix_slent_t ent{};
  hs_rc_t rc = -1;
  if (stored_list(k)) {
    const ix_hyshape_t sh = ixhyshape(u);
    rc = ixhyslfind(u->hyfile, &sh, &k->val, g, &ent);
    if (rc != 0 && rc != -1) return rc;
  }
  ix_hyseg_t *s = ixhysegnew(u, k, g);
  if (s == nullptr) return IX_RC_NOMEM;
  *out = s;
  if (rc == -1) return 0;
  int64_t count = 0;
  return ixhysegfill(u, s, &ent, &count);
}

// Takes row r out of node s of segment g; false when the node does not hold it.
bool take_row(ix_hyupd_t *u, ix_hyseg_t *s, int64_t r, int64_t g) {
  const auto C = static_cast<int64_t>(u->hdr.listcap);
  const int64_t start = g * u->hdr.prefix.segsize + 1;
  if (s->nrows > C) {
    auto *bm = reinterpret_cast<uint32_t *>(s->bitmap);
    if (!ixbitclr(bm, start, r)) return false;
    s->nrows -= 1;
    if (r == s->low || r == s->high) s->low = s->high = 0;  // the coder finds them again
    if (s->nrows == C) {
      // Back to a list: the bitmap's rows in ascending order, the bitmap left clear.
      int64_t n = 0, count = 0, first = 0, last = 0;
      ixbitcnt(bm, u->bmlen, start, &count, &first, &last);
      for (int64_t x = first; count > 0 && x <= last && n < C; ++x)
        if (ixbitclr(bm, start, x)) s->rows[n++] = x;
      if (n != C) ixassert(__FILE__, __LINE__);
      std::memset(s->bitmap, 0, static_cast<size_t>(u->bmlen));
      s->ntw = 0;
      s->low = n > 0 ? s->rows[0] : 0;
      s->high = n > 0 ? s->rows[n - 1] : 0;
    }
    return true;
  }
  for (int64_t i = 0; i < s->nrows; ++i) {
    if (s->rows[i] != r) continue;
    for (int64_t j = i + 1; j < s->nrows; ++j) s->rows[j - 1] = s->rows[j];
    s->nrows -= 1;
    s->rows[s->nrows] = -1;
    if (s->nrows > 0) {
      s->low = *std::min_element(s->rows, s->rows + s->nrows);
      s->high = *std::max_element(s->rows, s->rows + s->nrows);
    }
    return true;
  }
  return false;
}

// Takes row r out of key value `key` (a key value the tree does not hold, or holds empty, is passed over).
hs_rc_t remove_row(ix_hyupd_t *u, const void *key, int64_t r) {
  ix_hykey_t *k = nullptr;
  int32_t existed = 0;
  hs_rc_t rc = ixhykeyfind(u, key, 1, &k, &existed);
  if (rc != 0 || k == nullptr) return rc;
  k->flags |= IX_HK_REMOVED;
  const int64_t g = seg_of(r, u->hdr.prefix.segsize);
  ix_hyseg_t *s = nullptr;
  if ((rc = segment(u, k, g, &s)) != 0) return rc;
  if (!take_row(u, s, r, g)) {
    // The index does not hold the row under this key value: nothing to take out.
    ixassert(__FILE__, __LINE__);
    return IX_RC_UNSUPP;
  }
  k->added -= 1;
  return 0;
}

}  // namespace

hs_rc_t ixhydelrow(void *obj, const void *key, int64_t row) {
  auto *u = static_cast<ix_hyupd_t *>(obj);
  if (u == nullptr || key == nullptr) return IX_RC_UNSUPP;
  if (seg_of(row, u->hdr.prefix.segsize) > IX_HY_MAXSEG) return IX_RC_SEGNUM;
  if (u->wr != nullptr) {
    // A sorted load's writes behind come back before anything else uses the files.
    if (const hs_rc_t qrc = ixhyquiet(u); qrc != 0) return qrc;
  }
  hs_rc_t rc = enter_update(u);
  if (rc == 0) rc = remove_row(u, key, row);
  if (rc != 0) u->lastwr = rc;
  return rc;
}

hs_rc_t ixhyupdt(void *obj, const void *oldkey, const void *newkey, int64_t row) {
  auto *u = static_cast<ix_hyupd_t *>(obj);
  if (u == nullptr || newkey == nullptr) return IX_RC_UNSUPP;
  if (u->wr != nullptr) {
    // A sorted load's writes behind come back before anything else uses the files.
    if (const hs_rc_t qrc = ixhyquiet(u); qrc != 0) return qrc;
  }
  const int64_t g = seg_of(row, u->hdr.prefix.segsize);
  if (g > IX_HY_MAXSEG) return IX_RC_SEGNUM;
  hs_rc_t rc = enter_update(u);
  if (rc == 0 && oldkey != nullptr) rc = remove_row(u, oldkey, row);
  ix_hykey_t *k = nullptr;
  int32_t existed = 0;
  if (rc == 0) rc = ixhykeyfind(u, newkey, 0, &k, &existed);
  if (rc == 0 && k != nullptr) {
    k->flags |= IX_HK_UPD;
    // A unique index's key value takes one row.
    if (u->hdr.unique && stored_rows(k) + k->added > 0) rc = IX_RC_DUP;
    ix_hyseg_t *s = nullptr;
    if (rc == 0) rc = segment(u, k, g, &s);
    if (rc == 0) rc = ixhysegadd(u, s, row, g);
    if (rc == 0) k->added += 1;
  }
  if (rc != 0) u->lastwr = rc;
  return rc;
}

hs_rc_t ixhyupdend(ix_hyupd_t *u) {
  if (u == nullptr) return IX_RC_UNSUPP;
  // Stored lists and data change in place: the readers of the process wait (and the front end's flush keeps
  // them waiting until they are told).
  ix_hylock_t excl(u->hyfile, true);
  hs_rc_t rc = 0;
  if (u->pending && u->pass == IX_HY_UPDATE) {
    // A failed removal or move leaves the pass's records unreliable: nothing of them is written.
    rc = u->lastwr;
    ix_hykey_t *first = static_cast<ix_hykey_t *>(u->threaded ? zavlfirst(u->keys) : zavlwalk(u->keys));
    if (!u->threaded) {
      u->threaded = 1;
      u->keys = first;
    }
    // First round: every touched list brought in line with its nodes; new data and blocks are appended,
    // the changes of stored blocks kept pending.
    for (ix_hykey_t *k = first; rc == 0 && k != nullptr; k = static_cast<ix_hykey_t *>(zavlnext(k))) {
      if (k->flags & IX_HK_ABSENT) continue;
      // A record left without rows only counts here what its list releases.
      rc = (k->flags & IX_HK_REMOVED) ? ixhyslchg(u, k) : ixhysladd1(u, k);
    }
    // Second round: emptied key values get an empty value, every other record its pending writes and its
    // value; the header counters follow each record written.
    for (ix_hykey_t *k = first; rc == 0 && k != nullptr; k = static_cast<ix_hykey_t *>(zavlnext(k))) {
      if (k->flags & IX_HK_ABSENT) continue;
      const bool had = (k->flags & IX_HK_HAD) != 0, emptied = (k->flags & IX_HK_EMPTIED) != 0;
      if (emptied) {
        if (had) rc = ixhyvalclr(u, k);
      } else {
        rc = ixhyslflush(u, k);
      }
      if (rc != 0) break;
      if (had && emptied) {
        u->hdr.nvalues -= 1;
        u->hdr.nempty += 1;
      } else if (!had && !emptied) {
        u->hdr.nvalues += 1;
        if (k->flags & IX_HK_REFILLED) u->hdr.nempty -= 1;
      }
      u->hdr.nblocks += static_cast<uint64_t>(static_cast<int64_t>(k->newblks) - k->dropped);
      if (k->flags & IX_HK_TOBLK) u->hdr.nblkkeys += 1;
      if (k->flags & IX_HK_TOINLINE) u->hdr.nblkkeys -= 1;
      u->hdr.freebytes += static_cast<double>(k->abandoned);
    }
    if (rc == 0) rc = ixhybtsync(u, 2);
    if (rc == 0 && flush_file(u->btfile) != 0) rc = IX_RC_KEYCHG;
    if (rc == 0) rc = flush_file(u->hyfile);
  }
  // Any failure, in either round, leaves the index damaged: its lists no longer agree with the table.
  if (rc != 0) {
    u->hdr.state = IX_HY_DAMAGED;
    u->hdr.prefix.state = IX_STATE_BUILD;
  } else if (u->hdr.state != IX_HY_DAMAGED) {
    u->hdr.state = IX_HY_OK;
    u->hdr.prefix.state = IX_STATE_CLEAN;
  }
  const hs_rc_t hrc = write_header(u);
  ixhyupdreset(u);
  return rc != 0 ? rc : hrc;
}

hs_rc_t ixhytrunc(void *obj, int64_t row) {
  auto *u = static_cast<ix_hyupd_t *>(obj);
  if (u == nullptr || u->tree == nullptr) return IX_RC_UNSUPP;
  if (!u->hdr.unique) return IX_RC_UNSUPP;
  if (u->wr != nullptr) {
    // A sorted load's writes behind come back before anything else uses the files.
    if (const hs_rc_t qrc = ixhyquiet(u); qrc != 0) return qrc;
  }
  // An append pass that failed on its own (a duplicate key) ends with that status; the truncation is what
  // takes its key values back, so only a failure to end the pass stops it.
  const hs_rc_t passrc = u->pass == IX_HY_APPEND ? u->lastwr : 0;
  // Removals and moves of a running update pass wait in its records, not in the key tree the truncation
  // walks: they are written first, so that a row moved to another key value is emptied with the rest and
  // a removal does not reach a key value emptied meanwhile.
  if (u->pass == IX_HY_UPDATE) {
    if (const hs_rc_t erc = ixhyupdend(u); erc != 0) return erc;
  }
  hs_rc_t rc = enter_update(u);
  if (rc != 0 && rc == passrc && passrc != IX_RC_DAMAGED && u->pass == IX_HY_IDLE) rc = enter_update(u);
  if (rc != 0) return rc;
  // The key values whose row lies above `row`, gathered first and then emptied one by one.
  bt_tree_t *t = u->tree;
  const uint32_t K = t->st->keylen;
  std::vector<uint8_t> keys;
  bt_dbt_t k, v;
  int32_t ex = 0;
  for (rc = btseq(t, &k, &v, 3, &ex); rc == 0; rc = btseq(t, &k, &v, 7, &ex)) {
    int64_t r = 0;
    std::memcpy(&r, v.data, 8);
    if (r > row) keys.insert(keys.end(), static_cast<uint8_t *>(k.data), static_cast<uint8_t *>(k.data) + K);
  }
  btunpin(t->st);
  if (rc < 0) return u->lastwr = IX_RC_SEGWALK;
  ix_hykey_t *rec = nullptr;
  if ((rc = ixhykeynew(u, nullptr, &rec)) != 0) return rc;
  for (size_t at = 0; rc == 0 && at < keys.size(); at += K) {
    std::memcpy(rec->key, keys.data() + at, K);
    if ((rc = ixhyvalclr(u, rec)) == 0) {
      u->hdr.nvalues -= 1;
      u->hdr.nempty += 1;
    }
  }
  std::free(rec);
  if (rc != 0) u->lastwr = rc;
  u->highrow = row;
  return rc;
}
