// Aggregate function names and codes: the spelling table, the code word of a call, the spelling of a code
// word and the accumulator bits of each aggregate code.
#include "sqlaggrn.h"

#include "zbtext.h"

const sql_aggrname_t sqlaggrnames[] = {
    {"COUNT   ", 0},  {"COUNT   ", 1},  {"FREQ    ", 1},  {"N       ", 1},  {"NMISS   ", 2},  {"AVG     ", 3},
    {"MEAN    ", 3},  {"STD     ", 4},  {"MAX     ", 5},  {"MIN     ", 6},  {"RANGE   ", 7},  {"SUM     ", 8},
    {"VAR     ", 9},  {"USS     ", 10}, {"CSS     ", 11}, {"CV      ", 12}, {"STDERR  ", 13}, {"T       ", 14},
    {"PRT     ", 15}, {"SUMWGT  ", 16}, {"last one", -1},
};

namespace {

// Accumulators by aggregate code: 0x1 row count, 0x2 non-missing values, 0x4 missing values, 0x8 maximum,
// 0x10 minimum, 0x20 to 0x100 the moment sums.
constexpr int16_t kBits[] = {0x1,   0x2,   0x4,   0xE0,  0x1E2, 0x8,   0x10,  0x18, 0xE0,
                             0x1E2, 0x1E0, 0x1E0, 0x1E2, 0x1E2, 0x1E2, 0x1E2, 0x20};
constexpr int32_t kCodes = static_cast<int32_t>(sizeof kBits / sizeof kBits[0]);

}  // namespace

int32_t sqlaggrcode(const sql_node_t *node) {
  if (node == nullptr || node->code != SQL_FLST || node->nkids > 2) return -1;
  const sql_node_t *fn = sqtchild(node, 0);
  if (fn == nullptr || fn->code != SQL_FNAM) return -1;
  for (int32_t i = 0; i < SQL_NAGGRNAMES; ++i) {
    if (zbcmpi(fn->name.name, fn->name.namelen, sqlaggrnames[i].name, 8) != 0) continue;
    if (sqlaggrnames[i].code == 0) {
      const sql_node_t *arg = sqtchild(node, 1);
      return arg != nullptr && arg->code == SQL_STAR ? 0 : (1 << 8) | 1;
    }
    return (i << 8) | sqlaggrnames[i].code;
  }
  return -1;
}

const char *sqlaggrname(int32_t code) {
  if (code < 0) return nullptr;
  const int32_t i = (code >> 8) & 0xff;
  return i < SQL_NAGGRNAMES ? sqlaggrnames[i].name : nullptr;
}

int32_t sqlaggrbits(int32_t code) {
  const int32_t c = code & 0xff;
  return c < kCodes ? kBits[c] : 0;
}
