// How kxqlperform classifies statements, the rewrite of the ODBC catalogue query as golden text, and the
// caller's row layout with and without alignment, over the objects libvorn.so is linked from.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "kxqlstmt.h"

namespace {

TEST(KxqlClassify, TheFirstWordDecides) {
  // The rows fix the order of the decisions. A single word is ONEWORD even if it is select, and
  // keywords count only as whole words, so selected and blockloads are plain EXECUTE. Leading
  // blanks and opening parentheses are passed over before the word is compared. toodbc is expected
  // only for a reset of sqlgrammar to odbc made outside ODBC mode.
  struct Case {
    std::string stmt;
    bool odbc;
    kxqlkind_t kind;
    bool toodbc;
  } cases[] = {
      {"", false, KXQL_K_BLANK, false},
      {"   \t\n ", false, KXQL_K_BLANK, false},
      {"commit", false, KXQL_K_ONEWORD, false},
      {"  commit", true, KXQL_K_ONEWORD, false},
      {"select", false, KXQL_K_ONEWORD, false},
      {"select * from t", false, KXQL_K_QUERY, false},
      {"  SeLeCt a from t", false, KXQL_K_QUERY, false},
      {"(select * from t)", false, KXQL_K_QUERY, false},
      {"((select * from t))", true, KXQL_K_QUERY, false},
      {"SELECT\n* from t", false, KXQL_K_QUERY, false},
      {"selected rows", false, KXQL_K_EXECUTE, false},
      {"selec * from t", false, KXQL_K_EXECUTE, false},
      {"blockload table t", false, KXQL_K_BLOCKLOAD, false},
      {"BLOCKLOAD table t", true, KXQL_K_BLOCKLOAD, false},
      {"blockloads table t", false, KXQL_K_EXECUTE, false},
      {"reset sqlgrammar = odbc;", false, KXQL_K_EXECUTE, true},
      {"RESET SQLGRAMMAR=ODBC", false, KXQL_K_EXECUTE, true},
      {"reset sqlgrammar = odbc;", true, KXQL_K_EXECUTE, false},  // already in ODBC mode
      {"reset sqlgrammar=vorn", false, KXQL_K_EXECUTE, false},
      {"reset sqlgrammar = odb", false, KXQL_K_EXECUTE, false},
      {"reset align", false, KXQL_K_EXECUTE, false},
      {"reset   'sqlgrammar' odbc", false, KXQL_K_EXECUTE, true},
      {"drop table t", false, KXQL_K_EXECUTE, false},
  };
  for (const auto &c : cases) {
    // Starts as the opposite of the expected value, so the row passes only if kxqlclassify writes
    // the result, for false as well as for true.
    bool toodbc = !c.toodbc;
    EXPECT_EQ(kxqlclassify(c.stmt.data(), static_cast<int32_t>(c.stmt.size()), c.odbc, &toodbc), c.kind)
        << '"' << c.stmt << '"';
    EXPECT_EQ(toodbc, c.toodbc) << '"' << c.stmt << '"';
  }
}

// The fixed start stops at "dictionary.column", inside the word. The test appends "s tbl where
// ..." to get a complete query, and KXQL_CATLEN is used below as the length of this part.
const char kCat[] =
    "select '' as qual, libname as owner, memname as tname, name, length as datatype, type || '       ', length as "
    "prec,length, length as scale, length as radix, length as nullable, tbl.label, '' as cdef, length as sqltype, "
    "'' as dt_sub, length, npos, '' as notnull, tbl.format from dictionary.column";

TEST(KxqlCatalog, TheCatalogueQueryGetsItsLengthReferencesEscaped) {
  const std::string stmt = std::string(kCat) + "s tbl where libname='A'";
  std::string out;
  ASSERT_TRUE(kxqlcatrewrite(stmt.data(), static_cast<int32_t>(stmt.size()), &out));
  const std::string golden =
      "select '' as qual, libname as owner, memname as tname, name, \\length as datatype, type || '       ', "
      "\\length as prec,\\length, \\length as scale, \\length as radix, \\length as nullable, tbl.label, '' as cdef, "
      "\\length as sqltype, '' as dt_sub, \\length, npos, '' as notnull, tbl.format from dictionary.columns tbl "
      "where libname='A'";
  EXPECT_EQ(out, golden);
  // One backslash is added for each of the eight length references, and nothing else changes.
  EXPECT_EQ(out.size(), stmt.size() + 8);
  // Upper case matches as well and keeps the caller's letters.
  std::string upper = stmt;
  // Only the fixed start is put into upper case; the alias and the where clause after it stay as
  // they were.
  for (size_t i = 0; i < static_cast<size_t>(KXQL_CATLEN); i++) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_TRUE(kxqlcatrewrite(upper.data(), static_cast<int32_t>(upper.size()), &out));
  // The first 71 characters reach just past the first inserted backslash, enough to show that the
  // rest keeps the caller's upper case.
  EXPECT_EQ(out.substr(0, 71), "SELECT '' AS QUAL, LIBNAME AS OWNER, MEMNAME AS TNAME, NAME, \\LENGTH AS");
  EXPECT_EQ(out.size(), upper.size() + 8);
  // The fixed start alone, or a statement that differs in it, is sent as it is.
  EXPECT_FALSE(kxqlcatrewrite(kCat, KXQL_CATLEN, &out));
  std::string other = stmt;
  // Index 100 lies within the fixed start, so this single changed character must be enough to
  // prevent the rewrite.
  other[100] = 'X';
  EXPECT_FALSE(kxqlcatrewrite(other.data(), static_cast<int32_t>(other.size()), &out));
  EXPECT_FALSE(kxqlcatrewrite("select 1 from t", 15, &out));
}

hpde_sqlcol_t desc(int32_t type, int32_t length, const char *name) {
  // Zeroed first, since the name is copied without its NUL and its length is carried by namelen.
  hpde_sqlcol_t d{};
  d.type = type;
  d.length = length;
  d.namelen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(d.name, name, std::strlen(name));
  // The format name fills 32 bytes, padded with blanks. The literal's NUL is not copied.
  std::memcpy(d.format, "BEST                            ", 32);
  d.formatw = 12;
  d.formatd = 2;
  return d;
}

TEST(KxqlLayout, NumericColumnsAlignToEightWhenAsked) {
  // Traced for the first row: A is numeric, so its 4 bytes are widened to 8 at offset 0. B takes 8
  // to 11, C moves up to the next multiple of 8, which is 16, and the row ends at 24. Without
  // alignment the same columns lie at 0, 4 and 7 and the row is 4 + 3 + 8 = 15 long.
  struct Case {
    std::vector<hpde_sqlcol_t> cols;
    bool align;
    std::vector<int32_t> offsets, sizes;
    int32_t rowlen;
  } cases[] = {
      {{desc(1, 4, "A"), desc(2, 3, "B"), desc(1, 8, "C")}, true, {0, 8, 16}, {8, 3, 8}, 24},
      {{desc(1, 4, "A"), desc(2, 3, "B"), desc(1, 8, "C")}, false, {0, 4, 7}, {4, 3, 8}, 15},
      // A row that ends in a character column is padded to a multiple of 8 as well.
      {{desc(1, 8, "A"), desc(2, 3, "B")}, true, {0, 8}, {8, 3}, 16},
      // Without a numeric column nothing is padded.
      {{desc(2, 3, "A"), desc(2, 2, "B")}, true, {0, 3}, {3, 2}, 5},
      {{}, true, {}, {}, 0},
      {{}, false, {}, {}, 0},
  };
  for (const auto &c : cases) {
    // One element more than there are columns, so that data() is a usable pointer for the rows
    // with no columns too.
    std::vector<kxqlcol_t> cols(c.cols.size() + 1);
    // The -1 values must be overwritten even when there are no columns; the expected 0 could
    // otherwise be a leftover.
    kxqltinfo_t ti{-1, -1};
    kxqllayout(c.cols.data(), static_cast<int32_t>(c.cols.size()), c.align, cols.data(), &ti);
    EXPECT_EQ(ti.rowlen, c.rowlen);
    EXPECT_EQ(ti.ncols, static_cast<int32_t>(c.cols.size()));
    for (size_t i = 0; i < c.cols.size(); i++) {
      EXPECT_EQ(cols[i].offset, c.offsets[i]) << i;
      EXPECT_EQ(cols[i].size, c.sizes[i]) << i;
      EXPECT_EQ(cols[i].type, c.cols[i].type);
      // Compares addresses, not characters: the result borrows name and format from the
      // description, which must therefore outlive it. Neither can be read as a C string without
      // its length.
      EXPECT_EQ(cols[i].name, c.cols[i].name) << "points into the description";
      EXPECT_EQ(cols[i].namelen, c.cols[i].namelen);
      EXPECT_EQ(cols[i].format, c.cols[i].format);
      EXPECT_EQ(cols[i].formatw, 12);
      EXPECT_EQ(cols[i].formatd, 2);
    }
  }
}

}  // namespace
