// The running system as a local attacker meets it: a real supervisor with its data servers, the domain DOM1
// in its libname file and nothing else allowed. A client whose name server (its own requests, in effect)
// names another path is refused before anything is written there; every listening socket binds
// VORNBINDADDR; the files a data server makes are its account's alone; guest logins are off and a trusted
// login needs a user of the password database; a lock-out is logged with its user and address; client bytes
// above 0x7F reach the log escaped; a member name that is too long or holds other bytes than letters, digits
// and "_" is refused, not cut; a domain the name server does not know ends the assign; a supervisor started
// as root says so, or, with a service user, runs itself and every child as that user; logins beyond the
// limits on data servers are refused with a status the client shows; the guest reads only.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "../../hp/tests/hpslogcli.h"
#include "hpdememb.h"
#include "memtest.h"
#include "realserver.h"

namespace {

std::string domaintext(const std::string &dir) { return "LIBNAME=DOM1 PATHNAME='" + dir + "/d1';\n"; }

class ServerGuard : public RealServer {
 protected:
  static void SetUpTestSuite() {
    // The attacker's umask plays no part: the server's files are made private by the server.
    umask(022);
    setenv("VORNBINDADDR", "127.0.0.1", 1);
    libtext_ = domaintext;
    allowscratch_ = false;
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    libtext_ = nullptr;
    allowscratch_ = true;
    unsetenv("VORNBINDADDR");
  }
};

// The socket inodes of a process's descriptors.
std::set<std::string> sockets(pid_t pid) {
  std::set<std::string> out;
  const std::string fd = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(fd, ec)) {
    std::error_code lec;
    const std::string t = std::filesystem::read_symlink(e.path(), lec).string();
    if (t.rfind("socket:[", 0) == 0) out.insert(t.substr(8, t.size() - 9));
  }
  return out;
}

// The local addresses (hex "ADDR:PORT" of /proc/net/tcp) of the listening TCP sockets among the inodes.
std::vector<std::string> listening(const std::set<std::string> &inodes) {
  std::vector<std::string> out;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string sl, local, remote, st, q, tr, rt, uid, to, inode;
    w >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> to >> inode;
    if (st == "0A" && inodes.count(inode) != 0) out.push_back(local);
  }
  return out;
}

TEST_F(ServerGuard, LibraryPathsAreHeldToTheDomains) {
  const std::string d = *dir_;
  // Outside the scratch directory and inside it but outside DOM1: a symbolic link out of the domain, a
  // climb out of it, the ACL directory, another directory, the root.
  std::filesystem::create_directories(d + "/outside");
  std::filesystem::create_directories(d + "/d1/sub");
  std::filesystem::create_symlink(d + "/outside", d + "/d1/link");
  struct Case {
    const char *dom;
    std::string path;
  } cases[] = {
      {"EVIL1", "/etc"},          {"EVIL2", "/"},
      {"EVIL3", d + "/acl"},      {"EVIL4", d + "/d1/../../.."},
      {"EVIL5", d + "/d1/link"},  {"EVIL6", d + "/d2"},
      {"EVIL7", d + "/d1/../outside"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.path);
    // The supervisor's own library (the ACL directory) carries its marker already.
    const bool marked = std::filesystem::exists(k.path + "/.vornlib11");
    ns_->domain(k.dom, k.path);
    hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123'");
    std::string lc = k.dom;
    for (char &c : lc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(assign("EVIL", lc, o), 0) << all();
    if (!marked) {
      EXPECT_FALSE(std::filesystem::exists(k.path + "/.vornlib11")) << k.path;
    }
    const std::string line = "Library path refused for user ALICE: " + k.path;
    std::string log = hpstest::waitfor([] { return vs_->out(); }, line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  EXPECT_FALSE(std::filesystem::exists(d + "/outside/.vornlib11"));
  // The domain itself and a directory inside it are libraries.
  ns_->domain("INNER", d + "/d1/sub");
  EXPECT_EQ(assign("GOOD", "dom1", options("USER='alice' PASSWORD='Alice123'")), 0) << all() << pendingtext();
  EXPECT_EQ(assign("INNER", "inner", options("USER='alice' PASSWORD='Alice123'")), 0) << all() << pendingtext();
}

TEST_F(ServerGuard, EveryListeningSocketBindsTheBindAddressAndFilesArePrivate) {
  ASSERT_EQ(assign("LIB", "dom1", options("USER='alice' PASSWORD='Alice123'")), 0) << all() << pendingtext();
  std::vector<pid_t> procs = dataservers();
  ASSERT_GE(procs.size(), 2u);  // the record-level proxy and the login's data server
  procs.push_back(static_cast<pid_t>(vs_->pid()));
  size_t seen = 0;
  for (pid_t p : procs) {
    for (const std::string &local : listening(sockets(p))) {
      ++seen;
      EXPECT_EQ(local.substr(0, 8), "0100007F") << "process " << p << " listens on " << local;
    }
  }
  // The supervisor's client, operator and logger ports, a console for each data server, the proxy's port.
  EXPECT_GE(seen, 6u);

  // What the data server made in the domain (its marker and the files behind it) and the directories: the
  // server's account alone reads them, although the test runs with umask 022.
  size_t files = 0;
  for (const auto &e : std::filesystem::recursive_directory_iterator(*dir_ + "/d1")) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) continue;
    if (e.path().filename() == "sub" || e.path().filename() == "link") continue;  // made by the test
    ++files;
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " mode " << std::oct << (st.st_mode & 0777);
  }
  EXPECT_GE(files, 1u);
  // A log file the supervisor opens and the data server's process umask.
  for (pid_t p : dataservers()) {
    const std::string status = hpstest::slurp("/proc/" + std::to_string(p) + "/status");
    EXPECT_NE(status.find("Umask:\t0077"), std::string::npos) << status;
  }
}

TEST_F(ServerGuard, GuestLoginsAreOffAndTrustedLoginsNeedAUserOfTheDatabase) {
  struct Case {
    const char *what;
    hpslogcli::Init init;
    bool admitted;
  } cases[] = {
      {"the guest without a password", {.user = "anonymous", .kind = 2}, false},
      {"the guest with any password", {.user = "anonymous", .password = "whatever", .kind = 2}, false},
      {"a trusted login of an account without a row", {.user = "someone", .method = -2, .kind = 2}, false},
      {"a trusted login of a user of the database", {.user = "alice", .method = -2, .kind = 2}, true},
      {"a password login", {.user = "alice", .password = "Alice123", .kind = 2}, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    hpslogcli::Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.login(k.init, ns_->nonce()));
    hpslogcli::Reply r;
    if (k.admitted) {
      ASSERT_TRUE(c.reply(&r));
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_TRUE(c.closed());
    }
  }
  std::string log = hpstest::waitfor([] { return vs_->out(); }, "User someone login denied");
  EXPECT_NE(log.find("Guest logins are off: user anonymous refused"), std::string::npos) << log;
  EXPECT_NE(log.find("User someone login denied"), std::string::npos) << log;
  // Through the engine as a user would: the guest cannot assign the domain.
  EXPECT_NE(assign("GUEST", "dom1", options("USER='anonymous' PASSWORD='x'")), 0) << all();
}

// Three wrong passwords lock the user, also against the right one; the log says which user and from where.
TEST_F(ServerGuard, ALockOutNamesTheUserAndTheAddress) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    hpslogcli::Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.login({.user = "opadm", .password = i < 3 ? "Wrong123" : "Opadm123", .kind = 2}, ns_->nonce()));
    EXPECT_TRUE(c.closed());
  }
  const std::string line = "User opadm is disabled: login from address 127.0.0.1 refused";
  std::string log = hpstest::waitfor([] { return vs_->out(); }, line);
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(ServerGuard, ClientBytesAboveSevenBitsReachTheLogEscaped) {
  hpslogcli::Client c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.login({.user = "n\xc3\xa9\xff", .password = "wrong", .kind = 2}, ns_->nonce()));
  EXPECT_TRUE(c.closed());
  const std::string line = "User n\\xc3\\xa9\\xff login denied";
  std::string log = hpstest::waitfor([] { return vs_->out(); }, line);
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("n\xc3\xa9"), std::string::npos);
}

TEST_F(ServerGuard, MemberNamesAreRefusedNotCut) {
  ASSERT_EQ(assign("NAMES", "dom1", options("USER='alice' PASSWORD='Alice123'")), 0) << all() << pendingtext();
  hpde_lib_t *lib = hpdelibfind(anchor_, "NAMES");
  ASSERT_NE(lib, nullptr);
  struct Case {
    std::string name;
    const char *text;  // what the client is told
  } cases[] = {
      {std::string(300, 'A'), "A member name has 1 to 32 characters"},
      {std::string(33, 'B'), "A member name has 1 to 32 characters"},
      {"A.B", "The member name is not valid"},
      {"A B", "The member name is not valid"},
      {"A'B", "The member name is not valid"},
      {"A\"B", "The member name is not valid"},
      {"A/B", "The member name is not valid"},
      {"\xc3\xa9T", "The member name is not valid"},
  };
  const auto before = std::distance(std::filesystem::directory_iterator(*dir_ + "/d1"), {});
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    lines_.clear();
    xo_openrec_t r = memtest::openrec(lib, "NAMES", k.name.c_str(), XO_OF_NEW);
    hpde_mem_t *m = nullptr;
    EXPECT_NE(hpcoeopn(anchor_, &m, &r, nullptr), 0);
    if (m != nullptr) hpcoecls(m, 0);
    const std::string told = all() + pendingtext();
    EXPECT_NE(told.find(k.text), std::string::npos) << told;
  }
  // Nothing was made: neither a cut name nor a file of the other bytes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*dir_ + "/d1"), {}), before);
  // A good name is a table.
  xo_openrec_t r = memtest::openrec(lib, "NAMES", "GOOD_NAME_1", XO_OF_NEW);
  hpde_mem_t *m = nullptr;
  EXPECT_EQ(hpcoeopn(anchor_, &m, &r, nullptr), 0) << all() << pendingtext();
  if (m != nullptr) hpcoecls(m, 0);
}

TEST_F(ServerGuard, ASupervisorStartedAsRootWithoutAServiceUserSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "the supervisor runs as root only when the tests do";
  const std::string line = "WARNING: the server and its data servers run as root: name a SERVICEUSER in the parmfile";
  EXPECT_NE(vs_->out().find(line), std::string::npos) << vs_->out();
  for (pid_t p : dataservers())
    EXPECT_NE(hpstest::slurp("/proc/" + std::to_string(p) + "/status").find("Uid:\t0\t"), std::string::npos);
}

// What the client prints for a library option it does not know and for a value it cannot take.
TEST_F(ServerGuard, LibraryOptionTextsSayWhatIsWrong) {
  struct Case {
    const char *option;
    const char *text;
  } cases[] = {
      {"NOSUCH='x'", "The library option is not known."},
      {"RPCSIZE='64'", "The value of the library option is not valid."},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.option);
    const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                             "' USER='alice' PASSWORD='Alice123' " + k.option;
    hpstest::Proc rows(hpstest::bindir() + "/vornrows", {opts, "DOM1", "list"});
    EXPECT_NE(rows.wait(60), 0) << rows.out();
    EXPECT_NE(rows.out().find(k.text), std::string::npos) << rows.out();
  }
}

TEST_F(ServerGuard, ADomainTheNameServerDoesNotKnowEndsTheAssign) {
  // The name-server stand-in answers a lookup it cannot serve with a bare "not found" header.
  hpstest::Standin ns("nsstand", *dir_, {"-port", "0"});
  ASSERT_GT(ns.port, 0);
  const std::string opts =
      "HOST='127.0.0.1' SERV='" + std::to_string(ns.port) + "' USER='alice' PASSWORD='Alice123'";
  hpstest::Proc rows(hpstest::bindir() + "/vornrows", {opts, "NODOMAIN", "list"});
  const int status = rows.wait(60);  // a client still waiting then is stopped with its process group
  EXPECT_NE(status, -1) << "the client still waits: " << rows.out();
  EXPECT_NE(status, 0) << rows.out();
  EXPECT_NE(rows.out().find("cannot assign the library NODOMAIN"), std::string::npos) << rows.out();
}

// The lines of /proc/<pid>/status that give a process's identity.
std::string idlines(pid_t pid) {
  std::istringstream in(hpstest::slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0) out += line + "\n";
  return out;
}

// The processes whose parent is `parent`, living ones only.
std::vector<pid_t> childrenof(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (pid <= 0) continue;
    const std::string line = hpstest::slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %ld", &state, &ppid) == 2 && ppid == parent && state != 'Z')
      out.push_back(pid);
  }
  return out;
}

// A supervisor started as root whose parameter file names the service user "nobody": the scratch directory
// (its work and log directory) and the domain DOM1 belong to nobody, DOM2 stays root's.
class ServerGuardIdentity : public RealServer {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    umask(022);
    parmtext_ = "SERVICEUSER=nobody\n";
    prestart_ = [](const std::string &dir) {
      ASSERT_EQ(chown(dir.c_str(), uid_, gid_), 0);
      ASSERT_EQ(chown((dir + "/d1").c_str(), uid_, gid_), 0);
    };
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    if (vs_ != nullptr) RealServer::TearDownTestSuite();
    parmtext_ = nullptr;
    prestart_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0 || uid_ == 0) GTEST_SKIP() << "a change of identity needs root and the user nobody";
    RealServer::SetUp();
  }
  void TearDown() override {
    if (vs_ != nullptr && anchor_ != nullptr) RealServer::TearDown();
  }
  static uid_t uid_;
  static gid_t gid_;
};
uid_t ServerGuardIdentity::uid_ = 0;
gid_t ServerGuardIdentity::gid_ = 0;

TEST_F(ServerGuardIdentity, TheSupervisorAndEveryChildRunAsTheServiceUser) {
  ASSERT_EQ(assign("LIB", "dom1", options("USER='alice' PASSWORD='Alice123'")), 0) << all() << pendingtext();
  const std::string u = std::to_string(uid_), g = std::to_string(gid_);
  const std::string want = "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\nGid:\t" + g + "\t" + g + "\t" + g +
                           "\t" + g + "\nGroups:\t";
  std::vector<pid_t> procs = childrenof(static_cast<pid_t>(vs_->pid()));
  ASSERT_GE(procs.size(), 3u);  // the logger, the record-level proxy and the login's data server
  ASSERT_GE(dataservers().size(), 2u);
  procs.push_back(static_cast<pid_t>(vs_->pid()));
  // nobody's own groups: none but its group.
  std::string groups;
  {
    int n = 32;
    std::vector<gid_t> list(static_cast<size_t>(n));
    ASSERT_GE(getgrouplist("nobody", gid_, list.data(), &n), 0);
    for (int i = 0; i < n; i++) groups += (i ? " " : "") + std::to_string(list[static_cast<size_t>(i)]);
  }
  for (pid_t p : procs) {
    SCOPED_TRACE(p);
    const std::string id = idlines(p);
    EXPECT_EQ(id.rfind(want, 0), 0u) << id;
    EXPECT_NE(id.find("Groups:\t" + groups), std::string::npos) << id;
  }
  const std::string log = vs_->out();
  EXPECT_NE(log.find("Running as SERVICEUSER nobody (uid=" + u + " gid=" + g + ")"), std::string::npos) << log;
  EXPECT_EQ(log.find("run as root"), std::string::npos) << log;

  // The password database and the ACL tables were handed to it; what the data server made is its own.
  size_t files = 0;
  for (const std::string &dir : {*dir_ + "/acl", *dir_ + "/d1"}) {
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
      struct stat st {};
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      ++files;
      EXPECT_EQ(st.st_uid, uid_) << e.path();
    }
  }
  EXPECT_GE(files, 2u);
  EXPECT_TRUE(std::filesystem::exists(*dir_ + "/d1/.vornlib11"));

  // A library directory the service user cannot write: the system itself refuses it, and nothing is made.
  EXPECT_NE(assign("RO", "dom2", options("USER='alice' PASSWORD='Alice123'")), 0) << all();
  EXPECT_FALSE(std::filesystem::exists(*dir_ + "/d2/.vornlib11"));
}

// A service user the system does not know, or a parameter file that cannot be read, ends a start as root
// before anything listens or runs: root never runs on in place of the user it was told to run as.
TEST_F(ServerGuardIdentity, AStartThatCannotTakeTheServiceUserEnds) {
  struct Case {
    const char *parm, *line;
  } cases[] = {
      {"SERVICEUSER=nosuchuser103\n", "SERVICEUSER nosuchuser103 is not a user of this system: server startup aborted"},
      {"SERVICEUSER=nobody\nNOSUCHOPTION=1\n", "No option is named NOSUCHOPTION"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.parm);
    const std::string parm = *dir_ + "/other.parm";
    std::ofstream(parm) << k.parm;
    hpstest::Proc vs(hpstest::bindir() + "/vornserv",
                     {"-n", "127.0.0.1", "-nameserverport", std::to_string(nsport()), "-libnamefile",
                      *dir_ + "/libnames", "-parmfile", parm, "-acldir", *dir_ + "/acl", "-listenport", "0"},
                     hpstest::quickpauses());
    EXPECT_EQ(vs.wait(60), 1) << vs.out();
    EXPECT_NE(vs.out().find(k.line), std::string::npos) << vs.out();
    EXPECT_EQ(vs.out().find("ZOR listen PORT IS"), std::string::npos) << vs.out();
  }
}

// A supervisor that allows 3 data servers of logins in all and 2 of one user.
class ServerGuardLimits : public RealServer {
 protected:
  static void SetUpTestSuite() {
    parmtext_ = "MAXSERVERS=3\nMAXUSERSERVERS=2\n";
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    parmtext_ = nullptr;
  }
};

// A login held by a raw client (its data server runs as long as the client keeps the socket) and the status
// of its login reply, -1 when no reply came.
struct Held {
  std::unique_ptr<hpslogcli::Client> c;
  int32_t status = -1;
};
Held hold(int port, int32_t nonce, const char *user, const char *password) {
  Held h;
  h.c = std::make_unique<hpslogcli::Client>(port);
  if (!h.c->ok() || !h.c->login({.user = user, .password = password, .kind = 0}, nonce)) return h;
  int32_t type = 0;
  std::string repl;
  std::vector<uint8_t> body;
  if (!h.c->replyraw(&type, &h.status, &repl, &body)) h.status = -1;
  return h;
}

TEST_F(ServerGuardLimits, LoginsBeyondTheLimitsAreRefusedWithAStatusTheClientShows) {
  EXPECT_NE(vs_->out().find("Data server limits: 3 in all (MAXSERVERS), 2 a user (MAXUSERSERVERS)"), std::string::npos)
      << vs_->out();
  std::vector<Held> held;
  held.push_back(hold(port_, ns_->nonce(), "alice", "Alice123"));
  held.push_back(hold(port_, ns_->nonce(), "ALICE", "Alice123"));  // the same user in another case
  EXPECT_EQ(held[0].status, 0);
  EXPECT_EQ(held[1].status, 0);
  // A third of alice's: the user's limit; the client is told and the connection ends.
  Held third = hold(port_, ns_->nonce(), "alice", "Alice123");
  EXPECT_EQ(third.status, 7);
  EXPECT_TRUE(third.c->closed());
  held.push_back(hold(port_, ns_->nonce(), "opadm", "Opadm123"));
  EXPECT_EQ(held[2].status, 0);
  // A fourth in all: the limit in all.
  Held fourth = hold(port_, ns_->nonce(), "opadm", "Opadm123");
  EXPECT_EQ(fourth.status, 6);
  EXPECT_TRUE(fourth.c->closed());
  std::string log = hpstest::waitfor([] { return vs_->out(); }, "3 data servers run");
  EXPECT_NE(log.find("Login of user alice from address 127.0.0.1 refused: the user runs 2 data servers, "
                     "MAXUSERSERVERS allows 2"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Login of user opadm from address 127.0.0.1 refused: 3 data servers run, MAXSERVERS allows 3"),
            std::string::npos)
      << log;

  // Through the engine as a user would: the message of each limit.
  auto ended = [&](size_t before) {
    hpstest::waitfor([&] { return count(vs_->out(), "has disconnected") > before ? std::string("y") : ""; }, "y");
  };
  EXPECT_NE(assign("L1", "dom1", options("USER='alice' PASSWORD='Alice123'")), 0);
  std::string told = all() + pendingtext();
  EXPECT_NE(told.find("it runs as many data servers as it allows."), std::string::npos) << told;
  size_t gone = count(vs_->out(), "has disconnected");
  held[2].c.reset();  // opadm's ends: 2 in all, both alice's
  ended(gone);
  lines_.clear();
  EXPECT_NE(assign("L2", "dom1", options("USER='alice' PASSWORD='Alice123'")), 0);
  told = all() + pendingtext();
  EXPECT_NE(told.find("the user runs as many data servers as the server allows one user."), std::string::npos)
      << told;
  gone = count(vs_->out(), "has disconnected");
  held[0].c.reset();  // one of alice's ends: there is room again
  ended(gone);
  lines_.clear();
  EXPECT_EQ(assign("L3", "dom1", options("USER='alice' PASSWORD='Alice123'")), 0) << all() << pendingtext();
}

// A supervisor that lets the guest in (GUESTLOGIN).
class ServerGuardGuests : public RealServer {
 protected:
  static void SetUpTestSuite() {
    parmtext_ = "GUESTLOGIN\n";
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    parmtext_ = nullptr;
  }
  // Opens member `name` of the library: the open's status (the member closed again).
  hs_rc_t open(hpde_lib_t *lib, const char *libref, const char *name, uint32_t flags) {
    xo_openrec_t r = memtest::openrec(lib, libref, name, flags);
    hpde_mem_t *m = nullptr;
    hs_rc_t rc = hpcoeopn(anchor_, &m, &r, nullptr);
    if (m != nullptr) hpcoecls(m, 0);
    return rc;
  }
};

// Where no ACL says otherwise the guest reads, and creates, changes or replaces nothing, even its own
// tables; a checked user is not held to that.
TEST_F(ServerGuardGuests, TheGuestReadsOnlyWhereNoAclGrantsMore) {
  hpdom::mktable(*dir_ + "/d1", "GUESTT", false, "anonymou");
  ASSERT_GE(assign("G", "dom1", options("USER='anonymous' PASSWORD='x'")), 0) << all() << pendingtext();
  hpde_lib_t *lib = hpdelibfind(anchor_, "G");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(open(lib, "G", "GUESTT", XO_OF_INPUT), 0) << all() << pendingtext();
  EXPECT_NE(open(lib, "G", "GUESTT", XO_OF_MODIFY), 0);
  EXPECT_NE(open(lib, "G", "GUESTT", XO_OF_NEW), 0);
  EXPECT_NE(open(lib, "G", "GNEW", XO_OF_NEW), 0);
  EXPECT_FALSE(std::filesystem::exists(*dir_ + "/d1/gnew.vornt")) << "the guest made a table";
  for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d1"))
    EXPECT_EQ(e.path().filename().string().find("gnew"), std::string::npos) << e.path();
  // alice, a user of the password database, creates and replaces in the same domain.
  ASSERT_EQ(assign("A", "dom1", options("USER='alice' PASSWORD='Alice123'")), 0) << all() << pendingtext();
  hpde_lib_t *alib = hpdelibfind(anchor_, "A");
  ASSERT_NE(alib, nullptr);
  EXPECT_EQ(open(alib, "A", "ANEW", XO_OF_NEW), 0) << all() << pendingtext();
}

}  // namespace
