// Step numbering and column binding over statements from the parser and the prepare phases, given their
// steps as the planner driver gives them: pre-order numbers, parent links and subtree highs; references
// bound to the source and offset of the input column; a query's own columns located in its input; outer
// columns of a sub-query's call bound in the enclosing query; an unbound column reported once while every
// other reference is still bound; the LIKE, concatenation and CASE buffers; the CREATE VIEW hook.
#include <cstring>

#include "sqlpbindfix.h"

namespace {

class SqlPBind : public SqlPlanFix {};

TEST_F(SqlPBind, SingleTableSourceIsStepOne) {
  fresh();
  sql_node_t *src = sqtnew(ctx, SQL_SRC);
  sqx_step_t *s = sqxstepnew(ctx, src);
  ctx->stmt = src;
  EXPECT_EQ(sqlpbind(ctx), 0);
  EXPECT_EQ(s->stepno, 1);
  EXPECT_EQ(s->stepno2, 1);
  EXPECT_EQ(s->parent, nullptr);
}

TEST_F(SqlPBind, QueryOverOneTable) {
  sql_node_t *t = planned("select memname, nobs from dictionary.tables where nobs > 1 and libname = 'X';");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  lines.clear();
  EXPECT_EQ(sqlpbind(ctx), 0) << all();
  EXPECT_TRUE(lines.empty()) << all();
  sql_node_t *q = first(t, SQL_SLCT), *src = first(t, SQL_SRC);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(src, nullptr);
  const sqx_step_t *qs = step(q), *ss = step(src);
  EXPECT_EQ(qs->stepno, 1);
  EXPECT_EQ(qs->stepno2, 2);
  EXPECT_EQ(qs->parent, nullptr);
  EXPECT_EQ(ss->stepno, 2);
  EXPECT_EQ(ss->stepno2, 2);
  EXPECT_EQ(ss->parent, qs);
  // The source's row: the columns in order of first use, the number on an 8-byte boundary after the
  // 32-byte name.
  const sqx_colent_t *memname = entry(ss, "memname"), *nobs = entry(ss, "nobs"), *lib = entry(ss, "libname");
  ASSERT_NE(memname, nullptr);
  ASSERT_NE(nobs, nullptr);
  ASSERT_NE(lib, nullptr);
  // Every reference of the query (select list and WHERE) points at the source's record, input 1.
  for (const char *name : {"memname", "nobs", "libname"}) {
    const sqx_colent_t *e = entry(ss, name);
    for (sql_node_t *r : refs(q, name)) {
      bool insrc = false;
      for (sql_node_t *own : refs(sqtchild(src, 0), name)) insrc = insrc || own == r;
      if (insrc) {
        EXPECT_EQ(r->symb.bound, 0) << name << ": the table scan's own list is not bound here";
        continue;
      }
      EXPECT_EQ(r->symb.bound, 1) << name;
      EXPECT_EQ(r->symb.input, 1) << name;
      EXPECT_EQ(r->symb.offset, e->offset) << name;
      EXPECT_EQ(r->symb.loclen, e->length) << name;
      EXPECT_EQ(r->symb.loctype, e->type) << name;
    }
  }
  // The query's own columns are located in its input.
  const sqx_colent_t *qm = entry(qs, "memname"), *qn = entry(qs, "nobs");
  ASSERT_NE(qm, nullptr);
  ASSERT_NE(qn, nullptr);
  EXPECT_EQ(qm->offset, 0);
  EXPECT_EQ(qn->offset % 8, 0);
  EXPECT_EQ(qm->source, 1);
  EXPECT_EQ(qm->offset2, memname->offset);
  EXPECT_EQ(qn->source, 1);
  EXPECT_EQ(qn->offset2, nobs->offset);
}

TEST_F(SqlPBind, RowLayoutOfMixedColumns) {
  sql_node_t *t = planned("select libname, nobs, memname, nvar from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  const sqx_step_t *qs = step(first(t, SQL_SLCT));
  ASSERT_EQ(qs->noutcols, 4);
  // libname (8 characters) 0..8, nobs at 8, memname (32) at 16..48, nvar at 48: numbers on 8-byte bounds.
  EXPECT_EQ(qs->outcols[0].offset, 0);
  EXPECT_EQ(qs->outcols[1].offset, 8);
  EXPECT_EQ(qs->outcols[2].offset, 16);
  EXPECT_EQ(qs->outcols[3].offset, 48);
  EXPECT_EQ(qs->reclen, 56);
  EXPECT_EQ(sqlpbind(ctx), 0) << all();
}

TEST_F(SqlPBind, CorrelatedSubqueryNumbersAndOuterArguments) {
  sql_node_t *t = planned(
      "select memname from dictionary.tables t where exists (select * from dictionary.columns c where "
      "c.memname = t.memname);");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  lines.clear();
  EXPECT_EQ(sqlpbind(ctx), 0) << all();
  sql_node_t *outer = first(t, SQL_SLCT), *osrc = first(t, SQL_SRC), *call = first(t, SQL_SUBC);
  sql_node_t *inner = first(t, SQL_SLCT, 1), *isrc = first(t, SQL_SRC, 1);
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(isrc, nullptr);
  // Pre-order: the outer query, its source, the call, the inner query and its source.
  EXPECT_EQ(step(outer)->stepno, 1);
  EXPECT_EQ(step(osrc)->stepno, 2);
  EXPECT_EQ(step(call)->stepno, 3);
  EXPECT_EQ(step(inner)->stepno, 4);
  EXPECT_EQ(step(isrc)->stepno, 5);
  EXPECT_EQ(step(outer)->stepno2, 5);
  EXPECT_EQ(step(osrc)->stepno2, 2);
  EXPECT_EQ(step(call)->stepno2, 5);
  EXPECT_EQ(step(inner)->stepno2, 5);
  EXPECT_EQ(step(call)->parent, step(outer));
  EXPECT_EQ(step(inner)->parent, step(call));
  EXPECT_EQ(step(isrc)->parent, step(inner));
  // The call's argument is the outer table's column, read from the outer query's input.
  sql_node_t *arg = nullptr;
  for (int32_t i = 1; i < call->nkids; ++i)
    if (sqtchild(call, i) != nullptr && sqtchild(call, i)->code == SQL_SYM) arg = sqtchild(call, i);
  ASSERT_NE(arg, nullptr);
  EXPECT_EQ(arg->symb.bound, 1);
  EXPECT_EQ(arg->symb.input, 1);
  EXPECT_EQ(arg->symb.offset, entry(step(osrc), "memname")->offset);
  // The inner WHERE's column is read from the inner source.
  sql_node_t *where = sqtchild(inner, 2);
  ASSERT_NE(where, nullptr);
  std::vector<sql_node_t *> in = refs(where, "memname");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]->symb.bound, 1);
  EXPECT_EQ(in[0]->symb.offset, entry(step(isrc), "memname")->offset);
}

TEST_F(SqlPBind, UnboundColumnReportedOnceOthersBound) {
  sql_node_t *t = planned("select memname, nobs from dictionary.tables where nobs > 1;");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  // The source no longer produces nobs.
  sqx_step_t *ss = step(first(t, SQL_SRC));
  const sqx_colent_t *nobs = entry(ss, "nobs");
  ASSERT_NE(nobs, nullptr);
  const int32_t k = static_cast<int32_t>(nobs - ss->outcols);
  for (int32_t i = k; i + 1 < ss->noutcols; ++i) ss->outcols[i] = ss->outcols[i + 1];
  ss->noutcols--;
  lines.clear();
  EXPECT_NE(sqlpbind(ctx), 0);
  EXPECT_TRUE(sawmsg(SQLP_MSG_UNBOUND)) << all();
  // The query's own entry and the two references each report once.
  int32_t reported = 0;
  for (const std::string &l : lines) reported += l.find("NOBS") != std::string::npos ? 1 : 0;
  EXPECT_EQ(reported, 3) << all();
  for (sql_node_t *r : refs(sqtchild(first(t, SQL_SLCT), 0), "memname")) {
    EXPECT_EQ(r->symb.bound, 1);
    EXPECT_EQ(r->symb.offset, entry(ss, "memname")->offset);
  }
  for (sql_node_t *r : refs(sqtchild(first(t, SQL_SLCT), 2), "nobs")) EXPECT_EQ(r->symb.bound, 0);
}

TEST_F(SqlPBind, LikeBuffers) {
  sql_node_t *t = planned("select memname from dictionary.tables where memname like 'a%' or memname like libname;");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  EXPECT_EQ(sqlpbind(ctx), 0) << all();
  sql_node_t *lit = first(t, SQL_LIKE), *col = first(t, SQL_LIKE, 1);
  ASSERT_NE(lit, nullptr);
  ASSERT_NE(col, nullptr);
  if (sqtchild(lit, 1)->code != SQL_LITC) std::swap(lit, col);
  const auto *b1 = static_cast<const sqlp_likebuf_t *>(sqtgetx(lit));
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b1->isconst, 1);
  EXPECT_EQ(b1->text, sqtchild(lit, 1)->litc.text);
  EXPECT_EQ(b1->length, 2);
  const auto *b2 = static_cast<const sqlp_likebuf_t *>(sqtgetx(col));
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->isconst, 0);
  EXPECT_EQ(b2->cap, 8);  // libname's length
  EXPECT_NE(b2->text, nullptr);
}

TEST_F(SqlPBind, ConcatenationAndCaseBuffers) {
  sql_node_t *t = planned(
      "select memname || libname as ml, case when nobs > 1 then 1 else 0 end as big from dictionary.tables;");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  lines.clear();
  // The named expressions are computed by the query and carried in its work buffer, so they bind there.
  EXPECT_EQ(sqlpbind(ctx), 0) << all();
  sql_node_t *conc = first(t, SQL_CONC), *cs = first(t, SQL_CASE);
  ASSERT_NE(conc, nullptr);
  ASSERT_NE(cs, nullptr);
  const auto *b = static_cast<const sqlp_concbuf_t *>(sqtgetx(conc));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cap, 40);
  EXPECT_EQ(b->len, 40);
  ASSERT_NE(b->text, nullptr);
  const auto *c = static_cast<const sqlp_casebuf_t *>(sqtgetx(cs));
  ASSERT_NE(c, nullptr);
  for (int64_t w : c->w) EXPECT_EQ(w, 0);
  const sqx_step_t *qs = step(first(t, SQL_SLCT));
  const sqx_colent_t *ml = entry(qs, "ml");
  ASSERT_NE(ml, nullptr);
  EXPECT_EQ(ml->source, 0);
}

TEST_F(SqlPBind, ViewStatementRecordsPendingStatus) {
  fresh();
  EXPECT_EQ(sqlpsvwrc(ctx), 0);
  EXPECT_EQ(ctx->pendstat, hs_rc(0x80040008));
}

// The message names the column: the name's length and text go through a precision, which the print layer
// honours (a width-with-empty-precision form would print blanks).
TEST_F(SqlPBind, UnboundMessageShowsTheName) {
  char buf[200];
  const int32_t n = xpgmsg(buf, sizeof buf, SQL_MSGGROUP, SQLP_MSG_UNBOUND, 4, "NOBSXXXX", 2, 5);
  const std::string s(buf, static_cast<size_t>(n));
  EXPECT_NE(s.find("NOBS"), std::string::npos) << s;
  EXPECT_EQ(s.find("NOBSX"), std::string::npos) << s;
  const int32_t m = xpfmt(buf, sizeof buf, "[%*.s]", 4, "NOBS");
  EXPECT_EQ(std::string(buf, static_cast<size_t>(m)).find("NOBS"), std::string::npos)
      << "the width form prints the name: either form would do";
}

}  // namespace
