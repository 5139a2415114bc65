// bin/vornsql as a child process (without QVPATH) against a real supervisor and data server: a load of
// generated rows counted, a query printed, statements from standard input going on after a failure, a
// failing statement of the command line ending the program, and the options taken from a file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "dasample.h"

namespace {

// The status stays -1 unless the child exits by itself, so a crash never looks like one of the
// program's own codes.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// text comparison in the test.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VornSql : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    // A fatal assertion in the base set-up returns only from that function. Without this check the
    // code below would go on to use a directory and a data server that may not be there.
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(5);
    dasample::columns(cols.data());
    // Both tables start with no rows. The first load of TRIPS therefore numbers from 1, and a
    // count over OTHER gives one row holding zero.
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "TRIPS", cols, {}));
    std::vector<da_namestr_t> other(1);
    // The single column X makes OTHER unfit for the load command, which a later test needs to be
    // refused.
    dasample::column(other[0], "X", DA_VT_NUM, 0, 8, 1);
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "OTHER", other, {}));
  }
  // Option values stand in single quotes because the whole argument is put in double quotes for
  // the shell.
  static std::string server() { return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' DBQ='dom2'"; }
  static std::string constr() { return server() + " USER='alice' PASSWORD='Alice123'"; }
  // Runs bin/vornsql with the arguments (each given to the shell in double quotes) and the input text.
  static Outcome vornsql(const std::vector<std::string> &args, const std::string &input = "") {
    // Each call overwrites the same three files, so the results must be read back before the next
    // run.
    const std::string base = *dir_ + "/vornsql";
    { std::ofstream(base + ".in") << input; }
    std::string cmd = "env -u QVPATH " + std::string(std::getenv("VORN_TEST_BIN")) + "/vornsql";
    // The shell still expands dollar signs, backquotes and backslashes inside double quotes, so
    // the arguments given here must do without them.
    for (const std::string &a : args) cmd += " \"" + a + "\"";
    cmd += " < " + base + ".in > " + base + ".out 2> " + base + ".err";
    Outcome r;
    const int w = std::system(cmd.c_str());
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    return r;
  }
};

TEST_F(VornSql, LoadsGeneratedRowsAndPrintsAQuery) {
  Outcome r = vornsql({constr(), "load trips 50000"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("loaded 50000 rows into trips (ID 1 to 50000)"), std::string::npos) << r.out;
  // The new load goes on from the highest ID present. Row 49999 comes from the first load and the
  // other two from this one, which shows that both were kept.
  r = vornsql({constr(), "load trips 10", "select id, k, s from trips where id = 49999 or id = 50003 or id = 50010 order by id"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("loaded 10 rows into trips (ID 50001 to 50010)"), std::string::npos) << r.out;
  // The load's own message comes first in the output, so the table is found by its heading and the
  // lines are counted from there.
  const size_t head = r.out.find("          ID ");
  ASSERT_NE(head, std::string::npos) << r.out;
  std::istringstream lines(r.out.substr(head));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Five lines are the heading, three rows and the closing count; fewer would make the indexes
  // below run past the end.
  ASSERT_GE(got.size(), 5u) << r.out;
  EXPECT_EQ(got[0], "          ID            K S") << r.out;
  // Each cell: right-aligned numbers, left-aligned text.
  const int64_t ids[] = {49999, 50003, 50010};
  for (int i = 0; i < 3; ++i) {
    char want[128];
    // K is the ID modulo 1000 and S is one letter repeated 20 times. For 49999 that is 999 and 'b'
    // (49999 % 26 = 1); for 50003 it is 3 and 'f'; for 50010 it is 10 and 'm'.
    std::snprintf(want, sizeof want, "%12lld %12lld %s", static_cast<long long>(ids[i]),
                  static_cast<long long>(ids[i] % 1000), std::string(20, static_cast<char>('a' + ids[i] % 26)).c_str());
    EXPECT_EQ(got[static_cast<size_t>(i + 1)], want) << r.out;
  }
  EXPECT_EQ(got[4].rfind("3 rows (", 0), 0u) << r.out;
  // Another statement prints the server's counts.
  r = vornsql({constr(), "create table few as select * from trips where id <= 7"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("done: the server counts 7 and 0", 0), 0u) << r.out;
}

TEST_F(VornSql, StandardInputGoesOnAfterAFailureTheCommandLineStops) {
  // The second and fourth statements fail and the first and third succeed, so success is seen both
  // before and after a failure.
  const std::string in =
      "select count(*) from other;\n"
      "select nosuchcol from other;\n"
      "select count(*) from other where 'a;b' = 'a;b';\n"
      "load other 5;\n";
  Outcome r = vornsql({constr()}, in);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("0 rows"), std::string::npos) << r.out;
  size_t first = r.out.find("1 rows (");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 rows (", first + 1), std::string::npos) << "the quoted ';' stays in its statement: " << r.out;
  EXPECT_NE(r.err.find("were not resolved: nosuchcol"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is not a table of ID, K, G, V"), std::string::npos) << r.err;
  // From the command line the first failure ends the program.
  r = vornsql({constr(), "select nosuchcol from other", "select count(*) from other"});
  EXPECT_EQ(r.status, 1);
  // Any result line would contain "rows", so its absence shows that the second, valid statement
  // never ran.
  EXPECT_EQ(r.out.find("rows"), std::string::npos) << r.out;
  EXPECT_FALSE(r.err.empty());
  // The three forms lack the count, give a word for it, and start the table name with a digit.
  // Each ends with status 1 and the command's usage text.
  for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
           {constr(), "load trips"}, {constr(), "load trips many"}, {constr(), "load 1x 5"}}) {
    r = vornsql(bad);
    EXPECT_EQ(r.status, 1) << bad[1];
    EXPECT_NE(r.err.find("load TABLE N"), std::string::npos) << bad[1] << ": " << r.err;
  }
}

TEST_F(VornSql, TheOptionsComeFromAFileAndAWrongPasswordFails) {
  const std::string file = *dir_ + "/credentials";
  { std::ofstream(file) << "USER='alice'\nPASSWORD='Alice123'\n"; }
  // Options given directly and an options file can be mixed in one argument: the server comes from
  // the text, the user and password from the file.
  Outcome r = vornsql({server() + " @" + file, "select count(*) from other"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1 rows ("), std::string::npos) << r.out;
  r = vornsql({server() + " @" + file + ".missing", "select 1"});
  // Status 2 marks a start that cannot work, such as an unreadable options file or no arguments; a
  // refused login below gives 1 like a failed statement.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot read the options file"), std::string::npos) << r.err;
  r = vornsql({server() + " USER='alice' PASSWORD='Wrong999'", "select count(*) from other"});
  EXPECT_EQ(r.status, 1);
  // The rejected password must not be repeated in the error text.
  EXPECT_EQ(r.err.find("Wrong999"), std::string::npos) << r.err;
  r = vornsql({});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: vornsql"), std::string::npos);
}

}  // namespace
