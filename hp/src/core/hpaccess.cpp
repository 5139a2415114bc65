// Access checks of the data server and the ACL handle of an assigned library: member access masks with the
// owner, anonymous and library-wide rules, column ACLs that hide and mask columns at a table open, ACL delete
// and rename with a table's column entries, ACL list texts, and the process settings of ACL table opens.
#include "hpaccess.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dabuf.h"
#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "hslog.h"
#include "hsutil.h"
#include "zbtext.h"

namespace {

constexpr char LIBNAM[] = "*LIBNAM*";
constexpr char ANONYMOUS[] = "ANONYMOU";
constexpr int32_t KEYMAX = 9 + AC_NAMEMAX + 1 + AC_NAMEMAX + 1;  // the longest packed name and its NUL

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }
acl_handle *aclof(const hp_yhehdl_t *l) { return static_cast<acl_handle *>(l->acl); }

// Grows a list of `size`-byte entries to hold `need` of them, by at least `step`; false without memory.
bool grow(void **list, int32_t *cap, int32_t need, int32_t step, size_t size) {
  if (need <= *cap) return true;
  int32_t n = *cap + (step > 0 ? step : 1);
  if (n < need) n = need;
  void *p = std::realloc(*list, static_cast<size_t>(n) * size);
  if (p == nullptr) return false;
  *list = p;
  *cap = n;
  return true;
}

const da_namestr_t *column(const da_fid_t *fid, int32_t num) {
  if (fid == nullptr || fid->vars == nullptr || num < 1) return nullptr;
  if (num <= fid->ncols && fid->vars[num - 1].nvar0 == num) return &fid->vars[num - 1];
  for (int32_t i = 0; i < fid->ncols; ++i)
    if (fid->vars[i].nvar0 == num) return &fid->vars[i];
  return nullptr;
}

// The group whose members get a record's group privileges: the owner token's group, or the record's own
// group when the owner token names the library.
bool ingroup(const acl_handle *s, const uint8_t *r) {
  const char *g = std::memcmp(s->ownergrp, LIBNAM, 8) == 0 ? reinterpret_cast<const char *>(r + AC_RS_GROUP)
                                                            : s->ownergrp;
  return std::memcmp(s->reqgroup, g, 8) == 0;
}

// The resource name of a packed key, padded to the store's width, upper-cased for tables.
void padname(const acl_handle *s, uint8_t kind, const char *key, uint8_t *field) {
  accpypad(reinterpret_cast<char *>(field), key, s->w);
  if (kind == AC_KIND_TABLE)
    for (int32_t i = 0; i < s->w; ++i) field[i] = static_cast<uint8_t>(std::toupper(field[i]));
}

// Sets a numeric override from the environment: a number above 0 replaces the value.
void envint(const char *name, int32_t *value) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || n <= 0 || n > INT32_MAX) return;
  hslog("%s override. Old=%d New=%d\n", name, *value, static_cast<int>(n));
  *value = static_cast<int32_t>(n);
}

// The column key (class, member name, column name) of a table's packed key and a column name.
int32_t colkey(const char *tablekey, const char *col, int32_t clen, char *out) {
  char name[AC_NAMEMAX], type[8];
  int32_t len = 0;
  acunpkres(tablekey, name, &len, type);
  return acpkpro(name, len, type, col, clen, out);
}

}  // namespace

hs_rc_t acenvopt(int mklock) {
  static std::mutex once;
  std::lock_guard<std::mutex> g(once);
  if (mklock != 0 && ac_settings.lock == nullptr) {
    ac_settings.lock = new (std::nothrow) std::mutex;
    if (ac_settings.lock == nullptr) return AC_RC_NOMEM;
  }
  envint("ACLMAXFAIL", &ac_settings.retries);
  envint("ACLDELAY", &ac_settings.delay);
  envint("ACLDEBUG", &ac_settings.debug);
  if (ac_settings.debug != 0)
    hslog("ACLDEBUG: ACLMAXFAIL=%d ACLDELAY=%d\n", ac_settings.retries, ac_settings.delay);
  return 0;
}

hs_rc_t acginit(int proxy) {
  // The proxy's connections share the stores' tables: each store holds them for update only for a change.
  acbriefupd(proxy);
  return acenvopt(1);
}

hs_rc_t acopnlib(acl_handle **out, da_lib_t *lib, const hp_usertok_t *owner, int32_t reclen) {
  *out = nullptr;
  return acmake(out, lib, 0, owner, reclen) == 0 ? 0 : 1;
}

int acison(const acl_handle *h) { return h != nullptr && h->resfid != nullptr ? 1 : 0; }

int32_t hpguestcap(const hp_usertok_t *user, int32_t mask) {
  uint8_t cls = 0;
  char name[8];
  if (user == nullptr || hptokcls(user, &cls) != 0 || (cls & (HP_TOKCLS_GUEST | 0x10)) != HP_TOKCLS_GUEST) return mask;
  if (hptokdec(user, name) != 0 || std::memcmp(name, ANONYMOUS, 8) != 0) return mask;
  return mask & HP_AM_READ;
}

bool hpanonck(const hp_usertok_t *a, const hp_usertok_t *b) {
  char x[8], y[8];
  if (hptokdec(a, x) != 0 || hptokdec(b, y) != 0) return false;
  return std::memcmp(x, y, 8) == 0 || std::memcmp(y, ANONYMOUS, 8) == 0;
}

namespace {

// Every row of the library's resource ACL table through `fn` (0 goes on): 0 at the end and without a table,
// else the first failure. A table of rows shorter than the store's record is refused unread.
template <typename F>
hs_rc_t resrows(acl_handle *h, F fn) {
  if (h->resfid == nullptr) (void)acopentables(h);
  if (h->resfid == nullptr) return 0;
  da_fid_t *fid = h->resfid;
  const int32_t L = static_cast<int32_t>(fid->hdr->rowlen);
  da_iocb_t *cb = nullptr;
  da_iovec_t *blk = nullptr;
  int32_t size = 0;
  hs_rc_t rc = DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_SEQ, &cb);
  if (rc != 0) cb = nullptr;
  if (rc == 0 && L < 40 + h->w) rc = AC_RC_BADREQ;
  if (rc == 0) rc = dabufvec(L, 8192 / L > 0 ? 8192 / L : 1, 1, 1, &blk, &size);
  if (rc == 0) rc = DASETBUF(cb, blk, size);
  if (rc == 0) rc = DASETLOC(cb, 1);
  while (rc == 0) {
    blk[0].count = 0;
    blk[0].pos = -1;
    rc = DAREADV(cb, 1);
    const int32_t got = blk[0].count;
    if (rc == DA_RC_ENDTAB || (rc == 0 && got <= 0)) {
      rc = 0;
      break;
    }
    for (int32_t i = 0; rc == 0 && i < got; ++i)
      rc = fn(static_cast<const uint8_t *>(blk[0].buf) + static_cast<size_t>(i) * static_cast<size_t>(L));
  }
  if (cb != nullptr) (void)DAFREEIOCB(cb);
  daxfree(blk);
  return rc;
}

// The decision on a member that has no record under the name as the request spells it. Storage finds a
// member under any letter case of its name, so its records are looked for under the name in capitals and
// under every spelling that records of this kind and owner give the same name; the member gets what all
// deciding records allow (AND). 0x8000000b when none decides.
hs_rc_t othercase(acl_handle *acl, const hp_usertok_t *user, const hp_usertok_t *owner, uint8_t kind,
                  const char *key, int32_t *mask) {
  char oname[8];
  if (hptokdec(owner, oname) != 0) return AC_RC_BADTOK;
  const int32_t w = acl->w;
  std::string res(static_cast<size_t>(w), ' ');
  padname(acl, kind, key, reinterpret_cast<uint8_t *>(&res[0]));
  std::vector<std::string> names;
  {
    char name[AC_NAMEMAX], type[8], up[KEYMAX];
    int32_t len = 0;
    acunpkres(key, name, &len, type);
    for (int32_t i = 0; i < len; ++i) name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    acpkres(name, len, type, up);
    if (std::strcmp(up, key) != 0) names.emplace_back(up);
  }
  hs_rc_t rc = resrows(acl, [&](const uint8_t *r) -> hs_rc_t {
    const char *name = reinterpret_cast<const char *>(r + AC_RS_RESID);
    if (r[AC_RS_CLASSID] != kind || std::memcmp(r + AC_RS_OWNER, oname, 8) != 0 ||
        hsmemicmp(name, res.data(), static_cast<size_t>(w)) != 0 ||
        std::memcmp(name, res.data(), static_cast<size_t>(w)) == 0)
      return 0;
    std::string spelt(name, strnlen(name, static_cast<size_t>(w)));
    if (std::find(names.begin(), names.end(), spelt) == names.end()) names.push_back(spelt);
    return 0;
  });
  if (rc != 0) return rc;
  bool decided = false;
  hs_rc_t status = AC_RC_NOACL;
  for (const std::string &nm : names) {
    int32_t v = 0;
    const hs_rc_t arc = acaccess(acl, user, owner, kind, nm.c_str(), &v);
    if (arc >= 0) {
      *mask = decided ? (*mask & v) : v;
      if (!decided) status = arc;
      decided = true;
    } else if (arc != AC_RC_NOACL) {
      return arc;
    }
  }
  return status;
}

// The access check of hpaccess through a given store (the library's own, or a reader's over its tables).
hs_rc_t access_through(acl_handle *acl, const hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner,
                       int32_t typecode, const char *key, int32_t *mask) {
  *mask = 0;
  const uint8_t kind = (typecode & HP_MT_TABLE) != 0 ? AC_KIND_TABLE : AC_KIND_MEMBER;
  hs_rc_t rc = AC_RC_NOACL;  // a library without an ACL handle has no ACL
  int32_t v = 0;
  if (acl != nullptr) {
    rc = acaccess(acl, user, owner, kind, key, &v);
    // Table names are kept in capitals, so only other members are found under another spelling.
    if (rc == AC_RC_NOACL && kind == AC_KIND_MEMBER) rc = othercase(acl, user, owner, kind, key, &v);
    if (rc >= 0) {
      // 12: no ACL decided, the owner's or the special right's default did.
      *mask = rc == AC_RC_DEFAULT ? hpguestcap(user, v) : v;
      return rc;
    }
  }
  if ((typecode & HP_MT_OTHER) != 0 && rc == AC_RC_NOACL) {
    *mask = hpguestcap(user, HP_AM_FULL);
    return rc;
  }
  if (acl != nullptr && (lib->options & HP_LIB_LIBACL) != 0 && rc == AC_RC_NOACL) {
    char name[AC_NAMEMAX], type[8], libkey[KEYMAX];
    int32_t len = 0;
    acunpkres(key, name, &len, type);
    if (len != 8 || std::memcmp(name, LIBNAM, 8) != 0) {
      acpkres(LIBNAM, 8, type, libkey);
      rc = acaccess(acl, user, owner, kind, libkey, &v);
      if (rc >= 0) {
        *mask = rc == AC_RC_DEFAULT ? hpguestcap(user, v) : v;
        return rc;
      }
    }
  }
  *mask = hpguestcap(user, hpanonck(user, owner) ? HP_AM_FULL : 0);
  return rc;
}

}  // namespace

hs_rc_t hpaccess(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                 const char *key, int32_t *mask) {
  return access_through(aclof(lib), lib, user, owner, typecode, key, mask);
}

hp_peeracl_t::~hp_peeracl_t() {
  for (const ent_t &e : stores_) (void)acstop(e.acl);
}

hs_rc_t hp_peeracl_t::access(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                             const char *key, int32_t *mask) {
  *mask = 0;
  const acl_handle *theirs = aclof(lib);
  acl_handle *mine = nullptr;
  if (theirs != nullptr) {
    for (const ent_t &e : stores_) {
      if (e.lib == lib) mine = e.acl;
    }
    if (mine == nullptr) {
      // Without a store of its own the check has no ACL to go by: it grants nothing.
      if (acpeer(&mine, theirs) != 0 || mine == nullptr) return HP_RC_ACLNOMEM;
      stores_.push_back(ent_t{lib, mine});
    }
  }
  return access_through(mine, lib, user, owner, typecode, key, mask);
}

hs_rc_t hphidecols(hp_yoehdl_t *t, int numbersonly, int32_t count, const int32_t *cols) {
  if (count <= 0) return 0;
  const da_fid_t *fid = fidof(t);
  if (!grow(reinterpret_cast<void **>(&t->hidden), &t->caphidden, t->nhidden + count, count, sizeof(int32_t)))
    return HP_RC_ACLNOMEM;
  if (numbersonly == 0 &&
      !grow(reinterpret_cast<void **>(&t->masked), &t->capmasked, t->nmasked + count, count, sizeof(hp_maskrng_t)))
    return HP_RC_ACLNOMEM;
  for (int32_t i = 0; i < count; ++i) {
    t->hidden[t->nhidden++] = cols[i];
    if (numbersonly != 0) continue;
    const da_namestr_t *c = column(fid, cols[i]);
    if (c == nullptr) return AC_RC_BADREQ;
    t->masked[t->nmasked++] = hp_maskrng_t{c->npos, c->nlng};
  }
  return 0;
}

hs_rc_t hphidebk(hp_yoehdl_t *t) {
  const da_fid_t *fid = fidof(t);
  if (fid == nullptr || fid->ncols < 3) return AC_RC_BADREQ;
  const int32_t n = fid->ncols;
  const int32_t last[3] = {fid->vars[n - 3].nvar0, fid->vars[n - 2].nvar0, fid->vars[n - 1].nvar0};
  return hphidecols(t, 1, 3, last);
}

hs_rc_t hphidedone(hp_yoehdl_t *t) {
  if (t->nhidden > 0) {
    hs_rc_t rc = DASETLAYOUT(fidof(t), t->nhidden, t->hidden);
    if (rc != 0) return rc;
  }
  std::free(t->hidden);
  t->hidden = nullptr;
  t->nhidden = t->caphidden = 0;
  // A range that ends where the next one begins absorbs it.
  int32_t k = 0;
  for (int32_t i = 0; i < t->nmasked; ++i) {
    if (k > 0 && t->masked[k - 1].off + t->masked[k - 1].len == t->masked[i].off) {
      t->masked[k - 1].len += t->masked[i].len;
    } else {
      t->masked[k++] = t->masked[i];
    }
  }
  t->nmasked = k;
  return 0;
}

hs_rc_t hpfrmask(hp_yoehdl_t *t) {
  std::free(t->hidden);
  std::free(t->masked);
  t->hidden = nullptr;
  t->masked = nullptr;
  t->nhidden = t->caphidden = t->nmasked = t->capmasked = 0;
  return 0;
}

hs_rc_t hpcolfill(const hp_yoehdl_t *t, uint8_t *buf, int64_t off, int64_t stride, int64_t count) {
  const hp_maskrng_t *m = t->masked;
  const int32_t n = t->nmasked;
  if (n == 0) return 0;
  uint8_t *row = buf + off;
  for (int64_t r = 0; r < count; ++r, row += stride)
    for (int32_t i = 0; i < n; ++i) std::memset(row + m[i].off, HP_MASKBYTE, static_cast<size_t>(m[i].len));
  return 0;
}

namespace {
hs_rc_t colscan(acl_handle *h, const hp_usertok_t *owner, const char *resource, int exact, bool icase,
                int32_t *count, hp_colname_t **list, std::vector<std::string> *spell);
}  // namespace

hs_rc_t hpacchk(hp_yoehdl_t *t, const hp_usertok_t *user) {
  acl_handle *acl = aclof(t->lib);
  if (acl == nullptr) return 0;
  hp_usertok_t owner;
  std::memcpy(owner.b, t->owner, sizeof owner.b);
  char key[KEYMAX];
  acpkres(t->name, t->namelen, t->memtype, key);
  int32_t n = 0;
  hp_colname_t *list = nullptr;
  // Storage opens a member under any letter case of its name, so its column ACLs are found under every
  // spelling: the name as opened, in capitals (as table ACLs are kept), and each spelling its records use.
  std::vector<std::string> names;
  hs_rc_t rc = colscan(acl, &owner, key, 0, true, &n, &list, &names);
  if (rc != 0 || n == 0) {
    std::free(list);
    return rc;
  }
  t->aclflags |= HP_ACL_COLACL;
  {
    const std::string opened(t->name, static_cast<size_t>(t->namelen));
    std::string upper = opened;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string &x : {upper, opened})
      if (std::find(names.begin(), names.end(), x) == names.end()) names.insert(names.begin(), x);
  }
  const da_fid_t *fid = fidof(t);
  const bool input = (t->openflags & HP_OE_INPUT) != 0;
  // Each table column's mask: what every spelling's records that decide allow (AND), the table's mask when
  // none decides, nothing after a failed lookup. A column listed under several names is decided once.
  std::vector<std::pair<int32_t, int32_t>> masks;  // column number, mask
  for (int32_t i = 0; i < n; ++i) {
    int32_t num = 0;
    for (int32_t c = 0; fid != nullptr && c < fid->ncols; ++c)
      if (zbcmpi(fid->vars[c].name, fid->vars[c].namelen, list[i].name, list[i].len) == 0) {
        num = fid->vars[c].nvar0;
        break;
      }
    if (num <= 0) continue;
    bool decided = false, failed = false;
    int32_t m = 0;
    for (const std::string &nm : names) {
      char tkey[KEYMAX], ckey[KEYMAX];
      acpkres(nm.data(), static_cast<int32_t>(nm.size()), t->memtype, tkey);
      colkey(tkey, list[i].name, list[i].len, ckey);
      int32_t v = 0;
      const hs_rc_t arc = acaccess(acl, user, &owner, AC_KIND_COLUMN, ckey, &v);
      if (arc >= 0) {
        m = decided ? (m & v) : v;
        decided = true;
      } else if (arc != AC_RC_NOACL) {
        failed = true;
        break;
      }
    }
    if (failed) m = 0;
    else if (!decided) m = t->aclmask;
    auto at = std::find_if(masks.begin(), masks.end(), [num](const auto &e) { return e.first == num; });
    if (at == masks.end()) masks.emplace_back(num, m);
    else at->second &= m;
  }
  std::free(list);
  int32_t batch[32];
  int32_t nb = 0;
  for (const auto &[num, m] : masks) {
    if (rc != 0) break;
    if (input) {
      if ((m & HP_AM_READ) == 0) {
        t->aclflags |= HP_ACL_MASKED;
        batch[nb++] = num;
        if (nb == 32) {
          rc = hphidecols(t, 0, nb, batch);
          nb = 0;
        }
      }
    } else if ((m & HP_AM_WRITE) == 0 || (m & HP_AM_READ) == 0) {
      // A writing open would read the column unmasked as well as change it.
      rc = HP_RC_ACLCOLDENY;
    }
  }
  if (rc == 0 && nb > 0) rc = hphidecols(t, 0, nb, batch);
  return rc;
}

namespace {

// The column ACL records of a resource (accollist). With `icase` the member name compares without regard to
// letter case, as storage finds a member, and `spell` collects each spelling of the member name under which
// records of that member itself (not generic ones) are kept.
hs_rc_t colscan(acl_handle *h, const hp_usertok_t *owner, const char *resource, int exact, bool icase,
                int32_t *count, hp_colname_t **list, std::vector<std::string> *spell) {
  *count = 0;
  *list = nullptr;
  auto same = [icase](const char *a, const char *b, size_t n) {
    return (icase ? hsmemicmp(a, b, n) : std::memcmp(a, b, n)) == 0;
  };
  char oname[8];
  if (hptokdec(owner, oname) != 0) return AC_RC_BADTOK;
  const int32_t w = h->w;
  // The resource name padded to the store's width: its class field, a blank, the member name.
  auto *res = static_cast<char *>(std::malloc(static_cast<size_t>(w)));
  if (res == nullptr) return AC_RC_NOMEM;
  padname(h, AC_KIND_COLUMN, resource, reinterpret_cast<uint8_t *>(res));
  const int32_t rlen = zlentrim(res, w);
  int32_t blank = 0;
  while (blank < rlen && res[blank] != ' ') ++blank;
  if (blank >= rlen) {
    std::free(res);
    return HP_RC_ACLNOBLANK;
  }
  // The column records among the resource table's rows (a library without the table has no column ACLs).
  int32_t cap = 0;
  const hs_rc_t rc = resrows(h, [&](const uint8_t *r) -> hs_rc_t {
    const char *name = reinterpret_cast<const char *>(r + AC_RS_RESID);
    if (r[AC_RS_CLASSID] != AC_KIND_COLUMN || std::memcmp(r + AC_RS_OWNER, oname, 8) != 0 ||
        !same(name, res, 8))
      return 0;
    // The record's table part is the resource's name, whole: a longer member name that begins with it
    // is another table.
    const bool own = same(name, res, static_cast<size_t>(rlen)) && (rlen == w || name[rlen] == ' ');
    bool match = own;
    if (!match && exact == 0) {
      const void *star = std::memchr(name + blank, '*', static_cast<size_t>(w - blank));
      if (star != nullptr) {
        const int32_t at = static_cast<int32_t>(static_cast<const char *>(star) - name);
        match = name[0] == '*' || (at <= rlen && same(name, res, static_cast<size_t>(at)));
      }
    }
    if (!match) return 0;
    if (own && spell != nullptr) {
      char table[AC_NAMEMAX], type[8], col[AC_NAMEMAX];
      int32_t tlen = 0, cl = 0;
      acunpkpro(name, table, &tlen, type, col, &cl);
      std::string t(table, static_cast<size_t>(tlen));
      if (std::find(spell->begin(), spell->end(), t) == spell->end()) spell->push_back(t);
    }
    // The column name is the record name's last word.
    const int32_t end = zlentrim(name, w);
    int32_t from = end;
    while (from > 0 && name[from - 1] != ' ') --from;
    const int32_t clen = end - from;
    if (clen <= 0 || clen > AC_NAMEMAX || from == 0) return 0;
    bool dup = false;
    for (int32_t k = 0; k < *count && !dup; ++k)
      dup = (*list)[k].len == clen && std::memcmp((*list)[k].name, name + from, static_cast<size_t>(clen)) == 0;
    if (dup) return 0;
    if (!grow(reinterpret_cast<void **>(list), &cap, *count + 1, 10, sizeof(hp_colname_t))) return AC_RC_NOMEM;
    hp_colname_t &e = (*list)[(*count)++];
    e.len = static_cast<int16_t>(clen);
    std::memset(e.name, ' ', sizeof e.name);
    std::memcpy(e.name, name + from, static_cast<size_t>(clen));
    return 0;
  });
  std::free(res);
  if (rc != 0) {
    std::free(*list);
    *list = nullptr;
    *count = 0;
  }
  return rc;
}

}  // namespace

hs_rc_t accollist(acl_handle *h, const hp_usertok_t *owner, const char *resource, int exact, int32_t *count,
                  hp_colname_t **list) {
  return colscan(h, owner, resource, exact, false, count, list, nullptr);
}

hs_rc_t acrsren(acl_handle *h, const hp_usertok_t *user, const hp_usertok_t *owner, uint8_t kind,
                const char *oldkey, const char *newkey, int32_t options) {
  ac_change_t change(h);  // the checks and both names' records as one change
  hs_rc_t rc = acopenupdate(h, false);
  if (rc != 0) return rc;
  if (h->profid == nullptr) {
    rc = acopenupdate(h, true);
    if (rc != 0 && rc != AC_RC_NOTABLE) return rc;
  }
  // An ACL under the new name stops the rename.
  if ((rc = acsetkey(h, owner, kind, 0, nullptr, newkey, user)) != 0) return rc;
  if ((rc = acrsread(h)) != 0) return rc;
  if (h->lastrows > 0) return (h->rbuf[AC_RS_PRIVMASK] & AC_UNIV) != 0 ? AC_RC_NEWFLAGGED : AC_RC_NEWEXISTS;
  if ((rc = acsetkey(h, owner, kind, 0, nullptr, oldkey, user)) != 0) return rc;
  acputkey(h);
  if ((rc = acrsread(h)) != 0) return rc;
  if (h->lastrows == 0) return AC_RC_NOACL;
  const int32_t rl = 40 + h->w;
  std::memcpy(h->res, h->rbuf, static_cast<size_t>(rl));
  uint8_t *r = h->res;
  if ((((options & 0x10000) != 0) ? AC_UNIV : 0) != (r[AC_RS_PRIVMASK] & AC_UNIV)) return AC_RC_UNIVERSAL;
  const bool own = std::memcmp(h->reqname, r + AC_RS_OWNER, 8) == 0;
  const bool ppe = r[AC_RS_PPE] == 1;
  bool rights = own;
  if (!own) {
    uint8_t bits = ingroup(h, r) ? r[AC_RS_GROUPPRV] : r[AC_RS_PRIVMASK];
    if (ppe) {
      char keep[8];
      std::memcpy(keep, h->key + AC_PR_USER, 8);
      std::memcpy(h->key + AC_PR_USER, h->reqname, 8);
      rc = acproset(h);
      std::memcpy(h->key + AC_PR_USER, keep, 8);
      if (rc != 0 && rc != AC_RC_NOTABLE) return rc;
      if (rc == 0 && h->lastrows > 0) bits = h->rbuf[AC_PR_PRIVMASK];
    }
    rights = (bits & (AC_MODIFY | AC_CONTROL)) != 0;
  }
  const bool special = (h->reqcls & HP_TOKCLS_SPECIAL) != 0;
  if (!rights && !special) return AC_RC_NOTALLOWED;
  // The record under its new name first, then the old one removed: a failure leaves the ACL under one name.
  // A copy keeps the old records.
  const bool keep = (options & AC_REN_KEEP) != 0;
  padname(h, kind, newkey, r + AC_RS_RESID);
  if ((rc = acrsappend(h)) != 0) return rc;
  if (!keep && (rc = acrsremove(h)) != 0) {
    if (acsetkey(h, owner, kind, 0, nullptr, newkey, user) == 0) (void)acrsremove(h);
    return rc;
  }
  if (!rights) {
    char rq[9], on[9];
    auto *text = static_cast<char *>(std::malloc(static_cast<size_t>(h->w) + 1));
    if (text != nullptr) {
      acgetkey(h, rq, text, on);
      hslog("VORNBASE-ACL %s (%s, %s) by %s\n", "RENAME", text, on, rq);
      std::free(text);
    }
  }
  if (!ppe) return 0;
  // The profile records follow the resource: all are added under the new name before the old go.
  if ((rc = acprcollect(h)) != 0) return rc == AC_RC_NOTABLE ? 0 : rc;
  const int32_t n = h->tbl.nitems;
  if (n == 0) return 0;
  auto *items = static_cast<ac_item_t *>(std::malloc(sizeof(ac_item_t) * static_cast<size_t>(n)));
  if (items == nullptr) return AC_RC_NOMEM;
  std::memcpy(items, h->tbl.items, sizeof(ac_item_t) * static_cast<size_t>(n));
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    char u[9] = {};
    std::memcpy(u, items[i].name, 8);
    rc = acsetkey(h, owner, kind, items[i].priv, u, newkey, user);
    if (rc == 0) rc = acprappend(h);
  }
  std::free(items);
  if (rc != 0 || keep) return rc;
  if ((rc = acsetkey(h, owner, kind, 0, "", oldkey, user)) != 0) return rc;
  return acprremove(h);
}

hs_rc_t acrsdrop(acl_handle *h, const hp_usertok_t *user, const hp_usertok_t *owner, uint8_t kind, const char *key) {
  ac_change_t change(h);  // the read and both removals as one change
  hs_rc_t rc = acopenupdate(h, false);
  if (rc != 0) return rc;
  if ((rc = acsetkey(h, owner, kind, 0, nullptr, key, user)) != 0) return rc;
  acputkey(h);
  if ((rc = acrsread(h)) != 0) return rc;
  if (h->lastrows == 0) return AC_RC_NOACL;
  const bool ppe = h->rbuf[AC_RS_PPE] == 1;
  if ((rc = acrsremove(h)) != 0 || !ppe) return rc;
  if (h->profid == nullptr && (rc = acopenupdate(h, true)) != 0) return rc == AC_RC_NOTABLE ? 0 : rc;
  if ((rc = acsetkey(h, owner, kind, 0, "", key, user)) != 0) return rc;
  return acprremove(h);
}

hs_rc_t hpacdel(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                const char *key) {
  acl_handle *acl = aclof(lib);
  if (acl == nullptr) return 0;
  const bool table = (typecode & HP_MT_TABLE) != 0;
  hs_rc_t rc = acrsdel(acl, user, owner, table ? AC_KIND_TABLE : AC_KIND_MEMBER, key, 0);
  if (rc < 0 && rc != AC_RC_NOACL && rc != AC_RC_NOTABLE) return rc;
  if (!table || acison(acl) == 0) return 0;
  int32_t n = 0;
  hp_colname_t *list = nullptr;
  if (accollist(acl, owner, key, 1, &n, &list) != 0) return 0;
  for (int32_t i = 0; i < n; ++i) {
    char ckey[KEYMAX];
    colkey(key, list[i].name, list[i].len, ckey);
    (void)acrsdel(acl, user, owner, AC_KIND_COLUMN, ckey, 0);
  }
  std::free(list);
  return 0;
}

hs_rc_t hpacren(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                const char *oldkey, const char *newkey) {
  acl_handle *acl = aclof(lib);
  if (acl == nullptr) return 0;
  const bool table = (typecode & HP_MT_TABLE) != 0;
  hs_rc_t rc = acrsren(acl, user, owner, table ? AC_KIND_TABLE : AC_KIND_MEMBER, oldkey, newkey, 0);
  if (rc < 0 && rc != AC_RC_NOACL && rc != AC_RC_NOTABLE) return rc;
  if (!table || acison(acl) == 0) return 0;
  int32_t n = 0;
  hp_colname_t *list = nullptr;
  if ((rc = accollist(acl, owner, oldkey, 1, &n, &list)) != 0) return rc;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    char okey[KEYMAX], nkey[KEYMAX];
    colkey(oldkey, list[i].name, list[i].len, okey);
    colkey(newkey, list[i].name, list[i].len, nkey);
    rc = acrsren(acl, user, owner, AC_KIND_COLUMN, okey, nkey, 0);
    if (rc == AC_RC_NOACL || rc == AC_RC_NOTABLE) rc = 0;
  }
  std::free(list);
  return rc < 0 ? rc : 0;
}

hs_rc_t hpaccopy(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                 const char *oldkey, const char *newkey, bool *copied) {
  *copied = false;
  acl_handle *acl = aclof(lib);
  if (acl == nullptr) return 0;
  const bool table = (typecode & HP_MT_TABLE) != 0;
  const uint8_t kind = table ? AC_KIND_TABLE : AC_KIND_MEMBER;
  hs_rc_t rc = acrsren(acl, user, owner, kind, oldkey, newkey, AC_REN_KEEP);
  if (rc < 0 && rc != AC_RC_NOACL && rc != AC_RC_NOTABLE) return rc;
  *copied = rc == 0;
  if (!table || acison(acl) == 0) return 0;
  int32_t n = 0;
  hp_colname_t *list = nullptr;
  rc = accollist(acl, owner, oldkey, 1, &n, &list);
  int32_t done = 0;
  for (; rc == 0 && done < n; ++done) {
    char okey[KEYMAX], nkey[KEYMAX];
    colkey(oldkey, list[done].name, list[done].len, okey);
    colkey(newkey, list[done].name, list[done].len, nkey);
    rc = acrsren(acl, user, owner, AC_KIND_COLUMN, okey, nkey, AC_REN_KEEP);
    if (rc == AC_RC_NOACL || rc == AC_RC_NOTABLE) rc = 0;
    if (rc != 0) break;
  }
  if (rc != 0) {
    // A copy that cannot be whole takes back what it made: the old records alone stay.
    for (int32_t i = 0; i < done; ++i) {
      char nkey[KEYMAX];
      colkey(newkey, list[i].name, list[i].len, nkey);
      (void)acrsdrop(acl, user, owner, AC_KIND_COLUMN, nkey);
    }
    if (*copied) (void)acrsdrop(acl, user, owner, kind, newkey);
    *copied = false;
  }
  std::free(list);
  return rc < 0 ? rc : 0;
}

hs_rc_t hpacdrop(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                 const char *oldkey, const char *key, bool resource) {
  acl_handle *acl = aclof(lib);
  if (acl == nullptr) return 0;
  const bool table = (typecode & HP_MT_TABLE) != 0;
  hs_rc_t rc = 0;
  if (table && acison(acl) != 0) {
    int32_t n = 0;
    hp_colname_t *list = nullptr;
    rc = accollist(acl, owner, oldkey, 1, &n, &list);
    for (int32_t i = 0; rc == 0 && i < n; ++i) {
      char ckey[KEYMAX];
      colkey(key, list[i].name, list[i].len, ckey);
      rc = acrsdrop(acl, user, owner, AC_KIND_COLUMN, ckey);
      if (rc == AC_RC_NOACL || rc == AC_RC_NOTABLE) rc = 0;
    }
    std::free(list);
  }
  if (rc == 0 && resource) {
    rc = acrsdrop(acl, user, owner, table ? AC_KIND_TABLE : AC_KIND_MEMBER, key);
    if (rc == AC_RC_NOACL || rc == AC_RC_NOTABLE) rc = 0;
  }
  return rc < 0 ? rc : 0;
}

hs_rc_t hpaclparse(const char *text, int32_t len, hp_aclitem_t fn, void *ctx) {
  bool bad = false;
  int32_t i = 0;
  auto isname = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  while (i < len) {
    while (i < len && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    if (i >= len) break;
    const int32_t start = i;
    char name[9] = {};
    int32_t nlen = 0;
    while (i < len && isname(text[i])) {
      if (nlen < 8) name[nlen++] = text[i];
      ++i;
    }
    bool ok = nlen > 0 && i < len && text[i] == '(';
    int32_t perms = 0;
    if (ok) {
      ++i;
      static const int32_t yes[4] = {HP_AL_READ, HP_AL_WRITE, HP_AL_ALTER, HP_AL_CONTROL};
      static const int32_t no[4] = {HP_AL_NOREAD, HP_AL_NOWRITE, HP_AL_NOALTER, HP_AL_NOCONTROL};
      int32_t pos = 0;
      for (;;) {
        if (i >= len) break;  // a missing closing parenthesis at the end of the text is accepted
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        if (c == ')') {
          ++i;
          break;
        }
        if (c == ',') {
          if (++pos >= 4) {
            ok = false;
            break;
          }
          ++i;
          continue;
        }
        if ((c != 'Y' && c != 'N') || (i > start && text[i - 1] != '(' && text[i - 1] != ',')) {
          ok = false;
          break;
        }
        perms |= c == 'Y' ? yes[pos] : no[pos];
        ++i;
      }
    }
    if (!ok) {
      bad = true;
      // The item through the next ")" is logged and skipped; without one the rest of the text goes.
      int32_t j = start;
      while (j < len && text[j] != '\0' && text[j] != ')') ++j;
      if (j >= len || text[j] != ')') break;
      hslog("Misformed ACL item ignored: %.*s\n", static_cast<int>(j + 1 - start), text + start);
      i = j + 1;
    } else if (perms != 0) {
      hs_rc_t rc = fn(name, perms, ctx);
      if (rc != 0) return rc;
    }
    while (i < len && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    if (i < len && text[i] == ',') ++i;
  }
  return bad ? HP_RC_ACLLIST : 0;
}

hs_rc_t hpacladd(const char *name, int32_t perms, void *ctx) {
  auto *c = static_cast<hp_aclctx_t *>(ctx);
  for (int32_t i = 0; i < c->count; ++i) {
    char key[KEYMAX];
    acpkres(c->names[i], zlentrim(c->names[i], AC_NAMEMAX), "DATA    ", key);
    hs_rc_t rc = acprapd(c->acl, c->user, c->owner, AC_KIND_TABLE, key, name, perms | c->extra);
    if (rc != 0) return rc;
  }
  return 0;
}
