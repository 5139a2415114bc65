// The cleanup program's parameter-file phase: the server parameter file read statement by statement, the
// Hadoop values kept for later phases, and every WORKPATH directory emptied of its plain files and of its
// "vornmapr_" directories (entries taken without following links and deleted relative to their directory).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clean.h"
#include "dafile.h"
#include "dapub.h"
#include "hserrtxt.h"
#include "hsmem.h"
#include "hsstr.h"

namespace {

struct parmkey_t {
  const char *word;
  const char **field;
  bool kerberos;
};

const parmkey_t kKeys[] = {
    {"WORKPATH", nullptr, false},
    {"HADOOPCFG", &cln_opts.hadoopcfg, false},
    {"HADOOPJAR", &cln_opts.hadoopjar, false},
    {"HADOOPREALM", &cln_opts.hadooprealm, true},
    {"HADOOPKEYTAB", &cln_opts.hadoopkeytab, true},
    {"JREOPTIONS", &cln_opts.jreoptions, false},
    {"HADOOPACLPATH", &cln_opts.parm_hadoopaclpath, false},
    {"HADOOPWORKPATH", &cln_opts.hadoopworkpath, false},
};

// The copy each key stored last, so that a later value of the key can free it.
const char *copies[sizeof kKeys / sizeof kKeys[0]];

// Cleans every directory of one WORKPATH value; false when a directory could not be opened, which ends the
// scan of the parameter file.
bool cleanworkpath(const char *value, int32_t length) {
  da_pathl_t list;
  const hs_rc_t rc = daparsepathl(length, value, false, &list, nullptr);
  if (rc != 0) std::printf("Error parsing WORKPATH=%.*s: Error=%s\n", static_cast<int>(length), value, hserrtxt(rc));
  bool ok = true;
  for (const da_path_t &p : list) {
    const int32_t n = static_cast<int32_t>(p.text.size());
    if (cln_opts.vwork) std::printf("Cleaning WORKPATH=%.*s\n", static_cast<int>(n), p.text.c_str());
    if (WalkDirectory(p.text.c_str(), n, CleanupWorkEntry, 0) != 0) {
      ok = false;
      break;
    }
  }
  dafrpathl(&list);
  return ok;
}

}  // namespace

int CleanupParms(const char *path) {
  if (cln_opts.debug) std::printf("CleanupParms: opening file %s\n", path);
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::printf("Unable to open file %s\n", path);
    return -1;
  }
  char *buf = nullptr;
  int32_t cap = 0, len = 0;
  int result = 0;
  for (;;) {
    const int t = NextParmToken(f, &buf, &cap, &len);
    if (t < 0) break;
    // An empty statement leaves the token read before it in the buffer, and that is compared again.
    const parmkey_t *key = nullptr;
    for (const parmkey_t &k : kKeys)
        if (hsstricmp(buf, k.word) == 0) {
          key = &k;
          break;
        }
    if (key != nullptr) {
      if (NextParmToken(f, &buf, &cap, &len) != 0) {
        std::printf("%s= option missing\n", key->word);
        result = -1;
        break;
      }
      if (key->field == nullptr) {
        if (!cleanworkpath(buf, len)) break;
      } else {
        auto *copy = static_cast<char *>(hsmalloc(static_cast<size_t>(len) + 1));
        if (copy == nullptr) {
          std::printf("Out of memory.\n");
          result = -1;
          break;
        }
        std::memcpy(copy, buf, static_cast<size_t>(len) + 1);
        // A key given twice replaces the copy of its first value, which goes; a command-line value stays.
        const char *&last = copies[key - kKeys];
        if (*key->field != nullptr && *key->field == last) hsfree(const_cast<char *>(last));
        *key->field = last = copy;
        if (key->kerberos) cln_opts.parm_kerberos = 1;
      }
    }
    // The rest of the statement is ignored, up to its ";" (after an empty statement: the whole next one).
    int s;
    while ((s = NextParmToken(f, &buf, &cap, &len)) == 0) {
    }
    if (s != ';') break;
  }
  std::fclose(f);
  hsfree(buf);
  return result;
}

int CleanupWorkEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen) {
  char path[256];
  if (dapathcat(nullptr, dir, dirlen, name, namelen, sizeof path, path, nullptr) <= 0) return 0;
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    if (std::strncmp(name, "vornmapr_", 9) != 0) return 0;
    if (WalkSubdirectory(dirfd, path, static_cast<int32_t>(std::strlen(path)), name, CleanupWorkEntry) != 0)
      return -1;
    std::fflush(stdout);
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) std::fprintf(stderr, "Unable to remove directory %s: errno=%d\n", path, errno);
    else if (cln_opts.vdomain) std::fprintf(stderr, "WORKPATH directory %s deleted\n", path);
    return 0;
  }
  // A plain file, or a link, which goes as an entry of its own: its target is never looked at.
  if (unlinkat(dirfd, name, 0) != 0) std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(clndelrc(errno)));
  else if (cln_opts.vdomain) std::printf("Deleted WORKPATH file %s\n", path);
  return 0;
}
