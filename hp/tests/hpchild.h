// The data server program as a real child process for tests, started the way the supervisor starts it: an
// option level in shared memory, "cs_base" and "cs_clnt" handed over as named handles, the init packet and
// the greeting; and a per-user server with a domain assigned, to which a test sends requests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hpadmit.h"
#include "hpdomtest.h"
#include "hpmeth.h"
#include "hpoetest.h"
#include "hpstest.h"
#include "hptest.h"
#include "hptok.h"
#include "hsels.h"
#include "hsglobal.h"
#include "hsshm.h"
#include "optdef.h"

namespace hpchild {

inline std::string req(int32_t id, uint32_t total, const char tag[4], const std::string &body = "") {
  std::string s(12, '\0');
  std::memcpy(&s[0], &id, 4);
  std::memcpy(&s[4], &total, 4);
  std::memcpy(&s[8], tag, 4);
  return s + body;
}
inline std::string meth(int32_t id, const std::string &body = "") {
  return req(id, static_cast<uint32_t>(12 + body.size()), "METH", body);
}

// An option level in shared memory, as the supervisor publishes it.
struct Level {
  int id = -1;
  explicit Level(const std::vector<std::pair<const char *, int32_t>> &ints = {}) {
    EXPECT_EQ(hsgblinit(), 0);
    id = hsshmget(1, optblksz(), 0600);
    EXPECT_GT(id, 0);
    auto *t = static_cast<hs_opttab_t *>(hsshmat(id, nullptr, 0));
    EXPECT_EQ(optlayout(t), 0);
    EXPECT_EQ(optdefi(t), 0);
    for (auto &[name, v] : ints) EXPECT_EQ(hsoptput(t, name, &v, 4), 0) << name;
  }
  ~Level() { hsshmdt(id, 1); }
};

inline hp_initpkt_t packet(const char *user, int32_t length = 44) {
  hp_usertok_t tok;
  EXPECT_EQ(hptokmake(user, "STAFF   ", &tok), 0);
  hp_initpkt_t p{};
  p.length = length;
  std::memcpy(p.token, tok.b, 28);
  std::memcpy(p.osuser, "jqp", 3);
  return p;
}

// The data server started with the supervisor's handles; the test holds the other ends.
struct Child {
  int base = -1, clnt = -1;
  qv_proc_t *proc = nullptr;
  std::thread reader;
  std::mutex m;
  std::string output;
  // `auditpipe` and `sqlauditpipe` (when not -1) are handed over as the supervisor's audit pipes.
  Child(const Level &level, bool peruser, const std::string &core = "0", int auditpipe = -1, int sqlauditpipe = -1) {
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
    const char *argv[] = {path.c_str(), "John Q Public", "jqp", lv.c_str(), "127.0.0.1", "", core.c_str(), "/tmp", nullptr};
    qv_elshandle_t h[5];
    int n = 0;
    h[n++] = {"where_stdout_should_go", 1};
    h[n++] = {"cs_base", bp[1]};
    if (peruser) h[n++] = {"cs_clnt", server_end};
    if (auditpipe >= 0) h[n++] = {"audit_pipe", auditpipe};
    if (sqlauditpipe >= 0) h[n++] = {"sql_audit_pipe", sqlauditpipe};
    // A delivery's kept threads wait a fifth of a second for another run rather than five: the tests that
    // wait for the child's threads to come back to their count then do not wait out the usual time.
    const qv_elsenv_t env[] = {{"VORN_POOL_KEEPMS", "200"}};
    qv_elslaunch_t r{path.c_str(), argv, h, n, env, 1, QVELS_CAPTURE | QVELS_CAPERR};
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
  }
  ~Child() {
    if (base >= 0) close(base);
    if (clnt >= 0) close(clnt);
    if (proc != nullptr) hsprocstop(proc);
    if (reader.joinable()) reader.join();
    hsprocfree(proc);
  }
  // A child that never started has no process: its pid is one that names none, so that a signal sent to it
  // reaches nobody (never -1 or 0, which would reach every process or the test's own group).
  long pid() const {
    const int64_t p = hsprocpid(proc);
    return p > 0 ? static_cast<long>(p) : static_cast<long>(std::numeric_limits<pid_t>::max());
  }
  std::string out() {
    std::lock_guard<std::mutex> g(m);
    return output;
  }
  // The output once it holds `needle` (or after `seconds`): a log line reaches the test through a pipe and may
  // come after the reply of the request that wrote it.
  std::string waitout(const std::string &needle, int seconds = 60) {
    return hpstest::waitfor([this] { return out(); }, needle, seconds);
  }
  int wait(int seconds = 60) {
    int status = -1;
    if (proc == nullptr || hsprocwait(proc, seconds * 1000, &status) != 0) return -1;
    if (reader.joinable()) reader.join();  // the output to its end, so that the last lines are seen
    return status;
  }
  // The hand-over text on "cs_base": the two ports.
  bool handover(long *oper, long *rl) {
    char buf[100] = {};
    ssize_t n = recv(base, buf, 99, 0);
    if (n <= 0) return false;
    return std::sscanf(buf, "%ld %ld", oper, rl) == 2;
  }
  void admit(const hp_initpkt_t &p, const char *addr) {
    hp_ctlrec_t rec{};
    rec.kind = HP_CTL_ADMIT;
    rec.seq = 1;
    inet_pton(AF_INET, addr, rec.addr);
    std::memcpy(rec.body, &p, 44);
    hptest::writeall(base, &rec, sizeof rec);
  }
};

inline void sendpkt(int s, const hp_initpkt_t &p) { hptest::writeall(s, &p, static_cast<size_t>(p.length)); }

// A client of a record-level proxy child: admitted with its greeting packet, connected to the proxy's port
// and greeted; its socket and the ID of the domain it assigned (when it did).
struct ProxyClient {
  int s = -1;
  int32_t dom = 0;
  // Admits `p` on `c`, connects to port `rl` and exchanges the greetings; false when any of it failed.
  bool join(Child &c, long rl, const hp_initpkt_t &p) {
    c.admit(p, "127.0.0.1");
    s = hptest::connect_to(static_cast<int>(rl));
    if (s < 0 || hptest::readn(s, 1).size() != 1) return false;
    sendpkt(s, p);
    return hptest::readn(s, 60).size() == 60;
  }
  void call(int id, const std::string &body) {
    const std::string m = meth(id, body);
    hptest::writeall(s, m.data(), m.size());
  }
  hpdom::Reply reply() {
    hpdom::Reply r;
    r.raw = hptest::readn(s, 20);
    if (r.raw.size() == 20 && r.length() > 20) r.raw += hptest::readn(s, static_cast<size_t>(r.length() - 20));
    return r;
  }
  hpdom::Reply ask(int id, const std::string &body) {
    call(id, body);
    return reply();
  }
};

// A per-user server with its client's greeting done and a domain assigned in a new directory.
struct Served {
  Level level;
  Child c;
  std::string dir;
  int32_t dom = 0;
  // `prepare` (when given) runs on the new directory before the domain is assigned.
  explicit Served(const char *what, int auditpipe = -1,
                  const std::vector<std::pair<const char *, int32_t>> &options = {},
                  const std::function<void(const std::string &)> &prepare = nullptr)
      : level(options), c(level, true, "0", auditpipe) {
    long oper = 0, rl = 0;
    EXPECT_TRUE(c.handover(&oper, &rl)) << c.out();
    sendpkt(c.base, packet("JOHN    "));
    EXPECT_EQ(hptest::readn(c.clnt, 60).size(), 60u) << c.out();
    dir = ::testing::TempDir() + "vornbase_" + what + "_" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (prepare) prepare(dir);
    hpdom::Assign a;
    a.path = dir;
    call(YHELAS, a.body());
    hpdom::Reply r = reply();
    EXPECT_EQ(r.kind(), 143) << c.out();
    if (r.kind() == 143) dom = static_cast<int32_t>(r.be(24 + r.be(20)));
  }
  ~Served() { std::filesystem::remove_all(dir); }
  void call(int id, const std::string &body) {
    std::string s = meth(id, body);
    hptest::writeall(c.clnt, s.data(), s.size());
  }
  hpdom::Reply reply() {
    hpdom::Reply r;
    r.raw = hptest::readn(c.clnt, 20);
    if (r.raw.size() == 20 && r.length() > 20) r.raw += hptest::readn(c.clnt, static_cast<size_t>(r.length() - 20));
    return r;
  }
  // Opens a table with the open flags and acknowledges the reply; the table's ID, or 0.
  int32_t open(const std::string &name, uint32_t flags, int32_t asyncix = 0) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    o.asyncix = asyncix;
    call(YOEOPN, o.body());
    hpdom::Reply r = reply();
    EXPECT_EQ(r.kind(), 136) << std::hex << r.status() << " " << c.out();
    if (r.kind() != 136) return 0;
    const char ack = 0;
    hptest::writeall(c.clnt, &ack, 1);
    return static_cast<int32_t>(r.be(24 + r.be(20)));
  }
  // Sends the open request, acknowledges its reply and reads the column and index records after it; the
  // open reply (kind 136 when the table opened; its body after the text holds the ID, at 24 the data
  // path's port).
  hpdom::Reply opened(const hpoe::Open &o) {
    call(YOEOPN, o.body());
    hpdom::Reply r = reply();
    EXPECT_EQ(r.kind(), 136) << std::hex << r.status() << " " << c.out();
    if (r.kind() != 136) return r;
    const char ack = 0;
    hptest::writeall(c.clnt, &ack, 1);
    const size_t g = 24 + r.be(20);
    for (uint32_t i = 0; i < r.be(g + 28) + r.be(g + 32); ++i) (void)reply();
    return r;
  }
  // The client goes away; the server's exit code.
  int leave() {
    close(c.clnt);
    c.clnt = -1;
    return c.wait();
  }
};

}  // namespace hpchild
