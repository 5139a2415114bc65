// Test helper: a scratch Kerberos installation of one or more realms served by one real krb5kdc on
// 127.0.0.1 at a free port. It writes krb5.conf and kdc.conf into a scratch directory, makes each realm's
// database with kdb5_util, principals and keytabs with kadmin.local, runs the KDC in the foreground and
// stops it. The tools run as child processes without a shell, with KRB5_CONFIG and KRB5_KDC_PROFILE
// pointing at the scratch files; `exportenv` puts the two into this process's environment so that programs
// it starts (kinit, klist, the supervisor) use the scratch realms. Header-only, so any test binary can use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace krbtest {

// Where a tool lives: the first of the usual system directories holding it, empty when none does.
inline std::string tool(const std::string &name) {
  for (const char *d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string p = std::string(d) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Whether the KDC and the tools are installed (tests skip with a reason when not).
inline bool available() {
  for (const char *t : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit", "klist"})
    if (tool(t).empty()) return false;
  return true;
}

// A TCP port of 127.0.0.1 held for a server that the test starts later (port() is 0 when none was found).
// Closing a probe socket and handing its port on would leave the port free for anyone until the server
// binds it: under parallel tests another socket's connect or bind to port 0 can take it as its ephemeral
// port meanwhile, and the server then fails with "Address already in use". The hold keeps a socket bound
// to the port (with SO_REUSEADDR, never listening) for its whole life instead: the kernel gives no bound
// port out as an ephemeral port, and a server that sets SO_REUSEADDR on its listener, as krb5kdc and slapd
// do, still binds and listens on it. Nothing is held for UDP, where a held socket would swallow the
// datagrams of a client trying UDP while the server is stopped: with `udp` the port was free for UDP too
// when it was chosen.
class PortHold {
 public:
  explicit PortHold(bool udp = false) {
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (t < 0) return;
      int on = 1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
          bind(t, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
          getsockname(t, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(t);
        return;
      }
      bool ok = true;
      if (udp) {
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ok = u >= 0 && bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (u >= 0) close(u);
      }
      if (!ok) {
        close(t);
        continue;
      }
      fd_ = t;
      port_ = ntohs(a.sin_port);
    }
  }
  ~PortHold() {
    if (fd_ >= 0) close(fd_);
  }
  PortHold(const PortHold &) = delete;
  PortHold &operator=(const PortHold &) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Lifetimes and names of a scratch installation.
struct Options {
  std::vector<std::string> realms{"VORN.TEST"};  // the first is the default realm
  int ticket_life = 36000;                        // seconds, the realms' and the clients' ticket lifetime
  int renew_life = 7 * 86400;                     // seconds, the renewable lifetime (0: not renewable)
};

class Realm {
 public:
  // Makes the installation under `dir` (created, emptied first) and starts the KDC; ok() tells whether
  // everything worked, error() what failed.
  Realm(const std::string &dir, Options options = {}) : dir_(dir), opt_(std::move(options)) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (port_ == 0) {
      error_ = "no free port";
      return;
    }
    writeconf();
    for (const std::string &r : opt_.realms) {
      std::filesystem::create_directories(dir_ + "/" + r);
      std::string out;
      if (run({tool("kdb5_util"), "-r", r, "create", "-s", "-P", "scratch-master-" + r}, &out) != 0) {
        error_ = "kdb5_util create " + r + ": " + out;
        return;
      }
    }
    if (!start()) return;
    ok_ = true;
  }
  ~Realm() { stop(); }
  Realm(const Realm &) = delete;
  Realm &operator=(const Realm &) = delete;

  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  const std::string &dir() const { return dir_; }
  const std::string &realm(size_t i = 0) const { return opt_.realms.at(i); }
  int port() const { return port_; }
  std::string krb5conf() const { return dir_ + "/krb5.conf"; }
  std::string kdcconf() const { return dir_ + "/kdc.conf"; }
  std::string kdclog() const { return dir_ + "/kdc.log"; }
  long kdcpid() const { return static_cast<long>(kdc_); }

  // The two variables that point the Kerberos programs at this installation.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"KRB5_CONFIG", krb5conf()}, {"KRB5_KDC_PROFILE", kdcconf()}};
  }
  // Puts env() into this process's environment (children started later inherit it).
  void exportenv() const {
    for (auto &[k, v] : env()) setenv(k.c_str(), v.c_str(), 1);
  }

  // Adds a principal "name@realm" (a service may be "ldap/localhost") with a random key, or with the
  // password when one is given: true when kadmin.local succeeded.
  bool addprinc(const std::string &name, const std::string &realm, const std::string &password = "") {
    std::string out;
    std::string key = password.empty() ? "-randkey" : "-pw " + password;
    int rc = run({tool("kadmin.local"), "-r", realm, "-q",
                  "addprinc " + key + " -maxlife " + std::to_string(opt_.ticket_life) + "s -maxrenewlife " +
                      std::to_string(opt_.renew_life) + "s " + name + "@" + realm},
                 &out);
    if (rc != 0 || out.find("created") == std::string::npos) {
      error_ = "addprinc " + name + "@" + realm + ": " + out;
      return false;
    }
    return true;
  }
  // Adds the keys of "name@realm" to the keytab file (created when missing): true on success.
  bool ktadd(const std::string &keytab, const std::string &name, const std::string &realm) {
    std::string out;
    int rc = run({tool("kadmin.local"), "-r", realm, "-q", "ktadd -k " + keytab + " " + name + "@" + realm}, &out);
    if (rc != 0 || access(keytab.c_str(), R_OK) != 0) {
      error_ = "ktadd " + name + "@" + realm + ": " + out;
      return false;
    }
    return true;
  }

  // Starts the KDC in the foreground (a child of this process) and waits, bounded, until it accepts TCP
  // connections on its port: true when it does.
  bool start() {
    if (kdc_ > 0) return true;
    std::vector<std::string> argv{tool("krb5kdc"), "-n"};
    for (const std::string &r : opt_.realms) {
      argv.push_back("-r");
      argv.push_back(r);
    }
    argv.push_back("-P");
    argv.push_back(dir_ + "/krb5kdc.pid");
    kdc_ = spawn(argv, dir_ + "/krb5kdc.out");
    if (kdc_ <= 0) {
      error_ = "krb5kdc did not start";
      return false;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(kdc_, &st, WNOHANG) == kdc_) {
        kdc_ = 0;
        error_ = "krb5kdc ended: " + slurp(dir_ + "/krb5kdc.out") + slurp(kdclog());
        return false;
      }
      if (listening()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "krb5kdc did not listen on port " + std::to_string(port_);
    stop();
    return false;
  }
  // Stops the KDC (SIGTERM, then SIGKILL after a bounded wait) and reaps it.
  void stop() {
    if (kdc_ <= 0) return;
    kill(kdc_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (waitpid(kdc_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(kdc_, SIGKILL);
        waitpid(kdc_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kdc_ = 0;
  }

  // Runs a program with this installation's environment, its standard output and error collected in
  // *out: the exit status (128 + signal for a signal, -1 when it could not start or ran over 60 seconds).
  int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
    std::string outfile = dir_ + "/run." + std::to_string(++runs_) + ".out";
    pid_t pid = spawn(argv, outfile);
    if (pid <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        if (out != nullptr) *out = slurp(outfile);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (out != nullptr) *out = slurp(outfile);
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  }

  static std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  void writeconf() {
    std::string p = std::to_string(port_);
    std::ofstream k(krb5conf());
    k << "[libdefaults]\n"
      << "  default_realm = " << opt_.realms.front() << "\n"
      << "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n  rdns = false\n"
      << "  udp_preference_limit = 1\n"
      << "  ticket_lifetime = " << opt_.ticket_life << "s\n";
    if (opt_.renew_life > 0) k << "  renew_lifetime = " << opt_.renew_life << "s\n";
    k << "[realms]\n";
    for (const std::string &r : opt_.realms) k << "  " << r << " = {\n    kdc = 127.0.0.1:" << p << "\n  }\n";
    k.close();
    std::ofstream c(kdcconf());
    c << "[kdcdefaults]\n  kdc_listen = 127.0.0.1:" << p << "\n  kdc_tcp_listen = 127.0.0.1:" << p << "\n"
      << "[realms]\n";
    for (const std::string &r : opt_.realms) {
      c << "  " << r << " = {\n"
        << "    database_name = " << dir_ << "/" << r << "/principal\n"
        << "    key_stash_file = " << dir_ << "/" << r << "/stash\n"
        << "    acl_file = " << dir_ << "/kadm5.acl\n"
        << "    max_life = " << opt_.ticket_life << "s\n"
        << "    max_renewable_life = " << opt_.renew_life << "s\n"
        << "    supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n"
        << "  }\n";
    }
    c << "[logging]\n  kdc = FILE:" << kdclog() << "\n  default = FILE:" << dir_ << "/kadmin.log\n";
    c.close();
    std::ofstream(dir_ + "/kadm5.acl").close();
  }

  bool listening() const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

  // Starts argv (no shell) with this process's environment plus env(), stdin from /dev/null and output
  // appended to `outfile`: the child's pid, 0 when the start failed.
  pid_t spawn(const std::vector<std::string> &argv, const std::string &outfile) const {
    if (argv.empty() || argv[0].empty()) return 0;
    std::vector<std::string> envs;
    auto mine = env();
    for (char **e = environ; *e != nullptr; ++e) {
      bool replaced = false;
      for (auto &[k, v] : mine)
        if (std::strncmp(*e, k.c_str(), k.size()) == 0 && (*e)[k.size()] == '=') replaced = true;
      if (!replaced) envs.emplace_back(*e);
    }
    for (auto &[k, v] : mine) envs.push_back(k + "=" + v);
    std::vector<char *> ev, av;
    for (auto &e : envs) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : 0;
  }

  std::string dir_;
  Options opt_;
  // The KDC's port, held for the realm's whole life: a restart finds it free too.
  PortHold hold_{true};
  int port_ = hold_.port();
  pid_t kdc_ = 0;
  bool ok_ = false;
  int runs_ = 0;
  std::string error_;
};

}  // namespace krbtest
