// The index storage's own files, read back damaged: a table of 1,000 rows (segments of 128 rows, some rows
// deleted) kept in real files with a B-tree index "bx" (a segmented and a global component) and a hybrid
// index "hx" (its list component and its key tree), all on AMOUNT with repeated, unique and missing values,
// built with 512-byte tree pages over 600 rows, then appended to and given a delete pass. The fuzzer's bytes replace one component
// file (or patch its valid bytes), the index is opened read-only through ixopen, and every read operation of
// the handle runs: counts, per-segment evaluation and the two-bound evaluation for each comparison, key ranges
// in row batches forwards and backwards, plans, pre-evaluation, row-id sets per key value and per group,
// group summaries, range counts, value lists, missing rows, key statistics, the translation table and a
// resynchronisation; each row-id set is read through its cursor and counted. Everything must answer rows or
// a status: a crash, a hang, a leak or a read or write out of bounds is a fault. The valid bytes are put back
// after each input.
//
// Input: byte 0 chooses the file and the reading (bits 0-1: the segmented tree, the global tree, the hybrid
// list component, the hybrid key tree; bit 2: patch the valid bytes instead of replacing them; bit 3: two
// workers; bit 4: a hybrid index opened for counting and scanning only; bits 5-6: the row batch 1, 7, 64 or
// 8192). Replacing, the rest is the file. Patching, the rest is records: a 3-byte little-endian offset (taken
// modulo the valid length + 64) and a length byte n, then n bytes written there; n = 0 cuts or extends the
// file to the offset instead.
//
// With IXFILE_SEEDS=<dir> in the environment the target writes the valid files of each kind as seeds into
// <dir> and exits, e.g.
//   IXFILE_SEEDS=seeds build-fuzz/bin/fuzz_ixfile; build-fuzz/bin/fuzz_ixfile -close_fd_mask=1 corpus seeds
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "fuzz_util.h"
#include "hskeybld.h"
#include "hsmem.h"
#include "hsopt.h"
#include "ixfile.h"
#include "optdef.h"

namespace {

constexpr int64_t kRows = 1000, kSeg = 128;
constexpr int32_t kRowLen = 20;
constexpr int kFiles = 4;

double missing() {
  const uint64_t u = 0xFFFFD10000000000ull;
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// AMOUNT of a row: missing every 10th row, one value over a run of rows (run-length segments), 40 values
// repeated over the table (row lists and bitmaps), else a value of its own (single rows).
double amount(int64_t r) {
  if (r % 10 == 0) return missing();
  if (r >= 300 && r < 520) return 7.0;
  if (r % 3 == 1) return static_cast<double>((r * 7919) % 40);
  return 10000.0 + static_cast<double>(r);
}

void make_row(uint8_t *p, int64_t r) {
  const double id = static_cast<double>(r), a = amount(r);
  std::memcpy(p, &id, 8);
  const auto k = static_cast<int>(r % 1000);
  const char code[4] = {'C', static_cast<char>('0' + k / 100), static_cast<char>('0' + k / 10 % 10),
                        static_cast<char>('0' + k % 10)};
  std::memcpy(p + 8, code, 4);
  std::memcpy(p + 12, &a, 8);
}

std::vector<uint8_t> rows(int64_t first, int64_t n) {
  std::vector<uint8_t> b(static_cast<size_t>(n) * kRowLen);
  for (int64_t i = 0; i < n; ++i) make_row(b.data() + i * kRowLen, first + i);
  return b;
}

void check(hs_rc_t rc, const char *what) {
  if (rc != 0) {
    std::fprintf(stderr, "fuzz: %s: %08x\n", what, static_cast<unsigned>(rc));
    std::abort();
  }
}

// One component file: the index, the component's open flags, and its valid bytes.
struct File {
  da_idxname_t name;
  uint32_t comp = 0;
  uint32_t openflags = 0;  // ixopen's flags for the component
  std::vector<uint8_t> valid;
};

struct World {
  da_fid_t *fid = nullptr;
  File files[kFiles];
  std::string keys[2][12];  // probe keys per index kind (B-tree, hybrid)
  int32_t keylen[2] = {0, 0};
};

da_idxname_t idxname(const char *s) {
  da_idxname_t n;
  n.len = static_cast<uint16_t>(std::strlen(s));
  std::memcpy(n.name, s, n.len);
  return n;
}

std::vector<uint8_t> read_component(da_fid_t *fid, const File &f) {
  da_ixh_t *h = nullptr;
  check(daopidx(fid, f.name.name, f.name.len, DA_IXO_DIRECT | f.comp, &h), "daopidx");
  const int64_t size = daixhsize(h);
  std::vector<uint8_t> b(static_cast<size_t>(size));
  if (size > 0 && ixfread(h, b.data(), static_cast<int32_t>(size), 0) != size) fuzz::fail("reading a component");
  check(daclidx(h, 0), "daclidx");
  return b;
}

void write_component(da_fid_t *fid, const File &f, const std::vector<uint8_t> &bytes) {
  da_ixh_t *h = nullptr;
  check(daopidx(fid, f.name.name, f.name.len, DA_IXO_DIRECT | f.comp, &h), "daopidx");
  check(h->ops.setsize(h, 0), "setsize");
  if (!bytes.empty() && ixfwrite(h, bytes.data(), static_cast<int32_t>(bytes.size()), 0) != int32_t(bytes.size()))
    fuzz::fail("writing a component");
  check(h->ops.setsize(h, static_cast<int64_t>(bytes.size())), "setsize");
  check(daclidx(h, 0), "daclidx");
}

void add_rows(ix_upd_t *h, int64_t first, int64_t last) {
  for (int64_t r = first; r <= last; r += 256) {
    const int64_t n = std::min<int64_t>(256, last - r + 1);
    std::vector<uint8_t> b = rows(r, n);
    auto k = static_cast<int32_t>(n);
    check(h->IXADD(h, b.data(), r, &k), "IXADD");
  }
}

// Creates index `name` with `flags` over rows 1-600.
void create_index(da_fid_t *fid, const da_idxname_t &name, uint32_t flags) {
  const int32_t col[1] = {3};
  ix_upd_t *h = nullptr;
  ix_stat_t st;
  check(ixcreat(fid, &name, flags, 1, col, nullptr, nullptr, 256, &h), "ixcreat");
  add_rows(h, 1, 600);
  check(h->IXFINISH(h, 600, &st), "IXFINISH");
}

// Appends rows 601-1000 to index `name` and then deletes every 23rd row through it in a pass of its own.
void append_index(da_fid_t *fid, const da_idxname_t &name) {
  ix_upd_t *h = nullptr;
  ix_stat_t st;
  check(ixappnd(fid, &name, 0, nullptr, 256, &h), "ixappnd");
  add_rows(h, 601, kRows);
  check(h->IXFINISH(h, kRows, &st), "IXFINISH");
  check(ixappnd(fid, &name, 0, nullptr, 256, &h), "ixappnd");
  uint8_t row[kRowLen];
  for (int64_t r = 23; r <= kRows; r += 23) {
    make_row(row, r);
    check(h->IXDELETE(h, row, r), "IXDELETE");
  }
  check(h->IXFINISH(h, kRows, &st), "IXFINISH");
}

void write_rows(da_fid_t *fid, int64_t first, int64_t last) {
  da_iocb_t *cb = nullptr;
  check(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), "DAGETIOCB");
  std::vector<uint8_t> all = rows(first, last - first + 1);
  da_iovec_t el;
  el.buf = all.data();
  check(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), "DASETBUF");
  el.count = static_cast<int32_t>(last - first + 1);
  el.pos = -1;
  check(DAWRITEV(cb, 1), "DAWRITEV");
  check(DAFREEIOCB(cb), "DAFREEIOCB");
}

std::string key_of(hs_keybld_t *kd, double a) {
  uint8_t row[kRowLen];
  make_row(row, 1);
  std::memcpy(row + 12, &a, 8);
  std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
  int64_t idx = 0;
  int miss = 0;
  check(kd->build(kd, row, 1, k.data(), &idx, &miss), "key build");
  return std::string(reinterpret_cast<char *>(k.data()), static_cast<size_t>(kd->keysum));
}

World *make_world() {
  static World w;
  if (dainit() != 0) fuzz::fail("dainit");
  // Small tree pages: deeper trees and more pages in small files.
  static std::vector<uint64_t> opts(optblksz() / 8 + 1);
  auto *tab = reinterpret_cast<hs_opttab_t *>(opts.data());
  if (optlayout(tab) != 0 || optdefi(tab) != 0) fuzz::fail("option table");
  const int32_t page = 512;
  if (hsoptput(tab, "BTREE_PAGESIZE", &page, 4) != 0) fuzz::fail("BTREE_PAGESIZE");
  hsoptset(tab);
  char t[] = "/tmp/ixfileXXXXXX";
  if (mkdtemp(t) == nullptr) fuzz::fail("mkdtemp");
  static std::string dir = t;
  std::atexit([] { std::filesystem::remove_all(dir); });
  da_libparm_t lp;
  lp.path = dir;
  static da_lib_t *lib = nullptr;
  check(daoplib(&lp, &lib), "daoplib");
  auto open = [](int mode) {
    da_openreq_t r;
    r.namelen = 1;
    std::memcpy(r.name, "t", 1);
    r.mode = mode;
    r.encnum = 20;
    r.dmrows = kSeg;
    std::memset(r.encname, ' ', 32);
    da_fid_t *f = nullptr;
    check(daropen(lib, &r, nullptr, &f), "daropen");
    return f;
  };
  da_fid_t *c = open(1);
  const char *names[3] = {"ID", "CODE", "AMOUNT"};
  const int32_t lens[3] = {8, 4, 8}, pos[3] = {0, 8, 12};
  da_namestr_t cols[3];
  for (int i = 0; i < 3; ++i) {
    cols[i].name = names[i];
    cols[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
    cols[i].type = i == 1 ? DA_VT_CHAR : DA_VT_NUM;
    cols[i].nlng = lens[i];
    cols[i].nlng2 = lens[i];
    cols[i].npos = pos[i];
    cols[i].nvar0 = i + 1;
  }
  check(dadefvars(c, 3, cols), "dadefvars");
  w.files[0] = {idxname("bx"), 0x40, 0, {}};
  w.files[1] = {idxname("bx"), DA_IXO_AUX, IX_OPEN_GLOBAL, {}};
  w.files[2] = {idxname("hx"), 0x40, 0, {}};
  w.files[3] = {idxname("hx"), DA_IXO_HYB, 0, {}};
  write_rows(c, 1, 600);
  create_index(c, w.files[0].name, 0x170);
  create_index(c, w.files[2].name, 0x240);
  write_rows(c, 601, kRows);
  append_index(c, w.files[0].name);
  append_index(c, w.files[2].name);
  check(darclos(c), "darclos");
  w.fid = open(2);
  for (int64_t r = 17; r <= kRows; r += 17) check(DADELOBS(w.fid, r), "DADELOBS");
  for (File &f : w.files) f.valid = read_component(w.fid, f);
  // Probe keys of each kind: present values (repeated, the run, unique, missing), absent ones between, below
  // and above every key, and shortened keys.
  for (int kind = 0; kind < 2; ++kind) {
    ix_file_t *f = nullptr;
    check(ixopen(w.fid, &w.files[kind * 2].name, 0, 1, nullptr, &f), "ixopen");
    hs_keybld_t *kd = f->keydesc;
    w.keylen[kind] = static_cast<int32_t>(kd->keysum);
    const double vals[] = {7.0, 13.0, 10401.0, missing(), 7.5, -5.0, 1e9, 0.0, 39.0, 10998.0};
    int i = 0;
    for (double v : vals) w.keys[kind][i++] = key_of(kd, v);
    w.keys[kind][i++] = w.keys[kind][0].substr(0, 3);
    w.keys[kind][i++] = w.keys[kind][2].substr(0, 1);
    check(ixclose(f), "ixclose");
  }
  return &w;
}

World *world() {
  static World *w = make_world();
  return w;
}

// The rows of a set through its cursor (at most `cap`, else the set is endless), then its count.
void drain(ix_rowset_t *set, int64_t cap) {
  if (set == nullptr) return;
  int64_t seen = 0;
  if (ixslrewind(set) != 0) {
    int64_t buf[97];
    for (;;) {
      int32_t n = 97;
      if (ixslnext(set, buf, &n) != 0 || n <= 0) break;
      if (n > 97) fuzz::fail("ixslnext delivered past its batch");
      seen += n;
      if (seen > cap) fuzz::fail("a row-id set without end");
    }
  }
  int64_t count = 0;
  (void)ixslcount(set, &count);
}

struct Reader {
  ix_file_t *f;
  const World *w;
  int kind;  // 0 B-tree, 1 hybrid
  int32_t workers;
  int32_t batch;
  int64_t cap;  // more rows than any file of this size can name

  const std::string &key(int i) const { return w->keys[kind][i]; }
  int32_t K() const { return w->keylen[kind]; }
  ix_range_t range(int i, int32_t cmp, int64_t start = 1) const {
    ix_range_t r;
    r.key = key(i).data();
    r.keylen = static_cast<int32_t>(key(i).size());
    r.kind = cmp;
    r.start = start;
    return r;
  }

  void segments() {
    const int64_t segs = (kRows + kSeg - 1) / kSeg;
    for (int64_t g = 0; g < segs + 1; ++g) {
      const int64_t start = g * kSeg + 1;
      const auto wk = static_cast<int32_t>(g % workers);
      int32_t n = 0;
      (void)f->count(f, key(static_cast<int>(g % 4)).data(), start + 5, &n);
      for (int32_t cmp = IX_EQ; cmp <= IX_LE; ++cmp) {
        ix_range_t r = range(static_cast<int>((g + cmp) % 12), cmp, start);
        if (ixslnew(&r.set) != 0) fuzz::fail("ixslnew");
        (void)f->initseg(f, &r, wk, 0);
        drain(r.set, cap);
        ixslfree(r.set);
      }
      ix_range_t lo = range(static_cast<int>(g % 3), IX_GE, start), hi = range(8, IX_LT, start);
      if (ixslnew(&lo.set) != 0) fuzz::fail("ixslnew");
      (void)f->pnt(f, &lo, &hi, wk);
      drain(lo.set, cap);
      ixslfree(lo.set);
    }
  }

  void ranges() {
    std::vector<int64_t> got(static_cast<size_t>(batch));
    std::vector<uint8_t> keys(static_cast<size_t>(batch) * static_cast<size_t>(K()));
    const int64_t within[2] = {150, 777}, backwards[2] = {kRows, 1};
    struct Get {
      int lo, lokind, hi, hikind;
      const int64_t *range;
    } gets[] = {{-1, 0, -1, 0, nullptr},  {0, IX_GE, 8, IX_LE, nullptr}, {10, IX_GT, 2, IX_LT, within},
                {5, IX_GE, 6, IX_LE, nullptr}, {-1, 0, -1, 0, backwards}, {3, IX_GE, -1, 0, within}};
    for (const Get &g : gets) {
      const void *lo = g.lo >= 0 ? key(g.lo).data() : nullptr, *hi = g.hi >= 0 ? key(g.hi).data() : nullptr;
      const int32_t lolen = g.lo >= 0 ? static_cast<int32_t>(key(g.lo).size()) : 0;
      const int32_t hilen = g.hi >= 0 ? static_cast<int32_t>(key(g.hi).size()) : 0;
      if (f->IXGSETPNT(f, lo, g.lokind, lolen, hi, g.hikind, hilen, 0) != 0) continue;
      int64_t seen = 0;
      for (;;) {
        int32_t n = batch;
        if (f->IXGGETPNT(f, g.range, keys.data(), got.data(), &n) != 0 || n == 0) break;
        if (n < 0 || n > batch) fuzz::fail("IXGGETPNT delivered past its batch");
        seen += n;
        if (seen > cap) fuzz::fail("a key range without end");
      }
    }
  }

  void plans() {
    for (int mode = 0; mode < 2; ++mode) {
      ix_range_t lo = range(mode == 0 ? 0 : 7, mode == 0 ? IX_EQ : IX_GE), hi = range(8, IX_LE);
      ix_planinfo_t info;
      (void)(mode == 0 ? f->preseg(f, &lo, 1, &info) : f->prepnt(f, &lo, &hi, 1, &info));
      ix_rowset_t *plan = lo.plan;
      drain(plan, cap);
      lo.set = plan;
      lo.preeval = nullptr;
      if ((mode == 0 ? f->preeval(f, &lo) : f->preevalpnt(f, &lo, &hi)) == 0) {
        for (int64_t g = 0; g <= (kRows - 1) / kSeg + 1; ++g) {
          ix_range_t l = lo;
          l.start = g * kSeg + 1;
          l.set = nullptr;
          if (ixslnew(&l.set) != 0) fuzz::fail("ixslnew");
          (void)f->preevallist(f, &l);
          drain(l.set, cap);
          ixslfree(l.set);
        }
      }
      if (lo.preeval != nullptr) (void)f->preevalcln(f, lo.preeval);
      ixslfree(plan);
    }
  }

  void groups() {
    std::vector<uint8_t> k(static_cast<size_t>(K()) + 8);
    const int64_t within[2] = {100, 900};
    for (int32_t cmplen : {0, K() - 1}) {
      if (f->grpset(f, key(5).data(), IX_GE, key(6).data(), IX_LE, cmplen) != 0) continue;
      for (int64_t i = 0;; ++i) {
        if (i > cap) fuzz::fail("row-id sets per key value without end");
        ix_rowset_t *s = nullptr;
        if (f->valrowset(f, cmplen == 0 ? nullptr : within, &s, k.data(), 0, 0) != 0 || s == nullptr) {
          ixslfree(s);
          break;
        }
        drain(s, cap);
        ixslfree(s);
      }
    }
    for (int exact = 0; exact < 2; ++exact) {
      if (f->grpset(f, nullptr, IX_GE, nullptr, IX_LE, K() - 1) != 0) continue;
      for (int64_t i = 0;; ++i) {
        if (i > cap) fuzz::fail("group summaries without end");
        int64_t first = 0, last = 0, count = 0;
        if (f->grpnext(f, exact, k.data(), &first, &last, &count) != 0 || count == 0) break;
      }
    }
  }

  void scans() {
    ix_range_t lo = range(5, IX_GT), hi = range(6, IX_LE);
    int32_t n = 0;
    (void)f->rngcount(f, &lo, &hi, &n);
    (void)f->rngcount(f, nullptr, nullptr, &n);
    for (int32_t order = 0; order < 2; ++order) {
      int64_t values = 0;
      int32_t kl = 0;
      void *list = f->vallist(f, order, &values, &kl, nullptr);
      if (list != nullptr) {
        // Every value the list counts lies in it.
        volatile uint8_t sum = 0;
        const auto *p = static_cast<const uint8_t *>(list);
        if (values > 0 && kl > 0) sum = static_cast<uint8_t>(sum + p[values * kl - 1]);
        hsfree(list);
      }
    }
    std::vector<uint8_t> first(static_cast<size_t>(K()));
    int64_t mrows = 0, mvalues = 0;
    (void)f->misscount(f, first.data(), K(), &mrows, &mvalues);
    std::vector<uint8_t> minkey(static_cast<size_t>(K())), maxkey(static_cast<size_t>(K()));
    for (uint32_t flags : {IX_KS_MIN | IX_KS_MAX, IX_KS_MIN | IX_KS_MAX | IX_KS_SUM | IX_KS_SUMDIST | IX_KS_SUMSQ |
                                                      IX_KS_SUMSQDIST}) {
      ix_keystats_t st;
      st.flags = flags;
      st.minkey = minkey.data();
      st.maxkey = maxkey.data();
      ix_range_t a = range(5, IX_GE), b = range(6, IX_LE);
      (void)f->keystats(f, &a, &b, &st);
      (void)f->keystats(f, nullptr, nullptr, &st);
    }
    uint8_t table[256];
    (void)f->trntbl(f, table);
    std::vector<uint8_t> out(64);
    (void)f->statval(f, key(0).data(), K(), out.data());
  }
};

void write_seeds(const char *dir) {
  World *w = world();
  std::filesystem::create_directories(dir);
  for (int k = 0; k < kFiles; ++k) {
    const std::vector<uint8_t> &v = w->files[k].valid;
    for (uint8_t mode : {uint8_t(0), uint8_t(0x08 | 0x20), uint8_t(0x10 | 0x40)}) {
      std::vector<uint8_t> s{static_cast<uint8_t>(k | mode)};
      s.insert(s.end(), v.begin(), v.end());
      std::ofstream o(std::filesystem::path(dir) / ("file" + std::to_string(k) + "_" + std::to_string(mode)),
                      std::ios::binary);
      o.write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(s.size()));
    }
    // A patch of the byte after the prefix, and a cut at half the file.
    const uint32_t half = static_cast<uint32_t>(v.size() / 2);
    const std::vector<uint8_t> patch = {static_cast<uint8_t>(k | 0x04), 24, 0, 0, 1, 0x55,
                                        uint8_t(half), uint8_t(half >> 8), uint8_t(half >> 16), 0};
    std::ofstream o(std::filesystem::path(dir) / ("patch" + std::to_string(k)), std::ios::binary);
    o.write(reinterpret_cast<const char *>(patch.data()), static_cast<std::streamsize>(patch.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *dir = std::getenv("IXFILE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World *w = world();
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const File &file = w->files[sel & 3];
  std::vector<uint8_t> bytes;
  if (sel & 0x04) {
    bytes = file.valid;
    const size_t room = file.valid.size() + 64;
    for (size_t at = 1; at + 4 <= size;) {
      const size_t off = (data[at] | (data[at + 1] << 8) | (size_t(data[at + 2]) << 16)) % room;
      const size_t n = std::min<size_t>(data[at + 3], size - at - 4);
      at += 4;
      if (data[at - 1] == 0) {
        bytes.resize(off);
        continue;
      }
      if (bytes.size() < off + n) bytes.resize(off + n);
      std::memcpy(bytes.data() + off, data + at, n);
      at += n;
    }
  } else {
    bytes.assign(data + 1, data + size);
  }
  write_component(w->fid, file, bytes);
  const int kind = (sel & 3) >= 2 ? 1 : 0;
  const int32_t workers = (sel & 0x08) ? 2 : 1;
  uint32_t flags = file.openflags;
  if (kind == 1 && (sel & 0x10)) flags |= IX_OPEN_COUNT;
  ix_file_t *f = nullptr;
  const hs_rc_t rc = ixopen(w->fid, &file.name, flags, workers, nullptr, &f);
  if (rc == 0 || rc == IX_RC_UNFINISHED) {
    if (f == nullptr) fuzz::fail("ixopen answered a handle it did not give");
    const int32_t batches[4] = {1, 7, 64, 8192};
    int64_t total = 0;
    for (int k = kind * 2; k < kind * 2 + 2; ++k) total += static_cast<int64_t>(std::max(bytes.size(), w->files[k].valid.size()));
    Reader r{f, w, kind, workers, batches[(sel >> 5) & 3], 64 * total + 4 * kRows};
    r.segments();
    r.ranges();
    r.plans();
    r.groups();
    r.scans();
    (void)f->resynch(f);
    r.segments();
    (void)ixclose(f);
  } else if (f != nullptr) {
    fuzz::fail("ixopen failed and gave a handle");
  }
  write_component(w->fid, file, file.valid);
  return 0;
}
