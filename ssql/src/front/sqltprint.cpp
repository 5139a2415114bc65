// The statement tree print over the server print lines: the branch bars of the levels being printed live in
// the context's line buffer, each level ten columns right of its parent; leaves add their own values, and
// option texts and pass-through texts are masked before they are printed.
#include "sqltprint.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "hsutil.h"
#include "optmask.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

// The last column a bar can take. The buffer is allocated one byte longer, and index 255 holds its
// terminator.
constexpr int32_t kLine = 255;
constexpr int32_t kStep = 10;

// The settings of one print, worked out once in sqltprint and handed down the recursion. The
// column and the bars are kept in ctx instead, so the levels share them.
struct tpr_t {
  sql_stmtctx_t *ctx;
  bool generic;
  bool detail;
  bool tags;
};

// A NUL-terminated copy of a text of a given length, cut to the buffer.
const char *cstr(char *buf, size_t cap, const char *text, int64_t len) {
  // A null text or a length of zero or less gives an empty string. As buf is returned, the call
  // can stand inside an argument list, but two calls in one list need two buffers, hence a and b
  // in leafpart.
  if (text == nullptr || len <= 0) {
    buf[0] = '\0';
    return buf;
  }
  size_t n = static_cast<size_t>(len) < cap - 1 ? static_cast<size_t>(len) : cap - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  return buf;
}

void putaddr(const void *p) {
  char b[32];
  std::snprintf(b, sizeof b, "<0x%" PRIxPTR ">", reinterpret_cast<uintptr_t>(p));
  xpputs("%s", b);
}

void bar(tpr_t &t, int32_t column, char c) {
  // Columns count from 1 while the buffer counts from 0. A column outside the buffer is dropped
  // silently, so a deep tree loses bars but never writes over the terminator.
  if (column >= 1 && column <= kLine) t.ctx->prtline[column - 1] = c;
}

// Address, attached record, value type and table set before the bars.
void prefix(tpr_t &t, const sql_node_t *n) {
  // A null node is accepted here, since nodeprint prints a line for an empty child too. The
  // generic form leaves out addresses, which differ from run to run.
  if (!t.generic) putaddr(n);
  if (t.detail) {
    // The generic form tells only whether a record is attached.
    const void *d = n == nullptr ? nullptr : n->data;
    if (t.generic && d != nullptr) d = reinterpret_cast<const void *>(1);
    xpmsgid(SQL_MSGGROUP, 566, d);
    xpmsgid(SQL_MSGGROUP, 567, n == nullptr ? 0 : static_cast<int32_t>(n->vtype));
  }
  if (t.tags) xpmsgid(SQL_MSGGROUP, 568, n == nullptr ? int64_t{0} : n->tabset);
}

void putnum(double v) {
  // Missing values are caught before the numeric message gets to format them.
  if (hsismiss(v))
    xpputs("(<NaN>)");
  else
    xpmsgid(SQL_MSGGROUP, 557, v);
}

// Adds to a line that nodeprint has already begun and ends with xpputline afterwards, so no case
// here ends the line itself.
void leafpart(tpr_t &t, const sql_node_t *n) {
  char a[260], b[260];
  switch (n->code) {
    case SQL_NULL:
    case SQL_STAR:
    case SQL_USER:
      break;
    case SQL_NAME: {
      xpputs("--(");
      const char *text = nullptr;
      int32_t len = 0;
      sql_phasevec_t *pv = sqlphasevec();
      // The object's name comes through the phase vector. A null object, an unset entry, a failing
      // call or an empty name all end in *NONAME*, and the node's own name follows in either case.
      if (n->name.object != nullptr && pv->objname != nullptr && pv->objname(n->name.object, &text, &len) == 0 &&
          len > 0)
        xpmsgid(SQL_MSGGROUP, 569, len, cstr(a, sizeof a, text, len));
      else
        xpputs("*NONAME*");
      xpmsgid(SQL_MSGGROUP, 554, static_cast<int32_t>(n->name.namelen),
              cstr(b, sizeof b, n->name.name, n->name.namelen), n->name.seqno);
      break;
    }
    case SQL_ANAM:
      xpputs("--(");
      xpmsgid(SQL_MSGGROUP, 554, static_cast<int32_t>(n->name.namelen),
              cstr(b, sizeof b, n->name.name, n->name.namelen), n->name.seqno);
      break;
    case SQL_LITN:
      putnum(n->litn.value);
      switch (n->litn.kind) {
        case 1: xpputs(" DATE."); break;
        case 2: xpputs(" TIME."); break;
        case 3: xpputs(" DATETIME."); break;
        default: break;
      }
      break;
    case SQL_LITC:
    case SQL_LABL:
      xpmsgid(SQL_MSGGROUP, 558, n->litc.length, cstr(a, sizeof a, n->litc.text, n->litc.length));
      break;
    case SQL_TABL: {
      char lib[9];
      // The libref is eight characters with no terminator of its own, so it gets one in a ninth
      // byte.
      std::memcpy(lib, n->tabl.libref, 8);
      lib[8] = '\0';
      char opt[260];
      cstr(opt, sizeof opt, n->tabl.opttext, n->tabl.optlen);
      // Table options may carry passwords: their values are masked.
      char masked[260];
      optmask(opt, -1, masked, sizeof masked);
      // The length is measured on the masked text, not taken from optlen, which counts the
      // unmasked one.
      xpputs("[%8b].%*s opt='%*s'", lib, static_cast<int>(n->tabl.namelen),
             cstr(a, sizeof a, n->tabl.name, n->tabl.namelen), static_cast<int>(std::strlen(masked)), masked);
      if (!t.generic) {
        char d[40];
        std::snprintf(d, sizeof d, "<ds=0x%" PRIxPTR ">", reinterpret_cast<uintptr_t>(n->tabl.tabref));
        xpputs("%s", d);
      }
      break;
    }
    case SQL_SUBP:
      xpmsgid(SQL_MSGGROUP, 560, static_cast<int32_t>(n->subp.value));
      break;
    case SQL_SYM: {
      sql_phasevec_t *pv = sqlphasevec();
      // When the entry is set it prints the whole leaf, and this break leaves the switch. The
      // lines below serve only when it is not set.
      if (pv->symprint != nullptr) {
        pv->symprint(t.ctx, n, t.generic ? 1 : 0);
        break;
      }
      xpmsgid(SQL_MSGGROUP, 570, '?');
      if (n->symb.ref != 0) xpmsgid(SQL_MSGGROUP, 575, n->symb.ref);
      xpputs(")");
      break;
    }
    case SQL_JTAG:
      // Only the last decimal digit of the kind is shown: 12 prints as 2.
      xpmsgid(SQL_MSGGROUP, 561, n->jtag.kind % 10, n->jtag.preserved, static_cast<int32_t>(n->jtag.attr));
      break;
    case SQL_FMT:
      xpmsgid(SQL_MSGGROUP, 562, static_cast<int32_t>(n->fmt.namelen), cstr(a, sizeof a, n->fmt.name, n->fmt.namelen),
              static_cast<int32_t>(n->fmt.width), static_cast<int32_t>(n->fmt.decimals));
      break;
    case SQL_FUNC:
      xpputs("--(");
      xpmsgid(SQL_MSGGROUP, 554, static_cast<int32_t>(n->func.namelen),
              cstr(a, sizeof a, n->func.name, n->func.namelen), 0);
      break;
    case SQL_SOBT:
      xpmsgid(SQL_MSGGROUP, 617, static_cast<int32_t>(n->sobt.namelen),
              cstr(a, sizeof a, n->sobt.name, n->sobt.namelen), static_cast<int32_t>(n->sobt.aliaslen),
              cstr(b, sizeof b, n->sobt.alias, n->sobt.aliaslen), n->sobt.dictno);
      break;
    case SQL_EXTL: {
      // The option text may hold credentials: every character of it prints as 'X'.
      char o[260];
      cstr(o, sizeof o, n->extl.options, n->extl.optlen);
      // The text keeps its length, up to the 259 characters the buffer holds, but none of its
      // content.
      for (char *p = o; *p != '\0'; ++p) *p = 'X';
      char q[260];
      cstr(q, sizeof q, n->extl.query, n->extl.querylen);
      xpputs("(dbms=%*s[%*s] options=%*s query=%*s)", static_cast<int>(n->extl.dbmslen),
             cstr(a, sizeof a, n->extl.dbms, n->extl.dbmslen), static_cast<int>(n->extl.aliaslen),
             cstr(b, sizeof b, n->extl.alias, n->extl.aliaslen), static_cast<int>(std::strlen(o)), o,
             static_cast<int>(std::strlen(q)), q);
      break;
    }
    case SQL_EXTQ: {
      // A pass-through text is printed with its password values masked.
      char raw[260], masked[260];
      cstr(raw, sizeof raw, n->extq.text, n->extq.length);
      int32_t m = optmask(raw, -1, masked, sizeof masked);
      xpmsgid(SQL_MSGGROUP, 558, m, masked);
      break;
    }
    case 30:
      // A null array prints no values whatever the count says.
      for (int32_t i = 0; i < n->nums.count && n->nums.values != nullptr; ++i) putnum(n->nums.values[i]);
      xpputs(" ");
      break;
    case 31:
      for (int32_t i = 0; i < n->texts.count && n->texts.texts != nullptr; ++i)
        xpmsgid(SQL_MSGGROUP, 558, n->texts.width,
                cstr(a, sizeof a, n->texts.texts + static_cast<int64_t>(i) * (n->texts.width + 1), n->texts.width));
      xpputs(" ");
      break;
    default:
      xpmsgid(SQL_MSGGROUP, 563, static_cast<int32_t>(n->name.namelen),
              cstr(a, sizeof a, n->name.name, n->name.namelen));
      break;
  }
}

// Prints the tree sideways: the first child above its parent, the others below. br tells the place
// among the siblings: '/' first, '\' last, '-' between them or the root. A '/' child sets the bar
// left of its column after its own line, and a '\' child clears it before its own.
void nodeprint(tpr_t &t, const sql_node_t *n, char br, bool root) {
  sql_stmtctx_t *ctx = t.ctx;
  if (!root) {
    // The return comes before the column is moved, so prtcol stays balanced. Siblings start from
    // the same prtcol and are cut off together, so none leaves a bar behind for another to clear.
    if (ctx->prtcol > SQT_PRINTCOLS) {
      xpmsg(SQL_MSGGROUP, 555, br);
      return;
    }
    ctx->prtcol += kStep;
  }
  int32_t col = ctx->prtcol;
  if (n == nullptr) {
    if (br == '\\') bar(t, col - 1, ' ');
    prefix(t, n);
    xpmsg(SQL_MSGGROUP, 556, col - 1, ctx->prtline, br);
    if (br == '/') bar(t, col - 1, '|');
  } else if (!sqtisleaf(n)) {
    int32_t nk = n->nkids;
    // This must run before the bar is cleared: lines above a last child still lie between it and
    // its parent, so they need the parent's bar.
    if (nk > 0) nodeprint(t, sqtchild(n, 0), '/', false);
    if (br == '\\') bar(t, col - 1, ' ');
    // An only child is printed as '/', so it sets a bar at its column - 1, which is col + 9 here.
    // No '\' sibling follows to clear it, so the parent does.
    if (nk == 1) bar(t, col + 9, ' ');
    prefix(t, n);
    char name[16];
    const char *cn = sqlcodename(ctx, n->code);
    size_t len = strnlen(cn, 6);
    std::memcpy(name, cn, len);
    // The tag goes in as two hex digits, its low eight bits, and an 'x', only after names shorter
    // than four characters. A two-letter name with tag 26 gets "1Ax" and then three dashes to fill
    // eight places.
    if (n->tagno != 0 && len < 4) {
      static const char hex[] = "0123456789ABCDEF";
      name[len++] = hex[(n->tagno >> 4) & 0xF];
      name[len++] = hex[n->tagno & 0xF];
      name[len++] = 'x';
    }
    while (len < 8) name[len++] = '-';
    name[len] = '\0';
    // Eight characters are copied without the terminator. Children printed below overwrite them.
    std::memcpy(ctx->namebuf, name, 8);
    xpmsg(SQL_MSGGROUP, 564, col - 1, ctx->prtline, br, name);
    if (br == '/') bar(t, col - 1, '|');
    // With three children the marks run '/', '-', '\'; with two, the second is already the '\'
    // that clears the bar.
    for (int32_t i = 1; i < nk; ++i) nodeprint(t, sqtchild(n, i), i == nk - 1 ? '\\' : '-', false);
  } else {
    if (br == '\\') bar(t, col - 1, ' ');
    prefix(t, n);
    xpmsgid(SQL_MSGGROUP, 577, col - 1, ctx->prtline, br, sqlcodename(ctx, n->code));
    if (br == '/') bar(t, col - 1, '|');
    leafpart(t, n);
    xpputline();
  }
  if (!root) ctx->prtcol -= kStep;
}

}  // namespace

int32_t sqltprint(sql_stmtctx_t *ctx, const sql_node_t *root) {
  tpr_t t{ctx, false, false, false};
  int64_t f = ctx->opts.optflags;
  t.generic = (f & SQL_OPT_GENERIC) != 0 || sqltrace(ctx, "$generic") != 0;
  // TRACE and VERBOSE count only together, while UTIL or the trace option is enough alone. Detail
  // also turns on the table sets.
  t.detail = (f & (SQL_OPT_TRACE | SQL_OPT_VERBOSE)) == (SQL_OPT_TRACE | SQL_OPT_VERBOSE) || (f & SQL_OPT_UTIL) != 0 ||
             sqltrace(ctx, "treedetail") != 0;
  t.tags = t.detail || sqltrace(ctx, "treetags") != 0;
  // The node names are looked up through ctx, so the code table is swapped for the print and must
  // be put back before the return.
  const void *saved = ctx->codetab;
  ctx->codetab = sqlcodenames;
  if (ctx->prtline == nullptr) ctx->prtline = static_cast<char *>(sqlalloc(ctx, kLine + 1, 0));
  // The buffer stays with the context and is reused, so it is blanked each time to drop the bars
  // of an earlier print.
  std::memset(ctx->prtline, ' ', kLine);
  ctx->prtline[kLine] = '\0';
  xpdest(-1);
  // The root stands in column 1, its children in 11 with their bar in column 10, and the next
  // level in 21.
  ctx->prtcol = 1;
  nodeprint(t, root, '-', true);
  xpputs("%n");
  int32_t rc = xpdest(0);
  ctx->codetab = saved;
  return rc;
}
