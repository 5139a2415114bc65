// Tables whose files were damaged after they were written: partition files cut short, delete maps whose bits
// and count differ, data files of enciphered-row and concurrent-access tables cut at their end or while they
// are open, enciphered-row tables written across partition files, and a table of damages (cuts, zeroed
// ranges, flipped bits) applied to every layout, each read back: the rows written or a status, never other
// rows. Single header, column, index record and information block fields set to values no writer stores,
// and the metadata records, the string pool and the records that point into it damaged byte by byte, each
// read and appended to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dadelbm.h"
#include "daio.h"
#include "damember.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "dastrpool.h"
#include "dastrpset.h"
#include "daqvcry.h"
#include "datest.h"
#include "hsfile.h"
#include "daviocb.h"

namespace {

constexpr hs_rc_t RC_DAMAGE = hs_rc(0x80000216);
constexpr int32_t kRowLen = 64;  // an 8-byte number and a 56-byte text

// Row r: its number, then a text with runs (so the compressors have something to do) drawn from r.
void fill_row(uint8_t *p, int64_t r) {
  dale_put64(p, static_cast<uint64_t>(r));
  const uint8_t c = static_cast<uint8_t>('A' + r % 26);
  std::memset(p + 8, c, 24);
  std::snprintf(reinterpret_cast<char *>(p + 32), 32, "row %020lld", static_cast<long long>(r));
  std::memset(p + 32 + std::strlen(reinterpret_cast<char *>(p + 32)), ' ',
              32 - std::strlen(reinterpret_cast<char *>(p + 32)));
}
bool row_is(const uint8_t *p, int64_t r) {
  uint8_t want[kRowLen];
  fill_row(want, r);
  return std::memcmp(p, want, kRowLen) == 0;
}

// How a table stores its rows.
struct Layout {
  const char *name;
  int32_t org = 0;
  uint32_t options = 0;
  const char *conv = nullptr;
  int32_t strongtype = 0;
  int64_t partsize = 0;   // bytes asked for at create
  bool blocks = false;    // plain rows in padded blocks
};

constexpr char kAccess[] = "damage test key";

da_openreq_t table_request(const Layout &l, const std::string &name, int mode) {
  da_openreq_t r = datest::request(name.c_str(), mode);
  r.org = l.org;
  if (mode == 1) {
    r.options = l.options;
    r.partsize = l.partsize;
    r.dmrows = 64;
  }
  if (l.conv != nullptr) std::memcpy(r.conv, l.conv, 8);
  r.blockvals[0] = l.strongtype;
  if (l.options & (DA_OPT_ENCRYPT | DA_OPT_STRONG)) {
    r.acclen = static_cast<int32_t>(sizeof kAccess - 1);
    std::memcpy(r.access, kAccess, sizeof kAccess - 1);
    for (int k = 0; k < 64; ++k) r.strongkey[k] = static_cast<uint8_t>(k * 5 + 3);
  }
  return r;
}

// Writes rows 1..n in elements of `per` rows.
hs_rc_t write_rows(da_fid_t *fid, int64_t first, int64_t n, int32_t per = 50) {
  da_iocb_t *cb = nullptr;
  hs_rc_t rc = DAGETIOCB(fid, DA_IOF_ROWPOS, &cb);
  if (rc != 0) return rc;
  std::vector<uint8_t> buf(static_cast<size_t>(per) * kRowLen);
  da_iovec_t el;
  el.buf = buf.data();
  if ((rc = DASETBUF(cb, &el, per * kRowLen)) == 0) {
    for (int64_t r = first; r < first + n && rc == 0;) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(per, first + n - r));
      for (int32_t i = 0; i < k; ++i) fill_row(&buf[static_cast<size_t>(i) * kRowLen], r + i);
      el.count = k;
      el.pos = r;
      rc = DAWRITEV(cb, 1);
      if (rc == 0 && el.count != k) rc = RC_DAMAGE;
      r += k;
    }
  }
  hs_rc_t frc = DAFREEIOCB(cb);
  return rc != 0 ? rc : frc;
}

// What a read of a whole table gave: the rows in order (number -> whether its bytes were right), and the
// status that ended it (518 at the table's end).
struct ReadBack {
  hs_rc_t open = 0, end = 0;
  std::vector<int64_t> rows;
  bool wrong = false;  // a row whose bytes are not those written for its number, or out of order
};

ReadBack read_table(da_lib_t *lib, const Layout &l, const std::string &name, int32_t per = 40) {
  ReadBack out;
  da_openreq_t r = table_request(l, name, 0);
  da_fid_t *fid = nullptr;
  // A warning (an index that needs attention) still opens the table: its rows are read all the same.
  if ((out.open = daropen(lib, &r, nullptr, &fid)) < 0 || fid == nullptr) {
    if (fid != nullptr) darclos(fid);
    return out;
  }
  da_iocb_t *cb = nullptr;
  if ((out.end = DAGETIOCB(fid, DA_IOF_ROWPOS, &cb)) == 0) {
    std::vector<uint8_t> buf(static_cast<size_t>(per) * kRowLen);
    std::vector<int64_t> nums(static_cast<size_t>(per));
    da_iovec_t el;
    el.buf = buf.data();
    el.rownums = nums.data();
    if ((out.end = DASETBUF(cb, &el, per * kRowLen)) == 0) {
      el.pos = 1;
      for (int guard = 0; guard < 100000; ++guard) {
        el.count = 0;
        hs_rc_t rc = DAREADV(cb, 1);
        if (rc != 0) {
          out.end = rc;
          break;
        }
        if (el.count < 1) {
          out.end = cb->laststat != 0 ? cb->laststat : RC_DAMAGE;
          break;
        }
        for (int32_t i = 0; i < el.count; ++i) {
          const int64_t n = nums[static_cast<size_t>(i)];
          if (!row_is(&buf[static_cast<size_t>(i) * kRowLen], n) || (!out.rows.empty() && n <= out.rows.back()))
            out.wrong = true;
          out.rows.push_back(n);
        }
        el.pos = -1;
      }
    }
    DAFREEIOCB(cb);
  }
  darclos(fid);
  return out;
}

// Creates a table of `rows` rows with the layout through the column layer, and deletes `gone` rows.
void make_table(da_lib_t *lib, const Layout &l, const std::string &name, int64_t rows,
                const std::vector<int64_t> &gone = {}) {
  da_openreq_t r = table_request(l, name, 1);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  if (l.blocks) fid->fcb->hdr.flags |= DA_HF_BLKLAYOUT;
  const char *names[] = {"n", "text"};
  da_namestr_t v[2];
  for (int i = 0; i < 2; ++i) {
    v[i].name = names[i];
    v[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
    v[i].type = i == 0 ? DA_VT_NUM : DA_VT_CHAR;
    v[i].nlng = v[i].nlng2 = i == 0 ? 8 : kRowLen - 8;
    v[i].npos = i == 0 ? 0 : 8;
    v[i].nvar0 = i + 1;
  }
  ASSERT_EQ(dadefvars(fid, 2, v), 0);
  ASSERT_EQ(fid->fcb->hdr.rowlen, static_cast<uint32_t>(kRowLen));
  dasetiocbops(fid);
  ASSERT_EQ(write_rows(fid, 1, rows), 0);
  ASSERT_EQ(darclos(fid), 0);
  if (gone.empty()) return;
  r = table_request(l, name, 2);
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  for (int64_t g : gone) ASSERT_EQ(DADELOBS(fid, g), 0) << g;
  ASSERT_EQ(darclos(fid), 0);
}

// The files of a member in the library directory, by name.
std::map<std::string, std::vector<uint8_t>> member_files(const std::string &dir, const std::string &name) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.rfind(name + ".", 0) == 0 && f.find("vorn9") != std::string::npos) out[e.path().string()] = datest::file_bytes(e.path().string());
  }
  return out;
}
void put_files(const std::map<std::string, std::vector<uint8_t>> &files) {
  for (const auto &[path, bytes] : files) {
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    if (!bytes.empty()) {
      EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    }
    fclose(fp);
  }
}
// The data files of a member (component "dpf"), in partition order.
std::vector<std::string> data_files(const std::map<std::string, std::vector<uint8_t>> &files, const std::string &name) {
  std::vector<std::pair<int, std::string>> v;
  for (const auto &[path, bytes] : files) {
    const std::string f = std::filesystem::path(path).filename().string();
    const std::string pre = name + ".dpf.";
    if (f.rfind(pre, 0) != 0) continue;
    // name.dpf.TAG.PARTITION.REVISION.vorn9
    size_t a = f.find('.', pre.size());
    v.emplace_back(std::atoi(f.c_str() + a + 1), path);
  }
  std::sort(v.begin(), v.end());
  std::vector<std::string> out;
  for (auto &p : v) out.push_back(p.second);
  return out;
}
std::string mdf_file(const std::map<std::string, std::vector<uint8_t>> &files, const std::string &name) {
  for (const auto &[path, bytes] : files)
    if (std::filesystem::path(path).filename().string().rfind(name + ".mdf.", 0) == 0) return path;
  return {};
}

void cut(const std::string &path, int64_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); }

// The rows a table of `n` rows shows with `gone` deleted.
std::vector<int64_t> live_rows(int64_t n, const std::vector<int64_t> &gone) {
  std::set<int64_t> g(gone.begin(), gone.end());
  std::vector<int64_t> v;
  for (int64_t r = 1; r <= n; ++r)
    if (!g.count(r)) v.push_back(r);
  return v;
}

// A read is sound when every row it gave is the row written under its number, in order, and it either gave
// them all or ended with a status; `prefix` also lets it end cleanly early (a count lowered after a cut at
// the data file's end, as after a writer that was killed).
::testing::AssertionResult sound(const ReadBack &b, const std::vector<int64_t> &want, bool prefix) {
  if (b.open != 0) return ::testing::AssertionSuccess();
  if (b.wrong) return ::testing::AssertionFailure() << "a row read is not the row written under its number";
  std::set<int64_t> w(want.begin(), want.end());
  for (int64_t r : b.rows)
    if (!w.count(r)) return ::testing::AssertionFailure() << "row " << r << " was deleted or never written";
  const bool error = b.end != 0 && b.end != DA_RC_ENDTAB;
  if (b.rows == want && !error) return ::testing::AssertionSuccess();
  // Rows given before a status, or before a clean end when a prefix is allowed, must be the first rows.
  if (b.rows.size() <= want.size() && std::equal(b.rows.begin(), b.rows.end(), want.begin()) && (error || prefix))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << b.rows.size() << " of " << want.size() << " rows, status 0x" << std::hex
                                       << b.end;
}

class DaDamage : public datest::LibTest {};

// ---- partitioned plain rows: a partition file cut short ------------------------------------------------------

TEST_F(DaDamage, PartitionCutShortBeforeTheLastIsRefused) {
  // 32 rows of 64 bytes per partition: 110 rows in four partition files.
  const Layout l{"part", 0, 0, nullptr, 0, 32 * kRowLen};
  make_table(lib, l, "p", 110);
  auto files = member_files(dir, "p");
  std::vector<std::string> parts = data_files(files, "p");
  ASSERT_EQ(parts.size(), 4u);
  const std::vector<int64_t> all = live_rows(110, {});
  ASSERT_EQ(read_table(lib, l, "p").rows, all);

  struct Case {
    int part;
    int64_t size;
  } cases[] = {{0, 0}, {0, 32 * kRowLen - 1}, {0, 31 * kRowLen}, {0, 16 * kRowLen}, {1, 31 * kRowLen},
               {1, 5 * kRowLen + 7}, {2, 0}, {2, 20 * kRowLen}, {2, 32 * kRowLen - 64 * 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE("partition " + std::to_string(c.part) + " cut to " + std::to_string(c.size));
    put_files(files);
    cut(parts[static_cast<size_t>(c.part)], c.size);
    ReadBack b = read_table(lib, l, "p");
    EXPECT_EQ(b.open, RC_DAMAGE);
    EXPECT_TRUE(sound(b, all, false));
  }
  // The last partition cut (a writer killed in it): the count is lowered to the whole rows there.
  for (int64_t size : {int64_t{0}, int64_t{5} * kRowLen + 3, int64_t{13} * kRowLen}) {
    SCOPED_TRACE("last partition cut to " + std::to_string(size));
    put_files(files);
    cut(parts[3], size);
    ReadBack b = read_table(lib, l, "p");
    ASSERT_EQ(b.open, 0);
    EXPECT_EQ(b.end, DA_RC_ENDTAB);
    EXPECT_FALSE(b.wrong);
    EXPECT_EQ(b.rows, live_rows(96 + size / kRowLen, {}));
  }
  // A partition file gone from the middle: the open fails.
  put_files(files);
  ASSERT_EQ(unlink(parts[1].c_str()), 0);
  EXPECT_NE(read_table(lib, l, "p").open, 0);
  put_files(files);
  EXPECT_EQ(read_table(lib, l, "p").rows, all);
}

// ---- delete maps whose bits and count differ ----------------------------------------------------------

// More bits than the header counts (a writer ended between a delete's bitmap and its header, or between a
// reuse's header and its bitmap): the bits decide; an open takes their count and says so, and an open that
// writes stores it, so that the next open finds them equal. Fewer bits than the count (bits lost, a count
// raised): the deleted rows they marked would come back, and every open refuses the table as damaged.
TEST_F(DaDamage, DeleteMapBitsDifferingFromTheCountDecideTheDeletedRows) {
  const Layout l{"plain"};
  const std::vector<int64_t> gone = {3, 4, 5, 40, 77};
  make_table(lib, l, "d", 120, gone);
  const std::vector<int64_t> live = live_rows(120, gone);
  ASSERT_EQ(read_table(lib, l, "d").rows, live);
  // Where the bitmap of the first segment and the header's deleted-row count lie.
  int64_t bmoff = -1, hdroff = -1;
  {
    da_openreq_t r = table_request(l, "d", 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_NE(fid->fcb->dmap, nullptr);
    da_dmseg_t *seg = dadmfind(fid->fcb->dmap, 1);
    ASSERT_NE(seg, nullptr);
    bmoff = seg->bmoff;
    hdroff = fid->fcb->dsfhead.slot[DA_SLOT_DSHDR];
    ASSERT_EQ(darclos(fid), 0);
  }
  auto files = member_files(dir, "d");
  const std::string mdf = mdf_file(files, "d");
  const std::vector<uint8_t> &m = files[mdf];
  ASSERT_EQ(dale_get64(&m[static_cast<size_t>(hdroff + 16)]), gone.size());  // the count, where it is written
  ASSERT_EQ(m[static_cast<size_t>(bmoff + 3)], 0x38);  // rows 3, 4, 5: the top bits of the first little-endian word
  struct Case {
    const char *what;
    int64_t off;
    uint8_t xorbits;
    std::vector<int64_t> deleted;  // the rows the bits then mark
    bool refused;                  // fewer bits than the count
  } cases[] = {{"a deleted row's bit cleared", bmoff + 3, 0x08, {3, 4, 40, 77}, true},
               {"a live row's bit set", bmoff + 3, 0x80, {1, 3, 4, 5, 40, 77}, false},
               {"bits of a later word set", bmoff + 4, 0x01, {3, 4, 5, 40, 64, 77}, false},
               {"the count lowered", hdroff + 16, 0x01, gone, false},
               {"the count raised", hdroff + 16, 0x08, gone, true},
               {"the count cleared", hdroff + 16, 0x05, gone, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = files;
    bad[mdf][static_cast<size_t>(c.off)] ^= c.xorbits;
    put_files(bad);
    const std::vector<int64_t> want = live_rows(120, c.deleted);
    testing::internal::CaptureStdout();
    ReadBack b = read_table(lib, l, "d");
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.refused) {
      EXPECT_EQ(b.open, RC_DAMAGE);
      EXPECT_TRUE(b.rows.empty());
      EXPECT_NE(out.find("dadmload: Delete map of d marks " + std::to_string(c.deleted.size()) +
                         " rows, its header counts " + std::to_string(dale_get64(&bad[mdf][size_t(hdroff + 16)])) +
                         " deleted rows; the table is refused as damaged"),
                std::string::npos)
          << out;
      da_openreq_t r = table_request(l, "d", 2);
      da_fid_t *fid = nullptr;
      EXPECT_EQ(daropen(lib, &r, nullptr, &fid), RC_DAMAGE);
      EXPECT_EQ(datest::file_bytes(mdf), bad[mdf]);
      continue;
    }
    EXPECT_EQ(b.open, 0);
    EXPECT_EQ(b.rows, want);
    EXPECT_FALSE(b.wrong);
    EXPECT_NE(out.find("dadmload: Delete map of d marks " + std::to_string(c.deleted.size()) + " rows"),
              std::string::npos)
        << out;
    // An input open leaves the file as it is; an update open writes the count the bits give.
    EXPECT_EQ(datest::file_bytes(mdf), bad[mdf]);
    {
      da_openreq_t r = table_request(l, "d", 2);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      EXPECT_EQ(fid->fcb->hdr.deleted, static_cast<int64_t>(c.deleted.size()));
      ASSERT_EQ(darclos(fid), 0);
    }
    EXPECT_EQ(dale_get64(&datest::file_bytes(mdf)[static_cast<size_t>(hdroff + 16)]), c.deleted.size());
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_table(lib, l, "d").rows, want);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("dadmload"), std::string::npos);
  }
  // Rows counted deleted in a table without a map.
  make_table(lib, l, "n", 50);
  auto nfiles = member_files(dir, "n");
  const std::string nmdf = mdf_file(nfiles, "n");
  {
    da_openreq_t r = table_request(l, "n", 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    hdroff = fid->fcb->dsfhead.slot[DA_SLOT_DSHDR];
    ASSERT_EQ(fid->fcb->dsfhead.slot[DA_SLOT_DELMAP], -1);
    ASSERT_EQ(darclos(fid), 0);
  }
  nfiles[nmdf][static_cast<size_t>(hdroff + 16)] = 2;
  put_files(nfiles);
  EXPECT_EQ(read_table(lib, l, "n").open, RC_DAMAGE);
  put_files(files);
  EXPECT_EQ(read_table(lib, l, "d").rows, live);
}

// A writer killed between a delete's bitmap and its header: the next open reads the table with the row
// deleted (the bits say so) and the count that goes with it, and an update open writes that count, for a
// delete into a segment that has a bitmap and for one that makes the segment's bitmap, in a plain table and
// in one several processes write at once.
struct KillAtHeaderWrite {
  static inline hs_localops_t saved;
  static int64_t pwrite(int fd, const void *b, uint32_t n, int64_t off) {
    if (n == static_cast<uint32_t>(DA_DSHDR_LEN)) _exit(7);
    return saved.pwrite(fd, b, n, off);
  }
};

TEST_F(DaDamage, AWriterKilledBetweenADeletesBitmapAndItsHeaderLeavesTheRowDeleted) {
  const Layout layouts[] = {{"plain"}, {"concurrent access", 1}};
  for (int t = 0; t < 4; ++t) {
    const Layout &l = layouts[t / 2];
    const int64_t row = t % 2 == 0 ? 50 : 300;
    SCOPED_TRACE(std::string(l.name) + ", row " + std::to_string(row));
    const std::string name = "k" + std::to_string(t);
    const std::vector<int64_t> gone = {3, 4, 5, 40};
    make_table(lib, l, name, 400, gone);
    const pid_t pid = fork();
    if (pid == 0) {
      da_openreq_t r = table_request(l, name, 2);
      da_fid_t *fid = nullptr;
      if (daropen(lib, &r, nullptr, &fid) != 0) _exit(1);
      KillAtHeaderWrite::saved = hslocalops;
      hslocalops.pwrite = KillAtHeaderWrite::pwrite;
      DADELOBS(fid, row);
      _exit(2);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 7);
    std::vector<int64_t> now = gone;
    now.push_back(row);
    const std::vector<int64_t> want = live_rows(400, now);
    // The open settles the count once; the reads after it (each under the lock in a table several processes
    // write) find the map as the open left it.
    testing::internal::CaptureStdout();
    ReadBack b = read_table(lib, l, name);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.open, 0);
    EXPECT_EQ(b.rows, want);
    size_t logged = 0;
    for (size_t at = out.find("dadmload: Delete map"); at != std::string::npos; at = out.find("dadmload: Delete map", at + 1))
      ++logged;
    EXPECT_EQ(logged, 1u) << out;
    da_openreq_t r = table_request(l, name, 2);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    EXPECT_EQ(fid->fcb->hdr.deleted, 5);
    ASSERT_EQ(DADELOBS(fid, 7), 0);
    ASSERT_EQ(darclos(fid), 0);
    now.push_back(7);
    testing::internal::CaptureStdout();
    b = read_table(lib, l, name);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("dadmload"), std::string::npos);
    EXPECT_EQ(b.rows, live_rows(400, now));
  }
}

// A writer that reuses deleted rows, killed before each of its writes in turn until it completes: the count
// reaches the file before the bits are cleared, so after every death an input open reads the table (never
// refused as damaged), each reused row either still deleted or with the bytes written for it, and the other
// deleted rows deleted.
struct KillAtReuseWrite {
  static inline hs_localops_t saved;
  static inline int64_t left = 0;
  static int64_t pwrite(int fd, const void *b, uint32_t n, int64_t off) {
    if (--left == 0) _exit(7);
    return saved.pwrite(fd, b, n, off);
  }
};

TEST_F(DaDamage, AWriterKilledWhileItReusesDeletedRowsLeavesThemDeletedOrWritten) {
  const Layout l{"plain"};
  const std::vector<int64_t> gone = {3, 4, 5, 40, 77};
  bool completed = false;
  for (int64_t n = 1; n < 200 && !completed; ++n) {
    SCOPED_TRACE("killed before write " + std::to_string(n));
    const std::string name = "r" + std::to_string(n);
    make_table(lib, l, name, 120, gone);
    {
      da_openreq_t r = table_request(l, name, 2);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      fid->fcb->hdr.flags |= DA_HF_REUSEDEL;
      fid->fcb->dirty |= DA_DIRTY_DSHDR;
      ASSERT_EQ(darclos(fid), 0);
    }
    const pid_t pid = fork();
    if (pid == 0) {
      da_openreq_t r = table_request(l, name, 2);
      da_fid_t *fid = nullptr;
      if (daropen(lib, &r, nullptr, &fid) != 0) _exit(1);
      da_iocb_t *cb = nullptr;
      if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0) _exit(2);
      std::vector<uint8_t> buf(3 * kRowLen);
      da_iovec_t el;
      el.buf = buf.data();
      if (DASETBUF(cb, &el, 3 * kRowLen) != 0 || DASETLOC(cb, 121) != 0 || cb->currow != 3) _exit(3);
      for (int i = 0; i < 3; ++i) fill_row(&buf[size_t(i) * kRowLen], 3 + i);
      el.count = 3;
      el.pos = -1;
      KillAtReuseWrite::saved = hslocalops;
      KillAtReuseWrite::left = n;
      hslocalops.pwrite = KillAtReuseWrite::pwrite;
      if (DAWRITEV(cb, 1) != 0) _exit(4);
      if (DAFREEIOCB(cb) != 0 || darclos(fid) != 0) _exit(5);
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_TRUE(WEXITSTATUS(st) == 7 || WEXITSTATUS(st) == 0) << WEXITSTATUS(st);
    completed = WEXITSTATUS(st) == 0;
    ReadBack b = read_table(lib, l, name);
    ASSERT_EQ(b.open, 0);
    EXPECT_FALSE(b.wrong);
    const std::set<int64_t> rows(b.rows.begin(), b.rows.end());
    for (int64_t r = 1; r <= 120; ++r) {
      const bool deleted = r == 40 || r == 77;
      const bool reused = r >= 3 && r <= 5;
      if (deleted) {
        EXPECT_EQ(rows.count(r), 0u) << r;
      } else if (!reused || completed) {
        EXPECT_EQ(rows.count(r), 1u) << r;
      }
    }
  }
  EXPECT_TRUE(completed);
}

// ---- enciphered-row and concurrent-access tables cut short ------------------------------------------------

TEST_F(DaDamage, RowByRowTablesCutShortEndWithAStatusOrALoweredCount) {
  for (int32_t org : {1, 2}) {
    SCOPED_TRACE("organisation " + std::to_string(org));
    const Layout l{org == 1 ? "acl" : "crp", org};
    const std::string name = org == 1 ? "a" : "c";
    make_table(lib, l, name, 100);
    auto files = member_files(dir, name);
    std::vector<std::string> parts = data_files(files, name);
    ASSERT_EQ(parts.size(), 1u);
    const int64_t stored = static_cast<int64_t>(files[parts[0]].size()) / 100;
    ASSERT_EQ(stored, (kRowLen + 5) / 3 * 4);
    // Cut at the end: the count is lowered to the whole rows left, and those read back.
    for (int64_t keep : {int64_t{0}, int64_t{1}, int64_t{37}, int64_t{99}}) {
      put_files(files);
      cut(parts[0], keep * stored + stored / 2);
      da_openreq_t r = table_request(l, name, 0);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      EXPECT_EQ(fid->fcb->hdr.rows, keep);  // the count no longer promises rows the file lacks
      ASSERT_EQ(darclos(fid), 0);
      ReadBack b = read_table(lib, l, name);
      ASSERT_EQ(b.open, 0) << keep;
      EXPECT_EQ(b.end, DA_RC_ENDTAB) << keep;
      EXPECT_FALSE(b.wrong);
      EXPECT_EQ(b.rows, live_rows(keep, {})) << keep;
    }
    // Cut while a reader has the table open: the read that reaches the missing rows ends with a status.
    put_files(files);
    da_openreq_t r = table_request(l, name, 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    cut(parts[0], 60 * stored);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(50 * kRowLen);
    std::vector<int64_t> nums(50);
    da_iovec_t el;
    el.buf = buf.data();
    el.rownums = nums.data();
    ASSERT_EQ(DASETBUF(cb, &el, 50 * kRowLen), 0);
    ASSERT_EQ(DAREADV(cb, 1), 0);
    ASSERT_EQ(el.count, 50);
    for (int32_t i = 0; i < el.count; ++i) EXPECT_TRUE(row_is(&buf[static_cast<size_t>(i) * kRowLen], 1 + i));
    EXPECT_NE(DAREADV(cb, 1), 0);  // rows 51 .. 100: the file ends at row 60
    ASSERT_EQ(DASETLOC(cb, 70), 0);
    EXPECT_NE(DAREADV(cb, 1), 0);
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    EXPECT_EQ(darclos(fid), 0);
    put_files(files);
    EXPECT_EQ(read_table(lib, l, name).rows, live_rows(100, {}));
  }
}

// ---- enciphered rows in partition files ---------------------------------------------------------------

TEST_F(DaDamage, EncipheredRowsFollowThePartitionSize) {
  const int64_t stored = (kRowLen + 5) / 3 * 4;  // 88 bytes a row
  const Layout l{"crp parts", 2, 0, nullptr, 0, 100 * stored};
  make_table(lib, l, "e", 900);
  auto files = member_files(dir, "e");
  std::vector<std::string> parts = data_files(files, "e");
  da_openreq_t r = table_request(l, "e", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  const int64_t rpp = fid->fcb->hdr.rowsperpart;
  EXPECT_EQ(rpp, 96);  // 100 rows fit, rounded down to 32
  EXPECT_EQ(fid->fcb->hdr.partsize, rpp * stored);
  ASSERT_EQ(darclos(fid), 0);
  ASSERT_EQ(parts.size(), static_cast<size_t>((900 + rpp - 1) / rpp));
  for (size_t i = 0; i < parts.size(); ++i) {
    const int64_t rows = std::min<int64_t>(rpp, 900 - static_cast<int64_t>(i) * rpp);
    EXPECT_EQ(static_cast<int64_t>(files[parts[i]].size()), rows * stored) << parts[i];
  }
  ReadBack b = read_table(lib, l, "e", 70);
  EXPECT_EQ(b.end, DA_RC_ENDTAB);
  EXPECT_FALSE(b.wrong);
  EXPECT_EQ(b.rows, live_rows(900, {}));
  // Appended to by a later writer: the last partition fills and the next one starts at its rows.
  r = table_request(l, "e", 2);
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(write_rows(fid, 901, 100, 33), 0);
  ASSERT_EQ(darclos(fid), 0);
  files = member_files(dir, "e");
  parts = data_files(files, "e");
  ASSERT_EQ(parts.size(), static_cast<size_t>((1000 + rpp - 1) / rpp));
  EXPECT_EQ(static_cast<int64_t>(files[parts[9]].size()), rpp * stored);
  b = read_table(lib, l, "e", 64);
  EXPECT_FALSE(b.wrong);
  EXPECT_EQ(b.rows, live_rows(1000, {}));
  // An earlier partition cut short refuses the open, as for plain rows.
  cut(parts[3], 50 * stored);
  EXPECT_EQ(read_table(lib, l, "e").open, RC_DAMAGE);
}

// ---- variable blocks: directories and vectors that lost or confused blocks ---------------------------------

TEST_F(DaDamage, VariableBlockDirectoryAndVectorDamageIsRefused) {
  for (const Layout &l : {Layout{"raw blocks", 3}, Layout{"RLC2", 0, DA_OPT_COMPRESS, "VORNRLC2"}}) {
    SCOPED_TRACE(l.name);
    const std::string name = l.conv != nullptr ? "vc" : "vr";
    make_table(lib, l, name, 5000);
    const std::vector<int64_t> all = live_rows(5000, {});
    // Where the root directory, the vectors and the entries of blocks 0 and 1 lie.
    int64_t root = 0, vec0 = 0, lens = 0, width = 0, entries = 0;
    {
      da_openreq_t r = table_request(l, name, 0);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      da_vbcb_t *vb = fid->fcb->vbcb;
      ASSERT_NE(vb, nullptr);
      ASSERT_EQ(vb->head.levels, 1u);
      root = vb->head.root;
      entries = vb->head.entries;
      ASSERT_GT(5000 / vb->R, entries);  // more than one vector
      da_vbloc_t loc;
      bool piece = false, comp = false;
      ASSERT_EQ(davbloc(vb, 0, &vb->vec, &loc, &piece, &comp), 0);
      EXPECT_EQ(comp, l.conv != nullptr);
      vec0 = vb->vec.off;
      width = vb->head.width32 ? 4 : 2;
      lens = vec0 + 8 * entries + 4 * ((entries + 31) / 32);
      ASSERT_EQ(darclos(fid), 0);
    }
    auto files = member_files(dir, name);
    const std::string mdf = mdf_file(files, name);
    ASSERT_EQ(dale_get32(&files[mdf][static_cast<size_t>(root + 4)]), 2u);
    ASSERT_EQ(read_table(lib, l, name).rows, all);

    struct Case {
      const char *what;
      std::function<void(std::vector<uint8_t> &)> damage;
    } cases[] = {
        {"directory without entries", [&](std::vector<uint8_t> &m) { dale_put32(&m[size_t(root + 4)], 0); }},
        {"directory without its last vector", [&](std::vector<uint8_t> &m) { dale_put32(&m[size_t(root + 4)], 1); }},
        {"directory entries swapped",
         [&](std::vector<uint8_t> &m) {
           for (int k = 0; k < 8; ++k) std::swap(m[size_t(root + 8 + k)], m[size_t(root + 16 + k)]);
         }},
        {"directory entry naming the other vector",
         [&](std::vector<uint8_t> &m) { std::memcpy(&m[size_t(root + 8)], &m[size_t(root + 16)], 8); }},
        {"block 1 entry naming block 0",
         [&](std::vector<uint8_t> &m) {
           std::memcpy(&m[size_t(vec0 + 8)], &m[size_t(vec0)], 8);
           std::memcpy(&m[size_t(lens + width)], &m[size_t(lens)], size_t(width));
         }},
        {"block 2 entry inside block 1",
         [&](std::vector<uint8_t> &m) { dale_put64(&m[size_t(vec0 + 16)], dale_get64(&m[size_t(vec0 + 8)]) + 64); }},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      auto bad = files;
      c.damage(bad[mdf]);
      put_files(bad);
      ReadBack b = read_table(lib, l, name);
      EXPECT_TRUE(b.open != 0 || (b.end != 0 && b.end != DA_RC_ENDTAB)) << b.rows.size() << " rows, status 0";
      EXPECT_TRUE(sound(b, all, false));
    }
    put_files(files);
    EXPECT_EQ(read_table(lib, l, name).rows, all);
  }
}

// ---- metadata fields that count or place what the open reads ------------------------------------------

// A table with an index: its index count, its column directory's offset and its index component's recorded
// size set to values far beyond the file. The count ends at the end of the index records' chain, the offset
// is a short read, the size is a component that needs attention; none of them sizes an allocation or
// overflows.
TEST_F(DaDamage, IndexCountColumnOffsetAndComponentSizeNearTheLargestValues) {
  const Layout l{"plain"};
  make_table(lib, l, "x", 100);
  int64_t nidxat = -1, colsat = -1, sizeat = -1;
  {
    da_openreq_t r = table_request(l, "x", 4);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    const int32_t col[1] = {1};
    ASSERT_EQ(dacridx(fid, "ix", 2, DA_IXF_IDX, 1, col), 0);
    ASSERT_EQ(darclos(fid), 0);
    r = table_request(l, "x", 0);
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_fcb_t *f = fid->fcb;
    ASSERT_EQ(f->hdr.nidx, 1u);
    nidxat = f->dsfhead.slot[DA_SLOT_DSHDR] + 76;
    colsat = f->diroff + 24 + 8 * DA_SLOT_COLS;
    ASSERT_NE(f->icbhead, nullptr);
    sizeat = f->icbhead->comp[DA_IXC_IDX].sizeoff;
    ASSERT_EQ(darclos(fid), 0);
  }
  auto files = member_files(dir, "x");
  const std::string mdf = mdf_file(files, "x");
  ASSERT_EQ(dale_get32(&files[mdf][size_t(nidxat)]), 1u);
  ASSERT_GT(dale_get64(&files[mdf][size_t(colsat)]), 0u);
  const struct {
    const char *what;
    int64_t at;
    int width;
    uint64_t value;
    hs_rc_t open;
  } cases[] = {
      {"index count 2^32 - 1", nidxat, 4, 0xffffffffu, RC_DAMAGE},
      {"index count 2^31", nidxat, 4, 0x80000000u, RC_DAMAGE},
      {"column directory at the largest offset", colsat, 8, uint64_t(INT64_MAX), DA_RC_SHORTREAD},
      {"index component of the largest size", sizeat, 8, uint64_t(INT64_MAX), DA_RC_IDXCHECK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = files;
    if (c.width == 4) dale_put32(&bad[mdf][size_t(c.at)], uint32_t(c.value));
    else dale_put64(&bad[mdf][size_t(c.at)], c.value);
    put_files(bad);
    da_openreq_t r = table_request(l, "x", 0);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), c.open);
    if (c.open == DA_RC_IDXCHECK && fid != nullptr) {
      ASSERT_NE(fid->fcb->icbhead, nullptr);
      EXPECT_NE(fid->fcb->icbhead->check & DA_ICBK_ATTN, 0u);
    }
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
  }
  put_files(files);
  EXPECT_EQ(read_table(lib, l, "x").rows, live_rows(100, {}));
}

// ---- a row count below zero ----------------------------------------------------------------------------------

// No writer stores a negative row count. Taken as it is, the next append of an enciphered-row or
// concurrent-access table wrote its rows before the data file's start, and the cursors of blocks overflowed
// their arithmetic or sized a copy by it: every layout refuses the open.
TEST_F(DaDamage, NegativeRowCountsAreRefused) {
  const Layout layouts[] = {
      {"plain"}, {"block", 0, 0, nullptr, 0, 0, true}, {"RLC2", 0, DA_OPT_COMPRESS, "VORNRLC2"},
      {"raw variable blocks", 3}, {"enciphered rows", 2}, {"concurrent access", 1},
  };
  int t = 0;
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string name = "n" + std::to_string(t++);
    make_table(lib, l, name, 300);
    if (HasFatalFailure()) return;
    int64_t countat = -1;
    {
      da_openreq_t r = table_request(l, name, 0);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      countat = fid->fcb->dsfhead.slot[DA_SLOT_DSHDR] + 8;
      ASSERT_EQ(darclos(fid), 0);
    }
    const auto files = member_files(dir, name);
    const std::string mdf = mdf_file(files, name);
    ASSERT_EQ(dale_get64(&files.at(mdf)[size_t(countat)]), 300u);
    for (int64_t rows : {int64_t{-5}, int64_t{-1}, INT64_MIN}) {
      SCOPED_TRACE(rows);
      auto bad = files;
      dale_put64(&bad[mdf][size_t(countat)], static_cast<uint64_t>(rows));
      put_files(bad);
      for (int mode : {0, 2, 3}) {
        da_openreq_t r = table_request(l, name, mode);
        da_fid_t *fid = nullptr;
        EXPECT_EQ(daropen(lib, &r, nullptr, &fid), RC_DAMAGE) << "mode " << mode;
        if (fid != nullptr) {
          EXPECT_EQ(darclos(fid), 0);
        }
      }
    }
    put_files(files);
    EXPECT_EQ(read_table(lib, l, name).rows, live_rows(300, {}));
  }
}

// ---- an organisation of rows under a block converter -----------------------------------------------------

// Tables whose blocks go through a converter (compressed, enciphered) are stored in organisation 3 or 4. A
// header that says organisation 0 or 2 beside the converter's flags was damaged: taken as it is, the plain or
// enciphered-row cursor handed out the converted bytes as rows, and an append wrote its rows past the
// converter, an enciphered table's in the clear. The open refuses it in every mode.
TEST_F(DaDamage, ARowOrganisationBesideABlockConverterIsRefused) {
  const Layout layouts[] = {{"RLC2", 0, DA_OPT_COMPRESS, "VORNRLC2"}, {"VORNCRYP", 0, DA_OPT_ENCRYPT, "VORNCRYP"}};
  int t = 0;
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string name = "o" + std::to_string(t++);
    make_table(lib, l, name, 300, {5});  // a deleted row: every reader then numbers its rows
    if (HasFatalFailure()) return;
    int64_t orgat = -1;
    {
      da_openreq_t r = table_request(l, name, 0);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      ASSERT_NE(fid->fcb->hdr.flags & DA_HF_BLOCKS, 0u);
      orgat = fid->fcb->dsfhead.slot[DA_SLOT_DSHDR] + 96;
      ASSERT_EQ(darclos(fid), 0);
    }
    const auto files = member_files(dir, name);
    const std::string mdf = mdf_file(files, name);
    const uint32_t org = dale_get32(&files.at(mdf)[size_t(orgat)]);
    ASSERT_TRUE(org == 3 || org == 4) << org;
    for (uint32_t bad_org : {0u, 2u}) {
      SCOPED_TRACE(bad_org);
      auto bad = files;
      dale_put32(&bad[mdf][size_t(orgat)], bad_org);
      put_files(bad);
      for (int mode : {0, 2}) {
        da_openreq_t r = table_request(l, name, mode);
        da_fid_t *fid = nullptr;
        EXPECT_EQ(daropen(lib, &r, nullptr, &fid), RC_DAMAGE) << "mode " << mode;
        if (fid != nullptr) {
          if (mode == 2) (void)write_rows(fid, fid->fcb->hdr.rows + 1, 10);
          EXPECT_EQ(darclos(fid), 0);
        }
      }
      // Nothing was written in the clear beside the converted blocks.
      for (const std::string &part : data_files(member_files(dir, name), name)) {
        const std::vector<uint8_t> bytes = datest::file_bytes(part);
        const std::string text(bytes.begin(), bytes.end());
        if (l.options & DA_OPT_ENCRYPT) {
          EXPECT_EQ(text.find("row 0000"), std::string::npos) << part;
        }
      }
    }
    put_files(files);
    EXPECT_EQ(read_table(lib, l, name).rows, live_rows(300, {5}));
  }
}

// ---- every layout under a table of damages ------------------------------------------------------------------

struct Damage {
  std::string what;
  std::string path;
  enum { CUT, ZERO, FLIP } kind;
  int64_t at = 0, len = 0;  // CUT: new size; ZERO: range; FLIP: byte (bit at % 8)
  bool prefix = false;      // the damage may leave a table that reads cleanly up to an earlier row
  bool data = false;        // in a data file
  bool delmap = false;      // in the delete map, whose bits decide which rows are deleted
};

// Where the structures of a table's metadata file begin: its own file information block, the directory
// record and every record it names, the delete map's pages and bitmaps, the block directory and vectors.
// `delmap` gets the byte ranges of the delete map: its header, pages and bitmaps.
std::vector<int64_t> structures(da_lib_t *lib, const Layout &l, const std::string &name,
                                std::vector<std::pair<int64_t, int64_t>> *delmap) {
  std::vector<int64_t> at = {0};
  da_openreq_t r = table_request(l, name, 0);
  da_fid_t *fid = nullptr;
  EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  if (fid == nullptr) return at;
  da_fcb_t *f = fid->fcb;
  at.push_back(f->diroff);
  for (int i = 0; i < 13; ++i)
    if (f->dsfhead.slot[i] > 0) at.push_back(f->dsfhead.slot[i]);
  if (f->dmap != nullptr) {
    const int64_t page = static_cast<int64_t>(dale_get64(f->dmap->header + DMH_FIRST));
    at.push_back(page);
    delmap->emplace_back(f->dsfhead.slot[DA_SLOT_DELMAP], DM_HDRLEN);
    delmap->emplace_back(page, DM_PAGELEN);
    for (int64_t g = 1; g <= f->hdr.rows; g += f->hdr.dmrows)
      if (da_dmseg_t *seg = dadmfind(f->dmap, g); seg != nullptr) {
        at.push_back(seg->bmoff);
        delmap->emplace_back(seg->bmoff, f->dmap->bmsize);
      }
  }
  if (da_vbcb_t *vb = f->vbcb; vb != nullptr) {
    at.push_back(vb->head.root);
    da_vbloc_t loc;
    bool piece = false, comp = false;
    if (davbloc(vb, 0, &vb->vec, &loc, &piece, &comp) == 0) at.push_back(vb->vec.off);
  }
  EXPECT_EQ(darclos(fid), 0);
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

TEST_F(DaDamage, EveryLayoutReadsTheRowsWrittenOrAStatus) {
  const int64_t stored = (kRowLen + 5) / 3 * 4;
  const Layout layouts[] = {
      {"plain"},
      {"partitioned plain", 0, 0, nullptr, 0, 200 * kRowLen},
      {"block", 0, 0, nullptr, 0, 0, true},
      {"RLC2", 0, DA_OPT_COMPRESS, "VORNRLC2"},
      {"LZW", 0, DA_OPT_COMPRESS, "VORNLZWC"},
      {"raw variable blocks", 3},
      {"VORNCRYP", 0, DA_OPT_ENCRYPT, "VORNCRYP"},
      {"STRONGEN", 0, DA_OPT_STRONG, "STRONGEN", DA_CRY_AES},
      {"enciphered rows", 2},
      {"partitioned enciphered rows", 2, 0, nullptr, 0, 200 * stored},
      {"concurrent access", 1},
  };
  const int64_t rows = 600;
  const std::vector<int64_t> gone = {2, 3, 4, 64, 65, 130, 300, 301, 599};
  int tables = 0, cases = 0;
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string name = "t" + std::to_string(tables++);
    // Every open of an enciphered table derives its key (a deliberately slow step): fewer cases there.
    const bool keyed = (l.options & (DA_OPT_ENCRYPT | DA_OPT_STRONG)) != 0;
    make_table(lib, l, name, rows, gone);
    if (HasFatalFailure()) return;
    const std::vector<int64_t> want = live_rows(rows, gone);
    ReadBack clean = read_table(lib, l, name);
    ASSERT_EQ(clean.open, 0);
    ASSERT_EQ(clean.rows, want);
    std::vector<std::pair<int64_t, int64_t>> delmap;
    const std::vector<int64_t> starts = structures(lib, l, name, &delmap);
    auto in_delmap = [&](int64_t a, int64_t n) {
      for (const auto &[off, len] : delmap)
        if (a < off + len && a + n > off) return true;
      return false;
    };
    int64_t countat = -1;
    {
      da_openreq_t r = table_request(l, name, 0);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      countat = fid->fcb->dsfhead.slot[DA_SLOT_DSHDR] + 8;  // the row count in the data set header
      ASSERT_EQ(darclos(fid), 0);
    }
    const auto files = member_files(dir, name);
    const std::vector<std::string> parts = data_files(files, name);
    const std::string mdf = mdf_file(files, name);
    ASSERT_FALSE(parts.empty());
    ASSERT_FALSE(mdf.empty());

    // The table of damages. Every file is cut at several sizes (a cut of the last data partition may read
    // as a table whose writer was killed: fewer rows, no status). In the metadata file, bits are flipped and
    // 16-byte ranges zeroed at the start of every structure; damage to the row count may lower it. The
    // enciphered blocks of the keyed layouts get bit flips (their authentication tags refuse them).
    std::vector<Damage> damages;
    for (const auto &[path, bytes] : files) {
      const int64_t S = static_cast<int64_t>(bytes.size());
      const bool data = path != mdf;
      const std::string f = std::filesystem::path(path).filename().string();
      for (int64_t c : {int64_t{0}, int64_t{1}, S / 3, S / 2, S - kRowLen - 1, S - 1}) {
        if (c < 0 || c >= S) continue;
        damages.push_back({f + " cut to " + std::to_string(c), path, Damage::CUT, c, 0, path == parts.back(), data});
      }
      if (data && keyed) {
        for (int64_t a = 5; a < S; a += std::max<int64_t>(S / 8, 1))
          damages.push_back({f + " bit flipped at " + std::to_string(a), path, Damage::FLIP, a, 0, false, true});
      }
    }
    const int64_t MS = static_cast<int64_t>(files.at(mdf).size());
    for (int64_t p : starts) {
      const std::string where = " of the structure at " + std::to_string(p);
      for (int64_t k = 0; k < 64 && p + k < MS; k += keyed ? 21 : 5) {
        const int64_t a = p + k;
        // The row count is the one field nothing else repeats: raised a little, a block table shows the
        // zeroed rows of its last block. Its damage is tried by the zeroed ranges only (a count lowered).
        if (a >= countat && a < countat + 8) continue;
        damages.push_back({"bit " + std::to_string(a % 8) + " of byte " + std::to_string(k) + where, mdf,
                           Damage::FLIP, a, 0, false, false, in_delmap(a, 1)});
      }
      for (int64_t k = 0; k < (keyed ? 16 : 48) && p + k < MS; k += 16) {
        const int64_t a = p + k, n = std::min<int64_t>(16, MS - a);
        damages.push_back({"bytes " + std::to_string(k) + ".." + std::to_string(k + n - 1) + " zeroed" + where, mdf,
                           Damage::ZERO, a, n, a < countat + 8 && a + n > countat, false, in_delmap(a, n)});
      }
    }
    for (const Damage &d : damages) {
      auto bad = files;
      std::vector<uint8_t> &b = bad[d.path];
      if (d.kind == Damage::CUT) b.resize(static_cast<size_t>(d.at));
      if (d.kind == Damage::ZERO) std::memset(&b[static_cast<size_t>(d.at)], 0, static_cast<size_t>(d.len));
      if (d.kind == Damage::FLIP) b[static_cast<size_t>(d.at)] ^= static_cast<uint8_t>(1u << (d.at % 8));
      put_files(bad);
      ++cases;
      ReadBack back = read_table(lib, l, name);
      // A damaged delete map may mark other rows deleted; the rows it leaves are still the rows written.
      if (d.delmap) EXPECT_FALSE(back.open == 0 && back.wrong) << d.what;
      else EXPECT_TRUE(sound(back, want, d.prefix)) << d.what;
    }
    put_files(files);
    EXPECT_EQ(read_table(lib, l, name).rows, want);
  }
  std::printf("%d damages over %d layouts\n", cases, tables);
}

}  // namespace

// A writer killed at any one of its writes (an append, deletes into segments with and without a bitmap, and
// several deletes, each with the open and the close) leaves a table that opens and reads every row it held
// before, the appended rows as a prefix, no deleted row back and no other rows, in every layout.
namespace {
struct KillAtWrite {
  static inline hs_localops_t saved;
  static inline int64_t n = 0, at = -1;
  static int64_t pwrite(int fd, const void *b, uint32_t c, int64_t off) {
    if (++n == at) _exit(7);
    return saved.pwrite(fd, b, c, off);
  }
};
}  // namespace

TEST_F(DaDamage, AWriterKilledAtAnyWriteLeavesTheRowsOfBeforeOrAfter) {
  const Layout layouts[] = {
      {"plain"},
      {"partitioned plain", 0, 0, nullptr, 0, 200 * kRowLen},
      {"block", 0, 0, nullptr, 0, 0, true},
      {"RLC2", 0, DA_OPT_COMPRESS, "VORNRLC2"},
      {"raw variable blocks", 3},
      {"enciphered rows", 2},
      {"concurrent access", 1},
  };
  const int64_t rows = 600, appended = 130;
  const std::vector<int64_t> gone = {2, 3, 4, 64, 65, 130, 300, 301, 599};
  const std::set<int64_t> wasgone(gone.begin(), gone.end());
  const std::vector<int64_t> before = live_rows(rows, gone);
  struct Op {
    const char *what;
    bool append;
    std::vector<int64_t> deletes;
  } ops[] = {{"an append", true, {}},
             {"a delete in a segment with a bitmap", false, {50}},
             {"a delete that makes its segment's bitmap", false, {450}},
             {"deletes in three segments", false, {10, 11, 12, 200, 500}}};
  int tables = 0;
  for (const Layout &l : layouts) {
    const std::string name = "z" + std::to_string(tables++);
    make_table(lib, l, name, rows, gone);
    const auto files = member_files(dir, name);
    for (const Op &op : ops) {
      SCOPED_TRACE(std::string(l.name) + ", " + op.what);
      for (int64_t at = 1; at < 400; ++at) {
        put_files(files);
        // The partition files an append made are removed with the rest of what the kill left.
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
          const std::string p = e.path().string();
          if (e.path().filename().string().rfind(name + ".", 0) == 0 && !files.count(p)) std::filesystem::remove(p);
        }
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
          da_openreq_t r = table_request(l, name, 2);
          da_fid_t *fid = nullptr;
          KillAtWrite::saved = hslocalops;
          KillAtWrite::n = 0;
          KillAtWrite::at = at;
          hslocalops.pwrite = KillAtWrite::pwrite;
          if (daropen(lib, &r, nullptr, &fid) != 0) _exit(1);
          hs_rc_t rc = op.append ? write_rows(fid, rows + 1, appended) : 0;
          for (int64_t d : op.deletes)
            if (rc == 0) rc = DADELOBS(fid, d);
          _exit(rc != 0 ? 3 : darclos(fid) != 0 ? 4 : 0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
        ASSERT_TRUE(code == 7 || code == 0) << "killed at write " << at << ": the writer ended with " << code;
        testing::internal::CaptureStdout();
        const ReadBack b = read_table(lib, l, name);
        const std::string out = testing::internal::GetCapturedStdout();
        bool ok = b.open == 0 && !b.wrong && (b.end == 0 || b.end == DA_RC_ENDTAB);
        const std::set<int64_t> got(b.rows.begin(), b.rows.end());
        for (int64_t r : before)
          if (!got.count(r) && std::find(op.deletes.begin(), op.deletes.end(), r) == op.deletes.end()) ok = false;
        int64_t last = rows;
        for (int64_t r : b.rows) {
          if (wasgone.count(r)) ok = false;
          if (r > rows && (!op.append || r != last + 1)) ok = false;  // the appended rows: a prefix of them
          if (r > rows) last = r;
        }
        EXPECT_TRUE(ok) << "killed at write " << at << ": open 0x" << std::hex << b.open << ", end 0x" << b.end
                        << std::dec << ", " << b.rows.size() << " rows" << (b.wrong ? ", a wrong row" : "") << "\n"
                        << out;
        if (code == 0) break;  // the writer got through all its writes
      }
    }
  }
}

// A create killed at any one of its writes (the metadata file's own block, its records, the data file and
// its block, the columns, the rows, the close), in every way of storing rows, leaves a name that the
// ordinary delete frees: the delete succeeds, no file of the member is left, and the table can be created
// again, while a table beside it keeps every byte of its files.
TEST_F(DaDamage, ACreateKilledAtAnyWriteIsDeletedAndMadeAgain) {
  const Layout plain{"plain"};
  make_table(lib, plain, "other", 40);
  const Layout layouts[] = {{"plain"}, {"RLC2", 0, DA_OPT_COMPRESS, "VORNRLC2"}, {"raw variable blocks", 3},
                            {"enciphered rows", 2}, {"concurrent access", 1}};
  for (const Layout &made : layouts) {
    SCOPED_TRACE(made.name);
    const auto other = member_files(dir, "other");
    const auto left = [&](const std::string &name) {
      std::string out;
      for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        if (f.rfind(name + ".", 0) == 0 && f.find(".vorn9") != std::string::npos) out += f + " ";
      }
      return out;
    };
    da_memname_t m;
    m.len = 1;
    std::memset(m.name, ' ', 32);
    m.name[0] = 'c';
    for (int64_t at = 1; at < 200; ++at) {
      SCOPED_TRACE("killed at write " + std::to_string(at));
      fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        KillAtWrite::saved = hslocalops;
        KillAtWrite::n = 0;
        KillAtWrite::at = at;
        hslocalops.pwrite = KillAtWrite::pwrite;
        da_openreq_t r = table_request(made, "c", 1);
        da_fid_t *fid = nullptr;
        if (daropen(lib, &r, nullptr, &fid) != 0) _exit(1);
        da_namestr_t v[2];
        v[0].name = "n";
        v[0].namelen = 1;
        v[0].type = DA_VT_NUM;
        v[0].nlng = v[0].nlng2 = 8;
        v[0].nvar0 = 1;
        v[1].name = "text";
        v[1].namelen = 4;
        v[1].type = DA_VT_CHAR;
        v[1].nlng = v[1].nlng2 = kRowLen - 8;
        v[1].npos = 8;
        v[1].nvar0 = 2;
        if (dadefvars(fid, 2, v) != 0) _exit(2);
        dasetiocbops(fid);
        if (write_rows(fid, 1, 120) != 0) _exit(3);
        _exit(darclos(fid) != 0 ? 4 : 0);
      }
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
      ASSERT_TRUE(code == 7 || code == 0) << "the create ended with " << code;
      const std::string before = left("c");
      EXPECT_FALSE(before.empty());
      const hs_rc_t rc = damdfdel(lib, &m, "DATA    ", nullptr);
      EXPECT_EQ(rc, 0) << "0x" << std::hex << rc << " deleting " << before;
      EXPECT_EQ(left("c"), "") << "left by the delete of " << before;
      make_table(lib, made, "c", 3);
      ASSERT_EQ(damdfdel(lib, &m, "DATA    ", nullptr), 0);
      EXPECT_EQ(member_files(dir, "other"), other);
      if (code == 0) break;
    }
  }
  EXPECT_EQ(read_table(lib, plain, "other").rows, live_rows(40, {}));
}

// A kill before any one of the writes, renames and unlinks of the files.
namespace {
struct KillAtStep {
  static inline hs_localops_t saved;
  static inline int64_t n = 0, at = -1;
  static int64_t pwrite(int fd, const void *b, uint32_t c, int64_t off) {
    if (++n == at) _exit(7);
    return saved.pwrite(fd, b, c, off);
  }
  static int rename(const char *from, const char *to) {
    if (++n == at) _exit(7);
    return saved.rename(from, to);
  }
  static int unlink(const char *path) {
    if (++n == at) _exit(7);
    return saved.unlink(path);
  }
  static void arm(int64_t k) {
    saved = hslocalops;
    n = 0;
    at = k;
    hslocalops.pwrite = pwrite;
    hslocalops.rename = rename;
    hslocalops.unlink = unlink;
  }
};

da_memname_t member(const char *name) {
  da_memname_t m;
  m.len = static_cast<uint16_t>(std::strlen(name));
  std::memset(m.name, ' ', 32);
  std::memcpy(m.name, name, m.len);
  return m;
}
}  // namespace

// A rename of a table with an index killed before any one of its renames and writes leaves the table whole
// under one of its two names: it opens without a warning and reads every row, and a delete of both names
// leaves no file of either.
TEST_F(DaDamage, ARenameKilledAtAnyStepLeavesTheTableWholeUnderOneName) {
  const Layout plain{"plain"};
  const da_memname_t from = member("r"), to = member("s");
  for (int64_t at = 1; at < 100; ++at) {
    SCOPED_TRACE("killed at step " + std::to_string(at));
    make_table(lib, plain, "r", 90);
    {
      da_openreq_t r = table_request(plain, "r", 4);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      const int32_t col[1] = {1};
      ASSERT_EQ(dacridx(fid, "ByN", 3, DA_IXF_IDX, 1, col), 0);
      ASSERT_EQ(darclos(fid), 0);
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      KillAtStep::arm(at);
      _exit(damdfren(lib, &from, "DATA    ", &to, "DATA    ", nullptr) == 0 ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
    ASSERT_TRUE(code == 7 || code == 0) << "the rename ended with " << code;
    int whole = 0;
    for (const char *name : {"r", "s"}) {
      da_openreq_t r = table_request(plain, name, 0);
      da_fid_t *fid = nullptr;
      const hs_rc_t rc = daropen(lib, &r, nullptr, &fid);
      if (rc >= 0) {
        ASSERT_EQ(darclos(fid), 0);
      }
      if (rc == DA_RC_NOTFOUND) continue;
      EXPECT_EQ(rc, 0) << name << ": 0x" << std::hex << rc;
      EXPECT_EQ(read_table(lib, plain, name).rows, live_rows(90, {})) << name;
      ++whole;
    }
    EXPECT_EQ(whole, 1);
    for (const da_memname_t *m : {&from, &to}) {
      const hs_rc_t rc = damdfdel(lib, m, "DATA    ", nullptr);
      EXPECT_TRUE(rc == 0 || rc == DA_RC_NOTFOUND) << "0x" << std::hex << rc;
    }
    for (const char *name : {"r", "s"}) EXPECT_TRUE(member_files(dir, name).empty()) << name;
    if (code == 0) break;
  }
}

// A rename of a table with an index killed before any one of its renames and writes leaves a table that a
// second rename, to a third name, moves whole: it opens there without a warning, reads every row, its files
// bear the names an unbroken rename gives them, and no file of either earlier name stays. The names differ
// in length as well (a "$" name and a short one).
TEST_F(DaDamage, ARenameKilledAtAnyStepCanBeRenamedAgain) {
  const Layout plain{"plain"};
  struct Case {
    const char *from, *to, *third;
  } cases[] = {{"r", "s", "t"}, {"r", "$b2952ab", "t"}, {"$b2952ab", "r", "third"}};
  auto make = [&](const char *name) {
    make_table(lib, plain, name, 90);
    da_openreq_t r = table_request(plain, name, 4);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    const int32_t col[1] = {1};
    ASSERT_EQ(dacridx(fid, "ByN", 3, DA_IXF_IDX, 1, col), 0);
    ASSERT_EQ(darclos(fid), 0);
  };
  auto file_names = [&](const std::string &name) {
    std::set<std::string> out;
    for (const auto &[path, bytes] : member_files(dir, name)) out.insert(path.substr(path.rfind('/') + 1));
    return out;
  };
  for (const Case &c : cases) {
    const da_memname_t from = member(c.from), to = member(c.to), third = member(c.third);
    // The files of the table renamed without a break.
    ASSERT_NO_FATAL_FAILURE(make(c.from));
    ASSERT_EQ(damdfren(lib, &from, "DATA    ", &third, "DATA    ", nullptr), 0);
    const std::set<std::string> want = file_names(c.third);
    ASSERT_EQ(damdfdel(lib, &third, "DATA    ", nullptr), 0);
    for (int64_t at = 1; at < 100; ++at) {
      SCOPED_TRACE(std::string(c.from) + " to " + c.to + " killed at step " + std::to_string(at));
      ASSERT_NO_FATAL_FAILURE(make(c.from));
      fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        KillAtStep::arm(at);
        _exit(damdfren(lib, &from, "DATA    ", &to, "DATA    ", nullptr) == 0 ? 0 : 3);
      }
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
      ASSERT_TRUE(code == 7 || code == 0) << "the rename ended with " << code;
      const da_memname_t *now = nullptr;
      for (const da_memname_t *m : {&from, &to}) {
        da_openreq_t r = table_request(plain, std::string(m->name, m->len), 0);
        da_fid_t *fid = nullptr;
        if (daropen(lib, &r, nullptr, &fid) >= 0) {
          ASSERT_EQ(darclos(fid), 0);
          now = m;
        }
      }
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(damdfren(lib, now, "DATA    ", &third, "DATA    ", nullptr), 0);
      da_openreq_t r = table_request(plain, c.third, 0);
      da_fid_t *fid = nullptr;
      EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      if (fid != nullptr) {
        ASSERT_EQ(darclos(fid), 0);
      }
      EXPECT_EQ(read_table(lib, plain, c.third).rows, live_rows(90, {}));
      EXPECT_EQ(file_names(c.third), want);
      for (const char *name : {c.from, c.to}) EXPECT_TRUE(member_files(dir, name).empty()) << name;
      for (const da_memname_t *m : {&from, &to, &third}) (void)damdfdel(lib, m, "DATA    ", nullptr);
      for (const char *name : {c.from, c.to, c.third}) EXPECT_TRUE(member_files(dir, name).empty()) << name;
      if (code == 0) break;
    }
  }
}

// An index create killed before any one of its writes leaves a table that opens and reads, whose index can
// be created again (an empty component file it made before the table listed it does not block the name),
// and a delete of the table, straight after the kill or after the index was made, leaves no file of it.
TEST_F(DaDamage, AnIndexCreateKilledAtAnyWriteCanBeMadeAgain) {
  const Layout plain{"plain"};
  const da_memname_t name = member("x");
  const int32_t col[1] = {1};
  for (int64_t k = 2; k < 200; ++k) {
    const int64_t at = k / 2;
    const bool again = k % 2 == 0;
    SCOPED_TRACE("killed at step " + std::to_string(at) + (again ? ", the index made again" : ", deleted"));
    make_table(lib, plain, "x", 60);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      da_openreq_t r = table_request(plain, "x", 4);
      da_fid_t *fid = nullptr;
      if (daropen(lib, &r, nullptr, &fid) != 0) _exit(1);
      KillAtStep::arm(at);
      if (dacridx(fid, "ByN", 3, DA_IXF_IDX | DA_IXF_AUX, 1, col) != 0) _exit(2);
      _exit(darclos(fid) != 0 ? 3 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
    ASSERT_TRUE(code == 7 || code == 0) << "the index create ended with " << code;
    EXPECT_EQ(read_table(lib, plain, "x").rows, live_rows(60, {}));
    if (!again) {
      ASSERT_EQ(damdfdel(lib, &name, "DATA    ", nullptr), 0);
      EXPECT_TRUE(member_files(dir, "x").empty());
      continue;
    }
    da_openreq_t r = table_request(plain, "x", 4);
    da_fid_t *fid = nullptr;
    ASSERT_GE(daropen(lib, &r, nullptr, &fid), 0);
    da_icbpub_t *q = nullptr;
    const bool had = daqueryicb(fid, "ByN", 3, &q) == 0 && (q->flags & (DA_IXF_IDX | DA_IXF_AUX)) == (DA_IXF_IDX | DA_IXF_AUX);
    if (!had) {
      const hs_rc_t rc = dacridx(fid, "ByN", 3, DA_IXF_IDX | DA_IXF_AUX, 1, col);
      EXPECT_TRUE(rc == 0 || rc == DA_RC_IDXEXISTS) << "0x" << std::hex << rc;
      ASSERT_EQ(daqueryicb(fid, "ByN", 3, &q), 0);
      EXPECT_EQ(q->flags & (DA_IXF_IDX | DA_IXF_AUX), DA_IXF_IDX | DA_IXF_AUX);
    }
    ASSERT_EQ(darclos(fid), 0);
    EXPECT_EQ(read_table(lib, plain, "x").rows, live_rows(60, {}));
    ASSERT_EQ(damdfdel(lib, &name, "DATA    ", nullptr), 0);
    EXPECT_TRUE(member_files(dir, "x").empty());
    if (code == 0) break;
  }
}

// A drop of a table's first index (its component written) killed before any one of its writes and unlinks
// leaves the table as before or as after: it opens without a warning, the other index is there, the dropped
// one whole or gone; the dropped index can be created again, and a delete of the table leaves no file.
TEST_F(DaDamage, AnIndexDropKilledAtAnyStepLeavesTheIndexWholeOrGone) {
  const Layout plain{"plain"};
  const da_memname_t name = member("y");
  const int32_t c1[1] = {1}, c2[1] = {2};
  const std::vector<uint8_t> bytes = datest::pattern(20000, 5);
  for (int64_t k = 2; k < 200; ++k) {
    const int64_t at = k / 2;
    const bool again = k % 2 == 0;
    SCOPED_TRACE("killed at step " + std::to_string(at) + (again ? ", the index made again" : ", deleted"));
    make_table(lib, plain, "y", 50);
    {
      da_openreq_t r = table_request(plain, "y", 4);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      ASSERT_EQ(dacridx(fid, "First", 5, DA_IXF_IDX | DA_IXF_AUX, 1, c1), 0);
      ASSERT_EQ(dacridx(fid, "Second", 6, DA_IXF_IDX, 1, c2), 0);
      da_ixh_t *h = nullptr;
      ASSERT_EQ(daopidx(fid, "First", 5, 0, &h), 0);
      int32_t n = 0;
      ASSERT_EQ(h->ops.write(h, bytes.data(), static_cast<int32_t>(bytes.size()), 0, &n), 0);
      ASSERT_EQ(daclidx(h, 0), 0);
      ASSERT_EQ(darclos(fid), 0);
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      da_openreq_t r = table_request(plain, "y", 4);
      da_fid_t *fid = nullptr;
      if (daropen(lib, &r, nullptr, &fid) != 0) _exit(1);
      KillAtStep::arm(at);
      if (dadropidx(fid, "First", 5, DA_IXF_IDX | DA_IXF_AUX) != 0) _exit(2);
      _exit(darclos(fid) != 0 ? 3 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
    ASSERT_TRUE(code == 7 || code == 0) << "the drop ended with " << code;
    {
      da_openreq_t r = table_request(plain, "y", 0);
      da_fid_t *fid = nullptr;
      const hs_rc_t rc = daropen(lib, &r, nullptr, &fid);
      ASSERT_GE(rc, 0);
      EXPECT_EQ(rc, 0) << "0x" << std::hex << rc;
      da_icbpub_t *q = nullptr;
      EXPECT_EQ(daqueryicb(fid, "Second", 6, &q), 0);
      if (daqueryicb(fid, "First", 5, &q) == 0) {
        EXPECT_EQ(q->flags & (DA_IXF_IDX | DA_IXF_AUX), DA_IXF_IDX | DA_IXF_AUX);
      }
      EXPECT_EQ(fid->fcb->hdr.nidx, fid->fcb->idxnames.size());
      ASSERT_EQ(darclos(fid), 0);
    }
    EXPECT_EQ(read_table(lib, plain, "y").rows, live_rows(50, {}));
    if (again) {
      da_openreq_t r = table_request(plain, "y", 4);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      const hs_rc_t rc = dacridx(fid, "First", 5, DA_IXF_IDX | DA_IXF_AUX, 1, c1);
      da_icbpub_t *q = nullptr;
      EXPECT_TRUE(rc == 0 || (rc == DA_RC_IDXEXISTS && daqueryicb(fid, "First", 5, &q) == 0)) << "0x" << std::hex << rc;
      ASSERT_EQ(darclos(fid), 0);
    }
    ASSERT_EQ(damdfdel(lib, &name, "DATA    ", nullptr), 0);
    EXPECT_TRUE(member_files(dir, "y").empty());
    if (code == 0 && again) break;
  }
}

// With revision updates on, the close of an update open renames every partition to the next revision and
// then writes the block that names it. Killed before any one of its writes and renames, it leaves a table
// that opens (at most with the revision warning) and reads its rows, and that the delete removes whole.
TEST_F(DaDamage, ARevisionUpdateKilledAtAnyStepLeavesTheRowsReachable) {
  const Layout plain{"plain"};
  const da_memname_t name = member("v");
  for (int64_t at = 1; at < 100; ++at) {
    SCOPED_TRACE("killed at step " + std::to_string(at));
    make_table(lib, plain, "v", 70);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      da_gcb->revnumupdate = 1;
      da_openreq_t r = table_request(plain, "v", 2);
      da_fid_t *fid = nullptr;
      if (daropen(lib, &r, nullptr, &fid) != 0) _exit(1);
      KillAtStep::arm(at);
      if (write_rows(fid, 71, 20) != 0) _exit(2);
      _exit(darclos(fid) != 0 ? 3 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
    ASSERT_TRUE(code == 7 || code == 0) << "the writer ended with " << code;
    // The warning 525 (the data file revised, the metadata file not yet) still opens the table.
    da_openreq_t r = table_request(plain, "v", 0);
    da_fid_t *fid = nullptr;
    const hs_rc_t rc = daropen(lib, &r, nullptr, &fid);
    EXPECT_TRUE(rc == 0 || rc == DA_RC_REVDIFF) << "0x" << std::hex << rc;
    if (rc >= 0) {
      EXPECT_TRUE(fid->fcb->hdr.rows == 70 || fid->fcb->hdr.rows == 90) << fid->fcb->hdr.rows;
      ASSERT_EQ(darclos(fid), 0);
    }
    if (rc == 0) {
      const ReadBack b = read_table(lib, plain, "v");
      EXPECT_TRUE(b.rows == live_rows(70, {}) || b.rows == live_rows(90, {})) << b.rows.size() << " rows";
    }
    ASSERT_EQ(damdfdel(lib, &name, "DATA    ", nullptr), 0);
    EXPECT_TRUE(member_files(dir, "v").empty());
    if (code == 0) break;
  }
}

// ---- single header fields set to values no writer stores ---------------------------------------------------

// A table with an index in each layout; one field at a time of its data set header, its column entries, its
// index record and the information blocks of its metadata, data and index files is set to 0, -1, the largest
// values, one past and one short of what was written and a value past the file's end. Every open either
// refuses the table with a status or reads rows that are the rows written (a count lowered or raised may
// change how many), and an append after it either is refused or gives a table that still reads soundly.
TEST_F(DaDamage, HeaderFieldsSetToValuesNoWriterStoresGiveAStatusOrTheRows) {
  const Layout layouts[] = {
      {"plain"},
      {"partitioned plain", 0, 0, nullptr, 0, 200 * kRowLen},
      {"block", 0, 0, nullptr, 0, 0, true},
      {"RLC2", 0, DA_OPT_COMPRESS, "VORNRLC2"},
      {"raw variable blocks", 3},
      {"enciphered rows", 2},
      {"concurrent access", 1},
  };
  const int64_t rows = 300;
  const std::vector<int64_t> gone = {5, 70};
  int tables = 0, cases = 0;
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string name = "h" + std::to_string(tables++);
    make_table(lib, l, name, rows, gone);
    if (HasFatalFailure()) return;
    const std::vector<int64_t> want = live_rows(rows, gone);
    int64_t hdr = -1, cols = -1, idx = -1, dpf = -1, ixfib = -1;
    {
      da_openreq_t r = table_request(l, name, 4);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      const int32_t col[1] = {1};
      ASSERT_EQ(dacridx(fid, "ix", 2, DA_IXF_IDX, 1, col), 0);
      ASSERT_EQ(darclos(fid), 0);
      r = table_request(l, name, 0);
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      const da_fcb_t *f = fid->fcb;
      hdr = f->dsfhead.slot[DA_SLOT_DSHDR];
      cols = f->dsfhead.slot[DA_SLOT_COLS];
      idx = f->dsfhead.slot[DA_SLOT_INDEX];
      dpf = f->dsfhead.slot[DA_SLOT_DPF];
      ASSERT_NE(f->icbhead, nullptr);
      ixfib = *f->icbhead->comp[DA_IXC_IDX].hdroff;
      ASSERT_EQ(darclos(fid), 0);
    }
    ASSERT_GT(hdr, 0);
    ASSERT_GT(cols, 0);
    ASSERT_GT(idx, 0);
    ASSERT_GT(dpf, 0);
    ASSERT_GT(ixfib, 0);
    ASSERT_EQ(read_table(lib, l, name).rows, want);
    const auto files = member_files(dir, name);
    const std::string mdf = mdf_file(files, name);
    const std::vector<uint8_t> &m = files.at(mdf);
    const uint64_t past = m.size() + 1;
    struct Field {
      const char *what;
      int64_t at;
      int width;
    };
    const Field fields[] = {
        {"row count", hdr + 8, 8},
        {"deleted-row count", hdr + 16, 8},
        {"delete-map page rows", hdr + 24, 8},
        {"partition size", hdr + 32, 8},
        {"rows per partition", hdr + 40, 8},
        {"stored row length", hdr + 48, 4},
        {"row length", hdr + 52, 4},
        {"row length copy", hdr + 56, 4},
        {"block length", hdr + 60, 4},
        {"rows per block", hdr + 64, 4},
        {"column count", hdr + 72, 4},
        {"index count", hdr + 76, 4},
        {"organisation", hdr + 96, 4},
        {"header flags", hdr + 196, 4},
        {"label length", hdr + 244, 2},
        {"rows per J", hdr + 548, 4},
        {"block padding", hdr + 556, 4},
        {"column record length", cols + 4, 4},
        {"second column's offset", cols + 76 + 0, 4},
        {"second column's number", cols + 76 + 12, 4},
        {"second column's length", cols + 76 + 16, 4},
        {"second column's name handle", cols + 76 + 32, 4},
        {"second column's name length", cols + 76 + 48, 2},
        {"second column's flags", cols + 76 + 28, 4},
        {"first column's offset", cols + 0, 4},
        {"first column's length", cols + 16, 4},
        {"second column's second length", cols + 76 + 20, 4},
        {"second column's label handle", cols + 76 + 36, 4},
        {"second column's format handle", cols + 76 + 40, 4},
        {"second column's informat handle", cols + 76 + 44, 4},
        {"second column's label length", cols + 76 + 50, 2},
        {"second column's format length", cols + 76 + 52, 2},
        {"second column's informat length", cols + 76 + 54, 2},
        {"second column's type", cols + 76 + 68, 1},
        {"index record length", idx + 4, 4},
        {"index record's next", idx + 8, 8},
        {"index header offset", idx + 16, 8},
        {"index statistics position", idx + 48, 8},
        {"index columns position", idx + 56, 8},
        {"index covered rows", idx + 64, 8},
        {"index key length", idx + 80, 4},
        {"index kind", idx + 84, 4},
        {"index flags", idx + 88, 4},
        {"index key column count", idx + 92, 4},
        {"index name length", idx + 232, 2},
        {"index key column", idx + 304 + 32 + 2 * 8, 4},
        {"index size", idx + 24, 8},
        {"index auxiliary header offset", idx + 32, 8},
        {"index auxiliary size", idx + 40, 8},
        {"index state", idx + 104, 4},
        {"index auxiliary state", idx + 108, 4},
        {"index hybrid state", idx + 112, 4},
        {"index hybrid header offset", idx + 120, 8},
        {"index hybrid size", idx + 128, 8},
        {"index statistics record length", idx + 304 + 4, 4},
        {"metadata block's size", FIB_SIZE, 8},
        {"metadata block's capacity", FIB_CAPACITY, 4},
        {"metadata block's partitions", FIB_NPART, 4},
        {"metadata block's directory bytes", FIB_DIRBYTES, 4},
        {"metadata block's name bytes", FIB_NAMEBYTES, 4},
        {"metadata block's base-name length", FIB_BASELEN, 4},
        {"metadata block's newest path", FIB_NEWPATH, 4},
        {"data block's header length", dpf + FIB_HDRLEN, 4},
        {"data block's link", dpf + FIB_RELOC, 8},
        {"data block's size", dpf + FIB_SIZE, 8},
        {"data block's capacity", dpf + FIB_CAPACITY, 4},
        {"data block's partitions", dpf + FIB_NPART, 4},
        {"data block's directory bytes", dpf + FIB_DIRBYTES, 4},
        {"data block's name bytes", dpf + FIB_NAMEBYTES, 4},
        {"data block's base-name length", dpf + FIB_BASELEN, 4},
        {"data block's newest path", dpf + FIB_NEWPATH, 4},
        {"index block's link", ixfib + FIB_RELOC, 8},
        {"index block's size", ixfib + FIB_SIZE, 8},
        {"index block's capacity", ixfib + FIB_CAPACITY, 4},
        {"index block's partitions", ixfib + FIB_NPART, 4},
        {"index block's name bytes", ixfib + FIB_NAMEBYTES, 4},
    };
    for (const Field &fd : fields) {
      ASSERT_LE(fd.at + fd.width, static_cast<int64_t>(m.size())) << fd.what;
      uint64_t orig = 0;
      for (int k = fd.width - 1; k >= 0; --k) orig = orig << 8 | m[static_cast<size_t>(fd.at + k)];
      const uint64_t mask = fd.width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * fd.width)) - 1;
      const uint64_t top = mask >> 1;
      std::set<uint64_t> values = {0, 1, mask, top, top + 1, (orig + 1) & mask, (orig - 1) & mask, past & mask,
                                   (orig + 0x10000) & mask};
      values.erase(orig);
      for (uint64_t v : values) {
        SCOPED_TRACE(std::string(fd.what) + " " + std::to_string(orig) + " -> " + std::to_string(v));
        auto bad = files;
        for (int k = 0; k < fd.width; ++k) bad[mdf][static_cast<size_t>(fd.at + k)] = static_cast<uint8_t>(v >> (8 * k));
        put_files(bad);
        ++cases;
        // The row count is the one field nothing repeats, and the block layout's flag says alone whether rows
        // lie in blocks: a count raised, or the flag cleared (its blocks then read as plain rows, the whole
        // blocks counted), shows the zeroed rows of a block table's last block.
        const bool zeros = l.blocks && (fd.at == hdr + 8 || fd.at == hdr + 196);
        ReadBack back = read_table(lib, l, name);
        EXPECT_FALSE(!zeros && back.open >= 0 && back.wrong) << "rows read are not the rows written";
        // An append through the damaged header, then a read of what it left.
        da_openreq_t r = table_request(l, name, 2);
        da_fid_t *fid = nullptr;
        if (daropen(lib, &r, nullptr, &fid) >= 0 && fid != nullptr) {
          const int64_t next = fid->fcb->hdr.rows + 1;
          if (next > 0 && next < (int64_t{1} << 32)) (void)write_rows(fid, next, 10);
          (void)darclos(fid);
          back = read_table(lib, l, name);
          EXPECT_FALSE(!zeros && back.open >= 0 && back.wrong) << "rows read after an append are not the rows written";
        } else if (fid != nullptr) {
          (void)darclos(fid);
        }
      }
    }
    put_files(files);
    EXPECT_EQ(read_table(lib, l, name).rows, want);
  }
  std::printf("%d damaged fields over %d layouts\n", cases, tables);
}

// The same tables, their metadata records (the file's own information block, the directory record, the data
// set header, the column entries, the index record and the data file's information block) damaged one byte
// at a time by a fixed-seed generator: each copy is read and appended to as above, under the same rules.
TEST_F(DaDamage, ByteFlipsOverTheMetadataRecordsGiveAStatusOrTheRows) {
  const Layout layouts[] = {
      {"plain"}, {"RLC2", 0, DA_OPT_COMPRESS, "VORNRLC2"}, {"raw variable blocks", 3}, {"enciphered rows", 2},
      {"concurrent access", 1},
  };
  const int64_t rows = 300;
  const std::vector<int64_t> gone = {5, 70};
  uint64_t x = 0x853c49e6748fea9bull;  // xorshift64, fixed seed
  auto draw = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  int tables = 0, cases = 0;
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string name = "f" + std::to_string(tables++);
    make_table(lib, l, name, rows, gone);
    if (HasFatalFailure()) return;
    const std::vector<int64_t> want = live_rows(rows, gone);
    std::vector<std::pair<int64_t, int64_t>> ranges = {{0, FIB_HDR}};  // offset, length
    {
      da_openreq_t r = table_request(l, name, 4);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      const int32_t col[1] = {1};
      ASSERT_EQ(dacridx(fid, "ix", 2, DA_IXF_IDX, 1, col), 0);
      ASSERT_EQ(darclos(fid), 0);
      r = table_request(l, name, 0);
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      const da_fcb_t *f = fid->fcb;
      ranges.emplace_back(f->diroff, DA_DSFHEAD_LEN);
      ranges.emplace_back(f->dsfhead.slot[DA_SLOT_DSHDR], DA_DSHDR_LEN);
      ranges.emplace_back(f->dsfhead.slot[DA_SLOT_COLS], 2 * 76);
      ranges.emplace_back(f->dsfhead.slot[DA_SLOT_INDEX], 0x150 + 2 * 8 + 4);
      ranges.emplace_back(f->dsfhead.slot[DA_SLOT_DPF], FIB_HDR);
      ASSERT_EQ(darclos(fid), 0);
    }
    ASSERT_EQ(read_table(lib, l, name).rows, want);
    const auto files = member_files(dir, name);
    const std::string mdf = mdf_file(files, name);
    const int64_t countat = ranges[2].first + 8;
    for (int round = 0; round < 200; ++round) {
      const auto &[off, len] = ranges[draw() % ranges.size()];
      const int64_t at = off + static_cast<int64_t>(draw() % static_cast<uint64_t>(len));
      auto bad = files;
      uint8_t &b = bad[mdf][static_cast<size_t>(at)];
      const uint64_t v = draw();
      if (v & 1) b ^= static_cast<uint8_t>(1u << ((v >> 1) % 8));
      else b = static_cast<uint8_t>(v >> 8);
      if (b == files.at(mdf)[static_cast<size_t>(at)]) continue;
      SCOPED_TRACE("round " + std::to_string(round) + ": byte " + std::to_string(at));
      put_files(bad);
      ++cases;
      // A raised row count shows the rows its table's data file holds past the last written, zero rows
      // included: nothing else repeats it.
      const bool count = at >= countat && at < countat + 8;
      ReadBack back = read_table(lib, l, name);
      EXPECT_FALSE(!count && back.open >= 0 && back.wrong) << "rows read are not the rows written";
      da_openreq_t r = table_request(l, name, 2);
      da_fid_t *fid = nullptr;
      if (daropen(lib, &r, nullptr, &fid) >= 0 && fid != nullptr) {
        const int64_t next = fid->fcb->hdr.rows + 1;
        if (next > 0 && next < (int64_t{1} << 32)) (void)write_rows(fid, next, 10);
        (void)darclos(fid);
        back = read_table(lib, l, name);
        EXPECT_FALSE(!count && back.open >= 0 && back.wrong) << "rows read after an append are not the rows written";
      } else if (fid != nullptr) {
        (void)darclos(fid);
      }
    }
    put_files(files);
    EXPECT_EQ(read_table(lib, l, name).rows, want);
  }
  std::printf("%d damaged bytes over %d layouts\n", cases, tables);
}

namespace {

// ---- the string pool and the records that point into it -------------------------------------------------

// A table whose columns keep their names, labels and formats in the string pool and their minimum and maximum
// in pool areas, with a stored text of three pieces in the pool as well.
void make_pool_table(da_lib_t *lib, const Layout &l, const std::string &name, int64_t rows,
                     const std::string &stored) {
  da_openreq_t r = table_request(l, name, 1);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  const char *names[] = {"n", "text"}, *labels[] = {"The row's number", "A text drawn from it"},
             *formats[] = {"BEST12.", "$CHAR56."};
  da_namestr_t v[2];
  for (int i = 0; i < 2; ++i) {
    v[i].name = names[i];
    v[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
    v[i].label = labels[i];
    v[i].labellen = static_cast<int16_t>(std::strlen(labels[i]));
    v[i].format = formats[i];
    v[i].formlen = static_cast<int16_t>(std::strlen(formats[i]));
    v[i].type = i == 0 ? DA_VT_NUM : DA_VT_CHAR;
    v[i].nlng = v[i].nlng2 = i == 0 ? 8 : kRowLen - 8;
    v[i].npos = i == 0 ? 0 : 8;
    v[i].nvar0 = i + 1;
    v[i].flags = DA_VF_MINMAX;
  }
  ASSERT_EQ(dadefvars(fid, 2, v), 0);
  dasetiocbops(fid);
  ASSERT_EQ(write_rows(fid, 1, rows), 0);
  ASSERT_EQ(darclos(fid), 0);
  r = table_request(l, name, 4);
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(dastrpset(fid, nullptr, 0), 0);
  ASSERT_EQ(dastrpset(fid, stored.data(), static_cast<int32_t>(stored.size())), 0);
  ASSERT_EQ(darclos(fid), 0);
}

// What an open shows of the pool: every column text, minimum and maximum, and the stored text, copied out
// (so that the sanitizer build checks each byte is inside what was read), or "" when the open is refused.
std::string pool_view(da_lib_t *lib, const Layout &l, const std::string &name) {
  da_openreq_t r = table_request(l, name, 0);
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) < 0 || fid == nullptr) {
    if (fid != nullptr) darclos(fid);
    return "";
  }
  std::string out;
  const da_fcb_t *f = fid->fcb;
  for (uint32_t i = 0; i < f->hdr.ncols; ++i) {
    const da_namestr_t &c = f->vars[i];
    if (c.name != nullptr) out.append(c.name, static_cast<size_t>(c.namelen));
    if (c.label != nullptr) out.append(c.label, static_cast<size_t>(c.labellen));
    if (c.format != nullptr) out.append(c.format, static_cast<size_t>(c.formlen));
    if (c.informat != nullptr) out.append(c.informat, static_cast<size_t>(c.iformlen));
    const int32_t size = damm_size(c);
    if (c.min != nullptr) out.append(reinterpret_cast<const char *>(c.min), static_cast<size_t>(size));
  }
  if (f->hdr.flags & DA_HF_STEXT) out += f->stext;
  darclos(fid);
  return out;
}

// The string pool's header and pages, the minimum/maximum record and the stored text's descriptor of a table
// damaged one byte at a time by a fixed-seed generator. Each copy is opened and read (its rows, its column
// texts, minima and maxima and its stored text) and appended to (which widens the minima and maxima in their
// pool areas and writes the pool's pages back), then read again: every handle, length, piece count and free
// list taken from the damaged bytes ends in a status or in bytes inside the pool's pages, and the rows read are
// the rows written.
TEST_F(DaDamage, ByteFlipsOverTheStringPoolAndItsUsersGiveAStatusOrTheRows) {
  const Layout layouts[] = {{"plain"}, {"RLC2", 0, DA_OPT_COMPRESS, "VORNRLC2"}, {"concurrent access", 1}};
  const int64_t rows = 200;
  std::string stored;
  for (int i = 0; stored.size() < 9000; ++i) stored += "check(n > " + std::to_string(i) + ") and ";
  uint64_t x = 0x9e3779b97f4a7c15ull;  // xorshift64, fixed seed
  auto draw = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  int tables = 0, cases = 0, refused = 0;
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string name = "s" + std::to_string(tables++);
    make_pool_table(lib, l, name, rows, stored);
    if (HasFatalFailure()) return;
    const std::vector<int64_t> want = live_rows(rows, {});
    const std::string clean = pool_view(lib, l, name);
    ASSERT_NE(clean.find(stored), std::string::npos);
    ASSERT_NE(clean.find("A text drawn from it"), std::string::npos);
    std::vector<std::pair<int64_t, int64_t>> ranges;  // offset, length
    {
      da_openreq_t r = table_request(l, name, 0);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      const da_fcb_t *f = fid->fcb;
      const da_strpool_t *p = f->strpool;
      ASSERT_NE(p, nullptr);
      ranges.emplace_back(p->hdroff, static_cast<int64_t>(p->header.size()));
      ASSERT_GE(p->npages(), 3);
      for (int32_t i = 0; i < p->npages(); ++i)
        ranges.emplace_back(static_cast<int64_t>(dale_get64(p->header.data() + SPH_OFFSETS + 8 * i)), p->stride());
      ASSERT_GE(f->dsfhead.slot[DA_SLOT_MINMAX], 0);
      ranges.emplace_back(f->dsfhead.slot[DA_SLOT_MINMAX], 2 * DA_MMSLOT_LEN + 8);
      // The descriptor's fixed fields and the references and lengths of its pieces after the first.
      const int64_t st = f->dsfhead.slot[DA_SLOT_STEXT];
      ASSERT_GE(st, 0);
      ranges.emplace_back(st, 20 + 8);
      ranges.emplace_back(st + 20 + 1024, 8);
      ASSERT_EQ(darclos(fid), 0);
    }
    ASSERT_EQ(read_table(lib, l, name).rows, want);
    const auto files = member_files(dir, name);
    const std::string mdf = mdf_file(files, name);
    for (int round = 0; round < 240; ++round) {
      // The header and small records as often as the pages, though they hold far fewer bytes.
      const size_t which = round % 2 == 0 ? draw() % ranges.size() : 1 + draw() % (ranges.size() - 4);
      const auto &[off, len] = ranges[which];
      // Within a page, half of the damage goes to its head and first strings.
      const int64_t span = round % 4 == 1 ? std::min<int64_t>(len, 96) : len;
      const int64_t at = off + static_cast<int64_t>(draw() % static_cast<uint64_t>(span));
      auto bad = files;
      ASSERT_LT(static_cast<size_t>(at), bad[mdf].size());
      uint8_t &b = bad[mdf][static_cast<size_t>(at)];
      const uint64_t v = draw();
      if (v & 1) b ^= static_cast<uint8_t>(1u << ((v >> 1) % 8));
      else b = static_cast<uint8_t>(v >> 8);
      if (b == files.at(mdf)[static_cast<size_t>(at)]) continue;
      SCOPED_TRACE("round " + std::to_string(round) + ": byte " + std::to_string(at));
      put_files(bad);
      ++cases;
      if (pool_view(lib, l, name).empty()) ++refused;
      ReadBack back = read_table(lib, l, name);
      EXPECT_FALSE(back.open >= 0 && back.wrong) << "rows read are not the rows written";
      da_openreq_t r = table_request(l, name, 2);
      da_fid_t *fid = nullptr;
      if (daropen(lib, &r, nullptr, &fid) >= 0 && fid != nullptr) {
        (void)write_rows(fid, fid->fcb->hdr.rows + 1, 10);
        (void)darclos(fid);
        (void)pool_view(lib, l, name);
        back = read_table(lib, l, name);
        EXPECT_FALSE(back.open >= 0 && back.wrong) << "rows read after an append are not the rows written";
      } else if (fid != nullptr) {
        (void)darclos(fid);
      }
    }
    put_files(files);
    EXPECT_EQ(read_table(lib, l, name).rows, want);
    EXPECT_EQ(pool_view(lib, l, name), clean);
  }
  std::printf("%d damaged bytes over %d layouts, %d opens refused\n", cases, tables, refused);
  EXPECT_GT(refused, 0);
}

}  // namespace
