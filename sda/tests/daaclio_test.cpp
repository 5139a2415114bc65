// Concurrent-access tables with real processes: a reader in one process sees the batches another process
// appends at its next call; processes that read rows for update and rewrite them lose no update; a process
// killed with SIGKILL while it holds the table's locks leaves them to the others; a thread that ends holding
// them releases them; deletes of another process are skipped; writes that need a held read are refused; a
// flush with flags writes the records it names, brought up to date first.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daaclio.h"
#include "daliom.h"
#include "dariom.h"
#include "datest.h"

namespace {

constexpr int32_t kRowLen = 24;  // row number, counter, filler
constexpr hs_rc_t RC_BADARG = hs_rc(0x80000220);

void fill_row(uint8_t *p, int64_t r, int64_t counter) {
  std::memcpy(p, &r, 8);
  std::memcpy(p + 8, &counter, 8);
  for (int i = 16; i < kRowLen; ++i) p[i] = static_cast<uint8_t>(r + i);
}
int64_t row_no(const uint8_t *p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
int64_t counter_of(const uint8_t *p) {
  int64_t v;
  std::memcpy(&v, p + 8, 8);
  return v;
}

da_openreq_t request(int mode) {
  da_openreq_t r;
  r.namelen = 6;
  std::memcpy(r.name, "shared", 6);
  r.mode = mode;
  r.org = 1;
  return r;
}

// One process's view of the shared table: its library, the table and a cursor with a vector of one element.
struct View {
  da_lib_t *lib = nullptr;
  da_fid_t *fid = nullptr;
  da_iocb_t *cb = nullptr;
  std::vector<uint8_t> buf;
  std::vector<int64_t> nums;
  da_iovec_t el;
  hs_rc_t open(const std::string &dir, int mode, uint32_t flags, int32_t rows) {
    da_libparm_t lp;
    lp.path = dir;
    hs_rc_t rc = daoplib(&lp, &lib);
    if (rc != 0) return rc;
    da_openreq_t r = request(mode);
    if ((rc = daropen(lib, &r, nullptr, &fid)) != 0) return rc;
    return attach(fid, flags, rows);
  }
  // A cursor of its own on a table another view opened (the threads of one process).
  hs_rc_t attach(da_fid_t *table, uint32_t flags, int32_t rows) {
    hs_rc_t rc;
    if ((rc = DAGETIOCB(table, flags | DA_IOF_ROWPOS, &cb)) != 0) return rc;
    buf.assign(static_cast<size_t>(rows) * kRowLen, 0);
    nums.assign(static_cast<size_t>(rows), 0);
    el.buf = buf.data();
    el.rownums = nums.data();
    return DASETBUF(cb, &el, rows * kRowLen);
  }
  void detach() {
    if (cb != nullptr) DAFREEIOCB(cb);
    cb = nullptr;
  }
  void close() {
    if (cb != nullptr) DAFREEIOCB(cb);
    if (fid != nullptr) darclos(fid);
    if (lib != nullptr) dafrlib(lib);
    cb = nullptr;
    fid = nullptr;
    lib = nullptr;
  }
  // Reads the whole table from row 1: the rows, or -1 when a row is not what it should be.
  int64_t scan(int64_t *sum = nullptr) {
    int64_t n = 0;
    if (sum != nullptr) *sum = 0;
    el.pos = 1;
    for (;;) {
      hs_rc_t rc = DAREADV(cb, 1);
      if (rc == 518) return n;
      if (rc != 0 || el.count < 1) return -1;
      for (int32_t i = 0; i < el.count; ++i) {
        const uint8_t *p = &buf[static_cast<size_t>(i) * kRowLen];
        if (row_no(p) != nums[static_cast<size_t>(i)]) return -1;
        if (sum != nullptr) *sum += counter_of(p);
      }
      n += el.count;
      el.pos = -1;
    }
  }
  // Appends rows first..first+n-1 with counter 0.
  hs_rc_t append(int64_t first, int32_t n) {
    for (int32_t i = 0; i < n; ++i) fill_row(&buf[static_cast<size_t>(i) * kRowLen], first + i, 0);
    el.count = n;
    el.pos = -1;
    el.rownums = nullptr;
    hs_rc_t rc = DAWRITEV(cb, 1);
    el.rownums = nums.data();
    return rc;
  }
};

class DaConcurrent : public datest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (HasFatalFailure()) return;
    da_openreq_t r = request(1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_dshdr_t &h = fid->fcb->hdr;
    h.rowlen = h.rowlen2 = kRowLen;
    h.storedrowlen = static_cast<uint32_t>(dacrpstoredlen(kRowLen));
    h.rowsperblock = 16;
    h.blocklen = 16 * kRowLen;
    h.dmrows = 32;
    ASSERT_EQ(dawrhdr(fid->fcb), 0);
    ASSERT_EQ(darclos(fid), 0);
    ASSERT_EQ(dafrlib(lib), 0);
    lib = nullptr;
    alarm(240);  // a lock that is never released ends the test instead of hanging it
  }
  void TearDown() override {
    alarm(0);
    LibTest::TearDown();
  }
  // Runs fn in a child process; its exit code.
  template <class F>
  pid_t spawn(F fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
  }
  static int wait_for(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  }
};

}  // namespace

// One process appends in batches; the other, with the table open all along, sees every batch at its next
// read, row by row, and the right rows.
TEST_F(DaConcurrent, AReaderSeesTheBatchesAnotherProcessAppends) {
  constexpr int kBatches = 8, kBatch = 25;
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  View reader;
  ASSERT_EQ(reader.open(dir, 0, DA_IOF_RANDOM, 10), 0);
  EXPECT_EQ(reader.fid->fcb->hdr.rows, 0);
  pid_t pid = spawn([&] {
    View w;
    if (w.open(dir, 3, 0, kBatch) != 0) return 1;
    char c = 0;
    for (int b = 0; b < kBatches; ++b) {
      if (w.append(int64_t{b} * kBatch + 1, kBatch) != 0) return 2;
      if (write(ready[1], &c, 1) != 1) return 3;
      if (read(go[0], &c, 1) != 1) return 4;
    }
    w.close();
    return 0;
  });
  char c = 0;
  for (int b = 0; b < kBatches; ++b) {
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(reader.scan(), int64_t{b + 1} * kBatch) << "batch " << b;
    ASSERT_EQ(write(go[1], &c, 1), 1);
  }
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(reader.fid->fcb->hdr.rows, kBatches * kBatch);
  reader.close();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// Four processes (and two threads in this one) read rows for update, add one to their counters and
// rewrite them, all on the same few rows: every increment is kept.
TEST_F(DaConcurrent, ReadModifyWriteOfTheSameRowsLosesNothing) {
  constexpr int kRows = 5, kProcs = 4, kRounds = 40;
  {
    View v;
    ASSERT_EQ(v.open(dir, 3, 0, kRows), 0);
    ASSERT_EQ(v.append(1, kRows), 0);
    v.close();
  }
  View shared;  // the table as the threads of this process share it
  ASSERT_EQ(shared.open(dir, 2, DA_IOF_RANDOM, 1), 0);
  auto worker = [&](int k) {
    View v;
    if ((k < kProcs ? v.open(dir, 2, DA_IOF_RANDOM, 1) : v.attach(shared.fid, DA_IOF_RANDOM, 1)) != 0) return 1;
    for (int i = 0; i < kRounds; ++i) {
      const int64_t r = (i * 3 + k) % kRows + 1;
      v.el.pos = r;
      if (DAREADV(v.cb, 1) != 0 || v.el.count != 1 || row_no(v.buf.data()) != r) return 2;
      fill_row(v.buf.data(), r, counter_of(v.buf.data()) + 1);
      usleep(200);  // widens the window between the read and the rewrite
      v.el.pos = r;
      v.el.count = 1;
      if (DAWRITEV(v.cb, 1) != 0) return 3;
    }
    if (k < kProcs) v.close();
    else v.detach();
    return 0;
  };
  std::vector<pid_t> pids;
  for (int k = 0; k < kProcs; ++k) pids.push_back(spawn([&, k] { return worker(k); }));
  int trc[2] = {-1, -1};
  std::thread t1([&] { trc[0] = worker(kProcs); }), t2([&] { trc[1] = worker(kProcs + 1); });
  t1.join();
  t2.join();
  EXPECT_EQ(trc[0], 0);
  EXPECT_EQ(trc[1], 0);
  for (pid_t p : pids) EXPECT_EQ(wait_for(p), 0);
  shared.close();
  View v;
  ASSERT_EQ(v.open(dir, 0, DA_IOF_RANDOM, kRows), 0);
  int64_t sum = 0;
  EXPECT_EQ(v.scan(&sum), kRows);
  EXPECT_EQ(sum, int64_t{kProcs + 2} * kRounds);
  v.close();
}

// A process that holds the locks from a read for update is killed: the others go on, and the row it had
// read is as it was.
TEST_F(DaConcurrent, ALockHolderKilledWithSigkillLeavesTheTableToTheOthers) {
  {
    View v;
    ASSERT_EQ(v.open(dir, 3, 0, 4), 0);
    ASSERT_EQ(v.append(1, 4), 0);
    v.close();
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = spawn([&] {
    View v;
    if (v.open(dir, 2, DA_IOF_RANDOM, 1) != 0) return 1;
    v.el.pos = 2;
    if (DAREADV(v.cb, 1) != 0) return 2;
    char c = 0;
    if (write(ready[1], &c, 1) != 1) return 3;
    for (;;) pause();
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait_for(pid), 200 + SIGKILL);
  View v;
  ASSERT_EQ(v.open(dir, 2, DA_IOF_RANDOM, 4), 0);
  ASSERT_EQ(v.append(5, 2), 0);
  int64_t sum = -1;
  EXPECT_EQ(v.scan(&sum), 6);
  EXPECT_EQ(sum, 0);
  v.close();
  close(ready[0]);
  close(ready[1]);
}

// A thread that ends while it holds the locks of a read for update releases them; its cursor then holds
// nothing, and the next rewrite without a new read is refused. The holder of the locks may delete rows.
TEST_F(DaConcurrent, AThreadThatEndsHoldingTheLocksReleasesThem) {
  // The other process is started before any thread of this one and waits for its turn.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = spawn([&] {
    char c = 0;
    if (read(go[0], &c, 1) != 1) return 3;
    View w;
    if (w.open(dir, 3, 0, 1) != 0) return 1;
    if (w.append(3, 1) != 0) return 2;
    w.close();
    return 0;
  });
  View v;
  ASSERT_EQ(v.open(dir, 2, DA_IOF_RANDOM, 2), 0);
  ASSERT_EQ(DASETLOC(v.cb, 1), 0);
  ASSERT_EQ(v.append(1, 2), 0);
  std::thread t([&] {
    v.el.pos = 1;
    EXPECT_EQ(DAREADV(v.cb, 1), 0);
  });
  t.join();
  EXPECT_EQ(static_cast<da_crpiocb_t *>(v.cb)->held, 0u);
  v.el.pos = 1;
  v.el.count = 1;
  EXPECT_EQ(DAWRITEV(v.cb, 1), RC_BADARG);
  // Another process takes the table at once.
  char c = 0;
  ASSERT_EQ(write(go[1], &c, 1), 1);
  EXPECT_EQ(wait_for(pid), 0);
  close(go[0]);
  close(go[1]);
  ASSERT_EQ(DASETLOC(v.cb, 1), 0);  // installs the append again
  EXPECT_EQ(v.scan(), 3);
  // The thread that keeps the locks of a read for update may delete a row of the table meanwhile.
  v.el.pos = 1;
  ASSERT_EQ(DAREADV(v.cb, 1), 0);
  EXPECT_EQ(DADELOBS(v.fid, 2), 0);
  v.el.pos = 1;
  v.el.count = 1;
  EXPECT_EQ(DAWRITEV(v.cb, 1), 0);
  EXPECT_EQ(v.scan(), 2);
  v.close();
}

// Cursors opened for appending read the row count while other threads of the process append (and take up
// what another process appended): the count is read under the table's own locks, and every cursor starts
// after the rows there (the ThreadSanitizer build reports any unguarded access).
TEST_F(DaConcurrent, CursorsOpenWhileOtherThreadsAndProcessesAppend) {
  constexpr int kRows = 150;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = spawn([&] {
    char c = 0;
    if (read(go[0], &c, 1) != 1) return 3;
    View w;
    if (w.open(dir, 3, 0, 1) != 0) return 1;
    for (int i = 0; i < kRows; ++i)
      if (w.append(i + 1, 1) != 0) return 2;
    w.close();
    return 0;
  });
  View v;
  ASSERT_EQ(v.open(dir, 3, 0, 1), 0);
  char c = 0;
  ASSERT_EQ(write(go[1], &c, 1), 1);
  std::atomic<int> bad{0};
  std::thread appender([&] {
    for (int i = 0; i < kRows; ++i)
      if (v.append(i + 1, 1) != 0) ++bad;
  });
  std::thread opener([&] {
    for (int i = 0; i < kRows; ++i) {
      View o;
      if (o.attach(v.fid, 0, 1) != 0 || o.cb->currow < 1 || o.cb->currow > 2 * kRows + 1) ++bad;
      o.detach();
    }
  });
  appender.join();
  opener.join();
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(bad.load(), 0);
  v.close();
  View r;
  ASSERT_EQ(r.open(dir, 0, DA_IOF_RANDOM, 10), 0);
  EXPECT_EQ(r.fid->fcb->hdr.rows, 2 * kRows);
  r.close();
  close(go[0]);
  close(go[1]);
}

// Rows another process deletes are skipped at the next read; DASETLOC beyond an input table leaves the
// cursor where it was.
TEST_F(DaConcurrent, DeletesOfAnotherProcessAreSkipped) {
  View v;
  ASSERT_EQ(v.open(dir, 3, 0, 40), 0);
  ASSERT_EQ(v.append(1, 40), 0);
  v.close();
  View r;
  ASSERT_EQ(r.open(dir, 0, DA_IOF_RANDOM, 40), 0);
  EXPECT_EQ(r.scan(), 40);
  pid_t pid = spawn([&] {
    View w;
    if (w.open(dir, 2, 0, 1) != 0) return 1;
    for (int64_t row : {3, 4, 35}) {
      if (DADELOBS(w.fid, row) != 0) return 2;
    }
    w.close();
    return 0;
  });
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(r.scan(), 37);
  EXPECT_EQ(r.fid->fcb->hdr.deleted, 3);
  EXPECT_EQ(r.nums[2], 5);
  ASSERT_EQ(DASETLOC(r.cb, 7), 0);
  EXPECT_EQ(DASETLOC(r.cb, 41), 0);
  EXPECT_EQ(r.cb->currow, 7);
  r.close();
}

// The flush with flags writes the records its flags name even when this process did not mark them: the data
// set header with flag 0x1, taken up to date first, so the rows another process appended meanwhile stay
// counted; without the flag an in-memory change of the header stays unwritten. An input open may not flush.
TEST_F(DaConcurrent, FlushFlagsWriteTheNamedRecordsUpToDate) {
  View v;
  ASSERT_EQ(v.open(dir, 2, DA_IOF_RANDOM, 10), 0);
  ASSERT_EQ(v.append(1, 4), 0);
  // Another process appends while this one keeps the table open with a row count now behind.
  pid_t pid = spawn([&] {
    View w;
    if (w.open(dir, 3, 0, 6) != 0) return 1;
    if (w.append(5, 6) != 0) return 2;
    w.close();
    return 0;
  });
  ASSERT_EQ(wait_for(pid), 0);
  da_fcb_t *f = v.fid->fcb;
  EXPECT_EQ(f->hdr.rows, 4);
  auto stored = [&] {
    uint8_t b[DA_DSHDR_LEN];
    da_dshdr_t h;
    EXPECT_EQ(damdfrdhdr(f->mdf, b, f->dsfhead.slot[DA_SLOT_DSHDR]), 0);
    EXPECT_EQ(dshdr_decode(b, DA_DSHDR_LEN, &h), 0);
    return h;
  };
  // A header value changed in memory only: the flush without flags leaves it there.
  const double before = stored().valE;
  ASSERT_NE(before, 2.5);
  f->hdr.valE = 2.5;
  ASSERT_EQ(daaclflush(v.fid, 0), 0);
  EXPECT_EQ(stored().valE, before);
  EXPECT_EQ(stored().rows, 10);
  // Flag 0x1 writes the header: the value, and the row count of the other process's appends.
  ASSERT_EQ(daaclflush(v.fid, 0x1), 0);
  EXPECT_EQ(stored().valE, 2.5);
  EXPECT_EQ(stored().rows, 10);
  EXPECT_EQ(f->hdr.rows, 10);
  EXPECT_EQ(f->dirty & 0x2f, 0u);
  // Every flag at once: records the table lacks (index records, owner) are skipped, the rest written.
  ASSERT_EQ(daaclflush(v.fid, 0xf), 0);
  EXPECT_EQ(stored().rows, 10);
  EXPECT_EQ(v.scan(), 10);
  v.close();

  View r;
  ASSERT_EQ(r.open(dir, 0, DA_IOF_RANDOM, 10), 0);
  EXPECT_EQ(daaclflush(r.fid, 0x1), DA_RC_UNSUPP);
  EXPECT_EQ(r.scan(), 10);
  r.close();
}

// Appends widen the column statistics, which reach the file when the table is closed: that write takes the
// metadata file's lock like every other write of a shared table, so a close waits for another process that
// holds the lock, logs no assertion, and the statistics stored are those of the rows appended.
TEST_F(DaConcurrent, ClosingWritesTheColumnStatisticsUnderTheFileLock) {
  auto stats_request = [](int mode) {
    da_openreq_t r = request(mode);
    r.namelen = 5;
    std::memcpy(r.name, "stats", 5);
    return r;
  };
  da_libparm_t lp;
  lp.path = dir;
  ASSERT_EQ(daoplib(&lp, &lib), 0);
  {
    da_openreq_t r = stats_request(1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_namestr_t v[2];
    const char *names[2] = {"Amount", "Code"};
    for (int i = 0; i < 2; ++i) {
      v[i].name = names[i];
      v[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
      v[i].nvar0 = i + 1;
      v[i].flags = DA_VF_MINMAX;
    }
    v[0].type = DA_VT_NUM;
    v[0].npos = 0;
    v[0].nlng = v[0].nlng2 = 8;
    v[1].type = DA_VT_CHAR;
    v[1].npos = 8;
    v[1].nlng = v[1].nlng2 = 16;
    ASSERT_EQ(dadefvars(fid, 2, v), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  da_openreq_t r = stats_request(3);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> rows(10 * 24, ' ');
    for (int i = 0; i < 10; ++i) {
      dale_putdbl(&rows[size_t(i) * 24], 1.0 + i);
      std::memcpy(&rows[size_t(i) * 24 + 8], i % 2 ? "beta" : "alpha", i % 2 ? 4 : 5);
    }
    da_iovec_t el;
    el.buf = rows.data();
    el.count = 10;
    ASSERT_EQ(DASETBUF(cb, &el, 10 * 24), 0);
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  // Another process holds the metadata file's lock until told to let go.
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = spawn([&] {
    da_lib_t *l = nullptr;
    if (daoplib(&lp, &l) != 0) return 1;
    da_openreq_t q = stats_request(2);
    da_fid_t *f = nullptr;
    if (daropen(l, &q, nullptr, &f) != 0) return 2;
    char c = 0;
    if (daacllock(f->fcb, DA_ACL_EXCL) != 0) {
      close(held[1]);
      return 3;
    }
    if (write(held[1], &c, 1) != 1) return 4;
    if (read(go[0], &c, 1) != 1) return 5;
    daaclunlock(f->fcb);
    darclos(f);
    dafrlib(l);
    return 0;
  });
  close(held[1]);
  close(go[0]);
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1) << "the other process could not take the lock";
  testing::internal::CaptureStdout();
  std::atomic<bool> closed{false};
  hs_rc_t crc = -1;
  std::thread closer([&] {
    crc = darclos(fid);
    closed = true;
  });
  usleep(300000);
  const bool early = closed.load();
  ASSERT_EQ(write(go[1], &c, 1), 1);
  closer.join();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(early) << "the close wrote while another process held the lock";
  EXPECT_EQ(crc, 0);
  EXPECT_EQ(log.find("Assertion failed"), std::string::npos) << log;
  EXPECT_EQ(wait_for(pid), 0);
  close(held[0]);
  close(go[1]);

  r = stats_request(0);
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  ASSERT_NE(fid->vars, nullptr);
  ASSERT_NE(fid->vars[0].min, nullptr);
  EXPECT_EQ(dale_getdbl(fid->vars[0].min), 1.0);
  EXPECT_EQ(dale_getdbl(fid->vars[0].max), 10.0);
  EXPECT_EQ(std::memcmp(fid->vars[1].min, "alpha", 5), 0);
  EXPECT_EQ(std::memcmp(fid->vars[1].max, "beta", 4), 0);
  EXPECT_EQ(fid->fcb->hdr.rows, 10);
  ASSERT_EQ(darclos(fid), 0);
}

// An open reads the table's records and its delete map under the metadata file's lock. Another process asked
// to delete a row while the open is between the two reads cannot take the lock, so the open never holds a
// header and a map of two different moments.
struct HeaderReadHook {
  static inline hs_localops_t saved;
  static inline int ask = -1, answer = -1;
  static inline char got = 0;
  static int64_t pread(int fd, void *b, uint32_t n, int64_t off) {
    const int64_t r = saved.pread(fd, b, n, off);
    if (n == static_cast<uint32_t>(DA_DSHDR_LEN) && ask >= 0) {
      char c = 0;
      if (write(ask, &c, 1) != 1 || ::read(answer, &got, 1) != 1) got = '?';
      ask = -1;
    }
    return r;
  }
};

TEST_F(DaConcurrent, AnOpenReadsTheHeaderAndTheDeleteMapUnderOneLock) {
  {
    View v;
    ASSERT_EQ(v.open(dir, 2, 0, 10), 0);
    ASSERT_EQ(v.append(1, 10), 0);
    ASSERT_EQ(DADELOBS(v.fid, 3), 0);
    v.close();
  }
  const std::string mdf = dir + "/shared.mdf.0.0.0.vorn9";
  // An input open, and an update open (which also writes the header back).
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    int ask[2], answer[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(answer), 0);
    pid_t pid = spawn([&] {
      char c = 0;
      if (read(ask[0], &c, 1) != 1) return 1;
      // The metadata file's block lock: its 4 bytes at 268.
      int fd = ::open(mdf.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 268;
      fl.l_len = 4;
      if (fd < 0) return 2;
      if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        ::close(fd);
        c = 'b';
        return write(answer[1], &c, 1) == 1 ? 0 : 3;
      }
      ::close(fd);
      View w;
      if (w.open(dir, 2, 0, 1) != 0 || DADELOBS(w.fid, 5) != 0) return 4;
      w.close();
      c = 'd';
      return write(answer[1], &c, 1) == 1 ? 0 : 5;
    });
    HeaderReadHook::saved = hslocalops;
    HeaderReadHook::ask = ask[1];
    HeaderReadHook::answer = answer[0];
    HeaderReadHook::got = 0;
    hslocalops.pread = HeaderReadHook::pread;
    View r;
    const hs_rc_t rc = r.open(dir, mode, DA_IOF_RANDOM, 10);
    hslocalops = HeaderReadHook::saved;
    HeaderReadHook::ask = -1;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(HeaderReadHook::got, 'b') << "another process changed the table during the open";
    EXPECT_EQ(wait_for(pid), 0);
    if (rc == 0) {
      EXPECT_EQ(r.fid->fcb->hdr.rows, 10);
      EXPECT_EQ(r.fid->fcb->hdr.deleted, 1);
      EXPECT_EQ(r.scan(), 9);
    }
    r.close();
    for (int fd : {ask[0], ask[1], answer[0], answer[1]}) close(fd);
  }
}

namespace {

// The row count another process leaves in the header is taken up at the next lock. A count below zero
// (damaged) would place the next append before the data file's start: the lock refuses it as damage and
// the append writes nothing.
TEST_F(DaConcurrent, ANegativeRowCountLeftByAnotherProcessIsRefused) {
  View a;
  ASSERT_EQ(a.open(dir, 3, 0, 10), 0);
  ASSERT_EQ(a.append(1, 10), 0);
  pid_t pid = spawn([&] {
    View w;
    if (w.open(dir, 2, 0, 1) != 0) return 1;
    if (daacllock(w.fid->fcb, DA_ACL_EXCL) != 0) return 2;
    w.fid->fcb->hdr.rows = -5;
    if (dawrhdr(w.fid->fcb) != 0) return 3;
    daaclunlock(w.fid->fcb);
    return 0;  // ends without its release, which would write its own header again
  });
  ASSERT_EQ(wait_for(pid), 0);
  EXPECT_EQ(a.append(11, 10), hs_rc(0x80000216));
  EXPECT_EQ(a.fid->fcb->hdr.rows, 10);
  int64_t bytes = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("shared.dpf.", 0) == 0) bytes += static_cast<int64_t>(e.file_size());
  EXPECT_EQ(bytes, 10 * dacrpstoredlen(kRowLen));  // the rows there, and nothing written before them
  a.detach();
  a.fid->fcb->dirty = 0;  // nothing of this process is to be written over the damaged header
  a.close();
}

}  // namespace
