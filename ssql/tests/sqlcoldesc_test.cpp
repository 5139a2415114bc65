// What a prepared query shows of its result columns and how the parse entry tidies a select list: column
// descriptors copied whole from a table column or gathered along a chain of named expressions (temporary
// names passed over, a label of any length cut to the column record, numeric lengths capped at 8); needless
// ASGN nodes pruned in place unless NOPRUNEASGN; and the session end deassigning the libraries of LIBNAME
// statements over the stub engine.
#include <cstring>
#include <string>
#include <vector>

#include "sqlcoldesc.h"
#include "sqlsemfix.h"
#include "sqlsvc.h"
#include "sqlsym.h"
#include "stubroot.h"
#include "xhlib.h"
#include "xmkpool.h"

namespace {

sql_sym_t sym(int16_t kind, const char *name, int16_t type, int16_t length) {
  sql_sym_t s{};
  s.kind = kind;
  s.namelen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(s.name, name, static_cast<size_t>(s.namelen));
  s.type = type;
  s.length = length;
  std::memset(s.format.name, ' ', 32);
  std::memset(s.informat.name, ' ', 32);
  return s;
}

void setfmt(sql_fmtdesc_t *f, const char *name, int16_t w, int16_t d) {
  std::memset(f->name, ' ', 32);
  f->namelen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(f->name, name, static_cast<size_t>(f->namelen));
  f->width = w;
  f->decimals = d;
}

// s defined from t: a named expression whose value is a SYM leaf of t.
struct Link {
  sql_node_t leaf{};
  void join(sql_sym_t *s, sql_sym_t *t) {
    leaf.code = SQL_SYM;
    leaf.symb.sym = t;
    s->tmp.expr = &leaf;
  }
};

class SqlColDesc : public SqlSemFix {
 protected:
  // Describes the items through a select-list step of the context.
  std::vector<sql_rescol_t> describe(std::vector<sqx_colent_t> items) {
    sqx_step_t step{};
    step.outcols = items.data();
    step.noutcols = static_cast<int32_t>(items.size());
    ctx->selstep = &step;
    std::vector<sql_rescol_t> cols(items.size());
    EXPECT_EQ(sqldescsel(ctx, cols.data()), 0);
    EXPECT_EQ(ctx->coldescs, cols.data());
    ctx->selstep = nullptr;
    ctx->coldescs = nullptr;
    return cols;
  }
  static sqx_colent_t item(sql_sym_t *s, int16_t type, int16_t length) {
    sqx_colent_t e{};
    e.sym = s;
    e.type = type;
    e.length = length;
    return e;
  }
  static std::string field(const char *p, int32_t n) { return std::string(p, static_cast<size_t>(n)); }
};

TEST_F(SqlColDesc, ATableColumnIsCopiedWholeAndAChainIsGathered) {
  // Column x of A: numeric, COMMA10.2, informat 8., labelled.
  std::memcpy(a.labels[0], "Amount", 6);
  a.desc[0].labellen = 6;
  sql_sym_t x = sym(SYM_VAR, "x", 1, 8);
  x.var.col = &a.desc[0];
  // total = #TEM001 = SUM(x): the temporary's name is passed over, its format taken; the label is the
  // alias's own; the first source with a length gives it.
  sql_sym_t tem = sym(SYM_AGGR, "#TEM001", 1, 0);
  tem.agg.src = &x;
  sql_sym_t total = sym(SYM_ASGN, "total", 1, 0);
  static char label[] = "Sum of amounts";
  total.label = label;
  total.labellen = static_cast<int16_t>(std::strlen(label));
  setfmt(&tem.format, "DOLLAR", 12, 2);
  Link l1;
  l1.join(&total, &tem);
  // A chain of temporaries only: the first name with '_' for '#'; a character item keeps a long length.
  sql_sym_t t1 = sym(SYM_ASGN, "#TEM002", 2, 0);
  sql_sym_t t2 = sym(SYM_ASGN, "#TEM003", 2, 40);
  setfmt(&t2.informat, "$CHAR", 40, 0);
  Link l2;
  l2.join(&t1, &t2);
  // A numeric item with no source length: its own, capped at 8.
  sql_sym_t wide = sym(SYM_CALC, "w", 1, 0);

  const std::vector<sql_rescol_t> c =
      describe({item(&x, 1, 8), item(&total, 1, 8), item(&t1, 2, 40), item(&wide, 1, 16)});
  struct Want {
    const char *name, *label, *format;
    int16_t fw, fd;
    const char *informat;
    int16_t iw;
    int32_t type, length;
  } want[] = {
      {"x", "Amount", "COMMA", 10, 2, "8", 8, 1, 8},
      {"total", "Sum of amounts", "DOLLAR", 12, 2, "", 0, 1, 8},
      {"_TEM002", "", "", 0, 0, "$CHAR", 40, 2, 40},
      {"w", "", "", 0, 0, "", 0, 1, 16},
  };
  for (size_t i = 0; i < c.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(field(c[i].name, c[i].namelen), want[i].name);
    EXPECT_EQ(field(c[i].name2, c[i].name2len), want[i].name);
    EXPECT_EQ(field(c[i].label, c[i].labellen), want[i].label);
    EXPECT_EQ(field(c[i].format, c[i].formatlen), want[i].format);
    EXPECT_EQ(std::string(c[i].format, 32), std::string(want[i].format) + std::string(32 - std::strlen(want[i].format), ' '));
    EXPECT_EQ(c[i].formatw, want[i].fw);
    EXPECT_EQ(c[i].formatd, want[i].fd);
    EXPECT_EQ(field(c[i].informat, c[i].informatlen), want[i].informat);
    EXPECT_EQ(c[i].informatw, want[i].iw);
    EXPECT_EQ(c[i].type, want[i].type);
    EXPECT_EQ(c[i].length, want[i].length);
  }
  // The descriptor itself: the numeric length capped at 8, the kind byte the item's.
  sql_coldesc_t d;
  const sqx_colent_t w = item(&wide, 1, 16);
  ASSERT_EQ(sqlcoldesc(&w, &d), 0);
  EXPECT_EQ(d.var.length, 8);
  EXPECT_EQ(d.var.flag[0], 1);
  EXPECT_EQ(std::memcmp(d.var.tag, "NAME", 4), 0);
}

TEST_F(SqlColDesc, ALongLabelIsCutToTheColumnRecord) {
  std::string big(32000, 'L');
  big[255] = 'E';
  big[256] = 'X';
  sql_sym_t s = sym(SYM_ASGN, "c", 2, 8);
  s.label = big.data();
  s.labellen = static_cast<int16_t>(big.size());
  sql_rescol_t guard[2]{};
  guard[1].namelen = 77;
  // The record after the first is not touched: describe into the first of two.
  sqx_step_t step{};
  sqx_colent_t e = item(&s, 2, 8);
  step.outcols = &e;
  step.noutcols = 1;
  ctx->selstep = &step;
  ASSERT_EQ(sqldescsel(ctx, guard), 0);
  ctx->selstep = nullptr;
  ctx->coldescs = nullptr;
  EXPECT_EQ(guard[0].labellen, 256);
  EXPECT_EQ(guard[0].label[255], 'E');
  EXPECT_EQ(guard[1].namelen, 77);
  EXPECT_EQ(field(guard[0].name, guard[0].namelen), "c");
}

// The parse entry of a session, its tree and the lines it printed.
class SqlPrune : public SqlSemFix {
 protected:
  void SetUp() override {
    SqlSemFix::SetUp();
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
  }
  void TearDown() override {
    (void)sqlsessend(&sess);
    SqlSemFix::TearDown();
  }
  // The codes of the tree's nodes in pre-order.
  std::vector<int16_t> codes(const char *text, int64_t flags = -1, int64_t flags2 = -1) {
    sql_stmtctx_t *c = sqlsessctx(&sess);
    std::vector<int16_t> out;
    {
      // The options the statement starts with: the defaults with those given.
      sql_stmtctx_t *o = sqlsessctx(&sess);
      EXPECT_EQ(sqlctxinit(o), 0);
      if (flags >= 0) o->opts.optflags = flags;
      if (flags2 >= 0) o->opts.optflags2 = flags2;
      sess.mem->opts = o->opts;
      sess.mem->optsaved = 1;
      sqlctxterm(o);
      delete o;
    }
    EXPECT_EQ(parse_string(&sess, c, text, -1, 0), 0) << text;
    if (c->parsetree != nullptr) {
      sqt_walk_t w{c, c->parsetree, -SQT_PRE, 0};
      while (sql_node_t *n = sqtwalk(&w)) out.push_back(n->code);
    }
    sqlstmtend(c);
    return out;
  }
  static bool has(const std::vector<int16_t> &v, int16_t code) {
    for (int16_t c : v)
      if (c == code) return true;
    return false;
  }
  bool said(const std::string &part) const {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  hp_sqlsess_t sess{};
};

TEST_F(SqlPrune, AnAliasEqualToTheColumnNameGoes) {
  struct Case {
    const char *text;
    bool asgn;
  } cases[] = {
      {"SELECT t.a AS a FROM t;", false},
      {"SELECT t.a AS b FROM t;", true},
      {"SELECT t.a AS A FROM t;", true},  // compared exactly
      {"SELECT a AS a FROM t;", true},    // not a qualified name
      {"SELECT t.a AS a LABEL='x' FROM t;", true},
      {"SELECT t.a AS a, u.b AS b, t.c AS d FROM t, u;", true},
  };
  for (const Case &c : cases) {
    const std::vector<int16_t> v = codes(c.text);
    EXPECT_EQ(has(v, SQL_ASGN), c.asgn) << c.text;
    EXPECT_EQ(has(v, SQL_VDOT), std::strstr(c.text, "t.a") != nullptr) << c.text;
  }
  // Both needless ones of a list go, the third stays.
  std::vector<int16_t> v = codes("SELECT t.a AS a, u.b AS b, t.c AS d FROM t, u;");
  int asgn = 0, anam = 0;
  for (int16_t c : v) asgn += c == SQL_ASGN, anam += c == SQL_ANAM;
  EXPECT_EQ(asgn, 1);
  EXPECT_EQ(anam, 1);
  // NOPRUNEASGN keeps them.
  EXPECT_TRUE(has(codes("SELECT t.a AS a FROM t;", -1, 0x5ca200 | SQL_OPT2_NOPRUNEASGN), SQL_ASGN));
}

TEST_F(SqlPrune, TheTreeSwitchReportsEachPruning) {
  lines.clear();
  (void)codes("SELECT t.a AS a FROM t;", SQL_OPT_TREE);
  EXPECT_TRUE(said("parse_string:  removing unnecessary asgn node t=0x"));
  EXPECT_TRUE(said("SQL tree after ASGN pruning 1 nodes:"));
  // Under the generic print only the tree after pruning is shown.
  lines.clear();
  (void)codes("SELECT t.a AS a FROM t;", SQL_OPT_TREE | SQL_OPT_GENERIC);
  EXPECT_FALSE(said("removing unnecessary asgn node"));
  EXPECT_TRUE(said("SQL tree after ASGN pruning 1 nodes:"));
  // The default options (the generic switch, no tree switch) say nothing.
  lines.clear();
  (void)codes("SELECT t.a AS a FROM t;");
  EXPECT_FALSE(said("ASGN pruning"));
}

class SqlSessEnd : public stubroot::Fixture {};

TEST_F(SqlSessEnd, TheLibrariesOfLibnameStatementsAreDeassigned) {
  ASSERT_NE(xmkinit(), nullptr);
  ASSERT_EQ(xhlassign("SVLIB1  ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  ASSERT_EQ(xhlassign("SVLIB2  ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  hp_sqlsess_t sess{};
  sess.mem = static_cast<sql_sessmem_t *>(xmkalloc(XMK_POOL_SUPV, sizeof(sql_sessmem_t), XMK_ZERO));
  ASSERT_NE(sess.mem, nullptr);
  ASSERT_EQ(hsmutexinit(&sess.lock, nullptr, "sqlsess"), 0);
  ASSERT_EQ(sqllibsave(&sess, "SVLIB1  "), 0);
  ASSERT_EQ(sqllibsave(&sess, "SVLIB2  "), 0);
  EXPECT_EQ(std::memcmp(sess.libs->libref, "SVLIB2  ", 8), 0);  // newest first
  EXPECT_EQ(sqlsessend(&sess), 0);
  EXPECT_EQ(sess.mem, nullptr);
  EXPECT_EQ(sess.libs, nullptr);
  EXPECT_EQ(xhldasgn("SVLIB1  "), hs_rc(0x80040040));
  EXPECT_EQ(xhldasgn("SVLIB2  "), hs_rc(0x80040040));
  EXPECT_EQ(sqlsessend(&sess), 0);  // ended already: nothing to do
}

}  // namespace
