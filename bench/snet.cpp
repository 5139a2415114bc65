// The network SQL gateway vornsnet against the real supervisor and data server: a million rows of the
// 5-column benchmark table fetched through the gateway with block sizes of 10 and of 1,000 rows (client
// flag 0x800), beside kxqlfetch of the same query in the same run. Every fetch is checked by its row count
// and id sum. Figures are medians of the runs, with the client's processor time per row.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_snet
//   (VORN_BENCH_ROWS rows, default 1000000; VORN_BENCH_RUNS runs, default 3)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../gateway/tests/snetcli.h"
#include "benchsrv.h"

namespace {

using benchsrv::Timed;
using snettest::Bytes;
using snettest::Client;
using snettest::Hello;
using snettest::Reply;

class SnetBench : public benchsrv::Fixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(kxqlinit(), 0);
    benchsrv::Fixture::SetUp();
  }
  void TearDown() override {
    EXPECT_EQ(kxqlterm(), 0);
    benchsrv::Fixture::TearDown();
  }
  static std::string text() { return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' DBQ='dom2'"; }

  // The rows of `query` through kxqlfetch.
  static Timed direct(const char *query) {
    Timed r;
    kxqlcontok_t *t = nullptr;
    const std::string c = text() + " USER='alice' PASSWORD='Alice123'";
    if (kxqlconnect(c.c_str(), &t) != 0) return r;
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    const double a = now(), cpu = cputime();
    if (kxqlperform(t, query, -1, &actions, &s) == 0 && s != nullptr) {
      void *buf = nullptr;
      int32_t len = 0;
      while (kxqlfetch(s, &buf, &len) == 0) benchsrv::fold(r, static_cast<const unsigned char *>(buf));
      kxqlfreestok(s);
    }
    r.secs = now() - a;
    r.cpu = cputime() - cpu;
    kxqldisconnect(t);
    return r;
  }

  // The rows of `query` through the gateway on `port`, `block` rows a reply. The first numeric column is the
  // id; its slot is at 8 + 8 * nnum * k of the data part (aligned layout, the gateway's byte order).
  static Timed gateway(int port, const char *query, int16_t block) {
    Timed r;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return r;
    Client cl(s);
    Hello o;
    Reply rep;
    if (cl.security(o).size() != 4 || cl.xvec(o).size() != 56 || !cl.cinit(o, &rep, 0x800, block)) return r;
    if (!cl.sendall(cl.request(SNET_CONNECT, {cl.connbody(text())})) || !cl.reply(&rep) || rep.status() != 0) return r;
    std::vector<int16_t> vals(16, 0);
    vals[2] = block;
    const std::string q = query;
    const double t0 = now(), cpu = cputime();
    if (!cl.sendall(cl.request(SNET_PREPARE, {Bytes(q.begin(), q.end()), Bytes(128, 0xFF)}, 3, vals)) ||
        !cl.reply(&rep) || rep.status() != 0)
      return r;
    const int nnum = 4, nchar = 1, cw = 20;
    const int64_t numbytes = 8 * int64_t{nnum} * block;
    const int64_t m = ((numbytes + 15) / 8 * 8) + 4;
    const Bytes fetch = cl.request(SNET_FETCH, {}, 3, vals);
    for (bool end = false; !end;) {
      if (!cl.sendall(fetch) || !cl.reply(&rep) || rep.status() != 0 || rep.parts.size() != 3) return r;
      const Bytes &d = rep.parts[2];
      if (static_cast<int64_t>(d.size()) != m + int64_t{nchar + 1 + cw} * block) return r;
      for (int k = 0; k < block; k++) {
        if (d[static_cast<size_t>(m + (nchar + 1) * k)] != 2) {
          end = true;
          break;
        }
        benchsrv::fold(r, d.data() + 8 + 8 * int64_t{nnum} * k);
      }
    }
    r.secs = now() - t0;
    r.cpu = cputime() - cpu;
    Reply d1, d2;
    (void)(cl.sendall(cl.request(SNET_DISCONNECT, {Bytes(128, 0)}, 2)) && cl.reply(&d1) && cl.reply(&d2));
    close(s);
    return r;
  }
};

TEST_F(SnetBench, AMillionRowsThroughTheGatewayBesideTheDirectFetch) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 1000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  header(rows, runs);
  ASSERT_NO_FATAL_FAILURE(benchsrv::maketable(*dir_ + "/d2", rows));
  std::vector<qv_elsenv_t> env = hpstest::quickpauses();
  const std::string path = hpstest::pathenv();
  env.insert(env.end(), {{"PATH", path.c_str()}, {"VORNBINDADDR", "127.0.0.1"}});
  hpstest::Proc g(hpstest::bindir() + "/vornsnet", {"-listenport", "0"}, env);
  const std::string log = g.waitout("VORN SNET - listen PORT IS ", 60);
  const int port = static_cast<int>(hpstest::after(log, "VORN SNET - listen PORT IS "));
  ASSERT_GT(port, 0) << log;
  std::vector<double> ds, dc, g10, g10c, g1k, g1kc;
  for (int i = 0; i < runs; ++i) {
    Timed d = direct("select * from b");
    ASSERT_EQ(d.rows, rows);
    ASSERT_EQ(d.sum, benchsrv::idsum(rows));
    ds.push_back(d.secs);
    dc.push_back(d.cpu);
    Timed a = gateway(port, "select * from b", 10);
    ASSERT_EQ(a.rows, rows);
    ASSERT_EQ(a.sum, benchsrv::idsum(rows));
    g10.push_back(a.secs);
    g10c.push_back(a.cpu);
    Timed b = gateway(port, "select * from b", 1000);
    ASSERT_EQ(b.rows, rows);
    ASSERT_EQ(b.sum, benchsrv::idsum(rows));
    g1k.push_back(b.secs);
    g1kc.push_back(b.cpu);
  }
  line("kxqlfetch (direct)", rows, ds, dc);
  line("vornsnet, 10 rows a reply", rows, g10, g10c);
  line("vornsnet, 1000 rows a reply", rows, g1k, g1kc);
  std::printf("1000 rows a reply: %.2fx the direct fetch\n", median(g1k) / median(ds));
  std::printf("load average after: %s\n", loadavg().c_str());
  kill(static_cast<pid_t>(g.pid()), SIGTERM);
  g.wait(60);
}

}  // namespace
