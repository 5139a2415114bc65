// The WHERE symbolic substitution over statements prepared by sqlprep up to the analysis tree: each session
// value as a comparison operand and as an IN element (the list ordered again), the literal lengths that are
// and are not looked at, names that are no session value, the places that refuse a substitution, and the
// planner stopping at the check.
#include "hptok.h"
#include "sqlplan.h"
#include "sqlprepfix.h"
#include "sqlpsymsub.h"
#include "sqtwalk.h"

namespace {

class SqlPSymSub : public SqlPrepFix {
 protected:
  hp_usertok_t tok{};
  // A session of the user and group, with or without the special privilege. The token takes 8-byte,
  // blank-padded names.
  void session(const char *user, const char *group, int special = 0) {
    char u[8], g[8];
    std::memset(u, ' ', sizeof u);
    std::memset(g, ' ', sizeof g);
    std::memcpy(u, user, std::min(std::strlen(user), sizeof u));
    std::memcpy(g, group, std::min(std::strlen(group), sizeof g));
    ASSERT_EQ(hptokmkgrp(u, g, special, &tok), 0);
    ctx->usertoken = &tok;
  }
  void TearDown() override {
    ctx->usertoken = nullptr;
    SqlPrepFix::TearDown();
  }
  // Prepares the statement through the analysis and runs the substitution: its result.
  int32_t substituted(const std::string &text) {
    const int32_t st = prep(text, SQL_PREP_ANALYSE);
    EXPECT_EQ(st, 0) << text << all();
    if (st != 0) return -99;
    lines.clear();
    return sqlpsymsub(ctx, nullptr, ctx->stmt);
  }
  // The character literals of the tree in walk order, "|" after each.
  std::string literals() {
    std::string s;
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == SQL_LITC) s += std::string(n->litc.text, static_cast<size_t>(n->litc.length)) + "|";
    return s;
  }
  // A substituted literal's 48-byte area holds its value and zero bytes after it.
  void areaclean(const std::string &value) {
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    bool found = false;
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code != SQL_LITC || n->litc.text != n->litc.buf) continue;
      if (std::string(n->litc.buf, static_cast<size_t>(n->litc.length)) != value) continue;
      found = true;
      for (int32_t i = n->litc.length; i < SQT_LITCBUF; ++i) EXPECT_EQ(n->litc.buf[i], 0) << i;
    }
    EXPECT_TRUE(found) << value;
  }
};

TEST_F(SqlPSymSub, EachSessionValueAsAComparisonOperand) {
  struct Case {
    const char *user, *group;
    int special;
    const char *sql, *want;
  };
  const Case cases[] = {
      {"alice", "staff", 0, "select * from dictionary.tables where memname = '@VORNUSR';", "ALICE|"},
      {"alice", "staff", 0, "select * from dictionary.tables where memname = '@VORNGRP';", "STAFF|"},
      {"alice", "staff", 0, "select * from dictionary.tables where memname = '@VORNSPEC';", "FALSE|"},
      {"alice", "staff", 1, "select * from dictionary.tables where memname = '@VORNSPEC';", "TRUE|"},
      {"bo", "g", 0, "select * from dictionary.tables where '@VORNUSR' < memname;", "BO|"},
      {"bo", "g", 0, "select * from dictionary.tables where memname >= '@VORNUSR' and libname ne '@VORNGRP';",
       "BO|G|"},
      {"username", "group123", 0, "select * from dictionary.tables where memname = '@VORNUSR';", "USERNAME|"},
  };
  for (const Case &c : cases) {
    session(c.user, c.group, c.special);
    EXPECT_EQ(substituted(c.sql), 0) << c.sql << all();
    EXPECT_EQ(literals(), c.want) << c.sql;
    std::string v(c.want);
    areaclean(v.substr(0, v.find('|')));
    EXPECT_TRUE(lines.empty()) << c.sql << all();
  }
}

TEST_F(SqlPSymSub, InListElementsAreOrderedAgain) {
  struct Case {
    const char *user, *sql, *want;
  };
  const Case cases[] = {
      {"m", "select * from dictionary.tables where memname in ('B', '@VORNUSR', 'Z');", "B|M|Z|"},
      {"z", "select * from dictionary.tables where memname in ('@VORNUSR', 'B', 'C');", "B|C|Z|"},
      {"a", "select * from dictionary.tables where memname in ('B', 'C', '@VORNUSR');", "A|B|C|"},
      {"c", "select * from dictionary.tables where memname in ('C', '@VORNUSR', 'D');", "C|C|D|"},
      {"k", "select * from dictionary.tables where memname in ('@VORNUSR');", "K|"},
      {"q", "select * from dictionary.tables where memname not in ('Z', 'A', '@VORNUSR');", "A|Q|Z|"},
  };
  for (const Case &c : cases) {
    session(c.user, "g");
    EXPECT_EQ(substituted(c.sql), 0) << c.sql << all();
    EXPECT_EQ(literals(), c.want) << c.sql;
  }
}

TEST_F(SqlPSymSub, OnlyLengthsThreeToFortySevenAreLookedAt) {
  session("alice", "staff");
  const std::string l47 = "@" + std::string(46, 'X');
  const std::string l48 = "@" + std::string(47, 'X');
  struct Case {
    std::string lit;
    bool warned;  // looked at and found no session value
  };
  const Case cases[] = {{"@X", false}, {"@XY", true}, {l47, true}, {l48, false}, {"@vornusr", true},
                        {"@VORNUSRX", true}, {"X@VORNUSR", false}};
  for (const Case &c : cases) {
    const std::string sql = "select * from dictionary.tables where memname = '" + c.lit + "';";
    EXPECT_EQ(substituted(sql), 0) << sql << all();
    EXPECT_EQ(literals(), c.lit + "|") << sql;
    EXPECT_EQ(saw("Cannot resolve " + c.lit + " to WHERE clause symbolic substitution."), c.warned)
        << sql << all();
  }
}

TEST_F(SqlPSymSub, RefusedPlacesGiveMinusThree) {
  session("alice", "staff");
  struct Case {
    const char *sql, *msg;
  };
  const Case cases[] = {
      {"select * from dictionary.tables where upcase('@VORNUSR') = memname;", "statement not supported"},
      {"select '@VORNUSR' from dictionary.tables;", "statement not supported"},
      {"select * from dictionary.tables where memname like '@VORNUSR';", "statement not supported"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(substituted(c.sql), -3) << c.sql << all();
    EXPECT_TRUE(saw(std::string("Symbolic Substition ") + c.msg)) << c.sql << all();
  }
}

// The grammar writes only literals into an IN list: the test puts a number in the place of an element.
TEST_F(SqlPSymSub, AnInListWithANonCharacterElementIsRefused) {
  session("alice", "staff");
  ASSERT_EQ(prep("select * from dictionary.tables where memname in ('@VORNUSR', 'B', 'C');", SQL_PREP_ANALYSE), 0)
      << all();
  sql_node_t *set = nullptr;
  sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w))
    if (n->code == SQL_SET) set = n;
  ASSERT_NE(set, nullptr) << print(ctx->stmt);
  sql_node_t *num = sqtnew(ctx, SQL_LITN);
  ASSERT_NE(num, nullptr);
  sqtsetchild(ctx, set, 2, num);
  lines.clear();
  EXPECT_EQ(sqlpsymsub(ctx, nullptr, ctx->stmt), -3);
  EXPECT_TRUE(saw("Symbolic Substition WHERE not supported")) << all();
}

TEST_F(SqlPSymSub, NoReadableSessionFailsAndLeavesTheLiteral) {
  ctx->usertoken = nullptr;
  const char *sql = "select * from dictionary.tables where memname = '@VORNUSR';";
  EXPECT_EQ(substituted(sql), -3) << all();
  EXPECT_TRUE(saw("Failure resolving WHERE clause symbolic substitution.")) << all();
  EXPECT_EQ(literals(), "@VORNUSR|");
}

TEST_F(SqlPSymSub, ThePlannerStopsAtARefusal) {
  session("alice", "staff");
  ASSERT_EQ(prep("select * from dictionary.tables where upcase('@VORNUSR') = memname;", SQL_PREP_ANALYSE), 0)
      << all();
  EXPECT_EQ(sqlplan(ctx), -3);
  ASSERT_EQ(prep("select * from dictionary.tables where memname = '@VORNUSR';", SQL_PREP_ANALYSE), 0) << all();
  EXPECT_EQ(sqlplan(ctx), 0) << all();
  (void)sqlplanfin(ctx);
  EXPECT_EQ(literals(), "ALICE|");
}

}  // namespace
