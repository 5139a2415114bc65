// POSIX-style file layer (WINIOWRAP): a table of numbered descriptors over operating-system descriptors,
// positioned I/O, open-file-description byte-range locks, statvfs in 8192-byte blocks and directory scans.
#include "winiowrap.h"

#include <sys/mman.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hslog.h"

namespace {

// One descriptor-table entry: the operating-system descriptor (-1 while free), the path as opened, and how far
// storage has been reserved ahead of the file's writes (0 none, -1 the file system cannot).
struct winfd_t {
  int osfd;
  char path[256];
  int64_t ahead;
  bool work;  // WINworkfile: closed by the closing thread
};

struct winiowrap_t {
  std::mutex table_lock;  // serialises taking and freeing entries and the search by path
  winfd_t *table = nullptr;
  int32_t limit = WIN_MAXFD;
  int32_t trace = 0;
  int32_t lowest_free = 0;  // no entry below this index is free
};

std::atomic<winiowrap_t *> g_wrap{nullptr};
std::mutex g_init_lock;

bool tracing() {
  winiowrap_t *w = g_wrap.load(std::memory_order_acquire);
  return w != nullptr && w->trace != 0;
}

int fail(int line, int err) {
  errno = err;
  if (tracing()) hslog("WRAP_ERROR: Line=%d errno=%d\n", line, err);
  return -1;
}
#define WFAIL(err) fail(__LINE__, (err))

int ok() {
  errno = 0;
  return 0;
}

// Storage reserved ahead of a growing file. A large write past the end of what is reserved reserves the
// file system's blocks for the write and a stretch beyond it (an eighth of the file so far, 4 to 64 MiB),
// the file's size unchanged: writing into reserved blocks spares the file system its allocation work page by
// page, about two fifths of the time of each large write to a growing file on ext4. Smaller writes reserve
// nothing. What is still reserved past the end of the file goes back when the descriptor closes, when the
// file is cut back and when its storage starts going back piece by piece (WINpunch).
constexpr uint32_t kAheadWrite = 256 * 1024;           // the least write that reserves
constexpr int64_t kAheadLeast = int64_t{4} << 20;
constexpr int64_t kAheadMost = int64_t{64} << 20;

void reserve_ahead(winfd_t *e, int osfd, uint32_t count, int64_t offset) {
  const int64_t end = offset + static_cast<int64_t>(count);
  int64_t have = __atomic_load_n(&e->ahead, __ATOMIC_RELAXED);
  if (have < 0 || end <= have) return;
  const int64_t from = std::max(have, offset);
  const int64_t upto = end + std::clamp(end / 8, kAheadLeast, kAheadMost);
  // One writer of those racing past the reserved end reserves the stretch.
  if (!__atomic_compare_exchange_n(&e->ahead, &have, upto, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
  // Near a full file system the stretch could take the room another file's write needs: nothing is reserved.
  struct statfs fs;
  if (fstatfs(osfd, &fs) != 0 ||
      static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_bsize) < 8.0 * static_cast<double>(upto - from))
    return;
  int rc;
  do rc = fallocate(osfd, FALLOC_FL_KEEP_SIZE, from, upto - from);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == ENODEV || errno == EINVAL || errno == EBADF))
    __atomic_store_n(&e->ahead, int64_t{-1}, __ATOMIC_RELAXED);
}

// Gives back the storage reserved past the end of the file (truncating a file to its own size frees the
// blocks beyond its end). Only when the reservation reaches past the end, so a file that another descriptor
// made longer meanwhile is left as it is.
void release_ahead(winfd_t *e, int osfd) {
  int64_t have = __atomic_load_n(&e->ahead, __ATOMIC_RELAXED);
  // A file that reserves nothing (-1) stays so.
  while (have > 0 && !__atomic_compare_exchange_n(&e->ahead, &have, int64_t{0}, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  if (have <= 0) return;
  struct stat st;
  if (fstat(osfd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= have) return;
  (void)ftruncate(osfd, st.st_size);
}

// The entry of descriptor fd, or null (errno EBADF) when fd is not an open descriptor of the layer.
winfd_t *entry_of(int fd) {
  winiowrap_t *w = g_wrap.load(std::memory_order_acquire);
  if (w == nullptr || fd < 1 || fd > w->limit) return nullptr;
  winfd_t *e = &w->table[fd - 1];
  return __atomic_load_n(&e->osfd, __ATOMIC_ACQUIRE) < 0 ? nullptr : e;
}

int osfd_of(int fd) {
  winfd_t *e = entry_of(fd);
  return e == nullptr ? -1 : __atomic_load_n(&e->osfd, __ATOMIC_ACQUIRE);
}

const char *fstype_name(unsigned long type) {
  switch (type) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlay";
    case 0x6969: return "nfs";
    case 0x65735546: return "fuse";
    case 0x2FC12FC1: return "zfs";
    default: return "unknown";
  }
}

uint64_t blocks_8k(uint64_t bytes) { return (bytes + 8191) / 8192; }

// The closing thread of work files: the descriptors handed to it are closed in the order they came. The queue
// is a fixed ring, so that a close never waits for the thread; a descriptor that finds it full, or no thread,
// is closed by its caller. The thread and its queue live as long as the process (never freed, so that no
// destructor runs under a thread still waiting): descriptors still queued at the process's end close with it.
// A process made by fork has no closing thread (nor may it touch the one it copied, whose lock another thread
// may have held): it starts its own at its first such close.
struct closer_t {
  static constexpr int kSlots = 64;
  pid_t pid = 0;  // the process whose thread serves the queue
  std::mutex m;
  std::condition_variable work, idle;
  int fds[kSlots] = {};
  int head = 0, count = 0;  // guarded by m
  bool closing = false;     // guarded by m: a descriptor taken from the queue is being closed
  bool dead = false;        // guarded by m: its thread could not be started
};

std::atomic<closer_t *> g_closer{nullptr};

void run_closer(closer_t *c) {
  std::unique_lock<std::mutex> g(c->m);
  for (;;) {
    c->work.wait(g, [c] { return c->count > 0; });
    const int osfd = c->fds[c->head];
    c->head = (c->head + 1) % closer_t::kSlots;
    --c->count;
    c->closing = true;
    g.unlock();
    close(osfd);
    g.lock();
    c->closing = false;
    if (c->count == 0) c->idle.notify_all();
  }
}

// The closing thread of this process, started at the first use; null when it could not be had.
closer_t *closer() {
  const pid_t self = getpid();
  closer_t *c = g_closer.load(std::memory_order_acquire);
  if (c != nullptr && c->pid == self) return c;
  auto *mine = new (std::nothrow) closer_t;
  if (mine == nullptr) return nullptr;
  mine->pid = self;
  // Of threads racing to start it one wins; the others use the winner's.
  if (!g_closer.compare_exchange_strong(c, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
    delete mine;
    return c != nullptr && c->pid == self ? c : nullptr;
  }
  try {
    std::thread(run_closer, mine).detach();
  } catch (...) {
    // Descriptors queued meanwhile are closed here; later closes find the queue refusing them.
    std::lock_guard<std::mutex> hold(mine->m);
    for (; mine->count > 0; --mine->count, mine->head = (mine->head + 1) % closer_t::kSlots) close(mine->fds[mine->head]);
    mine->dead = true;
    mine->idle.notify_all();
  }
  return mine;
}

// Hands a work file's descriptor to the closing thread: false when it cannot take it.
bool close_behind(int osfd) {
  closer_t *c = closer();
  if (c == nullptr) return false;
  {
    std::lock_guard<std::mutex> hold(c->m);
    if (c->dead || c->count == closer_t::kSlots) return false;
    c->fds[(c->head + c->count) % closer_t::kSlots] = osfd;
    ++c->count;
  }
  c->work.notify_one();
  return true;
}

}  // namespace

int WINinit(void) {
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (g_wrap.load() != nullptr) return ok();
  auto *w = new (std::nothrow) winiowrap_t;
  if (w == nullptr) return WFAIL(ENOMEM);
  w->table = static_cast<winfd_t *>(std::calloc(WIN_MAXFD, sizeof(winfd_t)));
  if (w->table == nullptr) {
    delete w;
    return WFAIL(ENOMEM);
  }
  for (int i = 0; i < WIN_MAXFD; ++i) w->table[i].osfd = -1;
  const char *dbg = std::getenv("IOWRAPDEBUG");
  w->trace = (dbg != nullptr && (dbg[0] == 'y' || dbg[0] == 'Y')) ? 1 : 0;
  g_wrap.store(w, std::memory_order_release);
  return ok();
}

void WINterm(void) {
  std::lock_guard<std::mutex> guard(g_init_lock);
  winiowrap_t *w = g_wrap.exchange(nullptr);
  if (w == nullptr) return;
  for (int i = 0; i < w->limit; ++i) {
    if (w->table[i].osfd >= 0) close(w->table[i].osfd);
  }
  std::free(w->table);
  delete w;
}

int WINopen(const char *path, int flags, int mode) {
  winiowrap_t *w = g_wrap.load(std::memory_order_acquire);
  if (w == nullptr || path == nullptr) return WFAIL(EINVAL);
  if (std::strlen(path) >= 256) return WFAIL(ENAMETOOLONG);

  int acc = flags & O_ACCMODE;
  int osflags = O_CLOEXEC | (flags & (O_CREAT | O_EXCL | O_TRUNC));
  osflags |= acc == O_ACCMODE ? O_PATH : acc;  // access 3: no data access
  if (acc == O_ACCMODE) osflags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  const bool exclusive_create = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  // Files are created with mode 0666 less the umask, as the layer has no per-file modes; only an exclusive
  // create that asks for an owner-only file (no group or other bits) gets exactly its owner bits, so scratch
  // and work files in shared directories are never readable by others.
  const mode_t cmode =
      exclusive_create && (mode & 0777) != 0 && (mode & 077) == 0 ? static_cast<mode_t>(mode & 0700) : 0666;

  // A file that another process keeps busy (on Linux only a running program opened for writing) is tried
  // five times, one second apart.
  int osfd = -1;
  for (int attempt = 1;; ++attempt) {
    do {
      osfd = open(path, osflags, cmode);
    } while (osfd < 0 && errno == EINTR);
    if (osfd >= 0 || errno != ETXTBSY) break;
    if (attempt >= 5) {
      int err = errno;
      hslog("WINopen:ERROR_SHARING_VIOLATION retry exceeded: path=%s, dwDesiredAccess=0x%8.8x, "
            "dwShareMode=0x%8.8x, dwCreationDistribution=0x%8.8x, dwFlagsAndAttributes=0x%8.8x\n",
            path, static_cast<unsigned>(acc), 3u, static_cast<unsigned>(osflags), 0x80u);
      return WFAIL(err);
    }
    usleep(1000 * 1000);
  }
  if (osfd < 0) return WFAIL(errno);

  // Append positions the new descriptor at the end (O_APPEND itself would make every pwrite append).
  if ((flags & O_APPEND) != 0 && lseek(osfd, 0, SEEK_END) < 0) {
    int err = errno;
    close(osfd);
    return WFAIL(err);
  }

  {
    std::lock_guard<std::mutex> guard(w->table_lock);
    for (int i = w->lowest_free; i < w->limit; ++i) {
      winfd_t *e = &w->table[i];
      if (e->osfd >= 0) continue;
      std::strcpy(e->path, path);
      __atomic_store_n(&e->ahead, 0, __ATOMIC_RELAXED);
      e->work = false;
      __atomic_store_n(&e->osfd, osfd, __ATOMIC_RELEASE);
      w->lowest_free = i + 1;
      errno = 0;
      return i + 1;
    }
    w->lowest_free = w->limit;
  }
  close(osfd);
  if (exclusive_create) unlink(path);
  hslog("WRAP_ERROR: WINIOWRAP open file limit %d exceeded\n", w->limit);
  return WFAIL(ENFILE);
}

int WINclose(int fd) {
  winiowrap_t *w = g_wrap.load(std::memory_order_acquire);
  if (w == nullptr) return WFAIL(EBADF);
  int osfd = -1;
  bool work = false;
  char name[sizeof(winfd_t::path)];
  {
    std::lock_guard<std::mutex> guard(w->table_lock);
    winfd_t *e = entry_of(fd);
    if (e == nullptr) return WFAIL(EBADF);
    osfd = e->osfd;
    work = e->work;
    release_ahead(e, osfd);
    __atomic_store_n(&e->osfd, -1, __ATOMIC_RELEASE);
    if (fd - 1 < w->lowest_free) w->lowest_free = fd - 1;
    std::memcpy(name, e->path, sizeof name);
    e->path[0] = '\0';
  }
  // Closed outside the table's lock: the last close of a large removed file takes a while, and no other open
  // or close of the process waits for it.
  if (work && close_behind(osfd)) return ok();
  if (close(osfd) != 0 && errno != EINTR) {
    const int err = errno;
    hslog("WRAP_ERROR: CloseHandle failed: FILDES=%d NAME=%s WINERR=0x%8.8x\n", fd, name, static_cast<unsigned>(err));
    return WFAIL(err);
  }
  return ok();
}

int WINreplace(int fd, int with) {
  winiowrap_t *w = g_wrap.load(std::memory_order_acquire);
  if (w == nullptr) return WFAIL(EBADF);
  {
    std::lock_guard<std::mutex> guard(w->table_lock);
    winfd_t *e = entry_of(fd), *x = entry_of(with);
    if (e == nullptr || x == nullptr || e == x) return WFAIL(EBADF);
    // What the old descriptor reserved past the end of its file goes back, as its close would give it.
    release_ahead(e, e->osfd);
    // The operating-system descriptor number stays: dup2 switches it to the other open file in one step.
    int rc;
    do rc = dup2(x->osfd, e->osfd);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return WFAIL(errno);
    __atomic_store_n(&e->ahead, __atomic_load_n(&x->ahead, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    __atomic_store_n(&x->ahead, int64_t{0}, __ATOMIC_RELAXED);
    std::memcpy(e->path, x->path, sizeof e->path);
  }
  return WINclose(with);
}

int64_t WINpread(int fd, void *buf, uint32_t count, int64_t offset) {
  int osfd = osfd_of(fd);
  if (osfd < 0) return WFAIL(EBADF);
  if (offset < 0) return WFAIL(EINVAL);
  auto *p = static_cast<char *>(buf);
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = pread(osfd, p + done, count - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return WFAIL(errno);
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint64_t>(n);
  }
  errno = 0;
  return static_cast<int64_t>(done);
}

int WINseqadvise(int fd) {
  int osfd = osfd_of(fd);
  if (osfd < 0) return WFAIL(EBADF);
  int rc = posix_fadvise(osfd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return rc == 0 ? 0 : WFAIL(rc);
}

int WINworkfile(int fd) {
  winiowrap_t *w = g_wrap.load(std::memory_order_acquire);
  if (w == nullptr) return WFAIL(EBADF);
  std::lock_guard<std::mutex> guard(w->table_lock);
  winfd_t *e = entry_of(fd);
  if (e == nullptr) return WFAIL(EBADF);
  release_ahead(e, e->osfd);
  __atomic_store_n(&e->ahead, int64_t{-1}, __ATOMIC_RELAXED);
  e->work = true;
  return ok();
}

void WINcloseidle(void) {
  closer_t *c = g_closer.load(std::memory_order_acquire);
  if (c == nullptr || c->pid != getpid()) return;
  std::unique_lock<std::mutex> g(c->m);
  c->idle.wait(g, [c] { return c->count == 0 && !c->closing; });
}

int WINpunch(int fd, int64_t offset, int64_t length) {
  winfd_t *e = entry_of(fd);
  const int osfd = e == nullptr ? -1 : __atomic_load_n(&e->osfd, __ATOMIC_ACQUIRE);
  if (osfd < 0) return WFAIL(EBADF);
  if (offset < 0 || length <= 0) return WFAIL(EINVAL);
  // A file whose storage goes back as it is read has stopped growing: what was reserved ahead goes too.
  release_ahead(e, osfd);
  int rc;
  do rc = fallocate(osfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return WFAIL(errno);
  errno = 0;
  return 0;
}

void *WINmmapro(int fd, size_t length, int64_t offset) {
  int osfd = osfd_of(fd);
  if (osfd < 0) {
    WFAIL(EBADF);
    return nullptr;
  }
  if (offset < 0 || length == 0) {
    WFAIL(EINVAL);
    return nullptr;
  }
  void *m = mmap(nullptr, length, PROT_READ, MAP_SHARED, osfd, static_cast<off_t>(offset));
  if (m == MAP_FAILED) {
    WFAIL(errno);
    return nullptr;
  }
  return m;
}

int64_t WINpreadv(int fd, const struct iovec *iov, int iovcnt, int64_t offset) {
  int osfd = osfd_of(fd);
  if (osfd < 0) return WFAIL(EBADF);
  if (offset < 0 || iov == nullptr || iovcnt < 1 || iovcnt > IOV_MAX) return WFAIL(EINVAL);
  uint64_t want = 0;
  for (int i = 0; i < iovcnt; ++i) want += iov[i].iov_len;
  ssize_t n;
  do {
    n = preadv(osfd, iov, iovcnt, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WFAIL(errno);
  uint64_t done = static_cast<uint64_t>(n);
  if (done < want && n > 0) {
    // A short transfer (a signal, or the end of the file): the rest buffer by buffer.
    int i = 0;
    uint64_t skip = done;
    while (skip >= iov[i].iov_len) skip -= iov[i++].iov_len;
    for (; i < iovcnt; ++i, skip = 0) {
      char *p = static_cast<char *>(iov[i].iov_base) + skip;
      const uint64_t len = iov[i].iov_len - skip;
      uint64_t got = 0;
      while (got < len) {
        ssize_t r = pread(osfd, p + got, len - got, offset + static_cast<int64_t>(done + got));
        if (r < 0) {
          if (errno == EINTR) continue;
          return WFAIL(errno);
        }
        if (r == 0) break;  // end of file
        got += static_cast<uint64_t>(r);
      }
      done += got;
      if (got < len) break;
    }
  }
  errno = 0;
  return static_cast<int64_t>(done);
}

int64_t WINpwrite(int fd, const void *buf, uint32_t count, int64_t offset) {
  winfd_t *e = entry_of(fd);
  const int osfd = e == nullptr ? -1 : __atomic_load_n(&e->osfd, __ATOMIC_ACQUIRE);
  if (osfd < 0) return WFAIL(EBADF);
  if (offset < 0 || offset > INT64_MAX - count) return WFAIL(EINVAL);
  if (count >= kAheadWrite) reserve_ahead(e, osfd, count, offset);
  auto *p = static_cast<const char *>(buf);
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(osfd, p + done, count - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return WFAIL(errno);  // disk full or file-size limit part-way is a failure, not a short count
    }
    done += static_cast<uint64_t>(n);
  }
  errno = 0;
  return static_cast<int64_t>(done);
}

int64_t WINlseek(int fd, int64_t offset, int whence) {
  int osfd = osfd_of(fd);
  if (osfd < 0) return WFAIL(EBADF);
  if (whence < 0 || whence > 2) return WFAIL(EINVAL);
  off_t pos = lseek(osfd, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
  if (pos < 0) return WFAIL(errno);
  errno = 0;
  return pos;
}

int WINftruncate(int fd, int64_t length) {
  winfd_t *e = entry_of(fd);
  const int osfd = e == nullptr ? -1 : __atomic_load_n(&e->osfd, __ATOMIC_ACQUIRE);
  if (osfd < 0) return WFAIL(EBADF);
  if (ftruncate(osfd, length) != 0) return WFAIL(errno);
  // Cutting the file back freed what was reserved past the new end; growing it took in what lay before it.
  int64_t have = __atomic_load_n(&e->ahead, __ATOMIC_RELAXED);
  while (have > 0 && !__atomic_compare_exchange_n(&e->ahead, &have, length, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return ok();
}

int WINstat(const char *path, hs_stat_t *st) {
  if (path == nullptr) return WFAIL(EINVAL);
  hs_stat_t local;
  // Linux reports the size of data written through any open descriptor, so the path's own stat is exact.
  if (stat(path, st != nullptr ? st : &local) != 0) return WFAIL(errno);
  return ok();
}

int WINfstat(int fd, hs_stat_t *st) {
  int osfd = osfd_of(fd);
  if (osfd < 0) return WFAIL(EBADF);
  if (st == nullptr) return WFAIL(EINVAL);
  if (fstat(osfd, st) != 0) return WFAIL(errno);
  return ok();
}

int WINstatvfs(const char *path, hs_statvfs_t *vfs) {
  if (path == nullptr || vfs == nullptr) return WFAIL(EINVAL);
  struct statvfs sv;
  struct statfs sf;
  if (statvfs(path, &sv) != 0) return WFAIL(errno);
  if (statfs(path, &sf) != 0) return WFAIL(errno);
  std::memset(vfs, 0, sizeof *vfs);
  vfs->f_bsize = 8192;
  vfs->f_frsize = 8192;
  // Block counts above 0xFFFFFFFF are reported as 0xFFFFFFFF: callers keep them in 32 bits, and a large
  // volume must not make every free-space query fail.
  auto clamp = [](uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v; };
  uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  vfs->f_blocks = clamp(blocks_8k(static_cast<uint64_t>(sv.f_blocks) * unit));
  vfs->f_bfree = clamp(blocks_8k(static_cast<uint64_t>(sv.f_bfree) * unit));
  vfs->f_bavail = clamp(blocks_8k(static_cast<uint64_t>(sv.f_bavail) * unit));
  vfs->f_fsid = sv.f_fsid;
  std::strncpy(vfs->f_basetype, fstype_name(static_cast<unsigned long>(sf.f_type)), sizeof vfs->f_basetype - 1);
  vfs->f_flag = sv.f_flag;
  vfs->f_namemax = sv.f_namemax;
  return ok();
}

int WINfcntl(int fd, int cmd, hs_flock_t *lock) {
  int osfd = osfd_of(fd);
  if (osfd < 0) return WFAIL(EBADF);
  if (lock == nullptr) return WFAIL(EINVAL);

  int64_t base = 0;
  if (lock->l_whence == 1) {
    base = lseek(osfd, 0, SEEK_CUR);
  } else if (lock->l_whence == 2) {
    struct stat st;
    base = fstat(osfd, &st) == 0 ? st.st_size : -1;
  } else if (lock->l_whence != 0) {
    return WFAIL(EINVAL);
  }
  if (base < 0) return WFAIL(errno);

  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_whence = SEEK_SET;
  fl.l_start = base + lock->l_start;
  fl.l_len = lock->l_len;
  if (fl.l_start < 0 || fl.l_len < 0) return WFAIL(EINVAL);

  if (lock->l_type == HS_F_UNLCK || cmd == HS_F_UNLOCK) {
    if (lock->l_type != HS_F_UNLCK && cmd != HS_F_UNLOCK) return WFAIL(EINVAL);
    fl.l_type = F_UNLCK;
    if (fcntl(osfd, F_OFD_SETLK, &fl) != 0) return WFAIL(errno);
    return ok();
  }
  if (lock->l_type != HS_F_RDLCK && lock->l_type != HS_F_WRLCK) return WFAIL(EINVAL);

  switch (cmd) {
    case HS_F_SETLK:
    case HS_F_SETLKW: {
      fl.l_type = lock->l_type == HS_F_WRLCK ? F_WRLCK : F_RDLCK;
      int rc;
      do {
        rc = fcntl(osfd, cmd == HS_F_SETLK ? F_OFD_SETLK : F_OFD_SETLKW, &fl);
      } while (rc != 0 && errno == EINTR && cmd == HS_F_SETLKW);
      if (rc != 0) return WFAIL(errno == EACCES ? EAGAIN : errno);
      return ok();
    }
    case HS_F_GETLK: {
      // The test succeeds unless another open of the file holds an exclusive lock over the range (a
      // shared-lock probe); the owner of a refusing lock is never reported.
      fl.l_type = F_RDLCK;
      if (fcntl(osfd, F_OFD_GETLK, &fl) != 0) return WFAIL(errno);
      if (fl.l_type == F_UNLCK) return ok();
      lock->l_sysid = 0;
      lock->l_pid = 0;
      return WFAIL(EAGAIN);
    }
    default:
      return WFAIL(EINVAL);
  }
}

struct win_dir_t {
  DIR *dir;
  const char *name;
};

win_dir_t *WINopendir(const char *path) {
  if (path == nullptr) {
    WFAIL(EINVAL);
    return nullptr;
  }
  DIR *d = opendir(path);
  if (d == nullptr) {
    WFAIL(errno);
    return nullptr;
  }
  auto *scan = static_cast<win_dir_t *>(std::calloc(1, sizeof(win_dir_t)));
  if (scan == nullptr) {
    closedir(d);
    WFAIL(ENOMEM);
    return nullptr;
  }
  scan->dir = d;
  errno = 0;
  return scan;
}

const char *WINreaddir(win_dir_t *scan) {
  if (scan == nullptr) {
    WFAIL(EINVAL);
    return nullptr;
  }
  errno = 0;
  struct dirent *de = readdir(scan->dir);
  scan->name = de == nullptr ? nullptr : de->d_name;
  if (de == nullptr && errno != 0) WFAIL(errno);
  return scan->name;
}

hs_dirent_t *WINreaddir_r(win_dir_t *scan, hs_dirent_t *entry) {
  if (entry == nullptr) {
    WFAIL(EINVAL);
    return nullptr;
  }
  const char *name = WINreaddir(scan);
  if (name == nullptr) return nullptr;
  entry->d_name = name;
  return entry;
}

int WINclosedir(win_dir_t *scan) {
  if (scan == nullptr) return WFAIL(EINVAL);
  if (closedir(scan->dir) != 0) return WFAIL(errno);
  std::free(scan);
  return ok();
}

int WINaccess(const char *path, int mode) { return access(path, mode); }

char *WINfullpath(const char *name, char *buf256) {
  if (name == nullptr || buf256 == nullptr) {
    WFAIL(EINVAL);
    return nullptr;
  }
  // The full form is made by text alone, as the file need not exist: the working directory goes in front
  // of a relative name, then "." components vanish and ".." removes the component before it.
  std::string full;
  if (name[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      WFAIL(errno);
      return nullptr;
    }
    full = cwd;
    full += '/';
  }
  full += name;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string &p : parts) out += "/" + p;
  if (out.empty()) out.push_back('/');
  if (out.size() >= 256) {
    WFAIL(ENAMETOOLONG);
    return nullptr;
  }
  std::memcpy(buf256, out.c_str(), out.size() + 1);
  errno = 0;
  return buf256;
}

long WINsysconf(int name) {
  switch (name) {
    case _SC_OPEN_MAX:
      errno = 0;
      return WIN_MAXFD;
    case _SC_PAGESIZE:
    case _SC_NPROCESSORS_ONLN:
    case _SC_PHYS_PAGES: {
      long v = sysconf(name);
      if (v < 0) return WFAIL(EINVAL);
      errno = 0;
      return v;
    }
    default:
      return WFAIL(EINVAL);
  }
}

int WINgetrlimit(int resource, struct rlimit *limit) {
  if (limit == nullptr) return WFAIL(EINVAL);
  if (resource != RLIMIT_FSIZE && resource != RLIMIT_NOFILE) return WFAIL(EINVAL);
  if (getrlimit(resource, limit) != 0) return WFAIL(errno);
  return ok();
}

void WINsleep(unsigned seconds) {
  struct timespec ts{static_cast<time_t>(seconds), 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void WINerrno(int line) {
  if (tracing()) hslog("WRAP_ERROR: Line=%d errno=%d\n", line, errno);
}
