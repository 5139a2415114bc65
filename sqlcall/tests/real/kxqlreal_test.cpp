// The SQL call interface against a real supervisor and data server on 127.0.0.1 (the engine tests' name
// server finds the domains): connects refused and made, queries described with and without alignment, the
// classification's refusals and the ODBC switch on a live connection, kept server messages, disconnect and
// kxqlterm freeing open statements, fifty threads at once; and a refused alignment request from the fake
// peer, which a real server never sends. The kxql calls go to libvorn.so, whose host layer is its own; the
// harness runs on the program's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "../../src/kxqltok.h"
#include "dasample.h"

namespace {

// PASS holds ids 0 to 199, so the smallest filter used by the threads, "id < 1", still matches one
// row.
constexpr int32_t kRows = 200;

// Copies the double's raw 8 bytes in the host's byte order; nothing is formatted as text.
std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

// One PASS row: four 8-byte numbers and a 20-byte text padded with blanks, 52 bytes in all. For i
// = 10 it holds 10, 3, 1, 20 and "r10". The field order has to match the columns ID, K, G, V, S.
std::string passrow(int32_t i) {
  std::string s(20, ' ');
  const std::string t = "r" + std::to_string(i);
  std::memcpy(s.data(), t.data(), t.size());
  return num8(i) + num8(i % 7) + num8(i % 3) + num8(i * 2.0) + s;
}

// Counts the open statements of a connection.
int ringsize(const kxqlcontok_t *t) {
  // Despite the function's name the list ends in a null pointer, so an empty one counts 0. It is
  // walked without a lock, so no other thread may be using the connection.
  int n = 0;
  for (const kxqlstmttok_t *s = t->shead; s != nullptr; s = s->next) n++;
  return n;
}

// Copies the pending text by its returned length, giving an empty string when there is none.
// Reading can use the message up, so a caller that needs the text twice must keep the result.
std::string errtext() {
  char *m = nullptr;
  const int32_t n = kxqlgmsg(&m);
  return n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
}

class KxqlReal : public RealServer {
 protected:
  // Hides the base class's function of the same name, so it has to call that one itself. The
  // tables are written once and shared by the suite's tests.
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    // A fatal assertion leaves just the function it stands in. Without this check the code would
    // go on to use dir_ after a failed start.
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(5);
    dasample::columns(cols.data());
    std::vector<std::string> rows;
    for (int32_t i = 0; i < kRows; ++i) rows.push_back(passrow(i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "PASS", cols, rows));
    // Columns numeric of 4 bytes, character of 3 and numeric of 8.
    std::vector<da_namestr_t> mixed(3);
    dasample::column(mixed[0], "N4", DA_VT_NUM, 0, 4, 1);
    dasample::column(mixed[1], "C3", DA_VT_CHAR, 4, 3, 2);
    dasample::column(mixed[2], "N8", DA_VT_NUM, 7, 8, 3);
    const double one = 1.0;
    // The record is packed: 4 + 3 + 8 = 15 bytes, with N8 at offset 7. C3 keeps the blanks.
    std::string r(15, ' ');
    std::memcpy(&r[0], &one, 4);
    std::memcpy(&r[7], &one, 8);
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "MIXED", mixed, {r}));
  }
  // No engine of the program's own: the library starts its own.
  void SetUp() override {
    ASSERT_NE(vs_, nullptr);
    ASSERT_EQ(kxqlinit(), 0);
  }
  void TearDown() override { EXPECT_EQ(kxqlterm(), 0); }
  static std::string constr(const std::string &password = "Alice123") {
    return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='" + password +
           "' DBQ='dom2'";
  }
  // Returns a value, so it cannot use ASSERT; a failure is recorded and the caller still has to
  // check for null.
  static kxqlcontok_t *connect() {
    kxqlcontok_t *t = nullptr;
    const int32_t rc = kxqlconnect(constr().c_str(), &t);
    EXPECT_EQ(rc, 0) << errtext();
    return t;
  }
};

TEST_F(KxqlReal, AWrongPasswordGivesMinus3AndTheServersText) {
  // A non-null start value, never dereferenced, shows that the failing call itself clears the
  // pointer.
  kxqlcontok_t *t = reinterpret_cast<kxqlcontok_t *>(1);
  EXPECT_EQ(kxqlconnect(constr("Wrong999").c_str(), &t), -3);
  EXPECT_EQ(t, nullptr);
  const std::string m = errtext();
  EXPECT_FALSE(m.empty());
  EXPECT_EQ(m.find("Wrong999"), std::string::npos) << m;
  // In capture mode as well, and the text is reported once.
  ASSERT_EQ(kxqlconf(KXQL_CAPTURE), 0);
  EXPECT_EQ(kxqlconnect(constr("Wrong999").c_str(), &t), -3);
  // In capture mode the first read hands the text over and the second finds nothing.
  EXPECT_FALSE(errtext().empty());
  EXPECT_TRUE(errtext().empty());
  ASSERT_EQ(kxqlconf(0), 0);
  // The failed connection left nothing behind: a good one follows.
  kxqlcontok_t *good = connect();
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(kxqldisconnect(good), 0);
}

TEST_F(KxqlReal, AQueryIsPreparedAndDescribedAndItsDomainAndValuesRead) {
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  const char *dbq = nullptr;
  // The result is the text's length, 4 for "dom2". The comparison is bounded by it and ignores
  // case, so neither a closing NUL nor the server's spelling matters.
  const int32_t n = kxqlgetdbq(t, &dbq);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(strncasecmp(dbq, "dom2", 4), 0);
  // The pointer must lie inside *t, so it is no longer usable once the connection is freed.
  EXPECT_GE(dbq, reinterpret_cast<const char *>(t));
  EXPECT_LT(dbq, reinterpret_cast<const char *>(t + 1)) << "the text belongs to the token";
  // Starting from 7 makes the two zeros below proof that the call wrote both values.
  int64_t vals[2] = {7, 7};
  EXPECT_EQ(kxqlgetsvals(t, vals), 2);
  EXPECT_EQ(vals[0], 0);
  EXPECT_EQ(vals[1], 0);

  int32_t actions = -1;
  kxqlstmttok_t *s = nullptr;
  ASSERT_EQ(kxqlperform(t, "select * from pass", -1, &actions, &s), 0) << errtext();
  // A prepared and described query reports 3; an executed statement, further down, reports 0.
  EXPECT_EQ(actions, 3);
  ASSERT_NE(s, nullptr);
  kxqltinfo_t *ti = nullptr;
  EXPECT_EQ(kxqltabinfo(s, &ti), 0);
  ASSERT_NE(ti, nullptr);
  EXPECT_EQ(ti->ncols, 5);
  EXPECT_EQ(ti->rowlen, 52);
  int32_t ncols = 0;
  kxqlcol_t *cols = nullptr;
  EXPECT_EQ(kxqlcolinfo(s, &ncols, &cols), 0);
  ASSERT_EQ(ncols, 5);
  const char *names[] = {"ID", "K", "G", "V", "S"};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(std::string(cols[i].name, static_cast<size_t>(cols[i].namelen)), names[i]);
    // Type 1 is numeric and 2 is character. S, the last column, starts at 8 * 4 = 32 and ends at
    // 52, the row length.
    EXPECT_EQ(cols[i].type, i == 4 ? 2 : 1);
    EXPECT_EQ(cols[i].offset, 8 * i);
    EXPECT_EQ(cols[i].size, i == 4 ? 20 : 8);
  }
  EXPECT_EQ(kxqlfreestok(s), 0);
  // An executed statement makes no token, and its reply's two values are the connection's.
  actions = -1;
  s = reinterpret_cast<kxqlstmttok_t *>(1);
  ASSERT_EQ(kxqlperform(t, "create table made as select * from pass where id < 5", -1, &actions, &s), 0)
      << errtext();
  EXPECT_EQ(actions, 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(kxqlperform(t, "drop table made", -1, &actions, &s), 0) << errtext();
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(KxqlReal, NumericColumnsAreLaidOutAtEightWithAlignment) {
  // N4 comes back with 8 bytes, so C3 covers 8 to 10. With alignment N8 moves from 11 up to 16 and
  // the row ends at 24; packed, it stays at 11 and the row ends at 19.
  struct Case {
    uint32_t flags;
    std::vector<int32_t> offsets, sizes;
    int32_t rowlen;
  } cases[] = {
      {KXQL_ALIGN, {0, 8, 16}, {8, 3, 8}, 24},
      // The server describes a query's numeric columns with 8 bytes: without alignment they stay packed.
      {0, {0, 8, 11}, {8, 3, 8}, 19},
  };
  for (const auto &c : cases) {
    // The flags must be set before connecting, because the alignment request is made while the
    // connection is set up.
    ASSERT_EQ(kxqlconf(c.flags), 0);
    // The capture surrounds the connect alone and ends before the first ASSERT, which could
    // otherwise return with stderr still redirected.
    testing::internal::CaptureStderr();
    kxqlcontok_t *t = connect();
    const std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(warned.find("KXQL_ALIGN"), std::string::npos) << "the server takes reset align: " << warned;
    EXPECT_EQ(t->shead, nullptr) << "the alignment request leaves no statement";
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    ASSERT_EQ(kxqlperform(t, "select n4, c3, n8 from mixed", -1, &actions, &s), 0) << errtext();
    ASSERT_NE(s, nullptr);
    int32_t ncols = 0;
    kxqlcol_t *cols = nullptr;
    kxqlcolinfo(s, &ncols, &cols);
    ASSERT_EQ(ncols, 3);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(cols[i].offset, c.offsets[static_cast<size_t>(i)]) << c.flags << " column " << i;
      EXPECT_EQ(cols[i].size, c.sizes[static_cast<size_t>(i)]) << c.flags << " column " << i;
    }
    kxqltinfo_t *ti = nullptr;
    kxqltabinfo(s, &ti);
    EXPECT_EQ(ti->rowlen, c.rowlen);
    EXPECT_EQ(kxqlfreestok(s), 0);
    EXPECT_EQ(kxqldisconnect(t), 0);
  }
}

TEST_F(KxqlReal, StatementsRefusedBeforeTheyAreSent) {
  // Code -4 marks a statement the library refuses itself, -5 one the server refused. "selected"
  // shows that the keyword must match as a whole word, and "SELECT\n*" that a newline may end it.
  struct Case {
    uint32_t flags;
    std::string stmt;
    int32_t rc;
    std::string text;  // the error text kxqlgmsg returns ("": none)
  } cases[] = {
      {KXQL_CAPTURE, "   ", -4, "VORN_ERROR: Bad Statement    "},
      {0, "   ", -4, ""},
      {KXQL_ODBC, "commit", -4, "VORN ERROR: Statement 'commit' is not valid or is used out of proper order"},
      {KXQL_ODBC | KXQL_CAPTURE, "commit", -4, "VORN_ERROR: Bad Statement commit"},
      {0, "commit", -4, ""},
      {KXQL_CAPTURE, "blockload table pass", -4, "VORN_ERROR: Bad Statement blockload table pass"},
      {0, "selected * from pass", -5, "?"},  // executed, not prepared: the server refuses it
      {0, "SELECT\n* from pass", 0, ""},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(kxqlconf(c.flags), 0);
    kxqlcontok_t *t = connect();
    ASSERT_NE(t, nullptr);
    char *drain = nullptr;
    kxqlgmsg(&drain);  // the block of an earlier case
    // Reading uses messages up in capture mode, so there the loop runs until none is left;
    // otherwise it stops after one more read.
    while (kxqlgmsg(&drain) > 0 && (c.flags & KXQL_CAPTURE)) {
    }
    int32_t actions = -1;
    kxqlstmttok_t *s = nullptr;
    // Passes the real length instead of -1, so the blank statement is sent in as three characters.
    EXPECT_EQ(kxqlperform(t, c.stmt.data(), static_cast<int32_t>(c.stmt.size()), &actions, &s), c.rc) << c.stmt;
    EXPECT_EQ(actions, c.rc == 0 ? 3 : 0) << c.stmt;
    if (c.rc == 0) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(kxqlfreestok(s), 0);
    } else {
      EXPECT_EQ(s, nullptr) << c.stmt;
      EXPECT_EQ(t->shead, nullptr) << "a failed query leaves no token: " << c.stmt;
      const std::string m = errtext();
      // "?" accepts any non-empty text, since the server words its own refusal. An empty expected
      // text is not compared.
      if (c.text == "?") {
        EXPECT_FALSE(m.empty()) << c.stmt;
      } else if (!c.text.empty()) {
        EXPECT_EQ(m, c.text) << c.stmt;
      }
    }
    EXPECT_EQ(kxqldisconnect(t), 0);
  }
}

TEST_F(KxqlReal, ResetSqlgrammarToOdbcSwitchesTheConnection) {
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  // The option is written without blanks around the equals sign here and with them below; both
  // forms must be recognised.
  ASSERT_EQ(kxqlperform(t, "reset sqlgrammar=vorn;", -1, &actions, &s), 0) << errtext();
  EXPECT_EQ(t->conn.flags & KXQL_ODBC, 0u);
  ASSERT_EQ(kxqlperform(t, "reset sqlgrammar = odbc;", -1, &actions, &s), 0) << errtext();
  EXPECT_NE(t->conn.flags & KXQL_ODBC, 0u);
  // In ODBC mode a statement of one word gets the ODBC text.
  EXPECT_EQ(kxqlperform(t, "commit", -1, &actions, &s), -4);
  EXPECT_EQ(errtext(), "VORN ERROR: Statement 'commit' is not valid or is used out of proper order");
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(KxqlReal, KeptServerMessagesAndErrorsOfAFailedExecute) {
  ASSERT_EQ(kxqlconf(KXQL_KEEPSRVMSG), 0);
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  EXPECT_EQ(kxqlperform(t, "drop table nosuch", -1, &actions, &s), -5);
  const std::string err = errtext();
  EXPECT_FALSE(err.empty());
  char *m = nullptr;
  // The kept server text is a second channel: reading the error through kxqlgmsg above has not
  // emptied it.
  const int32_t n = kxqlQVTSgmsg(&m);
  ASSERT_GT(n, 0);
  const std::string kept(m, static_cast<size_t>(n));
  // The server reports the table name in capitals although the statement had it in small letters.
  EXPECT_NE(kept.find("NOSUCH"), std::string::npos) << kept;
  EXPECT_EQ(kept.back(), '\0') << "the kept length counts the text's NUL";
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(KxqlReal, DisconnectAndTermFreeOpenStatements) {
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 3; i++) {
    int32_t actions = 0;
    // The pointer is dropped on each pass on purpose, leaving the connection's list as the one way
    // to reach the open statement.
    kxqlstmttok_t *s = nullptr;
    ASSERT_EQ(kxqlperform(t, "select id, s from pass", -1, &actions, &s), 0) << errtext();
  }
  EXPECT_EQ(ringsize(t), 3);
  EXPECT_EQ(kxqldisconnect(t), 0);
  // kxqlterm ends two connections with their statements; the library starts again afterwards.
  kxqlcontok_t *a = connect(), *b = connect();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (kxqlcontok_t *c : {a, b}) {
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    ASSERT_EQ(kxqlperform(c, "select * from pass", -1, &actions, &s), 0) << errtext();
  }
  // From here a and b point to freed tokens and must not be used, not even to disconnect.
  EXPECT_EQ(kxqlterm(), 0);
  // Needed for the connect below and also for TearDown, which expects its own kxqlterm to return
  // 0.
  ASSERT_EQ(kxqlinit(), 0);
  kxqlcontok_t *again = connect();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(kxqldisconnect(again), 0);
}

TEST_F(KxqlReal, FiftyThreadsConnectAndQueryAtOnce) {
  constexpr int kThreads = 50;
  std::atomic<int> ok{0};
  // Sized before the threads start, and each thread writes its own element, so no lock is needed;
  // the shared counter is atomic.
  std::vector<std::string> fails(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // i is captured by value because the loop changes it. ok and fails are captured by reference
    // and outlive the threads, which are joined below.
    threads.emplace_back([i, &ok, &fails] {
      kxqlcontok_t *t = nullptr;
      if (kxqlconnect(constr().c_str(), &t) != 0) {
        fails[static_cast<size_t>(i)] = "connect: " + errtext();
        return;
      }
      int32_t actions = 0;
      kxqlstmttok_t *s = nullptr;
      // The texts run from "id < 1" to "id < 50", yet each describes the same two columns, 8 + 20
      // = 28 bytes.
      const std::string q = "select id, s from pass where id < " + std::to_string(i + 1);
      if (kxqlperform(t, q.c_str(), -1, &actions, &s) != 0 || s == nullptr) {
        fails[static_cast<size_t>(i)] = "perform: " + errtext();
      } else {
        kxqltinfo_t *ti = nullptr;
        kxqltabinfo(s, &ti);
        if (ti->ncols == 2 && ti->rowlen == 28 && kxqlfreestok(s) == 0) ok++;
        else fails[static_cast<size_t>(i)] = "described " + std::to_string(ti->ncols);
      }
      // Reached after a failed query too, so the connection is closed either way; the text is
      // appended to keep an earlier failure.
      if (kxqldisconnect(t) != 0) fails[static_cast<size_t>(i)] += " disconnect: " + errtext();
    });
  }
  // All threads must have ended before their failure texts are read.
  for (auto &th : threads) th.join();
  std::string all;
  for (const auto &f : fails)
    if (!f.empty()) all += f + "\n";
  EXPECT_EQ(ok.load(), kThreads) << all;
}

}  // namespace
