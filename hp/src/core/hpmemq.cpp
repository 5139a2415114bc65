// Member and owner queries of a library for the request methods: whether a member exists and its owner token
// (an older owner field, the transform of a plain name, is made a whole token), its flags, owner names from
// owner fields, and the member type codes.
#include "hpmemq.h"

#include <cctype>
#include <cstring>

#include "damember.h"
#include "dapub.h"
#include "hsenc64.h"
#include "hslog.h"
#include "hptok.h"
#include "rllwrap.h"

namespace {

constexpr uint32_t kLockedName = 0x8;

hs_rc_t query(void *lib, const char *name, int32_t namelen, const char type[8], char *owner, uint32_t *flags) {
  da_memname_t mn;
  if (namelen < 0 || namelen > 32) return HSTRACE(hs_rc(0x80000220));
  while (namelen > 0 && name[namelen - 1] == ' ') --namelen;
  mn.len = static_cast<uint16_t>(namelen);
  std::memcpy(mn.name, name, static_cast<size_t>(namelen));
  char field[DA_MEM_OWNERMAX];
  int32_t fieldlen = 0;
  uint32_t info = 0;
  hs_rc_t rc = rlmemqry(lib, &mn, type, 0, owner != nullptr ? field : nullptr, owner != nullptr ? &fieldlen : nullptr,
                        nullptr, nullptr, &info, nullptr, nullptr);
  if (flags != nullptr) *flags = info;
  if (rc != 0) return rc;
  if (owner == nullptr) return 0;
  if (fieldlen >= HP_TOKLEN) {
    std::memcpy(owner, field, HP_TOKLEN);
    return 0;
  }
  // An older owner field: the transform of a plain owner name. The token is made of that name and an
  // all-blank group name.
  char user[8];
  int32_t len = 8;
  rc = hpownname(field, fieldlen, user, &len);
  if (rc != 0) return rc;
  hp_usertok_t tok;
  rc = hptokmake(user, nullptr, &tok);
  if (rc != 0) return rc;
  std::memcpy(owner, tok.b, HP_TOKLEN);
  return 0;
}

}  // namespace

hs_rc_t hpdaexs(void *lib, const char *name, int32_t namelen, const char type[8], char *owner) {
  return query(lib, name, namelen, type, owner, nullptr);
}

hs_rc_t hpdaown(void *lib, const char *name, int32_t namelen, const char type[8], char *owner) {
  return query(lib, name, namelen, type, owner, nullptr);
}

hs_rc_t hpdaexs2(void *lib, const char *name, int32_t namelen, const char type[8], char *owner) {
  uint32_t flags = 0;
  hs_rc_t rc = query(lib, name, namelen, type, owner, &flags);
  if (rc == HP_RC_NOMEMBER && (flags & kLockedName)) return HP_RC_NAMELOCKED;
  return rc;
}

hs_rc_t hpdaexs3(void *lib, const char *name, int32_t namelen, const char type[8], char *owner, uint32_t *flags) {
  uint32_t f = 0;
  hs_rc_t rc = query(lib, name, namelen, type, owner, &f);
  if (flags != nullptr) *flags = f;
  if (rc == HP_RC_NOMEMBER && (f & kLockedName)) return HP_RC_NAMELOCKED;
  return rc;
}

hs_rc_t hpownname(const char *field, int32_t fieldlen, char *name, int32_t *namelen) {
  if (fieldlen > 256 || fieldlen < 0) return HSTRACE(HP_RC_BADOWNER);
  // The plain length is not stored: every length whose transform has the field's length is tried.
  char buf[256];
  int32_t plain = -1;
  for (int32_t n = 0; n <= fieldlen && plain < 0; ++n) {
    if (hsenc64len(n) != fieldlen) continue;
    std::memcpy(buf, field, static_cast<size_t>(fieldlen));
    if (hsdec64k(buf, fieldlen, n) == 0) plain = n;
  }
  if (plain < 0) return HSTRACE(HP_RC_BADOWNER);
  const int32_t given = *namelen;
  if (given > 0) std::memset(name, ' ', static_cast<size_t>(given));
  int32_t n = given < plain ? given : plain;
  if (n > 8) n = 8;
  if (n < 0) n = 0;
  for (int32_t i = 0; i < n && buf[i] != ' '; ++i) name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
  *namelen = n;
  return 0;
}

int32_t hpmemtyp(const char type[8]) {
  if (std::memcmp(type, "DATA    ", 8) == 0) return 1;
  if (std::memcmp(type, "CATALOG ", 8) == 0) return 2;
  if (std::memcmp(type, "VIEW    ", 8) == 0 || std::memcmp(type, "TESB    ", 8) == 0) return 8;
  return 4;
}

void hptypeup(char type[8]) {
  for (int i = 0; i < 8; ++i)
    if (type[i] >= 'a' && type[i] <= 'z') type[i] = static_cast<char>(type[i] - 'a' + 'A');
}
