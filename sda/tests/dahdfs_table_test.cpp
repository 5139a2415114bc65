// Tables of a library kept on a Hadoop file system (the kernel's stand-in over a local directory, which holds
// the file system's rules: write-once files, append-only streams, one writer, no read-and-write streams):
// the library opens without a marker and takes its path lists from the options, a table is created, loaded,
// closed, read back, appended to through an update open and read again, its files lie where the library's
// lists say (the data file in the data set's own data directory), a rename takes the data directory along,
// deleting it leaves nothing behind, and an index is built in 2 MiB partitions and read back in key order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../hs/tests/fstest.h"
#include "dafidops.h"
#include "hshdfsops.h"
#include "daiocb.h"
#include "daliom.h"
#include "damember.h"
#include "ixfile.h"
#include "dapub.h"
#include "dataset.h"
#include "datest.h"

namespace {

namespace fs = std::filesystem;
using dataset::kRowLen;

class HdfsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    fstest::init_layers();
    datest::init();
    ASSERT_NE(hshdfsservice(), nullptr);
    root = tmp.sub("hdfs");
    ASSERT_EQ(hshdfsconnect(root.c_str(), &conn), 0);
  }
  void TearDown() override {
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
    if (conn != nullptr) hshdfsdisconnect(conn);
  }
  // Opens the library "/lib" of the file system (made when missing) with the option values given.
  hs_rc_t open(da_libparm_t *lp) {
    lp->path = "/lib";
    lp->accmode = 6;
    lp->hconn = conn;
    return daoplib(lp, &lib);
  }
  da_fid_t *table(const char *name, int mode, int32_t dmrows = 0) {
    da_openreq_t r = datest::request(name, mode);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.dmrows = dmrows;
    da_fid_t *f = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &f), 0) << name << " mode " << mode;
    return f;
  }
  // Writes rows first..last (as dataset::make_row makes them) at row `first`.
  static void append(da_fid_t *f, int64_t first, int64_t last) {
    std::vector<uint8_t> rows(static_cast<size_t>(last - first + 1) * kRowLen);
    for (int64_t r = first; r <= last; ++r) dataset::make_row(&rows[static_cast<size_t>(r - first) * kRowLen], r);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    da_iovec_t el;
    el.buf = rows.data();
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(rows.size())), 0);
    el.count = static_cast<int32_t>(last - first + 1);
    el.pos = first;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  // Reads the whole table from row 1 in pieces of 100 rows: the count of rows, each equal to make_row's, or
  // -1 at the first one that is not.
  static int64_t scan(da_fid_t *f) {
    da_iocb_t *cb = nullptr;
    if (DAGETIOCB(f, DA_IOF_ROWPOS, &cb) != 0) return -1;
    std::vector<uint8_t> buf(100 * kRowLen), want(kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    int64_t n = 0;
    if (DASETBUF(cb, &el, static_cast<int32_t>(buf.size())) != 0) n = -1;
    while (n >= 0) {
      el.pos = n + 1;
      el.count = 100;
      hs_rc_t rc = DAREADV(cb, 1);
      if (rc == 518) break;
      if (rc != 0 || el.count < 1) {
        n = -1;
        break;
      }
      for (int32_t i = 0; i < el.count && n >= 0; ++i) {
        dataset::make_row(want.data(), n + 1);
        if (std::memcmp(&buf[static_cast<size_t>(i) * kRowLen], want.data(), kRowLen) != 0) n = -1;
        else ++n;
      }
    }
    DAFREEIOCB(cb);
    return n;
  }
  static void define(da_fid_t *f) {
    da_namestr_t v[5];
    dataset::columns(v);
    ASSERT_EQ(DADEFVARS(f, 5, v), 0);
  }
  std::vector<std::string> files(const std::string &dir) const {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root + dir, ec)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  datest::TmpDir tmp;
  std::string root;
  qv_hconn_t *conn = nullptr;
  da_lib_t *lib = nullptr;
};

TEST_F(HdfsTable, LibraryHasNoMarkerAndTakesItsListsFromTheOptions) {
  fs::create_directories(root + "/meta2");
  fs::create_directories(root + "/d1");
  fs::create_directories(root + "/d2");
  da_libparm_t lp;
  lp.metapath = "/meta2";
  lp.datapath = "('/d1' \"/d2\" '/d1')";
  EXPECT_EQ(open(&lp), hs_rc(0x20000204)) << "the library directory was made";
  EXPECT_NE(lp.flags & DA_LIBF_MISSING, 0u) << "the caller learns that the library has no marker";
  EXPECT_TRUE(fs::is_directory(root + "/lib"));
  EXPECT_TRUE(files("/lib").empty()) << "no marker file";
  ASSERT_EQ(lib->meta.size(), 2u);
  EXPECT_EQ(lib->meta[0].text, "/lib/");
  EXPECT_EQ(lib->meta[1].text, "/meta2/");
  ASSERT_EQ(lib->data.size(), 2u);
  EXPECT_EQ(lib->data[0].text, "/d1/");
  EXPECT_EQ(lib->data[1].text, "/d2/");
  ASSERT_EQ(lib->index.size(), 1u) << "an index list left empty is the library directory";
  EXPECT_EQ(lib->index[0].text, "/lib/");
  EXPECT_EQ(lib->flags & (DA_LF_META | DA_LF_DATA | DA_LF_INDEX), DA_LF_INDEX);
  for (const da_path_t &p : lib->data) EXPECT_EQ(p.status, 0) << p.text;
  ASSERT_EQ(dafrlib(lib), 0);
  lib = nullptr;

  // A directory of an option that the file system does not have: each list has its own status.
  struct Case {
    const char *meta, *data, *index;
    hs_rc_t rc;
  } cases[] = {
      {"/nometa", "", "", hs_rc(0x80000215)},
      {"", "'/d1' '/nodata'", "", hs_rc(0x80000213)},
      {"", "", "/noindex", hs_rc(0x80000214)},
  };
  for (const Case &c : cases) {
    da_libparm_t l2;
    l2.metapath = c.meta;
    l2.datapath = c.data;
    l2.indexpath = c.index;
    EXPECT_EQ(open(&l2), c.rc) << c.meta << c.data << c.index;
    EXPECT_EQ(lib, nullptr);
  }
}

TEST_F(HdfsTable, CreateLoadCloseReadAppendRenameAndDelete) {
  da_libparm_t lp;
  ASSERT_GE(open(&lp), 0);
  da_fid_t *f = table("SALES", 1);
  ASSERT_NE(f, nullptr);
  ASSERT_NO_FATAL_FAILURE(define(f));
  ASSERT_NO_FATAL_FAILURE(append(f, 1, 3000));
  ASSERT_EQ(DACLOSE(f), 0);

  // The metadata file in the library directory, the data file in the data set's data directory.
  EXPECT_EQ(files("/lib"), (std::vector<std::string>{"sales.mdf.0.0.0.vorn9", "sales_vorn"}));
  std::vector<std::string> data = files("/lib/sales_vorn");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].rfind("sales.dpf.", 0), 0u) << data[0];
  EXPECT_EQ(fs::file_size(root + "/lib/sales_vorn/" + data[0]), 3000u * kRowLen);

  f = table("SALES", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(scan(f), 3000);
  ASSERT_EQ(DACLOSE(f), 0);

  // An update open appends to the write-once data file; the metadata changes go through copies.
  f = table("SALES", 2);
  ASSERT_NE(f, nullptr);
  ASSERT_NO_FATAL_FAILURE(append(f, 3001, 4500));
  {
    // The open holds the data file's single writer lease: another writer is refused by the file system.
    char16_t path[300];
    const std::string p = "/lib/sales_vorn/" + data[0];
    ASSERT_GT(hsu8to16(p.c_str(), -1, path, 300), 0);
    qv_hstream_t *other = nullptr;
    EXPECT_EQ(conn->ops->open(conn, path, QVH_O_WRITE | QVH_O_APPEND, 0, 1, 0, &other), QVH_RC_INUSE);
    EXPECT_EQ(other, nullptr);
  }
  EXPECT_EQ(scan(f), 4500) << "the rows just written are read back through the same open";
  ASSERT_EQ(DACLOSE(f), 0);
  f = table("SALES", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(scan(f), 4500);
  ASSERT_EQ(DACLOSE(f), 0);
  EXPECT_EQ(files("/lib/sales_vorn").size(), 1u) << "no copy left behind";

  // A rename moves the data directory with the member and re-points the data file's partition names at it.
  da_memname_t from, to;
  from.len = 5;
  std::memcpy(from.name, "SALES", 5);
  to.len = 5;
  std::memcpy(to.name, "TRIPS", 5);
  ASSERT_EQ(damdfren(lib, &from, "DATA    ", &to, "DATA    ", nullptr), 0);
  EXPECT_EQ(files("/lib"), (std::vector<std::string>{"trips.mdf.0.0.0.vorn9", "trips_vorn"}));
  ASSERT_EQ(files("/lib/trips_vorn").size(), 1u);
  EXPECT_EQ(files("/lib/trips_vorn")[0].rfind("trips.dpf.", 0), 0u);
  f = table("TRIPS", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(scan(f), 4500);
  ASSERT_EQ(DACLOSE(f), 0);

  // Deleting the member removes its files and its data directory.
  EXPECT_EQ(damdfdel(lib, &to, "DATA    ", nullptr), 0);
  EXPECT_TRUE(files("/lib").empty());
}

// An index built on the file system: its files are written in local scratch files and copied in at close,
// in partitions of at most 2 MiB (the index of 150,000 rows takes several); a reader opened after the close
// delivers every row in key order.
TEST_F(HdfsTable, IndexBuiltInPartitionsAndReadBackInKeyOrder) {
  constexpr int64_t kRows = 150000;
  da_libparm_t lp;
  ASSERT_GE(open(&lp), 0);
  da_fid_t *f = table("BIG", 1, 4096);
  ASSERT_NE(f, nullptr);
  ASSERT_NO_FATAL_FAILURE(define(f));
  ASSERT_NO_FATAL_FAILURE(append(f, 1, kRows));
  da_idxname_t n;
  n.len = 2;
  std::memcpy(n.name, "ID", 2);
  const int32_t col = 1;
  ix_upd_t *u = nullptr;
  ASSERT_EQ(ixcreat(f, &n, IX_CR_MAIN | IX_CR_HYBRID, 1, &col, nullptr, nullptr, 1024, &u), 0);
  std::vector<uint8_t> rows(static_cast<size_t>(kRows) * kRowLen);
  for (int64_t r = 1; r <= kRows; ++r) dataset::make_row(&rows[static_cast<size_t>(r - 1) * kRowLen], r);
  int32_t cnt = static_cast<int32_t>(kRows);
  ASSERT_EQ(u->IXADD(u, rows.data(), 1, &cnt), 0);
  uint8_t lo[16] = {}, hi[16] = {};
  ix_stat_t st;
  st.bt.low = lo;
  st.bt.high = hi;
  ASSERT_EQ(u->IXFINISH(u, kRows, &st), 0);
  ASSERT_EQ(DACLOSE(f), 0);

  int64_t bytes = 0, parts = 0;
  for (const std::string &name : files("/lib")) {
    if (name.find(".vorn9") == std::string::npos || name.rfind("big.mdf.", 0) == 0) continue;
    ++parts;
    bytes += static_cast<int64_t>(fs::file_size(root + "/lib/" + name));
    EXPECT_LE(fs::file_size(root + "/lib/" + name), 0x200000u) << name;
  }
  EXPECT_GT(bytes, 0x200000) << "the index is larger than one partition";
  EXPECT_GE(parts, 2);

  f = table("BIG", 0);
  ASSERT_NE(f, nullptr);
  ix_file_t *ix = nullptr;
  ASSERT_EQ(ixopen(f, &n, 0, 1, nullptr, &ix), 0);
  ASSERT_EQ(ix->IXGSETPNT(ix, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  std::vector<int64_t> got(1000);
  std::vector<char> keys(1000 * 64);
  int64_t next = 1;
  bool ordered = true;
  for (;;) {
    int32_t k = 1000;
    ASSERT_EQ(ix->IXGGETPNT(ix, nullptr, keys.data(), got.data(), &k), 0);
    if (k == 0) break;
    for (int32_t i = 0; i < k; ++i) ordered = ordered && got[static_cast<size_t>(i)] == next++;
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(next - 1, kRows);
  EXPECT_EQ(ixclose(ix), 0);
  EXPECT_EQ(DACLOSE(f), 0);
}

}  // namespace
