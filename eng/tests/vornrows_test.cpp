// The example client bin/vornrows as a user runs it: its command-line errors, and a whole session against
// the supervisor that `./dev run` starts (on a scratch configuration and a free port, the programs of this
// build): the printed credentials log in, a table is created, loaded, read with and without a clause the
// server filters, updated, listed; interrupting the run stops the supervisor and its data servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../../hp/tests/hpstest.h"
#include "hsglobal.h"
#include "vvgcb.h"

namespace {

struct Outcome {
  int status;
  std::string out;  // standard output and error
};

// Runs bin/vornrows with the arguments to its end: its exit status and everything it wrote.
Outcome rows(const std::vector<std::string> &args) {
  Outcome r{-1, ""};
  int fd[2];
  if (pipe2(fd, O_CLOEXEC) != 0) return r;
  const std::string path = hpstest::bindir() + "/vornrows";
  std::vector<char *> argv{const_cast<char *>(path.c_str())};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    dup2(fd[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fd[1]);
  char buf[65536];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(fd[0]);
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// The data server processes whose parent is `parent`.
std::vector<long> dataservers(long parent) {
  std::vector<long> v;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = hpstest::slurp("/proc/" + name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(vornbase)") == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &ppid) == 2 && ppid == parent && state != 'Z')
      v.push_back(std::stol(name));
  }
  return v;
}

// The lines of a text.
std::vector<std::string> lines(const std::string &t) {
  std::vector<std::string> v;
  std::istringstream s(t);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

bool hasline(const std::string &t, const std::string &line) {
  const auto v = lines(t);
  return std::find(v.begin(), v.end(), line) != v.end();
}

// The word after `key` in the text, up to a blank, comma or line end.
std::string word(const std::string &text, const std::string &key) {
  const size_t p = text.find(key);
  if (p == std::string::npos) return "";
  const size_t b = p + key.size();
  return text.substr(b, text.find_first_of(" ,\n", b) - b);
}

class RowsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(vvinit(), 0);
    ASSERT_EQ(hsgblinit(), 0);
  }
};

// Command lines that cannot work end with status 2 and say why, or with 1 when the server cannot be reached;
// nothing is assigned or written.
TEST_F(RowsClient, CommandLineErrorsAreExplained) {
  const std::string opts = "HOST='127.0.0.1' SERV='1' USER='nobody' PASSWORD='none'";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {{}, 2, "usage: vornrows OPTIONS PATH COMMAND"},
      {{opts, "/d"}, 2, "usage:"},
      {{opts, "/d", "drop", "T"}, 2, "unknown command \"drop\""},
      {{opts, "/d", "load", "T"}, 2, "wrong number of arguments for load"},
      {{opts, "/d", "read", "T", "K=1", "more"}, 2, "wrong number of arguments for read"},
      {{opts, "/d", "create", "9LIVES"}, 2, "is not a table name"},
      {{opts, "/d", "read", "../etc"}, 2, "is not a table name"},
      {{opts, "", "list"}, 2, "the path is empty"},
      {{"HOST='127.0.0.1' @/no/such/file", "/d", "list"}, 2, "cannot read the options file \"/no/such/file\""},
      // Port 1 on this host: nobody listens, the assign fails.
      {{opts, "/d", "list"}, 1, "cannot assign the library /d"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const Outcome r = rows(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// `./dev run` on a scratch configuration: the printed credentials (kept in a file only the owner reads) log
// bin/vornrows in; it creates a table, appends rows, reads them back all, by a number clause and by a text
// clause (each equal to the rows the data set defines), refuses to create the table again, updates rows and
// lists the library; a wrong password is refused. Ctrl-C (SIGINT) stops the supervisor and every data server.
TEST_F(RowsClient, DevRunServesTheExampleClient) {
  const char *src = std::getenv("VORN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string build = std::filesystem::canonical(hpstest::bindir() + "/..").string();
  const std::string dir = hpstest::scratch("devrun");
  std::vector<qv_elsenv_t> env = {{"VORN_RUN_NOBUILD", "1"}, {"VORN_RUN_BUILD", build.c_str()},
                                  {"VORN_RUN_DIR", dir.c_str()}, {"VORN_RUN_PORT", "0"}, {"VORN_RUN_NSPORT", "0"}};
  // A user name of at most 8 characters: the operating system's when it fits.
  const passwd *pw = getpwuid(geteuid());
  if (pw == nullptr || std::strlen(pw->pw_name) > 8) env.push_back({"VORN_RUN_USER", "rowsuser"});
  // The supervisor that dev run starts inherits the short pauses.
  for (const qv_elsenv_t &e : hpstest::quickpauses()) env.push_back(e);
  hpstest::Proc dev(std::string(src) + "/dev", {"run", "-wait"}, env);
  const std::string said = dev.waitout("dev run: connect with", 120);
  ASSERT_NE(said.find("dev run: connect with"), std::string::npos) << said;

  // The credentials: printed once, kept in a file of mode 0600.
  const std::string user = word(said, "first start: user "), password = word(said, ", password ");
  ASSERT_FALSE(user.empty()) << said;
  ASSERT_EQ(password.size(), 8u) << said;
  struct stat st{};
  ASSERT_EQ(stat((dir + "/credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(hpstest::slurp(dir + "/credentials"), "USER='" + user + "'\nPASSWORD='" + password + "'\n");
  // Clients find the domain at the name server, which names the supervisor's port.
  const long port = hpstest::after(said, "name server vornnsrv on port ");
  ASSERT_GT(port, 0) << said;
  const std::string serv = "SERV='" + std::to_string(port) + "'";
  EXPECT_NE(said.find("HOST='localhost' " + serv + " USER='" + user + "'"), std::string::npos) << said;
  const std::string domain = "DEVDATA";
  EXPECT_NE(said.find("dev run: domain DEVDATA (directory " + dir + "/domain)"), std::string::npos) << said;

  const std::string opts = "HOST='localhost' " + serv + " USER='" + user + "' PASSWORD='" + password + "'";
  auto session = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {opts, domain});
    return rows(args);
  };
  Outcome r = session({"create", "trips"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("created TRIPS: ID, K, G, V (numbers), S (20 characters)"), std::string::npos) << r.out;
  r = session({"create", "TRIPS"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("table TRIPS exists already"), std::string::npos) << r.out;
  // Two loads: the second numbers on after the first.
  r = session({"load", "TRIPS", "1500"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("appended 1500 rows to TRIPS (ID 1 to 1500)"), std::string::npos) << r.out;
  r = session({"load", "TRIPS", "1500"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("appended 1500 rows to TRIPS (ID 1501 to 3000)"), std::string::npos) << r.out;

  r = session({"read", "TRIPS"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasline(r.out, "ID K G V S")) << r.out.substr(0, 400);
  EXPECT_TRUE(hasline(r.out, "3000 rows")) << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
  // Row 1234 as the data set makes it.
  const std::string g1234 = std::to_string((1234ULL * 2654435761ULL) % 100000);
  EXPECT_TRUE(hasline(r.out, "1234 234 " + g1234 + " 308.5 " + std::string(20, 'a' + 1234 % 26)));

  struct Check {
    std::string clause;
    std::vector<long> ids;
  };
  std::vector<Check> checks = {{"K=7", {7, 1007, 2007}}, {"k=999", {999, 1999, 2999}}, {"ID=2500", {2500}},
                               {"K=1000", {}}, {"G=" + g1234, {1234}}};
  // S of row r is 20 times the letter 'a' + r % 26: S=zzz...z selects every row with r % 26 == 25.
  std::vector<long> zs;
  for (long id = 25; id <= 3000; id += 26) zs.push_back(id);
  checks.push_back({"S=" + std::string(20, 'z'), zs});
  for (const Check &q : checks) {
    SCOPED_TRACE(q.clause);
    r = session({"read", "TRIPS", q.clause});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<long> got;
    for (const std::string &l : lines(r.out))
      if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0])) && l.find(" rows") == std::string::npos)
        got.push_back(std::stol(l));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, q.ids);
    EXPECT_TRUE(hasline(r.out, std::to_string(q.ids.size()) + " rows")) << r.out;
  }
  r = session({"read", "TRIPS", "Q=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("the table has no column Q"), std::string::npos) << r.out;
  r = session({"read", "TRIPS", "K=seven"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("is not a number"), std::string::npos) << r.out;

  // Updates go through an update open: the table keeps its rows.
  r = session({"update", "TRIPS", "K=7", "V=-1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("updated 3 rows of TRIPS"), std::string::npos) << r.out;
  r = session({"read", "TRIPS", "V=-1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasline(r.out, "1007 7 " + std::to_string((1007ULL * 2654435761ULL) % 100000) + " -1 " +
                                 std::string(20, 'a' + 1007 % 26)))
      << r.out;
  EXPECT_TRUE(hasline(r.out, "3 rows")) << r.out;
  r = session({"read", "TRIPS", "ID=3000"});
  EXPECT_TRUE(hasline(r.out, "1 rows")) << r.out;

  // The credentials file as the options: the password stays off the command line.
  r = rows({"HOST='localhost' " + serv + " @" + dir + "/credentials", domain, "list"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasline(r.out, std::string("TRIPS") + std::string(27, ' ') + " DATA")) << r.out;
  EXPECT_TRUE(hasline(r.out, "1 members")) << r.out;

  r = rows({"HOST='localhost' " + serv + " USER='" + user + "' PASSWORD='WRONG123'", domain, "list"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("cannot assign the library"), std::string::npos) << r.out;

  // Ctrl-C: the run ends, and with it the supervisor and every data server it started.
  const long vs = hpstest::after(said, "vornserv (pid ");
  ASSERT_GT(vs, 0) << said;
  const std::vector<long> children = dataservers(vs);
  EXPECT_FALSE(children.empty());  // the record-level proxy at least
  ASSERT_EQ(kill(static_cast<pid_t>(dev.pid()), SIGINT), 0);
  EXPECT_EQ(dev.wait(60), 0) << dev.out();
  EXPECT_NE(dev.waitout("dev run: stopped", 10).find("dev run: stopped"), std::string::npos) << dev.out();
  EXPECT_TRUE(hpstest::gone(vs));
  for (long c : children) EXPECT_TRUE(hpstest::gone(c)) << c;
}

}  // namespace
