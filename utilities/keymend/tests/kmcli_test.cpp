// The index utility's command line as a user gives it: a table of command lines with the output each must
// show (and must not) and its exit status, run as a child process on a real table with two hybrid indexes
// (ix1 and ix3; there is no ix2) and a table without indexes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kmtest.h"

namespace {

using kmtest::Result;

double amount(int64_t r) { return static_cast<double>(r % 7); }

class KmCli : public kmtest::KmTable {
 protected:
  void SetUp() override {
    KmTable::SetUp();
    table(64, 200, amount);
    pass("ix1", 3, 1, 200, amount);
    pass("ix3", 2, 1, 200, amount);
    close();
    da_fid_t *u = create("u", 64);
    ASSERT_NE(u, nullptr);
    fill(u, 10, amount);
    ASSERT_EQ(darclos(u), 0);
  }
};

const char *const kUsage = "        keymend -lstjidx -libpath <phys path> [-verbose]\n\n";
const char *const kDone = "Keymend completed successfully\n";
const char *const kAbort = "Error Performing Index Utility. Processing aborted\n";
const char *const kStats1 = "Statistics for Index ix1:\n", *const kStats3 = "Statistics for Index ix3:\n";

TEST_F(KmCli, CommandLinesGiveTheirOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> args;  // "@lib" is the library path; without it -libpath ends the line
    int code;
    std::vector<std::string> want, not_want;
    std::string err;                // on standard error
  };
  const std::string longname(33, 'a');
  const std::vector<Case> cases = {
      {{"-stats", "ix1", "-dsn", "t"}, 0, {kStats1, kDone}, {kStats3, kAbort}, ""},
      // Of three indexes the second does not exist: the first and third are processed, then the run fails.
      {{"-stats", "ix1,ix2,ix3", "-dsn", "t"}, 1, {kStats1, "Failed to open index: t.ix2\n", kStats3, kAbort},
       {kDone}, ""},
      // An empty item is skipped; _all_ in any case takes every index, whatever follows it.
      {{"-stats", "ix3,,ix1", "-dsn", "t"}, 0, {"Statistics for Index ix3:\n", kStats1}, {kAbort}, ""},
      {{"-stats", "nope,_ALL_,nothing", "-dsn", "t"}, 0, {kStats1, kStats3, kDone}, {"nope", "nothing"}, ""},
      {{"-stats", "_all_", "-dsn", "u"}, 1, {"Error: No indexes on dataset u\n"}, {kDone}, ""},
      {{"-stats", longname + ",ix1", "-dsn", "t"}, 0,
       {"Invalid variable (too long): " + longname + "\n", "Invalid token ignored: " + longname + "\n", kStats1},
       {},
       ""},
      // -maxruns above 100 after a whole command: the parse ends early; before the operation: no operation.
      {{"-runstats", "ix1", "-dsn", "t", "-libpath", "@lib", "-maxruns", "101"}, 1,
       {"-maxruns 101 cannot be greater than 100\n", "Invalid options. Processing aborted\n"}, {kUsage}, ""},
      {{"-maxruns", "101", "-runstats", "ix1", "-dsn", "t", "-libpath", "@lib"}, 1,
       {"-maxruns 101 cannot be greater than 100\n", kUsage}, {"Invalid options"}, ""},
      {{"-runstats", "ix1", "-dsn", "t", "-libpath", "@lib", "-maxruns", "0"}, 1,
       {"-maxruns 0 invalid value\n", "Invalid options. Processing aborted\n"}, {}, ""},
      // A -dsn too long ends the parse there; the table is then missing.
      {{"-stats", "ix1", "-dsn", longname, "-libpath", "@lib"}, 1,
       {"-dsn more than 32 chars: " + longname + "\n", "Error: -dsn option not specfied\n", kUsage}, {}, ""},
      // -noquiet and -value are known in debug mode only.
      {{"-reorg", "ix1", "-dsn", "t", "-noquiet"}, 1, {"Unknown option: -noquiet\n", kUsage}, {}, ""},
      {{"-stats", "ix1", "-dsn", "t", "-value", "1"}, 1, {"Unknown option: -value\n"}, {}, ""},
      {{"-_gsdebug", "-stats", "ix1", "-dsn", "t", "-value", "1"}, 1, {"Error:  value list not allowed\n"}, {}, ""},
      {{"-count", "ix1", "-dsn", "t"}, 1, {"This option is no longer supported\n", kUsage}, {}, ""},
      // An operation already set.
      {{"-stats", "ix1", "-_gsdebug", "-dump", "ix1", "-dsn", "t"}, 1, {kUsage}, {"Dump for Index"}, ""},
      {{"-_gsdebug", "-dump", "ix1", "-dsn", "t", "-value", "3"}, 0, {"\nDump for Index ix1\n", kDone}, {}, ""},
      {{"-stats", "ix1", "-dsn", "t", "-dsn", "t"}, 1, {kUsage}, {kStats1}, ""},
      {{"-libpath", "@lib", "-stats"}, 1, {kUsage}, {}, "Missing argument for -stats\n"},
      {{"-stats", "ix1", "-libpath", "@lib"}, 1, {"Error: -dsn option not specfied\n", kUsage}, {}, ""},
      {{"-stats", "ix1", "-dsn", "t", "-libpath", "@lib", "-libpath", "@lib"}, 1, {kUsage}, {}, ""},
      {{"-libpath", "@lib", "-stats", "ix1", "-dsn"}, 1, {kUsage}, {}, "Missing argument for -dsn\n"},
      {{"-stats", "ix1", "-dsn", "t", "-bogus"}, 1, {"Unknown option: -bogus\n", kUsage}, {}, ""},
      // Connection parameters with -libpath: an error, and a failure for scripts.
      {{"-stats", "ix1", "-dsn", "t", "-_user", "someone"}, 1,
       {"ERROR: Cannot specify connect parms and libpath\n"}, {kDone}, ""},
      {{"-stats", "ix1", "-dsn", "t", "-_user", "someone", "-_dom", "D", "-libpath", "@lib"}, 1,
       {"ERROR: Cannot specify connect parms and libpath\n"}, {}, ""},
      {{"-help"}, 0, {kUsage, " -stats         get index(s) disk usage statistics\n",
                      "\n NOTE that index names are CASE SENSITIVE and MUST be specified as listed\n"},
       {" -count ", " -obsno "}, ""},
      {{"-_gsdebug", "-help"}, 0, {"Usage:  keymend -dump", " -count         count index(s) value distributions\n",
                                   " -obsno                dump value observation numbers\n"},
       {}, ""},
      // -fixdpfs shows in the usage once given.
      {{"-fixdpfs", "-stats", "ix1"}, 1, {"        keymend -fixdpfs -dsn <dataset> -libpath <phys path>\n\n"}, {}, ""},
      {{"-stats", "ix1"}, 1, {kUsage}, {"-fixdpfs"}, ""},
      // The operations not performed yet parse and answer a failure.
      {{"-reorg", "ix1", "-dsn", "t"}, 1, {"Index Utility Failure.\n", kAbort}, {kDone}, ""},
      {{"-crejidx", "t,AMOUNT", "u,AMOUNT", "-joinparts", "2"}, 1, {kAbort}, {kDone}, ""},
      {{"-crejidx", "t,AMOUNT", "u,AMOUNT"}, 1, {"Error: no -joinparts specfied for crejidx\n", kUsage}, {}, ""},
      {{"-crejidx", "t,AMOUNT", "u,AMOUNT", "-joinparts", "1"}, 1, {"-joinparts 1 invalid value\n", kUsage}, {}, ""},
      {{"-statjidx", "t,AMOUNT,x", "u,AMOUNT"}, 1,
       {"Invalid token: x\n", "Error: could not parse table,column (t,AMOUNT,x)\n", kUsage}, {}, ""},
      {{"-deljidx", "t,AMOUNT", "u,AMOUNT", "-dsn", "t"}, 1, {kUsage}, {kAbort}, ""},
      {{"-lstjidx", "-verbose"}, 0, {"\nJoin Index Listing for libpath: ", "-----\n\n" + std::string(kDone)}, {kAbort}, ""},
      {{"-dumpjidx", "t,AMOUNT", "u,AMOUNT"}, 1, {kUsage}, {kAbort}, ""},
      {{"-fixclustmem", "-dsn", "t"}, 0, {kDone}, {kAbort}, ""},
      {{"-fixdpfs", "-dsn", "t"}, 0, {"Dataset t has no missing DPFs\n", kDone}, {kAbort}, ""},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    const Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << line << "\n" << r.out;
    for (const std::string &w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << line << ": " << w << "\n" << r.out;
    for (const std::string &w : c.not_want)
      EXPECT_EQ(r.out.find(w), std::string::npos) << line << ": " << w << "\n" << r.out;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\n" << r.err;
    }
  }
}

}  // namespace
