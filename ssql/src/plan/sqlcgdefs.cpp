// The prologue of the generated module: the structures declared to the code generator, the constant macros,
// the external names bound to this process's objects, the kernel accessor macros, the enumerations, typedefs
// and externs, and the missing-value comparison routine.
#include <cinttypes>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "hskpool.h"
#include "hsqvg.h"
#include "hscgtrap.h"
#include "sqlcg.h"
#include "sqxcgbd.h"
#include "xpprint.h"

namespace {

// The text declares memcmp with a 32-bit length; it is bound to this routine of that signature.
int cgmemcmp(const void *a, const void *b, unsigned int n) { return std::memcmp(a, b, n); }
// std::log is overloaded; this wrapper has one signature, the one the text declares, and so one
// address to bind.
double cglog(double x) { return std::log(x); }
// The 64-bit unsigned result matches the hs_ulong_t that the text declares for strlen.
uint64_t cgstrlen(const char *s) { return std::strlen(s); }

// Each entry gives name, size, offset and a declaration pattern with %s for the name. The 256 ints
// take 1024 bytes after the 8-byte dummy, 1032 in all. The generated code reads this process's own
// table through this layout, so sizes and offsets must match it.
const hs_qvgmember_t kMissMembers[] = {{"dummy", 8, 0, "double %s"}, {"dbl_miss_tbl", 1024, 8, "int    %s[ 256 ]"}};
// Four bytes of padding follow the two shorts, which puts `data` at 8. The static_assert on
// X_STRING checks only the total size, so a moved member has to be changed here by hand.
const hs_qvgmember_t kXstrMembers[] = {
    {"maxlen", 2, 0, "short   %s"}, {"curlen", 2, 2, "short   %s"}, {"data", 8, 8, "char   *%s"}};
const hs_qvgmember_t kExcMembers[] = {
    {"code", 4, 0, "int %s"}, {"context_buffer", 8, 8, "void *%s"}, {"gcb", 8, 16, "void *%s"}};
// The last number is the member count and has to follow the array it describes.
const hs_qvgstruct_t kStructs[] = {{"HS_MISSING_VALUE_TBL", 1032, kMissMembers, 2},
                                  {"X_STRING", 16, kXstrMembers, 3},
                                  {"QVG_EXCEPTION_CONTEXT", 24, kExcMembers, 3}};

// MACBIG is a sum: 1.0e308 + 0.7976931348623157e308 gives 1.7976931348623157e308, the largest
// double; the next two are its square root and natural logarithm. MACMISSING reads the table as
// doubles at index '.', which is 46 in ASCII, so 368 bytes into dbl_miss_tbl. NUMERIC and
// CHARACTER equal the type codes of sqxcg_value_t.
const char *const kDefines[][2] = {
    {"MACBIG", "(1.0e+308 + 7976931348623157e+292)"},
    {"MACSQRTBIG", "1.3407807929943e154"},
    {"MACLOGBIG", "7.0978271289338392e+02"},
    {"TRUE", "1"},
    {"FALSE", "0"},
    {"NUMERIC", "1"},
    {"CHARACTER", "2"},
    {"SQXOK", "0"},
    {"SQXBUG", "-1"},
    {"SQXFALSE", "2"},
    {"SQXSUBQ", "3"},
    {"MACMISSING", "*(((double *)missing_tbl.dbl_miss_tbl) + (int)'.')"},
    {"QV_OK", "((QVStatus)0)"},
    {"NULL", "((void *)0)"},
};

// MAX and MIN compare and return ints, so fractions are lost: MAX(2.9, 1.0) gives 2. Arguments may
// be evaluated twice and must have no side effects.
const char *const kMacros[] = {
    "#undef MAX\n",
    "#define  MAX(x,y)   ( ((int)(x)) < ((int)(y)) ? ((int)(y)) : ((int)(x)) )\n",
    "#undef MIN\n",
    "#define  MIN(x,y)   ( ((int)(x)) < ((int)(y)) ? ((int)(x)) : ((int)(y)) )\n",
    "#ifndef ABS\n",
    "#define ABS(x) ((int)(x) >= 0 ? (x) : -(x))\n",
    "#endif\n",
};

// Order matters: the enumerations and typedefs come before the externs that use them. Enumerators
// count from 0 by position, so QVTE_FloatDivideByZero is 2, and inserting one shifts all that
// follow. Each extern object or routine needs a binding in emitQVGModuleDefs. qvg_compare_double
// puts missing values below all numbers: missing against -5 gives -1, 3 against missing gives 1.
// Of two missing values, the one with the larger byte 5 is the smaller: 200 against 150 gives -1.
const char *const kTypes[] = {
    "typedef enum QVTException",
    "{",
    "   QVTE_UnknownException = 0,",
    "   QVTE_FloatOverflow,",
    "   QVTE_FloatDivideByZero,",
    "   QVTE_FloatException,",
    "   QVTE_IntOverflow,",
    "   QVTE_IntDivideByZero,",
    "   QVTE_AccessViolation,",
    "   QVTE_IllegalInstruction,",
    "   QVTE_CntlBreak,",
    "   QVTE_Timer,",
    "   QVTE_Domain,",
    "   QVTE_NAN,",
    "   QVTE_Abort",
    "} QVTException;",
    "typedef enum QVTHandlerStatus",
    "{",
    "   QVTH_ExceptionNone = 0,",
    "   QVTH_ExceptionHandled,",
    "   QVTH_ResetContext,",
    "   QVTH_Percolate",
    "} QVTHandlerStatus;",
    "typedef  char                *ptr;",
    "typedef  void                *QVMemPtr;",
    "typedef  void                *QVThreadh;",
    "typedef  int               ( *u_igfptr )();",
    "typedef  int                  QVStatus;",
    "typedef  long long            hs_long_t;",
    "typedef  unsigned long long   hs_ulong_t;",
    "extern   ptr                  targ;",
    "extern   int                  dsfrc;",
    "extern   int                  dsflag;",
    "extern   ptr                  gcb;",
    "extern   double               log( double );",
    "extern   hs_ulong_t           strlen( const char * );",
    "extern   int                  memcmp( const void *, const void *, unsigned int );",
    "extern   int                  vzAL( unsigned char, char *, hs_long_t );",
    "extern   int                  hsrftrc( char *, int, double * );",
    "extern   QVTHandlerStatus     sq_matherr( QVThreadh, QVMemPtr, QVTException );",
    "extern   struct               HS_MISSING_VALUE_TBL    missing_tbl;",
    "extern   void                *qvKernelHandle;",
    "extern   void                *qvgContextBuffer;",
    "extern   QVThreadh           *qvgThreadHandle;",
    "extern   QVMemPtr            *qvgExceptionHandler;",
    "extern   struct               QVG_EXCEPTION_CONTEXT   qvgExceptionContext;",
    // Bound names the text uses without declaring them otherwise.
    "extern   int                  setjmp( void * );",
    "extern   void                 longjmp( void *, int );",
    "extern   void                 qytRestoreStackWindows( void );",
    "int qvg_compare_double( double, double );",
    "int qvg_compare_double( double aDouble, double bDouble )",
    "{",
    "   if( ZMISS( aDouble ) )",
    "   {",
    "      if( ZMISS( bDouble ) )",
    "      {",
    "         unsigned char  *aChar = &aDouble;",
    "         unsigned char  *bChar = &bDouble;",
    // Byte 5 of a missing value holds its kind inverted: the larger byte is the smaller kind.
    "         return( aChar[ 5 ] > bChar[ 5 ] ? -1 : aChar[ 5 ] == bChar[ 5 ] ? 0 : 1 );",
    "      }",
    "      else",
    "      {",
    "         return( -1 );",
    "      }",
    "   }",
    "   else",
    "   {",
    "      if( ZMISS( bDouble ) )",
    "      {",
    "         return( 1 );",
    "      }",
    "      else",
    "      {",
    "         return( aDouble < bDouble ? -1 : aDouble == bDouble ? 0 : 1 );",
    "      }",
    "   }",
    "}",
    "union",
    "{",
    "   double   d;",
    "   char     c;",
    "} qvgDefMissValue;",
};

}  // namespace

// Structures go first, because later text names them by tag, and the declarations go last, after
// the macros. The first failure is kept in rc and stops all further output.
hs_rc_t emitQVGModuleDefs(sql_stmtctx_t *, sqxcg_state_t *st) {
  qv_gen_t *gen = st->generator;
  hs_rc_t rc = hsqvgdecl(gen, kStructs, 3);
  if (rc != 0) return rc;
  // The buffer comes from the code generation pool and lives as long as that pool; the generated
  // function stores its address in the exception context at each call.
  st->qvgContextBuffer = hskpoolget(static_cast<hs_kpool_t *>(st->pool), SQXCG_CTXBUF, HS_KPOOL_CLEAR);
  if (st->qvgContextBuffer == nullptr) {
    xpprintf("emitQVGModuleDefs(): Attempt to allocate space for QV context pointer failed\n");
    return hs_rc(0x80010003);
  }
  for (const auto &d : kDefines)
    if (rc == 0) rc = hsqvgemitf(gen, "#define %s %s\n", d[0], d[1]);
  for (const char *m : kMacros)
    if (rc == 0) rc = hsqvgemit(gen, m);
  // Variables are bound by address, so the generated code sees the value they hold at each call,
  // such as a new `targ`. The name gcb leads to the statement context, whereas the gcb member of
  // the exception context holds the state record. setjmp is bound to _setjmp because setjmp itself
  // may be a macro without an address.
  const std::pair<const char *, void *> syms[] = {
      {"log", reinterpret_cast<void *>(&cglog)},
      {"strlen", reinterpret_cast<void *>(&cgstrlen)},
      {"memcmp", reinterpret_cast<void *>(&cgmemcmp)},
      {"vzAL", reinterpret_cast<void *>(&vzAL)},
      {"hsrftrc", reinterpret_cast<void *>(&hsrftrc)},
      {"sq_matherr", reinterpret_cast<void *>(&sq_matherr)},
      {"setjmp", reinterpret_cast<void *>(&_setjmp)},
      {"longjmp", reinterpret_cast<void *>(&longjmp)},
      {"qvgContextBuffer", &st->qvgContextBuffer},
      {"qvgExceptionContext", &st->qvgExceptionContext},
      {"qvgExceptionHandler", &st->qvgExceptionHandler},
      {"qvgThreadHandle", &st->qvgThreadHandle},
      {"qvKernelHandle", &qvKernelHandle},
      {"targ", &st->targ},
      {"dsfrc", &st->dsfrc},
      {"dsflag", &st->dsflag},
      {"gcb", &st->context},
      {"missing_tbl", &missing_tbl},
  };
  for (const auto &s : syms)
    if (rc == 0) rc = hsqvgsym(gen, s.first, s.second);
  // Builds a macro that calls a function pointer stored at a byte offset in a handle. For
  // qvtPushHandler it gives (*(void * (**)())(((char *)(h))+88))(h,hnd,c,l): the pointer at byte
  // 88 is called with the handle as first argument. The offsets must match the layout of the
  // handles.
  const char *acc = "#define %s%s (*(%s (**)())(((char *)(h))+%d))%s";
  if (rc == 0) rc = hsqvgemitf(gen, acc, "qvtPushHandler", "(h,hnd,c,l)", "void *", 88, "(h,hnd,c,l)");
  if (rc == 0) rc = hsqvgemitf(gen, acc, "qvtPopHandler", "(h,hnd)", "uint32_t", 80, "(h,hnd)");
  if (rc == 0) rc = hsqvgsym(gen, "qytRestoreStackWindows", reinterpret_cast<void *>(&qytRestoreStackWindows));
  // With offset 0, the address of ctxtjmpbuf(c) is c itself, so setjmp saves its state at the
  // start of the context buffer.
  if (rc == 0) rc = hsqvgemitf(gen, "#define %s(h) (*(%s *)(((char *)(h))+%d))", "ctxtjmpbuf", "void *", 0);
  // The macro gives 0 when the context is saved. After a longjmp back to it, setjmp returns
  // nonzero, the stack windows are restored and the result is 1, so the caller can tell the two
  // apart.
  if (rc == 0)
    rc = hsqvgemit(gen, "#define qvtSaveContext(t,c) ((setjmp(&(ctxtjmpbuf(c))))?(qytRestoreStackWindows(),1):0)");
  // Offset 88 again, but in the kernel handle, not in a thread handle.
  if (rc == 0) rc = hsqvgemitf(gen, acc, "qvGetThreadHandle", "(h)", "void *", 88, "(h)");
  for (const char *t : kTypes)
    if (rc == 0) rc = hsqvgemit(gen, t);
  return rc;
}
