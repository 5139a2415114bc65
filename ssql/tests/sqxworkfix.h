// The executor suites' fixture: a statement context over the table layer with the phase vector filled, a
// scratch temporary directory as TMPDIR for the statement's work files (removed after each test), and the
// SQL message lines of the test collected; and the dump files this process holds open.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dapub.h"
#include "sqlctxfix.h"
#include "sqlexec.h"
#include "sqlphase.h"
#include "sqxwpage.h"
#include "winiowrap.h"
#include "xpline.h"

// The descriptors of this process open on a dump file, with their targets.
inline std::vector<std::string> dumpfds() {
  WINcloseidle();  // a work file's descriptor is closed by the file layer's closing thread
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.find("vornxdmp") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

class SqxWorkFix : public SqlCtxFix {
 protected:
  void SetUp() override {
    ASSERT_EQ(dainit(), 0);
    sqlphaseinit();
    SqlCtxFix::SetUp();
    char tmpl[] = "/tmp/vornsqxXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const char *old = getenv("TMPDIR");
    hadtmp_ = old != nullptr;
    if (hadtmp_) oldtmp_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
    xpsinkget(&olds_, &oldu_);
    xpsinkset(collect, &lines);
  }
  void TearDown() override {
    xpsinkset(olds_, oldu_);
    if (ctx->live) {
      sqxmterm(ctx, 0);
      sqlclose(ctx, 0);
    }
    SqlCtxFix::TearDown();
    if (hadtmp_)
      setenv("TMPDIR", oldtmp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::filesystem::remove_all(dir);
  }
  // Whether a message line of the test holds `part`.
  bool saw(const std::string &part) const {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string dir;
  std::vector<std::string> lines;

 private:
  static void collect(void *user, int, const char *text, int32_t len) {
    std::string s(text + (len > 0 ? 1 : 0), static_cast<size_t>(len > 0 ? len - 1 : 0));
    static_cast<std::vector<std::string> *>(user)->push_back(s);
  }
  std::string oldtmp_;
  bool hadtmp_ = false;
  xp_sink_t olds_{};
  void *oldu_ = nullptr;
};
