// Record transfer plans (see xgtran.h): the moves are turned into the C text of qvgxgmove, compiled once by
// the kernel's code generator, and the compiled routine moves every row.
#include "xgtran.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "danumcvt.h"
#include "hslog.h"
#include "hsqvg.h"

namespace {

// The representation routines the text may call, bound by name in every instance.
struct extsym_t {
  const char *name;
  void *address;
};

const extsym_t kExternals[] = {
    {"qvzrftrc", reinterpret_cast<void *>(&qvzrftrc)}, {"qvzctdbl", reinterpret_cast<void *>(&qvzctdbl)},
    {"qvzcidbl", reinterpret_cast<void *>(&qvzcidbl)}, {"qvzcedbl", reinterpret_cast<void *>(&qvzcedbl)},
    {"qvzrtdbl", reinterpret_cast<void *>(&qvzrtdbl)}, {"qvzridbl", reinterpret_cast<void *>(&qvzridbl)},
    {"qvzredbl", reinterpret_cast<void *>(&qvzredbl)},
};

const char *const kPrologue[] = {
    "typedef char                *ptr;",
    "typedef int32_t              QVStatus;",
    "typedef void                *QVMemPtr;",
    "typedef long long            hs_long_t;",
    "typedef unsigned long long   hs_ulong_t;",
    "extern int        qvzrftrc( char *, int, double * );",
    "extern QVStatus   qvzctdbl();",
    "extern QVStatus   qvzcidbl();",
    "extern QVStatus   qvzcedbl();",
    "extern double     qvzrtdbl();",
    "extern double     qvzridbl();",
    "extern double     qvzredbl();",
    "void qvgxgmove( ptr basefrom, ptr baseto, hs_long_t obssize, hs_long_t tobssize, hs_long_t numobs )",
    "{",
    "   QVStatus      rc               = -1;",
    "   double        tempDouble       = 0.0;",
    "   unsigned char localSource[ 8 ] = { 0 };",
    "   ptr           sourcePtr, destPtr;",
};

bool emit(xg_plan_t *p, const char *line) { return hsqvgemit(p->obj.gen, line) == 0; }

// The loop head, once, before the first move of a plan with the loop option.
bool loophead(xg_plan_t *p) {
  if (p->begun != 0) return true;
  p->begun = 1;
  if ((p->options & XG_OPT_LOOP) == 0) return true;
  return emit(p, "   hs_long_t curobs = 0;") && emit(p, "   for( ; curobs < numobs; curobs++ )") && emit(p, "   {");
}

// A move whose source or target is an absolute address, emitted at once. Numeric values keep their
// high-order bytes (the end of the value in this machine's order): a shorter target takes the last bytes of
// the source, a longer one gets the source at its end and zeros in front; characters copy from the start and
// a longer target is blank filled.
bool emitabsolute(xg_plan_t *p, int32_t kind, const void *srcaddr, int64_t srcoff, int64_t srclen, void *tgtaddr,
                  int64_t tgtoff, int64_t tgtlen) {
  const int64_t copied = srclen < tgtlen ? srclen : tgtlen;
  const bool numeric = kind == XG_KIND_NUM;
  const int srcadj = numeric && srclen > copied ? static_cast<int>(srclen - copied) : 0;
  const int64_t tgtadj = numeric && tgtlen > copied ? tgtlen - copied : 0;  // the copy lands past the zeros
  const int64_t fillat = numeric ? 0 : copied;                             // where the fill goes in the target
  char line[320];
  int n = std::snprintf(line, sizeof line, "   __builtin_memcpy( ");
  if (tgtaddr != nullptr) {
    n += std::snprintf(line + n, sizeof line - n, "0x%" PRIxPTR ", ",
                       reinterpret_cast<uintptr_t>(static_cast<char *>(tgtaddr) + tgtoff + tgtadj));
  } else if (tgtoff + tgtadj == 0) {
    n += std::snprintf(line + n, sizeof line - n, "baseto, ");
  } else {
    n += std::snprintf(line + n, sizeof line - n, "baseto + %d, ", static_cast<int>(tgtoff + tgtadj));
  }
  if (srcaddr != nullptr) {
    n += std::snprintf(line + n, sizeof line - n, "0x%" PRIxPTR " + %d, ",
                       reinterpret_cast<uintptr_t>(static_cast<const char *>(srcaddr) + srcoff), srcadj);
  } else if (srcadj == 0) {
    n += std::snprintf(line + n, sizeof line - n, "basefrom + %d, ", static_cast<int>(srcoff));
  } else {
    n += std::snprintf(line + n, sizeof line - n, "basefrom + %d + %d, ", static_cast<int>(srcoff), srcadj);
  }
  std::snprintf(line + n, sizeof line - n, "%ld );", static_cast<long>(copied));
  if (!emit(p, line)) return false;
  if (tgtlen <= copied) return true;
  const int fill = numeric ? 0 : ' ';
  const int diff = static_cast<int>(tgtlen - copied);
  if (tgtaddr != nullptr) {
    return hsqvgemitf(p->obj.gen, "   __builtin_memset( 0x%" PRIxPTR " + %d, %d, %d );",
                      reinterpret_cast<uintptr_t>(static_cast<char *>(tgtaddr) + tgtoff), static_cast<int>(fillat),
                      fill, diff) == 0;
  }
  return hsqvgemitf(p->obj.gen, "   __builtin_memset( baseto + %ld, %d, %d );", static_cast<long>(tgtoff + fillat),
                    fill, diff) == 0;
}

// A recorded move of unequal lengths, emitted alone with the same adjustments.
bool emitresized(xg_plan_t *p, const xg_move_t &m) {
  const bool numeric = m.kind == XG_KIND_NUM;
  const int64_t copied = m.srclen < m.tgtlen ? m.srclen : m.tgtlen;
  const int srcadj = numeric && m.srclen > copied ? static_cast<int>(m.srclen - copied) : 0;
  const int64_t tgtadj = numeric && m.tgtlen > copied ? m.tgtlen - copied : 0;
  if (hsqvgemitf(p->obj.gen, "   __builtin_memcpy( baseto + %ld, basefrom + %ld + %d, %d );",
                 static_cast<long>(m.tgtoff + tgtadj), static_cast<long>(m.srcoff), srcadj,
                 static_cast<int>(copied)) != 0)
    return false;
  if (m.tgtlen <= copied) return true;
  return hsqvgemitf(p->obj.gen, "   __builtin_memset( baseto + %ld, %d, %d );",
                    static_cast<long>(numeric ? m.tgtoff : m.tgtoff + copied), numeric ? 0 : ' ',
                    static_cast<int>(m.tgtlen - copied)) == 0;
}

}  // namespace

hs_rc_t xgtrani(xg_plan_t **out, int32_t ncols, int32_t options, int32_t srcrep, int32_t tgtrep, void *transcoder,
                int32_t *word) {
  *out = nullptr;
  if (word != nullptr) *word = 0;
  auto *p = static_cast<xg_plan_t *>(std::calloc(1, sizeof(xg_plan_t)));
  if (p == nullptr) return HSTRACE(XG_RC_NOMEM);
  p->capacity = ncols > 0 ? ncols : 1;
  p->obj.table = std::calloc(1, sizeof(xg_movetab_t) + static_cast<size_t>(p->capacity - 1) * sizeof(xg_move_t));
  if (p->obj.table == nullptr) {
    xmfreeobj(p);
    return HSTRACE(XG_RC_NOMEM);
  }
  p->srcrep = srcrep;
  p->tgtrep = tgtrep;
  p->transcoder = transcoder;
  p->options = options;
  if (hsqvgnew(&p->obj.gen) != 0) {
    hslog("xgtrani: Unable to create QV code generator instance\n");
    xmfreeobj(p);
    return HSTRACE(XG_RC_NOGEN);
  }
  bool ok = true;
  for (const auto &e : kExternals) ok = ok && hsqvgsym(p->obj.gen, e.name, e.address) == 0;
  ok = ok && hsqvgemitf(p->obj.gen, "#define QVZDBPC %s\n", "0x00000001") == 0 &&
       hsqvgemitf(p->obj.gen, "#define QVZDBSWAP %s\n", "0x00000002") == 0;
  for (const char *line : kPrologue) ok = ok && emit(p, line);
  if (!ok) {
    xmfreeobj(p);
    return HSTRACE(XG_RC_NOMEM);
  }
  *out = p;
  return 0;
}

hs_rc_t xgtrand(xg_plan_t *plan, int32_t type, const void *srcaddr, int64_t srcoff, int64_t srclen, void *tgtaddr,
                int64_t tgtoff, int64_t tgtlen) {
  if (type != 1 && type != 2) {
    xmfreeobj(plan);
    return XG_RC_BADTYPE;
  }
  const int32_t kind = type == 1 ? XG_KIND_NUM : XG_KIND_CHAR;
  if (!loophead(plan)) return HSTRACE(XG_RC_NOMEM);
  if (srcaddr != nullptr || tgtaddr != nullptr) {
    return emitabsolute(plan, kind, srcaddr, srcoff, srclen, tgtaddr, tgtoff, tgtlen) ? 0 : HSTRACE(XG_RC_NOMEM);
  }
  xg_movetab_t *t = xgmoves(plan);
  if (t->count == plan->capacity) {
    // More moves than the column count given at the start: the table grows instead of overrunning.
    const int64_t cap = plan->capacity * 2;
    void *grown = std::realloc(t, sizeof(xg_movetab_t) + static_cast<size_t>(cap - 1) * sizeof(xg_move_t));
    if (grown == nullptr) return HSTRACE(XG_RC_NOMEM);
    plan->obj.table = grown;
    plan->capacity = cap;
    t = static_cast<xg_movetab_t *>(grown);
  }
  t->move[t->count++] = xg_move_t{srcoff, srclen, tgtoff, tgtlen, kind};
  return 0;
}

hs_rc_t xgtrane(xg_plan_t *plan) {
  const xg_movetab_t *t = xgmoves(plan);
  bool ok = true;
  for (int64_t i = 0; ok && i < t->count;) {
    const xg_move_t &m = t->move[i];
    if (m.srclen != m.tgtlen) {
      ok = emitresized(plan, m);
      ++i;
      continue;
    }
    // A run of equal-length moves, each starting where the run ends in both records, is one copy.
    int64_t len = m.srclen, j = i + 1;
    while (j < t->count && t->move[j].srclen == t->move[j].tgtlen && t->move[j].srcoff == m.srcoff + len &&
           t->move[j].tgtoff == m.tgtoff + len) {
      len += t->move[j].srclen;
      ++j;
    }
    ok = hsqvgemitf(plan->obj.gen, "   __builtin_memcpy( baseto + %ld, basefrom + %ld, %d );",
                    static_cast<long>(m.tgtoff), static_cast<long>(m.srcoff), static_cast<int>(len)) == 0;
    i = j;
  }
  if (ok && (plan->options & XG_OPT_LOOP) != 0) {
    ok = loophead(plan) && emit(plan, "   basefrom += obssize;") && emit(plan, "   baseto   += tobssize;") &&
         emit(plan, "   } /* for each observation */");
  }
  ok = ok && emit(plan, "}");
  if (ok && hsqvgcompile(plan->obj.gen, "qvgxgmove", &plan->obj.mod) == 0) {
    plan->qvgxgmove = reinterpret_cast<xg_movefn_t>(hsqvglookup(plan->obj.mod, "qvgxgmove"));
  }
  if (plan->qvgxgmove == nullptr) {
    hslog("xgtrane: the transfer routine did not compile: %s\n", hsqvgerror(plan->obj.gen));
    xmfreeobj(plan);
    return HSTRACE(XG_RC_NOGEN);
  }
  return 0;
}

const char *xgtext(const xg_plan_t *plan) { return hsqvgtext(plan->obj.gen, nullptr); }
