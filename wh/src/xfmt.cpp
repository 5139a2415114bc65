// The format layer: the built-in table of formats and informats and the category table, lookup by name,
// the format control block made at start-up, and the dispatch of a format code to its routine.
#include "xfmt.h"

#include <cstdio>
#include <cstring>

#include "hsmem.h"
#include "vvgcb.h"
#include "whfntab.h"
#include "wzchar.h"
#include "wzdtfmt.h"
#include "wzdtinf.h"
#include "wznum.h"
#include "xfload.h"
#include "xkcat.h"
#include "znum.h"

// Routines of different signatures share one pointer type in the tables. apply casts each back
// according to its category, and for table rows the category comes from the name's prefix, so a
// row's prefix has to agree with the signature of its routine.
#define R(f) reinterpret_cast<xf_routine_t>(&f)

// Rows in name order; the row number (from 1) is the n of code 0x40000000 + n.
const xf_fmtdef_t xf_fmttab[XF_NFMT] = {
    {"$        ", R(wzcchar), {1, 32767, 1, 0, 0, 0, 0, 0x0110}},  // 1
    {"$BINARY  ", R(wzcbits), {1, 32767, 8, 0, 0, 0, 0, 0x0000}},  // 2
    {"$CHAR    ", R(wzcchar), {1, 32767, 8, 0, 0, 0, 0, 0x0110}},  // 3
    {"$F       ", R(wzcchar), {1, 32767, 8, 0, 0, 0, 0, 0x0110}},  // 4
    {"$FREE    ", R(wzcchar), {1, 32767, 0, 0, 0, 0, 0, 0x0014}},  // 5
    {"$FREEC   ", R(wzcchar), {1, 32767, 0, 0, 0, 0, 0, 0x0010}},  // 6
    {"$HEX     ", R(wzchex), {1, 32767, 2, 0, 0, 0, 0, 0x0100}},  // 7
    {"$OCTAL   ", R(wzcoctal), {1, 32767, 3, 0, 0, 0, 0, 0x0000}},  // 8
    {"$QUOTE   ", R(wzcquote), {1, 32767, 8, 0, 0, 0, 0, 0x0100}},  // 9
    {"$VARYING ", R(wzcchar), {1, 32767, 8, 0, 0, 0, 0, 0x0110}},  // 10
    {"@$       ", R(wzcleft), {1, 32767, 1, 0, 0, 0, 0, 0x0100}},  // 11
    {"@$BINARY ", R(wzcibits), {1, 32767, 8, 0, 0, 0, 0, 0x0000}},  // 12
    {"@$CB     ", R(wzcicb), {1, 32767, 1, 0, 0, 0, 0, 0x0088}},  // 13
    {"@$CHAR   ", R(wzcchar), {1, 32767, 8, 0, 0, 0, 0, 0x0110}},  // 14
    {"@$F      ", R(wzcleft), {1, 32767, 8, 0, 0, 0, 0, 0x0100}},  // 15
    {"@$FREE   ", R(wzcleft), {1, 32767, 0, 0, 0, 0, 0, 0x0004}},  // 16
    {"@$HEX    ", R(wzcihex), {1, 32767, 2, 0, 0, 0, 0, 0x0100}},  // 17
    {"@$OCTAL  ", R(wzcioctal), {1, 32767, 3, 0, 0, 0, 0, 0x0000}},  // 18
    {"@$PHEX   ", R(wzciphex), {1, 32767, 2, 0, 0, 0, 0, 0x0000}},  // 19
    {"@$QUOTE  ", R(wzciquote), {1, 32767, 8, 0, 0, 0, 0, 0x0100}},  // 20
    {"@$ZORNAME", R(wzciname), {1, 32767, 1, 0, 0, 0, 0, 0x0100}},  // 21
    {"@$VARYING", R(wzcchar), {1, 32767, 8, 0, 0, 0, 0, 0x0110}},  // 22
    {"@BEST    ", R(wzifmn), {1, 32, 12, 1, 0, 31, 0, 0x0000}},  // 23
    {"@BINARY  ", R(wzibinary), {1, 64, 8, 1, 0, 31, 0, 0x0200}},  // 24
    {"@BITS    ", R(wzibitsinf), {0, 64, 0, 1, 0, 64, 0, 0x0288}},  // 25
    {"@COMMA   ", R(wzicomma), {1, 32, 1, 1, 0, 31, 0, 0x0000}},  // 26
    {"@COMMAX  ", R(wzicommax), {1, 32, 1, 1, 0, 31, 0, 0x0000}},  // 27
    {"@D       ", R(wzifmn), {1, 32, 12, 1, 0, 31, 0, 0x0000}},  // 28
    {"@DATE    ", R(wzidate), {7, 32, 7, 1, 0, 31, 0, 0x0000}},  // 29
    {"@DATETIME", R(wzidatetime), {3, 40, 18, 1, 0, 39, 0, 0x0000}},  // 30
    {"@DDMMYY  ", R(wziddmmyy), {6, 32, 6, 1, 0, 31, 0, 0x0000}},  // 31
    {"@DOLLAR  ", R(wzicomma), {1, 32, 1, 1, 0, 31, 0, 0x0000}},  // 32
    {"@DOLLARX ", R(wzicommax), {1, 32, 1, 1, 0, 31, 0, 0x0000}},  // 33
    {"@E       ", R(wzifmn), {1, 32, 12, 1, 0, 31, 0, 0x0000}},  // 34
    {"@F       ", R(wzifmn), {1, 32, 1, 1, 0, 31, 0, 0x0000}},  // 35
    {"@FREE    ", R(wzifmn), {1, 32, 0, 1, 0, 0, 0, 0x0004}},  // 36
    {"@HEX     ", R(vzhxtoc), {1, 16, 8, 1, 0, 0, 0, 0x0200}},  // 37
    {"@IB      ", R(wziib), {1, 8, 4, 1, 0, 10, 0, 0x0208}},  // 38
    {"@JULIAN  ", R(wzijulian), {5, 32, 5, 1, 0, 31, 0, 0x0000}},  // 39
    {"@MMDDYY  ", R(wzimmddyy), {6, 32, 6, 1, 0, 31, 0, 0x0000}},  // 40
    {"@MONYY   ", R(wzimonyy), {5, 32, 5, 1, 0, 31, 0, 0x0000}},  // 41
    {"@MSEC    ", R(wzimsec), {8, 8, 8, 1, 0, 0, 0, 0x0000}},  // 42
    {"@OCTAL   ", R(wzioctal), {1, 24, 3, 1, 0, 31, 0, 0x0200}},  // 43
    {"@PD      ", R(wzipd), {1, 16, 1, 1, 0, 31, 0, 0x0208}},  // 44
    {"@PDTIME  ", R(wzipdtime), {4, 4, 4, 1, 0, 0, 0, 0x0208}},  // 45
    {"@PERCENT ", R(wzipercent), {3, 32, 6, 1, 0, 2, 0, 0x0000}},  // 46
    {"@PIB     ", R(wzipib), {1, 8, 1, 1, 0, 10, 0, 0x0208}},  // 47
    {"@PK      ", R(wzipk), {1, 16, 1, 1, 0, 10, 0, 0x0208}},  // 48
    {"@PUNCH   ", R(wzipunch), {0, 0, 0, 1, 1, 12, 0, 0x0288}},  // 49
    {"@RMFSTAMP", R(wzirmfstamp), {8, 8, 8, 1, 0, 0, 0, 0x0208}},  // 50
    {"@ROW     ", R(wzirowinf), {0, 12, 0, 1, 0, 25, 0, 0x0288}},  // 51
    {"@SHRSTAMP", R(wzishrstamp), {8, 8, 8, 1, 0, 0, 0, 0x0208}},  // 52
    {"@SMFSTAMP", R(wzismfstamp), {8, 8, 8, 1, 0, 0, 0, 0x0208}},  // 53
    {"@TIME    ", R(wzitime), {5, 32, 8, 1, 0, 31, 0, 0x0000}},  // 54
    {"@TODSTAMP", R(wzitodstamp), {1, 8, 8, 1, 0, 0, 0, 0x0208}},  // 55
    {"@TU      ", R(wzitu), {4, 4, 4, 1, 0, 0, 0, 0x0208}},  // 56
    {"@YYMMDD  ", R(wziyymmdd), {6, 32, 6, 1, 0, 31, 0, 0x0000}},  // 57
    {"@YYQ     ", R(wziyyq), {4, 32, 4, 1, 0, 31, 0, 0x0000}},  // 58
    {"BEST     ", R(wzfmtbest), {1, 32, 12, 1, 0, 31, 0, 0x0020}},  // 59
    {"BINARY   ", R(wzbinfmt), {1, 64, 8, 1, 0, 31, 0, 0x0200}},  // 60
    {"COMMA    ", R(wzcomma), {2, 32, 6, 1, 0, 31, 0, 0x0000}},  // 61
    {"COMMAX   ", R(wzcommax), {2, 32, 6, 1, 0, 31, 0, 0x0000}},  // 62
    {"D        ", R(wzfmtd), {1, 32, 12, 1, 0, 16, 3, 0x0000}},  // 63
    {"DATE     ", R(wzdatefmt), {5, 9, 7, 1, 0, 8, 0, 0x0000}},  // 64
    {"DATETIME ", R(wzdatetimefmt), {7, 40, 16, 1, 0, 39, 0, 0x0000}},  // 65
    {"DAY      ", R(wzdayfmt), {2, 32, 2, 1, 0, 31, 0, 0x0000}},  // 66
    {"DDMMYY   ", R(wzddmmyy), {2, 10, 8, 1, 0, 9, 0, 0x0000}},  // 67
    {"DOLLAR   ", R(wzdollar), {2, 32, 6, 1, 0, 31, 0, 0x0000}},  // 68
    {"DOLLARX  ", R(wzdollarx), {2, 32, 6, 1, 0, 31, 0, 0x0000}},  // 69
    {"DOWNAME  ", R(wzdowname), {1, 32, 9, 1, 0, 31, 0, 0x0000}},  // 70
    {"E        ", R(wzfmte), {7, 32, 12, 1, 0, 31, 0, 0x0040}},  // 71
    {"F        ", R(wzfmtf), {1, 32, 1, 1, 0, 32, 0, 0x0000}},  // 72
    {"FRACT    ", R(wzfract), {4, 32, 10, 1, 0, 0, 0, 0x0000}},  // 73
    {"FREE     ", R(wzfmtf), {1, 32, 12, 1, 0, 0, 99, 0x0004}},  // 74
    {"HEX      ", R(wzhexnfmt), {1, 16, 8, 1, 0, 0, 0, 0x0200}},  // 75
    {"HHMM     ", R(wzhhmm), {2, 20, 5, 1, 0, 19, 0, 0x0000}},  // 76
    {"HOUR     ", R(wzhourfmt), {2, 20, 2, 1, 0, 19, 0, 0x0000}},  // 77
    {"IB       ", R(wzibfmt), {1, 8, 4, 1, 0, 10, 0, 0x0208}},  // 78
    {"MMDDYY   ", R(wzmmddyy), {2, 10, 8, 1, 0, 9, 0, 0x0000}},  // 79
    {"MMSS     ", R(wzmmss), {2, 20, 5, 1, 0, 19, 0, 0x0000}},  // 80
    {"MMYY     ", R(wzmmyy), {5, 32, 7, 1, 0, 31, 0, 0x0000}},  // 81
    {"MONNAME  ", R(wzmonname), {1, 32, 9, 1, 0, 31, 0, 0x0000}},  // 82
    {"MONTH    ", R(wzmonthfmt), {1, 32, 2, 1, 0, 31, 0, 0x0000}},  // 83
    {"MONYY    ", R(wzmonyy), {5, 7, 5, 1, 0, 6, 0, 0x0000}},  // 84
    {"NEGPAREN ", R(wznegparen), {2, 32, 6, 1, 0, 2, 0, 0x0000}},  // 85
    {"NUMX     ", R(wznumx), {1, 32, 12, 1, 0, 31, 0, 0x0000}},  // 86
    {"OCTAL    ", R(wzoctfmt), {1, 24, 3, 1, 0, 31, 0, 0x0200}},  // 87
    {"PD       ", R(wzpdfmt), {1, 16, 1, 1, 0, 31, 0, 0x0208}},  // 88
    {"PERCENT  ", R(wzpercent), {4, 32, 6, 1, 0, 2, 0, 0x0000}},  // 89
    {"PIB      ", R(wzpibfmt), {1, 8, 1, 1, 0, 10, 0, 0x0208}},  // 90
    {"QTR      ", R(wzqtrfmt), {1, 32, 1, 1, 0, 31, 0, 0x0000}},  // 91
    {"RB       ", R(wzrbfmt), {2, 8, 4, 1, 0, 10, 0, 0x0208}},  // 92
    {"SSN      ", R(wzssn), {1, 11, 11, 1, 0, 0, 0, 0x0000}},  // 93
    {"TIME     ", R(wztimefmt), {2, 20, 8, 1, 0, 19, 0, 0x0000}},  // 94
    {"TOD      ", R(wztodfmt), {2, 20, 8, 1, 0, 19, 0, 0x0000}},  // 95
    {"WEEKDATE ", R(wzweekdate), {3, 37, 29, 1, 0, 36, 0, 0x0000}},  // 96
    {"WEEKDATX ", R(wzweekdatx), {3, 37, 29, 1, 0, 36, 0, 0x0000}},  // 97
    {"WEEKDAY  ", R(wzweekday), {1, 32, 1, 1, 0, 31, 0, 0x0000}},  // 98
    {"WORDDATE ", R(wzworddate), {3, 32, 18, 1, 0, 31, 0, 0x0000}},  // 99
    {"WORDDATX ", R(wzworddatx), {3, 32, 18, 1, 0, 31, 0, 0x0000}},  // 100
    {"WORDF    ", R(wzwordf), {5, 32767, 10, 0, 0, 0, 0, 0x0000}},  // 101
    {"WORDS    ", R(wzwords), {5, 32767, 10, 0, 0, 0, 0, 0x0000}},  // 102
    {"YEAR     ", R(wzyearfmt), {2, 32, 4, 1, 0, 31, 0, 0x0000}},  // 103
    {"YYMM     ", R(wzyymm), {5, 32, 7, 1, 0, 31, 0, 0x0000}},  // 104
    {"YYMMDD   ", R(wzyymmdd), {2, 10, 8, 1, 0, 9, 0, 0x0000}},  // 105
    {"YYMON    ", R(wzyymon), {5, 32, 7, 1, 0, 31, 0, 0x0000}},  // 106
    {"YYQ      ", R(wzyyqfmt), {4, 6, 4, 1, 0, 5, 0, 0x0000}},  // 107
    {"Z        ", R(wzfmtz), {1, 32, 1, 1, 0, 32, 0, 0x0000}},  // 108
    {"ZD       ", R(wzzdfmt), {1, 32, 1, 1, 0, 31, 0, 0x0208}},  // 109
};

// The direct categories 1 to 5 and 99 (BEST); only the maximum width and the flags are read.
const xf_fmtent_t xf_cattab[6] = {
    {"F                                ", 0, 0, {1, 32, 1, 1, 0, 32, 0, 0}},
    {"$F                               ", 0, 0, {1, 200, 8, 0, 0, 0, 0, 0}},
    {"                                 ", 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"F                                ", 0, 0, {1, 32, 1, 1, 0, 31, 0, 0}},
    {"$F                               ", 0, 0, {1, 200, 8, 0, 0, 0, 0, 0}},
    {"BEST                             ", 0, 0, {1, 32, 12, 1, 0, 31, 0, 0}},
};

namespace {

// The routine of each direct category.
const xf_routine_t kDirect[6] = {R(wzfmtf), R(wzcchar), nullptr, R(wzifmn), R(wzcchar), R(wzfmtbest)};

// Plain ASCII ranges, independent of the locale: bytes from 128 up are neither letters nor digits.
bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Step 1 of the lookup: the 9-byte key against the rows' names; the row number or 0.
int find_row(const char *name, int32_t len, bool informat) {
  // The key is blank-padded because the table names are. The informat DATE becomes "@DATE    " and
  // matches row 29, while the format DATE matches row 64. The comparison is case-sensitive, and an
  // empty name matches no row.
  char key[10];
  std::memset(key, ' ', sizeof key);
  int k = 0;
  if (informat) key[k++] = '@';
  for (int32_t i = 0; i < len && k < 10; i++) key[k++] = name[i];
  for (int r = 0; r < XF_NFMT; r++)
    if (std::memcmp(key, xf_fmttab[r].name, 9) == 0) return r + 1;
  return 0;
}

// Rows count from 1, so that 0 can mean not found. Either output may be null, and the attributes
// are handed out as a copy of the table's.
void put_found(int row, void *attr, XF_FMTCODE *code) {
  if (attr != nullptr) std::memcpy(attr, &xf_fmttab[row - 1].attr, sizeof(xf_fmtattr_t));
  if (code != nullptr) *code = XF_CODE_ROW + row;
}

// How a code is to be applied: its routine, category and the width limit and flags of numeric formats.
struct Target {
  // For a user format only cat and user are meaningful: routine is null, and maxw and flags are
  // never set.
  xf_routine_t routine;
  int cat;
  int32_t maxw;
  uint16_t flags;
  xf_ufmt_t *user = nullptr;  // a user format's loaded record
};

// 0 with the target of a code; 1 after the message of an unrecognised code or category.
int resolve(XF_FMTCODE code64, Target *t) {
  // Only the low 32 bits choose the kind of code, and bit 31 marks a cached user format. xfuserget
  // still receives the full value.
  const uint32_t code = static_cast<uint32_t>(code64);
  if ((code >= 1 && code <= 5) || code == 99) {
    // Codes 1 to 5 take entries 0 to 4, and 99 takes the sixth entry and so becomes category 6.
    // kDirect and xf_cattab are read with the same index and have to stay in step.
    int idx = code == 99 ? 5 : static_cast<int>(code) - 1;
    t->cat = idx + 1;
    t->routine = kDirect[idx];
    t->maxw = xf_cattab[idx].attr.maxw;
    t->flags = xf_cattab[idx].attr.flags;
  } else if ((code & 0x80000000u) == 0 && ((code >> 20) & 0x7FF) == 0x400 && (code & 0xFFFF) >= 1 &&
             (code & 0xFFFF) <= XF_NFMT) {
    // Example: 0x4000003B has 0x3B = 59 in its low 16 bits and selects index 58, the row of BEST.
    // Bits 20 to 30 have to be exactly 0x400; bits 16 to 19 are not looked at.
    const xf_fmtdef_t &row = xf_fmttab[(code & 0xFFFF) - 1];
    t->routine = row.routine;
    t->cat = xfcatof(row.name);
    t->maxw = row.attr.maxw;
    t->flags = row.attr.flags;
  } else if ((code & 0x80000000u) != 0) {
    // A cached user format: its record and category from the slot.
    xf_ufmt_t *rec = nullptr;
    int cat = 0;
    // The lookup fails when the slot behind the code is not loaded, and such a code is then
    // reported like an unknown one.
    if (xfuserget(code64, &cat, nullptr, &rec) != 0) {
      std::printf("xffmt(): Unrecognized format code %d", static_cast<int32_t>(code));
      std::fflush(stdout);
      return 1;
    }
    t->routine = nullptr;
    t->cat = XF_CAT_USER;
    t->user = rec;
    return 0;
  } else {
    // Every other code, including a row number outside the table, is unrecognised.
    std::printf("xffmt(): Unrecognized format code %d", static_cast<int32_t>(code));
    std::fflush(stdout);
    return 1;
  }
  // Only a direct code can arrive here with the user category, since xfcatof never returns it and
  // the cached formats have returned above. Such a code brings no loaded record, so there is
  // nothing to apply.
  if (t->cat == XF_CAT_USER) {
    std::printf("xffmt(): Unrecognized fmtcat %i", t->cat);
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

// The stored number of 1 to 8 bytes (a double's high-order bytes) widened to a double.
double widen(const void *input, int32_t len) {
  double v = 0;
  // A null or empty input counts as the number 0, not as a missing value.
  if (input == nullptr || len <= 0) return v;
  unsigned char b[8] = {};
  int32_t n = len > 8 ? 8 : len;
  // On a little-endian machine the high-order bytes of a double come last, so a shortened number
  // goes to the end of the buffer and the low-order bytes stay zero. The three bytes 00 F0 3F land
  // in b[5] to b[7] and give 1.0. Of an input longer than 8 bytes only the first 8 are used.
  std::memcpy(b + 8 - n, input, static_cast<size_t>(n));
  std::memcpy(&v, b, 8);
  return v;
}

// Calls the target's routine for one value into `output` of `width` bytes (numeric informats: 8 bytes).
int apply(void *context, const Target &t, const void *input, int32_t input_len, int32_t width, int32_t decimals,
          char *output) {
  // This test has to come first, because the branches below read the routine and the width limit,
  // which a user format's target does not have.
  if (t.user != nullptr) return xfuserfmt(context, input, input_len, width, decimals, output, t.user, t.cat);
  switch (t.cat) {
    case XF_CAT_NUMFMT:
    case XF_CAT_BEST: {
      double v = widen(input, input_len);
      if (t.routine == nullptr) {
        // Without a routine the field is filled with asterisks, and the result is 1.
        if (width > 0) std::memset(output, '*', static_cast<size_t>(width));
        return 1;
      }
      char *o = output;
      // The routine is never asked for more than its maximum width; the surplus is blanked here.
      // Row BEST at width 40 has flags 0x0020 and a maximum of 32, so 8 blanks come first and the
      // number fills the last 32 bytes. Row F has flags 0, so its 32 bytes come first and the 8
      // blanks follow. Direct code 99 takes its flags from xf_cattab, where they are 0, and so
      // puts the blanks last as well.
      if (width > t.maxw) {
        int32_t excess = width - t.maxw;
        if (t.flags != 0) {
          std::memset(output, ' ', static_cast<size_t>(excess));
          o = output + excess;
        } else {
          std::memset(output + t.maxw, ' ', static_cast<size_t>(excess));
        }
        width = t.maxw;
      }
      return reinterpret_cast<xf_numfmt_t>(t.routine)(&v, width, decimals, o);
    }
    case XF_CAT_CHAR:
    case XF_CAT_CHARINF:
      if (t.routine == nullptr) {
        if (width > 0) std::memset(output, '*', static_cast<size_t>(width));
        return 1;
      }
      // Character routines get the width as given, with no limit from the table applied here.
      return reinterpret_cast<xf_chrfmt_t>(t.routine)(static_cast<const char *>(input), input_len, width, decimals,
                                                      output);
    case XF_CAT_NUMINF: {
      double v;
      // The number starts from the 8 bytes already at output, so they have to be readable, and a
      // routine that leaves its result alone preserves them. Going through a local copy also means
      // output needs no alignment for a double.
      std::memcpy(&v, output, 8);
      int r = 1;
      if (t.routine == nullptr)
        v = wzmissval('.');
      else
        r = reinterpret_cast<xf_numinf_t>(t.routine)(static_cast<const char *>(input), input_len, decimals, &v);
      std::memcpy(output, &v, 8);
      return r;
    }
    default:
      std::printf("xffmt(): Unrecognized fmtcat %i", t.cat);
      std::fflush(stdout);
      return 0;
  }
}

}  // namespace

// "$" and "@$" give the same category, so character informats from the table are called exactly
// like character formats. The test for "@$" has to precede the one for "@" alone, or they would be
// taken for numeric informats.
int xfcatof(const char *name) {
  if (name[0] == '$' || (name[0] == '@' && name[1] == '$')) return XF_CAT_CHAR;
  if (name[0] == '@') return XF_CAT_NUMINF;
  return XF_CAT_NUMFMT;
}

// Searches the built-in table only and takes no lock. An empty name gives 1 here, whereas xffind
// turns it into F.
int xffindrow(const char *name, int32_t len, int kind, void *attr, XF_FMTCODE *code) {
  if ((kind != 'F' && kind != 'I') || name == nullptr || len < 0 || len > 9) return 1;
  int row = find_row(name, len, kind == 'I');
  if (row == 0) return 1;
  put_found(row, attr, code);
  return 0;
}

// The kind decides what attr points to: a wh_fninfo_t for 'U' and 'B', an xf_fmtattr_t for 'F' and
// 'I'. For formats the built-in table is searched first and without the lock, so a built-in name
// hides a user format of the same name.
int xffind(const char *name, int32_t len, int kind, void *attr, XF_FMTCODE *code) {
  if (kind == 'U' || kind == 'B') {
    // Function codes are 32-bit; a wider given code names no function.
    int32_t c = code != nullptr ? static_cast<int32_t>(*code) : 0;
    if (code != nullptr && *code != c) c = 0;
    int rc = whfnfind(name, len, static_cast<wh_fninfo_t *>(attr), code != nullptr ? &c : nullptr);
    if (rc == 0 && code != nullptr) *code = c;
    return rc;
  }
  if (kind != 'F' && kind != 'I') return 1;
  const bool informat = kind == 'I';
  // A null name or a negative length is treated as an empty name, which ends up as F below.
  if (name == nullptr || len < 0) len = 0;
  if (len <= 9) {
    int row = find_row(name, len, informat);
    if (row > 0) {
      put_found(row, attr, code);
      return 0;
    }
  }
  // Without a format control block there is no cache to search, but built-in and blank names are
  // still resolved.
  auto *g = static_cast<xf_gcb_t *>(vvgcb()->slots[9]);
  if (g != nullptr) hslock(&g->lock);
  // Cleared before the search, so that a name found nowhere does not leave the caller's old code
  // in place.
  if (code != nullptr) *code = 0;
  char padded[32];
  std::memset(padded, ' ', sizeof padded);
  if (len > 0) std::memcpy(padded, name, static_cast<size_t>(len < 32 ? len : 32));
  int rc = 1;
  // A name that is blank in its first 32 characters means the default: row 72 (F) for a format,
  // row 35 (@F) for an informat.
  if (zskipch(padded, 32, ' ') < 0) {
    int row = find_row("F", 1, informat);
    if (row > 0) {
      put_found(row, attr, code);
      rc = 0;
    }
  }
  // Any other name is a user format of the format library: found in the cache or loaded into it.
  if (rc != 0 && g != nullptr && zskipch(padded, 32, ' ') >= 0 && len > 0)
    rc = xfusrfind(g, name, len, kind, static_cast<xf_fmtattr_t *>(attr), code);
  // xfusrfind expects the lock to be held, even while it loads a format, so every path after the
  // locking has to run through this line.
  if (g != nullptr) hsunlock(&g->lock);
  return rc;
}

// An unrecognised code also gives 0, after the message and with output untouched. The result of a
// recognised code is the routine's own.
int xffmt(void *context, const void *input, int32_t input_len, int32_t width, int32_t decimals, char *output, int32_t,
          XF_FMTCODE code) {
  Target t;
  if (resolve(code, &t) != 0) return 0;
  return apply(context, t, input, input_len, width, decimals, output);
}

int xffmtcode(void *context, const void *input, int32_t input_len, int32_t decimals, XF_FMTCODE code, char *output) {
  // Code 0 stands for direct code 4, whose routine is wzifmn, the one behind the informat F.
  if (static_cast<uint32_t>(code) == 0) code = 4;
  Target t;
  if (resolve(code, &t) != 0) return 0;
  // The width is fixed at 8, the size of the double that output has to hold.
  int r = apply(context, t, input, input_len, 8, decimals, output);
  // Any nonzero result replaces what the routine stored with the missing value, so the caller does
  // not see a half-converted number. An unrecognised code has already returned 0 above without
  // writing anything.
  if (r != 0) {
    double m = wzmissval('.');
    std::memcpy(output, &m, 8);
  }
  return r;
}

// Returns the finished block, or null with everything allocated so far given back. It does not
// enter the block in slots[9], where xffind looks for it.
xf_gcb_t *xfinit(void) {
  auto *g = static_cast<xf_gcb_t *>(xmalloc(XM_POOL_PROCESS, sizeof(xf_gcb_t), XM_ZERO));
  if (g == nullptr || g == XM_EMPTY_BLOCK) return nullptr;
  std::memset(g, 0, sizeof *g);
  // These pointers lead into the block itself, so it cannot be copied or moved without setting
  // them again.
  g->tables[0] = g->letters;
  g->tables[1] = g->nonletters;
  g->tables[2] = g->digits;
  g->tables[3] = g->nondigits;
  g->tables[4] = g->alnum;
  for (int c = 0; c < 256; c++) {
    // The positive tables hold the character itself and the negated ones a 1, with 0 for no in
    // both. For '7' (55), digits and alnum hold 55, letters 0, nonletters 1 and nondigits 0.
    g->letters[c] = is_letter(c) ? static_cast<unsigned char>(c) : 0;
    g->nonletters[c] = is_letter(c) ? 0 : 1;
    g->digits[c] = is_digit(c) ? static_cast<unsigned char>(c) : 0;
    g->nondigits[c] = is_digit(c) ? 0 : 1;
    g->alnum[c] = (is_letter(c) || is_digit(c)) ? static_cast<unsigned char>(c) : 0;
  }
  // The calendar words: each message behind a separator while the texts total at most 499 characters,
  // then every blank a separator; each word's pointer is the separator before it, turned into its length.
  constexpr char SEP = ' ';
  int32_t n = 0, total = 0;
  for (int32_t msg = 32; msg <= 34; msg++) {
    const char *text = nullptr;
    int32_t len = 0;
    // A message that cannot be fetched is left out, and the remaining ones are still tried.
    if (xkgmsg(8, msg, &text, &len) != 0 || text == nullptr) continue;
    // total counts the texts without their separators. With up to three separators in front of
    // texts and one at the end, at most 499 + 3 + 1 = 503 bytes of calwords are written.
    if (total + len > 499) continue;
    g->calwords[n++] = SEP;
    std::memcpy(g->calwords + n, text, static_cast<size_t>(len));
    n += len;
    total += len;
  }
  // The closing separator ends the last word. It stays 0, because no word follows it.
  g->calwords[n++] = SEP;
  zrepch(g->calwords, n, 0, ' ');
  int word = 0;
  for (int32_t i = 0; i + 1 < n && word < 31; i++) {
    // Only a separator directly followed by a character starts a word, so a run of blanks yields
    // no empty words. The text " JAN FEB " becomes 3, JAN, 3, FEB, 0, with the two pointers at
    // offsets 0 and 4.
    if (g->calwords[i] != 0 || g->calwords[i + 1] == 0) continue;
    int32_t j = i + 1;
    while (j < n && g->calwords[j] != 0) j++;
    int32_t wl = j - i - 1;
    // The length overwrites the separator in a single char, hence the cap at 127, the largest
    // value a signed one can hold.
    g->calwords[i] = static_cast<char>(wl > 127 ? 127 : wl);
    g->calptr[word++] = g->calwords + i;
    // With the loop's increment, the scan continues on the separator after this word, which is
    // also the one in front of the next.
    i = j - 1;
  }
  g->cache.first = 0;
  g->cache.count = 5;
  g->cache.holdslot = 10;
  // Only the first chunk of slots is made at start-up.
  g->cache.chunks[0] = static_cast<xf_slot_t *>(xmalloc(XM_POOL_PROCESS, XF_CHUNK * sizeof(xf_slot_t), XM_ZERO));
  if (g->cache.chunks[0] == nullptr) {
    xmfree(XM_POOL_PROCESS, g, sizeof *g);
    return nullptr;
  }
  std::memset(g->cache.chunks[0], 0, XF_CHUNK * sizeof(xf_slot_t));
  // The mutex is made last, so no failure path has to destroy it; the paths above only return
  // memory.
  if (hsmutexinit(&g->lock, nullptr, "xfcache") != 0) {
    xmfree(XM_POOL_PROCESS, g->cache.chunks[0], XF_CHUNK * sizeof(xf_slot_t));
    xmfree(XM_POOL_PROCESS, g, sizeof *g);
    return nullptr;
  }
  return g;
}
