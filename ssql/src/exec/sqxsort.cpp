// The executor sort over the sort library: each entry is the row's byte key, an arrival number that keeps
// rows of equal keys in their input order, then the row; sorted rows are copied once into the slots of an
// output page buffer and handed out as pointers into its pages. Rows come from gathered pages, a work file
// or a table source; the statement's cancel stops the sort while it runs.
#include "sqxsort.h"

#include <cstring>

#include "hsenc64.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqltprint.h"
#include "sqxdisp.h"
#include "sqxwpage.h"
#include "srfile.h"
#include "xcfile.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr int32_t kSeq = 8;  // the arrival number behind the key columns
constexpr hs_rc_t kCallbackFail = hs_rc(0x8001000f);
constexpr int32_t kMsgCancel = 341;
constexpr int32_t kMsgMethodFailed = 343;
constexpr int32_t kMsgRowTooLong = 535;
constexpr int32_t kMsgReadBack = 536;
constexpr int32_t kMsgWriteOut = 541;
constexpr int32_t kMsgRewind = 583;
constexpr hs_rc_t kEnd = 65537;      // a work file's end of data
// Rows fed between two looks at the statement's cancel.
constexpr int32_t kCancelEvery = 1024;

int32_t &rowcount(unsigned char *page) { return *reinterpret_cast<int32_t *>(page); }

int32_t round8(int64_t n) { return static_cast<int32_t>((n + 7) & ~int64_t{7}); }

// The key columns and the arrival number of an entry whose row is already behind the key area.
void buildkey(sqx_sort_t *s, unsigned char *entry) {
  const unsigned char *row = entry + s->keylen;
  const unsigned char *tab = s->ctx->opts.colltab;
  unsigned char *k = entry;
  for (int32_t i = 0; i < s->nkeys; ++i) {
    const sqx_sortkey_t &c = s->keys[i];
    sqxbkey(row + c.offset, c.width, c.type, c.dir == SQX_SKEY_DESC, tab, k);
    k += c.width;
  }
  const uint64_t seq = __builtin_bswap64(static_cast<uint64_t>(s->counted));
  std::memcpy(k, &seq, kSeq);
}

// The next row of a table source, read by calling its method directly: 0, 1 at the end, or a failure.
hs_rc_t fromsource(sqx_sort_t *s, unsigned char *dst) {
  sqx_step_t *src = s->srcstep;
  *s->srcrow = dst;
  hs_rc_t rc = src->method(SQX_GETREC, src->stepnode, 0);
  if (rc == SQX_RC_EOF) return 1;
  if (rc >= 0) return 0;
  char name[9];
  std::memcpy(name, src->methname, 8);
  name[8] = '\0';
  for (int i = 7; i >= 0 && name[i] == ' '; --i) name[i] = '\0';
  xpmsg(SQL_MSGGROUP, kMsgMethodFailed, static_cast<const char *>(name));
  if (rc == SQX_RC_REPORTED)
    s->ctx->status |= SQL_ST_CANCEL;
  else if (rc == SQX_RC_NOMEM || rc == SQX_RC_FAIL)
    s->ctx->status |= SQL_ST_NOMEM;
  else if (rc == -2 || rc == SQX_RC_BUG)
    s->ctx->status |= SQL_ST_BUG;
  return kCallbackFail;
}

// The next row of the work file: 0, 1 at its end, or a failure. A row is read whole even when the file
// hands it out in pieces; a file that ends inside a row is a failure, not a shorter input.
hs_rc_t fromfile(sqx_sort_t *s, unsigned char *dst) {
  int32_t have = 0;
  while (have < s->rowlen) {
    int32_t len = s->rowlen - have;
    const hs_rc_t rc = xcread(s->infile, dst + have, &len);
    if (len > 0) have += len;
    if (rc == kEnd || (rc == 0 && len <= 0)) {
      if (have == 0) return 1;
      xprcmsg(HS_RC_INVALID);
      return kCallbackFail;
    }
    if (rc < 0) {
      xprcmsg(rc);
      return kCallbackFail;
    }
  }
  return 0;
}

// The next gathered row, page after page: 0, or 1 at the end of the pages.
hs_rc_t frompages(sqx_sort_t *s, unsigned char *dst) {
  while (s->inleft == 0) {
    s->inpage = sqxbnextr(s->inbuf);
    if (s->inpage == nullptr) return 1;
    s->inleft = rowcount(s->inpage);
    s->inoff = 8;
  }
  std::memcpy(dst, s->inpage + s->inoff, static_cast<size_t>(s->rowlen));
  s->inoff += s->slotsize;
  --s->inleft;
  return 0;
}

hs_rc_t feed(void *area, int32_t *count, void *arg) {
  auto *s = static_cast<sqx_sort_t *>(arg);
  const int64_t entlen = s->rq.keylen + s->rq.datalen;
  auto *at = static_cast<unsigned char *>(area);
  int32_t n = 0;
  hs_rc_t rc = 0;
  while (n < *count) {
    // A source read straight by the sort passes no action of the dispatcher, which looks at the cancel
    // before each one: the feed looks at it instead.
    if (n % kCancelEvery == 0 && s->ctx->cancel.load(std::memory_order_acquire) == SQL_CANCEL_ASKED) {
      rc = SOR_RC_CANCEL;
      break;
    }
    unsigned char *e = at + n * entlen;
    unsigned char *row = e + s->keylen;
    rc = s->srcstep != nullptr ? fromsource(s, row) : s->infile != nullptr ? fromfile(s, row) : frompages(s, row);
    if (rc != 0) break;
    buildkey(s, e);
    ++s->counted;
    ++n;
  }
  *count = n;
  if (rc < 0) s->failure = rc;
  return rc;
}

// Copies a sorted row into the next output slot, taking the next output page when this one is full.
bool put(sqx_sort_t *s, const unsigned char *row) {
  if (s->dupmode == SQX_SORT_NODUP) {
    const size_t n = static_cast<size_t>(s->rowlen);
    if (s->delivered > 0 && std::memcmp(s->prevrow, row, n) == 0) return true;
    std::memcpy(s->prevrow, row, n);
  }
  if (rowcount(s->outpage) == s->perpage) {
    sqxbwrt(s->out);
    unsigned char *p = sqxbnext(s->out);
    if (p == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgWriteOut);
      return false;
    }
    s->outpage = p;
    rowcount(p) = 0;
  }
  unsigned char *dst = s->outpage + 8 + static_cast<int64_t>(rowcount(s->outpage)) * s->slotsize;
  std::memcpy(dst, row, static_cast<size_t>(s->rowlen));
  std::memset(dst + s->rowlen, 0, static_cast<size_t>(s->pad));
  ++rowcount(s->outpage);
  ++s->delivered;
  return true;
}

hs_rc_t deliver(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  auto *s = static_cast<sqx_sort_t *>(arg);
  for (;;) {
    void *b = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&b, &n, dlv);
    if (rc != 0) return rc;
    if (n == 0) return 0;
    for (int64_t i = 0; i < n; ++i) {
      const unsigned char *e = dlv->pointer ? static_cast<unsigned char **>(b)[i]
                                            : static_cast<unsigned char *>(b) + i * dlv->rq.reclen;
      if (!put(s, e + s->keylen)) return kCallbackFail;
    }
  }
}

bool dumpopen(sql_stmtctx_t *ctx) {
  auto *c = static_cast<sqxm_ctl_t *>(ctx->wpctl);
  return c != nullptr && c->dump != nullptr;
}

}  // namespace

void sqxbkey(const unsigned char *value, int32_t width, int32_t type, bool descending,
             const unsigned char *colltab, unsigned char *out) {
  if (width <= 0) return;
  if (type == SQX_SKEY_CHAR) {
    if (colltab != nullptr)
      for (int32_t i = 0; i < width; ++i) out[i] = colltab[value[i]];
    else
      std::memcpy(out, value, static_cast<size_t>(width));
  } else {
    double d = 0;
    if (width >= 8)
      std::memcpy(&d, value, 8);
    else if (hsnumexp(value, width, &d) != 0)
      d = 0;
    unsigned char key[8] = {};
    if (hsismiss(d)) {
      // Every missing value of one kind is one key, below every number: the kind decides among them.
      key[2] = static_cast<unsigned char>(hsmisstyp(d));
    } else {
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      const uint64_t k = hsdkey64(bits);
      std::memcpy(key, &k, 8);
    }
    const int32_t n = width < 8 ? width : 8;
    std::memcpy(out, key, static_cast<size_t>(n));
    if (width > 8) std::memset(out + 8, 0, static_cast<size_t>(width - 8));
  }
  if (descending)
    for (int32_t i = 0; i < width; ++i) out[i] = static_cast<unsigned char>(~out[i]);
}

int64_t sqxsortrun(sqx_step_t *step, sqx_sort_t *s) {
  sql_stmtctx_t *ctx = s->ctx;
  std::memcpy(s->tag, "SQXZSRT!", 8);
  s->counted = 0;
  s->failure = 0;
  if (s->out == nullptr) s->out = sqxbnew(step, 1, &s->usable);
  s->usable = sqxhpgsz(ctx);
  s->slotsize = round8(s->rowlen);
  s->pad = s->slotsize - s->rowlen;
  const int64_t perpage = (s->usable - 8) / s->slotsize;
  if (s->rowlen <= 0 || perpage < 1) {
    xpmsg(SQL_MSGGROUP, kMsgRowTooLong, static_cast<int64_t>(s->slotsize));
    return -1;
  }
  s->perpage = static_cast<int32_t>(perpage);
  if (s->dupmode == SQX_SORT_NODUP && s->prevrow == nullptr)
    s->prevrow = static_cast<unsigned char *>(sqlalloc(ctx, static_cast<size_t>(s->rowlen), 0));
  const bool direct = s->srcstep != nullptr || s->infile != nullptr;  // a row count not known ahead
  if (s->infile != nullptr) {
    const hs_rc_t rc = xcpoint(s->infile, -2);
    if (rc < 0) {
      xprcmsg(rc);
      return -3;
    }
  } else if (s->srcstep == nullptr) {
    sqxbwrt(s->inbuf);
    s->inpage = sqxbfirst(s->inbuf);
    if (s->inpage == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgRewind);
      return -1;
    }
    s->inleft = rowcount(s->inpage);
    s->inoff = 8;
  }
  s->outpage = sqxbstart(s->out, 1);
  rowcount(s->outpage) = 0;
  s->delivered = 0;
  s->nread = 0;
  s->end = 0;
  s->offset = 8;
  s->index = -1;

  if (direct || s->ingathered > 1) {
    int32_t keys = 0;
    for (int32_t i = 0; i < s->nkeys; ++i) keys += s->keys[i].width;
    s->keylen = keys + kSeq;
    const uint64_t memsize = s->rq.memsize;  // the operator's sort memory, 0 for SORTSIZE
    s->rq = sr_sqlsort_t{};
    s->rq.memsize = memsize;
    s->rq.keylen = s->keylen;
    s->rq.seqoff = keys;
    s->rq.datalen = round8(static_cast<int64_t>(s->keylen) + s->rowlen) - s->keylen;
    s->rq.input = feed;
    s->rq.output = deliver;
    s->rq.arg = s;
    s->rq.cancel = &ctx->sortstop;  // polled by the library's sorts and merges while they run
    // The dump is opened here, outside the sort's callbacks, when the output may need more than a page.
    if (!dumpopen(ctx) && (direct || s->ingathered > s->perpage)) sqxmopn(ctx);
    const bool trace = sqltrace(ctx, "sort_nobs") != 0;
    if (trace)
      xpnote("SORTOBS(b) i.r,o.r n,in,out = %ld,%ld %ld,%ld,%ld", static_cast<long>(s->ingathered),
             static_cast<long>(s->delivered), static_cast<long>(s->nkeys), static_cast<long>(s->rowlen),
             static_cast<long>(s->slotsize));
    hs_rc_t rc = srsetup(&s->rq);
    if (trace)
      xpnote("SORTOBS(a) i.r,o.r n,in,out = %ld,%ld %ld,%ld,%ld (%ld)", static_cast<long>(s->counted),
             static_cast<long>(s->delivered), static_cast<long>(s->nkeys), static_cast<long>(s->rowlen),
             static_cast<long>(s->slotsize), static_cast<long>(rc));
    if (rc == SOR_RC_CANCEL || rc == SOR_RC_STOP) {
      xplistline();
      xpmsg(SQL_MSGGROUP, kMsgCancel);
      return -5;
    }
    // Any other answer but 0 is a failure: output that stopped early is never handed on as the sort.
    if (rc != 0) {
      if (rc != kCallbackFail) xprcmsg(rc);
      return -3;
    }
  } else if (s->ingathered == 1) {
    unsigned char *dst = s->outpage + 8;
    std::memcpy(dst, s->inpage + 8, static_cast<size_t>(s->rowlen));
    std::memset(dst + s->rowlen, 0, static_cast<size_t>(s->pad));
    rowcount(s->outpage) = 1;
    s->delivered = 1;
  }

  sqxbwrt(s->out);
  s->page = sqxbfirst(s->out);
  if (s->page == nullptr) {
    xpmsg(SQL_MSGGROUP, kMsgRewind);
    return -1;
  }
  s->offset = 8 - s->slotsize;
  return s->delivered;
}

int sqxsortnext(sqx_sort_t *s, unsigned char **row) {
  s->offset += s->slotsize;
  ++s->index;
  if (s->index >= rowcount(s->page)) {
    if (s->nread >= s->delivered) {
      s->end = 1;
      return 1;
    }
    s->page = sqxbnextr(s->out);
    if (s->page == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgReadBack);
      return -3;
    }
    s->offset = 8;
    s->index = 0;
  }
  *row = s->page + s->offset;
  ++s->nread;
  return 0;
}

int sqxsortdrop(sqx_sort_t *s) {
  sqxbfree(s->out);
  s->out = nullptr;
  return 0;
}
