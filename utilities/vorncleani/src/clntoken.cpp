// The statement tokenizer of the parameter and libname files: blanks, tabs, new-lines and commas separate
// tokens, "#" at a line start and block comments are skipped, quotes group a value, ";" ends a statement.
#include <cstdio>

#include "clean.h"
#include "hslog.h"
#include "hsmem.h"

namespace {

// Appends one byte, doubling the buffer when it is full (one byte stays free for the NUL).
bool put(char **buf, int32_t *cap, int32_t *at, char c) {
  if (*at + 1 >= *cap) {
    auto *grown = static_cast<char *>(hsrealloc(*buf, static_cast<size_t>(*cap) * 2));
    if (grown == nullptr) return false;
    *buf = grown;
    *cap *= 2;
  }
  (*buf)[(*at)++] = c;
  return true;
}

bool separator(int c) { return c == '\t' || c == '\n' || c == ' ' || c == ','; }

}  // namespace

int NextParmToken(FILE *file, char **buf, int32_t *cap, int32_t *len) {
  if (*buf == nullptr) {
    *buf = static_cast<char *>(hsmalloc(200));
    if (*buf == nullptr) return -1;
    (*buf)[0] = '\0';
    *cap = 200;
  }
  *len = 0;
  if (std::feof(file)) return -1;

  int prev = '\n';
  int c;
  int32_t at = 0;
  for (;;) {
    c = std::getc(file);
    if (c == EOF) return -1;
    if (separator(c)) {
      prev = c;
      continue;
    }
    if (c == '#' && prev == '\n') {
      while ((c = std::getc(file)) != EOF && c != '\n') {
      }
      if (c == EOF) return -1;
      prev = '\n';
      continue;
    }
    if (c == '/') {
      const int next = std::getc(file);
      if (next == EOF) return -1;
      if (next == '*') {
        int last = 0;
        for (;;) {
          c = std::getc(file);
          if (c == EOF) {
            hslog("WARNING: End of file encountered in a comment block\n");
            return -1;
          }
          if (last == '*' && c == '/') break;
          last = c;
        }
        prev = '/';
        continue;
      }
      std::ungetc(next, file);
      if (!put(buf, cap, &at, '/')) return -2;
      break;
    }
    break;
  }

  int quote = 0;
  if (at == 0) {
    if (c == ';') return ';';
    if (c == '"' || c == '\'') quote = c;
    else if (c == '\\') std::ungetc(c, file);
    else if (!put(buf, cap, &at, static_cast<char>(c))) return -2;
  }
  bool held = false;  // a backslash waits for the next character
  for (;;) {
    c = std::getc(file);
    if (c == EOF) break;
    if (c == ';') {
      std::ungetc(c, file);
      break;
    }
    if (quote != 0 ? c == quote : (separator(c) || c == '=')) break;
    if (held) {
      held = false;
      if (c == 'n') {
        if (!put(buf, cap, &at, '\n')) return -2;
        continue;
      }
      if (!put(buf, cap, &at, '\\')) return -2;
    }
    if (c == '\\') {
      held = true;
      continue;
    }
    if (!put(buf, cap, &at, static_cast<char>(c))) return -2;
  }
  if (held && !put(buf, cap, &at, '\\')) return -2;
  (*buf)[at] = '\0';
  *len = at;
  return 0;
}
