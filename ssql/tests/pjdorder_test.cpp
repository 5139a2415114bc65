// The join order, join technique and hash sizing of the planner over trees of the real parser and phases
// on the scratch tables A(x, y), B(y, z), C(x, z), D(x, y) and E(y, z): the shape of the join tree, the
// "pjd$" and "why_join$" trace lines, the hash table figures, and a graph service failure failing the
// prepare.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "grfops.h"
#include "sqlpjd.h"
#include "sqlpjtech.h"
#include "sqlplan.h"
#include "sqlplansup.h"
#include "sqlprepfix.h"

namespace {

// The sizing of the hash table: the worked example of the default page, one page of build rows, rows too
// wide for two slots, and a build input too large for any page count.
TEST(HashSize, Table) {
  struct Case {
    const char *what;
    int64_t p, len;
    double bytes, rows;
    int32_t rc;
    int64_t a, b, c, x;
    int32_t n, s, m;
    int64_t e, t, cap, inmem, parts;
  };
  const Case cases[] = {
      {"worked example", 65515, 100, 1000000, 10000, 0, 112, 104, 120, 17, 13, 1, 13, 6540, 6529, 4635, 12, 13},
      {"one page", 65515, 100, 1000, 10, 0, 112, 104, 120, 1, 2, 0, 5, 2725, 2719, 1930, 5, 5},
      {"rows too wide", 65515, 70000, 700000, 10, 0, 70008, 70000, 70016, 11, 13, 1, 13, 0, 0, 0, 0, 1},
  };
  for (const Case &k : cases) {
    sqlp_hashsize_t h{};
    ASSERT_EQ(sqlphashsize(k.p, k.len, k.bytes, k.rows, &h), k.rc) << k.what;
    EXPECT_EQ(h.spill, k.a) << k.what;
    EXPECT_EQ(h.slot, k.b) << k.what;
    EXPECT_EQ(h.perslot, k.c) << k.what;
    EXPECT_EQ(h.x, k.x) << k.what;
    EXPECT_EQ(h.n, k.n) << k.what;
    EXPECT_EQ(h.s, k.s) << k.what;
    EXPECT_EQ(h.m, k.m) << k.what;
    EXPECT_EQ(h.e, k.e) << k.what;
    EXPECT_EQ(h.t, k.t) << k.what;
    EXPECT_EQ(h.capacity, k.cap) << k.what;
    EXPECT_EQ(h.inmemory, k.inmem) << k.what;
    EXPECT_EQ(h.partitions, k.parts) << k.what;
  }
  sqlp_hashsize_t h{};
  ASSERT_EQ(sqlphashsize(65515, 100, 1000000, 10000, &h), 0);
  EXPECT_NEAR(h.load, 1.99, 0.005);
  EXPECT_NEAR(h.overhead, 0.133, 0.001);
  EXPECT_EQ((h.slot + 16) * h.t, 783480);
  // So many pages that even 13 in memory leave too many partitions: no page count.
  EXPECT_EQ(sqlphashsize(65515, 100, 1e9, 1e7, &h), 1);
  for (const auto &[e, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 0}, {1, 0}, {2, 2}, {3, 3}, {4, 3}, {5, 5}, {9, 7}, {6540, 6529}, {2725, 2719}})
    EXPECT_EQ(sqlpprime(e), want) << e;
}

class PjdOrder : public SqlPrepFix {
 protected:
  void SetUp() override {
    SqlPrepFix::SetUp();
    for (Table *t : {&a, &b, &c, &d, &e}) rows(*t, 1000);
  }
  void TearDown() override {
    pjdsetgraphops(nullptr);
    SqlPrepFix::TearDown();
  }
  static void rows(Table &t, int64_t n) {
    t.ref.maxobs = n;
    t.ref.nobs = n;
  }
  // The statement through the prepare phases over the scratch tables; its query's top join.
  sql_node_t *stmt(const std::string &q) {
    sql_node_t *t = pulled(q, true);
    EXPECT_NE(t, nullptr) << q;
    EXPECT_EQ(ctx->status & SQL_ST_ERROR, 0) << q << all();
    return t;
  }
  sql_node_t *firstjoin() {
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == SQL_JOIN || n->code == SQL_OTRJ) {
        sqtwpop(ctx);
        return n;
      }
    return nullptr;
  }
  // The join tree as nested pairs of table names: "((A B) C)".
  static std::string shape(const sql_node_t *n) {
    if (n == nullptr) return "-";
    if (n->code == SQL_FIL || n->code == SQL_SORT || n->code == SQL_UNIQ) return shape(sqtchild(n, 1));
    if (n->code == SQL_SRC) {
      const sql_node_t *t = sqtchild(n, 1);
      const auto *ref = t != nullptr && t->code == SQL_TABL ? static_cast<const sql_tabref_t *>(t->tabl.tabref)
                                                           : nullptr;
      return ref != nullptr ? std::string(ref->name, 1) : "?";
    }
    if (n->code != SQL_JOIN && n->code != SQL_OTRJ) return "?";
    const sql_node_t *srcs = sqtchild(n, 1);
    std::string s = "(";
    for (int32_t k = 0; srcs != nullptr && k < srcs->nkids; ++k) s += (k > 0 ? " " : "") + shape(sqtchild(srcs, k));
    return s + ")";
  }
  // The lines of a message of the pass, by its text.
  int32_t count(int32_t number) const {
    switch (number) {
      case PJD_MSG_PAIR: return lineswith("pjd: the tables ");
      case PJD_MSG_NOCMP: return lineswith("pjd: no comparison links the sources");
      case 622: return lineswith("A join without an equality condition");
      case 627: return lineswith("The planner chooses a hash join.");
      case 213: return lineswith("The planner chooses a merge join.");
      default: return -1;
    }
  }
  int32_t lineswith(const std::string &part) const {
    int32_t n = 0;
    for (const std::string &l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // The join order pass alone over the statement (the technique choice may still swap a join's inputs).
  std::string order(const std::string &q) {
    if (stmt(q) == nullptr) return "";
    std::snprintf(ctx->opts.traceopts, sizeof ctx->opts.traceopts, "%s", "pjd$");
    lines.clear();
    sqlp_plan_t p{};
    p.ctx = ctx;
    EXPECT_EQ(sqlpjd(&p), 0) << q << all();
    return shape(firstjoin());
  }
  std::string plan(const std::string &q, const char *trace) {
    if (stmt(q) == nullptr) return "";
    std::snprintf(ctx->opts.traceopts, sizeof ctx->opts.traceopts, "%s", trace);
    lines.clear();
    EXPECT_EQ(sqlplan(ctx), 0) << q << all();
    return shape(firstjoin());
  }
};

// A chain A-B-C: the cheaper of A join B and B join C is built first, the third source joins that pair.
TEST_F(PjdOrder, ChainBuildsTheCheaperPairFirst) {
  const char *q = "select A.x, C.x from A, B, C where A.y = B.y and B.z = C.z;";
  rows(c, 100000);
  EXPECT_EQ(order(q), "(C (B A))") << all();
  // One pair is made; the rebuilt top join joins it with the third source.
  EXPECT_EQ(count(PJD_MSG_PAIR), 1) << all();
  fresh();
  rows(c, 10);
  rows(a, 100000);
  EXPECT_EQ(order(q), "((C B) A)") << all();
  EXPECT_EQ(count(PJD_MSG_PAIR), 1) << all();
}

// Two components: the search joins A-B-C, the greedy pass joins D-E by grade and the two results last.
TEST_F(PjdOrder, TwoComponents) {
  rows(c, 100000);
  EXPECT_EQ(order("select A.x, D.x from A, B, C, D, E where A.y = B.y and B.z = C.z and D.y = E.y;"),
            "((E D) (C (B A)))")
      << all();
  EXPECT_EQ(count(PJD_MSG_PAIR), 3) << all();
  // The top join has no condition left: its inputs meet as a step loop, noted once.
  fresh();
  rows(c, 100000);
  plan("select A.x, D.x from A, B, C, D, E where A.y = B.y and B.z = C.z and D.y = E.y;", "why_join$");
  EXPECT_EQ(count(622), 1) << all();
  EXPECT_TRUE(saw("**WHY_JOIN( 4)?: Not an equijoin, plan step loop join")) << all();
}

// No comparison at all: the two smallest sources are joined first.
TEST_F(PjdOrder, NoComparisonJoinsTheSmallest) {
  rows(a, 100000);
  EXPECT_EQ(order("select A.x, B.y, C.x from A, B, C;"), "(A (B C))") << all();
  EXPECT_EQ(count(PJD_MSG_NOCMP), 1) << all();
}

// A star of four tables, D(x, y, z, w) in the middle, all costs equal (10 rows each): the triples with more
// predicates sort first, and the first pair is the arm with two predicates. Moving the second predicate to
// another arm moves the first pair with it.
TEST_F(PjdOrder, StarTieBrokenByPredicateCount) {
  d.cols = {"x", "y", "z", "w"};
  maketable(d, 4);
  struct Case {
    const char *q, *shape, *firstpair;
  };
  const Case cases[] = {
      // A-D has two predicates: the triple A-D-B is first and A, D its first pair.
      {"select A.x from A, B, C, D where A.x = D.x and A.y = D.y and B.z = D.z and C.z = D.w;", "(C (B (A D)))",
       "0000000000000009"},
      // D-B has two: the same triple, its first pair B, D.
      {"select A.x from A, B, C, D where A.x = D.x and B.y = D.y and B.z = D.z and C.z = D.w;", "(C ((B D) A))",
       "000000000000000A"},
      // D-C has two: the triple A-D-C, enumerated after A-D-B, sorts first; its first pair C, D.
      {"select A.x from A, B, C, D where A.y = D.y and B.z = D.z and C.x = D.x and C.z = D.w;", "(B ((C D) A))",
       "000000000000000C"},
  };
  for (const Case &k : cases) {
    fresh();
    for (Table *t : {&a, &b, &c, &d}) rows(*t, 10);
    EXPECT_EQ(order(k.q), k.shape) << k.q << all();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(std::string("the tables ") + k.firstpair + " are joined"), std::string::npos)
        << k.q << all();
  }
  d.cols = {"x", "y"};
  maketable(d, 4);
}

// The equality trees of ten queries and the pairs the trace names.
TEST_F(PjdOrder, TenQueries) {
  struct Case {
    const char *q;
    const char *shape;
    int32_t pairs;
  };
  const Case cases[] = {
      {"select A.x from A, B where A.y = B.y;", "(B A)", 0},
      {"select A.x from A, B, C where A.y = B.y and B.z = C.z;", "(A (C B))", 1},
      {"select A.x from A, B, C where A.y = B.y and B.y = C.z;", "(A (B C))", 1},
      {"select A.x from A, B, C where A.y = B.y and A.x = C.x;", "(C (B A))", 1},
      {"select A.x from A, B, C, D where A.y = B.y and B.z = C.z and C.x = D.x;", "(A (B (D C)))", 2},
      {"select A.x from A, B, C, D, E where A.y = B.y and B.z = C.z and D.y = E.y;", "((D E) (A (C B)))", 3},
      {"select A.x from A, B, C where A.y = B.y and B.z < C.z;", "(C (B A))", 1},
      {"select A.x from A, B, C where A.y = B.y;", "(C (B A))", 1},
      {"select A.x from A, B, C, D where A.y = D.y and B.z = C.z;", "((B C) (D A))", 2},
      {"select A.x from A left join B on A.y = B.y;", "(B A)", 0},
      {"select A.x from A right join B on A.y = B.y;", "(A B)", 0},
  };
  for (const Case &k : cases) {
    fresh();
    EXPECT_EQ(order(k.q), k.shape) << k.q << all();
    EXPECT_EQ(count(PJD_MSG_PAIR), k.pairs) << k.q << all();
  }
}

// A failing graph service fails the prepare: the line, status bit 4 and the planner's result 1.
TEST_F(PjdOrder, GraphFailureFailsThePrepare) {
  static grf_ops_t failing{};
  static lst_ops_t lst{};
  grfopsinit(&failing, &lst);
  failing.components = [](sql_stmtctx_t *, const grf_ops_t *, grf_graph_t *, int32_t *, lst_cell_t **) -> int32_t {
    return -1;
  };
  pjdsetgraphops(&failing);
  ASSERT_NE(stmt("select A.x from A, B, C where A.y = B.y and B.z = C.z;"), nullptr);
  lines.clear();
  EXPECT_EQ(sqlplan(ctx), 1);
  EXPECT_NE(ctx->status & SQL_ST_EXECFAIL, 0);
  EXPECT_TRUE(saw("sqlpjd: analyze_graph() failed.")) << all();
}

// The technique of an inner equijoin: merge with sorts on both inputs, then made a hash join; MAGIC forces
// its technique.
TEST_F(PjdOrder, TechniqueAndPreference) {
  const char *q = "select A.x, B.z from A, B where A.y = B.y;";
  plan(q, "why_join$ what_join$");
  EXPECT_TRUE(saw("**WHY_JOIN( 1)?: Plan a Inner Join")) << all();
  EXPECT_TRUE(saw("**WHY_MERG( 1)?: Index join not selected, do merge join")) << all();
  EXPECT_TRUE(saw("**WHY_HASH( 1)?: merge xformed to hash join, num_hashjoins=1")) << all();
  EXPECT_EQ(count(627), 1) << all();
  const sqx_step_t *s = static_cast<const sqx_step_t *>(firstjoin()->data);
  EXPECT_EQ(std::string(s->methname), "sqxjhsh");
  ASSERT_NE(s->hashlay, nullptr);
  // The sorts the merge join needed went with it.
  EXPECT_EQ(shape(firstjoin()), "(A B)");
  EXPECT_NE(sqtchild(sqtchild(firstjoin(), 1), 0)->code, SQL_SORT) << all();

  fresh();
  ctx->jtech = 102;
  plan(q, "why_join$ what_join$");
  EXPECT_TRUE(saw("**WHY_NIDX( 1)?: Magic=102 (jtech_pref=merge) prohibits index")) << all();
  EXPECT_TRUE(saw("**WHY_NHSH( 1)?: magic=102 (jtech_pref=merge) prohibits hash")) << all();
  EXPECT_EQ(count(213), 1) << all();
  EXPECT_EQ(std::string(static_cast<const sqx_step_t *>(firstjoin()->data)->methname), "sqxjm");

  fresh();
  ctx->jtech = 101;
  plan(q, "why_join$ what_join$");
  EXPECT_EQ(lineswith("**WHY_"), 0) << all();
  EXPECT_EQ(std::string(static_cast<const sqx_step_t *>(firstjoin()->data)->methname), "sqxjsl");

  fresh();
  ctx->jtech = 103;
  plan(q, "why_join$");
  EXPECT_TRUE(saw("**WHY_JOIN( 1)?: Magic=103 (jtech_pref=hash) skips JM table order check")) << all();
  EXPECT_EQ(std::string(static_cast<const sqx_step_t *>(firstjoin()->data)->methname), "sqxjhsh");
}

// Two conditions on one outer column: the second is no key and is tested in the join's WHERE.
TEST_F(PjdOrder, RepeatedKeyColumnStaysInTheWhere) {
  plan("select A.x from A, B where A.y = B.y and A.y = B.z;", "");
  sql_node_t *j = firstjoin();
  const sqx_step_t *s = static_cast<const sqx_step_t *>(j->data);
  const auto *ki = static_cast<const sqlp_keyinfo_t *>(s->keyinfo);
  ASSERT_NE(ki, nullptr);
  EXPECT_EQ(ki->count, 1);
  ASSERT_NE(sqtchild(j, 2), nullptr) << print(j);
  EXPECT_EQ(sqtchild(j, 2)->code, SQL_CEQ) << print(j);
}

// The hash join limit: with MAXHASHJOIN 4 the fifth candidate stays a merge join and the trace names 4.
TEST_F(PjdOrder, FifthHashCandidateRefused) {
  ctx->maxhashjoin = 4;
  std::string q;
  for (int k = 0; k < 5; ++k) q += std::string(k > 0 ? " union all " : "") + "select A.x from A, B where A.y = B.y";
  q += ";";
  plan(q, "why_join$");
  EXPECT_EQ(lineswith("merge xformed to hash join"), 4) << all();
  EXPECT_EQ(lineswith("max # hash joins(4) reached"), 1) << all();
}

// PLLJFIRST offers every equijoin to the parallel join before anything else: refused, the choice goes on
// and the hash admission does not offer it again; accepted, no other technique is tried.
TEST_F(PjdOrder, ParallelJoinOfferedFirst) {
  const char *q = "select A.x, B.z from A, B where A.y = B.y;";
  sqlp_vec_t *v = sqlpvec();
  auto *saved = v->plljchoose;
  static int32_t offers = 0;
  offers = 0;
  v->plljchoose = [](sqlp_plan_t *, sql_node_t *) -> int32_t {
    ++offers;
    return 0;
  };
  ctx->opts.optflags2 |= 0x800;
  plan(q, "why_join$");
  EXPECT_TRUE(saw("**WHY_NPLL( 1)?: plljfirst and PLLJ Not Accepted")) << all();
  EXPECT_TRUE(saw("**WHY_MERG( 1)?: Index join not selected, do merge join")) << all();
  EXPECT_EQ(offers, 1) << all();
  // Without PLLJFIRST the parallel join is offered only when the hash admission refuses.
  fresh();
  offers = 0;
  ctx->opts.optflags2 &= ~int64_t{0x800};
  plan(q, "why_join$");
  EXPECT_EQ(lineswith("plljfirst"), 0) << all();
  EXPECT_EQ(offers, 0) << all();

  fresh();
  v->plljchoose = [](sqlp_plan_t *, sql_node_t *) -> int32_t { return 1; };
  ctx->opts.optflags2 |= 0x800;
  plan(q, "why_join$");
  EXPECT_TRUE(saw("**WHY_PLLJ( 1)?: plljfirst and PLLJ Accepted")) << all();
  EXPECT_EQ(lineswith("WHY_MERG"), 0) << all();
  EXPECT_EQ(lineswith("WHY_NIDX"), 0) << all();
  EXPECT_EQ(lineswith("WHY_HASH"), 0) << all();
  v->plljchoose = saved;
  ctx->opts.optflags2 &= ~int64_t{0x800};
}

// The "why_join$" decisions of a corpus of queries, as tags with their trace numbers and the numbers of
// the messages between them (the wording is not compared). A case line may start with "magic=N " or
// "rows=T:N " (table T gets N rows). With WHYJOIN_REGEN set the file is written back for review.
TEST_F(PjdOrder, WhyJoinGolden) {
  const std::string path = std::string(VORN_WHYJOIN_GOLDEN) + "/whyjoin.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases;
  std::string head, line;
  bool inhead = true;
  while (std::getline(in, line)) {
    if (inhead && line.rfind("#", 0) == 0) {
      head += line + "\n";
      continue;
    }
    inhead = false;
    if (line.rfind("> ", 0) == 0) cases.push_back({line.substr(2), ""});
    else if (!line.empty() && line[0] != '#' && !cases.empty()) cases.back().want += line + "\n";
  }
  ASSERT_FALSE(cases.empty());
  const std::regex tag(R"(\*\*(WHY_[A-Z]+)\( *(\d+)\))");
  const std::vector<std::pair<const char *, int32_t>> texts = {
      {"A join without an equality condition", 622}, {"The planner chooses a hash join.", 627},
      {"The planner chooses a merge join.", 213},     {"The planner chooses a step-loop join.", 216},
      {"The planner chooses an index join.", 231},    {"The merge join is made a hash join.", 671}};
  const bool regen = std::getenv("WHYJOIN_REGEN") != nullptr;
  std::ostringstream out;
  for (const Case &k : cases) {
    fresh();
    for (Table *t : {&a, &b, &c, &d, &e}) rows(*t, 1000);
    std::string q = k.text;
    while (true) {
      if (q.rfind("magic=", 0) == 0) {
        ctx->jtech = std::stoi(q.substr(6));
      } else if (q.rfind("rows=", 0) == 0) {
        Table *t = q[5] == 'A' ? &a : q[5] == 'B' ? &b : q[5] == 'C' ? &c : q[5] == 'D' ? &d : &e;
        rows(*t, std::stoll(q.substr(7)));
      } else {
        break;
      }
      q = q.substr(q.find(' ') + 1);
    }
    plan(q, "why_join$ what_join$");
    std::string got;
    for (const std::string &l : lines) {
      std::smatch m;
      if (std::regex_search(l, m, tag)) got += m[1].str() + " " + m[2].str() + "\n";
      for (const auto &[text, number] : texts)
        if (l.find(text) != std::string::npos) got += "msg " + std::to_string(number) + "\n";
    }
    if (!regen) {
      EXPECT_EQ(got, k.want) << k.text << all();
    }
    out << "> " << k.text << "\n" << got << "\n";
  }
  if (regen) std::ofstream(path) << head << "\n" << out.str();
  ctx->jtech = 0;
}

}  // namespace

namespace {

// The sort reuse pass over single-table queries: the operator codes of the plan from the top down.
class SortReuse : public PjdOrder {
 protected:
  std::string codes(const std::string &q) {
    plan(q, "");
    std::string out;
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code != SQL_SORT && n->code != SQL_UNIQ && n->code != SQL_AGGR && n->code != SQL_FIL &&
          n->code != SQL_SRC)
        continue;
      out += std::string(out.empty() ? "" : " ") + sqlcodename(ctx, n->code);
    }
    return out;
  }
  // The key symbols' names of a key-list node, with "-" for a descending key.
  static std::string keynames(const sql_node_t *list) {
    std::string out;
    for (int32_t k = 0; list != nullptr && k < list->nkids; ++k) {
      const sql_node_t *e = sqtchild(list, k);
      const sql_node_t *c = e != nullptr && (e->code == SQL_ASC || e->code == SQL_DESC) ? sqtchild(e, 0) : e;
      out += std::string(out.empty() ? "" : ",") + (e != nullptr && e->code == SQL_DESC ? "-" : "") + nameof(c);
    }
    return out;
  }
  sql_node_t *first(int16_t code) {
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == code) {
        sqtwpop(ctx);
        return n;
      }
    return nullptr;
  }
};

TEST_F(SortReuse, DistinctThenOrderRunsOneSort) {
  EXPECT_EQ(codes("select distinct A.x, A.y from A order by A.y, A.x;"), "UNIQ SRC") << all();
  const sql_node_t *u = first(SQL_UNIQ);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(keynames(sqtchild(u, 3)), "y,x") << print(u);
}

TEST_F(SortReuse, GroupByThenOrderByASecondKey) {
  EXPECT_EQ(codes("select A.x, A.y, count(*) as n from A group by A.x, A.y order by A.y;"), "AGGR SORT SRC")
      << all();
  const sql_node_t *g = first(SQL_AGGR);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(keynames(sqtchild(g, 3)), "y,x") << print(g);
  EXPECT_EQ(keynames(sqtchild(sqtchild(g, 1), 3)), "y,x") << print(g);
}

// ORDER BY over a merge join on its first key: the join's order serves, the sort goes and the join is not
// touched. On the second key of two the pairs change places: the join's keys, its equalities and both input
// sorts take the new order, and the sort goes. A descending key keeps the sort.
TEST_F(SortReuse, SortOverAMergeJoin) {
  ctx->jtech = 102;
  EXPECT_EQ(codes("select A.y, B.z from A, B where A.y = B.y order by A.y;"), "SORT SRC SORT SRC") << all();
  fresh();
  ctx->jtech = 102;
  EXPECT_EQ(codes("select A.x, A.y from A, D where A.x = D.x and A.y = D.y order by A.y;"), "SORT SRC SORT SRC")
      << all();
  const sql_node_t *j = first(SQL_JOIN);
  ASSERT_NE(j, nullptr);
  const auto *ki = static_cast<const sqlp_keyinfo_t *>(static_cast<const sqx_step_t *>(j->data)->keyinfo);
  ASSERT_NE(ki, nullptr);
  ASSERT_EQ(ki->count, 2);
  const auto *l0 = static_cast<const sql_sym_t *>(ki->left[0]);
  EXPECT_EQ(std::string(l0->name, l0->namelen), "y");
  const sql_node_t *in = sqtchild(j, 1);
  EXPECT_EQ(keynames(sqtchild(sqtchild(in, 0), 3)), "y,x") << print(j);
  EXPECT_EQ(keynames(sqtchild(sqtchild(in, 1), 3)), "y,x") << print(j);
  EXPECT_EQ(sqtchild(sqtchild(j, 3), 0), ki->conds[0]);
  fresh();
  ctx->jtech = 102;
  EXPECT_EQ(codes("select A.y, B.z from A, B where A.y = B.y order by A.y desc;"), "SORT SORT SRC SORT SRC")
      << all();
  ctx->jtech = 0;
}

// A UNIQ over a merge join ordered on exactly its keys takes the join's key order: B.y, A.y becomes A.y, B.y.
TEST_F(SortReuse, UniqTakesItsInputsOrder) {
  ctx->jtech = 102;
  plan("select distinct B.y, A.y from A, B where A.y = B.y;", "");
  const sql_node_t *u = first(SQL_UNIQ);
  ASSERT_NE(u, nullptr) << all();
  ASSERT_EQ(sqtchild(u, 1)->code, SQL_JOIN) << print(u);
  const sql_node_t *ordr = sqtchild(u, 3);
  ASSERT_NE(ordr, nullptr);
  ASSERT_EQ(ordr->nkids, 2);
  const sql_node_t *k0 = sqtchild(sqtchild(ordr, 0), 0);
  ASSERT_EQ(k0->code, SQL_SYM);
  EXPECT_EQ(sqlsymof(k0)->var.tabref, &a.ref) << print(u);
  const auto *us = static_cast<const sqx_step_t *>(u->data);
  ASSERT_EQ(us->nord, 2);
  EXPECT_EQ(static_cast<const sqlp_ordkey_t *>(us->ord->value)->sym, sqlsymof(k0));
  ctx->jtech = 0;
}

// GROUP BY over a merge join on the grouped column: the join's order serves the grouping and the summary's
// sort goes; grouped on another column the sort stays.
TEST_F(SortReuse, GroupingOverAnOrderedJoin) {
  ctx->jtech = 102;
  EXPECT_EQ(codes("select A.y, count(*) as n from A, B where A.y = B.y group by A.y;"), "AGGR SORT SRC SORT SRC")
      << all();
  fresh();
  ctx->jtech = 102;
  EXPECT_EQ(codes("select A.x, count(*) as n from A, B where A.y = B.y group by A.x;"),
            "AGGR SORT SORT SRC SORT SRC")
      << all();
  ctx->jtech = 0;
}

TEST_F(SortReuse, DescendingOrderOverAscendingGroupsKeepsItsSort) {
  EXPECT_EQ(codes("select A.y, count(*) as n from A group by A.y order by A.y desc;"), "SORT AGGR SORT SRC")
      << all();
}

}  // namespace

namespace {

// A table kept sorted by (x, -y) whose source selects x but not y promises x ascending only.
TEST_F(SortReuse, SortedTableSourcePromisesItsSelectedPrefix) {
  int32_t keys[2] = {1, -2};
  sql_sortinfo_t spec{};
  (void)sqlengname(ctx, spec.name);
  spec.nkeys = 2;
  spec.keys = keys;
  a.ref.sortinfo = &spec;
  a.ref.flags |= SQL_TREF_ORDERED;
  plan("select A.x from A;", "");
  const sql_node_t *src = first(SQL_SRC);
  ASSERT_NE(src, nullptr);
  const auto *s = static_cast<const sqx_step_t *>(src->data);
  ASSERT_EQ(s->nord, 1) << print(src);
  const auto *k = static_cast<const sqlp_ordkey_t *>(s->ord->value);
  EXPECT_EQ(std::string(k->sym->name, k->sym->namelen), "x");
  EXPECT_EQ(k->dir, 1);
  EXPECT_EQ(s->ordflags, 2 | 0x20);
  // Both keys selected: y comes descending after x.
  fresh();
  plan("select A.y, A.x from A;", "");
  s = static_cast<const sqx_step_t *>(first(SQL_SRC)->data);
  ASSERT_EQ(s->nord, 2);
  EXPECT_EQ(static_cast<const sqlp_ordkey_t *>(s->ord->next->value)->dir, 2);
  a.ref.sortinfo = nullptr;
}


// The sorted-WHERE choice for a sorted table of the server's own engine with a WHERE: as a join input it is
// filtered in parallel and promises no order; with SRTDTBLORDR and JOINWH1THR its WHERE runs single
// threaded and the order stays; a source that feeds no join or grouping keeps its order (the parallel
// WHERE is only noted).
TEST_F(SortReuse, SortedWhereChoice) {
  int32_t keys[2] = {1, -2};
  sql_sortinfo_t spec{};
  std::memcpy(spec.name, "VORNENG ", 8);
  spec.nkeys = 2;
  spec.keys = keys;
  auto srcof = [&](const Table &t) -> const sqx_step_t * {
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == SQL_SRC && sqtchild(n, 1) != nullptr && sqtchild(n, 1)->tabl.tabref == &t.ref) {
        sqtwpop(ctx);
        return static_cast<const sqx_step_t *>(n->data);
      }
    return nullptr;
  };
  const char *join = "select A.x, A.y, B.z from A, B where A.y = B.y and A.x > 1;";
  struct Case {
    const char *q;
    int64_t opts;
    const char *note;
    int32_t nord;
  };
  const Case cases[] = {
      {join, 0, "Sortedvornwhere on table A, use parallel where with orderby", 0},
      {join, 0x400 | 0x2000000, "Sortedvornwhere on table A, use single threaded where", 2},
      {"select A.x, A.y from A where A.x > 1;", 0, "Sortedvornwhere on table A, use parallel where with NO orderby", 2},
  };
  for (const Case &k : cases) {
    fresh();
    a.ref.sortinfo = &spec;
    a.ref.flags |= SQL_TREF_ORDERED;
    ctx->opts.optflags2 |= k.opts;
    plan(k.q, "adornsrc$");
    EXPECT_TRUE(saw(k.note)) << k.q << all();
    const sqx_step_t *s = srcof(a);
    ASSERT_NE(s, nullptr) << k.q;
    EXPECT_EQ(s->nord, k.nord) << k.q << all();
    ctx->opts.optflags2 &= ~k.opts;
  }
  a.ref.sortinfo = nullptr;
  a.ref.flags &= ~SQL_TREF_ORDERED;
}

}  // namespace
