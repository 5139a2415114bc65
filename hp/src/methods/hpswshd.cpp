// hpswshd: delivery of a WHERE pushed down to the Hadoop cluster. The job prepared in the table's Hadoop
// acceleration block runs through the kernel's Hadoop extension; its result file is read with the
// extension's positional read in chunks of whole records and every row goes out with its row number
// through the delivery thread state; the job's work directory is removed at the end.
#include "hpswshd.h"

#include <algorithm>
#include <cstring>

#include "dariom.h"
#include "hpdlvinit.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hshdjnl.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "hsutil.h"
#include "hshdjnops.h"
#include "whinitj.h"

namespace {

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

hs_rc_t eod(hp_yoehdl_t *t) { return t->dlv_ctl != nullptr && t->dlv_ctl->eod != nullptr ? t->dlv_ctl->eod(t) : 0; }

// The job, its result and the rows of the result. 0 after the end-of-data word, else the failure.
hs_rc_t deliver(hp_yoehdl_t *t, hp_dlvthr_t *st, hp_hdacc_t *b) {
  qv_ext_t *ext = hshdjnext();
  // 2. The job.
  const qv_rc_t job = ext == nullptr || b == nullptr
                          ? QV_E_NOTFOUND
                          : hshdjnjavamap(ext, b->conn, b->jobconfig, b->jobsettings, b->resultpath);
  if (job != QV_OK) {
    hslog("hpswshd (wh pushdown) error: qvhdjn2javaMap status=0x%x\n", static_cast<unsigned>(job));
    return HP_RC_PUSHFAIL;
  }
  // 3. No result: no row qualified.
  const int32_t there = hshdjnresult(ext, b->conn, b->resultpath);
  if (there == -1) {
    (void)hshdjnrmwork(ext, b->conn, b->workdir);
    hs_rc_t rc = hpdlvflush(st);
    return rc == 0 ? eod(t) : rc;
  }
  if (there != 0) return there;
  // 4. The result file.
  hs_fsctx_t ctx = {nullptr, nullptr};
  b->result = hs_hfile_t{};
  if (hs_rc_t rc = Myopen(&ctx, b->resultpath, 0, 0, &b->result, b->conn); rc != 0) {
    hslog("hpswshd (wh pushdown) error: cannot open result set status=0x%x\n", static_cast<unsigned>(rc));
    return HP_RC_PUSHFAIL;
  }
  b->resultopen = 1;
  // 5. Chunks of whole records.
  const int64_t reclen = static_cast<int64_t>(fid_of(t)->hdr->rowlen) + 8;
  const int64_t size = b->result.size;
  if (b->chunk == nullptr) {
    const int64_t cap = std::min<int64_t>(reclen * std::max<int64_t>(HP_SHD_CHUNK / reclen, 1), std::max<int64_t>(size, 1));
    b->chunk = static_cast<char *>(hsmemget(static_cast<size_t>(cap)));
    if (b->chunk == nullptr) return HP_RC_PUSHNOMEM;
    b->chunkcap = static_cast<int32_t>(cap);
  }
  b->readpos = 0;
  int64_t carry = 0;  // bytes of a record a chunk cut, kept at the front of the buffer
  while (b->readpos < size) {
    if (t->dlv_stop.load() != 0) return HP_RC_DLVSTOP;
    const int64_t want = std::min<int64_t>(b->chunkcap - carry, size - b->readpos);
    const int32_t n = hshdjnpread(ext, b->conn, b->result.rstream, b->readpos, b->chunk + carry, static_cast<int32_t>(want));
    if (n <= 0) {
      hslog("hpswshd (wh pushdown) error: qvhdjn2hdfsPread\n");
      return HP_RC_PUSHFAIL;
    }
    b->readpos += n;
    b->chunklen = static_cast<int32_t>(carry + n);
    int64_t at = 0;
    for (; at + reclen <= b->chunklen; at += reclen) {
      int64_t num = 0;
      std::memcpy(&num, b->chunk + at, 8);
      if (hs_rc_t rc = hpdlvappend(st, b->chunk + at + 8, num); rc != 0) return rc;
    }
    carry = b->chunklen - at;
    if (carry > 0) std::memmove(b->chunk, b->chunk + at, static_cast<size_t>(carry));
  }
  if (carry != 0) {
    hslog("hpswshd (wh pushdown) error: qvhdjn2hdfsPread\n");  // the file ends inside a record
    return HP_RC_PUSHFAIL;
  }
  // 6. The end: pending rows, the end-of-data word once, the file closed, the work directory removed.
  hs_rc_t rc = hpdlvflush(st);
  if (rc == 0) rc = eod(t);
  (void)Myclose(&ctx, &b->result);
  b->resultopen = 0;
  (void)hshdjnrmwork(ext, b->conn, b->workdir);
  return rc;
}

}  // namespace

void *hpswshd(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  // 1. The end of the delivery, the activity bit and the state.
  if (hs_rc_t rc = hsexitpush(hpdlvend, t); rc != 0) {
    t->last_status.store(rc);
    hpdlvend(t);
    return nullptr;
  }
  t->dlv_activity.fetch_or(HP_ACT_EVAL);
  hp_dlvthr_t *st = nullptr;
  hs_rc_t rc = hpdlvinit(t, HP_DT_WORKER, &st);
  auto *b = static_cast<hp_hdacc_t *>(t->hadoop);
  if (rc == 0) rc = deliver(t, st, b);
  // 7. A result file a failure left open is closed.
  if (b != nullptr) {
    if (b->resultopen != 0) {
      hs_fsctx_t ctx = {nullptr, nullptr};
      (void)Myclose(&ctx, &b->result);
      b->resultopen = 0;
    }
    hsmemfre(b->chunk);
    b->chunk = nullptr;
    b->chunkcap = b->chunklen = 0;
  }
  if (st != nullptr) st->flags &= ~HP_DT_PREPARED;
  t->dlv_activity.fetch_and(~HP_ACT_EVAL);
  t->last_status.store(rc);
  return nullptr;
}
