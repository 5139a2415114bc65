// Program boot, run as real processes: the boot check program (bin/vornboot) booting over the kernel found
// along QVPATH, the split of its words between kernel and program, and the failures of the boot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qvboot.h"

extern char **environ;

// The program main that qvbmain would reach (never called here: the tests enter qvbmain only with a null
// argument vector).
int pgmmain(int, char **) { return 99; }

namespace {

struct result {
  int status;  // exit code, or -signal
  std::string out;
};

// Runs a program with the given words and environment changes ("NAME=value" sets, "NAME" alone removes),
// standard output and error together.
result run(const std::string &program, const std::vector<std::string> &words, const std::vector<std::string> &env = {}) {
  std::vector<std::string> envs;
  for (char **e = environ; *e != nullptr; e++) envs.emplace_back(*e);
  for (const std::string &change : env) {
    std::string name = change.substr(0, change.find('='));
    std::erase_if(envs, [&](const std::string &s) { return s.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) envs.push_back(change);
  }
  std::vector<char *> argv, envp;
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> w = words;
  for (auto &s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto &s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  result r{-1000, ""};
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "cannot start " << prog;
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return r;
}

// Keeps QVPATH as the test process had it around calls that complete it in this process (as a booting program
// does for itself), so that later tests still find the kernel through the original value.
struct KeepQvpath {
  const char *v = std::getenv("QVPATH");
  std::string old = v != nullptr ? v : "";
  bool had = v != nullptr;
  ~KeepQvpath() {
    if (had)
      setenv("QVPATH", old.c_str(), 1);
    else
      unsetenv("QVPATH");
  }
};

std::string bin() {
  const char *b = std::getenv("VORN_TEST_BIN");
  return std::string(b != nullptr ? b : ".") + "/vornboot";
}

// The program arguments that vornboot reports, joined by blanks.
std::string args(const std::string &out) {
  std::string joined;
  size_t pos = 0;
  const std::string mark = "vornboot: argv[";
  while ((pos = out.find(mark, pos)) != std::string::npos) {
    size_t eq = out.find("]=", pos);
    size_t nl = out.find('\n', eq);
    std::string w = out.substr(eq + 2, nl - eq - 2);
    joined += (joined.empty() ? "" : " ") + (pos == out.find(mark) ? std::string("PGM") : w);
    pos = nl;
  }
  return joined;
}

TEST(Boot, ProgramReceivesItsNamePlusTheWordsAfterTheFirstDoubleDash) {
  struct {
    std::vector<std::string> words;
    std::string expect;
  } cases[] = {
      {{}, "PGM"},
      {{"a", "b", "c"}, "PGM a b c"},                               // no "--": all words
      {{"x", "--", "y", "z"}, "PGM y z"},                           // the kernel's words stay with it
      {{"x", "--", "y", "--", "z"}, "PGM y -- z"},                  // only the first "--" splits
      {{"--"}, "PGM"},
      {{"-setqvpath"}, "PGM -setqvpath"},                           // trailing -setqvpath: no kernel word
      {{"-setqvpath", "--", "p"}, "PGM p"},                         // -setqvpath as the kernel's last word
      {{"-set", "qvopt", "v", "-rtrace", "1", "--", "q"}, "PGM q"},
  };
  for (const auto &c : cases) {
    result r = run(bin(), c.words);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(args(r.out), c.expect) << r.out;
  }
}

TEST(Boot, ManyWordsReachTheProgram) {
  std::vector<std::string> words{"k1", "k2", "--"};
  std::string expect = "PGM";
  for (int i = 0; i < 1500; i++) {
    words.push_back("w" + std::to_string(i));
    expect += " w" + std::to_string(i);
  }
  result r = run(bin(), words);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(args(r.out), expect);
}

TEST(Boot, BannerAndProgramNameInLogLines) {
  result r = run(bin(), {});
  EXPECT_NE(r.out.find("ZOR Vornalis 5.2 (HF 3) Build("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" EST) Boot check\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("System information: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Hardware information:  Vendor: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") VORNBOOT- vornboot: program main reached with 1 argument(s)\n"), std::string::npos) << r.out;
}

TEST(Boot, DenormalsAreFlushedOnTheProgramsTask) {
  result r = run(bin(), {"mxcsr"});
  EXPECT_NE(r.out.find("vornboot: mxcsr ftz/daz=0x8040\n"), std::string::npos) << r.out;
}

TEST(Boot, NullArgumentVectorIsRefusedAtOnce) {
  KeepQvpath keep;
  EXPECT_EQ(qvbmain(1, nullptr), QV_RC_FAILED);
}

TEST(Boot, ProgramStatusBecomesTheExitCode) {
  EXPECT_EQ(run(bin(), {"exit", "7"}).status, 7);
  EXPECT_EQ(run(bin(), {"exit", "0"}).status, 0);
}

TEST(Boot, MissingKernelModuleExitsOneNamingThePath) {
  // A copy of the program in a directory with no kernel beside it, and nothing on QVPATH.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vornboot-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(bin(), dir / "vornboot", std::filesystem::copy_options::overwrite_existing);
  result r = run((dir / "vornboot").string(), {}, {"QVPATH", "QVMK", "VORNROOT", "DEF_QVPATH", "QVPATHX8664"});
  EXPECT_EQ(r.status, 1) << r.out;
  std::string want = ":  " + (dir / "core/zorext/qvmk.so").string() + "\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("program main reached"), std::string::npos) << r.out;

  // The same program finds the kernel through -setqvpath, QVMK or QVPATH.
  // The kernel's directory: the first item of QVPATH (the host start-up, run in this process by other tests,
  // appends the program's own places to the list).
  std::string lib = std::getenv("QVPATH");
  lib = lib.substr(0, lib.find(';'));
  EXPECT_EQ(run((dir / "vornboot").string(), {"-setqvpath", lib, "--"}, {"QVPATH"}).status, 0);
  EXPECT_EQ(run((dir / "vornboot").string(), {}, {"QVMK=" + lib, "QVPATH"}).status, 0);
  EXPECT_EQ(run((dir / "vornboot").string(), {}, {"QVPATH=\"" + lib + "\""}).status, 0);
  // The install root's kernel folder is searched too.
  std::filesystem::create_directories(dir / "root/core");
  std::filesystem::create_directory_symlink(lib, dir / "root/core/zorext");
  r = run((dir / "vornboot").string(), {}, {"VORNROOT=" + (dir / "root").string(), "QVPATH"});
  EXPECT_EQ(r.status, 0) << r.out;
  // QVDEBUG asks for the debugging kernel, which is not there.
  r = run((dir / "vornboot").string(), {}, {"QVDEBUG=1", "QVPATH=" + lib});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("/qvmkd.so"), std::string::npos) << r.out;
  std::filesystem::remove_all(dir);
}

TEST(Boot, QvpathIsCompletedFromTheProgramDirectory) {
  KeepQvpath keep;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  struct {
    const char *value;
    std::string expect;
  } cases[] = {
      {"/a;/b", "/a;/b;"},
      {"/a;", "/a;"},
      {"'/q'", "/q;"},
      {"\"/q", "/q;"},
      {"'", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    setenv("QVPATH", c.value, 1);
    qvbpathenv();
    EXPECT_EQ(std::string(std::getenv("QVPATH")), c.expect + self + ";" + self + "/../lib;") << c.value;
  }
}

}  // namespace
