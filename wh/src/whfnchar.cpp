// Handlers of the character WHERE functions. Each writes at most the result's capacity and sets its length
// (0 to capacity) whatever the lengths of the arguments; the numeric ones (INDEX, LENGTH, RANK) write a double.
#include <algorithm>
#include <cmath>

#include "hsnls.h"
#include "whfn.h"
#include "zbtext.h"
#include "znum.h"

namespace {

// Bytes in use of an argument and bytes available in the result; never negative.
inline int32_t tlen(const wh_text_t *t) { return t->len > 0 ? t->len : 0; }
inline int32_t tcap(const wh_text_t *t) { return t->cap > 0 ? t->cap : 0; }
inline wh_text_t *out(void *result) { return static_cast<wh_text_t *>(result); }
// Byte moves that accept empty texts whose pointer may be null. Up to 16 bytes (most per-row pieces) move
// inline as two overlapping words: both are loaded before either is stored, so overlapping texts move as
// with memmove, without a library call per row.
template <typename W>
inline void wordpair(char *to, const char *from, int32_t n) {
  W a, b;
  std::memcpy(&a, from, sizeof a);
  std::memcpy(&b, from + n - static_cast<int32_t>(sizeof b), sizeof b);
  std::memcpy(to, &a, sizeof a);
  std::memcpy(to + n - static_cast<int32_t>(sizeof b), &b, sizeof b);
}
inline void bytemove(char *to, const char *from, int32_t n) {
  if (n <= 0) return;
  if (n >= 8) {
    if (n <= 16) return wordpair<uint64_t>(to, from, n);
    std::memmove(to, from, static_cast<size_t>(n));
  } else if (n >= 4) {
    wordpair<uint32_t>(to, from, n);
  } else if (n >= 2) {
    wordpair<uint16_t>(to, from, n);
  } else {
    *to = *from;
  }
}
// A move of n bytes (as bytemove) that returns `status`: a move over 16 bytes is a call at the very end, so the
// caller keeps nothing across it.
[[gnu::noinline]] int32_t longmove(char *to, const char *from, int32_t n, int32_t status) {
  std::memmove(to, from, static_cast<size_t>(n));
  return status;
}
inline int32_t movereturn(char *to, const char *from, int32_t n, int32_t status) {
  if (n > 16) return longmove(to, from, n, status);
  bytemove(to, from, n);
  return status;
}
inline void blanks(char *to, int32_t n) {
  if (n > 0) std::memset(to, ' ', static_cast<size_t>(n));
}
inline int32_t done(wh_text_t *o, int32_t len, int32_t status = 0) {
  o->len = static_cast<int16_t>(len);
  return status;
}

// Argument i of COLLATE is given when the call has it and its value is present.
inline bool given(const wh_callrec_t *rec, int64_t i) { return i < rec->count && rec->slots[i].value != nullptr; }

// The case conversion of LOWCASE and UPCASE: the caller's character-set object when the context names one,
// else the "C" rules.
int32_t casefn(wh_callrec_t *rec, void *result, bool upper) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t n = std::min(tcap(o), tlen(s));
  bytemove(o->data, s->data, n);
  hs_nlsenc_t *cs = rec->context != nullptr ? static_cast<hs_nlsenc_t *>(rec->context[0]) : nullptr;
  if (cs != nullptr) {
    (upper ? cs->upcase : cs->lowcase)(cs, o->data, static_cast<size_t>(n));
  } else if (upper) {
    zupcase(o->data, n);
  } else {
    zlowcase(o->data, n);
  }
  return done(o, n);
}

}  // namespace

int32_t whf_byte(wh_callrec_t *rec, void *result) {
  wh_text_t *o = out(result);
  double n = whnum(rec, 0);
  if (whismiss(n)) return done(o, 0, 1);
  if (!(n >= 0.0) || n >= 256.0) return done(o, 0, 256);
  if (tcap(o) < 1) return done(o, 0);
  o->data[0] = static_cast<char>(static_cast<unsigned char>(n));
  return done(o, 1);
}

int32_t whf_rank(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  // An empty value has no first byte: it ranks 0.
  return whret(result, tlen(s) == 0 ? 0.0 : static_cast<double>(static_cast<unsigned char>(s->data[0])));
}

int32_t whf_length(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  if (rec->mode == 'x') return whret(result, static_cast<double>(tlen(s)));
  int32_t n = zlentrim(s->data, tlen(s));
  return whret(result, n == 0 ? 1.0 : static_cast<double>(n));
}

int32_t whf_collate(wh_callrec_t *rec, void *result) {
  wh_text_t *o = out(result);
  int32_t cap = tcap(o);
  int32_t start = 0;
  if (given(rec, 0)) {
    double v = whnum(rec, 0);
    if (whismiss(v) || !(std::trunc(v) >= 0.0 && std::trunc(v) <= 255.0)) {
      whmark(rec, 0);
      return done(o, 0, 256);
    }
    start = static_cast<int32_t>(v);
  }
  int32_t end = 255;
  if (given(rec, 1)) {
    double v = whnum(rec, 1);
    if (whismiss(v) || !(std::trunc(v) >= start)) {
      whmark(rec, 1);
      return done(o, 0, 256);
    }
    if (v < 255.0) end = static_cast<int32_t>(v);
  } else if (given(rec, 2)) {
    double v = whnum(rec, 2);
    if (whismiss(v)) {
      whmark(rec, 2);
      return done(o, 0, 256);
    }
    double last = std::trunc(v) + start - 1;
    if (!(last >= start)) return done(o, 0);
    if (last < 255.0) end = static_cast<int32_t>(last);
  }
  end = std::min(end, start + cap - 1);
  // No room (cap 0) writes nothing: zcollate would read an end of -1 as "up to 255".
  if (end < start) return done(o, 0);
  int32_t n = zcollate(reinterpret_cast<unsigned char *>(o->data), start, end, -1);
  return done(o, std::max(n, 0));
}

int32_t whf_compbl(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t cap = tcap(o), len = tlen(s), n = 0;
  bool blank = false;
  for (int32_t i = 0; i < len && n < cap; i++) {
    char c = s->data[i];
    if (c == ' ' && blank) continue;
    blank = c == ' ';
    o->data[n++] = c;
  }
  return done(o, n);
}

int32_t whf_compress(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  const char *set = " ";
  int32_t setlen = 1;
  if (rec->count > 1) {
    set = whtext(rec, 1)->data;
    setlen = tlen(whtext(rec, 1));
  }
  // The text goes through the result a piece at a time: each piece fills what is left of the capacity and is
  // compressed in place, until the text is used up or the result is full.
  int32_t cap = tcap(o), len = tlen(s), n = 0, from = 0;
  while (from < len && n < cap) {
    int32_t piece = std::min(cap - n, len - from);
    bytemove(o->data + n, s->data + from, piece);
    from += piece;
    n += zcompress(o->data + n, piece, set, setlen);
  }
  return done(o, n);
}

int32_t whf_dequote(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t cap = tcap(o), len = tlen(s);
  if (len == 0 || (s->data[0] != '\'' && s->data[0] != '"')) {
    zbcopy(s->data, len, o->data, cap);
    return done(o, cap);
  }
  char q = s->data[0];
  int32_t n = 0;
  for (int32_t i = 1; i < len && n < cap; i++) {
    if (s->data[i] == q) {
      if (i + 1 < len && s->data[i + 1] == q) {
        o->data[n++] = q;
        i++;
        continue;
      }
      break;
    }
    o->data[n++] = s->data[i];
  }
  return done(o, n);
}

int32_t whf_index(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0), *t = whtext(rec, 1);
  int32_t ls = tlen(s), lt = tlen(t);
  if (ls == 0 || lt == 0 || lt > ls) return whret(result, 0.0);
  int32_t at = zindex(s->data, ls, t->data, lt);
  return whret(result, at < 0 ? 0.0 : static_cast<double>(at + 1));
}

int32_t whf_left(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t len = tlen(s), n = std::min(tcap(o), len);
  int32_t first = len == 0 ? -1 : zfirstne(s->data, len, ' ');
  if (first < 0) first = len;
  zbcopy(s->data + first, len - first, o->data, n);
  return done(o, n);
}

int32_t whf_right(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t cap = tcap(o), len = tlen(s);
  if (cap >= len) {
    bytemove(o->data, s->data, len);
    zjustify(o->data, len, 'R');
    return done(o, len);
  }
  int32_t b = std::min(len - zlentrim(s->data, len), cap);
  bytemove(o->data + b, s->data, cap - b);
  blanks(o->data, b);
  return done(o, cap);
}

int32_t whf_trim(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t cap = tcap(o), n = zlentrim(s->data, tlen(s));
  if (n == 0) {
    if (cap < 1) return done(o, 0);
    o->data[0] = ' ';
    return done(o, 1);
  }
  n = std::min(n, cap);
  bytemove(o->data, s->data, n);
  return done(o, n);
}

int32_t whf_strip(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t end = zlentrim(s->data, tlen(s));
  int32_t first = end == 0 ? 0 : zfirstne(s->data, end, ' ');
  int32_t n = std::min(end - first, tcap(o));
  bytemove(o->data, s->data + first, n);
  return done(o, n);
}

int32_t whf_lowcase(wh_callrec_t *rec, void *result) { return casefn(rec, result, false); }

int32_t whf_upcase(wh_callrec_t *rec, void *result) { return casefn(rec, result, true); }

int32_t whf_quote(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t cap = tcap(o);
  if (cap <= 0) return done(o, 0, 256);
  int32_t n = zquote(s->data, tlen(s), o->data, cap);
  if (n < 0) return done(o, 0, 256);
  return done(o, n);
}

int32_t whf_repeat(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  double times = whnum(rec, 1);
  if (whismiss(times) || !(times >= 0.0) || times >= 32767.0) {
    whmark(rec, 1);
    return done(o, 0, 256);
  }
  int32_t cap = tcap(o), len = tlen(s), n = 0;
  if (len == 0) return done(o, 0);
  for (int32_t k = static_cast<int32_t>(times); k >= 0 && n < cap; k--) {
    int32_t piece = std::min(len, cap - n);
    bytemove(o->data + n, s->data, piece);
    n += piece;
  }
  return done(o, n);
}

int32_t whf_reverse(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t len = tlen(s), n = std::min(len, tcap(o));
  if (o->data == s->data) {
    std::reverse(o->data, o->data + len);
  } else {
    for (int32_t i = 0; i < n; i++) o->data[i] = s->data[len - 1 - i];
  }
  return done(o, n);
}

int32_t whf_substr(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  int32_t len = tlen(s), status = 0, pos = 1;
  // A missing value (a NaN) fails the range tests as a value below 1 does.
  double p = whnum(rec, 1);
  if (p >= 1.0 && p <= static_cast<double>(len)) {
    pos = static_cast<int32_t>(p);
  } else {
    whmark(rec, 1);
    status = 256;
  }
  int32_t n = len - pos + 1;  // from pos to the end
  if (n < 0) n = 0;
  if (rec->count > 2) {
    double want = whnum(rec, 2);
    if (want >= 1.0 && want <= static_cast<double>(n)) {
      n = static_cast<int32_t>(want);
    } else {
      whmark(rec, 2);
      status = 256;
    }
  }
  n = std::min(n, tcap(o));
  done(o, n);
  return movereturn(o->data, s->data + pos - 1, n, status);
}

int32_t whf_substrn(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0);
  wh_text_t *o = out(result);
  double len = tlen(s);
  double p = whnum(rec, 1);
  // A NaN that is not a missing value is refused as one: it would pass every range test below.
  if (whismiss(p) || std::isnan(p)) {
    whmark(rec, 1);
    return done(o, 0, 256);
  }
  p = std::trunc(p);
  if (p > len) return done(o, 0);
  double from, count;
  if (rec->count <= 2) {
    from = std::max(p, 1.0);
    count = len - from + 1;
  } else {
    double n = whnum(rec, 2);
    if (whismiss(n) || std::isnan(n)) {
      whmark(rec, 2);
      return done(o, 0, 256);
    }
    if (n < 1.0) return done(o, 0);
    n = std::trunc(n);
    if (p < 1.0) {
      if (n > 9007199254740992.0) {
        whmark(rec, 2);
        return done(o, 0, 256);
      }
      from = 1.0;
      count = std::min(len, n - 1 + p);
    } else {
      from = p;
      count = std::min(n, len - p + 1);
    }
  }
  if (!(count > 0.0)) return done(o, 0);
  int32_t k = static_cast<int32_t>(std::min(count, static_cast<double>(tcap(o))));
  bytemove(o->data, s->data + static_cast<int32_t>(from) - 1, k);
  return done(o, k);
}

int32_t whf_tranwrd(wh_callrec_t *rec, void *result) {
  const wh_text_t *s = whtext(rec, 0), *from = whtext(rec, 1), *to = whtext(rec, 2);
  wh_text_t *o = out(result);
  int32_t cap = tcap(o), len = tlen(s), lf = tlen(from), n = 0, at = 0;
  if (len == 0) return done(o, 0);
  const char *tb = to->data;
  int32_t lt = tlen(to);
  if (lt == 0) {
    tb = " ";
    lt = 1;
  }
  while (n < cap) {
    int32_t hit = zindex(s->data + at, len - at, from->data, lf);
    int32_t piece = std::min(hit < 0 ? len - at : hit, cap - n);
    bytemove(o->data + n, s->data + at, piece);
    n += piece;
    if (hit < 0) break;
    piece = std::min(lt, cap - n);
    bytemove(o->data + n, tb, piece);
    n += piece;
    at += hit + lf;
  }
  return done(o, n);
}
