// Two processes on one concurrent-access table: one appends batches of rows and adds their keys with IXADD,
// flushing the index after each batch; the other holds the index open for reading the whole time and sees
// each flushed batch in its counts and per-segment row-id sets, of the segmented and the global component.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ixupd_test.h"

namespace {

constexpr int64_t S = 100, kFirst = 250, kBatch = 120, kBatches = 5;
const int32_t kAmount[1] = {3};
double val(int64_t r) { return static_cast<double>(r % 10); }

class IxFlush : public ixupdtest::IxTable {
 protected:
  void SetUp() override {
    IxTable::SetUp();
    alarm(240);  // a lock never released ends the test instead of hanging it
  }
  void TearDown() override {
    alarm(0);
    IxTable::TearDown();
  }
  static da_openreq_t req(int mode) {
    da_openreq_t r = datest::request("sh", mode);
    r.org = 1;
    return r;
  }
  // The concurrent-access table with kFirst rows and a finished index (segmented and global) on AMOUNT.
  void make_table() {
    da_namestr_t v[3];
    columns(v);
    da_openreq_t r = req(1);
    r.dmrows = S;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 3, v), 0);
    fill(fid, kFirst, val);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, 0x170, 1, kAmount, nullptr, nullptr, 512, &h), 0);
    std::vector<uint8_t> all = rows(1, kFirst, val);
    int32_t k = static_cast<int32_t>(kFirst);
    ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, kFirst, &st), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  // The writer: each batch of rows appended, its keys added and the index flushed; then the total of rows
  // on `out`, and the next batch once a byte arrives on `in`.
  int writer(const std::string &libdir, int in, int out) {
    da_libparm_t lp;
    lp.path = libdir;
    da_lib_t *l2 = nullptr;
    if (daoplib(&lp, &l2) != 0) return 1;
    da_openreq_t r = req(4);
    da_fid_t *w = nullptr;
    const hs_rc_t orc = daropen(l2, &r, nullptr, &w);
    if ((orc != 0 && orc != DA_RC_IDXCHECK) || w == nullptr) return 2;
    ix_upd_t *h = nullptr;
    if (ixappnd(w, &ix, 0, nullptr, static_cast<int32_t>(kBatch), &h) != 0) return 3;
    int64_t total = kFirst;
    for (int b = 0; b < kBatches; ++b) {
      if (write_rows(w, kBatch, val) != 0) return 4;
      std::vector<uint8_t> more = rows(total + 1, kBatch, val);
      int32_t k = static_cast<int32_t>(kBatch);
      if (h->IXADD(h, more.data(), total + 1, &k) != 0 || k != kBatch) return 5;
      if (h->IXFLUSH(h, 0x60) != 0) return 6;
      total += kBatch;
      char c = 0;
      if (write(out, &total, sizeof total) != sizeof total || read(in, &c, 1) != 1) return 7;
    }
    ix_stat_t st;
    if (h->IXFINISH(h, total, &st) != 0) return 8;
    if (darclos(w) != 0) return 9;
    dafrlib(l2);
    return 0;
  }
};

TEST_F(IxFlush, AReaderSeesEachFlushedBatch) {
  make_table();
  if (HasFatalFailure()) return;
  da_openreq_t r = req(0);
  da_fid_t *fid = nullptr;
  const hs_rc_t orc = daropen(lib, &r, nullptr, &fid);
  ASSERT_TRUE(orc == 0 || orc == DA_RC_IDXCHECK) << orc;
  ix_file_t *mainf = nullptr, *globf = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &mainf), 0);
  ASSERT_EQ(ixopen(fid, &ix, IX_OPEN_GLOBAL, 1, nullptr, &globf), 0);
  hs_keybld_t *kd = mainf->keydesc;
  const std::string three = key_of(kd, 3, false);
  int toc[2], tow[2];
  ASSERT_EQ(pipe(toc), 0);
  ASSERT_EQ(pipe(tow), 0);
  const std::string libdir = dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(writer(libdir, tow[0], toc[1]));
  for (int b = 0; b < kBatches; ++b) {
    int64_t total = 0;
    ASSERT_EQ(read(toc[0], &total, sizeof total), static_cast<ssize_t>(sizeof total)) << "the writer stopped";
    ASSERT_EQ(total, kFirst + (b + 1) * kBatch);
    SCOPED_TRACE(total);
    // The global component counts the key over the whole table, the segmented one within a segment.
    int32_t n = 0;
    ASSERT_EQ(globf->count(globf, three.data(), 1, &n), 0);
    EXPECT_EQ(n, (total + 7) / 10);
    const int64_t last = (total - 1) / S * S + 1;
    ASSERT_EQ(mainf->count(mainf, three.data(), total, &n), 0);
    int32_t want = 0;
    for (int64_t row = last; row <= total; ++row) want += val(row) == 3;
    EXPECT_EQ(n, want);
    // The rows of the last segment whose key is at least 8.
    ix_rowset_t *set = nullptr;
    ASSERT_EQ(ixslnew(&set), 0);
    const std::string eight = key_of(kd, 8, false);
    ix_range_t q;
    q.set = set, q.key = eight.data(), q.keylen = 8, q.kind = IX_GE, q.start = last;
    ASSERT_EQ(mainf->initseg(mainf, &q, 0, 0), 0);
    std::vector<int64_t> got, expect;
    for (int64_t row = last; row <= total; ++row)
      if (val(row) >= 8) expect.push_back(row);
    if (ixslrewind(set)) {
      int64_t buf[200];
      int32_t k = 200;
      ASSERT_EQ(ixslnext(set, buf, &k), 0);
      got.assign(buf, buf + k);
    }
    EXPECT_EQ(got, expect);
    ixslfree(set);
    char c = 1;
    ASSERT_EQ(write(tow[1], &c, 1), 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(ixclose(mainf), 0);
  EXPECT_EQ(ixclose(globf), 0);
  EXPECT_EQ(darclos(fid), 0);
  for (int fd : {toc[0], toc[1], tow[0], tow[1]}) close(fd);
}

}  // namespace
