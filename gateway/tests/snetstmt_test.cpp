// The statement requests of the gateway's client thread against the real supervisor and data server:
// prepare, describe, fetch and free with rows equal to the call interface's own fetch of the same query, in
// both layouts; the 64 slots and the release list; the label grammar switch; trailing NULs; block sizes set
// by the client and changed between fetches; short numeric columns; blank, oversized and failing statements
// and execute.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "kxql.h"
#include "snetcli.h"

namespace {

using snettest::Bytes;
using snettest::Client;
using snettest::Hello;
using snettest::Reply;
using snettest::Result;
using snettest::Served;

// FIVE: the five sample rows. SHORT: N, a number kept in its 3 high-order bytes, and C, 4 characters.
void mktables(const std::string &dir) {
  std::vector<da_namestr_t> cols(5);
  dasample::columns(cols.data());
  std::vector<std::string> rows;
  for (int r = 0; r < 5; r++) {
    std::string row(dasample::kRowLen, '\0');
    dasample::make_row(reinterpret_cast<uint8_t *>(row.data()), r);
    rows.push_back(row);
  }
  ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(dir + "/d2", "FIVE", cols, rows));
  std::vector<da_namestr_t> sc(2);
  dasample::column(sc[0], "N", DA_VT_NUM, 0, 3, 1);
  dasample::column(sc[1], "C", DA_VT_CHAR, 3, 4, 2);
  std::vector<std::string> srows;
  for (double v : {1.5, -2.0, 1024.0}) {
    unsigned char b[8];
    std::memcpy(b, &v, 8);
    std::string row(7, ' ');
    std::memcpy(&row[0], b + 5, 3);  // the high-order bytes of the double
    row.replace(3, 4, "ab" + std::to_string(static_cast<int>(v) & 7) + "z");
    srows.push_back(row);
  }
  ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(dir + "/d2", "SHORT", sc, srows));
  // WIDE: 40 rows of one column of 1,000 characters.
  std::vector<da_namestr_t> wc(1);
  dasample::column(wc[0], "W", DA_VT_CHAR, 0, 1000, 1);
  std::vector<std::string> wrows;
  for (int r = 0; r < 40; r++) wrows.push_back(std::string(1000, static_cast<char>('A' + r % 26)));
  ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(dir + "/d2", "WIDE", wc, wrows));
}

std::string errtext() {
  char *m = nullptr;
  const int32_t n = kxqlgmsg(&m);
  return n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
}

// A described column as the client reads it.
struct Col {
  int32_t type = 0, size = 0;
  std::string name, label;
};

class SnetStmt : public RealServer {
 protected:
  static void SetUpTestSuite() {
    prestart_ = mktables;
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ASSERT_EQ(snetkeyinit(), 0);
    ASSERT_EQ(kxqlinit(), 0);
  }
  void SetUp() override { ASSERT_NE(vs_, nullptr); }
  void TearDown() override {}

  static std::string text() { return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' DBQ='dom2'"; }

  // Handshake (with client flags and block size) and connect.
  static void open(Client &cl, const Hello &o = Hello(), int16_t flags = 0, int16_t block = 0) {
    Bytes v = cl.security(o);
    ASSERT_EQ(v.size(), 4u);
    ASSERT_EQ(cl.xvec(o).size(), 56u);
    Reply r;
    ASSERT_TRUE(cl.cinit(o, &r, flags, block));
    ASSERT_TRUE(cl.sendall(cl.request(SNET_CONNECT, {cl.connbody(text())})) && cl.reply(&r));
    ASSERT_EQ(r.status(), 0) << cl.result(r.parts.at(1)).msg;
  }
  // The release list part: the entries, then -1, read big-endian (byte-exchanged for an aligned client
  // whose integers are not the gateway's).
  static Bytes rellist(const Client &cl, bool swapped, std::vector<int> e = {}) {
    (void)cl;
    Bytes b(128, 0);
    e.push_back(-1);
    for (size_t i = 0; i < e.size() && i < 64; i++) {
      uint16_t v = static_cast<uint16_t>(e[i]);
      if (swapped) v = static_cast<uint16_t>((v >> 8) | (v << 8));
      snetput16(b.data() + 2 * i, v);
    }
    return b;
  }
  static Reply prepare(Client &cl, const std::string &sql, std::vector<int> rel = {}, std::vector<int16_t> vals = {},
                       bool swapped = false) {
    Reply r;
    Bytes t(sql.begin(), sql.end());
    EXPECT_TRUE(cl.sendall(cl.request(SNET_PREPARE, {t, rellist(cl, swapped, rel)}, 3, vals)) && cl.reply(&r));
    return r;
  }
  static Reply simple(Client &cl, int type, int slot, std::vector<int16_t> vals = {}) {
    vals.resize(16, 0);
    vals[1] = static_cast<int16_t>(slot);
    Reply r;
    std::vector<Bytes> parts;
    if (type == SNET_FREESTMT) parts.push_back(Bytes(128, 0));
    EXPECT_TRUE(cl.sendall(cl.request(type, parts, 3, vals)) && cl.reply(&r));
    return r;
  }
  static Reply execute(Client &cl, const std::string &sql) {
    Reply r;
    Bytes t(sql.begin(), sql.end());
    EXPECT_TRUE(cl.sendall(cl.request(SNET_EXECUTE, {t}, 3)) && cl.reply(&r));
    return r;
  }
  static std::vector<Col> columns(const Client &cl, const Bytes &arr, bool packed) {
    std::vector<Col> out;
    const size_t w = packed ? 458 : 448;
    for (size_t at = 0; at + w <= arr.size(); at += w) {
      const unsigned char *p = arr.data() + at;
      Col c;
      const size_t o = packed ? 4 : 0;
      c.type = static_cast<int32_t>(cl.get32(p));
      c.size = static_cast<int32_t>(cl.get32(p + 4));
      auto get16 = [&](const unsigned char *q) -> int {
        if (!packed && cl.get32(reinterpret_cast<const unsigned char *>("\1\0\0\0")) == 1) {
          int16_t v;
          std::memcpy(&v, q, 2);
          return v;
        }
        return static_cast<int16_t>(snetget16(q));
      };
      c.name.assign(reinterpret_cast<const char *>(p + 14 + o), static_cast<size_t>(get16(p + 12 + o)));
      c.label.assign(reinterpret_cast<const char *>(p + 82 + o), static_cast<size_t>(get16(p + 80 + o)));
      EXPECT_EQ(get16(p + 338 + o), 32);
      out.push_back(c);
    }
    return out;
  }
  // The rows of the call interface's own fetch of a query: each row's numeric values (as doubles) and text.
  static std::vector<std::pair<std::vector<double>, std::string>> direct(const std::string &sql) {
    std::vector<std::pair<std::vector<double>, std::string>> rows;
    kxqlcontok_t *t = nullptr;
    const std::string cs = text() + " USER='alice' PASSWORD='Alice123'";
    EXPECT_EQ(kxqlconnect(cs.c_str(), &t), 0) << errtext();
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    EXPECT_EQ(kxqlperform(t, sql.c_str(), -1, &actions, &s), 0) << errtext();
    int32_t ncols = 0;
    kxqlcol_t *cols = nullptr;
    EXPECT_EQ(kxqlcolinfo(s, &ncols, &cols), 0);
    void *buf = nullptr;
    int32_t len = 0;
    while (kxqlfetch(s, &buf, &len) == 0) {
      std::pair<std::vector<double>, std::string> row;
      const char *p = static_cast<const char *>(buf);
      for (int i = 0; i < ncols; i++) {
        if (cols[i].type == 1) {
          double d = 0;
          std::memcpy(&d, p + cols[i].offset, 8);
          row.first.push_back(d);
        } else {
          row.second.append(p + cols[i].offset, static_cast<size_t>(cols[i].size));
        }
      }
      rows.push_back(row);
    }
    kxqlfreestok(s);
    kxqldisconnect(t);
    return rows;
  }
};

// The data part of a fetch reply decoded: the rows before the first 0 marker (numbers in the client's
// form turned to doubles), and the row index of that marker (-1: the block is full).
struct Block {
  std::vector<std::pair<std::vector<double>, std::string>> rows;
  int end = -1;
};

// `shortnum`: the numeric columns are below 8 bytes (their slots are reversed only for an aligned client of
// the other byte order); full-size ones are reversed only in the packed layout.
Block decode(const Bytes &d, int nnum, int nchar, int charwidth, int rows, bool packed, bool native,
             bool shortnum = false) {
  Block b;
  const int64_t numbytes = 8 * int64_t{nnum} * rows;
  const int64_t m = packed ? numbytes + 16 : ((numbytes + 15) / 8 * 8) + 4;
  const int64_t c = m + int64_t{nchar + 1} * rows;
  EXPECT_EQ(static_cast<int64_t>(d.size()), c + int64_t{charwidth} * rows);
  if (packed) {
    EXPECT_EQ(snetget32(d.data() + 4), static_cast<uint32_t>(nnum));
    EXPECT_EQ(snetget32(d.data() + numbytes + 12), static_cast<uint32_t>((nchar + 1) * rows));
  }
  for (int k = 0; k < rows; k++) {
    const unsigned char mk = d[static_cast<size_t>(m + int64_t{nchar + 1} * k)];
    if (mk == 0) {
      b.end = k;
      break;
    }
    EXPECT_EQ(mk, 2);
    std::pair<std::vector<double>, std::string> row;
    for (int i = 0; i < nnum; i++) {
      unsigned char s[8];
      std::memcpy(s, d.data() + 8 + 8 * (int64_t{nnum} * k + i), 8);
      if (shortnum ? (!packed && !native) : packed) std::reverse(s, s + 8);
      double v;
      std::memcpy(&v, s, 8);
      row.first.push_back(v);
    }
    row.second.assign(reinterpret_cast<const char *>(d.data() + c + int64_t{charwidth} * k),
                      static_cast<size_t>(charwidth));
    b.rows.push_back(row);
  }
  return b;
}

}  // namespace

TEST_F(SnetStmt, PrepareDescribeFetchAndFreeGiveTheInterfaceRowsInEachLayout) {
  const auto want = direct("select * from five");
  ASSERT_EQ(want.size(), 5u);
  struct Case {
    uint8_t layout, byteorder, exponent;
  } cases[] = {{1, 1, 3}, {1, 0, 4}, {0, 0, 3}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(testing::Message() << int(cs.layout) << int(cs.byteorder) << int(cs.exponent));
    Served s;
    Client cl(s.loop.client);
    Hello o;
    o.layout = cs.layout;
    o.byteorder = cs.byteorder;
    o.exponent = cs.exponent;
    ASSERT_NO_FATAL_FAILURE(open(cl, o));
    const bool packed = cs.layout == 0;
    // A trailing NUL is not part of the statement.
    Reply p = prepare(cl, std::string("select * from five") + '\0', {}, {}, cs.layout != 0 && cs.byteorder == 0);
    ASSERT_EQ(p.status(), 0) << cl.result(p.parts.at(1)).msg;
    ASSERT_EQ(p.parts.size(), 3u);
    ASSERT_EQ(p.parts[2].size(), 8u);
    EXPECT_EQ(cl.get32(p.parts[2].data()), 0u);
    EXPECT_EQ(cl.get32(p.parts[2].data() + 4), 5u);

    Reply d = simple(cl, SNET_DESCRIBE, 0);
    ASSERT_EQ(d.status(), 0);
    ASSERT_EQ(d.parts.size(), 3u);
    ASSERT_EQ(d.parts[2].size(), 5u * (packed ? 458 : 448));
    const std::vector<Col> cols = columns(cl, d.parts[2], packed);
    ASSERT_EQ(cols.size(), 5u);
    const char *names[] = {"ID", "K", "G", "V", "S"};
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(cols[static_cast<size_t>(i)].name, names[i]);
      EXPECT_EQ(cols[static_cast<size_t>(i)].type, i < 4 ? 1 : 2);
    }
    EXPECT_EQ(cols[4].size, 20);

    Reply f = simple(cl, SNET_FETCH, 0);
    ASSERT_EQ(f.status(), 0);
    ASSERT_EQ(f.parts.size(), 3u);
    EXPECT_EQ(f.parts[0], Bytes(256, 0));
    const Result res = cl.result(f.parts[1]);
    EXPECT_EQ(res.code, "257");
    EXPECT_EQ(res.codelen, 3);
    EXPECT_EQ(res.msg, "Warning: End of file.");
    Block b = decode(f.parts[2], 4, 1, 20, 10, packed, cs.byteorder != 0);
    EXPECT_EQ(b.end, 5);
    EXPECT_EQ(b.rows, want);

    Reply f2 = simple(cl, SNET_FETCH, 0);
    ASSERT_EQ(f2.parts.size(), 3u);
    b = decode(f2.parts[2], 4, 1, 20, 10, packed, cs.byteorder != 0);
    EXPECT_EQ(b.end, 0);
    EXPECT_TRUE(b.rows.empty());

    Reply fr = simple(cl, SNET_FREESTMT, 0);
    EXPECT_EQ(fr.status(), 0);
    EXPECT_EQ(fr.parts.size(), 2u);
    // The slot is free now: free, describe and fetch of it are refused, and the connection goes on.
    testing::internal::CaptureStdout();
    Reply again = simple(cl, SNET_FREESTMT, 0);
    EXPECT_EQ(again.status(), -2);
    EXPECT_EQ(cl.result(again.parts.at(1)).code, "0");
    Reply dd = simple(cl, SNET_DESCRIBE, 0);
    EXPECT_EQ(dd.status(), -2);
    EXPECT_EQ(cl.result(dd.parts.at(1)).msg, "Select Statement Index Not Found");
    EXPECT_EQ(dd.parts.size(), 2u) << "(a packed reply's part 2 holds the columns of no statement: 0 bytes)";
    Reply ff = simple(cl, SNET_FETCH, 0);
    EXPECT_EQ(ff.status(), -2);
    const std::string out = snettest::captured();
    EXPECT_NE(out.find(" statement token mismatch\nclient connection id is 1\n"), std::string::npos) << out;
    p = prepare(cl, "select * from five", {}, {}, cs.layout != 0 && cs.byteorder == 0);
    EXPECT_EQ(cl.get32(p.parts.at(2).data()), 0u) << "the first free slot";
  }
}

TEST_F(SnetStmt, SixtyFourSlotsThenARefusalAndTheReleaseList) {
  Served s;
  Client cl(s.loop.client);
  ASSERT_NO_FATAL_FAILURE(open(cl));
  for (int i = 0; i < 64; i++) {
    Reply p = prepare(cl, "select id from five");
    ASSERT_EQ(p.status(), 0) << i;
    ASSERT_EQ(cl.get32(p.parts.at(2).data()), static_cast<uint32_t>(i));
  }
  Reply full = prepare(cl, "select id from five");
  EXPECT_EQ(full.status(), -2);
  EXPECT_EQ(cl.result(full.parts.at(1)).code, "0");
  EXPECT_EQ(cl.result(full.parts.at(1)).msg, "Select Statement Index Not Found");
  EXPECT_EQ(full.parts.at(2), Bytes(8, 0));
  Reply ex = execute(cl, "select id from five");
  EXPECT_EQ(ex.status(), -2);
  // An entry outside the slots is refused without a crash, and the statement is not performed.
  Reply bad = prepare(cl, "select id from five", {200});
  EXPECT_EQ(bad.status(), -2);
  EXPECT_EQ(cl.result(bad.parts.at(1)).msg, "Select Statement Index Not Found");
  // The release list frees slots 3 and 9; the prepare takes the lowest.
  Reply p = prepare(cl, "select id from five", {9, 3});
  ASSERT_EQ(p.status(), 0);
  EXPECT_EQ(cl.get32(p.parts.at(2).data()), 3u);
  p = prepare(cl, "select id from five", {});
  ASSERT_EQ(p.status(), 0);
  EXPECT_EQ(cl.get32(p.parts.at(2).data()), 9u);
  // A free out of range is refused too; the connection goes on.
  Reply fr = simple(cl, SNET_FREESTMT, 64);
  EXPECT_EQ(fr.status(), -2);
  fr = simple(cl, SNET_FREESTMT, 63);
  EXPECT_EQ(fr.status(), 0);
}

TEST_F(SnetStmt, ALabelOptionSwitchesTheGrammarForItsPrepareOnly) {
  Served s;
  Client cl(s.loop.client);
  ASSERT_NO_FATAL_FAILURE(open(cl));
  for (const char *sql : {"select id label='Ident' from five", "SELECT id LABEL = 'Ident' from five"}) {
    SCOPED_TRACE(sql);
    Reply p = prepare(cl, sql);
    ASSERT_EQ(p.status(), 0) << cl.result(p.parts.at(1)).msg;
    const int slot = static_cast<int>(cl.get32(p.parts.at(2).data()));
    Reply d = simple(cl, SNET_DESCRIBE, slot);
    ASSERT_EQ(d.status(), 0);
    const std::vector<Col> cols = columns(cl, d.parts.at(2), false);
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].label, "Ident");
  }
  // Afterwards the connection goes on in its own grammar.
  testing::internal::CaptureStdout();
  Reply e = execute(cl, "select id from five");
  EXPECT_EQ(e.status(), 0) << cl.result(e.parts.at(1)).msg;
  snettest::captured();
}

TEST_F(SnetStmt, BlockSizesSetByTheClientAndChangedBetweenFetches) {
  Served s;
  Client cl(s.loop.client);
  ASSERT_NO_FATAL_FAILURE(open(cl, Hello(), 0x800, 2));
  Reply p = prepare(cl, "select id, s from five", {}, {0, 0, 2});
  ASSERT_EQ(p.status(), 0);
  Reply f = simple(cl, SNET_FETCH, 0, {0, 0, 2});
  Block b = decode(f.parts.at(2), 1, 1, 20, 2, false, true);
  EXPECT_EQ(b.end, -1);
  ASSERT_EQ(b.rows.size(), 2u);
  EXPECT_EQ(b.rows[1].first, std::vector<double>{1.0});
  // Three rows a block now: the reply is laid out again.
  f = simple(cl, SNET_FETCH, 0, {0, 0, 3});
  b = decode(f.parts.at(2), 1, 1, 20, 3, false, true);
  ASSERT_EQ(b.rows.size(), 3u);
  EXPECT_EQ(b.rows[0].first, std::vector<double>{2.0});
  EXPECT_EQ(b.rows[2].first, std::vector<double>{4.0});
  EXPECT_EQ(cl.result(f.parts.at(1)).code, "");
  f = simple(cl, SNET_FETCH, 0, {0, 0, 3});
  b = decode(f.parts.at(2), 1, 1, 20, 3, false, true);
  EXPECT_EQ(b.end, 0);
  EXPECT_EQ(cl.result(f.parts.at(1)).code, "257");
}

TEST_F(SnetStmt, AShortNumericColumnArrivesWhole) {
  struct Case {
    uint8_t layout, byteorder;
  } cases[] = {{1, 1}, {1, 0}, {0, 0}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(testing::Message() << int(cs.layout) << int(cs.byteorder));
    Served s;
    Client cl(s.loop.client);
    Hello o;
    o.layout = cs.layout;
    o.byteorder = cs.byteorder;
    ASSERT_NO_FATAL_FAILURE(open(cl, o));
    Reply p = prepare(cl, "select * from short", {}, {}, cs.layout != 0 && cs.byteorder == 0);
    ASSERT_EQ(p.status(), 0) << cl.result(p.parts.at(1)).msg;
    Reply f = simple(cl, SNET_FETCH, 0);
    ASSERT_EQ(f.status(), 0);
    const Bytes &d = f.parts.at(2);
    Block b = decode(d, 1, 1, 4, 10, cs.layout == 0, cs.byteorder != 0);
    ASSERT_EQ(b.rows.size(), 3u);
    EXPECT_EQ(b.rows[0].first, std::vector<double>{1.5});
    EXPECT_EQ(b.rows[1].first, std::vector<double>{-2.0});
    EXPECT_EQ(b.rows[2].first, std::vector<double>{1024.0});
    EXPECT_EQ(b.rows[0].second, "ab1z");
  }
}

TEST_F(SnetStmt, BlankOversizedAndFailingStatementsAreRefusedAndTheConnectionGoesOn) {
  testing::internal::CaptureStdout();
  Served s(5);
  Client cl(s.loop.client);
  ASSERT_NO_FATAL_FAILURE(open(cl));
  Reply b = prepare(cl, "");
  EXPECT_EQ(b.status(), -2);
  ASSERT_EQ(b.parts.size(), 1u);
  EXPECT_EQ(b.parts[0], Bytes(256, 0));
  b = execute(cl, "");
  EXPECT_EQ(b.status(), -2);
  ASSERT_EQ(b.parts.size(), 1u);
  // A statement above 16 MB: its body is read and dropped, the failure reply follows.
  Reply big = prepare(cl, "select id from five " + std::string((16 << 20) - 19, ' '));
  EXPECT_EQ(big.status(), -2);
  EXPECT_EQ(cl.result(big.parts.at(1)).code, "0");
  big = execute(cl, "select id from five " + std::string((16 << 20) - 19, ' '));
  EXPECT_EQ(big.status(), -2);
  // A failing prepare logs its text with the password values masked.
  Reply bad = prepare(cl, "select * from nosuch(pw=Secret77)");
  EXPECT_EQ(bad.status(), -2);
  EXPECT_EQ(cl.result(bad.parts.at(1)).code, "0");
  EXPECT_FALSE(cl.result(bad.parts.at(1)).msg.empty());
  Reply ex = execute(cl, "drop table nosuch(pw=Secret77)");
  EXPECT_EQ(ex.status(), -2);
  EXPECT_NE(cl.result(ex.parts.at(1)).code, "0");
  Reply ok = execute(cl, "create table copy5 as select id, s from five");
  EXPECT_EQ(ok.status(), 0) << cl.result(ok.parts.at(1)).msg;
  EXPECT_EQ(ok.parts.size(), 2u);
  // A prepared statement that returns no rows has no columns and leaves its slot free.
  for (const char *sql : {"create table copy6 as select id from five", "drop table copy6"}) {
    Reply n = prepare(cl, sql);
    ASSERT_EQ(n.status(), 0) << cl.result(n.parts.at(1)).msg;
    EXPECT_EQ(cl.get32(n.parts.at(2).data()), 0u);
    EXPECT_EQ(cl.get32(n.parts.at(2).data() + 4), 0u);
  }
  Reply p = prepare(cl, "select * from copy5");
  ASSERT_EQ(p.status(), 0) << cl.result(p.parts.at(1)).msg;
  EXPECT_EQ(cl.get32(p.parts.at(2).data()), 0u) << "the execute left no slot taken";
  Reply f = simple(cl, SNET_FETCH, 0);
  EXPECT_EQ(decode(f.parts.at(2), 1, 1, 20, 10, false, true).rows.size(), 5u);
  // Character columns only: the data part still begins with 8 bytes and its markers sit at 12.
  p = prepare(cl, "select s from five");
  ASSERT_EQ(p.status(), 0);
  f = simple(cl, SNET_FETCH, static_cast<int>(cl.get32(p.parts.at(2).data())));
  ASSERT_EQ(f.parts.at(2).size(), 12u + 10 * 2 + 10 * 20);
  EXPECT_EQ(f.parts[2][12], 2);
  EXPECT_EQ(decode(f.parts[2], 0, 1, 20, 10, false, true).rows.size(), 5u);
  const std::string out = snettest::captured();
  EXPECT_NE(out.find("client : alice  127.0.0.1\nBlank query during prepare  \n"), std::string::npos) << out;
  EXPECT_NE(out.find("client : alice  127.0.0.1\nBlank query during execute  \n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unable to prepare for: select * from nosuch(pw="), std::string::npos) << out;
  EXPECT_NE(out.find("error EXECUTing drop table nosuch(pw="), std::string::npos) << out;
  EXPECT_EQ(out.find("Secret77"), std::string::npos) << out;
}

// The numeric slot table: sizes below 8 carry the value's high-order bytes.
TEST(SnetNumSlot, EachSizeLayoutAndByteOrder) {
  const double v = 1.5;
  unsigned char full[8];
  std::memcpy(full, &v, 8);
  struct Case {
    int layout, byteorder, size;
    bool reversed;
  } cases[] = {{1, 1, 8, false}, {1, 0, 8, false}, {0, 0, 8, true}, {1, 1, 3, false}, {1, 0, 3, true}, {0, 0, 3, false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.layout << k.byteorder << k.size);
    snetclnt_t c{};
    c.layout = k.layout;
    c.byteorder = k.byteorder;
    unsigned char row[8], slot[8];
    // A short column holds the high-order bytes of the little-endian double.
    std::memcpy(row, full + (8 - k.size), static_cast<size_t>(k.size));
    snetnumslot(&c, row, k.size, slot);
    if (k.reversed) std::reverse(slot, slot + 8);
    double got = 0;
    std::memcpy(&got, slot, 8);
    EXPECT_EQ(got, 1.5);
    if (k.size == 3) {
      for (int i = 0; i < 5; i++) EXPECT_EQ(slot[i], 0) << "low-order byte " << i;
    }
  }
}

TEST(SnetLabelScan, OnlyASelectWithALabelOption) {
  struct Case {
    const char *text;
    bool vorn;
  } cases[] = {
      {"select id label='Ident' from five", true},
      {"SELECT id LABEL = 'Ident' from five", true},
      {"select,id label ='x' from t", true},
      {"select label from five", false},
      {"select labels=1 from five", false},
      {"update t set x=1 label='y'", false},
      {"selectlabel='x'", false},
      {"", false},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(snetlabelscan(k.text, static_cast<int32_t>(std::strlen(k.text))), k.vorn) << k.text;
  }
}

// A block of 32,767 rows of 1,000 characters would need 32 MB: the reply stays within 16 MB, fewer rows a block,
// and every row still arrives.
TEST_F(SnetStmt, AFetchReplyStaysWithinSixteenMegabytes) {
  Served s;
  Client cl(s.loop.client);
  ASSERT_NO_FATAL_FAILURE(open(cl, Hello(), 0x800, 32767));
  Reply p = prepare(cl, "select w from wide", {}, {0, 0, 32767});
  ASSERT_EQ(p.status(), 0) << cl.result(p.parts.at(1)).msg;
  Reply f = simple(cl, SNET_FETCH, 0, {0, 0, 32767});
  ASSERT_EQ(f.status(), 0);
  const Bytes &d = f.parts.at(2);
  EXPECT_LE(d.size(), size_t{16} << 20);
  const int rows = static_cast<int>((d.size() - 12) / 1002);
  EXPECT_GT(rows, 10000);
  EXPECT_LT(rows, 32767);
  Block b = decode(d, 0, 1, 1000, rows, false, true);
  EXPECT_EQ(b.end, 40);
  ASSERT_EQ(b.rows.size(), 40u);
  EXPECT_EQ(b.rows[39].second, std::string(1000, 'N'));
  EXPECT_EQ(cl.result(f.parts.at(1)).code, "257");
}

// An ODBCAPPL client without its own block size gets about 8 KB of rows a reply: 8192 / (20 + 8 * 4 + 10) = 132
// rows of FIVE in the aligned layout, 8192 / (20 + 32 + 18) = 117 in the packed one.
TEST_F(SnetStmt, OdbcApplClientsGetEightKilobytesOfRowsAReply) {
  for (uint8_t layout : {1, 0}) {
    SCOPED_TRACE(int(layout));
    Served s;
    Client cl(s.loop.client);
    Hello o;
    o.appname = "ODBCAPPL";
    o.layout = layout;
    o.byteorder = layout;
    ASSERT_NO_FATAL_FAILURE(open(cl, o));
    Reply p = prepare(cl, "select * from five");
    ASSERT_EQ(p.status(), 0);
    Reply f = simple(cl, SNET_FETCH, 0);
    const int rows = layout != 0 ? 132 : 117;
    Block b = decode(f.parts.at(2), 4, 1, 20, rows, layout == 0, true);
    EXPECT_EQ(b.end, 5);
    EXPECT_EQ(b.rows.size(), 5u);
  }
}
