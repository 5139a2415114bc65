// The option-string lexer: a hand-written scanner over a NUL-terminated option text with one-token
// look-ahead, two token slots (the token before the current one stays readable) and a current lexer for each
// thread. ";" is a token of its own: it ends an option string for the callers that parse one.
#include "optlex.h"

#include <cctype>

#include "hsmem.h"
#include "hsopt.h"

namespace {

// The current lexer belongs to the thread that made it: a lexer is made, used and freed within one call of
// its user, so one thread's free never takes another thread's lexer away.
thread_local optlex_t *current_lexer = nullptr;
const char empty_text[] = "";

bool at_end(unsigned char ch) { return ch == '\0' || ch == 0xFF; }
bool is_punct(unsigned char ch) { return ch == '=' || ch == '.' || ch == ';'; }

// Stores one character into the slot; the caller has checked the room.
inline void put(optlex_tok_t *t, char ch) { t->text[t->count++] = ch; }

// Ends a token that stopped at a separator, a punctuation character or the end of the text: NUL-terminated,
// then a number when hsnumparse accepts it, else an upper-cased word.
void classify(optlex_tok_t *t) {
  t->text[t->count] = '\0';
  int32_t value;
  if (hsnumparse(t->text, &value) == 0) {
    t->kind = OPTLEX_NUMBER;
    return;
  }
  t->kind = OPTLEX_WORD;
  for (int32_t i = 0; i < t->count; i++)
    t->text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(t->text[i])));
}

// One scan from position p; returns the current slot with its end position recorded.
optlex_tok_t *scan(optlex_t *lex, int32_t p) {
  const auto *s = reinterpret_cast<const unsigned char *>(lex->text);
  // Separators: blank, tab, comma; a newline counts a line.
  for (;; p++) {
    unsigned char ch = s[p];
    if (ch == ' ' || ch == '\t' || ch == ',') {
      lex->column++;
    } else if (ch == '\n') {
      lex->line++;
      lex->column = 0;
    } else {
      break;
    }
  }
  unsigned char first = s[p];
  if (at_end(first)) {
    // The end of the text: the slot keeps its text; its end position stays at the end so that a walk with
    // optlexback over the end keeps answering the end.
    lex->cur->kind = OPTLEX_END;
    lex->cur->endpos = p;
    return lex->cur;
  }
  lex->column++;
  optlex_tok_t *t;
  if (is_punct(first)) {
    // Written into the current slot: the token before stays in the previous slot.
    t = lex->cur;
    t->count = 0;
    put(t, static_cast<char>(first));
    t->text[1] = '\0';
    t->kind = OPTLEX_PUNCT;
    p++;
  } else {
    optlex_tok_t *fresh = lex->prev;
    lex->prev = lex->cur;
    lex->cur = fresh;
    t = fresh;
    t->line = lex->line;
    t->column = lex->column;
    t->count = 0;
    if (first == '(' || first == ')') {
      put(t, static_cast<char>(first));
      p++;
      classify(t);
    } else {
      const bool quoted = first == '\'' || first == '"';
      bool closed = false;  // a quoted string met its closing quote
      bool cut = false;     // the token filled the buffer
      bool held = false;    // a backslash waits for the character after it
      if (quoted) {
        put(t, static_cast<char>(first));
        p++;
      } else {
        lex->column--;  // the loop below counts the first character again
      }
      for (;;) {
        if (t->count >= t->capacity) {
          cut = true;
          break;
        }
        unsigned char ch = s[p];
        if (at_end(ch)) {
          if (held) put(t, '\\');
          break;
        }
        if (held) {
          held = false;
          if (ch == 'n') {
            put(t, '\n');
            p++;
            lex->column++;
            continue;
          }
          put(t, '\\');
          continue;  // the character after the backslash is handled as any other (room checked again)
        }
        if (ch == '\\') {
          held = true;
          p++;
          lex->column++;
          continue;
        }
        if (quoted) {
          put(t, static_cast<char>(ch));
          p++;
          lex->column++;
          if (ch == first) {
            closed = true;
            break;
          }
          continue;
        }
        if (ch == ' ' || ch == '\t' || ch == ',') {
          p++;
          lex->column++;
          break;
        }
        if (ch == '\n') {
          p++;
          lex->line++;
          lex->column = 0;
          break;
        }
        if (ch == '(' || ch == ')' || is_punct(ch)) break;  // left for the next scan
        put(t, static_cast<char>(ch));
        p++;
        lex->column++;
      }
      if (cut) {
        // A token cut at the slot's capacity is still terminated (the buffer holds one byte more) and
        // classified like any other, so its kind never comes from the slot's previous use.
        classify(t);
      } else if (closed) {
        t->text[t->count] = '\0';
        t->kind = OPTLEX_STRING;
      } else {
        classify(t);
      }
    }
  }
  t->endpos = p;
  t->length = t->count;
  t->cflag = 0;
  t->cvalue = 0;
  t->cmark = 0;
  return t;
}

}  // namespace

optlex_t *optlexnew(void) {
  auto *lex = static_cast<optlex_t *>(hscalloc(1, sizeof(optlex_t)));
  if (lex == nullptr) return nullptr;
  for (auto &slot : lex->slots) {
    slot.text = static_cast<char *>(hsmalloc(OPTLEX_TEXTSIZE + 1));
    if (slot.text == nullptr) {
      hsfree(lex->slots[0].text);
      hsfree(lex);
      return nullptr;
    }
    slot.text[0] = '\0';
    slot.capacity = OPTLEX_TEXTSIZE;
    slot.line = 1;
  }
  lex->prev = &lex->slots[0];
  lex->cur = &lex->slots[1];
  lex->line = 1;
  lex->text = empty_text;
  current_lexer = lex;
  return lex;
}

optlex_t *optlexcur(void) { return current_lexer; }

int32_t optlexset(optlex_t *lex, const char *text) {
  if (lex == nullptr) return 1;
  lex->text = text != nullptr ? text : empty_text;
  lex->pos = 0;
  return 0;
}

int32_t optlexrst(optlex_t *lex) { return optlexset(lex, empty_text); }

void optlexclr(optlex_t *lex) {
  if (lex != nullptr) optlexset(lex, empty_text);
}

void optlexfree(optlex_t *lex) {
  if (lex == nullptr) return;
  hsfree(lex->slots[0].text);
  hsfree(lex->slots[1].text);
  hsfree(lex);
  current_lexer = nullptr;
}

optlex_tok_t *optlextok(optlex_t *lex, int32_t peek) {
  optlex_tok_t *t = scan(lex, lex->pos);
  if (peek == 0) lex->pos = t->endpos;
  return t;
}

optlex_tok_t *optlexback(optlex_t *lex, optlex_tok_t *after) {
  return scan(lex, after != nullptr ? after->endpos : lex->pos);
}
