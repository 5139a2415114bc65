// Fixtures of the WHERE set tests, served in process and by a real data server child: the one-column
// table (X = row % 10) and the value-partitioned cluster V (ID < 100, 100 <= ID < 200, the rest) made through
// table storage for an owner, the stored form of a tree, and the clauses with the outcome each must give.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../sda/tests/dacdf_test.h"
#include "../../sda/tests/dataset.h"
#include "../../wh/tests/whstore.h"
#include "dacrng.h"
#include "daiocb.h"
#include "dariom.h"
#include "hptok.h"

namespace hpwh {

using namespace whtest;

// Column X of the one-column table and column ID of the cluster, both numeric at offset 0.
inline wh_node_t *x() {
  wh_node_t *n = col("X", 0, -8);
  n->u.name.colnum = 1;
  return n;
}
inline wh_node_t *idc() {
  wh_node_t *n = col("ID", 0, -8);
  n->u.name.colnum = 1;
  return n;
}
inline std::string storedof(wh_node_t *t) {
  Tree hold(t);
  std::vector<uint8_t> b = stored(t);
  return std::string(b.begin(), b.end());
}

inline void ownedby(da_openreq_t *r, const char *owner8) {
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake(owner8, nullptr, &tok), 0);
  std::memcpy(r->owner, tok.b, 28);
}

// Table `name` of `owner8` with one numeric column X and `rows` rows, X = row % 10.
inline void mktable(const std::string &dir, const std::string &name, int rows, const char *owner8) {
  ASSERT_NO_FATAL_FAILURE(datest::init());
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = datest::request(name.c_str(), 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.dmrows = 64;
  ASSERT_NO_FATAL_FAILURE(ownedby(&r, owner8));
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  da_namestr_t v;
  dataset::column(v, "X", DA_VT_NUM, 0, 8, 1);
  ASSERT_EQ(DADEFVARS(f, 1, &v), 0);
  if (rows > 0) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    std::vector<double> x(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) x[static_cast<size_t>(i)] = (i + 1) % 10;
    da_iovec_t el;
    el.buf = x.data();
    ASSERT_EQ(DASETBUF(cb, &el, rows * 8), 0);
    el.count = rows;
    el.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}
inline double xof(int64_t row) { return static_cast<double>(row % 10); }

// The value-partitioned cluster V of `owner8`: member 0 takes ID < 100, member 1 ID >= 100 and ID < 200, the
// default member the rest; rows with ID 0..199 (the cluster's rows 1..200, 100 in each of the first two
// members), none in the default member.
inline void mkcluster(const std::string &dir, const char *owner8) {
  ASSERT_NO_FATAL_FAILURE(datest::init());
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = dactest::create_req("V", 0, 2, 0);
  r.nparts = 2;
  ASSERT_NO_FATAL_FAILURE(ownedby(&r, owner8));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  dactest::Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  std::vector<std::vector<uint8_t>> clauses;
  for (wh_node_t *t : {op(WH_CLT, {idc(), num(100)}),
                       op(WH_LAND, {op(WH_CGE, {idc(), num(100)}), op(WH_CLT, {idc(), num(200)})})}) {
    Tree hold(t);
    clauses.push_back(stored(t));
  }
  const uint8_t *ptrs[2] = {clauses[0].data(), clauses[1].data()};
  const int32_t lens[2] = {static_cast<int32_t>(clauses[0].size()), static_cast<int32_t>(clauses[1].size())};
  da_rangedef_t def;
  def.count = 2;
  def.clause = ptrs;
  def.len = lens;
  ASSERT_EQ(DADEFRANGES(fid, &def), 0);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(200 * dactest::kRowLen);
  for (int i = 0; i < 200; ++i) dactest::row(buf.data() + i * dactest::kRowLen, i, "r");
  da_iovec_t v;
  v.buf = buf.data();
  ASSERT_EQ(DASETBUF(cb, &v, 200 * dactest::kRowLen), 0);
  v.count = 200;
  v.pos = -1;
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// Clauses over the one-column table and the outcome each gives: the server applies it all (1), every row
// (2), no row (3), the client filters too (0). `match` says which rows qualify (none for outcome 0, whose
// rows the client filters).
struct Outcome {
  const char *what;
  std::function<wh_node_t *()> tree;
  int32_t outcome;
  bool contexts;  // the handle keeps its WHERE contexts
  bool (*match)(int64_t row);
};
inline const std::vector<Outcome> &outcomes() {
  static const std::vector<Outcome> v = {
      {"x = 5: the server applies it all", [] { return op(WH_CEQ, {x(), num(5)}); }, 1, true,
       [](int64_t r) { return xof(r) == 5; }},
      {"the constant 1: every row", [] { return num(1); }, 2, true, [](int64_t) { return true; }},
      {"1 = 2: no row", [] { return op(WH_CEQ, {num(1), num(2)}); }, 3, true, [](int64_t) { return false; }},
      {"x = 5 and LIKE with an escape: the client filters too",
       [] { return op(WH_LAND, {op(WH_CEQ, {x(), num(5)}), op(WH_LIKE, {x(), str("a%"), str("\\")})}); }, 0, true,
       nullptr},
  };
  return v;
}

// Clauses over the cluster V, the outcome, how many of its three members are always false, and the IDs of
// the rows they select.
struct Pruned {
  const char *what;
  std::function<wh_node_t *()> tree;
  int32_t outcome;
  int32_t falsemembers;
  bool (*match)(double id);
};
inline const std::vector<Pruned> &pruned() {
  static const std::vector<Pruned> v = {
      {"ID = 50: member 0 alone is planned", [] { return op(WH_CEQ, {idc(), num(50)}); }, 1, 2,
       [](double id) { return id == 50; }},
      {"ID = 150: member 1 alone", [] { return op(WH_CEQ, {idc(), num(150)}); }, 1, 2,
       [](double id) { return id == 150; }},
      {"ID > 50: both members with rows", [] { return op(WH_CGT, {idc(), num(50)}); }, 1, 1,
       [](double id) { return id > 50; }},
      {"ID = 1000: no member can hold it", [] { return op(WH_CEQ, {idc(), num(1000)}); }, 3, 3,
       [](double) { return false; }},
      {"ID < 0: only member 0 could, and none of its rows does", [] { return op(WH_CLT, {idc(), num(0)}); }, 1, 2,
       [](double id) { return id < 0; }},
  };
  return v;
}

}  // namespace hpwh
