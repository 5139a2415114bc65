// The name server program over real sockets on 127.0.0.1: the bytes of each reply, supervisors that
// register, refresh and end, lookups, damaged and stalled peers, the registration checks (a local process of
// another operating-system user against the real supervisor's registration), and the end on SIGTERM with the
// logger.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "hsglobal.h"
#include "nsclient.h"

using namespace nstest;

namespace {

// The environment additions `env` with the start-up and shutdown pauses shortened: a test waits on the log
// line or exit it expects.
std::vector<qv_elsenv_t> quick(std::vector<qv_elsenv_t> env) {
  for (const qv_elsenv_t &e : hpstest::quickpauses()) env.push_back(e);
  return env;
}

class NameServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(hsgblinit(), 0); }
};

// The resident size of a process in kilobytes.
long vmkb(long pid, const char *field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind(field, 0) == 0) return std::strtol(l.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

}  // namespace

TEST_F(NameServer, EmptyRegistryAnswersGoldenBytes) {
  Server ns;
  // A 5-byte libname lookup: not found, total 104, 116 body bytes on the wire, all zero once decoded.
  const Reply r = lookup(ns.port(), "DOM01");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.type, NS_REPLY);
  EXPECT_EQ(r.total, 104);
  EXPECT_EQ(r.repl, "REPL");
  EXPECT_EQ(r.status, NS_NOTFOUND);
  EXPECT_EQ(r.detail, 0);
  EXPECT_EQ(r.wire, 116);
  EXPECT_EQ(r.body, Bytes(84, 0));
  // The empty server list: {52, 24}, a body holding the count 0.
  Reply raw;
  EXPECT_TRUE(serverlist(ns.port(), &raw).empty());
  ASSERT_TRUE(raw.ok);
  EXPECT_EQ(raw.type, NS_OPERREPLY);
  EXPECT_EQ(raw.total, 24);
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.body, Bytes(4, 0));
  // The nonce is never 0 (the end-of-list record could not be told from a libname record then).
  for (int i = 0; i < 20; i++) {
    int s = dial(ns.port());
    const int32_t n = nonceof(s);
    close(s);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 32767);
  }
}

TEST_F(NameServer, SupervisorRegistersRefreshesAndEnds) {
  Server ns;
  Supervisor sup(ns.port(), 7001);
  const Reply &rr = sup.regreply();
  ASSERT_TRUE(rr.ok);
  EXPECT_EQ(rr.type, NS_REGREPLY);
  EXPECT_EQ(rr.total, 40);
  EXPECT_EQ(rr.status, 0);
  EXPECT_EQ(rr.wire, 32);
  EXPECT_EQ(rr.body, Bytes(20, 0));
  EXPECT_EQ(sup.add({"DEVDATA", "/d/dev", "", "OPT1", "ROPT"}), 0);
  EXPECT_EQ(sup.add({"SALES", "/d/sales", "", "", ""}), 0);
  EXPECT_EQ(sup.add({"SALES", "/d/grp", "EAST", "", ""}), 0);
  EXPECT_EQ(sup.add({"DEVDATA", "/d/again", "", "", ""}), 1);  // a duplicate is refused, the first kept
  ASSERT_TRUE(sup.finish());

  Reply r = lookup(ns.port(), "DEVDATA");
  ASSERT_EQ(r.status, NS_FOUND);
  Found f = found(r);
  EXPECT_EQ(f.path, "/d/dev");
  EXPECT_EQ(f.node, "127.0.0.1");
  EXPECT_EQ(f.port, 7001);
  EXPECT_EQ(f.operport, 7002);
  EXPECT_EQ(f.options, "OPT1");
  EXPECT_EQ(f.roptions, "ROPT");
  EXPECT_EQ(f.nonce, sup.nonce());
  EXPECT_EQ(f.flags, 0x2);
  EXPECT_EQ(found(lookup(ns.port(), "SALES")).path, "/d/sales");
  EXPECT_EQ(found(lookup(ns.port(), "SALES", "EAST")).path, "/d/grp");
  // Names are compared byte for byte; a group is never searched for a plain entry nor the other way.
  struct {
    const char *lib, *group;
  } missing[] = {{"devdata", ""}, {"DEVDATA ", ""}, {"DEVDATA", "EAST"}, {"SALES", "east"}, {"SALES", "WEST"}};
  for (auto &m : missing) EXPECT_EQ(lookup(ns.port(), m.lib, m.group).status, NS_NOTFOUND) << m.lib << "/" << m.group;
  // Kind-1 entries are not what NS_LIBLOOKUP2 searches.
  EXPECT_EQ(lookup(ns.port(), "DEVDATA", "", NS_LIBLOOKUP2).status, NS_NOTFOUND);

  const std::vector<Info> list = serverlist(ns.port());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].listen, 7001);
  EXPECT_EQ(list[0].oper, 7002);
  EXPECT_EQ(list[0].logger, 7003);
  EXPECT_EQ(list[0].access, 1);
  EXPECT_EQ(list[0].node, "127.0.0.1");
  EXPECT_EQ(list[0].nonce, sup.nonce());

  // A refresh of only the end-of-list record: still registered, with no libnames.
  ASSERT_TRUE(sup.finish());
  EXPECT_NE(ns.waitout("has requested a refresh").find("Server at node 127.0.0.1 has requested a refresh"),
            std::string::npos);
  EXPECT_EQ(lookup(ns.port(), "DEVDATA").status, NS_NOTFOUND);
  EXPECT_EQ(serverlist(ns.port()).size(), 1u);
  EXPECT_EQ(count(ns.out(), "requested a refresh\n"), 4);  // the server's line and one per dropped entry

  // A refresh with new records, then the end of the supervisor: its entries go with the reason-0 lines.
  EXPECT_EQ(sup.add({"NEWLIB", "/d/new", "", "", ""}), 0);
  EXPECT_EQ(sup.add({"OTHER", "/d/other", "G", "", ""}), 0);
  ASSERT_TRUE(sup.finish());
  // The end-of-list record has no reply: the new entries are in place once their lines are written.
  ns.waitout("Libname OTHER successfully added");
  EXPECT_EQ(found(lookup(ns.port(), "NEWLIB")).path, "/d/new");
  sup.end();
  // Group lists are dropped before the plain list: NEWLIB's line is the last.
  const std::string out = ns.waitout("Libname NEWLIB removed because server at node 127.0.0.1 terminated");
  EXPECT_NE(out.find("Libname NEWLIB removed because server at node 127.0.0.1 terminated\n"), std::string::npos);
  EXPECT_NE(out.find("Libname OTHER removed because server at node 127.0.0.1 terminated\n"), std::string::npos);
  EXPECT_EQ(lookup(ns.port(), "NEWLIB").status, NS_NOTFOUND);
  EXPECT_TRUE(serverlist(ns.port()).empty());
}

TEST_F(NameServer, ConcurrentRegistrationsGetIncreasingIds) {
  Server ns;
  constexpr int kSups = 8;
  std::vector<std::unique_ptr<Supervisor>> sups(kSups);
  std::vector<std::thread> t;
  for (int i = 0; i < kSups; i++)
    t.emplace_back([&, i] {
      sups[i] = std::make_unique<Supervisor>(ns.port(), 8000 + 10 * i);
      EXPECT_EQ(sups[i]->add({"LIB" + std::to_string(i), "/p", "", "", ""}), 0);
      EXPECT_EQ(sups[i]->add({"SHARED", "/p" + std::to_string(i), "", "", ""}) >= 0, true);
      sups[i]->finish();
    });
  for (auto &x : t) x.join();
  std::vector<Info> list;
  for (int tries = 0; tries < 200 && list.size() < kSups; tries++) list = serverlist(ns.port());
  ASSERT_EQ(list.size(), static_cast<size_t>(kSups));
  // Most recent first: the ids fall strictly down the list and are 1..8 once each.
  for (size_t i = 1; i < list.size(); i++) EXPECT_GT(list[i - 1].id, list[i].id);
  EXPECT_EQ(list.back().id, 1);
  EXPECT_EQ(list.front().id, kSups);
  // SHARED went to exactly one of them. The server's log reaches the test through a pipe: wait for the line
  // before counting it.
  EXPECT_EQ(count(ns.waitout("Libname SHARED successfully added"), "Libname SHARED successfully added"), 1);
  EXPECT_EQ(lookup(ns.port(), "SHARED").status, NS_FOUND);
}

TEST_F(NameServer, StalledAndDamagedPeersAreBounded) {
  Server ns(std::vector<qv_elsenv_t>{{"VORNNSWAIT", "2"}, {"VORNLOGBADCONNECT", "yes"}});
  Supervisor sup(ns.port(), 7101);
  EXPECT_EQ(sup.add({"KEEP", "/k", "", "", ""}), 0);
  ASSERT_TRUE(sup.finish());
  ASSERT_EQ(lookup(ns.port(), "KEEP").status, NS_FOUND);

  // A lookup sent in 1-byte pieces is read whole.
  {
    int s = dial(ns.port());
    const Bytes req = request(NS_LIBLOOKUP, lookupbody(nonceof(s), "KEEP"));
    for (unsigned char b : req) ASSERT_EQ(send(s, &b, 1, MSG_NOSIGNAL), 1);
    const Reply r = readreply(s);
    close(s);
    EXPECT_EQ(r.status, NS_FOUND);
    EXPECT_EQ(found(r).path, "/k");
  }
  // L = 0x7fffffff: refused before anything is allocated for it; no reply.
  const long before = vmkb(ns.proc().pid(), "VmPeak:");
  for (int32_t type : {NS_LIBLOOKUP, NS_REGISTER, NS_OPERLIST}) {
    int s = dial(ns.port());
    nonceof(s);
    unsigned char h[12];
    nshdrput(h, type, 0x7FFFFFFF);
    ASSERT_EQ(send(s, h, 12, MSG_NOSIGNAL), 12);
    EXPECT_TRUE(closedsilently(s)) << type;
    close(s);
  }
  // The same length in a refresh removes the supervisor.
  {
    unsigned char h[12];
    nshdrput(h, NS_LIBREFRESH, 0x7FFFFFFF);
    Supervisor big(ns.port(), 7201);
    EXPECT_EQ(big.add({"BIG", "/b", "", "", ""}), 0);
    ASSERT_TRUE(big.finish());
    ASSERT_EQ(send(big.sock(), h, 12, MSG_NOSIGNAL), 12);
    EXPECT_TRUE(closedsilently(big.sock()));
  }
  const long after = vmkb(ns.proc().pid(), "VmPeak:");
  // Threads started meanwhile add their stacks; the refused length would have asked for 2.8 GB.
  EXPECT_LT(after - before, 512 * 1024) << before << " kB before, " << after << " kB after";

  // A half-sent refresh: one record whole, the next cut; lookups are not held by it (the half-read
  // refresh is never what they find), and once the bound has passed the supervisor is gone with the
  // reason -1 line and lookups find nothing of it.
  ASSERT_TRUE(sendall(sup.sock(), request(NS_LIBREFRESH, librec(sup.nonce(), {"HALF", "/h", "", "", ""}))));
  const Bytes next = request(NS_LIBREFRESH, librec(sup.nonce(), {"CUT", "/c", "", "", ""}));
  ASSERT_TRUE(sendall(sup.sock(), Bytes(next.begin(), next.begin() + 20)));
  const Reply half = readreply(sup.sock());
  EXPECT_EQ(half.type, NS_LIBREPLY);
  EXPECT_EQ(half.status, 0);
  const auto start = std::chrono::steady_clock::now();
  const Reply r = lookup(ns.port(), "HALF");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, NS_NOTFOUND);
  EXPECT_LT(waited, 30.0);
  EXPECT_NE(ns.waitout("Libname HALF removed due to vorndnsrv error").find("Libname HALF removed due to vorndnsrv error"),
            std::string::npos);
  EXPECT_NE(ns.out().find("Libname KEEP removed because server at node 127.0.0.1 requested a refresh"),
            std::string::npos);
  EXPECT_EQ(lookup(ns.port(), "KEEP").status, NS_NOTFOUND);
  EXPECT_EQ(lookup(ns.port(), "HALF").status, NS_NOTFOUND);
  EXPECT_TRUE(closedsilently(sup.sock()));

  // A client that connects and sends nothing is closed after the bound.
  {
    int s = dial(ns.port());
    nonceof(s);
    char c;
    EXPECT_EQ(recv(s, &c, 1, 0), 0);
    close(s);
  }
  // A type outside the table: no answer, logged as a bad connection.
  {
    int s = dial(ns.port());
    nonceof(s);
    sendall(s, request(99, Bytes(8, 0)));
    EXPECT_TRUE(closedsilently(s));
    close(s);
  }
  EXPECT_NE(ns.waitout("Error: bad connection from IP address: 127.0.0.1").find("Error: bad connection"),
            std::string::npos);
}

// While a refresh is being read, lookups find the supervisor's entries as they were before it; at its end
// they find the new ones, never a mix. Each record's status is what it would be were the old entries already
// gone: an old name again is taken, a name twice in the refresh or held by another supervisor is refused,
// and another supervisor's registration waits for the refresh and then finds the new entries. The lines are
// those of a refresh made in place: the drops, the request, the additions.
TEST_F(NameServer, RefreshIsFoundWholeOrNotAtAll) {
  Server ns;
  Supervisor other(ns.port(), 7601, "otherhost");
  EXPECT_EQ(other.add({"THEIRS", "/t", "", "", ""}), 0);
  ASSERT_TRUE(other.finish());
  Supervisor sup(ns.port(), 7501);
  EXPECT_EQ(sup.add({"A", "/a/old", "", "", ""}), 0);
  EXPECT_EQ(sup.add({"B", "/b/old", "G", "", ""}), 0);
  ASSERT_TRUE(sup.finish());
  ASSERT_EQ(found(lookup(ns.port(), "A")).path, "/a/old");

  // The refresh, without its end-of-list record yet.
  EXPECT_EQ(sup.add({"A", "/a/new", "", "", ""}), 0);
  EXPECT_EQ(sup.add({"C", "/c/new", "NEWGRP", "", ""}), 0);
  EXPECT_EQ(sup.add({"A", "/a/twice", "", "", ""}), 1);
  EXPECT_EQ(sup.add({"THEIRS", "/t/mine", "", "", ""}), 1);
  EXPECT_EQ(sup.add({"D", "/d/new", "", "", ""}), 0);
  struct Seen {
    const char *lib, *group;
    int32_t status;
    const char *path;
  };
  const Seen before[] = {{"A", "", NS_FOUND, "/a/old"},      {"B", "G", NS_FOUND, "/b/old"},
                         {"C", "NEWGRP", NS_NOTFOUND, ""},   {"D", "", NS_NOTFOUND, ""},
                         {"THEIRS", "", NS_FOUND, "/t"}};
  for (const Seen &x : before) {
    const Reply r = lookup(ns.port(), x.lib, x.group);
    ASSERT_TRUE(r.ok) << x.lib;
    EXPECT_EQ(r.status, x.status) << x.lib << " during the refresh";
    if (x.status == NS_FOUND) {
      EXPECT_EQ(found(r).path, x.path) << x.lib << " during the refresh";
    }
  }
  EXPECT_EQ(serverlist(ns.port()).size(), 2u);
  // A third supervisor registering D meanwhile waits for the refresh and is then refused.
  std::atomic<int32_t> third{-2};
  std::thread t([&] {
    Supervisor late(ns.port(), 7701, "latehost");
    third = late.add({"D", "/d/late", "", "", ""});
    late.finish();
  });
  ASSERT_TRUE(sup.finish());
  t.join();
  EXPECT_EQ(third.load(), 1);

  // The end-of-list record has no reply; the last new entry's line is written after the swap.
  const std::string out = ns.waitout("Libname D successfully added by VORNSERV at node 127.0.0.1");
  const Seen after[] = {{"A", "", NS_FOUND, "/a/new"},    {"B", "G", NS_NOTFOUND, ""},
                        {"C", "NEWGRP", NS_FOUND, "/c/new"}, {"D", "", NS_FOUND, "/d/new"},
                        {"THEIRS", "", NS_FOUND, "/t"}};
  for (const Seen &x : after) {
    const Reply r = lookup(ns.port(), x.lib, x.group);
    ASSERT_TRUE(r.ok) << x.lib;
    EXPECT_EQ(r.status, x.status) << x.lib << " after the refresh";
    if (x.status == NS_FOUND) {
      EXPECT_EQ(found(r).path, x.path) << x.lib << " after the refresh";
    }
  }
  const size_t dropb = out.find("Libname B removed because server at node 127.0.0.1 requested a refresh\n");
  const size_t asked = out.find("Server at node 127.0.0.1 has requested a refresh\n");
  const size_t addd = out.find("Libname D successfully added by VORNSERV at node 127.0.0.1\n");
  ASSERT_NE(dropb, std::string::npos) << out;
  ASSERT_NE(addd, std::string::npos) << out;
  EXPECT_LT(dropb, asked);
  EXPECT_LT(asked, addd);
  EXPECT_EQ(count(out, "requested a refresh\n"), 3);  // A, B and the server's line
}

TEST_F(NameServer, OverlongTextsAreRefused) {
  Server ns;
  Supervisor sup(ns.port(), 7301);
  EXPECT_EQ(sup.add({std::string(100, 'L'), "/p", "", "", ""}), 1);
  EXPECT_EQ(sup.add({"GRPLIB", "/p", std::string(100, 'G'), "", ""}), 1);
  EXPECT_EQ(sup.add({std::string(99, 'L'), "/p99", "", "", ""}), 0);
  ASSERT_TRUE(sup.finish());
  EXPECT_EQ(found(lookup(ns.port(), std::string(99, 'L'))).path, "/p99");
  EXPECT_EQ(lookup(ns.port(), std::string(100, 'L')).status, NS_NOTFOUND);
  EXPECT_EQ(lookup(ns.port(), "GRPLIB", std::string(100, 'G')).status, NS_NOTFOUND);
  // A node text of 40 bytes: the registration gets no reply.
  Supervisor longnode(ns.port(), 7401, std::string(40, '1'));
  EXPECT_FALSE(longnode.regreply().ok);
}

// The real supervisor registers DEVDATA from its libname file; a local process running under another
// operating-system user can neither register beside it nor take DEVDATA over, and the lookups still find the
// real supervisor.
TEST_F(NameServer, RealSupervisorRegistersAndAnotherUserIsRefused) {
  Server ns;
  const std::string dir = hpstest::scratch("nsreal");
  std::filesystem::create_directories(dir + "/acl");
  std::filesystem::create_directories(dir + "/domain");
  { std::ofstream(dir + "/libnames") << "LIBNAME=DEVDATA PATHNAME=" << dir << "/domain;\n"; }
  { std::ofstream(dir + "/vornserv.parm") << ""; }
  const std::string path = hpstest::bindir() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/bin");
  hpstest::Proc vs(hpstest::bindir() + "/vornserv",
                   {"-nameserver", "127.0.0.1", "-nameserverport", std::to_string(ns.port()), "-libnamefile",
                    dir + "/libnames", "-parmfile", dir + "/vornserv.parm", "-acldir", dir + "/acl", "-seltime", "1",
                    "-listenport", "0"},
                   quick({{"PATH", path.c_str()}, {"TMPDIR", dir.c_str()}, {"VORNBINDADDR", "127.0.0.1"}}));
  const std::string log = vs.waitout("All ready for client connection", 90);
  ASSERT_NE(log.find("All ready for client connection"), std::string::npos) << log;
  const long port = hpstest::after(log, "ZOR listen PORT IS  ");
  EXPECT_NE(ns.waitout("Libname DEVDATA successfully added by VORNSERV at node").find(
                "Libname DEVDATA successfully added by VORNSERV at node 127.0.0.1"),
            std::string::npos)
      << ns.out();
  Found f = found(lookup(ns.port(), "DEVDATA"));
  EXPECT_EQ(f.path, dir + "/domain");
  EXPECT_EQ(f.port, port);

  if (geteuid() != 0) {
    GTEST_LOG_(INFO) << "not root: the other-user registration is not tried";
  } else {
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // The child drops to the other user, registers DEVDATA and says by its exit status what it got: 0 no
    // reply and the connection closed, 1 a registration reply, 2 a failure of its own.
    const pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
      Supervisor other(ns.port(), 9001);
      if (other.regreply().ok) _exit(1);
      _exit(closedsilently(other.sock()) ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Listed in VORNNSUSERS it would be let in; here it is not, and DEVDATA stays the real supervisor's.
    f = found(lookup(ns.port(), "DEVDATA"));
    EXPECT_EQ(f.port, port);
    EXPECT_EQ(serverlist(ns.port()).size(), 1u);
  }
  // A second registration of DEVDATA by this user while the real one stands is refused with status 1.
  Supervisor second(ns.port(), 9101);
  EXPECT_EQ(second.add({"DEVDATA", "/elsewhere", "", "", ""}), 1);
  second.finish();
  EXPECT_EQ(found(lookup(ns.port(), "DEVDATA")).port, port);
  kill(static_cast<pid_t>(vs.pid()), SIGTERM);
  EXPECT_EQ(vs.wait(60), 1);
  EXPECT_NE(ns.waitout("Libname DEVDATA removed because server at node 127.0.0.1 terminated").find("terminated"),
            std::string::npos);
}

TEST_F(NameServer, SigtermEndsWithStatusOneAndStopsTheLogger) {
  const std::string dir = hpstest::scratch("nslog");
  const std::string file = dir + "/ns.log";
  const std::string path = hpstest::bindir() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/bin");
  hpstest::Proc ns(hpstest::bindir() + "/vornnsrv", {"-listenport", "0", "-logfile", file},
                   quick({{"PATH", path.c_str()}}));
  // The logger takes the name server's output after its start-up wait.
  const std::string log = hpstest::waitfile(file, "ZOR listen PORT IS  ", 60);
  ASSERT_NE(log.find("ZOR listen PORT IS  "), std::string::npos) << log << ns.out();
  EXPECT_NE(log.find("VORNLOG arguments:"), std::string::npos);
  EXPECT_NE(log.find("[" + file + "] [NULL]"), std::string::npos) << log;
  const int port = static_cast<int>(hpstest::after(log, "ZOR listen PORT IS  "));
  EXPECT_EQ(lookup(port, "NONE").status, NS_NOTFOUND);
  // The logger: the name server's child running vornlog.
  long logger = -1;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const long pid = std::atol(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(vornlog)") == std::string::npos) continue;
    long ppid = 0;
    char state = 0;
    std::sscanf(line.c_str() + close + 2, "%c %ld", &state, &ppid);
    if (ppid == ns.pid()) logger = pid;
  }
  ASSERT_GT(logger, 0);
  kill(static_cast<pid_t>(ns.pid()), SIGTERM);
  EXPECT_EQ(ns.wait(60), 1);
  bool ended = false;
  for (int i = 0; i < 600 && !ended; i++) {
    ended = hpstest::gone(logger);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << "logger " << logger << " still runs";
  EXPECT_NE(hpstest::slurp(file).find("sig_quitterm signal handler, signal=15"), std::string::npos);
}

// The listen socket and 255 supervisors fill the watched set: the next registration gets no reply and is
// closed as a bad connection; once a supervisor has ended, a new one is taken again.
TEST_F(NameServer, A256thWatchedSocketIsRefused) {
  Server ns(std::vector<qv_elsenv_t>{{"VORNLOGBADCONNECT", "y"}});
  std::vector<std::unique_ptr<Supervisor>> sups;
  for (int i = 0; i < 255; i++) {
    sups.push_back(std::make_unique<Supervisor>(ns.port(), 10000 + 4 * i));
    ASSERT_TRUE(sups.back()->regreply().ok) << i;
    ASSERT_TRUE(sups.back()->finish());
  }
  {
    Supervisor over(ns.port(), 9999);
    EXPECT_FALSE(over.regreply().ok);
    EXPECT_TRUE(closedsilently(over.sock()));
  }
  EXPECT_NE(ns.waitout("Error: bad connection").find("Error: bad connection from IP address: 127.0.0.1"),
            std::string::npos);
  EXPECT_EQ(serverlist(ns.port()).size(), 255u);
  sups.front()->end();
  std::vector<Info> list;
  for (int tries = 0; tries < 600; tries++) {
    list = serverlist(ns.port());
    if (list.size() == 254u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(list.size(), 254u);
  Supervisor again(ns.port(), 9995);
  EXPECT_TRUE(again.regreply().ok);
  EXPECT_EQ(again.add({"LAST", "/l", "", "", ""}), 0);
}
