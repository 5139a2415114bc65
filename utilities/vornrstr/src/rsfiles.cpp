// The backup files of a restore run (`GetDafd`: one file with -f, a series with -e, oldest first) and the
// listing of a backup file's contents (-t).
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bkmsg.h"
#include "hskeybld.h"
#include "rs.h"
#include "sorheap.h"

namespace {

// Finds the backup files a restore or listing run works through and prints the contents of one of
// them. The first GetDafd call splits the path, then either takes the single file named or scans
// the directory for a series. The names, without their suffix, stay in the caller's iterator, and
// each later call opens the next one until RS_RC_NOMORE. rslist works on a file that is already
// open and whose header has been read, walking the ACL records first and then the chain of table
// entries.
constexpr char kSuffix[] = ".0.0.0.vorn9";
constexpr size_t kSuffixLen = sizeof kSuffix - 1;
constexpr size_t kStampLen = 16;

// A path split at its last "/": the directory with that "/" ("./" when there is none) and the rest.
void split(const std::string &path, std::string *dir, std::string *name) {
  // "/bk/sales" gives "/bk/" and "sales"; a path ending in "/" gives an empty name.
  const size_t at = path.rfind('/');
  *dir = at == std::string::npos ? std::string("./") : path.substr(0, at + 1);
  *name = at == std::string::npos ? path : path.substr(at + 1);
}

// The size test comes first because s.size() - n would wrap around for a string shorter than the
// tail.
bool endswith(const std::string &s, const char *tail, size_t n) {
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// NOTE 37 is printed also in quiet mode.
void loudnote37(const std::string &series) {
  const bool q = bk_quiet;
  bk_quiet = false;
  bknote(37, series.c_str());
  bk_quiet = q;
}

// The series' file names of a directory, sorted by their bytes (the stamps in them order them in time).
hs_rc_t scan(const std::string &dir, const std::string &series, std::vector<std::string> *out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    bkerror(32, -1, dir.c_str());
    return hs_rc(0x80000225);
  }
  const std::string head = series + "_BK_";
  // Only names of exactly this length are taken, so they can be stored back to back and sorted as
  // fixed records. For series "sales" it is 9 + 16 + 12 = 37.
  const size_t len = head.size() + kStampLen + kSuffixLen;
  std::vector<char> names;  // fixed-length records of len bytes each
  size_t n = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent *e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        closedir(d);
        bkerror(33, -1, dir.c_str());
        return hs_rc(0x80000232);
      }
      break;
    }
    const std::string name = e->d_name;
    if (name.size() != len || name.compare(0, head.size(), head) != 0 || !endswith(name, kSuffix, kSuffixLen)) continue;
    // Room grows by 100 records at a time, at n = 0, 100, 200 and so on.
    if (n % 100 == 0) names.reserve((n + 100) * len);
    names.insert(names.end(), name.begin(), name.end());
    ++n;
  }
  closedir(d);
  if (n > 1) {
    hs_keybld_t kb;
    hsiterinit(&kb, static_cast<int32_t>(len), static_cast<int32_t>(len));
    const int32_t cancel = 0;
    if (hs_rc_t rc = hsheapsort(&kb, names.data(), static_cast<int64_t>(n), &cancel); rc != 0) {
      bkerror(4, -1, static_cast<int>(len), "GetDafd");
      return rc;
    }
  }
  // The suffix is cut off here, so a 37-byte record yields a 25-character name, the same form the
  // -f branch stores.
  for (size_t i = 0; i < n; ++i) out->emplace_back(names.data() + i * len, len - kSuffixLen);
  return 0;
}

// The calendar text of a date-time, ending in a new-line.
std::string calendar(double datetime) {
  struct tm tm;
  bkdate(datetime, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &tm);
  return text;
}

}  // namespace

hs_rc_t GetDafd(const rs_args_t &a, rs_iter_t *it, bk_file_t *f, std::string *name) {
  if (!it->started) {
    it->started = true;
    std::string base;
    split(a.fpath.empty() ? a.epath : a.fpath, &it->dir, &base);
    if (!a.fpath.empty()) {
      // The physical name of one file: its suffix goes.
      if (!endswith(base, kSuffix, kSuffixLen) || base.size() == kSuffixLen) {
        bkerror(11, -1, a.fpath.c_str());
        return hs_rc(0x80000225);
      }
      it->names.push_back(base.substr(0, base.size() - kSuffixLen));
    } else {
      if (hs_rc_t rc = scan(it->dir, base, &it->names); rc != 0) return rc;
      // An empty series is not an error: after the note the call falls through to RS_RC_NOMORE.
      if (it->names.empty()) loudnote37(base);
    }
  }
  if (it->next >= it->names.size()) return RS_RC_NOMORE;
  *name = it->names[it->next++];
  std::string dir = it->dir;
  // "./" becomes "." and "/bk/" becomes "/bk", while the root "/" is kept because removing its
  // only character would leave nothing.
  if (dir.size() > 1) dir.pop_back();  // the path list names the directory without its last "/"
  return bkopenfile(*name, dir, 0, false, f);
}

hs_rc_t rslist(bk_file_t *f, const bk_hdr_t &hdr, const std::string &dir, const std::string &name) {
  std::printf("\n\n***** VORN Backup file: %s%s\n", dir.c_str(), name.c_str());
  std::printf("  Backup system type was %.8s\n", hdr.systype);
  // The calendar text brings its own new-line, so this format and the one for the last full backup
  // have none.
  std::printf("  Backup was done on %s", calendar(hdr.datetime).c_str());
  std::printf("  Contains %d ACL files\n", hdr.nacls);
  std::printf("  Contains %d Tables\n\n", hdr.ntables);
  int64_t pos = f->datastart() + static_cast<int64_t>(sizeof(bk_hdr_t));
  const int64_t end = f->datastart() + f->size();
  if (hdr.nacls > 0) {
    std::fputs("Domain ACL files:\n", stdout);
    std::vector<char> text;
    for (int32_t i = 0; i < hdr.nacls; ++i) {
      int32_t len = 0, size = 0;
      if (hs_rc_t rc = bkread(f, &len, 4, &pos); rc != 0) return rc;
      // The length comes from the file, so it is bounded before it sizes the buffer. Comparing
      // with end - pos rather than adding to pos avoids overflow.
      if (len < 1 || len > 4096 || len > end - pos) {
        bkerror(15, BK_RC_BAD);
        return BK_RC_BAD;
      }
      // The extra zero byte ends the string for printf, whatever bytes the file holds.
      text.assign(static_cast<size_t>(len) + 1, '\0');
      if (hs_rc_t rc = bkread(f, text.data(), len, &pos); rc != 0) return rc;
      if (hs_rc_t rc = bkread(f, &size, 4, &pos); rc != 0) return rc;
      if (size < 0 || size > end - pos) {
        bkerror(15, BK_RC_BAD);
        return BK_RC_BAD;
      }
      // The ACL file's contents are skipped; only its name is listed.
      pos += size;
      std::printf("     %s\n", text.data());
    }
    std::fputc('\n', stdout);
  }
  // Table entries start where the header says, not where the ACL walk stopped.
  pos = hdr.firstent;
  for (int32_t i = 0; i < hdr.ntables; ++i) {
    bk_section_t s;
    if (hs_rc_t rc = bkreadsect(f, pos, &s); rc != 0) {
      if (rc == BK_RC_ENTVER) bkerror(15, rc);
      return rc;
    }
    std::printf("\n  Table Name:  %.*s\n", s.ent.namelen, s.ent.name);
    std::printf("  +--Last Full Backup Date:  %s", calendar(s.ent.lastfull).c_str());
    // The three backup columns, which CREATE TABLE also leaves out, are not counted: 12 stored
    // columns print as 9.
    std::printf("  +--Number of columns: %d\n", s.ent.ncols - 3);
    std::printf("  +--Number of Rows Backed Up: %lld\n", static_cast<long long>(s.rows()));
    std::printf("  +--Type of Backup:  %s\n", s.ent.full ? "Full" : "Incremental");
    if (s.ent.full)
      std::printf("  +----Number of Indexes: %d\n", s.ent.nidx);
    else
      std::printf("  +----Incremental Sequence: %d\n", s.ent.incseq - 1);
    pos = s.ent.next;
  }
  std::fflush(stdout);
  return 0;
}
