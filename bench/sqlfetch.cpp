// A query's rows fetched from the data server's SQL methods over loopback: a raw client connects (method 70),
// prepares SELECT * and SELECT id, k, g, v of table B of the data set (id, k, g, v doubles, s 20 characters),
// describes and fetches it and reads the data path to its end marker, decoding coded blocks and folding every
// row. The SQL server reads B through the engine client from the supervisor's data server, so beside it in
// the same run: that row-access read of the same table (the engine client's read stream over the wire) and a
// loopback TCP copy of the same bytes in blocks of the same rows. Figures: rows/s, MB/s of row bytes and the
// reading thread's processor time per row; every figure is the median of the runs, with the load average.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_sqlfetch
//   (VORN_BENCH_ROWS rows, default 20000000; VORN_BENCH_RUNS runs, default 3)
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "../hp/tests/hpchild.h"
#include "../hp/tests/hptest.h"
#include "benchsrv.h"
#include "hpmeth.h"
#include "hsenc64.h"
#include "hsrle.h"

namespace {

using benchsrv::kRowLen;
using benchsrv::Timed;

std::string be(int32_t v) {
  std::string s(4, '\0');
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(u >> (24 - 8 * i));
  return s;
}
std::string txt(const std::string &t) { return be(static_cast<int32_t>(t.size())) + t; }
int32_t at(const std::string &r, size_t o) { return static_cast<int32_t>(hptest::be32(r, o)); }

// The same bytes over loopback TCP: a writer thread sends blocks of `per` rows of `size` bytes with a length
// word each, as the server's plain blocks go; the calling thread reads them and folds each row's id.
Timed tcpcopy(int64_t rows, int64_t per, int64_t size) {
  Timed r;
  int port = 0;
  const int l = hptest::listener("127.0.0.1", &port);
  const int cli = hptest::connect_to(port);
  const int srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  if (srv < 0 || cli < 0) return r;
  std::vector<unsigned char> src(static_cast<size_t>(per * size));
  std::thread writer([&] {
    std::vector<unsigned char> row(kRowLen);
    for (int64_t at = 0; at < rows; at += per) {
      const int64_t n = std::min(per, rows - at);
      for (int64_t i = 0; i < n; ++i) {
        dataset::make_row(row.data(), at + i + 1);
        std::memcpy(src.data() + i * size, row.data(), static_cast<size_t>(size));
      }
      const int32_t word = -static_cast<int32_t>(n * size);
      hptest::writeall(srv, &word, 4);
      hptest::writeall(srv, src.data(), static_cast<size_t>(-word));
    }
    const int32_t end = 0;
    hptest::writeall(srv, &end, 4);
  });
  std::vector<unsigned char> in(src.size());
  const double a = now(), c = cputime();
  for (;;) {
    int32_t L = 0;
    if (recv(cli, &L, 4, MSG_WAITALL) != 4 || L == 0) break;
    if (recv(cli, in.data(), static_cast<size_t>(-L), MSG_WAITALL) != -L) break;
    for (int64_t i = 0; i < -L / size; ++i) benchsrv::fold(r, in.data() + i * size);
  }
  r.secs = now() - a;
  r.cpu = cputime() - c;
  writer.join();
  close(srv);
  close(cli);
  return r;
}

class SqlFetchBench : public benchsrv::Fixture {
 protected:
  void TearDown() override {
    child_.reset();
    level_.reset();
    benchsrv::Fixture::TearDown();
  }
  bool start() {
    level_ = std::make_unique<hpchild::Level>();
    child_ = std::make_unique<hpchild::Child>(*level_, true);
    long oper = 0, rl = 0;
    if (!child_->handover(&oper, &rl)) return false;
    hpchild::sendpkt(child_->base, hpchild::packet("ALICE   "));
    s_ = child_->clnt;
    return hptest::readn(s_, 60).size() == 60;
  }
  std::string reply() {
    std::string r = hptest::readn(s_, 20);
    if (r.size() == 20 && hptest::le32(r, 4) > 20) r += hptest::readn(s_, static_cast<size_t>(hptest::le32(r, 4) - 20));
    return r;
  }
  std::string ask(int id, const std::string &body) {
    const std::string m = hpchild::meth(id, body);
    hptest::writeall(s_, m.data(), m.size());
    return reply();
  }
  // Method 70 with the body in the protocol body transform: the connection ID, or 0.
  int32_t connect() {
    const std::string text7 =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123'";
    const std::string plain = txt("") + txt("") + txt("") + txt("dom1") + txt("") + txt("") + "        " + txt(text7);
    const size_t enc = static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size())));
    std::string b = plain;
    b.resize(enc + 8);
    if (hsenc64k(b.data(), static_cast<int>(plain.size()), static_cast<int>(enc)) != 0) return 0;
    std::string h(12, '\0');
    const int32_t id = YSQCON, total = static_cast<int32_t>(12 + plain.size());
    std::memcpy(&h[0], &id, 4);
    std::memcpy(&h[4], &total, 4);
    std::memcpy(&h[8], "METH", 4);
    h += b.substr(0, enc);
    hptest::writeall(s_, h.data(), h.size());
    const std::string r = reply();
    return r.size() >= 24 && hptest::le32(r, 12) == 0 ? at(r, 20) : 0;
  }
  // One query prepared, described, fetched and read to its end marker; the rows per block and row length.
  Timed query(int32_t c, const std::string &sql, int64_t *per, int64_t *size) {
    Timed r;
    const std::string p = ask(YSQPRE, be(c) + txt(sql) + be(0) + txt(""));
    EXPECT_EQ(hptest::le32(p, 12), 0) << child_->out();
    const int32_t st = at(p, 20), ncols = at(p, 24);
    if (hptest::le32(ask(YSQDES, be(st)), 12) != 0) return r;
    for (int32_t i = 0; i < ncols; ++i) (void)reply();
    const double a = now(), cp = cputime(), sc = servercpu();
    const std::string f = ask(YSQFET, be(st));
    if (hptest::le32(f, 12) != 0) return r;
    *size = at(f, 24);
    *per = at(f, 28);
    const int d = hptest::connect_to(at(f, 20));
    EXPECT_EQ(hptest::readn(d, 1).size(), 1u);
    const size_t rowlen = static_cast<size_t>(*size);
    std::vector<unsigned char> in(static_cast<size_t>(*per) * rowlen + 8), rows(in.size());
    for (;;) {
      int32_t n = 0;
      if (recv(d, &n, 4, MSG_WAITALL) != 4 || n == 0 || n == static_cast<int32_t>(0x80000000u)) break;
      const int32_t len = n > 0 ? n : -n;
      if (recv(d, in.data(), static_cast<size_t>(len), MSG_WAITALL) != len) break;
      const unsigned char *src = in.data();
      int64_t bytes = -n;
      if (n > 0) {
        bytes = hsrle(1, rows.data(), in.data(), static_cast<int64_t>(rows.size()), n);
        src = rows.data();
      }
      for (int64_t o = 0; o + static_cast<int64_t>(rowlen) <= bytes; o += static_cast<int64_t>(rowlen))
        benchsrv::fold(r, src + o);
    }
    close(d);
    r.secs = now() - a;
    r.cpu = cputime() - cp;
    r.servercpu = servercpu() - sc;
    EXPECT_EQ(hptest::le32(ask(YSQDST, be(st)), 12), 0);
    return r;
  }
  std::unique_ptr<hpchild::Level> level_;
  std::unique_ptr<hpchild::Child> child_;
  int s_ = -1;
};

TEST_F(SqlFetchBench, SelectStarOverLoopback) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  header(rows, runs);
  ASSERT_NO_FATAL_FAILURE(benchsrv::maketable(dir, rows));
  hpde_lib_t *lib = library("CODED", "DOM1", "FASTOPT=YES");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  ASSERT_TRUE(start()) << child_->out();
  const int32_t c = connect();
  ASSERT_GT(c, 0) << child_->out();
  const uint64_t want = benchsrv::idsum(rows);
  int64_t per = 0, size = 0, nper = 0, nsize = 0, rper = 0, rsize = 0;
  std::vector<double> st, stc, sts, nu, nuc, nus, ra, rac, ras, tc, tcc, tn, tnc;
  (void)benchsrv::scan(dir, "B");  // the table into the page cache
  for (int i = 0; i < runs; ++i) {
    const Timed q = query(c, "select * from b", &per, &size), n = query(c, "select id, k, g, v from b", &nper, &nsize),
                s = stream(lib, &rper, &rsize), t = tcpcopy(rows, per, size), u = tcpcopy(rows, nper, nsize);
    for (const Timed *x : {&q, &n, &s, &t, &u}) {
      ASSERT_EQ(x->rows, rows) << child_->out();
      ASSERT_EQ(x->sum, want);
    }
    st.push_back(q.secs);
    stc.push_back(q.cpu);
    sts.push_back(q.servercpu);
    nu.push_back(n.secs);
    nuc.push_back(n.cpu);
    nus.push_back(n.servercpu);
    ra.push_back(s.secs);
    rac.push_back(s.cpu);
    ras.push_back(s.servercpu);
    tc.push_back(t.secs);
    tcc.push_back(t.cpu);
    tn.push_back(u.secs);
    tnc.push_back(u.cpu);
    std::printf("run %d: select * %.3f s, numbers %.3f s, row access %.3f s, TCP %.3f s / %.3f s (load %s)\n", i + 1,
                q.secs, n.secs, s.secs, t.secs, u.secs, loadavg().c_str());
  }
  std::printf("\n");
  line("SQL fetch, select *", rows, st, stc, sts);
  line("SQL fetch, select id, k, g, v", rows, nu, nuc, nus);
  line("row-access read over the wire", rows, ra, rac, ras);
  line("loopback TCP copy, 52-byte rows", rows, tc, tcc);
  line("loopback TCP copy, 32-byte rows", rows, tn, tnc);
  std::printf("\nblocks of %lld rows of %lld bytes (numbers only: %lld of %lld)\n", static_cast<long long>(per),
              static_cast<long long>(size), static_cast<long long>(nper), static_cast<long long>(nsize));
  std::printf("numbers-only fetch / TCP copy: %.2fx (target 2x or less); select * / row-access read: %.2fx "
              "(target 1x or less)\n",
              median(nu) / median(tn), median(st) / median(ra));
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
