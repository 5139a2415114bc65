// The duplicate-rejects table: made on the first rejected row of an append that keeps its rejects, filled a
// buffer at a time, written and closed (or deleted) when the open table closes.
#include "zutadup.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dabuf.h"
#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "damember.h"
#include "dariom.h"
#include "hphdl.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsutil.h"

namespace {

constexpr uint32_t CUR_WRITE = DA_IOF_ROWPOS | DA_IOF_SEQ;  // 20
// Blank-padded to eight bytes with no terminator, so it is copied by length and not as a string.
const char kData[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};

// Compares without regard to case. The lengths must be equal, and a column without a name matches
// nothing.
bool same_name(const da_namestr_t &c, const char *name, int32_t len) {
  if (c.name == nullptr || c.namelen != len) return false;
  for (int32_t i = 0; i < len; ++i)
    if (std::toupper(static_cast<unsigned char>(c.name[i])) != std::toupper(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// Works from the name saved in the state, not from the open table, so it can run after DACLOSE.
// The result of the delete is ignored.
void delete_member(da_lib_t *lib, const hp_dupst_t *d) {
  da_memname_t n;
  n.len = d->namelen;
  std::memcpy(n.name, d->name, d->namelen);
  mdf_encparms none;
  (void)damdfdel(lib, &n, kData, &none);
}

// The cursor is freed before the buffer set that DASETBUF attached to it.
void release(hp_dupst_t *d) {
  if (d->cb != nullptr) (void)DAFREEIOCB(d->cb);
  d->cb = nullptr;
  daxfree(d->set);
  d->set = nullptr;
}

// Frees the column array but not the names in it: those belong to the source table or lie in
// `d->extra`.
void free_state(hp_dupst_t *d) {
  hsmemfre(d->cols);
  hsmemfre(d);
}

// An empty buffer is no write and answers 0. The counters go back to zero even when the write
// fails, so those rows are not written again by a later flush.
hs_rc_t write_buffer(hp_dupst_t *d) {
  if (d->rows == 0) return 0;
  d->set[0].count = d->rows;
  d->set[0].pos = -1;
  const hs_rc_t rc = DAWRITEV(d->cb, 1);
  d->rows = 0;
  d->pos = 0;
  return rc;
}

}  // namespace

hs_rc_t zutadup(hp_yoehdl_t *t, hp_dupst_t **out) {
  *out = nullptr;
  auto *src = static_cast<da_fid_t *>(t->table);
  const int32_t n = src->ncols;
  auto *d = static_cast<hp_dupst_t *>(hsmemcal(1, sizeof(hp_dupst_t)));
  // One entry more than the source has, for the index-name column.
  auto *cols = static_cast<da_namestr_t *>(hsmemcal(static_cast<size_t>(n) + 1, sizeof(da_namestr_t)));
  if (d == nullptr || cols == nullptr) {
    hsmemfre(d);
    hsmemfre(cols);
    hslog("zutadup: Error creating dup obs spill table: Error=%s\n", hserrtxt(HP_RC_DUPNOMEM));
    return HSTRACE(HP_RC_DUPNOMEM);
  }
  d->src = t;
  d->cols = cols;
  // The source columns with fresh offsets and numbers, then the index-name column under the first name
  // "XXXnnnnn" no source column has.
  int32_t off = 0;
  // Offsets are packed without gaps: source columns of 8 and 4 bytes at offsets 0 and 16 go to 0
  // and 8, `off` ends at 12 and the row length becomes 12 + 32 = 44.
  for (int32_t i = 0; i < n; ++i) {
    da_namestr_t c = src->vars[i];
    c.npos = off;
    c.nvar0 = i + 1;
    c.hname = c.hlabel = c.hform = c.hiform = c.hmm = -1;
    c.min = c.max = nullptr;
    cols[i] = c;
    off += c.nlng;
  }
  // Starts at XXX00000; a source column xxx00000 in any case moves it on to XXX00001. Eight
  // characters and the terminator fill `extra` exactly.
  for (int k = 0; k < 100000; ++k) {
    std::snprintf(d->extra, sizeof d->extra, "XXX%5.5d", k);
    if (std::none_of(cols, cols + n, [&](const da_namestr_t &c) { return same_name(c, d->extra, 8); })) break;
  }
  static const char kLabel[] = "Duplicate index name";
  da_namestr_t &x = cols[n];
  x = da_namestr_t{};
  // Points into the state itself, so the column array must not outlive `d`.
  x.name = d->extra;
  x.namelen = 8;
  x.label = kLabel;
  x.labellen = static_cast<int16_t>(sizeof kLabel - 1);
  x.type = DA_VT_CHAR;
  x.nlng = x.nlng2 = HP_DUP_IXLEN;
  x.npos = off;
  x.nvar0 = n + 1;
  d->ncols = n + 1;
  d->rowlen = off + HP_DUP_IXLEN;

  // The member description: a label naming the source, now as creation and change time, the rest as the
  // source table has it.
  da_openreq_t req;
  const da_dshdr_t *h = src->hdr;
  req.mode = 1;
  std::memcpy(req.memtype, kData, 8);
  req.dmrows = h->dmrows;
  req.encnum = h->encnum;
  std::memcpy(req.encname, h->encname, sizeof req.encname);
  std::memcpy(req.conv, h->conv, sizeof req.conv);
  if (src->owner != nullptr) std::memcpy(req.owner, src->owner, sizeof req.owner);
  req.labellen = static_cast<uint16_t>(std::snprintf(req.label, sizeof req.label, "Duplicate rejects from %.*s",
                                                      static_cast<int>(t->namelen), t->name));
  const double now = hsdatetime();
  std::memcpy(req.crdt, &now, 8);
  std::memcpy(req.moddt, &now, 8);
  const uint32_t seed = static_cast<uint32_t>(getpid()) | static_cast<uint32_t>(std::time(nullptr));
  hs_rc_t rc = 0;
  da_lib_t *lib = src->lib;
  for (int k = 0; k < HP_DUP_TRIES; ++k) {
    char nm[9];
    // The first of the eight hex digits gives way to an underscore: a seed of 6512ABCD gives
    // _512ABCD, and the next try _512ABCE.
    std::snprintf(nm, sizeof nm, "%8.8X", seed + static_cast<uint32_t>(k));
    nm[0] = '_';
    da_openreq_t r = req;
    r.namelen = 8;
    std::memset(r.name, ' ', sizeof r.name);
    std::memcpy(r.name, nm, 8);
    std::memcpy(r.name + 8, "_REJECTS", 8);  // after the name, outside its length
    rc = DAOPEN(lib, &r, nullptr, &d->fid);
    // When every try meets an existing name, `rc` keeps this status, the steps below are skipped
    // and the create fails with it.
    if (rc == hs_rc(0x8000021C)) continue;  // the name exists: the next one
    d->namelen = 8;
    std::memcpy(d->name, nm, 8);
    break;
  }
  if (rc == 0) rc = DADEFVARS(d->fid, d->ncols, d->cols);
  if (rc == 0) rc = DAGETIOCB(d->fid, CUR_WRITE, &d->cb);
  if (rc == 0) {
    const int32_t per = std::max<int32_t>(d->fid->rowsperbuf > 0 ? d->fid->rowsperbuf : 1, 1);
    rc = dabufpairs(d->rowlen, per, 1, 1, &d->set, &d->size);
    // The size is set to a whole number of rows, which hpdupadd relies on to see a full buffer:
    // 100 rows of 44 bytes make 4400.
    if (rc == 0) d->size = per * d->rowlen;
  }
  if (rc == 0) rc = DASETBUF(d->cb, d->set, d->size);
  if (rc != 0) {
    hslog("zutadup: Error creating dup obs spill table: Error=%s\n", hserrtxt(rc));
    release(d);
    // Without an open table there is no member to delete.
    if (d->fid != nullptr) {
      (void)DACLOSE(d->fid);
      delete_member(lib, d);
    }
    free_state(d);
    return rc;
  }
  // The handle is changed only after every step has succeeded.
  t->dupnamelen = d->namelen;
  std::memcpy(t->dupname, d->name, sizeof t->dupname);
  t->dups = d;
  *out = d;
  return 0;
}

hs_rc_t hpdupadd(hp_dupst_t *d, const uint8_t *row, const char *ixname, int32_t ixlen) {
  // Each call leaves room for one more row, because a buffer that cannot take another is written
  // and reset at once.
  if (d->pos + d->rowlen > d->size) return HSTRACE(HP_RC_DUPTOOLONG);
  auto *buf = static_cast<uint8_t *>(d->set[0].buf) + d->pos;
  int32_t at = 0;
  // Stops before the last column, which has no counterpart in the source. Columns are read at the
  // source's offsets and stored packed, in the order zutadup laid them out.
  for (int32_t i = 0; i + 1 < d->ncols; ++i) {
    const da_namestr_t &c = static_cast<da_fid_t *>(d->src->table)->vars[i];
    // Keeps the source columns out of the last 32 bytes. On this return `pos` and `rows` are
    // unchanged, so the next row overwrites the partial one.
    if (at + c.nlng > d->rowlen - HP_DUP_IXLEN) return HSTRACE(HP_RC_DUPTOOLONG);
    std::memcpy(buf + at, row + c.npos, static_cast<size_t>(c.nlng));
    at += c.nlng;
  }
  // A longer name is cut to 32 bytes and a negative length counts as 0; a name of 5 is followed by
  // 27 blanks.
  const int32_t k = std::clamp<int32_t>(ixlen, 0, HP_DUP_IXLEN);
  std::memset(buf + at, ' ', HP_DUP_IXLEN);
  std::memcpy(buf + at, ixname, static_cast<size_t>(k));
  d->pos += d->rowlen;
  ++d->rows;
  if (d->pos + d->rowlen > d->size) return write_buffer(d);
  return 0;
}

// The state is freed on return, so pointers to it, such as the `dups` zutadup put in the handle,
// are stale afterwards.
hs_rc_t hpflutl(hp_dupst_t *d, int32_t discard) {
  if (d == nullptr) return 0;
  if (discard == 0) {
    const hs_rc_t rc = write_buffer(d);
    if (rc != 0)
      hslog("Flush failed on utility data set %.*s: Reason=%s\n", static_cast<int>(d->namelen), d->name, hserrtxt(rc));
  }
  release(d);
  // Taken before the close, since the delete still needs the library.
  da_lib_t *lib = d->fid->lib;
  (void)DACLOSE(d->fid);
  // The table is closed before its files are deleted: a delete never races the close's own writes.
  if (discard != 0) delete_member(lib, d);
  // Last, because the delete reads the name from the state.
  free_state(d);
  return 0;
}
