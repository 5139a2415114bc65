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
  static void SetUpTestSuite() {
    prestart_ = addquoted;
    RealServer::SetUpTestSuite();
  }
  // An administrator whose name and password hold a quote each (one kind in each), added to the password
  // database before the supervisor starts.
  static void addquoted(const std::string &dir) {
    pw_db_t *db = nullptr;
    ASSERT_EQ(pwopen(&db, (dir + "/acl").c_str(), AC_UPDATE), 0);
    uint8_t v[PW_PWLEN];
    const std::string stamp = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 100);
    const std::string last = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 10);
    ASSERT_EQ(pwverifier("o'brien", "Ob\"rien1", v), 0);
    ASSERT_EQ(pwadduser(db, "o'brien", stamp.c_str(), v, "", 0x05, 86400, "staff", nullptr, 0, 0x7FFFFFFF,
                        last.c_str(), 0, nullptr, 3),
              0);
    ASSERT_EQ(pwclose(db), 0);
  }
  struct Result {
    int code = -1;
    std::string out;
  };
  // Runs bin/vornbkup on DOM2 with the backup path `file`, as the administrator (the connection asks for the
  // ACL-special right).
  static Result backup(const std::string &file, const std::string &user = "opadm",
                       const std::string &password = "Opadm123") {
    const std::string out = file + ".out";
    const std::string prog = hpstest::bindir() + "/vornbkup";
    const std::vector<std::string> args = {prog, "-d", "DOM2", "-h", "127.0.0.1", "-s", std::to_string(nsport()),
                                           "-u", user, "-p", password, "-f", file};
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

// A user name holding a single quote and a password holding a double quote: each goes between the quote it
// lacks, the server logs the user in and the run completes; the password shows nowhere. A password that reads
// as more options when put between double quotes stays one value: the login fails (ERROR 9).
TEST_F(BkReal, QuotesInUserAndPasswordReachTheServerAsTheyAre) {
  ASSERT_NE(vs_, nullptr);
  const std::string out = *dir_ + "/quoted";
  std::filesystem::create_directories(out);
  Result r = backup(out + "/bk", "o'brien", "Ob\"rien1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("\nEnd VORN Backup\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Ob\"rien1"), std::string::npos) << r.out;
  EXPECT_EQ(leftover(out), 2);
  r = backup(out + "/bk2", "o'brien", "x\" USER=\"opadm\" PASSWORD=\"Opadm123");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR:    cannot do KXQL connect to domain."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Opadm123"), std::string::npos) << r.out;
  EXPECT_EQ(leftover(out), 2);
}

}  // namespace
