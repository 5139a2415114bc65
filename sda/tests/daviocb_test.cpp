// Variable-length block storage on real files: blocks across vectors and their link, reopen, raw blocks,
// rewrites growing into slack and extension pieces, a second directory level, the length width, and
// damaged headers, directories, vectors and piece chains refused with a status. The row cursor: millions of
// short rows under RLC2 and LZW, a partly filled last block seen by readers and continued after reopen,
// rewrites of single rows, blocks of deleted rows refilled before the table grows, and writers killed while
// appending, after which the table opens, reads and grows.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dariom.h"
#include "daviocb.h"
#include "datest.h"

namespace {

class DaVblock : public datest::LibTest {
 protected:
  static da_openreq_t request(const char *name, int mode) {
    da_openreq_t r = datest::request(name, mode);
    r.org = 3;
    std::memcpy(r.encname, "utf-8", 5);
    return r;
  }
  // A new table of R rows of L bytes per block, compressed by `conv` (null: none), slack G.
  da_fcb_t *create(const char *name, const char *conv, int32_t R, int32_t L, int32_t G, int32_t pad = 0) {
    da_openreq_t r = request(name, 1);
    if (conv != nullptr) {
      r.options |= DA_OPT_COMPRESS;
      std::memcpy(r.conv, conv, 8);
    }
    da_fcb_t *f = nullptr;
    EXPECT_EQ(dacrfcb(lib, &r, nullptr, &f), 0);
    if (f == nullptr) return nullptr;
    da_dshdr_t &h = f->hdr;
    h.rowlen = h.rowlen2 = h.storedrowlen = static_cast<uint32_t>(L);
    h.rowsperblock = static_cast<uint32_t>(R);
    h.blocklen = static_cast<uint32_t>(R * L);
    h.padding = pad;
    h.valF = G;
    EXPECT_EQ(h.org, 3u);
    f->dirty |= DA_DIRTY_DSHDR;
    EXPECT_EQ(davbcreate(f), 0);
    return f;
  }
  da_fcb_t *open(const char *name, int mode, hs_rc_t want = 0) {
    da_openreq_t r = request(name, mode);
    da_fcb_t *f = nullptr;
    EXPECT_EQ(daopfcb(lib, &r, nullptr, &f), want);
    return f;
  }
  // Stores rows as block n through the structure's buffers (buffer 2 for a new block, else buffer 1).
  static hs_rc_t put(da_fcb_t *f, int64_t n, const std::vector<uint8_t> &rows) {
    da_vbcb_t *vb = f->vbcb;
    hs_rc_t rc = davbbufs(vb);
    if (rc != 0) return rc;
    da_vbbuf_t *b = (vb->highest == DA_VB_NONE || n > vb->highest) ? &vb->buf2 : &vb->buf1;
    std::memcpy(b->rows.get(), rows.data(), rows.size());
    b->blk = n;
    b->first = n * vb->R + 1;
    b->count = static_cast<int32_t>(rows.size() / static_cast<size_t>(vb->L));
    b->changed = true;
    rc = PutBlock(vb, b);
    b->empty();
    f->hdr.rows = std::max<int64_t>(f->hdr.rows, n * vb->R + static_cast<int64_t>(rows.size()) / vb->L);
    f->dirty |= DA_DIRTY_DSHDR;
    return rc;
  }
  // Reads block n through vector cache `vec` (the shared one when null).
  static hs_rc_t get(da_fcb_t *f, int64_t n, std::vector<uint8_t> *out, da_vbvec_t *vec = nullptr, bool *comp = nullptr,
                     da_vbloc_t *where = nullptr, bool *inpieces = nullptr) {
    da_vbcb_t *vb = f->vbcb;
    da_vbloc_t loc;
    bool piece = false, c = false;
    hs_rc_t rc = davbloc(vb, n, vec != nullptr ? vec : &vb->vec, &loc, &piece, &c);
    if (rc != 0) return rc;
    std::vector<uint8_t> rows(static_cast<size_t>(vb->blocksize)), cbuf(static_cast<size_t>(vb->M) + 16);
    int32_t len = 0;
    rc = GetBlock(vb, n, loc, piece, c, rows.data(), cbuf.data(), &len);
    if (rc != 0) return rc;
    rows.resize(static_cast<size_t>(len));
    *out = rows;
    if (comp != nullptr) *comp = c;
    if (where != nullptr) *where = loc;
    if (inpieces != nullptr) *inpieces = piece;
    return 0;
  }
  std::string file(const char *prefix) const {
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path().string();
    return {};
  }
  static void patch(const std::string &path, int64_t off, const void *bytes, size_t len) {
    FILE *fp = fopen(path.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseek(fp, static_cast<long>(off), SEEK_SET), 0);
    ASSERT_EQ(fwrite(bytes, 1, len, fp), len);
    fclose(fp);
  }
  static void peek(const std::string &path, int64_t off, void *bytes, size_t len) {
    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseek(fp, static_cast<long>(off), SEEK_SET), 0);
    ASSERT_EQ(fread(bytes, 1, len, fp), len);
    fclose(fp);
  }
  // Rows whose compressibility grows with `noise` (0: runs only; 255: random bytes).
  static std::vector<uint8_t> rows(size_t bytes, uint32_t seed, int noise) {
    std::vector<uint8_t> v(bytes);
    std::mt19937 g(seed);
    for (size_t i = 0; i < bytes; ++i)
      v[i] = static_cast<int>(g() % 256) < noise ? static_cast<uint8_t>(g()) : static_cast<uint8_t>((i / 64 + seed) & 0xff);
    return v;
  }

};

TEST_F(DaVblock, GeometryFollowsRowsPerBlockAndWidensLengthsForLargePieces) {
  struct {
    int64_t R, M;
    uint32_t E, width32, vecsize;
  } cases[] = {
      {1, 100, 2048, 0, (2048 * 8 + 2048 * 2 + 64 * 4 + 8 + 7) / 8 * 8},
      {2, 200, 1024, 0, (1024 * 8 + 1024 * 2 + 32 * 4 + 8 + 7) / 8 * 8},
      {100, 3200, 32, 0, (32 * 8 + 32 * 2 + 4 + 8 + 7) / 8 * 8},
      {64, 32751, 32, 0, (32 * 8 + 32 * 2 + 4 + 8 + 7) / 8 * 8},
      // A first piece of capacity M + 16 beyond 32767 needs 32-bit entries even though M itself fits 16 bits.
      {64, 32752, 32, 1, (32 * 8 + 32 * 4 + 4 + 8 + 7) / 8 * 8},
      {5000, 1 << 20, 32, 1, (32 * 8 + 32 * 4 + 4 + 8 + 7) / 8 * 8},
  };
  for (const auto &c : cases) {
    da_vbgeom_t g = davbgeom(c.R, c.M);
    EXPECT_EQ(g.entries, c.E) << c.R;
    EXPECT_EQ(g.width32, c.width32) << c.M;
    EXPECT_EQ(g.vecsize, c.vecsize) << c.R;
  }
  // The header's bytes, field by field.
  da_vbhead_t h;
  h.root = 0x1122334455;
  h.vecsize = 360;
  h.levels = 2;
  h.npieces = 7;
  h.longest = 3;
  h.longestblk = 99;
  h.minpiece = 40;
  h.maxpiece = 900;
  h.newest = 0x778899;
  h.entries = 32;
  uint8_t b[DA_VBHEAD_LEN];
  vbhead_encode(h, b);
  EXPECT_EQ(dale_get32(b), 0x05000002u);
  EXPECT_EQ(dale_get32(b + 4), 176u);
  EXPECT_EQ(dale_get64(b + 8), 0x1122334455u);
  EXPECT_EQ(dale_get32(b + 16), 360u);
  EXPECT_EQ(dale_get32(b + 24), 2u);
  EXPECT_EQ(dale_get32(b + 28), 7u);
  EXPECT_EQ(dale_get32(b + 36), 99u);
  EXPECT_EQ(dale_get32(b + 40), 40u);
  EXPECT_EQ(dale_get32(b + 44), 900u);
  EXPECT_EQ(dale_get64(b + 48), 0x778899u);
  EXPECT_EQ(dale_get32(b + 56), 32u);
  da_vbhead_t back;
  ASSERT_EQ(vbhead_decode(b, sizeof b, &back), 0);
  EXPECT_EQ(back.root, h.root);
  EXPECT_EQ(back.newest, h.newest);
}

TEST_F(DaVblock, BlocksReadBackAcrossVectorsAfterReopen) {
  struct {
    const char *name, *conv;
    int32_t G;
  } cases[] = {{"rlc", "VORNRLC2", 0}, {"lzw", "VORNLZWC", 40}, {"raw", nullptr, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t R = 100, L = 24;  // 32 blocks per vector
    da_fcb_t *f = create(c.name, c.conv, R, L, c.G);
    ASSERT_NE(f, nullptr);
    const int64_t E = f->vbcb->head.entries;
    ASSERT_EQ(E, 32);
    std::vector<std::vector<uint8_t>> blocks;
    for (int64_t n = 0; n < E + 3; ++n) {
      // Every fifth block is noise the codecs cannot shrink; the last block is partly filled.
      const size_t bytes = n == E + 2 ? 7 * L : static_cast<size_t>(R * L);
      blocks.push_back(rows(bytes, static_cast<uint32_t>(n), n % 5 == 4 ? 256 : 8));
      ASSERT_EQ(put(f, n, blocks.back()), 0) << n;
    }
    const int64_t first_vec = dale_get64(f->vbcb->dirs[0]->img + 8), second_vec = f->vbcb->head.newest;
    EXPECT_EQ(dale_get32(f->vbcb->dirs[0]->img + 4), 2u);
    EXPECT_EQ(dale_get64(f->vbcb->dirs[0]->img + 16), static_cast<uint64_t>(second_vec));
    const int64_t vecsize = f->vbcb->head.vecsize;
    ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);

    // The first vector links to the second; the header names the newest.
    const std::string mdf = file((std::string(c.name) + ".mdf").c_str());
    uint8_t link[8];
    peek(mdf, first_vec + vecsize - 8, link, 8);
    f = open(c.name, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->vbcb, nullptr);
    EXPECT_EQ(static_cast<int64_t>(dale_get64(link)), second_vec);
    EXPECT_EQ(f->vbcb->head.newest, second_vec);
    EXPECT_EQ(f->vbcb->highest, E + 2);
    da_vbvec_t mine;
    for (int64_t n = 0; n < E + 3; ++n) {
      std::vector<uint8_t> got;
      bool comp = true;
      ASSERT_EQ(get(f, n, &got, &mine, &comp), 0) << n;
      EXPECT_EQ(got, blocks[static_cast<size_t>(n)]) << n;
      const bool raw = c.conv == nullptr || n % 5 == 4;  // stored raw: a negative length
      EXPECT_EQ(comp, !raw) << n;
    }
    std::vector<uint8_t> none;
    EXPECT_EQ(get(f, E + 3, &none, &mine), 0x206);
    EXPECT_EQ(get(f, 1024 * E, &none, &mine), 0x206);
    ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  }
}

TEST_F(DaVblock, RewritesGrowIntoSlackThenIntoExtensionPieces) {
  const int32_t R = 64, L = 32;  // 2048-byte blocks
  da_fcb_t *f = create("grow", "VORNRLC2", R, L, 64);
  ASSERT_NE(f, nullptr);
  std::vector<std::vector<uint8_t>> b;
  for (int n = 0; n < 3; ++n) {
    b.push_back(rows(R * L, 10 + n, 0));
    ASSERT_EQ(put(f, n, b.back()), 0);
  }
  da_vbloc_t at0, at;
  bool comp = false, piece = false;
  std::vector<uint8_t> got;
  ASSERT_EQ(get(f, 1, &got, nullptr, &comp, &at0, &piece), 0);
  EXPECT_TRUE(piece);  // one piece with slack
  // A little larger: fits the slack, same place, no extension piece.
  b[1] = rows(R * L, 11, 1);
  ASSERT_EQ(put(f, 1, b[1]), 0);
  ASSERT_EQ(get(f, 1, &got, nullptr, &comp, &at), 0);
  EXPECT_EQ(got, b[1]);
  EXPECT_EQ(at.off, at0.off);
  EXPECT_EQ(f->vbcb->head.npieces, 0u);
  // Much larger: one extension piece.
  b[1] = rows(R * L, 11, 40);
  ASSERT_EQ(put(f, 1, b[1]), 0);
  ASSERT_EQ(get(f, 1, &got, nullptr, &comp, &at), 0);
  EXPECT_EQ(got, b[1]);
  EXPECT_TRUE(comp);
  EXPECT_EQ(at.off, at0.off);
  EXPECT_EQ(f->vbcb->head.npieces, 1u);
  EXPECT_EQ(f->vbcb->head.longest, 2u);
  EXPECT_EQ(f->vbcb->head.longestblk, 1u);
  // Noise: the block goes raw, in the chain (a second extension piece), then small again.
  b[1] = rows(R * L, 11, 256);
  ASSERT_EQ(put(f, 1, b[1]), 0);
  ASSERT_EQ(get(f, 1, &got, nullptr, &comp, &at), 0);
  EXPECT_EQ(got, b[1]);
  EXPECT_FALSE(comp);
  EXPECT_EQ(f->vbcb->head.npieces, 2u);
  std::vector<uint8_t> small = rows(R * L, 12, 0);
  ASSERT_EQ(put(f, 0, small), 0);
  b[0] = small;
  // Neighbours are untouched throughout.
  ASSERT_EQ(get(f, 2, &got), 0);
  EXPECT_EQ(got, b[2]);
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  f = open("grow", 2);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->vbcb->head.npieces, 2u);
  EXPECT_EQ(f->vbcb->head.minpiece > 16, true);
  EXPECT_GE(f->vbcb->head.maxpiece, f->vbcb->head.minpiece);
  for (int n = 0; n < 3; ++n) {
    da_vbvec_t mine;
    ASSERT_EQ(get(f, n, &got, &mine), 0);
    EXPECT_EQ(got, b[static_cast<size_t>(n)]) << n;
  }
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
}

TEST_F(DaVblock, PlainBlocksRelocateGrowAtTheEndOrChainInTheMiddle) {
  const int32_t R = 64, L = 32;
  da_fcb_t *f = create("plain", "VORNLZWC", R, L, 0);
  ASSERT_NE(f, nullptr);
  std::vector<std::vector<uint8_t>> b;
  for (int n = 0; n < 3; ++n) {
    b.push_back(rows(R * L, 20 + n, 2));
    ASSERT_EQ(put(f, n, b.back()), 0);
  }
  da_vbloc_t before, after;
  bool piece = true, comp = false;
  std::vector<uint8_t> got;
  ASSERT_EQ(get(f, 2, &got, nullptr, &comp, &before, &piece), 0);
  EXPECT_FALSE(piece);
  // The last block grows where it is.
  b[2] = rows(R * L, 22, 60);
  ASSERT_EQ(put(f, 2, b[2]), 0);
  ASSERT_EQ(get(f, 2, &got, nullptr, &comp, &after, &piece), 0);
  EXPECT_EQ(got, b[2]);
  EXPECT_EQ(after.off, before.off);
  EXPECT_GT(after.size, before.size);
  EXPECT_FALSE(piece);
  // A block in the middle that grows turns into a chain with an extension piece.
  b[1] = rows(R * L, 21, 60);
  ASSERT_EQ(put(f, 1, b[1]), 0);
  ASSERT_EQ(get(f, 1, &got, nullptr, &comp, &after, &piece), 0);
  EXPECT_EQ(got, b[1]);
  EXPECT_TRUE(piece);
  EXPECT_EQ(f->vbcb->head.npieces, 1u);
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  f = open("plain", 0);
  ASSERT_NE(f, nullptr);
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(get(f, n, &got), 0);
    EXPECT_EQ(got, b[static_cast<size_t>(n)]) << n;
  }
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
}

TEST_F(DaVblock, LargeBlocksTakeThirtyTwoBitLengthsAndFillThem) {
  // 40000-byte blocks: raw blocks and pieces exceed 32767 bytes.
  const int32_t R = 1000, L = 40;
  da_fcb_t *f = create("wide", "VORNRLC2", R, L, 5000);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->vbcb->head.width32, 1u);
  std::vector<uint8_t> noise = rows(R * L, 1, 256), runs = rows(R * L, 2, 0);
  ASSERT_EQ(put(f, 0, noise), 0);
  ASSERT_EQ(put(f, 1, runs), 0);
  ASSERT_EQ(put(f, 1, noise), 0);  // 40000 raw bytes in a chain
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  f = open("wide", 0);
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> got;
  bool comp = true;
  ASSERT_EQ(get(f, 0, &got, nullptr, &comp), 0);
  EXPECT_EQ(got, noise);
  EXPECT_FALSE(comp);
  ASSERT_EQ(get(f, 1, &got), 0);
  EXPECT_EQ(got, noise);
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
}

TEST_F(DaVblock, SecondDirectoryLevelAppearsAtTheLeafsCapacity) {
  // 32 blocks per vector: block 1024 x 32 is the first beyond one leaf.
  const int32_t R = 64, L = 4;
  da_fcb_t *f = create("deep", "VORNRLC2", R, L, 0);
  ASSERT_NE(f, nullptr);
  const int64_t E = f->vbcb->head.entries, last = 1024 * E + 40;
  ASSERT_EQ(E, 32);
  std::vector<uint8_t> blk(R * L);
  for (int64_t n = 0; n <= last; ++n) {
    for (int32_t r = 0; r < R; ++r) dale_put32(blk.data() + 4 * r, static_cast<uint32_t>(n * R + r));
    ASSERT_EQ(put(f, n, blk), 0) << n;
    if (n == 1024 * E - 1) {
      EXPECT_EQ(f->vbcb->head.levels, 1u);
    }
  }
  EXPECT_EQ(f->vbcb->head.levels, 2u);
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  f = open("deep", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->vbcb->head.levels, 2u);
  EXPECT_EQ(f->vbcb->capacity, 1024 * 1024);
  da_vbvec_t mine;
  std::vector<uint8_t> got;
  for (int64_t n : {int64_t{0}, E - 1, E, 1024 * E - 1, 1024 * E, last}) {
    ASSERT_EQ(get(f, n, &got, &mine), 0) << n;
    ASSERT_EQ(got.size(), blk.size());
    EXPECT_EQ(dale_get32(got.data()), static_cast<uint32_t>(n * R)) << n;
  }
  EXPECT_EQ(get(f, last + 1, &got, &mine), 0x206);
  const int64_t leaf = dale_get64(f->vbcb->dirs[1]->img + 8);
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  // A leaf whose level field is wrong is found by the walk.
  uint8_t w[4];
  dale_put32(w, 1);
  patch(file("deep.mdf"), leaf, w, 4);
  f = open("deep", 0);
  ASSERT_NE(f, nullptr);
  da_vbvec_t fresh;
  EXPECT_EQ(get(f, 0, &got, &fresh), hs_rc(0x80000216));
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
}

TEST_F(DaVblock, DamagedStructuresAreRefusedWithAStatus) {
  const int32_t R = 64, L = 32;
  int64_t root = 0, headoff = 0, vec0 = 0, blk1 = 0;
  uint32_t vecsize = 0;
  {
    da_fcb_t *f = create("bad", "VORNRLC2", R, L, 64);
    ASSERT_NE(f, nullptr);
    for (int n = 0; n < 3; ++n) ASSERT_EQ(put(f, n, rows(R * L, 30 + n, 0)), 0);
    ASSERT_EQ(put(f, 1, rows(R * L, 31, 40)), 0);  // block 1 has two pieces
    root = f->vbcb->head.root;
    headoff = f->vbcb->headoff;
    vec0 = f->vbcb->head.newest;
    vecsize = f->vbcb->head.vecsize;
    da_vbloc_t loc;
    bool piece, comp;
    ASSERT_EQ(davbloc(f->vbcb, 1, &f->vbcb->vec, &loc, &piece, &comp), 0);
    blk1 = loc.off;
    ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  }
  const std::string mdf = file("bad.mdf"), dpf = file("bad.dpf");
  ASSERT_FALSE(mdf.empty());
  ASSERT_FALSE(dpf.empty());
  const std::vector<uint8_t> mdfcopy = datest::file_bytes(mdf), dpfcopy = datest::file_bytes(dpf);
  auto restore = [&] {
    patch(mdf, 0, mdfcopy.data(), mdfcopy.size());
    patch(dpf, 0, dpfcopy.data(), dpfcopy.size());
  };
  uint8_t w[8];
  // Header and root damage: the open fails and leaves no file control block behind.
  struct {
    const char *what;
    int64_t off;
    uint32_t value;
  } opens[] = {
      {"root level", root, 3},
      {"root entry count", root + 4, 5000},
      {"levels", headoff + 24, 0},
      {"levels", headoff + 24, 40},
      {"vector size", headoff + 16, 12},
      {"length width", headoff + 20, 7},
      {"record word", headoff, 0x07000002},
      {"leaf entry beyond the metadata file", root + 8, 1u << 30},
  };
  for (const auto &c : opens) {
    SCOPED_TRACE(c.what);
    dale_put32(w, c.value);
    patch(mdf, c.off, w, 4);
    open("bad", 0, hs_rc(0x80000216));
    EXPECT_TRUE(lib->list2.empty());
    restore();
  }
  // Damage found while reading: each read ends with a status.
  struct {
    const char *what;
    const std::string &path;
    int64_t off;
    int64_t value;
    int width;
    int64_t block;
  } reads[] = {
      {"vector offset", mdf, vec0 + 8, -7, 8, 1},
      {"vector length", mdf, vec0 + 8 * 32 + 4 + 2, 0, 2, 1},
      {"piece chain loops onto itself", dpf, blk1, blk1, 8, 1},
      {"piece data longer than its piece", dpf, blk1 + 12, 5000, 4, 1},
  };
  for (const auto &c : reads) {
    SCOPED_TRACE(c.what);
    uint8_t v[8];
    dale_put64(v, static_cast<uint64_t>(c.value));
    patch(c.path, c.off, v, static_cast<size_t>(c.width));
    da_fcb_t *f = open("bad", 0);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> got;
    da_vbvec_t mine;
    const hs_rc_t rc = get(f, c.block, &got, &mine);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, 0x206);
    ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
    restore();
  }
  (void)vecsize;
  // Undamaged again, every block reads.
  da_fcb_t *f = open("bad", 0);
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> got;
  for (int n = 0; n < 3; ++n) EXPECT_EQ(get(f, n, &got), 0) << n;
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
}

// ---- the row cursor ----------------------------------------------------------------------------------------

// Row r of the cursor tests: its number, then bytes that repeat for runs of rows (so that blocks compress)
// mixed with the row number's low byte.
void fill(uint8_t *p, int32_t L, int64_t r, int64_t salt = 0) {
  dale_put64(p, static_cast<uint64_t>(r + salt));
  for (int32_t i = 8; i < L; ++i) p[i] = static_cast<uint8_t>(i < 12 ? (r >> 9) + salt : (i == L - 1 ? r : 0x20));
}
bool same(const uint8_t *p, int32_t L, int64_t r, int64_t salt = 0) {
  uint8_t want[256];
  fill(want, L, r, salt);
  return std::memcmp(p, want, static_cast<size_t>(L)) == 0;
}

class DaVcursor : public DaVblock {
 protected:
  // A table of organisation 3 created through a table handle, with its geometry and block directory.
  da_fid_t *table(const char *name, const char *conv, int32_t R, int32_t L, int32_t G, uint32_t hflags = 0,
                  int64_t rowsperpart = 0) {
    da_openreq_t r = request(name, 1);
    r.partsize = rowsperpart * L;
    r.options |= DA_OPT_COMPRESS;
    std::memcpy(r.conv, conv, 8);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return nullptr;
    da_dshdr_t &h = fid->fcb->hdr;
    EXPECT_EQ(h.org, 3u);
    h.rowlen = h.rowlen2 = h.storedrowlen = static_cast<uint32_t>(L);
    h.rowsperblock = static_cast<uint32_t>(R);
    h.blocklen = static_cast<uint32_t>(R * L);
    h.valF = G;
    h.dmrows = 1024;
    h.rowsperpart = rowsperpart;
    h.flags |= hflags;
    fid->fcb->dirty |= DA_DIRTY_DSHDR;
    EXPECT_EQ(davbcreate(fid->fcb), 0);
    dasetiocbops(fid);
    return fid;
  }
  da_fid_t *reopen(const char *name, int mode) {
    da_openreq_t r = request(name, mode);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    return fid;
  }
};

// A cursor with a transfer vector of n elements of `rows` rows.
struct Cur {
  da_iocb_t *cb = nullptr;
  std::vector<da_iovec_t> vec;
  std::vector<std::vector<uint8_t>> bufs;
  int32_t L;
  Cur(da_fid_t *fid, uint32_t flags, int n, int32_t rows, int32_t rowlen) : L(rowlen) {
    EXPECT_EQ(DAGETIOCB(fid, flags, &cb), 0);
    vec.resize(static_cast<size_t>(n));
    bufs.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      bufs[size_t(i)].assign(static_cast<size_t>(rows) * static_cast<size_t>(L), 0);
      vec[size_t(i)].buf = bufs[size_t(i)].data();
    }
    if (cb != nullptr) {
      EXPECT_EQ(DASETBUF(cb, vec.data(), rows * L), 0);
    }
  }
  ~Cur() {
    if (cb != nullptr) {
      EXPECT_EQ(DAFREEIOCB(cb), 0);
    }
  }
  // Writes rows first..first+count-1 at the current row, in elements of `per` rows.
  hs_rc_t write(int64_t first, int64_t count, int32_t per, int64_t salt = 0) {
    int64_t r = first;
    while (r < first + count) {
      int n = 0;
      for (; n < static_cast<int>(vec.size()) && r < first + count; ++n) {
        const int32_t k = static_cast<int32_t>(std::min<int64_t>(per, first + count - r));
        for (int32_t i = 0; i < k; ++i) fill(bufs[size_t(n)].data() + size_t(i) * size_t(L), L, r + i, salt);
        vec[size_t(n)].count = k;
        vec[size_t(n)].pos = -1;
        r += k;
      }
      hs_rc_t rc = DAWRITEV(cb, n);
      if (rc != 0 || cb->lastdone != n - 1) return rc != 0 ? rc : cb->laststat;
    }
    return 0;
  }
  // Reads to the end of the table, checking every row; returns the rows read.
  int64_t read_all(int64_t first, int64_t salt = 0) {
    int64_t r = first;
    for (;;) {
      hs_rc_t rc = DAREADV(cb, static_cast<int32_t>(vec.size()));
      if (rc != 0) {
        EXPECT_EQ(rc, DA_RC_ENDTAB);
        break;
      }
      for (int32_t e = 0; e <= cb->lastdone; ++e)
        for (int32_t i = 0; i < vec[size_t(e)].count; ++i, ++r)
          if (!same(bufs[size_t(e)].data() + size_t(i) * size_t(L), L, r, salt)) {
            ADD_FAILURE() << "row " << r;
            return r - first;
          }
      if (cb->laststat != 0) {
        EXPECT_EQ(cb->laststat, DA_RC_ENDTAB);
        break;
      }
    }
    return r - first;
  }
};

TEST_F(DaVcursor, MillionsOfShortRowsUnderRlc2AndLzwReadBackEqual) {
  // 32 rows of 16 bytes per block: 64 blocks per vector, one leaf holds 2,097,152 rows, so these tables
  // also grow a second directory level.
  const int32_t R = 32, L = 16;
  const int64_t N = 2'200'000;
  for (const char *conv : {"VORNRLC2", "VORNLZWC"}) {
    SCOPED_TRACE(conv);
    const std::string name = conv[4] == 'R' ? "rlc" : "lzw";
    da_fid_t *fid = table(name.c_str(), conv, R, L, 24);
    ASSERT_NE(fid, nullptr);
    {
      // Transfers of 5000 rows: block-aligned runs go straight to the file, the rest through buffer 2.
      Cur w(fid, DA_IOF_ROWPOS, 4, 5000, L);
      ASSERT_NE(w.cb, nullptr);
      ASSERT_EQ(w.write(1, N, 5000), 0);
    }
    EXPECT_EQ(fid->fcb->hdr.rows, N);
    EXPECT_EQ(fid->fcb->vbcb->head.levels, 2u);
    ASSERT_EQ(darclos(fid), 0);
    int64_t dpf = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind(name + ".dpf", 0) == 0) dpf += static_cast<int64_t>(e.file_size());
    EXPECT_LT(dpf, N * L) << "stored bytes";
    fid = reopen(name.c_str(), 0);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(fid->fcb->vbcb->head.levels, 2u);
    {
      Cur rd(fid, DA_IOF_ROWPOS, 4, 3000, L);
      ASSERT_NE(rd.cb, nullptr);
      EXPECT_EQ(rd.read_all(1), N);
    }
    ASSERT_EQ(darclos(fid), 0);
  }
}

TEST_F(DaVcursor, PartlyFilledLastBlockIsSeenAndContinued) {
  const int32_t R = 50, L = 20;
  da_fid_t *fid = table("part", "VORNRLC2", R, L, 16);
  ASSERT_NE(fid, nullptr);
  {
    Cur w(fid, DA_IOF_ROWPOS, 1, R * 3 + 5, L);
    ASSERT_EQ(w.write(1, R * 3 + 5, R * 3 + 5), 0);
    da_vbcb_t *vb = fid->fcb->vbcb;
    EXPECT_EQ(vb->highest, 2);
    EXPECT_EQ(vb->buf2.count, 5);
    EXPECT_TRUE(vb->buf2.changed);
    // Another cursor sees the five rows still in the buffer.
    Cur rd(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 2, 40, L);
    EXPECT_EQ(rd.read_all(1), R * 3 + 5);
  }
  ASSERT_EQ(darclos(fid), 0);
  fid = reopen("part", 3);
  ASSERT_NE(fid, nullptr);
  {
    Cur w(fid, DA_IOF_ROWPOS, 1, 10, L);
    ASSERT_NE(w.cb, nullptr);
    EXPECT_EQ(w.cb->currow, R * 3 + 6);
    EXPECT_EQ(fid->fcb->vbcb->buf2.blk, 3);  // the last block taken up again
    ASSERT_EQ(w.write(R * 3 + 6, 10, 10), 0);
    EXPECT_EQ(fid->fcb->vbcb->buf2.count, 15);
  }
  ASSERT_EQ(darclos(fid), 0);
  fid = reopen("part", 0);
  ASSERT_NE(fid, nullptr);
  const int64_t N = R * 3 + 15;
  EXPECT_EQ(fid->fcb->vbcb->highest, 3);
  {
    Cur rd(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, 10, L);
    EXPECT_EQ(rd.read_all(1), N);
    // At the end: nothing; ten rows asked at N - 3: four.
    EXPECT_EQ(DAREADV(rd.cb, 1), DA_RC_ENDTAB);
    rd.vec[0].pos = N - 3;
    ASSERT_EQ(DAREADV(rd.cb, 1), 0);
    EXPECT_EQ(rd.vec[0].count, 4);
    EXPECT_TRUE(same(rd.bufs[0].data(), L, N - 3));
    rd.vec[0].pos = N + 1;
    EXPECT_EQ(DAREADV(rd.cb, 1), hs_rc(0x8000025B));
  }
  ASSERT_EQ(darclos(fid), 0);
}

// An element holds at most the rows of the buffer given to DASETBUF: a larger count is refused with
// 0x80000220 before anything is stored (appends and updates, with and without a partition size).
TEST_F(DaVcursor, WriteCountsBeyondTheBufferAreRefused) {
  const int32_t R = 50, L = 20;
  struct Case {
    const char *name;
    int mode;
    int64_t rowsperpart;
  };
  for (const Case &k : {Case{"app", 3, 0}, Case{"upd", 2, 0}, Case{"part", 3, 100}}) {
    SCOPED_TRACE(k.name);
    da_fid_t *fid = table(k.name, "VORNRLC2", R, L, 16, 0, k.rowsperpart);
    ASSERT_NE(fid, nullptr);
    ASSERT_EQ(darclos(fid), 0);
    fid = reopen(k.name, k.mode);
    ASSERT_NE(fid, nullptr);
    {
      Cur w(fid, DA_IOF_ROWPOS, 1, 64, L);
      for (int32_t count : {65, 1000, INT32_MAX, -1}) {
        w.vec[0].count = count;
        w.vec[0].pos = 1;
        EXPECT_EQ(DAWRITEV(w.cb, 1), hs_rc(0x80000220)) << count;
        EXPECT_EQ(w.cb->lastdone, -1);
      }
      ASSERT_EQ(w.write(1, 64, 64), 0);
    }
    EXPECT_EQ(fid->fcb->hdr.rows, 64);
    ASSERT_EQ(darclos(fid), 0);
    fid = reopen(k.name, 0);
    ASSERT_NE(fid, nullptr);
    {
      Cur rd(fid, DA_IOF_ROWPOS, 1, 64, L);
      EXPECT_EQ(rd.read_all(1), 64);
    }
    ASSERT_EQ(darclos(fid), 0);
  }
}

TEST_F(DaVcursor, RewritingRowsReStoresTheirBlocksOnly) {
  const int32_t R = 64, L = 32;
  const int64_t N = 1000;
  da_fid_t *fid = table("upd", "VORNLZWC", R, L, 0);
  ASSERT_NE(fid, nullptr);
  {
    Cur w(fid, DA_IOF_ROWPOS, 2, 300, L);
    ASSERT_EQ(w.write(1, N, 300), 0);
  }
  ASSERT_EQ(darclos(fid), 0);
  fid = reopen("upd", 2);
  ASSERT_NE(fid, nullptr);
  const int64_t changed[] = {500, 1000, 1};
  {
    Cur w(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, 1, L);
    for (int64_t r : changed) {
      ASSERT_EQ(DASETLOC(w.cb, r), 0);
      // Noise in place of a compressible row: the block grows on rewrite.
      fill(w.bufs[0].data(), L, r, 7);
      for (int32_t i = 8; i < L; ++i) w.bufs[0][size_t(i)] = static_cast<uint8_t>(r * 97 + i * 13);
      w.vec[0].count = 1;
      ASSERT_EQ(DAWRITEV(w.cb, 1), 0) << r;
    }
    // A reader of the same table sees the rewritten rows before any flush.
    Cur rd(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, 1, L);
    rd.vec[0].pos = 500;
    ASSERT_EQ(DAREADV(rd.cb, 1), 0);
    EXPECT_EQ(dale_get64(rd.bufs[0].data()), 507u);
  }
  ASSERT_EQ(darclos(fid), 0);
  fid = reopen("upd", 0);
  ASSERT_NE(fid, nullptr);
  {
    Cur rd(fid, DA_IOF_ROWPOS, 1, 128, L);
    int64_t r = 1;
    while (DAREADV(rd.cb, 1) == 0) {
      for (int32_t i = 0; i < rd.vec[0].count; ++i, ++r) {
        const uint8_t *p = rd.bufs[0].data() + size_t(i) * size_t(L);
        const bool rewritten = r == 500 || r == 1000 || r == 1;
        if (rewritten) {
          EXPECT_EQ(dale_get64(p), static_cast<uint64_t>(r + 7)) << r;
          EXPECT_EQ(p[L - 1], static_cast<uint8_t>(r * 97 + (L - 1) * 13)) << r;
        } else {
          EXPECT_TRUE(same(p, L, r)) << r;
        }
      }
    }
    EXPECT_EQ(r, N + 1);
  }
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaVcursor, BlocksOfDeletedRowsAreRefilledBeforeTheTableGrows) {
  const int32_t R = 40, L = 24;
  const int64_t N = R * 10;
  da_fid_t *fid = table("reuse", "VORNRLC2", R, L, 8, DA_HF_REUSEDEL);
  ASSERT_NE(fid, nullptr);
  {
    Cur w(fid, DA_IOF_ROWPOS, 1, R, L);
    ASSERT_EQ(w.write(1, N, R), 0);
  }
  ASSERT_EQ(darclos(fid), 0);
  fid = reopen("reuse", 2);
  ASSERT_NE(fid, nullptr);
  // Blocks 2 and 7 wholly deleted, one row of block 4.
  for (int64_t r = 2 * R + 1; r <= 3 * R; ++r) ASSERT_EQ(DADELOBS(fid, r), 0);
  for (int64_t r = 7 * R + 1; r <= 8 * R; ++r) ASSERT_EQ(DADELOBS(fid, r), 0);
  ASSERT_EQ(DADELOBS(fid, 4 * R + 3), 0);
  EXPECT_EQ(fid->fcb->hdr.deleted, 2 * R + 1);
  {
    Cur w(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, R, L);
    ASSERT_NE(w.cb, nullptr);
    EXPECT_TRUE(w.cb->flags & DA_IOF_REUSE);
    // A write over the deleted row is refused.
    ASSERT_EQ(DASETLOC(w.cb, 4 * R + 1), 0);
    w.vec[0].count = 5;
    EXPECT_EQ(DAWRITEV(w.cb, 1), hs_rc(0x8000023B));
    // Positioned at the end, the cursor goes to the first wholly deleted block, then the next, then the end.
    ASSERT_EQ(DASETLOC(w.cb, N + 1), 0);
    EXPECT_EQ(w.cb->currow, 2 * R + 1);
    ASSERT_EQ(w.write(2 * R + 1, R, R, 1000), 0);
    EXPECT_EQ(w.cb->currow, 7 * R + 1);
    ASSERT_EQ(w.write(7 * R + 1, R, R, 1000), 0);
    EXPECT_EQ(w.cb->currow, N + 1);
    ASSERT_EQ(w.write(N + 1, 5, 5, 1000), 0);
  }
  EXPECT_EQ(fid->fcb->hdr.deleted, 1);
  EXPECT_EQ(fid->fcb->hdr.rows, N + 5);
  ASSERT_EQ(darclos(fid), 0);
  fid = reopen("reuse", 0);
  ASSERT_NE(fid, nullptr);
  {
    Cur rd(fid, DA_IOF_ROWPOS | DA_IOF_ALLROWS, 1, R, L);
    int64_t r = 1;
    while (DAREADV(rd.cb, 1) == 0) {
      for (int32_t i = 0; i < rd.vec[0].count; ++i, ++r) {
        const bool refilled = (r > 2 * R && r <= 3 * R) || (r > 7 * R && r <= 8 * R) || r > N;
        EXPECT_TRUE(same(rd.bufs[0].data() + size_t(i) * size_t(L), L, r, refilled ? 1000 : 0)) << r;
      }
    }
    EXPECT_EQ(r, N + 6);
  }
  {
    // A reader that skips deleted rows passes over the one still deleted and names every row it returns.
    Cur rd(fid, DA_IOF_ROWPOS, 1, 64, L);
    std::vector<int64_t> nums(64);
    rd.vec[0].rownums = nums.data();
    int64_t n = 0, expect = 1;
    while (DAREADV(rd.cb, 1) == 0) {
      for (int32_t i = 0; i < rd.vec[0].count; ++i, ++n, ++expect) {
        if (expect == 4 * R + 3) ++expect;
        EXPECT_EQ(nums[size_t(i)], expect);
        const bool refilled = (expect > 2 * R && expect <= 3 * R) || (expect > 7 * R && expect <= 8 * R) || expect > N;
        EXPECT_TRUE(same(rd.bufs[0].data() + size_t(i) * size_t(L), L, expect, refilled ? 1000 : 0)) << expect;
      }
    }
    EXPECT_EQ(n, N + 4);
  }
  ASSERT_EQ(darclos(fid), 0);
}

// Cursors opened in threads on a table that reuses deleted rows while rows are being deleted: each open
// clears the shared reuse count and reads the count of deleted rows (a data race here fails the
// ThreadSanitizer build); once rows are deleted, an open for writing by row offers to reuse them.
TEST_F(DaVcursor, CursorOpensBesideRowsBeingDeleted) {
  const int32_t R = 20, L = 16;
  const int64_t N = R * 6;
  da_fid_t *fid = table("opens", "VORNRLC2", R, L, 8, DA_HF_REUSEDEL);
  ASSERT_NE(fid, nullptr);
  {
    Cur w(fid, DA_IOF_ROWPOS, 1, R, L);
    ASSERT_EQ(w.write(1, N, R), 0);
  }
  ASSERT_EQ(darclos(fid), 0);
  fid = reopen("opens", 2);
  ASSERT_NE(fid, nullptr);
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&] {
      for (int rounds = 0; !done.load() || rounds < 3; ++rounds) {
        Cur c(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, R, L);
        ASSERT_NE(c.cb, nullptr);
      }
    });
  for (int64_t r = 2 * R + 1; r <= 3 * R; ++r) EXPECT_EQ(DADELOBS(fid, r), 0);
  done = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(fid->fcb->hdr.deleted, R);
  {
    Cur w(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 1, R, L);
    ASSERT_NE(w.cb, nullptr);
    EXPECT_TRUE(w.cb->flags & DA_IOF_REUSE);
  }
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaVcursor, ReadersInThreadsFollowAnAppendingWriter) {
  const int32_t R = 30, L = 16;
  const int64_t N = 60'000;
  da_fid_t *fid = table("threads", "VORNRLC2", R, L, 8);
  ASSERT_NE(fid, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int64_t> bad{0}, seen{0};
  auto reader = [&] {
    Cur rd(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, 2, 700, L);
    for (bool last = false; !last;) {
      last = done.load();  // a writer done before this reader started still leaves it one whole pass
      rd.vec[0].pos = 1;
      rd.vec[1].pos = -1;
      int64_t r = 1;
      for (;;) {
        if (DAREADV(rd.cb, 2) != 0) break;
        for (int32_t e = 0; e <= rd.cb->lastdone; ++e)
          for (int32_t i = 0; i < rd.vec[size_t(e)].count; ++i, ++r)
            if (!same(rd.bufs[size_t(e)].data() + size_t(i) * size_t(L), L, r)) bad++;
        if (rd.cb->laststat != 0) break;
        rd.vec[0].pos = -1;
      }
      seen = std::max<int64_t>(seen.load(), r - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the writer in between passes
    }
  };
  std::thread t1(reader), t2(reader);
  {
    Cur w(fid, DA_IOF_ROWPOS, 1, 1000, L);
    EXPECT_EQ(w.write(1, N / 2, 997), 0);
    // Half way, the writer waits until a reader has passed over the rows so far (on a busy machine the
    // readers' threads might otherwise not run before the writer ends).
    for (int i = 0; i < 10000 && seen.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(w.write(N / 2 + 1, N - N / 2, 997), 0);
  }
  done = true;
  t1.join();
  t2.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(seen.load(), 0);
  {
    Cur rd(fid, DA_IOF_ROWPOS, 1, 4096, L);
    EXPECT_EQ(rd.read_all(1), N);
  }
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaVcursor, PartitionedTableStartsADataPartitionAtEachBoundary) {
  // Five blocks per partition; 23 blocks of rows and a partial one, written in elements that cross the
  // boundaries, then appended to again after reopening.
  const int32_t R = 40, L = 20;
  da_fid_t *fid = table("parts", "VORNLZWC", R, L, 16, 0, 5 * R);
  ASSERT_NE(fid, nullptr);
  {
    Cur w(fid, DA_IOF_ROWPOS, 3, 333, L);
    ASSERT_EQ(w.write(1, 23 * R + 7, 333), 0);
  }
  ASSERT_EQ(darclos(fid), 0);
  fid = reopen("parts", 3);
  ASSERT_NE(fid, nullptr);
  {
    Cur w(fid, DA_IOF_ROWPOS, 1, 100, L);
    ASSERT_EQ(w.write(23 * R + 8, 300, 100), 0);
  }
  ASSERT_EQ(darclos(fid), 0);
  const int64_t N = 23 * R + 307;
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("parts.dpf", 0) == 0) ++files;
  EXPECT_EQ(files, static_cast<int>((N + 5 * R - 1) / (5 * R)));
  fid = reopen("parts", 0);
  ASSERT_NE(fid, nullptr);
  {
    Cur rd(fid, DA_IOF_ROWPOS, 2, 77, L);
    EXPECT_EQ(rd.read_all(1), N);
  }
  ASSERT_EQ(darclos(fid), 0);
}

// ---- writers killed while appending ----------------------------------------------------------------------

// A writer process: appends rows numbered on from the table's count, in batches of varied sizes, until it is
// killed; it writes one byte to `ready` when its cursor is open. With `oldheader` it also writes the header
// after every batch as earlier writers did, counting the rows still in its buffers, and then waits.
[[noreturn]] void appender(da_lib_t *lib, const char *name, int32_t L, int ready, bool oldheader, int64_t batches) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = 3;
  r.org = 3;
  da_fid_t *w = nullptr;
  if (daropen(lib, &r, nullptr, &w) != 0) _exit(2);
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(w, DA_IOF_ROWPOS, &cb) != 0) _exit(3);
  const int32_t most = 200;
  std::vector<uint8_t> buf(static_cast<size_t>(most) * static_cast<size_t>(L));
  da_iovec_t v;
  v.buf = buf.data();
  if (DASETBUF(cb, &v, most * L) != 0) _exit(4);
  if (write(ready, "r", 1) != 1) _exit(5);
  int64_t row = cb->currow;
  for (int64_t k = 0;; ++k) {
    if (k == batches) pause();
    const int32_t n = static_cast<int32_t>(1 + (k * 37 + row) % most);
    for (int32_t i = 0; i < n; ++i) fill(buf.data() + size_t(i) * size_t(L), L, row + i);
    v.count = n;
    v.pos = -1;
    if (DAWRITEV(cb, 1) != 0) _exit(6);
    row += n;
    if (oldheader && dawrhdr(w->fcb) != 0) _exit(7);
  }
}

// Forks an appender and kills it `delay_us` after its cursor is open (with `batches`, once it has written
// them and waits). Returns the writer's wait status.
int run_appender(da_lib_t *lib, const char *name, int32_t L, int delay_us, bool oldheader = false, int64_t batches = -1) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    appender(lib, name, L, p[1], oldheader, batches);
  }
  close(p[1]);
  char c = 0;
  const bool opened = read(p[0], &c, 1) == 1;
  close(p[0]);
  if (opened) usleep(static_cast<useconds_t>(delay_us));
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  return opened ? st : -1;
}

TEST_F(DaVcursor, KilledWritersLeaveATableThatOpensReadsAndGrows) {
  // 25 rows of 24 bytes per block, 32 blocks per vector: batches of up to 200 rows end inside blocks and
  // cross vectors often. Every round kills a writer at a random moment; the table must then open with a count
  // equal to the rows it reads back, each the row written under that number, and never fewer rows than
  // before. Some rounds append a few rows afterwards, so the next writer continues a stored partial block.
  const int32_t R = 25, L = 24;
  da_fid_t *fid = table("killed", "VORNRLC2", R, L, 16);
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(darclos(fid), 0);
  std::mt19937 rng(20261216);
  int64_t N = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const int st = run_appender(lib, "killed", L, static_cast<int>(rng() % 12000));
    ASSERT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    fid = reopen("killed", 0);
    ASSERT_NE(fid, nullptr);
    const int64_t rows = fid->fcb->hdr.rows;
    EXPECT_GE(rows, N);
    {
      Cur rd(fid, DA_IOF_ROWPOS, 2, 150, L);
      ASSERT_EQ(rd.read_all(1), rows);
    }
    ASSERT_EQ(darclos(fid), 0);
    N = rows;
    if (round % 3 == 1) {
      fid = reopen("killed", 3);
      ASSERT_NE(fid, nullptr);
      {
        Cur w(fid, DA_IOF_ROWPOS, 1, 7, L);
        ASSERT_EQ(w.write(N + 1, 7, 7), 0);
      }
      ASSERT_EQ(darclos(fid), 0);
      N += 7;
    }
  }
  EXPECT_GT(N, 0);
  // Appending afterwards continues the table.
  fid = reopen("killed", 3);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->fcb->hdr.rows, N);
  {
    Cur w(fid, DA_IOF_ROWPOS, 2, 40, L);
    ASSERT_EQ(w.write(N + 1, 2 * R * 32 + 13, 40), 0);
  }
  ASSERT_EQ(darclos(fid), 0);
  N += 2 * R * 32 + 13;
  fid = reopen("killed", 0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->fcb->hdr.rows, N);
  {
    Cur rd(fid, DA_IOF_ROWPOS, 1, 333, L);
    EXPECT_EQ(rd.read_all(1), N);
  }
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaVcursor, CountsBeyondTheStoredBlocksAreLoweredAndTailsBeyondTheCountReplaced) {
  const int32_t R = 20, L = 16;
  struct {
    const char *name;
    bool oldheader;
    int64_t batches;
  } cases[] = {
      // A writer that wrote its header as earlier ones did, counting the rows still in its buffers: the
      // count is lowered at open to the rows of the stored blocks.
      {"oldhdr", true, 30},
      // A writer stopped between batches: the header counts the stored blocks only.
      {"newhdr", false, 30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    da_fid_t *fid = table(c.name, "VORNLZWC", R, L, 8);
    ASSERT_NE(fid, nullptr);
    ASSERT_EQ(darclos(fid), 0);
    const int st = run_appender(lib, c.name, L, 200000, c.oldheader, c.batches);
    ASSERT_TRUE(st != -1 && WIFSIGNALED(st)) << st;
    fid = reopen(c.name, 0);
    ASSERT_NE(fid, nullptr);
    const int64_t rows = fid->fcb->hdr.rows;
    EXPECT_GT(rows, 0);
    EXPECT_EQ(rows % R, 0);  // only whole blocks were stored, the partial one stayed in the buffer
    {
      Cur rd(fid, DA_IOF_ROWPOS, 1, 64, L);
      ASSERT_EQ(rd.read_all(1), rows);
    }
    ASSERT_EQ(darclos(fid), 0);
  }
  // A count that lags behind the stored blocks (a writer killed after storing blocks, before its header):
  // appends take the rows after the count and replace the blocks beyond it.
  {
    da_fid_t *fid = table("lag", "VORNRLC2", R, L, 8);
    ASSERT_NE(fid, nullptr);
    {
      Cur w(fid, DA_IOF_ROWPOS, 1, 100, L);
      ASSERT_EQ(w.write(1, 40 * R, 100), 0);
    }
    ASSERT_EQ(darclos(fid), 0);
    da_fcb_t *f = open("lag", 2);
    ASSERT_NE(f, nullptr);
    const int64_t lag = 33 * R + 7;
    f->hdr.rows = lag;
    ASSERT_EQ(dawrhdr(f), 0);
    ASSERT_EQ(dafrfcb(f, DA_FR_DISCARD), 0);
    fid = reopen("lag", 3);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(fid->fcb->hdr.rows, lag);
    {
      Cur w(fid, DA_IOF_ROWPOS, 1, 50, L);
      ASSERT_EQ(w.write(lag + 1, 3 * R + 5, 50, 500), 0);
    }
    ASSERT_EQ(darclos(fid), 0);
    fid = reopen("lag", 0);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(fid->fcb->hdr.rows, lag + 3 * R + 5);
    {
      Cur rd(fid, DA_IOF_ROWPOS, 1, 64, L);
      int64_t r = 1;
      while (DAREADV(rd.cb, 1) == 0)
        for (int32_t i = 0; i < rd.vec[0].count; ++i, ++r)
          ASSERT_TRUE(same(rd.bufs[0].data() + size_t(i) * size_t(L), L, r, r > lag ? 500 : 0)) << r;
      EXPECT_EQ(r, lag + 3 * R + 6);
    }
    ASSERT_EQ(darclos(fid), 0);
  }
}

// A writer that dies at its k-th file write, for every k: the writes before it are on disk, none after it.
struct DieAtWrite {
  static inline int64_t left = 0;
  static inline hs_localops_t saved;
  static int64_t pwrite(int fd, const void *b, uint32_t n, int64_t off) {
    if (--left == 0) _exit(9);
    return saved.pwrite(fd, b, n, off);
  }
};

TEST_F(DaVcursor, AWriterDyingAtAnyOfItsWritesLeavesAReadableTable) {
  const int32_t R = 25, L = 24;
  for (int32_t G : {0, 16}) {
    SCOPED_TRACE(G);
    const std::string name = "die" + std::to_string(G);
    da_fid_t *fid = table(name.c_str(), "VORNRLC2", R, L, G);
    ASSERT_NE(fid, nullptr);
    {
      Cur w(fid, DA_IOF_ROWPOS, 1, 100, L);
      ASSERT_EQ(w.write(1, 3 * R + 7, 100), 0);
    }
    ASSERT_EQ(darclos(fid), 0);
    int64_t N = 3 * R + 7;
    for (int64_t k = 1;; ++k) {
      SCOPED_TRACE(k);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        da_fid_t *w = reopen(name.c_str(), 3);
        if (w == nullptr) _exit(2);
        DieAtWrite::saved = hslocalops;
        DieAtWrite::left = k;
        hslocalops.pwrite = DieAtWrite::pwrite;
        {
          Cur c(w, DA_IOF_ROWPOS, 1, 200, L);
          if (c.write(N + 1, 60, 60) != 0 || c.write(N + 61, 33 * R, 200) != 0) _exit(3);
        }
        _exit(darclos(w) == 0 ? 0 : 4);
      }
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFEXITED(st));
      fid = reopen(name.c_str(), 0);
      ASSERT_NE(fid, nullptr);
      const int64_t rows = fid->fcb->hdr.rows;
      EXPECT_GE(rows, N);
      {
        Cur rd(fid, DA_IOF_ROWPOS, 1, 64, L);
        ASSERT_EQ(rd.read_all(1), rows);
      }
      ASSERT_EQ(darclos(fid), 0);
      N = rows;
      if (WEXITSTATUS(st) == 0) break;
      ASSERT_EQ(WEXITSTATUS(st), 9);
    }
  }
}

}  // namespace
