// The data server program as a real child process, started the way the supervisor starts it: option levels
// in shared memory, "cs_base" and "cs_clnt" handed over as named handles, the hand-over text, the init
// packet, the greeting and requests on the client connection, the exit codes; and the record-level proxy
// with its port in the hand-over, many connections, admissions on "cs_base" and refused packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hpadmit.h"
#include "hpchild.h"
#include "hpdomtest.h"
#include "hpoetest.h"
#include "hpstest.h"
#include "hptest.h"
#include "hptok.h"
#include "hsels.h"
#include "hsglobal.h"
#include "hsshm.h"
#include "optdef.h"

namespace {

using namespace hpchild;

// The text of the next status reply ("<EOF>" at the end of the stream).
std::string replytext(int s) {
  std::string h = hptest::readn(s, 20);
  if (h.size() != 20) return "<EOF>";
  if (hptest::le32(h, 0) != 16) return "<KIND " + std::to_string(hptest::le32(h, 0)) + ">";
  return hptest::readn(s, static_cast<size_t>(hptest::le32(h, 4) - 20));
}
bool ended(int s) {
  char c;
  ssize_t r = recv(s, &c, 1, 0);
  return r <= 0;
}

TEST(Vornbase, PerUserServerServesItsClientAndEndsWithIt) {
  Level level;
  Child c(level, true);
  long oper = 0, rl = 0;
  ASSERT_TRUE(c.handover(&oper, &rl)) << c.out();
  EXPECT_GT(oper, 0);
  EXPECT_EQ(rl, -1);
  hp_initpkt_t p = packet("JOHN    ");
  sendpkt(c.base, p);
  std::string greeting = hptest::readn(c.clnt, 60);
  ASSERT_EQ(greeting.size(), 60u) << c.out();
  EXPECT_EQ(greeting.substr(0, 8), std::string("5.2 \0\0\0\0", 8));
  EXPECT_EQ(hptest::be32(greeting, 36), 3u);
  EXPECT_EQ(hptest::be32(greeting, 40), 52u);
  EXPECT_EQ(static_cast<long>(hptest::be32(greeting, 44)), c.pid());
  std::string s = meth(124) + meth(-1) + meth(8, std::string(300, 'x')) + meth(124);
  hptest::writeall(c.clnt, s.data(), s.size());
  EXPECT_NE(replytext(c.clnt).find("Operation (124) not supported on Server"), std::string::npos);
  EXPECT_NE(replytext(c.clnt).find("Operation (-1) not supported on Server"), std::string::npos);
  std::string empty = replytext(c.clnt);
  EXPECT_EQ(empty.find("Operation ("), std::string::npos) << empty;
  EXPECT_NE(empty, "<EOF>");
  EXPECT_NE(replytext(c.clnt).find("Operation (124) not supported on Server"), std::string::npos);
  close(c.clnt);  // the client leaves: the last connection of a per-user server ends the process
  c.clnt = -1;
  EXPECT_EQ(c.wait(), 0) << c.out();
  EXPECT_NE(c.out().find("Operator port IS  " + std::to_string(oper)), std::string::npos) << c.out();
}

// The program registers the request methods before it makes its first connection block: a domain
// assign on a real directory is served, not answered "not yet".
TEST(Vornbase, PerUserServerServesTheRegisteredMethods) {
  Level level;
  Child c(level, true);
  long oper = 0, rl = 0;
  ASSERT_TRUE(c.handover(&oper, &rl)) << c.out();
  sendpkt(c.base, packet("JOHN    "));
  ASSERT_EQ(hptest::readn(c.clnt, 60).size(), 60u) << c.out();
  std::string dir = ::testing::TempDir() + "vornbase_domain_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  hpdom::Assign a;
  a.path = dir;
  std::string s = meth(YHELAS, a.body());
  hptest::writeall(c.clnt, s.data(), s.size());
  hpdom::Reply r;
  r.raw = hptest::readn(c.clnt, 20);
  ASSERT_EQ(r.raw.size(), 20u) << c.out();
  if (r.length() > 20) r.raw += hptest::readn(c.clnt, static_cast<size_t>(r.length() - 20));
  EXPECT_EQ(r.kind(), 143) << "status " << std::hex << r.status() << " " << c.out();
  close(c.clnt);
  c.clnt = -1;
  EXPECT_EQ(c.wait(), 0) << c.out();
  std::filesystem::remove_all(dir);
}

// The program's table methods: a table created, its columns defined and closed, then opened for input
// with its description, kept columns set and closed again, all on the client connection of a real child.
TEST(Vornbase, PerUserServerOpensDefinesAndClosesTables) {
  Level level;
  Child c(level, true);
  long oper = 0, rl = 0;
  ASSERT_TRUE(c.handover(&oper, &rl)) << c.out();
  sendpkt(c.base, packet("JOHN    "));
  ASSERT_EQ(hptest::readn(c.clnt, 60).size(), 60u) << c.out();
  std::string dir = ::testing::TempDir() + "vornbase_tables_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  auto call = [&](int id, const std::string &body) {
    std::string s = meth(id, body);
    hptest::writeall(c.clnt, s.data(), s.size());
  };
  auto reply = [&] {
    hpdom::Reply r;
    r.raw = hptest::readn(c.clnt, 20);
    if (r.raw.size() == 20 && r.length() > 20) r.raw += hptest::readn(c.clnt, static_cast<size_t>(r.length() - 20));
    return r;
  };
  hpdom::Assign a;
  a.path = dir;
  call(YHELAS, a.body());
  hpdom::Reply r = reply();
  ASSERT_EQ(r.kind(), 143) << c.out();
  const int32_t dom = static_cast<int32_t>(r.be(24 + r.be(20)));
  hpoe::Open o;
  o.dom = dom;
  o.flags = 0x2;
  call(YOEOPN, o.body());
  r = reply();
  ASSERT_EQ(r.kind(), 136) << std::hex << r.status() << " " << c.out();
  int32_t id = static_cast<int32_t>(r.be(24 + r.be(20)));
  const char ack = 0;
  hptest::writeall(c.clnt, &ack, 1);
  call(YVEDEF, hpoe::coldef(id, 12, 2, 1, hpoe::Col("A", 1, 8, 0)));
  EXPECT_EQ(reply().kind(), 137);
  call(YVEDEF, hpoe::coldef(id, 12, 2, 2, hpoe::Col("B", 2, 4, 8)));
  EXPECT_EQ(reply().kind(), 137);
  call(YOECLS, hpoe::closebody(id, 0, 0, {}, std::string(8, '\0'), "a label"));
  r = reply();
  EXPECT_EQ(r.kind(), 8);
  EXPECT_EQ(r.status(), 0);
  o.flags = 0x1;
  call(YOEOPN, o.body());
  r = reply();
  ASSERT_EQ(r.kind(), 136) << c.out();
  const size_t g = 24 + r.be(20);
  id = static_cast<int32_t>(r.be(g));
  EXPECT_EQ(r.be(g + 12), 12u);
  EXPECT_EQ(r.be(g + 28), 2u);
  EXPECT_EQ(r.raw.substr(g + 84, 7), "a label");
  hptest::writeall(c.clnt, &ack, 1);
  EXPECT_EQ(reply().kind(), 7);
  EXPECT_EQ(reply().kind(), 7);
  call(YOECLS, hpoe::closebody(id));
  r = reply();
  EXPECT_EQ(r.kind(), 8);
  EXPECT_EQ(r.status(), 0);
  close(c.clnt);
  c.clnt = -1;
  EXPECT_EQ(c.wait(), 0) << c.out();
  std::filesystem::remove_all(dir);
}


// The audit records a running server writes on its inherited audit pipe: one length-prefixed line each,
// for the assign, the table opens and the utility-file open of its client.
TEST(Vornbase, AuditRecordsReachTheInheritedPipe) {
  int ap[2];
  ASSERT_EQ(pipe2(ap, O_CLOEXEC), 0);
  std::vector<std::string> records;
  std::string out, dir;
  ::setenv("ACLDEBUG", "1", 1);  // the start-up's ACL settings say what they read
  {
    Served s("audit", ap[1]);
    dir = s.dir;
    ::unsetenv("ACLDEBUG");
    close(ap[1]);
    ASSERT_GT(s.dom, 0);
    const int32_t t = s.open("SALES", 0x2);
    ASSERT_GT(t, 0);
    s.call(YVEDEF, hpoe::coldef(t, 8, 1, 1, hpoe::Col("A", 1, 8, 0)));
    EXPECT_EQ(s.reply().kind(), 137);
    s.call(YOECLS, hpoe::closebody(t));
    EXPECT_EQ(s.reply().status(), 0);
    const int32_t in = s.open("SALES", 0x1);
    ASSERT_GT(in, 0);
    EXPECT_EQ(s.reply().kind(), 7);  // the column record
    s.call(YOECLS, hpoe::closebody(in));
    EXPECT_EQ(s.reply().status(), 0);
    hpdom::Body u;
    u.i32(static_cast<uint32_t>(s.dom)).fixed("NOTES", 32).fixed("CATALOG", 8).i32(0x8).i32(4096).i32(0);
    s.call(YCEOPN, u.b);
    EXPECT_EQ(s.reply().kind(), 59) << s.c.out();
    EXPECT_EQ(s.leave(), 0) << s.c.out();
    out = s.c.out();
    EXPECT_NE(out.find("ACLDEBUG: ACLMAXFAIL=50 ACLDELAY=1"), std::string::npos) << out;
  }
  // The server is gone, so the pipe ends after its last record.
  auto readpipe = [&](size_t n) {
    std::string b(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(ap[0], &b[got], n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  };
  for (;;) {
    uint16_t len = 0;
    std::string h = readpipe(2);
    if (h.size() != 2) break;
    std::memcpy(&len, h.data(), 2);
    std::string text = readpipe(len);
    ASSERT_EQ(text.size(), len);
    records.push_back(text);
  }
  close(ap[0]);
  struct Want {
    const char *what;
    const char *fields;  // the record's fields behind its date-time and user
  } wants[] = {
      {"the assign", " ASSIGN "},
      {"the output open", " OPEN OUTPUT "},
      {"the input open", " OPEN INPUT "},
      {"the utility-file open", " OPEN UPDATE "},
  };
  ASSERT_EQ(records.size(), 4u) << out;
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(wants[i].what);
    const std::string &r = records[i];
    EXPECT_EQ(r.rfind("_AUD_ ", 0), 0u) << r;
    EXPECT_NE(r.find(" JOHN "), std::string::npos) << r;
    EXPECT_NE(r.find(wants[i].fields), std::string::npos) << r;
    EXPECT_EQ(r.find('\n'), r.size() - 1) << "one line, ending the record: " << r;
    EXPECT_NE(r.find(dir), std::string::npos) << "names the library by its path: " << r;
  }
}

// A client that goes away with outputs still open: the server's end keeps the FORCESAVE output with its
// rows and deletes the other, and says so in its output.
TEST(Vornbase, ConnectionEndKeepsForcedOutputsOnly) {
  Served s("teardown");
  ASSERT_GT(s.dom, 0);
  struct Case {
    const char *name;
    uint32_t flags;
    const char *line;
    bool kept;
  } cases[] = {
      {"KEPT", 0x2 | 0x1000, "Closing incomplete output KEPT due to FORCESAVE", true},
      {"GONE", 0x2, "Deleting incomplete output GONE", false},
  };
  for (const Case &k : cases) {
    const int32_t t = s.open(k.name, k.flags);
    ASSERT_GT(t, 0);
    s.call(YVEDEF, hpoe::coldef(t, 8, 1, 1, hpoe::Col("A", 1, 8, 0)));
    EXPECT_EQ(s.reply().kind(), 137);
  }
  EXPECT_EQ(s.leave(), 0);
  const std::string out = s.c.out();
  std::set<std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(s.dir)) files.insert(e.path().filename().string());
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_NE(out.find(std::string("Member open in exit handler: ") + k.name), std::string::npos) << out;
    EXPECT_NE(out.find(k.line), std::string::npos) << out;
    std::string lower = k.name;
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool found = false;
    for (const std::string &f : files) found = found || f.rfind(lower + ".", 0) == 0;
    EXPECT_EQ(found, k.kept) << "files: " << ::testing::PrintToString(files);
  }
  EXPECT_EQ(out.find("operation failed"), std::string::npos) << out;
}

TEST(Vornbase, EndsOnARequestThatIsNotOneAndOnSigterm) {
  struct Case {
    const char *name;
    bool sigterm;
    int status;
  } cases[] = {{"id 200 with XXXX", false, 0}, {"SIGTERM", true, 1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Level level;
    Child c(level, true);
    long oper = 0, rl = 0;
    ASSERT_TRUE(c.handover(&oper, &rl));
    sendpkt(c.base, packet("JOHN    "));
    ASSERT_EQ(hptest::readn(c.clnt, 60).size(), 60u);
    if (k.sigterm) {
      kill(static_cast<pid_t>(c.pid()), SIGTERM);
    } else {
      std::string s = req(200, 12, "XXXX");
      hptest::writeall(c.clnt, s.data(), s.size());
      std::string t = replytext(c.clnt);
      EXPECT_NE(t, "<EOF>");
      EXPECT_EQ(t.find("Operation ("), std::string::npos) << t;
      EXPECT_TRUE(ended(c.clnt));
    }
    EXPECT_EQ(c.wait(), k.status) << c.out();
  }
}

// How often `text` stands in `out`.
int count(const std::string &out, const std::string &text) {
  int n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// SIGTERM while clients are in the middle of closing their tables, in both modes: every connection is torn
// down on its own thread (its thread's end logged, its tables still open closed with their lines) before the
// process ends with status 1, and nothing the teardown uses is destroyed under it by the exit. The first
// half of each connection's tables get a close request whose reply is never read, just before the signal.
TEST(Vornbase, SigtermEndsTheProcessOnlyAfterItsConnectionsEnd) {
  constexpr int kTables = 6;
  const std::string open_line = "Member open in exit handler: T(";
  {
    SCOPED_TRACE("per-user server");
    Served s("sigterm");
    ASSERT_GT(s.dom, 0);
    hpdom::mktable(s.dir, "T", false, "ANONYMOU");
    std::vector<int32_t> ids;
    for (int i = 0; i < kTables; ++i) {
      hpoe::Open o;
      o.dom = s.dom;
      const hpdom::Reply r = s.opened(o);
      ASSERT_EQ(r.kind(), 136) << s.c.out();
      ids.push_back(static_cast<int32_t>(r.be(24 + r.be(20))));
    }
    for (int i = 0; i < kTables / 2; ++i) s.call(YOECLS, hpoe::closebody(ids[static_cast<size_t>(i)]));
    kill(static_cast<pid_t>(s.c.pid()), SIGTERM);
    EXPECT_EQ(s.c.wait(), 1) << s.c.out();
    const std::string out = s.c.out();
    EXPECT_EQ(count(out, "ZOR client connection is terminated"), 1) << out;
    EXPECT_GE(count(out, open_line), kTables / 2) << out;
  }
  {
    SCOPED_TRACE("record-level proxy");
    constexpr int kClients = 4;
    Level level;
    Child c(level, false);
    long oper = 0, rl = 0;
    ASSERT_TRUE(c.handover(&oper, &rl)) << c.out();
    const std::string dir = ::testing::TempDir() + "vornbase_sigterm_rl_" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    hpdom::mktable(dir, "T", false, "ANONYMOU");
    std::vector<ProxyClient> clients(kClients);
    std::vector<std::vector<int32_t>> ids(kClients);
    for (int k = 0; k < kClients; ++k) {
      ProxyClient &x = clients[static_cast<size_t>(k)];
      char user[9];
      std::snprintf(user, sizeof user, "USER%02d  ", k);
      ASSERT_TRUE(x.join(c, rl, packet(user))) << c.out();
      hpdom::Assign a;
      a.path = dir;
      const hpdom::Reply r = x.ask(YHELAS, a.body());
      ASSERT_EQ(r.kind(), 143) << c.out();
      x.dom = static_cast<int32_t>(r.be(24 + r.be(20)));
      for (int i = 0; i < kTables; ++i) {
        hpoe::Open o;
        o.dom = x.dom;
        const hpdom::Reply opened = x.ask(YOEOPN, o.body());
        ASSERT_EQ(opened.kind(), 136) << std::hex << opened.status() << c.out();
        const char ack = 0;
        hptest::writeall(x.s, &ack, 1);
        const size_t g = 24 + opened.be(20);
        for (uint32_t n = 0; n < opened.be(g + 28) + opened.be(g + 32); ++n) (void)x.reply();  // columns, indexes
        ids[static_cast<size_t>(k)].push_back(static_cast<int32_t>(opened.be(g)));
      }
    }
    for (int i = 0; i < kTables / 2; ++i) {
      for (size_t k = 0; k < clients.size(); ++k) clients[k].call(YOECLS, hpoe::closebody(ids[k][static_cast<size_t>(i)]));
    }
    kill(static_cast<pid_t>(c.pid()), SIGTERM);
    EXPECT_EQ(c.wait(), 1) << c.out();
    const std::string out = c.out();
    EXPECT_EQ(count(out, "ZOR client connection is terminated"), kClients) << out;
    EXPECT_GE(count(out, open_line), kClients * kTables / 2) << out;
    for (ProxyClient &x : clients) close(x.s);
    std::filesystem::remove_all(dir);
  }
}

TEST(Vornbase, StartUpFailuresEndWithOne) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, int32_t>> options;
    int32_t initlen;
    const char *text;
  } cases[] = {
      {"init packet length 45", {}, 45, "Error: Invalid server init packet len\n"},
      {"init packet length 3", {}, 3, "Error: Invalid server init packet len\n"},
      {"MINPORTNO without MAXPORTNO", {{"MINPORTNO", 40000}}, 44, "Unable to bind operator socket\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Level level(k.options);
    Child c(level, true);
    long oper = 0, rl = 0;
    if (c.handover(&oper, &rl)) hptest::writeall(c.base, &k.initlen, 4);
    EXPECT_EQ(c.wait(), 1) << c.out();
    EXPECT_NE(c.out().find(k.text), std::string::npos) << c.out();
  }
}

// Connects to the proxy and passes the acknowledgement: the socket, -1 on failure.
int rlconnect(long port) {
  int s = hptest::connect_to(static_cast<int>(port));
  if (s < 0) return -1;
  if (hptest::readn(s, 1).size() != 1) {
    close(s);
    return -1;
  }
  return s;
}

// A fault of the start-up thread, raised on that very thread once the mode's main thread runs: the
// fatal-condition handler writes its traceback with the signal and the thread, and the process ends with
// status 1 -- a per-user server through the handler itself (aborting with the core-file flag), the proxy,
// whose start-up thread cannot end alone, by way of the start-up's jump buffer, where the exception's status
// from the kernel names it after the traceback.
TEST(Vornbase, FaultOfTheStartUpThreadEndsTheProcess) {
  struct Case {
    const char *name;
    bool peruser;
    const char *core;
    int status;
    bool unwound;  // back at the jump buffer
  } cases[] = {
      {"per-user server", true, "0", 1, false},
      {"per-user server with the core-file flag", true, "1", 128 + SIGABRT, false},
      {"record-level proxy", false, "0", 1, true},
  };
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;  // the abort writes no core file
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Level level;
    Child c(level, k.peruser, k.core);
    long oper = 0, rl = 0;
    ASSERT_TRUE(c.handover(&oper, &rl)) << c.out();
    int s = -1;
    if (k.peruser) {
      sendpkt(c.base, packet("JOHN    "));
      ASSERT_EQ(hptest::readn(c.clnt, 60).size(), 60u) << c.out();  // the client thread runs
    } else {
      s = rlconnect(rl);  // the server thread accepts
      ASSERT_GE(s, 0) << c.out();
    }
    const auto pid = static_cast<pid_t>(c.pid());
    ASSERT_EQ(syscall(SYS_tgkill, pid, pid, SIGSEGV), 0);  // the start-up thread's id is the process id
    EXPECT_EQ(c.wait(), k.status) << c.out();
    const std::string out = c.out(), thread = " Thread=" + std::to_string(pid) + "\n";
    EXPECT_NE(out.find("<<VORNTB START: SIG=11" + thread), std::string::npos) << out;
    const size_t end = out.find("<<VORNTB END: SIG=11" + thread);
    EXPECT_NE(end, std::string::npos) << out;
    EXPECT_EQ(out.find("Unable to retrieve thread handle"), std::string::npos) << out;
    const size_t report = out.find("ERROR: Access Violation\n");
    if (k.unwound) {
      EXPECT_TRUE(report != std::string::npos && report > end) << out;
    } else {
      EXPECT_EQ(report, std::string::npos) << out;
    }
    if (s >= 0) close(s);
  }
  EXPECT_EQ(setrlimit(RLIMIT_CORE, &saved), 0);
}

TEST(Vornbase, RecordLevelProxyAdmitsOnlyWhatTheSupervisorAdmitted) {
  Level level;
  Child c(level, false);
  long oper = 0, rl = 0;
  ASSERT_TRUE(c.handover(&oper, &rl)) << c.out();
  EXPECT_GT(oper, 0);
  EXPECT_GT(rl, 0);

  // Fifty admitted connections; ten of them vanish abruptly, the others are served.
  std::vector<int> socks;
  for (int i = 0; i < 50; ++i) {
    char user[9];
    std::snprintf(user, sizeof user, "USER%02d  ", i);
    hp_initpkt_t p = packet(user);
    c.admit(p, "127.0.0.1");
    int s = rlconnect(rl);
    ASSERT_GE(s, 0) << i;
    sendpkt(s, p);
    ASSERT_EQ(hptest::readn(s, 60).size(), 60u) << i << c.out();
    socks.push_back(s);
  }
  for (int i = 0; i < 10; ++i) {
    linger lg{1, 0};
    setsockopt(socks[static_cast<size_t>(i)], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(socks[static_cast<size_t>(i)]);  // a reset, as when the client process is killed
  }
  for (size_t i = 10; i < socks.size(); ++i) {
    std::string s = meth(124);
    hptest::writeall(socks[i], s.data(), s.size());
  }
  for (size_t i = 10; i < socks.size(); ++i) {
    EXPECT_NE(replytext(socks[i]).find("Operation (124)"), std::string::npos) << i;
  }

  // Refused: a bad init length, a packet never admitted, one admitted for another address, one used twice.
  hp_initpkt_t twice = packet("TWICE   ");
  c.admit(twice, "127.0.0.1");
  c.admit(packet("ELSEWHER"), "10.9.9.9");
  struct Case {
    const char *name;
    hp_initpkt_t p;
    bool served;
  } cases[] = {
      {"bad init length", packet("USER00  ", 45), false},
      {"not admitted", packet("NOBODY  "), false},
      {"admitted for another address", packet("ELSEWHER"), false},
      {"admitted once, first use", twice, true},
      {"admitted once, second use", twice, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int s = rlconnect(rl);
    ASSERT_GE(s, 0) << c.out();
    if (k.p.length > 44) {
      hptest::writeall(s, &k.p.length, 4);
    } else {
      sendpkt(s, k.p);
    }
    if (k.served) {
      EXPECT_EQ(hptest::readn(s, 60).size(), 60u);
    } else {
      EXPECT_TRUE(ended(s));
    }
    close(s);
  }
  // The others are still served.
  for (size_t i = 10; i < socks.size(); ++i) {
    std::string s = meth(-1);
    hptest::writeall(socks[i], s.data(), s.size());
    EXPECT_NE(replytext(socks[i]).find("Operation (-1)"), std::string::npos) << i;
    close(socks[i]);
  }
  kill(static_cast<pid_t>(c.pid()), SIGTERM);
  EXPECT_EQ(c.wait(), 1) << c.out();
  EXPECT_NE(c.out().find("Record level port is " + std::to_string(rl)), std::string::npos) << c.out();
}

}  // namespace
