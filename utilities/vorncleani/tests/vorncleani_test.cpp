// The cleanup program run as a user runs it, over fixture trees in scratch directories: the command lines
// and their exit codes, WORKPATH cleaning with planted links, the system temporary directory and old logs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "clnrun.h"

namespace {

using namespace clntest;

// A table of command lines, each run as its own process over a temporary directory holding one
// removable file. That file serves as a probe: it goes only when the run reached the
// temporary-directory phase, so a case that exits with 1 must leave it in place, showing that a
// bad command line stops the program before it deletes anything.
TEST(CleanCommandLine, OptionsGiveTheirEffectAndExitCode) {
  Scratch s;
  const std::string tmp = s / "tmp";
  const std::string plain = s / "plain.txt";
  write(plain);
  // A name of exactly 100 characters is already refused, although the message speaks of exceeding
  // 100, so this length tests the boundary itself.
  const std::string long100(100, 'd');
  // The order of arguments matters in the "-debug" cases: "-debug -domains a,b" traces both names,
  // while "-domains a -debug" traces nothing, because the switch acts only on options parsed after
  // it.
  const struct {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out;  // parts of standard output, in order
    std::vector<std::string> not_out;
    // False for the failing command lines and also for "+SYSTMP", which succeeds but switches the
    // temporary-directory phase off.
    bool tmpfile_gone;
    bool msgpath = true;
  } cases[] = {
      {{}, 0, {"- Disk Cleanup Utility"}, {"Unknown"}, true},
      {{"-ALL"}, 0, {}, {"Unknown", "-Options are:"}, true},
      {{"-all", "+acl"}, 0, {}, {"Unknown"}, true},
      {{"+SYSTMP"}, 0, {}, {"Unknown"}, false},
      {{"-debug", "-domains", "a,b", "-domains", "c"},
       0,
       {"ParseDomains: domain=a\n", "ParseDomains: domain=b\n", "ParseDomains: domain=c\n"},
       {},
       true},
      {{"-debug", "-domains", ",,,"}, 0, {}, {"ParseDomains"}, true},
      {{"-domains", "a", "-debug"}, 0, {}, {"ParseDomains"}, true},
      {{"-logage", "0"}, 1, {"Invalid value 0 for option -logage\n"}, {}, false},
      {{"-LOGAGE", "abc"}, 1, {"Invalid value abc for option -logage\n"}, {}, false},
      {{"-logage", "3x"}, 0, {}, {"Invalid"}, true},
      {{"-logdir"}, 1, {"No parameter for option -logdir\n"}, {}, false},
      {{"-LogDir"}, 1, {"No parameter for option -LogDir\n"}, {}, false},
      {{"-logdir", plain}, 0, {"Unable to access directory " + plain + ": Reason="}, {}, true},
      {{"-PARMFILE", s / "none"}, 1, {"Unable to access -parmfile file " + s / "none" + ": Reason="}, {}, false},
      {{"-hadoop"}, 0, {}, {"Unknown"}, true},
      {{"abc"}, 1, {"Unknown command option abc\n", "vornclean -Option1 [-Option2...]\n", "+vdomain - Turn off DOMAIN logging\n"}, {}, false},
      {{"-help"}, 1, {"vornclean -Option1 [-Option2...]\n-Options are:\n-parmfile <parmfile>\n"}, {"Unknown"}, false},
      {{"-domains", "a," + long100},
       1,
       {"Domain name " + long100 + " exceeds max length of 100\nStopped processing due to -domains parse error\n"},
       {},
       false},
      {{"+domains", long100}, 1, {"Stopped processing due to +domains parse error\n"}, {}, false},
      {{"abc"}, 1, {"WARNING:  MSGPATH environment variable is not set which will result\n"
                    "          in no error text for VORN error messages.  Refer to the\n"
                    "          VORN Install Documentation for information on setting MSGPATH.\n\n"},
       {"Unknown"}, false, false},
  };
  for (const auto &c : cases) {
    // Planted anew for each case, since a case that cleans removes it and the next one would
    // otherwise start without its probe.
    const std::string scratchfile = tmp + "/vornlog_1";
    write(scratchfile);
    const Result r = run(c.args, tmp, c.msgpath);
    std::string what;
    for (const std::string &a : c.args) what += a + " ";
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.out;
    // The search for each part starts where the last match ended, so the parts must appear in the
    // order listed and without overlap. A part that is not found leaves the position alone, and
    // the parts after it are still checked.
    size_t at = 0;
    for (const std::string &part : c.out) {
      const size_t found = r.out.find(part, at);
      EXPECT_NE(found, std::string::npos) << what << ": wants " << part << "\n" << r.out;
      if (found != std::string::npos) at = found + part.size();
    }
    for (const std::string &part : c.not_out) EXPECT_FALSE(has(r.out, part)) << what << ": " << part;
    EXPECT_EQ(!exists(scratchfile), c.tmpfile_gone) << what;
  }
}

// A WORKPATH directory with plain files, nested "vornmapr_" directories, another directory, a "vornmapr_"
// directory that holds another directory, and links planted to a victim directory outside.
struct WorkFixture {
  // Must stay the first member: the initializers of the two paths below use it, and members are
  // initialized in the order of declaration.
  Scratch s;
  std::string work = s / "work", victim = s / "victim";
  WorkFixture() {
    write(work + "/f1.txt");
    write(work + "/.hidden");
    write(work + "/vornmapr_file");
    write(work + "/vornmapr_a/x.dat");
    // Created without a file in it, to cover a pushdown directory that can be removed with nothing
    // to delete first.
    fs::create_directories(work + "/vornmapr_a/vornmapr_empty");
    write(work + "/vornmapr_a/vornmapr_sub/y");
    write(work + "/keep/k.txt");
    write(work + "/vornmapr_a/other/o.txt");
    write(victim + "/v1");
    write(victim + "/vornmapr_v/w");
    // This link has the prefix of a pushdown directory and leads to a directory, so a cleaner that
    // looked at the target's type instead of the link's would descend into the victim.
    symlink(victim.c_str(), (work + "/vornmapr_x").c_str());
    symlink((victim + "/v1").c_str(), (work + "/link_to_file").c_str());
    symlink(victim.c_str(), (work + "/plainlink").c_str());
  }
  // Each call writes to the same path, so a test that needs two texts must finish its first run
  // before asking for the second.
  std::string parm(const std::string &text) {
    const std::string p = s / "parm.cfg";
    write(p, text);
    return p;
  }
};

// "+systmp" keeps the temporary directory out of the run, so that every deletion checked here
// comes from the WORKPATH statement. Links count as files: the link itself is deleted, whatever
// its name or target, and nothing behind it is touched.
TEST(CleanWorkPath, FilesAndPushdownDirectoriesGoLinksAreNeverFollowed) {
  WorkFixture f;
  const Result r = run({"+systmp", "-verbose", "-parmfile", f.parm("WORKPATH=" + f.work + ";\n")}, f.s / "tmp");
  EXPECT_EQ(r.code, 0) << r.out;
  for (const char *gone : {"f1.txt", ".hidden", "vornmapr_file", "vornmapr_x", "link_to_file", "plainlink",
                           "vornmapr_a/x.dat", "vornmapr_a/vornmapr_empty", "vornmapr_a/vornmapr_sub"})
    EXPECT_FALSE(exists(f.work + "/" + gone)) << gone;
  // A directory without the "vornmapr_" prefix is neither entered nor removed.
  EXPECT_TRUE(exists(f.work + "/keep/k.txt"));
  // "vornmapr_a" kept its other directory, so it cannot be removed.
  EXPECT_TRUE(exists(f.work + "/vornmapr_a/other/o.txt"));
  // 39 is ENOTEMPTY on Linux. The failure is reported on standard error, yet the exit code stays
  // 0.
  EXPECT_TRUE(has(r.err, "Unable to remove directory " + f.work + "/vornmapr_a: errno=39\n")) << r.err;
  EXPECT_TRUE(has(r.err, "WORKPATH directory " + f.work + "/vornmapr_a/vornmapr_sub deleted\n")) << r.err;
  // The victim behind the links is untouched.
  EXPECT_TRUE(exists(f.victim + "/v1"));
  // This name has the pushdown prefix too, so it would be deleted if the cleaner ever went through
  // one of the links.
  EXPECT_TRUE(exists(f.victim + "/vornmapr_v/w"));
  // The parameter file gives the path without a final slash; the program adds one before it prints
  // and uses the directory.
  EXPECT_TRUE(has(r.out, "Cleaning WORKPATH=" + f.work + "/\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Deleted WORKPATH file " + f.work + "/f1.txt\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Deleted WORKPATH file " + f.work + "/vornmapr_x\n")) << r.out;
}

TEST(CleanWorkPath, EmptiedPushdownDirectoryIsRemoved) {
  WorkFixture f;
  // Without this directory all that "vornmapr_a" holds can be cleaned, so its removal succeeds,
  // unlike in the test above.
  fs::remove_all(f.work + "/vornmapr_a/other");
  const Result r = run({"+systmp", "-vdomain", "-parmfile", f.parm("WORKPATH=" + f.work + ";")}, f.s / "tmp");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(exists(f.work + "/vornmapr_a"));
  EXPECT_TRUE(has(r.err, "WORKPATH directory " + f.work + "/vornmapr_a deleted\n")) << r.err;
  // -vdomain alone: the file and directory lines, not the directory being cleaned.
  EXPECT_TRUE(has(r.out, "Deleted WORKPATH file " + f.work + "/f1.txt\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Cleaning WORKPATH=")) << r.out;
}

TEST(CleanWorkPath, VworkAloneNamesTheDirectoryOnly) {
  WorkFixture f;
  const Result r = run({"+systmp", "-vwork", "-parmfile", f.parm("WORKPATH=" + f.work + ";")}, f.s / "tmp");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(exists(f.work + "/f1.txt"));
  EXPECT_TRUE(has(r.out, "Cleaning WORKPATH=" + f.work + "/\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Deleted WORKPATH file")) << r.out;
  // Lines about removed directories follow -vdomain, as those about deleted files do, so -vwork
  // alone prints neither, though the deletions take place.
  EXPECT_FALSE(has(r.err, "deleted\n")) << r.err;
  EXPECT_TRUE(has(r.err, "Unable to remove directory")) << r.err;  // failures are printed whatever the switches
}

TEST(CleanWorkPath, MissingFirstDirectoryEndsTheScan) {
  WorkFixture f;
  const std::string second = f.s / "second", later = f.s / "later";
  write(second + "/a");
  write(later + "/b");
  // The outer double quotes make the whole list one token, blank included; the single quotes
  // inside then separate its two directories.
  const std::string text = "WORKPATH=\"('" + f.s / "missing" + "' '" + second + "')\";\nWORKPATH=" + later + ";\n";
  const Result r = run({"+systmp", "-parmfile", f.parm(text)}, f.s / "tmp");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "Unable to access directory " + f.s / "missing" + "/: Reason=")) << r.out;
  // The missing directory ends the work on its own list and on the statements after it as well, so
  // neither of these directories is cleaned.
  EXPECT_TRUE(exists(second + "/a"));
  EXPECT_TRUE(exists(later + "/b"));
}

TEST(CleanWorkPath, StatementsAndTheirEnds) {
  WorkFixture f;
  const std::string hidden = f.s / "hidden", seen = f.s / "seen", skipped = f.s / "skipped";
  write(hidden + "/a");
  write(seen + "/b");
  write(skipped + "/c");
  // The first WORKPATH lacks its ";", which hides the second; "Other" before ";;" is no key, so the
  // statement after the empty one is skipped.
  const std::string text = "# server options\nWORKPATH=" + f.work + "\nworkpath=" + hidden +
                           ";\nOther;;WORKPATH=" + skipped + ";\n  WorkPath = " + seen + ";\n";
  const Result r = run({"+systmp", "-parmfile", f.parm(text)}, f.s / "tmp");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(exists(f.work + "/f1.txt"));
  // The text up to the next ";" belongs to the first statement, so "workpath=" and its directory
  // are passed over as surplus words.
  EXPECT_TRUE(exists(hidden + "/a"));
  EXPECT_TRUE(exists(skipped + "/c"));
  // "WorkPath = dir": the value read is the token "=", which names no directory.
  EXPECT_TRUE(exists(seen + "/b"));
  EXPECT_TRUE(has(r.out, "Unable to access directory =/: Reason=")) << r.out;

  // The same directory written without blanks around "=" is now cleaned. The comment that never
  // ends only brings a warning, and the statement before it has taken effect.
  const Result c = run({"+systmp", "-parmfile", f.parm("WORKPATH=" + seen + ";\n/* never ends")}, f.s / "tmp");
  EXPECT_EQ(c.code, 0);
  EXPECT_FALSE(exists(seen + "/b"));
  EXPECT_TRUE(has(c.out, "VORNCLEAN- WARNING: End of file encountered in a comment block\n")) << c.out;
}

TEST(CleanWorkPath, KeyWithoutValueAndUnreadableFile) {
  Scratch s;
  // The end of the statement comes where the value should be; the second text below ends the file
  // at that point instead. Both give the same kind of message.
  write(s / "parm1", "HADOOPCFG;");
  Result r = run({"+systmp", "-parmfile", s / "parm1"}, s / "tmp");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "HADOOPCFG= option missing\n")) << r.out;
  write(s / "parm2", "WORKPATH=");
  r = run({"+systmp", "-debug", "-parmfile", s / "parm2"}, s / "tmp");
  EXPECT_TRUE(has(r.out, "CleanupParms: opening file " + s / "parm2" + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, "WORKPATH= option missing\n")) << r.out;
  // A directory exists, so it passes the check that rejects an absent -parmfile with exit code 1,
  // and the run still ends with 0.
  fs::create_directories(s / "adir");
  r = run({"+systmp", "-parmfile", s / "adir"}, s / "tmp");
  EXPECT_EQ(r.code, 0);
}

TEST(CleanSysTmp, OnlyMatchingPlainFilesAndLinksGo) {
  Scratch s;
  const std::string tmp = s / "tmp";
  // The first three names match: "vornlog" with more text after it, or "vorn" and three
  // hexadecimal numbers joined by dots, as in "vorn1a.2.ff", with a suffix allowed. A blank, a
  // sign or "0x" before a number spoils the match, as do two numbers instead of three.
  for (const char *name : {"vornlog_stmt1", "vorn1a.2.ff", "vorn1.2.3.tmp", "vornx.1.2", "vorn 1.2.3", "vorn0x1.2.3",
                           "vorn1.2", "vorn-1.2.3", "other", "vornlog"})
    write(tmp + "/" + name);
  // The file behind the link has a matching name itself, so it would be lost if the link were
  // followed.
  write(s / "victim/vornlog_inside");
  // Matching names on directories: the name alone is not enough, and both must remain.
  fs::create_directories(tmp + "/vornlog_dir");
  fs::create_directories(tmp + "/vorn1.2.3");
  symlink((s / "victim").c_str(), (tmp + "/vornlog_link").c_str());
  const Result r = run({"-vdomain"}, tmp);
  EXPECT_EQ(r.code, 0);
  for (const char *gone : {"vornlog_stmt1", "vorn1a.2.ff", "vorn1.2.3.tmp", "vornlog_link"})
    EXPECT_FALSE(exists(tmp + "/" + gone)) << gone;
  for (const char *kept : {"vornx.1.2", "vorn 1.2.3", "vorn0x1.2.3", "vorn1.2", "vorn-1.2.3", "other", "vornlog",
                           "vornlog_dir", "vorn1.2.3"})
    EXPECT_TRUE(exists(tmp + "/" + kept)) << kept;
  EXPECT_TRUE(exists(s / "victim/vornlog_inside"));
  EXPECT_FALSE(has(r.out, "Deleted tmp file")) << r.out;  // -vdomain governs no temporary-file line

  write(tmp + "/vornlog_2");
  const Result v = run({"-vwork"}, tmp);
  EXPECT_TRUE(has(v.out, "Deleted tmp file " + tmp + "/vornlog_2\n")) << v.out;
}

TEST(CleanSysTmp, MissingDirectoryIsReportedAndTheRunGoesOn) {
  Scratch s;
  const Result r = run({}, s / "absent");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "Unable to access directory " + s / "absent" + "/: Reason=")) << r.out;
}

TEST(CleanLogDir, OldLogFilesGoByAge) {
  Scratch s;
  const std::string logs = s / "logs";
  const time_t now = std::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  // Ages count calendar days, so planted times are set at noon, where a daylight saving shift of
  // an hour cannot move them to a neighbouring day. The -1 below lets mktime work out whether
  // summer time applies on the resulting date.
  t.tm_hour = 12;
  t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  auto daysago = [&](int n) {
    struct tm d = t;
    // The day may become zero or negative; mktime carries it into the month before. On 3 March, 7
    // days back gives day -4, which is 24 February in a 28-day February.
    d.tm_mday -= n;
    return mktime(&d);
  };
  const struct {
    const char *name;
    int days;
  } files[] = {{"today.vornlog", 0},     {"yesterday.vornlog", 1}, {"week.vornlog", 7},    {"six.vornlog", 6},
               {"old.VORNLOG", 30},      {"old.vornlog.1", 30},    {"old.vornlogx", 30},   {"vornlog", 30},
               {"a.b.vornlog", 30},      {"old.txt", 30}};
  auto plant = [&]() {
    for (const auto &f : files) {
      write(logs + "/" + f.name);
      // Today's file takes the current time, because noon would lie in the future during a morning
      // run.
      settime(logs + "/" + f.name, f.days == 0 ? now : daysago(f.days));
    }
  };
  plant();
  Result r = run({"+systmp", "-vwork", "-logdir", logs}, s / "tmp");
  EXPECT_EQ(r.code, 0);
  // The default limit is 7 days and is inclusive: a file exactly 7 days old goes. Only the final
  // ".vornlog" counts, so "a.b.vornlog" goes too, while another case, a longer ending or a name
  // without the dot keeps a file.
  for (const char *gone : {"week.vornlog", "a.b.vornlog"}) EXPECT_FALSE(exists(logs + "/" + gone)) << gone;
  for (const char *kept : {"today.vornlog", "yesterday.vornlog", "six.vornlog", "old.VORNLOG", "old.vornlog.1",
                           "old.vornlogx", "vornlog", "old.txt"})
    EXPECT_TRUE(exists(logs + "/" + kept)) << kept;
  EXPECT_TRUE(has(r.out, "Deleted log file " + logs + "/week.vornlog\n")) << r.out;

  // The files are not planted again: this run works on what the first one left, and a limit of 1
  // now takes yesterday's file while today's, at age 0, stays.
  r = run({"+systmp", "-logage", "1", "-logdir", logs}, s / "tmp");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(exists(logs + "/yesterday.vornlog"));
  EXPECT_FALSE(exists(logs + "/six.vornlog"));
  EXPECT_TRUE(exists(logs + "/today.vornlog"));
  EXPECT_FALSE(has(r.out, "Deleted log file")) << r.out;  // without -vwork
}

}  // namespace
