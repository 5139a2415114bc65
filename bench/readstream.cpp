// Read streams of the engine client from the real supervisor and data server over the wire: a table of the
// benchmark layout (id, k, g, v doubles, s 20 characters) streamed whole with coded blocks and with plain
// blocks, beside an in-process full scan of the same table through table storage and a loopback TCP copy of
// the same bytes (60-byte numbered rows in blocks of the member's block size) in the same run. Figures:
// rows/s, MB/s of row bytes, and the reading thread's processor time per row; every figure is the median of
// the runs, the load average is printed before and after.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bench/bench_readstream
//   (VORN_BENCH_ROWS rows, default 10000000; VORN_BENCH_RUNS runs, default 3)
#include <gtest/gtest.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../eng/tests/realserver.h"
#include "../hp/tests/hpswtest.h"
#include "benchkit.h"
#include "hpcoegtr.h"
#include "hpdememb.h"

namespace {

int64_t envnum(const char *name, int64_t dflt) {
  const char *e = std::getenv(name);
  return e != nullptr ? std::atoll(e) : dflt;
}

double cputime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timed {
  double secs = 0, cpu = 0;
  int64_t rows = 0;
  uint64_t sum = 0;
};

void fold(Timed &r, const unsigned char *p) {
  double id;
  std::memcpy(&id, p, 8);
  r.sum += static_cast<uint64_t>(id);
}

// The table through table storage in this process.
Timed scan(const std::string &dir) {
  Timed r;
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) < 0) return r;
  da_openreq_t rq = hpsw::request("B", 0, "alice   ");
  da_fid_t *fid = nullptr;
  const double a = now(), c = cputime();
  if (daropen(lib, &rq, nullptr, &fid) == 0) {
    constexpr int32_t kBatch = 4096;
    std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * hpsw::kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    da_iocb_t *cb = nullptr;
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) == 0 && DASETBUF(cb, &el, kBatch * hpsw::kRowLen) == 0) {
      for (;;) {
        const hs_rc_t rc = DAREADV(cb, 1);
        if (rc != 0 && rc != DA_RC_ENDTAB) break;
        for (int32_t i = 0; i < el.count; ++i) {
          r.rows++;
          fold(r, buf.data() + static_cast<size_t>(i) * hpsw::kRowLen);
        }
        if (rc == DA_RC_ENDTAB || cb->laststat == DA_RC_ENDTAB || el.count <= 0) break;
      }
      DAFREEIOCB(cb);
    }
    darclos(fid);
  }
  r.secs = now() - a;
  r.cpu = cputime() - c;
  dafrlib(lib);
  return r;
}

// The same bytes as numbered rows over loopback TCP, in blocks of `block` bytes with a length word each.
Timed tcpcopy(int64_t rows, int64_t block) {
  Timed r;
  int srv = -1, cli = -1;
  int port = 0;
  const int l = hptest::listener("127.0.0.1", &port);
  cli = hptest::connect_to(port);
  srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  if (srv < 0 || cli < 0) return r;
  const int64_t per = block / (hpsw::kRowLen + 8);
  std::vector<unsigned char> src(static_cast<size_t>(per * (hpsw::kRowLen + 8)));
  for (int64_t i = 0; i < per; ++i) {
    std::memcpy(src.data() + i * (hpsw::kRowLen + 8), &i, 8);
    hpsw::make_row(src.data() + i * (hpsw::kRowLen + 8) + 8, i + 1);
  }
  std::thread writer([&] {
    for (int64_t at = 0; at < rows; at += per) {
      const int64_t n = std::min(per, rows - at);
      const int32_t word = -static_cast<int32_t>(n * (hpsw::kRowLen + 8));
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
    for (int64_t i = 0; i < -L / (hpsw::kRowLen + 8); ++i) {
      r.rows++;
      fold(r, in.data() + i * (hpsw::kRowLen + 8) + 8);
    }
  }
  r.secs = now() - a;
  r.cpu = cputime() - c;
  writer.join();
  close(srv);
  close(cli);
  return r;
}

class ReadBench : public RealServer {};

TEST_F(ReadBench, StreamOverTheWire) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 10000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  std::printf("%lld rows of %d bytes, %d runs (medians), %u processors\n", static_cast<long long>(rows),
              hpsw::kRowLen, runs, std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  {
    datest::init();
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    const double a = now();
    ASSERT_EQ(hpsw::make_table(lib, "B", rows, 0, 0, false, 1000000, false, "alice   "), 0);
    ASSERT_EQ(dafrlib(lib), 0);
    std::printf("table written in %.1f s\n\n", now() - a);
  }
  struct Way {
    const char *libref, *options;
  } ways[] = {{"CODED", "FASTOPT=YES"}, {"PLAIN", "FASTOPT=YES NETCOMP=NO"}};
  for (const auto &w : ways) {
    hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123' " + std::string(w.options));
    ASSERT_EQ(assign(w.libref, "DOM1", o), 0) << all();
  }
  auto stream = [&](const char *libref, int64_t *block) {
    Timed r;
    xo_openrec_t rec{};
    std::memset(rec.libref, ' ', 8);
    std::memcpy(rec.libref, libref, std::strlen(libref));
    for (hpde_lib_t *l = anchor_->libs; l != nullptr; l = l->next)
      if (std::memcmp(l->libref, rec.libref, 8) == 0) rec.lib = l;
    rec.namelen = 1;
    std::memset(rec.name, ' ', 32);
    rec.name[0] = 'B';
    std::memcpy(rec.type, "DATA    ", 8);
    std::memset(rec.typeattr, ' ', 8);
    rec.flags = XO_OF_INPUT;
    std::vector<void *> slots(8, nullptr);
    rec.hostslots = slots.data();
    hpde_mem_t *m = nullptr;
    if (hpcoeopn(anchor_, &m, &rec, nullptr) != 0) return r;
    *block = m->blksize;
    const double a = now(), c = cputime();
    for (;;) {
      void *row = nullptr;
      if (reinterpret_cast<hpde_rdfn_t>(slots[0])(m, &row) != 0) break;
      r.rows++;
      fold(r, static_cast<const unsigned char *>(row));
    }
    r.secs = now() - a;
    r.cpu = cputime() - c;
    (void)hpcoecls(m, 0);
    return r;
  };
  int64_t block = 0;
  std::vector<double> sc, scc, co, coc, pl, plc, tc, tcc;
  uint64_t want = 0;
  for (int64_t r = 1; r <= rows; ++r) want += static_cast<uint64_t>(r);
  (void)scan(dir);  // warm cache
  for (int i = 0; i < runs; ++i) {
    Timed s = scan(dir), c = stream("CODED", &block), p = stream("PLAIN", &block), t = tcpcopy(rows, block);
    ASSERT_EQ(s.rows, rows);
    ASSERT_EQ(c.rows, rows) << all();
    ASSERT_EQ(p.rows, rows) << all();
    ASSERT_EQ(c.sum, want);
    ASSERT_EQ(p.sum, want);
    sc.push_back(s.secs);
    scc.push_back(s.cpu);
    co.push_back(c.secs);
    coc.push_back(c.cpu);
    pl.push_back(p.secs);
    plc.push_back(p.cpu);
    tc.push_back(t.secs);
    tcc.push_back(t.cpu);
  }
  const double mb = static_cast<double>(rows) * hpsw::kRowLen / 1e6;
  auto line = [&](const char *what, const std::vector<double> &secs, const std::vector<double> &cpu) {
    const double s = median(secs), c = median(cpu);
    std::printf("%-44s %8.3f s %12.0f rows/s %8.0f MB/s %8.1f ns CPU/row\n", what, s, rows / s, mb / s,
                c * 1e9 / static_cast<double>(rows));
  };
  line("in-process full scan", sc, scc);
  line("stream over the wire, coded blocks", co, coc);
  line("stream over the wire, plain blocks", pl, plc);
  line("loopback TCP copy of the same bytes", tc, tcc);
  std::printf("\nblocks of %lld bytes\n", static_cast<long long>(block));
  std::printf("coded stream / TCP copy: %.2fx, plain stream / TCP copy: %.2fx (target 2x or less)\n",
              median(co) / median(tc), median(pl) / median(tc));
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
