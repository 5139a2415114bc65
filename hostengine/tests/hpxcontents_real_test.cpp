// The member contents listing of a member opened on a real supervisor and data server: a compressed table of
// domain DOM2 with rows, a numeric and a composite index and their key statistics, opened for input with
// VORNVERB=YES; the listing shows the rights the server grants, its compression statistics and both indexes
// with their key ranges as the server delivers them, decoded and formatted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../eng/tests/memtest.h"
#include "hpxcontents.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoecls.h"
#include "hpxoeopn.h"
#include "hsenc64.h"
#include "reallib.h"

namespace {

// Table CARS, compressed, owned by alice: PRICE (numeric, DOLLAR12.2, indexed), MAKE (8 characters) and YEAR
// (numeric), with the composite index MAKEYR over MAKE and YEAR; 300 rows: PRICE from -150.5 up by 1.25,
// MAKE one of four, YEAR 1990 + row % 30.
const char *const kMakes[] = {"VOLVO   ", "AUDI    ", "SAAB    ", "FIAT    "};
void makecars(const std::string &dir) {
  memtest::table(
      dir + "/d2", "CARS", {{"PRICE", DA_VT_NUM, 8}, {"MAKE", DA_VT_CHAR, 8}, {"YEAR", DA_VT_NUM, 8}}, 300,
      [](int64_t row, uint8_t *p) {
        const int64_t i = row - 1;
        const double price = -150.5 + 1.25 * static_cast<double>(i), year = static_cast<double>(1990 + i % 30);
        std::memcpy(p, &price, 8);
        std::memcpy(p + 8, kMakes[i % 4], 8);
        std::memcpy(p + 16, &year, 8);
      },
      {{"PRICE", {1}, DA_IXF_IDX | DA_IXF_HYB}, {"MAKEYR", {2, 3}, DA_IXF_IDX | DA_IXF_HYB}}, "alice", 0, [](da_openreq_t &r, std::vector<da_namestr_t> &v) {
        r.options |= DA_OPT_COMPRESS;
        std::memcpy(r.conv, "VORNRLC2", 8);
        v[0].format = "DOLLAR";
        v[0].formlen = 6;
        v[0].nfl = 12;
        v[0].nfd = 2;
      });
  // The key ranges and distinct counts as a writer that builds the indexes stores them: keys in the
  // order-preserving form, most significant byte first.
  auto numkey = [](double v) {
    uint8_t k[8];
    std::memcpy(k, &v, 8);
    hsdkey(k, 8);
    return std::string(reinterpret_cast<const char *>(k), 8);
  };
  da_libparm_t lp;
  lp.path = dir + "/d2";
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r;
  r.namelen = 4;
  std::memcpy(r.name, "CARS", 4);
  r.mode = 2;
  std::memcpy(r.memtype, "DATA    ", 8);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  struct {
    const char *name;
    std::string lo, hi;
    int64_t distinct;
  } const stats[] = {{"PRICE", numkey(-150.5), numkey(223.25), 300},
                     {"MAKEYR", "AUDI    " + numkey(1991), "VOLVO   " + numkey(2018), 60}};
  for (const auto &s : stats) {
    da_keystatrec_t ks;
    ks.low = reinterpret_cast<const uint8_t *>(s.lo.data());
    ks.high = reinterpret_cast<const uint8_t *>(s.hi.data());
    ks.statA = s.distinct;
    ASSERT_EQ(dasetkeystat(f, s.name, static_cast<int>(std::strlen(s.name)), &ks), 0) << s.name;
  }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

class HpxContentsReal : public reallib::RealLib {
 protected:
  static void SetUpTestSuite() {
    prestart_ = makecars;
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    prestart_ = nullptr;
  }
  void SetUp() override {
    RealLib::SetUp();
    assign("CARLIB");
  }
  hpxmem_t *open(hpxmrec_t &rec, uint32_t flags) {
    hpxmemreq_t req{};
    std::memcpy(req.libref, "CARLIB  ", 8);
    req.lib = lib_->lib;
    req.namelen = 4;
    std::memset(req.name, ' ', 32);
    std::memcpy(req.name, "CARS", 4);
    std::memcpy(req.type, "DATA    ", 8);
    std::memcpy(req.compress, "NO      ", 8);
    std::memset(req.encrypt, ' ', 8);
    req.flags = flags;
    req.hostrd = hostrd_;
    rec = hpxmrec_t{};
    const hs_rc_t rc = hpxoeopn(nullptr, &rec, &req);
    EXPECT_EQ(rc, 0) << side_->logtext() << vs_->out();
    return rc == 0 ? rec.mem : nullptr;
  }
  std::vector<std::pair<std::string, std::string>> list(hpxmrec_t &rec) {
    hpxcontents_t *c = nullptr;
    EXPECT_EQ(hpxcontents(&rec, &c), 0);
    std::vector<std::pair<std::string, std::string>> out;
    if (c == nullptr) return out;
    const hpxlibitem_t *it = hpxcontitems(c);
    for (int32_t i = 0; i < c->count; ++i)
      out.emplace_back(std::string(it[i].label, static_cast<size_t>(it[i].labellen)),
                       std::string(it[i].value, static_cast<size_t>(it[i].valuelen)));
    EXPECT_EQ(hpxcontentsfree(c), 0);
    return out;
  }
  void *hostrd_[4] = {};
};

std::string pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

TEST_F(HpxContentsReal, VerboseListingShowsRightsCompressionAndDecodedKeyRanges) {
  side_->host.settings["VORNVERB"] = "YES";
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->verbose, 1);
  EXPECT_EQ(m->nobs, 300);
  const auto p = list(rec);
  std::string all;
  for (const auto &e : p) all += "[" + e.first + "] [" + e.second + "]\n";
  auto value = [&p](const std::string &label) {
    for (const auto &e : p)
      if (e.first == label) return e.second;
    return std::string("<none>");
  };
  EXPECT_EQ(value("Blocking Factor (obs/block)"), std::to_string(m->blkrows)) << all;
  EXPECT_EQ(value("ACL User Access(R,W,A,C)").size(), 9u) << all;
  EXPECT_EQ(value("ACL UserName"), "ALICE   ") << all;
  EXPECT_EQ(value("Data set is a Cluster  "), " NO") << all;
  // The server's compression statistics: its blocks and the raw block size.
  EXPECT_EQ(value("           Compressed Info"), " ") << all;
  EXPECT_NE(value("# Compressed blocks   "), "<none>") << all;
  EXPECT_NE(value("# Compressed blocks   "), "0") << all;
  EXPECT_NE(value("Raw data blocksize    "), "<none>") << all;
  // Both indexes in name order with their key ranges as the server keeps them.
  std::vector<std::string> idx;
  bool in = false;
  for (const auto &e : p) {
    if (e.first == "            Alphabetic List of Index Info") in = true;
    else if (in && e.first.rfind("   ", 0) == 0) in = false;
    else if (in) idx.push_back("[" + e.first + "] [" + e.second + "]");
  }
  ASSERT_EQ(idx.size(), 8u) << all;
  EXPECT_EQ(idx[0].substr(idx[0].find("] [") + 3), pad("MAKEYR", 32) + "]") << all;
  EXPECT_EQ(idx[1], "[KeyValue (Min)] [AUDI    ,        1991]") << all;
  EXPECT_EQ(idx[2], "[KeyValue (Max)] [VOLVO   ,        2018]") << all;
  EXPECT_EQ(idx[4].substr(idx[4].find("] [") + 3), pad("PRICE", 32) + "]") << all;
  EXPECT_EQ(idx[5], "[KeyValue (Min)] [    $-150.50]") << all;
  EXPECT_EQ(idx[6], "[KeyValue (Max)] [     $223.25]") << all;
  EXPECT_EQ(idx[7], "[# of Discrete values] [300         ]") << all;
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  // Without VORNVERB the listing stops after the cluster question.
  side_->host.settings.erase("VORNVERB");
  m = open(rec, 0x1);
  ASSERT_NE(m, nullptr);
  const auto plain = list(rec);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.back().first, "Data set is a Cluster  ");
  EXPECT_EQ(plain.size(), 7u);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

}  // namespace
