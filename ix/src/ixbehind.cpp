// The writer of a large sorted load: a thread of the update object that performs one handed-over write at a
// time and keeps each owner's outcome until the owner takes it.
#include "ixbehind.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "hsthread.h"
#include "ixfile.h"

struct ix_behind_t {
  std::mutex m;
  std::condition_variable cv;
  hs_thread_t *thread = nullptr;
  ix_bhjob_t job;
  int owner = -1;                // the owner of the write handed over and not done yet, -1 none
  std::atomic<bool> busy{false}; // a write is handed over and not done (read without the lock first)
  int outcome[2] = {1, 1};       // per owner: 0 written, -1 failed, 1 nothing to take
  bool stop = false;
};

namespace {

std::atomic<int64_t> g_from{int64_t{8} << 20};
std::atomic<int64_t> g_writes{0};

void *run(void *arg) {
  auto *w = static_cast<ix_behind_t *>(arg);
  std::unique_lock<std::mutex> g(w->m);
  for (;;) {
    w->cv.wait(g, [w] { return w->stop || w->owner >= 0; });
    if (w->owner < 0) break;  // stopped with nothing handed over
    const ix_bhjob_t job = w->job;
    g.unlock();
    // The pages of a gathered write cannot change meanwhile: their owner waits for this write before it
    // touches any of them again.
    uint8_t *at = job.data;
    for (uint32_t i = 0; i < job.npages; ++i, at += job.pgsize)
      if (job.pages[i] != nullptr) std::memcpy(at, job.pages[i], job.pgsize);
    const int32_t n = ixfwrite(job.file, job.data, job.len, job.off);
    g.lock();
    w->outcome[w->owner] = n == job.len ? 0 : -1;
    w->owner = -1;
    w->busy.store(false, std::memory_order_release);
    w->cv.notify_all();
  }
  return nullptr;
}

// Waits, holding the lock, until no write is in flight.
void idle_locked(ix_behind_t *w, std::unique_lock<std::mutex> &g) {
  w->cv.wait(g, [w] { return w->owner < 0; });
}

}  // namespace

ix_behind_t *ixbhnew() {
  auto *w = new (std::nothrow) ix_behind_t;
  if (w == nullptr) return nullptr;
  if (hsthrcreate(nullptr, nullptr, run, w, 0, &w->thread) != 0 || w->thread == nullptr) {
    delete w;
    return nullptr;
  }
  return w;
}

void ixbhput(ix_behind_t *w, int owner, const ix_bhjob_t &job) {
  std::unique_lock<std::mutex> g(w->m);
  idle_locked(w, g);
  w->job = job;
  w->owner = owner;
  w->outcome[owner] = 1;
  w->busy.store(true, std::memory_order_relaxed);
  w->cv.notify_all();
  g_writes.fetch_add(1, std::memory_order_relaxed);
}

void ixbhidle(ix_behind_t *w) {
  if (w == nullptr || !w->busy.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> g(w->m);
  idle_locked(w, g);
}

int ixbhtake(ix_behind_t *w, int owner) {
  if (w == nullptr) return 1;
  std::unique_lock<std::mutex> g(w->m);
  idle_locked(w, g);
  const int r = w->outcome[owner];
  w->outcome[owner] = 1;
  return r;
}

void ixbhfree(ix_behind_t *w) {
  if (w == nullptr) return;
  {
    std::unique_lock<std::mutex> g(w->m);
    idle_locked(w, g);
    w->stop = true;
    w->cv.notify_all();
  }
  hsthrjoin(w->thread, &w->thread, nullptr);
  delete w;
}

int64_t ixbhfrom() { return g_from.load(std::memory_order_relaxed); }
void ixbhsetfrom(int64_t bytes) { g_from.store(bytes, std::memory_order_relaxed); }
int64_t ixbhwrites() { return g_writes.load(std::memory_order_relaxed); }
