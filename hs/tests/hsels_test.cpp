// The launch service: named inherited handles (and nothing else) reach the child, environment additions,
// captured output, exit status, stop and reap, and the child's lookup of its handles by name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hsels.h"
#include "hsglobal.h"
#include "hssock.h"

namespace {

// Reads a descriptor to its end (every wait bounded: a stuck child fails the test instead of hanging it).
std::string drain(int fd) {
  std::string s;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

std::string output(qv_proc_t *p) {
  std::string s;
  char buf[512];
  size_t got = 0;
  while (hsprocread(p, buf, sizeof buf, &got) == 0 && got > 0) s.append(buf, got);
  return s;
}

struct Pipe {
  int fd[2] = {-1, -1};
  explicit Pipe(bool cloexec = true) { EXPECT_EQ(cloexec ? pipe2(fd, O_CLOEXEC) : pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void closewrite() {
    close(fd[1]);
    fd[1] = -1;
  }
};

qv_proc_t *sh(const std::string &script, const std::vector<qv_elshandle_t> &handles = {},
              const std::vector<qv_elsenv_t> &env = {}, uint32_t flags = QVELS_CAPTURE) {
  const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
  qv_elslaunch_t r{"/bin/sh", argv, handles.data(), static_cast<int>(handles.size()), env.data(),
                   static_cast<int>(env.size()), flags};
  qv_proc_t *p = nullptr;
  EXPECT_EQ(hslaunch(&r, &p), 0);
  return p;
}

TEST(HsEls, NamedHandlesArriveInOrderAndNothingElseLeaks) {
  ASSERT_EQ(hsgblinit(), 0);
  Pipe a, b, leak(false);
  // The second handle's source sits on the descriptor the first one's target will be, so a naive move
  // would overwrite it.
  std::string script =
      "echo $QV_HANDLES; echo A >&3; echo B >&4; "
      "test -e /proc/$$/fd/5 && echo five-open || echo five-closed; "
      "test -e /proc/$$/fd/" + std::to_string(leak.fd[1]) + " && echo leaked || echo not-leaked";
  qv_proc_t *p = sh(script, {{"cs_base", a.fd[1]}, {"audit_pipe", b.fd[1]}});
  ASSERT_NE(p, nullptr);
  a.closewrite();
  b.closewrite();
  EXPECT_EQ(output(p), "cs_base=3,audit_pipe=4\nfive-closed\nnot-leaked\n");
  EXPECT_EQ(drain(a.fd[0]), "A\n");
  EXPECT_EQ(drain(b.fd[0]), "B\n");
  int status = -1;
  EXPECT_EQ(hsprocwait(p, 20000, &status), 0);
  EXPECT_EQ(status, 0);
  hsprocfree(p);
}

TEST(HsEls, EnvironmentAdditionsReplaceAndAnInheritedListIsNotPassedOn) {
  ASSERT_EQ(hsgblinit(), 0);
  setenv("ELSTEST_VALUE", "old", 1);
  setenv("QV_HANDLES", "stale=3", 1);
  setenv("ELSTEST_INHERITED", "kept", 1);  // the process's own environment as it stands now
  qv_proc_t *p = sh("echo \"$ELSTEST_VALUE/$ELSTEST_NEW/${QV_HANDLES-none}/$ELSTEST_INHERITED\"", {},
                    {{"ELSTEST_VALUE", "new"}, {"ELSTEST_NEW", "added"}});
  unsetenv("QV_HANDLES");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(output(p), "new/added/none/kept\n");
  hsprocstop(p);
  hsprocfree(p);
}

TEST(HsEls, ExitStatusStopAndReap) {
  ASSERT_EQ(hsgblinit(), 0);
  struct Case {
    const char *script;
    bool stop;
    int status;
  } cases[] = {{"exit 0", false, 0}, {"exit 7", false, 7}, {"kill -TERM $$", false, 128 + 15},
               {"exec sleep 60", true, 128 + 9}};
  for (const Case &c : cases) {
    qv_proc_t *p = sh(c.script);
    ASSERT_NE(p, nullptr) << c.script;
    pid_t pid = static_cast<pid_t>(hsprocpid(p));
    EXPECT_GT(pid, 0);
    if (c.stop) {
      int status = 0;
      EXPECT_EQ(hsprocwait(p, 0, &status), QV_E_TIMEOUT) << c.script;
      EXPECT_EQ(hsprocstop(p), 0);
    }
    int status = -1;
    EXPECT_EQ(hsprocwait(p, 20000, &status), 0) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
    // Reaped: the process id is no child of ours any more.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << c.script;
    hsprocfree(p);
  }
}

// The state letter of a process ('Z' a zombie), 0 when it is gone.
char procstate(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(f, all)) return 0;
  size_t p = all.rfind(')');
  return p != std::string::npos && p + 2 < all.size() ? all[p + 2] : 0;
}

// A child leading its own group: stopping it ends what it started too (a background process holding the
// captured output open), whether the child itself still runs or has already ended; the output then ends.
TEST(HsEls, GroupStopEndsWhatTheChildLeftBehind) {
  ASSERT_EQ(hsgblinit(), 0);
  struct Case {
    const char *script;
    bool ended;  // the child has ended before the stop
  } cases[] = {{"sleep 300 & echo $!; exec sleep 300", false}, {"sleep 300 & echo $!", true}};
  for (const Case &c : cases) {
    qv_proc_t *p = sh(c.script, {}, {}, QVELS_CAPTURE | QVELS_GROUP);
    ASSERT_NE(p, nullptr) << c.script;
    EXPECT_EQ(getpgid(static_cast<pid_t>(hsprocpid(p))), static_cast<pid_t>(hsprocpid(p))) << c.script;
    std::string line;
    char ch = 0;
    size_t got = 0;
    while (hsprocread(p, &ch, 1, &got) == 0 && got == 1 && ch != '\n') line += ch;
    const pid_t left = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
    ASSERT_GT(left, 0) << c.script;
    int status = -1;
    if (c.ended) {
      EXPECT_EQ(hsprocwait(p, 20000, &status), 0) << c.script;
    }
    EXPECT_EQ(hsprocstop(p), 0) << c.script;
    char state = procstate(left);
    for (int i = 0; i < 400 && state != 0 && state != 'Z'; i++) {
      usleep(50 * 1000);
      state = procstate(left);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << c.script << ": the background process still runs";
    if (state != 0 && state != 'Z') kill(left, SIGKILL);
    EXPECT_EQ(output(p), "") << c.script;
    hsprocfree(p);
  }
}

TEST(HsEls, BadRecordsAndMissingProgramsFail) {
  ASSERT_EQ(hsgblinit(), 0);
  const char *argv[] = {"x", nullptr};
  qv_elshandle_t badname[] = {{"a=b", 1}};
  qv_elshandle_t badfd[] = {{"a", 987}};
  qv_elsenv_t badenv[] = {{"", "x"}};
  struct Case {
    qv_elslaunch_t r;
    hs_rc_t rc;
  } cases[] = {
      {{"/bin/true", argv, badname, 1, nullptr, 0, 0}, QV_E_INVALID},
      {{"/bin/true", argv, badfd, 1, nullptr, 0, 0}, QV_E_INVALID},
      {{"/bin/true", argv, nullptr, 0, badenv, 1, 0}, QV_E_INVALID},
      {{"/bin/true", nullptr, nullptr, 0, nullptr, 0, 0}, QV_E_INVALID},
      {{"/nonexistent/program", argv, nullptr, 0, nullptr, 0, 0}, QV_E_FAILED},
      {{"no-such-program-anywhere", argv, nullptr, 0, nullptr, 0, 0}, QV_E_FAILED},
  };
  for (const Case &c : cases) {
    qv_proc_t *p = reinterpret_cast<qv_proc_t *>(1);
    EXPECT_EQ(hslaunch(&c.r, &p), c.rc) << c.r.path;
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(hselsround(), 0);
}

TEST(HsEls, InheritedHandlesAreFoundByName) {
  ASSERT_EQ(hsgblinit(), 0);
  Pipe a;
  std::string list = "cs_base=" + std::to_string(a.fd[0]) + ",gone=1000,cs_clnt=" + std::to_string(a.fd[1]);
  setenv("QV_HANDLES", list.c_str(), 1);
  struct Case {
    const char *name;
    int fd;
  } cases[] = {{"cs_base", a.fd[0]}, {"cs_clnt", a.fd[1]}, {"gone", -1}, {"cs_bas", -1}, {"cs", -1},
               {"audit_pipe", -1}};
  for (const Case &c : cases) EXPECT_EQ(hsinhandle(c.name), c.fd) << c.name;
  unsetenv("QV_HANDLES");
  EXPECT_EQ(hsinhandle("cs_base"), -1);
}

TEST(HsSock, SendAllDeliversEveryByteOrFails) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::string got;
  std::thread reader([&] { got = drain(sv[1]); });
  EXPECT_EQ(snetsendall(sv[0], big.data(), static_cast<int64_t>(big.size())), 0);
  shutdown(sv[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(got, big);
  close(sv[1]);
  EXPECT_EQ(snetsendall(sv[0], "abc", 3), -1);  // the peer is gone
  close(sv[0]);
}

}  // namespace
