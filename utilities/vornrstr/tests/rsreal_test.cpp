// The restore program's ACL restore against a real supervisor and data server, run as a user would: the ACL
// files of a domain backed up by the backup program (-aonly), removed, and restored with -aonly; a second
// restore finds them there (WARNING 15, exit code 1, contents kept), -aforce writes them again over a
// reconnected domain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "rschild.h"

namespace {

class RsReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ns_->backup("DOM2");
    // An ACL table of the domain: a table whose files bear a name beginning with ".", as only the server's
    // ACL store makes them.
    ASSERT_NO_FATAL_FAILURE(hpdom::mktable(*dir_ + "/d2", "ACLT", false, "opadm"));
    for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d2")) {
      const std::string n = e.path().filename().string();
      if (n.rfind("aclt.", 0) == 0) std::filesystem::rename(e.path(), e.path().parent_path() / ("." + n));
    }
  }
  using Result = rs_result_t;
  static Result run(const std::string &prog, const std::vector<std::string> &args, const std::string &out) {
    return rschild(hpstest::bindir() + "/" + prog, args, out);
  }
  static std::vector<std::string> domain() {
    return {"-d", "DOM2", "-h", "127.0.0.1", "-s", std::to_string(nsport()), "-u", "opadm", "-p", "Opadm123"};
  }
  // The ACL files of the domain directory and their contents.
  static std::map<std::string, std::string> aclfiles() {
    std::map<std::string, std::string> m;
    for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d2")) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".aclt.", 0) != 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      m[n] = ss.str();
    }
    return m;
  }
};

TEST_F(RsReal, AclFilesBackedUpAndRestoredWithAonly) {
  ASSERT_NE(vs_, nullptr);
  const std::string bk = *dir_ + "/bk";
  std::filesystem::create_directories(bk);
  std::vector<std::string> args = domain();
  args.insert(args.end(), {"-aonly", "-f", bk + "/acl"});
  Result r = run("vornbkup", args, bk + "/b.out");
  ASSERT_EQ(r.code, 0) << r.out;
  std::string file;
  for (const auto &e : std::filesystem::directory_iterator(bk))
    if (e.path().filename().string().find("_BK_") != std::string::npos) file = e.path().string();
  ASSERT_FALSE(file.empty());
  const std::map<std::string, std::string> before = aclfiles();
  ASSERT_GE(before.size(), 2u);
  for (const auto &[n, c] : before) std::filesystem::remove(*dir_ + "/d2/" + n);

  args = domain();
  args.insert(args.end(), {"-aonly", "-f", file});
  r = run("vornrstr", args, bk + "/r1.out");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE:     ACL file '.aclt.mdf.0.0.0.vorn9' restored\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     No tables restored (-aonly option)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Opadm123"), std::string::npos) << r.out;
  EXPECT_EQ(aclfiles(), before);

  // Again: the files are there, none is written, one ACL failure and exit code 1.
  std::ofstream(*dir_ + "/d2/.aclt.mdf.0.0.0.vorn9", std::ios::app) << "changed";
  std::map<std::string, std::string> changed = aclfiles();
  r = run("vornrstr", args, bk + "/r2.out");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("WARNING:  ACL file '"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CANNOT BE RESTORED, file exists and no -aforce\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     1 ACL restore failures occurred (see WARNINGS)\n"), std::string::npos) << r.out;
  EXPECT_EQ(aclfiles(), changed);

  // -aforce: written again from the backup, the connection made anew afterwards.
  args = domain();
  args.insert(args.end(), {"-aonly", "-aforce", "-f", file});
  r = run("vornrstr", args, bk + "/r3.out");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(aclfiles(), before);
  EXPECT_NE(r.out.find("\nEnd VORN Restore\n"), std::string::npos) << r.out;
}

}  // namespace
