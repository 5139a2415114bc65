// The handlers of the WHERE functions and the helpers they share; only the function table reaches them,
// everyone else calls through whfncall.
#pragma once

#include <cstdint>
#include <cstring>

#include "whfntab.h"

// The standard missing value (bit pattern FFFFD10000000000) and the missing test on the top 16 bits.
inline double whmissing() {
  const uint64_t bits = 0xFFFFD10000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline bool whismiss(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits >> 48) == 0xFFFF;
}

// Argument i (0-based) of a record: its double, its text, and the mark of a rejected argument.
inline double whnum(const wh_callrec_t *rec, int64_t i) { return *static_cast<const double *>(rec->slots[i].value); }
inline const wh_text_t *whtext(const wh_callrec_t *rec, int64_t i) {
  return static_cast<const wh_text_t *>(rec->slots[i].value);
}
inline void whmark(wh_callrec_t *rec, int64_t i) { rec->slots[i].flag |= 1; }

// Result helpers of numeric handlers: the value with status 0, or the missing value with a status.
inline int32_t whret(void *result, double v) {
  *static_cast<double *>(result) = v;
  return 0;
}
inline int32_t whfail(void *result, int32_t status) {
  *static_cast<double *>(result) = whmissing();
  return status;
}
// As whfail, marking argument i.
inline int32_t whreject(wh_callrec_t *rec, int64_t i, void *result, int32_t status = 256) {
  whmark(rec, i);
  return whfail(result, status);
}
// Character results: length 0 with a status.
inline int32_t whcfail(void *result, int32_t status) {
  static_cast<wh_text_t *>(result)->len = 0;
  return status;
}

// The state RANUNI starts from when its seed counts as 0: the clock reading t (whole seconds) in hundredths,
// modulo 86400. A remainder of 0 would be a state the generator never leaves (every step gives the value 0,
// outside (0, 1)); it stands for 86400, so the state lies in 1 to 86400.
int64_t whclockseed(double t);

// By value.
int32_t whf_abs(double x, double *result);
int32_t whf_arcos(double x, double *result);
int32_t whf_arsin(double x, double *result);
int32_t whf_atan(double x, double *result);
int32_t whf_ceil(double x, double *result);
int32_t whf_cos(double x, double *result);
int32_t whf_cosh(double x, double *result);
int32_t whf_digamma(double x, double *result);
int32_t whf_erf(double x, double *result);
int32_t whf_erfc(double x, double *result);
int32_t whf_exp(double x, double *result);
int32_t whf_floor(double x, double *result);
int32_t whf_fuzz(double x, double *result);
int32_t whf_gamma(double x, double *result);
int32_t whf_int(double x, double *result);
int32_t whf_lgamma(double x, double *result);
int32_t whf_log(double x, double *result);
int32_t whf_log10(double x, double *result);
int32_t whf_log2(double x, double *result);
int32_t whf_probit(double x, double *result);
int32_t whf_probnorm(double x, double *result);
int32_t whf_recip(double x, double *result);
int32_t whf_sign(double x, double *result);
int32_t whf_sin(double x, double *result);
int32_t whf_sinh(double x, double *result);
int32_t whf_sqrt(double x, double *result);
int32_t whf_tan(double x, double *result);
int32_t whf_tanh(double x, double *result);
int32_t whf_trigamma(double x, double *result);
// By record.
int32_t whf_addr(wh_callrec_t *rec, void *result);
int32_t whf_band(wh_callrec_t *rec, void *result);
int32_t whf_betainv(wh_callrec_t *rec, void *result);
int32_t whf_blshift(wh_callrec_t *rec, void *result);
int32_t whf_bnot(wh_callrec_t *rec, void *result);
int32_t whf_bor(wh_callrec_t *rec, void *result);
int32_t whf_brshift(wh_callrec_t *rec, void *result);
int32_t whf_bxor(wh_callrec_t *rec, void *result);
int32_t whf_byte(wh_callrec_t *rec, void *result);
int32_t whf_cinv(wh_callrec_t *rec, void *result);
int32_t whf_collate(wh_callrec_t *rec, void *result);
int32_t whf_compbl(wh_callrec_t *rec, void *result);
int32_t whf_compound(wh_callrec_t *rec, void *result);
int32_t whf_compress(wh_callrec_t *rec, void *result);
int32_t whf_css(wh_callrec_t *rec, void *result);
int32_t whf_cv(wh_callrec_t *rec, void *result);
int32_t whf_daccdb(wh_callrec_t *rec, void *result);
int32_t whf_daccdbsl(wh_callrec_t *rec, void *result);
int32_t whf_daccsl(wh_callrec_t *rec, void *result);
int32_t whf_daccsyd(wh_callrec_t *rec, void *result);
int32_t whf_dacctab(wh_callrec_t *rec, void *result);
int32_t whf_date(wh_callrec_t *rec, void *result);
int32_t whf_datejul(wh_callrec_t *rec, void *result);
int32_t whf_datepart(wh_callrec_t *rec, void *result);
int32_t whf_datetime(wh_callrec_t *rec, void *result);
int32_t whf_day(wh_callrec_t *rec, void *result);
int32_t whf_dcss(wh_callrec_t *rec, void *result);
int32_t whf_depdb(wh_callrec_t *rec, void *result);
int32_t whf_depdbsl(wh_callrec_t *rec, void *result);
int32_t whf_depsl(wh_callrec_t *rec, void *result);
int32_t whf_depsyd(wh_callrec_t *rec, void *result);
int32_t whf_deptab(wh_callrec_t *rec, void *result);
int32_t whf_dequote(wh_callrec_t *rec, void *result);
int32_t whf_dhms(wh_callrec_t *rec, void *result);
int32_t whf_dmax(wh_callrec_t *rec, void *result);
int32_t whf_dmean(wh_callrec_t *rec, void *result);
int32_t whf_dmin(wh_callrec_t *rec, void *result);
int32_t whf_drange(wh_callrec_t *rec, void *result);
int32_t whf_dstd(wh_callrec_t *rec, void *result);
int32_t whf_dstderr(wh_callrec_t *rec, void *result);
int32_t whf_dsum(wh_callrec_t *rec, void *result);
int32_t whf_duss(wh_callrec_t *rec, void *result);
int32_t whf_dvar(wh_callrec_t *rec, void *result);
int32_t whf_finv(wh_callrec_t *rec, void *result);
int32_t whf_fipname(wh_callrec_t *rec, void *result);
int32_t whf_fipnamel(wh_callrec_t *rec, void *result);
int32_t whf_fipstate(wh_callrec_t *rec, void *result);
int32_t whf_fnonmiss(wh_callrec_t *rec, void *result);
int32_t whf_gaminv(wh_callrec_t *rec, void *result);
int32_t whf_hms(wh_callrec_t *rec, void *result);
int32_t whf_hour(wh_callrec_t *rec, void *result);
int32_t whf_index(wh_callrec_t *rec, void *result);
int32_t whf_intck(wh_callrec_t *rec, void *result);
int32_t whf_intnx(wh_callrec_t *rec, void *result);
int32_t whf_intrr(wh_callrec_t *rec, void *result);
int32_t whf_irr(wh_callrec_t *rec, void *result);
int32_t whf_ispf(wh_callrec_t *rec, void *result);
int32_t whf_kurtosis(wh_callrec_t *rec, void *result);
int32_t whf_left(wh_callrec_t *rec, void *result);
int32_t whf_length(wh_callrec_t *rec, void *result);
int32_t whf_lowcase(wh_callrec_t *rec, void *result);
int32_t whf_max(wh_callrec_t *rec, void *result);
int32_t whf_mdy(wh_callrec_t *rec, void *result);
int32_t whf_mean(wh_callrec_t *rec, void *result);
int32_t whf_min(wh_callrec_t *rec, void *result);
int32_t whf_minute(wh_callrec_t *rec, void *result);
int32_t whf_mod(wh_callrec_t *rec, void *result);
int32_t whf_month(wh_callrec_t *rec, void *result);
int32_t whf_mort(wh_callrec_t *rec, void *result);
int32_t whf_n(wh_callrec_t *rec, void *result);
int32_t whf_netpv(wh_callrec_t *rec, void *result);
int32_t whf_nmiss(wh_callrec_t *rec, void *result);
int32_t whf_npv(wh_callrec_t *rec, void *result);
int32_t whf_ordinal(wh_callrec_t *rec, void *result);
int32_t whf_poisson(wh_callrec_t *rec, void *result);
int32_t whf_probbeta(wh_callrec_t *rec, void *result);
int32_t whf_probbnml(wh_callrec_t *rec, void *result);
int32_t whf_probchi(wh_callrec_t *rec, void *result);
int32_t whf_probf(wh_callrec_t *rec, void *result);
int32_t whf_probgam(wh_callrec_t *rec, void *result);
int32_t whf_probhypr(wh_callrec_t *rec, void *result);
int32_t whf_probnegb(wh_callrec_t *rec, void *result);
int32_t whf_probt(wh_callrec_t *rec, void *result);
int32_t whf_qtr(wh_callrec_t *rec, void *result);
int32_t whf_quote(wh_callrec_t *rec, void *result);
int32_t whf_range(wh_callrec_t *rec, void *result);
int32_t whf_rank(wh_callrec_t *rec, void *result);
int32_t whf_ranuni(wh_callrec_t *rec, void *result);
int32_t whf_repeat(wh_callrec_t *rec, void *result);
int32_t whf_reverse(wh_callrec_t *rec, void *result);
int32_t whf_right(wh_callrec_t *rec, void *result);
int32_t whf_round(wh_callrec_t *rec, void *result);
int32_t whf_saving(wh_callrec_t *rec, void *result);
int32_t whf_second(wh_callrec_t *rec, void *result);
int32_t whf_signum(wh_callrec_t *rec, void *result);
int32_t whf_skewness(wh_callrec_t *rec, void *result);
int32_t whf_std(wh_callrec_t *rec, void *result);
int32_t whf_stderr(wh_callrec_t *rec, void *result);
int32_t whf_stfips(wh_callrec_t *rec, void *result);
int32_t whf_stname(wh_callrec_t *rec, void *result);
int32_t whf_stnamel(wh_callrec_t *rec, void *result);
int32_t whf_strip(wh_callrec_t *rec, void *result);
int32_t whf_substr(wh_callrec_t *rec, void *result);
int32_t whf_substrn(wh_callrec_t *rec, void *result);
int32_t whf_sum(wh_callrec_t *rec, void *result);
int32_t whf_time(wh_callrec_t *rec, void *result);
int32_t whf_timepart(wh_callrec_t *rec, void *result);
int32_t whf_tinv(wh_callrec_t *rec, void *result);
int32_t whf_today(wh_callrec_t *rec, void *result);
int32_t whf_tranwrd(wh_callrec_t *rec, void *result);
int32_t whf_trim(wh_callrec_t *rec, void *result);
int32_t whf_upcase(wh_callrec_t *rec, void *result);
int32_t whf_uss(wh_callrec_t *rec, void *result);
int32_t whf_var(wh_callrec_t *rec, void *result);
int32_t whf_weekday(wh_callrec_t *rec, void *result);
int32_t whf_year(wh_callrec_t *rec, void *result);
int32_t whf_zipfips(wh_callrec_t *rec, void *result);
int32_t whf_zipname(wh_callrec_t *rec, void *result);
int32_t whf_zipnamel(wh_callrec_t *rec, void *result);
int32_t whf_zipstate(wh_callrec_t *rec, void *result);
