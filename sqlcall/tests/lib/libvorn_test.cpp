// A program of the interface's users, linked with lib/libvorn.so alone and run without QVPATH: the library
// exports the kxql names only, and starts, configures and ends without the run-time kernel.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kxql.h"

namespace {

std::string maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LibVorn, ExportsTheKxqlNamesOnly) {
  // The full set of names allowed to be visible. An export outside it fails the test, while a name
  // from it may still be absent unless the short list at the end asks for it.
  const std::set<std::string> fifteen = {
      "kxqlinit",    "kxqlconf",     "kxqlterm",    "kxqlconnect", "kxqldisconnect",
      "kxqlgetdbq",  "kxqlgetsvals", "kxqlperform", "kxqlfreestok", "kxqltabinfo",
      "kxqlcolinfo", "kxqlfetch",    "kxqlblockload", "kxqlgmsg",   "kxqlQVTSgmsg"};
  // nm prints one line per dynamic symbol the library itself defines, as address, kind and name.
  // Symbols it only imports are left out.
  std::string cmd = std::string("nm -D --defined-only ") + VORN_LIBVORN;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string addr, kind, name;
    in >> addr >> kind >> name;
    if (!name.empty()) names.insert(name);
  }
  // pclose gives the command's exit status, so an nm that is missing or fails is reported here and
  // not taken for a library without exports.
  ASSERT_EQ(pclose(p), 0);
  for (const std::string &n : names) EXPECT_TRUE(fifteen.count(n) == 1) << "exported: " << n;
  // The start, configuration, end and message exports are built; the connection, statement, fetch and
  // block-load exports join them with their own parts.
  for (const char *n : {"kxqlinit", "kxqlconf", "kxqlterm", "kxqlgmsg", "kxqlQVTSgmsg"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
}

TEST(LibVorn, StartsConfiguresAndEndsWithoutTheKernel) {
  ASSERT_EQ(std::getenv("QVPATH"), nullptr);
  unsetenv("KXQLTRACE");
  EXPECT_EQ(kxqlconf(0), -1) << "before kxqlinit";
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(kxqlinit(), 0);
    // Starts do not nest: after two calls of kxqlinit a single kxqlterm ends the library, as the
    // -1 from kxqlconf at the end of the round shows.
    EXPECT_EQ(kxqlinit(), 0);
    EXPECT_EQ(kxqlconf(KXQL_ALIGN | KXQL_KEEPSRVMSG), 0);
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(kxqlgmsg(&text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(kxqlQVTSgmsg(&text), 0);
    EXPECT_EQ(maps().find("qvmk.so"), std::string::npos);
    EXPECT_EQ(kxqlterm(), 0);
    EXPECT_EQ(kxqlconf(0), -1) << "after kxqlterm";
  }
  EXPECT_EQ(maps().find("qvmk.so"), std::string::npos);
}

TEST(LibVorn, TracesItsCallsToAFileOfItsOwn) {
  char tmpl[] = "/tmp/libvorntest.XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  // The trace is opened in a child, so this process keeps its own environment and stays untraced.
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KXQLTRACE", "Y", 1);
    setenv("KXQLTRACEPATH", dir.c_str(), 1);
    char *text = nullptr;
    bool ok = kxqlinit() == 0 && kxqlgmsg(&text) == 0 && kxqlterm() == 0;
    // _exit does not flush stdio buffers, so the lines read below must have been written out by
    // kxqlterm.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, hence the order of the two tests.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string trace;
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    files++;
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    trace = s.str();
    EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(files, 1);
  // Position 0 means the file begins with this line: kxqlinit writes nothing before it, and the
  // calling thread is number 1.
  EXPECT_EQ(trace.find("(tid    1) kxqlgmsg: mbuf_pp="), 0u) << trace;
  EXPECT_NE(trace.find("(tid    1) kxqlgmsg return: *mbuf_pp=(nil), retlen=0\n"), std::string::npos) << trace;
  std::filesystem::remove_all(dir);
}

}  // namespace
