// National language support: shared encoding handles (one per encoding number and locale name) with case
// tables, locale files and the kernel's transcoding pipelines; started by hsnlsinit, ended by hsnlsterm.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

struct qv_ext_t;
struct qv_nlsconv_t;
struct qv_nlssm_t;

// Status codes of the language services.
constexpr hs_rc_t HS_RC_NLSINTERNAL = hs_rc(0x8000040E);  // internal fault of the language services
constexpr hs_rc_t HS_RC_NLSPIPE28 = hs_rc(0x8000040F);    // no pipeline for encoding 28
constexpr hs_rc_t HS_RC_NLSUNKNOWN = hs_rc(0x80000410);   // the kernel has no information on the encoding
constexpr hs_rc_t HS_RC_NLSFILE = hs_rc(0x80000413);      // a locale file is malformed
constexpr hs_rc_t HS_RC_NLSVALUES = hs_rc(0x80000414);    // a locale table's values are short or malformed
constexpr hs_rc_t HS_RC_NLSPATH = hs_rc(0x80000415);      // VORN_NLSPATH has an empty entry
constexpr hs_rc_t HS_RC_NLSNOSORT = hs_rc(0x80000416);    // a sort-sequence file without its table
constexpr hs_rc_t HS_RC_NLSNOSM = hs_rc(0x8000041F);      // the kernel cannot make a string-manipulation object
constexpr hs_rc_t HS_RC_NLSNOFILE = hs_rc(0x00000410);    // note: no locale file was found

// The handle part of an encoding entry: what callers hold. Every operation takes the handle.
struct hs_nlsenc_t {
  const char *name;  // the locale name (NUL-terminated) and its length
  int32_t namelen;
  int32_t encoding;
  int32_t minbytes;  // bytes per character
  int32_t maxbytes;
  // Gives the handle back (decrements the reference count).
  void (*release)(hs_nlsenc_t *h);
  // Compares ignoring case: 0 when equal.
  int (*casecmp)(const hs_nlsenc_t *h, const void *a, const void *b, size_t len);
  // Fold case in place.
  void (*upcase)(const hs_nlsenc_t *h, void *buf, size_t len);
  void (*lowcase)(const hs_nlsenc_t *h, void *buf, size_t len);
  // Byte comparison: the sign of the first difference; byteeq: 1 when the bytes are equal.
  int (*bytecmp)(const hs_nlsenc_t *h, const void *a, const void *b, size_t len);
  int (*byteeq)(const hs_nlsenc_t *h, const void *a, const void *b, size_t len);
  // Fills with the lowest byte when which is 1, else with the highest.
  void (*fill)(const hs_nlsenc_t *h, int which, void *buf, size_t len);
  // Blank-padded comparison of two names (lengths -1: NUL-terminated).
  int (*namecmp)(const char *a, int alen, const char *b, int blen);
  void (*blankfill)(const hs_nlsenc_t *h, void *buf, size_t len);
  int (*isblank)(const hs_nlsenc_t *h, const void *buf, size_t len);
  // The kernel string-manipulation object of the encoding, made on first use; null for the plain kind.
  hs_rc_t (*getsm)(hs_nlsenc_t *h, qv_nlssm_t **out);
  qv_nlssm_t *sm;
  // The pipelines between the encoding and kernel characters.
  qv_nlsconv_t *tokernel;
  qv_nlsconv_t *fromkernel;
};

// Starts the language services of the process (called once by host services start-up). 0 also when they
// already run; HS_RC_NOMEM, QV_RC_FAILED (no kernel NLS service) or HS_RC_NLSPIPE28.
hs_rc_t hsnlsinit(void);
// Destroys every encoding entry and the state, whatever the reference counts.
void hsnlsterm(void);

// The shared handle of (encoding, locale name). namelen -1: the name is a 32-character blank-padded field.
// A locale name holding "/" or ".." is refused with HS_RC_INVALID (it becomes part of a file path).
hs_rc_t hsnlsgetenc(int32_t encoding, const char *name, int namelen, void *unused, hs_nlsenc_t **out);
// The session encoding: the encoding the kernel property HS_NLS_SESSPROP (a 32-bit number) names, else
// HS_NLS_SESSDEFAULT, as a shared handle (released like any other).
#define HS_NLS_SESSPROP "host.session.encoding"
constexpr int32_t HS_NLS_SESSDEFAULT = 62;
hs_rc_t hsnlssenc(hs_nlsenc_t **out);
// The kernel NLS service kept in the state (null before hsnlsinit).
qv_ext_t *hsnlssess(void);
// 1 when data of the source encoding must be transcoded to be read in the target encoding, else 0.
int hsnlscmpenc(const hs_nlsenc_t *target, const hs_nlsenc_t *source);

// The sort-sequence switch: when non-zero, locale-kind entries made afterwards also read a sort-sequence file.
void hsnlssetsort(int on);
// The sort sequence, upper-case and lower-case tables of a handle (256 bytes each).
const uint8_t *hsnlssortseq(const hs_nlsenc_t *h);
const uint8_t *hsnlsupper(const hs_nlsenc_t *h);
const uint8_t *hsnlslower(const hs_nlsenc_t *h);
// The reference count of a handle (for checks and tests).
int32_t hsnlsrefcount(const hs_nlsenc_t *h);
