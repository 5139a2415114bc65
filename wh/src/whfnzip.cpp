// Handlers of the state, FIPS and ZIP code WHERE functions: a FIPS code, a two-letter postal code or a
// five-digit ZIP code to a FIPS code, a two-letter code or a state name.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "whfn.h"
#include "zbtext.h"
#include "zfips.h"

namespace {

inline wh_text_t *out(void *result) { return static_cast<wh_text_t *>(result); }
inline int32_t tcap(const wh_text_t *t) { return t->cap > 0 ? t->cap : 0; }

// Writes a found name or code into the result: blank-padded to min(cap, width), upper-cased when asked. A
// text beginning with a blank means not found: length 0, status 256.
int32_t put(void *result, const char *text, int32_t width, bool upper) {
  wh_text_t *o = out(result);
  if (text[0] == ' ') {
    o->len = 0;
    return 256;
  }
  int32_t n = std::min(tcap(o), width);
  zbcopy(text, -1, o->data, n);
  if (upper) zupcase(o->data, n);
  o->len = static_cast<int16_t>(n);
  return 0;
}

// The FIPS code argument: 1 missing, 256 outside 1 to 95, else 0 with the truncated code.
int32_t fipsarg(wh_callrec_t *rec, int32_t *code) {
  double x = whnum(rec, 0);
  if (whismiss(x)) return 1;
  x = std::trunc(x);
  if (!(x >= 1.0 && x <= 95.0)) return 256;
  *code = static_cast<int32_t>(x);
  return 0;
}

int32_t fipsfn(wh_callrec_t *rec, void *result, bool state, bool upper) {
  int32_t code = 0;
  int32_t st = fipsarg(rec, &code);
  if (st != 0) return whcfail(result, st);
  return state ? put(result, zfipstate(code), 2, false) : put(result, zfipname(code), 20, upper);
}

// A two-letter argument: exactly two bytes, or more with only blanks after them; upper-cased into two.
bool twoletters(const wh_callrec_t *rec, char *two) {
  const wh_text_t *t = whtext(rec, 0);
  int32_t len = t->len > 0 ? t->len : 0;
  if (len < 2 || zlentrim(t->data, len) > 2) return false;
  two[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t->data[0])));
  two[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(t->data[1])));
  return true;
}

// A ZIP code argument: exactly five bytes.
const char *zipcode(const wh_callrec_t *rec) {
  const wh_text_t *t = whtext(rec, 0);
  return t->len == 5 ? t->data : nullptr;
}

}  // namespace

int32_t whf_fipname(wh_callrec_t *rec, void *result) { return fipsfn(rec, result, false, true); }

int32_t whf_fipnamel(wh_callrec_t *rec, void *result) { return fipsfn(rec, result, false, false); }

int32_t whf_fipstate(wh_callrec_t *rec, void *result) { return fipsfn(rec, result, true, false); }

int32_t whf_stfips(wh_callrec_t *rec, void *result) {
  char two[2];
  if (!twoletters(rec, two)) return whfail(result, 256);
  double v = zstfips(two);
  return whismiss(v) ? whfail(result, 256) : whret(result, v);
}

int32_t whf_stname(wh_callrec_t *rec, void *result) {
  char two[2];
  if (!twoletters(rec, two)) return whcfail(result, 256);
  return put(result, zstnamec(two), 20, true);
}

int32_t whf_stnamel(wh_callrec_t *rec, void *result) {
  char two[2];
  if (!twoletters(rec, two)) return whcfail(result, 256);
  return put(result, zstnamec(two), 20, false);
}

int32_t whf_zipfips(wh_callrec_t *rec, void *result) {
  const char *zip = zipcode(rec);
  if (zip == nullptr) return whfail(result, 256);
  double v = zzipfips(zip);
  return whismiss(v) ? whfail(result, 256) : whret(result, v);
}

int32_t whf_zipname(wh_callrec_t *rec, void *result) {
  const char *zip = zipcode(rec);
  if (zip == nullptr) return whcfail(result, 256);
  return put(result, zzipname(zip), 20, true);
}

int32_t whf_zipnamel(wh_callrec_t *rec, void *result) {
  const char *zip = zipcode(rec);
  if (zip == nullptr) return whcfail(result, 256);
  return put(result, zzipname(zip), 20, false);
}

int32_t whf_zipstate(wh_callrec_t *rec, void *result) {
  const char *zip = zipcode(rec);
  if (zip == nullptr) return whcfail(result, 256);
  return put(result, zzipstate(zip), 2, false);
}
