// The system table store: opens with retries, creates with columns, indexes and first rows, appends with
// index maintenance, keyed operations through an index segment by segment, and the row moves between the
// store handle's buffers and the tables.
#include "actbl.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dabuf.h"
#include "dafidops.h"
#include "daiocb.h"
#include "damember.h"
#include "damlock.h"
#include "dariom.h"
#include "hslog.h"
#include "hsmsgprt.h"
#include "hserrtxt.h"
#include "hsutil.h"
#include "ixrowset.h"
#include "winiowrap.h"

ac_settings_t ac_settings;

namespace {

// Cursor open modes: sequential reading or appending, and positioned read, rewrite and delete.
constexpr uint32_t CUR_APPEND = DA_IOF_ROWPOS | DA_IOF_SEQ | DA_IOF_BUFFERED;     // 21
constexpr uint32_t CUR_UPDATE = DA_IOF_ROWPOS | DA_IOF_RANDOM | DA_IOF_BUFFERED;  // 25

// The statuses with which the table layer reports a table held by another process.
bool in_use(hs_rc_t rc) {
  return rc == AC_RC_INUSE || rc == hs_rc(0x80000230) || rc == hs_rc(0x8000023D);
}

struct StoreLock {
  StoreLock() {
    if (ac_settings.lock != nullptr) ac_settings.lock->lock();
  }
  ~StoreLock() {
    if (ac_settings.lock != nullptr) ac_settings.lock->unlock();
  }
};

// The member lock and DAOPEN with the retry loop: a table in use is tried again after the delay, up to the
// retry count. The lock stays with the open table.
hs_rc_t open_retry(ac_tbl_t *t, const char *who, da_fid_t **out, int32_t *count, da_lock_t **lock) {
  hs_rc_t rc = 0;
  int32_t n = 0;
  *out = nullptr;
  *lock = nullptr;
  const int kind = t->req.mode == AC_INPUT ? 0 : 2;
  // System table names begin with a dot, which a member name of the table layer cannot hold: the member
  // is the name with its dot as "_".
  da_openreq_t req = t->req;
  if (req.namelen > 0 && req.name[0] == '.') req.name[0] = '_';
  uint8_t name[2 + 32];
  std::memcpy(name, &req.namelen, 2);
  std::memcpy(name + 2, req.name, 32);
  do {
    ++n;
    int pid = 0;
    req = t->req;
    if (req.namelen > 0 && req.name[0] == '.') req.name[0] = '_';
    rc = dalkmem(t->lib, name, "DATA    ", 0, kind, 1, 0, lock, &pid, nullptr);
    if (rc == 0) {
      rc = DAOPEN(t->lib, &req, nullptr, out);
      // A warning (an index the open check asks to look at, a data file of another revision) comes with
      // the table open: it is the store's table like any other, kept with its lock.
      if (rc > 0) rc = 0;
      if (rc != 0) {
        (void)daunlkmem(t->lib, *lock, 0, kind, 1);
        *lock = nullptr;
        *out = nullptr;
      }
    } else {
      *lock = nullptr;
    }
    if (rc == 0 || !in_use(rc)) break;
    if (ac_settings.debug)
      hslog("ACLDEBUG: %s: DAOPEN failed: Count=%d Table=%.*s Error=%s\n", who, n, static_cast<int>(t->req.namelen),
            t->req.name, hserrtxt(rc));
    if (n < ac_settings.retries) WINsleep(static_cast<unsigned>(ac_settings.delay));
  } while (n < ac_settings.retries);
  *count = n;
  // What the open answered about the table (its header's values) goes back into the handle's request.
  if (rc == 0) {
    req.name[0] = t->req.name[0];
    t->req = req;
  }
  return rc;
}

bool has_share(da_fid_t *fid) { return dafidops(fid)->share != nullptr && fid->share_ok; }

void share(da_fid_t *fid, int mode) {
  if (has_share(fid)) (void)DASETSHARE(fid, mode);
}

int32_t rowlen_of(da_fid_t *fid) { return static_cast<int32_t>(fid->hdr->rowlen); }

// The next entry of the circular list from `ent`, once around.
template <typename F>
void each(ac_ixent_t *ent, F f) {
  if (ent == nullptr) return;
  ac_ixent_t *e = ent;
  do {
    f(e);
    e = e->next;
  } while (e != nullptr && e != ent);
}

// Opens every index of the list through `open` (for update or for reading), after reading its ICB; an
// index that wants a rebuild (1282) still counts as open. The first failure stops the walk and is kept in
// its entry's status.
template <typename Open>
hs_rc_t open_each(da_fid_t *fid, ac_ixent_t *ent, const char *what, int32_t opened, Open open) {
  hs_rc_t fail = 0;
  each(ent, [&](ac_ixent_t *e) {
    if (fail != 0) return;
    e->fid = fid;
    hs_rc_t rc = DAQUERYICB(fid, e->name.name, e->name.len, &e->icb);
    if (rc != 0) {
      hslog("DAQUERYICB failed. Index: %.*s\n", static_cast<int>(e->name.len), e->name.name);
      fail = e->status = rc;
      return;
    }
    rc = open(e);
    if (rc != 0) hslog("%s failed for index: %.*s\n", what, static_cast<int>(e->name.len), e->name.name);
    if (rc != 0 && rc != 1282) {
      fail = e->status = rc;
      return;
    }
    e->state = opened;
  });
  return fail;
}

// An append cursor with one buffer set, shared by the create and the append.
struct Appender {
  da_iocb_t *cb = nullptr;
  da_iovec_t *set = nullptr;
  int32_t size = 0, perblock = 1;
  hs_rc_t open(ac_tbl_t *t, da_fid_t *fid) {
    const int32_t L = rowlen_of(fid);
    perblock = L > 0 ? std::max<int32_t>(8192 / L, 1) : 1;
    hs_rc_t rc = DAGETIOCB(fid, CUR_APPEND, &cb);
    if (rc == 0) rc = dabufpairs(L, perblock, 1, std::max<int32_t>(t->nbufs, 1), &set, &size);
    if (rc == 0) rc = DASETBUF(cb, set, size);
    if (rc != 0) hsmsgprt0(rc);
    return rc;
  }
  ~Appender() {
    if (cb != nullptr) (void)DAFREEIOCB(cb);
    daxfree(set);
  }
};

// Writes the handle's rows (rowsper of them) from the record buffer, a block's worth at a time, and adds
// each written row to every index of the list. A write that fails is reported and, with `again`, tried once
// more.
hs_rc_t write_rows(ac_tbl_t *t, da_fid_t *fid, ac_ixent_t *ent, Appender &ap, bool again) {
  const int32_t L = rowlen_of(fid);
  if (acrowlen(t->ncols, t->cols) != L) return AC_RC_BADREQ;  // the handle's columns are not the table's
  hs_rc_t last = 0;
  int64_t left = t->rowsper;
  while (left > 0) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, ap.perblock));
    uint8_t *buf = static_cast<uint8_t *>(ap.set[0].buf);
    int32_t got = 0;
    for (; got < n; ++got)
      if (acrowget(t, t->ncols, t->cols, buf + static_cast<size_t>(got) * static_cast<size_t>(L)) != 0) break;
    if (got == 0) return t->bufstat;
    // The rows go after the table's last row, which the element's position names.
    const int64_t first = fid->hdr->rows + 1;
    ap.set[0].count = got;
    ap.set[0].pos = first;
    hs_rc_t rc = DAWRITEV(ap.cb, 1);
    if (rc != 0) {
      hsmsgprt0(rc);
      if (!again) return rc;
      ap.set[0].count = got;
      ap.set[0].pos = first;
      if ((rc = DAWRITEV(ap.cb, 1)) != 0) {
        hsmsgprt0(rc);
        return rc;
      }
    }
    each(ent, [&](ac_ixent_t *e) {
      if (e->upd == nullptr) return;
      int32_t k = got;
      hs_rc_t arc = e->upd->IXADD(e->upd, buf, first, &k);
      e->firstrow = first;
      e->rows = got;
      if (arc != 0) {
        hslog("Error in IXADD on index: %.*s\n", static_cast<int>(e->name.len), e->name.name);
        e->status = arc;
        last = arc;
      }
    });
    if (got < n) break;
    left -= got;
  }
  return last;
}

// Finds a key column by name among the handle's column definitions: its 1-based number, or 0.
int32_t find_column(const ac_tbl_t *t, const ac_keyname_t &k) {
  for (int32_t i = 0; i < t->ncols; ++i) {
    const da_namestr_t &c = t->cols[i];
    if (c.namelen == static_cast<int16_t>(k.len) && hsmemicmp(c.name, k.name, k.len) == 0) return i + 1;
  }
  return 0;
}

void delete_table(ac_tbl_t *t) {
  da_memname_t n;
  n.len = t->req.namelen;
  std::memcpy(n.name, t->req.name, sizeof n.name);
  if (n.len > 0 && n.name[0] == '.') n.name[0] = '_';
  (void)damdfdel(t->lib, &n, "DATA    ", nullptr);
}

}  // namespace

void acsysreq(da_openreq_t *req) {
  req->options = 4;
  req->bufsize = 8192;
  req->valD = 1024;
}

int32_t acrowlen(int32_t ncols, const da_namestr_t *cols) {
  int32_t n = 0;
  for (int32_t i = 0; i < ncols; ++i) n += cols[i].nlng;
  return n;
}

hs_rc_t acrowget(ac_tbl_t *t, int32_t ncols, const da_namestr_t *cols, void *row) {
  const int32_t L = acrowlen(ncols, cols);
  if (t->rcur == nullptr || t->rend - t->rcur < L) return t->bufstat = AC_RC_BUFFULL;
  std::memcpy(row, t->rcur, static_cast<size_t>(L));
  t->rcur += L;
  return 0;
}

hs_rc_t ackeyget(ac_tbl_t *t, int32_t ncols, const da_namestr_t *cols, void *row) {
  const int32_t L = acrowlen(ncols, cols);
  if (t->kcur == nullptr || t->kend - t->kcur < L) return t->bufstat = AC_RC_BUFFULL;
  std::memcpy(row, t->kcur, static_cast<size_t>(L));
  return 0;
}

hs_rc_t acrowput(ac_tbl_t *t, const void *bytes, int32_t len) {
  if (t->rcur == nullptr || len < 0 || t->rend - t->rcur < len) return t->bufstat = AC_RC_BUFFULL;
  std::memcpy(t->rcur, bytes, static_cast<size_t>(len));
  t->rcur += len;
  return 0;
}

hs_rc_t aclistadd(ac_tbl_t *t, const uint8_t *row) {
  if (t->nitems == t->capitems) {
    auto *p = static_cast<ac_item_t *>(std::realloc(t->items, sizeof(ac_item_t) * static_cast<size_t>(t->capitems + 20)));
    if (p == nullptr) return 1;
    t->items = p;
    t->capitems += 20;
  }
  ac_item_t &it = t->items[t->nitems++];
  std::memcpy(it.name, row + 10, 8);
  it.priv = row[1];
  return 0;
}

hs_rc_t acopen(ac_tbl_t *t, da_fid_t **out) {
  int32_t n = 0;
  hs_rc_t rc;
  da_lock_t *lock = nullptr;
  {
    StoreLock lk;
    rc = open_retry(t, "acopen", out, &n, &lock);
  }
  if (rc == 0) {
    bool kept = false;
    for (auto &h : t->held)
      if (h.fid == nullptr) {
        h.fid = *out;
        h.lock = lock;
        h.kind = t->req.mode == AC_INPUT ? 0 : 2;
        kept = true;
        break;
      }
    if (!kept) {  // more tables than the handle keeps
      (void)DACLOSE(*out);
      (void)daunlkmem(t->lib, lock, 0, t->req.mode == AC_INPUT ? 0 : 2, 1);
      *out = nullptr;
      rc = AC_RC_BADREQ;
    }
  }
  if (rc != 0 && rc != AC_RC_NOTABLE)
    hslog("ACLFAIL: acopen: Unable to open ACL table: Count=%d Table=%.*s Error=%s\n", n,
          static_cast<int>(t->req.namelen), t->req.name, hserrtxt(rc));
  return rc;
}

hs_rc_t acclose(ac_tbl_t *t, da_fid_t *fid) {
  if (fid == nullptr) return 0;
  hs_rc_t rc = DACLOSE(fid);
  for (auto &h : t->held)
    if (h.fid == fid) {
      if (h.lock != nullptr) (void)daunlkmem(t->lib, h.lock, 0, h.kind, 1);
      h.fid = nullptr;
      h.lock = nullptr;
    }
  return rc;
}

hs_rc_t accreat(ac_tbl_t *t, da_fid_t **out) {
  *out = nullptr;
  // Every key column must be a column of the table: a create that names another is refused before
  // anything is made.
  int32_t colnums[AC_MAXKEYS * 8] = {};
  {
    bool bad = false;
    int i = 0;
    each(t->ixhead, [&](ac_ixent_t *e) {
      if (e->nkeys < 1 || e->nkeys > AC_MAXKEYS) bad = true;
      for (int32_t k = 0; k < e->nkeys && k < AC_MAXKEYS; ++k)
        if (find_column(t, e->keys[k]) == 0) bad = true;
      ++i;
    });
    if (bad || i > 8) return AC_RC_BADREQ;
  }
  StoreLock lk;
  da_fid_t *fid = nullptr;
  int32_t n = 0;
  t->req.mode = AC_CREATE;
  std::memcpy(t->req.owner, t->ownertok, sizeof t->req.owner);
  // Indexes need a segment size: a request that names none gets the store's.
  if (t->req.dmrows <= 0) t->req.dmrows = AC_SEGROWS;
  da_lock_t *lock = nullptr;
  hs_rc_t rc = open_retry(t, "accreat", &fid, &n, &lock);
  if (rc != 0) {
    hslog("ACLFAIL: accreat: Unable to create ACL table: Count=%d Table=%.*s: Error=%s\n", n,
          static_cast<int>(t->req.namelen), t->req.name, hserrtxt(rc));
    if (fid != nullptr) (void)DACLOSE(fid);
    return rc;
  }
  hs_rc_t status = DADEFVARS(fid, t->ncols, t->cols);
  if (status != 0) hsmsgprt0(status);
  if (status == 0) {
    int i = 0;
    each(t->ixhead, [&](ac_ixent_t *e) {
      int32_t *cols = colnums + i * AC_MAXKEYS;
      ++i;
      for (int32_t k = 0; k < e->nkeys; ++k) cols[k] = find_column(t, e->keys[k]);
      e->fid = fid;
      e->upd = nullptr;
      hs_rc_t xrc = ixcreat(fid, &e->name, t->ixflags, e->nkeys, cols, nullptr, nullptr, 1, &e->upd);
      if (xrc != 0) {
        hslog("ixcreat failed for index: %.*s\n", static_cast<int>(e->name.len), e->name.name);
        e->status = xrc;
        e->state = AC_IXE_CLOSED + 1;
        status = xrc;
        return;
      }
      e->state = AC_IXE_UPDATE;
      if ((xrc = DAQUERYICB(fid, e->name.name, e->name.len, &e->icb)) != 0) {
        hsmsgprt0(xrc);
        hslog("DAQUERYICB failed. Index: %.*s\n", static_cast<int>(e->name.len), e->name.name);
        e->status = xrc;
        status = xrc;
      }
    });
  }
  if (status == 0) {
    Appender ap;
    status = ap.open(t, fid);
    if (status == 0) status = write_rows(t, fid, t->ixhead, ap, false);
  }
  hs_rc_t frc = acixflush(t->ixhead);
  if (status == 0) status = frc;
  hs_rc_t crc = DACLOSE(fid);
  if (status == 0 && crc != 0) status = crc;
  // A table left half made is removed: the callers take a missing table for one never created.
  if (status != 0) delete_table(t);
  (void)daunlkmem(t->lib, lock, 0, 2, 1);
  return status;
}

hs_rc_t acixbuild(ac_tbl_t *t, da_fid_t *fid, int32_t *state, ac_ixent_t *ent) {
  share(fid, DA_SHRUPDATE);
  if (*state == AC_IX_READ) {
    hs_rc_t rc = acixflush(ent);
    if (rc != 0) {
      share(fid, DA_SHRCLEAR);
      return rc;
    }
    *state = AC_IX_CLOSED;
  }
  if (*state != AC_IX_UPDATE) {
    const hs_rc_t fail = open_each(fid, ent, "ixappnd", AC_IXE_UPDATE, [&](ac_ixent_t *e) {
      const hs_rc_t rc = ixappnd(fid, &e->name, 0, nullptr, 1, &e->upd);
      if (rc != 0 && rc != 1282) e->upd = nullptr;
      return rc;
    });
    if (fail != 0) {
      (void)acixflush(ent);
      share(fid, DA_SHRCLEAR);
      return fail;
    }
    *state = AC_IX_UPDATE;
  }
  hs_rc_t status;
  {
    Appender ap;
    status = ap.open(t, fid);
    if (status == 0) status = write_rows(t, fid, ent, ap, true);
  }
  hs_rc_t frc = acixflush(ent);
  if (status == 0) status = frc;
  *state = AC_IX_CLOSED;
  share(fid, DA_SHRCLEAR);
  return status;
}

hs_rc_t VerifyIndexes(ac_tbl_t *t, da_fid_t *fid, int32_t *state, ac_ixent_t *ent) {
  share(fid, DA_SHRUPDATE);
  t->parallel = 0;
  t->taken = 0;
  if (fid->owner != nullptr) std::memcpy(t->ownertok, fid->owner, sizeof t->ownertok);
  if (*state == AC_IX_UPDATE) {
    hs_rc_t rc = acixflush(ent);
    if (rc != 0) {
      share(fid, DA_SHRCLEAR);
      return rc;
    }
    *state = AC_IX_CLOSED;
  }
  if (*state != AC_IX_READ) {
    const hs_rc_t fail = open_each(fid, ent, "ixopen", AC_IXE_READ, [&](ac_ixent_t *e) {
      const hs_rc_t rc = ixopen(fid, &e->name, 0, 1, nullptr, &e->file);
      if (rc != 0 && rc != 1282) e->file = nullptr;
      return rc;
    });
    if (fail != 0) {
      (void)acixflush(ent);
      share(fid, DA_SHRCLEAR);
      return fail;
    }
    *state = AC_IX_READ;
  }
  hs_rc_t last = 0;
  const int64_t rows = fid->hdr->rows;
  const int64_t seg = fid->hdr->dmrows > 0 ? fid->hdr->dmrows : rows;
  for (int64_t s = 1; rows > 0 && s <= rows; s += seg) {
    hs_rc_t rc = VerifyIndexSeg(t, fid, ent, s);
    if (rc != 0) last = rc;
  }
  share(fid, DA_SHRCLEAR);
  return last;
}

hs_rc_t VerifyIndexSeg(ac_tbl_t *t, da_fid_t *fid, ac_ixent_t *ent, int64_t start) {
  const int32_t L = rowlen_of(fid);
  const int64_t seg = fid->hdr->dmrows > 0 ? fid->hdr->dmrows : fid->hdr->rows;
  if (t->ncols > 0 && acrowlen(t->ncols, t->cols) != L) return AC_RC_BADREQ;  // the handle's columns are not the table's
  auto *obs = static_cast<int64_t *>(std::malloc(sizeof(int64_t) * static_cast<size_t>(seg + 1)));
  if (obs == nullptr) {
    std::perror("obsvec failed in VerifyIndexSeg");
    return AC_RC_NOMEM;
  }
  auto *keyrow = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(L)));
  auto *key = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(L)));
  if (keyrow == nullptr || key == nullptr) {
    std::perror(keyrow == nullptr ? "obsbuf failed in VerifyIndexSeg" : "keybuf failed in VerifyIndexSeg");
    std::free(obs);
    std::free(keyrow);
    std::free(key);
    return AC_RC_NOMEM;
  }
  da_iovec_t *set = nullptr;
  int32_t size = 0;
  da_iocb_t *cb = nullptr;
  hs_rc_t status = dabufpairs(L, 1, 1, 1, &set, &size);
  if (status == 0) status = DAGETIOCB(fid, CUR_UPDATE, &cb);
  if (status == 0) status = DASETBUF(cb, set, size);
  if (status != 0) hsmsgprt0(status);
  uint8_t *row = set != nullptr ? static_cast<uint8_t *>(set[0].buf) : nullptr;
  auto readrow = [&](int64_t r) -> hs_rc_t {
    set[0].pos = r;
    set[0].count = 1;
    hs_rc_t rc = DAREADV(cb, 1);
    if (rc == 0 && set[0].count != 1) rc = AC_RC_NOTABLE;
    return rc;
  };
  bool stop = status != 0;
  ac_ixent_t *e = ent;
  while (!stop && e != nullptr) {
    // The key from the key buffer's row image, its columns joined in key order.
    if (ackeyget(t, t->ncols, t->cols, keyrow) != 0 && t->ncols > 0) {
      status = t->bufstat;
      break;
    }
    if (t->ncols == 0 && (t->kcur == nullptr || t->kend - t->kcur < L)) {
      status = t->bufstat = AC_RC_BUFFULL;
      break;
    }
    if (t->ncols == 0) std::memcpy(keyrow, t->kcur, static_cast<size_t>(L));
    ix_keyfld_t parts[AC_MAXKEYS];
    const int32_t nk = e->icb != nullptr ? std::min<int32_t>(e->icb->ncols, AC_MAXKEYS) : 0;
    for (int32_t k = 0; k < nk; ++k) {
      const da_namestr_t *c = e->icb->cols[k];
      parts[k].data = keyrow + c->npos;
      parts[k].len = c->nlng;
      parts[k].code = c->type == DA_VT_NUM ? 1 : 0;
    }
    if (nk == 0 || ixkeyfld(parts, nk, key) != nk) {
      hslog("ixmkkey failed\n");
      break;
    }
    ix_rowset_t *rs = nullptr;
    int32_t found = 0;
    hs_rc_t rc = ixslnew(&rs) != 0 ? AC_RC_NOMEM : 0;
    if (rc == 0) {
      ix_range_t r;
      r.set = rs;
      r.key = key;
      r.kind = IX_EQ;
      r.start = start;
      // An override longer than the key compares the whole key.
      r.keylen = t->keylen > 0 && t->keylen < e->icb->keylen ? t->keylen : e->icb->keylen;
      rc = e->file->initseg(e->file, &r, 0, 0);
      if (rc == 0 && ixslrewind(rs) != 0) {
        found = static_cast<int32_t>(std::min<int64_t>(seg + 1, INT32_MAX));
        rc = ixslnext(rs, obs, &found);
        if (rc == 1 && found == 0) rc = 0;  // the set's nodes held no row
      }
    }
    ixslfree(rs);
    if (rc != 0) {
      hslog("QuerySeg failed: Index=%.*s Segobs=%d\n", static_cast<int>(e->name.len), e->name.name,
            static_cast<int>(start));
      status = rc;
      break;
    }
    for (int32_t i = 0; i < found && status == 0; ++i) {
      const int64_t r = obs[i];
      switch (t->opcode) {
        case AC_OP_READ:
          if ((rc = readrow(r)) != 0) break;
          if (acrowput(t, row, L) != 0) t->bufstat = AC_RC_BUFFULL;
          break;
        case AC_OP_TAKE:
          // One row is taken from the whole table: the first match of the first segment that has one.
          if (t->taken) {
            found = i;
            break;
          }
          if ((rc = readrow(r)) != 0) break;
          if (acrowput(t, row, L) != 0) {
            t->bufstat = AC_RC_BUFFULL;  // a row that cannot be handed back is not deleted
          } else {
            rc = DADELOBS(fid, r);
            t->taken = 1;
          }
          found = i + 1;
          break;
        case AC_OP_DELETE:
          if ((rc = DADELOBS(fid, r)) != 0)
            hslog("DADELOBS failed on obs=%d\n%s\n", static_cast<int>(r), hserrtxt(rc));
          break;
        case AC_OP_REWRITE:
          if ((rc = acrowget(t, t->ncols, t->cols, row)) != 0) break;
          set[0].pos = r;
          set[0].count = 1;
          rc = DAWRITEV(cb, 1);
          break;
        case AC_OP_COLLECT:
          if ((rc = readrow(r)) != 0) break;
          rc = aclistadd(t, row);
          break;
        default:
          rc = readrow(r);
          break;
      }
      if (rc != 0) {
        if (t->opcode != AC_OP_DELETE) hsmsgprt0(rc);
        status = rc;
      }
    }
    if (status != 0) break;
    e = e->next;
    if (e == ent) break;
  }
  if (cb != nullptr) (void)DAFREEIOCB(cb);
  daxfree(set);
  std::free(obs);
  std::free(keyrow);
  std::free(key);
  return status;
}

hs_rc_t acixflush(ac_ixent_t *head) {
  hs_rc_t last = 0;
  each(head, [&](ac_ixent_t *e) {
    hs_rc_t rc = 0;
    if (e->state == AC_IXE_READ && e->file != nullptr) {
      rc = ixclose(e->file);
      e->file = nullptr;
    } else if (e->state == AC_IXE_UPDATE && e->upd != nullptr) {
      ix_stat_t st;
      const int32_t kl = e->icb != nullptr ? e->icb->keylen : 0;
      uint8_t *lo = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(kl) + 1, 1));
      uint8_t *hi = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(kl) + 1, 1));
      // The finish fills the lowest and highest key only for the components that keep a key range; the
      // segmented B-tree these tables are indexed with leaves them. They start as the empty range (lowest
      // above highest) that the index layer gives a range before its first key, so that the index stores no
      // range instead of claiming that every key is zero, which the planner would take to decide clauses
      // without reading a row.
      if (lo != nullptr) std::memset(lo, 0xFF, static_cast<size_t>(kl));
      st.bt.low = lo;
      st.bt.high = hi;
      const int64_t rows = e->fid != nullptr ? e->fid->hdr->rows : 0;
      if (lo == nullptr || hi == nullptr) {
        rc = AC_RC_NOMEM;
        (void)e->upd->IXABORT(e->upd);
      } else if ((rc = e->upd->IXFINISH(e->upd, rows, &st)) != 0) {
        // The finish gave the handle back already, the files marked unfinished.
      } else if (e->fid != nullptr && e->icb != nullptr) {
        da_keystatrec_t ks;
        ks.low = lo;
        ks.high = hi;
        ks.statA = st.bt.rows;
        ks.statB = st.bt.entries;
        rc = DASETKEYSTAT(e->fid, e->name.name, e->name.len, &ks);
      }
      std::free(lo);
      std::free(hi);
      e->upd = nullptr;
    } else {
      if (e->state >= AC_IXE_CLOSED && e->status != 0) last = e->status;
      return;
    }
    e->state = AC_IXE_CLOSED;
    e->status = rc;
    if (rc != 0) {
      hslog("Index close failed for index: %.*s\n", static_cast<int>(e->name.len), e->name.name);
      last = rc;
    }
  });
  return last;
}
