// The supervisor tests' running server: a password table on a scratch directory, a supervisor child on
// 127.0.0.1 with the name-server stand-in and the data server stand-in (through ALTBINPATH), and sockets
// connected from the account "nobody".
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../sda/tests/datest.h"
#include "hpstest.h"
#include "pwvalid.h"

namespace hpsserver {

using hpstest::after;
using hpstest::Proc;
using hpstest::waitfile;

// A user of the password table: its password set `age` seconds ago (0: never set, so expired).
struct User {
  const char *name, *password;
  int64_t age;
  uint8_t rights = 0x01;  // the rights byte (0x04: ACL-special)
};

inline void maketable(const std::string &dir, const std::vector<User> &users, const char *label = "Ver 3.01") {
  pw_db_t *db = nullptr;
  ASSERT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), PW_RC_NOTABLE);
  ASSERT_EQ(pwsetrec(db, "root", "R00tpass", "", 0x84, 86400, "wheel", 0x7FFFFFFF, nullptr), 0);
  ASSERT_EQ(pwcreatelabel(db, label), 0);
  for (const User &u : users) {
    uint8_t v[PW_PWLEN];
    ASSERT_EQ(pwverifier(u.name, u.password, v), 0);
    std::string stamp = std::to_string(u.age == 0 ? 0 : static_cast<int64_t>(std::time(nullptr)) - u.age);
    std::string last = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 10);
    ASSERT_EQ(pwadduser(db, u.name, stamp.c_str(), v, "", u.rights, 86400, "staff dev", nullptr, 0, 0x7FFFFFFF,
                        last.c_str(), 0, nullptr, 3),
              0);
  }
  ASSERT_EQ(pwclose(db), 0);
}

// A supervisor on 127.0.0.1 with a password table, its data servers and proxy being the stand-in (taken
// from ALTBINPATH), the name server stand-in, and the supervisor's log collected.
struct Server {
  std::string dir, acl, lib, parm;
  std::string label = "Ver 3.01";  // the password table's type label
  std::unique_ptr<hpstest::Standin> ns;
  std::unique_ptr<Proc> vs;
  int port = 0, operport = 0;
  int32_t nsnonce = 0;
  void start(const std::string &name, const std::vector<User> &users, const std::string &parmtext = "",
             const std::vector<std::string> &extra = {}, const std::vector<qv_elsenv_t> &moreenv = {}) {
    launch(name, users, parmtext, extra, moreenv);
    ready();
  }
  // start() in two halves: the supervisor started, then waited for until it is ready for clients. A suite
  // with several supervisors launches them all before it waits, so that their start-ups (each with the
  // logger's pause) overlap.
  void launch(const std::string &name, const std::vector<User> &users, const std::string &parmtext = "",
              const std::vector<std::string> &extra = {}, const std::vector<qv_elsenv_t> &moreenv = {}) {
    dir = hpstest::scratch(name);
    acl = dir + "/acl";
    lib = dir + "/libnames";
    parm = dir + "/vornserv.parm";
    std::filesystem::create_directories(acl);
    maketable(acl, users, label.c_str());
    { std::ofstream(lib) << ""; }
    {
      std::ofstream(parm) << "ALTBINPATH=" << std::filesystem::absolute(hpstest::standindir()).string()
                          << "\nRECORDFLAGS=2\n" << parmtext;
    }
    ns = std::make_unique<hpstest::Standin>("nsstand", dir);
    std::vector<std::string> args = {"-n", "127.0.0.1", "-nameserverport", std::to_string(ns->port),
                                     "-libnamefile", lib, "-parmfile", parm, "-acldir", acl, "-seltime", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string path = hpstest::pathenv();
    std::vector<qv_elsenv_t> env = {{"PATH", path.c_str()}, {"VORNSTANDIN_REPORT", dir.c_str()},
                                    {"TMPDIR", dir.c_str()}, {"VORNBINDADDR", "127.0.0.1"}};
    const std::vector<qv_elsenv_t> quick = hpstest::quickpauses();
    env.insert(env.end(), quick.begin(), quick.end());
    env.insert(env.end(), moreenv.begin(), moreenv.end());
    vs = std::make_unique<Proc>(hpstest::bindir() + "/vornserv", args, env);
  }
  void ready() {
    ASSERT_NE(vs, nullptr);
    std::string log = vs->waitout("All ready for client connection", 90);
    ASSERT_NE(log.find("All ready for client connection"), std::string::npos) << log;
    port = static_cast<int>(after(log, "ZOR listen PORT IS  "));
    operport = static_cast<int>(after(log, "Operator port IS  "));
    nsnonce = static_cast<int32_t>(after(waitfile(ns->report, "NS_REGISTER", 30), "NS_REGISTER nonce="));
  }
  // The report of the data server started for `user` (its pid from the creation line).
  std::string basereport(const std::string &user, const std::string &needle) {
    std::string line = "created for VORN User " + user + " (";
    std::string log = vs->waitout(line, 30);
    size_t at = log.find(line);
    if (at == std::string::npos) return "";
    size_t p = log.rfind("VORNBASE process with pid=", at);
    long pid = after(log, "VORNBASE process with pid=", p);
    return waitfile(dir + "/base." + std::to_string(pid), needle, 30);
  }
  ~Server() {
    if (vs != nullptr) {
      kill(static_cast<pid_t>(vs->pid()), SIGTERM);
      vs->wait(60);
    }
  }
  bool started(const std::string &user) { return vs->out().find("created for VORN User " + user + " (") != std::string::npos; }
};


// A socket connected to the port by a process running as `account`, handed back over a Unix socket.
inline int accountsock(int port, const char *account) {
  passwd *pw = getpwnam(account);
  if (pw == nullptr) return -1;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(3);
    char c = 'x';
    iovec io{&c, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr *h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(h), &s, sizeof s);
    _exit(sendmsg(sp[1], &m, 0) == 1 ? 0 : 4);
  }
  close(sp[1]);
  char c;
  iovec io{&c, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  int fd = -1;
  if (recvmsg(sp[0], &m, 0) == 1) {
    cmsghdr *h = CMSG_FIRSTHDR(&m);
    if (h != nullptr && h->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
  }
  close(sp[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return fd;
}

inline int nobodysock(int port) { return accountsock(port, "nobody"); }

inline std::string myname() {
  passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}


}  // namespace hpsserver
