// The stored statement tree: every golden-corpus tree written and read back (from the layout-9 copy, and from
// the layout-6 copy once the link is cleared), the exact bytes of small trees, the float forms of the reader,
// the leaves with their own rules (texts at the inline limit, EXTL options, unstorable leaves), the link over
// a long layout-6 stream, the depth limit, and damaged, truncated and mutated bytes that must give a status.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dtwhpack.h"
#include "hsbigend.h"
#include "hsenc64.h"
#include "hsmem.h"
#include "sqlctxfix.h"
#include "sqlparse.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqwtree.h"
#include "vvgcb.h"
#include "xpline.h"
#include "zbtext.h"
#include "zfield.h"

namespace sqwtree_test {

using bytes_t = std::vector<unsigned char>;

void collect(void *user, int, const char *text, int32_t len) {
  std::string s(text + (len > 0 ? 1 : 0), static_cast<size_t>(len > 0 ? len - 1 : 0));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  static_cast<std::vector<std::string> *>(user)->push_back(s);
}

// Builders of expected bytes.
void word(bytes_t &b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void chars(bytes_t &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
void tag(bytes_t &b, const char *t) {
  chars(b, t);
  b.push_back(0);
}
void hex(bytes_t &b, const char *h) {
  for (; h[0] != '\0' && h[1] != '\0'; h += 2) b.push_back(static_cast<unsigned char>(std::stoi(std::string(h, 2), nullptr, 16)));
}

class SqwTree : public SqlCtxFix {
 protected:
  void SetUp() override {
    SqlCtxFix::SetUp();
    ASSERT_EQ(vvinit(), 0);
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset(collect, &lines_);
    ASSERT_EQ(sqlparseinit(ctx), 0);
    sqlparserset(yyparse);
    ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
    ctx->opts.optflags |= SQL_OPT_GENERIC;
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    (void)sqlgrammar("vorn", nullptr);
    SqlCtxFix::TearDown();
  }
  void renew() {
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    ctx->live = 1;
  }
  std::string print(const sql_node_t *root) {
    lines_.clear();
    (void)sqltprint(ctx, root);
    std::string s;
    for (const auto &l : lines_) s += l + "\n";
    lines_.clear();
    return s;
  }
  // The stored bytes of a tree, length word first; rc receives the writer's result.
  bytes_t save(const sql_node_t *root, hs_rc_t *rc = nullptr) {
    dt_blk_t *head = nullptr;
    const hs_rc_t r = sqwtsave(root, XM_POOL_PROCESS, &head);
    if (rc != nullptr) *rc = r;
    bytes_t b;
    if (r == 0) {
      b.resize(static_cast<size_t>(dtblklen(head)));
      dtblkcopy(head, b.data());
    }
    dtblkfree(XM_POOL_PROCESS, head);
    return b;
  }
  // Reads stored bytes (length word first) into a new root.
  sql_node_t *read(const bytes_t &b, hs_rc_t *rc) {
    sql_node_t *root = sqtnew(ctx, SQL_NULL);
    *rc = sqwtgetbuf(ctx, b.data(), b.size(), root);
    return root;
  }
  // Reads the bytes of a section (a tag first, no length word).
  sql_node_t *readsect(const bytes_t &b, hs_rc_t *rc) {
    sql_node_t *root = sqtnew(ctx, SQL_NULL);
    *rc = sqwtget(ctx, b.data(), b.size(), root);
    return root;
  }
  sql_node_t *parse(const std::string &text) {
    sql_node_t *tree = nullptr;
    char *marked = nullptr;
    int32_t pos = -1;
    if (sqlparse(ctx, text.c_str(), &tree, nullptr, &marked, &pos) != 0) return nullptr;
    return tree;
  }
  sql_node_t *leaf(int16_t code) { return sqtnew(ctx, code); }
  sql_node_t *name(const char *s) {
    sql_node_t *n = sqtnew(ctx, SQL_NAME);
    std::memset(n->name.name, ' ', 32);
    std::memcpy(n->name.name, s, std::strlen(s));
    n->name.namelen = static_cast<int16_t>(std::strlen(s));
    return n;
  }
  sql_node_t *litn(double v, int32_t kind = 0) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->litn.value = v;
    n->litn.kind = kind;
    return n;
  }
  sql_node_t *litc(const std::string &s) {
    sql_node_t *n = sqtnew(ctx, SQL_LITC);
    n->litc.length = static_cast<int32_t>(s.size());
    n->litc.text = static_cast<char *>(sqlalloc(ctx, s.size() + 1, 0));
    std::memcpy(n->litc.text, s.data(), s.size());
    return n;
  }
  sql_node_t *op(int16_t code, std::initializer_list<sql_node_t *> kids) {
    sql_node_t *n = sqtnew(ctx, code);
    for (sql_node_t *k : kids) sqtsetchild(ctx, n, -1, k);
    return n;
  }
  // The differences the stored form makes, applied to the tree itself: a null child reads back as a NULL
  // leaf and FUNC names are upper-cased (both copies); the layout-9 copy also upper-cases FNAM names and
  // gives numbers as their base-16 form holds them.
  void asread(sql_node_t *n, bool l9) {
    if (n == nullptr) return;
    if (!sqtisleaf(n)) {
      for (int32_t i = 0; i < n->nkids; ++i) {
        sql_node_t *c = sqtchild(n, i);
        if (c == nullptr) sqtsetchild(ctx, n, i, c = sqtnew(ctx, SQL_NULL));
        asread(c, l9);
      }
      return;
    }
    if (n->code == SQL_FUNC) zupcase(n->func.name, n->func.namelen);
    if (l9 && n->code == SQL_FNAM) zupcase(n->name.name, n->name.namelen);
    if (l9 && n->code == SQL_LITN) {
      unsigned char b[8];
      dtrbput(n->litn.value, b, 8);
      n->litn.value = dtrbget(b, 8);
    }
  }
  // Clears the link to the layout-9 copy (the high halves of the root's two words).
  // Offset of the "0009" tag that the link names.
  static size_t sect9(const bytes_t &b) {
    const uint32_t hi = static_cast<uint32_t>(dtibget(b.data() + 25, 4)) >> 16;
    const uint32_t lo = static_cast<uint32_t>(dtibget(b.data() + 29, 4)) >> 16;
    return 25 + (hi << 16 | lo);
  }
  static void clearlink(bytes_t &b) {
    b[25] = b[26] = 0;
    b[29] = b[30] = 0;
  }

  std::vector<std::string> lines_;
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

bool has(const sql_node_t *n, int16_t code) {
  if (n == nullptr) return false;
  if (n->code == code) return true;
  if (sqtisleaf(n)) return false;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (has(sqtchild(n, i), code)) return true;
  return false;
}

// The statements of a corpus file that parse.
std::vector<std::string> corpus(const char *group) {
  std::ifstream in(std::string(VORN_SQLGRAM_CORPUS) + "/" + group + ".txt");
  std::vector<std::string> out;
  std::string line, grammar = "vorn";
  while (std::getline(in, line)) {
    if (line.rfind("grammar ", 0) == 0) grammar = line.substr(8);
    if (line.rfind("> ", 0) == 0 && grammar == "vorn") out.push_back(line.substr(2));
  }
  return out;
}

const char *const kGroups[] = {"queries", "from", "conditions", "expressions", "rowchange", "definition", "utility"};

// Every tree of the parser's golden corpus comes back from its layout-9 copy with the same generic print, and
// from its layout-6 copy once the link is cleared.
TEST_F(SqwTree, EveryCorpusTreeRoundTrips) {
  int trees = 0, refused = 0;
  for (const char *g : kGroups) {
    for (const std::string &text : corpus(g)) {
      sql_node_t *tree = parse(text);
      if (tree == nullptr) {
        renew();
        continue;
      }
      hs_rc_t rc = 0;
      bytes_t b = save(tree, &rc);
      if (has(tree, SQL_EXTQ)) {
        // A pass-through query text as the parser leaves it has no stored form.
        EXPECT_EQ(rc, SQW_RC_BAD) << text;
        ++refused;
        renew();
        continue;
      }
      ASSERT_EQ(rc, 0) << text;
      // The length word and the closing tags.
      ASSERT_GE(b.size(), 81u);
      EXPECT_EQ(dtibget(b.data(), 4), static_cast<int64_t>(b.size()) - 4) << text;
      EXPECT_EQ(std::memcmp(b.data() + b.size() - 10, "0009\0" "0006", 10), 0) << text;

      asread(tree, false);
      const std::string want6 = print(tree);
      asread(tree, true);
      const std::string want9 = print(tree);

      sql_node_t *back = read(b, &rc);
      ASSERT_EQ(rc, 0) << text;
      EXPECT_EQ(ctx->rdfloat, 1) << text;
      EXPECT_EQ(print(back), want9) << text;

      clearlink(b);
      sql_node_t *back6 = read(b, &rc);
      ASSERT_EQ(rc, 0) << text;
      EXPECT_EQ(ctx->rdfloat, 2) << text;
      EXPECT_EQ(print(back6), want6) << text;
      ++trees;
      renew();
    }
  }
  EXPECT_GT(trees, 100);
  EXPECT_LE(refused, 3);
}

// The exact bytes of three small trees.
TEST_F(SqwTree, GoldenBytesOfSmallTrees) {
  const bytes_t stars16(16, '*'), stars8(8, '*'), zero20(20, 0);
  auto frame = [&](uint32_t l, const bytes_t &s6, const bytes_t &s9) {
    bytes_t b;
    word(b, l);
    tag(b, "0006");
    b.insert(b.end(), stars16.begin(), stars16.end());
    b.insert(b.end(), s6.begin(), s6.end());
    tag(b, "0006");
    tag(b, "0009");
    b.insert(b.end(), stars8.begin(), stars8.end());
    b.insert(b.end(), stars8.begin(), stars8.end());
    b.insert(b.end(), zero20.begin(), zero20.end());
    b.insert(b.end(), s9.begin(), s9.end());
    tag(b, "0009");
    tag(b, "0006");
    return b;
  };
  {
    // A null root: a NULL leaf; E = 12 + 5 in the count word's high half.
    bytes_t s6, s9;
    word(s6, 0);
    word(s6, 0x00110000);
    word(s6, 0);
    word(s9, 0), word(s9, 0), word(s9, 0);
    EXPECT_EQ(save(nullptr), frame(101, s6, s9));
  }
  {
    // a = 2.5: CEQ 260 with a NAME and a LITN.
    sql_node_t *t = op(SQL_CEQ, {name("a"), litn(2.5)});
    bytes_t s6, s9;
    word(s6, 260), word(s6, 0x004E0002), word(s6, 0);
    word(s6, 1), word(s6, 0), word(s6, 0), word(s6, 1), chars(s6, "a"), word(s6, 0), word(s6, 0), word(s6, 0);
    word(s6, 2), word(s6, 0), word(s6, 0), hex(s6, "4128000000000000"), hex(s6, "0000000000000440"), word(s6, 0);
    word(s9, 260), word(s9, 2), word(s9, 0);
    word(s9, 1), word(s9, 0), word(s9, 0), word(s9, 1), chars(s9, "a"), word(s9, 1), chars(s9, "a");
    word(s9, 0), word(s9, 0), word(s9, 0);
    word(s9, 2), word(s9, 0), word(s9, 0), hex(s9, "4128000000000000"), hex(s9, "0000000000000440"), word(s9, 0);
    ASSERT_EQ(s6.size(), 73u);
    ASSERT_EQ(s9.size(), 78u);
    EXPECT_EQ(save(t), frame(228, s6, s9));
  }
  {
    // An exact literal 'x': code 28 with its NUL in layout 6, a LITC with the text twice in layout 9.
    sql_node_t *t = litc("x");
    t->lflags |= 0x1;
    t->vtype = 1;
    bytes_t s6, s9;
    word(s6, 28), word(s6, 0x00130002), word(s6, 1), chars(s6, "x"), s6.push_back(0);
    word(s9, 3), word(s9, 2), word(s9, 1), word(s9, 1), chars(s9, "x"), word(s9, 1), chars(s9, "x");
    EXPECT_EQ(save(t), frame(113, s6, s9));
    hs_rc_t rc = 0;
    bytes_t b = save(t);
    clearlink(b);
    sql_node_t *back = read(b, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(back->code, SQL_LITC);
    EXPECT_EQ(back->lflags & 0x1, 0x1);
    EXPECT_EQ(back->vtype, 1);
    EXPECT_STREQ(back->litc.text, "x");
  }
}

// A LITN read back in float forms 0 (base-16 value only), 1 (base-16 value, native copy skipped) and 2 (the
// native copy), chosen by the tag and the marks after it; the layout-9 copy also gives the order key.
TEST_F(SqwTree, LitnInEveryFloatForm) {
  const char *const ibm25 = "4128000000000000", *const nat7 = "0000000000001C40";
  struct form_case {
    const char *tag;
    std::string marks;
    int32_t form;
    double want;
  } cases[] = {
      {"0004", "", 0, 2.5},
      {"0005", "abcdefghijklmnop", 1, 2.5},
      {"0005", std::string(16, '*'), 2, 7.0},
      {"0006", "****************", 2, 7.0},
      {"0007", "**************.*", 1, 2.5},
      {"0009", std::string("WNT    \0Windows ", 16) + std::string(20, '\0'), 2, 7.0},
      {"0009", std::string(16, '*') + std::string(20, '\0'), 1, 2.5},
  };
  for (const auto &c : cases) {
    bytes_t b;
    tag(b, c.tag);
    chars(b, c.marks);
    word(b, 2), word(b, 0), word(b, 0);
    hex(b, ibm25);
    if (c.form != 0) hex(b, nat7);
    word(b, 1);  // DATE
    tag(b, c.tag);
    hs_rc_t rc = 0;
    sql_node_t *n = readsect(b, &rc);
    ASSERT_EQ(rc, 0) << c.tag << " " << c.form;
    EXPECT_EQ(ctx->rdfloat, c.form) << c.tag;
    EXPECT_EQ(n->code, SQL_LITN);
    EXPECT_EQ(n->litn.value, c.want) << c.tag << " " << c.form;
    EXPECT_EQ(n->litn.kind, 1);
    unsigned char key[8];
    std::memcpy(key, &c.want, 8);
    hsdkey(key, 8);
    if (std::strcmp(c.tag, "0009") == 0)
      EXPECT_EQ(std::memcmp(n->litn.key, key, 8), 0);
    else
      EXPECT_EQ(std::memcmp(n->litn.key, "\0\0\0\0\0\0\0\0", 8), 0);
  }
  // Layouts 2 and 3 know no native copy; layout 2 has no kind word either.
  for (const char *t : {"0002", "0003"}) {
    bytes_t b;
    tag(b, t);
    word(b, 2), word(b, 0), word(b, 0);
    hex(b, ibm25);
    if (t[3] == '3') word(b, 2);
    tag(b, t);
    hs_rc_t rc = 0;
    sql_node_t *n = readsect(b, &rc);
    ASSERT_EQ(rc, 0) << t;
    EXPECT_EQ(n->litn.value, 2.5);
    EXPECT_EQ(n->litn.kind, t[3] == '3' ? 2 : 0);
  }
  // A number beyond the base-16 form's range: exact from the layout-6 copy, the form's largest from layout 9.
  const double tenth = 1e100;
  bytes_t b = save(litn(tenth));
  hs_rc_t rc = 0;
  sql_node_t *n9 = read(b, &rc);
  ASSERT_EQ(rc, 0);
  unsigned char ibm[8];
  dtrbput(tenth, ibm, 8);
  EXPECT_EQ(n9->litn.value, dtrbget(ibm, 8));
  EXPECT_NE(n9->litn.value, tenth);
  clearlink(b);
  EXPECT_EQ(read(b, &rc)->litn.value, tenth);
}

// Older layouts: fixed 8-byte names (NAME with its leading word), FUNC read as FNAM, the leaves layouts 2
// and 3 do not know.
TEST_F(SqwTree, OlderLayoutsWithFixedNames) {
  bytes_t b;
  tag(b, "0004");
  word(b, 305), word(b, 2), word(b, 0);
  word(b, 1), word(b, 0), word(b, 0), word(b, 7), chars(b, "COLA    "), word(b, 8), word(b, 3), word(b, 7);
  word(b, 21), word(b, 0), word(b, 0), chars(b, "sum     ");
  tag(b, "0004");
  hs_rc_t rc = 0;
  sql_node_t *n = readsect(b, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(n->nkids, 2);
  const sql_node_t *a = sqtchild(n, 0), *f = sqtchild(n, 1);
  EXPECT_EQ(std::string(a->name.name, static_cast<size_t>(a->name.namelen)), "COLA");
  EXPECT_EQ(a->name.collen, 8);
  EXPECT_EQ(a->name.colval, 3);
  EXPECT_EQ(a->name.seqno, 7);
  EXPECT_EQ(f->code, SQL_FNAM);
  EXPECT_EQ(std::string(f->name.name, static_cast<size_t>(f->name.namelen)), "sum");

  for (int16_t code : {SQL_FUNC, SQL_SOBT, SQL_EXTL, SQL_EXTQ}) {
    bytes_t u;
    tag(u, "0003");
    word(u, static_cast<uint32_t>(code)), word(u, 0), word(u, 0);
    u.resize(u.size() + 40, ' ');
    tag(u, "0003");
    lines_.clear();
    readsect(u, &rc);
    EXPECT_EQ(rc, SQW_RC_BAD) << code;
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0], "sqwtget: unknown leaf " + std::to_string(code) + ".");
  }
}

// LITC texts of 47 characters stay inline, of 48 get a block; TABL options, formats, join tags, dictionary
// leaves, FUNC and EXTL leaves come back from both copies.
TEST_F(SqwTree, LeavesComeBackFromBothCopies) {
  const std::string t47(47, 'q'), t48(48, 'r');
  sql_node_t *tabl = leaf(SQL_TABL);
  std::memcpy(tabl->tabl.libref, "WORK    ", 8);
  std::memset(tabl->tabl.name, ' ', 32);
  std::memcpy(tabl->tabl.name, "T1", 2);
  tabl->tabl.namelen = 2;
  tabl->tabl.opttext = const_cast<char *>("where=(a>1)");
  tabl->tabl.optlen = 11;
  sql_node_t *fmt = leaf(SQL_FMT);
  std::memset(fmt->fmt.name, ' ', 32);
  std::memcpy(fmt->fmt.name, "COMMA", 5);
  fmt->fmt.namelen = 5, fmt->fmt.width = 12, fmt->fmt.decimals = 2;
  sql_node_t *jtag = leaf(SQL_JTAG);
  jtag->jtag.kind = 2, jtag->jtag.attr = 5, jtag->jtag.preserved = 3;
  sql_node_t *sobt = leaf(SQL_SOBT);
  std::memset(sobt->sobt.name, ' ', 32);
  std::memcpy(sobt->sobt.name, "TABLES", 6);
  sobt->sobt.namelen = 6, sobt->sobt.dictno = 2;
  sql_node_t *func = leaf(SQL_FUNC);
  func->func.name = const_cast<char *>("mean");
  func->func.namelen = 4;
  sql_node_t *extl = leaf(SQL_EXTL);
  sql_extlleaf_t &e = extl->extl;
  e.dbms = const_cast<char *>("ORA"), e.dbmslen = 3;
  e.alias = const_cast<char *>("x1"), e.aliaslen = 2;
  const std::string secret = "user=scott password=tiger path=remote.example";
  e.options = const_cast<char *>(secret.c_str()), e.optlen = static_cast<int32_t>(secret.size());
  e.query = const_cast<char *>("select * from emp"), e.querylen = 17;
  sql_node_t *bare = leaf(SQL_EXTL);
  bare->extl.dbms = const_cast<char *>("DB2"), bare->extl.dbmslen = 3;
  sql_node_t *tree = op(SQL_OBJ, {litc(t47), litc(t48), tabl, fmt, jtag, sobt, func, extl, bare, nullptr});

  bytes_t b = save(tree);
  ASSERT_FALSE(b.empty());
  const std::string stored(b.begin(), b.end());
  // The options are stored between the markers, never in the clear, once in each copy.
  EXPECT_EQ(stored.find(secret), std::string::npos);
  const size_t open = stored.find("ToP sEcReT");
  ASSERT_NE(open, std::string::npos);
  const int32_t c = (static_cast<int32_t>(secret.size()) + 5) / 3;
  EXPECT_EQ(dtibget(b.data() + open - 4, 4), 8 * c + 28);
  EXPECT_EQ(stored.compare(open + 10 + 8 * c + 8, 10, "vZOR 6.12+"), 0);
  EXPECT_NE(stored.find("ToP sEcReT", open + 1), std::string::npos);

  for (const bool l9 : {true, false}) {
    bytes_t copy = b;
    if (!l9) clearlink(copy);
    hs_rc_t rc = 0;
    sql_node_t *n = read(copy, &rc);
    ASSERT_EQ(rc, 0) << l9;
    ASSERT_EQ(n->nkids, 10);
    const sql_node_t *k[10];
    for (int i = 0; i < 10; ++i) k[i] = sqtchild(n, i);
    EXPECT_EQ(k[0]->litc.text, k[0]->litc.buf);
    EXPECT_EQ(std::string(k[0]->litc.text), t47);
    EXPECT_NE(k[1]->litc.text, k[1]->litc.buf);
    EXPECT_EQ(std::string(k[1]->litc.text, 48), t48);
    EXPECT_EQ(k[1]->litc.length, 48);
    EXPECT_EQ(std::string(k[2]->tabl.libref, 8), "WORK    ");
    EXPECT_EQ(std::string(k[2]->tabl.name, 2), "T1");
    EXPECT_EQ(std::string(k[2]->tabl.opttext, static_cast<size_t>(k[2]->tabl.optlen)), "where=(a>1)");
    EXPECT_EQ(std::string(k[3]->fmt.name, static_cast<size_t>(k[3]->fmt.namelen)), "COMMA");
    EXPECT_EQ(k[3]->fmt.width, 12);
    EXPECT_EQ(k[3]->fmt.decimals, 2);
    EXPECT_EQ(k[4]->jtag.kind, 2);
    EXPECT_EQ(k[4]->jtag.attr, 5);
    EXPECT_EQ(k[4]->jtag.preserved, 3);
    EXPECT_EQ(std::string(k[5]->sobt.name, static_cast<size_t>(k[5]->sobt.namelen)), "TABLES");
    EXPECT_EQ(k[5]->sobt.aliaslen, 0);
    EXPECT_EQ(k[5]->sobt.dictno, 2);
    EXPECT_EQ(std::string(k[6]->func.name, static_cast<size_t>(k[6]->func.namelen)), "MEAN");
    const sql_extlleaf_t &x = k[7]->extl;
    EXPECT_EQ(std::string(x.dbms, static_cast<size_t>(x.dbmslen)), "ORA");
    EXPECT_EQ(std::string(x.alias, static_cast<size_t>(x.aliaslen)), "x1");
    EXPECT_EQ(std::string(x.options, static_cast<size_t>(x.optlen)), secret);
    EXPECT_EQ(std::string(x.query, static_cast<size_t>(x.querylen)), "select * from emp");
    EXPECT_EQ(k[8]->extl.optlen, 0);
    EXPECT_EQ(k[8]->extl.options, nullptr);
    EXPECT_EQ(k[8]->extl.querylen, 0);
    EXPECT_EQ(k[9]->code, SQL_NULL);
  }
}

// Leaves without a stored form are refused by the writer, which names the leaf code.
TEST_F(SqwTree, UnstorableLeavesAreRefused) {
  for (int16_t code : {SQL_SUBQ, SQL_SUBP, SQL_SYM, SQL_UNDO, SQL_CLR, SQL_NTGR, SQL_DREF, SQL_SAY, SQL_EXTQ,
                       int16_t{29}, int16_t{35}}) {
    lines_.clear();
    hs_rc_t rc = 0;
    save(op(SQL_LAND, {name("a"), leaf(code)}), &rc);
    EXPECT_EQ(rc, SQW_RC_BAD) << code;
    ASSERT_FALSE(lines_.empty()) << code;
    EXPECT_EQ(lines_[0], "sqwtput: unknown leaf " + std::to_string(code));
  }
  // Code 28 has a layout-6 form only: the layout-9 writer refuses it.
  sql_node_t *c28 = litc("y");
  c28->code = 28;
  lines_.clear();
  hs_rc_t rc28 = 0;
  save(c28, &rc28);
  EXPECT_EQ(rc28, SQW_RC_BAD);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_[0], "sqwtget_009: unknown leaf 28.");
  // A reader of layout 9 takes code 35 as a NULL leaf.
  bytes_t b;
  tag(b, "0009");
  b.resize(b.size() + 36, '*');
  word(b, 35), word(b, 0), word(b, 0);
  tag(b, "0009");
  hs_rc_t rc = 0;
  sql_node_t *n = readsect(b, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(n->code, SQL_NULL);
}

// A layout-6 stream of more than 65,530 bytes still links to its layout-9 copy: E spans both words.
TEST_F(SqwTree, LinkSpansBothRootWords) {
  sql_node_t *list = sqtnew(ctx, SQL_CLST);
  const std::string text(1000, 'z');
  for (int i = 0; i < 80; ++i) sqtsetchild(ctx, list, -1, litc(text + std::to_string(i)));
  bytes_t b = save(list);
  ASSERT_FALSE(b.empty());
  EXPECT_GT(dtibget(b.data() + 25, 4) >> 16, 0);
  EXPECT_GT(sect9(b), 65536u);
  EXPECT_EQ(std::memcmp(b.data() + sect9(b), "0009", 5), 0);
  const std::string want = print(list);
  for (const bool l9 : {true, false}) {
    if (!l9) clearlink(b);
    hs_rc_t rc = 0;
    sql_node_t *n = read(b, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ctx->rdfloat, l9 ? 1 : 2);
    EXPECT_EQ(print(n), want);
    EXPECT_EQ(std::string(sqtchild(n, 79)->litc.text), text + "79");
  }
}

// 1,000 levels are written and read; one more is refused by both, with 0x80030089.
TEST_F(SqwTree, DepthLimit) {
  auto chain = [&](int levels) {
    sql_node_t *n = litn(1);
    for (int i = 1; i < levels; ++i) n = op(SQL_ANEG, {n});
    return n;
  };
  hs_rc_t rc = 0;
  bytes_t b = save(chain(SQW_MAXDEPTH), &rc);
  ASSERT_EQ(rc, 0);
  read(b, &rc);
  EXPECT_EQ(rc, 0);
  save(chain(SQW_MAXDEPTH + 1), &rc);
  EXPECT_EQ(rc, SQW_RC_DEEP);
  // Stored bytes nested one level deeper than the limit.
  bytes_t d;
  tag(d, "0009");
  d.resize(d.size() + 36, '*');
  for (int i = 0; i < SQW_MAXDEPTH; ++i) word(d, 284), word(d, 1), word(d, 0);
  word(d, 0), word(d, 0), word(d, 0);
  tag(d, "0009");
  readsect(d, &rc);
  EXPECT_EQ(rc, SQW_RC_DEEP);
}

// Bytes that do not hold a stored tree give a status.
TEST_F(SqwTree, DamagedBytesGiveAStatus) {
  bytes_t good = save(op(SQL_CEQ, {name("a"), litc("abc")}));
  const size_t root9 = sect9(good) + 41;
  ASSERT_EQ(std::memcmp(good.data() + sect9(good), "0009", 5), 0);
  struct bad_case {
    const char *what;
    size_t at;
    unsigned char byte;
  } cases[] = {
      {"unknown tag", 4, '8'},
      {"closing tag of layout 9", good.size() - 7, '7'},
      {"link beyond the bytes", 25, 0x7F},
      {"count beyond the bytes", root9 + 6, 0x7F},
      {"unknown leaf", good.size() - 10 - 26 + 3, 14},
  };
  for (const auto &c : cases) {
    bytes_t b = good;
    b[c.at] = c.byte;
    hs_rc_t rc = 0;
    read(b, &rc);
    EXPECT_EQ(rc, SQW_RC_BAD) << c.what;
  }
  // The length word must not claim more than the bytes after it; the chain's must match it exactly.
  bytes_t b = good;
  b[3] = static_cast<unsigned char>(b[3] + 1);
  hs_rc_t rc = 0;
  read(b, &rc);
  EXPECT_EQ(rc, SQW_RC_BAD);
  dt_blk_t *head = nullptr;
  ASSERT_EQ(sqwtsave(litn(1), XM_POOL_PROCESS, &head), 0);
  head->data[3] = static_cast<unsigned char>(head->data[3] - 1);
  EXPECT_EQ(sqwtgetchain(ctx, head, sqtnew(ctx, SQL_NULL)), SQW_RC_BAD);
  head->data[3] = static_cast<unsigned char>(head->data[3] + 1);
  EXPECT_EQ(sqwtgetchain(ctx, head, sqtnew(ctx, SQL_NULL)), 0);
  dtblkfree(XM_POOL_PROCESS, head);
  // Damaged protected options.
  sql_node_t *x = leaf(SQL_EXTL);
  x->extl.options = const_cast<char *>("password=x"), x->extl.optlen = 10;
  bytes_t p = save(x);
  const std::string s(p.begin(), p.end());
  const size_t at = s.find("ToP sEcReT", sect9(p));
  ASSERT_NE(at, std::string::npos);
  p[at + 12] = 'g';
  read(p, &rc);
  EXPECT_EQ(rc, SQW_RC_BAD);
}

// 100,000 truncated and mutated stored trees: every one gives a status, none reads outside its bytes.
TEST_F(SqwTree, TruncatedAndMutatedInputsGiveStatuses) {
  std::vector<bytes_t> seeds;
  for (const char *g : {"queries", "from", "expressions", "definition"}) {
    int k = 0;
    for (const std::string &text : corpus(g)) {
      if (k++ % 3 != 0) continue;
      sql_node_t *tree = parse(text);
      if (tree != nullptr) {
        bytes_t b = save(tree);
        if (!b.empty()) seeds.push_back(b);
      }
      renew();
    }
  }
  sql_node_t *x = leaf(SQL_EXTL);
  x->extl.options = const_cast<char *>("password=secret"), x->extl.optlen = 15;
  seeds.push_back(save(op(SQL_OBJ, {x, litc(std::string(60, 'w')), litn(3, 1)})));
  ASSERT_GT(seeds.size(), 20u);
  std::mt19937 rng(147);
  int ok = 0, failed = 0;
  for (int i = 0; i < 100000; ++i) {
    const bytes_t &seed = seeds[rng() % seeds.size()];
    bytes_t b(seed);
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {
      b.resize(rng() % b.size());
    } else {
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int j = 0; j < edits; ++j) {
        const size_t at = rng() % b.size();
        if (kind == 1) b[at] = static_cast<unsigned char>(rng());
        else if (kind == 2) b[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
        else b[at] = static_cast<unsigned char>(rng() % 2 == 0 ? 0xFF : 0x00);
      }
      // Half of them without the link, so the layout-6 copy is attacked as well.
      if (rng() % 2 == 0 && b.size() > 35) clearlink(b);
    }
    // An exact-size heap copy so that a read past the end is seen under the sanitizer.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[b.size() + 1]);
    if (!b.empty()) std::memcpy(buf.get(), b.data(), b.size());
    sql_node_t *root = sqtnew(ctx, SQL_NULL);
    const hs_rc_t rc = b.size() >= 4 ? sqwtget(ctx, buf.get() + 4, b.size() - 4, root)
                                     : sqwtgetbuf(ctx, buf.get(), b.size(), root);
    ASSERT_TRUE(rc == 0 || rc == SQW_RC_BAD || rc == SQW_RC_DEEP || rc == SQW_RC_NOMEM) << rc;
    (rc == 0 ? ok : failed)++;
    if (rc == 0) print(root);
    lines_.clear();
    if (i % 500 == 499) renew();
  }
  EXPECT_GT(failed, 30000);
  EXPECT_GT(ok, 100);
}

}  // namespace sqwtree_test
