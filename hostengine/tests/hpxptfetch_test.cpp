// The pass-through fetch's rows over a data path whose other end the test writes: plain and coded blocks
// delivered row by row into the column area (numeric columns byte-reversed from a big-endian server), the
// end of the rows (2049, again on the next call), a block that does not expand ("Compression failure"),
// the server's failure word and a data path that ends inside a block ((611, 75)), each failing every later
// fetch too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "datapair.h"
#include "hostenv.h"
#include "hpdesql.h"
#include "hpxptstmt.h"
#include "hpxrledec.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

constexpr int32_t kRow = 16, kPer = 8;

std::string word(int32_t v, bool little) {
  const auto u = static_cast<uint32_t>(v);
  std::string w(4, '\0');
  for (int i = 0; i < 4; ++i) w[i] = static_cast<char>(little ? u >> (8 * i) : u >> (24 - 8 * i));
  return w;
}

// Row i as the server sends it: a numeric column (the double i, big-endian or not) and 8 characters.
std::string srvrow(int32_t i, bool little) {
  const double v = i;
  std::string n(reinterpret_cast<const char *>(&v), 8);
  if (!little) n.assign(n.rbegin(), n.rend());
  std::string t = "row" + std::to_string(i);
  t.resize(8, ' ');
  return n + t;
}

struct HpxPtFetchBlocks : ::testing::Test {
  zorhost::Host host;
  int peer = -1;
  hpxptfet_t *f = nullptr;
  hpde_sqlcol_t cols[2] = {};
  double num = 0;
  char text[8] = {};
  void SetUp() override {
    mcnctxset(host.ctx(), nullptr);
    std::string err;
    host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
    cols[0].type = 1;
    cols[0].length = 8;
    cols[0].dest = &num;
    cols[1].type = 2;
    cols[1].length = 8;
    cols[1].dest = text;
  }
  void open(bool little, int32_t form = 0) {
    hpxsock_t *d = datapair::make((kRow + 4) * kPer + 4, &peer);
    ASSERT_NE(d, nullptr);
    f = hpxptfetnew(d, kRow, kPer, little, little ? form : 80);
    ASSERT_NE(f, nullptr);
  }
  void TearDown() override {
    hpxptfetfree(f);
    if (peer >= 0) close(peer);
    EXPECT_EQ(host.liveblocks(), 0);
    mcnctxset(nullptr, nullptr);
  }
  void send(const std::string &b) { ASSERT_EQ(write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  hs_rc_t next() { return hpxptfetrow(f, 2, cols); }
  std::string lines() {
    std::string t;
    for (const auto &l : host.log()) t += l + "\n";
    return t;
  }
};

TEST_F(HpxPtFetchBlocks, PlainAndCodedBlocksRowByRow) {
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian server" : "big-endian server");
    if (f != nullptr) {
      hpxptfetfree(f);
      close(peer);
    }
    open(little);
    std::string plain, coded;
    for (int32_t i = 0; i < 3; ++i) plain += srvrow(i, little);
    for (int32_t i = 3; i < 8; ++i) coded += srvrow(i, little);
    std::vector<char> code(coded.size() * 2 + 16);
    const int64_t c = hpxrledec(0, code.data(), coded.data(), static_cast<int64_t>(code.size()),
                                static_cast<int64_t>(coded.size()));
    ASSERT_GT(c, 0);
    send(word(-static_cast<int32_t>(plain.size()), little) + plain + word(static_cast<int32_t>(c), little) +
         std::string(code.data(), static_cast<size_t>(c)) + word(0, little));
    for (int32_t i = 0; i < 8; ++i) {
      ASSERT_EQ(next(), 0) << i << lines();
      EXPECT_EQ(num, i);
      std::string t = "row" + std::to_string(i);
      t.resize(8, ' ');
      EXPECT_EQ(std::string(text, 8), t);
    }
    EXPECT_EQ(next(), HPX_RC_NOROWS);
    EXPECT_EQ(next(), HPX_RC_NOROWS);
    EXPECT_EQ(lines(), "");
  }
}

// Special missing values as the server's form carries them become the local codes: 228..253 are 165..190
// and 254, 255 are 209, 210, for the foreign little-endian form (48) and the big-endian one (80); other
// codes, ordinary numbers and the local form's rows pass unchanged.
TEST_F(HpxPtFetchBlocks, MissingValueCodesOfTheServersFormBecomeLocal) {
  const struct {
    unsigned char sent, want48, want0;
  } codes[] = {{228, 165, 228}, {253, 190, 253}, {254, 209, 254}, {255, 210, 255}, {200, 200, 200}, {165, 165, 165}};
  for (const int32_t form : {0, 48, 80}) {
    SCOPED_TRACE(form);
    if (f != nullptr) {
      hpxptfetfree(f);
      close(peer);
    }
    const bool little = form != 80;
    open(little, form);
    std::string rows;
    for (const auto &c : codes) {
      // The value's bytes from its high-order end: FF FF code 0 0 0 0 0.
      std::string n = {'\xFF', '\xFF', static_cast<char>(c.sent), 0, 0, 0, 0, 0};
      if (little) n.assign(n.rbegin(), n.rend());
      rows += n + "missing ";
    }
    rows += srvrow(7, little);
    send(word(-static_cast<int32_t>(rows.size()), little) + rows + word(0, little));
    for (const auto &c : codes) {
      ASSERT_EQ(next(), 0) << lines();
      unsigned char b[8];
      std::memcpy(b, &num, 8);
      EXPECT_EQ(b[7], 0xFF);
      EXPECT_EQ(b[6], 0xFF);
      EXPECT_EQ(b[5], form == 0 ? c.want0 : c.want48) << static_cast<int>(c.sent);
      EXPECT_EQ(b[0] | b[1] | b[2] | b[3] | b[4], 0);
    }
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(num, 7);
    EXPECT_EQ(next(), HPX_RC_NOROWS);
  }
}

TEST_F(HpxPtFetchBlocks, FailuresEndTheRows) {
  const struct {
    const char *what;
    std::string stream;
    const char *line;  // the host log line, or null for (611, 75)
  } cases[] = {
      {"code that ends in an escape", word(2, true) + std::string("\x19\x01", 2), "Compression failure"},
      {"a part row", word(-(kRow + 3), true) + std::string(kRow + 3, 'x'), "Compression failure"},
      {"the server failed", word(INT32_MIN, true), "The server failed to deliver the rows of the statement."},
      {"the path ends inside the block", word(-kRow, true) + "short", nullptr},
      {"a length beyond the block", word(-100000, true), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (f != nullptr) {
      hpxptfetfree(f);
      close(peer);
    }
    open(true);
    send(word(-kRow, true) + srvrow(0, true) + c.stream);
    shutdown(peer, SHUT_WR);
    ASSERT_EQ(next(), 0);
    {
      std::lock_guard<std::mutex> hold(host.mu);
      host.log_.clear();
      host.messages_.clear();
    }
    EXPECT_EQ(next(), HPX_RC_FAILED);
    EXPECT_EQ(next(), HPX_RC_FAILED) << "no later fetch goes on past the lost block";
    if (c.line != nullptr) {
      EXPECT_EQ(lines(), std::string(c.line) + "\n");
    } else {
      bool seen = false;
      for (const auto &m : host.messages()) seen |= m.set == 611 && m.number == 75;
      EXPECT_TRUE(seen) << lines();
    }
  }
}

}  // namespace
