// The message catalog: numbered message texts loaded from the message files found along MSGPATH.
// Message group GG of a status code 0x80GGHHLL names one file; HH*200+LL is the message number in it.
#pragma once

#include <cstdint>

#include "hsrc.h"

// One row of the message group table: group number, message file name, highest message number.
struct xk_msggrp_t {
  int32_t group;
  const char *file;
  int32_t max;
};

constexpr int XK_NGROUPS = 12;
extern const xk_msggrp_t xk_msggrp[XK_NGROUPS];

// The loaded texts of one group: one allocation holding this header, the offset and length tables for
// message numbers 1..max, and the text area (as large as the message file) with each text NUL-terminated.
struct xk_grpblk_t {
  int32_t count;     // number of the file's last message line
  char *text;        // the text area
  uint32_t *offset;  // offset of each message's text, index number-1
  int16_t *length;   // length of each message's text (0: none), index number-1
};

// The catalog: one block pointer per group (null while the group's file was not found) and the group table.
struct xk_catalog_t {
  xk_grpblk_t *groups[XK_NGROUPS];
  const xk_msggrp_t *msggrp;
};

// Loads the catalog once; returns it, or null when loading failed (the next call tries again).
xk_catalog_t *xkinit(void);

// Text of message `number` of `group`: 0 with the NUL-terminated text and its length; -1 with a fallback
// text ("***BAD MESSAGE GROUP***", "***MESSAGE NOT FOUND***", "***BAD MESSAGE NUMBER***"); HS_RC_WNOMEM
// when the catalog is not loaded and cannot be loaded. Texts are handed out in place.
hs_rc_t xkgmsg(int32_t group, int32_t number, const char **text, int32_t *length);

// Drops the loaded catalog so that the next lookup loads the message files again (tests only: texts handed
// out before are freed).
void xkreset(void);
