// Member locks between processes (the lock file of a member and its byte ranges) and between the tasks of
// one process (the shared lock record with its reading tasks and writing task).
#include "damlock.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "dafprim.h"
#include "hserrtxt.h"
#include "hsfile.h"
#include "hslog.h"

namespace {

constexpr uint32_t kOpenRdwrCreate = DA_OPEN_UPDATE | DA_OPEN_REPLACE;  // 0x1001: read/write, create when missing

void assert_fail(int line) { hslog("Assertion failed: %s/%d\n", "sda/src/damlock", line); }

bool conflict(hs_rc_t rc) { return rc == DA_RC_LOCKSH || rc == DA_RC_LOCKEX; }

// True when another open file description holds an exclusive lock over [start, start+len).
bool held_ex(int fd, int64_t start, int64_t len) {
  hs_flock_t fl{};
  fl.l_type = HS_F_RDLCK;
  fl.l_start = start;
  fl.l_len = len;
  if (hslocalops.fcntl(fd, HS_F_GETLK, &fl) == 0) return false;
  return errno == EAGAIN || errno == EACCES;
}

int find_mark(int fd, int64_t base) {
  int64_t lo = 0, hi = DA_LKR_PIDSPAN;
  if (!held_ex(fd, base + lo, hi - lo)) return 0;
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    if (held_ex(fd, base + lo, mid - lo)) hi = mid;
    else lo = mid;
  }
  // The marks may change during the search: only a byte held at the last test names a holder.
  return lo > 0 && held_ex(fd, base + lo, 1) ? static_cast<int>(lo) : 0;
}

// Sets the holder mark of this process for the member range kind (16 or 32); a mark that cannot be taken
// leaves the holder unknown to others, never wrong.
void set_mark(da_lock_t *rec, int mkind) {
  pid_t pid = getpid();
  if (rec->fd < 0 || pid <= 0 || pid >= DA_LKR_PIDSPAN || (rec->oflags & DA_OPEN_READ) != 0) return;
  int64_t want = (mkind == 32 ? DA_LKR_PIDEX : DA_LKR_PIDSH) + pid;
  if (want == rec->mark) return;
  int64_t old = rec->mark;
  rec->mark = dafp_lockr(rec->fd, DA_LOCK_EXCL, want, 1) == 0 ? want : -1;
  if (old >= 0) dafp_unlockr(rec->fd, old, 1);
}

// True when the open lock file is still the file at the lock-file path (a last user may have deleted it,
// and a newcomer made a new one, between our open and our lock).
bool same_file(int fd, const std::string &path) {
  hs_stat_t a, b;
  if (hslocalops.fstat(fd, &a) != 0) return false;
  if (hslocalops.stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void close_lockfile(da_lock_t *rec) {
  if (rec->fd >= 0) dafp_close(rec->fd);
  rec->fd = -1;
  rec->mark = -1;
  rec->flags &= ~(DA_LKS_INUSE | DA_LKS_MEMBER | DA_LKS_SHARE | DA_LKS_DYN3);
  rec->dynstate = 0;
  rec->dyncount = 0;
  rec->updholds = 0;
}

std::string lower(const char *p, size_t n) {
  std::string s(p, n);
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Registers the process-wide record list entry and pins. All list work happens under the lock-list mutex
// alone; no wait ever happens under it.
void unpin(da_lock_t *rec) {
  bool free_it;
  {
    std::lock_guard<std::mutex> g(da_gcb->locklist_lock);
    free_it = --rec->pins == 0 && rec->dead;
  }
  if (free_it) delete rec;
}

void pin(da_lock_t *rec) {
  std::lock_guard<std::mutex> g(da_gcb->locklist_lock);
  ++rec->pins;
}

void unlink_dead(da_lock_t *rec) {
  std::lock_guard<std::mutex> g(da_gcb->locklist_lock);
  da_gcb->locklist.remove(rec);
  rec->dead = true;
}

void close_member(da_lock_t *rec) {
  if (rec->mfd != nullptr) dafdclo(rec->mfd);
  rec->mfd = nullptr;
  rec->mfstate = 0;
}

// Opens and locks the member's own file (open kinds 0 and 1): its metadata file, else its cluster
// descriptor file; a member with neither has no file yet.
hs_rc_t open_member(da_lock_t *rec, int flevel, int kind, bool share, const mdf_encparms *enc, int *pid) {
  if (rec->openkind != 0 && rec->openkind != 1) return 0;
  // Component files of a Hadoop library are not opened through this layer: the lock files alone hold it.
  if (rec->hconn != nullptr) return 0;
  uint32_t oflags = flevel == 0 ? 0x40002u : kind == 4 ? 0x840001u : 0x40001u;
  da_fd_t *fd = nullptr;
  hs_rc_t rc = DA_RC_NOTFOUND;
  for (int type : {0, 6}) {
    da_fdparm_t req;
    if (dacompnm(type, rec->member.data(), static_cast<int>(rec->member.size()), nullptr, 0, &req.name) < 0)
      return HSTRACE(DA_RC_INTERNAL);
    req.paths = rec->paths;
    req.flags = oflags;
    rc = dafdopn(&req, enc, &fd);
    if (rc != DA_RC_NOTFOUND) break;
  }
  if (rc == DA_RC_NOTFOUND) return 0;
  if (rc != 0) return rc;
  if (share && kind != 4) {
    dafdclo(fd);
    return 0;
  }
  int cmd = flevel == 0 ? 3 : 4;
  int32_t words[2] = {0, 0};
  rc = fd->ops.cntl(fd, cmd, words);
  if (rc != 0) {
    if (pid != nullptr) *pid = words[1];
    dafdclo(fd);
    return rc;
  }
  if (kind == 1) {
    dafdclo(fd);
    return 0;
  }
  rec->mfd = fd;
  rec->mfstate = (oflags & 3) | (cmd == 3 ? 0x10u : 0x20u);
  return 0;
}

hs_rc_t member_cntl10(da_lock_t *rec, uint32_t want, int *pid) {
  if (rec->mfd == nullptr || (rec->mfstate & want) == want) return 0;
  int32_t words[2] = {static_cast<int32_t>(want), 0};
  hs_rc_t rc = rec->mfd->ops.cntl(rec->mfd, 10, words);
  if (rc != 0) {
    if (pid != nullptr) *pid = words[1];
    return rc;
  }
  rec->mfstate = want;
  return 0;
}

// Converts the member range held by the record; on a refusal the old range stays and the holder is named.
hs_rc_t convert_member(da_lock_t *rec, int mkind, int *pid) {
  if (rec->mkind == mkind) return 0;
  hs_rc_t rc = darelockr(rec->fd, rec->mkind == 32 ? DA_LOCK_EXCL : DA_LOCK_SHARED,
                         mkind == 32 ? DA_LOCK_EXCL : DA_LOCK_SHARED, DA_LKR_MEMBER, DA_LKR_LEN);
  if (rc != 0) {
    if (pid != nullptr) *pid = conflict(rc) ? dalkholder(rec->fd, mkind != 32) : 0;
    return conflict(rc) ? (mkind == 32 ? DA_RC_LOCKEX : DA_RC_LOCKSH) : rc;
  }
  rec->mkind = mkind;
  set_mark(rec, mkind);
  return 0;
}

// FreeTaskLock: the writing kind 2 goes back to a read holding while other references remain.
void free_task_lock(da_lock_t *rec) {
  if (rec->fd >= 0 && rec->mkind == 32) {
    hs_rc_t rc = convert_member(rec, 16, nullptr);
    if (rc != 0) {
      hslog("FreeTaskLock: Unable to read lock %s: Reason=%s\n", rec->lockpath.c_str(), hserrtxt(rc));
      return;
    }
  }
  rec->mode = 0;
  rec->mkind = 16;
}

void drop_read_task(da_lock_t *rec, uint32_t task) {
  for (size_t i = 0; i < rec->tasks.size(); ++i) {
    if (rec->tasks[i].task != task) continue;
    if (--rec->tasks[i].count <= 0) rec->tasks.erase(rec->tasks.begin() + static_cast<long>(i));
    return;
  }
}

void release_update(da_lock_t *rec) {
  if (rec->updholds > 0 && --rec->updholds == 0 && rec->fd >= 0) dafp_unlockr(rec->fd, DA_LKR_UPDATE, DA_LKR_LEN);
}

hs_rc_t take_update(da_lock_t *rec) {
  if (rec->fd < 0) return 0;
  if (rec->updholds == 0) {
    hs_rc_t rc = dafp_lockr(rec->fd, DA_LOCK_EXCL | DA_LOCK_WAIT, DA_LKR_UPDATE, DA_LKR_LEN);
    if (rc != 0) return rc;
  }
  ++rec->updholds;
  return 0;
}

// Releases one lock of `kind` held by `task` (the record's mutex is held). `update` says whether a share-mode
// kind 2 holds the update range.
void release_held(da_lock_t *rec, int kind, uint32_t task, bool update) {
  const bool share = (rec->flags & DA_LKS_SHARE) != 0;
  if (share && kind == 2 && update) release_update(rec);
  int k = share && kind == 2 ? 0 : kind;
  if (k == 0) drop_read_task(rec, task);
  if (--rec->refs > 0) {
    if (rec->mode == 2 && k == 2) free_task_lock(rec);
    return;
  }
  close_member(rec);
  if (!rec->tasks.empty()) assert_fail(1976);
  rec->tasks.clear();
  SafeUnlock(rec);
  unlink_dead(rec);
}

// ---- Hadoop lock directories ---------------------------------------------------------------------------
// A Hadoop file system has no byte-range locks: every holder keeps a lock file of its own in the member's
// lock directory, named for its kind ("member.type.write<n>.vorn_lock9" or "...read<n>..."), and the files
// there are the locks. Each lock file holds its creator's process id (4 bytes, little-endian), so a conflict
// names a holder that really made the file.

hs_fsctx_t g_hctx = {nullptr, nullptr};

// The lock directory without its trailing '/', as the file system's directory calls take it.
std::string dirpath(const da_lock_t *rec) {
  std::string d = rec->lockdir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

struct hentry {
  std::string name;
  bool write = false, read = false;
};

// The lock files of the directory (a missing directory holds none).
hs_rc_t hdfs_list(const da_lock_t *rec, std::vector<hentry> *out) {
  out->clear();
  da_dirscan_t *scan = nullptr;
  hs_rc_t rc = daopendir(&g_hctx, dirpath(rec).c_str(), &scan, rec->hconn);
  if (rc == DA_RC_NOTFOUND) {
    if (scan != nullptr) daclosedir(&g_hctx, scan);
    return 0;
  }
  if (rc != 0) {
    if (scan != nullptr) daclosedir(&g_hctx, scan);
    hslog("CheckWriteLockFileExists: qvnlsTranscodeByTP failed on directory name %.*s\n",
          static_cast<int>(rec->lockdir.size()), rec->lockdir.c_str());
    return rc;
  }
  for (;;) {
    char *name = nullptr;
    int32_t len = 0;
    if (dareaddir(&g_hctx, scan, &name, &len) != 0) break;
    std::string n(name, static_cast<size_t>(len));
    std::free(name);
    size_t slash = n.rfind('/');
    if (slash != std::string::npos) n = n.substr(slash + 1);
    hentry e;
    e.name = n;
    if (n.size() >= 25 && n.size() <= 79) {
      size_t d1 = n.find('.'), d2 = d1 == std::string::npos ? d1 : n.find('.', d1 + 1);
      if (d2 != std::string::npos) {
        e.write = n.compare(d2 + 1, 5, "write") == 0;
        e.read = n.compare(d2 + 1, 4, "read") == 0;
      }
    }
    out->push_back(e);
  }
  daclosedir(&g_hctx, scan);
  return 0;
}

// The process id a lock file records, or 0 when it cannot be read.
int hdfs_holder(const da_lock_t *rec, const std::string &name) {
  hs_hfile_t f{};
  if (daopenf(&g_hctx, (rec->lockdir + name).c_str(), DA_OPEN_READ, 0, &f, rec->hconn) != 0) return 0;
  uint8_t b[4] = {};
  int64_t got = hsfileops()->pread(&g_hctx, &f, b, 4, 0);
  hsfileops()->close(&g_hctx, &f);
  return got == 4 ? static_cast<int>(dale_get32(b)) : 0;
}

hs_rc_t hdfs_mkdir(const da_lock_t *rec) {
  uint32_t mode = 0;
  const std::string d = dirpath(rec);
  hs_rc_t rc = dapathacc(&g_hctx, d.c_str(), static_cast<int32_t>(d.size()), 1, &mode, rec->hconn);
  if (rc == DA_RC_CREATED) rc = 0;
  if (rc != 0)
    hslog("CreateLockFile: Failed to create lock directory %.*s for data set %.*s\n",
          static_cast<int>(rec->lockdir.size()), rec->lockdir.c_str(), static_cast<int>(rec->member.size()),
          rec->member.c_str());
  return rc;
}

std::string hdfs_name(const da_lock_t *rec, int kind) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%8.8x", dauniq(daseqno()));
  return rec->member + "." + rec->type + (kind != 0 ? ".write" : ".read") + buf + DA_LOCK_SUFFIX;
}

// Creates one lock file exclusively and writes the process id into it.
hs_rc_t hdfs_create(const da_lock_t *rec, const std::string &name) {
  hs_hfile_t f{};
  hs_rc_t rc = daopenf(&g_hctx, (rec->lockdir + name).c_str(), DA_OPEN_CREATE, static_cast<int>(rec->cmode), &f,
                       rec->hconn);
  if (rc != 0) return rc;
  uint8_t b[4];
  dale_put32(b, static_cast<uint32_t>(getpid()));
  int64_t put = hsfileops()->pwrite(&g_hctx, &f, b, 4, 0);
  hs_rc_t rc2 = hsfileops()->close(&g_hctx, &f);
  if (put != 4 || rc2 != 0) {
    dadelf(&g_hctx, (rec->lockdir + name).c_str(), rec->hconn);
    return HSTRACE(DA_RC_LOCK);
  }
  return 0;
}

bool hdfs_exists(const da_lock_t *rec, const std::string &name) {
  const std::string path = rec->lockdir + name;
  for (int i = 0; i < 11; ++i) {
    hs_qstat_t q{};
    if (dastatf(&g_hctx, path.data(), static_cast<int32_t>(path.size()), &q, rec->hconn) == DA_RC_FOUND) return true;
  }
  hslog("CheckCreateLockFileSucceed: qvhdjn2hdfsExists failed to find lock file %.*s\n", static_cast<int>(path.size()),
        path.c_str());
  return false;
}

void hdfs_delete(const da_lock_t *rec, const std::string &name) {
  if (!name.empty()) dadelf(&g_hctx, (rec->lockdir + name).c_str(), rec->hconn);
}

// Removes the lock directory when it lists empty. Whoever deletes a lock file calls this afterwards, a
// refused attempt as much as a release: a holder's release may have listed the directory while the refused
// attempt's file was still there, and then the one that deletes the last file is the refused attempt. A
// newcomer's file made meanwhile keeps the directory (the removal of a directory that is not empty fails),
// and a newcomer whose directory went makes it again.
void hdfs_drop_dir(const da_lock_t *rec) {
  std::vector<hentry> ls;
  if (hdfs_list(rec, &ls) == 0 && ls.empty()) darmdir(&g_hctx, dirpath(rec).c_str(), rec->hconn);
}

// Takes (or re-takes with another kind) the record's lock file. The record's current file, if any, does not
// count as a conflict and is given up only once the new one holds; on a failure the old holding stays.
hs_rc_t hdfs_lock(da_lock_t *rec, int kind, int openkind, uint32_t flags, int *pid) {
  if (flags & DA_LKF_SHARE) return HSTRACE(DA_RC_SHAREMODE);
  const bool write = !(openkind == 2 || openkind == 3) && kind != 0;
  const std::string old = rec->hname;
  std::vector<hentry> ls;
  hs_rc_t rc = hdfs_list(rec, &ls);
  if (rc != 0) return rc;
  for (const hentry &e : ls) {
    if (e.name == old || !(e.write || (write && e.read))) continue;
    if (pid != nullptr) *pid = hdfs_holder(rec, e.name);
    return HSTRACE(e.write ? DA_RC_LOCKEX : DA_RC_LOCKSH);
  }
  std::string made;
  rc = CreateLockFile(rec, 0x1001, write ? 1 : 0, std::string());
  if (rc != 0) return rc;
  made = rec->hname;
  rec->hname = old;
  if (!hdfs_exists(rec, made)) {
    hdfs_delete(rec, made);
    hdfs_drop_dir(rec);
    return HSTRACE(DA_RC_LOCK);
  }
  // Look again: a holder that came in meanwhile and this one would both go on with the lock otherwise.
  rc = hdfs_list(rec, &ls);
  hs_rc_t conflict_rc = 0;
  for (const hentry &e : ls) {
    if (e.name == old || e.name == made) continue;
    if (write) {
      // Only this process's file may be there for a writing kind: no exception for generated names,
      // whose lock files begin with "$" like any other's, since two holders would both write.
      conflict_rc = DA_RC_LOCK;
    } else if (e.write) {
      conflict_rc = DA_RC_LOCKEX;
      if (pid != nullptr) *pid = hdfs_holder(rec, e.name);
    }
    if (conflict_rc != 0) break;
  }
  if (rc == 0 && conflict_rc == 0) {
    bool ours = false;
    for (const hentry &e : ls) ours = ours || e.name == made;
    if (!ours) conflict_rc = DA_RC_LOCK;
  }
  if (rc != 0 || conflict_rc != 0) {
    hdfs_delete(rec, made);
    hdfs_drop_dir(rec);
    return rc != 0 ? rc : HSTRACE(conflict_rc);
  }
  hdfs_delete(rec, old);
  rec->hname = made;
  rec->flags |= DA_LKS_INUSE | DA_LKS_MEMBER;
  rec->oflags = 0x1001;
  rec->mkind = write ? 32 : 16;
  return 0;
}

void hdfs_unlock(da_lock_t *rec) {
  if (rec->hname.empty()) return;
  hdfs_delete(rec, rec->hname);
  rec->hname.clear();
  rec->mkind = 32;
  rec->flags &= ~(DA_LKS_INUSE | DA_LKS_MEMBER | DA_LKS_SHARE | DA_LKS_DYN3);
  // The directory goes with its last lock file.
  hdfs_drop_dir(rec);
}

bool holds_file(const da_lock_t *rec) { return rec->fd >= 0 || !rec->hname.empty(); }

}  // namespace

hs_rc_t CreateLockFile(da_lock_t *rec, uint32_t /*oflags*/, int kind, const std::string &path) {
  if (rec == nullptr || rec->lockdir.empty() || rec->hconn == nullptr) return HSTRACE(DA_RC_INTERNAL);
  hs_rc_t rc = hdfs_mkdir(rec);
  if (rc != 0) return rc;
  std::string name = path;
  for (int tries = 0; tries <= 10; ++tries) {
    if (tries > 0 || name.empty()) name = hdfs_name(rec, kind);
    rc = hdfs_create(rec, name);
    if (rc == 0) {
      rec->hname = name;
      return 0;
    }
    // A last holder may have removed the directory meanwhile: make it again before the next name.
    hdfs_mkdir(rec);
  }
  hdfs_drop_dir(rec);  // the directory made for this attempt goes when nobody else's file is in it
  hslog("CreateLockFile: daopenf failed to create lock file for data set %.*s\n", static_cast<int>(rec->member.size()),
        rec->member.c_str());
  return HSTRACE(DA_RC_LOCK);
}

std::string dalkname(const char *member, int mlen, const char *type8) {
  if (dachkname(member, mlen) != 0) return {};
  int tlen = 0;
  while (tlen < 8 && type8[tlen] != ' ' && type8[tlen] != '\0') ++tlen;
  if (dachkname(type8, tlen) != 0) return {};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s.%s%s", lower(member, static_cast<size_t>(mlen)).c_str(),
                lower(type8, static_cast<size_t>(tlen)).c_str(), DA_LOCK_SUFFIX);
  return buf;
}

int dalkholder(int fd, bool exclusive_only) {
  if (fd < 0) return 0;
  int pid = find_mark(fd, DA_LKR_PIDEX);
  if (pid == 0 && !exclusive_only) pid = find_mark(fd, DA_LKR_PIDSH);
  return pid;
}

// ---- the lock file ------------------------------------------------------------------------------------

hs_rc_t SafeLock(da_lock_t *rec, int kind, int openkind, uint32_t flags, int *pid) {
  if (rec->hconn != nullptr) return hdfs_lock(rec, kind, openkind, flags, pid);
  const bool share = (flags & DA_LKF_SHARE) != 0;
  const int mkind = (openkind == 2 || openkind == 3 || kind == 0) ? 16 : 32;
  rec->flags &= DA_LKS_REOPEN;
  rec->oflags = 0;
  rec->mkind = 0;
  rec->inuse_ex = false;
  for (int tries = 0;;) {
    // Every holder, readers included, holds the lock file open read/write: a reader that found no file and
    // went on without a lock could read while a writer that made the file next holds the member.
    uint32_t oflags = kOpenRdwrCreate;
    int fd = -1;
    hs_rc_t rc = dafp_open(rec->lockpath.c_str(), oflags, rec->cmode, &fd);
    if (rc == DA_RC_ACCESS && mkind == 16) {
      // A directory this process may not write: readers still lock a file another user made.
      oflags = DA_OPEN_READ;
      rc = dafp_open(rec->lockpath.c_str(), oflags, rec->cmode, &fd);
      if (rc == DA_RC_NOTFOUND) return 0;  // nobody who could write the member has locked it
    }
    if (rc != 0) return rc;
    rec->fd = fd;
    rec->oflags = oflags;

    bool first = false;
    if (share && oflags != DA_OPEN_READ && dafp_lockr(fd, DA_LOCK_EXCL, DA_LKR_INUSE, DA_LKR_LEN) == 0) first = true;
    rc = dafp_lockr(fd, DA_LOCK_SHARED, DA_LKR_INUSE, DA_LKR_LEN);
    if (rc != 0) {
      if (!conflict(rc)) {
        close_lockfile(rec);
        return rc;
      }
      // A last user is deleting the file: wait until it is done, then start again on the file at the path.
      rc = dafp_lockr(fd, DA_LOCK_SHARED | DA_LOCK_WAIT, DA_LKR_INUSE, DA_LKR_LEN);
      if (rc != 0) {
        assert_fail(1046);
        hslog("+--ntries=%d file=%s fd=%d reason=%s errno=%d\n", tries, rec->lockpath.c_str(), fd, hserrtxt(rc), errno);
      }
      close_lockfile(rec);
      continue;
    }
    if (!same_file(fd, rec->lockpath)) {
      close_lockfile(rec);
      continue;
    }
    rec->flags |= DA_LKS_INUSE;

    rc = dafp_lockr(fd, mkind == 32 ? DA_LOCK_EXCL : DA_LOCK_SHARED, DA_LKR_MEMBER, DA_LKR_LEN);
    if (rc != 0) {
      if (conflict(rc)) {
        if (pid != nullptr) *pid = dalkholder(fd, mkind != 32);
        rc = mkind == 32 ? DA_RC_LOCKEX : DA_RC_LOCKSH;
      }
      SafeUnlock(rec);
      return rc;
    }
    rec->flags |= DA_LKS_MEMBER;
    rec->mkind = mkind;
    set_mark(rec, mkind);

    if (share) {
      if (!first && dafp_lockr(fd, DA_LOCK_EXCL, DA_LKR_SHARE, DA_LKR_LEN) == 0) {
        // Nobody holds the share range: the file's other users are not in share mode.
        if (tries > 10) {
          hslog("SafeLock: +--ntries=%d file=%s fd=%d reason=dynlock conflict\n", tries, rec->lockpath.c_str(), fd);
          dafp_unlockr(fd, DA_LKR_SHARE, DA_LKR_LEN);
          SafeUnlock(rec);
          return HSTRACE(DA_RC_SHAREMODE);
        }
        SafeUnlock(rec);
        sleep(1);
        ++tries;
        continue;
      }
      rc = dafp_lockr(fd, DA_LOCK_SHARED, DA_LKR_SHARE, DA_LKR_LEN);
      if (rc != 0) rc = dafp_lockr(fd, DA_LOCK_SHARED | DA_LOCK_WAIT, DA_LKR_SHARE, DA_LKR_LEN);
      if (rc != 0) {
        hslog("+--ntries=%d file=%s fd=%d reason=%s errno=%d\n", tries, rec->lockpath.c_str(), fd, hserrtxt(rc), errno);
        SafeUnlock(rec);
        continue;
      }
    }
    if (openkind == 3) {
      rc = dafp_lockr(fd, DA_LOCK_EXCL | DA_LOCK_WAIT, DA_LKR_DYN, DA_LKR_LEN);
      if (rc != 0) {
        SafeUnlock(rec);
        return rc;
      }
      rec->flags |= DA_LKS_DYN3;
    }
    if (share) rec->flags |= DA_LKS_SHARE;
    return 0;
  }
}

void SafeUnlock(da_lock_t *rec) {
  if (rec->hconn != nullptr) {
    hdfs_unlock(rec);
    return;
  }
  if (rec->fd < 0) return;
  // The file is deleted only by a user that holds the in-use range exclusively: then no other process
  // holds it, and a process that opened it meanwhile waits for the in-use range and, finding the path
  // gone or pointing at another file, starts again. A writer never deletes a file others hold open.
  bool last = false;
  if ((rec->flags & DA_LKS_INUSE) != 0 && rec->oflags != DA_OPEN_READ)
    last = darelockr(rec->fd, DA_LOCK_SHARED, DA_LOCK_EXCL, DA_LKR_INUSE, DA_LKR_LEN) == 0;
  if (last) {
    rec->inuse_ex = true;
    rec->mkind = 32;
    dafp_delete(rec->lockpath.c_str());
  }
  close_lockfile(rec);
}

hs_rc_t dalkdyn(da_lock_t *rec, int request) {
  if (rec == nullptr) return HSTRACE(DA_RC_BADARG);
  if (rec->hconn != nullptr) return HSTRACE(DA_RC_SHAREMODE);
  if ((rec->flags & DA_LKS_SHARE) == 0 || rec->fd < 0) return HSTRACE(DA_RC_SHAREMODE);
  switch (request) {
    case 1: {
      if (rec->dynstate == 2) return HSTRACE(DA_RC_BADARG);
      if (rec->dynstate == 1) {
        ++rec->dyncount;
        return 0;
      }
      hs_rc_t rc = dafp_lockr(rec->fd, DA_LOCK_SHARED | DA_LOCK_WAIT, DA_LKR_DYN, DA_LKR_LEN);
      if (rc != 0) return rc;
      rec->dynstate = 1;
      ++rec->dyncount;
      return 0;
    }
    case 2: {
      if (rec->dynstate == 2) return HSTRACE(DA_RC_SHAREMODE);
      if (rec->dynstate == 1) {
        hs_rc_t rc = darelockr(rec->fd, DA_LOCK_SHARED, DA_LOCK_EXCL | DA_LOCK_WAIT, DA_LKR_DYN, DA_LKR_LEN);
        if (rc == 0) {
          rec->dynstate = 2;
          ++rec->dyncount;
          return 0;
        }
        hslog("dalkdyn: wait for writelock failed try again %s: Reason=%s, Ownpid=%d\n", rec->lockpath.c_str(),
              hserrtxt(rc), dalkholder(rec->fd, true));
        rc = dafp_unlockr(rec->fd, DA_LKR_DYN, DA_LKR_LEN);
        if (rc != 0) return rc;
        rec->dynstate = 0;
      }
      hs_rc_t rc = dafp_lockr(rec->fd, DA_LOCK_EXCL | DA_LOCK_WAIT, DA_LKR_DYN, DA_LKR_LEN);
      if (rc != 0) return rc;
      rec->dynstate = 2;
      ++rec->dyncount;
      return 0;
    }
    case 0:
      if (rec->dynstate == 0) return 0;
      if (--rec->dyncount > 0) return 0;
      rec->dyncount = 0;
      rec->dynstate = 0;
      return dafp_unlockr(rec->fd, DA_LKR_DYN, DA_LKR_LEN);
    default:
      return HSTRACE(DA_RC_BADARG);
  }
}

// ---- lock operations of the library -------------------------------------------------------------------

hs_rc_t AddReadTask(da_lock_t *rec, uint32_t task, int /*kind*/, int /*openkind*/, int * /*pid*/) {
  for (da_locktask_t &t : rec->tasks) {
    if (t.task == task) {
      ++t.count;
      return 0;
    }
  }
  if (rec->tasks.size() == rec->tasks.capacity()) rec->tasks.reserve(rec->tasks.size() + 10);
  rec->tasks.push_back({task, 1});
  return 0;
}

hs_rc_t dalkadd(da_lock_t *rec, int openkind, int kind, uint32_t task, int *pid) {
  if (rec->mode == 0) {
    if (kind == 0) {
      hs_rc_t rc = AddReadTask(rec, task, kind, openkind, pid);
      if (rc != 0) return rc;
    } else {
      if (kind == 4) return HSTRACE(DA_RC_TASKEX);
      for (const da_locktask_t &t : rec->tasks)
        if (t.task != task) return HSTRACE(kind == 2 ? DA_RC_TASKEX : DA_RC_TASKSH);
      hs_rc_t rc = rec->fd >= 0 ? convert_member(rec, 32, pid) : SafeLock(rec, kind, rec->openkind, 0, pid);
      if (rc != 0) return rc;
      rc = member_cntl10(rec, 0x21, pid);
      if (rc != 0) {
        convert_member(rec, 16, nullptr);
        return rc;
      }
      rec->mode = static_cast<uint32_t>(kind);
      rec->wtask = task;
    }
  } else {
    bool busy = (rec->mode == 2 && (task != rec->wtask || openkind == 1)) || (rec->mode == 1 && task != rec->wtask) ||
                rec->mode == 4;
    if (busy) return HSTRACE(kind == 0 ? DA_RC_TASKSH : DA_RC_TASKEX);
    if (kind != 0) return HSTRACE(DA_RC_TASKEX);
    hs_rc_t rc = AddReadTask(rec, task, kind, openkind, pid);
    if (rc != 0) return rc;
  }
  ++rec->refs;
  return 0;
}

void (*da_lkhook_listed)(da_lock_t *rec) = nullptr;

hs_rc_t dalkmem(da_lib_t *lib, const void *name, const char *type, int openkind, int kind, uint32_t task,
                uint32_t flags, da_lock_t **out, int *pid, const mdf_encparms *enc) {
  if (out != nullptr) *out = nullptr;
  if (pid != nullptr) *pid = 0;
  if (lib == nullptr || name == nullptr || type == nullptr || out == nullptr) return HSTRACE(DA_RC_BADARG);
  // Lock kinds: 0 read, 1, 2 and 4 the writing kinds; open kinds 0 to 3.
  if ((kind != 0 && kind != 1 && kind != 2 && kind != 4) || openkind < 0 || openkind > 3) return HSTRACE(DA_RC_BADARG);
  const bool share = (flags & DA_LKF_SHARE) != 0;
  const int flevel = share && kind == 2 ? 0 : kind;
  uint16_t mlen;
  std::memcpy(&mlen, name, 2);
  const char *mtext = static_cast<const char *>(name) + 2;
  std::string lname = dalkname(mtext, mlen, type);
  if (lname.empty()) return HSTRACE(DA_RC_INTERNAL);
  std::string path = dafp_pathcat(lib->primary.text, lname);

  // A new record is listed with its mutex already held by its creator, so creation and the first lock are
  // one step: a task that finds the record meanwhile waits on the mutex and then sees it locked (or dead).
  da_lock_t *made = nullptr;
  for (;;) {
    da_lock_t *rec = nullptr;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> g(da_gcb->locklist_lock);
      for (void *p : da_gcb->locklist) {
        da_lock_t *r = static_cast<da_lock_t *>(p);
        if (r->lockpath == path) {
          rec = r;
          break;
        }
      }
      if (rec == nullptr && made != nullptr) {
        rec = made;
        made = nullptr;
        fresh = true;
        da_gcb->locklist.push_back(rec);
      }
      if (rec != nullptr) ++rec->pins;
    }
    if (made != nullptr) {
      // Another task listed a record for the member first: this one was never seen by anyone.
      made->mtx.unlock();
      delete made;
      made = nullptr;
    }
    if (rec == nullptr) {
      made = new (std::nothrow) da_lock_t;
      if (made == nullptr) return HSTRACE(DA_RC_NOMEM);
      made->lockpath = path;
      made->member = lower(mtext, mlen);
      int tlen = 0;
      while (tlen < 8 && type[tlen] != ' ' && type[tlen] != '\0') ++tlen;
      made->type = lower(type, static_cast<size_t>(tlen));
      made->typeclass = made->type == "data" ? 0 : 4;
      made->paths = lib->meta;
      if (lib->hconn != nullptr) {
        made->hconn = lib->hconn;
        made->lockdir = dafp_pathcat(lib->primary.text, made->member + DA_LOCKDIR_SUFFIX);
      }
      made->ctask = task;
      made->openkind = openkind;
      made->mtx.lock();
      continue;
    }

    if (fresh && da_lkhook_listed != nullptr) da_lkhook_listed(rec);
    hs_rc_t rc;
    {
      std::unique_lock<std::mutex> g(rec->mtx, std::defer_lock);
      if (fresh) g = std::unique_lock<std::mutex>(rec->mtx, std::adopt_lock);
      else g.lock();
      if (rec->dead) {
        // Released and unlinked while this call waited for it: look again.
        rc = 1;
      } else if (!fresh && rec->refs > 0) {
        if (pid != nullptr) *pid = getpid();
        rc = dalkadd(rec, openkind, flevel, task, pid);
      } else {
        // A new record: its creator has held the mutex since it was listed. A first lock that fails
        // drops the record before the mutex is let go, so others find it dead, never half made.
        rc = SafeLock(rec, flevel, openkind, flags, pid);
        if (rc == 0) rc = open_member(rec, flevel, kind, share, enc, pid);
        if (rc == 0) {
          if (flevel == 0 || openkind == 2) {
            rc = AddReadTask(rec, task, flevel, openkind, pid);
          } else {
            rec->wtask = task;
          }
        }
        if (rc == 0) {
          rec->refs = 1;
          rec->mode = static_cast<uint32_t>(flevel);
        } else {
          close_member(rec);
          SafeUnlock(rec);
          unlink_dead(rec);
        }
      }
      if (rc == 0 && share && (flags & DA_LKF_NOUPD) == 0 && kind == 2) {
        rc = take_update(rec);
        // The lock just granted is given back, as daunlkmem would.
        if (rc != 0) release_held(rec, kind, task, false);
      }
      if (rc == 0) *out = rec;
    }
    unpin(rec);
    if (rc == 1) continue;
    return rc;
  }
}

hs_rc_t daunlkmem(da_lib_t * /*lib*/, da_lock_t *rec, int32_t /*ignored*/, int kind, uint32_t task) {
  if (rec == nullptr) return 0;
  if (kind != 0 && kind != 1 && kind != 2 && kind != 4) return HSTRACE(DA_RC_BADARG);
  pin(rec);
  {
    std::lock_guard<std::mutex> g(rec->mtx);
    if (!rec->dead && rec->refs > 0) release_held(rec, kind, task, true);
  }
  unpin(rec);
  return 0;
}

hs_rc_t darelkmem(da_lib_t * /*lib*/, da_lock_t *rec, int openkind, int oldkind, int newkind, uint32_t task,
                  const mdf_encparms *enc, int *pid) {
  // A lock is changed to reading (0) or to the writing kinds 2 and 4, from any kind.
  if ((newkind != 0 && newkind != 2 && newkind != 4) || (oldkind != 0 && oldkind != 1 && oldkind != 2 && oldkind != 4))
    return HSTRACE(DA_RC_BADARG);
  if (oldkind == newkind) return 0;
  if (rec == nullptr) return HSTRACE(DA_RC_BADARG);
  pin(rec);
  hs_rc_t rc = 0;
  {
    std::lock_guard<std::mutex> g(rec->mtx);
    if (pid != nullptr) *pid = getpid();
    const bool share = (rec->flags & DA_LKS_SHARE) != 0;
    const int fnew = share && newkind == 2 ? 0 : newkind;
    const int fold = share && oldkind == 2 ? 0 : oldkind;
    if (rec->dead || rec->refs <= 0) {
      rc = HSTRACE(DA_RC_BADARG);
    } else if (rec->refs == 1) {
      // The only holder: re-lock the record in place.
      if (share && oldkind == 2) release_update(rec);
      if (fold == 0) drop_read_task(rec, task);
      if (oldkind == 1 || (rec->flags & DA_LKS_REOPEN) != 0) close_member(rec);
      const int mkind = fnew != 0 ? 32 : 16;
      if (rec->fd >= 0 && fnew != 0 && rec->oflags == DA_OPEN_READ) SafeUnlock(rec);
      if (rec->fd >= 0) rc = rec->openkind == 2 || rec->openkind == 3 ? 0 : convert_member(rec, mkind, pid);
      else rc = SafeLock(rec, fnew, rec->openkind, share ? DA_LKF_SHARE : 0, pid);
      if (rc == 0 && share && newkind == 2) rc = take_update(rec);
      if (rc == 0) {
        if (rec->mfd != nullptr) rc = member_cntl10(rec, fnew != 0 ? 0x21u : 0x12u, pid);
        else rc = open_member(rec, fnew, newkind, share, enc, pid);
      }
      if (rc == 0) {
        rec->mode = static_cast<uint32_t>(fnew);
        if (fnew != 0) rec->wtask = task;
        else rc = AddReadTask(rec, task, fnew, openkind, pid);
      } else {
        // Back to the old holding: the range was not converted, so only the registration returns.
        if (fold == 0) AddReadTask(rec, task, fold, openkind, nullptr);
        if (!holds_file(rec)) {
          // The lock file could not be taken again: the record holds nothing and is dropped.
          close_member(rec);
          rec->refs = 0;
          rec->tasks.clear();
          unlink_dead(rec);
          rc = HSTRACE(DA_RC_CLOSED);
        }
      }
    } else {
      // Other references remain: drop this one and add the new kind beside them.
      if (share && oldkind == 2) release_update(rec);
      if (fold == 0) drop_read_task(rec, task);
      --rec->refs;
      if (rec->mode == 2 && fold == 2) free_task_lock(rec);
      rc = dalkadd(rec, openkind, fnew, task, pid);
      if (rc == 0 && share && newkind == 2) {
        rc = take_update(rec);
        if (rc != 0) {
          drop_read_task(rec, task);
          --rec->refs;
        }
      }
      if (rc != 0) {
        hs_rc_t rc2 = dalkadd(rec, openkind, fold, task, nullptr);
        if (rc2 == 0 && share && oldkind == 2) rc2 = take_update(rec);
        if (rc2 != 0) {
          hslog("Unable to recover old lock state for %s: Reason=%s\n", rec->lockpath.c_str(), hserrtxt(rc2));
          rc = HSTRACE(DA_RC_CLOSED);
        }
      }
    }
  }
  unpin(rec);
  return rc;
}
