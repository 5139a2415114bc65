// Shared by the host engine tests: where the built module, the test host's driver and the golden files are.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hostenv {

inline std::string bindir() {
  const char *b = std::getenv("VORN_TEST_BIN");
  return b != nullptr ? b : "";
}
inline std::string module() { return bindir() + "/../lib/zorvorn.so"; }
inline std::string driver() { return bindir() + "/../standin/zorhost"; }
inline std::string golden(const std::string &name) {
  const char *s = std::getenv("VORN_SOURCE_DIR");
  return std::string(s != nullptr ? s : "") + "/hostengine/tests/golden/" + name;
}
inline std::vector<std::string> lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace hostenv
