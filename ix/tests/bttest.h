// Helpers of the B-tree record-operation tests: a table with an index on its 8-byte ID column, trees made and
// opened again on its component, puts, deletes and cursor moves on 8-byte big-endian keys.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "btmpool.h"
#include "btree.h"
#include "ixrc.h"
#include "ixtest.h"

namespace bttest {

using Entry = std::pair<uint64_t, uint64_t>;  // key, row (or value)

inline void be(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint64_t unbe(const void *q) {
  const auto *p = static_cast<const uint8_t *>(q);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t host(const void *q) {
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

}  // namespace bttest
