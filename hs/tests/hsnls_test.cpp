// Language services: shared handles, locale files along VORN_NLSPATH and their faults, built-in case tables,
// the kinds of entries, string-manipulation objects and transcoding through the kernel NLS service (with
// truncation and unmappable characters), and keys built across encodings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hskeybld.h"
#include "hsnlscol.h"
#include "hsopt.h"
#include "hsnls.h"
#include "qvnls.h"

namespace {

// Drives the language services through real files and handles. SetUp gives each test an empty
// directory and an initialised service. A test then writes locale files, points VORN_NLSPATH at
// them, looks up a handle and checks its tables, converters or the keys built with it. Files and
// path must be in place before the lookup, since that is when they are read. The environment
// variable, the option table and the service belong to the whole process, so tests must put back
// what they change. The last test sits outside the fixture because it makes the init and term
// calls itself.
class HsNls : public testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would make lookups read files the test did not write.
    unsetenv("VORN_NLSPATH");
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "nlsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = (std::filesystem::current_path() / tmpl).string();
    ASSERT_EQ(hsnlsinit(), 0);
  }
  // Runs even when a fatal assertion has ended the test body early, so neither the path nor the
  // files reach the next test.
  void TearDown() override {
    hsnlsterm();
    unsetenv("VORN_NLSPATH");
    std::filesystem::remove_all(dir_);
  }
  // Writes the file rel under the directory root.
  static void write(const std::string &root, const std::string &rel, const std::string &text) {
    std::filesystem::path path = std::filesystem::path(root) / rel;
    // The stream below creates no directories, so CEI_29 or SORTSEQ must exist first; one that is
    // already there is no error.
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a lookup reads it.
    std::ofstream(path) << text;
  }
  // Writes a heading and 256 values, with a newline after each per_line values and a comma after
  // the others. With 16 per line, value 255 ends a line (255 % 16 is 15). With 7 it does not (255
  // % 7 is 3), so the text then ends in a comma without a newline.
  static std::string table(const char *keyword, const uint8_t *values, int per_line = 16, bool hex = true) {
    std::string s = std::string(keyword) + " 256\n";
    char buf[16];
    for (int i = 0; i < 256; ++i) {
      std::snprintf(buf, sizeof buf, hex ? "0x%02X" : "%d", values[i]);
      s += buf;
      s += (i % per_line == per_line - 1) ? "\n" : ", ";
    }
    return s;
  }
  // Starts from the identity and moves just the 26 ASCII letters by 32, so 'a' (97) becomes 65 in
  // the upper table. Tests add accented pairs by hand, which makes a table read from a file easy
  // to tell from a built-in one.
  static std::vector<uint8_t> ascii(bool upper) {
    std::vector<uint8_t> t(256);
    for (int i = 0; i < 256; ++i) {
      t[i] = static_cast<uint8_t>(upper ? (i >= 'a' && i <= 'z' ? i - 32 : i) : (i >= 'A' && i <= 'Z' ? i + 32 : i));
    }
    return t;
  }
  // The service logs to standard output, so the lookup runs inside a capture. GoogleTest allows
  // one such capture at a time: a test must end its own before calling this.
  hs_rc_t get(int enc, const char *name, hs_nlsenc_t **h, std::string *log = nullptr) {
    testing::internal::CaptureStdout();
    hs_rc_t rc = hsnlsgetenc(enc, name, static_cast<int>(std::strlen(name)), nullptr, h);
    std::string out = testing::internal::GetCapturedStdout();
    if (log != nullptr) *log = out;
    return rc;
  }
  std::string dir_;
};

TEST_F(HsNls, OneSharedHandlePerEncodingAndLocale) {
  hs_nlsenc_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(hsnlsgetenc(29, "en_US", 5, nullptr, &a), 0);
  // The field has no terminating null: with length -1 the name has to end at the blanks. It must
  // give the same entry as the plain five-byte name.
  char field[32];
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, "en_US", 5);
  ASSERT_EQ(hsnlsgetenc(29, field, -1, nullptr, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(hsnlsrefcount(a), 2);
  EXPECT_EQ(a->namelen, 5);
  EXPECT_STREQ(a->name, "en_US");
  // The encoding is part of the identity of an entry, so the same locale name under 30 gives
  // another handle.
  ASSERT_EQ(hsnlsgetenc(30, "en_US", 5, nullptr, &c), 0);
  EXPECT_NE(a, c);
  a->release(a);
  EXPECT_EQ(hsnlsrefcount(a), 1);
  a->release(a);
  EXPECT_EQ(hsnlsrefcount(a), 0);
  // An entry whose count reached 0 stays for reuse.
  ASSERT_EQ(hsnlsgetenc(29, "en_US", -1, nullptr, &b), 0);
  EXPECT_EQ(a, b);
  b->release(b);
  // One release too many: the count went from 1 to 0 above, and this call logs the failed
  // assertion and still takes it to -1.
  testing::internal::CaptureStdout();
  b->release(b);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("NLSASSERT failed: hsnlslib line=41\n"), std::string::npos) << out;
  EXPECT_EQ(hsnlsrefcount(b), -1);
  EXPECT_EQ(hsnlssess(), hsnlssess());
  EXPECT_NE(hsnlssess(), nullptr);
}

TEST_F(HsNls, UnknownEncodingAndUnsafeLocaleNames) {
  hs_nlsenc_t *h = nullptr;
  std::string log;
  EXPECT_EQ(get(999, "x", &h, &log), HS_RC_NLSUNKNOWN);
  EXPECT_NE(log.find("NLSASSERT failed: hsnlslib line=189"), std::string::npos) << log;
  EXPECT_EQ(h, nullptr);
  // The locale name becomes part of a file path such as CEI_29/fr_FR.case, so a slash or a double
  // dot could lead out of the search directory. "x..y" is refused as well, although it names no
  // parent directory.
  for (const char *bad : {"../etc", "a/b", "..", "x..y"}) {
    EXPECT_EQ(get(29, bad, &h), HS_RC_INVALID) << bad;
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(get(29, "de.DE", &h), 0) << "a single dot is a normal locale name";
}

TEST_F(HsNls, CaseFileAlongTheSearchPath) {
  std::vector<uint8_t> up = ascii(true), lo = ascii(false);
  up[0xE9] = 0xC9;  // é to É
  lo[0xC9] = 0xE9;
  // The two tables differ on purpose in keyword case, number base and values per line, with blank
  // lines around them, so one file covers the layouts the reader must accept.
  write(dir_ + "/second", "CEI_29/fr_FR.case",
        "\n" + table("to_upper:", up.data(), 16, true) + "\n\n" + table("TO_LOWER:", lo.data(), 7, false));
  write(dir_ + "/first", "CEI_30/fr_FR.case", "not a table\n");  // another encoding's file
  // The first directory has no file for encoding 29, so that search must go on to the second,
  // whose trailing slash must do no harm.
  setenv("VORN_NLSPATH", (dir_ + "/first;" + dir_ + "/second/").c_str(), 1);
  hs_nlsenc_t *h = nullptr;
  ASSERT_EQ(get(29, "fr_FR", &h), 0);
  char text[] = "caf\xE9 \xFF";
  h->upcase(h, text, 6);
  EXPECT_STREQ(text, "CAF\xC9 \xFF");
  h->lowcase(h, text, 6);
  EXPECT_STREQ(text, "caf\xE9 \xFF");
  EXPECT_EQ(h->casecmp(h, "CAF\xC9", "caf\xE9", 4), 0);
  // By plain bytes 'a' (97) is greater than 'B' (66); a negative result shows that both sides are
  // folded first.
  EXPECT_LT(h->casecmp(h, "a", "B", 1), 0);
  qv_nlssm_t *sm = nullptr;
  ASSERT_NE(h->getsm, nullptr);
  ASSERT_EQ(h->getsm(h, &sm), 0);
  ASSERT_NE(sm, nullptr);
  // A second request must return the same object, not a new one.
  qv_nlssm_t *again = nullptr;
  ASSERT_EQ(h->getsm(h, &again), 0);
  EXPECT_EQ(sm, again);
  // The file of encoding 30 is malformed, and is found first.
  std::string log;
  EXPECT_EQ(get(30, "fr_FR", &h, &log), HS_RC_NLSFILE);
  EXPECT_NE(log.find("NLSERROR: File=" + dir_ + "/first/CEI_30/fr_FR.case Line=not a table Error="),
            std::string::npos) << log;
}

TEST_F(HsNls, SearchPathOptionComesBeforeTheEnvironment) {
  std::vector<uint8_t> up = ascii(true), lo = ascii(false);
  up[0xE0] = 0xC0;
  lo[0xC0] = 0xE0;
  write(dir_ + "/opt", "CEI_29/it.case", table("TO_UPPER:", up.data()) + table("TO_LOWER:", lo.data()));
  // This copy is broken, so a lookup that read the environment's directory first would fail
  // instead of passing by chance.
  write(dir_ + "/env", "CEI_29/it.case", "broken\n");
  setenv("VORN_NLSPATH", (dir_ + "/env").c_str(), 1);
  // A process option table holding only VORN_NLSPATH (a character option of up to 256 bytes).
  std::vector<unsigned char> block(8 + sizeof(hs_optdesc_t) + 256, 0);
  auto *tab = reinterpret_cast<hs_opttab_t *>(block.data());
  tab->count = 1;
  hs_optdesc_t *d = hsoptdesc(tab, 0);
  std::strcpy(d->name, "VORN_NLSPATH");
  d->flags = OPT_CHAR;
  const uint32_t offset = 8 + sizeof(hs_optdesc_t);
  const int32_t maxlen = 256;
  // The value of this character option is a position, not the text: the first byte after the
  // single descriptor.
  std::memcpy(d->value, &offset, 4);
  std::memcpy(d->limit, &maxlen, 4);
  std::string path = dir_ + "/opt";
  ASSERT_EQ(hsoptput(tab, "VORN_NLSPATH", path.data(), static_cast<int32_t>(path.size())), 0);
  hs_opttab_t *saved = hsopttab();
  hsoptset(tab);
  hs_nlsenc_t *h = nullptr;
  hs_rc_t rc = get(29, "it", &h);
  // Restored before the assertion on rc, because a failed ASSERT returns at once and the process
  // would keep a pointer into the local block.
  hsoptset(saved);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(hsnlsupper(h)[0xE0], 0xC0);
  // The file leaves 0xE9 as it is, while the built-in table of encoding 29 maps it to 0xC9.
  EXPECT_EQ(hsnlsupper(h)[0xE9], 0xE9) << "the file's tables, not the built-in ones";
}

TEST_F(HsNls, MalformedLocaleFiles) {
  std::vector<uint8_t> up = ascii(true), lo = ascii(false);
  std::string full_lower = table("TO_LOWER:", lo.data());
  // The code depends on the stage that fails. A bad heading, as in "size255", is HS_RC_NLSFILE; a
  // good heading with too few or unreadable values, as in "short", is HS_RC_NLSVALUES. "toomany"
  // cuts the last newline of a full table and appends a 257th value, which counts as a fault of
  // the file again.
  struct {
    const char *name;
    std::string text;
    hs_rc_t rc;
    const char *log;
  } cases[] = {
      {"upperonly", table("TO_UPPER:", up.data()), HS_RC_NLSFILE, "Error=Failed to provide both TO_UPPER & TO_LOWER"},
      {"size255", "TO_UPPER: 255\n" + full_lower, HS_RC_NLSFILE, "Line=TO_UPPER: 255 Error="},
      {"sizejunk", "TO_UPPER: 256 x\n", HS_RC_NLSFILE, "Line=TO_UPPER: 256 x Error="},
      {"short", "TO_UPPER: 256\n1, 2, 3\n", HS_RC_NLSVALUES, "Error="},
      {"badvalue", "TO_UPPER: 256\n1, 2x, 3\n", HS_RC_NLSVALUES, "Line=1, 2x, 3 Error="},
      {"toomany", table("TO_UPPER:", up.data()).substr(0, table("TO_UPPER:", up.data()).size() - 1) + ", 7\n",
       HS_RC_NLSFILE, "Error="},
      {"nokeyword", "256\n", HS_RC_NLSFILE, "Line=256 Error="},
  };
  for (const auto &c : cases) {
    write(dir_, std::string("CEI_62/") + c.name + ".case", c.text);
  }
  setenv("VORN_NLSPATH", dir_.c_str(), 1);
  for (const auto &c : cases) {
    hs_nlsenc_t *h = nullptr;
    std::string log;
    EXPECT_EQ(get(62, c.name, &h, &log), c.rc) << c.name;
    EXPECT_EQ(h, nullptr) << c.name;
    EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
  }
  // A failed entry is not left behind: asking again reads the file again and fails the same way.
  hs_nlsenc_t *h = nullptr;
  EXPECT_EQ(get(62, "upperonly", &h), HS_RC_NLSFILE);
  // A table of another file's keyword is read and dropped.
  write(dir_, "CEI_62/extra.case", table("SORTSEQ:", up.data()) + table("TO_UPPER:", up.data()) + full_lower);
  EXPECT_EQ(get(62, "extra", &h), 0);
}

TEST_F(HsNls, EmptySearchPathEntryIsRefused) {
  // The doubled semicolon leaves an empty entry in the middle. The lookup must fail although the
  // directory on either side exists, and the message quotes the whole path.
  setenv("VORN_NLSPATH", (dir_ + ";;" + dir_).c_str(), 1);
  hs_nlsenc_t *h = nullptr;
  std::string log;
  EXPECT_EQ(get(29, "en", &h, &log), HS_RC_NLSPATH);
  EXPECT_NE(log.find("NLSERROR: Invalid VORN_NLSPATH: " + dir_ + ";;" + dir_ + "\n"), std::string::npos) << log;
  // Multibyte and plain entries read no locale files.
  EXPECT_EQ(get(20, "en", &h), 0);
  EXPECT_EQ(get(28, "en", &h), 0);
}

// No search path is set, so the tables come from the service itself. Case pairs have no common
// distance: in encoding 62, 0x9A goes down by 16, 0xE9 by 32 and 0xFF by 96.
TEST_F(HsNls, BuiltInCaseTables) {
  hs_nlsenc_t *h = nullptr;
  ASSERT_EQ(get(62, "any", &h), 0);
  const uint8_t *up = hsnlsupper(h), *lo = hsnlslower(h);
  EXPECT_EQ(up['a'], 'A');
  EXPECT_EQ(up[0x9A], 0x8A);
  EXPECT_EQ(up[0xFF], 0x9F);
  EXPECT_EQ(lo[0x9F], 0xFF);
  EXPECT_EQ(up[0xE9], 0xC9);
  EXPECT_EQ(up[0xF7], 0xF7) << "0xD7 and 0xF7 are no letters";
  EXPECT_EQ(lo[0xD7], 0xD7);
  ASSERT_EQ(get(60, "any", &h), 0);
  EXPECT_EQ(hsnlsupper(h)[0xB9], 0xA5);
  EXPECT_EQ(hsnlslower(h)[0xBC], 0xBE);
  ASSERT_EQ(get(30, "any", &h), 0);
  EXPECT_EQ(hsnlsupper(h)[0xB1], 0xA1);
  ASSERT_EQ(get(29, "any", &h), 0);
  // The same byte is a letter in encoding 62 but a control code in Latin-1, so here it maps to
  // itself.
  EXPECT_EQ(hsnlsupper(h)[0x9A], 0x9A);
}

TEST_F(HsNls, SortSequenceFile) {
  // Switched on before the first lookup, so that the entries made below look for a sort file too.
  hsnlssetsort(1);
  std::vector<uint8_t> seq(256);
  // Reversed order cannot be mistaken for the identity that a locale without a sort file gets.
  for (int i = 0; i < 256; ++i) seq[i] = static_cast<uint8_t>(255 - i);
  // Sort files lie in SORTSEQ under the locale name alone, with no directory per encoding.
  write(dir_, "SORTSEQ/rev.sort", table("SORTSEQ:", seq.data()));
  write(dir_, "SORTSEQ/none.sort", "\n");
  setenv("VORN_NLSPATH", dir_.c_str(), 1);
  hs_nlsenc_t *h = nullptr;
  ASSERT_EQ(get(29, "rev", &h), 0);
  EXPECT_EQ(hsnlssortseq(h)[0], 255);
  EXPECT_EQ(hsnlsupper(h)[0xE9], 0xC9) << "no case file: the built-in tables";
  ASSERT_EQ(get(29, "nofile", &h), 0);
  EXPECT_EQ(hsnlssortseq(h)[7], 7);
  std::string log;
  // A missing sort file is accepted, but one that exists and holds no table is an error.
  EXPECT_EQ(get(29, "none", &h, &log), HS_RC_NLSNOSORT);
  EXPECT_NE(log.find("Error=Failed to provide SORTSEQ"), std::string::npos) << log;
}

TEST_F(HsNls, KindsOfEntries) {
  hs_nlsenc_t *m = nullptr, *p = nullptr;
  ASSERT_EQ(get(20, "", &m), 0);
  EXPECT_EQ(m->minbytes, 1);
  EXPECT_EQ(m->maxbytes, 4);
  // The multibyte kind folds ASCII letters and leaves the two bytes of é alone, so no character is
  // damaged halfway.
  char text[] = "ab\xC3\xA9z";
  m->upcase(m, text, 5);
  EXPECT_STREQ(text, "AB\xC3\xA9Z");
  // The first bytes are equal once folded; then 0xC3 against 0xC4 decides as plain bytes.
  EXPECT_EQ(m->casecmp(m, "a\xC3", "A\xC4", 2), -1);
  EXPECT_EQ(m->casecmp(m, "z", "A", 1), 1);
  ASSERT_EQ(get(28, "", &p), 0);
  EXPECT_EQ(p->getsm, nullptr) << "the plain kind has no string-manipulation object";
  EXPECT_EQ(p->maxbytes, 1);
  EXPECT_EQ(p->casecmp(p, "Hello", "hELLO", 5), 0);
  EXPECT_EQ(p->bytecmp(p, "a", "b", 1), -1);
  EXPECT_EQ(p->byteeq(p, "ab", "ab", 2), 1);
  // Length -1 takes the name up to its null, and trailing blanks do not count, so "ab" equals "ab
  // ".
  EXPECT_EQ(p->namecmp("ab", -1, "ab  ", 4), 0);
  char buf[4];
  p->blankfill(p, buf, 4);
  EXPECT_EQ(p->isblank(p, buf, 4), 1);
  p->fill(p, 2, buf, 4);
  // Without the cast, a signed char holding 0xFF would compare as -1.
  EXPECT_EQ(static_cast<uint8_t>(buf[3]), 0xFF);
  EXPECT_EQ(hsnlscmpenc(m, p), 1);
  EXPECT_EQ(hsnlscmpenc(p, p), 0);
}

TEST_F(HsNls, PipelinesAndTranscoders) {
  hs_nlsenc_t *h = nullptr;
  ASSERT_EQ(get(29, "", &h), 0);
  uint8_t out[8];
  size_t used = 0, len = 0;
  // The kernel form here uses two bytes per character, low byte first, so two Latin-1 bytes become
  // four.
  ASSERT_EQ(h->tokernel->ops->convert(h->tokernel, "A\xE9", 2, out, sizeof out, &used, &len), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(0, std::memcmp(out, "A\0\xE9\0", 4));
  // Input and output share one buffer but not the same bytes: the first four are read and the last
  // four written.
  ASSERT_EQ(h->fromkernel->ops->convert(h->fromkernel, out, 4, out + 4, 4, &used, &len), 0);
  EXPECT_EQ(0, std::memcmp(out + 4, "A\xE9", 2));

  qv_ext_t *nls = hsnlssess();
  qv_nlsconv_t *x = nullptr;
  // UTF-8 to Latin-1: the euro sign has no Latin-1 form.
  ASSERT_EQ(qvnlsops(nls)->xcodercreate(nls, 20, 29, &x), 0);
  char l1[16];
  // Conversion stops in front of the euro sign: "a" and the two bytes of é are used (3) and two
  // Latin-1 bytes are written.
  EXPECT_EQ(x->ops->convert(x, "a\xC3\xA9\xE2\x82\xAC", 6, l1, sizeof l1, &used, &len), QV_E_UNMAPPABLE);
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(len, 2u);
  // A lone lead byte has its own code, so a caller can tell a cut character from one without a
  // counterpart.
  EXPECT_EQ(x->ops->convert(x, "a\xC3", 2, l1, sizeof l1, &used, &len), QV_E_INCOMPLETE);
  EXPECT_EQ(qvnlsops(nls)->convdestroy(nls, x), 0);
  // Latin-1 to UTF-8 cut short: only whole characters are written.
  ASSERT_EQ(qvnlsops(nls)->xcodercreate(nls, 29, 20, &x), 0);
  // A Latin-1 character takes at most two bytes in UTF-8, so 5 bytes need room for 10.
  EXPECT_EQ(x->ops->maxout(x, 5), 10u);
  char u8[16];
  // "ab" fills two of the three bytes; é needs two more, so it is left unread and the third byte
  // stays unused.
  EXPECT_EQ(x->ops->convert(x, "ab\xE9\xE9", 4, u8, 3, &used, &len), QV_E_NLSFULL);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(qvnlsops(nls)->convdestroy(nls, x), 0);
  // Windows-1252 to Latin-2: the euro sign (0x80) has no form.
  ASSERT_EQ(qvnlsops(nls)->xcodercreate(nls, 62, 30, &x), 0);
  EXPECT_EQ(x->ops->convert(x, "a\x80", 2, l1, sizeof l1, &used, &len), QV_E_UNMAPPABLE);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(qvnlsops(nls)->convdestroy(nls, x), 0);
}

// A UTF-8 column whose last character was cut by its end holds a character that has no form anywhere: it is a
// mapping loss like the same cut character followed by a blank, failing without tolerance and replaced under it,
// never an unexpected failure that leaves the column half converted.
TEST_F(HsNls, ColumnCutInsideACharacter) {
  hs_nlsenc_t *utf8 = nullptr, *latin1 = nullptr;
  ASSERT_EQ(hsnlsgetenc(20, nullptr, 0, nullptr, &utf8), 0);
  ASSERT_EQ(hsnlsgetenc(29, nullptr, 0, nullptr, &latin1), 0);
  qv_ext_t *nls = hsnlssess();
  qv_nlsconv_t *pipe = nullptr;
  ASSERT_EQ(qvnlsops(nls)->xcodercreate(nls, 20, 29, &pipe), 0);
  const hs_colxlat_t x{pipe, utf8, latin1, hscolprobe(pipe)};
  ASSERT_TRUE(x.asciisame);
  // The column keeps its byte length. A cut character becomes one question mark however many bytes
  // it had, and blanks fill the rest: "ab", 0xE2, 0x82 gives "ab? ", four bytes as before.
  struct Case {
    std::string in, tolerated;  // the column, and what it holds after a tolerant conversion
  } cases[] = {{"abc\xc3", "abc?"}, {"ab\xc3 ", "ab? "}, {"ab\xe2\x82", "ab? "}, {"\xc3\xa9\xc3", "\xe9? "}};
  for (const Case &c : cases) {
    for (const bool tolerate : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.in) + (tolerate ? " tolerated" : ""));
      std::vector<uint8_t> src(c.in.begin(), c.in.end()), col = src;
      qv_rc_t st = 0;
      // The loss is reported in both modes: tolerance changes what the column holds, not the
      // result or the status.
      EXPECT_EQ(hscolconv(&x, src.data(), col.data(), col.size(), tolerate, &st), hs_colloss_t::map);
      EXPECT_NE(st, 0);
      if (tolerate) {
        EXPECT_EQ(std::string(col.begin(), col.end()), c.tolerated);
      }
    }
  }
  EXPECT_EQ(qvnlsops(nls)->convdestroy(nls, pipe), 0);
  utf8->release(utf8);
  latin1->release(latin1);
}

TEST_F(HsNls, KeysAcrossEncodingsSortLikeTheirRows) {
  hs_nlsenc_t *latin1 = nullptr, *utf8 = nullptr;
  ASSERT_EQ(get(29, "", &latin1), 0);
  ASSERT_EQ(get(20, "", &utf8), 0);
  hs_keybld_t kb;
  // The key encoding comes before the row encoding, and the last argument matches the number of
  // addcol calls. Columns are added before finish, and build comes after it.
  ASSERT_EQ(hsiocbinit(&kb, utf8, latin1, nullptr, 5 | 0x10, 0, 2), 0);
  ASSERT_NE(kb.xcoder, nullptr);
  ASSERT_EQ(kb.addcol(&kb, 0, 5, HS_KB_CHR, 0), 0);
  // The final 1 makes this column descending, which the reference sort below mirrors with its
  // reversed test.
  ASSERT_EQ(kb.addcol(&kb, 5, 3, HS_KB_CHR, 1), 0);
  ASSERT_EQ(kb.finish(&kb, 0), 0);
  EXPECT_EQ(kb.keysum, 16) << "each Latin-1 byte may take two UTF-8 bytes";
  // A fixed seed gives the same rows on every run, so a failure can be repeated.
  std::mt19937 rng(99);
  const int kRows = 2000;
  std::vector<std::string> rows(kRows);
  for (auto &r : rows) {
    r.assign(8, ' ');
    int len = static_cast<int>(rng() % 6);
    // The set mixes bytes below the blank (0x01), the last ASCII byte (0x7F) and bytes that grow
    // to two in UTF-8, where padding or widening could upset the order.
    for (int i = 0; i < len; ++i) r[i] = static_cast<char>("aA \x01\xE9\xC9\xFF\x7F"[rng() % 8]);
    for (int i = 5; i < 8; ++i) r[i] = static_cast<char>(rng() % 3 ? ' ' : "zZ\xE0"[rng() % 3]);
  }
  std::vector<uint8_t> keys(static_cast<size_t>(kb.reclen) * kRows);
  int64_t index = 0;
  int blanks = 0;
  for (int i = 0; i < kRows; ++i) {
    int all = 0;
    ASSERT_EQ(kb.build(&kb, rows[i].data(), i, keys.data(), &index, &all), 0);
    blanks += all;
    EXPECT_EQ(all, rows[i] == std::string(8, ' ') ? 1 : 0);
  }
  // Makes sure the random rows included at least one that is all blank, so the flag was tested
  // both ways.
  EXPECT_GT(blanks, 0);
  std::vector<int> bykey(kRows), byref(kRows);
  std::iota(bykey.begin(), bykey.end(), 0);
  std::iota(byref.begin(), byref.end(), 0);
  std::sort(bykey.begin(), bykey.end(), [&](int a, int b) {
    return kb.compare(&kb, &keys[static_cast<size_t>(a) * kb.reclen], &keys[static_cast<size_t>(b) * kb.reclen]) < 0;
  });
  std::sort(byref.begin(), byref.end(), [&](int a, int b) {
    // memcmp compares unsigned bytes, which is Latin-1 code order. UTF-8 keeps code order in its
    // bytes, so keys must sort alike: 0x7F stays below 0xE9, which becomes 0xC3 0xA9.
    if (int c = std::memcmp(rows[a].data(), rows[b].data(), 5)) return c < 0;
    if (int c = std::memcmp(rows[a].data() + 5, rows[b].data() + 5, 3)) return c > 0;
    // std::sort is not stable, so equal rows agree in both lists only if the key comparison also
    // settles ties by the row number given to build.
    return a < b;
  });
  EXPECT_EQ(bykey, byref);
  kb.destroy(&kb);

  // A character with no form in the key's encoding fails the row.
  hs_nlsenc_t *w1252 = nullptr, *latin2 = nullptr;
  ASSERT_EQ(get(62, "", &w1252), 0);
  ASSERT_EQ(get(30, "", &latin2), 0);
  ASSERT_EQ(hsiocbinit(&kb, latin2, w1252, nullptr, 5, 0, 1), 0);
  ASSERT_EQ(kb.addcol(&kb, 0, 4, HS_KB_CHR, 0), 0);
  ASSERT_EQ(kb.finish(&kb, 0), 0);
  std::vector<uint8_t> k(static_cast<size_t>(kb.reclen));
  index = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(kb.build(&kb, "a\x80  ", 0, k.data(), &index, nullptr), HS_RC_INVALID);
  testing::internal::GetCapturedStdout();
  // A failed build must not advance the index, so the next row takes the same slot.
  EXPECT_EQ(index, 0);
  ASSERT_EQ(kb.build(&kb, "ab  ", 0, k.data(), &index, nullptr), 0);
  EXPECT_EQ(0, std::memcmp(k.data(), "ab  ", 4));
  kb.destroy(&kb);
}

TEST_F(HsNls, ThreadsShareEntriesAndBuilders) {
  // Lookups and releases from many threads keep one entry per pair and exact counts.
  const int kThreads = 8, kRounds = 300;
  std::vector<std::thread> threads;
  // Each thread writes just its own three slots, from t * 3 on, so no lock is needed.
  std::vector<hs_nlsenc_t *> seen(kThreads * 3, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int encs[3] = {20, 29, 62};
      for (int r = 0; r < kRounds; ++r) {
        // Threads start at different encodings and take turns, so entries are created and released
        // while others look them up.
        int i = (t + r) % 3;
        hs_nlsenc_t *h = nullptr;
        if (hsnlsgetenc(encs[i], "shared", 6, nullptr, &h) != 0) return;
        if (seen[t * 3 + i] == nullptr) seen[t * 3 + i] = h;
        // The value 1 marks a mismatch and sticks: a real handle differs from it in each later
        // round, so the check after the joins still sees it.
        if (seen[t * 3 + i] != h) seen[t * 3 + i] = reinterpret_cast<hs_nlsenc_t *>(1);
        h->release(h);
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(seen[t * 3 + i], nullptr);
      EXPECT_EQ(seen[t * 3 + i], seen[i]) << "one entry per pair";
      EXPECT_EQ(hsnlsrefcount(seen[i]), 0);
    }
  }

  // One finished builder with a transcoder (UTF-8 rows, Latin-1 keys) builds the same keys from any thread.
  hs_nlsenc_t *utf8 = nullptr, *latin1 = nullptr;
  ASSERT_EQ(get(20, "", &utf8), 0);
  ASSERT_EQ(get(29, "", &latin1), 0);
  hs_keybld_t kb;
  ASSERT_EQ(hsiocbinit(&kb, latin1, utf8, nullptr, 1, 0, 1), 0);
  ASSERT_EQ(kb.addcol(&kb, 0, 8, HS_KB_CHR, 0), 0);
  ASSERT_EQ(kb.finish(&kb, 0), 0);
  const char *rows[] = {"caf\xC3\xA9   ", "abc     ", "\xC3\x89t\xC3\xA9  ", "zz      "};
  std::vector<uint8_t> expect(static_cast<size_t>(kb.reclen) * 4);
  int64_t index = 0;
  // These keys, built on one thread, are the reference. The row number is 0 here and in the
  // threads, so whole buffers can be compared.
  for (const char *r : rows) ASSERT_EQ(kb.build(&kb, r, 0, expect.data(), &index, nullptr), 0);
  threads.clear();
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Buffer and index belong to the thread; the finished builder is what the threads share.
      std::vector<uint8_t> keys(expect.size());
      for (int r = 0; r < kRounds; ++r) {
        int64_t n = 0;
        for (const char *row : rows) {
          if (kb.build(&kb, row, 0, keys.data(), &n, nullptr) != 0) ++bad[t];
        }
        if (keys != expect) ++bad[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
  // é shrinks from two bytes to one, so the key gets a fourth blank to keep its eight bytes.
  EXPECT_EQ(0, std::memcmp(expect.data(), "caf\xE9    ", 8));
  kb.destroy(&kb);
}

TEST(HsNlsState, InitTwiceAndTerminate) {
  ASSERT_EQ(hsnlsinit(), 0);
  qv_ext_t *nls = hsnlssess();
  ASSERT_EQ(hsnlsinit(), 0);
  EXPECT_EQ(hsnlssess(), nls);
  hs_nlsenc_t *h = nullptr;
  ASSERT_EQ(hsnlsgetenc(29, "x", 1, nullptr, &h), 0);
  // One call ends the service although init ran twice: the init calls are not counted. Lookups
  // then return HS_RC_NOOBJECT.
  hsnlsterm();
  EXPECT_EQ(hsnlssess(), nullptr);
  EXPECT_EQ(hsnlsgetenc(29, "x", 1, nullptr, &h), HS_RC_NOOBJECT);
  // Terminating a service that has already ended must be harmless.
  hsnlsterm();
}

}  // namespace
