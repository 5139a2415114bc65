// Operator listings of assigned libraries and open tables: a user's libraries ('('), one library (')'),
// every open table ('*') and the open tables of one libref ('+'), each record carrying the access summary
// of the connection's user. The records are built while the connection, library and table locks are held
// and sent after every lock is released, so an operator that stops reading holds up no client thread.
#include <cstring>

#include "acstore.h"
#include "dapub.h"
#include "hpaccess.h"
#include "hphdl.h"
#include "hpop.h"
#include "hpwire.h"
#include "hptok.h"
#include "hsmempool.h"
#include "hsstr.h"

namespace {

constexpr hs_rc_t HP_RC_OPLISTMEM = hs_rc(0x8000034c);

// A growing run of records in the process pool.
struct out_t {
  char *p = nullptr;
  int32_t n = 0, cap = 0;
  bool failed = false;
  ~out_t() { hsmemfre(p); }
  char *take(int32_t size) {
    if (failed) return nullptr;
    if (n + size > cap) {
      int32_t want = cap == 0 ? 4096 : cap;
      while (want < n + size) want *= 2;
      auto *q = static_cast<char *>(hsmemget(static_cast<size_t>(want)));
      if (q == nullptr) {
        failed = true;
        return nullptr;
      }
      if (p != nullptr) std::memcpy(q, p, static_cast<size_t>(n));
      hsmemfre(p);
      p = q;
      cap = want;
    }
    char *r = p + n;
    std::memset(r, 0, static_cast<size_t>(size));
    n += size;
    return r;
  }
};

hs_rc_t sendall(hp_ocb_t *ocb, out_t &o) {
  if (o.failed) return HP_RC_OPLISTMEM;
  return o.n == 0 ? 0 : hpopsend(ocb, o.p, o.n);
}

const char LIBNAMKEY[8] = {'*', 'L', 'I', 'B', 'N', 'A', 'M', '*'};
const char DATATYPE[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};

bool zerotoken(const char *t) {
  for (int i = 0; i < 28; ++i) {
    if (t[i] != 0) return false;
  }
  return true;
}

// Owner name (8 blanks when the token is zero or not valid) and the access bits of `user` on a resource.
void ownerbits(hp_yhehdl_t *lib, const char *user, const char *owner, const char *key, char name[8], int32_t *bits) {
  std::memset(name, ' ', 8);
  if (zerotoken(owner)) {
    *bits = HP_AM_FULL;
    return;
  }
  hp_usertok_t o, u;
  std::memcpy(o.b, owner, 28);
  std::memcpy(u.b, user, 28);
  if (hptokdec(&o, name) != 0) std::memset(name, ' ', 8);
  int32_t mask = 0;
  (void)hpaccess(lib, &u, &o, HP_MT_TABLE, key, &mask);
  *bits = mask;
}

void libkey(char *key) { acpkres(LIBNAMKEY, 8, DATATYPE, key); }

void tablekey(const hp_yoehdl_t *t, char *key) {
  if (t->aclkey != nullptr) {
    std::memcpy(key, t->aclkey, 48);
  } else {
    acpkres(t->name, t->namelen, t->memtype, key);
  }
}

void put(char *p, int32_t v) { hpput32(p, static_cast<uint32_t>(v)); }
int32_t reclen(const char *p) {
  int32_t v;
  std::memcpy(&v, p + 4, 4);
  return v;
}

const char *libpath(const hp_yhehdl_t *l, int32_t *len) {
  const auto *dl = static_cast<const da_lib_t *>(l->lib);
  if (dl == nullptr) {
    *len = 0;
    return "";
  }
  *len = static_cast<int32_t>(dl->primary.text.size());
  return dl->primary.text.c_str();
}

bool samename(const char *a, int32_t alen, const char *b, int32_t blen) {
  return alen == blen && hsstrnicmp(a, b, alen) == 0;
}

}  // namespace

int32_t hpopaccsum(int32_t bits) {
  int32_t s = (bits & 1) ? 1 : 8;
  s += (bits & 2) ? 2 : 0x10;
  s += (bits & 4) ? 4 : 0x20;
  s += (bits & 8) ? 0x40 : 0x80;
  if (bits & 0x40) s += 0x10000;
  return s;
}

hs_rc_t hpopuserlibs(hp_ocb_t *ocb) {
  bool rls = hpopisrls();
  if (!rls && hpopbodylen(ocb) < 8) return HP_RC_OPNOLIB;
  char want[8];
  if (!rls) std::memcpy(want, hpopbody(ocb), 8);
  out_t o;
  hs_rc_t rc = 0;
  // The libraries taken, each libref once: (library, its connection).
  struct ent_t {
    hp_yhehdl_t *lib;
    HPDGCB *gcb;
  };
  ent_t *ents = nullptr;
  int32_t n = 0, cap = 0;
  hslock(&hpgcblist.mutex);
  HPDGCB *sel = rls ? hpopselected(ocb) : nullptr;
  if (rls && sel == nullptr) rc = HP_RC_OPSELGONE;
  for (HPDGCB *g = hpgcblist.head.next; rc == 0 && g != nullptr && g != &hpgcblist.head; g = g->next) {
    if (rls ? g != sel : std::memcmp(g->user, want, 8) != 0) continue;
    hslock(&g->libmutex);
    for (hp_yhehdl_t *l = g->libs; l != nullptr && rc == 0; l = l->next) {
      bool seen = false;
      for (int32_t i = 0; i < n && !seen; ++i) seen = std::memcmp(ents[i].lib->libref, l->libref, 8) == 0;
      if (seen) continue;
      if (n == cap) {
        auto *grown = static_cast<ent_t *>(hsmemget(sizeof(ent_t) * static_cast<size_t>(cap + 20)));
        if (grown == nullptr) {
          rc = HP_RC_OPLISTMEM;
          break;
        }
        if (ents != nullptr) std::memcpy(grown, ents, sizeof(ent_t) * static_cast<size_t>(n));
        hsmemfre(ents);
        ents = grown;
        cap += 20;
      }
      ents[n++] = ent_t{l, g};
    }
    if (rc == 0) {
      // Build the records while the connection's libraries cannot change.
      for (int32_t i = 0; i < n; ++i) {
        if (ents[i].gcb != g) continue;
        hp_yhehdl_t *l = ents[i].lib;
        int32_t plen = 0;
        const char *path = libpath(l, &plen);
        char *r = o.take(52 + plen);
        if (r == nullptr) break;
        hpophdr(r, 39, 52 + plen, 0, 0);
        put(r + 20, 0);  // the count is known at the end
        put(r + 24, i + 1);
        put(r + 28, plen);
        std::memcpy(r + 32, path, static_cast<size_t>(plen));
        char key[200], owner[8];
        int32_t bits = 0;
        libkey(key);
        ownerbits(l, g->token, l->owner, key, owner, &bits);
        std::memcpy(r + 32 + plen, owner, 8);
        put(r + 40 + plen, hpopaccsum(bits));
        std::memcpy(r + 44 + plen, l->libref, 8);
      }
    }
    hsunlock(&g->libmutex);
    if (rls) break;
  }
  hsunlock(&hpgcblist.mutex);
  hsmemfre(ents);
  if (rc != 0) return rc;
  if (n == 0) {
    char *r = o.take(52);
    if (r != nullptr) hpophdr(r, 39, 52, 0, 0);
  } else {
    // Every record carries the number of records.
    for (int32_t at = 0; at < o.n;) {
      put(o.p + at + 20, n);
      at += reclen(o.p + at);
    }
  }
  return sendall(ocb, o);
}

namespace {

// ')': the description of one library, built under the walk's locks.
hs_rc_t libinfo(hp_ocb_t *, HPDGCB *g, hp_yhehdl_t *l, void *data) {
  auto *o = static_cast<out_t *>(data);
  int32_t l1 = 0;
  const char *path = libpath(l, &l1);
  const char *texts[4] = {l->metapath, l->datapath, l->indexpath, l->workpath};
  int32_t lens[4] = {l->metapathlen, l->datapathlen, l->indexpathlen, l->workpathlen};
  for (int i = 0; i < 4; ++i) {
    if (texts[i] == nullptr || lens[i] < 0) lens[i] = 0;
  }
  int32_t total = l1 + lens[0] + lens[1] + lens[2] + lens[3] + 72;
  char *r = o->take(total);
  if (r == nullptr) return HP_RC_OPLISTMEM;
  hpophdr(r, 39, total, 0, 0);
  char *p = r + 20;
  put(p, 0);
  p += 4;
  put(p, l1);
  std::memcpy(p + 4, path, static_cast<size_t>(l1));
  p += 4 + l1;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      put(p, 0);
      p += 4;
    }
    put(p, lens[i]);
    if (lens[i] > 0) std::memcpy(p + 4, texts[i], static_cast<size_t>(lens[i]));
    p += 4 + lens[i];
  }
  put(p, 0);
  p += 4;
  char key[200], owner[8];
  int32_t bits = 0;
  libkey(key);
  ownerbits(l, g->token, l->owner, key, owner, &bits);
  std::memcpy(p, owner, 8);
  put(p + 8, hpopaccsum(bits));
  return 0;
}

// One open-table record of '*' (kind 41) or '+' (kind 42).
bool tablerec(out_t &o, bool all, HPDGCB *g, hp_yhehdl_t *l, hp_yoehdl_t *t, int32_t seq) {
  int32_t len = all ? 84 : 76;
  char *r = o.take(len);
  if (r == nullptr) return false;
  hpophdr(r, all ? 41 : 42, len, 0, 0);
  put(r + 24, seq);
  char *p = r + 28;
  if (all) {
    std::memcpy(p, l->libref, 8);
    p += 8;
  }
  std::memset(p, ' ', 32);
  std::memcpy(p, t->name, static_cast<size_t>(t->namelen < 0 ? 0 : t->namelen > 32 ? 32 : t->namelen));
  char key[200], owner[8];
  int32_t bits = 0;
  tablekey(t, key);
  ownerbits(l, g->token, t->owner, key, owner, &bits);
  std::memcpy(p + 32, owner, 8);
  put(p + 40, hpopaccsum(bits));
  put(p + 44, static_cast<int32_t>(t->thrstate));
  return true;
}

}  // namespace

hs_rc_t hpoplib(hp_ocb_t *ocb) {
  if (hpopbodylen(ocb) < 8) return HP_RC_OPNOLIB;
  out_t o;
  hs_rc_t rc = hpopwalk(ocb, hpopbody(ocb), libinfo, &o);
  if (rc != 0) return rc;
  return sendall(ocb, o);
}

hs_rc_t hpopopnall(hp_ocb_t *ocb) {
  out_t o;
  int32_t seq = 0;
  hslock(&hpgcblist.mutex);
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
    hslock(&g->libmutex);
    for (hp_yhehdl_t *l = g->libs; l != nullptr; l = l->next) {
      hslock(&l->tablock);
      for (hp_yoehdl_t *t = l->tables; t != nullptr; t = t->next) tablerec(o, true, g, l, t, ++seq);
      hsunlock(&l->tablock);
    }
    hsunlock(&g->libmutex);
  }
  hsunlock(&hpgcblist.mutex);
  if (seq == 0) {
    char *r = o.take(84);
    if (r != nullptr) hpophdr(r, 41, 84, 0, 0);
  }
  for (int32_t at = 0; seq > 0 && !o.failed && at < o.n; at += 84) put(o.p + at + 20, seq);
  return sendall(ocb, o);
}

hs_rc_t hpopopnlib(hp_ocb_t *ocb) {
  if (hpopbodylen(ocb) < 8) return HP_RC_OPNOLIB;
  char libref[8];
  std::memcpy(libref, hpopbody(ocb), 8);
  bool rls = hpopisrls();
  out_t o;
  int32_t seq = 0;
  hs_rc_t rc = 0;
  // The names already listed: the records built so far hold them at offset 28.
  hslock(&hpgcblist.mutex);
  HPDGCB *sel = rls ? hpopselected(ocb) : nullptr;
  if (rls && sel == nullptr) rc = HP_RC_OPSELGONE;
  for (HPDGCB *g = hpgcblist.head.next; rc == 0 && g != nullptr && g != &hpgcblist.head; g = g->next) {
    if (rls && g != sel) continue;
    hslock(&g->libmutex);
    for (hp_yhehdl_t *l = g->libs; l != nullptr; l = l->next) {
      if (std::memcmp(l->libref, libref, 8) != 0) continue;
      hslock(&l->tablock);
      for (hp_yoehdl_t *t = l->tables; t != nullptr; t = t->next) {
        int32_t tl = t->namelen < 0 ? 0 : t->namelen > 32 ? 32 : t->namelen;
        bool seen = false;
        for (int32_t at = 0; !o.failed && at < o.n && !seen; at += 76) {
          int32_t sl = 32;
          while (sl > 0 && o.p[at + 28 + sl - 1] == ' ') --sl;
          seen = samename(o.p + at + 28, sl, t->name, tl);
        }
        if (!seen) tablerec(o, false, g, l, t, ++seq);
      }
      hsunlock(&l->tablock);
    }
    hsunlock(&g->libmutex);
    if (rls) break;
  }
  hsunlock(&hpgcblist.mutex);
  if (rc != 0) return rc;
  if (seq == 0) {
    char *r = o.take(76);
    if (r != nullptr) hpophdr(r, 42, 76, 0, 0);
  }
  for (int32_t at = 0; seq > 0 && !o.failed && at < o.n; at += 76) put(o.p + at + 20, seq);
  return sendall(ocb, o);
}
