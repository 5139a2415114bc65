// Key-value sets: refusals, keys filled from outer rows and fixed values with conversions, and the numeric
// key form that sorts as the numbers do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "hsutil.h"
#include "xkeyset.h"
#include "xmkpool.h"

namespace {

class XKeySet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_NE(xmkinit(), nullptr);
  }
  void SetUp() override {
    // Key: NAME char(6) at 0, AMOUNT numeric(4) at 6, CODE numeric(8) at 10.
    col(name, 2, 6);
    col(amount, 1, 4);
    col(code, 1, 8);
    cols[0] = {&name, 0};
    cols[1] = {&amount, 6};
    cols[2] = {&code, 10};
    def = {3, cols};
  }
  void TearDown() override { xkeyfree(set); }
  static void col(xv_var_t &c, int type, int32_t len) {
    ASSERT_EQ(xvclear(&c), 0);
    c.flag[0] = static_cast<unsigned char>(type);
    c.length = len;
  }

  xv_var_t name{}, amount{}, code{};
  xkeycol_t cols[3];
  xkeydef_t def{};
  xkeyset_t *set = nullptr;
};

TEST_F(XKeySet, Refusals) {
  ASSERT_EQ(xkeyinit(this, &def, &set), 0);
  EXPECT_EQ(std::string(set->tag, 4), "YVKS");
  EXPECT_EQ(set->owner, this);
  const double v = 1;
  struct Case {
    int32_t k;
    int64_t off;
    const void *data;
    int32_t len;
    hs_rc_t want;
  };
  const Case cases[] = {
      {0, 0, nullptr, 0, XK_RC_FULL},      // no key column 0
      {4, 0, nullptr, 0, XK_RC_FULL},      // past the key
      {-1, 0, nullptr, 0, XK_RC_FULL},
      {2, 8, &v, 0, XK_RC_BOTH},           // offset and pointer
      {2, 0, nullptr, 9, XV_RC_BADARG},    // a number longer than a double
      {1, 0, nullptr, -3, XV_RC_BADARG},
  };
  for (const Case &c : cases) EXPECT_EQ(xkeyadd(set, c.k, c.off, c.data, c.len), c.want) << c.k << " " << c.len;
  EXPECT_EQ(set->count, 0);  // nothing added by a refusal
  std::vector<unsigned char> key(18);
  EXPECT_EQ(xkeyfill(set, nullptr, key.data()), XK_RC_OPEN);  // not closed yet
  ASSERT_EQ(xkeyadd(set, 1, 0, nullptr, 0), 0);
  ASSERT_EQ(xkeyadd(set, 2, 8, nullptr, 0), 0);
  ASSERT_EQ(xkeyadd(set, 3, 16, nullptr, 0), 0);
  EXPECT_EQ(xkeyadd(set, 1, 0, nullptr, 0), XK_RC_FULL);  // full
  ASSERT_EQ(xkeyend(set), 0);
  EXPECT_EQ(xkeyadd(set, 1, 0, nullptr, 0), XK_RC_CLOSED);
  EXPECT_EQ(set->count, 3);
}

// Outer rows: NAME char(3) at 0, AMOUNT double at 8, CODE double at 16. The 3-byte name is blank padded,
// the 8-byte amount narrowed to the key's 4 bytes through a double, CODE copied; numbers in key form.
TEST_F(XKeySet, FillConvertsAndOrdersNumbers) {
  ASSERT_EQ(xkeyinit(nullptr, &def, &set), 0);
  ASSERT_EQ(xkeyadd(set, 1, 0, nullptr, 3), 0);
  ASSERT_EQ(xkeyadd(set, 2, 8, nullptr, 0), 0);
  ASSERT_EQ(xkeyadd(set, 3, 16, nullptr, 0), 0);
  EXPECT_EQ(set->ent[0].kind, XK_KIND_CHAR | XK_KIND_CONVERT);
  EXPECT_EQ(set->ent[1].kind, XK_KIND_NUM | XK_KIND_CONVERT);
  EXPECT_EQ(set->ent[2].kind, XK_KIND_NUM);
  ASSERT_EQ(xkeyend(set), 0);
  const double amounts[] = {-1e6, -2.5, -0.0, 0, 1, 3.25, 1e9};
  std::vector<std::string> keys;
  for (double a : amounts) {
    unsigned char row[24] = {};
    std::memcpy(row, "Bob", 3);
    std::memcpy(row + 8, &a, 8);
    const double c = 7;
    std::memcpy(row + 16, &c, 8);
    unsigned char key[18];
    std::memset(key, 0xEE, sizeof key);
    ASSERT_EQ(xkeyfill(set, row, key), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key), 6), "Bob   ");
    // The key part turns back into the number's high-order bytes.
    unsigned char part[4];
    std::memcpy(part, key + 6, 4);
    ASSERT_EQ(hsdkeyinv(part, 4), 0);
    double back = 0;
    ASSERT_EQ(hsnumexp(part, 4, &back), 0);
    EXPECT_NEAR(back, a, std::max(1e-3, std::abs(a) * 1e-6)) << a;
    keys.emplace_back(reinterpret_cast<char *>(key) + 6, 12);
  }
  // Unsigned byte order of the keys is the order of the amounts (-0 and 0 the same key).
  for (size_t i = 1; i < keys.size(); ++i) {
    if (amounts[i - 1] == amounts[i]) EXPECT_EQ(keys[i - 1], keys[i]);
    else EXPECT_LT(std::memcmp(keys[i - 1].data(), keys[i].data(), 12), 0) << amounts[i];
  }
}

// A fixed value by pointer beside row values; xvstore stores one value the same way.
TEST_F(XKeySet, FixedValuesAndStore) {
  ASSERT_EQ(xkeyinit(nullptr, &def, &set), 0);
  const char who[] = "Alexandra";  // longer than the column: cut
  ASSERT_EQ(xkeyadd(set, 1, 0, who, 9), 0);
  ASSERT_EQ(xkeyadd(set, 3, 0, nullptr, 0), 0);  // offset 0 of the outer row
  ASSERT_EQ(xkeyend(set), 0);
  unsigned char key[18] = {}, want[18] = {};
  const double c = 42;
  ASSERT_EQ(xkeyfill(set, &c, key), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(key), 6), "Alexan");
  ASSERT_EQ(xvstore(&def, 1, "Alexandra", 9, want), 0);
  ASSERT_EQ(xvstore(&def, 3, &c, 0, want), 0);
  EXPECT_EQ(std::memcmp(key, want, 18), 0);
  // A 4-byte number into the 8-byte key column widens with zeros below.
  unsigned char four[4];
  ASSERT_EQ(hsnumtrunc(2.0, four, 4), 0);
  ASSERT_EQ(xvstore(&def, 3, four, 4, want), 0);
  ASSERT_EQ(hsdkeyinv(want + 10, 8), 0);
  double got;
  std::memcpy(&got, want + 10, 8);
  EXPECT_EQ(got, 2.0);
  EXPECT_EQ(xvstore(&def, 4, &c, 0, want), XK_RC_FULL);
}

}  // namespace
