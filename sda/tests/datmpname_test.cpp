// Unique work directories: the name pattern, separators folded, names already taken skipped, and the
// statuses of a missing directory and of a plain file; the output stays empty on failure. The same on a
// Hadoop file system (the kernel's stand-in over a local directory), where a name is proved free before it
// is made and threads of one process never get one name twice.
#include "datmpname.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "datest.h"
#include "hsfile.h"
#include "hshdfsops.h"
#include "hsglobal.h"
#include "winiowrap.h"

namespace {

namespace fs = std::filesystem;

// The id is read at each call, so a forked child calling this would get its own id. Process 4660
// gives "00001234".
std::string pidhex() {
  // Eight hexadecimal digits and the closing null; a 32-bit id never needs more, so nothing is
  // cut.
  char b[9];
  std::snprintf(b, sizeof b, "%8.8X", static_cast<unsigned>(getpid()));
  return b;
}

// Every case goes through the same call with length -1 for a null-terminated directory. Refused
// cases carry an empty pattern, because they end before the pattern is used.
TEST(TmpName, PatternAndFailures) {
  datest::TmpDir tmp;
  const std::string base = tmp.sub("base");
  // The temporary stream closes at the end of the statement, so the file exists before any case
  // names it as a directory.
  std::ofstream(tmp.path + "/file") << "x";
  struct Case {
    const char *what;
    std::string dir;
    const char *prefix;
    hs_rc_t want;
    std::string pattern;  // of the made path
  } cases[] = {
      {"plain", base, "LIB", 0, base + "/LIB_" + pidhex() + "_[0-9A-F]{8}"},
      {"default prefix", base, nullptr, 0, base + "/TEMP_" + pidhex() + "_[0-9A-F]{8}"},
      {"folded separators", tmp.path + "//base///", "X", 0, base + "/X_" + pidhex() + "_[0-9A-F]{8}"},
      {"a 13-character prefix fills the name", base, "ABCDEFGHIJKLM", 0,
       base + "/ABCDEFGHIJKLM_" + pidhex() + "_[0-9A-F]{8}"},
      // The name area holds 32 bytes: a longer prefix is refused, never cut to another client's prefix.
      {"a 14-character prefix", base, "ABCDEFGHIJKLMN", hs_rc(0x80000220), ""},
      {"a 16-character prefix", base, "ABCDEFGHIJKLMNOP", hs_rc(0x80000220), ""},
      {"missing directory", tmp.path + "/none", "LIB", hs_rc(0x80000225), ""},
      {"a plain file", tmp.path + "/file", "LIB", hs_rc(0x80000225), ""},
      // The prefix is one name: a "/" in it would make the directory outside the one given.
      {"a parent step in the prefix", base, "../ESC", hs_rc(0x80000220), ""},
      {"a subdirectory in the prefix", base, "SUB/X", hs_rc(0x80000220), ""},
      {"a leading slash in the prefix", base, "/ROOT", hs_rc(0x80000220), ""},
  };
  // SUB must exist: otherwise the prefix "SUB/X" could fail merely because its parent is missing,
  // and the case would not show that the separator itself is refused.
  fs::create_directory(base + "/SUB");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    char out[DA_TMPNAME_MAX];
    // Filled with 'z' so that an empty string after a failure can only have been written by the
    // call; the -1 in len serves the same purpose for the length.
    std::memset(out, 'z', sizeof out);
    int32_t len = -1;
    // strlen must not see the null prefix, so the default-prefix case passes length 0.
    const int32_t plen = k.prefix != nullptr ? static_cast<int32_t>(std::strlen(k.prefix)) : 0;
    EXPECT_EQ(datmpname(nullptr, k.dir.c_str(), -1, k.prefix, plen, out, &len, nullptr), k.want);
    if (k.want != 0) {
      EXPECT_EQ(out[0], '\0');
      EXPECT_EQ(len, 0);
      continue;
    }
    EXPECT_EQ(len, static_cast<int32_t>(std::strlen(out)));
    // The whole path has to match, so "//base///" passes only if the result has single separators.
    EXPECT_THAT(std::string(out), ::testing::MatchesRegex(k.pattern));
    EXPECT_TRUE(fs::is_directory(out));
  }
  // Looks where an escaping prefix would land: "../ESC" under base would appear in tmp.path, and
  // "SUB/X" inside SUB. Only the entries the test made itself may be there.
  for (const std::string &d : {tmp.path, base + "/SUB"})
    for (const auto &e : fs::directory_iterator(d))
      EXPECT_TRUE(e.path().filename() == "base" || e.path().filename() == "file" || e.path().filename() == "SUB")
          << e.path() << " made outside the given directory";
}

TEST(TmpName, TakenNamesSkipped) {
  datest::TmpDir tmp;
  const std::string base = tmp.sub("base");
  // The next few counters are taken already.
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  // Holds full paths spelled as base + "/" + name, the form the call returns, so a plain string
  // lookup is enough.
  std::set<std::string> taken;
  // Takes five consecutive values starting at the current second: if now is 0x65000000, the names
  // end in 65000000 to 65000004.
  for (uint32_t c = now; c < now + 5; ++c) {
    char n[40];
    std::snprintf(n, sizeof n, "W_%s_%8.8X", pidhex().c_str(), c);
    fs::create_directory(base + "/" + n);
    taken.insert(base + "/" + n);
  }
  char out[DA_TMPNAME_MAX];
  int32_t len = 0;
  // Here the directory comes with its explicit size, where the table above uses -1.
  ASSERT_EQ(datmpname(nullptr, base.data(), static_cast<int32_t>(base.size()), "W", 1, out, &len, nullptr), 0);
  EXPECT_EQ(taken.count(out), 0u) << out;
  EXPECT_TRUE(fs::is_directory(out));
}

// Eight processes making a hundred work directories each in one directory at once: all 800 distinct, each
// one made, and every name the process's own (its id in the name).
TEST(TmpName, EightProcessesOneDirectory) {
  datest::TmpDir tmp;
  const std::string base = tmp.sub("base");
  constexpr int kProcs = 8, kEach = 100;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, since a failed expectation in it would not reach
    // the parent. It leaves by _exit, so it runs neither the destructors of the parent's objects
    // nor the remaining tests.
    if (pid == 0) {
      // One list per child, so that no two processes write to the same file.
      std::FILE *f = std::fopen((tmp.path + "/names." + std::to_string(p)).c_str(), "w");
      if (f == nullptr) _exit(2);
      for (int i = 0; i < kEach; ++i) {
        char out[DA_TMPNAME_MAX];
        int32_t len = 0;
        if (datmpname(nullptr, base.c_str(), -1, "WORK", 4, out, &len, nullptr) != 0) _exit(3);
        std::fprintf(f, "%s\n", out);
      }
      // _exit does not flush stdio buffers, so the list must be closed first; a failed close gives
      // status 4.
      _exit(std::fclose(f) == 0 ? 0 : 4);
    }
    kids.push_back(pid);
  }
  // All children are reaped before any list is read, so the lists are complete.
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  std::set<std::string> names;
  for (int p = 0; p < kProcs; ++p) {
    std::ifstream in(tmp.path + "/names." + std::to_string(p));
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      EXPECT_TRUE(names.insert(line).second) << line << " made twice";
      EXPECT_TRUE(fs::is_directory(line)) << line;
    }
    EXPECT_EQ(n, kEach);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kProcs * kEach));
  size_t dirs = 0;
  for (const auto &e : fs::directory_iterator(base)) dirs += e.is_directory() ? 1 : 0;
  // A directory made but not reported by any child would make this count larger than the set.
  EXPECT_EQ(dirs, names.size());
}

class HadoopTmpName : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static initialiser runs once per process, so the libraries are started for the first test
    // of the fixture only, while the connection below is made anew for each test.
    static bool booted = [] {
      hsgblinit();
      WINinit();
      hsfileinit(0);
      return true;
    }();
    (void)booted;
    datest::init();
    ASSERT_NE(hshdfsservice(), nullptr);
    root = tmp.sub("hdfs");
    fs::create_directories(root + "/work");
    std::ofstream(root + "/plain") << "x";
    // root becomes "/" of the connected file system: its "/work" is root + "/work" on the local
    // disk.
    ASSERT_EQ(hshdfsconnect(root.c_str(), &conn), 0);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when conn may still be null.
    if (conn != nullptr) hshdfsdisconnect(conn);
  }
  datest::TmpDir tmp;
  std::string root;
  qv_hconn_t *conn = nullptr;
};

TEST_F(HadoopTmpName, PatternAndFailures) {
  struct Case {
    const char *what;
    std::string dir;
    const char *prefix;
    hs_rc_t want;
    std::string pattern;  // of the made path, as the file system names it
  } cases[] = {
      {"plain", "/work", "LIB", 0, "/work/LIB_" + pidhex() + "_[0-9A-F]{8}"},
      {"trailing and doubled separators", "//work//", nullptr, 0, "/work/TEMP_" + pidhex() + "_[0-9A-F]{8}"},
      {"the root itself", "/", "R", 0, "/R_" + pidhex() + "_[0-9A-F]{8}"},
      {"missing directory", "/none", "LIB", hs_rc(0x80000225), ""},
      {"a plain file", "/plain", "LIB", hs_rc(0x80000225), ""},
      {"empty path", "", "LIB", hs_rc(0x80000216), ""},
      {"not a path of the file system", "work", "LIB", hs_rc(0x800B0004), ""},
      {"a parent step in the prefix", "/work", "../ESC", hs_rc(0x80000220), ""},
      {"a subdirectory in the prefix", "/work", "SUB/X", hs_rc(0x80000220), ""},
  };
  fs::create_directory(root + "/work/SUB");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    char out[DA_TMPNAME_MAX];
    std::memset(out, 'z', sizeof out);
    int32_t len = -1;
    const int32_t plen = k.prefix != nullptr ? static_cast<int32_t>(std::strlen(k.prefix)) : 0;
    EXPECT_EQ(datmpname(nullptr, k.dir.c_str(), -1, k.prefix, plen, out, &len, conn), k.want);
    if (k.want != 0) {
      EXPECT_EQ(out[0], '\0');
      EXPECT_EQ(len, 0);
      continue;
    }
    EXPECT_EQ(len, static_cast<int32_t>(std::strlen(out)));
    EXPECT_THAT(std::string(out), ::testing::MatchesRegex(k.pattern));
    // The returned path is relative to the connected file system, so root is put before it to find
    // the directory locally.
    EXPECT_TRUE(fs::is_directory(root + out)) << "made inside the file system's directory";
  }
  for (const std::string &d : {root, root + "/work/SUB"})
    for (const auto &e : fs::directory_iterator(d))
      EXPECT_EQ(e.path().filename().string().find("ESC_"), std::string::npos) << e.path() << " made outside /work";
  // A directory made from the prefix "SUB/X" would show up here.
  EXPECT_TRUE(fs::is_empty(root + "/work/SUB"));
}

TEST_F(HadoopTmpName, TakenNamesSkippedAndThreadsGetTheirOwn) {
  // The next few counters are taken already, one of them by a plain file.
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  std::set<std::string> taken;
  for (uint32_t c = now; c < now + 5; ++c) {
    char n[40];
    std::snprintf(n, sizeof n, "W_%s_%8.8X", pidhex().c_str(), c);
    // The third name is a plain file, so an entry that is not a directory must also count as
    // taken.
    if (c == now + 2) std::ofstream(root + "/work/" + n) << "x";
    else fs::create_directory(root + "/work/" + n);
    // Kept without root, as the call returns paths of the file system.
    taken.insert(std::string("/work/") + n);
  }
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes only its own element and nothing is
  // reallocated.
  std::vector<std::string> made(kThreads);
  // Starts at -1, so a slot no thread filled fails the check for 0.
  std::vector<hs_rc_t> rcs(kThreads, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      char out[DA_TMPNAME_MAX];
      int32_t len = 0;
      rcs[i] = datmpname(nullptr, "/work", 5, "W", 1, out, &len, conn);
      made[i] = out;
    });
  // The results are read only after every thread has ended.
  for (std::thread &t : ts) t.join();
  std::set<std::string> seen;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(rcs[i], 0);
    EXPECT_EQ(taken.count(made[i]), 0u) << made[i];
    EXPECT_TRUE(seen.insert(made[i]).second) << "two threads got " << made[i];
    EXPECT_TRUE(fs::is_directory(root + made[i]));
  }
}

}  // namespace
