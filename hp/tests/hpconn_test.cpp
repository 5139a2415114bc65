// Clients of the record-level proxy (a child process) that go away in the middle of things: a header sent
// and its body not, a body cut short, a reset instead of a close, a stream being sent, a read that waits on a
// lock, many connections made and dropped, and tables, streams, explicit locks and utility files left open.
// After each the proxy has the descriptors and threads it had before, and what the client held (member
// locks, explicit locks, utility files, unfinished outputs) is released for the others.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hpchild.h"
#include "hpgetstart.h"
#include "hphelok.h"
#include "hpmeth.h"
#include "hptrtest.h"

namespace {

using hpdom::Body;
using hpdom::Reply;

// Entries of a /proc directory of the child: its descriptors or its threads.
int entries(long pid, const char *what) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// Polls `ok` until it holds or a minute has passed; whether it held.
bool eventually(const std::function<bool()> &ok) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Client : hpchild::ProxyClient {
  int32_t dataport = 0;
  // Opens `name` with `flags`: the reply (kind 136 when it opened); the ID goes to *id.
  Reply open(uint32_t flags, int32_t *id, const char *name = "T") {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    const Reply r = ask(YOEOPN, o.body());
    *id = 0;
    if (r.kind() != 136) return r;
    const char ack = 0;
    hptest::writeall(s, &ack, 1);
    const size_t g = 24 + r.be(20);
    *id = static_cast<int32_t>(r.be(g));
    dataport = static_cast<int32_t>(r.be(g + 24));
    for (uint32_t i = 0; i < r.be(g + 28) + r.be(g + 32); ++i) (void)reply();
    return r;
  }
  // Opens `name` for reading, connects to the data port and asks for a stream of its rows with the delivery
  // flags `flags`: the data connection (past its first byte), or -1 when a step failed.
  int stream(uint32_t flags, const char *name = "T") {
    int32_t a = 0;
    if (open(0x1, &a, name).kind() != 136) return -1;
    const int data = hptest::connect_to(dataport);
    if (data < 0) return -1;
    bool ok = hptest::readn(data, 1).size() == 1u;
    if (ok) {
      call(YOEGST, Body().i32(static_cast<uint32_t>(a)).i32(0).i64(0).i32(flags).i64(0).b);
      ok = reply().kind() == 120;
    }
    if (!ok) ::close(data);
    return ok ? data : -1;
  }
  Reply lock(const char *name, int32_t action) {
    return ask(YHELOK, Body().i32(static_cast<uint32_t>(dom)).fixed(name, 32).fixed("DATA", 8).i32(static_cast<uint32_t>(action)).b);
  }
  void reset() {
    linger lg{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(s);
    s = -1;
  }
  void leave() {
    if (s >= 0) ::close(s);
    s = -1;
  }
  ~Client() { leave(); }
};

struct Proxy {
  hpchild::Level level;
  hpchild::Child child{level, false};
  std::string dir;
  long oper = 0, rl = 0;
  int fds = 0, tasks = 0;
  Proxy() {
    EXPECT_TRUE(child.handover(&oper, &rl)) << child.out();
    dir = ::testing::TempDir() + "vornbase_conn_" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    datest::init();
    hptr::mktable(dir, "T", 3000, false, "ANONYMOU");
  }
  ~Proxy() {
    if (const long pid = child.pid(); pid > 0) kill(static_cast<pid_t>(pid), SIGTERM);
    child.wait();
    std::filesystem::remove_all(dir);
  }
  bool join(Client &x) {
    // One user for every client: the locks between them are their connections'.
    if (!x.join(child, rl, hpchild::packet("JOHN    "))) return false;
    hpdom::Assign a;
    a.path = dir;
    const Reply r = x.ask(YHELAS, a.body());
    x.dom = r.kind() == 143 ? static_cast<int32_t>(r.be(24 + r.be(20))) : 0;
    return x.dom != 0;
  }
  // The counts to come back to: taken after one client used the table and left, so that what the process
  // makes once and keeps is there already.
  void settle() {
    {
      Client x;
      ASSERT_TRUE(join(x)) << child.out();
      int32_t id = 0;
      ASSERT_EQ(x.open(0x4, &id).kind(), 136);
      ASSERT_EQ(x.ask(YOECLS, hpoe::closebody(id)).status(), 0u);
    }
    const long pid = child.pid();
    // The leaving client's thread ends in its own time: the counts are taken once they stay put.
    ASSERT_TRUE(eventually([&] {
      const int fd0 = entries(pid, "fd"), task0 = entries(pid, "task");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return fd0 >= 0 && entries(pid, "fd") == fd0 && entries(pid, "task") == task0;
    }));
    fds = entries(pid, "fd");
    tasks = entries(pid, "task");
  }
  // Whether the child came back to its counts (reported when not).
  void back(const char *what) {
    const long pid = child.pid();
    const bool ok = eventually([&] { return entries(pid, "fd") == fds && entries(pid, "task") == tasks; });
    EXPECT_TRUE(ok) << what << ": descriptors " << entries(pid, "fd") << " (were " << fds << "), threads "
                    << entries(pid, "task") << " (were " << tasks << ")\n"
                    << child.out();
  }
  // Another connection can open T for update and close it again.
  void released(const char *what) {
    Client y;
    ASSERT_TRUE(join(y)) << child.out();
    bool opened = eventually([&] {
      int32_t id = 0;
      y.open(0x4, &id);
      if (id == 0) return false;
      EXPECT_EQ(y.ask(YOECLS, hpoe::closebody(id)).status(), 0u);
      return true;
    });
    EXPECT_TRUE(opened) << what << ": T stays locked\n" << child.out();
    const Reply q = y.lock("T", 2);
    EXPECT_EQ(q.kind(), 94) << std::hex << q.status();
    EXPECT_EQ(q.be(20), static_cast<uint32_t>(HP_LK_NONE)) << what << ": an explicit lock stays";
  }
};

}  // namespace

// Requests cut off at every point: after the header (inline and method-thread methods), in the body, with a
// reset in place of a close; the connection's thread ends and nothing of it stays.
TEST(ConnEnd, ARequestCutOffEndsTheConnectionAndLeavesNothing) {
  Proxy p;
  ASSERT_NO_FATAL_FAILURE(p.settle());
  struct Case {
    const char *what;
    int32_t id;
    int bodybytes;  // of the 64-byte body announced
    bool reset;
  } cases[] = {
      {"open, header only", YOEOPN, 0, false},
      {"open, half the body", YOEOPN, 32, false},
      {"open, header only, reset", YOEOPN, 0, true},
      {"index define (method thread), header only", YIEDEF, 0, false},
      {"index define (method thread), half the body, reset", YIEDEF, 32, true},
      {"unknown id, body cut short", 124, 10, false},
      {"empty id, body cut short", 8, 10, true},
      {"a header cut short", YOEOPN, -6, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Client x;
    ASSERT_TRUE(p.join(x)) << p.child.out();
    std::string m = hpchild::req(k.id, 12 + 64, "METH");
    if (k.bodybytes < 0) {
      m.resize(m.size() + static_cast<size_t>(k.bodybytes));
    } else {
      m += std::string(static_cast<size_t>(k.bodybytes), '\0');
    }
    hptest::writeall(x.s, m.data(), m.size());
    if (k.reset) {
      x.reset();
    } else {
      x.leave();
    }
    p.back(k.what);
  }
}

// A table open for update, an unfinished output, an explicit lock, a utility file its open made, a stream being
// sent on the data path and a get waiting for another connection's record lock: the client goes away (closes
// or resets) and everything is released.
TEST(ConnEnd, WhatAClientHeldIsReleasedWhenItGoes) {
  Proxy p;
  ASSERT_NO_FATAL_FAILURE(p.settle());
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    {
      SCOPED_TRACE("tables, an explicit lock and a utility file");
      Client x;
      ASSERT_TRUE(p.join(x)) << p.child.out();
      int32_t a = 0, b = 0;
      const Reply l = x.lock("T", 0);
      ASSERT_EQ(l.kind(), 94) << std::hex << l.status() << p.child.out();
      ASSERT_EQ(l.be(20), 0u);
      ASSERT_EQ(x.open(0x4, &a).kind(), 136) << p.child.out();
      Body u;
      u.i32(static_cast<uint32_t>(x.dom)).fixed("SCRATCH", 32).fixed("CATALOG", 8).i32(0x8).i32(4096).i32(0);
      const Reply ce = x.ask(YCEOPN, u.b);
      EXPECT_EQ(ce.kind(), 59) << std::hex << ce.status() << " " << ce.raw.substr(24);
      ASSERT_EQ(x.open(0x2, &b, "NEWOUT").kind(), 136) << p.child.out();
      reset ? x.reset() : x.leave();
      p.back("tables");
      p.released("tables");
      // An output left unfinished is deleted (the open has no FORCESAVE).
      EXPECT_EQ(hptr::members(p.dir).count("NEWOUT"), 0u) << p.child.out();
    }
    {
      SCOPED_TRACE("a stream being sent");
      Client x;
      ASSERT_TRUE(p.join(x)) << p.child.out();
      const int data = x.stream(HP_GS_ACK);
      ASSERT_GE(data, 0) << p.child.out();
      // The first block, not answered: the delivery waits on the client's acknowledgement.
      ASSERT_EQ(hptest::readn(data, 4).size(), 4u);
      if (reset) {
        linger lg{1, 0};
        setsockopt(data, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        x.reset();
      } else {
        x.leave();
      }
      ::close(data);
      p.back("stream");
      p.released("stream");
    }
    {
      SCOPED_TRACE("a stream left on a data connection kept open");
      Client x;
      ASSERT_TRUE(p.join(x)) << p.child.out();
      const int data = x.stream(0);
      ASSERT_GE(data, 0) << p.child.out();
      reset ? x.reset() : x.leave();
      p.back("stream, data connection open");
      p.released("stream, data connection open");
      ::close(data);
    }
    // A get waiting for another connection's record lock; the holder then closes its table, or goes away
    // itself (closes or resets) with the table still open.
    for (int holder = 0; holder < 3; ++holder) {
      SCOPED_TRACE(holder == 0 ? "a get waiting for a record lock, the holder closes the table"
                   : holder == 1 ? "a get waiting for a record lock, the holder goes"
                                 : "a get waiting for a record lock, the holder resets");
      Client h, x;
      ASSERT_TRUE(p.join(h)) << p.child.out();
      ASSERT_TRUE(p.join(x)) << p.child.out();
      int32_t th = 0, tx = 0;
      ASSERT_EQ(h.open(0x408204, &th).kind(), 136) << p.child.out();
      ASSERT_EQ(x.open(0x408204, &tx).kind(), 136) << p.child.out();
      h.call(YOEGER, Body().i32(static_cast<uint32_t>(th)).i64(3).i32(0).b);
      ASSERT_EQ(h.reply().status(), 0u);
      x.call(YOEGER, Body().i32(static_cast<uint32_t>(tx)).i64(3).i32(0).b);  // waits for h
      reset ? x.reset() : x.leave();
      if (holder == 0) {
        EXPECT_EQ(h.ask(YOECLS, hpoe::closebody(th)).status(), 0u);
        h.leave();
      } else {
        holder == 1 ? h.leave() : h.reset();
      }
      p.back("waiting get");
      p.released("waiting get");
    }
  }
}

// Work still going on when the client goes: a stream whose data path is full (the client reads nothing, so
// the delivery waits in its send) and an index being built in the method thread.
TEST(ConnEnd, WorkInProgressEndsWithItsClient) {
  Proxy p;
  // More rows than the data path's socket buffers hold.
  hptr::mktable(p.dir, "BIG", 400000, false, "ANONYMOU");
  ASSERT_NO_FATAL_FAILURE(p.settle());
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    {
      SCOPED_TRACE("a stream on a full data path");
      Client x;
      ASSERT_TRUE(p.join(x)) << p.child.out();
      const int data = x.stream(0, "BIG");
      ASSERT_GE(data, 0) << p.child.out();
      ASSERT_EQ(hptest::readn(data, 4).size(), 4u);  // the stream has begun
      reset ? x.reset() : x.leave();
      p.back("full data path");
      p.released("full data path");
      ::close(data);
    }
    {
      SCOPED_TRACE("an index being built");
      Client x;
      ASSERT_TRUE(p.join(x)) << p.child.out();
      int32_t a = 0;
      ASSERT_EQ(x.open(0x4, &a, "BIG").kind(), 136) << p.child.out();
      Body b;
      b.i32(static_cast<uint32_t>(a)).fixed(reset ? "NB" : "NC", 32).i32(0x8).i32(1).i32(1);
      const int32_t col = 2;  // in the server's byte order
      b.b.append(reinterpret_cast<const char *>(&col), 4);
      x.call(YIEDEF, b.b);
      reset ? x.reset() : x.leave();
      p.back("index build");
      Client y;
      ASSERT_TRUE(p.join(y)) << p.child.out();
      int32_t id = 0;
      EXPECT_EQ(y.open(0x4, &id, "BIG").kind(), 136) << "BIG stays locked\n" << p.child.out();
      if (id != 0) {
        EXPECT_EQ(y.ask(YOECLS, hpoe::closebody(id)).status(), 0u);
      }
    }
  }
}

// Many connections made and dropped, some after a request, some in the middle of their greeting.
TEST(ConnEnd, ManyConnectionsMadeAndDroppedLeaveNothing) {
  Proxy p;
  ASSERT_NO_FATAL_FAILURE(p.settle());
  for (int i = 0; i < 200; ++i) {
    Client x;
    switch (i % 4) {
      case 0:
        ASSERT_TRUE(p.join(x)) << p.child.out();
        break;
      case 1: {
        ASSERT_TRUE(p.join(x)) << p.child.out();
        int32_t id = 0;
        ASSERT_EQ(x.open(0x1, &id).kind(), 136);
        x.reset();
        break;
      }
      case 2:
        x.s = hptest::connect_to(static_cast<int>(p.rl));
        break;
      case 3: {
        const hp_initpkt_t pk = hpchild::packet("LATE    ");
        x.s = hptest::connect_to(static_cast<int>(p.rl));
        (void)hptest::readn(x.s, 1);
        hptest::writeall(x.s, &pk, 20);  // half the packet
        break;
      }
    }
  }
  p.back("connections");
  p.released("connections");
}
