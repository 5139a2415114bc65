// The key tree of a hybrid index as the rest of the hybrid code reaches it: a key value's value fetched,
// stored, overwritten in place or emptied; a reader's range cursor positioned and stepped over empty values;
// the statistics of a pass, the tree synchronised at its end; and the component's lookup, finish, flush and
// abort operations. Unique indexes keep 8-byte rows in the tree; here they are turned into the 24-byte form.
#include <algorithm>
#include <cstring>

#include "btmpool.h"
#include "btutil2.h"
#include "daidx.h"
#include "hslog.h"
#include "ixhyupd.h"

namespace {

// The 24-byte form of a stored value.
ix_hyval_t value_of(const ix_hyhdr_t &h, uint32_t vallen, const void *stored) {
  if (vallen == 8) {
    int64_t row;
    std::memcpy(&row, stored, 8);
    return ixhyval1(row, h.prefix.segsize);
  }
  ix_hyval_t v;
  std::memcpy(&v, stored, sizeof v);
  return v;
}

// The bytes stored for a value: the row (0 for empty) in a unique index, else the 24 bytes.
const void *stored_form(const ix_hyupd_t *u, const ix_hyval_t *v, int64_t *row) {
  if (!u->hdr.unique) return v;
  *row = ixhyisempty(*v) ? 0 : static_cast<int64_t>(v->rows);
  return row;
}

// Overwrites the value of entry `index` of the pinned page `pg` with the empty value.
void clear_at(ix_hyupd_t *u, uint8_t *pg, uint32_t index) {
  bt_state_t *st = u->tree->st;
  uint8_t *at = pg + btslot(pg, index);
  if (u->hdr.unique) {
    std::memset(at, 0, st->vallen);
  } else {
    const ix_hyval_t e = ixhyvalempty();
    std::memcpy(at, &e, sizeof e);
  }
}

// Locates a key in the tree: the pinned position, or null with *rc set (0x80000520 not found, 0x80000517).
bt_epos_t *locate(ix_hyupd_t *u, const void *key, hs_rc_t *rc) {
  bt_state_t *st = u->tree->st;
  btunpin(st);
  bt_dbt_t k{const_cast<void *>(key), st->keylen};
  int exact = 0;
  bt_epos_t *pos = btlocate(st, &k, &exact);
  if (pos == nullptr) {
    *rc = IX_RC_SEGWALK;
    HSTRACE(*rc);
    return nullptr;
  }
  if (!exact) {
    btpgput(st, pos->page, 0);
    *rc = IX_RC_UNSUPP;
    return nullptr;
  }
  return pos;
}

hs_rc_t tree_failed(const char *what) {
  hslog("ixhybtre: the key tree failed while %s\n", what);
  return HSTRACE(IX_RC_SEGWALK);
}

// The key values waiting for a sorted load's stage reach the tree before anything else looks at it or
// changes it: 0, or the drain's failure (the pass was taken back).
hs_rc_t drain_first(ix_hyupd_t *u) {
  if (!ixhyheld(u)) return 0;
  const hs_rc_t rc = ixhydrain(u);
  u->drainfailed = 0;
  return rc;
}

// The reader's tree of one worker.
bt_tree_t *worker_tree(ix_hyrd_t *rd, int32_t worker) {
  if (rd == nullptr || rd->trees == nullptr || worker < 0 || worker >= rd->workers) return nullptr;
  return rd->trees[worker];
}

// Steps the cursor over empty values (unless the range delivers them): 0 on a value, 1 at the end, -1.
hs_rc_t skip_empty(ix_hyrd_t *rd, bt_tree_t *t, const ix_hyrng_t *r, bt_dbt_t *k, bt_dbt_t *v, hs_rc_t rc) {
  if (ixhyrdfield(rd->hdr.nempty) == 0 || r->withempty) return rc;
  int32_t ex = 0;
  while (rc == 0 && ixhyisempty(value_of(rd->hdr, t->st->vallen, v->data))) rc = btseq(t, k, v, 7, &ex);
  return rc;
}

// Whether a key is within the range's upper bound.
bool within(const ix_hyrng_t *r, const void *key) {
  if (r->hikey == nullptr) return true;
  const int c = std::memcmp(key, r->hikey, static_cast<size_t>(r->hilen));
  switch (r->hikind) {
    case IX_EQ: return c == 0;
    case IX_LT: return c < 0;
    case IX_LE: return c <= 0;
    default: return false;
  }
}

void deliver(ix_hyrd_t *rd, bt_tree_t *t, ix_hyrng_t *r, const bt_dbt_t &k, const bt_dbt_t &v) {
  r->val = value_of(rd->hdr, t->st->vallen, v.data);
  if (r->key != nullptr) std::memcpy(r->key, k.data, rd->hdr.prefix.keylen);
  r->positioned = 1;
}

}  // namespace

hs_rc_t ixhyvalget(ix_hyupd_t *u, const void *key, int keep, ix_hyval_t *out, ix_hypos_t *pos) {
  if (u == nullptr || u->tree == nullptr || key == nullptr || out == nullptr) return IX_RC_UNSUPP;
  if (hs_rc_t rc = drain_first(u); rc != 0) return rc;
  bt_tree_t *t = u->tree;
  bt_dbt_t k{const_cast<void *>(key), t->st->keylen}, v;
  hs_rc_t rc;
  if (keep) {
    ix_hypos_t scratch;
    rc = bthylook(t, &k, &v, pos != nullptr ? pos : &scratch);
  } else {
    rc = btget(t, &k, &v, 0);
  }
  if (rc < 0) return tree_failed("fetching a value");
  if (rc == 0) *out = value_of(u->hdr, t->st->vallen, v.data);
  if (!keep) btunpin(t->st);
  return rc;
}

hs_rc_t ixhywait(ix_hyupd_t *u, const ix_hykey_t *k, const ix_hywait_t &w) {
  if (u == nullptr || u->tree == nullptr || k == nullptr) return IX_RC_UNSUPP;
  int64_t row = 0;
  const uint32_t K = u->tree->st->keylen, V = u->tree->st->vallen;
  const auto *v = static_cast<const uint8_t *>(stored_form(u, &k->val, &row));
  // Room is made before anything is added, so that a refused allocation leaves both lists as they were; it
  // grows by doubling, as the pushes would: a reserve of one more entry per key value copied the whole list
  // each time, and a load of many key values that wait spent its time copying.
  try {
    if (u->waits.size() == u->waits.capacity()) u->waits.reserve(std::max<size_t>(64, 2 * u->waits.capacity()));
    if (u->waitents.capacity() - u->waitents.size() < K + V)
      u->waitents.reserve(std::max<size_t>(2 * u->waitents.capacity(), u->waitents.size() + 64 * (K + V)));
  } catch (...) {
    return IX_RC_NOMEM;
  }
  u->waits.push_back(w);
  u->waitents.insert(u->waitents.end(), k->key, k->key + K);
  u->waitents.insert(u->waitents.end(), v, v + V);
  return 0;
}

namespace {

// Gives the tree the first n of the waiting key values in `ents` (keys and stored values, in order), each at
// the end of its last leaf as ixhyvalput puts it (every one sorts above the tree's keys): how many it took.
size_t append_waiting(ix_hyupd_t *u, const std::vector<uint8_t> &ents, size_t n) {
  const uint32_t K = u->tree->st->keylen, V = u->tree->st->vallen;
  size_t done = 0;
  for (; done < n; ++done) {
    const uint8_t *e = ents.data() + done * (K + V);
    if (bthyappend(u->tree, e, e + K) != 0) break;
  }
  return done;
}

// The pass goes back to waiting key value `done` (the tree took those before it): the counters as they
// were before it, the file cut back to where its data began, its key the checkpoint key; every waiting key
// value and the stage are dropped and the pass has failed with `rc` (or 0x80000526 when the file could not
// be cut back or the checkpoint not stored).
hs_rc_t take_back(ix_hyupd_t *u, size_t done, hs_rc_t rc) {
  const ix_hywait_t w = u->waits[done];
  const size_t E = u->tree != nullptr ? u->tree->st->keylen + u->tree->st->vallen : 0;
  const uint8_t *key = u->waitents.data() + done * E;
  u->nwritten = w.nwritten;
  u->hdr.freebytes = w.freebytes;
  u->hdr.nblocks = w.nblocks;
  u->hdr.nvalues = w.nvalues;
  u->hdr.nempty = w.nempty;
  u->hdr.nblkkeys = w.nblkkeys;
  u->stage.clear();
  if (u->end != w.start) {
    ixhyidle(u);
    if (u->hyfile->ops.setsize == nullptr || u->hyfile->ops.setsize(u->hyfile, w.start) != 0) rc = IX_RC_DAMAGED;
    u->end = w.start;
  }
  u->stagebase = w.start;
  if (ixhyckput(u, key) != 0) rc = IX_RC_DAMAGED;
  u->waits.clear();
  u->waitents.clear();
  u->wfailed = 1;
  u->lastwr = rc;
  u->drainfailed = 1;
  return rc;
}

// The stage write in flight comes back (waited for): written whole, the key values that waited for it go to
// the end of the tree's last leaf; failed, or one of them not taken, the pass goes back to the first key
// value the tree did not take (those gathered since are dropped with it). 0 or the failure.
hs_rc_t land(ix_hyupd_t *u) {
  if (!u->fstaged) return 0;
  const bool ok = ixbhtake(u->wr, IX_BH_STAGE) == 0;
  u->fstaged = 0;
  hs_rc_t rc = ok ? 0 : IX_RC_WRITE;
  size_t done = 0;
  const size_t E = u->tree != nullptr ? u->tree->st->keylen + u->tree->st->vallen : 0;
  if (u->tree == nullptr) rc = rc != 0 ? rc : IX_RC_UNSUPP;
  if (rc == 0 && (done = append_waiting(u, u->fwaitents, u->fwaits.size())) < u->fwaits.size()) rc = IX_RC_BTPUT;
  if (rc == 0 || done == u->fwaits.size()) {
    u->fwaits.clear();
    u->fwaitents.clear();
    if (rc == 0) return 0;
    // A stage that no waiting key value owned failed: it held the start of the list being written, which
    // goes back to where it began itself (ixhyslwr), or of the first key value gathered since.
    if (!u->waits.empty()) return take_back(u, 0, rc);
    // Should the list being written not take the pass back, the index is left damaged rather than taken
    // for resumable.
    u->wfailed = 1;
    u->lastwr = IX_RC_DAMAGED;
    return rc;
  }
  // The key values of the flight from `done` on, then those gathered since, wait in that order.
  u->fwaits.erase(u->fwaits.begin(), u->fwaits.begin() + static_cast<std::ptrdiff_t>(done));
  u->fwaitents.erase(u->fwaitents.begin(), u->fwaitents.begin() + static_cast<std::ptrdiff_t>(done * E));
  u->fwaits.insert(u->fwaits.end(), u->waits.begin(), u->waits.end());
  u->fwaitents.insert(u->fwaitents.end(), u->waitents.begin(), u->waitents.end());
  u->waits.swap(u->fwaits);
  u->waitents.swap(u->fwaitents);
  u->fwaits.clear();
  u->fwaitents.clear();
  return take_back(u, 0, rc);
}

}  // namespace

hs_rc_t ixhydrain(ix_hyupd_t *u) {
  if (u == nullptr || !ixhyheld(u)) return 0;
  if (const hs_rc_t rc = land(u); rc != 0) return rc;
  if (u->stage.empty() && u->waits.empty()) return 0;
  hs_rc_t rc = 0;
  if (!u->stage.empty()) {
    const auto len = static_cast<int64_t>(u->stage.size());
    ixhyidle(u);
    if (len > INT32_MAX || ixfwrite(u->hyfile, u->stage.data(), static_cast<int32_t>(len), u->stagebase) != len)
      rc = IX_RC_WRITE;
    u->stage.clear();
    u->stagebase = u->end;
  }
  size_t done = 0;
  if (u->tree == nullptr) rc = rc != 0 ? rc : IX_RC_UNSUPP;
  if (rc == 0 && (done = append_waiting(u, u->waitents, u->waits.size())) < u->waits.size()) rc = IX_RC_BTPUT;
  if (rc == 0 || done == u->waits.size()) {
    u->waits.clear();
    u->waitents.clear();
    return rc;
  }
  // The tree took the waiting key values before `done`: the pass goes back to that one, whose key stays in
  // waitents until the checkpoint has it.
  return take_back(u, done, rc);
}

hs_rc_t ixhydrainbh(ix_hyupd_t *u) {
  if (u == nullptr || u->wr == nullptr || !u->behind) return ixhydrain(u);
  if (const hs_rc_t rc = land(u); rc != 0) return rc;
  const auto len = static_cast<int64_t>(u->stage.size());
  if (len == 0 || len > INT32_MAX) return ixhydrain(u);
  try {
    if (u->fstage.capacity() < u->stage.capacity()) u->fstage.reserve(u->stage.capacity());
    u->fwaits.reserve(u->waits.size());
    u->fwaitents.reserve(u->waitents.size());
  } catch (...) {
    return ixhydrain(u);
  }
  // The stage and its key values go over to the flight; the stage gathers anew in the other buffer.
  u->fstage.swap(u->stage);
  u->stage.clear();
  u->fwaits.swap(u->waits);
  u->fwaitents.swap(u->waitents);
  ix_bhjob_t job;
  job.file = u->hyfile;
  job.data = u->fstage.data();
  job.len = static_cast<int32_t>(len);
  job.off = u->stagebase;
  ixbhput(u->wr, IX_BH_STAGE, job);
  u->fstaged = 1;
  u->stagebase = u->end;
  return 0;
}

hs_rc_t ixhyquiet(ix_hyupd_t *u) {
  if (u == nullptr || u->wr == nullptr) return 0;
  u->behind = 0;
  const hs_rc_t rc = land(u);
  if (u->tree != nullptr) btmpbehind(u->tree->st->pool, nullptr);
  ixbhidle(u->wr);
  return rc;
}

hs_rc_t ixhybehind(ix_hyupd_t *u) {
  if (u == nullptr) return 0;
  const bool fits = u->pass == IX_HY_APPEND && u->single && u->above > 0 && !u->restart && !u->wfailed &&
                    u->tree != nullptr && u->tree->st->pool != nullptr;
  if (!fits) return ixhyquiet(u);
  if (u->behind) return 0;
  bt_pool_t *pool = u->tree->st->pool;
  if (u->wr == nullptr) {
    // Only a load whose files already hold a few megabytes pays for the thread.
    const int64_t bytes = u->end + (static_cast<int64_t>(btmplastpg(pool)) + 1) * u->tree->st->pgsize;
    if (bytes < ixbhfrom() || (u->wr = ixbhnew()) == nullptr) return 0;
  }
  btmpbehind(pool, u->wr);
  u->behind = 1;
  return 0;
}

hs_rc_t ixhyvalput(ix_hyupd_t *u, ix_hykey_t *k) {
  if (u == nullptr || u->tree == nullptr || k == nullptr) return IX_RC_UNSUPP;
  if (u->pass != IX_HY_APPEND) ixassert(__FILE__, __LINE__);
  if (hs_rc_t rc = drain_first(u); rc != 0) return rc;
  int64_t row = 0;
  bt_dbt_t key{k->key, u->tree->st->keylen};
  bt_dbt_t val{const_cast<void *>(stored_form(u, &k->val, &row)), u->tree->st->vallen};
  ix_hypos_t *at = u->single && k->pos.page != nullptr ? &k->pos : nullptr;
  // A key that sorts above every key of the tree goes to the end of the last leaf, the append page.
  const hs_rc_t rc = at == nullptr && u->above > 0 ? bthyappend(u->tree, key.data, val.data)
                                                   : bthyput(u->tree, &key, &val, at);
  if (rc == -1) return u->pass == IX_HY_APPEND ? IX_RC_BTPUT : IX_RC_KEYCHG;
  return rc;
}

hs_rc_t ixhyvalset(ix_hyupd_t *u, ix_hykey_t *k) {
  if (u == nullptr || u->tree == nullptr || k == nullptr) return IX_RC_UNSUPP;
  if (hs_rc_t rc = drain_first(u); rc != 0) return rc;
  if (u->pass != IX_HY_UPDATE) ixassert(__FILE__, __LINE__);
  bt_state_t *st = u->tree->st;
  int64_t row = 0;
  const void *bytes = stored_form(u, &k->val, &row);
  if ((k->flags & IX_HK_NEW) && !(k->flags & IX_HK_REFILLED)) {
    btunpin(st);
    bt_dbt_t key{k->key, st->keylen}, val{const_cast<void *>(bytes), st->vallen};
    return btput(u->tree, &key, &val, 0);
  }
  hs_rc_t rc = 0;
  bt_epos_t *pos = locate(u, k->key, &rc);
  if (pos == nullptr) return rc;
  std::memcpy(pos->page + btslot(pos->page, pos->index), bytes, st->vallen);
  btpgput(st, pos->page, 1);
  st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  return 0;
}

hs_rc_t ixhyvalclr(ix_hyupd_t *u, ix_hykey_t *k) {
  if (u == nullptr || u->tree == nullptr || k == nullptr) return IX_RC_UNSUPP;
  if (hs_rc_t rc = drain_first(u); rc != 0) return rc;
  if (u->pass != IX_HY_UPDATE) ixassert(__FILE__, __LINE__);
  hs_rc_t rc = 0;
  bt_epos_t *pos = locate(u, k->key, &rc);
  if (pos == nullptr) return rc;
  bt_state_t *st = u->tree->st;
  clear_at(u, pos->page, pos->index);
  btpgput(st, pos->page, 1);
  st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  return 0;
}

hs_rc_t ixhyvalclrcur(ix_hyupd_t *u) {
  if (u == nullptr || u->tree == nullptr) return IX_RC_UNSUPP;
  bt_state_t *st = u->tree->st;
  uint8_t *pg = st->pinned;
  // Only the entry the cursor names is emptied: a held page that is not the cursor's would take the write
  // at an unrelated entry.
  if (pg == nullptr || !(st->flags & BT_F_CURSOR) || st->curpg == 0 || btpgno(pg) != st->curpg ||
      st->curidx >= btnent(pg) || st->apppgno != 0) {
    ixassert(__FILE__, __LINE__);
    return IX_RC_UNSUPP;
  }
  clear_at(u, pg, st->curidx);
  st->pinned = nullptr;
  btpgput(st, pg, 1);
  st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  return 0;
}

hs_rc_t ixhybtsync(ix_hyupd_t *u, uint32_t mode) {
  if (u == nullptr || u->tree == nullptr) return IX_RC_UNSUPP;
  bt_tree_t *t = u->tree;
  bt_state_t *st = t->st;
  btunpin(st);
  if (btsync(t, mode) != 0) return HSTRACE(IX_RC_KEYCHG);
  bt_hdr_t *h = bthdr(st);
  bool rewrite = h->nkeys != static_cast<uint64_t>(st->nkeys);
  bt_dirent_t *e = btdirents(&h->dir);
  if (h->dir.count > 0 && st->lastpg >= e[0].root) {
    const uint32_t run = st->lastpg - e[0].root + 1;
    if (run > e[0].npages) {
      e[0].npages = run;
      rewrite = true;
    }
  }
  if (rewrite && btwrhdr(st) != 0) return HSTRACE(IX_RC_KEYCHG);
  return 0;
}

hs_rc_t ixhyseek(ix_hyrd_t *rd, int32_t worker, ix_hyrng_t *r, const void *key, int32_t mode, int32_t *exact) {
  bt_tree_t *t = worker_tree(rd, worker);
  if (t == nullptr || r == nullptr) return IX_RC_UNSUPP;
  const uint32_t K = rd->hdr.prefix.keylen;
  bt_dbt_t k{const_cast<void *>(key), K}, v;
  int32_t ex = 0;
  hs_rc_t rc = btseq(t, &k, &v, key != nullptr ? 1 : 3, &ex);
  rc = rc < 0 ? rc : skip_empty(rd, t, r, &k, &v, rc);
  int32_t hit = 0;
  if (rc == 0) hit = key != nullptr && std::memcmp(k.data, key, K) == 0;
  if (rc == 0 && hit && mode == IX_GT) {
    while (rc == 0 && std::memcmp(k.data, key, K) == 0) {
      rc = btseq(t, &k, &v, 7, &ex);
      rc = rc < 0 ? rc : skip_empty(rd, t, r, &k, &v, rc);
    }
    hit = 0;
  }
  if (exact != nullptr) *exact = hit;
  if (rc < 0) return tree_failed("positioning a range");
  // The upper bound holds for an exact hit too: a range whose lower key lies above its upper bound (or is
  // its excluded end) holds no key value.
  if (rc != 0 || (r->hikey != nullptr && !within(r, k.data))) {
    r->positioned = 0;
    return 1;
  }
  deliver(rd, t, r, k, v);
  return 0;
}

hs_rc_t ixhynext(ix_hyrd_t *rd, int32_t worker, ix_hyrng_t *r) {
  bt_tree_t *t = worker_tree(rd, worker);
  if (t == nullptr || r == nullptr) return IX_RC_UNSUPP;
  if (r->hikey != nullptr && r->hikind != IX_EQ && r->hikind != IX_LT && r->hikind != IX_LE)
    ixassert(__FILE__, __LINE__);
  if (!r->positioned) return 1;
  bt_dbt_t k, v;
  int32_t ex = 0;
  hs_rc_t rc = btseq(t, &k, &v, 7, &ex);
  rc = rc < 0 ? rc : skip_empty(rd, t, r, &k, &v, rc);
  if (rc < 0) return tree_failed("stepping a range");
  if (rc != 0 || !within(r, k.data)) {
    r->positioned = 0;
    return 1;
  }
  deliver(rd, t, r, k, v);
  return 0;
}

hs_rc_t ixhystat(ix_hyupd_t *u, bt_stat_t *stats) {
  if (u == nullptr || u->tree == nullptr || stats == nullptr) return IX_RC_UNSUPP;
  stats->entries = static_cast<int64_t>(u->hdr.nvalues);
  if (u->hdr.nvalues == 0) return 0;
  bt_tree_t *t = u->tree;
  const uint32_t K = t->st->keylen, V = t->st->vallen;
  for (int end = 0; end < 2; ++end) {
    void *buf = end == 0 ? stats->low : stats->high;
    bt_dbt_t k, v;
    int32_t ex = 0;
    hs_rc_t rc = btseq(t, &k, &v, end == 0 ? 3 : 6, &ex);
    while (rc == 0 && ixhyisempty(value_of(u->hdr, V, v.data))) rc = btseq(t, &k, &v, end == 0 ? 7 : 9, &ex);
    if (rc != 0) {
      btunpin(t->st);
      return rc;
    }
    if (buf != nullptr) std::memcpy(buf, k.data, K);
  }
  btunpin(t->st);
  return 0;
}

hs_rc_t ixhyuniq(void *obj, const void *key, int64_t row, int64_t *existing) {
  auto *u = static_cast<ix_hyupd_t *>(obj);
  if (u == nullptr || u->tree == nullptr || key == nullptr) return IX_RC_UNSUPP;
  if (u->wr != nullptr) {
    // A sorted load's writes behind come back before anything else uses the files.
    if (const hs_rc_t qrc = ixhyquiet(u); qrc != 0) return qrc;
  }
  // Key values below the checkpoint were indexed before the failed pass.
  if (u->restart && u->hdr.state == IX_HY_RESUMABLE && ixhyckcmp(u, key) < 0) return 0;
  if (u->pass == IX_HY_UPDATE) {
    // An update pass keeps the rows it took out of and put into a key value in the value's pending record
    // until the pass ends: the record, not the stored value, says which row holds the key now.
    if (const ix_hykey_t *k = ixhykeyfind(u, key); k != nullptr) {
      if (k->flags & IX_HK_ABSENT) return 0;  // found absent or empty by a removal, given no row since
      int64_t stored = 0;
      if (!(k->flags & IX_HK_NEW) && !ixhyisempty(k->val))
        stored = (k->val.word & IX_HY_INLINE) && ixhykindof(k->val.word) == IX_SEG_ONE
                     ? 1
                     : static_cast<int64_t>(k->val.rows);
      if (stored + k->added <= 0) return 0;
      // The touched segments' nodes hold their whole content; a row in none of them is the stored one.
      const auto C = static_cast<int64_t>(u->hdr.listcap);
      for (const ix_hyseg_t *s = k->first; s != nullptr; s = s->next) {
        if (s->nrows <= 0 || s->nrows > C) continue;
        const int64_t found = s->rows[0];
        if (row != 0 && row == found) return 0;
        if (existing != nullptr) *existing = found;
        return IX_RC_DUP;
      }
    }
  }
  ix_hyval_t v;
  const hs_rc_t rc = ixhyvalget(u, key, 0, &v, nullptr);
  if (rc != 0 && rc != 1) return rc;
  if (rc == 0 && !ixhyisempty(v)) {
    // The stored row: a unique index keeps it, a non-unique one only for an inline single row.
    const int64_t found = ixhykindof(v.word) == IX_SEG_ONE ? static_cast<int64_t>(v.rows) : 0;
    if (found != 0) {
      if (row != 0 && row == found) return 0;
      if (existing != nullptr) *existing = found;
      return IX_RC_DUP;
    }
  }
  if (u->pass == IX_HY_APPEND) {
    ix_hykey_t *k = u->cur != nullptr && std::memcmp(u->cur->key, key, u->hdr.prefix.keylen) == 0 ? u->cur
                                                                                                 : ixhykeyfind(u, key);
    if (k != nullptr) {
      const auto pending = static_cast<int64_t>(k->val.rows);
      if (row == 0 || pending != row) {
        if (existing != nullptr) *existing = pending;
        return IX_RC_DUP;
      }
    }
  }
  return 0;
}

hs_rc_t ixhyfinish(void *obj, ix_stat_t *stats) {
  auto *u = static_cast<ix_hyupd_t *>(obj);
  if (u == nullptr) return IX_RC_UNSUPP;
  // A sorted load writing behind ends in the pass's end: its drain takes the stage in flight back, the key
  // tree's sync writes behind and waits for its last write, and the reset ends writing behind.
  hs_rc_t rc;
  int64_t rows = 0;
  if (u->pass == IX_HY_UPDATE) {
    rc = ixhyupdend(u);
  } else {
    rc = ixhypassend(u, &rows);
    if (stats != nullptr) stats->bt.rows = rows;
  }
  if (rc == 0 && stats != nullptr) rc = ixhystat(u, &stats->bt);
  hs_rc_t closerc = 0;
  if (u->tree != nullptr) {
    const hs_rc_t c = btclose(u->tree, -1, nullptr, 1);
    u->tree = nullptr;
    if (c != 0 && c != IX_RC_SPLIT) {
      closerc = IX_RC_BTCLOSE;
      if (rc == 0 && stats != nullptr) stats->bt.rows = u->firstrow - 1;
    }
  }
  if (u->btfile != nullptr) daclidx(u->btfile, rc != 0 || closerc != 0 ? 1 : 0);
  u->btfile = nullptr;
  ixhyupdfree(u);
  return closerc != 0 ? closerc : rc;
}

hs_rc_t ixhyflush(ix_prefix_t *, ix_comp_t *self, da_fid_t *, const da_idxname_t *) {
  auto *u = self != nullptr ? static_cast<ix_hyupd_t *>(self->obj) : nullptr;
  if (u == nullptr) return 0;
  if (u->pass == IX_HY_APPEND) {
    int64_t rows = 0;
    return ixhypassend(u, &rows);
  }
  if (u->pass == IX_HY_UPDATE) return ixhyupdend(u);
  return 0;
}

hs_rc_t ixhyabort(void *obj) {
  auto *u = static_cast<ix_hyupd_t *>(obj);
  if (u == nullptr) return IX_RC_UNSUPP;
  (void)ixhyquiet(u);
  hs_rc_t rc = 0;
  bool failed = false;
  if (u->pass != IX_HY_IDLE) {
    // What a sorted load still holds back is written as it would have been before the abort.
    (void)drain_first(u);
    // A pass that began to change the index leaves it damaged.
    u->hdr.state = IX_HY_DAMAGED;
    if (u->hyfile != nullptr) ixhyhdrwr(u->hyfile, u);
    if (u->tree != nullptr) rc = btfree(u->tree) == 0 ? 0 : IX_RC_BTFREE;
    failed = true;
  } else if (u->tree != nullptr) {
    const hs_rc_t c = btclose(u->tree, -1, nullptr, 1);
    if (c != 0 && c != IX_RC_SPLIT) {
      rc = IX_RC_BTCLOSE;
      failed = true;
      u->hdr.state = IX_HY_DAMAGED;
      if (u->hyfile != nullptr) ixhyhdrwr(u->hyfile, u);
    }
  }
  u->tree = nullptr;
  if (u->btfile != nullptr) daclidx(u->btfile, failed ? 1 : 0);
  u->btfile = nullptr;
  ixhyupdfree(u);
  return rc;
}
