// Uniquely named work directories under a given directory ("<prefix>_<pid>_<counter>", both parts eight
// upper-case hexadecimal digits).
#pragma once

#include <cstdint>

#include "hsrc.h"

struct qv_hconn_t;

constexpr int32_t DA_TMPNAME_MAX = 256;  // the composed path with its NUL
constexpr int32_t DA_TMPPREFIX_MAX = 13;

constexpr hs_rc_t DA_RC_TMPNODIR = hs_rc(0x80000225);
constexpr hs_rc_t DA_RC_TMPACCESS = hs_rc(0x80000224);
constexpr hs_rc_t DA_RC_TMPEXAMINE = hs_rc(0x80000252);
constexpr hs_rc_t DA_RC_TMPNOSPACE = hs_rc(0x80000229);
constexpr hs_rc_t DA_RC_TMPCREATE = hs_rc(0x80000220);

// Makes a new directory under `dir` (`dirlen` bytes, -1: NUL-terminated) named "<prefix>_%8.8X_%8.8X" with
// the process id and a counter that starts at the current time in seconds plus one and moves on while the
// name exists. An empty prefix is "TEMP"; one longer than 13 characters, or one holding "/", is refused with
// 0x80000220. On success `out` (at least
// DA_TMPNAME_MAX bytes) holds the new directory's path, NUL-terminated, and *outlen its length; on failure
// `out` is an empty text. `hfs` is the library's Hadoop file system (null for a local directory): there the
// directory is asked through it (0x800b0004 when that fails), a name is proved free before it is made, and
// ten failed makes give 0x80000254.
hs_rc_t datmpname(void *libctx, const char *dir, int32_t dirlen, const char *prefix, int32_t prefixlen, char *out,
                  int32_t *outlen, qv_hconn_t *hfs);
