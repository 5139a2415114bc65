// Member locks of a library on a Hadoop file system (the kernel's stand-in): lock files in the member's lock
// directory, readers sharing and writers excluded across processes with the holder's process id, kind
// changes, the directory going with its last lock file, a killed holder's file, and a stress of two
// processes taking and dropping the exclusive lock while a checker watches for a second holder.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "damlock.h"
#include "datest.h"
#include "hsglobal.h"
#include "winiowrap.h"

namespace {

constexpr char kData[9] = "DATA    ";

struct Name {
  uint16_t len;
  char text[32];
};
Name name_of(const char *s) {
  Name n{};
  n.len = static_cast<uint16_t>(std::strlen(s));
  std::memcpy(n.text, s, n.len);
  return n;
}

class HdfsLock : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool booted = [] {
      hsgblinit();
      WINinit();
      hsfileinit(0);
      return true;
    }();
    (void)booted;
    datest::init();
    ASSERT_NE(hshdfsservice(), nullptr);
    root = tmp.sub("hdfs");
    make_lib(&lib);
  }
  void TearDown() override {
    if (lib.hconn != nullptr) lib.hconn->ops->disconnect(lib.hconn);
  }
  // A library whose own path "/lib/" is on the Hadoop file system kept under `root`.
  void make_lib(da_lib_t *l) const {
    ASSERT_EQ(hshdfsconnect(root.c_str(), &l->hconn), 0);
    l->primary.text = "/lib/";
    l->meta = {l->primary};
  }
  std::string lockdir() const { return root + "/lib/sales_vornlock9"; }
  std::vector<std::string> lockfiles() const {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(lockdir(), ec)) v.push_back(e.path().filename().string());
    return v;
  }
  // A child process that takes a lock of `kind`, reports its status through a pipe, waits for a byte, then
  // releases it and exits.
  struct Holder {
    pid_t pid = -1;
    int toparent[2], tochild[2];
    hs_rc_t status = 0;
    Holder(const HdfsLock *t, int kind, bool die = false) {
      EXPECT_EQ(pipe(toparent), 0);
      EXPECT_EQ(pipe(tochild), 0);
      pid = fork();
      if (pid == 0) {
        close(toparent[0]);
        close(tochild[1]);
        alarm(60);  // never outlive a parent that went away
        // The parent's lock records came along with the fork; this process holds none of them.
        da_gcb->locklist.clear();
        da_lib_t l;
        t->make_lib(&l);
        Name n = name_of("Sales");
        da_lock_t *rec = nullptr;
        int who = 0;
        hs_rc_t rc = dalkmem(&l, &n, kData, 0, kind, 1, 0, &rec, &who, nullptr);
        if (write(toparent[1], &rc, sizeof rc) != sizeof rc) _exit(2);
        if (die) raise(SIGKILL);
        char c;
        if (read(tochild[0], &c, 1) != 1) _exit(3);
        if (rc == 0) daunlkmem(&l, rec, 0, kind, 1);
        _exit(0);
      }
      EXPECT_EQ(read(toparent[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
    }
    int finish() {
      char c = 1;
      EXPECT_EQ(write(tochild[1], &c, 1), 1);
      int st = 0;
      waitpid(pid, &st, 0);
      for (int fd : {toparent[0], toparent[1], tochild[0], tochild[1]}) close(fd);
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
  };
  datest::TmpDir tmp;
  std::string root;
  da_lib_t lib;
};

}  // namespace

TEST_F(HdfsLock, ReadersShareWritersAreExcludedAcrossProcesses) {
  Name n = name_of("Sales");
  da_lock_t *rec = nullptr;
  int who = -1;
  ASSERT_EQ(dalkmem(&lib, &n, kData, 0, 0, 1, 0, &rec, &who, nullptr), 0);
  ASSERT_EQ(lockfiles().size(), 1u);
  EXPECT_NE(lockfiles()[0].find("sales.data.read"), std::string::npos) << lockfiles()[0];

  {
    Holder reader(this, 0);
    EXPECT_EQ(reader.status, 0);
    EXPECT_EQ(lockfiles().size(), 2u);
    EXPECT_EQ(reader.finish(), 0);
  }
  {
    Holder writer(this, 2);
    EXPECT_EQ(writer.status, DA_RC_LOCKSH);  // a reader holds it
    EXPECT_EQ(writer.finish(), 0);
  }
  // Share mode has no place on a Hadoop file system.
  da_lock_t *sh = nullptr;
  Name other = name_of("Other");
  EXPECT_EQ(dalkmem(&lib, &other, kData, 0, 0, 2, DA_LKF_SHARE, &sh, &who, nullptr), DA_RC_SHAREMODE);
  EXPECT_EQ(sh, nullptr);
  EXPECT_EQ(dalkdyn(rec, 1), DA_RC_SHAREMODE);

  // Upgraded to a writing kind in place: one lock file, now a write lock, the holder named to others.
  EXPECT_EQ(darelkmem(&lib, rec, 0, 0, 2, 1, nullptr, &who), 0);
  ASSERT_EQ(lockfiles().size(), 1u);
  EXPECT_NE(lockfiles()[0].find("sales.data.write"), std::string::npos) << lockfiles()[0];
  {
    Holder reader(this, 0);
    EXPECT_EQ(reader.status, DA_RC_LOCKEX);
    EXPECT_EQ(reader.finish(), 0);
  }
  EXPECT_EQ(darelkmem(&lib, rec, 0, 2, 0, 1, nullptr, &who), 0);
  {
    Holder reader(this, 0);
    EXPECT_EQ(reader.status, 0);
    EXPECT_EQ(reader.finish(), 0);
  }
  // The last release removes the lock file and the directory.
  EXPECT_EQ(daunlkmem(&lib, rec, 0, 0, 1), 0);
  EXPECT_FALSE(std::filesystem::exists(lockdir()));

  // A writer in another process: this one is refused and learns the writer's process id.
  Holder writer(this, 2);
  ASSERT_EQ(writer.status, 0);
  who = 0;
  EXPECT_EQ(dalkmem(&lib, &n, kData, 0, 0, 1, 0, &rec, &who, nullptr), DA_RC_LOCKEX);
  EXPECT_EQ(who, writer.pid);
  EXPECT_EQ(dalkmem(&lib, &n, kData, 0, 2, 1, 0, &rec, &who, nullptr), DA_RC_LOCKEX);
  EXPECT_EQ(lockfiles().size(), 1u);  // the refused attempts left nothing behind
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(lockdir()));
  ASSERT_EQ(dalkmem(&lib, &n, kData, 0, 2, 1, 0, &rec, &who, nullptr), 0);
  EXPECT_EQ(daunlkmem(&lib, rec, 0, 2, 1), 0);
}

TEST_F(HdfsLock, KilledHolderLeavesItsLockFile) {
  Holder writer(this, 4, true);
  ASSERT_EQ(writer.status, 0);
  writer.finish();
  // The file system keeps the lock file of a holder that died; it still counts as that holder's lock.
  Name n = name_of("Sales");
  da_lock_t *rec = nullptr;
  int who = 0;
  EXPECT_EQ(dalkmem(&lib, &n, kData, 0, 0, 1, 0, &rec, &who, nullptr), DA_RC_LOCKEX);
  EXPECT_EQ(who, writer.pid);
}

TEST_F(HdfsLock, TwoProcessesNeverHoldTheExclusiveLockTogether) {
  const std::string mark = tmp.path + "/holder";
  // Each worker takes and drops the exclusive lock until it held it `rounds` times. A refused try is a normal
  // outcome (the other worker holds it, or both made their files at once and both gave up); the worker pauses
  // a little before the next try, so that on a loaded machine a worker spinning on refusals does not burn its
  // tries while the other is slow to make and drop its file. The bound on the tries only stops a worker that
  // can never get the lock (a lock file left behind).
  auto worker = [&](int rounds, unsigned seed) {
    alarm(120);  // never outlive a parent that went away
    da_lib_t l;
    make_lib(&l);
    Name n = name_of("Sales");
    int got = 0;
    for (int i = 0; i < 200000 && got < rounds; ++i) {
      da_lock_t *rec = nullptr;
      int who = 0;
      hs_rc_t rc = dalkmem(&l, &n, kData, 0, 2, 1, 0, &rec, &who, nullptr);
      if (rc != 0) {
        seed = seed * 1103515245u + 12345u;
        usleep(50 + (seed >> 16) % 500);
        continue;
      }
      // The checker: a second holder would find the mark file there.
      int fd = open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      if (fd < 0) return 9;
      close(fd);
      unlink(mark.c_str());
      daunlkmem(&l, rec, 0, 2, 1);
      ++got;
    }
    return got == rounds ? 0 : 8;
  };
  pid_t a = fork();
  if (a == 0) _exit(worker(100, 1));
  pid_t b = fork();
  if (b == 0) _exit(worker(100, 2));
  for (pid_t p : {a, b}) {
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);  // 9: two holders at once; 8: the lock never came free
  }
  EXPECT_FALSE(std::filesystem::exists(lockdir()));
}
