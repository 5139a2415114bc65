// -fixdpfs on tables with fixed-size data partitions whose files were removed: the lost partitions taken out
// of the data file, the later rows read in order, the row count lowered, the indexes dropped; and the
// tables it leaves alone.
#include <unistd.h>

#include <string>
#include <vector>

#include "daidx.h"
#include "daio.h"
#include "daiocb.h"
#include "kmtest.h"

namespace {
constexpr int64_t kPartRows = 100;  // rows asked for per data partition (the table rounds them to blocks)

class KmFixDpf : public kmtest::KmTable {
 protected:
  // Table t of `parts` full partitions (AMOUNT = row % 7) and `extra` rows more, with index "ix1" on AMOUNT.
  void table_of(int64_t parts, int64_t extra = 0, bool index = true) {
    da_namestr_t v[3];
    columns(v);
    da_openreq_t r = datest::request("t", 1);
    r.dmrows = 64;
    r.partsize = kPartRows * ixupdtest::kRowLen;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 3, v), 0);
    kPerPart = dariorpp(fid->fcb->hdr);
    ASSERT_GT(kPerPart, 0);
    n = parts * kPerPart + extra;
    fill(fid, n, amount);
    if (index) pass("ix1", 3, 1, n, amount);
    close();
  }
  static double amount(int64_t r) { return static_cast<double>(r % 7); }
  // The paths of the data file's partition files.
  std::vector<std::string> partfiles() {
    reopen();
    std::vector<std::string> out;
    da_fd_t *d = fid->fcb->dpf;
    for (size_t i = 0; i < d->node->parts.size(); ++i) {
      std::string p;
      dapartpath(d, d->node->block, static_cast<int>(i), &p);
      out.push_back(p);
    }
    close();
    return out;
  }
  // The ID of every row of t, in order (the table opened afresh).
  std::vector<int64_t> ids() {
    reopen();
    std::vector<int64_t> out;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return out;
    std::vector<uint8_t> buf(64 * ixupdtest::kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
    for (int64_t at = 1;;) {
      el.pos = at;
      const hs_rc_t rc = DAREADV(cb, 1);
      if (rc == 518 || (rc == 0 && el.count < 1)) break;
      EXPECT_EQ(rc, 0);
      if (rc != 0) break;
      for (int32_t i = 0; i < el.count; ++i) {
        double d = 0;
        std::memcpy(&d, buf.data() + static_cast<size_t>(i) * ixupdtest::kRowLen, 8);
        out.push_back(static_cast<int64_t>(d));
      }
      at += el.count;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return out;
  }
  std::vector<int64_t> expect_without(const std::vector<int64_t> &lost) {
    std::vector<int64_t> v;
    for (int64_t r = 1; r <= n; ++r) {
      const int64_t part = (r - 1) / kPerPart;
      if (std::find(lost.begin(), lost.end(), part) == lost.end()) v.push_back(r);
    }
    return v;
  }
  int64_t rows() {
    reopen();
    const int64_t r = fid->hdr->rows;
    return r;
  }
  size_t nindexes() {
    reopen();
    return fid->fcb->idxnames.size();
  }
  void lose(int64_t parts, int64_t extra, const std::vector<int64_t> &lost);
  int64_t n = 0, kPerPart = 0;
};

// Removes the files of partitions `lost` of a table of `parts` full partitions and `extra` rows more, runs the
// repair and checks the rows, the row count, the partitions and the indexes left.
void KmFixDpf::lose(int64_t parts, int64_t extra, const std::vector<int64_t> &lost) {
  table_of(parts, extra);
  const std::vector<std::string> files = partfiles();
  ASSERT_GE(files.size(), static_cast<size_t>(parts + (extra > 0 ? 1 : 0)));
  ASSERT_EQ(nindexes(), 1u);
  close();
  for (int64_t p : lost) ASSERT_EQ(unlink(files[static_cast<size_t>(p)].c_str()), 0);
  const kmtest::Result r = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  const std::vector<int64_t> want = expect_without(lost);
  EXPECT_EQ(rows(), static_cast<int64_t>(want.size()));
  EXPECT_EQ(ids(), want);
  EXPECT_EQ(nindexes(), 0u);
  EXPECT_EQ(partfiles().size(), files.size() - lost.size());
  close();
  // A second run finds nothing missing and changes nothing.
  const kmtest::Result again = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_NE(again.out.find("Dataset t has no missing DPFs\n"), std::string::npos) << again.out;
  EXPECT_EQ(rows(), static_cast<int64_t>(want.size()));
}

TEST_F(KmFixDpf, TwoLostInsideLeaveTheRowsOfTheOthersInOrder) { lose(8, 0, {2, 5}); }
TEST_F(KmFixDpf, OnlyTheLastLostLowersTheCountByItsRowsAlone) { lose(8, 40, {8}); }
TEST_F(KmFixDpf, FirstLost) { lose(4, 0, {0}); }

TEST_F(KmFixDpf, ElevenLostAreRepairedTenThenOne) {
  table_of(12, 0, false);
  const std::vector<std::string> files = partfiles();
  ASSERT_GE(files.size(), 12u);
  std::vector<int64_t> lost;
  for (int64_t p = 0; p < 11; ++p) lost.push_back(p);
  for (int64_t p : lost) ASSERT_EQ(unlink(files[static_cast<size_t>(p)].c_str()), 0);
  // Ten are repaired; the table still lacks one partition file, so it cannot be opened to drop its indexes.
  const kmtest::Result first = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  EXPECT_NE(first.out.find("Error removing indexes from Dataset t\n"), std::string::npos) << first.out;
  EXPECT_EQ(access(files[1].c_str(), F_OK), 0);  // the rows left moved down to partition 1, behind the last lost one
  close();
  const kmtest::Result second = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(second.out.find("has no missing DPFs"), std::string::npos) << second.out;
  const std::vector<int64_t> want = expect_without(lost);
  EXPECT_EQ(rows(), kPerPart);
  EXPECT_EQ(ids(), want);
}

TEST_F(KmFixDpf, NothingMissingChangesNothing) {
  table_of(3);
  const kmtest::Result r = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Dataset t has no missing DPFs\n"), std::string::npos) << r.out;
  EXPECT_EQ(rows(), n);
  EXPECT_EQ(nindexes(), 1u);
}

// Delete marks would stay at the old row numbers if the rows moved under them: such a table is refused,
// unchanged, with the partition file still missing.
TEST_F(KmFixDpf, TableWithDeletedRowsIsLeftUnchanged) {
  table_of(4, 0, false);
  reopen();
  ASSERT_EQ(fid->fcb->hdr.deleted, 0);
  close();
  {
    da_fid_t *f = open("t", 2);
    ASSERT_NE(f, nullptr);
    for (int64_t r : {5, 150, 300}) ASSERT_EQ(DADELOBS(f, r), 0);
    ASSERT_EQ(darclos(f), 0);
  }
  const std::vector<std::string> files = partfiles();
  ASSERT_EQ(unlink(files[1].c_str()), 0);
  const kmtest::Result r = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Error fixing missing DPFs Dataset t\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error Performing Index Utility. Processing aborted\n"), std::string::npos) << r.out;
  EXPECT_EQ(access(files[2].c_str(), F_OK), 0);
  EXPECT_EQ(access(files[3].c_str(), F_OK), 0);
}

}  // namespace
