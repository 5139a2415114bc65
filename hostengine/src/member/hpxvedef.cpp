// The column set of an open member: a new member's column definitions collected from the host (slots 39 and
// 38) and sent one YVEDEF a column (slot 40, with the partition ranges after them), one changed column
// (YVENMU), the columns described to the host (slot 43), the columns the host keeps asked of the server
// (YVEKEEP) and an index of the open reply found by name (slot 93).
#include "hpxvedef.h"

#include <cstring>
#include <initializer_list>

#include "hpdereq.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxplan.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "mesgriddefe.h"
#include "hstserv.h"
#include "mcmacvar.h"
#include "mcnctx.h"

namespace {

using u8 = unsigned char;

// Stores the low 16 bits high byte first and returns the position after them, so 0x0123 goes out
// as 01 23. Higher bits of v are dropped.
u8 *put16(u8 *p, int32_t v) {
  p[0] = static_cast<u8>(static_cast<uint32_t>(v) >> 8);
  p[1] = static_cast<u8>(v);
  return p + 2;
}

// Fills a 32-byte field that is blank-padded and has no terminator. Text longer than 32 bytes is
// cut, and a null pointer or a length of zero or less leaves the field all blanks.
u8 *blank32(u8 *p, const char *s, int32_t n) {
  std::memset(p, ' ', 32);
  if (s != nullptr && n > 0) std::memcpy(p, s, static_cast<size_t>(n < 32 ? n : 32));
  return p + 32;
}

// The capacity of the column table, taken from its byte size. It can exceed defcols while
// definitions are still being added.
int32_t ncols(const hpxmem_t *m) { return m->colsize / static_cast<int32_t>(sizeof(hpxcol_t)); }

// Whether a column's name is one of MINMAXVARLIST's (both blank-padded, the column's upper-cased).
bool minmax(const hpxmem_t *m, const hpxcol_t *c) {
  if (m->dsopts == nullptr || m->dsopts->minmax == nullptr) return false;
  char name[32];
  blank32(reinterpret_cast<u8 *>(name), c->name, c->namelen);
  // Only the local copy is upper-cased; the column keeps the name as the host spelled it.
  hstupcase(name, 32);
  for (const hpxdsname_t *n = m->dsopts->minmax; n != nullptr; n = n->next)
    if (std::memcmp(n->name, name, 32) == 0) return true;
  return false;
}

// One column's request body (YVEDEF, or YVENMU with C16 to C25 zero): its length.
int64_t colbody(u8 *b, const hpxmem_t *m, const hpxcol_t *c, int32_t rowlen, int32_t count, int32_t num,
                int32_t c16, bool change) {
  u8 *p = hpdeput32(b, m->mid);
  p = hpdeput32(p, rowlen);
  p = hpdeput32(p, count);
  p = hpdeput32(p, num);
  std::memset(p, ' ', 4);
  // The four bytes before the name go out as blanks, which is why the name starts at p + 4.
  p = blank32(p + 4, c->name, c->namelen);
  std::memset(p, 0, 8);
  p[0] = c->type;
  p[2] = c->flag2;
  p[5] = c->key;
  p[6] = c->flag6;
  p += 8;
  const int32_t ll = c->label != nullptr && c->labellen > 0 ? c->labellen : 0;
  p = hpdeput32(p, ll);
  if (ll > 0) std::memcpy(p, c->label, static_cast<size_t>(ll));
  p += ll;
  p = hpdeput32(p, c->value6);
  p = hpdeput32(p, c->offset);
  p = put16(p, c->length);
  p = hpdeput32(p, c->number);
  // A format name that is present is read as a full 32 bytes, so the pointer must lead to a padded
  // field such as the one hpxveadd builds. The informat name below follows the same rule.
  p = blank32(p, c->fmtname, c->fmtname != nullptr ? 32 : 0);
  p = put16(p, c->fmtw);
  p = put16(p, c->fmtd);
  p = blank32(p, c->infname, c->infname != nullptr ? 32 : 0);
  p = put16(p, c->infw);
  p = put16(p, c->infd);
  p = hpdeput32(p, change ? 0 : c16);
  // C17 to C26; a change carries C26 too: the data server reads the same column entry for both requests.
  std::memset(p, 0, 33);
  p += 33;
  return p - b;
}

// Must agree with colbody byte for byte, because the request body is allocated from this result:
// the fixed fields add up to 187 bytes and the label follows its own length. A 10-byte label gives
// 197. A field added to colbody has to be added here too.
int64_t collen(const hpxcol_t *c) {
  return 187 + (c->label != nullptr && c->labellen > 0 ? c->labellen : 0);
}

// The disconnected test of slots 40 and 42.
bool lost(const hpxmem_t *m) { return m->lib->sock == nullptr || m->lib->sock->broken != 0; }

// The partition ranges of the data set options, one YOERNGE each, numbered from 1: the host turns each text
// into the pieces whose concatenation goes out. The first failure is the result.
hs_rc_t ranges(hpxmem_t *m) {
  if (m->dsopts == nullptr) return 0;
  hs_rc_t out = 0;
  int32_t num = 0;
  for (hpxdsrange_t *r = m->dsopts->rangehead; r != nullptr; r = r->next) {
    num += 1;
    void *h = hstrangetext(r->text, r->len);
    hstrangepiece_t *pieces = hstrangepieces(h);
    int64_t n = 0;
    // The pieces are measured first because the body is allocated in one go, with 12 bytes ahead
    // of the text for the member ID, the range number and the text length.
    for (const hstrangepiece_t *q = pieces; q != nullptr; q = q->next) n += q->len;
    hpxxchg_t x;
    hpxxinit(&x, m->lib, 0);
    hs_rc_t rc = 0;
    auto *p = reinterpret_cast<u8 *>(hpxxbody(&x, 12 + n, &rc));
    if (p != nullptr) {
      p = hpdeput32(p, m->mid);
      p = hpdeput32(p, num);
      p = hpdeput32(p, n);
    }
    // This loop runs even when no body was obtained, since it also frees the pieces. The next
    // pointer is taken before its piece is released.
    for (hstrangepiece_t *q = pieces, *next = nullptr; q != nullptr; q = next) {
      next = q->next;
      if (p != nullptr && q->len > 0) std::memcpy(p, q->text, static_cast<size_t>(q->len));
      if (p != nullptr) p += q->len;
      mcnfree(q);
    }
    if (p != nullptr) rc = hpxxdo(&x, HPX_M_RANGE);
    // A failed range does not stop the loop: the later ones are still sent, and the first code is
    // kept.
    if (rc != 0 && out == 0) out = rc;
  }
  return out;
}

}  // namespace

// The pointer sits at byte 104 of the record and is copied out bytewise. It can be null, and the
// callers that fill the array test for that.
hpxhcol_t *hpxhcols(const hpxmrec_t *rec) {
  hpxhcol_t *p = nullptr;
  std::memcpy(&p, reinterpret_cast<const char *>(rec) + 104, sizeof p);
  return p;
}

hpxcol_t **hpxhcolptrs(const hpxmrec_t *rec) {
  hpxcol_t **p = nullptr;
  std::memcpy(&p, reinterpret_cast<const char *>(rec) + 112, sizeof p);
  return p;
}

// Replaces the member's column table and its two text areas with empty ones for rec->ncols
// columns. Success is the nonzero HPX_RC_VEBEGIN, so a caller must not take every nonzero answer
// for a failure.
hs_rc_t hpxvebegin(hpxmrec_t *rec, void *) {
  hpxmem_t *m = rec->mem;
  const int32_t n = rec->ncols;
  // Tested before anything is released, so a refused count leaves the previous table in place.
  if (n < 0 || n > 32767) return HPX_RC_NOMEM;
  mcnfree(m->xfer.cols);
  mcnfree(m->colnames);
  mcnfree(m->collabels);
  m->xfer.cols = nullptr;
  m->colnames = m->collabels = nullptr;
  m->colsize = 0;
  if (n > 0) {
    m->xfer.cols = static_cast<hpxcol_t *>(mcnalloc(sizeof(hpxcol_t) * static_cast<size_t>(n)));
    // Each column owns 96 bytes here: the name at 0, the format name at 32 and the informat name
    // at 64. Labels have their own area of 256 bytes a column.
    m->colnames = static_cast<char *>(mcnalloc(96 * static_cast<size_t>(n)));
    m->collabels = static_cast<char *>(mcnalloc(256 * static_cast<size_t>(n)));
    if (m->xfer.cols == nullptr || m->colnames == nullptr || m->collabels == nullptr) return HPX_RC_NOMEM;
  }
  // Set only once all three areas exist. After a failed allocation it stays 0, so ncols answers 0
  // and hpxveadd refuses every column.
  m->colsize = static_cast<int32_t>(sizeof(hpxcol_t)) * n;
  m->defcols = 0;
  m->rowlen = 0;
  if (m->mattr != nullptr) m->mattr->ncols = n;
  return HPX_RC_VEBEGIN;
}

// Copies one host definition into the next table entry and moves its texts into the member's
// areas, so the entry does not depend on the host's strings. The host's own definition is changed
// as well, despite the const parameter.
hs_rc_t hpxveadd(hpxmrec_t *rec, const hpxcol_t *def) {
  hpxmem_t *m = rec->mem;
  // More columns than slot 39 announced would be written past the column table.
  if (m->defcols >= ncols(m)) return HPX_RC_FAILED;
  const int32_t n = ++m->defcols;
  hpxcol_t *c = &m->xfer.cols[n - 1];
  hpxcol_t **ptrs = hpxhcolptrs(rec);
  if (ptrs != nullptr) ptrs[n - 1] = c;
  auto *hd = const_cast<hpxcol_t *>(def);
  // The number is written to the host's definition before the structure copy, so both carry it.
  // Numbers run from 1 in the order of the calls.
  hd->number = n;
  std::memcpy(c, def, sizeof *c);
  char *area = m->colnames + 96 * static_cast<size_t>(n - 1);
  std::memset(area, 0, 96);
  const int32_t nl = def->namelen < 0 ? 0 : (def->namelen > 32 ? 32 : def->namelen);
  if (def->name != nullptr && nl > 0) std::memcpy(area, def->name, static_cast<size_t>(nl));
  c->name = area;
  c->namelen = static_cast<int16_t>(nl);
  const int32_t ll = def->labellen > 256 ? 256 : def->labellen;
  if (def->label != nullptr && ll > 0) {
    char *lab = m->collabels + 256 * static_cast<size_t>(n - 1);
    std::memcpy(lab, def->label, static_cast<size_t>(ll));
    c->label = lab;
    c->labellen = static_cast<int16_t>(ll);
  } else {
    c->label = nullptr;
    c->labellen = 0;
  }
  // The structure copy brought the host's pointers along. They are cleared here and set again only
  // when a name is present, now pointing to a padded 32-byte copy.
  c->fmtname = c->infname = nullptr;
  if (def->fmtlen > 0 && def->fmtname != nullptr) {
    blank32(reinterpret_cast<u8 *>(area + 32), def->fmtname, def->fmtlen);
    c->fmtname = area + 32;
  }
  if (def->inflen > 0 && def->infname != nullptr) {
    blank32(reinterpret_cast<u8 *>(area + 64), def->infname, def->inflen);
    c->infname = area + 64;
  }
  // The host's definition now points into the member's areas, and these pointers hold only until
  // hpxvebegin frees them. An empty label becomes null for the host too.
  hd->name = c->name;
  hd->label = c->label;
  if (hpxhcol_t *h = hpxhcols(rec); h != nullptr) {
    h[n - 1].pos = c->offset;
    h[n - 1].len = c->length;
    h[n - 1].type = c->value26 != 0 ? c->value26 : c->type;
  }
  // The row length is the plain sum of the column lengths: 8, 20 and 4 give 32. Offsets given by
  // the host play no part in it.
  m->rowlen += c->length;
  return 0;
}

// Sends one request a column and reads its reply before the next one goes out. The first failure
// ends the loop, so the columns after it are not sent.
hs_rc_t hpxvedef(hpxmrec_t *rec, hpxcol_t *first, int32_t count, int32_t rowlen) {
  hpxmem_t *m = rec->mem;
  if (lost(m)) return hpxxgone();
  const bool aligned = m->lib->level >= 50 && m->dsopts != nullptr && m->dsopts->align == 1;
  hpxhcol_t *h = hpxhcols(rec);
  for (int32_t j = 1; j <= count; ++j) {
    hpxcol_t *c = &first[j - 1];
    int32_t c16 = 0;
    // Another column type only gets the message; its definition is still sent, with c16 left at 0.
    if (minmax(m, c)) {
      if (c->type == HPX_COL_NUM || c->type == HPX_COL_CHAR)
        c16 = 1;
      else
        hstprint("%2z Var=%32b :MinMax is only supported for Numeric or Character DataTypes", c->name);
    }
    hpxxchg_t x;
    hpxxinit(&x, m->lib, HPX_XF_NOCHECK);
    hs_rc_t rc = 0;
    auto *b = reinterpret_cast<u8 *>(hpxxbody(&x, collen(c), &rc));
    if (b == nullptr) return rc;
    colbody(b, m, c, rowlen, count, j, c16, false);
    if ((rc = hpxxsend(&x, HPX_M_VEDEF)) != 0) return rc;
    // With alignment the last request is answered by one reply for each column, in column order.
    // Three columns thus bring five replies: one, one and three. All must be read here, or the
    // next request would meet a leftover reply.
    const bool all = aligned && j == count;
    for (int32_t i = 1; i <= (all ? count : 1); ++i) {
      if ((rc = hpxxrecv(&x)) != 0) return rc;
      if (!all) continue;
      // The connection is given up because further replies of this series may still be unread on
      // it.
      if (x.bodylen < 8) {
        hpxxbreak(&x);
        hstmsg(611, 75);
        return HPX_RC_FAILED;
      }
      const int32_t len = hpdeget32(x.body);
      const int32_t pos = hpdeget32(x.body + 4);
      // A server that does not align this member answers the last column once, with row length 0: no
      // further reply comes, and the columns keep the positions given.
      if (i == 1 && len == 0) break;
      first[i - 1].offset = pos;
      if (h != nullptr) h[i - 1].pos = pos;
      // Each reply carries the row length as well, so the value from the last one stands.
      rec->rowlen = len;
      m->rowlen = len;
    }
  }
  return 0;
}

// Ends the definitions begun by hpxvebegin, and is the point where the collected columns leave the
// member, either to the grid table or to the data server.
hs_rc_t hpxveend(hpxmrec_t *rec, void *, void *, void *) {
  hpxmem_t *m = rec->mem;
  if (m->lib->gridmark != 0 && m->lib->gridlib != nullptr && m->gridtab != nullptr) {
    // A distributed member: the grid table takes the columns; nothing goes to the data server.
    auto *tab = static_cast<mesgridtab_t *>(m->gridtab);
    if (const hs_rc_t rc = mesgridDefe(tab, rec, tab); rc != 0) return rc;
    if (const hs_rc_t rc = mesgridSetup(tab, rec); rc != 0) {
      // The caller gets one fixed code for a failed set-up; the actual cause is kept in griderr.
      m->griderr = rc;
      return HPX_RC_GRIDSETUP;
    }
    m->rowlen = rec->rowlen;
    return 0;
  }
  // The columns really added replace the announced count: with 5 announced and 4 added, 4 are
  // sent.
  if (m->mattr != nullptr) m->mattr->ncols = m->defcols;
  m->xfer.ncols = m->defcols;
  const hs_rc_t rc = hpxvedef(rec, m->xfer.cols, m->defcols, m->rowlen);
  // The ranges are sent whatever hpxvedef answered, and a failure among them is returned ahead of
  // its code.
  const hs_rc_t rrc = ranges(m);
  return rrc != 0 ? rrc : rc;
}

hs_rc_t hpxvenmu(hpxmrec_t *rec, int32_t col) {
  hpxmem_t *m = rec->mem;
  if (lost(m)) return hpxxgone();
  // Columns count from 1, and the table is indexed with col - 1.
  if (col < 1 || col > ncols(m)) return HPX_RC_FAILED;
  const hpxcol_t *c = &m->xfer.cols[col - 1];
  hpxxchg_t x;
  hpxxinit(&x, m->lib, HPX_XF_NOCHECK);
  hs_rc_t rc = 0;
  auto *b = reinterpret_cast<u8 *>(hpxxbody(&x, collen(c), &rc));
  if (b == nullptr) return rc;
  // C1 names the column the server changes: the column's own number (1 would change the first column).
  colbody(b, m, c, m->rowlen, 1, col, 0, true);
  return hpxxdo(&x, HPX_M_VENMU);
}

// Fills the host's arrays from the column table, up to the smaller of the attribute count and the
// table size. The host entry is written before the filter runs, so the filter can read it.
hs_rc_t hpxforcols(hpxmrec_t *rec, int32_t (*filter)(void *, const char *, int32_t, hpxhcol_t *, int32_t),
                   void *user) {
  hpxmem_t *m = rec->mem;
  const int32_t n = m->mattr != nullptr ? m->mattr->ncols : 0;
  hpxhcol_t *h = hpxhcols(rec);
  hpxcol_t **ptrs = hpxhcolptrs(rec);
  for (int32_t i = 0; i < n && i < ncols(m); ++i) {
    hpxcol_t *c = &m->xfer.cols[i];
    if (h != nullptr) {
      h[i].pos = c->offset;
      h[i].len = c->length;
      h[i].type = c->type;
    }
    // A filter answer of 0 accepts the column. For any other answer the pointer slot is left as it
    // was, not cleared.
    if (filter == nullptr || filter(user, c->name, c->namelen, h, i + 1) == 0)
      if (ptrs != nullptr) ptrs[i] = c;
  }
  return 0;
}

// Has the server deliver only the columns flagged 8 when they make up a small enough share of the
// row, then repacks offsets, row length and buffers to match. *outlen receives the row length in
// force.
hs_rc_t hpxvekeep(hpxmrec_t *rec, int32_t *outlen) {
  hpxmem_t *m = rec->mem;
  const int32_t n = ncols(m);
  hpxhcol_t *h = hpxhcols(rec);
  hpxcol_t **ptrs = hpxhcolptrs(rec);
  int32_t k = 0;
  int64_t sum = 0;
  // If either host array is null, k stays 0 and the test below returns early, so the later loops
  // can use both without checking.
  for (int32_t i = 0; h != nullptr && ptrs != nullptr && i < n; ++i)
    if (h[i].flag == 8 && ptrs[i] != nullptr) {
      k += 1;
      sum += ptrs[i]->length;
    }
  // The threshold is a percentage of the row length, 80 unless VORNKEEP holds a number.
  int32_t t = 80;
  char buf[256];
  int32_t len = 0;
  if (mcgetmacvar("VORNKEEP", buf, sizeof buf, &len) == 0 && len > 0) {
    int32_t used = 0, v = 0;
    if (hstnum32(buf, len, &used, &v) == 0) t = v;
  }
  *outlen = m->rowlen;
  // Nothing is asked when none or all of the columns are kept. The comparison is strict: in a
  // 200-byte row, 150 kept bytes are 75 percent and the request goes out, while 160 are exactly 80
  // and it does not. The row length is tested before it divides.
  if (m->where != nullptr || (m->oflags & 0x1) == 0 || k == 0 || k == n || m->rowlen <= 0 ||
      !(t > static_cast<double>(sum) / m->rowlen * 100.0))
    return 0;
  hpxxchg_t x;
  hpxxinit(&x, m->lib, 0);
  hs_rc_t rc = 0;
  auto *b = reinterpret_cast<u8 *>(hpxxbody(&x, 12 + 8 * int64_t{k}, &rc));
  if (b == nullptr) return rc;
  u8 *p = hpdeput32(b, m->mid);
  p = hpdeput32(p, k);
  p = hpdeput32(p, 8 * int64_t{k});
  int32_t pos = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (h[i].flag != 8 || ptrs[i] == nullptr) {
      h[i].pos = -1;
      continue;
    }
    // Kept columns are packed without gaps: lengths 8, 20 and 4 get positions 0, 8 and 28. Unlike
    // the header fields, the pairs go out in this machine's byte order, swapped when the member
    // asks for it.
    int32_t pair[2] = {pos, ptrs[i]->number};
    if (m->swap == 1) {
      pair[0] = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(pair[0])));
      pair[1] = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(pair[1])));
    }
    std::memcpy(p, pair, 8);
    p += 8;
    ptrs[i]->offset = pos;
    pos += ptrs[i]->length;
  }
  if ((rc = hpxxdo(&x, HPX_M_VEKEEP)) != 0) return rc;
  if (x.bodylen < 8) {
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  const int32_t newlen = hpdeget32(x.body);
  const int32_t newblk = hpdeget32(x.body + 4);
  if (newlen == -1) return 0;
  m->rowlen = newlen;
  mcnfree(m->keepmap);
  m->keepmap = static_cast<int16_t *>(mcnalloc(2 * static_cast<size_t>(n)));
  if (m->keepmap == nullptr) return HPX_RC_NOMEM;
  pos = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (h[i].flag != 8 || ptrs[i] == nullptr) continue;
    const int32_t num = ptrs[i]->number;
    h[i].pos = pos;
    ptrs[i]->offset = pos;
    // The bound protects two arrays of n entries, both indexed by the column's number less one.
    if (num >= 1 && num <= n) {
      m->xfer.cols[num - 1].offset = pos;
      m->keepmap[num - 1] = 1;
    }
    pos += ptrs[i]->length;
  }
  if ((m->xfer.transcode != 0 || newblk != m->blkrows) && m->xfer.bufsize != 0) {
    m->blkrows = newblk;
    if (m->oinfo != nullptr) m->oinfo->blkrows = newblk;
    // Each pointer is cleared as its buffer goes, so a return on a failed allocation below leaves
    // none pointing to freed memory.
    for (char **b2 : {&m->rowbuf, &m->rowbuf2, &m->xbuf, &m->xscr, &m->xscr2}) {
      mcnfree(*b2);
      *b2 = nullptr;
    }
    if (newblk > 0) {
      // Each row takes 8 bytes beyond its data: 1000 rows of 92 bytes need 100000. The product is
      // formed in 64 bits and checked because bufsize holds only 32.
      const int64_t size = int64_t{newblk} * (int64_t{m->rowlen} + 8);
      if (size > INT32_MAX) return HPX_RC_NOMEM;
      m->xfer.bufsize = static_cast<int32_t>(size);
      if ((m->oflags & 0x1) == 0 && (m->rowbuf = static_cast<char *>(mcnalloc(size))) == nullptr)
        return HPX_RC_NOMEM;
      if ((m->rowbuf2 = static_cast<char *>(mcnalloc(size))) == nullptr) return HPX_RC_NOMEM;
      // The read position pointed into a buffer that was just freed, so it moves to the new one.
      m->rowpos = m->rowbuf2;
      if (m->xfer.transcode == 1) {
        // Transcoding gets room for growth: four times the block here, and twice the row plus 4
        // bytes in each scratch row, 188 for a 92-byte row.
        m->xbuf = static_cast<char *>(mcnalloc(4 * size));
        m->xscr = static_cast<char *>(mcnalloc(2 * static_cast<size_t>(m->rowlen) + 4));
        m->xscr2 = static_cast<char *>(mcnalloc(2 * static_cast<size_t>(m->rowlen) + 4));
        if (m->xbuf == nullptr || m->xscr == nullptr || m->xscr2 == nullptr) return HPX_RC_NOMEM;
      }
    }
  }
  *outlen = m->rowlen;
  return 0;
}

// Compares the 32 name bytes at offset 12 of namerec exactly, padding and case included; the first
// match wins.
hs_rc_t hpxidxfind(hpxmrec_t *rec, const char *namerec, hpxidxans_t *ans) {
  for (const hpxidxd_t *d = rec->mem->idxdesc; d != nullptr; d = d->next) {
    if (std::memcmp(d->name, namerec + 12, 32) != 0) continue;
    // A part longer than 8 bytes is left out without an error, and the host's buffer for it stays
    // untouched.
    if (d->alen <= 8 && ans->a != nullptr && d->a != nullptr) std::memcpy(ans->a, d->a, static_cast<size_t>(d->alen));
    if (d->blen <= 8 && ans->b != nullptr && d->b != nullptr) std::memcpy(ans->b, d->b, static_cast<size_t>(d->blen));
    ans->value = d->value;
    return 0;
  }
  return HPX_RC_FAILED;
}
