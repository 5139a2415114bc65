// Grid clusters: members reached through the stub engine module, which passes its member calls to tables of
// real libraries under each member's path; replicas whose first path is missing; reads through the cluster's
// grid read frames, flush, close and delete on every replica.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacgrid_fix.h"
#include "dacgrid.h"
#include "damember.h"
#include "daidx.h"
#include "dastrpool.h"
#include "xikobtn.h"
#include "stubroot.h"

using namespace dactest;

namespace {

using Bridge = GridBridge;

class GridMem : public stubroot::Fixture {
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
  }
  void TearDown() override {
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
    eng->gridops = nullptr;
    stubroot::Fixture::TearDown();
  }
  void make_table(const std::string &path, const char *name, double first, int n) {
    grid_table(path, name, first, n);
  }
  // Adds index `ix` over the given columns to a member table and stores its key statistics: keys as 8 text
  // bytes (they compare bytewise) and `distinct` key values.
  void add_index(const std::string &path, const char *name, const char *ix, std::vector<int32_t> cols,
                 const char *low, const char *high, int64_t distinct) {
    da_libparm_t lp;
    lp.path = path;
    da_lib_t *l = nullptr;
    ASSERT_EQ(daoplib(&lp, &l), 0);
    da_openreq_t r = datest::request(name, 4);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(l, &r, nullptr, &fid), 0);
    const int ixlen = static_cast<int>(std::strlen(ix));
    ASSERT_EQ(dacridx(fid, ix, ixlen, DA_IXF_IDX, static_cast<int32_t>(cols.size()), cols.data()), 0);
    da_icbpub_t *q = nullptr;
    ASSERT_EQ(daqueryicb(fid, ix, ixlen, &q), 0);
    std::vector<uint8_t> lo(static_cast<size_t>(q->keylen), ' '), hi(static_cast<size_t>(q->keylen), ' ');
    std::memcpy(lo.data(), low, std::min(lo.size(), std::strlen(low)));
    std::memcpy(hi.data(), high, std::min(hi.size(), std::strlen(high)));
    da_keystatrec_t ks;
    ks.low = lo.data();
    ks.high = hi.data();
    ks.statB = distinct;
    ks.statC = distinct;
    ASSERT_EQ(dasetkeystat(fid, ix, ixlen, &ks), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    ASSERT_EQ(dafrlib(l), 0);
  }
  void make_cluster(const std::vector<std::pair<std::string, std::vector<std::string>>> &members) {
    grid_cluster(lib, members);
  }
  std::vector<double> read_all(da_fid_t *fid, uint32_t flags, int32_t member = -1) {
    std::vector<double> ids;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, flags | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return ids;
    std::vector<uint8_t> buf(4 * kRowLen);
    std::vector<int64_t> nums(4);
    da_iovec_t v;
    v.buf = buf.data();
    v.rownums = nums.data();
    EXPECT_EQ(DASETBUF(cb, &v, 4 * kRowLen), 0);
    v.pos = 1;
    for (int guard = 0; guard < 100; ++guard) {
      if (member >= 0) cb->lastdone = member;
      hs_rc_t rc = DAREADV(cb, 1);
      if (rc == DA_RC_ENDTAB) break;
      EXPECT_EQ(rc, 0);
      if (rc != 0 || v.count <= 0) break;
      for (int i = 0; i < v.count; ++i) {
        ids.push_back(row_id(buf.data() + i * kRowLen));
        rownums.push_back(nums[static_cast<size_t>(i)]);
      }
      v.pos = -1;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return ids;
  }
  datest::TmpDir tmp;
  std::string dir;
  da_lib_t *lib = nullptr;
  Bridge bridge;
  std::vector<int64_t> rownums;
};

std::vector<double> seq(double a, double b) {
  std::vector<double> v;
  for (double x = a; x <= b; ++x) v.push_back(x);
  return v;
}

TEST_F(GridMem, ReadFlushCloseAndDeleteOnEveryReplica) {
  const std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2"), d3 = tmp.sub("d3 x=y.z"), d4 = tmp.sub("d4");
  const std::string missing = tmp.path + "/gone";
  make_table(d1, "M1", 1, 5);
  make_table(d2, "M2", 6, 7);
  make_table(d4, "M2", 6, 7);  // the second replica of M2
  make_table(d3, "M3", 13, 3);
  ASSERT_NO_FATAL_FAILURE(make_cluster({{"M1", {d1}}, {"M2", {missing, d2, d4}}, {"M3", {d3}}}));

  da_openreq_t r = datest::request("G", 2);
  r.options = DA_COPT_DYNAMIC;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  EXPECT_EQ(c->nopen, 0);  // members are opened when the cluster is read
  ASSERT_EQ(dacopengridmembers(fid, 4), 0);
  EXPECT_EQ(c->nopen, 3);
  EXPECT_EQ(eng->gridopens, 3);
  EXPECT_EQ(bridge.failedopens, 1);  // the missing first replica
  EXPECT_EQ(dale_get32(dacgrident(c, 1) + 60), 1u);
  EXPECT_EQ(c->hdr.rows, 15);
  EXPECT_EQ(c->mems[1].first, 6);
  EXPECT_EQ(c->mems[1].last, 12);
  EXPECT_NE(lib->state & DA_LS_GRID, 0u);
  // The path with blanks, "=" and dots reached the engine whole.
  bool seen = false;
  for (int i = 0; i < eng->ngridpaths; ++i) seen |= std::string(eng->gridpaths[i]) == d3;
  EXPECT_TRUE(seen);
  // A second call opens nothing.
  ASSERT_EQ(dacopengridmembers(fid, 4), 0);
  EXPECT_EQ(eng->gridopens, 3);

  EXPECT_EQ(read_all(fid, DA_IOF_SEQ), seq(1, 15));
  EXPECT_EQ(rownums.back(), 15);
  rownums.clear();
  EXPECT_EQ(read_all(fid, DA_IOF_GRIDMEM, 1), seq(6, 12));
  EXPECT_EQ(rownums.front(), 6);
  EXPECT_EQ(read_all(fid, DA_IOF_GRIDMEM, 2), seq(13, 15));

  // A positioned read in the middle of the second member.
  {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(3 * kRowLen);
    da_iovec_t v;
    v.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &v, 3 * kRowLen), 0);
    v.pos = 11;
    ASSERT_EQ(DAREADV(cb, 1), 0);
    ASSERT_EQ(v.count, 3);
    EXPECT_EQ(row_id(buf.data()), 11);
    EXPECT_EQ(row_id(buf.data() + 2 * kRowLen), 13);
    v.pos = 16;
    EXPECT_EQ(DAREADV(cb, 1), DA_RC_ENDTAB);
    v.pos = 17;
    EXPECT_EQ(DAREADV(cb, 1), hs_rc(0x8000020F));
    EXPECT_EQ(DAFREEIOCB(cb), 0);
  }

  EXPECT_EQ(DAFLUSH(fid, 0), 0);
  EXPECT_EQ(eng->gridforces, 3);
  EXPECT_EQ(eng->force_code, 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  EXPECT_EQ(eng->gridcloses, 3);
  // Every libref is free again: each path's is found by this thread.
  for (const std::string &p : {d1, d2, d3}) {
    char ref[8];
    EXPECT_EQ(dacgridlibfind(p.c_str(), static_cast<int32_t>(p.size() + 1), ref), 0) << p;
    EXPECT_EQ(dacgridfreelib(ref), 0);
  }

  // Delete: every replica path of every member, the missing one tried too.
  da_memname_t nm;
  nm.len = 1;
  nm.name[0] = 'G';
  EXPECT_EQ(dacdfdel(lib, &nm), 0);
  EXPECT_EQ(eng->griddels, 4);  // the missing replica answers "not found" before any delete reaches it
  EXPECT_FALSE(member_file(d1, "m1"));
  EXPECT_FALSE(member_file(d2, "m2"));
  EXPECT_FALSE(member_file(d4, "m2"));
  EXPECT_FALSE(member_file(d3, "m3"));
  EXPECT_FALSE(std::filesystem::exists(mdf_path(dir, "g")));
}

// A grid cluster's cursor read before a buffer was set refuses the read instead of reading through a vector
// it has not got, reading the whole cluster or one member.
TEST_F(GridMem, ACursorWithoutABufferRefusesReads) {
  const std::string d1 = tmp.sub("d1");
  make_table(d1, "M1", 1, 5);
  ASSERT_NO_FATAL_FAILURE(make_cluster({{"M1", {d1}}}));
  da_openreq_t r = datest::request("G", 0);
  r.options = DA_COPT_DYNAMIC;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(dacopengridmembers(fid, 0), 0);
  for (uint32_t flags : {DA_IOF_SEQ, DA_IOF_GRIDMEM}) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, flags | DA_IOF_ROWPOS, &cb), 0);
    cb->lastdone = 0;  // the member a member read reads
    EXPECT_EQ(DAREADV(cb, 1), hs_rc(0x80000220));
    EXPECT_EQ(DAFREEIOCB(cb), 0);
  }
  ASSERT_EQ(DACLOSE(fid), 0);
}

// A grid create writes CDFGRIDHEAD (48 + 64 bytes a slot) and flag 0x2000 and makes no member; a grid cluster
// still without any member when its creating open closes was never completed, and is deleted.
TEST_F(GridMem, CreateWritesTheGridRecordAndAnEmptyOneGoesAtClose) {
  da_openreq_t r = create_req("E", DA_COPT_MONTHLY | DA_COPT_GRID, 12, zmdy(1, 1, 2020));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  {
    Records rec(lib, "E");
    ASSERT_EQ(rec.rc, 0);
    EXPECT_EQ(rec.flags() & 0xffff, DA_CF_GRID | DA_CK_MONTH);
    std::vector<uint8_t> g = rec.at(DA_CS_GRID);
    ASSERT_EQ(g.size(), static_cast<size_t>(48 + 64 * 12));
    EXPECT_EQ(dale_get32(g.data()), DA_CDF_WORD1);
    EXPECT_EQ(dale_get32(g.data() + 4), static_cast<uint32_t>(48 + 64 * 12));
    EXPECT_EQ(rec.high(), -1);
  }
  EXPECT_FALSE(member_file(dir, "e#001"));
  EXPECT_EQ(fid->cfcb->nopen, 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  EXPECT_FALSE(std::filesystem::exists(mdf_path(dir, "e")));
  EXPECT_TRUE(lib->list3.empty());
}

// A replicated member none of whose paths opens: the open fails with the last status; a single-path member
// whose path is missing fails likewise and leaves its libref free for the next try.
TEST_F(GridMem, MemberWithoutAnyOpenablePath) {
  const std::string d1 = tmp.sub("d1");
  make_table(d1, "M1", 1, 2);
  ASSERT_NO_FATAL_FAILURE(make_cluster({{"M1", {d1}}, {"M2", {tmp.path + "/a", tmp.path + "/b"}}}));
  da_openreq_t r = datest::request("G", 0);
  r.options = DA_COPT_DYNAMIC;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(dacopengridmembers(fid, 4), hs_rc(0x8004000A));
  EXPECT_EQ(fid->cfcb->nopen, 1);
  ASSERT_EQ(DACLOSE(fid), 0);
  EXPECT_EQ(eng->gridcloses, 1);
}

// Reopening a grid cluster: into update mode opens its members through librefs of this thread (only the
// first with the one-member option), back to reading closes them and frees the librefs, which the next
// reopen finds again.
TEST_F(GridMem, ReopenOpensAndClosesTheMembers) {
  const std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2");
  make_table(d1, "M1", 1, 3);
  make_table(d2, "M2", 4, 2);
  ASSERT_NO_FATAL_FAILURE(make_cluster({{"M1", {d1}}, {"M2", {d2}}}));
  da_openreq_t r = datest::request("G", 0);
  r.options = DA_COPT_DYNAMIC;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  EXPECT_EQ(c->nopen, 0);
  const int before = dacgridlibcount();
  struct Step {
    int mode;
    uint32_t options;
    int32_t nopen;
    int opens, closes;  // the engine's counts after the step
    int librefs;        // registry entries after the step
  } steps[] = {
      {4, 0, 2, 2, 0, 2},                // both members, a new libref each
      {0, 0, 0, 2, 2, 2},                // closed; the librefs stay, free
      {4, DA_COPT_DYNAMIC, 1, 3, 2, 2},  // one member: slot 0, through its own libref again
      {0, 0, 0, 3, 3, 2},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.mode);
    da_openreq_t q = datest::request("G", s.mode);
    q.options = s.options;
    ASSERT_EQ(DAREOPEN(fid, &q), 0);
    EXPECT_EQ(c->nopen, s.nopen);
    EXPECT_EQ(eng->gridopens, s.opens);
    EXPECT_EQ(eng->gridcloses, s.closes);
    EXPECT_EQ(dacgridlibcount() - before, s.librefs);
    for (size_t m = 0; m < c->mems.size(); ++m) {
      const bool open = c->mems[m].xmem != nullptr;
      EXPECT_EQ(open, static_cast<int32_t>(m) < s.nopen) << m;
      const uint8_t *e = dacgrident(c, static_cast<int32_t>(m));
      EXPECT_EQ(e != nullptr && e[16] != 0, open) << m;  // a libref recorded while open
    }
  }
  ASSERT_EQ(DACLOSE(fid), 0);
}

// A string pool that outgrows its page table moves its header: the cluster's directory takes the new offset
// and is rewritten at once, so a later open finds the pool, the member paths in it and the texts added.
TEST_F(GridMem, MovedStringPoolHeaderIsFoundAgain) {
  const std::string d1 = tmp.sub("d1");
  make_table(d1, "M1", 1, 4);
  ASSERT_NO_FATAL_FAILURE(make_cluster({{"M1", {d1}}}));
  da_openreq_t r = datest::request("G", 2);
  r.options = DA_COPT_DYNAMIC;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  const int64_t before = c->dir.slot[DA_CS_STRP];
  std::vector<int32_t> handles;
  for (int i = 0; i < 12; ++i) {
    int32_t h = 0;
    uint8_t *a = nullptr;
    ASSERT_EQ(dastrpput(c->strpool, 4096, &h, &a), 0);
    std::memset(a, 'a' + i, 4096);
    handles.push_back(h);
  }
  const int64_t moved = c->dir.slot[DA_CS_STRP];
  EXPECT_NE(moved, before);
  ASSERT_EQ(DACLOSE(fid), 0);

  r = datest::request("G", 0);
  r.options = DA_COPT_DYNAMIC;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  c = fid->cfcb;
  EXPECT_EQ(c->dir.slot[DA_CS_STRP], moved);
  for (size_t i = 0; i < handles.size(); ++i) {
    uint8_t *a = nullptr;
    ASSERT_EQ(dastrpaddr(c->strpool, handles[i], 4096, &a), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a), 4096), std::string(4096, static_cast<char>('a' + i)));
  }
  ASSERT_EQ(dacopengridmembers(fid, 1), 0);
  EXPECT_EQ(read_all(fid, DA_IOF_SEQ), seq(1, 4));
  ASSERT_EQ(DACLOSE(fid), 0);
}

// Index statistics of a grid cluster gathered from its members through their engines, as a table of cases:
// which members carry the index, the index flags, and what the cluster's statistics come out as.
TEST_F(GridMem, IndexStatisticsFromTheMembers) {
  const std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2"), d3 = tmp.sub("d3");
  make_table(d1, "M1", 1, 5);
  make_table(d2, "M2", 6, 7);
  make_table(d3, "M3", 13, 3);
  ASSERT_NO_FATAL_FAILURE(add_index(d1, "M1", "ByTag", {2}, "b0000001", "b0000005", 5));
  ASSERT_NO_FATAL_FAILURE(add_index(d2, "M2", "ByTag", {2}, "a0000006", "c0000012", 7));
  ASSERT_NO_FATAL_FAILURE(add_index(d3, "M3", "ByTag", {2}, "b0000013", "b0000015", 3));
  ASSERT_NO_FATAL_FAILURE(add_index(d1, "M1", "ById", {1}, "00000001", "00000005", 5));
  ASSERT_NO_FATAL_FAILURE(add_index(d2, "M2", "ById", {1}, "00000006", "00000012", 7));
  ASSERT_NO_FATAL_FAILURE(add_index(d3, "M3", "ByIdTag", {1, 2}, "0", "9", 3));  // M3 lacks ById
  ASSERT_NO_FATAL_FAILURE(add_index(d1, "M1", "Pair", {1, 2}, "x", "y", 5));
  ASSERT_NO_FATAL_FAILURE(add_index(d2, "M2", "Pair", {1, 2}, "x", "y", 7));
  ASSERT_NO_FATAL_FAILURE(add_index(d3, "M3", "Pair", {1}, "x", "y", 3));      // a Pair of another key length
  ASSERT_NO_FATAL_FAILURE(make_cluster({{"M1", {d1}}, {"M2", {d2}}, {"M3", {d3}}}));
  da_openreq_t r = datest::request("G", 0);
  r.options = DA_COPT_DYNAMIC;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(dacopengridmembers(fid, 4), 0);
  da_cfcb_t *c = fid->cfcb;
  ASSERT_EQ(c->nopen, 3);

  struct Case {
    const char *index;
    int32_t keylen;
    uint32_t flags;
    hs_rc_t rc;
    bool nostats;
    const char *low, *high;
    int64_t distinct;
  } cases[] = {
      {"ByTag", 8, 0x0, 0, false, "a0000006", "c0000012", 7},  // the largest member count
      {"ByTag", 8, 0x1, 0, false, "a0000006", "c0000012", 15}, // flag bit 0: counts add up
      {"ById", 8, 0x1, 0, true, "", "", 0},                    // M3 has no such index
      {"Pair", 16, 0x1, 0, true, "", "", 0},                   // M3's differs in key length
      {"bytag", 8, 0x0, 0, true, "", "", 0},                   // names compare exactly
  };
  // Engines that fill the caller's key buffers and engines that point at their own copies.
  for (bool repoint : {false, true}) {
    for (const Case &k : cases) {
      bridge.repoint = repoint;
      SCOPED_TRACE(std::string(k.index) + " flags " + std::to_string(k.flags) + (repoint ? " repointed" : ""));
      std::vector<uint8_t> lo(static_cast<size_t>(k.keylen), 0x5a), hi(static_cast<size_t>(k.keylen), 0x5a);
      da_gridstatreq_t q;
      q.low = lo.data();
      q.high = hi.data();
      q.name = k.index;
      q.namelen = static_cast<int32_t>(std::strlen(k.index));
      q.keylen = k.keylen;
      q.flags = k.flags;
      q.statA = q.statC = 99;
      EXPECT_EQ(dacgridstats(c, &q), k.rc);
      EXPECT_EQ(q.nostats, k.nostats);
      EXPECT_EQ(q.statB, k.distinct);
      EXPECT_EQ(q.statA, 0);
      EXPECT_EQ(q.statC, 0);
      std::string want_lo(k.low), want_hi(k.high);
      want_lo.resize(static_cast<size_t>(k.keylen), k.nostats ? '\0' : ' ');
      want_hi.resize(static_cast<size_t>(k.keylen), k.nostats ? '\0' : ' ');
      EXPECT_EQ(std::string(lo.begin(), lo.end()), want_lo);
      EXPECT_EQ(std::string(hi.begin(), hi.end()), want_hi);
    }
  }

  // Failures of the engine calls end the gathering with their status and leave no statistics.
  std::vector<uint8_t> lo(8), hi(8);
  da_gridstatreq_t q;
  q.low = lo.data();
  q.high = hi.data();
  q.name = "ByTag";
  q.namelen = 5;
  q.keylen = 8;
  bridge.failstat = true;
  EXPECT_EQ(dacgridstats(c, &q), hs_rc(0x80040099));
  EXPECT_EQ(q.statB, 0);
  bridge.failstat = false;
  bridge.ops.keys = nullptr;  // an engine without the key list
  EXPECT_EQ(dacgridstats(c, &q), hs_rc(0x8001000B));
  EXPECT_EQ(xiklastrc(), hs_rc(0x8001000B));
  bridge.ops.keys = Bridge::keys;
  EXPECT_EQ(dacgridstats(c, &q), 0);
  EXPECT_EQ(xiklastrc(), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
}

// With members not all open the statistics stored with the index are handed out; their keys come from the
// cluster's string pool through the checked lookup, so a handle from disk that leads outside it is refused.
TEST_F(GridMem, StoredIndexStatistics) {
  const std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2");
  make_table(d1, "M1", 1, 2);
  make_table(d2, "M2", 3, 2);
  ASSERT_NO_FATAL_FAILURE(make_cluster({{"M1", {d1}}, {"M2", {d2}}}));
  da_openreq_t r = datest::request("G", 2);
  r.options = DA_COPT_DYNAMIC;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  ASSERT_EQ(c->nopen, 0);
  int32_t h = 0;
  uint8_t *addr = nullptr;
  ASSERT_EQ(dastrpput(c->strpool, 8, &h, &addr), 0);
  std::memcpy(addr, "AAAAZZZZ", 8);

  static const char kZero[8] = {};
  struct Case {
    int32_t handle;
    hs_rc_t rc;
    const char *keys;  // low then high
  } cases[] = {
      {h, 0, "AAAAZZZZ"},
      {0, 0, kZero},                 // no stored keys
      {h + 4093, hs_rc(0x80000216), kZero},  // runs past the page
      {0x7fff0000, hs_rc(0x80000216), kZero},  // no such page
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.handle);
    std::vector<uint8_t> lo(4, 0x5a), hi(4, 0x5a);
    da_gridstatreq_t q;
    q.low = lo.data();
    q.high = hi.data();
    q.name = "ByTag";
    q.namelen = 5;
    q.keylen = 4;
    q.storedA = 10, q.storedB = 20, q.storedC = 30, q.storedD = 4;
    q.storedkeys = k.handle;
    EXPECT_EQ(dacgridstats(c, &q), k.rc);
    std::string got(lo.begin(), lo.end());
    got.append(hi.begin(), hi.end());
    EXPECT_EQ(got, std::string(k.keys, 8));
    EXPECT_EQ(q.statB, k.rc == 0 ? 20 : 0);
    EXPECT_EQ(q.statD, k.rc == 0 ? 4 : 0);
  }
  ASSERT_EQ(DACLOSE(fid), 0);
}

}  // namespace
