// Host catalogs on the data server: the catalog open (creating a new catalog's header and first free
// slots), the close, header values and the information listing, the directory cache's load and search, the
// catalog file's lock, and the search of a library's open catalogs and the catalog directory path.
#include "hpxcat.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "hpxcatent.h"
#include "hpxce.h"
#include "hpxfield.h"
#include "hpxhelda.h"
#include "hpxlib.h"
#include "mcmacvar.h"
#include "mcnctx.h"
#include "mcutil.h"

namespace {

// One block holds everything hpxcatinfo returns: the count, the descriptors and the value texts,
// the last of which ends at byte 427.
constexpr int32_t INFOSIZE = 784;
constexpr int32_t CHUNK = 92;  // slots read at a time while loading (about one server block)

void blank(char *p, size_t n) { std::memset(p, ' ', n); }

// A text handed to the host as the insert of HPX_RC_FAILED.
hs_rc_t failtext(const char *text) {
  hstmsgargs(1, text, static_cast<int32_t>(std::strlen(text)));
  return HPX_RC_FAILED;
}

hs_rc_t damaged() { return failtext("The catalog file is damaged."); }

// Serves two cases: a library or catalog without a positive level, and a catalog file whose byte
// order mark does not read as 1. The caller gets HPX_RC_FAILED either way.
hs_rc_t archmsg() {
  char line[256];
  int32_t n = hstmsgfmt(line, static_cast<int32_t>(sizeof line), 611, 229);
  // A negative length becomes an empty insert, and a text longer than the buffer is cut to the 255
  // bytes it can hold.
  if (n < 0) n = 0;
  hstmsgargs(1, line, std::min<int32_t>(n, 255));
  return HPX_RC_FAILED;
}

// Accepts null so that a failed open can call it before the cache exists.
void freedir(hpxcatdir_t *d) {
  if (d == nullptr) return;
  mcnfree(d->recs);
  mcnfree(d->aliases);
  mcnfree(d);
}

void unlinkcat(hpxcat_t *cat) {
  // The walk holds the address of the link rather than the catalog, so the first catalog, whose
  // link is lib->catalogs itself, needs no case of its own. A catalog that is not in the list
  // changes nothing.
  for (auto **p = reinterpret_cast<hpxcat_t **>(&cat->lib->catalogs); *p != nullptr; p = &(*p)->next) {
    if (*p == cat) {
      *p = cat->next;
      return;
    }
  }
}

// Room for n slot copies in both arrays of a cache.
bool ensure(hpxcatdir_t *d, int32_t n) {
  // Capacity is counted in bytes, not slots, and in 64 bits so the product cannot overflow. At
  // least one slot is asked for, so even an empty catalog gets its arrays.
  const int64_t need = int64_t{std::max(n, 1)} * HPDE_CATSLOT;
  if (need <= d->cap) return true;
  const int64_t cap = std::max<int64_t>(need, int64_t{d->cap} * 2);
  if (cap > INT32_MAX) return false;
  auto *r = static_cast<char *>(mcnalloc(static_cast<size_t>(cap)));
  auto *a = static_cast<char *>(mcnalloc(static_cast<size_t>(cap)));
  // The cache is untouched until both new arrays exist; after a failure the old arrays, counts and
  // capacity still belong together.
  if (r == nullptr || a == nullptr) {
    mcnfree(r);
    mcnfree(a);
    return false;
  }
  if (d->count > 0) std::memcpy(r, d->recs, static_cast<size_t>(d->count) * HPDE_CATSLOT);
  if (d->nalias > 0) std::memcpy(a, d->aliases, static_cast<size_t>(d->nalias) * HPDE_CATSLOT);
  mcnfree(d->recs);
  mcnfree(d->aliases);
  d->recs = r;
  d->aliases = a;
  d->cap = static_cast<int32_t>(cap);
  return true;
}

}  // namespace

bool hpxcatnameok(const char *name, int32_t n) {
  if (n <= 0) return false;
  for (int32_t i = 0; i < n; ++i) {
    // Taken as unsigned, so that bytes from 0x80 up are not mistaken for control characters.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    if (c == '.' && i + 1 < n && name[i + 1] == '.') return false;
  }
  return true;
}

// Compares all 32 bytes, so the name must be blank-padded and in the same case as the one stored
// by hpxcatopen.
hpxcat_t *hpxcatfind(hpxcat_t *first, const char *name32) {
  for (hpxcat_t *c = first; c != nullptr; c = c->next)
    if (std::memcmp(c->name, name32, 32) == 0) return c;
  return nullptr;
}

// The catalog's directory is the library path, a slash, a dot and the name: "/data" and "CARS"
// give "/data/.CARS", with *outlen 12 because it counts the terminator. A path that already ends
// in a slash gets no second one. *out stays null when the name is refused or memory runs out;
// otherwise the caller frees it with mcnfree.
void hpxcatpath(const char *path, int32_t pathlen, const char *name32, int32_t *outlen, char **out) {
  *out = nullptr;
  *outlen = 0;
  if (pathlen < 0) pathlen = 0;
  int32_t nl = 0;
  while (nl < 32 && name32[nl] != ' ' && name32[nl] != '\0') ++nl;
  if (!hpxcatnameok(name32, nl)) return;
  // 35 bytes are the slash, the dot, up to 32 bytes of name and the terminator.
  auto *b = static_cast<char *>(mcnalloc(static_cast<size_t>(pathlen) + 35));
  if (b == nullptr) return;
  std::memset(b, 0, static_cast<size_t>(pathlen) + 35);
  std::memcpy(b, path, static_cast<size_t>(pathlen));
  int32_t n = pathlen;
  if (n > 0 && b[n - 1] == '/') {
    b[n++] = '.';
  } else {
    b[n++] = '/';
    b[n++] = '.';
  }
  std::memcpy(b + n, name32, static_cast<size_t>(nl));
  n += nl;
  b[n] = '\0';
  *outlen = n + 1;
  *out = b;
}

hs_rc_t hpxcatlevel(const hpxcat_t *cat) {
  if (cat != nullptr && cat->lib != nullptr && cat->lib->level > 0) return 0;
  return archmsg();
}

// A free slot is all zero but for bit 0 of its flag, the bit that hpxcatload tests to skip it.
void hpxcatfreeslot(char *slot) {
  std::memset(slot, 0, HPDE_CATSLOT);
  hpdecatput(slot + HPDE_CS_FLAG, 1);
}

hs_rc_t hpxcatreadat(hpxcat_t *cat, int32_t pos, void *buf, int32_t n) {
  hpxce_t *f = cat->file;
  // Another client may have changed the file since the block kept for reading was fetched.
  f->rlen = 0;
  f->rstart = 0;
  hs_rc_t rc = hpxceseek(f, pos);
  int32_t got = n;
  if (rc == 0) rc = hpxcered(f, buf, &got);
  // The callers ask for bytes the header or the directory says exist, so reaching the end of the
  // file means damage here, unlike in hpxcatload, where it is expected.
  if (rc == HPX_RC_CEEOF) return damaged();
  return rc;
}

// The bytes may still be buffered on return; hpxcatunlock and the creating branch of hpxcatopen
// flush them.
hs_rc_t hpxcatwriteat(hpxcat_t *cat, int32_t pos, const void *buf, int32_t n) {
  hs_rc_t rc = hpxceseek(cat->file, pos);
  int32_t k = n;
  if (rc == 0) rc = hpxcewrite(cat->file, buf, &k);
  return rc;
}

// The three numbers are differences and may be negative: names = -1 turns a count of 10 into 9.
// The whole header is written back, so without reread cat->hdr must already match the file, or
// counts written by another client are lost.
hs_rc_t hpxcatbump(hpxcat_t *cat, int32_t slots, int32_t names, int32_t changes, bool reread) {
  if (reread) {
    if (hs_rc_t rc = hpxcatreadat(cat, 0, cat->hdr, HPDE_CATHDR); rc != 0) return rc;
  }
  char *h = cat->hdr;
  hpdecatput(h + HPDE_CH_SLOTS, hpdecatget(h + HPDE_CH_SLOTS) + slots);
  hpdecatput(h + HPDE_CH_NAMES, hpdecatget(h + HPDE_CH_NAMES) + names);
  hpdecatput(h + HPDE_CH_CHANGES, hpdecatget(h + HPDE_CH_CHANGES) + changes);
  return hpxcatwriteat(cat, 0, h, HPDE_CATHDR);
}

hs_rc_t hpxcatlock(hpxcat_t *cat) { return cat->locking != 0 ? hpxcelok(cat->file, 1) : 0; }

// Takes the caller's result so far and returns the first failure: the caller's, then the
// release's, then the flush's. The lock is released even when rc is already an error.
hs_rc_t hpxcatunlock(hpxcat_t *cat, hs_rc_t rc) {
  // The release writes out what is buffered first, so the next holder reads every change.
  if (cat->locking != 0) {
    const hs_rc_t u = hpxcelok(cat->file, 0);
    if (rc == 0) rc = u;
  }
  // Runs without locking too, where no release has written the buffer out.
  const hs_rc_t f = hpxceflush(cat->file);
  return rc != 0 ? rc : f;
}

// Rebuilds the cache from the file: used slots are copied, entries with an alias also into the
// second array, and both arrays are sorted for hpdecatsearch. Earlier contents are dropped, so
// pointers into the arrays do not survive a call.
hs_rc_t hpxcatload(hpxcat_t *cat, hpxcatdir_t *d) {
  // The header and the first slots come in one read; the slots after them in chunks, so that a damaged slot
  // count costs no more memory than the file holds.
  static thread_local char chunk[HPDE_CATHDR + CHUNK * HPDE_CATSLOT];
  hpxce_t *f = cat->file;
  f->rlen = 0;  // another client may have changed the file since the kept block was read
  f->rstart = 0;
  hs_rc_t rc = hpxceseek(f, 0);
  int32_t got = static_cast<int32_t>(sizeof chunk);
  if (rc == 0) rc = hpxcered(f, chunk, &got);
  // A small catalog is shorter than the chunk, so the end of the file is normal here; only fewer
  // bytes than a header count as damage.
  if (rc != 0 && rc != HPX_RC_CEEOF) return rc;
  if (got < HPDE_CATHDR) return damaged();
  std::memcpy(cat->hdr, chunk, HPDE_CATHDR);
  const int32_t slots = hpdecatget(cat->hdr + HPDE_CH_SLOTS);
  // The bound keeps every slot position computed below within 32 bits.
  if (slots < 0 || slots > (INT32_MAX - HPDE_CATHDR) / HPDE_CATSLOT) return damaged();
  // Only a first guess, capped at 1024 slots; the loop grows the arrays as used slots really turn
  // up.
  if (!ensure(d, std::min(slots, 1024))) return HPX_RC_NOMEM;
  d->count = 0;
  d->nalias = 0;
  d->pos = -1;
  d->aliasphase = 0;
  bool first = true;
  for (int32_t i = 0; i < slots;) {
    // With 200 slots the passes take 92, 92 and 16. The first uses what arrived with the header
    // and reads nothing.
    const int32_t want = std::min(CHUNK, slots - i);
    hs_rc_t r = 0;
    const char *base = chunk;
    if (first) {
      first = false;
      base = chunk + HPDE_CATHDR;
      got -= HPDE_CATHDR;
      if (got < want * HPDE_CATSLOT) r = HPX_RC_CEEOF;
    } else {
      got = want * HPDE_CATSLOT;
      r = hpxcered(f, chunk, &got);
      if (r != 0 && r != HPX_RC_CEEOF) return r;
    }
    // A slot cut off by the end of the file is dropped. The first read may also hold more slots
    // than the header counts, and those are ignored.
    const int32_t whole = std::min(got / HPDE_CATSLOT, want);
    for (int32_t k = 0; k < whole; ++k) {
      const char *s = base + static_cast<size_t>(k) * HPDE_CATSLOT;
      if ((hpdecatget(s + HPDE_CS_FLAG) & 1) != 0) continue;
      if (!ensure(d, d->count + 1)) return HPX_RC_NOMEM;
      char *e = d->recs + static_cast<size_t>(d->count++) * HPDE_CATSLOT;
      std::memcpy(e, s, HPDE_CATSLOT);
      // The copy records its slot's place in the file, since sorting loses the order. Free slots
      // count too: slot 3 lies at HPDE_CATHDR + 3 * HPDE_CATSLOT whether or not slots 0 to 2 are
      // used.
      hpdecatput(e + HPDE_CS_POS, HPDE_CATHDR + (i + k) * HPDE_CATSLOT);
      // Needs no room check of its own: an entry adds at most one alias, so nalias never exceeds
      // count, and ensure sizes both arrays alike.
      if (hpdecathasalias(e))
        std::memcpy(d->aliases + static_cast<size_t>(d->nalias++) * HPDE_CATSLOT, e, HPDE_CATSLOT);
    }
    i += whole;
    // Stopping on a short pass also keeps the loop finite, as a pass without a whole slot would
    // not advance i.
    if (r == HPX_RC_CEEOF || whole < want) break;  // the file ends early: the slots read so far
  }
  hpdecatsort(d->recs, d->count, false);
  hpdecatsort(d->aliases, d->nalias, true);
  return 0;
}

// Loads the directory anew for each search, so changes by other clients are seen. Names come
// before aliases, so an entry's own name wins over an equal alias. Null with *rc 0 means not
// found; a pointer returned is good only until the next load.
char *hpxcatsearch(hpxcat_t *cat, const char *key40, hs_rc_t *rc) {
  *rc = hpxcatload(cat, cat->dir);
  if (*rc != 0) return nullptr;
  hpxcatdir_t *d = cat->dir;
  if (char *e = hpdecatsearch(d->recs, d->count, key40, false); e != nullptr) return e;
  return hpdecatsearch(d->aliases, d->nalias, key40, true);
}

// Each of the two names goes out as 34 bytes, a 16-bit length and then the 32-byte field. In key40
// the name follows an 8-byte first part, hence the offset 8.
void hpxcatmissing(const hpxcat_t *cat, const char *key40) {
  static thread_local char name[34], cname[34];
  const auto nl = static_cast<int16_t>(mcblen(key40 + 8, 32));
  std::memcpy(name, &nl, 2);
  std::memcpy(name + 2, key40 + 8, 32);
  const auto cl = static_cast<int16_t>(mcblen(cat->name, 32));
  std::memcpy(cname, &cl, 2);
  std::memcpy(cname + 2, cat->name, 32);
  hstmsgargs(4, name, 34, key40, 8, cat->key, 8, cname, 34);
}

hs_rc_t hpxcatentfind(hpxcat_t *cat, const char *key40, int32_t *pos) {
  hs_rc_t rc = 0;
  const char *e = hpxcatsearch(cat, key40, &rc);
  if (rc != 0) return rc;
  if (e == nullptr) {
    hpxcatmissing(cat, key40);
    return HPX_RC_NOENTRY;
  }
  // Copied because the next load overwrites or replaces the array e points into.
  std::memcpy(cat->cur, e, HPDE_CATSLOT);
  if (pos != nullptr) *pos = hpdecatget(e + HPDE_CS_POS);
  return 0;
}

// Both 0 and HPX_RC_CATNEW are successes with *out set; with any other result *out is null and
// everything acquired has been released.
hs_rc_t hpxcatopen(hpxcatreq_t *req, hpxcat_t **out) {
  *out = nullptr;
  if (req == nullptr || req->librec == nullptr || req->librec->lib == nullptr) return HPX_RC_FAILED;
  hpxlibrec_t *lr = req->librec;
  hpxlib_t *lib = lr->lib;
  // A negative length becomes 0, which hpxcatnameok refuses; a longer one is cut to the 32 bytes
  // of the field.
  const int32_t nl = std::clamp<int32_t>(req->namelen, 0, 32);
  // The name becomes a directory below the library: nothing in it may lead elsewhere.
  if (!hpxcatnameok(req->name, nl)) return failtext("The catalog name is not allowed in a server path.");
  if (lib->level <= 0) return archmsg();
  auto *cat = static_cast<hpxcat_t *>(mcnalloc(sizeof(hpxcat_t)));
  if (cat == nullptr) return HPX_RC_NOMEM;
  std::memset(cat, 0, sizeof *cat);
  cat->lib = lib;
  cat->hostlib = req->hostlib;
  blank(cat->name, 32);
  std::memcpy(cat->name, req->name, static_cast<size_t>(nl));
  std::memcpy(cat->key, lr->libref, 8);
  std::memcpy(cat->key + 8, cat->name, 32);
  hpxcerec_t r{};
  std::memcpy(r.libref, lr->libref, 8);
  r.hostobj = lr->hostobj;
  r.lib = lib;
  r.namelen = static_cast<int16_t>(nl);
  blank(r.name, 32);
  std::memcpy(r.name, req->name, static_cast<size_t>(nl));
  std::memcpy(r.type, "CATALOG ", 8);
  // Input reads; mode 8 opens or creates; an update opens the existing file in place (never the server's
  // replace, which would give the catalog an empty file until its close).
  uint32_t code = 8;
  if (req->mode == 1) {
    code = 1;
    cat->readonly = 1;
  } else if (req->mode != 8) {
    code = 8 | 0x10000000;
  }
  r.flags = code | 0x4000000;
  if (lib->locking != 0) {
    r.lockreq = -1;
    cat->locking = 1;
  }
  bool created = false;
  // Usable after any step, because the zeroed catalog shows by its null fields what has not been
  // acquired yet. It does not unlink, so it must not be called once the catalog is in the
  // library's list. created is captured by reference, so the close sees its value at the time of
  // the failure.
  auto fail = [&](hs_rc_t rc) {
    if (cat->catlib != nullptr) hpxhelda2(cat->catlib);
    if (cat->file != nullptr) hpxceclose(cat->file, created ? 1 : 0);
    freedir(cat->dir);
    mcnfree(cat);
    return rc;
  };
  hs_rc_t rc = hpxceopn(req->hostlib, &cat->file, &r);
  if (rc != 0) {
    // Keeps fail from closing a file that did not open.
    cat->file = nullptr;
    return fail(rc);
  }
  // A file that is empty after an open that may create is a new catalog.
  created = code == 8 && cat->file->size == 0;
  char *path = nullptr;
  int32_t plen = 0;
  hpxcatpath(lib->srvpath, lib->srvpathlen, cat->name, &plen, &path);
  if (path == nullptr) return fail(HPX_RC_NOMEM);
  // plen counts the terminator, which is not part of the path length passed here.
  rc = hpxlibopen(lib, "CAT00001", path, plen - 1, 1, &cat->catlib);
  mcnfree(path);
  if (rc != 0) {
    cat->catlib = nullptr;
    return fail(rc);
  }
  if (created) {
    char *h = cat->hdr;
    std::memset(h, 0, HPDE_CATHDR);
    // Must equal the number of free slots written below, as hpxcatload trusts this count for how
    // far to read.
    hpdecatput(h + HPDE_CH_SLOTS, HPDE_CATGROW);
    hpdecatput(h + HPDE_CH_MARK, 1);
    std::memcpy(h + HPDE_CH_LABEL, req->label, 258);
    rc = hpxcatwriteat(cat, 0, h, HPDE_CATHDR);
    static thread_local char freeslots[HPDE_CATGROW * HPDE_CATSLOT];
    for (int32_t i = 0; i < HPDE_CATGROW; ++i) hpxcatfreeslot(freeslots + static_cast<size_t>(i) * HPDE_CATSLOT);
    if (rc == 0) rc = hpxcatwriteat(cat, HPDE_CATHDR, freeslots, sizeof freeslots);
    // The load further down reads the directory back from the file, so the new header and slots
    // have to be there first.
    if (rc == 0) rc = hpxceflush(cat->file);
    if (rc != 0) return fail(rc);
  } else {
    char h[HPDE_CATHDR];
    if ((rc = hpxcatreadat(cat, 0, h, HPDE_CATHDR)) != 0) return fail(rc);
    // A catalog of the other byte order is refused, never read swapped.
    if (hpdecatget(h + HPDE_CH_MARK) != 1) return fail(archmsg());
  }
  cat->dir = static_cast<hpxcatdir_t *>(mcnalloc(sizeof(hpxcatdir_t)));
  if (cat->dir == nullptr) return fail(HPX_RC_NOMEM);
  std::memset(cat->dir, 0, sizeof *cat->dir);
  cat->dir->cat = cat;
  cat->dir->mode = -1;
  if ((rc = hpxcatload(cat, cat->dir)) != 0) return fail(rc);
  // Linked last, when nothing can fail any more, so the list never holds a half-opened catalog.
  cat->next = static_cast<hpxcat_t *>(lib->catalogs);
  lib->catalogs = cat;
  cat->opencount = 1;
  *out = cat;
  return created ? HPX_RC_CATNEW : 0;
}

// Counts down the opens and tears the catalog down only at the last one. After that the catalog is
// gone even if an error is returned, so it must not be closed again; a failed level check, by
// contrast, leaves it open and uncounted.
hs_rc_t hpxcatclose(hpxcat_t *cat, int32_t) {
  if (cat == nullptr) return 0;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  --cat->opencount;
  char v[256];
  int32_t n = 0;
  if (mcgetmacvar("VORNCOPN", v, sizeof v, &n) == 0 && n > 0) {
    for (int32_t i = 0; i < n; ++i) v[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[i])));
    // Takes effect on the library at any close, not just the last, and in any letter case.
    if (mckwcmp(v, n, "NO", 2) == 0) cat->lib->nocatopen = 1;
  }
  if (cat->opencount >= 1) return 0;
  // Entries the host left open go with their catalog.
  while (cat->entries != nullptr) hpxcatentdrop(cat->entries);
  if (cat->catlib != nullptr) hpxhelda2(cat->catlib);
  // The result is held back so that a failed close still unlinks and frees everything.
  const hs_rc_t rc = cat->file != nullptr ? hpxceclose(cat->file, 0) : 0;
  unlinkcat(cat);
  freedir(cat->dir);
  mcnfree(cat);
  return rc != 0 ? HPX_RC_FAILED : 0;
}

// Reads the header afresh into a local copy, leaving cat->hdr alone. The caller's area must fit
// the kind: 312 bytes for kind 1, 258 for 7, and 4 for 4 and 9.
hs_rc_t hpxcathdrinfo(hpxcat_t *cat, int32_t kind, void *area, void *) {
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  char h[HPDE_CATHDR];
  if (hs_rc_t rc = hpxcatreadat(cat, 0, h, HPDE_CATHDR); rc != 0) return rc;
  auto *o = static_cast<char *>(area);
  switch (kind) {
    case 1:
      std::memcpy(o + 304, h + HPDE_CH_NAMES, 4);
      std::memcpy(o + 308, h + HPDE_CH_VALUE, 4);
      std::memcpy(o + 44, h + HPDE_CH_LABEL, 258);
      return 0;
    case 4:
      std::memcpy(o, h + HPDE_CH_NAMES, 4);
      return 0;
    case 7:
      std::memcpy(o, h + HPDE_CH_LABEL, 258);
      return 0;
    case 9:
      std::memcpy(o, h + HPDE_CH_VALUE, 4);
      return 0;
    default:
      return HPX_RC_CATHKIND;
  }
}

// Byte 20 holds the number of items; from byte 32 each has a 32-byte descriptor with name pointer,
// name length, value pointer and value length. The value pointers lead into the block itself, so a
// copy of it would still refer to the original.
hs_rc_t hpxcatinfo(hpxcat_t *cat, void **out) {
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  auto *b = static_cast<char *>(mcnalloc(INFOSIZE));
  if (b == nullptr) return HPX_RC_NOMEM;
  std::memset(b, 0, INFOSIZE);
  static const char *const names[5] = {"Blocksize", "Number of Cache buffers", "Locking Enabled",
                                       "Number of entries", "Number of alias entries"};
  static const int32_t at[5] = {384, 394, 404, 407, 417};
  const int32_t values[5] = {cat->file->blksize, cat->file->ncache, 0, cat->dir->count, cat->dir->nalias};
  hpdecatput(b + 20, 5);
  for (int k = 0; k < 5; ++k) {
    char *v = b + at[k];
    int32_t vl = 3;
    // Locking is shown as text, so its 0 in values is just a filler. Both texts fill three bytes,
    // which is why "No " carries a blank and vl stays 3.
    if (k == 2) {
      std::memcpy(v, (cat->file->mode & 0x200) != 0 ? "Yes" : "No ", 3);
    } else {
      hpxitoa(values[k], v, 10);
      hpxjustify(v, 10, 'l', &vl, nullptr);
    }
    const char *name = names[k];
    const int32_t namelen = static_cast<int32_t>(std::strlen(name));
    std::memcpy(b + 32 + 32 * k, &name, 8);
    std::memcpy(b + 40 + 32 * k, &namelen, 4);
    std::memcpy(b + 48 + 32 * k, &v, 8);
    std::memcpy(b + 56 + 32 * k, &vl, 4);
  }
  *out = b;
  return 0;
}

// One free is enough, since the names are static strings and the values lie inside the block.
hs_rc_t hpxcatinfofree(void *, void *info) {
  if (info != nullptr) mcnfree(info);
  return 0;
}
