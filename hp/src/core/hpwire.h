// Byte layouts of the method wire protocol: request header, reply header, greeting and server init packet.
// Header and init-packet integers travel in the server's own byte order; body integers, the status reply's
// text length and the greeting's integers are big-endian.
#pragma once

#include <cstdint>

struct hp_methhdr_t {
  int32_t id;      // method id, 0 to 123 address the method table
  int32_t length;  // total length, header included
  char tag[4];     // "METH"
};
static_assert(sizeof(hp_methhdr_t) == 12);

struct hp_rplyhdr_t {
  int32_t kind;      // reply kind
  int32_t length;    // total length, header included
  char tag[4];       // "RPLY"
  int32_t status;    // wire status (status reply)
  int32_t severity;  // severity (status reply) or a method's flag
};
static_assert(sizeof(hp_rplyhdr_t) == 20);

// Reply kinds the core writes.
constexpr int32_t HP_RPLY_STATUS = 16;
constexpr int32_t HP_RPLY_SIMPLE = 77;
constexpr int32_t HP_RPLY_KEEP = -1;

struct hp_greeting_t {
  char version[8];     // "5.2 " and four zero bytes
  char platform[8];    // "NT" and six blanks
  char zero1[20];
  uint8_t three[4];    // big-endian 3
  uint8_t fiftytwo[4]; // big-endian 52
  uint8_t pid[4];      // big-endian process id
  char zero2[12];
};
static_assert(sizeof(hp_greeting_t) == 60);

struct hp_initpkt_t {
  int32_t length;     // 4 to 44, these four bytes included
  char token[28];     // the user token, transformed
  char osuser[12];    // NUL-terminated, at most 8 characters
};
static_assert(sizeof(hp_initpkt_t) == 44);

// The largest request the server reads: totals and encoded bodies beyond it are refused before any buffer
// grows.
constexpr int64_t HP_REQ_MAX = 64 * 1024 * 1024;

// Big-endian integers of bodies.
inline void hpput32(void *p, uint32_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}
inline uint32_t hpget32(const void *p) {
  auto *b = static_cast<const uint8_t *>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
