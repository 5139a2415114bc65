// The password manager's export and import: the export file of a "Ver 5.00" and of a "Ver 3.01" database
// (header, escapes of the line feed, the 0x1A byte and the blank), export, import into an empty directory and
// export again giving the same lines, times after 2038, an incompatible header, a damaged history index, the
// file's mode and a symbolic link in its place, and the failures of single lines.
#include <sys/stat.h>

#include "cttest.h"

namespace {

using cttest::Result;
using cttest::run;

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    v.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return v;
}

std::string prompts(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "Enter command> ";
  return s;
}

const uint8_t kOddVerifier[PW_PWLEN] = {'A', 0x0A, ' ', 0x1A, 'B', ' ', ' ', 'n', 's', 0x0A, 'Z'};

// A database made by credtool (with -ver 5.00 for 32 group slots): users bob and amy, group dev; bob's
// verifier then holds a line feed, blanks and 0x1A, and his password and login times lie in 2040.
std::string makedb(const std::string &name, bool v5) {
  const std::string dir = cttest::scratch(name);
  std::vector<std::string> args;
  if (v5) args = {"-ver", "5.00"};
  args.push_back(dir);
  const Result r = run(args, "groupdef dev\nadd bob Bob12345 Bob12345 5 10.1.1.1 30 dev 9 4 2\n"
                             "add amy Amy12345 Amy12345 1 - - - - - 1\ngroupmem amy dev dev !\n");
  EXPECT_NE(r.console().find("Groups updated for amy"), std::string::npos) << r.out;
  cttest::Table t(dir);
  pw_rec_t rec;
  EXPECT_TRUE(t.get("bob", &rec));
  std::memcpy(rec.b + PW_PASSWORD, kOddVerifier, PW_PWLEN);
  std::memcpy(rec.b + PW_OLDPW, "old\nslot  \x1a", 11);
  pwput64(&rec, PW_TIMESTMP, 2208988800LL);  // 2040-01-01 00:00 UTC
  pwput64(&rec, PW_LASTLOG, 2208992400LL);
  pwput32(&rec, PW_STRIKES, 1);
  rec.b[PW_HISTIDX] = 3;
  t.put(rec);
  return dir;
}

TEST(CtExport, VersionFiveHasTheHeaderAnd32Slots) {
  const std::string dir = makedb("v5", true);
  const std::string file = dir + "/export.txt";
  const Result r = run({dir}, "export " + file + "\n");
  EXPECT_EQ(r.console(), prompts(2));
  const std::vector<std::string> l = lines(cttest::slurp(file));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "FileType=PasswordExport Ver=5.00 Endian=Little Host=Box");
  for (size_t i = 1; i < l.size(); ++i) {
    EXPECT_GE(l[i].size(), 439u) << l[i];
    EXPECT_LE(l[i].size(), 516u) << l[i];
  }
  struct stat sb;
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(CtExport, VersionThreeLinesEscapesAndTimes) {
  const std::string dir = makedb("v3", false);
  const std::string file = dir + "/export.txt";
  const Result r = run({dir}, "export " + file + "\n");
  EXPECT_EQ(r.console(), prompts(2));
  const std::vector<std::string> l = lines(cttest::slurp(file));
  ASSERT_EQ(l.size(), 3u);  // no header: dev, bob, amy in the walk's order (password time, then row)
  std::string bob;
  for (const std::string &s : l) {
    EXPECT_GE(s.size(), 223u) << s;
    EXPECT_LE(s.size(), 300u) << s;
    if (s.compare(0, 9, "BOB      ") == 0) bob = s;
  }
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(l.back().compare(0, 9, "BOB      "), 0) << "the 2040 password time sorts last";
  // Name, escaped verifier, special, address, expiry in days, the whole password time, 5 group slots.
  const std::string head = "BOB      A n   sB    ns nZ 069 10.1.1.1         30           2208988800 "
                           "DEV                                      ";
  EXPECT_EQ(bob.substr(0, head.size()), head);
  // History (escaped), last login, login timeout, accrued and allowed failures, the index byte.
  std::string hist = "old nslot     s";
  hist += std::string(2 * (66 - 11), ' ');
  const std::string tail = hist + "       2208992400 9      1           4           \x03";
  EXPECT_EQ(bob.substr(head.size()), tail);
}

// Export, import into an empty directory, export again: the same lines, and the records carry the verifier,
// the history, the 64-bit times and the groups.
TEST(CtExport, RoundTripThroughAnEmptyDirectory) {
  for (bool v5 : {false, true}) {
    SCOPED_TRACE(v5 ? "Ver 5.00" : "Ver 3.01");
    const std::string dir = makedb(v5 ? "rt5" : "rt3", v5);
    const std::string a = dir + "/a.txt", b = dir + "/b.txt";
    Result r = run({dir}, "export " + a + "\n");
    const std::string empty = cttest::scratch(v5 ? "rt5b" : "rt3b");
    std::vector<std::string> args;
    if (v5) args = {"-ver", "5"};
    args.push_back(empty);
    r = run(args, "import " + a + "\nexport " + b + "\n");
    EXPECT_EQ(r.console(), prompts(3));
    EXPECT_EQ(cttest::slurp(b), cttest::slurp(a));
    cttest::Table t(empty);
    EXPECT_EQ(t.label(), v5 ? "Ver 5.00" : "Ver 3.01");
    pw_rec_t rec;
    ASSERT_TRUE(t.get("bob", &rec));
    EXPECT_EQ(std::memcmp(rec.b + PW_PASSWORD, kOddVerifier, PW_PWLEN), 0);
    EXPECT_EQ(cttest::field(rec, PW_OLDPW, 11), std::string("old\nslot  \x1a"));
    EXPECT_EQ(pwget64(&rec, PW_TIMESTMP), 2208988800LL);
    EXPECT_EQ(pwget64(&rec, PW_LASTLOG), 2208992400LL);
    EXPECT_EQ(pwget32(&rec, PW_TIMEOUT), 9u * 86400);
    EXPECT_EQ(pwget32(&rec, PW_FAILS), 4u);
    EXPECT_EQ(pwget32(&rec, PW_STRIKES), 1u);
    EXPECT_EQ(rec.b[PW_HISTIDX], 3);
    EXPECT_EQ(cttest::field(rec, PW_GROUPS, 8), "DEV     ");
    ASSERT_TRUE(t.get("amy", &rec));
    EXPECT_EQ(cttest::field(rec, PW_GROUPS, 16), "DEV     DEV     ");
    ASSERT_TRUE(t.get("dev", &rec));
    EXPECT_EQ(cttest::field(rec, PW_IPADDR, 16), "pwd_GROUP_entry!");
  }
}

TEST(CtImport, IncompatibleHeaderAndSingleLineFailures) {
  const std::string v5 = makedb("inc5", true);
  const std::string file = v5 + "/x.txt";
  (void)run({v5}, "export " + file + "\n");
  const std::string v3 = cttest::scratch("inc3");
  Result r = run({v3}, "add zed Zed12345 Zed12345 1 - - - - - 1\nimport " + file + "\nlist\n");
  EXPECT_NE(r.console().find("IMPORT ERROR: import file is incompatible with password dataset.\n"
                             "File contains  32 groups per user, dataset contains  5\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.console().find("BOB"), std::string::npos) << r.out;

  // A damaged history index (9) is read as 0; an existing name, a short line and an empty line.
  const std::string src = makedb("lines", false);
  const std::string good = src + "/good.txt", bad = src + "/bad.txt";
  (void)run({src}, "export " + good + "\n");
  std::vector<std::string> l = lines(cttest::slurp(good));
  ASSERT_EQ(l.size(), 3u);
  std::string out;
  for (std::string &s : l) {
    if (s.compare(0, 3, "BOB") == 0) s.back() = '\x09';
    out += s + "\n";
  }
  out += "\nZED      short line\n";
  out += l[0] + "\n";  // the first record again
  { std::ofstream(bad, std::ios::binary) << out; }
  const std::string dst = cttest::scratch("linesb");
  r = run({dst}, "import " + bad + "\nimport\n", 120, {"CREDTOOL_DEFGROUP=DEV"});
  const std::string first = l[0].substr(0, l[0].find(' '));
  EXPECT_EQ(r.console(), prompts(1) + "import: Line 5 lacks the proper format.\nimport:  failed to add " + first + "\n" +
                             prompts(1) + "Usage:  import filename\n" + prompts(1));
  cttest::Table t(dst);
  pw_rec_t rec;
  ASSERT_TRUE(t.get("bob", &rec));
  EXPECT_EQ(rec.b[PW_HISTIDX], 0);
  EXPECT_EQ(cttest::field(rec, PW_GROUPS, 16), "DEV             ");
  ASSERT_TRUE(t.get("amy", &rec));
  EXPECT_EQ(cttest::field(rec, PW_GROUPS, 16), "DEV     DEV     ");
  EXPECT_FALSE(t.get("zed", &rec));
}

// An old-format database exports no history, no last login and no login timeout, and its failure counts,
// which its logins never used, as none accrued and unlimited: its users imported into a new directory keep
// their verifiers and log in with their passwords instead of being locked by a limit of 0.
TEST(CtImport, OldFormatIntoANewDirectory) {
  const std::string old = cttest::scratch("oldexp");
  {
    datest::init();
    pw_db_t *db = nullptr;
    ASSERT_EQ(pwopen(&db, old.c_str(), AC_UPDATE), PW_RC_NOTABLE);
    ASSERT_EQ(pwsetrec(db, "root", "R00tpass", "", 0x05, 0x7FFFFFFF, "", 0x7FFFFFFF, "12345"), 0);
    ASSERT_EQ(pwcreatelabel(db, "        "), 0);
    ASSERT_EQ(pwclose(db), 0);
  }
  const std::string file = old + "/old.txt";
  Result r = run({old}, "export " + file + "\n");
  const std::vector<std::string> l = lines(cttest::slurp(file));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(std::string(132, ' ') + " 0000000000000000        0           2147483647  "), std::string::npos)
      << l[0];
  const std::string fresh = cttest::scratch("oldexpb");
  r = run({fresh}, "import " + file + "\nauthorize root R00tpass\n");
  EXPECT_EQ(r.console(), prompts(2) + "User root authorized\n" + prompts(1));
  cttest::Table t(fresh);
  pw_rec_t rec;
  ASSERT_TRUE(t.get("root", &rec));
  EXPECT_EQ(cttest::field(rec, PW_OLDPW, 66), std::string(66, ' '));
  EXPECT_EQ(pwget32(&rec, PW_TIMEOUT), 0x7FFFFFFFu);
}

// The export file is its owner's alone, and a symbolic link in its place is refused, its target untouched.
TEST(CtExport, ModeAndSymbolicLink) {
  const std::string dir = makedb("mode", false);
  const std::string file = dir + "/e.txt", target = dir + "/target.txt", link = dir + "/link.txt";
  { std::ofstream(file) << "old contents\n"; }
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  { std::ofstream(target) << "keep\n"; }
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const Result r = run({dir}, "export " + file + "\nexport " + link + "\nexport\n");
  EXPECT_EQ(r.console(), prompts(2) + "Unable to open " + link + "\n" + prompts(1) + "Usage:  export filename\n" +
                             prompts(1));
  struct stat sb;
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(lines(cttest::slurp(file)).size(), 3u);
  EXPECT_EQ(cttest::slurp(target), "keep\n");
}

}  // namespace
