// The fourteen operations of the index update handle: they turn rows of the table into keys with the index's
// key descriptor and pass them to the index's components through their operations records, the global
// component (a B-tree over the whole table) first and the main component second; a failure of the second
// takes back what the first one took, so the two components keep agreeing.
#include <cstring>

#include "daidx.h"
#include "hsenc64.h"
#include "hskeybld.h"
#include "hsmem.h"
#include "ixfault.h"
#include "ixfile.h"

namespace {

bool cancelled(const ix_updctx_t *c) { return c->cancel != nullptr && c->cancel->load(std::memory_order_relaxed) != 0; }

// A component status of 1 is an inconsistency of the component.
hs_rc_t comp_rc(hs_rc_t rc) { return rc == 1 ? IX_RC_UNSUPP : rc; }
bool failed(hs_rc_t rc) { return rc < 0; }

bool has_main(const ix_updctx_t *c) { return c->mainfile != nullptr && c->main.obj != nullptr; }
bool has_global(const ix_updctx_t *c) { return c->globalkind == IX_KIND_GLOBAL && c->global.obj != nullptr; }

// Builds the key entry (key and big-endian row) of one row into `buf`; *missing is set when the key counts
// as missing and the index leaves such rows out.
hs_rc_t build(const ix_updctx_t *c, const void *row, int64_t rownum, uint8_t *buf, bool *missing) {
  int64_t idx = 0;
  int miss = 0;
  const hs_rc_t rc = c->keydesc->build(c->keydesc, row, rownum, buf, &idx, &miss);
  *missing = miss != 0 && (c->flags & IX_UPD_NOMISS) != 0;
  return rc;
}

bool usable(const ix_upd_t *h) { return h != nullptr && h->ctx != nullptr && h->ctx->keydesc != nullptr; }

int64_t entry_row(const hs_keybld_t *kd, const uint8_t *e) {
  const int32_t at = kd->rowidoff >= 0 ? kd->rowidoff : kd->keysum;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | e[at + i];
  return static_cast<int64_t>(u);
}

hs_rc_t write_state(da_ixh_t *file, uint32_t state) {
  if (file == nullptr) return 0;
  return ixfwrite(file, &state, 4, IX_PREFIX_STATE) == 4 ? 0 : IX_RC_WRITE;
}

// The rows of an add loop: each row's key to the global component, then to the main one; `mainadd` is the
// main component's operation for the loop. The count returns the rows done.
template <typename RowOf>
hs_rc_t add_rows(ix_updctx_t *c, const void *rows, int32_t *count, RowOf rowof, bool random) {
  if (count == nullptr) return IX_RC_UNSUPP;
  const int32_t n = *count;
  const auto *row = static_cast<const uint8_t *>(rows);
  const bool gl = has_global(c), mn = has_main(c);
  auto gadd = random ? c->global.addran : c->global.add;
  // The main component takes each row by its number: a segmented tree places a key in its row's subtree
  // and counts the rows a list of given rows passes over, which its add of a key entry would not do.
  auto madd = c->main.add;
  if ((gl && gadd == nullptr) || (mn && madd == nullptr)) return IX_RC_UNSUPP;
  for (int32_t i = 0; i < n; ++i, row += c->rowlen) {
    if (cancelled(c)) {
      *count = i;
      return IX_RC_CANCEL;
    }
    const int64_t r = rowof(i);
    bool miss = false;
    hs_rc_t rc = build(c, row, r, c->keybuf, &miss);
    if (rc != 0) {
      *count = i;
      return rc;
    }
    const void *key = miss ? nullptr : c->keybuf;
    if (gl && failed(rc = comp_rc(gadd(c->global.obj, key, r, 0)))) {
      *count = i;
      return rc;
    }
    if (mn && failed(rc = comp_rc(madd(c->main.obj, key, r, 0)))) {
      // The global component took the key: it gives it back.
      if (gl && key != nullptr && c->global.del != nullptr) c->global.del(c->global.obj, key, r);
      *count = i;
      return rc;
    }
  }
  *count = n;
  return 0;
}

}  // namespace

hs_rc_t ixadd(ix_upd_t *h, const void *rows, int64_t first, int32_t *count) {
  if (!usable(h)) return IX_RC_UNSUPP;
  if (hs_rc_t frc = 0; ixfaultchk("IXADD", &h->ctx->name, &frc)) {
    if (count != nullptr) *count = 0;
    return frc;
  }
  return add_rows(h->ctx, rows, count, [first](int32_t i) { return first + i; }, false);
}

hs_rc_t ixaddran(ix_upd_t *h, const void *rows, const int64_t *rownums, int32_t *count) {
  if (!usable(h) || rownums == nullptr) return IX_RC_UNSUPP;
  if (hs_rc_t frc = 0; ixfaultchk("IXADDRAN", &h->ctx->name, &frc)) {
    if (count != nullptr) *count = 0;
    return frc;
  }
  return add_rows(h->ctx, rows, count, [rownums](int32_t i) { return rownums[i]; }, true);
}

hs_rc_t ixaddsrt(ix_addsrt_t *p, const void *entries, int64_t first, int32_t count) {
  if (p == nullptr || !usable(p->h)) return IX_RC_UNSUPP;
  if (hs_rc_t frc = 0; ixfaultchk("IXADDSRT", &p->h->ctx->name, &frc)) return frc;
  ix_updctx_t *c = p->h->ctx;
  const hs_keybld_t *kd = p->keydesc != nullptr ? p->keydesc : c->keydesc;
  const int32_t stride = kd->reclen;
  const bool gl = has_global(c), hy = has_main(c) && c->hybrid;
  if ((gl && c->global.addran == nullptr) || (hy && c->main.addran == nullptr)) return IX_RC_UNSUPP;
  const auto *e = static_cast<const uint8_t *>(entries);
  if (hy && !gl && !(c->flags & IX_UPD_NOMISS) && c->main.addrun != nullptr) {
    // The hybrid component alone, every entry with its key: the whole batch in one call.
    const hs_rc_t rc = comp_rc(c->main.addrun(c->main.obj, e, stride, count, c->cancel));
    return failed(rc) ? rc : 0;
  }
  for (int32_t i = 0; i < count; ++i, e += stride) {
    if (cancelled(c)) return IX_RC_CANCEL;
    const int64_t r = first + i;
    const bool miss = (c->flags & IX_UPD_NOMISS) && kd->allmiss(kd, e) != 0;
    const void *entry = miss ? nullptr : e;
    // The duplicate check asks about the entry's own row: entries come in key order, not row order.
    hs_rc_t rc = 0;
    if (p->unique && !miss && gl && c->global.lookup != nullptr &&
        (rc = c->global.lookup(c->global.obj, e, entry_row(kd, e), nullptr)) != 0)
      return comp_rc(rc);
    if (gl && failed(rc = comp_rc(c->global.addran(c->global.obj, entry, r, 1)))) return rc;
    if (hy && failed(rc = comp_rc(c->main.addran(c->main.obj, entry, r, 1)))) {
      if (gl && entry != nullptr && c->global.del != nullptr) c->global.del(c->global.obj, e, entry_row(kd, e));
      return rc;
    }
  }
  return 0;
}

hs_rc_t ixbtaddsrt(ix_upd_t *h, const void *entries, int32_t stride, int32_t flag, int32_t *count) {
  if (!usable(h) || count == nullptr) return IX_RC_UNSUPP;
  ix_updctx_t *c = h->ctx;
  const int32_t n = *count;
  *count = 0;
  if (c->hybrid) return 0;
  if (!has_main(c) || c->main.addsrt == nullptr) return IX_RC_UNSUPP;
  const hs_keybld_t *kd = c->keydesc;
  const auto *e = static_cast<const uint8_t *>(entries);
  for (int32_t i = 0; i < n; ++i, e += stride) {
    if (cancelled(c)) return IX_RC_CANCEL;
    const bool miss = (c->flags & IX_UPD_NOMISS) && kd->allmiss(kd, e) != 0;
    const hs_rc_t rc = comp_rc(c->main.addsrt(c->main.obj, miss ? nullptr : e, entry_row(kd, e), flag));
    if (failed(rc)) return rc;
    *count += 1;
  }
  return 0;
}

hs_rc_t ixdelete(ix_upd_t *h, const void *row, int64_t rownum) {
  if (!usable(h)) return IX_RC_UNSUPP;
  if (hs_rc_t frc = 0; ixfaultchk("IXDELETE", &h->ctx->name, &frc)) return frc;
  ix_updctx_t *c = h->ctx;
  bool miss = false;
  hs_rc_t rc = build(c, row, rownum, c->keybuf, &miss);
  if (rc != 0) return rc;
  if (has_global(c)) {
    if (c->global.del == nullptr) return IX_RC_UNSUPP;
    if (failed(rc = comp_rc(c->global.del(c->global.obj, c->keybuf, rownum)))) return rc;
  }
  if (!miss && has_main(c) && c->main.del != nullptr &&
      failed(rc = comp_rc(c->main.del(c->main.obj, c->keybuf, rownum))))
    return rc;
  return 0;
}

hs_rc_t ixupdate(ix_upd_t *h, const void *oldrow, const void *newrow, int64_t rownum) {
  if (!usable(h)) return IX_RC_UNSUPP;
  if (hs_rc_t frc = 0; ixfaultchk("IXUPDATE", &h->ctx->name, &frc)) return frc;
  ix_updctx_t *c = h->ctx;
  const hs_keybld_t *kd = c->keydesc;
  auto *old = static_cast<uint8_t *>(hsmalloc(static_cast<size_t>(kd->reclen)));
  if (old == nullptr) return IX_RC_NOMEM;
  bool m1 = false, m2 = false;
  hs_rc_t rc = build(c, oldrow, rownum, old, &m1);
  if (rc == 0) rc = build(c, newrow, rownum, c->keybuf, &m2);
  const bool gl = has_global(c), mn = has_main(c);
  // A missing key the index leaves out reaches the components as a null key, as in the adds: a row that
  // had none is not held under it, and one that gets none must not be stored under it.
  const void *ok = m1 ? nullptr : old, *nk = m2 ? nullptr : c->keybuf;
  if (rc == 0 && kd->compare(kd, old, c->keybuf) == 0) rc = IX_RC_SAMEKEY;
  else if (rc == 0 && ok == nullptr && nk == nullptr) {
    // Neither key is indexed: nothing changes.
  } else if (rc == 0 && ((gl && c->global.update == nullptr) || (mn && c->main.update == nullptr))) {
    rc = IX_RC_UNSUPP;
  } else if (rc == 0) {
    // The global component first; when the main one then fails, the global one gets its old key back.
    if (gl) rc = comp_rc(c->global.update(c->global.obj, ok, nk, rownum));
    if (rc == 0 && mn && failed(rc = comp_rc(c->main.update(c->main.obj, ok, nk, rownum))) && gl)
      c->global.update(c->global.obj, nk, ok, rownum);
  }
  hsfree(old);
  return rc;
}

hs_rc_t ixflush(ix_upd_t *h, uint32_t flags) {
  if (h == nullptr || h->ctx == nullptr) return IX_RC_UNSUPP;
  ix_updctx_t *c = h->ctx;
  if (flags == 0) return IX_RC_BADKIND;
  if (hs_rc_t frc = 0; ixfaultchk("IXFLUSH", &c->name, &frc)) return frc;
  hs_rc_t first = 0;
  // A component handle without a flush of its own writes through: nothing is left to flush.
  auto note = [&first](hs_rc_t rc) {
    if (failed(rc) && rc != DA_RC_UNSUPP && first == 0) first = rc;
  };
  if (flags & 0x20) {
    if (!has_global(c) || c->global.flush == nullptr) return IX_RC_BADKIND;
    ix_prefix_t p{IX_MAGIC, IX_KIND_GLOBAL, c->segsize, static_cast<uint32_t>(c->keydesc->keysum), IX_STATE_BUILD};
    note(c->global.flush(&p, &c->global, c->fid, &c->name));
    if (c->globalfile->ops.flush != nullptr) note(c->globalfile->ops.flush(c->globalfile, 0));
  }
  if (flags & 0x248) {
    if (!has_main(c) || c->main.flush == nullptr) return first != 0 ? first : IX_RC_BADKIND;
    // A hybrid component's readers in the process wait from the pass's end until their change callbacks
    // marked their trees stale: none reads pages and lists half written, or new ones through an old tree.
    ix_hylock_t excl(c->hybrid ? c->mainfile : nullptr, true);
    ix_prefix_t p{IX_MAGIC, IX_KIND_NONE, c->segsize, static_cast<uint32_t>(c->keydesc->keysum), IX_STATE_BUILD};
    note(c->main.flush(&p, &c->main, c->fid, &c->name));
    if (c->mainfile->ops.flush != nullptr) note(c->mainfile->ops.flush(c->mainfile, 0));
  }
  return first;
}

hs_rc_t ixdupcheck(ix_upd_t *h, const void *row, int64_t rownum, int64_t *existing) {
  if (!usable(h)) return IX_RC_UNSUPP;
  ix_updctx_t *c = h->ctx;
  if (hs_rc_t frc = 0; ixfaultchk("IXDUPCHK", &c->name, &frc)) return frc;
  const ix_comp_t *k = has_global(c) && c->global.lookup != nullptr ? &c->global
                       : has_main(c) && c->hybrid && c->main.lookup != nullptr ? &c->main
                                                                                 : nullptr;
  if (k == nullptr) return IX_RC_UNSUPP;
  bool miss = false;
  const hs_rc_t rc = build(c, row, rownum, c->keybuf, &miss);
  if (rc != 0) return rc;
  return comp_rc(k->lookup(k->obj, c->keybuf, rownum, existing));
}

hs_rc_t ixkeyget(ix_upd_t *h, const void *row, void *out) {
  if (!usable(h) || out == nullptr) return IX_RC_UNSUPP;
  ix_updctx_t *c = h->ctx;
  bool miss = false;
  const hs_rc_t rc = build(c, row, 0, c->keybuf, &miss);
  std::memcpy(out, c->keybuf, static_cast<size_t>(c->keydesc->keysum));
  return rc;
}

hs_rc_t ixfinish(ix_upd_t *h, int64_t rows, ix_stat_t *stats) {
  if (h == nullptr || h->ctx == nullptr) return IX_RC_UNSUPP;
  ix_updctx_t *c = h->ctx;
  // A finish made to fail gives the handle back as a failed finish does: aborted, nothing written clean.
  if (hs_rc_t frc = 0; ixfaultchk("IXFINISH", &c->name, &frc)) {
    if (stats != nullptr) stats->status = frc;
    (void)ixabort(h);
    return frc;
  }
  ix_stat_t none;
  if (stats == nullptr) stats = &none;
  ix_stat_t copy = *stats;
  copy.bt.rows = rows;
  stats->bt.rows = rows;
  hs_rc_t mainrc = 0, globalrc = 0;
  const bool mn = has_main(c), gl = has_global(c);
  if (mn) {
    // As in the flush: the readers of a hybrid component wait from the pass's end until they are told.
    ix_hylock_t excl(c->hybrid ? c->mainfile : nullptr, true);
    if (c->main.finish == nullptr) {
      mainrc = IX_RC_UNSUPP;
    } else {
      mainrc = comp_rc(c->main.finish(c->main.obj, &copy));
      if (!failed(mainrc)) {
        stats->bt.entries = copy.bt.entries;
        stats->further = copy.further;
      }
    }
    c->main.obj = nullptr;
    if (hs_rc_t w = write_state(c->mainfile, failed(mainrc) ? IX_STATE_BUILD : IX_STATE_CLEAN); w != 0 && !failed(mainrc))
      mainrc = w;
    stats->bt.rows = copy.bt.rows;
    // The readers of the process follow what the pass wrote (their trees resynchronise before the next read).
    if (c->hybrid && c->mainfile != nullptr && c->mainfile->ops.flush != nullptr) {
      const hs_rc_t frc = c->mainfile->ops.flush(c->mainfile, 0);
      if (failed(frc) && frc != DA_RC_UNSUPP && !failed(mainrc)) mainrc = frc;
    }
  }
  if (gl) {
    globalrc = c->global.finish != nullptr ? comp_rc(c->global.finish(c->global.obj, stats)) : IX_RC_UNSUPP;
    c->global.obj = nullptr;
    const bool bad = failed(globalrc) || stats->bt.rows != rows;
    if (bad) {
      stats->bt.entries = 0;
      stats->further = 0;
    }
    if (hs_rc_t w = write_state(c->globalfile, bad ? IX_STATE_BUILD : IX_STATE_CLEAN); w != 0 && !failed(globalrc))
      globalrc = w;
  }
  hs_rc_t result = failed(globalrc) ? globalrc : mainrc;
  // Components of an append that reached other row counts than the one expected do not agree: a failure.
  if (c->append && gl && (stats->bt.rows != rows || (mn && copy.bt.rows != rows)) && !failed(result))
    result = IX_RC_ROWS;
  // A close that could not write what the finish left (the state word, sizes) fails the finish: the files
  // may not say what it reported.
  if (c->globalfile != nullptr && daclidx(c->globalfile, failed(result) ? 1 : 0) != 0 && !failed(result))
    result = IX_RC_WRITE;
  if (c->mainfile != nullptr && daclidx(c->mainfile, failed(mainrc) ? 1 : 0) != 0 && !failed(result))
    result = IX_RC_WRITE;
  stats->status = result;
  ixupdfree(h);
  return result;
}

hs_rc_t ixabort(ix_upd_t *h) {
  if (h == nullptr || h->ctx == nullptr) return IX_RC_UNSUPP;
  ix_updctx_t *c = h->ctx;
  hs_rc_t first = 0;
  if (has_main(c)) first = c->main.abort != nullptr ? comp_rc(c->main.abort(c->main.obj)) : IX_RC_UNSUPP;
  if (has_global(c)) {
    const hs_rc_t rc = c->global.abort != nullptr ? comp_rc(c->global.abort(c->global.obj)) : IX_RC_UNSUPP;
    if (first == 0) first = rc;
  }
  if (c->mainfile != nullptr) daclidx(c->mainfile, 1);
  if (c->globalfile != nullptr) daclidx(c->globalfile, 1);
  ixupdfree(h);
  return first;
}

hs_rc_t ixtruncate(ix_upd_t *h, int64_t rownum) {
  if (h == nullptr || h->ctx == nullptr) return IX_RC_UNSUPP;
  ix_updctx_t *c = h->ctx;
  if (!c->hybrid || has_global(c) || !has_main(c) || c->main.truncate == nullptr) return IX_RC_UNSUPP;
  return comp_rc(c->main.truncate(c->main.obj, rownum));
}

ix_upd_t *ixupdself(ix_upd_t *h, int32_t) { return h; }

void *ixkeybuf(ix_upd_t *h) { return h != nullptr && h->ctx != nullptr ? h->ctx->keybuf : nullptr; }
