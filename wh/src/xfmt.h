// The format layer: the table of the 109 built-in formats and informats, their codes and lookup by name,
// the process's format control block (character classes, calendar words, the cache of user formats) and the
// dispatch that applies a format or informat to one value.
#pragma once

#include <cstdint>

#include "hsthread.h"

// Width and decimal limits of a format or informat (what xffind hands back).
struct xf_fmtattr_t {
  int16_t minw;   // smallest width
  int16_t maxw;   // largest width; numeric formats are capped to it by the dispatch
  int16_t defw;   // width when none is given; below 1: the largest width
  int16_t kind;   // 1 for formats and informats of numbers and dates, 0 for character ones and WORDF/WORDS
  int16_t mind;   // smallest number of decimals
  int16_t maxd;   // largest number of decimals
  int16_t defd;   // decimals when none are given; below 1: the smallest
  uint16_t flags; // non-zero: the dispatch puts excess width before the value
};

// The routine of a row; its real form follows from the row's category (see xf_cat).
typedef void (*xf_routine_t)(void);
typedef int32_t (*xf_numfmt_t)(const double *value, int32_t w, int32_t d, char *out);
typedef int32_t (*xf_chrfmt_t)(const char *in, int32_t len, int32_t w, int32_t d, char *out);
typedef int32_t (*xf_numinf_t)(const char *in, int32_t len, int32_t d, double *out);

// One row of xf_fmttab: the name in 9 characters, blank padded, then NUL; "@" begins an informat's name,
// "$" (after any "@") a character one.
struct xf_fmtdef_t {
  char name[16];
  xf_routine_t routine;  // null for rows whose routines are not part of this build yet
  xf_fmtattr_t attr;
};

constexpr int XF_NFMT = 109;
extern const xf_fmtdef_t xf_fmttab[XF_NFMT];

// Format codes: 1 to 5 and 99 the direct categories, 0x40000000 + row a built-in row, 0xC0030000 + slot a
// cached user format. Only the low 32 bits carry meaning.
typedef int64_t XF_FMTCODE;
constexpr XF_FMTCODE XF_CODE_ROW = 0x40000000;
constexpr XF_FMTCODE XF_CODE_USER = 0xC0030000;

// Categories: how a routine is called.
enum xf_cat { XF_CAT_NUMFMT = 1, XF_CAT_CHAR = 2, XF_CAT_USER = 3, XF_CAT_NUMINF = 4, XF_CAT_CHARINF = 5, XF_CAT_BEST = 6 };
// The category of a row from its name: "$" or "@$" 2, another "@" 4, any other 1.
int xfcatof(const char *name);

// An element of the category table (the same layout describes a loaded user format).
struct xf_fmtent_t {
  char name[34];
  int16_t slot;
  int16_t count;
  xf_fmtattr_t attr;
};
extern const xf_fmtent_t xf_cattab[6];

// One slot of the user format cache.
struct xf_slot_t {
  void *elements;   // the element list (xf_elist_t), null when the slot is free
  int32_t holders;  // threads (and referring formats) that hold the slot
  void *record;     // the loaded user format (xf_ufmt_t)
};

// The user format cache. Slots live in chunks of XF_CHUNK that never move once made, so that a reader
// holding a code can find its slot without the lock while the cache grows under it. The count starts at 5
// and grows by 32; codes carry the slot in 16 bits, so there are at most XF_MAXCHUNKS chunks.
constexpr int32_t XF_CHUNK = 32;
constexpr int32_t XF_MAXCHUNKS = 2048;
struct xf_cache_t {
  int32_t first;                       // first slot to search
  int32_t count;                       // slots in use
  xf_slot_t *chunks[XF_MAXCHUNKS];     // chunk i holds slots i*XF_CHUNK ..
  int32_t holdslot;                    // the VVLCB slot that holds each thread's hold table
  void *proctab;                       // the hold table of threads without a VVLCB of their own
};
inline xf_slot_t *xfslot(xf_cache_t *c, int32_t s) { return &c->chunks[s / XF_CHUNK][s % XF_CHUNK]; }

// The format control block: one per process, VGCB slot 9.
struct xf_gcb_t {
  unsigned char letters[256];     // a-z and A-Z map to themselves, other bytes to 0
  unsigned char nonletters[256];  // 1 for every byte but the letters
  unsigned char digits[256];      // 0-9 map to themselves, other bytes to 0
  unsigned char nondigits[256];   // 1 for every byte but the digits
  unsigned char alnum[256];       // letters and digits map to themselves, other bytes to 0
  unsigned char *tables[5];       // the five tables in the order above
  char calwords[512];             // calendar words as counted strings (length byte, characters)
  const char *calptr[31];         // month names, month abbreviations, weekday names (null when not loaded)
  xf_cache_t cache;
  hs_holder_t lock;               // guards the cache
};

typedef xf_gcb_t xf_fmtrec_t;

// Creates the format control block; null when memory or its lock cannot be had. The calendar words come
// from messages 32, 33 and 34 of message group 8; without them the block still comes back, without words.
xf_gcb_t *xfinit(void);
// Releases cached user formats under the cache lock: index 999 all that the hold table holds (and the
// table itself when a thread's own), otherwise one use of the slot at the index by the calling thread; then
// slots nobody holds any more are freed with their pools.
void xfrelease(int index, xf_gcb_t *fmt, void *holdtable);

// Looks a format (kind 'F') or informat ('I') up by name: 0 found with its attributes and code (either
// pointer may be null), 1 not found. Names of up to 9 characters are sought in the built-in table with case;
// an empty or blank name finds F (@F). Kinds 'U' and 'B' look up WHERE functions.
int xffind(const char *name, int32_t len, int kind, void *attr, XF_FMTCODE *code);

// The built-in rows alone: a name of up to 9 characters (kind 'F' or 'I'); 0 found, 1 not.
int xffindrow(const char *name, int32_t len, int kind, void *attr, XF_FMTCODE *code);

// Applies the format or informat `code` to one value. Numeric formats take a stored number of 1 to 8
// bytes (a double's high-order bytes) and write exactly `width` bytes; character formats and informats read
// `input_len` bytes and write `width`; numeric informats read `input_len` bytes into an 8-byte double at
// `output`. Returns the routine's code (0 done, 2 reduced form, others failure). An unrecognised code prints
// "xffmt(): Unrecognized format code %d", returns 0 and leaves the output as it was.
int xffmt(void *context, const void *input, int32_t input_len, int32_t width, int32_t decimals, char *output,
          int32_t reserved, XF_FMTCODE code);
// As xffmt with the width 8 and an 8-byte output; code 0 is the F informat. A non-zero result stores the
// missing value "." into the output.
int xffmtcode(void *context, const void *input, int32_t input_len, int32_t decimals, XF_FMTCODE code,
              char *output);
