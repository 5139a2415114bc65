// Test helpers of the operator console: the data server program as a child (option level in shared
// memory, "cs_base" and "cs_clnt" handed over, its output collected), and an operator client speaking the
// console protocol over TCP to 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hpadmit.h"
#include "hpstest.h"
#include "hptest.h"
#include "hptok.h"
#include "hpwire.h"
#include "hsels.h"
#include "hsglobal.h"
#include "hsshm.h"
#include "optdef.h"

namespace hpoptest {

// One message: command, total length (the real one unless given), the tag, the body.
inline std::string msg(int32_t cmd, const std::string &body = "", const char *tag = "METH", int32_t total = INT32_MIN) {
  std::string s(12, '\0');
  int32_t len = total != INT32_MIN ? total : static_cast<int32_t>(12 + body.size());
  std::memcpy(&s[0], &cmd, 4);
  std::memcpy(&s[4], &len, 4);
  std::memcpy(&s[8], tag, 4);
  return s + body;
}
inline std::string be(uint32_t v) {
  std::string s(4, '\0');
  hpput32(&s[0], v);
  return s;
}
// The body of an 'A' request.
inline std::string ctl(int32_t sub, int32_t v1 = 0, int32_t v2 = 0, int32_t abortflag = 0, const std::string &text = "") {
  std::string b = be(static_cast<uint32_t>(sub)) + be(static_cast<uint32_t>(v1)) + be(static_cast<uint32_t>(v2)) +
                  be(static_cast<uint32_t>(abortflag));
  if (text.empty()) return b + be(0);
  return b + be(static_cast<uint32_t>(text.size() + 1)) + text + std::string(1, '\0');
}

inline hp_usertok_t token(const char *user, int special) {
  hp_usertok_t t;
  EXPECT_EQ(hptokmkgrp(user, "STAFF   ", special, &t), 0);
  return t;
}

struct reply_t {
  std::string raw;  // header and body; empty at end of stream
  int32_t kind() const { return raw.size() >= 20 ? hptest::le32(raw, 0) : -1; }
  int32_t length() const { return hptest::le32(raw, 4); }
  int32_t status() const { return hptest::le32(raw, 12); }
  int32_t severity() const { return hptest::le32(raw, 16); }
  std::string text() const { return raw.size() > 24 ? std::string(raw.c_str() + 24) : ""; }
};

// An operator client connection.
struct opclient {
  int s = -1;
  explicit opclient(long port) { s = hptest::connect_to(static_cast<int>(port)); }
  ~opclient() {
    if (s >= 0) close(s);
  }
  // Sends the token and reads the answer: true when "ACK" came.
  bool login(const hp_usertok_t &t) {
    hptest::writeall(s, t.b, 28);
    return hptest::readn(s, 3) == "ACK";
  }
  void send(const std::string &m) { hptest::writeall(s, m.data(), m.size()); }
  reply_t read() {
    reply_t r;
    r.raw = hptest::readn(s, 20);
    if (r.raw.size() != 20) return reply_t{};
    if (r.length() > 20) r.raw += hptest::readn(s, static_cast<size_t>(r.length() - 20));
    return r;
  }
  reply_t ask(const std::string &m) {
    send(m);
    return read();
  }
  bool ended() {
    char c;
    return recv(s, &c, 1, 0) <= 0;
  }
  void close_now() {
    close(s);
    s = -1;
  }
};

// An option level in shared memory, as the supervisor publishes it.
struct Level {
  int id = -1;
  Level() {
    EXPECT_EQ(hsgblinit(), 0);
    id = hsshmget(1, optblksz(), 0600);
    auto *t = static_cast<hs_opttab_t *>(hsshmat(id, nullptr, 0));
    EXPECT_EQ(optlayout(t), 0);
    EXPECT_EQ(optdefi(t), 0);
  }
  ~Level() { hsshmdt(id, 1); }
};

// The data server program started with the supervisor's handles; the test holds the other ends.
struct Child {
  int base = -1, clnt = -1;
  long oper = 0, rl = 0;
  qv_proc_t *proc = nullptr;
  std::thread reader;
  std::mutex m;
  std::string output;
  Child(const Level &level, bool peruser, const char *user = "JOHN    ") {
    int bp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bp), 0);
    base = bp[0];
    int server_end = -1;
    if (peruser) {
      int port = 0;
      int l = hptest::listener("127.0.0.1", &port);
      clnt = hptest::connect_to(port);
      server_end = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      close(l);
    }
    std::string path = hpstest::bindir() + "/vornbase", lv = std::to_string(level.id);
    const char *argv[] = {path.c_str(), "John Q Public", "jqp", lv.c_str(), "127.0.0.1", "", "0", "/tmp", nullptr};
    qv_elshandle_t h[3];
    int n = 0;
    h[n++] = {"where_stdout_should_go", 1};
    h[n++] = {"cs_base", bp[1]};
    if (peruser) h[n++] = {"cs_clnt", server_end};
    qv_elslaunch_t r{path.c_str(), argv, h, n, nullptr, 0, QVELS_CAPTURE | QVELS_CAPERR};
    EXPECT_EQ(hslaunch(&r, &proc), 0);
    close(bp[1]);
    if (server_end >= 0) close(server_end);
    if (proc != nullptr) reader = std::thread([this] {
      char buf[4096];
      size_t got = 0;
      while (hsprocread(proc, buf, sizeof buf, &got) == 0 && got > 0) {
        std::lock_guard<std::mutex> g(m);
        output.append(buf, got);
      }
    });
    char hb[100] = {};
    ssize_t k = recv(base, hb, 99, 0);
    EXPECT_GT(k, 0);
    EXPECT_EQ(std::sscanf(hb, "%ld %ld", &oper, &rl), 2);
    if (peruser) {
      hp_initpkt_t p{};
      p.length = 44;
      hp_usertok_t t = token(user, 0);
      std::memcpy(p.token, t.b, 28);
      std::memcpy(p.osuser, "jqp", 3);
      hptest::writeall(base, &p, 44);
      EXPECT_EQ(hptest::readn(clnt, 60).size(), 60u) << out();
    }
  }
  ~Child() {
    if (base >= 0) close(base);
    if (clnt >= 0) close(clnt);
    if (proc != nullptr) hsprocstop(proc);
    if (reader.joinable()) reader.join();
    hsprocfree(proc);
  }
  std::string out() {
    std::lock_guard<std::mutex> g(m);
    return output;
  }
  // Waits until the output holds `text` `times` times (the child writes its log asynchronously).
  bool waitfor(const std::string &text, int times = 1) {
    for (int i = 0; i < 3000; ++i) {
      std::string o = out();
      int n = 0;
      for (size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int count(const std::string &text) {
    std::string o = out();
    int n = 0;
    for (size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++n;
    return n;
  }
  int wait(int seconds = 60) {
    int status = -1;
    if (proc == nullptr || hsprocwait(proc, seconds * 1000, &status) != 0) return -1;
    if (reader.joinable()) reader.join();
    return status;
  }
  // A method request on the client connection (an id no method has: answered with a status reply).
  void request(int32_t id) {
    std::string m = msg(id);
    hptest::writeall(clnt, m.data(), m.size());
  }
  // The text of the next status reply on the client connection.
  std::string answer() {
    std::string h = hptest::readn(clnt, 20);
    if (h.size() != 20) return "<EOF>";
    return hptest::readn(clnt, static_cast<size_t>(hptest::le32(h, 4) - 20));
  }
  // Whether an answer is waiting on the client connection now.
  bool answered() {
    char c;
    return recv(clnt, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
};

}  // namespace hpoptest
