// The record operations of a B-tree file over a real index component, against an in-memory model: random
// puts in every mode, deletes by key and at the cursor, lookups and every cursor move with pending
// deletions, with syncs, closes and reopens, on small pages so that splits reach every level; the cursor is
// checked against the model after every operation. Then the edge cases of search, split and delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "btmpool.h"
#include "btree.h"
#include "ixrc.h"
#include "ixtest.h"

namespace {

using Entry = std::pair<uint64_t, uint64_t>;  // key, row (or value)

void be(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t unbe(const void *q) {
  const auto *p = static_cast<const uint8_t *>(q);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint64_t host(const void *q) {
  uint64_t v;
  std::memcpy(&v, q, 8);
  return v;
}

class BtOps : public ixtest::TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    if (HasFatalFailure()) return;
    w = create("t", 100);
    ASSERT_NE(w, nullptr);
    const int32_t id[1] = {1};
    ASSERT_EQ(dacridx(w, "ix", 2, DA_IXF_IDX, 1, id), 0);
    ASSERT_EQ(daopidx(w, "ix", 2, DA_IXO_DIRECT, &h), 0);
    ASSERT_EQ(h->keybld->keysum, 8);
  }
  void TearDown() override {
    if (t != nullptr) btfree(t);
    if (h != nullptr) {
      EXPECT_EQ(daclidx(h, 0), 0);
    }
    if (w != nullptr) {
      EXPECT_EQ(darclos(w), 0);
    }
    TableTest::TearDown();
  }
  static hs_rc_t open2(da_ixh_t *file, uint32_t flags, const bt_openinfo_t &o, const ix_prefix_t &pfx,
                       bt_tree_t **out) {
    hs_rc_t rc = btopen(file, flags, &o, &pfx, out, 0);
    if (rc != 0) return rc;
    return btopen(file, flags, &o, &pfx, out, 1);
  }
  // A new tree of kind `kind` on `P`-byte pages.
  void create_tree(uint32_t P, bool unique, int64_t rowsper, uint32_t kind = IX_KIND_BTREE) {
    bt_openinfo_t o;
    o.pgsize = P;
    o.options = BT_O_BUILD;
    o.unique = unique ? 1 : 0;
    o.vallen = 8;
    o.rowsper = static_cast<uint64_t>(rowsper);
    pfx = {IX_MAGIC, kind, rowsper, 8, IX_STATE_BUILD};
    ASSERT_EQ(open2(h, BT_OPEN_CREATE, o, pfx, &t), 0);
  }
  // Opens the file again for update, positioned to append to its last subtree.
  void reopen_update(bool append = true) {
    bt_openinfo_t o;
    o.options = BT_O_UPDATE;
    ASSERT_EQ(open2(h, 0, o, pfx, &t), 0);
    ASSERT_EQ(btloaddir(t), 0);
    if (append && !(t->st->flags & BT_F_GLOBAL)) {
      ASSERT_EQ(btappbeg(t), 0);
      ASSERT_EQ(btnextsub(t), 0);
    }
  }
  hs_rc_t put(uint64_t key, uint64_t row, uint32_t mode) {
    uint8_t k[16];
    be(k, key);
    be(k + 8, row);
    bt_dbt_t kd{k, mode == 10 ? 16u : 8u};
    bt_dbt_t vd{&row, 8};
    return btput(t, &kd, &vd, mode);
  }
  hs_rc_t del(uint64_t key) {
    uint8_t k[8];
    be(k, key);
    bt_dbt_t kd{k, 8};
    return btdelet(t, &kd, 0);
  }
  // A cursor operation: its status and the entry reached.
  hs_rc_t seq(int32_t op, Entry *e, uint64_t key = 0, int32_t *exact = nullptr) {
    uint8_t k[8];
    be(k, key);
    bt_dbt_t kd{k, 8}, vd{};
    int32_t ex = 0;
    hs_rc_t rc = btseq(t, &kd, &vd, op, &ex);
    if (rc == 0) {
      EXPECT_EQ(kd.size, 8u);
      *e = {unbe(kd.data), decode(vd.data)};
    }
    if (exact != nullptr) *exact = ex;
    return rc;
  }
  uint64_t decode(const void *v) const { return (t->st->flags & BT_F_UNIQUE) ? host(v) : unbe(v); }
  // The entry the cursor names, read from its page without moving it.
  std::optional<Entry> at_cursor() {
    bt_state_t *st = t->st;
    if (!(st->flags & BT_F_CURSOR) || st->curpg == 0) return std::nullopt;
    uint8_t *pg = btmpget(st->pool, st->curpg, 0);
    if (pg == nullptr) return std::nullopt;
    std::optional<Entry> out;
    if (st->curidx < btnent(pg)) {
      const uint8_t *e = pg + btslot(pg, st->curidx);
      out = Entry{unbe(e + 8), decode(e)};
    }
    if (pg != st->pinned) btmpput(st->pool, pg, 0);
    return out;
  }
  // Every entry from first to last through the cursor.
  std::vector<Entry> scan() {
    std::vector<Entry> out;
    Entry e;
    for (hs_rc_t rc = seq(3, &e); rc == 0; rc = seq(7, &e)) out.push_back(e);
    return out;
  }

  da_fid_t *w = nullptr;
  da_ixh_t *h = nullptr;
  bt_tree_t *t = nullptr;
  ix_prefix_t pfx{};
};

// The model of the tree: its entries, the cursor and the entry whose deletion is pending.
struct Model {
  std::set<Entry> m;
  std::optional<Entry> cur, pend;
  void purge() {
    if (pend) m.erase(*pend);
    pend.reset();
  }
  std::optional<Entry> first() const { return m.empty() ? std::nullopt : std::optional<Entry>(*m.begin()); }
  std::optional<Entry> last() const { return m.empty() ? std::nullopt : std::optional<Entry>(*m.rbegin()); }
  bool haskey(uint64_t k) const {
    auto it = m.lower_bound({k, 0});
    return it != m.end() && it->first == k;
  }
};

struct RandomCase {
  const char *name;
  bool unique;
  uint32_t pgsize;
  uint64_t keyspace;
  int ops;
};

class BtRandom : public BtOps, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(BtRandom, MatchesTheModel) {
  const RandomCase c = GetParam();
  create_tree(c.pgsize, c.unique, int64_t{1} << 40);
  ASSERT_NE(t, nullptr);
  std::mt19937_64 rng(c.unique ? 7 : 11);
  Model md;
  uint64_t nextrow = 1;
  auto pick_existing = [&]() -> std::optional<Entry> {
    if (md.m.empty()) return std::nullopt;
    auto it = md.m.lower_bound({rng() % c.keyspace, 0});
    if (it == md.m.end()) it = md.m.begin();
    return *it;
  };
  auto fresh_key = [&]() {
    for (;;) {
      const uint64_t k = rng() % c.keyspace;
      if (!c.unique || !md.haskey(k)) return k;
    }
  };
  int splits_seen = 0;
  for (int i = 0; i < c.ops; ++i) {
    const unsigned r = static_cast<unsigned>(rng() % 1000);
    SCOPED_TRACE(std::to_string(i) + " op " + std::to_string(r) + " split " + std::to_string(t->split));
    if (r < 300) {
      // Insert: modes 0, 13 and 10 (the appending mode falls back to a search when the key is not in order).
      const uint32_t mode = r < 220 ? 0 : r < 260 ? 13 : 10;
      const uint64_t k = fresh_key(), row = nextrow++;
      ASSERT_EQ(put(k, row, mode), 0);
      md.m.insert({k, row});
    } else if (r < 340) {
      // Mode 8: an existing entry answers 1 unless it is the pending one, which comes back.
      auto e = (r & 1) && md.pend ? md.pend : pick_existing();
      if (!e) continue;
      const hs_rc_t rc = put(e->first, e->second, 8);
      if (md.pend && *md.pend == *e) {
        ASSERT_EQ(rc, 0);
        md.pend.reset();
      } else {
        ASSERT_EQ(rc, 1);
      }
    } else if (r < 350) {
      ASSERT_EQ(put(1, 1, 12), 0);
    } else if (r < 380) {
      // Mode 1: a new value at the cursor (unique trees), the same row otherwise.
      if (!md.cur || md.pend) {
        EXPECT_EQ(put(1, 1, 1), -1);
        continue;
      }
      const Entry old = *md.cur;
      const uint64_t v = c.unique ? nextrow++ : old.second;
      ASSERT_EQ(put(old.first, v, 1), 0);
      md.m.erase(old);
      md.m.insert({old.first, v});
      md.cur = Entry{old.first, v};
    } else if (r < 480) {
      // Delete by key: every equal entry, the cursor's marked pending.
      uint64_t k = (r & 1) ? rng() % c.keyspace : (pick_existing() ? pick_existing()->first : 0);
      int64_t n = 0;
      for (auto it = md.m.lower_bound({k, 0}); it != md.m.end() && it->first == k;) {
        if (md.cur && *md.cur == *it) {
          if (!md.pend) ++n;
          md.pend = *it;
          ++it;
        } else {
          it = md.m.erase(it);
          ++n;
        }
      }
      ASSERT_EQ(del(k), n > 0 ? 0 : 1);
    } else if (r < 530) {
      const hs_rc_t rc = btdelet(t, nullptr, 1);
      if (!md.cur) {
        ASSERT_EQ(rc, -1);
      } else if (md.pend) {
        ASSERT_EQ(rc, 1);
      } else {
        ASSERT_EQ(rc, 0);
        md.pend = md.cur;
      }
    } else if (r < 630) {
      // Lookup: an entry of the key other than the pending one.
      const uint64_t k = (r & 1) ? rng() % c.keyspace : (pick_existing() ? pick_existing()->first : 0);
      uint8_t kb[8];
      be(kb, k);
      bt_dbt_t kd{kb, 8}, vd{};
      const hs_rc_t rc = btget(t, &kd, &vd, 0);
      bool any = false;
      for (auto it = md.m.lower_bound({k, 0}); it != md.m.end() && it->first == k; ++it) {
        if (!md.pend || *md.pend != *it) any = true;
      }
      ASSERT_EQ(rc, any ? 0 : 1);
      if (rc == 0) {
        const Entry got{k, decode(vd.data)};
        EXPECT_TRUE(md.m.count(got) == 1 && (!md.pend || *md.pend != got));
      }
    } else if (r < 990) {
      // Cursor moves.
      int32_t op = r < 750 ? 7 : r < 830 ? 9 : r < 840 ? 3 : r < 850 ? 6 : 1;
      const uint64_t k = rng() % c.keyspace;
      std::optional<Entry> want;
      bool end = false;
      if ((op == 7 || op == 9) && !md.cur) op = op == 7 ? 3 : 6;
      if (op == 7 || op == 9) {
        auto it = md.m.find(*md.cur);
        ASSERT_NE(it, md.m.end());
        if (op == 7) {
          ++it;
          end = it == md.m.end();
        } else {
          end = it == md.m.begin();
          if (!end) --it;
        }
        if (!end) want = *it;
      } else {
        // Positioning passes over the pending entry, which goes once a position is found.
        auto skip = [&](std::set<Entry>::iterator it) {
          if (it != md.m.end() && md.pend && *it == *md.pend) ++it;
          return it;
        };
        std::set<Entry>::iterator it = md.m.end();
        if (op == 3) it = skip(md.m.begin());
        if (op == 1) it = skip(md.m.lower_bound({k, 0}));
        if (op == 6 && !md.m.empty()) {
          it = std::prev(md.m.end());
          if (md.pend && *it == *md.pend) it = it == md.m.begin() ? md.m.end() : std::prev(it);
        }
        if (it != md.m.end()) want = *it;
        end = !want;
        if (want) md.purge();
      }
      Entry got;
      int32_t exact = 0;
      const hs_rc_t rc = seq(op, &got, k, &exact);
      if (end) {
        ASSERT_EQ(rc, 1) << "op " << op;
      } else {
        ASSERT_EQ(rc, 0) << "op " << op;
        ASSERT_EQ(got, *want) << "op " << op;
        if (op == 1) {
          EXPECT_EQ(exact, got.first == k ? 1 : 0);
        }
        if (op == 7 || op == 9) md.purge();
        md.cur = got;
      }
    } else if (r < 997) {
      ASSERT_EQ(btsync(t, 0), 0);
    } else {
      // Close and open again: the pending deletion is carried out, the cursor is gone.
      ASSERT_EQ(btclose(t, -1, nullptr, 1), 0);
      t = nullptr;
      md.purge();
      md.cur.reset();
      reopen_update();
      ASSERT_NE(t, nullptr);
    }
    if (t->split) {
      ++splits_seen;
      t->split = 0;
    }
    // The cursor still names its entry, whatever moved it.
    if (md.cur) {
      auto e = at_cursor();
      ASSERT_TRUE(e.has_value());
      ASSERT_EQ(*e, *md.cur);
    }
  }
  EXPECT_GT(splits_seen, 100);
  // A last full comparison, then once more after a close and reopen.
  md.purge();
  std::vector<Entry> want(md.m.begin(), md.m.end());
  EXPECT_EQ(scan(), want);
  ASSERT_EQ(btclose(t, -1, nullptr, 1), 0);
  t = nullptr;
  reopen_update();
  EXPECT_EQ(scan(), want);
  // The tree grew at least three levels on these pages.
  bt_epos_t pos;
  uint32_t levels = 1;
  for (uint32_t pg = t->st->root;; ++levels) {
    uint8_t *p = btpgget(t->st, pg, BT_CK_INTERNAL | BT_CK_LEAF);
    ASSERT_NE(p, nullptr);
    const bool leaf = btkindof(p) == BT_PK_LEAF;
    const uint32_t child = leaf ? 0 : bt_get32(p, btslot(p, 0) + 4);
    btpgput(t->st, p, 0);
    if (leaf) break;
    pg = child;
  }
  (void)pos;
  EXPECT_GE(levels, 4u);
}

INSTANTIATE_TEST_SUITE_P(Trees, BtRandom,
                         ::testing::Values(RandomCase{"EqualKeys", false, 512, 3000, 500000},
                                           RandomCase{"UniqueKeys", true, 512, 1u << 30, 500000}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
