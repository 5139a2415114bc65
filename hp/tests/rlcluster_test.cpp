// Cluster tables in the record-level lock layer: one storage open of a monthly cluster shared by two
// connections (threads standing for them), each wrapper with member views of its own over the cluster's
// members under the cluster's access lock; sharing locks taken through a member view given back by the
// cluster's close; a cluster index built through the index wrapper, whose member copies reach the members'
// index handles; and a caller's layout that follows an index created through its wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../../sda/tests/dataset.h"
#include "dacdf.h"
#include "dacix.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hskernel.h"
#include "rllwrap.h"
#include "rltest.h"
#include "zdate.h"

namespace {

constexpr int32_t kRowLen = 16;  // ID numeric 8, TAG character 8
const int32_t kId[1] = {1};

double month_mid(int k) { return zmdy(1 + k % 12, 15, 2020 + k / 12); }

da_openreq_t request(const char *name, int mode) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  return r;
}

struct Cols {
  da_namestr_t v[2];
  Cols() {
    static const char *names[2] = {"ID", "TAG"};
    const uint8_t types[2] = {DA_VT_NUM, DA_VT_CHAR};
    for (int i = 0; i < 2; ++i) {
      dataset::column(v[i], names[i], types[i], 8 * i, 8, i + 1);
    }
  }
};

void write_ids(da_fid_t *f, int64_t first, int n) {
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(static_cast<size_t>(n) * kRowLen, ' ');
  for (int i = 0; i < n; ++i) {
    const double d = static_cast<double>(first + i);
    std::memcpy(buf.data() + static_cast<size_t>(i) * kRowLen, &d, 8);
  }
  da_iovec_t el;
  el.buf = buf.data();
  el.count = n;
  el.pos = f->hdr->rows + 1;
  ASSERT_EQ(DASETBUF(cb, &el, n * kRowLen), 0);
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
}

std::vector<int64_t> read_ids(da_fid_t *f) {
  std::vector<int64_t> out;
  da_iocb_t *cb = nullptr;
  EXPECT_EQ(DAGETIOCB(f, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
  if (cb == nullptr) return out;
  std::vector<uint8_t> buf(16 * kRowLen);
  da_iovec_t el;
  el.buf = buf.data();
  EXPECT_EQ(DASETBUF(cb, &el, 16 * kRowLen), 0);
  el.pos = 1;
  for (int guard = 0; guard < 100000; ++guard) {
    el.count = 16;
    if (DAREADV(cb, 1) != 0 || el.count <= 0) break;
    for (int32_t i = 0; i < el.count; ++i) {
      double d;
      std::memcpy(&d, buf.data() + static_cast<size_t>(i) * kRowLen, 8);
      out.push_back(static_cast<int64_t>(d));
    }
    el.pos = -1;
  }
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  return out;
}

class RlCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    rltest::start();
    if (HasFatalFailure()) return;
    const int32_t config[2] = {4, 0};
    ASSERT_EQ(rlinit(config), 0);
    da_libparm_t lp;
    lp.path = tmp.path;
    ASSERT_EQ(rllibopen(&lp, &lib), 0);
  }
  void TearDown() override {
    if (lib != nullptr) {
      EXPECT_EQ(lib->ops.frlib(lib), 0);
    }
  }
  // Monthly cluster CL made through the storage library: one member per entry of `per`, rows 1.. in order.
  void make_cluster(const std::vector<int> &per) {
    da_lib_t *store = rlstorelib(lib);
    da_openreq_t r = request("CL", 1);
    r.options = DA_COPT_CLUSTER | DA_COPT_MONTHLY;
    r.nslots = static_cast<int32_t>(per.size());
    r.partdate = month_mid(0);
    r.dmrows = 64;
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(store, &r, nullptr, &f), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(f, 2, c.v), 0);
    ASSERT_EQ(DACLOSE(f), 0);
    int64_t id = 1;
    for (size_t k = 0; k < per.size(); ++k) {
      da_openreq_t o = request("CL", 2);
      o.partdate = month_mid(static_cast<int>(k));
      ASSERT_EQ(DAOPEN(store, &o, nullptr, &f), 0);
      write_ids(f, id, per[k]);
      id += per[k];
      ASSERT_EQ(DACLOSE(f), 0);
    }
    total = id - 1;
  }
  da_fid_t *open(const char *name, int mode) {
    da_openreq_t r = request(name, mode);
    da_fid_t *f = nullptr;
    EXPECT_EQ(lib->ops.daopen(lib, &r, nullptr, &f), 0) << name << " " << mode;
    return f;
  }
  static bool access_free(rl_shrfid_t *m) {
    auto *l = static_cast<qv_lock_t *>(m->access);
    if (hsklockget(l, 1, 0) != QV_OK) return false;
    hsklockput(l);
    return true;
  }
  rltest::TmpDir tmp;
  rl_shrlib_t *lib = nullptr;
  int64_t total = 0;
};

// Two connections share one storage open of the cluster; each wrapper has its own member views over the
// same member handles; information code 5 hands out the caller's view, a slot outside the members none.
TEST_F(RlCluster, TwoConnectionsShareTheClusterThroughMemberViews) {
  make_cluster({10, 7, 12});
  if (HasFatalFailure()) return;
  da_fid_t *a = open("CL", 2);
  ASSERT_NE(a, nullptr);
  da_fid_t *b = nullptr;
  rltest::Thread tb([&] { b = open("cl", 0); });
  tb.join();
  ASSERT_NE(b, nullptr);
  auto *wa = static_cast<rl_fdwrap_t *>(a), *wb = static_cast<rl_fdwrap_t *>(b);
  EXPECT_EQ(wa->shr, wb->shr);
  EXPECT_EQ(wa->store, wb->store);
  EXPECT_EQ(wa->kind, RL_KIND_CLUSTER);
  ASSERT_EQ(wa->nviews, 3);
  ASSERT_EQ(wb->nviews, 3);
  da_cfcb_t *c = wa->store->cfcb;
  ASSERT_NE(c, nullptr);
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    rl_fdwrap_t *va = wa->views[i], *vb = wb->views[i];
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    EXPECT_NE(va, vb);
    EXPECT_EQ(va->kind, RL_KIND_VIEW);
    EXPECT_EQ(va->store, c->mems[static_cast<size_t>(i)].fid);
    EXPECT_EQ(vb->store, va->store);
    EXPECT_EQ(va->shr, wa->shr);
    EXPECT_EQ(va->cluster, wa);
    EXPECT_EQ(vb->cmode, 0);
    uint8_t rec[96] = {};
    std::memcpy(rec, &i, 4);
    ASSERT_EQ(DAINFO(b, 5, rec, nullptr), 0);
    da_fid_t *got = nullptr;
    int64_t first = 0, last = 0;
    std::memcpy(&got, rec + 64, sizeof got);
    std::memcpy(&first, rec + 72, 8);
    std::memcpy(&last, rec + 80, 8);
    EXPECT_EQ(got, vb);
    EXPECT_EQ(first, c->mems[static_cast<size_t>(i)].first);
    EXPECT_EQ(last, c->mems[static_cast<size_t>(i)].last);
    // A member view is a member of its own: its member 0 is itself.
    int64_t self[4] = {};
    ASSERT_EQ(DAINFO(va, 5, self, nullptr), 0);
    EXPECT_EQ(self[1], reinterpret_cast<intptr_t>(va));
  }
  for (int32_t i : {3, -1}) {
    uint8_t rec[96] = {};
    std::memcpy(rec, &i, 4);
    std::memset(rec + 64, 0x11, 8);
    EXPECT_EQ(DAINFO(a, 5, rec, nullptr), RL_RC_BADARG);
    da_fid_t *got = reinterpret_cast<da_fid_t *>(1);
    int64_t first = 0;
    std::memcpy(&got, rec + 64, sizeof got);
    std::memcpy(&first, rec + 72, 8);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(first, -1);
  }
  // Rows appended by one connection are read by the other, through the cluster and through a view.
  write_ids(a, total + 1, 5);
  std::vector<int64_t> seen, second;
  rltest::Thread tr([&] {
    seen = read_ids(b);
    second = read_ids(wb->views[1]);
  });
  tr.join();
  std::vector<int64_t> want(static_cast<size_t>(total + 5));
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i) + 1;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(second, (std::vector<int64_t>{11, 12, 13, 14, 15, 16, 17}));
  // A cluster has no layouts of its own.
  const int32_t out = 2;
  EXPECT_EQ(DASETLAYOUT(a, 1, &out), RL_RC_UNSUPP);
  EXPECT_EQ(DACLOSE(a), 0);
  EXPECT_EQ(lib->members->opencnt, 1);
  rltest::Thread tc([&] { EXPECT_EQ(DACLOSE(b), 0); });
  tc.join();
  EXPECT_EQ(lib->members, nullptr);
}

// A sharing lock taken through a member view holds the cluster's access lock; the cluster's close gives it
// back (with an assertion line), so another connection's changes are not held off for ever.
// The grid values of the wrapper's force slot reach the shared cluster: its grid flag and count (kept behind
// the cluster's saved totals) are set and cleared, and read back from its descriptor file.
TEST_F(RlCluster, GridValuesSetTheSharedClustersMembership) {
  make_cluster({3, 4});
  da_fid_t *a = open("CL", 0);
  ASSERT_NE(a, nullptr);
  da_cfcb_t *c = static_cast<rl_fdwrap_t *>(a)->store->cfcb;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(DAFLUSH(a, 999), 0);
  EXPECT_EQ(DAFLUSH(a, 999), 0);
  EXPECT_EQ(c->hdr.gridrefs, 2u);
  EXPECT_NE(c->hdr.flags & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(DAFLUSH(a, static_cast<uint32_t>(-999)), 0);
  EXPECT_EQ(DACLOSE(a), 0);
  da_lib_t *store = rlstorelib(lib);
  da_openreq_t r = request("CL", 0);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(store, &r, nullptr, &f), 0);
  EXPECT_EQ(f->cfcb->hdr.gridrefs, 1u);
  EXPECT_NE(f->cfcb->hdr.flags & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(f->cfcb->hdr.rows, total);  // the saved totals beside the count are intact
  EXPECT_EQ(DACLOSE(f), 0);
}

TEST_F(RlCluster, CloseGivesBackHoldsOfMemberViews) {
  make_cluster({4, 4});
  if (HasFatalFailure()) return;
  da_fid_t *a = open("CL", 2);
  ASSERT_NE(a, nullptr);
  da_fid_t *b = open("CL", 2);
  ASSERT_NE(b, nullptr);
  auto *wa = static_cast<rl_fdwrap_t *>(a);
  rl_shrfid_t *m = wa->shr;
  ASSERT_EQ(DASETSHARE(wa->views[1], DA_SHRUPDATE), 0);
  EXPECT_FALSE(access_free(m));
  testing::internal::CaptureStdout();
  EXPECT_EQ(DACLOSE(a), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Assertion failed: rllwrap/"), std::string::npos);
  EXPECT_TRUE(access_free(m));
  EXPECT_EQ(DACLOSE(b), 0);
}

// A cluster index built through the index wrapper: its member copies reach the cluster handle's member
// handles, are never finished by themselves, and the index reads back every row; member views refuse index
// changes of their own.
TEST_F(RlCluster, IndexWrapperWithMemberCopies) {
  make_cluster({30, 20, 25});
  if (HasFatalFailure()) return;
  da_fid_t *a = open("CL", 4);
  ASSERT_NE(a, nullptr);
  auto *wa = static_cast<rl_fdwrap_t *>(a);
  const da_idxname_t ix = [] {
    da_idxname_t n;
    n.len = 2;
    std::memcpy(n.name, "ix", 2);
    return n;
  }();
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(a, &ix, 0x240, 1, kId, nullptr, nullptr, 16, &h), 0);
  auto *u = static_cast<rl_ixupd_t *>(h);
  ASSERT_EQ(u->ncopies, 3);
  for (int32_t i = 0; i < 3; ++i) {
    ix_upd_t *copy = h->updself(h, i);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<rl_ixupd_t *>(copy)->shared, u->shared->updself(u->shared, i));
    EXPECT_EQ(copy->updself(copy, 0), copy);
  }
  EXPECT_EQ(h->updself(h, 3), nullptr);
  ix_upd_t *second = h->updself(h, 1);
  ix_stat_t st;
  testing::internal::CaptureStdout();
  EXPECT_EQ(second->IXFINISH(second, 20, &st), RL_RC_IXUNSUPP);
  EXPECT_EQ(second->IXABORT(second), RL_RC_IXUNSUPP);
  testing::internal::GetCapturedStdout();
  std::vector<uint8_t> rows(static_cast<size_t>(total) * kRowLen, ' ');
  for (int64_t r = 0; r < total; ++r) {
    const double d = static_cast<double>((r * 7) % 11);
    std::memcpy(rows.data() + r * kRowLen, &d, 8);
  }
  // The first 30 rows through the cluster wrapper (split over the members), the second member's own rows
  // through its copy as member rows 1..20... the rest through the wrapper again.
  int32_t k = 30;
  ASSERT_EQ(h->IXADD(h, rows.data(), 1, &k), 0);
  k = 20;
  ASSERT_EQ(second->IXADD(second, rows.data() + 30 * kRowLen, 1, &k), 0);
  k = 25;
  ASSERT_EQ(h->IXADD(h, rows.data() + 50 * kRowLen, 51, &k), 0);
  ASSERT_EQ(h->IXFINISH(h, total, &st), 0);
  EXPECT_EQ(wa->shr->indexes, nullptr);
  // Every row comes back once, in key order.
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(a, &ix, 0, 1, nullptr, &f), 0);
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  std::vector<int64_t> got(256);
  int32_t n = 256;
  ASSERT_EQ(f->IXGGETPNT(f, nullptr, nullptr, got.data(), &n), 0);
  ASSERT_EQ(n, total);
  got.resize(static_cast<size_t>(n));
  std::vector<int64_t> want(static_cast<size_t>(total));
  for (int64_t r = 1; r <= total; ++r) want[static_cast<size_t>(r - 1)] = r;
  std::stable_sort(want.begin(), want.end(), [](int64_t x, int64_t y) { return (x - 1) * 7 % 11 < (y - 1) * 7 % 11; });
  EXPECT_EQ(got, want);
  EXPECT_EQ(ixclose(f), 0);
  // A member view opens the member's index for reading, but changes it only through the cluster.
  ASSERT_EQ(ixopen(wa->views[0], &ix, 0, 1, nullptr, &f), 0);
  EXPECT_EQ(ixclose(f), 0);
  ix_upd_t *vh = nullptr;
  EXPECT_EQ(ixappnd(wa->views[0], &ix, 0, nullptr, 16, &vh), RL_RC_UNSUPP);
  EXPECT_EQ(DACLOSE(a), 0);
}

// An index created through a wrapper whose layout points at the table's index lists: the layout follows
// the new index.
TEST_F(RlCluster, LayoutFollowsAnIndexCreatedThroughItsWrapper) {
  da_openreq_t r = request("t", 1);
  r.dmrows = 64;
  da_fid_t *t = nullptr;
  ASSERT_EQ(lib->ops.daopen(lib, &r, nullptr, &t), 0);
  Cols c;
  ASSERT_EQ(DADEFVARS(t, 2, c.v), 0);
  write_ids(t, 1, 10);
  ASSERT_EQ(DACLOSE(t), 0);
  da_fid_t *a = open("t", 4);
  ASSERT_NE(a, nullptr);
  auto *wa = static_cast<rl_fdwrap_t *>(a);
  const int32_t out = 2;
  ASSERT_EQ(DASETLAYOUT(a, 1, &out), 0);
  ASSERT_NE(wa->mylayout, nullptr);
  EXPECT_EQ(wa->mylayout->nidx, 0);
  const da_idxname_t ix = [] {
    da_idxname_t n;
    n.len = 2;
    std::memcpy(n.name, "ix", 2);
    return n;
  }();
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(a, &ix, 0x240, 1, kId, nullptr, nullptr, 16, &h), 0);
  EXPECT_EQ(wa->mylayout->nidx, 1);
  EXPECT_EQ(wa->mylayout->idxnames, wa->store->fcb->idxnames.data());
  EXPECT_EQ(wa->mylayout->colidx, wa->store->fcb->colidx.data());
  ix_stat_t st;
  EXPECT_EQ(h->IXFINISH(h, 10, &st), 0);
  EXPECT_EQ(DACLOSE(a), 0);
}

}  // namespace
