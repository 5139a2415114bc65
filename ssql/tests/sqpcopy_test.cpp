// COPY output streams on real tables of a scratch library: output cursors round their buffer to whole
// records and write blocks that read back; the data file is pre-extended partition by partition and a
// failing step or header write leaves file and row count as they were; rows written into a member of another
// encoding are transcoded (losses counted or refused); member properties by code, column descriptors and the
// work domain option.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "damdf.h"
#include "dapub.h"
#include "dariom.h"
#include "dasample.h"
#include "hsnls.h"
#include "hsopt.h"
#include "optdef.h"
#include "sqpcopy.h"
#include "vnlib.h"
#include "vnlocal.h"

namespace {

constexpr int32_t kUtf8 = 20, kLatin1 = 29;

// The control calls of a data file: each command and, for 12, the size asked for. A call whose number is
// `fail_at` (1-based, among the commands 12) fails with `fail_rc` without reaching the file.
struct CntlLog {
  std::vector<std::pair<int, int64_t>> calls;
  int fail_at = 0;
  hs_rc_t fail_rc = hs_rc(0x8000023C);
  int extends = 0;
  hs_rc_t (*real)(da_fd_t *, int, void *) = nullptr;
};
CntlLog *g_cntl = nullptr;

hs_rc_t logged_cntl(da_fd_t *fd, int cmd, void *arg) {
  if (cmd == 11 || cmd == 12) {
    g_cntl->calls.emplace_back(cmd, cmd == 12 ? *static_cast<int64_t *>(arg) : 0);
    if (cmd == 12 && ++g_cntl->extends == g_cntl->fail_at) return g_cntl->fail_rc;
  }
  return g_cntl->real(fd, cmd, arg);
}

// A table flush that fails, for a header write that does not reach the file.
hs_rc_t failing_flush(da_fid_t *, uint32_t) { return hs_rc(0x80000229); }

int64_t filesize(da_fd_t *fd, int32_t *parts = nullptr) {
  da_fdinfo_t info{};
  EXPECT_EQ(fd->ops.info(fd, &info), 0);
  if (parts != nullptr) *parts = info.nparts;
  return info.size;
}

class CopyStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(dainit(), 0);
    hsnlsinit();
    dir_ = new std::string(std::filesystem::absolute("sqpcopy_" + std::to_string(getpid())).string());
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

  // A table of the sample rows (52 bytes: four numbers and a 20-character text) holding `rows` rows, in
  // partition files of `rpp` rows when given (storage keeps at least 32 rows a partition of plain rows).
  // With `blockrows`, rows are stored in fixed blocks of that many rows, each padded to `blocklen` bytes.
  static void make(const char *name, int64_t rows, int32_t encoding = kUtf8, int64_t rpp = 0, int32_t blockrows = 0,
                   int32_t blocklen = 0) {
    da_namestr_t v[5];
    dasample::columns(v);
    da_openreq_t r;
    r.namelen = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(r.name, name, r.namelen);
    r.mode = 1;
    r.encnum = static_cast<uint32_t>(encoding);
    r.partsize = rpp * dasample::kRowLen;
    std::memset(r.encname, ' ', 32);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib_, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 5, v), 0);
    if (blockrows > 0) {
      da_dshdr_t &h = fid->fcb->hdr;
      h.rowsperblock = static_cast<uint32_t>(blockrows);
      h.blocklen = static_cast<uint32_t>(blocklen);
      h.flags |= DA_HF_BLKLAYOUT;
      fid->fcb->dirty |= DA_DIRTY_DSHDR;
      dasetiocbops(fid);
    }
    if (rows > 0) {
      std::vector<uint8_t> buf(static_cast<size_t>(rows) * dasample::kRowLen);
      for (int64_t i = 0; i < rows; ++i) dasample::make_row(buf.data() + i * dasample::kRowLen, i + 1);
      da_iocb_t *cb = nullptr;
      da_iovec_t el;
      el.buf = buf.data();
      el.count = static_cast<int32_t>(rows);
      ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
      ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      DAFREEIOCB(cb);
    }
    ASSERT_EQ(darclos(fid), 0);
  }
  static vn_mem_t *update(const char *name, int32_t encoding = 0, int32_t flags = 0) {
    vn_mem_t *m = nullptr;
    EXPECT_EQ(vornopen(lib_, name, static_cast<int32_t>(std::strlen(name)), "DATA    ", nullptr, encoding, nullptr, -1,
                       flags, &m),
              0);
    return m;
  }
  // Every row of the table, read through the bridge in the member's own encoding.
  static std::vector<uint8_t> rows(const char *name, int64_t *count) {
    vn_mem_t *m = nullptr;
    const int32_t len = static_cast<int32_t>(std::strlen(name));
    EXPECT_EQ(vornopenenc(lib_, name, len, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
    std::vector<uint8_t> out;
    *count = m != nullptr ? m->fid->hdr->rows : -1;
    vn_rd_t *r = nullptr;
    EXPECT_EQ(vnwhopen(m, 1000 * dasample::kRowLen, &r), 0);
    for (;;) {
      int32_t n = 0;
      const uint8_t *p = nullptr;
      const int64_t *nums = nullptr;
      EXPECT_EQ(vnreadv(r, &n, &p, &nums), 0);
      if (n <= 0) break;
      out.insert(out.end(), p, p + static_cast<size_t>(n) * dasample::kRowLen);
    }
    vnwhclose(r);
    EXPECT_EQ(vornclose(m), 0);
    return out;
  }
  static std::string S(const uint8_t *row) { return std::string(reinterpret_cast<const char *>(row) + 32, 20); }

  static std::string *dir_;
  static da_lib_t *lib_;
};
std::string *CopyStream::dir_ = nullptr;
da_lib_t *CopyStream::lib_ = nullptr;

// An output cursor takes whole records of the buffer (1000 bytes of 52-byte records: 988, 19 rows), writes
// each flushed block at the cursor's row, and what it wrote reads back; bad arguments open nothing.
TEST_F(CopyStream, OutputCursorWritesWholeRecordBlocksThatReadBack) {
  make("OUT", 0);
  vn_mem_t *m = update("OUT");
  ASSERT_NE(m, nullptr);
  std::vector<uint8_t> buf(1000);
  sqp_copycur_t *cur = reinterpret_cast<sqp_copycur_t *>(1);
  EXPECT_EQ(sqpcopyopen(m, 1000, nullptr, 0, &cur), SQP_RC_BADARG);
  EXPECT_EQ(cur, nullptr);
  cur = reinterpret_cast<sqp_copycur_t *>(1);
  EXPECT_EQ(sqpcopyopen(m, 0, buf.data(), 0, &cur), SQP_RC_BADARG);
  EXPECT_EQ(cur, nullptr);
  ASSERT_EQ(sqpcopyopen(m, 1000, buf.data(), 0, &cur), 0);
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->cb->bufbytes, 19 * dasample::kRowLen);
  EXPECT_EQ(cur->cb->rowsperbuf, 19);
  EXPECT_EQ(cur->flags, SQP_IO_OPEN);
  EXPECT_EQ(cur->vec.pos, -1);
  EXPECT_EQ(cur->owner, m);
  EXPECT_EQ(sqpcopypos(cur), 1);
  EXPECT_EQ(cur->cb->flags & DA_IOF_LOCKED, 0u);
  // 50 rows in blocks of at most 19, each block through the second of two alternating buffers.
  std::vector<uint8_t> other(1000);
  int64_t next = 1;
  for (int32_t n : {19, 19, 12}) {
    uint8_t *p = (next / 19) % 2 == 0 ? buf.data() : other.data();
    for (int32_t i = 0; i < n; ++i) dasample::make_row(p + i * dasample::kRowLen, next + i);
    ASSERT_EQ(sqpcopyput(cur, n * dasample::kRowLen, p), 0);
    ASSERT_EQ(sqpcopyflush(cur, n), 0);
    next += n;
    EXPECT_EQ(sqpcopypos(cur), next);
  }
  // In block mode the record's own row counts.
  cur->flags |= SQP_IO_BLOCK;
  cur->currow = 7;
  EXPECT_EQ(sqpcopypos(cur), 7);
  EXPECT_EQ(sqpcopyclose(cur), 0);
  // Mode bit 0: the cursor is opened for a caller that holds the row-I/O lock.
  ASSERT_EQ(sqpcopyopen(m, 1000, buf.data(), 1, &cur), 0);
  EXPECT_EQ(cur->cb->flags & DA_IOF_LOCKED, DA_IOF_LOCKED);
  EXPECT_EQ(sqpcopyclose(cur), 0);
  EXPECT_EQ(DAFLUSH(m->fid, 1), 0);
  EXPECT_EQ(vornclose(m), 0);
  int64_t count = 0;
  const std::vector<uint8_t> got = rows("OUT", &count);
  ASSERT_EQ(count, 50);
  ASSERT_EQ(got.size(), 50u * dasample::kRowLen);
  for (int64_t r = 1; r <= 50; ++r) {
    uint8_t want[dasample::kRowLen];
    dasample::make_row(want, r);
    ASSERT_EQ(std::memcmp(got.data() + (r - 1) * dasample::kRowLen, want, dasample::kRowLen), 0) << r;
  }
}

// A table stored in fixed blocks keeps the caller's buffer size, and is extended to whole blocks.
TEST_F(CopyStream, FixedBlockTablesKeepTheBufferAndExtendByBlocks) {
  constexpr int64_t L = dasample::kRowLen;
  make("BLK", 25, kUtf8, 0, 10, 10 * L);
  vn_mem_t *m = update("BLK");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->fid->hdr->flags & DA_HF_BLKLAYOUT, 0u);
  std::vector<uint8_t> buf(1000);
  sqp_copycur_t *cur = nullptr;
  ASSERT_EQ(sqpcopyopen(m, 1000, buf.data(), 0, &cur), 0);
  EXPECT_EQ(cur->cb->bufbytes, 1000);  // not the 988 bytes of whole records
  EXPECT_EQ(sqpcopyclose(cur), 0);
  da_fd_t *fd = nullptr;
  ASSERT_EQ(DAINFO(m->fid, 3, &fd, nullptr), 0);
  CntlLog log;
  log.real = fd->ops.cntl;
  g_cntl = &log;
  fd->ops.cntl = logged_cntl;
  EXPECT_EQ(sqpcopyext(m, 10), 0);
  fd->ops.cntl = log.real;
  g_cntl = nullptr;
  const std::vector<std::pair<int, int64_t>> want = {{12, 4 * 10 * L}};  // 35 rows: four blocks
  EXPECT_EQ(log.calls, want);
  EXPECT_EQ(m->fid->hdr->rows, 35);
  EXPECT_EQ(vornclose(m), 0);
  int64_t count = 0;
  const std::vector<uint8_t> got = rows("BLK", &count);
  EXPECT_EQ(count, 35);
  ASSERT_EQ(got.size(), static_cast<size_t>(35 * L));
  for (int64_t r = 1; r <= 35; ++r) {
    uint8_t row[dasample::kRowLen] = {};
    if (r <= 25) dasample::make_row(row, r);
    ASSERT_EQ(std::memcmp(got.data() + (r - 1) * L, row, L), 0) << r;
  }
}

// Pre-extension runs partition by partition (32 rows a partition here): each step extends the data file to
// the end of the partition that holds the next row, or to the last new row, with a new partition between
// the steps; the row count grows once every step succeeded and reaches the file, which another open reads
// whole and consistent.
TEST_F(CopyStream, ExtensionGrowsTheFilePartitionByPartition) {
  constexpr int64_t L = dasample::kRowLen;
  struct Case {
    const char *what;
    int64_t start, add;
    std::vector<std::pair<int, int64_t>> calls;
  } cases[] = {
      {"40 rows by 80", 40, 80, {{12, 64 * L}, {11, 0}, {12, 96 * L}, {11, 0}, {12, 120 * L}}},
      {"a full partition first opens the next", 64, 32, {{11, 0}, {12, 96 * L}}},
      {"within one partition", 36, 12, {{12, 48 * L}}},
      {"up to a partition's end", 20, 12, {{12, 32 * L}}},
      {"no rows", 40, 0, {}},
      {"fewer than no rows add nothing", 40, -5, {}},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "EXT" + std::to_string(k++);
    make(name.c_str(), c.start, kUtf8, 32);
    vn_mem_t *m = update(name.c_str());
    ASSERT_NE(m, nullptr);
    da_dshdr_t &h = *m->fid->hdr;
    ASSERT_EQ(h.rowsperpart, 32);
    da_fd_t *fd = nullptr;
    ASSERT_EQ(DAINFO(m->fid, 3, &fd, nullptr), 0);
    CntlLog log;
    log.real = fd->ops.cntl;
    g_cntl = &log;
    fd->ops.cntl = logged_cntl;
    EXPECT_EQ(sqpcopyext(m, c.add), 0);
    fd->ops.cntl = log.real;
    g_cntl = nullptr;
    const int64_t want = c.start + std::max<int64_t>(c.add, 0);
    EXPECT_EQ(log.calls, c.calls);
    EXPECT_EQ(h.rows, want);
    EXPECT_EQ(filesize(fd), want * L);
    EXPECT_EQ(vornclose(m), 0);
    // Another open reads the new count from the file: the old rows as they were, the new ones zero.
    int64_t count = 0;
    const std::vector<uint8_t> got = rows(name.c_str(), &count);
    EXPECT_EQ(count, want);
    ASSERT_EQ(got.size(), static_cast<size_t>(want * L));
    for (int64_t r = 1; r <= want; ++r) {
      uint8_t row[dasample::kRowLen] = {};
      if (r <= c.start) dasample::make_row(row, r);
      ASSERT_EQ(std::memcmp(got.data() + (r - 1) * L, row, L), 0) << r;
    }
  }
}

// A step that fails, or a header write that fails after every step, leaves the data file at its first size
// (new partition files removed) and the row count as it was, in memory and in the file; a table whose rows
// cannot be placed ahead refuses at once.
TEST_F(CopyStream, FailedExtensionLeavesFileAndCountAsTheyWere) {
  constexpr int64_t L = dasample::kRowLen;
  for (const char *what : {"second step", "header write"}) {
    SCOPED_TRACE(what);
    const std::string name = std::string("BAD") + (what[0] == 's' ? "S" : "H");
    make(name.c_str(), 40, kUtf8, 32);
    vn_mem_t *m = update(name.c_str());
    ASSERT_NE(m, nullptr);
    da_dshdr_t &h = *m->fid->hdr;
    da_fd_t *fd = nullptr;
    ASSERT_EQ(DAINFO(m->fid, 3, &fd, nullptr), 0);
    int32_t parts0 = 0;
    const int64_t size0 = filesize(fd, &parts0);
    CntlLog log;
    log.real = fd->ops.cntl;
    da_fidops_t ops = *dafidops(m->fid);
    const da_fidops_t *saved = m->fid->ops;
    if (what[0] == 's') {
      log.fail_at = 2;
    } else {
      ops.flush = failing_flush;
      m->fid->ops = &ops;
    }
    g_cntl = &log;
    fd->ops.cntl = logged_cntl;
    EXPECT_EQ(sqpcopyext(m, 80), what[0] == 's' ? log.fail_rc : hs_rc(0x80000229));
    fd->ops.cntl = log.real;
    g_cntl = nullptr;
    m->fid->ops = saved;
    EXPECT_EQ(log.calls.size(), what[0] == 's' ? 3u : 5u);
    int32_t parts = 0;
    EXPECT_EQ(filesize(fd, &parts), size0);
    EXPECT_EQ(parts, parts0);
    EXPECT_EQ(parts, 2);
    EXPECT_EQ(h.rows, 40);
    EXPECT_EQ(vornclose(m), 0);
    int64_t count = 0;
    EXPECT_EQ(rows(name.c_str(), &count).size(), static_cast<size_t>(40 * L));
    EXPECT_EQ(count, 40);
  }
  make("CMP", 4);
  vn_mem_t *m = update("CMP");
  ASSERT_NE(m, nullptr);
  m->fid->hdr->flags |= DA_HF_COMPRESS;
  EXPECT_EQ(sqpcopyext(m, 20), SQP_RC_NOEXTEND);
  m->fid->hdr->flags &= ~DA_HF_COMPRESS;
  EXPECT_EQ(m->fid->hdr->rows, 4);
  EXPECT_EQ(vornclose(m), 0);
}

// Rows written through a member of another encoding go into the member's encoding (UTF-8 "café" becomes
// Latin-1, blank filled); a character Latin-1 lacks fails the write with 0x8000041E and the rows before it
// done, unless the member counts such losses (truncation-warning option), which writes every row.
TEST_F(CopyStream, WrittenRowsAreTranscodedIntoTheMembersEncoding) {
  constexpr int64_t L = dasample::kRowLen;
  const std::string svals[4] = {"caf\xc3\xa9", "plain", "\xe2\x82\xac" "uro", "\xc3\xa0 la"};
  auto fill = [&](std::vector<uint8_t> &buf) {
    buf.assign(4 * L, 0);
    for (int i = 0; i < 4; ++i) {
      dasample::make_row(buf.data() + i * L, i + 1);
      std::memset(buf.data() + i * L + 32, ' ', 20);
      std::memcpy(buf.data() + i * L + 32, svals[i].data(), svals[i].size());
    }
  };
  const std::string latin[4] = {"caf\xe9", "plain", "?uro", "\xe0 la"};
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "losses counted" : "losses refused");
    const char *name = counted ? "LATW" : "LATR";
    make(name, 0, kLatin1);
    vn_mem_t *m = update(name, kUtf8, counted ? 0x1 : 0);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->flags & 0x2, 0);
    std::vector<uint8_t> buf;
    fill(buf);
    int32_t done = -1;
    testing::internal::CaptureStdout();
    const hs_rc_t rc = sqpcopytrans(m, buf.data(), 4, &done);
    const std::string out = testing::internal::GetCapturedStdout();
    if (!counted) {
      EXPECT_EQ(rc, SQP_RC_XMAP);
      EXPECT_EQ(done, 2);
      EXPECT_NE(out.find("QVNLS_ERROR(line 337): Member=" + std::string(name) + " Var=S QVSTAT=0x"), std::string::npos)
          << out;
      EXPECT_EQ(S(buf.data()), latin[0] + std::string(16, ' '));
      // Through a cursor the block fails as a whole and nothing is written.
      fill(buf);
      sqp_copycur_t *cur = nullptr;
      ASSERT_EQ(sqpcopyopen(m, 4 * L, buf.data(), 0, &cur), 0);
      testing::internal::CaptureStdout();
      EXPECT_EQ(sqpcopyflush(cur, 4), SQP_RC_XMAP);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(m->fid->hdr->rows, 0);
      EXPECT_EQ(sqpcopyclose(cur), 0);
      EXPECT_EQ(vornclose(m), 0);
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(m->outmap, 1u);
    EXPECT_EQ(m->outtrunc, 0u);
    // The same rows again through a cursor, then read back in the member's own encoding.
    fill(buf);
    sqp_copycur_t *cur = nullptr;
    ASSERT_EQ(sqpcopyopen(m, 4 * L, buf.data(), 0, &cur), 0);
    ASSERT_EQ(sqpcopyflush(cur, 4), 0);
    EXPECT_EQ(m->outmap, 2u);
    EXPECT_EQ(sqpcopyclose(cur), 0);
    EXPECT_EQ(DAFLUSH(m->fid, 1), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vornclose(m), 0);
    testing::internal::GetCapturedStdout();
    int64_t count = 0;
    const std::vector<uint8_t> got = rows(name, &count);
    ASSERT_EQ(count, 4);
    for (int i = 0; i < 4; ++i) {
      std::string want = latin[i];
      want.resize(20, ' ');
      // The unmappable character is dropped; what takes its place is the converter's.
      if (i == 2) {
        EXPECT_EQ(S(got.data() + i * L).substr(1), want.substr(1));
      } else {
        EXPECT_EQ(S(got.data() + i * L), want) << i;
      }
    }
  }
}

// A value longer in the member's encoding than its column (20 Latin-1 letters "é" are 40 bytes of UTF-8 in
// a 20-byte column) fails the write with 0x8000041C, or with the truncation-warning option is cut at a
// character and counted.
TEST_F(CopyStream, TruncationIsCountedOnlyUnderTheWarningOption) {
  constexpr int64_t L = dasample::kRowLen;
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "refused");
    const char *name = counted ? "UTFW" : "UTFR";
    make(name, 0, kUtf8);
    vn_mem_t *m = update(name, kLatin1, counted ? 0x1 : 0);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->flags & 0x2, 0);
    std::vector<uint8_t> buf(3 * L);
    for (int i = 0; i < 3; ++i) {
      dasample::make_row(buf.data() + i * L, i + 1);
      std::memset(buf.data() + i * L + 32, i == 1 ? 0xE9 : 'x', 20);
    }
    sqp_copycur_t *cur = nullptr;
    ASSERT_EQ(sqpcopyopen(m, 3 * L, buf.data(), 0, &cur), 0);
    testing::internal::CaptureStdout();
    const hs_rc_t rc = sqpcopyflush(cur, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sqpcopyclose(cur), 0);
    if (!counted) {
      EXPECT_EQ(rc, SQP_RC_XTRUNC);
      EXPECT_NE(out.find("QVNLS_ERROR(line 337): Member=UTFR Var=S QVSTAT=0x"), std::string::npos) << out;
      EXPECT_EQ(m->fid->hdr->rows, 0);
      EXPECT_EQ(vornclose(m), 0);
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(m->outtrunc, 1u);
    EXPECT_EQ(m->outmap, 0u);
    EXPECT_EQ(DAFLUSH(m->fid, 1), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vornclose(m), 0);
    const std::string closed = testing::internal::GetCapturedStdout();
    EXPECT_NE(closed.find("Member=UTFW TRUNC=1 times MAP=0 times"), std::string::npos) << closed;
    int64_t count = 0;
    const std::vector<uint8_t> got = rows(name, &count);
    ASSERT_EQ(count, 3);
    std::string cut;
    for (int i = 0; i < 10; ++i) cut += "\xc3\xa9";
    EXPECT_EQ(S(got.data() + L), cut);
    EXPECT_EQ(S(got.data()), std::string(20, 'x'));
  }
}

// Member properties by code, the codes without a value, and column descriptors by number.
TEST_F(CopyStream, PropertiesByCodeAndColumnDescriptors) {
  make("INF", 7);
  vn_mem_t *m = update("INF", 0, 0x1);
  ASSERT_NE(m, nullptr);
  const da_dshdr_t &h = *m->fid->hdr;
  auto i32 = [&](int32_t code) {
    int32_t v = -12345;
    EXPECT_EQ(sqpcopyinfo(m, code, &v), 0) << code;
    return v;
  };
  EXPECT_EQ(i32(0), dasample::kRowLen);
  EXPECT_EQ(i32(3), static_cast<int32_t>(h.org));
  EXPECT_EQ(i32(6), static_cast<int32_t>(h.encnum));
  EXPECT_EQ(i32(9), dasample::kRowLen + 8);
  EXPECT_EQ(i32(10), static_cast<int32_t>(h.blocklen));
  EXPECT_EQ(i32(11), static_cast<int32_t>(h.rowsperblock));
  EXPECT_EQ(i32(12), 0);
  EXPECT_EQ(i32(13), 0x1);
  int64_t rows = 0;
  EXPECT_EQ(sqpcopyinfo(m, 1, &rows), 0);
  EXPECT_EQ(rows, 7);
  uint8_t name[34];
  EXPECT_EQ(sqpcopyinfo(m, 5, name), 0);
  int16_t n = 0;
  std::memcpy(&n, name, 2);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(name) + 2, 32), "INF" + std::string(29, ' '));
  uint8_t codec[34];
  EXPECT_EQ(sqpcopyinfo(m, 7, codec), 0);
  std::memcpy(&n, codec, 2);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(codec) + 2, 32), std::string(32, ' '));
  const da_fid_t *fid = nullptr;
  EXPECT_EQ(sqpcopyinfo(m, 8, &fid), 0);
  EXPECT_EQ(fid, m->fid);
  sqp_attr_t a;
  EXPECT_EQ(sqpcopyinfo(m, 2, &a), 0);
  EXPECT_EQ(std::string(a.memtype, 8), std::string(h.memtype, 8));
  EXPECT_EQ(a.rows, 7);
  EXPECT_EQ(a.ncols, 5);
  EXPECT_EQ(a.rowlen, dasample::kRowLen);
  EXPECT_EQ(a.labellen, h.labellen);
  uint64_t bits = 0;
  std::memcpy(&bits, &a.crdt2, 8);
  if ((h.flags & 0x2) == 0) {
    EXPECT_EQ(bits, 0xFFFFD10000000000ull);
  }
  // Codes without a value leave the record alone.
  for (int32_t code : {14, -1, 99}) {
    int32_t v = 77;
    EXPECT_EQ(sqpcopyinfo(m, code, &v), -1) << code;
    EXPECT_EQ(v, 77);
  }
  da_namestr_t *d = nullptr;
  EXPECT_EQ(sqpcopycol(m, 0, &d), SQP_RC_NOCOL);
  EXPECT_EQ(sqpcopycol(m, 6, &d), SQP_RC_NOCOL);
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(sqpcopycol(m, 5, &d), 0);
  EXPECT_EQ(std::string(d->name, static_cast<size_t>(d->namelen)), "S");
  EXPECT_EQ(d->npos, 32);
  EXPECT_EQ(vornclose(m), 0);
}

// The work domain: nothing without an option table, a failure for the option without a value, its value
// when set.
TEST(CopyWorkDomain, ReadsTheTmpdomainOption) {
  hs_opttab_t *saved = hsopttab();
  hsoptset(nullptr);
  char value[64];
  int32_t len = 5;
  EXPECT_EQ(sqltmpdom(value, &len), 0);
  EXPECT_EQ(len, 0);
  std::vector<uint64_t> block(optblksz() / 8 + 1);
  auto *tab = reinterpret_cast<hs_opttab_t *>(block.data());
  ASSERT_EQ(optlayout(tab), 0);
  ASSERT_EQ(optdefi(tab), 0);
  hsoptset(tab);
  len = 5;
  EXPECT_EQ(sqltmpdom(value, &len), SQP_RC_NOMEM);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(hsoptput(tab, "TMPDOMAIN", "WORKLIB", 7), 0);
  EXPECT_EQ(sqltmpdom(value, &len), 0);
  EXPECT_EQ(std::string(value, static_cast<size_t>(len)), "WORKLIB");
  hsoptset(saved);
}

}  // namespace
