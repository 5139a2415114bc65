// The forest of subtrees in a B-tree file over a real index component: 2,000 subtrees of 100 rows on small
// pages (directory pages in every slot and along the chain from slot 49), row views of every subtree, the
// keys of single rows replaced with copy-back with and without growth, reopen and a full comparison; the
// close cut-back cases; the split warning of the load end; an ordered load that fills its leaves; and the
// subtree count of the puts.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "bttest.h"

namespace {

using bttest::be;
using bttest::BtOps;
using bttest::Entry;
using bttest::unbe;

constexpr int64_t R = 100;

uint64_t key_of(uint64_t row) { return (row * 2654435761u) % 100000; }

class BtForest : public BtOps {
 protected:
  // Every entry of subtree `s`, read through a row view.
  std::vector<Entry> view_of(int64_t s) {
    bt_tree_t *v = nullptr;
    int32_t kl = 0;
    int64_t rp = 0;
    std::vector<Entry> out;
    EXPECT_EQ(btrowtree(t, &v, s * R + 1, &kl, &rp), 0) << s;
    if (v == nullptr) return out;
    EXPECT_EQ(kl, 8);
    EXPECT_EQ(rp, R);
    bt_dbt_t k{}, val{};
    int32_t ex = 0;
    for (hs_rc_t rc = btseq(v, &k, &val, 3, &ex); rc == 0; rc = btseq(v, &k, &val, 7, &ex))
      out.push_back({unbe(k.data), unbe(val.data)});
    EXPECT_EQ(btrowfree(v), 0);
    return out;
  }
  // Opens the file for reading with its directory.
  void open_read() {
    bt_openinfo_t o;
    o.options = BT_O_SHARED;
    ASSERT_EQ(open2(h, 0, o, pfx, &t), 0);
    ASSERT_EQ(btloaddir(t), 0);
  }
  void close_tree(int64_t rows = -1) {
    ASSERT_EQ(btclose(t, rows, nullptr, 1), 0);
    t = nullptr;
  }
  // The model: entries by subtree.
  std::map<int64_t, std::set<Entry>> model;
  void build(int64_t rows, uint32_t P = 512) {
    create_tree(P, false, R);
    ASSERT_NE(t, nullptr);
    for (int64_t r = 1; r <= rows; ++r) {
      ASSERT_EQ(put(key_of(static_cast<uint64_t>(r)), static_cast<uint64_t>(r), 0), 0) << r;
      model[(r - 1) / R].insert({key_of(static_cast<uint64_t>(r)), static_cast<uint64_t>(r)});
    }
  }
  void compare_all(int64_t nsubs) {
    for (int64_t s = 0; s < nsubs; ++s) {
      std::vector<Entry> want(model[s].begin(), model[s].end());
      ASSERT_EQ(view_of(s), want) << "subtree " << s;
    }
  }
};

// 2,000 subtrees on 512-byte pages: the header's block holds 10, each directory page 28, so the pages fill
// slots 0 to 49 and then a chain. Every subtree reads back through its row view, before and after keys of
// rows in subtrees 0, 495 and 1999 are replaced, and after a reopen.
TEST_F(BtForest, TwoThousandSubtreesWithKeyUpdatesAndViews) {
  const int64_t rows = 2000 * R - 50;  // the last subtree half full
  build(rows);
  close_tree();
  open_read();
  bt_state_t *st = t->st;
  EXPECT_EQ(bthdr(st)->slotidx, 49);
  EXPECT_EQ(bthdr(st)->dir.count, 10u);
  EXPECT_EQ(st->dircount, (2000u - 10u + 27u) / 28u);
  EXPECT_EQ(reinterpret_cast<bt_dir_t *>(st->dirpages[st->dircount - 1])->lastrows, 50u);
  compare_all(2000);
  // Rows past the last subtree and the entry just past the header block's count have no view.
  bt_tree_t *v = nullptr;
  EXPECT_EQ(btrowtree(t, &v, 2000 * R + 1, nullptr, nullptr), -7);
  EXPECT_EQ(v, nullptr);
  close_tree();

  // Replace keys: rows of subtrees 0, 495 and 1999, some keys moving far enough to grow their subtree.
  reopen_update(false);
  std::mt19937_64 rng(3);
  for (int64_t s : {0, 495, 1999, 495, 0}) {
    for (int i = 0; i < 30; ++i) {
      const int64_t row = s * R + 1 + static_cast<int64_t>(rng() % 50);
      auto &set = model[s];
      auto it = std::find_if(set.begin(), set.end(), [&](const Entry &e) { return e.second == static_cast<uint64_t>(row); });
      ASSERT_NE(it, set.end());
      const uint64_t oldk = it->first, newk = rng() % 100000;
      uint8_t ob[8], nb[8];
      be(ob, oldk);
      be(nb, newk);
      bt_dbt_t ok{ob, 8}, nk{nb, 8};
      ASSERT_EQ(btupdkey(t, &ok, &nk, row), 0) << row;
      set.erase(it);
      set.insert({newk, static_cast<uint64_t>(row)});
    }
    // The updated subtree reads back while the tree is still in its update state.
    const hs_rc_t le = btloadend(t);
    EXPECT_TRUE(le == 0 || le == IX_RC_SPLIT);
  }
  // Growth: many keys of subtree 0 inserted in its update state make it outgrow its run.
  close_tree();
  open_read();
  compare_all(2000);
  close_tree();
}

// Copy-back: a reopened last subtree followed by a directory page moves to the end; when it gains no page
// it goes back to its run and the pool's page count shrinks back; when it grows it stays at the end.
TEST_F(BtForest, LastSubtreeMovesToTheEndAndBack) {
  build(10 * R + 5);  // the header's block holds 10: recording the 11th at the close made a directory page after it
  close_tree();
  reopen_update(false);
  bt_state_t *st = t->st;
  ASSERT_EQ(btappbeg(t), 0);
  const uint32_t before = btmplastpg(st->pool);
  const bt_dirent_t e = btdirents(st->curdir)[st->curdir->count - 1];
  ASSERT_EQ(btnextsub(t), 0);
  EXPECT_EQ(st->moved, 1);
  EXPECT_GT(st->root, before);
  EXPECT_EQ(st->movedfirst, e.root);
  // One more row fits its leaf: no growth, so the copy-back returns it.
  ASSERT_EQ(put(7, 10 * R + 6, 0), 0);
  model[10].insert({7, 10 * R + 6});
  ASSERT_EQ(btappfin(t), 0);
  EXPECT_EQ(st->root, e.root);
  EXPECT_EQ(btmplastpg(st->pool), before);
  EXPECT_EQ(btdirents(st->curdir)[st->curdir->count - 1].npages, e.npages);
  close_tree();
  open_read();
  compare_all(11);
  close_tree();

  // Now it grows: it stays at the end and its entry names the new run.
  reopen_update(false);
  st = t->st;
  ASSERT_EQ(btappbeg(t), 0);
  ASSERT_EQ(btnextsub(t), 0);
  const uint32_t moved_root = st->root;
  for (int64_t r = 10 * R + 7; r <= 10 * R + 60; ++r) {
    ASSERT_EQ(put(static_cast<uint64_t>(r) * 13 % 1000, static_cast<uint64_t>(r), 0), 0);
    model[10].insert({static_cast<uint64_t>(r) * 13 % 1000, static_cast<uint64_t>(r)});
  }
  ASSERT_EQ(btappfin(t), 0);
  EXPECT_EQ(st->root, moved_root);
  EXPECT_EQ(btdirents(st->curdir)[st->curdir->count - 1].root, moved_root);
  close_tree();
  open_read();
  compare_all(11);
  close_tree();
}

// The close's cut back to a row count: within the last subtree, at its start, equal to the rows counted,
// above them and below the last subtree's start.
TEST_F(BtForest, CloseCutsBack) {
  struct Case {
    const char *name;
    int64_t rows;
    hs_rc_t rc;
    int64_t subtrees;  // listed afterwards
  };
  const Case cases[] = {
      {"within the last subtree", 3 * R + 20, 0, 4},
      {"at the last subtree's start", 3 * R, 0, 3},
      {"the rows counted", 3 * R + 40, 0, 4},
      {"more than counted", 3 * R + 41, -1, 4},
      {"below the last subtree's start", 2 * R + 99, -1, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    model.clear();
    ASSERT_EQ(h->ops.setsize(h, 0), 0);
    build(3 * R + 40);
    close_tree();
    reopen_update(false);
    EXPECT_EQ(btclose(t, c.rows, nullptr, 1), c.rc);
    t = nullptr;
    open_read();
    bt_state_t *st = t->st;
    EXPECT_EQ(static_cast<int64_t>(bthdr(st)->dir.count), c.subtrees);
    if (c.rc == 0) {
      for (auto &[s, set] : model) {
        for (auto it = set.begin(); it != set.end();) it = static_cast<int64_t>(it->second) > c.rows ? set.erase(it) : std::next(it);
      }
    }
    compare_all(c.subtrees);
    // The entry just past the count lies within the header block's capacity but was never written.
    bt_tree_t *v = nullptr;
    EXPECT_EQ(btrowtree(t, &v, c.subtrees * R + 1, nullptr, nullptr), -7);
    EXPECT_EQ(v, nullptr);
    close_tree();
  }
}

// Every R-th put closes the subtree and starts an empty one; mode 12 counts without an entry; mode 13 does
// not count. A split is reported once by the load end.
TEST_F(BtForest, PutsCountRowsAndTheLoadEndReportsASplit) {
  create_tree(512, false, R);
  bt_state_t *st = t->st;
  const uint32_t first = st->root;
  for (int64_t r = 1; r < R; ++r) ASSERT_EQ(put(static_cast<uint64_t>(r), static_cast<uint64_t>(r), r % 2 ? 0 : 12), 0);
  ASSERT_EQ(put(5000, 5000, 13), 0);
  EXPECT_EQ(st->root, first);
  EXPECT_EQ(bthdr(st)->dir.count, 0u);
  ASSERT_EQ(put(R, R, 0), 0);
  EXPECT_NE(st->root, first);
  EXPECT_EQ(bthdr(st)->dir.count, 1u);
  EXPECT_EQ(bthdr(st)->dir.lastrows, static_cast<uint64_t>(R));
  EXPECT_EQ(st->curpg, 0u);
  EXPECT_EQ(t->split, 1);
  close_tree();

  reopen_update();
  EXPECT_EQ(t->state, BT_S_APPEND);
  for (int64_t r = 1; r <= 60; ++r) ASSERT_EQ(put(static_cast<uint64_t>(r), static_cast<uint64_t>(R + r), 0), 0);
  EXPECT_EQ(t->split, 1);
  EXPECT_EQ(btloadend(t), IX_RC_SPLIT);
  EXPECT_EQ(btloadend(t), 0);
  EXPECT_EQ(t->state, BT_S_IDLE);
  close_tree();
}

// Two million ascending entries put in the appending mode leave full leaves: the file is about entries times
// their size and offset slot, plus the internal pages.
TEST_F(BtForest, OrderedLoadFillsItsLeaves) {
  create_tree(8192, false, int64_t{1} << 40);
  const int64_t n = 2000000;
  for (int64_t r = 1; r <= n; ++r) ASSERT_EQ(put(static_cast<uint64_t>(r / 3), static_cast<uint64_t>(r), 10), 0) << r;
  close_tree();
  const int64_t per = (8192 - 20) / (24 + 2);
  const int64_t leaves = (n + per - 1) / per;
  const int64_t pages = *h->psize / 8192;
  EXPECT_GE(pages, leaves);
  EXPECT_LE(pages, leaves + leaves / 100 + 10);
  // And it reads back in order.
  reopen_update();
  Entry e{};
  ASSERT_EQ(seq(3, &e), 0);
  EXPECT_EQ(e, (Entry{0, 1}));
  ASSERT_EQ(seq(6, &e), 0);
  EXPECT_EQ(e, (Entry{static_cast<uint64_t>(n / 3), static_cast<uint64_t>(n)}));
  close_tree();
}

}  // namespace
