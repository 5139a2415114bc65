// The option table: lookup with the "NO" form, the checks of setting a value, reading values, the number
// syntax, reads that never see a value half rewritten, and the text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hsopt.h"
#include "hsstr.h"

namespace {

// The meaning of `cap_or_max` depends on the kind in `flags`: the capacity in bytes of a character
// option, the maximum of an integer or double option. It is not used for yes/no options.
struct optdef {
  const char *name;
  uint32_t flags;
  int32_t cap_or_max;
};

// Builds a table of the given options (sorted here), each without a value; character values follow them.
std::vector<char> make_table(std::vector<optdef> defs) {
  // strcmp order, so the fixture's options may be listed in any order and an index refers to the
  // sorted position.
  std::sort(defs.begin(), defs.end(), [](const optdef &a, const optdef &b) { return std::strcmp(a.name, b.name) < 0; });
  // An 8-byte header and 40 bytes per descriptor. The fixture's nine options give 368, and its
  // character capacities 8 + 32 bring the whole buffer to 408.
  size_t head = 8 + 40 * defs.size();
  size_t size = head;
  for (const auto &d : defs)
    if (d.flags & OPT_CHAR) size += static_cast<size_t>(d.cap_or_max);
  // The vector zeroes the bytes, so whatever is not filled in below stays 0.
  std::vector<char> buf(size);
  auto *t = reinterpret_cast<hs_opttab_t *>(buf.data());
  t->count = static_cast<int32_t>(defs.size());
  uint32_t place = static_cast<uint32_t>(head);
  for (size_t i = 0; i < defs.size(); ++i) {
    hs_optdesc_t *d = hsoptdesc(t, static_cast<int>(i));
    std::strncpy(d->name, defs[i].name, 15);
    d->flags = defs[i].flags;
    if (defs[i].flags & OPT_CHAR) {
      // A character option holds the offset of its value area from the start of the table, not a
      // pointer. In the fixture DEFCOMPRESS gets 368 and LOCALE, the next character option in
      // sorted order, 376.
      std::memcpy(d->value, &place, 4);
      std::memcpy(d->limit, &defs[i].cap_or_max, 4);
      place += static_cast<uint32_t>(defs[i].cap_or_max);
    } else if (defs[i].flags & OPT_INTEGER) {
      // The maximum of an integer lies four bytes into `value`, not in `limit` as for the other
      // kinds.
      std::memcpy(d->value + 4, &defs[i].cap_or_max, 4);
    } else if (defs[i].flags & OPT_DOUBLE) {
      // Widened first, because the descriptor takes the eight bytes of a double. A maximum of 0
      // means that there is none, as SORTSIZE relies on.
      double m = defs[i].cap_or_max;
      std::memcpy(d->limit, &m, 8);
    }
  }
  return buf;
}

// GoogleTest builds a new fixture object for each test, so every test starts with a table in which
// no option has a value.
class HsOptTable : public testing::Test {
 protected:
  std::vector<char> buf = make_table({{"INDEX", OPT_YESNO, 0},
                                      {"BYINDEX", OPT_YESNO, 0},
                                      {"NOBYINDEX", OPT_YESNO, 0},
                                      {"FIBSIZE", OPT_INTEGER, 65536},
                                      {"SORTSIZE", OPT_DOUBLE, 0},
                                      {"MINPART", OPT_DOUBLE, 100},
                                      {"DEFCOMPRESS", OPT_CHAR, 8},
                                      {"LOCALE", OPT_CHAR, 32},
                                      {"SEGSIZE", OPT_INTEGER | OPT_OBSOLETE, 0}});
  // Points into `buf`, so `buf` must be declared first and must not be resized afterwards.
  hs_opttab_t *t = reinterpret_cast<hs_opttab_t *>(buf.data());

  int32_t geti(const char *name, int *rc = nullptr) {
    // -99 is no value a test stores, so a failed read that leaves `v` alone stands out.
    int32_t v = -99, len = 0;
    int r = hsoptget(t, name, &v, &len);
    if (rc) *rc = r;
    return v;
  }
  std::string gets(const char *name) {
    // Larger than the largest capacity, 32. The string is built from the returned length and needs
    // no terminator.
    char out[64];
    int32_t len = -1;
    if (hsoptget(t, name, out, &len) != 0) return "<none>";
    return std::string(out, static_cast<size_t>(len));
  }
};

TEST_F(HsOptTable, NoFormInvertsOnlyWhenTheFullNameIsUnknown) {
  int32_t one = 1, zero = 0;
  ASSERT_EQ(hsoptput(t, "INDEX", &one, 4), 0);
  EXPECT_EQ(hsoptyes(t, "INDEX"), 1);
  EXPECT_EQ(hsoptyes(t, "NOINDEX"), 0);
  EXPECT_EQ(hsoptyes(t, "noINDEX"), 0);   // the prefix is "NO" or "no"
  EXPECT_EQ(hsoptyes(t, "NoINDEX"), -1);  // and no other spelling
  EXPECT_EQ(hsoptyes(t, "noindex"), -1);  // names match exactly: "index" is not "INDEX"
  // "NOBYINDEX" exists itself, so it is found without inversion.
  ASSERT_EQ(hsoptput(t, "BYINDEX", &one, 4), 0);
  ASSERT_EQ(hsoptput(t, "NOBYINDEX", &one, 4), 0);
  EXPECT_EQ(hsoptyes(t, "NOBYINDEX"), 1);
  EXPECT_EQ(hsoptyes(t, "BYINDEX"), 1);
  // Setting through the NO form stores the inverted value; reading through it inverts again.
  ASSERT_EQ(hsoptput(t, "NOINDEX", &one, 4), 0);
  // Writing 1 through NOINDEX stores 0 in INDEX; reading through NOINDEX turns that 0 back into 1.
  EXPECT_EQ(geti("INDEX"), 0);
  EXPECT_EQ(geti("NOINDEX"), 1);
  ASSERT_EQ(hsoptput(t, "NOINDEX", &zero, 4), 0);
  EXPECT_EQ(hsoptyes(t, "INDEX"), 1);
  // The NO form of another kind is unknown.
  int32_t five = 5;
  // Only yes/no options have a NO form, so the prefix is not stripped to reach FIBSIZE and nothing
  // is stored.
  EXPECT_EQ(hsoptput(t, "NOFIBSIZE", &five, 4), -1);
  EXPECT_EQ(hsoptyes(t, "FIBSIZE"), -1);
}

TEST_F(HsOptTable, ResultsOfPutAndGet) {
  int32_t v = 0;
  int32_t len = 0;
  EXPECT_EQ(hsoptget(nullptr, "FIBSIZE", &v, &len), -24);
  EXPECT_EQ(hsoptput(nullptr, "FIBSIZE", &v, 4), -24);
  EXPECT_EQ(hsoptyes(nullptr, "INDEX"), -24);
  EXPECT_EQ(hsoptget(t, "NOSUCH", &v, &len), -1);
  // -2 means that the option is known but has no value yet, unlike -1 for an unknown name.
  EXPECT_EQ(hsoptget(t, "FIBSIZE", &v, &len), -2);
  EXPECT_EQ(hsoptyes(t, "INDEX"), -2);

  struct {
    const char *name;
    int32_t value;
    int rc;
  } ints[] = {{"FIBSIZE", 65536, 0}, {"FIBSIZE", 65537, -3}, {"FIBSIZE", -1, -3}, {"INDEX", 2, -3}, {"INDEX", -1, -3}};
  for (const auto &c : ints) EXPECT_EQ(hsoptput(t, c.name, &c.value, 4), c.rc) << c.name << "=" << c.value;
  // The maximum itself is allowed, and the refused values after it did not replace it.
  EXPECT_EQ(geti("FIBSIZE"), 65536);
  EXPECT_EQ(t->count, 9);

  // The value's length must fit the option.
  int64_t wide = 5;
  // Too long and too short are different errors: eight bytes for an integer give -11, two give -3.
  EXPECT_EQ(hsoptput(t, "FIBSIZE", &wide, 8), -11);
  EXPECT_EQ(hsoptput(t, "FIBSIZE", &wide, 2), -3);
  EXPECT_EQ(geti("FIBSIZE"), 65536);

  double d = 1e300;
  EXPECT_EQ(hsoptput(t, "SORTSIZE", &d, 8), 0);  // no maximum
  d = 101;
  EXPECT_EQ(hsoptput(t, "MINPART", &d, 8), -3);
  d = -1;
  EXPECT_EQ(hsoptput(t, "SORTSIZE", &d, 8), -3);
  // A NaN is neither below 0 nor above a maximum, so range comparisons alone would let it through.
  d = std::nan("");
  EXPECT_EQ(hsoptput(t, "SORTSIZE", &d, 8), -3);
  EXPECT_EQ(hsoptput(t, "SORTSIZE", &d, 4), -3);
  double out = 0;
  ASSERT_EQ(hsoptget(t, "SORTSIZE", &out, &len), 0);
  EXPECT_EQ(out, 1e300);

  // Values set here carry the set-by-server mark.
  int idx, no;
  ASSERT_EQ(hsoptfind(t, "FIBSIZE", &idx, &no), 0);
  EXPECT_EQ(hsoptdesc(t, idx)->flags & (OPT_BYPARM | OPT_BYSERVER), OPT_BYSERVER);
  // `idx` serves here merely as a valid integer to store: it is FIBSIZE's position, 2. The new
  // mark replaces the earlier one, so the two are never set together here.
  EXPECT_EQ(hsoptstore(t, "FIBSIZE", &idx, 4, OPT_BYPARM), 0);
  EXPECT_EQ(hsoptdesc(t, idx)->flags & (OPT_BYPARM | OPT_BYSERVER), OPT_BYPARM);
}

TEST_F(HsOptTable, CharacterValuesStayWithinTheirCapacity) {
  ASSERT_EQ(hsoptput(t, "DEFCOMPRESS", "ABCDEFGH", 8), 0);
  EXPECT_EQ(gets("DEFCOMPRESS"), "ABCDEFGH");
  // A value over the capacity is refused as a whole, not cut to eight characters, and the old
  // value stays.
  EXPECT_EQ(hsoptput(t, "DEFCOMPRESS", "123456789", 9), -11);
  EXPECT_EQ(hsoptput(t, "DEFCOMPRESS", "x", -1), -11);
  EXPECT_EQ(gets("DEFCOMPRESS"), "ABCDEFGH");
  // The neighbouring value area is untouched.
  ASSERT_EQ(hsoptput(t, "LOCALE", "", 0), 0);
  // An empty string is a value of length 0, not the same as having no value, which would give -2.
  EXPECT_EQ(gets("LOCALE"), "");
  ASSERT_EQ(hsoptput(t, "DEFCOMPRESS", "RDC", 3), 0);
  // The shorter value brings its own length, so the tail of "ABCDEFGH" does not show.
  EXPECT_EQ(gets("DEFCOMPRESS"), "RDC");
}

TEST_F(HsOptTable, ObsoleteOptionOnlyWarns) {
  int32_t v = 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(hsoptput(t, "SEGSIZE", &v, 4), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // Searched for rather than compared whole, because other text may come before the message.
  EXPECT_NE(out.find("- WARNING Option SEGSIZE is OBSOLETE and will be ignored\n"), std::string::npos) << out;
  int32_t len;
  // The put reported success, yet nothing was stored.
  EXPECT_EQ(hsoptget(t, "SEGSIZE", &v, &len), -2);
}

TEST_F(HsOptTable, ProcessTable) {
  // The process-wide pointer is put back before the fixture's buffer goes away; otherwise it would
  // dangle in later tests.
  hs_opttab_t *old = hsopttab();
  hsoptset(t);
  EXPECT_EQ(hsopttab(), t);
  hsoptset(old);
}

// A reader never sees a character value half rewritten: the writer switches between two values of different
// lengths and fill characters while readers check every value they get.
TEST_F(HsOptTable, ReadsAreNeverTorn) {
  // Set before the readers start, because they count a read that finds no value as torn.
  ASSERT_EQ(hsoptput(t, "LOCALE", "aaaa", 4), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // Exactly the capacity of LOCALE, so the longest value fills it without a terminator.
      char out[32];
      int32_t len;
      while (!stop.load()) {
        if (hsoptget(t, "LOCALE", out, &len) != 0) {
          ++torn;
          continue;
        }
        ++reads;
        std::string v(out, static_cast<size_t>(len));
        // Only the two complete values are right. Four "B", or 32 bytes that begin with "aaaa",
        // would mean that length and characters came from different writes.
        if (v != "aaaa" && v != std::string(32, 'B')) ++torn;
      }
    });
  }
  std::string big(32, 'B');
  // Even rounds write 32 "B", odd rounds "aaaa", so each write changes both the length and the
  // fill.
  for (int i = 0; i < 20000; ++i) {
    if (i & 1)
      hsoptput(t, "LOCALE", "aaaa", 4);
    else
      hsoptput(t, "LOCALE", big.data(), 32);
  }
  while (reads.load() < 1000) std::this_thread::yield();
  // Stopping only after 1000 successful reads keeps the test from passing without reads when the
  // writer finishes before the readers get going.
  stop = true;
  for (auto &th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(HsNumParse, Cases) {
  // A suffix multiplies by a power of 1024, and a product of exactly 2^31 (2G, 2048M, 2097152K)
  // becomes 2147483647. The plain number 2147483648 gets no such allowance and gives -8, as do
  // larger products. A minus sign is accepted but dropped, so "-5" gives 5. Leading zeros after
  // "0x" do not count towards overflow.
  struct {
    const char *text;
    int rc;
    int32_t value;
  } cases[] = {
      {"0", 0, 0},          {"1K", 0, 1024},          {"10k", 0, 10240},          {"64K", 0, 65536},
      {"-5", 0, 5},         {"+7", 0, 7},             {"0x1F", 0, 31},            {"0X7fffffff", 0, 2147483647},
      {"2G", 0, 2147483647}, {"2g", 0, 2147483647},   {"1G", 0, 1073741824},      {"2048M", 0, 2147483647},
      {"2047m", 0, 2146435072}, {"2097152K", 0, 2147483647}, {"2147483647", 0, 2147483647},
      {"3G", -8, 0},        {"2049M", -8, 0},         {"2097153K", -8, 0},        {"2147483648", -8, 0},
      {"123456789012", -8, 0}, {"0x80000000", -8, 0}, {"12X", -6, 0},             {"K", -6, 0},
      {"", -6, 0},          {"-", -6, 0},             {"1K2", -6, 0},             {"1KK", -6, 0},
      {"1.5", -6, 0},       {"0x", -6, 0},            {"0x1G", -6, 0},            {"0x-1", -6, 0},
      // After "0x" only hexadecimal digits: no second prefix, no white space, no sign.
      {"0x0x1F", -6, 0},    {"0X0x7f", -6, 0},        {"0x\t1F", -6, 0},          {"0x\n1F", -6, 0},
      {"0x +1", -6, 0},     {"0x+1", -6, 0},          {"0x1F ", -6, 0},           {"0x000000001F", 0, 31},
  };
  for (const auto &c : cases) {
    int32_t v = -1;
    EXPECT_EQ(hsnumparse(c.text, &v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  int32_t v;
  EXPECT_EQ(hsnumparse(nullptr, &v), -6);
}

TEST(HsText, CopyIntoFieldsAndStrings) {
  char field[8];
  // The fill shows which bytes the copy leaves alone: the fifth must still be "x".
  std::memset(field, 'x', sizeof field);
  // Length -1 takes the source up to its terminator. A positive size means a fixed field, padded
  // with blanks and not terminated; the result counts the copied characters, 2, without the
  // padding.
  EXPECT_EQ(hsstrncpy("AB", -1, field, 4), 2);
  EXPECT_EQ(std::string(field, 5), "AB  x");
  EXPECT_EQ(hsstrncpy("ABCDEF", 6, field, 4), 4);
  EXPECT_EQ(std::string(field, 5), "ABCDx");
  char str[8];
  EXPECT_EQ(hsstrncpy("ABCDEFGHIJ", -1, str, -5), 4);  // capacity 4 and the terminator
  EXPECT_STREQ(str, "ABCD");
  // The given length 1 ends the copy before the source's own terminator does.
  EXPECT_EQ(hsstrncpy("AB", 1, str, -8), 1);
  EXPECT_STREQ(str, "A");
  // Overlapping copies in both directions.
  char buf[16] = "0123456789";
  hsstrncpy(buf + 2, 6, buf, 6);
  EXPECT_EQ(std::string(buf, 10), "2345676789");
  char buf2[16] = "0123456789";
  // Moving upward, a plain byte-by-byte copy from the front would read bytes it had already
  // overwritten and give "0101010189".
  hsstrncpy(buf2, 6, buf2 + 2, 6);
  EXPECT_EQ(std::string(buf2, 10), "0101234589");
}

TEST(HsText, CompareAndScan) {
  EXPECT_EQ(hsallchr(' ', "    ", 4), 1);
  EXPECT_EQ(hsallchr(' ', "  x ", 4), 0);
  // With length 0 there is no character that differs, so the answer is yes.
  EXPECT_EQ(hsallchr(' ', "x", 0), 1);
  struct {
    const char *a, *b;
    int r;
  } cases[] = {{"abc", "ABC", 0}, {"abd", "ABC", 1}, {"abc", "ABD", -1}, {"ab", "abc", -1},
               {"abc", "ab", 1},  {"", "", 0},       {"a_", "A`", -1}};
  // The results are exactly -1, 0 or 1. The last pair holds "_" (0x5F) and "`" (0x60), which are
  // not letters: clearing the case bit blindly would turn 0x60 into 0x40 and reverse the order.
  for (const auto &c : cases) EXPECT_EQ(hsstricmp(c.a, c.b), c.r) << c.a << " " << c.b;
  EXPECT_EQ(hsstrnicmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(hsstrnicmp("abcX", "ABCy", 4), -1);
  // The number is the name's length: `b` stands for "WOR" though its text goes on. It therefore
  // equals "Wor" without regard to case, while `c` with length 4 does not.
  hs_namedesc_t a{"Work", 3}, b{"WORK", 3}, c{"WORK", 4};
  EXPECT_EQ(hsnameeq(&a, &b), 1);
  EXPECT_EQ(hsnameeq(&a, &c), 0);
}

}  // namespace
