// Handlers of the financial, probability, quantile and random-number WHERE functions: they check their
// arguments, pick the kernel and its mode, and turn kernel failures into missing results. RANUNI keeps the
// stream of its node in the call record.
#include <cfloat>
#include <cmath>
#include <mutex>

#include "hsmem.h"
#include "qvutil.h"
#include "vvgcb.h"
#include "whfn.h"
#include "zdate.h"
#include "zdistrib.h"
#include "zfinance.h"
#include "znum.h"
#include "zspecial.h"

namespace {

// Most handlers read their arguments from the call record by 0-based position, test them in order,
// call a numeric kernel and turn its status into a return code. Tests for missing arguments
// generally come before range tests, and a range failure passes the position of the offending
// argument to whreject. Kernels that take a list of flows or rates pull them back out of the
// record through a callback instead of receiving an array. The depreciation handlers share their
// own status mapping, while most others go through kernel(). Only the random-number handler keeps
// state between calls, in the record or in the caller's seed variable, and it needs the
// process-wide library record first.
const double kSqrt2 = 1.4142135623730951;

bool anymissing(const wh_callrec_t *rec) {
  for (int64_t i = 0; i < rec->count; i++) {
    if (whismiss(whnum(rec, i))) return true;
  }
  return false;
}

// Rounding to a whole number: (int64)(x + 0.5) below 2147483647 in magnitude, else x itself.
inline double rounded(double x) {
  // The cast truncates toward zero, so adding 0.5 rounds to nearest only for x from -0.5 upward:
  // 2.7 gives 3, but -3.0 becomes -2.5 and then -2. The magnitude test keeps the cast within range
  // and lets huge values through unchanged.
  return std::fabs(x) < 2147483647.0 ? static_cast<double>(static_cast<int64_t>(x + 0.5)) : x;
}
// The tolerance accepts counts that carry a little rounding noise, so callers use rounded(x)
// afterwards, not x. A negative whole number such as -3.0 fails here, because rounded() gives -2
// for it; an infinity fails too, since the difference is a NaN.
inline bool whole(double x) { return std::fabs(x - rounded(x)) <= 1e-12; }

// The optional argument i, or 0.
inline double optional(const wh_callrec_t *rec, int64_t i) { return rec->count > i ? whnum(rec, i) : 0.0; }

// A kernel's status and result: non-zero status gives the missing value with 256.
inline int32_t kernel(void *result, int32_t status, double v) {
  return status != 0 ? whfail(result, 256) : whret(result, v);
}

// The flow and rate accessor of the financial kernels: flow k is argument k + offset (0-based).
struct flows_t {
  const wh_callrec_t *rec;
  // It is 1 where the flows follow a single leading argument (irr) and 2 where they follow two
  // (npv, whf_deptab).
  int64_t offset;
};
double flow(int32_t index, void *context) {
  // The context is a flows_t on the calling handler's stack, so it is valid only while the kernel
  // call runs.
  const auto *f = static_cast<const flows_t *>(context);
  return whnum(f->rec, index + f->offset);
}

// The one missing argument of four (its 1-based position), 0 when not exactly one is missing.
int32_t onemissing(const wh_callrec_t *rec) {
  int32_t which = 0;
  for (int32_t i = 0; i < 4; i++) {
    if (!whismiss(whnum(rec, i))) continue;
    // A second missing argument gives the same 0 as none at all, so callers need just one test.
    // With only the third argument missing the result is 3. Four arguments are read without
    // looking at the count.
    if (which != 0) return 0;
    which = i + 1;
  }
  return which;
}

// The depreciation kernels: the result as the kernel gives it; a negative status -k marks argument k.
int32_t depreciation(wh_callrec_t *rec, void *result, double v, int32_t status) {
  *static_cast<double *>(result) = v;
  // The value has already been stored, so unlike kernel() a failure here leaves whatever the
  // depreciation kernel returned as the result. A positive status returns 1 and marks nothing.
  if (status == 0) return 0;
  if (status > 0) return 1;
  // Kernel positions are 1-based and record positions 0-based: status -3 marks index 2. The test
  // against the count keeps the mark inside the record.
  if (-status <= rec->count) whmark(rec, -status - 1);
  return 256;
}

// IRR and INTRR: the rate as a fraction.
int32_t irr(wh_callrec_t *rec, void *result, double scale) {
  double freq = whnum(rec, 0);
  if (whismiss(freq) || freq < 0.0) return whreject(rec, 0, result);
  // Missing flows are refused here only for a zero frequency; with a positive one they reach zirr
  // through flow().
  if (freq == 0.0 && anymissing(rec)) return whfail(result, 1);
  flows_t f{rec, 1};
  int32_t st = 0;
  double v = zirr(freq, static_cast<int32_t>(rec->count - 1), flow, &f, &st);
  // The kernel can report failure in three ways: a status, a missing value or DBL_MAX. All must be
  // caught before scaling, as DBL_MAX * 100 would become an infinity.
  if (st != 0 || whismiss(v) || v == DBL_MAX) return whfail(result, 256);
  // With scale 100 a rate of 0.1 is returned as 10, with scale 1 as 0.1.
  return whret(result, v * scale);
}

// NPV and NETPV with the rate as a fraction.
int32_t npv(wh_callrec_t *rec, void *result, double divisor) {
  double r = whnum(rec, 0), freq = whnum(rec, 1);
  if (whismiss(r) || whismiss(freq)) return whfail(result, 1);
  // A zero rate or frequency makes any missing argument a failure; otherwise missing flows are
  // left to znpv.
  if ((r == 0.0 || freq == 0.0) && anymissing(rec)) return whfail(result, 1);
  if (freq < 0.0) return whreject(rec, 1, result);
  flows_t f{rec, 2};
  int32_t st = 0;
  // The divisor turns a percentage into a fraction, 10 / 100 = 0.1, or leaves a fraction as it is.
  // The flows start at argument 2, hence count - 2 of them.
  double v = znpv(r / divisor, freq, static_cast<int32_t>(rec->count - 2), flow, &f, &st);
  if (st != 0 || whismiss(v)) return whfail(result, 256);
  return whret(result, v);
}

// The process's function-library record (slot 12 of the control blocks): small work buffers, two sentinels
// and the table of the special characters " .<(+&!$*);^-/,%|".
struct wh_fnlib_t {
  char work[3][64];
  double sentinel[2];
  unsigned char special[256];
};

bool fnlib() {
  static std::mutex lock;
  // The test of the slot and its filling happen under one lock, so two threads making their first
  // call together cannot both create the record.
  std::lock_guard<std::mutex> hold(lock);
  if (vvgvlcb(12) != nullptr) return true;
  auto *lib = static_cast<wh_fnlib_t *>(hscalloc(1, sizeof(wh_fnlib_t)));
  if (lib == nullptr) return false;
  lib->sentinel[0] = -DBL_MAX;
  lib->sentinel[1] = DBL_MAX;
  // The cast to unsigned char keeps the table index from being negative where char is signed.
  for (const char *p = " .<(+&!$*);^-/,%|"; *p != '\0'; p++) lib->special[static_cast<unsigned char>(*p)] = 1;
  // The record is published only once its fields are filled in, so a reader of slot 12 does not
  // find it half built. It stays there, and later calls return at the first test.
  vvsvgcb(12, lib);
  return true;
}

}  // namespace

int32_t whf_compound(wh_callrec_t *rec, void *result) {
  // The position of the missing argument tells the kernel which of the four quantities to solve
  // for. Here a wrong number of missing arguments fails with 1, while whf_mort and whf_saving use
  // 256.
  int32_t which = onemissing(rec);
  if (which == 0) return whfail(result, 1);
  int32_t st = 0;
  double v = zcmpnd(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3), which, &st);
  return kernel(result, st, v);
}

int32_t whf_mort(wh_callrec_t *rec, void *result) {
  int32_t which = onemissing(rec);
  if (which == 0) return whfail(result, 256);
  int32_t st = 0;
  double v = zmort(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3), which, &st);
  return kernel(result, st, v);
}

int32_t whf_saving(wh_callrec_t *rec, void *result) {
  int32_t which = onemissing(rec);
  if (which == 0) return whfail(result, 256);
  int32_t st = 0;
  double v = zsaving(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3), which, &st);
  return kernel(result, st, v);
}

int32_t whf_daccdb(wh_callrec_t *rec, void *result) {
  int32_t st = 0;
  // Arguments are not tested for missing values or range in this family; the kernel's status
  // decides, and depreciation() maps it.
  double v = zdaccdb(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3), &st);
  return depreciation(rec, result, v, st);
}

int32_t whf_daccdbsl(wh_callrec_t *rec, void *result) {
  int32_t st = 0;
  double v = zdaccdbsl(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3), &st);
  return depreciation(rec, result, v, st);
}

int32_t whf_depdb(wh_callrec_t *rec, void *result) {
  int32_t st = 0;
  double v = zdepdb(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3), &st);
  return depreciation(rec, result, v, st);
}

int32_t whf_depdbsl(wh_callrec_t *rec, void *result) {
  int32_t st = 0;
  double v = zdepdbsl(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3), &st);
  return depreciation(rec, result, v, st);
}

int32_t whf_daccsl(wh_callrec_t *rec, void *result) {
  int32_t st = 0;
  double v = zdaccsl(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), &st);
  return depreciation(rec, result, v, st);
}

int32_t whf_daccsyd(wh_callrec_t *rec, void *result) {
  int32_t st = 0;
  double v = zdaccsyd(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), &st);
  return depreciation(rec, result, v, st);
}

int32_t whf_depsl(wh_callrec_t *rec, void *result) {
  int32_t st = 0;
  double v = zdepsl(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), &st);
  return depreciation(rec, result, v, st);
}

int32_t whf_depsyd(wh_callrec_t *rec, void *result) {
  int32_t st = 0;
  double v = zdepsyd(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), &st);
  return depreciation(rec, result, v, st);
}

int32_t whf_dacctab(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 256);
  double p = whnum(rec, 0), v = whnum(rec, 1);
  int64_t m = rec->count - 2;
  double sum = 0.0;
  for (int64_t i = 0; i < m; i++) sum += whnum(rec, i + 2);
  // Past the end of the table the fractions must add up to 1. The limit sits just below 1 to allow
  // for rounding: ten fractions of 0.1 add up to 0.9999999999999999 and still pass.
  if (p > static_cast<double>(m) && sum < 0.9999999999999998) return whfail(result, 256);
  if (p <= 0.0) return whret(result, 0.0);
  // Periods beyond the table count as its last one, which also bounds k by m.
  double P = std::min(static_cast<double>(m), p);
  int64_t k = static_cast<int64_t>(P);
  double t = 0.0;
  for (int64_t i = 0; i < k; i++) t += whnum(rec, i + 2);
  // A partial period takes its share of the next fraction. With v = 1000, fractions 0.2, 0.3, 0.5
  // and p = 2.5, t = 0.5 + 0.5 * 0.5 = 0.75 and the result is 750. A fractional P is below m, so
  // index k + 2 is still inside the record.
  if (P != static_cast<double>(k)) t += (P - static_cast<double>(k)) * whnum(rec, k + 2);
  // The cap keeps fractions that add up to more than 1 from depreciating more than the whole
  // value.
  return whret(result, v * std::min(1.0, t));
}

int32_t whf_deptab(wh_callrec_t *rec, void *result) {
  for (int64_t i = 0; i < rec->count; i++) {
    // The first missing argument is the one reported, by its own position.
    if (whismiss(whnum(rec, i))) return whreject(rec, i, result);
  }
  flows_t f{rec, 2};
  int32_t st = 0;
  double v = zdeptab(whnum(rec, 0), whnum(rec, 1), static_cast<int32_t>(rec->count - 2), flow, &f, &st);
  return kernel(result, st, v);
}

int32_t whf_irr(wh_callrec_t *rec, void *result) { return irr(rec, result, 100.0); }

int32_t whf_intrr(wh_callrec_t *rec, void *result) { return irr(rec, result, 1.0); }

int32_t whf_npv(wh_callrec_t *rec, void *result) { return npv(rec, result, 100.0); }

int32_t whf_netpv(wh_callrec_t *rec, void *result) { return npv(rec, result, 1.0); }

int32_t whf_probnorm(double x, double *result) {
  if (whismiss(x)) return whfail(result, 1);
  double z = x / kSqrt2;
  // Two forms keep the lower tail accurate. For x = -10 the sum 1 + erf(z) would cancel to
  // nothing, while erfc(-z) / 2 still gives about 7.6e-24.
  return whret(result, z >= 0.0 ? (1.0 + zerf(z)) / 2.0 : zerfc(-z) / 2.0);
}

int32_t whf_probit(double p, double *result) {
  if (whismiss(p)) return whfail(result, 1);
  // Both ends are excluded because the normal quantile is infinite there; the negated test refuses
  // a NaN as well.
  if (!(p > 0.0 && p < 1.0)) return whfail(result, 256);
  return whret(result, zprobit(p));
}

int32_t whf_probbeta(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double x = whnum(rec, 0), a = whnum(rec, 1), b = whnum(rec, 2);
  if (x < 0.0 || x > 1.0) return whreject(rec, 0, result);
  if (a <= 0.0) return whreject(rec, 1, result);
  if (b <= 0.0) return whreject(rec, 2, result);
  double I = 0.0, d = 0.0;
  int32_t st = zbetai(x, a, b, &I, &d);
  return kernel(result, st, I);
}

int32_t whf_probbnml(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double p = whnum(rec, 0), n = whnum(rec, 1), m = whnum(rec, 2);
  if (p < 0.0 || p > 1.0) return whreject(rec, 0, result);
  if (!whole(n) || n <= 0.0) return whreject(rec, 1, result);
  // n is rounded before m is compared with it, so noise in either argument cannot upset m > n or m
  // == n.
  n = rounded(n);
  if (!whole(m) || rounded(m) > n || m < 0.0) return whreject(rec, 2, result);
  m = rounded(m);
  // With m equal to n the first beta parameter would be 0; the probability of at most n successes
  // is 1 anyway.
  if (m == n) return whret(result, 1.0);
  double I = 0.0, d = 0.0;
  // The binomial sum up to m equals the incomplete beta function at 1 - p with parameters n - m
  // and m + 1. For p = 0.5, n = 2, m = 1 that is 0.75, the chance of at most one success in two
  // trials.
  int32_t st = zbetai(1.0 - p, n - m, m + 1.0, &I, &d);
  return kernel(result, st, I);
}

int32_t whf_probnegb(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double p = whnum(rec, 0), n = whnum(rec, 1), m = whnum(rec, 2);
  if (p < 0.0 || p > 1.0) return whreject(rec, 0, result);
  // n only has to be positive and may be fractional; m must be a whole number.
  if (n <= 0.0) return whreject(rec, 1, result);
  if (!whole(m) || m < 0.0) return whreject(rec, 2, result);
  double I = 0.0, d = 0.0;
  // This is the chance of at most m failures before the n-th success: p = 0.5, n = 1, m = 1 gives
  // 0.5 + 0.25 = 0.75.
  int32_t st = zbetai(p, n, rounded(m) + 1.0, &I, &d);
  return kernel(result, st, I);
}

int32_t whf_poisson(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double mean = whnum(rec, 0), n = whnum(rec, 1);
  if (mean < 0.0) return whreject(rec, 0, result);
  // There is no separate sign test: a negative count such as -1 is refused because whole() is
  // false for it.
  if (!whole(n)) return whreject(rec, 1, result);
  double P = 0.0, Q = 0.0, d = 0.0;
  // The Poisson sum up to n is the upper incomplete gamma function with shape n + 1, so Q is
  // returned, not P. For mean 1 and n = 0 it is exp(-1), about 0.368.
  int32_t st = zgammai(mean, rounded(n) + 1.0, &P, &Q, &d);
  return kernel(result, st, Q);
}

int32_t whf_probgam(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double x = whnum(rec, 0), a = whnum(rec, 1);
  if (x < 0.0) return whreject(rec, 0, result);
  if (a <= 0.0) return whreject(rec, 1, result);
  double P = 0.0, Q = 0.0, d = 0.0;
  int32_t st = zgammai(x, a, &P, &Q, &d);
  return kernel(result, st, P);
}

int32_t whf_probchi(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  // An absent noncentrality counts as 0, but one given as missing has already failed in
  // anymissing().
  double x = whnum(rec, 0), df = whnum(rec, 1), nc = optional(rec, 2);
  if (x < 0.0) return whreject(rec, 0, result);
  if (df <= 0.0) return whreject(rec, 1, result);
  if (nc < 0.0) return whreject(rec, 2, result);
  double P = 0.0, Q = 0.0;
  int32_t st = zprobchi(x, df, nc, &P, &Q);
  return kernel(result, st, P);
}

int32_t whf_probf(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double x = whnum(rec, 0), n = whnum(rec, 1), d = whnum(rec, 2), nc = optional(rec, 3);
  if (x < 0.0) return whreject(rec, 0, result);
  if (n <= 0.0) return whreject(rec, 1, result);
  if (d <= 0.0) return whreject(rec, 2, result);
  if (nc < 0.0) return whreject(rec, 3, result);
  double P = 0.0;
  int32_t st = zprobf(x, n, d, nc, &P);
  return kernel(result, st, P);
}

int32_t whf_probt(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double x = whnum(rec, 0), df = whnum(rec, 1), nc = optional(rec, 2);
  // Only the degrees of freedom are restricted; x and the noncentrality may have either sign.
  if (df <= 0.0) return whreject(rec, 1, result);
  double P = 0.0;
  int32_t st = zprobt(x, df, nc, &P);
  return kernel(result, st, P);
}

int32_t whf_probhypr(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  // The loop runs backwards, so when several arguments are fractional the last of the first four
  // is reported. The test is exact, without the tolerance of whole(), and a fifth argument is not
  // held to it.
  for (int64_t i = 3; i >= 0; i--) {
    double v = whnum(rec, i);
    if (v != std::trunc(v)) return whreject(rec, i, result);
  }
  double P = 0.0;
  // A fifth argument selects the kernel that takes it; ranges are left to either kernel's status.
  int32_t st = rec->count > 4 ? zhypgeo2(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3), whnum(rec, 4), &P)
                              : zhypgeo(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3), &P);
  return kernel(result, st, P);
}

int32_t whf_betainv(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double p = whnum(rec, 0), a = whnum(rec, 1), b = whnum(rec, 2);
  // Both 0 and 1 are accepted since the beta distribution lies on a bounded interval; whf_cinv,
  // whf_finv and whf_gaminv refuse 1, where their quantile is infinite, and whf_tinv refuses both
  // ends.
  if (p < 0.0 || p > 1.0) return whreject(rec, 0, result);
  if (a <= 0.0) return whreject(rec, 1, result);
  if (b <= 0.0) return whreject(rec, 2, result);
  double x = 0.0;
  int32_t st = zbetainv(p, a, b, &x);
  return kernel(result, st, x);
}

int32_t whf_cinv(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double p = whnum(rec, 0), df = whnum(rec, 1), nc = optional(rec, 2);
  if (p < 0.0 || p >= 1.0) return whreject(rec, 0, result);
  if (df <= 0.0) return whreject(rec, 1, result);
  if (nc < 0.0) return whreject(rec, 2, result);
  double x = 0.0;
  int32_t st = zcinvnc(p, df, nc, &x);
  return kernel(result, st, x);
}

int32_t whf_finv(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double p = whnum(rec, 0), n = whnum(rec, 1), d = whnum(rec, 2), nc = optional(rec, 3);
  if (p < 0.0 || p >= 1.0) return whreject(rec, 0, result);
  if (n <= 0.0) return whreject(rec, 1, result);
  if (d <= 0.0) return whreject(rec, 2, result);
  if (nc < 0.0) return whreject(rec, 3, result);
  double x = 0.0;
  int32_t st = zfinv(p, n, d, nc, &x);
  return kernel(result, st, x);
}

int32_t whf_tinv(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double p = whnum(rec, 0), df = whnum(rec, 1), nc = optional(rec, 2);
  if (p <= 0.0 || p >= 1.0) return whreject(rec, 0, result);
  if (df <= 0.0) return whreject(rec, 1, result);
  double t = 0.0;
  int32_t st = ztinvnc(p, df, nc, &t);
  return kernel(result, st, t);
}

int32_t whf_gaminv(wh_callrec_t *rec, void *result) {
  if (anymissing(rec)) return whfail(result, 1);
  double p = whnum(rec, 0), a = whnum(rec, 1);
  if (p < 0.0 || p >= 1.0) return whreject(rec, 0, result);
  if (a <= 0.0) return whreject(rec, 1, result);
  double x = 0.0;
  // A gamma quantile with shape a is half the chi-square quantile with 2a degrees of freedom: for
  // p = 0.5 and a = 1, 1.386 / 2 = 0.693.
  int32_t st = zchiinv(p, 2.0 * a, &x);
  return kernel(result, st, x / 2.0);
}

int64_t whclockseed(double t) {
  // The remainder of t * 100 modulo 86400, cut to a whole number: t = 864.5 gives 86450 - 86400 =
  // 50. A remainder of 0 becomes 86400, so the seed is always positive and whf_ranuni can use it
  // directly.
  auto s = static_cast<int64_t>(t * 100.0 - 86400.0 * std::floor(t * 100.0 / 86400.0));
  return s > 0 ? s : 86400;
}

// RANUNI and RANUNI$: a record of kind 1 keeps the node's stream, seeded once by its first call; any other
// record continues the stream whose state the seed variable holds.
int32_t whf_ranuni(wh_callrec_t *rec, void *result) {
  // Without the library record the value cannot be made: the calling thread carries on with a failure.
  if (!fnlib()) return whfail(result, 2);
  double x = whnum(rec, 0);
  // A negative seed asks for the clock like 0 does, and so does 2147483647: it is the generator's modulus, from
  // which every step gives 0 (outside (0, 1)) and a dead state.
  if (whismiss(x) || x >= 2147483647.0 || !zisint(std::fabs(x)) || x < 0.0) x = 0.0;
  int64_t s;
  if (rec->kind == 1) {
    // Zero flags mean that the node has not drawn yet. Afterwards the seed argument no longer
    // matters and the saved state is used.
    if (rec->streamflags == 0) {
      s = static_cast<int64_t>(x);
      // The top bit records that the stream began from a given seed and not from the clock.
      if (s > 0) rec->streamflags |= static_cast<int32_t>(0x80000000u);
    } else {
      s = rec->streamstate;
    }
  } else {
    s = static_cast<int64_t>(x);
  }
  if (s <= 0) s = whclockseed(zdatetime());
  // The generator works on a 32-bit state and updates it in place.
  int32_t low = static_cast<int32_t>(static_cast<uint32_t>(s));
  double v = qvranuni(&low);
  // Only the low half of s is replaced. Going through uint32_t prevents sign extension from
  // overwriting the upper half.
  s = static_cast<int64_t>((static_cast<uint64_t>(s) & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(low));
  if (rec->kind == 1) {
    // This bit is set after a clock-seeded first draw too, so the next call continues the stream
    // instead of seeding again.
    rec->streamflags |= 1;
    rec->streamstate = s;
    return whret(result, v);
  }
  *static_cast<double *>(rec->slots[1].value) = v;
  *static_cast<double *>(rec->slots[0].value) = static_cast<double>(s);
  // On this path the number goes to slot 1 and the new state to slot 0, the seed variable, so the
  // next call can carry on from it; result is not written.
  return 0;
}
