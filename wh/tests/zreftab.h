// Reference tables of the special-function and distribution tests: wh/tests/zref/<name>.txt, lines of
// numbers written by wh/tests/zref/mkref.py from high-precision values, and error measures.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zref {

inline std::vector<std::vector<double>> table(const std::string &name) {
  const char *src = std::getenv("VORN_SOURCE_DIR");
  std::string path = std::string(src ? src : "../../..") + "/wh/tests/zref/" + name + ".txt";
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  if (!in) {
    ADD_FAILURE() << "no reference table " << path;
    return rows;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<double> row;
    std::string w;
    while (words >> w) row.push_back(std::strtod(w.c_str(), nullptr));
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// Relative error of a against the reference b (absolute when b is 0).
inline double rel(double a, double b) {
  if (a == b) return 0.0;
  return b == 0.0 ? std::fabs(a) : std::fabs(a - b) / std::fabs(b);
}

// The largest error seen and where, for the failure message of a sweep.
struct Worst {
  double err = 0.0;
  std::string at;
  void see(double e, const std::string &where) {
    if (!(e <= err)) err = e, at = where;
  }
};

inline std::string args(std::initializer_list<double> v) {
  std::ostringstream o;
  o.precision(17);
  for (double x : v) o << x << ' ';
  return o.str();
}

}  // namespace zref
