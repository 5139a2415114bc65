// Constraint definitions in a table's string pool: the two-call store, the transfer to a recreated table,
// deletion and listing. Pieces are placed in a copy of the table's pool that then takes the pool's place,
// because a new page moves the page storage that column descriptors and layouts point into.
#include "dastrpset.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "daliom.h"
#include "dafprim.h"
#include "dastrpool.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsutil.h"
#include "whpktext.h"

namespace {

// The directory record's level word as one 32-bit value: level in the upper half, variant in the lower.
uint32_t dirword(const da_fcb_t *f) {
  return (static_cast<uint32_t>(static_cast<uint16_t>(f->dsfhead.pfx.level)) << 16) | f->dsfhead.pfx.variant;
}
void set_level(da_fcb_t *f, int32_t level) {
  f->dsfhead.pfx.level = static_cast<int16_t>(level);
  f->dsfhead.pfx.variant = 3;
}

hs_rc_t write_header(da_fcb_t *f) {
  uint8_t b[DA_DSHDR_LEN];
  dshdr_encode(f->hdr, b);
  const hs_rc_t rc = daobjcall(f->mdf, b, f->dsfhead.slot[DA_SLOT_DSHDR]);
  if (rc == 0) danotehdr(f);
  return rc;
}

// Places `len` bytes of `text` in the table's pool as pieces of at most 4096 bytes and describes them in `d`.
// The pieces go into a copy of the pool, which takes the pool's place whenever something was placed in it,
// also after a failure (pages it added are records of the file already).
hs_rc_t put_pieces(da_fcb_t *f, const uint8_t *text, int32_t len, da_stextdesc_t *d) {
  if (f->strpool == nullptr) return HSTRACE(DA_RC_BADARG);  // a table without columns has no pool
  *d = da_stextdesc_t{};
  d->form = DA_STEXT_KIND;
  d->reclen = DA_STXT_MAX;
  d->npieces = 0;
  da_strpool_t *np = nullptr;
  hs_rc_t rc = dastrpdup(f->strpool, &np);
  if (rc != 0) return rc;
  bool placed = false;
  int32_t at = 0;
  do {
    const int32_t n = std::min(len - at, DA_STEXT_PIECE);
    int32_t h = DA_STRP_NONE;
    if (n > 0) {
      uint8_t *a = nullptr;
      if ((rc = dastrpput(np, n, &h, &a)) != 0) break;
      std::memcpy(a, text + at, static_cast<size_t>(n));
      placed = true;
    }
    if (d->npieces == 0) {
      d->ref0 = static_cast<uint32_t>(h);
      d->len0 = static_cast<uint32_t>(n);
    } else {
      d->ref[d->npieces - 1] = static_cast<uint32_t>(h);
      d->len[d->npieces - 1] = static_cast<uint32_t>(n);
    }
    ++d->npieces;
    at += n;
  } while (at < len);
  if (!placed) {
    np->flags = 0;
    dafrstrp(np);
    return rc;
  }
  hs_rc_t src = daswapstrp(f, np);
  return rc != 0 ? rc : src;
}

// Appends the constraint record, writes the pool and the directory with its level raised by one, and sets
// the table's flags and in-memory definition. A failed directory write takes slot 12 and the level back.
hs_rc_t record(da_fcb_t *f, const da_stextdesc_t &d, const uint8_t *text, int32_t len) {
  std::string copy;
  try {
    copy.assign(reinterpret_cast<const char *>(text), static_cast<size_t>(len));
  } catch (const std::bad_alloc &) {
    return HSTRACE(DA_RC_NOMEM);
  }
  uint8_t b[DA_STXT_MAX];
  stext_encode(d, b);
  int64_t off = -1;
  hs_rc_t rc = damdfwr(f->mdf, b, DA_STXT_MAX, &off);
  if (rc != 0) return rc;
  f->strpool->flags |= DA_STRP_CHANGED;
  if ((rc = daflstrp(f->strpool)) != 0) return rc;
  const int64_t oldslot = f->dsfhead.slot[DA_SLOT_STEXT];
  const int16_t oldlevel = f->dsfhead.pfx.level;
  const uint16_t oldvariant = f->dsfhead.pfx.variant;
  f->dsfhead.slot[DA_SLOT_STEXT] = off;
  set_level(f, (dirword(f) >> 16) + 1);
  uint8_t dir[DA_DSFHEAD_LEN];
  dsfhead_encode(f->dsfhead, dir);
  if ((rc = daobjcall(f->mdf, dir, f->diroff)) != 0) {
    f->dsfhead.slot[DA_SLOT_STEXT] = oldslot;
    f->dsfhead.pfx.level = oldlevel;
    f->dsfhead.pfx.variant = oldvariant;
    return rc;
  }
  danotedir(f);
  f->hdr.flags = (f->hdr.flags & ~DA_HF_STEXTPEND) | DA_HF_STEXT;
  f->stext.swap(copy);
  return 0;
}

// The open request of the delete and the listing: the name, "DATA    ", the mode and the options.
void name_request(const da_memname_t *name, int32_t mode, uint32_t options, da_openreq_t *req) {
  req->namelen = name->len;
  std::memcpy(req->name, name->name, name->len);
  std::memcpy(req->memtype, "DATA    ", 8);
  req->mode = mode;
  req->options = options;
}

}  // namespace

hs_rc_t dastrpset(da_fid_t *fid, const void *text, int32_t len) {
  if (fid == nullptr) return HSTRACE(DA_RC_BADARG);
  da_fcb_t *f = fid->fcb;
  if (f == nullptr || f->mdf == nullptr) return HSTRACE(DA_RC_UNSUPP);  // a cluster handle has no text store
  if (f->dsfhead.slot[DA_SLOT_STEXT] != -1) return DA_RC_STEXTSET;
  hs_rc_t first = 0;
  if (!(f->hdr.flags & DA_HF_STEXTPEND)) {
    f->hdr.flags |= DA_HF_STEXTPEND;
  } else {
    if (len < 0 || (len > 0 && text == nullptr)) return HSTRACE(DA_RC_BADARG);
    if (len > DA_STEXT_MAXLEN) return DA_RC_TOOLONG;
    // The level is checked before anything is placed: a refused store leaves no record behind.
    da_stextdesc_t d;
    if ((dirword(f) >> 16) > static_cast<uint32_t>(DA_LEVEL)) first = DA_RC_STEXTLEVEL;
    if (first == 0) first = put_pieces(f, static_cast<const uint8_t *>(text), len, &d);
    if (first == 0) first = record(f, d, static_cast<const uint8_t *>(text), len);
  }
  hs_rc_t rc = write_header(f);
  return first != 0 ? first : rc;
}

hs_rc_t daxferconstraint(da_fid_t *src, da_fid_t *dst) {
  if (src == nullptr || dst == nullptr) return HSTRACE(DA_RC_BADARG);
  da_fcb_t *s = src->fcb, *f = dst->fcb;
  if (s == nullptr || f == nullptr || f->mdf == nullptr) return HSTRACE(DA_RC_UNSUPP);
  const int64_t soff = s->dsfhead.slot[DA_SLOT_STEXT];
  if (soff == -1) return DA_RC_STEXTNOSRC;
  // An update open loads the definition only when asked to: the source's is read now when it is not held.
  hs_rc_t rc;
  if (!(s->hdr.flags & DA_HF_STEXT) && (rc = dardstext(s, soff)) != 0) return rc;
  const int32_t len = static_cast<int32_t>(std::min<size_t>(s->stext.size(), size_t(DA_STEXT_MAXLEN) + 1));
  if (len > DA_STEXT_MAXLEN) return DA_RC_TOOLONG;
  if (dirword(f) >= 0x05010000u) return DA_RC_STEXTLEVEL;
  // The source's text is copied first: source and destination may share nothing, but the copy keeps the
  // definition whole even if the source's block were the destination's.
  std::string text;
  try {
    text = s->stext;
  } catch (const std::bad_alloc &) {
    return HSTRACE(DA_RC_NOMEM);
  }
  da_stextdesc_t d;
  const uint8_t *t = reinterpret_cast<const uint8_t *>(text.data());
  if ((rc = put_pieces(f, t, len, &d)) != 0) return rc;
  if ((rc = record(f, d, t, len)) != 0) return rc;
  return write_header(f);
}

hs_rc_t dadelconstraint(da_lib_t *lib, const da_memname_t *name) {
  if (lib == nullptr || name == nullptr || name->len > 32) return HSTRACE(DA_RC_BADARG);
  da_openreq_t req;
  name_request(name, 4, DA_OPT_STEXT, &req);
  req.valE = hsdatetime();
  da_fcb_t *f = nullptr;
  hs_rc_t rc = daopfcb(lib, &req, nullptr, &f);
  if (rc < 0) return rc;
  if (!(f->hdr.flags & DA_HF_STEXT)) {
    dafrfcb(f, DA_FR_DISCARD);
    return DA_RC_STEXTNODEL;
  }
  // Every check comes before the pieces are freed, and they are freed in a copy of the pool: a failure
  // leaves the pool, the record and the directory as they were.
  if (dirword(f) > 0x0501FFFFu) {
    dafrfcb(f, DA_FR_DISCARD);
    return DA_RC_STEXTLEVEL;
  }
  uint8_t b[DA_STXT_MAX];
  int32_t got = 0;
  da_stextdesc_t d;
  da_strpool_t *np = nullptr;
  rc = f->mdf->ops.read(f->mdf, b, DA_STXT_MAX, f->dsfhead.slot[DA_SLOT_STEXT], &got);
  if (rc >= 0) rc = stext_decode(b, static_cast<size_t>(got), &d);
  if (rc >= 0 && f->strpool == nullptr) rc = HSTRACE(DA_RC_INTERNAL);
  if (rc >= 0) rc = dastrpdup(f->strpool, &np);
  if (rc >= 0) rc = dastrpfree(np, static_cast<int32_t>(d.ref0), static_cast<int32_t>(d.len0));
  if (rc >= 0 && d.form == DA_STEXT_KIND)
    for (uint32_t i = 0; rc >= 0 && i + 1 < d.npieces; ++i)
      rc = dastrpfree(np, static_cast<int32_t>(d.ref[i]), static_cast<int32_t>(d.len[i]));
  if (rc >= 0) rc = daswapstrp(f, np);
  else if (np != nullptr) {
    np->flags = 0;
    dafrstrp(np);
  }
  if (rc < 0) {
    dafrfcb(f, DA_FR_DISCARD);
    return rc;
  }
  f->stext.clear();
  f->hdr.flags &= ~DA_HF_STEXT;
  f->dsfhead.slot[DA_SLOT_STEXT] = -1;
  set_level(f, static_cast<int32_t>(dirword(f) >> 16) - 1);
  f->dirty |= DA_DIRTY_DSFHEAD | DA_DIRTY_DSHDR;
  return dafrfcb(f, DA_FR_WRITE);
}

hs_rc_t dalistconstraint(da_lib_t *lib, const da_memname_t *name, char **text, int32_t *len) {
  if (text != nullptr) *text = nullptr;
  if (len != nullptr) *len = 0;
  if (lib == nullptr || name == nullptr || name->len > 32 || text == nullptr || len == nullptr)
    return HSTRACE(DA_RC_BADARG);
  da_openreq_t req;
  name_request(name, 0, 0, &req);
  da_fcb_t *f = nullptr;
  hs_rc_t rc = daopfcb(lib, &req, nullptr, &f);
  if (rc < 0) return rc;
  if (!(f->hdr.flags & DA_HF_STEXT)) {
    dafrfcb(f, DA_FR_DISCARD);
    return DA_RC_STEXTNOLIST;
  }
  const wh_stored_t tree{f->stext.data(), f->stext.size()};
  char *out = nullptr;
  if ((rc = whpktext(&tree, &out)) != 0) {
    hsfree(out);
    dafrfcb(f, DA_FR_DISCARD);
    return rc;
  }
  if ((rc = dafrfcb(f, DA_FR_WRITE)) < 0) {
    hsfree(out);
    return rc;
  }
  *text = out;
  *len = static_cast<int32_t>(std::strlen(out));
  return rc;
}
