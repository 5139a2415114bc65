// Aggregate names and codes over parsed calls: the code word of every spelling (letter case ignored, the
// first spelling of a code kept), COUNT of a star and of an expression, calls that are no aggregate, the
// spelling of a code word and the accumulator bits; and the sort-key descriptor of an ordering list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sqlaggrn.h"
#include "sqlsemfix.h"
#include "sqlsortspec.h"

namespace sqlaggrn_test {

class SqlAggr : public SqlSemFix {
 protected:
  // The first select item of a query statement.
  sql_node_t *item(const std::string &call) {
    sql_node_t *tree = parse(("SELECT " + call + " FROM A;").c_str());
    return tree != nullptr ? sqtchild(sqtchild(sqtchild(tree, 0), 0), 0) : nullptr;
  }
};

TEST_F(SqlAggr, EverySpellingGivesItsCodeWord) {
  const struct {
    const char *call;
    int32_t word;
    int32_t bits;
  } cases[] = {
      {"count(*)", 0x000, 0x1},    {"COUNT(x)", 0x101, 0x2},   {"freq(x)", 0x201, 0x2},   {"N(x)", 0x301, 0x2},
      {"nmiss(x)", 0x402, 0x4},    {"avg(x)", 0x503, 0xE0},    {"MeAn(x)", 0x603, 0xE0},  {"std(x)", 0x704, 0x1E2},
      {"max(x)", 0x805, 0x8},      {"min(x)", 0x906, 0x10},    {"range(x)", 0xA07, 0x18}, {"sum(x)", 0xB08, 0xE0},
      {"var(x)", 0xC09, 0x1E2},    {"uss(x)", 0xD0A, 0x1E0},   {"css(x)", 0xE0B, 0x1E0},  {"cv(x)", 0xF0C, 0x1E2},
      {"stderr(x)", 0x100D, 0x1E2}, {"t(x)", 0x110E, 0x1E2},   {"prt(x)", 0x120F, 0x1E2}, {"sumwgt(x)", 0x1310, 0x20},
      {"count(x + 1)", 0x101, 0x2}, {"count(DISTINCT *)", 0x101, 0x2}, {"Sum(DISTINCT x)", 0xB08, 0xE0},
  };
  for (const auto &c : cases) {
    sql_node_t *n = item(c.call);
    ASSERT_NE(n, nullptr) << c.call;
    ASSERT_EQ(n->code, SQL_FLST) << c.call;
    const int32_t w = sqlaggrcode(n);
    EXPECT_EQ(w, c.word) << c.call;
    EXPECT_EQ(sqlaggrbits(w), c.bits) << c.call;
    // The spelling of the word is the one written (COUNT(*) and COUNT(x) both "COUNT").
    const char *name = sqlaggrname(w);
    ASSERT_NE(name, nullptr) << c.call;
    std::string want(c.call, std::strcspn(c.call, "("));
    for (char &ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    want.resize(8, ' ');
    EXPECT_EQ(std::string(name, 8), want) << c.call;
    EXPECT_EQ(name[8], '\0');
    EXPECT_EQ(name[9], '\0');
  }
}

TEST_F(SqlAggr, CallsThatAreNoAggregate) {
  for (const char *call : {"upcase(y)", "countx(x)", "sums(x)", "coun(x)"}) {
    sql_node_t *n = item(call);
    ASSERT_NE(n, nullptr) << call;
    EXPECT_EQ(sqlaggrcode(n), -1) << call;
  }
  // More than two children, another node, none.
  sql_node_t *n = item("sum(x)");
  sqtsetchild(ctx, n, -1, sqtnew(ctx, SQL_LITN));
  EXPECT_EQ(sqlaggrcode(n), -1);
  EXPECT_EQ(sqlaggrcode(item("x + 1")), -1);
  EXPECT_EQ(sqlaggrcode(nullptr), -1);
  EXPECT_EQ(sqlaggrname(-1), nullptr);
  EXPECT_EQ(sqlaggrname(20 << 8), nullptr);
  EXPECT_EQ(sqlaggrbits(17), 0);
}

TEST_F(SqlAggr, TheTableHasTwelveByteEntriesEndedByLastOne) {
  EXPECT_EQ(reinterpret_cast<const char *>(&sqlaggrnames[1]) - reinterpret_cast<const char *>(&sqlaggrnames[0]),
            12);
  EXPECT_EQ(std::string(sqlaggrnames[SQL_NAGGRNAMES].name), "last one");
  EXPECT_EQ(sqlaggrnames[SQL_NAGGRNAMES].code, -1);
  EXPECT_EQ(sqlaggrnames[0].code, 0);
  EXPECT_EQ(sqlaggrnames[19].code, 16);
}

TEST_F(SqlAggr, OrderingListGivesSignedColumnNumbers) {
  std::memcpy(ctx->opts.engname, "VORNENG", 7);
  sql_node_t *tree = parse("SELECT x, y FROM A ORDER BY y DESC, x, A.x ASC;");
  resolve(tree);
  sql_node_t *sort = sqtchild(tree, 0);
  ASSERT_EQ(sort->code, SQL_SORT);
  sql_sortinfo_t *spec = sqlsortspec(ctx, sqtchild(sort, 3));
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(std::string(spec->name, 8), "VORNENG ");
  EXPECT_EQ(spec->flags, 0);
  ASSERT_EQ(spec->nkeys, 3);
  EXPECT_EQ(spec->keys[0], -2);
  EXPECT_EQ(spec->keys[1], 1);
  EXPECT_EQ(spec->keys[2], 1);
  // A position or a name that is no column of a table: no descriptor.
  for (const char *sql : {"SELECT x AS w FROM A ORDER BY w;", "SELECT x FROM A ORDER BY 1;",
                          "SELECT x, y FROM A ORDER BY x, 2;"}) {
    sql_node_t *t = parse(sql);
    ASSERT_NE(t, nullptr) << sql;
    resolve(t);
    EXPECT_EQ(sqlsortspec(ctx, sqtchild(sqtchild(t, 0), 3)), nullptr) << sql;
  }
  EXPECT_EQ(sqlsortspec(ctx, nullptr), nullptr);
  // Without an engine name the descriptor's name is blank.
  std::memset(ctx->opts.engname, 0, 8);
  char name[8];
  sqlengname(ctx, name);
  EXPECT_EQ(std::string(name, 8), "        ");
}

}  // namespace sqlaggrn_test
