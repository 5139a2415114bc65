// Decoding of an encoded password in place through the host's decoder extension "ZZORDEC".
#pragma once

#include <cstdint>

// The decoder extension's object: decodes a text with a decoder the host made (0 with a result block and its
// length, -1 when the text cannot be decoded, else the host's status), frees a result block, releases the
// decoder.
struct mcndecext_t {
  int32_t (*decode)(mcndecext_t *ext, void *decoder, const char *text, int32_t length, char **out,
                    int32_t *outlen);
  void (*freeresult)(mcndecext_t *ext, char *out);
  void (*release)(mcndecext_t *ext, void *decoder);
};

constexpr int32_t MC_RC_PWDECODE = static_cast<int32_t>(0x80172109);
constexpr int32_t MC_PWMAX = 128;  // the longest decoded password

// Decodes the text of *length bytes in the caller's area of capacity bytes, in place. Without the decoder
// extension the text stays as it is and the result is 0. A decoded text is copied only when it fits the area
// and MC_PWMAX characters; otherwise, and when the decoder cannot decode the text, MC_RC_PWDECODE. The
// decoder's own copy of the result is wiped before it is freed.
int32_t mcpwdecode(char *text, int32_t *length, int32_t capacity);
