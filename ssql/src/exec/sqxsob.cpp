// The DICTIONARY tables' executor method: the walk over the connection's libraries and members narrowed by
// the WHERE's library and member sets, and the row producers of the tables that have rows.
#include "sqxsob.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hsutil.h"
#include "sqlsvc.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxstep.h"
#include "xhlsess.h"
#include "xikobtn.h"
#include "xkcat.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"

namespace {

constexpr int32_t kMsgViewName = 1473;   // group 0: a view whose name is not one SQL name is not described
constexpr int32_t kWordGroup = 5;        // the short words of the dictionary tables
constexpr int64_t kAlignBit = 0x10000000;  // RESET ALIGN in the second option word
constexpr hs_rc_t kStopped = -4;
// xdname's code for an interrupted listing. sqxsob_setmem turns it into kStopped, which the fetch
// passes on without setting eof, so a stopped walk is not mistaken for one that has run out of
// rows.
constexpr hs_rc_t kRcStop = 65539;      // a directory read stopped

// Column ids.
enum : int32_t {
  // One id space serves the tables together: C_NAME, for example, is filled by the column, index
  // and ACL producers. A producer may write an id the query did not select, because the row
  // writers look for matching output columns and do nothing when there are none.
  C_LIBNAME = 1, C_MEMNAME = 2, C_MEMTYPE = 3, C_ENGINE = 4, C_INDEX = 10, C_PATH = 11,
  C_MEMLABEL = 30, C_TYPEMEM = 31, C_CRDATE = 32, C_MODATE = 33, C_NOBS = 34, C_OBSLEN = 35, C_NVAR = 36,
  C_PROTECT = 37, C_COMPRESS = 38, C_REUSE = 39, C_BUFSIZE = 40, C_DELOBS = 41, C_INDXTYPE = 42,
  C_LOCALE = 43, C_ENCODING = 44,
  C_NAME = 70, C_TYPE = 71, C_LENGTH = 72, C_NPOS = 73, C_VARNUM = 74, C_LABEL = 75, C_FORMAT = 76,
  C_INFORMAT = 77, C_IDXUSAGE = 78,
  C_INDXNAME = 110, C_INDXPOS = 111, C_NOMISS = 112, C_UNIQUE1 = 113,
  C_CLSTNAME = 180, C_CTYPE = 181, C_MBRNAME = 182,
  C_USER = 160, C_AUTH_LVL = 161, C_IP_ADDR = 162, C_DEFGRP = 163, C_OTHGRPS = 164, C_EXPIRE = 165,
  C_MOD_DATE = 166, C_LOG_DATE = 167, C_TIMEOUT = 168, C_ALLOWED = 169, C_STRIKES = 170,
  C_OWNER = 150, C_GROUP = 151, C_DEFACS = 152, C_GRPACS = 153,
  C_SYS_ENC = 190, C_SYS_OS = 191, C_SYS_NAME = 193, C_SYS_VORN = 194,
};

// Words of message group 5 and their built-in texts.
enum : int32_t { W_YES = 69, W_NO = 70, W_SIMPLE = 72, W_COMPOSITE = 73, W_BOTH = 74, W_DASHES = 75, W_R = 76,
                 W_W = 77, W_A = 78, W_NUM = 79, W_CHAR = 80, W_DOT = 81 };

// All members are null until sqxsob_setsupv installs callbacks. The password and ACL producers
// test the callbacks they need and give no rows when they are null.
sqxsob_supv_t g_supv{};
// Process-wide totals across statements; each step also counts its own in st->lists and st->opens.
// A listing or open is counted once the call returns, whether or not it succeeded.
std::atomic<int64_t> g_lists{0};
std::atomic<int64_t> g_opens{0};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

// The message text wins and the built-in word is the fallback. The result is never null, since an
// unknown number gives an empty string, so callers may take its first character or its strlen
// without a test.
const char *word(int32_t n) {
  const char *t = nullptr;
  int32_t len = 0;
  if (xkgmsg(kWordGroup, n, &t, &len) == 0 && t != nullptr && len > 0) return t;
  switch (n) {
    case W_YES: return "yes";
    case W_NO: return "no";
    case W_SIMPLE: return "SIMPLE";
    case W_COMPOSITE: return "COMPOSITE";
    case W_BOTH: return "BOTH";
    case W_DASHES: return "---";
    case W_R: return "R";
    case W_W: return "W";
    case W_A: return "A";
    case W_NUM: return "num";
    case W_CHAR: return "char";
    case W_DOT: return ".";
    default: return "";
  }
}

// The dictionary column id a symbol stands for: a named temporary that is a bare dictionary column is
// followed to it; 0 for anything else.
int32_t colid(const sql_sym_t *sym) {
  // Only one level is followed. A temporary whose expression is another temporary ends as a symbol
  // that is not SYM_DICT and gives 0.
  if (sym != nullptr && sym->kind == SYM_ASGN && sym->tmp.expr != nullptr && sym->tmp.expr->code == SQL_SYM)
    sym = sqlsymof(sym->tmp.expr);
  return sym != nullptr && sym->kind == SYM_DICT ? sym->ordinal : 0;
}

// The three name columns get bits of their own and every other column shares 0x1000, so (bits &
// ~7) == 0 means that nothing beyond the names is needed. LIBNAME with MEMTYPE gives 5; adding
// NOBS gives 0x1005.
int32_t idbit(int32_t id) {
  switch (id) {
    case C_LIBNAME: return 1;
    case C_MEMNAME: return 2;
    case C_MEMTYPE: return 4;
    default: return 0x1000;
  }
}

// The row writers: every output column of the id gets the value, within its width, texts blank padded.
void putc(sqx_step_t *s, int32_t id, const char *text, size_t len) {
  if (s->outrec == nullptr) return;
  for (int32_t i = 0; i < s->noutcols; ++i) {
    const sqx_colent_t &c = s->outcols[i];
    // The loop goes on after a match, so a column selected twice is filled twice. An id whose
    // output column is numeric is passed over here, as text columns are in putn.
    if (c.type != 2 || colid(static_cast<const sql_sym_t *>(c.sym)) != id) continue;
    char *at = s->outrec + c.offset;
    const size_t w = static_cast<size_t>(c.length);
    std::memset(at, ' ', w);
    // A longer text is cut at the column width without notice: "COMPOSITE" in an 8-byte column
    // becomes "COMPOSIT". A shorter one keeps the blanks just set.
    std::memcpy(at, text, len < w ? len : w);
  }
}
void putz(sqx_step_t *s, int32_t id, const char *text) { putc(s, id, text, std::strlen(text)); }
// A blank-padded field: its trailing blanks are left to the padding.
void putf(sqx_step_t *s, int32_t id, const char *field, size_t len) {
  while (len > 0 && (field[len - 1] == ' ' || field[len - 1] == '\0')) --len;
  // An all-blank field arrives here with length 0 and still blanks the column, so it clears
  // whatever an earlier write left there.
  putc(s, id, field, len);
}
void putn(sqx_step_t *s, int32_t id, double v) {
  if (s->outrec == nullptr) return;
  for (int32_t i = 0; i < s->noutcols; ++i) {
    const sqx_colent_t &c = s->outcols[i];
    if (c.type != 1 || colid(static_cast<const sql_sym_t *>(c.sym)) != id) continue;
    const int32_t n = c.length < 8 ? c.length : 8;
    // A numeric column shorter than 8 bytes keeps the last n bytes of the double, which on a
    // little-endian machine hold the sign, exponent and high mantissa. With length 4, bytes 4 to 7
    // are stored and the low precision is lost. setmiss cuts the missing value the same way.
    std::memcpy(s->outrec + c.offset, reinterpret_cast<const char *>(&v) + (8 - n), static_cast<size_t>(n));
  }
}

// Every output column missing (numbers) or blank (texts).
void setmiss(sqx_step_t *s) {
  if (s->outrec == nullptr) return;
  // The fetch loop calls this before every producer call, so a producer may simply leave out a
  // column it has no value for, and nothing of a previous or rejected row shows through.
  const double miss = hsmissval('.');
  for (int32_t i = 0; i < s->noutcols; ++i) {
    const sqx_colent_t &c = s->outcols[i];
    char *at = s->outrec + c.offset;
    if (c.type == 1) {
      const int32_t n = c.length < 8 ? c.length : 8;
      std::memcpy(at, reinterpret_cast<const char *>(&miss) + (8 - n), static_cast<size_t>(n));
    } else {
      std::memset(at, ' ', static_cast<size_t>(c.length));
    }
  }
}

// LIBNAME, MEMNAME and MEMTYPE of the row's member (the default library's name for a blank libref).
void putlibmem(sqx_step_t *s, const sqxsob_t *st) {
  const char *lib = st->libref;
  if (std::memcmp(lib, "        ", 8) == 0) lib = xhldef();
  putf(s, C_LIBNAME, lib, 8);
  // A name length of 0 marks the row sqxsob_setmem gives for a library with no members; its
  // MEMNAME and MEMTYPE stay blank.
  if (st->cur.namelen > 0) {
    putc(s, C_MEMNAME, st->cur.name, static_cast<size_t>(st->cur.namelen));
    putf(s, C_MEMTYPE, st->cur.type, 8);
  }
}

bool isquery(int32_t code) { return (code >= 95 && code <= 165) || code == SQL_SUBC || code == 507; }

// A WHERE operand as a dictionary column id (conversions looked through), 0 when it is not one.
int32_t operandid(const sql_node_t *n) {
  while (n != nullptr && n->code >= SQL_XLO && n->code <= SQL_XHI && n->nkids > 0) n = sqtchild(n, 0);
  if (n == nullptr || n->code != SQL_SYM) return 0;
  return colid(sqlsymof(n));
}

// A library or member set from one condition: LIBNAME or MEMNAME compared (=, NE, IN, NOT IN) with character
// literals only.
void takeset(sqxsob_t *st, const sql_node_t *c) {
  if (c == nullptr || c->nkids < 2) return;
  const int32_t code = c->code;
  if (code != SQL_CEQ && code != SQL_CNE && code != SQL_IN && code != SQL_NIN) return;
  const int32_t id = operandid(sqtchild(c, 0));
  if (id != C_LIBNAME && id != C_MEMNAME) return;
  sql_node_t *v = sqtchild(c, 1);
  sqxsob_set_t set{};
  set.colbit = id == C_LIBNAME ? 1 : 2;
  set.excl = code == SQL_CNE || code == SQL_NIN ? 1 : 0;
  if (code == SQL_IN || code == SQL_NIN) {
    if (v == nullptr || v->code != SQL_SET || v->nkids == 0) return;
    for (int32_t i = 0; i < v->nkids; ++i)
      if (sqtchild(v, i) == nullptr || sqtchild(v, i)->code != SQL_LITC) return;
    set.vals = v;
    set.first = 0;
    set.count = v->nkids;
  } else {
    if (v == nullptr || v->code != SQL_LITC) return;
    // For a plain comparison the set points at the condition itself and starts at child 1. LIBNAME
    // = 'WORK' gives first 1 and count 1, so setval(set, 0) reads the literal; an IN list points
    // at its SQL_SET node with first 0. This lets both forms share one reader.
    set.vals = const_cast<sql_node_t *>(c);
    set.first = 1;
    set.count = 1;
  }
  // Of several conjuncts on one column an including set is kept: it alone narrows the walk to named ones.
  sqxsob_set_t &to = id == C_LIBNAME ? st->libset : st->memset;
  // An excluding set does not displace an including one, while any other later set replaces the
  // earlier. For MEMNAME = 'A' AND MEMNAME NE 'B' the walk keeps 'A'. Using just one conjunct is
  // enough, because the set may let through too many members but must not lose one.
  if (to.count > 0 && to.excl == 0 && set.excl != 0) return;
  to = set;
}

const sql_node_t *setval(const sqxsob_set_t &set, int32_t i) { return sqtchild(set.vals, set.first + i); }

// Whether a blank-padded field of width w equals a literal (blank padded, letter case as given).
bool eqlit(const char *field, int32_t w, const sql_node_t *lit, bool fold) {
  const char *t = lit->litc.text;
  const int32_t n = lit->litc.length;
  // The comparison runs to the longer of the two lengths and fills the shorter with blanks. "WORK
  // " equals 'WORK', and a literal with extra trailing blanks still matches, while any other
  // character past the field's width makes them differ.
  for (int32_t i = 0; i < w || i < n; ++i) {
    char a = i < w ? field[i] : ' ';
    char b = i < n && t != nullptr ? t[i] : ' ';
    // A zero byte in the field counts as a blank, so fields padded with zeros compare like
    // blank-padded ones.
    if (a == '\0') a = ' ';
    if (fold) {
      a = static_cast<char>(std::toupper(static_cast<unsigned char>(a)));
      b = static_cast<char>(std::toupper(static_cast<unsigned char>(b)));
    }
    if (a != b) return false;
  }
  return true;
}

// An empty set matches nothing. Callers test count first, because "no set" has to mean "keep
// everything".
bool inset(const sqxsob_set_t &set, const char *field, int32_t w, bool fold) {
  for (int32_t i = 0; i < set.count; ++i)
    if (eqlit(field, w, setval(set, i), fold)) return true;
  return false;
}

// The key, column and cluster cursors describe the open member, so they are cleared together with
// it. The producers take these fields as the sign that rows are still pending, and a stale one
// would make them read on after the close.
void closemem(sqxsob_t *st) {
  if (st->mem != nullptr) (void)xoclose(st->mem, 0);
  st->mem = nullptr;
  st->idx = nullptr;
  st->colno = st->ncols = 0;
  st->clst = nullptr;
  st->nclst = st->clstpos = 0;
}

// The prepared statement is closed before the session it was prepared in. Either may be absent,
// since viewopen also comes here when it gives up halfway.
void closeview(sqxsob_t *st) {
  if (st->vctx != nullptr) (void)sqlstmtclose(st->vctx);
  st->vctx = nullptr;
  if (st->vsess != nullptr) (void)sqlsessend(st->vsess);
  st->vsess = nullptr;
  st->vcols = nullptr;
  st->nvcols = st->vpos = 0;
}

void freelist(sqxsob_t *st) {
  if (st->list != nullptr) (void)xdnamefree(st->list);
  st->list = nullptr;
  st->nlist = st->pos = 0;
}

void freeacl(sqxsob_t *st) {
  if (st->acl != nullptr && g_supv.aclfree != nullptr) g_supv.aclfree(st->acl);
  st->acl = nullptr;
  st->nacl = st->aclpos = 0;
}

// Runs at open, close and term, so it must stand being repeated: each part is released only when
// its pointer is set, and the pointer is then cleared. Clearing pwread makes the next open load
// the password entries afresh.
void release(sqxsob_t *st) {
  freeacl(st);
  if (st->pw != nullptr && g_supv.pwfree != nullptr) g_supv.pwfree(st->pw);
  st->pw = nullptr;
  st->npw = st->pwpos = st->pwread = 0;
  closeview(st);
  closemem(st);
  freelist(st);
}

// A libref made of "G000" and four digits is a work library of the server's own.
bool serverlib(const char *libref) {
  // "G0001234" qualifies and "G000ABCD" does not. The test applies to the open-ended walk; a
  // library named in an including set is looked up without it.
  if (std::memcmp(libref, "G000", 4) != 0) return false;
  for (int i = 4; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(libref[i]))) return false;
  return true;
}

// Steps to the next library of the walk: 0 with st->libref and its engine and path, 1 after the last.
hs_rc_t nextlib(sql_stmtctx_t *ctx, sqxsob_t *st) {
  // There are two ways to walk. An including library set is looked up name by name through
  // xhlinfo; otherwise xhlnext runs over the connection's libraries and the excluded ones are
  // dropped. libstate 2 makes the end stick, so further calls return 1 until doopen resets the
  // walk.
  const bool trace = sqltrace(ctx, "xsob$") != 0;
  if (trace) xpnote("sob: set_lib");
  if (st->libstate == 2) return 1;
  xh_libinfo_t info{};
  if (st->libset.count > 0 && st->libset.excl == 0) {
    for (;;) {
      if (st->libpos >= st->libset.count) {
        st->libstate = 2;
        return 1;
      }
      const sql_node_t *lit = setval(st->libset, st->libpos++);
      if (lit->litc.length <= 0 || lit->litc.length > 8) continue;
      // The name is blank padded to 8 bytes and uppercased before the lookup. LIBNAME = 'work'
      // therefore visits WORK, and the condition itself decides whether its rows stay.
      std::memset(info.libref, ' ', 8);
      for (int32_t i = 0; i < lit->litc.length; ++i)
        info.libref[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(lit->litc.text[i])));
      const hs_rc_t rc = xhlinfo(&info);
      if (trace) xpnote("sob: set_lib xhlinfo %.8s rc=%x", info.libref, static_cast<unsigned>(rc));
      // A name that xhlinfo does not find is passed over for the next one in the list, so an
      // unassigned library in the WHERE gives no rows rather than an error.
      if (rc == 0) break;
    }
  } else {
    for (;;) {
      const hs_rc_t rc = xhlnext(&st->libcur, &info);
      if (trace)
        xpnote("sob: set_lib xhlnext p=%p rc=%x lib=%.8s", static_cast<void *>(st->libcur), static_cast<unsigned>(rc),
               info.libref);
      if (rc != 0) {
        st->libstate = 2;
        return 1;
      }
      if (serverlib(info.libref)) continue;
      // An excluded name is compared exactly: the WHERE keeps a library whose name differs in letter case.
      if (st->libset.count > 0 && inset(st->libset, info.libref, 8, false)) continue;
      break;
    }
  }
  st->libstate = 1;
  std::memcpy(st->libref, info.libref, 8);
  std::memcpy(st->engine, info.engine, 8);
  st->pathlen = 0;
  if (info.data != nullptr && info.datalen > 0) {
    // The assignment's byte block starts with the library's path text.
    const char *p = static_cast<const char *>(info.data);
    // The copy ends at a zero byte, at the block's length or at the size of st->path, whichever
    // comes first. No terminator is added, so the path must be used together with pathlen.
    int32_t n = 0;
    while (n < info.datalen && n < static_cast<int32_t>(sizeof st->path) && p[n] != '\0') ++n;
    std::memcpy(st->path, p, static_cast<size_t>(n));
    st->pathlen = n;
  }
  // A server library whose ACL store lies in a directory of its own: its assignment keeps that directory's
  // text (empty when the store is the library's own).
  st->acldirlen = 0;
  // value2 is read as the address of a text for this engine alone. The copy has no terminator
  // either; acldirlen goes with it into the ACL listing, and 0 tells that listing there is no
  // separate directory.
  if (std::memcmp(info.engine, "VORNENG ", 8) == 0 && info.value2 != 0) {
    const auto *t = reinterpret_cast<const char *>(static_cast<intptr_t>(info.value2));
    int32_t n = 0;
    while (n < static_cast<int32_t>(sizeof st->acldir) && t[n] != '\0') ++n;
    std::memcpy(st->acldir, t, static_cast<size_t>(n));
    st->acldirlen = n;
  }
  return 0;
}

bool isdataview(const char *type) {
  return std::memcmp(type, "DATA    ", 8) == 0 || std::memcmp(type, "VIEW    ", 8) == 0;
}

}  // namespace

// The structure is copied, so the caller need not keep its own. Passing null removes the
// callbacks, after which the password and ACL tables give no rows.
void sqxsob_setsupv(const sqxsob_supv_t *v) { g_supv = v != nullptr ? *v : sqxsob_supv_t{}; }

// Each right takes 13 bytes, a 10-byte name and "YES" or "NO ", with one more byte between entries
// when gap is set. Rights 5 with gap 1 put READ YES at 0, WRITE NO at 14, MODIFY YES at 28 and
// CONTROL NO at 42, leaving byte 55 blank. Without the gap the text ends at byte 52. No terminator
// is written.
void sqxsob_acstext(uint8_t rights, int32_t gap, char out[56]) {
  static const char *const names[4] = {"READ    = ", "WRITE   = ", "MODIFY  = ", "CONTROL = "};
  std::memset(out, ' ', 56);
  for (int i = 0; i < 4; ++i) {
    char *at = out + i * (13 + (gap != 0 ? 1 : 0));
    std::memcpy(at, names[i], 10);
    std::memcpy(at + 10, (rights & (1 << i)) != 0 ? "YES" : "NO ", 3);
  }
}

// The two totals are loaded one after the other, so while other threads are walking they need not
// belong to the same instant.
sqxsob_counts_t sqxsob_counts(void) { return {g_lists.load(), g_opens.load()}; }

// viewopen places the name unquoted in a SELECT, so it must be one plain name: letters, digits and
// underscores, not starting with a digit. The limit of 32 also keeps that statement within its
// buffer: 14 + 8 + 1 + 32 + 1 is 56 of 80 bytes.
bool sqxsob_plainname(const char *name, int32_t len) {
  if (name == nullptr || len <= 0 || len > 32) return false;
  if (std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (int32_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

// Collects what a condition depends on: idbit values for dictionary columns, 0x2000 for other
// symbols and for queries, 0 for constants. MEMNAME = 'A' gives 2 and MEMNAME = NAME gives 0x1002.
// Any bit above 7 means the condition cannot be decided from the three name columns.
int32_t sqxsob_bits(const sql_node_t *n) {
  if (n == nullptr) return 0;
  if (n->code == SQL_SYM) {
    const sql_sym_t *sym = sqlsymof(n);
    const int32_t id = colid(sym);
    return id != 0 ? idbit(id) : 0x2000;
  }
  // A nested query is not searched. Its 0x2000 is enough to keep the whole condition out of the
  // early member test.
  if (isquery(n->code)) return 0x2000;
  if (sqtisleaf(n)) return 0;
  int32_t bits = 0;
  for (int32_t i = 0; i < n->nkids; ++i) bits |= sqxsob_bits(sqtchild(n, i));
  return bits;
}

// Hands out the next member in st->cur. It uses up the current library's list, frees it, steps to
// the next library and lists that one, until a member passes or no library is left. The result is
// 0 with a member, 1 at the end and kStopped when a listing was interrupted.
hs_rc_t sqxsob_setmem(sql_stmtctx_t *ctx, sqxsob_t *st, const char *memtype) {
  const bool trace = sqltrace(ctx, "xsob$") != 0;
  if (trace) xpnote("sob: set_mem");
  for (;;) {
    while (st->list != nullptr && st->pos < st->nlist) {
      const xd_nameent_t &e = st->list[st->pos++];
      if (st->dataview && !isdataview(e.type)) continue;
      // An including set may take more members than the WHERE keeps (letter case is ignored), never fewer;
      // an excluding one drops only exactly equal names, which the WHERE would drop too.
      if (st->memset.count > 0) {
        const bool excl = st->memset.excl != 0;
        // One comparison serves both kinds of set: an including set skips a name it does not hold,
        // an excluding one a name it does. MEMNAME = 'abc' lets ABC through for the WHERE to
        // reject, and MEMNAME NE 'abc' does not drop ABC.
        if (inset(st->memset, e.name, e.namelen, !excl) == excl) continue;
      }
      st->cur = e;
      if (trace) xpnote("sob: set_mem tries %.8s.%.32s.%.8s", st->libref, st->cur.name, st->cur.type);
      return 0;
    }
    freelist(st);
    const hs_rc_t lrc = nextlib(ctx, st);
    if (lrc != 0) return lrc;
    xd_nameent_t *list = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = xdname(st->libref, memtype, &list, &n);
    g_lists.fetch_add(1);
    ++st->lists;
    if (trace) xpnote("sob: set_mem xdname %.8s n=%d rc=%x", st->libref, n, static_cast<unsigned>(rc));
    // The stop code is the one result that ends the walk, and a list that came with it is freed
    // first. After any other code the library counts with whatever list it returned; without a
    // list the loop moves on.
    if (rc == kRcStop) {
      if (list != nullptr) (void)xdnamefree(list);
      return kStopped;
    }
    st->list = list;
    st->nlist = list != nullptr ? n : 0;
    st->pos = 0;
    // Gives one row for a library with no members at all, with st->cur zeroed so that its name
    // length is 0. The test looks at the raw listing: a library whose members are all filtered out
    // gets no such row.
    if (st->nlist == 0 && st->listempty) {
      std::memset(&st->cur, 0, sizeof st->cur);
      return 0;
    }
  }
}

// Finds the next member worth a row and opens it if the table needs that. At most one member is
// open at a time, since each round closes the previous one. A result of 0 may come with st->mem
// null, for a view or when names suffice, so callers must test it.
hs_rc_t sqxsob_selopen(sql_stmtctx_t *ctx, sqxsob_t *st, const char *memtype, int withidx) {
  for (;;) {
    closemem(st);
    const hs_rc_t rc = sqxsob_setmem(ctx, st, memtype);
    if (rc != 0) return rc;
    if (withidx && (st->cur.flag & 1) == 0) continue;
    if (st->nlibmem > 0 && st->self != nullptr && st->libmemstep != nullptr) {
      // The member's three name columns decide before anything is opened; the row is written again later.
      putlibmem(st->self, st);
      bool keep = true;
      for (int32_t i = 0; keep && i < st->nlibmem; ++i) {
        const int32_t r = sqxcgeval(st->libmemstep, st->libmem[i]);
        // A false condition drops the candidate before the cost of an open. Any result other than
        // true or false ends the walk with -1.
        if (r == SQXFALSE) keep = false;
        else if (r != SQXOK) return -1;
      }
      if (!keep) continue;
    }
    if (std::memcmp(st->cur.type, "VIEW    ", 8) == 0) return 0;
    // TABLES opens no member when only LIBNAME, MEMNAME and MEMTYPE are used; the others always need it.
    if (st->tabcode == 2 && (st->selbits & ~7) == 0) return 0;
    xo_openreq_t req{};
    std::memcpy(req.nb.libref, st->libref, 8);
    std::memset(req.nb.name, ' ', sizeof req.nb.name);
    std::memcpy(req.nb.name, st->cur.name, static_cast<size_t>(st->cur.namelen));
    req.nb.namelen = st->cur.namelen;
    std::memcpy(req.nb.type, st->cur.type, 8);
    req.flags = 1;
    req.one = 1;
    xo_member_t *m = nullptr;
    const hs_rc_t orc = xoopen(&m, &req);
    g_opens.fetch_add(1);
    ++st->opens;
    if (sqltrace(ctx, "xsob$") != 0)
      xpnote("sob: sel_open: xoopen %.8s.%.*s rc=%x", st->libref, static_cast<int>(st->cur.namelen), st->cur.name,
             static_cast<unsigned>(orc));
    // A member that cannot be opened is left out and the walk goes on, so one bad member does not
    // end the query. Other positive codes are accepted as long as a member came back.
    if (orc < 0 || orc == 0x40009 || m == nullptr) {
      if (m != nullptr) (void)xoclose(m, 0);
      continue;
    }
    st->mem = m;
    return 0;
  }
}

namespace {

// The step whose producer runs (set around each producer call on the statement's thread).
thread_local sqx_step_t *t_step = nullptr;

// ---- producers ----

hs_rc_t p_none(sql_stmtctx_t *, sqxsob_t *) { return 1; }

// The row for an empty library still carries its engine and path; the index word is left blank
// because there is no member it could describe.
hs_rc_t p_members(sql_stmtctx_t *ctx, sqxsob_t *st) {
  const hs_rc_t rc = sqxsob_setmem(ctx, st, "ALL     ");
  if (rc != 0) return rc;
  sqx_step_t *s = t_step;
  putlibmem(s, st);
  putf(s, C_ENGINE, st->engine, 8);
  putc(s, C_PATH, st->path, static_cast<size_t>(st->pathlen));
  if (st->cur.namelen > 0) putz(s, C_INDEX, word((st->cur.flag & 1) != 0 ? W_YES : W_NO));
  return 0;
}

hs_rc_t p_views(sql_stmtctx_t *ctx, sqxsob_t *st) {
  const hs_rc_t rc = sqxsob_setmem(ctx, st, "VIEW    ");
  if (rc != 0) return rc;
  putlibmem(t_step, st);
  putz(t_step, C_ENGINE, "VORNENG ");
  return 0;
}

// Writes the member's name and type; the remaining output columns keep the blanks or missing
// values that setmiss gave them.
hs_rc_t p_tesbs(sql_stmtctx_t *ctx, sqxsob_t *st) {
  const hs_rc_t rc = sqxsob_setmem(ctx, st, "TESB    ");
  if (rc != 0) return rc;
  putc(t_step, C_MEMNAME, st->cur.name, static_cast<size_t>(st->cur.namelen));
  putf(t_step, C_MEMTYPE, st->cur.type, 8);
  return 0;
}

// The kinds of a member's indexes as IDXUSAGE/INDXTYPE word: 1 simple, 2 composite, 3 both.
int32_t kindword(int32_t kinds) {
  // Gives 0 for no kind, which is not one of the dictionary words, so callers test the kinds
  // before asking for the text.
  return kinds == 3 ? W_BOTH : kinds == 2 ? W_COMPOSITE : kinds == 1 ? W_SIMPLE : 0;
}

// The record length of the aligned layout: numbers 8 bytes at a multiple of 8, texts their length, the total
// raised to a multiple of 8 when there is a number.
int64_t alignedlen(xo_member_t *m, int32_t ncols) {
  // For a text of 3, a number and a text of 5, the number goes to offset 8 and ends at 16, the
  // second text ends at 21, and the total is raised to 24. p_columns places its columns by the
  // same steps for NPOS, so a change here has to be made there too.
  int64_t off = 0;
  bool num = false;
  for (int32_t i = 1; i <= ncols; ++i) {
    void *d = nullptr;
    if (xvname(m, i, &d) != 0 || d == nullptr) continue;
    const auto *v = static_cast<const xv_var_t *>(d);
    if (v->flag[0] == 1) {
      off = (off + 7) / 8 * 8 + 8;
      num = true;
    } else {
      off += v->length;
    }
  }
  return num ? (off + 7) / 8 * 8 : off;
}

// CRDATE and MODATE from the member information: a date-time the member does not keep (all zero bytes)
// stays missing.
void putdates(sqx_step_t *s, const xo_member_t *m) {
  static const unsigned char zero[8] = {};
  const struct {
    int32_t id, at;
  } dates[] = {{C_CRDATE, XO_ATTR_CRDATE}, {C_MODATE, XO_ATTR_MODATE}};
  for (const auto &d : dates) {
    if (std::memcmp(m->attr + d.at, zero, 8) == 0) continue;
    double v = 0;
    std::memcpy(&v, m->attr + d.at, 8);
    putn(s, d.id, v);
  }
}

// PROTECT ("---" with R, W and A for the protection flags 0x1000, 0x2000, 0x4000) and REUSE (flag 0x800).
void putprot(sqx_step_t *s, const xo_member_t *m) {
  int64_t f = 0;
  std::memcpy(&f, m->attr + XO_ATTR_FLAGS, 8);
  char prot[3] = {'-', '-', '-'};
  const char *dash = word(W_DASHES);
  // The dash text comes from the message file and may be shorter than three characters; positions
  // it does not cover keep the plain '-'. Flags 0x5800 give "R-A" with the built-in words, and
  // REUSE yes.
  for (size_t i = 0; i < 3 && dash[i] != '\0'; ++i) prot[i] = dash[i];
  const struct {
    int64_t bit;
    int32_t w;
  } marks[] = {{0x1000, W_R}, {0x2000, W_W}, {0x4000, W_A}};
  for (size_t i = 0; i < 3; ++i)
    if ((f & marks[i].bit) != 0 && word(marks[i].w)[0] != '\0') prot[i] = word(marks[i].w)[0];
  putc(s, C_PROTECT, prot, 3);
  putz(s, C_REUSE, word((f & 0x800) != 0 ? W_YES : W_NO));
}

hs_rc_t p_tables(sql_stmtctx_t *ctx, sqxsob_t *st) {
  const hs_rc_t rc = sqxsob_selopen(ctx, st, "ALL     ", 0);
  if (rc != 0) return rc;
  sqx_step_t *s = t_step;
  putlibmem(s, st);
  xo_member_t *m = st->mem;
  // No member was opened: this is a view, or the query uses nothing but the three name columns.
  // What needs an open member stays blank or missing.
  if (m == nullptr) {
    putf(s, C_TYPEMEM, st->cur.type, 8);
    return 0;
  }
  char lab[258];
  int16_t ll = 0;
  if (xoinfo(m, 12, lab) == 0) {
    // The label block starts with a two-byte length, and the text follows it at offset 2.
    std::memcpy(&ll, lab, 2);
    putc(s, C_MEMLABEL, lab + 2, static_cast<size_t>(ll));
  }
  int32_t nmem = 0;
  std::memcpy(&nmem, m->attr + XO_ATTR_NMEMBERS, 4);
  putf(s, C_TYPEMEM, nmem > 0 ? "CLUSTER " : st->cur.type, 8);
  putdates(s, m);
  putprot(s, m);
  int64_t nrows = 0, ndel = 0;
  (void)xoinfo(m, 11, &nrows);
  // The deleted count is optional: if it cannot be had it counts as 0 rather than failing the row.
  // With 100 rows of which 3 are deleted, NOBS is 97 and DELOBS is 3. A negative row count leaves
  // NOBS missing.
  if (xoinfo(m, 79, &ndel) != 0) ndel = 0;
  if (nrows >= 0) putn(s, C_NOBS, static_cast<double>(nrows - ndel));
  putn(s, C_DELOBS, static_cast<double>(ndel));
  int32_t ncols = 0;
  (void)xoinfo(m, 15, &ncols);
  putn(s, C_NVAR, ncols);
  int64_t reclen = 0;
  std::memcpy(&reclen, m->attr + XO_ATTR_RECLEN, 8);
  putn(s, C_OBSLEN, static_cast<double>(st->align ? alignedlen(m, ncols) : reclen));
  // From here on each attribute is asked for separately, and one that the member does not answer
  // stays blank or missing without affecting the others.
  char comp[8];
  if (xoinfo(m, 49, comp) == 0) putf(s, C_COMPRESS, comp, 8);
  int64_t blk = 0;
  if (xoinfo(m, 51, &blk) == 0) putn(s, C_BUFSIZE, static_cast<double>(blk));
  int32_t enc = 0;
  if (xoinfo(m, 80, &enc) == 0) putn(s, C_ENCODING, enc);
  char loc[32];
  if (xoinfo(m, 81, loc) == 0) putf(s, C_LOCALE, loc, 32);
  xik_key_t *keys = nullptr;
  int32_t kinds = 0;
  if (xikobtn(m, &keys) == 0)
    for (const xik_key_t *k = keys; k != nullptr; k = k->next) kinds |= k->kind == XIK_COMPOSITE ? 2 : 1;
  if (kinds != 0) putz(s, C_INDXTYPE, word(kindword(kinds)));
  return 0;
}

// "name" + width + "." + decimals (decimals only when not 0), or "name." without a width; blank without a
// name.
void fmttext(sqx_step_t *s, int32_t id, const char *name, size_t cap, int32_t w, int32_t d) {
  size_t n = 0;
  while (n < cap && name[n] != ' ' && name[n] != '\0') ++n;
  if (n == 0) return;
  char out[64];
  int len;
  // BEST with width 12 gives "BEST12.", COMMA with 10 and 2 gives "COMMA10.2", and DATE without a
  // width gives "DATE.". Decimals without a width are not shown.
  if (w > 0 && d != 0)
    len = std::snprintf(out, sizeof out, "%.*s%d.%d", static_cast<int>(n), name, w, d);
  else if (w > 0)
    len = std::snprintf(out, sizeof out, "%.*s%d.", static_cast<int>(n), name, w);
  else
    len = std::snprintf(out, sizeof out, "%.*s%s", static_cast<int>(n), name, word(W_DOT));
  putc(s, id, out, static_cast<size_t>(len > 0 ? len : 0));
}

// The index usage of column number col: 1 simple, 2 composite, 3 both.
int32_t usage(xo_member_t *m, int32_t col) {
  xik_key_t *keys = nullptr;
  if (xikobtn(m, &keys) != 0) return 0;
  // The kinds are bits joined by OR over the keys that contain the column. One that has a simple
  // index and is also part of a composite one gives 1 | 2 = 3, which kindword turns into BOTH.
  int32_t kinds = 0;
  for (const xik_key_t *k = keys; k != nullptr; k = k->next)
    for (int32_t i = 0; i < k->ncols; ++i)
      if (k->slot()[i].colnum == col) kinds |= k->kind == XIK_COMPOSITE ? 2 : 1;
  return kinds;
}

// Starts describing a view through a statement of its own; false when it gives no rows.
bool viewopen(sql_stmtctx_t *ctx, sqxsob_t *st) {
  // Such a view is reported by a message and then skipped; the walk over the other members
  // continues.
  if (!sqxsob_plainname(st->cur.name, st->cur.namelen)) {
    int32_t ll = 8;
    while (ll > 0 && st->libref[ll - 1] == ' ') --ll;
    xpmsg(0, kMsgViewName, ll, st->libref, static_cast<int32_t>(st->cur.namelen), st->cur.name);
    return false;
  }
  size_t ll = 0;
  while (ll < 8 && st->libref[ll] != ' ') ++ll;
  char text[80];
  const int n = std::snprintf(text, sizeof text, "SELECT * FROM %.*s.%.*s;", static_cast<int>(ll), st->libref,
                              static_cast<int>(st->cur.namelen), st->cur.name);
  auto *sess = static_cast<hp_sqlsess_t *>(sqlalloc(ctx, sizeof(hp_sqlsess_t), 0));
  sess->encnum = -1;
  // The session of the inner statement carries the caller's user token, so the view is prepared
  // for the same user as the dictionary query.
  sess->usertoken = ctx->usertoken;
  if (sqlsessbeg(sess) != 0) return false;
  // Stored only once the session has begun, so closeview does not end one that never started. From
  // here on each failure leaves through closeview.
  st->vsess = sess;
  // Set before the prepare: the columns are described from the prepared SELECT, and no row of the
  // view is fetched.
  sess->flags |= SQL_SESS_PREPONLY;
  sql_stmtctx_t *vc = nullptr;
  int32_t ncols = 0;
  if (sqlprepsel(sess, text, n, &vc, &ncols) != 0 || vc == nullptr) {
    closeview(st);
    return false;
  }
  st->vctx = vc;
  if (ncols <= 0) {
    closeview(st);
    return false;
  }
  st->vcols = static_cast<sql_rescol_t *>(sqlalloc(ctx, sizeof(sql_rescol_t) * static_cast<size_t>(ncols), SQL_ALLOC_NULLOK));
  if (st->vcols == nullptr || sqldescsel(vc, st->vcols) != 0) {
    closeview(st);
    return false;
  }
  st->nvcols = ncols;
  st->vpos = 0;
  return true;
}

// Gives one column per call and resumes from st: first the rest of a described view, then the rest
// of the open member, and only then the next member. A member without columns falls through to the
// next one.
hs_rc_t p_columns(sql_stmtctx_t *ctx, sqxsob_t *st) {
  sqx_step_t *s = t_step;
  for (;;) {
    if (st->vctx != nullptr) {
      if (st->vpos < st->nvcols) {
        const sql_rescol_t &c = st->vcols[st->vpos++];
        putlibmem(s, st);
        putc(s, C_NAME, c.name, static_cast<size_t>(c.namelen));
        putz(s, C_TYPE, word(c.type == 1 ? W_NUM : W_CHAR));
        putn(s, C_LENGTH, c.type == 1 && st->align ? 8 : c.length);
        // vpos was already advanced when the column was taken, so the first column gets VARNUM 1.
        // NPOS and IDXUSAGE are not written for views.
        putn(s, C_VARNUM, st->vpos);
        putc(s, C_LABEL, c.label, static_cast<size_t>(c.labellen > 0 ? c.labellen : 0));
        fmttext(s, C_FORMAT, c.format, static_cast<size_t>(c.formatlen > 0 ? c.formatlen : 0), c.formatw, c.formatd);
        fmttext(s, C_INFORMAT, c.informat, static_cast<size_t>(c.informatlen > 0 ? c.informatlen : 0), c.informatw,
                c.informatd);
        return 0;
      }
      closeview(st);
    }
    if (st->mem != nullptr && st->colno < st->ncols) {
      void *d = nullptr;
      const int32_t n = ++st->colno;
      // A column of an open member that cannot be described ends the fetch with -3 instead of
      // being left out of the list.
      if (xvname(st->mem, n, &d) != 0 || d == nullptr) return -3;
      const auto *v = static_cast<const xv_var_t *>(d);
      const bool num = v->flag[0] == 1;
      putlibmem(s, st);
      if (v->name != nullptr) putc(s, C_NAME, v->name, static_cast<size_t>(v->namelen));
      putz(s, C_TYPE, word(num ? W_NUM : W_CHAR));
      int64_t npos = v->offset;
      if (st->align) {
        // alignoff is carried from one call to the next, so the columns must be taken in order. A
        // text of 3 followed by a number gives NPOS 0 and 8, and the next column starts at 16.
        // Rows the WHERE rejects advance it as well, because they are produced before they are
        // tested.
        if (num) st->alignoff = (st->alignoff + 7) / 8 * 8;
        npos = st->alignoff;
        st->alignoff += num ? 8 : v->length;
      }
      putn(s, C_LENGTH, num && st->align ? 8 : v->length);
      putn(s, C_NPOS, static_cast<double>(npos));
      putn(s, C_VARNUM, v->pos > 0 ? v->pos : n);
      if (v->label != nullptr) putc(s, C_LABEL, v->label, static_cast<size_t>(v->labellen > 0 ? v->labellen : 0));
      fmttext(s, C_FORMAT, reinterpret_cast<const char *>(v->desc), 32, v->aw[0], v->aw[1]);
      fmttext(s, C_INFORMAT, reinterpret_cast<const char *>(v->raw), 32, v->aw[2], v->aw[3]);
      const int32_t u = usage(st->mem, n);
      if (u != 0) putz(s, C_IDXUSAGE, word(kindword(u)));
      return 0;
    }
    const hs_rc_t rc = sqxsob_selopen(ctx, st, "ALL     ", 0);
    if (rc != 0) return rc;
    st->alignoff = 0;
    if (st->mem == nullptr) {
      // viewopen's result can be ignored: on success st->vctx is set and the next round gives the
      // view's columns, otherwise the loop goes on to the next member.
      if (std::memcmp(st->cur.type, "VIEW    ", 8) == 0) (void)viewopen(ctx, st);
      continue;
    }
    int32_t ncols = 0;
    if (xonvar(st->mem, &ncols) != 0) ncols = 0;
    st->ncols = ncols;
    st->colno = 0;
  }
}

hs_rc_t p_indexes(sql_stmtctx_t *ctx, sqxsob_t *st) {
  sqx_step_t *s = t_step;
  for (;;) {
    if (st->mem != nullptr && st->idx != nullptr) {
      xik_key_t *k = st->idx;
      const bool comp = k->kind == XIK_COMPOSITE;
      const int32_t i = st->idxcol++;
      // A simple index gives one row, a composite one a row for each of its columns. With two
      // columns INDXPOS runs 1 and 2; the third pass finds i = 2 and moves on to the next key.
      if (i >= k->ncols || (!comp && i > 0)) {
        st->idx = k->next;
        st->idxcol = 0;
        continue;
      }
      void *d = nullptr;
      if (xvname(st->mem, k->slot()[i].colnum, &d) != 0 || d == nullptr) return -3;
      const auto *v = static_cast<const xv_var_t *>(d);
      putlibmem(s, st);
      if (v->name != nullptr) putc(s, C_NAME, v->name, static_cast<size_t>(v->namelen));
      putz(s, C_IDXUSAGE, word(comp ? W_COMPOSITE : W_SIMPLE));
      putc(s, C_INDXNAME, k->name, static_cast<size_t>(k->namelen));
      if (comp) putn(s, C_INDXPOS, i + 1);
      if ((k->flags & XIK_NOMISS) != 0) putz(s, C_NOMISS, word(W_YES));
      if ((k->flags & XIK_UNIQUE) != 0) putz(s, C_UNIQUE1, word(W_YES));
      return 0;
    }
    const hs_rc_t rc = sqxsob_selopen(ctx, st, "DATA    ", 1);
    if (rc != 0) return rc;
    if (st->mem == nullptr) continue;
    xik_key_t *keys = nullptr;
    // If the keys cannot be read the member counts as having none, and the next round closes it
    // and looks further.
    if (xikobtn(st->mem, &keys) != 0) keys = nullptr;
    st->idx = keys;
    st->idxcol = 0;
  }
}

hs_rc_t p_clusters(sql_stmtctx_t *ctx, sqxsob_t *st) {
  sqx_step_t *s = t_step;
  for (;;) {
    if (st->mem != nullptr && st->clst != nullptr && st->clstpos < st->nclst) {
      const char *name = st->clst[st->clstpos++];
      putlibmem(s, st);
      putc(s, C_CLSTNAME, st->cur.name, static_cast<size_t>(st->cur.namelen));
      putf(s, C_MBRNAME, name, 32);
      char type[6];
      if (xoinfo(st->mem, 83, type) == 0) putf(s, C_CTYPE, type, 6);
      return 0;
    }
    const hs_rc_t rc = sqxsob_selopen(ctx, st, "DATA    ", 0);
    if (rc != 0) return rc;
    if (st->mem == nullptr) continue;
    struct {
      int32_t len;
      const char *text;
    } r{0, nullptr};
    // A member that gives no name list, or one too short for a single 32-byte name, has no cluster
    // rows and is closed at once.
    if (xoinfo(st->mem, 82, &r) != 0 || r.text == nullptr || r.len < 32) {
      closemem(st);
      continue;
    }
    // The text is a run of 32-byte names without separators, so 96 bytes hold 3 names. It is used
    // across calls while the member stays open; closemem drops the pointer together with the
    // member.
    st->clst = reinterpret_cast<char (*)[32]>(const_cast<char *>(r.text));
    st->nclst = r.len / 32;
    st->clstpos = 0;
  }
}

// A limit in seconds as days by "%i", or "none" by "  %-5s" (the largest 32-bit value).
void putlimit(sqx_step_t *s, int32_t id, uint32_t secs, const char *fmtnone, const char *none, bool days) {
  char b[32];
  int n;
  // Both the signed and the unsigned 32-bit maximum stand for no limit. Otherwise days are whole
  // days rounded down: 7776000 seconds give "90" and 86399 give "0". With days false the number is
  // shown as it is.
  if (secs == 0xFFFFFFFFu || secs == 0x7FFFFFFFu)
    n = std::snprintf(b, sizeof b, fmtnone, none);
  else
    n = std::snprintf(b, sizeof b, "%i", static_cast<int>(days ? secs / 86400 : secs));
  putc(s, id, b, static_cast<size_t>(n > 0 ? n : 0));
}

// A time as the 24-character local-time text of ctime and a blank, or "never" centred in 24 characters.
void puttime(sqx_step_t *s, int32_t id, int64_t t) {
  if (t == 0) {
    putz(s, id, "         never          ");
    return;
  }
  const time_t tt = static_cast<time_t>(t);
  char b[32];
  if (ctime_r(&tt, b) == nullptr) return;
  // ctime_r ends its 24 characters with a newline at index 24. The blank replaces it, so no line
  // break gets into the column.
  b[24] = ' ';
  putc(s, id, b, 25);
}

hs_rc_t p_pwdb(sql_stmtctx_t *ctx, sqxsob_t *st) {
  sqx_step_t *s = t_step;
  // The entries are loaded on the first fetch after an open. The flag is set before anything can
  // fail, so a load that gave nothing is not tried again during the same scan.
  if (!st->pwread) {
    st->pwread = 1;
    if (g_supv.pwlist == nullptr || g_supv.tokuser == nullptr) return 1;
    char user[8];
    uint8_t cls = 0;
    if (g_supv.tokuser(ctx->usertoken, user, &cls) != 0) return 1;
    sqxsob_pwent_t *list = nullptr;
    int32_t n = 0;
    if (g_supv.pwlist(&list, &n) != 0) return 1;  // no password database: no rows
    if (sqltrace(ctx, "xsob$") != 0) xpnote("sob: pwdb user=%.8s class=%x entries=%d", user, cls, n);
    // Without the ACL-special class bit a connection sees its own entry only.
    if ((cls & 4) == 0) {
      // The list is packed in place: k never passes i, so no entry is overwritten before it is
      // read. The pointer stays the one pwlist returned, as it has to be handed back to pwfree.
      int32_t k = 0;
      for (int32_t i = 0; i < n; ++i)
        if (std::memcmp(list[i].user, user, 8) == 0) list[k++] = list[i];
      n = k;
    }
    st->pw = list;
    st->npw = n;
    st->pwpos = 0;
  }
  if (st->pw == nullptr || st->pwpos >= st->npw) {
    // The entries are freed as soon as the last one has been given out rather than at close; the
    // cleared pointer keeps release from freeing them twice.
    if (st->pw != nullptr && g_supv.pwfree != nullptr) g_supv.pwfree(st->pw);
    st->pw = nullptr;
    st->npw = 0;
    return 1;
  }
  const sqxsob_pwent_t &e = st->pw[st->pwpos++];
  char b[32];
  putf(s, C_USER, e.user, 8);
  int n = std::snprintf(b, sizeof b, "%i", e.authlvl & 0xF);
  putc(s, C_AUTH_LVL, b, static_cast<size_t>(n));
  putf(s, C_IP_ADDR, e.ipaddr, 16);
  putf(s, C_DEFGRP, e.defgrp, 8);
  putf(s, C_OTHGRPS, e.othgrps, sizeof e.othgrps);
  putlimit(s, C_EXPIRE, e.expsecs, "  %-5s", "none", true);
  puttime(s, C_MOD_DATE, e.moddate);
  puttime(s, C_LOG_DATE, e.logdate);
  putlimit(s, C_TIMEOUT, e.timeout, "  %-5s", "none", true);
  putlimit(s, C_ALLOWED, e.fails, "  %-10s", "infinite", false);
  n = std::snprintf(b, sizeof b, "%i", static_cast<int>(e.strikes));
  putc(s, C_STRIKES, b, static_cast<size_t>(n));
  return 0;
}

// ACLS: each library of the walk (the library set narrowing it) in turn, the records of its ACL store that
// the connection may see, those the member set keeps. A library without a readable store gives no rows.
hs_rc_t p_acls(sql_stmtctx_t *ctx, sqxsob_t *st) {
  sqx_step_t *s = t_step;
  const bool trace = sqltrace(ctx, "xsob$") != 0;
  for (;;) {
    while (st->acl != nullptr && st->aclpos < st->nacl) {
      const sqxsob_aclent_t &e = st->acl[st->aclpos++];
      if (st->memset.count > 0) {
        const bool excl = st->memset.excl != 0;
        // The same rule as in sqxsob_setmem: ignore letter case when including, compare exactly
        // when excluding.
        if (inset(st->memset, e.memname, e.memlen, !excl) == excl) continue;
      }
      const char *lib = std::memcmp(st->libref, "        ", 8) == 0 ? xhldef() : st->libref;
      putf(s, C_LIBNAME, lib, 8);
      putc(s, C_MEMNAME, e.memname, static_cast<size_t>(e.memlen));
      putf(s, C_MEMTYPE, e.memtype, 8);
      if (e.namelen > 0) putc(s, C_NAME, e.name, static_cast<size_t>(e.namelen));
      putf(s, C_OWNER, e.owner, 8);
      putf(s, C_GROUP, e.group, 8);
      char text[56];
      // The two texts differ in layout: the default rights have a blank between their entries, the
      // group rights none.
      sqxsob_acstext(e.defacs, 1, text);
      putc(s, C_DEFACS, text, sizeof text);
      sqxsob_acstext(e.grpacs, 0, text);
      putc(s, C_GRPACS, text, sizeof text);
      return 0;
    }
    freeacl(st);
    const hs_rc_t rc = nextlib(ctx, st);
    if (rc != 0) return rc;
    // Without a path there is no place to look for a store, and without the callback no means to
    // read one; either way the library is passed over.
    if (g_supv.acllist == nullptr || st->pathlen <= 0) continue;
    sqxsob_aclent_t *list = nullptr;
    int32_t n = 0;
    const hs_rc_t lrc = g_supv.acllist(st->path, st->pathlen, st->acldir, st->acldirlen, ctx->usertoken, &list, &n);
    ++st->lists;
    g_lists.fetch_add(1);
    if (trace) xpnote("sob: acls %.8s rc=%x n=%d", st->libref, static_cast<unsigned>(lrc), n);
    // A store that cannot be read skips this library and not the whole table. A list returned
    // along with the error is still freed.
    if (lrc != 0) {
      if (list != nullptr && g_supv.aclfree != nullptr) g_supv.aclfree(list);
      continue;
    }
    st->acl = list;
    st->nacl = list != nullptr ? n : 0;
    st->aclpos = 0;
  }
}

hs_rc_t p_sysinfo(sql_stmtctx_t *, sqxsob_t *st) {
  // The table has exactly one row per open. done is cleared in doopen, so a reopened step gives
  // the row again.
  if (st->done) return 1;
  st->done = 1;
  sqx_step_t *s = t_step;
  utsname u{};
  if (uname(&u) == 0) {
    // Just the first two numbers of the release are shown: "5.15.0-generic" becomes 5.15. A
    // release that does not start with a number is shown as 0.0.
    int major = 0, minor = 0;
    (void)std::sscanf(u.release, "%d.%d", &major, &minor);
    char os[96];
    const int n = std::snprintf(os, sizeof os, "%s %d.%d", u.sysname, major, minor);
    putc(s, C_SYS_OS, os, static_cast<size_t>(n > 0 ? n : 0));
  }
  char host[256] = {};
  // The call is given one byte less than the zeroed buffer holds, so a name that fills it still
  // ends in a zero byte.
  if (gethostname(host, sizeof host - 1) == 0) putz(s, C_SYS_NAME, host);
  putz(s, C_SYS_VORN, "VORN 5.2 ");
  return 0;
}

// A table number without a producer gets p_none, so its first fetch reports the end instead of an
// error. The result is never null, which lets the fetch treat a null st->prod as a step that was
// not opened.
sqxsob_prod_t producer(int32_t code) {
  switch (code) {
    case 1: return p_members;
    case 2: return p_tables;
    case 3: return p_views;
    case 6: return p_columns;
    case 10: return p_indexes;
    case 14: return p_tesbs;
    case 15: return p_acls;
    case 16: return p_pwdb;
    case 17: return p_clusters;
    case 18: return p_sysinfo;
    default: return p_none;
  }
}

// A conjunct that uses LIBNAME, MEMNAME or MEMTYPE and no other column joins the lib-member expression.
void addlibmem(sqxsob_t *st, const sql_node_t *c) {
  const int32_t bits = sqxsob_bits(c);
  if (c == nullptr || bits == 0 || (bits & ~7) != 0) return;
  // Conditions beyond the array's size are dropped without harm: this test is a short-cut, and the
  // complete condition is evaluated again on the finished row. Constants, with bits 0, are not
  // taken either.
  if (st->nlibmem < static_cast<int32_t>(sizeof st->libmem / sizeof st->libmem[0])) st->libmem[st->nlibmem++] = const_cast<sql_node_t *>(c);
}

void doopen(sqx_step_t *s, sql_node_t *node, sqxsob_t *st) {
  sql_stmtctx_t *ctx = s->stepctx;
  st->leaf = sqtchild(node, 1);
  st->where = sqtchild(node, 2);
  st->tabcode = st->leaf != nullptr && st->leaf->code == SQL_SOBT ? st->leaf->sobt.dictno : 0;
  // Frees what an earlier scan left behind, so a reopen works without a close in between. On the
  // first open this runs on a block where only align has been set, so the block's pointers must be
  // null from its allocation.
  release(st);
  st->libcur = nullptr;
  st->libstate = 0;
  st->libpos = 0;
  st->done = 0;
  s->eof = 0;
  std::memset(&st->cur, 0, sizeof st->cur);
  st->selbits = 0;
  for (int32_t i = 0; i < s->noutcols; ++i) {
    const auto *sym = static_cast<const sql_sym_t *>(s->outcols[i].sym);
    const int32_t id = colid(sym);
    if (id == 0 && sym != nullptr && sym->kind != SYM_DICT) xpnote("SYM_SOB, not!");
    if (id != 0) st->selbits |= idbit(id);
  }
  const bool trace = sqltrace(ctx, "xsob$") != 0;
  if (trace) {
    xpnote("sob: do this dictionary table, selvar=%x.", static_cast<unsigned>(st->selbits));
    sqltprint(ctx, node);
  }
  st->libset = sqxsob_set_t{};
  st->memset = sqxsob_set_t{};
  st->nlibmem = 0;
  st->self = s;
  // The short-cuts read the step's own WHERE, or else the condition of a filter right above the step, which
  // tests every row itself: a conjunct on LIBNAME or MEMNAME only narrows the walk to rows it keeps anyway.
  const sql_node_t *cuts = st->where;
  if (cuts == nullptr && s->parent != nullptr && s->parent->stepnode != nullptr &&
      s->parent->stepnode->code == SQL_FIL && sqtchild(s->parent->stepnode, 1) == node)
    cuts = sqtchild(s->parent->stepnode, 2);
  // The conditions must be evaluated in the step they belong to, which is the parent when they
  // were taken from the filter above.
  st->libmemstep = cuts == st->where ? s : s->parent;
  if (cuts != nullptr) {
    // The condition's columns count as used, so that TABLES opens a member when the WHERE needs
    // more than its name even though the select list does not.
    st->selbits |= sqxsob_bits(cuts);
    if (trace) xpnote("sob: inter_where finds....");
    // Each part of an AND has to hold by itself, so each may narrow the walk. An OR gives nothing:
    // in LIBNAME = 'A' OR MEMNAME = 'B' a row outside library A can still qualify. Any other
    // condition is treated as a single conjunct.
    if (cuts->code == SQL_LAND) {
      for (int32_t i = 0; i < cuts->nkids; ++i) {
        if (trace) xpnote("sob: do_and");
        takeset(st, sqtchild(cuts, i));
        addlibmem(st, sqtchild(cuts, i));
      }
    } else if (cuts->code == SQL_LOR) {
      if (trace)
        for (int32_t i = 0; i < cuts->nkids; ++i) xpnote("sob: do_or");
    } else {
      takeset(st, cuts);
      addlibmem(st, cuts);
    }
    if (trace) {
      xpnote("sob: libset excl=%d i,n=%d,%d", st->libset.excl, st->libset.first, st->libset.count);
      xpnote("sob: memset excl=%d i,n=%d,%d", st->memset.excl, st->memset.first, st->memset.count);
      xpnote("sob: libmem tree is");
      for (int32_t i = 0; i < st->nlibmem; ++i) sqltprint(ctx, st->libmem[i]);
    }
  }
  // Of the tables, number 1 alone shows empty libraries, and numbers 2 and 6 restrict an "ALL"
  // listing to DATA and VIEW members.
  st->listempty = st->tabcode == 1;
  st->dataview = st->tabcode == 2 || st->tabcode == 6;
  st->prod = producer(st->tabcode);
}

}  // namespace

// The step's entry point. INIT creates the state, OPEN and REOPN start a fresh walk, GETREC gives
// one row, CLOSE frees what the walk holds and TERM also forgets the state. Outside GETREC the
// caller's last code is handed back unless the state is missing at open.
hs_rc_t sqxsob(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<sqxsob_t *>(s->opstate);
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      if (st == nullptr) st = static_cast<sqxsob_t *>(sqlalloc(ctx, sizeof(sqxsob_t), 0));
      s->opstate = st;
      // Read once at INIT, so a change of the option shows after the next INIT and not at a
      // reopen.
      st->align = (ctx->opts.optflags2 & kAlignBit) != 0 ? 1 : 0;
      return last;
    case SQX_OPEN:
    case SQX_REOPN:
      if (st == nullptr) return SQX_RC_BUG;
      doopen(s, node, st);
      return last;
    case SQX_GETREC: {
      if (st == nullptr || st->prod == nullptr) return SQX_RC_BUG;
      // The end is remembered, so fetching again after the last row does not call the producer.
      if (s->eof) return SQX_RC_EOF;
      for (;;) {
        setmiss(s);
        // Producers take only the context and the state, so the step reaches them through t_step.
        // It is cleared right after the call and must not be relied on outside one.
        t_step = s;
        const hs_rc_t rc = st->prod(ctx, st);
        t_step = nullptr;
        if (rc != 0) {
          // Only 1 is the normal end. Errors and a stop go back to the caller without marking the
          // step as finished.
          if (rc == 1) s->eof = 1;
          return rc;
        }
        if (sqltrace(ctx, "xsob$") != 0) {
          xpnote("sob: output buffer.");
          for (int32_t i = 0; i < s->noutcols && i < 5; ++i) {
            const sqx_colent_t &c = s->outcols[i];
            if (c.type == 2) xpnote("  '%.*s'", static_cast<int>(c.length < 64 ? c.length : 64), s->outrec + c.offset);
          }
        }
        const int32_t w = st->where != nullptr ? sqxcgeval(s, st->where) : 0;
        if (w == SQXFALSE) {
          // Cancellation is looked at after a rejected row, because a WHERE that rejects
          // everything would otherwise keep this loop running through the whole walk without
          // returning to the caller.
          if (ctx->cancel.load(std::memory_order_acquire) == SQL_CANCEL_ASKED) return w;
          continue;
        }
        return w;
      }
    }
    case SQX_CLOSE:
      // The state block itself stays in opstate, so the step can be opened again without another
      // INIT.
      if (st != nullptr) release(st);
      return last;
    case SQX_TERM:
      if (st != nullptr) release(st);
      s->opstate = nullptr;
      return last;
    default:
      return last;
  }
}
