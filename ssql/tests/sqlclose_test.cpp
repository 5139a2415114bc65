// What a statement opened and its close: tables of a library assigned on the stub engine opened through the
// member layer, a utility member and a temporary B-tree index in the work-file list, a kind-4 work object;
// the drop without closing, the lookup of an open table, one table's close and the close note.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dapub.h"
#include "hsglobal.h"
#include "sqlctx.h"
#include "sqlexec.h"
#include "stubroot.h"
#include "xci.h"
#include "xhlsess.h"
#include "xmkpool.h"

namespace {

int g_workcloses = 0;
hs_rc_t workclose(sql_stmtctx_t *, void *object) {
  ++g_workcloses;
  *static_cast<int *>(object) += 1;
  return 0;
}

void blank(char *field, size_t n, const char *text) {
  std::memset(field, ' ', n);
  std::memcpy(field, text, std::strlen(text));
}

class SqlClose : public stubroot::Fixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_NE(xmkinit(), nullptr);
    ASSERT_EQ(dainit(), 0);  // the temporary index's work path
    stubroot::Fixture::SetUp();
    ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
    ASSERT_EQ(sqlctxinit(ctx), 0);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    saved_ = *sqlphasevec();
    sqlphasevec()->sqxocls = workclose;
    g_workcloses = 0;
    for (const char *n : {"ALPHA", "BETA", "GAMMA"}) addmember(n, "DATA    ");
    addmember("NOTES", "UTILITY ");
    ASSERT_EQ(xhlassign("SCRATCH ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  }
  void TearDown() override {
    sqlctxreset(ctx);
    sqlctxterm(ctx);
    std::free(ctx);
    *sqlphasevec() = saved_;
    EXPECT_EQ(xhldasgn("SCRATCH "), 0);
    stubroot::Fixture::TearDown();
  }
  void addmember(const char *name, const char *type) {
    for (auto &m : eng->members)
      if (!m.used) {
        m.used = 1;
        blank(m.name, 32, name);
        std::memcpy(m.type, type, 8);
        m.nrows = 3;
        m.reclen = 16;
        return;
      }
  }
  xo_nameblk_t ref(const char *lib, const char *name) {
    xo_nameblk_t nb{};
    blank(nb.libref, 8, lib);
    blank(nb.name, 32, name);
    nb.namelen = static_cast<int16_t>(std::strlen(name));
    return nb;
  }
  // Opens a table through the member layer and lists it as name resolution would.
  sql_opentab_t *opentable(const char *name) {
    xo_openreq_t r{};
    r.nb = ref("SCRATCH", name);
    blank(r.nb.type, 8, "DATA");
    r.flags = 0x1;
    r.one = 1;
    xo_member_t *m = nullptr;
    EXPECT_EQ(xoopen(&m, &r), 0);
    auto *t = static_cast<sql_opentab_t *>(sqlalloc(ctx, sizeof(sql_opentab_t), 0));
    blank(t->libref, 8, "SCRATCH");
    blank(t->name, 32, name);
    t->namelen = static_cast<int16_t>(std::strlen(name));
    t->member = m;
    if (ctx->opentabtail == nullptr)
      ctx->opentabs = t;
    else
      ctx->opentabtail->next = t;
    ctx->opentabtail = t;
    ++ctx->nopentabs;
    return t;
  }
  sql_stmtctx_t *ctx = nullptr;
  sql_phasevec_t saved_{};
};

TEST_F(SqlClose, ClosesTablesUtilityMembersIndexesAndWorkObjects) {
  sql_opentab_t *a = opentable("ALPHA"), *b = opentable("BETA");
  int closes = eng->closes;
  xo_nameblk_t notes = ref("SCRATCH", "NOTES");
  xc_cursor_t *u = nullptr;
  ASSERT_EQ(sqlutilopen(ctx, &notes, &u), -1);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(eng->cursors_open, 1);
  sql_fileent_t *ue = sqlfileent(ctx, u);
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->kind, SQL_FILE_UTIL);
  int32_t pg = 0;
  xci_t *ix = nullptr;
  ASSERT_EQ(xciopen(&pg, 2, 16, XCI_F_REQUIRED, 8, &ix), 0);
  sql_fileent_t *ie = sqlfileent(ctx, nullptr);
  ie->kind = SQL_FILE_XCI;
  ie->handle = ix;
  int work = 0;
  sql_fileent_t *we = sqlfileent(ctx, nullptr);
  EXPECT_NE(we, ie);
  we->kind = SQL_FILE_WORK;
  we->handle = &work;

  sqlclose(ctx, 0);
  EXPECT_EQ(eng->closes, closes + 2);
  EXPECT_EQ(a->member, nullptr);
  EXPECT_EQ(b->member, nullptr);
  EXPECT_EQ(ctx->opentabs, a);  // the entries stay listed
  EXPECT_EQ(ctx->nopentabs, 2);
  EXPECT_EQ(eng->cursors_open, 0);
  EXPECT_EQ(work, 1);
  int n = 0;
  for (sql_fileent_t *e = ctx->files; e != nullptr; e = e->next, ++n) {
    EXPECT_EQ(e->kind, SQL_FILE_FREE);
    EXPECT_EQ(e->handle, nullptr);
  }
  EXPECT_EQ(n, 3);
  // A second close finds nothing left to close.
  sqlclose(ctx, 0);
  EXPECT_EQ(eng->closes, closes + 2);
  EXPECT_EQ(work, 1);
  // Free entries are taken again before new ones are made.
  EXPECT_EQ(sqlfileent(ctx, nullptr), ctx->files);
}

TEST_F(SqlClose, DropWithoutClosingStillClosesWorkObjects) {
  sql_opentab_t *a = opentable("ALPHA");
  xo_member_t *m = a->member;
  int closes = eng->closes;
  int32_t pg = 0;
  xci_t *ix = nullptr;
  ASSERT_EQ(xciopen(&pg, 2, 8, XCI_F_REQUIRED, 4, &ix), 0);
  sql_fileent_t *ie = sqlfileent(ctx, nullptr);
  ie->kind = SQL_FILE_XCI;
  ie->handle = ix;
  int work = 0;
  sql_fileent_t *we = sqlfileent(ctx, nullptr);
  we->kind = SQL_FILE_WORK;
  we->handle = &work;
  sqlclose(ctx, SQL_CLOSE_DROP);
  EXPECT_EQ(eng->closes, closes);
  EXPECT_EQ(a->member, nullptr);
  EXPECT_EQ(work, 1);
  EXPECT_EQ(g_workcloses, 1);
  EXPECT_EQ(ie->kind, SQL_FILE_FREE);
  EXPECT_EQ(we->kind, SQL_FILE_FREE);
  // What was dropped is still open: the test closes it.
  EXPECT_EQ(xoclose(m, 0), 0);
  EXPECT_EQ(xciclose(ix), 0);
}

TEST_F(SqlClose, FindOpenAndCloseOne) {
  sql_opentab_t *a = opentable("ALPHA"), *b = opentable("BETA"), *g = opentable("GAMMA");
  xo_nameblk_t r = ref("SCRATCH", "beta");
  EXPECT_EQ(sqlfindopen(ctx, &r), b);
  r = ref("SCRATCH", "BET");
  EXPECT_EQ(sqlfindopen(ctx, &r), nullptr);
  r = ref("OTHER", "BETA");
  EXPECT_EQ(sqlfindopen(ctx, &r), nullptr);
  // A blank library reference is the session's default library.
  ASSERT_NE(xhldefset("SCRATCH "), nullptr);
  r = ref("", "gamma");
  EXPECT_EQ(sqlfindopen(ctx, &r), g);
  int closes = eng->closes;
  sqlcloseone(ctx, g);
  EXPECT_EQ(eng->closes, closes + 1);
  EXPECT_EQ(ctx->opentabtail, b);
  EXPECT_EQ(ctx->nopentabs, 2);
  EXPECT_EQ(sqlfindopen(ctx, &r), nullptr);
  sqlcloseone(ctx, a);
  EXPECT_EQ(ctx->opentabs, b);
  EXPECT_EQ(ctx->opentabtail, b);
  sqlclose(ctx, 0);
  EXPECT_EQ(eng->closes, closes + 3);
  xhldefset("        ");
}

TEST_F(SqlClose, UtilityMembersOpenCloseAndFail) {
  xo_nameblk_t notes = ref("SCRATCH", "NOTES");
  xc_cursor_t *u = nullptr;
  ASSERT_EQ(sqlutilopen(ctx, &notes, &u), -1);
  sql_fileent_t *e = sqlfileent(ctx, u);
  EXPECT_EQ(sqlutilclose(ctx, &u, 0), 1);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(e->kind, SQL_FILE_FREE);
  EXPECT_EQ(eng->cursors_open, 0);
  EXPECT_EQ(sqlutilclose(ctx, &u, 0), 1);  // a null handle
  // A member that is not there: reported, no handle, the entry stays free for the next open.
  xo_nameblk_t none = ref("SCRATCH", "NOWHERE");
  take();
  EXPECT_EQ(sqlutilopen(ctx, &none, &u), 0);
  EXPECT_EQ(u, nullptr);
  EXPECT_FALSE(take().empty());
  EXPECT_EQ(e->kind, SQL_FILE_FREE);
  EXPECT_EQ(e->next, nullptr);
  ASSERT_EQ(sqlutilopen(ctx, &notes, &u), -1);
  EXPECT_EQ(sqlfileent(ctx, u), e);
}

TEST_F(SqlClose, CloseNote) {
  EXPECT_EQ(sqlclosemsg(nullptr, 0, 5), 0);
  sql_opentab_t *a = opentable("ALPHA");
  take();
  EXPECT_EQ(sqlclosemsg(a->member, 0, 42), 0);
  a->member = nullptr;
  std::vector<std::string> l = take();
  ASSERT_FALSE(l.empty());
  EXPECT_NE(l.back().find("SCRATCH.ALPHA closed: 42 rows"), std::string::npos) << l.back();
  sql_opentab_t *b = opentable("BETA");
  EXPECT_EQ(sqlclosemsg(b->member, 0, -1), 0);
  b->member = nullptr;
  l = take();
  ASSERT_FALSE(l.empty());
  EXPECT_NE(l.back().find("SCRATCH.BETA closed ("), std::string::npos) << l.back();
}

}  // namespace
