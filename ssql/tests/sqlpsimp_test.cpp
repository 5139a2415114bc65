// The plan simplifications over trees from the parser and the prepare phases on the scratch tables A(x, y)
// and B(y, z): IN and NOT IN over an indexed one-column sub-query become keyed lookups whose description
// answers through the member's keyed reads, sorts nobody sees go or become filters, constant keys are
// dropped, and FROM items without a needed column only repeat the rows.
#include <cstring>
#include <string>
#include <vector>

#include "hpdememb.h"
#include "sqlcg.h"
#include "sqlplan.h"
#include "sqlprepfix.h"
#include "sqlpsimp.h"
#include "sqxcgbd.h"
#include "sqxinterp.h"
#include "sqxlkup.h"
#include "xikobtn.h"

namespace {

// The member's keyed reads: a row for the key "ab  ", none for any other; every read counted.
struct Reads {
  int keysets = 0, reads = 0;
  char key[4]{};
};
Reads g_reads;

hs_rc_t r_keyset(void *, const void *lo, int32_t, const void *, int32_t) {
  ++g_reads.keysets;
  std::memcpy(g_reads.key, lo, 4);
  return 0;
}
hs_rc_t r_read(void *, void *, void *, void *) {
  ++g_reads.reads;
  return std::memcmp(g_reads.key, "ab  ", 4) == 0 ? 0 : 65537;
}

// An index record with its key columns after it, as an engine hands it out.
struct Index {
  xik_key_t key{};
  xik_col_t cols[2]{};
};

class SqlPSimp : public SqlPrepFix {
 protected:
  void SetUp() override {
    SqlPrepFix::SetUp();
    g_reads = Reads{};
    b.vec.slot[68] = reinterpret_cast<hpde_fn_t>(r_keyset);
    b.vec.slot[69] = reinterpret_cast<hpde_fn_t>(r_read);
  }
  // An index of table t over the columns (0-based), with the flags.
  void index(Table &t, Index &ix, const char *name, std::vector<int32_t> cols, int16_t flags) {
    std::memset(ix.key.name, ' ', 32);
    std::memcpy(ix.key.name, name, std::strlen(name));
    ix.key.namelen = static_cast<int16_t>(std::strlen(name));
    std::memcpy(ix.key.tag, "KEYS", 4);
    ix.key.flags = flags;
    ix.key.ncols = static_cast<int32_t>(cols.size());
    int64_t off = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
      xik_col_t &c = ix.cols[i];
      c.col = &t.desc[cols[i]];
      c.index = &ix.key;
      c.colnum = cols[i] + 1;
      c.length = t.desc[cols[i]].length;
      c.keyoff = off;
      off += c.length;
    }
    ix.key.keylen = off;
    ix.key.next = static_cast<xik_key_t *>(t.ref.keys);
    t.ref.keys = &ix.key;
  }
  // Through the pull-down, then the simplifications: their result and the tree print after.
  std::string simplified(const std::string &text, int32_t *rc = nullptr) {
    sql_node_t *t = pulled(text, true);
    EXPECT_NE(t, nullptr) << text;
    EXPECT_EQ(ctx->status & SQL_ST_ERROR, 0) << text << all();
    if (t == nullptr) return "";
    before = print(ctx->stmt);
    sqlp_plan_t plan{};
    plan.ctx = ctx;
    const int32_t r = sqlpsimp(&plan);
    if (rc != nullptr) *rc = r;
    else {
      EXPECT_EQ(r, 0) << text << all();
    }
    // The tree print takes the message lines over: those of the pass are kept.
    const std::vector<std::string> said = lines;
    std::string out = print(ctx->stmt);
    lines = said;
    return out;
  }
  static int count(const std::string &s, const std::string &what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }
  // The first node of the code in pre-order.
  sql_node_t *first(int16_t code) {
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == code) {
        sqtwpop(ctx);
        return n;
      }
    return nullptr;
  }
  std::string before;
};

// Which IN tests become keyed lookups, and which stay sub-queries.
TEST_F(SqlPSimp, InOverAnIndexedOneColumnSubqueryBecomesALookup) {
  Index by, bz, byz;
  index(b, by, "BY", {0}, 0x2);
  struct Case {
    const char *text;
    const char *code;  // the IN node after the pass
    bool lookup;
  };
  const Case cases[] = {
      {"select x from A where y in (select B.y from B);", "INX", true},
      {"select x from A where y not in (select B.y from B);", "NINX", true},
      // No index on B.z.
      {"select x from A where y in (select B.z from B);", "IN-", false},
      // A WHERE inside the sub-query.
      {"select x from A where y in (select B.y from B where B.z = 'q');", "IN-", false},
      // Correlated: the sub-query reads a column of the enclosing query.
      {"select x from A where y in (select B.y from B where B.z = A.y);", "IN-", false},
      // An expression is not the indexed column, even when it is named like it.
      {"select x from A where y in (select B.y || 'a' as y from B);", "IN-", false},
  };
  for (const Case &c : cases) {
    const std::string after = simplified(c.text);
    SCOPED_TRACE(std::string(c.text) + "\nBEFORE\n" + before + "AFTER\n" + after);
    EXPECT_EQ(count(after, "LKUP"), c.lookup ? 1 : 0);
    EXPECT_EQ(count(after, "SUBC"), c.lookup ? 0 : 1);
    EXPECT_GE(count(after, c.code), 1);
    if (c.lookup) {
      EXPECT_NE(after.find("NAME--(*NONAME*y"), std::string::npos);
    }
  }
}

// Two select items: an index of two columns does not make a lookup of a one-column IN.
TEST_F(SqlPSimp, TwoColumnIndexAndTheUnusableFlag) {
  Index byz;
  index(b, byz, "BYZ", {0, 1}, 0x2);
  std::string after = simplified("select x from A where y in (select B.y from B);");
  EXPECT_EQ(count(after, "LKUP"), 0) << after;
  // An index that leaves missing values out is named (message 585) and passed over for the next one.
  Index by;
  index(b, by, "BYNM", {0}, 0x2 | SQLP_IDX_NOLOOKUP);
  after = simplified("select x from A where y in (select B.y from B);");
  EXPECT_EQ(count(after, "LKUP"), 0) << after;
  EXPECT_TRUE(sawmsg(SQLP_MSG_IDXSKIP)) << all();
  Index by2;
  index(b, by2, "BY", {0}, 0x2);  // listed first now
  b.ref.keys = &by.key;           // BYNM first, then BYZ; BY after them
  by.key.next = &byz.key;
  byz.key.next = &by2.key;
  by2.key.next = nullptr;
  lines.clear();
  after = simplified("select x from A where y in (select B.y from B);");
  EXPECT_EQ(count(after, "LKUP"), 1) << after;
  EXPECT_TRUE(sawmsg(SQLP_MSG_IDXSKIP)) << all();
}

// The lookup's description answers IN tests through the index: one positioning and one read a value, the
// table's rows never scanned.
TEST_F(SqlPSimp, LookupDescriptionReadsThroughTheIndex) {
  Index by;
  index(b, by, "BY", {0}, 0x2);
  simplified("select x from A where y in (select B.y from B);");
  sql_node_t *lk = first(SQL_LKUP);
  ASSERT_NE(lk, nullptr);
  const auto *d = static_cast<const sqx_lkup_t *>(lk->data);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->member, &b.m);
  EXPECT_EQ(d->table, &b.ref);
  EXPECT_EQ(d->keyrec, &by.key);
  EXPECT_EQ(d->index, &by.key);
  EXPECT_EQ(d->keyend, d->keybuf);
  ASSERT_NE(d->positions, nullptr);
  EXPECT_EQ(d->positions[0], 0);
  ASSERT_EQ(d->keydef->ncols, 1);
  EXPECT_EQ(d->keydef->cols[0].col, &b.desc[0]);
  sqx_val_t v{};
  v.kind = SQX_VCHAR;
  v.text = "ab";
  v.c.len = 2;
  EXPECT_EQ(sqxlkup(ctx, &v, 1, lk), 1);
  v.text = "zz";
  EXPECT_EQ(sqxlkup(ctx, &v, 1, lk), 0);
  EXPECT_EQ(g_reads.keysets, 2);
  EXPECT_EQ(g_reads.reads, 2);
}

// Sorts whose order nobody sees, and constant keys.
TEST_F(SqlPSimp, SortsAndConstantKeys) {
  struct Case {
    const char *text;
    int sorts;  // SORT nodes left
    const char *has;
    const char *lacks;
  };
  const Case cases[] = {
      // A top-level ORDER BY stays.
      {"select x, y from A order by y;", 1, "SORT", nullptr},
      // Inside an IN sub-query it becomes nothing the set can see.
      {"select x from A where y in (select B.y from B order by B.z);", 0, nullptr, nullptr},
      // A character literal as the only key: the sort is gone.
      {"select x, y from A order by 'k';", 0, nullptr, "LITC('k')"},
      // A literal beside a column: the literal goes, the column stays.
      {"select x, y from A order by 'k', y;", 1, "SORT", "LITC('k')"},
      // Every key names an item defined by a literal: the sort goes.
      {"select 'c' as k, x from A order by k;", 0, nullptr, nullptr},
      // Below a sub-query a sort becomes a filter, its ordering list gone.
      {"select x from A where y in (select B.y from B order by 'k');", 0, "SUBC", "ORDR"},
  };
  for (const Case &c : cases) {
    const std::string after = simplified(c.text);
    SCOPED_TRACE(std::string(c.text) + "\nBEFORE\n" + before + "AFTER\n" + after);
    EXPECT_EQ(count(after, "SORT"), c.sorts);
    if (c.has != nullptr) {
      EXPECT_NE(after.find(c.has), std::string::npos);
    }
    if (c.lacks != nullptr) {
      EXPECT_EQ(after.find(c.lacks), std::string::npos);
    }
  }
}

// Over DICTIONARY tables through the whole analysis: an ORDER BY inside a FROM sub-select goes, the top-level
// one stays.
TEST_F(SqlPSimp, SubselectOrderGoesTopLevelOrderStays) {
  ASSERT_EQ(prep("select s.memname, s.n from (select memname, count(*) as n from dictionary.columns group by "
                 "memname order by n) as s order by s.memname;",
                 SQL_PREP_ANALYSE),
            0)
      << all();
  before = print(ctx->stmt);
  ASSERT_EQ(count(before, "SORT"), 2) << before;
  sqlp_plan_t plan{};
  plan.ctx = ctx;
  ASSERT_EQ(sqlpsimp(&plan), 0) << all();
  const std::string after = print(ctx->stmt);
  SCOPED_TRACE("BEFORE\n" + before + "AFTER\n" + after);
  EXPECT_EQ(count(after, "SORT"), 1);
  EXPECT_EQ(count(after, "ORDR"), 1);
  // The top-level sort is the statement's query.
  EXPECT_EQ(query(ctx->stmt)->code, SQL_SORT);
}

TEST_F(SqlPSimp, ConstantGroupKeys) {
  // A literal beside a column goes; the column stays.
  std::string after = simplified("select y, count(*) from A group by 'k', y;");
  SCOPED_TRACE("BEFORE\n" + before + "AFTER\n" + after);
  EXPECT_EQ(count(before, "LITC('k')"), 1);
  EXPECT_EQ(count(after, "LITC('k')"), 0);
  EXPECT_EQ(count(after, "AGGR"), 1);
  // Only literals: one stays, so that no rows still give no groups rather than one summary row.
  after = simplified("select count(*) from A group by 'k', 'l';");
  EXPECT_EQ(count(after, "LITC('k')") + count(after, "LITC('l')"), 1) << after;
}

// FROM items from which no column is needed repeat the rows.
TEST_F(SqlPSimp, SourcesWithoutNeededColumnsRepeatRows) {
  a.ref.nobs = 3;
  b.ref.nobs = 4;
  std::string after = simplified("select A.x from A, B;");
  SCOPED_TRACE("BEFORE\n" + before + "AFTER\n" + after);
  EXPECT_EQ(count(after, "REPS"), 1);
  EXPECT_EQ(count(after, "TABL[].B"), 1);
  EXPECT_EQ(count(after, "TABL[].A"), 1);
  sql_node_t *reps = first(SQL_REPS);
  ASSERT_NE(reps, nullptr);
  // B only repeats: it is the REPS node's list, A its input.
  const sql_node_t *rep = sqtchild(reps, 3);
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->code, SQL_SRC);
  EXPECT_EQ(sqtchild(rep, 1)->tabl.tabref, &b.ref);
  ASSERT_NE(sqtchild(reps, 1), nullptr);
  ASSERT_NE(sqtchild(reps, 0), nullptr);
  EXPECT_EQ(sqtchild(reps, 0)->nkids, 1);
}

TEST_F(SqlPSimp, SourcesThatStayJoined) {
  a.ref.nobs = 3;
  b.ref.nobs = 4;
  // Both read: no REPS.
  std::string after = simplified("select A.x, B.z from A, B;");
  EXPECT_EQ(count(after, "REPS"), 0) << after;
  // A join condition between the two keeps both joined.
  after = simplified("select A.x from A, B where A.y = B.y;");
  EXPECT_EQ(count(after, "REPS"), 0) << "BEFORE\n" << before << "AFTER\n" << after;
}

TEST_F(SqlPSimp, ASourceWithoutItsTableIsAnError) {
  a.ref.nobs = 3;
  b.ref.nobs = 4;
  sql_node_t *t = pulled("select A.x from A, B;", true);
  ASSERT_NE(t, nullptr);
  b.ref.member = nullptr;
  sqlp_plan_t plan{};
  plan.ctx = ctx;
  lines.clear();
  EXPECT_EQ(sqlpsimp(&plan), -1);
  EXPECT_TRUE(sawmsg(SQLP_MSG_NOTOPEN)) << all();
  b.ref.member = &b.m;
}

// The planner driver runs the pass: the lookup and the repeated source reach the planned steps, and every
// step is numbered.
TEST_F(SqlPSimp, PlannerRunsThePass) {
  Index by;
  index(b, by, "BY", {0}, 0x2);
  a.ref.nobs = 3;
  b.ref.nobs = 4;
  struct Case {
    const char *text;
    const char *node;  // a node the planned tree holds
    const char *gone;  // one it no longer holds
  };
  const Case cases[] = {
      {"select x from A where y in (select B.y from B);", "LKUP", "SUBC"},
      {"select A.x from A, B;", "REPS", "JOIN"},
  };
  for (const Case &c : cases) {
    sql_node_t *t = pulled(c.text, true);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(ctx->status & SQL_ST_ERROR, 0) << all();
    EXPECT_EQ(sqlplan(ctx), 0) << c.text << all();
    const std::string after = print(ctx->stmt);
    EXPECT_NE(after.find(c.node), std::string::npos) << c.text << "\n" << after;
    EXPECT_EQ(after.find(c.gone), std::string::npos) << c.text << "\n" << after;
    // Every operator has its step after planning.
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code >= SQL_STLO && n->code <= SQL_STHI) {
        EXPECT_NE(n->data, nullptr) << sqlcodename(ctx, n->code);
      }
    }
  }
}

}  // namespace

namespace {

// The keyed IN test compiled: generated code stores the tested value into the lookup's value cell and asks
// the same lookup as the interpreter, with the same answers and one read a row.
TEST_F(SqlPSimp, CompiledLookupAnswersAsTheInterpreter) {
  Index by;
  index(b, by, "BY", {0}, 0x2);
  simplified("select x from A where y in (select B.y from B);");
  for (const int16_t code : {SQL_INX, SQL_NINX}) {
    sql_node_t *inx = first(SQL_INX);
    ASSERT_NE(inx, nullptr);
    inx->code = code;
    sql_node_t *y = sqtchild(inx, 0);
    ASSERT_EQ(y->code, SQL_SYM);
    // The tested column bound to the first 4 bytes of the filter's input record.
    y->symb.bound = 1;
    y->symb.input = 1;
    y->symb.offset = 0;
    y->symb.loclen = 4;
    y->symb.loctype = 2;
    sql_node_t *fil = sqtnew(ctx, SQL_FIL);
    sqtsetchild(ctx, fil, 2, inx);
    ctx->steps = nullptr;
    sqx_step_t *s = sqxstepnew(ctx, fil);
    char row[8] = {};
    s->inrecs[1] = row;
    const char *keys[] = {"ab  ", "zz  ", "ab  ", "a   "};
    std::vector<int32_t> want;
    for (const char *k : keys) {
      std::memcpy(row, k, 4);
      int32_t depth = 0;
      want.push_back(sqxinterp(s, inx, 0, &depth, 0));
    }
    EXPECT_EQ(want[0], code == SQL_INX ? SQXI_TRUE : SQXI_FALSE);
    ASSERT_EQ(sqlcg(ctx), 0) << all();
    const int32_t *cell = sqlcgcell(sqtchild(fil, 2));
    ASSERT_NE(cell, nullptr) << "not compiled";
    ASSERT_EQ(sqxcgbd(ctx), 0) << all();
    auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
    ASSERT_NE(st->entry, nullptr);
    g_reads = Reads{};
    for (size_t i = 0; i < std::size(keys); ++i) {
      std::memcpy(row, keys[i], 4);
      EXPECT_EQ(sqxcgcall(st, static_cast<unsigned>(*cell), 0), want[i]) << keys[i];
    }
    EXPECT_EQ(g_reads.reads, 4);
    sqlcgfree(ctx);
  }
}

}  // namespace
