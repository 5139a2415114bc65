// The token scanner of the server parameter file: words separated by blanks, tabs, commas, semicolons and
// newlines, quoted words, "=" as a token of its own, "/* */" comments and "#" comment lines.
#include "hpstext.h"

#include <cstdlib>

#include "hslog.h"

namespace {

bool is_sep(int c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

int get(hps_parmscan_t *s) {
  int c = std::getc(s->file);
  if (c != EOF) s->last = c;
  return c;
}

// Counts one character read: a newline starts a new line.
void count(hps_parmscan_t *s, int c) {
  if (c == '\n') {
    ++s->line;
    s->column = 0;
  } else {
    ++s->column;
  }
}

bool store(hps_parmtok_t *t, char c) {
  if (t->count + 1 >= t->capacity) return false;
  t->text[t->count++] = c;
  return true;
}

}  // namespace

int hpsparmopen(hps_parmscan_t **state, FILE *file) {
  auto *s = static_cast<hps_parmscan_t *>(std::calloc(1, sizeof(hps_parmscan_t)));
  if (s == nullptr) return 1;
  for (auto &t : s->slot) {
    t.capacity = HPS_TOKEN_MAX;
    t.text = static_cast<char *>(std::calloc(1, HPS_TOKEN_MAX));
    if (t.text == nullptr) {
      hpsparmclose(s);
      return 1;
    }
  }
  s->file = file;
  s->line = 1;
  s->column = 0;
  s->last = '\n';
  *state = s;
  return 0;
}

int hpsparmclose(hps_parmscan_t *state) {
  if (state == nullptr) return 0;
  for (auto &t : state->slot) std::free(t.text);
  std::free(state);
  return 0;
}

int hpsparmtok(hps_parmscan_t *s, const char **text) {
  int c;
  // Separators and comments.
  for (;;) {
    int before = s->last;
    c = get(s);
    if (c == EOF) return -20;
    if (is_sep(c) || c == '\n') {
      count(s, c);
      continue;
    }
    if (c == '/') {
      int n = std::getc(s->file);
      if (n != '*') {
        if (n != EOF) std::ungetc(n, s->file);
        s->last = '/';
        break;  // a "/" begins a token
      }
      s->last = '*';
      s->column += 2;
      int prev = 0;
      for (;;) {
        int k = get(s);
        if (k == EOF) {
          hslog("WARNING: End of file encountered in a comment block\n");
          return -20;
        }
        count(s, k);
        if (prev == '*' && k == '/') break;
        prev = k;
      }
      continue;
    }
    if (c == '#' && before == '\n') {
      int k;
      while ((k = get(s)) != EOF && k != '\n') {
      }
      if (k == EOF) return -20;
      count(s, k);
      continue;
    }
    break;
  }
  if (c == '=') {
    ++s->column;
    return 1;
  }
  // The new token goes into the slot of the token before the previous one.
  hps_parmtok_t *t = s->latest == &s->slot[0] ? &s->slot[1] : &s->slot[0];
  s->previous = s->latest;
  s->latest = t;
  ++s->column;
  t->line = s->line;
  t->column = s->column;
  t->count = 0;
  t->text[0] = '\0';
  s->openquote = 0;

  int quote = (c == '\'' || c == '"') ? c : 0;
  auto ends_token = [&](int k) {
    if (k == EOF) return true;
    return quote ? k == quote : (is_sep(k) || k == '\n' || k == '=');
  };
  // Ends the token at terminator k (already read and not yet counted).
  auto finish_at = [&](int k) {
    if (k == EOF) {
      s->openquote = quote;  // a quoted token runs to its closing quote: the end of the file left it open
      return;
    }
    if (!quote && k == '=') {
      std::ungetc(k, s->file);  // the next call returns the "="
      return;
    }
    count(s, k);
  };
  if (!quote) {
    if (c == '\\') {
      --s->column;  // read again (and counted) as the token's first character
      std::ungetc(c, s->file);
    } else if (!store(t, static_cast<char>(c))) {
      return -21;
    }
  }
  for (;;) {
    int k = get(s);
    if (ends_token(k)) {
      finish_at(k);
      break;
    }
    count(s, k);
    if (k == '\\') {
      int n = get(s);
      if (ends_token(n)) {
        if (!store(t, '\\')) return -21;
        finish_at(n);
        break;
      }
      count(s, n);
      if (n == 'n') {
        if (!store(t, '\n')) return -21;
      } else if (!store(t, '\\') || !store(t, static_cast<char>(n))) {
        return -21;
      }
      continue;
    }
    if (!store(t, static_cast<char>(k))) return -21;
  }
  t->text[t->count] = '\0';
  *text = t->text;
  return 0;
}
