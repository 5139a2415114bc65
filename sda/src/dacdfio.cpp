// Cursors of cluster tables: a cluster cursor numbers the rows 1 .. total across the open members in slot
// order and drives one member cursor per slot, opened on first use; reads fill each element from as many
// members as it spans, writes append to the new-row member or rewrite rows in the member that holds them.
// Also the row-level slots of a cluster handle: DADELOBS, the delete-bitmap reader and the member-row
// translation.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "dacdf.h"
#include "dacrng.h"
#include "dafidops.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {
constexpr const char *kSrc = "sda/src/dacdfio";
constexpr hs_rc_t DA_RC_NOBITMAP = 522;


dac_iocb_t *self(da_iocb_t *cb) { return static_cast<dac_iocb_t *>(cb); }
int64_t total(const dac_iocb_t *x) { return x->c->hdr.rows; }
int32_t reclen(const dac_iocb_t *x) { return static_cast<int32_t>(x->c->hdr.rowlen); }

// The member cursors read and write at explicit member rows: row positions, honoured by every frame.
uint32_t member_flags(uint32_t f) { return (f & ~(DA_IOF_SEQ | DA_IOF_BLKPOS)) | DA_IOF_ROWPOS | DA_IOF_RANDOM; }

hs_rc_t open_member_cursor(dac_iocb_t *x, int32_t s) {
  if (x->mcb[static_cast<size_t>(s)] != nullptr) return 0;
  da_cmem_t &m = x->c->mems[static_cast<size_t>(s)];
  da_iocb_t *mc = nullptr;
  hs_rc_t rc = DAGETIOCB(m.fid, member_flags(x->flags), &mc);
  if (rc != 0) return rc;
  da_iovec_t *v = &x->mvec[static_cast<size_t>(s)];
  if (x->bufbytes > 0 && (rc = DASETBUF(mc, v, x->bufbytes)) != 0) {
    DAFREEIOCB(mc);
    return rc;
  }
  x->mcb[static_cast<size_t>(s)] = mc;
  ++x->nopened;
  return 0;
}

bool holds(const da_cmem_t &m, int64_t g) { return m.fid != nullptr && m.first <= g && g <= m.last; }

// The member of cluster row g: its slot becomes current and its cursor is open.
hs_rc_t locate(dac_iocb_t *x, int64_t g) {
  da_cfcb_t *c = x->c;
  const int32_t n = static_cast<int32_t>(c->mems.size());
  int32_t found = -1;
  if (x->cur != nullptr && holds(*x->cur, g)) {
    found = x->curslot;
  } else {
    int32_t from = 0, step = 1;
    if (x->cur != nullptr) {
      if (g > x->cur->last) from = x->curslot + 1;
      else if (!(x->flags & DA_IOF_RANDOM)) from = x->curslot - 1, step = -1;
    }
    for (int32_t s = from; s >= 0 && s < n; s += step) {
      if (holds(c->mems[static_cast<size_t>(s)], g)) {
        found = s;
        break;
      }
    }
  }
  if (found < 0) return DA_RC_CLROW;
  hs_rc_t rc = open_member_cursor(x, found);
  if (rc != 0) return rc;
  x->curslot = found;
  x->cur = &c->mems[static_cast<size_t>(found)];
  x->curcb = x->mcb[static_cast<size_t>(found)];
  return 0;
}

// Element positions: a row number, or a transfer-block number with DA_IOF_BLKPOS.
hs_rc_t position(dac_iocb_t *x, int64_t pos, int64_t *row) {
  if (x->flags & DA_IOF_BLKPOS) {
    if (pos > (INT64_MAX - 1) / std::max(1, x->rowsperbuf)) return DA_RC_CLROW;
    *row = pos * x->rowsperbuf + 1;
  } else {
    *row = pos;
  }
  if (*row > total(x) + 1 || *row < 1) return DA_RC_CLROW;
  return 0;
}

// Rows [row, row + n) that lie inside the cluster are all present. A member refuses a rewrite over its deleted
// rows before it writes any, but an element that spans members is written member by member: without this
// check the members before the one holding a deleted row were rewritten by an element the call refused.
hs_rc_t check_present(dac_iocb_t *x, int64_t row, int64_t n) {
  if (x->c->hdr.deleted == 0 || (x->flags & DA_IOF_NODMCHK)) return 0;
  const int64_t end = std::min(row + n - 1, total(x));
  while (row <= end) {
    hs_rc_t rc = locate(x, row);
    if (rc != 0) return rc;
    const da_cmem_t *m = x->cur;
    const int64_t k = std::min(end, m->last) - row + 1;
    if (m->fid->hdr->deleted > 0) {
      da_iocb_t *mc = x->curcb;
      const int64_t memrow = row - m->first + 1, was = mc->currow;
      int64_t first = 0, count = 0;
      mc->currow = memrow;
      rc = dadmnext(mc, k, &first, &count);
      mc->currow = was;
      if (rc != 0) return rc;
      if (first != memrow || count < k) return HSTRACE(DA_RC_DELREWRITE);
    }
    row += k;
  }
  return 0;
}

void set_rows(da_iocb_t *mc, int32_t rows, int32_t L) {
  if (mc->rowsperbuf != rows) {
    mc->rowsperbuf = rows;
    mc->bufbytes = rows * L;
  }
}

hs_rc_t dacfreeiocb(da_iocb_t *cb) {
  dac_iocb_t *x = self(cb);
  hs_rc_t result = 0;
  {
    std::lock_guard<std::mutex> g(cb->fid->m1);
    --cb->fid->niocb;
  }
  for (da_iocb_t *&mc : x->mcb) {
    if (mc == nullptr) continue;
    hs_rc_t rc = DAFREEIOCB(mc);
    if (rc != 0) {
      hslog("dacfreeiocb: DAFREEIOCB failed: Reason=%s\n", hserrtxt(rc));
      result = rc;
    }
    mc = nullptr;
  }
  delete x;
  return result;
}

hs_rc_t dacpoint(da_iocb_t *cb, int64_t pos) {
  dac_iocb_t *x = self(cb);
  if (x->c->failed()) return DA_RC_CLFAILED;
  int64_t row;
  if (x->flags & DA_IOF_BLKPOS) {
    if (pos < 0 || pos > (INT64_MAX - 1) / std::max(1, x->rowsperbuf)) return HSTRACE(DA_RC_CLBADREQ);
    row = pos * x->rowsperbuf + 1;
  } else {
    row = pos;
  }
  if (row < 1) return HSTRACE(DA_RC_CLBADREQ);
  if (x->fid->mode != 0) {
    if (row > total(x) + 1) return HSTRACE(DA_RC_CLBADREQ);
    if (x->c->kind() == DA_CK_DYNAMIC) return HSTRACE(DA_RC_UNSUPP);
  } else if (row > total(x)) {
    return HSTRACE(DA_RC_CLBADREQ);
  }
  x->currow = row;
  x->curblk = (row - 1) / std::max(1, x->rowsperbuf);
  return 0;
}

hs_rc_t dacsetbuf(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes) {
  dac_iocb_t *x = self(cb);
  if (x->c->failed()) return DA_RC_CLFAILED;
  const int32_t L = reclen(x);
  if (x->fid->bufbytes == 0 || L < 1) return HSTRACE(DA_RC_CLBADREQ);
  const int32_t unit = (x->flags & DA_IOF_BLKPOS) ? x->fid->bufbytes : L;
  if (bytes < unit || bytes % unit != 0 || bytes % L != 0) return HSTRACE(DA_RC_CLBADREQ);
  x->vec = vec;
  x->bufbytes = bytes;
  x->rowsperbuf = bytes / L;
  for (size_t s = 0; s < x->mcb.size(); ++s) {
    if (x->mcb[s] == nullptr) continue;
    hs_rc_t rc = DASETBUF(x->mcb[s], &x->mvec[s], bytes);
    if (rc != 0) return rc;
  }
  return 0;
}

hs_rc_t dacreadv(da_iocb_t *cb, int32_t n) {
  dac_iocb_t *x = self(cb);
  da_cfcb_t *c = x->c;
  x->lastdone = -1;
  if (c->failed()) return DA_RC_CLFAILED;
  x->nvec = n;
  if (n < 1) {
    x->laststat = 0;
    return 0;
  }
  if (x->vec == nullptr) return x->laststat = HSTRACE(DA_RC_CLBADREQ);  // no DASETBUF took
  const int32_t L = reclen(x);
  hs_rc_t status = 0;
  int32_t started = -1;
  for (int32_t e = 0; e < n && status == 0; ++e) {
    da_iovec_t *el = &x->vec[e];
    started = e;
    el->count = 0;
    if (el->pos >= 0) {
      int64_t row;
      if ((status = position(x, el->pos, &row)) != 0) break;
      x->currow = row;
    }
    int32_t wanted = x->rowsperbuf;
    uint8_t *dst = static_cast<uint8_t *>(el->buf);
    while (wanted > 0) {
      if (x->currow > total(x)) {
        if (el->count == 0) status = DA_RC_ENDTAB;
        break;
      }
      if ((status = locate(x, x->currow)) != 0) break;
      da_cmem_t *m = x->cur;
      da_iocb_t *mc = x->curcb;
      const int64_t mrows = m->fid->hdr->rows, mdel = m->fid->hdr->deleted;
      if (c->hdr.deleted > 0 && mdel == mrows) {
        x->currow = m->last + 1;
        continue;
      }
      const int64_t memrow = x->currow - m->first + 1;
      da_iovec_t *mv = &x->mvec[static_cast<size_t>(x->curslot)];
      mv->buf = dst;
      mv->rownums = el->rownums != nullptr ? el->rownums + el->count : nullptr;
      mv->count = 0;
      mv->pos = memrow;
      set_rows(mc, wanted, L);
      hs_rc_t rc = DAREADV(mc, 1);
      const int32_t got = std::max(mv->count, 0);
      if (rc != 0) {
        // The member's rows from this one on are deleted: its end is not the cluster's, in sequential and
        // random reads alike (a plain table's read of deleted rows goes on to the next present row too).
        if (rc == DA_RC_ENDTAB && mdel > 0 && c->hdr.deleted > 0) {
          x->currow = m->last + 1;
          if (got == 0) continue;
        } else {
          status = rc;
          break;
        }
      }
      if (got == 0) {
        x->currow = m->last + 1;
        continue;
      }
      // Row numbers are the cluster's: a member read that numbers its rows numbers them within the member.
      if (el->rownums != nullptr) {
        int64_t *rn = el->rownums + el->count;
        if (mdel == 0) {
          for (int32_t i = 0; i < got; ++i) rn[i] = x->currow + i;
        } else {
          for (int32_t i = 0; i < got; ++i) rn[i] += m->first - 1;
        }
      }
      el->count += got;
      wanted -= got;
      dst += static_cast<size_t>(got) * static_cast<size_t>(L);
      if (rc == 0) x->currow = m->first + mc->currow - 1;
    }
    if (status == 0) x->lastdone = e;
  }
  for (int32_t k = started + 1; k < n; ++k) x->vec[k].count = -1;
  x->curblk = (x->currow - 1) / std::max(1, x->rowsperbuf);
  x->laststat = status;
  return x->lastdone >= 0 ? 0 : status;
}

// Writes to a value-partitioned cluster: each row goes to the first slot whose bounds it satisfies (the last
// slot takes the rest); the rows of the call are gathered per member and appended member by member, and the
// members' cluster rows renumbered in slot order.
hs_rc_t value_write(dac_iocb_t *x, int32_t n) {
  da_cfcb_t *c = x->c;
  if (n >= 1 && x->vec[0].pos >= 0 && (x->flags & DA_IOF_RANDOM)) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  const int32_t S = static_cast<int32_t>(c->mems.size());
  const int32_t L = reclen(x);
  da_pvcol_t col;
  std::vector<da_pvrange_t> ranges;
  hs_rc_t status = dacrngload(c, &col, &ranges);
  if (status != 0) return status;
  for (int32_t s = 0; s < S && status == 0; ++s) {
    if (c->mems[static_cast<size_t>(s)].fid == nullptr) status = HSTRACE(DA_RC_CLMEMOPEN);
    else status = open_member_cursor(x, s);
  }
  if (status != 0) return status;
  da_rngacc_t *acc = nullptr;
  if ((status = dacrngnew(x->fid, 1, 1, &col, ranges.data(), &acc)) != 0) return status;
  // Each member's gather buffer is sized by the rows of the whole call, so no element can overrun it.
  int64_t callrows = 0;
  for (int32_t e = 0; e < n; ++e) {
    if (x->vec[e].count < 0 || x->vec[e].count > x->rowsperbuf) {
      dacrngfree(acc);
      return HSTRACE(DA_RC_CLBADREQ);
    }
    callrows += x->vec[e].count;
  }
  std::vector<std::vector<uint8_t>> gather(static_cast<size_t>(S));
  std::vector<int32_t> counts(static_cast<size_t>(S), 0);
  for (int32_t e = 0; e < n && status == 0; ++e) {
    const da_iovec_t *el = &x->vec[e];
    const uint8_t *src = static_cast<const uint8_t *>(el->buf);
    for (int32_t i = 0; i < el->count && status == 0; ++i, src += L) {
      int32_t slot = S - 1, match = 0;
      for (int32_t s = 0; s < S - 1; ++s) {
        if ((status = dacrngval(acc, 0, s, src, &match)) != 0) break;
        if (match) {
          slot = s;
          break;
        }
      }
      if (status != 0) break;
      std::vector<uint8_t> &g = gather[static_cast<size_t>(slot)];
      if (g.empty()) g.resize(static_cast<size_t>(callrows) * static_cast<size_t>(L));
      std::memcpy(g.data() + static_cast<size_t>(counts[static_cast<size_t>(slot)]) * L, src, static_cast<size_t>(L));
      ++counts[static_cast<size_t>(slot)];
    }
  }
  // Every member is renumbered, also after a failed write (the members written before it keep their rows,
  // and a member's rows are numbered as it holds them): a member left at its old numbers would overlap the
  // rows of the members before it and drop out of the total.
  int64_t D = 0;
  for (int32_t s = 0; s < S; ++s) {
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    const int64_t had = m.fid->hdr->rows;
    const int32_t k = counts[static_cast<size_t>(s)];
    if (k > 0 && status == 0) {
      da_iocb_t *mc = x->mcb[static_cast<size_t>(s)];
      da_iovec_t *mv = &x->mvec[static_cast<size_t>(s)];
      mv->buf = gather[static_cast<size_t>(s)].data();
      mv->rownums = nullptr;
      mv->count = k;
      mv->pos = had + 1;
      set_rows(mc, k, L);
      status = DAWRITEV(mc, 1);
      uint8_t *slot = c->slot(m.slot);
      if (dale_getdbl(slot + CS_STAMP) != m.fid->hdr->valE) {
        dale_putdbl(slot + CS_STAMP, m.fid->hdr->valE);
        c->status |= DA_CD_HEAD;
      }
    }
    m.first = D + 1;
    m.last = D + m.fid->hdr->rows;
    if (m.last >= m.first) D = m.last;
  }
  if (D != c->hdr.rows) c->status |= DA_CD_XOE;
  c->hdr.rows = D;
  x->currow = D + 1;
  dacrngfree(acc);
  if (status == 0) x->lastdone = n - 1;
  x->curblk = (x->currow - 1) / std::max(1, x->rowsperbuf);
  x->laststat = status;
  return x->lastdone >= 0 ? 0 : status;
}

hs_rc_t dacrangewrite(da_iocb_t *cb, int32_t n) {
  dac_iocb_t *x = self(cb);
  da_cfcb_t *c = x->c;
  if (c->failed()) return DA_RC_CLFAILED;
  x->lastdone = -1;
  x->nvec = n;
  if (n > 0 && x->vec == nullptr) return x->laststat = HSTRACE(DA_RC_CLBADREQ);  // no DASETBUF took
  if (c->kind() == DA_CK_VALUE) return value_write(x, n);
  const bool saved = (c->hflags() & DA_CF_SAVED) != 0;
  const int64_t total0 = total(x);
  const int32_t L = reclen(x);
  hs_rc_t status = 0;
  for (int32_t e = 0; e < n && status == 0; ++e) {
    da_iovec_t *el = &x->vec[e];
    if (el->pos >= 0) {
      int64_t row;
      if ((status = position(x, el->pos, &row)) != 0) break;
      x->currow = row;
    }
    int32_t remaining = el->count;
    if (remaining < 0 || remaining > x->rowsperbuf) {
      status = HSTRACE(DA_RC_CLBADREQ);
      break;
    }
    if (x->currow <= total(x) && (status = check_present(x, x->currow, remaining)) != 0) break;
    const uint8_t *src = static_cast<const uint8_t *>(el->buf);
    while (remaining > 0) {
      int32_t k = remaining;
      if (x->currow == total(x) + 1) {
        const int32_t s = c->newslot;
        if (s < 0 || static_cast<size_t>(s) >= c->mems.size() || c->mems[static_cast<size_t>(s)].fid == nullptr) {
          status = HSTRACE(DA_RC_CLNODATE);
          break;
        }
        // Rows appended past the new-row member's end are its rows: no member after it holds rows.
        for (size_t t = static_cast<size_t>(s) + 1; t < c->mems.size(); ++t) {
          if (c->mems[t].fid != nullptr && c->mems[t].last >= c->mems[t].first) status = HSTRACE(DA_RC_CLNODATE);
        }
        if (status != 0) break;
        if ((status = open_member_cursor(x, s)) != 0) break;
        x->curslot = s;
        x->cur = &c->mems[static_cast<size_t>(s)];
        x->curcb = x->mcb[static_cast<size_t>(s)];
      } else {
        if (x->currow > total(x)) {
          status = DA_RC_ENDTAB;
          break;
        }
        if ((status = locate(x, x->currow)) != 0) break;
        k = static_cast<int32_t>(std::min<int64_t>(remaining, x->cur->last - x->currow + 1));
      }
      da_cmem_t *m = x->cur;
      da_iocb_t *mc = x->curcb;
      da_iovec_t *mv = &x->mvec[static_cast<size_t>(x->curslot)];
      mv->buf = const_cast<uint8_t *>(src);
      mv->rownums = nullptr;
      mv->count = k;
      mv->pos = x->currow - m->first + 1;
      set_rows(mc, k, L);
      // A caller may set DA_IOF_NODMCHK for one write (a rewrite of a row it deleted), as a table's cursor
      // honours it; the member cursor, opened with the flags of its first use, takes it for this write.
      mc->flags = (mc->flags & ~DA_IOF_NODMCHK) | (x->flags & DA_IOF_NODMCHK);
      hs_rc_t rc = DAWRITEV(mc, 1);
      if (rc != 0) {
        // A member that took rows before it failed (its header write, say) holds them: they are the cluster's
        // rows past its end, or the next append would be placed over them.
        const int64_t held = m->first + m->fid->hdr->rows - 1;
        if (m->last == total(x) && held > m->last) {
          c->hdr.rows = held;
          m->last = held;
          c->status |= DA_CD_XOE;
        }
        status = rc;
        break;
      }
      const int32_t wrote = k;
      src += static_cast<size_t>(wrote) * static_cast<size_t>(L);
      remaining -= wrote;
      x->currow = m->first + mc->currow - 1;
      if (x->currow - 1 > total(x)) {
        c->hdr.rows = x->currow - 1;
        m->last = x->currow - 1;
        c->status |= DA_CD_XOE;
      }
      uint8_t *slot = c->slot(m->slot);
      if (dale_getdbl(slot + CS_STAMP) != m->fid->hdr->valE) {
        dale_putdbl(slot + CS_STAMP, m->fid->hdr->valE);
        c->status |= DA_CD_HEAD;
      }
    }
    if (status == 0) x->lastdone = e;
  }
  // The rows the call added are the cluster's, also when a later element failed.
  if (saved && (c->hflags() & DA_CF_SAVED)) c->savedrows += total(x) - total0;
  x->curblk = (x->currow - 1) / std::max(1, x->rowsperbuf);
  x->laststat = status;
  return x->lastdone >= 0 ? 0 : status;
}

hs_rc_t refuse_read(da_iocb_t *, int32_t) { return HSTRACE(DA_RC_UNSUPP); }

hs_rc_t delbm_get(da_delbm_t *, int64_t, const uint32_t **bitmap, int32_t *bytes) {
  if (bitmap != nullptr) *bitmap = nullptr;
  if (bytes != nullptr) *bytes = 0;
  return DA_RC_NOBITMAP;
}
hs_rc_t delbm_free(da_delbm_t *rd) {
  delete rd;
  return 0;
}
}  // namespace

hs_rc_t daciopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out) {
  *out = nullptr;
  da_cfcb_t *c = fid->cfcb;
  if (c->failed()) return DA_RC_CLFAILED;
  auto *x = new (std::nothrow) dac_iocb_t;
  if (x == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  x->c = c;
  x->mcb.assign(c->mems.size(), nullptr);
  x->mvec.assign(c->mems.size(), da_iovec_t{});
  {
    std::lock_guard<std::mutex> g(fid->m1);
    ++fid->niocb;
  }
  x->fid = fid;
  x->flags = flags;
  x->mode = fid->mode;
  x->bufbytes = fid->bufbytes;
  x->rowsperbuf = fid->rowsperbuf;
  x->lastdone = -1;
  if (fid->mode == 3) {
    x->currow = c->hdr.rows + 1;
    x->curblk = c->hdr.rows / std::max(1, x->rowsperbuf);
  } else {
    x->currow = 1;
    x->curblk = 0;
  }
  x->freeiocb = dacfreeiocb;
  x->setloc = dacpoint;
  x->setbuf = dacsetbuf;
  if (c->hflags() & DA_CF_GRID) {
    // Grid members are read through the engine; their rows are written by the engine's own clients.
    x->readv = fid->mode == 1 ? refuse_read : (flags & DA_IOF_GRIDMEM) ? dacgridreadmem : dacgridreadv;
    x->writev = refuse_read;
  } else {
    x->readv = fid->mode == 1 ? refuse_read : dacreadv;
    x->writev = fid->mode == 0 ? refuse_read : dacrangewrite;
  }
  *out = x;
  return 0;
}

int32_t dacfindmem(const da_cfcb_t *c, int64_t row) {
  for (size_t s = 0; s < c->mems.size(); ++s)
    if (holds(c->mems[s], row)) return static_cast<int32_t>(s);
  return -1;
}

hs_rc_t dacdelobs(da_fid_t *fid, int64_t row) {
  da_cfcb_t *c = fid->cfcb;
  if (fid->mode == 0 || c->nopen == 0) return HSTRACE(DA_RC_UNSUPP);
  if (c->failed()) return DA_RC_CLFAILED;
  const int32_t s = dacfindmem(c, row);
  if (s < 0) return HSTRACE(DA_RC_CLBADREQ);
  da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  const int64_t before = m.fid->hdr->deleted;
  const hs_rc_t rc = DADELOBS(m.fid, row - m.first + 1);
  // A row the member had deleted already stays deleted and is not counted again; a member that failed after
  // it counted the row (its header write) holds it deleted all the same.
  const int64_t gone = m.fid->hdr->deleted - before;
  if (gone != 0) {
    c->hdr.deleted += gone;
    c->status |= DA_CD_XOE;
    // One member open for update: the deleted total is the cluster's, and it stays aside with the rows.
    if (c->hflags() & DA_CF_SAVED) c->saveddel += gone;
  }
  if (rc != 0) return rc;
  c->status |= DA_CD_XOE;
  return dacflushsaved(c);
}

hs_rc_t dacdelbmopen(da_fid_t *fid, da_delbm_t **out) {
  *out = nullptr;
  if (fid->cfcb->failed()) return DA_RC_CLFAILED;
  auto *rd = new (std::nothrow) da_delbm_t;
  if (rd == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  rd->get = delbm_get;
  rd->free = delbm_free;
  rd->fid = fid;
  *out = rd;
  return 0;
}

int64_t dacmemrow(da_fid_t *fid, int32_t slot, int64_t r) {
  const da_cfcb_t *c = fid->cfcb;
  if (slot < 0 || slot >= c->nslots() || static_cast<size_t>(slot) >= c->mems.size()) {
    dacassert(kSrc, __LINE__);
    return r;
  }
  const da_cmem_t &m = c->mems[static_cast<size_t>(slot)];
  if (r < 1) return r;
  const int64_t g = m.first + r - 1;
  if (g > m.last) {
    dacassert(kSrc, __LINE__);
    return r;
  }
  return g;
}
