// Request bodies and replies of the data server's request methods: a bounds-checked reader over a received
// body, replies built in the connection's send buffer, and the handle IDs of a connection resolved to their
// handles with their kind checked.
#pragma once

#include <cstdint>
#include <cstring>

#include "hpgcb.h"
#include "hptok.h"
#include "hsrc.h"

struct hp_yhehdl_t;
struct hp_ycehdl_t;
struct hp_ydehdl_t;

constexpr hs_rc_t HP_RC_NOBODY = hs_rc(0x80000344);  // no body, or a body shorter than its fields
constexpr hs_rc_t HP_RC_BADID = hs_rc(0x8000032c);   // unknown handle ID
constexpr hs_rc_t HP_RC_NOMEMH = hs_rc(0x8000034c);  // no memory for a handle or a buffer

// Kind tags of the handles registered in a connection's ID table.
constexpr uint32_t HP_TAG_YHE = 0x59484531;  // domain
constexpr uint32_t HP_TAG_YDE = 0x59444531;  // directory listing
constexpr uint32_t HP_TAG_YCE = 0x59434531;  // utility file
constexpr uint32_t HP_TAG_YOE = 0x594f4531;  // open table

// A received body read front to back. Every read past its end marks the reader bad and yields zeros, so a
// truncated body is found by one test at the end.
struct hp_body_t {
  const char *p;
  int64_t len;
  int64_t pos = 0;
  bool bad = false;
  hp_body_t(const char *data, int64_t n) : p(data), len(n) {}
  const char *bytes(int64_t n) {
    static const char zeros[64] = {};
    if (bad || n < 0 || n > len - pos) {
      bad = true;
      return n <= 64 ? zeros : nullptr;
    }
    const char *r = p + pos;
    pos += n;
    return r;
  }
  int32_t i32();
  int64_t i64();
  // A counted text: a 32-bit length then that many bytes; length 0 (or a negative one) is absent (null).
  const char *text(int32_t *n);
  void fixed(char *out, int32_t n) {
    const char *b = bytes(n);
    if (b != nullptr) std::memcpy(out, b, static_cast<size_t>(n));
    else std::memset(out, 0, static_cast<size_t>(n));
  }
};

// Receives the body of the call's request into the receive buffer: its length, or a negative status
// (0x80000344 for a body below `min` bytes, 0x8000035d when the client went away).
hs_rc_t hpgetbody(hp_methcall_t *call, int64_t min, hp_body_t *body);

// Grows the send buffer to at least n bytes (its contents are lost): 0 or 0x8000034c.
hs_rc_t hpsndneed(HPDGCB *gcb, int32_t n);
// Fills a reply header at `buf`: kind, total length, "RPLY", wire status and severity of `status`.
void hprplyhdr(char *buf, int32_t kind, int32_t length, hs_rc_t status);
// Builds a reply of `kind` in the send buffer with `status`, its message (the text of the status with its
// NUL, `withmsg` true) or a zero message length, then `extra` bytes, and sends it.
hs_rc_t hprplymsg(HPDGCB *gcb, int32_t kind, hs_rc_t status, bool withmsg, const void *extra, int32_t extralen);
// A bare 20-byte reply.
hs_rc_t hprplybare(HPDGCB *gcb, int32_t kind, hs_rc_t status);

// The handle that `id` names in the connection's ID table when it is of the kind `tag`; else null after the
// line "BUGCHECK:(<file>/<line>) INVALID ID: GCB=0x.. ID=..".
void *hpidget(HPDGCB *gcb, int32_t id, uint32_t tag, const char *file, int line);
hp_yhehdl_t *hpyheget(HPDGCB *gcb, int32_t id, const char *file, int line);

// The connection's user token, as access checks and audit records take it.
hp_usertok_t hpgcbuser(const HPDGCB *gcb);

// Trailing blanks (and NULs) of a fixed field: the length without them.
int32_t hptrim(const char *s, int32_t n);
// A path of a request: up to its first NUL or the end of the count.
int32_t hppathlen(const char *s, int32_t n);
