// The WHERE function table and its calling convention: the table's invariants, the lookup by name and by code
// through xffind, the checks and result sizes of a prepared call, and the call by code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "whcall.h"

using namespace whtest;

namespace {

// The argument code packed from a type string, independently of the table.
int64_t pack(const char *types) {
  int64_t code = 0;
  int shift = 0;
  for (const char *p = types; *p != '\0' && *p != ' '; p++, shift += 3) {
    int64_t v = *p == 'n' ? 0 : *p == 'r' ? 1 : *p == 'c' ? 2 : *p == 'b' ? 3 : *p == 'R' ? 5 : 7;
    code |= v << shift;
  }
  return code;
}

TEST(WhFnTab, RowsAreOrderedAndConsistent) {
  for (int i = 0; i < WH_NFUNC; i++) {
    const wh_fndef_t &r = wh_fntab[i];
    SCOPED_TRACE(std::string(r.name, 8));
    if (i > 0) {
      EXPECT_LT(std::memcmp(wh_fntab[i - 1].name, r.name, 8), 0);
    }
    EXPECT_NE(r.name[0], ' ');
    for (int k = 8; k < 16; k++) EXPECT_EQ(r.name[k], '\0');
    EXPECT_EQ(r.argtypes[8], '\0');
    EXPECT_EQ(r.restype[8], '\0');
    EXPECT_EQ(r.argcode, pack(r.argtypes));
    EXPECT_EQ((r.flags & WHF_CHAR) != 0, r.restype[0] == 'c' || std::memcmp(r.name, "LAG     ", 8) == 0);
    EXPECT_EQ((r.flags & WHF_CALL) != 0, r.restype[0] == ' ');
    if (r.flags & WHF_BYVALUE) {
      EXPECT_EQ(r.minimum, 1);
      EXPECT_EQ(r.maximum, 1);
      EXPECT_STREQ(r.argtypes, "r       ");
    }
  }
  const wh_fndef_t &end = wh_fntab[WH_NFUNC];
  EXPECT_EQ(std::memcmp(end.name, "        ", 8), 0);
  EXPECT_EQ(end.handler.byrec, nullptr);
  EXPECT_EQ(end.minimum, 0);
  EXPECT_EQ(end.maximum, 0);
  EXPECT_EQ(end.flags, 0);
  EXPECT_EQ(end.argcode, 0);
  int byvalue = 0;
  for (int i = 0; i < WH_NFUNC; i++) byvalue += (wh_fntab[i].flags & WHF_BYVALUE) ? 1 : 0;
  EXPECT_EQ(byvalue, 29);
}

TEST(WhFnTab, RowsWithoutHandlersAndRefusedRows) {
  const char *nohandler[] = {"DIF", "DIM", "HBOUND", "LABEL$", "LAG", "LBOUND", "VNAME$"};
  for (const char *n : nohandler) {
    int32_t code = code_of(n);
    EXPECT_EQ(wh_fntab[(code & 0xFFFFF) - 1].handler.byrec, nullptr) << n;
    wh_callrec_t rec{};
    double r = 0;
    EXPECT_EQ(whfncall(code, &rec, &r), -1) << n;
  }
  // The dialog-manager interfaces do nothing and say so.
  for (const char *n : {"ISPEXEC", "ISPLINK"}) {
    EXPECT_EQ(call(n, {"x"}).status, 256) << n;
  }
  // ADDR hands out no address: the missing value with 256.
  R addr = call("ADDR", {42.0});
  EXPECT_EQ(addr.status, 256);
  EXPECT_EQ(bits(addr.num), bits(M));
}

TEST(WhFnTab, LookupByNameAndCode) {
  struct Case {
    const char *name;
    int32_t len;
    int result;
    int32_t code;
  } cases[] = {
      {"ABS", 3, 0, 0x20000001},       {"ZIPSTATE", 8, 0, 0x20000000 | 160},
      {"abs", 3, 1, 0},                {"ABSX", 4, 1, 0},
      {"RANUNI$", 7, 0, 0x20000000 | 119}, {"SUBSTRN", 7, 0, 0x20000000 | 140},
      {"ABS     ", 8, 0, 0x20000001},  // trailing blanks are the padding itself
      {"        ", 8, 1, 0},             // the end row is never found
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int64_t code = 0;
    wh_fninfo_t info{};
    EXPECT_EQ(xffind(c.name, c.len, 'U', &info, &code), c.result);
    if (c.result == 0) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(info.index, (c.code & 0xFFFFF) - 1);
    }
    int64_t bcode = 0;
    EXPECT_EQ(xffind(c.name, c.len, 'B', nullptr, &bcode), c.result);
  }
  // By code: a null name or a name of 9 or more characters describes the given code.
  struct ByCode {
    int64_t code;
    int result;
  } codes[] = {{0x20000001, 0}, {0x20000000 | 160, 0}, {0x20000000 | 161, 1}, {0x20000000, 1},
               {0x40000001, 1}, {0, 1}, {0x20100001, 1}, {0x120000001, 1}};
  for (const ByCode &c : codes) {
    SCOPED_TRACE(c.code);
    wh_fninfo_t info{};
    int64_t code = c.code;
    EXPECT_EQ(xffind(nullptr, 0, 'U', &info, &code), c.result);
    EXPECT_EQ(xffind("ABCDEFGHI", 9, 'U', &info, &code), c.result);
  }
  wh_fninfo_t info{};
  int64_t code = code_of("MAX");
  ASSERT_EQ(xffind(nullptr, 0, 'U', &info, &code), 0);
  EXPECT_EQ(info.minimum, 2);
  EXPECT_EQ(info.maximum, 0);
  EXPECT_EQ(info.argcode, pack("rrr"));
}

TEST(WhFnTab, CallByCodeRefusesOtherCodes) {
  wh_callrec_t rec{};
  double r = 0;
  for (int32_t code : {0, 0x40000001, 0x20000000, 0x20000000 | 161, 0x20000000 | 0xFFFFF, -1}) {
    EXPECT_EQ(whfncall(code, &rec, &r), -1) << code;
  }
}

// The kinds of a call's arguments: n numeric, c character.
std::vector<uint8_t> kinds(const char *s) {
  std::vector<uint8_t> k;
  for (const char *p = s; *p; p++) k.push_back(*p == 'n' ? WH_ARGNUM : WH_ARGCHAR);
  return k;
}

TEST(WhFnTab, PrepareChecksAndResultSizes) {
  struct Case {
    const char *name;
    const char *args;
    int32_t firstlen;
    hs_rc_t rc;
    int32_t cap;
  } cases[] = {
      {"SUBSTR", "c", 10, WH_RC_FEWARGS, 0},
      {"SUBSTR", "cnnn", 10, WH_RC_MANYARGS, 0},
      {"SUBSTR", "cnn", 10, 0, 10},
      {"SUBSTR", "nn", 10, WH_RC_WANTCHAR, 0},
      {"SUM", "c", 0, WH_RC_WANTNUM, 0},
      {"SUM", "nnc", 0, WH_RC_WANTNUM, 0},
      {"INDEX", "cn", 5, WH_RC_WANTCHAR, 0},
      {"INDEX", "cc", 5, 0, 0},
      {"MAX", "nnnnnnn", 0, 0, 0},  // the last listed type repeats
      {"MAX", "n", 0, WH_RC_FEWARGS, 0},
      {"MAX", "nnnnnnc", 0, WH_RC_WANTNUM, 0},
      {"LOWCASE", "c", 12, 0, 12},
      {"UPCASE", "c", 3, 0, 3},
      {"REPEAT", "cn", 5, 0, 200},
      {"QUOTE", "c", 5, 0, 200},
      {"BYTE", "n", 0, 0, 1},
      {"ZIPSTATE", "c", 5, 0, 200},
      {"TODAY", "", 0, 0, 0},
      {"ISPLINK", "cc", 0, WH_RC_WANTNUM, 0},  // b matches no operand
      {"ADDR", "n", 0, WH_RC_WANTNUM, 0},
      {"ADDR", "c", 0, WH_RC_WANTNUM, 0},
      {"LAG", "nn", 0, WH_RC_NOWHERE, 0},
      {"DIF", "nn", 0, WH_RC_NOWHERE, 0},
      {"DIM", "nn", 0, WH_RC_NOWHERE, 0},
      {"HBOUND", "nn", 0, WH_RC_NOWHERE, 0},
      {"LBOUND", "nn", 0, WH_RC_NOWHERE, 0},
      {"INTNX", "cnnc", 5, 0, 0},
      {"INTNX", "cnnn", 5, WH_RC_WANTCHAR, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "(" + c.args + ")");
    wh_fninfo_t info{};
    int64_t code = 0;
    ASSERT_EQ(xffind(c.name, static_cast<int32_t>(std::strlen(c.name)), 'U', &info, &code), 0);
    std::vector<uint8_t> k = kinds(c.args);
    int32_t cap = -1;
    EXPECT_EQ(whfnprep(&info, static_cast<int32_t>(k.size()), k.data(), c.firstlen, &cap), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(cap, c.cap);
    }
  }
}

TEST(WhFnTab, ByValueRowsGetTheirArgumentWithoutTheRecord) {
  // A by-value call reads only the first slot's double: the rest of the record may be anything.
  double x = -2.5, r = 0;
  wh_argslot_t slot{WH_ARGNUM, 0, &x};
  wh_callrec_t rec{};
  rec.count = 1;
  rec.slots = &slot;
  EXPECT_EQ(whfncall(code_of("ABS"), &rec, &r), 0);
  EXPECT_EQ(r, 2.5);
}

}  // namespace
