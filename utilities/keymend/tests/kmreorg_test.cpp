// The reorganisation of hybrid indexes on real tables: after deletes the rebuilt index has no deleted values,
// no garbage and one chunk per list while every value keeps its rows; a unique index is left alone; a write
// failure or a kill during the run leaves the old index usable and no "$$reorgidx".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dafidops.h"
#include "hslocalops.h"
#include "km.h"
#include "kmtest.h"

namespace {

using kmtest::Result;

// 30 % of the rows (r % 10 < 3) hold the values 5000..5039 only they hold; the others r % 331.
double delval(int64_t r) { return r % 10 < 3 ? static_cast<double>(5000 + r % 40) : static_cast<double>(r % 331); }
bool gone(int64_t r) { return r % 10 < 3; }

// The rows of every value of a dump with -obsno: value text -> the lines that give its rows (each segment's
// count and bounds, each row), in dump order.
std::map<std::string, std::vector<std::string>> rowsets(const std::string &dump) {
  std::map<std::string, std::vector<std::string>> m;
  std::vector<std::string> *cur = nullptr;
  size_t at = 0;
  while (at < dump.size()) {
    size_t nl = dump.find('\n', at);
    if (nl == std::string::npos) nl = dump.size();
    const std::string line = dump.substr(at, nl - at);
    at = nl + 1;
    if (line.rfind("Value (", 0) == 0) {
      cur = &m[line];
      cur->clear();
    } else if (const size_t o = line.find("obs# "); o != std::string::npos && cur != nullptr) {
      cur->push_back(line.substr(o));
    } else if (const size_t n = line.find("n_set="); n != std::string::npos && cur != nullptr) {
      cur->push_back(line.substr(n));  // the rows of a segment: a single row of a list shows only here
    }
  }
  // A value without rows (all of them deleted) is no value; its segments in ascending order (a list of
  // several blocks is dumped newest block first).
  std::erase_if(m, [](const auto &e) { return e.second.empty(); });
  for (auto &e : m) std::sort(e.second.begin(), e.second.end());
  return m;
}

// "" when both dumps give every value the same rows, else the first value that differs.
std::string differ(const std::map<std::string, std::vector<std::string>> &a,
                   const std::map<std::string, std::vector<std::string>> &b) {
  if (a.size() != b.size()) return "values " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (const auto &[k, v] : a) {
    const auto it = b.find(k);
    if (it == b.end()) return k + " missing";
    if (it->second != v) return k + " has other rows";
  }
  return "";
}

std::string field(const std::string &out, const std::string &name) {
  const size_t at = out.find("+--" + name);
  if (at == std::string::npos) return "?";
  const size_t eq = out.find("= ", at) + 2;
  return out.substr(eq, out.find_first_of(" \n", eq) - eq);
}

class KmReorg : public kmtest::KmTable {
 protected:
  static constexpr int64_t kRows = 20000;
  // Table t of 20,000 rows in segments of 64, index ix made by four passes (several chunks per list), then
  // the 30 % of rows removed from it.
  void deleted() {
    table(64, kRows, delval);
    for (int64_t p = 0; p < 4; p++) pass("ix", 3, p * 5000 + 1, (p + 1) * 5000, delval);
    remove("ix", kRows, delval, gone);
  }
  std::map<std::string, std::vector<std::string>> dump() {
    const Result r = run({"-_gsdebug", "-dump", "ix", "-dsn", "t", "-obsno"});
    EXPECT_EQ(r.code, 0) << r.out.substr(0, 2000);
    auto m = rowsets(r.out);
    EXPECT_FALSE(m.empty()) << r.out.substr(0, 3000);
    return m;
  }
  bool hastmp() {
    reopen();
    da_icbpub_t *q = nullptr;
    const bool has = DAQUERYICB(fid, "$$reorgidx", 10, &q) == 0 && q != nullptr;
    close();
    return has;
  }
  int64_t writes = 0;  // the writes of the last run in this process
  // Runs the reorganisation in this process on the open table: its status.
  hs_rc_t inproc(int64_t failat = 0) {
    close();
    fid = open("t", 4);
    const da_idxname_t nm = idxname("ix");
    ix_file_t *ix = nullptr;
    EXPECT_EQ(ixopen(fid, &nm, 0, 1, nullptr, &ix), 0);
    da_icbpub_t *icb = nullptr;
    EXPECT_EQ(DAQUERYICB(fid, "ix", 2, &icb), 0);
    testing::internal::CaptureStdout();
    hsfailwrites(failat);
    const hs_rc_t rc = km_reorg(fid, &ix, icb, 1);
    writes = hsfaultcount();
    hsfailwrites(0);
    testing::internal::GetCapturedStdout();
    if (ix != nullptr) {
      EXPECT_EQ(ixclose(ix), 0);
    }
    close();
    return rc;
  }
};

TEST_F(KmReorg, AfterDeletesTheIndexIsCompactAndEveryValueKeepsItsRows) {
  deleted();
  Result r = run({"-stats", "ix", "-dsn", "t"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(field(r.out, "n_vdeleted_values"), "0") << r.out;
  EXPECT_NE(field(r.out, "avg_chunks_per_list"), "1.00") << r.out;
  const std::string values = field(r.out, "n_values_in_index");
  const auto before = dump();
  ASSERT_EQ(before.size(), 331u);

  r = run({"-reorg", "ix", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "\nReorg for Index ix:\nReorg successfully completed\nKeymend completed successfully\n");
  r = run({"-stats", "ix", "-dsn", "t"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(field(r.out, "n_vdeleted_values"), "0") << r.out;
  EXPECT_EQ(field(r.out, "idx_garbage_bytes"), "0") << r.out;
  EXPECT_EQ(field(r.out, "avg_chunks_per_list"), "1.00") << r.out;
  EXPECT_EQ(field(r.out, "n_values_in_index"), values) << r.out;
  EXPECT_EQ(field(r.out, "n_seglist_values"), field(r.out, "n_seglist_chunks")) << r.out;
  EXPECT_EQ(r.out.find("should be reorganized"), std::string::npos) << r.out;
  EXPECT_EQ(differ(dump(), before), "");
  EXPECT_FALSE(hastmp());

  // The reorganised index is read and changed as any: a lookup, then rows appended by a pass.
  r = run({"-_gsdebug", "-count", "ix", "-dsn", "t", "-value", "7"});
  EXPECT_NE(r.out.find("7.000000"), std::string::npos) << r.out;
  reopen();
  fill(fid, 640, delval);
  pass("ix", 3, kRows + 1, kRows + 640, delval);
  const auto after = dump();
  EXPECT_EQ(after.size(), 343u);  // 12 of the removed values come back with the new rows
}

// An index of single-row values only is rebuilt without segment data; -noquiet names every live value, in
// key order.
TEST_F(KmReorg, SingleRowValuesAndTheNoquietLines) {
  auto v = [](int64_t r) { return static_cast<double>(1000 - r); };
  table(16, 50, v);
  pass("ix", 3, 1, 50, v);
  remove("ix", 50, v, [](int64_t r) { return r > 5; });
  const Result r = run({"-_gsdebug", "-reorg", "ix", "-dsn", "t", "-noquiet"});
  EXPECT_EQ(r.code, 0) << r.out;
  std::string want = "\nReorg for Index ix:\n---------------------------------------------------\n";
  for (int k = 995; k <= 999; k++) want += "Processing key: (" + std::to_string(k) + ".000000 )\n";
  want += "Reorg successfully completed\nKeymend completed successfully\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(component("ix", 0x40).size(), 536u + 8u);  // the header and the checkpoint key slot only
  close();
  const Result s = run({"-_gsdebug", "-count", "ix", "-dsn", "t", "-value", "996"});
  EXPECT_NE(s.out.find("996.000000"), std::string::npos) << s.out;
}

TEST_F(KmReorg, AUniqueIndexIsLeftAsItIs) {
  auto v = [](int64_t r) { return static_cast<double>(r); };
  table(64, 300, v);
  const da_idxname_t nm = idxname("u");
  const int32_t cols[1] = {3};
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &nm, 0x241, 1, cols, nullptr, nullptr, kBatch, &h), 0);
  std::vector<uint8_t> all = rows(1, 300, v);
  int32_t k = 300;
  ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 300, &st), 0);
  const std::vector<uint8_t> bytes = component("u", 0x40);
  const Result r = run({"-reorg", "u", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "\nReorg for Index u:\nIndex u is a Unique Index that requires no reorg\nKeymend completed successfully\n");
  EXPECT_EQ(component("u", 0x40), bytes);
}

// An index the table marked for repair (refused by every open) is built again from the table's live rows:
// rows deleted from the table are left out, rows the index never received get their keys, the mark goes.
TEST_F(KmReorg, AnIndexMarkedForRepairIsBuiltAgainFromTheRows) {
  auto v = [](int64_t r) { return static_cast<double>(r % 3); };
  table(64, 3000, v);
  pass("ix", 3, 1, 3000, v);
  close();
  fid = open("t", 4);
  fill(fid, 100, v);  // rows 3001..3100, without keys
  close();
  fid = open("t", 2);
  for (int64_t r = 1; r <= 100; r++) ASSERT_EQ(DADELOBS(fid, r), 0);
  close();
  fid = open("t", 4);
  da_icbpub_t *q = nullptr;
  ASSERT_EQ(DAQUERYICB(fid, "ix", 2, &q), 0);
  da_keystatrec_t ks;
  ks.low = q->low;
  ks.high = q->high;
  ks.statA = 3000;
  ks.statD = hs_rc(0x8000033b);
  ASSERT_EQ(DASETKEYSTAT(fid, "ix", 2, &ks), 0);
  Result r = run({"-stats", "ix", "-dsn", "t"});
  EXPECT_EQ(r.code, 1) << r.out;
  r = run({"-reorg", "ix", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
            "\nReorg for Index ix:\nIndex ix is marked for repair: it is built again from the rows of the table\n"
            "Reorg successfully completed\nKeymend completed successfully\n");
  r = run({"-_gsdebug", "-count", "ix", "-dsn", "t", "-value", "0,1,2"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("DELETED"), std::string::npos) << r.out;
  for (const char *want : {"Value (0.000000 )\n+--n_obs    = 1000\n", "Value (1.000000 )\n+--n_obs    = 1000\n",
                           "Value (2.000000 )\n+--n_obs    = 1000\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  reopen();
  ASSERT_EQ(DAQUERYICB(fid, "ix", 2, &q), 0);
  EXPECT_EQ(q->statD, 0);
  EXPECT_EQ(q->statA, 3100);
  close();
  EXPECT_FALSE(hastmp());
}

// A write that fails anywhere in the run: the run fails or completes, and either way every value keeps its
// rows and no "$$reorgidx" is left.
TEST_F(KmReorg, AFailedWriteLeavesTheOldIndexUsable) {
  deleted();
  const auto before = dump();
  // A run that completes counts the writes; then each of a spread of them fails in turn, up to the writes of
  // the swap (the table's own rename of the index files, its last tenth or so).
  ASSERT_EQ(inproc(int64_t{1} << 40), 0);
  const int64_t total = writes;
  ASSERT_GT(total, 8);
  int failed = 0;
  for (int64_t n = 1; n <= total * 3 / 4; n += std::max<int64_t>(1, total / 16)) {
    const hs_rc_t rc = inproc(n);
    failed += rc != 0;
    EXPECT_EQ(differ(dump(), before), "") << "write " << n << " failed, status " << std::hex << rc;
    EXPECT_FALSE(hastmp()) << n;
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(inproc(), 0);
  EXPECT_EQ(differ(dump(), before), "");
}

// A run killed at a write: the old index stays usable; the next run drops the "$$reorgidx" it left and
// completes.
TEST_F(KmReorg, AKilledRunLeavesTheOldIndexUsable) {
  deleted();
  const auto before = dump();
  for (int64_t n : {3, 12, 40}) {
    close();
    const pid_t pid = fork();
    if (pid == 0) {
      fid = open("t", 4);
      const da_idxname_t nm = idxname("ix");
      ix_file_t *ix = nullptr;
      da_icbpub_t *icb = nullptr;
      if (ixopen(fid, &nm, 0, 1, nullptr, &ix) != 0 || DAQUERYICB(fid, "ix", 2, &icb) != 0) _exit(2);
      hsfaultwrites(n);
      (void)km_reorg(fid, &ix, icb, 1);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(differ(dump(), before), "") << n;
  }
  const Result r = run({"-reorg", "ix", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(hastmp());
  EXPECT_EQ(differ(dump(), before), "");
}

}  // namespace
