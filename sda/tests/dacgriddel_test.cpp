// Grid cluster delete, member removal and listing over the stub engine module: a cluster of three members
// with a copy under each of two paths, members removed with the rest compacted (their slots, row ranges
// and marks read back after the block was freed), refused removals that change nothing, and a delete that
// leaves no copy and no cluster file.
#include "dacgridcr_fix.h"
#include "dacgriddel.h"
#include "hsmem.h"

using namespace gridtest;

namespace {

class GridOps : public GridCreate {
 protected:
  // Cluster G of M1 (2 rows), M2 (3 rows) and M3 (4 rows), each with a copy under a and b; closed again.
  void make() {
    a = tmp.sub("a");
    b = tmp.sub("b");
    for (int i = 0; i < 3; ++i)
      for (const std::string &p : {a, b}) ASSERT_NO_FATAL_FAILURE(grid_table(p, kNames[i], 10.0 * i + 1, i + 2));
    std::vector<da_gridmem_t> m = {member("M1", {a, b}, 0), member("M2", {a, b}, 1), member("M3", {b, a}, 0)};
    da_openreq_t r = request("G");
    da_fid_t *fid = nullptr;
    ASSERT_EQ(dacgridcreate(lib, &r, m.data(), 3, nullptr, &fid), 0);
    for (Open &o : opens) o.mem = nullptr;
    ASSERT_EQ(dacgridclose(fid), 0);
    bridge.forces.clear();
  }
  static da_memname_t nm(const char *s) { return name_of(s); }
  // The cluster as its file holds it (no block of it is open): member names, the open of the listing.
  struct Listing {
    std::vector<std::string> names, paths;
    std::vector<int32_t> npaths;
    int64_t rows = 0;
    int32_t high = -2;
  };
  Listing list() {
    Listing out;
    da_memname_t g = nm("G");
    da_memname_t *names = nullptr;
    int32_t count = 0;
    const char **paths = nullptr, **phys = nullptr;
    uint32_t *plen = nullptr, *xlen = nullptr;
    int32_t *np = nullptr;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(dacgridlist(lib, &g, &names, &count, &paths, &plen, &phys, &xlen, &np, &fid), 0);
    if (fid == nullptr) return out;
    for (int32_t i = 0; i < count; ++i) {
      out.names.emplace_back(names[i].name, names[i].len);
      out.paths.emplace_back(paths[i] != nullptr ? std::string(paths[i], plen[i]) : std::string());
      out.npaths.push_back(np[i]);
    }
    out.rows = fid->cfcb->hdr.rows;
    out.high = fid->cfcb->high();
    for (void *p : {static_cast<void *>(names), static_cast<void *>(paths), static_cast<void *>(phys),
                    static_cast<void *>(plen), static_cast<void *>(xlen), static_cast<void *>(np)})
      hsfree(p);
    EXPECT_EQ(dacgridclose(fid), 0);
    return out;
  }
  std::string list_of(const std::string &p, const std::string &q) { return p + std::string(1, '\0') + q + std::string(1, '\0'); }
  bool table_file(const std::string &path, const std::string &lname) {
    for (const auto &e : std::filesystem::directory_iterator(path))
      if (e.path().filename().string().rfind(lname + ".", 0) == 0) return true;
    return false;
  }
  static constexpr const char *kNames[3] = {"M1", "M2", "M3"};
  std::string a, b;
};

TEST_F(GridOps, RemovingSlotZeroCompactsTheRest) {
  ASSERT_NO_FATAL_FAILURE(make());
  const Listing before = list();
  ASSERT_EQ(before.names, (std::vector<std::string>{"M1", "M2", "M3"}));
  EXPECT_EQ(before.rows, 9);
  // An update open of the cluster shares its block with the removal, which leaves it in place.
  da_openreq_t ur = datest::request("G", 4);
  ur.options = DA_COPT_CLUSTER;
  da_fid_t *held = nullptr;
  ASSERT_EQ(DAOPEN(lib, &ur, nullptr, &held), 0);
  da_memname_t g = nm("G"), m1 = nm("m1");  // names match whatever their letter case
  ASSERT_EQ(dacgridremovemem(lib, &g, 1, &m1), 0);
  {
    // The moved members' row ranges follow one another from row 1.
    da_cfcb_t *c = held->cfcb;
    EXPECT_EQ(c->refcnt, 1);
    EXPECT_EQ(c->high(), 1);
    EXPECT_EQ(c->nopen, 2);
    EXPECT_EQ(c->hdr.rows, 7);
    EXPECT_EQ(c->mems[0].first, 1);
    EXPECT_EQ(c->mems[0].last, 3);
    EXPECT_EQ(c->mems[1].first, 4);
    EXPECT_EQ(c->mems[1].last, 7);
    EXPECT_EQ(std::string(c->mems[1].name.name, c->mems[1].name.len), "M3");
    EXPECT_EQ(c->mems[2].xmem, nullptr);
  }
  ASSERT_EQ(DACLOSE(held), 0);
  // M1 left the grid on both paths, once each.
  int resets = 0;
  for (const GridBridge::Force &f : bridge.forces) {
    EXPECT_EQ(f.name, "M1");
    EXPECT_EQ(f.code, -999);
    ++resets;
  }
  EXPECT_EQ(resets, 2);
  for (const std::string &p : {a, b}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mark(p, "M1"), (std::pair<bool, uint32_t>{false, 0}));
    EXPECT_EQ(mark(p, "M2"), (std::pair<bool, uint32_t>{true, 1}));
    EXPECT_EQ(mark(p, "M3"), (std::pair<bool, uint32_t>{true, 1}));
  }
  // The rest in slots 0 and 1, in their order, with their paths and rows following one another.
  const Listing after = list();
  EXPECT_EQ(after.names, (std::vector<std::string>{"M2", "M3"}));
  EXPECT_EQ(after.high, 1);
  EXPECT_EQ(after.paths, (std::vector<std::string>{list_of(a, b), list_of(b, a)}));
  EXPECT_EQ(after.npaths, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(after.rows, 7);
}

TEST_F(GridOps, RefusedRemovalsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(make());
  da_memname_t g = nm("G");
  const struct {
    const char *what;
    std::vector<const char *> names;
    hs_rc_t rc;
  } cases[] = {
      {"every member", {"M1", "M2", "M3"}, hs_rc(0x80000264)},
      {"one name twice, in two spellings", {"M2", "m2"}, hs_rc(0x80000011)},
      {"a name that is no member", {"M1", "NOPE"}, hs_rc(0x80000225)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<da_memname_t> n;
    for (const char *s : c.names) n.push_back(nm(s));
    EXPECT_EQ(dacgridremovemem(lib, &g, static_cast<int32_t>(n.size()), n.data()), c.rc);
    for (const GridBridge::Force &f : bridge.forces) EXPECT_NE(f.code, -999) << f.name;
    const Listing l = list();
    EXPECT_EQ(l.names, (std::vector<std::string>{"M1", "M2", "M3"}));
    EXPECT_EQ(l.rows, 9);
    for (const std::string &p : {a, b})
      for (const char *m : kNames) EXPECT_EQ(mark(p, m), (std::pair<bool, uint32_t>{true, 1})) << p << " " << m;
  }
}

TEST_F(GridOps, DeleteLeavesNoCopyOnAnyPath) {
  ASSERT_NO_FATAL_FAILURE(make());
  da_memname_t g = nm("G");
  // Open in the library: refused, and the open keeps its block.
  {
    da_memname_t *names = nullptr;
    int32_t count = 0;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(dacgridlist(lib, &g, &names, &count, nullptr, nullptr, nullptr, nullptr, nullptr, &fid), 0);
    hsfree(names);
    EXPECT_EQ(dacgriddel(lib, &g), hs_rc(0x8000021c));
    EXPECT_EQ(fid->cfcb->refcnt, 1);
    EXPECT_EQ(dacgridclose(fid), 0);
    EXPECT_TRUE(cluster_file("g"));
  }
  ASSERT_EQ(dacgriddel(lib, &g), 0);
  EXPECT_FALSE(cluster_file("g"));
  for (const std::string &p : {a, b})
    for (const char *m : {"m1", "m2", "m3"}) EXPECT_FALSE(table_file(p, m)) << p << " " << m;
}

TEST_F(GridOps, ListingOfAPlainClusterGivesNoPaths) {
  da_openreq_t o = create_req("P", DA_COPT_DYNAMIC, 4, 0);
  std::memcpy(o.memtype, "DATA    ", 8);
  da_fid_t *held = nullptr;
  ASSERT_EQ(DAOPEN(lib, &o, nullptr, &held), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(held, 2, cols.d.data()), 0);
  ASSERT_EQ(DACLOSE(held), 0);
  da_memname_t p = nm("P");
  da_memname_t *names = nullptr;
  int32_t count = -1;
  const char **paths = reinterpret_cast<const char **>(&count);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(dacgridlist(lib, &p, &names, &count, &paths, nullptr, nullptr, nullptr, nullptr, &fid), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(paths, nullptr);
  // Range information is for plain clusters with a member in slot 0; and a plain cluster without the
  // deletable flag is not deleted.
  int32_t m = 0, r = 0, ls = 0, hsz = 0;
  int32_t *cn = nullptr;
  uint8_t *lo = nullptr, *hi = nullptr;
  da_memname_t *in = nullptr;
  EXPECT_EQ(dacgridinfo(fid, &m, &in, &r, &cn, &lo, &ls, &hi, &hsz), hs_rc(0x8000022e));
  hsfree(names);
  EXPECT_EQ(dacgridclose(fid), 0);
  EXPECT_EQ(dacgriddel(lib, &p), hs_rc(0x8000022e));
  EXPECT_TRUE(cluster_file("p"));
}

TEST_F(GridOps, RangeInformationOfAGridClusterIsRefused) {
  ASSERT_NO_FATAL_FAILURE(make());
  da_memname_t g = nm("G");
  da_memname_t *names = nullptr;
  int32_t count = 0;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(dacgridlist(lib, &g, &names, &count, nullptr, nullptr, nullptr, nullptr, nullptr, &fid), 0);
  hsfree(names);
  int32_t m = -1, r = -1, ls = -1, hsz = -1;
  int32_t *cn = nullptr;
  uint8_t *lo = nullptr, *hi = nullptr;
  da_memname_t *in = nullptr;
  EXPECT_EQ(dacgridinfo(fid, &m, &in, &r, &cn, &lo, &ls, &hi, &hsz), hs_rc(0x8000022e));
  EXPECT_EQ(m, 0);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(dacgridclose(fid), 0);
}

}  // namespace
