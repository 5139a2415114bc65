// The kernel module on its own: loaded from QVPATH with dlopen and booted through qvBoot6, as the host
// layer does; its root, properties, extension table and objects.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvkernel.h"
#include "qvtestboot.h"

namespace {

qv_kernel_t *g_active = nullptr;
int setroot(qv_kernel_t *root) {
  g_active = root;
  return 0;
}

class Kernel : public ::testing::Test {
 protected:
  // The thread-pool extension and a new pool of it.
  void threadpool(const char *name, qv_ext_t **e, const qv_epdl_ops **ops, qv_thrpool_t **pool) {
    ASSERT_EQ(root_->ops->extload(root_, "qvepdl", 6, nullptr, e), QV_OK);
    *ops = static_cast<const qv_epdl_ops *>((*e)->iface);
    ASSERT_EQ((*ops)->poolcr(*e, name, pool), QV_OK);
  }
  void SetUp() override {
    qvtestboot(&module_, &root_, setroot);
    if (HasFatalFailure()) return;
    ASSERT_EQ(g_active, root_);
  }
  void TearDown() override {
    if (root_ != nullptr) {
      void *module = nullptr;
      EXPECT_EQ(root_->ops->release(root_, setroot, &module), QV_OK);
      EXPECT_EQ(module, module_);
      EXPECT_EQ(g_active, nullptr);
    }
  }
  void *module_ = nullptr;
  qv_kernel_t *root_ = nullptr;
};

TEST_F(Kernel, OnlyTheBootEntriesAreExported) {
  EXPECT_NE(dlsym(module_, "setinstallpath"), nullptr);
  EXPECT_EQ(dlsym(module_, "qvextreg"), nullptr);
  EXPECT_EQ(dlsym(module_, "_Z8qvextregPKcPFiP6qvrootP9qv_pool_tPP8qv_ext_tE"), nullptr);
}

TEST_F(Kernel, PropertiesAreNamedByteValues) {
  EXPECT_EQ(root_->ops->setprop(root_, "a.b", 3, "xyz", 3), QV_OK);
  char out[8] = {};
  size_t len = 2;
  EXPECT_EQ(root_->ops->getprop(root_, "a.b", 3, out, &len), QV_OK);
  EXPECT_EQ(len, 3u);  // the full size, though only 2 bytes were copied
  EXPECT_EQ(std::string(out), "xy");
  len = sizeof out;
  EXPECT_EQ(root_->ops->getprop(root_, "a.bc", 3, out, &len), QV_OK);  // the length decides, not a NUL
  EXPECT_EQ(root_->ops->delprop(root_, "a.b", 3), QV_OK);
  EXPECT_EQ(root_->ops->getprop(root_, "a.b", 3, out, &len), QV_E_NOTFOUND);
  EXPECT_EQ(root_->ops->delprop(root_, "a.b", 3), QV_E_NOTFOUND);

  int64_t v = 0;
  len = sizeof v;
  EXPECT_EQ(root_->ops->getprop(root_, "host.max_opens", 14, &v, &len), QV_OK);
  EXPECT_GT(v, 0);
  len = sizeof v;
  EXPECT_EQ(root_->ops->getprop(root_, "host.cpucount", 13, &v, &len), QV_OK);
  EXPECT_GT(v, 0);
}

TEST_F(Kernel, HostArgvRecordLiesBeforeThePointer) {
  void *past = nullptr;
  size_t len = sizeof past;
  ASSERT_EQ(root_->ops->getprop(root_, "host.argv", 9, &past, &len), QV_OK);
  struct rec {
    int64_t skip;
    int32_t count;
    char **argv;
  };
  auto *r = reinterpret_cast<rec *>(static_cast<char *>(past) - 24);
  ASSERT_GE(r->count, 1);
  EXPECT_EQ(r->skip, 0);  // ctest starts the test without a "--" word
  EXPECT_NE(std::strstr(r->argv[0], "qv_tests"), nullptr);
}

TEST_F(Kernel, ExtensionsAreHandedOutByName) {
  for (const char *name : {"qvecradl", "qvioe", "qvepdl", "qvefnc"}) {
    qv_ext_t *e = nullptr;
    ASSERT_EQ(root_->ops->extload(root_, name, std::strlen(name), nullptr, &e), QV_OK) << name;
    EXPECT_STREQ(e->name, name);
    EXPECT_NE(e->iface, nullptr);
    EXPECT_EQ(e->root, root_);
    EXPECT_EQ(e->ops->release(e), QV_OK);
  }
  qv_ext_t *e = reinterpret_cast<qv_ext_t *>(1);
  EXPECT_EQ(root_->ops->extload(root_, "qvnothere", 9, nullptr, &e), QV_E_NOTFOUND);
  EXPECT_EQ(e, nullptr);
  // The name's length decides: "qvioe" is not "qvio".
  EXPECT_EQ(root_->ops->extload(root_, "qvioe", 4, nullptr, &e), QV_E_NOTFOUND);
}

TEST_F(Kernel, LocksRefuseWhenHeldAndSharedLocksShare) {
  qv_lock_t *l = nullptr;
  ASSERT_EQ(root_->ops->lockcr(root_, "t", QV_LOCK_PLAIN, &l), QV_OK);
  ASSERT_EQ(l->ops->acquire(l, 1, 1), QV_OK);
  std::thread([l] { EXPECT_EQ(l->ops->acquire(l, 1, 0), QV_E_TIMEOUT); }).join();
  EXPECT_EQ(l->ops->release(l), QV_OK);
  EXPECT_EQ(l->ops->destroy(l), QV_OK);

  qv_lock_t *rw = nullptr;
  ASSERT_EQ(root_->ops->lockcr(root_, "rw", QV_LOCK_SHARED, &rw), QV_OK);
  ASSERT_EQ(rw->ops->acquire(rw, 0, 1), QV_OK);
  std::thread([rw] {
    EXPECT_EQ(rw->ops->acquire(rw, 0, 0), QV_OK);  // a second reader gets in
    EXPECT_EQ(rw->ops->release(rw), QV_OK);
    EXPECT_EQ(rw->ops->acquire(rw, 1, 0), QV_E_TIMEOUT);  // a writer does not
  }).join();
  EXPECT_EQ(rw->ops->release(rw), QV_OK);
  EXPECT_EQ(rw->ops->destroy(rw), QV_OK);
  EXPECT_EQ(root_->ops->lockcr(root_, "bad", 7, &rw), QV_E_INVALID);
}

// A lock that is held is not destroyed: the destroy is refused and the lock stays usable, so that its holder
// can still release it (and a later destroy succeeds). Held exclusively by this thread or another, or shared.
TEST_F(Kernel, HeldLockIsNotDestroyed) {
  struct Case {
    int kind;
    int exclusive;
    bool other_thread;
  };
  const Case cases[] = {{QV_LOCK_PLAIN, 1, false}, {QV_LOCK_SHARED, 1, false}, {QV_LOCK_SHARED, 0, false},
                        {QV_LOCK_SHARED, 1, true},  {QV_LOCK_SHARED, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " exclusive " << c.exclusive << " other " << c.other_thread);
    qv_lock_t *l = nullptr;
    ASSERT_EQ(root_->ops->lockcr(root_, "held", c.kind, &l), QV_OK);
    std::atomic<int> step{0};
    std::thread holder;
    if (c.other_thread) {
      holder = std::thread([&] {
        EXPECT_EQ(l->ops->acquire(l, c.exclusive, 1), QV_OK);
        step.store(1);
        step.notify_all();
        for (int v; (v = step.load()) != 2;) step.wait(v);
        EXPECT_EQ(l->ops->release(l), QV_OK) << "the holder releases after the refused destroy";
      });
      for (int v; (v = step.load()) != 1;) step.wait(v);
    } else {
      ASSERT_EQ(l->ops->acquire(l, c.exclusive, 1), QV_OK);
    }
    EXPECT_EQ(l->ops->destroy(l), QV_E_FAILED);
    if (c.other_thread) {
      step.store(2);
      step.notify_all();
      holder.join();
    } else {
      EXPECT_EQ(l->ops->release(l), QV_OK);
    }
    EXPECT_EQ(l->ops->acquire(l, 1, 0), QV_OK) << "the lock is whole";
    EXPECT_EQ(l->ops->release(l), QV_OK);
    EXPECT_EQ(l->ops->destroy(l), QV_OK);
  }
}

// A second release of a shared/exclusive lock finds nobody holding it: it is refused, and the lock stays
// whole (an exclusive acquire still gets in). A thread that does not hold the exclusive lock cannot release it.
TEST_F(Kernel, SharedLockReleasedTwiceIsRefusedAndStaysWhole) {
  qv_lock_t *rw = nullptr;
  ASSERT_EQ(root_->ops->lockcr(root_, "rw", QV_LOCK_SHARED, &rw), QV_OK);
  for (int exclusive : {0, 1}) {
    SCOPED_TRACE(exclusive);
    ASSERT_EQ(rw->ops->acquire(rw, exclusive, 1), QV_OK);
    EXPECT_EQ(rw->ops->release(rw), QV_OK);
    EXPECT_EQ(rw->ops->release(rw), QV_E_FAILED);
    ASSERT_EQ(rw->ops->acquire(rw, 1, 0), QV_OK);
    EXPECT_EQ(rw->ops->release(rw), QV_OK);
    ASSERT_EQ(rw->ops->acquire(rw, 0, 0), QV_OK);
    EXPECT_EQ(rw->ops->release(rw), QV_OK);
  }
  ASSERT_EQ(rw->ops->acquire(rw, 1, 1), QV_OK);
  std::thread([rw] { EXPECT_EQ(rw->ops->release(rw), QV_E_FAILED); }).join();
  std::thread([rw] { EXPECT_EQ(rw->ops->acquire(rw, 0, 0), QV_E_TIMEOUT); }).join();  // still held
  EXPECT_EQ(rw->ops->release(rw), QV_OK);
  EXPECT_EQ(rw->ops->destroy(rw), QV_OK);
}

// A time-out too long for the clock (up to INT64_MAX milliseconds) is a wait without limit: the wait ends
// when the event is set, on one event or several.
TEST_F(Kernel, EventWaitWithTheLongestTimeoutWaitsForTheEvent) {
  qv_task_t *task = root_->ops->deftask(root_);
  qv_event_t *ev[2] = {};
  ASSERT_EQ(root_->ops->eventcr(root_, 0, 0, &ev[0]), QV_OK);
  ASSERT_EQ(root_->ops->eventcr(root_, 0, 0, &ev[1]), QV_OK);
  for (int64_t timeout : {INT64_MAX, INT64_MAX / 1000, int64_t{1} << 50}) {
    for (int count : {1, 2}) {
      SCOPED_TRACE(testing::Message() << timeout << " " << count);
      std::atomic<bool> set{false};
      std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set = true;
        ev[count - 1]->ops->set(ev[count - 1]);
      });
      int idx = -1;
      EXPECT_EQ(task->ops->evwait(task, count, ev, &idx, timeout), QV_OK);
      EXPECT_TRUE(set.load());
      setter.join();
      if (count == 2) {
        EXPECT_EQ(idx, 1);
      }
    }
  }
  for (qv_event_t *e : ev) e->ops->destroy(e);
}

TEST_F(Kernel, EventWaitsOnOneOrManyEvents) {
  qv_task_t *task = root_->ops->curtask(root_);
  EXPECT_EQ(task, nullptr);  // a thread the kernel did not start has no task of its own
  task = root_->ops->deftask(root_);
  ASSERT_NE(task, nullptr);

  qv_event_t *ev[3] = {};
  ASSERT_EQ(root_->ops->eventcr(root_, 0, 0, &ev[0]), QV_OK);  // auto-reset
  ASSERT_EQ(root_->ops->eventcr(root_, 1, 0, &ev[1]), QV_OK);  // manual reset
  ASSERT_EQ(root_->ops->eventcr(root_, 0, 0, &ev[2]), QV_OK);
  int idx = -1;
  EXPECT_EQ(task->ops->evwait(task, 1, &ev[0], &idx, 10), QV_E_TIMEOUT);
  EXPECT_EQ(task->ops->evwait(task, 3, ev, &idx, 10), QV_E_TIMEOUT);

  ev[0]->ops->set(ev[0]);
  EXPECT_EQ(task->ops->evwait(task, 1, &ev[0], &idx, 0), QV_OK);
  EXPECT_EQ(task->ops->evwait(task, 1, &ev[0], &idx, 0), QV_E_TIMEOUT);  // consumed by the first wait

  ev[1]->ops->set(ev[1]);
  EXPECT_EQ(task->ops->evwait(task, 1, &ev[1], &idx, 0), QV_OK);
  EXPECT_EQ(task->ops->evwait(task, 1, &ev[1], &idx, 0), QV_OK);  // stays set until reset
  ev[1]->ops->reset(ev[1]);

  // A waiter on three events is woken by a set of the third from another thread.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev[2]->ops->set(ev[2]);
  });
  idx = -1;
  EXPECT_EQ(task->ops->evwait(task, 3, ev, &idx, QV_INFINITE), QV_OK);
  EXPECT_EQ(idx, 2);
  setter.join();
  EXPECT_EQ(task->ops->evwait(task, 1, &ev[2], &idx, 0), QV_E_TIMEOUT);  // the multi-wait consumed it
  for (auto *e : ev) EXPECT_EQ(e->ops->destroy(e), QV_OK);
}

// Every set of an auto-reset event wakes exactly one wait or stays pending. A wait on many events registers
// with them one after another; a set of an event it registered with earlier must not be swallowed when a later
// event in its list turns out to be set too. Each round: the last event is set, another thread sets all the
// others (from the far end, so that it meets the registering wait half-way) while the main thread's wait
// registers, and afterwards every one of the sets must be found again, one by the wait and the others by
// waits that take what is left.
TEST_F(Kernel, ManyEventWaitLosesNoSetThatArrivesWhileItRegisters) {
  qv_task_t *task = root_->ops->deftask(root_);
  ASSERT_NE(task, nullptr);
  constexpr int kEvents = 64;
  qv_event_t *ev[kEvents] = {};
  for (auto *&e : ev) ASSERT_EQ(root_->ops->eventcr(root_, 0, 0, &e), QV_OK);
  std::atomic<int> round{0};    // the round the setter is to run (0: none yet, -1: end)
  std::atomic<int> started{0};  // the round the setter runs now
  std::atomic<int> done{0};     // the round the setter finished
  std::thread setter([&] {
    for (int seen = 0;;) {
      int r;
      while ((r = round.load()) == seen) round.wait(r);
      if (r < 0) return;
      seen = r;
      started.store(r);
      for (int i = kEvents - 2; i >= 0; --i) ev[i]->ops->set(ev[i]);
      done.store(r);
      done.notify_all();
    }
  });
  int lost = 0;
  for (int r = 1; r <= 300 && lost == 0; ++r) {
    ev[kEvents - 1]->ops->set(ev[kEvents - 1]);
    round.store(r);
    round.notify_all();
    while (started.load() != r) {
    }
    int idx = -1;
    ASSERT_EQ(task->ops->evwait(task, kEvents, ev, &idx, QV_INFINITE), QV_OK);
    for (int v; (v = done.load()) != r;) done.wait(v);
    int found = 1;
    while (task->ops->evwait(task, kEvents, ev, &idx, 0) == QV_OK) ++found;
    lost = kEvents - found;
    EXPECT_EQ(lost, 0) << "round " << r << ": sets of " << lost << " events were lost";
  }
  round.store(-1);
  round.notify_all();
  setter.join();
  for (auto *e : ev) EXPECT_EQ(e->ops->destroy(e), QV_OK);
}

TEST_F(Kernel, KeysHoldOneValuePerThreadAndRunTheirDestructor) {
  static std::atomic<int> destroyed{0};
  qv_key_t *k = nullptr;
  ASSERT_EQ(root_->ops->keycr(root_, [](void *) { destroyed++; }, &k), QV_OK);
  int mine = 1, theirs = 2;
  ASSERT_EQ(k->ops->set(k, &mine), QV_OK);
  std::thread([k, &theirs] {
    void *v = &theirs;
    EXPECT_EQ(k->ops->get(k, &v), QV_OK);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(k->ops->set(k, &theirs), QV_OK);
  }).join();
  void *v = nullptr;
  EXPECT_EQ(k->ops->get(k, &v), QV_OK);
  EXPECT_EQ(v, &mine);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(k->ops->set(k, nullptr), QV_OK);
  EXPECT_EQ(k->ops->destroy(k), QV_OK);
}

TEST_F(Kernel, PoolsOwnTheirBlocks) {
  qv_pool_t *p = nullptr;
  ASSERT_EQ(root_->ops->poolcr(root_, "t", 0x1000, 0x1000, 0, &p), QV_OK);
  std::vector<unsigned char *> blocks;
  for (int i = 0; i < 100; i++) {
    auto *b = static_cast<unsigned char *>(p->ops->alloc(p, 10 + i, QV_POOL_ZERO));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    for (int j = 0; j < 10 + i; j++) ASSERT_EQ(b[j], 0);
    std::memset(b, i, 10 + i);
    blocks.push_back(b);
  }
  auto *grown = static_cast<unsigned char *>(p->ops->realloc(p, blocks[5], 1000, QV_POOL_ZERO));
  ASSERT_NE(grown, nullptr);
  for (int j = 0; j < 15; j++) EXPECT_EQ(grown[j], 5);
  for (int j = 15; j < 1000; j++) ASSERT_EQ(grown[j], 0);
  EXPECT_EQ(p->ops->free(p, blocks[7]), QV_OK);
  // The rest goes with the pool (the sanitizer build would report a leak otherwise).
  EXPECT_EQ(p->ops->destroy(p), QV_OK);
}

TEST_F(Kernel, JournalKeepsPiecesUntilReadAndDropsTheOldestWhenFull) {
  qv_journal_t *j = nullptr;
  ASSERT_EQ(root_->ops->journalcr(root_, "t", 10, nullptr, &j), QV_OK);
  j->ops->write(j, u"abcd", 4);
  j->ops->write(j, u"efgh", 4);
  j->ops->write(j, u"ijk", 3);  // 11 units: "abcd" goes
  EXPECT_EQ(j->ops->pending(j), 7u);
  struct rd {
    qv_jreader_t r;
    std::u16string all;
  } reader{{{'n', 'e', 'v', 'o'}, [](qv_jreader_t *r, const char16_t *t, size_t n) {
              reinterpret_cast<rd *>(r)->all.append(t, n).push_back(u'|');
              return 0;
            }, nullptr}, {}};
  EXPECT_EQ(j->ops->read(j, &reader.r), QV_OK);
  EXPECT_EQ(reader.all, u"efgh|ijk|");
  EXPECT_EQ(j->ops->pending(j), 0u);
  reader.r.tag[0] = 'x';
  EXPECT_EQ(j->ops->read(j, &reader.r), QV_E_INVALID);
  EXPECT_EQ(j->ops->destroy(j), QV_OK);
}

TEST_F(Kernel, KeptThreadsRunLaterStartsAndEndWithThePool) {
  qv_ext_t *e = nullptr;
  const qv_epdl_ops *ops = nullptr;
  qv_thrpool_t *pool = nullptr;
  threadpool("k", &e, &ops, &pool);
  if (HasFatalFailure()) return;
  struct shared {
    qv_kernel_t *root;
    std::mutex m;
    std::vector<pid_t> tids;
    std::atomic<int> ran{0};
    std::atomic<int> owntask{0};
  } s{root_, {}, {}, {}, {}};
  auto entry = [](void *a, qv_task_t *task) {
    auto *s = static_cast<shared *>(a);
    if (s->root->ops->curtask(s->root) == task && task->ops->id(task) != 0) s->owntask++;
    {
      std::lock_guard<std::mutex> g(s->m);
      s->tids.push_back(gettid());
    }
    s->ran++;
  };
  // One start after another, each once the one before has run, until one runs on a thread that ran an
  // earlier one (the thread must have gone back to waiting first).
  bool reused = false;
  int n = 0;
  while (!reused && n < 200) {
    ASSERT_EQ(ops->startkept(pool, entry, &s), QV_OK);
    ++n;
    while (s.ran.load() < n) std::this_thread::yield();
    std::lock_guard<std::mutex> g(s.m);
    for (size_t i = 0; i + 1 < s.tids.size(); ++i) reused = reused || s.tids[i] == s.tids.back();
  }
  EXPECT_TRUE(reused);
  EXPECT_EQ(s.owntask.load(), n);  // every run on a task of its own
  std::vector<pid_t> tids;
  {
    std::lock_guard<std::mutex> g(s.m);
    tids = s.tids;
  }
  // Closing the pool ends the waiting threads: their tasks leave the process.
  EXPECT_EQ(ops->pooldel(pool), QV_OK);
  for (pid_t t : tids) {
    const std::string task = "/proc/self/task/" + std::to_string(t);
    while (access(task.c_str(), F_OK) == 0) std::this_thread::yield();
  }
  EXPECT_EQ(e->ops->release(e), QV_OK);
}

TEST_F(Kernel, ThreadPoolRunsEntriesOnTheirOwnTasks) {
  qv_ext_t *e = nullptr;
  const qv_epdl_ops *ops = nullptr;
  qv_thrpool_t *pool = nullptr;
  threadpool("t", &e, &ops, &pool);
  if (HasFatalFailure()) return;
  struct shared {
    qv_kernel_t *root;
    std::atomic<int> ran{0};
    std::atomic<int> owntask{0};
  } s{root_};
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(ops->start(pool, [](void *a, qv_task_t *task) {
      auto *s = static_cast<shared *>(a);
      if (s->root->ops->curtask(s->root) == task && task->ops->id(task) != 0) s->owntask++;
      s->ran++;
    }, &s), QV_OK);
  }
  while (s.ran.load() < 8) std::this_thread::yield();
  EXPECT_EQ(s.owntask.load(), 8);
  EXPECT_EQ(ops->pooldel(pool), QV_OK);
  EXPECT_EQ(e->ops->release(e), QV_OK);
}

}  // namespace
