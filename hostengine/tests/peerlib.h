// Shared by the member request tests against the fake peer: the test host in process, a connection record
// (platform "NT") and a shared library handle whose own data socket is connected to the peer once its
// script is complete (the connection's main socket is its companion); what the peer received, the 611
// messages and the inserts handed to the host.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "hostenv.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxlib.h"
#include "hpxsock.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "zorhost.h"

namespace peerlib {

struct PeerLib : ::testing::Test {
  zorhost::Host host;
  hpxconn_t *conn = nullptr;
  hpxlib_t lib{};
  fakepeer::Peer peer;
  void SetUp() override {
    mcnctxset(host.ctx(), nullptr);
    std::string err;
    host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
    conn = static_cast<hpxconn_t *>(mcnalloc(sizeof(hpxconn_t)));
    std::memcpy(conn->platform, "NT      ", 8);
    std::memcpy(conn->host, "127.0.0.1", 10);
    conn->hostlen = 9;
    conn->sock = hpxsocknew(nullptr, nullptr, conn->host, nullptr, HPX_MINBUF);
    std::memcpy(lib.tag, "HPDL", 4);
    lib.conn = conn;
    lib.sock = conn->sock;
    lib.level = 52;
    lib.shared = 1;
    // The data socket's acknowledgement and nonce, then the requests of the test.
    peer.accept().send(fakepeer::Bytes{1}).recv(4);
  }
  // Starts the peer's script and connects the handle's data socket to it.
  void connect() {
    peer.recvall();
    peer.start();
    ASSERT_EQ(hpxdatasock(&lib, 5, peer.port()), 0);
  }
  void TearDown() override {
    if (lib.sock != conn->sock) hpxsockrelease(lib.sock);
    lib.sock = nullptr;
    peer.join();
    hpxsockrelease(conn->sock);
    mesgridlibfree(static_cast<mesgridlib_t *>(lib.gridlib));  // unlinks it from the control block
    mcnfree(conn);
    EXPECT_EQ(host.liveblocks(), 0);
    mcnctxset(nullptr, nullptr);
  }
  // Ends the peer's script: the requests it received after the nonce.
  std::vector<fakepeer::Bytes> requests() {
    hpxsockrelease(lib.sock);
    lib.sock = conn->sock;
    peer.join();
    auto got = peer.received();
    got.erase(got.begin());
    if (!got.empty() && got.back().empty()) got.pop_back();
    return got;
  }
  std::vector<int32_t> msgs() {
    std::vector<int32_t> out;
    for (const auto &m : host.messages())
      if (m.set == 611 && m.service != 95) out.push_back(m.number);
    return out;
  }
  std::vector<std::string> inserts() {
    std::lock_guard<std::mutex> l(host.mu);
    return host.inserts_;
  }
};

}  // namespace peerlib
