// Tests of the bridge's statements against a statement handle of the test's own that answers the driver's
// methods: describe (names cut to their fields, type mapping, HY091-only diagnostics, unknown type codes),
// binding records, and fetch with and without the driver's column offsets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hptsmeth.h"
#include "hptsstmt.h"
#include "hsglobal.h"
#include "hskernel.h"
#include "hstsops.h"

namespace {

// A column is described only through the attributes colattr answers. The defaults matter: with
// indoff at -1 in every column, describe ends with offsets 0 and the bridge chooses the places
// itself; a column given indoff and valoff names places in the driver's own row.
struct Col {
  std::string name;
  int32_t type;
  int64_t length;
  int64_t indoff = -1, valoff = 0;
  int32_t indsize = 0;
};

// The driver side of one statement.
struct Drv {
  // The callbacks reach this through the handle's data pointer. It does not own area and fetched,
  // which point into the fixture and are set in SetUp before a call is made.
  std::vector<Col> cols;
  std::vector<std::u16string> states;  // diagnostic records of each call
  std::vector<char> row;               // what one fetch puts into the bridge area
  int rows = 1;                        // rows left
  int64_t rowsize = 0;                 // attribute 20020
  char *area = nullptr;
  int64_t *fetched = nullptr;
  std::vector<hp_tsbind_t> binds;
};

Drv *D(qv_tshdl_t *h) { return static_cast<Drv *>(h->data); }

// Answers n attribute requests in one call. The column is taken from the first request alone and
// counts from 1, so the requests of one call must concern the same column. Texts go to the
// request's buffer, numbers to its value field.
qv_rc_t colattr(void *, qv_tshdl_t *h, intptr_t n, intptr_t reqs, intptr_t, intptr_t, intptr_t, intptr_t) {
  auto *a = reinterpret_cast<hp_tsattr_t *>(reqs);
  const Col &c = D(h)->cols[static_cast<size_t>(a[0].column - 1)];
  for (intptr_t i = 0; i < n; ++i) {
    hp_tsattr_t &r = a[i];
    // The buffer length counts bytes and the text goes out as 16-bit units without a terminator. A
    // 64-byte buffer has cap 32, so a 40-character name copies 32 units and stores 64 as its byte
    // length.
    auto text = [&](const std::string &s) {
      // Like a driver, writes what fits the buffer and reports the full length.
      size_t cap = static_cast<size_t>(r.buflen) / 2;
      auto *b = reinterpret_cast<char16_t *>(r.buffer);
      size_t k = s.size() < cap ? s.size() : cap;
      for (size_t j = 0; j < k; ++j) b[j] = static_cast<char16_t>(s[j]);
      *reinterpret_cast<int64_t *>(r.outlen) = static_cast<int64_t>(k * 2);
    };
    switch (r.attribute) {
      case 1011: text(c.name); break;
      case 18: text("Label of " + c.name); break;
      case 10005: case 10008: text(""); break;
      case 1003: r.value = c.length; break;
      case 1002: r.value = c.type; break;
      case 10004: r.value = c.indoff; break;
      case 10003: r.value = c.valoff; break;
      case 10006: r.value = c.indsize; break;
      // An attribute not listed here answers 0 instead of failing, so a new request by the bridge
      // passes unnoticed unless a test checks its effect.
      default: r.value = 0;
    }
  }
  return 0;
}
// Knows the row size attribute alone and refuses others, so a request for something else reaches
// the bridge as an error.
qv_rc_t getattr(void *, qv_tshdl_t *h, intptr_t attr, intptr_t out, intptr_t, intptr_t, intptr_t, intptr_t) {
  if (attr != 20020) return QV_E_INVALID;
  *reinterpret_cast<int64_t *>(out) = D(h)->rowsize;
  return 0;
}
qv_rc_t bind(void *, qv_tshdl_t *h, intptr_t n, intptr_t recs, intptr_t, intptr_t, intptr_t, intptr_t) {
  auto *r = reinterpret_cast<hp_tsbind_t *>(recs);
  // Copies the records, so a test can inspect them after the bridge's array is gone; a second bind
  // replaces the first.
  D(h)->binds.assign(r, r + n);
  return 0;
}
qv_rc_t fetch(void *, qv_tshdl_t *h, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  Drv *d = D(h);
  // The test uses the count before the decrement: with rows = 1 the first call delivers and leaves
  // 0, and the second and later calls report no data.
  if (d->rows-- <= 0) return QV_TS_NODATA;
  // The prepared bytes go to the start of the area whatever was bound, so a test must lay out
  // drv.row exactly as the bind records or offsets say, and keep it within the 256 bytes of area.
  std::memcpy(d->area, d->row.data(), d->row.size());
  *d->fetched = 1;
  return 0;
}
// Answers the number of records whichever field is asked for; an empty states list means a call
// without diagnostics.
qv_rc_t diagfield(void *, qv_tshdl_t *h, intptr_t, intptr_t, intptr_t out, intptr_t, intptr_t, intptr_t) {
  *reinterpret_cast<int32_t *>(out) = static_cast<int32_t>(D(h)->states.size());
  return 0;
}
qv_rc_t diagrec(void *, qv_tshdl_t *h, intptr_t rec, intptr_t state, intptr_t, intptr_t msg, intptr_t, intptr_t len) {
  const std::u16string &s = D(h)->states[static_cast<size_t>(rec - 1)];
  // Record numbers start at 1. Ten bytes are the five 16-bit units of an SQLSTATE, copied without
  // a terminator, so each entry of states needs at least five characters.
  std::memcpy(reinterpret_cast<char16_t *>(state), s.data(), 10);
  std::u16string m = u"record " + s;
  std::memcpy(reinterpret_cast<char16_t *>(msg), m.data(), m.size() * 2);
  *reinterpret_cast<int16_t *>(len) = static_cast<int16_t>(m.size());
  return 0;
}

// Static storage starts zeroed, so the slots SetUp does not fill hold null pointers. The index is
// the method's number in the driver's table and must match the one the bridge calls.
qv_tsent_t table[40];

class TsStmt : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(hpqvtsinit(), 0);
    table[1] = {getattr, nullptr};
    table[15] = {fetch, nullptr};
    table[20] = {diagfield, nullptr};
    table[21] = {diagrec, nullptr};
    table[38] = {bind, nullptr};
    table[39] = {colattr, nullptr};
    // The data pointer leads the callbacks to drv. Since the handle is filled anew for each test,
    // a test may replace its table without restoring it.
    h = {QV_TS_STMT + QV_TS_DRVKIND, 40, table, nullptr, &drv, nullptr, 0};
    ASSERT_EQ(hskjournalcr("QVTS in-memory Journal", 0x10000, nullptr, &conn.journal), QV_OK);
    conn.encoding = 28;
    s.handle = &h;
    s.conn = &conn;
    s.area = area;
    s.fetched = 0;
    drv.area = area;
    // fetch stores its row count straight into the statement, where the bridge looks for it.
    drv.fetched = &s.fetched;
  }
  void TearDown() override { hskjournaldel(conn.journal); }
  void describe(std::vector<Col> cols) {
    drv.cols = std::move(cols);
    s.ncols = static_cast<int32_t>(drv.cols.size());
    // Reassigning the vector can move its storage, so s.cols is set only afterwards. The value
    // pointers start null, and a test that fetches sets them between describing and fetching.
    descs.assign(drv.cols.size(), hp_sqlcol_t{});
    s.cols = descs.data();
  }
  std::string journal() {
    char *t = nullptr;
    // The text comes back as a heap block that the caller frees; a null pointer counts as an empty
    // journal.
    EXPECT_EQ(hsjrnread(conn.journal, nullptr, &t, nullptr, nullptr, 0), 0);
    std::string r = t != nullptr ? t : "";
    std::free(t);
    return r;
  }
  Drv drv;
  qv_tshdl_t h{};
  hp_tsconn_t conn{};
  hp_tsstmt_t s{};
  std::vector<hp_sqlcol_t> descs;
  alignas(8) char area[256] = {};
};

TEST_F(TsStmt, DescribeCutsNamesToTheirFieldsAndMapsTypes) {
  describe({{std::string(40, 'N'), 12, 10}, {"D", 93, 16}, {"W", -8, 4}, {"DT", 91, 8}});
  drv.states = {u"HY091", u"HY091"};  // expected records only: nothing is written
  ASSERT_EQ(hptsdesc(&s), 0);
  EXPECT_EQ(conn.journal->ops->pending(conn.journal), 0u);
  EXPECT_EQ(descs[0].type, 2);
  EXPECT_EQ(descs[0].length, 10);
  EXPECT_EQ(descs[0].namelen, 32);
  EXPECT_EQ(std::string(descs[0].name, 32), std::string(32, 'N'));
  EXPECT_EQ(descs[0].name2len, 32);
  EXPECT_EQ(std::string(descs[0].name2, 32), std::string(32, 'N'));
  // The label is not cut to 32 like the two names: all 49 characters arrive, 9 of the prefix and
  // 40 of the name.
  EXPECT_EQ(std::string(descs[0].label, static_cast<size_t>(descs[0].labellen)), "Label of " + std::string(40, 'N'));
  EXPECT_EQ(descs[1].type, 1);
  // The driver reports 16 bytes for the timestamp, but the column becomes an 8-byte numeric, shown
  // with DATETIME19.2.
  EXPECT_EQ(descs[1].length, 8);
  EXPECT_EQ(std::string(descs[1].format, static_cast<size_t>(descs[1].formatlen)), "DATETIME");
  EXPECT_EQ(descs[1].formatw, 19);
  EXPECT_EQ(descs[1].formatd, 2);
  EXPECT_EQ(descs[2].type, 2);
  EXPECT_EQ(descs[2].length, 4);
  EXPECT_EQ(std::string(descs[3].format, 4), "DATE");
  EXPECT_EQ(descs[3].formatw, 9);
  EXPECT_EQ(s.offsets, 0);
  EXPECT_EQ(s.rowlen, 40);  // 10, 8 at 16, 4 at 24, 8 at 32
}

TEST_F(TsStmt, AnyOtherSqlstateWritesEveryRecord) {
  describe({{"A", 4, 4}});
  // One state other than HY091 is enough for both records to be written, in their order, and the
  // describe still succeeds.
  drv.states = {u"HY091", u"01004"};
  ASSERT_EQ(hptsdesc(&s), 0);
  EXPECT_EQ(journal(), "record HY091\nrecord 01004\n");
}

TEST_F(TsStmt, AnUnknownTypeCodeIsRefusedWithItsColumnNumber) {
  describe({{"A", 4, 4}, {"B", 99, 4}, {"C", 1, 4}});
  EXPECT_EQ(hptsdesc(&s), hs_rc(0x8001000B));
  EXPECT_NE(journal().find("Column 2 has SQL type 99"), std::string::npos);
}

TEST_F(TsStmt, FetchWithoutOffsetsMovesColumnsToTheirPlaces) {
  describe({{"C", 1, 3}, {"N", 8, 8}, {"E", 12, 2}});
  ASSERT_EQ(hptsdesc(&s), 0);
  // The text takes 0 to 2, the numeric is aligned up to 8, and the last text takes 16 and 17,
  // which gives 18.
  EXPECT_EQ(s.rowlen, 18);
  ASSERT_EQ(hptscols(&s), 0);
  ASSERT_EQ(drv.binds.size(), 3u);
  EXPECT_EQ(drv.binds[0].kind, 1);
  EXPECT_EQ(drv.binds[0].value, reinterpret_cast<int64_t>(area));
  EXPECT_EQ(drv.binds[1].kind, 6);
  EXPECT_EQ(drv.binds[1].value, reinterpret_cast<int64_t>(area) + 8);
  EXPECT_EQ(drv.binds[1].numeric, 8);
  EXPECT_EQ(drv.binds[2].value, reinterpret_cast<int64_t>(area) + 16);
  // The 8-byte indicators follow the row, aligned: 18 rounds up to 24, so the three lie at 24, 32
  // and 40.
  EXPECT_EQ(drv.binds[0].indicator, reinterpret_cast<int64_t>(area) + 24);
  EXPECT_EQ(drv.binds[2].indicator, reinterpret_cast<int64_t>(area) + 40);
  double v = 2.5;
  drv.row.assign(24, '\0');
  std::memcpy(drv.row.data(), "abc", 3);
  std::memcpy(drv.row.data() + 8, &v, 8);
  std::memcpy(drv.row.data() + 16, "xy", 2);
  // The targets are packed without gaps, 3 + 8 + 2 bytes. The numeric lands at offset 3,
  // unaligned, so it is read back with memcpy rather than through a double pointer.
  char target[13] = {};
  descs[0].value = target;
  descs[1].value = target + 3;
  descs[2].value = target + 11;
  ASSERT_EQ(hptsfetch(&s), 0);
  EXPECT_EQ(std::string(target, 3), "abc");
  double got = 0;
  std::memcpy(&got, target + 3, 8);
  EXPECT_EQ(got, 2.5);
  EXPECT_EQ(std::string(target + 11, 2), "xy");
  EXPECT_EQ(hptsfetch(&s), 65537);  // after the last row
}

TEST_F(TsStmt, FetchWithOffsetsTranscodesBlanksAndCapsAtTheColumnLength) {
  // Driver row: length words at 0, 8, 16; numeric at 24; 16-bit texts at 32, 64, 96.
  describe({{"S", 12, 5, 0, 32}, {"Z", 12, 3, 8, 64}, {"L", 12, 4, 16, 96}, {"N", 8, 8, 120, 24, 8}});
  drv.rowsize = 160;
  ASSERT_EQ(hptsdesc(&s), 0);
  ASSERT_EQ(s.offsets, 1);
  EXPECT_EQ(s.drvrowsize, 160);
  EXPECT_EQ(s.offtab[1], 8);  // an indicator size of 0 means 8
  ASSERT_EQ(hptscols(&s), 0);
  EXPECT_EQ(drv.binds[0].kind, 3);
  // The length of 5 characters becomes 10 bytes, because this driver delivers 16-bit units.
  EXPECT_EQ(drv.binds[0].buflen, 10);
  EXPECT_EQ(drv.binds[0].value, reinterpret_cast<int64_t>(area) + 32);
  EXPECT_EQ(drv.binds[1].value, reinterpret_cast<int64_t>(area) + 64);
  EXPECT_EQ(drv.binds[3].kind, 6);
  drv.row.assign(160, '\0');
  auto put16 = [&](size_t at, const std::u16string &t) { std::memcpy(drv.row.data() + at, t.data(), t.size() * 2); };
  // Length words count bytes: 4 means the two units of "hi", padded with three blanks to the
  // column length 5. The numeric's own word at 120 stays 0 from the fill, and its value is still
  // expected.
  int64_t l0 = 4, l1 = 0, l2 = 40;
  std::memcpy(drv.row.data(), &l0, 8);
  std::memcpy(drv.row.data() + 8, &l1, 8);
  std::memcpy(drv.row.data() + 16, &l2, 8);
  double v = -1.25;
  std::memcpy(drv.row.data() + 24, &v, 8);
  put16(32, u"hi");
  put16(64, u"zzz");            // length word 0: blanks
  put16(96, u"longer than 4");  // 20 units claimed, column length 4
  // Each column sits in its own guarded slot: a write past a column's length shows in the guard.
  char target[4][16];
  std::memset(target, '#', sizeof target);
  for (int i = 0; i < 4; ++i) descs[static_cast<size_t>(i)].value = target[i];
  ASSERT_EQ(hptsfetch(&s), 0);
  EXPECT_EQ(std::string(target[0], 6), "hi   #");
  EXPECT_EQ(std::string(target[1], 4), "   #");
  EXPECT_EQ(std::string(target[2], 5), "long#");
  double got = 0;
  std::memcpy(&got, target[3], 8);
  EXPECT_EQ(got, -1.25);
}

TEST_F(TsStmt, OffsetsOutsideTheDriversRowAreRefusedAtDescribe) {
  describe({{"S", 12, 5, 0, 32}, {"N", 8, 8, 8, 156}});
  drv.rowsize = 160;  // the numeric at 156 would read 4 bytes past the row
  EXPECT_EQ(hptsdesc(&s), hs_rc(0x8001000B));
  EXPECT_NE(journal().find("Column 2 lies outside the driver's row of 160 bytes"), std::string::npos);
}

// A connection of the test's own: it allocates the test's statement handle and records the statement
// calls the bridge makes.
struct Calls {
  std::vector<std::string> log;
  qv_tshdl_t *stmt = nullptr;
};
// The statement's data pointer already leads to drv and the connection's is null, so these
// callbacks find their log through this global. It must be set before the bridge is called.
Calls *calls = nullptr;
qv_rc_t allocstmt(void *, qv_tshdl_t *, intptr_t out, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  *reinterpret_cast<qv_tshdl_t **>(out) = calls->stmt;
  calls->log.push_back("alloc");
  return 0;
}
qv_rc_t nodiag(void *, qv_tshdl_t *, intptr_t, intptr_t, intptr_t out, intptr_t, intptr_t, intptr_t) {
  *reinterpret_cast<int32_t *>(out) = 0;
  return 0;
}
qv_rc_t setsattr(void *, qv_tshdl_t *, intptr_t attr, intptr_t value, intptr_t type, intptr_t, intptr_t, intptr_t) {
  // Pointer values are logged as "ptr", since an address differs from run to run and could not be
  // compared.
  calls->log.push_back("set " + std::to_string(attr) + "=" + (type == HP_TS_VPTR ? "ptr" : std::to_string(value)));
  return 0;
}
qv_rc_t textcall(const char *what, intptr_t text, intptr_t units, qv_rc_t rc) {
  std::string t;
  for (intptr_t i = 0; i < units; ++i) t += static_cast<char>(reinterpret_cast<const char16_t *>(text)[i]);
  calls->log.push_back(std::string(what) + " " + t);
  return rc;
}
qv_rc_t prepare(void *, qv_tshdl_t *, intptr_t text, intptr_t units, intptr_t, intptr_t, intptr_t, intptr_t) {
  return textcall("prepare", text, units, 0);
}
qv_rc_t direct(void *, qv_tshdl_t *, intptr_t text, intptr_t units, intptr_t, intptr_t, intptr_t, intptr_t) {
  // Success with information, here and in execute, lets the test check that the bridge turns it
  // into 0.
  return textcall("direct", text, units, QV_TS_INFO);
}
qv_rc_t execute(void *, qv_tshdl_t *, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  calls->log.push_back("execute");
  return QV_TS_INFO;
}
qv_rc_t ncols(void *, qv_tshdl_t *, intptr_t out, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  *reinterpret_cast<int32_t *>(out) = 3;
  return 0;
}
qv_rc_t freestmt(void *, qv_tshdl_t *, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  calls->log.push_back("free");
  return 0;
}

TEST_F(TsStmt, PrepareAndExecuteSetTheStatementAttributesAndFreeWhatTheyMake) {
  Calls c;
  calls = &c;
  c.stmt = &h;
  qv_tsent_t conntab[12] = {};
  conntab[0] = {allocstmt, nullptr};
  conntab[7] = {nodiag, nullptr};
  qv_tshdl_t ch{QV_TS_CONN + QV_TS_DRVKIND, 12, conntab, nullptr, nullptr, nullptr, 0};
  conn.conn = &ch;
  qv_tsent_t stmttab[40] = {};
  stmttab[2] = {setsattr, nullptr};
  stmttab[3] = {prepare, nullptr};
  stmttab[7] = {execute, nullptr};
  stmttab[8] = {direct, nullptr};
  stmttab[12] = {ncols, nullptr};
  stmttab[20] = {nodiag, nullptr};
  stmttab[34] = {freestmt, nullptr};
  h.primary = stmttab;
  // Without a handle the bridge must allocate one, and allocstmt hands out the fixture's h.
  s.handle = nullptr;
  s.text = "select * from a.b";
  s.textlen = 17;
  ASSERT_EQ(hptsprep(&s), 0);
  EXPECT_EQ(s.handle, &h);
  EXPECT_EQ(s.ncols, 3);
  // The attributes must be set before the text is prepared. The last one carries conn.encoding, 28
  // from SetUp; the pointer attribute 26 is absent when a text runs directly.
  const std::vector<std::string> prep = {"alloc",          "set 26=ptr",  "set 20023=0", "set 20301=1",
                                         "set 20201=28", "prepare select * from a.b"};
  EXPECT_EQ(c.log, prep);
  // The prepared statement executes through its handle; success with information is reported as 0.
  c.log.clear();
  EXPECT_EQ(hptsexec(&conn, &s, nullptr, 0), 0);
  EXPECT_EQ(c.log, std::vector<std::string>{"execute"});
  // A text runs directly on a statement of its own, which is freed afterwards.
  c.log.clear();
  EXPECT_EQ(hptsexec(&conn, nullptr, "drop table a.b", 14), 0);
  const std::vector<std::string> direct = {"alloc", "set 20023=0", "set 20301=1", "set 20201=28",
                                           "direct drop table a.b", "free"};
  EXPECT_EQ(c.log, direct);
  c.log.clear();
  EXPECT_EQ(hptsfree(&s), 0);
  EXPECT_EQ(s.handle, nullptr);
  EXPECT_EQ(c.log, std::vector<std::string>{"free"});
  // The fixture outlives this body, while ch and c are its locals, so both pointers are cleared
  // before they dangle.
  conn.conn = nullptr;
  calls = nullptr;
}

}  // namespace
