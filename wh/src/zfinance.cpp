// Financial kernels: compound interest, mortgages, savings, depreciation, net present value and internal
// rate of return. Arguments that are NaN or infinite (other than the one solved for) fail with a status, so
// no iteration runs on them; every iteration has a fixed step limit.
#include "zfinance.h"

#include <algorithm>
#include <cmath>

#include "qvutil.h"
#include "wznum.h"
#include "znum.h"

namespace {

// Several tests below treat a magnitude under this as zero, and either fail or take the zero-rate
// formula instead of dividing by it.
const double kTiny = 1.491668147e-154;
const double kBig = 1.3407807929943e154;
const double kLarge = 5.643803094122288e102;
const double kHugeFlow = 1.3407807929942597e152;
const double kExpCap = 709.782712893384;

double missing() { return wzmissval('.'); }

// Sets the status and yields the missing value together, so a kernel can leave with one return
// statement and no failure path hands back a number.
double fail(int32_t *status, int32_t code) {
  *status = code;
  return missing();
}

bool fin(double x) { return std::isfinite(x); }

// exp(x) - 1 with the argument kept within the exponential's range; false when it would overflow.
bool expm1c(double x, double *out) {
  // Written as a negated comparison so that NaN is refused as well as an argument that is too
  // large.
  if (!(x <= kExpCap)) return false;
  *out = zexpm1(x);
  return true;
}

// x^k for a whole k >= 0 through zpow, with x^0 = 1 also for x = 0 (an empty product).
double powk(double x, double k, int32_t *st) {
  *st = 0;
  if (k == 0.0) return 1.0;
  return zpow(x, k, st);
}

}  // namespace

// All four solutions rearrange f = a * (1 + r)^n. With a = 100, r = 0.1 and n = 2, case 2 gives
// 121, and case 1 takes 121 back to 100. Each case tests only the three arguments it uses; the one
// being solved for may hold anything.
double zcmpnd(double a, double f, double r, double n, int32_t which, int32_t *status) {
  *status = 0;
  // A NaN rate makes this false, so the cases that use r also need their own finiteness test. Case
  // 3 ignores the flag because r is its unknown.
  bool q = r <= -0.999999999;
  switch (which) {
    case 1: {
      if (!fin(f) || !fin(r) || !fin(n) || f < 0.0 || q || n < 0.0) return fail(status, 1);
      int32_t st;
      double e = zpow(1.0 + r, n, &st);
      if (st != 0 || !(e >= kTiny)) return fail(status, 1);
      return f / e;
    }
    case 2: {
      if (!fin(a) || !fin(r) || !fin(n) || a < 0.0 || q || n < 0.0) return fail(status, 1);
      int32_t st;
      double e = zpow(1.0 + r, n, &st);
      if (st != 0) return fail(status, 1);
      return a * e;
    }
    case 3: {
      if (!fin(a) || !fin(f) || !fin(n) || !(f > 0.0 && a > 0.0 && n > kTiny)) return fail(status, 1);
      // The logarithms are subtracted instead of taking the logarithm of f / a, because that
      // quotient could overflow or underflow for extreme amounts.
      double g = (std::log(f) - std::log(a)) / n;
      if (!(g <= kExpCap)) return fail(status, 1);
      return qvexp(g) - 1.0;
    }
    case 4: {
      if (!fin(a) || !fin(f) || !fin(r) || f <= 0.0 || a <= 0.0 || q) return fail(status, 1);
      double e = std::log(1.0 + r);
      // A rate of 0 has logarithm 0 and would divide by zero below. Negative rates have a negative
      // logarithm and fail here too.
      if (e < kTiny) return fail(status, 1);
      return (std::log(f) - std::log(a)) / e;
    }
    default:
      return fail(status, 1);
  }
}

// The cases share the annuity relation a = p * (1 - (1 + r)^-n) / r. With p = 100, r = 0.01 and n
// = 12 the factor is about 11.255, so the amount is about 1125.5.
double zmort(double a, double p, double r, double n, int32_t which, int32_t *status) {
  *status = 0;
  switch (which) {
    case 1: {  // amount
      if (!fin(p) || !fin(r) || !fin(n) || r <= -1.0 || n < 0.0) return fail(status, 1);
      // The annuity factor tends to n as r goes to 0, so the limit replaces a quotient that would
      // become 0 / 0.
      if (std::fabs(r) < 1e-10) return p * n;
      double e;
      // Going through log1p and expm1 keeps the digits that 1 - (1 + r)^-n would lose for a small
      // rate. A negative rate over many payments makes the exponent positive, which is where the
      // overflow test matters.
      if (!expm1c(-n * zlog1p(r), &e)) return fail(status, 1);
      return p * (-e / r);
    }
    case 2: {  // payment
      if (!fin(a) || !fin(r) || !fin(n) || r <= -1.0 || n <= 0.0) return fail(status, 1);
      if (std::fabs(r) < 1e-10) return a / n;
      double e;
      if (!expm1c(-n * zlog1p(r), &e) || e == 0.0) return fail(status, 1);
      return a * r / -e;
    }
    case 3: {  // rate, by Newton steps on the annuity factor
      if (!fin(a) || !fin(p) || !fin(n)) return fail(status, 1);
      if (a <= 0.0 || p <= 0.0 || n <= 0.0) return fail(status, 2);
      // When a equals p * n both terms are 1 / n and the start value is 0, which is then the exact
      // answer. The next line returns it, since the iteration divides by the rate and cannot run
      // at 0.
      double r0 = p / a - a / (p * n * n);
      if (std::fabs(r0) < 1e-9) return 0.0;
      // The start must stay above -1, where log1p is defined.
      double rr = std::max(r0, -0.8);
      for (int i = 0; i < 100; i++) {
        if (!fin(rr) || rr == 0.0) break;
        double l = -n * zlog1p(rr);
        double em1;
        if (!expm1c(l, &em1)) break;
        double F = em1 + 1.0;
        // The residual is the annuity factor at rr minus the wanted factor a / p; F is (1 +
        // rr)^-n.
        double g = -em1 / rr - a / p;
        if (std::fabs(g) < 1e-9) return rr;
        // The divisor is the derivative of (1 - F) / rr with respect to the rate, with F
        // differentiated as -n * F / (1 + rr).
        double rn = rr - g / (F * n / ((1.0 + rr) * rr) + (F - 1.0) / (rr * rr));
        // A step to -1 or below is replaced by the midpoint between the current rate and -1, for
        // example -0.5 becomes -0.75, so the next logarithm stays defined.
        rr = rn <= -1.0 ? (rr - 1.0) / 2.0 : rn;
      }
      // No convergence within 100 steps: a failure, not a rate of 0.
      return fail(status, 1);
    }
    case 4: {  // number of payments
      if (!fin(a) || !fin(p) || !fin(r)) return fail(status, 3);
      if (a <= kTiny || p <= kTiny || r <= -1.0) return fail(status, 3);
      // r * a is the interest of the first period. With a = 1000, r = 0.01 and p = 10 the ratio is
      // 1 and the debt never shrinks. The test also keeps the log1p argument below above -1.
      if (r * a / p >= 0.9999999999) return fail(status, 4);
      if (std::fabs(r) < 1e-10) return a / p;
      return -zlog1p(-a * r / p) / zlog1p(r);
    }
    default:
      return fail(status, 1);
  }
}

// Each payment earns interest from the start of its period, so f = p * ((1 + r)^(n + 1) - (1 + r))
// / r. With p = 100, r = 0.1 and n = 2 that is 100 * (1.331 - 1.1) / 0.1 = 231, the same as 121 +
// 110.
double zsaving(double f, double p, double r, double n, int32_t which, int32_t *status) {
  *status = 0;
  switch (which) {
    case 1: {  // future amount
      if (!fin(p) || !fin(r) || !fin(n)) return fail(status, 1);
      if (r <= -0.99999999 || r > kLarge || n <= 0.0 || n > kLarge || std::fabs(p) > kLarge) return fail(status, 1);
      if (std::fabs(r) < kTiny) return p * n;
      int32_t st;
      double G = zpow(1.0 + r, n + 1.0, &st);
      if (st != 0 || !(std::fabs(G) <= kLarge)) return fail(status, 1);
      return p * (G - (1.0 + r)) / r;
    }
    case 2: {  // payment
      if (!fin(f) || !fin(r) || !fin(n)) return fail(status, 1);
      if (r <= -0.9999999 || r > kLarge || n < kTiny || std::fabs(f) > kLarge) return fail(status, 1);
      if (std::fabs(r) < kTiny) return f / n;
      int32_t st;
      double G = zpow(1.0 + r, n + 1.0, &st);
      if (st != 0 || !(std::fabs(G - (1.0 + r)) >= kTiny)) return fail(status, 1);
      return f * r / (G - (1.0 + r));
    }
    case 3: {  // rate, by Newton steps from 1%
      if (!fin(f) || !fin(p) || !fin(n)) return fail(status, 1);
      if (f <= kTiny || f > kLarge || p <= kTiny || p > kLarge || n <= kTiny || n > kLarge) return fail(status, 1);
      double rr = 0.01;
      for (int i = 0; i < 100; i++) {
        double l = 1.0 + rr;
        int32_t st;
        double m = zpow(l, n + 1.0, &st);
        // The growth factor and the rate are checked before the division by rr, so an iterate that
        // reaches 0 or runs away ends as a failure.
        if (st != 0 || !(std::fabs(m - l) <= kLarge) || !(std::fabs(rr) >= 2.812644285236322e-102))
          return fail(status, 1);
        double o = (m - l) / rr;
        double g = o - f / p;
        if (std::fabs(g) < 1e-9) return rr;
        if (std::fabs(m) > kLarge || std::fabs(l) < 2.812644285236322e-102) return fail(status, 1);
        // Derivative of o with respect to the rate: the quotient rule on (l^(n + 1) - l) / rr,
        // reusing m / l for l^n and o for the quotient itself.
        double s = (m * (n + 1.0) / l - 1.0 - o) / rr;
        if (!(std::fabs(g) <= kBig) || !(std::fabs(s) >= kTiny)) return fail(status, 1);
        rr -= g / s;
      }
      return fail(status, 1);
    }
    case 4: {  // number of payments
      if (!fin(f) || !fin(p) || !fin(r)) return fail(status, 1);
      if (f <= 0.0 || f > kLarge || p <= kTiny || p > kLarge) return fail(status, 1);
      if (r <= -0.999999999 || r >= kLarge) return fail(status, 1);
      // A equals (1 + r)^(n + 1), so the count is its logarithm to base 1 + r, less one. With f =
      // 231, p = 100 and r = 0.1, A is 1.331 and the result 2. A rate of 0 fails on the next test
      // because its logarithm is 0.
      double A = f * r / p + 1.0 + r;
      double l = std::log(1.0 + r);
      if (A <= 0.0 || std::fabs(l) < kTiny) return fail(status, 1);
      return std::log(A) / l - 1.0;
    }
    default:
      return fail(status, 1);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Depreciation

namespace {

// Accumulated declining-balance fraction at period x with rate q per period (no switch).
double dbfrac(double x, double q, int32_t *st) {
  *st = 0;
  if (x <= 0.0) return 0.0;
  // At such a rate the value is used up by time 1 / q. Past this line q > 1 implies x < 1, so the
  // negative base 1 - q only meets the exponent 0.
  if (q >= 1.0 && x * q >= 1.0) return 1.0;
  double k = std::floor(x);
  double e = powk(1.0 - q, k, st);
  if (*st != 0) return 0.0;
  // Whole periods compound; the started period is linear in the remaining value. For x = 1.5 and q
  // = 0.4, e is 0.6 and the fraction 1 - 0.6 * 0.8 = 0.52.
  return 1.0 - e * (1.0 - q * (x - k));
}

// The common argument tests of the declining-balance kernels; 0 or the negative status.
int32_t dbargs(double p, double v, double y, double r) {
  // The status names the first bad argument in parameter order. The value may be negative, and so
  // may the period, for which the callers return 0.
  if (!fin(p)) return -1;
  if (!fin(v)) return -2;
  if (!fin(y) || y < kTiny || y > kBig) return -3;
  if (!fin(r) || r <= 0.0 || r > kBig) return -4;
  return 0;
}

// The factor lifts a value just under an integer over it before the floor, so 4.9999999999999 is
// compared with 5 and not with 4.
bool whole(double x) { return std::fabs(x - std::trunc(std::floor(x * 1.0000000000001137))) <= 4.547473508864643e-13; }

// Finiteness of all four arguments is tested before any range, so an infinite rate is reported
// ahead of a fractional life. Unlike dbargs, the period and the life must be whole here.
int32_t dbslargs(double p, double v, double y, double r) {
  if (!fin(p)) return -1;
  if (!fin(v)) return -2;
  if (!fin(y)) return -3;
  if (!fin(r)) return -4;
  if (!(y > 0.0 && y < 2147483647.0) || !whole(y)) return -3;
  if (!(p < 2147483647.0) || !whole(p)) return -1;
  if (!(r > 0.0 && r < 2147483647.0)) return -4;
  return 0;
}

// Accumulated fraction with the switch to straight line at period s.
double dbslfrac(double x, double y, double r, int32_t *st) {
  *st = 0;
  if (x <= 0.0) return 0.0;
  if (x >= y) return 1.0;
  double q = r / y;
  if (q >= 1.0 && x * q >= 1.0) return 1.0;
  // First period in which spreading the remaining value evenly is used. For y = 5 and r = 2 the
  // sum is 4.5, giving period 4. The small excess over 2 keeps a sum that should be whole from
  // being truncated one lower by rounding.
  double s = r < kTiny ? 1.0 : std::trunc(2.000000000001 + y - y / r);
  if (x >= s) {
    double e = powk(1.0 - q, s - 1.0, st);
    if (*st != 0) return 0.0;
    // e is the value left after period s - 1, written off evenly over the y + 1 - s periods that
    // remain. With y = 5, r = 2 and s = 4, e is 0.6^3 = 0.216, and the fraction at x = 4 is 1 -
    // 0.216 / 2 = 0.892.
    return 1.0 - e * (y - x) / (y + 1.0 - s);
  }
  double e = powk(1.0 - q, x, st);
  if (*st != 0) return 0.0;
  return 1.0 - e;
}

int32_t slargs(double p, double v, double y) {
  if (!fin(p)) return -1;
  if (!fin(v)) return -2;
  if (!fin(y) || y < kTiny) return -3;
  return 0;
}

int32_t sydargs(double p, double v, double y) {
  if (!fin(p)) return -1;
  if (!fin(v) || std::fabs(v) > kBig) return -2;
  if (!fin(y) || y < kTiny || y > kLarge) return -3;
  return 0;
}

double sydfrac(double x, double y) {
  if (x <= 0.0) return 0.0;
  if (x >= y) return 1.0;
  double Y = std::floor(y), P = std::floor(x);
  // Period i weighs y - i + 1, and a started period adds its share of the next weight. For y = 5
  // and x = 2 this is (5 + 4) / 15 = 0.6. The divisor is the same sum taken to the full life,
  // including a fractional last period.
  return ((y - (P - 1.0) / 2.0) * P + (x - P) * (y - P)) / (Y * (y - (Y - 1.0) / 2.0) + (y - Y) * (y - Y));
}

}  // namespace

double zdaccdb(double p, double v, double y, double r, int32_t *status) {
  if ((*status = dbargs(p, v, y, r)) != 0) return missing();
  // Tested after the arguments, so a bad life or rate is reported even for a period at or before
  // 0.
  if (p <= 0.0) return 0.0;
  double f = dbfrac(p, r / y, status);
  return *status ? missing() : v * f;
}

double zdepdb(double p, double v, double y, double r, int32_t *status) {
  if ((*status = dbargs(p, v, y, r)) != 0) return missing();
  if (p <= 0.0) return 0.0;
  double f1 = dbfrac(p, r / y, status);
  // dbfrac clears the status on entry, so a failure of the first call must be caught before the
  // second one.
  if (*status) return missing();
  // For p up to 1 the earlier fraction is 0, so the result is all the depreciation accumulated so
  // far.
  double f0 = dbfrac(p - 1.0, r / y, status);
  return *status ? missing() : v * (f1 - f0);
}

double zdaccdbsl(double p, double v, double y, double r, int32_t *status) {
  if ((*status = dbslargs(p, v, y, r)) != 0) return missing();
  if (p <= 0.0) return 0.0;
  double f = dbslfrac(p, y, r, status);
  return *status ? missing() : v * f;
}

double zdepdbsl(double p, double v, double y, double r, int32_t *status) {
  if ((*status = dbslargs(p, v, y, r)) != 0) return missing();
  if (p <= 0.0) return 0.0;
  double f1 = dbslfrac(p, y, r, status);
  if (*status) return missing();
  double f0 = dbslfrac(p - 1.0, y, r, status);
  return *status ? missing() : v * (f1 - f0);
}

double zdaccsl(double p, double v, double y, int32_t *status) {
  if ((*status = slargs(p, v, y)) != 0) return missing();
  if (p <= 0.0) return 0.0;
  return p >= y ? v : v * p / y;
}

double zdepsl(double p, double v, double y, int32_t *status) {
  if ((*status = slargs(p, v, y)) != 0) return missing();
  if (p <= 0.0) return 0.0;
  // Measures how much of the span from p - 1 to p lies within the life. With y = 4.5 and p = 5 it
  // is 4.5 - 4 = 0.5 of a period; beyond the life both terms equal y and the result is 0.
  return v * (std::min(p, y) - std::min(std::max(p - 1.0, 0.0), y)) / y;
}

double zdaccsyd(double p, double v, double y, int32_t *status) {
  if ((*status = sydargs(p, v, y)) != 0) return missing();
  if (p <= 0.0) return 0.0;
  return v * sydfrac(p, y);
}

double zdepsyd(double p, double v, double y, int32_t *status) {
  if ((*status = sydargs(p, v, y)) != 0) return missing();
  if (p <= 0.0) return 0.0;
  return v * (sydfrac(p, y) - sydfrac(p - 1.0, y));
}

double zdeptab(double p, double v, int32_t count, zflow_fn rate, void *context, int32_t *status) {
  *status = 0;
  if (!fin(p) || !fin(v) || count < 0 || (count > 0 && rate == nullptr)) return fail(status, 1);
  // Every rate lies in [0, 1] and the rates up to period floor(p) + 1 sum to at most 1.
  double k = std::floor(p);
  double sum = 0.0;
  for (int32_t i = 1; i <= count; i++) {
    double t = rate(i - 1, context);
    // The negated form also rejects a NaN rate. Every entry is checked, even those after the
    // period asked for.
    if (!(t >= 0.0 && t <= 1.0)) return fail(status, 1);
    if (i <= k + 1.0) sum += t;
  }
  if (sum > 1.0) return fail(status, 1);
  if (p <= 0.0 || p >= count + 1.0) return 0.0;
  // Rates numbered from 1, with 0 outside the table, so the blend below can reach one period past
  // either end.
  auto t = [&](double i) { return i < 1.0 || i > count ? 0.0 : rate(static_cast<int32_t>(i) - 1, context); };
  double phi = p - k;
  // A fractional period mixes its two neighbours: p = 2.25 takes 0.75 of rate 2 and 0.25 of rate
  // 3.
  return v * (t(k) * (1.0 - phi) + t(k + 1.0) * phi);
}

double znpv(double r, double freq, int32_t count, zflow_fn flow, void *context, int32_t *status) {
  *status = 0;
  if (!(r >= 0.0 && r < kExpCap) || !(freq >= 0.0) || !fin(freq) || count < 1 || flow == nullptr)
    return fail(status, 1);
  double v;
  if (freq > 0.0) {
    int32_t st;
    v = zpow(1.0 / (1.0 + r), 1.0 / freq, &st);
    // The status of the failed power is passed on as it is, so callers should test for non-zero
    // and not for 1.
    if (st != 0) return fail(status, st);
  } else {
    v = qvexp(-r);
  }
  if (v == 0.0) return 0.0;
  if (zlogmag(v) >= 354.891356446692 / count) return fail(status, 1);
  double s = 0.0;
  bool any = false;
  // Horner's scheme from the last flow, which leaves flow 0 undiscounted. Flows 100 and 110 at r =
  // 0.1 and freq = 1 give 110 / 1.1 + 100 = 200.
  for (int32_t j = count - 1; j >= 0; j--) {
    double c = flow(j, context);
    if (zismiss(c)) {
      // A missing flow counts as 0 but still takes up its period, so later flows keep their
      // discount.
      c = 0.0;
    } else {
      if (!(std::fabs(c) <= kHugeFlow)) return fail(status, 1);
      any = true;
    }
    s = s * v + c;
  }
  // When all flows are missing the result is missing while the status stays 0.
  return any ? s : missing();
}

// Solves for the discount factor v per flow that makes the present value zero, then turns v into a
// rate. Flows -100 and 110 with freq = 1 give v = 1 / 1.1 and a rate of 0.1. The flows are read
// again through the callback in every evaluation, so it must return the same values each time.
double zirr(double freq, int32_t count, zflow_fn flow, void *context, int32_t *status) {
  *status = 0;
  if (!(freq >= 0.0) || !fin(freq) || count <= 1 || count > 32767 || flow == nullptr) return fail(status, 1);
  // The first flow that counts, and the largest magnitude from it on.
  int32_t first = -1;
  double A = 0.0;
  for (int32_t j = 0; j < count; j++) {
    double c = flow(j, context);
    if (zismiss(c)) continue;
    if (!(std::fabs(c) <= kHugeFlow)) return fail(status, 1);
    // Leading missing or negligible flows are dropped; they would only multiply the polynomial by
    // a power of v without moving its positive roots.
    if (first < 0 && std::fabs(c) > 1.110223024625157e-16) first = j;
    if (first >= 0) A = std::max(A, std::fabs(c));
  }
  if (first < 0 || count - first < 2 || A < kTiny) return fail(status, 1);
  // The tolerance scales with the largest flow, so the stopping test does not depend on the
  // currency unit.
  const double delta = A * 1.0536712127723511e-7;
  // Q(v) = sum of c_j v^(j - first) and its derivative, by Horner from the last flow.
  auto eval = [&](double v, double *dq) {
    double q = 0.0, d = 0.0;
    for (int32_t j = count - 1; j >= first; j--) {
      double c = flow(j, context);
      if (zismiss(c)) c = 0.0;
      // The derivative must be updated before q, since it needs the value of q from the previous
      // step.
      d = d * v + q;
      q = q * v + c;
    }
    *dq = d;
    return q;
  };
  bool conv = false;
  double v = 1.0;
  // The first pass keeps v in (0, 1], that is rates of 0 and above, and halves v when a Newton
  // step leaves that range. Only if it fails does the second pass restart at 1 and search upwards
  // for negative rates.
  for (int phase = 0; phase < 2 && !conv; phase++) {
    v = 1.0;
    for (int i = 0; i < 40; i++) {
      double dq;
      double q = eval(v, &dq);
      if (std::fabs(q) < delta) {
        conv = true;
        break;
      }
      // A flat derivative or a huge value gives a tiny fixed step in place of an unusable
      // quotient.
      double step = std::fabs(dq) > kTiny && std::fabs(q) < kBig ? q / dq : 1.110223024625157e-14;
      double vn = v - step;
      if (phase == 0)
        v = (vn > 0.0 && vn <= 1.0) ? vn : v / 2.0;
      else
        v = vn < 1.0 ? v + 1.0 : vn;
      if (!fin(v)) break;
    }
  }
  if (!conv || !(v > 1.110223024625157e-16)) return fail(status, 1);
  if (freq == 0.0) return -std::log(v);
  int32_t st;
  // v discounts one flow interval, and freq of them make a period, so v^freq is the discount of
  // the whole period.
  double e = zpow(v, freq, &st);
  if (st != 0 || e == 0.0) return fail(status, 1);
  return 1.0 / e - 1.0;
}
