// The dynamic cluster methods over a real connection and dispatcher: create (member list rules, slot limit,
// the unique-key check across members and its undo, the audit line), listing (plain and verbose with the
// acknowledgement, numbers at width 8 and missing values) and modify (new ranged columns filled by a bounded
// set of member readers, refusals and an injected scan failure that leave the cluster as it was).
#include "hpcltest.h"

namespace {

using namespace hpcl;

TEST_F(ClusterMethods, CreateChecksUniqueKeysAcrossMembers) {
  table("T1", {{1, "a"}, {2, "b"}}, false, true);
  table("T2", {{3, "c"}, {2, "d"}}, false, true);  // key 2 again
  table("T3", {{5, "e"}}, false, true);
  const std::string three = members({"T1", "T2", "T3"});
  testing::internal::CaptureStdout();
  Reply r = create("CL", three);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x80000336u) << log;
  EXPECT_NE(log.find("AUDIT: "), std::string::npos) << log;
  EXPECT_NE(log.find("CREATE"), std::string::npos) << log;
  EXPECT_FALSE(exists("CL"));
  for (const char *t : {"T1", "T2", "T3"}) EXPECT_EQ(flags_of(t) & 0x4100u, 0u) << t;
  // Without the check the same members make the cluster.
  r = create("CL", three, 1);
  EXPECT_EQ(r.kind(), 106);
  EXPECT_EQ(r.length(), 24);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.be(20), 0u);
  EXPECT_TRUE(exists("CL"));
  for (const char *t : {"T1", "T2", "T3"}) EXPECT_EQ(flags_of(t) & 0x4100u, 0x4100u) << t;
  // Its unique-index state lists as created without the check.
  r = list(pad("CL"), false);
  EXPECT_EQ(r.kind(), 115);
  EXPECT_EQ(r.be(56), 5u);
}

TEST_F(ClusterMethods, CreateRequestRules) {
  table("T1", {{1, "a"}});
  table("T2", {{2, "b"}});
  table("T3", {{3, "c"}});
  c.c.gcb->maxgennum = 4;
  struct Case {
    const char *what;
    std::string list;
    int32_t slots;
    uint32_t want;
  } cases[] = {
      {"empty list", "", 4, 0x8000033du},
      {"list shorter than one name", std::string(20, 'T'), 4, 0x8000033du},
      {"trailing blanks repeat a name", pad("T1") + pad("T1 "), 4, 0x80000011u},
      {"missing member", members({"T1", "NOPE"}), 4, 0x800003abu},
      {"slot limit above MAXGENNUM", members({"T1", "T2"}), 5, 0x80000387u},
  };
  for (const Case &k : cases) {
    Reply r = create("CL", k.list, 0, k.slots);
    EXPECT_EQ(static_cast<uint32_t>(r.status()), k.want) << k.what;
    EXPECT_FALSE(exists("CL")) << k.what;
  }
  // Names that differ in case are not repeats; the limit itself is allowed.
  Reply r = create("CL", members({"T1", "T2"}), 0, 4);
  EXPECT_EQ(r.kind(), 106) << std::hex << r.status();
  EXPECT_NE(static_cast<uint32_t>(create("CL2", members({"T3", "t3"}), 0, 4).status()), 0x80000011u);
  // A cluster name that is taken.
  EXPECT_EQ(static_cast<uint32_t>(create("CL", members({"T3"})).status()), 0x800003acu);
}

TEST_F(ClusterMethods, ListingPlainAndVerbose) {
  table("P1", {{3, "pear"}, {-7.5, "fig"}, {12, "plum"}}, true);
  table("P2", {{50, "date"}, {8, "lime"}}, true);
  table("P3", {}, true);  // no values
  ASSERT_EQ(create("CL", members({"P1", "P2", "P3"}), 0, 6).kind(), 106);
  const std::string field = "CL" + std::string(30, ' ');
  Reply r = list(field, false);
  ASSERT_EQ(r.kind(), 115);
  ASSERT_EQ(r.length(), 68 + 32 * 3);
  EXPECT_EQ(r.raw.substr(20, 32), field);
  EXPECT_EQ(r.be(52), 6u);
  EXPECT_EQ(r.be(56), 0u);
  EXPECT_EQ(r.be(60), 96u);
  EXPECT_EQ(r.raw.substr(64, 96), members({"P1", "P2", "P3"}));
  EXPECT_EQ(r.be(160), 0u);  // not verbose: no column replies, no acknowledgement read
  // Verbose: two column replies after the acknowledgement.
  r = list(field, true, 0);
  ASSERT_EQ(r.kind(), 115);
  ASSERT_EQ(r.be(160), 2u);
  std::vector<Reply> cols = columns(2);
  ASSERT_EQ(cols.size(), 2u);
  const Reply &n = cols[0];
  ASSERT_EQ(n.kind(), 116);
  ASSERT_EQ(n.length(), 61 + 2 * 24);
  EXPECT_EQ(n.raw.substr(20, 32), pad("ID"));
  EXPECT_EQ(n.raw[52], 1);
  EXPECT_EQ(n.be(53), 24u);
  EXPECT_EQ(n.raw.substr(57, 24), num8("-7.5") + num8("8") + num8("."));
  EXPECT_EQ(n.be(81), 24u);
  EXPECT_EQ(n.raw.substr(85, 24), num8("12") + num8("50") + num8("."));
  const Reply &t = cols[1];
  ASSERT_EQ(t.kind(), 116);
  ASSERT_EQ(t.length(), 61 + 2 * 30);
  EXPECT_EQ(t.raw.substr(20, 32), pad("TAG"));
  EXPECT_NE(t.raw[52], 1);
  EXPECT_EQ(t.raw.substr(57, 30), pad("fig", 10) + pad("date", 10) + std::string(10, '\0'));
  EXPECT_EQ(t.raw.substr(91, 30), pad("plum", 10) + pad("lime", 10) + std::string(10, '\0'));
  // A non-zero acknowledgement ends the listing after the first reply.
  testing::internal::CaptureStdout();
  r = list(field, true, 1);
  ASSERT_EQ(r.kind(), 115);
  // The next request is answered normally: nothing of the listing is left in the stream.
  r = list(field, false);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.kind(), 115);
  EXPECT_NE(log.find("hplistcl: Cluster List/Verbose aborted due to client error: Cluster=CL"), std::string::npos) << log;
  // No such cluster.
  EXPECT_EQ(static_cast<uint32_t>(list(pad("NOPE"), false).status()), 0x800003aau);
}

// Five members widened by at most two readers at once; the verbose listing then shows every member's range.
TEST_F(ClusterMethods, ModifyScansMembersWithBoundedReaders) {
  std::vector<std::string> names;
  for (int t = 0; t < 5; ++t) {
    const std::string n = "M" + std::to_string(t + 1);
    rows_t rows;
    for (int i = 0; i < 300; ++i) rows.push_back({t * 1000.0 + i, "v" + std::to_string(t)});
    table(n.c_str(), rows);
    names.push_back(n);
  }
  ASSERT_EQ(create("CL", members(names), 1, 7).kind(), 106);
  c.c.gcb->maxwhthreads = 2;
  hpmodcl_readers_now = 0;
  hpmodcl_readers_peak = 0;
  static std::atomic<int32_t> reads{0};
  reads = 0;
  hpmodcl_readhook = [](const hp_clname_t &) -> hs_rc_t {
    ++reads;
    return 0;
  };
  Reply r = modify("CL", {"id"});
  ASSERT_EQ(r.kind(), 113) << std::hex << r.status();
  EXPECT_EQ(r.length(), 24);
  EXPECT_EQ(reads.load(), 5);
  EXPECT_GE(hpmodcl_readers_peak.load(), 1);
  EXPECT_LE(hpmodcl_readers_peak.load(), 2);
  // The cluster keeps its slot limit and its unchecked unique state.
  r = list(pad("CL"), true, 0);
  ASSERT_EQ(r.kind(), 115);
  EXPECT_EQ(r.be(52), 7u);
  ASSERT_EQ(r.be(64 + 160), 1u);
  std::vector<Reply> cols = columns(1);
  ASSERT_EQ(cols.size(), 1u);
  std::string mins, maxs;
  for (int t = 0; t < 5; ++t) {
    mins += num8(std::to_string(t * 1000));
    maxs += num8(std::to_string(t * 1000 + 299));
  }
  EXPECT_EQ(cols[0].raw.substr(20, 32), pad("ID"));
  EXPECT_EQ(cols[0].raw.substr(57, 40), mins);
  EXPECT_EQ(cols[0].raw.substr(101, 40), maxs);
}

// Refusals and a failing reader leave the cluster as it was: same members, slot limit and options, and no
// new ranged column.
TEST_F(ClusterMethods, ModifyFailuresLeaveTheCluster) {
  table("A1", {{1, "x"}, {4, "y"}}, false, true);
  table("A2", {{9, "z"}}, false, true);
  ASSERT_EQ(create("CL", members({"A1", "A2"}), 0x1 | 0x8, 5).kind(), 106);
  uint32_t f0 = 0;
  int32_t cap0 = 0, n0 = 0;
  info("CL", &f0, &cap0, &n0);
  EXPECT_EQ(f0 & 0x4400u, 0x4400u);
  // The first modify ranges TAG.
  ASSERT_EQ(modify("CL", {"TAG"}).kind(), 113);
  struct Case {
    const char *what;
    std::vector<std::string> cols;
    bool fail;
    uint32_t want;
  } cases[] = {
      {"already ranged", {"tag"}, false, 0x8000037cu},
      {"unknown column", {"NOSUCH"}, false, 0x800003a4u},
      {"reader fails", {"ID"}, true, 0x80000227u},
  };
  for (const Case &k : cases) {
    hpmodcl_readhook = nullptr;
    if (k.fail)
      hpmodcl_readhook = [](const hp_clname_t &m) -> hs_rc_t {
        return m.len == 2 && std::memcmp(m.name, "A2", 2) == 0 ? hs_rc(0x80000227) : 0;
      };
    Reply r = modify("CL", k.cols);
    EXPECT_EQ(static_cast<uint32_t>(r.status()), k.want) << k.what;
    hpmodcl_readhook = nullptr;
    uint32_t f = 0;
    int32_t cap = 0, n = 0;
    info("CL", &f, &cap, &n);
    EXPECT_EQ(cap, cap0) << k.what;
    EXPECT_EQ(n, n0) << k.what;
    EXPECT_EQ(f & 0x4400u, 0x4400u) << k.what;
    Reply l = list(pad("CL"), true, 0);
    ASSERT_EQ(l.kind(), 115) << k.what;
    EXPECT_EQ(l.be(52), 5u) << k.what;
    EXPECT_EQ(l.be(56), 5u) << k.what;
    ASSERT_EQ(l.be(64 + 64), 1u) << k.what;  // TAG only
    std::vector<Reply> cols = columns(1);
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].raw.substr(20, 32), pad("TAG")) << k.what;
    EXPECT_EQ(cols[0].raw.substr(57, 20), pad("x", 10) + pad("z", 10)) << k.what;
  }
  for (const char *t : {"A1", "A2"}) EXPECT_EQ(flags_of(t) & 0x4100u, 0x4100u) << t;
}

}  // namespace
