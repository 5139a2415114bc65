// The planner's support routines on trees of the real parser and prepare phases: argument descriptors of
// typed function calls, the engine name, step unlinking, operand order and side swaps of joins over tagged
// equalities, and record-level control and index matches of tables whose member information, reopen, index
// list and key statistics come through the member layer from the table's engine routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hsengvec.h"
#include "sqlplansup.h"
#include "sqlprepfix.h"
#include "sqxstep.h"
#include "xikobtn.h"

namespace sqlplansup_test {

// What the tables' engine answers and was asked.
struct Engine {
  int16_t word = 0;        // the first word of member information 26
  int16_t kind = 7;        // its second word
  hs_rc_t info26rc = 0;    // the status of information 26
  hs_rc_t info27rc = 0;
  hs_rc_t reopenrc = 0;
  bool takes27 = true;     // a reopen applies the word information 27 set
  int info26 = 0, info27 = 0, reopens = 0;
  int16_t set27[2] = {0, 0};
  int16_t pending = 0;
  uint32_t reopenmode = 0;
  xik_key_t *keys = nullptr;  // the index list of slot 65
  std::vector<hs_rc_t> statrc;       // per index in list order: the statistics status
  std::vector<int64_t> distinct;     // and the distinct values
  int stats = 0;
};
Engine g;

hs_rc_t e_meminfo(void *, int32_t code, void *value) {
  if (code == 26) {
    ++g.info26;
    if (g.info26rc != 0) return g.info26rc;
    const int16_t w[2] = {g.word, g.kind};
    std::memcpy(value, w, 4);  // two 16-bit words, as the storage engine answers
    return 0;
  }
  if (code == 27) {
    ++g.info27;
    if (g.info27rc != 0) return g.info27rc;
    std::memcpy(g.set27, value, 4);
    g.pending = g.set27[0];
    return 0;
  }
  return 0;
}
hs_rc_t e_reopen(void *, uint32_t mode) {
  ++g.reopens;
  g.reopenmode = mode;
  if (g.reopenrc != 0) return g.reopenrc;
  if (g.takes27) g.word = g.pending;
  return 0;
}
hs_rc_t e_ikobtn(void *, xik_key_t **list) {
  *list = g.keys;
  return 0;
}
hs_rc_t e_ikstat(const xik_key_t *key, xik_stat_t *st) {
  ++g.stats;
  int i = 0;
  for (const xik_key_t *k = g.keys; k != nullptr && k != key; k = k->next) ++i;
  st->distinct = i < static_cast<int>(g.distinct.size()) ? g.distinct[static_cast<size_t>(i)] : 10;
  return i < static_cast<int>(g.statrc.size()) ? g.statrc[static_cast<size_t>(i)] : 0;
}

template <typename F>
void put(hpde_vector_t &v, int slot, F fn) {
  v.slot[slot] = reinterpret_cast<hpde_fn_t>(fn);
}

// An index of the table: its flags and key columns (1-based column numbers).
struct Index {
  int16_t flags;
  std::vector<int32_t> cols;
};

class PlanSup : public SqlPrepFix {
 protected:
  void SetUp() override {
    SqlPrepFix::SetUp();
    g = Engine{};
    maketable(c, 3);
    for (Table *t : {&a, &b, &c}) {
      put(t->vec, HPDE_MEMINFO, e_meminfo);
      put(t->vec, 20, e_reopen);
      put(t->vec, HPDE_IKOBTN, e_ikobtn);
      put(t->vec, HPDE_IKSTAT, e_ikstat);
    }
  }
  // The first node of the code in the tree, in walk order.
  sql_node_t *find(sql_node_t *tree, int16_t code) {
    sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == code) return n;
    return nullptr;
  }
  // The table's index list as its engine hands it out; name resolution's table record reads it.
  void indexes(Table &t, const std::vector<Index> &list) {
    store_.clear();
    store_.resize(list.size());
    xik_key_t *prev = nullptr;
    for (size_t i = 0; i < list.size(); ++i) {
      std::vector<unsigned char> &blk = store_[i];
      blk.assign(sizeof(xik_key_t) + list[i].cols.size() * sizeof(xik_col_t), 0);
      auto *k = reinterpret_cast<xik_key_t *>(blk.data());
      std::memcpy(k->tag, "KEYS", 4);
      std::memset(k->name, ' ', 32);
      k->name[0] = static_cast<char>('I' + i);
      k->namelen = 1;
      k->flags = list[i].flags;
      k->kind = list[i].cols.size() > 1 ? XIK_COMPOSITE : 1;
      k->ncols = static_cast<int32_t>(list[i].cols.size());
      for (size_t j = 0; j < list[i].cols.size(); ++j) {
        k->slot()[j].colnum = list[i].cols[j];
        k->slot()[j].index = k;
      }
      if (prev != nullptr) prev->next = k;
      prev = k;
    }
    g.keys = list.empty() ? nullptr : reinterpret_cast<xik_key_t *>(store_[0].data());
    sqlrslvnobs(ctx, &t.ref);
  }
  // The query node of a statement over table C, its select items bound to C's columns; child 0 is the list.
  sql_node_t *keysof(const char *sql) {
    fresh();
    sql_node_t *tree = parse(sql);
    if (tree == nullptr) return nullptr;
    sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == SQL_NAME) column(c, n, n->name.name, n->name.namelen);
    return query(tree);
  }

  Table c{"C", {"x", "y", "w"}};
  std::vector<std::vector<unsigned char>> store_;
};

// Every typed call gets its descriptor of 48 bytes a child: 1, the count, then 1 numeric and 2 character
// per argument in order; the function's symbol keeps it, and no other byte is set.
TEST_F(PlanSup, ArgumentDescriptors) {
  struct Case {
    const char *sql;
    std::vector<int> kinds;
  } cases[] = {
      {"SELECT ABS(x) FROM A;", {1}},
      {"SELECT SUBSTR(y, 1, 2) FROM A;", {2, 1, 1}},
      {"SELECT TRANWRD(y, 'a', z) FROM A, B;", {2, 2, 2}},
      {"SELECT MOD(x, 2) FROM A;", {1, 1}},
      {"SELECT COMPRESS(y, 'a') FROM A;", {2, 2}},
      {"SELECT TODAY() FROM A;", {}},
  };
  for (const Case &k : cases) {
    sql_node_t *tree = prepared(k.sql, nullptr, true);
    ASSERT_NE(tree, nullptr) << k.sql;
    ASSERT_EQ(ctx->status & SQL_ST_ERROR, 0) << k.sql << "\n" << all();
    sql_node_t *call = find(tree, SQL_FLST);
    ASSERT_NE(call, nullptr) << k.sql;
    sql_node_t *fn = sqtchild(call, 0);
    ASSERT_EQ(fn->code, SQL_SYM) << k.sql;
    ASSERT_EQ(sqlsymof(fn)->kind, SYM_CALC) << k.sql;
    sql_argspec_t *d = sqlargspec(ctx, call);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sqlsymof(fn)->calc.argspec, d) << k.sql;
    const auto *bytes = reinterpret_cast<const unsigned char *>(d);
    const size_t size = 48 * (k.kinds.size() + 1);
    std::vector<unsigned char> want(size, 0);
    want[0] = 1;
    const int64_t n = static_cast<int64_t>(k.kinds.size());
    std::memcpy(want.data() + 40, &n, 8);
    for (size_t i = 0; i < k.kinds.size(); ++i) want[48 + 16 * i] = static_cast<unsigned char>(k.kinds[i]);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + size), want) << k.sql;
    EXPECT_EQ(d->nargs, n);
  }
}

// The name itself, or eight blanks when it begins with a NUL or a blank; the value is the same 8 bytes.
TEST_F(PlanSup, EngineName) {
  struct Case {
    const char name[9];
    const char want[9];
  } cases[] = {
      {"VORN    ", "VORN    "}, {"ABCDEFGH", "ABCDEFGH"}, {"\0\0\0\0\0\0\0\0", "        "},
      {" VORN   ", "        "}, {"\0ORN    ", "        "}, {"VORN\0\0\0\0", "VORN    "},
  };
  for (const Case &k : cases) {
    std::memcpy(ctx->opts.engname, k.name, 8);
    char out[9] = "????????";
    const uint64_t v = sqlengname(ctx, out);
    EXPECT_EQ(std::string(out, 8), std::string(k.want, 8)) << k.name;
    uint64_t want = 0;
    std::memcpy(&want, k.want, 8);
    EXPECT_EQ(v, want);
  }
}

// The node's step leaves the list wherever it stands; a step not on the list, or a node without one, changes
// nothing.
TEST_F(PlanSup, StepUnlink) {
  auto order = [&] {
    std::vector<sql_node_t *> out;
    for (sqx_step_t *s = ctx->steps; s != nullptr; s = s->nextstep) out.push_back(s->stepnode);
    return out;
  };
  sql_node_t *n[4];
  for (sql_node_t *&x : n) x = sqtnew(ctx, SQL_SRC);
  for (int i = 0; i < 3; ++i) sqxstepnew(ctx, n[i]);
  sqxstepnew2(ctx, n[3]);  // a star-join sub-plan step: not listed
  using V = std::vector<sql_node_t *>;
  ASSERT_EQ(order(), (V{n[2], n[1], n[0]}));
  sqxstepunlink(ctx, n[1]);
  EXPECT_EQ(order(), (V{n[2], n[0]}));
  sqxstepunlink(ctx, n[1]);
  sqxstepunlink(ctx, n[3]);
  sql_node_t *bare = sqtnew(ctx, SQL_SRC);
  sqxstepunlink(ctx, bare);
  EXPECT_EQ(order(), (V{n[2], n[0]}));
  sqxstepunlink(ctx, n[2]);
  EXPECT_EQ(order(), (V{n[0]}));
  sqxstepunlink(ctx, n[0]);
  EXPECT_EQ(ctx->steps, nullptr);
}

// An equality of two tagged tables: its operands are exchanged only when the first is not within the mask.
TEST_F(PlanSup, OperandOrder) {
  sql_node_t *tree = prepared("SELECT * FROM A, B WHERE B.y = A.y;", nullptr, true);
  ASSERT_NE(tree, nullptr);
  sql_node_t *eq = find(tree, SQL_CEQ);
  ASSERT_NE(eq, nullptr);
  sql_node_t *bside = sqtchild(eq, 0), *aside = sqtchild(eq, 1);
  ASSERT_EQ(bside->tabset, 2);
  ASSERT_EQ(aside->tabset, 1);
  struct Case {
    int32_t mask;
    bool swapped;
  } cases[] = {{2, false}, {3, false}, {1, true}, {0, true}, {4, true}};
  for (const Case &k : cases) {
    sqtsetchild(ctx, eq, 0, bside);
    sqtsetchild(ctx, eq, 1, aside);
    sqljorder(ctx, eq, k.mask);
    EXPECT_EQ(sqtchild(eq, 0), k.swapped ? aside : bside) << k.mask;
    EXPECT_EQ(sqtchild(eq, 1), k.swapped ? bside : aside) << k.mask;
  }
}

// A join over the two tables of a statement with three key equalities written in mixed order: each swap
// exchanges the sides, the key description's slots and side values, and leaves every key's first operand
// on the new first side.
TEST_F(PlanSup, JoinSwapThreeKeys) {
  sql_node_t *tree =
      prepared("SELECT * FROM A, B WHERE A.y = B.y AND B.z = A.y AND A.y = B.z;", nullptr, true);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(ctx->status & SQL_ST_ERROR, 0) << all();
  sql_node_t *conj = find(tree, SQL_LAND);
  ASSERT_NE(conj, nullptr) << print(tree);
  ASSERT_EQ(conj->nkids, 3) << print(tree);
  // The sides: one table source of each table.
  sql_node_t *sa = sqtnew(ctx, SQL_SRC), *sb = sqtnew(ctx, SQL_SRC);
  sa->tabset = 1;
  sb->tabset = 2;
  sql_node_t *inputs = sqtnew(ctx, SQL_FROM);
  sqtsetchild(ctx, inputs, 0, sa);
  sqtsetchild(ctx, inputs, 1, sb);
  sql_node_t *join = sqtnew(ctx, SQL_JOIN);
  sqtsetchild(ctx, join, 0, nullptr);
  sqtsetchild(ctx, join, 1, inputs);
  sqtsetchild(ctx, join, 2, nullptr);
  sqtsetchild(ctx, join, 3, conj);
  void *lslots[3], *rslots[3];
  sqlp_keyinfo_t keys{lslots, rslots, nullptr, 3, 3, 1, 2, nullptr};
  auto firstsides = [&] {
    std::vector<int64_t> out;
    for (int32_t i = 0; i < conj->nkids; ++i) out.push_back(sqtchild(sqtchild(conj, i), 0)->tabset);
    return out;
  };
  ASSERT_EQ(firstsides(), (std::vector<int64_t>{1, 2, 1}));
  sqljswap(ctx, &keys, join);
  EXPECT_EQ(sqtchild(inputs, 0), sb);
  EXPECT_EQ(sqtchild(inputs, 1), sa);
  EXPECT_EQ(keys.left, rslots);
  EXPECT_EQ(keys.right, lslots);
  EXPECT_EQ(keys.side1, 2);
  EXPECT_EQ(keys.side2, 1);
  EXPECT_EQ(firstsides(), (std::vector<int64_t>{2, 2, 2}));
  sqljswap(ctx, &keys, join);
  EXPECT_EQ(sqtchild(inputs, 0), sa);
  EXPECT_EQ(keys.left, lslots);
  EXPECT_EQ(keys.side1, 1);
  EXPECT_EQ(firstsides(), (std::vector<int64_t>{1, 1, 1}));
  // One equality as the key itself, and a node holding a single equality.
  sql_node_t *eq = sqtchild(conj, 1);
  sqtsetchild(ctx, join, 3, eq);
  sqljswap(ctx, nullptr, join);
  EXPECT_EQ(sqtchild(eq, 0)->tabset, 2);
  sql_node_t *one = sqtnew(ctx, SQL_LAND);
  sqtsetchild(ctx, one, 0, eq);
  sqtsetchild(ctx, join, 3, one);
  sqljswap(ctx, nullptr, join);
  EXPECT_EQ(one->nkids, 1);
  EXPECT_EQ(sqtchild(one, 0), eq);
  EXPECT_EQ(sqtchild(eq, 0)->tabset, 1);
}

// Record-level control: member information 26 decides first (bit 0x8 of its first word); an explicit
// CNTLLEV= option keeps it off without a reopen; otherwise information 27 asks for it (word 8, the second
// word kept), the member is
// reopened in the table's mode and information 26 answers again. Failing calls answer 0.
TEST_F(PlanSup, ControlLevel) {
  struct Case {
    const char *what;
    int16_t word;
    const char *options;
    int32_t want;
    int reopens;
    hs_rc_t info26rc = 0, info27rc = 0, reopenrc = 0;
    bool takes27 = true;
  } cases[] = {
      {"in effect (8)", 8, nullptr, 1, 0},
      {"in effect (8), options given", 8, "CNTLLEV=MEM", 1, 0},
      {"in effect (8 with more bits)", 0xB, nullptr, 1, 0},
      {"off (2), no options: switched on", 2, nullptr, 1, 1},
      {"explicit", 0, "CNTLLEV=MEM", 0, 0},
      {"explicit after blanks", 2, "CNTLLEV   = MEM", 0, 0},
      {"explicit after another option", 2, "REUSE=YES CNTLLEV =REC", 0, 0},
      {"a longer word first, then explicit", 0, "CNTLLEVX CNTLLEV=REC", 0, 0},
      {"a longer word only", 0, "CNTLLEVX", 1, 1},
      {"a longer word then blanks and =", 0, "CNTLLEVX =REC", 1, 1},
      {"only blanks after the word", 0, "CNTLLEV   ", 1, 1},
      {"another character after blanks", 0, "CNTLLEV  REC", 1, 1},
      {"no case folding", 0, "cntllev=rec", 1, 1},
      {"the engine keeps it off", 0, nullptr, 0, 1, 0, 0, 0, false},
      {"information 26 fails", 8, nullptr, 0, 0, hs_rc(0x8001000B)},
      {"information 27 fails", 0, nullptr, 0, 0, 0, hs_rc(0x80040013)},
      {"the reopen fails", 0, nullptr, 0, 1, 0, 0, hs_rc(0x80010005)},
  };
  for (const Case &k : cases) {
    g = Engine{};
    g.word = k.word;
    g.info26rc = k.info26rc;
    g.info27rc = k.info27rc;
    g.reopenrc = k.reopenrc;
    g.takes27 = k.takes27;
    std::string opts = k.options != nullptr ? k.options : "";
    a.ref.opttext = k.options != nullptr ? opts.data() : nullptr;
    a.ref.optlen = static_cast<int16_t>(opts.size());
    a.ref.openmode = 0x4008;
    EXPECT_EQ(sqlcntllev(ctx, &a.ref), k.want) << k.what;
    EXPECT_EQ(g.reopens, k.reopens) << k.what;
    if (k.reopens > 0) {
      EXPECT_EQ(g.reopenmode, 0x4008u) << k.what;
      EXPECT_EQ(g.set27[0], 8) << k.what;
      EXPECT_EQ(g.set27[1], 7) << k.what;  // the second word as information 26 gave it
      EXPECT_EQ(g.info26, k.reopenrc == 0 ? 2 : 1) << k.what;
    }
    const bool explicitopt = k.want == 0 && k.reopens == 0 && k.info26rc == 0 && k.info27rc == 0;
    if (explicitopt) {
      EXPECT_EQ(g.info27, 0) << k.what;
    }
  }
  // A table that is not open has no control.
  sql_tabref_t closed{};
  EXPECT_EQ(sqlcntllev(ctx, &closed), 0);
}

// A key list of the table's columns matches an index with exactly those columns in any order, marked for
// matches (2 or 8) and not excluded (4), whose statistics succeed and show distinct values.
TEST_F(PlanSup, IndexMatch) {
  constexpr hs_rc_t kFail = hs_rc(0x80040011);
  struct Case {
    const char *what;
    const char *sql;  // the key list: the select list over C(x, y, w)
    std::vector<Index> list;
    int32_t want;
    std::vector<hs_rc_t> statrc = {};
    std::vector<int64_t> distinct = {};
  } cases[] = {
      {"(y, x) matches keys (x, y)", "SELECT x, y FROM C;", {{XIK_UNIQUE, {2, 1}}}, 1},
      {"(x, y) matches keys (y, x)", "SELECT y, x FROM C;", {{8, {1, 2}}}, 1},
      {"three columns never match two keys", "SELECT x, y FROM C;", {{XIK_UNIQUE, {1, 2, 3}}}, 0},
      {"two columns never match three keys", "SELECT x, y, w FROM C;", {{XIK_UNIQUE, {1, 2}}}, 0},
      {"three columns in another order", "SELECT w, x, y FROM C;", {{8, {2, 3, 1}}}, 1},
      {"other columns", "SELECT x, y FROM C;", {{XIK_UNIQUE, {1, 3}}}, 0},
      {"a single column", "SELECT w FROM C;", {{XIK_UNIQUE, {3}}}, 1},
      {"not marked for matches", "SELECT x, y FROM C;", {{0x10, {1, 2}}}, 0},
      {"excluded, then no other", "SELECT x, y FROM C;", {{XIK_UNIQUE | XIK_NOMISS, {1, 2}}}, 0},
      {"excluded, then a later one",
       "SELECT x, y FROM C;",
       {{XIK_UNIQUE | XIK_NOMISS, {1, 2}}, {8, {2, 1}}},
       1},
      {"no distinct values", "SELECT x, y FROM C;", {{XIK_UNIQUE, {1, 2}}}, 0, {}, {0}},
      {"statistics fail, then a later one",
       "SELECT x, y FROM C;",
       {{XIK_UNIQUE, {1, 2}}, {XIK_UNIQUE, {2, 1}}},
       1,
       {kFail, 0}},
      {"statistics fail", "SELECT x, y FROM C;", {{XIK_UNIQUE, {1, 2}}}, 0, {kFail}},
      {"no indexes", "SELECT x, y FROM C;", {}, 0},
  };
  for (const Case &k : cases) {
    g = Engine{};
    g.statrc = k.statrc;
    g.distinct = k.distinct;
    sql_node_t *q = keysof(k.sql);
    ASSERT_NE(q, nullptr) << k.what;
    ASSERT_EQ(sqtchild(sqtchild(q, 0), 0)->code, SQL_SYM) << k.what << "\n" << print(q);
    indexes(c, k.list);
    ASSERT_EQ(c.ref.keys, static_cast<void *>(g.keys)) << k.what;
    lines.clear();
    EXPECT_EQ(sqlidxmatch(q, &c.ref), k.want) << k.what;
    // A failing statistics call is reported.
    const bool failed = !k.statrc.empty() && k.statrc[0] < 0;
    EXPECT_EQ(!lines.empty(), failed) << k.what << "\n" << all();
  }
  // Statistics are asked only of indexes that could match.
  g = Engine{};
  sql_node_t *q = keysof("SELECT x, y FROM C;");
  indexes(c, {{0, {1, 2}}, {XIK_UNIQUE, {1}}, {XIK_UNIQUE, {1, 2}}});
  EXPECT_EQ(sqlidxmatch(q, &c.ref), 1);
  EXPECT_EQ(g.stats, 1);
}

}  // namespace sqlplansup_test
