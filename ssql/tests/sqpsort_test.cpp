// The writers of a sorted copy on real tables of a scratch library: batches handed to SetupSorted land in
// row order, by one writer appending when a partition holds more rows than a batch, or by several writers
// that each write chunks inside one partition of the pre-extended file; a failing write stops every writer,
// the tear-down leaves no thread, and the first failure is answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "damdf.h"
#include "dapub.h"
#include "dariom.h"
#include "dasample.h"
#include "hslocalops.h"
#include "hsnls.h"
#include "sqpsort.h"
#include "vnlib.h"
#include "vnlocal.h"

namespace {

class SortWriters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(dainit(), 0);
    hsnlsinit();
    dir_ = new std::string(std::filesystem::absolute("sqpsort_" + std::to_string(getpid())).string());
    std::filesystem::remove_all(*dir_);
    std::filesystem::create_directories(*dir_);
    void *l = nullptr;
    ASSERT_EQ(vnassign(dir_->c_str(), &l), 0);
    lib_ = static_cast<da_lib_t *>(l);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  // An empty table of the sample columns in partitions of `rpp` rows.
  static void make(const char *name, int64_t rpp) {
    da_namestr_t v[5];
    dasample::columns(v);
    da_openreq_t r;
    r.namelen = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(r.name, name, r.namelen);
    r.mode = 1;
    r.encnum = 20;
    r.partsize = rpp * dasample::kRowLen;
    std::memset(r.encname, ' ', 32);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib_, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 5, v), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  static vn_mem_t *update(const char *name) {
    vn_mem_t *m = nullptr;
    EXPECT_EQ(vornopen(lib_, name, static_cast<int32_t>(std::strlen(name)), "DATA    ", nullptr, 0, nullptr, -1, 0, &m),
              0);
    return m;
  }
  // The row ids of the table, in row order.
  static std::vector<int64_t> ids(const char *name) {
    vn_mem_t *m = nullptr;
    EXPECT_EQ(vornopenenc(lib_, name, static_cast<int32_t>(std::strlen(name)), "DATA    ", 0, nullptr, 0, nullptr, -1,
                          0, &m),
              0);
    std::vector<int64_t> out;
    vn_rd_t *r = nullptr;
    EXPECT_EQ(vnwhopen(m, 1000 * dasample::kRowLen, &r), 0);
    for (;;) {
      int32_t n = 0;
      const uint8_t *p = nullptr;
      const int64_t *nums = nullptr;
      EXPECT_EQ(vnreadv(r, &n, &p, &nums), 0);
      if (n <= 0) break;
      for (int32_t i = 0; i < n; ++i) {
        double id = 0;
        std::memcpy(&id, p + static_cast<size_t>(i) * dasample::kRowLen, 8);
        out.push_back(static_cast<int64_t>(id));
      }
    }
    vnwhclose(r);
    EXPECT_EQ(vornclose(m), 0);
    return out;
  }
  // `rows` sample rows in descending id order, each followed by 12 bytes of sort key (a stride of 64).
  static std::vector<uint8_t> sorted(int64_t rows) {
    std::vector<uint8_t> b(static_cast<size_t>(rows) * kStride, 0xEE);
    for (int64_t i = 0; i < rows; ++i) dasample::make_row(b.data() + i * kStride, rows - i);
    return b;
  }
  // Hands the rows to SetupSorted in batches of `batch`; the first failure.
  static hs_rc_t feed(sqp_sortcopy_t *s, const std::vector<uint8_t> &b, int64_t rows, int64_t batch) {
    for (int64_t at = 0; at < rows; at += batch) {
      const hs_rc_t rc = SetupSorted(s, b.data() + at * kStride, kStride, std::min(batch, rows - at));
      if (rc != 0) return rc;
    }
    return 0;
  }
  static constexpr int32_t kStride = 64;
  static inline std::string *dir_ = nullptr;
  static inline da_lib_t *lib_ = nullptr;
};

std::vector<int64_t> descending(int64_t n) {
  std::vector<int64_t> v;
  for (int64_t i = n; i >= 1; --i) v.push_back(i);
  return v;
}

// Partitions of 64 rows, batches of 300: several writers, each chunk inside one partition; the rows in order.
TEST_F(SortWriters, SeveralWritersFillPartitionsInOrder) {
  make("W1", 64);
  vn_mem_t *m = update("W1");
  ASSERT_NE(m, nullptr);
  sqp_sortcopy_t s;
  s.tgt = m;
  s.reclen = dasample::kRowLen;
  s.rpp = dariorpp(*m->fid->hdr);
  ASSERT_EQ(s.rpp, 64);
  s.rows = 2000;
  s.maxthreads = 4;
  s.blockbytes = 10 * dasample::kRowLen;  // blocks of 10 rows: several blocks a chunk
  const std::vector<uint8_t> b = sorted(2000);
  EXPECT_EQ(feed(&s, b, 2000, 300), 0);
  EXPECT_EQ(sqpsortend(&s, false), 0);
  EXPECT_EQ(s.slots.size(), 4u);
  EXPECT_EQ(s.taken, 2000);
  EXPECT_EQ(s.handed, 2000);
  int64_t written = 0;
  for (const sqp_sortthr_t &t : s.slots) written += t.written;
  EXPECT_EQ(written, 2000);
  EXPECT_EQ(vornclose(m), 0);
  EXPECT_EQ(ids("W1"), descending(2000));
}

// A partition larger than a batch: one writer, appending without positions.
TEST_F(SortWriters, OneWriterWhenAPartitionHoldsTheBatch) {
  make("W2", 5000);
  vn_mem_t *m = update("W2");
  ASSERT_NE(m, nullptr);
  sqp_sortcopy_t s;
  s.tgt = m;
  s.reclen = dasample::kRowLen;
  s.rpp = dariorpp(*m->fid->hdr);
  s.rows = 1200;
  s.maxthreads = 4;
  const std::vector<uint8_t> b = sorted(1200);
  EXPECT_EQ(feed(&s, b, 1200, 500), 0);
  EXPECT_EQ(sqpsortend(&s, false), 0);
  EXPECT_EQ(s.slots.size(), 1u);
  EXPECT_EQ(vornclose(m), 0);
  EXPECT_EQ(ids("W2"), descending(1200));
}

// A write that fails stops the writers: the producer gets the failure, the tear-down joins every thread.
TEST_F(SortWriters, AFailingWriteStopsEveryWriter) {
  make("W3", 64);
  vn_mem_t *m = update("W3");
  ASSERT_NE(m, nullptr);
  sqp_sortcopy_t s;
  s.tgt = m;
  s.reclen = dasample::kRowLen;
  s.rpp = dariorpp(*m->fid->hdr);
  s.rows = 3000;
  s.maxthreads = 4;
  s.blockbytes = 8 * dasample::kRowLen;
  const std::vector<uint8_t> b = sorted(3000);
  hsfailwrites(40);
  const hs_rc_t rc = feed(&s, b, 3000, 400);
  hsfailwrites(0);
  EXPECT_NE(rc, 0);
  EXPECT_NE(sqpsortend(&s, false), 0);
  for (const sqp_sortthr_t &t : s.slots) EXPECT_FALSE(t.thread.joinable());
  EXPECT_LT(s.taken, 3000);
  EXPECT_EQ(vornclose(m), 0);
}

}  // namespace
