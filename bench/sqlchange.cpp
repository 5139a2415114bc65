// Row changes through the SQL executor against the real supervisor and data server: INSERT INTO T2 SELECT *
// FROM B of the benchmark table (id, k with 1,000 values, g, v, s; 52-byte rows), its plan made here as the
// planner makes it (a table source under the INSERT step) and run through the dispatcher, beside table
// storage's own in-process append of the same rows (bench/append's reference); then UPDATE B SET v = v + 1
// WHERE k = 7, the WHERE handed to the engine and each row rewritten by the UPDATE step as it is read, and
// the same for k = 8 with the rows gathered first and replayed by row identity, beside the row access of
// rows of the same kind (k = 9: the clause set on an update open, each row read, changed and rewritten).
// The bare copy under the INSERT: the same rows read and appended through the member layer over the wire,
// one row at a time, with no executor between them.
// The changed values are read back from the table's files.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_sqlchange
//   (VORN_BENCH_ROWS rows, default 20000000)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../ssql/tests/sqlctxfix.h"
#include "benchappend.h"
#include "benchsrv.h"
#include "sqlsym.h"
#include "sqtnode.h"
#include "sqxdisp.h"
#include "sqxins.h"
#include "sqxsrc.h"
#include "sqxstep.h"
#include "sqxundochk.h"
#include "sqxwpage.h"
#include "whnode.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xvcol.h"

namespace {

using benchsrv::kRowLen;

constexpr char kLib[9] = "CHGBENCH";

class Ctx : public SqlCtxFix {
 public:
  void TestBody() override {}
  void start() { SetUp(); }
  void stop() { TearDown(); }
  using SqlCtxFix::ctx;
};

class SqlChange : public benchsrv::Fixture {
 protected:
  void SetUp() override {
    benchsrv::Fixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    fix.start();
    ctx = fix.ctx;
    ctx->opts.inobs = -1;
    ctx->opts.outobs = -1;
    ctx->undopolicy = SQL_UNDO_NONE;
    ASSERT_EQ(sqxminit(ctx), 0);
  }
  void TearDown() override {
    for (sql_opentab_t *t : tabs) {
      if (t->member != nullptr) (void)xoclose(t->member, 0);
      delete t;
    }
    fix.stop();
    (void)xhldasgn(kLib);
    benchsrv::Fixture::TearDown();
  }
  sql_opentab_t *table(const char *name, uint32_t mode) {
    auto *t = new sql_opentab_t{};
    std::memcpy(t->libref, kLib, 8);
    std::memset(t->name, ' ', 32);
    std::memcpy(t->name, name, std::strlen(name));
    t->namelen = static_cast<int16_t>(std::strlen(name));
    xo_openreq_t req{};
    req.nb = xo_nameblk_t{};
    std::memcpy(req.nb.libref, kLib, 8);
    std::memcpy(req.nb.name, t->name, 32);
    req.nb.namelen = t->namelen;
    std::memcpy(req.nb.type, "DATA    ", 8);
    req.flags = mode;
    req.one = 1;
    EXPECT_EQ(xoopen(&t->member, &req), 0) << name << " " << all() << pendingtext();
    t->openmode = static_cast<int32_t>(mode);
    t->tabno = static_cast<int32_t>(tabs.size()) + 1;
    t->tabbit = 1 << (t->tabno - 1);
    if (listed != nullptr) listed->next = t;
    else ctx->opentabs = t;
    listed = t;
    tabs.push_back(t);
    return t;
  }
  // A new statement: the tables opened from here on are its only entries.
  void newstmt() {
    ctx->opentabs = nullptr;
    listed = nullptr;
  }
  sql_opentab_t *listed = nullptr;
  sql_node_t *colref(sql_opentab_t *t, int32_t n) {
    void *d = nullptr;
    EXPECT_EQ(xvname(t->member, n, &d), 0);
    auto *col = static_cast<xv_var_t *>(d);
    sql_node_t *leaf = sqtnew(ctx, SQL_NAME);
    const int32_t typelen = col->flag[0] == 1 ? -col->length : col->length;
    sqlsymvar(ctx, leaf, col->name, col->namelen, n, t, typelen, col);
    return leaf;
  }
  sql_node_t *source(sql_opentab_t *t, const std::vector<sql_node_t *> &leaves) {
    sql_node_t *node = sqtnew(ctx, SQL_SRC);
    sql_node_t *cols = sqtnew(ctx, SQL_OBJ);
    auto *ents = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * leaves.size(), 0));
    int64_t off = 0;
    int32_t i = 0;
    for (sql_node_t *leaf : leaves) {
      sqtsetchild(ctx, cols, -1, leaf);
      sql_sym_t *sym = sqlsymof(leaf);
      sqx_colent_t &c = ents[i++];
      c = sqx_colent_t{};
      c.sym = sym;
      c.length = sym->length;
      c.type = sym->type;
      c.offset = c.offset2 = off;
      off += sym->length;
    }
    sql_node_t *tabl = sqtnew(ctx, SQL_TABL);
    tabl->tabl.tabref = t;
    sqtsetchild(ctx, node, 0, cols);
    sqtsetchild(ctx, node, 1, tabl);
    sqx_step_t *s = sqxstepnew(ctx, node);
    s->method = sqxsrc;
    s->outcols = ents;
    s->noutcols = i;
    s->reclen = off;
    return node;
  }
  Ctx fix;
  sql_stmtctx_t *ctx = nullptr;
  std::vector<sql_opentab_t *> tabs;
};

TEST_F(SqlChange, InsertSelectAndUpdateWhere) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const std::string dir = *dir_ + "/d2";
  std::printf("%lld rows of %d bytes, %ld processors\nload average before: %s\n", static_cast<long long>(rows),
              kRowLen, sysconf(_SC_NPROCESSORS_ONLN), loadavg().c_str());
  ASSERT_NO_FATAL_FAILURE(benchsrv::maketable(dir, rows));
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  ASSERT_EQ(hpsw::make_table(lib, "T2", 0, 0, 0, false, 1000000, false, "alice   "), 0);
  ASSERT_EQ(hpsw::make_table(lib, "R", 0, 0, 0, false, 1000000, false, "alice   "), 0);
  ASSERT_EQ(hpsw::make_table(lib, "T3", 0, 0, 0, false, 1000000, false, "alice   "), 0);
  const double ref = benchappend::reference(lib, "R", rows);
  ASSERT_GT(ref, 0);
  ASSERT_EQ(dafrlib(lib), 0);

  // INSERT INTO T2 SELECT * FROM B.
  sql_opentab_t *target = table("T2", 0x4008);
  sql_opentab_t *from = table("B", 0x1);
  ASSERT_NE(target->member, nullptr);
  ASSERT_NE(from->member, nullptr);
  std::vector<sql_node_t *> src, dst;
  for (int32_t c = 1; c <= 5; ++c) {
    src.push_back(colref(from, c));
    dst.push_back(colref(target, c));
  }
  sql_node_t *s = source(from, src);
  sql_node_t *list = sqtnew(ctx, SQL_OBJ);
  for (sql_node_t *d : dst) sqtsetchild(ctx, list, -1, d);
  sql_node_t *tabl = sqtnew(ctx, SQL_TABL);
  tabl->tabl.tabref = target;
  sql_node_t *ins = sqtnew(ctx, SQL_SINS);
  sqtsetchild(ctx, ins, 0, list);
  sqtsetchild(ctx, ins, 1, tabl);
  sqtsetchild(ctx, ins, 2, s);
  sqxstepnew(ctx, ins)->method = sqxins;
  ctx->stmt = ins;
  hs_rc_t last = 0;
  double a = now();
  const double c0 = cputime();
  sqxpush(ctx, ins, SQX_INIT);
  (void)xdisp(ctx, &last);
  ASSERT_EQ(last, 0) << pendingtext();
  ASSERT_EQ(ctx->rowcount, rows);
  for (sql_opentab_t *t : {target, from}) {
    ASSERT_EQ(xoclose(t->member, 0), 0);
    t->member = nullptr;
  }
  const double inssecs = now() - a, inscpu = cputime() - c0;
  sqxpush(ctx, ins, SQX_TERM);
  (void)xdisp(ctx, &last);
  const benchsrv::Timed check = benchsrv::scan(dir, "T2");
  ASSERT_EQ(check.rows, rows);
  ASSERT_EQ(check.sum, benchsrv::idsum(rows));
  std::printf("INSERT INTO T2 SELECT * FROM B   %8.3f s (%.0f rows/s, client CPU %.1f ns/row; load %s)\n", inssecs,
              static_cast<double>(rows) / inssecs, inscpu / static_cast<double>(rows) * 1e9, loadavg().c_str());
  std::printf("table storage's own append        %8.3f s (%.0f rows/s)\n", ref, static_cast<double>(rows) / ref);
  // The floor under the statement: the same rows read from B and appended to T3 through the member layer
  // over the wire, one row at a time, with no executor between them.
  {
    sql_opentab_t *out = table("T3", 0x4008);
    sql_opentab_t *in = table("B", 0x1);
    ASSERT_NE(out->member, nullptr);
    ASSERT_NE(in->member, nullptr);
    ASSERT_EQ(xorecbuf(out->member), 0);
    ASSERT_NE(out->member->row, nullptr);
    int64_t n = 0;
    const double f0 = now();
    void *row = nullptr;
    while (xoread(in->member, &row) == 0) {
      std::memcpy(out->member->row, row, kRowLen);
      void *w = out->member->row;
      ASSERT_EQ(xowrite(out->member, &w), 0);
      ++n;
    }
    for (sql_opentab_t *t : {out, in}) {
      ASSERT_EQ(xoclose(t->member, 0), 0);
      t->member = nullptr;
    }
    const double floor = now() - f0;
    ASSERT_EQ(n, rows);
    std::printf("member-layer copy B -> T3 (floor) %8.3f s (%.0f rows/s): INSERT %.2fx of it\n", floor,
                static_cast<double>(rows) / floor, inssecs / floor);
  }
  std::printf("target 1.5x: %.2fx (%s)\n\n", inssecs / ref, inssecs <= 1.5 * ref ? "met" : "NOT met");

  // The rows of k = 7, 8 and 9: their count and the sum of their v, read back from the table's files.
  auto vsum = [&](int64_t *count) {
    double sum = 0;
    *count = 0;
    (void)benchsrv::scan(dir, "B", [&](const unsigned char *row) {
      double k, v;
      std::memcpy(&k, row + 8, 8);
      std::memcpy(&v, row + 24, 8);
      if (k == 7 || k == 8 || k == 9) {
        sum += v;
        ++*count;
      }
    });
    return sum;
  };
  int64_t before = 0;
  const double sum0 = vsum(&before);
  auto where = [&](sql_opentab_t *t, double k) {
    sql_node_t *eq = sqtnew(ctx, SQL_CEQ);
    sqtsetchild(ctx, eq, -1, colref(t, 2));
    sql_node_t *lit = sqtnew(ctx, SQL_LITN);
    lit->litn.value = k;
    sqtsetchild(ctx, eq, -1, lit);
    return eq;
  };
  // UPDATE B SET v = v + 1 WHERE k = `k` through the UPDATE step: the WHERE handed to the engine, the new v
  // made here as the statement's expression would. As the planner plans it, the statement's only table is
  // its target, so each row is rewritten as the source reads it; with a second entry of the same table
  // (as when the statement reads it again elsewhere) the rows are gathered and replayed by row identity.
  auto update = [&](double k, bool gathered, int64_t *rowsout, int32_t *direct) {
    newstmt();
    sql_opentab_t *ut = table("B", 0x4008);
    sql_opentab_t *other = gathered ? table("B", 0x1) : nullptr;
    sql_node_t *rid = colref(ut, 1);
    sqlsymof(rid)->kind = SYM_RID;
    sqlsymof(rid)->type = 0;
    sqlsymof(rid)->length = 8;
    sql_node_t *us = source(ut, {rid, colref(ut, 4)});
    sqtsetchild(ctx, us, 2, where(ut, k));
    sql_node_t *upd = sqtnew(ctx, SQL_SUPD);
    sqtsetchild(ctx, upd, 0, us);
    sqxstepnew(ctx, upd)->method = sqxupd;
    ctx->stmt = upd;
    sqx_step_t *in = static_cast<sqx_step_t *>(us->data);
    const double t0 = now();
    EXPECT_EQ(sqxupd(SQX_INIT, upd, 0), 0);
    ctx->frames = nullptr;
    EXPECT_EQ(sqxsrc(SQX_INIT, us, 0), 0);
    EXPECT_EQ(sqxsrc(SQX_OPEN, us, 0), 0);
    ctx->frames = nullptr;
    EXPECT_EQ(sqxupd(-SQX_OPEN, upd, 0), 0) << pendingtext();
    ctx->frames = nullptr;
    int64_t changed = 0;
    for (;;) {
      const hs_rc_t rc = sqxsrc(SQX_GETREC, us, 0);
      ctx->frames = nullptr;
      if (rc != 0) break;
      double v;
      std::memcpy(&v, in->outrec + 8, 8);
      v += 1;
      std::memcpy(in->outrec + 8, &v, 8);
      EXPECT_EQ(sqxupd(-SQX_GETREC, upd, 0), 0);
      ctx->frames = nullptr;
      ++changed;
    }
    // Rewritten as read, the rows are counted already; gathered, they are changed at the close.
    *direct = changed > 0 && ctx->rowcount == changed ? 1 : 0;
    EXPECT_GE(sqxupd(SQX_CLOSE, upd, 0), 0) << pendingtext();
    ctx->frames = nullptr;
    (void)sqxsrc(SQX_CLOSE, us, 0);
    (void)sqxupd(SQX_TERM, upd, 0);
    ctx->frames = nullptr;
    const double secs = now() - t0;
    EXPECT_EQ(ctx->rowcount, changed);
    for (sql_opentab_t *t : {ut, other}) {
      if (t == nullptr) continue;
      EXPECT_EQ(xoclose(t->member, 0), 0);
      t->member = nullptr;
    }
    *rowsout = changed;
    return secs;
  };
  int64_t n7 = 0, n8 = 0;
  int32_t d7 = 0, d8 = 0;
  const double updsecs = update(7, false, &n7, &d7);
  std::printf("UPDATE B SET v = v + 1 WHERE k = 7 %8.3f s for %lld rows (%.1f us a row; %s)\n", updsecs,
              static_cast<long long>(n7), updsecs / static_cast<double>(std::max<int64_t>(n7, 1)) * 1e6,
              d7 ? "direct" : "gathered");
  const double gsecs = update(8, true, &n8, &d8);
  std::printf("the same, WHERE k = 8, %-8s  %8.3f s for %lld rows (%.1f us a row)\n", d8 ? "direct" : "gathered",
              gsecs, static_cast<long long>(n8), gsecs / static_cast<double>(std::max<int64_t>(n8, 1)) * 1e6);
  std::fflush(stdout);

  // The row access of rows of the same kind (k = 9): the clause handed to the engine of an update open (by a
  // table source of the row's first column that delivers whole rows), each row read, changed in the
  // member's record and rewritten.
  newstmt();
  sql_opentab_t *rt = table("B", 0x4008);
  ASSERT_EQ(xoreopen(rt->member, SQX_REOPEN_UPDATE), 0) << pendingtext();
  sql_node_t *src2 = source(rt, {colref(rt, 1)});
  src2->lflags |= 0x20;  // every column delivered: the row is rewritten whole
  sqtsetchild(ctx, src2, 2, where(rt, 9));
  sqx_step_t *in2 = static_cast<sqx_step_t *>(src2->data);
  in2->outrec = static_cast<char *>(sqlalloc(ctx, 8, 0));
  a = now();
  ASSERT_EQ(sqxsrc(SQX_INIT, src2, 0), 0);
  ASSERT_EQ(sqxsrc(SQX_OPEN, src2, 0), 0);
  ctx->frames = nullptr;
  int64_t touched = 0;
  while (sqxsrc(SQX_GETREC, src2, 0) == 0) {
    ctx->frames = nullptr;
    char *row = static_cast<char *>(rt->member->row);
    double v;
    std::memcpy(&v, row + 24, 8);
    v += 1;
    std::memcpy(row + 24, &v, 8);
    const hs_rc_t rc = xoupdate(rt->member, row);
    if (rc != 0) {
      std::printf("row access update refused: status %#x after %lld rows: %s\n", static_cast<unsigned>(rc),
                  static_cast<long long>(touched), pendingtext().c_str());
      break;
    }
    ++touched;
  }
  ctx->frames = nullptr;
  (void)sqxsrc(SQX_CLOSE, src2, 0);
  const double rasecs = now() - a;
  ASSERT_EQ(xoclose(rt->member, 0), 0);
  rt->member = nullptr;
  std::printf("row access update, k = 9          %8.3f s for %lld rows (%.1f us a row): UPDATE %.2fx of it\n",
              rasecs, static_cast<long long>(touched),
              rasecs / static_cast<double>(std::max<int64_t>(touched, 1)) * 1e6,
              (updsecs / static_cast<double>(std::max<int64_t>(n7, 1))) /
                  (rasecs / static_cast<double>(std::max<int64_t>(touched, 1))));
  // Every row of k = 7, 8 and 9 was changed once: their v add up to one more a row.
  int64_t after = 0;
  const double sum1 = vsum(&after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(n7 + n8 + touched, before);
  EXPECT_NEAR(sum1 - sum0, static_cast<double>(before), 0.5);
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
