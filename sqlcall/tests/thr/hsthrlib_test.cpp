// The library's own thread layer: the key table's bounds and reuse, key destructors at a thread's end and at
// thr_exit, writer priority of the shared/exclusive lock, conditions, and faults in a library thread.
#include "hsthrlib.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

class ThrLayer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hsthrinit(), 0); }
};

intptr_t num(hs_holder_t k) { return reinterpret_cast<intptr_t>(k); }

// Waits, with a bound, until cond() holds.
template <typename F>
bool waitfor(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(ThrLayer, KeyTableHoldsTwoHundredFiftySixAndReusesFreedEntries) {
  std::vector<hs_holder_t> keys;
  hs_holder_t k = nullptr;
  while (hskeycreate(&k, nullptr) == 0) keys.push_back(k);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(num(keys.back()), 256) << "the 257th creation fails";
  EXPECT_EQ(hskeycreate(&k, nullptr), -1);
  // Key 256 deleted: the next creation takes it again.
  hs_holder_t last = keys.back();
  ASSERT_EQ(hskeydel(&last), 0);
  EXPECT_EQ(last, nullptr);
  ASSERT_EQ(hskeycreate(&k, nullptr), 0);
  EXPECT_EQ(num(k), 256);
  keys.back() = k;
  // Key 3 deleted (when this test holds it): the first free entry from the bottom is 3.
  for (auto &key : keys) {
    if (num(key) == 3) {
      ASSERT_EQ(hskeydel(&key), 0);
      ASSERT_EQ(hskeycreate(&key, nullptr), 0);
      EXPECT_EQ(num(key), 3);
    }
  }
  for (auto &key : keys) EXPECT_EQ(hskeydel(&key), 0);
}

TEST_F(ThrLayer, KeysOutsideTheTableFailWithANullValue) {
  for (intptr_t n : {0, 257, 300, -1}) {
    void *v = reinterpret_cast<void *>(1);
    EXPECT_EQ(hskeyget(reinterpret_cast<hs_holder_t>(n), &v), -1) << n;
    EXPECT_EQ(v, nullptr) << n;
    EXPECT_EQ(hskeyset(reinterpret_cast<hs_holder_t>(n), &v), -1) << n;
  }
  // A deleted entry is free: neither readable nor settable.
  hs_holder_t k = nullptr;
  ASSERT_EQ(hskeycreate(&k, nullptr), 0);
  hs_holder_t copy = k;
  ASSERT_EQ(hskeydel(&k), 0);
  void *v = nullptr;
  EXPECT_EQ(hskeyget(copy, &v), -1);
  EXPECT_EQ(hskeydel(&copy), -1);
}

std::atomic<int> g_freed{0};
void countfree(void *p) {
  g_freed++;
  delete static_cast<int *>(p);
}
hs_holder_t g_key = nullptr;

void *setvalue(void *how) {
  hskeyset(g_key, new int(7));
  if (how != nullptr) thr_exit(reinterpret_cast<void *>(42));
  return reinterpret_cast<void *>(5);
}

void *setnothing(void *) { return nullptr; }

TEST_F(ThrLayer, DestructorsRunOnceAtThreadEndAndAtThrExit) {
  ASSERT_EQ(hskeycreate(&g_key, countfree), 0);
  struct Case {
    void *how;
    void *result;
  } cases[] = {{nullptr, reinterpret_cast<void *>(5)}, {reinterpret_cast<void *>(1), reinterpret_cast<void *>(42)}};
  for (const Case &c : cases) {
    g_freed = 0;
    hs_thread_t *t = nullptr;
    ASSERT_EQ(hsthrcreate(nullptr, nullptr, setvalue, c.how, 0, &t), 0);
    void *result = nullptr;
    ASSERT_EQ(hsthrjoin(t, &t, &result), 0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(g_freed.load(), 1);
  }
  // A thread that set no value runs no destructor.
  g_freed = 0;
  hs_thread_t *t = nullptr;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, setnothing, nullptr, 0, &t), 0);
  ASSERT_EQ(hsthrjoin(t, &t, nullptr), 0);
  EXPECT_EQ(g_freed.load(), 0);
  // A thread the layer did not start has its values freed at its end too.
  g_freed = 0;
  std::thread([] { hskeyset(g_key, new int(1)); }).join();
  EXPECT_EQ(g_freed.load(), 1);
  EXPECT_EQ(hskeydel(&g_key), 0);
}

struct rwcase {
  hs_holder_t lock = nullptr;
  std::atomic<int> order{0};
  std::atomic<int> writer_at{0}, reader_at{0};
};

void *writer(void *p) {
  auto *c = static_cast<rwcase *>(p);
  hsrwwrlock(&c->lock);
  c->writer_at = ++c->order;
  hsrwunlock(&c->lock);
  return nullptr;
}

void *reader(void *p) {
  auto *c = static_cast<rwcase *>(p);
  hsrwrdlock(&c->lock);
  c->reader_at = ++c->order;
  hsrwunlock(&c->lock);
  return nullptr;
}

TEST_F(ThrLayer, AReaderArrivingBehindAWaitingWriterWaitsForIt) {
  rwcase c;
  ASSERT_EQ(hsrwinit(&c.lock, 1, nullptr), -1);
  ASSERT_EQ(hsrwinit(&c.lock, 0, nullptr), 0);
  ASSERT_EQ(hsrwrdlock(&c.lock), 0);  // the first reader holds the lock
  int32_t holders;
  int64_t ww, rw;
  hs_thread_t *w = nullptr, *r = nullptr;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, writer, &c, 0, &w), 0);
  ASSERT_TRUE(waitfor([&] { hsrwcounts(&c.lock, &holders, &ww, &rw); return ww == 1; }));
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, reader, &c, 0, &r), 0);
  ASSERT_TRUE(waitfor([&] { hsrwcounts(&c.lock, &holders, &ww, &rw); return rw == 1; }));
  EXPECT_EQ(holders, 1) << "the second reader was held although the lock is shared";
  ASSERT_EQ(hsrwunlock(&c.lock), 0);
  ASSERT_EQ(hsthrjoin(w, &w, nullptr), 0);
  ASSERT_EQ(hsthrjoin(r, &r, nullptr), 0);
  EXPECT_EQ(c.writer_at.load(), 1);
  EXPECT_EQ(c.reader_at.load(), 2);
  EXPECT_EQ(hsrwunlock(&c.lock), -1) << "unlock of a free lock";
  EXPECT_EQ(hsrwdestroy(&c.lock), 0);
}

struct condcase {
  hs_holder_t mutex = nullptr, cond = nullptr;
  bool ready = false;
};

void *signaller(void *p) {
  auto *c = static_cast<condcase *>(p);
  hslock(&c->mutex);
  c->ready = true;
  hscondsig(&c->cond);
  hsunlock(&c->mutex);
  return nullptr;
}

TEST_F(ThrLayer, ConditionsSignalAWaiterAndReturnAtOnceWithoutOne) {
  condcase c;
  ASSERT_EQ(hsmutexinit(&c.mutex, reinterpret_cast<void *>(1), nullptr), -1) << "attributes must be 0";
  ASSERT_EQ(hsmutexinit(&c.mutex, nullptr, "m"), 0);
  ASSERT_EQ(hscondcr(&c.cond, nullptr, "c"), 0);
  EXPECT_EQ(hscondsig(&c.cond), 0) << "no waiter: nothing to release";
  // The mutex may be taken again by its holder.
  ASSERT_EQ(hslock(&c.mutex), 0);
  ASSERT_EQ(hslock(&c.mutex), 0);
  ASSERT_EQ(hsunlock(&c.mutex), 0);
  hs_thread_t *t = nullptr;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, signaller, &c, 0, &t), 0);
  while (!c.ready) ASSERT_EQ(hscondwait(&c.cond, &c.mutex), 0);
  ASSERT_EQ(hsunlock(&c.mutex), 0);
  ASSERT_EQ(hsthrjoin(t, &t, nullptr), 0);
  // The earlier signal without a waiter left no release behind: a timed wait runs out.
  hslock(&c.mutex);
  EXPECT_EQ(hscondops(&c.cond)->timedwait(static_cast<hs_cond_t *>(c.cond), &c.mutex, 10), 0);
  hsunlock(&c.mutex);
  EXPECT_EQ(hsconddestroy(&c.cond), 0);
  EXPECT_EQ(hslockdel(&c.mutex), 0);
}

void *overflow(void *) {
  volatile double big = 1e308;
  double r = big * 10.0;
  return std::isinf(r) ? reinterpret_cast<void *>(1) : nullptr;
}

TEST_F(ThrLayer, AFloatOverflowInALibraryThreadGivesInfinity) {
  hs_thread_t *t = nullptr;
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, overflow, nullptr, 0, &t), 0);
  void *result = nullptr;
  ASSERT_EQ(hsthrjoin(t, &t, &result), 0);
  EXPECT_EQ(result, reinterpret_cast<void *>(1));
}

void on8(int s) {
  char line[] = "handler 0\n";
  line[8] = static_cast<char>('0' + s % 10);
  (void)!write(1, line, sizeof line - 1);
}

// The hardware's own trap is what the test wants: the sanitizer build's check of the division stays out.
__attribute__((no_sanitize("undefined"))) void *divide(void *) {
  volatile int zero = 0;
  volatile int x = 10 / zero;
  return reinterpret_cast<void *>(static_cast<intptr_t>(x));
}

// Runs a division by zero in a library thread of a child; its standard output and how it ended.
std::string dividechild(uint64_t mask, int *status) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    signal(SIGFPE, SIG_DFL);  // a sanitizer's handler gives way to the filter in this child
    hsthrguard();
    hs_sigaction_t a{on8};
    hssigslot(8, &a, nullptr);
    hsthrsetmask(mask);
    hs_thread_t *t = nullptr;
    hsthrcreate(nullptr, nullptr, divide, nullptr, 0, &t);
    hsthrjoin(t, &t, nullptr);
    (void)!write(1, "survived\n", 9);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  waitpid(pid, status, 0);
  return out;
}

TEST_F(ThrLayer, IntegerDivisionByZeroReportsCallsTheHandlerAndEndsTheProcess) {
  int status = 0;
  std::string out = dividechild(0, &status);
  EXPECT_EQ(out, "htExceptHandler: Exception detected, Exception Code 0xc0000094\nhandler 8\n");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
  // Signal 8 blocked in the thread's mask: the line, no handler, and still the end of the process.
  out = dividechild(uint64_t{1} << 7, &status);
  EXPECT_EQ(out, "htExceptHandler: Exception detected, Exception Code 0xc0000094\n");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
}

std::atomic<int> g_ran{0};
void *count(void *) {
  g_ran++;
  return nullptr;
}

void *startreport(void *status) {
  hsthrstarted(static_cast<hs_rc_t>(reinterpret_cast<intptr_t>(status)));
  if (status != nullptr) return nullptr;  // a routine whose set-up failed returns at once
  g_ran++;
  return nullptr;
}

TEST_F(ThrLayer, ThreadsWithoutAJoinerAndRoutineStartsEndCleanly) {
  // Detached threads and joinable ones nobody keeps a handle to free their records themselves (the leak
  // check of the sanitizer build sees any that stays).
  g_ran = 0;
  hs_thread_t *t = reinterpret_cast<hs_thread_t *>(1);
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, count, nullptr, HS_THR_DETACHED, &t), 0);
  EXPECT_EQ(t, nullptr) << "a detached thread has no handle";
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, count, nullptr, 0, nullptr), 0);
  ASSERT_TRUE(waitfor([] { return g_ran.load() == 2; }));
  // The start waits for the routine's own report; a failure it reports is the start's status.
  ASSERT_EQ(hsthrcreate(nullptr, nullptr, startreport, nullptr, HS_THR_ROUTINESTART, &t), 0);
  ASSERT_EQ(hsthrjoin(t, &t, nullptr), 0);
  EXPECT_EQ(g_ran.load(), 3);
  EXPECT_EQ(hsthrcreate(nullptr, nullptr, startreport, reinterpret_cast<void *>(intptr_t{-5}), HS_THR_ROUTINESTART, &t),
            -5);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(g_ran.load(), 3);
}

struct keyuse {
  hs_holder_t key = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
};

void *usekey(void *p) {
  auto *u = static_cast<keyuse *>(p);
  int mine = 0;
  while (!u->stop.load()) {
    hskeyset(u->key, &mine);
    void *v = nullptr;
    if (hskeyget(u->key, &v) != 0 || v != &mine) u->wrong++;
  }
  return nullptr;
}

TEST_F(ThrLayer, KeyValuesStayEachThreadsOwnWhileOtherKeysComeAndGo) {
  keyuse u;
  ASSERT_EQ(hskeycreate(&u.key, nullptr), 0);
  hs_thread_t *t[3] = {};
  for (auto &h : t) ASSERT_EQ(hsthrcreate(nullptr, nullptr, usekey, &u, 0, &h), 0);
  for (int i = 0; i < 2000; i++) {
    hs_holder_t k = nullptr;
    ASSERT_EQ(hskeycreate(&k, countfree), 0);
    ASSERT_EQ(hskeydel(&k), 0);
  }
  u.stop = true;
  for (auto &h : t) ASSERT_EQ(hsthrjoin(h, &h, nullptr), 0);
  EXPECT_EQ(u.wrong.load(), 0);
  EXPECT_EQ(hskeydel(&u.key), 0);
}

TEST(ThrLayerCodes, ExceptionCodesMapToTheirSignals) {
  struct {
    int signal, code;
    uint32_t exc;
    int sig;
  } cases[] = {
      {SIGFPE, FPE_INTDIV, 0xC0000094, 8}, {SIGFPE, FPE_INTOVF, 0xC0000095, 8}, {SIGFPE, FPE_FLTOVF, 0xC0000091, 8},
      {SIGFPE, FPE_FLTUND, 0xC0000093, 8}, {SIGFPE, FPE_FLTRES, 0xC000008F, 11}, {SIGBUS, BUS_ADRALN, 0x80000002, 10},
      {SIGILL, ILL_PRVOPC, 0xC0000096, 4}, {SIGSEGV, SEGV_MAPERR, 0xC0000005, 11},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(htExceptCode(c.signal, c.code), c.exc) << c.signal << " " << c.code;
    EXPECT_EQ(htExceptSignal(c.exc), c.sig) << std::hex << c.exc;
  }
}

}  // namespace
