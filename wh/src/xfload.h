// User formats and the format library: the format server settings, loading a user format or informat from
// the catalog "FORMATS" of the format library into a pool of its own, the conversion of stored records from
// their three layouts, and the loaded structures that the cache and the applying routines read.
#pragma once

#include <cstdint>

#include "hsmem.h"
#include "hsrc.h"
#include "xfmt.h"

// Statuses of the format library.
constexpr hs_rc_t XF_RC_NOMEM = static_cast<hs_rc_t>(0x80010003);
constexpr hs_rc_t XF_RC_OPTION = static_cast<hs_rc_t>(0x80010005);
constexpr hs_rc_t XF_RC_NOTFOUND = static_cast<hs_rc_t>(0x80010030);
constexpr hs_rc_t XF_RC_READHDR = static_cast<hs_rc_t>(0x8001003c);
constexpr hs_rc_t XF_RC_READRNG = static_cast<hs_rc_t>(0x8001003e);
constexpr hs_rc_t XF_RC_DAMAGED = static_cast<hs_rc_t>(0x80010040);
constexpr hs_rc_t XF_RC_NOREF = static_cast<hs_rc_t>(0x80010050);
// Message 4 (informats) and 5 (formats) of message group 10: the named user format could not be loaded.
constexpr hs_rc_t XF_MSG_INFMT = static_cast<hs_rc_t>(0x800A0004);
constexpr hs_rc_t XF_MSG_FMT = static_cast<hs_rc_t>(0x800A0005);

// The format server settings.
struct xf_srvopt_t {
  const char *user;    // the calling thread's user name (8 characters), null without one
  const char *aclgrp;  // the calling thread's ACL group (8 characters), null without one
  int32_t port;        // FMTNAMEPORT
  char host[33];       // FMTNAMENODE
  char domain[35];     // the thread's own format domain, else FMTDOMAIN
  int32_t trust;       // FMTTRUST: the library is assigned with the trust option
};

// Fills the settings from the process option table and the calling thread's identity. 0 or 0x80010005.
hs_rc_t xfsrvopt(xf_srvopt_t *out);
// The calling thread's identity for the format server: user name and ACL group (up to 8 characters each)
// and its own format domain (up to 34); null or empty clears one.
void xfsetident(const char *user, const char *aclgrp, const char *domain);

// The header of a loaded user format: the header record in the L0 layout, then zeroed room.
constexpr int32_t XF_HDRLEN = 184;
struct xf_ufhdr_t {
  alignas(8) unsigned char rec[256];
};
// Header fields (offsets of the L0 record).
enum : int32_t {
  XFH_TYPE = 24, XFH_MINW = 26, XFH_MAXW = 28, XFH_DEFW = 30, XFH_NRANGES = 40, XFH_NLABELS = 48,
  XFH_FUZZ = 56, XFH_LOW = 64, XFH_HIGH = 65, XFH_LAYOUT = 66, XFH_UPCASE = 67, XFH_JUST = 68, XFH_OTHER = 72,
  XFH_LBLBYTES = 80, XFH_RNGBYTES = 88, XFH_OTHERLBL = 96, XFH_NFURTHER = 104, XFH_SORTED = 118,
  XFH_PICROUND = 119, XFH_NUMINPUT = 120, XFH_MIX = 121, XFH_LONGVAL = 122, XFH_FLAGS = 128, XFH_MULTI = 138,
  XFH_POOL = 144, XFH_LONGNAME = 152,
};

// A loaded user format: direction 3 (format) or -3 (informat), the header, the range table (ranges, then
// the further ranges), and the cache slots this format's reference labels hold.
struct xf_ufmt_t {
  int32_t direction;
  xf_ufhdr_t *hdr;
  unsigned char **ranges;
  int64_t nranges;   // ranges
  int64_t nfurther;  // further ranges after them
  xm_pool_t *pool;
  int32_t nrefs;
  int32_t *refslots;
  uint64_t *bounds;  // numeric formats: arrays of the ranges' lower keys, upper keys, labels, exclusions
};

// Header field access.
int16_t xfh16(const xf_ufhdr_t *h, int32_t off);
int64_t xfh64(const xf_ufhdr_t *h, int32_t off);
double xfhdbl(const xf_ufhdr_t *h, int32_t off);
// Whether a loaded range carries several labels (flag 0x10): its label field then points to a list, an
// int64 count followed by the labels' addresses.
inline bool xfhaslist(const unsigned char *range) {
  return ((range[0] == 3 ? range[16] : range[1]) & 0x10) != 0;
}
// The label of a range record (its address once loaded; null for none). A range with several labels is
// written with the first of them.
inline const unsigned char *xflabel(const unsigned char *range) {
  const unsigned char *p;
  __builtin_memcpy(&p, range + 8, sizeof p);
  if (p != nullptr && xfhaslist(range)) {
    int64_t n;
    __builtin_memcpy(&n, p, 8);
    if (n < 1) return nullptr;
    __builtin_memcpy(&p, p + 8, sizeof p);
  }
  return p;
}

// The request and result of a load.
struct xf_loadreq_t {
  char libref[8];       // set to "1$$$FFFF"
  char catalog[8];      // set to "FORMATS "
  xf_ufhdr_t *hdr;      // result
  unsigned char **ranges;  // result
  void *cat;            // an open catalog (xc_cat_t) to use; null: the load opens and closes it
  int64_t pool;         // -2: a new pool
  unsigned char resolve;  // non-zero: resolve references (loads always resolve them)
  int64_t nranges, nfurther;  // result: the counts of the range table
  xm_pool_t *newpool;   // result: the format's pool
  int32_t nrefs;        // result: cache slots held by references
  int32_t *refslots;
  uint64_t *bounds;     // result: the bound keys of numeric ranges (see xf_ufmt_t)
};

// Loads a user format by its name with its "@", "$" or "@$" prefix. 0, or the status of the failure;
// every failure frees what the load made.
hs_rc_t xfload(const char *name, int32_t len, xf_loadreq_t *req);

// Reads one entry from an open catalog entry (xc_entry_t) into a pool and builds the loaded structures:
// the part of xfload after the entry is open, exposed for the tests and the fuzz target. kind 'F' or 'I'
// decides how references are looked up.
hs_rc_t xfreadentry(void *entry, xm_pool_t *pool, int kind, xf_loadreq_t *req);

// Converts one stored record into its L0 memory form. state: 0 before the header; keeps the layout in
// bits 0 and 1 (0 L0, 1 L1, 2 L2), the byte swap in bit 2, "long name absent" in bit 3 and bit 31 once
// decided. cap: the output's room. 0 with the converted length and record type, or 0x80010040 for a record
// that does not fit its layout (too short for its fields, a header length the layouts do not know, an
// output that would pass cap).
hs_rc_t xfrecconv(int32_t *state, const void *record, int32_t length, int32_t *type, void *out, int32_t cap,
                  int32_t *outlen);

// The cache: lookup of a user format under the cache lock (the caller holds it), loading it when missing
// and counting the calling thread's hold. 0 with the attributes and code, 1 not found or not loadable.
int xfusrfind(xf_gcb_t *g, const char *name, int32_t len, int kind, xf_fmtattr_t *attr, XF_FMTCODE *code);

// References of a loading format (the cache lock held): a built-in name gives slot -1; a user format is
// looked up or loaded and its slot held for the referring format (xfrefdrop gives the hold back). 0, or 1.
int xfreflookup(const char *name, int32_t len, int kind, xf_fmtattr_t *attr, XF_FMTCODE *code, int32_t *slot);
void xfrefdrop(int32_t slot);

// A thread's hold table: capacity, its entries (one per cache slot) and its owner (the VVLCB it belongs
// to, null for the process's).
struct xf_hold_t {
  int32_t flags;  // 0x80: counted among the slot's holders
  int32_t uses;
};
struct xf_thrtab_t {
  int32_t capacity;
  xf_hold_t *entries;
  void *owner;
};
// The calling thread's hold entries, grown to the slot count; null without a table when create is 0 (or
// when memory runs out).
xf_thrtab_t *xfthrtab(xf_cache_t *cache, int create);
// The two steps of xfrelease (the cache lock held): all holds of a table, one hold of a slot.
void xfrelall(xf_cache_t *cache, int index, xf_thrtab_t *table);
void xfrelone(xf_cache_t *cache, int slot, xf_thrtab_t *table);

// Application (the loaded format read only): the slot's category, element and record; 0, or 1 for a code
// whose slot is not loaded.
int xfuserget(XF_FMTCODE code, int *category, xf_fmtent_t *element, xf_ufmt_t **record);
// Applies a user format or informat to one value as xffmt does; the routine's code.
int xfuserfmt(void *context, const void *input, int32_t input_len, int32_t width, int32_t decimals, char *output,
              xf_ufmt_t *record, int category);
