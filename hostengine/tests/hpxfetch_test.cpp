// The block readers and steppers of an open member on a data connection whose other end the test writes:
// plain and coded blocks in either byte order deliver the same rows in place, rows held by other users are
// delivered with their codes and inserts, each block after the first is acknowledged under synchronous
// delivery, damaged lengths and undecodable blocks fail without reading past the receive area, and the
// moves inside the block in hand make no request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "datapair.h"
#include "hostenv.h"
#include "hpxfetch.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxpoint.h"
#include "hpxrledec.h"
#include "hpxsock.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kRowlen = 16, kPerBlock = 4, kBufsize = kPerBlock * (kRowlen + 8);

void put32(Bytes &b, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(big ? v >> (24 - 8 * i) : v >> (8 * i)));
}
void put64(Bytes &b, uint64_t v, bool big) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(big ? v >> (56 - 8 * i) : v >> (8 * i)));
}
// The plain bytes of numbered rows: each number and 16 bytes that name it.
Bytes rows(const std::vector<int64_t> &nums, bool big) {
  Bytes b;
  for (int64_t n : nums) {
    put64(b, static_cast<uint64_t>(n), big);
    const int64_t a = n < 0 ? -n : n;
    for (int i = 0; i < kRowlen; ++i) b.push_back(static_cast<uint8_t>(i < 8 ? 'r' : '0' + a % 10));
  }
  return b;
}
// A block: the length word (negative: plain) and the bytes; coded when `coded`.
Bytes block(const Bytes &plain, bool coded, bool big) {
  Bytes b;
  if (!coded) {
    put32(b, static_cast<uint32_t>(-static_cast<int32_t>(plain.size())), big);
    b.insert(b.end(), plain.begin(), plain.end());
    return b;
  }
  Bytes out(plain.size() * 2 + 16);
  const int64_t n = hpxrledec(0, out.data(), plain.data(), static_cast<int64_t>(out.size()),
                              static_cast<int64_t>(plain.size()));
  put32(b, static_cast<uint32_t>(n), big);
  b.insert(b.end(), out.begin(), out.begin() + n);
  return b;
}

struct HpxFetchBlocks : ::testing::Test {
  zorhost::Host host;
  hpxlib_t lib{};
  hpxmem_t *m = nullptr;
  hpxmrec_t rec{};
  void *cell[4] = {};
  int peer = -1;
  void SetUp() override {
    mcnctxset(host.ctx(), nullptr);
    std::string err;
    host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
    m = static_cast<hpxmem_t *>(mcnalloc(sizeof(hpxmem_t)));
    std::memset(m, 0, sizeof *m);
    m->lib = &lib;
    m->rowlen = kRowlen;
    m->blkrows = kPerBlock;
    m->nobs = 1000;
    m->xfer.bufsize = kBufsize;
    m->rowbuf2 = static_cast<char *>(mcnalloc(kBufsize));
    std::memcpy(m->memid, "MEMBER", 6);
    m->hostrd = cell;
    hpxrdinit(m);
    rec.mem = m;
    connect();
    // A sequential stream whose first block has been read.
    m->seqmode = 1;
    m->rdstarted = 1;
    hpxrdcell(m, m->rd_blkb);
  }
  // A fresh data connection (the receive area: the block size and the length word).
  void connect() {
    if (m->xfer.datasock != nullptr) hpxrddrop(m);
    if (peer >= 0) close(peer);
    m->xfer.datasock = datapair::make(kBufsize + 4, &peer);
    ASSERT_NE(m->xfer.datasock, nullptr);
  }
  void TearDown() override {
    hpxrddrop(m);
    if (peer >= 0) close(peer);
    mcnfree(m->rowbuf2);
    mcnfree(m->obsarr);
    mcnfree(m->xscr);
    mcnfree(m);
    EXPECT_EQ(host.liveblocks(), 0);
    mcnctxset(nullptr, nullptr);
  }
  void send(const Bytes &b) { ASSERT_EQ(write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  hs_rc_t next(hpxfreq_t *r) {
    *r = hpxfreq_t{};
    r->rec = &rec;
    r->type = 9;
    return reinterpret_cast<hs_rc_t (*)(void *)>(cell[0])(r);
  }
  std::vector<int32_t> msgs() {
    std::vector<int32_t> out;
    for (const auto &x : host.messages())
      if (x.set == 611 && x.service != 95) out.push_back(x.number);
    return out;
  }
  std::vector<std::string> inserts() {
    std::lock_guard<std::mutex> l(host.mu);
    return host.inserts_;
  }
};

TEST_F(HpxFetchBlocks, PlainAndCodedBlocksInEitherOrderDeliverTheSameRowsInPlace) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big);
    m->swap = big ? 1 : 0;
    const Bytes plain = rows({7, 8, 9}, big);
    send(block(plain, false, big));
    send(block(plain, true, big));
    hpxfreq_t r;
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(cell[0], reinterpret_cast<void *>(hpxrdblk));
      for (int64_t want = 7; want <= 9; ++want) {
        ASSERT_EQ(next(&r), 0) << pass << " " << want;
        EXPECT_EQ(r.rownum, want);
        EXPECT_EQ(std::string(r.row, 9), "rrrrrrrr" + std::to_string(want));
        ASSERT_NE(r.answer, nullptr);
        EXPECT_EQ(r.answer[0], 2);
        // In place: the row lies in the receive area (plain) or in rowbuf2 (coded).
        const char *base = pass == 0 ? m->xfer.datasock->outbuf : m->rowbuf2;
        EXPECT_EQ(r.row, base + (want - 7) * (kRowlen + 8) + 8);
        if (want == 7) {
          EXPECT_EQ(cell[0], reinterpret_cast<void *>(hpxobsstep));
        }
      }
      EXPECT_EQ(m->obsfirst, 7);
      EXPECT_EQ(m->obscount, 3);
    }
  }
  EXPECT_TRUE(msgs().empty());
}

TEST_F(HpxFetchBlocks, DamagedLengthsAndUndecodableBlocksFailWithoutReadingPastTheArea) {
  struct Case {
    const char *what;
    Bytes bytes;
    int32_t msg;
  };
  Bytes beyond;
  put32(beyond, static_cast<uint32_t>(-(kBufsize + 5)), false);
  beyond.resize(beyond.size() + kBufsize + 5, 'x');
  Bytes huge;
  put32(huge, static_cast<uint32_t>(INT32_MIN), false);
  Bytes odd;
  put32(odd, static_cast<uint32_t>(-25), false);
  odd.resize(odd.size() + 25, 'y');
  Bytes coded;
  put32(coded, 1, false);
  coded.push_back(0x19);  // the code ends inside an escape
  const Case cases[] = {{"beyond the receive area", beyond, 75},
                        {"the most negative length", huge, 75},
                        {"not whole rows", odd, 75},
                        {"does not decode", coded, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    connect();
    host.messages();
    const size_t before = msgs().size();
    const size_t lines = host.log().size();
    send(c.bytes);
    hpxfreq_t r;
    EXPECT_EQ(next(&r), HPX_RC_FAILED);
    if (c.msg != 0) {
      EXPECT_EQ(m->xfer.datasock->broken, 1);
      ASSERT_GT(msgs().size(), before);
      EXPECT_EQ(msgs().back(), c.msg);
    } else {
      const auto log = host.log();
      ASSERT_GT(log.size(), lines);
      EXPECT_NE(log.back().find("Error from decompression routine"), std::string::npos);
    }
  }
}

TEST_F(HpxFetchBlocks, RowsHeldByOtherUsersComeWithTheirCodes) {
  send(block(rows({-3, -4, 5}, false), false, false));
  hpxfreq_t r;
  EXPECT_EQ(next(&r), HPX_RC_LOCKED);
  EXPECT_EQ(r.rownum, 3);
  auto ins = inserts();
  ASSERT_GE(ins.size(), 3u);
  EXPECT_EQ(ins[ins.size() - 3], "RECORD  ");
  EXPECT_EQ(ins[ins.size() - 2].substr(0, 6), "MEMBER");
  EXPECT_EQ(ins.back().substr(0, 15), "conflicting use");
  EXPECT_EQ(next(&r), HPX_RC_LOCKED);
  EXPECT_EQ(r.rownum, 4);
  EXPECT_EQ(inserts()[inserts().size() - 3], "UPDATE  ");
  EXPECT_EQ(next(&r), 0);
  EXPECT_EQ(r.rownum, 5);
  // As warnings: no inserts.
  m->lockwarn = 1;
  send(block(rows({-6, -7}, false), false, false));
  const size_t n = inserts().size();
  EXPECT_EQ(next(&r), HPX_RC_LOCKEDLW);
  EXPECT_EQ(next(&r), HPX_RC_LOCKEDLW);
  EXPECT_EQ(r.rownum, 7);
  EXPECT_EQ(inserts().size(), n);
}

TEST_F(HpxFetchBlocks, SynchronousDeliveryAcknowledgesEveryBlockItReads) {
  m->syncrd = 1;
  send(block(rows({1, 2}, false), false, false));
  send(block(rows({3}, false), false, false));
  hpxfreq_t r;
  for (int64_t want = 1; want <= 3; ++want) {
    ASSERT_EQ(next(&r), 0);
    EXPECT_EQ(r.rownum, want);
  }
  uint8_t acks[4] = {9, 9, 9, 9};
  ASSERT_EQ(read(peer, acks, sizeof acks), 2);
  EXPECT_EQ(acks[0], 0);
  EXPECT_EQ(acks[1], 0);
}

TEST_F(HpxFetchBlocks, MovesInsideTheBlockInHandMakeNoRequest) {
  send(block(rows({11, 12, 13, 14}, false), false, false));
  hpxfreq_t r;
  ASSERT_EQ(next(&r), 0);
  ASSERT_EQ(next(&r), 0);
  ASSERT_EQ(next(&r), 0);
  ASSERT_EQ(r.rownum, 13);
  // lib has no server connection: a request would fail. Each move is followed by the row it names.
  struct Move {
    uint32_t type;
    int64_t row;
    int64_t want;
  } const moves[] = {{4, 11, 11}, {4, 14, 14}, {5, 0, 13}, {7, 0, 13}, {4, 12, 12}};
  for (const Move &mv : moves) {
    hpxfreq_t p{};
    p.rec = &rec;
    p.type = mv.type;
    p.rownum = mv.row;
    ASSERT_EQ(hpxpoint(&p), 0) << mv.type << " " << mv.row;
    ASSERT_EQ(next(&r), 0) << mv.type << " " << mv.row;
    EXPECT_EQ(r.rownum, mv.want) << mv.type << " " << mv.row;
    EXPECT_EQ(std::string(r.row, 9), "rrrrrrrr" + std::to_string(mv.want % 10));
  }
  EXPECT_EQ(m->pospend, 0);
  // A number outside the block: a pending positioned start at it, direction 0, the stream's data
  // connection given up.
  hpxfreq_t p{};
  p.rec = &rec;
  p.type = 4;
  p.rownum = 500;
  ASSERT_EQ(hpxpoint(&p), 0);
  EXPECT_EQ(m->pospend, 1);
  EXPECT_EQ(m->pendpos[0], 0);
  EXPECT_EQ(hpxrdpendrow(m), 500);
  EXPECT_EQ(m->xfer.datasock, nullptr);
  EXPECT_EQ(cell[0], reinterpret_cast<void *>(hpxfetch));
  // The previous row of row 1: refused at once.
  m->currow = 1;
  p.type = 5;
  EXPECT_EQ(hpxpoint(&p), HPX_RC_BEFORE1);
}

}  // namespace
