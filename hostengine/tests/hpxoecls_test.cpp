// The member close against the fake peer: the wait for deferred indexes with a progress header and a failed
// index, the close request's fields, and the close statistics: compression gain, duplicate keys and the
// member that received the duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "hpxdsopts.h"
#include "hpxmem.h"
#include "hpxoecls.h"
#include "oereply.h"
#include "peerlib.h"

namespace {

using fakepeer::Bytes;
using fakepeer::LITTLE;
using oereply::fixed;
using oereply::i32;
using oereply::i64;

struct HpxOecls : peerlib::PeerLib {
  // An update-open handle of member LIB.CARS (ID 7) with two deferred indexes.
  hpxmem_t *handle() {
    auto *m = static_cast<hpxmem_t *>(mcnalloc(sizeof(hpxmem_t)));
    std::memset(m, 0, sizeof *m);
    m->lib = &lib;
    m->mid = 7;
    m->oflags = 4;
    m->rowlen = 16;
    m->nasyncidx = 2;
    std::memcpy(m->memid, "LIB     ", 8);
    const int16_t n = 4;
    std::memcpy(m->memid + offsetof(hpxmemreq_t, namelen), &n, 2);
    std::memset(m->memid + offsetof(hpxmemreq_t, name), ' ', 32);
    std::memcpy(m->memid + offsetof(hpxmemreq_t, name), "CARS", 4);
    std::memcpy(m->xstamp, "XSTAMP01", 8);
    std::memcpy(m->clsattr, "ATTR    ", 8);
    m->clslabellen = 5;
    std::memcpy(m->clslabel, "Cars!", 5);
    return m;
  }
  static Bytes idxrec(const std::string &name, int32_t last, const std::string &text) {
    Bytes b;
    fixed(b, name, 32);
    i32(b, last);
    oereply::text(b, text);
    return b;
  }
  static Bytes closereply(int64_t dups, const std::string &dupname, double gain) {
    Bytes b;
    oereply::text(b, "");
    i64(b, 0);
    i64(b, dups);
    fixed(b, dupname, 32);
    i64(b, 0);
    fixed(b, "KEYIDX", 32);
    uint64_t bits;
    std::memcpy(&bits, &gain, 8);
    i64(b, static_cast<int64_t>(bits));
    return b;
  }
};

TEST_F(HpxOecls, FailedDeferredIndexNaNGainAndDuplicatesMember) {
  peer.recvframe(LITTLE)
      .send(fakepeer::replyhdr(static_cast<uint32_t>(-1), 20, 0, 0, LITTLE))
      .send(fakepeer::reply(19, idxrec("IDXA", 0, ""), 0, 0, LITTLE))
      .send(fakepeer::reply(19, idxrec("IDXB", 1, "Duplicate key"), 0, 2, LITTLE))
      .recvframe(LITTLE)
      .send(fakepeer::reply(12, closereply(4, "DUPS", std::numeric_limits<double>::quiet_NaN()), 0, 0, LITTLE));
  connect();
  hpxmrec_t rec{};
  rec.mem = handle();
  EXPECT_EQ(hpxoecls(&rec, 1), HPX_RC_FAILED);
  EXPECT_EQ(rec.mem, nullptr);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 16u);
  // The close: 50 bytes and the label, the close flag 1, the sort word, no keys, the attribute.
  const Bytes &c = got[1];
  ASSERT_EQ(c.size(), 55u);
  EXPECT_EQ(fakepeer::get32(c.data() + 12, fakepeer::BIG), 7u);
  EXPECT_EQ(fakepeer::get32(c.data() + 16, fakepeer::BIG), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.data()) + 20, 8), "XSTAMP01");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.data()) + 38, 8), "ATTR    ");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.data()) + 50, 5), "Cars!");
  const auto m = msgs();
  for (int32_t n : {80, 227, 134}) EXPECT_NE(std::find(m.begin(), m.end(), n), m.end()) << n;
  const auto ins = inserts();
  ASSERT_FALSE(ins.empty());
  EXPECT_EQ(ins.back().substr(0, 27), "VRN ASYNC operation failure");
  std::lock_guard<std::mutex> l(host.mu);
  EXPECT_EQ(host.settings["VORNUSDS"], "LIB.DUPS" + std::string(28, ' '));
}

TEST_F(HpxOecls, ZeroGainNoDuplicatesAndNoIndexWait) {
  peer.recvframe(LITTLE).send(fakepeer::reply(12, closereply(0, "", 0.0), 0, 0, LITTLE));
  connect();
  hpxmrec_t rec{};
  rec.mem = handle();
  rec.mem->nasyncidx = 0;
  EXPECT_EQ(hpxoecls(&rec, 0), 0);
  const auto m = msgs();
  EXPECT_EQ(std::find(m.begin(), m.end(), 227), m.end());
  EXPECT_EQ(std::find(m.begin(), m.end(), 134), m.end());
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
