// The developer entry point and the build's needs, as a new user meets them: `./dev run` builds only the
// supervisor, what it starts, the name server and the example client (never the tests), starts it beside the
// name server, says where it listens, checks it with the example client, stops it and ends with one line that
// says whether the check passed and what to try next; README's "Needs" line and the CI installer name every
// package the build looks for.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string source_dir() {
  const char *src = std::getenv("VORN_SOURCE_DIR");
  return src != nullptr ? src : "";
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs a shell command; its exit status and its output (standard output and error together).
int shell(const std::string &cmd, std::string *out) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A copy of `dev` in a scratch directory whose `cmake` records its words and, when asked to build, leaves a
// supervisor that logs its ports and readiness and ends with $VS_EXIT on SIGTERM, and a name server
// that logs its port and a registration.
class DevRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(source_dir().empty());
    dir = fs::temp_directory_path() / ("devrun_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "fakebin");
    fs::copy_file(fs::path(source_dir()) / "dev", dir / "dev");
    std::ofstream(dir / "fakebin" / "cmake")
        << "#!/bin/sh\n"
           "echo \"$*\" >> \"$DEVLOG\"\n"
           "case \"$*\" in *--build*)\n"
           "  mkdir -p build/bin\n"
           "  for p in vornserv vornpwinit vornrows vornsql vornnsrv; do cp \"$FAKES/$p\" build/bin/$p; chmod +x build/bin/$p; done ;;\n"
           "esac\n";
    fs::create_directories(dir / "fakes");
    std::ofstream(dir / "fakes" / "vornserv")
        << "#!/bin/sh\n"
           "while [ $# -gt 0 ]; do case \"$1\" in -logfile) log=$2; shift ;; esac; shift; done\n"
           "trap 'exit ${VS_EXIT:-1}' TERM\n"
           "printf 'ZOR listen PORT IS  4001\\nOperator port IS  4002\\n' >> \"$log\"\n"
           "printf 'VORNBASE process with pid=1 created for VORN User LOCKING (LOCKING)\\n' >> \"$log\"\n"
           "printf 'All ready for client connection\\n' >> \"$log\"\n"
           "while :; do sleep 0.1; done\n";
    // The password-database maker writes the credentials file it is given; the example client answers the
    // self-check's read with the row count the check looks for.
    std::ofstream(dir / "fakes" / "vornpwinit")
        << "#!/bin/sh\nprintf \"USER='tester'\\nPASSWORD='Secret12'\\n\" > \"$3\"\n";
    std::ofstream(dir / "fakes" / "vornrows") << "#!/bin/sh\ncase \"$3\" in read) echo '3 rows' ;; esac\n";
    std::ofstream(dir / "fakes" / "vornsql") << "#!/bin/sh\nprintf '  _TEMG001\\n         3\\n1 rows (0.001 s)\\n'\n";
    // The name server logs its port and the supervisor's registration on its standard output, and ends with
    // $NS_EXIT on SIGTERM.
    std::ofstream(dir / "fakes" / "vornnsrv")
        << "#!/bin/sh\n"
           "trap 'exit ${NS_EXIT:-1}' TERM\n"
           "printf 'ZOR listen PORT IS  5191\\nLibname DEVDATA successfully added by VORNSERV at node 127.0.0.1\\n'\n"
           "while :; do sleep 0.1; done\n";
    fs::permissions(dir / "fakebin" / "cmake", fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(dir / "dev", fs::perms::owner_all, fs::perm_options::add);
  }
  void TearDown() override { fs::remove_all(dir); }
  int run(int vs_exit, std::string *out, int ns_exit = 1) {
    return shell("cd '" + dir.string() + "' && PATH='" + (dir / "fakebin").string() + "':\"$PATH\" DEVLOG='" +
                     (dir / "log").string() + "' FAKES='" + (dir / "fakes").string() +
                     "' VS_EXIT=" + std::to_string(vs_exit) + " NS_EXIT=" + std::to_string(ns_exit) + " JOBS=2 ./dev run -selftest </dev/null",
                 out);
  }
  fs::path dir;
};

}  // namespace

TEST_F(DevRun, BuildsOnlyTheSupervisorAndItsStandInsAndSaysWhetherItPassed) {
  std::string out;
  ASSERT_EQ(run(1, &out), 0) << out;
  const std::vector<std::string> cmds = lines_of(slurp(dir / "log"));
  int builds = 0;
  for (const std::string &c : cmds) {
    if (c.find("--build") == std::string::npos) continue;
    ++builds;
    // Never the whole tree (every test binary): only the programs it starts and what they load.
    EXPECT_NE(c.find("--target"), std::string::npos) << c;
    EXPECT_NE(c.find("vornserv"), std::string::npos) << c;
    EXPECT_NE(c.find("vornnsrv"), std::string::npos) << c;
    EXPECT_EQ(c.find("nsstand"), std::string::npos) << c;
    EXPECT_EQ(c.find("_tests"), std::string::npos) << c;
  }
  EXPECT_EQ(builds, 1);
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(out.find("listens for clients on 127.0.0.1 port 4001 and for operators on port 4002"), std::string::npos)
      << out;
  EXPECT_EQ(lines.back().rfind("dev run: self-check passed", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("./dev test"), std::string::npos) << lines.back();
}

TEST_F(DevRun, ASupervisorThatDoesNotStopCleanlyFailsTheCheck) {
  std::string out;
  EXPECT_NE(run(3, &out), 0) << out;
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(out.find("ended with status 3 instead of 1"), std::string::npos) << out;
  EXPECT_EQ(lines.back().rfind("dev run: self-check FAILED", 0), 0u) << lines.back();
}

TEST_F(DevRun, ANameServerThatDoesNotStopCleanlyFailsTheCheck) {
  std::string out;
  EXPECT_NE(run(1, &out, 0), 0) << out;
  EXPECT_NE(out.find("the name server ended with status 0 instead of 1"), std::string::npos) << out;
}

// Every package a CMakeLists.txt looks for is named in README's "Needs" paragraph and installed by .ci/run.
TEST(BuildNeeds, ReadmeAndCiNameEveryPackageTheBuildLooksFor) {
  const fs::path src = source_dir();
  ASSERT_FALSE(src.empty());
  // find_package name -> (the words README uses, the Debian package .ci/run installs).
  const std::map<std::string, std::pair<std::string, std::string>> known = {
      {"GTest", {"GoogleTest", "libgtest-dev"}},
      {"benchmark", {"Google Benchmark", "libbenchmark-dev"}},
      {"OpenSSL", {"OpenSSL", "libssl-dev"}},
      {"ZLIB", {"zlib", "zlib1g-dev"}},
      {"FLEX", {"flex", "flex"}},
      {"BISON", {"bison", "bison"}},
  };
  // The "Needs:" paragraph: from the line that starts with it to the next empty line.
  std::string needs;
  bool in = false;
  for (const std::string &l : lines_of(slurp(src / "README.md"))) {
    if (l.rfind("Needs:", 0) == 0) in = true;
    else if (l.empty()) in = false;
    if (in) needs += l + " ";
  }
  ASSERT_FALSE(needs.empty()) << "README.md has no \"Needs:\" line";
  const std::string ci = slurp(src / ".ci" / "run");
  int found = 0;
  // Build trees and the repository's own files are not walked: tests running beside this one make and
  // remove directories there.
  for (auto it = fs::recursive_directory_iterator(src), end = fs::recursive_directory_iterator(); it != end; ++it) {
    const fs::directory_entry &e = *it;
    const std::string rel = fs::relative(e.path(), src).string();
    if (rel.rfind("build", 0) == 0 || rel.rfind(".git", 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (e.path().filename() != "CMakeLists.txt") continue;
    const std::string text = slurp(e.path());
    const std::string call = "find_package(";
    for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
      size_t b = at + call.size(), e = b;
      while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_')) ++e;
      if (e == b) continue;
      const std::string pkg = text.substr(b, e - b);
      if (pkg == "Threads") continue;  // part of the C library
      ++found;
      auto k = known.find(pkg);
      ASSERT_NE(k, known.end()) << rel << " looks for " << pkg << ": name it in README's Needs and in .ci/run";
      EXPECT_NE(needs.find(k->second.first), std::string::npos) << pkg << " missing from: " << needs;
      EXPECT_NE(ci.find(k->second.second), std::string::npos) << k->second.second << " missing from .ci/run";
    }
  }
  EXPECT_GE(found, 4);
  for (const char *tool : {"g++", "CMake"}) EXPECT_NE(needs.find(tool), std::string::npos) << tool;
}
