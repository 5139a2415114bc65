// The engine's text helpers (numbers in fields, justification, copies, the dequoter, joins, the collated
// comparison) and slot 15's pass-through text: the braced text held to its golden copy, its release, the
// refusals and the domain name.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "hostenv.h"
#include "hpxfield.h"
#include "hpxlib.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

// Each test gets its own host, made current before the body runs. The context is cleared in
// TearDown, before the host member is destroyed, so no later test finds a pointer to a dead host.
struct HpxField : ::testing::Test {
  zorhost::Host host;
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override { mcnctxset(nullptr, nullptr); }
};

TEST_F(HpxField, NumbersInFixedFields) {
  struct Case {
    int64_t value;
    int32_t width;
    const char *text;
    hs_rc_t rc;
  };
  // The sign takes a place in the field: -10 needs three characters, so width 2 gives "**", and
  // INT64_MIN needs 20, so 19 fails. A number that does not fit fills the whole field with
  // asterisks rather than losing digits.
  const Case cases[] = {
      {-5, 3, " -5", 0},
      {12345, 4, "****", HPX_RC_NOFIT},
      {0, 1, "0", 0},
      {-10, 2, "**", HPX_RC_NOFIT},
      {INT64_MIN, 20, "-9223372036854775808", 0},
      {INT64_MIN, 19, "*******************", HPX_RC_NOFIT},
      {INT64_MAX, 21, "  9223372036854775807", 0},
  };
  for (const Case &c : cases) {
    char f[32];
    std::memset(f, '#', sizeof f);
    // Values within 32 bits go through hpxitoa and the rest through hpxi64toa, so one table holds
    // both to the same padding and overflow rules.
    hs_rc_t rc = c.value >= INT32_MIN && c.value <= INT32_MAX ? hpxitoa(static_cast<int32_t>(c.value), f, c.width)
                                                               : hpxi64toa(c.value, f, c.width);
    EXPECT_EQ(rc, c.rc) << c.value;
    EXPECT_EQ(std::string(f, static_cast<size_t>(c.width)), c.text) << c.value;
    EXPECT_EQ(f[c.width], '#') << "nothing past the field";
  }
  char f[4] = {'#', '#', '#', '#'};
  // A width of 0 or a null field is accepted with 0 and writes nothing, which the untouched marks
  // in f confirm.
  EXPECT_EQ(hpxi64toa(7, f, 0), 0);
  EXPECT_EQ(hpxi64toa(7, nullptr, 3), 0);
  EXPECT_EQ(std::string(f, 4), "####");
  EXPECT_EQ(hpxdigits(0), 1);
  EXPECT_EQ(hpxdigits(9), 1);
  EXPECT_EQ(hpxdigits(10), 2);
  EXPECT_EQ(hpxdigits(4294967295u), 10);
}

TEST_F(HpxField, JustifyMovesTheTextBetweenTheBlanks) {
  struct Case {
    const char *in;
    char code;
    const char *out;
    int32_t len, start;
  };
  // Centring puts (8 - len) / 2 blanks on the left, rounded down: 3 for "ab", 2 for "abc". The
  // code letter works in either case, an unknown one leaves the text where it is, and an all-blank
  // field reports length 0 and start 0.
  const Case cases[] = {
      {"  ab    ", 'C', "   ab   ", 2, 3},
      {"  ab    ", 'c', "   ab   ", 2, 3},
      {"  abc   ", 'C', "  abc   ", 3, 2},  // an odd spare blank goes to the right
      {"  ab    ", 'L', "ab      ", 2, 0},
      {"  ab    ", 'r', "      ab", 2, 6},
      {"  ab    ", 'X', "  ab    ", 2, 2},
      {"        ", 'C', "        ", 0, 0},
  };
  for (const Case &c : cases) {
    char f[9];
    std::memcpy(f, c.in, 9);
    // No row expects -1, so an output the call fails to set shows up, even for the blank field
    // whose answers are 0.
    int32_t len = -1, start = -1;
    hpxjustify(f, 8, c.code, &len, &start);
    EXPECT_EQ(std::string(f, 8), c.out) << c.in << c.code;
    EXPECT_EQ(len, c.len) << c.in << c.code;
    EXPECT_EQ(start, c.start) << c.in << c.code;
    // hpxjustify worked in place, so the input is restored before hpxjustlen is tried on it.
    std::memcpy(f, c.in, 9);
    EXPECT_EQ(hpxjustlen(f, 8, c.code), c.len);
  }
}

TEST_F(HpxField, CopiesDequotesJoinsAndCompares) {
  char f[8];
  EXPECT_EQ(hpxfldcpy("abc", 3, f, 6), 3);
  EXPECT_EQ(std::string(f, 6), "abc   ");
  // A negative size means a terminated target: -5 is five bytes, four characters and the null. A
  // positive size pads with blanks and adds no terminator.
  EXPECT_EQ(hpxfldcpy("abcdefgh", 8, f, -5), 4);
  EXPECT_STREQ(f, "abcd");
  // A null source counts as empty whatever length comes with it, so the field is blanked.
  EXPECT_EQ(hpxfldcpy(nullptr, 5, f, 4), 0);
  EXPECT_EQ(std::string(f, 4), "    ");
  char ov[] = "xxabcd";
  EXPECT_EQ(hpxfldcpy(ov + 2, 4, ov, 6), 4);  // overlapping
  EXPECT_EQ(std::string(ov, 6), "abcd  ");

  // The outer quotes go and a doubled quote inside becomes one: 7 characters shrink to 4, in place
  // and terminated.
  char q[] = "'ab''c'";
  EXPECT_EQ(hpxdequote(q, 7), 4);
  EXPECT_STREQ(q, "ab'c");
  char dq[] = "\"x\"\"\"";
  EXPECT_EQ(hpxdequote(dq, 5), 2);
  EXPECT_STREQ(dq, "x\"");

  char j[16];
  EXPECT_EQ(hpxjoin(j, 16, '.', 3, "ab", 2, "c", 1, "def", 3), 8);
  EXPECT_EQ(std::string(j, 8), "ab.c.def");
  // A separator of -1 joins the parts directly. The six characters are cut at the size of 4, and
  // the result is the length written.
  EXPECT_EQ(hpxjoin(j, 4, -1, 2, "abc", 3, "def", 3), 4);
  EXPECT_EQ(std::string(j, 4), "abcd");

  // The result is 1 for equal and 0 for different, the reverse of the memcmp habit.
  EXPECT_EQ(hpxbytecmp("", 0, "", 0), 1);
  EXPECT_EQ(hpxbytecmp("abc", 3, "abcd", 4), 0);
  EXPECT_EQ(hpxbytecmp("abc", 3, "abd", 3), 0);
  // Without a collating sequence the bytes go through the host's translation table (its upper-casing one).
  EXPECT_EQ(hpxbytecmp("abc", 3, "ABC", 3), 1);
  host.collating = true;
  EXPECT_EQ(hpxbytecmp("abc", 3, "AbC", 3), 1);
  EXPECT_EQ(hpxbytecmp("abc", 3, "abx", 3), 0);
  // Both results above would also come out of the upper-casing table, so only the host's call log
  // proves that the collating routine was asked.
  bool asked = false;
  for (const auto &c : host.calls()) asked = asked || (c.vector == 4 && c.slot == 66);
  EXPECT_TRUE(asked);
}

// A library handle as the assignment leaves it.
struct HpxPassThru : HpxField {
  hpxlib_t lib{};
  hpxlibrec_t rec{};
  // The handle points straight at these arrays, so a test changes the connection string by
  // overwriting conn, within its 64 bytes.
  char conn[64] = "serv='5400' host='h1' LOCKING=YES";
  char temp[16] = "/tmp/w k";
  void SetUp() override {
    HpxField::SetUp();
    std::memcpy(lib.tag, "HPDL", 4);
    std::memcpy(lib.libref, "MYLIB   ", 8);
    lib.connstr = conn;
    lib.tempdir = temp;
    lib.tempdirlen = static_cast<int32_t>(std::strlen(temp));
    lib.encoding = 20;
    std::memset(lib.locale, ' ', 32);
    std::memcpy(lib.locale, "en_US", 5);
    std::memset(lib.domain, ' ', 32);
    std::memcpy(lib.domain, "SALES", 5);
    lib.ptallowed = 1;
    std::memcpy(rec.libref, "MYLIB   ", 8);
    rec.lib = &lib;
  }
  // Units of 128 and above become '?', so a stray wide character shows as a mismatch instead of
  // being cut to a plausible byte.
  static std::string narrow(const hpxpttext_t &t) {
    std::string s;
    for (int32_t i = 0; i < t.u16len; ++i) s += t.u16[i] < 128 ? static_cast<char>(t.u16[i]) : '?';
    return s;
  }
};

TEST_F(HpxPassThru, BracedTextMatchesItsGoldenCopyAndIsReleased) {
  const int64_t live = host.liveblocks();
  hpxpttext_t t{};
  ASSERT_EQ(hpxptconstr(nullptr, &rec, HPX_PT_BUILD, &t), 0);
  ASSERT_NE(t.buf, nullptr);
  const auto golden = hostenv::lines(hostenv::golden("ptconstr.txt"));
  ASSERT_EQ(golden.size(), 1u);
  EXPECT_EQ(narrow(t), golden[0]);
  EXPECT_EQ(std::string(t.buf, static_cast<size_t>(t.plainlen)), "TEMPDIR='/tmp/w k' serv='5400' host='h1' LOCKING=YES");
  EXPECT_EQ(host.liveblocks(), live + 1);  // one buffer holds both texts
  ASSERT_EQ(hpxptconstr(nullptr, &rec, HPX_PT_FREE, &t), 0);
  EXPECT_EQ(t.buf, nullptr);
  EXPECT_EQ(t.u16len, 0);
  EXPECT_EQ(host.liveblocks(), live);

  // Without TEMPDIR the options part starts with the connection string.
  lib.tempdir = nullptr;
  lib.tempdirlen = 0;
  ASSERT_EQ(hpxptconstr(nullptr, &rec, HPX_PT_BUILD, &t), 0);
  // In the braced text the quoted '5400' becomes {5400}, and the libref keeps its padding to eight
  // characters. The plain text below keeps the quotes as given.
  EXPECT_EQ(narrow(t).substr(0, 50), "(DRIVER=VORN;CATALOG=MYLIB   ;CONOPTS=(serv={5400}");
  EXPECT_EQ(std::string(t.buf, static_cast<size_t>(t.plainlen)), conn);
  ASSERT_EQ(hpxptconstr(nullptr, &rec, HPX_PT_FREE, &t), 0);
}

TEST_F(HpxPassThru, RefusalsWriteNothing) {
  const int64_t live = host.liveblocks();
  hpxpttext_t t{};
  // A nonzero pattern is used because a refusal that cleared the structure would go unnoticed on a
  // zeroed one.
  std::memset(&t, 0x5A, sizeof t);
  const hpxpttext_t before = t;
  lib.ptallowed = 0;
  EXPECT_EQ(hpxptconstr(nullptr, &rec, HPX_PT_BUILD, &t), hs_rc(0x8000080b));
  EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
  lib.ptallowed = 1;
  EXPECT_EQ(hpxptconstr(nullptr, &rec, 2, &t), hs_rc(0x8000080b));
  hpxlibrec_t none{};
  EXPECT_EQ(hpxptconstr(nullptr, &none, HPX_PT_BUILD, &t), hs_rc(0x8000080b));
  // A value holding "}" has no braced form the host would not end early: refused, nothing left allocated.
  std::strcpy(conn, "serv='54}00' host='h1'");
  // Braced, this value would read {54}00}, which closes after 54.
  EXPECT_EQ(hpxptconstr(nullptr, &rec, HPX_PT_BUILD, &t), hs_rc(0x8000080b));
  EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
  EXPECT_EQ(host.liveblocks(), live);
}

TEST_F(HpxPassThru, DomainNameWithoutTrailingBlanks) {
  hpxpttext_t t{};
  ASSERT_EQ(hpxptconstr(nullptr, &rec, HPX_PT_DOMAIN, &t), 0);
  int32_t n;
  // This request lays out the caller's block differently: a 4-byte length and then the characters,
  // so it is read as bytes and not through the fields of hpxpttext_t. The 32-byte blank-padded
  // domain gives 5.
  std::memcpy(&n, &t, 4);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&t) + 4, 5), "SALES");
}

}  // namespace
