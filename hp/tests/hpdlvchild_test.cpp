// WHERE delivery through the data server program as a real child process: a table of 40,000 rows over three
// data directories with a hybrid index on k, opened, given a clause, started, and read on its data-path port
// by a client that expands run-length blocks; the delivered (row number, row) pairs equal what a brute-force
// pass over the rows finds, through the index and by row evaluation, with and without acknowledgements; and
// BY requests, whose rows arrive in the order of a sorted brute-force pass.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hpchild.h"
#include "hpgetstart.h"
#include "hpmreq.h"
#include "hpswtest.h"
#include "whnode.h"

namespace {

using hpchild::Served;

constexpr int64_t kRows = 40000;
constexpr int64_t kUnit = 4096;

// Table `name` of user JOHN (the child's client) in library `lib`: W's five columns and the first `rows` rows
// of hpsw::make_row; `r` gives the rest of the request. The table stays open in *fid.
void mkrows(da_lib_t *lib, da_openreq_t r, int64_t rows, da_fid_t **fid) {
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("JOHN    ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_namestr_t v[5];
  dataset::columns(v);
  ASSERT_EQ(daropen(lib, &r, nullptr, fid), 0);
  ASSERT_EQ(dadefvars(*fid, 5, v), 0);
  std::vector<uint8_t> buf(static_cast<size_t>(rows) * hpsw::kRowLen);
  for (int64_t i = 0; i < rows; ++i) hpsw::make_row(buf.data() + i * hpsw::kRowLen, i + 1);
  da_iocb_t *cb = nullptr;
  da_iovec_t el;
  el.buf = buf.data();
  ASSERT_EQ(DAGETIOCB(*fid, DA_IOF_ROWPOS, &cb), 0);
  ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
  el.count = static_cast<int32_t>(rows);
  el.pos = -1;
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
}

// The table W in the child's directory, its data over three directories there, with a hybrid index "K" on k.
void mktable(const Served &s) {
  datest::init();
  const std::string &dir = s.dir;
  std::string datapath = "(";
  for (const char *d : {"d1", "d2", "d3"}) {
    std::filesystem::create_directories(dir + "/" + d);
    datapath += "'" + dir + "/" + d + "' ";
  }
  datapath += ")";
  da_libparm_t lp;
  lp.path = dir;
  lp.datapath = datapath;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = hpsw::request("W", 1);
  r.dmrows = kUnit;
  r.partsize = 8192 * hpsw::kRowLen;  // several partitions over the three directories
  da_fid_t *fid = nullptr;
  ASSERT_NO_FATAL_FAILURE(mkrows(lib, r, kRows, &fid));
  ASSERT_EQ(hpsw::index_rows(fid, "K", 2, IX_CR_HYBRID, 1, kRows), 0);
  ASSERT_EQ(darclos(fid), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// Table B in the child's directory: the first `rows` rows of W's layout, no index.
void mksmall(const Served &s, int64_t rows) {
  datest::init();
  da_libparm_t lp;
  lp.path = s.dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_fid_t *fid = nullptr;
  ASSERT_NO_FATAL_FAILURE(mkrows(lib, hpsw::request("B", 1), rows, &fid));
  ASSERT_EQ(darclos(fid), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// The open of table `name` for input with a transfer buffer of `bufsize` bytes (W's several blocks for every
// request by default): its ID and its data-path port.
std::pair<int32_t, int> openw(Served &s, const char *name = "W", int32_t bufsize = 16384) {
  hpoe::Open o;
  o.dom = s.dom;
  o.name = name;
  o.flags = 0x1;
  o.bufsize = bufsize;
  s.call(YOEOPN, o.body());
  hpdom::Reply r = s.reply();
  EXPECT_EQ(r.kind(), 136) << std::hex << r.status() << " " << s.c.out();
  if (r.kind() != 136) return {0, 0};
  const char ack = 0;
  hptest::writeall(s.c.clnt, &ack, 1);
  const size_t g = 24 + r.be(20);
  const int32_t id = static_cast<int32_t>(r.be(g));
  const int port = static_cast<int>(r.be(g + 24));
  const uint32_t n = r.be(g + 28) + r.be(g + 32);
  for (uint32_t i = 0; i < n; ++i) (void)s.reply();
  return {id, port};
}

// A delivery of W: the open, its data connection (which the server acknowledges with one byte once it took
// it), the WHERE clause and the start with its options. The open's ID and the client's data socket; an ID of
// 0 after a failure, which is reported.
std::pair<int32_t, int> startw(Served &s, const hpsw::Stored &where, int32_t options) {
  const auto [id, port] = openw(s);
  EXPECT_GT(id, 0);
  EXPECT_GT(port, 0);
  if (id <= 0 || port <= 0) return {0, -1};
  const int cl = hptest::connect_to(port);
  EXPECT_GE(cl, 0);
  if (cl < 0) return {0, -1};
  EXPECT_EQ(hptest::readn(cl, 1).size(), 1u) << s.c.out();
  hpdom::Body b;
  const std::string tree = where.text();
  b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
  hpdom::Body rest;
  rest.i32(0).i32(0);
  s.call(YOEWSE, b.b + tree + rest.b);
  hpdom::Reply r = s.reply();
  EXPECT_EQ(r.kind(), 25) << std::hex << r.status() << " " << s.c.out();
  hpdom::Body g;
  g.i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(static_cast<uint32_t>(options)).i64(0);
  if (r.kind() == 25) {
    s.call(YOEGST, g.b);
    r = s.reply();
    EXPECT_EQ(r.kind(), 120) << std::hex << r.status() << " " << s.c.out();
  }
  if (r.kind() != 120) {
    ::close(cl);
    return {0, -1};
  }
  return {id, cl};
}

// The open's status after its delivery (method 14).
hpdom::Reply statusw(Served &s, int32_t id) {
  hpdom::Body st;
  st.i32(static_cast<uint32_t>(id));
  s.call(YOESTS, st.b);
  hpdom::Reply r = s.reply();
  EXPECT_EQ(r.kind(), 12);
  return r;
}

}  // namespace

TEST(DlvChild, DeliveredRowsEqualBruteForce) {
  Served s("dlvchild", -1, {{"MAXWHTHREADS", 8}});
  ASSERT_NO_FATAL_FAILURE(mktable(s));
  struct Case {
    const char *what;
    hpsw::Stored where;
    bool (*match)(int64_t r);
    int32_t options;  // delivery options of the start (acknowledged blocks)
  } cases[] = {
      {"k = 7 through the index", hpsw::Stored(WH_CEQ, "K", 2, 8, 7), [](int64_t r) { return hpsw::kval(r) == 7; }, 0},
      {"k < 500, half of the rows", hpsw::Stored(WH_CLT, "K", 2, 8, 500),
       [](int64_t r) { return hpsw::kval(r) < 500; }, 0},
      {"g < 1000 by row evaluation", hpsw::Stored(WH_CLT, "G", 3, 16, 1000),
       [](int64_t r) { return hpsw::gval(r) < 1000; }, 0},
      {"g < 50000 with acknowledged blocks", hpsw::Stored(WH_CLT, "G", 3, 16, 50000),
       [](int64_t r) { return hpsw::gval(r) < 50000; }, HP_GS_ACK},
      // Few listed units: one worker on the driver's thread, whose last block the end word follows at once,
      // here with every block answered by the client before the server goes on.
      {"k = 7 through the index with acknowledged blocks", hpsw::Stored(WH_CEQ, "K", 2, 8, 7),
       [](int64_t r) { return hpsw::kval(r) == 7; }, HP_GS_ACK},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const auto [id, cl] = startw(s, cs.where, cs.options);
    ASSERT_GT(id, 0);
    const hpsw::Got got = hpsw::readblocks(cl, hpsw::kRowLen, false, (cs.options & HP_GS_ACK) != 0 ? 0 : -1);
    EXPECT_TRUE(got.eod);
    EXPECT_FALSE(got.bad);
    if ((cs.options & HP_GS_ACK) != 0) {
      const char one = 1;  // an acknowledging client answers the end word with 1
      hptest::writeall(cl, &one, 1);
    }
    std::vector<std::pair<int64_t, std::string>> want;
    for (int64_t i = 1; i <= kRows; ++i)
      if (cs.match(i)) want.emplace_back(i, hpsw::row_of(i));
    // Rows beyond one transfer block come in several blocks.
    if (want.size() * (hpsw::kRowLen + 8) > 2 * 16384) {
      EXPECT_GT(got.blocks, 1);
    }
    std::vector<std::pair<int64_t, std::string>> have = got.rows;
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have.size(), want.size());
    EXPECT_TRUE(have == want);
    // The status after the delivery: 0 with the row count.
    const hpdom::Reply r = statusw(s, id);
    EXPECT_EQ(r.status(), 0) << std::hex << r.status() << " " << s.c.out();
    ::close(cl);
    s.call(YOECLS, hpoe::closebody(id));
    EXPECT_EQ(s.reply().kind(), 8);
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// BY delivery through the child: the rows arrive in BY order with their numbers and equal the brute-force
// rows sorted by the BY columns with ties in table order. Blocks of 16 KiB make every worker's sorter write
// many runs; the workers' runs are merged. Ascending g; descending k, then s (a character column), where ties
// remain; and a WHERE on g with descending v.
TEST(DlvChild, ByOrderEqualsSortedBruteForce) {
  Served s("dlvchildby", -1, {{"MAXWHTHREADS", 8}});
  ASSERT_NO_FATAL_FAILURE(mktable(s));
  // The BY columns' values of row r, descending ones negated, so that they compare as the order wants.
  struct Key {
    double a, b;
    bool operator<(const Key &o) const { return a != o.a ? a < o.a : b < o.b; }
  };
  struct Case {
    const char *what;
    std::vector<int32_t> by;  // column numbers, negative descending
    const hpsw::Stored *where;
    bool (*match)(int64_t r);
    Key (*key)(int64_t r);
  };
  const hpsw::Stored g30k(WH_CLT, "G", 3, 16, 30000);
  const Case cases[] = {
      {"BY g", {3}, nullptr, [](int64_t) { return true; },
       [](int64_t r) { return Key{static_cast<double>(hpsw::gval(r)), 0}; }},
      {"BY descending k, s", {-2, 5}, nullptr, [](int64_t) { return true; },
       [](int64_t r) { return Key{-hpsw::kval(r), static_cast<double>(r % 26)}; }},
      {"WHERE g < 30000 BY descending v", {-4}, &g30k, [](int64_t r) { return hpsw::gval(r) < 30000; },
       [](int64_t r) { return Key{-static_cast<double>(r) * 0.25, 0}; }},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const auto [id, port] = openw(s);
    ASSERT_GT(id, 0);
    const int cl = hptest::connect_to(port);
    ASSERT_GE(cl, 0);
    ASSERT_EQ(hptest::readn(cl, 1).size(), 1u) << s.c.out();
    if (cs.where != nullptr) {
      hpdom::Body b;
      const std::string tree = cs.where->text();
      b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
      hpdom::Body rest;
      rest.i32(0).i32(0);
      s.call(YOEWSE, b.b + tree + rest.b);
      hpdom::Reply r = s.reply();
      ASSERT_EQ(r.kind(), 25) << std::hex << r.status() << " " << s.c.out();
    }
    hpdom::Body ord;
    ord.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(cs.by.size())).i32(static_cast<uint32_t>(4 * cs.by.size()));
    for (int32_t k : cs.by) ord.b.append(reinterpret_cast<const char *>(&k), 4);
    s.call(YOEORD, ord.b);
    hpdom::Reply r = s.reply();
    ASSERT_EQ(r.kind(), 24) << std::hex << r.status() << " " << s.c.out();
    hpdom::Body g;
    g.i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0);
    s.call(YOEGST, g.b);
    r = s.reply();
    ASSERT_EQ(r.kind(), 120) << std::hex << r.status() << " " << s.c.out();
    const hpsw::Got got = hpsw::readblocks(cl, hpsw::kRowLen);
    EXPECT_TRUE(got.eod);
    EXPECT_FALSE(got.bad);
    std::vector<int64_t> want;
    for (int64_t i = 1; i <= kRows; ++i)
      if (cs.match(i)) want.push_back(i);
    std::stable_sort(want.begin(), want.end(), [&](int64_t a, int64_t b) { return cs.key(a) < cs.key(b); });
    ASSERT_EQ(got.rows.size(), want.size());
    size_t i = 0;
    while (i < want.size() && got.rows[i].first == want[i] && got.rows[i].second == hpsw::row_of(want[i])) ++i;
    EXPECT_EQ(i, want.size()) << "first row out of place: " << i << ", delivered row "
                              << (i < want.size() ? got.rows[i].first : 0) << ", wanted "
                              << (i < want.size() ? want[i] : 0);
    EXPECT_GT(got.blocks, 1);
    r = statusw(s, id);
    EXPECT_EQ(r.status(), 0) << std::hex << r.status() << " " << s.c.out();
    ::close(cl);
    s.call(YOECLS, hpoe::closebody(id));
    EXPECT_EQ(s.reply().kind(), 8);
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// Deliveries back to back on one connection, whose drivers and workers run on the kept threads the earlier
// ones left: small index deliveries (one worker on the driver's thread) between deliveries stopped in their
// middle, by a close while the client has read nothing yet (the driver stops at its next unit, held meanwhile
// by the full socket when the delivery outgrows it) and by a client that answers its first block with 1. Every
// finished delivery holds exactly the brute-force rows; a stopped one holds only brute-force rows, each once,
// and no end word unless it finished before the stop reached it; the delivery after a stop is whole.
TEST(DlvChild, BackToBackAndStoppedDeliveriesOnKeptThreads) {
  Served s("dlvchildkept", -1, {{"MAXWHTHREADS", 8}});
  ASSERT_NO_FATAL_FAILURE(mktable(s));
  enum Stop { kNone, kClose, kClientStop };
  struct Step {
    const char *what;
    hpsw::Stored where;
    bool (*match)(int64_t r);
    Stop stop;
  };
  const Step steps[] = {
      {"k = 3", hpsw::Stored(WH_CEQ, "K", 2, 8, 3), [](int64_t r) { return hpsw::kval(r) == 3; }, kNone},
      {"k = 3 again", hpsw::Stored(WH_CEQ, "K", 2, 8, 3), [](int64_t r) { return hpsw::kval(r) == 3; }, kNone},
      {"k < 900 through the index, closed at once", hpsw::Stored(WH_CLT, "K", 2, 8, 900),
       [](int64_t r) { return hpsw::kval(r) < 900; }, kClose},
      {"k = 7 after a close", hpsw::Stored(WH_CEQ, "K", 2, 8, 7), [](int64_t r) { return hpsw::kval(r) == 7; }, kNone},
      {"g < 90000 by row evaluation, closed at once", hpsw::Stored(WH_CLT, "G", 3, 16, 90000),
       [](int64_t r) { return hpsw::gval(r) < 90000; }, kClose},
      {"k = 11 after a close of several workers", hpsw::Stored(WH_CEQ, "K", 2, 8, 11),
       [](int64_t r) { return hpsw::kval(r) == 11; }, kNone},
      {"k < 500 stopped by the client", hpsw::Stored(WH_CLT, "K", 2, 8, 500),
       [](int64_t r) { return hpsw::kval(r) < 500; }, kClientStop},
      {"k = 13 after the client's stop", hpsw::Stored(WH_CEQ, "K", 2, 8, 13),
       [](int64_t r) { return hpsw::kval(r) == 13; }, kNone},
  };
  for (const Step &cs : steps) {
    SCOPED_TRACE(cs.what);
    const auto [id, cl] = startw(s, cs.where, cs.stop == kClientStop ? HP_GS_ACK : 0);
    ASSERT_GT(id, 0);
    // A close now: the server takes it while the driver waits for the client, who reads on only afterwards.
    if (cs.stop == kClose) s.call(YOECLS, hpoe::closebody(id));
    if (cs.stop == kClientStop) {
      // The server leaves an acknowledged data path open after the client's stop: the read ends when nothing
      // more comes for a second.
      timeval tv{1, 0};
      ASSERT_EQ(setsockopt(cl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    }
    const hpsw::Got got = hpsw::readblocks(cl, hpsw::kRowLen, false, cs.stop == kClientStop ? 1 : -1);
    EXPECT_FALSE(got.bad);
    std::vector<std::pair<int64_t, std::string>> want;
    for (int64_t i = 1; i <= kRows; ++i)
      if (cs.match(i)) want.emplace_back(i, hpsw::row_of(i));
    std::vector<std::pair<int64_t, std::string>> have = got.rows;
    std::sort(have.begin(), have.end());
    if (cs.stop == kNone) {
      EXPECT_TRUE(got.eod);
      EXPECT_EQ(have.size(), want.size());
      EXPECT_TRUE(have == want);
    } else {
      // Only brute-force rows, each once; no end word after a stop that reached the delivery.
      EXPECT_TRUE(std::adjacent_find(have.begin(), have.end()) == have.end());
      EXPECT_TRUE(std::includes(want.begin(), want.end(), have.begin(), have.end()));
      // Without the end word every row may still have come: when the socket took the whole delivery, the stop
      // can reach the driver after its last block and before the end word.
      if (got.eod) {
        EXPECT_EQ(have.size(), want.size());
      } else {
        EXPECT_LE(have.size(), want.size());
      }
      // The client's stop comes before the server could send the end word (workers that sent a block
      // meanwhile are answered with 1 as well).
      if (cs.stop == kClientStop) {
        EXPECT_FALSE(got.eod);
      }
    }
    if (cs.stop != kClose) {
      const hpdom::Reply r = statusw(s, id);
      if (cs.stop == kNone) {
        EXPECT_EQ(r.status(), 0) << std::hex << r.status() << " " << s.c.out();
      }
      s.call(YOECLS, hpoe::closebody(id));
    }
    EXPECT_EQ(s.reply().kind(), 8);
    ::close(cl);
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// A delivery of the whole table on open `id` (data connection `cl`) that cannot have its buffers: the start is
// answered, the status request answers 0x8000034c, and the connection goes on to close the table.
void expect_no_room(Served &s, int32_t id, int cl) {
  hpdom::Body b;
  b.i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0);
  s.call(YOEGST, b.b);
  hpdom::Reply r = s.reply();
  EXPECT_EQ(r.kind(), 120) << std::hex << r.status() << " " << s.c.out();
  hpdom::Body st;
  st.i32(static_cast<uint32_t>(id));
  s.call(YOESTS, st.b);
  r = s.reply();
  EXPECT_EQ(r.kind(), 12) << s.c.out();
  EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x8000034cu) << s.c.out();
  ::close(cl);
  s.call(YOECLS, hpoe::closebody(id));
  EXPECT_EQ(s.reply().kind(), 8) << s.c.out();
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// A transfer buffer of 2 GiB asked for by the open, with a kept row of one 8-byte column, makes blocks of
// 268,435,455 rows: with their row numbers such a block passes the 32-bit size range, so the delivery cannot
// have its send area and fails with 0x8000034c; the connection goes on.
TEST(DlvChild, ABlockPastTheSizeRangeFailsTheDelivery) {
  Served s("dlvchildhuge");
  ASSERT_NO_FATAL_FAILURE(mksmall(s, 10));
  const auto [id, port] = openw(s, "B", 0x7fffffff);
  const int cl = hptest::connect_to(port);
  ASSERT_GE(cl, 0);
  EXPECT_EQ(hptest::readn(cl, 1).size(), 1u);
  hpdom::Body k;
  const int32_t entry[2] = {0, 1};  // offset 0, column 1, in the server's byte order
  k.i32(static_cast<uint32_t>(id)).i32(1).i32(8);
  k.b.append(reinterpret_cast<const char *>(entry), 8);
  s.call(YVEKEEP, k.b);
  hpdom::Reply r = s.reply();
  ASSERT_EQ(r.kind(), 98) << std::hex << r.status() << " " << s.c.out();
  EXPECT_EQ(r.be(20), 8u);
  EXPECT_EQ(r.be(24), 0x7fffffffu / 8);
  expect_no_room(s, id, cl);
}

// A compressed table of 1-byte rows, opened with a 2 GiB transfer buffer: a block of 2^31 - 1 rows has no
// whole number of read buffers in 32 bits, so the delivery cannot have its read buffer and fails with
// 0x8000034c; the connection goes on.
TEST(DlvChild, ACompressedTableBlockPastTheSizeRangeFailsTheDelivery) {
  Served s("dlvchildplaced");
  datest::init();
  {
    da_libparm_t lp;
    lp.path = s.dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    da_openreq_t r = hpsw::request("C", 1);
    r.org = 3;
    r.options |= DA_OPT_COMPRESS;
    std::memcpy(r.conv, "VORNRLC2", 8);
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("JOHN    ", nullptr, &tok), 0);
    std::memcpy(r.owner, tok.b, 28);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_namestr_t v[1];
    dataset::column(v[0], "C", DA_VT_CHAR, 0, 1, 1);
    ASSERT_EQ(dadefvars(fid, 1, v), 0);
    std::string rows(100, 'x');
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = rows.data();
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(rows.size())), 0);
    el.count = 100;
    el.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_NE(fid->hdr->flags & 0x1, 0u);  // the rows are kept in whole physical blocks
    ASSERT_EQ(darclos(fid), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  const auto [id, port] = openw(s, "C", 0x7fffffff);
  const int cl = hptest::connect_to(port);
  ASSERT_GE(cl, 0);
  EXPECT_EQ(hptest::readn(cl, 1).size(), 1u);
  expect_no_room(s, id, cl);
}
