// Grid cluster append, add and undo over the stub engine module: a member list replaced (the old member
// reset once on each of its three paths), a failure after that reset leaving the old list in force and
// marked, members added after the last with their row ranges, an add whose second member fails taken back
// whole, and undo refused while the cluster is open and leaving plain tables behind.
#include "dacgridapp.h"
#include "dacgridcr_fix.h"
#include "dacgriddel.h"
#include "hsmem.h"

using namespace gridtest;

namespace {

constexpr hs_rc_t kFail = hs_rc(0x80040099);

class GridApp : public GridCreate {
 protected:
  // Tables M1 (2 rows), N1 (3 rows) and N2 (4 rows) under paths a, b and c.
  void tables() {
    a = tmp.sub("a");
    b = tmp.sub("b");
    c = tmp.sub("c");
    for (const std::string &p : {a, b, c}) {
      ASSERT_NO_FATAL_FAILURE(grid_table(p, "M1", 1, 2));
      ASSERT_NO_FATAL_FAILURE(grid_table(p, "N1", 10, 3));
      ASSERT_NO_FATAL_FAILURE(grid_table(p, "N2", 20, 4));
    }
  }
  // Cluster G of M1 on a, b and c, left open (the create's open).
  da_fid_t *make() {
    std::vector<da_gridmem_t> m = {member("M1", {a, b, c}, 0)};
    da_openreq_t r = request("G");
    da_fid_t *fid = nullptr;
    EXPECT_EQ(dacgridcreate(lib, &r, m.data(), 1, nullptr, &fid), 0);
    for (Open &o : opens) o.mem = nullptr;
    bridge.forces.clear();
    return fid;
  }
  using Mark = std::pair<bool, uint32_t>;
  static constexpr Mark kIn{true, 1}, kOut{false, 0};
  // The members, paths and rows of G as its file holds them.
  struct Listing {
    std::vector<std::string> names, paths;
    int64_t rows = -1;
  };
  Listing list() {
    Listing out;
    da_memname_t g = name_of("G");
    da_memname_t *names = nullptr;
    int32_t count = 0;
    const char **paths = nullptr;
    uint32_t *plen = nullptr;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(dacgridlist(lib, &g, &names, &count, &paths, &plen, nullptr, nullptr, nullptr, &fid), 0);
    if (fid == nullptr) return out;
    for (int32_t i = 0; i < count; ++i) {
      out.names.emplace_back(names[i].name, names[i].len);
      out.paths.emplace_back(paths[i] != nullptr ? std::string(paths[i], plen[i]) : std::string());
    }
    out.rows = fid->cfcb->hdr.rows;
    hsfree(names);
    hsfree(paths);
    hsfree(plen);
    EXPECT_EQ(dacgridclose(fid), 0);
    return out;
  }
  static std::string joined(std::initializer_list<std::string> ps) {
    std::string s;
    for (const std::string &p : ps) s += p + std::string(1, '\0');
    return s;
  }
  // The resets (-999) the engine passed on for a table, by path.
  std::map<std::string, int> resets(const std::string &name) {
    std::map<std::string, int> out;
    for (const GridBridge::Force &f : bridge.forces)
      if (f.name == name && f.code == -999) ++out[f.path];
    return out;
  }
  std::string a, b, c;
};

TEST_F(GridApp, AppendResetsTheOldMemberOnceOnEachPath) {
  ASSERT_NO_FATAL_FAILURE(tables());
  da_fid_t *fid = make();
  ASSERT_NE(fid, nullptr);
  std::vector<da_gridmem_t> m = {member("N1", {a}, 0), member("N2", {b, a}, 0)};
  const std::vector<xo_member_t *> before = handles(m);
  ASSERT_EQ(dacgridappend(fid, m.data(), 2), 0);
  taken(m, before);
  EXPECT_EQ(m[0].mem, nullptr);
  EXPECT_EQ(m[1].mem, nullptr);
  EXPECT_EQ(resets("M1"), (std::map<std::string, int>{{a, 1}, {b, 1}, {c, 1}}));
  da_cfcb_t *cl = fid->cfcb;
  EXPECT_EQ(cl->high(), 1);
  EXPECT_EQ(cl->hdr.rows, 7);
  EXPECT_EQ(cl->mems[1].first, 4);
  EXPECT_EQ(cl->mems[1].last, 7);
  EXPECT_EQ(cl->nopen, 0);
  EXPECT_EQ(dacgridclose(fid), 0);
  for (const std::string &p : {a, b, c}) EXPECT_EQ(mark(p, "M1"), kOut) << p;
  EXPECT_EQ(mark(a, "N1"), kIn);
  EXPECT_EQ(mark(a, "N2"), kIn);
  EXPECT_EQ(mark(b, "N2"), kIn);
  const Listing l = list();
  EXPECT_EQ(l.names, (std::vector<std::string>{"N1", "N2"}));
  EXPECT_EQ(l.paths, (std::vector<std::string>{joined({a}), joined({b, a})}));
  EXPECT_EQ(l.rows, 7);
}

TEST_F(GridApp, AppendFailingAfterTheResetKeepsTheOldList) {
  ASSERT_NO_FATAL_FAILURE(tables());
  da_fid_t *fid = make();
  ASSERT_NE(fid, nullptr);
  std::vector<da_gridmem_t> m = {member("N1", {a, b}, 0), member("N2", {a}, 0)};
  bridge.joinfailname = "N2";
  bridge.joinfailstatus = kFail;
  ASSERT_EQ(dacgridappend(fid, m.data(), 2), kFail);
  // The reset came first; the old member is marked again on every path, the new ones are not.
  EXPECT_EQ(resets("M1"), (std::map<std::string, int>{{a, 1}, {b, 1}, {c, 1}}));
  for (const std::string &p : {a, b, c}) EXPECT_EQ(mark(p, "M1"), kIn) << p;
  for (const std::string &p : {a, b}) EXPECT_EQ(mark(p, "N1"), kOut) << p;
  EXPECT_EQ(mark(a, "N2"), kOut);
  // The entries keep their handles; the block its old list.
  EXPECT_NE(m[0].mem, nullptr);
  EXPECT_NE(m[1].mem, nullptr);
  da_cfcb_t *cl = fid->cfcb;
  EXPECT_EQ(cl->high(), 0);
  EXPECT_EQ(cl->hdr.rows, 2);
  EXPECT_EQ(cl->nopen, 1);
  EXPECT_EQ(dacgridclose(fid), 0);
  const Listing l = list();
  EXPECT_EQ(l.names, (std::vector<std::string>{"M1"}));
  EXPECT_EQ(l.paths, (std::vector<std::string>{joined({a, b, c})}));
  EXPECT_EQ(l.rows, 2);
}

TEST_F(GridApp, AddEntersAfterTheLastWithRowRanges) {
  ASSERT_NO_FATAL_FAILURE(tables());
  da_fid_t *fid = make();
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(dacgridclose(fid), 0);
  // An update open shares its block with the add, which leaves it in place.
  da_openreq_t ur = datest::request("G", 4);
  ur.options = DA_COPT_CLUSTER;
  da_fid_t *held = nullptr;
  ASSERT_EQ(DAOPEN(lib, &ur, nullptr, &held), 0);
  da_memname_t g = name_of("G");
  {
    SCOPED_TRACE("a name equal to a member's but for case");
    std::vector<da_gridmem_t> m = {member("m1", {b}, 0)};
    const std::vector<xo_member_t *> before = handles(m);
    EXPECT_EQ(dacgridadd(lib, &g, m.data(), 1), hs_rc(0x80000265));
    EXPECT_TRUE(bridge.forces.empty());
  }
  std::vector<da_gridmem_t> m = {member("N1", {a, b}, 1), member("N2", {c}, 0)};
  const std::vector<xo_member_t *> before = handles(m);
  ASSERT_EQ(dacgridadd(lib, &g, m.data(), 2), 0);
  taken(m, before);
  EXPECT_EQ(m[0].mem, nullptr);
  EXPECT_EQ(m[1].mem, nullptr);
  da_cfcb_t *cl = held->cfcb;
  EXPECT_EQ(cl->refcnt, 1);
  EXPECT_EQ(cl->high(), 2);
  EXPECT_EQ(cl->hdr.rows, 9);
  EXPECT_EQ(cl->mems[1].first, 3);
  EXPECT_EQ(cl->mems[1].last, 5);
  EXPECT_EQ(cl->mems[2].first, 6);
  EXPECT_EQ(cl->mems[2].last, 9);
  EXPECT_EQ(DACLOSE(held), 0);
  for (const std::string &p : {a, b}) EXPECT_EQ(mark(p, "N1"), kIn) << p;
  EXPECT_EQ(mark(c, "N2"), kIn);
  const Listing l = list();
  EXPECT_EQ(l.names, (std::vector<std::string>{"M1", "N1", "N2"}));
  EXPECT_EQ(l.paths[1], joined({a, b}));
  EXPECT_EQ(l.rows, 9);
}

TEST_F(GridApp, AddWhoseSecondForceFailsTakesTheFirstBack) {
  ASSERT_NO_FATAL_FAILURE(tables());
  da_fid_t *fid = make();
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(dacgridclose(fid), 0);
  da_memname_t g = name_of("G");
  std::vector<da_gridmem_t> m = {member("N1", {a, b}, 0), member("N2", {a, c}, 0)};
  const std::vector<xo_member_t *> before = handles(m);
  bridge.joinfailname = "N2";
  bridge.joinfailstatus = kFail;
  EXPECT_EQ(dacgridadd(lib, &g, m.data(), 2), kFail);
  taken(m, before);
  // Both entries closed by the add; N1 reset on both its paths, nothing of N2 marked.
  EXPECT_EQ(m[0].mem, nullptr);
  EXPECT_EQ(m[1].mem, nullptr);
  for (const std::string &p : {a, b}) EXPECT_EQ(mark(p, "N1"), kOut) << p;
  for (const std::string &p : {a, c}) EXPECT_EQ(mark(p, "N2"), kOut) << p;
  for (const std::string &p : {a, b, c}) EXPECT_EQ(mark(p, "M1"), kIn) << p;
  // The slot is free again and the totals are the old ones.
  const Listing l = list();
  EXPECT_EQ(l.names, (std::vector<std::string>{"M1"}));
  EXPECT_EQ(l.rows, 2);
}

TEST_F(GridApp, UndoLeavesPlainTables) {
  ASSERT_NO_FATAL_FAILURE(tables());
  da_fid_t *fid = make();
  ASSERT_NE(fid, nullptr);
  da_memname_t g = name_of("G");
  EXPECT_EQ(dacgridundo(lib, &g), hs_rc(0x8000021c));
  EXPECT_TRUE(resets("M1").empty());
  ASSERT_EQ(dacgridclose(fid), 0);
  ASSERT_EQ(dacgridundo(lib, &g), 0);
  EXPECT_FALSE(cluster_file("g"));
  EXPECT_EQ(resets("M1"), (std::map<std::string, int>{{a, 1}, {b, 1}, {c, 1}}));
  for (const std::string &p : {a, b, c}) EXPECT_EQ(mark(p, "M1"), kOut) << p;
  // A cluster that is no grid: refused before its walk.
  da_openreq_t o = create_req("P", DA_COPT_DYNAMIC, 4, 0);
  std::memcpy(o.memtype, "DATA    ", 8);
  da_fid_t *p = nullptr;
  ASSERT_EQ(DAOPEN(lib, &o, nullptr, &p), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(p, 2, cols.d.data()), 0);
  ASSERT_EQ(DACLOSE(p), 0);
  da_memname_t pn = name_of("P");
  EXPECT_EQ(dacgridundo(lib, &pn), hs_rc(0x80000220));
  EXPECT_TRUE(cluster_file("p"));
}

}  // namespace
