// Value entries of the expression interpreter's stack and the comparisons that the interpreter and
// generated code share: numbers with missing values lowest (mode 0) or unknown (mode 1), texts blank
// padded; and the trace of one entry.
#pragma once

#include <cstdint>

// Kinds of a value entry.
constexpr int32_t SQX_VNUM = 1;
constexpr int32_t SQX_VCHAR = 2;

// Answers of the comparisons: bits that the comparison operators' masks test (0: unknown).
constexpr int32_t SQX_LT = 1;
constexpr int32_t SQX_EQ = 2;
constexpr int32_t SQX_GT = 4;

// One entry of the value stack (24 bytes): a number (missing: top 16 bits all ones), or a text of a
// capacity and a length at `text` (not NUL-terminated, compared as blank padded).
struct sqx_val_t {
  union {
    double num;
    struct {
      int16_t cap;
      int16_t len;
    } c;
  };
  const char *text;
  int32_t kind;
};
static_assert(sizeof(sqx_val_t) == 24, "a value entry is 24 bytes");

// Numbers: missing values before every number and among themselves by their missing class.
int32_t sqxdcmp(double a, double b);
// Numbers: 0 when either is missing.
int32_t sqxdcmpn(double a, double b);
// Entries: numbers as sqxdcmp, texts through zstrcom (both modes); a number and a text: unknown (0).
int32_t sqxvcmp(const sqx_val_t *a, const sqx_val_t *b);
// Entries: numbers as sqxdcmpn, texts as sqxvcmp.
int32_t sqxvcmpn(const sqx_val_t *a, const sqx_val_t *b);
// The truth of an entry: a number neither 0 nor missing, a text not all blanks.
bool sqxvtrue(const sqx_val_t *v);
// Trace lines of one entry (SQL messages 373 to 376).
void sqxvtrace(const sqx_val_t *v);
