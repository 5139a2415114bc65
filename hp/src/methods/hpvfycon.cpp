// Clause check of an integrity constraint (see hpvfycon.h). The options a client gives lead the option string
// of the private SQL connection, so no option outside the list below may pass: paths, users, locale and
// encoding are the server's to set.
#include "hpvfycon.h"

#include <cstring>

#include "hpmeth.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "optlex.h"

namespace {

// Options that change only how the private connection works, never where or as whom.
const char *const kAllowed[] = {"BYSORT", "FASTOPT", "NOZORSORT", "TRUNCWARN", "VORNWHERE", "WHERESIZE"};

bool allowed(const char *name) {
  for (const char *a : kAllowed)
    if (std::strcmp(a, name) == 0) return true;
  return false;
}

}  // namespace

hs_rc_t hpvfyopts(const char *bytes, int32_t len, std::string *out) {
  out->clear();
  if (len < 0 || (len > 0 && bytes == nullptr)) return HP_RC_VFYOPTION;
  std::string text(bytes != nullptr ? bytes : "", static_cast<size_t>(len));
  // The lexer ends at a NUL or 0xFF byte: such a byte would hide what follows it.
  for (char c : text)
    if (c == '\0' || static_cast<unsigned char>(c) == 0xFF) return HP_RC_VFYOPTION;
  optlex_t *lex = optlexnew();
  if (lex == nullptr) return HP_RC_NOMEMH;
  hs_rc_t rc = optlexset(lex, text.c_str()) == 0 ? 0 : HP_RC_VFYOPTION;
  std::string built;
  while (rc == 0) {
    optlex_tok_t *name = optlextok(lex, 0);
    if (name->kind == OPTLEX_END) break;
    if (name->kind != OPTLEX_WORD || !allowed(name->text)) {
      rc = HP_RC_VFYOPTION;
      break;
    }
    std::string pair = name->text;
    optlex_tok_t *eq = optlextok(lex, 0);
    if (eq->kind != OPTLEX_PUNCT || eq->text[0] != '=') {
      rc = HP_RC_VFYOPTION;
      break;
    }
    optlex_tok_t *value = optlextok(lex, 0);
    if ((value->kind != OPTLEX_WORD && value->kind != OPTLEX_NUMBER) || value->text[0] == '(' ||
        value->text[0] == ')') {
      rc = HP_RC_VFYOPTION;
      break;
    }
    pair += '=';
    pair += value->text;
    if (!built.empty()) built += ' ';
    built += pair;
  }
  optlexfree(lex);
  if (rc == 0) *out = built;
  return rc;
}

void hpvfycon(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 12, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  const int32_t l1 = body.i32();
  const char *opts = l1 > 0 ? body.bytes(l1) : nullptr;
  const int32_t l2 = body.i32();
  const char *clause = l2 > 0 ? body.bytes(l2) : nullptr;
  if (body.bad || l1 < 0 || l2 < 0 || (l1 > 0 && opts == nullptr) || (l2 > 0 && clause == nullptr)) {
    call->status = HP_RC_NOBODY;
    return;
  }
  if (hpyoeget(call->gcb, id, "hp/src/hpvfycon", 93) == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  std::string options;
  if (hs_rc_t rc = hpvfyopts(opts, l1, &options); rc != 0) {
    call->status = rc;
    return;
  }
  // Preparing the clause as "select * from <member> <clause> ;" and accepting only one query of the member
  // with one WHERE expression and no sub-query needs the SQL service's connect and prepare.
  call->status = HP_RC_VFYNOSQL;
}
