// The statements of a table's re-creation built from a crafted full section: the exact CREATE TABLE and
// create index texts, labels quoted so that no quote in them ends the literal, informat and format clauses,
// and names that are not plain names refused before they reach a statement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rs.h"

namespace {

void setname(char *dst, int16_t *len, const std::string &n, size_t width = 32) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, n.data(), n.size());
  *len = static_cast<int16_t>(n.size());
}

bk_coldesc_t col(const std::string &name, int32_t type, int32_t length) {
  bk_coldesc_t c{};
  setname(c.name, &c.namelen, name);
  std::memset(c.label, ' ', sizeof c.label);
  std::memset(c.fmt, ' ', sizeof c.fmt);
  std::memset(c.infmt, ' ', sizeof c.infmt);
  c.type = type;
  c.length = length;
  return c;
}

// A section of table T with columns A (numeric) and B (char 4) and the three hidden ones.
bk_section_t section() {
  bk_section_t s;
  setname(s.ent.name, &s.ent.namelen, "T");
  s.ent.full = 1;
  s.cols = {col("A", 1, 8), col("B", 2, 4), col("_BK0001_", 1, 8), col("_BK0003_", 1, 8), col("_BK0002_", 2, 1)};
  s.ent.bk1 = 2;
  s.ent.bk3 = 3;
  s.ent.bk2 = 4;
  const int32_t blk = 65536;
  std::memcpy(s.attr.header + 52, &blk, 4);
  return s;
}

void setlabel(bk_section_t *s, const std::string &l) {
  const int16_t n = static_cast<int16_t>(l.size());
  std::memcpy(s->attr.header + 236, &n, 2);
  std::memcpy(s->attr.header + 238, l.data(), l.size());
}

TEST(RsCreate, StatementsAsTheServerReadsThem) {
  bk_section_t s = section();
  std::string out, what;
  ASSERT_EQ(rscrstmt(s, &out, &what), 0);
  EXPECT_EQ(out, "CREATE TABLE \\T [IOBLOCKSIZE=65536 ](\\A numeric(8), \\B char(4))");

  // Partition size in MiB rounded up, the codec, a label with a single quote, the minimum/maximum list; a
  // column label with both quote kinds, an informat without a width, a format with one.
  const int64_t part = 3 * 1048576 + 1;
  std::memcpy(s.attr.header + 24, &part, 8);
  std::memcpy(s.attr.header + 80, "RLE     ", 8);
  const uint32_t flags = 0x8001;
  std::memcpy(s.attr.header + 188, &flags, 4);
  setlabel(&s, "it's");
  s.cols[0].flags = 0x1000;
  const std::string l = "a 'b' \"c\"";
  std::memcpy(s.cols[0].label, l.data(), l.size());
  s.cols[0].labellen = static_cast<int16_t>(l.size());
  std::memcpy(s.cols[0].infmt, "BEST", 4);
  s.cols[0].infmtlen = 4;
  std::memcpy(s.cols[1].fmt, "$CHAR", 5);
  s.cols[1].fmtlen = 5;
  s.cols[1].fmtw = 4;
  ASSERT_EQ(rscrstmt(s, &out, &what), 0);
  EXPECT_EQ(out,
            "CREATE TABLE \\T [IOBLOCKSIZE=65536 PARTSIZE=4 COMPRESS=RLE  label=\"it's\" minmaxvarlist=(A )](\\A "
            "numeric(8) label=\"a 'b' \"\"c\"\"\" informat=BEST., \\B char(4) format=$CHAR4.0)");
  // A table label with both kinds is left to the header copy: the table options cannot hold it.
  setlabel(&s, "x'y\"z");
  ASSERT_EQ(rscrstmt(s, &out, &what), 0);
  EXPECT_EQ(out.find("label=\"x"), std::string::npos) << out;
  EXPECT_EQ(out.find("label='x"), std::string::npos) << out;

  s.indexes.resize(1);
  setname(s.indexes[0].desc.name, &s.indexes[0].desc.namelen, "IX");
  s.indexes[0].desc.flags = 0x43;
  s.indexes[0].keys.resize(2);
  setname(s.indexes[0].keys[0].name, &s.indexes[0].keys[0].len, "A");
  setname(s.indexes[0].keys[1].name, &s.indexes[0].keys[1].len, "B");
  const int32_t seg = 8192;
  std::memcpy(s.attr.header + 16, &seg, 4);
  ASSERT_EQ(rsixstmt(s, 0, &out, &what), 0);
  EXPECT_EQ(out, "create unique index \\IX on \\T [NOMISS=YES segsize=8192 ](\\A \\B )");
}

TEST(RsCreate, NamesThatAreNotPlainNamesAreRefused) {
  struct Case {
    const char *name;
    bool ok;
  } cases[] = {{"T", true},        {"_T1", true},      {"a_b9", true},        {"1T", false},
               {"T X", false},     {"T;DROP", false},  {"T'", false},         {"T\"", false},
               {"T)", false},      {"T]", false},      {"\\T", false},        {"", false},
               {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    EXPECT_EQ(rsplainname(n.data(), static_cast<int>(n.size())), c.ok);
    // As a table name, a column name, a key name: the statement is refused and names the culprit.
    for (int where = 0; where < 3; ++where) {
      bk_section_t s = section();
      s.indexes.resize(1);
      setname(s.indexes[0].desc.name, &s.indexes[0].desc.namelen, "IX");
      s.indexes[0].keys.resize(1);
      setname(s.indexes[0].keys[0].name, &s.indexes[0].keys[0].len, "A");
      if (where == 0) setname(s.ent.name, &s.ent.namelen, n);
      if (where == 1) setname(s.cols[1].name, &s.cols[1].namelen, n);
      if (where == 2) setname(s.indexes[0].keys[0].name, &s.indexes[0].keys[0].len, n);
      std::string out, what;
      const hs_rc_t a = rscrstmt(s, &out, &what), b = rsixstmt(s, 0, &out, &what);
      const bool ok = where == 2 ? b == 0 : a == 0;
      EXPECT_EQ(ok, c.ok) << where << " " << out;
      if (!c.ok) {
        EXPECT_EQ(what, n);
      }
    }
  }
  EXPECT_TRUE(rsfmtname("$CHAR", 5));
  EXPECT_FALSE(rsfmtname("$", 1));
  EXPECT_FALSE(rsfmtname("BEST.", 5));
}

}  // namespace
