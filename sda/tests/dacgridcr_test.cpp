// Grid cluster create, load and close over the stub engine module (member tables of real libraries under
// each member path): members with two copies each and an index, the grid mark of every copy read back from
// its metadata file, and the failures that must leave no cluster and no marked copy behind.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacdfgrid.h"
#include "dacgrid.h"
#include "dacgrid_fix.h"
#include "dacgridcr.h"
#include "daidx.h"
#include "damdf.h"
#include "stdoutcap.h"
#include "stubroot.h"
#include "xhlib.h"
#include "xomem.h"

using namespace dactest;

namespace {

bool has_line(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The column definitions of the test tables (ID, TAG), as the member access layer gives them.
hs_rc_t test_vars(xo_member_t *, dac_gridvars_t *out) {
  Cols c;
  for (da_namestr_t d : c.d) {
    out->texts.emplace_back(d.name, static_cast<size_t>(d.namelen));
    d.name = out->texts.back().c_str();
    out->defs.push_back(d);
  }
  return 0;
}

class GridCreate : public stubroot::Fixture {
 protected:
  void SetUp() override {
    stubroot::Fixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(dainit(), 0);
    dir = tmp.sub("lib");
    da_libparm_t lp;
    lp.path = dir;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
    eng->gridops = &bridge.ops;
    bridge.setgrid = true;
    dacgridvarsfn = test_vars;
  }
  void TearDown() override {
    for (Open &o : opens)
      if (o.mem != nullptr) {
        EXPECT_EQ(xoclose(o.mem, 0), 0);
      }
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
    dacgridlibterm();
    eng->gridops = nullptr;
    dacgridvarsfn = nullptr;
    stubroot::Fixture::TearDown();
  }
  struct Open {
    xo_member_t *mem = nullptr;
    char libref[8] = {};
  };
  static da_memname_t name_of(const char *name) {
    da_memname_t n;
    n.len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(n.name, name, n.len);
    return n;
  }
  // Member `name` with a copy under each path, opened on path `own` as the grid method handler opens it.
  da_gridmem_t member(const char *name, const std::vector<std::string> &paths, int32_t own) {
    Open o;
    const std::string &p = paths[static_cast<size_t>(own)];
    const int32_t n = static_cast<int32_t>(p.size() + 1);
    if (dacgridlibfind(p.c_str(), n, o.libref) != 0) {
      EXPECT_EQ(dacgridlibasgn(p.c_str(), n, o.libref), 0);
    }
    xo_openreq_t r{};
    dacgridnameblk(&r.nb, o.libref, name_of(name));
    r.flags = 0x401;
    r.one = 1;
    EXPECT_EQ(xoopen(&o.mem, &r), 0) << p;
    opens.push_back(o);
    lists.emplace_back();
    for (const std::string &q : paths) lists.back() += q + std::string(1, '\0');
    da_gridmem_t m;
    m.mem = o.mem;
    m.name = name_of(name);
    std::memcpy(m.libref, o.libref, 8);
    m.paths = lists.back().data();
    m.pathlen = static_cast<uint32_t>(lists.back().size());
    m.npaths = static_cast<int32_t>(paths.size());
    m.own = own;
    return m;
  }
  // Opens whose member entry the cluster took over (and closed or keeps) are no longer the fixture's.
  void taken(const std::vector<da_gridmem_t> &m, const std::vector<xo_member_t *> &before) {
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i].mem == nullptr)
        for (Open &o : opens)
          if (o.mem == before[i]) o.mem = nullptr;
  }
  static std::vector<xo_member_t *> handles(const std::vector<da_gridmem_t> &m) {
    std::vector<xo_member_t *> h;
    for (const da_gridmem_t &e : m) h.push_back(e.mem);
    return h;
  }
  da_openreq_t request(const char *name) {
    da_openreq_t r = datest::request(name, 1);
    r.nslots = 100;
    return r;
  }
  // The table's grid mark as its metadata file holds it: the flag and the reference count.
  std::pair<bool, uint32_t> mark(const std::string &path, const char *name) {
    da_libparm_t lp;
    lp.path = path;
    da_lib_t *l = nullptr;
    std::pair<bool, uint32_t> out{false, 0};
    EXPECT_EQ(daoplib(&lp, &l), 0);
    if (l == nullptr) return out;
    da_openreq_t r = datest::request(name, 0);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(DAOPEN(l, &r, nullptr, &fid), 0);
    if (fid != nullptr) {
      uint8_t b[DA_DSHDR_LEN];
      da_dshdr_t h;
      EXPECT_EQ(damdfrd(fid->fcb->mdf, b, DA_DSHDR_LEN, fid->fcb->dsfhead.slot[DA_SLOT_DSHDR]), 0);
      EXPECT_EQ(dshdr_decode(b, DA_DSHDR_LEN, &h), 0);
      out = {(h.flags & DA_HF_GRIDMEM) != 0, h.gridrefs};
      EXPECT_EQ(DACLOSE(fid), 0);
    }
    EXPECT_EQ(dafrlib(l), 0);
    return out;
  }
  // Adds index ById over column 1 to a member table with the given key statistics.
  void add_index(const std::string &path, const char *name, const char *low, const char *high, int64_t distinct) {
    da_libparm_t lp;
    lp.path = path;
    da_lib_t *l = nullptr;
    ASSERT_EQ(daoplib(&lp, &l), 0);
    da_openreq_t r = datest::request(name, 4);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(l, &r, nullptr, &fid), 0);
    int32_t col = 1;
    ASSERT_EQ(dacridx(fid, "ById", 4, DA_IXF_IDX, 1, &col), 0);
    da_icbpub_t *q = nullptr;
    ASSERT_EQ(daqueryicb(fid, "ById", 4, &q), 0);
    ASSERT_EQ(q->keylen, 8);
    std::vector<uint8_t> lo(low, low + 8), hi(high, high + 8);
    da_keystatrec_t ks;
    ks.low = lo.data();
    ks.high = hi.data();
    ks.statB = distinct;
    ks.statC = distinct;
    ASSERT_EQ(dasetkeystat(fid, "ById", 4, &ks), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    ASSERT_EQ(dafrlib(l), 0);
  }
  bool cluster_file(const char *lname) { return std::filesystem::exists(mdf_path(dir, lname)); }
  datest::TmpDir tmp;
  std::string dir;
  da_lib_t *lib = nullptr;
  GridBridge bridge;
  std::vector<Open> opens;
  std::deque<std::string> lists;
};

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
  EXPECT_EQ(dacgridclose(fid), 0);
  EXPECT_EQ(c->refcnt, 1);
  EXPECT_NE(c->mems[0].xmem, nullptr);  // the member stays open for the other open
  EXPECT_EQ(DACLOSE(second), 0);
  EXPECT_TRUE(cluster_file("g"));
  EXPECT_EQ(mark(a, "M1"), (std::pair<bool, uint32_t>{true, 1}));
}

}  // namespace
