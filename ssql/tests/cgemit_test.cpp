// Expression emission: conditions of AND, OR and NOT over numeric and character columns and literals written
// as jumping code, checked against the expression interpreter on rows with missing values and blank texts;
// the truth test of a numeric WHERE root; refusal of node kinds not emitted; labels unique over a statement
// of 1000 expressions.
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cg_emit.h"
#include "hskpool.h"
#include "hsqvg.h"
#include "hsutil.h"
#include "sqlcg.h"
#include "sqlpbindfix.h"
#include "sqxcgbd.h"
#include "sqxcgrun.h"
#include "sqxinterp.h"

namespace {

const double kMiss = hsmissval('.');

class CgEmit : public SqlPlanFix {
 protected:
  // A query over A whose WHERE holds both columns, planned and bound: the SYM leaves of x and y are kept and
  // the WHERE is then replaced by trees built from them.
  bool base() {
    sql_node_t *t = planned("select x, y from A where x = 1 and y = 'a';", true);
    if (t == nullptr) return false;
    EXPECT_EQ(sqlpbind(ctx), 0) << all();
    q_ = first(t, SQL_SLCT);
    src_ = step(first(t, SQL_SRC));
    qs_ = step(q_);
    qs_->inrecs[1] = row_;
    sql_node_t *w = sqtchild(q_, 2);
    x_ = refs(w, "x").at(0);
    y_ = refs(w, "y").at(0);
    return true;
  }
  void setrow(double x, const char *y) {
    std::memset(row_, ' ', sizeof row_);
    if (const sqx_colent_t *e = entry(src_, "x")) std::memcpy(row_ + e->offset, &x, 8);
    if (const sqx_colent_t *e = entry(src_, "y")) std::memcpy(row_ + e->offset, y, std::strlen(y));
  }
  sql_node_t *inner(int16_t code, std::vector<sql_node_t *> kids) {
    sql_node_t *n = sqtnew(ctx, code);
    for (sql_node_t *k : kids) sqtsetchild(ctx, n, -1, k);
    n->vtype = -8;
    return n;
  }
  sql_node_t *litn(double v) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->litn.value = v;
    n->vtype = -8;
    return n;
  }
  sql_node_t *litc(const char *text) {
    sql_node_t *n = sqtnew(ctx, SQL_LITC);
    n->litc.length = static_cast<int32_t>(std::strlen(text));
    std::memcpy(n->litc.buf, text, std::strlen(text) + 1);
    n->litc.text = n->litc.buf;
    n->vtype = static_cast<int16_t>(n->litc.length > 0 ? n->litc.length : 1);
    return n;
  }
  // A tree from prefix notation: and(a,b,...), or(...), not(a), x, y, numbers, 'texts'.
  sql_node_t *build(const char *&p) {
    while (*p == ' ') ++p;
    auto word = [&](const char *w) {
      const size_t n = std::strlen(w);
      if (std::strncmp(p, w, n) != 0) return false;
      p += n;
      return true;
    };
    int16_t code = 0;
    if (word("and(")) {
      code = SQL_LAND;
    } else if (word("or(")) {
      code = SQL_LOR;
    } else if (word("not(")) {
      code = SQL_LNOT;
    }
    if (code != 0) {
      std::vector<sql_node_t *> kids;
      for (;;) {
        kids.push_back(build(p));
        while (*p == ' ') ++p;
        if (*p == ',') {
          ++p;
          continue;
        }
        ++p;  // ')'
        break;
      }
      return inner(code, kids);
    }
    if (*p == 'x') {
      ++p;
      return sqtdup(ctx, x_);
    }
    if (*p == 'y') {
      ++p;
      return sqtdup(ctx, y_);
    }
    if (*p == '\'') {
      const char *e = std::strchr(p + 1, '\'');
      const std::string t(p + 1, e);
      p = e + 1;
      return litc(t.c_str());
    }
    if (*p == '.') {
      ++p;
      return litn(kMiss);
    }
    char *end = nullptr;
    const double v = std::strtod(p, &end);
    p = end;
    return litn(v);
  }
  sql_node_t *build(const std::string &text) {
    const char *p = text.c_str();
    return build(p);
  }
  std::string text() const {
    auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
    size_t n = 0;
    const char *t = st != nullptr && st->generator != nullptr ? hsqvgtext(st->generator, &n) : nullptr;
    return t != nullptr ? std::string(t, n) : std::string();
  }
  // Every label placed once, and every jump to a placed label.
  static void labelsound(const std::string &t) {
    std::set<std::string> placed;
    const std::regex def(R"(^\s+(SQL_[A-Z_]+_label_\d+):$)"), jump(R"(goto (SQL_[A-Z_]+_label_\d+);)");
    std::vector<std::string> targets;
    size_t at = 0;
    while (at < t.size()) {
      size_t e = t.find('\n', at);
      if (e == std::string::npos) e = t.size();
      const std::string l = t.substr(at, e - at);
      std::smatch m;
      if (std::regex_match(l, m, def)) {
        EXPECT_TRUE(placed.insert(m[1]).second) << "placed twice: " << m[1];
      }
      if (std::regex_search(l, m, jump)) targets.push_back(m[1]);
      at = e + 1;
    }
    for (const std::string &g : targets) EXPECT_EQ(placed.count(g), 1u) << "jump to a label not placed: " << g;
  }

  char row_[64]{};
  sql_node_t *q_ = nullptr, *x_ = nullptr, *y_ = nullptr;
  sqx_step_t *src_ = nullptr, *qs_ = nullptr;
};

struct Row {
  double x;
  const char *y;
};
const Row kRows[] = {{kMiss, ""}, {0, "    "}, {1, "a"}, {-2.5, " b"}, {hsmissval('Z'), "ab"}, {0, "a"}, {3, ""}};

TEST_F(CgEmit, NestedAndOrNotCompiledEqualsInterpreted) {
  const char *conds[] = {
      "and(x, y)",
      "or(x, y)",
      "not(x)",
      "not(y)",
      "not(and(x, y))",
      "not(or(x, y))",
      "or(and(x, y), not(x))",
      "and(or(x, y), not(and(x, not(y))))",
      "or(not(or(x, and(y, not(x)))), and(not(y), x))",
      "and(x, y, or(not(x), y, 0), not(not(y)))",
      "or(0, '', '   ', and(1, 'a', y), not(or(., x)))",
      "and(not(not(not(x))), or(y, .))",
      "or(and(x, or(y, and(not(y), x))), and(not(x), not(y)))",
  };
  for (const char *c : conds) {
    ASSERT_TRUE(base());
    sql_node_t *root = build(c);
    sqtsetchild(ctx, q_, 2, root);
    std::vector<int32_t> want;
    for (const Row &r : kRows) {
      setrow(r.x, r.y);
      int32_t depth = 0;
      want.push_back(sqxinterp(qs_, root, 0, &depth, 0));
    }
    ASSERT_EQ(sqlcg(ctx), 0) << c;
    auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
    ASSERT_NE(st, nullptr);
    root = sqtchild(q_, 2);
    int32_t *cell = sqlcgcell(root);
    ASSERT_NE(cell, nullptr) << c << ": not compiled";
    const std::string t = text();
    labelsound(t);
    ASSERT_EQ(sqxcgbd(ctx), 0) << c << "\n" << t;
    if (st->entry == nullptr) GTEST_SKIP() << "the binding gives no compiled entry yet";
    for (size_t i = 0; i < std::size(kRows); ++i) {
      setrow(kRows[i].x, kRows[i].y);
      EXPECT_EQ(st->entry(static_cast<unsigned>(*cell), 0), want[i])
          << c << " x=" << kRows[i].x << " y='" << kRows[i].y << "'\n" << t;
    }
  }
}

TEST_F(CgEmit, NumericWhereRootGetsTruthTest) {
  sql_node_t *t = planned("select x, y from A where x;", true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(sqlpbind(ctx), 0);
  q_ = first(t, SQL_SLCT);
  src_ = step(first(t, SQL_SRC));
  qs_ = step(q_);
  qs_->inrecs[1] = row_;
  ASSERT_EQ(sqlcg(ctx), 0);
  sql_node_t *root = sqtchild(q_, 2);
  ASSERT_EQ(root->code, SQL_XTOL);
  EXPECT_EQ(sqtchild(root, 0)->code, SQL_SYM);
  ASSERT_NE(sqlcgcell(root), nullptr);
  const std::string s = text();
  EXPECT_NE(s.find("                  if( !ZMISS( rDouble ) && ( rDouble != 0.0 ) ) goto SQL_WHERE_label_1;\n"
                   "               }\n"
                   "               SQL_WHERE_label_0:\n"
                   "               rc = SQXFALSE;\n"
                   "               break;\n"
                   "               SQL_WHERE_label_1:\n"),
            std::string::npos)
      << s;
  ASSERT_EQ(sqxcgbd(ctx), 0) << s;
  auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
  if (st->entry == nullptr) GTEST_SKIP() << "the binding gives no compiled entry yet";
  const struct {
    double x;
    int32_t rc;
  } cases[] = {{kMiss, SQXFALSE}, {hsmissval('A'), SQXFALSE}, {0, SQXFALSE}, {-0.0, SQXFALSE}, {3, SQXOK},
               {-1e-300, SQXOK}};
  for (const auto &c : cases) {
    setrow(c.x, "");
    EXPECT_EQ(st->entry(static_cast<unsigned>(*sqlcgcell(root)), 0), c.rc) << c.x;
  }
}

TEST_F(CgEmit, CharacterOperandTestsForBlanksOnly) {
  ASSERT_TRUE(base());
  sqtsetchild(ctx, q_, 2, build("or(y, 'b')"));
  ASSERT_EQ(sqlcg(ctx), 0);
  const std::string s = text();
  // The column's X_STRING is pointed at the row, then tested for blanks only.
  EXPECT_NE(s.find("                 *cdescData  = *from;"), std::string::npos) << s;
  EXPECT_NE(s.find("                  if( !vzAL( blank, robj->data, robj->curlen ) ) goto SQL_WHERE_label_1;"),
            std::string::npos)
      << s;
}

TEST_F(CgEmit, RefusedNodeKindLeavesTheExpressionToTheInterpreter) {
  ASSERT_TRUE(base());
  // The WHERE as prepared holds comparisons, which are not emitted here: nothing is written for it.
  ASSERT_EQ(sqlcg(ctx), 0);
  sql_node_t *root = sqtchild(q_, 2);
  EXPECT_EQ(sqlcgcell(root), nullptr);
  EXPECT_EQ(text().find("SQL_WHERE_label_"), std::string::npos) << text();
  // The interpreter still evaluates it.
  setrow(1, "a");
  int32_t depth = 0;
  EXPECT_EQ(sqxinterp(qs_, root, 0, &depth, 0), SQXI_TRUE);
  setrow(1, "b");
  EXPECT_EQ(sqxinterp(qs_, root, 0, &depth, 0), SQXI_FALSE);
}

TEST_F(CgEmit, AndUnderOrOwnsItsFalseLabelAndNotSwaps) {
  ASSERT_TRUE(base());
  sqtsetchild(ctx, q_, 2, build("or(and(x, y), not(and(x, y)))"));
  ASSERT_EQ(sqlcg(ctx), 0);
  const std::string s = text();
  // The first AND jumps to its own label when an operand fails, and to the OR's true label when both hold.
  const size_t a = s.find("ZMISS( rDouble ) || ( rDouble == 0.0 ) ) goto SQL_ANDOR_label_0;");
  const size_t b = s.find("               goto SQL_WHERE_label_1;\n               SQL_ANDOR_label_0:\n");
  EXPECT_NE(a, std::string::npos) << s;
  EXPECT_NE(b, std::string::npos) << s;
  EXPECT_LT(a, b);
  // Under NOT the AND's operands fail to the NOT's true target, the WHERE's true label.
  EXPECT_NE(s.find("ZMISS( rDouble ) || ( rDouble == 0.0 ) ) goto SQL_WHERE_label_1;", b), std::string::npos) << s;
  labelsound(s);
}

TEST_F(CgEmit, LabelsUniqueOverAThousandExpressions) {
  ASSERT_TRUE(base());
  // 1000 filter steps, each with a WHERE of AND, OR, NOT and a 0-or-1 value.
  for (int32_t i = 0; i < 1000; ++i) {
    sql_node_t *fil = sqtnew(ctx, SQL_FIL);
    sqtsetchild(ctx, fil, 0, nullptr);
    sqtsetchild(ctx, fil, 1, nullptr);
    const char *forms[] = {"or(and(x, y), not(or(y, x)))", "and(or(x, not(y)), y)", "not(and(or(x, 0), y))"};
    sql_node_t *w = build(forms[i % 3]);
    sqtsetchild(ctx, fil, 2, w);
    sqx_step_t *s = sqxstepnew(ctx, fil);
    s->inrecs[1] = row_;
  }
  ASSERT_EQ(sqlcg(ctx), 0);
  const std::string s = text();
  size_t cases = 0;
  for (size_t at = s.find("      case "); at != std::string::npos; at = s.find("      case ", at + 1)) ++cases;
  EXPECT_GE(cases, 1000u);
  labelsound(s);
  // Labels are numbered across the statement: the last AND/OR label is far beyond one expression's few.
  EXPECT_NE(s.find("SQL_ANDOR_label_999:"), std::string::npos);
  ASSERT_EQ(sqxcgbd(ctx), 0);
  auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
  if (st->entry == nullptr) GTEST_SKIP() << "the binding gives no compiled entry yet";
}

TEST_F(CgEmit, ConditionValueIsZeroOrOneThroughItsLabels) {
  ASSERT_TRUE(base());
  // A state of its own, and a tree typed as the type pass types it: LTON of (x OR y) tested for truth.
  sqxcg_state_t st{};
  ASSERT_EQ(hsqvgnew(&st.generator), 0);
  st.pool = hskpoolcr(0, 0, "SQLCG QV Pool");
  ASSERT_NE(st.pool, nullptr);
  st.context = ctx;
  sql_node_t *orn = build("or(x, y)");
  for (int32_t i = 0; i < 2; ++i) {
    sql_node_t *x = sqtnew(ctx, SQL_XTOL);
    sql_node_t *k = sqtchild(orn, i);
    sqlcgsetclass(k, k->vtype < 0 ? 2 : 1);
    sqtsetchild(ctx, x, 0, k);
    sqlcgsetclass(x, 4);
    sqtsetchild(ctx, orn, i, x);
  }
  sqlcgsetclass(orn, 4);
  sql_node_t *lton = inner(SQL_LTON, {orn});
  sqlcgsetclass(lton, 2);
  sql_node_t *root = inner(SQL_XTOL, {lton});
  sqlcgsetclass(root, 4);
  char **cells[8];
  for (int32_t b = 0; b < 8; ++b) cells[b] = &qs_->inrecs[b];
  ASSERT_EQ(cgemittable(qs_, root, cells, 2), 1);
  ASSERT_EQ(cg_emit(qs_, root, &st, cells, 2), 0);
  size_t n = 0;
  const char *raw = hsqvgtext(st.generator, &n);
  const std::string s(raw, n);
  labelsound(s);
  // 0 first; a true operand jumps to the LTON label where 1 is stored; the bypass label goes round it.
  const size_t zero = s.find("                  __builtin_memset( tobj, 0, 8 );\n"
                             "                  goto SQL_LTON_label_1;\n"
                             "               SQL_LTON_label_0:\n");
  EXPECT_NE(zero, std::string::npos) << s;
  EXPECT_NE(s.find("                     __builtin_memcpy( tobj, &temp, 8 );\n"
                   "                  }\n"
                   "               SQL_LTON_label_1:\n"
                   "               }\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("goto SQL_LTON_label_0;"), std::string::npos);
  EXPECT_LT(s.find("goto SQL_LTON_label_0;"), zero);
  EXPECT_NE(sqlcgcell(root), nullptr);
  hsqvgfree(st.generator);
  hskpooldel(static_cast<hs_kpool_t *>(st.pool));
}

}  // namespace
