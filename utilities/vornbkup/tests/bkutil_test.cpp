// The shared services and the command line of the backup program: the connect string and its quoting, the
// password kept out of the arguments, the -t date, the table-name list, the domain lock and the file names;
// and the program itself run for its usage, help and refused command lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bk.h"
#include "bkmsg.h"

namespace {

TEST(BkUtil, ConnectStringQuotesEachValueWithTheQuoteItLacks) {
  struct Case {
    const char *user, *password;
    hs_rc_t rc;
    const char *text, *shown;
  } cases[] = {
      {"alice", "Alice123", 0,
       "dbq='DOM' host='h' serv='5555' ACLSPECIAL=YES user='alice' passwd='Alice123' encoding=-1 DELREC=YES ",
       "dbq='DOM' host='h' serv='5555' ACLSPECIAL=YES user='alice' encoding=-1 DELREC=YES "},
      // A quote in a value cannot end the value and add options of its own.
      {"o'brien", "pa\"ss' group='x", BK_RC_QUOTE, "", ""},
      {"o'brien", "pa\"ss", 0,
       "dbq='DOM' host='h' serv='5555' ACLSPECIAL=YES user=\"o'brien\" passwd='pa\"ss' encoding=-1 DELREC=YES ",
       "dbq='DOM' host='h' serv='5555' ACLSPECIAL=YES user=\"o'brien\" encoding=-1 DELREC=YES "},
      {"", "", 0, "dbq='DOM' host='h' serv='5555' ACLSPECIAL=YES encoding=-1 DELREC=YES ",
       "dbq='DOM' host='h' serv='5555' ACLSPECIAL=YES encoding=-1 DELREC=YES "},
  };
  for (const Case &c : cases) {
    bk_domargs_t a;
    a.domain = "DOM";
    a.host = "h";
    a.service = "5555";
    a.user = c.user;
    a.password = c.password;
    std::string text = "stale", shown;
    EXPECT_EQ(bkconstr(a, -1, nullptr, false, &text, &shown), c.rc) << c.user;
    EXPECT_EQ(text, c.text) << c.user;
    if (c.rc == 0) {
      EXPECT_EQ(shown, c.shown) << c.user;
    }
  }
  bk_domargs_t a;
  a.domain = "D";
  a.host = "h";
  a.group = "g";
  a.projdir = "p/q";
  std::string text;
  ASSERT_EQ(bkconstr(a, 20, "en_US", true, &text, nullptr), 0);
  EXPECT_EQ(text, "dbq='D' host='h' serv='vornname' ACLSPECIAL=YES group='g' encoding=20 locale='en_US' "
                  "projdir='/p/q' create=YES DELREC=YES ");
  a.group = "'\"";
  EXPECT_EQ(bkconstr(a, -1, nullptr, false, &text, nullptr), BK_RC_QUOTE);
}

TEST(BkUtil, ThePasswordArgumentIsOverwrittenOnceCopied) {
  std::vector<std::string> words = {"vornbkup", "-d", "DOM", "-h", "host", "-f", "/x/bk", "-p", "Secret1", "-u", "u", "t1"};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  bk_args_t a;
  testing::internal::CaptureStdout();
  EXPECT_EQ(bkparse(static_cast<int>(argv.size()), argv.data(), &a), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.dom.password, "Secret1");
  EXPECT_EQ(words[8], "xxxxxxx");
  EXPECT_EQ(a.tables, std::vector<std::string>{"t1"});
  bkwipe(&a.dom.password);
  EXPECT_TRUE(a.dom.password.empty());
}

TEST(BkUtil, DatesOfTheTOption) {
  double d = 0;
  ASSERT_TRUE(bkparsedate("01/01/1970:00:00:00", &d));
  EXPECT_EQ(d, 315619200.0);
  ASSERT_TRUE(bkparsedate("12/31/2026:04:05:06", &d));
  EXPECT_EQ(d, 315619200.0 + 1798689906.0);
  ASSERT_TRUE(bkparsedate("02/29/2000:23:59:59", &d));
  struct tm tm;
  bkdate(d, &tm);
  EXPECT_EQ(tm.tm_mon, 1);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_sec, 59);
  for (const char *bad : {"1/01/1970:00:00:00", "13/01/1970:00:00:00", "01/32/1970:00:00:00", "01/01/1969:00:00:00",
                          "01/01/1970:24:00:00", "01/01/1970:00:60:00", "01/01/1970-00:00:00", "01/01/1970:00:00:0x",
                          "01/01/1970:00:00:001", ""})
    EXPECT_FALSE(bkparsedate(bad, &d)) << bad;
}

TEST(BkUtil, TheIncrementalStatementKeepsTheCutOffExact) {
  std::string st;
  bkstmt(&st, "SALES", 5, true, 0);
  EXPECT_EQ(st, "select * from \\SALES");
  // A stamp with a fraction that six decimals would round up: the statement gives it back to the last bit.
  const double last = 2114309106.1234567, full = 2000000000.5;
  const double cut = bkcutoff(last, full);
  EXPECT_EQ(cut, last - 3600.0);
  EXPECT_EQ(bkcutoff(full, last), cut);
  bkstmt(&st, "SALES", 5, false, cut);
  const std::string lead = "select * from \\SALES where _BK0001_ > ";
  ASSERT_EQ(st.substr(0, lead.size()), lead);
  EXPECT_EQ(std::strtod(st.c_str() + lead.size(), nullptr), cut);
  for (double v : {0.1, 1.0 / 3.0, 1e300, 2114309106.9999999}) {
    bkstmt(&st, "T", 1, false, v);
    EXPECT_EQ(std::strtod(st.c_str() + 34, nullptr), v) << st;
  }
}

TEST(BkUtil, TableNamesAreUpperCasedOnceEach) {
  std::vector<bk_dsent_t> list;
  ASSERT_EQ(bkdsetlist({"sales", "SALES", "Sales2", "sales"}, &list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::string(list[0].name, 32), "SALES" + std::string(27, ' '));
  EXPECT_TRUE(bkinlist(&list, "sAles2", 6, false));
  EXPECT_TRUE(list[1].found);
  EXPECT_TRUE(bkinlist(&list, "SALES", 5, true));
  EXPECT_TRUE(list[0].v6);
  EXPECT_FALSE(list[0].found);
  EXPECT_FALSE(bkinlist(&list, "SALE", 4, false));
  testing::internal::CaptureStdout();
  EXPECT_NE(bkdsetlist({std::string(33, 'a')}, &list), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR:    '" + std::string(33, 'a') + "' is an invalid dataset name\n");
}

TEST(BkUtil, OneLockPerDomainDirectory) {
  char tmpl[] = "/tmp/vornbkup.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  int a = -1, b = -1;
  ASSERT_EQ(bklock(dir, &a), 0);
  testing::internal::CaptureStdout();
  EXPECT_NE(bklock(dir + "/", &b), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "ERROR:    cannot lock domain file '" + dir + "/.backup_lock'. \n");
  EXPECT_NE(out.find("Only one instance of a backup or restore can be\n          running in a physical domain.\n"),
            std::string::npos);
  bkunlock(a);
  ASSERT_EQ(bklock(dir, &b), 0);
  bkunlock(b);
  std::filesystem::remove_all(dir);
}

TEST(BkUtil, FileNamesFromThePathAndTheDate) {
  const double dt = 315619200.0 + 1798689906.0;  // 2026-12-31 04:05:06
  std::string dir, name, toc;
  bknames("/back/up/nightly", dt, &dir, &name, &toc);
  EXPECT_EQ(dir, "/back/up");
  EXPECT_EQ(name, "nightly_BK__20261231_040506");
  EXPECT_EQ(toc, "/back/up/nightly_TC__20261231_040506");
  bknames("plain", dt, &dir, &name, &toc);
  EXPECT_EQ(dir, ".");
  EXPECT_EQ(toc, "./plain_TC__20261231_040506");
  bknames("/top", dt, &dir, &name, &toc);
  EXPECT_EQ(dir, "/");
  EXPECT_EQ(toc, "/top_TC__20261231_040506");
}

TEST(BkUtil, MessagesPrintTheirLinesAndAStatusLine) {
  testing::internal::CaptureStdout();
  bknote(4, 5, "SALES");
  bknote(33);
  bkwarn(1, 3, "ABC");
  bkerror(14, -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "NOTE:     Table 'SALES' has no incremental changes, no backup done\nNOTE:     BAD MESSAGE NUMBER\n"
                 "WARNING:  Table 'ABC' CANNOT BE BACKED UP, -inc mode and no full backup\n"
                 "ERROR:    cannot write to backup file\n");
  testing::internal::CaptureStdout();
  bkerror(15, hs_rc(0x80000232));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 34), "ERROR:    cannot read backup file\n");
  EXPECT_EQ(out.substr(34, 10), std::string(10, ' '));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

struct Result {
  int code = -1;
  std::string out;
};

Result run(const std::vector<std::string> &args) {
  char tmpl[] = "/tmp/vornbkup.XXXXXX";
  const std::string dir = mkdtemp(tmpl), out = dir + "/out";
  const char *bin = std::getenv("VORN_TEST_BIN");
  const std::string prog = std::string(bin != nullptr ? bin : "bin") + "/vornbkup";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(o, 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  Result r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  std::filesystem::remove_all(dir);
  return r;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(BkProgram, CommandLinesThatEndBeforeAnyConnection) {
  const std::string usage = "USAGE: vornbkup -d <dom> [-proj <dir>] -f <file> -h <host> [-hash] [-s <serv>]\n";
  Result r = run({"-help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "- Table Backup Utility"));
  EXPECT_TRUE(has(r.out, usage + "           [-u <user>]"));
  EXPECT_TRUE(has(r.out, "       vornbkup -help\n\n    [...]           optional parameter\n"));
  EXPECT_TRUE(has(r.out, "    table table ..  specific list of tables to backup\n\n"));
  for (const char *opt : {"-p", "-u"}) {
    r = run({"-d", "D", "-h", "h", "-f", "/tmp/x", opt});
    EXPECT_EQ(r.code, 1) << opt;
    EXPECT_TRUE(has(r.out, std::string("Missing argument value for option ") + opt + "\n" + usage)) << r.out;
  }
  r = run({"-d", "D", "-h", "h", "-f", "/tmp/x", "-t", "02/30/2020:10:00:0"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(has(r.out, "ERROR:    '02/30/2020:10:00:0' is an invalid date & time for -t option\n" + usage));
  struct Case {
    std::vector<std::string> args;
  } refused[] = {
      {{"-h", "h", "-f", "/tmp/x"}},                               // no domain
      {{"-d", "D", "-h", "h", "-f", "/tmp/x", "-full", "-inc"}},   // both kinds
      {{"-d", "D", "-h", "h", "-f", "/tmp/x", "-full", "-t", "01/01/2020:00:00:00"}},
      {{"-d", "D", "-h", "h", "-f", "/tmp/x", "-fibfact", "1"}},
  };
  for (const Case &c : refused) {
    r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.size();
    EXPECT_TRUE(has(r.out, usage)) << r.out;
  }
  r = run({"-d", "D", "-h", "h", "-f", "/tmp/x", std::string(40, 'T')});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(has(r.out, "' is an invalid dataset name\n"));
}

// A server that is not there: ERROR 9 shows the connect string without the password, the run is aborted before
// any file is made, and the password appears nowhere in the output.
TEST(BkProgram, AFailedConnectionAbortsWithoutShowingThePassword) {
  char tmpl[] = "/tmp/vornbkup.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // A port nobody listens on: bound, never listened to, closed when the test ends.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  Result r = run({"-d", "DOM1", "-h", "127.0.0.1", "-s", port, "-u", "o'neil", "-p", "Sec\"ret9", "-f", dir + "/bk"});
  close(s);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(has(r.out, "ERROR:    cannot do KXQL connect to domain.")) << r.out;
  EXPECT_TRUE(has(r.out, "dbq='DOM1' host='127.0.0.1' serv='" + port + "' ACLSPECIAL=YES user=\"o'neil\" encoding=-1 DELREC=YES"))
      << r.out;
  EXPECT_FALSE(has(r.out, "ret9")) << r.out;
  EXPECT_TRUE(has(r.out, "\nVornbkup Aborted due to unrecoverable error\n"));
  EXPECT_TRUE(has(r.out, "\nEnd VORN Backup\n"));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
