// Delete map: the exact bytes of its header, pages and bitmaps in a real metadata file, page chaining,
// reload, searches and clears checked against an in-memory model, change counters that make private
// bitmap copies go stale (clears included), and damaged maps.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dadelbm.h"
#include "daiom.h"
#include "datest.h"

using datest::TmpDir;

namespace {

constexpr hs_rc_t RC_BADARG = hs_rc(0x80000220);
constexpr hs_rc_t RC_DAMAGE = hs_rc(0x80000216);

class DaDelMap : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    meta = tmp.sub("meta");
    da_fdparm_t r;
    r.name = "sales.mdf";
    r.paths = datest::paths_of({meta});
    r.flags = DAF_CREATE | DAF_RDWR | DAF_FIRSTPATH;
    mdf_encparms enc;
    ASSERT_EQ(dafdopn(&r, &enc, &mdf), 0);
    host.mdf = mdf;
    host.segsize = &seg;
    host.rowcount = &rows;
    host.delcount = &deleted;
    host.reused = &reused;
    host.dmoff = &slot;
    host.dirty = &dirty;
    host.name = "SALES";
    host.owner = this;
    host.wrhdr = [](da_dmhost_t *h) -> hs_rc_t {
      static_cast<DaDelMap *>(h->owner)->hdr_writes++;
      return 0;
    };
    host.wrdir = [](da_dmhost_t *h) -> hs_rc_t {
      static_cast<DaDelMap *>(h->owner)->dir_writes++;
      return 0;
    };
  }
  void TearDown() override {
    dadmfree(&map);
    if (mdf != nullptr) dafdclo(mdf);
  }
  std::vector<uint8_t> read_at(int64_t off, int32_t len) {
    std::vector<uint8_t> b(static_cast<size_t>(len));
    int32_t got = 0;
    EXPECT_EQ(mdf->ops.read(mdf, b.data(), len, off, &got), 0);
    EXPECT_EQ(got, len);
    return b;
  }
  void del(int64_t n) { ASSERT_EQ(dadmdelete(&host, &map, n), 0) << "row " << n; }
  // Reloads the map from the file, as a new open of the table would.
  void reload() {
    dadmfree(&map);
    ASSERT_EQ(dadmload(&host, &map, DA_DMCOUNT_SETTLE), 0);
  }
  TmpDir tmp;
  std::string meta;
  da_fd_t *mdf = nullptr;
  da_dmhost_t host;
  da_dmap_t *map = nullptr;
  int hdr_writes = 0, dir_writes = 0;
  // The table's header and directory fields the map keeps.
  int64_t rows = 100000, deleted = 0, seg = 100, slot = -1;
  uint32_t reused = 0, dirty = 0;
};

// The model: live runs from row r, at most w rows, as the map must give them.
void model_next(const std::vector<bool> &deleted, int64_t rows, int64_t r, int64_t w, int64_t *first, int64_t *count) {
  *first = 0;
  *count = 0;
  while (r <= rows && deleted[size_t(r)]) ++r;
  if (r > rows || w < 1) return;
  *first = r;
  while (r <= rows && !deleted[size_t(r)] && *count < w) ++r, ++*count;
}

}  // namespace

TEST(DaDelMapSize, BitmapBytes) {
  struct {
    int64_t s;
    int32_t b;
  } cases[] = {{1, 4}, {32, 4}, {33, 8}, {100, 16}, {8192, 1024}, {8193, 1028}};
  for (auto c : cases) EXPECT_EQ(dadmbmsize(c.s), c.b) << c.s;
}

TEST_F(DaDelMap, FirstDeleteWritesHeaderPageAndBitmapFieldByField) {
  del(1);
  EXPECT_EQ(dir_writes, 1);
  EXPECT_EQ(hdr_writes, 1);
  EXPECT_EQ(deleted, 1);
  ASSERT_GE(slot, 0);
  std::vector<uint8_t> h = read_at(slot, DM_HDRLEN);
  EXPECT_EQ(dale_get32(&h[0]), 0x05000001u);
  EXPECT_EQ(dale_get32(&h[4]), 160u);
  EXPECT_EQ(dale_get32(&h[8]), 1u);   // pages
  EXPECT_EQ(dale_get32(&h[12]), 1u);  // bitmaps
  EXPECT_EQ(dale_get32(&h[16]), 16u); // B for S = 100
  EXPECT_EQ(dale_get32(&h[20]), 0u);
  for (int i = 32; i < 160; ++i) ASSERT_EQ(h[size_t(i)], 0) << i;
  int64_t pageoff = int64_t(dale_get64(&h[24]));
  std::vector<uint8_t> p = read_at(pageoff, DM_PAGELEN);
  EXPECT_EQ(dale_get32(&p[0]), 0x05000001u);
  EXPECT_EQ(dale_get32(&p[4]), 1048u);
  EXPECT_EQ(int64_t(dale_get64(&p[8])), -1);
  EXPECT_EQ(dale_get32(&p[16]), 64u);
  EXPECT_EQ(dale_get32(&p[20]), 1u);
  int64_t bmoff = int64_t(dale_get64(&p[24]));
  EXPECT_EQ(int64_t(dale_get64(&p[32])), 1);
  for (int i = 1; i < 64; ++i) {
    EXPECT_EQ(int64_t(dale_get64(&p[size_t(24 + 16 * i)])), -1);
    EXPECT_EQ(int64_t(dale_get64(&p[size_t(32 + 16 * i)])), 0);
  }
  // Only the top bit of the first word, stored little-endian.
  std::vector<uint8_t> b = read_at(bmoff, 16);
  std::vector<uint8_t> want(16, 0);
  want[3] = 0x80;
  EXPECT_EQ(b, want);
}

TEST_F(DaDelMap, SecondDeleteOfARowChangesNothing) {
  del(7);
  std::vector<uint8_t> before = datest::file_bytes(meta + "/sales.mdf.0.0.0.vorn9");
  del(7);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(hdr_writes, 1);
  EXPECT_EQ(datest::file_bytes(meta + "/sales.mdf.0.0.0.vorn9"), before);
}

TEST_F(DaDelMap, RowsOutsideTheTableAreRefused) {
  EXPECT_EQ(dadmdelete(&host, &map, 0), RC_BADARG);
  EXPECT_EQ(dadmdelete(&host, &map, rows + 1), RC_BADARG);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(slot, -1);
}

TEST_F(DaDelMap, Row101IsBitZeroOfTheSecondSegment) {
  del(101);
  del(132);  // bit 31: last bit of word 0
  del(133);  // bit 32: top bit of word 1
  da_dmseg_t *seg = dadmfind(map, 101);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(dadmfind(map, 1), nullptr);
  std::vector<uint8_t> b = read_at(seg->bmoff, 16);
  EXPECT_EQ(dale_get32(&b[0]), 0x80000001u);
  EXPECT_EQ(dale_get32(&b[4]), 0x80000000u);
}

TEST_F(DaDelMap, SixtyFiveSegmentsChainASecondPageAndReload) {
  for (int64_t j = 0; j < 65; ++j) del(j * 100 + 1 + j);  // row j+1 of segment j
  std::vector<uint8_t> h = read_at(slot, DM_HDRLEN);
  EXPECT_EQ(dale_get32(&h[8]), 2u);
  EXPECT_EQ(dale_get32(&h[12]), 65u);
  std::vector<uint8_t> p1 = read_at(int64_t(dale_get64(&h[24])), DM_PAGELEN);
  EXPECT_EQ(dale_get32(&p1[20]), 64u);
  int64_t next = int64_t(dale_get64(&p1[8]));
  ASSERT_GT(next, 0);
  EXPECT_EQ(next, map->curpageoff);
  std::vector<uint8_t> p2 = read_at(next, DM_PAGELEN);
  EXPECT_EQ(dale_get32(&p2[20]), 1u);
  EXPECT_EQ(int64_t(dale_get64(&p2[32])), 6401);
  EXPECT_EQ(int64_t(dale_get64(&p2[8])), -1);

  reload();
  EXPECT_EQ(map->nbuckets, 65);
  EXPECT_EQ(map->curpageoff, next);
  for (int64_t j = 0; j < 65; ++j) {
    int64_t c = -1;
    ASSERT_EQ(dadmcount(&host, map, j * 100 + 1 + j, &c), 0);
    EXPECT_EQ(c, 1) << j;
  }
  // The reloaded map goes on filling its second page.
  del(6601);
  EXPECT_EQ(dale_get32(&read_at(next, DM_PAGELEN)[20]), 2u);
}

TEST_F(DaDelMap, SearchesAndClearsFollowAModel) {
  rows = 2000;
  std::vector<bool> gone(size_t(rows) + 1, false);
  std::mt19937 rng(10);
  // Scattered rows, a whole segment, and runs across segment boundaries.
  for (int i = 0; i < 150; ++i) gone[size_t(1 + rng() % rows)] = true;
  for (int64_t n = 301; n <= 400; ++n) gone[size_t(n)] = true;
  for (int64_t n = 595; n <= 610; ++n) gone[size_t(n)] = true;
  for (int64_t n = 1; n <= rows; ++n)
    if (gone[size_t(n)]) del(n);
  int64_t ndel = 0;
  for (bool d : gone) ndel += d;
  EXPECT_EQ(deleted, ndel);

  auto check = [&](const char *when) {
    da_dmbuf_t priv;
    for (int64_t r = 1; r <= rows + 1; r += 1 + int64_t(rng() % 7)) {
      for (int64_t w : {int64_t(1), int64_t(3), int64_t(50), int64_t(250), int64_t(5000)}) {
        int64_t f, c, mf, mc;
        ASSERT_EQ(dadmnextd(&host, map, &priv, rows, r, w, &f, &c), 0);
        model_next(gone, rows, r, w, &mf, &mc);
        ASSERT_EQ(f, mf) << when << " r=" << r << " w=" << w;
        ASSERT_EQ(c, mc) << when << " r=" << r << " w=" << w;
      }
      int64_t dc = -1, mdc = 0;
      ASSERT_EQ(dadmcount(&host, map, r, &dc), 0);
      for (int64_t n = r; n <= rows && gone[size_t(n)]; ++n) ++mdc;
      ASSERT_EQ(dc, mdc) << when << " r=" << r;
    }
    int64_t f, c, mf = 0, mc = 0;
    ASSERT_EQ(dadmfirst(&host, map, &f, &c), 0);
    for (int64_t n = 1; n <= rows; ++n)
      if (gone[size_t(n)]) {
        mf = n;
        while (n <= rows && gone[size_t(n)]) ++n, ++mc;
        break;
      }
    EXPECT_EQ(f, mf) << when;
    EXPECT_EQ(c, mc) << when;
  };
  check("after deletes");
  reload();
  check("after reload");

  // Clear a run spanning two segments and part of the whole deleted segment.
  uint32_t reused0 = reused;
  ASSERT_EQ(dadmreset(&host, map, 598, 10), 0);
  ASSERT_EQ(dadmreset(&host, map, 350, 51), 0);
  for (int64_t n = 598; n < 608; ++n) gone[size_t(n)] = false;
  for (int64_t n = 350; n <= 400; ++n) gone[size_t(n)] = false;
  EXPECT_EQ(reused, reused0 + 61);
  EXPECT_EQ(dirty & 0x02u, 0x02u);
  EXPECT_EQ(deleted, ndel - 61);
  check("after clears");
  reload();  // the clears reached the file
  check("after clears and reload");
}

TEST_F(DaDelMap, ClearsAndDeletesMakePrivateCopiesStale) {
  del(10);
  da_dmbuf_t priv;
  int64_t f, c;
  ASSERT_EQ(dadmnextd(&host, map, &priv, rows, 10, 5, &f, &c), 0);
  EXPECT_EQ(f, 11);
  // A clear must be seen by the cursor that already holds the segment's bitmap.
  uint32_t before = dadmfind(map, 1)->changes.load();
  ASSERT_EQ(dadmreset(&host, map, 10, 1), 0);
  EXPECT_GT(dadmfind(map, 1)->changes.load(), before);
  ASSERT_EQ(dadmnextd(&host, map, &priv, rows, 10, 5, &f, &c), 0);
  EXPECT_EQ(f, 10);
  EXPECT_EQ(c, 5);
  // And so must a delete.
  del(12);
  ASSERT_EQ(dadmnextd(&host, map, &priv, rows, 10, 5, &f, &c), 0);
  EXPECT_EQ(f, 10);
  EXPECT_EQ(c, 2);
}

TEST_F(DaDelMap, ClearingRowsThatAreNotDeletedFails) {
  EXPECT_EQ(dadmreset(&host, map, 5, 1), RC_DAMAGE);  // no map
  del(5);
  del(6);
  del(20);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dadmreset(&host, map, 5, 3), RC_DAMAGE);  // row 7 is live
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dadmreset: Delete bit not set for obs = 7 on SALES"), std::string::npos) << out;
  // Nothing was cleared, in memory or in the file: every bit is checked before the count and the bits
  // change, so a refused clear never leaves the count off the bits.
  EXPECT_EQ(deleted, 3);
  reload();
  int64_t c = -1;
  ASSERT_EQ(dadmcount(&host, map, 5, &c), 0);
  EXPECT_EQ(c, 2);
  ASSERT_EQ(dadmcount(&host, map, 20, &c), 0);
  EXPECT_EQ(c, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dadmreset(&host, map, 250, 1), RC_DAMAGE);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dadmreset: No delete bit map for obs = 250 on SALES"), std::string::npos) << out;
}

TEST_F(DaDelMap, DamagedMapsAreRefusedOnLoad) {
  for (int64_t j = 0; j < 65; ++j) del(j * 100 + 1);
  dadmfree(&map);
  std::vector<uint8_t> h = read_at(slot, DM_HDRLEN);
  auto put_hdr = [&](const std::vector<uint8_t> &b) {
    int64_t pos = slot;
    ASSERT_EQ(mdf->ops.write(mdf, b.data(), DM_HDRLEN, &pos), 0);
  };
  struct {
    const char *what;
    int field;
    uint32_t value;
  } cases[] = {
      {"three pages promised, two chained", DMH_PAGES, 3},
      {"bitmap size of another segment size", DMH_BMSIZE, 8},
      {"bad version", DMH_VERSION, 0x05000002},
      {"no pages", DMH_PAGES, 0},
      {"more pages than the file holds", DMH_PAGES, 0x7fffffff},
  };
  for (auto &c : cases) {
    std::vector<uint8_t> bad = h;
    dale_put32(&bad[size_t(c.field)], c.value);
    put_hdr(bad);
    EXPECT_EQ(dadmload(&host, &map, DA_DMCOUNT_SETTLE), RC_DAMAGE) << c.what;
    EXPECT_EQ(map, nullptr) << c.what;
  }
  put_hdr(h);
  // A page entry whose first row is not a segment's first row.
  int64_t pageoff = int64_t(dale_get64(&h[24]));
  std::vector<uint8_t> p = read_at(pageoff, DM_PAGELEN);
  std::vector<uint8_t> bad = p;
  dale_put64(&bad[32], 50);
  int64_t pos = pageoff;
  ASSERT_EQ(mdf->ops.write(mdf, bad.data(), DM_PAGELEN, &pos), 0);
  EXPECT_EQ(dadmload(&host, &map, DA_DMCOUNT_SETTLE), RC_DAMAGE);
  pos = pageoff;
  ASSERT_EQ(mdf->ops.write(mdf, p.data(), DM_PAGELEN, &pos), 0);
  EXPECT_EQ(dadmload(&host, &map, DA_DMCOUNT_SETTLE), 0);
}

// A header count that differs from the bits (a writer ended between a delete's bitmap and its header, or a
// reuse's header and its bitmap): a load that settles takes the bits' count and says so when the bits are
// more, and refuses fewer bits than the count (bits lost); one that refuses leaves no map and the count as it
// was.
TEST_F(DaDelMap, ACountOffTheBitsIsSettledOrRefused) {
  for (int64_t n : {3, 4, 250}) del(n);
  dadmfree(&map);
  for (int64_t stale : {2, 4, 0}) {
    SCOPED_TRACE(stale);
    deleted = stale;
    EXPECT_EQ(dadmload(&host, &map, DA_DMCOUNT_REFUSE), RC_DAMAGE);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(deleted, stale);
    testing::internal::CaptureStdout();
    if (stale > 3) {
      // Fewer bits than the count: bits were lost, and the rows they marked would come back.
      EXPECT_EQ(dadmload(&host, &map, DA_DMCOUNT_SETTLE), RC_DAMAGE);
      EXPECT_NE(testing::internal::GetCapturedStdout().find("refused as damaged"), std::string::npos);
      EXPECT_EQ(map, nullptr);
      EXPECT_EQ(deleted, stale);
      continue;
    }
    ASSERT_EQ(dadmload(&host, &map, DA_DMCOUNT_SETTLE), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Delete map of SALES marks 3 rows, its header counts " + std::to_string(stale)), std::string::npos)
        << out;
    EXPECT_EQ(deleted, 3);
    int64_t c = 0;
    ASSERT_EQ(dadmcount(&host, map, 3, &c), 0);
    EXPECT_EQ(c, 2);
    ASSERT_EQ(dadmcount(&host, map, 250, &c), 0);
    EXPECT_EQ(c, 1);
    dadmfree(&map);
  }
}

// The segment size comes from the data set header. One whose bitmap would pass the 32-bit sizes (a header
// bitmap size to match it), or would not fit the metadata file, is refused before a bitmap buffer is sized
// by it; so is the first delete of a table with such a size.
TEST_F(DaDelMap, SegmentSizesWhoseBitmapCannotBeHeldAreRefused) {
  for (int64_t j = 0; j < 3; ++j) del(j * 100 + 1);
  dadmfree(&map);
  const std::vector<uint8_t> h = read_at(slot, DM_HDRLEN);
  struct {
    const char *what;
    int64_t segsize;
    uint32_t bmsize;
  } cases[] = {
      {"2^34 rows, a bitmap of 2^31 bytes", int64_t{1} << 34, 0x80000000u},
      {"2^35 rows, a bitmap of 2^32 bytes", int64_t{1} << 35, 0},
      {"the largest segment size", INT64_MAX, 0},
      {"2^20 rows, a bitmap larger than the file", int64_t{1} << 20, 1u << 17},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = h;
    dale_put32(&bad[DMH_BMSIZE], c.bmsize);
    int64_t pos = slot;
    ASSERT_EQ(mdf->ops.write(mdf, bad.data(), DM_HDRLEN, &pos), 0);
    seg = c.segsize;
    EXPECT_EQ(dadmload(&host, &map, DA_DMCOUNT_SETTLE), RC_DAMAGE);
    EXPECT_EQ(map, nullptr);
  }
  // A table without a map yet: its first delete makes one sized by the segment size.
  slot = -1;
  deleted = 0;
  for (int64_t s : {int64_t{1} << 34, INT64_MAX}) {
    seg = s;
    EXPECT_EQ(dadmdelete(&host, &map, 5), RC_DAMAGE) << s;
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(slot, -1);
  }
}

TEST_F(DaDelMap, BitmapReaderHandsOutWholeSegments) {
  da_dmreader_t rd;
  const uint32_t *bm = nullptr;
  int32_t bytes = 0;
  EXPECT_EQ(dadelbmget(&host, map, &rd, 1, &bm, &bytes), DM_RC_NOMAP);
  del(201);
  del(300);
  EXPECT_EQ(dadelbmget(&host, map, &rd, 1, &bm, &bytes), DM_RC_NOMAP);
  ASSERT_EQ(dadelbmget(&host, map, &rd, 201, &bm, &bytes), 0);
  ASSERT_EQ(bytes, 16);
  EXPECT_EQ(bm[0], 0x80000000u);
  EXPECT_EQ(bm[3], 0x10000000u);  // bit 99
  ASSERT_EQ(dadmreset(&host, map, 201, 1), 0);
  ASSERT_EQ(dadelbmget(&host, map, &rd, 201, &bm, &bytes), 0);
  EXPECT_EQ(bm[0], 0u);  // the reader's copy follows the clear
}

// The map bound to a table's file control block: the directory slot and the deleted-row count reach the
// table's own records, where a later open finds the map.
TEST(DaDelMapTable, DeletesSurviveReleaseAndReopen) {
  datest::init();
  TmpDir tmp;
  std::string dir = tmp.sub("lib");
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_EQ(daoplib(&lp, &lib), 0);
  da_openreq_t r = datest::request("sales", 1);
  std::memcpy(r.encname, "utf-8", 5);
  da_fcb_t *f = nullptr;
  ASSERT_EQ(dacrfcb(lib, &r, nullptr, &f), 0);
  f->hdr.rows = 1000;
  f->hdr.dmrows = 100;
  da_dmhost_t host;
  dadmbind(f, &host);
  da_dmap_t *map = nullptr;
  for (int64_t n : {5, 6, 7, 250, 999}) ASSERT_EQ(dadmdelete(&host, &map, n), 0);
  ASSERT_EQ(dadmreset(&host, map, 6, 1), 0);
  EXPECT_EQ(f->hdr.deleted, 4);
  EXPECT_EQ(f->hdr.reuse, 1u);
  EXPECT_GE(f->dsfhead.slot[DA_SLOT_DELMAP], 0);
  dadmfree(&map);
  int64_t diroff = f->diroff;
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);

  // The table's own records on disk now name the map and count its rows (the table open does not take
  // tables with a delete map yet, so they are read here directly).
  da_fdparm_t fp;
  fp.name = "sales.mdf";
  fp.paths = datest::paths_of({dir});
  fp.flags = DAF_RDWR;
  da_fd_t *mdf = nullptr;
  ASSERT_EQ(dafdopn(&fp, nullptr, &mdf), 0);
  uint8_t b[DA_DSHDR_LEN];
  da_dsfhead_t dsf;
  ASSERT_EQ(damdfrd(mdf, b, DA_DSFHEAD_LEN, diroff), 0);
  ASSERT_EQ(dsfhead_decode(b, DA_DSFHEAD_LEN, &dsf), 0);
  da_dshdr_t hdr;
  ASSERT_EQ(damdfrdhdr(mdf, b, dsf.slot[DA_SLOT_DSHDR]), 0);
  ASSERT_EQ(dshdr_decode(b, DA_DSHDR_LEN, &hdr), 0);
  EXPECT_EQ(hdr.deleted, 4);
  EXPECT_EQ(hdr.reuse, 1u);
  ASSERT_GE(dsf.slot[DA_SLOT_DELMAP], 0);
  dadmbindmdf(mdf, &hdr, &dsf, &host);
  ASSERT_EQ(dadmload(&host, &map, DA_DMCOUNT_SETTLE), 0);
  int64_t first, count;
  ASSERT_EQ(dadmfirst(&host, map, &first, &count), 0);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(count, 1);
  da_dmbuf_t priv;
  ASSERT_EQ(dadmnextd(&host, map, &priv, hdr.rows, 5, 300, &first, &count), 0);
  EXPECT_EQ(first, 6);
  EXPECT_EQ(count, 1);  // row 7 is still deleted
  ASSERT_EQ(dadmnextd(&host, map, &priv, hdr.rows, 8, 300, &first, &count), 0);
  EXPECT_EQ(first, 8);
  EXPECT_EQ(count, 242);  // up to row 249
  dadmfree(&map);
  dafdclo(mdf);
  EXPECT_EQ(dafrlib(lib), 0);
}
