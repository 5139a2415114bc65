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

#include "bttest.h"

namespace {

using bttest::BtOps;
using bttest::Entry;
using bttest::be;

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
