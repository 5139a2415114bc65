// Column lookup and column changes of the SQL member layer over an engine routine vector of the test's own
// (a member of five columns whose descriptors are engine column entries): descriptors completed on lookup,
// the put-plan columns of a member being created, the engine asked for a missing descriptor, blank
// descriptors, label, format and name changes with the indexes a rename meets, and single values stored
// into the row being built with their conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hpcie.h"
#include "hsglobal.h"
#include "hsutil.h"
#include "vvgcb.h"
#include "xomrow.h"
#include "xvcol.h"

namespace {

// What the test engine was asked, and what it answers.
struct Engine {
  int modifies = 0, supplies = 0, lists = 0;
  const xv_var_t *modified = nullptr;
  hs_rc_t supply_rc = 0, modify_rc = 0;
  xv_var_t supplied{};
  hpde_index_t *indexes = nullptr;
};
Engine g;

hs_rc_t e_supply(void *, int32_t colnum, void **out) {
  g.supplies++;
  if (g.supply_rc != 0) return g.supply_rc;
  g.supplied.pos = 0;
  g.supplied.flag[0] = 1;
  g.supplied.aw[0] = 12;
  g.supplied.length = 8;
  g.supplied.offset = 8 * (colnum - 1);
  *out = &g.supplied;
  return 0;
}
hs_rc_t e_modify(void *, const xv_var_t *d) {
  g.modifies++;
  g.modified = d;
  return g.modify_rc;
}
hs_rc_t e_list(void *, hpde_index_t **first) {
  g.lists++;
  *first = g.indexes;
  return 0;
}

template <typename F>
void put(hpde_vector_t &v, int slot, F fn) {
  v.slot[slot] = reinterpret_cast<hpde_fn_t>(fn);
}

// One index of the engine's list: name (blank padded) and key column count.
struct Index {
  hpde_index_t ix{};
  Index(const char *name, int32_t ncols) {
    std::memset(ix.name, ' ', sizeof ix.name);
    std::memcpy(ix.name, name, std::strlen(name));
    ix.namelen = static_cast<int16_t>(std::strlen(name));
    ix.ncols = ncols;
    ix.kind = static_cast<int16_t>(ncols > 1 ? 3 : 1);
  }
  std::string name() const { return std::string(ix.name, static_cast<size_t>(ix.namelen)); }
};

constexpr int kCols = 5;
// The columns: name, type, offset, length, format width.
struct Col {
  const char *name;
  unsigned char type;
  int64_t offset;
  int32_t length;
  int16_t fmtwidth;
};
const Col kLayout[kCols] = {{"Amount", 1, 0, 8, 10},       {"code", 2, 8, 4, 0},         {"Cost", 1, 12, 8, 0},
                            {"CUSTOMER_ID", 2, 20, 6, 0}, {"Qty", 1, 26, 3, 5}};
constexpr int32_t kRecLen = 29;

class XvColumns : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(vvinit(), 0);
    g = Engine{};
    put(vec_, 27, e_supply);
    put(vec_, 33, e_modify);
    put(vec_, 65, e_list);
    std::memset(labels_, '#', sizeof labels_);
    for (int i = 0; i < kCols; ++i) {
      const Col &c = kLayout[i];
      std::memset(table_[i].name, ' ', 32);
      std::memcpy(table_[i].name, c.name, std::strlen(c.name));
      table_[i].offset = c.offset;
      table_[i].type = c.type;
      table_[i].length = static_cast<unsigned char>(c.length);
      xv_var_t &d = desc_[i];
      d = xv_var_t{};
      std::memset(names_[i], ' ', 32);
      std::memcpy(names_[i], c.name, std::strlen(c.name));
      d.name = names_[i];
      d.namelen = static_cast<int16_t>(std::strlen(c.name));
      d.label = labels_[i];  // the engine's label slot of the column
      d.offset = c.offset;
      d.length = c.length;
      d.flag[0] = c.type;
      d.aw[0] = c.fmtwidth;
      d.pos = i + 1;
      ptrs_[i] = &desc_[i];
    }
    open(0x8000 | 0x4008);
  }
  void open(uint32_t mode) {
    m_ = xo_member_t{};
    m_.vector = &vec_;
    m_.memh = this;
    m_.reqcopy.flags = mode;
    m_.reqcopy.nb.namelen = 4;
    std::memcpy(m_.reqcopy.nb.name, "COLS", 4);
    m_.req = &m_.reqcopy;
    std::memcpy(m_.tag, "OFID", 4);
    m_.openflags = mode | 0x400;
    m_.status = mode | 0x400;
    m_.reclen = kRecLen;
    m_.row = row_;
    m_.coldesc = table_;
    m_.colptr = ptrs_;
    m_.ncols = kCols;
    m_.pool = XM_POOL_PROCESS;
    std::memset(row_, 'x', sizeof row_);
  }
  std::string entry(int i) const { return std::string(table_[i].name, 32); }
  static std::string padded(const char *s) {
    std::string r(32, ' ');
    std::memcpy(r.data(), s, std::strlen(s));
    return r;
  }
  hpde_vector_t vec_{};
  xo_member_t m_{};
  xo_colent_t table_[kCols]{};
  xv_var_t desc_[kCols]{};
  void *ptrs_[kCols]{};
  char names_[kCols][32]{};
  char labels_[kCols + 1][XV_LABELCAP]{};  // one slot more: a label running past its slot would show there
  unsigned char row_[kRecLen + 3]{};
};

// A descriptor without a name is completed when it is found; a named one is left as it is.
TEST_F(XvColumns, FindCompletesDescriptorsWithoutAName) {
  desc_[4].name = nullptr;  // Qty: numeric, format width 5
  desc_[4].namelen = 0;
  desc_[4].pos = 0;
  desc_[1].name = nullptr;  // code: character of 4
  desc_[1].namelen = 0;
  int32_t n = -1;
  ASSERT_EQ(xvfind(&m_, "qty", 3, &n), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(desc_[4].dispwidth, 5);
  EXPECT_EQ(desc_[4].pos, 5);
  ASSERT_EQ(xvfind(&m_, "CODE  ", 6, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(desc_[1].dispwidth, 4);
  EXPECT_EQ(desc_[1].pos, 2);
  desc_[4].aw[0] = 0;  // a numeric column without a format width keeps its display width
  desc_[4].dispwidth = 7;
  ASSERT_EQ(xvfind(&m_, "Qty", 3, &n), 0);
  EXPECT_EQ(desc_[4].dispwidth, 7);
  ASSERT_EQ(xvfind(&m_, "amount", 6, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(desc_[0].dispwidth, 0);  // named: not completed
  EXPECT_EQ(xvfind(&m_, "PRICE", 5, &n), XV_RC_NOCOL);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(xvfind(nullptr, "Qty", 3, &n), XV_RC_NOCOL);
}

// A member being created: its columns are those its put plans collected, oldest plan first; the name table
// is not its column list.
TEST_F(XvColumns, FindOnAMemberBeingCreatedSearchesItsPutPlans) {
  open(0x2);
  // The plans outlive the test's member handle.
  static xv_var_t first[2]{}, second[1]{};
  static char n1[] = "ID", n2[] = "Name", n3[] = "Price   ";
  first[0].name = n1;
  first[0].namelen = 2;
  first[1].name = n2;
  first[1].namelen = 4;
  second[0].name = n3;
  second[0].namelen = 8;  // trailing blanks are ignored
  static xv_putplan_t older, newer;
  older = {nullptr, &m_, first, 2, 2, 0, nullptr, nullptr, 0};
  newer = {&older, &m_, second, 1, 1, 0, nullptr, nullptr, 0};
  m_.putplans = &newer;
  struct Case {
    const char *name;
    int32_t number;
    hs_rc_t rc;
  } cases[] = {{"id", 1, 0}, {"NAME", 2, 0}, {"price", 3, 0}, {"Amount", 0, XV_RC_NOCOL}};
  for (const Case &c : cases) {
    int32_t n = -1;
    EXPECT_EQ(xvfind(&m_, c.name, static_cast<int32_t>(std::strlen(c.name)), &n), c.rc) << c.name;
    EXPECT_EQ(n, c.number) << c.name;
  }
}

// xvfindn: the name table entry with the number; a column without a descriptor gets one from the engine.
TEST_F(XvColumns, FindnGivesTheEntryAndAsksTheEngineForAMissingDescriptor) {
  int32_t n = -1;
  xo_colent_t *e = nullptr;
  ASSERT_EQ(xvfindn(&m_, "COST", 4, &n, &e), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(e, &table_[2]);
  EXPECT_EQ(g.supplies, 0);
  // No descriptor: the engine supplies it into the pointer table and it is completed.
  ptrs_[2] = nullptr;
  ASSERT_EQ(xvfindn(&m_, "cost", 4, &n, &e), 0);
  EXPECT_EQ(g.supplies, 1);
  EXPECT_EQ(ptrs_[2], &g.supplied);
  EXPECT_EQ(g.supplied.pos, 3);
  EXPECT_EQ(g.supplied.dispwidth, 12);
  // The engine's failure comes back with the number and the entry.
  ptrs_[2] = nullptr;
  g.supply_rc = hs_rc(0x80040031);
  EXPECT_EQ(xvfindn(&m_, "Cost", 4, &n, &e), hs_rc(0x80040031));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(e, &table_[2]);
  // An engine without the operation.
  vec_.slot[27] = nullptr;
  EXPECT_EQ(xvfindn(&m_, "Cost", 4, &n, &e), hs_rc(0x8001000B));
  // With the record buffer readied the entry is taken as it is.
  m_.status |= XO_RECREADY;
  EXPECT_EQ(xvfindn(&m_, "Cost", 4, &n, &e), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(xvfindn(&m_, "Price", 5, &n, &e), XV_RC_NOCOL);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(e, nullptr);
  open(0x2);
  EXPECT_EQ(xvfindn(&m_, "Cost", 4, &n, &e), XV_RC_OUTPUT);
  EXPECT_EQ(xvfindn(nullptr, "Cost", 4, &n, &e), XV_RC_NOCOL);
}

TEST_F(XvColumns, ClearMakesABlankDescriptor) {
  xv_var_t d;
  std::memset(static_cast<void *>(&d), 0x5A, sizeof d);
  ASSERT_EQ(xvclear(&d), 0);
  EXPECT_EQ(std::string(d.tag, 4), "NAME");
  EXPECT_EQ(std::string(d.desc[0], 32), std::string(32, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.raw), 32), std::string(32, ' '));
  EXPECT_EQ(d.name, nullptr);
  EXPECT_EQ(d.label, nullptr);
  EXPECT_EQ(d.namelen, 0);
  EXPECT_EQ(d.length, 0);
  EXPECT_EQ(d.pos, 0);
  EXPECT_EQ(d.dispwidth, 0);
  EXPECT_EQ(d.flag[0], 0);
}

// The label is cut to the label buffer's capacity; formats, informats and the last flag byte are taken; the
// engine gets the member's descriptor. Only a utility open may change a column.
TEST_F(XvColumns, UpdateCutsALongLabelToItsBuffer) {
  xv_var_t nv = desc_[0];
  const std::string label(300, 'L');
  std::string text = label;
  text[0] = 'S';
  text[255] = 'E';
  nv.label = text.data();
  nv.labellen = 300;
  std::memset(nv.desc, ' ', sizeof nv.desc);
  std::memcpy(nv.desc[0], "DOLLAR", 6);
  std::memset(nv.raw, ' ', sizeof nv.raw);
  std::memcpy(nv.raw, "COMMA", 5);
  nv.aw[0] = 12;
  nv.aw[1] = 2;
  nv.aw[2] = 9;
  nv.aw[3] = 1;
  nv.flag[3] = 0x20;
  nv.flag[1] = 0x77;  // not taken
  ASSERT_EQ(xvupdate(&m_, 1, &nv), 0);
  EXPECT_EQ(desc_[0].labellen, XV_LABELCAP);
  EXPECT_EQ(std::string(labels_[0], XV_LABELCAP), text.substr(0, XV_LABELCAP));
  EXPECT_EQ(labels_[1][0], '#');  // the next column's label slot is untouched
  EXPECT_EQ(std::string(desc_[0].desc[0], 6), "DOLLAR");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(desc_[0].raw), 5), "COMMA");
  EXPECT_EQ(desc_[0].aw[1], 2);
  EXPECT_EQ(desc_[0].aw[3], 1);
  EXPECT_EQ(desc_[0].flag[3], 0x20);
  EXPECT_EQ(desc_[0].flag[1], 0);
  EXPECT_EQ(g.modifies, 1);
  EXPECT_EQ(g.modified, &desc_[0]);
  EXPECT_EQ(entry(0), padded("Amount"));  // same name: not renamed
  // A short label replaces it; a label of its own descriptor is left as it is.
  nv.labellen = 3;
  ASSERT_EQ(xvupdate(&m_, 1, &nv), 0);
  EXPECT_EQ(desc_[0].labellen, 3);
  ASSERT_EQ(xvupdate(&m_, 1, &desc_[0]), 0);
  EXPECT_EQ(desc_[0].labellen, 3);
  EXPECT_EQ(g.modifies, 3);
  // Refusals: a mode without the utility bit, a column that does not exist, the engine's own status.
  EXPECT_EQ(xvupdate(&m_, 6, &nv), XV_RC_NOCOL);
  g.modify_rc = hs_rc(0x80040051);
  EXPECT_EQ(xvupdate(&m_, 1, &nv), hs_rc(0x80040051));
  open(0x4008);
  EXPECT_EQ(xvupdate(&m_, 1, &nv), XV_RC_MODE);
  EXPECT_EQ(g.modifies, 4);
}

// A new name of the old name's length that differs in its bytes renames the column, and with it a simple
// index of the old name; a composite index of the new name, or another column of it, refuses; a name of
// another length is no rename but the modification still goes to the engine. Index names are compared
// whole: an index whose name only begins like the column's is not the column's.
TEST_F(XvColumns, UpdateRenamesByLetterCaseWithItsSimpleIndex) {
  struct Case {
    const char *what;
    int32_t col;
    const char *newname;
    bool composite;  // the index list holds a composite index of the new name
    hs_rc_t rc;
    const char *name_after;        // the column name table's entry
    const char *simple_after;      // the simple index of the old name
    int modifies;
  } cases[] = {
      {"letter case", 1, "AMOUNT", false, 0, "AMOUNT", "AMOUNT", 1},
      {"letter case, long name", 4, "Customer_Id", false, 0, "Customer_Id", "Customer_Id", 1},
      {"a composite index bears the new name", 1, "AMOUNT", true, XV_RC_COMPOSITE, "Amount", "Amount", 0},
      {"another column has the name", 2, "Cost", false, XV_RC_NAMEUSED, "code", "code", 0},
      {"another length", 1, "Amounts", false, 0, "Amount", "Amount", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const char *old = kLayout[c.col - 1].name;
    Index simple(old, 1);
    Index lookalike("CUSTOMER_NAME", 1);  // the same first eight characters as CUSTOMER_ID
    Index comp(c.newname, 2);
    simple.ix.next = &lookalike.ix;
    lookalike.ix.next = c.composite ? &comp.ix : nullptr;
    g.indexes = &simple.ix;
    xv_var_t nv = desc_[c.col - 1];
    std::string newname = c.newname;
    nv.name = newname.data();
    nv.namelen = static_cast<int16_t>(newname.size());
    EXPECT_EQ(xvupdate(&m_, c.col, &nv), c.rc);
    EXPECT_EQ(entry(c.col - 1), padded(c.name_after));
    const xv_var_t &d = desc_[c.col - 1];
    EXPECT_EQ(std::string(d.name, static_cast<size_t>(d.namelen)), c.name_after);
    EXPECT_EQ(simple.name(), c.simple_after);
    EXPECT_EQ(std::string(simple.ix.name, 32), padded(c.simple_after));
    EXPECT_EQ(lookalike.name(), "CUSTOMER_NAME");
    EXPECT_EQ(g.modifies, c.modifies);
  }
}

// Single values into the row being built: numbers and texts into numeric and character columns.
TEST_F(XvColumns, PutNullStoresAndConvertsOneValue) {
  auto num = [](double v) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
  };
  auto trunc = [](double v, int len) {
    std::string s(static_cast<size_t>(len), '\0');
    hsnumtrunc(v, s.data(), len);
    return s;
  };
  const double missing = hsmissval('.');
  struct Case {
    const char *what;
    int32_t col;
    std::string value;
    int32_t length;  // XV_NUMVALUE: value holds a double
    hs_rc_t rc;
    std::string stored;
  } cases[] = {
      {"number into numeric", 1, num(-2.5), XV_NUMVALUE, 0, num(-2.5)},
      {"text into numeric", 1, "  12.75 ", 8, 0, num(12.75)},
      {"blank text into numeric", 1, "   ", 3, 0, num(missing)},
      {"not a number into numeric", 1, "12x", 3, 0, num(missing)},
      {"number into a 3-byte numeric", 5, num(1.5), XV_NUMVALUE, 0, trunc(1.5, 3)},
      {"text into a 3-byte numeric", 5, "-4", 2, 0, trunc(-4, 3)},
      {"short text into character", 2, "ab", 2, 0, "ab  "},
      {"long text into character", 2, "abcdef", 6, 0, "abcd"},
      {"number into character", 4, num(42), XV_NUMVALUE, 0, "42    "},
      {"fraction into character", 4, num(0.125), XV_NUMVALUE, 0, "0.125 "},
      {"number rounded to fit", 4, num(1234.5678), XV_NUMVALUE, 0, "1234.6"},
      {"too wide a number into character", 2, num(123456.0), XV_NUMVALUE, 0, "****"},
      {"missing value into character", 4, num(missing), XV_NUMVALUE, 0, "      "},
      {"bad length", 1, "1", -3, XV_RC_BADARG, ""},
      {"no such column", 6, "1", 1, XV_RC_NOCOL, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(row_, 'x', sizeof row_);
    EXPECT_EQ(xvputnull(&m_, c.col, c.value.data(), c.length), c.rc);
    if (c.rc != 0) continue;
    const Col &col = kLayout[c.col - 1];
    const std::string got(reinterpret_cast<const char *>(row_) + col.offset, static_cast<size_t>(col.length));
    EXPECT_EQ(got, c.stored.substr(0, static_cast<size_t>(col.length)).append(
                       static_cast<size_t>(col.length) - std::min(c.stored.size(), static_cast<size_t>(col.length)), ' '));
    // Nothing outside the column changed.
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof row_); ++i)
      if (i < col.offset || i >= col.offset + col.length) {
        ASSERT_EQ(row_[i], 'x') << "byte " << i;
      }
  }
  EXPECT_EQ(xvputnull(nullptr, 1, "1", 1), hs_rc(0x8004000C));
}

}  // namespace
