// Data server start with a real child (the stand-in that keeps the data server's start contract): separate
// argument words, the named handles with and without audit pipes, the init packet, the start answer, a
// foreign connection to the control port; and the supervisor's answers to token queries on a child's
// control connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hpsgcb.h"
#include "hpsspawn.h"
#include "hpstest.h"
#include "hptok.h"
#include "hsshm.h"
#include "optdef.h"

namespace {

using hpstest::slurp;

struct Fixture {
  hps_gcb_t gcb;
  std::string dir;
  int client[2] = {-1, -1};
  std::vector<uint64_t> low;
  static std::string alt() { return hpstest::standindir(); }
  explicit Fixture(const std::string &name) {
    EXPECT_EQ(hsgblinit(), 0);
    dir = hpstest::scratch(name);
    std::string path = hpstest::standindir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    setenv("VORNSTANDIN_REPORT", dir.c_str(), 1);
    std::memcpy(gcb.tag, "SGCB", 4);
    hsmutexinit(&gcb.lock, nullptr, "test");
    gcb.levels[0] = hsshmget(1, 4096, 0600);
    EXPECT_GT(gcb.levels[0], 0);
    // The supervisor starts the data server program beside itself; these tests start the reporting
    // stand-in instead, through ALTBINPATH (start flag 2).
    low.resize((optblksz() + 7) / 8);
    gcb.low = reinterpret_cast<hs_opttab_t *>(low.data());
    EXPECT_EQ(optlayout(gcb.low), 0);
    EXPECT_EQ(optdefi(gcb.low), 0);
    EXPECT_EQ(hsoptput(gcb.low, "ALTBINPATH", alt().data(), static_cast<int32_t>(alt().size())), 0);
    gcb.acldir = "acl dir";
    gcb.logdir = dir;
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
  }
  ~Fixture() {
    while (gcb.children != nullptr) {
      ZORCONN *c = gcb.children;
      gcb.children = c->next;
      close(c->ctl);  // the child sees its control connection end and ends
      c->ctl = -1;
      int status = -1;
      EXPECT_EQ(hsprocwait(c->proc, 20000, &status), 0);
      EXPECT_EQ(status, 0);
      hsprocstop(c->proc);
      hpsconnfree(c);
    }
    if (client[1] >= 0) close(client[1]);
    hsshmdt(gcb.levels[0], 1);
    hslockdel(&gcb.lock);
  }
  ZORCONN *conn(const char *user, const char *osuser) {
    ZORCONN *c = hpsconnnew(&gcb, "SCON");
    c->level = gcb.levels[0];
    std::snprintf(c->user, sizeof c->user, "%s", user);
    std::snprintf(c->osuser, sizeof c->osuser, "%s", osuser);
    std::snprintf(c->node, sizeof c->node, "%s", "client.node");
    c->client_sock = client[0];
    client[0] = -1;
    c->client_addr.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &c->client_addr.sin_addr);
    int step = 0;
    EXPECT_EQ(hpsctllisten(c, &step), 0);
    return c;
  }
  std::string report(ZORCONN *c) {
    return hpstest::waitfile(dir + "/base." + std::to_string(c->pid), "init length=", 30);
  }
};

hp_initpkt_t packet(hp_usertok_t *tok) {
  EXPECT_EQ(hptokmake("JOHN    ", "STAFF   ", tok), 0);
  hp_initpkt_t p{};
  p.length = 0;
  std::memcpy(p.token, tok->b, 28);
  std::memcpy(p.osuser, "jqp", 3);
  return p;
}

TEST(HpsSpawn, WordsHandlesAndInitPacketReachThePerUserServer) {
  struct Case {
    bool audit;
    const char *handles;
  } cases[] = {{false, "handles=where_stdout_should_go=3,cs_base=4,cs_clnt=5\n"},
               {true, "handles=where_stdout_should_go=3,cs_base=4,cs_clnt=5,audit_pipe=6,sql_audit_pipe=7\n"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.audit ? "with audit filters" : "without audit filters");
    Fixture f(k.audit ? "spawn_audit" : "spawn_plain");
    int ap[2], sp[2];
    ASSERT_EQ(pipe2(ap, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(sp, O_CLOEXEC), 0);
    if (k.audit) {
      f.gcb.audit_pipe[1] = ap[1];
      f.gcb.sqlaudit_pipe[1] = sp[1];
    }
    ZORCONN *c = f.conn("John Q Public", "jqp");
    hp_usertok_t tok;
    hp_initpkt_t p = packet(&tok);
    ASSERT_EQ(hpsspawn(c, &p, 2, 1), 0);
    EXPECT_EQ(f.gcb.children, c);
    EXPECT_EQ(f.gcb.nchildren, 1);
    EXPECT_GT(c->console_port, 0);
    EXPECT_EQ(c->ctl_listen, -1);
    std::string r = f.report(c);
    std::string expect = "argc=8\nargv[0]=[" + Fixture::alt() + "/vornbase]\nargv[1]=[John Q Public]\nargv[2]=[jqp]\nargv[3]=[" +
                         std::to_string(f.gcb.levels[0]) + "]\nargv[4]=[10.1.2.3]\nargv[5]=[acl dir]\nargv[6]=[0]\n" +
                         "argv[7]=[" + f.dir + "]\n" + k.handles + "level mapped\n";
    EXPECT_EQ(r.substr(0, expect.size()), expect);
    EXPECT_NE(r.find("init length=44 token=[" + std::string(tok.b, 28) + "] osuser=[jqp]"), std::string::npos) << r;
    // The token is kept for the supervisor's word on it.
    uint8_t addr[4];
    std::memcpy(addr, &c->client_addr.sin_addr, 4);
    EXPECT_EQ(hpstokchk(&f.gcb, tok.b, addr), 1);
    for (int fd : {ap[0], ap[1], sp[0], sp[1]}) close(fd);
  }
}

TEST(HpsSpawn, AnswerThatIsNotANumberGivesConsolePortZero) {
  Fixture f("spawn_abc");
  setenv("VORNSTANDIN_ANSWER", "abc", 1);
  ZORCONN *c = f.conn("", "");
  hp_usertok_t tok;
  hp_initpkt_t p = packet(&tok);
  ASSERT_EQ(hpsspawn(c, &p, 2, 0), 0);
  unsetenv("VORNSTANDIN_ANSWER");
  EXPECT_EQ(c->console_port, 0);
  EXPECT_EQ(f.gcb.children, c);
  std::string r = f.report(c);
  EXPECT_NE(r.find("argv[1]=[****]\nargv[2]=[****]\n"), std::string::npos) << r;
}

TEST(HpsSpawn, ForeignConnectionToTheControlPortIsRefused) {
  Fixture f("spawn_foreign");
  ZORCONN *c = f.conn("mallory", "mal");
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &c->ctl_addr.sin_addr, ip, sizeof ip);
  EXPECT_STREQ(ip, "127.0.0.1");  // bound to the loopback interface only
  ASSERT_EQ(listen(c->ctl_listen, 8), 0);
  int foreign = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(foreign, reinterpret_cast<sockaddr *>(&c->ctl_addr), sizeof c->ctl_addr), 0);
  hp_usertok_t tok;
  hp_initpkt_t p = packet(&tok);
  ASSERT_EQ(hpsspawn(c, &p, 2, 0), 0);
  // The early connection got nothing and was closed: it never became the child's control connection.
  pollfd pf{foreign, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 20000), 1);
  char b;
  EXPECT_LE(recv(foreign, &b, 1, 0), 0);
  close(foreign);
  EXPECT_NE(f.report(c).find("init length=44"), std::string::npos);
}

// A child that ends before its start answer (here its option level cannot be mapped) fails the start, and
// the start reaps it: no zombie of it is left behind for the life of the supervisor.
TEST(HpsSpawn, AChildThatEndsBeforeItsAnswerIsReaped) {
  Fixture f("spawn_early_end");
  ZORCONN *c = f.conn("early", "ear");
  c->level = 0x7ffffff0;  // no such shared memory block
  hp_usertok_t tok;
  hp_initpkt_t p = packet(&tok);
  ASSERT_EQ(hpsspawn(c, &p, 2, 0), -1);
  const pid_t pid = static_cast<pid_t>(c->pid);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(f.gcb.children, nullptr);
  EXPECT_EQ(c->ctl, -1);
  EXPECT_EQ(c->client_sock, -1);
  int status = 0;
  errno = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);  // already reaped: not a child any more
  EXPECT_EQ(errno, ECHILD);
  hpsconnfree(c);
}

// A child's query on its control connection and the supervisor's answer.
TEST(HpsCtl, TokenQueriesAreAnsweredFromTheLoggedInClients) {
  hps_gcb_t gcb;
  hsmutexinit(&gcb.lock, nullptr, "test");
  ZORCONN *scon = hpsconnnew(&gcb, "SCON");
  ZORCONN *recl = hpsconnnew(&gcb, "RECL");
  ZORCONN *asker = hpsconnnew(&gcb, "SCON");
  std::memcpy(scon->token, "TOKEN-OF-A-LOGGED-IN-CLIENT", 28);
  inet_pton(AF_INET, "10.0.0.7", &scon->client_addr.sin_addr);
  std::memcpy(recl->token, "TOKEN-OF-THE-PROXY-BLOCK-XX", 28);
  inet_pton(AF_INET, "10.0.0.8", &recl->client_addr.sin_addr);
  scon->next = recl;
  recl->next = asker;
  gcb.children = scon;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  asker->ctl = sv[0];
  struct Case {
    const char *token;
    const char *addr;
    int32_t answer;
  } cases[] = {
      {"TOKEN-OF-A-LOGGED-IN-CLIENT", "10.0.0.7", 1},
      {"TOKEN-OF-A-LOGGED-IN-CLIENT", "10.0.0.9", 0},  // same token, another address
      {"TOKEN-OF-A-LOGGED-IN-CLIENX", "10.0.0.7", 0},  // one byte off
      {"TOKEN-OF-THE-PROXY-BLOCK-XX", "10.0.0.8", 0},  // not a client login
  };
  int32_t seq = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.token);
    hps_ctlrec_t q{};
    q.kind = HPS_CTL_QUERY;
    q.seq = ++seq;
    inet_pton(AF_INET, c.addr, q.addr);
    std::memcpy(q.body + 4, c.token, 28);
    // Sent in two pieces: the answer comes once the record is whole.
    ASSERT_EQ(send(sv[1], &q, 20, 0), 20);
    EXPECT_EQ(hpsctlread(&gcb, asker), 0);
    pollfd pf{sv[1], POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0);
    ASSERT_EQ(send(sv[1], reinterpret_cast<char *>(&q) + 20, 36, 0), 36);
    EXPECT_EQ(hpsctlread(&gcb, asker), 0);
    ASSERT_EQ(poll(&pf, 1, 20000), 1);
    hps_ctlrec_t a{};
    ASSERT_EQ(recv(sv[1], &a, sizeof a, MSG_WAITALL), static_cast<ssize_t>(sizeof a));
    EXPECT_EQ(a.kind, HPS_CTL_ANSWER);
    EXPECT_EQ(a.seq, seq);
    EXPECT_EQ(std::memcmp(a.addr, q.addr, 4), 0);
    int32_t yes;
    std::memcpy(&yes, a.body, 4);
    EXPECT_EQ(yes, c.answer);
  }
  // Reading nothing is still the child's end.
  close(sv[1]);
  EXPECT_EQ(hpsctlread(&gcb, asker), 1);
  for (ZORCONN *c : {scon, recl, asker}) hpsconnfree(c);
  hslockdel(&gcb.lock);
}

}  // namespace
