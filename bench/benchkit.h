// Small helpers every benchmark program shares: a steady clock in seconds, the calling thread's processor
// time, the machine's load average (the figures are only comparable with it), the median of repeated runs
// and a number from the environment.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor seconds the calling thread has used.
inline double cputime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The first line of /proc/loadavg, without its new-line.
inline std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The number in environment variable `name`, else `dflt`.
inline int64_t envnum(const char *name, int64_t dflt) {
  const char *e = std::getenv(name);
  return e != nullptr && *e != '\0' ? std::atoll(e) : dflt;
}
