// The engine's tests against a real supervisor: vornserv on 127.0.0.1 with scratch parameter, libname and
// password files hands each login to a data server (vornbase); domains are found at a small name server of
// the test's own (it takes the supervisor's registration and answers lookups with the supervisor's client and
// operator ports and its registration nonce as the check value). Domains DOM1 and DOM2 are empty, DOM3 holds
// 250 tables, DOM4 is left to the utility-file and catalog tests. A suite that sets realns_ finds its domains
// (DOM1 to DOM5) at the real name server vornnsrv instead, registered there by the supervisor from its
// libname file. User alice (password Alice123) owns them;
// user carol must change her password (Carol123) at her first login.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../hp/tests/hpdomtest.h"
#include "../../hp/tests/hpstest.h"
#include "fakepeer.h"
#include "hpcdedir.h"
#include "hpdeassign.h"
#include "hpdeentry.h"
#include "hpdeopt.h"
#include "hsenc64.h"
#include "optlex.h"
#include "pwdb.h"
#include "vvgcb.h"
#include "xhlib.h"
#include "xpprint.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;

void collect(void *user, int, const char *text, int32_t length) {
  auto *v = static_cast<std::vector<std::string> *>(user);
  v->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

std::string pendingtext() {
  std::string all;
  const char *p;
  int32_t n;
  while (xpargnext(&p, &n) == 0) all.append(p, static_cast<size_t>(n));
  return all;
}

// The options of a connection text, parsed on the anchor (a failure is a test failure, and null).
hpde_conopt_t *parseopts(hpde_anchor_t *anchor, const std::string &text) {
  hpde_conopt_t *o = nullptr;
  optlex_t *lex = optlexnew();
  optlexset(lex, text.c_str());
  EXPECT_EQ(hpdeoptloop(lex, &o, anchor, nullptr), 0) << text;
  optlexfree(lex);
  return o;
}

// Assigns `libref` to `path` on the anchor with the options: the assign's status.
hs_rc_t assignlib(hpde_anchor_t *anchor, const char *libref, const std::string &path, hpde_conopt_t *o,
                  int32_t flags = 0) {
  std::string p = path;
  char *pp = p.data();
  int32_t plen = static_cast<int32_t>(p.size()), caps = 0, traillen = 0;
  void *attrs = const_cast<int16_t *>(hpde_engattr);
  int64_t srvtext = 0, trail = 0;
  return hpdeassign(anchor, libref, "VORN", &pp, &plen, o, &flags, &attrs, &srvtext, &caps, &trail, &traillen);
}

bool readn(int s, void *b, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t k = recv(s, static_cast<char *>(b) + off, n - off, 0);
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  return true;
}

// A name server: registration (27), libname refreshes (28) and lookups (91) of the domains it knows.
class NameServer {
 public:
  NameServer() {
    lsock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lsock_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(lsock_, 16);
    socklen_t len = sizeof sa;
    getsockname(lsock_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { run(); });
  }
  ~NameServer() {
    stop_ = true;
    shutdown(lsock_, SHUT_RDWR);
    close(lsock_);
    acceptor_.join();
    std::lock_guard<std::mutex> g(m_);
    for (int s : socks_) shutdown(s, SHUT_RDWR);
    for (auto &t : threads_) t.join();
    for (int s : socks_) close(s);
  }
  int port() const { return port_; }
  // Domain `name` at `path`, served by the supervisor at `host` (any address of this machine reaches it).
  void domain(const std::string &name, const std::string &path, const std::string &host = "127.0.0.1") {
    std::lock_guard<std::mutex> g(m_);
    domains_[name] = path;
    hosts_[name] = host;
  }
  // Domain `name` is reported with the BACKUP attribute.
  void backup(const std::string &name) {
    std::lock_guard<std::mutex> g(m_);
    backups_.insert(name);
  }
  // The ACL directory the lookup of domain `name` names (its ACL store apart from the domain's directory).
  void aclpath(const std::string &name, const std::string &dir) {
    std::lock_guard<std::mutex> g(m_);
    aclpaths_[name] = dir;
  }
  // The library flags the lookup of domain `name` reports (0x100 a grid domain).
  void flags(const std::string &name, int32_t f) {
    std::lock_guard<std::mutex> g(m_);
    flags_[name] = f;
  }
  void supervisor(int port) { support_ = port; }
  bool registered() const { return registered_; }
  // The supervisor's registration nonce, which its logins echo.
  int32_t nonce() const { return regnonce_; }

 private:
  void run() {
    for (int32_t nonce = 0x33440000;; nonce++) {
      int s = accept4(lsock_, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) return;
      std::lock_guard<std::mutex> g(m_);
      if (stop_) {
        close(s);
        return;
      }
      socks_.push_back(s);
      threads_.emplace_back([this, s, nonce] { serve(s, nonce); });
    }
  }
  void reply(int s, int32_t kind, int32_t status, const Bytes &plain, bool empty_is_bare) {
    Bytes b = fakepeer::encreply(static_cast<uint32_t>(kind), plain, static_cast<uint32_t>(status), empty_is_bare);
    (void)!send(s, b.data(), b.size(), MSG_NOSIGNAL);
  }
  void serve(int s, int32_t nonce) {
    Bytes nb;
    fakepeer::put32(nb, static_cast<uint32_t>(nonce), BIG);
    (void)!send(s, nb.data(), 4, MSG_NOSIGNAL);
    for (;;) {
      unsigned char h[12];
      if (!readn(s, h, 12)) return;
      int32_t type = static_cast<int32_t>(fakepeer::get32(h, BIG));
      int32_t n = static_cast<int32_t>(fakepeer::get32(h + 4, BIG)) - 12;
      if (n < 0 || n > 60000) return;
      Bytes body(static_cast<size_t>(hsenc64len(n)) + 8);
      if (!readn(s, body.data(), static_cast<size_t>(hsenc64len(n))) ||
          hsdec64k(body.data(), static_cast<int>(hsenc64len(n)), n) != 0)
        return;
      if (type == 27) {
        // nonce, node, record count, client listen port, operator port, ...
        const uint32_t nl = fakepeer::get32(body.data() + 4, BIG);
        if (n >= static_cast<int32_t>(20 + nl))
          operport_ = static_cast<int32_t>(fakepeer::get32(body.data() + 16 + nl, BIG));
        regnonce_ = nonce;
        registered_ = true;
        Bytes v;
        for (int32_t x : {1111, 2, 3, 4444}) fakepeer::put32(v, static_cast<uint32_t>(x), BIG);
        reply(s, 27, 0, v, true);
      } else if (type == 28) {
        if (n >= 4 && static_cast<int32_t>(fakepeer::get32(body.data(), BIG)) < 0) continue;
        reply(s, 28, 0, {}, true);
      } else if (type == 91) {
        // nonce, domain, group, user, password, host.
        uint32_t dl = fakepeer::get32(body.data() + 4, BIG);
        std::string dom(body.begin() + 8, body.begin() + 8 + dl);
        std::string path, host, acl;
        int32_t libflags = 0, backup = 0;
        {
          std::lock_guard<std::mutex> g(m_);
          auto it = domains_.find(dom);
          if (it != domains_.end()) path = it->second;
          host = hosts_[dom];
          if (auto f = flags_.find(dom); f != flags_.end()) libflags = f->second;
          if (auto a = aclpaths_.find(dom); a != aclpaths_.end()) acl = a->second;
          backup = backups_.count(dom) != 0 ? 1 : 0;
        }
        if (path.empty()) {
          reply(s, 144, 1, {}, false);
          continue;
        }
        Bytes b;
        auto text = [&](const std::string &t) {
          fakepeer::put32(b, static_cast<uint32_t>(t.size()), BIG);
          fakepeer::puttext(b, t);
        };
        text(path);
        text(host);
        fakepeer::put32(b, static_cast<uint32_t>(support_.load()), BIG);
        text("");
        text("");
        fakepeer::put32(b, static_cast<uint32_t>(regnonce_.load()), BIG);
        fakepeer::puttext(b, std::string(8, '\0'));
        fakepeer::put32(b, 0, BIG);
        fakepeer::put32(b, static_cast<uint32_t>(operport_.load()), BIG);  // the registered operator port
        // reserved, backup, the library flags, the Hadoop and Kerberos words; then the six Hadoop texts, the
        // last the ACL directory.
        for (int i = 0; i < 5; i++)
          fakepeer::put32(b, i == 2 ? static_cast<uint32_t>(libflags) : i == 1 ? static_cast<uint32_t>(backup) : 0, BIG);
        for (int i = 0; i < 6; i++) text(i == 5 ? acl : "");
        reply(s, 144, 3, b, false);
      } else {
        // A request it does not serve (a login sent to this port): the connection ends, as at vornnsrv.
        shutdown(s, SHUT_RDWR);
        return;
      }
    }
  }

  int lsock_ = -1, port_ = 0;
  std::atomic<bool> stop_{false}, registered_{false};
  std::atomic<int32_t> regnonce_{0}, operport_{0};
  std::atomic<int> support_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> socks_;
  std::vector<std::thread> threads_;
  std::map<std::string, std::string> domains_, hosts_, aclpaths_;
  std::map<std::string, int32_t> flags_;
  std::set<std::string> backups_;
};

void maketable(const std::string &dir) {
  pw_db_t *db = nullptr;
  ASSERT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), PW_RC_NOTABLE);
  ASSERT_EQ(pwsetrec(db, "root", "R00tpass", "", 0x84, 86400, "wheel", 0x7FFFFFFF, nullptr), 0);
  ASSERT_EQ(pwcreatelabel(db, "Ver 3.01"), 0);
  uint8_t v[PW_PWLEN];
  ASSERT_EQ(pwverifier("alice", "Alice123", v), 0);
  std::string stamp = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 100);
  std::string last = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 10);
  ASSERT_EQ(pwadduser(db, "alice", stamp.c_str(), v, "", 0x01, 86400, "staff dev", nullptr, 0, 0x7FFFFFFF,
                      last.c_str(), 0, nullptr, 3),
            0);
  // An administrator with the ACL-special right (operator rights at the consoles when logged in with it).
  ASSERT_EQ(pwverifier("opadm", "Opadm123", v), 0);
  ASSERT_EQ(pwadduser(db, "opadm", stamp.c_str(), v, "", 0x05, 86400, "staff", nullptr, 0, 0x7FFFFFFF, last.c_str(),
                      0, nullptr, 3),
            0);
  // A user whose password was never set: the supervisor makes the login change it.
  ASSERT_EQ(pwverifier("carol", "Carol123", v), 0);
  ASSERT_EQ(pwadduser(db, "carol", "0", v, "", 0x01, 86400, "staff", nullptr, 0, 0x7FFFFFFF, last.c_str(), 0,
                      nullptr, 3),
            0);
  ASSERT_EQ(pwclose(db), 0);
}

class RealServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(vvinit(), 0);
    ASSERT_EQ(hsgblinit(), 0);
    ns_ = new NameServer;
    dir_ = new std::string(hpstest::scratch("engsrv"));
    const std::string acl = *dir_ + "/acl", lib = *dir_ + "/libnames", parm = *dir_ + "/vornserv.parm";
    std::filesystem::create_directories(acl);
    std::filesystem::create_directories(*dir_ + "/d1");
    std::filesystem::create_directories(*dir_ + "/d2");
    std::filesystem::create_directories(*dir_ + "/d3");
    std::filesystem::create_directories(*dir_ + "/d4");
    // 250 tables owned by the test's user, so that its listing shows them all.
    for (int i = 0; i < 250; i++) hpdom::mktable(*dir_ + "/d3", ("T" + std::to_string(i)).c_str(), false, "alice");
    maketable(acl);
    if (realns_) {
      // The supervisor registers the domains from its libname file at the real name server.
      std::filesystem::create_directories(*dir_ + "/d5");
      std::ofstream l(lib);
      for (int i = 1; i <= 5; i++) l << "LIBNAME=DOM" << i << " PATHNAME=" << *dir_ << "/d" << i << ";\n";
      nsproc_ = new hpstest::Proc(hpstest::bindir() + "/vornnsrv", {"-listenport", "0"});
      nsport_ = static_cast<int>(hpstest::after(nsproc_->waitout("ZOR listen PORT IS  ", 60), "ZOR listen PORT IS  "));
      ASSERT_GT(nsport_, 0) << nsproc_->out();
    } else {
      std::ofstream(lib) << (libtext_ != nullptr ? libtext_(*dir_) : std::string());
    }
    // The domains live in the scratch directory, which the name server (not the libname file) tells clients
    // of: the setting that lets the data servers open libraries there.
    {
      std::ofstream(parm) << (allowscratch_ ? "LIBPATHALLOW='" + *dir_ + "'\n" : std::string())
                          << (parmtext_ != nullptr ? parmtext_ : "");
    }
    ns_->domain("DOM1", *dir_ + "/d1");
    ns_->domain("DOM2", *dir_ + "/d2");
    ns_->domain("DOM3", *dir_ + "/d3");
    ns_->domain("DOM4", *dir_ + "/d4");
    std::vector<std::string> args = {"-n", "127.0.0.1", "-nameserverport", std::to_string(nsport()),
                                     "-libnamefile", lib, "-parmfile", parm, "-acldir", acl, "-seltime", "1",
                                     "-listenport", "0"};
    const std::string path = hpstest::pathenv();
    std::vector<qv_elsenv_t> env = hpstest::quickpauses();
    env.insert(env.end(), {{"PATH", path.c_str()}, {"TMPDIR", dir_->c_str()}});
    if (realns_) env.push_back({"VORNBINDADDR", "127.0.0.1"});
    if (audit_) args.insert(args.end(), {"-auditfile", auditfile()});
    args.insert(args.end(), moreargs_.begin(), moreargs_.end());
    if (prestart_ != nullptr) prestart_(*dir_);
    vs_ = new hpstest::Proc(hpstest::bindir() + "/vornserv", args, env);
    std::string log = vs_->waitout("All ready for client connection", 90);
    ASSERT_NE(log.find("All ready for client connection"), std::string::npos) << log;
    port_ = static_cast<int>(hpstest::after(log, "ZOR listen PORT IS  "));
    ASSERT_GT(port_, 0);
    operport_ = static_cast<int>(hpstest::after(log, "Operator port IS  "));
    ns_->supervisor(port_);
    if (realns_) {
      const std::string nslog = nsproc_->waitout("Libname DOM5 successfully added", 60);
      ASSERT_NE(nslog.find("Libname DOM5 successfully added by VORNSERV at node 127.0.0.1"), std::string::npos)
          << nslog;
    }
  }
  static void TearDownTestSuite() {
    if (vs_ != nullptr) {
      kill(static_cast<pid_t>(vs_->pid()), SIGTERM);
      vs_->wait(60);
      delete vs_;
    }
    delete ns_;
    if (nsproc_ != nullptr) {
      kill(static_cast<pid_t>(nsproc_->pid()), SIGTERM);
      nsproc_->wait(60);
      delete nsproc_;
      nsproc_ = nullptr;
    }
    delete dir_;
    vs_ = nullptr;
    ns_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(vs_, nullptr);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
    xh_engblk_t block{};
    int32_t result = 0;
    block.result = &result;
    ASSERT_EQ(vorneng(12, &block), 0);
    anchor_ = static_cast<hpde_anchor_t *>(block.anchor);
    vector_ = block.vector;
  }
  void TearDown() override {
    if (anchor_ != nullptr) hpdeterm(anchor_);
    xmfree(XM_POOL_PROCESS, vector_, -1);
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  hpde_conopt_t *options(const std::string &more) {
    return parseopts(anchor_, "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' " + more);
  }
  hs_rc_t assign(const char *libref, const std::string &path, hpde_conopt_t *o, int32_t flags = 0) {
    return assignlib(anchor_, libref, path, o, flags);
  }
  // Assigns `libref` (8 characters, blank padded) to domain DOM2 through the storage engine module, logged in
  // as alice: the assign's status.
  static hs_rc_t assigndom2(const char *libref) {
    const std::string opts =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123'";
    std::string dom = "dom2";
    return xhlassign(libref, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str());
  }
  std::string all() const {
    std::string t;
    for (const auto &l : lines_) t += l + "\n";
    return t;
  }
  // The data servers (vornbase) the supervisor has started and that still run, in the order of their pids
  // (not of their starts: pids wrap around, at 32768 on many machines).
  static std::vector<pid_t> dataservers() {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(st, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos || line.find("(vornbase)") == std::string::npos) continue;
      long ppid = 0;
      char state = 0;
      std::sscanf(line.c_str() + close + 2, "%c %ld", &state, &ppid);
      if (ppid == vs_->pid() && state != 'Z') out.push_back(pid);
    }
    if (d != nullptr) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The newest data server, the one that serves the latest login; -1 when none runs. Newest by its start
  // time: after the pids wrapped around, the record-level proxy started with the supervisor may well have
  // a larger pid than a data server started later.
  static pid_t dataserver() {
    pid_t newest = -1;
    unsigned long long latest = 0;
    for (pid_t pid : dataservers()) {
      std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(st, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      // The start time is the stat line's 22nd field, the 20th after the name's closing parenthesis.
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      for (int i = 0; i < 19 && rest >> field;) ++i;
      unsigned long long started = 0;
      if (!(rest >> started)) continue;
      if (newest < 0 || started >= latest) {
        newest = pid;
        latest = started;
      }
    }
    return newest;
  }
  static size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
  }

  // The port clients ask for their domains: the real name server's when the suite runs on it.
  static int nsport() { return nsproc_ != nullptr ? nsport_ : ns_->port(); }

  static NameServer *ns_;
  static bool realns_;  // set by a suite before it starts: the domains are found at vornnsrv
  static hpstest::Proc *nsproc_;
  static int nsport_;
  static hpstest::Proc *vs_;
  static std::string *dir_;
  static int port_;
  static int operport_;  // the supervisor's operator port
  // The supervisor's parameter file (server options as KEY=value, which its data servers take too): empty
  // unless a suite sets it before it starts.
  static const char *parmtext_;
  // The libname file's text for the scratch directory (empty unless a suite sets it), and whether the
  // parameter file lets data servers open libraries anywhere in the scratch directory (the default).
  static std::string (*libtext_)(const std::string &dir);
  static bool allowscratch_;
  // Set by a suite before it starts: the supervisor keeps an audit file (auditfile()) through its audit filter.
  static bool audit_;
  static std::string auditfile() { return *dir_ + "/audit.txt"; }
  // Called with the scratch directory, its files made, right before the supervisor starts (null: nothing).
  static void (*prestart_)(const std::string &dir);
  // Further supervisor arguments a suite sets before it starts.
  static inline std::vector<std::string> moreargs_;
  std::vector<std::string> lines_;
  hpde_anchor_t *anchor_ = nullptr;
  void *vector_ = nullptr;
};
inline NameServer *RealServer::ns_ = nullptr;
inline bool RealServer::realns_ = false;
inline hpstest::Proc *RealServer::nsproc_ = nullptr;
inline int RealServer::nsport_ = 0;
inline hpstest::Proc *RealServer::vs_ = nullptr;
inline std::string *RealServer::dir_ = nullptr;
inline int RealServer::port_ = 0;
inline int RealServer::operport_ = 0;
inline const char *RealServer::parmtext_ = nullptr;
inline std::string (*RealServer::libtext_)(const std::string &dir) = nullptr;
inline bool RealServer::allowscratch_ = true;
inline bool RealServer::audit_ = false;
inline void (*RealServer::prestart_)(const std::string &dir) = nullptr;

// A second supervisor beside the fixture's: its own name server, scratch directory (parameter, libname and
// password files, domain FARDOM in <dir>/d1) and ephemeral ports, for tests whose client reaches two data
// servers (a pass-through connection to another server, grid locations). Started by the constructor (a
// failure is a fatal test failure: check HasFatalFailure), stopped by the destructor.
class SecondServer {
 public:
  SecondServer() { start(); }
  ~SecondServer() {
    if (vs_ != nullptr) {
      kill(static_cast<pid_t>(vs_->pid()), SIGTERM);
      vs_->wait(60);
    }
  }
  SecondServer(const SecondServer &) = delete;
  SecondServer &operator=(const SecondServer &) = delete;
  // The port its clients ask for its domains, its supervisor's client port and the domain's directory.
  int nsport() const { return ns_.port(); }
  int port() const { return port_; }
  const std::string &dir() const { return dir_; }
  std::string domdir() const { return dir_ + "/d1"; }
  std::string out() const { return vs_ != nullptr ? vs_->out() : std::string(); }
  // One more domain name its name server answers, at `path`.
  void domain(const std::string &name, const std::string &path) { ns_.domain(name, path); }

 private:
  void start() {
    dir_ = hpstest::scratch("engsrv2");
    const std::string acl = dir_ + "/acl", lib = dir_ + "/libnames", parm = dir_ + "/vornserv.parm";
    std::filesystem::create_directories(acl);
    std::filesystem::create_directories(domdir());
    maketable(acl);
    std::ofstream(lib) << "";
    std::ofstream(parm) << "LIBPATHALLOW='" + dir_ + "'\n";
    ns_.domain("FARDOM", domdir());
    const std::vector<std::string> args = {"-n", "127.0.0.1", "-nameserverport", std::to_string(ns_.port()),
                                           "-libnamefile", lib, "-parmfile", parm, "-acldir", acl, "-seltime", "1",
                                           "-listenport", "0"};
    const std::string path = hpstest::pathenv();
    std::vector<qv_elsenv_t> env = hpstest::quickpauses();
    env.insert(env.end(), {{"PATH", path.c_str()}, {"TMPDIR", dir_.c_str()}});
    vs_ = std::make_unique<hpstest::Proc>(hpstest::bindir() + "/vornserv", args, env);
    const std::string log = vs_->waitout("All ready for client connection", 90);
    ASSERT_NE(log.find("All ready for client connection"), std::string::npos) << log;
    port_ = static_cast<int>(hpstest::after(log, "ZOR listen PORT IS  "));
    ASSERT_GT(port_, 0);
    ns_.supervisor(port_);
  }
  NameServer ns_;
  std::string dir_;
  std::unique_ptr<hpstest::Proc> vs_;
  int port_ = 0;
};

}  // namespace

namespace realtable {

// A table storage open request of alice's for table `name` in `mode` (0 input, 1 new).
inline da_openreq_t request(const char *name, int mode) {
  da_openreq_t r;
  r.namelen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(r.name, name, std::strlen(name));
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  hp_usertok_t tok;
  EXPECT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  return r;
}

// Makes table `name` in the library directory `libdir` through table storage in this process, owned by
// alice, with the columns given (and what `more` adds to it). `segrows` is the segment size of the create
// request: rows can be deleted only from a table made with one.
inline void maketable(const std::string &libdir, const char *name, da_namestr_t *cols, int32_t ncols,
                      const std::function<void(da_fid_t *)> &more = nullptr, int64_t segrows = 0) {
  datest::init();
  da_libparm_t lp;
  lp.path = libdir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = request(name, 1);
  r.dmrows = segrows;
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  ASSERT_EQ(DADEFVARS(f, ncols, cols), 0);
  if (more) more(f);
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

}  // namespace realtable
