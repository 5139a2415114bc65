// Get and put plans over a member of the test's own engine vector: columns read out of the current record
// into caller buffers, caller values written into it, a member being created collecting its columns (a name
// given twice in another letter case refused with 0x40001), the columns defined and the load begun, the
// "_NULL_" member's dummy plan, and single values stored with their conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "hsmem.h"
#include "hsutil.h"
#include "vvgcb.h"
#include "xgtran.h"
#include "xmkpool.h"
#include "xomrow.h"
#include "xvplan.h"

namespace {

struct Engine {
  int defines = 0, loads = 0;
  std::vector<std::string> names;
  std::vector<int64_t> offsets;
  int64_t reclen = 0;
  unsigned char loadrow[64];
};
Engine g;

hs_rc_t e_define(void *, void **cols, int32_t n, int64_t *reclen) {
  g.defines++;
  for (int32_t i = 0; i < n; ++i) {
    const auto *c = static_cast<const xv_var_t *>(cols[i]);
    g.names.emplace_back(c->name, static_cast<size_t>(c->namelen));
    g.offsets.push_back(c->offset);
  }
  g.reclen = *reclen;
  return 0;
}
hs_rc_t e_load(void *, void **row) {
  g.loads++;
  *row = g.loadrow;
  return 0;
}

// The columns of the open member: Amount numeric(8) at 0, code char(4) at 8, Qty numeric(4) at 12.
struct Col {
  const char *name;
  unsigned char type;
  int64_t offset;
  int32_t length;
};
const Col kLayout[3] = {{"Amount", 1, 0, 8}, {"code", 2, 8, 4}, {"Qty", 1, 12, 4}};

class XvPlans : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_NE(xmkinit(), nullptr);
  }
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    g = Engine{};
    vec_.slot[31] = reinterpret_cast<hpde_fn_t>(e_define);
    vec_.slot[37] = reinterpret_cast<hpde_fn_t>(e_load);
    for (int i = 0; i < 3; ++i) {
      xv_var_t &d = desc_[i];
      ASSERT_EQ(xvclear(&d), 0);
      d.name = const_cast<char *>(kLayout[i].name);
      d.namelen = static_cast<int16_t>(std::strlen(kLayout[i].name));
      d.flag[0] = kLayout[i].type;
      d.offset = kLayout[i].offset;
      d.length = kLayout[i].length;
      d.pos = i + 1;
      ptrs_[i] = &desc_[i];
    }
    open("ROWS", 0x1);
  }
  void TearDown() override {
    // What xoclose does: the plans, then the member's own descriptor pointer table.
    xvplanfree(&m_);
    if (m_.colptr != nullptr && m_.colptr != ptrs_) xmfree(m_.pool, m_.colptr, m_.ncols * 8);
  }
  void open(const char *name, uint32_t mode) {
    xvplanfree(&m_);
    m_ = xo_member_t{};
    m_.vector = &vec_;
    m_.memh = this;
    m_.reqcopy.flags = mode;
    m_.reqcopy.nb.namelen = static_cast<int16_t>(std::strlen(name));
    std::memcpy(m_.reqcopy.nb.name, name, std::strlen(name));
    m_.nb = m_.reqcopy.nb;
    m_.req = &m_.reqcopy;
    std::memcpy(m_.tag, "OFID", 4);
    m_.openflags = mode | 0x400;
    m_.status = mode | 0x400 | XO_RECREADY;
    m_.reclen = 16;
    m_.row = row_;
    m_.colptr = ptrs_;
    m_.ncols = 3;
    m_.pool = XM_POOL_PROCESS;
  }
  hpde_vector_t vec_{};
  xo_member_t m_{};
  xv_var_t desc_[3]{};
  void *ptrs_[3]{};
  unsigned char row_[16]{};
};

TEST_F(XvPlans, GetPlanMovesColumnsIntoCallerBuffers) {
  xv_getplan_t *gp = nullptr;
  ASSERT_EQ(xvgeti(&m_, 3, &gp), 0);
  EXPECT_EQ(m_.getplans, gp);
  double amount = 0, qty = 0;
  char code[6];
  ASSERT_EQ(xvgetd(gp, 1, 0, &amount, 0), 0);
  ASSERT_EQ(xvgetd(gp, 2, 1, code, 5), 0);  // into code[1..5], blank filled
  ASSERT_EQ(xvgetd(gp, 3, 0, &qty, 8), 0);  // 4 bytes widened into a double
  EXPECT_EQ(xvgetd(gp, 4, 0, &qty, 0), XV_RC_NOCOL);
  ASSERT_EQ(xvgete(gp), 0);
  const double a = 12.5, q = 3;
  std::memcpy(row_, &a, 8);
  std::memcpy(row_ + 8, "AB12", 4);
  ASSERT_EQ(hsnumtrunc(q, row_ + 12, 4), 0);
  std::memset(code, '#', sizeof code);
  EXPECT_EQ(xgmove(gp, nullptr), 0);
  EXPECT_EQ(amount, 12.5);
  EXPECT_EQ(std::string(code, 6), "#AB12 ");
  EXPECT_EQ(qty, 3.0);
  // A second plan goes on the list before the first; both are freed with the member.
  xv_getplan_t *second = nullptr;
  ASSERT_EQ(xvgeti(&m_, 1, &second), 0);
  EXPECT_EQ(second->next, gp);
  EXPECT_EQ(m_.planfree, &xvplanfree);
}

TEST_F(XvPlans, PutPlanWritesCallerValuesIntoTheRecord) {
  struct Src {
    double amount;
    char code[2];
    char pad[6];
    double qty;
  } src{};
  xv_putplan_t *pp = nullptr;
  ASSERT_EQ(xvputi(&m_, 3, &pp), 0);
  ASSERT_EQ(xvputd(pp, &desc_[0], offsetof(Src, amount), &src, 0), 0);
  ASSERT_EQ(xvputd(pp, &desc_[1], offsetof(Src, code), &src, 2), 0);  // 2 bytes into char(4)
  ASSERT_EQ(xvputd(pp, &desc_[2], offsetof(Src, qty), &src, 8), 0);   // a double into numeric(4)
  ASSERT_EQ(xvpute(pp), 0);
  EXPECT_EQ(g.defines, 0);  // not a new member
  src.amount = -7.25;
  std::memcpy(src.code, "XY", 2);
  src.qty = 1024;
  std::memset(row_, 0xEE, sizeof row_);
  EXPECT_EQ(xgmove2(pp, nullptr), 0);
  double a;
  std::memcpy(&a, row_, 8);
  EXPECT_EQ(a, -7.25);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(row_) + 8, 4), "XY  ");
  double q = 0;
  ASSERT_EQ(hsnumexp(row_ + 12, 4, &q), 0);
  EXPECT_EQ(q, 1024.0);
  // The same values again after a change of the buffer: the plan reads the caller's buffer every time.
  src.amount = 1;
  EXPECT_EQ(xgmove2(pp, nullptr), 0);
  std::memcpy(&a, row_, 8);
  EXPECT_EQ(a, 1.0);
}

TEST_F(XvPlans, NewMemberCollectsDefinesAndRefusesADuplicate) {
  open("NEWT", 0x2);
  m_.status &= ~XO_RECREADY;
  m_.row = nullptr;
  m_.colptr = nullptr;  // a member being created has no columns yet
  m_.ncols = 0;
  xv_var_t cols[3];
  const char *names[3] = {"Amount", "Label", "AMOUNT"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(xvclear(&cols[i]), 0);
    cols[i].name = const_cast<char *>(names[i]);
    cols[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
    cols[i].flag[0] = i == 1 ? 2 : 1;
    cols[i].length = i == 1 ? 6 : 8;
    cols[i].flag[1] = 9;
  }
  struct Src {
    double amount;
    char label[6];
  } src{3.5, {'a', 'b', 'c', 'd', 'e', 'f'}};
  xv_putplan_t *pp = nullptr;
  ASSERT_EQ(xvputi(&m_, 1, &pp), 0);  // room for one: the collection grows
  ASSERT_EQ(xvputd(pp, &cols[0], offsetof(Src, amount), &src, 0), 0);
  ASSERT_EQ(xvputd(pp, &cols[1], offsetof(Src, label), &src, 0), 0);
  EXPECT_EQ(xvputd(pp, &cols[2], offsetof(Src, amount), &src, 0), XV_RC_DUPCOL);
  ASSERT_EQ(pp->count, 2);
  EXPECT_EQ(pp->cols[1].offset, 8);
  EXPECT_EQ(pp->cols[1].pos, 2);
  EXPECT_EQ(std::string(pp->cols[1].tag, 4), "NAME");
  EXPECT_EQ(pp->cols[1].flag[1], 0);
  EXPECT_EQ(pp->nextoffset, 14);
  int32_t n = 0;
  ASSERT_EQ(xvfind(&m_, "label", 5, &n), 0);  // the member's columns are the collected ones
  EXPECT_EQ(n, 2);
  ASSERT_EQ(xvpute(pp), 0);
  EXPECT_EQ(g.defines, 1);
  EXPECT_EQ(g.names, (std::vector<std::string>{"Amount", "Label"}));
  EXPECT_EQ(g.offsets, (std::vector<int64_t>{0, 8}));
  EXPECT_EQ(g.reclen, 14);
  EXPECT_EQ(m_.ncols, 2);
  ASSERT_NE(m_.colptr, nullptr);
  EXPECT_EQ(m_.colptr[1], &pp->cols[1]);  // the member adopted the collected descriptors
  EXPECT_EQ(g.loads, 1);  // the load began: the engine's row buffer is the record
  ASSERT_EQ(m_.row, g.loadrow);
  EXPECT_EQ(xgmove2(pp, nullptr), 0);
  double a;
  std::memcpy(&a, g.loadrow, 8);
  EXPECT_EQ(a, 3.5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(g.loadrow) + 8, 6), "abcdef");
}

TEST_F(XvPlans, NullMemberPlanDoesNothing) {
  open("_NULL_", 0x2);
  xv_putplan_t *pp = nullptr;
  ASSERT_EQ(xvputi(&m_, 2, &pp), 0);
  EXPECT_EQ(pp, XV_PUTDUMMY);
  EXPECT_EQ(xvputd(pp, &desc_[0], 0, this, 0), 0);
  EXPECT_EQ(xvpute(pp), 0);
  EXPECT_EQ(xgmove2(pp, nullptr), 0);
  EXPECT_EQ(xvputval(&m_, 1, "x", 1), 0);
  EXPECT_EQ(m_.putplans, nullptr);
}

TEST_F(XvPlans, PutValueConverts) {
  std::memset(row_, 0, sizeof row_);
  const double v = 99.5;
  ASSERT_EQ(xvputval(&m_, 1, &v, 8), 0);  // same length: copied
  double a;
  std::memcpy(&a, row_, 8);
  EXPECT_EQ(a, 99.5);
  ASSERT_EQ(xvputval(&m_, 2, "ABCDEFG", 7), 0);  // cut
  EXPECT_EQ(std::string(reinterpret_cast<char *>(row_) + 8, 4), "ABCD");
  ASSERT_EQ(xvputval(&m_, 2, "Z", 1), 0);  // blank padded
  EXPECT_EQ(std::string(reinterpret_cast<char *>(row_) + 8, 4), "Z   ");
  const double q = 6;
  ASSERT_EQ(xvputval(&m_, 3, &q, 8), 0);  // a double into numeric(4): its high-order bytes
  double back = 0;
  ASSERT_EQ(hsnumexp(row_ + 12, 4, &back), 0);
  EXPECT_EQ(back, 6.0);
  EXPECT_EQ(xvputval(&m_, 9, &q, 8), XV_RC_NOCOL);
}

}  // namespace
