// The file calls of table storage over the host's data-access file primitives: descriptors of the
// POSIX-style layer, its open-file-description byte-range locks, and the status codes of the primitives.
#include "dafprim.h"

#include <sys/mman.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <sys/uio.h>
#include <vector>

#include "daidx.h"
#include "daliom.h"
#include "hsfile.h"
#include "hskeybld.h"
#include "hslog.h"
#include "winiowrap.h"

namespace {
// Local files need no kernel context; the host file services take none either.
hs_fsctx_t g_ctx = {nullptr, nullptr};

// A file on a Hadoop file system behind a descriptor of this layer. The host file record is changed by every
// operation (streams are swapped by rewrites and appends), so the operations on one descriptor run one at a
// time under its mutex.
struct hfd_t {
  std::mutex m;
  hs_hfile_t h{};
};
// Made once and never destroyed: a connection's teardown may still close its files while the process exit
// runs the static destructors.
std::mutex g_hfds_lock;
std::vector<hfd_t *> &g_hfds = *new std::vector<hfd_t *>;  // by descriptor - DA_HFD_BASE; null: free

hfd_t *hfd_of(int fd) {
  if (fd < DA_HFD_BASE) return nullptr;
  std::lock_guard<std::mutex> guard(g_hfds_lock);
  size_t i = static_cast<size_t>(fd - DA_HFD_BASE);
  return i < g_hfds.size() ? g_hfds[i] : nullptr;
}

hs_rc_t hadoop_open(const char *path, uint32_t flags, mode_t mode, int *fd, qv_hconn_t *conn) {
  auto *r = new (std::nothrow) hfd_t;
  if (r == nullptr) return HSTRACE(DA_RC_NOMEM);
  hs_rc_t rc = daopenf(&g_ctx, path, flags, static_cast<int>(mode), &r->h, conn);
  if (rc != 0) {
    delete r;
    return rc;
  }
  std::lock_guard<std::mutex> guard(g_hfds_lock);
  size_t i = 0;
  while (i < g_hfds.size() && g_hfds[i] != nullptr) ++i;
  if (i == g_hfds.size()) g_hfds.push_back(nullptr);
  g_hfds[i] = r;
  *fd = DA_HFD_BASE + static_cast<int>(i);
  return 0;
}

int hadoop_close(int fd, hfd_t *r) {
  hs_rc_t rc;
  {
    std::lock_guard<std::mutex> guard(r->m);
    rc = hsfileops()->close(&g_ctx, &r->h);
  }
  {
    std::lock_guard<std::mutex> guard(g_hfds_lock);
    g_hfds[static_cast<size_t>(fd - DA_HFD_BASE)] = nullptr;
  }
  delete r;
  if (rc != 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// An index file written from scratch is staged in a local scratch file until it is closed: its reads and
// writes go to the scratch file's descriptor.
bool staged(const hs_hfile_t &h) { return (h.flags & HS_HF_STAGED) != 0 && h.fd > 0; }

// Index files on a Hadoop file system are kept in partitions of at most this many bytes: a write that would
// end beyond it fails with EINVAL, and the partitioned file goes on in a new partition.
constexpr int64_t kIndexMark = 0x200000;

ssize_t local_pread(int fd, void *buf, size_t count, int64_t offset) {
  int64_t n;
  do {
    n = hslocalops.pread(fd, buf, static_cast<uint32_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  return static_cast<ssize_t>(n);
}

ssize_t local_pwrite(int fd, const void *buf, size_t count, int64_t offset) {
  int64_t n;
  do {
    n = hslocalops.pwrite(fd, buf, static_cast<uint32_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  return static_cast<ssize_t>(n);
}

ssize_t hadoop_pwrite(hfd_t *r, const void *buf, size_t count, int64_t offset) {
  std::lock_guard<std::mutex> guard(r->m);
  hs_hfile_t &h = r->h;
  if (staged(h)) {
    if (h.kind == HS_KIND_INDEX && offset + static_cast<int64_t>(count) > kIndexMark) {
      errno = EINVAL;
      return -1;
    }
    ssize_t n = local_pwrite(h.fd, buf, count, offset);
    if (n > 0 && offset + n > h.size) h.size = offset + n;
    return n;
  }
  return static_cast<ssize_t>(hsfileops()->pwrite(&g_ctx, &h, buf, static_cast<uint32_t>(count), offset));
}

// A read of a Hadoop file. Where the handle itself decides the end of the file (it writes the file, or its
// create is deferred to the first write) a read is cut at that end: the host services would otherwise wait
// for, and reopen, a stream to find bytes that no one is going to write.
ssize_t hadoop_pread(hfd_t *r, void *buf, size_t count, int64_t offset) {
  std::lock_guard<std::mutex> guard(r->m);
  hs_hfile_t &h = r->h;
  if (staged(h)) return local_pread(h.fd, buf, count, offset);
  if (h.wstream != nullptr || (h.rstream == nullptr && h.kstream == nullptr)) {
    if (offset >= h.size) return 0;
    if (static_cast<int64_t>(count) > h.size - offset) count = static_cast<size_t>(h.size - offset);
  }
  if (count == 0) return 0;
  return static_cast<ssize_t>(hsfileops()->pread(&g_ctx, &h, buf, static_cast<uint32_t>(count), offset));
}
}  // namespace

hs_rc_t dafp_open(const char *path, uint32_t flags, mode_t mode, int *fd, qv_hconn_t *conn) {
  *fd = -1;
  if (conn != nullptr) return hadoop_open(path, flags, mode, fd, conn);
  hs_hfile_t h{};
  hs_rc_t rc = daopenf(&g_ctx, path, flags, static_cast<int>(mode), &h, nullptr);
  if (rc == 0) *fd = h.fd;
  return rc;
}

bool dafp_ishadoop(int fd) { return hfd_of(fd) != nullptr; }

int dafp_close(int fd) {
  if (hfd_t *r = hfd_of(fd)) return hadoop_close(fd, r);
  return fd <= 0 ? 0 : hslocalops.close(fd);
}

int dafp_replace(int fd, int with) {
  if (hslocalops.close != WINclose || dafp_ishadoop(fd) || dafp_ishadoop(with)) return -1;
  return WINreplace(fd, with);
}

ssize_t dafp_pread(int fd, void *buf, size_t count, int64_t offset) {
  if (hfd_t *r = hfd_of(fd)) return hadoop_pread(r, buf, count, offset);
  return local_pread(fd, buf, count, offset);
}

ssize_t dafp_preadv(int fd, const struct iovec *iov, int iovcnt, int64_t offset) {
  if (hslocalops.pread == WINpread && !dafp_ishadoop(fd)) return static_cast<ssize_t>(WINpreadv(fd, iov, iovcnt, offset));
  // The vector's read was replaced (a test's fault injection): buffer by buffer through it.
  int64_t done = 0;
  for (int i = 0; i < iovcnt; ++i) {
    ssize_t n = dafp_pread(fd, iov[i].iov_base, iov[i].iov_len, offset + done);
    if (n < 0) return -1;
    done += n;
    if (static_cast<size_t>(n) < iov[i].iov_len) break;
  }
  return static_cast<ssize_t>(done);
}

ssize_t dafp_pwrite(int fd, const void *buf, size_t count, int64_t offset) {
  if (hfd_t *r = hfd_of(fd)) return hadoop_pwrite(r, buf, count, offset);
  return local_pwrite(fd, buf, count, offset);
}

bool dafp_hpartmark(int fd) {
  hfd_t *r = hfd_of(fd);
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> guard(r->m);
  return r->h.kind == HS_KIND_INDEX;
}

void *dafp_map(int fd, size_t length, int64_t offset) {
  // Only descriptors of the host's local layer have a file behind them that can be mapped.
  if (hslocalops.pread != WINpread || dafp_ishadoop(fd)) {
    errno = ENOTSUP;
    return nullptr;
  }
  return WINmmapro(fd, length, offset);
}

int dafp_unmap(void *addr, size_t length) { return munmap(addr, length); }

void dafp_seqread(int fd) {
  if (hslocalops.pread == WINpread && !dafp_ishadoop(fd)) (void)WINseqadvise(fd);
}

void dafp_workfile(int fd) {
  if (hslocalops.pwrite == WINpwrite && !dafp_ishadoop(fd)) (void)WINworkfile(fd);
}

int64_t dafp_size(int fd) {
  if (hfd_t *r = hfd_of(fd)) {
    std::lock_guard<std::mutex> guard(r->m);
    return r->h.size;
  }
  hs_stat_t st;
  if (hslocalops.fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int dafp_punch(int fd, int64_t offset, int64_t length) {
  // Only through the local layer itself: a Hadoop file, or local calls replaced by others, cannot.
  if (hslocalops.pread != WINpread || dafp_ishadoop(fd)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return WINpunch(fd, offset, length);
}

int dafp_truncate(int fd, int64_t length) {
  if (hfd_t *r = hfd_of(fd)) {
    std::lock_guard<std::mutex> guard(r->m);
    return datruncf(&g_ctx, &r->h, length);
  }
  hs_hfile_t h{};
  h.fd = fd;
  return datruncf(&g_ctx, &h, length);
}

hs_rc_t dafp_delete(const char *path, qv_hconn_t *conn) { return dadelf(&g_ctx, path, conn); }

hs_rc_t dafp_rename(const char *from, const char *to, qv_hconn_t *conn) {
  hs_rc_t rc = darename(&g_ctx, from, to, conn);
  // A rename never replaces a file: an existing target is reported as such.
  if (rc == DA_RC_IOFAIL && errno == EEXIST) return DA_RC_EXISTS;
  return rc;
}

hs_rc_t dafp_stat(const char *path, struct stat *st, qv_hconn_t *conn) {
  if (conn == nullptr) return dastatf(&g_ctx, path, 0, st, nullptr);
  hs_qstat_t q{};
  hs_rc_t rc = dastatf(&g_ctx, path, static_cast<int32_t>(std::strlen(path)), &q, conn);
  if (rc == DA_RC_EXISTS && st != nullptr) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = static_cast<mode_t>(((q.mode & 0x4000) != 0 ? S_IFDIR : S_IFREG) | (q.mode & 0777));
    st->st_size = q.size;
  }
  return rc;
}

hs_rc_t dafp_pathacc(const char *path, bool create, uint32_t *mode, qv_hconn_t *conn) {
  return dapathacc(&g_ctx, path, static_cast<int32_t>(std::string(path).size()), create ? 1 : 0, mode, conn);
}

hs_rc_t dafp_statfs(const char *path, int64_t *freespace, uint64_t *fsid, qv_hconn_t *conn) {
  if (conn != nullptr) {
    hs_fsinfo_t fi{};
    hs_rc_t rc = dastatfs(&g_ctx, path, &fi, conn);
    if (rc != 0) return rc;
    const uint64_t bytes = fi.bavail * fi.frsize;
    *freespace = bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
    *fsid = fi.fsid;
    return 0;
  }
  hs_statvfs_t st{};
  hs_rc_t rc = dastatfs(&g_ctx, path, &st, nullptr);
  if (rc != 0) return rc;
  *freespace = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  *fsid = st.f_fsid;
  return 0;
}

std::string dafp_pathnorm(const std::string &path) {
  std::string out;
  out.reserve(path.size() + 1);
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::string dafp_pathcat(const std::string &dir, const std::string &name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

hs_rc_t dafp_lockr(int fd, uint32_t flags, int64_t start, int64_t length) {
  if (dafp_ishadoop(fd)) return 0;
  return dalockr(fd, flags, start, length);
}

hs_rc_t dafp_unlockr(int fd, int64_t start, int64_t length) {
  if (dafp_ishadoop(fd)) return 0;
  return daunlockr(fd, start, length);
}

hs_rc_t dafp_testr(int fd, uint32_t flags, int64_t start, int64_t length, int *pid) {
  if (pid != nullptr) *pid = 0;
  if (dafp_ishadoop(fd)) return 0;
  int32_t owner = 0;
  hs_rc_t rc = datestr(fd, flags, start, length, &owner);
  if (rc == DA_RC_IOFAIL) return (flags & DA_LOCK_SHARED) ? DA_RC_LOCKSH : DA_RC_LOCKEX;
  if (rc == 0 && pid != nullptr && owner > 0) *pid = owner;
  return rc;
}

hs_rc_t daiterlst(hs_keybld_t *kb, int32_t rowbytes, hs_nlsenc_t *enc, da_icbpub_t *q) {
  if (kb == nullptr || q == nullptr || q->ncols < 0 || (q->ncols > 0 && q->cols == nullptr)) return HSTRACE(HS_RC_INVALID);
  const uint32_t flags = (q->flags & 0x2) ? 21u : 5u;
  hs_rc_t rc = hsiocbinit(kb, enc, enc, nullptr, flags, rowbytes, q->ncols > 1 ? q->ncols : 1);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < q->ncols; ++i) {
    const da_namestr_t *v = q->cols[i];
    rc = kb->addcol(kb, v->npos, v->nlng, v->type == 1 ? HS_KB_NUM : HS_KB_CHR, 0);
    if (rc != 0) {
      kb->destroy(kb);
      return rc;
    }
  }
  if ((rc = kb->finish(kb, 0)) != 0) {
    kb->destroy(kb);
    return rc;
  }
  q->keybld = kb;
  return 0;
}
