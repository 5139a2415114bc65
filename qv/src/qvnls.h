// The kernel's language service, extension "qvnls": encoding information, pipelines between an encoding and
// the kernel's 16-bit characters (UTF-16LE), string-manipulation objects and transcoders between encodings,
// all over glibc iconv. The host layer loads it by name from the root and reaches it only through these
// operation vectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvkernel.h"

struct qv_nlsconv_t;
struct qv_nlssm_t;

// Statuses of the service beside the kernel's own (QV_E_NOTFOUND: the encoding is not known; QV_E_FAILED:
// iconv cannot convert the pair; QV_E_INCOMPLETE: the input ends inside a character).
// The two a pipeline's callers name, and callers log ("QVSTAT=0x%x"), are the kernel's truncation and mapping
// statuses.
constexpr qv_rc_t QV_E_NLSFULL = static_cast<qv_rc_t>(0x803FE807u);     // output filled before the input ended
constexpr qv_rc_t QV_E_UNMAPPABLE = static_cast<qv_rc_t>(0x803FE808u);  // no form in the target, or not valid text

// Encoding information: the identifier (names the locale-file directory "CEI_<id>") and the kind
// (0 single-byte, 1 multibyte).
struct qv_nlsinfo_t {
  int32_t id;
  int32_t kind;
};

// A conversion object: a pipeline (an encoding to or from kernel characters) or a transcoder (one encoding
// to another). Safe to use from several threads at once.
struct qv_nlsconv_ops {
  // Converts whole characters of in[0..inlen) into out[0..outcap). *inused and *outlen receive the bytes
  // consumed and written; on every result the output holds only whole characters. 0 when the whole input
  // was converted; QV_E_NLSFULL when the output filled first (the input is cut at a character boundary);
  // QV_E_UNMAPPABLE or QV_E_INCOMPLETE at the offending character.
  qv_rc_t (*convert)(qv_nlsconv_t *conv, const void *in, size_t inlen, void *out, size_t outcap, size_t *inused,
                     size_t *outlen);
  // The most bytes that converting inlen input bytes can produce.
  size_t (*maxout)(const qv_nlsconv_t *conv, size_t inlen);
};
struct qv_nlsconv_t {
  const qv_nlsconv_ops *ops;
  int32_t from;  // encoding numbers; -1 stands for kernel characters
  int32_t to;
};

// A string-manipulation object of one encoding: collation compare, blank and bound fills, blank test.
struct qv_nlssm_ops {
  // Compares two texts, the shorter one read as padded with the encoding's blanks: 0 when equal, else the
  // 1-based position of the first difference, negative when the first text sorts lower.
  int (*compare)(const qv_nlssm_t *sm, const void *a, int alen, const void *b, int blen, int flag);
  void (*blankfill)(const qv_nlssm_t *sm, void *buf, size_t len);
  // Fills with the lowest byte when which is 1, else with the highest.
  void (*fill)(const qv_nlssm_t *sm, int which, void *buf, size_t len);
  // 1 when every character is a blank.
  int (*isblank)(const qv_nlssm_t *sm, const void *buf, size_t len);
  // LIKE on characters: '%' any run, '_' one character (one UTF-8 sequence in encoding 20, else one byte),
  // every other byte itself; trailing blanks of the text never prevent a match. Call form: text and length,
  // pattern and length, a reserved word (0), the literal flag (1 when the pattern is a constant), the
  // address of the caller's compiled-pattern slot (this object compiles nothing and leaves the slot
  // untouched), two reserved words (0), and the address of the result byte (1 match, 0 none). 0, or
  // QV_E_INVALID for a null result address or a negative length.
  qv_rc_t (*like)(const qv_nlssm_t *sm, const void *text, int32_t tlen, const void *pat, int32_t plen,
                  int32_t reserved, int32_t literal, void **compiled, int32_t reserved2, int32_t reserved3,
                  uint8_t *result);
  // Position (in characters, 0-based) of the first occurrence of sub in text, or -1. An empty sub is found at
  // 0; an empty text finds nothing else. The last argument is reserved (0).
  int32_t (*strpos)(const qv_nlssm_t *sm, const void *text, int32_t tlen, const void *sub, int32_t slen,
                    int32_t reserved);
};
struct qv_nlssm_t {
  const qv_nlssm_ops *ops;
  int32_t encoding;
};

// Direction of a pipeline.
constexpr int32_t QVNLS_TO_KERNEL = 0;
constexpr int32_t QVNLS_FROM_KERNEL = 1;

// A locale object ("en_US" is the one locale the kernel knows): number formats and two conversions.
struct qv_locale_t;
// Integer format options.
constexpr uint32_t QVLOC_PLAIN = 0x40000;  // digits only, no group separators
// Conversions of qvlocconv.
constexpr int32_t QVLOC_TONUMBER = 0;     // decimal text to an int64_t (out), characters used (out length)
constexpr int32_t QVLOC_TOCODEPAGE = 1;   // text to the local code page (UTF-8) in a malloc'd buffer
struct qv_locale_ops {
  // Formats an integer as kernel characters (a '-' first when negative; group separators "," every three
  // digits unless QVLOC_PLAIN). 0, or QV_E_NLSFULL (nothing written but the length) when cap is too small.
  qv_rc_t (*fmtint)(qv_locale_t *loc, int64_t value, int32_t reserved, int32_t one, uint32_t options,
                    char16_t *out, size_t cap, size_t *outlen);
  // Formats a double with `digits` significant digits in the shortest of fixed and exponent form (17
  // digits give back the same double when read). Results as fmtint.
  qv_rc_t (*fmtdbl)(qv_locale_t *loc, double value, int32_t reserved, int32_t digits, int32_t one,
                    char16_t *out, size_t cap, size_t *outlen);
  // One of the conversions QVLOC_*: QVLOC_TONUMBER reads optional blanks, a sign and decimal digits into
  // *(int64_t *)out (QV_E_INVALID without digits or on overflow); QVLOC_TOCODEPAGE stores a malloc'd
  // NUL-terminated UTF-8 text in *(char **)out (QV_E_UNMAPPABLE for a broken surrogate pair).
  qv_rc_t (*convert)(qv_locale_t *loc, int32_t which, const char16_t *text, size_t len, void *out, size_t *outlen);
};
struct qv_locale_t {
  const qv_locale_ops *ops;
  char16_t name[8];
};

// The extension's vector (qv_ext_t::iface of "qvnls"); every operation takes the extension first.
struct qv_nls_ops {
  qv_rc_t (*info)(qv_ext_t *nls, int32_t encoding, qv_nlsinfo_t *out);
  qv_rc_t (*pipecreate)(qv_ext_t *nls, int32_t encoding, int32_t direction, qv_nlsconv_t **out);
  qv_rc_t (*smcreate)(qv_ext_t *nls, int32_t encoding, qv_nlssm_t **out);
  void (*smdestroy)(qv_ext_t *nls, qv_nlssm_t *sm);
  // 1 when data of encoding `from` must be transcoded to be read in encoding `to`, else 0.
  int32_t (*needxcode)(qv_ext_t *nls, int32_t from, int32_t to);
  qv_rc_t (*xcodercreate)(qv_ext_t *nls, int32_t from, int32_t to, qv_nlsconv_t **out);
  // Destroys a pipeline or a transcoder. 0, or QV_E_INVALID for a null object.
  qv_rc_t (*convdestroy)(qv_ext_t *nls, qv_nlsconv_t *conv);
  // The locale object of a 16-bit locale name; the kernel's own, never destroyed. QV_E_NOTFOUND for a
  // locale other than "en_US".
  qv_rc_t (*locale)(qv_ext_t *nls, const char16_t *name, size_t len, qv_locale_t **out);
};

inline const qv_nls_ops *qvnlsops(const qv_ext_t *nls) { return static_cast<const qv_nls_ops *>(nls->iface); }
