// LIKE pattern compilation and matching, the evaluator's power routine, Soundex codes and the error-trap line.
#include "whlike.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "hserrtxt.h"
#include "hslog.h"
#include "hsutil.h"
#include "whnode.h"
#include "znum.h"

namespace {

// Compiles the pattern; on no memory the part compiled so far is left at *out and WH_RC_NOMEM returned.
hs_rc_t compile(const char *pat, int32_t plen, wh_likeel_t **out) {
  *out = nullptr;
  wh_likeel_t **tail = out;
  wh_likeel_t *lastfloat = nullptr;
  bool afterpct = false;
  int32_t i = 0;
  while (i < plen) {
    if (pat[i] == '%') {
      while (i < plen && pat[i] == '%') ++i;
      afterpct = true;
      if (i < plen) continue;
      auto *e = static_cast<wh_likeel_t *>(std::calloc(1, sizeof(wh_likeel_t)));
      if (e == nullptr) return HSTRACE(WH_RC_NOMEM);
      e->kind = 5;
      e->back = lastfloat;
      *tail = e;
      break;
    }
    int32_t j = i;
    bool skip = pat[i] == '_';
    if (skip) {
      while (j < plen && pat[j] == '_') ++j;
    } else {
      while (j < plen && pat[j] != '_' && pat[j] != '%') ++j;
    }
    auto *e = static_cast<wh_likeel_t *>(std::calloc(1, sizeof(wh_likeel_t)));
    if (e == nullptr) return HSTRACE(WH_RC_NOMEM);
    e->kind = afterpct ? (skip ? 4 : 3) : (skip ? 2 : 1);
    e->text = pat + i;
    e->len = j - i;
    e->back = lastfloat;
    *tail = e;
    tail = &e->next;
    if (afterpct) lastfloat = e;
    afterpct = false;
    i = j;
  }
  return 0;
}

bool restblank(const char *v, int32_t p, int32_t n) {
  for (; p < n; ++p) {
    if (v[p] != ' ') return false;
  }
  return true;
}

bool runat(const char *v, int32_t p, const wh_likeel_t *e) {
  for (int32_t k = 0; k < e->len; ++k) {
    if (v[p + k] != e->text[k]) return false;
  }
  return true;
}

// Matches with backtracking: a failure resumes at the nearest earlier floating element, one position on.
int32_t match(wh_likeel_t *chain, const char *v, int32_t n) {
  wh_likeel_t *e = chain;
  wh_likeel_t *lastel = nullptr;
  int32_t p = 0;
  bool resume = false;  // e is a floating element to retry one position after its recorded start
  for (;;) {
    wh_likeel_t *fail = nullptr;  // the floating element to resume at, when the step failed
    bool failed = false;
    if (e == nullptr) {
      if (p == n || restblank(v, p, n)) return 1;
      failed = true;
      fail = lastel == nullptr ? nullptr : (lastel->kind == 3 || lastel->kind == 4) ? lastel : lastel->back;
    } else {
      switch (e->kind) {
        case 1:
          if (p + e->len > n || !runat(v, p, e)) {
            failed = true;
            fail = e->back;
          } else {
            e->start = p;
            p += e->len;
          }
          break;
        case 2:
          if (p + e->len > n) {
            failed = true;
            fail = e->back;
          } else {
            e->start = p;
            p += e->len;
          }
          break;
        case 3: {
          int32_t q = resume ? e->start + 1 : p;
          bool found = false;
          for (; q + e->len <= n; ++q) {
            if (runat(v, q, e)) {
              found = true;
              break;
            }
          }
          if (!found) {
            failed = true;
            fail = e->back;
          } else {
            e->start = q;
            p = q + e->len;
          }
          break;
        }
        case 4: {
          int32_t q = resume ? e->start + 1 : p;
          if (q + e->len > n) {
            failed = true;
            fail = e->back;
          } else {
            e->start = q;
            p = q + e->len;
          }
          break;
        }
        default:  // 5: anything may follow
          return 1;
      }
    }
    if (failed) {
      if (fail == nullptr) return 0;
      if (fail->kind == 5) return 1;
      e = fail;
      resume = true;
      continue;
    }
    resume = false;
    lastel = e;
    e = e->next;
  }
}

}  // namespace

void whfreepat(wh_likeel_t *chain) {
  while (chain != nullptr) {
    wh_likeel_t *n = chain->next;
    std::free(chain);
    chain = n;
  }
}

hs_rc_t whlike(const char *value, int32_t vlen, const char *pattern, int32_t plen, int mode, wh_likeel_t **chain,
               int32_t *result) {
  if (result != nullptr) *result = 0;
  if (vlen < 0) vlen = 0;
  if (plen < 0) plen = 0;
  if (mode == WH_LIKE_FREE || mode == WH_LIKE_RENEW) {
    if (chain != nullptr) {
      whfreepat(*chain);
      *chain = nullptr;
    }
    if (mode == WH_LIKE_FREE) return 0;
  }
  wh_likeel_t *local = nullptr;
  wh_likeel_t *c = nullptr;
  if (mode == WH_LIKE_ONCE || chain == nullptr) {
    hs_rc_t rc = compile(pattern, plen, &local);
    if (rc != 0) {
      if (chain != nullptr && mode != WH_LIKE_ONCE) {
        *chain = local;
      } else {
        whfreepat(local);
      }
      return rc;
    }
    c = local;
  } else {
    // An empty pattern compiles to no elements: it is compiled again each time, which costs nothing.
    if (*chain == nullptr) {
      hs_rc_t rc = compile(pattern, plen, chain);
      if (rc != 0) return rc;
    }
    c = *chain;
  }
  int32_t m = match(c, value, vlen);
  if (local != nullptr) whfreepat(local);
  if (result != nullptr) *result = m;
  return 0;
}

double whpow(double x, double y, int32_t *errclass) {
  int32_t cls = 0;
  double r = 0;
  const double ay = std::fabs(y);
  // An integer exponent below 2147483647 in magnitude keeps its parity.
  const bool integral = ay < 2147483647.0 && y == std::floor(y);
  const bool odd = integral && std::fmod(ay, 2.0) == 1.0;
  const double ax = std::fabs(x);
  if (x == 0) {
    if (y > 0) {
      r = 0;
    } else {
      cls = 3;
    }
  } else if (y == 1) {
    r = x;
  } else if (y == 0) {
    r = 1;
  } else if (x < 0 && !integral) {
    cls = 2;
  } else if (ax == 1) {
    r = x < 0 && odd ? -1 : 1;
  } else if (ay < 1.3407807929943e154) {
    const double f = y * std::log(ax);
    if (f >= 709.782712893384) {
      cls = 1;
    } else if (f <= -708.3964185) {
      r = 0;
    } else if (integral) {
      // Repeated squaring over the bits of |y|; a negative exponent takes the reciprocal, and a power too
      // small for it to be taken soundly is an overflow.
      auto e = static_cast<uint64_t>(ay);
      double sq = ax, p = 1;
      while (e != 0) {
        if ((e & 1) != 0) p *= sq;
        e >>= 1;
        if (e != 0) sq *= sq;
      }
      if (y < 0) {
        if (p <= 1.491668147e-154) {
          cls = 1;
        } else {
          p = 1 / p;
        }
      }
      r = x < 0 && odd ? -p : p;
    } else {
      r = std::pow(ax, y);
    }
  } else if ((ax > 1) == (y > 0)) {
    cls = 1;
  } else {
    r = 0;
  }
  if (cls != 0) r = hsmissval('.');
  if (errclass != nullptr) *errclass = cls;
  return r;
}

void whsoundex(int32_t len, int32_t *codelen, const char *text, char *code) {
  static const char kCodes[] = "01230120022455012623010202";
  int32_t cap = codelen != nullptr ? *codelen : 0;
  if (codelen != nullptr) *codelen = 0;
  if (cap < 1 || len < 1 || text == nullptr) return;
  auto letter = [&](unsigned char ch) -> char {
    if (ch >= 'a' && ch <= 'z') return kCodes[ch - 'a'];
    if (ch >= 'A' && ch <= 'Z') return kCodes[ch - 'A'];
    return '0';
  };
  unsigned char first = static_cast<unsigned char>(text[0]);
  code[0] = static_cast<char>(first >= 'a' && first <= 'z' ? first - 32 : first);
  int32_t n = 1;
  char prev = letter(first);  // the first letter's code counts as the code directly before the next
  for (int32_t i = 1; i < len && n < cap; ++i) {
    char c = letter(static_cast<unsigned char>(text[i]));
    if (c == '0') {
      prev = 0;  // the next code always counts as new
      continue;
    }
    if (c != prev) code[n++] = c;
    prev = c;
  }
  *codelen = n;
}

void wherrtrap(const char *file, int32_t line, hs_rc_t status) {
  hslog("WH-subsystem error trap in %s at %d: Error=%s\n", file != nullptr ? file : "", line, hserrtxt(status));
}
