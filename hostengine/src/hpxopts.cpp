// LIBNAME options of the host engine: one option at a time from the host's token stream into the
// connection-options record, by a chain of keyword tests in the fixed keyword order.
#include "hpxopts.h"

#include <cstring>

#include "hpxfield.h"
#include "hpxlib.h"
#include "hsstr.h"
#include "hstserv.h"
#include "mcnctx.h"
#include "mcpwdecode.h"

namespace {

using firsttok_fn = hpxhtok_t *(*)(void *stream, int32_t one);
using nexttok_fn = hpxhtok_t *(*)(void *stream, hpxhtok_t *current);
using stream_fn = void *(*)(void);
using toint_fn = int32_t (*)(const char *text, int32_t length, int64_t *value);
using secret_fn = int32_t (*)(void *session, hpxhtok_t *token);
using readtext_fn = int32_t (*)(void *stream, hpxhtok_t *token, char *buffer, int32_t capacity);
using append_fn = int32_t (*)(void *stream, hpxlistval_t *list, const char *text, int32_t length, int32_t hastext,
                              int32_t eighty);
using upcase_fn = void (*)(char *field, int32_t length);
using scope_fn = void *(*)(void *hostobj);
using unscope_fn = void (*)(void *scope);

// The keywords, in the order in which a name is tested against them.
enum kw_t {
  K_RPCSIZE, K_STARTOBS, K_ENDOBS, K_SERV, K_SERVICE, K_GROUP, K_PASSTHRU, K_SERVER, K_USER, K_UID, K_ACLGRP,
  K_HOST, K_SQLDEFENG, K_SQLDEFOPT, K_METAPATH, K_DATAPATH, K_INDEXPATH, K_WORKPATH, K_TEMPDIR, K_PROJDIR,
  K_PASSWD, K_PASSWORD, K_PWD, K_DBQ, K_SCHEMA, K_NEWPASSWD, K_NEWPASSWORD, K_PROMPT, K_LIBGEN, K_FMTLIB,
  K_LOCKING, K_NOCATLOCK, K_NOCATOPEN, K_NOZORSORT, K_VORNWHERE, K_WHERESIZE, K_FASTOPT, K_CHNGPASS,
  K_DISCONNECT, K_ACLLIST, K_ASYNCINDEX, K_UNIXDOMAIN, K_ACLREAD, K_ACLCONTROL, K_ACLWRITE, K_ACLALTER,
  K_ACLRES, K_ACLSPECIAL, K_DEBUG, K_ALTPATH, K_IP, K_TRUNCWARN, K_DYNLOCK, K_BACKUP, K_NETCOMP, K_BYSORT,
  K_CREATE, K_INDEXTYPE, K_BYTESWAP, K_ODBC, K_TEMP, K_GRIDDOMAIN, K_SHARE, K_COUNT
};
const char *const kKeywords[K_COUNT] = {
    "RPCSIZE", "STARTOBS", "ENDOBS", "SERV", "SERVICE", "GROUP", "PASSTHRU", "SERVER", "USER", "UID", "ACLGRP",
    "HOST", "SQLDEFENG", "SQLDEFOPT", "METAPATH", "DATAPATH", "INDEXPATH", "WORKPATH", "TEMPDIR", "PROJDIR",
    "PASSWD", "PASSWORD", "PWD", "DBQ", "SCHEMA", "NEWPASSWD", "NEWPASSWORD", "PROMPT", "LIBGEN", "FMTLIB",
    "LOCKING", "NOCATLOCK", "NOCATOPEN", "NOZORSORT", "VORNWHERE", "WHERESIZE", "FASTOPT", "CHNGPASS",
    "DISCONNECT", "ACLLIST", "ASYNCINDEX", "UNIXDOMAIN", "ACLREAD", "ACLCONTROL", "ACLWRITE", "ACLALTER",
    "ACLRES", "ACLSPECIAL", "DEBUG", "ALTPATH", "IP", "TRUNCWARN", "DYNLOCK", "BACKUP", "NETCOMP", "BYSORT",
    "CREATE", "INDEXTYPE", "BYTESWAP", "ODBC", "TEMP", "GRIDDOMAIN", "SHARE"};

// Plain YES/NO switches of the option word: the bit YES sets, the bit NO sets (each clears the other).
struct yesno_t {
  kw_t kw;
  uint32_t yes, no;
};
const yesno_t kSwitches[] = {
    {K_PROMPT, HPX_O_PROMPT, 0},           {K_LOCKING, HPX_O_LOCKING, 0},
    {K_NOCATLOCK, HPX_O_NOCATLOCK, 0},     {K_NOCATOPEN, HPX_O_NOCATOPEN, 0},
    {K_NOZORSORT, HPX_O_NOZORSORT, 0},     {K_VORNWHERE, HPX_O_VORNWHERE, 0},
    {K_FASTOPT, 0, HPX_O_FASTOPT},         {K_CHNGPASS, HPX_O_CHNGPASS, 0},
    {K_DISCONNECT, HPX_O_DISCONNECT, 0},   {K_UNIXDOMAIN, HPX_O_UNIXDOMAIN, 0},
    {K_ACLREAD, HPX_O_ACLREAD, HPX_O_NOACLREAD}, {K_ACLCONTROL, HPX_O_ACLCONTROL, HPX_O_NOACLCONTROL},
    {K_ACLWRITE, HPX_O_ACLWRITE, HPX_O_NOACLWRITE}, {K_ACLALTER, HPX_O_ACLALTER, HPX_O_NOACLALTER},
    {K_ACLSPECIAL, HPX_O_ACLSPECIAL, 0},   {K_NETCOMP, 0, HPX_O_NETCOMP},
    {K_BYSORT, HPX_O_BYSORT, 0},           {K_CREATE, HPX_O_CREATE, 0},
};

int32_t trimlen(const char *s, int32_t n) {
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

kw_t keyword(const char *name, int32_t len) { return static_cast<kw_t>(hpxkwmatch(name, len, kKeywords, K_COUNT)); }

bool is(const hpxtok_t &t, const char *word) { return t.text != nullptr && std::strcmp(t.text, word) == 0; }

void *alloc2(size_t n) {
  mcnctx_t *c = mcnctx();
  return c->pool2->alloc(c->pool2, n != 0 ? n : 1, 0x2006);
}
void free2(void *p) {
  if (p == nullptr) return;
  mcnctx_t *c = mcnctx();
  c->pool2->release(c->pool2, p, 0, 4);
}

// A NUL-terminated copy of n bytes from a pool.
char *copy(const char *s, int32_t n, bool second, int32_t flags = 4) {
  char *p = nullptr;
  if (second) {
    p = static_cast<char *>(alloc2(static_cast<size_t>(n) + 1));
  } else {
    mcnctx_t *c = mcnctx();
    p = static_cast<char *>(c->pool->alloc(c->pool, static_cast<size_t>(n) + 1, flags));
  }
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, static_cast<size_t>(n));
  p[n] = '\0';
  return p;
}

// One option's parse.
struct parse_t {
  void *stream;
  hpxlibrec_t *librec;
  hpxconopt_t *o;
  hpxtok_t t{};
  hpxhtok_t *nametok = nullptr;
  char name[20] = {};
  int32_t count = 0;

  // The invalid-value report: the token marked, the report name through the host's option-error line.
  hs_rc_t bad(int32_t n, hpxhtok_t *at = nullptr) {
    count = n;
    return hpxoptbad(at != nullptr ? at : t.cur, name);
  }
  hs_rc_t next() { return hpxtoknext(stream, &t); }
  // "=" and the value token: 0, or the failure (count 2 for a missing "=", `eqcount` for ACLWRITE).
  hs_rc_t value(int32_t eqcount = 2) {
    hs_rc_t rc = next();
    if (rc != 0) return rc;
    if (!is(t, "=")) return bad(eqcount);
    return next();
  }
  // The value as a quoted string, unquoted into a work copy of the second pool (null: a report was made).
  char *quoted(int32_t *len, hs_rc_t *rc) {
    if (t.kind != HPX_TK_QUOTED) {
      hstmsg(611, 337, name);
      *rc = bad(3);
      return nullptr;
    }
    char *w = copy(t.text, t.len, true);
    if (w == nullptr) {
      *rc = HPX_RC_NOMEM;
      return nullptr;
    }
    *len = hpxdequote(w, t.len);
    *rc = 0;
    return w;
  }
  // Any token as text: a quoted one unquoted.
  char *anytext(int32_t *len, hs_rc_t *rc) {
    char *w = copy(t.text != nullptr ? t.text : "", t.len, true);
    if (w == nullptr) {
      *rc = HPX_RC_NOMEM;
      return nullptr;
    }
    *len = t.kind == HPX_TK_QUOTED ? hpxdequote(w, t.len) : t.len;
    *rc = 0;
    return w;
  }
  // The value as a number.
  bool number(int64_t *v, int32_t slot) {
    if (t.kind != HPX_TK_NUMBER) return false;
    if (slot == 338) {
      int32_t used = 0;
      return hstnum64(t.text, t.len, &used, v) == 0;
    }
    return hstcall<toint_fn>(0, slot)(t.text, t.len, v) == 0;
  }
};

void workfree(char *w, int32_t len) {
  if (w == nullptr) return;
  hpxwipe(w, static_cast<size_t>(len) + 1);
  free2(w);
}

// Stores text into a fixed field (cleared first) when it fits: false when it is longer than the field.
bool field(char *f, int32_t size, int32_t *flen, const char *s, int32_t n) {
  if (n > size) return false;
  std::memset(f, 0, static_cast<size_t>(size));
  std::memcpy(f, s, static_cast<size_t>(n));
  if (flen != nullptr) *flen = n;
  return true;
}

hs_rc_t server(parse_t &p) {
  hpxconopt_t *o = p.o;
  hs_rc_t rc = p.value();
  if (rc != 0) return rc;
  if (p.t.kind == HPX_TK_DOTTED) {
    const char *dot = std::strchr(p.t.text, '.');
    const auto hl = static_cast<int32_t>(dot - p.t.text), pl = p.t.len - hl - 1;
    if (hl > 128 || pl > 128) return p.bad(2);
    field(o->host, 128, &o->hostlen, p.t.text, hl);
    field(o->service, 128, &o->servlen, dot + 1, pl);
    p.count = 3;
    return 0;
  }
  if (p.t.kind != HPX_TK_NAME && p.t.kind != HPX_TK_NAME6) return p.bad(2);
  if (!field(o->host, 128, &o->hostlen, p.t.text, p.t.len)) return p.bad(2);
  hpxhtok_t *hosttok = p.t.cur;
  if ((rc = p.next()) != 0) return rc;
  if (!is(p.t, ".")) return p.bad(1, hosttok);
  if ((rc = p.next()) != 0) return rc;
  if (!field(o->service, 128, &o->servlen, p.t.text, p.t.len)) return p.bad(2);
  p.count = 5;
  return 0;
}

// PASSWD, PASSWORD, PWD and NEWPASSWD, NEWPASSWORD: the token is handed to the host's secret service first;
// a password is read through the host and decoded, a new password only unquoted. Every work copy is wiped.
hs_rc_t password(parse_t &p, bool isnew) {
  hs_rc_t rc = p.value();
  if (rc != 0) return rc;
  if (p.t.kind != HPX_TK_QUOTED) {
    hstmsg(611, 337, p.name);
    return p.bad(3);
  }
  hstcall<secret_fn>(188, 7)(mcnctx()->session, p.t.cur);
  char *dest = isnew ? p.o->newpassword : p.o->password;
  if (isnew) {
    int32_t len = 0;
    char *w = p.quoted(&len, &rc);
    if (w == nullptr) return rc;
    hpxwipe(dest, 129);
    std::memcpy(dest, w, static_cast<size_t>(len < 128 ? len : 128));
    workfree(w, p.t.len);
    p.count = 3;
    return 0;
  }
  const int32_t cap = p.t.len + 1 > 129 ? p.t.len + 1 : 129;
  auto *w = static_cast<char *>(alloc2(static_cast<size_t>(cap)));
  if (w == nullptr) return HPX_RC_NOMEM;
  int32_t len = hstcall<readtext_fn>(31, 13)(p.stream, p.t.cur, w, cap);
  bool ok = len >= 0 && len < cap;
  if (ok) ok = mcpwdecode(w, &len, cap) == 0;
  hpxwipe(dest, 129);
  if (ok) std::memcpy(dest, w, static_cast<size_t>(len < 128 ? len : 128));
  hpxwipe(w, static_cast<size_t>(cap));
  free2(w);
  if (!ok) return p.bad(3);
  p.count = 3;
  return 0;
}

hs_rc_t acllist(parse_t &p) {
  hpxconopt_t *o = p.o;
  hs_rc_t rc = p.value();
  if (rc != 0) return rc;
  rc = hpxaclvalue(p.librec != nullptr ? p.librec->hostobj : nullptr, &p.t, &o->acllist, &o->acllen);
  if (rc == HPX_RC_NOMEM) return rc;
  if (rc != 0) return p.bad(2);
  p.count = 3;
  return 0;
}

// The value texts of the path options.
void pathslot(hpxconopt_t *o, kw_t k, char ***text, int32_t **len) {
  switch (k) {
    case K_METAPATH: *text = &o->meta; *len = &o->metalen; break;
    case K_DATAPATH: *text = &o->data; *len = &o->datalen; break;
    case K_INDEXPATH: *text = &o->index; *len = &o->indexlen; break;
    default: *text = &o->work; *len = &o->worklen; break;
  }
}

hs_rc_t option(parse_t &p, kw_t k) {
  hpxconopt_t *o = p.o;
  hs_rc_t rc = 0;
  int32_t len = 0;
  int64_t v = 0;
  switch (k) {
    case K_RPCSIZE:
      if ((rc = p.value()) != 0) return rc;
      if (!p.number(&v, 320)) return p.bad(2);
      o->rpcsize = static_cast<int32_t>(v);
      break;
    case K_STARTOBS:
    case K_ENDOBS:
      if ((rc = p.value()) != 0) return rc;
      if (!p.number(&v, 338)) return p.bad(2);
      (k == K_STARTOBS ? o->startobs : o->endobs) = v;
      if (v <= 0) return p.bad(3);
      break;
    case K_WHERESIZE:
      if ((rc = p.value()) != 0) return rc;
      if (!p.number(&v, 320)) return p.bad(2);
      o->wheresize = static_cast<int32_t>(v);
      if (v < 0) return p.bad(3);
      break;
    case K_SERV:
    case K_SERVICE:
    case K_GROUP:
    case K_HOST:
    case K_ACLGRP:
    case K_SQLDEFENG:
    case K_USER:
    case K_UID:
    case K_PASSTHRU:
    case K_ACLRES: {
      if ((rc = p.value()) != 0) return rc;
      char *w = p.quoted(&len, &rc);
      if (w == nullptr) return rc;
      bool fits = true;
      switch (k) {
        case K_SERV:
        case K_SERVICE: fits = field(o->service, 128, &o->servlen, w, len); break;
        case K_HOST: fits = field(o->host, 128, &o->hostlen, w, len); break;
        case K_GROUP: fits = field(o->group, 100, nullptr, w, len); break;
        case K_ACLGRP:
          fits = len <= 8 && field(o->aclgrp, 9, nullptr, w, len);
          if (fits) hstcall<upcase_fn>(0, 331)(o->aclgrp, len);
          break;
        case K_SQLDEFENG:
          fits = len <= 8;
          if (fits) {
            std::memset(o->sqldefeng, ' ', 8);
            std::memcpy(o->sqldefeng, w, static_cast<size_t>(len));
          }
          break;
        case K_USER:
        case K_UID:
          std::memset(o->user, 0, sizeof o->user);
          std::memcpy(o->user, w, static_cast<size_t>(len < 128 ? len : 128));
          break;
        case K_PASSTHRU: {
          char *c = copy(w, len, false);
          if (c == nullptr) rc = HPX_RC_NOMEM;
          mcnfree(o->passthru);
          o->passthru = c;
          break;
        }
        default: {  // K_ACLRES
          fits = len < 9;
          if (!fits) break;
          auto *n = static_cast<hpxaclres_t *>(mcnalloc(sizeof(hpxaclres_t)));
          if (n == nullptr) {
            rc = HPX_RC_NOMEM;
            break;
          }
          std::memset(n->name, ' ', sizeof n->name);
          std::memcpy(n->name, w, static_cast<size_t>(len));
          n->next = o->aclres;
          o->aclres = n;
          break;
        }
      }
      workfree(w, p.t.len);
      if (rc != 0) return rc;
      if (!fits) return p.bad(3);
      break;
    }
    case K_SERVER: return server(p);
    case K_SQLDEFOPT:
    case K_TEMPDIR:
    case K_PROJDIR:
    case K_DBQ:
    case K_SCHEMA: {
      if ((rc = p.value()) != 0) return rc;
      char *w = p.anytext(&len, &rc);
      if (w == nullptr) return rc;
      bool fits = true;
      if (k == K_DBQ || k == K_SCHEMA) {
        fits = field(o->domain, 60, nullptr, w, len);
      } else if (k == K_SQLDEFOPT) {
        free2(o->sqldefopt);
        o->sqldefopt = copy(w, len, true);
        o->sqldefoptlen = o->sqldefopt != nullptr ? len : 0;
        if (o->sqldefopt == nullptr) rc = HPX_RC_NOMEM;
      } else {
        char *&dst = k == K_TEMPDIR ? o->tempdir : o->projdir;
        int32_t &dlen = k == K_TEMPDIR ? o->tempdirlen : o->projdirlen;
        mcnfree(dst);
        dst = copy(w, len, false, k == K_TEMPDIR ? 4 : 6);
        dlen = dst != nullptr ? len : 0;
        if (dst == nullptr) rc = HPX_RC_NOMEM;
      }
      workfree(w, p.t.len);
      if (rc != 0) return rc;
      if (!fits) return p.bad(2);
      break;
    }
    case K_METAPATH:
    case K_DATAPATH:
    case K_INDEXPATH:
    case K_WORKPATH: {
      if ((rc = p.next()) != 0) return rc;
      if (!is(p.t, "=")) return p.bad(2);
      if ((rc = p.next()) != 0) return rc;
      if (!is(p.t, "(")) return p.bad(2);
      hpxlistval_t list{nullptr, 0};
      int32_t n = 2;
      rc = hpxpathlist(p.stream, &list, &p.t, &n);
      char **text = nullptr;
      int32_t *tlen = nullptr;
      pathslot(o, k, &text, &tlen);
      if (rc == 0 && list.text != nullptr && list.len > 0) {
        char *c = copy(list.text, list.len, false);
        if (c == nullptr) rc = HPX_RC_NOMEM;
        if (c != nullptr) {
          mcnfree(*text);
          *text = c;
          *tlen = list.len;
        }
      }
      if (list.text != nullptr) mcnfree(list.text);
      p.count = n;
      if (rc != 0) return rc;
      return 0;
    }
    case K_PASSWD:
    case K_PASSWORD:
    case K_PWD: return password(p, false);
    case K_NEWPASSWD:
    case K_NEWPASSWORD: return password(p, true);
    case K_ACLLIST: return acllist(p);
    case K_ASYNCINDEX:
      if ((rc = p.value()) != 0) return rc;
      if (is(p.t, "NO")) o->optword |= HPX_O_PROMPT;
      else o->optword &= ~HPX_O_PROMPT;
      break;
    default: {
      // Switches with a YES or NO value (and the few with words of their own).
      if ((rc = p.next()) != 0) return rc;
      if (!is(p.t, "=")) return p.bad(k == K_ACLWRITE ? 1 : 2);
      // A value token the host cannot give leaves TRUNCWARN and DYNLOCK on the "=" they read last.
      if ((rc = p.next()) != 0 && k != K_TRUNCWARN && k != K_DYNLOCK) return rc;
      const bool yes = is(p.t, "YES"), no = is(p.t, "NO");
      for (const yesno_t &s : kSwitches) {
        if (s.kw != k) continue;
        if (!yes && !no) return p.bad(3);
        o->optword &= ~(s.yes | s.no);
        o->optword |= yes ? s.yes : s.no;
        p.count = 3;
        return 0;
      }
      switch (k) {
        case K_LIBGEN:
          if (yes) o->optword |= HPX_O_LIBGEN;
          else if (no) o->optword &= ~(HPX_O_LIBGEN | HPX_O_PROMPT);
          else return p.bad(3);
          break;
        case K_FMTLIB:
        case K_IP:
        case K_TRUNCWARN:
        case K_DYNLOCK: {
          if (!yes && !no) return p.bad(3);
          int32_t &w = k == K_FMTLIB ? o->fmtlib : k == K_IP ? o->ip : k == K_TRUNCWARN ? o->truncwarn : o->dynlock;
          w = yes ? 1 : 0;
          break;
        }
        case K_DEBUG:
          if (is(p.t, "CORE")) o->debugword |= HPX_D_CORE;
          else if (yes) o->debugword |= HPX_D_DEBUG;
          else if (no) o->debugword &= ~HPX_D_DEBUG;
          else return p.bad(3);
          break;
        case K_ALTPATH:
          if (!yes && !no) return p.bad(3);
          if (yes) o->debugword |= HPX_D_ALTPATH;
          else o->debugword &= ~HPX_D_ALTPATH;
          break;
        case K_BACKUP:
          if (no) o->backup = 0;
          else if (!yes) return p.bad(3);
          break;
        case K_INDEXTYPE:
          if (is(p.t, "BITMAP")) o->optword |= HPX_O_BITMAP;
          else if (is(p.t, "BTREE")) o->optword &= ~HPX_O_BITMAP;
          else return p.bad(3);
          break;
        case K_BYTESWAP:
        case K_ODBC:
          if (!yes) return p.bad(3);
          o->optword |= k == K_BYTESWAP ? HPX_O_BYTESWAP : HPX_O_ODBC;
          break;
        case K_TEMP:
          if (yes) o->optword |= HPX_O_TEMP;
          else if (!no) return p.bad(3);
          break;
        case K_GRIDDOMAIN:
          if (yes) o->gridword |= 0x1;
          else if (no) o->gridword &= ~0x1u;
          else return p.bad(3);
          break;
        case K_SHARE:
          if (yes) o->gridword = (o->gridword & ~0x4u) | 0x2;
          else if (no) o->gridword = (o->gridword & ~0x2u) | 0x4;
          else return p.bad(3);
          break;
        default: return p.bad(3);
      }
      break;
    }
  }
  p.count = 3;
  return 0;
}

}  // namespace

hpxconopt_t *hpxoptnew() {
  auto *o = static_cast<hpxconopt_t *>(mcnalloc(sizeof(hpxconopt_t)));
  if (o == nullptr) return nullptr;
  o->optword = HPX_O_DEFAULT;
  o->wheresize = 65536;
  o->backup = 1;
  return o;
}

void hpxwipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

int32_t hpxkwmatch(const char *name, int32_t len, const char *const *keywords, int32_t n) {
  len = trimlen(name, len);
  if (len == 0) return n;
  // Option names are matched without regard to case: the connection strings the engine writes itself
  // (serv='...' host='...' dbq='...') name their options in lower case.
  for (int32_t k = 0; k < n; ++k)
    if (static_cast<int32_t>(std::strlen(keywords[k])) == len && hsstrnicmp(keywords[k], name, len) == 0) return k;
  for (int32_t k = 0; k < n; ++k) {
    const auto kl = static_cast<int32_t>(std::strlen(keywords[k]));
    if (len < kl && hsstrnicmp(keywords[k], name, len) == 0) return k;
  }
  return n;
}

hs_rc_t hpxoptbad(hpxhtok_t *at, const char *name) {
  if (at != nullptr) at->mark |= 1;
  const auto len = static_cast<int32_t>(std::strlen(name));
  hstmsgargs(2, &len, 4, name, len + 1);
  return HPX_RC_BADVALUE;
}

hs_rc_t hpxaclvalue(void *hostobj, const hpxtok_t *t, char **list, int32_t *listlen) {
  if (t->kind == HPX_TK_QUOTED) {
    char *w = copy(t->text, t->len, true);
    if (w == nullptr) return HPX_RC_NOMEM;
    const int32_t len = hpxdequote(w, t->len);
    hs_rc_t rc = 0;
    if (len != 0) {
      char *c = copy(w, len, false);
      if (c == nullptr) {
        rc = HPX_RC_NOMEM;
      } else {
        mcnfree(*list);
        *list = c;
        *listlen = len;
      }
    }
    workfree(w, t->len);
    return rc;
  }
  if (t->kind != HPX_TK_NAME) return HPX_RC_BADVALUE;
  auto *lk = static_cast<mcnlookup_t *>(mcnctx()->lookup);
  void *scope = lk != nullptr ? hstcall<scope_fn>(31, 26)(hostobj) : nullptr;
  if (scope == nullptr) return HPX_RC_NOSCOPE;
  char key[8];
  std::memset(key, ' ', 8);
  std::memcpy(key, t->text, static_cast<size_t>(t->len < 8 ? t->len : 8));
  char *value = nullptr;
  int32_t vlen = 0;
  const bool found = lk->lookup(lk, scope, key, 8, &value, &vlen, 78, 0) == 0 && value != nullptr && vlen > 0;
  char *c = found ? copy(value, vlen, false) : nullptr;
  if (value != nullptr) lk->release(lk, value);
  hstcall<unscope_fn>(31, 27)(scope);
  if (!found) return HPX_RC_BADVALUE;
  if (c == nullptr) return HPX_RC_NOMEM;
  mcnfree(*list);
  *list = c;
  *listlen = vlen;
  return 0;
}

hs_rc_t hpxtokinit(hpxtok_t *t) {
  std::memset(t, 0, sizeof *t);
  t->text = static_cast<char *>(mcnalloc(17));
  if (t->text == nullptr) return HPX_RC_NOMEM;
  t->cap = 17;
  return 0;
}

void hpxtokfree(hpxtok_t *t) {
  if (t->text != nullptr) {
    hpxwipe(t->text, static_cast<size_t>(t->cap));
    mcnfree(t->text);
  }
  std::memset(t, 0, sizeof *t);
}

hs_rc_t hpxtoknext(void *stream, hpxtok_t *t) {
  if (stream == nullptr) stream = hstcall<stream_fn>(31, 23)();
  hpxhtok_t *h = t->cur == nullptr ? hstcall<firsttok_fn>(31, 35)(stream, 1) : hstcall<nexttok_fn>(31, 36)(stream, t->cur);
  if (h == nullptr) return HPX_RC_FAILED;
  const int32_t len = h->len;
  if (len >= t->cap) {
    if (t->text != nullptr) {
      hpxwipe(t->text, static_cast<size_t>(t->cap));
      mcnfree(t->text);
    }
    t->text = static_cast<char *>(mcnalloc(static_cast<size_t>(len) + 17));
    t->cap = t->text != nullptr ? static_cast<int16_t>(len + 17) : 0;
    if (t->text == nullptr) return HPX_RC_NOMEM;
  }
  if (h->text != nullptr) std::memcpy(t->text, h->text, static_cast<size_t>(len));
  t->text[len] = '\0';
  t->kind = h->nameflag != 0 ? HPX_TK_NAME : h->kind;
  t->sub = h->sub;
  t->len = static_cast<int16_t>(len);
  t->cur = h;
  return 0;
}

hs_rc_t hpxpathlist(void *stream, hpxlistval_t *list, hpxtok_t *t, int32_t *count) {
  ++*count;  // the "("
  bool told = false;
  int32_t depth = 0;
  for (;;) {
    hs_rc_t rc = hpxtoknext(stream, t);
    if (rc != 0) return rc;
    ++*count;
    if (is(*t, ";") || t->kind == HPX_TK_END || t->sub == -1) {
      if (!told) hstmsg(169, 45, t->text);
      return HPX_RC_FAILED;
    }
    if (is(*t, ")") && depth == 0) break;
    if (is(*t, ",")) continue;
    const bool paren = is(*t, "(") || is(*t, ")");
    if (t->kind == HPX_TK_NAME || t->kind == HPX_TK_QUOTED || paren) {
      if (is(*t, "(")) ++depth;
      if (is(*t, ")")) --depth;
      if (!told)
        hstcall<append_fn>(31, 152)(stream, list, t->text, t->len, list->text != nullptr && list->len > 0 ? 1 : 0, 80);
      continue;
    }
    if (!told) hstmsg(169, 45, t->text);
    told = true;
  }
  return told ? HPX_RC_FAILED : 0;
}

hs_rc_t hpxlibopts(void *, hpxlibrec_t *librec, void *stream, int32_t *count, hpxconopt_t **options) {
  if (count != nullptr) *count = 0;
  if (stream == nullptr) return 0;
  if (*options == nullptr) {
    *options = hpxoptnew();
    if (*options == nullptr) return HPX_RC_NOMEM;
  }
  parse_t p{stream, librec, *options};
  hs_rc_t rc = hpxtokinit(&p.t);
  if (rc != 0) return rc;
  rc = p.next();
  if (rc == 0) {
    p.nametok = p.t.cur;
    std::memcpy(p.name, p.t.text, static_cast<size_t>(p.t.len < 19 ? p.t.len : 19));
    const kw_t k = keyword(p.t.text, p.t.len);
    if (k == K_COUNT) {
      p.nametok->mark |= 1;
      p.count = 0;
      rc = HPX_RC_UNKNOWN;
    } else {
      rc = option(p, k);
    }
  }
  hpxtokfree(&p.t);
  if (count != nullptr) *count = p.count;
  return rc;
}

hs_rc_t hpxlibfree(hpxconopt_t *o) {
  if (o == nullptr) return 0;
  if (o->sqldefoptlen != 0) free2(o->sqldefopt);
  mcnfree(o->passthru);
  mcnfree(o->tempdir);
  mcnfree(o->projdir);
  mcnfree(o->acllist);
  if (o->metalen != 0) mcnfree(o->meta);
  if (o->indexlen != 0) mcnfree(o->index);
  if (o->datalen != 0) mcnfree(o->data);
  mcnfree(o->work);
  for (hpxaclres_t *n = o->aclres, *next = nullptr; n != nullptr; n = next) {
    next = n->next;
    mcnfree(n);
  }
  for (char *h : o->hadoop) mcnfree(h);
  // The record held the passwords: it is wiped before it goes back to the host.
  hpxwipe(o, sizeof *o);
  mcnfree(o);
  return 0;
}
