// The record reader generator's pieces: the translation of WHERE trees into the reader's Java condition
// (OR, AND, NOT over AND and OR, a single comparison, the missing-value codes, the same literal twice, a
// literal or set the gate did not record), the refusals before anything is written, and the numeric
// decoding and comparison methods of a compiled reader called by a small Java driver on byte tables for both
// row byte orders and both missing-value forms.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dacpbv.h"
#include "daio.h"
#include "dariom.h"
#include "hphdl.h"
#include "hpsayj.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hskernel.h"
#include "hsmempool.h"
#include "hsnls.h"
#include "whinitj.h"
#include "whnode.h"

namespace {

namespace fs = std::filesystem;

bool have_javac() {
  if (const char *home = std::getenv("JAVA_HOME"); home != nullptr && home[0] != '\0')
    return access((std::string(home) + "/bin/javac").c_str(), X_OK) == 0;
  return std::system("command -v javac >/dev/null 2>&1") == 0;
}
std::string layerjar() {
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "lib" / "vornhadoop.jar").string();
}
std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}
double bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(hsfileinit(0), 0);
    char d[] = "/tmp/hpsayjrrXXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    dir = d;
    wdir = u16(dir);
    hdr.rowlen = 64;
    hdr.rows = 10;
    fid.hdr = &hdr;
    fid.fcb = &textfcb;  // encoding 28: text ordered by its bytes
    t = std::make_unique<hp_yoehdl_t>();
    t->table = &fid;
    t->lib = &lib;
    fid.ownerhdl = t.get();
    fresh();
  }
  void TearDown() override {
    hpfrhdacc(static_cast<hp_hdacc_t *>(t->hadoop));
    for (wh_node_t *r : roots) (void)whfree(&r, nullptr, nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A new, empty job record.
  void fresh() {
    hpfrhdacc(static_cast<hp_hdacc_t *>(t->hadoop));
    auto *b = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
    b->mode = HP_HDA_ON;
    t->hadoop = b;
  }
  hp_hdacc_t *job() { return static_cast<hp_hdacc_t *>(t->hadoop); }
  da_fcb_t textfcb;
  static wh_node_t *node(int kind) {
    wh_node_t *n = nullptr;
    EXPECT_EQ(whnewnode(&n), 0);
    n->kind = static_cast<int16_t>(kind);
    return n;
  }
  static wh_node_t *col(bool numeric, int width, int64_t offset) {
    wh_node_t *n = node(WH_NAME);
    n->vtype = static_cast<int16_t>(numeric ? -width : width);
    n->u.name.collen = static_cast<int16_t>(width);
    n->u.name.offset = offset;
    return n;
  }
  static wh_node_t *num(double v) {
    wh_node_t *n = node(WH_LITN);
    n->vtype = -8;
    n->u.litn.value = v;
    return n;
  }
  static wh_node_t *chr(const std::string &s) {
    wh_node_t *n = node(WH_LITC);
    n->vtype = static_cast<int16_t>(s.size());
    std::memcpy(n->u.litc.buf, s.data(), s.size());
    n->u.litc.len = static_cast<int32_t>(s.size());
    return n;
  }
  static wh_node_t *op(int kind, std::vector<wh_node_t *> kids) {
    wh_node_t *n = node(kind);
    for (size_t i = 0; i < kids.size(); ++i) EXPECT_EQ(whsetkid(n, static_cast<int32_t>(i), kids[i]), 0);
    return n;
  }
  // Records the tree in the job record through the gate, translates it and gives the lines with their
  // leading and trailing blanks dropped.
  std::vector<std::string> translate(wh_node_t *tree, hs_rc_t want = 0) {
    roots.push_back(tree);
    fresh();
    EXPECT_EQ(whsayjnode(nullptr, tree, &fid, 0), 0);
    hp_jsrc_t f;
    EXPECT_EQ(hpsayjopen(nullptr, wdir.c_str(), "W.java", &f), 0);
    hp_jout_t out{nullptr, &f, nullptr, 0};
    EXPECT_EQ(hpsayjwhere(nullptr, tree, &out, job()), want);
    hsmemfre(out.buf);
    EXPECT_EQ(hpsayjclose(nullptr, &f), 0);
    raw = slurp(dir + "/W.java");
    std::vector<std::string> lines;
    std::istringstream in(raw);
    for (std::string l; std::getline(in, l);) {
      const size_t a = l.find_first_not_of(' '), z = l.find_last_not_of(' ');
      lines.push_back(a == std::string::npos ? "" : l.substr(a, z - a + 1));
    }
    return lines;
  }
  std::string dir, raw;
  std::u16string wdir;
  da_dshdr_t hdr;
  da_fid_t fid;
  hp_yhehdl_t lib{};
  std::unique_ptr<hp_yoehdl_t> t;
  std::vector<wh_node_t *> roots;
};

using Lines = std::vector<std::string>;

TEST_F(Reader, ExampleTreeTranslatesLineByLine) {
  wh_node_t *set = op(WH_SET, {num(1), num(2), num(7)});
  wh_node_t *tree = op(WH_LAND, {op(WH_CEQ, {col(true, 8, 0), num(5)}),
                                 op(WH_LOR, {op(WH_LNOT, {op(WH_IN, {col(true, 8, 8), set})}),
                                             op(WH_CLT, {col(false, 4, 16), chr("ab")})})});
  EXPECT_EQ(translate(tree), (Lines{"wh_n_eq_8(contents, i+0 , (double)5 )", "&&", "(", "(", "!",
                                    "evalin_n (contents, i+8, 8, insetn0)", ")", "||",
                                    "wh_c_lt_clitlen_lt_varlen(contents, i+16 , 4 , lit0)", ")"}));
  // Indentation: calls 18 blanks, operator lines 19 blanks, the operator text and one blank, parentheses 16.
  EXPECT_NE(raw.find("\n                   " " && " " \n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\n                (\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.rfind("                  wh_n_eq_8(", 0), 0u) << raw;
}

TEST_F(Reader, OperatorsNestAsJavaReadsThem) {
  auto c = [](int kind, int off, double v) { return op(kind, {col(true, 8, off), num(v)}); };
  struct Case {
    const char *what;
    wh_node_t *tree;
    Lines want;
  };
  const std::string a = "wh_n_eq_8(contents, i+0 , (double)1 )", b = "wh_n_lt_8(contents, i+8 , (double)2 )",
                    g = "wh_n_ge_8(contents, i+16 , (double)-3.5 )";
  const Case cases[] = {
      {"OR of three", op(WH_LOR, {c(WH_CEQ, 0, 1), c(WH_CLT, 8, 2), c(WH_CGE, 16, -3.5)}),
       {"(", a, "||", b, "||", g, ")"}},
      {"AND of three", op(WH_LAND, {c(WH_CEQ, 0, 1), c(WH_CLT, 8, 2), c(WH_CGE, 16, -3.5)}), {a, "&&", b, "&&", g}},
      {"OR of one", op(WH_LOR, {c(WH_CEQ, 0, 1)}), {"(", a, ")"}},
      {"NOT over AND", op(WH_LNOT, {op(WH_LAND, {c(WH_CEQ, 0, 1), c(WH_CLT, 8, 2)})}),
       {"(", "!", "(", a, "&&", b, ")", ")"}},
      {"NOT over OR", op(WH_LNOT, {op(WH_LOR, {c(WH_CEQ, 0, 1), c(WH_CLT, 8, 2)})}),
       {"(", "!", "(", a, "||", b, ")", ")"}},
      {"a single comparison", c(WH_CLT, 8, 2), {b}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(translate(k.tree), k.want);
  }
}

TEST_F(Reader, MissingLiteralsWriteTheirCodes) {
  struct Case {
    uint64_t pattern;
    const char *code;
  };
  const Case cases[] = {
      {0xFFFFD20000000000ull, "1"},   // "-": the underscore missing value
      {0xFFFFD10000000000ull, "2"},   // ".": the ordinary missing value
      {0xFFFFBE0000000000ull, "3"},   // "A"
      {0xFFFFA50000000000ull, "28"},  // "Z"
      {0xFFFF000000000000ull, "2"},   // any other pattern
      {0xFFFF2E0000000000ull, "2"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.code);
    EXPECT_EQ(translate(op(WH_CNE, {col(true, 5, 3), num(bits(k.pattern))})),
              (Lines{std::string("wh_n_ne_5(contents, i+3, (int)") + k.code + " )"}));
  }
}

TEST_F(Reader, LiteralsAndSetsAreNamedByTheirFirstEntry) {
  wh_node_t *tree = op(WH_LOR, {op(WH_CEQ, {col(false, 4, 16), chr("xy")}), op(WH_CGT, {col(false, 2, 40), chr("ab")}),
                                op(WH_CNE, {col(false, 4, 20), chr("xy")}), op(WH_CEQ, {col(false, 2, 40), chr("")}),
                                op(WH_NIN, {col(true, 8, 0), op(WH_SET, {num(1), num(2)})}),
                                op(WH_IN, {col(true, 8, 8), op(WH_SET, {num(1), num(2)})}),
                                op(WH_IN, {col(false, 3, 30), op(WH_SET, {chr("q")})})});
  EXPECT_EQ(translate(tree),
            (Lines{"(", "wh_c_eq_clitlen_lt_varlen(contents, i+16 , 4 , lit0)", "||",
                   "wh_c_gt_clitlen_eq_varlen(contents, i+40 , lit1)", "||",
                   "wh_c_ne_clitlen_lt_varlen(contents, i+20 , 4 , lit0)", "||", "wh_c_eq_clitlen_0(contents, i+40, 2)",
                   "||", "evalnin_n (contents, i+0, 8, insetn0)", "||", "evalin_n (contents, i+8, 8, insetn0)", "||",
                   "evalin_c (contents, i+30, 3, insetc0)", ")"}));
}

TEST_F(Reader, UnrecordedLiteralStopsTheTranslation) {
  wh_node_t *tree = op(WH_LAND, {op(WH_CEQ, {col(true, 8, 0), num(1)}), op(WH_CEQ, {col(false, 4, 16), chr("ab")})});
  roots.push_back(tree);
  fresh();  // nothing recorded: the literal is not in the list
  hp_jsrc_t f;
  ASSERT_EQ(hpsayjopen(nullptr, wdir.c_str(), "W.java", &f), 0);
  hp_jout_t out{nullptr, &f, nullptr, 0};
  EXPECT_EQ(hpsayjwhere(nullptr, tree, &out, job()), HP_RC_NOREADER);
  hsmemfre(out.buf);
  EXPECT_EQ(hpsayjclose(nullptr, &f), 0);
  // The lines before stay.
  EXPECT_EQ(slurp(dir + "/W.java"), "                  wh_n_eq_8(contents, i+0 , (double)1 )\n                    &&  \n");
  // Numbers are written so that Java reads back the same double.
  EXPECT_EQ(translate(op(WH_CEQ, {col(true, 8, 0), num(0.1)})), (Lines{"wh_n_eq_8(contents, i+0 , (double)0.10000000000000001 )"}));
  EXPECT_EQ(translate(op(WH_CEQ, {col(true, 8, 0), num(std::numeric_limits<double>::infinity())}), HP_RC_NOREADER),
            Lines{});
}

TEST_F(Reader, NamesOfTheComparisonMethods) {
  char n[16], c[32];
  hpsayjnname(8, WH_CLE, n);
  EXPECT_STREQ(n, "wh_n_le_8");
  hpsayjnname(3, WH_CGE, n);
  EXPECT_STREQ(n, "wh_n_ge_3");
  hpsayjcname(WH_CLE, 0, c);
  EXPECT_STREQ(c, "wh_c_le_clitlen_lt_varlen");
  hpsayjcname(WH_CNE, 3, c);
  EXPECT_STREQ(c, "wh_c_ne_clitlen_0");
  EXPECT_EQ(hpsayj_optab[37].kind, 29999);
  EXPECT_EQ(hpsayj_optab[5].kind, 380);
}

// Clauses the reader cannot evaluate answer 0x8000033d before a file is made: numeric columns of 1 or 2
// bytes, numbers that are neither finite nor missing, and sets whose members cannot be the entries of one
// TreeMap (members sharing a value, even at an excluded end; a range from a number up to a missing value).
TEST_F(Reader, ClausesLeftToTheDeliveryMakeNoSource) {
  struct Case {
    const char *what;
    wh_node_t *tree;
  };
  const double dot = bits(0xFFFFD10000000000ull);
  const Case cases[] = {
      {"a value inside a range of the set", op(WH_IN, {col(true, 8, 0), op(WH_SET, {num(2), op(WH_RANB, {num(1), num(3)})})})},
      {"ranges touching at an excluded end", op(WH_NIN, {col(true, 8, 0), op(WH_SET, {op(WH_RANL, {num(1), num(2)}),
                                                                                        op(WH_RANB, {num(2), num(3)})})})},
      {"a range from 10 up to a missing value", op(WH_IN, {col(true, 8, 0), op(WH_SET, {op(WH_RANB, {num(10), num(dot)})})})},
      {"character values inside a range", op(WH_IN, {col(false, 4, 16), op(WH_SET, {chr("B "), op(WH_RANB, {chr("A"), chr("C")})})})},
      {"an IN test on a 2-byte numeric column", op(WH_IN, {col(true, 2, 0), op(WH_SET, {num(1)})})},
      {"a text in a numeric set", op(WH_IN, {col(true, 8, 0), op(WH_SET, {num(1), chr("A")})})},
      {"a number in a character set", op(WH_NIN, {col(false, 4, 16), op(WH_SET, {chr("A"), num(1)})})},
      {"a 2-byte numeric column", op(WH_CEQ, {col(true, 2, 0), num(1)})},
      {"a 1-byte numeric column", op(WH_CEQ, {col(true, 1, 0), num(1)})},
      {"an infinite number", op(WH_CEQ, {col(true, 8, 0), num(-std::numeric_limits<double>::infinity())})},
      {"a NaN that is no missing value", op(WH_CEQ, {col(true, 8, 0), num(bits(0x7FF8000000000000ull))})},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    roots.push_back(k.tree);
    fresh();
    ASSERT_EQ(whsayjnode(nullptr, k.tree, &fid, 0), 0);
    EXPECT_EQ(hpsayj_RecordReader(nullptr, k.tree, wdir.c_str(), t.get()), HP_RC_NOREADER);
    EXPECT_FALSE(fs::exists(dir + "/VRNERecordReader.java"));
  }
  fresh();
  EXPECT_EQ(hpsayj_RecordReader(nullptr, nullptr, wdir.c_str(), t.get()), HP_RC_NOREADER) << "no clause";
  EXPECT_FALSE(fs::exists(dir + "/VRNERecordReader.java"));
}

// A compiled reader whose clause uses every width 3 to 8 and every comparison against a number and a missing
// value; the driver calls its qmiss<w>, coln<w> and wh_n_<op>_<w> on byte tables.
TEST_F(Reader, CompiledDecodingAndOrdering) {
  if (!have_javac()) GTEST_SKIP() << "no javac (JAVA_HOME/bin or PATH): install default-jdk-headless";
  const std::string layer = layerjar();
  ASSERT_TRUE(fs::exists(layer));
  std::vector<wh_node_t *> kids;
  for (int w = 3; w <= 8; ++w)
    for (int k = WH_CEQ; k <= WH_CGE; ++k) {
      kids.push_back(op(k, {col(true, w, 0), num(5)}));
      kids.push_back(op(k, {col(true, w, 0), num(bits(0xFFFFD10000000000ull))}));
    }
  wh_node_t *tree = op(WH_LOR, {});
  for (size_t i = 0; i < kids.size(); ++i) ASSERT_EQ(whsetkid(tree, static_cast<int32_t>(i), kids[i]), 0);
  roots.push_back(tree);
  // The driver: "q w hex" prints qmiss<w> and coln<w>; "c name w hex num|miss value" prints the method's answer.
  std::ofstream(dir + "/Probe.java")
      << "import java.lang.reflect.*;\nimport org.apache.hadoop.fs.*;\nimport org.apache.hadoop.mapred.*;\n"
         "public class Probe {\n"
         "  static byte[] hex(String h) { byte[] b = new byte[h.length() / 2];\n"
         "    for (int k = 0; k < b.length; k++) b[k] = (byte) Integer.parseInt(h.substring(2 * k, 2 * k + 2), 16);\n"
         "    return b; }\n"
         "  public static void main(String[] a) throws Exception {\n"
         "    VRNERecordReader r = new VRNERecordReader(new FileSplit(new Path(\"/t.dpf\"), 0, 0, (String[]) null), new JobConf());\n"
         "    java.io.BufferedReader in = new java.io.BufferedReader(new java.io.InputStreamReader(System.in));\n"
         "    for (String l; (l = in.readLine()) != null;) {\n"
         "      String[] f = l.split(\" \");\n"
         "      if (f[0].equals(\"q\")) {\n"
         "        Method q = VRNERecordReader.class.getDeclaredMethod(\"qmiss\" + f[1], byte[].class, int.class);\n"
         "        Method c = VRNERecordReader.class.getDeclaredMethod(\"coln\" + f[1], byte[].class, int.class);\n"
         "        q.setAccessible(true); c.setAccessible(true);\n"
         "        byte[] b = hex(\"ee\" + f[2] + \"ee\");\n"
         "        System.out.println(q.invoke(r, b, 1) + \" \" + c.invoke(r, b, 1));\n"
         "      } else {\n"
         "        boolean miss = f[4].equals(\"miss\");\n"
         "        Method m = VRNERecordReader.class.getDeclaredMethod(\"wh_n_\" + f[1] + \"_\" + f[2], byte[].class, int.class,\n"
         "            miss ? int.class : double.class);\n"
         "        m.setAccessible(true);\n"
         "        byte[] b = hex(f[3]);\n"
         "        System.out.println(miss ? m.invoke(r, b, 0, Integer.parseInt(f[5])) : m.invoke(r, b, 0, Double.parseDouble(f[5])));\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}\n";
  // Big-endian value bytes of width w, reversed for little-endian rows.
  auto lay = [](std::string be, bool little) {
    if (!little) return be;
    std::string out;
    for (size_t k = be.size(); k >= 2; k -= 2) out += be.substr(k - 2, 2);
    return out;
  };
  for (int little = 0; little < 2; ++little)
    for (int compl_ = 0; compl_ < 2; ++compl_) {
      SCOPED_TRACE(std::string(little ? "little-endian" : "big-endian") + (compl_ ? ", complemented" : ", negated"));
      fresh();
      ASSERT_EQ(whsayjnode(nullptr, tree, &fid, 0), 0);
      ASSERT_EQ(hpsayjrr(nullptr, tree, wdir.c_str(), t.get(), little != 0, compl_ != 0), 0);
      int st = 0;
      const std::string comp = run("javac -nowarn --release 8 -cp " + layer + " -d " + dir + " " + dir +
                                       "/VRNERecordReader.java " + dir + "/Probe.java",
                                   &st);
      ASSERT_EQ(st, 0) << comp << slurp(dir + "/VRNERecordReader.java");
      // Input lines and the answers wanted.
      std::string input, want;
      auto q = [&](int w, const std::string &be, const std::string &answer) {
        input += "q " + std::to_string(w) + " " + lay(be, little != 0) + "\n";
        want += answer + "\n";
      };
      // Missing values, most significant byte first: FF FF, the code byte, zeros.
      const char *ord = compl_ ? "d1" : "fe", *und = compl_ ? "d2" : "ff", *la = compl_ ? "be" : "fd",
                 *lz = compl_ ? "a5" : "e4";
      for (int w = 3; w <= 8; ++w) {
        const std::string zeros((w - 3) * 2, '0');
        q(w, std::string("ffff") + ord + zeros, "2 NaN");
        q(w, std::string("ffff") + und + zeros, "1 NaN");
        q(w, std::string("ffff") + la + zeros, "3 NaN");
        q(w, std::string("ffff") + lz + zeros, "28 NaN");
        if (w > 3) q(w, std::string("ffff") + ord + std::string((w - 4) * 2, '0') + "01", "0 NaN");
        // 100.0 is 40 59 00 ..., 5.0 is 40 14 00 ...; -2.5 is c0 04 00 ...
        q(w, "4059" + std::string((w - 2) * 2, '0'), "0 100.0");
        q(w, "4014" + std::string((w - 2) * 2, '0'), "0 5.0");
        q(w, "c004" + std::string((w - 2) * 2, '0'), "0 -2.5");
      }
      if (!compl_) {
        // The negated code: FE 2, E4 28, E3 none, 01 none, 00 none.
        q(8, "ffffe30000000000", "0 NaN");
        q(8, "ffff010000000000", "0 NaN");
        q(8, "ffff000000000000", "0 NaN");
      }
      // Width 8 holds every byte of the double.
      q(8, "3ff0000000000001", "0 1.0000000000000002");
      // The ordering: a missing value below every number, missing values by their codes.
      auto c = [&](const char *opn, int w, const std::string &be, bool miss, const char *lit, bool answer) {
        input += std::string("c ") + opn + " " + std::to_string(w) + " " + lay(be, little != 0) + (miss ? " miss " : " num ") +
                 lit + "\n";
        want += answer ? "true\n" : "false\n";
      };
      for (int w : {3, 5, 8}) {
        const std::string zeros((w - 3) * 2, '0'), five = "4014" + std::string((w - 2) * 2, '0'),
                          big = "4059" + std::string((w - 2) * 2, '0'), dot = std::string("ffff") + ord + zeros,
                          z = std::string("ffff") + lz + zeros;
        c("eq", w, five, false, "5", true);
        c("ne", w, five, false, "5", false);
        c("ne", w, dot, false, "5", true);
        c("lt", w, dot, false, "5", true);
        c("le", w, dot, false, "5", true);
        c("gt", w, dot, false, "5", false);
        c("ge", w, dot, false, "5", false);
        c("lt", w, big, false, "5", false);
        c("gt", w, big, false, "5", true);
        c("ge", w, five, false, "5", true);
        c("eq", w, dot, true, "2", true);
        c("eq", w, five, true, "2", false);
        c("ne", w, five, true, "2", true);
        c("gt", w, five, true, "2", true);
        c("gt", w, z, true, "2", true);
        c("lt", w, z, true, "2", false);
        c("lt", w, five, true, "28", false);
        c("le", w, dot, true, "2", true);
        c("ge", w, dot, true, "28", false);
      }
      std::ofstream(dir + "/in.txt") << input;
      const std::string out = run("java -Dvorn.fs.root=" + dir + " -cp " + layer + ":" + dir + " Probe < " + dir + "/in.txt", &st);
      ASSERT_EQ(st, 0) << out;
      EXPECT_EQ(out, want) << input;
    }
}

// Row numbers of a table of two partitions at byte offsets 0 and 1000 with rows of 100 bytes: startobs is
// {1, 11}, a split at offset 300 of the second partition's file starts with row 14, keys are the row numbers
// most significant byte first and values the unchanged rows; an empty split returns nothing; a split start
// that is not a whole number of rows fails with its text; no row past the table's row count comes back.
TEST_F(Reader, SplitsNumberTheirRowsFromThePartitionStarts) {
  if (!have_javac()) GTEST_SKIP() << "no javac (JAVA_HOME/bin or PATH): install default-jdk-headless";
  const std::string layer = layerjar();
  hdr.rowlen = 100;
  hdr.rows = 17;  // the second partition's file holds rows 11 to 20: rows 18 to 20 came after the job
  da_node_t pnode;
  pnode.parts.resize(2);
  pnode.parts[0].start = 0;
  pnode.parts[1].start = 1000;
  da_fd_t dpf;
  dpf.node = &pnode;
  auto fcb = std::make_unique<da_fcb_t>();
  fcb->dpf = &dpf;
  fid.fcb = fcb.get();
  wh_node_t *tree = op(WH_CGE, {col(true, 8, 0), num(0)});
  roots.push_back(tree);
  ASSERT_EQ(whsayjnode(nullptr, tree, &fid, 0), 0);
  const hs_rc_t rc = hpsayjrr(nullptr, tree, wdir.c_str(), t.get(), true, true);
  fid.fcb = &textfcb;
  ASSERT_EQ(rc, 0);
  const std::string src = slurp(dir + "/VRNERecordReader.java");
  EXPECT_NE(src.find("startobs = {\n    1L,\n    11L };\n"), std::string::npos) << src;
  EXPECT_EQ(src.find("delobs"), std::string::npos) << "no deleted rows, no runs";
  // The second partition's file: rows 11 to 20, each its number as a double, then its low byte repeated.
  fs::create_directories(dir + "/root/d");
  {
    std::ofstream f(dir + "/root/d/t.1.0.dpf", std::ios::binary);
    for (int r = 11; r <= 20; ++r) {
      std::string row(100, static_cast<char>(r));
      const double v = r;
      std::memcpy(&row[0], &v, 8);
      f << row;
    }
  }
  std::ofstream(dir + "/Probe.java")
      << "import org.apache.hadoop.fs.*;\nimport org.apache.hadoop.io.*;\nimport org.apache.hadoop.mapred.*;\n"
         "public class Probe {\n"
         "  public static void main(String[] a) throws Exception {\n"
         "    VRNERecordReader r = new VRNERecordReader(new FileSplit(new Path(\"/d/t.1.0.dpf\"), Long.parseLong(a[0]),\n"
         "        Long.parseLong(a[1]), (String[]) null), new JobConf());\n"
         "    BytesWritable k = r.createKey(), v = r.createValue();\n"
         "    while (r.next(k, v)) {\n"
         "      long n = 0;\n"
         "      for (int b = 0; b < 8; b++) n = (n << 8) | (k.getBytes()[b] & 0xff);\n"
         "      System.out.println(k.getLength() + \" \" + n + \" \" + v.getLength() + \" \" + v.getBytes()[99]);\n"
         "    }\n"
         "    System.out.println(\"end \" + r.getPos() + \" \" + r.getProgress());\n"
         "  }\n"
         "}\n";
  int st = 0;
  const std::string comp = run("javac -nowarn --release 8 -cp " + layer + " -d " + dir + " " + dir +
                                   "/VRNERecordReader.java " + dir + "/Probe.java",
                               &st);
  ASSERT_EQ(st, 0) << comp << src;
  const std::string java = "java -Dvorn.fs.root=" + dir + "/root -cp " + layer + ":" + dir + " Probe ";
  std::string out = run(java + "300 300", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out, "8 14 100 14\n8 15 100 15\n8 16 100 16\nend 0 0.0\n");
  out = run(java + "500 500", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out, "8 16 100 16\n8 17 100 17\nend 0 0.0\n") << "rows 18 to 20 are past the row count";
  out = run(java + "0 0", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out, "end 0 0.0\n");
  out = run(java + "250 100", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("Invalid start_position=250 is not multiple of record_length=100."), std::string::npos) << out;
  EXPECT_EQ(src.find("LOG.info"), std::string::npos) << "no debug, no row trace: nothing logged";

  // Debug logging and the row trace: the read, the first record, the first row's values (its split starts at
  // offset 0 of its file), and each returned row's number with its key.
  lib.htrace = HP_HTRACE_DEBUG | 0x2;
  fid.fcb = fcb.get();
  ASSERT_EQ(hpsayjrr(nullptr, tree, wdir.c_str(), t.get(), true, true), 0);
  fid.fcb = &textfcb;
  ASSERT_EQ(run("javac -nowarn --release 8 -cp " + layer + " -d " + dir + " " + dir + "/VRNERecordReader.java " + dir +
                    "/Probe.java",
                &st).find("error"),
            std::string::npos);
  ASSERT_EQ(st, 0);
  out = run(java + "0 200", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("next read /d/t.1.0.dpf pos=0, 200 bytes."), std::string::npos) << out;
  std::string record = "hex record=0000000000002640";  // 11.0, then 92 bytes of 11
  for (int k = 0; k < 92; ++k) record += "0b";
  EXPECT_NE(out.find(record + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("colmiss=0 condouble=11.0 hex conlong=4026000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("obsnum=11, hex key=000000000000000b"), std::string::npos) << out;
  EXPECT_NE(out.find("obsnum=c"), std::string::npos) << out;
  EXPECT_NE(out.find("8 12 100 12\n"), std::string::npos) << out;
}

// A table whose encoding collates its text: equality tests of text and IN sets of values are pushed,
// ordered comparisons and character ranges are not (the job compares unsigned bytes); on a byte-ordered
// table all of them are.
TEST_F(Reader, OrderedTextNeedsAByteOrderedTable) {
  struct Case {
    const char *what;
    wh_node_t *tree;
    bool collated;  // pushed on a collating table
  };
  const Case cases[] = {
      {"c = 'A'", op(WH_CEQ, {col(false, 4, 0), chr("A")}), true},
      {"c ne 'A'", op(WH_CNE, {col(false, 4, 0), chr("A")}), true},
      {"c < 'A'", op(WH_CLT, {col(false, 4, 0), chr("A")}), false},
      {"c >= ''", op(WH_CGE, {col(false, 4, 0), chr("")}), false},
      {"c in ('A', 'B')", op(WH_IN, {col(false, 4, 0), op(WH_SET, {chr("A"), chr("B")})}), true},
      {"c in ('A' - 'C')", op(WH_IN, {col(false, 4, 0), op(WH_SET, {op(WH_RANB, {chr("A"), chr("C")})})}), false},
      {"x in (1 - 3)", op(WH_IN, {col(true, 8, 8), op(WH_SET, {op(WH_RANB, {num(1), num(3)})})}), true},
  };
  for (const Case &k : cases) roots.push_back(k.tree);
  for (uint32_t enc : {28u, 20u}) {
    textfcb.encnum = enc;
    hs_nlsenc_t *e = nullptr;
    const qv_nlssm_t *coll = nullptr;
    ASSERT_EQ(dacpvcoll(&fid, &e, &coll), 0);
    if (e != nullptr) e->release(e);
    if (enc == 28) {
      ASSERT_EQ(coll, nullptr);
    } else if (coll == nullptr) {
      GTEST_SKIP() << "encoding 20 orders its text by bytes here (no language services)";
    }
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.what) + " encoding " + std::to_string(enc));
      fresh();
      EXPECT_EQ(whsayjnode(nullptr, k.tree, &fid, 0), coll == nullptr || k.collated ? 0 : -1);
    }
  }
  textfcb.encnum = 28;
}

// The literal arrays: signed decimals eight a line, every value in full, no array for an empty literal; and
// the constructor statements of IN sets: values, range comparands from the range kinds, a missing value
// through its 8-byte literal, a range from a missing value to a number, the refused range from a number up
// to a missing value, distinct names for two sets, the dump of a numeric map only in debug mode.
TEST_F(Reader, LiteralArraysAndSetEntriesAreWrittenAsStated) {
  auto written = [&](const std::function<hs_rc_t(hp_jout_t *)> &emit, hs_rc_t want = 0) {
    hp_jsrc_t f;
    EXPECT_EQ(hpsayjopen(nullptr, wdir.c_str(), "W.java", &f), 0);
    hp_jout_t out{nullptr, &f, nullptr, 0};
    EXPECT_EQ(emit(&out), want);
    hsmemfre(out.buf);
    EXPECT_EQ(hpsayjclose(nullptr, &f), 0);
    return slurp(dir + "/W.java");
  };
  const std::string nine = "ABCDEFGHI";
  const char high[3] = {'\x80', '\x9C', '\xFF'};
  hp_hdlit_t lits[5] = {{2, "AB"}, {0, ""}, {8, "ABCDEFGH"}, {9, nine.c_str()}, {3, high}};
  hp_hdacc_t *j = job();
  j->lits = lits;
  j->nlit = 5;
  EXPECT_EQ(written([&](hp_jout_t *o) { return hpsayjlits(nullptr, o, j, {}); }),
            "   byte[] lit0 = {\n    65,66};\n"
            "   byte[] lit2 = {\n    65,66,67,68,69,70,71,72};\n"
            "   byte[] lit3 = {\n    65,66,67,68,69,70,71,72,\n    73};\n"
            "   byte[] lit4 = {\n    -128,-100,-1};\n");
  // A missing number written for big-endian rows: its bytes last first.
  EXPECT_NE(written([&](hp_jout_t *o) { return hpsayjlits(nullptr, o, j, {false, false, true}); })
                .find("   byte[] lit2 = {\n    72,71,70,69,68,67,66,65};\n"),
            std::string::npos);
  j->nlit = 0;
  EXPECT_EQ(written([&](hp_jout_t *o) { return hpsayjlits(nullptr, o, j, {}); }), "");
  j->lits = nullptr;

  const double dot = bits(0xFFFFD10000000000ull);
  auto sets = [&](wh_node_t *tree, bool debug, hs_rc_t want = 0) {
    roots.push_back(tree);
    fresh();
    EXPECT_EQ(whsayjnode(nullptr, tree, &fid, 0), 0);
    return written(
        [&](hp_jout_t *o) {
          hs_rc_t rc = 0;
          for (int32_t k = 0; k < job()->ninnum && rc == 0; ++k)
            rc = hpsayjinsetn(nullptr, job()->innum[k], k, debug, o, job(), true);
          for (int32_t k = 0; k < job()->ninchar && rc == 0; ++k) rc = hpsayjinsetc(nullptr, job()->inchar[k], k, o, job());
          return rc;
        },
        want);
  };
  auto in = [&](std::vector<wh_node_t *> members) { return op(WH_IN, {col(true, 8, 0), op(WH_SET, members)}); };
  EXPECT_EQ(sets(in({num(1), num(2), num(3)}), false),
            "   insetnum insetnum0_0 = new insetnum (0, 1 );\n   insetn0.put (insetnum0_0, null);\n"
            "   insetnum insetnum0_1 = new insetnum (0, 2 );\n   insetn0.put (insetnum0_1, null);\n"
            "   insetnum insetnum0_2 = new insetnum (0, 3 );\n   insetn0.put (insetnum0_2, null);\n");
  EXPECT_EQ(sets(in({op(WH_RANB, {num(2), num(3)}), op(WH_RANH, {num(4), num(5)}), op(WH_RANL, {num(6), num(7)}),
                     op(WH_RANN, {num(8), num(9.5)})}),
                 false),
            "   insetnum insetnum0_0 = new insetnum (0 ,0 ,2 ,3 );\n   insetn0.put (insetnum0_0, null);\n"
            "   insetnum insetnum0_1 = new insetnum (1 ,0 ,4 ,5 );\n   insetn0.put (insetnum0_1, null);\n"
            "   insetnum insetnum0_2 = new insetnum (0 ,1 ,6 ,7 );\n   insetn0.put (insetnum0_2, null);\n"
            "   insetnum insetnum0_3 = new insetnum (1 ,1 ,8 ,9.5 );\n   insetn0.put (insetnum0_3, null);\n");
  EXPECT_EQ(sets(in({num(dot), num(5)}), false),
            "   zornum zornum0_0 = new zornum (lit0, 0, 8);\n   insetnum insetnum0_0 = new insetnum (0, zornum0_0);\n"
            "   insetn0.put (insetnum0_0, null);\n"
            "   insetnum insetnum0_1 = new insetnum (0, 5 );\n   insetn0.put (insetnum0_1, null);\n");
  EXPECT_EQ(sets(in({op(WH_RANB, {num(dot), num(10)})}), false),
            "   zornum zornumlo_0_0 = new zornum (lit0, 0, 8);\n"
            "   insetnum insetnum0_0 = new insetnum (0 ,0, zornumlo_0_0 ,10);\n   insetn0.put (insetnum0_0, null);\n");
  EXPECT_EQ(sets(in({op(WH_RANB, {num(10), num(dot)})}), false, HP_RC_NOREADER), "") << "from 10 up to a missing value";
  const std::string two = sets(op(WH_LAND, {in({num(1)}), op(WH_NIN, {col(true, 8, 8), op(WH_SET, {num(2)})}),
                                            op(WH_IN, {col(false, 3, 16), op(WH_SET, {chr("A"), op(WH_RANL, {chr(""), chr("B")})})})}),
                               true);
  EXPECT_NE(two.find("   insetnum insetnum0_0 = new insetnum (0, 1 );\n   insetn0.put (insetnum0_0, null);\n"), std::string::npos)
      << two;
  EXPECT_NE(two.find("   insetnum insetnum1_0 = new insetnum (0, 2 );\n   insetn1.put (insetnum1_0, null);\n"), std::string::npos)
      << two;
  EXPECT_NE(two.find("   // Dump out numeric TreeMap for debugging interest:\n   insetnum dumpn0 = "), std::string::npos) << two;
  EXPECT_NE(two.find("insetnum dumpn1 = insetn1.isEmpty()"), std::string::npos) << two;
  // "A" is lit0, the empty literal lit1 (which has no array: no bytes, all blanks), "B" lit2.
  EXPECT_NE(two.find("   insetchar insetchar0_0 = new insetchar (0, lit0);\n   insetc0.put (insetchar0_0, null);\n"
                     "   insetchar insetchar0_1 = new insetchar (0 ,1 , new byte[0] , lit2);\n   insetc0.put (insetchar0_1, null);\n"),
            std::string::npos)
      << two;
  EXPECT_EQ(sets(in({num(1)}), false).find("Dump"), std::string::npos) << "no dump without debug mode";
  // A range that holds nothing is left out.
  EXPECT_EQ(sets(in({op(WH_RANL, {num(3), num(3)}), num(4)}), false),
            "   insetnum insetnum0_1 = new insetnum (0, 4 );\n   insetn0.put (insetnum0_1, null);\n");
  // Numbers past a Java int get a fraction, so that javac reads them as doubles.
  char text[65];
  ASSERT_EQ(hpsayjdbl(nullptr, 1e16, text), 0);
  EXPECT_STREQ(text, "10000000000000000.0");
  ASSERT_EQ(hpsayjdbl(nullptr, -123456789, text), 0);
  EXPECT_STREQ(text, "-123456789");
}

// A compiled reader with every character comparison method and both kinds of IN sets; a Java driver calls
// the methods on the shape table (column longer, as long, shorter, empty literal, a byte below 32 in the
// tail, bytes above 0x7F compared unsigned) and the support classes on their tables: qmissdc's codes in both
// forms, zornum's order, the numeric range 2..3 with both comparand kinds, zorchar's blank padding and
// array reuse, the character range B..D holding BZ.
TEST_F(Reader, CompiledSupportClassesAndCharacterMethods) {
  if (!have_javac()) GTEST_SKIP() << "no javac (JAVA_HOME/bin or PATH): install default-jdk-headless";
  const std::string layer = layerjar();
  ASSERT_TRUE(fs::exists(layer));
  std::vector<wh_node_t *> kids;
  for (int k = WH_CEQ; k <= WH_CGE; ++k)
    for (const char *lit : {"AB", "ABCD", "ABCDE", ""}) kids.push_back(op(k, {col(false, 4, 0), chr(lit)}));
  kids.push_back(op(WH_IN, {col(true, 8, 8), op(WH_SET, {num(1)})}));
  kids.push_back(op(WH_NIN, {col(false, 4, 0), op(WH_SET, {chr("Q")})}));
  wh_node_t *tree = op(WH_LOR, kids);
  roots.push_back(tree);
  std::ofstream(dir + "/Probe.java")
      << "import java.lang.reflect.*;\nimport java.util.*;\nimport org.apache.hadoop.fs.*;\nimport org.apache.hadoop.mapred.*;\n"
         "public class Probe {\n"
         "  static byte[] hex(String h) { if (h.equals(\"-\")) return new byte[0]; byte[] b = new byte[h.length() / 2];\n"
         "    for (int k = 0; k < b.length; k++) b[k] = (byte) Integer.parseInt(h.substring(2 * k, 2 * k + 2), 16);\n"
         "    return b; }\n"
         "  public static void main(String[] a) throws Exception {\n"
         "    VRNERecordReader r = new VRNERecordReader(new FileSplit(new Path(\"/t.dpf\"), 0, 0, (String[]) null), new JobConf());\n"
         "    java.io.BufferedReader in = new java.io.BufferedReader(new java.io.InputStreamReader(System.in));\n"
         "    for (String l; (l = in.readLine()) != null;) {\n"
         "      String[] f = l.split(\" \");\n"
         "      Object o;\n"
         "      if (f[0].equals(\"c\")) {  // c op shape column literal\n"
         "        int shape = Integer.parseInt(f[2]);\n"
         "        String name = \"wh_c_\" + f[1] + \"_clitlen_\" + new String[] {\"lt_varlen\", \"eq_varlen\", \"gt_varlen\", \"0\"}[shape];\n"
         "        byte[] col = hex(f[3]), row = Arrays.copyOf(col, col.length + 4);\n"
         "        Arrays.fill(row, col.length, row.length, (byte) 0x55);  // bytes after the column\n"
         "        Method m;\n"
         "        if (shape == 1) { m = VRNERecordReader.class.getDeclaredMethod(name, byte[].class, int.class, byte[].class);\n"
         "          m.setAccessible(true); o = m.invoke(r, row, 0, hex(f[4])); }\n"
         "        else if (shape == 3) { m = VRNERecordReader.class.getDeclaredMethod(name, byte[].class, int.class, int.class);\n"
         "          m.setAccessible(true); o = m.invoke(r, row, 0, col.length); }\n"
         "        else { m = VRNERecordReader.class.getDeclaredMethod(name, byte[].class, int.class, int.class, byte[].class);\n"
         "          m.setAccessible(true); o = m.invoke(r, row, 0, col.length, hex(f[4])); }\n"
         "      } else if (f[0].equals(\"qd\")) o = qmissdc.qmisslong(hex(f[1]));\n"
         "      else if (f[0].equals(\"qm\")) { byte[] b = hex(f[1]); o = qmissdc.qmiss(b, 0, b.length) + \" \" + new zornum(b, 0, b.length).val; }\n"
         "      else if (f[0].equals(\"zn\")) { byte[] x = hex(f[1]), y = hex(f[2]); o = new zornum(x, 0, x.length).compareTo(new zornum(y, 0, y.length)); }\n"
         "      else if (f[0].equals(\"zc\")) o = new zorchar(hex(f[1])).compareTo(new zorchar(hex(f[2])));\n"
         "      else if (f[0].equals(\"zm\")) { byte[] x = hex(f[1]), y = hex(f[2]); zorchar z = new zorchar(x, 0, x.length);\n"
         "        byte[] before = z.mylit; z.mod(y, 0, y.length); o = (z.mylit == before) + \" \" + z.compareTo(new zorchar(y)); }\n"
         "      else if (f[0].equals(\"sn\")) {  // sn locomp hicomp low high probe\n"
         "        TreeMap<insetnum, Boolean> m = new TreeMap<insetnum, Boolean>();\n"
         "        m.put(new insetnum(Integer.parseInt(f[1]), Integer.parseInt(f[2]), Double.parseDouble(f[3]), Double.parseDouble(f[4])), null);\n"
         "        o = m.containsKey(new insetnum(Double.parseDouble(f[5])));\n"
         "      } else {  // sc locomp hicomp low high probe (hex)\n"
         "        TreeMap<insetchar, Boolean> m = new TreeMap<insetchar, Boolean>();\n"
         "        m.put(new insetchar(Integer.parseInt(f[1]), Integer.parseInt(f[2]), hex(f[3]), hex(f[4])), null);\n"
         "        o = m.containsKey(new insetchar(hex(f[5])));\n"
         "      }\n"
         "      System.out.println(o);\n"
         "    }\n"
         "  }\n"
         "}\n";
  auto hexof = [](const std::string &s) {
    if (s.empty()) return std::string("-");
    std::string h;
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  for (int form = 0; form < 3; ++form) {
    const bool little = form != 2, compl_ = form != 1;
    SCOPED_TRACE(std::string(little ? "little-endian" : "big-endian") + (compl_ ? ", complemented" : ", negated"));
    fresh();
    ASSERT_EQ(whsayjnode(nullptr, tree, &fid, 0), 0);
    ASSERT_EQ(hpsayjrr(nullptr, tree, wdir.c_str(), t.get(), little, compl_), 0);
    int st = 0;
    const std::string comp = run("javac -nowarn --release 8 -cp " + layer + " -d " + dir + " " + dir +
                                     "/VRNERecordReader.java " + dir + "/Probe.java",
                                 &st);
    ASSERT_EQ(st, 0) << comp << slurp(dir + "/VRNERecordReader.java");
    std::string input, want;
    auto ask = [&](const std::string &line, const std::string &answer) {
      input += line + "\n";
      want += answer + "\n";
    };
    auto cmp = [&](const std::string &column, const std::string &lit, const std::vector<bool> &eq_ne_lt_le_gt_ge) {
      const int shape = lit.empty() ? 3 : lit.size() < column.size() ? 0 : lit.size() == column.size() ? 1 : 2;
      static const char *const ops[6] = {"eq", "ne", "lt", "le", "gt", "ge"};
      for (int k = 0; k < 6; ++k)
        ask(std::string("c ") + ops[k] + " " + std::to_string(shape) + " " + hexof(column) + " " + hexof(lit),
            eq_ne_lt_le_gt_ge[static_cast<size_t>(k)] ? "true" : "false");
    };
    const std::vector<bool> equal = {true, false, false, true, false, true}, less = {false, true, true, true, false, false},
                            greater = {false, true, false, false, true, true};
    // The shape table.
    cmp("AB  ", "AB", equal);
    cmp("AB  ", "AB    ", equal);
    cmp("AB  ", "ABC", less);
    cmp("AB", "AB C", less);
    cmp("AB", std::string("AB\x01", 3), greater);
    cmp("    ", "", equal);
    cmp("A   ", "", greater);
    cmp("ABCD", "ABCD", equal);
    cmp("ABCD", "ABCE", less);
    cmp(std::string("AB\x01 ", 4), "AB", less);
    cmp("\xE9   ", "A", greater);  // unsigned: 0xE9 above the letters
    cmp("A\x80  ", "A\x7F", greater);
    // qmissdc: codes of doubles (most significant byte first) in the table's form.
    ask("qd 3ff0000000000000", "0");
    ask("qd ffffd10000000000", compl_ ? "2" : "0");
    ask("qd fffffe0000000000", compl_ ? "0" : "2");
    ask("qd ffffd20000000000", compl_ ? "1" : "0");
    ask("qd ffffbe0000000000", compl_ ? "3" : "0");
    ask("qd ffffd10000000001", "0");
    // Columns in the rows' byte order.
    ask(std::string("qm ") + (little ? "005940" : "405900"), "0 100.0");
    ask(std::string("qm ") + (little ? "00ffff" : "ffff00"), "0 NaN");  // code byte 00: no missing value in either form
    const std::string dotcol = compl_ ? (little ? "0000000000d1ffff" : "ffffd10000000000")
                                      : (little ? "0000000000feffff" : "fffffe0000000000");
    const std::string acol = compl_ ? (little ? "0000000000beffff" : "ffffbe0000000000")
                                    : (little ? "0000000000fdffff" : "fffffd0000000000");
    const std::string bcol = compl_ ? (little ? "0000000000bdffff" : "ffffbd0000000000")
                                    : (little ? "0000000000fcffff" : "fffffc0000000000");
    const std::string neg = little ? "000000000080c3c0" : "c0c3880000000000";  // -1e4 and thereabouts
    ask("qm " + dotcol, "2 0.0");
    ask("zn " + dotcol + " " + neg, "-1");
    ask("zn " + neg + " " + dotcol, "1");
    ask("zn " + acol + " " + bcol, "-1");
    ask("zn " + bcol + " " + bcol, "0");
    // The range 2..3: both comparands included, then both excluded.
    for (const char *probe : {"2", "2.5", "3", "1.9", "3.1"}) {
      const double p = std::atof(probe);
      ask(std::string("sn 0 0 2 3 ") + probe, p >= 2 && p <= 3 ? "true" : "false");
      ask(std::string("sn 1 1 2 3 ") + probe, p > 2 && p < 3 ? "true" : "false");
    }
    // zorchar: blank padding, unsigned bytes, array reuse by mod.
    ask("zc " + hexof("AB") + " " + hexof("AB "), "0");
    ask("zc " + hexof("AB") + " " + hexof("AB\t"), "1");
    ask("zc " + hexof("AB") + " " + hexof("ABC"), "-1");
    ask("zc " + hexof("AB\t") + " " + hexof("AB"), "-1");
    ask("zc e9 41", "1");
    ask("zm " + hexof("ABC") + " " + hexof("XYZ"), "true 0");
    ask("zm " + hexof("ABC") + " " + hexof("XY"), "false 0");
    for (const char *probe : {"B", "C ", "D", "BZ", "A", "E", "D\x01"}) {
      // D followed by a byte below the blank sorts below D, so it lies in the range too.
      const bool hit = std::string(probe) != "A" && std::string(probe) != "E";
      ask("sc 0 0 " + hexof("B") + " " + hexof("D") + " " + hexof(probe), hit ? "true" : "false");
    }
    ask("sc 1 1 " + hexof("B") + " " + hexof("D") + " " + hexof("B "), "false");
    std::ofstream(dir + "/in.txt") << input;
    const std::string out = run("java -Dvorn.fs.root=" + dir + " -cp " + layer + ":" + dir + " Probe < " + dir + "/in.txt", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(out, want) << input;
  }
}

// A formatter's or converter's failure goes to the kernel journal of the context, where the job preparation
// finds the kernel's texts; the formatters that succeed leave nothing there.
TEST_F(Reader, FormatterFailuresReachTheContextsJournal) {
  qv_journal_t *journal = nullptr;
  ASSERT_EQ(hskjournalcr("VRNE test journal", 4096, nullptr, &journal), QV_OK);
  ASSERT_NE(journal, nullptr);
  hs_fsctx_t ctx{hsglobal(), journal};
  auto drained = [&] {
    char *text = nullptr;
    EXPECT_EQ(hsjrnread(journal, nullptr, &text, nullptr, nullptr, 0), 0);
    std::string s = text != nullptr ? text : "";
    std::free(text);
    return s;
  };
  char out[65];
  ASSERT_EQ(hpsayjint(&ctx, -42, out), 0);
  EXPECT_STREQ(out, "-42");
  ASSERT_EQ(hpsayjnum(&ctx, 18446744073709551615ull, out), 0);
  EXPECT_STREQ(out, "18446744073709551615");
  ASSERT_EQ(hpsayjdbl(&ctx, 0.1, out), 0);
  EXPECT_EQ(drained(), "");
  hpsayjkrep(&ctx, hs_rc(0x803FC006));
  EXPECT_EQ(drained(), "VRNE Java source: status=0x803fc006\n");
  EXPECT_EQ(hskjournaldel(journal), QV_OK);
}

}  // namespace
