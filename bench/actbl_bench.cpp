// The system table store and the login decision. A password table of 1,000,000 users ("Ver 3.01", 208-byte
// rows, segment size 8192): a keyed read of one user through the "username" index (every segment queried in
// turn, as the store runs them) beside a full scan of the same table testing the name. A table of 100,000
// users: pwvalid calls per second with the right password beside the verifier derivation alone (the
// derivation is most of a login by design). Figures are medians of the runs; the machine's load average is
// printed before and after.
//   bench_actbl_bench [directory] [rows] [runs]   (defaults: ., 1000000, 3)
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
#include "daiocb.h"
#include "dariom.h"
#include "pwvalid.h"

namespace {

std::string uname(int64_t i) {
  char b[16];
  std::snprintf(b, sizeof b, "U%07lld", static_cast<long long>(i));
  return b;
}

// A password table of `n` users in `dir`: user i has name uname(i) and a random password field, except the
// users of `real`, whose field is the verifier of "Pw" + their number.
pw_db_t *build(const std::string &dir, int64_t n, const std::vector<int64_t> &real) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  pw_db_t *db = nullptr;
  if (pwopen(&db, dir.c_str(), AC_UPDATE) != PW_RC_NOTABLE || db == nullptr) return nullptr;
  std::mt19937_64 rng(7);
  auto fill = [&](pw_rec_t *r, int64_t i) {
    std::memset(r->b, ' ', PW_RECLEN);
    pwput64(r, PW_TIMESTMP, static_cast<int64_t>(std::time(nullptr)) - 100);
    pwput64(r, PW_LASTLOG, static_cast<int64_t>(std::time(nullptr)) - 10);
    pwput32(r, PW_EXPSECS, 86400 * 90);
    pwput32(r, PW_TIMEOUT, 0x7FFFFFFF);
    pwput32(r, PW_FAILS, 5);
    pwput32(r, PW_STRIKES, 0);
    pwput32(r, PW_FREE1, 0);
    r->b[PW_HISTIDX] = 0;
    std::memcpy(r->b + PW_GROUPS, "STAFF   ", 8);
    std::memcpy(r->b + PW_USERNAME, uname(i).c_str(), 8);
    r->b[PW_SPECIAL] = 0x20;
    if (std::find(real.begin(), real.end(), i) != real.end()) {
      pwverifier(uname(i).c_str(), ("Pw" + std::to_string(i % 1000000)).c_str(), r->b + PW_PASSWORD);
    } else {
      uint64_t x = rng();
      std::memcpy(r->b + PW_PASSWORD, &x, 8);
      x = rng();
      std::memcpy(r->b + PW_PASSWORD + 8, &x, 3);
    }
  };
  fill(&db->rec, 0);
  if (pwcreatelabel(db, "Ver 3.01") != 0) return nullptr;
  const int32_t L = pwrowlen(db);
  constexpr int64_t kChunk = 8192;
  std::vector<uint8_t> buf(static_cast<size_t>(kChunk * L));
  pw_rec_t r;
  for (int64_t first = 1; first < n; first += kChunk) {
    const int64_t m = std::min(kChunk, n - first);
    for (int64_t k = 0; k < m; ++k) {
      fill(&r, first + k);
      pwpack(db, &r, buf.data() + k * L);
    }
    db->tbl.rbuf = db->tbl.rcur = buf.data();
    db->tbl.rend = buf.data() + m * L;
    db->tbl.rowsper = m;
    if (acixbuild(&db->tbl, db->fid, &db->ixstate, &db->ix) != 0) return nullptr;
  }
  db->tbl.rbuf = db->tbl.rcur = db->rbuf;
  db->tbl.rend = db->rbuf + PW_RECLEN;
  db->tbl.rowsper = 1;
  return db;
}

// A full scan of the table testing the name: the rows found.
int64_t scan(pw_db_t *db, const char name[8]) {
  const int32_t L = pwrowlen(db);
  const int32_t off = 40 + 8 * pwlayout(db);
  constexpr int32_t kBatch = 4096;
  std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * static_cast<size_t>(L));
  da_iovec_t el;
  el.buf = buf.data();
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(db->fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * L) != 0) return -1;
  int64_t found = 0;
  for (;;) {
    const hs_rc_t rc = DAREADV(cb, 1);
    if (rc == DA_RC_ENDTAB) break;
    if (rc != 0) return -1;
    for (int32_t i = 0; i < el.count; ++i) found += std::memcmp(buf.data() + static_cast<size_t>(i) * L + off, name, 8) == 0;
    if (cb->laststat == DA_RC_ENDTAB) break;
  }
  DAFREEIOCB(cb);
  return found;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = argc > 1 ? argv[1] : ".";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::printf("load average before: %s\n", loadavg().c_str());
  std::mt19937_64 rng(11);

  // Keyed read beside a full scan.
  double t0 = now();
  pw_db_t *big = build(base + "/actbl_bench_big", rows, {});
  if (big == nullptr) {
    std::printf("building the %lld-row table failed\n", static_cast<long long>(rows));
    return 1;
  }
  std::printf("built %lld rows of %d bytes in %.1f s\n", static_cast<long long>(rows), pwrowlen(big), now() - t0);
  std::vector<double> reads, scans;
  for (int run = 0; run < runs; ++run) {
    constexpr int kReads = 200;
    int64_t hits = 0;
    double t = now();
    for (int k = 0; k < kReads; ++k) {
      pwsetname(big, uname(static_cast<int64_t>(rng() % static_cast<uint64_t>(rows))).c_str());
      if (pwfind(big) != 0) return 1;
      hits += big->lastrows;
    }
    reads.push_back((now() - t) / kReads);
    if (hits != kReads) std::printf("keyed reads found %lld of %d rows\n", static_cast<long long>(hits), kReads);
    const std::string who = uname(static_cast<int64_t>(rng() % static_cast<uint64_t>(rows)));
    t = now();
    const int64_t found = scan(big, who.c_str());
    scans.push_back(now() - t);
    if (found != 1) std::printf("the scan found %lld rows\n", static_cast<long long>(found));
  }
  const double r = median(reads), s = median(scans);
  std::printf("keyed read of one row: %.3f ms; full scan: %.1f ms; the keyed read is %.0fx faster\n", r * 1e3, s * 1e3,
              s / r);
  pwclose(big);
  std::filesystem::remove_all(base + "/actbl_bench_big");

  // pwvalid beside the derivation alone.
  constexpr int64_t kUsers = 100000;
  std::vector<int64_t> probe;
  for (int i = 0; i < 8; ++i) probe.push_back(static_cast<int64_t>(rng() % kUsers));
  t0 = now();
  pw_db_t *db = build(base + "/actbl_bench_users", kUsers, probe);
  if (db == nullptr) {
    std::printf("building the user table failed\n");
    return 1;
  }
  std::printf("built %lld users in %.1f s\n", static_cast<long long>(kUsers), now() - t0);
  std::vector<double> valid, derive;
  for (int run = 0; run < runs; ++run) {
    constexpr int kCalls = 24;
    hp_usertok_t tok;
    double t = now();
    for (int k = 0; k < kCalls; ++k) {
      const int64_t u = probe[static_cast<size_t>(k) % probe.size()];
      const hs_rc_t rc = pwvalid(db, uname(u).c_str(), ("Pw" + std::to_string(u)).c_str(), PW_AUTH_NONE, nullptr,
                                 PW_ANYADDR, &tok, 0, nullptr);
      if (rc != 0) {
        std::printf("pwvalid answered 0x%X\n", static_cast<unsigned>(rc));
        return 1;
      }
    }
    valid.push_back(kCalls / (now() - t));
    uint8_t v[PW_PWLEN];
    t = now();
    for (int k = 0; k < kCalls; ++k) pwverifier(uname(k).c_str(), "Password", v);
    derive.push_back(kCalls / (now() - t));
  }
  std::printf("pwvalid on %lld users: %.1f calls/s; the verifier derivation alone (%u rounds): %.1f/s\n",
              static_cast<long long>(kUsers), median(valid), PW_VERIFIER_ROUNDS, median(derive));
  pwclose(db);
  std::filesystem::remove_all(base + "/actbl_bench_users");
  std::printf("load average after: %s\n", loadavg().c_str());
  return 0;
}
