// The dynamic lock of share-mode tables across processes: an open with share handling reads the metadata
// under the member's dynamic lock, so it waits while another process updates the table in share mode.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dafidops.h"
#include "daidx.h"
#include "daliom.h"
#include "damlock.h"
#include "dariom.h"
#include "datest.h"

namespace {

constexpr char kData[9] = "DATA    ";

struct Name {
  uint16_t len;
  char text[32];
};

class DaDynLock : public datest::LibTest {
 protected:
  da_lib_t *openlib() const {
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *l = nullptr;
    return daoplib(&lp, &l) == 0 ? l : nullptr;
  }
  static da_openreq_t request(int mode) { return datest::request("Sales", mode); }
  // The table Sales, one numeric column ID and no rows.
  static void make_table(da_lib_t *l) {
    da_namestr_t v;
    v.name = "ID";
    v.namelen = 2;
    v.type = DA_VT_NUM;
    v.nlng = v.nlng2 = 8;
    v.nvar0 = 1;
    da_openreq_t r = request(1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(l, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 1, &v), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  // Locks the member in share mode and opens the table with share handling.
  static hs_rc_t open_shared(da_lib_t *l, int mode, da_lock_t **rec, da_fid_t **fid) {
    Name n{5, "Sales"};
    int who = 0;
    hs_rc_t rc = dalkmem(l, &n, kData, 2, mode != 0 ? 2 : 0, 1, DA_LKF_SHARE | DA_LKF_NOUPD, rec, &who, nullptr);
    if (rc != 0) return rc;
    da_openreq_t r = request(mode);
    r.options |= DA_OPT_DYNLOCK;
    r.memlock = *rec;
    return daropen(l, &r, nullptr, fid);
  }
};

}  // namespace

TEST_F(DaDynLock, AnOpenWaitsForAnotherProcesssShareModeUpdate) {
  ASSERT_NO_FATAL_FAILURE(make_table(lib));
  da_lock_t *rec = nullptr;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(open_shared(lib, 2, &rec, &fid), 0);
  ASSERT_EQ(dasetshare(fid, DA_SHRUPDATE), 0);
  EXPECT_EQ(rec->dynstate, 2);

  const std::string done = tmp.path + "/update-done";
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    da_gcb->locklist.clear();  // the parent's lock records are not this process's
    da_lib_t *l = openlib();
    if (l == nullptr) _exit(1);
    char c = 1;
    if (write(started[1], &c, 1) != 1) _exit(2);
    da_lock_t *r2 = nullptr;
    da_fid_t *f2 = nullptr;
    if (open_shared(l, 0, &r2, &f2) != 0) _exit(3);
    // The open could only read the table once the updater let go of the dynamic lock.
    if (!std::filesystem::exists(done)) _exit(4);
    if (r2->dynstate != 0) _exit(5);
    if (dasetshare(f2, DA_SHRREAD) != 0 || r2->dynstate != 1) _exit(6);
    if (dasetshare(f2, DA_SHRCLEAR) != 0 || r2->dynstate != 0) _exit(7);
    if (darclos(f2) != 0) _exit(8);
    daunlkmem(l, r2, 0, 0, 1);
    _exit(dafrlib(l) == 0 ? 0 : 9);
  }
  char c;
  ASSERT_EQ(read(started[0], &c, 1), 1);
  // The child is on its way into the open; the update finishes first, whatever the child's speed.
  std::ofstream(done) << "x";
  ASSERT_EQ(dasetshare(fid, DA_SHRCLEAR), 0);
  EXPECT_EQ(rec->dynstate, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(darclos(fid), 0);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 2, 1), 0);
  close(started[0]);
  close(started[1]);
}

TEST_F(DaDynLock, AShareModeUpdateTakesOverAnotherProcesssIndexChanges) {
  {
    da_namestr_t v;
    v.name = "ID";
    v.namelen = 2;
    v.type = DA_VT_NUM;
    v.nlng = v.nlng2 = 8;
    v.nvar0 = 1;
    da_openreq_t r = request(1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 1, &v), 0);
    const int32_t col = 1;
    ASSERT_EQ(dacridx(fid, "ByID", 4, DA_IXF_IDX, 1, &col), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  da_lock_t *rec = nullptr;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(open_shared(lib, 2, &rec, &fid), 0);
  da_ixh_t *h = nullptr;
  ASSERT_EQ(daopidx(fid, "ByID", 4, 0, &h), 0);
  uint8_t b[16];
  int32_t n = 0;
  EXPECT_EQ(h->ops.read(h, b, 16, 0, &n), DA_RC_IDXEOF);

  const std::vector<uint8_t> data = datest::pattern(9000, 4);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    da_gcb->locklist.clear();  // the parent's lock records are not this process's
    da_lib_t *l = openlib();
    da_lock_t *r2 = nullptr;
    da_fid_t *f2 = nullptr;
    if (l == nullptr || open_shared(l, 2, &r2, &f2) != 0) _exit(1);
    if (dasetshare(f2, DA_SHRUPDATE) != 0) _exit(2);
    da_ixh_t *x = nullptr;
    int32_t got = 0;
    if (daopidx(f2, "ByID", 4, 0, &x) != 0) _exit(3);
    if (x->ops.write(x, data.data(), 9000, 0, &got) != 0 || daclidx(x, 0) != 0) _exit(4);
    if (dasetshare(f2, DA_SHRCLEAR) != 0 || darclos(f2) != 0) _exit(5);
    daunlkmem(l, r2, 0, 2, 1);
    _exit(dafrlib(l) == 0 ? 0 : 6);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  // The share-mode update sees the change and takes over the index record's size and the file's partitions.
  ASSERT_EQ(dasetshare(fid, DA_SHRUPDATE), 0);
  std::vector<uint8_t> got(9000);
  ASSERT_EQ(h->ops.read(h, got.data(), 9000, 0, &n), 0);
  EXPECT_EQ(n, 9000);
  EXPECT_EQ(got, data);
  EXPECT_EQ(dasetshare(fid, DA_SHRCLEAR), 0);
  EXPECT_EQ(darclos(fid), 0);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 2, 1), 0);
}

// A share-mode update re-reads the table's records when another process changed them, while another
// thread of this process opens and closes handles of the same table: the open reads the records only
// under the lock the re-read holds (the ThreadSanitizer build reports any overlap).
TEST_F(DaDynLock, ASharedReReadAndAnotherThreadsOpenDoNotOverlap) {
  ASSERT_NO_FATAL_FAILURE(make_table(lib));
  // Another process changes the table's block over and over (each exclusive release moves its stamp).
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(120);
    da_gcb->locklist.clear();  // the parent's lock records are not this process's
    da_lib_t *l = openlib();
    da_openreq_t r = request(2);
    da_fid_t *f = nullptr;
    if (l == nullptr || daropen(l, &r, nullptr, &f) != 0) _exit(1);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) {
      int32_t w[2] = {0, 0};
      if (f->fcb->mdf->ops.cntl(f->fcb->mdf, 6, w) != 0) _exit(3);
      f->fcb->mdf->ops.cntl(f->fcb->mdf, 8, nullptr);
      usleep(200);
    }
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  da_lock_t *rec = nullptr;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(open_shared(lib, 2, &rec, &fid), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, failed{0};
  std::thread opener([&] {
    while (!stop) {
      da_openreq_t r = request(2);
      da_fid_t *g = nullptr;
      if (daropen(lib, &r, nullptr, &g) != 0 || darclos(g) != 0) ++failed;
      else ++opened;
    }
  });
  // At least 200 share-mode updates, and on until the other thread has opened the table 20 times (however
  // slowly this machine runs it).
  int rereads = 0;
  for (int i = 0; (i < 200 || opened < 20) && failed == 0 && i < 1000000; ++i) {
    ASSERT_EQ(dasetshare(fid, DA_SHRUPDATE), 0);
    ++rereads;
    ASSERT_EQ(dasetshare(fid, DA_SHRCLEAR), 0);
  }
  stop = true;
  opener.join();
  kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(opened.load(), 20);
  EXPECT_GE(rereads, 200);
  EXPECT_EQ(darclos(fid), 0);
  EXPECT_EQ(daunlkmem(lib, rec, 0, 2, 1), 0);
  close(ready[0]);
  close(ready[1]);
}

// Two libraries of one path in one process: each has a file control block of its own, but both reach the
// metadata file through one shared file node, so the block lock's bytes are held once for both.
class DaTwoLibs : public DaDynLock {
 protected:
  void SetUp() override {
    DaDynLock::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(make_table(lib));
    ASSERT_NE(lib2 = openlib(), nullptr);
  }
  void TearDown() override {
    if (lib2 != nullptr) {
      EXPECT_EQ(dafrlib(lib2), 0);
    }
    DaDynLock::TearDown();
  }
  // A share-mode open through `l` whose dynamic lock is `rec` (none: share modes without one).
  static da_fid_t *open_in(da_lib_t *l, da_lock_t *rec, int mode = 2) {
    da_openreq_t r = request(mode);
    r.options |= DA_OPT_DYNLOCK;
    r.memlock = rec;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(l, &r, nullptr, &fid), 0);
    return fid;
  }
  // True when another open of the metadata file would have to wait to change its block (the 4 lock bytes
  // at 268 of partition 0 are held by some open file description).
  bool block_locked() const {
    int fd = ::open((dir + "/sales.mdf.0.0.0.vorn9").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 268;
    fl.l_len = 4;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0);
    ::close(fd);
    return fl.l_type != F_UNLCK;
  }
  da_lib_t *lib2 = nullptr;
};

TEST_F(DaTwoLibs, ABlockLockStaysWhileTheOtherLibrarysHandleReads) {
  da_fid_t *a = open_in(lib, nullptr), *b = open_in(lib2, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a->fcb, b->fcb);
  ASSERT_EQ(dasetshare(a, DA_SHRREAD), 0);
  ASSERT_EQ(dasetshare(b, DA_SHRREAD), 0);
  EXPECT_TRUE(block_locked());
  ASSERT_EQ(dasetshare(a, DA_SHRCLEAR), 0);
  // b still reads: no other process may change the table under it.
  EXPECT_TRUE(block_locked());
  ASSERT_EQ(dasetshare(b, DA_SHRCLEAR), 0);
  EXPECT_FALSE(block_locked());
  // An update through one and a read through the other: the bytes stay exclusive until the update ends.
  ASSERT_EQ(dasetshare(a, DA_SHRUPDATE), 0);
  ASSERT_EQ(dasetshare(b, DA_SHRREAD), 0);
  ASSERT_EQ(dasetshare(a, DA_SHRCLEAR), 0);
  EXPECT_TRUE(block_locked());
  ASSERT_EQ(dasetshare(b, DA_SHRCLEAR), 0);
  EXPECT_FALSE(block_locked());
  EXPECT_EQ(darclos(a), 0);
  EXPECT_EQ(darclos(b), 0);
}

// An update open through the other library makes the shared node's read-only files read/write: the
// block lock a share-mode read holds through them is taken over by the new files before the old close.
TEST_F(DaTwoLibs, AnUpdateOpenThroughTheOtherLibraryKeepsAReadersBlockLock) {
  da_fid_t *a = open_in(lib, nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(dasetshare(a, DA_SHRREAD), 0);
  ASSERT_TRUE(block_locked());
  da_fid_t *b = open_in(lib2, nullptr, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(block_locked()) << "the read's lock went with the files the update open replaced";
  ASSERT_EQ(dasetshare(a, DA_SHRCLEAR), 0);
  EXPECT_FALSE(block_locked());
  ASSERT_EQ(dasetshare(b, DA_SHRUPDATE), 0);
  EXPECT_TRUE(block_locked());
  ASSERT_EQ(dasetshare(b, DA_SHRCLEAR), 0);
  EXPECT_FALSE(block_locked());
  EXPECT_EQ(darclos(a), 0);
  EXPECT_EQ(darclos(b), 0);
}

// Both libraries' handles share the member's one lock record, and with it its dynamic lock: when both let
// go, the block lock goes too, and each then sees what another process changed in between.
TEST_F(DaTwoLibs, EachLibrarySeesAnotherProcesssChangeAfterBothLetGo) {
  Name n{5, "Sales"};
  int who = 0;
  da_lock_t *ra = nullptr, *rb = nullptr;
  ASSERT_EQ(dalkmem(lib, &n, kData, 2, 2, 1, DA_LKF_SHARE | DA_LKF_NOUPD, &ra, &who, nullptr), 0);
  ASSERT_EQ(dalkmem(lib2, &n, kData, 2, 2, 2, DA_LKF_SHARE | DA_LKF_NOUPD, &rb, &who, nullptr), 0);
  ASSERT_EQ(ra, rb);
  da_fid_t *a = open_in(lib, ra), *b = open_in(lib2, rb);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(dasetshare(a, DA_SHRREAD), 0);
  ASSERT_EQ(dasetshare(b, DA_SHRREAD), 0);
  ASSERT_EQ(dasetshare(a, DA_SHRCLEAR), 0);
  ASSERT_EQ(dasetshare(b, DA_SHRCLEAR), 0);
  EXPECT_EQ(ra->dynstate, 0);
  // Nothing is held now: another process's update would wait for ever otherwise.
  ASSERT_FALSE(block_locked());
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    da_gcb->locklist.clear();  // the parent's lock records are not this process's
    da_lib_t *l = openlib();
    da_lock_t *r2 = nullptr;
    da_fid_t *f2 = nullptr;
    if (l == nullptr || open_shared(l, 2, &r2, &f2) != 0) _exit(1);
    if (dasetshare(f2, DA_SHRUPDATE) != 0) _exit(2);
    f2->hdr->valG = 777;
    f2->fcb->dirty |= DA_DIRTY_DSHDR;
    if (DAFLUSH(f2, 1) != 0 || dasetshare(f2, DA_SHRCLEAR) != 0 || darclos(f2) != 0) _exit(3);
    daunlkmem(l, r2, 0, 2, 1);
    _exit(dafrlib(l) == 0 ? 0 : 4);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  for (da_fid_t *h : {a, b}) {
    ASSERT_EQ(dasetshare(h, DA_SHRREAD), 0);
    EXPECT_EQ(h->hdr->valG, 777) << (h == a ? "first library" : "second library");
    ASSERT_EQ(dasetshare(h, DA_SHRCLEAR), 0);
  }
  EXPECT_EQ(darclos(a), 0);
  EXPECT_EQ(darclos(b), 0);
  EXPECT_EQ(daunlkmem(lib, ra, 0, 2, 1), 0);
  EXPECT_EQ(daunlkmem(lib2, rb, 0, 2, 2), 0);
}
