// Threads, locks, shared/exclusive locks, conditions, counting events, keys and signal slots, exercised by
// many threads at once (the suite also runs under ThreadSanitizer: ./dev tsan-test).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "hsthread.h"
#include "hsutil.h"

namespace {

constexpr int kThreads = 8;

// Starts n joinable threads running fn(arg) and joins them, checking every status.
void runall(int n, hs_thrfn_t fn, void *arg) {
  std::vector<hs_thread_t *> ts(n);
  for (auto &t : ts) ASSERT_EQ(hsthrcreate(nullptr, nullptr, fn, arg, 0, &t), 0);
  for (auto &t : ts) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hsthrjoin(t, &t, nullptr), 0);
    EXPECT_EQ(t, nullptr);
  }
}

TEST(HsLock, NullHoldersFailWithTheirCodes) {
  hs_holder_t none = nullptr;
  EXPECT_EQ(hslock(&none), HS_RC_NOOBJECT);
  EXPECT_EQ(hsunlock(&none), HS_RC_NOOBJECT);
  EXPECT_EQ(hslock(nullptr), HS_RC_NOOBJECT);
  EXPECT_EQ(hslockdel(&none), 0);
  EXPECT_EQ(hsrwrdlock(&none), -1);
  EXPECT_EQ(hsrwwrlock(&none), -1);
  EXPECT_EQ(hsrwunlock(&none), -1);
  EXPECT_EQ(hsrwdestroy(&none), -1);
  EXPECT_EQ(hsrwinit(&none, 1, nullptr), -1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(hscondwait(&none, &none), HS_RC_NOOBJECT);
  EXPECT_EQ(hscondsig(&none), HS_RC_NOOBJECT);
  EXPECT_EQ(hsconddestroy(&none), 0);
  EXPECT_EQ(hssemawait(nullptr), -1);
  EXPECT_EQ(hssemapost(nullptr), -1);
  EXPECT_EQ(hskeycreate(nullptr, nullptr), HS_RC_NOOBJECT);
  EXPECT_EQ(hskeyset(nullptr, nullptr), HS_RC_NOOBJECT);
}

struct counted {
  hs_holder_t lock = nullptr;
  long counter = 0;
};

TEST(HsLock, ExclusiveLockSerialisesManyThreads) {
  counted c;
  ASSERT_EQ(hsmutexinit(&c.lock, nullptr, nullptr), 0);
  runall(kThreads, [](void *a) -> void * {
    auto *c = static_cast<counted *>(a);
    for (int i = 0; i < 20000; i++) {
      hslock(&c->lock);
      c->counter++;
      hsunlock(&c->lock);
    }
    return nullptr;
  }, &c);
  EXPECT_EQ(c.counter, kThreads * 20000L);
  EXPECT_EQ(hslockdel(&c.lock), 0);
  EXPECT_EQ(c.lock, nullptr);
}

struct pair_state {
  hs_holder_t rw = nullptr;
  long a = 0, b = 0;  // the writers keep a == b
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
};

TEST(HsRwLock, ReadersNeverSeeAHalfWrittenPair) {
  pair_state s;
  ASSERT_EQ(hsrwinit(&s.rw, 0, nullptr), 0);
  runall(kThreads, [](void *arg) -> void * {
    auto *s = static_cast<pair_state *>(arg);
    for (int i = 0; i < 5000; i++) {
      if (i % 4 == 0) {
        hsrwwrlock(&s->rw);
        s->a++;
        s->b++;
        hsrwunlock(&s->rw);
      } else {
        hsrwrdlock(&s->rw);
        if (s->a != s->b) s->torn++;
        s->reads++;
        hsrwunlock(&s->rw);
      }
    }
    return nullptr;
  }, &s);
  EXPECT_EQ(s.torn.load(), 0);
  EXPECT_EQ(s.a, kThreads * 1250L);
  EXPECT_EQ(hsrwdestroy(&s.rw), 0);
  EXPECT_EQ(s.rw, nullptr);
}

// A bounded queue guarded by one lock with two conditions: producers and consumers hand over every item.
struct queue {
  hs_holder_t lock = nullptr, notempty = nullptr, notfull = nullptr;
  int items[8];
  int head = 0, count = 0;
  long sum = 0;
  int taken = 0;
};
constexpr int kPerProducer = 3000;

TEST(HsCond, ProducersAndConsumersHandOverEveryItem) {
  queue q;
  ASSERT_EQ(hsmutexinit(&q.lock, nullptr, "q"), 0);
  ASSERT_EQ(hscondcr(&q.notempty, nullptr, nullptr), 0);
  ASSERT_EQ(hscondcr(&q.notfull, nullptr, nullptr), 0);
  std::vector<hs_thread_t *> ts;
  for (int i = 0; i < kThreads; i++) {
    hs_thread_t *t = nullptr;
    bool producer = i % 2 == 0;
    ASSERT_EQ(hsthrcreate(nullptr, nullptr, producer ? [](void *a) -> void * {
      auto *q = static_cast<queue *>(a);
      for (int v = 1; v <= kPerProducer; v++) {
        hslock(&q->lock);
        while (q->count == 8) hscondwait(&q->notfull, &q->lock);
        q->items[(q->head + q->count) % 8] = v;
        q->count++;
        hscondsig(&q->notempty);
        hsunlock(&q->lock);
      }
      return nullptr;
    } : [](void *a) -> void * {
      auto *q = static_cast<queue *>(a);
      for (int n = 0; n < kPerProducer; n++) {
        hslock(&q->lock);
        while (q->count == 0) hscondwait(&q->notempty, &q->lock);
        q->sum += q->items[q->head];
        q->head = (q->head + 1) % 8;
        q->count--;
        q->taken++;
        hscondsig(&q->notfull);
        hsunlock(&q->lock);
      }
      return nullptr;
    }, &q, 0, &t), 0);
    ts.push_back(t);
  }
  for (auto *t : ts) EXPECT_EQ(hsthrjoin(t, nullptr, nullptr), 0);
  EXPECT_EQ(q.taken, kThreads / 2 * kPerProducer);
  EXPECT_EQ(q.sum, kThreads / 2 * (kPerProducer * (kPerProducer + 1L) / 2));
  EXPECT_EQ(hsconddestroy(&q.notempty), 0);
  EXPECT_EQ(hsconddestroy(&q.notfull), 0);
  EXPECT_EQ(hslockdel(&q.lock), 0);
}

TEST(HsCond, BroadcastAndTimedWait) {
  struct st {
    hs_holder_t lock = nullptr, cond = nullptr;
    bool go = false;
    std::atomic<int> waiting{0}, woke{0};
  } s;
  ASSERT_EQ(hsmutexinit(&s.lock, nullptr, nullptr), 0);
  ASSERT_EQ(hscondcr(&s.cond, nullptr, nullptr), 0);
  const hs_condops_t *ops = hscondops(&s.cond);
  ASSERT_NE(ops, nullptr);
  // A timed wait with nobody signalling comes back with 0 and the lock held.
  hslock(&s.lock);
  EXPECT_EQ(ops->timedwait(static_cast<hs_cond_t *>(s.cond), &s.lock, 20), 0);
  EXPECT_EQ(ops->noop(static_cast<hs_cond_t *>(s.cond)), 0);
  hsunlock(&s.lock);

  std::vector<hs_thread_t *> ts(kThreads);
  for (auto &t : ts) {
    ASSERT_EQ(hsthrcreate(nullptr, nullptr, [](void *a) -> void * {
      auto *s = static_cast<st *>(a);
      hslock(&s->lock);
      s->waiting++;
      while (!s->go) hscondwait(&s->cond, &s->lock);
      hsunlock(&s->lock);
      s->woke++;
      return nullptr;
    }, &s, 0, &t), 0);
  }
  while (s.waiting.load() < kThreads) sched_yield();
  hslock(&s.lock);
  s.go = true;
  ops->broadcast(static_cast<hs_cond_t *>(s.cond));
  hsunlock(&s.lock);
  for (auto &t : ts) EXPECT_EQ(hsthrjoin(t, &t, nullptr), 0);
  EXPECT_EQ(s.woke.load(), kThreads);
  EXPECT_EQ(hsconddestroy(&s.cond), 0);
  EXPECT_EQ(hslockdel(&s.lock), 0);
}

TEST(HsCond, DestroyWithAWaiterWakesItAndRefuses) {
  struct st {
    hs_holder_t lock = nullptr, cond = nullptr;
    std::atomic<bool> waiting{false};
  } s;
  ASSERT_EQ(hsmutexinit(&s.lock, nullptr, nullptr), 0);
  ASSERT_EQ(hscondcr(&s.cond, nullptr, nullptr), 0);
  hs_thread_t *t = nullptr;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, [](void *a) -> void * {
    auto *s = static_cast<st *>(a);
    hslock(&s->lock);
    s->waiting = true;
    hscondwait(&s->cond, &s->lock);  // only the destroy wakes it
    hsunlock(&s->lock);
    return nullptr;
  }, &s, 0, &t), 0);
  while (!s.waiting.load()) sched_yield();
  hslock(&s.lock);  // the waiter has released the lock: it is inside its wait
  hsunlock(&s.lock);
  EXPECT_EQ(hsconddestroy(&s.cond), QV_RC_FAILED);
  EXPECT_NE(s.cond, nullptr);
  EXPECT_EQ(hsthrjoin(t, &t, nullptr), 0);
  EXPECT_EQ(hsconddestroy(&s.cond), 0);  // once the waiter is gone
  EXPECT_EQ(s.cond, nullptr);
  hslockdel(&s.lock);
}

TEST(HsSema, CountingEventPassesEveryPostToOneWait) {
  hs_sema_t bad;
  EXPECT_EQ(hssemainit(&bad, 0, 1, nullptr), -1);

  struct st {
    hs_sema_t items;
    std::atomic<int> consumed{0};
  } s;
  ASSERT_EQ(hssemainit(&s.items, 3, 0, nullptr), 0);
  std::vector<hs_thread_t *> ts(kThreads);
  for (auto &t : ts) {
    ASSERT_EQ(hsthrcreate(nullptr, nullptr, [](void *a) -> void * {
      auto *s = static_cast<st *>(a);
      for (int i = 0; i < 500; i++) {
        EXPECT_EQ(hssemawait(&s->items), 0);
        s->consumed++;
      }
      return nullptr;
    }, &s, 0, &t), 0);
  }
  for (int i = 0; i < kThreads * 500 - 3; i++) EXPECT_EQ(hssemapost(&s.items), 0);
  for (auto &t : ts) EXPECT_EQ(hsthrjoin(t, &t, nullptr), 0);
  EXPECT_EQ(s.consumed.load(), kThreads * 500);
  EXPECT_EQ(s.items.count, 0);
  EXPECT_EQ(hssemadel(&s.items), 0);
}

struct raii {
  std::atomic<int> *count;
  ~raii() { (*count)++; }
};

TEST(HsThread, ResultsJoinAndThrExitUnwindsWithDestructors) {
  hs_thread_t *t = nullptr;
  void *result = nullptr;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, [](void *a) -> void * { return a; }, reinterpret_cast<void *>(42), 0, &t), 0);
  EXPECT_EQ(hsthrjoin(t, &t, &result), 0);
  EXPECT_EQ(result, reinterpret_cast<void *>(42));

  static std::atomic<int> destroyed;
  destroyed = 0;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, [](void *) -> void * {
    raii r{&destroyed};
    [] { thr_exit(reinterpret_cast<void *>(7)); }();
    return nullptr;
  }, nullptr, 0, &t), 0);
  EXPECT_EQ(hsthrjoin(t, &t, &result), 0);
  EXPECT_EQ(result, reinterpret_cast<void *>(7));
  EXPECT_EQ(destroyed.load(), 1);

  EXPECT_EQ(hsthrcreate(nullptr, nullptr, nullptr, nullptr, 0, &t), HS_RC_INVALID);
  EXPECT_EQ(t, nullptr);
}

TEST(HsThread, IdentityIsTheThreadRecordInsideAndTheTaskOutside) {
  void *outside = hsthrid();
  EXPECT_NE(outside, nullptr);
  struct st {
    void *inside = nullptr;
  } s;
  hs_thread_t *t = nullptr;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, [](void *a) -> void * {
    static_cast<st *>(a)->inside = hsthrid();
    return nullptr;
  }, &s, 0, &t), 0);
  hs_thread_t *rec = t;
  EXPECT_EQ(hsthrjoin(t, &t, nullptr), 0);
  EXPECT_EQ(s.inside, rec);
}

TEST(HsThread, DetachedThreadsRunAndCannotBeJoined) {
  static std::atomic<int> ran;
  ran = 0;
  for (int i = 0; i < kThreads; i++) {
    hs_thread_t *t = reinterpret_cast<hs_thread_t *>(1);
    ASSERT_EQ(hsthrcreate(nullptr, nullptr, [](void *) -> void * {
      ran++;
      return nullptr;
    }, nullptr, HS_THR_DETACHED, &t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(hsthrjoin(t, &t, nullptr), HS_RC_NOOBJECT);
  }
  while (ran.load() < kThreads) sched_yield();
}

// Starts that may run on kept threads and do not wait for them: every run is a start of its own (its own
// thread record as identity, its own exit callbacks run once before its join returns, never again in a
// later run on the same thread), and a later round runs on threads an earlier round left waiting.
struct keptrun {
  void *id = nullptr;
  pid_t tid = 0;
};
std::atomic<int> g_keptexits{0};

TEST(HsThread, KeptStartsThatDoNotWaitAreFreshStartsOnReusedThreads) {
  std::vector<pid_t> earlier;
  bool reused = false;
  int runs = 0;
  g_keptexits = 0;
  for (int round = 0; round < 50 && !reused; ++round) {
    keptrun r[kThreads];
    hs_thread_t *t[kThreads];
    for (int i = 0; i < kThreads; i++) {
      ASSERT_EQ(hsthrcreate(nullptr, nullptr, [](void *a) -> void * {
        auto *r = static_cast<keptrun *>(a);
        r->id = hsthrid();
        r->tid = gettid();
        hsexitpush([](void *) { g_keptexits++; }, nullptr);
        return a;
      }, &r[i], HS_THR_KEPT | HS_THR_NOWAIT, &t[i]), 0);
      ASSERT_NE(t[i], nullptr);
    }
    std::vector<pid_t> now;
    for (int i = 0; i < kThreads; i++) {
      hs_thread_t *rec = t[i];
      void *result = nullptr;
      ASSERT_EQ(hsthrjoin(t[i], &t[i], &result), 0);
      ++runs;
      EXPECT_EQ(result, &r[i]);
      EXPECT_EQ(r[i].id, rec);
      EXPECT_GE(g_keptexits.load(), runs);  // this run's callback and those of the runs joined before
      now.push_back(r[i].tid);
      for (pid_t e : earlier) reused = reused || e == r[i].tid;
    }
    // Every run's callback ran exactly once, before its join returned.
    EXPECT_EQ(g_keptexits.load(), runs);
    earlier.insert(earlier.end(), now.begin(), now.end());
  }
  EXPECT_TRUE(reused);
}

TEST(HsKey, EachThreadHasItsOwnValue) {
  struct st {
    hs_holder_t key = nullptr;
    std::atomic<int> mismatches{0};
  } s;
  static std::atomic<int> destroyed{0};
  ASSERT_EQ(hskeycreate(&s.key, [](void *) { destroyed++; }), 0);
  runall(kThreads, [](void *a) -> void * {
    auto *s = static_cast<st *>(a);
    int mine = 0;
    void *v = &mine;
    EXPECT_EQ(hskeyget(s->key, &v), 0);
    if (v != nullptr) s->mismatches++;
    hskeyset(s->key, &mine);
    for (int i = 0; i < 1000; i++) {
      hskeyget(s->key, &v);
      if (v != &mine) s->mismatches++;
    }
    return nullptr;
  }, &s);
  EXPECT_EQ(s.mismatches.load(), 0);
  // Key destructors are a thread's very last act, after its end was signalled to the joiner.
  for (int i = 0; i < 5000 && destroyed.load() < kThreads; i++) usleep(1000);
  EXPECT_EQ(destroyed.load(), kThreads);
  EXPECT_EQ(hskeydel(&s.key), 0);
}

TEST(HsSig, ThreadWithItsOwnTableLeavesTheProcessTableAlone) {
  hs_sigaction_t a{[](int) {}};
  hs_sigaction_t b{[](int) {}};
  ASSERT_EQ(hssigslot(10, &a, nullptr), 0);
  struct st {
    hs_sigaction_t *b;
    void (*seen)(int);
  } s{&b, nullptr};
  runall(1, [](void *arg) -> void * {
    auto *s = static_cast<st *>(arg);
    EXPECT_EQ(hssigown(), 0);
    EXPECT_EQ(hssigslot(10, s->b, nullptr), 0);
    s->seen = hssighandler(10);
    return nullptr;
  }, &s);
  EXPECT_EQ(s.seen, b.handler);
  EXPECT_EQ(hssighandler(10), a.handler);
}

}  // namespace

// Starts whose routine reports its own set-up (HS_THR_ROUTINESTART): the start returns once the routine said
// so, with the routine still running; a failure it reports is the start's status, with no record given out
// and the routine's thread gone; a routine that returns without a word has run, and its start succeeds.
struct selfstart {
  hs_rc_t report = 0;     // what the routine reports; 1: it reports nothing
  std::atomic<int> step{0};
  std::atomic<bool> go{false};
};

TEST(HsThread, RoutineStartWaitsForTheRoutinesOwnReport) {
  const auto routine = [](void *a) -> void * {
    auto *s = static_cast<selfstart *>(a);
    s->step = 1;
    if (s->report != 1) {
      hsthrstarted(s->report);
      hsthrstarted(hs_rc(0x80000999));  // a second report changes nothing
    }
    if (s->report != 0 && s->report != 1) return nullptr;
    while (s->report == 0 && !s->go.load()) sched_yield();
    s->step = 2;
    return a;
  };
  for (const unsigned kept : {0u, HS_THR_KEPT}) {
    selfstart ok;
    hs_thread_t *t = nullptr;
    ASSERT_EQ(hsthrcreate(nullptr, nullptr, routine, &ok, kept | HS_THR_ROUTINESTART, &t), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ok.step.load(), 1);  // told before it went on, and it waits for the test
    ok.go = true;
    void *result = nullptr;
    EXPECT_EQ(hsthrjoin(t, &t, &result), 0);
    EXPECT_EQ(result, &ok);
    EXPECT_EQ(ok.step.load(), 2);

    selfstart bad;
    bad.report = hs_rc(0x80000777);
    t = reinterpret_cast<hs_thread_t *>(1);
    EXPECT_EQ(hsthrcreate(nullptr, nullptr, routine, &bad, kept | HS_THR_ROUTINESTART, &t), hs_rc(0x80000777));
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(bad.step.load(), 1);

    selfstart silent;
    silent.report = 1;
    ASSERT_EQ(hsthrcreate(nullptr, nullptr, routine, &silent, kept | HS_THR_ROUTINESTART, &t), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(silent.step.load(), 2);  // the start waited for the whole routine
    EXPECT_EQ(hsthrjoin(t, &t, &result), 0);
    EXPECT_EQ(result, &silent);
  }
}

// The start hand-shake lies on the creator's stack. A routine that reports at once, before the creator could
// wait, and one that reports long after the creator went to sleep both end the start with their status, and
// the reporting thread leaves the creator's stack alone afterwards: a frame filled over where the last
// hand-shake lay stays as it was while the routine runs on. Many starts back to back on kept threads.
namespace {

struct report {
  int delayus = 0;
  hs_rc_t status = 0;
  std::atomic<int> told{0};
  std::atomic<bool> go{false};
};

// Fills a frame over the creator's last start and looks again after the started routine had time to write.
__attribute__((noinline)) bool untouched(report &r) {
  volatile unsigned char frame[2048];
  for (auto &b : frame) b = 0xA5;
  r.go = true;
  for (int i = 0; i < 200 && r.told.load() < 2; ++i) sched_yield();
  for (auto b : frame)
    if (b != 0xA5) return false;
  return true;
}

}  // namespace

TEST(HsThread, StartReportsEarlyAndLateEndTheStartOnce) {
  const auto routine = [](void *a) -> void * {
    auto *r = static_cast<report *>(a);
    if (r->delayus > 0) usleep(static_cast<useconds_t>(r->delayus));
    r->told = 1;
    hsthrstarted(r->status);
    if (r->status != 0) return nullptr;
    while (!r->go.load()) sched_yield();
    r->told = 2;
    return a;
  };
  for (const unsigned kept : {0u, HS_THR_KEPT}) {
    for (int round = 0; round < 100; ++round) {
      report r;
      r.delayus = round % 10 == 0 ? 20000 : 0;
      r.status = round % 7 == 3 ? hs_rc(0x80000777) : 0;
      hs_thread_t *t = reinterpret_cast<hs_thread_t *>(1);
      const hs_rc_t rc = hsthrcreate(nullptr, nullptr, routine, &r, kept | HS_THR_ROUTINESTART, &t);
      ASSERT_EQ(rc, r.status) << round;
      EXPECT_EQ(r.told.load() >= 1, true);
      if (rc != 0) {
        EXPECT_EQ(t, nullptr);
        continue;
      }
      ASSERT_NE(t, nullptr);
      EXPECT_TRUE(untouched(r)) << round;
      void *result = nullptr;
      EXPECT_EQ(hsthrjoin(t, &t, &result), 0);
      EXPECT_EQ(result, &r);
    }
  }
}
