// The sort work-file library (see srfile.h): the sort context with its in-memory sorts, spills and merge,
// and the work file that holds the runs.
#include "srfile.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "datemp.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsopt.h"
#include "hsthread.h"
#include "srunique.h"

namespace {

constexpr const char *kSrcName = "hs/src/srfile";
// The largest piece of one write without transfers. A run of several MiB written at once makes the kernel
// fill the page cache with large pages, which it hands out slowly once memory is fragmented (a 4 MiB run
// written whole went in at a quarter of the speed of the same run in 512 KiB pieces); pieces of this size
// keep to small pages and cost a system call per 512 KiB.
constexpr int64_t kMaxWrite = 524288;
// The bytes a reader of a read-once file has read before it gives them back (sor_bin_readonce): large enough
// that the calls (each a journal entry on some file systems) stay few, small enough that the merge frees the
// file's pages steadily.
constexpr int64_t kGiveBack = 2097152;

void assert_line(int line) { hslog("Assertion failed: %s/%d\n", kSrcName, line); }

// ---- options -------------------------------------------------------------------------------------------

// A character option's value without trailing blanks; empty when it has none.
std::string opt_text(const char *name) {
  char buf[1100];
  int32_t len = 0;
  if (hsoptget(hsopttab(), name, buf, &len) != 0 || len <= 0) return std::string();
  std::string s(buf, static_cast<size_t>(std::min<int32_t>(len, static_cast<int32_t>(sizeof buf))));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}
// An integer option, or `dflt` without a value.
int32_t opt_int(const char *name, int32_t dflt) {
  int32_t v = 0, len = 0;
  return hsoptget(hsopttab(), name, &v, &len) == 0 ? v : dflt;
}
// A double option above 0, or 0 without one.
double opt_dbl(const char *name) {
  double v = 0;
  int32_t len = 0;
  return hsoptget(hsopttab(), name, &v, &len) == 0 && v > 0 ? v : 0;
}
uint64_t dbl_bytes(double v) {
  return v >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

// ---- the work file -------------------------------------------------------------------------------------

int64_t data_end(const sor_bin_t *bin) {
  return bin->fd->psize != nullptr ? *bin->fd->psize - bin->fd->datastart : 0;
}

// Appends `len` bytes at the end of the file: 0 or the failure.
hs_rc_t append(sor_bin_t *bin, const void *data, int64_t len) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (len > 0) {
    const int32_t piece = static_cast<int32_t>(std::min(len, kMaxWrite));
    int64_t pos = -1;
    hs_rc_t rc = bin->fd->ops.write(bin->fd, p, piece, &pos);
    if (rc != 0) return rc < 0 ? rc : HSTRACE(SOR_RC_FILE);
    p += piece;
    len -= piece;
  }
  return 0;
}

// Writes the transfer buffer as one whole block at the file's end and checks that the logical end follows.
hs_rc_t write_block(sor_bin_t *bin, int line) {
  bin->cstart = -1;
  if (bin->xfill < bin->xsize) std::memset(bin->xbuf + bin->xfill, 0, static_cast<size_t>(bin->xsize - bin->xfill));
  hs_rc_t rc = append(bin, bin->xbuf, bin->xsize);
  if (rc != 0) return rc;
  bin->lend += bin->xsize;
  bin->xfill = 0;
  if (bin->lend != data_end(bin)) {
    assert_line(line);
    return HSTRACE(SOR_RC_FILE);
  }
  return 0;
}

// Copies bytes into the transfer buffer, writing each full buffer.
hs_rc_t xput(sor_bin_t *bin, const void *data, int64_t len) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (len > 0) {
    const int64_t k = std::min<int64_t>(len, bin->xsize - bin->xfill);
    std::memcpy(bin->xbuf + bin->xfill, p, static_cast<size_t>(k));
    bin->xfill += static_cast<int32_t>(k);
    p += k;
    len -= k;
    if (bin->xfill == bin->xsize) {
      hs_rc_t rc = write_block(bin, __LINE__);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

sor_binrun_t *new_run(sor_bin_t *bin) {
  void *mem = std::malloc(sizeof(sor_binrun_t) + static_cast<size_t>(bin->runbufsize));
  if (mem == nullptr) return nullptr;
  sor_binrun_t *run = static_cast<sor_binrun_t *>(mem);
  run->bin = bin;
  run->pos = bin->xbuf != nullptr ? bin->lend + bin->xfill : data_end(bin);
  run->freed = run->pos;
  run->left = 0;
  run->bufleft = 0;
  run->buf = static_cast<unsigned char *>(mem) + sizeof(sor_binrun_t);
  run->next = run->buf;
  return run;
}

sor_binrun_t *save_failed(sor_bin_t *bin, sor_binrun_t *run, const char *who, hs_rc_t rc) {
  hslog("%s: Bin write failed %s: Reason=%s\n", who, bin->req.name.c_str(), hserrtxt(rc));
  std::free(run);
  return nullptr;
}

// Fills a run's buffer with its next bytes: 0 or the failure (logged).
hs_rc_t refill(sor_binrun_t *run, int32_t k) {
  sor_bin_t *bin = run->bin;
  std::lock_guard<std::mutex> hold(bin->rdlock);
  if (bin->xbuf == nullptr) {
    int32_t got = 0;
    hs_rc_t rc = bin->fd->ops.read(bin->fd, run->buf, k, bin->fd->datastart + run->pos, &got);
    if (rc == 0 && got != k) rc = HSTRACE(SOR_RC_FILE);
    if (rc != 0) {
      hslog("sor_bin_read(%d): Bin read failed %s: Reason=%s\n", __LINE__, bin->req.name.c_str(), hserrtxt(rc));
      return rc < 0 ? rc : SOR_RC_FILE;
    }
    return 0;
  }
  // Whole transfer blocks, aligned to the transfer size; a block already in the buffer is reused.
  int64_t off = run->pos;
  int32_t done = 0;
  while (done < k) {
    const int64_t blk = off / bin->xsize * bin->xsize;
    if (bin->cstart != blk) {
      int32_t got = 0;
      bin->cstart = -1;
      hs_rc_t rc = bin->fd->ops.read(bin->fd, bin->xbuf, bin->xsize, bin->fd->datastart + blk, &got);
      if (rc == 0 && got <= off - blk) rc = HSTRACE(SOR_RC_FILE);
      if (rc != 0) {
        hslog("sor_bin_read(%d): Bin read failed %s: Reason=%s\n", __LINE__, bin->req.name.c_str(), hserrtxt(rc));
        return rc < 0 ? rc : SOR_RC_FILE;
      }
      bin->cstart = blk;
      bin->clen = got;
    }
    const int64_t piece = std::min<int64_t>(k - done, blk + bin->clen - off);
    std::memcpy(run->buf + done, bin->xbuf + (off - blk), static_cast<size_t>(piece));
    done += static_cast<int32_t>(piece);
    off += piece;
  }
  return 0;
}

// ---- the sort ------------------------------------------------------------------------------------------

}  // namespace

// Allocates the sort area: exactly `size` bytes, or the largest of size, size / 2, ... down to 1 byte.
hs_rc_t sor_area_alloc(sor_ctx_t *ctx, uint64_t size, bool exact) {
  if (size == 0) size = 1;
  for (;;) {
    void *p = hshimalloc(static_cast<size_t>(std::min<uint64_t>(size, std::numeric_limits<size_t>::max())));
    if (p != nullptr) {
      ctx->area = static_cast<unsigned char *>(p);
      ctx->areasize = size;
      return 0;
    }
    if (exact || size <= 1) return HSTRACE(HS_RC_NOMEM);
    size /= 2;
  }
}

void sor_area_free(sor_ctx_t *ctx) {
  if (ctx->area != nullptr) hshifree(ctx->area, static_cast<size_t>(ctx->areasize));
  ctx->area = nullptr;
  ctx->areasize = 0;
  ctx->ptrs = nullptr;
  ctx->capacity = 0;
}

// Places the pointer array behind the entries and sets the capacity of the area.
void sor_area_layout(sor_ctx_t *ctx) {
  const uint64_t w = static_cast<uint64_t>(ctx->entlen);
  if (ctx->mode == SOR_MODE_POINTER) {
    uint64_t cap = ctx->areasize > 8 ? (ctx->areasize - 8) / (w + 8) : 0;
    cap = std::min<uint64_t>(cap, 2147483647u);
    ctx->capacity = static_cast<int64_t>(cap);
    const uint64_t at = (cap * w + 7) / 8 * 8;
    ctx->ptrs = reinterpret_cast<void **>(ctx->area + at);
  } else {
    ctx->capacity = static_cast<int64_t>(std::min<uint64_t>(ctx->areasize / w, 2147483647u));
    ctx->ptrs = nullptr;
  }
}

namespace {

// Pull function of a merged sort: merged entries from the merge into the delivery buffer; in pointer mode
// their addresses follow in the delivery record's pointer array.
hs_rc_t pull_merge(void **entries, int64_t *count, sor_dlv_t *dlv) {
  void *recs = nullptr;
  hs_rc_t rc = sor_read_run_file(&recs, count, &dlv->rq);
  if (rc == SOR_RC_STOP) return SOR_RC_CANCEL;
  if (rc != 0) {
    if (dlv->status == 0) dlv->status = rc;
    return rc;
  }
  if (!dlv->pointer) {
    *entries = recs;
    return 0;
  }
  unsigned char *p = static_cast<unsigned char *>(recs);
  for (int64_t i = 0; i < *count; ++i) dlv->ptrs[i] = p + i * dlv->rq.reclen;
  *entries = dlv->ptrs;
  return 0;
}

bool cancelled(const int32_t *cancel) { return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0; }

}  // namespace

// ---- the work file -------------------------------------------------------------------------------------

sor_bin_t *sr_file_init(sor_ctx_t *ctx) {
  sor_bin_t *bin = new (std::nothrow) sor_bin_t;
  if (bin == nullptr) return nullptr;
  bin->req.fmode = 0600;  // work directories may be shared: nobody else reads the runs
  int32_t start = (ctx->req.flags & SOR_F_PATH) ? (ctx->req.pathno & 0x7FFFFFFF) : 0;
  hs_rc_t rc = hstmpfile("vornsr", &bin->req, start, &bin->fd);
  if (rc < 0 || bin->fd == nullptr) {
    hslog("sr_file_init: Unable to create the work file: Reason=%s\n", hserrtxt(rc));
    delete bin;
    return nullptr;
  }
  bin->entlen = ctx->entlen;
  int32_t bbs = opt_int("BINBUFSIZE", 32768);
  if (bbs <= 0) bbs = 32768;
  bin->runbufents = std::max(1, bbs / ctx->entlen);
  bin->runbufsize = bin->runbufents * ctx->entlen;
  if (static_cast<int64_t>(bin->runbufents) * ctx->entlen > INT32_MAX) {
    bin->runbufents = INT32_MAX / ctx->entlen;
    bin->runbufsize = bin->runbufents * ctx->entlen;
  }
  const int32_t xsize = opt_int("TRANSFERSIZE", 0), xq = opt_int("TRANSFERQUANTUM", 0);
  if (xsize > 0 && xq > 0 && !(opt_int("TRANSFERFLAGS", 0) & 1)) {
    bin->xbuf = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(xsize)));
    if (bin->xbuf == nullptr) {
      hslog("sr_file_init: Unable to allocate XFEERBUF\n");
      sor_bin_term(bin);
      return nullptr;
    }
    bin->xsize = xsize;
    bin->xquantum = xq;
    bin->lend = data_end(bin);
    if (bin->lend % xq != 0) assert_line(__LINE__);
  }
  return bin;
}

sor_binrun_t *sor_bin_save(sor_bin_t *bin, const void *entries, int64_t count, int32_t entlen) {
  sor_binrun_t *run = new_run(bin);
  if (run == nullptr) return save_failed(bin, run, "sor_bin_save", HS_RC_NOMEM);
  const int64_t bytes = count * entlen;
  hs_rc_t rc = bin->xbuf != nullptr ? xput(bin, entries, bytes) : append(bin, entries, bytes);
  if (rc != 0) return save_failed(bin, run, "sor_bin_save", rc);
  run->left = static_cast<uint64_t>(bytes);
  return run;
}

sor_binrun_t *sor_bin_save_ptr(sor_bin_t *bin, int64_t count, int32_t entlen, void *const *ptrs) {
  sor_binrun_t *run = new_run(bin);
  if (run == nullptr) return save_failed(bin, run, "sor_bin_save_ptr", HS_RC_NOMEM);
  hs_rc_t rc = 0;
  if (bin->xbuf != nullptr) {
    for (int64_t i = 0; i < count && rc == 0; ++i) rc = xput(bin, ptrs[i], entlen);
  } else if (bin->runbufents < 2) {
    for (int64_t i = 0; i < count && rc == 0; ++i) rc = append(bin, ptrs[i], entlen);
  } else {
    // Gathered in the run's buffer, written whenever the next entry would not fit.
    int32_t fill = 0;
    for (int64_t i = 0; i < count && rc == 0; ++i) {
      if (fill + entlen > bin->runbufsize) {
        rc = append(bin, run->buf, fill);
        fill = 0;
        if (rc != 0) break;
      }
      std::memcpy(run->buf + fill, ptrs[i], static_cast<size_t>(entlen));
      fill += entlen;
    }
    if (rc == 0 && fill > 0) rc = append(bin, run->buf, fill);
  }
  if (rc != 0) return save_failed(bin, run, "sor_bin_save_ptr", rc);
  run->left = static_cast<uint64_t>(count) * static_cast<uint64_t>(entlen);
  return run;
}

// The giver-back of a read-once file: a queue of the pieces its readers have read, and the thread that gives
// them back to the file system in the order they came. The queue is a fixed ring, so that a reader never
// waits for the thread nor allocates; a piece that finds it full is given back by its reader.
struct sor_giveback_t {
  static constexpr int kSlots = 256;
  std::mutex m;
  std::condition_variable cv;
  int64_t pos[kSlots] = {}, len[kSlots] = {};
  int head = 0, count = 0;  // guarded by m
  bool stop = false;        // guarded by m: the file is being closed, what is queued is dropped
  hs_thread_t *thread = nullptr;
};

namespace {

// Gives the data bytes [pos, pos + len) back; a file system that cannot leaves the file whole from then on.
void give_back(sor_bin_t *bin, int64_t pos, int64_t len) {
  if (!bin->readonce.load(std::memory_order_relaxed)) return;
  if (dapunchp(bin->fd, bin->fd->datastart + pos, len) != 0) bin->readonce.store(false, std::memory_order_relaxed);
}

void *giveback_thread(void *arg) {
  sor_bin_t *bin = static_cast<sor_bin_t *>(arg);
  sor_giveback_t *gb = bin->giveback;
  std::unique_lock<std::mutex> g(gb->m);
  for (;;) {
    gb->cv.wait(g, [gb] { return gb->stop || gb->count > 0; });
    if (gb->stop) break;
    const int64_t pos = gb->pos[gb->head], len = gb->len[gb->head];
    gb->head = (gb->head + 1) % sor_giveback_t::kSlots;
    --gb->count;
    g.unlock();
    give_back(bin, pos, len);
    g.lock();
  }
  return nullptr;
}

// Hands a read piece to the giver-back; false when there is none or its queue is full.
bool queue_giveback(sor_bin_t *bin, int64_t pos, int64_t len) {
  sor_giveback_t *gb = bin->giveback;
  if (gb == nullptr) return false;
  {
    std::lock_guard<std::mutex> hold(gb->m);
    if (gb->stop || gb->count == sor_giveback_t::kSlots) return false;
    const int at = (gb->head + gb->count) % sor_giveback_t::kSlots;
    gb->pos[at] = pos;
    gb->len[at] = len;
    ++gb->count;
  }
  gb->cv.notify_one();
  return true;
}

// Ends the giver-back: what it has not given back yet goes with the file.
void stop_giveback(sor_bin_t *bin) {
  sor_giveback_t *gb = bin->giveback;
  if (gb == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(gb->m);
    gb->stop = true;
  }
  gb->cv.notify_one();
  hsthrjoin(gb->thread, &gb->thread, nullptr);
  delete gb;
  bin->giveback = nullptr;
}

}  // namespace

void sor_bin_readonce(sor_bin_t *bin) {
  if (bin == nullptr || bin->xbuf != nullptr || bin->fd == nullptr) return;
  bin->readonce.store(true, std::memory_order_relaxed);
  if (bin->giveback != nullptr) return;
  auto *gb = new (std::nothrow) sor_giveback_t;
  if (gb == nullptr) return;
  bin->giveback = gb;
  if (hsthrcreate(nullptr, nullptr, giveback_thread, bin, 0, &gb->thread) != 0 || gb->thread == nullptr) {
    bin->giveback = nullptr;
    delete gb;
  }
}

int32_t sor_bin_read(void *handle, void **entry) {
  sor_binrun_t *run = static_cast<sor_binrun_t *>(handle);
  sor_bin_t *bin = run->bin;
  if (run->bufleft == 0) {
    if (run->left == 0) return 0;
    const int32_t k = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(bin->runbufsize), run->left));
    if (refill(run, k) != 0) return -1;
    run->pos += k;
    run->left -= static_cast<uint64_t>(k);
    run->next = run->buf;
    run->bufleft = k;
    if (bin->readonce.load(std::memory_order_relaxed) && (run->left == 0 || run->pos - run->freed >= kGiveBack)) {
      // The bytes just read are in the run's buffer: the file's copy of them is not needed any more.
      if (!queue_giveback(bin, run->freed, run->pos - run->freed)) give_back(bin, run->freed, run->pos - run->freed);
      run->freed = run->pos;
    }
  }
  *entry = run->next;
  run->next += bin->entlen;
  run->bufleft -= bin->entlen;
  return bin->entlen;
}

namespace {

int64_t bin_look(void *handle, const void **entries) {
  const sor_binrun_t *run = static_cast<const sor_binrun_t *>(handle);
  *entries = run->next;
  return run->bufleft / run->bin->entlen;
}

void bin_pass(void *handle, int64_t n) {
  sor_binrun_t *run = static_cast<sor_binrun_t *>(handle);
  const int64_t bytes = n * run->bin->entlen;
  run->next += bytes;
  run->bufleft -= static_cast<int32_t>(bytes);
}

}  // namespace

const sor_runspan_t sor_bin_span = {bin_look, bin_pass};

hs_rc_t sor_bin_flush(sor_bin_t *bin) {
  if (bin->xbuf == nullptr || bin->xfill == 0) return 0;
  hs_rc_t rc = write_block(bin, __LINE__);
  if (rc != 0) hslog("sor_bin_flush: Bin write failed %s: Reason=%s\n", bin->req.name.c_str(), hserrtxt(rc));
  return rc == 0 ? 0 : SOR_RC_FILE;
}

void sor_bin_term(sor_bin_t *bin) {
  if (bin == nullptr) return;
  stop_giveback(bin);
  std::free(bin->xbuf);
  bin->xbuf = nullptr;
  // The file was opened to be deleted on close: closing removes it.
  if (bin->fd != nullptr) {
    hs_rc_t rc = dafdclo(bin->fd);
    if (rc < 0) hslog("sor_bin_term: Unable to remove the work file %s: Reason=%s\n", bin->req.name.c_str(), hserrtxt(rc));
  }
  bin->fd = nullptr;
  dafrpathl(&bin->req.paths);
  delete bin;
}

hs_rc_t sormemfeed(void **entries, int64_t *count, sor_dlv_t *dlv) {
  if (dlv->done || dlv->count == 0) {
    *count = 0;
    *entries = dlv->rq.buffer;
    return 0;
  }
  dlv->done = 1;
  *entries = dlv->rq.buffer;
  *count = dlv->count;
  return 0;
}

// ---- the sort ------------------------------------------------------------------------------------------

hs_rc_t sorinit(const sor_req_t *req, sor_ctx_t **out) {
  *out = nullptr;
  sor_ctx_t *ctx = new (std::nothrow) sor_ctx_t;
  if (ctx == nullptr) return HSTRACE(HS_RC_NOMEM);
  ctx->req = *req;
  if (req->keydesc != nullptr) {
    ctx->kd = req->keydesc;
    ctx->keylen = req->keydesc->cmplen;
    ctx->entlen = req->keydesc->reclen;
  } else {
    // The sum is taken in 64 bits: lengths whose sum leaves the 32-bit range make no entry.
    const int64_t entlen = static_cast<int64_t>(req->keylen) + req->datalen;
    if (entlen <= 0 || entlen > INT32_MAX) {
      delete ctx;
      return HSTRACE(HS_RC_INVALID);
    }
    ctx->keylen = req->keylen;
    ctx->entlen = static_cast<int32_t>(entlen);
    hsiterinit(&ctx->ownkd, req->keylen, ctx->entlen);
    ctx->kd = &ctx->ownkd;
  }
  if (ctx->entlen <= 0 || ctx->keylen < 0 || ctx->keylen > ctx->entlen) {
    delete ctx;
    return HSTRACE(HS_RC_INVALID);
  }
  // Algorithm.
  int32_t alg = req->algorithm;
  if (alg == SOR_ALG_OPTION) {
    const std::string v = opt_text("SORT_ALGORITHM");
    alg = v.empty() || v == "HEAPSORT" ? SOR_ALG_HEAP : v == "QUICKSORT" ? SOR_ALG_QUICK : -1;
  }
  if (alg != SOR_ALG_HEAP && alg != SOR_ALG_QUICK) {
    delete ctx;
    return HSTRACE(SOR_RC_ALGORITHM);
  }
  ctx->algorithm = alg;
  // SORTSIZE, mode, memory.
  const double ss = opt_dbl("SORTSIZE");
  const uint64_t sortsize = ss > 0 ? dbl_bytes(ss) : std::numeric_limits<uint64_t>::max();
  int32_t mode = req->mode;
  if (mode != SOR_MODE_MOVE && mode != SOR_MODE_POINTER) {
    const std::string v = opt_text("SORTMODE");
    mode = v == "POINTER" ? SOR_MODE_POINTER
           : v == "MOVE"  ? SOR_MODE_MOVE
           : (ctx->entlen > 24 || ctx->entlen % 4 != 0) ? SOR_MODE_POINTER
                                                       : SOR_MODE_MOVE;
  }
  ctx->mode = mode;
  uint64_t size = req->memsize != 0 ? req->memsize : sortsize;
  if (mode == SOR_MODE_POINTER && req->memsize != 0) {
    const uint64_t ents = std::min<uint64_t>(req->memsize / static_cast<uint64_t>(ctx->entlen), 2147483647u);
    size = (static_cast<uint64_t>(ctx->entlen) + 8) * ents + 8;
  }
  const bool exact = (req->flags & SOR_F_EXACT) != 0;
  if (!exact) size = std::min(size, sortsize);
  hs_rc_t rc = sor_area_alloc(ctx, size, exact);
  if (rc == 0) {
    sor_area_layout(ctx);
    if (ctx->capacity == 0) rc = HSTRACE(HS_RC_NOMEM);
  }
  if (rc == 0) {
    // In-memory sort routine by mode and width; the algorithm code does not change it.
    if (mode == SOR_MODE_MOVE) {
      if (ctx->keylen < 4) {
        ctx->heapfn = sorheap;
      } else {
        switch (ctx->entlen) {
          case 8: ctx->heapfn = sorheap8; break;
          case 12: ctx->heapfn = sorheap12; break;
          case 16: ctx->heapfn = sorheap16; break;
          case 20: ctx->heapfn = sorheap20; break;
          case 24: ctx->heapfn = sorheap24; break;
          default: ctx->heapfn = sorheap; break;
        }
      }
      // Entries that carry their row number among the compared bytes never compare equal: an introsort
      // gives the heapsort's order faster.
      if (sor_heapfn_t u = srpickunique(ctx->kd, ctx->entlen); u != nullptr) ctx->heapfn = u;
    }
    ctx->runs = hslistnew();
    if (ctx->runs == nullptr) rc = HSTRACE(HS_RC_NOMEM);
  }
  if (rc != 0) {
    sorterm(ctx);
    return rc;
  }
  *out = ctx;
  return 0;
}

hs_rc_t soradd(sor_ctx_t *ctx, void *area, int32_t n, const int32_t *cancel) {
  if (n < 0 || n > ctx->capacity || area != ctx->area) return HSTRACE(HS_RC_INVALID);
  if (n == 0) return 0;
  hs_rc_t rc = 0;
  if (ctx->mode == SOR_MODE_POINTER) {
    if (n == 1)
      ctx->ptrs[0] = area;
    else
      rc = sorheapptr(ctx->kd, area, n, ctx->ptrs, cancel);
  } else if (n != 1) {
    rc = ctx->heapfn(ctx->kd, area, n, cancel);
  }
  if (rc != 0) return HSTRACE(SOR_RC_INMEM);
  // A stopped sort leaves the batch out of order: it must not be kept as a run.
  if (cancelled(cancel)) return SOR_RC_CANCEL;
  ctx->total += n;
  ctx->waiting = n;
  ctx->unsorted = 0;
  ++ctx->batches;
  if (ctx->batches >= 2 || ctx->mode == SOR_MODE_POINTER) return sorspill(ctx);
  return 0;
}

hs_rc_t sorspill(sor_ctx_t *ctx) {
  if (ctx->waiting == 0) return 0;
  if (ctx->bin == nullptr) {
    ctx->bin = sr_file_init(ctx);
    if (ctx->bin == nullptr) return HSTRACE(SOR_RC_FILE);
  }
  sor_binrun_t *run = ctx->mode == SOR_MODE_POINTER ? sor_bin_save_ptr(ctx->bin, ctx->waiting, ctx->entlen, ctx->ptrs)
                                                   : sor_bin_save(ctx->bin, ctx->area, ctx->waiting, ctx->entlen);
  if (run == nullptr) return HSTRACE(SOR_RC_FILE);
  if (hslistpush(ctx->runs, run) != 0) {
    std::free(run);
    return HSTRACE(HS_RC_NOMEM);
  }
  if (sor_bin_flush(ctx->bin) != 0) return HSTRACE(SOR_RC_FILE);
  ctx->waiting = 0;
  return 0;
}

hs_rc_t sorfinish(sor_ctx_t *ctx, sor_dlvfn_t dlvfn, void *dlvarg) {
  if (dlvfn != nullptr) {
    ctx->dlvfn = dlvfn;
    ctx->dlvarg = dlvarg;
  }
  if (ctx->dlvfn == nullptr) return HSTRACE(HS_RC_INVALID);
  if (ctx->unsorted > 0) {
    hs_rc_t rc = soradd(ctx, ctx->area, ctx->unsorted, ctx->cancel);
    if (rc != 0) return rc;
  }
  sor_dlv_t &d = ctx->dlv;
  d = sor_dlv_t();
  d.rq.reclen = ctx->entlen;
  d.pointer = ctx->mode == SOR_MODE_POINTER;
  if (ctx->runs->count == 0) {
    if (ctx->total == 0) sor_area_free(ctx);
    d.rq.buffer = ctx->area;
    d.rq.capacity = ctx->total;
    d.count = ctx->total;
    return ctx->dlvfn(sormemfeed, &d, ctx->dlvarg);
  }
  // Merge buffer size.
  const uint64_t w = static_cast<uint64_t>(ctx->entlen);
  const uint64_t all = static_cast<uint64_t>(ctx->total) * w;
  uint64_t msize;
  if (ctx->req.mergesize != 0) {
    msize = std::min(ctx->req.mergesize, all);
  } else {
    const double mb = opt_dbl("MERGEBUFSIZE");
    msize = mb > static_cast<double>(w) ? std::min(dbl_bytes(mb), all) : all;
  }
  msize = std::max(msize, w);
  if (d.pointer) msize += std::max<uint64_t>(msize / w, 1) * 8 + 8;  // room for the addresses handed out
  if (ctx->area == nullptr || msize < ctx->areasize) {
    sor_area_free(ctx);
    hs_rc_t rc = sor_area_alloc(ctx, msize, true);
    if (rc != 0) return rc;
  }
  sor_area_layout(ctx);
  if (ctx->capacity == 0) return HSTRACE(HS_RC_NOMEM);
  // The runs in the order written.
  const int32_t nruns = ctx->runs->count;
  sor_run_t *nodes = static_cast<sor_run_t *>(std::calloc(static_cast<size_t>(nruns), sizeof(sor_run_t)));
  if (nodes == nullptr) return HSTRACE(HS_RC_NOMEM);
  int32_t i = nruns;
  for (hs_listnode_t *n = ctx->runs->first; n != nullptr; n = n->next) {
    --i;
    nodes[i].run = n->item;
    nodes[i].next = i + 1 < nruns ? &nodes[i + 1] : nullptr;
  }
  sor_runlist_t list{nruns, &nodes[0]};
  sor_mergeparm_t parm{};
  parm.keybld = ctx->kd;
  parm.abort = ctx->cancel;
  parm.flags = SOR_MERGE_UNCHOSEN;
  parm.span = &sor_bin_span;
  sor_merge_t *m = sor_merge_open(&parm, &list, sor_bin_read);
  std::free(nodes);
  if (m == nullptr) return HSTRACE(SOR_RC_MERGE);
  d.rq.merge = m;
  d.rq.buffer = ctx->area;
  d.rq.capacity = ctx->capacity;
  d.ptrs = ctx->ptrs;
  hs_rc_t rc = ctx->dlvfn(pull_merge, &d, ctx->dlvarg);
  sor_free(m);
  d.rq.merge = nullptr;
  // A delivery that took a failed pull for the end of the entries does not make a cut stream whole.
  if (rc == 0 && d.status < 0) {
    hslog("sorfinish: Run read failed under the delivery: %s\n", hserrtxt(d.status));
    rc = d.status;
  }
  return rc;
}

hs_rc_t sorterm(sor_ctx_t *ctx) {
  if (ctx == nullptr) return 0;
  if (ctx->dlv.rq.merge != nullptr) sor_free(ctx->dlv.rq.merge);
  ctx->dlv.rq.merge = nullptr;
  if (ctx->out.rq.merge != nullptr) sor_free(ctx->out.rq.merge);
  ctx->out.rq.merge = nullptr;
  hslistfree(ctx->runs);
  ctx->runs = nullptr;
  sor_bin_term(ctx->bin);
  ctx->bin = nullptr;
  sor_area_free(ctx);
  delete ctx;
  return 0;
}

hs_rc_t sorrun(const sor_req_t *req, sor_feedfn_t feed, void *feedarg, sor_dlvfn_t dlvfn, void *dlvarg,
               const int32_t *cancel) {
  sor_ctx_t *ctx = nullptr;
  hs_rc_t rc = sorinit(req, &ctx);
  if (rc != 0) return rc;
  ctx->dlvfn = dlvfn;
  ctx->dlvarg = dlvarg;
  ctx->cancel = cancel;
  // A batch that does not fill the area stays where it is and the next feed writes behind it: the area is
  // sorted when it is full or the input ends, so no feed ever writes over entries still waiting.
  int32_t fill = 0;
  for (;;) {
    if (cancelled(cancel)) {
      rc = SOR_RC_CANCEL;
      break;
    }
    const int32_t room = static_cast<int32_t>(ctx->capacity - fill);
    int32_t n = room;
    hs_rc_t answer = feed(ctx->area + static_cast<size_t>(fill) * static_cast<size_t>(ctx->entlen), &n, feedarg);
    if (n != 0) {
      if (answer != 0 && answer != 1) {
        rc = answer < 0 ? answer : HSTRACE(SOR_RC_FEED);
        break;
      }
      if (n < 0 || n > room) {
        rc = HSTRACE(HS_RC_INVALID);
        break;
      }
      fill += n;
      if (fill == ctx->capacity || answer == 1) {
        rc = soradd(ctx, ctx->area, fill, cancel);
        fill = 0;
        // The next feed writes over the area: what waits there goes to the work file first.
        if (rc == 0 && answer == 0) rc = sorspill(ctx);
        if (rc != 0) break;
      }
      if (answer == 0) continue;
    } else if (answer < 0) {
      rc = answer;
      break;
    } else if (answer > 1) {
      rc = HSTRACE(SOR_RC_FEED);
      break;
    }
    // The end of the input (1, or 0 without entries).
    if (fill > 0) {
      rc = soradd(ctx, ctx->area, fill, cancel);
      fill = 0;
      if (rc != 0) break;
    }
    rc = sorfinish(ctx, dlvfn, dlvarg);
    break;
  }
  sorterm(ctx);
  return rc == 1 ? SOR_RC_CANCEL : rc;
}
