// The cluster information query on real clusters: the numbered members of a monthly cluster, the stored
// names of a dynamic cluster's slots with a free slot among them, a control block shared with an open handle,
// and damaged or missing clusters refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacluinfo.h"

using namespace dactest;

namespace {

class DacInfo : public datest::LibTest {
 protected:
  void create(const char *name, uint32_t opt, int32_t slots, double date) {
    da_openreq_t r = create_req(name, opt, slots, date);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  static da_memname_t mn(const char *s) {
    da_memname_t n;
    n.len = static_cast<uint16_t>(std::strlen(s));
    std::memcpy(n.name, s, n.len);
    return n;
  }
  std::vector<std::string> names(const char *cluster, hs_rc_t expect = 0) {
    std::vector<da_memname_t> v;
    const da_memname_t n = mn(cluster);
    EXPECT_EQ(dacluinfo(lib, &n, &v), expect) << cluster;
    std::vector<std::string> out;
    for (const da_memname_t &m : v) out.emplace_back(m.name, m.len);
    return out;
  }
  // Rewrites the member table of a closed cluster through its control block: the highest slot and the
  // slots' member numbers and names.
  void set_slots(const char *cluster, int32_t high, const std::vector<std::pair<int32_t, std::string>> &slots) {
    da_openreq_t r = datest::request(cluster, 4);
    da_cfcb_t *c = nullptr;
    ASSERT_EQ(dacopfcb(lib, &r, &c), 0);
    c->sethigh(high);
    for (size_t i = 0; i < slots.size(); ++i) {
      uint8_t *s = c->slot(static_cast<int32_t>(i));
      dale_put32(s + CS_MEMNUM, static_cast<uint32_t>(slots[i].first));
      dale_put32(s + CS_POS, static_cast<uint32_t>(slots[i].first < 0 ? -1 : static_cast<int32_t>(i)));
      dale_put16(s + CS_NAMELEN, static_cast<uint16_t>(slots[i].second.size()));
      std::memset(s + CS_NAME, ' ', 32);
      std::memcpy(s + CS_NAME, slots[i].second.data(), slots[i].second.size());
    }
    c->status |= DA_CD_HEAD;
    ASSERT_EQ(dacflush(c), 0);
    c->refcnt = 0;
    ASSERT_EQ(FreeFCB(c, false), 0);
  }
};

}  // namespace

TEST_F(DacInfo, NamesOfEveryKind) {
  create("CL", DA_COPT_MONTHLY, 6, zmdy(1, 15, 2020));
  for (int m = 1; m < 3; ++m) {
    da_openreq_t u = datest::request("CL", 2);
    u.partdate = zmdy(1 + m, 15, 2020);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &u, nullptr, &fid), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  EXPECT_EQ(names("CL"), (std::vector<std::string>{"CL#001", "CL#002", "CL#003"}));
  EXPECT_TRUE(lib->list3.empty());  // released again
  create("DY", DA_COPT_DYNAMIC, 4, 0);
  EXPECT_TRUE(names("DY").empty());
  // The member tables the slots name (a dynamic cluster's open opens them).
  for (const char *m : {"ALPHA", "GAMMA_MEMBER_OF_DY"}) {
    da_openreq_t r = datest::request(m, 1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  set_slots("DY", 2, {{4, "ALPHA"}, {-1, ""}, {7, "GAMMA_MEMBER_OF_DY"}});
  EXPECT_EQ(names("DY"), (std::vector<std::string>{"ALPHA", "", "GAMMA_MEMBER_OF_DY"}));
  // An open control block is shared and keeps its reference count.
  da_openreq_t o = datest::request("DY", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
  ASSERT_NE(fid->cfcb, nullptr);
  const int32_t refs = fid->cfcb->refcnt;
  EXPECT_EQ(names("DY").size(), 3u);
  EXPECT_EQ(fid->cfcb->refcnt, refs);
  ASSERT_EQ(DACLOSE(fid), 0);
}

TEST_F(DacInfo, DamagedOrMissingClustersAreRefused) {
  struct Case {
    const char *what;
    int32_t high;
    std::vector<std::pair<int32_t, std::string>> slots;
  } cases[] = {
      {"highest slot past the capacity", 9, {}},
      {"a stored name with a slash", 0, {{1, "a/b"}}},
      {"a stored name with a dot", 1, {{1, "ok"}, {2, "x.y"}}},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "D" + std::to_string(k++);
    create(name.c_str(), DA_COPT_DYNAMIC, 4, 0);
    set_slots(name.c_str(), c.high, c.slots);
    std::vector<da_memname_t> v(3);
    const da_memname_t n = mn(name.c_str());
    EXPECT_LT(dacluinfo(lib, &n, &v), 0);
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(lib->list3.empty());
  }
  std::vector<da_memname_t> v;
  const da_memname_t missing = mn("NOPE");
  EXPECT_LT(dacluinfo(lib, &missing, &v), 0);
  EXPECT_TRUE(lib->list3.empty());
  da_memname_t longname;
  longname.len = 40;
  EXPECT_EQ(dacluinfo(lib, &longname, &v), hs_rc(0x80000220));
}

// An index chain that runs off the end of the metadata file (its first record's offset damaged) is refused
// as damage by the query and by every open: no status that reads as a warning with no cluster behind it.
TEST_F(DacInfo, AnIndexChainPastTheFileEndIsRefused) {
  create("CL", DA_COPT_MONTHLY, 3, zmdy(1, 15, 2020));
  da_openreq_t r = datest::request("CL", 4);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  const int32_t cols[1] = {1};
  da_idxname_t ix;
  ix.len = 2;
  std::memcpy(ix.name, "IX", 2);
  ASSERT_EQ(daccridx(fid, &ix, 0x1240, 1, cols), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  int64_t dir = 0;
  {
    Records rec(lib, "CL");
    ASSERT_EQ(rec.rc, 0);
    ASSERT_GE(rec.dir.slot[DA_CS_ICB], 0);
    dir = rec.fd->datastart;
  }
  const std::string path = mdf_path(this->dir, "cl");
  std::vector<uint8_t> b = datest::file_bytes(path);
  for (const uint64_t off : {static_cast<uint64_t>(b.size()) + 100, uint64_t{65536} << 32}) {
    SCOPED_TRACE(off);
    dale_put64(b.data() + dir + 24 + 8 * DA_CS_ICB, off);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
    std::vector<da_memname_t> v;
    const da_memname_t n = mn("CL");
    EXPECT_EQ(dacluinfo(lib, &n, &v), hs_rc(0x80000216));
    da_openreq_t o = datest::request("CL", 0);
    fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &o, nullptr, &fid), hs_rc(0x80000216));
    EXPECT_EQ(fid, nullptr);
    EXPECT_TRUE(lib->list3.empty());
  }
}
