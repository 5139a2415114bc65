// Group-by inside the WHERE threads through the data server's request methods on the benchmark table (id, k
// with 1,000 values, g with 100,000 values, v double, s 20 characters; 20 million rows over three data
// directories, hybrid indexes on k and g), the merged groups read by a loopback TCP client. In the same run,
// warm cache: the rows of "k = 7" without the index with 8 workers (the WHERE delivery reference), the group-by
// of k (1,000 groups: COUNT, SUM, MIN, MAX of v) with 8 workers, the group-by of g (100,000 groups), and the
// statistics of k (COUNT, SUM, MIN, MAX) of "k < 100" from the rows and by key probing of the index (the two
// answers must be equal).
// Every figure is the median of the runs; the load average is printed before and after.
//   bench_groupby [directory] [rows] [runs]      (defaults: ., 20000000, 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchdlv.h"
#include "benchkit.h"
#include "../hp/tests/hpdomtest.h"
#include "../hp/tests/hpoetest.h"
#include "../hp/tests/hpswtest.h"
#include "hpgetstart.h"
#include "hpgetterm.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpwhplan.h"
#include "hpfryoe.h"
#include "whgs.h"

namespace {

constexpr int64_t kUnit = 8192;
constexpr int64_t kPartRows = 1 << 18;  // rows of one data partition: a whole number of units

using benchdlv::loopback;
using benchdlv::request;
using benchdlv::Run;
using benchdlv::Server;

// One group-by select entry packet: keyword, column, output offset.
std::string selpacket(const char *kw, int32_t col, int32_t off) {
  hpdom::Body b;
  b.fixed(kw, 8).i32(static_cast<uint32_t>(col)).i32(0).i32(static_cast<uint32_t>(off)).i32(8).i32(1).fixed("", 32);
  b.i32(0).i32(0).i32(0);
  hp_methhdr_t h{YOEGRP, static_cast<int32_t>(12 + b.b.size()), {'M', 'E', 'T', 'H'}};
  return std::string(reinterpret_cast<const char *>(&h), 12) + b.b;
}

// The group-by of column `gcol`: the group value, COUNT, SUM, MIN and MAX of v; rows of 40 bytes.
bool groupby(Server &s, int32_t id, int32_t gcol) {
  hpdom::Body b;
  b.i32(static_cast<uint32_t>(id)).i32(5).i32(0).i32(5).i32(40).i32(1).i32(0).i32(0);
  b.i32(4);
  b.b.append(reinterpret_cast<const char *>(&gcol), 4);
  b.i32(0).i32(0);
  std::string packets = selpacket("", gcol, 0) + selpacket("COUNT", 0, 8) + selpacket("SUM", 4, 16) +
                        selpacket("MIN", 4, 24) + selpacket("MAX", 4, 32);
  s.c.send(YOEGRP, b.b);
  hptest::writeall(s.c.c.peer, packets.data(), packets.size());
  if (hpdispatch(s.c.c.gcb) != HP_REQ_DONE) return false;
  hpdom::Reply r = s.c.reply();
  return r.kind() == 91 && r.status() == 0;
}

// The delivery of the group-by set up on open table `id` to the loopback client (result records of `reclen`
// bytes; the first kept in *first when asked for), then the close; timed from the start of the delivery to the
// end-of-data word at the client.
Run delivered(Server &s, int32_t id, int32_t reclen, Run r, std::string *first = nullptr) {
  hp_yoehdl_t *t = hpyoeget(s.c.c.gcb, id, "bench", 0);
  int srv = -1, cli = -1;
  if (!loopback(&srv, &cli)) return r;
  t->datasock = srv;
  const double a = now();
  if (hpgetstart(t, 0, 0) != 0) return r;
  const hpsw::Got g = hpsw::readblocks(cli, reclen, true, -1, first != nullptr);
  r.secs = now() - a;
  ::close(cli);
  r.ok = g.eod && !g.bad && hpgetterm(t) == 0 && (first == nullptr || g.rows.size() == 1);
  r.rows = g.count;
  if (r.ok && first != nullptr) *first = g.rows[0].second;
  if (t->datasock == srv) {
    ::close(srv);
    t->datasock = -1;
  }
  s.close(id);
  return r;
}

// One group-by request: open, group-by, delivery of the merged groups, close.
Run grouped(Server &s, int32_t gcol, int32_t threads) {
  Run r;
  const int32_t id = s.open("B");
  if (id <= 0 || !groupby(s, id, gcol)) return r;
  hp_yoehdl_t *t = hpyoeget(s.c.c.gcb, id, "bench", 0);
  t->wh_threads = threads;
  r.threads = t->wh_threads;
  return delivered(s, id, 40, r);
}

// The statistics of k (COUNT of all rows, SUM, MIN and MAX of k; one row of 32 bytes, into *row) of the rows
// of `where`: with `meta` the index statistics may answer (key probing of the clause's key range), else the
// rows are read.
Run summary(Server &s, const hpsw::Stored &where, bool meta, int32_t threads, std::string *row) {
  Run r;
  const int32_t id = s.open("B");
  if (id <= 0) return r;
  hpdom::Body b;
  b.i32(static_cast<uint32_t>(id)).i32(4).i32(0).i32(4).i32(32).i32(0).i32(0).i32(meta ? 0x20 : 0);
  b.i32(0).i32(0).i32(0);
  const std::string packets =
      selpacket("COUNT", 0, 0) + selpacket("SUM", 2, 8) + selpacket("MIN", 2, 16) + selpacket("MAX", 2, 24);
  s.c.send(YOEGRP, b.b);
  hptest::writeall(s.c.c.peer, packets.data(), packets.size());
  if (hpdispatch(s.c.c.gcb) != HP_REQ_DONE) return r;
  if (hpdom::Reply rep = s.c.reply(); rep.kind() != 91 || rep.status() != 0) return r;
  hp_yoehdl_t *t = hpyoeget(s.c.c.gcb, id, "bench", 0);
  t->wh_threads = threads;
  if (s.wse(id, where.text()) < 0) return r;
  r.state = t->wh_state;
  r.threads = t->wh_threads;
  return delivered(s, id, 32, r, row);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/groupby";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 20000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::filesystem::remove_all(base);
  const std::string dir = base + "/lib", d1 = base + "/d1", d2 = base + "/d2", d3 = base + "/d3";
  for (const std::string &d : {dir, d1, d2, d3}) std::filesystem::create_directories(d);
  const std::string datapath = "('" + d1 + "' '" + d2 + "' '" + d3 + "')";
  Server s;
  datest::init();
  if (whgskeyinit() != 0) return 1;  // the server's start-up makes the group-by thread key
  std::printf("%lld rows of %d bytes over three data directories, unit %lld rows, %d runs (medians), %u processors\n",
              static_cast<long long>(rows), hpsw::kRowLen, static_cast<long long>(kUnit), runs,
              std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  {
    const double a = now();
    da_libparm_t lp;
    lp.path = dir;
    lp.datapath = datapath;
    da_lib_t *lib = nullptr;
    if (daoplib(&lp, &lib) < 0) return 1;
    static const char *names[5] = {"ID", "K", "G", "V", "S"};
    da_namestr_t v[5];
    const uint8_t types[5] = {DA_VT_NUM, DA_VT_NUM, DA_VT_NUM, DA_VT_NUM, DA_VT_CHAR};
    const int32_t pos[5] = {0, 8, 16, 24, 32}, len[5] = {8, 8, 8, 8, 20};
    for (int i = 0; i < 5; ++i) {
      v[i].name = names[i];
      v[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
      v[i].type = types[i];
      v[i].npos = pos[i];
      v[i].nlng = v[i].nlng2 = len[i];
      v[i].nvar0 = i + 1;
    }
    da_openreq_t r = hpsw::request("B", 1);
    r.dmrows = kUnit;
    r.partsize = kPartRows * hpsw::kRowLen;
    da_fid_t *fid = nullptr;
    if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return 1;
    constexpr int32_t kBatch = 8192;
    std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * hpsw::kRowLen);
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = buf.data();
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * hpsw::kRowLen) != 0) return 1;
    const int64_t chunk = 1000000;
    for (int64_t first = 1; first <= rows; first += chunk) {
      const int64_t last = std::min(rows, first + chunk - 1);
      for (int64_t at = first; at <= last; at += kBatch) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, last - at + 1));
        for (int32_t i = 0; i < n; ++i) hpsw::make_row(buf.data() + static_cast<size_t>(i) * hpsw::kRowLen, at + i);
        el.count = n;
        el.pos = -1;
        if (DAWRITEV(cb, 1) != 0) return 1;
      }
      if (hpsw::index_rows(fid, "K", 2, IX_CR_HYBRID, first, last) != 0 ||
          hpsw::index_rows(fid, "G", 3, IX_CR_HYBRID, first, last) != 0) {
        std::fprintf(stderr, "rows %lld to %lld not indexed\n", static_cast<long long>(first), static_cast<long long>(last));
        return 1;
      }
    }
    DAFREEIOCB(cb);
    if (darclos(fid) != 0 || dafrlib(lib) != 0) return 1;
    std::printf("table written and indexed in %.1f s\n\n", now() - a);
  }
  s.c.c.gcb->maxwhthreads = 8;
  hpdom::Assign as;
  as.path = dir;
  as.datapath = datapath;
  s.dom = s.c.assign(as);
  if (s.dom <= 0) return 1;
  const hpsw::Stored k7(WH_CEQ, "K", 2, 8, 7);
  (void)request(s, k7, false, 8);  // warms the table's pages
  const hpsw::Stored k100(WH_CLT, "K", 2, 8, 100);
  std::vector<double> tk7, tk, tg, tpr, tpp;
  Run lk7, lk, lg, lpr, lpp;
  int bad = 0;
  for (int i = 0; i < runs; ++i) {
    lk7 = request(s, k7, false, 8);
    lk = grouped(s, 2, 8);
    lg = grouped(s, 3, 8);
    // The statistics of k < 100 from the rows and by key probing: the same answer, and the probe chosen.
    std::string byrows, probed;
    lpr = summary(s, k100, false, 8, &byrows);
    lpp = summary(s, k100, true, 8, &probed);
    if (byrows != probed || (lpp.state & EVAL5) == 0 || (lpr.state & EVAL5) != 0) lpp.ok = false;
    for (const Run *r : {&lk7, &lk, &lg, &lpr, &lpp}) bad += r->ok ? 0 : 1;
    tk7.push_back(lk7.secs);
    tk.push_back(lk.secs);
    tg.push_back(lg.secs);
    tpr.push_back(lpr.secs);
    tpp.push_back(lpp.secs);
  }
  std::printf("%-40s %10s %8s %10s\n", "request", "rows", "threads", "time (s)");
  std::printf("%-40s %10lld %8d %10.4f\n", "k = 7, no index, 8 workers (rows)", static_cast<long long>(lk7.rows),
              lk7.threads, median(tk7));
  std::printf("%-40s %10lld %8d %10.4f\n", "group by k (1,000 groups), 8 workers", static_cast<long long>(lk.rows),
              lk.threads, median(tk));
  std::printf("%-40s %10lld %8d %10.4f\n", "group by g (100,000 groups), 8 workers", static_cast<long long>(lg.rows),
              lg.threads, median(tg));
  std::printf("%-40s %10lld %8d %10.4f\n", "stats of k where k < 100, rows", static_cast<long long>(lpr.rows),
              lpr.threads, median(tpr));
  std::printf("%-40s %10lld %8d %10.4f\n", "stats of k where k < 100, key probing", static_cast<long long>(lpp.rows),
              lpp.threads, median(tpp));
  const double k7m = median(tk7);
  std::printf("\ngroup by k / k = 7:    %6.2fx  (target: at most 2x)\n", k7m > 0 ? median(tk) / k7m : 0);
  std::printf("group by g / k = 7:    %6.2fx\n", k7m > 0 ? median(tg) / k7m : 0);
  std::printf("load average after: %s\n", loadavg().c_str());
  std::filesystem::remove_all(base);
  if (bad != 0) std::fprintf(stderr, "%d requests failed\n", bad);
  return bad != 0 ? 1 : 0;
}
