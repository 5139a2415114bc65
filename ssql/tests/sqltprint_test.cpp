// The statement tree print: generic goldens of a tree with leaves of every kind, stable from print to print
// and free of addresses; the null root, the cut below 24 levels, code names without a name, the detail and
// tag forms, and the masking of option and pass-through texts.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "sqlctxfix.h"
#include "sqltprint.h"
#include "sqttree.h"
#include "vvgcb.h"
#include "xpline.h"

namespace {

// Sink for the print lines: user is the fixture's lines_, and each call adds one element. A length
// of 0 skips no control character and stores an empty string, so the text is not read.
void collect(void *user, int, const char *text, int32_t len) {
  // The carriage control character first; trailing blanks are the line's, not the tree's.
  std::string s(text + (len > 0 ? 1 : 0), static_cast<size_t>(len > 0 ? len - 1 : 0));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // A line of blanks alone is stored as an empty string and not dropped; this is where the lone
  // newline that ends each golden comes from.
  static_cast<std::vector<std::string> *>(user)->push_back(s);
}

class SqlTprint : public SqlCtxFix {
 protected:
  void SetUp() override {
    SqlCtxFix::SetUp();
    ASSERT_EQ(vvinit(), 0);
    // The current sink and its user pointer are saved before collect replaces them, because
    // TearDown hands exactly this pair back.
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset(collect, &lines_);
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    SqlCtxFix::TearDown();
  }
  // Returns one print as a single string, each line ended by a newline. Clearing lines_ first
  // keeps an earlier print of the same test out of the result, so two prints can be compared
  // directly.
  std::string print(const sql_node_t *root) {
    lines_.clear();
    sqltprint(ctx, root);
    std::string s;
    for (const auto &l : lines_) s += l + "\n";
    return s;
  }
  // The node's text pointer refers to its own buf, so the text lives as long as the node. The copy
  // is unchecked: text and its terminator must fit in buf.
  sql_node_t *litc(const char *text) {
    sql_node_t *n = sqtnew(ctx, SQL_LITC);
    n->litc.length = static_cast<int32_t>(std::strlen(text));
    std::strcpy(n->litc.buf, text);
    n->litc.text = n->litc.buf;
    return n;
  }
  // Serves both SQL_NAME and SQL_ANAM leaves. The field is blank-filled to 32 bytes and gets no
  // terminator, so namelen alone marks the end; text may have at most 32 characters.
  sql_node_t *name(int16_t code, const char *text, int32_t seq) {
    sql_node_t *n = sqtnew(ctx, code);
    std::memset(n->name.name, ' ', 32);
    std::memcpy(n->name.name, text, std::strlen(text));
    n->name.namelen = static_cast<int16_t>(std::strlen(text));
    n->name.seqno = seq;
    return n;
  }
  // The kind selects what follows the number in print: 0 adds nothing, 1 adds DATE. and 3 adds
  // DATETIME., as LeavesOfEveryKind expects.
  sql_node_t *litn(double v, int32_t kind) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->litn.value = v;
    n->litn.kind = kind;
    return n;
  }
  std::vector<std::string> lines_;
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

TEST_F(SqlTprint, GenericGoldenOfAQueryTree) {
  // SELECT a, 'x' FROM lib.t WHERE a = 3 AND b IS NULL (as a parser might leave it).
  sql_node_t *sel = sqtnew(ctx, SQL_SLCT);
  sql_node_t *list = sqtnew(ctx, SQL_SLST);
  // Position -1 appends, so the order of these calls is the order of the children in the golden.
  sqtsetchild(ctx, list, -1, name(SQL_NAME, "A", 1));
  sqtsetchild(ctx, list, -1, litc("x"));
  sql_node_t *from = sqtnew(ctx, SQL_FROM);
  sql_node_t *tab = sqtnew(ctx, SQL_TABL);
  std::memcpy(tab->tabl.libref, "LIB     ", 8);
  std::memcpy(tab->tabl.name, "T", 1);
  tab->tabl.namelen = 1;
  static char opts[] = "READ=secret";
  // The node keeps this pointer and no copy, so the array has to stay valid while the tree is
  // printed.
  tab->tabl.opttext = opts;
  tab->tabl.optlen = static_cast<int16_t>(std::strlen(opts));
  sqtsetchild(ctx, from, -1, tab);
  sql_node_t *land = sqtnew(ctx, SQL_LAND);
  sql_node_t *ceq = sqtnew(ctx, SQL_CEQ);
  // The tag prints in hexadecimal right behind the code name, with dashes filling up to eight
  // characters: CEQ2Ax--.
  ceq->tagno = 0x2a;
  sqtsetchild(ctx, ceq, -1, name(SQL_NAME, "A", 1));
  sqtsetchild(ctx, ceq, -1, litn(3, 0));
  sql_node_t *isnl = sqtnew(ctx, SQL_ISNL);
  sqtsetchild(ctx, isnl, -1, name(SQL_NAME, "B", 2));
  sqtsetchild(ctx, land, -1, ceq);
  sqtsetchild(ctx, land, -1, isnl);
  sqtsetchild(ctx, sel, -1, list);
  sqtsetchild(ctx, sel, -1, from);
  sqtsetchild(ctx, sel, -1, land);
  // An empty child slot is printed as *NULL* and not skipped.
  sqtsetchild(ctx, sel, -1, nullptr);
  std::string first = print(sel);
  // The tree lies on its side: a node's first child stands above its line, the others below, and
  // each level moves ten columns right. SLCT starts at column 0, SLST at 10, its NAME at 20. The
  // option value shows eight asterisks for a six-letter word, so the mask does not give its length
  // away.
  const char *golden =
      "                    /NAME--(*NONAME*A,1)\n"
      "          /SLST----\n"
      "         |          \\LITC('x')\n"
      "-SLCT----\n"
      "         |          /TABL[LIB].T opt='READ=********'\n"
      "         |-FROM----\n"
      "         |                    /NAME--(*NONAME*A,1)\n"
      "         |          /CEQ2Ax--\n"
      "         |         |          \\LITN(3)\n"
      "         |-LAND----\n"
      "         |         |          /NAME--(*NONAME*B,2)\n"
      "         |          \\ISNL----\n"
      "          \\*NULL*\n"
      "\n";
  EXPECT_EQ(first, golden);
  EXPECT_EQ(print(sel), first);
  EXPECT_EQ(first.find("0x"), std::string::npos);
  EXPECT_EQ(first.find("secret"), std::string::npos);
}

TEST_F(SqlTprint, NullRootDeepTreesAndNamelessCodes) {
  EXPECT_EQ(print(nullptr), "-*NULL*\n\n");
  // 30 levels: the levels past column 245 give one line each in place of their subtree, and the sibling
  // after the cut is still printed.
  sql_node_t *root = sqtnew(ctx, SQL_LNOT);
  sql_node_t *at = root;
  // Each pass hangs a LAND and a name under the current node, then descends into the LAND. With
  // the root as level 0, Z,i sits on level i+1: Z,24 on level 25, ten columns per level, hence
  // column 251 counted from 1.
  for (int i = 0; i < 30; ++i) {
    sql_node_t *n = sqtnew(ctx, SQL_LAND);
    sqtsetchild(ctx, at, -1, n);
    sqtsetchild(ctx, at, -1, name(SQL_NAME, "Z", i));
    at = n;
  }
  std::string out = print(root);
  size_t cuts = 0;
  for (size_t p = out.find("not printed"); p != std::string::npos; p = out.find("not printed", p + 1)) ++cuts;
  EXPECT_EQ(cuts, 2u);  // the first child and the sibling leaf of the level past the limit
  EXPECT_NE(out.find("Z,24)"), std::string::npos);  // at column 251, the last level printed
  EXPECT_EQ(out.find("Z,25)"), std::string::npos);
  // A code without a name prints as its number, here 1003, padded with dashes like a name.
  sql_node_t *odd = sqtnew(ctx, 1003);
  sqtsetchild(ctx, odd, -1, sqtnew(ctx, SQL_STAR));
  sqtsetchild(ctx, odd, -1, sqtnew(ctx, SQL_USER));
  EXPECT_EQ(print(odd),
            "          /STAR\n"
            "-1003----\n"
            "          \\USER\n"
            "\n");
}

TEST_F(SqlTprint, LeavesOfEveryKind) {
  sql_node_t *l = sqtnew(ctx, SQL_CLST);
  double miss;
  // All exponent bits are set and the fraction is not zero, so the double is a NaN; memcpy carries
  // the bits over unchanged.
  uint64_t bits = 0xffffd10000000000ull;
  std::memcpy(&miss, &bits, 8);
  sqtsetchild(ctx, l, -1, litn(miss, 0));
  sqtsetchild(ctx, l, -1, litn(21915, 1));
  sqtsetchild(ctx, l, -1, litn(2.5, 3));
  sqtsetchild(ctx, l, -1, name(SQL_ANAM, "TOTAL", -2));
  sql_node_t *fmt = sqtnew(ctx, SQL_FMT);
  std::memcpy(fmt->fmt.name, "DOLLAR", 6);
  fmt->fmt.namelen = 6;
  fmt->fmt.width = 12;
  fmt->fmt.decimals = 2;
  sqtsetchild(ctx, l, -1, fmt);
  sql_node_t *sub = sqtnew(ctx, SQL_SUBP);
  sub->subp.value = 4;
  sqtsetchild(ctx, l, -1, sub);
  sql_node_t *j = sqtnew(ctx, SQL_JTAG);
  // The golden shows kind=2 for this 12, so the printed field is not simply the stored number.
  j->jtag.kind = 12;
  j->jtag.preserved = 3;
  sqtsetchild(ctx, l, -1, j);
  sql_node_t *fn = sqtnew(ctx, SQL_FUNC);
  static char fname[] = "UPCASE";
  fn->func.name = fname;
  fn->func.namelen = 6;
  sqtsetchild(ctx, l, -1, fn);
  sql_node_t *so = sqtnew(ctx, SQL_SOBT);
  std::memcpy(so->sobt.name, "COLUMNS", 7);
  so->sobt.namelen = 7;
  so->sobt.alias[0] = ' ';
  so->sobt.aliaslen = 1;
  so->sobt.dictno = 2;
  sqtsetchild(ctx, l, -1, so);
  sql_node_t *nums = sqtnew(ctx, 30);
  static double vals[3] = {1, 0, -4};
  vals[1] = miss;
  nums->nums.count = 3;
  nums->nums.values = vals;
  sqtsetchild(ctx, l, -1, nums);
  sql_node_t *texts = sqtnew(ctx, 31);
  // Each text takes its width plus one byte: with width 2, 'ab' starts at offset 0 and 'cd' at 3,
  // and the bars are not printed.
  static char tx[] = "ab|cd|";
  texts->texts.count = 2;
  texts->texts.width = 2;
  texts->texts.texts = tx;
  sqtsetchild(ctx, l, -1, texts);
  std::string out = print(l);
  const char *golden =
      "          /LITN(<NaN>)\n"
      "-CLST----\n"
      "         |-LITN(21915) DATE.\n"
      "         |-LITN(2.5) DATETIME.\n"
      "         |-ANAM--(TOTAL,-2)\n"
      "         |-FMT(DOLLAR12.2)\n"
      "         |-SUBP(4)\n"
      "         |-JTAG(kind=2,pres=00000003,0)\n"
      "         |-FUNC--(UPCASE,0)\n"
      "         |-SOBT(COLUMNS   2)\n"
      "         |-0030(1)(<NaN>)(-4)\n"
      "          \\0031('ab')('cd')\n"
      "\n";
  EXPECT_EQ(out, golden);
}

TEST_F(SqlTprint, CredentialsNeverPrintInTheClear) {
  sql_node_t *q = sqtnew(ctx, SQL_SEXE);
  sql_node_t *extl = sqtnew(ctx, SQL_EXTL);
  static char dbms[] = "ORA", alias[] = "x", opt[] = "user=u password='hunter2'", query[] = "select 1";
  extl->extl.dbms = dbms;
  extl->extl.dbmslen = 3;
  extl->extl.alias = alias;
  extl->extl.aliaslen = 1;
  extl->extl.options = opt;
  extl->extl.optlen = static_cast<int32_t>(std::strlen(opt));
  extl->extl.query = query;
  extl->extl.querylen = 8;
  sql_node_t *extq = sqtnew(ctx, SQL_EXTQ);
  static char pass[] = "connect to x (user=me pw=\"s3cr3t\" path=db)";
  extq->extq.text = pass;
  extq->extq.length = static_cast<int32_t>(std::strlen(pass));
  sqtsetchild(ctx, q, -1, extl);
  sqtsetchild(ctx, q, -1, extq);
  std::string out = print(q);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  // The option text is replaced as a whole, user name included, while the query beside it stays
  // readable.
  EXPECT_NE(out.find("options=XXXXXXXXXXXXXXXXXXXXXXXXX query=select 1"), std::string::npos) << out;
  // In pass-through text the masking is narrower: what follows the quoted password must survive.
  EXPECT_NE(out.find("path=db"), std::string::npos) << out;
}

TEST_F(SqlTprint, DetailTagsAndAddresses) {
  sql_node_t *t = sqtbuild(ctx, "A(B)");
  t->tabset = 5;
  t->vtype = -8;
  int rec = 0;
  // Only a non-null pointer matters here; the generic detail prints it as d=1.
  t->data = &rec;
  // Detail in the generic form: whether a record hangs off the node, never its address.
  ctx->opts.optflags = SQL_OPT_GENERIC | SQL_OPT_UTIL;
  std::string d = print(t);
  EXPECT_NE(d.find("<d=0000000000000001><t=-8><s=0000000000000005>"), std::string::npos) << d;
  EXPECT_EQ(d.find("<0x"), std::string::npos);
  // "treetags" alone adds the table sets only.
  ctx->opts.optflags = SQL_OPT_GENERIC;
  std::strcpy(ctx->opts.traceopts, "treetags");
  std::string tg = print(t);
  EXPECT_NE(tg.find("<s=0000000000000005>"), std::string::npos) << tg;
  EXPECT_EQ(tg.find("<t="), std::string::npos);
  // Without the generic switch every line starts with the node's address, written once with its 0x.
  ctx->opts.optflags = 0;
  ctx->opts.traceopts[0] = '\0';
  std::string a = print(t);
  char want[40];
  // PRIxPTR writes bare hexadecimal digits, so the format supplies the 0x itself.
  std::snprintf(want, sizeof want, "<0x%" PRIxPTR ">", reinterpret_cast<uintptr_t>(t));
  EXPECT_NE(a.find(want), std::string::npos) << a;
  EXPECT_EQ(a.find("0x0x"), std::string::npos);
  // "$generic" in the trace words suppresses them again.
  std::strcpy(ctx->opts.traceopts, "$generic");
  EXPECT_EQ(print(t).find("<0x"), std::string::npos);
}

}  // namespace
