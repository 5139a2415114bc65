// The password manager's record walk: every record of the open password table, in the BY order of its first
// columns, read by row number and made the database handle's current record for a row function.
#include <cstring>
#include <vector>

#include "byorder.h"
#include "ctstate.h"
#include "dabuf.h"
#include "daiocb.h"
#include "dariom.h"

namespace {

hs_rc_t collect(const int64_t *rows, int32_t count, void *arg) {
  auto *v = static_cast<std::vector<int64_t> *>(arg);
  v->insert(v->end(), rows, rows + count);
  return 0;
}

}  // namespace

// The walk reads the table through the handle the run holds open (the table is open once, for update, and
// locked against other processes for the whole run), so a walk sees the changes of the run's own commands.
hs_rc_t ctwalk(ct_state_t *st, int32_t bycount, void (*row)(ct_state_t *st)) {
  pw_db_t *db = st->db;
  if (db == nullptr || db->fid == nullptr) return PW_RC_NOTABLE;
  da_fid_t *fid = db->fid;
  std::vector<int64_t> rows;
  try {
    rows.reserve(static_cast<size_t>(fid->hdr->rows > 0 ? fid->hdr->rows : 0));
  } catch (...) {
    return hs_rc(0x80000407);
  }
  int32_t by[8];
  if (bycount < 1 || bycount > 8) bycount = 1;
  for (int32_t i = 0; i < bycount; ++i) by[i] = i + 1;
  int64_t batch[256];
  by_dlv_t dlv;
  dlv.rowfn = collect;
  dlv.rowbuf = batch;
  dlv.rowcap = 256;
  dlv.arg = &rows;
  if (byorder(nullptr, fid, by, bycount, nullptr, 0, &dlv) != 0) return hs_rc(0x80000001);
  if (rows.empty()) return 0;
  da_iocb_t *cb = nullptr;
  hs_rc_t rc = DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb);
  if (rc != 0) return hs_rc(0x80000001);
  const int32_t len = pwrowlen(db);
  da_iovec_t *vec = nullptr;
  int32_t size = 0;
  rc = dabufvec(len, 1, 1, 1, &vec, &size);
  if (rc == 0) rc = DASETBUF(cb, vec, size);
  if (rc != 0) {
    daxfree(vec);
    DAFREEIOCB(cb);
    return hs_rc(0x80000407);
  }
  for (int64_t r : rows) {
    vec->pos = r;
    vec->count = 0;
    if (DAREADV(cb, 1) != 0 || vec->count < 1) {
      rc = hs_rc(0x80000001);
      break;
    }
    std::memcpy(db->rbuf, vec->buf, static_cast<size_t>(len));
    db->lastrows = 1;
    row(st);
  }
  daxfree(vec);
  DAFREEIOCB(cb);
  return rc;
}
