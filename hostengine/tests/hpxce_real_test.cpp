// Server utility files against a real supervisor and data server: a libref assigned through slot 6, then
// files written at random positions and read back, read past their end, truncated, reopened, deleted at
// close, stored views' headers, and a second client refused while the first holds the member lock.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "assignside.h"
#include "hpxce.h"
#include "hpxconn.h"
#include "hpxassign.h"
#include "hpxlib.h"
#include "hpxoeopn.h"
#include "hpxsock.h"
#include "reallib.h"

namespace {

class HpxCeReal : public reallib::RealLib {
 protected:
  void SetUp() override {
    RealLib::SetUp();
    assign("UTLIB");
  }
  hpxcerec_t rec(const std::string &name, const char *type, uint32_t flags) {
    hpxcerec_t r{};
    std::memcpy(r.libref, "UTLIB   ", 8);
    r.lib = lib_->lib;
    r.namelen = static_cast<int16_t>(name.size());
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name.data(), name.size());
    std::memcpy(r.type, type, 8);
    r.flags = flags;
    return r;
  }
  hpxce_t *open(const std::string &name, uint32_t flags, const char *type = "CATALOG ") {
    hpxcerec_t r = rec(name, type, flags);
    hpxce_t *h = nullptr;
    EXPECT_EQ(hpxceopn(nullptr, &h, &r), 0) << side_->logtext() << vs_->out();
    return h;
  }
  void put(hpxce_t *h, const std::string &s) {
    int32_t n = static_cast<int32_t>(s.size());
    ASSERT_EQ(hpxcewrite(h, s.data(), &n), 0) << side_->logtext();
  }
};

// Writes in chunks of 1 byte to 200 KB at random positions, read back in random chunks: the file equals
// the bytes the writes left.
TEST_F(HpxCeReal, RandomWritesAndSeeksReadBackEqual) {
  hpxce_t *h = open("RANDOM", 0x8);
  ASSERT_NE(h, nullptr);
  EXPECT_GE(h->blksize, 65536);
  std::mt19937 rng(7);
  std::vector<char> want;
  std::vector<char> chunk(200 * 1024);
  double pos = 0;
  int64_t written = 0;
  while (written < 10 * 1024 * 1024) {
    if (!want.empty() && rng() % 4 == 0) {
      pos = static_cast<double>(rng() % want.size());
      ASSERT_EQ(hpxceseek2(h, pos), 0);
    }
    const int32_t n = rng() % 3 == 0 ? static_cast<int32_t>(rng() % 16 + 1) : static_cast<int32_t>(rng() % chunk.size() + 1);
    for (int32_t i = 0; i < n; ++i) chunk[static_cast<size_t>(i)] = static_cast<char>(rng());
    int32_t c = n;
    ASSERT_EQ(hpxcewrite(h, chunk.data(), &c), 0) << side_->logtext();
    EXPECT_LT(c, h->blksize);
    const auto p = static_cast<size_t>(pos);
    if (want.size() < p + static_cast<size_t>(n)) want.resize(p + static_cast<size_t>(n));
    std::memcpy(want.data() + p, chunk.data(), static_cast<size_t>(n));
    pos += n;
    written += n;
    double at = 0;
    hpxcetell2(h, &at);
    ASSERT_EQ(at, pos);
  }
  ASSERT_EQ(hpxceflush(h), 0);
  EXPECT_EQ(h->size, static_cast<double>(want.size()));
  ASSERT_EQ(hpxceclose(h, 0), 0) << side_->logtext();

  h = open("RANDOM", 0x1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->size, static_cast<double>(want.size()));
  std::vector<char> got(want.size());
  size_t at = 0;
  while (at < got.size()) {
    int32_t n = static_cast<int32_t>(std::min<size_t>(rng() % (300 * 1024) + 1, got.size() - at));
    ASSERT_EQ(hpxcered(h, got.data() + at, &n), 0) << side_->logtext();
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  EXPECT_TRUE(got == want);
  // Past the end: the note with the bytes there were.
  ASSERT_EQ(hpxceseek2(h, static_cast<double>(want.size() - 10)), 0);
  int32_t n = 100;
  EXPECT_EQ(hpxcered(h, got.data(), &n), HPX_RC_CEEOF);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(std::memcmp(got.data(), want.data() + want.size() - 10, 10), 0);
  // A lock on a file opened for reading sends nothing.
  EXPECT_EQ(hpxcelok(h, 1), 0);
  double info = -1;
  EXPECT_EQ(hpxceinfo(h, 3, &info), HPX_RC_CEKIND);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(hpxceinfo(h, 2, &info), 0);
  EXPECT_EQ(info, static_cast<double>(want.size()));
  EXPECT_EQ(hpxceclose(h, 1), 0) << side_->logtext();
  // Deleted at close: nothing left to read.
  hpxcerec_t r = rec("RANDOM", "CATALOG ", 0x1);
  hpxce_t *gone = nullptr;
  EXPECT_NE(hpxceopn(nullptr, &gone, &r), 0);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(lib_->lib->sock->broken, 0);
}

// Block-sized writes: one whole block fills the buffer and goes at once; 2.5 blocks after 100 bytes.
TEST_F(HpxCeReal, WholeBlocksGoAtOnceAndTheRestIsBuffered) {
  hpxce_t *h = open("BLOCKS", 0x8);
  ASSERT_NE(h, nullptr);
  const int32_t b = h->blksize;
  hpxsock_t *sock = lib_->lib->sock;
  std::string block(static_cast<size_t>(b), 'x');
  int32_t n = b;
  int64_t sends = sock->sends;
  ASSERT_EQ(hpxcewrite(h, block.data(), &n), 0);
  EXPECT_EQ(sock->sends - sends, 1);  // one request for the full buffer
  EXPECT_EQ(n, 0);
  EXPECT_EQ(h->pending, 0);
  EXPECT_EQ(h->size, b);
  put(h, std::string(100, 'a'));
  std::string big(static_cast<size_t>(b) * 5 / 2, 'b');
  n = static_cast<int32_t>(big.size());
  sends = sock->sends;
  ASSERT_EQ(hpxcewrite(h, big.data(), &n), 0);
  EXPECT_EQ(sock->sends - sends, 2);  // the filled buffer, then one whole block from the caller's bytes
  EXPECT_EQ(n, static_cast<int32_t>(big.size()) - (b - 100) - b);
  EXPECT_EQ(h->pending, 1);
  EXPECT_EQ(h->wlen, n);
  // Streamed: one request per block.
  std::string four(static_cast<size_t>(b) * 4, 'c');
  ASSERT_EQ(hpxceflush(h), 0);
  const double end = h->pos;
  sends = sock->sends;
  n = static_cast<int32_t>(four.size());
  ASSERT_EQ(hpxcewrite(h, four.data(), &n), 0);
  EXPECT_EQ(sock->sends - sends, 4);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(h->size, end + four.size());
  // Truncate in the middle, then the end is there.
  ASSERT_EQ(hpxcetrunc(h, b + 50), 0);
  EXPECT_EQ(h->pos, b + 50);
  ASSERT_EQ(hpxceseek(h, -1), 0);
  int32_t at = 0;
  hpxcetell(h, &at);
  EXPECT_EQ(at, static_cast<int32_t>(h->size));
  // Reopen for reading from the start: the cut file.
  ASSERT_EQ(hpxcerop(h, 0x1), 0) << side_->logtext();
  EXPECT_EQ(h->mode & 0xb, 1);
  std::string got(static_cast<size_t>(b) * 3, '\0');
  n = static_cast<int32_t>(got.size());
  EXPECT_EQ(hpxcered(h, got.data(), &n), HPX_RC_CEEOF);
  EXPECT_EQ(n, b + 50);
  EXPECT_EQ(got.substr(0, static_cast<size_t>(b)), block);
  EXPECT_EQ(got.substr(static_cast<size_t>(b), 50), std::string(50, 'a'));
  // And back to writing: a write over the kept block empties it.
  ASSERT_EQ(hpxcerop(h, 0x8), 0) << side_->logtext();
  put(h, "zz");
  ASSERT_EQ(hpxceseek2(h, 0), 0);
  n = 4;
  EXPECT_EQ(hpxcered(h, got.data(), &n), 0);
  EXPECT_EQ(got.substr(0, 4), "zzxx");
  EXPECT_EQ(hpxceclose(h, 1), 0) << side_->logtext();
}

// A stored view's header is handed over at the size the host reads: 64 bytes for version "0003", else 120.
TEST_F(HpxCeReal, StoredViewHeaders) {
  for (const char *version : {"0003", "0002"}) {
    SCOPED_TRACE(version);
    std::string head = "ZORESQL " + std::string(56, 'h') + version + std::string(52, 'v');
    head += std::string(200, 'q');
    hpxce_t *h = open("SAVED", 0x8 | 0x80000000u, "VIEW    ");
    ASSERT_NE(h, nullptr);
    put(h, head);
    ASSERT_EQ(hpxceclose(h, 0), 0) << side_->logtext();
    h = open("SAVED", 0x1, "VIEW    ");
    ASSERT_NE(h, nullptr);
    std::string got(120, '#');
    int32_t n = 120;
    EXPECT_EQ(hpxcered(h, got.data(), &n), 0);
    EXPECT_EQ(n, 120);
    const size_t hs = std::strcmp(version, "0003") == 0 ? 64 : 120;
    EXPECT_EQ(h->pos, static_cast<double>(hs));
    EXPECT_EQ(got.substr(0, hs), head.substr(0, hs));
    EXPECT_EQ(got.substr(hs), std::string(120 - hs, '\0'));
    // The next read continues after the header.
    n = 4;
    EXPECT_EQ(hpxcered(h, got.data(), &n), 0);
    EXPECT_EQ(got.substr(0, 4), head.substr(hs, 4));
    EXPECT_EQ(hpxceclose(h, 1), 0);
  }
}

// A second client of the same user opening a file the first holds the member lock of: refused with the
// member, the lock holder as the server names it, and the first client's file untouched.
TEST_F(HpxCeReal, ASecondClientIsRefusedWhileTheLockIsHeld) {
  hpxce_t *h = open("HELD", 0x8);
  ASSERT_NE(h, nullptr);
  put(h, "first");
  ASSERT_EQ(hpxceflush(h), 0);
  // The second client: an engine descriptor and connection of its own.
  hpxdesc_t desc2{};
  desc2.attention = -1;
  hpxlibctx_t ctx2{side_->host.librefhandle(), &desc2};
  auto *r2 = new hpxlibrec_t{};
  std::memcpy(r2->libref, "UTLIB2  ", 8);
  r2->hostobj = r2;
  side_->host.librefs["UTLIB2  "] = {r2, &desc2};
  hpxconopt_t *o = side_->options(serveropts());
  std::string path = "dom2";
  char *pp = path.data();
  int32_t plen = 4, flags = 0;
  unsigned char attr[88] = {};
  void *a = attr;
  ASSERT_EQ(hpxassign(&desc2, r2, &ctx2, &pp, &plen, o, &flags, &a), 0) << side_->logtext();
  ASSERT_NE(r2->lib->sock, lib_->lib->sock);
  hpxcerec_t r = rec("HELD", "CATALOG ", 0x8);
  r.lib = r2->lib;
  hpxce_t *second = nullptr;
  EXPECT_EQ(hpxceopn(nullptr, &second, &r), HPX_RC_MEMUSE) << side_->logtext();
  EXPECT_EQ(second, nullptr);
  const auto &ins = side_->host.inserts_;
  ASSERT_EQ(ins.size(), 3u);
  EXPECT_EQ(ins[0], "MEMBER  ");
  EXPECT_EQ(ins[1], std::string(reinterpret_cast<const char *>(&r), 80));
  EXPECT_EQ(ins[2].rfind("process ", 0), 0u) << ins[2];
  EXPECT_GT(ins[2].size(), 8u);
  EXPECT_EQ(r2->lib->sock->broken, 0);
  EXPECT_EQ(hpxceclose(h, 1), 0);
  hpxlibdrop(r2->lib);
  delete r2;
  for (hpxconn_t *c = desc2.conns, *next = nullptr; c != nullptr; c = next) {
    next = hpxconnnext(c);
    hpxconnfree(c);
  }
}

// The open mode: the first matching row of the flags decides the access bits; the format and lock bits beside.
TEST(HpxCeMode, FlagsGiveTheAccessFormatAndLockBits) {
  const struct {
    uint32_t flags;
    bool locking;
    int32_t mode;
  } cases[] = {
      {0x1, false, 0x81},           {0x1 | 0x2, false, 0x81},       {0x2 | 0x20000000, false, 0x84},
      {0x2, false, 0x82},           {0x8 | 0x80000000u, false, 0x90}, {0x8 | 0x10000000, false, 0xa0},
      {0x8, false, 0x88},           {0, false, 0x80},               {0x8 | 0x4000000, false, 0x48},
      {0x8, true, 0x288},
  };
  for (const auto &c : cases) EXPECT_EQ(hpxcemode(c.flags, c.locking), c.mode) << std::hex << c.flags;
}

// Explicit locking: no member lock at open, so a second client opens the file; the lock operation then
// takes and gives back the server's lock.
TEST_F(HpxCeReal, ExplicitLockingTakesTheLockOnRequest) {
  hpxcerec_t r = rec("EXPLICIT", "CATALOG ", 0x8);
  r.lockreq = -1;
  hpxce_t *h = nullptr;
  ASSERT_EQ(hpxceopn(nullptr, &h, &r), 0) << side_->logtext();
  EXPECT_EQ(h->locking, 1);
  EXPECT_EQ(h->mode & 0x200, 0x200);
  put(h, "abc");
  EXPECT_EQ(hpxcelok(h, 1), 0) << side_->logtext();
  EXPECT_EQ(h->pending, 0);  // the lock writes the pending bytes out first
  EXPECT_EQ(h->pos, 3);
  EXPECT_EQ(hpxcelok(h, 0), 0) << side_->logtext();
  EXPECT_EQ(hpxceclose(h, 1), 0);
}

}  // namespace
