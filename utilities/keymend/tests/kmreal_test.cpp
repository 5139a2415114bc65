// The index utility against a real supervisor and data server: connected as a user would through the SQL
// call interface (-_user, -_passwd, -_dom, -_host, -_serv), it is told the domain's physical path and
// reports on a table with a hybrid index there; a wrong password fails with status 1 and shows no password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "kmtest.h"

namespace {

using kmtest::Result;

double amount(int64_t r) { return static_cast<double>(r % 3); }

// Makes table t with its index ix in a library directory of the caller's.
class Builder : public kmtest::KmTable {
 public:
  void TestBody() override {}
  void make(const std::string &path) {
    SetUp();
    ASSERT_EQ(dafrlib(lib), 0);
    da_libparm_t lp;
    lp.path = path;
    lib = nullptr;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
    dir = path;
    table(64, 300, amount);
    pass("ix", 3, 1, 300, amount);
    close();
  }
  void done() { TearDown(); }
};

class KmReal : public RealServer {
 protected:
  static Result keymend(const std::string &password) {
    const std::vector<std::string> args = {"-stats", "ix", "-dsn", "t", "-_user", "opadm", "-_passwd", password,
                                           "-_dom", "DOM2", "-_host", "127.0.0.1", "-_serv",
                                           std::to_string(nsport())};
    return kmtest::keymend(args, *dir_);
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

}  // namespace
