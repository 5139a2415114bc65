// The restore program's full restore of a table with two indexes beside loading the same rows through the
// server's append in the same run: a table of N rows (ID, K with 1,000 values, S 6 characters) with an index
// on K and a unique one on ID in a domain with the BACKUP attribute, backed up once by the backup program;
// each run drops it and restores it with `vornrstr -f` (a child process, as a user runs it: connection,
// CREATE TABLE and the two create index statements through SQL, the rows and keys through table storage,
// the close), then creates a table of the same columns and indexes through SQL and loads the same rows with
// the SQL call interface's block load (the server appends them and keeps both indexes). Each result is
// timed to the answer of a lookup on the unique index (a load the server finishes behind its reply is then
// counted whole) and checked by its row count and a lookup on the other index. Beside them, in the same run,
// the floors of the restore: the program restoring nothing (a table name the file does not hold: connection,
// reading the file and the closing one-second pause) and the restore of the rows with -n (no index), each
// timed to the program's end. Medians of the runs; the load average before and after.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_rsrestore
//   (VORN_BENCH_ROWS rows, default 2000000; VORN_BENCH_RUNS runs, default 3)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../eng/tests/realserver.h"
#include "../hp/tests/hpdomtest.h"
#include "../utilities/vornrstr/tests/rschild.h"
#include "benchkit.h"
#include "dasample.h"
#include "kxql.h"

namespace {

constexpr int32_t kRowLen = 22;

void makerow(char *r, int64_t i) {
  const double id = static_cast<double>(i), k = static_cast<double>(i % 1000);
  std::memcpy(r, &id, 8);
  std::memcpy(r + 8, &k, 8);
  char t[16];
  std::snprintf(t, sizeof t, "%06lld", static_cast<long long>(i % 1000000));
  std::memcpy(r + 16, t, 6);
}

class RestoreBench : public RealServer {
 protected:
  static std::string said() {
    char *m = nullptr;
    const int32_t n = kxqlgmsg(&m);
    return n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
  }
  static kxqlcontok_t *connect(const char *domain) {
    kxqlcontok_t *t = nullptr;
    const std::string c = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                          "' USER='opadm' PASSWORD='Opadm123' DBQ='" + domain + "'";
    EXPECT_EQ(kxqlconnect(c.c_str(), &t), 0) << said();
    return t;
  }
  static std::string sql(kxqlcontok_t *t, const std::vector<std::string> &stmts) {
    for (const std::string &s : stmts) {
      int32_t actions = 0;
      kxqlstmttok_t *st = nullptr;
      if (kxqlperform(t, s.c_str(), -1, &actions, &st) < 0) return s + ": " + said();
      if (st != nullptr) (void)kxqlfreestok(st);
    }
    return "";
  }
  static double number(kxqlcontok_t *t, const std::string &q) {
    int32_t actions = 0;
    kxqlstmttok_t *st = nullptr;
    double v = -1;
    if (kxqlperform(t, q.c_str(), -1, &actions, &st) < 0 || st == nullptr) return -1;
    void *row = nullptr;
    int32_t len = 0;
    if (kxqlfetch(st, &row, &len) == 0 && row != nullptr && len >= 8) std::memcpy(&v, row, 8);
    (void)kxqlfreestok(st);
    return v;
  }
  // Runs a program of the build on DOM2 as a child process: its exit code (output into `out`).
  static int run(const std::string &prog, std::vector<std::string> args, const std::string &out) {
    std::vector<std::string> all = {"-d", "DOM2", "-h", "127.0.0.1", "-s", std::to_string(nsport()),
                                    "-u", "opadm", "-p", "Opadm123", "-q"};
    all.insert(all.end(), args.begin(), args.end());
    return rschild(hpstest::bindir() + "/" + prog, all, out).code;
  }
};

TEST_F(RestoreBench, FullRestoreBesideServerAppend) {
  ASSERT_NE(vs_, nullptr);
  const int64_t rows = envnum("VORN_BENCH_ROWS", 2000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  std::printf("%lld rows of %d bytes (and 17 of backup columns), 2 indexes, %d runs (medians), %ld processors\n",
              static_cast<long long>(rows), kRowLen, runs, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("load average before: %s\n", loadavg().c_str());
  ns_->backup("DOM2");
  std::vector<char> data(static_cast<size_t>(rows) * kRowLen);
  for (int64_t i = 0; i < rows; ++i) makerow(data.data() + i * kRowLen, i);
  {
    // The source rows as a plain table of the domain; the table backed up is made from it through SQL.
    std::vector<da_namestr_t> cols(3);
    dasample::column(cols[0], "ID", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "K", DA_VT_NUM, 8, 8, 2);
    dasample::column(cols[2], "S", DA_VT_CHAR, 16, 6, 3);
    std::vector<std::string> src;
    src.reserve(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) src.emplace_back(data.data() + i * kRowLen, kRowLen);
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "SRC", cols, src, "opadm"));
  }
  ASSERT_EQ(kxqlinit(), 0);
  kxqlcontok_t *t = connect("dom2"), *u = connect("dom1");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(u, nullptr);
  const std::vector<std::string> make = {"create table %s (id num, k num, s char(6))", "create index k on %s (k)",
                                         "create unique index id on %s (id)"};
  auto made = [&](const char *name) {
    std::vector<std::string> v;
    for (const std::string &m : make) {
      char s[128];
      std::snprintf(s, sizeof s, m.c_str(), name);
      v.push_back(s);
    }
    return v;
  };
  // The table backed up, with its two indexes.
  ASSERT_EQ(sql(t, {"create table rt as select * from src", "drop table src", "create index k on rt (k)",
                    "create unique index id on rt (id)"}),
            "");
  ASSERT_EQ(number(t, "select count(*) from rt"), static_cast<double>(rows));
  const std::string bk = *dir_ + "/bk";
  std::filesystem::create_directories(bk);
  ASSERT_EQ(run("vornbkup", {"-f", bk + "/b", "RT"}, bk + "/b.out"), 0);
  std::string file;
  for (const auto &e : std::filesystem::directory_iterator(bk))
    if (e.path().filename().string().find("_BK_") != std::string::npos) file = e.path().string();
  ASSERT_FALSE(file.empty());

  std::vector<double> rs, ld, pause, bare;
  for (int i = 0; i < runs; ++i) {
    double b = now();
    ASSERT_EQ(run("vornrstr", {"-f", file, "NOSUCH"}, bk + "/p.out"), 1);
    pause.push_back(now() - b);
    ASSERT_EQ(sql(t, {"drop table rt"}), "");
    b = now();
    ASSERT_EQ(run("vornrstr", {"-n", "-f", file, "RT"}, bk + "/n.out"), 0);
    bare.push_back(now() - b);
    ASSERT_EQ(number(t, "select count(*) from rt"), static_cast<double>(rows));

    ASSERT_EQ(sql(t, {"drop table rt"}), "");
    double a = now();
    ASSERT_EQ(run("vornrstr", {"-f", file, "RT"}, bk + "/r.out"), 0);
    ASSERT_EQ(number(t, "select count(*) from rt where id = 12345"), 1.0);
    rs.push_back(now() - a);
    ASSERT_EQ(number(t, "select count(*) from rt"), static_cast<double>(rows));
    ASSERT_EQ(number(t, "select count(*) from rt where k = 7"), static_cast<double>(rows / 1000));

    // The server's append refuses block loads into a domain with the BACKUP attribute: the same rows go to
    // a table of the same columns and indexes in a domain without it.
    a = now();
    ASSERT_EQ(sql(u, made("ld")), "");
    ASSERT_EQ(kxqlblockload(u, "blockload table ld", -1, data.data(), static_cast<int32_t>(data.size())), 0)
        << said();
    ASSERT_EQ(number(u, "select count(*) from ld where id = 12345"), 1.0);
    ld.push_back(now() - a);
    ASSERT_EQ(number(u, "select count(*) from ld"), static_cast<double>(rows));
    ASSERT_EQ(number(u, "select count(*) from ld where k = 7"), static_cast<double>(rows / 1000));
    ASSERT_EQ(sql(u, {"drop table ld"}), "");
    std::printf("run %d: restore %.3f s; nothing restored %.3f s; rows only (-n) %.3f s; server append %.3f s "
                "(load %s)\n",
                i + 1, rs.back(), pause.back(), bare.back(), ld.back(), loadavg().c_str());
  }
  std::printf("\nfull restore (vornrstr -f, two indexes)   %7.3f s %10.0f rows/s\n", median(rs),
              static_cast<double>(rows) / median(rs));
  std::printf("nothing restored (start, file, pause)     %7.3f s\n", median(pause));
  std::printf("rows only (vornrstr -n -f, no index)      %7.3f s %10.0f rows/s\n", median(bare),
              static_cast<double>(rows) / median(bare));
  std::printf("server append (block load, two indexes)   %7.3f s %10.0f rows/s\n", median(ld),
              static_cast<double>(rows) / median(ld));
  std::printf("restore / append: %.2fx (target 1.5x or less)\n", median(rs) / median(ld));
  std::printf("restore less the nothing-restored floor / append: %.2fx\n", (median(rs) - median(pause)) / median(ld));
  std::printf("load average after: %s\n", loadavg().c_str());
  (void)kxqldisconnect(t);
  (void)kxqldisconnect(u);
  EXPECT_EQ(kxqlterm(), 0);
}

}  // namespace
