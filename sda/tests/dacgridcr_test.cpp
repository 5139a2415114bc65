// Grid cluster create, load and close over the stub engine module (member tables of real libraries under
// each member path): members with two copies each and an index, the grid mark of every copy read back from
// its metadata file, and the failures that must leave no cluster and no marked copy behind.
#include "dacgridcr_fix.h"

using namespace gridtest;

namespace {

TEST_F(GridCreate, ThreeMembersWithTwoCopiesAndAnIndex) {
  const std::string a = tmp.sub("a"), b = tmp.sub("b");
  const char *names[] = {"M1", "M2", "M3"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(grid_table(a, names[i], 10.0 * i + 1, i + 2));
    ASSERT_NO_FATAL_FAILURE(grid_table(b, names[i], 10.0 * i + 1, i + 2));
  }
  // Keys compare byte by byte: M2 holds the lowest, M3 the highest.
  ASSERT_NO_FATAL_FAILURE(add_index(a, "M1", "00000005", "00000006", 2));
  ASSERT_NO_FATAL_FAILURE(add_index(a, "M2", "00000001", "00000002", 3));
  ASSERT_NO_FATAL_FAILURE(add_index(a, "M3", "00000007", "00000009", 4));
  std::vector<da_gridmem_t> m = {member("M1", {a, b}, 0), member("M2", {a, b}, 0), member("M3", {a, b}, 0)};
  da_openreq_t r = request("G");
  da_gridlabel_t label;
  label.len = 4;
  std::memcpy(label.text, "grid", 4);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(dacgridcreate(lib, &r, m.data(), 3, &label, &fid), 0);
  ASSERT_NE(fid, nullptr);
  for (da_gridmem_t &e : m) e.mem = nullptr;  // the cluster owns them now
  for (Open &o : opens) o.mem = nullptr;
  da_cfcb_t *c = fid->cfcb;
  EXPECT_TRUE(c->hflags() & DA_CF_GRID);
  EXPECT_EQ(c->high(), 2);
  EXPECT_EQ(c->hdr.rows, 2 + 3 + 4);
  EXPECT_EQ(c->mems[1].first, 3);
  EXPECT_EQ(c->mems[1].last, 5);
  EXPECT_EQ(c->mems[2].last, 9);
  EXPECT_EQ(dale_get16(c->grid.data() + DA_GH_LABEL), 4);
  EXPECT_EQ(std::memcmp(c->grid.data() + DA_GH_LABEL + 2, "grid", 4), 0);
  EXPECT_EQ(c->hdr.ncols, 2u);
  da_cidx_t *e = dacfindidx(c, "ById", 4);
  ASSERT_NE(e, nullptr);
  // The merged statistics: lowest key, highest key, and the largest distinct count (not unique).
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->low.data()), 8), "00000001");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->high.data()), 8), "00000009");
  EXPECT_EQ(e->pub.statB, 4);
  EXPECT_EQ(dacgridclose(fid), 0);
  // Every copy carries the grid mark once.
  for (const std::string &p : {a, b})
    for (const char *n : names) {
      SCOPED_TRACE(p + " " + n);
      EXPECT_EQ(mark(p, n), (std::pair<bool, uint32_t>{true, 1}));
    }
  EXPECT_TRUE(cluster_file("g"));
}

TEST_F(GridCreate, RefusalsBeforeAnythingIsMade) {
  const std::string a = tmp.sub("a");
  ASSERT_NO_FATAL_FAILURE(grid_table(a, "M1", 1, 2));
  std::vector<da_gridmem_t> m = {member("M1", {a}, 0)};
  {
    SCOPED_TRACE("open mode other than create");
    da_openreq_t r = request("G");
    r.mode = 4;
    da_fid_t *fid = reinterpret_cast<da_fid_t *>(&r);
    StdoutToFile cap;
    ASSERT_TRUE(cap.ok());
    EXPECT_EQ(dacgridcreate(lib, &r, m.data(), 1, nullptr, &fid), hs_rc(0x8000022e));
    EXPECT_EQ(fid, nullptr);
    EXPECT_TRUE(has_line(cap.lines(), "Assertion failed: sda/src/dacdfgrid/959"));
    EXPECT_FALSE(cluster_file("g"));
    EXPECT_TRUE(bridge.forces.empty());
  }
  {
    SCOPED_TRACE("a name open in the library");
    da_openreq_t o = create_req("OPEN", DA_COPT_DYNAMIC, 4, 0);
    da_fid_t *held = nullptr;
    ASSERT_EQ(DAOPEN(lib, &o, nullptr, &held), 0);
    da_openreq_t r = request("OPEN");
    da_fid_t *fid = nullptr;
    EXPECT_EQ(dacgridcreate(lib, &r, m.data(), 1, nullptr, &fid), hs_rc(0x8000021c));
    EXPECT_EQ(fid, nullptr);
    EXPECT_TRUE(bridge.forces.empty());
    EXPECT_EQ(held->cfcb->refcnt, 1);
    EXPECT_EQ(DACLOSE(held), 0);
  }
}

TEST_F(GridCreate, FailuresLeaveNoClusterAndNoMarkedCopy) {
  const std::string a = tmp.sub("a"), b = tmp.sub("b");
  // Table files are named in lower case: "m1" opens M1's copy.
  for (const std::string &p : {a, b}) ASSERT_NO_FATAL_FAILURE(grid_table(p, "M1", 1, 2));
  {
    SCOPED_TRACE("names equal but for letter case");
    std::vector<da_gridmem_t> m = {member("M1", {a, b}, 0), member("m1", {b, a}, 0)};
    da_openreq_t r = request("G");
    da_fid_t *fid = nullptr;
    EXPECT_EQ(dacgridcreate(lib, &r, m.data(), 2, nullptr, &fid), hs_rc(0x80000265));
    EXPECT_EQ(fid, nullptr);
    EXPECT_FALSE(cluster_file("g"));
    EXPECT_TRUE(bridge.forces.empty());
    EXPECT_NE(m[0].mem, nullptr);  // nothing was entered: the handles stay the caller's
  }
  {
    SCOPED_TRACE("a second member unlike the first: every copy of the first reset");
    // W has another row length (three columns).
    da_libparm_t lp;
    lp.path = a;
    da_lib_t *l = nullptr;
    ASSERT_EQ(daoplib(&lp, &l), 0);
    da_openreq_t wr = datest::request("W", 1);
    da_fid_t *w = nullptr;
    ASSERT_EQ(DAOPEN(l, &wr, nullptr, &w), 0);
    Cols c3;
    c3.d.push_back(c3.d[0]);
    c3.d[2].name = "X";
    c3.d[2].namelen = 1;
    c3.d[2].npos = 16;
    c3.d[2].nvar0 = 3;
    ASSERT_EQ(DADEFVARS(w, 3, c3.d.data()), 0);
    ASSERT_EQ(DACLOSE(w), 0);
    ASSERT_EQ(dafrlib(l), 0);
    std::vector<da_gridmem_t> m = {member("M1", {a, b}, 0), member("W", {a}, 0)};
    const std::vector<xo_member_t *> before = handles(m);
    da_openreq_t r = request("G");
    da_fid_t *fid = nullptr;
    StdoutToFile cap;
    ASSERT_TRUE(cap.ok());
    EXPECT_EQ(dacgridcreate(lib, &r, m.data(), 2, nullptr, &fid), hs_rc(0x8000025a));
    taken(m, before);
    EXPECT_TRUE(has_line(cap.lines(), "CheckGridMember: obslen mismatch mem1=M1 mem2=W "));
    EXPECT_EQ(fid, nullptr);
    EXPECT_FALSE(cluster_file("g"));
    EXPECT_EQ(m[0].mem, nullptr);  // entered, so the cluster closed it
    EXPECT_NE(m[1].mem, nullptr);
    for (const std::string &p : {a, b}) {
      SCOPED_TRACE(p);
      EXPECT_EQ(mark(p, "M1"), (std::pair<bool, uint32_t>{false, 0}));
    }
  }
}

TEST_F(GridCreate, LoadIntoACreateOpenAndItsFailure) {
  const std::string a = tmp.sub("a"), b = tmp.sub("b");
  for (const std::string &p : {a, b}) {
    ASSERT_NO_FATAL_FAILURE(grid_table(p, "M1", 1, 2));
    ASSERT_NO_FATAL_FAILURE(grid_table(p, "M2", 5, 3));
  }
  da_openreq_t r = create_req("G", DA_COPT_DYNAMIC | DA_COPT_GRID, 4, 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  {
    SCOPED_TRACE("open mode other than create");
    da_openreq_t u = r;
    u.mode = 2;
    StdoutToFile cap;
    ASSERT_TRUE(cap.ok());
    EXPECT_EQ(dacgridload(fid, &u, nullptr, 0, nullptr), hs_rc(0x8000022e));
    EXPECT_TRUE(has_line(cap.lines(), "Assertion failed: sda/src/dacdfgrid/2617"));
  }
  {
    SCOPED_TRACE("a failure after every member was entered: every copy reset, the handles the caller's");
    std::vector<da_gridmem_t> m = {member("M1", {a, b}, 0), member("M2", {b}, 0)};
    dacgridvarsfn = nullptr;  // the columns cannot be defined: the load fails after the members were entered
    EXPECT_EQ(dacgridload(fid, &r, m.data(), 2, nullptr), hs_rc(0x8000022e));
    dacgridvarsfn = test_vars;
    EXPECT_NE(m[0].mem, nullptr);
    EXPECT_NE(m[1].mem, nullptr);
    EXPECT_EQ(fid->cfcb->nopen, 0);
    for (const std::string &p : {a, b}) EXPECT_EQ(mark(p, "M1"), (std::pair<bool, uint32_t>{false, 0})) << p;
    EXPECT_EQ(mark(b, "M2"), (std::pair<bool, uint32_t>{false, 0}));
  }
  EXPECT_EQ(DACLOSE(fid), 0);
}

TEST_F(GridCreate, LoadEntersTheMembers) {
  const std::string a = tmp.sub("a"), b = tmp.sub("b");
  for (const std::string &p : {a, b}) {
    ASSERT_NO_FATAL_FAILURE(grid_table(p, "M1", 1, 2));
    ASSERT_NO_FATAL_FAILURE(grid_table(p, "M2", 5, 3));
  }
  da_openreq_t r = create_req("G", DA_COPT_DYNAMIC | DA_COPT_GRID, 4, 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  std::vector<da_gridmem_t> m = {member("M1", {a, b}, 1), member("M2", {b}, 0)};
  ASSERT_EQ(dacgridload(fid, &r, m.data(), 2, nullptr), 0);
  EXPECT_EQ(m[0].mem, nullptr);
  EXPECT_EQ(m[1].mem, nullptr);
  for (Open &o : opens) o.mem = nullptr;
  EXPECT_EQ(fid->cfcb->hdr.rows, 5);
  EXPECT_EQ(dacgridclose(fid), 0);
  for (const std::string &p : {a, b}) EXPECT_EQ(mark(p, "M1"), (std::pair<bool, uint32_t>{true, 1})) << p;
  EXPECT_EQ(mark(b, "M2"), (std::pair<bool, uint32_t>{true, 1}));
  EXPECT_EQ(mark(a, "M2"), (std::pair<bool, uint32_t>{false, 0}));
}

}  // namespace

namespace {

TEST_F(GridCreate, AnUnreachableCopyIsLoggedByTheForceAndByTheReset) {
  const std::string a = tmp.sub("a"), gone = tmp.path + "/gone";
  ASSERT_NO_FATAL_FAILURE(grid_table(a, "M1", 1, 2));
  // W has another row length, so the create fails after M1 was forced.
  da_libparm_t lp;
  lp.path = a;
  da_lib_t *l = nullptr;
  ASSERT_EQ(daoplib(&lp, &l), 0);
  da_openreq_t wr = datest::request("W", 1);
  da_fid_t *w = nullptr;
  ASSERT_EQ(DAOPEN(l, &wr, nullptr, &w), 0);
  Cols c3;
  c3.d.push_back(c3.d[0]);
  c3.d[2].name = "X";
  c3.d[2].namelen = 1;
  c3.d[2].npos = 16;
  c3.d[2].nvar0 = 3;
  ASSERT_EQ(DADEFVARS(w, 3, c3.d.data()), 0);
  ASSERT_EQ(DACLOSE(w), 0);
  ASSERT_EQ(dafrlib(l), 0);
  std::vector<da_gridmem_t> m = {member("M1", {a, gone}, 0), member("W", {a}, 0)};
  const std::vector<xo_member_t *> before = handles(m);
  da_openreq_t r = request("G");
  da_fid_t *fid = nullptr;
  StdoutToFile cap;
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(dacgridcreate(lib, &r, m.data(), 2, nullptr, &fid), hs_rc(0x8000025a));
  taken(m, before);
  int seen = 0;
  for (const std::string &line : cap.lines())
    if (line.find("dacgridcreate: xoopen failed on xoforce to replicated path " + gone) != std::string::npos) ++seen;
  EXPECT_EQ(seen, 2);  // once by the force, once by the reset
  EXPECT_EQ(mark(a, "M1"), (std::pair<bool, uint32_t>{false, 0}));
  // The forces the engine passed on: M1 joined and left on its own path, nothing reached the lost one.
  ASSERT_EQ(bridge.forces.size(), 2u);
  EXPECT_EQ(bridge.forces[0].code, 999);
  EXPECT_EQ(bridge.forces[1].code, -999);
  EXPECT_FALSE(cluster_file("g"));
}

TEST_F(GridCreate, CloseOfASharedBlockKeepsItForTheOtherOpen) {
  const std::string a = tmp.sub("a");
  ASSERT_NO_FATAL_FAILURE(grid_table(a, "M1", 1, 2));
  std::vector<da_gridmem_t> m = {member("M1", {a}, 0)};
  da_openreq_t r = request("G");
  da_fid_t *fid = nullptr;
  ASSERT_EQ(dacgridcreate(lib, &r, m.data(), 1, nullptr, &fid), 0);
  for (Open &o : opens) o.mem = nullptr;
  da_openreq_t rd = datest::request("G", 0);
  rd.options = DA_COPT_DYNAMIC;
  da_fid_t *second = nullptr;
  ASSERT_EQ(DAOPEN(lib, &rd, nullptr, &second), 0);
  da_cfcb_t *c = fid->cfcb;
  ASSERT_EQ(second->cfcb, c);
  EXPECT_EQ(c->refcnt, 2);
  // The create's open carries the open flags a cluster open gives (flag 8 included).
  EXPECT_EQ(fid->flags & DA_FIDF_NOOPTS, second->flags & DA_FIDF_NOOPTS);
  EXPECT_EQ(dacgridclose(fid), 0);
  EXPECT_EQ(c->refcnt, 1);
  EXPECT_NE(c->mems[0].xmem, nullptr);  // the member stays open for the other open
  EXPECT_EQ(DACLOSE(second), 0);
  EXPECT_TRUE(cluster_file("g"));
  EXPECT_EQ(mark(a, "M1"), (std::pair<bool, uint32_t>{true, 1}));
}

}  // namespace

namespace {

// A member whose path list is longer than the string pool takes in one piece is refused, and the refusal
// leaves no cluster behind: the clean-up runs on a block whose metadata file is already gone.
TEST_F(GridCreate, APathListLongerThanAPoolPageIsRefusedCleanly) {
  const std::string a = tmp.sub("a"), b = tmp.sub("b");
  for (const std::string &p : {a, b}) ASSERT_NO_FATAL_FAILURE(grid_table(p, "M1", 1, 2));
  std::vector<std::string> paths = {a, b};
  for (int i = 0; i < 40; ++i) paths.push_back(a + "/" + std::string(120, static_cast<char>('a' + i % 26)));
  std::vector<da_gridmem_t> m = {member("M1", paths, 0)};
  const std::vector<xo_member_t *> before = handles(m);
  da_openreq_t r = request("G");
  da_fid_t *fid = nullptr;
  StdoutToFile cap;
  ASSERT_TRUE(cap.ok());
  const hs_rc_t rc = dacgridcreate(lib, &r, m.data(), 1, nullptr, &fid);
  taken(m, before);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(fid, nullptr);
  EXPECT_FALSE(cluster_file("g"));
  for (const std::string &p : {a, b}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mark(p, "M1"), (std::pair<bool, uint32_t>{false, 0}));
  }
}

}  // namespace
