// Name resolution's records: the table reference of every table a statement opens (numbered 1 to 32, each
// with its table bit), and the sort information a member reports for its stored row order.
#pragma once

#include <cstdint>

struct xo_member_t;

// A sort-key descriptor (24 bytes): an 8-character engine name, a flag byte, the key count and the keys, one
// int32 a key: the key column's number, negative for a descending key. A member's attribute 56 has this
// form; `sqlsortspec` makes one from an ordering list.
struct sql_sortinfo_t {
  char name[8];
  unsigned char flags;
  int32_t nkeys;
  int32_t *keys;
};
static_assert(sizeof(sql_sortinfo_t) == 24, "a sort-key descriptor is 24 bytes");

// Bits of a table reference's flag word: rows come ordered by the sort information's keys, and the two kinds
// of that ordering.
constexpr int64_t SQL_TREF_ORDERED = 0x1;
constexpr int64_t SQL_TREF_ORDKIND4 = 0x4;
constexpr int64_t SQL_TREF_ORDKIND8 = 0x8;

// One table reference of a statement (statement pool).
struct sql_tabref_t {
  sql_tabref_t *next;        // the statement's table list, in the order of opening
  char libref[8];
  char name[32];             // member name
  int16_t namelen;
  char alias[32];
  int16_t aliaslen;          // 0 without an alias
  int64_t openparm[2];       // from the table node, passed into the open request
  xo_member_t *member;       // null while not open
  void *keys;                // the member's index key list
  sql_sortinfo_t *sortinfo;  // member attribute 56
  int64_t maxobs;            // -1 unknown
  int64_t nobs;              // -1 unknown
  char attr8[8];             // member attribute 8
  int64_t ridlen;            // row-identifier length (member attribute 9)
  int64_t flags;             // SQL_TREF_*; later phases add bits
  int32_t openmode;          // 1 read, 0x4008 update
  int32_t tabno;             // 1 to 32
  int32_t tabbit;            // 1 << (tabno - 1)
  char (*passwords)[8];      // read, write, alter; or null
  char *opttext;
  int16_t optlen;
};

// The trace switch of name resolution in the context's option word; with SQL_OPT_VERBOSE it traces the
// resolution's details.
constexpr int64_t SQL_OPT_RSLV = 0x40;
