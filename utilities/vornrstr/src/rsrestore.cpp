// RestoreDS: one table section of a backup file restored into the domain. The section is read and checked;
// a full one re-creates its table through SQL (CreateDS); then the table is opened for update, an
// incremental section is checked against the table's state, the rows are applied run by run and stretch by
// stretch, and the table's metadata and backup record are written back.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bkmsg.h"
#include "dabkrec.h"
#include "dafidops.h"
#include "damdf.h"
#include "dariom.h"
#include "kxql.h"
#include "rs.h"

namespace {

constexpr hs_rc_t kLocked = hs_rc(0x8000023d);  // the member is locked by another process
constexpr hs_rc_t kBadRow = hs_rc(0x80000237);   // a row number of the section is not one
constexpr int64_t kKeyBudget = int64_t{1} << 30;  // the most bytes of key entries a sorted load gathers

double getdbl(const uint8_t *p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// A date-time as calendar text without the trailing new-line.
std::string caltext(double dt) {
  struct tm tm;
  bkdate(dt, &tm);
  char buf[64];
  if (asctime_r(&tm, buf) == nullptr) return std::string();
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The kind of a row against N, the row count at the open: 0 delete, 1 append then delete, 2 update, 3 append.
int kind(const uint8_t *row, int32_t flagoff, int32_t numoff, int64_t n, int64_t *num) {
  const double d = getdbl(row + numoff);
  *num = d >= 1 && d <= 9007199254740992.0 && d == std::floor(d) ? static_cast<int64_t>(d) : -1;
  const bool del = row[flagoff] != 0;
  const bool above = *num > n;
  return del ? (above ? 1 : 0) : (above ? 3 : 2);
}

}  // namespace

int RestoreDS(rs_tabrun_t *r, int64_t *pos) {
  const rs_args_t &a = *r->a;
  bk_section_t s;
  const hs_rc_t src = bkreadsect(r->f, *pos, &s);
  const bk_tblent_t &e = s.ent;
  const int len = std::max<int>(0, std::min<int>(e.namelen, 32));
  const char *name = e.name;
  if (src == BK_RC_ENTVER) {
    *pos = e.next;
    bkwarn(11, len, name);
    ++r->nfail;
    return 0;
  }
  if (src != 0) {
    // The entry or its descriptors do not read: the chain cannot be followed past it.
    bkwarn(9, len, name);
    ++r->nfail;
    return -1;
  }
  *pos = e.next;
  const bool full = e.full != 0;
  bool created = false;
  double inserts = 0, deletes = 0, updates = 0;
  bk_table_t t;
  bool open = false;
  auto failure = [&]() -> int {
    if (open) (void)bkclosetab(&t, true);
    ++r->nfail;
    if (created || inserts + deletes + updates > 0) {
      bkwarn(10, len, name);
      return -1;
    }
    bkwarn(9, len, name);
    return 0;
  };
  if (e.bk2 < 0 || e.bk3 < 0 || s.cols[static_cast<size_t>(e.bk2)].type != 2 ||
      s.cols[static_cast<size_t>(e.bk3)].type != 1 || s.cols[static_cast<size_t>(e.bk3)].length != 8) {
    bkerror(0, -1, "cannot find backup vars");
    return failure();
  }

  if (full) {
    da_fid_t *fid = nullptr;
    const hs_rc_t orc = bkopentab(r->lib, name, len, true, &fid);
    if (orc == 0 || orc == kLocked) {
      bkwarn(8, len, name);
      if (fid != nullptr) bkclosetab(fid, true);
      ++r->nfail;
      return 0;
    }
    if (CreateDS(r, s) != 0) return failure();
    created = true;
  }

  // Opening and checking.
  hs_rc_t rc = bkopentab(r->lib, name, len, &t);
  for (int tries = 1; rc == kLocked && tries < a.dom.retries; ++tries) {
    bknote(21, len, name);
    sleep(5);
    rc = bkopentab(r->lib, name, len, &t);
  }
  if (rc != 0) {
    bkerror(24, rc, len, name);
    return failure();
  }
  open = true;
  da_fid_t *fid = t.fid;
  if (t.rowlen != e.rowlen) {
    bkerror(0, -1, "the table's row length differs from the backup's");
    return failure();
  }
  t.delflag = s.cols[static_cast<size_t>(e.bk2)].offset;
  bk_tblbk_t rec;
  if (dahasbkrec(fid) && dagetbkrec(fid, &rec) != 0) {
    bkerror(24, -1, len, name);
    return failure();
  }
  if (full) {
    if (DASETSORTINFO(fid, s.attr.sortinfo, sizeof s.attr.sortinfo) < 0) {
      bkerror(30, -1, len, name);
      return failure();
    }
  } else {
    const double crdt = getdbl(fid->hdr->crdt), moddt = getdbl(fid->hdr->moddt);
    auto refuse = [&]() {
      (void)bkclosetab(&t, true);
      ++r->nfail;
      return 0;
    };
    if (crdt != e.created) {
      const std::string x = caltext(crdt), y = caltext(e.created);
      bkwarn(12, len, name, static_cast<int>(x.size()), x.c_str(), static_cast<int>(y.size()), y.c_str());
      return refuse();
    }
    if (rec.count != e.count - 1) {
      bkwarn(13, len, name, static_cast<int>(e.count), static_cast<int>(rec.count + 1));
      return refuse();
    }
    if (e.incseq >= 2 && moddt != rec.lastmod) {
      const std::string x = caltext(moddt), y = caltext(rec.lastmod);
      bkwarn(14, len, name, static_cast<int>(x.size()), x.c_str(), static_cast<int>(y.size()), y.c_str());
      return refuse();
    }
  }
  bknote(full ? 41 : 42, len, name);
  // The table was just created and holds no row: its keys go in sorted, after the rows.
  if (full) (void)rssortload(&t, std::max<int64_t>(e.rows, e.rows32), kKeyBudget);

  // Applying the rows, run by run; a run is split into stretches of consecutive row numbers.
  bk_rowreader_t rr;
  if (bkrowsopen(&rr, r->f, &s) != 0) return failure();
  const int64_t n0 = fid->hdr->rows;
  const int32_t flagoff = t.delflag, numoff = s.cols[static_cast<size_t>(e.bk3)].offset, rl = e.rowlen;
  int64_t blocks = 0;
  // One stretch: m rows of kind k numbered from `first`.
  auto apply = [&](int k, const uint8_t *p, int64_t m, int64_t first) -> hs_rc_t {
    if (first < 1) {
      bkerror(0, -1, "a row number of the backup file is not one");
      return kBadRow;
    }
    hs_rc_t w = 0;
    int err = 29;
    if (k == 2) {
      err = 28;
      w = rsupdate(&t, p, m, first);
      if (w >= 0) updates += w;
    } else if (k == 3 || k == 1) {
      w = rsappend(&t, p, m, first);
      if (w >= 0) inserts += w;
      if (w >= 0 && w != m) w = hs_rc(0x80000520);
      if (w >= 0 && k == 1) {
        err = 27;
        w = rsdelete(&t, p, m, first, p);
        if (w >= 0) deletes += w;
      }
    } else {
      err = 27;
      w = rsdelete(&t, p, m, first, nullptr);
      if (w >= 0) deletes += w;
    }
    if (w >= 0 && w != m) w = hs_rc(0x80000520);
    if (w < 0) {
      bkerror(err, w, len, name);
      return w;
    }
    return 0;
  };
  for (;;) {
    const uint8_t *rows = nullptr;
    int64_t n = 0;
    if (bkrowsnext(&rr, &rows, &n) != 0) return failure();
    if (n == 0) break;
    if (a.hash && !a.quiet && (++blocks % 2) == 0) {
      std::fputc('#', stdout);
      std::fflush(stdout);
    }
    // Each row is classified once. A run (rows of one kind) ends where the kind changes or the block ends;
    // its stretches end where the row number does not follow the one before.
    int64_t at = 0, first = 0;
    int k = kind(rows, flagoff, numoff, n0, &first);
    for (int64_t i = 1; i <= n; ++i) {
      int64_t num = 0;
      const int ki = i < n ? kind(rows + i * rl, flagoff, numoff, n0, &num) : -1;
      if (ki == k && num == first + (i - at)) continue;
      if (apply(k, rows + at * rl, i - at, first) != 0) return failure();
      at = i;
      k = ki;
      first = num;
    }
  }
  if (a.hash && !a.quiet && blocks >= 2) std::fputc('\n', stdout);

  // Finishing the table.
  if (hs_rc_t krc = rsloadkeys(&t); krc != 0) {
    bkerror(29, krc, len, name);
    return failure();
  }
  if (rsfillers(&t) != 0) {
    bkerror(27, -1, len, name);
    return failure();
  }
  rec.lastmod = getdbl(fid->hdr->moddt);
  if (full) {
    if (fid->fcb != nullptr) std::memcpy(fid->fcb->owner.text, s.attr.ext, sizeof fid->fcb->owner.text);
    // The create date-time and the label from the header's copy (at their places in this header's layout).
    std::memcpy(fid->hdr->crdt, s.attr.header + 100, 8);
    int16_t ll;
    std::memcpy(&ll, s.attr.header + 236, 2);
    fid->hdr->labellen = static_cast<uint16_t>(std::max<int16_t>(0, std::min<int16_t>(ll, 256)));
    std::memcpy(fid->hdr->label, s.attr.header + 238, sizeof fid->hdr->label);
    rec.count = e.count;
  } else {
    rec.count += 1;
  }
  if (dasetbkrec(fid, &rec) != 0) {
    bkerror(25, -1, len, name);
    return failure();
  }
  if (rsendbatch(&t) != 0 || DAFLUSH(fid, full ? 9 : 0) < 0) {
    bkerror(26, -1, len, name);
    return failure();
  }
  open = false;
  if (hs_rc_t crc = bkclosetab(&t, false); crc != 0) {
    // The rows are in but an index did not finish: printed and counted as the table's failure.
    bkerror(0, crc, "closing the restored table");
    bkwarn(9, len, name);
    ++r->nfail;
    return 0;
  }
  bknote(22, len, name, inserts, deletes, updates);
  ++(full ? r->nfull : r->ninc);
  return 0;
}
