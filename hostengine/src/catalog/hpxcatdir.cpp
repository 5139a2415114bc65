// Catalog listings and name maintenance. A listing is a directory cache of its own, loaded at its open and
// at a refresh. Deletes, renames and aliases change the catalog file under its lock; an entry's content
// moves with a rename as a copy, so that a failed directory rewrite leaves the old content in place.
#include "hpxcatdir.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hpxce.h"
#include "hpxlib.h"
#include "mcnctx.h"
#include "mcutil.h"

namespace {

void freedir(hpxcatdir_t *d) {
  mcnfree(d->recs);
  mcnfree(d->aliases);
  mcnfree(d);
}

// The open request of an entry's content file in the catalog directory.
hpxcerec_t contentrec(const hpxcat_t *cat, const char *type8, const char *name32, uint32_t code) {
  hpxcerec_t r{};
  std::memcpy(r.libref, "CAT00001", 8);
  r.lib = cat->catlib;
  std::memcpy(r.name, name32, 32);
  r.namelen = static_cast<int16_t>(std::max<int64_t>(mcblen(name32, 32), 1));
  std::memcpy(r.type, type8, 8);
  r.flags = code | 0x4000000;
  return r;
}

// Deletes an entry's content file: opened in place and closed with the delete option.
hs_rc_t dropcontent(hpxcat_t *cat, const char *type8, const char *name32) {
  hpxcerec_t r = contentrec(cat, type8, name32, 8);
  hpxce_t *f = nullptr;
  hs_rc_t rc = hpxceopn(cat->hostlib, &f, &r);
  return rc != 0 ? rc : hpxceclose(f, 1);
}

// Copies an entry's content to a new name; the new file takes its name only when the copy is whole.
hs_rc_t copycontent(hpxcat_t *cat, const char *oldkey, const char *newkey) {
  hpxcerec_t o = contentrec(cat, oldkey, oldkey + 8, 1), n = contentrec(cat, newkey, newkey + 8, 2);
  hpxce_t *from = nullptr, *to = nullptr;
  hs_rc_t rc = hpxceopn(cat->hostlib, &from, &o);
  if (rc != 0) return rc;
  if ((rc = hpxceopn(cat->hostlib, &to, &n)) != 0) {
    hpxceclose(from, 0);
    return rc;
  }
  std::vector<char> buf(static_cast<size_t>(std::max(from->blksize, 4096)));
  for (;;) {
    int32_t k = static_cast<int32_t>(buf.size());
    const hs_rc_t r = hpxcered(from, buf.data(), &k);
    if (r != 0 && r != HPX_RC_CEEOF) {
      rc = r;
      break;
    }
    if (k > 0 && (rc = hpxcewrite(to, buf.data(), &k)) != 0) break;
    if (r == HPX_RC_CEEOF || k == 0) break;
  }
  if (rc != 0) {
    hpxceclose(to, 1);  // the partial copy goes; the old content stays
    hpxceclose(from, 0);
    return rc;
  }
  rc = hpxceclose(to, 0);
  hpxceclose(from, 0);
  return rc;
}

// The alias part of a slot made from its main part (an alias added).
void fillalias(char *s, const char *alias8) {
  std::memcpy(s + HPDE_CS_ALIAS, alias8, 8);
  std::memcpy(s + HPDE_CS_AMODIFIED, s + HPDE_CS_MODIFIED, 8);
  std::memcpy(s + HPDE_CS_ADESCLEN, s + HPDE_CS_DESCLEN, 2);
  std::memcpy(s + HPDE_CS_ADESC, s + HPDE_CS_DESC, 256);
  std::memcpy(s + HPDE_CS_AATTR, s + HPDE_CS_ATTR, 18);
  hpdecatput(s + HPDE_CS_AFLAGS, hpdecatget(s + HPDE_CS_AFLAGS) | 0x1000);
  std::memcpy(s + HPDE_CS_AUSER, s + HPDE_CS_USER, 4);
  std::memcpy(s + HPDE_CS_AWORD, s + HPDE_CS_WORD, 4);
  hpdecatput(s + HPDE_CS_REFS, 2);
}

// The first open entry of the same name and type takes the alias part of a slot.
void tellopen(hpxcat_t *cat, const char *s) {
  for (hpxcatent_t *e = cat->entries; e != nullptr; e = e->next) {
    char *r = e->rec;
    if (hpdecatget(r + HPDE_CS_NAMELEN) != hpdecatget(s + HPDE_CS_NAMELEN) ||
        std::memcmp(r + HPDE_CS_TYPE, s + HPDE_CS_TYPE, 40) != 0)
      continue;
    std::memcpy(r + HPDE_CS_ALIAS, s + HPDE_CS_ALIAS, 8);
    std::memcpy(r + HPDE_CS_ADESCLEN, s + HPDE_CS_ADESCLEN, HPDE_CS_VALID - HPDE_CS_ADESCLEN);
    std::memcpy(r + HPDE_CS_WRITES, s + HPDE_CS_WRITES, 8);
    hpdecatput(r + HPDE_CS_REFS, 2);
    return;
  }
}

// The level test, the catalog lock and the entry the descriptor names (in cur, its offset in *at); on a
// failure the lock is released again.
hs_rc_t lockedfind(hpxcatdesc_t *desc, int32_t *at) {
  hpxcat_t *cat = desc->cat;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  char key[40];
  hpxcatdesckey(desc, key);
  hs_rc_t rc = hpxcatlock(cat);
  if (rc != 0) return rc;
  if ((rc = hpxcatentfind(cat, key, at)) != 0) return hpxcatunlock(cat, rc);
  return 0;
}

}  // namespace

hs_rc_t hpxcatdiropen(hpxcat_t *cat, const char *sel8, hpxcatdir_t **out) {
  *out = nullptr;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  auto *d = static_cast<hpxcatdir_t *>(mcnalloc(sizeof(hpxcatdir_t)));
  if (d == nullptr) return HPX_RC_NOMEM;
  std::memset(d, 0, sizeof *d);
  d->cat = cat;
  d->mode = sel8 != nullptr && std::memcmp(sel8, "ALL     ", 8) == 0 ? -1 : -2;
  if (hs_rc_t rc = hpxcatload(cat, d); rc != 0) {
    freedir(d);
    return rc;
  }
  *out = d;
  return 0;
}

hs_rc_t hpxcatdirnext(hpxcatdir_t *d, hpxcatrow_t *row) {
  if (hs_rc_t rc = hpxcatlevel(d->cat); rc != 0) return rc;
  std::memset(row->name, ' ', 32);
  row->blank = ' ';
  for (;;) {
    if (d->aliasphase == 0) ++d->pos;
    if (d->pos >= d->count) {
      d->pos = d->count;
      return HPX_RC_LISTDONE;
    }
    const char *s = d->recs + static_cast<size_t>(d->pos) * HPDE_CATSLOT;
    const bool alias = d->aliasphase == 1;
    const bool skip = d->mode == -1 && (hpdecatget(s + (alias ? HPDE_CS_AFLAGS : HPDE_CS_FLAGS)) & 0x10) != 0;
    if (!skip) {
      std::memcpy(row->type, s + HPDE_CS_TYPE, 8);
      std::memcpy(row->name, s + (alias ? HPDE_CS_ALIAS : HPDE_CS_NAME), alias ? 8 : 32);
      row->namelen = static_cast<int16_t>(mcblen(row->name, 32));
    }
    d->aliasphase = !alias && hpdecathasalias(s) ? 1 : 0;
    if (!skip) return 0;
  }
}

hs_rc_t hpxcatdirrefresh(hpxcatdir_t *d, int32_t *out, void *, void *) {
  if (hs_rc_t rc = hpxcatlevel(d->cat); rc != 0) return rc;
  if (hs_rc_t rc = hpxcatload(d->cat, d); rc != 0) return rc;
  if (out != nullptr) *out = 1;
  return 0;
}

hs_rc_t hpdecatdirtell(hpxcatdir_t *d, hpxcatlpos_t *p) {
  if (hs_rc_t rc = hpxcatlevel(d->cat); rc != 0) return rc;
  p->marker = '0';
  p->pos = d->pos;
  p->aliasphase = d->aliasphase;
  return 0;
}

hs_rc_t hpdecatdirseek(hpxcatdir_t *d, const hpxcatlpos_t *p) {
  if (hs_rc_t rc = hpxcatlevel(d->cat); rc != 0) return rc;
  if (p->marker == ' ') {
    d->pos = -1;
    d->aliasphase = 0;
  } else {
    // A saved row of another load is kept within this one.
    d->pos = std::clamp(p->pos, -1, d->count);
    d->aliasphase = p->aliasphase == 1 && d->pos >= 0 && d->pos < d->count ? 1 : 0;
  }
  return 0;
}

hs_rc_t hpxcatdirclose(hpxcatdir_t *d) {
  if (d == nullptr) return 0;
  if (hs_rc_t rc = hpxcatlevel(d->cat); rc != 0) return rc;
  freedir(d);
  return 0;
}

hs_rc_t hpxcatentexis(hpxcatdesc_t *desc) {
  hpxcat_t *cat = desc->cat;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  char key[40];
  hpxcatdesckey(desc, key);
  hs_rc_t rc = 0;
  if (hpxcatsearch(cat, key, &rc) != nullptr) return 0;
  if (rc != 0) return rc;
  hstmsgargs(4, key + 8, 32, desc->host, 8, cat->key, 8, cat->name, 8);
  return HPX_RC_NOENTRY;
}

hs_rc_t hpxcatentdel(hpxcatdesc_t *desc, void *, int32_t options) {
  hpxcat_t *cat = desc->cat;
  int32_t at = 0;
  hs_rc_t rc = lockedfind(desc, &at);
  if (rc != 0) return rc;
  char *s = cat->cur;
  if ((options & 1) != 0 && (rc = dropcontent(cat, s + HPDE_CS_TYPE, s + HPDE_CS_NAME)) != 0)
    return hpxcatunlock(cat, rc);
  const int32_t refs = hpdecatget(s + HPDE_CS_REFS) - 1;
  if (refs <= 0) {
    hpxcatfreeslot(s);
  } else {
    hpdecatput(s + HPDE_CS_REFS, refs);
    std::memset(s + HPDE_CS_ALIAS, ' ', 8);
  }
  rc = hpxcatwriteat(cat, at, s, HPDE_CATSLOT);
  if (rc == 0) rc = hpxcatbump(cat, 0, -1, 1);
  return hpxcatunlock(cat, rc);
}

hs_rc_t hpxcatentren(hpxcatdesc_t *od, hpxcatdesc_t *nd) {
  hpxcat_t *cat = od->cat;
  char oldkey[40], newkey[40];
  hpxcatdesckey(od, oldkey);
  hpxcatdesckey(nd, newkey);
  nd->cat = cat;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  hs_rc_t rc = hpxcatlock(cat);
  if (rc != 0) return rc;
  int32_t at = 0;
  if ((rc = hpxcatentfind(cat, oldkey, &at)) != 0) return hpxcatunlock(cat, rc);
  char s[HPDE_CATSLOT];
  std::memcpy(s, cat->cur, HPDE_CATSLOT);
  char ownkey[40];
  std::memcpy(ownkey, s + HPDE_CS_TYPE, 40);
  char alias[8];
  std::memcpy(alias, s + HPDE_CS_ALIAS, 8);
  const bool aliasisnew = std::memcmp(alias, newkey + 8, 8) == 0 && hpdecathasalias(s);
  const bool sametype = std::memcmp(s + HPDE_CS_TYPE, newkey, 8) == 0;
  // A new name that another entry carries would leave two entries of one key: refused.
  if (const char *other = hpdecatsearch(cat->dir->recs, cat->dir->count, newkey, false);
      other != nullptr && hpdecatget(other + HPDE_CS_POS) != at) {
    hstmsgargs(1, "The new entry name is in use.", 29);
    return hpxcatunlock(cat, HPX_RC_FAILED);
  }
  if (aliasisnew && sametype) {
    // Renamed to its own alias: the alias goes first.
    hpdecatput(s + HPDE_CS_REFS, hpdecatget(s + HPDE_CS_REFS) - 1);
    std::memset(s + HPDE_CS_ALIAS, ' ', 8);
    rc = hpxcatwriteat(cat, at, s, HPDE_CATSLOT);
    if (rc == 0) rc = hpxcatbump(cat, 0, -1, 1);
    if (rc != 0) return hpxcatunlock(cat, rc);
  }
  const bool moves = std::memcmp(ownkey, newkey, 40) != 0;
  if (moves && (rc = copycontent(cat, ownkey, newkey)) != 0) return hpxcatunlock(cat, rc);
  std::memcpy(s + HPDE_CS_TYPE, newkey, 40);
  hpdecatput(s + HPDE_CS_NAMELEN, static_cast<int32_t>(std::max<int64_t>(mcblen(newkey + 8, 32), 1)));
  std::memset(s + HPDE_CS_ALIAS, ' ', 8);
  hpdecatput(s + HPDE_CS_REFS, 1);
  if (aliasisnew && !sametype) {
    // The old name becomes the alias.
    fillalias(s, ownkey + 8);
  }
  rc = hpxcatwriteat(cat, at, s, HPDE_CATSLOT);
  if (rc == 0) rc = hpxcatbump(cat, 0, 0, 1);
  if (rc != 0) {
    // The directory still names the old content: the copy goes again.
    if (moves) (void)dropcontent(cat, newkey, newkey + 8);
    return hpxcatunlock(cat, rc);
  }
  if (aliasisnew && !sametype) tellopen(cat, s);
  if (moves) rc = dropcontent(cat, ownkey, ownkey + 8);
  return hpxcatunlock(cat, rc);
}

hs_rc_t hpxcatalias(hpxcatdesc_t *desc, const char *alias8) {
  hpxcat_t *cat = desc->cat;
  int32_t at = 0;
  hs_rc_t rc = lockedfind(desc, &at);
  if (rc != 0) return rc;
  fillalias(cat->cur, alias8);
  rc = hpxcatwriteat(cat, at, cat->cur, HPDE_CATSLOT);
  if (rc == 0) {
    tellopen(cat, cat->cur);
    rc = hpxcatbump(cat, 0, 0, 1);
  }
  return hpxcatunlock(cat, rc);
}

hs_rc_t hpxcatentpartner(hpxcatdesc_t *desc, char *out8) {
  hpxcat_t *cat = desc->cat;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  char key[40];
  hpxcatdesckey(desc, key);
  if (hs_rc_t rc = hpxcatentfind(cat, key, nullptr); rc != 0) return rc;
  const char *s = cat->cur;
  if (std::memcmp(key + 8, s + HPDE_CS_ALIAS, 8) != 0) std::memcpy(out8, s + HPDE_CS_ALIAS, 8);
  else std::memcpy(out8, s + HPDE_CS_NAME, 8);
  return 0;
}
