// Test support for the cleanup program: a scratch directory removed at the end, small file helpers, and a run
// of bin/vorncleani as a child process with its exit code, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace clntest {

namespace fs = std::filesystem;

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/vorncleani.XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string operator/(const std::string &name) const { return dir + "/" + name; }
};

inline void write(const std::string &path, const std::string &text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Sets a file's modification time (seconds since 1970) without following a link.
inline void settime(const std::string &path, time_t when) {
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs the program with the arguments; the system temporary directory is tmpdir; MSGPATH is removed when
// msgpath is false. The Hadoop environment variables are cleared, then `env` is set.
inline Result run(const std::vector<std::string> &args, const std::string &tmpdir, bool msgpath = true,
                  const std::vector<std::pair<std::string, std::string>> &env = {}) {
  Scratch io;
  const std::string out = io / "out", err = io / "err";
  const char *bin = std::getenv("VORN_TEST_BIN");
  const std::string prog = std::string(bin != nullptr ? bin : "bin") + "/vorncleani";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    if (!msgpath) unsetenv("MSGPATH");
    for (const char *v : {"ZOR_HADOOP_CONFIG_PATH", "ZOR_HADOOP_JAR_PATH", "JREOPTIONS"}) unsetenv(v);
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  Result r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace clntest
