// The password manager against the real supervisor: a password database made by credtool serves the
// supervisor of `./dev run`'s configuration on free ports (with the name server, its data servers and
// logger), whose logins bin/vornrows makes: a new user's expired password changed at the first login, a
// password changed with credtool admitted at the next start and the old one refused, a deleted user refused,
// and an account whose failed logins reached its limit listed as disabled. The supervisor holds the table for
// its whole run, so credtool works on it between two runs.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "../../../hp/tests/hpstest.h"
#include "cttest.h"
#include "hsglobal.h"

namespace {

using cttest::Result;

std::string prompts(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "Enter command> ";
  return s;
}

class CtServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(hsgblinit(), 0); }
  void SetUp() override {
    dir = hpstest::scratch("ctsrv");
    for (const char *d : {"/acl", "/domain", "/tmp"}) std::filesystem::create_directories(dir + d);
    { std::ofstream(dir + "/libnames") << "LIBNAME=DEVDATA PATHNAME=" << dir << "/domain;\n"; }
    { std::ofstream(dir + "/vornserv.parm") << ""; }
    std::vector<qv_elsenv_t> env = hpstest::quickpauses();
    ns = std::make_unique<hpstest::Proc>(hpstest::bindir() + "/vornnsrv", std::vector<std::string>{"-listenport", "0"},
                                         env);
    nsport = hpstest::after(ns->waitout("ZOR listen PORT IS", 60), "ZOR listen PORT IS  ");
    ASSERT_GT(nsport, 0) << ns->out();
  }
  void TearDown() override {
    stop();
    if (ns != nullptr) {
      kill(static_cast<pid_t>(ns->pid()), SIGTERM);
      ns->wait(60);
    }
  }
  void start() {
    const std::string path = hpstest::bindir() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/bin");
    const std::string tmp = dir + "/tmp";
    std::vector<qv_elsenv_t> env = {{"PATH", path.c_str()}, {"TMPDIR", tmp.c_str()}, {"VORNBINDADDR", "127.0.0.1"}};
    const std::vector<qv_elsenv_t> quick = hpstest::quickpauses();
    env.insert(env.end(), quick.begin(), quick.end());
    vs = std::make_unique<hpstest::Proc>(
        hpstest::bindir() + "/vornserv",
        std::vector<std::string>{"-nameserver", "127.0.0.1", "-nameserverport", std::to_string(nsport), "-libnamefile",
                                 dir + "/libnames", "-parmfile", dir + "/vornserv.parm", "-acldir", dir + "/acl",
                                 "-seltime", "1", "-listenport", "0"},
        env);
    const std::string log = vs->waitout("All ready for client connection", 90);
    ASSERT_NE(log.find("All ready for client connection"), std::string::npos) << log;
    // The domain is found at the name server once the supervisor has registered it there.
    const std::string nslog = ns->waitout("Libname DEVDATA successfully added by VORNSERV", 60);
    ASSERT_NE(nslog.find("Libname DEVDATA successfully added by VORNSERV"), std::string::npos) << nslog;
  }
  void stop() {
    if (vs == nullptr) return;
    kill(static_cast<pid_t>(vs->pid()), SIGTERM);
    EXPECT_EQ(vs->wait(60), 1) << vs->out();
    vs.reset();
    // Its registration is gone before the next supervisor registers.
    const std::string gone = "Libname DEVDATA removed because server at node 127.0.0.1 terminated";
    EXPECT_NE(hpstest::waitfor([&] { return ns->out(); }, gone).find(gone), std::string::npos) << ns->out();
  }
  // A login through bin/vornrows, listing the domain; its result.
  Result login(const std::string &user, const std::string &password, const std::string &newpw = "") {
    std::string opts = "HOST='localhost' SERV='" + std::to_string(nsport) + "' USER='" + user + "' PASSWORD='" + password + "'";
    if (!newpw.empty()) opts += " NEWPASSWORD='" + newpw + "'";
    return cttest::runprog(hpstest::bindir() + "/vornrows", {opts, "DEVDATA", "list"}, "", 120);
  }

  std::string dir;
  long nsport = 0;
  std::unique_ptr<hpstest::Proc> ns, vs;
};

TEST_F(CtServer, UsersOfCredtoolLogInChangeAndAreRefused) {
  const std::string acl = dir + "/acl";
  Result r = cttest::run({acl}, "add carl Carl1234 Carl1234 1 - - - - 3 1\nadd dora Dora1234 Dora1234 1 - - - - 2 1\n");
  ASSERT_EQ(r.console(), prompts(1) + "User carl added\n" + prompts(1) + "User dora added\n" + prompts(1)) << r.out;
  start();
  // A new password counts as never set: the login is told it expired (status 20) and changes it.
  r = login("carl", "Carl1234");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("The password has expired and no new password was given."), std::string::npos) << r.err;
  r = login("carl", "Carl1234", "Carl5678");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("The password was changed."), std::string::npos) << r.err;
  r = login("carl", "Carl5678");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0 members"), std::string::npos) << r.out;
  // Two wrong passwords reach dora's limit of 2.
  for (int i = 0; i < 2; ++i) EXPECT_NE(login("dora", "Wrong123").status, 0);
  EXPECT_NE(login("dora", "Dora1234").status, 0) << "a locked account is refused";
  stop();

  r = cttest::run({acl}, "list dora\nchgpass carl Carl5678 Carl9999 Carl9999\ndelete dora !\n");
  EXPECT_NE(r.console().find("DORA       1    LOW                                           none         disabled         "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.console().find("Password updated for carl\n" + prompts(1) + "User dora deleted\n"), std::string::npos)
      << r.out;
  start();
  r = login("carl", "Carl9999");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(login("carl", "Carl5678").status, 0);
  r = login("dora", "Dora1234");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("members"), std::string::npos) << r.out;
}

}  // namespace
