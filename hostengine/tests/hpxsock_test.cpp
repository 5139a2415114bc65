// The socket layer against a loopback peer of the fake-peer kit, with the test host in process: framing
// modes split across reads, packet statuses, overflow, broken framing, coalesced sends, the send cap and a
// wait ended by the host's interrupt callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "hpxdesc.h"
#include "hpxsock.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

using fakepeer::Bytes;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// A record or packet: 16-bit big-endian length (header included), status byte, a spare byte, the body.
Bytes pkt(uint8_t status, const std::string &body) {
  const size_t n = body.size() + 4;
  Bytes b(n);
  b[0] = static_cast<uint8_t>(n >> 8);
  b[1] = static_cast<uint8_t>(n);
  b[2] = status;
  std::copy(body.begin(), body.end(), b.begin() + 4);
  return b;
}
// The test host in process, a socket state connected to the peer and its pump node.
struct HpxSock : ::testing::Test {
  zorhost::Host host;
  fakepeer::Peer peer;
  hpxsock_t s{};
  int32_t attention = -1;
  std::promise<void> release;

  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override {
    release.set_value();
    if (s.fill.rstage != nullptr || s.sock != -1) hpxsockclose(&s);
    hpxsockfree(s.node);
    peer.join();
    mcnctxset(nullptr, nullptr);
  }
  // Keeps the peer's end open until the test ends.
  void hold() {
    auto f = release.get_future().share();
    peer.call([f] { f.wait(); });
  }
  void open(int32_t mode, int64_t outcap, int32_t stage = 64) {
    peer.start();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(peer.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    s.sock = fd;
    s.datasock = -1;
    s.mode = mode;
    s.attn = &attention;
    ASSERT_EQ(hpxwsinit(nullptr, 0x7FFE, &s.node), 0);
    ASSERT_EQ(hpxsockprep(&s, stage), 0);
    s.outcap = outcap;
    s.outbuf = static_cast<char *>(mcnalloc(static_cast<size_t>(outcap > 0 ? outcap : 1)));
  }
  std::string out() const { return std::string(s.outbuf, static_cast<size_t>(s.outcount)); }
  std::function<int()> client() {
    return [this] { return s.sock; };
  }
  void delim(const char *d) {
    s.delimlen = static_cast<int32_t>(std::strlen(d));
    s.delim = static_cast<char *>(mcnalloc(4));
    std::memcpy(s.delim, d, static_cast<size_t>(s.delimlen));
  }
  int count29() {
    int n = 0;
    for (const auto &m : host.messages()) n += m.set == 566 && m.number == 29;
    return n;
  }
};

TEST_F(HpxSock, DelimiterSplitAcrossReads) {
  peer.accept().send(text("abc\r")).drained(client()).send(text("\nrest\r\n"));
  hold();
  open(HPX_RM_DELIM, 64);
  delim("\r\n");
  EXPECT_EQ(hpxrecvto(&s), 0);
  EXPECT_EQ(out(), "abc");
  EXPECT_EQ(hpxrecvto(&s), 0);
  EXPECT_EQ(out(), "rest");
}

TEST_F(HpxSock, DelimitedReplyLongerThanTheOutputIsConsumedThroughItsDelimiter) {
  peer.accept().send(text("abcdefgh\nnext\n"));
  hold();
  open(HPX_RM_DELIM, 4);
  delim("\n");
  EXPECT_EQ(hpxrecvto(&s), static_cast<int32_t>(0x1009));
  EXPECT_EQ(out(), "abcd");
  EXPECT_EQ(hpxrecvto(&s), 0);
  EXPECT_EQ(out(), "next");
}

TEST_F(HpxSock, RecordHeaderInTwoReads) {
  Bytes r = pkt(0, "hello");
  peer.accept().send(Bytes(r.begin(), r.begin() + 2)).drained(client()).send(Bytes(r.begin() + 2, r.end()));
  hold();
  open(HPX_RM_RECORD, 64);
  EXPECT_EQ(hpxrecvto(&s), 0);
  EXPECT_EQ(out(), "hello");
}

// A record length below the header's own breaks the connection instead of giving a negative body length.
TEST_F(HpxSock, RecordLengthBelowFourBreaksTheConnection) {
  peer.accept().send(Bytes{0, 2, 0, 0, 'x', 'y'});
  hold();
  open(HPX_RM_RECORD, 64);
  EXPECT_EQ(hpxrecvto(&s), static_cast<int32_t>(0x801));
  EXPECT_EQ(s.broken, 1);
  EXPECT_EQ(hpxrecvto(&s), static_cast<int32_t>(0x801));
  EXPECT_EQ(s.outcount, 0);
}

TEST_F(HpxSock, PacketStatuses) {
  struct Case {
    std::vector<uint8_t> statuses;
    std::string reply;
    int notes;
  } cases[] = {{{1, 3, 2}, "p0p1p2", 0}, {{0}, "p0", 0}, {{2, 0}, "p1", 1}, {{1, 1, 0}, "p2", 1}};
  Bytes all;
  for (const auto &c : cases) {
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      Bytes p = pkt(c.statuses[i], "p" + std::to_string(i));
      all.insert(all.end(), p.begin(), p.end());
    }
  }
  peer.accept().send(all);
  hold();
  open(HPX_RM_PACKETS, 64, 16);
  int before = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(hpxrecvto(&s), 0);
    EXPECT_EQ(out(), c.reply);
    EXPECT_EQ(count29() - before, c.notes) << c.reply;
    before = count29();
  }
  EXPECT_EQ(s.packets, 9);
}

TEST_F(HpxSock, FixedAndCountedModes) {
  peer.accept().send(text("0123456789")).drained(client()).send(text("abcdefgh"));
  hold();
  open(HPX_RM_FIXED, 6, 16);
  EXPECT_EQ(hpxrecvto(&s), 0);
  EXPECT_EQ(out(), "012345");
  s.mode = HPX_RM_COUNTED;
  s.explen = 6;
  EXPECT_EQ(hpxrecvto(&s), 0);
  EXPECT_EQ(out(), "6789ab");
  // A negative expected length delivers one receive's worth, up to the output capacity.
  s.explen = -1;
  s.outcap = 4;
  EXPECT_EQ(hpxrecvto(&s), 0);
  EXPECT_EQ(out(), "cdef");
}

TEST_F(HpxSock, FrameAboveTwiceTheCoalescingCapacityGoesInOrder) {
  peer.accept().recvall();
  open(HPX_RM_RECORD, 16);
  s.coalcap = 8;
  s.coal = static_cast<char *>(mcnalloc(8));
  std::string frame = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes: two full buffers and 4 left
  s.frame = static_cast<char *>(mcnalloc(frame.size()));
  s.framecap = static_cast<int64_t>(frame.size());
  std::memcpy(s.frame, frame.data(), frame.size());
  s.pending = 20;
  EXPECT_EQ(hpxsend(&s), 0);
  EXPECT_EQ(s.sends, 2);
  EXPECT_EQ(s.coalpending, 4);
  EXPECT_EQ(hpxsockclose(&s), 0);
  EXPECT_EQ(s.sends, 3);
  peer.join();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].begin(), got[0].end()), frame);
}

TEST_F(HpxSock, SendTakesAtMost32767BytesAndStopsAtA64KStretch) {
  peer.accept().recvall();
  open(HPX_RM_RECORD, 16);
  auto *block = static_cast<char *>(std::aligned_alloc(65536, 131072));
  std::memset(block, 'z', 131072);
  EXPECT_EQ(hpxwssend(s.sock, block, 40000, s.node), 32767);
  // 100 bytes before a 64 KB boundary and 900 after it: two sends, both whole.
  EXPECT_EQ(hpxwssend(s.sock, block + 65536 - 100, 1000, s.node), 1000);
  hpxsockclose(&s);
  peer.join();
  EXPECT_EQ(peer.received()[0].size(), 33767u);
  std::free(block);
}

// A socket left non-blocking: a send that finds the socket's buffer full switches it to blocking and waits,
// so every byte goes and no send returns early with EAGAIN, for the single and the gather send alike.
TEST_F(HpxSock, ANonBlockingSocketIsSwitchedToBlockingWhenItsBufferFills) {
  constexpr int64_t kTotal = 4 << 20;
  peer.accept().call([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }).recvall();
  open(HPX_RM_RECORD, 16);
  const int small = 4096;
  ASSERT_EQ(setsockopt(s.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(fcntl(s.sock, F_SETFL, fcntl(s.sock, F_GETFL) | O_NONBLOCK), 0);
  std::vector<char> block(65536, 'q');
  int64_t sent = 0;
  for (int i = 0; sent < kTotal; ++i) {
    const int64_t want = std::min<int64_t>(kTotal - sent, 30000);
    const ssize_t k = i % 2 == 0 ? hpxwssend(s.sock, block.data(), want, s.node)
                                 : hpxwssendv(s.sock, block.data(), 100, block.data() + 100, want - 100, s.node);
    ASSERT_GT(k, 0) << "errno " << errno;
    sent += k;
  }
  EXPECT_EQ(fcntl(s.sock, F_GETFL) & O_NONBLOCK, 0);
  hpxsockclose(&s);
  peer.join();
  EXPECT_EQ(peer.received().back().size(), static_cast<size_t>(kTotal));
}

TEST_F(HpxSock, InterruptThroughTheAttentionCallbackEndsTheWait) {
  void *out[4] = {};
  int32_t status = -1;
  out[3] = &status;
  ASSERT_EQ(hpxinit(host.ctx(), out), 0);
  auto *desc = static_cast<hpxdesc_t *>(out[2]);
  peer.accept();
  hold();
  open(HPX_RM_COUNTED, 16);
  s.attn = &desc->attention;
  s.fill.intflag = s.attn;
  s.explen = 10;
  desc->attention = -1;
  host.prompts = {0};  // the user chooses to interrupt
  std::thread user([&] {
    // Once the wait has begun (it sets the attention word to 0), the host delivers the interrupt.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (__atomic_load_n(&desc->attention, __ATOMIC_ACQUIRE) != 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    desc->attn(nullptr, desc);
  });
  EXPECT_EQ(hpxrecvto(&s), static_cast<int32_t>(0x80000805));
  user.join();
  EXPECT_EQ(desc->attention, 1);
  EXPECT_EQ(desc->cancel, 1);
  auto log = host.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "The wait for the server was interrupted by the user.");
  int n37 = 0;
  for (const auto &m : host.messages()) n37 += m.set == 566 && m.number == 37;
  EXPECT_EQ(n37, 1);
  hpxterm(desc);
}

TEST_F(HpxSock, DeclinedInterruptLeavesCancelAndPostsNoWake) {
  void *out[4] = {};
  int32_t status = -1;
  out[3] = &status;
  ASSERT_EQ(hpxinit(host.ctx(), out), 0);
  auto *desc = static_cast<hpxdesc_t *>(out[2]);
  peer.accept();
  hold();
  open(HPX_RM_COUNTED, 16);
  host.prompts = {1};
  const int64_t posts = host.posts();
  desc->attn(nullptr, desc);
  EXPECT_EQ(desc->cancel, 0);
  EXPECT_EQ(desc->attention, 0);
  EXPECT_EQ(host.posts(), posts);
  hpxterm(desc);
}

TEST_F(HpxSock, DelimitedFrameCarriesItsDelimiter) {
  peer.accept().recv(6);
  open(HPX_RM_DELIM, 16);
  delim("\r\n");
  s.bufflags = HPX_BF_IMMEDIATE;
  s.frame = static_cast<char *>(mcnalloc(8));
  s.framecap = 8;
  std::memcpy(s.frame, "ping", 4);
  s.pending = 4;
  EXPECT_EQ(hpxsend(&s), 0);
  EXPECT_EQ(s.sends, 1);
  peer.join();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "ping\r\n");
  // A frame buffer without room for the delimiter is refused rather than written past.
  s.framecap = 5;
  EXPECT_EQ(hpxsend(&s), static_cast<int32_t>(0x80000805));
}

// The caller's bytes go after the frame from where they lie: one send directly, through the coalescing
// buffer in order, and before the delimiter of a delimited state.
TEST_F(HpxSock, TailFollowsTheFrameInOneSend) {
  peer.accept().recvall();
  open(HPX_RM_RECORD, 16);
  s.frame = static_cast<char *>(mcnalloc(8));
  s.framecap = 8;
  std::memcpy(s.frame, "HEAD", 4);
  s.pending = 4;
  const std::string tail = "0123456789";
  EXPECT_EQ(hpxsendtail(&s, tail.data(), 10), 0);
  EXPECT_EQ(s.sends, 1);
  s.coalcap = 8;
  s.coal = static_cast<char *>(mcnalloc(8));
  EXPECT_EQ(hpxsendtail(&s, tail.data(), 10), 0);  // 14 bytes: one full buffer, 6 kept
  EXPECT_EQ(s.sends, 2);
  EXPECT_EQ(s.coalpending, 6);
  mcnfree(s.coal);
  s.coal = nullptr;
  s.coalcap = 0;
  s.coalpending = 0;
  s.mode = HPX_RM_DELIM;
  delim("\r\n");
  EXPECT_EQ(hpxsendtail(&s, tail.data(), 3), 0);
  EXPECT_EQ(s.sends, 3);
  EXPECT_EQ(hpxsendtail(&s, nullptr, 1), static_cast<int32_t>(0x80000805));
  EXPECT_EQ(s.sends, 3);
  EXPECT_EQ(hpxsockclose(&s), 0);
  peer.join();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "HEAD0123456789HEAD0123HEAD012\r\n");
}

TEST(HpxWsaInit, SettingsComeFromTheHostsLookupService) {
  zorhost::Host host;
  mcnctxset(host.ctx(), nullptr);
  host.settings["XXAMTPRT"] = "5190";
  host.settings["XXAMWAIT"] = "-3";  // negative: 0
  int hostobj = 0;
  int32_t wait = 7, port = 7;
  hpxwsnode_t *node = nullptr;
  EXPECT_EQ(hpxwsainit(nullptr, &node, &hostobj, &wait, &port), 0);
  EXPECT_EQ(wait, 0);
  EXPECT_EQ(port, 5190);
  ASSERT_NE(node, nullptr);
  hpxsockfree(node);
  // Without a host object there is no scope to look in.
  EXPECT_EQ(hpxwsainit(nullptr, &node, nullptr, &wait, &port), 0);
  EXPECT_EQ(port, 0);
  hpxsockfree(node);
  mcnctxset(nullptr, nullptr);
}

TEST(HpxWsErr, WinsockTexts) {
  zorhost::Host host;
  mcnctxset(host.ctx(), nullptr);
  for (int32_t code : {10054, 10006, 10002, 10004, 10071, 10072}) EXPECT_EQ(hpxwserr(code), static_cast<int32_t>(0x80000805));
  EXPECT_EQ(host.log(), (std::vector<std::string>{"10054 - WSAECONNRESET", "10006", "10002", "10004 - WSAEINTR",
                                                  "10071 - WSAEREMOTE", "10072"}));
  mcnctxset(nullptr, nullptr);
}

}  // namespace
