// The supervisor's process identity: the service user of the parameter file, the hand-over of the files
// made before to it, and the change of groups, group and user (see hpsident.h).
#include "hpsident.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hslog.h"
#include "hsmem.h"
#include "optdef.h"

namespace {

[[noreturn]] void die() {
  std::fflush(stdout);
  _exit(1);
}

// The uid and gid the tree walk hands its entries to (nftw takes no context).
uid_t g_uid = 0;
gid_t g_gid = 0;
int g_err = 0;

int giveentry(const char *path, const struct stat *, int, FTW *) {
  if (lchown(path, g_uid, g_gid) != 0 && g_err == 0) g_err = errno;
  return 0;
}

// Gives a file, or a directory and everything below it, to the user; 0 or the first errno. A path that does
// not exist is nothing to give.
int give(const char *path, bool tree) {
  if (path == nullptr || path[0] == '\0') return 0;
  struct stat st {};
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : errno;
  g_err = 0;
  if (tree && S_ISDIR(st.st_mode)) {
    if (nftw(path, giveentry, 16, FTW_PHYS) != 0 && g_err == 0) g_err = errno;
    return g_err;
  }
  return lchown(path, g_uid, g_gid) == 0 ? 0 : errno;
}

}  // namespace

int hpsserviceuser(const char *parmfile, std::string *user, bool quiet) {
  user->clear();
  FILE *f = parmfile != nullptr ? std::fopen(parmfile, "r") : nullptr;
  if (f == nullptr) return -1;
  // The parser reports on standard output; the start reads the file again and reports then, so a quiet read
  // says nothing.
  std::fflush(stdout);
  const int saved = quiet ? dup(1) : -1;
  const int null = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  if (saved >= 0 && null >= 0) dup2(null, 1);
  hs_opttab_t *blocks[OPT_LEVELS] = {};
  const int rc = optparm(f, nullptr, blocks, 0, "");
  std::fflush(stdout);
  if (saved >= 0 && null >= 0) dup2(saved, 1);
  if (null >= 0) close(null);
  if (saved >= 0) close(saved);
  std::fclose(f);
  if (rc != 0) return -1;
  char name[64] = {};
  int32_t len = 0;
  if (blocks[0] != nullptr && hsoptget(blocks[0], "SERVICEUSER", name, &len) == 0 && len > 0) {
    size_t n = static_cast<size_t>(len < 32 ? len : 32);
    while (n > 0 && name[n - 1] == ' ') n--;
    user->assign(name, n);
  }
  // A level without a section of its own may share LOW's block: each block is freed once.
  hs_opttab_t *low = blocks[0];
  for (int i = 1; i < OPT_LEVELS; i++)
    if (blocks[i] != nullptr && blocks[i] != low) hsfree(blocks[i]);
  if (low != nullptr) hsfree(low);
  return 0;
}

void hpsidentity(hps_gcb_t *gcb, hps_ident_t *out) {
  *out = hps_ident_t{};
  std::string user;
  const bool root = geteuid() == 0;
  if (hpsserviceuser(gcb->parmfile, &user, true) != 0) {
    // Another account: the start's own read of the file reports why and ends it. Root does not run on
    // without knowing who to run as: the file is read again aloud for the reasons, and the start ends.
    if (!root) return;
    if (gcb->parmfile != nullptr && access(gcb->parmfile, R_OK) == 0) (void)hpsserviceuser(gcb->parmfile, &user, false);
    hslog("Unable to read the service user from parmfile %s: server startup aborted\n",
          gcb->parmfile != nullptr ? gcb->parmfile : "");
    die();
  }
  if (!root) {
    out->user = user;
    return;
  }
  out->state = hps_ident_t::ROOT;
  if (user.empty()) return;
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    hslog("SERVICEUSER %s is not a user of this system: server startup aborted\n", user.c_str());
    die();
  }
  if (found->pw_uid == 0) return;  // root by another name: the warning stands
  g_uid = found->pw_uid;
  g_gid = found->pw_gid;
  // What the server keeps writing after the change must be the service user's: the password database and
  // ACL tables, the log and the audit files (made anew by the service user when they do not exist yet).
  struct {
    const char *path;
    bool tree;
  } files[] = {{gcb->acldir, true}, {gcb->logfile, false}, {gcb->auditfile, false}, {gcb->sqlauditfile, false}};
  for (const auto &f : files) {
    if (int e = give(f.path, f.tree); e != 0) {
      hslog("Unable to give %s to SERVICEUSER %s: errno=%d\n", f.path, user.c_str(), e);
      die();
    }
  }
  if (initgroups(found->pw_name, found->pw_gid) != 0) {
    hslog("Unable to set the groups of SERVICEUSER %s: errno=%d\n", user.c_str(), errno);
    die();
  }
  if (setresgid(found->pw_gid, found->pw_gid, found->pw_gid) != 0) {
    hslog("Unable to set the group of SERVICEUSER %s: errno=%d\n", user.c_str(), errno);
    die();
  }
  if (setresuid(found->pw_uid, found->pw_uid, found->pw_uid) != 0) {
    hslog("Unable to set the user of SERVICEUSER %s: errno=%d\n", user.c_str(), errno);
    die();
  }
  // No way back: with every id changed root cannot be had again.
  uid_t r = 0, e = 0, s = 0;
  if (getresuid(&r, &e, &s) != 0 || r != found->pw_uid || e != found->pw_uid || s != found->pw_uid ||
      setuid(0) == 0) {
    hslog("The identity of SERVICEUSER %s did not take: server startup aborted\n", user.c_str());
    die();
  }
  setenv("HOME", found->pw_dir != nullptr ? found->pw_dir : "/", 1);
  setenv("USER", found->pw_name, 1);
  setenv("LOGNAME", found->pw_name, 1);
  out->state = hps_ident_t::DROPPED;
  out->user = found->pw_name;
  out->uid = found->pw_uid;
  out->gid = found->pw_gid;
}

void hpsidentlog(const hps_ident_t &id) {
  switch (id.state) {
    case hps_ident_t::ROOT:
      hslog("WARNING: the server and its data servers run as root: name a SERVICEUSER in the parmfile\n");
      break;
    case hps_ident_t::DROPPED:
      hslog("Running as SERVICEUSER %s (uid=%d gid=%d)\n", id.user.c_str(), static_cast<int>(id.uid),
            static_cast<int>(id.gid));
      break;
    case hps_ident_t::NOTROOT:
      if (!id.user.empty()) hslog("SERVICEUSER %s not taken: the server was not started as root\n", id.user.c_str());
      break;
  }
}
