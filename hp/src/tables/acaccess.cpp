// Access decisions and ACL changes of the ACL store: the generic name fall-back, the decision that tells
// which privileges a requester holds on a resource, and the adding, changing and deleting of resource and
// profile ACLs with their permission checks and audit lines.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "acstore.h"
#include "hslog.h"

namespace {

constexpr uint8_t BLANK = ' ';
constexpr char LIBNAM[] = "*LIBNAM*";

bool special(const ac_store_t *s) { return (s->reqcls & HP_TOKCLS_SPECIAL) != 0; }
bool isowner(const ac_store_t *s) { return std::memcmp(s->reqname, s->key + AC_PR_OWNER, 8) == 0; }

// The group whose members get a record's group privileges: the owner token's group, or the record's own
// group when the owner token names the library.
bool ingroup(const ac_store_t *s, const uint8_t *r) {
  const char *g = std::memcmp(s->ownergrp, LIBNAM, 8) == 0 ? reinterpret_cast<const char *>(r + AC_RS_GROUP)
                                                            : s->ownergrp;
  return std::memcmp(s->reqgroup, g, 8) == 0;
}

// Reads the profile record of the key area for `user` (8 bytes); the key user is restored afterwards. 1 and
// the privilege byte when found, 0 when not, or the store's failure.
hs_rc_t profile(ac_store_t *s, const char *user, uint8_t *priv, int *found) {
  char keep[8];
  std::memcpy(keep, s->key + AC_PR_USER, 8);
  std::memcpy(s->key + AC_PR_USER, user, 8);
  hs_rc_t rc = acproset(s);
  std::memcpy(s->key + AC_PR_USER, keep, 8);
  *found = 0;
  if (rc == AC_RC_NOTABLE) return 0;
  if (rc != 0) return rc;
  if (s->lastrows > 0) {
    *found = 1;
    *priv = s->rbuf[AC_PR_PRIVMASK];
  }
  return 0;
}

// Marks the overrides as set for the resource of the key area and the requester of the change: a
// requester's own profile privileges are never another requester's answer.
void ovtarget(ac_store_t *s) {
  s->ovkey[0] = s->key[AC_PR_CLASSID];
  std::memcpy(s->ovkey + 1, s->key + AC_PR_OWNER, 8);
  std::memcpy(s->ovkey + 9, s->key + AC_PR_RESID, static_cast<size_t>(s->w));
  std::memcpy(s->ovkey + 9 + s->w, s->reqname, 8);
}
bool ovmatch(const ac_store_t *s) {
  return s->ovkey[0] == s->key[AC_PR_CLASSID] && std::memcmp(s->ovkey + 1, s->key + AC_PR_OWNER, 8) == 0 &&
         std::memcmp(s->ovkey + 9, s->key + AC_PR_RESID, static_cast<size_t>(s->w)) == 0 &&
         std::memcmp(s->ovkey + 9 + s->w, s->reqname, 8) == 0;
}

void audit(ac_store_t *s, const char *what) {
  char rq[9], on[9];
  char *res = static_cast<char *>(std::malloc(static_cast<size_t>(s->w) + 1));
  if (res == nullptr) return;
  acgetkey(s, rq, res, on);
  hslog("VORNBASE-%s (%s, %s) by %s\n", what, res, on, rq);
  std::free(res);
}

// The privileges a change needs CONTROL from: the record's group privileges for a member of its group,
// else its privileges for others; a profile record of the requester (or else of its group) decides instead
// when the requester is not the owner. `ppeonly`: look at profile records only when the record says so.
hs_rc_t control(ac_store_t *s, const uint8_t *r, bool ppeonly, uint8_t *bits) {
  *bits = ingroup(s, r) ? r[AC_RS_GROUPPRV] : r[AC_RS_PRIVMASK];
  if (isowner(s) || (ppeonly && r[AC_RS_PPE] != 1)) return 0;
  uint8_t p = 0;
  int found = 0;
  hs_rc_t rc = profile(s, s->reqname, &p, &found);
  if (rc == 0 && found == 0) rc = profile(s, s->reqgroup, &p, &found);
  if (rc != 0) return rc;
  if (found != 0) *bits = p;
  return 0;
}

}  // namespace

hs_rc_t acrsfind(ac_store_t *s, uint8_t kind) {
  hs_rc_t rc = acrsread(s);
  if (rc == AC_RC_NOTABLE) {
    s->lastrows = 0;
    return 0;
  }
  if (rc != 0 || s->lastrows > 0) return rc;
  char *n = reinterpret_cast<char *>(s->key + AC_PR_RESID);
  const int32_t w = s->w;
  if (w == 8 && std::memcmp(n, LIBNAM, 8) == 0) return 0;
  std::memcpy(s->save, n, static_cast<size_t>(w));
  auto notfound = [&]() {
    std::memcpy(n, s->save, static_cast<size_t>(w));
    s->lastrows = 0;
    return hs_rc_t{0};
  };
  int32_t p = w - 1;
  if (kind == AC_KIND_COLUMN) {
    while (p >= 0 && n[p] == ' ') --p;
    if (p < 0) return notfound();
    while (p >= 0 && n[p] != ' ') --p;
    if (p < 0) return notfound();
  }
  {
    const int32_t from = p;
    while (p >= 0 && n[p] == ' ') --p;
    if (p != from) ++p;  // the first blank after the text
    if (p < 0) p = 0;
  }
  for (;;) {
    n[p] = '*';
    if ((rc = acrsread(s)) != 0) {
      std::memcpy(n, s->save, static_cast<size_t>(w));
      return rc;
    }
    if (s->lastrows > 0) return 0;
    n[p] = ' ';
    if (--p <= 0) return notfound();  // a one-word name is not tried as the bare "*"
    if (n[p] == ' ') break;
  }
  std::memset(n, ' ', static_cast<size_t>(w));
  n[0] = '*';
  if ((rc = acrsread(s)) != 0) {
    std::memcpy(n, s->save, static_cast<size_t>(w));
    return rc;
  }
  if (s->lastrows > 0) return 0;
  return notfound();
}

hs_rc_t acaccess(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                 int32_t *value) {
  *value = 0;
  hs_rc_t rc = acsetkey(s, owner, kind, 0, nullptr, name, req);
  if (rc != 0) return rc;
  acputkey(s);
  // The one-shot overrides of the last change decide only for the resource that change touched; any
  // decision consumes them.
  const bool target = ovmatch(s);
  uint8_t ovreq = s->ovreqprof, ovres = s->ovrespriv, ovgrp = s->ovresgrp, ovgprof = s->ovgrpprof;
  s->ovreqprof = s->ovrespriv = s->ovresgrp = s->ovgrpprof = BLANK;
  if (!target || ((ovreq | ovres | ovgrp | ovgprof) & AC_UNIV) != 0) ovreq = ovres = ovgrp = ovgprof = BLANK;
  if (ovreq != BLANK) {
    *value = ovreq;
    return 0;
  }
  const bool own = isowner(s), spec = special(s);
  char *n = reinterpret_cast<char *>(s->key + AC_PR_RESID);
  char *saved = static_cast<char *>(std::malloc(static_cast<size_t>(s->w)));
  if (saved == nullptr) return AC_RC_NOMEMORY;
  std::memcpy(saved, n, static_cast<size_t>(s->w));
  rc = acrsfind(s, kind);
  if (rc != 0 && !own && !spec) {
    std::free(saved);
    return rc;
  }
  const bool found = rc == 0 && s->lastrows > 0;
  uint8_t r[40 + 1024];
  const int32_t rl = 40 + (s->w < 1024 ? s->w : 1024);
  if (found) std::memcpy(r, s->rbuf, static_cast<size_t>(rl));
  if (found && !spec) {
    if (r[AC_RS_PPE] == 1) {
      uint8_t p = 0;
      int got = 0;
      if ((rc = profile(s, s->reqname, &p, &got)) != 0) {
        std::free(saved);
        return rc;
      }
      if (got != 0) {
        *value = p;
        std::free(saved);
        return 0;
      }
      if ((rc = profile(s, s->reqgroup, &p, &got)) != 0) {
        std::free(saved);
        return rc;
      }
      if (got != 0) {
        *value = ovgprof != BLANK ? ovgprof : p;
        std::free(saved);
        return 0;
      }
    }
    int32_t v;
    if (std::memcmp(s->reqname, r + AC_RS_OWNER, 8) == 0) {
      v = AC_FULL;
    } else {
      v = ovres != BLANK ? ovres : r[AC_RS_PRIVMASK];
      if (ingroup(s, r)) v = ovgrp != BLANK ? ovgrp : r[AC_RS_GROUPPRV];
    }
    *value = v | (r[AC_RS_PRIVMASK] & AC_UNIV);
    std::free(saved);
    return 0;
  }
  std::memcpy(n, saved, static_cast<size_t>(s->w));
  std::free(saved);
  if (s->w == 8 && (std::memcmp(n, AC_RESTABLE, 8) == 0 || std::memcmp(n, AC_PROTABLE, 8) == 0)) {
    *value = own || spec ? AC_FULL : AC_READ;
    return 12;
  }
  if (own) {
    *value = AC_FULL;
    return 12;
  }
  if (!spec) return AC_RC_NOACL;
  *value = AC_FULL | (found ? (r[AC_RS_PRIVMASK] & AC_UNIV) : 0);
  if (kind == AC_KIND_TABLE) audit(s, "DS ACCESS");
  else if (kind == AC_KIND_MEMBER) audit(s, "UTIL ACCESS");
  return 12;
}

hs_rc_t acrsexists(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name) {
  hs_rc_t rc = acsetkey(s, owner, kind, 0, nullptr, name, req);
  if (rc != 0) return rc;
  acputkey(s);
  rc = acrsread(s);
  if (rc == AC_RC_NOTABLE) return 0;
  if (rc != 0) return rc;
  return s->lastrows > 0 ? AC_RC_EXISTS : 0;
}

hs_rc_t acrsapd(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                int32_t word, int32_t gword) {
  ac_change_t change(s);  // the read, the checks and the write as one change
  hs_rc_t rc = acsetkey(s, owner, kind, 0, nullptr, name, req);
  if (rc != 0) return rc;
  acputkey(s);
  s->res[AC_RS_PRIVMASK] = 0;
  rc = acrsread(s);
  const bool missing = rc == AC_RC_NOTABLE;
  if (rc != 0 && !missing) return rc;
  if (missing || s->lastrows == 0) {
    uint8_t p = 0, g = 0;
    acsetpriv(&p, word);
    acsetpriv(&g, gword);
    s->res[AC_RS_PRIVMASK] = p;
    s->res[AC_RS_GROUPPRV] = g;
    std::memcpy(s->res + AC_RS_GROUP, s->ownergrp, 8);
    return missing ? acrscreate(s) : acrsappend(s);
  }
  const int32_t rl = 40 + s->w;
  std::memcpy(s->res, s->rbuf, static_cast<size_t>(rl));
  uint8_t *r = s->res;
  uint8_t np = r[AC_RS_PRIVMASK], ng = r[AC_RS_GROUPPRV];
  acsetpriv(&np, word);
  acsetpriv(&ng, gword);
  if (np == r[AC_RS_PRIVMASK] && ng == r[AC_RS_GROUPPRV]) return 0;
  if (((np ^ r[AC_RS_PRIVMASK]) & AC_UNIV) != 0) return AC_RC_UNIVERSAL;
  const bool own = isowner(s);
  uint8_t bits = 0;
  if ((rc = control(s, r, false, &bits)) != 0) return rc;
  const bool ctl = (bits & AC_CONTROL) != 0;
  if (!own && !ctl && !special(s)) return AC_RC_NOTALLOWED;
  r[AC_RS_PRIVMASK] = np;
  r[AC_RS_GROUPPRV] = ng;
  if ((rc = acrsrewrite(s)) != 0) return rc;
  // The next decision on this resource sees the new privileges (never the old ones as well).
  s->ovrespriv = np;
  s->ovresgrp = ng;
  ovtarget(s);
  if (!own && !ctl) audit(s, "ACL MODIFY");
  return 0;
}

hs_rc_t acprapd(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                const char *user, int32_t word) {
  ac_change_t change(s);  // the read, the checks and the write as one change
  hs_rc_t rc = acsetkey(s, owner, kind, 0, nullptr, name, req);
  if (rc != 0) return rc;
  acputkey(s);
  if ((rc = acrsread(s)) != 0) return rc;
  if (s->lastrows == 0) return AC_RC_NOACL;
  const int32_t rl = 40 + s->w;
  std::memcpy(s->res, s->rbuf, static_cast<size_t>(rl));
  uint8_t *r = s->res;
  if ((((word & 0x10000) != 0) ? AC_UNIV : 0) != (r[AC_RS_PRIVMASK] & AC_UNIV)) return AC_RC_UNIVERSAL;
  const bool own = isowner(s);
  uint8_t bits = 0;
  if ((rc = control(s, r, true, &bits)) != 0) return rc;
  const bool ctl = (bits & AC_CONTROL) != 0;
  if (!own && !ctl && !special(s)) return AC_RC_NOTALLOWED;
  char pu[8];
  if (user != nullptr) {
    accpypad(pu, user, 8);
    for (char &c : pu) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {
    std::memcpy(pu, s->reqname, 8);
  }
  std::memcpy(s->key + AC_PR_USER, pu, 8);
  rc = acproset(s);
  const bool protable = rc != AC_RC_NOTABLE;
  if (rc != 0 && protable) return rc;
  const bool forreq = std::memcmp(pu, s->reqname, 8) == 0;
  const bool forgrp = std::memcmp(pu, s->reqgroup, 8) == 0;
  if (protable && s->lastrows > 0) {
    uint8_t np = s->rbuf[AC_PR_PRIVMASK];
    acsetpriv(&np, word);
    if (np == s->rbuf[AC_PR_PRIVMASK]) return 0;
    s->key[AC_PR_PRIVMASK] = np;
    rc = acprrewrite(s);
    if (rc == 0) {
      if (forreq) s->ovreqprof = np;
      else if (forgrp) s->ovgrpprof = np;
      ovtarget(s);
      if (!own && !ctl) audit(s, "ACL MODIFY");
    }
    return rc;
  }
  if (r[AC_RS_PPE] != 1) {
    r[AC_RS_PPE] = 1;
    if ((rc = acrsrewrite(s)) != 0) return rc;
  }
  uint8_t np = std::memcmp(pu, r + AC_RS_OWNER, 8) == 0 ? AC_FULL : r[AC_RS_PRIVMASK];
  acsetpriv(&np, word);
  s->key[AC_PR_PRIVMASK] = np;
  rc = protable ? acprappend(s) : acprcreate(s);
  if (rc == 0) {
    if (forreq) s->ovreqprof = np;
    ovtarget(s);
    if (protable && !own && !ctl) audit(s, "ACL ADD");
  }
  return rc;
}

hs_rc_t acrsdel(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                int32_t univ) {
  ac_change_t change(s);  // the read, the checks and the write as one change
  hs_rc_t rc = acsetkey(s, owner, kind, 0, nullptr, name, req);
  if (rc != 0) return rc;
  acputkey(s);
  if ((rc = acrsread(s)) != 0) return rc;
  if (s->lastrows == 0) return AC_RC_NOACL;
  const int32_t rl = 40 + s->w;
  std::memcpy(s->res, s->rbuf, static_cast<size_t>(rl));
  const uint8_t *r = s->res;
  if ((((univ & 0x10000) != 0) ? AC_UNIV : 0) != (r[AC_RS_PRIVMASK] & AC_UNIV)) return AC_RC_UNIVERSAL;
  const bool own = isowner(s);
  uint8_t bits = ingroup(s, r) ? r[AC_RS_GROUPPRV] : r[AC_RS_PRIVMASK];
  if (!own && r[AC_RS_PPE] == 1) {
    uint8_t p = 0;
    int found = 0;
    if ((rc = profile(s, s->reqname, &p, &found)) != 0) return rc;
    if (found != 0) bits = p;
  }
  const bool rights = (bits & (AC_CONTROL | AC_MODIFY)) != 0;
  if (!own && !rights && !special(s)) return AC_RC_NOTALLOWED;
  const bool ppe = r[AC_RS_PPE] == 1;
  if ((rc = acrsremove(s)) != 0) return rc;
  if (!own && !rights) audit(s, "ACL DELETE");
  if (ppe) (void)acprremove(s);
  return 0;
}

hs_rc_t acprget(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                uint8_t **block) {
  *block = nullptr;
  hs_rc_t rc = acsetkey(s, owner, kind, 0, "", name, req);
  if (rc != 0) return rc;
  if ((rc = acprcollect(s)) != 0) return rc;
  const int32_t n = s->tbl.nitems;
  if (n == 0) return AC_RC_NOACL;
  const int32_t cap = n > 20 ? n : 20;
  auto *b = static_cast<uint8_t *>(std::malloc(8 + static_cast<size_t>(cap) * 9));
  if (b == nullptr) return AC_RC_NOMEMORY;
  std::memcpy(b, &n, 4);
  std::memcpy(b + 4, &cap, 4);
  for (int32_t i = 0; i < n; ++i) {
    std::memcpy(b + 8 + i * 9, s->tbl.items[i].name, 8);
    b[8 + i * 9 + 8] = s->tbl.items[i].priv;
  }
  *block = b;
  return 0;
}

hs_rc_t acrsunv(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *model,
                uint8_t *priv, char group[8], uint8_t *gpriv) {
  *priv = 0;
  hs_rc_t rc = acsetkey(s, owner, kind, 0, nullptr, model, req);
  if (rc != 0) return rc;
  acputkey(s);
  if ((rc = acrsfind(s, kind)) != 0) return rc;
  if (s->lastrows == 0) return AC_RC_NOACL;
  *priv = s->rbuf[AC_RS_PRIVMASK];
  std::memcpy(group, s->rbuf + AC_RS_GROUP, 8);
  *gpriv = s->rbuf[AC_RS_GROUPPRV];
  return 0;
}
