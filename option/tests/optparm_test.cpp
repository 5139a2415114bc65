// The server option definitions, the parameter file with its levels, cross checks and exact messages, the
// double syntax, and the options report.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "hsmem.h"
#include "optdef.h"

namespace {

// Feeds parameter texts to optparm and checks the return code, the printed messages and the option
// blocks it yields, next to direct tests of the option table, the double parser and the report.
// The parse helper fills a parsed object, whose destructor frees the blocks; they start
// uninitialised, so each object has to go through parse once before it is destroyed. The geti,
// getd and gets helpers then read options back by name, turning a failed read into a marker value.
// Refused files must leave every block pointer null.
struct parsed {
  int rc;
  std::string out;
  hs_opttab_t *blocks[OPT_LEVELS];
  ~parsed() {
    for (auto *b : blocks) hsfree(b);
  }
};

FILE *file_of(const std::string &text) {
  FILE *f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

// With a null message buffer the messages are looked for on standard output, hence the capture.
// The port and node passed here come back as the values of FMTNAMEPORT and FMTNAMENODE. Pass a
// fresh object each time: blocks from an earlier call would be overwritten without being freed.
void parse(const std::string &text, parsed *p) {
  FILE *f = file_of(text);
  testing::internal::CaptureStdout();
  p->rc = optparm(f, nullptr, p->blocks, 5010, "namehost");
  p->out = testing::internal::GetCapturedStdout();
  std::fclose(f);
}

// Multiplying the return code by 1000 keeps a failed read apart from the small values used in
// these tests.
int32_t geti(const hs_opttab_t *t, const char *name) {
  int32_t v = -1, len;
  int rc = hsoptget(t, name, &v, &len);
  return rc == 0 ? v : rc * 1000;  // -2000: no value
}

// Any failure gives -2000, so unlike geti this does not tell an unset option from an unknown name.
double getd(const hs_opttab_t *t, const char *name) {
  double v = -1;
  int32_t len;
  return hsoptget(t, name, &v, &len) == 0 ? v : -2000;
}

// The string is built from the returned length, so nothing here relies on a terminating zero.
std::string gets(const hs_opttab_t *t, const char *name) {
  char buf[2048];
  int32_t len = 0;
  if (hsoptget(t, name, buf, &len) != 0) return "<none>";
  return std::string(buf, static_cast<size_t>(len));
}

TEST(OptDefs, TemplateDefaultsAndLimits) {
  EXPECT_EQ(optblksz(), 22424u);
  std::vector<char> buf(optblksz());
  auto *t = reinterpret_cast<hs_opttab_t *>(buf.data());
  // optlayout has to come first: it sets up the descriptors that optdefi then validates.
  optlayout(t);
  testing::internal::CaptureStdout();
  EXPECT_EQ(optdefi(t), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no assertion lines
  EXPECT_EQ(t->count, 114);
  // Strictly rising names also rule out duplicates.
  for (int i = 1; i < t->count; ++i) EXPECT_LT(std::strcmp(hsoptdesc(t, i - 1)->name, hsoptdesc(t, i)->name), 0);
  // Character value areas: consecutive from 4568, each as long as its maximum.
  int idx, no;
  ASSERT_EQ(hsoptfind(t, "ACLPATH", &idx, &no), 0);
  uint32_t off;
  // For a character option the first four bytes of the value field are an offset, not text.
  // ACLPATH has room for 1024 bytes, so ALTBINPATH, the next area, starts at 4568 + 1024 = 5592.
  std::memcpy(&off, hsoptdesc(t, idx)->value, 4);
  EXPECT_EQ(off, 4568u);
  ASSERT_EQ(hsoptfind(t, "ALTBINPATH", &idx, &no), 0);
  std::memcpy(&off, hsoptdesc(t, idx)->value, 4);
  EXPECT_EQ(off, 4568u + 1024);
  ASSERT_EQ(hsoptfind(t, "XCI_MAXMEMORY", &idx, &no), 0);
  // The last of the 114 entries, counted from 0.
  EXPECT_EQ(idx, 113);
  // The settings of the server's guards: guest logins off, no directory beyond the domains.
  EXPECT_EQ(hsoptyes(t, "GUESTLOGIN"), 0);
  char allow[8] = {};
  int32_t alen = -1;
  EXPECT_TRUE(hsoptget(t, "LIBPATHALLOW", allow, &alen) != 0 || alen <= 0) << alen;
  // No service user, and no value for the data-server limits: the supervisor works them out from the machine.
  alen = -1;
  EXPECT_TRUE(hsoptget(t, "SERVICEUSER", allow, &alen) != 0 || alen <= 0) << alen;
  EXPECT_EQ(geti(t, "MAXSERVERS"), -2000);
  EXPECT_EQ(geti(t, "MAXUSERSERVERS"), -2000);

  EXPECT_EQ(geti(t, "BINBUFSIZE"), 32768);
  EXPECT_EQ(geti(t, "MAXSEGRATIO"), 75);
  EXPECT_EQ(geti(t, "IDLE_TIMEOUT"), 0);
  EXPECT_EQ(geti(t, "FIBSIZE"), -2000);
  EXPECT_EQ(geti(t, "HIMEMENABLE"), -2000);
  // hsoptyes answers 1 for on and 0 for off, and a name with NO in front gives the opposite
  // answer, as the BYINDEX pair shows. A third result, -2, must not be read as true.
  EXPECT_EQ(hsoptyes(t, "ALLOWMMAP"), 1);
  EXPECT_EQ(hsoptyes(t, "BYINDEX"), 0);
  EXPECT_EQ(hsoptyes(t, "NOBYINDEX"), 1);
  EXPECT_EQ(hsoptyes(t, "DEBUG"), -2);
  EXPECT_EQ(getd(t, "INDEX_SORTSIZE"), 33554432.0);
  EXPECT_EQ(getd(t, "SORTSIZE"), -2000);
  EXPECT_EQ(optkind(t, "WORKPATH"), static_cast<int>(OPT_CHAR));
  // The NO form resolves to the option's kind even for an integer option, so a kind of 0 or more
  // does not prove that the name may be used in a file: NOFIBSIZE=5 is refused below.
  EXPECT_EQ(optkind(t, "NOFIBSIZE"), static_cast<int>(OPT_INTEGER));
  EXPECT_EQ(optkind(t, "NOTHING"), -1);
  EXPECT_EQ(optkind(nullptr, "FIBSIZE"), -24);
  // Defaults carry the set-by-server mark.
  ASSERT_EQ(hsoptfind(t, "BINBUFSIZE", &idx, &no), 0);
  // The kind, the documentation mark and the origin mark share one flags word, so the whole word
  // is compared.
  EXPECT_EQ(hsoptdesc(t, idx)->flags, OPT_INTEGER | OPT_DOC | OPT_BYSERVER);
  // A double without its maximum, or names out of order, fail validation.
  std::vector<char> bad(optblksz());
  auto *b = reinterpret_cast<hs_opttab_t *>(bad.data());
  optlayout(b);
  // Exchanging two neighbours after the layout step breaks the name order while leaving every
  // descriptor intact, which makes optdefi return -12 and name the option it met out of place.
  std::swap(*hsoptdesc(b, 3), *hsoptdesc(b, 4));
  testing::internal::CaptureStdout();
  EXPECT_EQ(optdefi(b), -12);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Assertion failed: option/src/optdefi/"), std::string::npos) << out;
  EXPECT_NE(out.find("- ERROR: Option ALLOWMEMLOCK Out of Order in option table\n"), std::string::npos) << out;
}

// K, M and G, in either case, multiply by powers of 1024: 1.5G is 1.5 * 1073741824 = 1610612736. A
// sign is accepted but dropped, so -2 gives 2. At least one digit is needed and only one suffix
// may follow, otherwise the result is -7. Fifteen digits pass and sixteen give -8. Null text gives
// -6.
TEST(OptDblParse, Cases) {
  struct {
    const char *text;
    int rc;
    double value;
  } cases[] = {
      {"1.5G", 0, 1610612736.0}, {"1.5", 0, 1.5}, {"-2", 0, 2}, {"+.5k", 0, 512}, {"10m", 0, 10485760},
      {"0", 0, 0}, {"0.0", 0, 0}, {"3.", 0, 3},
      {"", -7, 0}, {".", -7, 0}, {"K", -7, 0}, {".K", -7, 0}, {"1.2.3", -7, 0}, {"1KK", -7, 0}, {"1X", -7, 0},
      {"1K5", -7, 0}, {"123456789012345", 0, 123456789012345.0}, {"1234567890123456", -8, 0},
  };
  for (const auto &c : cases) {
    double v = -1;
    EXPECT_EQ(optdblparse(c.text, &v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double v;
  EXPECT_EQ(optdblparse(nullptr, &v), -6);
}

TEST(OptParm, ValuesAndLevels) {
  parsed p;
  // Commas and semicolons separate options just as blanks do, and option and level names are
  // accepted in lower case. Lines before the first level header belong to LOW.
  parse("/* server options */\n"
        "BINBUFSIZE=64K NOBYINDEX\n"
        "# a comment line\n"
        "SORTSIZE=1.5G, DEFCOMPRESS=ABCDEFGH; notagsort\n"
        "SEGSIZE=4\n"
        "---med---\n"
        "FIBSIZE=100 BINBUFSIZE=2097152K\n"
        "FMTTRUST\n"
        "---HIGH---\n"
        "BINBUFSIZE=-5\n"
        "LOCALE=\"en US\"\n",
        &p);
  ASSERT_EQ(p.rc, 0) << p.out;
  // An obsolete option only draws a warning: the file is still accepted and, as checked below, no
  // value is stored.
  EXPECT_NE(p.out.find("- WARNING Option SEGSIZE is OBSOLETE and will be ignored\n"), std::string::npos) << p.out;
  hs_opttab_t *low = p.blocks[0], *med = p.blocks[1], *high = p.blocks[2];
  ASSERT_NE(low, nullptr);
  ASSERT_NE(med, nullptr);
  ASSERT_NE(high, nullptr);
  // A level without a section gets no block. optrefresh relies on this null to share LOW's block
  // or copy LOW's values.
  EXPECT_EQ(p.blocks[3], nullptr);
  EXPECT_EQ(geti(low, "BINBUFSIZE"), 65536);
  EXPECT_EQ(hsoptyes(low, "BYINDEX"), 0);
  EXPECT_EQ(hsoptyes(low, "TAGSORT"), 0);
  EXPECT_EQ(getd(low, "SORTSIZE"), 1610612736.0);
  EXPECT_EQ(gets(low, "DEFCOMPRESS"), "ABCDEFGH");
  EXPECT_EQ(geti(low, "SEGSIZE"), -2000);
  EXPECT_EQ(geti(low, "FIBSIZE"), -2000);
  EXPECT_EQ(geti(low, "FMTNAMEPORT"), 5010);
  EXPECT_EQ(gets(low, "FMTNAMENODE"), "namehost");
  EXPECT_EQ(gets(low, "FMTDOMAIN"), "FORMATS");
  EXPECT_EQ(hsoptyes(low, "FMTTRUST"), 0);  // trusted format library access only when asked for
  // MED starts from LOW and adds its own.
  EXPECT_EQ(hsoptyes(med, "FMTTRUST"), 1);
  EXPECT_EQ(geti(med, "FIBSIZE"), 100);
  // 2097152K is 2147483648, one more than a 32-bit signed integer holds, and is stored as
  // 2147483647. One K more is refused, as a row in the refusal table shows.
  EXPECT_EQ(geti(med, "BINBUFSIZE"), 2147483647);
  EXPECT_EQ(gets(med, "DEFCOMPRESS"), "ABCDEFGH");
  // HIGH starts from LOW, not from MED.
  EXPECT_EQ(geti(high, "FIBSIZE"), -2000);
  // The minus sign is dropped, as in the double parser.
  EXPECT_EQ(geti(high, "BINBUFSIZE"), 5);
  EXPECT_EQ(gets(high, "LOCALE"), "en US");
  int idx, no;
  ASSERT_EQ(hsoptfind(low, "BINBUFSIZE", &idx, &no), 0);
  // A value from the file replaces the set-by-server mark rather than adding a second one; masking
  // both bits checks that.
  EXPECT_EQ(hsoptdesc(low, idx)->flags & (OPT_BYPARM | OPT_BYSERVER), OPT_BYPARM);
}

// An empty file is valid and gives LOW the defaults.
TEST(OptParm, FileWithoutSectionsYieldsOnlyLow) {
  parsed p;
  parse("", &p);
  ASSERT_EQ(p.rc, 0);
  EXPECT_NE(p.blocks[0], nullptr);
  for (int l = 1; l < OPT_LEVELS; ++l) EXPECT_EQ(p.blocks[l], nullptr);
}

// The process id in the name keeps test runs at the same time apart. The test that asks for a
// directory removes it.
std::string temp_dir(const char *leaf) {
  auto d = std::filesystem::temp_directory_path() / (std::string("optparm_") + std::to_string(getpid()) + "_" + leaf);
  std::filesystem::create_directories(d);
  return d.string();
}

std::string short_host() {
  char h[257] = {};
  gethostname(h, 256);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

// Errors met while reading give -5, and cross checks made at the end of the file give -3. The same
// cross check gives -5 when a level header follows, because LOW is then checked in the middle of
// reading: compare the two MINPORTNO=5000 rows.
TEST(OptParm, RefusedFilesAndTheirMessages) {
  std::string d1 = temp_dir("a"), d2 = temp_dir("b");
  std::string file = d1 + "/plain";
  std::ofstream(file) << "x";
  // One character over the scanner's longest word of 2047.
  std::string big(2048, 'W');
  const std::string E = "Error in server parm file at line ";
  // Messages are matched as substrings, so rows without the E prefix leave the position unchecked.
  // The position is that of the latest token read: NOFIBSIZE=5 reports column 11, where the value
  // stands, not column 1. A work path list needs parentheses around one or more non-empty quoted
  // directories. The last row shows that the host name is put in before the directory is looked
  // up, since the message holds the replaced path.
  struct {
    std::string text;
    int rc;
    std::string message;
  } cases[] = {
      {"NOFIBSIZE=5", -5, E + "1 column 11: No option is named NOFIBSIZE\n"},
      {"BINBUFSIZE=1\n  nosuch", -5, E + "2 column 3: No option is named NOSUCH\n"},
      {"--- MED ---", -5, E + "1 column 1: No option is named ---\n"},
      {"BINBUFSIZE=2097153K", -5, E + "1 column 12: For option BINBUFSIZE, 2097153K is outside the allowed range\n"},
      {"BINBUFSIZE=123456789012", -5, "For option BINBUFSIZE, 123456789012 is outside the allowed range\n"},
      {"MAXSEGRATIO=101", -5, E + "1 column 13: For option MAXSEGRATIO, 101 is outside the allowed range\n"},
      {"BINBUFSIZE=12X", -5, "For option BINBUFSIZE, 12X is not a valid integer\n"},
      {"BINBUFSIZE=0x0x10", -5, "For option BINBUFSIZE, 0x0x10 is not a valid integer\n"},
      {"BINBUFSIZE=\"0x\t10\"", -5, "For option BINBUFSIZE, 0x\t10 is not a valid integer\n"},
      {"SORTSIZE=1.5.5", -5, "For option SORTSIZE, 1.5.5 is not a valid floating point number\n"},
      {"SORTSIZE=1234567890123456", -5, "For option SORTSIZE, 1234567890123456 is outside the allowed range\n"},
      {"DEFCOMPRESS=ABCDEFGHI", -5, "Char option too long for option DEFCOMPRESS\n"},
      {"ALLOWMMAP=YES", -5, E + "1 column 10: Unexpected equal sign\n"},
      {"= X", -5, E + "1 column 1: Unexpected equal sign\n"},
      {"BINBUFSIZE 5", -5, E + "1 column 12: No equal sign after option BINBUFSIZE\n"},
      {"BINBUFSIZE", -5, "No equal sign after option BINBUFSIZE\n"},
      {"BINBUFSIZE=", -5, "No value follows option BINBUFSIZE\n"},
      {"BINBUFSIZE==", -5, "No value follows option BINBUFSIZE\n"},
      {"BINBUFSIZE=" + big, -5, "Word too big\n"},
      {big, -5, E + "1 column 1: Word too big\n"},
      {"---HIGH---\n---HIGH---", -5, "- ERROR: Duplicate ---HIGH--- levels in server parm file\n"},
      {"MINPORTNO=5000", -3, "- Error MINPORTNO/MAXPORTNO both must be specified\n"},
      {"MINPORTNO=5000\n---MED---", -5, "- Error MINPORTNO/MAXPORTNO both must be specified\n"},
      {"MAXPORTNO=70001 MINPORTNO=5000", -3, "- Error MAXPORTNO 70001 exceeds socket maximum of 65535\n"},
      {"MINPORTNO=70000 MAXPORTNO=70001", -3, "- Error MINPORTNO 70000 exceeds socket maximum of 65535\n"},
      {"MINPORTNO=6000 MAXPORTNO=5000", -3, "- Error MINPORTNO 6000 exceeds MAXPORTNO 5000\n"},
      {"TRANSFERSIZE=100", -3, "- Error TRANSFERQUANTUM must be > 0 if TRANSFERSIZE set\n"},
      {"TRANSFERSIZE=100 TRANSFERQUANTUM=30", -3, "- Error TRANSFERSIZE must be multiple of TRANSFERQUANTUM\n"},
      {"WORKPATH=\"( " + d1 + " )\"", -3, "- Error Bad Workpath value: ( " + d1 + " )\n"},
      {"WORKPATH=\"('" + d1 + "' '')\"", -3, "- Error Bad Workpath value: "},
      {"WORKPATH=\"('" + d1 + "' '" + d2 + ")\"", -3, "- Error Bad Workpath value: "},
      {"WORKPATH=\"('" + d1 + "'\"", -3, "- Error Bad Workpath value: "},
      {"WORKPATH=\"()\"", -3, "- Error Bad Workpath value: ()\n"},
      {"WORKPATH=\"  \"", -3, "- Error Bad Workpath value:   \n"},
      {"WORKPATH=" + d1 + "/none", -3, "- Error Workpath Not Found: " + d1 + "/none\n"},
      {"WORKPATH=\"('" + d1 + "' '" + file + "')\"", -3, "- Error Workpath Not a Directory: " + file + "\n"},
      {"WORKPATH=" + d1 + "/@HOSTNAME@", -3, "- Error Workpath Not Found: " + d1 + "/" + short_host() + "\n"},
  };
  for (const auto &c : cases) {
    parsed p;
    parse(c.text, &p);
    EXPECT_EQ(p.rc, c.rc) << c.text << "\n" << p.out;
    EXPECT_NE(p.out.find(c.message), std::string::npos) << c.text << "\n" << p.out;
    // A refused file hands over nothing, even when LOW was complete before the error, as with the
    // duplicate HIGH header. optrefresh depends on this: it returns on an error without freeing
    // any block.
    for (auto *b : p.blocks) EXPECT_EQ(b, nullptr) << c.text;
  }
  // Accepted work paths: a list of quoted directories, one directory, and one named after the host.
  std::filesystem::create_directories(d1 + "/" + short_host());
  // The directory named after the host is made only now, because the refusal table needs it to be
  // missing. Either kind of quote works inside a list, and blanks may come before it. Equal port
  // limits are allowed, and 90 is 3 * 30, a whole multiple of the quantum.
  std::vector<std::string> accepted = {"WORKPATH='  (\"" + d1 + "\"   \"" + d2 + "\")'",
                                       "WORKPATH=\"('" + d1 + "' '" + d2 + "')\"", "WORKPATH=" + d1,
                                       "WORKPATH=" + d1 + "/@HOSTNAME@",
                                       "MINPORTNO=5000 MAXPORTNO=5000 TRANSFERSIZE=90 TRANSFERQUANTUM=30"};
  for (const auto &ok : accepted) {
    parsed p;
    parse(ok, &p);
    EXPECT_EQ(p.rc, 0) << ok << "\n" << p.out;
  }
  parsed p;
  parse("WORKPATH=" + d1 + "/@HOSTNAME@", &p);
  // The block stores the path with the host name already put in.
  EXPECT_EQ(gets(p.blocks[0], "WORKPATH"), d1 + "/" + short_host());
  std::filesystem::remove_all(d1);
  std::filesystem::remove_all(d2);
}

// A quote that the end of the file closes would take every later line into the value (the options written
// there never set): the file is refused, naming where the quoted word began.
TEST(OptParm, QuoteLeftOpenAtTheEndOfTheFileIsRefused) {
  const std::string E = "Error in server parm file at line ";
  // The column is that of the opening quote, however many lines the word swallowed: LDAPSERVER and
  // its equal sign take 11 characters, so the quote is at 12. The last row shows that a quoted
  // option name is held to the same rule.
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"LDAPSERVER=\"ldap.example.com\nMINPORTNO=5000\nMAXPORTNO=6000\n",
       E + "1 column 12: No closing quote for option LDAPSERVER\n"},
      {"BINBUFSIZE=1\nSQLOPTS='abc", E + "2 column 9: No closing quote for option SQLOPTS\n"},
      {"FIBSIZE=\"5", E + "1 column 9: No closing quote for option FIBSIZE\n"},
      {"---MED---\n \"BYINDEX", E + "2 column 2: No closing quote for option BYINDEX\n"},
  };
  for (const auto &c : cases) {
    parsed p;
    parse(c.text, &p);
    EXPECT_EQ(p.rc, -5) << c.text << "\n" << p.out;
    EXPECT_NE(p.out.find(c.message), std::string::npos) << c.text << "\n" << p.out;
    for (auto *b : p.blocks) EXPECT_EQ(b, nullptr) << c.text;
  }
  // Closed quotes, also right at the end of a file without a final newline, are values as before.
  parsed p;
  // Quotes of the other kind inside a quoted value are kept as text.
  parse("SQLOPTS='a \"b\" c'\nLDAPSERVER=\"ldap.example.com\"", &p);
  ASSERT_EQ(p.rc, 0) << p.out;
  EXPECT_EQ(gets(p.blocks[0], "SQLOPTS"), "a \"b\" c");
  EXPECT_EQ(gets(p.blocks[0], "LDAPSERVER"), "ldap.example.com");
}

// A parameter file that opens but cannot be read is refused, not taken for an empty file of defaults.
TEST(OptParm, UnreadableFileIsRefused) {
  std::string dir = temp_dir("unreadable");
  FILE *f = std::fopen(dir.c_str(), "r");  // a directory opens for reading; every read fails
  ASSERT_NE(f, nullptr);
  // Left uninitialised on purpose of the check below: the nulls can then only come from optparm.
  hs_opttab_t *blocks[OPT_LEVELS];
  testing::internal::CaptureStdout();
  int rc = optparm(f, nullptr, blocks, 5010, "namehost");
  std::string out = testing::internal::GetCapturedStdout();
  std::fclose(f);
  EXPECT_EQ(rc, -5) << out;
  // Column 0 means that the read failed before any character arrived.
  EXPECT_NE(out.find("Error in server parm file at line 1 column 0: Read error"), std::string::npos) << out;
  for (auto *b : blocks) EXPECT_EQ(b, nullptr);
  std::filesystem::remove_all(dir);
}

TEST(OptPrint, Report) {
  parsed p;
  parse("BINBUFSIZE=64K HIMEMENABLE=1 LOCALE=en NOBYINDEX WHERECOSTING SORTSIZE=1.5K", &p);
  ASSERT_EQ(p.rc, 0) << p.out;
  hpsmsgbuf_t mb;
  ASSERT_EQ(hpsmsgbufinit(&mb, 1), 0);
  testing::internal::CaptureStdout();
  // The level number only picks the name in the heading; the block printed here is LOW's, under
  // the name HIGH.
  optprint(p.blocks[0], 2, &mb);
  std::string out = testing::internal::GetCapturedStdout();
  std::string rep(mb.area, static_cast<size_t>(mb.used));
  hpsmsgbuffree(&mb);
  // The report reaches standard output without a prefix, so both copies are identical.
  EXPECT_EQ(out, rep);
  // The lines follow the table's name order. An option without a value shows <default>, and a
  // binary option shows its own name or its NO form as the value.
  EXPECT_EQ(rep.rfind("\nOptions in effect for level=HIGH\n"
                      "Option Name       Type     Set By   Value\n"
                      "-----------       ------   ------   ------------\n"
                      "\"BINBUFSIZE\"      Integer  User     65536\n"
                      "\"BYINDEX\"         Binary   User     NOBYINDEX\n"
                      "\"COREFILE\"        Binary   Server   NOCOREFILE\n"
                      "\"FMTDOMAIN\"       Char     Server   'FORMATS'\n"
                      "\"FMTNAMENODE\"     Char     Server   'namehost'\n"
                      "\"FMTNAMEPORT\"     Integer  Server   5010\n"
                      "\"FMTTRUST\"        Binary   Server   NOFMTTRUST\n"
                      "\"GRPBYROWCACHE\"   Double   Server   <default>\n",
                      0),
            0u)
      << rep;
  // These lines may stand anywhere in the report. Undocumented options appear here because the
  // file sets them, and carry a mark; 1.5K is printed as 1536.
  for (const char *line : {"\"HIMEMENABLE\"     Integer  User     1 [undocumented]\n",
                           "\"LOCALE\"          Char     User     'en' [undocumented]\n",
                           "\"INDEX_SORTSIZE\"  Double   Server   33554432.000000\n",
                           "\"SORTSIZE\"        Double   User     1536.000000\n",
                           "\"WHERECOSTING\"    Binary   User     WHERECOSTING\n",
                           "\"IDLE_TIMEOUT\"    Integer  Server   0\n",
                           "\"WORKPATH\"        Char     Server   <default>\n"})
    EXPECT_NE(rep.find(line), std::string::npos) << line;
  EXPECT_EQ(rep.find("\"FIBSIZE\""), std::string::npos);  // undocumented and not set from the file
  EXPECT_EQ(rep.find("\"SEGSIZE\""), std::string::npos);
  EXPECT_EQ(rep.substr(rep.size() - 2), "\n\n");
  // One line per documented option plus the two undocumented ones set from the file.
  int doc = 0;
  for (const auto &d : optdeftab) doc += (d.flags & OPT_DOC) ? 1 : 0;
  // The sum is one leading blank line, three heading lines, the documented options, HIMEMENABLE
  // and LOCALE, and one closing blank line.
  EXPECT_EQ(std::count(rep.begin(), rep.end(), '\n'), 1 + 3 + doc + 2 + 1);
}

}  // namespace
