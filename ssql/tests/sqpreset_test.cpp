// The RESET statement over parsed statements: every option word and synonym with its effect, the on/off
// pairs without a value, with 0 and with 1, the settings that take numbers and words, the refusals with
// their messages and whether they fail the statement, items of mixed outcome, and the option table itself.
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "sqlparse.h"
#include "sqlsemfix.h"
#include "sqpreset.h"
#include "zdate.h"

namespace {

class SqpReset : public SqlSemFix {
 protected:
  void SetUp() override {
    SqlSemFix::SetUp();
    fresh_ = ctx->opts;
  }
  void TearDown() override {
    (void)zsetyearcutoff(1920);
    (void)sqlgrammar("vorn", nullptr);
    SqlSemFix::TearDown();
  }
  // Runs one RESET text on the context as it stands; the messages it gave stay in `lines`.
  void run(const std::string &text) {
    sql_node_t *tree = parse(text.c_str());
    ASSERT_NE(tree, nullptr) << text;
    ctx->stmt = tree;
    ctx->status = 0;
    lines.clear();
    EXPECT_EQ(sqpreset(ctx, nullptr), 0);
    ctx->stmt = nullptr;
  }
  // Runs a RESET of one item built by hand (some option words, DOUBLE for one, are keywords of the
  // grammar): the word alone, or the word assigned a number.
  void runitem(const char *word, bool hasval, double value) {
    sql_node_t *root = sqtnew(ctx, SQL_SOPT);
    sql_node_t *w = sqtnew(ctx, SQL_LITC);
    const size_t n = std::strlen(word);
    w->litc.text = n < SQT_LITCBUF ? w->litc.buf : static_cast<char *>(sqlalloc(ctx, n + 1, 0));
    std::memcpy(w->litc.text, word, n + 1);
    w->litc.length = static_cast<int32_t>(n);
    sql_node_t *item = w;
    if (hasval) {
      item = sqtnew(ctx, SQL_ASGN);
      sql_node_t *v = sqtnew(ctx, SQL_LITN);
      v->litn.value = value;
      sqtsetchild(ctx, item, 0, w);
      sqtsetchild(ctx, item, 1, v);
    }
    sqtsetchild(ctx, root, 0, item);
    ctx->stmt = root;
    ctx->status = 0;
    lines.clear();
    EXPECT_EQ(sqpreset(ctx, nullptr), 0);
    ctx->stmt = nullptr;
  }
  bool failed() const { return (ctx->status & SQL_ST_ERROR) != 0; }
  // Whether a message of the number was given (each text is told by a part of it).
  bool gave(int32_t msg) const {
    switch (msg) {
      case 723: return saw("is no RESET statement");
      case 724: return saw("neither an option word nor an assignment");
      case 725: return saw("is unknown.") && saw("The option ");
      case 726: return saw("values were given for the option");
      case 727: return saw("does not suit the option");
      case 728: return saw("The undo policy");
      case 729: return saw("has no action");
      case 732: return saw("The grammar");
      case 750: return saw("The dialect");
      case 753: return saw("The join technique");
      default: return false;
    }
  }
  bool quiet() const {
    for (int32_t m : {723, 724, 725, 726, 727, 728, 729, 732, 750, 753})
      if (gave(m)) return false;
    return true;
  }
  sql_opts_t fresh_{};
};

// An on/off word: the word of the option block it acts on (0 optflags2, 1 optflags), its bit, and whether
// the word without a value sets the bit.
struct BitCase {
  const char *word;
  int32_t which;
  int64_t bit;
  bool sets;
};
const BitCase kBits[] = {
    {"CHECK", 0, 0x1, false},          {"ERRORSTOP", 0, 0x1, false},      {"NOCHECK", 0, 0x1, true},
    {"NOERRORSTOP", 0, 0x1, true},     {"EXEC", 0, 0x2, false},           {"NOEXEC", 0, 0x2, true},
    {"FEEDBACK", 0, 0x4, true},        {"NOFEEDBACK", 0, 0x4, false},     {"NUMBER", 0, 0x8, true},
    {"OBSNO", 0, 0x8, true},           {"NONUMBER", 0, 0x8, false},       {"NOOBSNO", 0, 0x8, false},
    {"STIMER", 0, 0x10, true},         {"NOSTIMER", 0, 0x10, false},      {"PRUNEASGN", 0, 0x20, false},
    {"NOPRUNEASGN", 0, 0x20, true},    {"CODEGEN", 0, 0x40, false},       {"NOCODEGEN", 0, 0x40, true},
    {"PROMPT", 0, 0x80, true},         {"NOPROMPT", 0, 0x80, false},      {"DOUBLE", 0, 0x100, true},
    {"NODOUBLE", 0, 0x100, false},     {"GRPSEL", 0, 0x200, true},        {"NOGRPSEL", 0, 0x200, false},
    {"JOINWH1THR", 0, 0x400, true},    {"NOJOINWH1THR", 0, 0x400, false}, {"PLLJFIRST", 0, 0x800, true},
    {"NOPLLJFIRST", 0, 0x800, false},  {"FMTGRPSEL", 0, 0x1000, true},    {"NOFMTGRPSEL", 0, 0x1000, false},
    {"DYNGRPSEL", 0, 0x2000, true},    {"NODYNGRPSEL", 0, 0x2000, false}, {"SCANGRPSEL", 0, 0x40000, true},
    {"NOSCANGRPSEL", 0, 0x40000, false}, {"OLAPGRPSEL", 0, 0x8000000, true}, {"NOOLAPGRPSEL", 0, 0x8000000, false},
    {"SHORTNUM", 0, 0x4000, true},     {"NOSHORTNUM", 0, 0x4000, false},  {"_QRWENABLE", 0, 0x8000, true},
    {"NO_QRWENABLE", 0, 0x8000, false}, {"MOXSQL", 0, 0x4000000, true},   {"NOMOXSQL", 0, 0x4000000, false},
    {"_TESB", 1, 0x8000, true},        {"NO_TESB", 1, 0x8000, false},     {"_AGGR", 1, 0x1, true},
    {"NO_AGGR", 1, 0x1, false},        {"_ASGN", 1, 0x2, true},           {"NO_ASGN", 1, 0x2, false},
    {"_DFR", 1, 0x4, true},            {"NO_DFR", 1, 0x4, false},         {"_EXPR", 1, 0x8, true},
    {"NO_EXPR", 1, 0x8, false},        {"_PJD", 1, 0x10, true},           {"NO_PJD", 1, 0x10, false},
    {"_PLAN", 1, 0x20, true},          {"NO_PLAN", 1, 0x20, false},       {"_RSLV", 1, 0x40, true},
    {"NO_RSLV", 1, 0x40, false},       {"_SUBQ", 1, 0x80, true},          {"NO_SUBQ", 1, 0x80, false},
    {"_TRACE", 1, 0x100, true},        {"NO_TRACE", 1, 0x100, false},     {"_TRAN", 1, 0x200, true},
    {"NO_TRAN", 1, 0x200, false},      {"_UTIL", 1, 0x400, true},         {"NO_UTIL", 1, 0x400, false},
    {"_VERBOSE", 1, 0x800, true},      {"NOVERBOSE", 1, 0x800, false},    {"_TREE", 1, 0x1000, true},
    {"NO_TREE", 1, 0x1000, false},     {"_SQP", 1, 0x2000, true},         {"NO_SQP", 1, 0x2000, false},
    {"_METHOD", 1, 0x4000, true},      {"NO_METHOD", 1, 0x4000, false},   {"_QRW", 1, 0x10000, true},
    {"NO_QRW", 1, 0x10000, false},     {"_GENERIC", 1, 0x20000, true},    {"PRINTLOG", 1, 0x40000, true},
    {"NOPRINTLOG", 1, 0x40000, false}, {"_PDWC", 1, 0x80000, true},       {"NOXSRCOPT", 0, 0x10000, true},
    {"NOSTARJOIN", 0, 0x20000, true},  {"PLLJOIN", 0, 0x80000, true},     {"NOPLLJOIN", 0, 0x80000, false},
    {"OUTRSRTJNDX", 0, 0x100000, true}, {"NOOUTRSRTJNDX", 0, 0x100000, false}, {"NOKEEP", 0, 0x200000, true},
    {"PREPARSE", 0, 0x400000, true},   {"NOPULLDOWN", 0, 0x800000, true}, {"SQLHIMEM", 0, 0x1000000, true},
    {"SRTDTBLORDR", 0, 0x2000000, true}, {"ALIGN", 0, 0x10000000, true},  {"NOALIGN", 0, 0x10000000, false},
};

TEST_F(SqpReset, EveryOnOffWordActsOnItsOwnBitAlone) {
  for (const BitCase &c : kBits) {
    // Each form from both starting states: the bit alone changes, as the word and its value say.
    struct Form {
      std::string suffix;
      bool hasval;
      double value;
      bool on;
    } forms[] = {{"", false, 0, c.sets}, {"=0", true, 0, !c.sets}, {"=1", true, 1, c.sets},
                 {"=7.5", true, 7.5, c.sets}, {"=NaN", true, std::nan(""), c.sets}};
    for (const Form &f : forms) {
      for (int64_t start : {int64_t{0}, ~int64_t{0}}) {
        ctx->opts = fresh_;
        int64_t *w = c.which == 0 ? &ctx->opts.optflags2 : &ctx->opts.optflags;
        int64_t *other = c.which == 0 ? &ctx->opts.optflags : &ctx->opts.optflags2;
        *w = start;
        const int64_t otherbefore = *other;
        runitem(c.word, f.hasval, f.value);
        const std::string what = std::string(c.word) + f.suffix;
        EXPECT_FALSE(failed()) << what;
        EXPECT_TRUE(quiet()) << what;
        EXPECT_EQ((*w & c.bit) != 0, f.on) << what;
        EXPECT_EQ(*w & ~c.bit, start & ~c.bit) << what;
        EXPECT_EQ(*other, otherbefore) << what;
      }
    }
  }
}

TEST_F(SqpReset, EveryWordOfTheTableIsFoundInAnyCase) {
  std::set<std::string> seen;
  for (int32_t i = 0; i < SQP_NOPTS; ++i) {
    const sqp_optent_t &e = sqpopttab[i];
    ASSERT_NE(e.word, nullptr);
    EXPECT_TRUE(seen.insert(e.word).second) << e.word;
    EXPECT_EQ(sqpoptfind(e.word), &e) << e.word;
    std::string lower(e.word);
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(sqpoptfind(lower.c_str()), &e) << e.word;
    EXPECT_TRUE(e.valkind == SQL_LITN || e.valkind == SQL_LITC || i == SQP_NOPTS - 1) << e.word;
    EXPECT_EQ(e.reserved, 0);
  }
  EXPECT_STREQ(sqpopttab[SQP_NOPTS - 1].word, "hehe");
  EXPECT_EQ(sqpopttab[SQP_NOPTS - 1].maxvals, 0);
  EXPECT_EQ(sqpoptfind("NOSUCHWORD"), nullptr);
  EXPECT_EQ(sqpoptfind(""), nullptr);
  // Synonyms share their action.
  EXPECT_EQ(sqpoptfind("UNDO_POLICY")->case_, sqpoptfind("UNDOPOLICY")->case_);
  EXPECT_EQ(sqpoptfind("JOINTECH_PREF")->case_, sqpoptfind("JTECH_PREF")->case_);
  EXPECT_EQ(sqpoptfind("OBSNO")->case_, sqpoptfind("NUMBER")->case_);
  EXPECT_EQ(sqpoptfind("NoExec"), sqpoptfind("NOEXEC"));
}

// A setting case: the text, what the context must hold afterwards, the message expected (0 none) and
// whether the statement fails.
struct SetCase {
  const char *text;
  std::function<bool(const sql_stmtctx_t *)> holds;
  int32_t msg;
  bool fails;
};

TEST_F(SqpReset, SettingsTakeTheirValuesAndRefuseWhatDoesNotFit) {
  const std::string d250(250, 'd'), f50(50, 'f'), dom32(32, 'w'), dom33(33, 'w');
  const std::string details = "RESET DETAILS='" + d250 + "';", fxml = "RESET FORMATXML='" + f50 + "';";
  const std::string okdom = "RESET TMPDOMAIN='" + dom32 + "';", longdom = "RESET TMPDOMAIN='" + dom33 + "';";
  const SetCase cases[] = {
      {"RESET INOBS=10 NOFEEDBACK;",
       [](const sql_stmtctx_t *c) { return c->opts.inobs == 10 && (c->opts.optflags2 & 0x4) == 0; }, 0, false},
      {"RESET INOBS;", [](const sql_stmtctx_t *c) { return c->opts.inobs == -1; }, 0, false},
      {"RESET OUTOBS=5.9;", [](const sql_stmtctx_t *c) { return c->opts.outobs == 5; }, 0, false},
      {"RESET OUTOBS;", [](const sql_stmtctx_t *c) { return c->opts.outobs == -1; }, 0, false},
      {"RESET LOOPS=1000;", [](const sql_stmtctx_t *c) { return c->opts.loops == 1000; }, 0, false},
      {"RESET LOOPS;", [](const sql_stmtctx_t *c) { return c->opts.loops == -1; }, 0, false},
      {"RESET INDEXSELECTIVITY=0.25;", [](const sql_stmtctx_t *c) { return c->opts.dvalue == 0.25; }, 0, false},
      {"RESET INDEXSELECTIVITY;", [](const sql_stmtctx_t *c) { return c->opts.dvalue == -1.0; }, 0, false},
      {"RESET YEARCUTOFF=1930;", [](const sql_stmtctx_t *) { return zyearcutoff() == 1930; }, 0, false},
      {"RESET YEARCUTOFF;", [](const sql_stmtctx_t *) { return zyearcutoff() == 1950; }, 0, false},
      {"RESET SQLMAGIC='m1';", [](const sql_stmtctx_t *c) { return std::strcmp(c->sqlmagic, "m1") == 0; }, 0, false},
      {"RESET SQLMAGIC;", [](const sql_stmtctx_t *c) { return c->sqlmagic[0] == '\0'; }, 0, false},
      {"RESET DETAILS='rsem xmempages=3';",
       [](const sql_stmtctx_t *c) { return std::strcmp(c->opts.traceopts, "rsem xmempages=3") == 0; }, 0, false},
      {details.c_str(),
       [](const sql_stmtctx_t *c) { return std::string(c->opts.traceopts) == std::string(200, 'd'); }, 0, false},
      {"RESET DETAILS;", [](const sql_stmtctx_t *c) { return c->opts.traceopts[0] == '\0'; }, 0, false},
      {"RESET DETAILS=5;", [](const sql_stmtctx_t *c) { return c->opts.traceopts[0] == '\0'; }, 727, true},
      {"RESET SQLGRAMMAR=odbc;", [](const sql_stmtctx_t *) { return sqlgrammarcur() == SQL_GRAMMAR_ODBC; }, 0,
       false},
      {"RESET SQLGRAMMAR=bogus;", [](const sql_stmtctx_t *) { return sqlgrammarcur() == SQL_GRAMMAR_VORN; }, 732,
       false},
      {"RESET SQLGRAMMAR;", [](const sql_stmtctx_t *) { return sqlgrammarcur() == SQL_GRAMMAR_VORN; }, 726, true},
      {"RESET MAGIC=103;", [](const sql_stmtctx_t *c) { return c->jtech == 103; }, 0, false},
      {"RESET JTECH_PREF=hash;", [](const sql_stmtctx_t *c) { return c->jtech == 103; }, 0, false},
      {"RESET MAGIC;", [](const sql_stmtctx_t *c) { return c->jtech == 0; }, 0, false},
      {"RESET JTECH_PREF=SeqLoop;", [](const sql_stmtctx_t *c) { return c->jtech == 101; }, 0, false},
      {"RESET JOINTECH_PREF=merge;", [](const sql_stmtctx_t *c) { return c->jtech == 102; }, 0, false},
      {"RESET JTECH_PREF=indx;", [](const sql_stmtctx_t *c) { return c->jtech == 104; }, 0, false},
      {"RESET JTECH_PREF='index' JTECH_PREF=bogus;", [](const sql_stmtctx_t *c) { return c->jtech == 104; }, 753,
       false},
      {"RESET JTECH_PREF=seq JTECH_PREF;", [](const sql_stmtctx_t *c) { return c->jtech == 0; }, 0, false},
      {"RESET BUFFERSIZE=16384;", [](const sql_stmtctx_t *c) { return c->buffersize == 16384; }, 0, false},
      {"RESET BUFFERSIZE;", [](const sql_stmtctx_t *c) { return c->buffersize == 0; }, 0, false},
      {"RESET UNDOPOLICY=required;", [](const sql_stmtctx_t *c) { return c->undopolicy == SQL_UNDO_REQUIRED; }, 0,
       false},
      {"RESET UNDO_POLICY=Optional;", [](const sql_stmtctx_t *c) { return c->undopolicy == SQL_UNDO_OPTIONAL; }, 0,
       false},
      {"RESET UNDOPOLICY=REQUIRED UNDOPOLICY=none;",
       [](const sql_stmtctx_t *c) { return c->undopolicy == SQL_UNDO_NONE; }, 0, false},
      {"RESET UNDOPOLICY=REQUIRED UNDOPOLICY=maybe;",
       [](const sql_stmtctx_t *c) { return c->undopolicy == SQL_UNDO_REQUIRED; }, 728, true},
      {"RESET UNDOPOLICY;", [](const sql_stmtctx_t *c) { return c->undopolicy == SQL_UNDO_NONE; }, 726, true},
      {"RESET MAXPAGES=7;", [](const sql_stmtctx_t *c) { return c->maxpages == 7; }, 0, false},
      {"RESET STARMAGIC=5;", [](const sql_stmtctx_t *c) { return c->starmagic == 5; }, 0, false},
      {"RESET STARMAGIC;", [](const sql_stmtctx_t *c) { return c->starmagic == 0; }, 726, true},
      {"RESET PLLJMAGIC=2;", [](const sql_stmtctx_t *c) { return c->plljmagic == 2; }, 0, false},
      {"RESET PLLJMAGIC;", [](const sql_stmtctx_t *c) { return c->plljmagic == 0; }, 726, true},
      {"RESET CONCURRENCY=3;", [](const sql_stmtctx_t *c) { return c->concurrency == 3; }, 0, false},
      {"RESET MAXHASHJOIN=9;", [](const sql_stmtctx_t *c) { return c->maxhashjoin == 9; }, 0, false},
      {"RESET STARPHS1FSCANSZ=11;", [](const sql_stmtctx_t *c) { return c->starphs1 == 11; }, 0, false},
      {"RESET HASHINSETSIZE=12;", [](const sql_stmtctx_t *c) { return c->hashinset == 12; }, 0, false},
      {"RESET DIALECT=MOXSQL;",
       [](const sql_stmtctx_t *c) { return c->opts.dialect == 1 && c->opts.reconnect == 1; }, 0, false},
      {"RESET DIALECT=wq5;", [](const sql_stmtctx_t *c) { return c->opts.dialect == 2; }, 0, false},
      {"RESET DIALECT=moxsql DIALECT=bogus;",
       [](const sql_stmtctx_t *c) { return c->opts.dialect == 1 && c->opts.reconnect == 1; }, 750, false},
      {"RESET DIALECT;", [](const sql_stmtctx_t *c) { return c->opts.dialect == 0; }, 726, true},
      {"RESET FORMATXML='x';",
       [](const sql_stmtctx_t *c) {
         return std::strcmp(c->opts.dialectopts, "x") == 0 && c->opts.reconnect == 1 && c->opts.dialect == 0;
       },
       0, false},
      {fxml.c_str(),
       [](const sql_stmtctx_t *c) { return std::string(c->opts.dialectopts) == std::string(41, 'f'); }, 0, false},
      {"RESET INOBS=3;", [](const sql_stmtctx_t *c) { return c->opts.reconnect == 0; }, 0, false},
      {"RESET TMPDOMAIN='work1';",
       [](const sql_stmtctx_t *c) { return std::strcmp(c->tmpdomain, "work1") == 0 && c->tmpdomlen == 5; }, 0,
       false},
      {okdom.c_str(), [](const sql_stmtctx_t *c) { return c->tmpdomlen == 32; }, 0, false},
      {longdom.c_str(), [](const sql_stmtctx_t *c) { return c->tmpdomlen == 0; }, 727, true},
      {"RESET TMPDOMAIN='a\"b';", [](const sql_stmtctx_t *c) { return c->tmpdomlen == 0; }, 727, true},
      {"RESET TMPDOMAIN='a\tb';", [](const sql_stmtctx_t *c) { return c->tmpdomlen == 0; }, 727, true},
      {"RESET TMPDOMAIN=4;", [](const sql_stmtctx_t *c) { return c->tmpdomlen == 0; }, 727, true},
      {"RESET TMPDOMAIN;", [](const sql_stmtctx_t *c) { return c->tmpdomlen == 0; }, 726, true},
      {"RESET INOBS='ten';", [](const sql_stmtctx_t *c) { return c->opts.inobs == -1; }, 727, true},
      {"RESET hehe;", [](const sql_stmtctx_t *) { return true; }, 729, true},
      {"RESET nosuchword;", [](const sql_stmtctx_t *) { return true; }, 725, true},
      {"RESET NoExec;", [](const sql_stmtctx_t *c) { return (c->opts.optflags2 & 0x2) != 0; }, 0, false},
      // Good and bad items mixed: every good one applies, before and after the bad ones.
      {"RESET INOBS=10 bogus OUTOBS=4 DETAILS=1 NOFEEDBACK UNDOPOLICY=x LOOPS=9;",
       [](const sql_stmtctx_t *c) {
         return c->opts.inobs == 10 && c->opts.outobs == 4 && (c->opts.optflags2 & 0x4) == 0 &&
                c->opts.loops == 9 && c->opts.traceopts[0] == '\0';
       },
       725, true},
  };
  for (const SetCase &c : cases) {
    // Each case on a fresh session's settings.
    ctx->opts = fresh_;
    ctx->jtech = ctx->starmagic = ctx->buffersize = 0;
    ctx->maxpages = ctx->concurrency = ctx->plljmagic = ctx->maxhashjoin = ctx->starphs1 = ctx->hashinset = 0;
    ctx->tmpdomlen = 0;
    std::memset(ctx->tmpdomain, 0, sizeof ctx->tmpdomain);
    ctx->sqlmagic[0] = '\0';
    ctx->undopolicy = SQL_UNDO_NONE;
    (void)zsetyearcutoff(1920);
    (void)sqlgrammar("vorn", nullptr);
    run(c.text);
    EXPECT_TRUE(c.holds(ctx)) << c.text;
    EXPECT_EQ(failed(), c.fails) << c.text;
    if (c.msg == 0)
      EXPECT_TRUE(quiet()) << c.text;
    else
      EXPECT_TRUE(gave(c.msg)) << c.text << " wants message " << c.msg;
  }
}

// The words the grammar reads as option words go through the parser as well.
TEST_F(SqpReset, ParsedOnOffWordsActAsBuiltOnes) {
  for (const char *text : {"RESET NOFEEDBACK=0 NoExec _TREE NOPRINTLOG=0;", "RESET FEEDBACK=0 EXEC;"}) {
    ctx->opts = fresh_;
    ctx->opts.optflags2 &= ~int64_t{0x6};
    run(text);
    EXPECT_FALSE(failed()) << text;
  }
  EXPECT_EQ(ctx->opts.optflags2 & 0x6, 0);
  ctx->opts = fresh_;
  run("RESET NOFEEDBACK=0 NoExec _TREE NOPRINTLOG=0;");
  EXPECT_EQ(ctx->opts.optflags2 & 0x6, 0x6);
  EXPECT_EQ(ctx->opts.optflags & 0x41000, 0x41000);
}

TEST_F(SqpReset, TheMixedCaseGivesEachRefusalItsMessage) {
  run("RESET INOBS=10 bogus DETAILS=1 UNDOPOLICY=x hehe NOFEEDBACK;");
  EXPECT_TRUE(failed());
  for (int32_t m : {725, 727, 728, 729}) EXPECT_TRUE(gave(m)) << m;
  EXPECT_EQ(ctx->opts.inobs, 10);
  EXPECT_EQ(ctx->opts.optflags2 & 0x4, 0);
}

TEST_F(SqpReset, AWrongRootOrItemFailsTheStatement) {
  // A root that is no RESET statement: message 723, nothing applied.
  ctx->stmt = parse("SELECT a FROM t;");
  lines.clear();
  ctx->status = 0;
  EXPECT_EQ(sqpreset(ctx, nullptr), 0);
  EXPECT_TRUE(failed());
  EXPECT_TRUE(gave(723));
  // An item that is neither a word nor an assignment stops the statement there; the items before it stay.
  sql_node_t *root = parse("RESET INOBS=5 OUTOBS=6;");
  ASSERT_NE(root, nullptr);
  sql_node_t *bad = sqtnew(ctx, SQL_LITN);
  sqtsetchild(ctx, root, 1, bad);
  ctx->opts = fresh_;
  ctx->stmt = root;
  ctx->status = 0;
  lines.clear();
  EXPECT_EQ(sqpreset(ctx, nullptr), 0);
  EXPECT_TRUE(failed());
  EXPECT_TRUE(gave(724));
  EXPECT_EQ(ctx->opts.inobs, 5);
  EXPECT_EQ(ctx->opts.outobs, -1);
  ctx->stmt = nullptr;
  // A word longer than any option word is unknown.
  runitem(std::string(70, 'w').c_str(), false, 0);
  EXPECT_TRUE(failed());
  EXPECT_TRUE(gave(725));
}

}  // namespace
