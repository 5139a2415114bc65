// File statement options: vxoption reads one option of a FILE, INFILE, FILENAME or %INCLUDE statement at the
// option lexer's position into the statement's options record. It consumes nothing: the token count it
// returns (1 an option alone, 3 an option, "=" and its value, 0 at ";" or the end) is what the caller steps
// over before the next call.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hslog.h"
#include "optlex.h"
#include "wznum.h"
#include "xpprint.h"
#include "xxvft.h"

namespace {

// Writes a name as one message line.
void msgline(const char *text, int32_t length) { xpprintf("%*s", length, text); }

struct optdef_t {
  const char *name;
  int kind;  // 0 no value, 1 number, 2 letter, 3 text
  int code;
};
const optdef_t kOptions[8] = {{"BLK", 1, 1},   {"BLKSIZE", 1, 1}, {"LRECL", 1, 2}, {"RECFM", 2, 3},
                              {"OLD", 0, 4},   {"NEW", 0, 5},     {"MOD", 0, 6},   {"TERMSTRING", 3, 7}};

const char *stmtname(int32_t kind) {
  switch (kind) {
    case 1: return "FILE    ";
    case 2: return "INFILE  ";
    case 4: return "FILENAME";
    default: return "%INCLUDE";
  }
}

// The text of a token without the quotes of a string.
std::string toktext(const optlex_tok_t *t) {
  std::string s(t->text, static_cast<size_t>(t->length));
  if (t->kind == OPTLEX_STRING && s.size() >= 2) s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

hs_rc_t vxoption(void *, void *, int32_t kind, void *lexer, int32_t *count, vx_opts_t **opts) {
  auto *lex = static_cast<optlex_t *>(lexer);
  if (lex == nullptr || count == nullptr || opts == nullptr) return VX_RC_HANDLE;
  if (kind != 1 && kind != 2 && kind != 4 && kind != 8) {
    xpprintf("");
    HSTRACE(VX_RC_OPTION);
    return VX_RC_OPTION;
  }
  optlex_tok_t *tok = optlextok(lex, 1);
  if (tok == nullptr || tok->kind == OPTLEX_END || (tok->kind == OPTLEX_PUNCT && tok->text[0] == ';')) {
    *count = 0;
    return 0;
  }
  if (*opts == nullptr) {
    *opts = static_cast<vx_opts_t *>(std::calloc(1, sizeof(vx_opts_t)));
    if (*opts == nullptr) return HS_RC_WNOMEM;
    (*opts)->kind = kind;
  }
  vx_opts_t *o = *opts;
  std::string word = toktext(tok);
  for (char &c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const optdef_t *def = nullptr;
  if (tok->kind == OPTLEX_WORD)
    for (const optdef_t &d : kOptions)
      if (word == d.name) def = &d;
  if (def == nullptr) {
    xpprintf("");
    HSTRACE(VX_RC_OPTION);
    return VX_RC_OPTION;
  }
  if (def->kind == 0) {
    *count = 1;
    if (def->code == 4) o->old = 1;
    if (def->code == 5) o->newf = 1;
    if (def->code == 6) o->mod = 1;
    return 0;
  }
  auto bad = [&]() {
    msgline(stmtname(kind), 8);
    HSTRACE(VX_RC_OPTVAL);
    return VX_RC_OPTVAL;
  };
  optlex_tok_t *eq = optlexback(lex, tok);
  if (eq == nullptr || eq->kind != OPTLEX_PUNCT || eq->text[0] != '=') return bad();
  optlex_tok_t *val = optlexback(lex, eq);
  if (val == nullptr || val->kind == OPTLEX_END || val->kind == OPTLEX_PUNCT) return bad();
  std::string v = toktext(val);
  switch (def->code) {
    case 1:
    case 2: {
      double d = 0;
      if (wzifmn(v.data(), static_cast<int32_t>(v.size()), 0, &d) != 0 || d != d || d < 1 || d > 32767 ||
          d != static_cast<double>(static_cast<int64_t>(d)))
        return bad();
      if (def->code == 1)
        o->blksize = static_cast<int64_t>(d);
      else
        o->lrecl = static_cast<int64_t>(d);
      break;
    }
    case 3: {
      if (v.size() != 1) return bad();
      switch (std::toupper(static_cast<unsigned char>(v[0]))) {
        case 'D': o->recfm = 1; break;
        case 'F': o->recfm = 8; break;
        case 'N':
          o->recfm = 2;
          o->recmod = 64;
          o->buffering = 0x20;
          o->lrecl = 256;
          break;
        case 'P':
          o->recfm = 1;
          o->recmod = 16;
          break;
        case 'V': o->recfm = 32; break;
        default: return bad();
      }
      break;
    }
    case 7:
      for (char &c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (v == "CRLF") o->crlf = 1;
      break;
  }
  *count = 3;
  return 0;
}

