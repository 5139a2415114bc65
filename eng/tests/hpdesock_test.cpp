// The client socket layer against scripted peers on 127.0.0.1: the five receive modes, early closes, host
// and service forms, the interrupt word, sends, staging sizes, socket sets and the error texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakepeer.h"
#include "hpdeblk.h"
#include "hpdereq.h"
#include "hpdesock.h"
#include "hsmem.h"
#include "hssock.h"
#include "vvgcb.h"
#include "xpprint.h"

namespace {

using fakepeer::Bytes;
using fakepeer::Peer;

void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

class Sock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
  }
  void TearDown() override {
    for (auto *c : conns_) {
      hpdesockclose(c);
      delete c;
    }
    for (auto *s : texts_) delete s;
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // A connection record as the engine's callers set it up.
  hpde_conn_t *conn(const std::string &host, const std::string &service, int32_t mode = HPDE_RM_LENGTH) {
    auto *c = new hpde_conn_t{};
    conns_.push_back(c);
    auto *h = new std::string(host);
    h->resize(128, '\0');
    auto *s = new std::string(service);
    texts_.push_back(h);
    texts_.push_back(s);
    c->host = h->data();
    c->hostmax = 128;
    c->service = s->data();
    c->bufflags = 3;
    c->rcvmode = mode;
    c->intflag = &intword_;
    return c;
  }
  // Runs `wait` while another thread keeps setting the interrupt word.
  void interrupted(const std::function<void()> &wait) {
    std::atomic<bool> done{false};
    std::thread setter([&] {
      while (!done.load()) {
        __atomic_store_n(&intword_, 1, __ATOMIC_RELEASE);
        sched_yield();
      }
    });
    wait();
    done = true;
    setter.join();
  }
  bool saw(const std::string &text) const {
    for (const auto &l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> lines_;
  std::vector<hpde_conn_t *> conns_;
  std::vector<std::string *> texts_;
  int32_t intword_ = 0;
};

// One receive: its result and the bytes it delivered.
struct Unit {
  hs_rc_t rc;
  std::string bytes;
};

TEST_F(Sock, ReceiveModes) {
  struct Case {
    const char *what;
    int32_t mode;
    int32_t lineend;
    int64_t recsize;
    int64_t explen;
    std::vector<std::string> segments;  // sent one at a time, each taken before the next goes
    bool hangup;
    std::vector<Unit> want;
  };
  const std::string h4 = std::string("\x00\x04\x00\x00", 4);
  const std::string h9 = std::string("\x00\x09\x00\x00", 4) + "hello";
  auto pk = [](int kind, const std::string &data) {
    std::string h(4, '\0');
    h[0] = static_cast<char>((data.size() + 4) >> 8);
    h[1] = static_cast<char>(data.size() + 4);
    h[2] = static_cast<char>(kind);
    return h + data;
  };
  const std::string s20(20, 'a'), s40(40, 'b');
  const Case cases[] = {
      {"20+40 into 60", HPDE_RM_LENGTH, 0, 100, 60, {s20, s40}, false, {{0, s20 + s40}}},
      {"two units in one segment", HPDE_RM_LENGTH, 0, 100, 3, {"abcdef"}, false, {{0, "abc"}, {0, "def"}}},
      {"early close inside a unit", HPDE_RM_LENGTH, 0, 100, 60, {s20}, true,
       {{HPDE_RC_FAILED, s20}, {HPDE_EOF, ""}}},
      {"close before a unit", HPDE_RM_LENGTH, 0, 100, 60, {}, true, {{HPDE_EOF, ""}, {HPDE_EOF, ""}}},
      {"one refill", HPDE_RM_LENGTH, 0, 100, -1, {"xyz"}, false, {{0, "xyz"}}},
      {"unit beyond the record buffer", HPDE_RM_LENGTH, 0, 10, 60, {}, false, {{HPDE_RC_FAILED, ""}}},
      {"line feeds", HPDE_RM_DELIM, 0, 100, 0, {"one\ntwo\n"}, false, {{0, "one"}, {0, "two"}}},
      {"CRLF split", HPDE_RM_DELIM, 1, 100, 0, {"abc\r", "\ndef\r\n"}, false, {{0, "abc"}, {0, "def"}}},
      {"CR alone is text", HPDE_RM_DELIM, 1, 100, 0, {"a\rb\r\n"}, false, {{0, "a\rb"}}},
      {"NUL ends", HPDE_RM_DELIM, 4, 100, 0, {std::string("ab\0cd\0", 6)}, false, {{0, "ab"}, {0, "cd"}}},
      {"long line cut", HPDE_RM_DELIM, 0, 4, 0, {"abcdefg\nhi\n"}, false, {{1, "abcd"}, {0, "hi"}}},
      {"line then close", HPDE_RM_DELIM, 0, 100, 0, {"ab\ncd"}, true, {{0, "ab"}, {HPDE_EOF, "cd"}}},
      {"fixed records", HPDE_RM_FIXED, 0, 5, 0, {"hel", "loworld"}, false, {{0, "hello"}, {0, "world"}}},
      {"two-byte header 4", HPDE_RM_HDR2, 0, 100, 0, {h4 + h9}, false, {{0, ""}, {0, "hello"}}},
      {"two-byte header split", HPDE_RM_HDR2, 0, 100, 0, {h9.substr(0, 2), h9.substr(2)}, false, {{0, "hello"}}},
      {"two-byte header cut", HPDE_RM_HDR2, 0, 3, 0, {h9}, false, {{1, "hel"}}},
      {"packets in order", HPDE_RM_PACKET, 0, 100, 0, {pk(1, "ab") + pk(3, "cd"), pk(2, "ef") + pk(0, "g")},
       false, {{0, "abcdef"}, {0, "g"}}},
      {"continuation first", HPDE_RM_PACKET, 0, 100, 0, {pk(2, "zz") + pk(0, "xy")}, false, {{0, "xy"}}},
      {"start inside a message", HPDE_RM_PACKET, 0, 100, 0, {pk(1, "ab") + pk(0, "cd")}, false, {{0, "cd"}}},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    lines_.clear();
    Peer peer;
    hpde_conn_t *c = conn("127.0.0.1", peer.service(), cs.mode);
    c->lineend = cs.lineend;
    c->recsize = cs.recsize;
    ASSERT_EQ(hpdesockopen(c), 0);
    peer.accept();
    for (const auto &s : cs.segments) peer.send(B(s)).drained([c] { return c->sock; });
    if (cs.hangup) peer.hangup();
    peer.start();
    for (const auto &w : cs.want) {
      c->explen = cs.explen;
      hs_rc_t rc = hpdesockrecv(c);
      EXPECT_EQ(rc, w.rc);
      EXPECT_EQ(std::string(c->recbuf, static_cast<size_t>(c->delivered)), w.bytes);
    }
    peer.join();
    if (std::string(cs.what) == "continuation first" || std::string(cs.what) == "start inside a message") {
      EXPECT_TRUE(saw("out of order"));
    }
  }
}

TEST_F(Sock, HostAndServiceForms) {
  struct Case {
    std::string host, service;
    hs_rc_t rc;
    int32_t family;
    int port;  // -1: the peer's port
  } cases[] = {
      {"127.0.0.1", "", 0, 0, -1},                 // dotted address: no lookup
      {"127.0.0.1      ", " ", 0, 0, -1},          // trailing blanks do not count; blank then a port
      {"localhost", "abc", 0, AF_INET, -1},        // the port followed by letters
      {"LOCALHOST", "", 0, AF_INET, -1},
  };
  for (auto &cs : cases) {
    Peer peer;
    peer.accept();
    peer.start();
    std::string service = cs.service == "abc" ? peer.service() + "abc" : cs.service + peer.service();
    hpde_conn_t *c = conn(cs.host, service);
    EXPECT_EQ(hpdesockopen(c), cs.rc) << cs.host << "/" << service;
    EXPECT_EQ(c->family, cs.family) << cs.host;
    EXPECT_EQ(c->addrlen, 4);
    EXPECT_EQ(c->port, peer.port());
    EXPECT_STREQ(c->peeraddr, "127.0.0.1");
    peer.join();
  }
  // Eleven digits beyond 4294967295 are a service name, which nothing knows.
  hpde_conn_t *c = conn("127.0.0.1", "99999999999");
  EXPECT_EQ(hpdesockopen(c), HPDE_RC_FAILED);
  EXPECT_TRUE(saw("The service 99999999999 is not known."));
  // Ten digits within the limit are a port modulo 65536: 4294967295 % 65536 = 65535.
  c = conn("127.0.0.1", "4294967295");
  hpdesockopen(c);
  EXPECT_EQ(c->port, 65535);
  // Names the service database knows only in lower case, and the system's own services.
  struct Named {
    const char *service;
    int port;
  } named[] = {{"SSH", 22}, {"vornsrv1", 5190}, {"VORNNAME", 5191}, {"vornserv_zor", 5190}};
  for (const auto &n : named) {
    c = conn("127.0.0.1", std::string("  ") + n.service + "   ");
    hpdesockopen(c);  // nothing may listen there: only the lookup is checked
    EXPECT_EQ(c->port, n.port) << n.service;
  }
  // A host that does not resolve.
  lines_.clear();
  c = conn("no-such-host.invalid", "1");
  EXPECT_EQ(hpdesockopen(c), HPDE_RC_FAILED);
  EXPECT_TRUE(saw("The host no-such-host.invalid cannot be found."));
  // A refused connect prints the error in the system's numbering: a port held bound, never listening, while
  // the connect goes there (a port given up first could meanwhile become another test's server, or the
  // connecting socket's own ephemeral port, which then connects to itself).
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  getsockname(probe, reinterpret_cast<sockaddr *>(&sa), &len);
  lines_.clear();
  c = conn("127.0.0.1", std::to_string(ntohs(sa.sin_port)));
  EXPECT_EQ(hpdesockopen(c), HPDE_RC_FAILED);
  close(probe);
  EXPECT_TRUE(saw("10061 - WSAECONNREFUSED"));
  // A blank host takes the local host name into the caller's text.
  c = conn("   ", "1");
  hpdesockopen(c);
  char local[129] = {0};
  gethostname(local, 128);
  EXPECT_STREQ(c->host, local);
}

// Each open takes the local host's address and the service name of its numeric port, also when the opens
// go back and forth between more ports than a thread keeps names of: the answers match the resolver's own.
TEST_F(Sock, LocalAddressAndPortNamesOnEveryOpen) {
  char host[129] = {0};
  ASSERT_EQ(gethostname(host, 128), 0);
  std::string local;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
    char text[INET_ADDRSTRLEN];
    local = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
  }
  if (res != nullptr) freeaddrinfo(res);
  const int ports[] = {22, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 21, 22, 7, 1, 23, 25, 22};
  for (int round = 0; round < 2; ++round) {
    for (int port : ports) {
      std::string name;
      servent se{}, *found = nullptr;
      char buf[1024];
      if (getservbyport_r(htons(static_cast<uint16_t>(port)), "tcp", &se, buf, sizeof buf, &found) == 0 &&
          found != nullptr)
        name = found->s_name;
      hpde_conn_t *c = conn("127.0.0.1", std::to_string(port));
      hpdesockopen(c);  // nothing may listen there: only the names are checked
      EXPECT_EQ(c->port, port);
      EXPECT_EQ(std::string(c->servname), name) << port;
      EXPECT_EQ(std::string(c->localaddr), local) << port;
    }
  }
  // The well-known port has its name, so the comparison above checked a name and not only blanks.
  hpde_conn_t *c = conn("127.0.0.1", "22");
  hpdesockopen(c);
  EXPECT_STREQ(c->servname, "ssh");
}

TEST_F(Sock, InterruptFromAnotherThreadEndsTheWait) {
  Peer peer;
  peer.accept().recvall();  // sends nothing: the client waits until it is interrupted
  hpde_conn_t *c = conn("127.0.0.1", peer.service());
  ASSERT_EQ(hpdesockopen(c), 0);
  peer.start();
  c->explen = 10;
  interrupted([&] { EXPECT_EQ(hpdesockrecv(c), HPDE_RC_FAILED); });
  EXPECT_TRUE(saw("The wait on the connection was interrupted."));
  hpdesockclose(c);
  peer.join();
}

// A reply that comes only after several wait slices is received whole, and a raw read on the same socket
// (which then carries the slices' receive timeout) waits through slices too instead of failing.
TEST_F(Sock, LateRepliesArriveThroughTheWaitSlices) {
  Peer peer;
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(350)); };
  peer.accept().call(pause).send(B("late reply")).call(pause).send(B("raw")).recvall();
  hpde_conn_t *c = conn("127.0.0.1", peer.service());
  c->recsize = 100;
  ASSERT_EQ(hpdesockopen(c), 0);
  peer.start();
  c->explen = 10;
  ASSERT_EQ(hpdesockrecv(c), 0);
  EXPECT_EQ(std::string(c->recbuf, static_cast<size_t>(c->delivered)), "late reply");
  char raw[3];
  EXPECT_EQ(hpcread(c->sock, raw, 3, c->intflag, nullptr, 0), 0);
  EXPECT_EQ(std::string(raw, 3), "raw");
  EXPECT_FALSE(saw("Socket error"));
  hpdesockclose(c);
  peer.join();
}

// A watch budget (hssocksetspin) for one test, the default again at its end.
struct SpinBudget {
  explicit SpinBudget(int32_t us) { hssocksetspin(us); }
  ~SpinBudget() { hssocksetspin(-1); }
};

// The watch before a wait changes only when the wait returns, never what it returns. Ten bytes whole, in two
// parts, a close before them and a close after 3 of them are received as they are with the watching off,
// whether they come while the client watches (a one-second budget, the peer 20 ms late), after the watch, in
// the blocking wait (a 100 us budget, the peer 150 ms late: past the first of the reply wait's 100 ms slices), or
// with the watching off; through the reply receive, the raw read and a waited row block read ahead.
TEST_F(Sock, WatchBeforeTheWaitKeepsWhatIsReceived) {
  enum Path { REPLY, RAW, BLOCK };
  enum Script { WHOLE, PARTS, CLOSE, CLOSEINSIDE };
  struct Budget {
    const char *what;
    int32_t us;
    int ms;  // the peer's delay before each part
  } budgets[] = {{"during the watch", 1000000, 20}, {"after the watch", 100, 150}, {"watching off", 0, 20}};
  struct Want {
    int64_t rc;  // the receive's result; the raw read's count missing
    const char *bytes;
  };
  const Want wants[3][4] = {
      {{0, "0123456789"}, {0, "0123456789"}, {HPDE_EOF, nullptr}, {HPDE_RC_FAILED, nullptr}},
      {{0, "0123456789"}, {0, "0123456789"}, {10, nullptr}, {7, nullptr}},
      {{0, "0123456789"}, {0, "0123456789"}, {HPDE_BLK_HDR, nullptr}, {HPDE_BLK_BODY, nullptr}},
  };
  const char *paths[] = {"reply", "raw read", "row block"};
  const char *scripts[] = {"whole", "in parts", "close", "close inside"};
  const std::string data = "0123456789";
  for (const Budget &b : budgets) {
    SpinBudget budget(b.us);
    for (int path = REPLY; path <= BLOCK; ++path) {
      for (int script = WHOLE; script <= CLOSEINSIDE; ++script) {
        SCOPED_TRACE(std::string(b.what) + ", " + paths[path] + ", " + scripts[script]);
        Bytes unit;
        if (path == BLOCK) fakepeer::put32(unit, static_cast<uint32_t>(-10), fakepeer::LITTLE);  // 10 raw bytes
        unit.insert(unit.end(), data.begin(), data.end());
        const size_t cut = unit.size() - 7;  // the first part: all but the last 7 bytes
        auto pause = [ms = b.ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        Peer peer;
        peer.accept().call(pause);
        if (script == WHOLE) peer.send(unit);
        if (script == PARTS || script == CLOSEINSIDE) peer.send(Bytes(unit.begin(), unit.begin() + cut)).call(pause);
        if (script == PARTS) peer.send(Bytes(unit.begin() + cut, unit.end()));
        if (script == CLOSE || script == CLOSEINSIDE) peer.hangup();
        else peer.recvall();
        hpde_conn_t *c = conn("127.0.0.1", peer.service());
        c->recsize = 100;
        ASSERT_EQ(hpdesockopen(c), 0);
        peer.start();
        int64_t rc = 0;
        std::string got;
        if (path == REPLY) {
          c->explen = 10;
          rc = hpdesockrecv(c);
          got.assign(c->recbuf, static_cast<size_t>(c->delivered));
        } else if (path == RAW) {
          char raw[10];
          rc = hpcread(c->sock, raw, 10, c->intflag, nullptr, 0);
          got.assign(raw, static_cast<size_t>(10 - rc));
        } else {
          c->readahead = 1;
          unsigned char exp[16];
          const unsigned char *rows = nullptr;
          int64_t bytes = 0;
          rc = hpderecvblk(c, 0, exp, sizeof exp, 1, &rows, &bytes);
          if (rows != nullptr) got.assign(reinterpret_cast<const char *>(rows), static_cast<size_t>(bytes));
        }
        const Want &w = wants[path][script];
        EXPECT_EQ(rc, w.rc);
        if (w.bytes != nullptr) {
          EXPECT_EQ(got, w.bytes);
        }
        hpdesockclose(c);
        peer.join();
      }
    }
  }
  EXPECT_FALSE(saw("Socket error"));
}

// An interrupt set while the client watches still ends the wait, the reply wait and a waited read alike.
TEST_F(Sock, InterruptDuringTheWatchEndsTheWait) {
  SpinBudget budget(200000);
  for (bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "waited read" : "reply");
    lines_.clear();
    Peer peer;
    peer.accept().recvall();
    hpde_conn_t *c = conn("127.0.0.1", peer.service());
    ASSERT_EQ(hpdesockopen(c), 0);
    peer.start();
    interrupted([&] {
      if (waited) {
        char raw[4];
        EXPECT_EQ(hpcread(c->sock, raw, 4, c->intflag, &c->set, 1), 4);
      } else {
        c->explen = 10;
        EXPECT_EQ(hpdesockrecv(c), HPDE_RC_FAILED);
      }
    });
    EXPECT_TRUE(saw("The wait on the connection was interrupted."));
    hpdesockclose(c);
    peer.join();
  }
}

// A row block read ahead whose rows are still on their way waits for the socket rather than asking it again
// at once, on a socket without blocking and on one with the wait slices' receive timeout alike: rows that
// come late are received whole, and an interrupt ends the wait with its note (a read that only asked again
// never saw the interrupt and spun until the rows came).
TEST_F(Sock, BlockRowsStillOnTheirWayAreWaitedFor) {
  SpinBudget budget(0);
  enum Sockmode { NONBLOCKING, SLICED };
  for (int mode : {NONBLOCKING, SLICED}) {
    for (bool late : {true, false}) {
      SCOPED_TRACE(std::string(mode == NONBLOCKING ? "nonblocking" : "sliced") + (late ? ", late rows" : ", interrupt"));
      lines_.clear();
      Bytes unit;
      fakepeer::put32(unit, static_cast<uint32_t>(-10), fakepeer::LITTLE);  // 10 raw bytes
      fakepeer::puttext(unit, "0123456789");
      Peer peer;
      peer.accept().send(Bytes(unit.begin(), unit.begin() + 7));  // the word and 3 of the rows
      if (late) {
        peer.call([] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); })
            .send(Bytes(unit.begin() + 7, unit.end()));
      }
      peer.recvall();
      hpde_conn_t *c = conn("127.0.0.1", peer.service());
      c->recsize = 100;
      ASSERT_EQ(hpdesockopen(c), 0);
      if (mode == NONBLOCKING) {
        ASSERT_EQ(fcntl(c->sock, F_SETFL, fcntl(c->sock, F_GETFL) | O_NONBLOCK), 0);
      } else {
        timeval slice{0, 100000};
        ASSERT_EQ(setsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice), 0);
      }
      peer.start();
      c->readahead = 1;
      unsigned char exp[16];
      const unsigned char *rows = nullptr;
      int64_t bytes = 0;
      if (late) {
        ASSERT_EQ(hpderecvblk(c, 0, exp, sizeof exp, 0, &rows, &bytes), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(rows), static_cast<size_t>(bytes)), "0123456789");
      } else {
        // The word is there before the interrupts begin: the word's own read waits and sees them too.
        pollfd there{c->sock, POLLIN, 0};
        ASSERT_EQ(poll(&there, 1, -1), 1);
        interrupted([&] { EXPECT_EQ(hpderecvblk(c, 0, exp, sizeof exp, 0, &rows, &bytes), HPDE_BLK_BODY); });
        EXPECT_TRUE(saw("The wait on the connection was interrupted."));
        EXPECT_NE(c->eos, 0);
      }
      EXPECT_FALSE(saw("Socket error"));
      hpdesockclose(c);
      peer.join();
    }
  }
}

TEST_F(Sock, SendsWholeBuffersAndTerminators) {
  struct Case {
    int32_t mode, lineend;
    std::string want;
  } cases[] = {{HPDE_RM_LENGTH, 0, "hello"}, {HPDE_RM_DELIM, 1, "hello\r\n"}, {HPDE_RM_DELIM, 4, std::string("hello\0", 6)}};
  for (const auto &cs : cases) {
    Peer peer;
    peer.accept().recvall();
    hpde_conn_t *c = conn("127.0.0.1", peer.service(), cs.mode);
    c->lineend = cs.lineend;
    c->recsize = 100;
    ASSERT_EQ(hpdesockopen(c), 0);
    peer.start();
    std::memcpy(c->sendbuf, "hello", 5);
    c->sendcount = 5;
    EXPECT_EQ(hpdesocksend(c), 0);
    EXPECT_EQ(c->sendcount, static_cast<int64_t>(cs.want.size()));  // the terminator is counted in
    hpdesockclose(c);
    EXPECT_EQ(peer.received().at(0), B(cs.want));
  }
}

// A raw read and a row block read ahead whose rest is still on its way wait for the socket in slices, on a
// socket without blocking and on one with the wait slices' receive timeout alike: the rest that comes late
// is read whole while the process stays mostly idle (a read that asked again at once kept a processor busy
// for the whole wait), and an interrupt set once while the read waits, also while a receive of its own
// waits out a slice, ends the read with the wait's interrupt message.
TEST_F(Sock, ReadsWaitingForTheRestSleepAndSeeTheInterrupt) {
  SpinBudget budget(0);
  enum Reader { RAW, AHEAD };
  enum Sockmode { NONBLOCKING, SLICED };
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  for (int reader : {RAW, AHEAD}) {
    for (int mode : {NONBLOCKING, SLICED}) {
      for (bool late : {true, false}) {
        SCOPED_TRACE(std::string(reader == RAW ? "raw read, " : "block read ahead, ") +
                     (mode == NONBLOCKING ? "nonblocking" : "sliced") + (late ? ", late rest" : ", interrupt"));
        lines_.clear();
        intword_ = 0;
        // A block is its length word and 10 raw bytes of rows; the raw read's bytes are the rows alone.
        Bytes unit;
        if (reader == AHEAD) fakepeer::put32(unit, static_cast<uint32_t>(-10), fakepeer::LITTLE);
        fakepeer::puttext(unit, "0123456789");
        const size_t first = unit.size() - 7;  // the word and 3 of the rows go first
        Peer peer;
        peer.accept().send(Bytes(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(first)));
        if (late) {
          peer.call([] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); })
              .send(Bytes(unit.begin() + static_cast<std::ptrdiff_t>(first), unit.end()));
        }
        peer.recvall();
        hpde_conn_t *c = conn("127.0.0.1", peer.service());
        c->recsize = 100;
        ASSERT_EQ(hpdesockopen(c), 0);
        if (mode == NONBLOCKING) {
          ASSERT_EQ(fcntl(c->sock, F_SETFL, fcntl(c->sock, F_GETFL) | O_NONBLOCK), 0);
        } else {
          timeval slice{0, 100000};
          ASSERT_EQ(setsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice), 0);
        }
        c->readahead = reader == AHEAD ? 1 : 0;
        char raw[10];
        unsigned char exp[16];
        const unsigned char *rows = nullptr;
        int64_t bytes = 0;
        auto read = [&]() -> int64_t {
          if (reader == RAW) return hpcread(c->sock, raw, 10, c->intflag, nullptr, 0);
          return hpderecvblk(c, 0, exp, sizeof exp, 0, &rows, &bytes);
        };
        peer.start();
        if (late) {
          const auto wall0 = std::chrono::steady_clock::now();
          const auto cpu0 = cpu();
          ASSERT_EQ(read(), 0);
          const auto busy = cpu() - cpu0;
          const auto wall = std::chrono::steady_clock::now() - wall0;
          EXPECT_LT(busy, wall / 2) << "cpu " << std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()
                                    << " ms of " << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
          const std::string got = reader == RAW ? std::string(raw, 10)
                                                : std::string(reinterpret_cast<const char *>(rows),
                                                              static_cast<size_t>(bytes));
          EXPECT_EQ(got, "0123456789");
        } else {
          // Set once, after the read has begun waiting (in the sliced mode mostly inside a receive's slice).
          std::thread setter([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            __atomic_store_n(&intword_, 1, __ATOMIC_RELEASE);
          });
          const int64_t rc = read();
          setter.join();
          EXPECT_EQ(rc, reader == RAW ? 7 : HPDE_BLK_BODY);  // the raw read's count not read: 7 of 10
          EXPECT_TRUE(saw("The wait on the connection was interrupted."));
          if (reader == AHEAD) {
            EXPECT_NE(c->eos, 0);
          }
        }
        EXPECT_FALSE(saw("Socket error"));
        hpdesockclose(c);
        peer.join();
      }
    }
  }
}

// A send buffer grown to a frame's size still takes the terminator of a delimited connection: a full buffer
// goes out whole with its terminator behind it, written into the buffer's own room.
TEST_F(Sock, GrownBufferTakesTheTerminator) {
  for (int32_t lineend : {1, 4}) {
    SCOPED_TRACE(lineend);
    Peer peer;
    peer.accept().recvall();
    hpde_conn_t *c = conn("127.0.0.1", peer.service(), HPDE_RM_DELIM);
    c->lineend = lineend;
    c->recsize = 16;
    ASSERT_EQ(hpdesockopen(c), 0);
    peer.start();
    ASSERT_EQ(hpdegrow(c, 64), 0);
    std::memset(c->sendbuf, 'x', 64);
    c->sendcount = 64;
    EXPECT_EQ(hpdesocksend(c), 0);
    hpdesockclose(c);
    const std::string want = std::string(64, 'x') + (lineend == 1 ? std::string("\r\n") : std::string(1, '\0'));
    EXPECT_EQ(peer.received().at(0), B(want));
  }
}

TEST_F(Sock, StagingSizesAndSets) {
  struct Case {
    int32_t requested, flags, rstage, sstage;
  } cases[] = {{100000, 3, 8192, 8192}, {0, 3, 8192, 8192}, {1000, 3, 1000, 1000}, {1000, 1, 1000, 8192},
               {1000, 2, 8192, 1000}};
  for (const auto &cs : cases) {
    Peer peer;
    peer.accept();
    peer.start();
    hpde_conn_t *c = conn("127.0.0.1", peer.service());
    c->stagereq = cs.requested;
    c->bufflags = cs.flags;
    ASSERT_EQ(hpdesockopen(c), 0);
    EXPECT_EQ(c->rstagesize, cs.rstage);
    EXPECT_EQ(c->sstagesize, cs.sstage);
    EXPECT_EQ(c->recsize, 256);  // 0 becomes 256
    EXPECT_EQ(c->set.size, 2056);
    EXPECT_EQ(c->set.master->count, 1);
    EXPECT_EQ(c->sendbuf != nullptr, (cs.flags & 2) != 0);
    peer.join();
  }
  auto *set = static_cast<hpde_fdset_t *>(xmalloc(XM_POOL_PROCESS, sizeof(hpde_fdset_t), XM_ZERO));
  for (int32_t i = 1; i <= 256; ++i) ASSERT_EQ(hpdesetadd(set, 1000 + i), 1);
  EXPECT_EQ(hpdesetadd(set, 5000), 0);  // the 257th
  EXPECT_EQ(hpdesetadd(set, 1001), 0);  // already in
  EXPECT_EQ(set->count, 256);
  xmfree(XM_POOL_PROCESS, set, -1);
  // A negative record buffer size is refused.
  Peer peer;
  peer.accept();
  peer.start();
  hpde_conn_t *c = conn("127.0.0.1", peer.service());
  c->recsize = -1;
  EXPECT_EQ(hpdesockopen(c), HPDE_RC_FAILED);
  peer.join();
}

TEST(SockErrors, Texts) {
  struct Case {
    int err;
    const char *text;
  } cases[] = {{EINTR, "10004 - WSAEINTR"},        {EBADF, "10009 - WSAEBADF"},
               {EMFILE, "10024 - WSAEMFILE"},      {EWOULDBLOCK, "10035 - WSAEWOULDBLOCK"},
               {ECONNREFUSED, "10061 - WSAECONNREFUSED"}, {ETIMEDOUT, "10060 - WSAETIMEDOUT"},
               {EREMOTE, "10071 - WSAEREMOTE"},    {ENOENT, nullptr}};
  EXPECT_EQ(hpdesockerrcode(ECONNRESET), 10054);
  EXPECT_EQ(hpdesockerrcode(ENOENT), ENOENT);
  for (const auto &c : cases) {
    const char *t = hpdesockerrtext(c.err);
    if (c.text == nullptr) {
      EXPECT_EQ(t, nullptr);
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_STREQ(t, c.text);
    }
  }
}

}  // namespace

namespace {

// A connection that expects a further data connection: when the first data socket's peer closes, the next
// receive says so (1), the one after it accepts the next connection on the listening socket ((2,8) names
// the address) and reads on; when no further connection is expected the end is the end of data.
TEST_F(Sock, DataConnectionsFollowOneAnother) {
  Peer first;
  first.accept().send(B("abc")).hangup();
  hpde_conn_t *c = conn("127.0.0.1", first.service());
  c->recsize = 100;
  ASSERT_EQ(hpdesockopen(c), 0);
  // The connected socket becomes the data socket; a listening socket of the test becomes the main one.
  int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lsock, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(lsock, reinterpret_cast<sockaddr *>(&sa), &len);
  c->datasock = c->sock;
  c->sock = lsock;
  c->ndataconns = 1;
  first.start();
  std::thread second([&sa] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) {
      send(s, "def", 3, MSG_NOSIGNAL);
    }
    close(s);
  });
  struct Want {
    hs_rc_t rc;
    const char *bytes;
  } wants[] = {{0, "abc"}, {1, ""}, {0, "def"}, {HPDE_EOF, ""}, {HPDE_EOF, ""}};
  for (const auto &w : wants) {
    c->explen = -1;
    EXPECT_EQ(hpdesockrecv(c), w.rc);
    EXPECT_EQ(std::string(c->recbuf, static_cast<size_t>(c->delivered)), w.bytes);
  }
  EXPECT_EQ(c->ndataconns, 0);
  EXPECT_STREQ(c->acceptaddr, "127.0.0.1");
  EXPECT_TRUE(saw("A data connection was accepted from 127.0.0.1."));
  second.join();
  first.join();
}

}  // namespace
