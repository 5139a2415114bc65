// hpswsmerge: the end of a sorted BY delivery. The workers' sorters are finished; one sorter with rows is read
// directly, several are merged; the merged records (key, row number, delivered row) become blocks of rows with
// their numbers on the data path. The merge of member streams (hpswbcm) shares the sending part. A source
// that fails while it is read fails the delivery: the stream is never cut short quietly.
#include <algorithm>
#include <cstring>

#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpswby.h"
#include "hskeybld.h"
#include "hsmempool.h"
#include "hsutil.h"
#include "srbatch.h"
#include "srfile.h"

namespace {

bool stopped(const hp_yoehdl_t *t) { return t->dlv_stop.load(std::memory_order_acquire) != 0; }

hs_rc_t stopmap(hs_rc_t rc) { return rc == SOR_RC_STOP ? HP_RC_DLVSTOP : rc; }

// Appends the records' rows with their row numbers to the send area; a full area goes out.
hs_rc_t emit(hp_dlvthr_t *st, const hs_keybld_t *kb, const unsigned char *recs, int64_t n, int32_t reclen) {
  hp_yoehdl_t *t = st->handle;
  const size_t rowlen = static_cast<size_t>(st->stride - 8);
  for (int64_t i = 0; i < n; ++i) {
    if (stopped(t)) return HP_RC_DLVSTOP;
    const unsigned char *rec = recs + static_cast<size_t>(i) * static_cast<size_t>(reclen);
    int64_t rownum = 0;
    std::memcpy(&rownum, rec + kb->rowidoff, 8);
    if ((kb->flags & HS_KB_HOSTID) == 0) rownum = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(rownum)));
    unsigned char *at = st->send + st->bytes_pending;
    std::memcpy(at, &rownum, 8);
    std::memcpy(at + 8, rec + kb->rowoff, rowlen);
    st->bytes_pending += st->stride;
    if (++st->rows_pending >= st->rows_per_send) {
      if (hs_rc_t rc = st->sendfn(st); rc != 0) return rc;
    }
  }
  return 0;
}

// The status a sorter's output kept from a failed read (0 while it is whole).
hs_rc_t outstatus(void *run) { return stopmap(static_cast<sr_out_t *>(run)->status); }

}  // namespace

hs_rc_t hpbysend(hp_yoehdl_t *t, hp_byctx_t *c, void *const *runs, int32_t nruns, sor_runread_t reader,
                 hs_rc_t (*runstatus)(void *run), sr_out_t *single, sr_outrd_t singlerd) {
  // 3. The sending state (no thread-exit routine, no cursor).
  hp_dlvthr_t *st = nullptr;
  hs_rc_t rc = hpdlvinit(t, HP_DT_NOEXIT, &st);
  const hs_keybld_t *kb = c->entry;
  const int32_t reclen = kb->reclen;
  if (rc == 0 && single != nullptr) {
    // One source with rows: its records block by block, without a merge.
    for (;;) {
      unsigned char *block = nullptr;
      int64_t n = 0;
      if ((rc = stopmap(singlerd(single, &block, &n))) != 0 || n == 0) break;
      if ((rc = emit(st, kb, block, n, reclen)) != 0) break;
    }
    if (rc == 0) rc = stopmap(single->status);
  } else if (rc == 0 && nruns > 0) {
    // 4. The merge of every source.
    const int64_t blockrows = std::max(t->xferrows, 1);
    const uint64_t bytes = std::max<uint64_t>(srmemneed(c->req, blockrows), static_cast<uint64_t>(reclen));
    auto *nodes = static_cast<sor_run_t *>(hsmemcal(static_cast<size_t>(nruns), sizeof(sor_run_t)));
    c->buf = hsmemget(static_cast<size_t>(bytes));
    if (nodes == nullptr || c->buf == nullptr) {
      rc = HP_RC_DLVNOMEM;
    } else {
      for (int32_t i = 0; i < nruns; ++i) {
        nodes[i].run = runs[i];
        nodes[i].next = i + 1 < nruns ? &nodes[i + 1] : nullptr;
      }
      sor_runlist_t list{nruns, nodes};
      sor_mergeparm_t parm{};
      parm.keybld = kb;
      parm.abort = reinterpret_cast<const int32_t *>(&t->dlv_stop);
      parm.flags = SOR_MERGE_UNCHOSEN;
      c->merge = sor_merge_open(&parm, &list, reader);
      if (c->merge == nullptr) {
        for (int32_t i = 0; rc == 0 && i < nruns; ++i) rc = runstatus(runs[i]);
        if (rc == 0) rc = HP_RC_MERGEOPEN;
      }
    }
    hsmemfre(nodes);
    // 5. Batches of merged records until one is empty or a read fails.
    const int64_t cap = static_cast<int64_t>(bytes / static_cast<uint64_t>(reclen));
    while (rc == 0) {
      void *recs = nullptr;
      int64_t n = 0;
      sor_readreq_t rq{reclen, cap, c->buf, c->merge};
      if ((rc = stopmap(sor_read_run_file(&recs, &n, &rq))) != 0 || n == 0) break;
      rc = emit(st, kb, static_cast<const unsigned char *>(recs), n, reclen);
    }
    // A source that ended on a failure fails the delivery even when the merge saw only its end.
    for (int32_t i = 0; rc == 0 && i < nruns; ++i) rc = runstatus(runs[i]);
  }
  // 6. The last partial block; the sending state goes.
  if (rc == 0 && st != nullptr && st->rows_pending > 0) rc = st->sendfn(st);
  if (st != nullptr) {
    st->flags &= ~(HP_DT_PREPARED | HP_DT_SOCKET);
    hpdlvexit(st);
  }
  return rc;
}

hs_rc_t hpswsmerge(hp_yoehdl_t *t) {
  auto *c = static_cast<hp_byctx_t *>(t->byctx);
  if (c == nullptr || c->entry == nullptr) return HP_RC_DLVBAD;
  hs_rc_t rc = 0;
  // 1. Every sorter's input ends.
  int32_t withrows = 0;
  for (int32_t i = 0; i < c->nunits; ++i) {
    auto *s = static_cast<sor_ctx_t *>(c->units[i].unit);
    if (s == nullptr) continue;
    if ((rc = srfinish(s)) != 0) {
      (void)hpfrbysrc(c);
      return stopmap(rc);
    }
    if (srcount(s) > 0) ++withrows;
  }
  // 2. No rows, one sorter with rows, or a merge.
  if (withrows == 0) {
    (void)hpfrbysrc(c);
    return 0;
  }
  void **runs = static_cast<void **>(hsmemcal(static_cast<size_t>(withrows), sizeof(void *)));
  if (runs == nullptr) {
    (void)hpfrbysrc(c);
    return HP_RC_DLVNOMEM;
  }
  int32_t n = 0;
  sr_out_t *single = nullptr;
  sr_outrd_t singlerd = nullptr;
  for (int32_t i = 0; i < c->nunits; ++i) {
    auto *s = static_cast<sor_ctx_t *>(c->units[i].unit);
    if (s == nullptr || srcount(s) == 0) continue;
    sr_out_t *o = nullptr;
    sr_outrd_t rd = nullptr;
    srgetcmp(s, &o, &rd);
    runs[n++] = o;
    if (withrows == 1) {
      single = o;
      singlerd = rd;
    }
  }
  rc = hpbysend(t, c, runs, n, srnextrec, outstatus, single, singlerd);
  hsmemfre(runs);
  (void)hpfrbysrc(c);
  return rc;
}
