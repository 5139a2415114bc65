// Component and partition file names, name checks, and the path utilities.
#include <gtest/gtest.h>

#include <string>

#include "daio.h"

// Table test: each row gives a component type with its names, and the index name follows its
// type's prefix with no separator, so type 2 with CustId gives sales.idxcustid while type 4 adds
// no prefix at all. Types 7 and -1 lie outside the known range and must be refused.
TEST(DaCompName, NamesByComponentType) {
  struct Case {
    int type;
    const char *member, *index;
    const char *want;  // nullptr: -1
  } cases[] = {
      {0, "Sales", nullptr, "sales.mdf"},   {1, "Sales", nullptr, "sales.dpf"},   {2, "Sales", "CustId", "sales.idxcustid"},
      {3, "Sales", "CustId", "sales.auxcustid"}, {4, "Sales", "CustId", "sales.custid"}, {5, "Sales", "K", "sales.hbxk"},
      {6, "Sales", nullptr, "sales.cdf"},   {7, "Sales", nullptr, nullptr},        {-1, "Sales", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    std::string out;
    // The result is the length of the built name, or -1 when no name can be made.
    int n = dacompnm(c.type, c.member, static_cast<int>(strlen(c.member)), c.index,
                     c.index ? static_cast<int>(strlen(c.index)) : 0, &out);
    if (c.want == nullptr) {
      EXPECT_EQ(n, -1) << c.type;
    } else {
      EXPECT_EQ(n, static_cast<int>(strlen(c.want))) << c.type;
      EXPECT_EQ(out, c.want) << c.type;
    }
  }
}

TEST(DaCompName, NamesThatWouldBreakTheFileNameAreRefused) {
  // The explicit length 3 keeps the embedded NUL; without it the string would end at "a", a valid
  // name. The 33 characters are one over the longest accepted name.
  const std::string bad[] = {"", "a/b", "..", "a.b", std::string("a\0b", 3), "a\\b", "tab\there", std::string(33, 'x')};
  for (const std::string &b : bad) {
    EXPECT_EQ(dachkname(b.data(), static_cast<int>(b.size())), HS_RC_INVALID) << b;
    std::string out;
    EXPECT_EQ(dacompnm(1, b.data(), static_cast<int>(b.size()), nullptr, 0, &out), -1) << b;
    // The member is valid here, so only the index name can cause the refusal.
    EXPECT_EQ(dacompnm(2, "ok", 2, b.data(), static_cast<int>(b.size()), &out), -1) << b;
  }
  EXPECT_EQ(dachkname("Sales_2024", 10), 0);
  EXPECT_EQ(dachkname(std::string(32, 'x').c_str(), 32), 0);
}

TEST(DaPartName, PartitionNamesAndTheirSplit) {
  std::string n;
  // With DAF_OWNBLOCK and path number 0, the tag and the partition number 7 are both written as 0;
  // path number 2 below brings them back.
  EXPECT_EQ(dafdname(&n, DAF_OWNBLOCK, "sales.mdf", 7, "_data_lib", 0), 21);
  EXPECT_EQ(n, "sales.mdf.0.0.0.vorn9");
  dafdname(&n, DAF_OWNBLOCK, "sales.mdf", 7, "_data_lib", 2);
  EXPECT_EQ(n, "sales.mdf._data_lib.2.7.vorn9");
  dafdname(&n, 0, "sales.dpf", 3, "_data_lib", 0);
  EXPECT_EQ(n, "sales.dpf._data_lib.0.3.vorn9");
  dafdname(&n, DAF_OLDFMT, "sales.dpf", 3, "t", 1);
  EXPECT_EQ(n, "sales.dpf.t.1.3.vorn");

  // The pieces are read back as separate C strings, so the name is passed in a writable array.
  char name[] = "sales.mdf.0.0.0.vorn9";
  char *parts[6];
  ASSERT_EQ(dasplitfn(name, parts, true), 6);
  const char *want[] = {"sales", "mdf", "0", "0", "0", "vorn9"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(parts[i], want[i]);

  // A tag with dots in it (from a directory such as /data/v1.2/) still splits into six parts.
  char dotted[] = "sales.dpf._data_v1.2.4.9.vorn9";
  ASSERT_EQ(dasplitfn(dotted, parts, true), 6);
  EXPECT_STREQ(parts[2], "_data_v1.2");
  EXPECT_STREQ(parts[3], "4");
  EXPECT_STREQ(parts[4], "9");

  char old[] = "sales.dpf.t.1.3.vorn";
  EXPECT_EQ(dasplitfn(old, parts, true), -1);
  // A fresh copy, so the lenient call does not depend on what the strict one did to its buffer.
  char old2[] = "sales.dpf.t.1.3.vorn";
  EXPECT_EQ(dasplitfn(old2, parts, false), 6);
  // The last name has six pieces, but its tag is empty.
  for (const char *bad : {"sales", "sales.mdf", "sales.mdf.x.y", "a.b..1.2.vorn9"}) {
    std::string copy = bad;
    EXPECT_EQ(dasplitfn(copy.data(), parts, false), -1) << bad;
  }
}

TEST(DaPathUtil, TagDirFileFlatAndLcm) {
  EXPECT_EQ(dapathtag("/data/lib/"), "_data_lib");
  EXPECT_EQ(dapathtag("/"), "");
  const char *p = "/data/lib/sales.mdf.0.0.0.vorn9";
  int len = static_cast<int>(strlen(p));
  // The directory length counts the closing slash.
  EXPECT_EQ(dapathdir(p, len), 10);
  const char *file;
  EXPECT_EQ(dapathsplit(p, len, &file), len - 10);
  EXPECT_STREQ(file, "sales.mdf.0.0.0.vorn9");
  EXPECT_EQ(dapathdir("name", 4), 0);
  EXPECT_EQ(dapathsplit("name", 4, &file), 4);
  std::string flat;
  EXPECT_EQ(dapathflat("/a:b/c", 6, &flat), 6);
  EXPECT_EQ(flat, "_a_b_c");
  EXPECT_EQ(dalcm32(1), 32);
  // 12 is 4 * 3, so the least common multiple with 32 is 32 * 3 = 96.
  EXPECT_EQ(dalcm32(12), 96);
  EXPECT_EQ(dalcm32(64), 64);
  EXPECT_EQ(dalcm32(40), 160);
}
