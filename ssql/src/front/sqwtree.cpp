// The stored statement tree writer and reader. Every integer is a 4-byte big-endian word; a node is its code,
// count and value-type words, then its children (inner nodes, codes above 35) or its leaf body. Numbers are
// stored twice, as an 8-byte base-16 floating value and as the writer's own double. The reader takes bytes
// that may come from a client: it reads through a bounded cursor, bounds every count and length by the bytes
// left, limits the nesting and answers a status for anything it cannot read.
#include "sqwtree.h"

#include <cstring>

#include "dtwhpack.h"
#include "hsbigend.h"
#include "hsenc64.h"
#include "hsmem.h"
#include "hsxltab.h"
#include "sqlctx.h"
#include "wznum.h"
#include "xpprint.h"
#include "zbtext.h"
#include "zfield.h"

namespace {

// The option text of an EXTL leaf is written between these markers, enciphered with the protocol body
// transform and shown in hexadecimal. The transform is an obfuscation whose key words every program of the
// system knows: it keeps the remote database's credentials out of plain sight in a view file, it does not
// protect them from anyone who can read the file. The markers and the form stay as they are because stored
// views are read by other programs.
constexpr char kOptOpen[] = "ToP sEcReT";
constexpr char kOptClose[] = "vZOR 6.12+";
constexpr int32_t kOptMark = 10;

// The leaf codes beyond the named constants.
constexpr int32_t kLitcExact = 28;  // layout 6: a LITC whose text is exact (leaf flag 0x1)
constexpr int32_t kNull9 = 35;      // layout 9: read as a NULL leaf

// ---------------------------------------------------------------------------------------------------------
// Writing.

struct wr_t {
  xm_pool_t *pool;
  dt_blk_t **end;
  hs_rc_t rc;

  unsigned char *room(int32_t n) {
    if (rc != 0) return nullptr;
    unsigned char *p = dtblkgetn(pool, end, n);
    if (p == nullptr) rc = SQW_RC_NOMEM;
    return p;
  }
  void word(int64_t v) {
    if (unsigned char *p = room(4)) dtibput(v, p, 4);
  }
  // Character bytes through the stored-tree character table.
  void text(const void *bytes, int32_t n) {
    if (n <= 0) return;
    if (unsigned char *p = room(n)) dtxlfrom(bytes, n, p);
  }
  void raw(const void *bytes, int32_t n) {
    if (n <= 0) return;
    if (unsigned char *p = room(n)) std::memcpy(p, bytes, static_cast<size_t>(n));
  }
  void zero(int32_t n) {
    if (unsigned char *p = room(n)) std::memset(p, 0, static_cast<size_t>(n));
  }
  // A word n and n bytes; layout 9 writes the pair twice (the copies raw).
  void counted(const char *bytes, int32_t n, bool twice) {
    word(n);
    if (twice) {
      raw(bytes, n);
      word(n);
      raw(bytes, n);
    } else {
      text(bytes, n);
    }
  }
};

bool fieldok(int32_t len, int32_t cap) { return len >= 0 && len <= cap; }
bool textok(const char *p, int64_t len) { return len == 0 || (len > 0 && p != nullptr); }

// The protected form of an EXTL option text of n > 0 bytes: word 8c + 28, the opening marker, the hex digits
// of (word n, the enciphered text of 4c bytes), the closing marker; c = (n + 5) / 3.
void putoptions(wr_t &w, const char *opt, int32_t n) {
  if (n >= HS_ENC64_MAXPLAIN) {
    if (w.rc == 0) w.rc = SQW_RC_BAD;
    return;
  }
  const int32_t c = (n + 5) / 3;
  const int32_t blk = 4 * c + 4;
  auto *b = static_cast<unsigned char *>(xmalloc(w.pool, static_cast<size_t>(blk), XM_ZERO));
  if (b == nullptr) {
    if (w.rc == 0) w.rc = SQW_RC_NOMEM;
    return;
  }
  dtibput(n, b, 4);
  std::memcpy(b + 4, opt, static_cast<size_t>(n));
  if (hsenc64k(b + 4, n, 4 * c) != 0) {
    xmfree(w.pool, b, blk);
    if (w.rc == 0) w.rc = SQW_RC_BAD;
    return;
  }
  w.word(8 * c + 28);
  w.raw(kOptOpen, kOptMark);
  // Two digits a byte, 100 bytes at a time.
  for (int32_t i = 0; i < blk; i += 100) {
    const int32_t k = blk - i < 100 ? blk - i : 100;
    if (unsigned char *p = w.room(2 * k)) wzhexfmt(b + i, k, 2 * k, 1, reinterpret_cast<char *>(p));
  }
  w.raw(kOptClose, kOptMark);
  xmfree(w.pool, b, blk);
}

// The leaf body; false for a leaf code without a stored form or a field out of range.
bool putleaf(wr_t &w, const sql_node_t *n, int32_t code, bool l9) {
  switch (code) {
    case SQL_NULL: case SQL_STAR: case SQL_USER: case SQL_BYNM:
      return true;
    case SQL_NAME: case SQL_FNAM: case SQL_WNAM: case SQL_ANAM: case SQL_HNAM: case SQL_XNAM:
      if (!fieldok(n->name.namelen, 32)) return false;
      w.counted(n->name.name, n->name.namelen, l9);
      if (code == SQL_NAME) {
        w.word(n->name.collen);
        w.word(n->name.colval);  // its low 4 bytes
        w.word(n->name.seqno);
      }
      return true;
    case SQL_LITN: {
      unsigned char b[8];
      dtrbput(n->litn.value, b, 8);
      w.raw(b, 8);
      w.raw(&n->litn.value, 8);
      w.word(n->litn.kind);
      return true;
    }
    case SQL_LITC: case SQL_LABL: case kLitcExact:
      // Layout 9 has no code 28: an exact LITC is written as a plain one there.
      if (!textok(n->litc.text, n->litc.length) || (l9 && code == kLitcExact)) return false;
      if (l9) {
        w.counted(n->litc.text, n->litc.length, true);
      } else {
        w.text(n->litc.text, n->litc.length);
        w.zero(1);
      }
      return true;
    case SQL_TABL:
      if (!fieldok(n->tabl.namelen, 32) || !textok(n->tabl.opttext, n->tabl.optlen)) return false;
      w.raw(n->tabl.libref, 8);
      w.word(n->tabl.namelen);
      w.text(n->tabl.name, n->tabl.namelen);
      if (l9)
        w.counted(n->tabl.opttext, n->tabl.optlen, true);
      else
        w.text(n->tabl.opttext, n->tabl.optlen);
      w.word(0);
      return true;
    case SQL_JTAG:
      w.word(n->jtag.kind);
      w.word(n->jtag.attr);
      w.word(n->jtag.preserved);
      return true;
    case SQL_FMT:
      w.word(32);
      w.text(n->fmt.name, 32);
      w.word(n->fmt.width);
      w.word(n->fmt.decimals);
      return true;
    case SQL_FUNC:
      if (!textok(n->func.name, n->func.namelen)) return false;
      w.word(n->func.namelen);
      w.text(n->func.name, n->func.namelen);
      return true;
    case SQL_SOBT:
      if (!fieldok(n->sobt.namelen, 32) || !fieldok(n->sobt.aliaslen, 32)) return false;
      w.word(n->sobt.namelen);
      w.text(n->sobt.name, n->sobt.namelen);
      w.word(n->sobt.aliaslen);
      w.text(n->sobt.alias, n->sobt.aliaslen);
      w.word(n->sobt.dictno);
      return true;
    case SQL_EXTL: {
      const sql_extlleaf_t &e = n->extl;
      if (!textok(e.dbms, e.dbmslen) || !textok(e.alias, e.aliaslen) || !textok(e.options, e.optlen) ||
          !textok(e.query, e.querylen))
        return false;
      w.word(e.dbmslen);
      w.text(e.dbms, e.dbmslen);
      w.word(e.aliaslen);
      w.text(e.alias, e.aliaslen);
      if (e.optlen > 0)
        putoptions(w, e.options, e.optlen);
      else
        w.word(0);
      w.word(e.querylen);
      w.text(e.query, e.querylen);
      return true;
    }
    default:
      return false;
  }
}

hs_rc_t putnode(wr_t &w, const sql_node_t *n, bool l9, int32_t depth) {
  if (depth >= SQW_MAXDEPTH) return SQW_RC_DEEP;
  if (n == nullptr) {
    // A null child: a NULL leaf without a body.
    w.word(0);
    w.word(0);
    w.word(0);
    return w.rc;
  }
  const bool leaf = sqtisleaf(n);
  int32_t code = n->code;
  int64_t count = 0;
  if (leaf) {
    if (code == SQL_LITC && (n->lflags & 0x1) != 0 && !l9) code = kLitcExact;
    if (code == SQL_LITC || code == SQL_LABL || code == kLitcExact)
      count = static_cast<int64_t>(n->litc.length) + 1;
    else if (code == SQL_TABL)
      count = n->tabl.optlen;
  } else {
    // Readers keep the low 16 bits of a count: more children could not be read back.
    if (n->nkids < 0 || n->nkids > 0xFFFF) return SQW_RC_BAD;
    count = n->nkids;
  }
  w.word(code);
  w.word(count);
  w.word(n->vtype);
  if (leaf) {
    if (!putleaf(w, n, code, l9)) {
      if (w.rc != 0) return w.rc;
      if (l9)
        xpprintf("sqwtget_009: unknown leaf %d.", static_cast<int>(n->code));
      else
        xpprintf("sqwtput: unknown leaf %d", static_cast<int>(n->code));
      return SQW_RC_BAD;
    }
    return w.rc;
  }
  // Children in index order through the blocks of the node.
  const sql_node_t *blk = n;
  for (int32_t i = 0; i < n->nkids && w.rc == 0; ++i) {
    if (i > 0 && i % SQT_SLOTS == 0) blk = blk->more;
    const sql_node_t *c = blk != nullptr ? blk->kids[i % SQT_SLOTS] : nullptr;
    const hs_rc_t rc = putnode(w, c, l9, depth + 1);
    if (rc != 0) return rc;
  }
  return w.rc;
}

int64_t chainlen(const dt_blk_t *head) {
  int64_t n = 0;
  for (; head != nullptr; head = head->next) n += head->used;
  return n;
}

// ORs v into the high half of the word at p.
void orhigh(unsigned char *p, uint32_t v) {
  const uint32_t word = static_cast<uint32_t>(dtibget(p, 4)) | (v << 16);
  dtibput(static_cast<int32_t>(word), p, 4);
}

// ---------------------------------------------------------------------------------------------------------
// Reading.

struct rd_t {
  sql_stmtctx_t *ctx;
  const unsigned char *p;
  size_t len;
  size_t pos;
  int32_t layout;  // 2, 3, 4, 6, 7 or 9
  int32_t form;    // the float form

  size_t left() const { return len - pos; }
  const unsigned char *take(size_t n) {
    if (n > left()) return nullptr;
    const unsigned char *q = p + pos;
    pos += n;
    return q;
  }
  bool word(int32_t *v) {
    const unsigned char *q = take(4);
    if (q == nullptr) return false;
    *v = static_cast<int32_t>(dtibget(q, 4));
    return true;
  }
  // A length word: non-negative and not beyond the bytes left after it.
  bool length(int32_t *n) { return word(n) && *n >= 0 && static_cast<size_t>(*n) <= left(); }
};

int16_t low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

// A text block of n bytes and a NUL from the tree pool.
hs_rc_t block(rd_t &r, const unsigned char *src, int32_t n, char **out) {
  auto *b = static_cast<char *>(sqlpoolget(r.ctx, r.ctx->treepool, static_cast<size_t>(n) + 1));
  if (b == nullptr) return SQW_RC_NOMEM;
  dtxlto(src, n, b);
  b[n] = '\0';
  *out = b;
  return 0;
}

// A name of n bytes (at most `cap`) into a blank-padded field.
bool namefield(const unsigned char *src, int32_t n, char *field, int32_t cap, int16_t *outlen) {
  if (n < 0 || n > cap) return false;
  std::memset(field, ' ', static_cast<size_t>(cap));
  dtxlto(src, n, field);
  *outlen = static_cast<int16_t>(n);
  return true;
}

// A word n and n bytes; in layout 9 the first copy is skipped and the second taken.
const unsigned char *counted(rd_t &r, int32_t *n) {
  if (!r.length(n)) return nullptr;
  const unsigned char *q = r.take(static_cast<size_t>(*n));
  if (r.layout == 9 && q != nullptr) {
    if (!r.length(n)) return nullptr;
    q = r.take(static_cast<size_t>(*n));
  }
  return q;
}

// A fixed 8-byte name of the older layouts, its length without the trailing blanks.
bool name8(rd_t &r, char *field, int32_t cap, int16_t *outlen) {
  const unsigned char *q = r.take(8);
  if (q == nullptr) return false;
  std::memset(field, ' ', static_cast<size_t>(cap));
  dtxlto(q, 8, field);
  int32_t n = 8;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) field[--n] = ' ';
  *outlen = static_cast<int16_t>(n);
  return true;
}

// The text of a LITC or LABL leaf: inline when it and its NUL fit the node's buffer.
hs_rc_t littext(rd_t &r, sql_node_t *n, const unsigned char *src, int32_t len) {
  n->litc.length = len;
  if (len < SQT_LITCBUF) {
    dtxlto(src, len, n->litc.buf);
    n->litc.buf[len] = '\0';
    n->litc.text = n->litc.buf;
    return 0;
  }
  return block(r, src, len, &n->litc.text);
}

int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An EXTL option text as stored: the protected form is turned back into the plain text; another text is
// kept as it is.
hs_rc_t options(rd_t &r, sql_node_t *n, const unsigned char *src, int32_t len) {
  sql_extlleaf_t &e = n->extl;
  const bool wrapped = len > 2 * kOptMark && std::memcmp(src, kOptOpen, kOptMark) == 0 &&
                       std::memcmp(src + len - kOptMark, kOptClose, kOptMark) == 0;
  if (!wrapped) {
    e.optlen = len;
    return len > 0 ? block(r, src, len, &e.options) : 0;
  }
  const int32_t digits = len - 2 * kOptMark;
  if (digits % 2 != 0 || digits < 8) return SQW_RC_BAD;
  const int32_t bytes = digits / 2;
  auto *b = static_cast<unsigned char *>(sqlpoolget(r.ctx, r.ctx->treepool, static_cast<size_t>(bytes)));
  if (b == nullptr) return SQW_RC_NOMEM;
  for (int32_t i = 0; i < bytes; ++i) {
    const int hi = hexval(src[kOptMark + 2 * i]), lo = hexval(src[kOptMark + 2 * i + 1]);
    if (hi < 0 || lo < 0) return SQW_RC_BAD;
    b[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  const int64_t plain = dtibget(b, 4);
  if (plain < 0 || plain >= HS_ENC64_MAXPLAIN || hsenc64len(plain) > bytes - 4) return SQW_RC_BAD;
  if (hsdec64k(b + 4, bytes - 4, static_cast<int>(plain)) != 0) return SQW_RC_BAD;
  e.optlen = static_cast<int32_t>(plain);
  if (plain == 0) return 0;
  return block(r, b + 4, e.optlen, &e.options);
}

hs_rc_t unknown(int32_t code) {
  xpprintf("sqwtget: unknown leaf %d.", static_cast<int>(code));
  return SQW_RC_BAD;
}

// The leaf body of node n (its code, count and value type read).
hs_rc_t getleaf(rd_t &r, sql_node_t *n, int32_t code, int32_t count) {
  const int32_t lay = r.layout;
  const bool old = lay <= 4;
  int32_t v = 0, k = 0;
  const unsigned char *q = nullptr;
  if (code == SQL_EXTL && lay == 4) {
    // Layout 4 has no EXTL body: the leaf is reported and read as an EXTQ leaf.
    xpprintf("Internal assertion: EXTL leaf in a layout-4 stored tree (%s).", "ssql/src/sqwlin");
    n->code = code = SQL_EXTQ;
  }
  switch (code) {
    case SQL_NULL: case SQL_STAR: case SQL_USER: case SQL_BYNM:
      return 0;
    case SQL_NAME: case SQL_FNAM: case SQL_WNAM: case SQL_ANAM: case SQL_HNAM: case SQL_XNAM:
    case SQL_FUNC:
      if (code == SQL_FUNC && lay <= 3) return unknown(code);
      if (old) {
        if (code == SQL_FUNC) n->code = code = SQL_FNAM;
        if (code == SQL_NAME) {
          if (!r.word(&v)) return SQW_RC_BAD;
          n->name.seqno = low16(v);
        }
        if (!name8(r, n->name.name, 32, &n->name.namelen)) return SQW_RC_BAD;
      } else if (code == SQL_FUNC) {
        // FUNC: one copy in every layout.
        if (!r.length(&k) || k > 0x7FFF || (q = r.take(static_cast<size_t>(k))) == nullptr) return SQW_RC_BAD;
        n->func.namelen = static_cast<int16_t>(k);
        if (const hs_rc_t rc = block(r, q, k, &n->func.name); rc != 0) return rc;
        zupcase(n->func.name, k);
        return 0;
      } else {
        if ((q = counted(r, &k)) == nullptr || !namefield(q, k, n->name.name, 32, &n->name.namelen))
          return SQW_RC_BAD;
        if (lay == 9 && code == SQL_FNAM) zupcase(n->name.name, k);
      }
      if (code == SQL_NAME) {
        int32_t s = 0, l = 0, i = 0;
        if (!r.word(&s) || !r.word(&l) || !r.word(&i)) return SQW_RC_BAD;
        n->name.collen = low16(s);
        n->name.colval = l;
        n->name.seqno = low16(i);
      }
      return 0;
    case SQL_LITN: {
      // Form 0: the base-16 value only; 1: that value, its native copy skipped; 2: the native copy.
      const unsigned char *ibm = r.take(8);
      if (ibm == nullptr) return SQW_RC_BAD;
      double d = dtrbget(ibm, 8);
      if (r.form != 0) {
        const unsigned char *nat = r.take(8);
        if (nat == nullptr) return SQW_RC_BAD;
        if (r.form == 2) std::memcpy(&d, nat, 8);
      }
      n->litn.value = d;
      if (lay >= 3) {
        if (!r.word(&v)) return SQW_RC_BAD;
        n->litn.kind = v;
      }
      if (lay == 9) {
        std::memcpy(n->litn.key, &d, 8);
        hsdkey(n->litn.key, 8);
      }
      return 0;
    }
    case SQL_LITC: case SQL_LABL: case kLitcExact:
      if (code == kLitcExact) {
        n->code = SQL_LITC;
        n->lflags |= 0x1;
      }
      if (lay == 9) {
        if ((q = counted(r, &k)) == nullptr) return SQW_RC_BAD;
      } else {
        // The text and its NUL: count bytes.
        k = count - 1;
        if (k < 0 || (q = r.take(static_cast<size_t>(count))) == nullptr) return SQW_RC_BAD;
      }
      return littext(r, n, q, k);
    case SQL_TABL: {
      sql_tablleaf_t &t = n->tabl;
      if ((q = r.take(8)) == nullptr) return SQW_RC_BAD;
      std::memcpy(t.libref, q, 8);
      if (old) {
        if (!name8(r, t.name, 32, &t.namelen)) return SQW_RC_BAD;
      } else if (!r.length(&k) || (q = r.take(static_cast<size_t>(k))) == nullptr ||
                 !namefield(q, k, t.name, 32, &t.namelen)) {
        return SQW_RC_BAD;
      }
      if (lay == 9) {
        if ((q = counted(r, &k)) == nullptr) return SQW_RC_BAD;
      } else {
        k = count;
        if (k < 0 || (q = r.take(static_cast<size_t>(k))) == nullptr) return SQW_RC_BAD;
      }
      if (k > 0x7FFF) return SQW_RC_BAD;
      t.optlen = static_cast<int16_t>(k);
      if (k > 0)
        if (const hs_rc_t rc = block(r, q, k, &t.opttext); rc != 0) return rc;
      if (lay >= 4 && !r.word(&v)) return SQW_RC_BAD;
      return 0;
    }
    case SQL_JTAG: {
      int32_t a = 0, b = 0, c = 0;
      if (!r.word(&a) || !r.word(&b) || !r.word(&c)) return SQW_RC_BAD;
      n->jtag.kind = a;
      n->jtag.attr = low16(b);
      n->jtag.preserved = lay == 7 ? c : low16(c);
      return 0;
    }
    case SQL_FMT: {
      sql_fmtleaf_t &f = n->fmt;
      if (old) {
        if (!name8(r, f.name, 32, &f.namelen)) return SQW_RC_BAD;
      } else {
        if (!r.length(&k) || k > 32 || (q = r.take(static_cast<size_t>(k))) == nullptr) return SQW_RC_BAD;
        std::memset(f.name, ' ', sizeof f.name);
        dtxlto(q, k, f.name);
        while (k > 0 && (f.name[k - 1] == ' ' || f.name[k - 1] == '\0')) f.name[--k] = ' ';
        f.namelen = static_cast<int16_t>(k);
      }
      int32_t a = 0, b = 0;
      if (!r.word(&a) || !r.word(&b)) return SQW_RC_BAD;
      f.width = low16(a);
      f.decimals = low16(b);
      return 0;
    }
    case SQL_SOBT: {
      sql_sobtleaf_t &s = n->sobt;
      if (lay <= 3) return unknown(code);
      if (old) {
        if (!name8(r, s.name, 32, &s.namelen) || !name8(r, s.alias, 32, &s.aliaslen)) return SQW_RC_BAD;
      } else {
        if (!r.length(&k) || (q = r.take(static_cast<size_t>(k))) == nullptr ||
            !namefield(q, k, s.name, 32, &s.namelen) || !r.length(&k) ||
            (q = r.take(static_cast<size_t>(k))) == nullptr || !namefield(q, k, s.alias, 32, &s.aliaslen))
          return SQW_RC_BAD;
      }
      if (!r.word(&v)) return SQW_RC_BAD;
      s.dictno = v;
      return 0;
    }
    case SQL_EXTL: {
      if (lay <= 3) return unknown(code);
      {
        sql_extlleaf_t &e = n->extl;
        if (!r.length(&k) || k > 0x7FFF || (q = r.take(static_cast<size_t>(k))) == nullptr) return SQW_RC_BAD;
        e.dbmslen = static_cast<int16_t>(k);
        if (k > 0)
          if (const hs_rc_t rc = block(r, q, k, &e.dbms); rc != 0) return rc;
        if (!r.length(&k) || k > 0x7FFF || (q = r.take(static_cast<size_t>(k))) == nullptr) return SQW_RC_BAD;
        e.aliaslen = static_cast<int16_t>(k);
        if (k > 0)
          if (const hs_rc_t rc = block(r, q, k, &e.alias); rc != 0) return rc;
        if (!r.length(&k) || (q = r.take(static_cast<size_t>(k))) == nullptr) return SQW_RC_BAD;
        if (const hs_rc_t rc = options(r, n, q, k); rc != 0) return rc;
        if (!r.length(&k) || (q = r.take(static_cast<size_t>(k))) == nullptr) return SQW_RC_BAD;
        e.querylen = k;
        if (k > 0)
          if (const hs_rc_t rc = block(r, q, k, &e.query); rc != 0) return rc;
        return 0;
      }
    }
    case SQL_EXTQ:
      if (lay <= 3) return unknown(code);
      if (!r.length(&k) || (q = r.take(static_cast<size_t>(k))) == nullptr) return SQW_RC_BAD;
      n->extq.length = k;
      if (k > 0)
        if (const hs_rc_t rc = block(r, q, k, &n->extq.text); rc != 0) return rc;
      return 0;
    case kNull9:
      if (lay != 9) return unknown(code);
      n->code = SQL_NULL;
      return 0;
    default:
      return unknown(code);
  }
}

// One node into n: its three words, then its children or its leaf body.
hs_rc_t getnode(rd_t &r, sql_node_t *n, int32_t depth) {
  if (depth >= SQW_MAXDEPTH) return SQW_RC_DEEP;
  int32_t code = 0, count = 0, vtype = 0;
  if (!r.word(&code) || !r.word(&count) || !r.word(&vtype)) return SQW_RC_BAD;
  const int32_t c = code & 0xFFFF;
  const int32_t cnt = count & 0xFFFF;
  n->code = low16(code);
  n->vtype = low16(vtype);
  if (c <= SQT_LEAFMAX) return getleaf(r, n, c, cnt);
  // Every child takes at least its three words.
  if (static_cast<size_t>(cnt) > r.left() / 12) return SQW_RC_BAD;
  // Children are appended from the block that holds the last one, so a long list costs no walk.
  sql_node_t *last = n;
  int32_t lastk = 0;
  for (int32_t i = 0; i < cnt; ++i) {
    sql_node_t *kid = sqtnew(r.ctx, SQL_NULL);
    sqtinsert(r.ctx, n, i, kid, last, lastk);
    if (i / SQT_SLOTS > lastk && last->more != nullptr) {
      last = last->more;
      ++lastk;
    }
    const hs_rc_t rc = getnode(r, kid, depth + 1);
    if (rc != 0) return rc;
  }
  return 0;
}

bool tagis(const unsigned char *t, const char *want) { return std::memcmp(t, want, 5) == 0; }

bool allstars(const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != '*') return false;
  return true;
}

}  // namespace

hs_rc_t sqwtput(const sql_node_t *node, xm_pool_t *pool, dt_blk_t **cursor) {
  if (cursor == nullptr || *cursor == nullptr) return SQW_RC_BAD;
  wr_t w{pool, cursor, 0};
  return putnode(w, node, false, 0);
}

hs_rc_t sqwtput_009(const sql_node_t *node, xm_pool_t *pool, dt_blk_t **cursor) {
  if (cursor == nullptr || *cursor == nullptr) return SQW_RC_BAD;
  wr_t w{pool, cursor, 0};
  return putnode(w, node, true, 0);
}

hs_rc_t sqwtsave(const sql_node_t *root, xm_pool_t *pool, dt_blk_t **head) {
  if (head == nullptr) return SQW_RC_BAD;
  *head = static_cast<dt_blk_t *>(xmalloc(pool, sizeof(dt_blk_t), XM_ZERO));
  if (*head == nullptr) return SQW_RC_NOMEM;
  dt_blk_t *first = *head;
  dt_blk_t *end = first;
  wr_t w{pool, &end, 0};
  unsigned char *lenword = w.room(4);
  w.raw("0006", 5);
  w.raw("****************", 16);
  if (w.rc != 0) return w.rc;
  // The root's code and count words are the first 8 bytes of the layout-6 stream (offset 25 of block 1).
  unsigned char *rootwords = first->data + first->used;
  if (const hs_rc_t rc = sqwtput(root, pool, &end); rc != 0) return rc;
  w.raw("0006", 5);
  if (w.rc != 0) return w.rc;
  // The link to the "0009" tag, split over the high halves of the root's two words.
  const uint32_t e = static_cast<uint32_t>(chainlen(first) - 25);
  orhigh(rootwords, e >> 16);
  orhigh(rootwords + 4, e & 0xFFFF);
  w.raw("0009", 5);
  w.raw("********", 8);
  w.raw("********", 8);
  w.zero(20);
  if (w.rc != 0) return w.rc;
  if (const hs_rc_t rc = sqwtput_009(root, pool, &end); rc != 0) return rc;
  w.raw("0009", 5);
  w.raw("0006", 5);
  if (w.rc != 0) return w.rc;
  dtibput(chainlen(first) - 4, lenword, 4);
  return 0;
}

hs_rc_t sqwtget(sql_stmtctx_t *ctx, const void *data, size_t len, sql_node_t *root) {
  if (ctx == nullptr || root == nullptr || (data == nullptr && len > 0)) return SQW_RC_BAD;
  const auto *base = static_cast<const unsigned char *>(data);
  ctx->rdfloat = 0;
  size_t at = 0;  // the tag being read
  for (;;) {
    if (len - at < 5) return SQW_RC_BAD;
    const unsigned char *tag = base + at;
    rd_t r{ctx, base, len, at + 5, 0, 0};
    if (tagis(tag, "0002") || tagis(tag, "0003") || tagis(tag, "0004")) {
      r.layout = tag[3] - '0';
    } else if (tagis(tag, "0005") || tagis(tag, "0006") || tagis(tag, "0007")) {
      const unsigned char *marks = r.take(16);
      if (marks == nullptr) return SQW_RC_BAD;
      r.form = allstars(marks, 16) ? 2 : 1;
      r.layout = tag[3] == '5' ? 4 : tag[3] - '0';
      if (tag[3] == '6' && r.left() >= 8) {
        // A link to a layout-9 copy in the high halves of the root's code and count words.
        const uint32_t hi = static_cast<uint32_t>(dtibget(r.p + r.pos, 4)) >> 16;
        const uint32_t lo = static_cast<uint32_t>(dtibget(r.p + r.pos + 4, 4)) >> 16;
        const uint64_t e = (static_cast<uint64_t>(hi) << 16) | lo;
        if (e != 0) {
          if (e > r.left()) return SQW_RC_BAD;
          at = r.pos + e;
          continue;
        }
      }
    } else if (tagis(tag, "0009")) {
      const unsigned char *host = r.take(36);
      if (host == nullptr) return SQW_RC_BAD;
      r.form = std::memcmp(host, "WNT    \0", 8) == 0 && std::memcmp(host + 8, "Windows ", 8) == 0 ? 2 : 1;
      r.layout = 9;
    } else {
      return SQW_RC_BAD;
    }
    ctx->rdfloat = r.form;
    if (const hs_rc_t rc = getnode(r, root, 0); rc != 0) return rc;
    const unsigned char *close = r.take(5);
    if (close == nullptr || std::memcmp(close, tag, 5) != 0) return SQW_RC_BAD;
    return 0;
  }
}

hs_rc_t sqwtgetbuf(sql_stmtctx_t *ctx, const void *bytes, size_t n, sql_node_t *root) {
  if (bytes == nullptr || n < 4) return SQW_RC_BAD;
  const auto *b = static_cast<const unsigned char *>(bytes);
  const int64_t l = dtibget(b, 4);
  if (l < 0 || static_cast<uint64_t>(l) > n - 4) return SQW_RC_BAD;
  return sqwtget(ctx, b + 4, static_cast<size_t>(l), root);
}

hs_rc_t sqwtgetchain(sql_stmtctx_t *ctx, const dt_blk_t *head, sql_node_t *root) {
  const int64_t total = chainlen(head);
  if (head == nullptr || total < 4 || head->used < 4) return SQW_RC_BAD;
  if (dtibget(head->data, 4) != total - 4) return SQW_RC_BAD;
  if (head->next == nullptr) return sqwtget(ctx, head->data + 4, static_cast<size_t>(total - 4), root);
  auto *flat = static_cast<unsigned char *>(sqlpoolget(ctx, ctx->stmtpool, static_cast<size_t>(total)));
  if (flat == nullptr) return SQW_RC_NOMEM;
  dtblkcopy(head, flat);
  return sqwtget(ctx, flat + 4, static_cast<size_t>(total - 4), root);
}
