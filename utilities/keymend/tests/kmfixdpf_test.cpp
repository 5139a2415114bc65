// -fixdpfs on tables with fixed-size data partitions whose files were removed: the lost partitions taken out
// of the data file, the later rows read in order, the row count lowered, the indexes dropped; and the
// tables it leaves alone.
#include <unistd.h>

#include <filesystem>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daidx.h"
#include "daio.h"
#include "daiocb.h"
#include "daviocb.h"
#include "kmtest.h"

namespace {
constexpr int64_t kPartRows = 100;  // rows asked for per data partition (the table rounds them to blocks)

class KmFixDpf : public kmtest::KmTable {
 protected:
  // Table t of `parts` full partitions (AMOUNT = row % 7) and `extra` rows more, with index "ix1" on AMOUNT.
  // With `compressed` the rows are stored in compressed blocks of a block directory.
  void table_of(int64_t parts, int64_t extra = 0, bool index = true, bool compressed = false) {
    da_namestr_t v[3];
    columns(v);
    da_openreq_t r = datest::request("t", 1);
    r.dmrows = 64;
    r.partsize = kPartRows * ixupdtest::kRowLen;
    if (compressed) {
      // Blocks of 64 rows, 8 a partition: 32 blocks a vector, so the blocks move across vectors.
      r.options |= DA_OPT_COMPRESS;
      std::memcpy(r.conv, "VORNRLC2", 8);
      r.bufsize = 64 * ixupdtest::kRowLen;
      r.partsize = 8 * 64 * ixupdtest::kRowLen;
    }
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 3, v), 0);
    kPerPart = dariorpp(fid->fcb->hdr);
    ASSERT_GT(kPerPart, 0);
    if (compressed) {
      ASSERT_EQ(fid->fcb->hdr.org, 3u);
      ASSERT_GE(fid->fcb->dsfhead.slot[DA_SLOT_VBHEAD], 0);
      ASSERT_GT(kPerPart / fid->fcb->hdr.rowsperblock, 1u);
      ASSERT_EQ(kPerPart % fid->fcb->hdr.rowsperblock, 0u);
    }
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
    if (fid == nullptr) return out;
    da_fd_t *d = fid->fcb->dpf;
    for (size_t i = 0; i < d->node->parts.size(); ++i) {
      std::string p;
      dapartpath(d, d->node->block, static_cast<int>(i), &p);
      out.push_back(p);
    }
    close();
    return out;
  }
  // The ID of every row of t, in order (the table opened afresh): the live rows, or with `all` every row.
  // With `same`, each row's bytes are checked against the row of that ID as it was written.
  std::vector<int64_t> ids(bool all = false, bool same = false) {
    reopen();
    std::vector<int64_t> out;
    if (fid == nullptr) return out;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | (all ? DA_IOF_ALLROWS : 0), &cb), 0);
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
        const uint8_t *row = buf.data() + static_cast<size_t>(i) * ixupdtest::kRowLen;
        double d = 0;
        std::memcpy(&d, row, 8);
        out.push_back(static_cast<int64_t>(d));
        if (same) {
          uint8_t want[ixupdtest::kRowLen];
          ixupdtest::make_row(want, out.back(), amount(out.back()));
          EXPECT_EQ(std::memcmp(row, want, sizeof want), 0) << "row " << out.back();
        }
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
    return fid == nullptr ? -1 : fid->hdr->rows;
  }
  size_t nindexes() {
    reopen();
    return fid == nullptr ? 99 : fid->fcb->idxnames.size();
  }
  int64_t deleted() {
    reopen();
    return fid == nullptr ? -1 : fid->fcb->hdr.deleted;
  }
  // Deletes the rows of t for which gone(r) holds.
  void delete_rows(const std::function<bool(int64_t)> &gone) {
    close();
    da_fid_t *f = open("t", 2);
    ASSERT_NE(f, nullptr);
    for (int64_t r = 1; r <= f->hdr->rows; ++r) {
      if (gone(r)) {
        ASSERT_EQ(DADELOBS(f, r), 0) << r;
      }
    }
    ASSERT_EQ(darclos(f), 0);
  }
  // Appends k rows to t (their IDs the row numbers they get).
  void append(int64_t k) {
    close();
    da_fid_t *f = open("t", 3);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(write_rows(f, k, amount), 0);
    ASSERT_EQ(darclos(f), 0);
  }
  void lose(int64_t parts, int64_t extra, const std::vector<int64_t> &lost);
  void lose_marked(bool compressed);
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

// An 8-partition table with deleted rows in every partition (single rows, a run across a partition end, the
// last row) loses partitions 2 and 5: the rows of former partitions 3, 4, 6 and 7 follow those of 0 and 1 in
// order, each with its own delete mark, the deleted-row count drops by the marks that went with the lost
// rows, and no index is left. Rows per partition are not a multiple of the delete map's segment, so marks
// move between segments; segments beyond the remaining rows leave the map. Compressed, the block directory
// is mended too, and every remaining row reads back byte for byte.
void KmFixDpf::lose_marked(bool compressed) {
  table_of(8, 0, true, compressed);
  const int64_t P = kPerPart;
  const auto gone = [P, this](int64_t r) {
    return r % 13 == 0 || (r > 3 * P - 5 && r <= 3 * P + 7) || r == n || r == 2 * P + 1 || r == 6 * P;
  };
  delete_rows(gone);
  const std::vector<std::string> files = partfiles();
  ASSERT_EQ(files.size(), 8u);
  close();
  ASSERT_EQ(nindexes(), 1u);
  close();
  const std::vector<int64_t> lost{2, 5};
  for (int64_t p : lost) ASSERT_EQ(unlink(files[static_cast<size_t>(p)].c_str()), 0);
  const kmtest::Result r = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  const std::vector<int64_t> all = expect_without(lost);
  std::vector<int64_t> live;
  for (int64_t id : all)
    if (!gone(id)) live.push_back(id);
  EXPECT_EQ(rows(), 6 * P);
  EXPECT_EQ(static_cast<int64_t>(all.size()), 6 * P);
  EXPECT_EQ(ids(true, true), all);
  EXPECT_EQ(ids(false, true), live);
  EXPECT_EQ(deleted(), static_cast<int64_t>(all.size() - live.size()));
  EXPECT_EQ(nindexes(), 0u);
  EXPECT_EQ(partfiles().size(), 6u);
  close();
  const kmtest::Result again = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_NE(again.out.find("Dataset t has no missing DPFs\n"), std::string::npos) << again.out;
  EXPECT_EQ(rows(), 6 * P);
  EXPECT_EQ(ids(false), live);
  // The repaired map takes new deletes and the table new rows.
  close();
  delete_rows([](int64_t r) { return r == 1; });
  append(3);
  live.erase(live.begin());
  for (int64_t id = 6 * P + 1; id <= 6 * P + 3; ++id) live.push_back(id);
  EXPECT_EQ(ids(false, true), live);
}

TEST_F(KmFixDpf, DeletedRowsKeepTheirMarksWhenPartitionsBeforeThemAreLost) { lose_marked(false); }
TEST_F(KmFixDpf, CompressedTableGetsItsBlockDirectoryMended) { lose_marked(true); }

// A compressed table that lost its last partition (part full), or its first: the block directory ends with
// the rows that are left, or starts with the rows of the partition after the lost one.
TEST_F(KmFixDpf, CompressedTableLosingItsLastPartition) {
  table_of(4, 50, false, true);
  const std::vector<std::string> files = partfiles();
  close();
  ASSERT_EQ(files.size(), 5u);
  ASSERT_EQ(unlink(files[4].c_str()), 0);
  const kmtest::Result r = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(rows(), 4 * kPerPart);
  EXPECT_EQ(ids(false, true), expect_without({4}));
  // The emptied places at the directory's end take the blocks of new rows, and a new partition begins.
  append(kPerPart + 10);
  std::vector<int64_t> want = expect_without({4});
  for (int64_t id = 4 * kPerPart + 1; id <= 5 * kPerPart + 10; ++id) want.push_back(id);
  EXPECT_EQ(ids(false, true), want);
  EXPECT_EQ(partfiles().size(), 6u);
}

TEST_F(KmFixDpf, CompressedTableLosingItsFirstPartition) {
  table_of(4, 0, false, true);
  const std::vector<std::string> files = partfiles();
  close();
  ASSERT_EQ(unlink(files[0].c_str()), 0);
  const kmtest::Result r = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(rows(), 3 * kPerPart);
  EXPECT_EQ(ids(false, true), expect_without({0}));
}

// A compressed block rewritten larger than its place grows into an extension piece, whose header holds a
// data-file offset the repair does not move: such a table is refused before anything changes (the metadata
// file keeps its bytes, the later partition files their names).
TEST_F(KmFixDpf, CompressedTableWithExtensionPiecesIsLeftUnchanged) {
  table_of(4, 0, false, true);
  close();
  {
    da_fid_t *f = open("t", 2);
    ASSERT_NE(f, nullptr);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS | DA_IOF_RANDOM, &cb), 0);
    std::vector<uint8_t> row(ixupdtest::kRowLen);
    da_iovec_t el;
    el.buf = row.data();
    ASSERT_EQ(DASETBUF(cb, &el, ixupdtest::kRowLen), 0);
    for (int64_t r = 1; r <= 64; ++r) {
      ixupdtest::make_row(row.data(), r, static_cast<double>(r * 7919 % 104729) / 3.0);
      ASSERT_EQ(DASETLOC(cb, r), 0);
      el.count = 1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0) << r;
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(darclos(f), 0);
  }
  reopen();
  ASSERT_GT(fid->fcb->vbcb->head.npieces, 0u);
  close();
  const std::vector<std::string> files = partfiles();
  close();
  std::string mdf;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("t.mdf", 0) == 0) mdf = e.path().string();
  ASSERT_FALSE(mdf.empty());
  const std::string before = kmtest::slurp(mdf);
  ASSERT_EQ(unlink(files[1].c_str()), 0);
  const kmtest::Result r = run({"-fixdpfs", "-dsn", "t"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Error fixing missing DPFs Dataset t\n"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("grew into extension pieces"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(kmtest::slurp(mdf), before);
  for (size_t i : {2u, 3u}) EXPECT_EQ(access(files[i].c_str(), F_OK), 0) << i;
}

}  // namespace
