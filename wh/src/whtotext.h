// WHERE text rendering: a tree back into readable WHERE text, with operator words, quoted literals and value
// lists cut after 25 values.
#pragma once

#include <cstdint>

#include "whnode.h"

// The text record used while one text is built: capacity, length, the text (heap) and a 32768-byte scratch
// buffer that lives in the same block as the record.
struct wh_textbuf_t {
  int32_t cap;
  int32_t len;
  char *text;
  char *scratch;
};
constexpr int32_t WH_SCRATCH = 32768;

// One row of the operator text table.
struct wh_opent_t {
  char text[16];
  int64_t kind;
  int16_t position;  // 0 between the children, 1 after each child, 2 before each child, 3 a rule of its own
  int16_t parens;
};
extern const wh_opent_t wh_optab[];

// Renders the tree whose root is the first field of *holder (a plan, or a pointer to a root) into a new
// NUL-terminated heap text at *out (the caller frees it with hsfree). 0, or 0x80000608 with no text.
hs_rc_t whtotext(void *holder, char **out);
// The plan's text, or "<null tree>" when the plan is null or holds none.
const char *whplantext(const wh_plan_t *plan);
hs_rc_t whnodetext(wh_textbuf_t *t, const wh_node_t *node);
hs_rc_t whvaltext(wh_textbuf_t *t, const wh_node_t *node);
hs_rc_t whoptext(wh_textbuf_t *t, const wh_node_t *node);
