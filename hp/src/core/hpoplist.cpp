// Operator listings of assigned libraries and tables: a user's libraries ('('), one library (')'), every
// open table ('*'), the open tables of one libref ('+'), one open table with its indexes (','), the tables
// stored in a library ('.') and one stored table with its indexes ('/'), each record carrying the access
// summary of the connection's user. The records are built while the connection, library and table locks are held
// and sent after every lock is released, so an operator that stops reading holds up no client thread.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "acstore.h"
#include "dafidops.h"
#include "daidx.h"
#include "daio.h"
#include "daiocb.h"
#include "daiom.h"
#include "daliom.h"
#include "damdf.h"
#include "damember.h"
#include "damlock.h"
#include "dapub.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hphdl.h"
#include "hplkmsg.h"
#include "hpmemq.h"
#include "hpop.h"
#include "hpwire.h"
#include "hptok.h"
#include "hsmempool.h"
#include "hsstr.h"
#include "rllwrap.h"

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
// The library's ACL store is its connection's thread's: the check goes through the console's own stores.
void ownerbits(hp_peeracl_t &acls, hp_yhehdl_t *lib, const char *user, const char *owner, const char *key, char name[8],
               int32_t *bits) {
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
  (void)acls.access(lib, &u, &o, HP_MT_TABLE, key, &mask);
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
  const auto *dl = rlstorelib(const_cast<void *>(l->lib));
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
      hp_peeracl_t acls;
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
        ownerbits(acls, l, g->token, l->owner, key, owner, &bits);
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
  hp_peeracl_t acls;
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
  ownerbits(acls, l, g->token, l->owner, key, owner, &bits);
  std::memcpy(p, owner, 8);
  put(p + 8, hpopaccsum(bits));
  return 0;
}

// One open-table record of '*' (kind 41) or '+' (kind 42).
bool tablerec(hp_peeracl_t &acls, out_t &o, bool all, HPDGCB *g, hp_yhehdl_t *l, hp_yoehdl_t *t, int32_t seq) {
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
  ownerbits(acls, l, g->token, t->owner, key, owner, &bits);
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
    {
      hp_peeracl_t acls;  // stopped before the connection's libraries are let go
      for (hp_yhehdl_t *l = g->libs; l != nullptr; l = l->next) {
        hslock(&l->tablock);
        for (hp_yoehdl_t *t = l->tables; t != nullptr; t = t->next) tablerec(acls, o, true, g, l, t, ++seq);
        hsunlock(&l->tablock);
      }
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
    {
      hp_peeracl_t acls;  // stopped before the connection's libraries are let go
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
          if (!seen) tablerec(acls, o, false, g, l, t, ++seq);
        }
        hsunlock(&l->tablock);
      }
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

namespace {

constexpr hs_rc_t HP_RC_OPNOTOPEN = hs_rc(0x80000356);  // ',': no open table of that name
constexpr hs_rc_t HP_RC_OPNOMEMBERS = 788;               // '.': no table to list
constexpr hs_rc_t HP_RC_NODATACOMP = hs_rc(0x80000220);

// The request's table name with its trailing blanks removed (at most 32 characters).
int32_t trimname(const char *name) {
  int32_t n = 32;
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
  return n;
}

// '.': one kind-49 record per table of the library the connection's user may use, then one with count 0.
struct memlist_t {
  out_t *o;
  int32_t count = 0;
};

}  // namespace

hs_rc_t hpopmemlist(hp_ocb_t *, HPDGCB *g, hp_yhehdl_t *l, void *data) {
  auto *m = static_cast<memlist_t *>(data);
  // Through the domain's library object: the proxy's shared library lists under its library lock.
  void *lib = l->lib;
  if (lib == nullptr) return HP_RC_OPNOLIB;
  hp_peeracl_t acls;
  da_dirlist_t *dir = nullptr;
  hs_rc_t rc = rldiropen(lib, 0, &dir);
  if (rc < 0) return rc;
  da_memname_t name;
  char type[8];
  char *last = nullptr;
  for (;;) {
    rc = rldirnext(lib, dir, &name, type, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) break;
    if (std::memcmp(type, DATATYPE, 8) != 0) continue;
    const int32_t nl = name.len > 32 ? 32 : name.len;
    char owner[28] = {};
    if (hpdaown(lib, name.name, nl, type, owner) < 0) continue;  // gone since it was listed
    char key[200], oname[8];
    int32_t bits = 0;
    acpkres(name.name, nl, DATATYPE, key);
    ownerbits(acls, l, g->token, owner, key, oname, &bits);
    if (bits == 0) continue;
    char *r = m->o->take(72);
    if (r == nullptr) {
      rc = HP_RC_OPLISTMEM;
      break;
    }
    hpophdr(r, 49, 72, 0, 0);
    put(r + 24, ++m->count);
    std::memset(r + 28, ' ', 32);
    std::memcpy(r + 28, name.name, static_cast<size_t>(nl));
    std::memcpy(r + 60, oname, 8);
    put(r + 68, hpopaccsum(bits));
    last = r;
  }
  (void)rldirclose(lib, dir);
  if (rc != DA_RC_ENDTAB && rc != 0) return rc;
  if (m->count == 0) return HP_RC_OPNOMEMBERS;
  // The end: a record with count 0 repeating the last table's fields.
  const int32_t at = static_cast<int32_t>(last - m->o->p);
  char *r = m->o->take(72);
  if (r == nullptr) return HP_RC_OPLISTMEM;
  std::memcpy(r, m->o->p + at, 72);
  put(r + 24, 0);
  return 0;
}

hs_rc_t hpopmem(hp_ocb_t *ocb) {
  if (hpopbodylen(ocb) < 8) return HP_RC_OPNOLIB;
  out_t o;
  memlist_t m{&o};
  hs_rc_t rc = hpopwalk(ocb, hpopbody(ocb), hpopmemlist, &m);
  if (rc != 0) return rc;
  return sendall(ocb, o);
}

hs_rc_t hpoppathtxt(const da_fd_t *fd, const std::vector<uint8_t> &block, std::string *text, int32_t *kb) {
  text->clear();
  *kb = 0;
  if (block.size() < static_cast<size_t>(FIB_HDR)) return DA_RC_BADFMT;
  const int32_t n = static_cast<int32_t>(dale_get32(block.data() + FIB_NPART));
  if (n < 0 || static_cast<size_t>(FIB_HDR) + 8 * static_cast<size_t>(n) > block.size()) return DA_RC_BADFMT;
  int64_t total = 0;
  std::string path;
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t len = dale_get32(block.data() + FIB_HDR + 8 * k);
    const uint32_t off = dale_get32(block.data() + FIB_HDR + 8 * k + 4);
    if (static_cast<uint64_t>(off) + len > block.size()) return DA_RC_BADFMT;
    dapartpath(fd, block, k, &path);
    if (k > 0) text->push_back(':');
    text->append(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) total += st.st_size;
  }
  text->push_back('\0');
  const int64_t k = (total + 1023) / 1024;
  *kb = k > INT32_MAX ? INT32_MAX : static_cast<int32_t>(k);
  return 0;
}

namespace {

// The text and size of the component whose header block lies at `off` of the metadata file (none: empty).
hs_rc_t comptext(da_fd_t *mdf, int64_t off, std::string *text, int32_t *kb) {
  text->clear();
  *kb = 0;
  if (off < 0) return 0;
  std::vector<uint8_t> block;
  hs_rc_t rc = dardhdr(mdf, 0, off, &block);
  if (rc != 0) return rc;
  return hpoppathtxt(mdf, block, text, kb);
}

// Appends a length, the text (its NUL included) and the size; the place after them.
char *puttext(char *p, const std::string &text, int32_t kb) {
  put(p, static_cast<int32_t>(text.size()));
  if (!text.empty()) std::memcpy(p + 4, text.data(), text.size());
  p += 4 + text.size();
  put(p, kb);
  return p + 4;
}

// What the description records of ',' and '/' take from a table: its header, owner and texts.
struct tabdesc_t {
  const da_dshdr_t *hdr = nullptr;
  std::string meta, data;
  int32_t metakb = 0, datakb = 0;
  da_fd_t *mdf = nullptr;
};

hs_rc_t describe(da_fid_t *fid, tabdesc_t *d) {
  hs_rc_t rc = DAINFO(fid, 14, &d->mdf, nullptr);
  if (rc != 0) return rc;
  if ((rc = DAINFO(fid, 16, &d->hdr, nullptr)) != 0) return rc;
  if ((rc = comptext(d->mdf, 0, &d->meta, &d->metakb)) != 0) return rc;
  int64_t dpf = -1;
  rc = DAINFO(fid, 15, &dpf, nullptr);
  if (rc == HP_RC_NODATACOMP) return 0;  // no data component: length 0, size 0
  if (rc != 0) return rc;
  return comptext(d->mdf, dpf, &d->data, &d->datakb);
}

// The label, cut or blank-padded to 40.
void putlabel(char *p, const da_dshdr_t *h) {
  std::memset(p, ' ', 40);
  const size_t n = std::min<size_t>(h->labellen, 40);
  std::memcpy(p, h->label, n);
}

}  // namespace

hs_rc_t hpopidxlist(da_fid_t *fid, void *out) {
  auto *o = static_cast<out_t *>(out);
  da_fd_t *mdf = nullptr;
  hs_rc_t rc = DAINFO(fid, 14, &mdf, nullptr);
  if (rc != 0) return rc;
  da_fcb_t *fcb = fid->fcb;
  if (fcb == nullptr) return 0;
  std::lock_guard<std::mutex> g(fcb->mtx);
  for (da_icb_t *i = fcb->icbhead; i != nullptr; i = i->next) {
    const da_idxrec_t &r = i->rec;
    const da_icbpub_t &q = i->pub;
    std::string itext, htext;
    int32_t ikb = 0, hkb = 0;
    if ((rc = comptext(mdf, r.idxhdr, &itext, &ikb)) != 0) return rc;
    if ((rc = comptext(mdf, r.hybhdr >= 0 ? r.hybhdr : r.auxhdr, &htext, &hkb)) != 0) return rc;
    // The two texts of the entry are its lowest and highest keys (key length bytes each, when kept).
    const int32_t n = q.low != nullptr && q.high != nullptr && q.keylen > 0 ? q.keylen : 0;
    const int32_t k = q.ncols > 0 ? q.ncols : 0;
    const int32_t total = 20 + 32 + 8 + static_cast<int32_t>(itext.size()) + 8 + static_cast<int32_t>(htext.size()) +
                          8 + 2 * n + 8 + 12 + 48 * k;
    char *rec = o->take(total);
    if (rec == nullptr) return HP_RC_OPLISTMEM;
    hpophdr(rec, 44, total, 0, 0);
    char *p = rec + 20;
    std::memset(p, ' ', 32);
    std::memcpy(p, r.name, std::min<size_t>(r.namelen, 32));
    p = puttext(p + 32, itext, ikb);
    p = puttext(p, htext, hkb);
    put(p, n);
    if (n > 0) std::memcpy(p + 4, q.low, static_cast<size_t>(n));
    p += 4 + n;
    put(p, n);
    if (n > 0) std::memcpy(p + 4, q.high, static_cast<size_t>(n));
    p += 4 + n;
    hpput32(p, static_cast<uint32_t>(static_cast<uint64_t>(q.statB) >> 32));
    hpput32(p + 4, static_cast<uint32_t>(q.statB));
    put(p + 8, k);
    int32_t flags = static_cast<int32_t>(q.flags & 3);
    if (q.flags & 0x40) flags |= 8;
    if (q.flags & 8) flags |= 4;
    flags |= q.kind == 1 ? 0x40 : 0x80;
    if (r.idxstate < 0) flags |= 0x20;
    put(p + 12, flags);
    put(p + 16, 48 * k);
    p += 20;
    for (int32_t c = 0; c < k; ++c, p += 48) {
      const da_namestr_t *v = q.cols != nullptr ? q.cols[c] : nullptr;
      std::memset(p, ' ', 32);
      std::memset(p + 38, ' ', 8);
      p[46] = p[47] = 0;
      if (v == nullptr) continue;
      if (v->name != nullptr) std::memcpy(p, v->name, static_cast<size_t>(std::clamp<int16_t>(v->namelen, 0, 32)));
      // The description's values in host order: its type, its length in the row and its offset there, sent
      // as first, third, second; the short text is its format name.
      const int16_t vals[3] = {static_cast<int16_t>(v->type), static_cast<int16_t>(v->nlng),
                               static_cast<int16_t>(v->npos)};
      std::memcpy(p + 32, &vals[0], 2);
      std::memcpy(p + 34, &vals[2], 2);
      std::memcpy(p + 36, &vals[1], 2);
      if (v->format != nullptr) std::memcpy(p + 38, v->format, static_cast<size_t>(std::clamp<int16_t>(v->formlen, 0, 8)));
    }
  }
  return 0;
}

namespace {

struct dsreq_t {
  out_t *o;
  const char *name;  // 32 bytes blank-padded, as requested
  int32_t namelen;
  hs_rc_t lockrc = 0;  // a refused member lock and its holder, for the text made after the walk
  int32_t holder = 0;
};

}  // namespace

hs_rc_t hpopdsinfo(hp_ocb_t *ocb, HPDGCB *g, hp_yhehdl_t *l, void *data) {
  auto *q = static_cast<dsreq_t *>(data);
  auto *lib = rlstorelib(l->lib);
  if (lib == nullptr) return HP_RC_OPNOLIB;
  hp_peeracl_t acls;
  const int32_t nl = q->namelen;
  // A read lock on the member; a holder's conflict becomes the lock status with the holder's text.
  struct {
    uint16_t len;
    char text[32];
  } ln{};
  ln.len = static_cast<uint16_t>(nl);
  std::memcpy(ln.text, q->name, static_cast<size_t>(nl));
  void *lk = nullptr;
  int pid = 0;
  hs_rc_t rc = rllkmem(l->lib, &ln, DATATYPE, 0, 0, 0xFFFFFFFFu, 0, &lk, &pid, nullptr);
  if (rc < 0) {
    // The holder's text looks the holder up in the connection list, whose mutex the walk holds: hpopds
    // makes it once the walk is over.
    q->lockrc = rc;
    q->holder = pid;
    return rc;
  }
  da_openreq_t req;
  req.namelen = static_cast<uint16_t>(nl);
  std::memcpy(req.name, q->name, static_cast<size_t>(nl));
  std::memcpy(req.memtype, DATATYPE, 8);
  req.mode = 0;
  da_fid_t *fid = nullptr;
  rc = DAOPEN(lib, &req, nullptr, &fid);
  if (rc < 0) {
    (void)rlunlkmem(l->lib, lk, 0, 0xFFFFFFFFu);
    return rc;
  }
  rc = 0;
  char owner[28] = {};
  (void)hpdaown(l->lib, q->name, nl, DATATYPE, owner);
  char key[200];
  acpkres(q->name, nl, DATATYPE, key);
  // The operator's own token must read the table.
  hp_usertok_t optok, otok;
  std::memcpy(optok.b, ocb->token, 28);
  std::memcpy(otok.b, owner, 28);
  int32_t opmask = 0;
  if (!zerotoken(owner)) (void)acls.access(l, &optok, &otok, HP_MT_TABLE, key, &opmask);
  else opmask = HP_AM_FULL;
  tabdesc_t d;
  if ((opmask & HP_AM_READ) == 0) rc = HP_RC_OPNOREAD;
  if (rc == 0) rc = describe(fid, &d);
  if (rc == 0) {
    const int32_t total = 128 + static_cast<int32_t>(d.meta.size()) + 8 + static_cast<int32_t>(d.data.size()) + 8;
    char *r = q->o->take(total);
    if (r == nullptr) {
      rc = HP_RC_OPLISTMEM;
    } else {
      hpophdr(r, 50, total, 0, 0);
      std::memcpy(r + 20, q->name, 32);
      hpput32(r + 52, static_cast<uint32_t>(static_cast<uint64_t>(d.hdr->rows) >> 32));
      hpput32(r + 56, static_cast<uint32_t>(d.hdr->rows));
      put(r + 60, static_cast<int32_t>(d.hdr->rowlen));
      std::memcpy(r + 64, d.hdr->memtype, 8);
      putlabel(r + 72, d.hdr);
      char oname[8];
      int32_t bits = 0;
      ownerbits(acls, l, g->token, owner, key, oname, &bits);
      std::memcpy(r + 112, oname, 8);
      put(r + 120, hpopaccsum(bits));
      char *p = puttext(r + 124, d.meta, d.metakb);
      p = puttext(p, d.data, d.datakb);
      put(p, static_cast<int32_t>(d.hdr->nidx));
      if (d.hdr->nidx > 0) rc = hpopidxlist(fid, q->o);
    }
  }
  (void)DACLOSE(fid);
  (void)rlunlkmem(l->lib, lk, 0, 0xFFFFFFFFu);
  return rc;
}

hs_rc_t hpopds(hp_ocb_t *ocb) {
  if (hpopbodylen(ocb) < 40) return HP_RC_OPNOLIB;
  char name[32];
  std::memcpy(name, hpopbody(ocb) + 8, 32);
  const int32_t nl = trimname(name);
  if (nl == 0) return HP_RC_OPNOMBR;
  out_t o;
  dsreq_t q{&o, name, nl};
  hs_rc_t rc = hpopwalk(ocb, hpopbody(ocb), hpopdsinfo, &q);
  if (rc != 0 && rc == q.lockrc) {
    char *msg = nullptr;
    rc = hplkmsg(nullptr, name, 0, rc, q.holder, &msg);
    hsmemfre(ocb->pending);
    ocb->pending = msg;
  }
  if (rc != 0) return rc;
  return sendall(ocb, o);
}

hs_rc_t hpopopninfo(hp_ocb_t *, HPDGCB *g, hp_yhehdl_t *l, void *data) {
  auto *q = static_cast<dsreq_t *>(data);
  hs_rc_t rc = HP_RC_OPNOTOPEN;
  hp_peeracl_t acls;
  hslock(&l->tablock);
  for (hp_yoehdl_t *t = l->tables; t != nullptr; t = t->next) {
    const int32_t tl = t->namelen < 0 ? 0 : t->namelen > 32 ? 32 : t->namelen;
    if (!samename(t->name, tl, q->name, q->namelen)) continue;
    auto *fid = static_cast<da_fid_t *>(t->table);
    tabdesc_t d;
    if (fid == nullptr) break;
    if ((rc = describe(fid, &d)) != 0) break;
    const int32_t total = 144 + static_cast<int32_t>(d.meta.size()) + 8 + static_cast<int32_t>(d.data.size()) + 12;
    char *r = q->o->take(total);
    if (r == nullptr) {
      rc = HP_RC_OPLISTMEM;
      break;
    }
    hpophdr(r, 43, total, 0, 0);
    std::memset(r + 20, ' ', 32);
    std::memcpy(r + 20, t->name, static_cast<size_t>(tl));
    hpput32(r + 52, static_cast<uint32_t>(static_cast<uint64_t>(d.hdr->rows) >> 32));
    hpput32(r + 56, static_cast<uint32_t>(d.hdr->rows));
    put(r + 60, static_cast<int32_t>(d.hdr->rowlen));
    put(r + 64, t->blksize);
    put(r + 68, t->blkfactor);
    put(r + 72, t->dataport);
    put(r + 76, t->datasock);
    std::memcpy(r + 80, d.hdr->memtype, 8);
    putlabel(r + 88, d.hdr);
    char key[200], oname[8];
    int32_t bits = 0;
    tablekey(t, key);
    ownerbits(acls, l, g->token, t->owner, key, oname, &bits);
    std::memcpy(r + 128, oname, 8);
    put(r + 136, hpopaccsum(bits));
    char *p = puttext(r + 140, d.meta, d.metakb);
    p = puttext(p, d.data, d.datakb);
    put(p, static_cast<int32_t>(d.hdr->nidx));
    put(p + 4, static_cast<int32_t>(t->thrstate));
    rc = d.hdr->nidx > 0 ? hpopidxlist(fid, q->o) : 0;
    break;
  }
  hsunlock(&l->tablock);
  return rc;
}

hs_rc_t hpopopn(hp_ocb_t *ocb) {
  if (hpopbodylen(ocb) < 40) return HP_RC_OPNOLIB;
  char name[32];
  std::memcpy(name, hpopbody(ocb) + 8, 32);
  out_t o;
  dsreq_t q{&o, name, trimname(name)};
  hs_rc_t rc = hpopwalk(ocb, hpopbody(ocb), hpopopninfo, &q);
  if (rc != 0) return rc;
  return sendall(ocb, o);
}
