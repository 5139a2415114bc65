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
#include "hsutil.h"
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
  // Opens the named tables as member entries (each must open).
  std::vector<da_cluent_t> entries(const std::vector<std::string> &names) {
    std::vector<da_cluent_t> e(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      da_memname_t n = mname(names[i].c_str());
      EXPECT_EQ(dacluopen(lib, &n, &e[i], nullptr), 0) << names[i];
    }
    return e;
  }
  void close_all(std::vector<da_cluent_t> &e) {
    for (da_cluent_t &x : e) EXPECT_EQ(dacluclose(&x), 0);
  }
  // Appends the tables to cluster `cl`; the count dacappend leaves in *count.
  hs_rc_t append_to(const char *cl, const std::vector<std::string> &names, int32_t *count = nullptr,
                    uint32_t *firstflags = nullptr) {
    std::vector<da_cluent_t> e = entries(names);
    int32_t n = static_cast<int32_t>(e.size());
    da_memname_t c = mname(cl);
    const hs_rc_t rc = dacappend(lib, &c, e.data(), &n);
    if (count != nullptr) *count = n;
    if (firstflags != nullptr) *firstflags = e[0].req.options;
    close_all(e);
    return rc;
  }
  da_fid_t *open_cluster(const char *cl) {
    da_openreq_t r = datest::request(cl, 4);
    r.options = DA_COPT_CLUSTER;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    return fid;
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

// Appends grow a cluster whose member table may grow up to the generation limit (512 by default).
TEST_F(DynCluster, AppendGrowsUpToTheGenerationLimit) {
  std::vector<std::string> names;
  for (int i = 0; i < 513; ++i) names.push_back("M" + std::to_string(i));
  for (const std::string &n : names) table(n.c_str(), 1, 1);
  ASSERT_EQ(make("CL", {"M0"}, 0, -1), 0);
  uint32_t flags = 0;
  // Slots 1 .. 510 in batches; then the 512th member fits and a 513th does not.
  for (int from = 1; from < 511; from += 51) {
    std::vector<std::string> batch(names.begin() + from, names.begin() + std::min(from + 51, 511));
    ASSERT_EQ(append_to("CL", batch, nullptr, &flags), 0) << from;
  }
  EXPECT_TRUE(flags & 0x80000000u);  // no unique index
  int32_t n = 0;
  EXPECT_EQ(append_to("CL", {"M511", "M512"}, &n), hs_rc(0x80000263));
  EXPECT_EQ(append_to("CL", {"M511"}), 0);
  EXPECT_EQ(append_to("CL", {"M512"}), hs_rc(0x80000263));
  EXPECT_EQ(flags_of("M512") & 0x4100u, 0u);
  da_fid_t *fid = open_cluster("CL");
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->cfcb->high(), 511);
  EXPECT_EQ(fid->cfcb->hdr.rows, 512);
  EXPECT_EQ(fid->cfcb->mems[511].first, 512);
  EXPECT_EQ(dacclose(fid), 0);
}

// A third entry that fails validation: count 2, nothing appended, the cluster keeps the totals it had.
TEST_F(DynCluster, AppendStopsAtTheFirstBadEntry) {
  for (const char *n : {"T1", "A1", "A2"}) table(n, 7);
  {
    // A3 has a third column: its header differs in the row length.
    da_openreq_t r = datest::request("A3", 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.dmrows = 64;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    c.d.push_back(c.d[0]);
    c.d[2].name = "X";
    c.d[2].namelen = 1;
    c.d[2].npos = 16;
    c.d[2].nvar0 = 3;
    ASSERT_EQ(DADEFVARS(fid, 3, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  ASSERT_EQ(make("CL", {"T1"}, 0, 10), 0);
  int32_t n = 0;
  EXPECT_EQ(append_to("CL", {"A1", "A2", "A3"}, &n), hs_rc(0x8000025a));
  EXPECT_EQ(n, 2);
  for (const char *t : {"A1", "A2", "A3"}) EXPECT_EQ(flags_of(t) & 0x4100u, 0u) << t;
  // A registration that fails at the second new slot: its count, and the first one taken back out.
  dacslotreghook = [](int32_t s) -> hs_rc_t { return s == 2 ? hs_rc(0x80000227) : 0; };
  EXPECT_EQ(append_to("CL", {"A1", "A2"}, &n), hs_rc(0x80000227));
  dacslotreghook = nullptr;
  EXPECT_EQ(n, 1);
  for (const char *t : {"A1", "A2"}) EXPECT_EQ(flags_of(t) & 0x4100u, 0u) << t;
  EXPECT_EQ(append_to("CL", {"A1", "A2"}, &n), 0);
  da_fid_t *fid = open_cluster("CL");
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->cfcb->hdr.rows, 21);
  EXPECT_EQ(fid->cfcb->high(), 2);
  EXPECT_EQ(dacclose(fid), 0);
}

// An open of the cluster held across the append sees the new members at their row numbers; undoing the
// append restores its totals and plain tables.
TEST_F(DynCluster, AppendSeenByAnOpenSharingTheBlockAndUndone) {
  for (const char *n : {"T1", "T2", "A1", "A2"}) table(n, 100);
  ASSERT_EQ(make("CL", {"T1", "T2"}, 0, 10), 0);
  da_fid_t *held = open_cluster("CL");
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(append_to("CL", {"A1", "A2"}), 0);
  da_cfcb_t *c = held->cfcb;
  EXPECT_EQ(c->hdr.rows, 400);
  EXPECT_EQ(c->mems[2].first, 201);
  EXPECT_EQ(c->mems[2].last, 300);
  EXPECT_EQ(c->mems[3].first, 301);
  EXPECT_EQ(c->mems[3].last, 400);
  EXPECT_EQ(dacfindmem(c, 350), 3);
  EXPECT_EQ(flags_of("A2") & 0x4100u, 0x4100u);
  da_memname_t first = mname("A1"), none = mname("ZZ");
  std::string log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(dacundoappend(held, &none, 2), hs_rc(0x80000220));
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("dacundoappend: no member match for undo on CL"), std::string::npos) << log;
  EXPECT_EQ(dacundoappend(held, &first, 2), 0);
  EXPECT_EQ(c->hdr.rows, 200);
  EXPECT_EQ(c->high(), 1);
  EXPECT_EQ(dacclose(held), 0);
  for (const char *t : {"A1", "A2"}) EXPECT_EQ(flags_of(t) & 0x4100u, 0u) << t;
  da_fid_t *fid = open_cluster("CL");
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->cfcb->hdr.rows, 200);
  EXPECT_EQ(fid->cfcb->nopen, 2);
  // More to take back than there are: the count line and 0x80000216.
  da_memname_t t2 = mname("T2");
  testing::internal::CaptureStdout();
  EXPECT_EQ(dacundoappend(fid, &t2, 3), hs_rc(0x80000216));
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("dacundoappend: undo count wrong on CL"), std::string::npos) << log;
  EXPECT_EQ(dacclose(fid), 0);
}

// Replace matches old names without regard to case and moves the totals; the removed table stays marked
// until dacfixmem, after which it may be appended again.
TEST_F(DynCluster, ReplaceAndFixRemovedTable) {
  table("T1", 10);
  table("T2", 20);
  table("N2", 35);
  ASSERT_EQ(make("CL", {"T1", "T2"}, 0, 10), 0);
  da_memname_t cl = mname("CL"), oldn = mname("t2"), newn = mname("N2"), missing = mname("XX");
  EXPECT_EQ(dacreplacemem(lib, &cl, 1, &missing, &newn), hs_rc(0x80000225));
  ASSERT_EQ(dacreplacemem(lib, &cl, 1, &oldn, &newn), 0);
  EXPECT_EQ(flags_of("T2") & 0x2004100u, 0x2000000u);
  EXPECT_EQ(flags_of("N2") & 0x4100u, 0x4100u);
  da_fid_t *fid = open_cluster("CL");
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->cfcb->hdr.rows, 45);
  EXPECT_EQ(std::string(fid->cfcb->mems[1].name.name, fid->cfcb->mems[1].name.len), "N2");
  EXPECT_EQ(fid->cfcb->mems[1].first, 11);
  EXPECT_EQ(fid->cfcb->mems[1].last, 45);
  EXPECT_EQ(dacclose(fid), 0);
  // A removed table is refused until fixed: the validation reject becomes 0x80000268.
  {
    std::vector<da_cluent_t> e = entries({"T2"});
    e[0].fid->hdr->flags ^= 0x10;  // one checked difference, so that validation refuses
    int32_t n = 1;
    EXPECT_EQ(dacappend(lib, &cl, e.data(), &n), hs_rc(0x80000268));
    e[0].fid->hdr->flags ^= 0x10;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(dacfixmem(e[0].fid), 0);
    close_all(e);
  }
  EXPECT_EQ(flags_of("T2") & 0x2004100u, 0u);
  EXPECT_EQ(append_to("CL", {"T2"}), 0);
}

// Undo dissolves a cluster that this process does not have open: plain tables, no cluster file.
TEST_F(DynCluster, UndoDissolvesTheCluster) {
  for (const char *n : {"T1", "T2"}) table(n, 10);
  ASSERT_EQ(make("CL", {"T1", "T2"}), 0);
  da_memname_t cl = mname("CL");
  da_fid_t *fid = open_cluster("CL");
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(dacundo(lib, &cl), hs_rc(0x8000021c));
  EXPECT_EQ(dacclose(fid), 0);
  ASSERT_EQ(dacundo(lib, &cl), 0);
  for (const char *n : {"T1", "T2"}) EXPECT_EQ(flags_of(n) & 0x4100u, 0u) << n;
  EXPECT_NE(access(mdf_path(dir, "cl").c_str(), F_OK), 0);
  for (const char *n : {"T1", "T2"}) {
    std::string ln(1, static_cast<char>(std::tolower(n[0])));
    ln += n[1];
    EXPECT_TRUE(member_file(dir, ln)) << n;
  }
  EXPECT_EQ(make("CL", {"T1", "T2"}), 0);
}

// With slot 0 empty, new members are checked against the lowest slot holding one; with none left the
// append is refused.
TEST_F(DynCluster, AppendWithoutSlotZero) {
  for (const char *n : {"T1", "T2", "A1"}) table(n, 4);
  ASSERT_EQ(make("CL", {"T1", "T2"}, 0, 10), 0);
  da_fid_t *fid = open_cluster("CL");
  ASSERT_NE(fid, nullptr);
  da_memname_t t1 = mname("T1"), t2 = mname("T2");
  ASSERT_EQ(dacundoappend(fid, &t1, 1), 0);
  ASSERT_EQ(dacclose(fid), 0);
  testing::internal::CaptureStdout();
  std::vector<da_cluent_t> e = entries({"A1"});
  e[0].fid->hdr->rowlen += 8;  // refused by the check against T2
  int32_t n = 1;
  da_memname_t cl = mname("CL");
  EXPECT_EQ(dacappend(lib, &cl, e.data(), &n), hs_rc(0x8000025a));
  e[0].fid->hdr->rowlen -= 8;
  close_all(e);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("CLUREJECT:(158) TABLE:IORECLEN CHECK FAILED: Ref=CL App=A1"), std::string::npos) << log;
  fid = open_cluster("CL");
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(dacundoappend(fid, &t2, 1), 0);
  ASSERT_EQ(dacclose(fid), 0);
  EXPECT_EQ(append_to("CL", {"A1"}), hs_rc(0x80000264));
}

// A cluster with an enforced unique index: the append leaves bit 31 clear, a replace is refused.
TEST_F(DynCluster, UniqueIndexAppendAndReplace) {
  for (const char *n : {"T1", "T2", "T3"}) {
    table(n, 20);
    unique_index(n, 20);
  }
  ASSERT_EQ(make("CU", {"T1"}, 0, 10), 0);
  uint32_t flags = 0xFFFFFFFFu;
  ASSERT_EQ(append_to("CU", {"T2"}, nullptr, &flags), 0);
  EXPECT_EQ(flags & 0x80000000u, 0u);
  da_memname_t cl = mname("CU"), o = mname("T2"), nn = mname("T3");
  testing::internal::CaptureStdout();
  EXPECT_EQ(dacreplacemem(lib, &cl, 1, &o, &nn), hs_rc(0x8000022e));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("dacreplacemem: Replace not supported on cluster with unique index CU"), std::string::npos) << log;
  EXPECT_EQ(flags_of("T3") & 0x4100u, 0u);
}

// The first member's storage settings (the block made by an open carrying them) go into both copies of the
// cluster's control block; a later slot's settings do not replace them.
TEST_F(DynCluster, FirstMemberStorageSettingsGoIntoTheControlBlock) {
  table("T1", 5);
  table("T2", 5);
  da_storparm_t s1, s2;
  s1.v[0] = 11, s1.v[1] = -2, s1.v[2] = 1 << 20, s1.v[3] = 7, s1.w = 3;
  s2.v[0] = 99, s2.w = 8;
  // Read opens keep each member's block (and its settings) while the members are opened for the cluster.
  da_fid_t *keep[2] = {};
  const char *names[2] = {"T1", "T2"};
  for (int i = 0; i < 2; ++i) {
    da_openreq_t r = datest::request(names[i], 0);
    r.stor = i == 0 ? s1 : s2;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &keep[i]), 0);
    EXPECT_EQ(keep[i]->fcb->stor, r.stor);
  }
  std::vector<da_cluent_t> e = entries({"T1", "T2"});
  da_openreq_t r = datest::request("CL", 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daccreate(lib, &r, e.data(), 2, &fid), 0);
  EXPECT_EQ(fid->cfcb->stor[0], s1);
  EXPECT_EQ(fid->cfcb->stor[1], s1);
  EXPECT_EQ(dacclose(fid), 0);
  for (da_cluent_t &x : e) x.fid = nullptr;
  close_all(e);
  for (da_fid_t *k : keep) EXPECT_EQ(DACLOSE(k), 0);
}

// An append and a replace set the cluster's modification time (the header's stamp) to their open time.
TEST_F(DynCluster, AppendAndReplaceSetTheModificationTime) {
  table("T1", 3);
  table("T2", 4);
  table("T3", 5);
  {
    std::vector<da_cluent_t> e = entries({"T1"});
    da_openreq_t r = datest::request("CL", 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.nslots = 4;
    r.valE = 1000.0;  // an old stamp
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daccreate(lib, &r, e.data(), 1, &fid), 0);
    EXPECT_EQ(dacclose(fid), 0);
    e[0].fid = nullptr;
    close_all(e);
  }
  auto stamp = [&] {
    da_fid_t *fid = open_cluster("CL");
    if (fid == nullptr) return -1.0;
    const double v = fid->cfcb->hdr.valE;
    EXPECT_EQ(dacclose(fid), 0);
    return v;
  };
  // The read of the stamp itself opens for update, which stamps nothing on a cluster.
  EXPECT_EQ(stamp(), 1000.0);
  const double t0 = hsdatetime();
  ASSERT_EQ(append_to("CL", {"T2"}), 0);
  const double t1 = stamp();
  EXPECT_GE(t1, t0);
  EXPECT_LE(t1, hsdatetime());
  // Put the old stamp back, then replace.
  {
    da_fid_t *fid = open_cluster("CL");
    ASSERT_NE(fid, nullptr);
    fid->cfcb->hdr.valE = 1000.0;
    fid->cfcb->status |= DA_CD_XOE;
    EXPECT_EQ(dacclose(fid), 0);
  }
  ASSERT_EQ(stamp(), 1000.0);
  da_memname_t cl = mname("CL"), oldn = mname("T2"), newn = mname("T3");
  const double t2 = hsdatetime();
  ASSERT_EQ(dacreplacemem(lib, &cl, 1, &oldn, &newn), 0);
  EXPECT_GE(stamp(), t2);
}

}  // namespace
