// Applying user formats and informats: the value (as its order-preserving key) or the text is looked up
// among the loaded format's ranges and single values, linearly or by halving as loading found them sorted,
// and the label found (text, picture, reference to another format), the OTHER label or a default rendering
// is written in the requested width. Informats read a text into a value the same way. The loaded format is
// only read here; nothing is allocated per value.
#include <cmath>
#include <cstring>

#include "wzchar.h"
#include "wznum.h"
#include "wzpicfmt.h"
#include "xfload.h"
#include "zbtext.h"

namespace {

constexpr int32_t kWork = 200;  // the informats' work area

int16_t rd16(const unsigned char *p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// An 8-byte big-endian key as an unsigned integer, so that keys compare as numbers.
uint64_t key_at(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// The order-preserving key of a double: positive values with the sign bit set, negative ones inverted
// (missing values, whose top bits are all ones, sort below every number by their class).
uint64_t key_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return (b >> 63) != 0 ? ~b : b | 0x8000000000000000ull;
}

const uint64_t kKeyLowest = key_of(-HUGE_VAL);
const uint64_t kKeyHighest = key_of(HUGE_VAL);

// Where a key lies against one record: -1 below it, 1 above it, 0 inside (before exclusions).
int num_side(const unsigned char *r, uint64_t k) {
  if (r[0] == 2) {
    uint64_t v = key_at(r + 16);
    return k < v ? -1 : (k > v ? 1 : 0);
  }
  uint64_t lo = (r[1] & 0x01) ? kKeyLowest : key_at(r + 32);
  uint64_t hi = (r[1] & 0x02) ? kKeyHighest : key_at(r + 40);
  if (r[0] != 1) return 1;
  return k < lo ? -1 : (k > hi ? 1 : 0);
}

// The exclusions of a range: -1 an excluded start equals the key, 1 an excluded end does, 0 neither.
int num_excl(const unsigned char *r, uint64_t k) {
  if (r[0] != 1) return 0;
  if ((r[1] & 0x04) && k == key_at(r + 16)) return -1;
  if ((r[1] & 0x08) && k == key_at(r + 24)) return 1;
  return 0;
}

bool num_match(const unsigned char *r, uint64_t k) {
  if (r[0] != 1 && r[0] != 2) return false;
  return num_side(r, k) == 0 && num_excl(r, k) == 0;
}

// The start and end texts of a character record.
void chr_bounds(const unsigned char *r, const char **s, int32_t *sn, const char **e, int32_t *en) {
  const char *base = reinterpret_cast<const char *>(r);
  switch (r[0]) {
    case 3: *s = *e = base + 17; *sn = *en = rd16(r + 2); break;
    case 4: *s = base + 16; *sn = rd16(r + 2); *e = base + 16 + *sn; *en = rd16(r + 4); break;
    case 10: *s = *e = base + 16; *sn = *en = 16; break;
    default: *s = base + 16; *sn = 16; *e = base + 32; *en = 16; break;  // 11
  }
}

bool chr_single(const unsigned char *r) { return r[0] == 3 || r[0] == 10; }

int chr_side(const unsigned char *r, const char *t, int32_t n) {
  const char *s, *e;
  int32_t sn, en;
  chr_bounds(r, &s, &sn, &e, &en);
  // A range whose start is LOW (end is HIGH) has no lower (upper) bound.
  const unsigned char open = (r[0] == 4 || r[0] == 11) ? r[1] : 0;
  if (!(open & 0x01) && zbcmp(t, n, s, sn) < 0) return -1;
  if (!(open & 0x02) && zbcmp(t, n, e, en) > 0) return 1;
  return 0;
}

int chr_excl(const unsigned char *r, const char *t, int32_t n) {
  if (chr_single(r)) return 0;
  const char *s, *e;
  int32_t sn, en;
  chr_bounds(r, &s, &sn, &e, &en);
  if ((r[1] & 0x04) && zbcmp(t, n, s, sn) == 0) return -1;
  if ((r[1] & 0x08) && zbcmp(t, n, e, en) == 0) return 1;
  return 0;
}

bool chr_match(const unsigned char *r, const char *t, int32_t n) {
  if (r[0] != 3 && r[0] != 4 && r[0] != 10 && r[0] != 11) return false;
  return chr_side(r, t, n) == 0 && chr_excl(r, t, n) == 0;
}

// The search by halving over ranges[0..n): side and exclusion tests of the key's kind; a candidate whose
// excluded start (end) equals the key gives way to the record before (after) it, which must match in full.
template <typename Side, typename Excl, typename Full>
const unsigned char *halving(unsigned char *const *ranges, int64_t n, Side side, Excl excl, Full full) {
  int64_t lo = 1, hi = n;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const unsigned char *r = ranges[mid - 1];
    const int s = side(r);
    if (s < 0) {
      hi = mid - 1;
    } else if (s > 0) {
      lo = mid + 1;
    } else {
      const int x = excl(r);
      if (x == 0) return r;
      const int64_t nb = mid + x;  // the neighbour
      if (nb < 1 || nb > n) return nullptr;
      return full(ranges[nb - 1]) ? ranges[nb - 1] : nullptr;
    }
  }
  return nullptr;
}

const unsigned char *num_linear(unsigned char *const *ranges, int64_t n, uint64_t k) {
  for (int64_t i = 0; i < n; i++)
    if (num_match(ranges[i], k)) return ranges[i];
  return nullptr;
}

// The same search over the format's array of bounds (lower key, upper key, label, exclusions): one
// contiguous read per probe; the record itself only for a candidate with exclusions. The label found.
const unsigned char *num_bounds(const xf_ufmt_t *f, uint64_t k, bool *matched) {
  const int64_t n = f->nranges;
  const uint64_t *los = f->bounds, *his = f->bounds + n, *lbl = f->bounds + 2 * n, *exc = f->bounds + 3 * n;
  int64_t lo = 1, hi = n;
  *matched = false;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) >> 1;
    const bool below = k < los[mid - 1], above = k > his[mid - 1];
    // The window moves without a branch (conditional moves); only the match leaves the loop.
    hi = below ? mid - 1 : hi;
    lo = above ? mid + 1 : lo;
    if (!(below | above)) {
      int64_t at = mid;
      if (exc[mid - 1] != 0) {
        const int x = num_excl(f->ranges[mid - 1], k);
        if (x != 0) {
          at = mid + x;
          if (at < 1 || at > n || !num_match(f->ranges[at - 1], k)) return nullptr;
        }
      }
      *matched = true;
      const unsigned char *l;
      std::memcpy(&l, &lbl[at - 1], sizeof l);
      return l;
    }
  }
  return nullptr;
}

const unsigned char *num_halving(unsigned char *const *ranges, int64_t n, uint64_t k) {
  return halving(
      ranges, n, [k](const unsigned char *r) { return num_side(r, k); },
      [k](const unsigned char *r) { return num_excl(r, k); },
      [k](const unsigned char *r) { return num_match(r, k); });
}

const unsigned char *chr_linear(unsigned char *const *ranges, int64_t n, const char *t, int32_t len) {
  for (int64_t i = 0; i < n; i++)
    if (chr_match(ranges[i], t, len)) return ranges[i];
  return nullptr;
}

const unsigned char *chr_halving(unsigned char *const *ranges, int64_t n, const char *t, int32_t len) {
  return halving(
      ranges, n, [t, len](const unsigned char *r) { return chr_side(r, t, len); },
      [t, len](const unsigned char *r) { return chr_excl(r, t, len); },
      [t, len](const unsigned char *r) { return chr_match(r, t, len); });
}

const unsigned char *label_of(const unsigned char *range) { return range != nullptr ? xflabel(range) : nullptr; }

const unsigned char *other_label(const xf_ufmt_t *f) {
  const unsigned char *p;
  std::memcpy(&p, f->hdr->rec + XFH_OTHERLBL, sizeof p);
  return p;
}

// A text cut or blank filled to w.
void put_text(char *out, int32_t w, const char *t, int32_t n) {
  if (w <= 0) return;
  if (n < 0) n = 0;
  const int32_t k = n < w ? n : w;
  std::memcpy(out, t, static_cast<size_t>(k));
  std::memset(out + k, ' ', static_cast<size_t>(w - k));
}

// Applies a reference label's format to the input in at most w positions, the rest blank.
int apply_reference(void *ctx, const unsigned char *l, const void *in, int32_t inlen, int32_t w, char *out) {
  int64_t code;
  std::memcpy(&code, l + 8, 8);
  int32_t lw = rd16(l + 2);
  if (lw < 0) lw = -lw;
  if (lw > w) lw = w;  // never past the requested width
  const int r = xffmt(ctx, in, inlen, lw, l[1], out, 0, code);
  if (w > lw) std::memset(out + lw, ' ', static_cast<size_t>(w - lw));
  return r;
}

// The result of a format routine from the label found.
int result_num(void *ctx, const xf_ufmt_t *f, const unsigned char *l, double v, int32_t w, int32_t d, char *out) {
  if (l == nullptr) l = other_label(f);
  if (l == nullptr) {
    // The F format, best fit when no decimals were given, at most 32 positions.
    int32_t fw = w;
    if (fw > 32) {
      std::memset(out, ' ', static_cast<size_t>(w - 32));
      out += w - 32;
      fw = 32;
    }
    return wzfmtf(&v, fw, d == 0 ? 99 : d, out);
  }
  switch (l[0]) {
    case 6: put_text(out, w, reinterpret_cast<const char *>(l + 4), rd16(l + 2)); return 0;
    case 8: wzpicfmt(&v, w, out, l, f->hdr->rec[XFH_PICROUND]); return 0;
    case 9: apply_reference(ctx, l, &v, 8, w, out); return 0;
    default: std::memset(out, ' ', static_cast<size_t>(w)); return 0;
  }
}

int result_chr(void *ctx, const xf_ufmt_t *f, const unsigned char *l, const char *t, int32_t n, int32_t w,
               char *out) {
  if (l == nullptr) l = other_label(f);
  if (l == nullptr) {
    put_text(out, w, t, n);
    return 0;
  }
  switch (l[0]) {
    case 6: put_text(out, w, reinterpret_cast<const char *>(l + 4), rd16(l + 2)); return 0;
    case 9: apply_reference(ctx, l, t, n, w, out); return 0;
    default: std::memset(out, ' ', static_cast<size_t>(w)); return 0;
  }
}

double widen(const void *input, int32_t len) {
  unsigned char b[8] = {};
  const int32_t n = len > 8 ? 8 : (len < 0 ? 0 : len);
  if (input != nullptr && n > 0) std::memcpy(b + 8 - n, input, static_cast<size_t>(n));
  double v;
  std::memcpy(&v, b, 8);
  return v;
}

}  // namespace

// The fifteen routines: numeric formats (linear, single values, ranges, both), character formats with texts
// of any length and with 16-character values, and the two informats with their searches.
int xfunlin(void *ctx, const double *v, int32_t w, int32_t d, char *out, const xf_ufmt_t *f) {
  return result_num(ctx, f, label_of(num_linear(f->ranges, f->nranges, key_of(*v))), *v, w, d, out);
}
// The label of the sorted search (null when no range matched or the range has none).
static const unsigned char *num_sorted_label(const xf_ufmt_t *f, uint64_t k) {
  bool matched;
  if (f->bounds != nullptr) return num_bounds(f, k, &matched);
  return label_of(num_halving(f->ranges, f->nranges, k));
}
int xfunval(void *ctx, const double *v, int32_t w, int32_t d, char *out, const xf_ufmt_t *f) {
  return result_num(ctx, f, num_sorted_label(f, key_of(*v)), *v, w, d, out);
}
int xfunrng(void *ctx, const double *v, int32_t w, int32_t d, char *out, const xf_ufmt_t *f) {
  return result_num(ctx, f, num_sorted_label(f, key_of(*v)), *v, w, d, out);
}
int xfunmix(void *ctx, const double *v, int32_t w, int32_t d, char *out, const xf_ufmt_t *f) {
  return result_num(ctx, f, num_sorted_label(f, key_of(*v)), *v, w, d, out);
}
int xfuclin(void *ctx, const char *t, int32_t n, int32_t w, int32_t, char *out, const xf_ufmt_t *f) {
  return result_chr(ctx, f, label_of(chr_linear(f->ranges, f->nranges, t, n)), t, n, w, out);
}
int xfuclval(void *ctx, const char *t, int32_t n, int32_t w, int32_t, char *out, const xf_ufmt_t *f) {
  return result_chr(ctx, f, label_of(chr_halving(f->ranges, f->nranges, t, n)), t, n, w, out);
}
int xfuclrng(void *ctx, const char *t, int32_t n, int32_t w, int32_t, char *out, const xf_ufmt_t *f) {
  return result_chr(ctx, f, label_of(chr_halving(f->ranges, f->nranges, t, n)), t, n, w, out);
}
int xfuclmix(void *ctx, const char *t, int32_t n, int32_t w, int32_t, char *out, const xf_ufmt_t *f) {
  return result_chr(ctx, f, label_of(chr_halving(f->ranges, f->nranges, t, n)), t, n, w, out);
}
int xfucsval(void *ctx, const char *t, int32_t n, int32_t w, int32_t, char *out, const xf_ufmt_t *f) {
  return result_chr(ctx, f, label_of(chr_halving(f->ranges, f->nranges, t, n)), t, n, w, out);
}
int xfucsrng(void *ctx, const char *t, int32_t n, int32_t w, int32_t, char *out, const xf_ufmt_t *f) {
  return result_chr(ctx, f, label_of(chr_halving(f->ranges, f->nranges, t, n)), t, n, w, out);
}
int xfucsmix(void *ctx, const char *t, int32_t n, int32_t w, int32_t, char *out, const xf_ufmt_t *f) {
  return result_chr(ctx, f, label_of(chr_halving(f->ranges, f->nranges, t, n)), t, n, w, out);
}

// The informat search: the label found (or the OTHER label), or null.
const unsigned char *xfuinsrch(const xf_ufmt_t *f, const char *t, int32_t n) {
  const bool sorted = f->hdr->rec[XFH_SORTED] != 0;
  const unsigned char *r = nullptr;
  if (f->hdr->rec[XFH_NUMINPUT] != 0) {
    // A number is matched against the numeric ranges; any other text only against the further ranges.
    double v;
    if (wzifmn(t, n, 0, &v) == 0) {
      const uint64_t k = key_of(v);
      r = sorted ? num_halving(f->ranges, f->nranges, k) : num_linear(f->ranges, f->nranges, k);
    }
  } else {
    r = sorted ? chr_halving(f->ranges, f->nranges, t, n) : chr_linear(f->ranges, f->nranges, t, n);
  }
  if (r == nullptr && f->nfurther > 0) r = chr_linear(f->ranges + f->nranges, f->nfurther, t, n);
  if (r != nullptr) return xflabel(r) != nullptr ? xflabel(r) : other_label(f);
  return other_label(f);
}
const unsigned char *xfuicsrch(const xf_ufmt_t *f, const char *t, int32_t n) { return xfuinsrch(f, t, n); }

namespace {

// The work text of an informat: at most 200 characters, upper-cased and left-justified as the header asks.
int32_t work_text(const xf_ufmt_t *f, const char *in, int32_t len, char *work) {
  int32_t n = len < 0 ? 0 : (len > kWork ? kWork : len);
  if (in != nullptr && n > 0) std::memcpy(work, in, static_cast<size_t>(n));
  if (f->hdr->rec[XFH_UPCASE] != 0) zupcase(work, n);
  if (f->hdr->rec[XFH_JUST] != 0 && n > 0) zjustify(work, n, 'L');
  return n;
}

// The label's result: 0 applied, 1 fall back to the standard informat, 2 fail.
int informat_label(void *ctx, const unsigned char *l, const char *work, int32_t n, int32_t w, int32_t d, char *out,
                   bool numeric) {
  if (l == nullptr) return 1;
  switch (l[0]) {
    case 5:
      if (l[1] == 1 || l[1] == 2) return l[1];
      // The 8-byte value goes into the output as far as it reaches: a character informat's is w bytes.
      if (numeric) {
        std::memcpy(out, l + 2, 8);
      } else {
        put_text(out, w, reinterpret_cast<const char *>(l + 2), 8);
      }
      return 0;
    case 7:
      if (l[1] == 1 || l[1] == 2) return l[1];
      put_text(out, numeric ? 8 : w, reinterpret_cast<const char *>(l + 4), rd16(l + 2));
      return 0;
    case 9: {
      int64_t code;
      std::memcpy(&code, l + 8, 8);
      int32_t lw = numeric ? 8 : rd16(l + 2);
      if (lw < 0) lw = -lw;
      const int32_t room = numeric ? 8 : w;
      if (lw > room) lw = room;
      const int r = xffmt(ctx, work, n, lw, l[1], out, 0, code);
      if (!numeric && room > lw) std::memset(out + lw, ' ', static_cast<size_t>(room - lw));
      (void)d;
      return r == 1 ? 2 : 0;
    }
    default: return 0;
  }
}

}  // namespace

int xfuinum(void *ctx, const char *t, int32_t n, int32_t d, char *out, const xf_ufmt_t *f) {
  char work[kWork];
  const int32_t wn = work_text(f, t, n, work);
  const unsigned char *l = xfuinsrch(f, work, wn);
  const int r = informat_label(ctx, l, work, wn, 8, d, out, true);
  if (r == 0) return 0;
  double v = wzmissval('.');
  int rc = r == 2 ? 1 : r;
  if (r == 1) rc = wzifmn(t, n, d, &v);
  std::memcpy(out, &v, 8);
  return rc;
}

int xfuichr(void *ctx, const char *t, int32_t n, int32_t w, int32_t d, char *out, const xf_ufmt_t *f) {
  char work[kWork];
  const int32_t wn = work_text(f, t, n, work);
  const unsigned char *l = xfuicsrch(f, work, wn);
  const int r = informat_label(ctx, l, work, wn, w, d, out, false);
  if (r == 0) return 0;
  if (r == 1) return wzcchar(t, n, w, d, out);
  return 1;
}

int xfuserfmt(void *ctx, const void *input, int32_t input_len, int32_t width, int32_t decimals, char *output,
              xf_ufmt_t *f, int) {
  if (f == nullptr || output == nullptr) return 1;
  const xf_ufhdr_t *h = f->hdr;
  const int16_t type = xfh16(h, XFH_TYPE);
  const bool sorted = h->rec[XFH_SORTED] != 0;
  const unsigned char mix = h->rec[XFH_MIX];
  const auto *t = static_cast<const char *>(input);
  switch (type) {
    case 1:
    case 2: {
      if (width <= 0) return 1;
      const double v = widen(input, input_len);
      if (!sorted) return xfunlin(ctx, &v, width, decimals, output, f);
      if (mix == 1) return xfunval(ctx, &v, width, decimals, output, f);
      if (mix == 2) return xfunrng(ctx, &v, width, decimals, output, f);
      return xfunmix(ctx, &v, width, decimals, output, f);
    }
    case 11: {
      if (width <= 0) return 1;
      if (t == nullptr) input_len = 0;
      const bool longv = h->rec[XFH_LONGVAL] != 0 || (xfh64(h, XFH_FLAGS) & 4) != 0;
      if (!sorted) return xfuclin(ctx, t, input_len, width, decimals, output, f);
      if (longv) {
        if (mix == 1) return xfuclval(ctx, t, input_len, width, decimals, output, f);
        if (mix == 2) return xfuclrng(ctx, t, input_len, width, decimals, output, f);
        return xfuclmix(ctx, t, input_len, width, decimals, output, f);
      }
      if (mix == 1) return xfucsval(ctx, t, input_len, width, decimals, output, f);
      if (mix == 2) return xfucsrng(ctx, t, input_len, width, decimals, output, f);
      return xfucsmix(ctx, t, input_len, width, decimals, output, f);
    }
    case 20: return xfuinum(ctx, t, t == nullptr ? 0 : input_len, decimals, output, f);
    case 30: return xfuichr(ctx, t, t == nullptr ? 0 : input_len, width, decimals, output, f);
    default: return 1;
  }
}
