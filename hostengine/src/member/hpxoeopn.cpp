// The member open (slot 30): handle and library, the open settings, the request on the libref's connection,
// the reply statuses, the open reply unpacked with every count and length checked against the reply and the
// record sizes, the acknowledgement byte, the descriptor streams, the row buffers and transcoder sets, the
// grid side of a distributed member, and the clean-up that leaves nothing allocated when the open fails.
#include "hpxoeopn.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxdesc.h"
#include "hpxdsopts.h"
#include "hpxlistclgrd.h"
#include "hpxfetch.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxmem.h"
#include "hpxoeset.h"
#include "hpxplan.h"
#include "hpxrledec.h"
#include "hpxsock.h"
#include "hpxws.h"
#include "hpxxchg.h"
#include "hsbodyrd.h"
#include "hstserv.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "mesgridc.h"

namespace {

// Open failed with a damaged reply or stream: after the acknowledgement the connection is out of step.
constexpr hs_rc_t kDamaged = hs_rc(1);

// Blanks and zero bytes both count, so a field of eight spaces, eight zero bytes or a mixture
// gives true. One other character, such as the N of "NO", gives false.
bool qvallchrblank(const char *field8) {
  for (int i = 0; i < 8; ++i)
    if (field8[i] != ' ' && field8[i] != '\0') return false;
  return true;
}

// The host's member record gives the handle up again.
void unhook(hpxmrec_t *rec) {
  // rec->nobs points into the handle and rec->deleted into its mattr block, as attributes sets
  // them. The failure paths clear all three before the handle is freed, or the host would be left
  // with pointers into released memory.
  rec->mem = nullptr;
  rec->nobs = nullptr;
  rec->deleted = nullptr;
}

// A size of zero or less gives null without a call to the allocator, so null does not by itself
// mean that memory ran out: callers test the count first. dup and hpxmemfree rely on the block
// arriving zeroed.
void *zalloc(int64_t n) { return n > 0 ? mcnalloc(static_cast<size_t>(n)) : nullptr; }

// The high byte comes first and the result is signed: bytes FF FE give -2. When the body is too
// short the value is 0, and the caller learns of it from r.ok after its last field.
int16_t rd16(hs_bodyrd_t &r) {
  const unsigned char *p = r.bytes(2);
  return p != nullptr ? static_cast<int16_t>((p[0] << 8) | p[1]) : 0;
}

// When the body is too short, out keeps what it held. That is why column, index and fourth set
// their name arrays to zero before reading into them.
void fixed(hs_bodyrd_t &r, void *out, int64_t n) {
  const unsigned char *p = r.bytes(n);
  if (p != nullptr) std::memcpy(out, p, static_cast<size_t>(n));
}

// The open reply body into *o (variable parts point into the body).
bool unpack(hpxoinfo_t *o, const char *body, int64_t len) {
  // The fields carry no tags, so the order and width of the reads below are the format itself: one
  // read left out or widened shifts every later field. r.ok is looked at once, at the end. The
  // texts stay in the message body, and reply, areas and attributes take what they need from them
  // before streams receives the next message into the same exchange.
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(body), len};
  o->text = r.text(&o->textlen);
  o->mid = r.i32();
  o->nobs = r.i64();
  o->rowlen = r.i32();
  o->r5 = r.i32();
  o->blkrows = r.i32();
  o->dport = r.i32();
  o->ncols = r.i32();
  o->nidx = r.i32();
  for (int32_t &w : o->r10) w = r.i32();
  fixed(r, o->stamp, 8);
  fixed(r, o->r16, 8);
  fixed(r, o->r17, 8);
  o->label = r.text(&o->labellen);
  o->r19 = r.i64();
  o->r20 = r.i64();
  o->v3 = r.text(&o->v3len);
  o->dhost = r.text(&o->dhostlen);
  o->deleted = r.i64();
  fixed(r, o->xstamp, 8);
  // Sixteen bits wide, between an 8-byte field and a 32-bit count; read as 32 bits it would
  // swallow half of nkeys.
  o->bylen = rd16(r);
  o->nkeys = r.i32();
  o->keylist = r.text(&o->keylistlen);
  for (int32_t &w : o->r28) w = r.i32();
  fixed(r, o->r31, 8);
  fixed(r, o->r32, 8);
  o->nxent = r.i32();
  fixed(r, o->r34, 4);
  o->idxrows = r.i32();
  o->r36 = r.i32();
  o->r37 = r.i32();
  fixed(r, o->compname, 8);
  o->encrypted = r.i32();
  for (int32_t &w : o->r40) w = r.i32();
  o->r46 = r.i64();
  fixed(r, o->r47, 8);
  fixed(r, o->r48, 8);
  o->r49 = r.i32();
  o->gencnt = r.i64();
  for (int32_t &w : o->r51) w = r.i32();
  o->keyarealen = r.i32();
  fixed(r, o->keyarea, 40);
  o->r56 = r.i32();
  o->partcols = r.i32();
  o->genlimit = r.i32();
  o->gencount = r.i32();
  o->flags = r.i32();
  fixed(r, o->r61, 40);
  o->v6 = r.text(&o->v6len);
  o->release = r.i32();
  o->v7 = r.text(&o->v7len);
  o->xcolcnt = r.i32();
  o->r66 = r.i32();
  o->strong = r.i32();
  o->cipher = r.i32();
  o->r69 = r.i32();
  return r.ok;
}

// The reply's counts and lengths against the record sizes.
bool bounded(const hpxoinfo_t &o) {
  // These limits are what the later code leans on: the allocations in areas, the copies into fixed
  // label fields and the 32-bit sizes are computed without further checks.
  if (o.ncols < 0 || o.ncols > HPX_OE_MAXCOLS || o.nidx < 0 || o.nidx > HPX_OE_MAXIDX) return false;
  if (o.nxent < 0 || o.nxent > HPX_OE_MAXLIST || o.xcolcnt < 0 || o.xcolcnt > o.ncols) return false;
  // A negative count is legal here, since reply gives it a meaning of its own. Bounding it on both
  // sides keeps 1 - gencount from overflowing there.
  if (o.gencount > HPX_OE_MAXLIST || o.gencount < -HPX_OE_MAXLIST) return false;
  if (o.labellen > 256 || o.rowlen < 0 || o.blkrows < 0 || o.dhostlen > 256) return false;
  // Eight bytes are added per row, as finish does for the buffer size. 1000 rows of 100 bytes give
  // 1000 * 108 = 108000, well under the 64 MiB limit of 67108864. The product is taken in 64 bits
  // so that it cannot wrap before the comparison.
  if (o.blkrows != 0 && int64_t{o.blkrows} * (int64_t{o.rowlen} + 8) > HPX_OE_MAXBUF) return false;
  // Covers the reply with blkrows 0, where the buffer is a single row, and keeps rowlen + 8 within
  // 32 bits.
  if (o.rowlen > HPX_OE_MAXBUF - 8) return false;
  // A key list that is present must hold exactly nkeys numbers of four bytes: 3 keys need 12
  // bytes. An empty list with a non-zero nkeys passes, and finish then collects the keys from the
  // column entries.
  if (o.keylistlen % 4 != 0 || (o.keylistlen != 0 && o.keylistlen != 4 * int64_t{o.nkeys})) return false;
  return o.nkeys >= 0 && o.nkeys <= o.ncols;
}

// The data socket is preferred when there is one; -1 stands for none.
int32_t fd(const hpxsock_t *s) { return s->datasock != -1 ? s->datasock : s->sock; }

// The one-byte acknowledgement on the connection: false (the connection marked disconnected) when the write
// fails.
bool ack(hpxxchg_t *x, char byte) {
  // Byte 0 accepts the open reply and lets the descriptor streams follow; byte 1 refuses it.
  // Callers that send 1 ignore the result, because they are already failing.
  const ssize_t k = hpxwssend(fd(x->sock), &byte, 1, x->sock->node);
  if (k == 1) return true;
  hpxxbreak(x);
  return false;
}

}  // namespace

// The read routine of a member whose reads are not set up: it refuses the read.
hs_rc_t hpxrdnone(void *) { return HPX_RC_FAILED; }

// The three inserts of a member in use: "MEMBER  ", the member, the holder.
hs_rc_t hpxoeinuse(const hpxmem_t *m, const hpxxchg_t &x) {
  // The largest text put here is "process " plus 255 characters, 263 bytes, so 300 are enough.
  char third[300];
  int32_t n = 0;
  // The body starts with a 4-byte length, followed by the text. A length that is negative or runs
  // past the body is taken as 0: with a 20-byte body, 16 is accepted and 17 gives an empty text.
  // Longer texts are then cut to 255.
  int32_t tl = x.bodylen >= 4 ? hpdeget32(x.body) : 0;
  if (tl < 0 || tl > x.bodylen - 4) tl = 0;
  if (tl > 255) tl = 255;
  // For this status the third insert is the host's own message text 611/300 and the reply's text
  // is ignored. If the text cannot be had, n stays 0 and the insert is empty.
  if (x.status == 2550) {
    const char *t = nullptr;
    int32_t len = 0;
    if (hstmsgtext(611, 300, &t, &len) == 0 && t != nullptr && len > 0) {
      n = len > 255 ? 255 : len;
      std::memcpy(third, t, static_cast<size_t>(n));
    }
  } else if (x.status == 2548) {
    std::memcpy(third, "process ", 8);
    n = 8;
    if (std::memcmp(x.platform, "NT      ", 8) == 0) {
      std::memcpy(third + n, "N/A", 3);
      n += 3;
    } else {
      std::memcpy(third + n, x.body + 4, static_cast<size_t>(tl));
      n += tl;
    }
  } else {
    std::memcpy(third, x.body + 4, static_cast<size_t>(tl));
    n = tl;
  }
  hstmsgargs(3, "MEMBER  ", 8, m->memid, 80, third, n);
  return HPX_RC_MEMUSE;
}

namespace {

// A text of the reply as the insert of a note: at most 255 characters, zero-terminated.
void note(int32_t number, const char *text, int32_t len) {
  // The reply's text has no terminator, so it is copied before being passed on as a string. A
  // length of 300 is cut to 255, leaving the last byte for the zero; a negative one gives an empty
  // string.
  char t[256];
  const int32_t n = len < 0 ? 0 : len > 255 ? 255 : len;
  std::memcpy(t, text, static_cast<size_t>(n));
  t[n] = '\0';
  hstmsg(611, number, t);
}

char *dup(const char *p, int32_t n) {
  // Null means either an empty text or no memory. hpxoeopn tells them apart by comparing the
  // pointer with the length in the reply. The extra byte allocated is the terminating zero, which
  // the zeroed block supplies.
  if (n <= 0) return nullptr;
  auto *d = static_cast<char *>(zalloc(n + 1));
  if (d != nullptr) std::memcpy(d, p, static_cast<size_t>(n));
  return d;
}

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16 and 0 stays 0.
int64_t round8(int64_t n) { return (n + 7) & ~int64_t{7}; }

// The state of one open, handed from step to step and living on the stack of hpxoeopn. The text
// pointers in o refer to the body held by x, so o's texts are of use only until the next receive.
struct open_t {
  hpxmem_t *m;
  hpxmrec_t *rec;
  hpxmemreq_t *req;
  hpxxchg_t x;
  hpxoinfo_t o;
  int32_t limit = 0;   // the generation limit that decides whether generation entries follow
  int32_t xused = 0;   // xcoldir entries filled
};

// One column entry.
hs_rc_t column(open_t &op, int32_t running) {
  hpxmem_t *m = op.m;
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(op.x.body), op.x.bodylen};
  // All fields are read into locals first, and the handle is written once the entry has passed its
  // checks. c1 must equal the running number, counted from 1; a mismatch has its own status, which
  // damaged hands through to the caller.
  const int32_t c1 = r.i32();
  r.bytes(4);
  char name[32] = {}, flags[8] = {}, fmt[32] = {}, inf[32] = {};
  fixed(r, name, 32);
  fixed(r, flags, 8);
  int32_t ll = 0;
  const char *label = r.text(&ll);
  const int32_t c6 = r.i32(), c7 = r.i32();
  const int16_t c8 = rd16(r);
  const int32_t c9 = r.i32();
  fixed(r, fmt, 32);
  const int16_t c11 = rd16(r), c12 = rd16(r);
  fixed(r, inf, 32);
  const int16_t c14 = rd16(r), c15 = rd16(r);
  const int32_t c16 = r.i32();
  r.bytes(12);
  int32_t c20[4];
  for (int32_t &w : c20) w = r.i32();
  const int16_t c24 = rd16(r), c25 = rd16(r);
  const unsigned char *c26 = r.bytes(1);
  int32_t xl = 0, yl = 0;
  const char *xt = r.text(&xl);
  const char *yt = r.text(&yl);
  if (!r.ok) return kDamaged;
  if (c1 != running) return HPX_RC_COLORDER;
  // The numbers and lengths that place the column: checked before anything is written.
  if (c9 < 1 || c9 > op.o.ncols || ll > 256 || c7 < 0 || c8 < 0 || int64_t{c7} + c8 > m->rowlen) return kDamaged;
  // Two positions are in use: the column record goes by arrival order, its names and label by the
  // column number c9. The check above keeps c9 within 1 to ncols and the column inside the row:
  // offset 96 with length 8 is refused for a row of 100 bytes.
  hpxcol_t *c = &m->xfer.cols[running - 1];
  std::memset(c, 0, sizeof *c);
  c->fmtw = c11;
  c->fmtd = c12;
  c->infw = c14;
  c->infd = c15;
  c->value6 = c6;
  c->offset = c7;
  c->length = c8;
  c->namelen = static_cast<int16_t>(mcblen(name, 32));
  c->labellen = static_cast<int16_t>(ll);
  c->type = static_cast<uint8_t>(flags[0]);
  c->key = static_cast<uint8_t>(flags[5]);
  c->flag2 = static_cast<uint8_t>(flags[2]);
  c->flag6 = static_cast<uint8_t>(flags[6]);
  // Each column has 96 bytes for three names of 32: column, format, informat. Column 3 uses bytes
  // 192 to 287 here and starts at byte 512 in the label area.
  char *area = m->colnames + 96 * (c9 - 1);
  char *lab = m->collabels + 256 * (c9 - 1);
  std::memcpy(area, name, 32);
  // Blanks the format and informat names in case the entry has none. Their pointers in the column
  // record then stay null from the memset above, which is how an absent name or label shows.
  std::memset(area + 32, ' ', 64);
  c->name = area;
  if (ll > 0) {
    std::memcpy(lab, label, static_cast<size_t>(ll));
    c->label = lab;
  }
  c->number = c9;
  c->value20 = c20[0];
  c->value21 = c20[1];
  c->value22 = c20[2];
  c->value23 = c20[3];
  if (fmt[0] != 0) {
    std::memcpy(area + 32, fmt, 32);
    c->fmtname = area + 32;
    c->fmtlen = static_cast<int16_t>(mcblen(fmt, 32));
  }
  if (inf[0] != 0) {
    std::memcpy(area + 64, inf, 32);
    c->infname = area + 64;
    c->inflen = static_cast<int16_t>(mcblen(inf, 32));
  }
  c->value24 = c24;
  c->value25 = c25;
  c->value26 = c26 != nullptr ? *c26 : 0;
  if ((c16 & 1) != 0) {
    // The server announced xcolcnt such columns and areas sized both arrays by it; one more
    // flagged column than announced would write past their end.
    if (op.xused >= m->xcolcnt) return kDamaged;
    hpxxcoldir_t *d = &m->xcoldir[op.xused];
    hpxxcol_t *e = &m->xcolent[op.xused];
    op.xused++;
    // The directory key is upper-cased, while the name in colnames keeps its case.
    std::memcpy(d->name, name, 32);
    hstupcase(d->name, 32);
    d->ent = e;
    e->type = static_cast<uint8_t>(flags[0]);
    e->xlen = xl;
    e->ylen = yl;
    e->x = dup(xt, xl);
    e->y = dup(yt, yl);
    // The entry lies inside the xcolcnt range that hpxmemfree walks, so a copy that did succeed is
    // released when the other one fails.
    if ((xl > 0 && e->x == nullptr) || (yl > 0 && e->y == nullptr)) return HPX_RC_NOMEM;
  }
  return 0;
}

// One index entry: pushed on idxdesc, entered in idxdir at `i`.
hs_rc_t index(open_t &op, int32_t i) {
  hpxmem_t *m = op.m;
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(op.x.body), op.x.bodylen};
  char name[32] = {};
  fixed(r, name, 32);
  const int64_t i2 = r.i64();
  const int32_t i3 = r.i32(), i4 = r.i32();
  int32_t al = 0, bl = 0, cl = 0;
  const char *a = r.text(&al);
  const char *b = r.text(&bl);
  const char *c = r.text(&cl);
  if (!r.ok) return kDamaged;
  // Descriptor and its three texts share one block, each text rounded up to 8 bytes: lengths 5, 8
  // and 0 add 8 + 8 + 0 bytes after the head. One mcnfree of the descriptor therefore releases
  // everything, and a, b and c must not be freed separately.
  const int64_t head = round8(sizeof(hpxidxd_t));
  auto *d = static_cast<hpxidxd_t *>(zalloc(head + round8(al) + round8(bl) + round8(cl)));
  if (d == nullptr) return HPX_RC_NOMEM;
  char *p = reinterpret_cast<char *>(d) + head;
  std::memcpy(d->name, name, 32);
  d->alen = al;
  d->a = p;
  std::memcpy(p, a, static_cast<size_t>(al));
  p += round8(al);
  d->blen = bl;
  d->b = p;
  std::memcpy(p, b, static_cast<size_t>(bl));
  p += round8(bl);
  d->c = p;
  d->clen = cl;
  std::memcpy(p, c, static_cast<size_t>(cl));
  d->flags = i3;
  d->value = static_cast<int32_t>(i2);
  // A value of 0 becomes -1 when the CLJX variable was YES and the reply carried the v7 text. Both
  // are settled before the streams start, by hpxoeset and reply.
  if (i2 == 0 && m->cljx == 1 && m->yinfolen > 0) d->value = -1;
  d->ncols = i4;
  // Pushed at the front, so idxdesc runs in reverse order of arrival, while idxdir keeps the order
  // of arrival. The directory key is the first 8 of the 32 name bytes.
  d->next = m->idxdesc;
  m->idxdesc = d;
  std::memcpy(m->idxdir[i].key, name, 8);
  m->idxdir[i].node = d;
  return 0;
}

hs_rc_t generation(open_t &op, int32_t i) {
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(op.x.body), op.x.bodylen};
  // The entry is filled in place; a short message leaves it partly filled, which does no harm
  // because the error makes hpxoeopn discard the whole handle.
  hpxgen_t &g = op.m->genlist[i];
  g.g1 = r.i64();
  g.g2 = r.i32();
  g.g3 = r.i64();
  g.g4 = r.i64();
  return r.ok ? 0 : kDamaged;
}

hs_rc_t fourth(open_t &op, int32_t i) {
  hpxmem_t *m = op.m;
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(op.x.body), op.x.bodylen};
  char x1[8] = {};
  fixed(r, x1, 8);
  const int32_t x2 = r.i32();
  if (!r.ok) return kDamaged;
  // Allocated after the message has proved complete, and linked into xlist at once, so hpxmemfree
  // finds it whatever happens to later entries.
  auto *n = static_cast<hpxxnode_t *>(zalloc(sizeof(hpxxnode_t)));
  if (n == nullptr) return HPX_RC_NOMEM;
  std::memcpy(n->x1, x1, 8);
  n->x2 = x2;
  n->next = m->xlist;
  m->xlist = n;
  std::memcpy(m->xdir[i].key, x1, 8);
  m->xdir[i].node = n;
  return 0;
}

// The descriptor streams after the acknowledgement 0.
hs_rc_t streams(open_t &op) {
  hpxmem_t *m = op.m;
  op.x.flags &= ~HPX_XF_OWNERR;
  // Receives one message per entry and stops at the first error. A receive error goes back
  // unchanged, whereas an entry its reader rejects comes back as kDamaged or HPX_RC_COLORDER. base
  // is 1 for columns, which are numbered from 1, and 0 for array positions.
  auto each = [&op](int32_t count, hs_rc_t (*fn)(open_t &, int32_t), int32_t base) -> hs_rc_t {
    for (int32_t i = 0; i < count; ++i) {
      hs_rc_t rc = hpxxrecv(&op.x);
      if (rc == 0) rc = fn(op, i + base);
      if (rc != 0) return rc;
    }
    return 0;
  };
  // The four lists follow each other without any marker, so their order and counts alone tell the
  // messages apart. The condition for generations must match the one in areas, where genlist is
  // allocated.
  hs_rc_t rc = each(op.o.ncols, column, 1);
  if (rc == 0) rc = each(m->nidx, [](open_t &o, int32_t i) { return index(o, i); }, 0);
  if (rc == 0 && op.limit != 0 && op.o.gencount > 0) rc = each(op.o.gencount, generation, 0);
  if (rc == 0) rc = each(op.o.nxent, fourth, 0);
  return rc;
}

// Step 8's allocations: any failure is answered with the acknowledgement 1.
bool areas(open_t &op) {
  hpxmem_t *m = op.m;
  const hpxoinfo_t &o = op.o;
  const int32_t n = o.ncols;
  // Each block is hung on the handle as soon as it exists, so a failure half way needs no clean-up
  // here: hpxmemfree releases what is there. mattr is needed even by a member without columns.
  m->mattr = static_cast<hpxmattr_t *>(zalloc(sizeof(hpxmattr_t)));
  if (m->mattr == nullptr) return false;
  if (n > 0) {
    m->colnames = static_cast<char *>(zalloc(int64_t{96} * n));
    m->collabels = static_cast<char *>(zalloc(int64_t{256} * n));
    m->xfer.cols = static_cast<hpxcol_t *>(zalloc(int64_t{sizeof(hpxcol_t)} * n));
    if (m->colnames == nullptr || m->collabels == nullptr || m->xfer.cols == nullptr) return false;
    m->colsize = static_cast<int32_t>(sizeof(hpxcol_t)) * n;
  }
  if (o.xcolcnt > 0) {
    m->xcoldir = static_cast<hpxxcoldir_t *>(zalloc(int64_t{sizeof(hpxxcoldir_t)} * o.xcolcnt));
    m->xcolent = static_cast<hpxxcol_t *>(zalloc(int64_t{sizeof(hpxxcol_t)} * o.xcolcnt));
    if (m->xcoldir == nullptr || m->xcolent == nullptr) return false;
    // Set after both arrays exist, because column uses it as the limit for new entries and
    // hpxmemfree as the bound of its walk over xcolent.
    m->xcolcnt = o.xcolcnt;
  }
  if (m->nidx > 0 && (m->idxdir = static_cast<hpxdirent_t *>(zalloc(int64_t{sizeof(hpxdirent_t)} * m->nidx))) == nullptr)
    return false;
  if (o.nxent > 0 && (m->xdir = static_cast<hpxdirent_t *>(zalloc(int64_t{sizeof(hpxdirent_t)} * o.nxent))) == nullptr)
    return false;
  if (op.limit != 0 && o.gencount > 0 &&
      (m->genlist = static_cast<hpxgen_t *>(zalloc(int64_t{sizeof(hpxgen_t)} * o.gencount))) == nullptr)
    return false;
  // Copied out of the reply when the server sent a list. bounded has made sure that it holds
  // exactly nkeys numbers, so the loop stays inside it.
  if (o.keylistlen > 0) {
    m->keycols = static_cast<int32_t *>(zalloc(o.keylistlen));
    if (m->keycols == nullptr) return false;
    for (int32_t i = 0; i < o.nkeys; ++i) m->keycols[i] = hpdeget32(o.keylist + 4 * i);
  }
  return true;
}

// Step 7 onto the handle, the host's member record and the open request.
void reply(open_t &op) {
  hpxmem_t *m = op.m;
  hpxmrec_t *rec = op.rec;
  const hpxoinfo_t &o = op.o;
  // Severity bit 2 never reaches this point, since hpxoeopn has turned it into an error. Bit 1
  // gives note 77, any other non-zero severity note 78.
  if ((op.x.severity & 1) != 0) note(77, o.text, o.textlen);
  else if (op.x.severity != 0) note(78, o.text, o.textlen);
  hstdateval(rec->date, sizeof rec->date);
  // The release is split into its two bytes: 2305 is 9 * 256 + 1 and gives 9 and 1.
  const int32_t rel = o.release < 0 ? -o.release : o.release;
  rec->release[0] = static_cast<uint8_t>(rel / 256);
  rec->release[1] = static_cast<uint8_t>(o.release & 0xff);
  if ((o.flags & 2) != 0) hstprint("This is an experimental version of Partition By Value");
  if ((o.flags & 8) != 0) rec->flags |= 0x1000000;
  // nidx and the limit at the end of this method must be in place before areas runs, which sizes
  // its arrays by them.
  m->nidx = o.nidx;
  m->mid = o.mid;
  m->rowlen = o.rowlen;
  m->xfer.dataport = o.dport;
  m->nobs = o.nobs;
  m->idxrows = o.idxrows;
  m->gencnt = static_cast<int32_t>(o.gencnt);
  std::memcpy(m->xstamp, o.xstamp, 8);
  m->bylen = o.bylen;
  m->nkeys = o.nkeys;
  // When a copy fails its length is set to 0, so pointer and length always agree on the handle.
  // The failure is noticed in hpxoeopn, which still has the length from the reply.
  m->xinfo = dup(o.v6, o.v6len);
  m->xinfolen = m->xinfo != nullptr ? o.v6len : 0;
  m->yinfo = dup(o.v7, o.v7len);
  m->yinfolen = m->yinfo != nullptr ? o.v7len : 0;
  m->dhost = dup(o.dhost, o.dhostlen);
  m->dhostlen = m->dhost != nullptr ? o.dhostlen : 0;
  for (int32_t i = 0; i < m->dhostlen; ++i)
    if (m->dhost[i] == '\0') m->dhost[i] = ' ';
  // Puts three numbers back into the request, the same kx entries that hpxoeset turns into a
  // 12-byte key when the first flag is set. A flag becomes 2 when the leading byte of its number
  // is non-zero, otherwise 0.
  if (op.x.version > 1 && o.keyarealen == 12) {
    for (int i = 0; i < 3; ++i) {
      op.req->kx[i].value = hpdeget32(o.keyarea + 4 * i);
      op.req->kx[i].flag = o.keyarea[4 * i] != 0 ? 2 : 0;
    }
  }
  m->rlevel = static_cast<int16_t>(o.r66 >= 41 && o.r66 <= 68 ? 5 : 2);
  // Generations.
  if (o.genlimit >= 1) {
    // A positive count goes to the handle and announces that many generation entries. A negative
    // one goes to the host's record as 1 - gencount, so -3 is stored as 4, and no entries follow.
    // Zero leaves both alone.
    if (o.gencount > 0) {
      m->genmax = o.genlimit;
      m->gencount = o.gencount;
    } else if (o.gencount < 0) {
      rec->genlimit = o.genlimit;
      rec->gencount = 1 - o.gencount;
      m->genmax = 0;
    }
  }
  // Without a limit in the reply, the one hpxoeset placed on the handle decides whether generation
  // entries are expected.
  op.limit = o.genlimit >= 1 ? o.genlimit : m->genmax;
}

void attributes(open_t &op) {
  hpxmem_t *m = op.m;
  hpxmrec_t *rec = op.rec;
  const hpxoinfo_t &o = op.o;
  hpxmattr_t *a = m->mattr;
  const hpxmemreq_t *req = op.req;
  std::memcpy(a->libref, req->libref, 8);
  a->namelen = req->namelen;
  std::memcpy(a->name, req->name, 32);
  a->value104 = req->value104;
  a->hostflags = req->flags;
  a->genlimit = o.genlimit;
  std::memcpy(a->engine, HPX_ENGNAME, 8);
  a->value19 = o.r19;
  a->value20 = o.r20;
  a->ncols = o.ncols;
  a->fortyeight = 48;
  a->one = 1;
  std::memcpy(a->stamp, o.stamp, 8);
  a->labellen = static_cast<int16_t>(o.labellen);
  std::memcpy(a->label, o.label, static_cast<size_t>(o.labellen));
  std::memcpy(m->clsattr, o.stamp, 8);
  m->clslabellen = static_cast<int16_t>(o.labellen > 256 ? 256 : o.labellen);
  std::memcpy(m->clslabel, o.label, static_cast<size_t>(m->clslabellen));
  a->rowlen = o.rowlen;
  a->nobs = o.nobs;
  a->deleted = o.deleted;
  a->flags = 0x2d | (o.nidx > 0 ? 0x40 : 0);
  // A blank name or a server below level 1 reads as NO. DEFAULT and VORNRDC are translated to the
  // host's words YES and BINARY and set the 0x400 flag; any other name is passed on as it came.
  const bool blank = qvallchrblank(o.compname);
  if (op.x.version < 1 || blank) {
    std::memcpy(a->compress, "NO      ", 8);
  } else if (std::memcmp(o.compname, "DEFAULT ", 8) == 0) {
    std::memcpy(a->compress, "YES     ", 8);
    a->flags |= 0x400;
  } else if (std::memcmp(o.compname, "VORNRDC ", 8) == 0) {
    std::memcpy(a->compress, "BINARY  ", 8);
    a->flags |= 0x400;
  } else {
    std::memcpy(a->compress, o.compname, 8);
  }
  // Row data alone, without the 8 bytes per row that the buffer size includes: 1000 rows of 100
  // bytes give 100000. bounded keeps the product within 32 bits.
  a->blockbytes = o.blkrows * o.rowlen;
  if (o.encrypted != 0) std::memcpy(a->encrypt, "YES     ", 8);
  else if (o.strong != 0 && o.cipher == 3) std::memcpy(a->encrypt, "AES     ", 8);
  else std::memcpy(a->encrypt, "NO      ", 8);
  std::memcpy(op.req->stamp, o.stamp, 8);
  rec->mem = m;
  rec->rowlen = o.rowlen;
  rec->ncols = o.ncols;
  rec->thirtytwo = 32;
  rec->fortyeight = 48;
  std::memcpy(rec->stamp, o.stamp, 8);
  rec->labellen = static_cast<int16_t>(o.labellen);
  std::memcpy(rec->label, o.label, static_cast<size_t>(o.labellen));
  // The host's record gets addresses, not copies, so it sees later changes of the counts. In
  // return every failure after this point has to call unhook before the handle goes.
  rec->nobs = &m->nobs;
  rec->deleted = &a->deleted;
  if (o.partcols == 1 && o.ncols > 0) hstmsg(611, 286);
}

// After the streams: key columns and the block fields.
hs_rc_t finish(open_t &op) {
  hpxmem_t *m = op.m;
  const hpxoinfo_t &o = op.o;
  // Keys were announced without a list, so they are gathered from the key byte of each column.
  // Keys on columns 2 and 5 give {2, 5}, and nkeys is replaced by the number found, 2. ncols is
  // the largest size the array can need.
  if (m->nkeys != 0 && m->keycols == nullptr && o.ncols > 0) {
    m->keycols = static_cast<int32_t *>(zalloc(int64_t{4} * o.ncols));
    if (m->keycols == nullptr) return HPX_RC_NOMEM;
    int32_t k = 0;
    for (int32_t i = 0; i < o.ncols; ++i)
      if (m->xfer.cols[i].key != 0) m->keycols[k++] = i + 1;
    m->nkeys = k;
  }
  hpxmattr_t *a = m->mattr;
  std::memcpy(a->xstamp, m->xstamp, 8);
  std::memcpy(a->bylen, &m->bylen, 8);
  // Shared with the handle, not copied; hpxmemfree releases the array once, through m->keycols.
  a->keycols = m->keycols;
  m->blkrows = o.blkrows;
  m->xfer.dataport = o.dport;
  // 1000 rows of 100 bytes need 1000 * 108 = 108000 bytes. With blkrows 0 the buffer holds one
  // bare row without the 8 extra bytes.
  const int64_t bufsize = o.blkrows != 0 ? int64_t{o.blkrows} * (o.rowlen + 8) : o.rowlen;
  m->xfer.bufsize = static_cast<int32_t>(bufsize);
  m->xfer.ncols = o.ncols;
  m->xfer.lib = m->lib;
  return 0;
}

// Step 10: the platform, the row buffers and the transcoder sets.
hs_rc_t buffers(open_t &op) {
  hpxmem_t *m = op.m;
  // The lists answer two questions. A platform in kSame needs no swap, one in kCode is transcoded
  // all the same: LNX gives swap 0 and transcode 0, LAX gives 0 and 1, an unlisted one gives 1 and
  // 1. The names are padded to 8 because all 8 bytes are compared.
  static const char *const kSame[] = {"NT      ", "LIX     ", "ALPHAOSF", "LAX     ", "LNX     ", "SOL-x64 "};
  static const char *const kCode[] = {"ALPHAOSF", "SOL-x64 ", "LAX     ", "LIX     "};
  bool same = false, code = false;
  for (const char *p : kSame) same = same || std::memcmp(op.x.platform, p, 8) == 0;
  for (const char *p : kCode) code = code || std::memcmp(op.x.platform, p, 8) == 0;
  m->swap = same ? 0 : 1;
  m->xfer.transcode = (!same || code) ? 1 : 0;
  const int64_t bufsize = m->xfer.bufsize;
  // A row length of zero needs no buffers. Going on would make zalloc return null, which the next
  // lines would report as lack of memory.
  if (bufsize == 0) return 0;
  if ((op.req->flags & 1) == 0) {
    if ((m->rowbuf = static_cast<char *>(zalloc(bufsize))) == nullptr) return HPX_RC_NOMEM;
    m->rowpos = m->rowbuf;
  }
  if ((m->rowbuf2 = static_cast<char *>(zalloc(bufsize))) == nullptr) return HPX_RC_NOMEM;
  if (m->xfer.transcode == 0) return 0;
  m->xbuf = static_cast<char *>(zalloc(4 * bufsize));
  m->xscr = static_cast<char *>(zalloc(2 * int64_t{m->rowlen} + 4));
  m->xscr2 = static_cast<char *>(zalloc(2 * int64_t{m->rowlen} + 4));
  if (m->xbuf == nullptr || m->xscr == nullptr || m->xscr2 == nullptr) return HPX_RC_NOMEM;
  struct {
    int32_t which, direction;
    bool prefix;
  } const sets[] = {{HPX_PLAN_WRITE, HPX_TO_SERVER, false},
                    {HPX_PLAN_READ, HPX_FROM_SERVER, false},
                    {HPX_PLAN_WRITE8, HPX_TO_SERVER, true},
                    {HPX_PLAN_READ8, HPX_FROM_SERVER, true}};
  for (const auto &s : sets) {
    // The old set is freed and its slot cleared before the new one is built, so a failure between
    // sets leaves nothing in plans that hpxmemfree would free twice.
    hpxcvtfree(m->xfer.plans[s.which]);
    m->xfer.plans[s.which] = nullptr;
    const hs_rc_t rc = s.prefix ? hpxcvtcols8(&m->xfer, s.direction, &m->xfer.plans[s.which])
                                : hpxcvtcols(&m->xfer, s.direction, &m->xfer.plans[s.which]);
    if (rc != 0) return rc;
  }
  return 0;
}

// The stream and buffer steps' failure: a damaged stream breaks the connection after (611, 75).
hs_rc_t damaged(open_t &op, hs_rc_t rc) {
  // Other statuses pass through untouched. kDamaged is a marker internal to this namespace and
  // leaves as HPX_RC_FAILED, while HPX_RC_COLORDER reaches the caller as it is. In both cases
  // messages of the stream may still be unread, and a later request would take them for its reply.
  if (rc != kDamaged && rc != HPX_RC_COLORDER) return rc;
  hpxxbreak(&op.x);
  if (rc == kDamaged) {
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  return rc;
}

int32_t rdflags(const hpxlib_t *lib) { return lib->dynlock != 0 ? HPX_XF_WAITDYN : 0; }

}  // namespace

void hpxmemfree(hpxmem_t *m) {
  // Works on a handle at any stage of the open: null is accepted, and parts not yet built are null
  // or have a count of zero. The library, the connection and the data set options are borrowed and
  // stay untouched.
  if (m == nullptr) return;
  hpxsockrelease(m->xfer.datasock);
  for (hpxplan_t *&p : m->xfer.plans) {
    hpxcvtfree(p);
    p = nullptr;
  }
  for (hpxidxd_t *d = m->idxdesc, *next = nullptr; d != nullptr; d = next) {
    next = d->next;
    mcnfree(d);
  }
  for (hpxxnode_t *n = m->xlist, *next = nullptr; n != nullptr; n = next) {
    next = n->next;
    mcnfree(n);
  }
  // The two texts of each entry go before xcolent itself, which is released with the blocks below.
  for (int32_t i = 0; m->xcolent != nullptr && i < m->xcolcnt; ++i) {
    mcnfree(m->xcolent[i].x);
    mcnfree(m->xcolent[i].y);
  }
  void *blocks[] = {m->rowbuf, m->rowbuf2, m->xbuf, m->xscr, m->xscr2, m->mattr, m->oinfo, m->xfer.cols,
                    m->colnames, m->collabels, m->idxdir, m->xdir, m->genlist, m->xinfo, m->yinfo, m->xcoldir,
                    m->xcolent, m->keycols, m->dhost, m->gridtab, m->obsarr, m->keepmap};
  hpxgrdlstfree(static_cast<hpxgrdlst_t *>(m->gridlist));
  // These nodes are untyped; their first bytes hold the pointer to the next node, which is read
  // before the node is freed.
  for (void *d = m->idxlist, *next = nullptr; d != nullptr; d = next) {
    std::memcpy(&next, d, sizeof next);
    mcnfree(d);
  }
  for (void *b : blocks) mcnfree(b);
  mcnfree(m);
}

// How a failure is cleaned up depends on how far the open got: a bare mcnfree until the library is
// known, then the fail helper, and from step 10 on hpxoecls2, which also closes the member on the
// server. Once attributes has run, unhook comes first in each case.
hs_rc_t hpxoeopn(void *engctx, hpxmrec_t *rec, hpxmemreq_t *req) {
  // 1. Handle and library.
  auto *m = static_cast<hpxmem_t *>(zalloc(sizeof(hpxmem_t)));
  if (m == nullptr) return HPX_RC_NOMEM;
  m->xfer.datasock = nullptr;
  m->currow = -1;
  hpxlib_t *lib = req->lib != nullptr ? req->lib : hpxlibfind(nullptr, req->libref, engctx != nullptr ? engctx : req->libctx);
  if (lib == nullptr) {
    mcnfree(m);
    return HPX_RC_NOLIBREF;
  }
  if (lib->sock == nullptr || lib->sock->broken != 0) {
    mcnfree(m);
    return hpxxgone();
  }
  m->lib = lib;
  m->conn = lib->conn;
  m->dsopts = req->dsopt;
  // Takes the first 80 bytes of the request as they lie, so the request must begin with the
  // member's identification. hpxoeinuse later shows these bytes in its message.
  std::memcpy(m->memid, req, 80);
  open_t op{m, rec, req, {}, {}};
  // The options record belongs to the request but is released here, and its pointer is cleared so
  // that the request does not keep a dangling one.
  auto fail = [&](hs_rc_t rc) {
    hpxdsoptfree(req->dsopt);
    req->dsopt = nullptr;
    hpxmemfree(m);
    return rc;
  };
  // 2. A distributed library needs its grid nodes.
  const bool gridopen = (req->flags & 0x2) != 0 || (req->flags & 0x10200008) != 0;
  // Has to precede hpxoeset, which picks the grid open modes when gridlib exists. The block is
  // kept on the library, so a later failure of this open does not free it.
  if (lib->gridmark != 0 && gridopen) {
    if (lib->members == nullptr && lib->nmembers == 0) return fail((req->flags & 0x2) != 0 ? HPX_RC_GRIDOUT : HPX_RC_GRIDIN);
    if (lib->gridlib == nullptr && (lib->gridlib = zalloc(sizeof(mesgridlib_t))) == nullptr) return fail(HPX_RC_NOMEM);
  }
  // 3, 4. The settings.
  hpxoq_t q;
  hs_rc_t rc = hpxoeset(m, req, &q);
  if (rc != 0) {
    hpxoewipe(&q);
    return fail(rc);
  }
  // 5. The request; the key copies are wiped once it is sent.
  hpxxinit(&op.x, lib, HPX_XF_OWNERR | rdflags(lib));
  const int64_t len = hpxoelen(&q);
  char *body = hpxxbody(&op.x, len, &rc);
  if (body == nullptr) {
    hpxoewipe(&q);
    return fail(rc);
  }
  hpxoeput(body, &q);
  hpxoewipe(&q);
  // Servers from level 50 on get request 118, older ones request 8; the body is the same for both.
  rc = hpxxsend(&op.x, lib->level >= 50 ? HPX_M_OPEN : HPX_M_OPENOLD);
  {
    // The sent frame still holds the keys. It is cleared before rc is looked at, so a failed send
    // is covered too, and through a volatile pointer so that the writes are not optimised away.
    volatile char *w = lib->sock->frame;
    for (int64_t i = 0; i < 12 + len; ++i) w[i] = 0;
  }
  if (rc == 0) rc = hpxxrecv(&op.x);
  if (rc != 0) return fail(rc);
  // 6. The reply's status.
  if ((op.x.severity & 2) != 0) {
    if (op.x.status == 2550 || op.x.status == 2548 || op.x.status == 2551) return fail(hpxoeinuse(m, op.x));
    return fail(hpxxerror(&op.x));
  }
  // 7. The open reply: unpacked, its counts and lengths checked; a damaged one is abandoned.
  m->oinfo = static_cast<hpxoinfo_t *>(zalloc(sizeof(hpxoinfo_t)));
  // From here until the acknowledgement the server waits for one byte, so each failure in this
  // stretch sends 1 before it cleans up.
  if (m->oinfo == nullptr) {
    ack(&op.x, 1);
    return fail(HPX_RC_NOMEM);
  }
  std::memcpy(op.o.header, op.x.header, 20);
  if (!unpack(&op.o, op.x.body, op.x.bodylen) || !bounded(op.o)) {
    ack(&op.x, 1);
    hstmsg(611, 75);
    return fail(HPX_RC_FAILED);
  }
  *m->oinfo = op.o;
  reply(op);
  if ((m->xinfo == nullptr && op.o.v6len > 0) || (m->yinfo == nullptr && op.o.v7len > 0) ||
      (m->dhost == nullptr && op.o.dhostlen > 0) || !areas(op)) {
    ack(&op.x, 1);
    return fail(HPX_RC_NOMEM);
  }
  // 8. Read routines and attributes, then the acknowledgement 0.
  hpxrdinit(m);
  if (m->compress != 0) m->decomp = hpxrledec;
  // Slots 0 and 2 of the host's table take the handle's read routines as they stand after
  // hpxrdinit, which is why that call comes first.
  m->hostrd = req->hostrd;
  if (m->hostrd != nullptr) {
    m->hostrd[0] = reinterpret_cast<void *>(m->rd_fetch);
    m->hostrd[2] = reinterpret_cast<void *>(m->rd_point);
  }
  attributes(op);
  // If the byte cannot be written, ack has already marked the connection as disconnected, and what
  // is left is the local clean-up.
  if (!ack(&op.x, 0)) {
    unhook(rec);
    return fail(HPX_RC_FAILED);
  }
  // 9. The descriptor streams.
  rc = streams(op);
  if (rc == 0) rc = finish(op);
  if (rc != 0) {
    unhook(rec);
    return fail(damaged(op, rc));
  }
  // 10. Platform and buffers; from here the server holds the member open, so a failure closes it there.
  rc = buffers(op);
  if (rc != 0) {
    unhook(rec);
    // The fail helper is not used here because hpxoecls2 frees the handle itself; calling both
    // would free it twice.
    hpxdsoptfree(req->dsopt);
    req->dsopt = nullptr;
    hpxoecls2(m, 0);
    return rc;
  }
  // 11. A distributed member opens on the grid too.
  // The open mode word decides it as in step 2 (the handle's own open flags are the server's by now).
  if (lib->gridmark != 0 && lib->gridlib != nullptr && gridopen) {
    m->gridtab = zalloc(sizeof(mesgridtab_t));
    if (m->gridtab == nullptr) rc = HPX_RC_NOMEM;
    auto *g = static_cast<mesgridlib_t *>(lib->gridlib);
    // Each step runs if the one before it succeeded, so the first error is the one reported and
    // the single test below handles all of them.
    if (rc == 0) rc = mesgridlibset(g, lib);
    if (rc == 0) rc = mesgridOpen(g, static_cast<mesgridtab_t *>(m->gridtab), mesgridecb(), req);
    if (rc != 0) {
      unhook(rec);
      hpxoecls2(m, 0);
      return rc;
    }
  }
  return 0;
}
