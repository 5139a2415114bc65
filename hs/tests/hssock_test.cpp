// The watch before a blocking wait (hssockspin) on real connected sockets: what it answers when bytes wait,
// arrive while it watches, never come or the peer closes; that it takes nothing from the socket; and its
// budget from the environment.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "hssock.h"

namespace {

// A budget for one test, the environment's again at its end.
struct Budget {
  explicit Budget(int32_t us) { hssocksetspin(us); }
  ~Budget() { hssocksetspin(-1); }
};

// A connected pair of stream sockets.
class SockSpin : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a_ = sv[0];
    b_ = sv[1];
  }
  void TearDown() override {
    if (a_ >= 0) close(a_);
    if (b_ >= 0) close(b_);
  }
  // The peer's side, after `ms` milliseconds on a thread of its own: sends `text`, or closes when it is null.
  std::thread later(int ms, const char *text) {
    return std::thread([this, ms, text] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (text != nullptr) {
        send(b_, text, std::char_traits<char>::length(text), MSG_NOSIGNAL);
      } else {
        close(b_);
        b_ = -1;
      }
    });
  }
  std::string drain() {
    char buf[64];
    const ssize_t n = recv(a_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  int a_ = -1, b_ = -1;
};

// Bytes waiting, bytes arriving while it watches, and a close while it watches: ready, and the socket keeps
// every byte for the receive that follows. With nothing coming, or with the watching off, 0.
TEST_F(SockSpin, AnswersAsPollAndTakesNothing) {
  {
    Budget budget(1000000);
    ASSERT_EQ(send(b_, "abc", 3, MSG_NOSIGNAL), 3);
    pollfd p{a_, POLLIN, 0};
    EXPECT_EQ(hssockspin(&p, 1), 1);
    EXPECT_NE(p.revents & POLLIN, 0);
    EXPECT_EQ(drain(), "abc");

    std::thread peer = later(20, "defgh");
    EXPECT_EQ(hssockspin1(a_), 1);
    peer.join();
    EXPECT_EQ(drain(), "defgh");
  }
  {
    Budget budget(100);
    EXPECT_EQ(hssockspin1(a_), 0);  // nothing comes
    Budget off(0);
    ASSERT_EQ(send(b_, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(hssockspin1(a_), 0);  // off: not even looked at
    EXPECT_EQ(drain(), "x");
  }
  Budget budget(1000000);
  std::thread peer = later(20, nullptr);
  pollfd p{a_, POLLIN, 0};
  EXPECT_EQ(hssockspin(&p, 1), 1);
  peer.join();
  EXPECT_NE(p.revents & (POLLIN | POLLHUP), 0);
  char c;
  EXPECT_EQ(recv(a_, &c, 1, 0), 0);  // the end of the stream, as the receive sees it without the watch
}

// Of several sockets the ready one is marked, as poll marks it.
TEST_F(SockSpin, MarksTheReadySocketOfASet) {
  Budget budget(1000000);
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  std::thread peer = later(20, "z");
  pollfd p[2] = {{other[0], POLLIN, 0}, {a_, POLLIN, 0}};
  EXPECT_EQ(hssockspin(p, 2), 1);
  peer.join();
  EXPECT_EQ(p[0].revents, 0);
  EXPECT_NE(p[1].revents & POLLIN, 0);
  close(other[0]);
  close(other[1]);
}

TEST(SockSpinBudget, SetForTheProcessWithinItsBounds) {
  EXPECT_EQ(hssockspinus(), 200);
  struct Case {
    int32_t set, us;
  } cases[] = {{0, 0}, {20, 20}, {250, 250}, {2000000, 1000000}, {-3, 200}};
  for (const Case &c : cases) {
    hssocksetspin(c.set);
    EXPECT_EQ(hssockspinus(), c.us) << c.set;
  }
  hssocksetspin(-1);
}

}  // namespace
