// Dynamic clusters made of existing tables: member entries (lock and update open), the create with its slot
// registration and recovery, and the row ranges a later open of the cluster gives each member.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacdfgrid.h"
#include "damlock.h"
#include "ixfile.h"

using namespace dactest;

namespace {

class DynCluster : public datest::LibTest {
 protected:
  void TearDown() override {
    dacslotreghook = nullptr;
    datest::LibTest::TearDown();
  }
  // A plain table `name` of the test columns holding `rows` rows with ids from `first`.
  void table(const char *name, int rows, double first = 1) {
    da_openreq_t r = datest::request(name, 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.dmrows = 64;  // the segment size of the members' indexes
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    if (rows > 0) append(fid, first, rows);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  static da_memname_t mname(const char *n) {
    da_memname_t m;
    m.len = static_cast<uint16_t>(std::strlen(n));
    std::memcpy(m.name, n, m.len);
    return m;
  }
  // The header flags of a closed table as a new read open sees them.
  uint32_t flags_of(const char *name) {
    da_openreq_t r = datest::request(name, 0);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return 0xFFFFFFFFu;
    const uint32_t f = fid->hdr->flags;
    EXPECT_EQ(DACLOSE(fid), 0);
    return f;
  }
  // Opens the members, makes cluster `cl` of them, closes the cluster and hands the entries back as the
  // method handlers do: the table references cleared, the locks released.
  hs_rc_t make(const char *cl, const std::vector<const char *> &members, uint32_t flags = 0, int32_t slots = 0) {
    std::vector<da_cluent_t> e(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      da_memname_t n = mname(members[i]);
      hs_rc_t rc = dacluopen(lib, &n, &e[i], nullptr);
      if (rc != 0) {
        for (size_t k = 0; k < i; ++k) dacluclose(&e[k]);
        return rc;
      }
    }
    da_openreq_t r = datest::request(cl, 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.options = flags;
    r.nslots = slots;
    da_fid_t *fid = nullptr;
    hs_rc_t rc = daccreate(lib, &r, e.data(), static_cast<int32_t>(e.size()), &fid);
    if (rc == 0) {
      EXPECT_EQ(dacclose(fid), 0);
      for (da_cluent_t &x : e) x.fid = nullptr;
    }
    for (da_cluent_t &x : e) EXPECT_EQ(dacluclose(&x), 0);
    return rc;
  }
  // Builds the unique index ID on the ID column of table `name` over its `rows` rows (ids 1 ..).
  void unique_index(const char *name, int rows) {
    da_openreq_t r = datest::request(name, 4);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    da_idxname_t ix;
    ix.len = 2;
    std::memcpy(ix.name, "ID", 2);
    const int32_t col[1] = {1};
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, 0x170 | IX_CR_UNIQUE, 1, col, nullptr, nullptr, rows, &h), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(rows) * kRowLen);
    for (int i = 0; i < rows; ++i) row(buf.data() + i * kRowLen, 1 + i, "x");
    int32_t k = rows;
    ASSERT_EQ(h->IXADD(h, buf.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, rows, &st), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  // The flags of the cluster's index and of its header as a new open reads them.
  void cluster_flags(const char *cl, uint32_t *idx, uint32_t *head) {
    da_openreq_t r = datest::request(cl, 4);
    r.options = DA_COPT_CLUSTER;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    ASSERT_NE(fid->cfcb->idxhead, nullptr);
    *idx = fid->cfcb->idxhead->flags();
    *head = fid->cfcb->hflags();
    EXPECT_EQ(dacclose(fid), 0);
  }
};

TEST_F(DynCluster, ThreeTablesMadeAClusterKeepConsecutiveRanges) {
  for (const char *n : {"T1", "T2", "T3"}) table(n, 10000);
  ASSERT_EQ(make("CL", {"T1", "T2", "T3"}), 0);
  for (const char *n : {"T1", "T2", "T3"}) EXPECT_EQ(flags_of(n) & 0x4100u, 0x4100u) << n;
  da_openreq_t r = datest::request("CL", 4);
  r.options = DA_COPT_CLUSTER;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind(), DA_CK_DYNAMIC);
  EXPECT_EQ(c->high(), 2);
  EXPECT_EQ(c->hdr.rows, 30000);
  EXPECT_EQ(c->hdr.ncols, 2u);
  const int64_t want[3][2] = {{1, 10000}, {10001, 20000}, {20001, 30000}};
  for (int i = 0; i < 3; ++i) {
    const da_cmem_t &m = c->mems[static_cast<size_t>(i)];
    ASSERT_NE(m.fid, nullptr) << i;
    EXPECT_EQ(m.first, want[i][0]) << i;
    EXPECT_EQ(m.last, want[i][1]) << i;
    EXPECT_EQ(std::string(m.name.name, m.name.len), "T" + std::to_string(i + 1));
  }
  EXPECT_EQ(dacclose(fid), 0);
}

TEST_F(DynCluster, FailureAtTheThirdSlotLeavesPlainTablesAndNoClusterFile) {
  for (const char *n : {"T1", "T2", "T3"}) table(n, 50);
  dacslotreghook = [](int32_t s) -> hs_rc_t { return s == 2 ? hs_rc(0x80000227) : 0; };
  EXPECT_EQ(make("CL", {"T1", "T2", "T3"}), hs_rc(0x80000227));
  dacslotreghook = nullptr;
  for (const char *n : {"T1", "T2", "T3"}) EXPECT_EQ(flags_of(n) & 0x4100u, 0u) << n;
  EXPECT_NE(access(mdf_path(dir, "cl").c_str(), F_OK), 0);
  // Nothing is left behind that refuses the same create now.
  EXPECT_EQ(make("CL", {"T1", "T2", "T3"}), 0);
}

TEST_F(DynCluster, MemberOfAnotherClusterIsRefused) {
  for (const char *n : {"T1", "T2", "T3"}) table(n, 5);
  ASSERT_EQ(make("A", {"T2"}), 0);
  EXPECT_EQ(make("B", {"T1", "T2"}), hs_rc(0x80000265));
  EXPECT_EQ(flags_of("T1") & 0x4100u, 0u);          // registered before the refusal: plain again
  EXPECT_EQ(flags_of("T2") & 0x4100u, 0x4100u);     // still A's
  EXPECT_NE(access(mdf_path(dir, "b").c_str(), F_OK), 0);
}

TEST_F(DynCluster, CreateRequestRules) {
  table("T1", 5);
  table("T2", 5);
  da_memname_t n = mname("T1");
  da_cluent_t e;
  ASSERT_EQ(dacluopen(lib, &n, &e, nullptr), 0);
  da_openreq_t r = datest::request("CL", 4);
  da_fid_t *fid = nullptr;
  EXPECT_EQ(daccreate(lib, &r, &e, 1, &fid), hs_rc(0x8000022e));  // not a create request
  r.mode = 1;
  r.nslots = 1;
  da_cluent_t two[2];
  two[0] = e;
  da_memname_t n2 = mname("T2");
  ASSERT_EQ(dacluopen(lib, &n2, &two[1], nullptr), 0);
  EXPECT_EQ(daccreate(lib, &r, two, 2, &fid), hs_rc(0x80000263));  // more members than slots
  EXPECT_EQ(fid, nullptr);
  EXPECT_EQ(dacluclose(&two[1]), 0);
  EXPECT_EQ(dacluclose(&e), 0);
  EXPECT_EQ(flags_of("T1") & 0x4100u, 0u);
  EXPECT_EQ(make("CL", {"T1", "T2"}, 0, 1), hs_rc(0x80000263));
  EXPECT_EQ(make("CL", {"T1", "T2"}, 0, -1), 0);  // a member table that may grow
}

TEST_F(DynCluster, MemberEntryHoldsTheLockAgainstAnotherProcess) {
  table("T1", 5);
  da_memname_t n = mname("T1");
  da_cluent_t e;
  ASSERT_EQ(dacluopen(lib, &n, &e, nullptr), 0);
  EXPECT_NE(e.lock, nullptr);
  EXPECT_NE(e.fid, nullptr);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own library: its lock of the member must be refused while the parent holds it.
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *l2 = nullptr;
    char ok = 'x';
    if (daoplib(&lp, &l2) == 0) {
      da_cluent_t c2;
      ok = dacluopen(l2, &n, &c2, nullptr) != 0 ? 'r' : 'g';
    }
    (void)!write(p[1], &ok, 1);
    _exit(0);
  }
  char got = 0;
  ASSERT_EQ(read(p[0], &got, 1), 1);
  int st = 0;
  waitpid(child, &st, 0);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(got, 'r');
  EXPECT_EQ(dacluclose(&e), 0);
}

TEST_F(DynCluster, IndexesComeFromTheMembersUniqueUnlessBit31) {
  for (const char *n : {"T1", "T2", "U1", "U2"}) {
    table(n, 20);
    unique_index(n, 20);
  }
  ASSERT_EQ(make("CU", {"T1", "T2"}), 0);
  ASSERT_EQ(make("CN", {"U1", "U2"}, 0x80000000u), 0);
  uint32_t idx = 0, head = 0;
  cluster_flags("CU", &idx, &head);
  EXPECT_EQ(idx & 0x1001u, 0x1001u);
  EXPECT_EQ(head & 0x400u, 0u);
  cluster_flags("CN", &idx, &head);
  EXPECT_EQ(idx & 0x1001u, 0x1000u);
  EXPECT_EQ(head & 0x400u, 0x400u);
}

}  // namespace
