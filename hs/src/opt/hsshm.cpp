// Named shared memory blocks over POSIX shared memory: a slot table of the blocks this process created, and
// mapping of blocks by identifier in any process of the same user.
#include "hsshm.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hslog.h"
#include "hsrc.h"

namespace {

constexpr int SLOTS = 20;  // slot 0 is never used

struct shm_slot {
  int fd = -1;
  size_t size = 0;
  pid_t creator = 0;  // a forked child inherits the table but owns none of its blocks
};


std::mutex g_shm_lock;

void shm_name(char *buf, size_t len, pid_t pid, int id) {
  std::snprintf(buf, len, "/VORN_%ld_%d", static_cast<long>(pid), id);
}
shm_slot g_slots[SLOTS];
pid_t g_owner = 0;

bool own(int id) { return g_slots[id].fd >= 0 && g_slots[id].creator == getpid(); }

// The name of block `id` of the process that owns it for this process.
void owner_name(char *buf, size_t len, int id) {
  pid_t owner;
  {
    std::lock_guard<std::mutex> g(g_shm_lock);
    owner = g_owner != 0 ? g_owner : getppid();
  }
  shm_name(buf, len, owner, id);
}


}  // namespace

int hsshmget(int kind, size_t size, int) {
  if (kind != 1 || size == 0) return -1;
  std::lock_guard<std::mutex> g(g_shm_lock);
  int id = 1;
  while (id < SLOTS && own(id)) ++id;
  if (id == SLOTS) return -1;
  char name[64];
  shm_name(name, sizeof name, getpid(), id);
  int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left behind by an ended process that had this process id: the name is ours now.
    shm_unlink(name);
    fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    HSTRACE(HS_RC_NOMEM);
    return -1;
  }
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    HSTRACE(HS_RC_NOMEM);
    close(fd);
    shm_unlink(name);
    return -1;
  }
  g_slots[id].fd = fd;
  g_slots[id].size = size;
  g_slots[id].creator = getpid();
  return id;
}

void *hsshmat(int identifier, void *address, int flags) {
  if (address != nullptr || identifier < 1 || identifier >= SLOTS) return nullptr;
  int prot = (flags & HS_SHM_RDONLY) ? PROT_READ : (PROT_READ | PROT_WRITE);
  {
    std::lock_guard<std::mutex> g(g_shm_lock);
    if (own(identifier)) {
      void *p = mmap(nullptr, g_slots[identifier].size, prot, MAP_SHARED, g_slots[identifier].fd, 0);
      return p == MAP_FAILED ? nullptr : p;
    }
  }
  char name[64];
  owner_name(name, sizeof name, identifier);
  int fd = shm_open(name, (flags & HS_SHM_RDONLY) ? O_RDONLY : O_RDWR, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  void *p = MAP_FAILED;
  // Only a block of this user that nobody else may open is trusted.
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 && st.st_size > 0)
    p = mmap(nullptr, static_cast<size_t>(st.st_size), prot, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

int hsshmdt(int identifier, int kind) {
  if (kind != 1) return -1;
  if (identifier < 1 || identifier >= SLOTS) return 0;
  std::lock_guard<std::mutex> g(g_shm_lock);
  if (own(identifier)) {
    char name[64];
    shm_name(name, sizeof name, getpid(), identifier);
    shm_unlink(name);
    close(g_slots[identifier].fd);
    g_slots[identifier] = shm_slot{};
  }
  return 0;
}

void hsshmowner(pid_t pid) {
  std::lock_guard<std::mutex> g(g_shm_lock);
  g_owner = pid;
}

size_t hsshmsize(int identifier) {
  if (identifier < 1 || identifier >= SLOTS) return 0;
  {
    std::lock_guard<std::mutex> g(g_shm_lock);
    if (own(identifier)) return g_slots[identifier].size;
  }
  char name[64];
  owner_name(name, sizeof name, identifier);
  int fd = shm_open(name, O_RDONLY, 0);
  if (fd < 0) return 0;
  struct stat st;
  size_t size = fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  close(fd);
  return size;
}
