// The rewrite statement groups' helpers: work-table and value-column names, the cut of "select", the error
// text collected from a failed statement, the sharing of an identical materialisation and the destruction
// order that brings reference counts back, and the engine-option masking of the work library's error line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sqlctxfix.h"
#include "sqlqrw.h"
#include "sqlrwe.h"

namespace {

class SqlRwe : public SqlCtxFix {
 protected:
  void SetUp() override {
    SqlCtxFix::SetUp();
    g.pool = xmkpoolcr(8192, 4096, 0);
    ASSERT_NE(g.pool, nullptr);
    g.ctx = ctx;
    std::memcpy(g.libref, "_WORK999", 8);
  }
  void TearDown() override {
    while (g.sgtail != nullptr) (void)g.sgtail->destroy(g.sgtail);
    xmkpooldel(g.pool);
    SqlCtxFix::TearDown();
  }
  sqlrwe_stmt_t *stmt(sqlrwe_sg_t *sg, const std::string &text) {
    sqlrwe_stmt_t *st = sqlrwestnew(sg, sizeof(sqlrwe_stmt_t) + text.size() + 1);
    sqlrwename(&g, st);
    st->text = reinterpret_cast<char *>(st + 1);
    std::memcpy(st->text, text.c_str(), text.size() + 1);
    st->textlen = static_cast<int32_t>(text.size());
    return st;
  }
  sqlrw_group_t g{};
};

TEST_F(SqlRwe, NamesCountPerGroup) {
  sqlrwe_sg_t *sg = sqlrwesgnew(&g, sizeof(sqlrwe_sg_t), 1);
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(sg->id, 1);
  sqlrwe_stmt_t *a = stmt(sg, "x");
  sqlrwe_stmt_t *b = stmt(sg, "y");
  EXPECT_EQ(std::string(a->name, static_cast<size_t>(a->namelen)), "_RWE00000001");
  EXPECT_EQ(std::string(a->alias, static_cast<size_t>(a->aliaslen)), "_1");
  EXPECT_EQ(std::string(b->name, static_cast<size_t>(b->namelen)), "_RWE00000002");
  EXPECT_EQ(b->serial, 2);
  EXPECT_EQ(b->number, 2);
  char v[32];
  int16_t vl = 0;
  sqlrwevname(&g, v, &vl);
  EXPECT_EQ(std::string(v, static_cast<size_t>(vl)), "_RWV1");
  EXPECT_EQ(sqlrwesgnew(&g, sizeof(sqlrwe_sg_t) - 1, 1), nullptr);
  EXPECT_EQ(sqlrwestnew(sg, sizeof(sqlrwe_stmt_t) - 1), nullptr);
}

TEST_F(SqlRwe, SelectIsCutOffTheText) {
  struct Case {
    const char *in;
    int32_t rc;
    const char *rest;
  } cases[] = {
      {"select a from t", 0, "a from t"}, {"   SELECT   b", 0, "b"}, {"Select", 0, ""},
      {"selec", -1, "selec"},             {"    ", -1, "    "},     {"update t", -1, "update t"},
  };
  for (const Case &c : cases) {
    const char *t = c.in;
    int32_t n = static_cast<int32_t>(std::strlen(c.in));
    EXPECT_EQ(sqlrweselskip(&t, &n), c.rc) << c.in;
    EXPECT_EQ(std::string(t, static_cast<size_t>(n)), c.rest) << c.in;
  }
}

// The same text from SELECT on, in a statement group of the same kind, is found; the reference takes the
// work table's name and alias, and destroying the groups from the last brings the count back to 1.
TEST_F(SqlRwe, IdenticalTextIsSharedAndReleasedInOrder) {
  sqlrwe_sg_t *one = sqlrwesgnew(&g, sizeof(sqlrwe_sg_t), 1);
  sqlrwe_stmt_t *first = stmt(one, "CREATE TABLE _WORK999._RWE00000001 AS SELECT DISTINCT U.v from L.U");
  sqlrwe_sg_t *other = sqlrwesgnew(&g, sizeof(sqlrwe_sg_t), 3);
  (void)stmt(other, "CREATE TABLE _WORK999._RWE00000002 AS SELECT DISTINCT U.v from L.U");
  sqlrwe_sg_t *two = sqlrwesgnew(&g, sizeof(sqlrwe_sg_t), 1);
  EXPECT_EQ(sqlrwestfind(&g, two, "CREATE TABLE _WORK999._RWE00000003 AS SELECT DISTINCT U.v from L.U"), first);
  EXPECT_EQ(sqlrwestfind(&g, two, "CREATE TABLE _WORK999._RWE00000003 AS SELECT DISTINCT U.v from L.UU"), nullptr);
  EXPECT_EQ(sqlrwestfind(&g, two, "no such word"), nullptr);
  sqlrwe_stmt_t *ref = stmt(two, "CREATE TABLE _WORK999._RWE00000003 AS SELECT DISTINCT U.v from L.U");
  sqlrwestref(ref, first);
  EXPECT_EQ(ref->text, nullptr);
  EXPECT_EQ(ref->textlen, 0);
  EXPECT_EQ(std::string(ref->name, static_cast<size_t>(ref->namelen)), "_RWE00000001");
  EXPECT_EQ(std::string(ref->alias, static_cast<size_t>(ref->aliaslen)), "_1");
  EXPECT_EQ(first->refs, 2);
  EXPECT_EQ(g.nsg, 3);
  ASSERT_EQ(two->destroy(two), 0);
  EXPECT_EQ(first->refs, 1);
  EXPECT_EQ(g.nsg, 2);
}

// The collected error text: trailing NUL bytes go; a line without a line feed loses its trailing blanks and
// gets one; the buffer grows past 1024 bytes keeping what it holds.
TEST_F(SqlRwe, ErrorSinkCollectsLines) {
  sqlrwe_sg_t *sg = sqlrwesgnew(&g, sizeof(sqlrwe_sg_t), 1);
  sqlrwe_stmt_t *st = stmt(sg, "x");
  sqlrweerrsink(st, 0, "first   \0\0", 10);
  sqlrweerrsink(st, 0, "second  \n", 9);
  EXPECT_EQ(std::string(st->errbuf, static_cast<size_t>(st->errlen)), "first\nsecond  \n");
  const std::string big(1500, 'z');
  sqlrweerrsink(st, 0, big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(std::string(st->errbuf, static_cast<size_t>(st->errlen)), "first\nsecond  \n" + big + "\n");
  EXPECT_GE(st->errcap, st->errlen + 1);
  const char *t = nullptr;
  int32_t n = -1;
  EXPECT_EQ(sqlrwesterrtxt(st, &t, &n), 0);
  EXPECT_EQ(t, nullptr);  // no failure recorded
  EXPECT_EQ(n, 0);
}

TEST_F(SqlRwe, PasswordValuesAreMasked) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"HOST='h' USER='u' PASSWORD='a b''c' DBQ=\"/d\" TEMP=YES", "HOST='h' USER='u' PASSWORD=XXX DBQ=\"/d\" TEMP=YES"},
      {"pwd=plain SERV='1'", "pwd=XXX SERV='1'"},
      {"PASSWD = \"x\" NEWPASSWORD='y'", "PASSWD=XXX NEWPASSWORD=XXX"},
      {"DBQ='PASSWORD=keep' MYPWD=k", "DBQ='PASSWORD=keep' MYPWD=k"},
  };
  for (const Case &c : cases) EXPECT_EQ(sqlrwmask(c.in), c.out) << c.in;
}

}  // namespace
