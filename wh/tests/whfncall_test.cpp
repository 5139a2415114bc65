// Function calls in WHERE trees: preparation (formats and informats, the WHERE function table, kernel-library
// functions registered in the library here, every refusal with its message inserts) and row evaluation
// (PUT and INPUT, WHERE functions, kernel calls with their 16-bit arguments, constant and changing PRXMATCH
// patterns, REPEAT's result growth, kernel statuses, per-thread cache entries bound by 8 threads at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hsnls.h"
#include "hsthread.h"
#include "hsutil.h"
#include "wheval.h"
#include "whkfn.h"
#include "whprepfn.h"
#include "whtree.h"
#include "xkcat.h"
#include "xpprint.h"

using namespace whtest;

namespace {

// Row layout: two doubles, then texts of 10 and 60 bytes.
constexpr int kN1 = 0, kN2 = 8, kT1 = 16, kT2 = 26, kRow = 86;
struct Row {
  uint8_t b[kRow];
  Row(double n1 = 0, double n2 = 0, const std::string &t1 = "", const std::string &t2 = "") {
    std::memcpy(b + kN1, &n1, 8);
    std::memcpy(b + kN2, &n2, 8);
    std::memset(b + kT1, ' ', kRow - kT1);
    std::memcpy(b + kT1, t1.data(), std::min<size_t>(t1.size(), 10));
    std::memcpy(b + kT2, t2.data(), std::min<size_t>(t2.size(), 60));
  }
};
wh_node_t *n1() { return col("N1", kN1, -8); }
wh_node_t *n2() { return col("N2", kN2, -8); }
wh_node_t *t1() { return col("T1", kT1, 10); }
wh_node_t *t2() { return col("T2", kT2, 60); }

wh_node_t *fname(const std::string &name) {
  wh_node_t *n = node(WH_FUNC);
  std::memcpy(n->u.func.name, name.data(), name.size());
  n->u.func.namelen = static_cast<int16_t>(name.size());
  return n;
}
wh_node_t *call(const std::string &name, std::vector<wh_node_t *> args) {
  args.insert(args.begin(), fname(name));
  return opv(WH_FLST, args);
}
wh_node_t *fmt(const std::string &name, int w, int d) {
  wh_node_t *n = node(WH_FMT);
  std::memcpy(n->u.fmt.name, name.data(), name.size());
  n->u.fmt.namelen = static_cast<int16_t>(name.size());
  n->u.fmt.width = static_cast<int16_t>(w);
  n->u.fmt.decimals = static_cast<int16_t>(d);
  return n;
}
bool ismissing(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b >> 48) == 0xFFFF;
}
wh_node_t *fnof(wh_node_t *c) { return whgetkid(c, 0); }
wh_text_t *resbuf(wh_node_t *c) { return static_cast<wh_text_t *>(fnof(c)->u.func.result); }

// ---- The kernel functions the tests register ---------------------------------------------------------
std::u16string wide(const wh_text_t *t) { return std::u16string(reinterpret_cast<const char16_t *>(t->data), t->len); }
void putwide(wh_text_t *res, const std::u16string &s) {
  const size_t n = std::min<size_t>(s.size(), static_cast<size_t>(res->cap));
  std::memcpy(res->data, s.data(), 2 * n);
  res->len = static_cast<int16_t>(n);
}
double numarg(const wh_kcall_t *b, int i) { return *static_cast<const double *>(b->slots[i].buf); }
const wh_text_t *textarg(const wh_kcall_t *b, int i) { return static_cast<const wh_text_t *>(b->slots[i].buf); }

std::atomic<int> g_compiles{0}, g_frees{0};
std::atomic<int> g_lastconst{-1};
int32_t k_sqrt(double x, double *r) {
  if (x < 0) return 120840;
  *r = std::sqrt(x);
  return 0;
}
int32_t k_status(wh_kcall_t *b, void *r, wh_kfnobj_t *) {
  *static_cast<double *>(r) = 7;
  if (numarg(b, 0) < 0) b->slots[0].flag |= 1;
  return static_cast<int32_t>(numarg(b, 0));
}
void freecompiled(void *p) {
  ++g_frees;
  delete static_cast<std::u16string *>(p);
}
// PRXMATCH: the 1-based position of the pattern in the text; the pattern is "compiled" once per call block.
int32_t k_prxmatch(wh_kcall_t *b, void *r, wh_kfnobj_t *) {
  if (b->compiled == nullptr) {
    std::u16string p = wide(textarg(b, 0));
    while (!p.empty() && p.back() == u' ') p.pop_back();
    b->compiled = new std::u16string(p);
    b->freecompiled = freecompiled;
    ++g_compiles;
  }
  g_lastconst = b->constpat;
  const std::u16string &pat = *static_cast<std::u16string *>(b->compiled);
  const size_t at = wide(textarg(b, 1)).find(pat);
  *static_cast<double *>(r) = at == std::u16string::npos ? 0 : static_cast<double>(at + 1);
  return 0;
}
// REPEAT: the text count + 1 times, within the result's room.
int32_t k_repeat(wh_kcall_t *b, void *r, wh_kfnobj_t *) {
  std::u16string s, one = wide(textarg(b, 0));
  for (double i = 0; i <= numarg(b, 1) && s.size() < 40000; ++i) s += one;
  putwide(static_cast<wh_text_t *>(r), s);
  return 0;
}
// KUPPER: called with argument 1's record alone.
int32_t k_upper(wh_text_t *a, wh_text_t *r) {
  std::u16string s = wide(a);
  for (auto &c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
  putwide(r, s);
  return 0;
}
// SUBSTR: positions from 1; a start below 1 marks argument 2 and fails, a start past the end fails with the
// text written so far ("?").
int32_t k_substr(wh_kcall_t *b, void *r, wh_kfnobj_t *) {
  std::u16string s = wide(textarg(b, 0));
  const double p = numarg(b, 1);
  auto *res = static_cast<wh_text_t *>(r);
  if (p < 1) {
    b->slots[1].flag |= 1;
    putwide(res, u"bad");
    return 5;
  }
  if (p > static_cast<double>(s.size())) {
    putwide(res, u"?");
    return 5;
  }
  putwide(res, s.substr(static_cast<size_t>(p) - 1));
  return 0;
}
// COLLATE: writes its result as bytes, as it comes; fails for a negative argument.
int32_t k_collate(wh_kcall_t *b, void *r, wh_kfnobj_t *) {
  auto *res = static_cast<wh_text_t *>(r);
  if (numarg(b, 0) < 0) {
    std::memcpy(res->data, "xx", 2);
    res->len = 2;
    return 3;
  }
  std::memcpy(res->data, "ABC", 3);
  res->len = 3;
  return 0;
}
// KFAIL: a character function that fails after writing.
int32_t k_fail(wh_kcall_t *, void *r, wh_kfnobj_t *) {
  putwide(static_cast<wh_text_t *>(r), u"junk");
  return 9;
}
// KCOUNT: counts its calls in its own call block (argument 1 the value to give back).
int32_t k_count(wh_kcall_t *b, void *r, wh_kfnobj_t *) {
  if (b->compiled == nullptr) {
    b->compiled = new std::u16string();
    b->freecompiled = freecompiled;
  }
  static_cast<std::u16string *>(b->compiled)->push_back(u'x');
  *static_cast<double *>(r) = numarg(b, 0);
  return 0;
}

const int32_t kNum[] = {1}, kChr[] = {2}, kChrNum[] = {2, 1}, kChrChr[] = {2, 2}, kSubstr[] = {2, 1, 1};
const wh_kfndesc_t dSqrt{WH_KF_DIRECT, 1, 1, kNum, 1};
const wh_kfndesc_t dStatus{0, 1, 1, kNum, 1};
const wh_kfndesc_t dPrx{0, 2, 2, kChrChr, 2};
const wh_kfndesc_t dRepeat{WH_KF_CHAR | WH_KF_LENARG1, 2, 2, kChrNum, 2};
const wh_kfndesc_t dUpper{WH_KF_CHAR | WH_KF_LENARG1 | WH_KF_TEXT1, 1, 1, kChr, 1};
const wh_kfndesc_t dSubstr{WH_KF_CHAR | WH_KF_LENARG1, 2, 3, kSubstr, 3};
const wh_kfndesc_t dCollate{WH_KF_CHAR | WH_KF_LEN20, 1, 1, kNum, 1};
const wh_kfndesc_t dFail{WH_KF_CHAR | WH_KF_LEN200, 0, 0, kNum, 1};
const wh_kfndesc_t dCount{0, 1, 1, kNum, 1};
const wh_kfndesc_t dNoTypes{0, 1, 1, nullptr, 0};
const wh_kfndesc_t dNoWhere{WH_KF_NOWHERE, 1, 1, kNum, 1};
const wh_kfndesc_t dAnyNum{0, 0, 0, kNum, 1};

class WhFnCall : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(xkinit(), nullptr);
    whkfnclear();
    ASSERT_EQ(whkfnreg("KSQRT", &dSqrt, reinterpret_cast<void *>(k_sqrt)), 0);
    ASSERT_EQ(whkfnreg("KSTATUS", &dStatus, reinterpret_cast<void *>(k_status)), 0);
    ASSERT_EQ(whkfnreg("PRXMATCH", &dPrx, reinterpret_cast<void *>(k_prxmatch)), 0);
    ASSERT_EQ(whkfnreg("REPEAT", &dRepeat, reinterpret_cast<void *>(k_repeat)), 0);
    ASSERT_EQ(whkfnreg("KUPPER", &dUpper, reinterpret_cast<void *>(k_upper)), 0);
    ASSERT_EQ(whkfnreg("SUBSTR", &dSubstr, reinterpret_cast<void *>(k_substr)), 0);
    ASSERT_EQ(whkfnreg("COLLATE", &dCollate, reinterpret_cast<void *>(k_collate)), 0);
    ASSERT_EQ(whkfnreg("KFAIL", &dFail, reinterpret_cast<void *>(k_fail)), 0);
    ASSERT_EQ(whkfnreg("KCOUNT", &dCount, reinterpret_cast<void *>(k_count)), 0);
    ASSERT_EQ(whkfnreg("KNOTYPES", &dNoTypes, reinterpret_cast<void *>(k_status)), 0);
    ASSERT_EQ(whkfnreg("KNOWHERE", &dNoWhere, reinterpret_cast<void *>(k_status)), 0);
    // Known only with the "#" suffix; and a name of more than 8 characters.
    ASSERT_EQ(whkfnreg("KHASH#", &dStatus, reinterpret_cast<void *>(k_status)), 0);
    ASSERT_EQ(whkfnreg("KLONGNAME9", &dAnyNum, reinterpret_cast<void *>(k_status)), 0);
  }
  static void TearDownTestSuite() { whkfnclear(); }
  void SetUp() override { fs_.instances = 2; }
  void TearDown() override {
    trees_.clear();
    whfnstatefree(&fs_);
  }
  // Keeps a tree until the test ends (before the function state goes).
  wh_node_t *keep(wh_node_t *t) {
    trees_.emplace_back(new Tree(t));
    return t;
  }
  struct Val {
    hs_rc_t rc = 0;
    int truth = -1;
    bool num = false;
    double d = 0;
    std::string text;
  };
  Val eval(wh_node_t *t, const Row &row = Row(), wh_fnstate_t *fs = nullptr) {
    Val v;
    wh_node_t value;
    std::memset(static_cast<void *>(&value), 0, sizeof value);
    v.rc = wheval(&ctx_, t, row.b, &value, 1, fs != nullptr ? fs : &fs_, &v.truth);
    if (v.rc == 0) {
      v.num = value.kind == WH_LITN;
      if (v.num) {
        v.d = value.u.litn.value;
      } else {
        v.text.assign(value.u.litc.text, static_cast<size_t>(value.u.litc.len));
      }
    }
    return v;
  }
  wh_fnstate_t fs_{};
  wh_ctx_t ctx_{};
  std::vector<std::unique_ptr<Tree>> trees_;
};

// The message a status prints with the inserts whprepfn recorded.
std::string msg(hs_rc_t rc) {
  char buf[300];
  int32_t n = xprctext(buf, rc, sizeof buf);
  while (n > 0 && buf[n - 1] == ' ') --n;
  return std::string(buf, static_cast<size_t>(n));
}

TEST_F(WhFnCall, EveryPreparationStatusWithItsInserts) {
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    hs_rc_t rc;
    const char *text;  // the printed message; null: no inserts to check
    bool codecleared;
  };
  const std::vector<Case> cases = {
      {"unknown format", [] { return call("PUT", {n1(), fmt("NOSUCHF", 8, 0)}); }, WH_RC_NOFMT,
       "VORN_WARNING: The format or informat NOSUCHF was not found.", false},
      // An informat's own name finds it as a format name too, but PUT has no format of that name.
      {"informat name in PUT", [] { return call("PUT", {n1(), fmt("@F", 2, 0)}); }, WH_RC_NOFMT,
       "VORN_WARNING: The format or informat @F was not found.", false},
      {"character informat name in PUT", [] { return call("PUT", {t1(), fmt("@$CHAR", 2, 0)}); }, WH_RC_NOFMT,
       "VORN_WARNING: The format or informat @$CHAR was not found.", false},
      {"unknown function of 9 characters", [] { return call("NOSUCHFUN", {n1()}); }, WH_RC_NOFUNC,
       "VORN_WARNING: The function NOSUCHFU was not found or cannot be used in this form.", true},
      {"COMPRESS with three arguments", [] { return call("COMPRESS", {t1(), str("a"), str("b")}); }, WH_RC_NOFUNC,
       "VORN_WARNING: The function COMPRESS was not found or cannot be used in this form.", true},
      {"REPEAT too long", [] { return call("REPEAT", {str("abc"), num(6e8)}); }, WH_RC_TOOLONG,
       "VORN_WARNING: The result of REPEAT would be longer than 2147483647 characters.", false},
      {"too few arguments", [] { return call("MOD", {n1()}); }, WH_RC_FEWARGS,
       "VORN_ERROR: The function MOD needs at least 2 arguments.", true},
      {"too many arguments", [] { return call("SUBSTR", {t1(), n1(), n1(), n1()}); }, WH_RC_MANYARGS,
       "VORN_ERROR: The function SUBSTR takes at most 3 arguments.", true},
      {"argument must be character", [] { return call("UPCASE", {n1()}); }, WH_RC_WANTCHAR,
       "VORN_ERROR: The function UPCASE needs a character value as argument 1.", true},
      {"argument must be numeric", [] { return call("MOD", {n1(), t1()}); }, WH_RC_WANTNUM,
       "VORN_ERROR: The function MOD needs a numeric value as argument 2.", true},
      {"kernel: too few", [] { return call("PRXMATCH", {str("a")}); }, WH_RC_FEWARGS,
       "VORN_ERROR: The function PRXMATCH needs at least 2 arguments.", true},
      {"kernel: argument type", [] { return call("KSQRT", {t1()}); }, WH_RC_WANTNUM,
       "VORN_ERROR: The function KSQRT needs a numeric value as argument 1.", true},
      {"format width", [] { return call("PUT", {n1(), fmt("F", 40, 0)}); }, WH_RC_FMTWIDTH,
       "VORN_ERROR: The width of the format F must lie between 1 and 32.", false},
      {"format decimals", [] { return call("PUT", {n1(), fmt("F", 8, 40)}); }, WH_RC_FMTDEC,
       "VORN_ERROR: The decimals of the format F must lie between 0 and 32.", false},
      {"character format on a number", [] { return call("PUT", {n1(), fmt("$CHAR", 5, 0)}); }, WH_RC_CHARFMT,
       "VORN_ERROR: The character format $CHAR cannot be applied to a numeric value.", false},
      {"numeric format on a text", [] { return call("PUT", {t1(), fmt("F", 5, 0)}); }, WH_RC_NUMFMT,
       "VORN_ERROR: The numeric format F cannot be applied to a character value.", false},
      {"informat on a number", [] { return call("INPUT", {n1(), fmt("F", 5, 0)}); }, WH_RC_INFNUM,
       "VORN_ERROR: A character informat cannot be applied to a numeric value.", false},
      {"kernel function without types", [] { return call("KNOTYPES", {n1()}); }, WH_RC_KNOTYPES, nullptr, true},
      {"kernel function not for WHERE", [] { return call("KNOWHERE", {n1()}); }, WH_RC_KREFUSED, nullptr, true},
      {"name that cannot be transcoded", [] { return call("K\xC4" "X", {n1()}); }, WH_RC_KREFUSED, nullptr, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_node_t *t = keep(c.make());
    fnof(t)->u.func.code = 0x5A5A;
    const int16_t vtype = t->vtype;
    EXPECT_EQ(whprepfn(t, &fs_, nullptr), c.rc);
    if (c.text != nullptr) {
      EXPECT_EQ(msg(c.rc), c.text);
    }
    EXPECT_EQ(fnof(t)->u.func.code, c.codecleared ? 0u : 0x5A5Au);
    // Nothing else of the tree changed.
    EXPECT_EQ(fnof(t)->u.func.result, nullptr);
    EXPECT_EQ(t->vtype, vtype);
  }
}

TEST_F(WhFnCall, PreparedResultsAndCacheEntries) {
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    int32_t cls;
    int vtype;
    bool buffer;
    bool kernel;
  };
  const std::vector<Case> cases = {
      {"PUT with an empty format name is F", [] { return call("PUT", {n1(), fmt("", 8, 2)}); }, 4, 8, true, false},
      {"PUT with a character format", [] { return call("PUT", {t1(), fmt("$CHAR", 6, 0)}); }, 8, 6, true, false},
      {"INPUT with a numeric informat", [] { return call("INPUT", {t1(), fmt("F", 8, 0)}); }, 16, -8, false, false},
      {"INPUT with a character informat", [] { return call("INPUT", {t1(), fmt("$CHAR", 4, 0)}); }, 32, 4, true, false},
      {"PUT width 0 takes the default", [] { return call("PUT", {n1(), fmt("BEST", 0, 0)}); }, 4, 12, true, false},
      {"built-in numeric", [] { return call("MOD", {n1(), n2()}); }, 1, -8, false, false},
      {"built-in text of 200", [] { return call("COMPRESS", {t1()}); }, 2, 10, true, false},
      {"built-in text of the first argument", [] { return call("UPCASE", {t2()}); }, 2, 60, true, false},
      {"kernel REPEAT of two characters three more times", [] { return call("REPEAT", {str("ab"), num(3)}); }, 2, 8,
       true, true},
      {"kernel REPEAT sized past the largest record", [] { return call("REPEAT", {str("ab"), num(40000)}); }, 2,
       32767, true, true},
      {"kernel numeric", [] { return call("KSQRT", {n1()}); }, 1, -8, false, true},
      {"kernel text of 20", [] { return call("COLLATE", {n1()}); }, 2, 20, true, true},
      {"kernel name found with #", [] { return call("KHASH", {n1()}); }, 1, -8, false, true},
      {"kernel name of 10 characters", [] { return call("KLONGNAME9", {n1(), n2(), n1()}); }, 1, -8, false, true},
      {"PRX names other than PRXMATCH go to the table", [] { return call("PRXSUBST", {n1()}); }, -1, 0, false,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_node_t *t = keep(c.make());
    hs_rc_t rc = whprepfn(t, &fs_, nullptr);
    if (c.cls < 0) {
      EXPECT_EQ(rc, WH_RC_NOFUNC);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(fnof(t)->kind, WH_FUNC);
    EXPECT_EQ(fnof(t)->u.func.resclass, c.cls);
    EXPECT_EQ(t->vtype, c.vtype);
    EXPECT_EQ(fnof(t)->vtype, c.vtype);
    EXPECT_EQ(fnof(t)->u.func.result != nullptr, c.buffer);
    if (c.buffer) {
      EXPECT_EQ(resbuf(t)->cap, c.vtype < 0 ? 1 : c.vtype);
    }
    EXPECT_EQ(fnof(t)->u.func.code == (WH_FC_THREAD | WH_FC_KERNEL), c.kernel);
  }
  // The PUT width and decimals were written back.
  wh_node_t *p = keep(call("PUT", {n1(), fmt("BEST", 0, 0)}));
  ASSERT_EQ(whprepfn(p, nullptr, nullptr), 0);
  EXPECT_EQ(whgetkid(p, 2)->u.fmt.width, 12);
  EXPECT_EQ(whgetkid(p, 2)->u.fmt.decimals, 0);
}

TEST_F(WhFnCall, PrxmatchEntriesPerInstanceAndPattern) {
  auto count = [&] { return fs_.count; };
  wh_node_t *a = keep(call("PRXMATCH", {str("ab"), t1()}));
  ASSERT_EQ(whprepfn(a, &fs_, nullptr), 0);
  EXPECT_EQ(count(), 2);  // one entry per instance
  wh_node_t *b = keep(call("PRXMATCH", {str("ab"), t2()}));
  ASSERT_EQ(whprepfn(b, &fs_, nullptr), 0);
  EXPECT_EQ(count(), 2);  // the same constant pattern shares the entries
  wh_node_t *c = keep(call("PRXMATCH", {str("cd"), t2()}));
  ASSERT_EQ(whprepfn(c, &fs_, nullptr), 0);
  EXPECT_EQ(count(), 4);  // another pattern has its own
  wh_node_t *d = keep(call("PRXMATCH", {t1(), t2()}));
  ASSERT_EQ(whprepfn(d, &fs_, nullptr), 0);
  EXPECT_EQ(count(), 6);  // a pattern from a column never shares
  EXPECT_EQ(std::string(fs_.cache[2].pattern, fs_.cache[2].patlen), "cd");
  EXPECT_EQ(fs_.cache[4].pattern, nullptr);
  // A built-in call sets the marks of its arguments on its name node.
  wh_node_t *m = keep(call("MOD", {n1(), n2()}));
  whgetkid(m, 1)->marks = 0x10;
  whgetkid(m, 2)->marks = 0x4;
  ASSERT_EQ(whprepfn(m, &fs_, nullptr), 0);
  EXPECT_EQ(fnof(m)->marks, 0x14u);
}

TEST_F(WhFnCall, PutAndInput) {
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    Row row;
    bool num;
    double d;
    std::string text;
    int truth;
  };
  const std::vector<Case> cases = {
      {"PUT F8.2", [] { return call("PUT", {n1(), fmt("", 8, 2)}); }, Row(3.14159), false, 0, "    3.14", 1},
      {"PUT of a number too wide fills with stars", [] { return call("PUT", {n1(), fmt("F", 3, 0)}); }, Row(1e300),
       false, 0, "***", 1},
      {"PUT $CHAR", [] { return call("PUT", {t1(), fmt("$CHAR", 4, 0)}); }, Row(0, 0, "abcdef"), false, 0, "abcd", 1},
      {"INPUT reads its width only", [] { return call("INPUT", {str("12345"), fmt("F", 3, 0)}); }, Row(), true, 123,
       "", 1},
      {"INPUT of a column", [] { return call("INPUT", {t1(), fmt("F", 8, 0)}); }, Row(0, 0, "12.5"), true, 12.5, "", 1},
      {"INPUT of blanks is missing and false", [] { return call("INPUT", {t1(), fmt("F", 8, 0)}); }, Row(), true, NAN,
       "", 0},
      {"INPUT $CHAR cut to the width", [] { return call("INPUT", {t1(), fmt("$CHAR", 3, 0)}); },
       Row(0, 0, "xyzzy"), false, 0, "xyz", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_node_t *t = keep(c.make());
    ASSERT_EQ(whprepfn(t, &fs_, nullptr), 0);
    for (int rep = 0; rep < 2; ++rep) {  // the buffers of the first row serve the next
      Val v = eval(t, c.row);
      ASSERT_EQ(v.rc, 0);
      EXPECT_EQ(v.num, c.num);
      if (c.num && std::isnan(c.d)) {
        EXPECT_TRUE(ismissing(v.d));
      } else if (c.num) {
        EXPECT_DOUBLE_EQ(v.d, c.d);
      } else {
        EXPECT_EQ(v.text, c.text);
      }
      EXPECT_EQ(v.truth, c.truth);
    }
  }
}

// A character informat that refuses its text gives the blank (missing) value: the row before it, whose value
// the result buffer still holds, never shows through, nor does a buffer nothing was written into.
TEST_F(WhFnCall, RefusedCharacterInformatIsBlank) {
  struct Case {
    const char *fmt;
    int w;
    std::string good, goodval, bad;
  };
  const std::vector<Case> cases = {
      {"$HEX", 4, "4142", "AB  ", "41G2"},
      {"$ZORNAME", 6, "ab.c", "ab.c  ", "1.2.3.4.5"},
      {"$BINARY", 8, "01000001", std::string("A") + std::string(7, '\0'), "0102"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fmt);
    wh_node_t *t = keep(call("INPUT", {t1(), fmt(c.fmt, c.w, 0)}));
    ASSERT_EQ(whprepfn(t, &fs_, nullptr), 0);
    // First row refused: the freshly made buffer is filled with a mark to stand for what it held.
    std::memset(resbuf(t)->data, '#', static_cast<size_t>(resbuf(t)->cap));
    const char *rows[] = {c.bad.c_str(), c.good.c_str(), c.bad.c_str()};
    const std::string want[] = {std::string(c.w, ' '), c.goodval, std::string(c.w, ' ')};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(rows[i]);
      Val v = eval(t, Row(0, 0, rows[i]));
      ASSERT_EQ(v.rc, 0);
      EXPECT_EQ(v.text, want[i]);
      EXPECT_EQ(v.truth, i == 1 ? 1 : 0);
    }
  }
}

TEST_F(WhFnCall, BuiltInFunctionsPerRow) {
  wh_node_t *up = keep(op(WH_CEQ, {call("UPCASE", {t1()}), str("ABC")}));
  ASSERT_EQ(whprepfn(whgetkid(up, 0), &fs_, nullptr), 0);
  int t = -1;
  EXPECT_EQ(wheval(&ctx_, up, Row(0, 0, "abc").b, nullptr, 1, &fs_, &t), 0);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(wheval(&ctx_, up, Row(0, 0, "abd").b, nullptr, 1, &fs_, &t), 0);
  EXPECT_EQ(t, 0);
  // A text longer than the value node's inline buffer is handed out in the result buffer.
  wh_node_t *cp = keep(call("COMPRESS", {t2(), str(" ")}));
  ASSERT_EQ(whprepfn(cp, &fs_, nullptr), 0);
  Val v = eval(cp, Row(0, 0, "", std::string(55, 'q') + " r"));
  ASSERT_EQ(v.rc, 0);
  EXPECT_EQ(v.text, std::string(55, 'q') + "r");
  // Numeric built-in; a missing result is false; without a function state the table serves too.
  wh_node_t *md = keep(call("MOD", {n1(), n2()}));
  ASSERT_EQ(whprepfn(md, nullptr, nullptr), 0);
  v = eval(md, Row(7, 3), nullptr);
  EXPECT_EQ(v.d, 1);
  EXPECT_EQ(v.truth, 1);
  v = eval(md, Row(7, 0));
  EXPECT_TRUE(ismissing(v.d));
  EXPECT_EQ(v.truth, 0);
  // An argument the handler rejects is marked in the node's descriptor.
  wh_node_t *lg = keep(call("LOG", {n1()}));
  ASSERT_EQ(whprepfn(lg, &fs_, nullptr), 0);
  EXPECT_EQ(eval(lg, Row(-1)).rc, 0);
  // An unprepared call is refused as an inconsistent tree.
  wh_node_t *raw = keep(call("MOD", {n1(), n2()}));
  EXPECT_EQ(eval(raw, Row(1, 2)).rc, WH_RC_BADTREE);
}

// Preparation takes an argument's type from its node's value type, which a stored tree supplies: a value that
// turns out to be of the other type is refused at evaluation, never handed to the function as its type.
TEST_F(WhFnCall, ArgumentsOfTheOtherTypeAreRefused) {
  auto retyped = [](wh_node_t *n, int vtype) {
    n->vtype = static_cast<int16_t>(vtype);
    return n;
  };
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    hs_rc_t rc;
  };
  const std::vector<Case> cases = {
      {"a number typed as text", [&] { return call("UPCASE", {retyped(num(1.5), 8)}); }, WH_RC_BADTREE},
      {"a sum typed as text", [&] { return call("LEFT", {retyped(op(WH_AADD, {n1(), num(1)}), 4)}); },
       WH_RC_BADTREE},
      {"an empty leaf typed as text", [&] { return call("DEQUOTE", {node(WH_NULL)}); }, WH_RC_BADTREE},
      {"the repeated last type", [&] { return call("INDEX", {t1(), retyped(num(2), 1)}); }, WH_RC_BADTREE},
      {"a text typed as a number", [&] { return call("MOD", {n1(), retyped(str("abc"), -8)}); }, WH_RC_BADTREE},
      {"a text typed as a number, later", [&] { return call("MAX", {n1(), n2(), retyped(str("x"), -8)}); },
       WH_RC_BADTREE},
      {"every type as prepared", [&] { return call("INDEX", {t1(), str("b")}); }, 0},
      {"numbers as prepared", [&] { return call("MAX", {n1(), n2(), num(-5)}); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_node_t *t = keep(c.make());
    ASSERT_EQ(whprepfn(t, &fs_, nullptr), 0);
    Val v = eval(t, Row(1, 2, "abc"));
    EXPECT_EQ(v.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(v.d, 2.0);
    }
  }
}

TEST_F(WhFnCall, KernelFunctionEdgeCases) {
  // Numeric statuses 120836 to 120846 give the missing value; others leave what the function wrote.
  struct St {
    double status;
    bool missing;
  };
  wh_node_t *st = keep(call("KSTATUS", {n1()}));
  ASSERT_EQ(whprepfn(st, &fs_, nullptr), 0);
  for (St s : {St{0, false}, St{120835, false}, St{120836, true}, St{120840, true}, St{120846, true},
               St{120847, false}}) {
    SCOPED_TRACE(s.status);
    Val v = eval(st, Row(s.status));
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(ismissing(v.d), s.missing);
    EXPECT_EQ(v.truth, s.missing ? 0 : 1);
    if (!s.missing) {
      EXPECT_EQ(v.d, 7);
    }
  }
  // A direct numeric function.
  wh_node_t *sq = keep(call("KSQRT", {n1()}));
  ASSERT_EQ(whprepfn(sq, &fs_, nullptr), 0);
  EXPECT_EQ(eval(sq, Row(16)).d, 4);
  Val neg = eval(sq, Row(-4));
  EXPECT_TRUE(ismissing(neg.d));
  EXPECT_EQ(neg.truth, 0);
  // The node keeps its bound slot; the entry is owned by this thread.
  const uint32_t code = fnof(sq)->u.func.code;
  ASSERT_NE(code & 0xFFFF, 0u);
  EXPECT_EQ(fs_.cache[(code & 0xFFFF) - 1].owner, hsthrid());
  EXPECT_NE(fs_.cache[(code & 0xFFFF) - 1].flags & WH_FC_INUSE, 0u);

  // Text functions go through 16-bit characters and back.
  wh_node_t *up = keep(call("KUPPER", {t1()}));
  ASSERT_EQ(whprepfn(up, &fs_, nullptr), 0);
  EXPECT_EQ(eval(up, Row(0, 0, "mixed Case")).text, "MIXED CASE");
  // SUBSTR: a failed call still gives its text, unless it marked argument 2 (the mark is then cleared).
  wh_node_t *ss = keep(call("SUBSTR", {t1(), n1()}));
  ASSERT_EQ(whprepfn(ss, &fs_, nullptr), 0);
  EXPECT_EQ(eval(ss, Row(3, 0, "abcdef")).text, "cdef    ");
  EXPECT_EQ(eval(ss, Row(30, 0, "abcdef")).text, "?");
  Val bad = eval(ss, Row(0, 0, "abcdef"));
  EXPECT_EQ(bad.text, "");
  EXPECT_EQ(bad.truth, 0);
  wh_kcall_t *blk = static_cast<wh_kcall_t *>(fs_.cache[(fnof(ss)->u.func.code & 0xFFFF) - 1].argstate);
  EXPECT_EQ(blk->slots[1].flag & 1, 0);
  EXPECT_EQ(fnof(ss)->u.func.args->rec->slots[1].flag & 1, 0);
  // A mark the function leaves set reaches the node's descriptor.
  EXPECT_EQ(eval(st, Row(-3)).d, 7);
  EXPECT_EQ(fnof(st)->u.func.args->rec->slots[0].flag & 1, 1);
  EXPECT_EQ(eval(st, Row(3)).d, 7);
  EXPECT_EQ(fnof(st)->u.func.args->rec->slots[0].flag & 1, 0);
  // COLLATE's result is taken as it comes; a failing text function gives the empty text.
  wh_node_t *co = keep(call("COLLATE", {n1()}));
  ASSERT_EQ(whprepfn(co, &fs_, nullptr), 0);
  EXPECT_EQ(eval(co, Row(1)).text, "ABC");
  EXPECT_EQ(eval(co, Row(-1)).text, "");
  wh_node_t *kf = keep(call("KFAIL", {n1()}));
  ASSERT_EQ(whprepfn(kf, &fs_, nullptr), 0);
  EXPECT_EQ(eval(kf, Row(1)).text, "");

  // A kernel code word that names no slot and asks for none fails; so does one whose entries all belong
  // to other threads.
  wh_node_t *ns = keep(call("KSQRT", {n1()}));
  ASSERT_EQ(whprepfn(ns, &fs_, nullptr), 0);
  fnof(ns)->u.func.code = WH_FC_KERNEL;
  EXPECT_EQ(eval(ns, Row(4)).rc, WH_RC_BADTREE);
  for (int32_t i = 0; i < fs_.count; ++i) {
    if (fs_.cache[i].namelen == 5 && fs_.cache[i].name[0] == 'K' && fs_.cache[i].name[1] == 'S') {
      fs_.cache[i].flags |= WH_FC_INUSE;
      fs_.cache[i].owner = &fs_;  // someone else
    }
  }
  fnof(ns)->u.func.code = WH_FC_KERNEL | WH_FC_THREAD;
  EXPECT_EQ(eval(ns, Row(4)).rc, WH_RC_BADTREE);
}

TEST_F(WhFnCall, PrxmatchPatternsAndRepeatGrowth) {
  // A literal pattern marks its entry as constant and compiles once for all rows.
  g_compiles = 0;
  wh_node_t *lit = keep(call("PRXMATCH", {str("cd"), t2()}));
  ASSERT_EQ(whprepfn(lit, &fs_, nullptr), 0);
  for (const char *text : {"abcdef", "cdcd", "xyz", "zzcd"}) eval(lit, Row(0, 0, "", text));
  EXPECT_EQ(eval(lit, Row(0, 0, "", "abcdef")).d, 3);
  EXPECT_EQ(g_compiles, 1);
  EXPECT_EQ(g_lastconst, 1);
  const wh_fncache_t &e = fs_.cache[(fnof(lit)->u.func.code & 0xFFFF) - 1];
  EXPECT_NE(e.flags & WH_FC_COMPILED, 0u);
  // A pattern from a column drops the compiled pattern whenever the text changes, and only then. (In the
  // same function state this thread would take the entry it owns already, the literal's.)
  g_compiles = 0;
  const int frees = g_frees;
  wh_fnstate_t fs2{};
  fs2.instances = 1;
  wh_node_t *var = keep(call("PRXMATCH", {t1(), t2()}));
  ASSERT_EQ(whprepfn(var, &fs2, nullptr), 0);
  struct R {
    const char *pat, *text;
    double pos;
  };
  for (R r : {R{"b", "abc", 2}, R{"b", "bbb", 1}, R{"c", "abc", 3}, R{"c", "cab", 1}, R{"b", "xxb", 3}}) {
    Val v = eval(var, Row(0, 0, r.pat, r.text), &fs2);
    EXPECT_EQ(v.d, r.pos) << r.pat << " in " << r.text;
  }
  EXPECT_EQ(g_compiles, 3);
  EXPECT_EQ(g_frees - frees, 2);
  EXPECT_EQ(g_lastconst, 0);
  whfnstatefree(&fs2);

  // REPEAT with a count from the row: a count of 100 enlarges a smaller result buffer to 101 characters;
  // a huge count stops at the largest record.
  wh_node_t *rp = keep(call("REPEAT", {str("x"), n1()}));
  ASSERT_EQ(whprepfn(rp, &fs_, nullptr), 0);
  EXPECT_EQ(resbuf(rp)->cap, 1);
  Val v = eval(rp, Row(100));
  EXPECT_EQ(resbuf(rp)->cap, 101);
  EXPECT_EQ(v.text, std::string(101, 'x'));
  v = eval(rp, Row(2));
  EXPECT_EQ(v.text, "xxx");
  EXPECT_EQ(resbuf(rp)->cap, 101);
  v = eval(rp, Row(1e12));
  EXPECT_EQ(resbuf(rp)->cap, WH_TEXTMAX);
  EXPECT_EQ(v.text.size(), static_cast<size_t>(WH_TEXTMAX));
  for (double c : {-5.0, static_cast<double>(NAN)}) EXPECT_EQ(eval(rp, Row(c)).rc, 0);
  // Arguments longer than the largest record are cut to it.
  wh_node_t *big = node(WH_LITC);
  big->u.litc.text = static_cast<char *>(hsmalloc(40000));
  std::memset(big->u.litc.text, 'y', 40000);
  big->u.litc.len = 40000;
  big->vtype = 32767;
  wh_node_t *ku = keep(call("KUPPER", {big}));
  ASSERT_EQ(whprepfn(ku, &fs_, nullptr), 0);
  v = eval(ku);
  EXPECT_EQ(v.text, std::string(WH_TEXTMAX, 'Y'));
}

// Eight threads evaluate their own copies of a tree that calls a kernel function: each binds an entry of its
// own and only ever calls through it.
TEST_F(WhFnCall, EightThreadsBindTheirOwnEntries) {
  constexpr int kThreads = 8, kRows = 500;
  fs_.instances = kThreads;
  std::vector<wh_node_t *> trees;
  for (int i = 0; i < kThreads; ++i) {
    wh_node_t *t = keep(op(WH_CGT, {call("KCOUNT", {n1()}), num(0)}));
    ASSERT_EQ(whprepfn(whgetkid(t, 0), &fs_, nullptr), 0);
    trees.push_back(t);
  }
  ASSERT_EQ(fs_.count, kThreads);
  struct Job {
    wh_ctx_t *ctx;
    wh_fnstate_t *fs;
    wh_node_t *tree;
    int good = 0;
    void *id = nullptr;
  };
  std::vector<Job> jobs(kThreads);
  std::vector<hs_thread_t *> thr(kThreads, nullptr);
  for (int i = 0; i < kThreads; ++i) {
    jobs[i].ctx = &ctx_;
    jobs[i].fs = &fs_;
    jobs[i].tree = trees[i];
    ASSERT_EQ(hsthrcreate(nullptr, nullptr,
                          [](void *p) -> void * {
                            auto *j = static_cast<Job *>(p);
                            j->id = hsthrid();
                            for (int r = 0; r < kRows; ++r) {
                              int t = -1;
                              Row row(r % 2);
                              if (wheval(j->ctx, j->tree, row.b, nullptr, 1, j->fs, &t) == 0 &&
                                  t == r % 2) {
                                ++j->good;
                              }
                            }
                            return nullptr;
                          },
                          &jobs[i], 0, &thr[i]),
              0);
  }
  for (int i = 0; i < kThreads; ++i) hsthrjoin(thr[i], &thr[i], nullptr);
  std::vector<int> slots;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(jobs[i].good, kRows);
    const uint32_t slot = fnof(whgetkid(trees[i], 0))->u.func.code & 0xFFFF;
    ASSERT_GE(slot, 1u);
    slots.push_back(static_cast<int>(slot));
    const wh_fncache_t &e = fs_.cache[slot - 1];
    EXPECT_EQ(e.owner, jobs[i].id);
    // The entry's own block counted exactly this thread's calls.
    auto *blk = static_cast<wh_kcall_t *>(e.argstate);
    EXPECT_EQ(static_cast<std::u16string *>(blk->compiled)->size(), static_cast<size_t>(kRows));
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(std::unique(slots.begin(), slots.end()), slots.end());
}

}  // namespace
