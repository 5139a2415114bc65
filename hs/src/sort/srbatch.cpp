// Server operations of the sort work-file library (see srbatch.h): batches written in place into a sorter's
// area, explicit run ends, finishing with a chosen merge, entry-by-entry output, sizes and numbering, and
// callback sorters.
#include "srbatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsopt.h"
#include "hssrvlib.h"
#include "sorheap.h"
#include "sormerge.h"

namespace {

// MTMERGE: YES or absent means a threaded merge.
bool mt_option() {
  const int y = hsoptyes(hsopttab(), "MTMERGE");
  return y != 0;
}

// Summed in 64 bits: lengths whose sum leaves the 32-bit range (which the sorter refuses) do not overflow here.
int64_t entry_size(const sor_req_t *req) {
  return req->keydesc != nullptr ? req->keydesc->reclen : int64_t{req->keylen} + req->datalen;
}

// Sorts the current batch and accounts it as one run (the first run of a move-mode sorter stays in memory).
hs_rc_t close_batch(sor_ctx_t *s) {
  const int32_t n = s->unsorted;
  if (n == 0) return 0;
  hs_rc_t rc = soradd(s, s->area, n, s->cancel);
  if (rc == SOR_RC_CANCEL) return SOR_RC_STOP;
  return rc;
}

// Block reader of a sorter that wrote no run: the memory run at once.
hs_rc_t read_memory(sr_out_t *o, unsigned char **block, int64_t *count) {
  if (o->memdone || o->ctx->total == 0) {
    *block = static_cast<unsigned char *>(o->rq.buffer);
    *count = 0;
    return 0;
  }
  o->memdone = 1;
  *block = static_cast<unsigned char *>(o->rq.buffer);
  *count = o->ctx->total;
  return 0;
}

// Block reader of a sorter with runs: the next merged block.
hs_rc_t read_merge(sr_out_t *o, unsigned char **block, int64_t *count) {
  void *recs = nullptr;
  *count = 0;
  hs_rc_t rc = sor_read_run_file(&recs, count, &o->rq);
  *block = static_cast<unsigned char *>(recs);
  return rc;
}

// Pointer mode keeps the memory run in place and orders an address array; the output hands out entries laid
// end to end, so the area is put in the order of the addresses (each cycle of the permutation once).
hs_rc_t permute(sor_ctx_t *s) {
  const int64_t n = s->total;
  const size_t w = static_cast<size_t>(s->entlen);
  if (n < 2) return 0;
  unsigned char *tmp = static_cast<unsigned char *>(std::malloc(w));
  if (tmp == nullptr) return HSTRACE(HS_RC_NOMEM);
  unsigned char *base = s->area;
  auto idx = [&](void *p) { return (static_cast<unsigned char *>(p) - base) / static_cast<ptrdiff_t>(w); };
  for (int64_t i = 0; i < n; ++i) {
    if (idx(s->ptrs[i]) == i) continue;
    std::memcpy(tmp, base + static_cast<size_t>(i) * w, w);
    int64_t j = i;
    for (;;) {
      const int64_t k = idx(s->ptrs[j]);
      s->ptrs[j] = base + static_cast<size_t>(j) * w;
      if (k == i) {
        std::memcpy(base + static_cast<size_t>(j) * w, tmp, w);
        break;
      }
      std::memcpy(base + static_cast<size_t>(j) * w, base + static_cast<size_t>(k) * w, w);
      j = k;
    }
  }
  std::free(tmp);
  return 0;
}

template <sor_heapfn_t F>
hs_rc_t move_sort(const hs_keybld_t *kd, void *first, int64_t n, void **, const int32_t *stop) {
  return F(kd, first, n, stop);
}

}  // namespace

hs_rc_t srflushbin(sor_ctx_t *s, unsigned char **pos, int32_t *room, sor_ctx_t **out) {
  if (out != nullptr) *out = s;
  // A memory run still in the area would be overwritten by the next batch: it goes to the run file first.
  if (s->waiting > 0 && s->area != nullptr) {
    hs_rc_t rc = sorspill(s);
    if (rc != 0) return rc;
  }
  *pos = s->area + static_cast<size_t>(s->unsorted) * static_cast<size_t>(s->entlen);
  *room = static_cast<int32_t>(s->capacity - s->unsorted);
  return 0;
}

hs_rc_t sradd(sor_ctx_t *s, int32_t n) {
  if (n < 0 || static_cast<int64_t>(s->unsorted) + n > s->capacity) return HSTRACE(SR_RC_OVERFLOW);
  s->unsorted += n;
  if (s->unsorted == s->capacity) return close_batch(s);
  return 0;
}

hs_rc_t srendrun(sor_ctx_t *s, int32_t flags) {
  hs_rc_t rc = close_batch(s);
  if (rc != 0) return rc;
  if ((flags & 1) && s->runs->count == 0 && s->batches == 1 && s->waiting > 0) {
    if ((rc = sorspill(s)) != 0) return rc;
    sor_area_free(s);
  }
  return 0;
}

hs_rc_t srfinish(sor_ctx_t *s) {
  hs_rc_t rc = close_batch(s);
  if (rc != 0) return rc;
  sr_out_t &o = s->out;
  if (o.rq.merge != nullptr) sor_free(o.rq.merge);
  o = sr_out_t();
  o.ctx = s;
  o.entlen = s->entlen;
  o.rq.reclen = s->entlen;
  if (s->runs->count == 0) {
    if (s->total == 0) {
      sor_area_free(s);
    } else if (s->mode == SOR_MODE_POINTER && (rc = permute(s)) != 0) {
      return rc;
    }
    o.rq.buffer = s->area;
    o.rq.capacity = s->total;
    o.reader = read_memory;
    return 0;
  }
  // A memory run left behind joins the runs on file.
  if (s->waiting > 0 && (rc = sorspill(s)) != 0) return rc;
  const uint64_t w = static_cast<uint64_t>(s->entlen);
  const uint64_t all = static_cast<uint64_t>(s->total) <= std::numeric_limits<uint64_t>::max() / w
                           ? static_cast<uint64_t>(s->total) * w
                           : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t msize;
  if (s->req.mergesize != 0) {
    msize = std::min(s->req.mergesize, all);
  } else {
    msize = std::min<uint64_t>(all, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    double mb = 0;
    int32_t len = 0;
    if (hsoptget(hsopttab(), "MERGEBUFSIZE", &mb, &len) == 0 && mb > static_cast<double>(w) &&
        mb < static_cast<double>(msize))
      msize = static_cast<uint64_t>(mb);
  }
  msize = std::max(msize, w);
  s->req.mergesize = msize;
  if (s->area == nullptr) {
    if ((rc = sor_area_alloc(s, msize, true)) != 0) return rc;
  }
  // The merge writes whole entries into the area, whatever the sorter's mode was.
  const int64_t cap = static_cast<int64_t>(std::min<uint64_t>(s->areasize / w, 2147483647u));
  if (cap < 1) return HSTRACE(HS_RC_NOMEM);
  const int32_t nruns = s->runs->count;
  sor_run_t *nodes = static_cast<sor_run_t *>(std::calloc(static_cast<size_t>(nruns), sizeof(sor_run_t)));
  if (nodes == nullptr) return HSTRACE(HS_RC_NOMEM);
  int32_t i = nruns;
  for (hs_listnode_t *n = s->runs->first; n != nullptr; n = n->next) {
    --i;
    nodes[i].run = n->item;
    nodes[i].next = i + 1 < nruns ? &nodes[i + 1] : nullptr;
  }
  sor_runlist_t list{nruns, &nodes[0]};
  sor_mergeparm_t parm{};
  parm.keybld = s->kd;
  parm.abort = s->cancel;
  parm.flags = static_cast<uint32_t>(s->req.flags & SR_F_MERGEMASK);
  parm.span = &sor_bin_span;
  sor_merge_t *m = sor_merge_open(&parm, &list, sor_bin_read);
  std::free(nodes);
  if (m == nullptr) return HSTRACE(SOR_RC_MERGE);
  o.rq.merge = m;
  o.rq.buffer = s->area;
  o.rq.capacity = cap;
  o.reader = read_merge;
  return 0;
}

int32_t srnextrec(void *handle, void **entry) {
  sr_out_t *o = static_cast<sr_out_t *>(handle);
  if (o->avail <= 0) {
    if (o->status != 0 || o->reader == nullptr || o->ctx->total == 0) return 0;
    unsigned char *block = nullptr;
    int64_t n = 0;
    hs_rc_t rc = o->reader(o, &block, &n);
    if (rc != 0) {
      if (rc != SOR_RC_STOP) hslog("srnextrec: Run function returned error: %s\n", hserrtxt(rc));
      o->status = rc;
      return rc < 0 ? rc : 0;
    }
    if (n <= 0) return 0;
    o->next = block;
    o->avail = n;
  }
  *entry = o->next;
  o->next += o->entlen;
  --o->avail;
  return o->entlen;
}

void srgetcmp(sor_ctx_t *s, sr_out_t **out, sr_outrd_t *reader) {
  *out = &s->out;
  if (reader != nullptr) *reader = s->out.reader;
}

int64_t srcount(const sor_ctx_t *s) { return s->total; }

void srsortmode(sor_req_t *req) {
  char buf[64];
  int32_t len = 0;
  std::string v;
  if (hsoptget(hsopttab(), "SORTMODE", buf, &len) == 0 && len > 0) {
    v.assign(buf, static_cast<size_t>(std::min<int32_t>(len, sizeof buf)));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
  }
  if (v == "POINTER") {
    req->mode = SOR_MODE_POINTER;
  } else if (v == "MOVE") {
    req->mode = SOR_MODE_MOVE;
  } else {
    const int64_t w = entry_size(req);
    req->mode = (w > 24 || w % 4 != 0) ? SOR_MODE_POINTER : SOR_MODE_MOVE;
  }
}

sr_sortfn_t srpickmove(int32_t mode, int32_t keybytes, int32_t entlen) {
  if (mode == SOR_MODE_POINTER) return sorheapptr;
  if (keybytes > 3) {
    switch (entlen) {
      case 8: return move_sort<sorheap8>;
      case 12: return move_sort<sorheap12>;
      case 16: return move_sort<sorheap16>;
      case 20: return move_sort<sorheap20>;
      case 24: return move_sort<sorheap24>;
      default: break;
    }
  }
  return move_sort<sorheap>;
}

uint64_t srmemneed(const sor_req_t *req, int64_t entries) {
  const uint64_t b = static_cast<uint64_t>(entries) * static_cast<uint64_t>(entry_size(req));
  int32_t t = req->flags & SR_F_MERGEMASK;
  const bool threaded = t == static_cast<int32_t>(SOR_MERGE_THREADED) || (t == 0 && mt_option());
  return threaded ? b * 2 : b;
}

int64_t srmtsplit(int32_t mergetype, uint64_t bytes, int32_t entlen) {
  const bool threaded = mergetype == static_cast<int32_t>(SOR_MERGE_THREADED) || (mergetype == 0 && mt_option());
  const int64_t q = static_cast<int64_t>(bytes / static_cast<uint64_t>(entlen));
  if (!threaded) return q;
  return q / 2 > 0 ? q - q / 2 : q;
}

uint64_t srsortsize(void) {
  double v = 0;
  int32_t len = 0;
  if (hsoptget(hsopttab(), "SORTSIZE", &v, &len) != 0 || !(v > 0)) return 16777216;
  return v >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

void srfileseq(sor_req_t *req) {
  if (!(req->flags & SOR_F_PATH)) {
    req->pathno = static_cast<int32_t>(hsrandbelow(65535));
    req->flags |= SOR_F_PATH;
  } else {
    req->pathno += 1;
  }
}

hs_rc_t srcreate(const sor_req_t *req, sor_dlvfn_t dlvfn, void *arg, sor_ctx_t **out, int32_t *capacity,
                 unsigned char **buffer) {
  hs_rc_t rc = sorinit(req, out);
  if (rc != 0) return rc;
  (*out)->dlvfn = dlvfn;
  (*out)->dlvarg = arg;
  *capacity = static_cast<int32_t>((*out)->capacity);
  *buffer = (*out)->area;
  return 0;
}

hs_rc_t srfeed(sor_ctx_t *s, int32_t n, const unsigned char *buffer, int32_t *ended) {
  if (ended != nullptr) *ended = 0;
  if (n > s->capacity || n < 0) return HSTRACE(SR_RC_OVERFLOW);
  if (n > 0) {
    // A short batch kept in memory is the last one: entries written over it would lose it.
    if (s->waiting > 0 || buffer != s->area) return HSTRACE(SR_RC_OVERFLOW);
    hs_rc_t rc = soradd(s, s->area, n, s->cancel);
    if (rc == 0 && n == s->capacity && s->waiting > 0) rc = sorspill(s);
    return rc;
  }
  hs_rc_t rc = sorfinish(s, s->dlvfn, s->dlvarg);
  if (rc == 0) {
    sorterm(s);
    if (ended != nullptr) *ended = 1;
  }
  return rc;
}

hs_rc_t srtermcb(sor_ctx_t *s) { return sorterm(s); }
