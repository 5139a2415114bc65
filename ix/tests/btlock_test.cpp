// The lock between processes on a B-tree file of a concurrent-access table: another process changes the
// tree and releases; this process's next lock learns of it (519), reads the header and directory again, and
// its cursor goes on after the key and value it returned last.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bttest.h"

namespace {

using bttest::be;
using bttest::Entry;
using bttest::unbe;

const ix_prefix_t kGlobal = {IX_MAGIC, IX_KIND_GLOBAL, int64_t{1} << 40, 8, IX_STATE_BUILD};

class BtShared : public ixtest::TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    alarm(240);  // a lock that is never released ends the test instead of hanging it
  }
  void TearDown() override {
    alarm(0);
    TableTest::TearDown();
  }
  static da_openreq_t req(int mode) {
    da_openreq_t r = datest::request("sh", mode);
    r.org = 1;
    return r;
  }
  // The concurrent-access table with an index on ID.
  void make_table() {
    da_namestr_t v[3];
    columns(v);
    da_openreq_t r = req(1);
    r.dmrows = 100;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 3, v), 0);
    const int32_t id[1] = {1};
    ASSERT_EQ(dacridx(fid, "ix", 2, DA_IXF_IDX, 1, id), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  static hs_rc_t open_tree(da_ixh_t *h, uint32_t options, bt_tree_t **t) {
    bt_openinfo_t o;
    o.options = options;
    hs_rc_t rc = btopen(h, 0, &o, &kGlobal, t, 0);
    if (rc != 0) return rc;
    if ((rc = btlock(*t, 0)) != 0) return rc;
    rc = btopen(h, 0, &o, &kGlobal, t, 1);
    if (rc != 0) return rc;
    if ((rc = btlock(*t, 2)) != 0) return rc;
    return btloaddir(*t);
  }
  static hs_rc_t put(bt_tree_t *t, uint64_t key, uint64_t row) {
    uint8_t k[8];
    be(k, key);
    bt_dbt_t kd{k, 8}, vd{&row, 8};
    return btput(t, &kd, &vd, 0);
  }
  static hs_rc_t seq(bt_tree_t *t, int32_t op, Entry *e) {
    bt_dbt_t k{}, v{};
    int32_t ex = 0;
    hs_rc_t rc = btseq(t, &k, &v, op, &ex);
    if (rc == 0) *e = {unbe(k.data), unbe(v.data)};
    return rc;
  }
};

TEST_F(BtShared, AnotherProcessesChangeIsReadAgainAndTheCursorGoesOn) {
  make_table();
  // A global tree of keys 0, 10, ..., 990 (rows 1 to 100).
  {
    da_fid_t *w = nullptr;
    da_openreq_t r = req(2);
    ASSERT_EQ(daropen(lib, &r, nullptr, &w), 0);
    da_ixh_t *h = nullptr;
    ASSERT_EQ(daopidx(w, "ix", 2, DA_IXO_DIRECT, &h), 0);
    ASSERT_NE(h->ops.lock, nullptr);
    bt_openinfo_t o;
    o.options = BT_O_BUILD;
    o.vallen = 8;
    o.rowsper = uint64_t{1} << 40;
    bt_tree_t *t = nullptr;
    ASSERT_EQ(btopen(h, BT_OPEN_CREATE, &o, &kGlobal, &t, 0), 0);
    ASSERT_EQ(btopen(h, BT_OPEN_CREATE, &o, &kGlobal, &t, 1), 0);
    uint8_t user[256] = {1, 2, 3};
    ASSERT_EQ(btuserpg(t, user, 0), 0);
    EXPECT_EQ(t->st->root, 2u);  // the user page is page 1
    for (uint64_t i = 0; i < 100; ++i) ASSERT_EQ(put(t, i * 10, i + 1), 0);
    ASSERT_EQ(btclose(t, -1, nullptr, 1), 0);
    ASSERT_EQ(h->ops.flush(h, 0), 0);  // the component's size reaches the table's records
    ASSERT_EQ(daclidx(h, 0), 0);
    ASSERT_EQ(darclos(w), 0);
  }
  // This process reads: its cursor stops at (40, row 5).
  da_fid_t *rf = nullptr;
  da_openreq_t r = req(0);
  // The open check notes the index the test built by hand (515, a warning).
  const hs_rc_t orc = daropen(lib, &r, nullptr, &rf);
  ASSERT_TRUE(orc == 0 || orc == DA_RC_IDXCHECK) << orc;
  ASSERT_NE(rf, nullptr);
  da_ixh_t *rh = nullptr;
  ASSERT_EQ(daopidx(rf, "ix", 2, DA_IXO_RDONLY, &rh), 0);
  bt_tree_t *t = nullptr;
  ASSERT_EQ(open_tree(rh, BT_O_SHARED, &t), 0);
  uint8_t user[256] = {};
  ASSERT_EQ(btuserpg(t, user, 1), 0);
  EXPECT_EQ(user[2], 3);
  ASSERT_EQ(btlock(t, 0), 0);
  Entry e{};
  ASSERT_EQ(seq(t, 3, &e), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(seq(t, 7, &e), 0);
  EXPECT_EQ(e, (Entry{40, 5}));
  ASSERT_EQ(btlock(t, 2), 0);
  const uint32_t pages_before = btdirents(&bthdr(t->st)->dir)[0].npages;

  // Another process adds entries around the cursor and many more, so that pages split, then releases.
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const std::string libdir = dir;
  pid_t pid = fork();
  if (pid == 0) {
    int code = [&]() -> int {
      da_libparm_t lp;
      lp.path = libdir;
      da_lib_t *l2 = nullptr;
      if (daoplib(&lp, &l2) != 0) return 1;
      da_fid_t *w = nullptr;
      da_openreq_t r2 = req(2);
      const hs_rc_t orc2 = daropen(l2, &r2, nullptr, &w);
      if ((orc2 != 0 && orc2 != DA_RC_IDXCHECK) || w == nullptr) return 2;
      da_ixh_t *h = nullptr;
      if (daopidx(w, "ix", 2, DA_IXO_DIRECT, &h) != 0) return 3;
      bt_tree_t *a = nullptr;
      if (open_tree(h, BT_O_UPDATE, &a) != 0) return 4;
      if (btlock(a, 1) != 0) return 5;
      if (put(a, 40, 1006) != 0 || put(a, 35, 1005) != 0) return 6;
      for (uint64_t k = 41; k <= 44; ++k)
        if (put(a, k, 1000 + k) != 0) return 7;
      for (uint64_t k = 0; k < 2000; ++k)
        if (put(a, 1000 + k, 2000 + k) != 0) return 8;
      if (btsync(a, 0) != 0) return 9;
      if (btloadend(a) != IX_RC_SPLIT) return 10;
      if (h->ops.flush != nullptr && h->ops.flush(h, 0) != 0) return 11;
      if (btlock(a, 2) != 0) return 12;
      btfree(a);
      daclidx(h, 0);
      darclos(w);
      dafrlib(l2);
      return 0;
    }();
    char c = static_cast<char>(code);
    if (write(done[1], &c, 1) != 1) _exit(99);
    _exit(code);
  }
  char c = 1;
  ASSERT_EQ(read(done[0], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  close(done[0]);
  close(done[1]);

  // The next lock learns of the change: the tree is read again, its directory entry names the grown run.
  ASSERT_EQ(btlock(t, 0), 0);
  EXPECT_TRUE(t->st->flags & BT_F_REOPENED);
  EXPECT_GT(btdirents(&bthdr(t->st)->dir)[0].npages, pages_before);
  // The cursor goes on after (40, 5): the new equal key with a higher row first, then the rest.
  std::vector<Entry> got, want = {{40, 1006}, {41, 1041}, {42, 1042}, {43, 1043}, {44, 1044}};
  for (uint64_t i = 5; i < 100; ++i) want.push_back({i * 10, i + 1});
  for (uint64_t k = 0; k < 2000; ++k) want.push_back({1000 + k, 2000 + k});
  std::sort(want.begin(), want.end());
  for (hs_rc_t rc = seq(t, 7, &e); rc == 0; rc = seq(t, 7, &e)) got.push_back(e);
  EXPECT_EQ(got, want);
  // The other process's entry before the cursor's place is there too.
  uint8_t k35[8];
  be(k35, 35);
  bt_dbt_t kd{k35, 8}, vd{};
  int32_t ex = 0;
  ASSERT_EQ(btseq(t, &kd, &vd, 1, &ex), 0);
  EXPECT_EQ(ex, 1);
  EXPECT_EQ(unbe(vd.data), 1005u);
  ASSERT_EQ(btlock(t, 2), 0);
  btfree(t);
  ASSERT_EQ(daclidx(rh, 0), 0);
  ASSERT_EQ(darclos(rf), 0);
}

}  // namespace

namespace {

// On a file with the lock operation, a row's key replaced in a subtree followed by others moves that subtree
// to the end; the release that ends the update copies it back into its run before the lock goes.
TEST_F(BtShared, ReleaseCopiesAMovedSubtreeBack) {
  make_table();
  da_fid_t *w = nullptr;
  da_openreq_t r = req(2);
  ASSERT_EQ(daropen(lib, &r, nullptr, &w), 0);
  da_ixh_t *h = nullptr;
  ASSERT_EQ(daopidx(w, "ix", 2, DA_IXO_DIRECT, &h), 0);
  const ix_prefix_t seg = {IX_MAGIC, IX_KIND_BTREE, 100, 8, IX_STATE_BUILD};
  bt_openinfo_t o;
  o.pgsize = 512;
  o.options = BT_O_BUILD;
  o.vallen = 8;
  o.rowsper = 100;
  bt_tree_t *t = nullptr;
  ASSERT_EQ(btopen(h, BT_OPEN_CREATE, &o, &seg, &t, 0), 0);
  ASSERT_EQ(btopen(h, BT_OPEN_CREATE, &o, &seg, &t, 1), 0);
  for (uint64_t row = 1; row <= 350; ++row) ASSERT_EQ(put(t, row % 97, row), 0);
  ASSERT_EQ(btclose(t, -1, nullptr, 1), 0);
  t = nullptr;
  bt_openinfo_t u;
  u.options = BT_O_UPDATE;
  ASSERT_EQ(btopen(h, 0, &u, &seg, &t, 0), 0);
  ASSERT_EQ(btopen(h, 0, &u, &seg, &t, 1), 0);
  ASSERT_EQ(btloaddir(t), 0);
  bt_state_t *st = t->st;
  const bt_dirent_t first = btdirents(&bthdr(st)->dir)[0];
  const uint32_t pages = btmplastpg(st->pool);
  // Row 5's key 5 becomes 6: its subtree (the first) moves to the end for the change and comes back.
  uint8_t ok[8], nk[8];
  be(ok, 5);
  be(nk, 6);
  bt_dbt_t okd{ok, 8}, nkd{nk, 8};
  const hs_rc_t rc = btupdkey(t, &okd, &nkd, 5);
  EXPECT_TRUE(rc == 0) << rc;
  EXPECT_EQ(t->state, BT_S_IDLE);
  EXPECT_EQ(st->root, first.root);
  EXPECT_EQ(btdirents(&bthdr(st)->dir)[0].root, first.root);
  EXPECT_EQ(btdirents(&bthdr(st)->dir)[0].npages, first.npages);
  EXPECT_EQ(btmplastpg(st->pool), pages);
  // The first subtree holds row 5 under key 6 now, and no entry of key 5 for it.
  bt_tree_t *v = nullptr;
  ASSERT_EQ(btrowtree(t, &v, 5, nullptr, nullptr), 0);
  std::vector<Entry> got;
  Entry e{};
  for (hs_rc_t s = seq(v, 3, &e); s == 0; s = seq(v, 7, &e)) got.push_back(e);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_NE(std::find(got.begin(), got.end(), Entry{6, 5}), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), Entry{5, 5}), got.end());
  ASSERT_EQ(btrowfree(v), 0);
  ASSERT_EQ(btclose(t, -1, nullptr, 1), 0);
  ASSERT_EQ(daclidx(h, 0), 0);
  ASSERT_EQ(darclos(w), 0);
}

}  // namespace
