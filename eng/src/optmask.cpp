// Masking of secret option values: the option lexer walks the text, and the value token after a secret
// option's "=" is replaced by eight asterisks in the copy.
#include "optmask.h"

#include <cstring>

#include "hsmem.h"
#include "optlex.h"

namespace {

bool secret(const optlex_tok_t *t) {
  static const char *const names[] = {"PASSWORD", "PASSWD",    "PWD",  "PW",    "NEWPASS",   "NEWPASSWD",
                                      "NEWPASSWORD", "NEWPWD", "READ", "WRITE", "ALTER", "ENCRYPTKEY"};
  if (t->kind != OPTLEX_WORD) return false;
  for (const char *n : names) {
    if (std::strcmp(t->text, n) == 0) return true;
  }
  return false;
}

bool separator(char ch) { return ch == ' ' || ch == '\t' || ch == ',' || ch == '\n'; }

struct writer {
  char *out;
  int32_t cap;
  int32_t n = 0;
  void put(const char *p, int32_t len) {
    int32_t room = cap - 1 - n;
    if (len > room) len = room;
    if (len > 0) {
      std::memcpy(out + n, p, len);
      n += len;
    }
  }
};

}  // namespace

int32_t optmask(const char *text, int32_t length, char *out, int32_t cap) {
  if (out == nullptr || cap <= 0) return 0;
  out[0] = '\0';
  if (text == nullptr) return 0;
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  // The lexer reads a NUL-terminated text.
  char *copy = static_cast<char *>(hsmalloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return 0;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  // A lexer of this call's own: the calling thread's current lexer (a parse in progress) stays untouched.
  optlex_t lex{};
  char slot0[OPTLEX_TEXTSIZE + 1], slot1[OPTLEX_TEXTSIZE + 1];
  lex.slots[0].text = slot0;
  lex.slots[1].text = slot1;
  for (auto &s : lex.slots) {
    s.text[0] = '\0';
    s.capacity = OPTLEX_TEXTSIZE;
    s.line = 1;
  }
  lex.prev = &lex.slots[0];
  lex.cur = &lex.slots[1];
  lex.line = 1;

  writer w{out, cap};
  int32_t copied = 0;  // bytes of the text already written
  int32_t base = 0;    // the lexer scans copy + base
  optlexset(&lex, copy);
  // The state of the walk: 0 nothing, 1 a secret option word seen, 2 its "=" seen.
  int state = 0;
  for (;;) {
    int32_t from = base + lex.pos;
    optlex_tok_t *t = optlextok(&lex, 0);
    int32_t end = base + t->endpos;
    if (t->kind == OPTLEX_END) {
      // The lexer also stops at a 0xFF byte: the walk goes on after it.
      if (end >= length) break;
      base = end + 1;
      optlexset(&lex, copy + base);
      state = 0;
      continue;
    }
    if (state == 2 && t->kind != OPTLEX_PUNCT) {
      int32_t start = from;
      while (start < end && separator(copy[start])) start++;
      // The value's extent is found in the text itself, so that a value the lexer would cut (its slot's
      // capacity, a "." inside a bare word, a quote that never closes) is masked whole.
      int32_t stop = start + 1;
      const char q = copy[start];
      if (q == '\'' || q == '"') {
        while (stop < length && copy[stop] != q) stop++;
        if (stop < length) stop++;
      } else {
        while (stop < length && !separator(copy[stop]) && copy[stop] != ';' && copy[stop] != ')') stop++;
      }
      w.put(copy + copied, start - copied);
      w.put(OPTMASK_VALUE, 8);
      copied = stop;
      base = stop;
      optlexset(&lex, copy + base);
      state = 0;
      continue;
    }
    if (state == 1 && t->kind == OPTLEX_PUNCT && t->text[0] == '=') {
      state = 2;
    } else {
      state = secret(t) ? 1 : 0;
    }
  }
  w.put(copy + copied, length - copied);
  out[w.n] = '\0';
  hsfree(copy);
  return w.n;
}
