// Page buffers over the statement's work pages: slots reused in turn, dirty pages written to their own dump
// page (reserved once, then rewritten in place) and read back when a slot must hold them again.
#include "sqxxbuf.h"

#include <cstring>

#include "sqltprint.h"
#include "sqxwpage.h"
#include "xmkpool.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr int32_t kFirstMap = 20;
constexpr int32_t kMsgNotBuffer = 331;

struct pagehdr_t {
  int32_t number;
  int32_t dirty;
};

pagehdr_t *hdr(unsigned char *page) { return reinterpret_cast<pagehdr_t *>(page); }
unsigned char *user(unsigned char *page) { return page + sizeof(pagehdr_t); }
int32_t slotof(const sqx_xbuf_t *b, int32_t n) { return (n - 1) % b->nslots; }

// The dump page of page n, reserved the first time (the map doubles as needed).
int64_t dumppage(sqx_xbuf_t *b, int32_t n) {
  if (n > b->mapcap) {
    int32_t cap = b->mapcap;
    while (cap < n) cap *= 2;
    auto *grown = static_cast<int64_t *>(sqlalloc(b->ctx, static_cast<size_t>(cap) * 8, 0));
    std::memcpy(grown, b->map, static_cast<size_t>(b->mapcap) * 8);
    for (int32_t i = b->mapcap; i < cap; ++i) grown[i] = -1;
    xmkfree(b->ctx->stmtpool, b->map, -1);
    b->map = grown;
    b->mapcap = cap;
  }
  if (b->map[n - 1] < 0) b->map[n - 1] = sqxmrsv(b->ctx);
  return b->map[n - 1];
}

// Writes the page a slot holds to its dump page when it is dirty: true when it may leave the slot.
bool writeout(sqx_xbuf_t *b, unsigned char *page) {
  pagehdr_t *h = hdr(page);
  if (!h->dirty) return true;
  if (sqxmwrite(b->ctx, page, dumppage(b, h->number)) != 0) return false;
  h->dirty = 0;
  return true;
}

// Brings written page n into its slot (writing out the page there first when dirty): its user area, or null.
unsigned char *swapin(sqx_xbuf_t *b, int32_t n) {
  if (n < 1 || n > b->written) return nullptr;
  unsigned char *page = b->slots[slotof(b, n)];
  if (hdr(page)->number != n) {
    if (!writeout(b, page)) return nullptr;
    if (n > b->mapcap || b->map[n - 1] < 0) return nullptr;  // never left memory: cannot be here
    if (sqxmread(b->ctx, page, b->map[n - 1]) != 0) return nullptr;
    hdr(page)->number = n;
    hdr(page)->dirty = 0;  // the dump holds the same bytes
  }
  b->pos = n;
  return user(page);
}

}  // namespace

sqx_xbuf_t *sqxbnew(sqx_step_t *step, int32_t nslots, int64_t *usable) {
  sql_stmtctx_t *ctx = step->stepctx;
  if (nslots < 1) nslots = 1;
  unsigned char *first = sqxmpget(ctx);
  if (first == nullptr) sqlnomem(ctx);
  const int64_t size = static_cast<int64_t>(sizeof(sqx_xbuf_t)) + 8 * static_cast<int64_t>(nslots);
  auto *b = static_cast<sqx_xbuf_t *>(sqlalloc(ctx, static_cast<size_t>(size), SQL_ALLOC_NULLOK));
  if (b == nullptr) {
    sqxmpfree(ctx, first);
    sqlnomem(ctx);
  }
  std::memcpy(b->tag, "XBUF", 4);
  b->ctx = ctx;
  b->recsize = size;
  b->nslots = nslots;
  b->slots = reinterpret_cast<unsigned char **>(b + 1);
  b->slots[0] = first;
  b->map = static_cast<int64_t *>(sqlalloc(ctx, kFirstMap * 8, SQL_ALLOC_NULLOK));
  if (b->map == nullptr) {
    sqxmpfree(ctx, first);
    xmkfree(ctx->stmtpool, b, -1);
    sqlnomem(ctx);
  }
  b->mapcap = kFirstMap;
  for (int32_t i = 0; i < kFirstMap; ++i) b->map[i] = -1;
  if (usable != nullptr) *usable = sqxhpgsz(ctx);
  return b;
}

unsigned char *sqxbstart(sqx_xbuf_t *b, int32_t wrap) {
  b->written = 0;
  b->pos = 1;
  b->wrap = wrap;
  for (int32_t k = 0; k < b->nslots; ++k)
    if (b->slots[k] != nullptr) *hdr(b->slots[k]) = pagehdr_t{k + 1, 0};
  return user(b->slots[0]);
}

unsigned char *sqxbnext(sqx_xbuf_t *b) {
  const int32_t n = b->written + 1;
  if (n > b->nslots && !b->wrap) return nullptr;
  int32_t s = slotof(b, n);
  if (b->slots[s] == nullptr) {
    b->slots[s] = sqxmpget(b->ctx);
    if (b->slots[s] == nullptr) {
      b->nslots = s;  // the slots before this one all hold pages
      if (!b->wrap) return nullptr;
      s = slotof(b, n);
    } else {
      *hdr(b->slots[s]) = pagehdr_t{n, 0};
    }
  }
  unsigned char *page = b->slots[s];
  if (hdr(page)->number != n) {
    if (!writeout(b, page)) return nullptr;
    *hdr(page) = pagehdr_t{n, 0};
  }
  b->pos = n;
  return user(page);
}

void sqxbwrt(sqx_xbuf_t *b) {
  unsigned char *page = b->slots[slotof(b, b->pos)];
  if (page == nullptr) {
    xpnote("sqxbwrt: write a NULL page?");
    return;
  }
  hdr(page)->dirty = 1;
  if (b->pos > b->written) b->written = b->pos;
}

unsigned char *sqxbfirst(sqx_xbuf_t *b) { return swapin(b, 1); }

unsigned char *sqxbnextr(sqx_xbuf_t *b) { return swapin(b, b->pos + 1); }

unsigned char *sqxbseek(sqx_xbuf_t *b, int32_t n) { return swapin(b, n); }

int32_t sqxbpos(const sqx_xbuf_t *b) { return b->pos; }

void sqxbfree(sqx_xbuf_t *b) {
  if (b == nullptr) return;
  if (std::memcmp(b->tag, "XBUF", 4) != 0) {
    xpmsg(SQL_MSGGROUP, kMsgNotBuffer);
    return;
  }
  sql_stmtctx_t *ctx = b->ctx;
  for (int32_t k = 0; k < b->nslots; ++k) sqxmpfree(ctx, b->slots[k]);
  for (int32_t i = 0; i < b->mapcap; ++i)
    if (b->map[i] >= 0) sqxmrls(ctx, b->map[i], 1);
  xmkfree(ctx->stmtpool, b->map, -1);
  std::memset(b->tag, 0, 4);
  xmkfree(ctx->stmtpool, b, -1);
}
