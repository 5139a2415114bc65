// Comparisons of values for the expression interpreter and generated code, the truth of a value entry
// and its trace.
#include "sqxvcmp.h"

#include <cstring>

#include "hsutil.h"
#include "sqlctx.h"
#include "sqltprint.h"
#include "xpprint.h"
#include "zbtext.h"

// Missing values must be sorted out before the plain comparison. With the top 16 bits all ones a
// missing value is a NaN, for which both < and > are false, so missing against 5 would otherwise
// come out as SQX_EQ.
int32_t sqxdcmp(double a, double b) {
  const bool ma = hsismiss(a), mb = hsismiss(b);
  if (ma || mb) {
    if (!mb) return SQX_LT;
    if (!ma) return SQX_GT;
    const int ca = hsmisstyp(a), cb = hsmisstyp(b);
    return ca < cb ? SQX_LT : ca > cb ? SQX_GT : SQX_EQ;
  }
  return a < b ? SQX_LT : a > b ? SQX_GT : SQX_EQ;
}

int32_t sqxdcmpn(double a, double b) {
  if (hsismiss(a) || hsismiss(b)) return 0;
  return a < b ? SQX_LT : a > b ? SQX_GT : SQX_EQ;
}

namespace {

// Only the sign of zstrcom's answer counts; it is turned into one of the three mask bits.
int32_t textcmp(const sqx_val_t *a, const sqx_val_t *b) {
  const int32_t r = zstrcom(a->text, a->c.len, b->text, b->c.len);
  return r < 0 ? SQX_LT : r > 0 ? SQX_GT : SQX_EQ;
}

}  // namespace

int32_t sqxvcmp(const sqx_val_t *a, const sqx_val_t *b) {
  if (a->kind == SQX_VNUM && b->kind == SQX_VNUM) return sqxdcmp(a->num, b->num);
  if (a->kind == SQX_VCHAR && b->kind == SQX_VCHAR) return textcmp(a, b);
  // 0 has no bit in common with SQX_LT, SQX_EQ or SQX_GT, so a mask test on it fails whatever the
  // operator.
  return 0;
}

int32_t sqxvcmpn(const sqx_val_t *a, const sqx_val_t *b) {
  if (a->kind == SQX_VNUM && b->kind == SQX_VNUM) return sqxdcmpn(a->num, b->num);
  if (a->kind == SQX_VCHAR && b->kind == SQX_VCHAR) return textcmp(a, b);
  return 0;
}

bool sqxvtrue(const sqx_val_t *v) {
  // A NaN is unequal to 0.0, so without the second test a missing value would count as true.
  if (v->kind == SQX_VNUM) return v->num != 0.0 && !hsismiss(v->num);
  for (int32_t i = 0; i < v->c.len; ++i)
    if (v->text[i] != ' ') return true;
  // A text of length 0 gets here without a turn of the loop and is false, like one of blanks.
  return false;
}

void sqxvtrace(const sqx_val_t *v) {
  if (v->kind == SQX_VNUM) {
    if (hsismiss(v->num)) {
      xpmsg(SQL_MSGGROUP, 374);
    } else {
      xpmsg(SQL_MSGGROUP, 373, v->num);
    }
  } else if (v->kind == SQX_VCHAR) {
    xpmsg(SQL_MSGGROUP, 375, static_cast<int32_t>(v->c.len), v->text, static_cast<int32_t>(v->c.cap));
  } else {
    xpmsg(SQL_MSGGROUP, 376, v->kind);
  }
}
