// Handlers of the arithmetic, rounding, bitwise and mathematical WHERE functions: absolute value, the
// rounding family with its fixed fuzz, modulus and sign transfer, 64-bit unsigned bit operations carried in
// doubles, the elementary transcendental functions kept within their finite domains, and the gamma family.
#include <cmath>

#include "qvutil.h"
#include "whfn.h"
#include "zspecial.h"

namespace {

const double kEps = 1.000000000001e-12;   // the fuzz of the rounding functions
const double kHalf = 0.500000000001;      // a half with the same fuzz
const double kExpCap = 709.782712893384;  // largest argument handed to the exponential
const double kTwo53 = 9007199254740992.0;
const double kTwo63 = 9223372036854775808.0;
const double kTwo64 = 18446744073709551616.0;

inline int32_t bad(double *result, int32_t status) {
  *result = whmissing();
  return status;
}
inline int32_t ok(double *result, double v) {
  *result = v;
  return 0;
}

// A bitwise operand in 0 to 2^64 as an unsigned 64-bit integer; false for a missing, negative or larger one.
// Values from 2^63 on convert through v - 2^63 with the top bit added, so that 2^64 itself becomes 0.
bool tobits(double v, uint64_t *out) {
  if (whismiss(v) || !(v >= 0.0) || v > kTwo64) return false;
  if (v < kTwo63) {
    *out = static_cast<uint64_t>(v);
  } else {
    *out = static_cast<uint64_t>(v - kTwo63) + 0x8000000000000000ull;
  }
  return true;
}

// The AND, OR and XOR functions: both operands checked, each bad one marked.
template <typename Op>
int32_t bitop(wh_callrec_t *rec, void *result, int32_t status1, int32_t status2, Op op) {
  uint64_t a = 0, b = 0;
  bool oka = tobits(whnum(rec, 0), &a);
  bool okb = tobits(whnum(rec, 1), &b);
  if (!oka) whmark(rec, 0);
  if (!okb) whmark(rec, 1);
  if (!oka) return whfail(result, status1);
  if (!okb) return whfail(result, status2);
  return whret(result, static_cast<double>(op(a, b)));
}

// The shifts: the value as above (257), the count 0 to 63 (258).
int32_t shift(wh_callrec_t *rec, void *result, bool left) {
  uint64_t a = 0;
  if (!tobits(whnum(rec, 0), &a)) return whreject(rec, 0, result, 257);
  double n = whnum(rec, 1);
  if (whismiss(n) || !(n >= 0.0) || n >= 64.0) return whreject(rec, 1, result, 258);
  int k = static_cast<int>(n);
  return whret(result, static_cast<double>(left ? a << k : a >> k));
}

}  // namespace

int32_t whf_abs(double x, double *r) { return whismiss(x) ? bad(r, 1) : ok(r, std::fabs(x)); }

int32_t whf_arcos(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (x < -1.0 || x > 1.0) return bad(r, 256);
  return ok(r, std::acos(x));
}

int32_t whf_arsin(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (x < -1.0 || x > 1.0) return bad(r, 256);
  return ok(r, std::asin(x));
}

int32_t whf_atan(double x, double *r) { return whismiss(x) ? bad(r, 1) : ok(r, std::atan(x)); }

int32_t whf_cos(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (std::fabs(x) > 2147483647.0) return bad(r, 256);
  return ok(r, std::cos(x));
}

int32_t whf_sin(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (std::fabs(x) > 2147483647.0) return bad(r, 256);
  return ok(r, std::sin(x));
}

int32_t whf_tan(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (std::fabs(x) > 2147483647.0) return bad(r, 256);
  double whole;
  double f = std::modf(x / 3.141592653589793, &whole);
  if (std::fabs(std::fabs(f) - 0.5) < 1e-10) return bad(r, 256);
  return ok(r, std::tan(x));
}

int32_t whf_cosh(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (std::fabs(x) > kExpCap) return bad(r, 256);
  return ok(r, std::cosh(x));
}

int32_t whf_sinh(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (std::fabs(x) > kExpCap) return bad(r, 256);
  return ok(r, std::sinh(x));
}

int32_t whf_tanh(double x, double *r) { return whismiss(x) ? bad(r, 1) : ok(r, std::tanh(x)); }

int32_t whf_exp(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (x > kExpCap) return bad(r, 256);
  return ok(r, qvexp(x));
}

int32_t whf_log(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (!(x > 0.0)) return bad(r, 256);
  return ok(r, std::log(x));
}

int32_t whf_log10(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (!(x > 0.0)) return bad(r, 256);
  return ok(r, std::log10(x));
}

int32_t whf_log2(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (!(x > 0.0)) return bad(r, 256);
  return ok(r, std::log(x) * 1.4426950408889634);
}

int32_t whf_sqrt(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (x < 0.0) return bad(r, 256);
  return ok(r, std::sqrt(x));
}

int32_t whf_recip(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (x == 0.0) return bad(r, 256);
  return ok(r, 1.0 / x);
}

int32_t whf_sign(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  return ok(r, x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0));
}

int32_t whf_ceil(double x, double *r) { return whismiss(x) ? bad(r, 1) : ok(r, std::ceil(x - kEps)); }

int32_t whf_floor(double x, double *r) { return whismiss(x) ? bad(r, 1) : ok(r, std::floor(x + kEps)); }

int32_t whf_int(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (std::fabs(x) > kTwo53) return ok(r, x);
  return ok(r, x > 0.0 ? std::floor(x + kEps) : std::ceil(x - kEps));
}

int32_t whf_fuzz(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  double a = x + kEps;
  double b = std::floor(a);
  return ok(r, a - b <= 2.000000000002e-12 ? b : x);
}

int32_t whf_gamma(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  double v;
  if (zgamma(x, &v) != 0) return bad(r, 256);
  return ok(r, v);
}

int32_t whf_lgamma(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  if (!(x > 0.0)) return bad(r, 256);
  double v = zlgamma(x);
  if (whismiss(v)) return bad(r, 256);
  return ok(r, v);
}

int32_t whf_digamma(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  double v;
  if (zdigamma(x, &v) != 0) return bad(r, 256);
  return ok(r, v);
}

int32_t whf_trigamma(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  int32_t st = 0;
  double v = ztrigamma(x, &st);
  if (st != 0) return bad(r, 256);
  return ok(r, v);
}

int32_t whf_erf(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  double v = zerf(x);
  if (whismiss(v)) return bad(r, 256);
  return ok(r, v);
}

int32_t whf_erfc(double x, double *r) {
  if (whismiss(x)) return bad(r, 1);
  double v = zerfc(x);
  if (whismiss(v)) return bad(r, 256);
  return ok(r, v);
}

int32_t whf_round(wh_callrec_t *rec, void *result) {
  double x = whnum(rec, 0);
  if (whismiss(x)) return whfail(result, 1);
  if (rec->count < 2) {
    if (x == 0.0) return whret(result, 0.0);
    return whret(result, x > 0.0 ? std::floor(x + kHalf) : std::ceil(x - kHalf));
  }
  double unit = whnum(rec, 1);
  if (whismiss(unit)) return whfail(result, 1);
  if (!(unit > 0.0)) return whreject(rec, 1, result);
  if (x == 0.0) return whret(result, 0.0);
  if (unit < 1.0) {
    double d = std::floor(1.0 / unit + 0.0001);
    // When x * d overflows (or d itself is infinite), the unit lies far below the precision of x: x rounded
    // to it is x, where the quotient of two infinities would give an infinity or a NaN.
    if (std::isinf(x * d)) return whret(result, x);
    return whret(result, x > 0.0 ? std::floor(kHalf + x * d) / d : std::ceil(x * d - kHalf) / d);
  }
  double v = x > 0.0 ? std::floor(x / unit + kHalf) * unit : std::ceil(x / unit - kHalf) * unit;
  // The nearest multiple of the unit beyond the largest double is an overflow, not an infinity.
  return std::isinf(v) ? whfail(result, 2) : whret(result, v);
}

int32_t whf_mod(wh_callrec_t *rec, void *result) {
  double a = whnum(rec, 0), b = whnum(rec, 1);
  if (whismiss(a) || whismiss(b)) return whfail(result, 1);
  if (b == 0.0) return whfail(result, 256);
  double tb = std::trunc(a / b) * b;
  // A quotient beyond the double range would leave an infinity; the exact remainder of the truncating
  // division, with the sign of a, is what a - t * b stands for.
  if (std::isinf(tb)) return whret(result, std::fmod(a, b));
  return whret(result, a - tb);
}

int32_t whf_signum(wh_callrec_t *rec, void *result) {
  double x = whnum(rec, 0), y = whnum(rec, 1);
  if (whismiss(x) || whismiss(y)) return whfail(result, 1);
  return whret(result, y >= 0.0 ? x : -x);
}

int32_t whf_band(wh_callrec_t *rec, void *result) {
  return bitop(rec, result, 257, 258, [](uint64_t a, uint64_t b) { return a & b; });
}

int32_t whf_bor(wh_callrec_t *rec, void *result) {
  return bitop(rec, result, 256, 256, [](uint64_t a, uint64_t b) { return a | b; });
}

int32_t whf_bxor(wh_callrec_t *rec, void *result) {
  return bitop(rec, result, 256, 256, [](uint64_t a, uint64_t b) { return a ^ b; });
}

int32_t whf_blshift(wh_callrec_t *rec, void *result) { return shift(rec, result, true); }

int32_t whf_brshift(wh_callrec_t *rec, void *result) { return shift(rec, result, false); }

int32_t whf_bnot(wh_callrec_t *rec, void *result) {
  double a = whnum(rec, 0);
  if (whismiss(a) || !(a >= 0.0) || a > 4294967295.0) return whfail(result, 256);
  return whret(result, static_cast<double>(~static_cast<uint32_t>(a)));
}
