// The supervisor's command line: option prefixes and abbreviations, a lone "-", the nine-character
// comparison, integer arguments, unknown and incomplete options, and the missing -seltime argument.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hpsargs.h"

namespace {

// Each starting value differs from what the table's cases pass or expect as a changed value, so an
// untouched field shows. The "-seltimex" case relies on this: it expects seltime to be still 10
// after the refusal.
struct Parsed {
  hps_gcb_t gcb;
  int32_t listen = -5, logger = -5, oper = -5, seltime = 10;
  int rc = -1;
};

// The words go in from argv[0], with no program name in front. argv holds pointers into the
// strings of words, so the caller must keep that vector alive and unchanged; OptionTable does so,
// as its cases array outlives each Parsed.
void parse(const std::vector<std::string> &words, Parsed &p) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  p.rc = hpsargs(static_cast<int>(argv.size()), argv.data(), &p.gcb, &p.listen, &p.logger, &p.oper, &p.seltime);
}

// Building a std::string from a null pointer is undefined, so an option that was never stored
// becomes "(null)" and shows up as an ordinary mismatch.
std::string s(const char *t) { return t != nullptr ? t : "(null)"; }

TEST(HpsArgs, OptionTable) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    std::function<void(const Parsed &)> check;
  } cases[] = {
      {{"-n", "nshost"}, 0, [](const Parsed &p) { EXPECT_EQ(s(p.gcb.nsnode), "nshost"); }},
      {{"-nameserver", "h2"}, 0, [](const Parsed &p) { EXPECT_EQ(s(p.gcb.nsnode), "h2"); }},
      {{"-nameserverp", "5"}, 1, [](const Parsed &p) { EXPECT_EQ(p.gcb.nsnode, nullptr); }},
      {{"-nameserverport", "5"}, 0, [](const Parsed &p) { EXPECT_EQ(p.gcb.nsport, 5); }},
      {{"-grid", "g", "-gridserverport", "7", "-gridservermode", "2"}, 0,
       [](const Parsed &p) {
         EXPECT_EQ(s(p.gcb.gridnode), "g");
         EXPECT_EQ(p.gcb.gridport, 7);
         EXPECT_EQ(p.gcb.gridmode, 2);
       }},
      {{"parmfilex", "p.parm", "-acldirectory", "acl"}, 0,
       [](const Parsed &p) {
         // The option word is accepted here without a leading "-" and with an extra letter at its
         // end.
         EXPECT_EQ(s(p.gcb.parmfile), "p.parm");
         EXPECT_EQ(s(p.gcb.acldir), "acl");
       }},
      {{"-", "libnamefile", "lib.txt", "-noacl", "-"}, 0,
       [](const Parsed &p) {
         EXPECT_EQ(s(p.gcb.libnamefile), "lib.txt");
         // The two lone "-" words take no argument and store nothing: "libnamefile" after the
         // first one is still read as an option.
         EXPECT_EQ(p.gcb.noacl, 1);
       }},
      {{"-sqlauditfXYZ", "sql.aud", "-auditfile", "a.aud", "-audittime", "T"}, 0,
       [](const Parsed &p) {
         // "sqlauditf" is nine characters long, so the XYZ behind it takes no part in the
         // comparison and the word still selects the SQL audit file.
         EXPECT_EQ(s(p.gcb.sqlauditfile), "sql.aud");
         EXPECT_EQ(s(p.gcb.auditfile), "a.aud");
         EXPECT_EQ(s(p.gcb.audittime), "T");
       }},
      {{"-logfile", "/l/x.log", "-logtime", "hourly"}, 0,
       [](const Parsed &p) {
         EXPECT_EQ(s(p.gcb.logfile), "/l/x.log");
         EXPECT_EQ(s(p.gcb.logtime), "hourly");
       }},
      {{"-listenport", "12abc", "-operport", "x", "-loggerport", "99"}, 0,
       [](const Parsed &p) {
         // Conversion stops at the first character that is no digit: "12abc" gives 12, and "x"
         // gives 0 without making the call fail.
         EXPECT_EQ(p.listen, 12);
         EXPECT_EQ(p.oper, 0);
         EXPECT_EQ(p.logger, 99);
       }},
      {{"-seltime", "0"}, 0, [](const Parsed &p) { EXPECT_EQ(p.seltime, 0); }},
      {{"-seltimex", "3"}, 1, [](const Parsed &p) { EXPECT_EQ(p.seltime, 10); }},
      {{"-bogus"}, 1, nullptr},
      {{"-acldir"}, 1, nullptr},
      {{"-l", "x"}, 1, nullptr},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (auto &w : c.words) joined += w + " ";
    SCOPED_TRACE(joined);
    Parsed p;
    parse(c.words, p);
    EXPECT_EQ(p.rc, c.rc);
    if (c.check) c.check(p);
  }
}

TEST(HpsArgs, MissingSeltimeArgumentEndsTheProcess) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Parsed p;
        parse({"-n", "h", "-seltime"}, p);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "Missing argument for option -seltime");
}

}  // namespace
