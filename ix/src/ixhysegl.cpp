// Segment data and segment lists of a hybrid index: the run-length coder and expander of segment bitmaps
// (raw bitmaps, run-length pairs, row lists) and the readers of a key value's chain of segment-list blocks.
#include "ixhysegl.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "btutil2.h"
#include "hslog.h"
#include "ixfile.h"
#include "ixhyfmt.h"
#include "ixrowset.h"

int ixhysegexp(void *bitmap, int32_t bmlen, int32_t kind, const void *data, int64_t datalen, int64_t start, int zero) {
  auto *bm = static_cast<uint8_t *>(bitmap);
  const auto *in = static_cast<const uint8_t *>(data);
  if (bm == nullptr || bmlen < 0 || datalen < 0 || (datalen > 0 && in == nullptr)) return -1;
  switch (kind) {
    case 1:
      // A raw bitmap is exactly one bitmap long: a shorter one would be read past its end.
      if (datalen != bmlen) return -1;
      std::memcpy(bm, in, static_cast<size_t>(bmlen));
      return 0;
    case 3: {
      if (datalen % 8 != 0) return -1;
      if (!zero) std::memset(bm, 0, static_cast<size_t>(bmlen));
      auto *words = static_cast<uint32_t *>(bitmap);
      const int64_t bits = int64_t(bmlen) * 8;
      for (int64_t i = 0; i < datalen; i += 8) {
        int64_t row;
        std::memcpy(&row, in + i, 8);
        const int64_t o = row - start;
        if (row < 1 || o < 0 || o >= bits) return -1;
        words[o / 32] |= 0x80000000u >> (o % 32);
      }
      return 0;
    }
    case 2: {
      int64_t produced = 0, i = 0;
      bool fits = true;
      while (produced < bmlen && i + 1 < datalen) {
        const int64_t count = in[i];
        const uint8_t value = in[i + 1];
        if (produced + count > bmlen) {
          fits = false;
          break;
        }
        if (!(value == 0 && zero)) std::memset(bm + produced, value, static_cast<size_t>(count));
        produced += count;
        i += 2;
      }
      if (!zero) std::memset(bm + produced, 0, static_cast<size_t>(bmlen - produced));
      return fits && i == datalen ? 0 : -1;
    }
    default:
      return -1;
  }
}

// ---- the run-length coder ------------------------------------------------------------------------------

namespace {

// The runs of bytes p..end-1 of a bitmap whose non-zero bytes all lie in the 8-byte words `words` (ascending
// word numbers, `nwords` of them), coded after the `len` bytes already in `out`: each listed word's bytes
// are read once (the zero bytes of a word skipped at once), the zeros between words counted without being
// read. The same pairs as the byte-by-byte coder below: maximal runs, each in pieces of at most 255.
int32_t code_listed(const uint8_t *bm, uint8_t *out, int32_t limit, int32_t len, int64_t p, int64_t end,
                    const uint16_t *words, int32_t nwords, int32_t *status) {
  uint8_t rv = 0;  // the run being gathered: rn bytes of value rv, ending at pos
  int64_t rn = 0, pos = p;
  // n zero bytes that were not read: they end a run of another value. False when the code passes the limit.
  auto zeros = [&](int64_t n) {
    if (rv != 0) {
      if (!ixhyrlrun(out, limit, len, rn, rv)) return false;
      rv = 0;
      rn = 0;
    }
    rn += n;
    return true;
  };
  for (int32_t w = 0; w < nwords; ++w) {
    const int64_t w0 = static_cast<int64_t>(words[w]) * 8;
    if (w0 + 8 <= pos) continue;
    if (w0 >= end) break;
    const int64_t b0 = std::max(w0, pos), b1 = std::min(w0 + 8, end);
    if (b0 > pos && !zeros(b0 - pos)) return 0;  // zeros up to the word
    uint64_t x = 0;
    std::memcpy(&x, bm + w0, 8);
    for (int64_t b = b0; b < b1;) {
      const uint8_t v = bm[b];
      if (v == 0 && rv == 0 && std::endian::native == std::endian::little) {
        // The zero bytes from b on within the word, at once.
        const uint64_t rest = x >> (8 * (b - w0));
        const int64_t z = rest == 0 ? b1 - b : std::min<int64_t>(b1 - b, __builtin_ctzll(rest) / 8);
        rn += z;
        b += z;
        continue;
      }
      if (v == rv) {
        ++rn;
      } else {
        if (rn > 0 && !ixhyrlrun(out, limit, len, rn, rv)) return 0;
        rv = v;
        rn = 1;
      }
      ++b;
    }
    pos = b1;
  }
  // Zeros to the end (none when the end is the last non-zero byte and every such byte lies in a listed word).
  if (end > pos && !zeros(end - pos)) return 0;
  if (rn > 0 && !ixhyrlrun(out, limit, len, rn, rv)) return 0;
  *status = 2;
  return len;
}

// The coder over a bitmap whose non-zero bytes all lie in the 8-byte words `words` (ascending word numbers,
// `nwords` of them; null: anywhere): zero runs are skipped over the listed words only.
int32_t rlenc(const uint32_t *bitmap, uint8_t *out, int32_t limit, int64_t start, int64_t lowest, int64_t highest,
              const uint16_t *words, int32_t nwords, int32_t *status) {
  *status = 1;
  if (bitmap == nullptr || out == nullptr || limit < 0) return 0;
  if (lowest == 0 || highest == 0) {
    int64_t count = 0;
    if (ixbitcnt(bitmap, limit, start, &count, &lowest, &highest) != 0 || count == 0) return 0;
  }
  if (lowest < start || highest < lowest) {
    ixassert(__FILE__, __LINE__);
    return 0;
  }
  const auto *bm = reinterpret_cast<const uint8_t *>(bitmap);
  int64_t p = (lowest - start) / 8 / 4 * 4;
  int64_t end = ((highest - start) / 8 + 1 + 3) / 4 * 4;
  while (p < end && bm[p] == 0) ++p;
  while (end > p && bm[end - 1] == 0) --end;
  int32_t len = 0;
  // The leading zeros, while the output has room; a lack of room shows at the first run below.
  for (int64_t n = p; n > 0 && len + 2 <= limit; n -= 255) {
    out[len] = static_cast<uint8_t>(std::min<int64_t>(n, 255));
    out[len + 1] = 0;
    len += 2;
  }
  if (p > 0 && (p + 254) / 255 * 2 > len) return 0;
  if (words != nullptr) return code_listed(bm, out, limit, len, p, end, words, nwords, status);
  while (p < end) {
    if (len + 2 > limit) return 0;
    const uint8_t v = bm[p];
    int64_t q = p + 1;
    if (v != 0) {
      while (q < end && bm[q] == v) ++q;
    } else {
      // To the next non-zero byte, eight bytes at a time where aligned.
      q = p;
      while (q < end) {
        if constexpr (std::endian::native == std::endian::little) {
          if (q % 8 == 0 && q + 8 <= end) {
            uint64_t w;
            std::memcpy(&w, bm + q, 8);
            if (w == 0) {
              q += 8;
              continue;
            }
            q += __builtin_ctzll(w) / 8;
            break;
          }
        }
        if (bm[q] != 0) break;
        ++q;
      }
    }
    if (!ixhyrlrun(out, limit, len, q - p, v)) return 0;
    p = q;
  }
  *status = 2;
  return len;
}

}  // namespace

int32_t ixhyrlenc(const uint32_t *bitmap, uint8_t *out, int32_t limit, int64_t start, int64_t lowest,
                  int64_t highest, int32_t *status) {
  return rlenc(bitmap, out, limit, start, lowest, highest, nullptr, 0, status);
}

int32_t ixhyrlencw(const uint32_t *bitmap, uint8_t *out, int32_t limit, int64_t start, int64_t lowest,
                   int64_t highest, const uint16_t *words, int32_t nwords, int32_t *status) {
  return rlenc(bitmap, out, limit, start, lowest, highest, nwords < 0 ? nullptr : words, nwords, status);
}

bool ixhyrlword(ix_rlstate_t *st, int64_t at, uint32_t bits) {
  auto take = [st](int64_t b, uint8_t v) {
    if (b == st->pos && v == st->rv) {
      ++st->rn;
    } else {
      if (st->rn > 0 && !ixhyrlrun(st->out, st->limit, st->len, st->rn, st->rv)) return false;
      if (b > st->pos && !ixhyrlrun(st->out, st->limit, st->len, b - st->pos, 0)) return false;
      st->rv = v;
      st->rn = 1;
    }
    st->pos = b + 1;
    return true;
  };
  if constexpr (std::endian::native == std::endian::little) {
    for (uint32_t x = bits; x != 0;) {
      const int j = __builtin_ctz(x) / 8;
      if (!take(at + j, static_cast<uint8_t>(x >> (8 * j)))) return false;
      x &= ~(0xffu << (8 * j));
    }
  } else {
    uint8_t b[4];
    std::memcpy(b, &bits, 4);
    for (int j = 0; j < 4; ++j)
      if (b[j] != 0 && !take(at + j, b[j])) return false;
  }
  return true;
}

int32_t ixhyrlrows(const int64_t *rows, int32_t n, uint8_t *out, int32_t limit, int64_t start, int32_t *status) {
  *status = 1;
  if (rows == nullptr || n < 1 || out == nullptr || limit < 0) return 0;
  ix_rlrows_t code(out, limit);
  for (int32_t i = 0; i < n; ++i)
    if (!code.add(rows[i] - start)) return 0;
  return code.finish(status);
}

// ---- the list readers ----------------------------------------------------------------------------------

namespace {

hs_rc_t short_read(const char *what, int64_t at) {
  hslog("ixhysegl: a short read of %s at offset %lld\n", what, static_cast<long long>(at));
  return IX_RC_SHORT;
}

// Reads n entries at `off` in pieces a single read can take.
hs_rc_t read_entries(da_ixh_t *file, int64_t off, ix_slent_t *ents, int64_t n) {
  constexpr int64_t kPiece = 1 << 20;
  for (int64_t i = 0; i < n; i += kPiece) {
    const int64_t k = std::min(kPiece, n - i);
    const auto bytes = static_cast<int32_t>(k * int64_t(sizeof(ix_slent_t)));
    if (ixfread(file, ents + i, bytes, off + i * int64_t(sizeof(ix_slent_t))) != bytes)
      return short_read("segment-list entries", off);
  }
  return 0;
}

// The one entry of an inline value.
ix_slent_t inline_entry(const ix_hyval_t *v) {
  ix_slent_t e{};
  e.word = v->word & ~(IX_HY_INLINE | IX_HY_ROOM);
  if (ixhykindof(v->word) == IX_SEG_ONE) {
    e.len = v->rows;
  } else {
    e.len = v->nent;
    e.off = v->off;
  }
  return e;
}

bool is_inline(const ix_hyval_t *v) { return !ixhyisempty(*v) && (v->word & IX_HY_INLINE) != 0; }

}  // namespace

hs_rc_t ixhyslblk(da_ixh_t *file, const ix_hyshape_t *shape, int64_t link, ix_slblk_t *out, int64_t *entoff,
                  int64_t *blkoff) {
  if (link == 0) return -1;
  if (ixfread(file, out, sizeof(ix_slblk_t), link) != static_cast<int32_t>(sizeof(ix_slblk_t)))
    return short_read("a segment-list block", link);
  const hs_rc_t rc = ixhyblkchk(out, nullptr, link, shape);
  if (rc != 0) return rc;
  if (entoff != nullptr) *entoff = link + static_cast<int64_t>(sizeof(ix_slblk_t));
  if (blkoff != nullptr) *blkoff = link;
  return 0;
}

hs_rc_t ixhyslrdinto(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, int64_t cap,
                     ix_slent_t *ents, int64_t *count) {
  *count = 0;
  hs_rc_t rc = ixhyvalchk(v, shape);
  if (rc != 0) return rc;
  if (ixhyisempty(*v)) return 0;
  if (is_inline(v)) {
    if (cap < 1) return IX_RC_NOMEM;
    ents[0] = inline_entry(v);
    *count = 1;
    return 0;
  }
  const int64_t total = v->nent;
  if (cap < total) return IX_RC_NOMEM;
  // Newest block first: each block's entries go just below those of the newer one.
  int64_t r = total, at = static_cast<int64_t>(v->off);
  int64_t above = IX_HY_MAXSEG + 1;  // the first segment of the newer block
  while (at != 0) {
    ix_slblk_t b;
    int64_t eo = 0;
    if ((rc = ixhyslblk(file, shape, at, &b, &eo, nullptr)) != 0) return rc;
    if (b.count > r || static_cast<int64_t>(b.last) >= above) {
      hslog("ixhysegl: the block at offset %lld holds more entries than its value counts or overlaps a newer one\n",
            static_cast<long long>(at));
      return IX_RC_DAMAGED;
    }
    ix_slent_t *dst = ents + (r - b.count);
    if ((rc = read_entries(file, eo, dst, b.count)) != 0) return rc;
    if ((rc = ixhyblkchk(&b, dst, at, shape)) != 0) return rc;
    r -= b.count;
    above = b.first;
    at = static_cast<int64_t>(b.link);
  }
  if (r != 0) {
    hslog("ixhysegl: a list of %lld entries holds %lld\n", static_cast<long long>(total),
          static_cast<long long>(total - r));
    return IX_RC_DAMAGED;
  }
  *count = total;
  return 0;
}

hs_rc_t ixhyslrd(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, int64_t *count,
                 ix_slent_t **ents) {
  *count = 0;
  *ents = nullptr;
  const hs_rc_t rc = ixhyvalchk(v, shape);
  if (rc != 0) return rc;
  if (ixhyisempty(*v)) return 0;
  const int64_t n = is_inline(v) ? 1 : v->nent;
  auto *a = new (std::nothrow) ix_slent_t[static_cast<size_t>(n)];
  if (a == nullptr) return IX_RC_NOMEM;
  const hs_rc_t r = ixhyslrdinto(file, shape, v, n, a, count);
  if (r != 0) {
    delete[] a;
    return r;
  }
  *ents = a;
  return 0;
}

hs_rc_t ixhyslfind(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, int64_t seg, ix_slent_t *out) {
  hs_rc_t rc = ixhyvalchk(v, shape);
  if (rc != 0) return rc;
  if (ixhyisempty(*v)) return -1;
  if (is_inline(v)) {
    if (ixhysegof(v->word) != seg) return -1;
    *out = inline_entry(v);
    return 0;
  }
  int64_t at = static_cast<int64_t>(v->off);
  while (at != 0) {
    ix_slblk_t b;
    int64_t eo = 0;
    // A block that cannot be read whole is damage, never an absent segment: the list's rows are unknown.
    if ((rc = ixhyslblk(file, shape, at, &b, &eo, nullptr)) != 0) return rc;
    if (static_cast<int64_t>(b.first) > seg) {
      at = static_cast<int64_t>(b.link);
      continue;
    }
    if (seg > static_cast<int64_t>(b.last)) return -1;
    ix_slent_t *ents = new (std::nothrow) ix_slent_t[b.count];
    if (ents == nullptr) return IX_RC_NOMEM;
    rc = read_entries(file, eo, ents, b.count);
    if (rc == 0) rc = ixhyblkchk(&b, ents, at, shape);
    if (rc == 0) {
      const ix_slent_t *e = std::lower_bound(ents, ents + b.count, seg, [](const ix_slent_t &x, int64_t s) {
        return ixhysegof(x.word) < s;
      });
      rc = -1;
      if (e != ents + b.count && ixhysegof(e->word) == seg) {
        *out = *e;
        rc = 0;
      }
    }
    delete[] ents;
    return rc;
  }
  return -1;
}

hs_rc_t ixhyslrange(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, int64_t *lo, int64_t *hi) {
  hs_rc_t rc = ixhyvalchk(v, shape);
  if (rc != 0) return rc;
  if (ixhyisempty(*v)) return IX_RC_UNSUPP;
  if (is_inline(v)) {
    *lo = *hi = ixhysegof(v->word);
    return 0;
  }
  int64_t at = static_cast<int64_t>(v->off), above = IX_HY_MAXSEG + 1, blocks = 0;
  while (at != 0) {
    ix_slblk_t b;
    if ((rc = ixhyslblk(file, shape, at, &b, nullptr, nullptr)) != 0) return rc;
    // Each block holds at least one entry, so a list has no more blocks than the value counts entries.
    if (static_cast<int64_t>(b.last) >= above || ++blocks > static_cast<int64_t>(v->nent)) {
      hslog("ixhysegl: the block at offset %lld overlaps a newer one\n", static_cast<long long>(at));
      return IX_RC_DAMAGED;
    }
    if (blocks == 1) *hi = b.last;
    *lo = b.first;
    above = b.first;
    at = static_cast<int64_t>(b.link);
  }
  return 0;
}

void ixhyslent(int64_t segsize, const ix_slent_t *e, ix_segnode_t *out) {
  out->bitmap = nullptr;
  out->next = nullptr;
  out->bytes = 0;
  out->offset = static_cast<int64_t>(e->off);
  out->length = static_cast<int64_t>(e->len);
  out->start = ixhysegof(e->word) * segsize + 1;
  out->kind = ixhykindof(e->word);
}
