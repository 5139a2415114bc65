// Summary accumulators: set-up and reset, adding rows and values (shifted sums, guarded against overflow),
// DISTINCT values through keyed work tables, and the finishing of the 17 statistics.
#include "sqxacc.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "hsutil.h"
#include "sqlaggrn.h"
#include "sqltprint.h"
#include "sqxdisp.h"
#include "xpprint.h"
#include "zprobt2.h"

namespace {

// Gathers counts, extremes and shifted sums row by row and turns them into summary statistics at
// the end. sqxaccinit has to run first with setup set, to allocate the accumulators and the
// DISTINCT tables; with setup 0 it only resets the accumulators. sqxaccadd feeds a row's values to
// sqxaccval, letting a DISTINCT value through only when its table has not seen it. sqxaccfin reads
// the accumulators without changing them and writes the results into st->outrec. sqxaccreset
// empties the DISTINCT tables and sqxaccfree deletes them.
constexpr int32_t kMsgRange = 500;
constexpr int32_t kMsgTabMake = 501;
constexpr int32_t kMsgTabPut = 502;
constexpr int32_t kMsgPrt = 503;
constexpr int32_t kMsgCode = 504;
constexpr int32_t kMsgTabClear = 505;
constexpr int32_t kMsgTabDrop = 506;

// The largest number whose square is still a number.
constexpr double kSqLimit = 1.3407807929943e154;
// The largest natural logarithm of a quotient that stays a number.
constexpr double kLogLimit = 709.782712893384;
// CSS below |mean| times this is rounding noise: taken as 0.
constexpr double kCssZero = 1.110223024625157e-13;

constexpr uint64_t kMissingBits = 0xffffd10000000000ull;  // the ordinary missing value

double missing() {
  // The pattern is a NaN and has to arrive bit for bit, so it is copied as bytes, not converted
  // from the integer.
  double d;
  std::memcpy(&d, &kMissingBits, 8);
  return d;
}

double readnum(const unsigned char *p, int32_t width) {
  double d = 0;
  if (width == 8)
    std::memcpy(&d, p, 8);
  else if (hsnumexp(p, width, &d) != 0)
    d = 0;
  return d;
}

bool allblank(const unsigned char *p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

// Running values start as missing, and the bits in first mark those that have not taken a value
// yet. sum has no such bit and starts at 0.
void resetone(sqx_acc_t *a, int32_t first) {
  const double m = missing();
  a->ovfl = 0;
  a->first = first;
  a->missext = 0;
  a->rows = a->nonmiss = a->nmiss = 0;
  a->max = a->min = a->n = a->shift = a->dev = a->sqdev = m;
  a->sum = 0;
  if (a->cmax != nullptr) std::memset(a->cmax, ' ', static_cast<size_t>(a->width));
  if (a->cmin != nullptr) std::memset(a->cmin, ' ', static_cast<size_t>(a->width));
}

hs_rc_t initarray(sql_stmtctx_t *ctx, const sqx_accitem_t *items, sqx_acc_t **accs, int32_t count,
                  int32_t setup, int32_t first) {
  if (setup != 0) {
    *accs = nullptr;
    if (count <= 0) return 0;
    auto *arr = static_cast<sqx_acc_t *>(
        sqlalloc(ctx, sizeof(sqx_acc_t) * static_cast<size_t>(count), SQL_ALLOC_NULLOK));
    if (arr == nullptr) return SQX_RC_NOMEM;
    for (int32_t i = 0; i < count; ++i) {
      sqx_acc_t &a = arr[i];
      a.offset = items[i].offset;
      a.rec = items[i].rec;
      a.width = items[i].width;
      a.type = items[i].type;
      a.stats = items[i].stats;
      // Both buffers are made even when one extreme is asked for, because sqxaccval tests cmax
      // alone and then updates both. Other items get no assignment here although resetone tests
      // the pointers, so sqlalloc has to return cleared memory.
      if (a.type == SQL_KIND_CHAR && (a.stats & (SQX_ACC_MAX | SQX_ACC_MIN)) != 0 && a.width > 0) {
        a.cmax = static_cast<unsigned char *>(sqlalloc(ctx, static_cast<size_t>(a.width), SQL_ALLOC_NULLOK));
        a.cmin = static_cast<unsigned char *>(sqlalloc(ctx, static_cast<size_t>(a.width), SQL_ALLOC_NULLOK));
        if (a.cmax == nullptr || a.cmin == nullptr) return SQX_RC_NOMEM;
      }
    }
    *accs = arr;
  }
  for (int32_t i = 0; i < count; ++i) resetone(&(*accs)[i], first);
  return 0;
}

// The spelling of an aggregate's code word for messages, without its trailing blanks.
void spelling(int32_t code, const char **name, int32_t *len) {
  const char *s = sqlaggrname(code);
  if (s == nullptr) s = "";
  int32_t n = static_cast<int32_t>(std::strlen(s));
  while (n > 0 && s[n - 1] == ' ') --n;
  *name = s;
  *len = n;
}

// Widths 1 to 7 store a shortened number; any other width, 0 included, writes eight bytes.
void putnum(unsigned char *out, int32_t width, double v) {
  if (width == 8 || width <= 0 || width > 8)
    std::memcpy(out, &v, 8);
  else
    hsnumtrunc(v, out, width);
}

// A quotient a / b (both non-zero) that would leave the range of numbers, by the logarithms.
bool quotout(double a, double b) {
  if (a == 0 || b == 0) return false;
  // Logarithms avoid forming the quotient itself: 1e200 / 1e-200 gives 460.5 + 460.5 = 921, above
  // the limit. The absolute value also catches quotients that are too small.
  return std::fabs(std::log(std::fabs(a)) - std::log(std::fabs(b))) > kLogLimit;
}

}  // namespace

hs_rc_t sqxaccinitp(sql_stmtctx_t *ctx, const sqx_accitem_t *items, sqx_acc_t **accs, int32_t count,
                    int32_t setup) {
  return initarray(ctx, items, accs, count, setup, SQX_ACC_FIRST);
}

hs_rc_t sqxaccinitd(sql_stmtctx_t *ctx, const sqx_accitem_t *items, sqx_acc_t **accs, int32_t count,
                    int32_t setup) {
  return initarray(ctx, items, accs, count, setup, SQX_ACC_FIRSTD);
}

void sqxaggdesc(const sqx_aggitem_t *items, sqx_aggdesc_t *descs, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    descs[i].code = items[i].code;
    descs[i].distinct = items[i].distinct != 0 ? 1 : 0;
    descs[i].index = items[i].index;
    descs[i].width = items[i].width;
    descs[i].outoff = items[i].outoff;
  }
}

// With setup 0 the DISTINCT tables keep their keys. A new group then counts its values afresh only
// if the group columns are part of the key (pergroup) or sqxaccreset has emptied the tables.
hs_rc_t sqxaccinit(sqx_summst_t *st, sqx_step_t *step, int32_t setup) {
  sql_stmtctx_t *ctx = st->ctx;
  if (setup != 0) {
    st->descs = nullptr;
    st->dents = nullptr;
    for (int32_t i = 0; i < st->naggs; ++i) {
      const sqx_aggitem_t &g = st->aggitems[i];
      // sqxaccfin uses the index without a further test, so a bad one has to be stopped here.
      if (g.index < 0 || g.index >= (g.distinct != 0 ? st->ndist : st->nplain)) return SQX_RC_BUG;
    }
    if (st->naggs > 0) {
      st->descs = static_cast<sqx_aggdesc_t *>(
          sqlalloc(ctx, sizeof(sqx_aggdesc_t) * static_cast<size_t>(st->naggs), SQL_ALLOC_NULLOK));
      if (st->descs == nullptr) return SQX_RC_NOMEM;
      sqxaggdesc(st->aggitems, st->descs, st->naggs);
    }
  }
  hs_rc_t rc = sqxaccinitp(ctx, st->plainitems, &st->accs, st->nplain, setup);
  if (rc == 0) rc = sqxaccinitd(ctx, st->distitems, &st->daccs, st->ndist, setup);
  if (rc != 0 || setup == 0 || st->ndist <= 0) return rc;

  int64_t glen = 0;
  if (st->pergroup != 0)
    for (int32_t k = 0; k < st->ngkeys; ++k) glen += st->gkeys[k].width;
  st->gkeylen = static_cast<int32_t>(glen);
  // The group part is rounded up to a multiple of 8: columns of 8 and 3 bytes give 11, rounded to
  // 16, so a value of width 8 starts at byte 16 and the key is 24 bytes long.
  const int64_t gpart = st->pergroup != 0 ? (glen + 7) / 8 * 8 : 0;
  st->dents = static_cast<sqx_dent_t *>(
      sqlalloc(ctx, sizeof(sqx_dent_t) * static_cast<size_t>(st->ndist), SQL_ALLOC_NULLOK));
  if (st->dents == nullptr) return SQX_RC_NOMEM;
  for (int32_t i = 0; i < st->ndist; ++i) {
    sqx_dent_t &e = st->dents[i];
    const int64_t keylen = gpart + st->daccs[i].width;
    e.tab = sqxdcre(ctx, keylen, 0, step != nullptr ? step->stepno : 0);
    if (e.tab == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgTabMake);
      return SQX_RC_FAIL;
    }
    e.keylen = static_cast<int32_t>(keylen);
    // Zero-filled: the padding between the group columns and the value stays 0.
    e.key = static_cast<unsigned char *>(sqlalloc(ctx, static_cast<size_t>(keylen > 0 ? keylen : 1),
                                                  SQL_ALLOC_NULLOK));
    if (e.key == nullptr) return SQX_RC_NOMEM;
  }
  return 0;
}

void sqxaccval(sqx_acc_t *a, int32_t type, int32_t stats, int32_t width, const unsigned char *value) {
  ++a->rows;
  if (type == SQL_KIND_CHAR) {
    if (allblank(value, width)) {
      ++a->nmiss;
      return;
    }
    ++a->nonmiss;
    if (a->cmax == nullptr) return;
    const size_t w = static_cast<size_t>(width);
    // For text the maximum's bit stands for both extremes. The first value has to replace the
    // blanks from resetone, or the minimum would stay blank against ordinary letters.
    if ((a->first & SQX_ACC_MAX) != 0) {
      std::memcpy(a->cmax, value, w);
      std::memcpy(a->cmin, value, w);
      a->first &= ~(SQX_ACC_MAX | SQX_ACC_MIN);
      return;
    }
    if (std::memcmp(value, a->cmax, w) > 0) std::memcpy(a->cmax, value, w);
    if (std::memcmp(value, a->cmin, w) < 0) std::memcpy(a->cmin, value, w);
    return;
  }

  const double x = readnum(value, width);
  if (hsismiss(x)) {
    ++a->nmiss;
    // Until a number is seen the extremes hold a missing value: the highest kind for the maximum, the lowest
    // for the minimum (the first seen of a kind stays).
    if ((stats & SQX_ACC_MAX) != 0 && (a->first & SQX_ACC_MAX) != 0 &&
        ((a->missext & SQX_ACC_MAX) == 0 || hsmisstyp(x) > hsmisstyp(a->max))) {
      a->max = x;
      a->missext |= SQX_ACC_MAX;
    }
    if ((stats & SQX_ACC_MIN) != 0 && (a->first & SQX_ACC_MIN) != 0 &&
        ((a->missext & SQX_ACC_MIN) == 0 || hsmisstyp(x) < hsmisstyp(a->min))) {
      a->min = x;
      a->missext |= SQX_ACC_MIN;
    }
    return;
  }

  ++a->nonmiss;
  const int32_t first = a->first;
  if ((stats & SQX_ACC_MAX) != 0) {
    // The bit is needed for correctness: max starts as a NaN, and x > NaN is false, so no number
    // could ever replace it.
    if ((first & SQX_ACC_MAX) != 0 || x > a->max) a->max = x;
    a->missext &= ~SQX_ACC_MAX;
  }
  if ((stats & SQX_ACC_MIN) != 0) {
    if ((first & SQX_ACC_MIN) != 0 || x < a->min) a->min = x;
    a->missext &= ~SQX_ACC_MIN;
  }
  if ((stats & SQX_ACC_CNT) != 0) a->n = (first & SQX_ACC_CNT) != 0 ? 1.0 : a->n + 1.0;
  if ((stats & (SQX_ACC_SHIFT | SQX_ACC_DEV | SQX_ACC_SQ)) != 0) {
    // The first number becomes the shift, and later ones add only their distance from it. The
    // values 10, 12 and 17 leave shift 10, dev 2 + 7 = 9, sqdev 4 + 49 = 53 and n 3.
    if ((first & SQX_ACC_SHIFT) != 0) {
      a->shift = x;
      a->dev = 0;
      a->sqdev = 0;
    } else {
      const double d = x - a->shift;
      if ((stats & SQX_ACC_DEV) != 0 && (a->ovfl & SQX_ACC_DEV) == 0) {
        const double t = a->dev + d;
        // On overflow the last good total stays, and the flag keeps later values from being added
        // to it.
        if (std::fabs(t) > DBL_MAX || std::isnan(t))
          a->ovfl |= SQX_ACC_DEV;
        else
          a->dev = t;
      }
      if ((stats & SQX_ACC_SQ) != 0 && (a->ovfl & SQX_ACC_SQ) == 0) {
        // Written as a negated test so that a NaN difference also counts as overflow.
        if (!(std::fabs(d) <= kSqLimit)) {
          a->ovfl |= SQX_ACC_SQ;
        } else {
          const double t = a->sqdev + d * d;
          if (t > DBL_MAX)
            a->ovfl |= SQX_ACC_SQ;
          else
            a->sqdev = t;
        }
      }
    }
  }
  // sqxaccfin takes only the overflow flag from this sum; its totals come from the shifted sums.
  if ((stats & SQX_ACC_SUM) != 0 && (a->ovfl & SQX_ACC_SUM) == 0) {
    const double t = a->sum + x;
    if (std::fabs(t) > DBL_MAX || std::isnan(t))
      a->ovfl |= SQX_ACC_SUM;
    else
      a->sum = t;
  }
  a->first = first & ~(SQX_ACC_MAX | SQX_ACC_MIN | SQX_ACC_CNT | SQX_ACC_SHIFT | SQX_ACC_DEV | SQX_ACC_SQ);
}

hs_rc_t sqxaccadd(sqx_summst_t *st) {
  unsigned char *const *recs = st->recs;
  for (int32_t i = 0; i < st->nplain; ++i) {
    sqx_acc_t *a = &st->accs[i];
    sqxaccval(a, a->type, a->stats, a->width, recs[a->rec] + a->offset);
  }
  for (int32_t i = 0; i < st->ndist; ++i) {
    sqx_acc_t *a = &st->daccs[i];
    sqx_dent_t &e = st->dents[i];
    const unsigned char *value = recs[a->rec] + a->offset;
    unsigned char *k = e.key;
    // The group columns lead the key, so a value already seen in one group is still new in the
    // next. The value itself fills the last bytes, after the padding.
    if (st->pergroup != 0) {
      const unsigned char *row = recs[1];
      for (int32_t c = 0; c < st->ngkeys; ++c) {
        const sqx_sortkey_t &g = st->gkeys[c];
        // Group values that are equal numbers make one key: 0 and -0 alike.
        if (g.type != SQL_KIND_CHAR && readnum(row + g.offset, g.width) == 0)
          std::memset(k, 0, static_cast<size_t>(g.width));
        else
          std::memcpy(k, row + g.offset, static_cast<size_t>(g.width));
        k += g.width;
      }
      k = e.key + (e.keylen - a->width);
    }
    if (a->type != SQL_KIND_CHAR && readnum(value, a->width) == 0)
      std::memset(k, 0, static_cast<size_t>(a->width));  // 0 and -0 are one value
    else
      std::memcpy(k, value, static_cast<size_t>(a->width));
    const int got = sqxdget(e.tab, e.key, nullptr);
    // The value is in the table already and is not counted again: 5, 5, 7 gives nonmiss 2. A
    // missing value goes the same way, so it adds to nmiss once.
    if (got == 0) continue;
    // -1 means not found, and only then is the key stored; any other answer is a failure.
    if (got != -1 || sqxdput(e.tab, e.key, nullptr) != 0) {
      xpmsg(SQL_MSGGROUP, kMsgTabPut);
      return SQX_RC_FAIL;
    }
    sqxaccval(a, a->type, a->stats, a->width, value);
  }
  return 0;
}

hs_rc_t sqxaccfin(sqx_summst_t *st) {
  const double miss = missing();
  for (int32_t i = 0; i < st->naggs; ++i) {
    const sqx_aggdesc_t &d = st->descs[i];
    const sqx_acc_t &a = d.distinct != 0 ? st->daccs[d.index] : st->accs[d.index];
    unsigned char *out = st->outrec + d.outoff;
    const int32_t code = d.code & 0xff;
    const char *name;
    int32_t namelen;
    // A result out of range is not fatal: the message goes out, the column becomes missing and the
    // remaining aggregates are still computed.
    auto range = [&]() {
      spelling(d.code, &name, &namelen);
      xpmsg(SQL_MSGGROUP, kMsgRange, namelen, name);
      putnum(out, d.width, miss);
    };
    const double N = static_cast<double>(a.nonmiss);
    // The shift stays missing until a number arrives, so this also covers items that do not track
    // it.
    const bool none = a.nonmiss == 0 || hsismiss(a.shift);
    const double s = a.shift, D = a.dev, Q = a.sqdev, n = a.n;
    switch (code) {
      case SQX_AGG_COUNTROWS:
        putnum(out, d.width, static_cast<double>(a.rows));
        continue;
      case SQX_AGG_N:
        putnum(out, d.width, N);
        continue;
      case SQX_AGG_NMISS:
        putnum(out, d.width, static_cast<double>(a.nmiss));
        continue;
      case SQX_AGG_SUMWGT:
        // With no number seen n is still missing, so this gives a missing value where N gives 0.
        putnum(out, d.width, n);
        continue;
      case SQX_AGG_MEAN:
      case SQX_AGG_SUM: {
        if (none) {
          putnum(out, d.width, miss);
        } else if ((a.ovfl & SQX_ACC_DEV) != 0) {
          range();
        } else if (code == SQX_AGG_MEAN) {
          putnum(out, d.width, s + D / n);  // the shift plus the mean deviation: no sum that overflows
        } else {
          const double f = D + s * n;
          if (std::fabs(f) > DBL_MAX || std::isnan(f))
            range();
          else
            putnum(out, d.width, f);
        }
        continue;
      }
      case SQX_AGG_MAX:
      case SQX_AGG_MIN: {
        if (a.type == SQL_KIND_CHAR) {
          const unsigned char *b = code == SQX_AGG_MAX ? a.cmax : a.cmin;
          const int32_t w = d.width;
          // If no text was seen, nothing is copied and the column is all blanks. Otherwise 8
          // stored bytes in a column of 12 get 4 blanks, and a narrower column cuts the text.
          const int32_t c = b == nullptr || (a.first & SQX_ACC_MAX) != 0 ? 0 : (w < a.width ? w : a.width);
          if (c > 0) std::memcpy(out, b, static_cast<size_t>(c));
          if (w > c) std::memset(out + c, ' ', static_cast<size_t>(w - c));
        } else {
          putnum(out, d.width, code == SQX_AGG_MAX ? a.max : a.min);
        }
        continue;
      }
      case SQX_AGG_RANGE: {
        if (hsismiss(a.min) || hsismiss(a.max)) {
          putnum(out, d.width, miss);
        } else {
          const double r = a.max - a.min;
          // Two valid extremes can lie too far apart: 1e308 and -1e308 differ by 2e308. The
          // difference is not negative, so one bound is enough.
          if (r > DBL_MAX)
            range();
          else
            putnum(out, d.width, r);
        }
        continue;
      }
      case SQX_AGG_STD:
      case SQX_AGG_VAR:
      case SQX_AGG_USS:
      case SQX_AGG_CSS:
      case SQX_AGG_CV:
      case SQX_AGG_STDERR:
      case SQX_AGG_T:
      case SQX_AGG_PRT:
        break;
      default:
        xpmsg(SQL_MSGGROUP, kMsgCode, d.code);
        return SQX_RC_BUG;
    }

    // The statistics built on the squares.
    if (none || ((code != SQX_AGG_USS && code != SQX_AGG_CSS) && a.nonmiss <= 1)) {
      putnum(out, d.width, miss);
      continue;
    }
    const double f = D + s * n;
    // These bounds keep products such as s * s, s * f and D * D representable.
    if ((a.ovfl & (SQX_ACC_DEV | SQX_ACC_SQ | SQX_ACC_SUM)) != 0 || !(std::fabs(s) <= kSqLimit) ||
        !(std::fabs(f) <= kSqLimit) || !(std::fabs(D) <= kSqLimit)) {
      range();
      continue;
    }
    const double mean = s + D / n;
    // Undoes the shift. For 10, 12 and 17, f is 9 + 30 = 39 and USS is 53 - 300 + 780 = 533, which
    // equals 100 + 144 + 289.
    const double uss = Q - s * s * n + 2 * s * f;
    // The corrected sum from the shifted sums themselves: the same as USS - f * f / n, without the
    // cancellation of two large numbers that would lose every digit of a small spread.
    double css = Q - D * D / n;
    // The same values give 53 - 81 / 3 = 26, which stays. A slightly negative result of rounding
    // also becomes 0 here, so the square root below does not turn into a NaN.
    if (css < std::fabs(mean) * kCssZero) css = 0;
    double v;
    if (code == SQX_AGG_USS) {
      v = uss;
    } else if (code == SQX_AGG_CSS) {
      v = css;
    } else {
      const double var = css / (N - 1);
      const double std = std::sqrt(var);
      if (code == SQX_AGG_VAR) {
        v = var;
      } else if (code == SQX_AGG_STD) {
        v = std;
      } else if (code == SQX_AGG_CV) {
        // The coefficient is given for a positive mean only; zero and negative means yield
        // missing.
        if (!(mean > 0)) {
          v = miss;
        } else if (quotout(std, mean)) {
          range();
          continue;
        } else {
          v = 100 * std / mean;
        }
      } else if (code == SQX_AGG_STDERR) {
        v = std / std::sqrt(N);
      } else {
        // T and PRT.
        if (std == 0) {
          v = miss;
        } else if (quotout(mean * std::sqrt(N), std)) {
          range();
          continue;
        } else {
          const double t = mean * std::sqrt(N) / std;
          v = t;
          if (code == SQX_AGG_PRT) {
            // The function takes t squared and the degrees of freedom: mean 13 and variance 13
            // over three values give t * t = 39 with 2 degrees. The negated test after it rejects
            // a NaN as well.
            v = zprobt2(t * t, N - 1);
            if (!(v >= 0 && v <= 1)) {
              xpmsg(SQL_MSGGROUP, kMsgPrt);
              return SQX_RC_BUG;
            }
          }
        }
      }
    }
    putnum(out, d.width, v);
  }
  return 0;
}

hs_rc_t sqxaccreset(sql_stmtctx_t *, sqx_summst_t *st, hs_rc_t code) {
  // Only the tables are emptied; the accumulators need sqxaccinit with setup 0. On success the
  // caller's code is passed through, and a failed clear replaces it.
  for (int32_t i = 0; st->dents != nullptr && i < st->ndist; ++i) {
    if (sqxdclr(st->dents[i].tab) == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgTabClear);
      return SQX_RC_FAIL;
    }
  }
  return code;
}

hs_rc_t sqxaccfree(sql_stmtctx_t *, int32_t count, sqx_dent_t *dents) {
  bool bad = false;
  for (int32_t i = 0; dents != nullptr && i < count; ++i) {
    if (dents[i].tab == nullptr) continue;
    // A failed delete is remembered and the loop goes on, so the other tables are still dropped.
    // Clearing tab makes a second call skip the entry.
    if (sqxddel(dents[i].tab) == 0) bad = true;
    dents[i].tab = nullptr;
  }
  if (bad) {
    xpmsg(SQL_MSGGROUP, kMsgTabDrop);
    return SQX_RC_FAIL;
  }
  return 0;
}
