// The table phase of the backup program: the domain's library, the open and close of one table, the loop
// over the domain's tables with the choice of a full or an incremental backup and the update of each table's
// backup record, and one table's section (BackUpFull) from the rows its backup statement returns.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bk.h"
#include "bkmsg.h"
#include "dabkrec.h"
#include "dafidops.h"
#include "damember.h"
#include "daliom.h"
#include "damdf.h"
#include "dapub.h"
#include "dariom.h"
#include "hslog.h"
#include "kxql.h"

namespace {

// Walks the DATA members of a library, picks a full or an incremental backup for each and writes
// the chosen rows as a section of the backup file. bktables opens a table for reading, lets
// BackUpFull write the section, closes it and reopens it for update to store the new backup
// record. The two share r->pos, the write position, which BackUpFull puts back when it drops a
// section. A table that fails is counted and the loop goes on, while a fatal status ends the loop
// and is returned.
constexpr hs_rc_t kInUse = hs_rc(0x80000230);

// The dates lie in the header as bytes, so they are copied into a double rather than read through
// a cast pointer, which would need alignment.
double getdbl(const uint8_t *p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// A text of the column information cut at its first blank, at most 32 characters.
int16_t cut(const char *text, int32_t len, char out[32]) {
  // The field is blanked first, so it is valid even when 0 is returned. "BEST    " gives length 4,
  // and a text of 32 characters without a blank gives 32.
  std::memset(out, ' ', 32);
  if (text == nullptr || len <= 0) return 0;
  int16_t n = 0;
  while (n < 32 && n < len && text[n] != ' ' && text[n] != '\0') ++n;
  std::memcpy(out, text, static_cast<size_t>(n));
  return n;
}

// The length is tested first, so memcmp does not read past a shorter name. The comparison is
// case-sensitive, and what must hold eight characters.
bool named(const char *name, int32_t len, const char *what) { return len == 8 && std::memcmp(name, what, 8) == 0; }

// Appends a line to the table-of-contents file: 0 or ERROR 18 and a fatal status.
hs_rc_t tocput(bk_tabrun_t *r, const std::string &line, const std::string &path) {
  size_t done = 0;
  while (done < line.size()) {
    // write may take fewer bytes than asked, so the loop carries on from done. A result of 0
    // counts as a failure, as it would otherwise loop forever.
    const ssize_t n = write(r->tocfd, line.data() + done, line.size() - done);
    if (n <= 0) {
      bkerror(18, -1, path.c_str());
      return hs_rc(0x80000229);
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

hs_rc_t bkassign(const std::string &path, da_lib_t **lib) {
  // Numbers the libraries across calls, so each gets its own name: _DUP0000, then _DUP0001.
  static int assigned = 0;
  hs_rc_t rc = dainit();
  if (rc != 0) return rc;
  da_libparm_t lp;
  char ref[16];
  // The mask keeps the number to four hexadecimal digits, so the name is exactly the eight
  // characters copied below; the numbering wraps after 65536 libraries.
  std::snprintf(ref, sizeof ref, "_DUP%4.4X", static_cast<unsigned>(assigned++ & 0xFFFF));
  std::memcpy(lp.name, ref, 8);
  lp.path = path;
  lp.flags = DA_LIBF_NOACC;
  *lib = nullptr;
  rc = daoplib(&lp, lib);
  // A status that is not negative but comes with no library is turned into a failure, so callers
  // may rely on *lib after 0.
  if (rc < 0 || *lib == nullptr) return rc < 0 ? rc : hs_rc(0x80000216);
  return 0;
}

// Opens a DATA member for reading (mode 0) or update (mode 2). On a failure *fid is null, which
// bkclosetab accepts. The caller must pass a len that fits the request's name field.
hs_rc_t bkopentab(da_lib_t *lib, const char *name, int len, bool update, da_fid_t **fid) {
  da_openreq_t req;
  req.namelen = static_cast<uint16_t>(len);
  std::memcpy(req.name, name, static_cast<size_t>(len));
  std::memcpy(req.memtype, "DATA    ", 8);
  req.mode = update ? 2 : 0;
  req.options = lib->flags & 0x40000000u;
  *fid = nullptr;
  hs_rc_t rc = DAOPEN(lib, &req, nullptr, fid);
  if (rc < 0 || *fid == nullptr) return rc < 0 ? rc : hs_rc(0x80000216);
  // Only the read open demands a backup record: bktables opens for reading first, so a table
  // without one never reaches the update open.
  if (!update && !dahasbkrec(*fid)) {
    (void)DACLOSE(*fid);
    *fid = nullptr;
    return DA_RC_NOBKREC;
  }
  return 0;
}

void bkclosetab(da_fid_t *fid, bool) {
  if (fid != nullptr) (void)DACLOSE(fid);
}

// Returns the number of rows stored, where 0 is a normal result. On -1, *fatal tells the two
// failures apart: 0 means this table is skipped and the run goes on, anything else means the run
// must stop.
double BackUpFull(bk_tabrun_t *r, const char *name, int len, da_fid_t *fid, const bk_tblbk_t &rec, bool full,
                  hs_rc_t *fatal) {
  const bk_args_t &a = *r->a;
  *fatal = 0;
  // Under -inc a table that needs a full backup is warned about and skipped before anything is
  // written.
  if (full && a.inc) {
    bkwarn(1, len, name);
    return -1;
  }
  if (a.debug)
    std::printf("Full=%d, Table %.*s: backup_fulldate=%f, backup_date=%f\n", full ? 1 : 0, len, name, rec.lastfull,
                rec.last);
  std::string stmt;
  if (full) {
    bkstmt(&stmt, name, len, true, 0);
    bknote(5, len, name);
    if (a.debug) std::printf("Doing Full Backup for table %.*s\n", len, name);
  } else {
    // The same cutoff selects the rows and is shown in the notes, so the message cannot differ
    // from the statement.
    const double cutoff = bkcutoff(rec.last, rec.lastfull);
    bkstmt(&stmt, name, len, false, cutoff);
    struct tm tm;
    bkdate(cutoff, &tm);
    char cal[64];
    std::strftime(cal, sizeof cal, "%d%b%Y:%H:%M:%S", &tm);
    if (a.hast) bknote(1, len, name, static_cast<int>(std::strlen(cal)), cal);
    bknote(2, len, name);
    if (a.debug) std::printf("Backing up changes since %s\nBackup stmt: %s\n", cal, stmt.c_str());
  }
  std::fflush(stdout);

  bk_section_t s;
  // Remembers where the section begins, so that a failed or empty one can be cut off the file
  // again.
  const int64_t start = r->pos;
  kxqlstmttok_t *st = nullptr;
  // Common exit for errors. It frees the statement if one is open; a zero status then warns,
  // truncates the file to start and resets r->pos so the next table writes there, while a nonzero
  // status goes to the caller as fatal without truncating.
  auto failed = [&](hs_rc_t why) -> double {
    if (st != nullptr) (void)kxqlfreestok(st);
    if (why != 0) {
      *fatal = why;
      return -1;
    }
    bkwarn(0, len, name);
    (void)bktrunc(r->f, start);
    r->pos = start;
    return -1;
  };
  int32_t actions = 0;
  if (kxqlperform(r->conn, stmt.c_str(), static_cast<int32_t>(stmt.size()), &actions, &st) < 0 || st == nullptr) {
    bkerror(19, -1, stmt.c_str());
    return failed(0);
  }
  kxqltinfo_t *ti = nullptr;
  if (kxqltabinfo(st, &ti) < 0 || ti == nullptr) {
    bkerror(0, -1, "acquiring kxql table info");
    return failed(0);
  }
  int32_t ncols = 0;
  kxqlcol_t *cols = nullptr;
  if (kxqlcolinfo(st, &ncols, &cols) < 0 || (ncols > 0 && cols == nullptr) || ti->rowlen <= 0) {
    bkerror(0, -1, "acquiring kxql column info");
    return failed(0);
  }

  // The entry and the column descriptors.
  bk_tblent_t &e = s.ent;
  e.version = BK_ENTVERSION;
  e.namelen = static_cast<int16_t>(len);
  std::memset(e.name, ' ', sizeof e.name);
  std::memcpy(e.name, name, static_cast<size_t>(len));
  e.created = getdbl(fid->hdr->crdt);
  // The entry describes the state after this backup. A full backup starts the sequence at 1; if
  // the record holds seq 1, the next incremental section gets 2. An increment carries the date of
  // the full backup it builds on.
  e.lastfull = full ? r->datetime : rec.lastfull;
  e.incseq = full ? 1 : rec.seq + 1;
  e.count = rec.count + 1;
  // -1 marks a column not found yet. The loop below fills in zero-based positions in the column
  // list, and the check after it rejects the table if one is still missing.
  e.bk1 = e.bk2 = e.bk3 = -1;
  e.rowlen = ti->rowlen;
  e.full = full ? 1 : 0;
  try {
    s.cols.assign(static_cast<size_t>(ncols), bk_coldesc_t{});
  } catch (const std::bad_alloc &) {
    bkerror(4, -1, static_cast<int>(ncols * sizeof(bk_coldesc_t)), "BackUpDS");
    return failed(hs_rc(0x80000227));
  }
  for (int32_t i = 0; i < ncols; ++i) {
    const kxqlcol_t &k = cols[i];
    bk_coldesc_t &c = s.cols[static_cast<size_t>(i)];
    std::memset(&c, 0, sizeof c);
    c.type = k.type;
    c.length = k.size;
    c.offset = k.offset;
    // Lengths are forced into the field's range before the copy: 40 becomes 32 and a negative
    // length becomes 0. The label is treated alike with a limit of 256.
    c.namelen = static_cast<int16_t>(std::min<int32_t>(std::max(k.namelen, 0), 32));
    std::memset(c.name, ' ', sizeof c.name);
    if (k.name != nullptr) std::memcpy(c.name, k.name, static_cast<size_t>(c.namelen));
    c.labellen = static_cast<int16_t>(std::min<int32_t>(std::max(k.labellen, 0), 256));
    std::memset(c.label, ' ', sizeof c.label);
    if (k.label != nullptr) std::memcpy(c.label, k.label, static_cast<size_t>(c.labellen));
    c.fmtlen = cut(k.format, 32, c.fmt);
    c.fmtw = k.formatw;
    c.fmtd = k.formatd;
    c.infmtlen = cut(k.informat, 32, c.infmt);
    c.infmtw = k.informatw;
    c.infmtd = k.informatd;
    // The flags are taken from the open table rather than the statement's column information,
    // matched by name without regard to case. A column with no match keeps the 0 set by the
    // memset.
    for (int32_t j = 0; j < fid->ncols && fid->vars != nullptr; ++j) {
      const da_namestr_t &v = fid->vars[j];
      if (v.namelen == c.namelen && v.name != nullptr && strncasecmp(v.name, c.name, static_cast<size_t>(c.namelen)) == 0) {
        c.flags = v.flags;
        break;
      }
    }
    if (k.name == nullptr) continue;
    if (k.type == 1 && named(k.name, k.namelen, "_BK0001_")) e.bk1 = i;
    if (k.type == 2 && named(k.name, k.namelen, "_BK0002_")) e.bk2 = i;
    if (k.type == 1 && named(k.name, k.namelen, "_BK0003_")) e.bk3 = i;
  }
  if (e.bk1 < 0 || e.bk2 < 0 || e.bk3 < 0) {
    bkerror(0, -1, "cannot find backup vars");
    return failed(0);
  }

  // The attribute block and the index descriptors of a full backup.
  if (full) {
    // The header is encoded into its file form first, and the copy then starts behind the prefix
    // of DA_PFX_LEN bytes.
    uint8_t h[DA_DSHDR_LEN];
    dshdr_encode(*fid->hdr, h);
    std::memcpy(s.attr.header, h + DA_PFX_LEN, sizeof s.attr.header);
    if (fid->owner != nullptr) std::memcpy(s.attr.ext, fid->owner, sizeof s.attr.ext);
    if (fid->hdrblk != nullptr) std::memcpy(s.attr.sortinfo, fid->hdrblk, sizeof s.attr.sortinfo);
    const std::vector<da_idxname_t> &names = fid->fcb->idxnames;
    if (a.noidx) {
      if (!names.empty()) bknote(0, len, name, static_cast<int>(names.size()));
    } else {
      for (const da_idxname_t &x : names) {
        da_icbpub_t *pub = nullptr;
        if (DAQUERYICB(fid, x.name, x.len, &pub) != 0 || pub == nullptr || pub->ncols < 0 ||
            (pub->ncols > 0 && pub->colnums == nullptr)) {
          bkerror(0, -1, "invalid keystr index");
          return failed(0);
        }
        bk_section_t::index_t ix{};
        ix.desc.namelen = static_cast<int16_t>(std::min<int>(x.len, 32));
        std::memset(ix.desc.name, ' ', sizeof ix.desc.name);
        std::memcpy(ix.desc.name, x.name, static_cast<size_t>(ix.desc.namelen));
        ix.desc.flags = pub->flags;
        for (int32_t k = 0; k < pub->ncols; ++k) {
          const int32_t col = pub->colnums[k];
          // Index column numbers count from 1, so 1 to ncols is valid and vars is read at col - 1.
          // Without this test a bad number would read outside the array.
          if (col < 1 || col > fid->ncols) {
            bkerror(0, -1, "invalid keystr index");
            return failed(0);
          }
          bk_keyname_t kn{};
          const da_namestr_t &v = fid->vars[col - 1];
          kn.len = static_cast<int16_t>(std::min<int>(v.namelen, 32));
          std::memset(kn.name, ' ', sizeof kn.name);
          std::memcpy(kn.name, v.name, static_cast<size_t>(kn.len));
          ix.keys.push_back(kn);
        }
        s.indexes.push_back(std::move(ix));
      }
    }
  }

  bk_blockwriter_t w;
  // Must come before bkwritehead: the writer works out how many rows go into a block, and the
  // entry has to carry that number.
  if (bkblkinit(&w, r->f, &r->pos, e.rowlen) != 0) return failed(hs_rc(0x80000227));
  e.rowsperblk = w.rowsperblk;
  if (bkwritehead(r->f, &s, &r->pos) != 0) return failed(hs_rc(0x80000229));

  // The rows.
  int64_t lastblocks = 0;
  for (;;) {
    void *row = nullptr;
    int32_t rowlen = 0;
    const int32_t frc = kxqlfetch(st, &row, &rowlen);
    if (frc == KXQL_ENDDATA) break;
    if (frc != 0 || row == nullptr) {
      bkerror(0, -1, "fetching KXQL rows");
      return failed(0);
    }
    if (bkblkadd(&w, row) != 0) return failed(hs_rc(0x80000229));
    // Rows are added one at a time, so the block count stays the same over many passes; lastblocks
    // keeps a mark from being repeated. One # stands for two blocks, printed at blocks 2, 4, 6 and
    // so on.
    if (a.hash && !a.quiet && w.blocks != lastblocks) {
      lastblocks = w.blocks;
      if (w.blocks % 2 == 0) {
        std::fputc('#', stdout);
        std::fflush(stdout);
      }
    }
  }
  // Writes the last, partly filled block; w.rows and w.blocks are final only after this.
  if (bkblkflush(&w) != 0) return failed(hs_rc(0x80000229));
  (void)kxqlfreestok(st);
  // Later errors also go through failed, which would free the statement a second time if the
  // pointer were kept.
  st = nullptr;
  if (a.debug && w.rows == 0) std::printf("   No rows selected by statement\n");
  if (w.blocks >= 2 && !a.quiet) std::fputc('\n', stdout);

  // The section's end: kept when full or when it stored rows.
  e.rows = w.rows;
  // A full backup of an empty table still gets a section, because later increments refer to it. An
  // increment without rows is cut off again and leaves no line in the table of contents.
  if (full || w.rows > 0) {
    if (bkwriteend(r->f, &s, r->pos) != 0) return failed(hs_rc(0x80000229));
    std::string line;
    bktocline(&line, &e, r->bkname, r->datetime);
    if (hs_rc_t rc = tocput(r, line, r->tocpath); rc != 0) {
      *fatal = rc;
      return -1;
    }
  } else {
    (void)bktrunc(r->f, start);
    r->pos = start;
  }
  return static_cast<double>(w.rows);
}

hs_rc_t bktables(bk_tabrun_t *r, da_lib_t *lib, std::vector<bk_dsent_t> *list) {
  const bk_args_t &a = *r->a;
  da_dirlist_t *dl = nullptr;
  if (dadiropen(lib, 0, &dl) != 0 || dl == nullptr) return 0;
  hs_rc_t fatal = 0;
  for (;;) {
    da_memname_t nm;
    char type[8];
    int32_t level = 0;
    if (dadirnext(lib, dl, &nm, type, nullptr, nullptr, nullptr, &level) != 0) break;
    if (std::memcmp(type, "DATA    ", 8) != 0 || nm.len == 0 || nm.name[0] == '.' || nm.name[0] == '$') continue;
    const char *name = nm.name;
    const int len = nm.len;
    const bool v6 = level == 6;
    // An empty list selects all tables. Otherwise bkinlist also marks the entry it matches, which
    // the check after the loop relies on.
    if (!list->empty() && !bkinlist(list, name, len, v6)) continue;
    if (v6) {
      // With -nv6warn such a table is passed over silently and does not count as failed.
      if (!a.nov6warn) {
        bkwarn(6, len, name);
        ++r->nfail;
      }
      continue;
    }
    da_fid_t *fid = nullptr;
    hs_rc_t rc = bkopentab(lib, name, len, false, &fid);
    // Only the in-use status is retried; another failure is reported at once. With -r 3 there are
    // up to three further attempts, five seconds apart.
    for (int tries = 0; rc == kInUse && tries < a.dom.retries; ++tries) {
      bknote(7, len, name);
      sleep(5);
      rc = bkopentab(lib, name, len, false, &fid);
    }
    if (rc == DA_RC_NOBKREC) {
      bkwarn(3, len, name);
      ++r->nfail;
      continue;
    }
    if (rc != 0) {
      bkerror(24, rc, len, name);
      bkwarn(0, len, name);
      ++r->nfail;
      continue;
    }
    if (fid->hdr->ncols == 0) {
      bkwarn(4, len, name);
      bkclosetab(fid, false);
      ++r->nfail;
      continue;
    }
    bk_tblbk_t rec;
    if (dagetbkrec(fid, &rec) != 0) {
      bkerror(24, -1, len, name);
      bkwarn(0, len, name);
      bkclosetab(fid, false);
      ++r->nfail;
      continue;
    }
    // Both dates are read while the read handle is open, as it is closed before lastmod goes into
    // the record.
    const double created = getdbl(fid->hdr->crdt), lastmod = getdbl(fid->hdr->moddt);
    // With -t, a table created after that date cannot be in the outside backup and needs a full
    // one. Without -t, a lastfull of 0 means no full backup has been recorded.
    bool full = a.full || (a.hast ? created > a.tdate : rec.lastfull == 0);
    // The outside backup becomes the base of the increments, so the numbering restarts and this
    // section gets incseq 1.
    if (!full && a.hast) {
      rec.lastfull = a.tdate;
      rec.seq = 0;
    }
    const double rows = BackUpFull(r, name, len, fid, rec, full, &fatal);
    bkclosetab(fid, fatal != 0);
    if (fatal != 0) break;
    if (rows < 0) {
      ++r->nfail;
      continue;
    }
    // seq is set to 0 here and raised to 1 below, so after a full backup the record agrees with
    // the section's incseq of 1.
    if (full || a.hast) {
      rec.lastfull = a.hast ? a.tdate : r->datetime;
      rec.seq = 0;
    }
    rec.last = r->datetime;
    // An increment that found no rows moves only the date of the last backup. The counters stay,
    // so stored sections are numbered without gaps.
    if (full || rows > 0) {
      rec.lastmod = lastmod;
      rec.count += 1;
      rec.seq += 1;
      ++r->sections;
    }
    if (a.debug)
      std::printf("Table %.*s: Updated backup_fulldate=%f, backup_date=%f\n", len, name, rec.lastfull, rec.last);
    // The record goes through an update handle: a read handle's metadata file is read-only.
    rc = bkopentab(lib, name, len, true, &fid);
    for (int tries = 0; rc == kInUse && tries < a.dom.retries; ++tries) {
      sleep(5);
      rc = bkopentab(lib, name, len, true, &fid);
    }
    // If the open failed, rc keeps that status and fid is null, so the record is left alone and
    // the close does nothing.
    if (rc == 0) rc = dasetbkrec(fid, &rec);
    bkclosetab(fid, rc != 0);
    // Fatal, since a section is reported as done only after its record is stored.
    if (rc != 0) {
      bkerror(25, rc, len, name);
      fatal = rc;
      break;
    }
    if (full) {
      bknote(6, len, name, rows);
      ++r->nfull;
    } else if (rows == 0) {
      bknote(4, len, name);
      ++r->nnone;
    } else {
      bknote(3, len, name, rows);
      ++r->ninc;
    }
  }
  (void)dadirclose(lib, dl);
  // Makes sense only after the whole directory has been read: a fatal stop leaves later names
  // unmarked although their tables may exist.
  if (fatal == 0 && !a.quiet) {
    for (const bk_dsent_t &d : *list) {
      if (d.found || d.v6) continue;
      bkwarn(5, static_cast<int>(d.namelen), d.name);
      ++r->nfail;
    }
  }
  return fatal;
}
