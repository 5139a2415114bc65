// The kernel module as a test loads it: qvmk.so found along QVPATH, opened and booted the way the host
// layer's boot code does it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qvkernel.h"

// Opens the module and boots it with `setroot`: *module and *root are set, or the test has a fatal failure
// (the caller's SetUp ends on HasFatalFailure()).
inline void qvtestboot(void **module, qv_kernel_t **root, qv_setroot_fn setroot) {
  const char *dir = std::getenv("QVPATH");
  ASSERT_NE(dir, nullptr);
  *module = dlopen((std::string(dir) + "/qvmk.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(*module, nullptr) << dlerror();
  auto boot = reinterpret_cast<qv_boot6_fn>(dlsym(*module, "qvBoot6"));
  ASSERT_NE(boot, nullptr);
  qv_bootblock_t block{};
  block.module = *module;
  char text[256] = "";
  size_t len = sizeof text;
  *root = boot(0, nullptr, text, &len, &block, setroot, nullptr, nullptr);
  ASSERT_NE(*root, nullptr) << text;
}
