// Shared by the member open tests: the open reply, its column, index, generation and fourth-stream entries
// as the data server sends them (integers big-endian), built field by field from a record of values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../../eng/tests/fakepeer.h"

namespace oereply {

using fakepeer::BIG;
using fakepeer::Bytes;

// Takes 64 bits so that sizes and signed values pass without a cast at the call; just the low 32
// bits go out, so -1 becomes four 0xFF bytes.
inline void i32(Bytes &b, int64_t v) { fakepeer::put32(b, static_cast<uint32_t>(v), BIG); }
inline void i64(Bytes &b, int64_t v) { fakepeer::put64(b, static_cast<uint64_t>(v)); }
// High byte first, built by hand: 0x0102 goes out as 01 02, and bits above the low 16 are dropped.
inline void i16(Bytes &b, int32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// Exactly n bytes whatever the length of s: "X" with n 32 is followed by 31 pads, and a longer
// string is cut without notice.
inline void fixed(Bytes &b, const std::string &s, size_t n, char pad = ' ') {
  std::string t = s;
  t.resize(n, pad);
  fakepeer::puttext(b, t);
}
// A 32-bit byte count, then the bytes with no terminator; an empty string is just four zero bytes.
inline void text(Bytes &b, const std::string &s) {
  i32(b, static_cast<int64_t>(s.size()));
  fakepeer::puttext(b, s);
}

// The open reply's values (R numbers of the reply table).
struct Reply {
  std::string text;
  int32_t mid = 7;
  int64_t nobs = 0;
  // ncols and nidx are sent as set, not counted from any entries, so a test keeps them in step
  // with the Column and index entries it builds.
  int32_t rowlen = 16, blkrows = 4, dport = 0, ncols = 0, nidx = 0;
  std::string stamp = "DATA    ", label;
  std::string dhost;
  int64_t deleted = 0;
  int32_t nkeys = 0;
  std::vector<int32_t> keys;
  int32_t nxent = 0;
  std::string compname = "        ";
  int32_t encrypted = 0;
  int32_t keyarealen = 0;
  std::string keyarea;
  int32_t partcols = 0, genlimit = 0, gencount = 0, flags = 0;
  std::string v6, v7;
  int32_t release = 0x0940, xcolcnt = 0, r66 = 0, strong = 0, cipher = 0;
  // The fields carry no tags, so the order and width of these calls are the layout: one added,
  // dropped or resized shifts all that follow.
  Bytes bytes() const {
    Bytes b;
    // Qualified because the member text hides the function of that name inside this struct.
    oereply::text(b, text_or());
    i32(b, mid);
    i64(b, nobs);
    i32(b, rowlen);
    i32(b, 0);
    i32(b, blkrows);
    i32(b, dport);
    i32(b, ncols);
    i32(b, nidx);
    for (int i = 0; i < 5; ++i) i32(b, 0);
    fixed(b, stamp, 8);
    fixed(b, "", 16, '\0');
    oereply::text(b, label);
    i64(b, 19);
    i64(b, 20);
    oereply::text(b, "");
    oereply::text(b, dhost);
    i64(b, deleted);
    fixed(b, "XSTAMP!!", 8);
    i16(b, 0x0102);
    i32(b, nkeys);
    // The list's length in bytes, while nkeys above is sent independently: two keys give 8 here.
    i32(b, static_cast<int64_t>(4 * keys.size()));
    for (int32_t k : keys) i32(b, k);
    for (int i = 0; i < 3; ++i) i32(b, 0);
    fixed(b, "", 16, '\0');
    i32(b, nxent);
    fixed(b, "", 4, '\0');
    i32(b, 35);
    i32(b, 0);
    i32(b, 0);
    fixed(b, compname, 8);
    i32(b, encrypted);
    for (int i = 0; i < 6; ++i) i32(b, 0);
    i64(b, 0);
    fixed(b, "", 16, '\0');
    i32(b, 0);
    i64(b, 0x500000003);
    for (int i = 0; i < 3; ++i) i32(b, 0);
    i32(b, keyarealen);
    // The area fills 40 bytes even when keyarealen says less.
    fixed(b, keyarea, 40, '\0');
    i32(b, 0);
    i32(b, partcols);
    i32(b, genlimit);
    i32(b, gencount);
    i32(b, flags);
    fixed(b, "", 40, '\0');
    oereply::text(b, v6);
    i32(b, release);
    oereply::text(b, v7);
    i32(b, xcolcnt);
    i32(b, r66);
    i32(b, strong);
    i32(b, cipher);
    i32(b, 0);
    return b;
  }
  std::string text_or() const { return text; }
};

// A column entry (C numbers of the column table).
struct Column {
  int32_t c1 = 1;
  std::string name = "X";
  uint8_t type = 1, key = 0;
  std::string label;
  int32_t c6 = 0, pos = 0;
  int32_t len = 8;
  int32_t c9 = 1;
  std::string fmt, inf;
  int32_t fmtw = 0, fmtd = 0, infw = 0, infd = 0;
  bool extra = false;
  std::string x, y;
  Bytes bytes() const {
    Bytes b;
    i32(b, c1);
    fakepeer::puttext(b, "NAME");
    fixed(b, name, 32);
    // The type is the first of these eight bytes and key the sixth.
    const uint8_t f[8] = {type, 0, 3, 0, 0, key, 6, 0};
    b.insert(b.end(), f, f + 8);
    oereply::text(b, label);
    i32(b, c6);
    i32(b, pos);
    i16(b, len);
    i32(b, c9);
    // Without a format the field is 32 zero bytes, not blanks.
    if (fmt.empty()) fixed(b, "", 32, '\0');
    else fixed(b, fmt, 32);
    i16(b, fmtw);
    i16(b, fmtd);
    if (inf.empty()) fixed(b, "", 32, '\0');
    else fixed(b, inf, 32);
    i16(b, infw);
    i16(b, infd);
    i32(b, extra ? 1 : 0);
    fixed(b, "", 12, '\0');
    // The values 20 to 26 differ, so a reader that is off by a field picks up a recognisably wrong
    // number.
    for (int i = 0; i < 4; ++i) i32(b, 20 + i);
    i16(b, 24);
    i16(b, 25);
    b.push_back(26);
    oereply::text(b, x);
    oereply::text(b, y);
    return b;
  }
};

inline Bytes indexentry(const std::string &name, int64_t i2, int32_t flags, const std::vector<int32_t> &cols) {
  Bytes b;
  fixed(b, name, 32);
  i64(b, i2);
  i32(b, flags);
  i32(b, static_cast<int64_t>(cols.size()));
  text(b, "lo");
  text(b, "hi");
  std::string c;
  // Copies each number in the host's own byte order, unlike the i32 fields; two columns make an
  // 8-byte text after a count of 2.
  for (int32_t k : cols) c.append(reinterpret_cast<const char *>(&k), 4);
  text(b, c);
  return b;
}

}  // namespace oereply
