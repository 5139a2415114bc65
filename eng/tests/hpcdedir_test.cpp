// Member directory listing against the fake peer: batches of 100 fetched on demand until the last-batch
// mark, no request after the end, an empty library, refused batch lengths and the close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakepeer.h"
#include "hpcdedir.h"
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

std::string member(int i) {
  std::string n = "M" + std::to_string(i);
  n.resize(32, ' ');
  return n + "DATA    ";
}

// A YDEDRD reply with entries first .. first + count - 1.
Bytes batch(int first, int count, bool last, int32_t forcelen = -1) {
  Bytes b = fakepeer::msgblock("");
  fakepeer::put32(b, static_cast<uint32_t>(forcelen >= 0 ? forcelen : 40 * count), BIG);
  for (int i = first; i < first + count; i++) fakepeer::puttext(b, member(i));
  return fakepeer::reply(143, b, 0, last ? 1 : 0, LITTLE);
}

Bytes opened(int32_t id) {
  Bytes b = fakepeer::msgblock("");
  fakepeer::put32(b, static_cast<uint32_t>(id), BIG);
  return fakepeer::reply(143, b, 0, 0, LITTLE);
}

class Dir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
  }
  void TearDown() override {
    if (conn_ != nullptr) {
      hpdesockclose(conn_);
      xmfree(XM_POOL_PROCESS, conn_, -1);
    }
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // A library handle whose request connection reaches the peer.
  void connect(Peer &peer) {
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, "LNX     ", 8);
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.id = 42;
    lib_.level = 52;
    rec_.lib = &lib_;
  }
  // Reads the whole listing: the names in order.
  std::vector<std::string> readall(hpde_dir_t *d, hs_rc_t *last) {
    std::vector<std::string> out;
    char name[32], type[8];
    for (;;) {
      hs_rc_t rc = hpcdedrd(d, name, type);
      if (rc != 0) {
        *last = rc;
        return out;
      }
      out.push_back(std::string(name, 32) + std::string(type, 8));
    }
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
  hpde_librec_t rec_{};
};

TEST_F(Dir, TwoHundredFiftyMembersInThreeBatches) {
  Peer peer;
  peer.accept().recvframe(LITTLE).send(opened(7));
  peer.recvframe(LITTLE).send(batch(0, 100, false));
  peer.recvframe(LITTLE).send(batch(100, 100, false));
  peer.recvframe(LITTLE).send(batch(200, 50, true));
  peer.recvframe(LITTLE).send(fakepeer::reply(143, fakepeer::msgblock(""), 0, 0, LITTLE)).recvall();
  peer.start();
  connect(peer);
  hpde_dir_t *d = nullptr;
  ASSERT_EQ(hpcdedop(nullptr, &rec_, &d), HPDE_RC_DIROPEN);
  hs_rc_t end = 0;
  auto names = readall(d, &end);
  EXPECT_EQ(end, HPDE_RC_DIREND);
  ASSERT_EQ(names.size(), 250u);
  for (int i = 0; i < 250; i++) EXPECT_EQ(names[static_cast<size_t>(i)], member(i));
  char name[32], type[8];
  EXPECT_EQ(hpcdedrd(d, name, type), HPDE_RC_DIREND);  // no further request
  EXPECT_EQ(hpcdecls(d), 0);
  hpdesockclose(conn_);
  auto got = peer.received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(fakepeer::get32(got[0].data(), LITTLE), 3u);
  EXPECT_EQ(fakepeer::get32(got[0].data() + 12, BIG), 42u);
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(fakepeer::get32(got[static_cast<size_t>(i)].data(), LITTLE), 4u);
    EXPECT_EQ(fakepeer::get32(got[static_cast<size_t>(i)].data() + 12, BIG), 7u);
    EXPECT_EQ(fakepeer::get32(got[static_cast<size_t>(i)].data() + 16, BIG), 100u);
  }
  EXPECT_EQ(fakepeer::get32(got[4].data(), LITTLE), 5u);
  EXPECT_EQ(fakepeer::get32(got[4].data() + 12, BIG), 7u);
  EXPECT_TRUE(got[5].empty());
}

TEST_F(Dir, EndsAndRefusedBatches) {
  struct Case {
    std::vector<Bytes> batches;
    size_t entries;
    hs_rc_t end;
    size_t requests;  // YDEDRD requests made
  } cases[] = {
      {{batch(0, 100, true)}, 100, HPDE_RC_DIREND, 1},    // a full batch with the mark
      {{batch(0, 0, false)}, 0, HPDE_RC_DIREND, 1},       // an empty library
      {{batch(0, 3, false, 119)}, 0, HPDE_RC_FAILED, 1},  // not whole entries
      {{batch(0, 0, false, 4040)}, 0, HPDE_RC_FAILED, 1}, // more than the buffer
      {{batch(0, 2, false, 120)}, 0, HPDE_RC_FAILED, 1},  // longer than the reply
  };
  for (const auto &c : cases) {
    Peer peer;
    peer.accept().recvframe(LITTLE).send(opened(1));
    for (const auto &b : c.batches) peer.recvframe(LITTLE).send(b);
    peer.recvall();
    peer.start();
    connect(peer);
    hpde_dir_t *d = nullptr;
    ASSERT_EQ(hpcdedop(nullptr, &rec_, &d), HPDE_RC_DIROPEN);
    hs_rc_t end = 0;
    auto names = readall(d, &end);
    EXPECT_EQ(names.size(), c.entries);
    EXPECT_EQ(end, c.end);
    if (c.end == HPDE_RC_DIREND) {
      char name[32], type[8];
      EXPECT_EQ(hpcdedrd(d, name, type), HPDE_RC_DIREND);
    }
    xmfree(XM_POOL_PROCESS, d->entries, -1);
    xmfree(XM_POOL_PROCESS, d, -1);
    hpdesockclose(conn_);
    xmfree(XM_POOL_PROCESS, conn_, -1);
    conn_ = nullptr;
    EXPECT_EQ(peer.received().size(), 1 + c.requests + 1);
  }
}

}  // namespace
