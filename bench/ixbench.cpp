// B-tree index builds and lookups on a table of 20 million rows (id, k with 1,000 values, g with 100,000
// values, v double, s 20 characters), indexes on g. Builds from rows already in memory, each beside std::sort
// of the same (key, row) entries in the same run: a segmented index (0x50) by IXADD in row order through
// IXFINISH, and a global index (0x120) by that sort and IXADDSRT. Lookups of 1,000 random values of g beside
// the table's own full scan (a cursor read of every row testing g): IXGSETPNT/IXGGETPNT on the global index,
// initseg over every segment of the segmented index. Then a hybrid index (0x240) on g: built by IXADD in row
// order and by the sort and IXADDSRT, each beside std::sort of the same entries in the same run; lookups of
// the same values by IXGSETPNT/IXGGETPNT, and by preeval with preevallist over every segment, beside the
// full scan. Every figure is the median of the runs; the machine's
// load average is printed before and after. The table's pages stay in the page cache throughout (the scan
// and the index reads both read warm files).
//   bench_ixbench [directory] [rows] [runs] [segment size]   (defaults: ., 20000000, 3, 8192)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchtable.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hskeybld.h"
#include "ixfile.h"

namespace {

using benchtable::gval;
using benchtable::make_row;
using benchtable::request;

constexpr int32_t kRowLen = 52;  // id 0, k 8, g 16, v 24, s 32 (20 bytes)
constexpr int32_t kBatch = 8192;
constexpr int64_t kPass = 128 * kBatch;  // rows of one hybrid append pass (about a million)
const int32_t kG[1] = {3};

// A key entry: 8 key bytes and the row in big-endian order, compared as two big-endian words.
struct Entry {
  uint8_t b[16];
};
inline uint64_t be64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
bool entry_less(const Entry &a, const Entry &b) {
  const uint64_t x = be64(a.b), y = be64(b.b);
  return x != y ? x < y : be64(a.b + 8) < be64(b.b + 8);
}

struct Bench {
  da_lib_t *lib = nullptr;
  da_fid_t *fid = nullptr;
  int64_t rows = 0;
  std::vector<uint8_t> data;  // every row, in memory
  da_idxname_t name;

  Bench() {
    name.len = 1;
    name.name[0] = 'g';
  }

  int make_table(int64_t segsize) {
    da_namestr_t v[5];
    dataset::columns(v);
    da_openreq_t r = request("ixb", 1);
    r.dmrows = segsize;
    if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return 1;
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = data.data();
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * kRowLen) != 0) return 1;
    for (int64_t at = 0; at < rows; at += kBatch) {
      el.buf = data.data() + at * kRowLen;
      el.count = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
      el.pos = -1;
      if (DAWRITEV(cb, 1) != 0) return 1;
    }
    DAFREEIOCB(cb);
    if (darclos(fid) != 0) return 1;
    r = request("ixb", 4);
    return daropen(lib, &r, nullptr, &fid) != 0 ? 1 : 0;
  }

  void drop() { dadropidx(fid, "g", 1, 0x60); }

  // The segmented index by IXADD in row order through IXFINISH: seconds, or -1.
  double build_segmented() {
    drop();
    const double t0 = now();
    ix_upd_t *h = nullptr;
    if (ixcreat(fid, &name, 0x50, 1, kG, nullptr, nullptr, kBatch, &h) != 0) return -1;
    for (int64_t at = 0; at < rows; at += kBatch) {
      int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
      if (h->IXADD(h, data.data() + at * kRowLen, at + 1, &n) != 0) return -1;
    }
    ix_stat_t st;
    if (h->IXFINISH(h, rows, &st) != 0) return -1;
    return now() - t0;
  }

  // The entries of every row, built with the index's key builder (unsorted, in row order).
  bool entries(hs_keybld_t *kd, std::vector<Entry> *out) {
    if (kd->reclen != 16) return false;
    out->resize(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
      int64_t idx = 0;
      int miss = 0;
      if (kd->build(kd, data.data() + r * kRowLen, r + 1, (*out)[static_cast<size_t>(r)].b, &idx, &miss) != 0)
        return false;
    }
    return true;
  }

  // The global index by the sort and IXADDSRT: seconds of the sort and of the load, or -1.
  bool build_global(const std::vector<Entry> &unsorted, double *sort, double *load) {
    drop();
    ix_upd_t *h = nullptr;
    if (ixcreat(fid, &name, 0x120, 1, kG, nullptr, nullptr, kBatch, &h) != 0) return false;
    std::vector<Entry> e = unsorted;
    double t0 = now();
    std::sort(e.begin(), e.end(), entry_less);
    *sort = now() - t0;
    t0 = now();
    ix_addsrt_t p{h, 0, nullptr};
    for (int64_t at = 0; at < rows; at += kBatch) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
      if (h->IXADDSRT(&p, e[static_cast<size_t>(at)].b, at + 1, n) != 0) return false;
    }
    ix_stat_t st;
    if (h->IXFINISH(h, rows, &st) != 0) return false;
    *load = now() - t0;
    return true;
  }

  // The hybrid index "h" on g, by IXADD in row order or (with `sorted`) by the sort and IXADDSRT: seconds of
  // the sort (0 for IXADD) and of the load through IXFINISH, or false.
  bool build_hybrid(const std::vector<Entry> *sorted_from, double *sort, double *load) {
    const da_idxname_t h{1, {'h'}};
    dadropidx(fid, "h", 1, 0x260);
    ix_upd_t *u = nullptr;
    if (ixcreat(fid, &h, 0x240, 1, kG, nullptr, nullptr, kBatch, &u) != 0) return false;
    *sort = 0;
    double t0 = now();
    // An append pass holds its keys' rows in memory until it ends: the load ends a pass every kPass rows.
    if (sorted_from == nullptr) {
      for (int64_t at = 0; at < rows; at += kBatch) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
        if (u->IXADD(u, data.data() + at * kRowLen, at + 1, &n) != 0) return false;
        if ((at + kBatch) % kPass == 0 && at + kBatch < rows && u->IXFLUSH(u, 0x8) != 0) return false;
      }
    } else {
      std::vector<Entry> e = *sorted_from;
      t0 = now();
      std::sort(e.begin(), e.end(), entry_less);
      *sort = now() - t0;
      t0 = now();
      ix_addsrt_t p{u, 0, nullptr};
      for (int64_t at = 0; at < rows; at += kBatch) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
        if (u->IXADDSRT(&p, e[static_cast<size_t>(at)].b, at + 1, n) != 0) return false;
        if ((at + kBatch) % kPass == 0 && at + kBatch < rows && u->IXFLUSH(u, 0x8) != 0) return false;
      }
    }
    ix_stat_t st;
    if (u->IXFINISH(u, rows, &st) != 0) return false;
    *load = now() - t0;
    return true;
  }

  // One full scan testing g == value: the rows found.
  int64_t scan(double value) {
    da_iocb_t *cb = nullptr;
    std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * kRowLen) != 0) return -1;
    int64_t found = 0;
    for (;;) {
      const hs_rc_t rc = DAREADV(cb, 1);
      if (rc == DA_RC_ENDTAB) break;
      if (rc != 0) return -1;
      for (int32_t i = 0; i < el.count; ++i) {
        double g;
        std::memcpy(&g, buf.data() + static_cast<size_t>(i) * kRowLen + 16, 8);
        found += g == value;
      }
      if (cb->laststat == DA_RC_ENDTAB) break;
    }
    DAFREEIOCB(cb);
    return found;
  }
};

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/ixbench";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 20000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const int64_t segsize = argc > 4 ? std::atoll(argv[4]) : 8192;
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/lib");
  if (dainit() != 0) return 1;
  Bench b;
  b.rows = rows;
  da_libparm_t lp;
  lp.path = base + "/lib";
  if (daoplib(&lp, &b.lib) != 0) return 1;
  std::printf("%lld rows of %d bytes, segment size %lld, %d runs (medians), %u processors\n",
              static_cast<long long>(rows), kRowLen, static_cast<long long>(segsize), runs,
              std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  b.data.resize(static_cast<size_t>(rows) * kRowLen);
  for (int64_t r = 0; r < rows; ++r) make_row(b.data.data() + r * kRowLen, r + 1);
  if (b.make_table(segsize) != 0) {
    std::fprintf(stderr, "table not made\n");
    return 1;
  }

  // Builds.
  std::vector<double> seg, sortA, globsort, globload;
  std::vector<Entry> unsorted;
  for (int i = 0; i < runs; ++i) {
    const double t = b.build_segmented();
    if (t < 0) {
      std::fprintf(stderr, "segmented build failed\n");
      return 1;
    }
    seg.push_back(t);
    if (unsorted.empty()) {
      da_icbpub_t *pub = nullptr;
      if (daqueryicb(b.fid, "g", 1, &pub) != 0 || !b.entries(pub->keybld, &unsorted)) return 1;
    }
    std::vector<Entry> e = unsorted;
    const double t0 = now();
    std::sort(e.begin(), e.end(), entry_less);
    sortA.push_back(now() - t0);
    double s = 0, l = 0;
    if (!b.build_global(unsorted, &s, &l)) {
      std::fprintf(stderr, "global build failed\n");
      return 1;
    }
    globsort.push_back(s);
    globload.push_back(l);
  }
  const double ms = median(seg), msort = median(sortA), mgs = median(globsort), mgl = median(globload);
  std::printf("std::sort of %lld (key, row) entries        %8.3f s\n", static_cast<long long>(rows), msort);
  std::printf("segmented index 0x50, IXADD + IXFINISH     %8.3f s  = %.2f x the sort (target <= 2)\n", ms, ms / msort);
  std::printf("global index 0x120: sort %.3f s + IXADDSRT + IXFINISH %.3f s = %8.3f s = %.2f x the sort (target <= 2)\n",
              mgs, mgl, mgs + mgl, (mgs + mgl) / mgs);

  // Lookups: the global index is the last one built; the segmented one is built again beside it.
  std::mt19937_64 rnd(2026);
  std::vector<double> values(1000);
  for (double &v : values) v = static_cast<double>(gval(static_cast<int64_t>(rnd() % static_cast<uint64_t>(rows)) + 1));
  da_icbpub_t *pub = nullptr;
  if (daqueryicb(b.fid, "g", 1, &pub) != 0) return 1;
  hs_keybld_t *kd = pub->keybld;
  auto key_of = [&](double v, uint8_t *key) {
    uint8_t row[kRowLen];
    make_row(row, 1);
    std::memcpy(row + 16, &v, 8);
    uint8_t e[16];
    int64_t idx = 0;
    int miss = 0;
    kd->build(kd, row, 1, e, &idx, &miss);
    std::memcpy(key, e, 8);
  };
  std::vector<uint8_t> keys(values.size() * 8);
  for (size_t i = 0; i < values.size(); ++i) key_of(values[i], keys.data() + i * 8);

  std::vector<double> glook, slook, scans;
  std::vector<int64_t> gfound(values.size()), sfound(values.size());
  std::vector<int64_t> rowsbuf(kBatch);
  for (int i = 0; i < runs; ++i) {
    ix_file_t *f = nullptr;
    if (ixopen(b.fid, &b.name, IX_OPEN_GLOBAL, 1, nullptr, &f) != 0) return 1;
    double t0 = now();
    for (size_t v = 0; v < values.size(); ++v) {
      const uint8_t *k = keys.data() + v * 8;
      int64_t n = 0;
      if (f->IXGSETPNT(f, k, 3, 8, k, 5, 8, 0) != 0) return 1;
      for (;;) {
        int32_t c = kBatch;
        if (f->IXGGETPNT(f, nullptr, nullptr, rowsbuf.data(), &c) != 0) return 1;
        if (c == 0) break;
        n += c;
      }
      gfound[v] = n;
    }
    glook.push_back((now() - t0) / static_cast<double>(values.size()));
    ixclose(f);
  }
  // The segmented index again, beside the global one.
  {
    ix_upd_t *h = nullptr;
    if (ixcreat(b.fid, &b.name, 0x50, 1, kG, nullptr, nullptr, kBatch, &h) != 0) {
      // The global component is there: the main one is added to the same index.
      std::fprintf(stderr, "segmented index beside the global one not made\n");
      return 1;
    }
    for (int64_t at = 0; at < rows; at += kBatch) {
      int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
      if (h->IXADD(h, b.data.data() + at * kRowLen, at + 1, &n) != 0) return 1;
    }
    ix_stat_t st;
    if (h->IXFINISH(h, rows, &st) != 0) return 1;
  }
  // Lookups and scans read the table as a reader does: opened for reading (index files read in place).
  if (darclos(b.fid) != 0) return 1;
  {
    da_openreq_t r = request("ixb", 0);
    if (daropen(b.lib, &r, nullptr, &b.fid) != 0) return 1;
  }
  const int64_t segs = (rows + segsize - 1) / segsize;
  for (int i = 0; i < runs; ++i) {
    ix_file_t *f = nullptr;
    if (ixopen(b.fid, &b.name, 0, 1, nullptr, &f) != 0) return 1;
    const double t0 = now();
    for (size_t v = 0; v < values.size(); ++v) {
      int64_t n = 0;
      for (int64_t g = 0; g < segs; ++g) {
        ix_rowset_t *set = nullptr;
        if (ixslnew(&set) != 0) return 1;
        ix_range_t r;
        r.set = set, r.key = keys.data() + v * 8, r.keylen = 8, r.kind = IX_EQ, r.start = g * segsize + 1;
        if (f->initseg(f, &r, 0, 0) != 0) return 1;
        int64_t c = 0;
        if (ixslany(set) && ixslcount(set, &c) != 0) return 1;
        n += c;
        ixslfree(set);
      }
      sfound[v] = n;
    }
    slook.push_back((now() - t0) / static_cast<double>(values.size()));
    ixclose(f);
  }
  glook.clear();
  for (int i = 0; i < runs; ++i) {
    ix_file_t *f = nullptr;
    if (ixopen(b.fid, &b.name, IX_OPEN_GLOBAL, 1, nullptr, &f) != 0) return 1;
    const double t0 = now();
    for (size_t v = 0; v < values.size(); ++v) {
      const uint8_t *k = keys.data() + v * 8;
      int64_t n = 0;
      if (f->IXGSETPNT(f, k, 3, 8, k, 5, 8, 0) != 0) return 1;
      for (;;) {
        int32_t c = kBatch;
        if (f->IXGGETPNT(f, nullptr, nullptr, rowsbuf.data(), &c) != 0) return 1;
        if (c == 0) break;
        n += c;
      }
      if (n != gfound[v]) return 1;
    }
    glook.push_back((now() - t0) / static_cast<double>(values.size()));
    ixclose(f);
  }
  // Full scans of the table testing g (the first values of the lookups), each checked against the indexes.
  for (int i = 0; i < runs; ++i) {
    const double t0 = now();
    const int64_t n = b.scan(values[static_cast<size_t>(i)]);
    scans.push_back(now() - t0);
    if (n != gfound[static_cast<size_t>(i)] || n != sfound[static_cast<size_t>(i)]) {
      std::fprintf(stderr, "value %g: scan %lld, global %lld, segmented %lld rows\n", values[static_cast<size_t>(i)],
                   static_cast<long long>(n), static_cast<long long>(gfound[static_cast<size_t>(i)]),
                   static_cast<long long>(sfound[static_cast<size_t>(i)]));
      return 1;
    }
  }
  const double mscan = median(scans), mg = median(glook), msg = median(slook);
  std::printf("full scan testing g (cursor read of every row)  %10.3f ms per value\n", mscan * 1e3);
  std::printf("global IXGSETPNT/IXGGETPNT lookup             %10.4f ms per value = %.0f x faster (target >= 1000)\n",
              mg * 1e3, mscan / mg);
  std::printf("segmented initseg over %lld segments          %10.4f ms per value = %.0f x faster (target >= 20)\n",
              static_cast<long long>(segs), msg * 1e3, mscan / msg);

  // The hybrid index on g, built both ways beside the sort of the same entries; the table again for update.
  if (darclos(b.fid) != 0) return 1;
  {
    da_openreq_t r = request("ixb", 4);
    if (daropen(b.lib, &r, nullptr, &b.fid) != 0) return 1;
  }
  std::vector<double> hadd, hsortsort, hsortload, hsortA;
  for (int i = 0; i < runs; ++i) {
    std::vector<Entry> e = unsorted;
    const double t0 = now();
    std::sort(e.begin(), e.end(), entry_less);
    hsortA.push_back(now() - t0);
    double s = 0, l = 0;
    if (!b.build_hybrid(nullptr, &s, &l)) {
      std::fprintf(stderr, "hybrid build by IXADD failed\n");
      return 1;
    }
    hadd.push_back(l);
    if (!b.build_hybrid(&unsorted, &s, &l)) {
      std::fprintf(stderr, "hybrid build by IXADDSRT failed\n");
      return 1;
    }
    hsortsort.push_back(s);
    hsortload.push_back(l);
  }
  const double mhs = median(hsortA), mha = median(hadd), mhss = median(hsortsort), mhsl = median(hsortload);
  std::printf("std::sort of %lld (key, row) entries        %8.3f s\n", static_cast<long long>(rows), mhs);
  std::printf("hybrid index 0x240, IXADD (a pass per %lld rows) + IXFINISH %8.3f s = %.2f x the sort\n",
              static_cast<long long>(kPass), mha, mha / mhs);
  std::printf("hybrid index 0x240: sort %.3f s + IXADDSRT (a pass per %lld rows) + IXFINISH %.3f s = %8.3f s = %.2f x "
              "the sort (target <= 2)\n",
              mhss, static_cast<long long>(kPass), mhsl, mhss + mhsl, (mhss + mhsl) / mhss);
  if (darclos(b.fid) != 0) return 1;
  {
    da_openreq_t r = request("ixb", 0);
    if (daropen(b.lib, &r, nullptr, &b.fid) != 0) return 1;
  }
  const da_idxname_t hname{1, {'h'}};
  std::vector<double> hlook, hpre;
  for (int i = 0; i < runs; ++i) {
    ix_file_t *f = nullptr;
    if (ixopen(b.fid, &hname, 0, 1, nullptr, &f) != 0) return 1;
    double t0 = now();
    for (size_t v = 0; v < values.size(); ++v) {
      const uint8_t *k = keys.data() + v * 8;
      int64_t n = 0;
      if (f->IXGSETPNT(f, k, 3, 8, k, 5, 8, 0) != 0) return 1;
      for (;;) {
        int32_t c = kBatch;
        if (f->IXGGETPNT(f, nullptr, nullptr, rowsbuf.data(), &c) != 0) return 1;
        if (c == 0) break;
        n += c;
      }
      if (n != gfound[v]) {
        std::fprintf(stderr, "hybrid lookup of %g: %lld rows, global %lld\n", values[v], static_cast<long long>(n),
                     static_cast<long long>(gfound[v]));
        return 1;
      }
    }
    hlook.push_back((now() - t0) / static_cast<double>(values.size()));
    // One pre-evaluation per value, then every segment's rows from it.
    t0 = now();
    for (size_t v = 0; v < values.size(); ++v) {
      ix_range_t r;
      r.key = keys.data() + v * 8, r.keylen = 8, r.kind = IX_EQ;
      if (f->preeval(f, &r) != 0) return 1;
      int64_t n = 0;
      for (int64_t g = 0; g < segs; ++g) {
        ix_range_t q;
        if (ixslnew(&q.set) != 0) return 1;
        q.start = g * segsize + 1, q.preeval = r.preeval;
        if (f->preevallist(f, &q) != 0) return 1;
        int64_t c = 0;
        if (ixslcount(q.set, &c) != 0) return 1;
        n += c;
        ixslfree(q.set);
      }
      f->preevalcln(f, r.preeval);
      if (n != gfound[v]) {
        std::fprintf(stderr, "hybrid pre-evaluation of %g: %lld rows, global %lld\n", values[v],
                     static_cast<long long>(n), static_cast<long long>(gfound[v]));
        return 1;
      }
    }
    hpre.push_back((now() - t0) / static_cast<double>(values.size()));
    ixclose(f);
  }
  const double mhl = median(hlook), mhp = median(hpre);
  std::printf("hybrid IXGSETPNT/IXGGETPNT lookup             %10.4f ms per value = %.0f x faster (target >= 1000)\n",
              mhl * 1e3, mscan / mhl);
  std::printf("hybrid preeval + preevallist over %lld segments %8.4f ms per value = %.0f x faster (target >= 50)\n",
              static_cast<long long>(segs), mhp * 1e3, mscan / mhp);
  std::printf("load average after: %s\n", loadavg().c_str());
  darclos(b.fid);
  dafrlib(b.lib);
  std::filesystem::remove_all(base);
  return 0;
}
