// The unit drivers and row emitters of the WHERE delivery threads: index row-id sets of one unit or of the
// units of one block, row scans of one unit or one block through the worker's read window, row-id batches
// read by runs that fit the window, row evaluation, and the clip of a unit's rows to the observation range.
#include <climits>
#include <cstring>

#include "dacdf.h"
#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpswdrive.h"
#include "hptktrans.h"
#include "hslog.h"
#include "ixrowset.h"
#include "wheval.h"
#include "wheval1.h"
#include "whnode.h"

namespace {

constexpr uint32_t kPlacedFlags = 0x100003;  // header flags: rows kept in whole physical blocks
constexpr hs_rc_t kEv1Stopped = 0x502;       // wheval1: the evaluation was stopped

da_fid_t *fidof(const hp_dlvthr_t *st) { return static_cast<da_fid_t *>(st->member->member); }
bool stopped(const hp_dlvthr_t *st) { return st->handle->dlv_stop.load(std::memory_order_acquire) != 0; }
int64_t unitrows(const da_fid_t *f) { return f->hdr->dmrows > 0 ? f->hdr->dmrows : 1; }
int32_t rowlenof(const da_fid_t *f) { return static_cast<int32_t>(f->hdr->rowlen > 0 ? f->hdr->rowlen : 1); }

// Turns a member's own row numbers into the table's: the rows a member of a cluster numbers from 1 are the
// cluster's rows from the member's first on (a plain table is its own only member).
struct TableRows {
  da_fid_t *table;
  int32_t member;
  explicit TableRows(const hp_dlvthr_t *st) : table(static_cast<da_fid_t *>(st->handle->table)), member(-1) {
    if (table != nullptr && table->cfcb != nullptr && fidof(st) != table) member = st->member->member_no;
  }
  int64_t operator()(int64_t own) const { return member < 0 ? own : DAMEMROW(table, member, own); }
};

// The table's read share, taken by the state (only for tables opened with share handling).
hs_rc_t takeshare(hp_dlvthr_t *st) {
  da_fid_t *f = fidof(st);
  if (!f->share_ok || st->holds_share != 0) return 0;
  const hs_rc_t rc = DASETSHARE(f, DA_SHRREAD);
  if (rc != 0) {
    (void)DASETSHARE(f, DA_SHRCLEAR);
    return rc;
  }
  st->holds_share = 1;
  return 0;
}
void dropshare(hp_dlvthr_t *st) {
  if (st->holds_share == 0) return;
  (void)DASETSHARE(fidof(st), DA_SHRCLEAR);
  st->holds_share = 0;
}

// Reads n rows from row `pos` into the state's window (under the read share unless the state holds it).
// The rows read in *got; 0, 518 at the end of the table, or a failure.
hs_rc_t readwin(hp_dlvthr_t *st, int64_t pos, int32_t n, int32_t *got) {
  *got = 0;
  da_fid_t *f = fidof(st);
  da_iovec_t &el = *st->rdvec;
  int64_t *nums = el.rownums;  // the read buffer's row-number array (null when the cursor returns none)
  if (nums != nullptr) nums[0] = 0;
  el.pos = pos;
  el.count = n;
  hs_rc_t rc = DASETBUF(st->cursor, &el, n * rowlenof(f));
  if (rc != 0) return rc;
  const bool mine = st->holds_share == 0;
  if (mine && (rc = takeshare(st)) != 0) return rc;
  rc = DAREADV(st->cursor, 1);
  if (mine) dropshare(st);
  if (rc != 0) return rc;
  if (el.count <= 0) return DA_RC_ENDTAB;
  *got = el.count;
  st->window.first = pos;
  st->window.filled = el.count;
  st->window.rownums = nums != nullptr && nums[0] != 0 ? nums : nullptr;
  return 0;
}

// The row test of a window or run: the state's WHERE tree with its plan's context and the table's function
// state, looked up once rather than per row. With a read transcoder the columns marked for evaluation (flag
// byte bit 1) are transcoded in the window first, so the clause compares values in the client's encoding; the
// row append transcodes the other columns, so no column is transcoded twice.
struct RowTest {
  wh_node_t *tree;
  const wh_ctx_t *ctx;
  wh_fnstate_t *fs;
  hp_trn_t *trn;
  explicit RowTest(hp_dlvthr_t *st)
      : tree(st->wtree), ctx(st->wtree != nullptr ? &st->member->where_handle->ctx : nullptr),
        fs(st->wtree != nullptr ? whtablefns(fidof(st)) : nullptr), trn(st->trn) {}
  // 1 when the row qualifies (every row without a tree); a negative status when the transcoding or the
  // evaluation fails.
  hs_rc_t operator()(unsigned char *row) const {
    if (trn != nullptr) {
      int32_t done = 0;
      if (const hs_rc_t rc = hptrnrdtab(trn, row, 1, HP_TRS_FLAG1, &done); rc < 0) return rc;
    }
    if (tree == nullptr) return 1;
    int truth = 0;
    const hs_rc_t rc = wheval(ctx, tree, row, nullptr, 1, fs, &truth);
    if (rc != 0) return failure(rc);
    return truth != 0 ? 1 : 0;
  }
  // The qualifying rows among n rows of a window without a read transcoder (positions into sel, their count
  // into *nsel; on a failure the qualifying rows before the failing one): 0 or a negative status.
  hs_rc_t slice(const unsigned char *rows, int32_t rowlen, int32_t n, int32_t *sel, int32_t *nsel) const {
    const hs_rc_t rc = whevalsel(ctx, tree, rows, rowlen, n, 1, fs, sel, nsel);
    return rc != 0 ? failure(rc) : 0;
  }
  static hs_rc_t failure(hs_rc_t rc) { return rc < 0 ? rc : hs_rc(0x80000603); }
};

constexpr int32_t kSlice = 256;  // rows of a window evaluated at a time
constexpr uint32_t kSends = HP_DT_SOCKET | HP_DT_WORKER;  // a WHERE worker that sends its blocks itself

// A scan window read in place from the data file's kept mapping, when the rows need no change before the
// clause and the append see them (no read transcoder) and the table is not read under share handling: the
// window's rows are then not copied into the read buffer first, which halves what a scan moves through
// memory. rc: 0 with the window set to the view, DA_RC_UNSUPP when the rows must be read (readwin), or
// DA_RC_ENDTAB. The view ends, and the window points at the read buffer again, with the object.
struct InPlace {
  hp_dlvthr_t *st;
  hs_rc_t rc = DA_RC_UNSUPP;
  InPlace(hp_dlvthr_t *s, int64_t pos, int32_t n, int32_t *got) : st(s) {
    da_fid_t *f = fidof(st);
    if (st->trn != nullptr || f->share_ok || st->window.rownums != nullptr || st->cursor == nullptr ||
        daiostride(st->cursor) != rowlenof(f))
      return;
    const uint8_t *rows = nullptr;
    rc = dariview(st->cursor, pos, n, &rows, got);
    if (rc != 0) return;
    st->window.rows = const_cast<unsigned char *>(rows);  // read only: nothing writes a window without a transcoder
    st->window.first = pos;
    st->window.filled = *got;
  }
  ~InPlace() {
    if (rc != 0) return;
    dariviewend(st->cursor);
    st->window.rows = static_cast<unsigned char *>(st->rdvec->buf);
  }
  InPlace(const InPlace &) = delete;
  InPlace &operator=(const InPlace &) = delete;
};

// Reads the member's rows g .. c, starting the cursor at row h (h <= g), and hands every window to the
// member's window emitter. stopcheck: the stop flag is looked at before every window.
hs_rc_t scanrows(hp_dlvthr_t *st, int64_t h, int64_t g, int64_t c, bool stopcheck) {
  auto emit = reinterpret_cast<hp_swwinemit_t>(st->member->rowemitter);
  int64_t pos = h;
  bool firstwin = true;
  while (pos <= c) {
    if (stopcheck && stopped(st)) return HP_RC_DLVSTOP;
    int64_t want = st->rows_per_rdbuf;
    if (c - pos + 1 < want) want = c - pos + 1;
    int32_t got = 0;
    const InPlace view(st, pos, static_cast<int32_t>(want), &got);
    hs_rc_t rc = view.rc;
    if (rc == DA_RC_UNSUPP) rc = readwin(st, pos, static_cast<int32_t>(want), &got);
    if (rc == DA_RC_ENDTAB) return 0;
    if (rc != 0) return rc;
    const int64_t *nums = st->window.rownums;
    // Rows past the last row of the unit stay for the next one.
    while (got > 0 && (nums != nullptr ? nums[got - 1] : pos + got - 1) > c) --got;
    const int64_t last = got > 0 ? (nums != nullptr ? nums[got - 1] : pos + got - 1) : c;
    st->window.filled = got;
    int32_t skip = 0;
    if (firstwin && g > pos) {
      // Leading rows before g (the cursor started at a block boundary; no deleted rows there).
      skip = static_cast<int32_t>(g - pos < got ? g - pos : got);
    }
    firstwin = false;
    if (got > skip && (rc = emit(st, pos, skip)) != 0) return rc;
    // The delivery's first block leaves with the first window that found rows, however few: the client
    // starts on them while the workers fill their blocks, where it would otherwise wait for a whole one.
    if (st->rows_pending > 0 && (st->flags & kSends) == kSends && st->handle->dlv_firstout.load() == 0 &&
        st->handle->dlv_firstout.exchange(1) == 0 && (rc = hpdlvflush(st)) != 0)
      return rc;
    int64_t next = st->cursor->currow;
    if (next <= last) next = last + 1;
    if (got == 0 && next <= pos) next = pos + want;
    pos = next;
  }
  return 0;
}

// The first and last rows of block b of the member (table information code 4).
hs_rc_t blockrows(da_fid_t *f, int32_t b, int64_t *first, int64_t *last) {
  int64_t rec[2] = {0, 0};
  std::memcpy(rec, &b, 4);
  const hs_rc_t rc = DAINFO(f, 4, rec, nullptr);
  if (rc != 0) return rc;
  *first = rec[0];
  *last = rec[1];
  return 0;
}

// The cursor's start for row g: the first row of its physical block when rows sit in whole blocks.
int64_t blockstart(const da_fid_t *f, int64_t g) {
  const da_dshdr_t &h = *f->hdr;
  if ((h.flags & kPlacedFlags) == 0 || h.deleted != 0 || h.rowsperblock == 0) return g;
  const int64_t b = h.rowsperblock;
  return b * ((g - 1) / b) + 1;
}

// Index evaluation of unit u for the state's worker: the set of its qualifying rows (null: none).
hs_rc_t evalunit(hp_dlvthr_t *st, int64_t u, ix_rowset_t **set) {
  *set = nullptr;
  hs_rc_t rc = takeshare(st);
  if (rc != 0) return rc;
  rc = wheval1(st->member->where_handle, u, st->worker, set);
  dropshare(st);
  if (rc == kEv1Stopped) return HP_RC_EV1STOP;
  return rc;
}

}  // namespace

void hpswobsclip(int64_t rows, int64_t unitrows, const int64_t range[2], int64_t unit, ix_rowset_t *set) {
  if (set == nullptr || unitrows <= 0) return;
  const int64_t ufirst = unit * unitrows + 1, ulast = (unit + 1) * unitrows;
  if (unit == (range[0] - 1) / unitrows && range[0] > 1 && range[0] > ufirst) {
    (void)ixslclear(set, ufirst, range[0] - ufirst, unitrows);
  }
  if (unit == (range[1] - 1) / unitrows && range[1] < rows) {
    const int64_t end = ulast < rows ? ulast : rows;
    if (end > range[1]) (void)ixslclear(set, range[1] + 1, end - range[1], unitrows);
  }
}

hs_rc_t hpswu1set(hp_dlvthr_t *st) {
  hp_whctx_t *m = st->member;
  da_fid_t *f = fidof(st);
  ix_rowset_t *set = nullptr;
  hs_rc_t rc = evalunit(st, st->unit, &set);
  if (rc != 0 || set == nullptr) return rc;
  const int64_t range[2] = {m->first_obs, m->last_obs};
  hpswobsclip(f->hdr->rows, unitrows(f), range, st->unit, set);
  if ((rc = takeshare(st)) != 0) {
    ixslfree(set);
    return rc;
  }
  rc = reinterpret_cast<hp_swsetemit_t>(m->rowemitter)(st, set);
  dropshare(st);
  return rc;
}

hs_rc_t hpswb1set(hp_dlvthr_t *st) {
  hp_whctx_t *m = st->member;
  da_fid_t *f = fidof(st);
  int64_t first = 0, last = 0;
  hs_rc_t rc = blockrows(f, st->block, &first, &last);
  if (rc != 0) return rc;
  if (last < m->first_obs || first > m->last_obs) return 0;
  if (first < m->first_obs) first = m->first_obs;
  if (last > m->last_obs) last = m->last_obs;
  const int64_t U = unitrows(f);
  const int64_t range[2] = {first, last};
  for (int64_t u = (first - 1) / U; u <= (last - 1) / U; ++u) {
    if (stopped(st)) return HP_RC_DLVSTOP;
    ix_rowset_t *set = nullptr;
    if ((rc = evalunit(st, u, &set)) != 0) return rc;
    if (set == nullptr) continue;
    hpswobsclip(f->hdr->rows, U, range, u, set);
    if ((rc = reinterpret_cast<hp_swsetemit_t>(m->rowemitter)(st, set)) != 0) return rc;
  }
  return 0;
}

hs_rc_t hpswuscan(hp_dlvthr_t *st) {
  hp_whctx_t *m = st->member;
  da_fid_t *f = fidof(st);
  const int64_t U = unitrows(f);
  int64_t g = static_cast<int64_t>(st->unit) * U + 1;
  if (g < m->first_obs) g = m->first_obs;
  int64_t c = (static_cast<int64_t>(st->unit) + 1) * U;
  if (c > m->last_obs) c = m->last_obs;
  if (c < g) return 0;
  return scanrows(st, blockstart(f, g), g, c, false);
}

hs_rc_t hpswbscan(hp_dlvthr_t *st) {
  hp_whctx_t *m = st->member;
  da_fid_t *f = fidof(st);
  int64_t g = 0, c = 0;
  const hs_rc_t rc = blockrows(f, st->block, &g, &c);
  if (rc != 0) return rc;
  if (g < m->first_obs) g = m->first_obs;
  if (c > m->last_obs) c = m->last_obs;
  if (c < g) return 0;
  return scanrows(st, blockstart(f, g), g, c, true);
}

hs_rc_t hpswidbatch(hp_dlvthr_t *st) {
  return reinterpret_cast<hp_swidemit_t>(st->member->rowemitter)(st->rownums, st->batch, st);
}

hs_rc_t hpswidrows(const int64_t *ids, int32_t n, hp_dlvthr_t *st) {
  da_fid_t *f = fidof(st);
  const int32_t rowlen = rowlenof(f);
  const int64_t room = st->rows_per_rdbuf > 0 ? st->rows_per_rdbuf : 1;
  const RowTest qualifies(st);
  const TableRows tablerow(st);
  int32_t i = 0;
  while (i < n) {
    if (stopped(st)) return HP_RC_DLVSTOP;
    const int64_t first = ids[i];
    int32_t k = static_cast<int32_t>(n - i < room ? n - i : room);
    if (ids[i + k - 1] != first + k - 1) {
      // The longest ascending run from ids[i] whose span fits the read buffer (batches in key order need
      // not ascend as a whole).
      int32_t j = 1;
      while (j < k && ids[i + j] > ids[i + j - 1] && ids[i + j] - first + 1 <= room) ++j;
      k = j;
    }
    const int64_t span = ids[i + k - 1] - first + 1;
    if (span > INT_MAX || span < 1) {
      hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 425);
      return HP_RC_DLVBAD;
    }
    int32_t got = 0;
    hs_rc_t rc = readwin(st, first, static_cast<int32_t>(span), &got);
    if (rc == DA_RC_ENDTAB) return 0;
    if (rc != 0) return rc;
    for (int32_t j = 0; j < k; ++j) {
      const int64_t at = ids[i + j] - first;
      if (at >= got) break;  // past the end of the table
      unsigned char *row = st->window.rows + at * rowlen;
      const hs_rc_t q = qualifies(row);
      if (q < 0) return q;
      if (q == 0) continue;
      if ((rc = hpdlvappend(st, row, tablerow(ids[i + j]))) != 0) return rc;
    }
    i += k;
  }
  return 0;
}

hs_rc_t hpswsetrows(hp_dlvthr_t *st, ix_rowset_t *set) {
  int64_t ids[512];
  int32_t cap = st->rows_per_send > 0 && st->rows_per_send < 512 ? st->rows_per_send : 512;
  hs_rc_t rc = 0;
  ixslrewind(set);
  for (;;) {
    int32_t n = cap;
    const hs_rc_t r = ixslnext(set, ids, &n);
    if (r < 0) {
      rc = r;
      break;
    }
    if (n > 0 && (rc = hpswidrows(ids, n, st)) != 0) break;
    if (r != 0 || n < cap) break;
  }
  ixslfree(set);
  return rc;
}

hs_rc_t hpswsetcnt(hp_dlvthr_t *st, ix_rowset_t *set) {
  int64_t count = 0;
  const hs_rc_t rc = ixslcount(set, &count);
  ixslfree(set);
  if (rc != 0) return rc;
  st->rows_pending += static_cast<int32_t>(count);
  // The pending count goes to the send routine before it could leave its 32 bits.
  return st->rows_pending >= (1 << 30) ? st->sendfn(st) : 0;
}

hs_rc_t hpswidcnt(const int64_t *, int32_t n, hp_dlvthr_t *st) {
  st->rows_pending += n;
  return st->rows_pending >= (1 << 30) ? st->sendfn(st) : 0;
}

hs_rc_t hpswevrows(hp_dlvthr_t *st, int64_t first, int32_t skip) {
  const int32_t rowlen = rowlenof(fidof(st));
  unsigned char *rows = st->window.rows;
  const int64_t *nums = st->window.rownums;
  const RowTest qualifies(st);
  const TableRows tablerow(st);
  if (qualifies.trn == nullptr) {
    // The window is tested a slice at a time and only its qualifying rows are visited.
    int32_t sel[kSlice];
    for (int32_t at = skip; at < st->window.filled; at += kSlice) {
      const int32_t n = st->window.filled - at < kSlice ? st->window.filled - at : kSlice;
      int32_t hits = 0;
      const hs_rc_t q = qualifies.slice(rows + static_cast<int64_t>(at) * rowlen, rowlen, n, sel, &hits);
      for (int32_t j = 0; j < hits; ++j) {
        const int32_t i = at + sel[j];
        const hs_rc_t rc =
            hpdlvappend(st, rows + static_cast<int64_t>(i) * rowlen, tablerow(nums != nullptr ? nums[i] : first + i));
        if (rc != 0) return rc;
      }
      if (q != 0) return q;
    }
    return 0;
  }
  for (int32_t i = skip; i < st->window.filled; ++i) {
    unsigned char *row = rows + static_cast<int64_t>(i) * rowlen;
    const hs_rc_t q = qualifies(row);
    if (q < 0) return q;
    if (q == 0) continue;
    const hs_rc_t rc = hpdlvappend(st, row, tablerow(nums != nullptr ? nums[i] : first + i));
    if (rc != 0) return rc;
  }
  return 0;
}

hs_rc_t hpswcprows(hp_dlvthr_t *st, int64_t first, int32_t skip) {
  const int32_t rowlen = rowlenof(fidof(st));
  unsigned char *rows = st->window.rows;
  const int64_t *nums = st->window.rownums;
  // Columns marked for evaluation are transcoded here as the evaluating emitters do, the rest by the append.
  if (st->trn != nullptr && st->window.filled > skip) {
    int32_t done = 0;
    const hs_rc_t rc = hptrnrdtab(st->trn, rows + static_cast<int64_t>(skip) * rowlen, st->window.filled - skip,
                               HP_TRS_FLAG1, &done);
    if (rc < 0) return rc;
  }
  // Group-by workers take the window's rows without copying them (no row numbers are kept there).
  if (hs_rc_t rc = 0; st->window.filled > skip &&
                      hpdlvgrpdirect(st, rows + static_cast<int64_t>(skip) * rowlen, rowlen, st->window.filled - skip, &rc))
    return rc;
  const TableRows tablerow(st);
  for (int32_t i = skip; i < st->window.filled; ++i) {
    const hs_rc_t rc =
        hpdlvappend(st, rows + static_cast<int64_t>(i) * rowlen, tablerow(nums != nullptr ? nums[i] : first + i));
    if (rc != 0) return rc;
  }
  return 0;
}
