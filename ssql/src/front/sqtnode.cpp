// The node allocator and free list, child access across overflow blocks, packing, extra pointers, copies,
// the release of whole trees and the code-name table.
#include "sqtnode.h"

#include <cstring>

#include "sqlvalue.h"
#include "xpprint.h"

const sql_codename_t sqlcodenames[] = {
  {"NULL", 0}, {"NAME", 1}, {"LITN", 2}, {"LITC", 3}, {"FNAM", 4}, {"STAR", 5}, {"USER", 6}, {"TABL", 7},
  {"WNAM", 8}, {"ANAM", 9}, {"LABL", 10}, {"HNAM", 11}, {"SUBQ", 12}, {"SUBP", 13}, {"SYM", 14}, {"BYNM", 15},
  {"JTAG", 16}, {"UNDO", 17}, {"CLR", 18}, {"FMT", 19}, {"NTGR", 20}, {"FUNC", 21}, {"DREF", 22}, {"SOBT", 23},
  {"SAY", 24}, {"EXTL", 25}, {"XNAM", 26}, {"EXTQ", 27}, {"LFLO", 0}, {"LFHI", 35}, {"TDOT", 50}, {"VDOT", 51},
  {"ALIA", 52}, {"SAME", 70}, {"VIEW", 95}, {"ILVW", 96}, {"EXTR", 97}, {"UNIO", 100}, {"UALL", 101}, {"XCPT", 102},
  {"XALL", 103}, {"NSCT", 104}, {"NALL", 105}, {"OTRU", 106}, {"SETL", 100}, {"SETH", 106}, {"SRC", 122},
  {"FIL", 123}, {"JOIN", 124}, {"UNIQ", 125}, {"AGGR", 126}, {"SORT", 127}, {"OTRJ", 128}, {"STJ", 129},
  {"SOB", 130}, {"SLCT", 150}, {"SELU", 151}, {"FCAT", 161}, {"REPS", 162}, {"XPGB", 163}, {"XSTJ", 164},
  {"XPJN", 165}, {"STLO", 95}, {"STHI", 165}, {"OBJ", 180}, {"FROM", 181}, {"GRP", 182}, {"INTO", 183},
  {"SALL", 184}, {"SANY", 185}, {"EXST", 200}, {"NEXS", 201}, {"LOR", 220}, {"LAND", 221}, {"LNOT", 222},
  {"LGLO", 220}, {"LGHI", 222}, {"INOT", 240}, {"IN", 241}, {"NIN", 242}, {"BETW", 243}, {"NBTW", 244},
  {"LIKE", 245}, {"NLKE", 246}, {"CONT", 247}, {"NCON", 248}, {"ISNL", 249}, {"NTNL", 250}, {"TIN", 251},
  {"TNIN", 252}, {"INX", 253}, {"NINX", 254}, {"SDX", 255}, {"NSDX", 256}, {"INXM", 257}, {"NIXM", 258},
  {"ISLO", 240}, {"ISHI", 258}, {"CEQ", 260}, {"CNE", 261}, {"CLT", 262}, {"CLE", 263}, {"CGT", 264}, {"CGE", 265},
  {"CLO", 260}, {"CHI", 265}, {"CTEQ", 270}, {"CTNE", 271}, {"CTLT", 272}, {"CTLE", 273}, {"CTGT", 274},
  {"CTGE", 275}, {"CTLO", 270}, {"CTHI", 275}, {"BOLO", 200}, {"BOHI", 275}, {"AADD", 280}, {"ASUB", 281},
  {"AMUL", 282}, {"ADIV", 283}, {"ANEG", 284}, {"APOW", 285}, {"APOS", 286}, {"ARLO", 280}, {"ARHI", 286},
  {"CONC", 300}, {"MIN", 305}, {"MAX", 306}, {"SWIT", 310}, {"CASE", 312}, {"WHEN", 313}, {"FLST", 320},
  {"FALL", 321}, {"FDIS", 322}, {"FCOA", 323}, {"FTRN", 324}, {"LTON", 340}, {"XTOC", 341}, {"XTOL", 342},
  {"XLO", 340}, {"XHI", 342}, {"RANB", 360}, {"RANL", 361}, {"RANH", 362}, {"RANN", 363}, {"SET", 380},
  {"CMPS", 381}, {"SPRD", 382}, {"EXLO", 200}, {"EXHI", 382}, {"CLST", 500}, {"ASGN", 501}, {"SUBC", 502},
  {"ALST", 503}, {"ERLY", 504}, {"OBJE", 505}, {"ORDR", 506}, {"SUBA", 507}, {"LKUP", 508}, {"CGEN", 509},
  {"TLST", 520}, {"SLST", 521}, {"DLST", 522}, {"ASC", 540}, {"DESC", 541}, {"COLN", 560}, {"COLL", 561},
  {"OPLO", 100}, {"OPHI", 561}, {"SSEL", 600}, {"SDRP", 601}, {"SALT", 602}, {"SCRE", 603}, {"SDES", 604},
  {"SUPD", 605}, {"SDEL", 606}, {"SINS", 607}, {"SVW", 608}, {"SVAL", 609}, {"SGRT", 610}, {"SSET", 611},
  {"SCMT", 612}, {"SRBK", 613}, {"SCON", 614}, {"SDIS", 615}, {"SEXE", 616}, {"SOPT", 617}, {"STML", 600},
  {"STMH", 617}, {"BPAR", 618}, {"EPAR", 619}, {"LIBR", 620}, {"FILR", 621}, {"DPGM", 622}, {"QTBC", 623},
  {"QTBS", 624}, {"QTBD", 625}, {"QTBI", 626}, {"QTHA", 627}, {"QTHD", 628}, {"QTXD", 629}, {"QTXA", 630},
  {"QTAP", 631}, {"DTBL", 650}, {"DVEW", 651}, {"DIND", 652}, {"CDEF", 653}, {"CDCH", 654}, {"CDIN", 655},
  {"CDDE", 656}, {"CTBL", 657}, {"CVEW", 658}, {"CUNI", 659}, {"CNNL", 660}, {"CDRL", 661}, {"CLKE", 662},
  {"CAS", 663}, {"USET", 666}, {"ICOL", 667}, {"IVAL", 668}, {"CUNX", 669}, {"CIND", 670}, {"CDDT", 671},
  {"ALTA", 672}, {"ALTD", 673}, {"CONS", 674}, {"LTBL", 675}, {"CPTB", 676}, {"CNTB", 677}, {"VWAL", 700},
  {"VWDT", 701}, {"VEND", 998}, {"z", 999},
};
const int32_t sqlncodenames = static_cast<int32_t>(sizeof sqlcodenames / sizeof sqlcodenames[0]) - 1;

const char *sqlcodename(sql_stmtctx_t *ctx, int32_t code) {
  for (int32_t i = 0; i < sqlncodenames; ++i)
    if (sqlcodenames[i].code == code) return sqlcodenames[i].name;
  char *out = ctx->namebuf != nullptr ? ctx->namebuf : ctx->namespace_;
  if (code < 0) {
    out[0] = '-';
    sqlitoa(code, 3, out + 1);
  } else {
    sqlitoa(code, 4, out);
  }
  out[4] = '\0';
  return out;
}

namespace {

// The free list runs through the first 8 bytes of each node.
sql_node_t *freelink(const sql_node_t *n) {
  sql_node_t *next;
  std::memcpy(&next, n, sizeof next);
  return next;
}
void setfreelink(sql_node_t *n, sql_node_t *next) { std::memcpy(n, &next, sizeof next); }

// A zero-filled node-sized record from the free list, or from a new block of the tree pool.
sql_node_t *takenode(sql_stmtctx_t *ctx) {
  sql_node_t *n = ctx->nodefree;
  if (n == nullptr) {
    auto *blk = static_cast<sql_node_t *>(sqlpoolget(ctx, ctx->treepool, SQT_BLOCK * sizeof(sql_node_t)));
    if (blk == nullptr) {
      xpprintf("where clause processing could not obtain memory.");
      sqlnomem(ctx);
    }
    // Nodes 0 to 23 go onto the list (the 24th first), the last is handed out.
    for (int32_t i = 0; i < SQT_BLOCK - 1; ++i) setfreelink(&blk[i], i == 0 ? ctx->nodefree : &blk[i - 1]);
    ctx->nodefree = &blk[SQT_BLOCK - 2];
    ctx->nodecount += SQT_BLOCK;
    n = &blk[SQT_BLOCK - 1];
  } else {
    ctx->nodefree = freelink(n);
  }
  std::memset(static_cast<void *>(n), 0, sizeof *n);
  return n;
}

void putnode(sql_stmtctx_t *ctx, sql_node_t *n) {
  setfreelink(n, ctx->nodefree);
  ctx->nodefree = n;
}

// Block k of the chain (block 0 the node itself), null when the chain is shorter.
sql_node_t *blockof(const sql_node_t *node, int32_t k) {
  const sql_node_t *b = node;
  for (int32_t j = 0; j < k && b != nullptr; ++j) b = b->more;
  return const_cast<sql_node_t *>(b);
}

// The slot after the last of n children: its block and slot (slot 13 is that block's more field).
void **xslot(const sql_node_t *node, int32_t n) {
  if (n < SQT_SLOTS) return reinterpret_cast<void **>(const_cast<sql_node_t **>(&node->kids[n]));
  int32_t k = (n - 1) / SQT_SLOTS;
  sql_node_t *b = blockof(node, k);
  if (b == nullptr) return nullptr;
  int32_t s = n - SQT_SLOTS * k;
  return s == SQT_SLOTS ? reinterpret_cast<void **>(&b->more) : reinterpret_cast<void **>(&b->kids[s]);
}

}  // namespace

sql_node_t *sqtnew(sql_stmtctx_t *ctx, int32_t code) {
  sql_node_t *n = takenode(ctx);
  n->code = static_cast<int16_t>(code);
  return n;
}

void sqtfree(sql_stmtctx_t *ctx, sql_node_t **node) {
  if (*node == nullptr) return;
  putnode(ctx, *node);
  *node = nullptr;
}

void sqtfreetree(sql_stmtctx_t *ctx, sql_node_t **node) {
  sql_node_t *root = *node;
  *node = nullptr;
  if (root == nullptr) return;
  // The nodes waiting to be freed are chained through their data field, so that trees of any depth are
  // freed without recursion.
  root->data = nullptr;
  sql_node_t *pending = root;
  while (pending != nullptr) {
    sql_node_t *n = pending;
    pending = static_cast<sql_node_t *>(n->data);
    if (!sqtisleaf(n)) {
      sql_node_t *b = n;
      for (int32_t i = 0; i < n->nkids; ++i) {
        if (i > 0 && i % SQT_SLOTS == 0) b = b->more;
        if (b == nullptr) break;
        sql_node_t *c = b->kids[i % SQT_SLOTS];
        if (c != nullptr) {
          c->data = pending;
          pending = c;
        }
      }
      // The overflow blocks the children needed (a further more field may be an extra pointer).
      int32_t nblocks = n->nkids > 0 ? (n->nkids - 1) / SQT_SLOTS : 0;
      sql_node_t *ob = n->more;
      for (int32_t k = 0; k < nblocks && ob != nullptr; ++k) {
        sql_node_t *next = ob->more;
        putnode(ctx, ob);
        ob = next;
      }
    }
    putnode(ctx, n);
  }
}

sql_node_t *sqtchild(const sql_node_t *node, int32_t i) {
  if (i < 0 || i >= node->nkids) return nullptr;
  const sql_node_t *b = blockof(node, i / SQT_SLOTS);
  return b == nullptr ? nullptr : b->kids[i % SQT_SLOTS];
}

void sqtsetchild(sql_stmtctx_t *ctx, sql_node_t *node, int32_t i, sql_node_t *child) {
  int32_t n = node->nkids;
  if (i < 0) i = n;
  if (i >= n) {
    // The slot after the last child may hold an extra pointer (sqtsetx); with 13, 26, ... children it is
    // the more field of the last block, which a further child would read as an overflow block. It is taken
    // out and put back past the new last child (a slot past the end is null unless it holds one).
    void **xs = xslot(node, n);
    void *extra = xs != nullptr ? *xs : nullptr;
    if (xs != nullptr) *xs = nullptr;
    if (i > n) {
      // Clear the unused slots of the block that holds the end of the list.
      sql_node_t *b = blockof(node, n / SQT_SLOTS);
      if (b != nullptr) {
        for (int32_t s = n % SQT_SLOTS; s < SQT_SLOTS; ++s) b->kids[s] = nullptr;
        b->more = nullptr;
      }
    }
    node->nkids = i + 1;
    sql_node_t *b = node;
    for (int32_t k = 0; k < i / SQT_SLOTS; ++k) {
      if (b->more == nullptr) b->more = takenode(ctx);
      b = b->more;
    }
    b->kids[i % SQT_SLOTS] = child;
    if (extra != nullptr) sqtsetx(node, extra);
    return;
  }
  sql_node_t *b = node;
  for (int32_t k = 0; k < i / SQT_SLOTS; ++k) b = b->more;
  b->kids[i % SQT_SLOTS] = child;
}

void sqtinsert(sql_stmtctx_t *ctx, sql_node_t *node, int32_t i, sql_node_t *child, sql_node_t *from,
               int32_t fromk) {
  const int32_t n = node->nkids;
  if (i < 0 || i > n) i = n;
  if (n == 0) {
    sqtsetchild(ctx, node, 0, child);
    return;
  }
  // The block holding slot i (for an append, the block holding the last child), walked to from the
  // caller's block when it names one.
  const int32_t k = (i < n ? i : n - 1) / SQT_SLOTS;
  sql_node_t *b = node;
  int32_t bk = 0;
  if (from != nullptr && fromk >= 0 && fromk <= k) {
    b = from;
    bk = fromk;
  }
  for (; bk < k && b != nullptr; ++bk) b = b->more;
  if (b == nullptr) {
    sqtsetchild(ctx, node, -1, child);
    return;
  }
  // Each block from slot s on moves up one slot; the child pushed out of a full block opens the next one.
  int32_t s = i - SQT_SLOTS * k, pos = i;
  sql_node_t *carry = child;
  while (pos < n) {
    const int32_t end = s + (n - pos) < SQT_SLOTS ? s + (n - pos) : SQT_SLOTS;
    sql_node_t *out = b->kids[end - 1];
    std::memmove(&b->kids[s + 1], &b->kids[s], static_cast<size_t>(end - 1 - s) * sizeof(sql_node_t *));
    b->kids[s] = carry;
    carry = out;
    pos += end - s;
    if (pos < n) {
      b = b->more;
      s = 0;
    } else {
      s = end;
    }
  }
  // The pushed-out child takes slot n, where an extra pointer may lie; the pointer moves one slot on.
  void *extra;
  if (s < SQT_SLOTS) {
    extra = b->kids[s];
    b->kids[s++] = carry;
  } else {
    extra = b->more;
    b->more = takenode(ctx);
    b = b->more;
    b->kids[0] = carry;
    s = 1;
  }
  node->nkids = n + 1;
  if (s < SQT_SLOTS) b->kids[s] = static_cast<sql_node_t *>(extra);
  else b->more = static_cast<sql_node_t *>(extra);
}

void sqtpack(sql_stmtctx_t *ctx, sql_node_t *node) {
  // An extra pointer after the last child stays after the last child.
  const int32_t n = node->nkids;
  void **xs = xslot(node, n);
  void *extra = xs != nullptr ? *xs : nullptr;
  if (xs != nullptr) *xs = nullptr;
  // One walk with a reading and a writing position over the blocks.
  sql_node_t *rb = node, *wb = node;
  int32_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0 && i % SQT_SLOTS == 0) rb = rb->more;
    if (rb == nullptr) break;
    sql_node_t *c = rb->kids[i % SQT_SLOTS];
    if (c == nullptr) continue;
    if (m > 0 && m % SQT_SLOTS == 0) wb = wb->more;
    wb->kids[m % SQT_SLOTS] = c;
    ++m;
  }
  if (m == 0 || m % SQT_SLOTS != 0)
    for (int32_t s = m % SQT_SLOTS; s < SQT_SLOTS; ++s) wb->kids[s] = nullptr;
  // The blocks after the one holding the last child hold no child now.
  const int32_t had = n > 0 ? (n - 1) / SQT_SLOTS : 0, keep = m > 0 ? (m - 1) / SQT_SLOTS : 0;
  sql_node_t *rest = wb->more;
  wb->more = nullptr;
  for (int32_t k = keep; k < had && rest != nullptr; ++k) {
    sql_node_t *next = rest->more;
    putnode(ctx, rest);
    rest = next;
  }
  node->nkids = m;
  if (extra != nullptr) sqtsetx(node, extra);
}

void sqtsetx(sql_node_t *node, void *p) {
  void **slot = xslot(node, node->nkids);
  if (slot != nullptr) *slot = p;
}

void *sqtgetx(const sql_node_t *node) {
  void **slot = xslot(node, node->nkids);
  return slot != nullptr ? *slot : nullptr;
}

void sqtcopy1(const sql_node_t *src, sql_node_t *dst) {
  std::memcpy(static_cast<void *>(dst), src, sizeof *dst);
  if ((src->code == SQL_LITC || src->code == SQL_LABL) && src->litc.text == src->litc.buf)
    dst->litc.text = dst->litc.buf;
}

sql_node_t *sqtdup(sql_stmtctx_t *ctx, const sql_node_t *node) {
  if (node == nullptr) return nullptr;
  sql_node_t *copy = takenode(ctx);
  if (sqtisleaf(node)) {
    sqtcopy1(node, copy);
    return copy;
  }
  std::memcpy(static_cast<void *>(copy), node, offsetof(sql_node_t, nkids));
  int32_t n = node->nkids;
  const sql_node_t *b = node;
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0 && i % SQT_SLOTS == 0) b = b->more;
    sql_node_t *c = b->kids[i % SQT_SLOTS];
    sqtsetchild(ctx, copy, i, c != nullptr ? sqtdup(ctx, c) : nullptr);
  }
  void *extra = sqtgetx(node);
  if (extra != nullptr) sqtsetx(copy, extra);
  return copy;
}
