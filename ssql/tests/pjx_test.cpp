// The parallel join's index reader on real files written in the join index's layout by a small writer:
// entries read back by side whatever order the file names the tables in, stale stamps, other formats and
// tables, the 80-character name limit, and truncated files or counts the file cannot hold.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daio.h"
#include "dapub.h"
#include "pjx.h"
#include "xmkpool.h"

namespace {

pjx_side_t side(const std::string &table, const std::string &column, const pjx_table_t *open) {
  pjx_side_t s{};
  s.tlen = static_cast<int16_t>(table.size());
  std::memcpy(s.table, table.data(), table.size());
  s.clen = static_cast<int16_t>(column.size());
  std::memcpy(s.column, column.data(), column.size());
  s.open = open;
  return s;
}

struct Layout {
  uint32_t format = PJX_FORMAT, version = 1;
  int32_t keylen = 6, word = 77, count = 3;
  std::string first = "alpha";  // the table the file names first, lower case
  double stamp0 = 1000.5, stamp1 = 2000.25;
  int64_t cut = -1;  // bytes to drop from the end
};

class Pjx : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dainit(), 0);
    char tmpl[] = "/tmp/g112pjxXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    pool = xmkpoolcr(4096, 4096, 0);
    ASSERT_NE(pool, nullptr);
  }
  void TearDown() override {
    xmkpooldel(pool);
    std::filesystem::remove_all(dir);
  }
  // Writes the join index of the sides in the layout the reader expects, through the component layer.
  void write(const std::string &name, const Layout &l) {
    std::vector<uint8_t> b(PJX_HDRLEN, 0);
    std::memcpy(&b[0], &l.format, 4);
    std::memcpy(&b[4], &l.version, 4);
    std::memcpy(&b[8], &l.keylen, 4);
    std::memcpy(&b[12], &l.word, 4);
    std::memcpy(&b[16], &l.count, 4);
    const int16_t n = static_cast<int16_t>(l.first.size());
    std::memcpy(&b[24], &n, 2);
    std::memcpy(&b[26], l.first.data(), l.first.size());
    std::memcpy(&b[64], &l.stamp0, 8);
    std::memcpy(&b[112], &l.stamp1, 8);
    // Counts and key lengths the file cannot hold are only claimed in the header, never written.
    const bool real = l.count > 0 && l.count < 100 && l.keylen >= 0 && l.keylen <= 64;
    for (int32_t i = 0; i < (real ? l.count : 0); ++i) {
      uint8_t fixed[PJX_ENTFIXED] = {};
      for (int s = 0; s < 2; ++s) {
        const int32_t w[4] = {i, s, 100 + i, 200 + s};
        const int64_t d[2] = {1000LL * i + s, -i};
        std::memcpy(fixed + 32 * s, w, 16);
        std::memcpy(fixed + 32 * s + 16, d, 16);
      }
      b.insert(b.end(), fixed, fixed + PJX_ENTFIXED);
      for (int k = 0; k < 4; ++k)
        for (int32_t j = 0; j < l.keylen; ++j) b.push_back(static_cast<uint8_t>('a' + (i * 4 + k + j) % 26));
    }
    if (l.cut > 0) b.resize(b.size() - static_cast<size_t>(l.cut));
    da_fdparm_t req;
    ASSERT_EQ(daparsepathl(static_cast<int>(dir.size()), dir.data(), false, &req.paths), 0);
    req.name = name;
    req.flags = DAF_CREATE | DAF_COMPONENT | DAF_RDWR;
    req.blkoff = -1;
    da_fd_t *fd = nullptr;
    mdf_encparms enc;
    ASSERT_GE(dafdopn(&req, &enc, &fd), 0);
    int64_t pos = fd->datastart;
    ASSERT_GE(fd->ops.write(fd, b.data(), static_cast<int32_t>(b.size()), &pos), 0);
    ASSERT_EQ(dafdclo(fd), 0);
    dafrpathl(&req.paths);
  }
  hs_rc_t read(pjx_join_t *j) {
    pjx_t *h = nullptr;
    hs_rc_t rc = pjxopen(j->side, dir.data(), static_cast<int32_t>(dir.size()), &h);
    if (rc != 0) return rc;
    rc = pjxstat(h, pool, j);
    EXPECT_EQ(pjxclose(h), 0);
    return rc;
  }
  std::string dir;
  void *pool = nullptr;
};

TEST_F(Pjx, EntriesComeBackBySideInEitherOrder) {
  write("alpha.jdxid.beta.jdxkey", Layout{});
  const pjx_table_t ta{1000.5}, tb{2000.25};
  for (int order = 0; order < 2; ++order) {
    pjx_join_t j{};
    // The caller's side 0 is ALPHA the first time, BETA the second: the file is found either way.
    j.side[order] = side("ALPHA", "Id", &ta);
    j.side[1 - order] = side("Beta", "KEY", &tb);
    ASSERT_EQ(read(&j), 0);
    ASSERT_EQ(j.count, 3);
    EXPECT_EQ(j.side1first, order);
    for (int i = 0; i < 3; ++i) {
      const pjx_entry_t &e = j.entries[i];
      EXPECT_EQ(e.keylen, 6);
      EXPECT_EQ(e.word, 77);
      // The file's first table's block and keys sit at the place of the caller's ALPHA side.
      const pjx_block_t &alpha = order == 0 ? e.side0 : e.side1;
      const pjx_block_t &beta = order == 0 ? e.side1 : e.side0;
      uint8_t *const *akeys = order == 0 ? e.key0 : e.key1;
      uint8_t *const *bkeys = order == 0 ? e.key1 : e.key0;
      EXPECT_EQ(alpha.w[0], i);
      EXPECT_EQ(alpha.w[1], 0);
      EXPECT_EQ(beta.w[1], 1);
      EXPECT_EQ(beta.d[0], 1000LL * i + 1);
      EXPECT_EQ(alpha.d[1], -i);
      for (int k = 0; k < 4; ++k) {
        const uint8_t *key = k < 2 ? akeys[k] : bkeys[k - 2];
        for (int jx = 0; jx < 6; ++jx) ASSERT_EQ(key[jx], 'a' + (i * 4 + k + jx) % 26);
      }
    }
  }
}

TEST_F(Pjx, StaleFormatAndForeignTablesAreRefused) {
  const pjx_table_t ta{1000.5}, tb{2000.25}, newer{2000.5};
  struct Case {
    const char *what;
    Layout l;
    const pjx_table_t *b;
    hs_rc_t rc;
  };
  Layout stale, fmt, ver, other;
  fmt.format = 0x01000003;
  ver.version = 2;
  other.first = "alphx";
  const Case cases[] = {
      {"table updated since", stale, &newer, PJX_RC_STALE},
      {"format word", fmt, &tb, PJX_RC_STALE},
      {"version", ver, &tb, PJX_RC_STALE},
      {"names neither table", other, &tb, PJX_RC_STALE},
      {"no open record: stamps not checked", stale, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    write("alpha.jdxid.beta.jdxkey", c.l);
    pjx_join_t j{};
    j.side[0] = side("alpha", "id", &ta);
    j.side[1] = side("beta", "key", c.b);
    j.count = 99;
    EXPECT_EQ(read(&j), c.rc);
    EXPECT_EQ(j.count, c.rc == 0 ? 3 : 0);
  }
}

TEST_F(Pjx, NamesOfSeventyOneCharactersFit) {
  // 20 + 20 + 16 + 15 = 71 characters of names: the file name is 80 characters.
  const std::string t1(20, 'a'), c1(16, 'c'), t2(20, 'b'), c2(15, 'd');
  write(t1 + ".jdx" + c1 + "." + t2 + ".jdx" + c2, Layout{.first = t1});
  pjx_join_t j{};
  j.side[0] = side(t2, c2, nullptr);
  j.side[1] = side(t1, c1, nullptr);
  EXPECT_EQ(read(&j), 0);
  EXPECT_EQ(j.count, 3);
  EXPECT_EQ(j.side1first, 1);
  pjx_t *h = nullptr;
  for (int extra : {1, 10}) {  // 72 and 81 characters
    const std::string longer = t2 + std::string(static_cast<size_t>(extra), 'y');
    const pjx_side_t s[2] = {side(t1, c1, nullptr), side(longer, c2, nullptr)};
    EXPECT_EQ(pjxopen(s, dir.data(), static_cast<int32_t>(dir.size()), &h), PJX_RC_NAMELONG) << extra;
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(Pjx, TruncatedFilesAndImpossibleCountsAreReadFailures) {
  Layout shorthdr, shortent, many, bigkey, negative;
  shorthdr.count = 0;
  shorthdr.cut = 100;  // the header itself is cut
  shortent.cut = 3;    // the last key is cut
  many.count = 0x7fffffff;
  bigkey.keylen = 0x40000000;
  bigkey.count = 1;
  negative.count = -1;
  for (const Layout &l : {shorthdr, shortent, many, bigkey, negative}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    write("alpha.jdxid.beta.jdxkey", l);
    pjx_join_t j{};
    j.side[0] = side("alpha", "id", nullptr);
    j.side[1] = side("beta", "key", nullptr);
    EXPECT_EQ(read(&j), PJX_RC_READ) << l.count << " " << l.keylen << " " << l.cut;
    EXPECT_EQ(j.count, 0);
  }
}

}  // namespace
