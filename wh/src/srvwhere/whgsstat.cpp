// whgs_stattab and whgsstat: the statistics keywords of a group-by and their codes.
#include <cstring>

#include "whgs.h"

// Translates statistics keywords to codes and back by scanning one table from the top, so row
// order decides which keyword answers for a shared code: code 1 gives AVG, not MEAN. Keywords are
// 8 bytes, blank-padded, and are compared and copied without a NUL.
const whgs_statent_t whgs_stattab[WHGS_NSTATS] = {
    {"        ", 0, ""},        {"COUNT   ", 2, ""},  {"AVG     ", 1, ""},        {"MIN     ", 4, ""},
    {"MAX     ", 5, ""},        {"SUM     ", 6, ""},  {"CSS     ", 7, ""},        {"NMISS   ", 8, ""},
    {"RANGE   ", 9, ""},        {"STD     ", 10, ""}, {"STDERR  ", 11, ""},       {"USS     ", 12, ""},
    {"VAR     ", 13, ""},       {"UWSUM   ", 15, ""}, {"MEAN    ", 1, "AVG     "}, {"FREQ    ", 3, "COUNT   "},
    {"N       ", 3, "COUNT   "}, {"COUNTD  ", 16, ""}, {"SUMD    ", 17, ""},       {"AVGD    ", 18, ""},
    {"USSD    ", 19, ""},       {"VARD    ", 20, ""}, {"CSSD    ", 21, ""},       {"STDD    ", 22, ""},
    {"STDERRD ", 23, ""},
};

int whgsstat(char *keyword, int32_t *code, int32_t mode) {
  const whgs_statent_t *hit = nullptr;
  if (keyword == nullptr || code == nullptr) return (mode & 0x2) ? 3 : 1;
  if (mode & 0x5) {
    for (const whgs_statent_t &e : whgs_stattab)
      if (std::memcmp(e.keyword, keyword, 8) == 0) {
        hit = &e;
        break;
      }
    if (hit == nullptr) return 1;
    *code = hit->code;
  }
  // Reads *code after the keyword lookup, so with both directions requested it works on the code
  // just stored.
  if (mode & 0x2) {
    hit = nullptr;
    for (const whgs_statent_t &e : whgs_stattab)
      if (e.code == *code) {
        hit = &e;
        break;
      }
    if (hit == nullptr) return 2;
    std::memcpy(keyword, hit->keyword, 8);
  }
  // With mode 0x4 alone, N stores code 3 and the caller's keyword becomes COUNT.
  if ((mode & 0x4) && hit != nullptr && hit->alias[0] != '\0') std::memcpy(keyword, hit->alias, 8);
  return 0;
}
