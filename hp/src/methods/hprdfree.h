// The row reader pair of the single-row reads: a record reader of the open table and the row area of one
// transfer block (with its compression area), in one allocation; and its release.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_reader_t;
struct xg_plan_t;
struct wh_node_t;
struct wh_plan_t;

// Pair flags.
constexpr int32_t HP_RP_NOOBS = 0x1;  // entries hold rows without their row numbers

struct hp_rdpair_t {
  hp_yoehdl_t *yoe;      // the open table
  hp_reader_t *reader;   // its record reader (hsmemget; closed with hprdclose), reading read_rows rows
  xg_plan_t *gather;     // the kept-column gather (null without a kept-column list)
  unsigned char *rows;   // the row area, right behind the head
  unsigned char *zbuf;   // the compression area (only with a data-path codec), buf_bytes + 4 bytes
  int32_t flags;         // HP_RP_*
  int32_t buf_bytes;     // rows_max x entry_bytes
  int32_t entry_bytes;   // delivered row length + 8, or the row length alone with HP_RP_NOOBS
  int32_t rows_max;      // rows of one block
  int32_t count;         // rows now in the area
  int32_t used;          // bytes now in the area
  int32_t read_bytes;    // bytes of one read: read_rows x the stored row length
  int32_t read_rows;     // rows of one read
  int32_t stored_len;    // the row length the reader's buffer holds rows at (as the cursor hands them back)
  char holder_b[8], holder_a[8];  // the lock holder of the first row another connection held
  int32_t holder_conn;
  uint8_t lock_hit;      // a row of this block was held by another connection
  wh_node_t *row_tree;   // the WHERE tree evaluated row by row (null: every row qualifies)
  wh_plan_t *row_plan;   // the plan the tree came from (its evaluation context)
  uint8_t none_match;    // the WHERE clause is false for every row
};

// Closes the gather and the record reader, gives back the row tree and frees the pair. Null accepted.
void hprdfree(hp_rdpair_t *pair);
