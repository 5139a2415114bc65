// Expression emission: conditions of AND, OR and NOT over numeric and character columns and literals written
// as jumping code, checked against the expression interpreter on rows with missing values and blank texts;
// the truth test of a numeric WHERE root; refusal of node kinds not emitted; labels unique over a statement
// of 1000 expressions; values, comparisons, LIKE, IN lists and CASE against the interpreter; select items
// (with library functions, PUT and INPUT) written into records of several widths against the interpreter.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cg_emit.h"
#include "hscgtrap.h"
#include "hskpool.h"
#include "hsqvg.h"
#include "hsutil.h"
#include "sqlcg.h"
#include "sqlpbind.h"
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
      // A special missing value: .A to .Z, ._
      if ((*p >= 'A' && *p <= 'Z') || *p == '_') return litn(hsmissval(*p++));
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
  // A label name of the generated code: "SQL_", capitals and underscores, "_label_" and its number.
  static bool labelname(const std::string &n) {
    const size_t k = n.rfind("_label_");
    if (n.compare(0, 4, "SQL_") != 0 || k == std::string::npos || k + 7 >= n.size()) return false;
    for (size_t i = 4; i < k; i++)
      if (!std::isupper(static_cast<unsigned char>(n[i])) && n[i] != '_') return false;
    for (size_t i = k + 7; i < n.size(); i++)
      if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
    return true;
  }
  // Every label placed once, and every jump to a placed label.
  static void labelsound(const std::string &t) {
    std::set<std::string> placed;
    std::vector<std::string> targets;
    size_t at = 0;
    while (at < t.size()) {
      size_t e = t.find('\n', at);
      if (e == std::string::npos) e = t.size();
      const std::string l = t.substr(at, e - at);
      // A placed label: blanks, the name, a colon ending the line.
      const size_t b = l.find_first_not_of(" \t");
      if (b != std::string::npos && b > 0 && l.size() > b + 1 && l.back() == ':') {
        const std::string name = l.substr(b, l.size() - b - 1);
        if (labelname(name)) {
          EXPECT_TRUE(placed.insert(name).second) << "placed twice: " << name;
        }
      }
      // A jump: "goto <name>;".
      const size_t g = l.find("goto ");
      if (g != std::string::npos) {
        const size_t semi = l.find(';', g);
        if (semi != std::string::npos) {
          const std::string name = l.substr(g + 5, semi - g - 5);
          if (labelname(name)) targets.push_back(name);
        }
      }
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
  // A WHERE holding an IN list that mixes a text into a numeric test, which is not emitted: nothing is
  // written for it.
  sql_node_t *set = sqtnew(ctx, SQL_SET);
  sqtsetchild(ctx, set, -1, litn(1));
  sqtsetchild(ctx, set, -1, litc("2"));
  sql_node_t *in = inner(SQL_IN, {sqtdup(ctx, x_), set});
  sqtsetchild(ctx, q_, 2, inner(SQL_LAND, {in, build("y")}));
  ASSERT_EQ(sqlcg(ctx), 0);
  sql_node_t *root = sqtchild(q_, 2);
  EXPECT_EQ(sqlcgcell(root), nullptr);
  EXPECT_EQ(text().find("SQL_WHERE_label_"), std::string::npos) << text();
  // The interpreter still evaluates it.
  setrow(1, "a");
  int32_t depth = 0;
  EXPECT_EQ(sqxinterp(qs_, root, 0, &depth, 0), SQXI_TRUE);
  setrow(3, "a");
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

namespace {

// Value, comparison, CASE and COALESCE emitters against the interpreter: each expression is a WHERE, run
// compiled and under NOCODEGEN-style interpretation over rows holding missing values of several kinds,
// blanks, empty texts, 0 and -0.
class CgValues : public CgEmit {
 protected:
  static int16_t codeof(const std::string &w) {
    static const std::map<std::string, int16_t> codes = {
        {"eq", SQL_CEQ},   {"ne", SQL_CNE},    {"lt", SQL_CLT},    {"le", SQL_CLE},    {"gt", SQL_CGT},
        {"ge", SQL_CGE},   {"teq", SQL_CTEQ},  {"tne", SQL_CTNE},  {"tlt", SQL_CTLT},  {"tle", SQL_CTLE},
        {"tgt", SQL_CTGT}, {"tge", SQL_CTGE},  {"btw", SQL_BETW},  {"nbtw", SQL_NBTW}, {"isnl", SQL_ISNL},
        {"ntnl", SQL_NTNL}, {"cont", SQL_CONT}, {"ncon", SQL_NCON}, {"sdx", SQL_SDX},  {"nsdx", SQL_NSDX},
        {"add", SQL_AADD}, {"sub", SQL_ASUB},  {"mul", SQL_AMUL},  {"div", SQL_ADIV},  {"neg", SQL_ANEG},
        {"pow", SQL_APOW}, {"min", SQL_MIN},   {"max", SQL_MAX},   {"conc", SQL_CONC}, {"coal", SQL_FCOA},
        {"case", SQL_CASE}, {"when", SQL_WHEN}, {"else", SQL_WHEN}, {"and", SQL_LAND}, {"or", SQL_LOR},
        {"not", SQL_LNOT}, {"like", SQL_LIKE}, {"nlke", SQL_NLKE}, {"in", SQL_IN},  {"nin", SQL_NIN},
        {"ranb", SQL_RANB}, {"ranl", SQL_RANL}, {"ranh", SQL_RANH}, {"rann", SQL_RANN}};
    auto it = codes.find(w);
    return it != codes.end() ? it->second : 0;
  }
  // Prefix notation: name(args), x, y, numbers, '.' (missing), 'texts', '_' (no operand).
  sql_node_t *term(const char *&p) {
    while (*p == ' ') ++p;
    const char *s = p;
    while (*p >= 'a' && *p <= 'z') ++p;
    if (*p == '(' && p > s) {
      const std::string w(s, p);
      ++p;
      std::vector<sql_node_t *> kids;
      if (w == "else") kids.push_back(nullptr);
      for (;;) {
        kids.push_back(term(p));
        while (*p == ' ') ++p;
        if (*p++ == ',') continue;
        break;
      }
      const int16_t code = codeof(w);
      EXPECT_NE(code, 0) << w;
      if (code == SQL_IN || code == SQL_NIN) {
        // in(v, e1, e2, ...): the elements in a list as written (one element stands alone).
        sql_node_t *n = sqtnew(ctx, code);
        sqtsetchild(ctx, n, 0, kids[0]);
        sql_node_t *list = kids.size() == 2 ? kids[1] : sqtnew(ctx, SQL_SET);
        for (size_t i = 1; kids.size() > 2 && i < kids.size(); ++i) sqtsetchild(ctx, list, -1, kids[i]);
        sqtsetchild(ctx, n, 1, list);
        n->vtype = -8;
        return n;
      }
      sql_node_t *n = sqtnew(ctx, code);
      // By index: an absent operand (no CASE operand, the ELSE's condition) keeps its place.
      for (size_t i = 0; i < kids.size(); ++i) sqtsetchild(ctx, n, static_cast<int32_t>(i), kids[i]);
      n->vtype = -8;
      // A text result: CONC sums its operands' lengths; the others take the longest value operand.
      auto width = [](const sql_node_t *k) { return k != nullptr && k->vtype > 0 ? k->vtype : 0; };
      int32_t sum = 0, wide = 0;
      bool text = false;
      for (size_t i = 0; i < kids.size(); ++i) {
        sql_node_t *k = kids[i];
        if (code == SQL_CASE && i == 0) continue;
        if (code == SQL_CASE) k = k != nullptr ? sqtchild(k, 1) : nullptr;
        if (code == SQL_WHEN && i == 0) continue;
        if (k != nullptr && k->vtype > 0) text = true;
        sum += width(k);
        wide = std::max(wide, width(k));
      }
      if (code == SQL_LIKE || code == SQL_NLKE) {
        // The pattern cache, as binding gives it: a literal pattern is constant.
        auto *b = static_cast<sqlp_likebuf_t *>(sqlalloc(ctx, sizeof(sqlp_likebuf_t), 0));
        const sql_node_t *pat = kids[1];
        if (pat->code == SQL_LITC) {
          b->text = pat->litc.text;
          b->length = pat->litc.length;
          b->isconst = 1;
        } else {
          b->cap = b->length = std::abs(static_cast<int32_t>(pat->vtype));
          b->text = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(b->cap > 0 ? b->cap : 1), 0));
        }
        sqtsetx(n, b);
      } else if (code == SQL_CONC) {
        n->vtype = static_cast<int16_t>(std::max(sum, 1));
        // The interpreter's result buffer, as binding gives it.
        auto *cb = static_cast<sqlp_concbuf_t *>(sqlalloc(ctx, sizeof(sqlp_concbuf_t), 0));
        cb->cap = n->vtype;
        cb->len = 0;
        cb->text = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(n->vtype), 0));
        sqtsetx(n, cb);
      } else if ((code == SQL_MIN || code == SQL_MAX || code == SQL_FCOA || code == SQL_CASE || code == SQL_WHEN) &&
                 text) {
        n->vtype = static_cast<int16_t>(std::max(wide, 1));
      }
      return n;
    }
    p = s;
    if (*p == '_') {
      ++p;
      return nullptr;
    }
    return build(p);
  }
  sql_node_t *term(const std::string &t) {
    const char *p = t.c_str();
    return term(p);
  }
};

struct VRow {
  double x;
  const char *y;
};
const VRow kVRows[] = {{kMiss, ""},   {0, "    "},         {-0.0, "ab"},   {1, "a"},       {5, "ab   "},
                       {-2.5, " b"},  {hsmissval('Z'), "abc"}, {hsmissval('_'), "x"}, {10, "Robert"}, {1e300, "b"}};

TEST_F(CgValues, CompiledEqualsInterpreted) {
  const char *exprs[] = {
      // Comparisons, numeric and text, plain and truncated.
      "eq(x, 1)", "ne(x, 0)", "lt(x, 5)", "le(x, .)", "gt(x, .)", "ge(x, -0)", "eq(x, 0)", "lt(x, x)",
      "eq('ab', 'ab   ')", "eq(y, 'ab')", "ne(y, '')", "lt(y, 'b')", "le(y, 'ab')", "gt(y, '   ')", "ge(y, 'a')",
      "teq('abc', 'ab')", "teq(y, 'ab')", "teq(y, '')", "tne(y, 'a')", "tlt(y, 'b')", "tle(y, 'abz')",
      "tgt(y, 'a')", "tge(y, 'abc')", "not(eq(x, 5))", "or(eq(x, 1), eq(y, 'x'))", "and(ge(x, 0), le(x, 5))",
      // BETWEEN with bounds in either order.
      "btw(x, 10, 1)", "btw(x, 1, 10)", "nbtw(x, 10, 1)", "btw(x, ., 1)", "btw(y, 'b', 'a')", "nbtw(y, 'a', 'b')",
      "btw(y, '', 'ab')", "or(btw(x, 0, 1), nbtw(x, 5, 10))", "not(btw(x, 5, 5))",
      // IS NULL, CONTAINS, sounds-like.
      "isnl(x)", "ntnl(x)", "isnl(y)", "ntnl(y)", "not(isnl(x))", "cont(y, 'b')", "cont(y, 'a')", "ncon(y, 'ab')",
      "cont(y, '')", "sdx(y, 'Rupert')", "nsdx(y, 'Robert')",
      // Arithmetic: missing operands, 1/0 and overflow give missing.
      "eq(add(x, 1), 2)", "isnl(add(x, 1))", "isnl(div(1, 0))", "isnl(div(x, 0))", "eq(add(x, 1), .)", "eq(neg(x), .)", "isnl(pow(-8, 0.5))", "isnl(pow(x, 400))", "isnl(pow(10, 200, 2))",
      "eq(mul(x, 0), 0)", "lt(x, .Z)", "gt(x, ._)", "eq(min(x, .A), x)", "eq(max(x, ._), x)", "eq(div(x, 2), 0.5)",
      "isnl(mul(x, x))", "eq(sub(x, 1, 1), 3)", "eq(mul(x, 2, 3), 6)", "gt(add(x, x, x), 3)", "isnl(mul(1e300, 1e300))",
      "eq(neg(x), -1)", "isnl(neg(x))", "eq(neg(x), 0)", "eq(pow(2, 3, 2), 512)", "eq(pow(x, 2), 25)",
      "isnl(pow(x, 2))", "eq(pow(2, x), 32)", "lt(sub(x, 5), 0)", "eq(div(neg(x), 2), -5)",
      // MIN, MAX, CONC.
      "isnl(min(x, 5))", "eq(min(x, 5), 5)", "eq(min(., 5), .)", "eq(max(x, 5), 5)", "eq(max(x, 5), 10)",
      "isnl(max(x, .))", "eq(min(y, 'ab'), 'a')", "eq(max(y, 'ab'), 'b')", "eq(min(y, 'b'), y)",
      "eq(conc(y, 'z'), 'abz')", "eq(conc(y, y), 'aa')", "eq(conc('a', y, 'c'), 'a c')", "isnl(conc(y, '  '))",
      "teq(conc(y, 'q'), 'abcq')",
      // CASE with and without operand and ELSE; a text CASE without a match is one blank.
      "eq(case(_, when(eq(x, 1), 10), when(gt(x, 1), 20), else(30)), 20)",
      "eq(case(_, when(eq(x, 1), 10), when(gt(x, 1), 20)), 10)", "isnl(case(_, when(eq(x, 1), 10)))",
      "eq(case(x, when(1, 'a'), when(5, 'b')), 'b')", "eq(case(x, when(1, 'a')), ' ')",
      "isnl(case(x, when(1, 'a')))", "eq(case(x, when(2, 'a')), ' ')", "eq(case(y, when('ab', 1), else(2)), 1)",
      "eq(case(y, when('a', 1), when('', 3), else(2)), 3)", "eq(case(_, when(isnl(x), y), else('q')), 'q')",
      "eq(conc(case(x, when(1, 'a')), '|'), ' |')", "eq(case(_, when(or(eq(x, 0), eq(x, 5)), 7)), 7)",
      "eq(case(_, when(not(lt(x, 3)), 'big'), else('small')), 'big')",
      // COALESCE of missing values and blank texts.
      "eq(coal(., ., 7), 7)", "eq(coal(x, 7), 7)", "eq(coal(x, 7), x)", "eq(coal('', '  '), '')",
      "eq(coal(y, 'q'), 'q')", "eq(coal(y, 'q'), y)", "isnl(coal(x, .))", "eq(coal(div(1, x), 9), 9)",
      "eq(add(coal(x, 0), 1), 1)", "eq(coal(case(x, when(1, 'a')), 'q'), 'q')",
      // LIKE with literal patterns and a pattern from a column (compiled again when it changes).
      "like(y, 'a%')", "like(y, '%b')", "like(y, '_b')", "like(y, 'a_')", "like(y, '%')", "like(y, '')",
      "like(y, '%b%')", "like(y, 'R%t')", "like(y, '_')", "like(y, '__')", "nlke(y, 'a%')", "nlke(y, '%')",
      "like('ABC ', 'A_C')", "like('AXC', 'A_C_')", "like(y, y)", "like(y, conc(y, '%'))",
      "like(conc(y, 'c'), 'a%c')", "or(like(y, 'x'), like(y, 'ab%'))", "not(like(y, '%a%'))",
      "eq(case(_, when(like(y, 'a%'), 1), else(2)), 1)",
      // IN lists written unsorted, with duplicates, texts, and range elements.
      "in(x, 9, 1, 5)", "in(x, 5, 5, 1)", "nin(x, 9, 1, 5)", "in(x, 10)", "in(x, ., 0)", "in(x, .Z, ._)",
      "in(x, 1e300, -2.5)", "in(x, -0)", "nin(x, 0, 10)", "in(y, 'b', 'ab', 'a')", "in(y, '')", "nin(y, 'x', 'abc')",
      "in(y, 'Robert', ' b')", "in(x, ranb(1, 5))", "in(x, ranl(1, 5))", "in(x, ranh(1, 5))", "in(x, rann(1, 5))",
      "in(x, ranb(5, 1))", "in(x, 10, ranl(-3, 0), 1e300)", "in(x, ranb(0, 0), ranh(4, 10))",
      "nin(x, ranb(-5, 1), 10)", "in(y, ranb('a', 'ab'))", "in(y, ranl('a', 'b'), 'x')", "nin(y, rann('', 'b'))",
      "in(add(x, 1), 2, 6)", "or(in(x, 1, 5), in(y, 'x'))", "eq(case(_, when(in(x, 10, 5), 1), else(0)), 1)",
  };
  size_t compiled = 0;
  for (const char *e : exprs) {
    ASSERT_TRUE(base());
    sql_node_t *root = term(std::string(e));
    sqtsetchild(ctx, q_, 2, root);
    std::vector<int32_t> want;
    for (const VRow &r : kVRows) {
      setrow(r.x, r.y);
      int32_t depth = 0;
      want.push_back(sqxinterp(qs_, root, 0, &depth, 0));
    }
    ASSERT_EQ(sqlcg(ctx), 0) << e;
    auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
    ASSERT_NE(st, nullptr);
    root = sqtchild(q_, 2);
    int32_t *cell = sqlcgcell(root);
    EXPECT_NE(cell, nullptr) << e << ": not compiled";
    if (cell == nullptr) continue;
    const std::string t = text();
    labelsound(t);
    ASSERT_EQ(sqxcgbd(ctx), 0) << e << "\n" << t;
    if (st->entry == nullptr) GTEST_SKIP() << "the binding gives no compiled entry yet";
    ++compiled;
    for (size_t i = 0; i < std::size(kVRows); ++i) {
      setrow(kVRows[i].x, kVRows[i].y);
      const int32_t got = sqxcgcall(st, static_cast<unsigned>(*cell), 0);
      EXPECT_EQ(got == SQXOK, want[i] == SQXI_TRUE)
          << e << " x=" << kVRows[i].x << " y='" << kVRows[i].y << "' interpreted " << want[i] << "\n" << t;
    }
  }
  EXPECT_EQ(compiled, std::size(exprs));
}

}  // namespace

namespace {

// Select items written into the step's record by generated code against the interpreter's store
// (sqxcgobjv before and after binding): each query's items become one list of assignments into columns of
// the widths given, so numbers shorter than 8 bytes keep their high-order bytes, texts are cut or padded
// with blanks; library functions, PUT and INPUT among the values.
class CgSelect : public CgValues {
 protected:
  struct Col {
    bool num;
    int16_t len;
  };
  // Widths as "n8 c3 ...": n numeric, c character, then the length.
  static std::vector<Col> widths(const char *w) {
    std::vector<Col> v;
    for (const char *p = w; *p != '\0';) {
      while (*p == ' ') ++p;
      if (*p == '\0') break;
      const bool num = *p++ == 'n';
      char *end = nullptr;
      v.push_back({num, static_cast<int16_t>(std::strtol(p, &end, 10))});
      p = end;
    }
    return v;
  }
  // The query planned and bound; its items as assignments in slot 6 of the query node, the step's columns
  // rebuilt at the widths given, and a record for them. Null when planning failed.
  sql_node_t *items(const std::string &query, const std::vector<Col> &cols) {
    sql_node_t *t = planned(query, true);
    if (t == nullptr) return nullptr;
    EXPECT_EQ(sqlpbind(ctx), 0) << query << "\n" << all();
    q_ = first(t, SQL_SLCT);
    src_ = step(first(t, SQL_SRC));
    qs_ = step(q_);
    qs_->inrecs[1] = row_;
    sql_node_t *list = sqtchild(q_, 0);
    sql_node_t *obje = sqtnew(ctx, SQL_OBJE);
    auto *tab = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (cols.size() + 1), 0));
    int64_t at = 0;
    size_t k = 0;
    for (int32_t i = 0; list != nullptr && i < list->nkids && k < cols.size(); ++i) {
      sql_node_t *it = sqtchild(list, i);
      sql_node_t *target = it != nullptr && it->code == SQL_ASGN ? sqtchild(it, 0) : it;
      if (target == nullptr || target->code != SQL_SYM) continue;
      sql_sym_t *sym = sqlsymof(target);
      if (sym == nullptr || sym->kind != SYM_ASGN || sym->tmp.expr == nullptr) continue;
      sql_node_t *a = sqtnew(ctx, SQL_ASGN);
      sqtsetchild(ctx, a, 0, sqtdup(ctx, target));
      sqtsetchild(ctx, a, 1, sym->tmp.expr);
      sqtsetchild(ctx, obje, -1, a);
      tab[k].sym = sym;
      tab[k].type = cols[k].num ? 1 : 2;
      tab[k].length = cols[k].len;
      tab[k].offset = tab[k].offset2 = at;
      at += cols[k].len;
      ++k;
    }
    EXPECT_EQ(k, cols.size()) << query;
    qs_->outcols = tab;
    qs_->noutcols = static_cast<int32_t>(k);
    qs_->reclen = at;
    qs_->outrec = rec_;
    sqtsetchild(ctx, q_, 6, obje);
    return obje;
  }
  std::string record() const { return std::string(rec_, static_cast<size_t>(qs_->reclen)); }
  char rec_[160]{};
};

TEST_F(CgSelect, ItemsCompiledEqualInterpreted) {
  sqxcginterp()->eval = sqxinterp;
  sqxcginterp()->resume = sqxinterpres;
  struct Case {
    const char *query;
    const char *widths;
  };
  const Case cases[] = {
      {"select x + 1 as a, x * 3 as b, -x as c from A;", "n8 n4 n3"},
      {"select coalesce(x, 7) as a, coalesce(x, 7) as b, x ** 2 as c from A;", "n8 n4 n8"},
      {"select y || 'zz' as a, y || 'zz' as b, y || 'zz' as c from A;", "c2 c3 c12"},
      {"select 'abcdef' as a, '' as b, ' ' as c from A;", "c3 c4 c2"},
      {"select case when x > 1 then 'big' when x = 1 then 'one' else 'small' end as a, "
       "case x when 5 then 'five' end as b from A;", "c2 c6"},
      {"select case when x > 1 then 1 else 0 end as a, min(x, 5) as b, max(x, 5) as c from A;", "n8 n5 n8"},
      {"select y like 'a%' as a, x in (9, 1, 5) as b, x between 10 and 1 as c from A;", "n8 n8 n8"},
      {"select abs(x) as a, sqrt(x) as b, upcase(y) as c, substr(y, 2, 2) as d from A;", "n8 n8 c4 c2"},
      {"select put(x, 5.1) as a, input(y, 4.) as b, put(y, $3.) as c from A;", "c5 n8 c3"},
      {"select upcase(y) || '!' as a, abs(x) * 2 + 1 as b from A;", "c8 n8"},
  };
  for (const Case &c : cases) {
    const std::vector<Col> cols = widths(c.widths);
    sql_node_t *obje = items(c.query, cols);
    ASSERT_NE(obje, nullptr) << c.query << "\n" << all();
    std::vector<std::string> want;
    for (const VRow &r : kVRows) {
      setrow(r.x, r.y);
      std::memset(rec_, 0x5a, sizeof rec_);
      ASSERT_EQ(sqxcgobjv(qs_, obje), 0) << c.query << "\n" << all();
      want.push_back(record());
    }
    ASSERT_EQ(sqlcg(ctx), 0) << c.query;
    auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
    ASSERT_NE(sqlcgcell(obje), nullptr) << c.query << ": not compiled";
    const std::string t = text();
    labelsound(t);
    ASSERT_EQ(sqxcgbd(ctx), 0) << c.query << "\n" << t;
    ASSERT_NE(st->entry, nullptr);
    for (size_t i = 0; i < std::size(kVRows); ++i) {
      setrow(kVRows[i].x, kVRows[i].y);
      std::memset(rec_, 0x5a, sizeof rec_);
      ASSERT_EQ(sqxcgobjv(qs_, obje), 0) << c.query;
      EXPECT_EQ(record(), want[i]) << c.query << " x=" << kVRows[i].x << " y='" << kVRows[i].y << "'\n" << t;
    }
  }
}

TEST_F(CgSelect, TextsCutAndPaddedNumbersShortened) {
  const std::vector<Col> cols = widths("c3 c6 n4");
  sql_node_t *obje = items("select y as a, y as b, x * 2 as c from A;", cols);
  ASSERT_NE(obje, nullptr) << all();
  ASSERT_EQ(sqlcg(ctx), 0);
  ASSERT_NE(sqlcgcell(obje), nullptr);
  ASSERT_EQ(sqxcgbd(ctx), 0) << text();
  // y is 4 wide: cut to 3, padded to 6.
  setrow(1.5, "Robert");
  std::memset(rec_, 0x5a, sizeof rec_);
  ASSERT_EQ(sqxcgobjv(qs_, obje), 0);
  EXPECT_EQ(std::string(rec_, 9), "RobRobe  ");
  setrow(-3, "ab");
  ASSERT_EQ(sqxcgobjv(qs_, obje), 0);
  EXPECT_EQ(std::string(rec_, 9), "ab ab    ");
  // The 4 high-order bytes of -6.
  const double v = -6;
  EXPECT_EQ(std::memcmp(rec_ + 9, reinterpret_cast<const char *>(&v) + 4, 4), 0);
  double back = 0;
  hsrftrc(rec_ + 9, 4, &back);
  EXPECT_EQ(back, -6.0);
}

// A library function's problem is reported once for its call node and gives the missing value; the
// evaluation goes on.
TEST_F(CgSelect, FunctionProblemReportedOnceGivesMissing) {
  sql_node_t *obje = items("select sqrt(x) as a from A;", widths("n8"));
  ASSERT_NE(obje, nullptr) << all();
  ASSERT_EQ(sqlcg(ctx), 0);
  ASSERT_NE(sqlcgcell(obje), nullptr);
  ASSERT_EQ(sqxcgbd(ctx), 0) << text();
  lines.clear();
  const double xs[] = {-1, 16, -4, 25, -9};
  std::vector<double> got;
  for (double x : xs) {
    setrow(x, "");
    ASSERT_EQ(sqxcgobjv(qs_, obje), 0);
    double d = 0;
    std::memcpy(&d, rec_, 8);
    got.push_back(d);
  }
  EXPECT_TRUE(hsismiss(got[0]));
  EXPECT_EQ(got[1], 4.0);
  EXPECT_TRUE(hsismiss(got[2]));
  EXPECT_EQ(got[3], 5.0);
  EXPECT_TRUE(hsismiss(got[4]));
  size_t reports = 0;
  for (const std::string &l : lines) {
    std::string u = l;
    for (char &ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (u.find("SQRT") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 1u) << all();
}

}  // namespace

namespace {

// Two scalar sub-queries in a compiled WHERE: each call returns SQXSUBQ and splits the case block, so the
// function is entered again at resume points 1 and 2 with the sub-query's value in its cell; an empty
// sub-query makes its comparison false.
TEST_F(CgValues, SubqueryCallsResumeAtTheirPoints) {
  ASSERT_TRUE(base());
  auto subq = [&] {
    sql_node_t *s = sqtnew(ctx, SQL_SUBC);
    s->vtype = -8;
    sqxstepnew(ctx, s);
    return s;
  };
  sql_node_t *s1 = subq(), *s2 = subq();
  sql_node_t *root = inner(SQL_LAND, {inner(SQL_CEQ, {sqtdup(ctx, x_), s1}), inner(SQL_CGT, {sqtdup(ctx, x_), s2})});
  sqtsetchild(ctx, q_, 2, root);
  ASSERT_EQ(sqlcg(ctx), 0);
  auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
  const int32_t *cell = sqlcgcell(sqtchild(q_, 2));
  ASSERT_NE(cell, nullptr) << "not compiled";
  const std::string t = text();
  labelsound(t);
  EXPECT_NE(t.find("            case 1:\n"), std::string::npos) << t;
  EXPECT_NE(t.find("            case 2:\n"), std::string::npos) << t;
  size_t calls = 0;
  for (size_t at = t.find("return( SQXSUBQ );"); at != std::string::npos; at = t.find("return( SQXSUBQ );", at + 1)) ++calls;
  EXPECT_EQ(calls, 2u);
  ASSERT_EQ(sqxcgbd(ctx), 0) << t;
  ASSERT_NE(st->entry, nullptr);
  auto *r1 = static_cast<cg_resume_t *>(sqtgetx(s1));
  auto *r2 = static_cast<cg_resume_t *>(sqtgetx(s2));
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r1->resume, 1);
  EXPECT_EQ(r2->resume, 2);
  EXPECT_EQ(r1->thread, *cell);
  struct Case {
    double x, v1, v2;
    int32_t norows1;
    int32_t want;  // SQXOK or SQXFALSE; -1: the second sub-query is not reached
  };
  const Case cases[] = {{3, 3, 2, 0, SQXOK}, {3, 3, 5, 0, SQXFALSE}, {1, 3, 0, 0, -1}, {3, 3, 2, 1, -1},
                        {kMiss, kMiss, -1, 0, SQXFALSE}};
  for (const Case &c : cases) {
    setrow(c.x, "");
    qs_->cgsqpend = 0;
    ASSERT_EQ(sqxcgcall(st, static_cast<unsigned>(*cell), 0), SQXSUBQ);
    EXPECT_EQ(qs_->cgsqnode, s1);
    EXPECT_EQ(qs_->cgsqpend, 1);
    static_cast<cg_valcell_t *>(r1->values)->num = c.v1;
    r1->norows = c.norows1;
    const int32_t rc = sqxcgcall(st, static_cast<unsigned>(r1->thread), static_cast<unsigned>(r1->resume));
    if (c.want < 0) {
      EXPECT_EQ(rc, SQXFALSE) << c.x;
      continue;
    }
    ASSERT_EQ(rc, SQXSUBQ) << c.x;
    EXPECT_EQ(qs_->cgsqnode, s2);
    static_cast<cg_valcell_t *>(r2->values)->num = c.v2;
    r2->norows = 0;
    EXPECT_EQ(sqxcgcall(st, static_cast<unsigned>(r2->thread), static_cast<unsigned>(r2->resume)), c.want) << c.x;
  }
}

}  // namespace
