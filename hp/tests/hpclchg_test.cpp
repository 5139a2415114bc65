// The methods that change a dynamic cluster, over a real connection and dispatcher: undo (and the warning
// reply of a missing cluster), add (list rules, a validation reject named with its check, the unique-key
// check that takes the new members out again), remove and delete (name block rules, the files a delete
// takes), replace (name block rules, reject text, a cluster with a unique index) and the fix that lets a
// removed table join again; each refused to a user without CONTROL and audited when allowed.
#include "hpcltest.h"

#include <cctype>

#include "hpclchg.h"
#include "hserrtxt.h"

namespace {

using namespace hpcl;

// A NUL-ended name block.
std::string nulnames(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v) {
    s += x;
    s += '\0';
  }
  return s;
}

class ClusterChanges : public ClusterMethods {
 protected:
  Reply undo(const std::string &cl) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).fixed(cl, 32);
    EXPECT_EQ(c.call(YUNDOCL, b.b), HP_REQ_DONE);
    return c.reply();
  }
  Reply fix(const std::string &t) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).fixed(t, 32);
    EXPECT_EQ(c.call(YFIXMEM, b.b), HP_REQ_DONE);
    return c.reply();
  }
  Reply add(const std::string &cl, const std::string &list) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).fixed(cl, 32).i32(static_cast<uint32_t>(list.size()));
    b.b += list;
    EXPECT_EQ(c.call(YADDCL, b.b), HP_REQ_DONE);
    return c.reply();
  }
  Reply remove(const std::string &cl, int32_t n, const std::string &block) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).fixed(cl, 32).i32(static_cast<uint32_t>(n)).i32(static_cast<uint32_t>(block.size()));
    b.b += block;
    EXPECT_EQ(c.call(YDELCL, b.b), HP_REQ_DONE);
    return c.reply();
  }
  // The files of the domain whose names begin with the table's (lower case) name and a period.
  std::vector<std::string> files_of(const std::string &t) {
    std::string low;
    for (char ch : t) low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::vector<std::string> out;
    for (const std::string &f : hpdom::names_in(dom))
      if (f.rfind(low + ".", 0) == 0) out.push_back(f);
    return out;
  }
  Reply replace(const std::string &cl, int32_t n, const std::string &b1, const std::string &b2) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).fixed(cl, 32).i32(static_cast<uint32_t>(n)).i32(static_cast<uint32_t>(b1.size()));
    b.b += b1;
    b.i32(static_cast<uint32_t>(b2.size()));
    b.b += b2;
    EXPECT_EQ(c.call(YREPCL, b.b), HP_REQ_DONE);
    return c.reply();
  }
  // The member names the listing gives, trimmed, free slots left out.
  std::vector<std::string> listed(const char *cl) {
    da_memname_t m;
    m.len = static_cast<uint16_t>(std::strlen(cl));
    std::memcpy(m.name, cl, m.len);
    da_memname_t *names = nullptr;
    int32_t n = 0, cap = 0;
    uint32_t f = 0;
    std::vector<std::string> out;
    if (daclist(lib, &m, &names, &n, &cap, &f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) return out;
    for (int32_t i = 0; i < n; ++i)
      if (names[i].len > 0 && names[i].name[0] != ' ') out.emplace_back(names[i].name, names[i].len);
    hsfree(names);
    return out;
  }
  static std::string text(const Reply &r) {
    const uint32_t n = r.be(20);
    return n > 0 && r.raw.size() >= 24 + n ? r.raw.substr(24, n - 1) : std::string();
  }
  static uint32_t st(const Reply &r) { return static_cast<uint32_t>(r.status()); }
};

TEST_F(ClusterChanges, UndoDissolvesAndAnswersAMissingClusterWithItsWarning) {
  table("T1", {{1, "a"}});
  table("T2", {{2, "b"}});
  ASSERT_EQ(create("CL", members({"T1", "T2"})).kind(), 106);
  // Another user has no CONTROL on the cluster.
  as_user("INTRUDER");
  EXPECT_EQ(st(undo("CL")), 0x8000039eu);
  EXPECT_TRUE(exists("CL"));
  as_user("TESTER");
  testing::internal::CaptureStdout();
  Reply r = undo("CL");
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.kind(), 107) << std::hex << r.status();
  EXPECT_EQ(r.length(), 24);
  EXPECT_EQ(r.status(), 0);
  EXPECT_NE(log.find("AUDIT: "), std::string::npos) << log;
  EXPECT_NE(log.find("Access=(UNDOCL.UPDATE) Perms=(CONTROL.CONTROL)"), std::string::npos) << log;
  EXPECT_FALSE(exists("CL"));
  for (const char *t : {"T1", "T2"}) EXPECT_EQ(flags_of(t) & 0x4100u, 0u) << t;
  // Undo of a cluster that is not there: the same kind, with the warning word and its text.
  r = undo("CL");
  ASSERT_EQ(r.kind(), 107);
  EXPECT_EQ(st(r), 0x200003A9u);
  const std::string want = hserrtxt(hs_rc(0x200003A9));
  EXPECT_EQ(r.be(20), want.size() + 1);
  EXPECT_EQ(r.length(), static_cast<int32_t>(24 + want.size() + 1));
  EXPECT_EQ(text(r), want);
  EXPECT_EQ(r.raw.back(), '\0');
  // A table that is not a cluster is refused by the cluster layer.
  EXPECT_NE(st(undo("T1")), 0u);
  EXPECT_TRUE(exists("T1"));
}

TEST_F(ClusterChanges, AddTakesNewMembersOutWhenAUniqueKeyRepeats) {
  table("T1", {{1, "a"}, {2, "b"}}, false, true);
  table("T2", {{3, "c"}}, false, true);
  table("T3", {{4, "d"}}, false, true);
  table("T4", {{2, "e"}}, false, true);  // key 2 of T1 again
  ASSERT_EQ(create("CL", members({"T1", "T2"})).kind(), 106);
  testing::internal::CaptureStdout();
  Reply r = add("CL", members({"T3", "T4"}));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(st(r), 0x80000336u) << log;
  EXPECT_NE(log.find("Access=(ADDCL.UPDATE)"), std::string::npos) << log;
  // As before the request: two members, the added tables plain again.
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1", "T2"}));
  for (const char *t : {"T3", "T4"}) EXPECT_EQ(flags_of(t) & 0x4100u, 0u) << t;
  // A table that keeps every key unique joins.
  r = add("CL", members({"T3"}));
  ASSERT_EQ(r.kind(), 108) << std::hex << r.status();
  EXPECT_EQ(r.length(), 24);
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1", "T2", "T3"}));
  EXPECT_EQ(flags_of("T3") & 0x4100u, 0x4100u);
  // Listed as validated: the unique-index state is 4.
  r = list(pad("CL"), false);
  ASSERT_EQ(r.kind(), 115);
  EXPECT_EQ(r.be(56), 4u);
}

TEST_F(ClusterChanges, AddRequestRules) {
  table("T1", {{1, "a"}});
  table("T2", {{2, "b"}});
  table("T3", {{3, "c"}});
  table("THEIRS", {{4, "d"}}, false, false, "SOMEONE");
  hpdom::mktable(dom, "ODD");  // one column: unlike the members
  ASSERT_EQ(create("CL", members({"T1"})).kind(), 106);
  struct Case {
    const char *what;
    std::string cl, list;
    uint32_t want;
  } cases[] = {
      {"no such cluster", "NOPE", members({"T2"}), 0x800003aau},
      {"empty list", "CL", "", 0x8000033du},
      {"list shorter than a name", "CL", std::string(10, 'T'), 0x8000033du},
      {"a table twice", "CL", members({"T2", "T2"}), 0x80000011u},
      {"a table that does not exist", "CL", members({"T2", "NOPE"}), 0x800003abu},
      {"a table without CONTROL", "CL", members({"T2", "THEIRS"}), 0x8000039eu},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(st(add(k.cl, k.list)), k.want) << k.what;
    EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1"})) << k.what;
  }
  // A table unlike the members: the reject names the table and the check it failed.
  Reply r = add("CL", members({"T2", "ODD"}));
  EXPECT_EQ(st(r), 0x8000025au);
  EXPECT_EQ(text(r), std::string(hserrtxt(hs_rc(0x8000025a))) + " ODD TABLE:ODSRECLEN");
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1"}));
  EXPECT_EQ(flags_of("T2") & 0x4100u, 0u);
  // Another user has no CONTROL on the cluster.
  as_user("INTRUDER");
  EXPECT_EQ(st(add("CL", members({"T2"}))), 0x8000039eu);
  as_user("TESTER");
  ASSERT_EQ(add("CL", members({"T2", "T3"})).kind(), 108);
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1", "T2", "T3"}));
}

// A replaced member leaves as removed: it may join no cluster until the fix clears its marks, and the fix is
// refused to a user without CONTROL on the table.
TEST_F(ClusterChanges, ReplaceThenFixMakesTheRemovedTableAppendable) {
  table("A", {{1, "a"}});
  table("B", {{2, "b"}});
  table("C", {{3, "c"}});
  ASSERT_EQ(create("CL", members({"A", "B"})).kind(), 106);
  testing::internal::CaptureStdout();
  Reply r = replace("CL", 1, nulnames({"A"}), nulnames({"C"}));
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.kind(), 138) << std::hex << r.status() << log;
  EXPECT_EQ(r.length(), 24);
  EXPECT_NE(log.find("Access=(REPCL.UPDATE)"), std::string::npos) << log;
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(flags_of("A") & 0x2004100u, 0x2000000u);  // marked removed, no longer a member
  EXPECT_EQ(st(add("CL", members({"A"}))), 0x80000268u);
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"C", "B"}));
  as_user("INTRUDER");
  EXPECT_EQ(st(fix("A")), 0x8000039eu);
  as_user("TESTER");
  EXPECT_EQ(flags_of("A") & 0x2000000u, 0x2000000u);
  EXPECT_EQ(st(fix("NOPE")), 0x800003abu);
  testing::internal::CaptureStdout();
  r = fix("A");
  log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.kind(), 140) << std::hex << r.status() << log;
  EXPECT_EQ(r.length(), 24);
  EXPECT_NE(log.find("Access=(FIXMEM.UPDATE)"), std::string::npos) << log;
  EXPECT_EQ(flags_of("A") & 0x2004100u, 0u);
  ASSERT_EQ(add("CL", members({"A"})).kind(), 108);
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(ClusterChanges, ReplaceRequestRules) {
  table("A", {{1, "a"}});
  table("B", {{2, "b"}});
  table("C", {{3, "c"}});
  table("THEIRS", {{4, "d"}}, false, false, "SOMEONE");
  hpdom::mktable(dom, "ODD");
  ASSERT_EQ(create("CL", members({"A", "B"})).kind(), 106);
  const std::string long33(33, 'L');
  struct Case {
    const char *what;
    std::string cl;
    int32_t n;
    std::string b1, b2;
    uint32_t want;
  } cases[] = {
      {"no such cluster", "NOPE", 1, nulnames({"A"}), nulnames({"C"}), 0x800003aau},
      {"no replacement", "CL", 0, "", "", 0x80000220u},
      {"an empty name to replace", "CL", 1, nulnames({""}), nulnames({"C"}), 0x80000220u},
      {"an empty replacing name", "CL", 1, nulnames({"A"}), nulnames({""}), 0x80000220u},
      {"names run past the block", "CL", 2, nulnames({"A"}), nulnames({"C", "B"}), 0x80000344u},
      {"a name without its NUL", "CL", 1, "A", nulnames({"C"}), 0x80000344u},
      {"an empty block", "CL", 1, "", nulnames({"C"}), 0x80000344u},
      {"a name longer than 32", "CL", 1, nulnames({"A"}), nulnames({long33}), 0x80000344u},
      {"a replacing table without CONTROL", "CL", 1, nulnames({"A"}), nulnames({"THEIRS"}), 0x8000039eu},
      {"a replacing table that does not exist", "CL", 1, nulnames({"A"}), nulnames({"NOPE"}), 0x800003abu},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(st(replace(k.cl, k.n, k.b1, k.b2)), k.want) << k.what;
    EXPECT_EQ(listed("CL"), (std::vector<std::string>{"A", "B"})) << k.what;
  }
  // A replacing table unlike the members: "<text> <table> <check>".
  Reply r = replace("CL", 1, nulnames({"B"}), nulnames({"ODD"}));
  EXPECT_EQ(st(r), 0x8000025au);
  EXPECT_EQ(text(r), std::string(hserrtxt(hs_rc(0x8000025a))) + " ODD TABLE:ODSRECLEN");
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"A", "B"}));
  as_user("INTRUDER");
  EXPECT_EQ(st(replace("CL", 1, nulnames({"A"}), nulnames({"C"}))), 0x8000039eu);
  as_user("TESTER");
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"A", "B"}));
}

// A member removed from slot 0 stays as a table marked removed; the delete of the whole cluster then takes
// every remaining member's files with it.
TEST_F(ClusterChanges, RemoveAMemberThenDeleteTheCluster) {
  table("A", {{1, "a"}});
  table("B", {{2, "b"}});
  table("C", {{3, "c"}});
  ASSERT_EQ(create("CL", members({"A", "B", "C"}), 0x8).kind(), 106);
  ASSERT_FALSE(files_of("B").empty());
  testing::internal::CaptureStdout();
  Reply r = remove("CL", 1, nulnames({"A"}));
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.kind(), 134) << std::hex << r.status() << log;
  EXPECT_EQ(r.length(), 24);
  EXPECT_NE(log.find("Access=(DELCL.UPDATE) Perms=(CONTROL.CONTROL)"), std::string::npos) << log;
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(flags_of("A") & 0x2004100u, 0x2000000u);
  // Another user may not delete it.
  as_user("INTRUDER");
  EXPECT_EQ(st(remove("CL", 0, "")), 0x8000039eu);
  as_user("TESTER");
  EXPECT_TRUE(exists("CL"));
  r = remove("CL", 0, "");
  ASSERT_EQ(r.kind(), 134) << std::hex << r.status();
  EXPECT_FALSE(exists("CL"));
  for (const char *t : {"B", "C"}) {
    EXPECT_FALSE(exists(t)) << t;
    EXPECT_TRUE(files_of(t).empty()) << t;
  }
  EXPECT_TRUE(exists("A"));
  EXPECT_FALSE(files_of("A").empty());
  EXPECT_EQ(st(remove("CL", 0, "")), 0x800003aau);
}

TEST_F(ClusterChanges, RemoveRequestRules) {
  table("A", {{1, "a"}});
  table("B", {{2, "b"}});
  table("T", {{3, "c"}});
  ASSERT_EQ(create("CL", members({"A", "B"})).kind(), 106);
  struct Case {
    const char *what;
    std::string cl;
    int32_t n;
    std::string block;
    uint32_t want;
  } cases[] = {
      {"no such cluster", "NOPE", 1, nulnames({"A"}), 0x800003aau},
      {"a member named twice", "CL", 2, nulnames({"A", "a"}), 0x80000011u},
      {"every member", "CL", 2, nulnames({"A", "B"}), 0x80000264u},
      {"names run past the block", "CL", 2, nulnames({"A"}), 0x80000344u},
      {"a name without its NUL", "CL", 1, "A", 0x80000344u},
      {"names and an empty block", "CL", 1, "", 0x80000344u},
      {"a name longer than 32", "CL", 1, nulnames({std::string(33, 'A')}), 0x80000344u},
      {"an empty name", "CL", 1, nulnames({""}), 0x80000220u},
      {"a cluster not made to be deleted whole", "CL", 0, "", 0x8000039cu},
      {"a table that is no cluster", "T", 0, "", 0x8000039cu},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(st(remove(k.cl, k.n, k.block)), k.want) << k.what;
    EXPECT_EQ(listed("CL"), (std::vector<std::string>{"A", "B"})) << k.what;
    EXPECT_TRUE(exists("T")) << k.what;
  }
  as_user("INTRUDER");
  EXPECT_EQ(st(remove("CL", 1, nulnames({"A"}))), 0x8000039eu);
  as_user("TESTER");
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ClusterChanges, ReplaceRefusedOnAClusterWithAUniqueIndex) {
  table("U1", {{1, "a"}}, false, true);
  table("U2", {{2, "b"}}, false, true);
  table("U3", {{3, "c"}}, false, true);
  ASSERT_EQ(create("CL", members({"U1", "U2"})).kind(), 106);
  EXPECT_EQ(st(replace("CL", 1, nulnames({"U1"}), nulnames({"U3"}))), 0x8000022eu);
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"U1", "U2"}));
  EXPECT_EQ(flags_of("U3") & 0x4100u, 0u);
}

}  // namespace
