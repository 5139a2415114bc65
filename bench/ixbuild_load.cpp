// The parallel loader appending the rows of the 20-million-row benchmark table (id, k with 1,000 values, g with
// 100,000 values, v double, s 20 characters) from memory into a new table, once without indexes and once with
// three indexes (on g, k and id; hybrid indexes 0x240 unless the fifth argument gives other create flags, such
// as 0x120 for global B-trees; their keys built by the loader's workers, merged and appended by IXADDSRT,
// finished with their statistics), in the same run. Reports the seconds of each (plinit through
// plterm), their ratio (target: at most 2.5), the process's processor time during each, and the loader's wait
// counts from plinfo (producer waits for a free buffer, consumer waits for a queued one, most buffers in use).
// Every figure is the median of the runs; the machine's load average is printed before and after, and beside
// each run the processor time the host of a virtual machine took from it meanwhile (a host that caps its
// guests' processor time takes it from a load that runs wide), and the ratio once more over the loads the host
// took (nearly) nothing from. The process runs with the option table a data server has when its configuration
// sets nothing (every option at its default), set before the data layer starts, as the server does: a process
// without an option table takes other sizes (a 40 MB key tree pool instead of 4 MB, 32 segments a key bin
// instead of as many as the index sort size holds). VORN_BENCH_NOOPTIONS=1 runs without one.
//   bench_ixbuild_load [directory] [rows] [runs] [workers] [index flags]   (defaults: ., 20000000, 3, 4, 0x240)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchtable.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hsglobal.h"
#include "hsopt.h"
#include "ixfile.h"
#include "optdef.h"
#include "pllib.h"

namespace {

using benchtable::gval;
using benchtable::make_row;
using benchtable::request;

constexpr int32_t kRowLen = 52;  // id 0, k 8, g 16, v 24, s 32 (20 bytes)
constexpr int32_t kPiece = 8192;  // rows per pladd
constexpr double kQuiet = 0.05;   // seconds of processor time the host took from a load it counts as left alone

struct Result {
  double secs = -1;
  double feed = 0, stop = 0, term = 0;  // the rows handed over; plstop (the merge); plterm (the finish)
  double cpu = 0, steal = 0;            // the process's processor time; what the host took meanwhile
  plstats_t stats;
};

// A new table (dropped first), with or without the three indexes, loaded from `data`.
Result run(da_lib_t *lib, const std::vector<uint8_t> &data, int64_t rows, bool indexes, int32_t workers, uint32_t ixflags) {
  Result out;
  da_namestr_t v[5];
  dataset::columns(v);
  const char *tname = indexes ? "ldi" : "ldn";
  da_openreq_t r = request(tname, 1);
  r.dmrows = 8192;
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return out;
  if (indexes) {
    const char *ixn[3] = {"g", "k", "id"};
    const int32_t col[3] = {3, 2, 1};
    for (int i = 0; i < 3; ++i) {
      da_idxname_t n;
      n.len = static_cast<uint16_t>(std::strlen(ixn[i]));
      std::memcpy(n.name, ixn[i], n.len);
      ix_upd_t *h = nullptr;
      if (ixcreat(fid, &n, ixflags, 1, &col[i], nullptr, nullptr, kPiece, &h) != 0) return out;
      uint8_t lo[16] = {}, hi[16] = {};
      ix_stat_t st;
      st.bt.low = lo;
      st.bt.high = hi;
      if (h->IXFINISH(h, 0, &st) != 0) return out;
    }
  }
  if (darclos(fid) != 0) return out;
  r = request(tname, 2);
  if (daropen(lib, &r, nullptr, &fid) != 0) return out;
  std::atomic<int32_t> stop{0};
  const double c0 = proctime(), s0 = stolen();
  const double t0 = now();
  pl_loader_t *l = nullptr;
  if (plinit(tname, static_cast<int32_t>(std::strlen(tname)), fid, 3, 0, indexes ? workers : 1, &stop, &l) != 0)
    return out;
  hs_rc_t rc = l->ops->start(l);
  for (int64_t at = 0; rc == 0 && at < rows; at += kPiece)
    rc = l->ops->add(l, data.data() + at * kRowLen, static_cast<int32_t>(std::min<int64_t>(kPiece, rows - at)));
  const double tf = now();
  const hs_rc_t st = l->ops->stop(l);
  const double ts = now();
  l->ops->info(l, &out.stats);
  const hs_rc_t tr = l->ops->term(l, rc != 0 || st != 0);
  const double t1 = now();
  out.cpu = proctime() - c0;
  out.steal = stolen() - s0;
  out.feed = tf - t0;
  out.stop = ts - tf;
  out.term = t1 - ts;
  if (rc != 0 || st != 0 || tr != 0 || fid->hdr->rows != rows) {
    std::fprintf(stderr, "load failed: add %d stop %d term %d rows %lld\n", rc, st, tr,
                 static_cast<long long>(fid->hdr->rows));
    darclos(fid);
    return out;
  }
  darclos(fid);
  out.secs = t1 - t0;
  return out;
}

void drop(const std::string &dir) {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("ldi.", 0) == 0 || n.rfind("ldn.", 0) == 0) std::filesystem::remove(e.path(), ec);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = argc > 1 ? argv[1] : ".";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 20000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const int32_t workers = argc > 4 ? std::atoi(argv[4]) : 4;
  const uint32_t ixflags = argc > 5 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0)) : 0x240;
  std::printf("load average before: %s\n", loadavg().c_str());
  std::vector<uint64_t> options(optblksz() / 8 + 1);
  const bool nooptions = std::getenv("VORN_BENCH_NOOPTIONS") != nullptr;
  if (!nooptions) {
    auto *tab = reinterpret_cast<hs_opttab_t *>(options.data());
    if (optlayout(tab) != 0 || optdefi(tab) != 0) return 1;
    hsoptset(tab);
  }
  std::printf("%s\n", nooptions ? "no option table" : "the default option table");
  if (dainit() != 0 || hsgblinit() != 0) return 1;
  const std::string dir = base + "/ixbuild_load.lib";
  std::filesystem::create_directories(dir);
  da_libparm_t lp;
  lp.path = std::filesystem::absolute(dir).string();
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) != 0) return 1;
  std::vector<uint8_t> data(static_cast<size_t>(rows) * kRowLen);
  for (int64_t r = 0; r < rows; ++r) make_row(data.data() + r * kRowLen, r + 1);
  std::vector<double> plain, indexed, plaincpu, indexedcpu;
  // The loads the host took (nearly) no processor time from: the figure of the code, not of the neighbours.
  std::vector<double> plainfree, indexedfree;
  plstats_t sp{}, si{};
  for (int i = 0; i < runs; ++i) {
    drop(lp.path);
    Result a = run(lib, data, rows, false, workers, ixflags);
    drop(lp.path);
    Result b = run(lib, data, rows, true, workers, ixflags);
    if (a.secs < 0 || b.secs < 0) {
      // A failed load leaves no tables behind: they are as large as the machine's free space allows.
      drop(lp.path);
      dafrlib(lib);
      std::filesystem::remove_all(dir);
      return 1;
    }
    plain.push_back(a.secs);
    indexed.push_back(b.secs);
    if (a.steal < kQuiet) plainfree.push_back(a.secs);
    if (b.steal < kQuiet) indexedfree.push_back(b.secs);
    plaincpu.push_back(a.cpu);
    indexedcpu.push_back(b.cpu);
    sp = a.stats;
    si = b.stats;
    std::printf("run %d: no indexes %.3f s, three indexes %.3f s (rows handed over %.3f s, plstop with the merge "
                "%.3f s, plterm with the finish %.3f s); processor time %.2f s and %.2f s, taken by the host %.2f s "
                "and %.2f s\n",
                i + 1, a.secs, b.secs, b.feed, b.stop, b.term, a.cpu, b.cpu, a.steal, b.steal);
  }
  drop(lp.path);
  const double p = median(plain), x = median(indexed);
  std::printf("parallel load of %lld rows: no indexes %8.3f s, three indexes %8.3f s = %.2f x (target <= 2.5)\n",
              static_cast<long long>(rows), p, x, x / p);
  auto waits = [](const char *what, const plstats_t &s) {
    std::printf("plinfo %-12s buffers %d of %d bytes (%d rows), most in use %d, queued %d, producer waits %d, "
                "consumer waits %d\n",
                what, s.nbufs, s.bufbytes, s.rowsperbuf, s.maxinuse, s.queued, s.pwaits, s.cwaits);
  };
  std::printf("processor time of the process: no indexes %.2f s, three indexes %.2f s\n", median(plaincpu),
              median(indexedcpu));
  if (!plainfree.empty() && !indexedfree.empty()) {
    const double pf = median(plainfree), xf = median(indexedfree);
    std::printf("loads the host took under %.2f s of processor time from: no indexes %zu of %d, %.3f s; three "
                "indexes %zu of %d, %.3f s = %.2f x\n",
                kQuiet, plainfree.size(), runs, pf, indexedfree.size(), runs, xf, xf / pf);
  } else {
    std::printf("loads the host took under %.2f s of processor time from: no indexes %zu of %d, three indexes %zu "
                "of %d\n",
                kQuiet, plainfree.size(), runs, indexedfree.size(), runs);
  }
  waits("no indexes:", sp);
  waits("indexes:", si);
  dafrlib(lib);
  std::filesystem::remove_all(dir);
  std::printf("load average after: %s\n", loadavg().c_str());
  return 0;
}
