// The running system as a local attacker meets it: a real supervisor with its data servers, the domain DOM1
// in its libname file and nothing else allowed. A client whose name server (its own requests, in effect)
// names another path is refused before anything is written there; every listening socket binds
// VORNBINDADDR; the files a data server makes are its account's alone; guest logins are off and a trusted
// login needs a user of the password database; a lock-out is logged with its user and address; client bytes
// above 0x7F reach the log escaped; a member name that is too long or holds other bytes than letters, digits
// and "_" is refused, not cut; a domain the name server does not know ends the assign.
#include <sys/stat.h>

#include <fstream>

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

}  // namespace
