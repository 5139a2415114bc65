// COPY TABLE and LOAD TABLE against the real supervisor and data server: a table of the data set (id, k, g, v
// doubles, s 20 characters; 52-byte rows) copied unordered (the parallel loader), copied ORDER BY g (the
// parallel sort and its writers) and loaded from "select *", beside a plain read/write copy of the table's
// files in 1 MiB blocks and the parallel sort of the same keys alone, in the same run. Every copy is checked
// (row count and id sum of the target). Figures: the median of the runs, the load average with each run.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_sqlcopy
//   (VORN_BENCH_ROWS rows, default 20000000; VORN_BENCH_RUNS runs, default 3)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../hp/tests/sqlsemparts.h"
#include "benchsrv.h"
#include "pllib.h"
#include "sqlsvc.h"
#include "sqpsort.h"
#include "vnlib.h"
#include "vnlocal.h"

namespace {

using CopyBench = benchsrv::Fixture;

// The files of table B copied into `to` in 1 MiB reads and writes: the seconds.
double filecopy(const std::string &from, const std::string &to) {
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to);
  std::vector<char> buf(1 << 20);
  const double a = now();
  for (const auto &e : std::filesystem::directory_iterator(from)) {
    const std::string f = e.path().filename().string();
    if (f.rfind("b.", 0) != 0 || !e.is_regular_file()) continue;
    const int in = ::open(e.path().c_str(), O_RDONLY);
    const int out = ::open((to + "/" + f).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0 && out >= 0) {
      ssize_t n;
      while ((n = ::read(in, buf.data(), buf.size())) > 0)
        if (::write(out, buf.data(), static_cast<size_t>(n)) != n) break;
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
  const double s = now() - a;
  std::filesystem::remove_all(to);
  return s;
}

// The parallel sort of table B by g alone, every batch delivered to nothing: the seconds.
double sortonly(const std::string &dir) {
  void *l = nullptr;
  if (vnassign(dir.c_str(), &l) != 0) return -1;
  vn_mem_t *m = nullptr;
  if (vornopenenc(static_cast<da_lib_t *>(l), "B", 1, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m) != 0) return -1;
  const int32_t key = 3;
  std::atomic<int32_t> stop{0};
  const double a = now();
  const hs_rc_t rc = sqpsortvec()->sort(
      m->fid, &stop, 1, 0, 1, &key, [](void *, const uint8_t *, int32_t, int64_t) -> hs_rc_t { return 0; }, nullptr);
  const double s = now() - a;
  (void)vornclose(m);
  return rc == 0 ? s : -1;
}

TEST_F(CopyBench, CopyAndLoad) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1", out = *dir_ + "/d4";
  header(rows, runs);
  // The loader and the sort the statements reach come with the loader's object, kept in by this reference.
  static void *volatile keep = reinterpret_cast<void *>(&plinit);
  (void)keep;
  ASSERT_NE(sqpldvec()->init, nullptr);
  ASSERT_NE(sqpsortvec()->sort, nullptr);
  ASSERT_NO_FATAL_FAILURE(benchsrv::maketable(dir, rows));
  const std::string login = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123'";
  std::string d1 = "dom1", d4 = "dom4";
  ASSERT_EQ(xhlassign("SRC     ", "VORNENG ", d1.data(), 4, 0, login.c_str()), 0) << all() << pendingtext();
  ASSERT_EQ(xhlassign("DST     ", "VORNENG ", d4.data(), 4, 0, login.c_str()), 0) << all() << pendingtext();
  SemParts sem;
  sem.start();
  hp_sqlsess_t sess{};
  sess.encnum = -1;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  sess.mem->opts = sem.ctx->opts;
  sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
  sess.mem->optsaved = 1;
  auto exec = [&](const std::string &t) { return sqlexectxt2(&sess, t.data(), static_cast<int64_t>(t.size())); };
  const uint64_t want = benchsrv::idsum(rows);
  auto check = [&](const char *name) {
    const benchsrv::Timed t = benchsrv::scan(out, name);
    EXPECT_EQ(t.rows, rows) << name;
    EXPECT_EQ(t.sum, want) << name;
    benchsrv::droptable(out, name);
  };
  (void)benchsrv::scan(dir, "B");  // the table into the page cache
  std::vector<double> fc, so, cu, cs, ld;
  for (int i = 0; i < runs; ++i) {
    const double f = filecopy(dir, *dir_ + "/plain"), s = sortonly(dir);
    double a = now();
    ASSERT_EQ(exec("copy table dst.c from src.b;"), 0) << all();
    const double u = now() - a;
    check("C");
    a = now();
    ASSERT_EQ(exec("copy table dst.o from src.b order by g;"), 0) << all();
    const double o = now() - a;
    check("O");
    a = now();
    ASSERT_EQ(exec("load table dst.l as select * from src.b;"), 0) << all();
    const double l = now() - a;
    check("L");
    fc.push_back(f);
    so.push_back(s);
    cu.push_back(u);
    cs.push_back(o);
    ld.push_back(l);
    std::printf("run %d: files %.3f s, sort %.3f s, COPY %.3f s, COPY ORDER BY g %.3f s, LOAD %.3f s (load %s)\n",
                i + 1, f, s, u, o, l, loadavg().c_str());
  }
  const std::vector<double> none;
  std::printf("\n");
  line("plain copy of the files, 1 MiB blocks", rows, fc, none);
  line("parallel sort of the keys g", rows, so, none);
  line("COPY TABLE", rows, cu, none);
  line("COPY TABLE ORDER BY g", rows, cs, none);
  line("LOAD TABLE AS select *", rows, ld, none);
  std::printf("\nCOPY / file copy: %.2fx (target 1.5x or less)\n", median(cu) / median(fc));
  std::printf("COPY ORDER BY / (file copy + sort): %.2fx (target 2x or less)\n",
              median(cs) / (median(fc) + median(so)));
  std::printf("LOAD / COPY: %.2fx (target 3x or less)\n", median(ld) / median(cu));
  std::printf("load average after: %s\n", loadavg().c_str());
  (void)sqlsessend(&sess);
  sem.stop();
  EXPECT_EQ(xhldasgn("SRC     "), 0);
  EXPECT_EQ(xhldasgn("DST     "), 0);
}

}  // namespace
