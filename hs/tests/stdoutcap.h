// Standard output of a test sent to a scratch file for as long as the object lives, so that a test can read
// back the lines its threads wrote; a failed assertion inside the test still gives standard output back.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

class StdoutToFile {
 public:
  StdoutToFile() {
    fd_ = mkstemp(path_);
    if (fd_ < 0) return;
    std::fflush(stdout);
    saved_ = dup(1);
    if (saved_ < 0 || dup2(fd_, 1) < 0) restore();
  }
  ~StdoutToFile() {
    restore();
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_);
    }
  }
  StdoutToFile(const StdoutToFile &) = delete;
  StdoutToFile &operator=(const StdoutToFile &) = delete;

  // False when standard output could not be sent to the file.
  bool ok() const { return fd_ >= 0 && saved_ >= 0; }

  // Standard output back where it was, then every line the file holds (without line ends).
  std::vector<std::string> lines() {
    restore();
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }

  char path_[32] = "/tmp/stdoutcapXXXXXX";
  int fd_ = -1;
  int saved_ = -1;
};
