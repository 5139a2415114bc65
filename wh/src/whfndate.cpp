// Handlers of the date and time WHERE functions: the clock, the parts of dates and times, the builders of
// dates, times and date-times, and counting and advancing by intervals with an alignment word.
#include <cmath>

#include "whfn.h"
#include "zbtext.h"
#include "zdate.h"
#include "zintvl.h"

namespace {

// A one-argument part function: a missing argument is status 1, a missing kernel result 256.
int32_t part(wh_callrec_t *rec, void *result, double (*kernel)(double)) {
  double x = whnum(rec, 0);
  if (whismiss(x)) return whfail(result, 1);
  double v = kernel(x);
  return whismiss(v) ? whfail(result, 256) : whret(result, v);
}

// The range is half-open, so 0, 3 checks arguments 0, 1 and 2. Each argument in it is read with
// whnum, so callers leave text arguments out of the range.
bool anymissing(const wh_callrec_t *rec, int64_t from, int64_t to) {
  for (int64_t i = from; i < to; i++) {
    if (whismiss(whnum(rec, i))) return true;
  }
  return false;
}

// The interval named by argument 0; false when the name is refused.
bool interval(const wh_callrec_t *rec, zintvl_t *iv) {
  const wh_text_t *t = whtext(rec, 0);
  int32_t len = zlentrim(t->data, t->len > 0 ? t->len : 0);
  // Callers pass an uninitialised iv, so they may use it only after a true return.
  return zintparse(t->data, len, iv) == 0;
}

// The alignment letter of an INTNX alignment word, 0 when the word is refused.
char alignment(const wh_text_t *t) {
  int32_t len = zlentrim(t->data, t->len > 0 ? t->len : 0);
  // This bound must come before the copy, because word holds 12 characters and has no terminator.
  // The longest accepted word, BEGINNING, has 9.
  if (len < 1 || len > 12) return 0;
  char word[12];
  std::memcpy(word, t->data, static_cast<size_t>(len));
  // Upper-casing works on the local copy, so the caller's argument text stays as it was.
  zupcase(word, len);
  static const struct {
    char letter;
    const char *words[3];
  } kWords[] = {
      {'B', {"BEGINNING", "BEGIN", "BEG"}},
      {'M', {"MIDDLE", "MID", nullptr}},
      {'E', {"ENDING", "END", nullptr}},
      {'S', {"SAMEDAY", "SAME", nullptr}},
  };
  // The first letters of the rows differ, so a word that fails in its own row is refused at once.
  // A lone letter or a listed form passes: "mid" gives M, while "BEGI" gives 0.
  for (const auto &w : kWords) {
    if (word[0] != w.letter) continue;
    if (len == 1) return w.letter;
    for (const char *s : w.words) {
      if (s != nullptr && zbcmp(word, len, s, -1) == 0) return w.letter;
    }
    return 0;
  }
  return 0;
}

}  // namespace

int32_t whf_date(wh_callrec_t *, void *result) { return whret(result, std::floor(zdatetime() / 86400.0)); }

int32_t whf_today(wh_callrec_t *, void *result) { return whret(result, std::floor(zdatetime() / 86400.0)); }

int32_t whf_datetime(wh_callrec_t *, void *result) { return whret(result, zdatetime()); }

int32_t whf_time(wh_callrec_t *, void *result) {
  // The clock is read once so that both terms use the same instant. A reading of 90000 lies in day
  // 1 and leaves 3600 seconds. Because floor rounds down, a negative reading also gives a time
  // from 0 up to 86400.
  double t = zdatetime();
  return whret(result, t - 86400.0 * std::floor(t / 86400.0));
}

int32_t whf_day(wh_callrec_t *rec, void *result) { return part(rec, result, zday); }
int32_t whf_month(wh_callrec_t *rec, void *result) { return part(rec, result, zmonth); }
int32_t whf_qtr(wh_callrec_t *rec, void *result) { return part(rec, result, zqtr); }
int32_t whf_year(wh_callrec_t *rec, void *result) { return part(rec, result, zyear); }
int32_t whf_weekday(wh_callrec_t *rec, void *result) { return part(rec, result, zweekday); }
int32_t whf_hour(wh_callrec_t *rec, void *result) { return part(rec, result, zhour); }
int32_t whf_minute(wh_callrec_t *rec, void *result) { return part(rec, result, zminute); }
int32_t whf_second(wh_callrec_t *rec, void *result) { return part(rec, result, zsecond); }
int32_t whf_timepart(wh_callrec_t *rec, void *result) { return part(rec, result, ztimepart); }
int32_t whf_datepart(wh_callrec_t *rec, void *result) { return part(rec, result, zdtdate); }

int32_t whf_datejul(wh_callrec_t *rec, void *result) {
  double j = whnum(rec, 0);
  if (whismiss(j)) return whfail(result, 1);
  // The negated comparison also turns away a NaN, which would pass a plain j < 0.0 test.
  if (!(j >= 0.0) || j >= 20000366.0) return whfail(result, 256);
  double v = zjuldate(j);
  return whismiss(v) ? whfail(result, 256) : whret(result, v);
}

int32_t whf_mdy(wh_callrec_t *rec, void *result) {
  if (anymissing(rec, 0, 3)) return whfail(result, 1);
  double m = whnum(rec, 0), d = whnum(rec, 1), y = whnum(rec, 2);
  double v = zmdydate(m, d, y);
  // The value is stored before the range test, so an argument beyond 32767 in size, such as a year
  // of 40000, returns 256 with the computed value still in result.
  whret(result, v);
  if (std::fabs(m) > 32767.0 || std::fabs(d) > 32767.0 || std::fabs(y) > 32767.0 || whismiss(v)) return 256;
  return 0;
}

int32_t whf_dhms(wh_callrec_t *rec, void *result) {
  if (anymissing(rec, 0, 4)) return whfail(result, 1);
  double v = zdhms(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2), whnum(rec, 3));
  return whismiss(v) ? whfail(result, 256) : whret(result, v);
}

int32_t whf_hms(wh_callrec_t *rec, void *result) {
  if (anymissing(rec, 0, 3)) return whfail(result, 1);
  double v = zhms(whnum(rec, 0), whnum(rec, 1), whnum(rec, 2));
  // A negative time is refused here, whereas whf_dhms lets a negative result through.
  return whismiss(v) || v < 0.0 ? whfail(result, 256) : whret(result, v);
}

int32_t whf_intck(wh_callrec_t *rec, void *result) {
  // The check starts at 1 because argument 0 is the interval name, read as text. It runs before
  // the name is parsed, so a missing number gives status 1 even when the name is bad too.
  if (anymissing(rec, 1, 3)) return whfail(result, 1);
  zintvl_t iv;
  if (!interval(rec, &iv)) return whfail(result, 256);
  double v = zintck2(&iv, whnum(rec, 1), whnum(rec, 2));
  return whismiss(v) ? whfail(result, 256) : whret(result, v);
}

int32_t whf_intnx(wh_callrec_t *rec, void *result) {
  if (anymissing(rec, 1, 3)) return whfail(result, 1);
  zintvl_t iv;
  if (!interval(rec, &iv)) return whfail(result, 256);
  double v;
  // The alignment word is optional, but a fourth argument that is refused, an empty one included,
  // fails the call and does not fall back to the three-argument form.
  if (rec->count > 3) {
    char letter = alignment(whtext(rec, 3));
    if (letter == 0) return whfail(result, 256);
    v = zintnxal(&iv, whnum(rec, 1), whnum(rec, 2), letter);
  } else {
    v = zintnx2(&iv, whnum(rec, 1), whnum(rec, 2));
  }
  return whismiss(v) ? whfail(result, 256) : whret(result, v);
}
