// The shape tests of the parallel group-by: the class of SORT and AGGR nodes by their input, and the
// transferable expressions of a WHERE (the allowed codes, the function-name leaf, every child tested).
#include <vector>

#include "sqlctxfix.h"
#include "sqlpgbsel.h"
#include "sqlplan.h"
#include "sqtnode.h"

namespace {

class SqlPgbSel : public SqlCtxFix {
 protected:
  sql_node_t *node(int16_t code, std::vector<sql_node_t *> kids = {}) {
    sql_node_t *n = sqtnew(ctx, code);
    for (size_t i = 0; i < kids.size(); ++i) sqtsetchild(ctx, n, static_cast<int32_t>(i), kids[i]);
    return n;
  }
  sql_node_t *aggrover(sql_node_t *in) { return node(SQL_AGGR, {node(SQL_OBJ), in}); }
};

TEST_F(SqlPgbSel, ClassByTheAggregationsInput) {
  struct {
    const char *what;
    sql_node_t *root;
    int32_t want;
  } cases[] = {
      {"AGGR over SRC", aggrover(node(SQL_SRC)), SQL_XPGB},
      {"AGGR over FIL over SRC", aggrover(node(SQL_FIL, {nullptr, node(SQL_SRC)})), SQL_XPGB},
      {"AGGR over FIL over JOIN", aggrover(node(SQL_FIL, {nullptr, node(SQL_JOIN)})), SQL_XPJN},
      {"AGGR over FIL over OTRJ", aggrover(node(SQL_FIL, {nullptr, node(SQL_OTRJ)})), SQL_XPJN},
      {"AGGR over JOIN", aggrover(node(SQL_JOIN)), SQL_XPJN},
      {"AGGR over OTRJ", aggrover(node(SQL_OTRJ)), SQL_XPJN},
      {"AGGR over SORT", aggrover(node(SQL_SORT)), 0},
      {"SORT over AGGR over SRC", node(SQL_SORT, {node(SQL_OBJ), aggrover(node(SQL_SRC))}), SQL_XPGB},
      {"SORT over SRC", node(SQL_SORT, {node(SQL_OBJ), node(SQL_SRC)}), 0},
      {"FIL", node(SQL_FIL, {nullptr, node(SQL_SRC)}), 0},
  };
  for (const auto &c : cases) EXPECT_EQ(pgbsel_class(ctx, c.root), c.want) << c.what;
}

TEST_F(SqlPgbSel, TransferableWhereCodes) {
  sql_node_t *name = node(SQL_NAME), *lit = node(SQL_LITN);
  // A comparison (code 240 and up) of a column and a number under AND (code 221): every child allowed.
  sql_node_t *cmp = node(240, {name, lit});
  EXPECT_TRUE(pgb_whereok(node(221, {cmp, node(241, {node(SQL_NAME), node(SQL_LITC)})})));
  // A function-name leaf is never allowed, nor a code outside the list, nor a missing node.
  EXPECT_FALSE(pgb_whereok(node(240, {node(SQL_FNAM), node(SQL_LITN)})));
  EXPECT_FALSE(pgb_whereok(node(240, {node(SQL_SYM), node(SQL_LITN)})));
  EXPECT_FALSE(pgb_whereok(node(221, {node(240, {node(SQL_NAME), node(SQL_SUBP)})})));
  EXPECT_FALSE(pgb_whereok(nullptr));
  EXPECT_FALSE(pgb_whereok(node(SQL_AGGR)));
  // Every listed code is taken at a leaf position.
  for (int16_t code : {1, 2, 3, 21, 51}) EXPECT_TRUE(pgb_whereok(node(code))) << code;
}

TEST_F(SqlPgbSel, HavingCodesAndPlainLeaves) {
  int32_t n = 0;
  EXPECT_TRUE(pgb_havingok(nullptr, nullptr, 0, &n));
  EXPECT_TRUE(pgb_havingok(node(240, {node(SQL_LITN), node(SQL_LITN)}), nullptr, 0, &n));
  EXPECT_FALSE(pgb_havingok(node(240, {node(SQL_FNAM), node(SQL_LITN)}), nullptr, 0, &n));
  EXPECT_FALSE(pgb_havingok(node(SQL_AGGR, {node(SQL_LITN)}), nullptr, 0, &n));
  EXPECT_EQ(n, 0);
}

// The post-join WHERE of an outer join: the allowed codes, every child tested, symbols that resolve.
TEST_F(SqlPgbSel, OuterJoinPostWhereCodes) {
  const sql_node_t *from = node(SQL_FROM);
  EXPECT_TRUE(pgb_otrjwhok(node(221, {node(241, {node(SQL_NAME), node(SQL_LITN)}), node(SQL_LITC)}), from));
  EXPECT_FALSE(pgb_otrjwhok(node(240, {node(SQL_FNAM), node(SQL_LITN)}), from));
  EXPECT_FALSE(pgb_otrjwhok(node(221, {node(240, {node(SQL_NAME), node(SQL_SUBP)})}), from));
  EXPECT_FALSE(pgb_otrjwhok(node(SQL_AGGR), from));
  EXPECT_FALSE(pgb_otrjwhok(node(SQL_SYM), from));  // a symbol leaf without its symbol does not resolve
  EXPECT_FALSE(pgb_otrjwhok(nullptr, from));
}

// Shapes the join check refuses before it looks at a table: no state, status 0, the ordinary summary.
TEST_F(SqlPgbSel, JoinCheckRefusesShapes) {
  auto src = [&]() { return node(SQL_SRC, {node(SQL_OBJ), node(SQL_TABL)}); };
  struct {
    const char *what;
    sql_node_t *root;
  } cases[] = {
      {"neither SORT nor AGGR", node(SQL_FIL, {nullptr, node(SQL_JOIN)})},
      {"SORT without ORDR", node(SQL_SORT, {node(SQL_OBJ), aggrover(node(SQL_JOIN))})},
      {"AGGR over SRC", aggrover(src())},
      {"JOIN without FROM", aggrover(node(SQL_JOIN, {node(SQL_OBJ), node(SQL_OBJ)}))},
      {"three sources", aggrover(node(SQL_JOIN, {node(SQL_OBJ), node(SQL_FROM, {src(), src(), src()})}))},
      {"a source that is a join", aggrover(node(SQL_JOIN, {node(SQL_OBJ), node(SQL_FROM, {src(), node(SQL_JOIN)})}))},
      {"FIL without input", aggrover(node(SQL_FIL))},
  };
  for (const auto &c : cases) {
    void *st = reinterpret_cast<void *>(1);
    EXPECT_EQ(pgbjoin_check(ctx, c.root, 0, &st), 0) << c.what;
    EXPECT_EQ(st, nullptr) << c.what;
  }
  // A second join group-by in one FROM list is refused.
  void *st = reinterpret_cast<void *>(1);
  EXPECT_EQ(pgbjoin_check(ctx, aggrover(node(SQL_JOIN)), SQLP_PGB_FROMXPJN, &st), 0);
  EXPECT_EQ(st, nullptr);
}

}  // namespace
