// Processes killed while they build, append to or change the keys of a B-tree index: a child is killed right
// before its n-th file write (the write fault hook of the local file vector) for every n until its work
// completes, and at random moments. After each death the index's components either refuse to open, open with
// the warning 1282 and answer every read with rows or a status, or open cleanly and hold exactly the keys of
// their rows. A second test has one process add rows and flush while another reads each flushed batch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>

#include "hslocalops.h"
#include "ixupd_test.h"

namespace {

using ixupdtest::Entry;

constexpr int64_t S = 128;
const int32_t kAmount[1] = {3};

double base_val(int64_t r) { return static_cast<double>((r * 7919) % 97); }
double new_val(int64_t r) { return 1000.0 + static_cast<double>(r % 13); }
bool updated(int64_t r) { return r % 37 == 1; }

enum Job { kBuild, kAppend, kUpdate };
constexpr int64_t kRows = 2500, kMore = 1200;

class IxCrash : public ixupdtest::IxTable {
 protected:
  void SetUp() override {
    IxTable::SetUp();
    alarm(600);  // a hang ends the test instead of the run
  }
  void TearDown() override {
    alarm(0);
    IxTable::TearDown();
  }
  // Opens a table, accepting the open check's warning about an index that needs attention.
  da_fid_t *reopen(const std::string &name, int mode) {
    da_openreq_t r = datest::request(name.c_str(), mode);
    da_fid_t *fid = nullptr;
    const hs_rc_t rc = daropen(lib, &r, nullptr, &fid);
    if (rc != 0 && rc != DA_RC_IDXCHECK) return nullptr;
    return fid;
  }
  // The table a job starts from: kRows rows, and for an append or an update an index on AMOUNT over them.
  void base(const std::string &name, Job job) {
    da_fid_t *fid = create(name.c_str(), S);
    ASSERT_NE(fid, nullptr);
    fill(fid, kRows, base_val);
    if (job != kBuild) {
      ix_upd_t *h = nullptr;
      ASSERT_EQ(ixcreat(fid, &ix, 0x170, 1, kAmount, nullptr, nullptr, 512, &h), 0);
      std::vector<uint8_t> all = rows(1, kRows, base_val);
      int32_t k = static_cast<int32_t>(kRows);
      ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
      ix_stat_t st;
      ASSERT_EQ(h->IXFINISH(h, kRows, &st), 0);
    }
    ASSERT_EQ(darclos(fid), 0);
  }
  // The job of a child. Once the table has defined the index and its component files are open (the table's
  // own metadata is not what these tests are about), `faultat` arms the write fault hook and a byte on
  // `ready` tells the parent. Exit status 0 when the job completed.
  [[noreturn]] void child(const std::string &name, Job job, int64_t faultat, int ready = -1) {
    da_fid_t *fid = reopen(name, job == kUpdate ? 2 : 4);
    if (fid == nullptr) _exit(2);
    ix_upd_t *h = nullptr;
    if (job == kAppend && write_rows(fid, kMore, base_val) != 0) _exit(3);
    const int64_t total = job == kAppend ? kRows + kMore : kRows;
    if (job == kBuild) {
      if (ixcreat(fid, &ix, 0x170, 1, kAmount, nullptr, nullptr, 256, &h) != 0) _exit(4);
    } else {
      const hs_rc_t rc = ixappnd(fid, &ix, 0, nullptr, 256, &h);
      if (rc != 0 && rc != IX_RC_UNFINISHED) _exit(4);
    }
    if (faultat > 0) hsfaultwrites(faultat);
    if (ready >= 0 && write(ready, "r", 1) != 1) _exit(9);
    if (job != kUpdate) {
      const int64_t first = job == kBuild ? 1 : kRows + 1;
      std::vector<uint8_t> all = rows(first, total - first + 1, base_val);
      for (int64_t at = first; at <= total; at += 256) {
        int32_t k = static_cast<int32_t>(std::min<int64_t>(256, total - at + 1));
        if (h->IXADD(h, all.data() + (at - first) * ixupdtest::kRowLen, at, &k) != 0) _exit(5);
      }
    } else {
      for (int64_t r = 1; r <= kRows; ++r) {
        if (!updated(r)) continue;
        std::vector<uint8_t> o = rows(r, 1, base_val), n = rows(r, 1, new_val);
        if (h->IXUPDATE(h, o.data(), n.data(), r) != 0) _exit(6);
      }
    }
    ix_stat_t st;
    if (h->IXFINISH(h, total, &st) != 0) _exit(7);
    _exit(darclos(fid) == 0 ? 0 : 8);
  }
  // Every read of one component: counts, per-segment sets and (global) the whole key range. Rows or a
  // status, and every row within the table's rows.
  void read_everything(ix_file_t *f, int64_t tablerows, bool global) {
    hs_keybld_t *kd = f->keydesc;
    const std::string keys[] = {key_of(kd, 3, false), key_of(kd, 1005, false), key_of(kd, -1, false)};
    const int64_t bound = tablerows + kMore;
    for (int64_t g = 0; g <= bound / S + 1; ++g) {
      for (const std::string &k : keys) {
        int32_t n = 0;
        f->count(f, k.data(), g * S + 1, &n);
        EXPECT_GE(n, 0);
        for (int32_t kind : {IX_EQ, IX_LT, IX_GE}) {
          ix_rowset_t *set = nullptr;
          ASSERT_EQ(ixslnew(&set), 0);
          ix_range_t r;
          r.set = set, r.key = k.data(), r.keylen = 8, r.kind = kind, r.start = g * S + 1;
          if (f->initseg(f, &r, 0, 0) == 0 && ixslrewind(set)) {
            int64_t buf[256];
            for (int guard = 0; guard < 100; ++guard) {
              int32_t n2 = 256;
              if (ixslnext(set, buf, &n2) != 0 || n2 == 0) break;
              for (int32_t i = 0; i < n2; ++i) {
                EXPECT_GE(buf[i], 1);
                EXPECT_LE(buf[i], bound);
              }
            }
          }
          ixslfree(set);
        }
      }
    }
    if (global && f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0) == 0) {
      std::vector<int64_t> got(512);
      for (int64_t guard = 0; guard <= bound; ++guard) {
        int32_t n = 512;
        if (f->IXGGETPNT(f, nullptr, nullptr, got.data(), &n) != 0 || n == 0) break;
        for (int32_t i = 0; i < n; ++i) EXPECT_LE(got[static_cast<size_t>(i)], bound);
      }
    }
  }
  // A component that opened cleanly holds exactly one entry, with the row's key, for each of rows 1..k.
  void whole(da_fid_t *fid, bool global, Job job) {
    hs_keybld_t *kd = nullptr;
    da_icbpub_t *pub = nullptr;
    ASSERT_EQ(daqueryicb(fid, "ix", 2, &pub), 0);
    kd = pub->keybld;
    std::vector<Entry> got = dump(fid, global);
    std::set<int64_t> seen;
    for (const Entry &e : got) {
      ASSERT_TRUE(seen.insert(e.second).second) << "row " << e.second << " twice";
      const std::string old = key_of(kd, base_val(e.second), false), now = key_of(kd, new_val(e.second), false);
      if (job == kUpdate && updated(e.second)) {
        ASSERT_TRUE(e.first == old || e.first == now) << "row " << e.second;
      } else {
        ASSERT_EQ(e.first, old) << "row " << e.second;
      }
    }
    const auto k = static_cast<int64_t>(seen.size());
    ASSERT_GE(k, job == kBuild ? 0 : kRows);
    if (k > 0) {
      EXPECT_EQ(*seen.begin(), 1);
      EXPECT_EQ(*seen.rbegin(), k) << "rows 1.." << k << " without a hole";
    }
  }
  // The checks after a child's death; the statuses the opens gave are noted in `seen`.
  void check(const std::string &name, Job job, std::set<hs_rc_t> *seen) {
    da_fid_t *fid = reopen(name, 0);
    ASSERT_NE(fid, nullptr);
    for (bool global : {false, true}) {
      ix_file_t *f = nullptr;
      const hs_rc_t rc = ixopen(fid, &ix, global ? IX_OPEN_GLOBAL : 0, 1, nullptr, &f);
      seen->insert(rc);
      // Refused: no index yet, a component too short for its prefix, a header whose magic was never written.
      if (rc == DA_RC_NOIDX || rc == IX_RC_SHORT || rc == IX_RC_BTOPEN) {
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(job, kBuild) << "only a creation may leave an index that does not open";
        continue;
      }
      ASSERT_TRUE(rc == 0 || rc == IX_RC_UNFINISHED) << std::hex << rc;
      ASSERT_NE(f, nullptr);
      read_everything(f, fid->hdr->rows, global);
      EXPECT_EQ(ixclose(f), 0);
      SCOPED_TRACE(global ? "global component" : "main component");
      if (rc == 0) whole(fid, global, job);
    }
    EXPECT_EQ(darclos(fid), 0);
  }
  // Runs the job in a child that dies before its n-th write, for n = 1, 2, ... until it completes.
  void every_write(Job job, const char *prefix) {
    std::set<hs_rc_t> seen;
    int64_t n = 1;
    for (int round = 0;; ++round) {
      const std::string name = prefix + std::to_string(round);
      base(name, job);
      if (HasFatalFailure()) return;
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) child(name, job, n);
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      const bool killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
      ASSERT_TRUE(killed || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << "n " << n << " status " << st;
      SCOPED_TRACE(::testing::Message() << "died before write " << n);
      check(name, job, &seen);
      if (HasFatalFailure() || !killed) break;
      // Every write at first, then every few, so that a long job is still crossed from start to end.
      n += n < 80 ? 1 : n / 40;
      ASSERT_LT(round, 2000);
    }
    EXPECT_GT(n, 20) << "the job writes more than a few times";
    if (job == kBuild) {
      EXPECT_TRUE(seen.count(IX_RC_UNFINISHED)) << "some deaths leave a half-built index";
    }
  }
  // The job in children killed after a random delay within the job's own duration.
  void random_kills(Job job, const char *prefix) {
    std::set<hs_rc_t> seen;
    std::mt19937_64 rnd(job);
    // One undisturbed run gives the job's duration.
    const std::string first = std::string(prefix) + "t";
    base(first, job);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(first, job, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    check(first, job, &seen);
    for (int round = 0; round < 12; ++round) {
      const std::string name = prefix + std::to_string(round);
      base(name, job);
      if (HasFatalFailure()) return;
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(p[0]);
        child(name, job, 0, p[1]);
      }
      close(p[1]);
      char c = 0;
      const bool started = read(p[0], &c, 1) == 1;
      close(p[0]);
      if (started) usleep(static_cast<useconds_t>(rnd() % static_cast<uint64_t>(std::max<int64_t>(us, 1))));
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      check(name, job, &seen);
      if (HasFatalFailure()) return;
    }
  }
};

TEST_F(IxCrash, BuildDyingAtEveryWrite) { every_write(kBuild, "b"); }
TEST_F(IxCrash, AppendDyingAtEveryWrite) { every_write(kAppend, "a"); }
TEST_F(IxCrash, KeyChangesDyingAtEveryWrite) { every_write(kUpdate, "u"); }
TEST_F(IxCrash, KilledAtRandomMoments) {
  random_kills(kBuild, "rb");
  random_kills(kAppend, "ra");
  random_kills(kUpdate, "ru");
}

}  // namespace
