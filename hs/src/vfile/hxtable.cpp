// The host descriptor table (see hxtable.h): slot allocation, the queue of entries holding a descriptor, and
// giving descriptors up and taking them back.
//
// Each entry has its own lock, held over every read, write, seek and close of the entry and over giving up
// its descriptor. A thread that runs out of descriptors only takes the descriptor of an entry whose lock it
// can get at once, so a descriptor is never closed under an I/O in flight. A descriptor is taken back with
// the flags of the first open less O_CREAT, O_EXCL and O_TRUNC, and the file must be the one opened first
// (same device and inode): a file put in its place meanwhile fails the reopen with ESTALE.
#include "hxtable.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "xpprint.h"

namespace {

struct hx_fcb_t {
  hx_fcb_t *next = nullptr;  // all-entries list
  char tag[7] = {'H', 'X', '_', 'F', 'C', 'B', 0};
  std::string path;
  int fd = -1;  // -1 while given up
  int device = 0;
  void *context = nullptr;
  int flags = 0;     // the flags of the first open
  int64_t pos = 0;   // the position saved when the descriptor was given up
  dev_t dev = 0;     // identity of the file first opened
  ino_t ino = 0;
  hx_fcb_t *qnext = nullptr, *qprev = nullptr;  // open queue
  bool queued = false;
  std::mutex io;  // held over each operation of the entry and over giving up its descriptor
};

}  // namespace

struct hx_table_t {
  std::atomic<hx_fcb_t *> slots[HX_SLOTS];
  hx_fcb_t *all = nullptr;  // entries opened through the table, newest first
  int last = 3;             // the index last handed out
  hx_fcb_t head, tail;      // sentinels of the open queue, oldest first
  std::mutex lock;          // slots, lists, queue
  void *owner = nullptr;
  hx_fcb_t standard[4];  // entries 0..3
  int64_t giveups = 0;
};

namespace {

std::atomic<uint32_t> g_refcount{0};

constexpr int kCreateMode = 0666;

void enqueue(hx_table_t *t, hx_fcb_t *e) {  // under the table lock
  e->qprev = t->tail.qprev;
  e->qnext = &t->tail;
  t->tail.qprev->qnext = e;
  t->tail.qprev = e;
  e->queued = true;
}

void dequeue(hx_fcb_t *e) {  // under the table lock
  if (!e->queued) return;
  e->qprev->qnext = e->qnext;
  e->qnext->qprev = e->qprev;
  e->qnext = e->qprev = nullptr;
  e->queued = false;
}

// Gives up the descriptor of the oldest queued entry that nobody is using (`self` is the caller's own entry,
// whose lock it holds). Under the table lock; true when a descriptor was closed.
bool giveup(hx_table_t *t, hx_fcb_t *self) {
  for (hx_fcb_t *e = t->head.qnext; e != &t->tail; e = e->qnext) {
    if (e == self) continue;
    std::unique_lock<std::mutex> busy(e->io, std::try_to_lock);
    if (!busy.owns_lock()) continue;
    off_t at = lseek(e->fd, 0, SEEK_CUR);
    if (at < 0) continue;
    e->pos = at;
    e->flags &= ~O_TRUNC;
    close(e->fd);
    e->fd = -1;
    dequeue(e);
    t->giveups++;
    return true;
  }
  return false;
}

// open(2) that gives up other entries' descriptors while the process has none left. -1 with errno.
//
// Finding nothing to give up is not yet the end: threads that ran short at the same moment may all have given
// up descriptors, so the one this open lacked can be free again while the queue is empty, or the entries still
// holding one are busy for an instant. The open is tried again a bounded number of times, waiting a little
// longer each time, before the shortage is reported.
int open_giving_up(hx_table_t *t, hx_fcb_t *self, const char *path, int flags) {
  constexpr int kRetries = 50;  // at most about a quarter of a second of waiting in all
  int retries = 0;
  for (;;) {
    int fd = open(path, flags | O_CLOEXEC, kCreateMode);
    if (fd >= 0) return fd;
    if (errno != EMFILE && errno != ENFILE) return -1;
    int err = errno;
    {
      std::lock_guard<std::mutex> g(t->lock);
      if (giveup(t, self)) continue;
    }
    if (++retries > kRetries) {
      errno = err;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * retries));
  }
}

// Takes back the descriptor of an entry that gave it up (the caller holds the entry's lock). 0 or the error.
int reopen(hx_table_t *t, hx_fcb_t *e) {
  if (e->fd >= 0) return 0;
  int fd = open_giving_up(t, e, e->path.c_str(), e->flags & ~(O_CREAT | O_EXCL | O_TRUNC));
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != e->dev || st.st_ino != e->ino) {
    close(fd);
    return ESTALE;
  }
  if (lseek(fd, e->pos, SEEK_SET) != e->pos) {
    int err = errno ? errno : EIO;
    close(fd);
    return err;
  }
  e->fd = fd;
  std::lock_guard<std::mutex> g(t->lock);
  enqueue(t, e);
  return 0;
}

hx_fcb_t *entry(hx_table_t *t, int index) {
  if (t == nullptr || index < 0 || index >= HX_SLOTS) return nullptr;
  return t->slots[index].load(std::memory_order_acquire);
}

}  // namespace

hx_table_t *hxtable(void *owner) {
  auto *t = new (std::nothrow) hx_table_t();
  if (t == nullptr) return nullptr;
  for (auto &s : t->slots) s.store(nullptr, std::memory_order_relaxed);
  t->head.qnext = &t->tail;
  t->tail.qprev = &t->head;
  t->owner = owner;
  for (int i = 0; i < 4; i++) {
    t->standard[i].fd = i < 3 ? i : -1;
    t->slots[i].store(&t->standard[i], std::memory_order_release);
  }
  return t;
}

void hxcloseall(hx_table_t *table) {
  if (table == nullptr) return;
  hx_fcb_t *e = table->all;
  while (e != nullptr) {
    hx_fcb_t *next = e->next;
    xpprintf("%s left open!\n", e->path.c_str());
    if (e->fd >= 0) close(e->fd);
    delete e;
    e = next;
  }
  delete table;
}

int hxopen(hx_table_t *t, int *index, const char *path, int flags, int device, void *context) {
  if (device == HX_DEVDUMMY) {
    *index = HX_DUMMY;
    return 0;
  }
  if (device != 0 && device != HX_DISK) return -1;
  if (t == nullptr || path == nullptr) return EINVAL;
  auto *e = new (std::nothrow) hx_fcb_t();
  if (e == nullptr) return ENOMEM;
  e->path = path;
  e->flags = flags;
  e->device = device;
  e->context = context;
  // The slot is taken before the open, so a full table never leaves a file made by the open behind.
  int slot = -1;
  {
    std::lock_guard<std::mutex> g(t->lock);
    for (int i = t->last + 1; i < HX_SLOTS && slot < 0; i++)
      if (t->slots[i].load(std::memory_order_relaxed) == nullptr) slot = i;
    for (int i = 4; i <= t->last && slot < 0; i++)
      if (t->slots[i].load(std::memory_order_relaxed) == nullptr) slot = i;
    if (slot < 0) {
      delete e;
      return ENFILE;
    }
    t->slots[slot].store(e, std::memory_order_release);
    t->last = slot;
  }
  std::unique_lock<std::mutex> busy(e->io);
  int fd = open_giving_up(t, e, path, flags);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    busy.unlock();
    std::lock_guard<std::mutex> g(t->lock);
    t->slots[slot].store(nullptr, std::memory_order_release);
    delete e;
    return err;
  }
  e->fd = fd;
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  {
    std::lock_guard<std::mutex> g(t->lock);
    e->next = t->all;
    t->all = e;
    enqueue(t, e);
  }
  *index = slot;
  return 0;
}

int hxclose(hx_table_t *t, int index) {
  if (index >= 0 && index < 4) return 0;
  hx_fcb_t *e = entry(t, index);
  if (e == nullptr) return EBADF;
  std::unique_lock<std::mutex> busy(e->io);
  std::lock_guard<std::mutex> g(t->lock);
  if (e->fd >= 0) {
    // The descriptor is released whatever close reports, so it is forgotten before a failure is returned:
    // the entry stays (a later close or the table's end frees it), but neither they nor a descriptor
    // shortage close that number again, which by then may be another open file of the process.
    int rc = close(e->fd);
    int err = errno;
    e->fd = -1;
    if (rc != 0 && err != EINTR) {
      dequeue(e);
      return err;
    }
  }
  dequeue(e);
  for (hx_fcb_t **p = &t->all; *p != nullptr; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      break;
    }
  }
  t->slots[index].store(nullptr, std::memory_order_release);
  busy.unlock();
  delete e;
  return 0;
}

int hxread(hx_table_t *t, int index, void *buffer, int64_t length, int64_t *count) {
  *count = 0;
  if (index == HX_DUMMY) return ENODEV;
  hx_fcb_t *e = entry(t, index);
  if (e == nullptr) return EBADF;
  std::lock_guard<std::mutex> busy(e->io);
  if (int rc = reopen(t, e)) return rc;
  auto *p = static_cast<char *>(buffer);
  int64_t got = 0;
  while (got < length) {
    ssize_t n = read(e->fd, p + got, static_cast<size_t>(length - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      *count = got;
      return errno;
    }
    if (n == 0) break;
    got += n;
  }
  *count = got;
  if (got == length) return 0;
  return got == 0 ? HX_EOF : HX_SHORT;
}

int hxwrite(hx_table_t *t, int index, const void *data, int64_t length, int64_t *count) {
  *count = 0;
  if (index == HX_DUMMY) {
    *count = length;
    return 0;
  }
  hx_fcb_t *e = entry(t, index);
  if (e == nullptr) return EBADF;
  std::lock_guard<std::mutex> busy(e->io);
  if (int rc = reopen(t, e)) return rc;
  auto *p = static_cast<const char *>(data);
  int64_t put = 0;
  while (put < length) {
    ssize_t n = write(e->fd, p + put, static_cast<size_t>(length - put));
    if (n < 0) {
      if (errno == EINTR) continue;
      *count = put;
      return errno;
    }
    put += n;
  }
  *count = put;
  return 0;
}

int hxseek(hx_table_t *t, int index, int64_t offset, int whence, int64_t *position) {
  if (index == HX_DUMMY) {
    *position = 0;
    return 0;
  }
  hx_fcb_t *e = entry(t, index);
  if (e == nullptr) return EBADF;
  std::lock_guard<std::mutex> busy(e->io);
  if (int rc = reopen(t, e)) return rc;
  off_t at = lseek(e->fd, offset, whence);
  if (at < 0) return errno;
  *position = at;
  return 0;
}

int64_t hxsize(hx_table_t *t, int index) {
  if (index >= 0 && index < 4) return -1;
  hx_fcb_t *e = entry(t, index);
  if (e == nullptr) return -1;
  struct stat st;
  if (stat(e->path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

void *hxcontext(hx_table_t *t, int index) {
  if (index >= 0 && index < 4) return nullptr;
  hx_fcb_t *e = entry(t, index);
  return e != nullptr ? e->context : nullptr;
}

int hxfd(hx_table_t *t, int index) {
  hx_fcb_t *e = entry(t, index);
  if (e == nullptr) return -1;
  std::lock_guard<std::mutex> busy(e->io);
  return e->fd;
}

int64_t hxgiveups(hx_table_t *t) {
  std::lock_guard<std::mutex> g(t->lock);
  return t->giveups;
}

void vvgenref(char name[9]) {
  uint32_t n = g_refcount.fetch_add(1, std::memory_order_relaxed) + 1;
  static const char digits[] = "0123456789abcdef";
  std::memcpy(name, "#LN00000", 8);
  for (int i = 7; i >= 3; i--) {
    name[i] = digits[n & 0xF];
    n >>= 4;
  }
  name[8] = 0;
}
