// The grid data path of an open table: the transfer buffers, the host's row slot in them, the hand-over of
// full buffers to the grid link's work stream and the stream's start and end.
#include "mesgridload.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hpxdist.h"
#include "mcnctx.h"
#include "mesgridc.h"

namespace {

using hostsync_fn = void (*)(void);

constexpr hs_rc_t MG_RC_FAILED = hs_rc(0x80000000);
// MG_RC_NOMEMJ appears only in the journal line of mesgridbufs, whose caller gets MG_RC_FAILED.
// MG_RC_QOVER is what hpxgridswap returns for a full work queue.
constexpr hs_rc_t MG_RC_NOMEMJ = hs_rc(0x803fc002), MG_RC_QOVER = hs_rc(0x803fc003);
// The host member record: the row pointer and the row counter's pointer; the row record: the row number.
constexpr size_t kRowPtrAt = 32, kRowCountAt = 688, kRowNoAt = 32;


// The host's records are addressed by byte offset, and copying the pointer out avoids any demand
// on alignment or type.
void *hostptr(void *rec, size_t at) {
  void *p = nullptr;
  std::memcpy(&p, static_cast<char *>(rec) + at, sizeof p);
  return p;
}
void sethostptr(void *rec, size_t at, const void *p) { std::memcpy(static_cast<char *>(rec) + at, &p, sizeof p); }

// Besides the result, the time mark taken here is handed back through now.
double seconds(mesgridecb_t *ecb, const mgtimer_t &start, mgtimer_t *now) {
  const auto *perf = static_cast<const mgperf_ops *>(ecb->perf->ops);
  mgtimer_t el{};
  perf->mark(ecb->perf, now);
  perf->elapsed(ecb->perf, &start, now, &el);
  return static_cast<double>(el.w[2]) / 1000000;
}

char *curbuf(const mesgridtab_t *tab) { return static_cast<char *>(tab->ws.bufs[tab->ws.cur]); }

}  // namespace

void mesgridjline(mesgridecb_t *ecb, int32_t level, const char *format, ...) {
  if (ecb == nullptr || ecb->journal == nullptr) return;
  char b[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  // An empty text or a formatting error writes no line.
  if (n <= 0) return;
  char16_t u[512];
  // vsnprintf returns the length the full text would have had, so a text of 600 characters is cut
  // to the 511 that are really in b.
  const int m = n < static_cast<int>(sizeof b) ? n : static_cast<int>(sizeof b) - 1;
  for (int i = 0; i < m; ++i) u[i] = static_cast<unsigned char>(b[i]);
  ecb->journal->ops->write(ecb->journal, level, u, m);
}

hs_rc_t mesgridbufs(mesgridtab_t *tab, int64_t rowlen) {
  mesgridecb_t *ecb = tab->lib->ecb;
  if (tab->bufblock != nullptr || tab->ws.bufs != nullptr) mesgridbuffree(tab);  // a second set-up
  const uint64_t block = tab->opts != nullptr ? tab->opts->blocksize : 0;
  const uint64_t len = rowlen > 0 ? static_cast<uint64_t>(rowlen) : 1;
  // With a block size of 65536 and rows of 100 bytes, a buffer holds 655 rows and bufsize is
  // 65500; the rest of the block size is not used. A row of 5000 bytes in a block size of 4096
  // gives 0 rows, raised to 1, and a bufsize of 5000.
  uint64_t rows = block / len;
  if (rows == 0) rows = 1;
  // The length is kept as given, not as the 1 used for the division: a rowlen of 0 makes
  // hpxgridflush return without doing anything.
  tab->rowlen = rowlen;
  // The block is nbufs x bufsize bytes, both from options: an overflowing or oversized product is refused
  // before anything is allocated, as an allocation that failed.
  uint64_t bufsize = 0, total = 0;
  const bool sized = tab->nbufs > 0 && !__builtin_mul_overflow(rows, len, &bufsize) &&
                     !__builtin_mul_overflow(bufsize, static_cast<uint64_t>(tab->nbufs), &total) &&
                     total <= static_cast<uint64_t>(MG_BUFCAP);
  void **ptrs = nullptr;
  void *blk = nullptr;
  if (sized) {
    ptrs = static_cast<void **>(ecb->pool->ops->alloc(ecb->pool, sizeof(void *) * static_cast<size_t>(tab->nbufs),
                                                      MG_POOL_ZERO));
    if (ptrs != nullptr) blk = ecb->pool->ops->alloc(ecb->pool, static_cast<size_t>(total), 0);
  }
  if (ptrs == nullptr || blk == nullptr) {
    if (ptrs != nullptr) ecb->pool->ops->free(ecb->pool, ptrs);
    mesgridjline(ecb, 4, "ERROR: 0x%x", static_cast<unsigned>(MG_RC_NOMEMJ));
    mesgridjline(ecb, 4, "%s", ptrs == nullptr ? "Failed to acquire memory for grid data transmission buffer pointers"
                                        : "Failed to initialize a grid data transmission buffer");
    hstmsg(611, 526);
    return MG_RC_FAILED;
  }
  for (int32_t i = 0; i < tab->nbufs; ++i) ptrs[i] = static_cast<char *>(blk) + static_cast<uint64_t>(i) * bufsize;
  // The table's fields are set only when both allocations have succeeded, so a failure leaves it
  // without buffers.
  tab->ws.bufs = ptrs;
  tab->bufblock = blk;
  tab->bufsize = static_cast<int64_t>(bufsize);
  tab->ws.cur = 0;
  // Row numbers start at 1; rowbase is the number of the first row in the current buffer.
  tab->rowbase = tab->rowbase2 = 1;
  tab->used = tab->used2 = 0;
  return 0;
}

// The pointers are cleared even without a pool, so a repeated call frees nothing twice, and
// hpxgridflush, which tests ws.bufs, does nothing from then on.
void mesgridbuffree(mesgridtab_t *tab) {
  mesgridecb_t *ecb = tab->lib != nullptr ? tab->lib->ecb : nullptr;
  if (ecb != nullptr && ecb->pool != nullptr) {
    if (tab->bufblock != nullptr) ecb->pool->ops->free(ecb->pool, tab->bufblock);
    if (tab->ws.bufs != nullptr) ecb->pool->ops->free(ecb->pool, tab->ws.bufs);
  }
  tab->bufblock = nullptr;
  tab->ws.bufs = nullptr;
  tab->bufsize = 0;
}

hs_rc_t mesgridwsstart(mesgridtab_t *tab) {
  mesgridlib_t *lib = tab->lib;
  const mesgridopts_t *o = tab->opts;
  // The route is part of the stream state passed to wsstart, so it is filled before that call.
  // Without options rows go round-robin with no row limit set.
  mgwsroute_t &r = tab->ws.route;
  r.disttype = o != nullptr ? o->disttype : MG_ROUNDROBIN;
  r.obscount = o != nullptr ? static_cast<int64_t>(o->obscount) : 0;
  r.nnodes = lib->nnodes;
  const uint64_t append = o != nullptr ? o->append : 0;
  const char16_t *name = (append & MG_COMPRESS) != 0 ? u"WS1: Compression            " : u"WS1: Distribution           ";
  if (lib->link == nullptr || lib->link->ops->wsstart == nullptr) return MG_RC_FAILED;
  // The table ID, buffer count and buffer size must be final here, so the table open and
  // mesgridbufs come first.
  return lib->link->ops->wsstart(lib->link, &tab->ws, name, tab->nbufs, tab->tableid, append, tab->rowlen,
                                 tab->bufsize, 0);
}

hs_rc_t mesgridLoad(mesgridtab_t *tab, void *hostrec) {
  mesgridecb_t *ecb = tab->lib->ecb;
  MESGRID_TRACE(ecb, "TRACE: mesgridLoad called.");
  if (auto *count = static_cast<int64_t *>(hostptr(hostrec, kRowCountAt)); count != nullptr) *count = 0;
  // The host writes its rows straight into the transfer buffer; this pointer is the slot for the
  // next one.
  if (tab->ws.bufs != nullptr) sethostptr(hostrec, kRowPtrAt, curbuf(tab) + tab->used);
  MESGRID_TRACE(ecb, "TRACE: mesgridLoad returning rc=0x%x", 0u);
  hstcall<hostsync_fn>(30, 352)();
  return 0;
}

hs_rc_t hpxgridflush(mesgridtab_t *tab, void *wreq) {
  const int64_t len = tab->rowlen;
  if (len <= 0 || tab->ws.bufs == nullptr) return 0;
  // The number remembered by the previous call holds only if position, base and row length are
  // unchanged; otherwise it is worked out by division. With rowlen 100, used 300 and rowbase 656,
  // the row is 659.
  const bool known = tab->nextused == tab->used && tab->nextbase == tab->rowbase && tab->nextlen == len;
  const int64_t row = known ? tab->nextrow : tab->used / len + tab->rowbase;
  std::memcpy(static_cast<char *>(wreq) + kRowNoAt, &row, sizeof row);
  // In linear distribution a row past obscount is refused before used moves on, so it is never
  // part of a hand-over.
  if (tab->opts != nullptr && tab->opts->disttype == MG_LINEAR && static_cast<uint64_t>(row) > tab->opts->obscount) {
    hstmsg(611, 527);
    return MG_RC_FAILED;
  }
  tab->used += len;
  tab->used2 += len;
  // The buffer goes as soon as one more row would not fit: with a bufsize of 65500 and rows of 100
  // bytes, right after row 655.
  if (tab->used + len > tab->bufsize && hpxgridswap(tab) != 0) return MG_RC_FAILED;
  // The next row's number: row + 1 in this buffer, or the new buffer's first after a hand-over.
  tab->nextused = tab->used;
  tab->nextbase = tab->rowbase;
  tab->nextlen = len;
  // used was just raised by a positive len, so 0 here can only mean that hpxgridswap moved to a
  // new buffer.
  tab->nextrow = tab->used == 0 ? tab->rowbase : row + 1;
  void *hostrec = hostptr(wreq, 0);
  if (auto *count = static_cast<int64_t *>(hostptr(hostrec, kRowCountAt)); count != nullptr) *count += 1;
  // The buffer is looked up again because the hand-over may have changed ws.cur.
  sethostptr(hostrec, kRowPtrAt, curbuf(tab) + tab->used);
  hstcall<hostsync_fn>(30, 352)();
  return 0;
}

hs_rc_t hpxgridswap(mesgridtab_t *tab) {
  // An empty buffer is no error: mesgridClose calls this whatever the last buffer holds.
  if (tab->used <= 0) return 0;
  mesgridlib_t *lib = tab->lib;
  mesgridecb_t *ecb = lib->ecb;
  mgwsstate_t &ws = tab->ws;
  if (ws.work == nullptr || ws.done == nullptr || ws.busy == nullptr || ws.items == nullptr) return MG_RC_FAILED;
  const bool timer = (ecb->msgflags & MG_TIMER) != 0 && ecb->perf != nullptr;
  mgtimer_t mark{}, now{};
  if (timer) {
    // A base of 1 marks the table's first hand-over, so the time since the open is reported once
    // set-up is over.
    if (tab->rowbase == 1)
      mesgridlog("GRIDTIME: Client table %.*s.%.*s open/setup %f seconds", lib->libreflen, lib->libref, tab->namelen,
                 tab->name, seconds(ecb, tab->timer, &now));
    static_cast<const mgperf_ops *>(ecb->perf->ops)->mark(ecb->perf, &tab->handmark);
    mark = tab->handmark;
  }
  // 2. The buffer goes busy onto the work queue.
  const int32_t b = ws.cur;
  const int64_t first = tab->rowbase;
  // Bit 0 says that the stream owns the buffer, which keeps the search below from choosing it.
  ws.busy[b] |= 1;
  // The item sits at the buffer's own index, so it outlives this call and is not reused while the
  // buffer is busy.
  mgwsitem_t &it = ws.items[b];
  std::memset(&it, 0, sizeof it);
  it.buf = b;
  it.bytes = tab->used;
  it.firstrow = tab->rowbase;
  hs_rc_t rc = ws.work->ops->put(ws.work, &it);
  if (rc == MG_RC_QFULL) {
    // The buffer never reached the stream: it is free again (its rows are lost, and the status says so),
    // so that the wait below cannot wait for it.
    mesgridjline(ecb, 4, "General workflow q overflow (never should happen)");
    ws.busy[b] &= ~1u;
    rc = MG_RC_QOVER;
  } else if (rc != 0) {
    // The position is untouched on this path, so the buffer still counts as holding its rows.
    ws.busy[b] &= ~1u;
    return rc;
  }
  // 3. INFORM counters.
  ws.handovers += 1;
  const int32_t depth = ws.work->ops->depth(ws.work);
  ws.depthsum += depth;
  if (depth > ws.maxdepth) ws.maxdepth = depth;
  // 4. A free buffer: completions without waiting, then waiting while every buffer is busy.
  char waitc = '0';
  mgwsitem_t done{};
  auto settle = [&](const mgwsitem_t &c) -> hs_rc_t {
    // The buffer is released before the status is looked at, so a failed flush does not leave it
    // busy.
    if (c.buf >= 0 && c.buf < ws.nbufs) ws.busy[c.buf] &= ~1u;
    if (c.status != 0) {
      mesgridjline(ecb, 4, "Failed to flush a buffer to the grid");
      return c.status;
    }
    return 0;
  };
  if (ws.done->ops->take(ws.done, 0, &done) == 1) {
    // The trace letter: 0 when no completion was ready, blank when one was taken at once, w when
    // the hand-over had to wait.
    waitc = ' ';
    if (const hs_rc_t c = settle(done); c != 0) return c;
  }
  for (;;) {
    // The lowest free index is taken. With a single buffer this means waiting until the stream
    // gives that one back.
    int32_t free = -1;
    for (int32_t i = 0; i < ws.nbufs; ++i)
      if ((ws.busy[i] & 1) == 0) {
        free = i;
        break;
      }
    if (free >= 0) {
      ws.cur = free;
      break;
    }
    if (ws.done->ops->take(ws.done, 1, &done) != 1) return MG_RC_FAILED;
    waitc = 'w';
    if (const hs_rc_t c = settle(done); c != 0) return c;
  }
  // 5. The next rows.
  tab->rowbase += tab->used / (tab->rowlen > 0 ? tab->rowlen : 1);
  tab->rowbase2 = tab->rowbase;
  // The reset must follow the step of rowbase, which is derived from used: 65500 bytes of 100-byte
  // rows move it from 1 to 656.
  tab->used = tab->used2 = 0;
  // 6. Timing.
  if (timer) {
    const auto *perf = static_cast<const mgperf_ops *>(ecb->perf->ops);
    mgtimer_t el{};
    perf->mark(ecb->perf, &now);
    perf->elapsed(ecb->perf, &mark, &now, &el);
    // The time added covers the queueing and any wait for a free buffer; mesgridClose reports the
    // sum.
    perf->add(ecb->perf, &el, &tab->handcum, nullptr);
    if ((ecb->msgflags & MG_WSTRACE) != 0)
      mesgridjline(ecb, 0, "%s: %c %8lld %lld %lld %9lld %9lld", "ZOR thread                  ", waitc,
            static_cast<long long>(first), static_cast<long long>(mark.w[0]), static_cast<long long>(now.w[0]),
            static_cast<long long>(el.w[2]), static_cast<long long>(tab->handcum.w[2]));
  }
  // Either 0 or the full-queue status: in that case a buffer was still found and the position
  // moved on.
  return rc;
}

hs_rc_t mesgridwsend(mesgridtab_t *tab) {
  mglink_t *link = tab->lib != nullptr ? tab->lib->link : nullptr;
  // A table whose stream has no work queue has nothing to end, so a close can call this without
  // checking.
  if (tab->ws.work == nullptr) return 0;
  if (link == nullptr || link->ops->wsend == nullptr) return MG_RC_FAILED;
  return link->ops->wsend(link, &tab->ws);
}
