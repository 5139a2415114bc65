// Catalogs: the library's list of open catalogs, the directory path of a catalog or member below the
// library, and the close that releases a catalog's file and sub-library.
#include "hpdecat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hpdeassign.h"
#include "hpdelibreq.h"
#include "hpdemem.h"
#include "zfield.h"
#include "hsutil.h"
#include "hslog.h"
#include "xpprint.h"

hpde_cat_t *hpdecatfind(hpde_cat_t *list, const char *name8) {
  if (name8 == nullptr) return nullptr;
  for (hpde_cat_t *c = list; c != nullptr; c = c->next)
    if (std::memcmp(c->name, name8, 8) == 0) return c;
  return nullptr;
}

hs_rc_t hpdemkpath(const char *path, int32_t pathlen, const char *name, int32_t *len, char **out) {
  *out = nullptr;
  *len = 0;
  int32_t n = 0;
  while (n < 32 && name[n] != ' ') n++;
  // The name becomes a directory below the library: nothing in it may lead elsewhere.
  bool bad = n == 0 || std::memchr(name, '/', static_cast<size_t>(n)) != nullptr ||
             std::memchr(name, '\0', static_cast<size_t>(n)) != nullptr;
  for (int32_t i = 0; i + 1 < n && !bad; i++) bad = name[i] == '.' && name[i + 1] == '.';
  if (bad) {
    char shown[33];
    int32_t k = 0;
    for (int32_t i = 0; i < n; i++) shown[k++] = name[i] == '\0' ? '?' : name[i];
    shown[k] = '\0';
    char line[256];
    const int32_t m = xpgmsg(line, 255, 2, 134, shown);
    xpwrite(1, line, m > 0 ? m : 0);
    return HSTRACE(HPDE_RC_FAILED);
  }
  pathlen = std::max(pathlen, 0);
  const bool slash = pathlen > 0 && path[pathlen - 1] == '/';
  const int32_t total = pathlen + (slash ? 1 : 2) + n + 1;
  auto *p = static_cast<char *>(hpdepalloc(static_cast<size_t>(total)));
  if (p == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  if (pathlen > 0) std::memcpy(p, path, static_cast<size_t>(pathlen));
  char *q = p + pathlen;
  if (!slash) *q++ = '/';
  *q++ = '.';
  std::memcpy(q, name, static_cast<size_t>(n));
  q[n] = '\0';
  *len = total;
  *out = p;
  return 0;
}

namespace {

void freeindex(hpde_catidx_t *x) {
  if (x == nullptr) return;
  hpdepfree(x->entries);
  hpdepfree(x->aliases);
  hpdepfree(x);
}

void unlink(hpde_cat_t *cat) {
  hpde_lib_t *lib = cat->lib;
  for (auto **p = reinterpret_cast<hpde_cat_t **>(&lib->catalogs); *p != nullptr; p = &(*p)->next) {
    if (*p == cat) {
      *p = cat->next;
      return;
    }
  }
}

// The last close: the sub-library, the catalog file (pending bytes sent), the list and the handle.
hs_rc_t finish(hpde_cat_t *cat) {
  hs_rc_t rc = 0;
  if (cat->sublib != nullptr) rc = hpchelda2(cat->sublib);
  if (cat->file != nullptr) {
    const hs_rc_t r2 = hpcceclo(cat->file, 0, 0, 0);
    if (rc == 0) rc = r2;
  }
  unlink(cat);
  freeindex(cat->index);
  hpdepfree(cat);
  return rc;
}

}  // namespace

hs_rc_t hpdecatclose(hpde_cat_t *cat) {
  if (cat == nullptr) return 0;
  if (--cat->refs > 0) return 0;
  return finish(cat);
}

void hpdecatcloseall(hpde_lib_t *lib) {
  if (lib == nullptr) return;
  while (lib->catalogs != nullptr) finish(static_cast<hpde_cat_t *>(lib->catalogs));
}

// ---- the catalog file ------------------------------------------------------------------------------------

namespace {

int32_t slotsize(const hpde_cat_t *c) { return c->old ? HPDE_CATSLOT_OLD : HPDE_CATSLOT; }
int32_t swapped(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
int32_t get32(const char *p, bool swap) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return swap ? swapped(v) : v;
}
void put32(char *p, int32_t v, bool swap) {
  if (swap) v = swapped(v);
  std::memcpy(p, &v, 4);
}

hs_rc_t readat(hpde_cat_t *c, int64_t pos, void *buf, int64_t n) {
  hs_rc_t rc = hpdeceseek(c->file, pos);
  if (rc != 0) return rc;
  int64_t k = n;
  rc = hpccered(c->file, buf, &k);
  if (rc == HPDE_RC_SHORT || k != n) return HPDE_RC_BADLAYOUT;
  return rc;
}
hs_rc_t writeat(hpde_cat_t *c, int64_t pos, const void *buf, int64_t n) {
  hs_rc_t rc = hpdeceseek(c->file, pos);
  if (rc != 0) return rc;
  int64_t k = n;
  return hpccewrt(c->file, buf, &k);
}

// The header into the handle, in the client's order; the read-ahead block is dropped first, so that another
// client's changes are seen.
hs_rc_t readhdr(hpde_cat_t *c) {
  hpdececlr(c->file);
  char raw[HPDE_CATHDR];
  hs_rc_t rc = readat(c, 0, raw, HPDE_CATHDR);
  if (rc != 0) return rc;
  for (int i = 0; i < 5; i++) c->header[i] = get32(raw + 4 * i, c->swap != 0);
  std::memcpy(reinterpret_cast<char *>(c->header) + 20, raw + 20, HPDE_CATHDR - 20);
  return 0;
}
// The header written back in the catalog's own order.
hs_rc_t writehdr(hpde_cat_t *c) {
  char raw[HPDE_CATHDR];
  std::memcpy(raw, c->header, HPDE_CATHDR);
  for (int i = 0; i < 5; i++) put32(raw + 4 * i, c->header[i], c->swap != 0);
  return writeat(c, 0, raw, HPDE_CATHDR);
}
// Slots of the older layout are 8 bytes shorter: the alias sits at 364 and the alias part follows it at 372.
// In memory every slot has the current layout; these two move a slot between the file's layout and it.
void fromfile(const hpde_cat_t *c, const char *raw, char *copy) {
  if (!c->old) {
    std::memcpy(copy, raw, HPDE_CATSLOT);
    return;
  }
  std::memset(copy, 0, HPDE_CATSLOT);
  std::memcpy(copy, raw, 364);
  std::memcpy(copy + 368, raw + 364, 8);
  std::memcpy(copy + 380, raw + 372, HPDE_CATSLOT_OLD - 372);
}
void tofile(const hpde_cat_t *c, const char *copy, char *raw) {
  if (!c->old) {
    std::memcpy(raw, copy, HPDE_CATSLOT);
    std::memset(raw + 376, 0, 4);  // the position kept in memory is not stored
    return;
  }
  std::memcpy(raw, copy, 364);
  std::memcpy(raw + 364, copy + 368, 8);
  std::memcpy(raw + 372, copy + 380, HPDE_CATSLOT_OLD - 372);
}

// A slot copy written at its position in the catalog's own layout, its status and name count in the
// catalog's own byte order.
hs_rc_t writeslot(hpde_cat_t *c, const char *slot, int64_t pos) {
  char raw[HPDE_CATSLOT];
  tofile(c, slot, raw);
  put32(raw, get32(slot, false), c->swap != 0);
  put32(raw + 4, get32(slot + 4, false), c->swap != 0);
  return writeat(c, pos, raw, slotsize(c));
}

// The number of slots the header claims, bounded by what the file holds.
int32_t nslots(const hpde_cat_t *c, int32_t s) {
  const int64_t fit = (static_cast<int64_t>(c->file->end) - HPDE_CATHDR) / s;
  return static_cast<int32_t>(std::clamp<int64_t>(c->header[0], 0, std::max<int64_t>(fit, 0)));
}

// Every slot of the file at slot size s into `out` (client order for status and count).
hs_rc_t readslots(hpde_cat_t *c, int32_t s, int32_t n, std::vector<char> *out) {
  out->assign(static_cast<size_t>(n) * s, 0);
  if (n == 0) return 0;
  hpdececlr(c->file);
  hs_rc_t rc = readat(c, HPDE_CATHDR, out->data(), static_cast<int64_t>(n) * s);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < n; i++) {
    char *p = out->data() + static_cast<size_t>(i) * s;
    put32(p, get32(p, c->swap != 0), false);
    put32(p + 4, get32(p + 4, c->swap != 0), false);
  }
  return 0;
}

// The size this client knows comes from its open and its own writes: another client may have grown the
// file since (a catalog growing by 21 slots between this open and its header read). A slot count beyond that
// size is believed only when the file really reaches that far, which also keeps a damaged count from making
// the client read and hold more than the file has.
bool reaches(hpde_cat_t *c, int64_t bytes) {
  if (static_cast<int64_t>(c->file->end) >= bytes) return true;
  char last;
  hpdececlr(c->file);
  if (readat(c, bytes - 1, &last, 1) != 0) return false;
  c->file->end = static_cast<double>(bytes);
  return true;
}

// The layout: the slot size whose slots fill the header's count within the file and whose statuses are all
// 0 (in use) or 1 (free), with no more free slots than word 0 less the in-use slots found.
hs_rc_t detect(hpde_cat_t *c) {
  if (c->header[0] < 0) return HPDE_RC_BADLAYOUT;
  for (int32_t s : {HPDE_CATSLOT, HPDE_CATSLOT_OLD}) {
    if (!reaches(c, HPDE_CATHDR + static_cast<int64_t>(c->header[0]) * s)) continue;
    std::vector<char> all;
    if (readslots(c, s, c->header[0], &all) != 0) continue;
    int32_t used = 0, freed = 0;
    bool ok = true;
    for (int32_t i = 0; i < c->header[0] && ok; i++) {
      const int32_t st = get32(all.data() + static_cast<size_t>(i) * s, false);
      if (st == 0) used++;
      else if (st == 1) freed++;
      else ok = false;
    }
    if (ok && freed <= c->header[0] - used) {
      c->old = s == HPDE_CATSLOT_OLD ? 1 : 0;
      return 0;
    }
  }
  return HPDE_RC_BADLAYOUT;
}

// Loads an index from the file: the in-use slots sorted by type and name, those with an alias by type and
// alias. In memory every copy takes 712 bytes and keeps its file position at offset 376.
hs_rc_t load(hpde_catidx_t *x) {
  hpde_cat_t *c = x->cat;
  const int32_t s = slotsize(c), n = nslots(c, s);
  std::vector<char> all;
  hs_rc_t rc = readslots(c, s, n, &all);
  if (rc != 0) return rc;
  const int64_t need = static_cast<int64_t>(std::max(n, 1)) * HPDE_CATSLOT;
  if (need > x->capacity) {
    hpdepfree(x->entries);
    hpdepfree(x->aliases);
    x->entries = static_cast<char *>(hpdepalloc(static_cast<size_t>(need)));
    x->aliases = static_cast<char *>(hpdepalloc(static_cast<size_t>(need)));
    x->capacity = need;
    if (x->entries == nullptr || x->aliases == nullptr) {
      x->capacity = 0;
      return HSTRACE(HPDE_RC_NOMEM);
    }
  }
  x->nentries = x->naliases = 0;
  for (int32_t i = 0; i < n; i++) {
    const char *p = all.data() + static_cast<size_t>(i) * s;
    if ((get32(p, false) & 1) != 0) continue;
    char *e = x->entries + static_cast<size_t>(x->nentries++) * HPDE_CATSLOT;
    fromfile(c, p, e);
    const int32_t pos = HPDE_CATHDR + i * s;
    std::memcpy(e + 376, &pos, 4);
    if (e[368] != ' ' && e[368] != '\0') std::memcpy(x->aliases + static_cast<size_t>(x->naliases++) * HPDE_CATSLOT, e, HPDE_CATSLOT);
  }
  x->pos = -1;
  x->aliasstep = 0;
  x->generation = c->header[2];
  hpdecatsort(x->entries, x->nentries, false);
  hpdecatsort(x->aliases, x->naliases, true);
  return 0;
}

// Reloads an index when the catalog's generation moved.
hs_rc_t refresh(hpde_catidx_t *x) {
  hs_rc_t rc = readhdr(x->cat);
  if (rc != 0) return rc;
  if (x->cat->header[2] == x->generation && x->entries != nullptr) return 0;
  return load(x);
}

hs_rc_t notfound(const hpde_cat_t *c, const char *key40, hs_rc_t rc) {
  xpwrite(4, key40 + 8, 8, key40, 8, c->libref, 8, c->catname, 8);
  return rc;
}

// Looks a key up (after a refresh): the slot copy into the handle's slot buffer; *byalias when the key's name
// is the entry's alias.
hs_rc_t lookup(hpde_cat_t *c, const char *key40, bool *byalias) {
  hs_rc_t rc = refresh(c->index);
  if (rc != 0) return rc;
  const hpde_catidx_t *x = c->index;
  int32_t lo = 0, hi = x->nentries - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const char *e = x->entries + static_cast<size_t>(mid) * HPDE_CATSLOT;
    const int r = std::memcmp(e + 8, key40, 40);
    if (r == 0) {
      std::memcpy(c->slot, e, HPDE_CATSLOT);
      if (byalias != nullptr) *byalias = false;
      return 0;
    }
    if (r < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  lo = 0;
  hi = x->naliases - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const char *e = x->aliases + static_cast<size_t>(mid) * HPDE_CATSLOT;
    int r = std::memcmp(e + 8, key40, 8);
    if (r == 0) r = std::memcmp(e + 368, key40 + 8, 8);
    if (r == 0) {
      std::memcpy(c->slot, e, HPDE_CATSLOT);
      if (byalias != nullptr) *byalias = true;
      return 0;
    }
    if (r < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return notfound(c, key40, HPDE_RC_NONAME);
}

int64_t slotpos(const char *slot) {
  int32_t p;
  std::memcpy(&p, slot + 376, 4);
  return p;
}

// Every change runs under the catalog file's lock (unless the library turned catalog locking off), so that
// two clients never choose the same slot or lose each other's header counts.
hs_rc_t lock(hpde_cat_t *c) {
  if (c->readonly || c->lib->nocatlock) return 0;
  return hpccelok(c->file, 1);
}
hs_rc_t unlock(hpde_cat_t *c, hs_rc_t rc) {
  const hs_rc_t f = hpcceflush(c->file);
  if (rc == 0) rc = f;
  if (!c->readonly && !c->lib->nocatlock) {
    const hs_rc_t u = hpccelok(c->file, 0);
    if (rc == 0) rc = u;
  }
  return rc;
}

// A new catalog: the header and 20 free slots.
hs_rc_t format(hpde_cat_t *c) {
  std::memset(c->header, 0, sizeof c->header);
  c->header[0] = HPDE_CATGROW;
  c->header[3] = 1;
  hs_rc_t rc = writehdr(c);
  std::vector<char> free(static_cast<size_t>(HPDE_CATGROW) * HPDE_CATSLOT, 0);
  for (int32_t i = 0; i < HPDE_CATGROW; i++) put32(free.data() + static_cast<size_t>(i) * HPDE_CATSLOT, 1, false);
  if (rc == 0) rc = writeat(c, HPDE_CATHDR, free.data(), static_cast<int64_t>(free.size()));
  if (rc == 0) rc = hpcceflush(c->file);
  return rc;
}

hs_rc_t levelcheck(const hpde_lib_t *lib) {
  if (lib->level >= 1) return 0;
  char line[256];
  const int32_t n = xpgmsg(line, 255, 2, 229);
  xpwrite(1, line, n > 0 ? n : 0);
  return HSTRACE(HPDE_RC_FAILED);
}

void unlinkent(hpde_catent_t *e) {
  for (hpde_catent_t **p = &e->cat->entries; *p != nullptr; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      return;
    }
  }
}

}  // namespace

hs_rc_t hpdecatopen(hpde_anchor_t *anchor, const void *librec, const char *name8, int32_t kind, int16_t,
                    hpde_cat_t **out) {
  *out = nullptr;
  if (librec == nullptr || name8 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  const auto *rec = static_cast<const char *>(librec);
  hpde_lib_t *lib;
  std::memcpy(&lib, rec + 8, sizeof lib);
  if (lib == nullptr && anchor != nullptr) lib = hpdelibfind(anchor, std::string(rec, 8).c_str());
  if (lib == nullptr) return HPDE_RC_NOLIB;
  hs_rc_t rc = levelcheck(lib);
  if (rc != 0) return rc;
  hpde_cat_t *shared = hpdecatfind(static_cast<hpde_cat_t *>(lib->catalogs), name8);
  if (shared != nullptr && !shared->readonly && kind != 1) {
    hpdececlr(shared->file);
    shared->refs++;
    *out = shared;
    return 0;
  }
  auto *c = static_cast<hpde_cat_t *>(hpdepalloc(sizeof(hpde_cat_t)));
  if (c == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  c->lib = lib;
  c->anchor = anchor != nullptr ? anchor : lib->anchor;
  std::memcpy(c->name, name8, 8);
  std::memcpy(c->catname, name8, 8);
  std::memcpy(c->libref, lib->libref, 8);
  hpde_ceopen_t fr{};
  std::memcpy(fr.libref, lib->libref, 8);
  fr.lib = lib;
  std::memset(fr.name, ' ', 32);
  std::memcpy(fr.name, name8, 8);
  fr.namelen = 8;
  std::memcpy(fr.type, "CATALOG ", 8);
  // Only a catalog that does not exist yet is formatted: an update open never rewrites an existing header.
  // Updates open the file with the write mode 8, which the server keeps as it is (its mode 2 replaces the
  // file's contents).
  int32_t mode = 8;
  bool fresh = false;
  if (kind == 1) {
    mode = 1;
    c->readonly = 1;
  }
  fr.flags = mode + 0x400;
  fr.option = lib->nocatlock ? 0 : -1;
  c->mode = mode;
  auto fail = [&](hs_rc_t r) {
    if (c->sublib != nullptr) hpchelda2(c->sublib);
    if (c->file != nullptr) hpcceclo(c->file, fresh ? 1 : 0, 0, 0);
    if (c->index != nullptr) {
      hpdepfree(c->index->entries);
      hpdepfree(c->index->aliases);
      hpdepfree(c->index);
    }
    hpdepfree(c);
    return r;
  };
  if ((rc = hpcceopn(c->anchor, &c->file, &fr)) != 0) {
    c->file = nullptr;
    return fail(rc);
  }
  // A catalog file that is still empty was made by this open (kind 4 creates a missing one): it gets its
  // header and first slots. Any other file is read as it is.
  fresh = kind == 4 && c->file->end == 0;
  char *path = nullptr;
  int32_t plen = 0;
  if ((rc = hpdemkpath(lib->srvpath, lib->srvpathlen, name8, &plen, &path)) != 0) return fail(rc);
  rc = hpdecatasgn(lib, "CAT00001", path, plen - 1, 1, &c->sublib);
  hpdepfree(path);
  if (rc != 0) {
    c->sublib = nullptr;
    return fail(rc);
  }
  if (fresh) {
    if ((rc = format(c)) != 0) return fail(rc);
  } else {
    char raw[HPDE_CATHDR];
    hpdececlr(c->file);
    if ((rc = readat(c, 0, raw, HPDE_CATHDR)) != 0) return fail(rc);
    c->swap = raw[12] == 0 ? 1 : 0;
  }
  c->index = static_cast<hpde_catidx_t *>(hpdepalloc(sizeof(hpde_catidx_t)));
  if (c->index == nullptr) return fail(HSTRACE(HPDE_RC_NOMEM));
  c->index->cat = c;
  c->index->fkind = -2;
  // The header, the layout and the slots are read under the catalog's lock, as every change is made: another
  // client growing the catalog (an entry at the end, free slots after it, then the header's counts) is never
  // seen half done, which would read as a catalog of neither layout.
  if ((rc = lock(c)) != 0) return fail(rc);
  rc = readhdr(c);
  if (rc == 0) rc = detect(c);
  if (rc == 0) rc = load(c->index);
  if ((rc = unlock(c, rc)) != 0) return fail(rc);
  c->nnames = c->header[1];
  c->next = static_cast<hpde_cat_t *>(lib->catalogs);
  lib->catalogs = c;
  c->refs = 1;
  *out = c;
  return 0;
}

hs_rc_t hpdecatentopen(hpde_cat_t *c, const char *key40, int16_t user, int32_t m, const char *desc40, int32_t flags,
                       hpde_catent_t **out) {
  *out = nullptr;
  if (c == nullptr || key40 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  if (rc != 0) return rc;
  char key[40];
  std::memcpy(key, key40, 40);
  bool byalias = false;
  const hs_rc_t found = lookup(c, key, &byalias);
  if (found != 0 && found != HPDE_RC_NONAME) return found;
  if (found == 0 && byalias) std::memcpy(key + 8, c->slot + 16, 32);  // the alias names the entry
  if (found == HPDE_RC_NONAME) {
    const char *p;
    int32_t n;
    while (xpargnext(&p, &n) == 0) {
    }
  }
  int32_t datamode;
  if (m == 1) {
    if (found != 0) return notfound(c, key, found);
    datamode = 1;
  } else {
    if (c->readonly) {
      xpwrite(4, key + 8, 8, key, 8, c->libref, 8, c->catname, 8);
      return HSTRACE(HPDE_RC_FAILED);
    }
    datamode = m == 4 ? 8 : 2;
    if (m == 4) m = 2;
  }
  auto *e = static_cast<hpde_catent_t *>(hpdepalloc(sizeof(hpde_catent_t)));
  if (e == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  e->cat = c;
  e->mode = datamode + 0x400;
  hpde_ceopen_t dr{};
  std::memcpy(dr.libref, "CAT00001", 8);
  dr.lib = c->sublib;
  std::memcpy(dr.name, key + 8, 32);
  int16_t nl = 32;
  while (nl > 0 && dr.name[nl - 1] == ' ') nl--;
  dr.namelen = nl;
  std::memcpy(dr.type, key, 8);
  dr.flags = e->mode;
  if ((rc = hpcceopn(c->anchor, &e->data, &dr)) != 0) {
    hpdepfree(e);
    return rc == HPDE_RC_MEMINUSE ? HPDE_RC_CATOPEN : rc;
  }
  e->next = c->entries;
  c->entries = e;
  auto fail = [&](hs_rc_t r) {
    hpcceclo(e->data, m == 2 && found != 0 ? 1 : 0, 0, 0);
    unlinkent(e);
    hpdepfree(e);
    return r;
  };
  if (found == 0) {
    std::memcpy(e->slot, c->slot, HPDE_CATSLOT);
    e->slotpos = slotpos(c->slot);
    *out = e;
    return 0;
  }
  if (m == 1) return fail(HSTRACE(HPDE_RC_FAILED));
  // A new entry's slot.
  char *s = e->slot;
  std::memset(s, 0, HPDE_CATSLOT);
  put32(s + 4, 1, false);
  std::memcpy(s + 8, key, 40);
  std::memset(s + 48, ' ', 8);
  const int16_t dl = 256;
  std::memcpy(s + 56, &dl, 2);
  std::memset(s + 58, ' ', 256);
  if (desc40 != nullptr) std::memcpy(s + 58, desc40, 40);
  std::memset(s + 314, ' ', 18);
  put32(s + 336, flags, false);
  put32(s + 340, user, false);
  const double t = hsdatetime();
  std::memcpy(s + 352, &t, 8);
  std::memcpy(s + 360, &t, 8);
  std::memset(s + 368, ' ', 8);
  std::memset(s + 382, ' ', 256);
  std::memset(s + 638, ' ', 18);
  put32(s + 680, 1, false);
  if ((rc = lock(c)) != 0) return fail(rc);
  rc = readhdr(c);
  int64_t pos = -1;
  const int32_t ss = slotsize(c);
  if (rc == 0) {
    std::vector<char> all;
    const int32_t n = nslots(c, ss);
    rc = readslots(c, ss, n, &all);
    for (int32_t i = 0; rc == 0 && i < n && pos < 0; i++)
      if ((get32(all.data() + static_cast<size_t>(i) * ss, false) & 1) != 0) pos = HPDE_CATHDR + int64_t{i} * ss;
  }
  if (rc == 0 && pos < 0) {
    // No free slot: the entry goes at the end, with 20 free slots after it.
    pos = HPDE_CATHDR + int64_t{c->header[0]} * ss;
    std::vector<char> more(static_cast<size_t>(HPDE_CATGROW + 1) * ss, 0);
    for (int32_t i = 1; i <= HPDE_CATGROW; i++) put32(more.data() + static_cast<size_t>(i) * ss, 1, c->swap != 0);
    rc = writeat(c, pos, more.data(), static_cast<int64_t>(more.size()));
    c->header[0] += HPDE_CATGROW + 1;
  }
  if (rc == 0) rc = writeslot(c, s, pos);
  if (rc == 0) {
    c->header[1]++;
    c->header[2]++;
    rc = writehdr(c);
  }
  rc = unlock(c, rc);
  if (rc != 0) return fail(rc);
  e->slotpos = pos;
  const auto p32 = static_cast<int32_t>(pos);
  std::memcpy(s + 376, &p32, 4);
  e->isnew = 1;
  *out = e;
  return 0;
}

hs_rc_t hpdecatentclose(hpde_catent_t *e, int32_t discard, int32_t, int32_t) {
  if (e == nullptr) return 0;
  hpde_cat_t *c = e->cat;
  if (discard != 0 && !e->isnew) {
    const hs_rc_t rc = hpcceclo(e->data, 1, 0, 0);
    unlinkent(e);
    hpdepfree(e->recbuf);
    hpdepfree(e);
    return rc;
  }
  hs_rc_t rc = hpcceclo(e->data, discard != 0 ? 1 : 0, 0, 0);
  if (rc == 0 && !c->readonly) {
    rc = lock(c);
    if (rc == 0) {
      bool byalias = false;
      rc = lookup(c, e->slot + 8, &byalias);
      if (rc == 0) {
        const int64_t pos = slotpos(c->slot);
        if (discard != 0) {
          std::memset(e->slot, 0, HPDE_CATSLOT);
          put32(e->slot, 1, false);
        } else {
          put32(e->slot, 0, false);
          const double t = hsdatetime();
          std::memcpy(e->slot + 360, &t, 8);
        }
        rc = writeslot(c, e->slot, pos);
        if (rc == 0) rc = readhdr(c);
        if (rc == 0) {
          if (discard != 0) c->header[1]--;  // the dropped entry's name is no longer in use
          c->header[2]++;
          rc = writehdr(c);
        }
      }
      rc = unlock(c, rc);
    }
  }
  unlinkent(e);
  hpdepfree(e->recbuf);
  hpdepfree(e);
  return rc;
}

namespace {

// The 80-byte piece of an entry's data messages: the entry's name at 0 and its type at 34.
void datapiece(const hpde_catent_t *e) {
  static thread_local char piece[80];
  std::memset(piece, ' ', 80);
  std::memcpy(piece, e->slot + 16, 8);
  std::memcpy(piece + 34, e->slot + 8, 8);
  xpwrite(1, piece, 80);
}

}  // namespace

namespace {

// The next record of an entry's data: its 16-byte header, then its bytes into the caller's buffer of `room`
// bytes (room <= 0: no limit given), or, with no buffer, into the entry's own buffer grown to fit.
hs_rc_t readrec(hpde_catent_t *e, void *buffer, int32_t room, int32_t *length, int16_t *user) {
  char h[16];
  int64_t k = 16;
  hs_rc_t rc = hpccered(e->data, h, &k);
  if (rc == HPDE_RC_SHORT || k != 16) {
    datapiece(e);
    return HPDE_RC_DATAEND;
  }
  if (rc != 0) return rc;
  const bool sw = e->cat->swap != 0;
  const int32_t len = get32(h, sw);
  // A record longer than the caller's room, or than any record, is not copied. Nor is one longer than what
  // the entry's data holds behind its header (the data's size came with its open): such a header is damaged,
  // and no buffer is made for the length it claims.
  const hpde_ce_t *d = e->data;
  const bool beyond = d->blocksize != 0 && static_cast<double>(len) > d->end - d->pos;
  if (len < 0 || beyond || (buffer != nullptr && room > 0 && len > room)) {
    datapiece(e);
    return HSTRACE(HPDE_RC_FAILED);
  }
  if (buffer == nullptr) {
    // The buffer is grown to the entry's largest record at once, so that the records after this one fit.
    // A largest length beyond what the entry's data holds in all is no record's length (the slot was
    // damaged): the buffer is then made for this record alone, never for the length the slot claims.
    int32_t largest = get32(e->slot + 332, false);
    if (d->blocksize != 0 && static_cast<double>(largest) > d->end) largest = len;
    const int32_t want = std::max(len, largest);
    if (want > e->reccap || e->recbuf == nullptr) {
      char *b = static_cast<char *>(hpdepalloc(static_cast<size_t>(std::max(want, 1))));
      if (b == nullptr) return HSTRACE(HPDE_RC_NOMEM);
      hpdepfree(e->recbuf);
      e->recbuf = b;
      e->reccap = std::max(want, 1);
    }
    buffer = e->recbuf;
  }
  k = len;
  rc = hpccered(e->data, buffer, &k);
  if (rc == HPDE_RC_SHORT || k != len) {
    datapiece(e);
    return HPDE_RC_DATAEND;
  }
  if (rc != 0) return rc;
  *length = len;
  e->reclen = len;
  if (user != nullptr) *user = static_cast<int16_t>(get32(h + 4, sw));
  return 0;
}

}  // namespace

hs_rc_t hpdecatrdrec(hpde_catent_t *e, void *buffer, int32_t *length, int16_t *user) {
  if (e == nullptr || length == nullptr || buffer == nullptr) return HSTRACE(HPDE_RC_FAILED);
  return readrec(e, buffer, *length, length, user);
}

hs_rc_t hpdecatrdrecbuf(hpde_catent_t *e, int32_t *length, int16_t *user) {
  if (e == nullptr || length == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(e->cat->lib);
  return rc != 0 ? rc : readrec(e, nullptr, 0, length, user);
}

hs_rc_t hpdecatwrrec(hpde_catent_t *e, const void *data, int32_t length, int16_t user) {
  if (e == nullptr || length < 0) return HSTRACE(HPDE_RC_FAILED);
  const bool sw = e->cat->swap != 0;
  double pos = 0;
  hpdecetelld(e->data, &pos);
  char h[16] = {};
  hs_rc_t rc;
  if (pos < e->data->end) {
    int64_t k = 16;
    rc = hpccered(e->data, h, &k);
    if (rc != 0 || k != 16 || get32(h, sw) != length) {
      datapiece(e);
      return HSTRACE(HPDE_RC_FAILED);
    }
    hpdeceseekd(e->data, pos);
  }
  put32(h, length, sw);
  put32(h + 4, user, sw);
  put32(h + 8, 0, sw);
  put32(h + 12, 0, sw);
  int64_t k = 16;
  if ((rc = hpccewrt(e->data, h, &k)) != 0) return rc;
  k = length;
  if ((rc = hpccewrt(e->data, data, &k)) != 0) return rc;
  e->reclen = length;
  if (length > get32(e->slot + 332, false)) put32(e->slot + 332, length, false);
  return 0;
}

hs_rc_t hpdecatlistopen(hpde_cat_t *c, int32_t kind, const char *type8, hpde_catlist_t **out) {
  *out = nullptr;
  if (c == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  if (rc != 0) return rc;
  auto *x = static_cast<hpde_catidx_t *>(hpdepalloc(sizeof(hpde_catidx_t)));
  if (x == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  x->cat = c;
  x->fkind = kind;
  std::memset(x->ftype, ' ', 8);
  if (kind > 0 && type8 != nullptr) std::memcpy(x->ftype, type8, 8);
  if ((rc = readhdr(c)) != 0 || (rc = load(x)) != 0) {
    freeindex(x);
    return rc;
  }
  *out = x;
  return 0;
}

hs_rc_t hpdecatlistclose(hpde_catlist_t *x) {
  freeindex(x);
  return 0;
}

hs_rc_t hpdecatlistnext(hpde_catlist_t *x, char *name32, char *type8) {
  if (x == nullptr) return HSTRACE(HPDE_RC_FAILED);
  for (;;) {
    if (x->aliasstep && x->pos >= 0 && x->pos < x->nentries) {
      x->aliasstep = 0;
      const char *e = x->entries + static_cast<size_t>(x->pos) * HPDE_CATSLOT;
      const bool hidden = (get32(e + 656, false) & 1) != 0;
      if (!(hidden && x->fkind != -2)) {
        std::memset(name32, ' ', 32);
        std::memcpy(name32, e + 368, 8);
        std::memcpy(type8, e + 8, 8);
        return 0;
      }
    }
    if (++x->pos >= x->nentries) return HPDE_RC_LISTEND;
    const char *e = x->entries + static_cast<size_t>(x->pos) * HPDE_CATSLOT;
    x->aliasstep = e[368] != ' ' && e[368] != '\0' ? 1 : 0;
    if (x->fkind > 0 && std::memcmp(e + 8, x->ftype, 8) != 0) {
      x->aliasstep = 0;
      continue;
    }
    if (x->fkind != -2 && (get32(e + 336, false) & 1) != 0) continue;
    std::memcpy(name32, e + 16, 32);
    std::memcpy(type8, e + 8, 8);
    return 0;
  }
}

hs_rc_t hpdecatcount(hpde_cat_t *c, int32_t *count) {
  if (c == nullptr || count == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  if (rc == 0) rc = readhdr(c);
  if (rc != 0) return rc;
  c->nnames = c->header[1];
  *count = c->header[1];
  return 0;
}

hs_rc_t hpdecatexist(hpde_cat_t *c, const char *key40) {
  if (c == nullptr || key40 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  return rc != 0 ? rc : lookup(c, key40, nullptr);
}

hs_rc_t hpdecatdel(hpde_cat_t *c, const char *key40, int32_t deldata) {
  if (c == nullptr || key40 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  if (rc != 0 || (rc = lock(c)) != 0) return rc;
  bool byalias = false;
  rc = lookup(c, key40, &byalias);
  if (rc == 0 && deldata != 0) {
    hpde_ceopen_t d{};
    std::memcpy(d.libref, "CAT00001", 8);
    d.lib = c->sublib;
    std::memcpy(d.name, c->slot + 16, 32);
    int16_t nl = 32;
    while (nl > 0 && d.name[nl - 1] == ' ') nl--;
    d.namelen = nl;
    std::memcpy(d.type, c->slot + 8, 8);
    // The entry's data is a utility file of the sub-library: opened and closed with delete-on-close, which
    // the server does for its utility files (its member delete does not know them).
    d.flags = 0x8 + 0x400;
    hpde_ce_t *data = nullptr;
    rc = hpcceopn(c->anchor, &data, &d);
    if (rc == 0) rc = hpcceclo(data, 1, 0, 0);
  }
  if (rc == 0) {
    const int64_t pos = slotpos(c->slot);
    const int32_t names = get32(c->slot + 4, false);
    if (names <= 1) {
      std::memset(c->slot, 0, HPDE_CATSLOT);
      put32(c->slot, 1, false);
    } else {
      put32(c->slot + 4, names - 1, false);
      if (byalias) std::memset(c->slot + 368, ' ', 8);
      else std::memset(c->slot + 16, ' ', 8);
    }
    rc = writeslot(c, c->slot, pos);
    if (rc == 0) rc = readhdr(c);
    if (rc == 0) {
      c->header[1]--;
      c->header[2]++;
      rc = writehdr(c);
    }
  }
  return unlock(c, rc);
}

hs_rc_t hpdecataddalias(hpde_cat_t *c, const char *name8, const char *alias8, const char *type8) {
  if (c == nullptr || name8 == nullptr || alias8 == nullptr || type8 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  if (rc != 0 || (rc = lock(c)) != 0) return rc;
  char key[40];
  std::memcpy(key, type8, 8);
  std::memset(key + 8, ' ', 32);
  std::memcpy(key + 8, name8, 8);
  rc = lookup(c, key, nullptr);
  if (rc == 0) {
    char *s = c->slot;
    const bool had = s[368] != ' ' && s[368] != '\0';
    std::memcpy(s + 368, alias8, 8);
    std::memcpy(s + 672, s + 48, 8);
    std::memcpy(s + 382, s + 58, 40);
    std::memcpy(s + 638, s + 314, 18);
    std::memcpy(s + 660, s + 340, 4);
    std::memcpy(s + 664, s + 344, 4);
    put32(s + 656, get32(s + 336, false) | 1, false);
    put32(s + 4, 2, false);
    rc = writeslot(c, s, slotpos(s));
    for (hpde_catent_t *e = c->entries; e != nullptr; e = e->next)
      if (std::memcmp(e->slot + 8, s + 8, 40) == 0) std::memcpy(e->slot + 368, s + 368, HPDE_CATSLOT - 368);
    if (rc == 0) rc = readhdr(c);
    if (rc == 0) {
      c->header[2]++;
      if (!had) c->header[1]++;
      rc = writehdr(c);
    }
  }
  return unlock(c, rc);
}

hs_rc_t hpdecatothername(hpde_cat_t *c, const char *name8, char *out8, const char *type8) {
  if (c == nullptr || name8 == nullptr || out8 == nullptr || type8 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  if (rc != 0) return rc;
  char key[40];
  std::memcpy(key, type8, 8);
  std::memset(key + 8, ' ', 32);
  std::memcpy(key + 8, name8, 8);
  if ((rc = lookup(c, key, nullptr)) != 0) return rc;
  if (std::memcmp(name8, c->slot + 368, 8) != 0) std::memcpy(out8, c->slot + 368, 8);
  else std::memcpy(out8, c->slot + 16, 8);
  return 0;
}

// ---- attributes, positions, renames, option bits, refresh and information ------------------------------

namespace {

// The attributes of one name of an entry slot: its own name's part, or its alias's part.
void attributes(const char *slot, bool alias, int32_t *maxreclen, int32_t *flags, char *attrword8, char *desc40,
                char *attrtext18, int32_t *user) {
  if (maxreclen != nullptr) *maxreclen = get32(slot + 332, false);
  if (flags != nullptr) *flags = get32(slot + (alias ? 656 : 336), false);
  if (attrword8 != nullptr) std::memcpy(attrword8, slot + (alias ? 672 : 48), 8);
  if (desc40 != nullptr) std::memcpy(desc40, slot + (alias ? 382 : 58), 40);
  if (attrtext18 != nullptr) std::memcpy(attrtext18, slot + (alias ? 638 : 314), 18);
  if (user != nullptr) *user = get32(slot + (alias ? 660 : 340), false);
}

// The descriptor of an entry's data in the catalog's sub-library.
void datadesc(const hpde_cat_t *c, const char *type8, const char *name32, hpde_ceopen_t *d) {
  *d = hpde_ceopen_t{};
  std::memcpy(d->libref, "CAT00001", 8);
  d->lib = c->sublib;
  std::memcpy(d->name, name32, 32);
  int16_t nl = 32;
  while (nl > 0 && d->name[nl - 1] == ' ') nl--;
  d->namelen = nl;
  std::memcpy(d->type, type8, 8);
}

// Moves an entry's data to a new name. The data is a utility file of the sub-library, which the server's
// member rename does not know: it is copied into a file written under the new name (it takes that name only
// when the copy is whole) and the old file is deleted after.
hs_rc_t movedata(hpde_cat_t *c, const char *oldtype8, const char *oldname32, const char *newtype8,
                 const char *newname32) {
  hpde_ceopen_t od, nd;
  datadesc(c, oldtype8, oldname32, &od);
  datadesc(c, newtype8, newname32, &nd);
  od.flags = 0x1 + 0x400;
  nd.flags = 0x2 + 0x400;
  hpde_ce_t *from = nullptr, *to = nullptr;
  hs_rc_t rc = hpcceopn(c->anchor, &from, &od);
  if (rc != 0) return rc;
  if ((rc = hpcceopn(c->anchor, &to, &nd)) != 0) {
    hpcceclo(from, 0, 0, 0);
    return rc;
  }
  std::vector<char> buf(65536);
  for (;;) {
    int64_t k = static_cast<int64_t>(buf.size());
    const hs_rc_t r = hpccered(from, buf.data(), &k);
    if (r != 0 && r != HPDE_RC_SHORT) {
      rc = r;
      break;
    }
    if (k > 0 && (rc = hpccewrt(to, buf.data(), &k)) != 0) break;
    if (r == HPDE_RC_SHORT || k == 0) break;
  }
  if (rc != 0) {
    hpcceclo(to, 1, 0, 0);  // the partial copy is dropped; the old data stays
    hpcceclo(from, 0, 0, 0);
    return rc;
  }
  if ((rc = hpcceclo(to, 0, 0, 0)) != 0) {
    hpcceclo(from, 0, 0, 0);
    return rc;
  }
  return hpcceclo(from, 1, 0, 0);
}

hs_rc_t bitword(hpde_catent_t *e, int32_t bit, char **word, uint32_t *mask) {
  if (e == nullptr || bit < 0 || bit > 63) return HSTRACE(HPDE_RC_FAILED);
  *word = e->slot + 344 + 4 * (bit / 32);
  *mask = 0x80000000u >> (bit % 32);
  return 0;
}

}  // namespace

hs_rc_t hpdecatlistnextx(hpde_catlist_t *x, char *name32, char *type8, int32_t *maxreclen, int32_t *flags,
                         char *attrword8, char *desc40, char *attrtext18, int32_t *user) {
  if (x == nullptr || name32 == nullptr || type8 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(x->cat->lib);
  if (rc != 0 || (rc = hpdecatlistnext(x, name32, type8)) != 0) return rc;
  // After an entry's own name the alias step is pending; after its alias it has been taken.
  const char *e = x->entries + static_cast<size_t>(x->pos) * HPDE_CATSLOT;
  const bool alias = std::memcmp(name32, e + 16, 32) != 0 && std::memcmp(name32, e + 368, 8) == 0 && x->aliasstep == 0;
  attributes(e, alias, maxreclen, flags, attrword8, desc40, attrtext18, user);
  return 0;
}

hs_rc_t hpdecatlistsetpos(hpde_catlist_t *x, const hpde_catlpos_t *pos) {
  if (x == nullptr || pos == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(x->cat->lib);
  if (rc != 0) return rc;
  if (pos->kind == ' ') {
    x->pos = -1;
    x->aliasstep = 0;
    return 0;
  }
  // A position beyond the listing ends it; one before its start begins it again.
  x->pos = std::clamp<int64_t>(pos->pos, -1, x->nentries);
  x->aliasstep = x->pos >= 0 && x->pos < x->nentries && pos->aliasstep != 0 ? 1 : 0;
  return 0;
}

hs_rc_t hpdecatlistgetpos(hpde_catlist_t *x, hpde_catlpos_t *pos) {
  if (x == nullptr || pos == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(x->cat->lib);
  if (rc != 0) return rc;
  pos->kind = '0';
  pos->pos = static_cast<int32_t>(x->pos);
  pos->aliasstep = x->aliasstep;
  return 0;
}

hs_rc_t hpdecatenttell(hpde_catent_t *e, hpde_catepos_t *pos) {
  if (e == nullptr || pos == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(e->cat->lib);
  int64_t at = 0;
  if (rc != 0 || (rc = hpdecetell(e->data, &at)) != 0) return rc;
  pos->kind = '0';
  pos->pos = static_cast<int32_t>(at);
  return 0;
}

hs_rc_t hpdecatentseek(hpde_catent_t *e, const hpde_catepos_t *pos) {
  if (e == nullptr || pos == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(e->cat->lib);
  if (rc != 0) return rc;
  if (pos->kind == '1') return hpdeceseek(e->data, 0);
  if (pos->kind == '2') return hpdeceseek(e->data, -1);
  if (pos->pos < 0) return HSTRACE(HPDE_RC_FAILED);
  return hpdeceseek(e->data, pos->pos);
}

hs_rc_t hpdecatdesc(hpde_cat_t *c, const char *key40, int32_t *maxreclen, int32_t *flags, char *attrword8,
                    char *desc40, char *attrtext18, int32_t *user) {
  if (c == nullptr || key40 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  if (rc != 0 || (rc = lookup(c, key40, nullptr)) != 0) return rc;
  const char *slot = c->slot;
  for (const hpde_catent_t *e = c->entries; e != nullptr; e = e->next)
    if (std::memcmp(e->slot + 8, c->slot + 8, 40) == 0) {
      slot = e->slot;
      break;
    }
  const bool alias = std::memcmp(key40 + 8, slot + 16, 8) != 0;
  attributes(slot, alias, maxreclen, flags, attrword8, desc40, attrtext18, user);
  return hpcceflush(c->file);
}

hs_rc_t hpdecatren(hpde_cat_t *c, const char *oldkey40, const char *newkey40) {
  if (c == nullptr || oldkey40 == nullptr || newkey40 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  if (rc != 0) return rc;
  if (c->readonly) {
    xpwrite(4, oldkey40 + 8, 8, oldkey40, 8, c->libref, 8, c->catname, 8);
    return HSTRACE(HPDE_RC_FAILED);
  }
  if ((rc = lock(c)) != 0) return rc;
  rc = lookup(c, newkey40, nullptr);
  if (rc == 0) {
    xpwrite(4, newkey40 + 8, 8, newkey40, 8, c->libref, 8, c->catname, 8);
    return unlock(c, HPDE_RC_NAMEUSED);
  }
  if (rc != HPDE_RC_NONAME) return unlock(c, rc);
  // The pending "not found" pieces of the new key are dropped: its absence is what a rename wants.
  const char *p;
  int32_t n;
  while (xpargnext(&p, &n) == 0) {
  }
  if ((rc = lookup(c, oldkey40, nullptr)) != 0) return unlock(c, rc);
  // The entry's data moves with it (the old name is the entry's own, also when the key gave its alias).
  if ((rc = movedata(c, c->slot + 8, c->slot + 16, newkey40, newkey40 + 8)) != 0) return unlock(c, rc);
  const int64_t pos = slotpos(c->slot);
  std::memcpy(c->slot + 8, newkey40, 40);
  rc = writeslot(c, c->slot, pos);
  if (rc == 0) rc = readhdr(c);
  if (rc == 0) {
    c->header[2]++;
    rc = writehdr(c);
  }
  return unlock(c, rc);
}

hs_rc_t hpdecatupd(hpde_cat_t *c, const char *key40, const char *attrword8, const char *desc40,
                   const char *attrtext18, int32_t togglehidden) {
  if (c == nullptr || key40 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = levelcheck(c->lib);
  if (rc != 0) return rc;
  if (c->readonly) {
    xpwrite(4, key40 + 8, 8, key40, 8, c->libref, 8, c->catname, 8);
    return HSTRACE(HPDE_RC_FAILED);
  }
  if ((rc = lock(c)) != 0) return rc;
  bool byalias = false;
  if ((rc = lookup(c, key40, &byalias)) != 0) return unlock(c, rc);
  const int32_t word = byalias ? 672 : 48, desc = byalias ? 382 : 58, text = byalias ? 638 : 314,
                flags = byalias ? 656 : 336;
  auto change = [&](char *slot) {
    if (attrword8 != nullptr) std::memcpy(slot + word, attrword8, 8);
    if (desc40 != nullptr) std::memcpy(slot + desc, desc40, 40);
    if (attrtext18 != nullptr) std::memcpy(slot + text, attrtext18, 18);
    if (togglehidden != 0) put32(slot + flags, get32(slot + flags, false) ^ 1, false);
  };
  change(c->slot);
  rc = writeslot(c, c->slot, slotpos(c->slot));
  for (hpde_catent_t *e = c->entries; e != nullptr; e = e->next)
    if (std::memcmp(e->slot + 8, c->slot + 8, 40) == 0) change(e->slot);
  if (rc == 0) rc = readhdr(c);
  if (rc == 0) {
    c->header[2]++;
    rc = writehdr(c);
  }
  return unlock(c, rc);
}

hs_rc_t hpdecatsetbit(hpde_catent_t *e, int32_t bit, int32_t set) {
  char *word = nullptr;
  uint32_t mask = 0;
  hs_rc_t rc = bitword(e, bit, &word, &mask);
  if (rc != 0 || (rc = levelcheck(e->cat->lib)) != 0) return rc;
  auto v = static_cast<uint32_t>(get32(word, false));
  v = set != 0 ? v | mask : v & ~mask;
  put32(word, static_cast<int32_t>(v), false);
  return 0;
}

hs_rc_t hpdecattstbit(hpde_catent_t *e, int32_t bit, int32_t *out) {
  char *word = nullptr;
  uint32_t mask = 0;
  if (out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = bitword(e, bit, &word, &mask);
  if (rc != 0 || (rc = levelcheck(e->cat->lib)) != 0) return rc;
  *out = (static_cast<uint32_t>(get32(word, false)) & mask) != 0 ? 1 : 0;
  return 0;
}

hs_rc_t hpdecatlistrefresh(hpde_catlist_t *x, int32_t *changed) {
  if (x == nullptr || changed == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *changed = 0;
  hs_rc_t rc = levelcheck(x->cat->lib);
  if (rc != 0 || (rc = readhdr(x->cat)) != 0) return rc;
  if (x->cat->header[2] == x->generation) return 0;
  if ((rc = load(x)) != 0) return rc;
  *changed = 1;
  return 0;
}

hs_rc_t hpdecatinfo(hpde_cat_t *c, hpde_catinfo_t **out) {
  if (c == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *out = nullptr;
  hs_rc_t rc = levelcheck(c->lib);
  if (rc != 0) return rc;
  auto *info = static_cast<hpde_catinfo_t *>(hpdepalloc(sizeof(hpde_catinfo_t)));
  if (info == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  char *text = info->text;
  int32_t k = 0;
  auto item = [&](const char *name, const char *value, int32_t len) {
    const auto nl = static_cast<int32_t>(std::strlen(name));
    std::memcpy(text, name, static_cast<size_t>(nl));
    info->item[k].name = text;
    info->item[k].namelen = nl;
    text += nl;
    std::memcpy(text, value, static_cast<size_t>(len));
    info->item[k].value = text;
    info->item[k].valuelen = len;
    text += len;
    k++;
  };
  // Numbers right-aligned in ten digits, then left-justified, as every listing of the engine shows them.
  auto number = [&](const char *name, int64_t v) {
    char field[24];
    std::snprintf(field, sizeof field, "%10lld", static_cast<long long>(v));
    int32_t len = 0, offset = 0;
    hpdejustify(field, 10, 'l', &len, &offset);
    item(name, field, 10);
  };
  number("Blocksize", c->file->blocksize);
  number("Number of Cache buffers", c->file->ncache);
  item("Locking Enabled", c->file->locking != 0 ? "Yes" : "No ", 3);
  number("Number of entries", c->index->nentries);
  number("Number of alias entries", c->index->naliases);
  info->count = k;
  *out = info;
  return 0;
}

hs_rc_t hpdecatinfofree(hpde_anchor_t *, hpde_catinfo_t *info) {
  hpdepfree(info);
  return 0;
}
