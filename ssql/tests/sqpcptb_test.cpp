// The option text COPY TABLE gives its target: the partition size in whole megabytes rounded up, the
// encoding, a compression name only when it begins printable, the label in the quotes it does not hold (a long
// label and long own options kept whole), a blank type left out, the statement's own options last.
#include <gtest/gtest.h>

#include <string>

#include "sqpcptb.h"

namespace {

TEST(CopyOptions, PartitionSizeInWholeMegabytes) {
  const struct {
    int64_t bytes;
    const char *want;
  } cases[] = {{0, "PARTSIZE=0 ENCODING=20"},
               {1, "PARTSIZE=1 ENCODING=20"},
               {1048576, "PARTSIZE=1 ENCODING=20"},
               {1048577, "PARTSIZE=2 ENCODING=20"},
               {int64_t{3} << 30, "PARTSIZE=3072 ENCODING=20"}};
  for (const auto &c : cases) {
    sqp_copyattr_t a;
    a.partbytes = c.bytes;
    a.encoding = 20;
    EXPECT_EQ(sqpcopyopts(a), c.want) << c.bytes;
  }
}

TEST(CopyOptions, LabelTypeCompressionAndOwnOptions) {
  sqp_copyattr_t a;
  a.encoding = 29;
  a.label = "it's 'quoted'";
  a.labellen = 13;
  a.type = "        ";
  a.compress = "\x01       ";
  EXPECT_EQ(sqpcopyopts(a), "PARTSIZE=0 ENCODING=29 LABEL=\"it's 'quoted'\"");
  a.label = "say \"hi\"";
  a.labellen = 8;
  EXPECT_EQ(sqpcopyopts(a), "PARTSIZE=0 ENCODING=29 LABEL='say \"hi\"'");
  // Both quotes: the single ones doubled (a value the option reader refuses whole, never cut).
  a.label = "it's \"x\"";
  a.labellen = 8;
  EXPECT_EQ(sqpcopyopts(a), "PARTSIZE=0 ENCODING=29 LABEL='it''s \"x\"'");
  a.label = "";
  a.labellen = 0;
  a.type = "AUDIT   ";
  a.compress = "CHAR    ";
  const std::string own = "BUFNO=3";
  a.own = own.c_str();
  a.ownlen = static_cast<int32_t>(own.size());
  EXPECT_EQ(sqpcopyopts(a), "PARTSIZE=0 ENCODING=29 COMPRESS=CHAR TYPE='AUDIT' BUFNO=3");
  // A label of 256 quotes and 2000 bytes of own options: nothing is cut.
  const std::string label(256, '\'');
  const std::string more(2000, 'x');
  a.label = label.c_str();
  a.labellen = 256;
  a.own = more.c_str();
  a.ownlen = 2000;
  const std::string t = sqpcopyopts(a);
  EXPECT_NE(t.find("LABEL=\"" + std::string(256, '\'') + "\""), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 2000), more);
}

}  // namespace
