// The supervisor program as a real child process on 127.0.0.1, with the stand-in name and grid servers, the
// logger and audit filters and the data server stand-in as its record-level proxy: start-up failures, the
// registration as the name server decodes it, the logger's arguments, the grid connection, the audit
// filters' first record, the proxy's handles, its restart and the reaping of its end, a token query
// answered, and the shutdown on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "hpstest.h"
#include "krbrealm.h"
#include "hslog.h"

namespace {

using hpstest::after;
using hpstest::gone;
using hpstest::Proc;
using hpstest::slurp;
using hpstest::waitfile;

std::string pathenv() {
  const char *p = std::getenv("PATH");
  return hpstest::standindir() + ":" + (p != nullptr ? p : "/usr/bin:/bin");
}

// A stand-in server started with a report file; its port from the report's first line.
struct Standin {
  std::string report;
  Proc proc;
  long port;
  Standin(const std::string &name, const std::string &dir)
      : report(dir + "/" + name + ".txt"),
        proc(hpstest::standindir() + "/" + name, {"-report", report}),
        port(after(waitfile(report, " PORT ", 30), " PORT ")) {
    EXPECT_GT(port, 0) << name;
  }
};

std::vector<std::string> basefiles(const std::string &dir) {
  std::vector<std::string> v;
  for (auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("base.", 0) == 0) v.push_back(e.path().string());
  }
  std::sort(v.begin(), v.end());
  return v;
}

bool shmleft(long pid) {
  std::string prefix = "VORN_" + std::to_string(pid) + "_";
  for (auto &e : std::filesystem::directory_iterator("/dev/shm")) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(Vornserv, StartUpFailuresEndTheProcessWithCodeOne) {
  ASSERT_EQ(hsgblinit(), 0);
  std::string dir = hpstest::scratch("fail");
  struct Case {
    std::vector<std::string> args;
    const char *text;
  } cases[] = {
      {{"-libnamefile", "x"}, "Name Server not specified"},
      {{"-n", "127.0.0.1", "-bogus"}, "Server startup aborted due to option error"},
      {{"-n", "127.0.0.1", "-seltime"}, "Missing argument for option -seltime"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Proc p(hpstest::bindir() + "/vornserv", c.args, {{"PATH", pathenv().c_str()}});
    EXPECT_EQ(p.wait(30), 1);
    EXPECT_NE(p.waitout(c.text, 10).find(c.text), std::string::npos) << p.out();
  }
}

// A running supervisor with its stand-ins, the test's scratch directory as its files' home.
struct Running {
  std::string dir, acl, lib, parm;
  Standin ns, grid;
  std::unique_ptr<Proc> vs;
  // `libtext` is the libname file ("@D@" the scratch directory, which has the directories d1 and d2).
  // `endpause` keeps the logger's time to write out the last lines at the supervisor's end.
  Running(const std::string &name, std::vector<std::string> extra, std::string libtext = "",
          const std::string &parmtext = "", bool endpause = false)
      : dir(hpstest::scratch(name)), acl(dir + "/acl"), lib(dir + "/libnames"), parm(dir + "/vornserv.parm"),
        ns("nsstand", dir), grid("gridstand", dir) {
    std::filesystem::create_directories(acl);
    std::filesystem::create_directories(dir + "/d1");
    std::filesystem::create_directories(dir + "/d2");
    for (size_t p; (p = libtext.find("@D@")) != std::string::npos;) libtext.replace(p, 3, dir);
    { std::ofstream(lib) << libtext; }
    // The proxy is the reporting stand-in, started through ALTBINPATH (start flag 2).
    { std::ofstream(parm) << "ALTBINPATH=\"" << hpstest::standindir() << "\" RECORDFLAGS=2\n" << parmtext; }
    std::vector<std::string> args = {"-n", "127.0.0.1", "-nameserverport", std::to_string(ns.port), "-libnamefile",
                                     lib, "-parmfile", parm, "-acldir", acl, "-seltime", "1",
                                     "-gridserver", "127.0.0.1", "-gridserverport", std::to_string(grid.port)};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string path = pathenv(), query = "TOKEN-NOBODY-HAS-LOGGED-WITH";
    // The stand-in data server reports into the scratch directory and asks about a token nobody has.
    std::vector<qv_elsenv_t> env = {{"PATH", path.c_str()}, {"VORNSTANDIN_REPORT", dir.c_str()},
                                    {"VORNSTANDIN_QUERY", query.c_str()}, {"TMPDIR", dir.c_str()}};
    const std::vector<qv_elsenv_t> quick = hpstest::quickpauses(endpause);
    env.insert(env.end(), quick.begin(), quick.end());
    vs = std::make_unique<Proc>(hpstest::bindir() + "/vornserv", args, env);
  }
};

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s.substr(0, 8);
}

TEST(Vornserv, RegistersRunsTheProxyRestartsItAndShutsDownOnSigterm) {
  ASSERT_EQ(hsgblinit(), 0);
  Running r("plain", {"-gridservermode", "2"});
  // Without -logfile the logger writes to the supervisor's standard output, which the test collects.
  std::string log = r.vs->waitout("All ready for client connection");
  ASSERT_NE(log.find("All ready for client connection"), std::string::npos) << log;
  long listen = after(log, "ZOR listen PORT IS  "), oper = after(log, "Operator port IS  ");
  long logger = after(log, "VORNLOG arguments: [");
  EXPECT_NE(log.find("VORNLOG arguments: [" + std::to_string(logger) + "] [] []\n"), std::string::npos) << log;
  EXPECT_GT(listen, 0);
  EXPECT_GT(oper, 0);

  // The registration as the name server decoded it.
  std::string ns = waitfile(r.ns.report, "NS_REGISTER", 30);
  long nonce = after(ns, "NS_REGISTER nonce=");
  EXPECT_EQ(after(ns, " echo="), nonce);
  EXPECT_EQ(after(ns, " max="), 2147483647);
  EXPECT_EQ(after(ns, " listen="), listen);
  EXPECT_EQ(after(ns, " oper="), oper);
  EXPECT_EQ(after(ns, " logger="), logger);
  EXPECT_EQ(after(ns, " flags="), 3);
  EXPECT_LE(std::labs(after(ns, " time=") - static_cast<long>(std::time(nullptr))), 600);
  hs_sysinfo_t si{};
  hssysinfo(&si);
  EXPECT_NE(ns.find(" cpu=[" + std::string(si.cpu) + "] zlen=8 zeros=8 sys=[" + upper(si.os) + "] rest=0"),
            std::string::npos) << ns;

  // The record-level proxy: two handles without audit filters, its words, and a token query answered 0.
  auto files = basefiles(r.dir);
  ASSERT_EQ(files.size(), 1u);
  std::string first = waitfile(files[0], "query ", 30);
  EXPECT_NE(first.find("argv[1]=[LOCKING]\n"), std::string::npos) << first;
  EXPECT_NE(first.find("argv[4]=[0.0.0.0]\nargv[5]=[" + r.acl + "]\nargv[6]=[0]\nargv[7]=[" + r.dir + "]\n"),
            std::string::npos) << first;
  EXPECT_NE(first.find("handles=where_stdout_should_go=3,cs_base=4\n"), std::string::npos) << first;
  EXPECT_NE(first.find("query kind=3 seq=77 answer=0"), std::string::npos) << first;

  // The proxy's end is logged, the process reaped, and a new proxy started in the same round.
  long proxy = after(log, "VORNBASE process with pid=");
  ASSERT_GT(proxy, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(proxy), SIGKILL), 0);
  std::string ended = "VORNBASE PID = " + std::to_string(proxy) + " terminated";
  log = r.vs->waitout(ended);
  size_t at = log.find(ended);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_TRUE(gone(proxy));  // reaped, not left a zombie
  // The new proxy's line comes after the end's line.
  std::string rest = hpstest::waitfor([&] { return r.vs->out().substr(at); }, "created for VORN User LOCKING");
  log = r.vs->out();
  long second = after(rest, "VORNBASE process with pid=");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, proxy);
  long loggerpid = after(log, "VORNLOG process with PID=");

  // SIGTERM: every child stopped and reaped, exit 1, the option levels' names gone; no proxy restarted.
  ASSERT_EQ(kill(static_cast<pid_t>(r.vs->pid()), SIGTERM), 0);
  EXPECT_EQ(r.vs->wait(60), 1);
  EXPECT_TRUE(gone(second));
  EXPECT_TRUE(gone(loggerpid));
  EXPECT_FALSE(shmleft(r.vs->pid()));
  EXPECT_EQ(basefiles(r.dir).size(), 2u);
  // With -gridservermode 2 no grid connection is made.
  EXPECT_EQ(slurp(r.grid.report).find("GS_CONNECT"), std::string::npos);
}

// A proxy that cannot be started again ends the supervisor with code 1 through the shutdown steps: the
// logger stopped and the option levels' names gone, as after a signal.
TEST(Vornserv, AProxyRestartThatFailsEndsTheSupervisorWithoutLeavingItsLevels) {
  ASSERT_EQ(hsgblinit(), 0);
  // The proxy program comes from a directory of the test's own, so that it can be taken away.
  std::string alt = std::filesystem::absolute("hps_proxyfail_alt_" + std::to_string(getpid())).string();
  std::filesystem::remove_all(alt);
  std::filesystem::create_directories(alt);
  std::filesystem::create_symlink(std::filesystem::absolute(hpstest::standindir() + "/vornbase"), alt + "/vornbase");
  Running r("proxyfail", {"-gridservermode", "2"}, "", "ALTBINPATH=\"" + alt + "\"\n", true);
  std::string log = r.vs->waitout("All ready for client connection");
  ASSERT_NE(log.find("All ready for client connection"), std::string::npos) << log;
  long proxy = after(log, "VORNBASE process with pid="), logger = after(log, "VORNLOG process with PID=");
  ASSERT_GT(proxy, 0);
  std::filesystem::remove(alt + "/vornbase");
  ASSERT_EQ(kill(static_cast<pid_t>(proxy), SIGKILL), 0);
  EXPECT_EQ(r.vs->wait(60), 1);
  log = r.vs->out();
  EXPECT_NE(log.find("Unable to launch vornbase process\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FATAL: Unable to startup record level VORNBASE\n"), std::string::npos) << log;
  EXPECT_TRUE(gone(proxy));
  EXPECT_TRUE(gone(logger));
  EXPECT_FALSE(shmleft(r.vs->pid()));
}

TEST(Vornserv, AuditFiltersGridConnectionAndLoggerFile) {
  ASSERT_EQ(hsgblinit(), 0);
  std::string home = std::filesystem::absolute("hps_filters_" + std::to_string(getpid())).string();
  std::string logfile = home + "/server.log", audit = home + "/audit.txt", sqlaudit = home + "/sqlaudit.txt";
  Running r("filters", {"-noacl", "-auditfile", audit, "-sqlauditfile", sqlaudit, "-logtime", "T1", "-logfile",
                        logfile});
  ASSERT_EQ(r.dir, home);
  std::string log = waitfile(logfile, "All ready for client connection", 90);
  ASSERT_NE(log.find("All ready for client connection"), std::string::npos) << log;
  long logger = after(log, "VORNLOG arguments: [");
  EXPECT_EQ(log.rfind("VORNLOG arguments: [" + std::to_string(logger) + "] [" + logfile + "] [T1]\n", 0), 0u) << log;
  EXPECT_NE(log.find("VORNAUD process with PID="), std::string::npos);
  std::string grid = waitfile(r.grid.report, "GS_CONNECT", 30);
  char host[101] = {};
  gethostname(host, 100);
  EXPECT_NE(grid.find("GS_CONNECT total=" + std::to_string(24 + std::strlen(host)) + " meth=METH host=[" + host +
                      "] nsport=" + std::to_string(r.ns.port) + " zero=0"),
            std::string::npos) << grid;
  std::string ns = waitfile(r.ns.report, "NS_REGISTER", 30);
  EXPECT_EQ(after(ns, " flags="), 2);  // -noacl
  for (const std::string &f : {audit, sqlaudit}) EXPECT_EQ(waitfile(f, ".....", 30), "AUDITING started .....") << f;
  auto files = basefiles(r.dir);
  ASSERT_EQ(files.size(), 1u);
  std::string base = waitfile(files[0], "answered", 30);
  EXPECT_NE(base.find("handles=where_stdout_should_go=3,cs_base=4,audit_pipe=5,sql_audit_pipe=6\n"),
            std::string::npos) << base;
  long a1 = after(log, "VORNAUD process with PID="), a2 = after(log, "VORNAUD process with PID=", log.find("VORNAUD") + 1);
  ASSERT_EQ(kill(static_cast<pid_t>(r.vs->pid()), SIGTERM), 0);
  EXPECT_EQ(r.vs->wait(60), 1);
  EXPECT_TRUE(gone(a1));
  EXPECT_TRUE(gone(a2));
  EXPECT_FALSE(shmleft(r.vs->pid()));
}

// Start-up registers the libname file: newest first, then the terminator; the Hadoop domain's Kerberos
// ticket is obtained from the real KDC into a cache in the log directory; a libname file with a fault stops
// the start.
TEST(Vornserv, RegistersTheLibnamesAndGetsTheirTickets) {
  if (!krbtest::available()) GTEST_SKIP() << "the Kerberos KDC and tools are not installed";
  ASSERT_EQ(hsgblinit(), 0);
  std::string home = std::filesystem::absolute("hps_libnames_" + std::to_string(getpid())).string();
  krbtest::Realm realm(home + "_realm", {});
  ASSERT_TRUE(realm.ok()) << realm.error();
  realm.exportenv();
  const std::string keytab = home + "_realm/h.keytab";
  ASSERT_TRUE(realm.addprinc("svc", realm.realm())) << realm.error();
  ASSERT_TRUE(realm.ktadd(keytab, "svc", realm.realm())) << realm.error();
  Running r("libnames", {"-gridservermode", "2"},
            "LIBNAME=a PATHNAME=@D@/d1;\n"
            "LIBNAME=b PATHNAME=@D@/d2;\n"
            "LIBNAME=h HADOOP=YES HADOOPCFG=/etc/hcfg HADOOPJAR=/opt/hjar HADOOPUSER=svc HADOOPREALM=VORN.TEST "
            "HADOOPKEYTAB=" + keytab + " PATHNAME=/hdfs/h;\n",
            "ALLOWHADOOP\n");
  ASSERT_EQ(r.dir, home);
  std::string log = r.vs->waitout("All ready for client connection", 90);
  ASSERT_NE(log.find("All ready for client connection"), std::string::npos) << log;
  EXPECT_NE(log.find("Libname H added to Name Server (HADOOP=yes, KERBEROS)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  std::string ns = waitfile(r.ns.report, "NS_LIBREFRESH first=-", 30);
  size_t h = ns.find("lib=[H]"), b = ns.find("lib=[B]"), a = ns.find("lib=[A]"), end = ns.find("first=-");
  ASSERT_NE(h, std::string::npos) << ns;
  EXPECT_TRUE(h < b && b < a && a < end) << ns;
  EXPECT_NE(ns.find("kerberos=1 cfg=[/etc/hcfg] jar=[/opt/hjar] user=[svc] realm=[VORN.TEST] keytab=[" + keytab),
            std::string::npos)
      << ns;
  // Without -logfile the log directory is TMPDIR, the scratch directory: the cache holds the ticket.
  std::string out;
  EXPECT_EQ(realm.run({krbtest::tool("klist"), "-c", home + "/krb5cc_svc_VORN_TEST"}, &out), 0) << out;
  EXPECT_NE(out.find("krbtgt/VORN.TEST@VORN.TEST"), std::string::npos) << out;
  ASSERT_EQ(kill(static_cast<pid_t>(r.vs->pid()), SIGTERM), 0);
  EXPECT_EQ(r.vs->wait(60), 1);

  // A libname file with a fault: the start stops after the refresh's line, before the loop.
  // Its log is read after it ended: the logger keeps its time to write out the last lines.
  Running bad("badlibnames", {"-gridservermode", "2"}, "LIBNAME=a PATHNAME=@D@/nowhere;\n", "", true);
  EXPECT_EQ(bad.vs->wait(60), 1);
  log = bad.vs->out();
  EXPECT_NE(log.find("Libnames Parmfile being refreshed to NameServer"), std::string::npos) << log;
  EXPECT_EQ(log.find("All ready for client connection"), std::string::npos) << log;
}

}  // namespace
