// A reader of a received message body: big-endian integers, length-prefixed texts and fixed runs of bytes,
// each checked against what is left, so a damaged length stops the reader instead of reading past the body.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

struct hs_bodyrd_t {
  const unsigned char *p;
  int64_t left;
  bool ok = true;  // false from the first field that did not fit; every later read then fails too

  int32_t i32() {
    if (!ok || left < 4) {
      ok = false;
      return 0;
    }
    uint32_t u;
    std::memcpy(&u, p, 4);
    p += 4;
    left -= 4;
    return static_cast<int32_t>(ntohl(u));
  }
  // Two big-endian words, the high one first.
  int64_t i64() {
    const uint64_t hi = static_cast<uint32_t>(i32());
    const uint64_t lo = static_cast<uint32_t>(i32());
    return static_cast<int64_t>((hi << 32) | lo);
  }
  // A text field (a 4-byte length, then its bytes, not terminated); a length below 0 or past the body fails
  // with an empty text of length 0.
  const char *text(int32_t *len) {
    const int32_t n = i32();
    if (!ok || n < 0 || n > left) {
      ok = false;
      *len = 0;
      return "";
    }
    const char *t = reinterpret_cast<const char *>(p);
    p += n;
    left -= n;
    *len = n;
    return t;
  }
  // The next n bytes, or null when fewer are left.
  const unsigned char *bytes(int64_t n) {
    if (!ok || n < 0 || left < n) {
      ok = false;
      return nullptr;
    }
    const unsigned char *t = p;
    p += n;
    left -= n;
    return t;
  }
};
