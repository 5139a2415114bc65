// The RESET statement: the table of option words and the handler that sets the session's options, row
// limits, trace switches, tuning values, grammar and dialect from them.
#include "sqpreset.h"

#include <cmath>
#include <cstring>

#include "hsstr.h"
#include "sqlparse.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "xpline.h"
#include "zdate.h"

namespace {

constexpr int32_t kN = SQL_LITN;
constexpr int32_t kC = SQL_LITC;

// Messages of the handler (group 3).
constexpr int32_t kMsgStmt = 723;
constexpr int32_t kMsgItem = 724;
constexpr int32_t kMsgWord = 725;
constexpr int32_t kMsgCount = 726;
constexpr int32_t kMsgKind = 727;
constexpr int32_t kMsgUndo = 728;
constexpr int32_t kMsgCase = 729;
constexpr int32_t kMsgGrammar = 732;
constexpr int32_t kMsgDialect = 750;
constexpr int32_t kMsgJtech = 753;

// The longest work domain name: a longer one, or one holding a quote or a control character, is refused,
// since query rewrite writes it between double quotes into a connection text.
constexpr int32_t kDomainMax = 32;
constexpr size_t kDetailsMax = 200;
constexpr size_t kFormatMax = 41;
constexpr int32_t kYearDefault = 1950;
constexpr int32_t kWordMax = 63;

}  // namespace

const sqp_optent_t sqpopttab[SQP_NOPTS] = {
    {0, "DETAILS", 0, 1, kC, 0},
    {1, "INOBS", 0, 1, kN, 0},
    {2, "OUTOBS", 0, 1, kN, 0},
    {3, "LOOPS", 0, 1, kN, 0},
    {4, "SQLMAGIC", 0, 1, kC, 0},
    {5, "INDEXSELECTIVITY", 0, 1, kN, 0},
    {6, "YEARCUTOFF", 0, 1, kN, 0},
    {7, "SQLGRAMMAR", 0, 1, kC, 0},
    {8, "CHECK", 0, 1, kN, 0},
    {8, "ERRORSTOP", 0, 1, kN, 0},
    {9, "NOCHECK", 0, 1, kN, 0},
    {9, "NOERRORSTOP", 0, 1, kN, 0},
    {10, "EXEC", 0, 1, kN, 0},
    {11, "NOEXEC", 0, 1, kN, 0},
    {12, "FEEDBACK", 0, 1, kN, 0},
    {13, "NOFEEDBACK", 0, 1, kN, 0},
    {14, "NUMBER", 0, 1, kN, 0},
    {14, "OBSNO", 0, 1, kN, 0},
    {15, "NONUMBER", 0, 1, kN, 0},
    {15, "NOOBSNO", 0, 1, kN, 0},
    {16, "STIMER", 0, 1, kN, 0},
    {17, "NOSTIMER", 0, 1, kN, 0},
    {19, "PRUNEASGN", 0, 1, kN, 0},
    {20, "NOPRUNEASGN", 0, 1, kN, 0},
    {21, "CODEGEN", 0, 1, kN, 0},
    {22, "NOCODEGEN", 0, 1, kN, 0},
    {23, "PROMPT", 0, 1, kN, 0},
    {24, "NOPROMPT", 0, 1, kN, 0},
    {25, "DOUBLE", 0, 1, kN, 0},
    {26, "NODOUBLE", 0, 1, kN, 0},
    {27, "GRPSEL", 0, 1, kN, 0},
    {28, "NOGRPSEL", 0, 1, kN, 0},
    {29, "JOINWH1THR", 0, 1, kN, 0},
    {30, "NOJOINWH1THR", 0, 1, kN, 0},
    {31, "PLLJFIRST", 0, 1, kN, 0},
    {32, "NOPLLJFIRST", 0, 1, kN, 0},
    {33, "FMTGRPSEL", 0, 1, kN, 0},
    {34, "NOFMTGRPSEL", 0, 1, kN, 0},
    {35, "DYNGRPSEL", 0, 1, kN, 0},
    {36, "NODYNGRPSEL", 0, 1, kN, 0},
    {37, "SCANGRPSEL", 0, 1, kN, 0},
    {38, "NOSCANGRPSEL", 0, 1, kN, 0},
    {39, "OLAPGRPSEL", 0, 1, kN, 0},
    {40, "NOOLAPGRPSEL", 0, 1, kN, 0},
    {41, "SHORTNUM", 0, 1, kN, 0},
    {42, "NOSHORTNUM", 0, 1, kN, 0},
    {43, "_QRWENABLE", 0, 1, kN, 0},
    {44, "NO_QRWENABLE", 0, 1, kN, 0},
    {45, "MOXSQL", 0, 1, kN, 0},
    {46, "NOMOXSQL", 0, 1, kN, 0},
    {47, "_TESB", 0, 1, kN, 0},
    {48, "NO_TESB", 0, 1, kN, 0},
    {49, "_AGGR", 0, 1, kN, 0},
    {50, "NO_AGGR", 0, 1, kN, 0},
    {51, "_ASGN", 0, 1, kN, 0},
    {52, "NO_ASGN", 0, 1, kN, 0},
    {53, "_DFR", 0, 1, kN, 0},
    {54, "NO_DFR", 0, 1, kN, 0},
    {55, "_EXPR", 0, 1, kN, 0},
    {56, "NO_EXPR", 0, 1, kN, 0},
    {57, "_PJD", 0, 1, kN, 0},
    {58, "NO_PJD", 0, 1, kN, 0},
    {59, "_PLAN", 0, 1, kN, 0},
    {60, "NO_PLAN", 0, 1, kN, 0},
    {61, "_RSLV", 0, 1, kN, 0},
    {62, "NO_RSLV", 0, 1, kN, 0},
    {63, "_SUBQ", 0, 1, kN, 0},
    {64, "NO_SUBQ", 0, 1, kN, 0},
    {65, "_TRACE", 0, 1, kN, 0},
    {66, "NO_TRACE", 0, 1, kN, 0},
    {67, "_TRAN", 0, 1, kN, 0},
    {68, "NO_TRAN", 0, 1, kN, 0},
    {69, "_UTIL", 0, 1, kN, 0},
    {70, "NO_UTIL", 0, 1, kN, 0},
    {71, "_VERBOSE", 0, 1, kN, 0},
    {72, "NOVERBOSE", 0, 1, kN, 0},
    {73, "_TREE", 0, 1, kN, 0},
    {74, "NO_TREE", 0, 1, kN, 0},
    {75, "_SQP", 0, 1, kN, 0},
    {76, "NO_SQP", 0, 1, kN, 0},
    {77, "_METHOD", 0, 1, kN, 0},
    {78, "NO_METHOD", 0, 1, kN, 0},
    {79, "_QRW", 0, 1, kN, 0},
    {80, "NO_QRW", 0, 1, kN, 0},
    {81, "_GENERIC", 0, 1, kN, 0},
    {82, "PRINTLOG", 0, 1, kN, 0},
    {83, "NOPRINTLOG", 0, 1, kN, 0},
    {84, "_PDWC", 0, 1, kN, 0},
    {85, "MAGIC", 0, 1, kN, 0},
    {86, "BUFFERSIZE", 0, 1, kN, 0},
    {87, "UNDOPOLICY", 1, 1, kC, 0},
    {87, "UNDO_POLICY", 1, 1, kC, 0},
    {88, "MAXPAGES", 0, 1, kN, 0},
    {89, "TMPDOMAIN", 1, 1, kC, 0},
    {90, "NOXSRCOPT", 0, 1, kN, 0},
    {91, "NOSTARJOIN", 0, 1, kN, 0},
    {92, "STARMAGIC", 1, 1, kN, 0},
    {93, "PLLJOIN", 0, 1, kN, 0},
    {94, "NOPLLJOIN", 0, 1, kN, 0},
    {95, "CONCURRENCY", 0, 1, kN, 0},
    {96, "OUTRSRTJNDX", 0, 1, kN, 0},
    {97, "NOOUTRSRTJNDX", 0, 1, kN, 0},
    {98, "PLLJMAGIC", 1, 1, kN, 0},
    {99, "NOKEEP", 0, 1, kN, 0},
    {100, "PREPARSE", 0, 1, kN, 0},
    {101, "NOPULLDOWN", 0, 1, kN, 0},
    {102, "SQLHIMEM", 0, 1, kN, 0},
    {103, "MAXHASHJOIN", 0, 1, kN, 0},
    {104, "SRTDTBLORDR", 0, 1, kN, 0},
    {105, "STARPHS1FSCANSZ", 0, 1, kN, 0},
    {106, "HASHINSETSIZE", 0, 1, kN, 0},
    {107, "DIALECT", 0, 1, kC, 0},
    {108, "JTECH_PREF", 0, 1, kC, 0},
    {108, "JOINTECH_PREF", 0, 1, kC, 0},
    {110, "FORMATXML", 0, 1, kC, 0},
    {111, "ALIGN", 0, 1, kN, 0},
    {112, "NOALIGN", 0, 1, kN, 0},
    {113, "hehe", 0, 0, 0, 0},
};

const sqp_optent_t *sqpoptfind(const char *word) {
  if (word == nullptr) return nullptr;
  for (const sqp_optent_t &e : sqpopttab)
    if (hsstricmp(e.word, word) == 0) return &e;
  return nullptr;
}

namespace {

// An on/off option pair acting on one bit of a switch word.
struct sqp_pair_t {
  int32_t on;     // the first word's case; the NO partner's case is on + 1
  int32_t word;   // 0 optflags2 (the planner and executor switches), 1 optflags (the trace switches)
  int64_t bit;
  bool inverse;   // the bit set means the feature is off (NOCHECK, NOEXEC, NOPRUNEASGN, NOCODEGEN)
};
constexpr sqp_pair_t kPairs[] = {
    {8, 0, 0x1, true},          {10, 0, 0x2, true},        {12, 0, 0x4, false},
    {14, 0, 0x8, false},        {16, 0, 0x10, false},      {19, 0, 0x20, true},
    {21, 0, 0x40, true},        {23, 0, 0x80, false},      {25, 0, 0x100, false},
    {27, 0, 0x200, false},      {29, 0, 0x400, false},     {31, 0, 0x800, false},
    {33, 0, 0x1000, false},     {35, 0, 0x2000, false},    {37, 0, 0x40000, false},
    {39, 0, 0x8000000, false},  {41, 0, 0x4000, false},    {43, 0, 0x8000, false},
    {45, 0, 0x4000000, false},  {47, 1, 0x8000, false},    {49, 1, 0x1, false},
    {51, 1, 0x2, false},        {53, 1, 0x4, false},       {55, 1, 0x8, false},
    {57, 1, 0x10, false},       {59, 1, 0x20, false},      {61, 1, 0x40, false},
    {63, 1, 0x80, false},       {65, 1, 0x100, false},     {67, 1, 0x200, false},
    {69, 1, 0x400, false},      {71, 1, 0x800, false},     {73, 1, 0x1000, false},
    {75, 1, 0x2000, false},     {77, 1, 0x4000, false},    {79, 1, 0x10000, false},
    {82, 1, 0x40000, false},    {93, 0, 0x80000, false},   {96, 0, 0x100000, false},
    {111, 0, 0x10000000, false},
};

// Single words that switch one bit on (the value 0 switches it off).
struct sqp_single_t {
  int32_t cs;
  int32_t word;
  int64_t bit;
};
constexpr sqp_single_t kSingles[] = {
    {81, 1, 0x20000},  {84, 1, 0x80000},   {90, 0, 0x10000},   {91, 0, 0x20000},   {99, 0, 0x200000},
    {100, 0, 0x400000}, {101, 0, 0x800000}, {102, 0, 0x1000000}, {104, 0, 0x2000000},
};

// The value of an item: none, a number, or a text with its length.
struct sqp_value_t {
  bool given;
  double num;
  const char *text;
  int32_t len;
};

void setbit(int64_t *w, int64_t bit, bool on) {
  if (on)
    *w |= bit;
  else
    *w &= ~bit;
}

// A given number that is 0 (NaN counts as non-zero).
bool iszero(const sqp_value_t &v) { return v.given && v.num == 0.0; }

// A number truncated toward zero into an integer setting; NaN and values beyond the range saturate.
int64_t trunc64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}
int32_t trunc32(double d) {
  const int64_t v = trunc64(d);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Copies at most max characters of the value into a buffer of max + 1 bytes, NUL-terminated.
void copytext(char *dst, size_t max, const sqp_value_t &v) {
  std::memset(dst, 0, max + 1);
  if (!v.given || v.text == nullptr || v.len <= 0) return;
  const size_t n = static_cast<size_t>(v.len) < max ? static_cast<size_t>(v.len) : max;
  std::memcpy(dst, v.text, n);
}

// A value word against a list of words in any case: the index, or -1. Words longer than 15 never match.
int32_t lookup(const sqp_value_t &v, const char *const *words, int32_t n) {
  char w[16];
  if (!v.given || v.text == nullptr || v.len <= 0 || v.len >= static_cast<int32_t>(sizeof w)) return -1;
  std::memcpy(w, v.text, static_cast<size_t>(v.len));
  w[v.len] = '\0';
  for (int32_t i = 0; i < n; ++i)
    if (hsstricmp(w, words[i]) == 0) return i;
  return -1;
}

// The value's text, or "" when there is none.
const char *vtext(const sqp_value_t &v) { return v.text != nullptr ? v.text : ""; }

// Applies the action of one entry; false when the option failed.
bool apply(sql_stmtctx_t *ctx, const sqp_optent_t *e, const sqp_value_t &v, const char *word) {
  const int32_t cs = static_cast<int32_t>(e->case_);
  sql_opts_t &o = ctx->opts;
  for (const sqp_pair_t &p : kPairs) {
    if (cs != p.on && cs != p.on + 1) continue;
    int64_t *w = p.word == 0 ? &o.optflags2 : &o.optflags;
    bool on = !iszero(v);       // the word asks for its own meaning
    if (cs == p.on + 1) on = !on;  // the NO partner means the opposite
    setbit(w, p.bit, p.inverse ? !on : on);
    return true;
  }
  for (const sqp_single_t &s : kSingles) {
    if (cs != s.cs) continue;
    setbit(s.word == 0 ? &o.optflags2 : &o.optflags, s.bit, !iszero(v));
    return true;
  }
  switch (cs) {
    case 0: copytext(o.traceopts, kDetailsMax, v); return true;
    case 1: o.inobs = v.given ? trunc64(v.num) : -1; return true;
    case 2: o.outobs = v.given ? trunc64(v.num) : -1; return true;
    case 3: o.loops = v.given ? trunc64(v.num) : -1; return true;
    case 4: copytext(ctx->sqlmagic, kDetailsMax, v); return true;
    case 5: o.dvalue = v.given ? v.num : -1.0; return true;
    case 6: (void)zsetyearcutoff(v.given ? trunc32(v.num) : kYearDefault); return true;
    case 7: {
      // A grammar needs its word: without one the option fails as a wrong count of values.
      if (!v.given) {
        xpmsgn(SQL_MSGGROUP, kMsgCount, 0, static_cast<int32_t>(std::strlen(word)), word, 1, 1);
        return false;
      }
      char g[16];
      int32_t n = v.len > 0 && v.len < static_cast<int32_t>(sizeof g) ? v.len : 0;
      if (n > 0) std::memcpy(g, v.text, static_cast<size_t>(n));
      g[n] = '\0';
      if (n == 0 || sqlgrammar(g, nullptr) != 0) xpmsgn(SQL_MSGGROUP, kMsgGrammar, v.len, vtext(v));
      return true;
    }
    case 85: ctx->jtech = v.given ? trunc64(v.num) : 0; return true;
    case 86: ctx->buffersize = v.given ? trunc64(v.num) : 0; return true;
    case 87: {
      static const char *const kPolicies[] = {"REQUIRED", "NONE", "OPTIONAL"};
      static const int32_t kCodes[] = {SQL_UNDO_REQUIRED, SQL_UNDO_NONE, SQL_UNDO_OPTIONAL};
      const int32_t i = lookup(v, kPolicies, 3);
      if (i < 0) {
        xpmsgn(SQL_MSGGROUP, kMsgUndo, v.len, vtext(v));
        return false;
      }
      ctx->undopolicy = kCodes[i];
      return true;
    }
    case 88: ctx->maxpages = v.given ? trunc32(v.num) : 0; return true;
    case 89: {
      bool ok = v.len <= kDomainMax;
      for (int32_t i = 0; ok && i < v.len; ++i) {
        const unsigned char c = static_cast<unsigned char>(v.text[i]);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') ok = false;
      }
      if (!ok) {
        xpmsgn(SQL_MSGGROUP, kMsgKind, static_cast<int32_t>(SQL_LITC), static_cast<int32_t>(std::strlen(word)),
              word, e->valkind);
        return false;
      }
      std::memset(ctx->tmpdomain, 0, sizeof ctx->tmpdomain);
      if (v.len > 0) std::memcpy(ctx->tmpdomain, v.text, static_cast<size_t>(v.len));
      ctx->tmpdomlen = v.len;
      return true;
    }
    case 92: ctx->starmagic = trunc64(v.num); return true;
    case 95: ctx->concurrency = v.given ? trunc32(v.num) : 0; return true;
    case 98: ctx->plljmagic = trunc32(v.num); return true;
    case 103: ctx->maxhashjoin = v.given ? trunc32(v.num) : 0; return true;
    case 105: ctx->starphs1 = v.given ? trunc32(v.num) : 0; return true;
    case 106: ctx->hashinset = v.given ? trunc32(v.num) : 0; return true;
    case 107: {
      o.reconnect = 1;
      if (!v.given) {
        xpmsgn(SQL_MSGGROUP, kMsgCount, 0, static_cast<int32_t>(std::strlen(word)), word, 1, 1);
        return false;
      }
      static const char *const kDialects[] = {"vornsql", "moxsql", "wq5"};
      const int32_t i = lookup(v, kDialects, 3);
      if (i < 0)
        xpmsgn(SQL_MSGGROUP, kMsgDialect, v.len, vtext(v));
      else
        o.dialect = i;
      return true;
    }
    case 108: {
      if (!v.given) {
        ctx->jtech = 0;
        return true;
      }
      static const char *const kTech[] = {"none", "seq", "seqloop", "merge", "hash", "index", "indx"};
      static const int64_t kCodes[] = {0, 101, 101, 102, 103, 104, 104};
      const int32_t i = lookup(v, kTech, 7);
      if (i < 0)
        xpmsgn(SQL_MSGGROUP, kMsgJtech, v.len, vtext(v));
      else
        ctx->jtech = kCodes[i];
      return true;
    }
    case 110:
      copytext(o.dialectopts, kFormatMax, v);
      o.reconnect = 1;
      return true;
    default: xpmsgn(SQL_MSGGROUP, kMsgCase, cs); return false;
  }
}

// Notes the settings kept outside the option block as the items applied so far left them: the session
// carries them, with the option block, into its later statements (even when an item failed).
void keep(sql_stmtctx_t *ctx) {
  sqlresetget(ctx, &ctx->resetvals);
  ctx->resetset = 1;
}

}  // namespace

hs_rc_t sqpreset(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  ctx->opts.reconnect = 0;
  const sql_node_t *root = ctx->stmt != nullptr ? ctx->stmt : ctx->parsetree;
  if (root == nullptr || root->code != SQL_SOPT) {
    ctx->status |= SQL_ST_ERROR;
    xpmsgn(SQL_MSGGROUP, kMsgStmt, static_cast<int32_t>(root != nullptr ? root->code : 0));
    return 0;
  }
  int32_t failed = 0;
  for (int32_t i = 0; i < root->nkids; ++i) {
    const sql_node_t *item = sqtchild(root, i);
    const sql_node_t *wordleaf = item;
    const sql_node_t *val = nullptr;
    if (item != nullptr && item->code == SQL_ASGN) {
      wordleaf = sqtchild(item, 0);
      val = sqtchild(item, 1);
    }
    if (item == nullptr || wordleaf == nullptr || wordleaf->code != SQL_LITC) {
      ctx->status |= SQL_ST_ERROR;
      xpmsgn(SQL_MSGGROUP, kMsgItem, static_cast<int32_t>(item != nullptr ? item->code : 0));
      keep(ctx);
      return 0;
    }
    // The word as a terminated text of its own length; one longer than any option word is unknown.
    const char *text = wordleaf->litc.text != nullptr ? wordleaf->litc.text : "";
    const int32_t wlen = wordleaf->litc.text != nullptr && wordleaf->litc.length > 0 ? wordleaf->litc.length : 0;
    char word[kWordMax + 1];
    const sqp_optent_t *e = nullptr;
    if (wlen <= kWordMax) {
      std::memcpy(word, text, static_cast<size_t>(wlen));
      word[wlen] = '\0';
      e = sqpoptfind(word);
    }
    if (e == nullptr) {
      xpmsgn(SQL_MSGGROUP, kMsgWord, wlen, text);
      ++failed;
      continue;
    }
    const int32_t count = val != nullptr ? 1 : 0;
    if (count < e->minvals || count > e->maxvals) {
      xpmsgn(SQL_MSGGROUP, kMsgCount, count, wlen, word, e->minvals, e->maxvals);
      ++failed;
      continue;
    }
    if (val != nullptr && val->code != e->valkind) {
      xpmsgn(SQL_MSGGROUP, kMsgKind, static_cast<int32_t>(val->code), wlen, word, e->valkind);
      ++failed;
      continue;
    }
    sqp_value_t v{};
    if (val != nullptr) {
      v.given = true;
      if (val->code == SQL_LITN) {
        v.num = val->litn.value;
      } else {
        v.text = val->litc.text;
        v.len = val->litc.text != nullptr && val->litc.length > 0 ? val->litc.length : 0;
      }
    }
    if (!apply(ctx, e, v, word)) ++failed;
  }
  if (failed > 0) ctx->status |= SQL_ST_ERROR;
  keep(ctx);
  return 0;
}
