// The operator port's host requests against real supervisor children over TCP: operating-system commands
// ('M') run by the shell for an ACL-special operator (output, error stream, commands without output, unknown
// commands, the 16 MB cut, no temporary file left) and refused for others; log lines ('y') that cannot add or
// forge log lines; and refreshes ('Z') of the parameter file (the new value in the report and in the option
// level that a data server child maps) and of the libname file (the name-server stand-in sees the new set),
// with missing files, refused rights and a report too large for the reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hpslogcli.h"
#include "hpslref.h"
#include "hpsolog.h"
#include "hpsoopcli.h"
#include "hpsosys.h"
#include "hpsserver.h"
#include "hpstest.h"
#include "hsglobal.h"
#include "dafidops.h"

namespace {

using hpslogcli::put32;
using hpsoopcli::Oper;
using hpsoopcli::OpInit;
using hpsoopcli::plaintext;
using hpsoopcli::textreq;
using Plain = hpsoopcli::PlainText;
using hpsserver::Server;

size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

const std::vector<hpsserver::User> kUsers = {
    {"admin", "Admin123", 100, 0x05},
    {"alice", "Alice123", 100},
};

const OpInit kSpecial = {.user = "admin", .password = "Admin123", .special = 1};
const OpInit kPlain = {.user = "alice", .password = "Alice123"};

// One supervisor for the suite; the parameter and libname files are the tests' to edit.
class HostRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(dainit(), 0);
    s = new Server;
    // A stalled operator's reply is given up after 3 seconds rather than the usual 30.
    s->start("hostreq", kUsers, "ALLOWHADOOP\nBINBUFSIZE=64K\n", {}, {{"VORN_OPER_SEND_LIMIT", "3"}});
  }
  static void TearDownTestSuite() { delete s; }
  static Server *s;

  // Entries of the scratch directory whose names begin with the prefix.
  static int leftovers(const std::string &prefix) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(s->dir))
      if (e.path().filename().string().rfind(prefix, 0) == 0) n++;
    return n;
  }
  static Plain refresh(Oper &o, int32_t which) {
    std::vector<uint8_t> b;
    put32(b, 1);
    put32(b, which);
    Plain p;
    EXPECT_TRUE(o.request('Z', b));
    EXPECT_TRUE(plaintext(o, &p));
    return p;
  }
};
Server *HostRequests::s = nullptr;

TEST_F(HostRequests, CommandsRunForAnAclSpecialOperator) {
  const std::string notfound = "Command cannot be found or command is a shell built-in with no output ";
  struct Case {
    const char *command;
    int32_t status;
    std::string text;
  } cases[] = {
      {"echo hi", 0, "hi\n"},
      {"  printf 'a\\nb'; echo c", 0, "a\nbc\n"},
      {"echo only-errors >&2", 0, ""},         // the error stream is not returned; echo exists
      {"true", 0, ""},                          // found along PATH
      {"/bin/sh -c 'exit 3'", 3, ""},           // a word holding "/" is tested itself
      {"nosuchcommand_x1 arg", 127, notfound},  // misspelt
      {"./nosuchcommand_x1", 127, notfound},
      {"cd /", 0, notfound},                    // a built-in without output
      {"", 0, notfound},
      {"cat", 0, ""},                           // standard input is empty, never the supervisor's
  };
  Oper o(s->operport);
  ASSERT_TRUE(o.login(kSpecial));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(textreq(o, 'M', c.command));
    Plain p;
    ASSERT_TRUE(plaintext(o, &p));
    EXPECT_EQ(p.kind, 87);
    EXPECT_EQ(p.magic, "RPLY");
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.severity, 0);
    EXPECT_EQ(p.text, c.text);
  }
  // Output beyond 16 MB is cut there.
  ASSERT_TRUE(textreq(o, 'M', "head -c 17000000 /dev/zero | tr '\\0' x"));
  Plain big;
  ASSERT_TRUE(plaintext(o, &big));
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.text.size(), static_cast<size_t>(HPSO_SYSOUTMAX));
  EXPECT_EQ(big.text.find_first_not_of('x'), std::string::npos);
  // No output file or private directory is left in the temporary directory.
  EXPECT_EQ(leftovers("VORN_"), 0);
  EXPECT_EQ(leftovers("vorncmd_"), 0);
}

// An operator that takes none of a command's reply holds the command lock only until the send gives up on it:
// another operator's password command is then answered, and the stalled connection is closed.
TEST_F(HostRequests, AnOperatorThatReadsNoReplyDoesNotHoldTheCommandLock) {
  Oper stalled(s->operport);
  ASSERT_TRUE(stalled.login(kSpecial));
  int small = 65536;
  ASSERT_EQ(setsockopt(stalled.client().sock(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // Far more output than the socket buffers hold, never read.
  ASSERT_TRUE(textreq(stalled, 'M', "head -c 12000000 /dev/zero"));
  Oper other(s->operport);
  ASSERT_TRUE(other.login(kSpecial));
  ASSERT_TRUE(textreq(other, 'Y', "help help"));
  pollfd p{other.client().sock(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, (HPSO_SEND_LIMIT + 90) * 1000), 1) << "the second operator's command never ran";
  uint8_t h[24];
  ASSERT_TRUE(other.readn(h, 24));
  EXPECT_EQ(hpsoopcli::host32(h), 100);
  // The stalled connection was ended: what reached it is less than the whole reply, then the end.
  size_t got = 0;
  char chunk[65536];
  for (;;) {
    const ssize_t r = recv(stalled.client().sock(), chunk, sizeof chunk, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  EXPECT_LT(got, 24u + 12000000u);
}

TEST_F(HostRequests, CommandsAreRefusedWithoutAclSpecialRights) {
  const std::string marker = s->dir + "/marker";
  // An operator without the right, and one who has it but did not ask for it at login.
  for (const OpInit &who : {kPlain, OpInit{.user = "admin", .password = "Admin123"}}) {
    SCOPED_TRACE(who.user + (who.special ? " special" : ""));
    Oper o(s->operport);
    ASSERT_TRUE(o.login(who));
    ASSERT_TRUE(textreq(o, 'M', "touch " + marker));
    Plain p;
    ASSERT_TRUE(plaintext(o, &p));
    EXPECT_EQ(p.kind, 87);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.text, "Must be ACL Special to execute VORNCMD ");
    // The connection goes on: a log line is still served.
    ASSERT_TRUE(textreq(o, 'y', "after refusal"));
    ASSERT_TRUE(plaintext(o, &p));
    EXPECT_EQ(p.kind, 141);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(HostRequests, LogLinesAreOneLineEach) {
  struct Case {
    std::string text, line;
  } cases[] = {
      {"", "VORNLOG ''\n"},
      {"plain words", "VORNLOG 'plain words'\n"},
      {"first\nsecond\r\n11/11/11 12:00:00:(1) vornserv- forged\tline",
       "VORNLOG 'first second  11/11/11 12:00:00:(1) vornserv- forged line'\n"},
      {std::string("cut\0after", 9), "VORNLOG 'cut'\n"},
  };
  Oper o(s->operport);
  ASSERT_TRUE(o.login(kPlain));  // no rights are needed
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const size_t before = count(s->vs->out(), "VORNLOG '");
    ASSERT_TRUE(textreq(o, 'y', c.text));
    Plain p;
    ASSERT_TRUE(plaintext(o, &p));
    EXPECT_EQ(p.kind, 141);
    EXPECT_EQ(p.total, 24);
    EXPECT_EQ(p.magic, std::string(4, '\0'));
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.severity, 0);
    EXPECT_EQ(p.text, "");
    const std::string log = s->vs->waitout(c.line);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(count(log, "VORNLOG '"), before + 1);
  }
  EXPECT_EQ(s->vs->out().find("\nsecond"), std::string::npos);
  EXPECT_EQ(s->vs->out().find("\n11/11/11 12:00:00:(1) vornserv- forged"), std::string::npos);
}

// Asks the record-level proxy (a data server child mapping the LOCKING level) for an option's value.
std::string proxyoption(Oper &o, const std::string &name) {
  std::vector<uint8_t> b;
  put32(b, o.nonce());
  int32_t kind = 0;
  std::vector<uint8_t> body;
  if (!o.request('c', b) || !o.encreply(&kind, &body) || body.size() < 8) return "<no proxy report>";
  const int port = hpslogcli::get32(body.data() + 4);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    std::string q = "OPTION " + name;
    q.resize(28, ' ');
    (void)!send(c, q.data(), q.size(), MSG_NOSIGNAL);
    char buf[2048];
    ssize_t r;
    while ((r = recv(c, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(r));
  }
  close(c);
  return out;
}

void writefile(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

TEST_F(HostRequests, ParameterFileRefreshReachesTheChildrensLevels) {
  Oper o(s->operport);
  ASSERT_TRUE(o.login(kSpecial));
  ASSERT_NE(proxyoption(o, "BINBUFSIZE").find("int=65536 "), std::string::npos);
  std::string parm;
  {
    std::ifstream f(s->parm);
    parm.assign(std::istreambuf_iterator<char>(f), {});
  }
  const size_t at = parm.find("BINBUFSIZE=64K");
  ASSERT_NE(at, std::string::npos);
  writefile(s->parm, parm.substr(0, at) + "BINBUFSIZE=128K\n");
  Plain p = refresh(o, 1);
  EXPECT_EQ(p.kind, 104);
  EXPECT_EQ(p.magic, "RPLY");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.severity, 0);
  EXPECT_NE(p.text.find("Server Parmfile is being refreshed\n"), std::string::npos) << p.text;
  EXPECT_NE(p.text.find("Options in effect for level=LOW"), std::string::npos) << p.text;
  EXPECT_NE(p.text.find("131072"), std::string::npos) << p.text;
  EXPECT_NE(proxyoption(o, "BINBUFSIZE").find("int=131072 "), std::string::npos);
  // A file the parser refuses keeps the levels in effect: status 8 with the parser's messages.
  writefile(s->parm, parm.substr(0, at) + "BINBUFSIZE=128K\nNOSUCHOPTION=1\n");
  p = refresh(o, 1);
  EXPECT_EQ(p.status, 8);
  EXPECT_EQ(p.severity, 1);
  EXPECT_NE(p.text.find("No option is named NOSUCHOPTION"), std::string::npos) << p.text;
  EXPECT_NE(proxyoption(o, "BINBUFSIZE").find("int=131072 "), std::string::npos);
  writefile(s->parm, parm);
  EXPECT_EQ(refresh(o, 1).status, 0);
}

TEST_F(HostRequests, LibnameRefreshRegistersTheNewSet) {
  const std::string d = s->dir + "/newlib";
  std::filesystem::create_directories(d);
  writefile(s->lib, "LIBNAME=fresh1 PATHNAME=" + d + ";\nLIBNAME=fresh2 PATHNAME=" + d + ";\n");
  Oper o(s->operport);
  ASSERT_TRUE(o.login(kSpecial));
  Plain p = refresh(o, 0);
  EXPECT_EQ(p.kind, 104);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.severity, 0);
  EXPECT_NE(p.text.find("Libname FRESH1 added to Name Server\n"), std::string::npos) << p.text;
  EXPECT_NE(p.text.find("Libname FRESH2 added to Name Server\n"), std::string::npos) << p.text;
  const std::string ns = hpstest::waitfile(s->ns->report, "lib=[FRESH1]", 30);
  EXPECT_NE(ns.find("lib=[FRESH2]"), std::string::npos) << ns;
  writefile(s->lib, "");
}

TEST_F(HostRequests, RefreshFailuresAndRefusals) {
  Oper special(s->operport), plain(s->operport);
  ASSERT_TRUE(special.login(kSpecial));
  ASSERT_TRUE(plain.login(kPlain));
  struct Case {
    const char *what;
    Oper *o;
    int32_t which;
    std::string hide;  // a file moved away for the request
    std::string text;
  } cases[] = {
      {"parameter file missing", &special, 1, s->parm, "ERROR: Cannot open Server Parmfile " + s->parm + "\n"},
      {"libname file missing", &special, 0, s->lib, "ERROR: Cannot open Libname Parmfile " + s->lib + "\n"},
      {"options without the right", &plain, 1, "", "ERROR: Must be ACL Special to refresh server opts\n"},
      {"libnames without the right", &plain, 0, "", "ERROR: Must be ACL Special to refresh libnames\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.hide.empty()) std::filesystem::rename(c.hide, c.hide + ".away");
    Plain p = refresh(*c.o, c.which);
    if (!c.hide.empty()) std::filesystem::rename(c.hide + ".away", c.hide);
    EXPECT_EQ(p.kind, 104);
    EXPECT_EQ(p.status, 8);
    EXPECT_EQ(p.severity, 1);
    EXPECT_EQ(p.text, c.text);
  }
  // The refusals go to the operator only.
  EXPECT_EQ(s->vs->out().find("Must be ACL Special to refresh"), std::string::npos);
}

TEST_F(HostRequests, AReportTooLargeForTheReplyPointsToTheLog) {
  // Hadoop libnames report their settings: some 12 KB each, together more than the reply carries.
  const std::string cfg(6000, 'c'), jar(6000, 'j');
  const int n = static_cast<int>(HPSO_REFMAX / 12000) + 10;
  std::string text;
  for (int i = 0; i < n; i++) {
    text += "LIBNAME=L" + std::to_string(i) + " HADOOP=YES HADOOPKERBEROS=NO HADOOPCFG=/" + cfg + " HADOOPJAR=/" +
            jar + " PATHNAME=/hdfs/h" + std::to_string(i) + ";\n";
  }
  writefile(s->lib, text);
  Oper o(s->operport);
  ASSERT_TRUE(o.login(kSpecial));
  Plain p = refresh(o, 0);
  writefile(s->lib, "");
  EXPECT_EQ(p.kind, 104);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.text, "\nCheck Server Log for Results\n");
  EXPECT_NE(hpstest::waitfile(s->ns->report, "lib=[L" + std::to_string(n - 1) + "]", 60).find("lib=[L"),
            std::string::npos);
  // The connection goes on.
  ASSERT_TRUE(textreq(o, 'y', "still here"));
  ASSERT_TRUE(plaintext(o, &p));
  EXPECT_EQ(p.kind, 141);
}

}  // namespace
