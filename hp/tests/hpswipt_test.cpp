// Index information, drop and point, and index-point delivery, through the data server program as a real
// child process with a data-path client on 127.0.0.1: the index list with kinds and key columns, the drop of
// a missing index (a warning with its text), key ranges set by the index point request and by requests on
// the data path, each delivered portion by portion and compared with the rows a brute-force pass over the
// table finds, and the refusal of bodies and keys that do not fit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../sda/tests/dataset.h"
#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hpchild.h"
#include "hpswtest.h"
#include "hsrle.h"

namespace {

using hpchild::Served;

constexpr int64_t kRows = 6000;
constexpr uint32_t kExclusive = 0x8;  // open flag: exclusive, so that indexes can be defined
constexpr int32_t kRowLen = 24;  // u (numeric 8), c (character 8), d (character 8)

// Row r (1-based): u = r; c = "K" and r mod 400 in four digits, so that keys repeat; d = "D" and r.
std::string key_of(int64_t r) {
  char k[16];
  std::snprintf(k, sizeof k, "K%04d   ", static_cast<int>(r % 400));
  return std::string(k, 8);
}
std::string row_of(int64_t r) {
  std::string row(kRowLen, ' ');
  const double u = static_cast<double>(r);
  std::memcpy(row.data(), &u, 8);
  std::memcpy(row.data() + 8, key_of(r).data(), 8);
  char d[16];
  std::snprintf(d, sizeof d, "D%07d", static_cast<int>(r));
  std::memcpy(row.data() + 16, d, 8);
  return row;
}

void mktable(const std::string &dir, const char *name, int64_t rows) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = datest::request(name, 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.dmrows = 1024;
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("JOHN    ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  const char *names[] = {"u", "c", "d"};
  std::vector<da_namestr_t> v(3);
  for (int i = 0; i < 3; ++i) {
    dataset::column(v[i], names[i], i == 0 ? DA_VT_NUM : DA_VT_CHAR, 8 * i, 8, i + 1);
  }
  ASSERT_EQ(DADEFVARS(f, 3, v.data()), 0);
  if (rows > 0) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    std::string all;
    for (int64_t i = 1; i <= rows; ++i) all += row_of(i);
    da_iovec_t el;
    el.buf = all.data();
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
    el.count = static_cast<int32_t>(rows);
    el.pos = 1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// Adds a global B-tree on column `col` to table `name` holding the keys of its first `held` rows, its
// statistics saying so: with fewer rows than the table the open check marks it as needing attention.
void addindex(const std::string &dir, const char *name, const char *ix, int32_t col, int64_t held) {
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = datest::request(name, 4);
  std::memcpy(r.memtype, "DATA    ", 8);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  std::string all;
  for (int64_t i = 1; i <= held; ++i) all += row_of(i);
  da_idxname_t n;
  n.len = static_cast<uint16_t>(std::strlen(ix));
  std::memcpy(n.name, ix, n.len);
  ix_upd_t *u = nullptr;
  ASSERT_EQ(ixcreat(f, &n, IX_CR_GLOBAL, 1, &col, nullptr, nullptr, 64, &u), 0);
  int32_t k = static_cast<int32_t>(held);
  ASSERT_EQ(u->IXADD(u, all.data(), 1, &k), 0);
  ix_stat_t st;
  ASSERT_GE(u->IXFINISH(u, held, &st), 0);
  da_keystatrec_t ks;
  ks.statA = held;
  ks.statB = st.bt.entries;
  ASSERT_EQ(DASETKEYSTAT(f, n.name, n.len, &ks), 0);
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

std::string be(uint32_t v) {
  hpdom::Body b;
  b.i32(v);
  return b.b;
}
std::string fixed32(const std::string &s) {
  std::string f(32, ' ');
  std::memcpy(f.data(), s.data(), std::min<size_t>(s.size(), 32));
  return f;
}
// The two bounds as the index point request and the data-path request carry them.
std::string bounds(const std::string &lo, char loop, const std::string &hi, char hiop) {
  return be(static_cast<uint32_t>(lo.size())) + lo + be(static_cast<uint32_t>(loop)) +
         be(static_cast<uint32_t>(hi.size())) + hi + be(static_cast<uint32_t>(hiop)) + be(0);
}

// The rows a brute-force pass finds for the bounds (a bound compares over its own length), in key order
// and, for equal keys, in row order.
std::vector<int64_t> brute(int64_t rows, const std::string &lo, char loop, const std::string &hi, char hiop) {
  std::vector<std::pair<std::string, int64_t>> hits;
  for (int64_t r = 1; r <= rows; ++r) {
    const std::string k = key_of(r);
    if (!lo.empty()) {
      const int c = std::memcmp(k.data(), lo.data(), lo.size());
      if (c < 0 || (c == 0 && (loop == 'G' || loop == 'g'))) continue;
    }
    if (!hi.empty()) {
      const int c = std::memcmp(k.data(), hi.data(), hi.size());
      if (c > 0 || (c == 0 && (hiop == 'L' || hiop == 'l'))) continue;
    }
    hits.emplace_back(k, r);
  }
  std::sort(hits.begin(), hits.end());
  std::vector<int64_t> out;
  for (auto &h : hits) out.push_back(h.second);
  return out;
}

// A served child with eight WHERE threads; tables opened with their data path connected.
struct Server : Served {
  explicit Server(const char *what) : Served(what, -1, {{"MAXWHTHREADS", 8}}) { datest::init(); }
  std::vector<int> fds;
  ~Server() {
    for (int f : fds) ::close(f);
  }
  // Opens a table (for input, or exclusively to define indexes) and connects its data path (the server acknowledges with one byte); the ID.
  int32_t open(const std::string &name, int *dp, uint32_t flags = 0x1) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    const hpdom::Reply r = opened(o);
    if (r.kind() != 136) return 0;
    const size_t g = 24 + r.be(20);
    const int port = static_cast<int>(r.be(g + 24));
    *dp = hptest::connect_to(port);
    EXPECT_GE(*dp, 0);
    const int one = 1;
    (void)setsockopt(*dp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EXPECT_EQ(hptest::readn(*dp, 1).size(), 1u);
    fds.push_back(*dp);
    return static_cast<int32_t>(r.be(g));
  }
  // The client closes its end of a data path.
  void hangup(int dp) {
    ::close(dp);
    fds.erase(std::remove(fds.begin(), fds.end(), dp), fds.end());
  }
  hpdom::Reply ask(int id, const std::string &body) {
    call(id, body);
    return reply();
  }
  void closetable(int32_t id) {
    hpdom::Reply r = ask(YOECLS, hpoe::closebody(id));
    EXPECT_EQ(r.kind(), 8);
  }
  // YIEDEF through the method thread: 0 or its status.
  int32_t define(int32_t id, const std::string &name, uint32_t flags, int32_t col) {
    hpdom::Body x;
    x.i32(static_cast<uint32_t>(id)).fixed(name, 32).i32(flags).i32(1).i32(1);
    x.b.append(reinterpret_cast<const char *>(&col), 4);
    return ask(YIEDEF, x.b).status();
  }
  // YOEGST from the first row: the reply kind.
  int32_t gst(int32_t id) {
    hpdom::Body b;
    b.i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0);
    hpdom::Reply r = ask(YOEGST, b.b);
    EXPECT_EQ(r.status(), 0) << std::hex << r.status() << " " << c.out();
    return r.kind();
  }
};

// One block of the data path: its rows with their numbers (appended to *rows); false at the end word (or the
// end of the stream, which *closed reports).
bool block(int fd, std::vector<int64_t> *rows, std::vector<std::string> *data, bool *closed = nullptr) {
  const std::string w = hptest::readn(fd, 4);
  if (w.size() < 4) {
    if (closed != nullptr) *closed = true;
    return false;
  }
  int32_t L;
  std::memcpy(&L, w.data(), 4);
  if (L == 0) return false;
  std::string payload = hptest::readn(fd, static_cast<size_t>(L > 0 ? L : -L));
  if (L > 0) {
    std::string out(1 << 20, '\0');
    const int64_t n = hsrle(1, out.data(), payload.data(), static_cast<int64_t>(out.size()), L);
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    payload = out;
  }
  const size_t stride = kRowLen + 8;
  EXPECT_EQ(payload.size() % stride, 0u);
  for (size_t at = 0; at + stride <= payload.size(); at += stride) {
    int64_t num;
    std::memcpy(&num, payload.data() + at, 8);
    rows->push_back(num);
    data->push_back(payload.substr(at + 8, kRowLen));
  }
  return true;
}

// A request on the data path (12-byte header in host order, then the body).
void dpsend(int fd, int32_t kind, const std::string &body) {
  const std::string s = hpchild::req(kind, static_cast<uint32_t>(12 + body.size()), "METH", body);
  hptest::writeall(fd, s.data(), s.size());
}
// The 28-byte answer to a range start: the not-started flag, or -1 when the answer is malformed.
int32_t startanswer(int fd) {
  const std::string r = hptest::readn(fd, 28);
  if (r.size() != 28 || hptest::le32(r, 0) != 29 || hptest::le32(r, 4) != 28 || r.substr(8, 4) != "RPLY")
    return -1;
  return static_cast<int32_t>(hptest::be32(r, 24));
}
// Asks for portions (kind 30) until the end word; the first portion has already been asked for when
// `first` is true. Every portion is one block or the end word.
void drain(int fd, bool first, std::vector<int64_t> *rows, std::vector<std::string> *data, int *portions) {
  *portions = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    if (!first || guard > 0) dpsend(fd, 30, "");
    ++*portions;
    if (!block(fd, rows, data)) return;
  }
  ADD_FAILURE() << "no end word";
}

}  // namespace

// YIEOBT lists every index with its kind flags and key column; YIEDRO of a missing index answers 785 with
// severity 1 and the index's text; a dropped index leaves the list; a table without indexes answers only the
// count.
TEST(Hpieobt, ListsAndDropsIndexes) {
  Server s("ieobt");
  mktable(s.dir, "T", 500);
  int dp = -1;
  int32_t id = s.open("T", &dp, kExclusive);
  ASSERT_GT(id, 0);
  hpdom::Reply none = s.ask(YIEOBT, be(static_cast<uint32_t>(id)));
  EXPECT_EQ(none.kind(), 21);
  EXPECT_EQ(none.length(), 28u);
  EXPECT_EQ(none.be(24), 0u);
  ASSERT_EQ(s.define(id, "BT", 0x10, 2), 0) << s.c.out();
  ASSERT_EQ(s.define(id, "HY", 0x4, 3), 0) << s.c.out();
  ASSERT_EQ(s.define(id, "UQ", 0x1 | 0x8, 1), 0) << s.c.out();
  struct Want {
    const char *name;
    int32_t col;
    uint32_t must, mustnot;
  } want[] = {{"BT", 2, 0x10, 0x1 | 0x20}, {"HY", 3, 0x4, 0x1 | 0x20}, {"UQ", 1, 0x1, 0x20}};
  hpdom::Reply head = s.ask(YIEOBT, be(static_cast<uint32_t>(id)));
  ASSERT_EQ(head.kind(), 21);
  ASSERT_EQ(head.be(24), 3u);
  std::vector<hpdom::Reply> per;
  for (int i = 0; i < 3; ++i) per.push_back(s.reply());
  for (const Want &w : want) {
    bool found = false;
    for (const hpdom::Reply &r : per) {
      ASSERT_EQ(r.kind(), 22);
      ASSERT_EQ(r.length(), 68u);
      if (r.raw.substr(20, 32) != fixed32(w.name)) continue;
      found = true;
      const uint32_t fl = r.be(52);
      EXPECT_EQ(fl & w.must, w.must) << w.name << std::hex << " flags " << fl;
      EXPECT_EQ(fl & w.mustnot, 0u) << w.name << std::hex << " flags " << fl;
      EXPECT_NE(fl & 0xC0, 0u) << w.name;
      EXPECT_EQ(r.be(56), 1u);
      EXPECT_EQ(r.be(60), 4u);
      int32_t col;
      std::memcpy(&col, r.raw.data() + 64, 4);
      EXPECT_EQ(col, w.col) << w.name;
    }
    EXPECT_TRUE(found) << w.name;
  }
  // A missing index: the warning 785 with its text.
  hpdom::Reply miss = s.ask(YIEDRO, be(static_cast<uint32_t>(id)) + fixed32("NOPE"));
  EXPECT_EQ(miss.kind(), 23);
  EXPECT_EQ(miss.status(), 785);
  EXPECT_EQ(hptest::le32(miss.raw, 16), 1);  // severity, in the server's byte order
  ASSERT_GT(miss.be(20), 1u);
  EXPECT_EQ(miss.raw.size(), 24u + miss.be(20));
  EXPECT_EQ(miss.raw.back(), '\0');
  // The message file's text, or the plain text of the status where the child has no message files.
  const std::string text = miss.raw.substr(24);
  EXPECT_TRUE(text.find("index") != std::string::npos || text.find("785") != std::string::npos) << text;
  // An existing one goes.
  hpdom::Reply gone = s.ask(YIEDRO, be(static_cast<uint32_t>(id)) + fixed32("HY"));
  EXPECT_EQ(gone.kind(), 23);
  EXPECT_EQ(gone.status(), 0);
  EXPECT_EQ(gone.length(), 24u);
  hpdom::Reply after = s.ask(YIEOBT, be(static_cast<uint32_t>(id)));
  ASSERT_EQ(after.be(24), 2u);
  for (int i = 0; i < 2; ++i) EXPECT_NE(s.reply().raw.substr(20, 32), fixed32("HY"));
  s.closetable(id);
}

// YIEOBT flags an index that needs attention (0x20): one whose keys cover fewer rows than the table has,
// beside one that covers them all.
TEST(Hpieobt, FlagsAnIndexThatNeedsAttention) {
  Server s("ieobtattn");
  mktable(s.dir, "T", 500);
  ASSERT_NO_FATAL_FAILURE(addindex(s.dir, "T", "WHOLE", 2, 500));
  ASSERT_NO_FATAL_FAILURE(addindex(s.dir, "T", "LAGS", 3, 300));
  int dp = -1;
  const int32_t id = s.open("T", &dp);
  ASSERT_GT(id, 0);
  const hpdom::Reply head = s.ask(YIEOBT, be(static_cast<uint32_t>(id)));
  ASSERT_EQ(head.kind(), 21);
  ASSERT_EQ(head.be(24), 2u);
  for (int i = 0; i < 2; ++i) {
    const hpdom::Reply r = s.reply();
    ASSERT_EQ(r.kind(), 22);
    const bool lags = r.raw.substr(20, 32) == fixed32("LAGS");
    EXPECT_TRUE(lags || r.raw.substr(20, 32) == fixed32("WHOLE"));
    EXPECT_EQ(r.be(52) & 0x20u, lags ? 0x20u : 0u) << r.raw.substr(20, 32) << std::hex << " flags " << r.be(52);
    EXPECT_NE(r.be(52) & 0x10u, 0u) << "a global B-tree";
  }
  s.closetable(id);
}

// Key ranges on a B-tree over the whole table and on a hybrid index: set by YIEPNT ('G'/'L' bounds and the
// inclusive ones, one bound, none, an empty range) and then by kind-29 requests on the data path; every
// range delivered portion by portion equals the brute-force rows in key order, and an empty range sends only
// the end word.
TEST(Hpswipt, RangesEqualBruteForce) {
  Server s("swipt");
  mktable(s.dir, "T", kRows);
  mktable(s.dir, "H", kRows);
  struct Range {
    std::string lo;
    char loop;
    std::string hi;
    char hiop;
  } ranges[] = {
      {"K0100   ", 'G', "K0200   ", 'L'}, {"K0100   ", 'x', "K0200   ", 'x'}, {"K0390   ", 'g', "", ' '},
      {"", ' ', "K0005   ", 'l'},          {"", ' ', "", ' '},                 {"K0200   ", 'G', "K0201   ", 'L'},
      {"K03", ' ', "K031", ' '},
  };
  struct Ix {
    const char *table, *ix;
    uint32_t flags;
  } ixs[] = {{"T", "BT", 0x10}, {"H", "HY", 0x4}};
  for (const Ix &x : ixs) {
    const char *ix = x.ix;
    int dp = -1;
    const int32_t id = s.open(x.table, &dp, kExclusive);
    ASSERT_GT(id, 0);
    ASSERT_EQ(s.define(id, ix, x.flags, 2), 0) << s.c.out();
    for (const Range &r : ranges) {
      const std::string what = std::string(ix) + " [" + r.lo + "] " + r.loop + " [" + r.hi + "] " + r.hiop;
      const std::vector<int64_t> want = brute(kRows, r.lo, r.loop, r.hi, r.hiop);
      // Set by the index point request, then delivered.
      hpdom::Reply p = s.ask(YIEPNT, be(static_cast<uint32_t>(id)) + fixed32(ix) + bounds(r.lo, r.loop, r.hi, r.hiop));
      ASSERT_EQ(p.kind(), 29) << what;
      ASSERT_EQ(p.status(), 0) << what << std::hex << " " << p.status() << " " << s.c.out();
      ASSERT_EQ(p.length(), 28u);
      ASSERT_EQ(s.gst(id), 120) << what;
      std::vector<int64_t> got;
      std::vector<std::string> data;
      int portions = 0;
      drain(dp, true, &got, &data, &portions);
      EXPECT_EQ(got, want) << what;
      for (size_t i = 0; i < got.size() && i < data.size(); ++i) ASSERT_EQ(data[i], row_of(got[i])) << what;
      if (want.empty()) {
        EXPECT_EQ(portions, 1) << what << ": only the end word";
      }
      // The same range asked for on the data path.
      dpsend(dp, 29, be(static_cast<uint32_t>(id)) + fixed32(ix) + bounds(r.lo, r.loop, r.hi, r.hiop));
      ASSERT_EQ(startanswer(dp), 0) << what;
      got.clear();
      data.clear();
      drain(dp, true, &got, &data, &portions);
      EXPECT_EQ(got, want) << what << " (data path)";
      // A second index point stops the delivery waiting for the client and reports that one ran; the data
      // path stays open for the next delivery.
      if (&r == &ranges[0]) {
        hpdom::Reply q = s.ask(YIEPNT, be(static_cast<uint32_t>(id)) + fixed32(ix) + bounds("", ' ', "", ' '));
        EXPECT_EQ(q.status(), 0);
        EXPECT_EQ(q.be(20), 1u) << "delivery flag";
        EXPECT_EQ(q.be(24), 0u) << "empty-range flag";
        hpdom::Reply q2 = s.ask(YIEPNT, be(static_cast<uint32_t>(id)) + fixed32(ix) + bounds("", ' ', "", ' '));
        EXPECT_EQ(q2.be(20), 0u) << "no delivery since the last index point";
      }
    }
    s.closetable(id);
  }
}

// Requests that do not fit are refused and start no range: YIEPNT with a key longer than the index key or a
// length beyond the body, or on an index that cannot serve ranges, answers 0x80000350; on the data path a
// longer key, a length beyond the body and a body above 64 KiB answer "not started", and the next portion
// is only the end word; a kind the driver does not know gets no answer and the session goes on.
TEST(Hpswipt, RefusesWhatDoesNotFit) {
  Server s("swiptbad");
  mktable(s.dir, "T", 2000);
  int dp = -1;
  const int32_t id = s.open("T", &dp, kExclusive);
  ASSERT_GT(id, 0);
  ASSERT_EQ(s.define(id, "BT", 0x10, 2), 0) << s.c.out();
  ASSERT_EQ(s.define(id, "SG", 0x8, 3), 0) << s.c.out();  // segmented only: no key ranges
  const std::string longkey(9, 'K');
  struct Bad {
    const char *what;
    std::string ix, body;
  } bad[] = {
      {"key longer than the index key", "BT", bounds(longkey, 'G', "", ' ')},
      {"length beyond the body", "BT", be(4000) + "K01"},
      {"index without key ranges", "SG", bounds("", ' ', "", ' ')},
  };
  for (const Bad &b : bad) {
    hpdom::Reply p = s.ask(YIEPNT, be(static_cast<uint32_t>(id)) + fixed32(b.ix) + b.body);
    EXPECT_EQ(p.kind(), 29) << b.what;
    EXPECT_EQ(static_cast<uint32_t>(p.status()), 0x80000350u) << b.what;
    EXPECT_EQ(p.be(24), 1u) << b.what;
  }
  hpdom::Reply p = s.ask(YIEPNT, be(static_cast<uint32_t>(id)) + fixed32("BT") + bounds("K0001   ", 'x', "K0001   ", 'x'));
  ASSERT_EQ(p.status(), 0);
  ASSERT_EQ(s.gst(id), 120);
  std::vector<int64_t> rows;
  std::vector<std::string> data;
  int portions = 0;
  drain(dp, true, &rows, &data, &portions);
  EXPECT_EQ(rows, brute(2000, "K0001   ", 'x', "K0001   ", 'x'));
  const std::string head = be(static_cast<uint32_t>(id)) + fixed32("BT");
  struct DpBad {
    const char *what;
    std::string body;
  } dpbad[] = {
      {"key longer than the index key", head + bounds(longkey, 'G', "", ' ')},
      {"an index the table lacks", be(static_cast<uint32_t>(id)) + fixed32("NOPE") + bounds("K0001   ", 'x', "", ' ')},
      {"length beyond the body", head + be(100000) + "K0001"},
      {"body above 64 KiB", head + be(70000) + std::string(70000, 'K') + be('G') + be(0) + be(0) + be(0)},
  };
  for (const DpBad &b : dpbad) {
    dpsend(dp, 29, b.body);
    EXPECT_EQ(startanswer(dp), 1) << b.what;
    dpsend(dp, 7, "ignored");  // no answer
    rows.clear();
    drain(dp, false, &rows, &data, &portions);
    EXPECT_TRUE(rows.empty()) << b.what;
    EXPECT_EQ(portions, 1) << b.what;
  }
  // The session still serves a good range.
  dpsend(dp, 29, be(static_cast<uint32_t>(id)) + fixed32("BT") + bounds("K0002   ", 'x', "K0002   ", 'x'));
  ASSERT_EQ(startanswer(dp), 0);
  rows.clear();
  drain(dp, true, &rows, &data, &portions);
  EXPECT_EQ(rows, brute(2000, "K0002   ", 'x', "K0002   ", 'x'));
  s.closetable(id);
}

// A table whose stored clause (u > 3000, stored over the wire through the text store of an update open)
// filters every read: with its indexes defined on an exclusive open, index-point ranges and WHERE deliveries
// on that open, on an input and on an update open, and after a reopen from input to update, deliver exactly
// the rows of a brute-force pass that applies the stored clause too.
TEST(Hpswipt, StoredClauseFiltersEveryOpen) {
  Server s("swiptclause");
  mktable(s.dir, "S", kRows);
  constexpr int64_t kFloor = 3000;  // the stored clause: u > 3000
  auto kept = [](const std::vector<int64_t> &rows) {
    std::vector<int64_t> out;
    for (int64_t r : rows)
      if (r > kFloor) out.push_back(r);
    return out;
  };
  int dp = -1;
  int32_t id = s.open("S", &dp, 0x4);
  ASSERT_GT(id, 0);
  const std::string stored = hpsw::Stored(WH_CGT, "u", 1, 0, kFloor).text();
  hpdom::Reply r = s.ask(YVFYTXT, hpdom::Body().i32(static_cast<uint32_t>(id)).text(stored).b);
  ASSERT_EQ(r.kind(), 146) << std::hex << r.status() << " " << s.c.out();
  s.closetable(id);
  s.hangup(dp);
  struct Range {
    std::string lo;
    char loop;
    std::string hi;
    char hiop;
  } ranges[] = {{"", ' ', "", ' '}, {"K0100   ", 'G', "K0200   ", 'L'}, {"K0390   ", 'g', "", ' '}, {"K0007   ", 'x', "K0007   ", 'x'}};
  struct Clause {
    const char *what;
    std::string tree;
    bool (*match)(int64_t r);
  } clauses[] = {
      {"u < 4500", hpsw::Stored(WH_CLT, "u", 1, 0, 4500).text(), [](int64_t r) { return r < 4500; }},
      {"u > 100", hpsw::Stored(WH_CGT, "u", 1, 0, 100).text(), [](int64_t r) { return r > 100; }},
  };
  struct Mode {
    const char *what;
    uint32_t flags, reopen;  // the open's flags; the flags of a reopen before the reads, or 0
  } modes[] = {{"exclusive open", kExclusive, 0},
               {"input open", 0x1, 0},
               {"update open", 0x4, 0},
               {"input open reopened for update", 0x1, 0x4}};
  // Opens the table as the mode says; the ID and its data path.
  auto opened = [&](const Mode &m, int *fd) {
    const int32_t h = s.open("S", fd, m.flags);
    if (h > 0 && m.reopen != 0) {
      hpdom::Body x;
      x.i32(static_cast<uint32_t>(h)).i32(m.reopen).i32(0).i32(0);
      const hpdom::Reply q = s.ask(YOEROP, x.b);
      EXPECT_EQ(q.kind(), 27) << std::hex << q.status() << " " << s.c.out();
    }
    return h;
  };
  auto done = [&](int32_t h, int fd) {
    s.hangup(fd);  // first: a delivery that ended waits for the client to let its data path go
    s.closetable(h);
  };
  for (const Mode &m : modes) {
    // Index point ranges, set by the index point request and on the data path; the data path stays open.
    id = opened(m, &dp);
    ASSERT_GT(id, 0);
    if (m.flags == kExclusive) {
      ASSERT_EQ(s.define(id, "BT", 0x10, 2), 0) << s.c.out();
    }
    for (const Range &g : ranges) {
      SCOPED_TRACE(std::string(m.what) + " [" + g.lo + "] " + g.loop + " [" + g.hi + "] " + g.hiop);
      const std::vector<int64_t> want = kept(brute(kRows, g.lo, g.loop, g.hi, g.hiop));
      const hpdom::Reply p = s.ask(YIEPNT, be(static_cast<uint32_t>(id)) + fixed32("BT") + bounds(g.lo, g.loop, g.hi, g.hiop));
      ASSERT_EQ(p.kind(), 29);
      ASSERT_EQ(p.status(), 0) << std::hex << p.status() << " " << s.c.out();
      ASSERT_EQ(s.gst(id), 120);
      std::vector<int64_t> got;
      std::vector<std::string> data;
      int portions = 0;
      drain(dp, true, &got, &data, &portions);
      EXPECT_EQ(got, want);
      for (size_t i = 0; i < got.size() && i < data.size(); ++i) ASSERT_EQ(data[i], row_of(got[i]));
      dpsend(dp, 29, be(static_cast<uint32_t>(id)) + fixed32("BT") + bounds(g.lo, g.loop, g.hi, g.hiop));
      ASSERT_EQ(startanswer(dp), 0);
      got.clear();
      drain(dp, true, &got, &data, &portions);
      EXPECT_EQ(got, want) << "on the data path";
    }
    done(id, dp);
    // WHERE deliveries: each ends the data path, so each has an open of its own.
    for (const Clause &c : clauses) {
      SCOPED_TRACE(std::string(m.what) + " WHERE " + c.what);
      id = opened(m, &dp);
      ASSERT_GT(id, 0);
      hpdom::Body b;
      b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(c.tree.size()));
      const hpdom::Reply w = s.ask(YOEWSE, b.b + c.tree + be(0) + be(0));
      ASSERT_EQ(w.kind(), 25) << std::hex << w.status() << " " << s.c.out();
      ASSERT_EQ(s.gst(id), 120);
      std::vector<int64_t> got;
      std::vector<std::string> data;
      while (block(dp, &got, &data)) {
      }
      std::sort(got.begin(), got.end());
      std::vector<int64_t> want;
      for (int64_t row = kFloor + 1; row <= kRows; ++row)
        if (c.match(row)) want.push_back(row);
      EXPECT_EQ(got, want);
      done(id, dp);
    }
  }
}

// The whole table: without deleted rows in raw blocks (row-format word 1, rows without numbers, no block
// above the transfer block), with deleted rows every remaining row with its row number (format word 0) and
// none of the deleted ones.
TEST(Hpswseq, WholeTableRawOrNumberedWhenRowsAreDeleted) {
  Server s("swseq");
  mktable(s.dir, "P", kRows);
  mktable(s.dir, "D", kRows);
  {
    da_libparm_t lp;
    lp.path = s.dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    da_openreq_t r = datest::request("D", 2);
    std::memcpy(r.memtype, "DATA    ", 8);
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    for (int64_t row = 7; row <= kRows; row += 7) ASSERT_EQ(DADELOBS(f, row), 0);
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  struct Case {
    const char *table;
    int32_t fmt;
    bool numbered;
  } cases[] = {{"P", 1, false}, {"D", 0, true}};
  for (const Case &k : cases) {
    int dp = -1;
    const int32_t id = s.open(k.table, &dp);
    ASSERT_GT(id, 0);
    hpdom::Body b;
    b.i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0);
    hpdom::Reply g = s.ask(YOEGST, b.b);
    ASSERT_EQ(g.kind(), 120) << k.table;
    EXPECT_EQ(static_cast<int32_t>(g.be(24)), k.fmt) << k.table;
    std::vector<int64_t> nums;
    std::vector<std::string> rows;
    const size_t stride = kRowLen + (k.numbered ? 8 : 0);
    size_t biggest = 0;
    for (;;) {
      const std::string w = hptest::readn(dp, 4);
      ASSERT_EQ(w.size(), 4u) << k.table;
      int32_t L;
      std::memcpy(&L, w.data(), 4);
      if (L == 0) break;
      std::string payload = hptest::readn(dp, static_cast<size_t>(L > 0 ? L : -L));
      if (L > 0) {
        std::string out(1 << 20, '\0');
        const int64_t n = hsrle(1, out.data(), payload.data(), static_cast<int64_t>(out.size()), L);
        ASSERT_GT(n, 0);
        out.resize(static_cast<size_t>(n));
        payload = out;
      }
      biggest = std::max(biggest, payload.size());
      ASSERT_EQ(payload.size() % stride, 0u);
      for (size_t at = 0; at < payload.size(); at += stride) {
        if (k.numbered) {
          int64_t num;
          std::memcpy(&num, payload.data() + at, 8);
          nums.push_back(num);
        }
        rows.push_back(payload.substr(at + (k.numbered ? 8 : 0), kRowLen));
      }
    }
    std::vector<int64_t> want;
    for (int64_t r = 1; r <= kRows; ++r)
      if (!k.numbered || r % 7 != 0) want.push_back(r);
    ASSERT_EQ(rows.size(), want.size()) << k.table;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(rows[i], row_of(want[i])) << k.table << " row " << want[i];
    if (k.numbered) {
      EXPECT_EQ(nums, want);
    } else {
      EXPECT_LE(biggest, 240u) << "a raw block holds one transfer block at most";
    }
    s.hangup(dp);
    s.closetable(id);
  }
}

