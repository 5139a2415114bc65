// Host catalogs beside the engine client's on the same real supervisor and data server in the same run:
// the catalog open (with its directory load) and the creation of an entry (entry open and close, each of
// which reloads the directory) in catalogs of 100, 1,000 and 10,000 entries. The catalogs are written as
// files first (the same bytes for both clients), then each client opens and grows its own copy.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_hpxcat_bench
// VORN_BENCH_SIZES (default "100,1000,10000"), VORN_BENCH_ADDS (entries created per size, default 40) and
// VORN_BENCH_RUNS (opens per size, default 5) shape a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../eng/tests/realserver.h"
#include "../hostengine/tests/assignside.h"
#include "benchkit.h"
#include "hpdecat.h"
#include "hpdelibreq.h"
#include "hpxcatent.h"
#include "hpxce.h"

namespace {

std::string pad(const std::string &s, size_t n) {
  std::string t = s;
  t.resize(n, ' ');
  return t;
}

int envint(const char *name, int def) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

// A catalog file of n entries "E000000".. and 20 free slots after them.
std::string catalogbytes(int32_t n) {
  const int32_t slots = n + HPDE_CATGROW;
  std::string f(static_cast<size_t>(HPDE_CATHDR) + static_cast<size_t>(slots) * HPDE_CATSLOT, '\0');
  char *h = f.data();
  hpdecatput(h + HPDE_CH_SLOTS, slots);
  hpdecatput(h + HPDE_CH_NAMES, n);
  hpdecatput(h + HPDE_CH_MARK, 1);
  for (int32_t i = 0; i < slots; ++i) {
    char *s = h + HPDE_CATHDR + static_cast<size_t>(i) * HPDE_CATSLOT;
    if (i >= n) {
      hpdecatput(s, 1);
      continue;
    }
    char name[16];
    std::snprintf(name, sizeof name, "E%06d", i);
    std::memcpy(s + HPDE_CS_TYPE, pad("DATA", 8).data(), 8);
    std::memcpy(s + HPDE_CS_NAME, pad(name, 32).data(), 32);
    std::memset(s + HPDE_CS_BLANK, ' ', 8);
    std::memset(s + HPDE_CS_DESC, ' ', 256);
    std::memset(s + HPDE_CS_ALIAS, ' ', 8);
    std::memset(s + HPDE_CS_ADESC, ' ', 256);
    hpdecatput(s + HPDE_CS_REFS, 1);
    hpdecatput(s + HPDE_CS_VALID, 1);
    hpdecatput(s + HPDE_CS_NAMELEN, 7);
  }
  return f;
}

// The host's open request of catalog `name` for update.
hpxcatreq_t request(hpxlibrec_t *r, const std::string &name) {
  hpxcatreq_t q{};
  q.namelen = static_cast<int16_t>(name.size());
  std::memset(q.name, ' ', 32);
  std::memcpy(q.name, name.data(), name.size());
  q.mode = 2;
  q.librec = r;
  return q;
}

class CatalogBench : public RealServer {
 protected:
  // Writes catalog `name` of the host libref as the given bytes.
  static void writefile(hpxlibrec_t *r, const std::string &name, const std::string &bytes) {
    hpxcerec_t q{};
    std::memcpy(q.libref, r->libref, 8);
    q.lib = r->lib;
    q.namelen = static_cast<int16_t>(name.size());
    std::memset(q.name, ' ', 32);
    std::memcpy(q.name, name.data(), name.size());
    std::memcpy(q.type, "CATALOG ", 8);
    q.flags = 2;
    hpxce_t *h = nullptr;
    ASSERT_EQ(hpxceopn(nullptr, &h, &q), 0);
    int32_t n = static_cast<int32_t>(bytes.size());
    ASSERT_EQ(hpxcewrite(h, bytes.data(), &n), 0);
    ASSERT_EQ(hpxceclose(h, 0), 0);
  }
};

TEST_F(CatalogBench, OpenAndEntryCreationBesideTheEngineClient) {
  assigntest::AssignSide side;
  hpxconopt_t *ho = side.options("SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
  ASSERT_NE(ho, nullptr);
  hpxlibrec_t *hl = side.libref("HOSTLIB");
  ASSERT_EQ(side.assign(hl, "dom2", ho).rc, 0) << side.logtext();
  hpde_conopt_t *eo = options("USER='alice' PASSWORD='Alice123'");
  ASSERT_EQ(assign("ENGLIB", "dom2", eo), 0) << pendingtext();
  hpde_libref_t erec{};
  std::memcpy(erec.libref, "ENGLIB  ", 8);
  erec.lib = hpdelibfind(anchor_, "ENGLIB");
  ASSERT_NE(erec.lib, nullptr);

  std::vector<int> sizes;
  {
    std::stringstream in(std::getenv("VORN_BENCH_SIZES") != nullptr ? std::getenv("VORN_BENCH_SIZES") : "100,1000,10000");
    for (std::string t; std::getline(in, t, ',');) sizes.push_back(std::atoi(t.c_str()));
  }
  const int adds = envint("VORN_BENCH_ADDS", 40), runs = envint("VORN_BENCH_RUNS", 5);
  std::printf("load: %s\n", loadavg().c_str());
  std::printf("%8s  %12s %12s %6s  %14s %14s %6s\n", "entries", "open host", "open eng", "ratio", "create host",
              "create eng", "ratio");
  for (int n : sizes) {
    const std::string bytes = catalogbytes(n), hname = "H" + std::to_string(n), ename = "G" + std::to_string(n);
    writefile(hl, hname, bytes);
    writefile(hl, ename, bytes);
    std::vector<double> ho_t, eo_t;
    for (int r = 0; r < runs; ++r) {
      hpxcatreq_t q = request(hl, hname);
      hpxcat_t *c = nullptr;
      double t0 = now();
      ASSERT_EQ(hpxcatopen(&q, &c), 0) << side.logtext();
      ho_t.push_back(now() - t0);
      ASSERT_EQ(c->dir->count, n);
      ASSERT_EQ(hpxcatclose(c, 0), 0);
      hpde_cat_t *ec = nullptr;
      t0 = now();
      ASSERT_EQ(hpdecatopen(anchor_, &erec, pad(ename, 8).c_str(), 4, 0, &ec), 0) << pendingtext();
      eo_t.push_back(now() - t0);
      ASSERT_EQ(hpdecatclose(ec), 0);
    }
    // Entry creation: each new entry's open and close, in the catalog opened once.
    hpxcatreq_t q = request(hl, hname);
    hpxcat_t *c = nullptr;
    ASSERT_EQ(hpxcatopen(&q, &c), 0);
    double t0 = now();
    for (int i = 0; i < adds; ++i) {
      hpxcatdesc_t d{};
      const std::string nm = "NEW" + std::to_string(i);
      d.namelen = static_cast<int16_t>(nm.size());
      std::memset(d.name, ' ', 32);
      std::memcpy(d.name, nm.data(), nm.size());
      std::memcpy(d.type, "DATA    ", 8);
      d.cat = c;
      d.mode = 8;
      hpxcatent_t *e = nullptr;
      ASSERT_EQ(hpxcatentopen(&d, &e), 0) << side.logtext();
      ASSERT_EQ(hpxcatentclose(e, 0), 0);
    }
    const double hc = (now() - t0) / adds;
    ASSERT_EQ(hpxcatclose(c, 0), 0);
    hpde_cat_t *ec = nullptr;
    ASSERT_EQ(hpdecatopen(anchor_, &erec, pad(ename, 8).c_str(), 4, 0, &ec), 0);
    t0 = now();
    for (int i = 0; i < adds; ++i) {
      const std::string k = pad("DATA", 8) + pad("NEW" + std::to_string(i), 32);
      hpde_catent_t *e = nullptr;
      ASSERT_EQ(hpdecatentopen(ec, k.data(), 0, 4, nullptr, 0, &e), 0) << pendingtext();
      ASSERT_EQ(hpdecatentclose(e, 0), 0);
    }
    const double ec_t = (now() - t0) / adds;
    ASSERT_EQ(hpdecatclose(ec), 0);
    const double hom = median(ho_t), eom = median(eo_t);
    std::printf("%8d  %10.3fms %10.3fms %6.2f  %12.3fms %12.3fms %6.2f\n", n, hom * 1e3, eom * 1e3, hom / eom,
                hc * 1e3, ec_t * 1e3, hc / ec_t);
    std::fflush(stdout);
  }
  std::printf("load: %s\n", loadavg().c_str());
}

}  // namespace
