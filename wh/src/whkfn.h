// The kernel's function library as the WHERE layer reaches it: function objects looked up by 16-bit name,
// their descriptors, entry points and per-entry call blocks, and the text buffer records that carry
// character arguments and results in both the text and the 16-bit form. The kernel lists no functions on
// this platform; the registry here answers lookups, and callers (the tests) register functions into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"
#include "whfntab.h"

// Text buffer records: the wh_text_t header (capacity, length, text pointer), the text area of capacity
// bytes rounded up to an even count, then 2 * capacity bytes for the 16-bit form. Capacities are int16:
// no record is made above WH_TEXTMAX characters.
constexpr int32_t WH_TEXTMAX = 32767;
constexpr size_t WH_TEXTHDR = 16;
static_assert(sizeof(wh_text_t) == WH_TEXTHDR, "a text record header is 16 bytes");
inline int32_t wheven(int32_t x) { return (x + 1) & ~1; }
inline size_t whtbsize(int32_t cap) { return WH_TEXTHDR + static_cast<size_t>(wheven(cap)) + 2 * static_cast<size_t>(cap); }
inline char *whtbarea(wh_text_t *t) { return reinterpret_cast<char *>(t) + WH_TEXTHDR; }
inline char *whtbwide(wh_text_t *t) { return whtbarea(t) + wheven(t->cap); }

// Descriptor flags of a kernel function.
constexpr uint32_t WH_KF_CHAR = 0x2;      // character result
constexpr uint32_t WH_KF_NOWHERE = 0x4;   // may not be used in a WHERE
constexpr uint32_t WH_KF_LEN200 = 0x8;    // character result of 200
constexpr uint32_t WH_KF_LENARG1 = 0x10;  // result length from the first argument
constexpr uint32_t WH_KF_LEN1 = 0x80;     // result length 1
constexpr uint32_t WH_KF_LEN20 = 0x100;   // result length 20
constexpr uint32_t WH_KF_DIRECT = 0x800;  // numeric by value, no per-argument state
constexpr uint32_t WH_KF_TEXT1 = 0x1000;  // character function called with argument 1's buffer alone

// What a lookup tells about a function: flags, argument counts (maximum 0: no limit) and the argument
// types (1 numeric, 2 character; the last entry serves all further arguments).
struct wh_kfndesc_t {
  uint32_t flags;
  int16_t minimum;
  int16_t maximum;
  const int32_t *argtypes;
  int32_t ntypes;
};

// One argument as the call block hands it over: type (1 numeric, 2 character), flag (bit 0x1 set by the
// function for a rejected or special argument) and the buffer (a double or a text buffer record).
struct wh_kslot_t {
  uint8_t type;
  uint8_t flag;
  void *buf;
};

// The call block of one cache entry: the descriptor's header flag, slot 0 (type 1, the argument count),
// the mark of a constant pattern, the kept copy of a pattern argument, the function's compiled pattern
// (with the routine that frees it) and the argument slots.
struct wh_kcall_t {
  uint8_t hdrflag;
  uint8_t constpat;
  int32_t nargs;
  int32_t room;          // slots the block holds
  wh_text_t *patcopy;    // a text buffer record of the block's own, made on first use
  void *compiled;
  void (*freecompiled)(void *compiled);
  wh_kslot_t slot0;
  wh_kslot_t slots[1];   // room entries
};
inline size_t whkcallsize(int32_t room) {
  return offsetof(wh_kcall_t, slots) + sizeof(wh_kslot_t) * static_cast<size_t>(room < 1 ? 1 : room);
}

struct wh_kfnobj_t;
typedef int32_t (*wh_kdirect_fn)(double x, double *result);
typedef int32_t (*wh_kblock_fn)(wh_kcall_t *blk, void *result, wh_kfnobj_t *fn);
typedef int32_t (*wh_ktext_fn)(wh_text_t *arg1, wh_text_t *result);

// A function object: one instance per lookup.
struct wh_kfnobj_t {
  const wh_kfndesc_t *desc;
  void *entry;  // wh_kdirect_fn (WH_KF_DIRECT), wh_ktext_fn (WH_KF_CHAR | WH_KF_TEXT1), else wh_kblock_fn
};

// Kernel statuses of numeric calls that make the result the ordinary missing value.
constexpr int32_t WH_KST_FIRSTMISS = 120836, WH_KST_LASTMISS = 120846;

// Registers (or replaces) a function under its name (1 to 32 characters of 7-bit text, taken as given);
// 0, or WH_RC_BADARGS. The descriptor must outlive the registration.
hs_rc_t whkfnreg(const char *name, const wh_kfndesc_t *desc, void *entry);
// Removes every registered function.
void whkfnclear(void);
// Looks a function up by 16-bit name: a new object (freed by whkfnfree), or null when unknown.
wh_kfnobj_t *whkfnlookup(const uint16_t *name, int32_t len);
void whkfnfree(wh_kfnobj_t *fn);

// The name in 16-bit characters (at most 32 into out): 0, or 1 when it cannot be transcoded (a byte
// outside 7-bit text, or more than 32 characters).
int whkfnname(const char *name, int32_t len, uint16_t *out, int32_t *outlen);

// Drops a call block's compiled pattern (through the function's own release routine).
void whkcalldrop(wh_kcall_t *blk);
// Frees a call block with its compiled pattern and kept pattern copy (null: nothing).
void whkcallfree(wh_kcall_t *blk);
// Makes a zeroed call block with room for `room` arguments (at least 1); null when no memory.
wh_kcall_t *whkcallnew(int32_t room);
