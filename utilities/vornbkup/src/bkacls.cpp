// The ACL phase of the backup program: the domain's ACL tables (members of type "DATA    " whose names begin
// with ".") are copied file by file into ACL records after the backup file's header, their metadata files
// held under a shared lock while the copy runs.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bk.h"
#include "bkmsg.h"
#include "damember.h"
#include "dapub.h"

namespace {

struct aclfile_t {
  std::string name;  // without directory
  int fd = -1;
};

// The component files of a member in the domain's directory: its lower-case name, a dot, then the component
// code and numbers and ".vorn9".
bool owns(const std::string &file, const std::string &lname) {
  return file.size() > lname.size() + 6 && file.compare(0, lname.size(), lname) == 0 && file[lname.size()] == '.' &&
         file.compare(file.size() - 6, 6, ".vorn9") == 0;
}

bool rdlock(int fd) {
  struct flock l{};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &l) == 0;
}

}  // namespace

hs_rc_t BackUpAcls(bk_tabrun_t *r, const std::string &dir, da_lib_t *lib, int32_t *nacls, bool *failed) {
  const bk_args_t &a = *r->a;
  *nacls = 0;
  *failed = false;
  // The members.
  std::vector<std::string> members;
  da_dirlist_t *dl = nullptr;
  if (dadiropen(lib, DA_DIR_DOT, &dl) != 0 || dl == nullptr) {
    bkerror(6, -1, dir.c_str());
    return hs_rc(0x80000216);
  }
  for (;;) {
    da_memname_t nm;
    char type[8];
    int32_t level = 0;
    if (dadirnext(lib, dl, &nm, type, nullptr, nullptr, nullptr, &level) != 0) break;
    if (std::memcmp(type, "DATA    ", 8) != 0 || nm.len == 0 || nm.name[0] != '.') continue;
    std::string lname(nm.name, nm.len);
    for (char &c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (level == 6) {
      if (!a.nov6warn) bkwarn(7, lname.c_str());
      continue;
    }
    members.push_back(lname);
  }
  (void)dadirclose(lib, dl);

  // Their files, every one open (and each metadata file locked) before any is copied.
  std::vector<aclfile_t> files;
  auto release = [&] {
    for (aclfile_t &f : files)
      if (f.fd >= 0) close(f.fd);
  };
  if (!members.empty()) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
      bkerror(6, -1, dir.c_str());
      return hs_rc(0x80000216);
    }
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      for (const std::string &m : members)
        if (owns(n, m)) {
          files.push_back({n, -1});
          break;
        }
    }
    closedir(d);
  }
  for (aclfile_t &f : files) {
    const std::string path = dir + "/" + f.name;
    f.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0) {
      bkerror(21, -1, f.name.c_str());
      release();
      return hs_rc(0x80000232);
    }
    if (f.name.find(".mdf.") == std::string::npos) continue;
    bool locked = rdlock(f.fd);
    for (int tries = 0; !locked && tries < a.dom.retries; ++tries) {
      bknote(7, static_cast<int>(f.name.size()), f.name.c_str());
      sleep(5);
      locked = rdlock(f.fd);
    }
    if (!locked) {
      bkwarn(2, f.name.c_str());
      release();
      *failed = true;
      (void)bktrunc(r->f, r->pos);
      return 0;
    }
  }

  // The copy: one ACL record per file.
  std::vector<uint8_t> buf;
  if (!files.empty()) {
    try {
      buf.resize(64u << 20);
    } catch (const std::bad_alloc &) {
      bkerror(4, -1, 64 << 20, "BackUpAcls");
      release();
      return hs_rc(0x80000227);
    }
  }
  for (aclfile_t &f : files) {
    const int32_t namelen = static_cast<int32_t>(f.name.size() + 1);
    int32_t size = 0;
    if (bkwrite(r->f, &namelen, 4, &r->pos) != 0 || bkwrite(r->f, f.name.c_str(), namelen, &r->pos) != 0) {
      release();
      return hs_rc(0x80000229);
    }
    int64_t sizeat = r->pos;
    if (bkwrite(r->f, &size, 4, &r->pos) != 0) {
      release();
      return hs_rc(0x80000229);
    }
    int64_t total = 0;
    for (;;) {
      const ssize_t n = pread(f.fd, buf.data(), buf.size(), total);
      if (n < 0) {
        bkerror(22, hs_rc(0x80000232), f.name.c_str());
        release();
        return hs_rc(0x80000232);
      }
      if (n == 0) break;
      if (bkwrite(r->f, buf.data(), n, &r->pos) != 0) {
        release();
        return hs_rc(0x80000229);
      }
      total += n;
    }
    if (total > 0x7FFFFFFF) {
      bkerror(22, hs_rc(0x80000232), f.name.c_str());
      release();
      return hs_rc(0x80000232);
    }
    size = static_cast<int32_t>(total);
    if (bkwrite(r->f, &size, 4, &sizeat) != 0) {
      release();
      return hs_rc(0x80000229);
    }
    bknote(8, f.name.c_str());
    ++*nacls;
  }
  release();
  if (*nacls > 0) {
    std::string line;
    bktocline(&line, nullptr, r->bkname, r->datetime);
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(r->tocfd, line.data() + done, line.size() - done);
      if (n <= 0) {
        bkerror(18, -1, r->tocpath.c_str());
        return hs_rc(0x80000229);
      }
      done += static_cast<size_t>(n);
    }
  }
  return 0;
}
