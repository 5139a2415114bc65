// Stored segment data read from a real index component: nodes of every kind materialised with and without
// loading, through the component's mapped image, its direct reads and its buffered reads; damaged lengths
// and rows refused before anything is read into a bitmap too small for them; segments read into a caller's
// bitmap; the run-length expander; and the deleted rows of a table removed from a set.
#include <gtest/gtest.h>

#include <set>

#include "ixfile.h"
#include "ixhysegl.h"
#include "ixrowset.h"
#include "ixtest.h"

namespace {

constexpr int64_t S = 100;
constexpr int32_t B = 16;  // ixsegbytes(100)

// Places of the stored data in the component.
constexpr int64_t kRaw = 1000, kRle = 1100, kList = 1200, kList64 = 1300, kRleOver = 1400, kListOut = 1500,
                  kList3 = 1600, kEnd = 1700;

std::vector<uint32_t> bitmap_of(int64_t start, std::initializer_list<int64_t> rows, int32_t bytes = B) {
  std::vector<uint32_t> w(static_cast<size_t>(bytes / 4), 0);
  for (int64_t r : rows) ixbitset(w.data(), start, r);
  return w;
}

// Run-length pairs of a bitmap's bytes in memory order, up to its last non-zero byte.
std::vector<uint8_t> rle_of(const std::vector<uint32_t> &w) {
  const auto *p = reinterpret_cast<const uint8_t *>(w.data());
  size_t end = w.size() * 4;
  while (end > 0 && p[end - 1] == 0) --end;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < end;) {
    size_t j = i;
    while (j < end && p[j] == p[i] && j - i < 255) ++j;
    out.push_back(static_cast<uint8_t>(j - i));
    out.push_back(p[i]);
    i = j;
  }
  return out;
}

const std::vector<uint32_t> kSeg1 = bitmap_of(101, {101, 124, 125, 150, 200});
const std::vector<uint32_t> kSeg2 = bitmap_of(201, {201, 202, 203, 204, 205, 206, 207, 208, 233, 300});
const std::vector<int64_t> kSeg3 = {305, 399};

std::vector<int64_t> read_set(ix_rowset_t *s) {
  std::vector<int64_t> out;
  ixslrewind(s);
  int64_t buf[3];
  for (;;) {
    int32_t n = 3;
    hs_rc_t rc = ixslnext(s, buf, &n);
    if (rc == 1) break;
    EXPECT_EQ(rc, 0);
    if (rc != 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

ix_segnode_t *stored_node(int64_t start, int32_t kind, int64_t offset, int64_t length) {
  ix_segnode_t *n = ixsegnew(start);
  n->kind = kind;
  n->offset = offset;
  n->length = length;
  return n;
}

// How the component is opened for reading: from its mapped image (a read open of an input table), straight
// from the file (an update open without buffering) or through the block buffer of an update open.
enum class Path { mapped, direct, buffered };

class StoredSegments : public ixtest::TableTest, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    if (HasFatalFailure()) return;
    da_fid_t *w = create("t", S);
    ASSERT_NE(w, nullptr);
    const int32_t id[1] = {1};
    ASSERT_EQ(dacridx(w, "ix", 2, DA_IXF_IDX, 1, id), 0);
    da_ixh_t *h = nullptr;
    ASSERT_EQ(daopidx(w, "ix", 2, 0, &h), 0);
    put(h, 0, std::vector<uint8_t>(kEnd, 0));
    put(h, kRaw, kSeg1);
    put(h, kRle, rle_of(kSeg2));
    put(h, kList, kSeg3);
    put(h, kList64, std::vector<int64_t>{5, 60});
    put(h, kRleOver, std::vector<uint8_t>{255, 1, 255, 1});
    put(h, kListOut, std::vector<int64_t>{305, 401});
    put(h, kList3, std::vector<int64_t>{301, 302, 303});
    ASSERT_EQ(daclidx(h, 0), 0);
    ASSERT_EQ(darclos(w), 0);
    const Path p = GetParam();
    fid = open("t", p == Path::mapped ? 0 : 2);
    ASSERT_NE(fid, nullptr);
    const uint32_t flags = p == Path::mapped ? DA_IXO_RDONLY : p == Path::direct ? DA_IXO_DIRECT : 0;
    ASSERT_EQ(daopidx(fid, "ix", 2, flags, &file), 0);
    EXPECT_EQ(file->image.load() != nullptr, p == Path::mapped);
  }
  void TearDown() override {
    if (file != nullptr) {
      EXPECT_EQ(daclidx(file, 2), 0);
    }
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    TableTest::TearDown();
  }
  da_fid_t *fid = nullptr;
  da_ixh_t *file = nullptr;
};

TEST_P(StoredSegments, EveryKindReadBack) {
  const int32_t rle = static_cast<int32_t>(rle_of(kSeg2).size());
  ix_rowset_t *s = nullptr;
  ASSERT_EQ(ixslnew(&s), 0);
  s->file = file;
  s->segsize = S;
  ixseglink(&s->list, stored_node(101, IX_SEG_RAW, kRaw, B));
  ixseglink(&s->list, stored_node(201, IX_SEG_RLE, kRle, rle));
  ixseglink(&s->list, stored_node(301, IX_SEG_LIST, kList, 16));
  ixseglink(&s->list, stored_node(401, IX_SEG_ONE, 0, 450));
  const std::vector<int64_t> want = {101, 124, 125, 150, 200, 201, 202, 203, 204, 205, 206,
                                     207, 208, 233, 300, 305, 399, 450};
  // The cursor reads the row list as it is stored and the single row from its node.
  EXPECT_EQ(read_set(s), want);
  ix_segnode_t *list = ixsegfind(&s->list, 301), *one = ixsegfind(&s->list, 401);
  EXPECT_EQ(list->kind, IX_SEG_LIST);
  EXPECT_EQ(one->bitmap, nullptr);
  // Counting loads every stored node into a bitmap, the list held from the cursor walk included; the
  // single row counts as one without a bitmap made for it.
  int64_t n = 0;
  ASSERT_EQ(ixslcount(s, &n), 0);
  EXPECT_EQ(n, static_cast<int64_t>(want.size()));
  for (ix_segnode_t *x = s->list.head; x != nullptr; x = x->next)
    EXPECT_EQ(x->kind, x == one ? IX_SEG_ONE : IX_SEG_RAW);
  EXPECT_EQ(one->bitmap, nullptr);
  EXPECT_EQ(read_set(s), want);
  ixslfree(s);
}

TEST_P(StoredSegments, ListLongerThanTheBitmapOfItsSegment) {
  // Two rows of a 64-row segment take 16 bytes; its bitmap has 8.
  ix_segnode_t *n = stored_node(1, IX_SEG_LIST, kList64, 16);
  ASSERT_EQ(ixdbseg(file, 64, n, 0), 0);
  EXPECT_EQ(n->kind, IX_SEG_LIST);
  EXPECT_GE(n->bytes, 16);
  ASSERT_EQ(ixdbseg(file, 64, n, 1), 0);
  EXPECT_EQ(n->kind, IX_SEG_RAW);
  int64_t c = 0, f = 0, l = 0;
  ASSERT_EQ(ixbitcnt(n->bitmap, 8, 1, &c, &f, &l), 0);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(f, 5);
  EXPECT_EQ(l, 60);
  ixsegfree(n);
}

struct Damage {
  const char *what;
  int32_t kind;
  int64_t start, offset, length;
  hs_rc_t rc;
};

TEST_P(StoredSegments, DamagedDataIsRefused) {
  const Damage cases[] = {
      {"raw shorter than a bitmap", IX_SEG_RAW, 101, kRaw, B - 4, IX_RC_DAMAGED},
      {"raw longer than a bitmap", IX_SEG_RAW, 101, kRaw, B + 4, IX_RC_DAMAGED},
      {"run-length longer than a bitmap", IX_SEG_RLE, 201, kRle, B + 2, IX_RC_DAMAGED},
      {"run-length of half a pair", IX_SEG_RLE, 201, kRle, 3, IX_RC_DAMAGED},
      {"run-length of no pair", IX_SEG_RLE, 201, kRle, 0, IX_RC_DAMAGED},
      {"pairs that expand past the bitmap", IX_SEG_RLE, 1, kRleOver, 4, IX_RC_DAMAGED},
      {"list of part of a row", IX_SEG_LIST, 301, kList, 12, IX_RC_DAMAGED},
      {"list longer than its capacity", IX_SEG_LIST, 301, kList3, 24, IX_RC_DAMAGED},
      {"list with a row of another segment", IX_SEG_LIST, 301, kListOut, 16, IX_RC_DAMAGED},
      {"single row of another segment", IX_SEG_ONE, 401, 0, 501, IX_RC_DAMAGED},
      {"single row before its segment", IX_SEG_ONE, 401, 0, 400, IX_RC_DAMAGED},
      {"data past the end of the file", IX_SEG_RAW, 101, kEnd - 6, B, IX_RC_SHORT},
      {"negative offset", IX_SEG_RAW, 101, -16, B, IX_RC_DAMAGED},
      {"kind outside 0 to 4", 6, 101, kRaw, B, IX_RC_UNSUPP},
  };
  for (const Damage &d : cases) {
    for (int load : {0, 1}) {
      ix_segnode_t *n = stored_node(d.start, d.kind, d.offset, d.length);
      EXPECT_EQ(ixdbseg(file, S, n, load), d.rc) << d.what << " load " << load;
      EXPECT_EQ(n->bitmap, nullptr) << d.what;
      ixsegfree(n);
    }
  }
  // Stored data without a file to read it from.
  ix_segnode_t *n = stored_node(101, IX_SEG_RAW, kRaw, B);
  EXPECT_EQ(ixdbseg(nullptr, S, n, 1), IX_RC_UNSUPP);
  ixsegfree(n);
}

TEST_P(StoredSegments, IntoTheCallersBitmap) {
  uint32_t bm[8];
  uint8_t scratch[B];
  ix_segbuf_t rec;
  rec.bitmap = bm;
  rec.room = B;
  // Run-length data expands into a bitmap that was not cleared.
  std::memset(bm, 0xee, sizeof bm);
  rec.kind = IX_SEG_RLE;
  rec.start = 201;
  rec.offset = kRle;
  rec.length = static_cast<int64_t>(rle_of(kSeg2).size());
  ASSERT_EQ(ixdbsegbuf(file, S, &rec, scratch), 0);
  EXPECT_EQ(std::vector<uint32_t>(bm, bm + 4), kSeg2);
  rec.kind = IX_SEG_RAW;
  rec.start = 101;
  rec.offset = kRaw;
  rec.length = B;
  ASSERT_EQ(ixdbsegbuf(file, S, &rec, scratch), 0);
  EXPECT_EQ(std::vector<uint32_t>(bm, bm + 4), kSeg1);
  // A row list needs room for the list itself.
  rec.kind = IX_SEG_LIST;
  rec.start = 1;
  rec.offset = kList64;
  rec.length = 16;
  rec.room = 8;
  EXPECT_EQ(ixdbsegbuf(file, 64, &rec, scratch), IX_RC_UNSUPP);
  rec.room = 16;
  ASSERT_EQ(ixdbsegbuf(file, 64, &rec, scratch), 0);
  int64_t rows[2];
  std::memcpy(rows, bm, 16);
  EXPECT_EQ(rows[0], 5);
  EXPECT_EQ(rows[1], 60);
  rec.offset = kListOut;
  rec.start = 301;
  rec.room = B;
  EXPECT_EQ(ixdbsegbuf(file, S, &rec, scratch), IX_RC_DAMAGED);
  rec.kind = IX_SEG_ONE;
  EXPECT_EQ(ixdbsegbuf(file, S, &rec, scratch), IX_RC_UNSUPP);
  rec.kind = IX_SEG_RLE;
  rec.offset = kRle;
  rec.length = 4;
  EXPECT_EQ(ixdbsegbuf(file, S, &rec, nullptr), IX_RC_UNSUPP);  // no scratch buffer
}

INSTANTIATE_TEST_SUITE_P(Paths, StoredSegments, ::testing::Values(Path::mapped, Path::direct, Path::buffered));

// ---- the expander --------------------------------------------------------------------------------------

TEST(SegmentExpander, PairsAndLists) {
  uint8_t bm[16];
  // A run of 300 equal bytes is two pairs; pairs that produce more than the bitmap are refused.
  std::vector<uint8_t> big(400);
  const uint8_t run300[] = {255, 7, 45, 7};
  EXPECT_EQ(ixhysegexp(big.data(), 400, IX_SEG_RLE, run300, 4, 1, 0), 0);
  EXPECT_EQ(std::count(big.begin(), big.begin() + 300, 7), 300);
  EXPECT_EQ(std::count(big.begin() + 300, big.end(), 0), 100);
  const uint8_t over[] = {10, 1, 7, 2};
  EXPECT_EQ(ixhysegexp(bm, 16, IX_SEG_RLE, over, 4, 1, 0), -1);
  const uint8_t exact[] = {10, 1, 6, 2};
  EXPECT_EQ(ixhysegexp(bm, 16, IX_SEG_RLE, exact, 4, 1, 0), 0);
  EXPECT_EQ(bm[9], 1);
  EXPECT_EQ(bm[15], 2);
  const uint8_t extra[] = {16, 1, 1, 0};  // a pair left over once the bitmap is full
  EXPECT_EQ(ixhysegexp(bm, 16, IX_SEG_RLE, extra, 4, 1, 0), -1);
  // Zero runs are skipped in a bitmap that is already zero, written in one that is not.
  std::memset(bm, 0xff, 16);
  const uint8_t zeros[] = {4, 0, 1, 9};
  EXPECT_EQ(ixhysegexp(bm, 16, IX_SEG_RLE, zeros, 4, 1, 0), 0);
  EXPECT_EQ(bm[0], 0);
  EXPECT_EQ(bm[4], 9);
  EXPECT_EQ(bm[5], 0);
  // Row lists: rows inside the bitmap only.
  std::memset(bm, 0, 16);
  const int64_t rows[] = {101, 228};
  EXPECT_EQ(ixhysegexp(bm, 16, IX_SEG_LIST, rows, 16, 101, 1), 0);
  EXPECT_TRUE(ixbittest(reinterpret_cast<uint32_t *>(bm), 101, 228));
  const int64_t outside[] = {229};
  EXPECT_EQ(ixhysegexp(bm, 16, IX_SEG_LIST, outside, 8, 101, 1), -1);
  EXPECT_EQ(ixhysegexp(bm, 16, IX_SEG_LIST, rows, 12, 101, 1), -1);
  // Raw data must be exactly one bitmap long.
  EXPECT_EQ(ixhysegexp(bm, 16, IX_SEG_RAW, big.data(), 12, 1, 0), -1);
  EXPECT_EQ(ixhysegexp(bm, 16, IX_SEG_RAW, big.data(), 16, 1, 0), 0);
  EXPECT_EQ(ixhysegexp(bm, 16, 6, big.data(), 16, 1, 0), -1);
}

// ---- deleted rows --------------------------------------------------------------------------------------

class DeletedRows : public ixtest::TableTest {};

TEST_F(DeletedRows, LeaveTheSetSegmentBySegment) {
  da_fid_t *w = create("t", S);
  ASSERT_NE(w, nullptr);
  append(w, 300);
  const int32_t id[1] = {1};
  ASSERT_EQ(dacridx(w, "ix", 2, DA_IXF_IDX, 1, id), 0);
  da_ixh_t *h = nullptr;
  ASSERT_EQ(daopidx(w, "ix", 2, 0, &h), 0);
  put(h, 0, std::vector<uint8_t>(kEnd, 0));
  put(h, kRle, rle_of(kSeg1));
  put(h, kList, std::vector<int64_t>{201, 250});
  ASSERT_EQ(daclidx(h, 0), 0);
  ASSERT_EQ(darclos(w), 0);

  da_fid_t *fid = open("t", 2);
  ASSERT_NE(fid, nullptr);
  da_ixh_t *file = nullptr;
  ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY, &file), 0);
  auto make_set = [&](ix_rowset_t **out) {
    ix_rowset_t *s = nullptr;
    ASSERT_EQ(ixslnew(&s), 0);
    for (int64_t r : {1, 97, 98, 99, 100}) ASSERT_EQ(ixsladd(s, r, S), 0);
    s->file = file;
    ixseglink(&s->list, stored_node(101, IX_SEG_RLE, kRle, static_cast<int64_t>(rle_of(kSeg1).size())));
    ixseglink(&s->list, stored_node(201, IX_SEG_LIST, kList, 16));
    *out = s;
  };
  const std::vector<int64_t> all = {1, 97, 98, 99, 100, 101, 124, 125, 150, 200, 201, 250};

  // A table without deleted rows leaves the set as it is, reading nothing.
  ix_rowset_t *s = nullptr;
  make_set(&s);
  ASSERT_EQ(ixsldelbm(fid, s), 0);
  EXPECT_EQ(ixsegfind(&s->list, 101)->bitmap, nullptr);
  EXPECT_EQ(ixsegfind(&s->list, 201)->bitmap, nullptr);
  EXPECT_EQ(read_set(s), all);
  ixslfree(s);

  // Rows 97, 99 and 100 lie in the last, partial word of a 100-row segment.
  for (int64_t r : {97, 99, 100, 250}) ASSERT_EQ(DADELOBS(fid, r), 0);
  make_set(&s);
  ASSERT_EQ(ixsldelbm(fid, s), 0);
  EXPECT_EQ(ixsegfind(&s->list, 101)->bitmap, nullptr);  // no deletions there: not read
  ix_segnode_t *third = ixsegfind(&s->list, 201);
  ASSERT_NE(third->bitmap, nullptr);  // the row list became a bitmap before its rows were cleared
  EXPECT_EQ(third->kind, IX_SEG_RAW);
  EXPECT_EQ(read_set(s), (std::vector<int64_t>{1, 98, 101, 124, 125, 150, 200, 201}));
  ixslfree(s);

  // Another segment size: refused, nothing read or changed.
  make_set(&s);
  s->segsize = 64;
  EXPECT_EQ(ixsldelbm(fid, s), IX_RC_SEGSIZE);
  EXPECT_EQ(ixsegfind(&s->list, 201)->bitmap, nullptr);
  s->segsize = S;
  EXPECT_EQ(read_set(s), all);
  ixslfree(s);

  EXPECT_EQ(daclidx(file, 2), 0);
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
