// Key builder: rows to key records that sort by plain byte comparison, with the record layout, missing-value
// tests and range bounds.
#include "hskeybld.h"

#include <bit>
#include <cstring>

#include "hsenc64.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsnls.h"
#include "hsutil.h"
#include "qvnls.h"
#include "zbtext.h"

namespace {

// The heap array exists when more than one column is allowed; otherwise cols stays null and the
// column lives inside the builder. Because cols is never set to point at inlinecol, destroy can
// free cols whenever it is not null.
hs_keycol_t *colsof(hs_keybld_t *kb) { return kb->cols != nullptr ? kb->cols : &kb->inlinecol; }
const hs_keycol_t *colsof(const hs_keybld_t *kb) { return kb->cols != nullptr ? kb->cols : &kb->inlinecol; }

hs_rc_t unsupported(hs_keybld_t *) { return HS_RC_NOOBJECT; }
hs_rc_t addcol_unsupported(hs_keybld_t *, int32_t, int32_t, int, int) { return HS_RC_NOOBJECT; }
hs_rc_t finish_unsupported(hs_keybld_t *, uint32_t) { return HS_RC_NOOBJECT; }
// Writes no record and leaves *index alone, so a caller's count of built keys stays right.
hs_rc_t build_unsupported(const hs_keybld_t *, const void *, int64_t, void *, int64_t *, int *) {
  return HS_RC_NOOBJECT;
}

// The address of this function also serves as a mark: hskbbytecmp tests for it, and sorts then
// compare cmplen bytes inline. Its order must therefore stay that of memcmp over cmplen bytes.
// With a compared length of 0, two keys are equal.
int compare(const hs_keybld_t *kb, const void *a, const void *b) {
  int d = kb->cmplen > 0 ? std::memcmp(a, b, static_cast<size_t>(kb->cmplen)) : 0;
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

hs_rc_t destroy(hs_keybld_t *kb) {
  if (kb->cols != nullptr) hsfree(kb->cols);
  // The builder owns its transcoder: it goes with the builder.
  if (kb->xcoder != nullptr && kb->nls != nullptr) qvnlsops(kb->nls)->convdestroy(kb->nls, kb->xcoder);
  // Zeroing comes last because the releases above read cols, nls and xcoder. It clears the
  // function pointers too, so the builder must be initialised again before its next use.
  std::memset(kb, 0, sizeof *kb);
  return 0;
}

// A fixed builder holds no column array and no transcoder, so there is nothing to release.
hs_rc_t destroy_fixed(hs_keybld_t *) { return 0; }

// Blanks are written in the key's encoding: the string-manipulation object is preferred, then the
// encoding's own routine, and plain spaces serve when no target encoding was given.
void blanks(const hs_keybld_t *kb, uint8_t *p, size_t n) {
  if (n == 0) return;
  if (kb->sm != nullptr) {
    kb->sm->ops->blankfill(kb->sm, p, n);
  } else if (kb->target != nullptr) {
    kb->target->blankfill(kb->target, p, n);
  } else {
    std::memset(p, ' ', n);
  }
}

bool allblank(const hs_keybld_t *kb, const uint8_t *p, size_t n) {
  if (kb->sm != nullptr) return kb->sm->ops->isblank(kb->sm, p, n) != 0;
  if (kb->target != nullptr) return kb->target->isblank(kb->target, p, n) != 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

// Columns are laid out in the order of these calls, so the first one added is the most significant
// in the sort. Add the columns before finish, which computes the layout from their sum.
hs_rc_t addcol(hs_keybld_t *kb, int32_t offset, int32_t length, int type, int descending) {
  if (type != HS_KB_NUM && type != HS_KB_CHR) return HSTRACE(HS_RC_INVALID);
  // A column beyond the number allowed, at a negative offset or of an impossible length is refused.
  if (kb->ncols >= kb->maxcols || offset < 0 || length < 1 || (type == HS_KB_NUM && length > 8)) {
    return HSTRACE(HS_RC_INVALID);
  }
  int32_t keylen = length;
  if (type == HS_KB_NUM) {
    kb->flags |= HS_KB_NUMERIC;
    if (length < 8) kb->flags |= HS_KB_SHORTNUM;
  } else {
    kb->flags |= HS_KB_CHAR;
    if (kb->xcoder != nullptr) {
      // The field gets the transcoder's upper bound for length bytes, not the size of one value,
      // because records need the same field offsets whatever the row holds.
      size_t out = kb->xcoder->ops->maxout(kb->xcoder, static_cast<size_t>(length));
      if (out == 0 || out > 0x7FFFFFFF) return HSTRACE(HS_RC_INVALID);
      keylen = static_cast<int32_t>(out);
    }
  }
  // The key lengths add up to the key's length: a column that would take it past the 32-bit range makes
  // no key.
  if (keylen > INT32_MAX - kb->keysum) return HSTRACE(HS_RC_INVALID);
  // The slot is taken after the last check, so a refused column changes neither ncols nor keysum.
  hs_keycol_t &c = colsof(kb)[kb->ncols++];
  c.offset = offset;
  c.length = length;
  c.keylen = keylen;
  c.type = static_cast<uint8_t>(type);
  c.descending = descending ? 1 : 0;
  kb->keysum += keylen;
  return 0;
}

// Fixes the record layout, and must run before build, which places records by reclen. Take keysum
// 10 with HS_KB_ROWID, HS_KB_ALIGN and 5 row bytes: the id lies at 10, the pad of 2 at 18, cmplen
// is 20, the row bytes start at 20, and reclen is 25 rounded up to 28 with an endpad of 3. With
// HS_KB_HOSTID added, cmplen is 12, the pad lies at 10 and the id at 12.
hs_rc_t finish(hs_keybld_t *kb, uint32_t extra) {
  kb->flags |= extra;
  const uint32_t f = kb->flags;
  // The record holds the columns, the row id, the pads of the alignment (3 bytes each at most) and the row
  // bytes: a layout whose record would not fit the 32-bit lengths is refused before anything is computed in
  // them.
  const int64_t most = int64_t{kb->keysum} + ((f & HS_KB_ROWID) ? 8 : 0) + ((f & HS_KB_ALIGN) ? 6 : 0) +
                       ((f & HS_KB_ROWBYTES) ? kb->rowbytes : 0);
  if (most > INT32_MAX) return HSTRACE(HS_RC_INVALID);
  // From here a grows to the length of the whole record, while b counts the bytes that take part
  // in the comparison.
  int32_t a = kb->keysum;
  int32_t b = kb->keysum;
  if (f & HS_KB_ROWID) {
    a += 8;
    if (!(f & HS_KB_HOSTID)) b += 8;
  }
  if (f & HS_KB_ALIGN) {
    kb->cmplen = (b + 3) & ~3;
    kb->alignpad = kb->cmplen - b;
    a += kb->alignpad;
  } else {
    kb->cmplen = b;
    kb->alignpad = 0;
  }
  if ((f & HS_KB_ROWID) && (f & HS_KB_HOSTID)) {
    // A host-order id goes behind the compared bytes, since its byte order does not follow its
    // value on a little-endian machine.
    kb->rowidoff = kb->cmplen;
  } else if (f & HS_KB_ROWID) {
    // A big-endian id directly follows the columns and is compared, so rows with equal columns
    // order by their ids.
    kb->rowidoff = kb->keysum;
  } else {
    kb->rowidoff = -1;
  }
  if (f & HS_KB_ROWBYTES) {
    kb->rowoff = a;
    a += kb->rowbytes;
  } else {
    kb->rowoff = -1;
  }
  // Rounding the length up to a multiple of 4 keeps consecutive records at 4-byte steps from the
  // start of the key area.
  kb->reclen = (f & HS_KB_ALIGN) ? (a + 3) & ~3 : a;
  kb->endpad = kb->reclen - a;
  return 0;
}

// The caller provides room for the record at *index. If a row fails, *index has not moved, so the
// partly written record does not count and the next build overwrites it.
hs_rc_t build(const hs_keybld_t *kb, const void *rowp, int64_t rowid, void *keys, int64_t *index, int *allmissing) {
  const auto *row = static_cast<const uint8_t *>(rowp);
  uint8_t *rec = static_cast<uint8_t *>(keys) + *index * kb->reclen;
  const bool countmiss = (kb->flags & HS_KB_MISSING) != 0;
  const hs_keycol_t *cols = colsof(kb);
  int missing = 0;
  uint8_t *kf = rec;
  for (int32_t i = 0; i < kb->ncols; ++i) {
    const hs_keycol_t &c = cols[i];
    const uint8_t *rf = row + c.offset;
    if (c.type == HS_KB_NUM) {
      std::memcpy(kf, rf, static_cast<size_t>(c.length));
      if (countmiss) {
        double v;
        // The missing test needs a full double, so a shorter number is expanded first. It reads
        // the row, not the key field, which is about to be changed in place.
        if (c.length == 8) {
          std::memcpy(&v, rf, 8);
        } else {
          hsnumexp(rf, c.length, &v);
        }
        if (hsismiss(v)) ++missing;
      }
      hsdkey(kf, c.length);
    } else {
      if (kb->xcoder != nullptr) {
        // Just the n bytes that zlentrim reports are transcoded. When n is 0, written stays 0 and
        // the whole field becomes blanks.
        int n = zlentrim(reinterpret_cast<const char *>(rf), c.length);
        size_t written = 0;
        if (n > 0) {
          size_t used = 0;
          int32_t qrc = kb->xcoder->ops->convert(kb->xcoder, rf, static_cast<size_t>(n), kf,
                                                 static_cast<size_t>(c.keylen), &used, &written);
          // A value longer than its key field is cut at a character boundary; one that has no form in the
          // key's encoding fails the row.
          if (qrc != 0 && qrc != QV_E_NLSFULL) return HSTRACE(HS_RC_INVALID);
        }
        blanks(kb, kf + written, static_cast<size_t>(c.keylen) - written);
      } else {
        std::memcpy(kf, rf, static_cast<size_t>(c.length));
      }
      // Translation follows the padding, so blanks added as padding go through the table just like
      // those of the value.
      if (kb->xlate != nullptr) {
        for (int32_t k = 0; k < c.keylen; ++k) kf[k] = kb->xlate[kf[k]];
      }
      if (countmiss && allblank(kb, rf, static_cast<size_t>(c.length))) ++missing;
    }
    // Complementing must be the last step on a field, as it reverses the order of the finished
    // bytes: 0x41 and 0x42 become 0xBE and 0xBD.
    if (c.descending) {
      for (int32_t k = 0; k < c.keylen; ++k) kf[k] = static_cast<uint8_t>(~kf[k]);
    }
    kf += c.keylen;
  }
  if (allmissing != nullptr) *allmissing = countmiss && kb->ncols > 0 && missing == kb->ncols ? 1 : 0;
  // Pads are zero so that keys of equal rows are equal bytes.
  if (kb->alignpad > 0) {
    // rowidoff equals keysum only for the big-endian id here, because a host-order id lies behind
    // the pad, which is not empty in this branch.
    int32_t at = (kb->rowidoff == kb->keysum) ? kb->keysum + 8 : kb->keysum;
    std::memset(rec + at, 0, static_cast<size_t>(kb->alignpad));
  }
  if (kb->rowidoff >= 0) {
    std::memcpy(rec + kb->rowidoff, &rowid, 8);
    // Big-endian bytes make memcmp follow the number: in little-endian form id 256 (00 01 ...)
    // would sort before id 1 (01 00 ...).
    if (!(kb->flags & HS_KB_HOSTID)) hsbswap(rec + kb->rowidoff, 8);
  }
  if (kb->rowoff >= 0 && kb->rowbytes > 0) std::memcpy(rec + kb->rowoff, row, static_cast<size_t>(kb->rowbytes));
  if (kb->endpad > 0) std::memset(rec + kb->reclen - kb->endpad, 0, static_cast<size_t>(kb->endpad));
  ++*index;
  return 0;
}

// Column-wise test: numeric fields turned back (descending ones complemented back first) must be missing
// marks, character fields must be blanks.
int allmiss(const hs_keybld_t *kb, const void *keyp) {
  const auto *kf = static_cast<const uint8_t *>(keyp);
  const hs_keycol_t *cols = colsof(kb);
  for (int32_t i = 0; i < kb->ncols; ++i) {
    const hs_keycol_t &c = cols[i];
    // Eight bytes are enough because addcol refuses longer numeric columns.
    uint8_t buf[8];
    if (c.type == HS_KB_NUM) {
      std::memcpy(buf, kf, static_cast<size_t>(c.length));
      if (c.descending) {
        for (int32_t k = 0; k < c.length; ++k) buf[k] = static_cast<uint8_t>(~buf[k]);
      }
      hsdkeyinv(buf, c.length);
      double v;
      hsnumexp(buf, c.length, &v);
      if (!hsismiss(v)) return 0;
    } else {
      for (int32_t k = 0; k < c.keylen; ++k) {
        uint8_t ch = c.descending ? static_cast<uint8_t>(~kf[k]) : kf[k];
        if (!allblank(kb, &ch, 1)) return 0;
      }
    }
    kf += c.keylen;
  }
  // A builder without columns also gets here and yields 1, whereas build reports 0 in *allmissing
  // for it.
  return 1;
}

void bound(const hs_keybld_t *kb, int which, void *keyp, int32_t len) {
  auto *key = static_cast<uint8_t *>(keyp);
  const uint8_t byte = which == 1 ? 0x00 : 0xFF;
  if (len <= 0) return;
  // Every part of the record gets the same byte: the columns (character ones through their encoding's fill),
  // the pads and the row id.
  std::memset(key, byte, static_cast<size_t>(len));
  const hs_keycol_t *cols = colsof(kb);
  int32_t pos = 0;
  for (int32_t i = 0; i < kb->ncols && pos < len; ++i) {
    const hs_keycol_t &c = cols[i];
    // len may end inside a column: with key lengths 8 and 10 and a len of 12, the second column
    // gets 4 bytes.
    int32_t n = c.keylen < len - pos ? c.keylen : len - pos;
    if (c.type == HS_KB_CHR) {
      if (kb->sm != nullptr) {
        kb->sm->ops->fill(kb->sm, which, key + pos, static_cast<size_t>(n));
      } else if (kb->target != nullptr) {
        kb->target->fill(kb->target, which, key + pos, static_cast<size_t>(n));
      }
    }
    pos += n;
  }
}

void bound_fixed(const hs_keybld_t *, int which, void *key, int32_t len) {
  if (len > 0) std::memset(key, which == 1 ? 0x00 : 0xFF, static_cast<size_t>(len));
}

}  // namespace

hs_rc_t hsiocbinit(hs_keybld_t *kb, hs_nlsenc_t *target, hs_nlsenc_t *source, const uint8_t *xlate, uint32_t flags,
                   int32_t rowbytes, int32_t maxcols) {
  if (kb == nullptr) return HSTRACE(HS_RC_INVALID);
  // Zeroing before the argument checks means a refused call leaves a zeroed builder, not stale
  // pointers.
  std::memset(kb, 0, sizeof *kb);
  if (maxcols < 1 || rowbytes < 0) return HSTRACE(HS_RC_INVALID);
  if (maxcols > 1) {
    kb->cols = static_cast<hs_keycol_t *>(hscalloc(static_cast<size_t>(maxcols), sizeof(hs_keycol_t)));
    if (kb->cols == nullptr) return HSTRACE(HS_RC_NOMEM);
  }
  kb->target = target;
  kb->source = source;
  kb->xlate = xlate;
  kb->flags = flags;
  kb->rowbytes = rowbytes;
  kb->maxcols = maxcols;
  kb->rowidoff = -1;
  kb->rowoff = -1;
  kb->destroy = destroy;
  kb->addcol = addcol;
  kb->finish = finish;
  kb->build = (flags & HS_KB_BUILD) ? build : build_unsupported;
  kb->allmiss = allmiss;
  kb->compare = compare;
  kb->bound = bound;
  // A target without a string-manipulation object is no error: sm is null then, and blanks,
  // allblank and bound fall back to the encoding's own routines.
  if (target != nullptr && target->getsm != nullptr && target->getsm(target, &kb->sm) != 0) kb->sm = nullptr;
  if (hsnlscmpenc(target, source)) {
    kb->nls = hsnlssess();
    if (kb->nls == nullptr || qvnlsops(kb->nls)->xcodercreate(kb->nls, source->encoding, target->encoding, &kb->xcoder) != 0 ||
        kb->xcoder == nullptr) {
      // The array has to be freed before the memset wipes the pointer to it.
      hsfree(kb->cols);
      std::memset(kb, 0, sizeof *kb);
      return HSTRACE(HS_RC_NOOBJECT);
    }
  }
  return 0;
}

hs_rc_t hskbbuildrows(const hs_keybld_t *kb, const void *rows, size_t rowlen, int64_t n, int64_t firstid, void *keys,
                      int64_t *index) {
  const auto *row = static_cast<const uint8_t *>(rows);
  const hs_keycol_t *cols = colsof(kb);
  // The fast loop must yield the same bytes as build. It therefore takes one to four ascending
  // 8-byte numeric columns, and needs a little-endian machine because it swaps the row id
  // unconditionally. The limit of four matches the size of off.
  bool whole = std::endian::native == std::endian::little && kb->build == build && kb->ncols > 0 &&
               kb->ncols <= 4;
  int32_t off[4] = {};
  for (int32_t i = 0; whole && i < kb->ncols; ++i) {
    whole = cols[i].type == HS_KB_NUM && cols[i].length == 8 && !cols[i].descending;
    off[i] = cols[i].offset;
  }
  if (!whole) {
    // Each successful build advances *index itself, so after an early return it counts the rows
    // built before the failing one.
    for (int64_t j = 0; j < n; ++j, row += rowlen)
      if (hs_rc_t rc = kb->build(kb, row, firstid + j, keys, index, nullptr); rc != 0) return rc;
    return 0;
  }
  // The record as the general build lays it out: the columns, the pads (zero), the row id, the row bytes.
  const int32_t reclen = kb->reclen, ncols = kb->ncols, keysum = kb->keysum, alignpad = kb->alignpad;
  const int32_t padat = kb->rowidoff == keysum ? keysum + 8 : keysum;
  const int32_t idat = kb->rowidoff, rowat = kb->rowbytes > 0 ? kb->rowoff : -1, endpad = kb->endpad;
  const bool hostid = (kb->flags & HS_KB_HOSTID) != 0;
  uint8_t *rec = static_cast<uint8_t *>(keys) + *index * reclen;
  for (int64_t j = 0; j < n; ++j, row += rowlen, rec += reclen) {
    for (int32_t i = 0; i < ncols; ++i) {
      uint64_t v;
      std::memcpy(&v, row + off[i], 8);
      v = hsdkey64(v);
      // Each column's key is 8 bytes here, so column i starts at 8 * i without adding up key
      // lengths.
      std::memcpy(rec + 8 * i, &v, 8);
    }
    if (alignpad > 0) std::memset(rec + padat, 0, static_cast<size_t>(alignpad));
    if (idat >= 0) {
      const uint64_t id = hostid ? static_cast<uint64_t>(firstid + j) : __builtin_bswap64(static_cast<uint64_t>(firstid + j));
      std::memcpy(rec + idat, &id, 8);
    }
    if (rowat >= 0) std::memcpy(rec + rowat, row, static_cast<size_t>(kb->rowbytes));
    if (endpad > 0) std::memset(rec + reclen - endpad, 0, static_cast<size_t>(endpad));
  }
  *index += n;
  return 0;
}

// The records already hold their keys: keylen compared bytes, with whatever follows starting at
// rowoff. Adding columns, finish and build are refused, and allmiss stays null, so it must not be
// called on such a builder.
void hsiterinit(hs_keybld_t *kb, int32_t keylen, int32_t reclen) {
  std::memset(kb, 0, sizeof *kb);
  kb->keysum = keylen;
  kb->cmplen = keylen;
  kb->reclen = reclen;
  kb->rowoff = keylen;
  kb->rowidoff = -1;
  kb->maxcols = 1;
  kb->ncols = 1;
  kb->flags = HS_KB_NUMERIC;
  kb->destroy = destroy_fixed;
  kb->addcol = addcol_unsupported;
  kb->finish = finish_unsupported;
  kb->build = build_unsupported;
  kb->unsupported = unsupported;
  kb->compare = compare;
  kb->bound = bound_fixed;
}

// Both kinds of builder pass this test as initialised. Putting another function into compare makes
// it 0, and the heapsorts then call that function for each comparison.
int hskbbytecmp(const hs_keybld_t *kb) { return kb != nullptr && kb->compare == compare ? 1 : 0; }
