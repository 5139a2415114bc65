// The backup file's positioned I/O, the row-block writer, the checked section and block readers, and the
// table-of-contents line.
#include "bkfile.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "bkmsg.h"
#include "daio.h"
#include "hsrle.h"

// Positions in a component file count from the file's own start, so its data begins at datastart;
// a memory file begins at 0.
int64_t bk_file_t::datastart() const { return fd != nullptr ? fd->datastart : 0; }

// The size counts only the bytes after datastart, while positions include datastart. That is why
// the range checks below subtract datastart from a position before comparing it with size().
int64_t bk_file_t::size() const {
  if (mem != nullptr) return static_cast<int64_t>(mem->size());
  if (fd != nullptr && fd->psize != nullptr) return *fd->psize - fd->datastart;
  return 0;
}

namespace {

// The component file's operations take at most 2^31 - 1 bytes a call.
constexpr int64_t CHUNK = 0x40000000;

// Memory grows to the end of the write, any gap reading as zeros, and a write inside it replaces
// bytes without shortening it. bkwriteend relies on that to rewrite an entry in place.
hs_rc_t rawwrite(bk_file_t *f, const void *buf, int64_t len, int64_t pos) {
  if (f->mem != nullptr) {
    if (pos < 0) return BK_RC_BAD;
    const size_t end = static_cast<size_t>(pos + len);
    if (f->mem->size() < end) f->mem->resize(end);
    if (len > 0) std::memcpy(f->mem->data() + pos, buf, static_cast<size_t>(len));
    return 0;
  }
  const auto *p = static_cast<const uint8_t *>(buf);
  while (len > 0) {
    // A write of 0x90000000 bytes goes out as two calls of 0x40000000 and one of 0x10000000.
    const int32_t n = static_cast<int32_t>(std::min(len, CHUNK));
    int64_t at = pos;
    hs_rc_t rc = f->fd->ops.write(f->fd, p, n, &at);
    if (rc < 0) return rc;
    p += n;
    pos += n;
    len -= n;
  }
  return 0;
}

hs_rc_t rawread(bk_file_t *f, void *buf, int64_t len, int64_t pos) {
  // The end is tested by subtraction, so a huge position or length from the file cannot overflow a
  // sum. With 100 data bytes and len 4, offset 96 passes and 97 is refused; a len above the size
  // makes the right side negative and is refused at any offset.
  if (pos < f->datastart() || len < 0 || pos - f->datastart() > f->size() - len) return BK_RC_READ;
  if (f->mem != nullptr) {
    if (len > 0) std::memcpy(buf, f->mem->data() + pos, static_cast<size_t>(len));
    return 0;
  }
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    const int32_t n = static_cast<int32_t>(std::min(len, CHUNK));
    int32_t got = 0;
    hs_rc_t rc = f->fd->ops.read(f->fd, p, n, pos, &got);
    if (rc < 0) return rc;
    // A short read counts as a failure, so callers never work on a partly filled buffer.
    if (got != n) return BK_RC_READ;
    p += n;
    pos += n;
    len -= n;
  }
  return 0;
}

// A read of the file's own data: a failure prints ERROR 15.
hs_rc_t get(bk_file_t *f, void *buf, int64_t len, int64_t *pos) { return bkread(f, buf, len, pos); }

// A length or count of the file that is out of range: ERROR 15 with it.
hs_rc_t bad() {
  bkerror(15, BK_RC_BAD);
  return BK_RC_BAD;
}

bool namefits(int16_t len) { return len >= 0 && len <= 32; }

// A 368-byte descriptor of entry versions 3 and below in the 424-byte form.
void convert3(const uint8_t *in, bk_coldesc_t *out) {
  // The two forms agree in their first 304 bytes. After that the old one has 8-byte format names
  // where the new one has 32, so the names are blank-padded and the widths and decimals are picked
  // up from their old offsets.
  std::memset(out, 0, sizeof *out);
  std::memcpy(out, in, 304);  // type, length, offset, name, label
  std::memset(out->fmt, ' ', 32);
  std::memcpy(out->fmt, in + 304, 8);
  std::memcpy(&out->fmtw, in + 312, 4);
  std::memcpy(&out->fmtd, in + 316, 4);
  std::memset(out->infmt, ' ', 32);
  std::memcpy(out->infmt, in + 320, 8);
  std::memcpy(&out->infmtw, in + 328, 4);
  std::memcpy(&out->infmtd, in + 332, 4);
  // The lengths count the names' characters other than blanks.
  int16_t n = 0;
  // A NUL counts as a blank here, so "DATE" padded with either gives length 4. The result is at
  // most 8 and passes namefits.
  for (int i = 0; i < 8; i++) n = static_cast<int16_t>(n + (out->fmt[i] != ' ' && out->fmt[i] != '\0'));
  out->fmtlen = n;
  n = 0;
  for (int i = 0; i < 8; i++) n = static_cast<int16_t>(n + (out->infmt[i] != ' ' && out->infmt[i] != '\0'));
  out->infmtlen = n;
  out->flags = 0;
}

}  // namespace

// *pos moves only when the whole write succeeded; after a failure it still names the start of the
// piece, though some of its bytes may be in the file.
hs_rc_t bkwrite(bk_file_t *f, const void *buf, int64_t len, int64_t *pos) {
  hs_rc_t rc = rawwrite(f, buf, len, *pos);
  if (rc < 0) {
    bkerror(14, rc);
    return rc;
  }
  *pos += len;
  return 0;
}

hs_rc_t bkread(bk_file_t *f, void *buf, int64_t len, int64_t *pos) {
  hs_rc_t rc = rawread(f, buf, len, *pos);
  if (rc < 0) {
    bkerror(15, rc);
    return rc;
  }
  *pos += len;
  return 0;
}

// In memory this only shortens: a position at or past the end changes nothing. Unlike bkread and
// bkwrite it prints no message, so reporting a failure is left to the caller.
hs_rc_t bktrunc(bk_file_t *f, int64_t pos) {
  if (f->mem != nullptr) {
    if (pos >= 0 && static_cast<size_t>(pos) < f->mem->size()) f->mem->resize(static_cast<size_t>(pos));
    return 0;
  }
  return f->fd->ops.truncate(f->fd, pos);
}

// There is room for at least two rows however long they are, and the doubling is done in 64 bits.
// The writer sizes its blocks with this and the readers check against it, so changing it alters
// which files are accepted.
int64_t bkbufsize(int32_t rowlen) { return std::max<int64_t>(BK_MAXBUF, 2 * static_cast<int64_t>(rowlen) + 4); }

// The magic is tested first, because the other fields mean nothing in a file of another kind. dir
// and name serve only the messages.
hs_rc_t ReadHDR(bk_file_t *f, bk_hdr_t *hdr, const char *dir, const char *name) {
  int64_t pos = f->datastart();
  hs_rc_t rc = bkread(f, hdr, sizeof *hdr, &pos);
  if (rc < 0) return rc;
  if (hdr->magic != BK_MAGIC) {
    bkerror(1, -1, dir, name);
    return BK_RC_BAD;
  }
  if (std::memcmp(hdr->systype, BK_SYSTYPE, 8) != 0) {
    bkerror(2, -1, dir, name, 8, hdr->systype);
    return BK_RC_BAD;
  }
  if (hdr->version != BK_VERSION) {
    bkerror(3, -1, dir, name, static_cast<int>(hdr->version), static_cast<int>(BK_VERSION));
    return BK_RC_BAD;
  }
  // A first entry past the end is accepted when there are no tables, since nothing will be read
  // there. With tables, a position exactly at the end passes here and fails in bkreadsect's first
  // read.
  if (hdr->ntables < 0 || hdr->nacls < 0 || hdr->firstent < f->datastart() + static_cast<int64_t>(sizeof *hdr) ||
      (hdr->ntables > 0 && hdr->firstent - f->datastart() > f->size()))
    return bad();
  return 0;
}

// Reads in the order bkwritehead writes: entry, column descriptors, then for a full section the
// attributes and each index with its keys. pos is a copy; the caller goes on from ent.next. After
// a failure *s may be partly filled and must not be used.
hs_rc_t bkreadsect(bk_file_t *f, int64_t pos, bk_section_t *s) {
  s->start = pos;
  s->cols.clear();
  s->indexes.clear();
  hs_rc_t rc = get(f, &s->ent, sizeof s->ent, &pos);
  if (rc < 0) return rc;
  bk_tblent_t &e = s->ent;
  // This status comes back without a message, unlike the other refusals here.
  if (e.version >= 5) return BK_RC_ENTVER;
  // Every count and length of the entry is checked before it sizes anything.
  const int64_t left = f->size() - (pos - f->datastart());
  const int64_t descsize = e.version <= 3 ? BK_COLDESC3 : static_cast<int64_t>(sizeof(bk_coldesc_t));
  // Dividing the bytes left avoids overflow in count times size: with 1000 bytes left and 368-byte
  // descriptors, 2 columns pass and 3 are refused. The rowsperblk bound keeps a block within
  // bkbufsize, which bkrowsopen needs for its allocation. An incremental section may carry no
  // indexes.
  if (e.version < 0 || !namefits(e.namelen) || e.ncols <= 0 || e.ncols > left / descsize || e.rowlen <= 0 ||
      e.rowlen > BK_MAXROW || e.rowsperblk <= 0 || e.rowsperblk > bkbufsize(e.rowlen) / e.rowlen || e.nidx < 0 ||
      s->rows() < 0 || (e.full == 0 && e.nidx != 0))
    return bad();
  // These are column numbers from 0, with -1 also accepted.
  for (int32_t b : {e.bk1, e.bk2, e.bk3})
    if (b < -1 || b >= e.ncols) return bad();
  s->cols.resize(static_cast<size_t>(e.ncols));
  if (e.version <= 3) {
    uint8_t old[BK_COLDESC3];
    for (bk_coldesc_t &c : s->cols) {
      if ((rc = get(f, old, BK_COLDESC3, &pos)) < 0) return rc;
      convert3(old, &c);
    }
  } else {
    if ((rc = get(f, s->cols.data(), static_cast<int64_t>(s->cols.size() * sizeof(bk_coldesc_t)), &pos)) < 0) return rc;
  }
  for (const bk_coldesc_t &c : s->cols) {
    // The length is checked against the row length before the offset, so the last subtraction
    // cannot go negative. In an 8-byte row, a column of length 8 can only be at offset 0.
    if (!namefits(c.namelen) || c.labellen < 0 || c.labellen > 256 || !namefits(c.fmtlen) || !namefits(c.infmtlen) ||
        (c.type != 1 && c.type != 2) || c.length <= 0 || c.offset < 0 || c.length > e.rowlen ||
        c.offset > e.rowlen - c.length)
      return bad();
  }
  if (e.full != 0) {
    if ((rc = get(f, &s->attr, sizeof s->attr, &pos)) < 0) return rc;
    if (s->attr.extlen != 28) return bad();
    const int64_t room = f->size() - (pos - f->datastart());
    if (e.nidx > room / static_cast<int64_t>(sizeof(bk_idxdesc_t))) return bad();
    s->indexes.resize(static_cast<size_t>(e.nidx));
    for (bk_section_t::index_t &x : s->indexes) {
      if ((rc = get(f, &x.desc, sizeof x.desc, &pos)) < 0) return rc;
      // The room is measured again for each index, since the descriptors and keys read so far have
      // used some of it.
      const int64_t rest = f->size() - (pos - f->datastart());
      if (!namefits(x.desc.namelen) || x.desc.nkeys <= 0 || x.desc.nkeys > e.ncols ||
          x.desc.nkeys > rest / static_cast<int64_t>(sizeof(bk_keyname_t)))
        return bad();
      x.keys.resize(static_cast<size_t>(x.desc.nkeys));
      if ((rc = get(f, x.keys.data(), static_cast<int64_t>(x.keys.size() * sizeof(bk_keyname_t)), &pos)) < 0) return rc;
      for (const bk_keyname_t &k : x.keys)
        if (!namefits(k.len)) return bad();
    }
  }
  // Row data may start exactly at the end of the file, as it does for a last section without rows.
  if (e.rowpos < f->datastart() || e.rowpos - f->datastart() > f->size()) return bad();
  return 0;
}

// The section must have passed bkreadsect, whose limits bound the buffer. The reader keeps
// pointers to f and s, so both must outlive it.
hs_rc_t bkrowsopen(bk_rowreader_t *r, bk_file_t *f, const bk_section_t *s) {
  r->f = f;
  r->s = s;
  r->pos = s->ent.rowpos;
  r->left = s->rows();
  // The row buffer holds one block (or all the rows when fewer); the coded buffer grows with the blocks met.
  const int64_t blk = std::min<int64_t>(r->left, s->ent.rowsperblk) * s->ent.rowlen;
  r->coded.clear();
  try {
    r->rows.resize(static_cast<size_t>(blk));
  } catch (const std::bad_alloc &) {
    bkerror(4, -1, static_cast<int>(std::min<int64_t>(blk, 0x7FFFFFFF)), "ReadHDR");
    return BK_RC_NOMEM;
  }
  return 0;
}

// A return of 0 with *count 0 means the end. *data points into the reader's own buffer and holds
// only until the next call. With 2500 rows at 1000 a block, the calls give 1000, 1000, 500 and
// then 0.
hs_rc_t bkrowsnext(bk_rowreader_t *r, const uint8_t **data, int64_t *count) {
  *data = nullptr;
  *count = 0;
  if (r->left <= 0) return 0;
  const bk_tblent_t &e = r->s->ent;
  const int64_t n = std::min<int64_t>(r->left, e.rowsperblk);
  const int64_t want = n * e.rowlen;
  int32_t len = 0;
  hs_rc_t rc = get(r->f, &len, 4, &r->pos);
  if (rc < 0) return rc;
  // Widened before the sign is changed, because the lowest 32-bit value has no positive
  // counterpart in 32 bits.
  const int64_t abslen = len < 0 ? -static_cast<int64_t>(len) : len;
  // A negative length marks rows stored raw and must match them exactly: 100 rows of 64 bytes have
  // -6400. A positive one is the size of the coded form.
  if (abslen > bkbufsize(e.rowlen) || (len < 0 && abslen != want)) {
    bkerror(0, -1, "uncompressing backup file");
    return BK_RC_CODEC;
  }
  if (len < 0) {
    if ((rc = get(r->f, r->rows.data(), want, &r->pos)) < 0) return rc;
  } else {
    // The block must lie in the file before its buffer grows to it.
    if (abslen > r->f->size() - (r->pos - r->f->datastart())) {
      bkerror(15, BK_RC_READ);
      return BK_RC_READ;
    }
    if (static_cast<int64_t>(r->coded.size()) < abslen) {
      try {
        r->coded.resize(static_cast<size_t>(abslen));
      } catch (const std::bad_alloc &) {
        bkerror(4, -1, static_cast<int>(abslen), "ReadHDR");
        return BK_RC_NOMEM;
      }
    }
    if ((rc = get(r->f, r->coded.data(), abslen, &r->pos)) < 0) return rc;
    const int64_t out = hsrle(1, r->rows.data(), r->coded.data(), want, abslen);
    // A block that decodes to fewer bytes than its rows need would leave rows of the block before
    // in the buffer, so it is refused.
    if (out != want) {
      bkerror(0, -1, "uncompressing backup file");
      return BK_RC_CODEC;
    }
  }
  r->left -= n;
  *data = r->rows.data();
  *count = n;
  return 0;
}

// rowlen must be above 0. The writer keeps the caller's pos pointer and moves it with each block,
// so that variable must outlive the writer and shows where the next block goes.
hs_rc_t bkblkinit(bk_blockwriter_t *w, bk_file_t *f, int64_t *pos, int32_t rowlen) {
  w->f = f;
  w->pos = pos;
  w->rowlen = rowlen;
  const int64_t size = bkbufsize(rowlen);
  w->rowsperblk = static_cast<int32_t>(size / rowlen);
  w->inblk = 0;
  w->rows = 0;
  w->blocks = 0;
  try {
    w->raw.resize(static_cast<size_t>(size));
    w->coded.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc &) {
    w->raw.clear();
    w->coded.clear();
    bkerror(4, -1, static_cast<int>(std::min<int64_t>(2 * size, 0x7FFFFFFF)), "BackUpDS.1");
    return BK_RC_NOMEM;
  }
  return 0;
}

// Must be called once more after the last bkblkadd, or the rows of a part-filled block are lost;
// with no rows waiting it writes nothing.
hs_rc_t bkblkflush(bk_blockwriter_t *w) {
  if (w->inblk == 0) return 0;
  const int64_t rawlen = static_cast<int64_t>(w->inblk) * w->rowlen;
  // Coding into one byte less than the raw form: what does not fit is no shorter and is stored raw.
  int64_t n = rawlen > 1 ? hsrle(0, w->coded.data(), w->raw.data(), rawlen - 1, rawlen) : -1;
  int32_t len;
  const void *data;
  if (n > 0) {
    len = static_cast<int32_t>(n);
    data = w->coded.data();
  } else {
    n = rawlen;
    len = static_cast<int32_t>(-rawlen);
    data = w->raw.data();
  }
  hs_rc_t rc = bkwrite(w->f, &len, 4, w->pos);
  if (rc == 0) rc = bkwrite(w->f, data, n, w->pos);
  if (rc < 0) return rc;
  w->rows += w->inblk;
  w->inblk = 0;
  w->blocks++;
  return 0;
}

// The row is copied, so the caller may reuse its buffer. Flushing as soon as the block is full
// keeps room for one more row at the next call.
hs_rc_t bkblkadd(bk_blockwriter_t *w, const void *row) {
  std::memcpy(w->raw.data() + static_cast<int64_t>(w->inblk) * w->rowlen, row, static_cast<size_t>(w->rowlen));
  if (++w->inblk < w->rowsperblk) return 0;
  return bkblkflush(w);
}

void bkdate(double datetime, struct tm *tm) {
  // The seconds between 1960-01-01 and 1970-01-01; the rest split as universal time gives the wall-clock
  // fields the date-time was taken from.
  double unix = datetime - 315619200.0;
  // Written as a negation so that a NaN also becomes 0. Times before 1970 come out as 1970-01-01,
  // and 315705600 gives 1970-01-02 00:00:00.
  if (!(unix >= 0)) unix = 0;
  if (unix > 253402300799.0) unix = 253402300799.0;  // 9999-12-31 23:59:59
  const time_t t = static_cast<time_t>(unix);
  std::memset(tm, 0, sizeof *tm);
  gmtime_r(&t, tm);
}

// Writes the entry with next and rowpos still 0, as neither is known yet. The descriptors go out
// in the 424-byte form, which bkreadsect expects only of entry version 4, so the caller must have
// set the version to match.
hs_rc_t bkwritehead(bk_file_t *f, bk_section_t *s, int64_t *pos) {
  s->start = *pos;
  s->ent.next = 0;
  s->ent.rowpos = 0;
  s->ent.ncols = static_cast<int32_t>(s->cols.size());
  s->ent.nidx = s->ent.full ? static_cast<int32_t>(s->indexes.size()) : 0;
  hs_rc_t rc = bkwrite(f, &s->ent, sizeof s->ent, pos);
  if (rc == 0) rc = bkwrite(f, s->cols.data(), static_cast<int64_t>(s->cols.size() * sizeof(bk_coldesc_t)), pos);
  if (rc == 0 && s->ent.full) {
    s->attr.extlen = 28;
    rc = bkwrite(f, &s->attr, sizeof s->attr, pos);
    for (bk_section_t::index_t &x : s->indexes) {
      if (rc != 0) break;
      x.desc.nkeys = static_cast<int32_t>(x.keys.size());
      rc = bkwrite(f, &x.desc, sizeof x.desc, pos);
      if (rc == 0) rc = bkwrite(f, x.keys.data(), static_cast<int64_t>(x.keys.size() * sizeof(bk_keyname_t)), pos);
    }
  }
  // Set in memory only; it reaches the file when bkwriteend rewrites the entry.
  s->ent.rowpos = *pos;
  return rc;
}

// Call this after the last block is flushed. The entry is rewritten whole at its start, so fields
// changed since bkwritehead, such as the row count, are stored too. The local position leaves the
// caller's at the section's end.
hs_rc_t bkwriteend(bk_file_t *f, bk_section_t *s, int64_t end) {
  s->ent.next = end;
  int64_t at = s->start;
  return bkwrite(f, &s->ent, sizeof s->ent, &at);
}

void bktocline(std::string *text, const bk_tblent_t *ent, const std::string &file, double datetime) {
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  // A table's line carries the date of its last full backup, also for an incremental section; the
  // ACL line carries the run's own date-time.
  bkdate(ent != nullptr ? ent->lastfull : datetime, &tm);
  char day[8], year[8];
  std::snprintf(day, sizeof day, "%02d", tm.tm_mday % 100);
  std::snprintf(year, sizeof year, "%04d", (tm.tm_year + 1900) % 10000);
  char name[32];
  std::memset(name, ' ', sizeof name);
  if (ent != nullptr)
    std::memcpy(name, ent->name, static_cast<size_t>(std::clamp<int16_t>(ent->namelen, 0, 32)));
  else
    std::memcpy(name, "ACLs", 4);
  if (ent != nullptr) {
    std::memcpy(name + std::clamp<int16_t>(ent->namelen, 0, 32), "                                ",
                static_cast<size_t>(32 - std::clamp<int16_t>(ent->namelen, 0, 32)));
  }
  char line[400];
  // The file name is padded or cut to 200 characters to keep the columns fixed, and the date reads
  // like 05Mar2024:14:07:09. A line is 279 bytes with its newline, as long as the numbers fit
  // their widths.
  const int n = std::snprintf(line, sizeof line, "%.*s%-200.200s%.2s%.3s%.4s:%02d:%02d:%02d%8d%10.0f%c%8d%c\n", 32, name,
                              file.c_str(), day, months[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              ent != nullptr ? ent->incseq : 0, ent != nullptr ? static_cast<double>(ent->rows) : 0.0,
                              ent == nullptr || ent->full ? 'F' : 'I', ent != nullptr ? ent->nidx : 0, 'F');
  // snprintf returns the length it wanted, or a negative value on error, so the count is held
  // within the buffer.
  text->assign(line, static_cast<size_t>(std::max(0, std::min(n, static_cast<int>(sizeof line) - 1))));
}
