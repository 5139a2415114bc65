// Parallel group-by from SQL text to rows: GROUP BY queries over T(K, G, X, C) of a domain served by a
// supervisor and its data server on 127.0.0.1 give the same rows with GRPSEL on (the groups computed by the
// table layer in its WHERE threads) as with it off (the ordinary summary); the plan trace shows which queries
// the check accepted and which ran as an ordinary summary; OLAPGRPSEL turns a refused query into a failure.
// Grouped queries and counts over a join of two tables run as the group-by over the parallel join.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "sqlsemparts.h"
#include "dasample.h"
#include "hpswtest.h"
#include "hsutil.h"
#include "sqlpgbsel.h"
#include "sqlprep.h"
#include "sqlsvc.h"
#include "sqxstep.h"

namespace {

constexpr char kLib[9] = "PGBTLIB ";
constexpr int kRows = 3000;

// K = 1..3000, G = "g<K mod 7>", X = K * 1.5 (missing when K is a multiple of 11), C = K mod 5.
double xof(int k) { return k % 11 == 0 ? hsmissval('.') : k * 1.5; }

std::string num(double d) {
  if (hsismiss(d)) return ".";
  char b[64];
  std::snprintf(b, sizeof b, "%.9g", d);
  return b;
}

struct Case {
  const char *text;
  const char *refused;  // null: run by the table layer under GRPSEL; else the reason of the refusal
  bool ordered;         // rows compared in the order fetched
};

class SqlPgbReal : public RealServer {
 protected:
  // Rows of T.
  virtual int rows() const { return kRows; }
  // The tables of a derived suite, made beside T and E.
  virtual void tables() {}
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(4);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "G", DA_VT_CHAR, 8, 8, 2);
    dasample::column(cols[2], "X", DA_VT_NUM, 16, 8, 3);
    dasample::column(cols[3], "C", DA_VT_NUM, 24, 8, 4);
    if (rows() > kRows * 100) {
      ASSERT_NO_FATAL_FAILURE(bigtable(cols));
    } else {
      std::vector<std::string> data;
      for (int k = 1; k <= rows(); ++k) {
        char row[32];
        rowof(k, row);
        data.emplace_back(row, 32);
      }
      ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, data, "alice"));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "E", cols, {}, "alice"));
    ASSERT_NO_FATAL_FAILURE(tables());
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sem.start();
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
    sess.mem->opts = sem.ctx->opts;
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    sess.mem->optsaved = 1;
  }
  // Row k of T.
  static void rowof(int k, char *row) {
    const double kv = k, x = xof(k), c = k % 5;
    std::string g = "g" + std::to_string(k % 7);
    g.resize(8, ' ');
    std::memcpy(row, &kv, 8);
    std::memcpy(row + 8, g.data(), 8);
    std::memcpy(row + 16, &x, 8);
    std::memcpy(row + 24, &c, 8);
  }
  // T written in batches with units of 4096 rows, as the data server makes a table of many rows.
  void bigtable(std::vector<da_namestr_t> &cols) {
    datest::init();
    da_libparm_t lp;
    lp.path = *dir_ + "/d2";
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    da_openreq_t r = hpsw::request("T", 1, "alice   ");
    r.dmrows = 4096;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, static_cast<int32_t>(cols.size()), cols.data()), 0);
    constexpr int32_t kBatch = 8192;
    std::vector<char> buf(static_cast<size_t>(kBatch) * 32);
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = reinterpret_cast<uint8_t *>(buf.data());
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    ASSERT_EQ(DASETBUF(cb, &el, kBatch * 32), 0);
    for (int at = 1; at <= rows(); at += kBatch) {
      const int32_t n = std::min(kBatch, rows() - at + 1);
      for (int32_t i = 0; i < n; ++i) rowof(at + i, buf.data() + static_cast<size_t>(i) * 32);
      el.count = n;
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
    }
    DAFREEIOCB(cb);
    ASSERT_EQ(darclos(fid), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  void TearDown() override {
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    sem.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  bool saw(const std::string &text) const { return said().find(text) != std::string::npos; }
  // Sets or clears option bits of the session for the next statements.
  void opts(int64_t set, int64_t clear) {
    sess.mem->opts.optflags2 = (sess.mem->opts.optflags2 | set) & ~clear;
  }
  // The rows of a query (values joined by blanks, numbers %.9g, missing "."); *rc the preparation's status;
  // the steps' methods in *methods; the fetch's last status in *fetched (else it must be the end of rows).
  std::vector<std::string> query(const std::string &text, bool sort = true, hs_rc_t *prc = nullptr,
                                 std::string *methods = nullptr, hs_rc_t *fetched = nullptr) {
    sem.lines.clear();
    sess.mem->opts.optflags |= SQL_OPT_PLAN;
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    sess.mem->opts.optflags &= ~SQL_OPT_PLAN;
    if (prc != nullptr) *prc = rc;
    else EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    if (methods != nullptr) {
      methods->clear();
      for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep) {
        std::string m(s->methname, sizeof s->methname);
        while (!m.empty() && (m.back() == ' ' || m.back() == '\0')) m.pop_back();
        *methods += m + " ";
      }
    }
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    EXPECT_EQ(sqldescsel(c, cols.data()), 0);
    std::vector<std::vector<char>> vals(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      vals[i].assign(static_cast<size_t>(std::max(cols[i].length, 8)), 0);
      cols[i].value = vals[i].data();
    }
    hs_rc_t f = 0;
    while ((f = sqlfetch(c, nullptr)) == 0) {
      std::string row;
      for (int32_t i = 0; i < n; ++i) {
        if (i > 0) row += ' ';
        if (cols[i].type == 1) {
          double d = 0;
          std::memcpy(&d, vals[i].data(), 8);
          row += num(d);
        } else {
          std::string v(vals[i].data(), static_cast<size_t>(cols[i].length));
          v.erase(v.find_last_not_of(' ') + 1);
          row += v;
        }
      }
      out.push_back(row);
    }
    if (fetched != nullptr) *fetched = f;
    else EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    if (sort) std::sort(out.begin(), out.end());
    return out;
  }
  void compare(const Case *cases, size_t n);
  SemParts sem;
  hp_sqlsess_t sess{};
};

// The queries compared with GRPSEL on and off: accepted ones (null), refused ones with their reason, and
// group-by inside larger queries ("?": only the rows count).
const Case kCases[] = {
    {"select g, count(*), sum(x) from pgbtlib.t group by g;", nullptr, false},
    {"select g, n(x), nmiss(x), avg(x), min(x), max(x), range(x) from pgbtlib.t group by g;", nullptr, false},
    {"select g, std(x), var(x), uss(x), css(x), stderr(x) from pgbtlib.t group by g;", nullptr, false},
    {"select g, freq(x), mean(x) from pgbtlib.t group by g;", nullptr, false},
    {"select g, c, count(*), sum(k) from pgbtlib.t group by g, c;", nullptr, false},
    {"select c, g, max(k) from pgbtlib.t group by c, g;", nullptr, false},
    {"select c, count(distinct g), sum(distinct c) from pgbtlib.t group by c;", nullptr, false},
    {"select g, count(distinct c), avg(distinct c), var(distinct c), std(distinct c) from pgbtlib.t group by g;",
     nullptr, false},
    {"select g, uss(distinct c), css(distinct c), stderr(distinct c) from pgbtlib.t group by g;", nullptr, false},
    {"select count(distinct g), count(distinct c) from pgbtlib.t;", nullptr, false},
    {"select g, sum(x) from pgbtlib.t group by g having max(c) > 1;", nullptr, false},
    {"select g, count(*) from pgbtlib.t group by g having count(*) > 428;", nullptr, false},
    {"select g, sum(x) from pgbtlib.t group by g having sum(x) > 1000000 and min(k) < 5;", nullptr, false},
    {"select g from pgbtlib.t group by g having count(*) > 1;", nullptr, false},
    {"select g, sum(x) from pgbtlib.t group by g having g > 'g2';", nullptr, false},
    {"select g, sum(x) from pgbtlib.t group by g order by 2 desc;", nullptr, true},
    {"select g, sum(x) as s from pgbtlib.t group by g order by g;", nullptr, true},
    {"select g, c, sum(x) from pgbtlib.t group by g, c order by g desc, 2;", nullptr, true},
    {"select c, min(g), max(g) from pgbtlib.t group by c order by c desc;", nullptr, true},
    {"select count(*), sum(x), min(g), max(g) from pgbtlib.t;", nullptr, false},
    {"select sum(x) as total, count(*) as n from pgbtlib.t;", nullptr, false},
    {"select g, sum(x) from pgbtlib.t where k > 100 group by g;", nullptr, false},
    {"select g, count(*) from pgbtlib.t where c = 2 or k between 10 and 20 group by g;", nullptr, false},
    {"select g, count(*) from pgbtlib.t where k > 100000 group by g;", nullptr, false},
    {"select g as grp, sum(x) from pgbtlib.t group by grp;", nullptr, false},
    // DISTINCT is dropped from MIN and MAX by the analysis (the value is the same): a plain MIN.
    {"select g, min(distinct x) from pgbtlib.t group by g;", nullptr, false},
    {"select g, cv(x) from pgbtlib.t group by g;", "Non-aggregate function", false},
    {"select g, sum(x) from pgbtlib.t group by g having cv(x) > 1;", "HAVING Clause rejected", false},
    // Grouping without aggregates becomes a distinct selection before the check: no parallel group-by.
    {"select g from pgbtlib.t group by g;", "", false},
    {"select g, count(*) from pgbtlib.e group by g;", "Empty table", false},
    {"select g, sum(x) + 1 from pgbtlib.t group by g;", "SYM_ASGN not resolved", false},
    // Group-by inside larger queries: an in-line view, an IN sub-query, a set operator.
    {"select * from (select g, sum(x) as s from pgbtlib.t group by g) where s > 0;", "?", false},
    {"select k from pgbtlib.t where c in (select max(c) from pgbtlib.t group by g) and k < 20;", "?", false},
    {"select g, count(*) from pgbtlib.t group by g union select g, max(c) from pgbtlib.t group by g;", "?",
     false},
    {"select count(*) from (select g, c from pgbtlib.t group by g, c having count(*) > 80);", "?", false},
    {"select a.k, v.s from pgbtlib.t a, (select g, sum(x) as s from pgbtlib.t group by g) v "
     "where a.g = v.g and a.k < 30;", "?", false},
    {"select a.k, v.s from pgbtlib.t a left join (select c, sum(x) as s from pgbtlib.t group by c) v "
     "on a.c = v.c where a.k < 30;", "?", false},
    {"select a.k from pgbtlib.t a where a.k < 30 and a.x < (select avg(x) from pgbtlib.t b group by c "
     "having c = 1);", "?", false},
};

// Each query of `cases` gives the rows of the ordinary summary; the accepted ones come from the table layer,
// the refused ones run as the ordinary summary after the reason is traced.
void SqlPgbReal::compare(const Case *cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case &c = cases[i];
    opts(0, PGB_OPT_GRPSEL);
    const std::vector<std::string> off = query(c.text, !c.ordered);
    EXPECT_FALSE(saw("PGB accepted")) << c.text;
    opts(PGB_OPT_GRPSEL, 0);
    const std::vector<std::string> on = query(c.text, !c.ordered);
    if (c.refused != nullptr && std::strcmp(c.refused, "?") == 0) {
      // Either way: only the rows count.
    } else if (c.refused == nullptr) {
      EXPECT_TRUE(saw("PGB accepted")) << c.text << "\n" << said();
    } else {
      EXPECT_FALSE(saw("PGB accepted")) << c.text << "\n" << said();
      if (*c.refused != 0) {
        EXPECT_TRUE(saw(std::string("+--Reason=") + c.refused)) << c.text << "\n" << said();
      }
    }
    EXPECT_EQ(on, off) << c.text << "\n" << said();
    EXPECT_FALSE(on.empty() && std::strstr(c.text, "pgbtlib.e") == nullptr && std::strstr(c.text, "100000") == nullptr)
        << c.text;
  }
}

TEST_F(SqlPgbReal, GroupByQueriesEqualWithGrpselOnAndOff) { compare(kCases, std::size(kCases)); }

sql_node_t *findcode(sql_node_t *n, int16_t code) {
  if (n == nullptr) return nullptr;
  if (n->code == code) return n;
  if (sqtisleaf(n)) return nullptr;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (sql_node_t *f = findcode(sqtchild(n, i), code)) return f;
  return nullptr;
}

// The state of the parallel group-by a prepared query planned, null when it has none.
const pgb_state_t *stateof(sql_stmtctx_t *c) {
  const sql_node_t *x = findcode(c->stmt, SQL_XPGB);
  const sql_node_t *extl = x != nullptr ? sqtchild(x, 1) : nullptr;
  return extl != nullptr ? static_cast<const pgb_state_t *>(extl->data) : nullptr;
}

std::string statname(const pgb_stat_t &e) { return std::string(e.raw, 8); }

// The request a query builds: statistics entries and their record, the HAVING tree, the names and labels of
// the result columns, the output order.
TEST_F(SqlPgbReal, TheRequestOfAPreparedQuery) {
  opts(PGB_OPT_GRPSEL, 0);
  auto prep = [&](const std::string &text) {
    sem.lines.clear();
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    EXPECT_EQ(sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n), 0) << text << said();
    return c;
  };
  {
    // A grouping column, SUM and the HAVING's MAX: three entries, the MAX after the select part.
    sql_stmtctx_t *c = prep("select g, sum(x) from pgbtlib.t group by g having max(c) > 1;");
    ASSERT_NE(c, nullptr);
    const pgb_state_t *st = stateof(c);
    ASSERT_NE(st, nullptr) << said();
    EXPECT_EQ(st->req.nstats, 3);
    EXPECT_EQ(st->req.nsel, 2);
    EXPECT_EQ(st->req.selreclen, 16);
    EXPECT_EQ(st->req.reclen, 24);
    EXPECT_EQ(st->req.ngroup, 1);
    EXPECT_NE(st->req.flags & PGB_RQ_HAVING, 0);
    EXPECT_EQ(statname(st->stats[0]), "        ");
    EXPECT_EQ(st->stats[0].w[0], 2);
    EXPECT_EQ(statname(st->stats[1]), "SUM     ");
    EXPECT_EQ(st->stats[1].w[0], 3);
    EXPECT_EQ(st->stats[1].w[2], 8);
    EXPECT_EQ(statname(st->stats[2]), "MAX     ");
    EXPECT_EQ(st->stats[2].w[0], 4);
    EXPECT_EQ(st->stats[2].w[2], 16);
    const sql_node_t *leaf = findcode(st->havtree, SQL_NAME);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(std::string(leaf->name.name, 8), "#000016#");
    EXPECT_EQ(leaf->vtype, -8);
    // The SUM item became the result column _TEMG002 labelled SUM(X); the output is in group order.
    const sql_node_t *x = findcode(c->stmt, SQL_XPGB);
    const sql_sym_t *sum = static_cast<const sql_sym_t *>(sqtchild(sqtchild(x, 0), 1)->symb.sym);
    ASSERT_EQ(sum->kind, SYM_PTCOL);
    EXPECT_EQ(std::string(sum->pt.col->name, static_cast<size_t>(sum->pt.col->namelen)), "_TEMG002");
    EXPECT_EQ(std::string(sum->pt.col->label, static_cast<size_t>(sum->pt.col->labellen)), "SUM(X)");
    EXPECT_EQ(st->norder, 1);
    EXPECT_EQ(st->order[0], 1);
    EXPECT_EQ(sqlstmtclose(c), 0);
  }
  {
    // HAVING COUNT(*) reuses the selected COUNT(*); a GROUP BY column that is not selected declares no order.
    sql_stmtctx_t *c = prep("select count(*), count(distinct g) from pgbtlib.t group by c having count(*) > 1;");
    ASSERT_NE(c, nullptr);
    const pgb_state_t *st = stateof(c);
    ASSERT_NE(st, nullptr) << said();
    EXPECT_EQ(st->req.nstats, 2);
    EXPECT_EQ(statname(st->stats[0]), "COUNT   ");
    EXPECT_EQ(st->stats[0].w[0], 0);
    EXPECT_EQ(statname(st->stats[1]), "COUNTD  ");
    EXPECT_EQ(st->norder, 0);
    EXPECT_EQ(sqlstmtclose(c), 0);
  }
  {
    // ORDER BY selected columns, one descending: the signed positions, which are also the output order.
    sql_stmtctx_t *c = prep("select g, c, sum(x) from pgbtlib.t group by g, c order by 1 desc, c;");
    ASSERT_NE(c, nullptr);
    const pgb_state_t *st = stateof(c);
    ASSERT_NE(st, nullptr) << said();
    ASSERT_EQ(st->req.norder, 2);
    EXPECT_EQ(st->orderspec[0], -1);
    EXPECT_EQ(st->orderspec[1], 2);
    EXPECT_EQ(st->norder, 2);
    EXPECT_EQ(findcode(c->stmt, SQL_SORT), nullptr);
    EXPECT_EQ(sqlstmtclose(c), 0);
  }
  {
    // ORDER BY an aggregate is no column of the table: the sort stays above the parallel group-by.
    sess.mem->opts.optflags |= SQL_OPT_PLAN;
    sql_stmtctx_t *c = prep("select g, sum(x) from pgbtlib.t group by g order by 2 desc;");
    sess.mem->opts.optflags &= ~SQL_OPT_PLAN;
    ASSERT_NE(c, nullptr);
    const pgb_state_t *st = stateof(c);
    ASSERT_NE(st, nullptr) << said();
    EXPECT_EQ(st->req.norder, 0);
    EXPECT_TRUE(saw("ORDER BY not resolved to SYM_VAR")) << said();
    EXPECT_NE(findcode(c->stmt, SQL_SORT), nullptr);
    EXPECT_EQ(sqlstmtclose(c), 0);
  }
}

// The group rows in the table layer's declared order.
TEST_F(SqlPgbReal, OrderByComesFromTheTableLayer) {
  opts(PGB_OPT_GRPSEL, 0);
  const std::vector<std::string> rows = query("select g, count(*) from pgbtlib.t group by g order by g desc;", false);
  ASSERT_TRUE(saw("PGB accepted")) << said();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows.front(), "g6 428");
  EXPECT_EQ(rows.back(), "g0 428");
}

// Under OLAPGRPSEL a query the check refuses fails instead of falling back.
TEST_F(SqlPgbReal, OlapgrpselFailsARefusedQuery) {
  opts(PGB_OPT_GRPSEL | PGB_OPT_OLAP, 0);
  hs_rc_t rc = 0;
  (void)query("select g, cv(x) from pgbtlib.t group by g;", true, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(saw("Olapgrpsel Group By query that cannot be executed by Parallel group-select")) << said();
  const std::vector<std::string> ok = query("select g, count(*) from pgbtlib.t group by g;");
  EXPECT_EQ(ok.size(), 7u) << said();
  // A DISTINCT statistic per group is refused under OLAPGRPSEL; over the whole table it runs.
  rc = 0;
  (void)query("select c, count(distinct g) from pgbtlib.t group by c;", true, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(saw("DISTINCT groupby not supported for Olapgrpsel")) << said();
  EXPECT_EQ(query("select count(distinct g) from pgbtlib.t;"), std::vector<std::string>{"7"}) << said();
  opts(0, PGB_OPT_OLAP);
}

// Grouping on formatted values under FMTGRPSEL: the request asks for it and the groups of the character
// column are those of the ordinary summary.
TEST_F(SqlPgbReal, FmtgrpselGroupsOnFormattedValues) {
  opts(0, PGB_OPT_GRPSEL);
  const std::vector<std::string> off = query("select g, count(*), sum(x) from pgbtlib.t group by g;");
  opts(PGB_OPT_GRPSEL | PGB_OPT_FMT, 0);
  const std::vector<std::string> on = query("select g, count(*), sum(x) from pgbtlib.t group by g;");
  EXPECT_TRUE(saw("PGB accepted")) << said();
  EXPECT_EQ(on, off) << said();
  sql_stmtctx_t *c = nullptr;
  int32_t n = 0;
  const std::string text = "select g, sum(x) from pgbtlib.t group by g;";
  ASSERT_EQ(sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n), 0) << said();
  const pgb_state_t *st = stateof(c);
  ASSERT_NE(st, nullptr);
  EXPECT_NE(st->req.flags & PGB_RQ_FMT, 0);
  EXPECT_EQ(sqlstmtclose(c), 0);
  opts(0, PGB_OPT_FMT);
}

// Group-by over a join of two tables: the join check's verdict for each query (accepted, or refused with
// its reason), and the rows of the ordinary summary either way. An accepted query runs as the group-by over
// the parallel join: its aggregation node becomes the join group-by node, the join below it.
TEST_F(SqlPgbReal, JoinCheckAcceptsAndRefuses) {
  struct JoinCase {
    const char *text;
    const char *verdict;  // "" accepted; else the reason of the refusal
  };
  const JoinCase cases[] = {
      {"select a.g, sum(b.x) from pgbtlib.t a, pgbtlib.t b where a.k = b.k group by a.g;", ""},
      {"select a.g, count(*), max(b.c) from pgbtlib.t a, pgbtlib.t b where a.k = b.k and a.c = b.c "
       "group by a.g;", ""},
      {"select a.g, b.c, min(a.x) from pgbtlib.t a, pgbtlib.t b where a.k = b.k group by a.g, b.c;", ""},
      {"select a.g, sum(b.x) from pgbtlib.t a, pgbtlib.t b where a.k = b.k group by a.g order by 2 desc;", ""},
      {"select a.g, sum(b.x) from pgbtlib.t a, pgbtlib.t b where a.k = b.k and b.c = 2 group by a.g;", ""},
      {"select a.g, count(distinct b.c) from pgbtlib.t a, pgbtlib.t b where a.k = b.k group by a.g;", ""},
      {"select a.g, sum(b.x) from pgbtlib.t a, pgbtlib.t b where a.k = b.k + 1 group by a.g;",
       "Parallel JOIN rejected"},
      {"select a.g, count(*) from pgbtlib.t a, pgbtlib.t b, pgbtlib.t c where a.k = b.k and b.k = c.k "
       "group by a.g;", "FROM child count"},
      {"select a.g, cv(b.x) from pgbtlib.t a, pgbtlib.t b where a.k = b.k group by a.g;",
       "Non-aggregate function"},
      {"select a.g, sum(b.x) from pgbtlib.t a, pgbtlib.t b where a.k = b.k group by a.g having cv(b.x) > 1;",
       "HAVING Clause rejected"},
      {"select a.g, sum(b.x) + 1 from pgbtlib.t a, pgbtlib.t b where a.k = b.k group by a.g;",
       "SYM_ASGN not resolved"},
      {"select a.g, sum(b.x) from pgbtlib.t a left join pgbtlib.t b on a.k = b.k group by a.g;", ""},
      {"select a.g, sum(b.x) from pgbtlib.t a left join pgbtlib.t b on a.k = b.k where b.c > 1 or a.c = 0 "
       "group by a.g;", ""},
      {"select v.g, sum(b.x) from (select g, k from pgbtlib.t where c = 1) v, pgbtlib.t b where v.k = b.k "
       "group by v.g;", ""},
  };
  for (const JoinCase &c : cases) {
    opts(0, PGB_OPT_GRPSEL);
    const std::vector<std::string> off = query(c.text);
    EXPECT_FALSE(saw("PGBJOIN accepted")) << c.text;
    opts(PGB_OPT_GRPSEL, 0);
    const std::vector<std::string> on = query(c.text);
    if (*c.verdict == 0) {
      EXPECT_TRUE(saw("PGBJOIN accepted")) << c.text << "\n" << said();
    } else {
      EXPECT_FALSE(saw("PGBJOIN accepted")) << c.text << "\n" << said();
      EXPECT_TRUE(saw(std::string("+--Reason=") + c.verdict)) << c.text << "\n" << said();
    }
    EXPECT_FALSE(saw("PGB accepted")) << c.text << "\n" << said();
    EXPECT_EQ(on, off) << c.text << "\n" << said();
    EXPECT_FALSE(on.empty()) << c.text;
  }
  // An accepted join replaces the ordinary summary in the plan: the join lies under the group-by node.
  const std::string text = cases[0].text;
  sql_stmtctx_t *c = nullptr;
  int32_t n = 0;
  ASSERT_EQ(sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n), 0) << said();
  const sql_node_t *x = findcode(c->stmt, SQL_XPJN);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(findcode(c->stmt, SQL_AGGR), nullptr);
  const sql_node_t *join = sqtchild(x, 2);
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->code, SQL_JOIN);
  ASSERT_NE(join->data, nullptr);
  EXPECT_EQ(std::string(static_cast<const sqx_step_t *>(join->data)->methname, 7), "sqxjpll");
  EXPECT_EQ(sqlstmtclose(c), 0);
}

// The join check's refusal under OLAPGRPSEL fails the statement as the single-table check's does; a second
// aggregate view in one FROM list is not made a second single-table group-by.
TEST_F(SqlPgbReal, JoinRefusalsUnderOlapgrpselAndTwoViews) {
  opts(PGB_OPT_GRPSEL | PGB_OPT_OLAP, 0);
  hs_rc_t rc = 0;
  (void)query("select a.g, count(*) from pgbtlib.t a, pgbtlib.t b, pgbtlib.t c where a.k = b.k and b.k = c.k "
              "group by a.g;", true, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(saw("PGBJOIN rejected at line 2804")) << said();
  EXPECT_TRUE(saw("Olapgrpsel Group By query that cannot be executed by Parallel group-select")) << said();
  rc = 0;
  (void)query("select a.g, count(distinct b.c) from pgbtlib.t a, pgbtlib.t b where a.k = b.k group by a.g;", true,
              &rc);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(saw("PGB rejected at line 2956")) << said();
  EXPECT_TRUE(saw("+--Reason=DISTINCT groupby not supported for Olapgrpsel")) << said();
  // An accepted join runs as the group-by over the parallel join.
  EXPECT_EQ(query("select a.c, count(*) from pgbtlib.t a, pgbtlib.t b where a.k = b.k group by a.c;").size(), 5u)
      << said();
  EXPECT_TRUE(saw("PGBJOIN accepted")) << said();
  opts(0, PGB_OPT_OLAP);
  const std::string two = "select v1.g, v1.s, v2.n from (select g, sum(x) as s from pgbtlib.t group by g) v1, "
                          "(select g, count(*) as n from pgbtlib.t group by g) v2 where v1.g = v2.g;";
  opts(0, PGB_OPT_GRPSEL);
  const std::vector<std::string> off = query(two);
  opts(PGB_OPT_GRPSEL, 0);
  const std::vector<std::string> on = query(two);
  EXPECT_EQ(on, off) << said();
  EXPECT_TRUE(saw("PGB accepted")) << said();
  EXPECT_TRUE(saw("PGB rejected at line 1306")) << said();
  EXPECT_TRUE(saw("+--Reason=Join limited to one pgb FROM")) << said();
  EXPECT_EQ(on.size(), 7u) << said();
}

// A table of many blocks, read by several WHERE threads whose groups the table layer merges: the rows of
// the ordinary summary, many groups and few.
class SqlPgbRealBig : public SqlPgbReal {
 protected:
  int rows() const override { return 200000; }
};

TEST_F(SqlPgbRealBig, ManyBlocksGiveTheRowsOfTheOrdinarySummary) {
  const char *texts[] = {
      "select g, count(*), sum(x), min(x), max(x), avg(x) from pgbtlib.t group by g;",
      "select k, count(*), sum(x) from pgbtlib.t where k <= 50000 group by k;",
      "select c, count(distinct k), sum(distinct c) from pgbtlib.t group by c;",
      "select g, c, sum(k) from pgbtlib.t group by g, c having sum(k) > 571430000 order by 3 desc;",
  };
  for (const char *t : texts) {
    opts(0, PGB_OPT_GRPSEL);
    const std::vector<std::string> off = query(t);
    opts(PGB_OPT_GRPSEL, 0);
    const std::vector<std::string> on = query(t);
    EXPECT_TRUE(saw("PGB accepted")) << t << "\n" << said();
    EXPECT_FALSE(on.empty()) << t;
    EXPECT_EQ(on, off) << t;
  }
}

// Group-by over a parallel join. U(K, G, H, Y): 900 rows i, K = (7i mod 2500) + 1 (keys met twice, and
// keys T lacks), G = "g<i mod 9>", H = "h<i mod 4>", Y = i mod 13 (missing when i is a multiple of 17).
// P(K, T): 100 rows of the one key 5, texts numbering the rows (708-byte rows, 92 to a join group buffer).
// W(K, T): 3000 rows of the keys 1..3000. Grouped queries and counts over joins run as the parallel merge
// join whose workers group (or count) the pairs and give the rows of the serial plans (GRPSEL off, and
// NOPLLJOIN); a worker's failure ends the statement with the failure and a later statement runs normally.
class SqlPjnGroup : public SqlPgbReal {
 protected:
  static constexpr int kText = 700;
  static std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
  static std::string text(const std::string &s, size_t n) {
    std::string t = s;
    t.resize(n, ' ');
    return t;
  }
  void tables() override {
    std::vector<da_namestr_t> u(4);
    dasample::column(u[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(u[1], "G", DA_VT_CHAR, 8, 8, 2);
    dasample::column(u[2], "H", DA_VT_CHAR, 16, 8, 3);
    dasample::column(u[3], "Y", DA_VT_NUM, 24, 8, 4);
    std::vector<std::string> rows;
    for (int i = 1; i <= 900; ++i)
      rows.push_back(num8((7 * i) % 2500 + 1) + text("g" + std::to_string(i % 9), 8) +
                     text("h" + std::to_string(i % 4), 8) + num8(i % 17 == 0 ? hsmissval('.') : i % 13));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "U", u, rows, "alice"));
    std::vector<da_namestr_t> p(2);
    dasample::column(p[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(p[1], "T", DA_VT_CHAR, 8, kText, 2);
    rows.clear();
    for (int i = 1; i <= 100; ++i) rows.push_back(num8(5) + text("p" + std::to_string(i), kText));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "P", p, rows, "alice"));
    rows.clear();
    for (int i = 1; i <= 3000; ++i) rows.push_back(num8(i) + text("w" + std::to_string(i), kText));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "W", p, rows, "alice"));
  }
  void reset(const std::string &words) {
    const std::string t = "reset " + words + ";";
    ASSERT_EQ(sqlexectxt2(&sess, t.data(), static_cast<int64_t>(t.size())), 0) << t << "\n" << said();
  }
  void grpsel(bool on) { opts(on ? PGB_OPT_GRPSEL : 0, on ? 0 : PGB_OPT_GRPSEL); }
  std::vector<std::string> query(const std::string &t, std::string *methods = nullptr, hs_rc_t *fetched = nullptr) {
    return SqlPgbReal::query(t, true, nullptr, methods, fetched);
  }
  // The query's rows under GRPSEL over the parallel join (its group-by method in the plan) equal to the
  // rows of the ordinary summary (GRPSEL off) and of the serial join (NOPLLJOIN).
  void same(const std::string &t, const char *threads = "concurrency=2") {
    SCOPED_TRACE(t);
    std::string m;
    reset(std::string("jtech_pref=merge plljoin ") + threads);
    grpsel(false);
    const std::vector<std::string> off = query(t, &m);
    EXPECT_EQ(m.find("sqxxpjn"), std::string::npos) << m;
    reset("noplljoin");
    grpsel(true);
    const std::vector<std::string> serial = query(t, &m);
    EXPECT_EQ(m.find("sqxjpll"), std::string::npos) << m;
    reset(std::string("plljoin ") + threads);
    const std::vector<std::string> on = query(t, &m);
    EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m << "\n" << said();
    EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
    EXPECT_TRUE(saw("Parallel Merge Join with Group By Method Selected")) << said();
    EXPECT_EQ(serial, off);
    EXPECT_EQ(on, off) << said();
  }
};

// COUNT(*) over the join alone: the workers only count pairs, one row holding the count; with nothing
// joined the count is 0.
TEST_F(SqlPjnGroup, CountOfPairsEqualsTheSerialCount) {
  for (const char *threads : {"concurrency=1", "concurrency=2", "concurrency=4"}) {
    same("select count(*) from pgbtlib.t a join pgbtlib.u b on a.k = b.k;", threads);
    same("select count(*) from pgbtlib.t a, pgbtlib.u b where a.g = b.g;", threads);
  }
  same("select count(*) from pgbtlib.t a left join pgbtlib.u b on a.k = b.k;");
  same("select count(*) as n from pgbtlib.u b left join pgbtlib.t a on b.k = a.k;");
  // A post-join WHERE needs the pairs: the count comes from the group-by of the pairs it keeps.
  same("select count(*) from pgbtlib.t a left join pgbtlib.u b on a.k = b.k where b.y > 5 or a.c = 1;");
  reset("plljoin concurrency=2");
  grpsel(true);
  EXPECT_EQ(query("select count(*) from pgbtlib.t a, pgbtlib.u b where a.k = b.k and b.y > 1000;"),
            std::vector<std::string>{"0"});
  std::string m;
  EXPECT_EQ(query("select count(*) from pgbtlib.t a join pgbtlib.u b on a.g = b.g;", &m),
            std::vector<std::string>{"300000"});
  EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
}

// Grouped queries over inner and left joins, on numeric and character keys, with and without a post-join
// WHERE (evaluated by each worker), every common statistic, DISTINCT, HAVING and ORDER BY.
TEST_F(SqlPjnGroup, GroupedJoinsGiveTheSerialRows) {
  const char *texts[] = {
      "select a.g, count(*), sum(b.y), min(a.x), max(b.y), avg(a.x) from pgbtlib.t a, pgbtlib.u b "
      "where a.k = b.k group by a.g;",
      "select a.g, count(*), sum(b.y), n(b.y), nmiss(b.y) from pgbtlib.t a left join pgbtlib.u b on a.k = b.k "
      "group by a.g;",
      "select b.h, count(*), max(a.k), min(b.g) from pgbtlib.u b left join pgbtlib.t a on b.k = a.k group by b.h;",
      "select a.c, count(*), sum(b.y), std(a.x), var(b.y) from pgbtlib.t a, pgbtlib.u b where a.g = b.g "
      "group by a.c;",
      "select b.h, a.c, count(*), sum(a.k) from pgbtlib.t a, pgbtlib.u b where a.k = b.k group by b.h, a.c "
      "order by 4 desc;",
      "select a.c, count(distinct b.h), sum(distinct b.y) from pgbtlib.t a, pgbtlib.u b where a.k = b.k "
      "group by a.c;",
      "select a.g, sum(b.y) from pgbtlib.t a, pgbtlib.u b where a.k = b.k group by a.g having count(*) > 10;",
      "select a.g, sum(b.y), count(*) from pgbtlib.t a left join pgbtlib.u b on a.k = b.k where b.y > 3 or a.c = 0 "
      "group by a.g;",
      "select a.c, count(*), sum(b.y) from pgbtlib.t a left join pgbtlib.u b on a.k = b.k "
      "where b.h = 'h1' or b.y < 2 group by a.c;",
      "select count(*), sum(a.x) from pgbtlib.t a left join pgbtlib.u b on a.k = b.k where b.y > 5;",
      "select b.g, min(a.x), max(a.x) from pgbtlib.t a, pgbtlib.u b where a.k = b.k and b.y >= 2 group by b.g;",
      "select a.c, count(*), sum(b.y), n(a.k) from pgbtlib.t a right join pgbtlib.u b on a.k = b.k group by a.c;",
      "select a.c, b.h, count(*), sum(b.y) from pgbtlib.t a full join pgbtlib.u b on a.k = b.k group by a.c, b.h;",
  };
  for (const char *t : texts) same(t);
  same(texts[0], "concurrency=4");
  same(texts[7], "concurrency=1");
  // ORDER BY is the group-by's: the rows come in that order.
  {
    const std::string t = "select b.h, a.c, count(*), sum(a.k) from pgbtlib.t a, pgbtlib.u b where a.k = b.k "
                          "group by b.h, a.c order by 1 desc, 2;";
    reset("plljoin concurrency=2");
    grpsel(false);
    const std::vector<std::string> off = SqlPgbReal::query(t, false);
    grpsel(true);
    std::string m;
    EXPECT_EQ(SqlPgbReal::query(t, false, nullptr, &m), off);
    EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
    EXPECT_EQ(off.size(), 20u);
  }
  // A preference for other join techniques does not keep the join under the group-by from being parallel.
  same("select a.c, count(*), sum(b.y) from pgbtlib.t a, pgbtlib.u b where a.k = b.k and a.k <= 400 group by a.c;",
       "concurrency=2 jtech_pref=seq");
  same(texts[1], "concurrency=2 jtech_pref=hash");
  same(texts[2], "concurrency=2 jtech_pref=seq");
  // With generated code for the statement's expressions.
  sess.mem->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
  same(texts[0]);
  same(texts[7]);
  sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
  // The grouped join as an in-line view joined to other rows.
  same("select v.g, v.n, s.k from (select a.g, count(*) as n from pgbtlib.t a, pgbtlib.u b where a.k = b.k "
       "group by a.g) v, pgbtlib.t s where s.k <= 3;");
  same("select s.k, v.n from pgbtlib.t s left join (select a.c, count(*) as n from pgbtlib.t a, pgbtlib.u b "
       "where a.k = b.k group by a.c) v on s.c = v.c where s.k <= 20;");
  // An inner join keeps a condition on both tables in the join itself, which the parallel join refuses:
  // the query runs as the ordinary summary, with the same rows.
  const char *refused[] = {
      "select a.g, count(*), sum(b.y) from pgbtlib.t a, pgbtlib.u b where a.k = b.k and a.c < b.y group by a.g;",
      "select count(*) from pgbtlib.t a, pgbtlib.u b where a.g = b.g and a.x > b.y * 300;",
  };
  for (const char *t : refused) {
    SCOPED_TRACE(t);
    std::string m;
    reset("plljoin concurrency=2");
    grpsel(false);
    const std::vector<std::string> off = query(t);
    grpsel(true);
    EXPECT_EQ(query(t, &m), off);
    EXPECT_EQ(m.find("sqxxpjn"), std::string::npos) << m;
    EXPECT_TRUE(saw("PGBJOIN rejected at line 2856")) << said();
    EXPECT_FALSE(off.empty());
  }
}

// A worker that cannot write its key group's spill file fails: the statement ends with the failure (no
// hang, no rows), and the next statement runs normally. A statement closed after a few of its many group
// rows (more than its queue's buffers hold, so the merge waits for the reader) ends without a hang.
TEST_F(SqlPjnGroup, WorkerFailureAndEarlyCloseEndTheStatement) {
  const char *old = std::getenv("WORKPATH");
  const std::string saved = old != nullptr ? old : "";
  // The texts make the rows long: both key groups of 100 rows spill.
  const std::string text =
      "select a.k, count(*), min(a.t), max(b.t) from pgbtlib.p a, pgbtlib.p b where a.k = b.k group by a.k;";
  reset("jtech_pref=merge plljoin concurrency=2");
  grpsel(true);
  setenv("WORKPATH", (*dir_ + "/no/such/folder").c_str(), 1);
  hs_rc_t f = 0;
  std::string m;
  EXPECT_TRUE(query(text, &m, &f).empty()) << said();
  EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
  EXPECT_NE(f, 0);
  EXPECT_NE(f, SQL_RC_EOD);
  if (old != nullptr) setenv("WORKPATH", saved.c_str(), 1);
  else unsetenv("WORKPATH");
  EXPECT_EQ(query(text), std::vector<std::string>{"5 10000 p1 p99"}) << said();
  const std::string many = "select a.k, max(b.t) from pgbtlib.w a, pgbtlib.w b where a.k = b.k group by a.k;";
  for (int64_t limit : {5, 0}) {
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    ASSERT_EQ(sqlprepsel(&sess, many.data(), static_cast<int64_t>(many.size()), &c, &n), 0) << said();
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    ASSERT_EQ(sqldescsel(c, cols.data()), 0);
    std::vector<std::vector<char>> vals(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      vals[i].assign(static_cast<size_t>(std::max(cols[i].length, 8)), 0);
      cols[i].value = vals[i].data();
    }
    for (int64_t k = 0; k < limit; ++k) EXPECT_EQ(sqlfetch(c, nullptr), 0);
    EXPECT_EQ(sqlstmtclose(c), 0);
  }
  m.clear();
  EXPECT_EQ(query(many, &m).size(), 3000u);
  EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
}

// A table of 10M rows: the first 30 queries (every statistic, the DISTINCT ones, HAVING, ORDER BY by name and
// by position, both directions, WHERE, the refusals) give the rows of the ordinary summary, and so does
// grouping on formatted values under FMTGRPSEL.
class SqlPgbRealTenMillion : public SqlPgbReal {
 protected:
  int rows() const override { return 10000000; }
};

TEST_F(SqlPgbRealTenMillion, ThirtyQueriesGiveTheRowsOfTheOrdinarySummary) {
  static_assert(std::size(kCases) >= 30);
  const auto t0 = std::chrono::steady_clock::now();
  compare(kCases, 30);
  std::printf("30 queries with GRPSEL on and off over %d rows: %.1f s\n", rows(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  for (const char *t : {"select g, count(*), sum(x), avg(x) from pgbtlib.t group by g;",
                        "select c, g, max(k) from pgbtlib.t group by c, g;"}) {
    opts(0, PGB_OPT_GRPSEL | PGB_OPT_FMT);
    const std::vector<std::string> off = query(t);
    opts(PGB_OPT_GRPSEL | PGB_OPT_FMT, 0);
    const std::vector<std::string> on = query(t);
    EXPECT_TRUE(saw("PGB accepted")) << t << "\n" << said();
    EXPECT_EQ(on, off) << t;
    EXPECT_FALSE(on.empty()) << t;
  }
  opts(0, PGB_OPT_FMT);
}

}  // namespace
