// A scratch install root for the tests that load engines: lib/vorneng.so and lib/vorndsv.so are copies of
// the stub engine module, VORNROOT names the root, and the stub's state is reached in the loaded module.
// Engines stay loaded for the life of the process, so the root is made once per test process.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "stubeng.h"
#include "vvgcb.h"
#include "xhlib.h"
#include "xpprint.h"

namespace stubroot {

namespace fs = std::filesystem;

// Makes a root whose lib/ holds the given modules under the given names.
inline std::string make_root(const std::string &tag, const std::vector<std::pair<std::string, std::string>> &mods) {
  fs::path root = fs::temp_directory_path() / ("vorn_engroot_" + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "lib");
  for (const auto &[from, name] : mods) fs::copy_file(from, root / "lib" / name);
  return root.string();
}

// A scratch root removed when the process that made it ends (a child made by fork leaves it to its parent).
struct ScratchRoot {
  std::string path;
  pid_t owner;
  explicit ScratchRoot(std::string p) : path(std::move(p)), owner(::getpid()) {}
  ~ScratchRoot() {
    std::error_code ec;
    if (::getpid() == owner) fs::remove_all(path, ec);
  }
};

// The process's root with both stub engines.
inline const std::string &root() {
  static const ScratchRoot r(make_root("stub", {{VORN_STUBENG, "vorneng.so"}, {VORN_STUBENG, "vorndsv.so"}}));
  return r.path;
}

// The state of a loaded stub engine (name "vorneng" or "vorndsv"), cleared; null when not loaded.
inline stub_state *state(const char *name) {
  std::string path = root() + "/lib/" + name + ".so";
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  auto reset = reinterpret_cast<stub_state *(*)(void)>(dlsym(h, "stub_reset"));
  dlclose(h);  // the loader keeps its own reference
  return reset != nullptr ? reset() : nullptr;
}

inline void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text, static_cast<size_t>(length));
}

// Loads the stub engines under the root and captures message lines.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    setenv("VORNROOT", root().c_str(), 1);
    xh_engent_t *e = nullptr;
    ASSERT_EQ(xhloadeng("VORNENG ", &e), 0);
    ASSERT_EQ(xhloadeng("VORNDSV ", &e), 0);
    eng = state("vorneng");
    dsv = state("vorndsv");
    ASSERT_NE(eng, nullptr);
    ASSERT_NE(dsv, nullptr);
    std::memcpy(eng->data, " 4711/srv", 9);
    eng->datalen = 9;
    xpsetsink(xpcurpcb(), collect, &lines);
  }
  void TearDown() override { xpsetsink(xpcurpcb(), nullptr, nullptr); }
  // The message lines written since the last call, without their carriage control.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto &l : lines) out.push_back(l.empty() ? l : l.substr(1));
    lines.clear();
    return out;
  }
  stub_state *eng = nullptr;
  stub_state *dsv = nullptr;
  std::vector<std::string> lines;
};

}  // namespace stubroot
