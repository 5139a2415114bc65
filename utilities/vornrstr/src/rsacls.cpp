// The restore of a backup file's ACL files into the domain's physical directory: a first pass that opens
// (and locks) every target before anything is written, and a second that copies the contents.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "bkmsg.h"
#include "rs.h"

namespace {

constexpr int64_t kPiece = 67108864;  // 64 MiB

struct target_t {
  std::string name;
  int fd = -1;
  bool created = false, trunc = false, locked = false;
  int64_t at = 0, size = 0;  // the content's position in the backup file and its length
};

void closeall(std::vector<target_t> *ts, const std::string &dir, bool removecreated) {
  for (target_t &t : *ts) {
    if (t.fd < 0) continue;
    if (t.locked) flock(t.fd, LOCK_UN);
    close(t.fd);
    t.fd = -1;
    if (removecreated && t.created) unlink((dir + t.name).c_str());
  }
}

}  // namespace

bool rsaclname(const std::string &name) {
  return name.size() > 1 && name[0] == '.' && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

hs_rc_t rsacls(bk_file_t *f, const bk_hdr_t &hdr, const std::string &domdir, const rs_args_t &a,
               const std::string &file, bool *failed) {
  *failed = false;
  if (hdr.nacls <= 0) {
    const bool q = bk_quiet;
    bk_quiet = false;
    bknote(25, file.c_str());
    bk_quiet = q;
    return 0;
  }
  std::string dir = domdir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  const int64_t end = f->datastart() + f->size();
  int64_t pos = f->datastart() + static_cast<int64_t>(sizeof(bk_hdr_t));
  std::vector<target_t> ts;
  // The first pass: every target opened (created, or with -aforce opened and locked) before any is written.
  for (int32_t i = 0; i < hdr.nacls; ++i) {
    int32_t len = 0, size = 0;
    hs_rc_t rc = bkread(f, &len, 4, &pos);
    if (rc == 0 && (len < 1 || len > 4096 || len > end - pos)) rc = BK_RC_BAD;
    std::vector<char> text(static_cast<size_t>(std::max<int32_t>(len, 0)) + 1, '\0');
    if (rc == 0) rc = bkread(f, text.data(), len, &pos);
    if (rc == 0) rc = bkread(f, &size, 4, &pos);
    if (rc == 0 && (size < 0 || size > end - pos)) rc = BK_RC_BAD;
    if (rc != 0) {
      if (rc == BK_RC_BAD) bkerror(15, rc);
      closeall(&ts, dir, true);
      return rc;
    }
    target_t t;
    t.name = std::string(text.data());
    t.at = pos;
    t.size = size;
    pos += size;
    // A name from the file names a file of the domain directory itself, never one elsewhere.
    if (!rsaclname(t.name)) {
      bkerror(21, -1, t.name.c_str());
      closeall(&ts, dir, true);
      *failed = true;
      return 0;
    }
    const std::string path = dir + t.name;
    t.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t.fd >= 0) {
      t.created = true;
    } else if (errno == EEXIST && !a.aforce) {
      bkwarn(15, t.name.c_str());
      closeall(&ts, dir, true);
      *failed = true;
      return 0;
    } else if (errno == EEXIST) {
      t.fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      t.trunc = true;
      if (t.fd >= 0 && t.name.find(".mdf.") != std::string::npos) {
        for (int32_t k = 0; k < a.dom.retries; ++k) {
          if (flock(t.fd, LOCK_EX | LOCK_NB) == 0) {
            t.locked = true;
            break;
          }
          if (k + 1 < a.dom.retries) {
            bknote(38, t.name.c_str());
            sleep(5);
          }
        }
        if (!t.locked) {
          bkwarn(16, t.name.c_str());
          ts.push_back(t);
          closeall(&ts, dir, true);
          *failed = true;
          return 0;
        }
      }
    }
    if (t.fd < 0) {
      bkerror(21, -1, t.name.c_str());
      closeall(&ts, dir, true);
      *failed = true;
      return 0;
    }
    ts.push_back(t);
  }
  // The second pass: the contents, each target from its start.
  std::vector<uint8_t> buf;
  int restored = 0;
  hs_rc_t fatal = 0;
  for (target_t &t : ts) {
    if (t.trunc && ftruncate(t.fd, 0) != 0) {
      bkerror(35, -1, t.name.c_str());
      *failed = true;
      break;
    }
    int64_t at = t.at, done = 0;
    bool ok = true;
    while (done < t.size) {
      const int64_t n = std::min(t.size - done, kPiece);
      if (static_cast<int64_t>(buf.size()) < n) buf.resize(static_cast<size_t>(n));
      if (hs_rc_t rc = bkread(f, buf.data(), n, &at); rc != 0) {
        fatal = rc;
        ok = false;
        break;
      }
      if (pwrite(t.fd, buf.data(), static_cast<size_t>(n), done) != n) {
        bkerror(31, -1, t.name.c_str());
        ok = false;
        break;
      }
      done += n;
    }
    if (!ok) {
      if (restored > 0) bkwarn(17, dir.c_str());
      *failed = true;
      break;
    }
    bknote(24, t.name.c_str());
    ++restored;
  }
  closeall(&ts, dir, false);
  return fatal;
}
