// The statement normalisation walk on parsed statements and on trees built by hand: NOT pushed into IN,
// LIKE, BETWEEN, CONTAINS and EXISTS from both negation nodes, negated number literals folded, chained
// comparisons split into an AND (also past an overflow block), a view's INTO dropped with its warning
// without losing the child after it, and the "*" of an INSERT without column list. Trees are compared in
// a compact form: code(children), names and literals as written.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "sqlrsem.h"
#include "sqlsemfix.h"
#include "sqlstarutl.h"

namespace {

class SqlRsem : public SqlSemFix {
 protected:
  std::string show(const sql_node_t *n) {
    if (n == nullptr) return "_";
    const char *name = sqlcodename(ctx, n->code);
    std::string s(name, strnlen(name, 8));
    switch (n->code) {
      case SQL_NAME: return std::string(n->name.name, static_cast<size_t>(n->name.namelen));
      case SQL_STAR: return "*";
      case SQL_LITN: {
        uint64_t bits;
        std::memcpy(&bits, &n->litn.value, sizeof bits);
        if ((bits >> 48) == 0xffff) return "miss";
        char b[32];
        std::snprintf(b, sizeof b, "%g", n->litn.value);
        return b;
      }
      case SQL_LITC: return "'" + std::string(n->litc.text, static_cast<size_t>(n->litc.length)) + "'";
      default: break;
    }
    if (sqtisleaf(n)) return s;
    s += '(';
    for (int32_t i = 0; i < n->nkids; ++i) s += (i ? "," : "") + show(sqtchild(n, i));
    return s + ')';
  }
  // The WHERE condition of "SELECT a FROM t WHERE <cond>;" after the walk.
  std::string where(const std::string &cond) {
    sql_node_t *tree = parse(("SELECT a FROM t WHERE " + cond + ";").c_str());
    EXPECT_NE(tree, nullptr);
    if (tree == nullptr) return "";
    EXPECT_EQ(sqlrsem(ctx, tree), 0);
    return show(condof(tree));
  }
  // The query's condition: the child of the select node after its select list and FROM list.
  static const sql_node_t *condof(const sql_node_t *tree) {
    const sql_node_t *slct = sqtchild(tree, 0);
    return slct != nullptr ? sqtchild(slct, 2) : nullptr;
  }
  sql_node_t *node(int32_t code, sql_node_t *a = nullptr, sql_node_t *b = nullptr, sql_node_t *c = nullptr) {
    sql_node_t *n = sqtnew(ctx, code);
    for (sql_node_t *k : {a, b, c})
      if (k != nullptr) sqtsetchild(ctx, n, -1, k);
    return n;
  }
  sql_node_t *name(const char *s) {
    sql_node_t *n = sqtnew(ctx, SQL_NAME);
    n->name.namelen = static_cast<int16_t>(std::strlen(s));
    std::memset(n->name.name, ' ', sizeof n->name.name);
    std::memcpy(n->name.name, s, std::strlen(s));
    return n;
  }
  sql_node_t *litn(double v) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->litn.value = v;
    return n;
  }
};

TEST_F(SqlRsem, ParsedConditionsTakeTheirNormalForm) {
  struct Case {
    const char *cond, *want;
  } cases[] = {
      {"NOT (a IN (1, 2))", "NIN(a,SET(1,2))"},
      {"NOT (a NOT IN (1, 2))", "IN(a,SET(1,2))"},
      {"NOT (a LIKE 'x')", "NLKE(a,'x')"},
      {"NOT (a NOT LIKE 'x')", "LIKE(a,'x')"},
      {"NOT (a BETWEEN 1 AND 2)", "NBTW(a,1,2)"},
      {"NOT (a NOT BETWEEN b AND c)", "BETW(a,b,c)"},
      {"NOT (a CONTAINS 'x')", "NCON(a,'x')"},
      {"NOT EXISTS (SELECT b FROM u)", "NEXS(SLCT(OBJ(b),TABL))"},
      // The walk visits a node before its children: a NOT over a NOT keeps the outer one.
      {"NOT (NOT EXISTS (SELECT b FROM u))", "LNOT(NEXS(SLCT(OBJ(b),TABL)))"},
      {"NOT (NOT (a IN (1)))", "LNOT(NIN(a,SET(1)))"},
      {"a = -5", "CEQ(a,-5)"},
      {"a = -(-5)", "CEQ(a,ANEG(-5))"},
      {"a = -b", "CEQ(a,ANEG(b))"},
      {"a = b = c", "LAND(CEQ(a,b),CEQ(b,c))"},
      {"a < b < c", "LAND(CLT(a,b),CLT(b,c))"},
      {"a = b < c >= d", "LAND(CEQ(a,b),CLT(b,c),CGE(c,d))"},
      {"a = b", "CEQ(a,b)"},
      {"NOT (a = b)", "LNOT(CEQ(a,b))"},
      {"NOT (a IN (1)) AND NOT (b LIKE 'y')", "LAND(NIN(a,SET(1)),NLKE(b,'y'))"},
  };
  for (const Case &c : cases) EXPECT_EQ(where(c.cond), c.want) << c.cond;
}

TEST_F(SqlRsem, ALongChainSplitsPastTheOverflowBlocks) {
  // Fifteen operands: the chain's nodes reach into the comparison's first overflow block, and the AND
  // of fourteen comparisons has one of its own.
  std::string cond = "a0", want = "LAND(";
  for (int i = 1; i < 15; ++i) {
    cond += " = a" + std::to_string(i);
    want += (i > 1 ? "," : "") + std::string("CEQ(a") + std::to_string(i - 1) + ",a" + std::to_string(i) + ")";
  }
  EXPECT_EQ(where(cond), want + ")");
}

TEST_F(SqlRsem, BinopCopiesTheMiddleOperand) {
  sql_node_t *tree = parse("SELECT a FROM t WHERE a < b < c;");
  ASSERT_NE(tree, nullptr);
  sql_node_t *cmp = sqtchild(sqtchild(tree, 0), 2);
  ASSERT_EQ(cmp->code, SQL_CLT);
  sql_node_t *b = sqtchild(cmp, 1);
  sqlbinop(ctx, cmp);
  ASSERT_EQ(show(cmp), "LAND(CLT(a,b),CLT(b,c))");
  // The first comparison keeps the operand; the second has a copy of its own.
  EXPECT_EQ(sqtchild(sqtchild(cmp, 0), 1), b);
  EXPECT_NE(sqtchild(sqtchild(cmp, 1), 0), b);
  // Two operands stay as they are.
  sql_node_t *two = node(SQL_CEQ, name("x"), name("y"));
  sqlbinop(ctx, two);
  EXPECT_EQ(show(two), "CEQ(x,y)");
}

TEST_F(SqlRsem, HandBuiltNegationsFollowTheRules) {
  struct Case {
    std::function<sql_node_t *()> make;
    const char *want;
  } cases[] = {
      // The predicate's own negation node: its operand is child 1.
      {[&] { return node(SQL_INOT, name("a"), node(SQL_IN, node(SQL_SET, litn(1)))); }, "NIN(a,SET(1))"},
      {[&] { return node(SQL_INOT, name("a"), node(SQL_NLKE, name("p"))); }, "LIKE(a,p)"},
      {[&] { return node(SQL_INOT, name("a"), node(SQL_NBTW, name("r"))); }, "BETW(a,r)"},
      // NOT over that node: the predicate's code with the operand and the predicate's first child.
      {[&] { return node(SQL_LNOT, node(SQL_INOT, name("a"), node(SQL_LIKE, name("p")))); }, "LIKE(a,p)"},
      {[&] { return node(SQL_LNOT, node(SQL_INOT, name("a"), node(SQL_NCON, name("p")))); }, "NCON(a,p)"},
      // A NOT whose first slot is empty closes the gap first.
      {[&] {
         sql_node_t *n = node(SQL_LNOT);
         sqtsetchild(ctx, n, 1, node(SQL_IN, name("a"), node(SQL_SET, litn(2))));
         return n;
       },
       "NIN(a,SET(2))"},
      {[&] { return node(SQL_LNOT, node(SQL_NEXS, name("q"))); }, "EXST(q)"},
      {[&] { return node(SQL_LNOT, node(SQL_ISNL, name("a"))); }, "LNOT(ISNL(a))"},
  };
  for (const Case &c : cases) {
    sql_node_t *cond = c.make();
    sql_node_t *root = node(SQL_SSEL, node(SQL_SLCT, node(SQL_OBJ, name("a")), name("t"), cond));
    EXPECT_EQ(sqlrsem(ctx, root), 0);
    EXPECT_EQ(show(sqtchild(sqtchild(root, 0), 2)), c.want);
  }
}

TEST_F(SqlRsem, ANegatedMissingValueKeepsItsValue) {
  double miss;
  const uint64_t bits = 0xffff000000000000ull | 0x2e;
  std::memcpy(&miss, &bits, sizeof miss);
  sql_node_t *cmp = node(SQL_CEQ, name("a"), node(SQL_ANEG, litn(miss)));
  sql_node_t *root = node(SQL_SSEL, node(SQL_SLCT, node(SQL_OBJ, name("a")), name("t"), cmp));
  EXPECT_EQ(sqlrsem(ctx, root), 0);
  const sql_node_t *lit = sqtchild(cmp, 1);
  ASSERT_EQ(lit->code, SQL_LITN);
  uint64_t after;
  std::memcpy(&after, &lit->litn.value, sizeof after);
  EXPECT_EQ(after, bits);
}

TEST_F(SqlRsem, AViewLosesItsIntoWithAWarningAndKeepsTheRest) {
  // VIEW(SLCT(OBJ(a), INTO(x), t, CEQ(a,-3))): the condition after the INTO is still normalised.
  sql_node_t *slct = node(SQL_SLCT, node(SQL_OBJ, name("a")), node(SQL_INTO, name("x")), name("t"));
  sqtsetchild(ctx, slct, -1, node(SQL_CEQ, name("a"), node(SQL_ANEG, litn(3))));
  sql_node_t *view = node(SQL_VIEW, name("v"), slct);
  ctx->status = 0;
  lines.clear();
  EXPECT_EQ(sqlrsem(ctx, view), 0);
  EXPECT_EQ(show(view), "VIEW(v,SLCT(OBJ(a),t,CEQ(a,-3)))");
  EXPECT_NE(ctx->status & SQL_ST_WARN, 0);
  EXPECT_TRUE(saw("The INTO clause of a view definition is ignored."));
  // Outside a view an INTO stays.
  sql_node_t *q = node(SQL_SSEL, node(SQL_SLCT, node(SQL_OBJ, name("a")), node(SQL_INTO, name("x")), name("t")));
  ctx->status = 0;
  EXPECT_EQ(sqlrsem(ctx, q), 0);
  EXPECT_EQ(show(q), "SSEL(SLCT(OBJ(a),INTO(x),t))");
  EXPECT_EQ(ctx->status, 0);
}

TEST_F(SqlRsem, AnInsertWithoutColumnsGetsAStar) {
  sql_node_t *parsed = parse("INSERT INTO t VALUES (1, -2);");
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(sqlrsem(ctx, parsed), 0);
  EXPECT_EQ(show(sqtchild(sqtchild(parsed, 0), 0)), "OBJ(*)");
  // An empty column list made elsewhere gets the star too; a list with columns stays.
  sql_node_t *empty = node(SQL_SINS, node(SQL_SLCT, node(SQL_OBJ), name("t")));
  EXPECT_EQ(sqlrsem(ctx, empty), 0);
  EXPECT_EQ(show(empty), "SINS(SLCT(OBJ(*),t))");
  sql_node_t *cols = node(SQL_SINS, node(SQL_SLCT, node(SQL_OBJ, name("b")), name("t")));
  EXPECT_EQ(sqlrsem(ctx, cols), 0);
  EXPECT_EQ(show(cols), "SINS(SLCT(OBJ(b),t))");
}

TEST_F(SqlRsem, TheTraceShowsTheTreeBeforeAndAfter) {
  std::snprintf(ctx->opts.traceopts, sizeof ctx->opts.traceopts, "%s", "rsem");
  lines.clear();
  sql_node_t *tree = parse("SELECT a FROM t WHERE NOT (a IN (1));");
  lines.clear();
  EXPECT_EQ(sqlrsem(ctx, tree), 0);
  EXPECT_TRUE(saw("The statement's tree before normalisation:"));
  EXPECT_TRUE(saw("The statement's tree after normalisation:"));
  EXPECT_TRUE(saw("NIN"));
  EXPECT_EQ(sqlrsem(ctx, nullptr), 0);
}

}  // namespace
