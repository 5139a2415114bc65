// Helpers of the index utility's tests: tables with hybrid indexes made through table and index storage in
// a scratch library, and the program run as a child process as a user would, its output and exit status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../hp/tests/hpstest.h"
#include "../../../ix/tests/ixupd_test.h"
#include "dariom.h"
#include "ixfile.h"

namespace kmtest {

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs bin/keymend with `args`, the message files found; the banner lines are cut from the output.
inline Result keymend(const std::vector<std::string> &args, const std::string &scratch) {
  const std::string prog = hpstest::bindir() + "/keymend";
  const std::string o = scratch + "/km.out", e = scratch + "/km.err";
  const std::string msg = hpstest::bindir() + "/../msg";
  const pid_t pid = fork();
  if (pid == 0) {
    const int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fo, 1);
    dup2(fe, 2);
    setenv("MSGPATH", msg.c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(prog.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(o);
  r.err = slurp(e);
  const size_t hw = r.out.find("Hardware information:");
  if (hw != std::string::npos) r.out = r.out.substr(r.out.find('\n', hw) + 1);
  return r;
}

// A table "t" of rows whose AMOUNT is chosen per row, with hybrid indexes made by append passes.
class KmTable : public ixupdtest::IxTable {
 protected:
  using Val = std::function<double(int64_t)>;
  static constexpr int32_t kBatch = 1024;

  void TearDown() override {
    close();
    IxTable::TearDown();
  }
  void close() {
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    fid = nullptr;
  }
  void reopen() {
    if (fid == nullptr) fid = open("t", 2);
  }
  // Makes table t of n rows with segment size S.
  void table(int64_t S, int64_t n, const Val &v) {
    fid = create("t", S);
    ASSERT_NE(fid, nullptr);
    fill(fid, n, v);
  }
  // An index of column `col` (2 CODE, 3 AMOUNT) over rows first..last by one pass (created by the first).
  void pass(const char *name, int32_t col, int64_t first, int64_t last, const Val &v) {
    reopen();
    const da_idxname_t nm = idxname(name);
    da_icbpub_t *pub = nullptr;
    ix_upd_t *h = nullptr;
    const int32_t cols[1] = {col};
    if (daqueryicb(fid, name, static_cast<int>(std::strlen(name)), &pub) != 0) {
      ASSERT_EQ(ixcreat(fid, &nm, 0x240, 1, cols, nullptr, nullptr, kBatch, &h), 0);
    } else {
      ASSERT_EQ(ixappnd(fid, &nm, 0, nullptr, kBatch, &h), 0);
    }
    std::vector<uint8_t> all = rows(first, last - first + 1, v);
    for (int64_t at = first; at <= last; at += kBatch) {
      int32_t k = static_cast<int32_t>(std::min<int64_t>(kBatch, last - at + 1));
      ASSERT_EQ(h->IXADD(h, all.data() + (at - first) * ixupdtest::kRowLen, at, &k), 0);
    }
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, last, &st), 0);
  }
  // Deletes from index `name` the rows r for which gone(r) holds.
  void remove(const char *name, int64_t n, const Val &v, const std::function<bool(int64_t)> &gone) {
    reopen();
    const da_idxname_t nm = idxname(name);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixappnd(fid, &nm, 0, nullptr, kBatch, &h), 0);
    uint8_t o[ixupdtest::kRowLen];
    for (int64_t r = 1; r <= n; ++r) {
      if (!gone(r)) continue;
      ixupdtest::make_row(o, r, v(r));
      ASSERT_EQ(h->IXDELETE(h, o, r), 0) << r;
    }
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
  }
  // The bytes of a component of index `name` (0x40 the segment lists, DA_IXO_HYB the key tree), and the
  // component rewritten with new bytes.
  std::vector<uint8_t> component(const char *name, uint32_t comp) {
    reopen();
    da_ixh_t *h = nullptr;
    EXPECT_EQ(daopidx(fid, name, static_cast<int>(std::strlen(name)), DA_IXO_DIRECT | comp, &h), 0);
    if (h == nullptr) return {};
    std::vector<uint8_t> b(static_cast<size_t>(daixhsize(h)));
    EXPECT_EQ(ixfread(h, b.data(), static_cast<int32_t>(b.size()), 0), static_cast<int32_t>(b.size()));
    EXPECT_EQ(daclidx(h, 0), 0);
    return b;
  }
  void rewrite(const char *name, uint32_t comp, const std::vector<uint8_t> &bytes) {
    reopen();
    da_ixh_t *h = nullptr;
    ASSERT_EQ(daopidx(fid, name, static_cast<int>(std::strlen(name)), DA_IXO_DIRECT | comp, &h), 0);
    ASSERT_EQ(ixfwrite(h, bytes.data(), static_cast<int32_t>(bytes.size()), 0), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(h->ops.setsize(h, static_cast<int64_t>(bytes.size())), 0);
    ASSERT_EQ(daclidx(h, 0), 0);
  }
  // Runs the program on this library (the table closed first, so that the child reads what was written):
  // "@lib" in the arguments is the library's path, and without one "-libpath <path>" is added at the end.
  Result run(std::vector<std::string> args) {
    close();
    bool given = false;
    for (std::string &a : args) {
      if (a == "@lib") {
        a = dir;
        given = true;
      }
    }
    if (!given) {
      args.push_back("-libpath");
      args.push_back(dir);
    }
    return keymend(args, tmp.path);
  }
  da_fid_t *fid = nullptr;
};

}  // namespace kmtest
