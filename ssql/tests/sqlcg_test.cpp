// The code generation driver and the run of its module: the generated function of real statements (addresses
// masked), the function of a statement without expressions or moves, NOCODEGEN, the type pass's conversions
// and refusals, move blocks with coalesced copies and gap fills run against real records, and the
// arithmetic-exception handling of generated code (a trapped division resuming with the missing value, the
// executor's own arithmetic untrapped after a call that left early and between the calls of a run whose
// traps stay on until its end).
#include <cfenv>
#include <cmath>
#include <cctype>
#include <cstring>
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

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

// The divide-by-zero and overflow traps that are on, as FE_ bits. Doubles are computed in SSE registers,
// whose control word fegetexcept does not read on x86-64.
int trapson() {
#if defined(__x86_64__)
  const unsigned int csr = _mm_getcsr();
  return ((csr & (1u << 9)) == 0 ? FE_DIVBYZERO : 0) | ((csr & (1u << 10)) == 0 ? FE_OVERFLOW : 0);
#else
  return fegetexcept() & (FE_DIVBYZERO | FE_OVERFLOW);
#endif
}

uint64_t bitsof(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

class SqlCg : public SqlPlanFix {
 protected:
  void TearDown() override {
    sqlcgfree(ctx);
    SqlPlanFix::TearDown();
  }
  sqxcg_state_t *state() { return static_cast<sqxcg_state_t *>(ctx->cgstate); }
  // The statement planned and bound, then its code written.
  sql_node_t *generated(const std::string &text) {
    sql_node_t *t = planned(text, true);
    if (t == nullptr) return nullptr;
    // The table source delivers its rows to the query: binding then locates the query's columns in them.
    for (int32_t i = 0; sql_node_t *src = first(t, SQL_SRC, i); ++i) step(src)->parent = step(first(t, SQL_SLCT));
    EXPECT_EQ(sqlpbind(ctx), 0) << text << "\n" << all();
    EXPECT_EQ(sqlcg(ctx), 0) << text << "\n" << all();
    return t;
  }
  // The generated function (the text from its head on), every address masked.
  std::string function() {
    size_t n = 0;
    const char *text = hsqvgtext(state()->generator, &n);
    std::string all(text, n);
    size_t at = all.find("int qvgProcessSQL(");
    if (at == std::string::npos) return "NOFUNC[" + all + "]";
    const std::string f = all.substr(at);
    std::string out;
    for (size_t i = 0; i < f.size();) {
      if (f.compare(i, 2, "0x") == 0 && i + 2 < f.size() && std::isxdigit(static_cast<unsigned char>(f[i + 2])) &&
          !std::isupper(static_cast<unsigned char>(f[i + 2]))) {
        size_t j = i + 2;
        while (j < f.size() && (std::isdigit(static_cast<unsigned char>(f[j])) || (f[j] >= 'a' && f[j] <= 'f'))) j++;
        out += "0xADDR";
        i = j;
      } else {
        out += f[i++];
      }
    }
    return out;
  }
  // A hand-made step of a SLCT node: its output columns and eight buffer cells.
  sqx_step_t *handstep(std::vector<sqx_colent_t> cols, int64_t reclen) {
    sql_node_t *n = sqtnew(ctx, SQL_SLCT);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (cols.size() + 1), 0));
    for (size_t i = 0; i < cols.size(); ++i) s->outcols[i] = cols[i];
    s->noutcols = static_cast<int32_t>(cols.size());
    s->reclen = reclen;
    return s;
  }
  static sqx_colent_t col(int16_t type, int16_t source, int64_t srcoff, int64_t dstoff, int16_t length) {
    sqx_colent_t e{};
    e.type = type;
    e.length = length;
    e.source = source;
    e.offset2 = srcoff;
    e.offset = dstoff;
    return e;
  }
  // A fresh state with its prologue written, for texts the tests write themselves.
  sqxcg_state_t *prologue() {
    auto *st = static_cast<sqxcg_state_t *>(sqlalloc(ctx, sizeof(sqxcg_state_t), 0));
    std::memset(st, 0, sizeof *st);
    std::memcpy(st->tag, "SQXCGstr", 8);
    st->context = ctx;
    ctx->cgstate = st;
    EXPECT_EQ(hsqvgnew(&st->generator), 0);
    st->pool = hskpoolcr(0, 0, "SQLCG QV Pool");
    EXPECT_NE(st->pool, nullptr);
    EXPECT_EQ(emitQVGModuleDefs(ctx, st), 0);
    return st;
  }
  void emit(const std::vector<const char *> &lines) {
    for (const char *l : lines) ASSERT_EQ(hsqvgemit(state()->generator, l), 0);
  }
};

const char kHead[] =
    "int qvgProcessSQL( unsigned threadID, unsigned resumePoint )\n"
    "{\n"
    "   int   rc = SQXOK;\n"
    "   qvgExceptionContext.code           = 0;\n"
    "   qvgExceptionContext.gcb            = 0xADDR;\n"
    "   qvgExceptionContext.context_buffer = qvgContextBuffer;\n"
    "   qvgThreadHandle                    = qvGetThreadHandle( qvKernelHandle );\n"
    "   qvgExceptionHandler                = qvtPushHandler(  qvgThreadHandle, sq_matherr, &qvgExceptionContext, "
    "NULL );\n"
    "   switch( threadID )\n"
    "   {\n";
const char kEnd[] =
    "      default:\n"
    "         rc = SQXBUG;\n"
    "         break;\n"
    "   }\n"
    "   qvtPopHandler( qvgThreadHandle, qvgExceptionHandler );\n"
    "   return( rc );\n"
    "}\n";

std::string copy(long src, long dst, long len) {
  return "               {\n"
         "                  ptr  *bufPtr, qvgDest, qvgSource;\n"
         "                  bufPtr    = 0xADDR;\n"
         "                  qvgSource = *bufPtr + " + std::to_string(src) + ";\n"
         "                  qvgDest   = targ    + " + std::to_string(dst) + ";\n"
         "                  __builtin_memcpy( qvgDest, qvgSource, " + std::to_string(len) + " );\n"
         "               }\n";
}
std::string fill(long at, int byte, long len) {
  return "               {\n"
         "                  ptr   qvgDest;\n"
         "                  qvgDest   = targ + " + std::to_string(at) + ";\n"
         "                  __builtin_memset( qvgDest, " + std::to_string(byte) + ", " + std::to_string(len) + " );\n"
         "               }\n";
}
std::string block(int thread, const std::string &body) {
  return "      case " + std::to_string(thread) + ":\n      {\n" + body + "      }\n      break;\n";
}

TEST_F(SqlCg, GoldenFunctionsOfThreeStatements) {
  struct Case {
    const char *text;
    std::string body;
  };
  // The query step's columns come from its table source (input 1); the table source itself gets no code.
  // Its WHERE is the first case block (jumping code to the WHERE labels), the moves the second.
  const std::string numtest = [] {
    return std::string("               {\n"
                       "                  ptr     *aobj,       *bobj;\n"
                       "                  ptr      robj,        tobj;\n"
                       "                  double   rDouble,   tDouble;\n"
                       "                  aobj      = 0xADDR;\n"
                       "                  robj      = *aobj;\n"
                       "                  hsrftrc( robj, 8, &rDouble );\n"
                       "                  bobj      = 0xADDR;\n"
                       "                  tobj      = *bobj;\n"
                       "                  hsrftrc( tobj, 8, &tDouble );\n");
  }();
  auto jump = [](const char *ind, const char *label) {
    return std::string(ind) + "{\n" + ind + "   goto " + label + ";\n" + ind + "}\n";
  };
  const std::string tail = "               SQL_WHERE_label_0:\n"
                           "               rc = SQXFALSE;\n"
                           "               break;\n"
                           "               SQL_WHERE_label_1:\n";
  const std::string where1 = numtest + "                  if( qvg_compare_double( rDouble, tDouble ) > 0 )\n" +
                             jump("                  ", "SQL_WHERE_label_1") + "               }\n" + tail;
  const std::string where3 =
      std::string("               {\n"
                  "                  ptr  *cdescData,  *from;\n"
                  "                  cdescData  = 0xADDR;\n"
                  "                  from       = 0xADDR;\n"
                  "                 *cdescData  = *from;\n"
                  "                 *cdescData  += 8;\n"
                  "               }\n"
                  "               {\n"
                  "                  int               alen,        blen;\n"
                  "                  ptr              *aobj,       *bobj;\n"
                  "                  struct X_STRING  *robj,       *tobj;\n"
                  "                  aobj      = 0xADDR;\n"
                  "                  robj      = ( struct X_STRING * ) *aobj;\n"
                  "                  bobj      = 0xADDR;\n"
                  "                  tobj      = ( struct X_STRING * ) *bobj;\n"
                  "                  alen      = robj->curlen;\n"
                  "                  blen      = tobj->curlen;\n"
                  "                  if( alen != blen )\n"
                  "                  {\n"
                  "                     if( zstrcom( robj->data, alen, tobj->data, blen ) != 0 )\n") +
      jump("                     ", "SQL_WHERE_label_0") +
      "                  }\n"
      "                  else\n"
      "                  {\n"
      "                     if( memcmp( robj->data, tobj->data, alen ) != 0 )\n" +
      jump("                     ", "SQL_WHERE_label_0") + "                  }\n               }\n" + numtest +
      "                  if( qvg_compare_double( rDouble, tDouble ) >= 0 )\n" +
      jump("                  ", "SQL_WHERE_label_0") + "               }\n               goto SQL_WHERE_label_1;\n" +
      tail;
  const Case cases[] = {
      {"select x, y from A where x > 1;", block(1, where1) + block(2, copy(0, 0, 12))},
      {"select y, x from A;", block(1, copy(0, 0, 4) + fill(4, 0, 4) + copy(8, 8, 8))},
      {"select x from A where y = 'a' and x < 3;", block(1, where3) + block(2, copy(0, 0, 8))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_NE(generated(c.text), nullptr);
    EXPECT_EQ(function(), kHead + c.body + kEnd);
    // The whole text, prologue included, compiles.
    EXPECT_EQ(sqxcgbd(ctx), 0) << hsqvgerror(state()->generator);
    EXPECT_NE(state()->entry, nullptr);
    sqlcgfree(ctx);
    EXPECT_EQ(ctx->cgstate, nullptr);
  }
}

TEST_F(SqlCg, NoExpressionsAndNoMovesGiveOnlyTheFrame) {
  sql_node_t *t = planned("select x from A;", true);
  ASSERT_NE(t, nullptr);
  for (sqx_step_t *s = ctx->steps; s != nullptr; s = s->nextstep) s->noutcols = 0;
  ASSERT_EQ(sqlcg(ctx), 0);
  EXPECT_EQ(function(), std::string(kHead) + kEnd);
  ASSERT_EQ(sqxcgbd(ctx), 0) << hsqvgerror(state()->generator);
  // Every thread number lands on the default case.
  for (unsigned th : {0u, 1u, 7u}) EXPECT_EQ(sqxcgcall(state(), th, 0), -1);
}

TEST_F(SqlCg, NoCodegenWritesMoveBlocksOnly) {
  // A numeric WHERE root becomes a logical XTOL root when the type pass takes it; under NOCODEGEN the pass
  // does not run at all, yet the move block is written.
  for (bool nocg : {false, true}) {
    SCOPED_TRACE(nocg);
    sql_node_t *t = planned("select x, y from A where x;", true);
    ASSERT_NE(t, nullptr);
    for (int32_t i = 0; sql_node_t *src = first(t, SQL_SRC, i); ++i) step(src)->parent = step(first(t, SQL_SLCT));
    ASSERT_EQ(sqlpbind(ctx), 0);
    if (nocg) ctx->opts.optflags2 |= SQL_OPT2_NOCODEGEN; else ctx->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
    ASSERT_EQ(sqlcg(ctx), 0);
    sql_node_t *q = first(t, SQL_SLCT);
    const sql_node_t *where = sqtchild(q, 2);
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(where->code, nocg ? SQL_SYM : SQL_XTOL);
    if (!nocg) {
      EXPECT_EQ(sqlcgclass(where), 4);
      EXPECT_EQ(sqtchild(where, 0)->code, SQL_SYM);
      EXPECT_EQ(sqlcgclass(sqtchild(where, 0)), 2);
    }
    if (nocg) {
      EXPECT_EQ(sqlcgcell(where), nullptr);  // nothing written for it
      EXPECT_EQ(function(), kHead + block(1, copy(0, 0, 12)) + kEnd);
    } else {
      // The truth test takes thread 1, the move block thread 2.
      ASSERT_NE(sqlcgcell(where), nullptr);
      EXPECT_EQ(*sqlcgcell(where), 1);
      EXPECT_NE(function().find(block(2, copy(0, 0, 12)) + kEnd), std::string::npos) << function();
    }
    ASSERT_NE(step(q)->cgmove, nullptr);
    EXPECT_EQ(*step(q)->cgmove, nocg ? 1 : 2);
    sqlcgfree(ctx);
    ctx->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
  }
}

TEST_F(SqlCg, MovesCoalesceAndGapsAreFilledThenRunOnRealRecords) {
  // Input 1 holds a, b, c contiguously; input 2 holds d. The output record: a b c (one copy), a hole before
  // the character d (blanks), d from input 2, a hole before the numeric e (zeros), e from input 1 not
  // continuing the run, and a hole at the end that stays as it was.
  sqx_step_t *s = handstep({col(1, 1, 0, 0, 8), col(2, 1, 8, 8, 4), col(1, 1, 12, 12, 8), col(2, 2, 0, 24, 3),
                            col(1, 1, 40, 32, 8), col(1, 0, 0, 40, 8)},
                           56);
  ctx->steps = s;
  s->nextstep = nullptr;
  ASSERT_EQ(sqlcg(ctx), 0);
  EXPECT_EQ(function(), kHead +
                            block(1, copy(0, 0, 20) + fill(20, 32, 4) + copy(0, 24, 3) + fill(27, 0, 5) +
                                         copy(40, 32, 8)) +
                            kEnd);
  ASSERT_EQ(sqxcgbd(ctx), 0) << hsqvgerror(state()->generator);
  char in1[48], in2[3] = {'d', 'e', 'f'}, out[56];
  for (int i = 0; i < 48; ++i) in1[i] = static_cast<char>('A' + i % 26);
  std::memset(out, '#', sizeof out);
  s->inrecs[1] = in1;
  s->inrecs[2] = in2;
  EXPECT_EQ(sqxcgmove(s, out), 0);
  EXPECT_EQ(std::string(out, 20), std::string(in1, 20));
  EXPECT_EQ(std::string(out + 20, 4), "    ");
  EXPECT_EQ(std::string(out + 24, 3), "def");
  EXPECT_EQ(std::string(out + 27, 5), std::string(5, '\0'));
  EXPECT_EQ(std::string(out + 32, 8), std::string(in1 + 40, 8));
  EXPECT_EQ(std::string(out + 40, 16), std::string(16, '#'));  // the computed column and the tail untouched
  EXPECT_EQ(state()->targ, out);
}

TEST_F(SqlCg, ARefusedSlotLeavesTheOtherSlotsCompiled) {
  // Slot 2 holds a node the type pass does not know and stays with the interpreter; slot 3's numeric root
  // is typed, handed on as a condition (an XTOL root) and compiled: it holds when the number is neither
  // missing nor zero.
  struct Case {
    double value;
    int32_t rc;
  };
  const Case cases[] = {{5, SQXOK}, {-0.5, SQXOK}, {0, SQXFALSE}, {hsmissval('.'), SQXFALSE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    sqx_step_t *s = handstep({}, 0);
    sql_node_t *n = s->stepnode;
    sql_node_t *odd = sqtnew(ctx, 999);
    sqtsetchild(ctx, odd, 0, sqtnew(ctx, SQL_LITN));
    sql_node_t *num = sqtnew(ctx, SQL_LITN);
    num->vtype = -8;
    num->litn.value = c.value;
    for (int32_t i = 0; i < 4; ++i) sqtsetchild(ctx, n, i, nullptr);
    sqtsetchild(ctx, n, 2, odd);
    sqtsetchild(ctx, n, 3, num);
    ctx->steps = s;
    s->nextstep = nullptr;
    ASSERT_EQ(sqlcg(ctx), 0);
    EXPECT_EQ(sqtchild(n, 2), odd);
    EXPECT_EQ(sqlcgcell(odd), nullptr);
    sql_node_t *root = sqtchild(n, 3);
    ASSERT_EQ(root->code, SQL_XTOL);
    EXPECT_EQ(sqtchild(root, 0), num);
    EXPECT_EQ(sqlcgclass(num), 2);
    ASSERT_NE(sqlcgcell(root), nullptr);
    EXPECT_EQ(*sqlcgcell(root), 1);
    ASSERT_EQ(sqxcgbd(ctx), 0) << hsqvgerror(state()->generator);
    EXPECT_EQ(sqxcgeval(s, root), c.rc);
    sqlcgfree(ctx);
  }
}

TEST_F(SqlCg, TypePassConvertsOperandsBetweenClasses) {
  // (x + (a = b)) : the comparison is logical and becomes LTON under the numeric addition; NOT over a
  // number gets XTOL.
  sql_node_t *cmp = sqtnew(ctx, SQL_CEQ);
  sqtsetchild(ctx, cmp, 0, sqtnew(ctx, SQL_LITN));
  sqtsetchild(ctx, cmp, 1, sqtnew(ctx, SQL_LITN));
  sql_node_t *add = sqtnew(ctx, SQL_AADD);
  sqtsetchild(ctx, add, 0, sqtnew(ctx, SQL_LITN));
  sqtsetchild(ctx, add, 1, cmp);
  sql_node_t *lnot = sqtnew(ctx, SQL_LNOT);
  sqtsetchild(ctx, lnot, 0, add);
  ASSERT_TRUE(cgtypepass(ctx, nullptr, lnot));
  EXPECT_EQ(sqlcgclass(lnot), 4);
  ASSERT_EQ(sqtchild(lnot, 0)->code, SQL_XTOL);
  EXPECT_EQ(sqtchild(sqtchild(lnot, 0), 0), add);
  EXPECT_EQ(sqlcgclass(add), 2);
  ASSERT_EQ(sqtchild(add, 1)->code, SQL_LTON);
  EXPECT_EQ(sqtchild(sqtchild(add, 1), 0), cmp);
  EXPECT_EQ(sqtchild(add, 1)->vtype, -8);
  EXPECT_EQ(sqlcgclass(cmp), 4);
}

// A text with the prologue whose case 1 divides by zero under the pushed handler: the handler resumes at the
// saved context and the block stores the missing value. Case 2 returns SQXSUBQ without the pop, as a
// sub-query call does. Case 3 divides by zero twice in one call, each division under its own saved context
// (the second after the first resumed), storing both results.
const std::vector<const char *> kTrapText = {
    "int qvgProcessSQL( unsigned threadID, unsigned resumePoint )",
    "{",
    "   int   rc = SQXOK;",
    "   volatile double zero = 0.0;",
    "   double r;",
    "   qvgExceptionContext.code           = 0;",
    "   qvgExceptionContext.context_buffer = qvgContextBuffer;",
    "   qvgThreadHandle                    = qvGetThreadHandle( qvKernelHandle );",
    "   qvgExceptionHandler                = qvtPushHandler(  qvgThreadHandle, sq_matherr, &qvgExceptionContext, NULL );",
    "   switch( threadID )",
    "   {",
    "      case 1:",
    "         if( qvtSaveContext( qvgThreadHandle, qvgContextBuffer ) )",
    "            r = MACMISSING;",
    "         else",
    "            r = 1.0 / zero;",
    "         *(double *)targ = r;",
    "         rc = qvgExceptionContext.code;",
    "         break;",
    "      case 2:",
    "         return( SQXSUBQ );",
    "      case 3:",
    "         if( qvtSaveContext( qvgThreadHandle, qvgContextBuffer ) )",
    "            r = MACMISSING;",
    "         else",
    "            r = 1.0 / zero;",
    "         ((double *)targ)[0] = r;",
    "         if( qvtSaveContext( qvgThreadHandle, qvgContextBuffer ) )",
    "            r = MACMISSING;",
    "         else",
    "            r = 2.0 / zero;",
    "         ((double *)targ)[1] = r;",
    "         rc = qvgExceptionContext.code;",
    "         break;",
    "      default:",
    "         rc = SQXBUG;",
    "         break;",
    "   }",
    "   qvtPopHandler( qvgThreadHandle, qvgExceptionHandler );",
    "   return( rc );",
    "}",
};

TEST_F(SqlCg, DivisionByZeroUnderTheHandlerResumesWithTheMissingValue) {
  sqxcg_state_t *st = prologue();
  st->qvgExceptionContext.gcb = st;
  emit(kTrapText);
  ASSERT_EQ(sqxcgbd(ctx), 0) << hsqvgerror(st->generator);
  const double miss = hsmissval('.');
  for (int round = 0; round < 3; ++round) {  // the trap keeps working after a resume
    double out = 42;
    st->targ = reinterpret_cast<char *>(&out);
    EXPECT_EQ(sqxcgcall(st, 1, 0), 2);  // QVTE_FloatDivideByZero recorded
    EXPECT_EQ(bitsof(out), bitsof(miss));
  }
  // After the calls the executor's own arithmetic is untrapped again.
  volatile double zero = 0.0;
  EXPECT_TRUE(std::isinf(1.0 / zero));
  EXPECT_EQ(trapson(), 0);
}

TEST_F(SqlCg, ArithmeticAfterACallThatLeftForASubqueryIsNotTrapped) {
  sqxcg_state_t *st = prologue();
  st->qvgExceptionContext.gcb = st;
  emit(kTrapText);
  ASSERT_EQ(sqxcgbd(ctx), 0) << hsqvgerror(st->generator);
  EXPECT_EQ(sqxcgcall(st, 2, 0), SQXSUBQ);
  volatile double zero = 0.0;
  const double r = 1.0 / zero;
  EXPECT_TRUE(std::isinf(r));
  EXPECT_EQ(trapson(), 0);
  // A later call pushes again and still traps.
  double out = 0;
  st->targ = reinterpret_cast<char *>(&out);
  EXPECT_EQ(sqxcgcall(st, 1, 0), 2);
  hscgpopall();
}

// The traps stay on from one call of a run to the next (the control word is written once), the caller's
// arithmetic between the calls is not trapped (an overflow and a division give infinities), and the end of
// the run gives the caller back its own word, a rounding mode it set meanwhile included.
TEST_F(SqlCg, TrapsStayOnBetweenTheCallsOfARunAndGoOffAtItsEnd) {
  sqxcg_state_t *st = prologue();
  st->qvgExceptionContext.gcb = st;
  emit(kTrapText);
  ASSERT_EQ(sqxcgbd(ctx), 0) << hsqvgerror(st->generator);
  const double miss = hsmissval('.');
  volatile double zero = 0.0, big = 1e300;
  for (int round = 0; round < 3; ++round) {
    double out = 42;
    st->targ = reinterpret_cast<char *>(&out);
    EXPECT_EQ(sqxcgcall(st, 1, 0), 2);  // trapped
    EXPECT_EQ(bitsof(out), bitsof(miss));
    EXPECT_EQ(sqxcgcall(st, 0, 0), -1);  // not trapped: the traps stay on after it
    EXPECT_EQ(trapson(), FE_DIVBYZERO | FE_OVERFLOW) << round;
    const double d = round == 1 ? big * big : 1.0 / zero;
    EXPECT_TRUE(std::isinf(d)) << round;
    EXPECT_EQ(trapson(), 0) << round;
  }
  EXPECT_EQ(sqxcgcall(st, 0, 0), -1);
  std::fesetround(FE_UPWARD);
  hscgpopall();
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  std::fesetround(FE_TONEAREST);
  EXPECT_EQ(sqxcgcall(st, 0, 0), -1);
  hscgpopall();
  EXPECT_EQ(trapson(), 0);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  EXPECT_TRUE(std::isinf(1.0 / zero));
}

// A division after one that trapped and resumed in the same call traps as well: the resume puts the traps
// back (a signal handler starts from the default word, which masks them).
TEST_F(SqlCg, ASecondDivisionInTheCallAfterAResumeTrapsToo) {
  sqxcg_state_t *st = prologue();
  st->qvgExceptionContext.gcb = st;
  emit(kTrapText);
  ASSERT_EQ(sqxcgbd(ctx), 0) << hsqvgerror(st->generator);
  const double miss = hsmissval('.');
  for (int round = 0; round < 2; ++round) {
    double out[2] = {42, 42};
    st->targ = reinterpret_cast<char *>(out);
    EXPECT_EQ(sqxcgcall(st, 3, 0), 2);
    EXPECT_EQ(bitsof(out[0]), bitsof(miss)) << round;
    EXPECT_EQ(bitsof(out[1]), bitsof(miss)) << round;
  }
  hscgpopall();
  EXPECT_EQ(trapson(), 0);
}

TEST_F(SqlCg, PrologueStructuresHaveTheDescribedLayout) {
  sqxcg_state_t *st = prologue();
  // The declared views, checked by the compiler, and the bound objects, read through them.
  emit({"int qvgProcessSQL( unsigned threadID, unsigned resumePoint )", "{",
        "   if( sizeof( X_STRING ) != 16 || sizeof( QVG_EXCEPTION_CONTEXT ) != 24 ) return( -5 );",
        "   if( !ZMISS( MACMISSING ) || ZMISS( 1.0 ) ) return( -6 );",
        "   if( qvg_compare_double( MACMISSING, -1.0e300 ) != -1 ) return( -7 );",
        "   if( !vzAL( ' ', \"   \", 3 ) || vzAL( ' ', \" x \", 3 ) ) return( -8 );",
        "   if( memcmp( \"ab\", \"ac\", 2 ) >= 0 ) return( -9 );",
        "   return( (int)strlen( \"abcd\" ) );", "}"});
  ASSERT_EQ(sqxcgbd(ctx), 0) << hsqvgerror(st->generator);
  EXPECT_EQ(sqxcgcall(st, 0, 0), 4);
}

TEST_F(SqlCg, RuntimeHelpers) {
  double d = 0;
  const double v = 1234.5;
  char stored[8];
  std::memcpy(stored, &v, 8);
  hsrftrc(stored, 8, &d);
  EXPECT_EQ(d, v);
  // A 4-byte stored number keeps the high-order half.
  char shortn[4];
  std::memcpy(shortn, reinterpret_cast<const char *>(&v) + 4, 4);
  hsrftrc(shortn, 4, &d);
  EXPECT_EQ(bitsof(d), bitsof(v) & 0xffffffff00000000ULL);
  EXPECT_NE(vzAL('a', nullptr, 0), 0);
  double out = 0;
  pow_xyr(hsmissval('.'), 2, &out);
  EXPECT_EQ(bitsof(out), bitsof(hsmissval('.')));
  pow_xyr(2, hsmissval('A'), &out);
  EXPECT_EQ(bitsof(out), bitsof(hsmissval('.')));
  pow_xyr(2, 10, &out);
  EXPECT_EQ(out, 1024);
  char a[] = "hello world", b[] = "o w";
  X_STRING xa{11, 11, a}, xb{3, 3, b};
  EXPECT_EQ(contains(&xa, &xb), 1);
  EXPECT_EQ(contains(&xb, &xa), 0);
}

TEST_F(SqlCg, MoveWithoutACellTouchesNothing) {
  sqx_step_t *s = handstep({col(1, 1, 0, 0, 8)}, 8);
  ctx->steps = nullptr;
  ASSERT_EQ(sqlcg(ctx), 0);
  ASSERT_EQ(sqxcgbd(ctx), 0);
  char *before = state()->targ;
  char out[8];
  EXPECT_EQ(s->cgmove, nullptr);
  sqxcgmove(s, out);
  EXPECT_EQ(state()->targ, before);
}

}  // namespace
