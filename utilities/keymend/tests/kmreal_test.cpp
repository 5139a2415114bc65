// The index utility against a real supervisor and data server: connected as a user would through the SQL
// call interface (-_user, -_passwd, -_dom, -_host, -_serv), it is told the domain's physical path and
// reports on a table with a hybrid index there (a million rows the server also reads, golden); a wrong
// password fails with status 1 and shows no password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "kmtest.h"
#include "hptok.h"
#include "kxql.h"

namespace {

using kmtest::Result;

double amount(int64_t r) { return static_cast<double>(r % 3); }
// 1,000 values over 1,000,000 rows, 1,000 consecutive rows each.
double bigval(int64_t r) { return static_cast<double>((r - 1) / 1000); }

// Makes table t with its index ix in a library directory of the caller's.
class Builder : public kmtest::KmTable {
 public:
  void TestBody() override {}
  void make(const std::string &path, int64_t n = 300, Val v = amount, int64_t S = 64) {
    SetUp();
    ASSERT_EQ(dafrlib(lib), 0);
    da_libparm_t lp;
    lp.path = path;
    lib = nullptr;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
    dir = path;
    // Owned by the server's user, so that its statements may read and change the table.
    da_namestr_t cols[3];
    columns(cols);
    da_openreq_t r = datest::request("t", 1);
    r.dmrows = S;
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("opadm   ", nullptr, &tok), 0);
    std::memcpy(r.owner, tok.b, 28);
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 3, cols), 0);
    fill(fid, n, v);
    pass("ix", 3, 1, n, v);
    close();
  }
  void done() { TearDown(); }
};

class KmReal : public RealServer {
 protected:
  static Result keymend(const std::string &password, const char *dom = "DOM2", bool dist = false) {
    std::vector<std::string> args = {"-stats", "ix", "-dsn", "t", "-_user", "opadm", "-_passwd", password,
                                     "-_dom", dom, "-_host", "127.0.0.1", "-_serv", std::to_string(nsport())};
    if (dist) args.push_back("-dist");
    return kmtest::keymend(args, *dir_);
  }
  static std::string said() {
    char *m = nullptr;
    const int32_t n = kxqlgmsg(&m);
    return n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
  }
  // Runs a statement on DOM1 through the server: "" or the failure's message.
  static std::string sql(const std::string &stmt) {
    if (kxqlinit() != 0) return "init";
    const std::string c =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='opadm' PASSWORD='Opadm123' DBQ='dom1'";
    kxqlcontok_t *t = nullptr;
    if (kxqlconnect(c.c_str(), &t) != 0) return "connect: " + said();
    std::string err;
    int32_t actions = 0;
    kxqlstmttok_t *st = nullptr;
    if (kxqlperform(t, stmt.c_str(), -1, &actions, &st) < 0) err = stmt + ": " + said();
    if (st != nullptr) (void)kxqlfreestok(st);
    (void)kxqldisconnect(t);
    return err;
  }
};

TEST_F(KmReal, TheConnectionFindsTheDomainsPath) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "Under the address sanitizer: the program leaks what host services started again make (open fault).";
#endif
  ASSERT_NE(vs_, nullptr);
  Builder b;
  b.make(*dir_ + "/d2");
  b.done();
  Result r = keymend("Opadm123");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Statistics for Index ix:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+--n_values_in_index   = 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Keymend completed successfully\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Opadm123"), std::string::npos);

  r = keymend("Wrong123");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR:  Could not connect (dbq='DOM2' host='127.0.0.1' serv='" + std::to_string(nsport()) +
                       "' user='opadm')\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Wrong123"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Wrong123"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Keymend completed successfully"), std::string::npos);
}

// Statistics with the distribution of a million-row table in a server's domain, reached through the
// connection.
TEST_F(KmReal, StatsOfAMillionRowsThroughTheConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "Under the address sanitizer: the program leaks what host services started again make (open fault).";
#endif
  ASSERT_NE(vs_, nullptr);
  Builder b;
  b.make(*dir_ + "/d1", 1000000, bigval, 4096);
  b.done();
  // The server reads the table.
  ASSERT_EQ(sql("select count(*) from t where amount < 300"), "");
  const Result r = keymend("Opadm123", "DOM1", true);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const size_t at = r.out.find("Statistics for Index ix:\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at),
            "Statistics for Index ix:\n"
            "---------------------------------------------------\n"
            "+--segment_size        = 4096\n"
            "+--n_segments_in_tbl   = 245\n"
            "+--n_values_in_index   = 1000\n"
            "+--n_vdeleted_values   = 0  \n"
            "+--percent_vdeleted    = 0.00  \n"
            "+--n_seglist_values    = 243\n"
            "+--n_seglist_chunks    = 243\n"
            "+--avg_chunks_per_list = 1.00  \n"
            "+--idx_file_bytes      = 29474\n"
            "+--idx_garbage_bytes   = 0  \n"
            "+--percent_idx_garbage = 0.00  \n"
            "\nDistribution Stats\n"
            "+--unique_values = 0\n"
            "+--non-unique_values = 1000\n"
            "+--Distribution Stats for Non Unique Values\n"
            "+----minimum segments for all values = 1\n"
            "+----maximum segments for all values = 2\n"
            "+----average segments of any value = 1\n"
            "+----average percentage of segments of any value = 0.51\n"
            "\nKeymend completed successfully\n");
}

// Rows deleted through the server leave the index marked for repair (it is refused until built again):
// -reorg makes it usable again, for the program and for the server's reads.
TEST_F(KmReal, ReorgMakesAnIndexMarkedByServerDeletesUsable) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "Under the address sanitizer: the program leaks what host services started again make (open fault).";
#endif
  ASSERT_NE(vs_, nullptr);
  Builder b;
  b.make(*dir_ + "/d1", 3000);
  b.done();
  ASSERT_EQ(sql("delete from t where amount = 1"), "");
  const std::string lib = *dir_ + "/d1";
  Result r = kmtest::keymend({"-stats", "ix", "-dsn", "t", "-libpath", lib}, *dir_);
  const bool marked = r.code != 0;
  r = kmtest::keymend({"-reorg", "ix", "-dsn", "t", "-libpath", lib}, *dir_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Reorg successfully completed\n"), std::string::npos) << r.out;
  r = kmtest::keymend({"-stats", "ix", "-dsn", "t", "-libpath", lib}, *dir_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("+--n_values_in_index   = 2\n"), std::string::npos) << "marked before: " << marked << r.out;
  EXPECT_NE(r.out.find("+--n_vdeleted_values   = 0 "), std::string::npos) << r.out;
  r = kmtest::keymend({"-_gsdebug", "-count", "ix", "-dsn", "t", "-libpath", lib, "-value", "2"}, *dir_);
  EXPECT_NE(r.out.find("1000"), std::string::npos) << r.out;
  EXPECT_EQ(sql("delete from t where amount = 2"), "");
  EXPECT_EQ(sql("select count(*) from t where amount = 0"), "");
}

}  // namespace
