// The kernel's national-language service: encoding information, pipelines between an encoding and the
// kernel's 16-bit characters (UTF-16LE), string-manipulation objects and transcoders between encodings,
// all over glibc iconv. The host layer reaches it only through these operation slots.
#pragma once

#include <cstddef>
#include <cstdint>

struct qvnls_t;
struct qvnls_conv_t;
struct qvnls_sm_t;

// Statuses of the service (kernel group 0x3F: no message text).
constexpr int32_t QVNLS_RC_UNKNOWN = static_cast<int32_t>(0x803FC401u);     // encoding not known
constexpr int32_t QVNLS_RC_NOMEM = static_cast<int32_t>(0x803FC002u);       // no memory
constexpr int32_t QVNLS_RC_FAILED = static_cast<int32_t>(0x803FC009u);      // iconv cannot convert the pair
constexpr int32_t QVNLS_RC_FULL = static_cast<int32_t>(0x803FC402u);        // output filled before the input ended
constexpr int32_t QVNLS_RC_UNMAPPABLE = static_cast<int32_t>(0x803FC403u);  // a character has no form in the target, or the input is not valid text
constexpr int32_t QVNLS_RC_INCOMPLETE = static_cast<int32_t>(0x803FC404u);  // the input ends inside a character

// Encoding information: the identifier (names the locale-file directory "CEI_<id>") and the kind
// (0 single-byte, 1 multibyte).
struct qvnls_info_t {
  int32_t id;
  int32_t kind;
};

// A conversion object: a pipeline (an encoding to or from kernel characters) or a transcoder (one encoding
// to another). Safe to use from several threads at once.
struct qvnls_convops_t {
  // Converts whole characters of in[0..inlen) into out[0..outcap). *inused and *outlen receive the bytes
  // consumed and written; on every result the output holds only whole characters. 0 when the whole input
  // was converted; QVNLS_RC_FULL when the output filled first (the input is cut at a character boundary);
  // QVNLS_RC_UNMAPPABLE or QVNLS_RC_INCOMPLETE at the offending character.
  int32_t (*convert)(qvnls_conv_t *conv, const void *in, size_t inlen, void *out, size_t outcap, size_t *inused,
                     size_t *outlen);
  // The most bytes that converting inlen input bytes can produce.
  size_t (*maxout)(const qvnls_conv_t *conv, size_t inlen);
};
struct qvnls_conv_t {
  const qvnls_convops_t *ops;
  int32_t from;  // encoding numbers; -1 stands for kernel characters
  int32_t to;
};

// A string-manipulation object of one encoding: collation compare, blank and bound fills, blank test.
struct qvnls_smops_t {
  // Compares two texts, the shorter one read as padded with the encoding's blanks: 0 when equal, else the
  // 1-based position of the first difference, negative when the first text sorts lower.
  int (*compare)(const qvnls_sm_t *sm, const void *a, int alen, const void *b, int blen, int flag);
  void (*blankfill)(const qvnls_sm_t *sm, void *buf, size_t len);
  // Fills with the lowest byte when which is 1, else with the highest.
  void (*fill)(const qvnls_sm_t *sm, int which, void *buf, size_t len);
  // 1 when every character is a blank.
  int (*isblank)(const qvnls_sm_t *sm, const void *buf, size_t len);
};
struct qvnls_sm_t {
  const qvnls_smops_t *ops;
  int32_t encoding;
};

// Direction of a pipeline.
constexpr int32_t QVNLS_TO_KERNEL = 0;
constexpr int32_t QVNLS_FROM_KERNEL = 1;

struct qvnls_ops_t {
  int32_t (*info)(qvnls_t *nls, int32_t encoding, qvnls_info_t *out);
  int32_t (*pipecreate)(qvnls_t *nls, int32_t encoding, int32_t direction, qvnls_conv_t **out);
  int32_t (*smcreate)(qvnls_t *nls, int32_t encoding, qvnls_sm_t **out);
  void (*smdestroy)(qvnls_t *nls, qvnls_sm_t *sm);
  // 1 when data of encoding `from` must be transcoded to be read in encoding `to`, else 0.
  int32_t (*needxcode)(qvnls_t *nls, int32_t from, int32_t to);
  int32_t (*xcodercreate)(qvnls_t *nls, int32_t from, int32_t to, qvnls_conv_t **out);
  // Destroys a pipeline or a transcoder. 0, or QVNLS_RC_FAILED for a null object.
  int32_t (*convdestroy)(qvnls_t *nls, qvnls_conv_t *conv);
};
struct qvnls_t {
  const qvnls_ops_t *ops;
};
