// Row transcoding over real tables: the mode decision for each kind of open, a Latin-1 table read by a
// UTF-8 client (a value that grows beyond its column, blank padding that is not data, the selections by
// flag byte), a UTF-8 table read and written by a Latin-1 client (shrinking values padded, characters
// without a Latin-1 form), TRUNCWARN accounting with its lines at close, and one transcoder shared by
// delivery threads; the BY entry descriptor made from the column transfer record; the columns a group-by
// of a table in another encoding marks for transcoding.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "hpdstest.h"
#include "hpfryoe.h"
#include "hpobs.h"
#include "hpswby.h"
#include "hsmempool.h"
#include "hptktrans.h"
#include "hsnls.h"
#include "../../wh/tests/whgssel.h"
#include "whgs.h"
#include "whgsfree.h"

namespace {

constexpr int32_t kUtf8 = 20, kLatin1 = 29;

// Table rows: ID numeric 8, NAME character 6, CITY character 10, CODE character 4 (flag 0x800: never
// transcoded), AMOUNT numeric 8. Row length 36.
const std::vector<hpds::Col> kCols = {{"ID", DA_VT_NUM, 8},
                                      {"NAME", DA_VT_CHAR, 6},
                                      {"CITY", DA_VT_CHAR, 10},
                                      {"CODE", DA_VT_CHAR, 4, 0x800},
                                      {"AMOUNT", DA_VT_NUM, 8}};
constexpr int kRow = 36, kName = 8, kCity = 14, kCode = 24;

struct Row {
  std::string name, city, code;
};

void fillrow(uint8_t *r, int64_t id, const Row &v) {
  const double d = static_cast<double>(id);
  std::memcpy(r, &d, 8);
  std::memset(r + 8, ' ', 20);
  std::memcpy(r + kName, v.name.data(), v.name.size());
  std::memcpy(r + kCity, v.city.data(), v.city.size());
  std::memcpy(r + kCode, v.code.data(), v.code.size());
  std::memcpy(r + 28, &d, 8);
}

std::string field(const uint8_t *r, int off, int len) { return std::string(reinterpret_cast<const char *>(r + off), len); }

class Trans : public hpds::Lib {
 protected:
  void SetUp() override {
    hpds::Lib::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hsnlsinit(), 0);
    ASSERT_EQ(hsnlsgetenc(kUtf8, nullptr, 0, nullptr, &utf8), 0);
    ASSERT_EQ(hsnlsgetenc(kLatin1, nullptr, 0, nullptr, &latin1), 0);
  }
  void TearDown() override {
    for (hp_yoehdl_t *t : opened) {
      hptrnrdfree(t->trnrd);
      hptrnrdfree(t->trnwr);
      t->trnrd = t->trnwr = nullptr;
    }
    if (utf8 != nullptr) utf8->release(utf8);
    if (latin1 != nullptr) latin1->release(latin1);
    hpds::Lib::TearDown();
  }
  // Table `name` in encoding `enc` holding `rows`.
  void table(const char *name, int32_t enc, const std::vector<Row> &rows) {
    create(name, kCols, enc);
    da_fid_t *f = open(name, 2, enc);
    ASSERT_NE(f, nullptr);
    append(f, static_cast<int64_t>(rows.size()), [&](int64_t r, uint8_t *row) { fillrow(row, r, rows[r - 1]); });
    ASSERT_EQ(DACLOSE(f), 0);
  }
  // An open of the table by a client in `client` encoding; `mode` 0 input, 2 update.
  hp_yoehdl_t *client(const char *name, int mode, hs_nlsenc_t *client, bool truncwarn) {
    hp_yoehdl_t *t = handle(name, mode);
    if (t == nullptr) return nullptr;
    t->clientenc = client;
    libh.options = truncwarn ? HP_LIB_TRUNCWARN : 0;
    opened.push_back(t);
    return t;
  }
  // Every row of the table as stored.
  std::vector<uint8_t> readall(hp_yoehdl_t *t) {
    da_fid_t *f = static_cast<da_fid_t *>(t->table);
    const int32_t n = static_cast<int32_t>(f->hdr->rows);
    hp_reader_t rd{};
    EXPECT_EQ(hprdopen(t, 0, n, &rd), 0);
    rd.vec->count = n;
    rd.vec->pos = 1;
    EXPECT_EQ(DASETLOC(rd.iocb, 1), 0);
    EXPECT_EQ(DAREADV(rd.iocb, 1), 0);
    std::vector<uint8_t> out(static_cast<uint8_t *>(rd.buf), static_cast<uint8_t *>(rd.buf) + n * kRow);
    EXPECT_EQ(hprdclose(&rd), 0);
    return out;
  }
  hs_nlsenc_t *utf8 = nullptr, *latin1 = nullptr;
  std::vector<hp_yoehdl_t *> opened;
};

TEST_F(Trans, ModeDecision) {
  table("lat", kLatin1, {{"A", "B", "C"}});
  create("nums", {{"ID", DA_VT_NUM, 8}, {"X", DA_VT_NUM, 8}}, kLatin1);
  create("rawchar", {{"ID", DA_VT_NUM, 8}, {"RAW", DA_VT_CHAR, 4, 0x800}}, kLatin1);
  hp_keepcol_t keepnum[1] = {{1, 0, DA_VT_NUM, 8}};
  hp_keepcol_t keepname[2] = {{1, 0, DA_VT_NUM, 8}, {2, 8, DA_VT_CHAR, 6}};
  hp_keepcol_t keepcode[1] = {{4, 0, DA_VT_CHAR, 4}};
  struct Case {
    const char *what, *table;
    int mode;
    bool utf8client;
    uint32_t repl;
    int32_t nkeep;
    hp_keepcol_t *keep;
    uint32_t want;
  };
  const Case cases[] = {
      {"same encoding", "lat", 2, false, 0, 0, nullptr, 0},
      {"input open", "lat", 0, true, 0, 0, nullptr, HP_TRN_READ},
      {"update open", "lat", 2, true, 0, 0, nullptr, HP_TRN_READ | HP_TRN_WRITE},
      {"no transcoding asked", "lat", 2, true, HP_RF_NOTRANS, 0, nullptr, HP_TRN_OFF},
      {"no character column", "nums", 2, true, 0, 0, nullptr, 0},
      {"only a raw character column", "rawchar", 2, true, 0, 0, nullptr, 0},
      {"kept numeric column, input", "lat", 0, true, 0, 1, keepnum, 0},
      {"kept numeric column, update", "lat", 2, true, 0, 1, keepnum, HP_TRN_WRITE},
      {"kept character column", "lat", 0, true, 0, 2, keepname, HP_TRN_READ},
      {"kept raw column", "lat", 0, true, 0, 1, keepcode, 0},
  };
  for (const Case &c : cases) {
    hp_yoehdl_t *t = client(c.table, c.mode, c.utf8client ? utf8 : latin1, false);
    ASSERT_NE(t, nullptr) << c.what;
    t->replflags = c.repl;
    t->nkeep = c.nkeep;
    t->keep = c.keep;
    hptrnmode(t);
    EXPECT_EQ(t->trnmode, c.want) << c.what;
    // A transcoder exists exactly for the directions the mode names.
    hp_trn_t *x = nullptr;
    EXPECT_EQ(hptrnrdinit(t, &x), (c.want & HP_TRN_READ) ? 0 : HP_RC_TRNNOOBJ) << c.what;
    EXPECT_EQ(x != nullptr, (c.want & HP_TRN_READ) != 0) << c.what;
    hptrnrdfree(x);
    x = nullptr;
    EXPECT_EQ(hptrnwrinit(t, &x), (c.want & HP_TRN_WRITE) ? 0 : HP_RC_TRNNOOBJ) << c.what;
    hptrnrdfree(x);
    EXPECT_EQ(DACLOSE(static_cast<da_fid_t *>(t->table)), 0);
    t->table = nullptr;
  }
}

// A Latin-1 table read by a UTF-8 client.
TEST_F(Trans, Latin1ReadByUtf8Client) {
  const std::vector<Row> rows = {
      {"Zoe", "Malm\xf6", "\xe9t\xe9!"},       // CITY grows by one byte into its blanks; CODE is never touched
      {"Ana", "S\xe3o Paulo", "abcd"},         // CITY grows to fill its column exactly
      {"M\xfcller", "Berlin", "abcd"},         // NAME fills its column: the grown value is cut
      {"Bob", "Oslo", "wxyz"},                 // plain ASCII
  };
  table("lat", kLatin1, rows);

  struct Case {
    bool truncwarn;
    hs_rc_t rc;
    int32_t done;
    uint32_t trunc;
    int32_t loss;
  };
  for (const Case &c : {Case{true, 0, 4, 1, HP_LOSS_RDTRUNC}, Case{false, HP_RC_TRNRDTRUNC, 2, 0, 0}}) {
    hp_yoehdl_t *t = client("lat", 0, utf8, c.truncwarn);
    ASSERT_NE(t, nullptr);
    hptrnmode(t);
    ASSERT_EQ(t->trnmode, HP_TRN_READ);
    ASSERT_EQ(hptrnrdinit(t, &t->trnrd), 0);
    std::vector<uint8_t> buf = readall(t);
    int32_t done = -1;
    testing::internal::CaptureStdout();
    hs_rc_t rc = hptrnrd(t->trnrd, buf.data(), 4, HP_TRS_ALL, &done);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(t->trnrd->trunc.load(), c.trunc);
    EXPECT_EQ(t->rdloss, c.loss);
    const uint8_t *r = buf.data();
    EXPECT_EQ(field(r, kCity, 10), "Malm\xc3\xb6    ");
    EXPECT_EQ(field(r, kCode, 4), "\xe9t\xe9!");
    EXPECT_EQ(field(r + kRow, kCity, 10), "S\xc3\xa3o Paulo");
    if (c.truncwarn) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(field(r + 2 * kRow, kName, 6), "M\xc3\xbclle");
      EXPECT_EQ(field(r + 3 * kRow, kName, 6), "Bob   ");
      // Closing reports the losses once.
      testing::internal::CaptureStdout();
      hptrnrdfree(t->trnrd);
      t->trnrd = nullptr;
      log = testing::internal::GetCapturedStdout();
      EXPECT_NE(log.find("QVNLS_ERROR(line 281): TRUNCWARN lost input data: Member=lat TRUNC=1 times MAP=0 times\n"),
                std::string::npos)
          << log;
    } else {
      // The request fails at the third row and names the column.
      EXPECT_NE(log.find("QVNLS_ERROR(line 396): Member=lat Var=NAME QVSTAT=0x803fe807\n"), std::string::npos) << log;
      testing::internal::CaptureStdout();
      hptrnrdfree(t->trnrd);
      t->trnrd = nullptr;
      EXPECT_EQ(testing::internal::GetCapturedStdout().find("TRUNCWARN"), std::string::npos);
    }
    EXPECT_EQ(DACLOSE(static_cast<da_fid_t *>(t->table)), 0);
    t->table = nullptr;
  }
}

// The selections transcode the columns the flag bytes admit and leave the others as they are.
TEST_F(Trans, SelectionsByFlagByte) {
  table("lat", kLatin1, {{"\xe9", "\xe8", "x"}});
  struct Case {
    int32_t sel;
    uint8_t nameflag, cityflag;
    bool name, city;
  };
  const Case cases[] = {{HP_TRS_ALL, 1, 0, true, true},      {HP_TRS_FLAG1, 1, 0, true, false},
                        {HP_TRS_NOFLAG1, 1, 0, false, true}, {HP_TRS_NOFLAG, 0, 2, true, false},
                        {HP_TRS_NOFLAG1, 0, 2, true, true},  {HP_TRS_FLAG1, 0, 0, false, false}};
  for (const Case &c : cases) {
    hp_yoehdl_t *t = client("lat", 0, utf8, false);
    da_fid_t *f = static_cast<da_fid_t *>(t->table);
    ASSERT_EQ(DASETVARFLAG(f, 2, c.nameflag), 0);
    ASSERT_EQ(DASETVARFLAG(f, 3, c.cityflag), 0);
    hptrnmode(t);
    ASSERT_EQ(hptrnrdinit(t, &t->trnrd), 0);
    std::vector<uint8_t> buf = readall(t);
    int32_t done = 0;
    ASSERT_EQ(hptrnrd(t->trnrd, buf.data(), 1, c.sel, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(field(buf.data(), kName, 6), c.name ? "\xc3\xa9    " : "\xe9     ") << c.sel;
    EXPECT_EQ(field(buf.data(), kCity, 10), c.city ? "\xc3\xa8        " : "\xe8         ") << c.sel;
    EXPECT_EQ(DACLOSE(f), 0);
    t->table = nullptr;
  }
  hp_yoehdl_t *t = client("lat", 0, utf8, false);
  hptrnmode(t);
  ASSERT_EQ(hptrnrdinit(t, &t->trnrd), 0);
  std::vector<uint8_t> buf(kRow, ' ');
  int32_t done = 0;
  EXPECT_EQ(hptrnrd(t->trnrd, buf.data(), 1, 3, &done), HP_RC_TRNNOOBJ);
  EXPECT_EQ(hptrnrd(t->trnrd, buf.data(), 0, 3, &done), 0);
}

// A UTF-8 table with a Latin-1 client: values that shrink are padded with blanks; a character without a
// Latin-1 form fails the request or, under TRUNCWARN, is counted; the write direction likewise.
TEST_F(Trans, Utf8TableLatin1Client) {
  table("uni", kUtf8, {{"\xc3\xa9\xc3\xa9\xc3\xa9", "caf\xc3\xa9", "abcd"}, {"\xe2\x82\xac" "12", "x", "abcd"}});
  for (bool warn : {false, true}) {
    hp_yoehdl_t *t = client("uni", 2, latin1, warn);
    hptrnmode(t);
    ASSERT_EQ(t->trnmode, HP_TRN_READ | HP_TRN_WRITE);
    ASSERT_EQ(hptrnrdinit(t, &t->trnrd), 0);
    ASSERT_EQ(hptrnwrinit(t, &t->trnwr), 0);
    std::vector<uint8_t> buf = readall(t);
    int32_t done = 0;
    testing::internal::CaptureStdout();
    hs_rc_t rc = hptrnrd(t->trnrd, buf.data(), 2, HP_TRS_ALL, &done);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(field(buf.data(), kName, 6), "\xe9\xe9\xe9   ");  // six bytes became three, and three blanks
    EXPECT_EQ(field(buf.data(), kCity, 10), "caf\xe9      ");
    if (warn) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(done, 2);
      EXPECT_EQ(field(buf.data() + kRow, kName, 6), "?12   ");
      EXPECT_EQ(t->trnrd->map.load(), 1u);
      EXPECT_EQ(t->rdloss, HP_LOSS_RDMAP);
    } else {
      EXPECT_EQ(rc, HP_RC_TRNRDMAP);
      EXPECT_EQ(done, 1);
      EXPECT_NE(log.find("Member=uni Var=NAME QVSTAT=0x803fe808\n"), std::string::npos) << log;
    }
    // Writing: Latin-1 rows from the client become UTF-8 in the table's columns.
    std::vector<uint8_t> out(2 * kRow);
    fillrow(out.data(), 1, {"\xe9t\xe9", "Z\xfcrich", "abcd"});
    fillrow(out.data() + kRow, 2, {"\xe0\xe0\xe0\xe0", "x", "abcd"});
    testing::internal::CaptureStdout();
    rc = hptrnwr(t->trnwr, out.data(), 2, &done);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(field(out.data(), kName, 6), "\xc3\xa9t\xc3\xa9 ");
    EXPECT_EQ(field(out.data(), kCity, 10), "Z\xc3\xbcrich   ");
    if (warn) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(done, 2);
      EXPECT_EQ(field(out.data() + kRow, kName, 6), "\xc3\xa0\xc3\xa0\xc3\xa0");
      EXPECT_EQ(t->wrloss, HP_LOSS_WRTRUNC);
      testing::internal::CaptureStdout();
      hptrnrdfree(t->trnwr);
      t->trnwr = nullptr;
      log = testing::internal::GetCapturedStdout();
      EXPECT_NE(log.find("QVNLS_ERROR(line 550): TRUNCWARN lost output data: Member=uni TRUNC=1 times MAP=0 times"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(rc, HP_RC_TRNWRTRUNC);
      EXPECT_EQ(done, 1);
      EXPECT_NE(log.find("QVNLS_ERROR(line 619): Member=uni Var=NAME QVSTAT="), std::string::npos) << log;
    }
    EXPECT_EQ(DACLOSE(static_cast<da_fid_t *>(t->table)), 0);
    t->table = nullptr;
  }
}

// Delivery threads share one read transcoder: every loss is counted and the first-loss status set once.
TEST_F(Trans, SharedByDeliveryThreads) {
  table("lat", kLatin1, {{"\xe9\xe9\xe9\xe9\xe9\xe9", "x", "abcd"}});
  hp_yoehdl_t *t = client("lat", 0, utf8, true);
  hptrnmode(t);
  ASSERT_EQ(hptrnrdinit(t, &t->trnrd), 0);
  const std::vector<uint8_t> one = readall(t);
  constexpr int kThreads = 4, kRows = 500;
  std::vector<std::thread> th;
  for (int i = 0; i < kThreads; ++i) {
    th.emplace_back([&] {
      std::vector<uint8_t> buf;
      for (int r = 0; r < kRows; ++r) buf.insert(buf.end(), one.begin(), one.end());
      int32_t done = 0;
      EXPECT_EQ(hptrnrd(t->trnrd, buf.data(), kRows, HP_TRS_ALL, &done), 0);
      EXPECT_EQ(done, kRows);
      EXPECT_EQ(field(buf.data() + (kRows - 1) * kRow, kName, 6), "\xc3\xa9\xc3\xa9\xc3\xa9");
    });
  }
  for (auto &x : th) x.join();
  EXPECT_EQ(t->trnrd->trunc.load(), static_cast<uint32_t>(kThreads * kRows));
  EXPECT_EQ(t->rdloss, HP_LOSS_RDTRUNC);
}

}  // namespace

namespace {

// The column transfer record of a delivery unit: items from the table's columns or the kept-column list,
// the descending flag of negative numbers, the transcoder between the table's and the client's encodings.
TEST_F(Trans, ColumnTransferRecord) {
  table("lat", kLatin1, {{"A", "B", "C"}});
  hp_keepcol_t keep[2] = {{3, 0, DA_VT_CHAR, 10}, {1, 10, DA_VT_NUM, 8}};
  struct Item {
    int32_t offset, length;
    uint8_t type, descending;
  };
  struct Case {
    const char *what;
    bool utf8client, kept;
    std::vector<int32_t> cols;
    hs_rc_t rc;
    std::vector<Item> items;
  };
  const Case cases[] = {
      {"table columns", true, false, {3, -2, 1}, 0, {{kCity, 10, 2, 0}, {kName, 6, 2, 1}, {0, 8, 1, 0}}},
      {"kept columns", true, true, {2, -1}, 0, {{10, 8, 1, 0}, {0, 10, 2, 1}}},
      {"same encoding", false, false, {2}, 0, {{kName, 6, 2, 0}}},
      {"column 0", true, false, {1, 0}, hs_rc(0x80000220), {}},
      {"beyond the kept list", true, true, {3}, hs_rc(0x80000220), {}},
  };
  for (const Case &c : cases) {
    hp_yoehdl_t *t = client("lat", 0, c.utf8client ? utf8 : latin1, false);
    if (c.kept) {
      t->nkeep = 2;
      t->keep = keep;
      t->dlvlen = 18;
    }
    hp_dlvunit_t u{};
    u.ncols = static_cast<int32_t>(c.cols.size());
    u.cols = c.cols.data();
    ASSERT_EQ(hpthrnls(t, &u), c.rc) << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(u.xfer.destroy, nullptr) << c.what;
      EXPECT_EQ(u.tableenc, nullptr) << c.what;
    } else {
      EXPECT_EQ(u.xfer.flags & 0x8Fu, 135u) << c.what;  // the items add the column-kind bits
      EXPECT_EQ(u.xfer.rowbytes, c.kept ? 18 : kRow) << c.what;
      EXPECT_EQ(u.xfer.xcoder != nullptr, c.utf8client) << c.what;
      ASSERT_EQ(u.xfer.ncols, static_cast<int32_t>(c.items.size())) << c.what;
      const hs_keycol_t *cols = u.xfer.maxcols > 1 ? u.xfer.cols : &u.xfer.inlinecol;
      for (size_t i = 0; i < c.items.size(); ++i) {
        EXPECT_EQ(cols[i].offset, c.items[i].offset) << c.what << i;
        EXPECT_EQ(cols[i].length, c.items[i].length) << c.what << i;
        EXPECT_EQ(cols[i].type, c.items[i].type) << c.what << i;
        EXPECT_EQ(cols[i].descending, c.items[i].descending) << c.what << i;
      }
      hpthrnlsfree(&u);
      EXPECT_EQ(u.tableenc, nullptr);
    }
    EXPECT_EQ(DACLOSE(static_cast<da_fid_t *>(t->table)), 0);
    t->table = nullptr;
  }
}

}  // namespace

namespace {

// The entry descriptor of a BY delivery is the column transfer record of the BY columns: with the client's
// encoding as the key's. Rows the open's read transcoder already turned into the client's encoding are not
// transcoded again (the key of "é" in UTF-8 is those two bytes, not four), while rows still in the table's
// encoding are; the row number follows the key big-endian.
TEST_F(Trans, ByEntryTakesRowsInTheirDeliveredEncoding) {
  table("lat", kLatin1, {{"A", "B", "C"}});
  for (const bool transcoded : {true, false}) {
    SCOPED_TRACE(transcoded ? "rows transcoded before the sort" : "rows in the table's encoding");
    hp_yoehdl_t *t = client("lat", 0, utf8, false);
    ASSERT_NE(t, nullptr);
    if (transcoded) {
      hptrnmode(t);
      ASSERT_EQ(hptrnrdinit(t, &t->trnrd), 0);
    }
    auto *c = static_cast<hp_byctx_t *>(hsmemcal(1, sizeof(hp_byctx_t) + 8));
    ASSERT_NE(c, nullptr);
    c->key_count = 1;
    c->keys = reinterpret_cast<int32_t *>(c + 1);
    c->key_aux = c->keys + 1;
    c->keys[0] = -2;  // NAME, descending
    t->byctx = c;
    ASSERT_EQ(hpbyentry(t, c), 0);
    ASSERT_NE(c->entry, nullptr);
    EXPECT_EQ(c->entry->flags & 0x8Fu, 135u);
    EXPECT_EQ(c->entry->target, utf8);
    EXPECT_EQ(c->entry->xcoder != nullptr, !transcoded);
    EXPECT_EQ(c->key_aux[0], 1);
    // A row whose NAME holds "é" in the form the sorter sees it.
    std::vector<uint8_t> row(kRow, ' ');
    const std::string name = transcoded ? std::string("\xc3\xa9    ", 6) : std::string("\xe9     ", 6);
    std::memcpy(row.data() + kName, name.data(), 6);
    std::vector<uint8_t> key(static_cast<size_t>(c->entry->reclen));
    int64_t n = 0;
    ASSERT_EQ(c->entry->build(c->entry, row.data(), 77, key.data(), &n, nullptr), 0);
    ASSERT_EQ(n, 1);
    // Descending: the key holds the complemented UTF-8 bytes, blank filled.
    std::string want = std::string("\xc3\xa9", 2);
    const hs_keycol_t *col = c->entry->maxcols > 1 ? c->entry->cols : &c->entry->inlinecol;
    want.resize(static_cast<size_t>(col->keylen), ' ');
    ASSERT_GE(c->entry->rowidoff, static_cast<int32_t>(want.size()));
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(key[i], static_cast<uint8_t>(~static_cast<uint8_t>(want[i]))) << i;
    int64_t rownum = 0;
    std::memcpy(&rownum, key.data() + c->entry->rowidoff, 8);
    EXPECT_EQ(__builtin_bswap64(static_cast<uint64_t>(rownum)), 77u);
    EXPECT_EQ(hpfrbyc(t), 0);
    EXPECT_EQ(c->entry, nullptr);
    EXPECT_EQ(c->entryunit, nullptr);
    t->byctx = nullptr;
    hsmemfre(c);
  }
}

// The server's group-by state of a table whose characters the session reads in another encoding: the state
// says the data must be transcoded, and the character columns the accumulation reads as values (a group
// column, the column of a plain entry) are marked for transcoding in the open table (flag value 2), never a
// numeric column nor a column only a statistic reads. In the table's own encoding nothing is marked.
TEST_F(Trans, GroupByMarksTheCharacterColumnsItReadsAsValues) {
  table("lat", kLatin1, {{"Zoe", "Paris", "X1"}});
  using whgstest::sel;
  // NAME (group), CITY (plain entry), MAX of CODE, SUM of AMOUNT, COUNT.
  const whgs_sel_t entries[] = {sel("", 2, 0, 6, 2), sel("", 3, 6, 10, 2), sel("MAX", 4, 16, 4, 2),
                                sel("SUM", 5, 20, 8, 1), sel("COUNT", 0, 28, 8, 1)};
  const whgs_req_t req{5, 0, 5, 36, 1, 0, 0};
  const int32_t group[] = {2};
  struct Case {
    const char *what;
    hs_nlsenc_t *session;
    bool xcode;
  };
  const Case cases[] = {{"UTF-8 session", utf8, true}, {"Latin-1 session", latin1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    da_fid_t *f = open("lat", 0, kLatin1);
    ASSERT_NE(f, nullptr);
    whgs_t *gs = nullptr;
    char *msg = nullptr;
    ASSERT_EQ(whgsinit(c.session, f, &req, entries, group, nullptr, nullptr, 2, &gs, &msg, 0), 0);
    EXPECT_EQ((gs->flags & WHGS_F_XCODE) != 0, c.xcode);
    auto mark = [&](int col) { return f->colflags.empty() ? 0 : f->colflags[static_cast<size_t>(col)]; };
    EXPECT_EQ(mark(2), c.xcode ? 2 : 0) << "the group column";
    EXPECT_EQ(mark(3), c.xcode ? 2 : 0) << "the plain entry's column";
    EXPECT_EQ(mark(4), 0) << "a column only MAX reads";
    EXPECT_EQ(mark(1), 0);
    EXPECT_EQ(mark(5), 0) << "a numeric column";
    EXPECT_EQ(whgsfree(gs), 0);
    EXPECT_EQ(DACLOSE(f), 0);
  }
}

}  // namespace
