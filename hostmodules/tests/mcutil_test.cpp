// The modules' small routines: the text utilities as tables of cases, the host object method call over
// chained tables, the locale table, and the macro-variable routines, the allocator wrappers and the password
// decoding against the test host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "mclocale.h"
#include "mcmacvar.h"
#include "mcnctx.h"
#include "mcpwdecode.h"
#include "mcutil.h"
#include "zorhost.h"

namespace {

TEST(McText, KeywordCompare) {
  struct Case {
    const char *a;
    int64_t alen;
    const char *b;
    int64_t blen;
    int64_t want;
  } cases[] = {
      {"ABC", 3, "ABC  ", 5, 0},  {"ABC", 3, "ABD", 3, -3},   {"AB", 2, "ABC", 3, -3},     {"ABD", 3, "ABC", 3, 3},
      {"abc", 3, "ABC", 3, 1},    {nullptr, 5, "   ", 3, 0},  {nullptr, 0, "A", 1, -1},    {"\xE9", 1, "e", 1, 1},
      {"YES", 3, "YESX", 4, -4},  {"A  B", 4, "A", 1, 4},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mckwcmp(c.a, c.alen, c.b, c.blen), c.want) << (c.a ? c.a : "(null)") << " / " << c.b;
  }
}

TEST(McText, SubstringAndByteSearch) {
  struct Pos {
    const char *data;
    int64_t dlen;
    const char *str;
    int64_t slen;
    int64_t want;
  } pos[] = {
      {"SYN,SEM", 7, "SEM", 3, 4}, {"SYN,SEM", 7, "SEM", -1, 4}, {"", 0, "SEM", 3, -1},  {"SYN,SEM", 7, "", 0, 0},
      {"SYN,SEM", 7, nullptr, 3, 0}, {"SYN,SEM", 7, "SEX", 3, -1}, {"SE", 2, "SEM", 3, -1}, {"SEMSEM", 6, "SEM", 3, 0},
      {"SYN,SEM", 6, "SEM", 3, -1},
  };
  for (const auto &c : pos) EXPECT_EQ(mcstrpos(c.data, c.dlen, c.str, c.slen), c.want) << c.data << " " << c.slen;
  EXPECT_EQ(mcmemidx("abcabc", 6, 'c'), 2);
  EXPECT_EQ(mcmemidx("abcabc", 2, 'c'), -1);
  EXPECT_EQ(mcmemidx(nullptr, 6, 'c'), -1);
  EXPECT_EQ(mcallbytes(' ', "    ", 4), 1);
  EXPECT_EQ(mcallbytes(' ', "   x", 4), 0);
  EXPECT_EQ(mcallbytes('x', nullptr, 0), 1);
}

TEST(McText, LengthsCopyAndReverse) {
  EXPECT_EQ(mcblen("AB  ", 4), 2);
  EXPECT_EQ(mcblen("    ", 4), 0);
  EXPECT_EQ(mcblen(nullptr, 4), 0);
  EXPECT_EQ(mcblen(" A", 2), 2);
  EXPECT_EQ(mcstrlen(nullptr), 0);
  EXPECT_EQ(mcstrlen("abc"), 3);

  char dst[8];
  mcpadcpy("ABCDEFGHIJ", 10, dst, 8);
  EXPECT_EQ(std::string(dst, 8), "ABCDEFGH");
  mcpadcpy("AB", 2, dst, 8);
  EXPECT_EQ(std::string(dst, 8), "AB      ");
  mcpadcpy("AB", 0, dst, 8);
  EXPECT_EQ(std::string(dst, 8), "        ");
  char over[9] = "12345678";
  mcpadcpy(over + 2, 4, over, 6);  // overlapping areas
  EXPECT_EQ(std::string(over, 8), "3456  78");

  struct Rev {
    const char *in;
    int64_t len;
    const char *want;
  } revs[] = {{"abcd", 4, "dcba"}, {"abcde", -1, "edcba"}, {"abcd", 2, "bacd"}, {"a", 1, "a"}, {"abc", 0, "abc"}};
  for (const auto &r : revs) {
    char b[8];
    std::strcpy(b, r.in);
    mcstrrev(b, r.len);
    EXPECT_STREQ(b, r.want) << r.in << " " << r.len;
  }
  mcstrrev(nullptr, -1);  // nothing to reverse
}

int32_t m_add(void *, void *context, void *data, void *a, void *b) {
  return *static_cast<int32_t *>(context) * 100 + *static_cast<int32_t *>(data) * 10 +
         (a != nullptr ? 1 : 0) + (b != nullptr ? 2 : 0);
}

TEST(McObject, MethodFoundAlongTheChainOfTables) {
  int32_t c1 = 1, c2 = 2, c3 = 3, d = 4;
  // Table two holds keys 5 and 9 in one bucket (mask 3: both in bucket 1); table one holds key 6.
  mcnmethod_t k9{9, m_add, &c3, &d, nullptr};
  mcnmethod_t k5{5, m_add, &c2, &d, &k9};
  mcnmethod_t *b2[4] = {nullptr, &k5, nullptr, nullptr};
  mcnmtab_t t2{nullptr, 3, b2};
  mcnmethod_t k6{6, m_add, &c1, &d, nullptr};
  mcnmethod_t *b1[2] = {&k6, nullptr};
  mcnmtab_t t1{&t2, 1, b1};
  mcnobject_t obj{&t1};
  int x;
  EXPECT_EQ(mcobjcall(&obj, nullptr, 6, &x, nullptr), 141);
  EXPECT_EQ(mcobjcall(&obj, nullptr, 5, nullptr, &x), 242);
  EXPECT_EQ(mcobjcall(&obj, nullptr, 9, &x, &x), 343);   // second in its bucket
  EXPECT_EQ(mcobjcall(&obj, &t2, 6, nullptr, nullptr), MC_RC_NOMETHOD);  // starts past table one
  EXPECT_EQ(mcobjcall(&obj, nullptr, 13, nullptr, nullptr), MC_RC_NOMETHOD);
  EXPECT_EQ(static_cast<uint32_t>(MC_RC_NOMETHOD), 0x80008001u);
}

struct McHost : ::testing::Test {
  zorhost::Host host;
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override { mcnctxset(nullptr, nullptr); }
  // Every scope the routines opened they closed.
  void balanced() {
    int open = 0;
    for (const auto &c : host.calls()) {
      if (c.vector == 31 && c.slot == 26) ++open;
      if (c.vector == 31 && c.slot == 27) --open;
    }
    EXPECT_EQ(open, 0);
  }
};

TEST_F(McHost, GetMacroVariableSetUnsetAndLong) {
  host.settings["VORNUSDS"] = "work.dups";
  host.settings["VORNLONG"] = std::string(256, 'a') + std::string(44, 'b');
  struct Case {
    const char *name;
    int32_t rc;
    int32_t len;
    std::string value;
  } cases[] = {
      {"VORNUSDS", 0, 9, "work.dups"},
      {"VORNNONE", 1, -7, ""},
      {"VORNLONG", 0, 256, std::string(256, 'a')},
  };
  for (const auto &c : cases) {
    char buf[256 + 8];
    std::memset(buf, 'Z', sizeof buf);
    int32_t len = -7;
    EXPECT_EQ(mcgetmacvar(c.name, buf, 256, &len), c.rc) << c.name;
    EXPECT_EQ(len, c.len) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), c.value) << c.name;
    }
    for (size_t i = 256; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'Z') << c.name;  // nothing beyond the capacity
  }
  balanced();
  // Without the symbol service or the host environment nothing can be read.
  host.ctx()->lookup = nullptr;
  char buf[8];
  int32_t len = 0;
  EXPECT_EQ(mcgetmacvar("VORNUSDS", buf, 8, &len), 1);
}

TEST_F(McHost, SetMacroVariableAtTheLengthLimit) {
  const std::string big(65535, 'v');
  EXPECT_EQ(mcsetmacvar("VORNLIST", big.data(), 65534), 0);
  EXPECT_EQ(host.settings["VORNLIST"], std::string(65534, 'v'));
  EXPECT_EQ(mcsetmacvar("VORNLIST", big.data(), 65535), 0);  // too long: set to no value
  EXPECT_EQ(host.settings["VORNLIST"], "");
  EXPECT_EQ(mcsetmacvar("VORNLIST", "A B", 3), 0);
  char buf[256];
  int32_t len = 0;
  ASSERT_EQ(mcgetmacvar("VORNLIST", buf, 256, &len), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "A B");
  balanced();
  // A symbol service that cannot set gives 1; no host environment 0x80000803.
  auto *svc = static_cast<mcnlookup_t *>(host.ctx()->lookup);
  auto set = svc->set;
  svc->set = nullptr;
  EXPECT_EQ(mcsetmacvar("VORNLIST", "x", 1), 1);
  svc->set = set;
  void *session = host.ctx()->session;
  host.ctx()->session = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(mcsetmacvar("VORNLIST", "x", 1)), 0x80000803u);
  host.ctx()->session = session;
}

TEST_F(McHost, AllocatorWrappers) {
  const int64_t before = host.liveblocks();
  auto *p = static_cast<unsigned char *>(mcalloc(host.ctx()->pool, 64, 6));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;  // flags 6: zero-filled
  EXPECT_EQ(host.liveblocks(), before + 1);
  EXPECT_EQ(mcfree(host.ctx()->pool, p), 0);
  EXPECT_EQ(host.liveblocks(), before);
  EXPECT_EQ(mcalloc(nullptr, 8, 0), nullptr);
  EXPECT_EQ(mcfree(host.ctx()->pool, nullptr), 0);
}

}  // namespace

namespace {

TEST(McLocale, TableEdges) {
  const char16_t *name = nullptr;
  int64_t len = 0;
  ASSERT_EQ(mclocale(0, &name, &len), 0);
  EXPECT_EQ(std::u16string(name, static_cast<size_t>(len)), u"af_ZA");
  EXPECT_EQ(mcloctab[0].lcid, 0x0436);
  EXPECT_STREQ(mcloctab[0].longname, "Afrikaans_SouthAfrica");
  EXPECT_EQ(mcloctab[0].longlen, 21);
  ASSERT_EQ(mclocale(135, &name, &len), 0);
  EXPECT_EQ(std::u16string(name, static_cast<size_t>(len)), u"zh_XX");
  for (int32_t bad : {136, -1, 1000}) {
    name = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(mclocale(bad, &name, &len)), 0x803FC2BCu) << bad;
    EXPECT_EQ(name, nullptr) << bad;
  }
  // Every row: its own index, the short name in both forms with its length, a long name that fits its field.
  for (int32_t i = 0; i < MC_LOCALES; ++i) {
    const mclocent_t &e = mcloctab[i];
    EXPECT_EQ(e.index, i);
    EXPECT_EQ(e.shortlen, 5) << i;
    EXPECT_EQ(e.wlen, 5) << i;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(static_cast<char>(e.wname[k]), e.shortname[k]) << i;
    EXPECT_EQ(e.longlen, static_cast<int32_t>(std::strlen(e.longname))) << i;
  }
}

struct McDecode : ::testing::Test {
  zorhost::Host host;
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override { mcnctxset(nullptr, nullptr); }
};

TEST_F(McDecode, DecodesInPlaceOnlyWhatFits) {
  struct Case {
    std::string in;
    int32_t capacity;
    std::string decoded;  // what the host's decoder gives (empty: its own rule, the rest reversed)
    int32_t rc;
    std::string out;  // the area's text afterwards
  } cases[] = {
      {"{ZORENC}terces", 32, "", 0, "secret"},
      {"{ZORENC}" + std::string(120, 'p') + "q", 256, "", 0, "q" + std::string(120, 'p')},
      {"{ZORENC}x", 20, std::string(20, 'w'), 0, std::string(20, 'w')},  // exactly the area
      // Longer than the area (it would overrun it) or than 128 characters: refused, the text unchanged.
      {"{ZORENC}x", 20, std::string(21, 'w'), static_cast<int32_t>(0x80172109), ""},
      {"{ZORENC}" + std::string(129, 'p'), 256, "", static_cast<int32_t>(0x80172109), ""},
      // Not an encoded text: the decoder's -1.
      {"plain", 32, "", static_cast<int32_t>(0x80172109), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    host.decresult = c.decoded;
    std::string area = c.in;
    area.resize(static_cast<size_t>(c.capacity), '\0');
    int32_t len = static_cast<int32_t>(c.in.size());
    const int64_t releases = host.decreleases;
    EXPECT_EQ(mcpwdecode(area.data(), &len, c.capacity), c.rc);
    EXPECT_EQ(host.decreleases, releases + 1);  // the decoder is released in every case
    if (c.rc == 0) {
      EXPECT_EQ(area.substr(0, static_cast<size_t>(len)), c.out);
      EXPECT_TRUE(std::all_of(area.begin() + len, area.begin() + c.capacity, [](char ch) { return ch == '\0'; }));
    } else {
      EXPECT_EQ(len, static_cast<int32_t>(c.in.size()));
      EXPECT_EQ(area.substr(0, c.in.size()), c.in);
    }
  }
  EXPECT_TRUE(host.decwiped);
  EXPECT_EQ(host.liveblocks(), 0);  // every result block was freed
}

TEST_F(McDecode, WithoutTheDecoderTheTextStays) {
  host.decoder = false;
  char area[32] = "{ZORENC}terces";
  int32_t len = 14;
  EXPECT_EQ(mcpwdecode(area, &len, 32), 0);
  EXPECT_EQ(len, 14);
  EXPECT_STREQ(area, "{ZORENC}terces");
  host.ctx()->extmgr = nullptr;
  EXPECT_EQ(mcpwdecode(area, &len, 32), 0);
  EXPECT_STREQ(area, "{ZORENC}terces");
}

}  // namespace
