// The tests' way of running a program of the build as a user would: a child process whose standard output
// and error go to a file; the exit code and the output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct rs_result_t {
  int code = -1;
  std::string out;
};

// Runs `prog` with `args` (argv[0] is the program's path), its output into the file `out`; `tz`, when not
// empty, is the child's time zone.
inline rs_result_t rschild(const std::string &prog, const std::vector<std::string> &args, const std::string &out,
                           const std::string &tz = std::string()) {
  std::vector<std::string> all = {prog};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    if (!tz.empty()) setenv("TZ", tz.c_str(), 1);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(o, 2);
    std::vector<char *> argv;
    for (const std::string &a : all) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  rs_result_t r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}
