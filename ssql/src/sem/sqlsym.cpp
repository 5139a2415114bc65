// Symbols: the constructors of the nine symbol kinds, the symbol tree's order, the DICTIONARY column texts
// and the tree print's part of a SYM leaf.
#include "sqlsym.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sqlcoldesc.h"
#include "sqltprint.h"
#include "sqtedit.h"
#include "xkcat.h"
#include "xmkpool.h"
#include "xpline.h"
#include "zbtext.h"

namespace {

constexpr int32_t kMsgNoTabref = 304;
constexpr int32_t kDictGroup = 5;

int16_t len16(int32_t n, int32_t cap) { return static_cast<int16_t>(n < 0 ? 0 : (n > cap ? cap : n)); }

// Each constructor follows one path: newsym, then the name, ordinal, table bit, type and formats,
// then enter last. The order matters because enter compares the finished record with those in the
// tree and may free it, so nothing may be written to s afterwards.
sql_sym_t *newsym(sql_stmtctx_t *ctx, int16_t kind) {
  auto *s = static_cast<sql_sym_t *>(sqlalloc(ctx, sizeof(sql_sym_t), 0));
  s->kind = kind;
  return s;
}

void setname(sql_sym_t *s, const char *name, int32_t len) {
  // Names are cut to 32 characters and stored without a terminator, so every reader must go by
  // namelen. A negative length counts as 0.
  s->namelen = len16(len, 32);
  if (name != nullptr && s->namelen > 0) std::memcpy(s->name, name, static_cast<size_t>(s->namelen));
}

// Splits a signed type-length: -8 becomes type 1 with length 8, and 12 becomes type 2 with length
// 12. Zero leaves both fields as they were.
void settype(sql_sym_t *s, int32_t typelen) {
  if (typelen < 0) {
    s->type = 1;
    s->length = static_cast<int16_t>(-typelen);
  } else if (typelen > 0) {
    s->type = 2;
    s->length = static_cast<int16_t>(typelen);
  }
}

// Reverses settype for the node's vtype, so a numeric symbol of length 8 gives -8. A row
// identifier has type 0 and gives its length as a positive number.
int32_t typelenof(const sql_sym_t *s) { return s->type == 1 ? -s->length : s->length; }

// A blank descriptor name of length 0.
void blankfmt(sql_fmtdesc_t *f) {
  std::memset(f->name, ' ', sizeof f->name);
  f->namelen = 0;
}

// A name of at most 32 characters into a descriptor, blank padded, trimmed of trailing blanks.
void fmtname(sql_fmtdesc_t *f, const char *text, int32_t len) {
  blankfmt(f);
  // The length is limited to 0..32 before trimming, so text past the 32nd character is not read. A
  // wholly blank name gives n = 0 and leaves the blank descriptor.
  const int32_t n = zlentrim(text, len16(len, 32));
  if (n > 0) std::memcpy(f->name, text, static_cast<size_t>(n));
  f->namelen = static_cast<int16_t>(n);
}

// The label: with length 0 one blank of length 0; otherwise the text trimmed, when anything is left.
void setlabel(sql_stmtctx_t *ctx, sql_sym_t *s, const char *text, int32_t len) {
  // Null text leaves the symbol without a label, unlike length 0, which stores a one-blank label
  // of length 0.
  if (text == nullptr) return;
  if (len <= 0) {
    s->label = static_cast<char *>(sqlalloc(ctx, 2, 0));
    s->label[0] = ' ';
    s->labellen = 0;
    return;
  }
  // The cap of 0x7fff (32767) keeps the length within the 16-bit labellen.
  const int32_t n = zlentrim(text, len > 0x7fff ? 0x7fff : len);
  if (n <= 0) return;
  s->label = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(n) + 1, 0));
  std::memcpy(s->label, text, static_cast<size_t>(n));
  s->labellen = static_cast<int16_t>(n);
}

int32_t sign(int64_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Turns the node into the SYM node of the symbol (all its fields cleared first).
void symleaf(sql_node_t *node, sql_sym_t *s, int outer) {
  // Clearing wipes the name, sequence number and table set the node held, so a constructor must
  // read all it needs from a name node before it calls enter.
  std::memset(static_cast<void *>(node), 0, sizeof *node);
  node->code = SQL_SYM;
  node->tabset = static_cast<int64_t>(s->tabbit);
  node->vtype = static_cast<int16_t>(typelenof(s));
  node->symb.sym = s;
  node->symb.length = s->length;
  node->symb.type = s->type;
  // The outer mark belongs to this leaf and not to the symbol, so inner and outer references to
  // one column can share a symbol.
  if (outer) node->symb.ref |= SQL_SYMREF_OUTER;
}

// Enters the symbol into the context's tree: an equal symbol present is kept and the new record freed.
// A newly entered symbol with a format or informat name that begins with a zero byte gets eight blanks.
sql_sym_t *enter(sql_stmtctx_t *ctx, sql_sym_t *s, sql_node_t *node, int outer) {
  // When an equal symbol exists, in points to it and s is discarded, so callers must go on with
  // the returned pointer. The label and formats of the symbol already present stay, and those
  // given in the new call are lost.
  auto *in = static_cast<sql_sym_t *>(sqlntadd(&ctx->symtree, s, 0, 1, sqlsymcmp));
  if (in != s) {
    // The label has its own allocation and must be freed before the record that holds its pointer.
    if (s->label != nullptr) xmkfree(ctx->stmtpool, s->label, -1);
    xmkfree(ctx->stmtpool, s, -1);
  } else {
    if (s->format.name[0] == '\0') std::memset(s->format.name, ' ', 8);
    if (s->informat.name[0] == '\0') std::memset(s->informat.name, ' ', 8);
  }
  if (node != nullptr) symleaf(node, in, outer);
  return in;
}

// Numbers start one above the current symcount. The kinds numbered here are compared by ordinal,
// so each call to such a constructor makes a distinct symbol, even for the same arguments.
int32_t nextseq(sql_stmtctx_t *ctx) { return ++ctx->symcount; }

// The name of a name node: its length, or the length of its terminated text when that is 0 (stored back).
int32_t nodenamelen(sql_node_t *n) {
  // The scan stops at the end of the array, so a name that fills it without a terminator is still
  // measured correctly.
  if (n->name.namelen == 0) n->name.namelen = static_cast<int16_t>(strnlen(n->name.name, sizeof n->name.name));
  return n->name.namelen;
}

// Format, informat and label of a DICTIONARY column from its text "%format informat label" (or a label
// alone).
void dicttext(sql_stmtctx_t *ctx, sql_sym_t *s, int32_t msgno) {
  const char *text = nullptr;
  int32_t len = 0;
  // If the message cannot be fetched or is empty, the symbol keeps the blank formats set by the
  // caller and gets no label.
  if (xkgmsg(kDictGroup, msgno, &text, &len) != 0 || text == nullptr || len <= 0) return;
  int32_t at = 0;
  // For "%$8. $8. Name" the format is the text at 1 to 3, the informat that at 5 to 7, and the
  // label starts at 9. A whole word goes into the descriptor's name, and width and decimals are
  // not set here. "%  Label" gives two blank formats and the label.
  if (text[0] == '%') {
    int32_t a = 1, e = a;
    while (e < len && text[e] != ' ') ++e;
    fmtname(&s->format, text + a, e - a);
    a = e < len ? e + 1 : len;
    e = a;
    while (e < len && text[e] != ' ') ++e;
    fmtname(&s->informat, text + a, e - a);
    // The label starts after the blank that follows the informat.
    at = e + 1 < len ? e + 1 : len;
  }
  const int32_t rest = zlentrim(text + at, len - at);
  if (rest > 0) setlabel(ctx, s, text + at, rest);
}

}  // namespace

int32_t sqlsymcmp(const void *probe, const void *node, int32_t, int32_t keyoff) {
  const auto *a = static_cast<const sql_sym_t *>(probe);
  const auto *b = static_cast<const sql_sym_t *>(node);
  // Kind is compared first, so the union members read further down are of the same kind in both
  // records.
  if (a->kind != b->kind) return a->kind < b->kind ? -1 : 1;
  int c;
  if (a->namelen == b->namelen) {
    c = std::memcmp(a->name, b->name, static_cast<size_t>(a->namelen));
  } else {
    // Names of different length are compared padded with blanks, so "AB" and "AB  " are equal. The
    // 32-byte buffers rely on the cap in setname.
    char x[32], y[32];
    std::memset(x, ' ', sizeof x);
    std::memset(y, ' ', sizeof y);
    std::memcpy(x, a->name, static_cast<size_t>(a->namelen));
    std::memcpy(y, b->name, static_cast<size_t>(b->namelen));
    c = std::memcmp(x, y, sizeof x);
  }
  if (c != 0) return c < 0 ? -1 : 1;
  switch (a->kind) {
    case SYM_VAR:
      // A column without a table reference has no table bit to compare, so a message naming it is
      // issued and the two symbols count as equal.
      if (a->var.tabref == nullptr || b->var.tabref == nullptr) {
        char n[33];
        std::memcpy(n, a->name, static_cast<size_t>(a->namelen));
        n[a->namelen] = '\0';
        xpmsg(SQL_MSGGROUP, kMsgNoTabref, static_cast<int32_t>(a->namelen), static_cast<const char *>(n));
        return 0;
      }
      // Columns of the same name stay apart by table: bits 1 and 4 give -1. The subtraction is
      // done in 64 bits because the difference of two 32-bit values can overflow 32 bits.
      return sign(static_cast<int64_t>(a->var.tabref->tabbit) - b->var.tabref->tabbit);
    case SYM_DICT:
      return sign(static_cast<int64_t>(a->dict.tabno) - b->dict.tabno);
    case SYM_ASGN:
      // With keyoff zero or negative, named expressions match by name alone, whatever their
      // sequence numbers. With a positive keyoff, the same name with numbers 3 and 7 is two
      // symbols.
      if (keyoff <= 0) return 0;
      return sign(static_cast<int64_t>(a->ordinal) - b->ordinal);
    default:
      return sign(static_cast<int64_t>(a->ordinal) - b->ordinal);
  }
}

sql_sym_t *sqlsymvar(sql_stmtctx_t *ctx, sql_node_t *node, const char *name, int32_t namelen, int32_t ordinal,
                     sql_tabref_t *tabref, int32_t typelen, xv_var_t *col) {
  sql_sym_t *s = newsym(ctx, SYM_VAR);
  setname(s, name, namelen);
  // The sign only says whether the reference is outer: -3 is stored as 3, and the leaf gets the
  // outer mark at the end.
  s->ordinal = ordinal < 0 ? -ordinal : ordinal;
  s->tabbit = tabref != nullptr ? tabref->tabbit : 0;
  settype(s, typelen);
  s->var.tabref = tabref;
  s->var.col = col;
  if (col != nullptr) {
    fmtname(&s->format, col->desc[0], 32);
    // aw holds two pairs: width and decimals of the format in 0 and 1, those of the informat in 2
    // and 3.
    s->format.width = col->aw[0];
    s->format.decimals = col->aw[1];
    fmtname(&s->informat, reinterpret_cast<const char *>(col->raw), 32);
    s->informat.width = col->aw[2];
    s->informat.decimals = col->aw[3];
  } else {
    blankfmt(&s->format);
    blankfmt(&s->informat);
  }
  return enter(ctx, s, node, ordinal < 0);
}

sql_sym_t *sqlsymtmp(sql_stmtctx_t *ctx, sql_node_t *namenode, sql_node_t *expr, const char *label,
                     int32_t labellen, const sql_fmtdesc_t *format, const sql_fmtdesc_t *informat, int32_t reqlen) {
  sql_sym_t *s = newsym(ctx, SYM_ASGN);
  setname(s, namenode->name.name, nodenamelen(namenode));
  const int32_t seq = namenode->name.seqno;
  s->ordinal = seq < 0 ? -seq : seq;
  const int32_t typelen = expr != nullptr ? expr->vtype : 0;
  s->tabbit = expr != nullptr ? static_cast<int32_t>(expr->tabset) : 0;
  settype(s, typelen);
  // Only character expressions take the requested length. For a character expression of length 20
  // and a request of 8, length becomes 8 while tmp.typelen keeps 20.
  if (s->type == 2 && reqlen != 0 && reqlen != s->length) s->length = static_cast<int16_t>(reqlen);
  s->tmp.reqlen = reqlen;
  s->tmp.expr = expr;
  s->tmp.typelen = typelen;
  if (format != nullptr)
    s->format = *format;
  else
    blankfmt(&s->format);
  if (informat != nullptr)
    s->informat = *informat;
  else
    blankfmt(&s->informat);
  setlabel(ctx, s, label, labellen);
  return enter(ctx, s, namenode, seq < 0);
}

sql_sym_t *sqlsymagg(sql_stmtctx_t *ctx, sql_node_t *node, int32_t code, int32_t parm2, sql_sym_t *src,
                     int32_t typelen, int32_t tabbit) {
  sql_sym_t *s = newsym(ctx, SYM_AGGR);
  setname(s, sqltmpname(ctx, 'G'), SQL_TMPNAMELEN);
  s->ordinal = nextseq(ctx);
  settype(s, typelen);
  s->agg.src = src;
  s->agg.code = code;
  // The function number is the low byte of the code word; agg.code keeps the whole word. Code
  // 0x105 gives 5, so parm2 is stored as 0, since DISTINCT cannot change a largest or smallest
  // value.
  const int32_t fn = code & 0xff;
  s->agg.parm2 = fn == 5 || fn == 6 ? 0 : parm2;
  s->tabbit = src != nullptr ? src->tabbit : tabbit;
  blankfmt(&s->format);
  blankfmt(&s->informat);
  return enter(ctx, s, node, 0);
}

sql_sym_t *sqlsymstar(sql_stmtctx_t *ctx, sql_node_t *node, sql_sym_t *src, int32_t count) {
  sql_sym_t *s = newsym(ctx, SYM_STAR);
  if (src != nullptr) {
    setname(s, src->name, src->namelen < 8 ? src->namelen : 8);
    s->tabbit = src->tabbit;
  } else {
    setname(s, "*(VSTAR)", 8);
  }
  s->ordinal = nextseq(ctx);
  s->star.src = src;
  s->star.count = count;
  blankfmt(&s->format);
  blankfmt(&s->informat);
  return enter(ctx, s, node, 0);
}

sql_sym_t *sqlsymrid(sql_stmtctx_t *ctx, sql_node_t *node, sql_tabref_t *tabref) {
  sql_sym_t *s = newsym(ctx, SYM_RID);
  setname(s, "#RID_PTR", 8);
  s->ordinal = nextseq(ctx);
  s->tabbit = tabref != nullptr ? tabref->tabbit : 0;
  // The length is set directly and settype is not called, because a row identifier is neither
  // numeric nor character.
  s->length = static_cast<int16_t>(tabref != nullptr ? tabref->ridlen : 0);
  s->var.tabref = tabref;
  blankfmt(&s->format);
  blankfmt(&s->informat);
  return enter(ctx, s, node, 0);
}

sql_sym_t *sqlsymcount(sql_stmtctx_t *ctx) {
  sql_sym_t *s = newsym(ctx, SYM_COUNT);
  setname(s, "#COUNT  ", 8);
  s->ordinal = nextseq(ctx);
  s->type = 2;
  s->length = 1;
  blankfmt(&s->format);
  blankfmt(&s->informat);
  return enter(ctx, s, nullptr, 0);
}

sql_sym_t *sqlsymcalc(sql_stmtctx_t *ctx, sql_node_t *namenode, int32_t typelen, void *source, void *datum,
                      int32_t code) {
  sql_sym_t *s = newsym(ctx, SYM_CALC);
  setname(s, namenode->name.name, nodenamelen(namenode));
  s->ordinal = nextseq(ctx);
  // The table set is narrowed to 32 bits, and is read here because enter clears the name node.
  s->tabbit = static_cast<int32_t>(namenode->tabset);
  settype(s, typelen);
  s->calc.src = source;
  s->calc.datum = datum;
  s->calc.code = code;
  // For length 12 the buffer has 28 bytes: the length at 0 and at 2, the pointer at 8 and the
  // value from 16. Numeric items get no buffer here.
  if (s->type == 2) {
    // The length twice, then a pointer to the bytes that follow the 16-byte header.
    auto *b = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(s->length) + 16, 0));
    std::memcpy(b, &s->length, 2);
    std::memcpy(b + 2, &s->length, 2);
    char *bytes = b + 16;
    std::memcpy(b + 8, &bytes, sizeof bytes);
    s->calc.valbuf = b;
  }
  blankfmt(&s->format);
  blankfmt(&s->informat);
  return enter(ctx, s, namenode, 0);
}

sql_sym_t *sqlsymdict(sql_stmtctx_t *ctx, sql_node_t *node, const sql_dictcol_t *entry, int32_t tabbit,
                      int32_t tabno, int outer) {
  sql_sym_t *s = newsym(ctx, SYM_DICT);
  setname(s, entry->name, zlentrim(entry->name, entry->namelen < 8 ? entry->namelen : 8));
  // The column number is kept but not compared: equal names are told apart by tabno, so one column
  // read through two table references gives two symbols.
  s->ordinal = entry->colno;
  s->tabbit = tabbit;
  settype(s, entry->typelen);
  s->dict.msgno = entry->msgno;
  s->dict.tabno = tabno;
  blankfmt(&s->format);
  blankfmt(&s->informat);
  // This must follow the blanking, which would otherwise erase the format names taken from the
  // text.
  dicttext(ctx, s, entry->msgno);
  return enter(ctx, s, node, outer);
}

sql_sym_t *sqlsymcol(sql_stmtctx_t *ctx, sql_node_t *node, sql_ptsrc_t *src, sql_ptcol_t *col, int outer) {
  sql_sym_t *s = newsym(ctx, SYM_PTCOL);
  setname(s, col->name, col->namelen);
  s->ordinal = col->colno;
  s->tabbit = src != nullptr ? src->tabbit : 0;
  s->type = static_cast<int16_t>(col->type);
  s->length = static_cast<int16_t>(col->length);
  s->format = col->format;
  s->informat = col->informat;
  // An empty label is skipped here, so a column without one does not get the one-blank label.
  if (col->labellen > 0) setlabel(ctx, s, col->label, col->labellen < 256 ? col->labellen : 256);
  s->pt.src = src;
  s->pt.col = col;
  return enter(ctx, s, node, outer);
}

// Always makes an inner reference; an outer mark already on the node is lost.
void sqlsymnode(sql_stmtctx_t *, sql_node_t *node, sql_sym_t *sym) { symleaf(node, sym, 0); }

void sqlsymprint(sql_stmtctx_t *, const sql_node_t *leaf, int generic) {
  static const char kLetters[] = "?VAGSRNFBE";
  const sql_sym_t *s = sqlsymof(leaf);
  if (s == nullptr) {
    xpmsgid(SQL_MSGGROUP, 570, '?');
    xpputs(")");
    return;
  }
  // The kind indexes the letters, so 1 prints V and 9 prints E. A kind out of range prints a
  // question mark and does not read past the string.
  const char letter = s->kind >= 0 && s->kind <= 9 ? kLetters[s->kind] : '?';
  xpmsgid(SQL_MSGGROUP, 570, letter);
  char b[40];
  // Generic output leaves out addresses, which can differ from run to run.
  if (!generic) {
    std::snprintf(b, sizeof b, "sym=<0x%" PRIxPTR ">", reinterpret_cast<uintptr_t>(s));
    xpputs("%s", b);
  }
  if (s->kind == SYM_VAR) {
    const sql_tabref_t *t = s->var.tabref;
    if (t == nullptr) {
      xpputs("*NONAME*");
    } else {
      // The alias is preferred to the table name. Neither is assumed to be terminated, so the
      // length limits the print.
      const char *n = t->aliaslen > 0 ? t->alias : t->name;
      const int32_t l = t->aliaslen > 0 ? t->aliaslen : t->namelen;
      std::snprintf(b, sizeof b, "%.*s.", static_cast<int>(l), n);
      xpputs("%s", b);
    }
  } else if (s->kind == SYM_DICT) {
    std::snprintf(b, sizeof b, "ZORSOB[%d].", static_cast<int>(s->ordinal));
    xpputs("%s", b);
  }
  std::snprintf(b, sizeof b, "%.*s", static_cast<int>(s->namelen), s->name);
  xpmsgid(SQL_MSGGROUP, 572, static_cast<int32_t>(s->namelen), static_cast<const char *>(b), s->ordinal);
  if (s->kind == SYM_AGGR) {
    const char *src = s->agg.src != nullptr ? s->agg.src->name : "*(VSTAR)";
    const int32_t sl = s->agg.src != nullptr ? s->agg.src->namelen : 8;
    char n[40];
    std::snprintf(n, sizeof n, "%.*s", static_cast<int>(sl), src);
    xpmsgid(SQL_MSGGROUP, 573, static_cast<int32_t>(s->agg.code & 0xff), static_cast<int64_t>(s->agg.parm2), sl,
            static_cast<const char *>(n), static_cast<int32_t>(leaf->symb.attr1),
            static_cast<int32_t>(leaf->symb.attr2));
  } else if (s->kind == SYM_STAR) {
    xpmsgid(SQL_MSGGROUP, 574, s->star.count);
  }
  // Combines the bits of this reference with those of the shared symbol: 0x2 on the leaf and 0x10
  // on the symbol print as 18.
  const uint32_t ref = static_cast<uint32_t>(leaf->symb.ref) | s->flags;
  if (ref != 0) xpmsgid(SQL_MSGGROUP, 575, static_cast<int32_t>(ref));
  if (!generic) {
    char d[80];
    if (s->kind == SYM_VAR)
      std::snprintf(d, sizeof d, "<ds=0x%" PRIxPTR ", nm=0x%" PRIxPTR ">",
                    reinterpret_cast<uintptr_t>(s->var.tabref), reinterpret_cast<uintptr_t>(s->var.col));
    else if (s->kind == SYM_ASGN || s->kind == SYM_CALC)
      std::snprintf(d, sizeof d, "<expr=0x%" PRIxPTR ">",
                    reinterpret_cast<uintptr_t>(s->kind == SYM_ASGN ? static_cast<void *>(s->tmp.expr)
                                                                     : s->calc.src));
    else
      d[0] = '\0';
    if (d[0] != '\0') xpputs("%s", d);
  }
  xpputs(")");
}

void sqlsymsrc(const void *p, sql_symsrc_t *out) {
  const auto *s = static_cast<const sql_sym_t *>(p);
  *out = sql_symsrc_t{};
  // The description borrows its texts from the symbol, so it must not outlive it, and the name has
  // to be read with namelen.
  out->name = s->name;
  out->namelen = s->namelen;
  out->type = s->type;
  out->length = s->length;
  if (s->kind == SYM_VAR) out->column = s->var.col;
  if (s->format.namelen > 0) {
    out->fmt = s->format.name;
    out->fmtw = s->format.width;
    out->fmtd = s->format.decimals;
  }
  if (s->informat.namelen > 0) {
    out->infmt = s->informat.name;
    out->infmtw = s->informat.width;
    out->infmtd = s->informat.decimals;
  }
  // The one-blank label of length 0 is reported as no label.
  if (s->label != nullptr && s->labellen > 0) {
    out->label = s->label;
    out->labellen = s->labellen;
  }
  switch (s->kind) {
    case SYM_ASGN:
      // The chain goes on only if the expression is itself a symbol. An alias of a plain column
      // leads to that column, while an alias of a computed value ends here.
      if (s->tmp.expr != nullptr && s->tmp.expr->code == SQL_SYM) out->next = s->tmp.expr->symb.sym;
      break;
    case SYM_AGGR: out->next = s->agg.src; break;
    case SYM_STAR: out->next = s->star.src; break;
    default: break;
  }
}
