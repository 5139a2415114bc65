// The join-index reader: the file name from the two sides in name order, the 376-byte header, and entries
// of a 192-byte fixed part and four keys, every count bounded by the file's size before anything is
// allocated or read.
#include "pjx.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "dapub.h"
#include "xmkpool.h"

namespace {

// The side whose table name sorts first: lower over the shorter length, else the shorter name.
bool firstlower(const pjx_side_t &a, const pjx_side_t &b) {
  // Compares as many bytes as the shorter name has; when those agree the shorter name goes first,
  // so "AB" comes before "ABC". Two identical names answer true, which leaves the first argument
  // first.
  const int n = a.tlen < b.tlen ? a.tlen : b.tlen;
  const int c = std::memcmp(a.table, b.table, static_cast<size_t>(n));
  if (c != 0) return c < 0;
  return a.tlen <= b.tlen;
}

// tolower is defined for unsigned char values and EOF, so a negative char must be cast before the
// call.
void lowered(std::string *out, const char *text, int len) {
  for (int i = 0; i < len; ++i) out->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
}

// 32 is the size of the table and column arrays; a longer length would make the copy loops read
// past them.
bool namefits(const pjx_side_t &s) { return s.tlen >= 0 && s.tlen <= 32 && s.clen >= 0 && s.clen <= 32; }

hs_rc_t readat(da_fd_t *fd, void *buf, int32_t len, int64_t *pos) {
  int32_t got = 0;
  hs_rc_t rc = fd->ops.read(fd, buf, len, *pos, &got);
  // A short read counts as a failure too, and the position moves on just when the full length
  // arrived.
  if (rc < 0 || got != len) return PJX_RC_READ;
  *pos += got;
  return 0;
}

// Compares the table name of the header's first side block: the length at offset 24 and the text
// from 26. putside stored that text in lower case, so just the caller's name is lowered here. The
// column is not part of the test.
bool matches(const uint8_t *hdr, const pjx_side_t &s) {
  int16_t n;
  std::memcpy(&n, hdr + 24, 2);
  if (n != s.tlen) return false;
  for (int i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s.table[i])) != hdr[26 + i]) return false;
  return true;
}

// Takes 32 bytes, the same layout as pjx_stats_t: in a file from pjxwrite, w[0] is joinobs, w[3]
// flags, d[0] sobs and d[1] eobs.
void unpack(const uint8_t *p, pjx_block_t *b) {
  std::memcpy(b->w, p, 16);
  std::memcpy(b->d, p + 16, 16);
}

}  // namespace

// Opens the join index file of the two sides with the component open flags `flags`.
static hs_rc_t openwith(const pjx_side_t sides[2], const char *paths, int32_t pathlen, uint32_t flags, pjx_t **out) {
  *out = nullptr;
  if (!namefits(sides[0]) || !namefits(sides[1])) return PJX_RC_NAMELONG;
  // The name is the four names and 9 characters of ".jdx", "." and ".jdx": at most 80 characters.
  const int total = sides[0].tlen + sides[1].tlen + sides[0].clen + sides[1].clen + 9;
  // Table names of 30 and 30 with columns of 6 and 6 give 72 + 9 = 81 and are refused. One
  // character less gives 80, which still leaves room for the NUL in the 81-byte name field.
  if (total > PJX_MAXNAME) return PJX_RC_NAMELONG;
  const pjx_side_t &a = firstlower(sides[0], sides[1]) ? sides[0] : sides[1];
  // The other side is found by address, not by content, so this also works when both sides carry
  // the same names.
  const pjx_side_t &b = &a == &sides[0] ? sides[1] : sides[0];
  // Sides B/Y and A/X become "a.jdxx.b.jdxy", whichever of the two the caller lists first.
  std::string name;
  lowered(&name, a.table, a.tlen);
  name += ".jdx";
  lowered(&name, a.column, a.clen);
  name += ".";
  lowered(&name, b.table, b.tlen);
  name += ".jdx";
  lowered(&name, b.column, b.clen);
  auto *h = new (std::nothrow) pjx_t();
  if (h == nullptr) return PJX_RC_NOMEM;
  std::memcpy(h->name, name.data(), name.size());
  h->name[name.size()] = '\0';
  h->req.name = name;
  hs_rc_t rc = daparsepathl(pathlen, paths, false, &h->req.paths);
  // Just a negative status is a failure; a positive one from the path parse or the open goes on
  // and the caller gets 0.
  if (rc >= 0) {
    h->req.flags = flags;
    h->req.fmode = 0660;
    h->req.blkoff = -1;
    h->fd = nullptr;
    mdf_encparms enc;
    rc = dafdopn(&h->req, &enc, &h->fd);
  }
  if (rc < 0) {
    // The path list lives inside the handle's request, so it is released before the handle is
    // deleted. *out is still null on this path.
    dafrpathl(&h->req.paths);
    delete h;
    return rc;
  }
  *out = h;
  return 0;
}

hs_rc_t pjxopen(const pjx_side_t sides[2], const char *paths, int32_t pathlen, pjx_t **out) {
  return openwith(sides, paths, pathlen, DAF_RDWR | DAF_COMPONENT, out);
}

hs_rc_t pjxfind(const pjx_side_t sides[2], const char *paths, int32_t pathlen, pjx_t **out) {
  // With the delete-on-close flag the file goes away at pjxclose; pjxcreate and pjxdelete are
  // built on this.
  return openwith(sides, paths, pathlen, DAF_RDWR | DAF_COMPONENT | DAF_DELCLOSE, out);  // 641
}

hs_rc_t pjxnew(const pjx_side_t sides[2], const char *paths, int32_t pathlen, pjx_t **out) {
  return openwith(sides, paths, pathlen, DAF_RDWR | DAF_CREATE | DAF_COMPONENT, out);  // 133
}

hs_rc_t pjxcreate(const pjx_side_t sides[2], const char *paths, int32_t pathlen, pjx_t **out) {
  *out = nullptr;
  pjx_t *old = nullptr;
  const hs_rc_t rc = pjxfind(sides, paths, pathlen, &old);
  if (rc == 0) {
    pjxclose(old);  // deletes it
  } else if (rc != PJX_RC_NAMELONG) {
    // A name that does not fit gives the same code as a missing file and so gets past this test;
    // pjxnew then repeats the length check and returns that code itself.
    return rc;
  }
  return pjxnew(sides, paths, pathlen, out);
}

hs_rc_t pjxdelete(const pjx_side_t sides[2], const char *paths, int32_t pathlen) {
  pjx_t *h = nullptr;
  const hs_rc_t rc = pjxfind(sides, paths, pathlen, &h);
  if (rc != 0) return rc;
  return pjxclose(h);
}

namespace {

// Fills a side block: length at 0, the lower-case name blank-padded from 2 to 33, the stamp at 40.
// Bytes 34 to 39 keep the zeros that header put there.
void putside(uint8_t *p, const pjx_side_t &s, double stamp) {
  const int16_t n = s.tlen;
  std::memcpy(p, &n, 2);
  std::memset(p + 2, ' ', 32);
  for (int i = 0; i < n; ++i) p[2 + i] = static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(s.table[i])));
  std::memcpy(p + 40, &stamp, 8);
}

// Side blocks are 48 bytes apart, at 24 and 72, which puts the stamps at 64 and 112 where pjxstat
// reads them. Bytes from 120 to the end of the header stay zero.
void header(uint8_t *hdr, const pjx_wjoin_t *j, uint32_t state) {
  std::memset(hdr, 0, PJX_HDRLEN);
  const uint32_t tag = PJX_FORMAT;
  std::memcpy(hdr, &tag, 4);
  std::memcpy(hdr + 4, &state, 4);
  std::memcpy(hdr + 8, &j->keylen, 4);
  std::memcpy(hdr + 12, &j->keytype, 4);
  std::memcpy(hdr + 16, &j->count, 4);
  putside(hdr + 24, j->side[0], j->stamp[0]);
  putside(hdr + 72, j->side[1], j->stamp[1]);
}

hs_rc_t writeat(da_fd_t *fd, const void *buf, int32_t len, int64_t *pos) {
  // The write gets a copy of the position, so whatever it stores there, *pos moves by exactly len
  // and just after success.
  int64_t at = *pos;
  if (fd->ops.write(fd, buf, len, &at) != 0) return PJX_RC_WRITE;
  *pos += len;
  return 0;
}

}  // namespace

hs_rc_t pjxwrite(pjx_t *h, const pjx_wjoin_t *join) {
  if (h == nullptr || h->fd == nullptr || join == nullptr || join->keylen < 0 || join->count < 0) return PJX_RC_WRITE;
  da_fd_t *fd = h->fd;
  uint8_t hdr[PJX_HDRLEN];
  // pjxstat accepts state 1 alone, so a file whose writing stops midway keeps state 2 and is
  // reported as stale.
  header(hdr, join, 2);
  int64_t pos = fd->datastart;
  hs_rc_t rc = writeat(fd, hdr, PJX_HDRLEN, &pos);
  for (int32_t i = 0; rc == 0 && i < join->count; ++i) {
    const pjx_wrange_t &r = join->ranges[i];
    // The two statistics blocks take the first 64 of the 192 bytes; the rest is written as zeros.
    uint8_t fixed[PJX_ENTFIXED] = {};
    std::memcpy(fixed, &r.st[0], 32);
    std::memcpy(fixed + 32, &r.st[1], 32);
    rc = writeat(fd, fixed, PJX_ENTFIXED, &pos);
    for (int k = 0; rc == 0 && k < 4 && join->keylen > 0; ++k) rc = writeat(fd, r.key[k], join->keylen, &pos);
  }
  if (rc == 0) {
    header(hdr, join, 1);
    // Back to the start to overwrite the first header in place, once the ranges and keys have all
    // been written.
    pos = fd->datastart;
    rc = writeat(fd, hdr, PJX_HDRLEN, &pos);
  }
  return rc;
}

int pjxparsenm(const char *name, int32_t len, pjx_side_t sides[2]) {
  // Eight parts are wanted; the ninth slot lets a name with too many dots, or a trailing one, be
  // noticed and refused.
  std::string_view parts[9];
  int n = 0;
  int32_t at = 0;
  while (n < 9) {
    int32_t e = at;
    while (e < len && name[e] != '.') ++e;
    parts[n++] = std::string_view(name + at, static_cast<size_t>(e - at));
    if (e >= len) break;
    at = e + 1;
  }
  if (n != 8 || at > len) return -1;
  for (int i = 0; i < 8; ++i)
    if (parts[i].empty() || parts[i].size() > 32) return -1;
  if (parts[4] != "0" || parts[5] != "0" || parts[6] != "0" || parts[7] != "vorn9") return -1;
  for (int c : {1, 3})
    if (parts[c].size() < 4 || parts[c].substr(0, 3) != "jdx") return -1;
  // Side 0 comes from parts 0 and 1, side 1 from parts 2 and 3, with "jdx" cut from the column.
  // The checks above are complete by now, so a refused name leaves sides untouched, and no part
  // exceeds the 32-byte arrays.
  for (int s = 0; s < 2; ++s) {
    const std::string_view t = parts[2 * s], c = parts[2 * s + 1].substr(3);
    pjx_side_t &d = sides[s];
    d.tlen = static_cast<int16_t>(t.size());
    std::memset(d.table, ' ', 32);
    std::memcpy(d.table, t.data(), t.size());
    d.clen = static_cast<int16_t>(c.size());
    std::memset(d.column, ' ', 32);
    std::memcpy(d.column, c.data(), c.size());
    d.open = nullptr;
  }
  return 0;
}

hs_rc_t pjxstat(pjx_t *h, void *pool, pjx_join_t *join) {
  // Cleared first and set again at the very end, so a return in between leaves no partly read
  // entries counted.
  join->count = 0;
  da_fd_t *fd = h->fd;
  uint8_t hdr[PJX_HDRLEN];
  int64_t pos = fd->datastart;
  if (readat(fd, hdr, PJX_HDRLEN, &pos) != 0) return PJX_RC_READ;
  uint32_t format, version;
  int32_t keylen, word, count;
  std::memcpy(&format, hdr, 4);
  std::memcpy(&version, hdr + 4, 4);
  std::memcpy(&keylen, hdr + 8, 4);
  std::memcpy(&word, hdr + 12, 4);
  std::memcpy(&count, hdr + 16, 4);
  if (version != 1 || format != PJX_FORMAT) return PJX_RC_STALE;
  int first;  // the side the file names first
  if (matches(hdr, join->side[0]))
    first = 0;
  else if (matches(hdr, join->side[1]))
    first = 1;
  else
    return PJX_RC_STALE;
  double stamp[2];
  std::memcpy(&stamp[0], hdr + 64, 8);
  std::memcpy(&stamp[1], hdr + 112, 8);
  // s0 is the side the file names first, so it pairs with stamp[0] even when that is the caller's
  // side 1.
  const pjx_side_t &s0 = join->side[first], &s1 = join->side[1 - first];
  // The stamps are compared when both tables are open; if either is null, neither stamp is
  // checked.
  if (s0.open != nullptr && s1.open != nullptr &&
      (s0.open->updstamp != stamp[0] || s1.open->updstamp != stamp[1]))
    return PJX_RC_STALE;
  // The counts come from the file: what they promise must lie in it before anything is allocated.
  const int64_t size = (fd->psize != nullptr ? *fd->psize : 0) - fd->datastart;
  if (keylen < 0 || count < 0) return PJX_RC_READ;
  const int64_t per = PJX_ENTFIXED + 4 * static_cast<int64_t>(keylen);
  // With keys of 8 bytes an entry takes 192 + 32 = 224, so two entries need 376 + 448 = 824 bytes
  // after datastart.
  if (PJX_HDRLEN + per * count > size) return PJX_RC_READ;
  pjx_entry_t *ents = nullptr;
  // An index without entries is valid: entries is then null and the result 0.
  if (count > 0) {
    ents = static_cast<pjx_entry_t *>(xmkalloc(pool, sizeof(pjx_entry_t) * static_cast<size_t>(count), XMK_ZERO));
    if (ents == nullptr) return PJX_RC_NOMEM;
  }
  for (int32_t i = 0; i < count; ++i) {
    uint8_t fixed[PJX_ENTFIXED];
    if (readat(fd, fixed, PJX_ENTFIXED, &pos) != 0) return PJX_RC_READ;
    pjx_entry_t &e = ents[i];
    e.keylen = keylen;
    e.word = word;
    // The file's first table is side `first`: its block and keys go to that side's place.
    pjx_block_t *blk[2] = {first == 0 ? &e.side0 : &e.side1, first == 0 ? &e.side1 : &e.side0};
    uint8_t **keys[2] = {first == 0 ? e.key0 : e.key1, first == 0 ? e.key1 : e.key0};
    unpack(fixed, blk[0]);
    unpack(fixed + 32, blk[1]);
    for (int k = 0; k < 4; ++k) {
      auto *buf = static_cast<uint8_t *>(xmkalloc(pool, static_cast<size_t>(keylen), 0));
      if (buf == nullptr) return PJX_RC_NOMEM;
      // k / 2 picks the file's side and k % 2 its low or high key: k = 2 is the low key of the
      // second side.
      keys[k / 2][k % 2] = buf;
      if (keylen > 0 && readat(fd, buf, keylen, &pos) != 0) return PJX_RC_READ;
    }
  }
  join->count = count;
  join->side1first = first;
  join->entries = ents;
  return 0;
}

hs_rc_t pjxclose(pjx_t *h) {
  if (h == nullptr) return 0;
  // The descriptor is closed before the request it was opened with is released. For a handle from
  // pjxfind this close removes the file.
  if (h->fd != nullptr) dafdclo(h->fd);
  dafrpathl(&h->req.paths);
  delete h;
  return 0;
}
