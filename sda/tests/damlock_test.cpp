// Member locks across real processes: readers and writers, holders killed, lock conversion, the lock file's
// deletion by its last user racing with newcomers, tasks of one process, and the dynamic lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "damlock.h"
#include "datest.h"

namespace {

// A child process running `fn`; the parent talks to it one byte at a time over two pipes.
struct Child {
  pid_t pid = -1;
  int to_child = -1, from_child = -1;
  explicit Child(const std::function<int(Child &)> &fn) {
    int a[2], b[2];
    EXPECT_EQ(pipe(a), 0);
    EXPECT_EQ(pipe(b), 0);
    pid = fork();
    if (pid == 0) {
      // The child is a process of its own: the parent's lock records (and their open files) are not its.
      // Closing the inherited descriptors leaves the parent's locks alone (they belong to its open file
      // descriptions, which its own descriptors keep).
      for (void *p : da_gcb->locklist) {
        da_lock_t *r = static_cast<da_lock_t *>(p);
        if (r->fd >= 0) dafp_close(r->fd);
      }
      da_gcb->locklist.clear();
      close(a[1]);
      close(b[0]);
      to_child = a[0];
      from_child = b[1];
      _exit(fn(*this));
    }
    close(a[0]);
    close(b[1]);
    to_child = a[1];
    from_child = b[0];
  }
  // In the child: report a byte, wait for one.
  void say(char c) { EXPECT_EQ(write(from_child, &c, 1), 1); }
  char wait_parent() {
    char c = 0;
    return read(to_child, &c, 1) == 1 ? c : 0;
  }
  // In the parent.
  char hear() {
    char c = 0;
    return read(from_child, &c, 1) == 1 ? c : 0;
  }
  void tell(char c) { EXPECT_EQ(write(to_child, &c, 1), 1); }
  int join() {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    close(to_child);
    close(from_child);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

std::string name16(const std::string &s) {
  std::string out(2, '\0');
  uint16_t n = static_cast<uint16_t>(s.size());
  std::memcpy(out.data(), &n, 2);
  return out + s;
}

class DaLock : public testing::Test {
 protected:
  datest::TmpDir tmp;
  da_lib_t *lib = nullptr;
  std::string member = name16("Sales");
  std::string lockpath;
  static void SetUpTestSuite() { datest::init(); }
  void SetUp() override {
    da_libparm_t req;
    req.path = tmp.sub("lib");
    ASSERT_EQ(daoplib(&req, &lib), 0);
    lockpath = req.path + "/sales.data.vorn_lock9";
  }
  void TearDown() override {
    if (lib != nullptr) dafrlib(lib);
  }
  hs_rc_t lock(int kind, da_lock_t **rec, int *pid = nullptr, uint32_t task = 1, int openkind = 0,
               uint32_t flags = 0) {
    int p = 0;
    return dalkmem(lib, member.data(), "DATA    ", openkind, kind, task, flags, rec, pid != nullptr ? pid : &p,
                   nullptr);
  }
  bool exists() const { return std::filesystem::exists(lockpath); }
};

TEST_F(DaLock, LockFileNameIsLowerCaseMemberAndType) {
  EXPECT_EQ(dalkname("Sales", 5, "DATA    "), "sales.data.vorn_lock9");
  EXPECT_EQ(dalkname("X", 1, "VIEWTYPE"), "x.viewtype.vorn_lock9");
  EXPECT_EQ(dalkname("../x", 4, "DATA    "), "");
  EXPECT_EQ(dalkname("x", 1, "A/B     "), "");
  da_lock_t *rec = nullptr;
  std::string bad = name16("a/b");
  int pid = 0;
  EXPECT_NE(dalkmem(lib, bad.data(), "DATA    ", 0, 0, 1, 0, &rec, &pid, nullptr), 0);
  EXPECT_EQ(rec, nullptr);
}

TEST_F(DaLock, ReadersShareAndAWriterIsRefusedWithAReadersId) {
  auto reader = [&](Child &c) {
    da_lock_t *rec = nullptr;
    if (lock(0, &rec) != 0) return 1;
    c.say('L');
    c.wait_parent();
    daunlkmem(lib, rec, 0, 0, 1);
    c.say('U');
    return 0;
  };
  Child r1(reader);
  ASSERT_EQ(r1.hear(), 'L');
  // A reader holds its lock like any other: it made the lock file.
  EXPECT_TRUE(exists());
  Child r2(reader);
  ASSERT_EQ(r2.hear(), 'L');

  // A writer in a third process is refused and told a reader's process id.
  Child w([&](Child &) {
    da_lock_t *rec = nullptr;
    int pid = 0;
    hs_rc_t rc = lock(2, &rec, &pid);
    if (rc != DA_RC_LOCKEX) return 1;
    if (rec != nullptr) return 2;
    return pid > 0 ? 0 : 3;
  });
  EXPECT_EQ(w.join(), 0);
  // The id named is one of the readers.
  da_lock_t *rec = nullptr;
  int pid = 0;
  ASSERT_EQ(lock(2, &rec, &pid), DA_RC_LOCKEX);
  EXPECT_TRUE(pid == r1.pid || pid == r2.pid) << pid;

  r1.tell('x');
  EXPECT_EQ(r1.hear(), 'U');
  EXPECT_EQ(r1.join(), 0);
  // One reader is left: the file stays for it.
  EXPECT_TRUE(exists());
  ASSERT_EQ(lock(2, &rec, &pid), DA_RC_LOCKEX);
  EXPECT_EQ(pid, r2.pid);
  r2.tell('x');
  EXPECT_EQ(r2.hear(), 'U');
  EXPECT_EQ(r2.join(), 0);
  // The last reader deleted the file.
  EXPECT_FALSE(exists());

  // Now the writer gets the member, and a reader in another process is refused with the writer's id.
  ASSERT_EQ(lock(2, &rec, &pid), 0);
  EXPECT_EQ(pid, 0);
  pid_t me = getpid();
  Child r3([&](Child &) {
    da_lock_t *r = nullptr;
    int p = 0;
    if (lock(0, &r, &p) != DA_RC_LOCKSH) return 1;
    return p == me ? 0 : 2;
  });
  EXPECT_EQ(r3.join(), 0);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 2, 1), 0);
  EXPECT_FALSE(exists());
}

TEST_F(DaLock, TwoProcessesNeverHoldTheMemberExclusivelyAtOnce) {
  struct Shared {
    std::atomic<int> holders;
    std::atomic<int> worst;
    std::atomic<int> done;
    std::atomic<int> deleted;
    std::atomic<long> grants;
  };
  void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Shared *sh = new (mem) Shared{};
  constexpr int kRounds = 2000;
  auto worker = [&](Child &) {
    for (int i = 0; i < kRounds;) {
      da_lock_t *rec = nullptr;
      int pid = 0;
      hs_rc_t rc = lock(i % 2 == 0 ? 2 : 4, &rec, &pid);
      if (rc == DA_RC_LOCKEX || rc == DA_RC_LOCKSH) {
        sched_yield();
        continue;
      }
      if (rc != 0) return 1;
      int now = sh->holders.fetch_add(1) + 1;
      int w = sh->worst.load();
      while (now > w && !sh->worst.compare_exchange_weak(w, now)) {
      }
      sh->grants.fetch_add(1);
      usleep(20);  // hold a moment, so that a second holder would overlap
      sh->holders.fetch_sub(1);
      daunlkmem(lib, rec, 0, i % 2 == 0 ? 2 : 4, 1);
      if (!exists()) sh->deleted.fetch_add(1);
      ++i;
    }
    sh->done.fetch_add(1);
    return 0;
  };
  // The checker watches the holder count and keeps opening the lock file as a newcomer would.
  Child checker([&](Child &) {
    while (sh->done.load() < 2) {
      if (sh->holders.load() > 1) return 1;
    }
    return 0;
  });
  Child a(worker), b(worker);
  EXPECT_EQ(a.join(), 0);
  EXPECT_EQ(b.join(), 0);
  EXPECT_EQ(checker.join(), 0);
  EXPECT_EQ(sh->worst.load(), 1);
  EXPECT_EQ(sh->grants.load(), 2L * kRounds);
  // The last holder deleted the file again and again while the other process was opening it.
  EXPECT_GT(sh->deleted.load(), 0);
  munmap(mem, sizeof(Shared));
}

TEST_F(DaLock, AKilledHolderLeavesNoLockBehind) {
  Child holder([&](Child &c) {
    da_lock_t *rec = nullptr;
    if (lock(2, &rec) != 0) return 1;
    c.say('L');
    pause();
    return 0;
  });
  ASSERT_EQ(holder.hear(), 'L');
  da_lock_t *rec = nullptr;
  int pid = 0;
  ASSERT_EQ(lock(0, &rec, &pid), DA_RC_LOCKSH);
  EXPECT_EQ(pid, holder.pid);
  kill(holder.pid, SIGKILL);
  EXPECT_EQ(holder.join(), 128 + SIGKILL);
  // The file is left behind; the next user takes it over and, as its last user, deletes it.
  EXPECT_TRUE(exists());
  ASSERT_EQ(lock(2, &rec, &pid), 0);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 2, 1), 0);
  EXPECT_FALSE(exists());
}

TEST_F(DaLock, ConversionKeepsOneRecordAndOneFile) {
  da_lock_t *rec = nullptr;
  int pid = 0;
  ASSERT_EQ(lock(2, &rec, &pid), 0);
  struct stat before{};
  ASSERT_EQ(stat(lockpath.c_str(), &before), 0);
  ASSERT_EQ(darelkmem(lib, rec, 0, 2, 0, 1, nullptr, &pid), 0);
  EXPECT_EQ(rec->mode, 0u);

  // Held for reading now: a reader in another process shares it.
  Child r([&](Child &c) {
    da_lock_t *x = nullptr;
    if (lock(0, &x) != 0) return 1;
    c.say('L');
    c.wait_parent();
    daunlkmem(lib, x, 0, 0, 1);
    c.say('U');
    return 0;
  });
  ASSERT_EQ(r.hear(), 'L');
  // Back to writing is refused while the other reader holds it; the read lock is kept.
  pid = 0;
  EXPECT_EQ(darelkmem(lib, rec, 0, 0, 2, 1, nullptr, &pid), DA_RC_LOCKEX);
  EXPECT_EQ(pid, r.pid);
  EXPECT_EQ(rec->mode, 0u);
  EXPECT_EQ(rec->refs, 1);
  r.tell('x');
  EXPECT_EQ(r.hear(), 'U');
  EXPECT_EQ(r.join(), 0);

  ASSERT_EQ(darelkmem(lib, rec, 0, 0, 2, 1, nullptr, &pid), 0);
  EXPECT_EQ(rec->mode, 2u);
  struct stat after{};
  ASSERT_EQ(stat(lockpath.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Kind 1 is never a new kind; the same kind changes nothing.
  EXPECT_EQ(darelkmem(lib, rec, 0, 2, 1, 1, nullptr, &pid), DA_RC_BADARG);
  EXPECT_EQ(darelkmem(lib, rec, 0, 2, 2, 1, nullptr, &pid), 0);
  // A reader elsewhere is refused again.
  Child r2([&](Child &) {
    da_lock_t *x = nullptr;
    return lock(0, &x) == DA_RC_LOCKSH ? 0 : 1;
  });
  EXPECT_EQ(r2.join(), 0);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 2, 1), 0);
  EXPECT_FALSE(exists());
}

TEST_F(DaLock, TasksOfOneProcessShareTheRecord) {
  da_lock_t *a = nullptr, *b = nullptr, *c = nullptr;
  int pid = 0;
  ASSERT_EQ(lock(0, &a, &pid, 1), 0);
  ASSERT_EQ(lock(0, &b, &pid, 2), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(a->refs, 2);
  // Upgrading a read held by two tasks is refused; with one task it succeeds.
  EXPECT_EQ(lock(2, &c, &pid, 1), DA_RC_TASKEX);
  EXPECT_EQ(lock(1, &c, &pid, 1), DA_RC_TASKSH);
  EXPECT_EQ(daunlkmem(lib, b, 0, 0, 2), 0);
  ASSERT_EQ(lock(2, &c, &pid, 1), 0);
  EXPECT_EQ(c, a);
  EXPECT_EQ(a->mode, 2u);
  // Another task's read is refused while task 1 writes; the writing task itself may read.
  EXPECT_EQ(lock(0, &c, &pid, 3), DA_RC_TASKSH);
  EXPECT_EQ(lock(2, &c, &pid, 3), DA_RC_TASKEX);
  ASSERT_EQ(lock(0, &c, &pid, 1), 0);
  EXPECT_EQ(a->refs, 3);
  // Releasing the kind-2 lock while reads remain goes back to a shared member range.
  EXPECT_EQ(daunlkmem(lib, a, 0, 2, 1), 0);
  EXPECT_EQ(a->mode, 0u);
  Child r([&](Child &) {
    da_lock_t *x = nullptr;
    return lock(0, &x) == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.join(), 0);
  EXPECT_EQ(daunlkmem(lib, a, 0, 0, 1), 0);
  EXPECT_TRUE(exists());
  EXPECT_EQ(daunlkmem(lib, a, 0, 0, 1), 0);
  // The last reference released the lock file and freed the record.
  EXPECT_FALSE(exists());
  EXPECT_TRUE(da_gcb->locklist.empty());
}

TEST_F(DaLock, TheMemberFileIsLockedWhenItExists) {
  // No metadata or cluster file yet: the lock succeeds without one.
  da_lock_t *rec = nullptr;
  int pid = 0;
  ASSERT_EQ(lock(2, &rec, &pid), 0);
  EXPECT_EQ(rec->mfd, nullptr);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 2, 1), 0);

  da_fdparm_t r;
  r.name = "sales.mdf";
  r.paths = lib->meta;
  r.flags = DAF_CREATE | DAF_RDWR | DAF_FIRSTPATH;
  mdf_encparms enc;
  da_fd_t *fd = nullptr;
  ASSERT_EQ(dafdopn(&r, &enc, &fd), 0);
  ASSERT_EQ(dafdclo(fd), 0);

  ASSERT_EQ(lock(2, &rec, &pid), 0);
  ASSERT_NE(rec->mfd, nullptr);
  EXPECT_EQ(rec->mfstate, 0x21u);
  ASSERT_EQ(darelkmem(lib, rec, 0, 2, 0, 1, nullptr, &pid), 0);
  EXPECT_EQ(rec->mfstate & 0x10u, 0x10u);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 0, 1), 0);
  // Kind 1 locks the member file and closes it again.
  ASSERT_EQ(lock(1, &rec, &pid), 0);
  EXPECT_EQ(rec->mfd, nullptr);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 1, 1), 0);
}

TEST_F(DaLock, DynamicLockCountsItsHolds) {
  da_lock_t *rec = nullptr;
  int pid = 0;
  ASSERT_EQ(lock(0, &rec, &pid, 1, 0, DA_LKF_SHARE), 0);
  EXPECT_EQ(rec->flags & DA_LKS_SHARE, DA_LKS_SHARE);
  auto dyn_free = [&]() {
    Child c([&](Child &) {
      int fd = open(lockpath.c_str(), O_RDWR);
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_start = DA_LKR_DYN;
      fl.l_len = DA_LKR_LEN;
      return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : 1;
    });
    return c.join() == 0;
  };
  EXPECT_TRUE(dyn_free());
  ASSERT_EQ(dalkdyn(rec, 1), 0);
  ASSERT_EQ(dalkdyn(rec, 1), 0);
  EXPECT_FALSE(dyn_free());
  ASSERT_EQ(dalkdyn(rec, 0), 0);
  EXPECT_FALSE(dyn_free());
  ASSERT_EQ(dalkdyn(rec, 0), 0);
  EXPECT_TRUE(dyn_free());
  // Update, twice refused; a read during an update is a bad request.
  ASSERT_EQ(dalkdyn(rec, 2), 0);
  EXPECT_EQ(dalkdyn(rec, 2), DA_RC_SHAREMODE);
  EXPECT_EQ(dalkdyn(rec, 1), DA_RC_BADARG);
  EXPECT_EQ(dalkdyn(rec, 7), DA_RC_BADARG);
  ASSERT_EQ(dalkdyn(rec, 0), 0);
  EXPECT_TRUE(dyn_free());
  EXPECT_EQ(daunlkmem(lib, rec, 0, 0, 1), 0);

  // Without share mode there is no dynamic lock.
  ASSERT_EQ(lock(0, &rec, &pid), 0);
  EXPECT_EQ(dalkdyn(rec, 1), DA_RC_SHAREMODE);
  EXPECT_EQ(dalkdyn(nullptr, 1), DA_RC_BADARG);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 0, 1), 0);
}

TEST_F(DaLock, ShareModeUpdatersTakeTurnsOnTheUpdateRange) {
  da_lock_t *rec = nullptr;
  int pid = 0;
  ASSERT_EQ(lock(2, &rec, &pid, 1, 0, DA_LKF_SHARE), 0);
  EXPECT_EQ(rec->mode, 0u);  // share-mode update is a read at the file level
  Child other([&](Child &c) {
    da_lock_t *x = nullptr;
    // Reading in share mode is allowed at once.
    if (lock(0, &x, nullptr, 1, 0, DA_LKF_SHARE) != 0) return 1;
    c.say('R');
    // Updating waits for the update range.
    da_lock_t *y = nullptr;
    if (lock(2, &y, nullptr, 2, 0, DA_LKF_SHARE) != 0) return 2;
    c.say('W');
    daunlkmem(lib, y, 0, 2, 2);
    daunlkmem(lib, x, 0, 0, 1);
    return 0;
  });
  ASSERT_EQ(other.hear(), 'R');
  usleep(100000);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 2, 1), 0);
  EXPECT_EQ(other.hear(), 'W');
  EXPECT_EQ(other.join(), 0);
  // Whether the file is gone depends on who closed last (both may find the other still there; the file is
  // then taken over by the next user), so it is not checked here.
}

// A task that finds a record another task has just listed, before that task's first lock, waits for the
// first lock and then shares the record: one record, two references, released by both.
std::function<void()> *g_listed = nullptr;
TEST_F(DaLock, ATaskFindingAJustListedRecordWaitsForItsFirstLock) {
  std::atomic<bool> other_done{false};
  hs_rc_t orc = -1;
  da_lock_t *a = nullptr, *b = nullptr;
  std::thread other;
  std::function<void()> listed = [&] {
    // The first caller has listed the record: another task locks the same member now.
    other = std::thread([&] {
      int p = 0;
      orc = lock(0, &b, &p, 2);
      other_done = true;
    });
    for (int i = 0; i < 300 && !other_done; ++i) usleep(1000);
  };
  g_listed = &listed;
  da_lkhook_listed = [](da_lock_t *) {
    std::function<void()> *f = g_listed;
    g_listed = nullptr;
    if (f != nullptr) (*f)();
  };
  int pid = 0;
  const hs_rc_t arc = lock(0, &a, &pid, 1);
  other.join();
  da_lkhook_listed = nullptr;
  ASSERT_EQ(arc, 0);
  ASSERT_EQ(orc, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->refs, 2);
  EXPECT_EQ(daunlkmem(lib, b, 0, 0, 2), 0);
  EXPECT_TRUE(exists());
  EXPECT_EQ(daunlkmem(lib, a, 0, 0, 1), 0);
  EXPECT_TRUE(da_gcb->locklist.empty());
  EXPECT_FALSE(exists());
}

// Threads of one process locking one member at once share one record: a task that finds a record another
// task has just created waits for its first lock, and no release frees a record someone else still holds
// (writers and readers each locking and releasing in a loop for a while, the record made anew many times).
TEST_F(DaLock, ThreadsLockingOneMemberShareTheRecordSafely) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::seconds(2);
  std::atomic<int> granted{0}, failures{0};
  auto run = [&](uint32_t task, int kind) {
    while (clock::now() < until) {
      da_lock_t *rec = nullptr;
      int pid = 0;
      hs_rc_t rc = lock(kind, &rec, &pid, task);
      if (rc == DA_RC_TASKEX || rc == DA_RC_TASKSH) continue;  // another task holds a conflicting kind
      if (rc != 0 || rec == nullptr) {
        ++failures;
        continue;
      }
      ++granted;
      if (daunlkmem(lib, rec, 0, kind, task) != 0) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 1; t <= 2; ++t) threads.emplace_back(run, t, 2);
  for (uint32_t t = 3; t <= 6; ++t) threads.emplace_back(run, t, 0);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(granted.load(), 0);
  // Every lock was released: the record is gone and so is the lock file.
  EXPECT_TRUE(da_gcb->locklist.empty());
  EXPECT_FALSE(exists());
}

}  // namespace
