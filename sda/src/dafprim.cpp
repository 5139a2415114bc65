// The file calls of table storage over the host's data-access file primitives: descriptors of the
// POSIX-style layer, its open-file-description byte-range locks, and the status codes of the primitives.
#include "dafprim.h"

#include <sys/mman.h>
#include <cerrno>
#include <sys/uio.h>

#include "daidx.h"
#include "daliom.h"
#include "hsfile.h"
#include "hskeybld.h"
#include "hslog.h"
#include "winiowrap.h"

namespace {
// Local files need no kernel context.
hs_fsctx_t g_ctx = {nullptr, nullptr};
}  // namespace

hs_rc_t dafp_open(const char *path, uint32_t flags, mode_t mode, int *fd) {
  *fd = -1;
  hs_hfile_t h{};
  hs_rc_t rc = daopenf(&g_ctx, path, flags, static_cast<int>(mode), &h, nullptr);
  if (rc == 0) *fd = h.fd;
  return rc;
}

int dafp_close(int fd) { return fd <= 0 ? 0 : hslocalops.close(fd); }

ssize_t dafp_pread(int fd, void *buf, size_t count, int64_t offset) {
  int64_t n;
  do {
    n = hslocalops.pread(fd, buf, static_cast<uint32_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  return static_cast<ssize_t>(n);
}

ssize_t dafp_preadv(int fd, const struct iovec *iov, int iovcnt, int64_t offset) {
  if (hslocalops.pread == WINpread) return static_cast<ssize_t>(WINpreadv(fd, iov, iovcnt, offset));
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
  int64_t n;
  do {
    n = hslocalops.pwrite(fd, buf, static_cast<uint32_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  return static_cast<ssize_t>(n);
}

void *dafp_map(int fd, size_t length, int64_t offset) {
  // Only descriptors of the host's local layer have a file behind them that can be mapped.
  if (hslocalops.pread != WINpread) {
    errno = ENOTSUP;
    return nullptr;
  }
  return WINmmapro(fd, length, offset);
}

int dafp_unmap(void *addr, size_t length) { return munmap(addr, length); }

void dafp_seqread(int fd) {
  if (hslocalops.pread == WINpread) (void)WINseqadvise(fd);
}

int64_t dafp_size(int fd) {
  hs_stat_t st;
  if (hslocalops.fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int dafp_truncate(int fd, int64_t length) {
  hs_hfile_t h{};
  h.fd = fd;
  return datruncf(&g_ctx, &h, length);
}

hs_rc_t dafp_delete(const char *path) { return dadelf(&g_ctx, path, nullptr); }

hs_rc_t dafp_rename(const char *from, const char *to) {
  hs_rc_t rc = darename(&g_ctx, from, to, nullptr);
  // A rename never replaces a file: an existing target is reported as such.
  if (rc == DA_RC_IOFAIL && errno == EEXIST) return DA_RC_EXISTS;
  return rc;
}

hs_rc_t dafp_stat(const char *path, struct stat *st) {
  return dastatf(&g_ctx, path, 0, st, nullptr);
}

hs_rc_t dafp_pathacc(const char *path, bool create, uint32_t *mode) {
  return dapathacc(&g_ctx, path, static_cast<int32_t>(std::string(path).size()), create ? 1 : 0, mode, nullptr);
}

hs_rc_t dafp_statfs(const char *path, int64_t *freespace, uint64_t *fsid) {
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
  return dalockr(fd, flags, start, length);
}

hs_rc_t dafp_unlockr(int fd, int64_t start, int64_t length) { return daunlockr(fd, start, length); }

hs_rc_t dafp_testr(int fd, uint32_t flags, int64_t start, int64_t length, int *pid) {
  if (pid != nullptr) *pid = 0;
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
