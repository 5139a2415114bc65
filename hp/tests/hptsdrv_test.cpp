// The table-services bridge end to end over a real library: the storage engine module reaches a supervisor
// and its data server on 127.0.0.1 (the fixture of realserver.h), the kernel's test driver is loaded by the
// driver manager for dialect 1 (rows in the plain form) and dialect 2 (the driver's column offsets and
// 16-bit text), and "SELECT * FROM <libref>.<member>" of two tables is prepared, described, bound, executed
// and fetched through the bridge while the driver reads the members back through the server's vector.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../sda/tests/datest.h"
#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "dasample.h"
#include "hptok.h"
#include "hptsconn.h"
#include "hptsmeth.h"
#include "hptsstmt.h"
#include "hptstest.h"
#include "hskernel.h"
#include "hstsops.h"

#ifdef QV_TSDRV

namespace {

constexpr int32_t kPeopleRow = 34;  // ID 0 (8), NAME 8 (12 characters), SCORE 20 (8), CITY 28 (6 characters)
constexpr int32_t kNums = 1000;     // rows of NUMS: X = i, Y = i * i

struct Person {
  double id;
  const char *name;
  double score;
  const char *city;
};
const Person kPeople[] = {{1, "Ann", 1.5, "Oslo"}, {2, "Bartholomew", -2.25, "Bergen"}, {3, "", 0, "Rome"}};

std::string padded(const char *s, size_t n) {
  std::string v(n, ' ');
  std::memcpy(v.data(), s, std::min(n, std::strlen(s)));
  return v;
}

using hptstest::drain;

// What a statement delivered: its column descriptions and each row in the server's row form.
struct Result {
  std::vector<hp_sqlcol_t> cols;
  std::vector<std::string> rows;
  hs_rc_t end = 0;
  int32_t offsets = 0;  // the driver reported column offsets
};

class TsDrv : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(maketables());
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    ASSERT_EQ(hpqvtsinit(), 0);
    hs_kext_t *dm = hpqvtsstate()->edcm;
    ASSERT_EQ(hstsallow(dm, "TSSQL", QV_TSDRV), 0);
    ASSERT_EQ(hstsallow(dm, "WQ5", QV_TSDRV), 0);
    module_ = dlopen(QV_TSDRV, RTLD_NOW);
    ASSERT_NE(module_, nullptr);
    statements_ = reinterpret_cast<int (*)(void)>(dlsym(module_, "tsdrvstatements"));
    ASSERT_NE(statements_, nullptr);
  }
  void TearDown() override {
    hs_kext_t *dm = hpqvtsstate()->edcm;
    if (dm != nullptr) {
      hstsallow(dm, "TSSQL", nullptr);
      hstsallow(dm, "WQ5", nullptr);
    }
    if (module_ != nullptr) dlclose(module_);
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }

  // A table of alice in the domain's directory with the given columns and rows of `reclen` bytes.
  static void maketable(const char *name, std::vector<da_namestr_t> cols, int32_t reclen,
                        const std::vector<std::string> &rows) {
    (void)reclen;
    hpdom::mkrows(*dir_ + "/d2", name, std::move(cols), rows);
  }
  static void maketables() {
    std::vector<da_namestr_t> p(4);
    dasample::column(p[0], "ID", DA_VT_NUM, 0, 8, 1);
    dasample::column(p[1], "NAME", DA_VT_CHAR, 8, 12, 2);
    dasample::column(p[2], "SCORE", DA_VT_NUM, 20, 8, 3);
    dasample::column(p[3], "CITY", DA_VT_CHAR, 28, 6, 4);
    std::vector<std::string> rows;
    for (const Person &x : kPeople) {
      std::string r(kPeopleRow, '\0');
      std::memcpy(r.data(), &x.id, 8);
      std::memcpy(r.data() + 8, padded(x.name, 12).data(), 12);
      std::memcpy(r.data() + 20, &x.score, 8);
      std::memcpy(r.data() + 28, padded(x.city, 6).data(), 6);
      rows.push_back(r);
    }
    ASSERT_NO_FATAL_FAILURE(maketable("PEOPLE", p, kPeopleRow, rows));
    std::vector<da_namestr_t> n(2);
    dasample::column(n[0], "X", DA_VT_NUM, 0, 8, 1);
    dasample::column(n[1], "Y", DA_VT_NUM, 8, 8, 2);
    rows.clear();
    for (int32_t i = 1; i <= kNums; ++i) {
      std::string r(16, '\0');
      const double x = i, y = static_cast<double>(i) * i;
      std::memcpy(r.data(), &x, 8);
      std::memcpy(r.data() + 8, &y, 8);
      rows.push_back(r);
    }
    ASSERT_NO_FATAL_FAILURE(maketable("NUMS", n, 16, rows));
  }

  hp_tsconn_t conn(int32_t dialect) {
    hp_tsconn_t c{};
    std::memcpy(c.libref, kLib, 7);
    c.dialect = dialect;
    c.encoding = 28;
    return c;
  }

  // A statement of the connection with the text `sql` (which outlives it).
  static hp_tsstmt_t stmt(hp_tsconn_t *c, const char *sql) {
    hp_tsstmt_t s{};
    s.conn = c;
    s.text = sql;
    s.textlen = static_cast<int32_t>(std::strlen(sql));
    return s;
  }
  // Prepares, describes, binds, executes and fetches `sql` to its end, as the SQL methods do: the row
  // buffer holds the columns one after the other at their lengths.
  static void run(hp_tsconn_t *c, const std::string &sql, Result *out) {
    hp_tsstmt_t s = stmt(c, sql.data());
    ASSERT_EQ(hptsprep(&s), 0) << drain(c->journal);
    ASSERT_NE(s.handle, nullptr);
    out->cols.assign(static_cast<size_t>(s.ncols), hp_sqlcol_t{});
    s.cols = out->cols.data();
    ASSERT_EQ(hptsdesc(&s), 0) << drain(c->journal);
    out->offsets = s.offsets;
    size_t width = 0;
    for (const hp_sqlcol_t &k : out->cols) width += static_cast<size_t>(k.length);
    std::string row(width, '\0');
    size_t at = 0;
    for (hp_sqlcol_t &k : out->cols) {
      k.value = row.data() + at;
      at += static_cast<size_t>(k.length);
    }
    std::vector<int64_t> area(1024);  // the bridge area, 8-byte aligned
    s.area = reinterpret_cast<char *>(area.data());
    ASSERT_LE(s.offsets != 0 ? s.drvrowsize : s.rowlen + 8 * s.ncols + 8, static_cast<int64_t>(area.size() * 8));
    ASSERT_EQ(hptscols(&s), 0) << drain(c->journal);
    ASSERT_EQ(hptsexec(c, &s, nullptr, 0), 0) << drain(c->journal);
    hs_rc_t rc;
    while ((rc = hptsfetch(&s)) == 0) out->rows.push_back(row);
    out->end = rc;
    EXPECT_EQ(hptsfree(&s), 0);
    EXPECT_EQ(s.handle, nullptr);
    EXPECT_EQ(s.offtab, nullptr);  // the offsets table goes with the handle
  }

  static void checkpeople(const Result &r) {
    ASSERT_EQ(r.cols.size(), 4u);
    const struct {
      const char *name;
      int32_t type, length;
    } want[] = {{"ID", 1, 8}, {"NAME", 2, 12}, {"SCORE", 1, 8}, {"CITY", 2, 6}};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const hp_sqlcol_t &k = r.cols[i];
      EXPECT_EQ(std::string(k.name, static_cast<size_t>(k.namelen)), want[i].name);
      EXPECT_EQ(std::string(k.name2, static_cast<size_t>(k.name2len)), want[i].name);
      EXPECT_EQ(k.type, want[i].type);
      EXPECT_EQ(k.length, want[i].length);
    }
    ASSERT_EQ(r.rows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const Person &x = kPeople[i];
      std::string want(34, '\0');
      std::memcpy(want.data(), &x.id, 8);
      std::memcpy(want.data() + 8, padded(x.name, 12).data(), 12);
      std::memcpy(want.data() + 20, &x.score, 8);
      std::memcpy(want.data() + 28, padded(x.city, 6).data(), 6);
      EXPECT_EQ(r.rows[i], want) << "row " << i + 1;
    }
    EXPECT_EQ(r.end, 65537);
  }
  static void checknums(const Result &r) {
    ASSERT_EQ(r.cols.size(), 2u);
    EXPECT_EQ(r.cols[0].type, 1);
    EXPECT_EQ(r.cols[1].type, 1);
    ASSERT_EQ(r.rows.size(), static_cast<size_t>(kNums));
    bool ok = true;
    for (int32_t i = 1; i <= kNums && ok; ++i) {
      double x, y;
      std::memcpy(&x, r.rows[static_cast<size_t>(i - 1)].data(), 8);
      std::memcpy(&y, r.rows[static_cast<size_t>(i - 1)].data() + 8, 8);
      ok = x == i && y == static_cast<double>(i) * i;
      EXPECT_TRUE(ok) << "row " << i;
    }
    EXPECT_EQ(r.end, 65537);
  }

  static constexpr char kLib[9] = "REALLIB ";
  void *module_ = nullptr;
  int (*statements_)(void) = nullptr;
};

// Both tables in both row forms: every row comes back in the server's row form, character values blank
// padded to their columns (the empty NAME all blanks), numbers as the table holds them; the driver's
// "HY091" records of describe leave the journal empty; each statement's data is freed with its handle.
TEST_F(TsDrv, BothTablesReadBackInBothRowForms) {
  for (int32_t dialect : {1, 2}) {
    SCOPED_TRACE(dialect);
    hp_tsconn_t c = conn(dialect);
    ASSERT_EQ(hptsconn(&c), 0) << drain(c.journal);
    Result people, nums;
    ASSERT_NO_FATAL_FAILURE(run(&c, "SELECT * FROM REALLIB.PEOPLE;", &people));
    ASSERT_NO_FATAL_FAILURE(checkpeople(people));
    EXPECT_EQ(people.offsets, dialect == 2 ? 1 : 0);
    ASSERT_NO_FATAL_FAILURE(run(&c, "select *  from reallib.nums", &nums));
    ASSERT_NO_FATAL_FAILURE(checknums(nums));
    EXPECT_EQ(drain(c.journal), "");
    EXPECT_EQ(statements_(), 0);
    EXPECT_EQ(hptsdisc(&c), 0);
  }
}

// A statement left prepared is freed with its connection (its driver data too); a table that is not there
// fails the prepare with the driver's diagnostic and leaves no handle; a statement the driver does not serve
// is refused the same way.
TEST_F(TsDrv, FailedPreparesAndStatementsLeftOpen) {
  hp_tsconn_t c = conn(1);
  ASSERT_EQ(hptsconn(&c), 0) << drain(c.journal);
  const std::string sql = "SELECT * FROM REALLIB.PEOPLE";
  hp_tsstmt_t s = stmt(&c, sql.data());
  ASSERT_EQ(hptsprep(&s), 0);
  EXPECT_EQ(s.ncols, 4);
  EXPECT_EQ(statements_(), 1);

  const struct {
    const char *sql;
    const char *journal;
  } bad[] = {{"SELECT * FROM REALLIB.NOPE", "[tsdrv] Table REALLIB.NOPE cannot be opened\n"},
             {"SELECT ID FROM REALLIB.PEOPLE",
              "[tsdrv] Only SELECT * FROM <libref>.<member> is served: SELECT ID FROM REALLIB.PEOPLE\n"}};
  for (const auto &b : bad) {
    SCOPED_TRACE(b.sql);
    hp_tsstmt_t t = stmt(&c, b.sql);
    EXPECT_NE(hptsprep(&t), 0);
    EXPECT_EQ(t.handle, nullptr);
    EXPECT_EQ(drain(c.journal), b.journal);
  }
  EXPECT_EQ(statements_(), 1);
  EXPECT_EQ(hptsdisc(&c), 0);
  EXPECT_EQ(statements_(), 0);  // freed with the connection, its member closed
}

// A dialect change frees the statements' table-services handles (their driver data with them) before it
// disconnects; the new dialect's driver then serves the statements.
TEST_F(TsDrv, ADialectChangeFreesTheStatementsHandles) {
  hp_tsconn_t c = conn(0);
  int32_t reconnect = 0;
  ASSERT_EQ(hptsdialect(&c, 1, &reconnect, 0, nullptr, 0), 0) << drain(c.journal);
  const std::string sql = "SELECT * FROM REALLIB.NUMS";
  hp_tsstmt_t s = stmt(&c, sql.data());
  ASSERT_EQ(hptsprep(&s), 0);
  EXPECT_EQ(statements_(), 1);
  hp_tsstmt_t *const stmts[] = {&s};
  ASSERT_EQ(hptsdialect(&c, 2, &reconnect, 0, stmts, 1), 0);
  EXPECT_EQ(s.handle, nullptr);
  EXPECT_EQ(statements_(), 0);
  EXPECT_EQ(c.current, 2);
  Result nums;
  ASSERT_NO_FATAL_FAILURE(run(&c, sql, &nums));
  ASSERT_NO_FATAL_FAILURE(checknums(nums));
  EXPECT_EQ(nums.offsets, 1);
  ASSERT_EQ(hptsdialect(&c, 0, &reconnect, 0, nullptr, 0), 0);
  EXPECT_EQ(c.active, 0);
}

}  // namespace

#endif
