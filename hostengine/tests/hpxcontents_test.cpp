// The member contents listing over open-member handles made here: the verbose listing of a member with two
// indexes, access entries, minimum and maximum values, ranges and compression statistics against its golden
// file; generation rows; cluster member counts and the split of a long member list; the number decoding of
// stored keys for each server platform family and the missing-value codes; damaged key parts left out; the
// directory sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hostenv.h"
#include "hpxconn.h"
#include "hpxcontents.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hsenc64.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// The stored key of a double as the data server makes it (order-preserving, most significant byte first),
// cut to its first n bytes.
std::string key(double v, int n) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  uint8_t *p = b + 8 - n;  // the n most significant bytes of this machine's double
  hsdkey(p, n);
  return std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
}

// An open-member handle with everything the listing reads, on the test host.
struct Member {
  hpxmem_t m{};
  hpxoinfo_t o{};
  hpxmattr_t a{};
  hpxlib_t lib{};
  hpxconn_t *conn = nullptr;
  std::vector<hpxcol_t> cols;
  std::vector<std::string> colareas;
  std::vector<std::vector<char>> blocks;  // index descriptors with their parts
  std::vector<hpxdirent_t> idxdir, xdir;
  std::vector<hpxxnode_t> nodes;
  std::vector<hpxxcoldir_t> xcoldir;
  std::vector<hpxxcol_t> xcolent;
  std::vector<std::string> xtexts;
  std::vector<hpxgen_t> gens;
  std::string yinfo, xinfo;

  explicit Member(const char *platform = "LNX     ") {
    conn = static_cast<hpxconn_t *>(mcnalloc(sizeof(hpxconn_t)));
    std::memcpy(conn->platform, platform, 8);
    lib.conn = conn;
    lib.level = 52;
    m.lib = &lib;
    m.oinfo = &o;
    m.mattr = &a;
    m.blkrows = 1260;
    m.nobs = 40;
    a.deleted = 2;
    std::memcpy(o.compname, "        ", 8);
    std::memcpy(o.r31, "ALICE   ", 8);
    std::memcpy(o.r32, "BOB     ", 8);
    std::memcpy(o.r48, "        ", 8);
    o.r28[1] = 0x01;
    cols.reserve(16);
    colareas.reserve(16);
    blocks.reserve(16);
    xtexts.reserve(32);
  }
  ~Member() { mcnfree(conn); }
  void transcode(bool on) { m.xfer.transcode = on ? 1 : 0; }
  void column(const std::string &name, uint8_t type, int32_t len, const std::string &fmt = "", int16_t w = 0,
              int16_t d = 0) {
    colareas.push_back(pad(name, 32) + pad(fmt, 32));
    hpxcol_t c{};
    c.type = type;
    c.length = len;
    c.number = static_cast<int32_t>(cols.size()) + 1;
    c.fmtw = w;
    c.fmtd = d;
    cols.push_back(c);
  }
  void finishcols() {
    for (size_t i = 0; i < cols.size(); ++i) {
      cols[i].name = colareas[i].data();
      if (colareas[i][32] != ' ') {
        cols[i].fmtname = colareas[i].data() + 32;
        cols[i].fmtlen = static_cast<int16_t>(colareas[i].find(' ', 32) - 32);
      }
    }
    m.xfer.cols = cols.data();
    m.xfer.ncols = static_cast<int32_t>(cols.size());
  }
  // An index over key columns (numbers as the server sends them: its byte order, this machine's here).
  void index(const std::string &name, int32_t flags, int32_t distinct, const std::vector<int32_t> &keycols,
             const std::string &lo, const std::string &hi, int32_t clen = -1) {
    std::vector<char> blk(sizeof(hpxidxd_t) + lo.size() + hi.size() + 4 * keycols.size() + 8);
    auto *d = reinterpret_cast<hpxidxd_t *>(blk.data());
    char *p = blk.data() + sizeof(hpxidxd_t);
    std::memcpy(d->name, pad(name, 32).data(), 32);
    d->flags = flags;
    d->value = distinct;
    d->ncols = static_cast<int32_t>(keycols.size());
    d->alen = static_cast<int32_t>(lo.size());
    d->a = p;
    std::memcpy(p, lo.data(), lo.size());
    p += lo.size();
    d->blen = static_cast<int32_t>(hi.size());
    d->b = p;
    std::memcpy(p, hi.data(), hi.size());
    p += hi.size();
    d->c = p;
    std::memcpy(p, keycols.data(), 4 * keycols.size());
    d->clen = clen >= 0 ? clen : static_cast<int32_t>(4 * keycols.size());
    d->next = m.idxdesc;
    m.idxdesc = d;
    hpxdirent_t e{};
    std::memcpy(e.key, d->name, 8);
    e.node = d;
    idxdir.push_back(e);
    blocks.push_back(std::move(blk));
    m.idxdir = idxdir.data();
    m.nidx = static_cast<int32_t>(idxdir.size());
  }
  void acl(const std::string &user, int32_t rights) {
    hpxxnode_t n{};
    std::memcpy(n.x1, pad(user, 8).data(), 8);
    n.x2 = rights;
    nodes.push_back(n);
  }
  void finishacl() {
    xdir.clear();
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      hpxdirent_t e{};
      std::memcpy(e.key, nodes[i].x1, 8);
      e.node = &nodes[i];
      xdir.push_back(e);
    }
    m.xlist = nodes.empty() ? nullptr : nodes.data();
    m.xdir = xdir.data();
    o.nxent = static_cast<int32_t>(nodes.size());
  }
  void minmax(const std::string &name, uint8_t type, const std::string &lo, const std::string &hi) {
    xtexts.push_back(lo);
    xtexts.push_back(hi);
    hpxxcol_t e{};
    e.type = type;
    e.xlen = static_cast<int32_t>(lo.size());
    e.x = xtexts[xtexts.size() - 2].data();
    e.ylen = static_cast<int32_t>(hi.size());
    e.y = xtexts.back().data();
    xcolent.push_back(e);
    hpxxcoldir_t d{};
    std::memcpy(d.name, pad(name, 32).data(), 32);
    xcoldir.push_back(d);
  }
  void finishminmax() {
    xcolent.reserve(xcolent.size());
    for (size_t i = 0; i < xcoldir.size(); ++i) xcoldir[i].ent = &xcolent[i];
    m.xcoldir = xcoldir.data();
    m.xcolcnt = static_cast<int32_t>(xcoldir.size());
  }
  // A cluster's members and their row counts (the generation entries of the same positions).
  void cluster(const std::vector<std::pair<std::string, int64_t>> &members) {
    yinfo.clear();
    gens.clear();
    for (const auto &mb : members) {
      yinfo += pad(mb.first, 32);
      hpxgen_t g{};
      g.g4 = mb.second;
      gens.push_back(g);
    }
    m.yinfo = yinfo.data();
    m.yinfolen = static_cast<int32_t>(yinfo.size());
    m.genlist = gens.data();
    o.gencount = static_cast<int32_t>(gens.size());
  }
};

struct HpxContents : ::testing::Test {
  zorhost::Host host;
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override {
    EXPECT_EQ(host.liveblocks(), 0);
    mcnctxset(nullptr, nullptr);
  }
  // The listing of a handle as pairs, released again; the block's entries all lie inside it.
  Pairs list(Member &mb) {
    hpxmrec_t rec{};
    rec.mem = &mb.m;
    hpxcontents_t *c = nullptr;
    EXPECT_EQ(hpxcontents(&rec, &c), 0);
    Pairs out;
    if (c == nullptr) return out;
    const hpxlibitem_t *it = hpxcontitems(c);
    for (int32_t i = 0; i < c->count; ++i) {
      EXPECT_NE(it[i].value, nullptr);
      out.emplace_back(std::string(it[i].label, static_cast<size_t>(it[i].labellen)),
                       std::string(it[i].value, static_cast<size_t>(it[i].valuelen)));
    }
    EXPECT_EQ(hpxcontentsfree(c), 0);
    return out;
  }
  static std::string value(const Pairs &p, const std::string &label) {
    for (const auto &e : p)
      if (e.first == label) return e.second;
    return "<none>";
  }
  // One line per entry: "[label] [value]", control bytes as \xHH.
  static std::vector<std::string> lines(const Pairs &p) {
    auto shown = [](const std::string &s) {
      std::string o;
      for (unsigned char c : s) {
        if (c >= 0x20) {
          o += static_cast<char>(c);
          continue;
        }
        char t[8];
        std::snprintf(t, sizeof t, "\\x%02X", c);
        o += t;
      }
      return o;
    };
    std::vector<std::string> out;
    for (const auto &e : p) out.push_back("[" + shown(e.first) + "] [" + shown(e.second) + "]");
    return out;
  }
};

// The member of the golden listing: compressed, with two indexes (a numeric key in its format, and a
// character and numeric key), three access entries, minimum and maximum values, ranges, partition size
// and slots, on a server that stores in this machine's order.
void golden(Member &mb) {
  mb.m.verbose = 1;
  mb.o.r28[0] = 0x01;
  mb.o.r28[1] = 0x47;
  mb.o.r49 = 0x03;
  std::memcpy(mb.o.compname, "VORNRDC ", 8);
  std::memcpy(mb.o.r48, "STAFF   ", 8);
  mb.o.r56 = 1;
  mb.o.partcols = 1;
  mb.o.r46 = 5;
  for (int i = 0; i < 6; ++i) mb.o.r40[i] = (i == 5 ? 65536 : 10 + i);
  mb.o.gencnt = int64_t{2} << 40;
  mb.o.genlimit = 16;
  mb.o.gencount = 3;
  mb.o.flags = 8;
  mb.column("PRICE", HPX_COL_NUM, 8, "DOLLAR", 12, 2);
  mb.column("MAKE", HPX_COL_CHAR, 8);
  mb.column("YEAR", HPX_COL_NUM, 4);
  mb.finishcols();
  mb.index("PRICEIX", 0x4, 37, {1}, key(9999.5, 8), key(125000, 8));
  mb.index("MAKEYEAR", 0x18, 12, {2, 3}, "AUDI    " + key(1998, 4), "VOLVO   " + key(-12, 4));
  mb.acl("carol", 0x01);
  mb.acl("bob", 0x03);
  mb.acl("alice", 0x47);
  mb.finishacl();
  mb.minmax("PRICE", HPX_COL_NUM, key(9999.5, 8), key(125000, 8));
  mb.minmax("MAKE", HPX_COL_CHAR, "AUDI    ", "VOLVO   ");
  mb.finishminmax();
  mb.xinfo = std::string("PRICE<1000\0PRICE<5000\0", 22);
  mb.m.xinfo = mb.xinfo.data();
  mb.m.xinfolen = static_cast<int32_t>(mb.xinfo.size());
}

TEST_F(HpxContents, VerboseListingEqualsTheGoldenFile) {
  Member mb;
  golden(mb);
  const auto got = lines(list(mb));
  const auto want = hostenv::lines(hostenv::golden("contents.txt"));
  std::string all;
  for (const auto &l : got) all += l + "\n";
  EXPECT_EQ(got, want) << all;
  // The listing sorted the directories and marked the ranges in the handle: a second listing is the same.
  EXPECT_EQ(lines(list(mb)), got);
  EXPECT_EQ(std::string(mb.m.xinfo, 22), std::string("PRICE<1000&PRICE<5000\0", 22));
}

TEST_F(HpxContents, PlainMemberListsAtMostThirteenEntries) {
  Member mb;
  std::memcpy(mb.o.compname, "DEFAULT ", 8);
  auto p = list(mb);
  EXPECT_EQ(lines(p), (std::vector<std::string>{
                          "[Blocking Factor (obs/block)] [1260]", "[ACL Entry] [NO ]",
                          "[ACL User Access(R,W,A,C)] [(Y,N,N,N)]", "[ACL UserName] [BOB     ]",
                          "[ACL OwnerName] [ALICE   ]", "[Data set is Ranged] [ NO]", "[Data set is a Cluster  ] [ NO]"}));
  // Every conditional entry of the short listing at once.
  std::memcpy(mb.o.compname, "VORNRDC ", 8);
  mb.o.r28[0] = 0x45;
  mb.o.r49 = 0x40;
  std::memcpy(mb.o.r48, "STAFF   ", 8);
  mb.o.partcols = 1;
  mb.o.r56 = 1;
  p = list(mb);
  EXPECT_EQ(p.size(), 13u);
  EXPECT_EQ(value(p, "ACL Default Access(R,W,A,C)"), "(Y,N,Y,Y)");
  EXPECT_EQ(value(p, "ACL Group Access(R,W,A,C)"), "(N,N,N,Y)");
  EXPECT_EQ(value(p, "Disk Compression Name"), "VORNRDC ");
  // A server below version 1 names neither compression nor group.
  mb.lib.level = 0;
  p = list(mb);
  EXPECT_EQ(p.size(), 11u);
  EXPECT_EQ(value(p, "ACL GroupName"), "<none>");
  hpxcontents_t *none = nullptr;
  EXPECT_EQ(hpxcontentsfree(none), 0);
}

TEST_F(HpxContents, GenerationRowsWithTheirDatesAndCounts) {
  Member mb;
  mb.m.genmax = 5;
  mb.gens.resize(2);
  const double d1 = 21929, d2 = 21960;  // 01/15/2020 and 02/15/2020 as days since 1960
  std::memcpy(&mb.gens[0].g3, &d1, 8);
  std::memcpy(&mb.gens[1].g3, &d2, 8);
  mb.gens[0].g4 = 120;
  mb.gens[1].g4 = 7;
  mb.m.genlist = mb.gens.data();
  mb.m.gencount = 2;
  mb.o.gencount = 2;
  const auto p = list(mb);
  const auto l = lines(p);
  const std::vector<std::string> rows(l.begin() + 5, l.begin() + 9);
  EXPECT_EQ(rows, (std::vector<std::string>{"[Max # of Generations] [5]",
                                            "[Generation  #] [   Generation Date   # of obs]",
                                            "[      1] [      01/15/2020         120]",
                                            "[      2] [      02/15/2020         7]"}));
  // A ranged member lists no generations.
  mb.o.flags = 2;
  EXPECT_EQ(value(list(mb), "Max # of Generations"), "<none>");
}

TEST_F(HpxContents, ClusterCountsAndHugeValues) {
  Member mb;
  mb.cluster({{"A", 10}, {"B", 0x7FFFFFFFFFFFFFFF}, {"C", int64_t{3} << 40}, {"D", 0}, {"E", (int64_t{3} << 40) + 1}});
  auto p = list(mb);
  EXPECT_EQ(value(p, "Data set is a Cluster  "), "YES");
  EXPECT_EQ(value(p, "Cluster Members are"), "A(10),B(Undetermined),C(3T),D(0),E(3298534883329)");
  EXPECT_EQ(value(p, "Max # of Generations"), "<none>");  // a member list shows no generations
  // The distributed labels, and a partition size that is huge, with the entries after it intact.
  mb.lib.gridmark = 1;
  mb.m.verbose = 1;
  mb.o.gencnt = 0x7FFFFFFFFFFFFFFF;
  mb.o.genlimit = 4;
  mb.o.flags = 0x10 | 8;
  p = list(mb);
  EXPECT_EQ(value(p, "Data set is Distributed"), "YES");
  EXPECT_EQ(value(p, "Distributed Members are   "), "A(10),B(Undetermined),C(3T),D(0),E(3298534883329)");
  const auto l = lines(p);
  const std::vector<std::string> tail(l.end() - 4, l.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"[Data Partsize  ] [Undetermined]", "[Max Slots      ] [DYNAMIC]",
                                            "[In Use Slots   ] [5]", "[Data set has Constraint  ] [YES]"}));
  // Fewer count entries than members: the members without one are listed by name.
  mb.o.gencount = 2;
  EXPECT_EQ(value(list(mb), "Distributed Members are   "), "A(10),B(Undetermined),C,D,E");
}

TEST_F(HpxContents, LongMemberListSplitsAfterTheMemberThatPassesTheLimit) {
  Member mb;
  std::vector<std::pair<std::string, int64_t>> members;
  std::string whole;
  for (int i = 0; i < 2500; ++i) {
    const std::string n = "MEMBER_" + std::to_string(i) + std::string(static_cast<size_t>(i % 17), 'X');
    members.emplace_back(n, i);
    whole += (i > 0 ? "," : "") + n + "(" + std::to_string(i) + ")";
  }
  mb.cluster(members);
  const auto p = list(mb);
  std::vector<std::string> parts;
  for (const auto &e : p) {
    if (e.first == "Cluster Members are") {
      EXPECT_TRUE(parts.empty());
      parts.push_back(e.second);
    } else if (e.first == "Cluster Members continued       ") {
      EXPECT_FALSE(parts.empty());
      parts.push_back(e.second);
    }
  }
  ASSERT_GE(parts.size(), 2u) << whole.size();
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string &v = parts[i];
    EXPECT_NE(v.front(), ',');
    EXPECT_NE(v.back(), ',');
    if (i + 1 < parts.size()) {
      EXPECT_GT(v.size(), 32000u);
      EXPECT_LE(v.substr(0, v.rfind(',')).size(), 32000u);  // without its last member it had not passed
    }
    joined += (i > 0 ? "," : "") + v;
  }
  EXPECT_EQ(joined, whole);
}

// Stored numbers decode for every platform family: reversed and plain, transcoded or not, 8 and 4 bytes.
TEST_F(HpxContents, StoredNumbersDecodeOnEveryPlatform) {
  struct P {
    const char *name;
    bool transcode;
  } const plats[] = {{"LNX     ", false}, {"NT      ", false}, {"LAX     ", true}, {"NT      ", true}, {"HP-UX   ", true}};
  const double values[] = {0.0, 1.5, -2.25, 1e10, -1e-3, 125000.0, std::numeric_limits<double>::max()};
  for (const P &pl : plats) {
    Member mb(pl.name);
    mb.transcode(pl.transcode);
    for (double v : values) {
      SCOPED_TRACE(std::string(pl.name) + " " + std::to_string(v));
      // The big-endian platforms store the same key bytes: the key is the number's most significant byte
      // first on every server.
      double got = -1;
      ASSERT_TRUE(hpxnumdecode(&mb.m, key(v, 8).data(), 8, &got));
      EXPECT_EQ(got, v);
      // Four bytes: the number cut to its four most significant bytes, widened with four zero bytes.
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      bits &= 0xFFFFFFFF00000000ull;
      double cut;
      std::memcpy(&cut, &bits, 8);
      ASSERT_TRUE(hpxnumdecode(&mb.m, key(v, 4).data(), 4, &got));
      EXPECT_EQ(got, cut);
    }
    double got = 0;
    EXPECT_FALSE(hpxnumdecode(&mb.m, "123456789", 9, &got));
    EXPECT_FALSE(hpxnumdecode(&mb.m, "1", 0, &got));
  }
}

TEST_F(HpxContents, SignDecodingConversionModesAndMissingCodes) {
  uint8_t pos[3] = {0x81, 0x22, 0x33}, neg[3] = {0x7e, 0xdd, 0xcc};
  hpxkeydecode(pos, 3, 0);
  hpxkeydecode(neg, 3, 0);
  EXPECT_EQ(std::vector<uint8_t>(pos, pos + 3), (std::vector<uint8_t>{0x01, 0x22, 0x33}));
  EXPECT_EQ(std::vector<uint8_t>(neg, neg + 3), (std::vector<uint8_t>{0x81, 0x22, 0x33}));
  // A NaN's byte 5 through the table of negated codes; other numbers and mode 128 untouched.
  struct C {
    uint8_t code, want;
  } const codes[] = {{0x00, 0x20}, {0xFF, 0xD2}, {0xFE, 0xD1}, {0xFD, 0xBE}, {0xE4, 0xA5}, {0xE3, 0x00},
                     {0xE2, 0xFF}, {0xC7, 0xE4}, {0xC6, 0x00}, {0xB1, 0x00}, {0xB0, 0xB0}, {0x50, 0x50}};
  for (const C &c : codes) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const uint8_t nan[8] = {0, 0, 0, 0, 0, c.code, 0xF0, 0xFF};
    uint8_t t[8];
    hpxnumconv(nan, 8, t, 8, 48);
    EXPECT_EQ(t[5], c.want);
    uint8_t rev[8];
    for (int i = 0; i < 8; ++i) rev[i] = nan[7 - i];
    hpxnumconv(rev, 8, t, 8, 80);
    EXPECT_EQ(t[5], c.want);
    EXPECT_EQ(t[7], 0xFF);
    hpxnumconv(nan, 8, t, 8, 128);
    EXPECT_EQ(t[5], c.code);
  }
  const uint8_t one[8] = {0, 0, 0, 0, 0, 0xFE, 0xF0, 0x3F};  // a number, not a NaN
  uint8_t t[8];
  hpxnumconv(one, 8, t, 8, 48);
  EXPECT_EQ(t[5], 0xFE);
  // Short numbers fill the last bytes; widening puts them at the end of the double.
  const uint8_t four[4] = {0, 0, 0xF0, 0x3F};
  EXPECT_EQ(hpxnumwiden(four, 4), 1.0);
  hpxnumconv(four, 4, t, 4, 80);
  EXPECT_EQ(std::vector<uint8_t>(t, t + 4), (std::vector<uint8_t>{0x3F, 0xF0, 0, 0}));
}

TEST_F(HpxContents, DamagedKeyPartsAreLeftOutAndDeletedRowsShowNA) {
  Member mb;
  mb.m.verbose = 1;
  mb.column("PRICE", HPX_COL_NUM, 8);
  mb.column("MAKE", HPX_COL_CHAR, 8);
  mb.finishcols();
  const std::string k = key(3.0, 8);
  mb.index("AOK", 0x4, 1, {1}, k, k);
  mb.index("BNUMBER0", 0x4, 1, {0}, k, k);            // no column 0
  mb.index("CNUMBER3", 0x4, 1, {3}, k, k);            // beyond the member's columns
  mb.index("DSHORTA", 0x4, 1, {1, 2}, k + "ABC", k + "ABCDEFGH");  // part A shorter than its two columns
  mb.index("ESHORTC", 0x4, 1, {1, 2}, k + "ABCDEFGH", k + "ABCDEFGH", 4);  // part C holds one column number
  mb.index("FDAMAGE", 0x24, 1, {1}, k, k);
  mb.index("GSEG", 0x8, 1, {1}, k, k);  // neither bit 4 nor 0x10: no key values
  mb.cols[1].length = 8;
  auto p = list(mb);
  auto l = lines(p);
  const auto from = std::find(l.begin(), l.end(), "[            Alphabetic List of Index Info] [ ]");
  ASSERT_NE(from, l.end());
  const std::vector<std::string> idx(from + 1, l.end());
  const std::string na = "[KeyValue (Min)] [N/A]", nb = "[KeyValue (Max)] [N/A]", nd = "[# of Discrete values] [N/A]";
  const std::string one = "[# of Discrete values] [1           ]";
  EXPECT_EQ(idx, (std::vector<std::string>{
                     "[Index] [" + pad("AOK", 32) + "]", "[KeyValue (Min)] [           3]",
                     "[KeyValue (Max)] [           3]", one,
                     "[Index] [" + pad("BNUMBER0", 32) + "]", one,
                     "[Index] [" + pad("CNUMBER3", 32) + "]", one,
                     "[Index] [" + pad("DSHORTA", 32) + "]", "[KeyValue (Max)] [           3,ABCDEFGH]", one,
                     "[Index] [" + pad("ESHORTC", 32) + "]", one,
                     "[Damaged Index] [" + pad("FDAMAGE", 32) + "]", "[KeyValue (Min)] [           3]",
                     "[KeyValue (Max)] [           3]", one,
                     "[B-tree index] [" + pad("GSEG", 32) + "]", na, nb, nd}))
      << ::testing::PrintToString(l);
  // Every row deleted: no key values for any index.
  mb.a.deleted = mb.m.nobs;
  l = lines(list(mb));
  EXPECT_EQ(std::count(l.begin(), l.end(), na), 7);
  EXPECT_EQ(std::count(l.begin(), l.end(), nd), 7);
}

TEST_F(HpxContents, ShellSortOrdersByTheKeyBytesUnsigned) {
  std::mt19937 rng(7);
  std::vector<hpxxcoldir_t> e(301);
  for (auto &x : e) {
    for (char &c : x.name) c = static_cast<char>(rng() % 4 == 0 ? 0xC3 : 'A' + rng() % 5);
    x.ent = reinterpret_cast<hpxxcol_t *>(static_cast<uintptr_t>(rng()));
  }
  auto want = e;
  std::stable_sort(want.begin(), want.end(), [](const hpxxcoldir_t &a, const hpxxcoldir_t &b) {
    return std::memcmp(a.name, b.name, 32) < 0;
  });
  hpxsortent(e.data(), static_cast<int32_t>(e.size()));
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(std::memcmp(e[i].name, want[i].name, 32), 0) << i;
    if (i > 0) {
      EXPECT_LE(std::memcmp(e[i - 1].name, e[i].name, 32), 0) << i;
    }
  }
  // Every entry keeps its own pointer (the whole 40 bytes move).
  std::vector<uintptr_t> a, b;
  for (const auto &x : e) a.push_back(reinterpret_cast<uintptr_t>(x.ent));
  for (const auto &x : want) b.push_back(reinterpret_cast<uintptr_t>(x.ent));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  hpxsortent(nullptr, 5);
  hpxsortent(e.data(), 1);
}

}  // namespace
