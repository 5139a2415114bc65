// Symbols: one column symbol per column per table shared by every reference of a parsed statement, names
// equal apart from trailing blanks, the fields and identities of every other kind, the DICTIONARY column
// texts of message group 5, the missing table reference's message, and the tree print of SYM leaves.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sqlsemfix.h"
#include "sqtedit.h"
#include "xkcat.h"

namespace sqlsym_test {

class SqlSym : public SqlSemFix {
 protected:
  // The SYM leaves of a tree in pre-order.
  std::vector<sql_node_t *> syms(sql_node_t *tree) {
    std::vector<sql_node_t *> out;
    sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == SQL_SYM) out.push_back(n);
    return out;
  }
  int32_t treesize() {
    int32_t n = 0;
    void *root = ctx->symtree;
    sqlntfree(&root);
    ctx->symtree = nullptr;  // the tree is a list now: count it, then enter the symbols again
    std::vector<sql_sym_t *> all;
    for (auto *s = static_cast<sql_sym_t *>(root); s != nullptr; s = reinterpret_cast<sql_sym_t *>(s->nt.left))
      all.push_back(s);
    for (sql_sym_t *s : all) {
      ++n;
      sqlntadd(&ctx->symtree, s, 0, 1, sqlsymcmp);
    }
    return n;
  }
};

TEST_F(SqlSym, OneSymbolPerColumnPerTableSharedByEveryReference) {
  sql_node_t *tree = parse("SELECT x, A.y, B.y, z, A.x FROM A, B WHERE x = 1 AND B.y = A.y ORDER BY z;");
  ASSERT_NE(tree, nullptr);
  resolve(tree);
  const std::vector<sql_node_t *> s = syms(tree);
  ASSERT_EQ(s.size(), 9u);
  sql_sym_t *ax = sqlsymof(s[0]), *ay = sqlsymof(s[1]), *by = sqlsymof(s[2]), *bz = sqlsymof(s[3]);
  EXPECT_EQ(sqlsymof(s[4]), ax);  // A.x and x
  EXPECT_NE(ay, by);              // y of two tables
  EXPECT_EQ(sqlsymof(s[5]), ax);
  EXPECT_EQ(sqlsymof(s[6]), by);
  EXPECT_EQ(sqlsymof(s[7]), ay);
  EXPECT_EQ(sqlsymof(s[8]), bz);
  EXPECT_EQ(treesize(), 4);
  // The column's fields come from its table and its descriptor.
  EXPECT_EQ(ax->kind, SYM_VAR);
  EXPECT_EQ(ax->ordinal, 1);
  EXPECT_EQ(ax->tabbit, 1);
  EXPECT_EQ(by->tabbit, 2);
  EXPECT_EQ(bz->ordinal, 2);
  EXPECT_EQ(ax->type, 1);
  EXPECT_EQ(ax->length, 8);
  EXPECT_EQ(ay->type, 2);
  EXPECT_EQ(ay->length, 4);
  EXPECT_EQ(text(ax->format.name, ax->format.namelen), "COMMA");
  EXPECT_EQ(ax->format.width, 10);
  EXPECT_EQ(ax->format.decimals, 2);
  EXPECT_EQ(text(ax->informat.name, ax->informat.namelen), "8");
  EXPECT_EQ(ax->informat.width, 8);
  EXPECT_EQ(ax->label, nullptr);
  EXPECT_EQ(ay->format.namelen, 0);
  EXPECT_EQ(ax->var.tabref, &a.ref);
  // Each SYM leaf carries the symbol's table bit, type and signed type-length.
  EXPECT_EQ(s[2]->tabset, 2);
  EXPECT_EQ(s[0]->vtype, -8);
  EXPECT_EQ(s[1]->vtype, 4);
  EXPECT_EQ(s[0]->symb.type, 1);
  EXPECT_EQ(s[0]->symb.ref, 0);
}

TEST_F(SqlSym, NamesEqualApartFromTrailingBlanksAndOuterReferences) {
  sql_node_t *n1 = sqtnew(ctx, SQL_NAME), *n2 = sqtnew(ctx, SQL_NAME), *n3 = sqtnew(ctx, SQL_NAME);
  sql_sym_t *s1 = sqlsymvar(ctx, n1, "y", 1, 2, &b.ref, 4, nullptr);
  sql_sym_t *s2 = sqlsymvar(ctx, n2, "y   ", 4, -2, &b.ref, 4, nullptr);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1->namelen, 1);  // the first one entered stays
  EXPECT_EQ(n1->symb.ref & SQL_SYMREF_OUTER, 0);
  EXPECT_EQ(n2->symb.ref & SQL_SYMREF_OUTER, SQL_SYMREF_OUTER);  // a negative ordinal: an outer reference
  EXPECT_EQ(s1->ordinal, 2);
  // Without a descriptor the formats are blank: the name starts with eight blanks.
  EXPECT_EQ(text(s1->format.name, 8), "        ");
  // A different name is a different symbol.
  EXPECT_NE(sqlsymvar(ctx, n3, "yy", 2, 2, &b.ref, 4, nullptr), s1);
}

TEST_F(SqlSym, ColumnWithoutTableReferenceGivesMessageAndShares) {
  sql_node_t *n1 = sqtnew(ctx, SQL_NAME), *n2 = sqtnew(ctx, SQL_NAME);
  sql_sym_t *s1 = sqlsymvar(ctx, n1, "q", 1, 1, &a.ref, -8, nullptr);
  lines.clear();
  sql_sym_t *s2 = sqlsymvar(ctx, n2, "q", 1, 1, nullptr, -8, nullptr);
  EXPECT_EQ(s1, s2);
  EXPECT_TRUE(saw("The column q has a symbol without its table reference.")) << print(n1);
}

TEST_F(SqlSym, NamedExpressionsTakeNameLengthLabelAndRequestedLength) {
  sql_node_t *expr = sqtnew(ctx, SQL_LITC);
  expr->vtype = 6;
  expr->tabset = 3;
  sql_node_t *nm = sqtnew(ctx, SQL_ANAM);
  std::strcpy(nm->name.name, "total");  // length 0: taken from the terminated text
  nm->name.seqno = -7;
  sql_fmtdesc_t fmt{};
  std::memset(fmt.name, ' ', 32);
  std::memcpy(fmt.name, "$CHAR", 5);
  fmt.namelen = 5;
  fmt.width = 12;
  const char label[] = "Label  ";
  sql_sym_t *s = sqlsymtmp(ctx, nm, expr, label, 7, &fmt, nullptr, 10);
  EXPECT_EQ(s->kind, SYM_ASGN);
  EXPECT_EQ(text(s->name, s->namelen), "total");
  EXPECT_EQ(s->ordinal, 7);
  EXPECT_EQ(s->tabbit, 3);
  EXPECT_EQ(s->type, 2);
  EXPECT_EQ(s->length, 10);  // the requested length of a character expression
  EXPECT_EQ(s->tmp.expr, expr);
  EXPECT_EQ(s->tmp.typelen, 6);
  EXPECT_EQ(text(s->label, s->labellen), "Label");
  EXPECT_EQ(s->format.width, 12);
  EXPECT_EQ(text(s->format.name, 5), "$CHAR");
  EXPECT_EQ(nm->code, SQL_SYM);
  EXPECT_EQ(nm->symb.ref & SQL_SYMREF_OUTER, SQL_SYMREF_OUTER);
  // A label of length 0 is one blank of length 0; each named expression is its own symbol.
  sql_node_t *nm2 = sqtnew(ctx, SQL_ANAM);
  std::memcpy(nm2->name.name, "total", 5);
  nm2->name.namelen = 5;
  nm2->name.seqno = 8;
  sql_sym_t *s2 = sqlsymtmp(ctx, nm2, expr, "x", 0, nullptr, nullptr, 0);
  EXPECT_NE(s2, s);
  ASSERT_NE(s2->label, nullptr);
  EXPECT_EQ(s2->label[0], ' ');
  EXPECT_EQ(s2->labellen, 0);
  EXPECT_EQ(s2->length, 6);
}

TEST_F(SqlSym, InventedValuesAreSymbolsOfTheirOwn) {
  sql_node_t *g1 = sqtnew(ctx, SQL_FLST), *g2 = sqtnew(ctx, SQL_FLST);
  sql_node_t *xn = sqtnew(ctx, SQL_NAME);
  sql_sym_t *x = sqlsymvar(ctx, xn, "x", 1, 1, &a.ref, -8, nullptr);
  sql_sym_t *m1 = sqlsymagg(ctx, g1, 0x805, 1, x, -8, 0);
  sql_sym_t *m2 = sqlsymagg(ctx, g2, 0xB08, 1, nullptr, -8, 2);
  EXPECT_NE(m1, m2);
  EXPECT_EQ(text(m1->name, m1->namelen), "#TEMG001");
  EXPECT_EQ(text(m2->name, m2->namelen), "#TEMG002");
  EXPECT_EQ(m1->agg.parm2, 0);  // MAX keeps no DISTINCT flag
  EXPECT_EQ(m2->agg.parm2, 1);
  EXPECT_EQ(m1->tabbit, 1);     // from the source
  EXPECT_EQ(m2->tabbit, 2);     // as given
  EXPECT_EQ(m1->agg.code, 0x805);
  EXPECT_EQ(g1->code, SQL_SYM);

  sql_node_t *st1 = sqtnew(ctx, SQL_STAR), *st2 = sqtnew(ctx, SQL_STAR);
  sql_sym_t *star = sqlsymstar(ctx, st1, nullptr, 3);
  EXPECT_EQ(text(star->name, star->namelen), "*(VSTAR)");
  EXPECT_EQ(star->tabbit, 0);
  EXPECT_EQ(star->star.count, 3);
  sql_sym_t *xs = sqlsymstar(ctx, st2, x, 0);
  EXPECT_EQ(text(xs->name, xs->namelen), "x");
  EXPECT_EQ(xs->tabbit, 1);

  sql_node_t *r = sqtnew(ctx, SQL_NAME);
  sql_sym_t *rid = sqlsymrid(ctx, r, &b.ref);
  EXPECT_EQ(text(rid->name, rid->namelen), "#RID_PTR");
  EXPECT_EQ(rid->type, 0);
  EXPECT_EQ(rid->length, 8);
  EXPECT_EQ(rid->tabbit, 2);

  sql_sym_t *c1 = sqlsymcount(ctx), *c2 = sqlsymcount(ctx);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(text(c1->name, c1->namelen), "#COUNT  ");
  EXPECT_EQ(c1->type, 2);
  EXPECT_EQ(c1->length, 1);

  sql_node_t *cn = sqtnew(ctx, SQL_ANAM);
  std::memcpy(cn->name.name, "c", 1);
  cn->name.namelen = 1;
  cn->tabset = 2;
  int datum = 0;
  sql_sym_t *calc = sqlsymcalc(ctx, cn, 5, xn, &datum, 9);
  EXPECT_EQ(calc->kind, SYM_CALC);
  EXPECT_EQ(calc->tabbit, 2);
  EXPECT_EQ(calc->calc.datum, &datum);
  EXPECT_EQ(calc->calc.code, 9);
  ASSERT_NE(calc->calc.valbuf, nullptr);
  int16_t l1 = 0, l2 = 0;
  char *bytes = nullptr;
  std::memcpy(&l1, calc->calc.valbuf, 2);
  std::memcpy(&l2, calc->calc.valbuf + 2, 2);
  std::memcpy(&bytes, calc->calc.valbuf + 8, sizeof bytes);
  EXPECT_EQ(l1, 5);
  EXPECT_EQ(l2, 5);
  EXPECT_EQ(bytes, calc->calc.valbuf + 16);
  EXPECT_EQ(sqlsymcalc(ctx, sqtnew(ctx, SQL_ANAM), -8, nullptr, nullptr, 0)->calc.valbuf, nullptr);

  // Sequence numbers count every invented value.
  EXPECT_LT(m1->ordinal, m2->ordinal);
  EXPECT_LT(c1->ordinal, c2->ordinal);
}

TEST_F(SqlSym, PassThroughColumnsAndExistingSymbols) {
  sql_ptsrc_t src{};
  src.tabbit = 4;
  sql_ptcol_t col{};
  col.type = 2;
  col.length = 20;
  col.namelen = 5;
  std::memcpy(col.name, "ename", 5);
  col.labellen = 8;
  std::memcpy(col.label, "Name    ", 8);
  std::memset(col.format.name, ' ', 32);
  std::memcpy(col.format.name, "$20", 3);
  col.format.namelen = 3;
  col.format.width = 20;
  col.colno = 3;
  sql_node_t *n = sqtnew(ctx, SQL_NAME);
  sql_sym_t *s = sqlsymcol(ctx, n, &src, &col, 1);
  EXPECT_EQ(s->kind, SYM_PTCOL);
  EXPECT_EQ(text(s->name, s->namelen), "ename");
  EXPECT_EQ(s->ordinal, 3);
  EXPECT_EQ(s->tabbit, 4);
  EXPECT_EQ(s->length, 20);
  EXPECT_EQ(text(s->label, s->labellen), "Name");
  EXPECT_EQ(s->format.width, 20);
  EXPECT_EQ(n->symb.ref, SQL_SYMREF_OUTER);
  EXPECT_EQ(n->tabset, 4);
  sql_node_t *other = sqtnew(ctx, SQL_LITN);
  sqlsymnode(ctx, other, s);
  EXPECT_EQ(other->code, SQL_SYM);
  EXPECT_EQ(sqlsymof(other), s);
  EXPECT_EQ(other->vtype, 20);
  EXPECT_EQ(other->symb.ref, 0);
}

// The DICTIONARY column texts come from message group 5: "%format informat label", or a label alone.
TEST_F(SqlSym, DictionaryColumnTextsGiveFormatsAndLabel) {
  const std::filesystem::path dir = std::filesystem::current_path() / "sqlsym_msg";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "sqlmsob.m") << "#10 %DATE9. ANYDTDTE. Date of creation   \n#11 Member name\n#12 %BEST12. \n";
  const char *old = getenv("MSGPATH");
  const std::string keep = old != nullptr ? old : "";
  setenv("MSGPATH", (dir.string() + (old != nullptr ? ";" + keep : "")).c_str(), 1);
  xkreset();
  struct Case {
    int32_t msgno;
    const char *name, *fmt, *infmt, *label;
  } cases[] = {{10, "crdate  ", "DATE9.", "ANYDTDTE.", "Date of creation"},
               {11, "memname ", "", "", "Member name"},
               {12, "nobs", "BEST12.", "", ""}};
  int32_t colno = 0;
  for (const Case &c : cases) {
    const sql_dictcol_t e{c.name, static_cast<int16_t>(std::strlen(c.name)), 32, ++colno, c.msgno, 0x3, 0};
    sql_node_t *n = sqtnew(ctx, SQL_NAME);
    sql_sym_t *s = sqlsymdict(ctx, n, &e, 8, 4, 0);
    EXPECT_EQ(s->kind, SYM_DICT);
    EXPECT_EQ(text(s->name, s->namelen), std::string(c.name, std::strcspn(c.name, " ")));
    EXPECT_EQ(s->ordinal, colno);
    EXPECT_EQ(s->dict.tabno, 4);
    EXPECT_EQ(s->type, 2);
    EXPECT_EQ(s->length, 32);
    EXPECT_EQ(text(s->format.name, s->format.namelen), c.fmt) << c.msgno;
    EXPECT_EQ(text(s->informat.name, s->informat.namelen), c.infmt) << c.msgno;
    EXPECT_EQ(s->label != nullptr ? text(s->label, s->labellen) : "", c.label) << c.msgno;
  }
  // The same column of another DICTIONARY table reference is another symbol; of the same one, the same.
  const sql_dictcol_t e{"memname", 7, 32, 1, 11, 0x3, 0};
  sql_sym_t *s5 = sqlsymdict(ctx, sqtnew(ctx, SQL_NAME), &e, 16, 5, 1);
  sql_sym_t *s4 = sqlsymdict(ctx, sqtnew(ctx, SQL_NAME), &e, 8, 4, 0);
  EXPECT_NE(s5, s4);
  if (old != nullptr)
    setenv("MSGPATH", keep.c_str(), 1);
  else
    unsetenv("MSGPATH");
  xkreset();
  std::filesystem::remove_all(dir);
}

TEST_F(SqlSym, TreePrintShowsKindTableNameAndReference) {
  sql_node_t *tree = parse("SELECT B.y, x FROM A, B;");
  resolve(tree);
  sql_node_t *sel = sqtchild(sqtchild(tree, 0), 0);
  sqtchild(sel, 1)->symb.ref |= 0x8;
  EXPECT_EQ(print(sel),
            "          /SYM(V:B.y,1)\n"
            "-OBJ-----\n"
            "          \\SYM(V:A.x,1,ref=00000008)\n");
}

}  // namespace sqlsym_test
