// Small helpers every benchmark program shares: a steady clock in seconds, the calling thread's and the
// process's processor time, the machine's load average and the processor time the host took from this machine
// (the figures are only comparable with them), the median of repeated runs and a number from the environment.
#pragma once

#include <time.h>
#include <unistd.h>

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

// Processor seconds every thread of the process has used.
inline double proctime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Processor seconds the host of a virtual machine has taken from all of its processors since it started (the
// steal time of /proc/stat), 0 where it is not counted.
inline double stolen() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  long long v[8] = {};
  f >> cpu;
  for (long long &x : v) f >> x;
  const long tick = sysconf(_SC_CLK_TCK);
  return f && tick > 0 ? static_cast<double>(v[7]) / static_cast<double>(tick) : 0;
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
