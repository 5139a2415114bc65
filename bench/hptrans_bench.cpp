// Row transcoding speed: one million rows of ten 40-byte Latin-1 character columns delivered to a UTF-8
// client through hptrnrd (blocks of 1000 rows, in place, column by column), beside one iconv call over the
// same bytes in the same run. Two data sets: every value holds accented letters (no column can be passed
// over), and a mix where seven values in ten are plain ASCII. Figures are MB of Latin-1 input per second,
// medians of the runs; the machine's load average is printed before and after.
//   bench_hptrans_bench [directory] [rows] [runs]   (defaults: ., 1000000, 5)
#include <iconv.h>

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
#include "dafidops.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hphdl.h"
#include "hptktrans.h"
#include "hsnls.h"

namespace {

constexpr int kCols = 10, kLen = 40, kRow = kCols * kLen, kBlock = 1000;

// Latin-1 words; the first ones carry accented letters.
const char *const kAccented[] = {"M\xfcller", "Jos\xe9", "Fran\xe7ois", "S\xe3o Paulo", "G\xf6teborg", "Z\xfcrich",
                                 "Ni\xf1o", "\xc5sa", "Bj\xf6rk", "Cr\xe8me br\xfbl\xe9\x65", "Ren\xe9\x65",
                                 "\xc9milie", "D\xfcsseldorf", "Mal\xe1ga", "Sm\xf8rrebr\xf8\x64"};
const char *const kPlain[] = {"Smith", "Johnson", "London", "Berlin", "Oslo", "Madrid", "Rome", "Paris",
                              "Anderson", "Taylor", "Brown", "Wilson", "Thomas", "Martin", "Lee"};

// Fills `rows` rows; a value is two or three words blank-padded to 40 bytes. `plainshare` of ten values
// are plain ASCII.
void fill(std::vector<uint8_t> &buf, int64_t rows, int plainshare, uint64_t seed) {
  std::mt19937_64 rng(seed);
  buf.assign(static_cast<size_t>(rows) * kRow, ' ');
  for (int64_t r = 0; r < rows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      uint8_t *p = buf.data() + r * kRow + c * kLen;
      const bool plain = static_cast<int>(rng() % 10) < plainshare;
      std::string v;
      const int words = 2 + static_cast<int>(rng() % 2);
      for (int w = 0; w < words; ++w) {
        if (w > 0) v += ' ';
        v += plain || (w > 0 && rng() % 2) ? kPlain[rng() % 15] : kAccented[rng() % 15];
      }
      if (v.size() > 30) v.resize(30);  // every value fits its column in UTF-8 too
      std::memcpy(p, v.data(), v.size());
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/hptrans_bench.lib";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  std::printf("load average before: %s\n", loadavg().c_str());
  if (dainit() != 0 || hsnlsinit() != 0) {
    std::fprintf(stderr, "start-up failed\n");
    return 1;
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) != 0) return 1;
  // The table: ten character columns in Latin-1.
  da_openreq_t req;
  req.namelen = 5;
  std::memcpy(req.name, "latin", 5);
  req.mode = 1;
  req.encnum = 29;
  std::memset(req.encname, ' ', 32);
  da_fid_t *f = nullptr;
  if (DAOPEN(lib, &req, nullptr, &f) != 0) return 1;
  static const char *names[kCols] = {"C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9"};
  da_namestr_t v[kCols];
  for (int i = 0; i < kCols; ++i) {
    v[i].name = names[i];
    v[i].namelen = 2;
    v[i].type = DA_VT_CHAR;
    v[i].npos = i * kLen;
    v[i].nlng = v[i].nlng2 = kLen;
    v[i].nvar0 = i + 1;
  }
  if (DADEFVARS(f, kCols, v) != 0 || DACLOSE(f) != 0) return 1;
  req.mode = 0;
  if (DAOPEN(lib, &req, nullptr, &f) != 0) return 1;
  hs_nlsenc_t *utf8 = nullptr;
  if (hsnlsgetenc(20, nullptr, 0, nullptr, &utf8) != 0) return 1;
  hp_yhehdl_t libh{};
  hp_yoehdl_t t{};
  t.lib = &libh;
  t.table = f;
  t.namelen = 5;
  std::memcpy(t.name, "latin", 5);
  t.clientenc = utf8;
  hptrnmode(&t);
  if (t.trnmode != HP_TRN_READ || hptrnrdinit(&t, &t.trnrd) != 0) {
    std::fprintf(stderr, "no read transcoder (mode %u)\n", t.trnmode);
    return 1;
  }

  const double mb = static_cast<double>(rows) * kRow / 1e6;
  std::vector<uint8_t> src, work, out;
  iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
  for (int plainshare : {0, 7}) {
    fill(src, rows, plainshare, 43);
    out.resize(src.size() * 2);
    std::vector<double> ours, ref;
    size_t refout = 0;
    for (int run = 0; run < runs; ++run) {
      work = src;
      double t0 = now();
      for (int64_t r = 0; r < rows; r += kBlock) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBlock, rows - r));
        int32_t done = 0;
        if (hptrnrd(t.trnrd, work.data() + r * kRow, n, HP_TRS_ALL, &done) != 0 || done != n) {
          std::fprintf(stderr, "hptrnrd failed at row %lld\n", static_cast<long long>(r));
          return 1;
        }
      }
      ours.push_back(mb / (now() - t0));
      char *ip = reinterpret_cast<char *>(src.data());
      char *op = reinterpret_cast<char *>(out.data());
      size_t il = src.size(), ol = out.size();
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      t0 = now();
      const size_t rc = iconv(cd, &ip, &il, &op, &ol);
      ref.push_back(mb / (now() - t0));
      if (rc == static_cast<size_t>(-1) || il != 0) {
        std::fprintf(stderr, "iconv failed\n");
        return 1;
      }
      refout = out.size() - ol;
    }
    const double a = median(ours), b = median(ref);
    std::printf("%s values: %lld rows x %d x %d bytes (%.0f MB Latin-1, %.0f MB UTF-8 from iconv)\n",
                plainshare == 0 ? "accented" : "mixed (7 in 10 ASCII)", static_cast<long long>(rows), kCols, kLen,
                mb, static_cast<double>(refout) / 1e6);
    std::printf("  hptrnrd, blocks of %d rows: %8.1f MB/s\n", kBlock, a);
    std::printf("  iconv, one call:            %8.1f MB/s\n", b);
    std::printf("  ratio %.2f (target at least 0.50): %s\n", a / b, a >= 0.5 * b ? "met" : "NOT met");
  }
  iconv_close(cd);
  std::printf("losses counted: TRUNC=%u MAP=%u (0 expected)\n", t.trnrd->trunc.load(), t.trnrd->map.load());
  hptrnrdfree(t.trnrd);
  utf8->release(utf8);
  DACLOSE(f);
  dafrlib(lib);
  std::filesystem::remove_all(dir);
  std::printf("load average after: %s\n", loadavg().c_str());
  return 0;
}
