// WHERE binding on a table kept in real files: a stored WHERE read, bound to the table's columns by name or
// number, and evaluated over the rows read back through a cursor; stored vtypes of the other type and
// unknown columns refused; the column flags of character columns; child lists packed; plans released whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daiocb.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hsmem.h"
#include "vnwhere.h"
#include "wheval.h"
#include "whtotext.h"
#include "whunpack.h"
#include "../../wh/tests/whtree.h"

using namespace whtest;

namespace {

// A table of three columns (ID numeric 8, K numeric 4 bytes, S character 6) with 10 rows: ID i, K 10 * i,
// S "row" followed by i.
class VnWhere : public testing::Test {
 protected:
  static constexpr int kRow = 18;
  void SetUp() override {
    ASSERT_EQ(dainit(), 0);
    char t[] = "vnwhXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = std::filesystem::absolute(t).string();
    da_libparm_t lp;
    lp.path = dir_;
    ASSERT_EQ(daoplib(&lp, &lib_), 0);
    const char *names[] = {"ID", "K", "S"};
    da_namestr_t cols[3];
    int32_t pos = 0;
    for (int i = 0; i < 3; ++i) {
      cols[i].name = names[i];
      cols[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
      cols[i].type = i == 2 ? DA_VT_CHAR : DA_VT_NUM;
      cols[i].nlng = i == 0 ? 8 : i == 1 ? 4 : 6;
      cols[i].nlng2 = cols[i].nlng;
      cols[i].npos = pos;
      cols[i].nvar0 = i + 1;
      pos += cols[i].nlng;
    }
    da_fid_t *fid = open(1);
    ASSERT_NE(fid, nullptr);
    ASSERT_EQ(dadefvars(fid, 3, cols), 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> rows(10 * kRow, ' ');
    for (int i = 0; i < 10; ++i) {
      double id = i, k = 10.0 * i;
      std::memcpy(&rows[i * kRow], &id, 8);
      std::memcpy(&rows[i * kRow + 8], reinterpret_cast<uint8_t *>(&k) + 4, 4);  // the 4 high-order bytes
      std::string s = "row" + std::to_string(i);
      std::memcpy(&rows[i * kRow + 12], s.data(), s.size());
    }
    da_iovec_t el;
    el.buf = rows.data();
    el.count = 10;
    ASSERT_EQ(DASETBUF(cb, &el, 10 * kRow), 0);
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  void TearDown() override {
    if (lib_ != nullptr) {
      EXPECT_EQ(dafrlib(lib_), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  da_fid_t *open(int mode) {
    da_openreq_t r;
    r.namelen = 1;
    std::memcpy(r.name, "t", 1);
    r.mode = mode;
    r.encnum = 20;
    std::memset(r.encname, ' ', 32);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib_, &r, nullptr, &fid), 0);
    return fid;
  }
  // The rows of the table read back through a cursor.
  std::vector<uint8_t> readall(da_fid_t *fid) {
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> rows(10 * kRow);
    da_iovec_t el;
    el.buf = rows.data();
    EXPECT_EQ(DASETBUF(cb, &el, 10 * kRow), 0);
    EXPECT_EQ(DASETLOC(cb, 1), 0);
    EXPECT_EQ(DAREADV(cb, 1), 0);
    EXPECT_EQ(el.count, 10);
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return rows;
  }
  std::string dir_;
  da_lib_t *lib_ = nullptr;
};

// K >= 30 and S like 'row%' and ID not in (5, 7), stored with the writer's column numbers only.
std::vector<uint8_t> stored(int32_t kvtype, bool byname) {
  Writer w;
  w.head();
  w.op(WH_LAND, 3);
  w.op(WH_CGE, 2);
  w.name(WH_NAME, byname ? "k" : "?", 0, 0, 2, kvtype);
  w.litn(30);
  w.op(WH_LIKE, 2);
  w.name(WH_NAME, byname ? "s" : "?", 0, 0, 3, 0);
  w.litc("row%");
  w.op(WH_NIN, 2);
  w.name(WH_NAME, byname ? "Id" : "?", 0, 0, 1, -8);
  w.op(WH_SET, 2);
  w.litn(5);
  w.litn(7);
  w.tag();
  return w.b;
}

TEST_F(VnWhere, StoredWhereBoundAndEvaluatedOverTheTableRows) {
  for (int byname : {1, 0}) {
    SCOPED_TRACE(byname);
    da_fid_t *fid = open(0);
    ASSERT_NE(fid, nullptr);
    wh_plan_t *plan = nullptr;
    ASSERT_EQ(whplanalloc(&plan), 0);
    plan->table = fid;
    std::vector<uint8_t> b = stored(-8, byname != 0);
    ASSERT_EQ(whunpackplan(b.data(), b.size(), plan, &plan->root), 0);
    ASSERT_EQ(vnwhbind(plan, plan->root, byname), 0);
    wh_node_t *k = whgetkid(whgetkid(plan->root, 0), 0);
    EXPECT_EQ(k->vtype, -4) << "the vtype comes from the column";
    EXPECT_EQ(k->u.name.offset, 8);
    EXPECT_EQ(k->u.name.colnum, 2);
    std::vector<uint8_t> rows = readall(fid);
    std::vector<int> hits;
    for (int i = 0; i < 10; ++i) {
      int t = -1;
      ASSERT_EQ(wheval(&plan->ctx, plan->root, &rows[i * kRow], nullptr, 1, &fid->fnstate, &t), 0);
      if (t) hits.push_back(i);
    }
    EXPECT_EQ(hits, (std::vector<int>{3, 4, 6, 8, 9}));
    // The character column is flagged.
    ASSERT_EQ(vnwhcols(plan, plan->root), 0);
    EXPECT_EQ(fid->colflags.size() > 3 ? fid->colflags[3] : 0, 1);
    EXPECT_EQ(fid->colflags.size() > 2 ? fid->colflags[2] : 0, 0);
    ASSERT_EQ(whtotext(plan, &plan->text), 0);
    EXPECT_STREQ(whplantext(plan), byname ? "((k>=30) and s like 'row%' and Id not in (5, 7))"
                                          : "((?>=30) and ? like 'row%' and ? not in (5, 7))");
    EXPECT_EQ(vnwhfree(plan), 0);
    EXPECT_EQ(darclos(fid), 0);
  }
}

TEST_F(VnWhere, ReferencesThatDoNotMatchTheTableAreRefused) {
  da_fid_t *fid = open(0);
  ASSERT_NE(fid, nullptr);
  wh_plan_t plan{};
  plan.table = fid;
  struct {
    const char *what;
    std::vector<uint8_t> bytes;
    int byname;
    hs_rc_t want;
  } cases[] = {
      {"character vtype on a numeric column", stored(6, true), 1, WH_RC_BADCOL},
      {"character vtype on a numeric column by number", stored(6, false), 0, WH_RC_BADCOL},
      {"unknown name", stored(-8, false), 1, WH_RC_BADCOL},
  };
  for (auto &c : cases) {
    wh_node_t *t = nullptr;
    ASSERT_EQ(whunpack(c.bytes.data(), c.bytes.size(), &t, nullptr), 0);
    EXPECT_EQ(vnwhbind(&plan, t, c.byname), c.want) << c.what;
    whfree(&t, nullptr, nullptr);
  }
  // A numeric vtype on the character column, a column number out of range, a missing child.
  Tree s(op(WH_CEQ, {col("S", 0, -8), str("x")}));
  EXPECT_EQ(vnwhbind(&plan, s.root, 1), WH_RC_BADCOL);
  Tree n(col("?", 0, -8));
  n->u.name.colnum = 4;
  EXPECT_EQ(vnwhbind(&plan, n.root, 0), WH_RC_BADCOL);
  Tree m(op(WH_CEQ, {col("ID", 0, -8), nullptr}));
  EXPECT_EQ(vnwhbind(&plan, m.root, 1), WH_RC_BADTREE);
  wh_plan_t nocols{};
  EXPECT_EQ(vnwhbind(&nocols, n.root, 1), WH_RC_NOCOLS);
  // Mixed operand types left in a tree are refused by the evaluator.
  Tree mix(op(WH_CEQ, {col("ID", 0, -8), str("1")}));
  ASSERT_EQ(vnwhbind(&plan, mix.root, 1), 0);
  std::vector<uint8_t> rows = readall(fid);
  int t = 0;
  EXPECT_EQ(wheval(nullptr, mix.root, rows.data(), nullptr, 1, nullptr, &t), WH_RC_BADTREE);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(VnWhere, PackSqueezesEmptySlotsAndFreesSurplusChainNodes) {
  std::vector<wh_node_t *> kids;
  for (int i = 0; i < 30; ++i) kids.push_back(i % 3 == 0 ? num(i) : nullptr);
  Tree t(opv(WH_LAND, kids));
  int64_t before = whpoolstat().freenodes;
  ASSERT_EQ(vnwhpack(t.root, nullptr), 0);
  EXPECT_EQ(whkidcount(t.root), 10);
  EXPECT_EQ(t->u.op.next, nullptr);
  EXPECT_EQ(whpoolstat().freenodes, before + 2);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(whgetkid(t.root, i)->u.litn.value, 3.0 * i);
  for (int i = 10; i < WH_KIDS; ++i) EXPECT_EQ(t->u.op.kids[i], nullptr);
  Tree e(op(WH_LOR, {nullptr, nullptr}));
  ASSERT_EQ(vnwhpack(e.root, nullptr), 0);
  EXPECT_EQ(whkidcount(e.root), 0);
  EXPECT_EQ(vnwhpack(nullptr, nullptr), WH_RC_BADTREE);
}

TEST_F(VnWhere, PlanReleaseFreesTreesTextAndSecondEvaluator) {
  static int released = 0;
  static wh_eval2_t e2{[](wh_eval2_t *) { ++released; }};
  wh_plan_t *plan = nullptr;
  ASSERT_EQ(whplanalloc(&plan), 0);
  plan->root = op(WH_LAND, {num(1), str(std::string(100, 'x'))});
  plan->idxtree = op(WH_CEQ, {col("ID", 0, -8), num(1)});
  plan->text = static_cast<char *>(hsmalloc(10));
  plan->eval2 = &e2;
  int64_t before = whpoolstat().freenodes;
  EXPECT_EQ(vnwhfree(plan), 0);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(whpoolstat().freenodes, before + 6);
  EXPECT_EQ(vnwhfree(nullptr), WH_RC_BADTREE);
}

// Damaged child lists bound to the table's columns, flagged and packed: a count below 0 or past the slots of
// the chain, a chain that loops back to the operator, a child that is its own ancestor. Each ends in the
// bad-tree status, and packing leaves the list as it was.
TEST_F(VnWhere, DamagedChildListsEndInAStatus) {
  da_fid_t *fid = open(0);
  ASSERT_NE(fid, nullptr);
  wh_plan_t plan{};
  plan.table = fid;
  enum { kNegative, kPastChain, kLoopingChain, kOwnAncestor };
  for (int damage : {kNegative, kPastChain, kLoopingChain, kOwnAncestor}) {
    SCOPED_TRACE(damage);
    std::vector<wh_node_t *> kids;
    for (int i = 0; i < 26; ++i) kids.push_back(i == 0 ? col("S", 0, 6) : num(i));
    Tree t(opv(WH_LOR, kids));
    wh_node_t *second = t->u.op.next;
    ASSERT_NE(second, nullptr);
    wh_node_t *kept = t->u.op.kids[5];
    switch (damage) {
      case kNegative: t->u.op.count = -3; break;
      case kPastChain: t->u.op.count = 2000000000; break;
      case kLoopingChain:
        second->u.op.next = t.root;
        t->u.op.count = 2000000000;
        break;
      case kOwnAncestor: t->u.op.kids[5] = t.root; break;
    }
    EXPECT_EQ(vnwhbind(&plan, t.root, 1), WH_RC_BADTREE);
    if (damage != kOwnAncestor) {
      EXPECT_EQ(vnwhcols(&plan, t.root), WH_RC_BADTREE);
      int64_t before = whpoolstat().freenodes;
      EXPECT_EQ(vnwhpack(t.root, nullptr), WH_RC_BADTREE);
      EXPECT_EQ(whpoolstat().freenodes, before) << "no node freed";
      EXPECT_EQ(t->u.op.next, second);
      EXPECT_NE(t->u.op.kids[0], nullptr);
    }
    // Repaired, the same list binds and packs.
    second->u.op.next = nullptr;
    t->u.op.count = 26;
    t->u.op.kids[5] = kept;
    EXPECT_EQ(vnwhbind(&plan, t.root, 1), 0);
    EXPECT_EQ(vnwhcols(&plan, t.root), 0);
    EXPECT_EQ(vnwhpack(t.root, nullptr), 0);
    EXPECT_EQ(whkidcount(t.root), 26);
  }
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
