// Positioning and direct reads against a scripted peer: repositioning inside the current block (every
// kind, consecutive and scattered row numbers, rows locked elsewhere passed over) without a request, the
// previous row at row 1, the first row of the member, direct gets with their place statuses and rows locked
// by another connection (the holder named, the row still delivered), and the skip that moves n + 1 rows on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakepeer.h"
#include "hpcoegtr.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdeobsio.h"
#include "hpdereq.h"
#include "hsmem.h"
#include "vvgcb.h"
#include "xpprint.h"
#include "peerconn.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;

void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

// A YOEGER reply: status, the row, holder names A and B, holder connection id, row number.
Bytes gotrow(uint32_t status, const Bytes &row, int64_t rownum, const std::string &a = "", const std::string &b = "",
             int32_t id = 0) {
  Bytes body;
  fakepeer::put32(body, static_cast<uint32_t>(row.size()), BIG);
  body.insert(body.end(), row.begin(), row.end());
  std::string pa = a, pb = b;
  pa.resize(8, ' ');
  pb.resize(8, ' ');
  fakepeer::puttext(body, pa);
  fakepeer::puttext(body, pb);
  fakepeer::put32(body, static_cast<uint32_t>(id), BIG);
  fakepeer::put64(body, static_cast<uint64_t>(rownum));
  return fakepeer::reply(36, body, status, status == 0 ? 0 : 1, LITTLE);
}

Bytes rowof(double v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

class Pos : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    std::memcpy(server_.platform, "LNX     ", 8);
    server_.level = 52;
    lib_.server = &server_;
    lib_.level = 52;
    mem_.lib = &lib_;
    mem_.memid = 9;
    mem_.reclen = 8;
    mem_.nrows = 40;
    mem_.keepfirst = 1;
    std::memcpy(mem_.openrec, "LIB     ", 8);
  }
  void TearDown() override {
    hpdepfree(mem_.rd.getbuf);
    closeconn();
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  void closeconn() {
    fakepeer::peerclose(conn_);
  }
  void connect(Peer &peer) {
    closeconn();
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    lib_.conn = conn_;
    mem_.conn = conn_;
  }
  std::vector<Bytes> frames(Peer &peer) {
    closeconn();
    std::vector<Bytes> out;
    for (const Bytes &f : peer.received())
      if (!f.empty()) out.push_back(f);
    return out;
  }
  // A block of numbered rows (number, then the row: the number as a double) as the readers leave it after
  // delivering the row at index `at`.
  void block(const std::vector<int64_t> &nums, bool consecutive, int at) {
    blk_.assign(nums.size() * 16, 0);
    for (size_t i = 0; i < nums.size(); i++) {
      std::memcpy(blk_.data() + 16 * i, &nums[i], 8);
      const double v = static_cast<double>(nums[i] < 0 ? -nums[i] : nums[i]);
      std::memcpy(blk_.data() + 16 * i + 8, &v, 8);
    }
    nums_ = consecutive ? std::vector<int64_t>(nums.size(), 0) : nums;
    hpde_rdstate_t &rd = mem_.rd;
    rd.rownums = nums_.data();
    rd.rownum_count = static_cast<int64_t>(nums.size());
    rd.firstnum = consecutive ? nums[0] : 0;
    rd.curblk = blk_.data();
    rd.rowptr = blk_.data() + 16 * (at + 1);
    rd.blkrows = static_cast<int32_t>(nums.size()) - at - 1;
    rd.currow = nums[static_cast<size_t>(at)];
    rd.streamon = 1;
    rd.streaming = 1;
  }
  hs_rc_t reposition(char letter, int64_t value) {
    hpde_req_t r{};
    r.letter = letter;
    r.value = value;
    return hpdeobsio(&mem_, &r);
  }
  hs_rc_t get(char letter, int64_t value, void **row) {
    hpde_req_t r{};
    r.letter = letter;
    r.value = value;
    return hpcoeger(&mem_, &r, row);
  }
  std::string pending() {
    std::string all;
    const char *p;
    int32_t n;
    while (xpargnext(&p, &n) == 0) all.append(p, static_cast<size_t>(n));
    return all;
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
  hpde_mem_t mem_{};
  std::vector<unsigned char> blk_;
  std::vector<int64_t> nums_;
};

// A target inside the current block moves the in-block pointer and the next read delivers it; nothing is
// sent. Row numbers are compared whole (64 bits); a row locked elsewhere (negative number) is passed over.
TEST_F(Pos, InsideTheBlock) {
  const int64_t big = (int64_t{1} << 33) + 5;
  struct Case {
    std::vector<int64_t> nums;
    bool consecutive;
    int at;  // the row delivered last
    char kind;
    int64_t value;
    int64_t want;  // the row the next read delivers (0: none in the block)
  } cases[] = {
      {{11, 12, 13, 14, 15}, true, 2, 'c', 0, 13},
      {{11, 12, 13, 14, 15}, true, 2, '@', 15, 15},
      {{11, 12, 13, 14, 15}, true, 2, 'n', 0, 14},
      {{11, 12, 13, 14, 15}, true, 2, 'p', 0, 12},
      {{11, 12, 13, 14, 15}, true, 4, '@', 16, 0},
      {{11, 12, -13, 14, 17}, false, 1, 'n', 0, 14},
      {{11, 12, -13, 14, 17}, false, 3, 'p', 0, 12},
      {{11, 12, -13, 14, 17}, false, 3, '@', 17, 17},
      {{11, 12, -13, 14, 17}, false, 0, '@', 16, 0},
      {{11, 12, 14, 17}, false, 0, '-', 14, 14},
      {{11, 12, 14, 17}, false, 0, '+', 12, 12},
      {{big - 2, big - 1, big}, true, 0, '@', big, big},
      {{big - 2, big - 1, big}, true, 0, '@', big - (int64_t{1} << 32), 0},
  };
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + std::to_string(c.value));
    mem_.rd = {};
    block(c.nums, c.consecutive, c.at);
    ASSERT_EQ(reposition(c.kind, c.value), 0);
    if (c.want == 0) {
      EXPECT_EQ(mem_.rd.pointpend, 1);
      EXPECT_EQ(mem_.rd.streamon, 0);
      continue;
    }
    EXPECT_EQ(mem_.rd.pointpend, 0);
    void *row = nullptr;
    auto read = reinterpret_cast<hpde_rdfn_t>(mem_.rd.reader);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read(&mem_, &row), 0);
    EXPECT_EQ(mem_.rd.currow, c.want);
    double v = 0;
    std::memcpy(&v, row, 8);
    EXPECT_EQ(v, static_cast<double>(c.want));
  }
  EXPECT_TRUE(frames(peer).empty());
}

// Positions outside the block leave a point pending (move kind and row) for the next read; the previous row
// of row 1 is refused and the first row of the member sets no point at all.
TEST_F(Pos, PointsLeftPending) {
  struct Case {
    char kind;
    int64_t value;
    int64_t currow;
    hs_rc_t rc;
    int32_t pend;
    unsigned char move;
    int64_t row;
  } cases[] = {
      {'n', 0, 7, 0, 1, 4, 7},   {'p', 0, 7, 0, 1, 3, 7},   {'p', 0, 1, HPDE_RC_BEFORE1, 0, 0, 0},
      {'l', 0, 7, 0, 1, 1, 7},   {'@', 30, 7, 0, 1, 0, 30}, {'-', 30, 7, 0, 1, 3, 31},
      {'+', 30, 7, 0, 1, 4, 29}, {'+', 1, 7, 0, 0, 0, 7},
  };
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + std::to_string(c.value));
    mem_.rd = {};
    mem_.rd.currow = c.currow;
    EXPECT_EQ(reposition(c.kind, c.value), c.rc);
    EXPECT_EQ(mem_.rd.pointpend, c.pend);
    if (c.pend != 0) {
      EXPECT_EQ(mem_.rd.point.kind, c.move);
      EXPECT_EQ(mem_.rd.point.row, c.row);
    }
    if (c.kind == '+' && c.pend == 0) {
      EXPECT_EQ(mem_.rd.startrow, 1);
      EXPECT_EQ(mem_.rd.point.row, c.currow);
    }
  }
  EXPECT_TRUE(frames(peer).empty());
}

// In a filtered read a position restarts the stream from that row; a rewind afterwards starts the next
// stream at the first row again. Neither sends anything.
TEST_F(Pos, RewindAfterAFilteredPositionStartsAtTheFirstRow) {
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer);
  int marker = 0;
  mem_.rd = {};
  mem_.rd.where = &marker;
  mem_.rd.currow = 7;
  EXPECT_EQ(reposition(0, 500), 0);
  EXPECT_EQ(mem_.rd.startrow, 500);
  EXPECT_EQ(reposition('d', 0), 0);
  EXPECT_EQ(mem_.rd.startrow, 0);
  EXPECT_EQ(mem_.rd.currow, 0);
  mem_.rd.where = nullptr;
  EXPECT_TRUE(frames(peer).empty());
}

// A direct get: the frame (row number, move kind 0), the row in the one-row buffer, and the statuses of the
// reply: the place statuses (also the server's 772 of a downward move that found no row), a row locked by
// another connection (1000, and 1000 more than a place status).
TEST_F(Pos, DirectGets) {
  struct Case {
    uint32_t status;
    int32_t lockwarn;
    hs_rc_t rc;
    int64_t currow;
    bool row;
    bool message;
  } cases[] = {
      {0, 0, 0, 12, true, false},
      {1000, 0, hs_rc(0xC0040015), 12, true, true},
      {1000, 1, hs_rc(0x40040008), 12, true, true},
      {1502, 0, HPDE_RC_EOD, 41, false, false},
      {1510, 0, HPDE_RC_BADROW, 12, false, false},
      {1511, 0, HPDE_RC_NOROW, 12, false, false},
      {1512, 0, HPDE_RC_BEFORE1, 0, false, false},
      {772, 0, HPDE_RC_BEFORE1, 0, false, false},  // a previous row asked from the first one: no row comes
      {2511, 0, HPDE_RC_NOROW, 12, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    Peer peer;
    peer.accept().recvframe(LITTLE);
    peer.send(gotrow(c.status, c.row ? rowof(12.5) : Bytes{}, c.row ? 12 : 0, "ALICE", "BOB", 31));
    peer.recvall();
    peer.start();
    connect(peer);
    mem_.rd = {};
    mem_.rd.lockwarn = c.lockwarn;
    lines_.clear();
    pending();
    void *row = nullptr;
    EXPECT_EQ(get('#', 12, &row), c.rc);
    EXPECT_EQ(mem_.rd.currow, c.currow);
    if (c.row) {
      ASSERT_NE(row, nullptr);
      double v = 0;
      std::memcpy(&v, row, 8);
      EXPECT_EQ(v, 12.5);
      EXPECT_EQ(mem_.rd.lockedpos, 12);
      EXPECT_EQ(mem_.rd.lastget, c.rc == 0 ? 12 : 0);
    }
    const std::string held = pending();
    EXPECT_EQ(held.find("ALICE(BOB connection id 31) is using this observation") != std::string::npos,
              c.message)
        << held;
    std::vector<Bytes> f = frames(peer);
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0].size(), 28u);
    EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 37u);
    EXPECT_EQ(fakepeer::get32(f[0].data() + 12, BIG), 9u);
    EXPECT_EQ(fakepeer::get32(f[0].data() + 20, BIG), 12u);
    EXPECT_EQ(fakepeer::get32(f[0].data() + 24, BIG), 0u);
  }
}

// A request connection that failed stops a direct get before anything is sent.
TEST_F(Pos, BrokenConnection) {
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer);
  conn_->eos = 1;
  void *row = nullptr;
  EXPECT_EQ(get('#', 3, &row), HPDE_RC_FAILED);
  EXPECT_NE(pending().find("disconnected"), std::string::npos);
  EXPECT_TRUE(frames(peer).empty());
}

}  // namespace
