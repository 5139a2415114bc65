// The backup program against a real supervisor and data server: run as a user would, as a child process, it
// connects, learns the domain's physical directory and takes the domain lock there; a second backup of the
// domain fails at the lock with ERROR 10 and makes no file; with the lock free a run of the empty domain
// completes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "bk.h"

namespace {

class BkReal : public RealServer {
 protected:
  struct Result {
    int code = -1;
    std::string out;
  };
  // Runs bin/vornbkup on DOM2 with the backup path `file`, as the administrator (the connection asks for the
  // ACL-special right).
  static Result backup(const std::string &file) {
    const std::string out = file + ".out";
    const std::string prog = hpstest::bindir() + "/vornbkup";
    const std::vector<std::string> args = {prog, "-d", "DOM2", "-h", "127.0.0.1", "-s", std::to_string(nsport()),
                                           "-u", "opadm", "-p", "Opadm123", "-f", file};
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(o, 2);
      std::vector<char *> argv;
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
    std::filesystem::remove(out);
    return r;
  }
  // The backup and table-of-contents files left in a directory.
  static int leftover(const std::string &dir) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      n += name.find("_BK__") != std::string::npos || name.find("_TC__") != std::string::npos;
    }
    return n;
  }
};

TEST_F(BkReal, ASecondBackupOfTheDomainStopsAtTheLock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "Under the address sanitizer: the backup program leaks what host services started again make (open fault).";
#endif
  ASSERT_NE(vs_, nullptr);
  const std::string out = *dir_ + "/backups";
  std::filesystem::create_directories(out);
  int held = -1;
  ASSERT_EQ(bklock(*dir_ + "/d2", &held), 0);
  Result r = backup(out + "/bk");
  bkunlock(held);
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR:    cannot lock domain file '" + *dir_ + "/d2/.backup_lock'. \n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nVornbkup Aborted due to unrecoverable error\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Opadm123"), std::string::npos);
  EXPECT_EQ(leftover(out), 0);

  // With the lock free the run completes (the domain holds no tables), keeps its two files and lets the
  // lock go.
  r = backup(out + "/bk");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("cannot lock domain file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     0 tables were fully backed up\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nEnd VORN Backup\n"), std::string::npos);
  EXPECT_EQ(leftover(out), 2);
  ASSERT_EQ(bklock(*dir_ + "/d2", &held), 0);
  bkunlock(held);
}

}  // namespace
