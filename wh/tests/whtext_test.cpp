// WHERE text rendering and the tree dump: golden texts for every rule of the renderer (operator words,
// parentheses, quoting, missing values, value lists cut after 25, formats, unknown kinds, long literals)
// and golden dumps (guides, first child above its parent, values, lists cut after 101, overflow).
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hsutil.h"
#include "whprtree.h"
#include "whtotext.h"
#include "whunpack.h"
#include "daidx.h"
#include "daliom.h"
#include "whtree.h"

using namespace whtest;

namespace {

// Returns a copy of the rendered text and releases the renderer's own string; the tree stays with
// the caller. A null result becomes a marker, since building a std::string from a null pointer is
// undefined, and the comparison then fails with readable output. A macro that returns early, such
// as ASSERT_EQ, can't be used in a function returning a value.
std::string render(wh_node_t *tree) {
  char *s = nullptr;
  EXPECT_EQ(whtotext(&tree, &s), 0);
  std::string r = s != nullptr ? s : "<none>";
  hsfree(s);
  return r;
}

std::string dump(const char *msg, wh_node_t *tree) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  whprtree(msg, tree, f);
  // The stream must be closed before buf and len are read, as they are only brought up to date by
  // a flush or close. The buffer then belongs to the caller and is released with free().
  std::fclose(f);
  std::string r(buf, len);
  std::free(buf);
  return r;
}

// Each call builds a new leaf, so no node is shared between two trees or two places in one tree,
// which would release it twice.
wh_node_t *a() { return col("a", 0, -8); }
wh_node_t *b() { return col("b", 8, -8); }

TEST(WhToText, GoldenTexts) {
  // Thirty values exceed the limit of 25 by five, and the 26 letters below exceed it by one; these
  // give the "<5 more>" and "<1 more>" endings.
  std::vector<double> thirty;
  for (int i = 1; i <= 30; ++i) thirty.push_back(i);
  std::vector<std::string> letters;
  for (int i = 0; i < 26; ++i) letters.push_back(std::string(1, static_cast<char>('a' + i)));
  wh_node_t *fmt1 = node(WH_FMT);
  // Only the four letters are copied, without a terminator, so namelen has to be set with them.
  std::memcpy(fmt1->u.fmt.name, "DATE", 4);
  fmt1->u.fmt.namelen = 4;
  fmt1->u.fmt.width = 9;
  wh_node_t *fmt2 = node(WH_FMT);
  // The name is left empty here: the expected text then starts with F, giving F8.2 from width 8
  // and decimals 2.
  fmt2->u.fmt.width = 8;
  fmt2->u.fmt.decimals = 2;
  wh_node_t *fn = node(WH_FUNC);
  // The name is padded to eight bytes and namelen counts the blanks, yet the expected call text
  // has none before the parenthesis.
  std::memcpy(fn->u.func.name, "UPCASE  ", 8);
  fn->u.func.namelen = 8;
  struct {
    wh_node_t *tree;
    const char *want;
  } cases[] = {
      {nullptr, "/* NULL */"},
      {op(WH_LAND, {op(WH_CEQ, {a(), num(1)}), op(WH_IN, {b(), op(WH_SET, {num(2), num(3)})})}),
       "((a=1) and b in (2, 3))"},
      {op(WH_LNOT, {op(WH_CEQ, {a(), num(1)})}), "(not (a=1))"},
      {op(WH_BETW, {col("x", 0, -8), num(1), num(5)}), "x between 1 and 5"},
      {op(WH_NBTW, {col("x", 0, -8), num(1), num(5)}), "x not between 1 and 5"},
      {op(WH_CEQ, {col("n", 0, 5), str("'quoted")}), "(n=\"'quoted\")"},
      {op(WH_CEQ, {col("n", 0, 5), str("Smith")}), "(n='Smith')"},
      {op(WH_CNE, {a(), num(hsmissval('.'))}), "(a not = .)"},
      {op(WH_ISNL, {a()}), "(a is null )"},
      {op(WH_LOR, {op(WH_CTLE, {a(), num(2.5)}), op(WH_SDX, {a(), str("x")})}), "((a<=:2.5) or a =* 'x')"},
      {op(WH_ANEG, {a()}), "-a"},
      {op(WH_AADD, {a(), op(WH_APOW, {b(), num(2)})}), "(a+(b**2))"},
      {op(WH_CONC, {str("x"), str("y")}), "('x'||'y')"},
      {op(WH_NIN, {a(), op(WH_SET, {op(WH_RANN, {num(1), num(2)}), num(9)})}), "a not in (1 ^thru ^2, 9)"},
      {op(WH_TIN, {a(), op(WH_SET, {str("p")})}), "a in: ('p')"},
      {op(WH_TNIN, {a(), op(WH_SET, {str("p")})}), "a not in: ('p')"},
      {op(WH_LIKE, {a(), str("S%")}), "a like 'S%'"},
      {op(WH_IN, {a(), op(WH_SET, {setn(thirty)})}),
       "a in (1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,<5 more>)"},
      {op(WH_IN, {a(), op(WH_SET, {setc(letters, 3)})}),
       "a in ('a','b','c','d','e','f','g','h','i','j','k','l','m','n','o','p','q','r','s','t','u','v','w','x','y'"
       "<1 more>)"},
      {fmt1, "DATE9."},
      {fmt2, "F8.2"},
      {op(WH_FLST, {fn, a(), num(2)}), "UPCASE(a, 2)"},
      {op(WH_APOS, {a()}), "?special?"},
      {op(WH_LAND, {node(WH_STAR), node(WH_USER), node(WH_SUBQ), nullptr}), "(* and USER and ??leaf?? and /* NULL */)"},
  };
  // Taken by reference because whfree() gets the address of the table's own pointer. Each tree is
  // rendered once and released at once, the null one of the first entry included.
  for (auto &c : cases) {
    EXPECT_EQ(render(c.tree), c.want);
    whfree(&c.tree, nullptr, nullptr);
  }
  // A literal longer than the scratch buffer is cut to 32766 bytes.
  Tree big(str(std::string(40000, 'z')));
  // The cut counts the text alone: 32766 letters plus the two quotes make 32768 characters.
  EXPECT_EQ(render(big.root), "'" + std::string(32766, 'z') + "'");
  // The plan's text, or the constant for none.
  EXPECT_STREQ(whplantext(nullptr), "<null tree>");
  // A plan whose text is null gives the same constant as no plan at all.
  wh_plan_t plan{};
  EXPECT_STREQ(whplantext(&plan), "<null tree>");
  char txt[] = "x";
  plan.text = txt;
  EXPECT_STREQ(whplantext(&plan), "x");
}

// A stored tree may hold a call whose first child is no name leaf: only a name leaf's name is written, so a
// literal there (whose bytes would be taken for a name length) leaves the name out.
TEST(WhToText, CallsWhoseFirstChildIsNoName) {
  // Each entry writes just the first child of the call, straight into the stream, so that kinds
  // can stand there that a tree built by hand would not normally hold.
  struct {
    std::function<void(Writer &)> first;
    const char *want;
  } cases[] = {
      {[](Writer &w) { w.func("upcase"); }, "UPCASE(1)"},
      {[](Writer &w) { w.name(WH_FNAM, "fn"); }, "FN(1)"},
      {[](Writer &w) { w.litc(std::string(30, 'z')); }, "(1)"},
      {[](Writer &w) { w.litc(std::string(47, '\x7f')); }, "(1)"},
      {[](Writer &w) { w.litn(1e300); }, "(1)"},
      {[](Writer &w) { w.op(WH_AADD, 0); }, "(1)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    Writer w;
    w.head();
    // The header promises two children, so exactly two must follow: the one under test and the
    // literal 1, which appears as the argument in each expected text.
    w.op(WH_FLST, 2);
    c.first(w);
    w.litn(1);
    w.tag();
    // An exact-size copy, so that a read past the stream is seen.
    std::vector<uint8_t> bytes(w.b);
    wh_node_t *t = nullptr;
    // Stops the test when unpacking fails, before a tree that was not built is rendered and
    // compared.
    ASSERT_EQ(whunpack(bytes.data(), bytes.size(), &t, nullptr), 0);
    Tree tree(t);
    EXPECT_EQ(render(tree.root), c.want);
  }
}

// Without a message the dump opens with its default heading; a given message replaces that
// heading.
TEST(WhPrTree, GoldenDumps) {
  EXPECT_EQ(dump(nullptr, nullptr), "TREE GRAPH :\n --<empty>\n");
  EXPECT_EQ(dump("my message", nullptr), "my message\n --<empty>\n");

  // Three children show the layout: the first is drawn above the operator and the other two below
  // it, with the vertical guide joining them. The second argument of num() marks the last literal,
  // which prints as DATE.
  Tree and3(op(WH_LAND, {op(WH_CEQ, {a(), num(1)}), op(WH_CGT, {b(), num(2)}), op(WH_CLT, {a(), num(0, 1)})}));
  const char *want =
      "TREE GRAPH :\n"
      "                     /-NAME = [a]\n"
      "           /-CEQ----|\n"
      "          |          \\-LITN = [1]\n"
      " --LAND---|\n"
      "          |          /-NAME = [b]\n"
      "          |--CGT----|\n"
      "          |          \\-LITN = [2]\n"
      "          |          /-NAME = [a]\n"
      "           \\-CLT----|\n"
      "                     \\-LITN = [0 DATE]\n";
  EXPECT_EQ(dump(nullptr, and3.root), want);

  // One unprintable byte turns the whole literal into hex: a, tab and b become 61, 09 and 62.
  Tree leaf(str("a\tb"));
  EXPECT_EQ(dump("x", leaf.root), "x\n --LITC = ['610962'X]\n");
  Tree miss(num(hsmissval('.'), 3));
  EXPECT_EQ(dump("x", miss.root), "x\n --LITN = [. DATETIME]\n");
  // A kind without a name of its own is printed by its number.
  Tree unknown(node(450));
  EXPECT_EQ(dump("x", unknown.root), "x\n --CODE450\n");

  // Items 0 to 100 take 101 lines, and the last of them carries the count of the rest, 150 - 101 =
  // 49. The message adds one more line.
  std::vector<double> many;
  for (int i = 0; i < 150; ++i) many.push_back(i);
  Tree list(setn(many));
  std::string d = dump("x", list.root);
  EXPECT_NE(d.find(" --SETN---[100]<49 more>\n"), std::string::npos);
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 1 + 101);

  // 30 levels of NOT: the levels below the 25th are not drawn.
  wh_node_t *deep = num(1);
  // Each pass puts a new root on top, so the literal ends up at level 31, too deep to be drawn.
  // Tree takes over only after the last pass, when the root is final.
  for (int i = 0; i < 30; ++i) deep = op(WH_LNOT, {deep});
  Tree dt(deep);
  d = dump("x", dt.root);
  EXPECT_NE(d.find(" ... overflow in print_treenode ...\n"), std::string::npos);
  EXPECT_EQ(d.find("LITN"), std::string::npos);
}

TEST(WhPrTree, IndexAnnotation) {
  // The plan will point at these locals, so they are declared ahead of the tree and outlive it.
  da_namestr_t colb;
  colb.name = "b";
  colb.namelen = 1;
  da_namestr_t *cols[1] = {&colb};
  da_icbpub_t idx;
  idx.name = "IDXB";
  idx.namelen = 4;
  idx.ncols = 1;
  idx.cols = cols;
  Tree t(op(WH_CEQ, {b(), num(2)}));
  // With usable at 3 the chosen index is shown beside the column leaf, with openseq in angle
  // brackets and the index's columns in parentheses.
  t->plan->usable = 3;
  t->plan->chosen = &idx;
  t->plan->openseq = 4;
  std::string d = dump("trace", t.root);
  EXPECT_NE(d.find("[b] <4>INDEX IDXB (b)\n"), std::string::npos) << d;
  // The same plan under this message prints no annotation: the line ends right after the column
  // name.
  d = dump("wh-tree trace", t.root);
  EXPECT_NE(d.find("[b]\n"), std::string::npos) << d;
  // Now the composite index is shown instead, without number or column list, although chosen is
  // still set.
  t->plan->usable = 1;
  t->plan->composite = &idx;
  d = dump("trace", t.root);
  EXPECT_NE(d.find("[b] COMPOSITE INDEX IDXB\n"), std::string::npos) << d;
}

}  // namespace
