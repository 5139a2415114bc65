// Catalog entries: each is a utility file of the catalog directory (its content) and a slot of the catalog
// file. The open finds or creates the slot, the records of the content are written and read by their
// 16-byte headers, and the close writes the slot back with the counters the handle kept.
#include "hpxcatent.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hpxce.h"
#include "hpxlib.h"
#include "hstserv.h"
#include "mcnctx.h"
#include "mcutil.h"

namespace {

constexpr hs_rc_t HPX_RC_HELD = hs_rc(0x8001F835);  // the utility file is held by another user

// Walks the links rather than the entries, so the head needs no case of its own. An entry that is
// not on its catalog's list leaves the list as it was.
void unlinkent(hpxcatent_t *e) {
  for (hpxcatent_t **p = &e->cat->entries; *p != nullptr; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      return;
    }
  }
}

void freeent(hpxcatent_t *e) {
  // Unlinking reads e->cat and e->next, so it has to come before the handle is freed. The content
  // file is not closed here; callers do that first.
  unlinkent(e);
  mcnfree(e->scratch);
  mcnfree(e);
}

// The two inserts of a content message: the entry name (2-byte length, 32 characters), then its type.
void contentargs(const hpxcatent_t *e) {
  static thread_local char name[34];
  const auto nl = static_cast<int16_t>(mcblen(e->rec + HPDE_CS_NAME, 32));
  std::memcpy(name, &nl, 2);
  std::memcpy(name + 2, e->rec + HPDE_CS_NAME, 32);
  hstmsgargs(2, name, 34, e->rec + HPDE_CS_TYPE, 8);
}

// A record header at the content position: 1 whole, 0 at the end of the content, or a failure.
hs_rc_t readhdr(hpxcatent_t *e, int32_t h[4]) {
  // The answers 1 and 0 leave the negative values for failures, which is why callers test rc < 0
  // before they look at the header words.
  int32_t n = 16;
  const hs_rc_t rc = hpxcered(e->file, h, &n);
  if (rc == HPX_RC_CEEOF) return 0;
  if (rc != 0) return rc;
  return 1;
}

// Whether the content file should go at a discarding close: only a file this open made (its slot is new)
// or the temporary file of a replacing open; never an existing entry's content.
int32_t dropcontent(const hpxcatent_t *e) { return e->created != 0 || (e->openflags & 0xf) == 2 ? 1 : 0; }

// Hands the inserts over and returns the status in one step, so a caller can return its result
// directly. Only the first 8 characters of the name are passed.
hs_rc_t readonlyargs(const hpxcat_t *cat, const char *key40) {
  hstmsgargs(4, key40 + 8, 8, key40, 8, cat->key, 8, cat->name, 8);
  return HPX_RC_CATREAD;
}

// The length comes from a slot or from the host and then sizes a copy in a 256-byte field: 300
// becomes 256 and -5 becomes 0.
int16_t clampdesc(int16_t n) { return static_cast<int16_t>(std::clamp<int>(n, 0, 256)); }

// The first free slot of the directory just loaded, or -1: the first slot of the header's count that no
// in-use copy of the cache names.
int32_t freeslot(const hpxcat_t *cat) {
  // Relies on hdr and the cache coming from the same load. With a count of 3 and in-use copies at
  // indices 0 and 2, the answer is HPDE_CATHDR + 1 * HPDE_CATSLOT.
  const int32_t slots = hpdecatget(cat->hdr + HPDE_CH_SLOTS);
  const hpxcatdir_t *d = cat->dir;
  // A negative count in the header would turn into a huge size_t; it is taken as no slots.
  std::vector<bool> used(static_cast<size_t>(std::max(slots, 0)));
  for (int32_t i = 0; i < d->count; ++i) {
    const int32_t k = (hpdecatget(d->recs + static_cast<size_t>(i) * HPDE_CATSLOT + HPDE_CS_POS) - HPDE_CATHDR) /
                      HPDE_CATSLOT;
    // An offset outside the header's count is passed over, because marking it would write past the
    // vector.
    if (k >= 0 && k < slots) used[static_cast<size_t>(k)] = true;
  }
  for (int32_t k = 0; k < slots; ++k)
    if (!used[static_cast<size_t>(k)]) return HPDE_CATHDR + k * HPDE_CATSLOT;
  return -1;
}

// A new entry's slot written under the catalog lock: in the first free slot, or at the end with 20 free
// slots after it. Another client that made the entry since the open's search wins: its slot is taken.
hs_rc_t placeslot(hpxcatent_t *e, const char *key40, bool *madehere) {
  hpxcat_t *cat = e->cat;
  *madehere = false;
  hs_rc_t rc = hpxcatlock(cat);
  if (rc != 0) return rc;
  // Without locking, the directory loaded by the open's own search is used as it stands.
  if (cat->locking != 0) {
    // Under the lock the directory is read again: it is what the slot is chosen from.
    const char *now = hpxcatsearch(cat, key40, &rc);
    // The search also answers for an alias, so the full name is compared: an entry that merely has
    // this name as its alias is not the same entry.
    if (rc == 0 && now != nullptr && std::memcmp(now + HPDE_CS_NAME, key40 + 8, 32) == 0) {
      // madehere stays false on this path, so created stays 0 and a discarding close will not free
      // a slot that another client made.
      e->pos = hpdecatget(now + HPDE_CS_POS);
      return hpxcatunlock(cat, 0);
    }
  }
  int32_t at = rc == 0 ? freeslot(cat) : -1;
  int32_t grew = 0;
  if (rc == 0 && at < 0) {
    // The position just behind the last counted slot. With a count of 40 the new entry becomes
    // index 40, the 20 free slots become 41 to 60, and the count rises by 21 to 61.
    at = HPDE_CATHDR + hpdecatget(cat->hdr + HPDE_CH_SLOTS) * HPDE_CATSLOT;
    static thread_local char more[HPDE_CATGROW * HPDE_CATSLOT];
    for (int32_t i = 0; i < HPDE_CATGROW; ++i) hpxcatfreeslot(more + static_cast<size_t>(i) * HPDE_CATSLOT);
    // The free slots, then the entry's slot, are written before the header is changed. If one of
    // these writes fails, the header's count still ends before the new area.
    rc = hpxcatwriteat(cat, at + HPDE_CATSLOT, more, sizeof more);
    grew = HPDE_CATGROW + 1;
  }
  if (rc == 0) rc = hpxcatwriteat(cat, at, e->rec, HPDE_CATSLOT);
  // No reread is asked for: the header that came with the last directory load is the one changed.
  // One name and one change are counted, and slots only when the file grew.
  if (rc == 0) rc = hpxcatbump(cat, grew, 1, 1);
  rc = hpxcatunlock(cat, rc);
  if (rc == 0) {
    // The handle learns its offset only after the slot, the header and the unlock have all
    // succeeded.
    e->pos = at;
    *madehere = true;
  }
  return rc;
}

// The slot from the descriptor (a new entry, or one an update opens afresh).
void initslot(char *s, const hpxcatdesc_t *d, const char *key40, int32_t namelen) {
  // Fields not set here keep what rec held: zeros for a new entry, the old slot's values for an
  // existing one that is opened afresh.
  std::memset(s + HPDE_CS_BLANK, ' ', 8);
  std::memcpy(s + HPDE_CS_ATTR, d->attr, 18);
  std::memset(s + HPDE_CS_ADESC, ' ', HPDE_CS_AFLAGS - HPDE_CS_ADESC);
  std::memset(s + HPDE_CS_ADESCLEN, 0, 2);
  std::memcpy(s + HPDE_CS_TYPE, key40, 40);
  hpdecatput(s + HPDE_CS_NAMELEN, namelen);
  const int16_t dl = clampdesc(d->desclen);
  std::memcpy(s + HPDE_CS_DESCLEN, &dl, 2);
  // The blanks go in first because the copy covers just the stated length; a 5-character
  // description leaves 251 blanks behind it.
  std::memset(s + HPDE_CS_DESC, ' ', 256);
  std::memcpy(s + HPDE_CS_DESC, d->desc, static_cast<size_t>(dl));
  hpdecatput(s + HPDE_CS_FLAGS, d->flags);
  hpdecatput(s + HPDE_CS_USER, d->user);
  std::memset(s + HPDE_CS_ALIAS, ' ', 8);
  // One reference stands for the name alone and goes with the blanked alias. An added alias makes
  // it 2, and the delete counts down from this value to decide whether the slot becomes free.
  hpdecatput(s + HPDE_CS_REFS, 1);
  // One clock reading serves both times, so a fresh slot has equal creation and change times.
  const double t = hstnow();
  std::memcpy(s + HPDE_CS_CREATED, &t, 8);
  std::memcpy(s + HPDE_CS_MODIFIED, &t, 8);
  // The write keeps a running maximum in this field, so afresh it has to start from 0.
  hpdecatput(s + HPDE_CS_LONGEST, 0);
  hpdecatput(s + HPDE_CS_VALID, 1);
}

}  // namespace

// Builds the key that searches and slots share: 8 bytes of type, then the name padded to 32. A
// name length of 3 gives 29 blanks, one of 40 is cut to 32, and a negative one gives a blank name.
void hpxcatdesckey(const hpxcatdesc_t *d, char *key40) {
  std::memcpy(key40, d->type, 8);
  std::memset(key40 + 8, ' ', 32);
  std::memcpy(key40 + 8, d->name, static_cast<size_t>(std::clamp<int>(d->namelen, 0, 32)));
}

// Lets a handle go without touching the directory: the file is closed without the delete option
// and the counters kept in rec are not written back.
void hpxcatentdrop(hpxcatent_t *e) {
  if (e->file != nullptr) hpxceclose(e->file, 0);
  freeent(e);
}

hs_rc_t hpxcatentopen(hpxcatdesc_t *d, hpxcatent_t **out) {
  *out = nullptr;
  hpxcat_t *cat = d != nullptr ? d->cat : nullptr;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  char key[40];
  hpxcatdesckey(d, key);
  int32_t namelen = std::clamp<int>(d->namelen, 0, 32);
  int32_t at = 0;
  hs_rc_t rc = hpxcatentfind(cat, key, &at);
  // A missing entry is no failure yet, since the modes other than input go on to create it.
  if (rc != 0 && rc != HPX_RC_NOENTRY) return rc;
  const bool found = rc == 0;
  if (found && std::memcmp(cat->cur + HPDE_CS_NAME, key + 8, 32) != 0) {
    // Found by its alias: the content is the entry's own name's.
    std::memcpy(key + 8, cat->cur + HPDE_CS_NAME, 32);
    // The length must follow the key, which now holds the entry's own name instead of the alias;
    // it is at least 1.
    namelen = static_cast<int32_t>(std::max<int64_t>(mcblen(key + 8, 32), 1));
  }
  // The code picks how the content file is opened and init whether the slot is filled from the
  // descriptor. Input gives 1 and no init, mode 8 gives 8 and init for a missing entry only, and
  // other modes give 2 and init even for an existing entry.
  int32_t code = 2;
  bool init = true;
  // Input is settled before the read-only test, so a catalog opened for input still serves reads.
  if (d->mode == 1) {
    if (!found) return rc;
    code = 1;
    init = false;
  } else if (cat->readonly != 0) {
    return readonlyargs(cat, key);
  } else if (d->mode == 8) {
    code = 8;
    init = !found;
  }
  auto *e = static_cast<hpxcatent_t *>(mcnalloc(sizeof(hpxcatent_t)));
  if (e == nullptr) return HPX_RC_NOMEM;
  // The zeros matter: scratch, scratchsize and created are used later without being set first.
  std::memset(e, 0, sizeof *e);
  e->cat = cat;
  // The code stays in the low four bits, where dropcontent looks for 2 to recognize a replacing
  // open.
  e->openflags = code | 0x4000000;
  hpxcerec_t r{};
  std::memcpy(r.libref, "CAT00001", 8);
  r.lib = cat->catlib;
  r.namelen = static_cast<int16_t>(namelen);
  std::memcpy(r.name, key + 8, 32);
  std::memcpy(r.type, key, 8);
  r.flags = static_cast<uint32_t>(e->openflags);
  // The handle joins the catalog's list only after this succeeds, so a failure frees it without
  // unlinking.
  if ((rc = hpxceopn(cat->hostlib, &e->file, &r)) != 0) {
    mcnfree(e);
    return rc == HPX_RC_HELD ? HPX_RC_ENTBUSY : rc;
  }
  e->next = cat->entries;
  cat->entries = e;
  auto fail = [&](hs_rc_t status) {
    hpxceclose(e->file, dropcontent(e));
    freeent(e);
    return status;
  };
  // cur belongs to the whole catalog and the next find overwrites it, so the handle takes its own
  // copy. It must be taken before initslot, which resets just part of it.
  if (found) {
    std::memcpy(e->rec, cat->cur, HPDE_CATSLOT);
    e->pos = hpdecatget(cat->cur + HPDE_CS_POS);
  }
  if (init) initslot(e->rec, d, key, namelen);
  // The host gets the slot's values back in its descriptor. For an existing entry nothing is
  // written to the directory here; changes in rec wait for the close or for an hpxcatentset on
  // this handle.
  if (found) {
    const char *s = e->rec;
    d->longest = hpdecatget(s + HPDE_CS_LONGEST);
    d->flags = hpdecatget(s + HPDE_CS_FLAGS);
    std::memcpy(&d->created, s + HPDE_CS_CREATED, 8);
    std::memcpy(&d->modified, s + HPDE_CS_MODIFIED, 8);
    std::memcpy(&d->desclen, s + HPDE_CS_DESCLEN, 2);
    d->desclen = clampdesc(d->desclen);
    std::memcpy(d->desc, s + HPDE_CS_DESC, 256);
    d->attr[0] = s[HPDE_CS_ATTR];
  } else {
    bool madehere = false;
    // rec is already filled at this point: a missing entry either returned above for input or had
    // init set.
    if ((rc = placeslot(e, key, &madehere)) != 0) return fail(rc);
    e->created = madehere ? 1 : 0;
  }
  if (hpdecatget(e->rec + HPDE_CS_VALID) != 1) return fail(HPX_RC_FAILED);
  *out = e;
  return 0;
}

// After the level test has passed the handle is gone whatever the result, so a caller must not use
// it again even when a failure comes back.
hs_rc_t hpxcatentclose(hpxcatent_t *e, int32_t discard) {
  if (e == nullptr) return 0;
  hpxcat_t *cat = e->cat;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  if (discard != 0 && e->created == 0) {
    // An entry that was there before keeps its content: only a replacing open's new file goes.
    const hs_rc_t rc = hpxceclose(e->file, dropcontent(e));
    freeent(e);
    return rc;
  }
  // A discard that gets here is of an entry this open created, so the delete option cannot reach
  // older content.
  hs_rc_t rc = hpxceclose(e->file, discard != 0 ? 1 : 0);
  e->file = nullptr;
  if (cat->readonly == 0) {
    hs_rc_t r = hpxcatlock(cat);
    int32_t at = 0;
    // The slot is found again by type and name under the lock, and the fresh offset is used
    // instead of the one remembered at the open.
    if (r == 0) r = hpxcatentfind(cat, e->rec + HPDE_CS_TYPE, &at);
    if (r == 0) {
      if (discard != 0) {
        hpxcatfreeslot(e->rec);
      } else {
        hpdecatput(e->rec + HPDE_CS_FLAG, 0);
        const double t = hstnow();
        std::memcpy(e->rec + HPDE_CS_MODIFIED, &t, 8);
        std::memcpy(e->rec + HPDE_CS_AMODIFIED, &t, 8);
      }
      // The whole of rec replaces the slot. That is why tellopen copies a newly added alias into
      // an open entry's rec: otherwise this write would put the old alias fields back.
      r = hpxcatwriteat(cat, at, e->rec, HPDE_CATSLOT);
      // A discarded new entry's name is no longer in use.
      if (r == 0) r = hpxcatbump(cat, 0, discard != 0 ? -1 : 0, 1);
    }
    r = hpxcatunlock(cat, r);
    // A failure of the file's close outranks one from the directory update.
    if (rc == 0) rc = r;
  }
  freeent(e);
  return rc;
}

// Each record is a 16-byte header (length, a, b, c) followed by its data. A position before the
// end of the file means a replacement, a position at the end an addition. The counters change only
// in rec.
hs_rc_t hpxcatentwrite(hpxcatent_t *e, hpxcatrr_t *rr) {
  if (hs_rc_t rc = hpxcatlevel(e->cat); rc != 0) return rc;
  if (rr->len < 0 || (rr->len > 0 && rr->data == nullptr)) return HPX_RC_FAILED;
  hpxce_t *f = e->file;
  int32_t h[4] = {rr->len, rr->a, rr->b, rr->c};
  double p = 0;
  hpxcetell2(f, &p);
  hs_rc_t rc = 0;
  if (p < f->size) {
    // A record in place: only one of the same length is replaced.
    e->lastpos = static_cast<int32_t>(p);
    int32_t old[4];
    rc = readhdr(e, old);
    if (rc < 0) return rc;
    if (rc == 0) {
      contentargs(e);
      return HPX_RC_ENTEND;
    }
    // Another length would shift the next header. An 80-byte record takes 96 bytes from its header
    // on, and 60 new bytes would leave 20 old ones where the next header is expected.
    if (old[0] != rr->len) {
      contentargs(e);
      return HPX_RC_RECLEN;
    }
    // Reading the old header moved the position by 16 bytes; the new record has to start on that
    // header.
    hpxceseek2(f, p);
  }
  int32_t n = 16;
  if ((rc = hpxcewrite(f, h, &n)) != 0) return rc;
  n = rr->len;
  // A record of length 0 is its header alone.
  if (n > 0 && (rc = hpxcewrite(f, rr->data, &n)) != 0) return rc;
  char *s = e->rec;
  hpdecatput(s + HPDE_CS_LONGEST, std::max(hpdecatget(s + HPDE_CS_LONGEST), rr->len));
  // Replacements count as writes too, whereas the longest length never shrinks: 80 followed by 50
  // stays 80.
  hpdecatput(s + HPDE_CS_WRITES, hpdecatget(s + HPDE_CS_WRITES) + 1);
  hpdecatput(s + HPDE_CS_SIZE, static_cast<int32_t>(f->size));
  return 0;
}

// The mode bits are tested in the order 1, 8, then 2 and 4; with none of them set, the record at
// the position is read whole.
hs_rc_t hpxcatentread(hpxcatent_t *e, hpxcatrr_t *rr) {
  if (hs_rc_t rc = hpxcatlevel(e->cat); rc != 0) return rc;
  hpxce_t *f = e->file;
  // Skipping reads each record into the scratch buffer. The caller gets the three header words of
  // the last one passed and a length of 0, with its own buffer untouched.
  if ((rr->mode & 1) != 0) {
    rr->mode &= ~1;
    const int32_t skips = rr->skip;
    for (int32_t i = 0; i < skips; ++i) {
      // At least 1 byte, so that a buffer is had even when the slot's longest length is 0.
      const int32_t longest = std::max(hpdecatget(e->rec + HPDE_CS_LONGEST), 1);
      if (e->scratchsize < longest) {
        auto *b = static_cast<char *>(mcnalloc(static_cast<size_t>(longest)));
        if (b == nullptr) return HPX_RC_NOMEM;
        // The old buffer goes only once the new one is there; a failed allocation leaves the
        // handle with a usable scratch.
        mcnfree(e->scratch);
        e->scratch = b;
        e->scratchsize = longest;
      }
      hpxcatrr_t one = *rr;
      one.data = e->scratch;
      one.len = e->scratchsize;
      // Mode 0 makes the inner call a plain read, so the recursion is one level deep.
      one.mode = 0;
      if (hs_rc_t rc = hpxcatentread(e, &one); rc != 0) return rc;
      rr->a = one.a;
      rr->b = one.b;
      rr->c = one.c;
      rr->len = 0;
    }
    return 0;
  }
  double p = 0;
  hpxcetell2(f, &p);
  int32_t h[4];
  hs_rc_t rc = readhdr(e, h);
  if (rc < 0) return rc;
  if (rc == 1 && h[0] < 0) {
    contentargs(e);
    return HPX_RC_FAILED;  // a damaged record header
  }
  if ((rr->mode & 8) != 0) {
    if (rc == 0) return HPX_RC_ENTEND;
    rr->len = h[0];
    rr->a = static_cast<uint16_t>(h[1]);
    rr->b = static_cast<uint16_t>(h[2]);
    rr->c = h[3];
    return 0;
  }
  // The key is compared with the header's second word. For records with the words 5, 5, 7, mode 4
  // with key 5 and mode 2 with key 7 both stop on the third.
  if ((rr->mode & 6) != 0) {
    const bool same = (rr->mode & 4) != 0;  // mode 4 passes records of the key, mode 2 the others
    while (rc == 1 && ((h[1] == rr->key) == same)) {
      // p stays on the header of the record being looked at, and the step covers header and data:
      // 24 bytes of data put the next header 40 bytes on.
      p += 16.0 + h[0];
      hpxceseek2(f, p);
      if ((rc = readhdr(e, h)) < 0) return rc;
      if (rc == 1 && h[0] < 0) return HPX_RC_FAILED;
    }
    if (rc == 0) return HPX_RC_ENTEND;
    rr->a = static_cast<uint16_t>(h[1]);
    rr->b = static_cast<uint16_t>(h[2]);
    rr->c = h[3];
    // Back to the header of the record that stopped the search, so the next plain read returns it
    // whole.
    hpxceseek2(f, p);
    return HPX_RC_KEYSTOP;
  }
  if (rc == 0) {
    contentargs(e);
    return HPX_RC_ENTEND;
  }
  // A record longer than the caller's buffer is never copied past it.
  if (h[0] > rr->len) return HPX_RC_RECLONG;
  int32_t n = h[0];
  if (n > 0 && (rc = hpxcered(f, rr->data, &n)) != 0) {
    if (rc != HPX_RC_CEEOF) return rc;
    contentargs(e);
    return HPX_RC_ENTEND;
  }
  rr->len = h[0];
  rr->a = static_cast<uint16_t>(h[1]);
  rr->b = static_cast<uint16_t>(h[2]);
  rr->c = h[3];
  return 0;
}

hs_rc_t hpxcatenttell(hpxcatent_t *e, hpxcatpos_t *pos) {
  if (hs_rc_t rc = hpxcatlevel(e->cat); rc != 0) return rc;
  pos->marker = '0';
  hpxcetell(e->file, &pos->pos);
  return 0;
}

hs_rc_t hpxcatentseek(hpxcatent_t *e, const hpxcatpos_t *pos, int32_t where) {
  if (hs_rc_t rc = hpxcatlevel(e->cat); rc != 0) return rc;
  // A given position outranks `where`, and its marker is not looked at. With neither a position
  // nor a `where` of 1 or 2, the position stays.
  if (pos != nullptr) hpxceseek(e->file, pos->pos);
  else if (where == 1) hpxceseek(e->file, 0);
  else if (where == 2) hpxceseek(e->file, -1);
  return 0;
}

// The answer comes from the directory slot, not from the content file, so what an open handle has
// written since is not counted until its slot is written back.
hs_rc_t hpxcatentsize(hpxcatdesc_t *d, void *size24) {
  hpxcat_t *cat = d != nullptr ? d->cat : nullptr;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  char key[40];
  hpxcatdesckey(d, key);
  hs_rc_t rc = hpxcatlock(cat);
  if (rc == 0) rc = hpxcatentfind(cat, key, nullptr);
  rc = hpxcatunlock(cat, rc);
  if (rc != 0) return rc;
  auto *o = static_cast<char *>(size24);
  std::memset(o, 0, 24);
  // The size sits at offset 12 of an otherwise zero 24-byte area, the same form as information
  // kind 14.
  std::memcpy(o + 12, cat->cur + HPDE_CS_SIZE, 4);
  return 0;
}

namespace {

// The slot that an information or change slot works on: the open entry's, else the one the descriptor
// names (found under the catalog lock). *alias when the descriptor names it by its alias.
struct target {
  char *rec = nullptr;
  int32_t at = 0;
  bool alias = false;
  bool locked = false;
};

// An open entry is answered from its own rec without a lock. In the other case a failed find
// returns with the lock still held, and the caller must release it by looking at `locked`.
hs_rc_t locate(hpxcatdesc_t *d, hpxcatent_t *e, target *t, hpxcat_t **catp) {
  if (e != nullptr) {
    *catp = e->cat;
    if (hs_rc_t rc = hpxcatlevel(e->cat); rc != 0) return rc;
    t->rec = e->rec;
    t->at = e->pos;
    return 0;
  }
  hpxcat_t *cat = d != nullptr ? d->cat : nullptr;
  *catp = cat;
  if (hs_rc_t rc = hpxcatlevel(cat); rc != 0) return rc;
  char key[40];
  hpxcatdesckey(d, key);
  hs_rc_t rc = hpxcatlock(cat);
  if (rc != 0) return rc;
  // Set before the search, so that the caller also unlocks when the name is not found.
  t->locked = true;
  if ((rc = hpxcatentfind(cat, key, &t->at)) != 0) return rc;
  // Points into the catalog's shared cur, so it is good only until the next find on this catalog.
  t->rec = cat->cur;
  // An alias has 8 characters, so 8 are compared. The entry's own name is ruled out first and wins
  // when both would match.
  t->alias = std::memcmp(cat->cur + HPDE_CS_NAME, key + 8, 32) != 0 &&
             std::memcmp(cat->cur + HPDE_CS_ALIAS, key + 8, 8) == 0;
  return 0;
}

void putname(char *o, const char *s, bool alias) {
  // An alias is reported with its full 8 characters, trailing blanks included; a name has its
  // stored length, held within the 32-byte field.
  const int16_t nl = alias ? 8 : static_cast<int16_t>(std::clamp(hpdecatget(s + HPDE_CS_NAMELEN), 0, 32));
  std::memcpy(o + 8, &nl, 2);
  std::memset(o + 10, ' ', 32);
  std::memcpy(o + 10, s + (alias ? HPDE_CS_ALIAS : HPDE_CS_NAME), alias ? 8 : 32);
  std::memcpy(o + 42, s + HPDE_CS_TYPE, 8);
}

hs_rc_t info(const target &t, int32_t kind, char *o) {
  const char *s = t.rec;
  const bool al = t.alias;
  switch (kind) {
    case 1:
    case 16: {
      // Clears offsets 8 to 399; the first 8 bytes stay as the caller had them.
      if (!al) std::memset(o + 8, 0, 392);
      putname(o, s, al);
      std::memcpy(o + 64, s + HPDE_CS_CREATED, 8);
      std::memcpy(o + 72, s + (al ? HPDE_CS_AMODIFIED : HPDE_CS_MODIFIED), 8);
      std::memcpy(o + 80, s + (al ? HPDE_CS_AFLAGS : HPDE_CS_FLAGS), 4);
      std::memcpy(o + 84, s + HPDE_CS_WRITES, 4);
      std::memcpy(o + 88, s + HPDE_CS_SIZE, 4);
      std::memcpy(o + 92, s + HPDE_CS_LONGEST, 4);
      const auto user = static_cast<int16_t>(hpdecatget(s + HPDE_CS_USER));
      std::memcpy(o + 96, &user, 2);
      std::memset(o + 98, 0, 4);
      std::memcpy(o + 102, s + (al ? HPDE_CS_AATTR : HPDE_CS_ATTR), 18);
      int16_t dl = 0;
      std::memcpy(&dl, s + (al ? HPDE_CS_ADESCLEN : HPDE_CS_DESCLEN), 2);
      dl = clampdesc(dl);
      std::memcpy(o + 124, &dl, 2);
      std::memcpy(o + 126, s + (al ? HPDE_CS_ADESC : HPDE_CS_DESC), 256);
      return 0;
    }
    case 2:
    case 12:
      std::memcpy(o, s + HPDE_CS_LONGEST, 4);
      return 0;
    case 3:
      std::memcpy(o, s + (al ? HPDE_CS_AFLAGS : HPDE_CS_FLAGS), 4);
      return 0;
    case 5:
      // 258 bytes are the 2-byte length and the 256-byte text in one copy, which needs the two
      // fields to be adjacent in the slot.
      std::memcpy(o, s + HPDE_CS_DESCLEN, 258);
      return 0;
    case 6:
      std::memcpy(o, s + (al ? HPDE_CS_AATTR : HPDE_CS_ATTR), 18);
      return 0;
    case 7: {
      const auto v = static_cast<int16_t>(hpdecatget(s + (al ? HPDE_CS_AUSER : HPDE_CS_USER)));
      std::memcpy(o, &v, 2);
      return 0;
    }
    case 8:
      std::memset(o + 8, 0, 56);
      putname(o, s, al);
      return 0;
    case 9:
      std::memcpy(o, s + HPDE_CS_CREATED, 8);
      return 0;
    case 10:
      std::memcpy(o, s + HPDE_CS_MODIFIED, 8);
      return 0;
    case 11:
      std::memcpy(o, s + HPDE_CS_WRITES, 4);
      return 0;
    case 14:
      std::memset(o, 0, 24);
      std::memcpy(o + 12, s + HPDE_CS_SIZE, 4);
      return 0;
    default:
      return HPX_RC_NOTSERVED;
  }
}

// Moves just the 0x10 bit, the one an "ALL" listing tests to leave a row out. A flag word of
// 0x1001 given 0x30 becomes 0x1011: the 0x20 is ignored and the 0x1000 survives.
void sethidden(char *flagword, const char *from) {
  int32_t v = 0;
  std::memcpy(&v, from, 4);
  hpdecatput(flagword, (hpdecatget(flagword) & ~0x10) | (v & 0x10));
}

// Edits the slot copy in memory only; hpxcatentset writes it. A name reached by its alias changes
// the alias fields, except for the creation time, which both share.
void change(const target &t, int32_t kind, const char *a) {
  char *s = t.rec;
  const bool al = t.alias;
  // Takes a 2-byte length with the text right behind it, the form found at offset 124 of the kind
  // 1 area and at the start of the kind 5 area.
  auto setdesc = [&](const char *len2) {
    int16_t dl = 0;
    std::memcpy(&dl, len2, 2);
    dl = clampdesc(dl);
    std::memcpy(s + (al ? HPDE_CS_ADESCLEN : HPDE_CS_DESCLEN), &dl, 2);
    std::memset(s + (al ? HPDE_CS_ADESC : HPDE_CS_DESC), ' ', 256);
    std::memcpy(s + (al ? HPDE_CS_ADESC : HPDE_CS_DESC), len2 + 2, static_cast<size_t>(dl));
  };
  switch (kind) {
    case 1:
      // The offsets are those info fills for kind 1, so an area read there can be altered and
      // handed back. Name, type, counters and sizes in it are ignored.
      setdesc(a + 124);
      sethidden(s + (al ? HPDE_CS_AFLAGS : HPDE_CS_FLAGS), a + 80);
      std::memcpy(s + HPDE_CS_CREATED, a + 64, 8);
      std::memcpy(s + (al ? HPDE_CS_AMODIFIED : HPDE_CS_MODIFIED), a + 72, 8);
      std::memcpy(s + (al ? HPDE_CS_AATTR : HPDE_CS_ATTR), a + 102, 18);
      break;
    case 3:
      sethidden(s + (al ? HPDE_CS_AFLAGS : HPDE_CS_FLAGS), a);
      break;
    case 5:
      setdesc(a);
      break;
    case 6:
      std::memcpy(s + (al ? HPDE_CS_AATTR : HPDE_CS_ATTR), a, 18);
      break;
    case 9:
      std::memcpy(s + HPDE_CS_CREATED, a, 8);
      break;
    case 10:
      std::memcpy(s + (al ? HPDE_CS_AMODIFIED : HPDE_CS_MODIFIED), a, 8);
      break;
    default:
      break;
  }
}

}  // namespace

hs_rc_t hpxcatentinfo(hpxcatdesc_t *d, hpxcatent_t *e, int32_t kind, void *area) {
  target t;
  hpxcat_t *cat = nullptr;
  hs_rc_t rc = locate(d, e, &t, &cat);
  // For a descriptor the lock is held until the values are copied out of cur.
  if (rc == 0) rc = info(t, kind, static_cast<char *>(area));
  return t.locked ? hpxcatunlock(cat, rc) : rc;
}

hs_rc_t hpxcatentset(hpxcatdesc_t *d, hpxcatent_t *e, int32_t kind, const void *area) {
  // Kind 15 is accepted without effect, ahead of the read-only and level tests.
  if (kind == 15) return 0;
  hpxcat_t *cat = e != nullptr ? e->cat : d != nullptr ? d->cat : nullptr;
  // Refused before a lock is taken. With a level of 0 or below, the test is left to locate, which
  // then reports the level failure instead.
  if (cat != nullptr && cat->readonly != 0 && cat->lib != nullptr && cat->lib->level > 0) {
    char key[40];
    if (e != nullptr) std::memcpy(key, e->rec + HPDE_CS_TYPE, 40);
    else hpxcatdesckey(d, key);
    return readonlyargs(cat, key);
  }
  target t;
  hs_rc_t rc = locate(d, e, &t, &cat);
  if (rc == 0) {
    change(t, kind, static_cast<const char *>(area));
    // locate takes no lock for an open entry, so it is taken here, just for the write.
    if (e != nullptr && (rc = hpxcatlock(cat)) == 0) t.locked = true;
    if (rc == 0 && t.at < HPDE_CATHDR) rc = HPX_RC_FAILED;  // a handle without its slot: never the header
    if (rc == 0) rc = hpxcatwriteat(cat, t.at, t.rec, HPDE_CATSLOT);
    // An open entry had no directory load under this lock, so the header is read again before it
    // is changed; the descriptor's search has just loaded it.
    if (rc == 0) rc = hpxcatbump(cat, 0, 0, 1, e != nullptr);
  }
  return t.locked ? hpxcatunlock(cat, rc) : rc;
}

// Succeeds with a zero result, if one is wanted, and tests no level.
hs_rc_t hpxcatnull(void *, void *, void *, int64_t *out) {
  if (out != nullptr) *out = 0;
  return 0;
}
