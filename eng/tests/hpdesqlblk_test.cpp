// The fetch data path's block reader over a byte stream: plain and coded blocks, the end of the rows, the
// server's failure word, lengths beyond the buffers, blocks of part rows or broken code, and a path that
// ends inside a block.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "hpdesqlblk.h"
#include "hpdeuncomp.h"

namespace {

struct Stream {
  std::string bytes;
  size_t at = 0;
};

int32_t readstream(void *ctx, void *buf, int64_t n) {
  auto *s = static_cast<Stream *>(ctx);
  if (s->bytes.size() - s->at < static_cast<size_t>(n)) return 1;
  std::memcpy(buf, s->bytes.data() + s->at, static_cast<size_t>(n));
  s->at += static_cast<size_t>(n);
  return 0;
}

std::string word(int32_t v, bool little) {
  const auto u = static_cast<uint32_t>(v);
  std::string w(4, '\0');
  for (int i = 0; i < 4; ++i) w[i] = static_cast<char>(little ? u >> (8 * i) : u >> (24 - 8 * i));
  return w;
}

constexpr int32_t kRow = 12;

std::string rows(int32_t n) {
  std::string r;
  for (int32_t i = 0; i < n; ++i) r += "row" + std::string(7, ' ') + static_cast<char>('a' + i % 26) + "\n";
  return r;
}

std::string coded(const std::string &plain) {
  std::vector<char> out(plain.size() * 2 + 16);
  const int64_t c = hpdeuncomp(0, out.data(), plain.data(), static_cast<int64_t>(out.size()),
                               static_cast<int64_t>(plain.size()));
  EXPECT_GT(c, 0);
  return std::string(out.data(), static_cast<size_t>(c > 0 ? c : 0));
}

TEST(HpdeSqlBlk, BlocksAsTheServerSendsThem) {
  const std::string plain = rows(20), code = coded(plain);
  ASSERT_LT(code.size(), plain.size());
  const struct {
    const char *what;
    bool little;
    std::string stream;
    int64_t want;
  } cases[] = {
      {"plain, big-endian length", false, word(-static_cast<int32_t>(plain.size()), false) + plain, 20},
      {"plain, little-endian length", true, word(-static_cast<int32_t>(plain.size()), true) + plain, 20},
      {"coded", true, word(static_cast<int32_t>(code.size()), true) + code, 20},
      {"the end of the rows", true, word(0, true), 0},
      {"the server failed", false, word(INT32_MIN, false), HPDE_BLK_SRVFAIL},
      {"beyond the buffers", true, word(-100000, true) + plain, HPDE_BLK_TOOBIG},
      {"a part row", true, word(-(kRow + 5), true) + plain.substr(0, kRow + 5), HPDE_BLK_DAMAGED},
      {"code that ends in an escape", true, word(2, true) + std::string("\x19\x01", 2), HPDE_BLK_DAMAGED},
      {"the path ends inside the block", true, word(-static_cast<int32_t>(plain.size()), true) + plain.substr(0, 30),
       HPDE_BLK_LOST},
      {"the path ends inside the length", true, std::string(2, '\0'), HPDE_BLK_LOST},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Stream s{c.stream};
    std::vector<char> rec(1024), blk(1024);
    const hpde_sqlblk_t b{readstream, &s, c.little, rec.data(), 1024, blk.data(), 1024, kRow};
    char *at = nullptr;
    const int64_t got = hpdesqlblkrd(&b, &at);
    EXPECT_EQ(got, c.want);
    if (got > 0) {
      EXPECT_EQ(std::string(at, static_cast<size_t>(got * kRow)), plain);
    } else if (got < 0) {
      EXPECT_EQ(at, nullptr);
    }
  }
}

TEST(HpdeSqlBlk, RowOrderOfPlatforms) {
  for (const char *p : {"NT      ", "LIX     ", "SOL-x64 ", "LAX     ", "ALPHAOSF"}) EXPECT_TRUE(hpdesqlrowlittle(p)) << p;
  for (const char *p : {"LNX     ", "HP-UX   ", "        "}) EXPECT_FALSE(hpdesqlrowlittle(p)) << p;
}

}  // namespace
