// Request bodies of the table methods for the tests: the open request with the fields a test sets, one
// column definition, the close request.
#pragma once

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hpdomtest.h"

namespace hpoe {

using hpdom::Body;

// The fields of a table open request a test sets; the others are zero, blank or absent.
struct Open {
  int32_t dom = 0;
  std::string name = "T", type = "DATA";
  uint32_t flags = 0x1;
  int32_t bufsize = 240;
  std::string pass;
  int32_t ioblock = 4096;
  int32_t asyncix = 0;  // non-zero: index definitions are queued for the index status request
  std::string optname, opttext;
  int32_t d = 0, univ = 0;
  std::string acl;
  int32_t acllist = 0;
  int32_t noindex = 0;  // non-zero: the open's clauses are planned without its indexes
  int64_t first = 0, last = 0;
  std::string cipher;
  std::string keytext;
  int32_t keylen = -1;  // -1: the key text's length
  int64_t memsize = 0;
  int32_t whopts = 0;  // WHERE options of the open (0x2: YOEWSE answers with the planning trace)
  std::string subst_a, subst_b;
  int32_t ixratio = -1, gennum = -1000, gencount = 0;
  double gentime = 0;
  int32_t binkey = 0, keyform = 0;
  std::string extra;  // bytes sent behind the last section
  std::string body() const {
    Body x;
    x.i32(static_cast<uint32_t>(dom)).fixed(name, 32).fixed(type, 8).i32(flags).i32(0);
    x.i32(static_cast<uint32_t>(bufsize)).fixed("", 8, '\0').text(pass);
    x.fixed("", 8).i64(0).i64(0).i32(1).i32(static_cast<uint32_t>(ioblock)).i32(static_cast<uint32_t>(asyncix)).i32(0).i32(0).i32(0).i32(
        static_cast<uint32_t>(-1));
    x.text(optname).text(opttext);
    x.i32(static_cast<uint32_t>(d)).i32(static_cast<uint32_t>(univ)).text(acl);
    x.i32(static_cast<uint32_t>(acllist)).i32(static_cast<uint32_t>(noindex)).i32(0).i64(static_cast<uint64_t>(first)).i64(static_cast<uint64_t>(last));
    x.i32(1).fixed("", 4, '\0').i32(0).i32(0).i32(0).i32(0).i32(0).fixed(cipher, 8);
    x.i32(static_cast<uint32_t>(keylen >= 0 ? keylen : static_cast<int32_t>(keytext.size()))).fixed(keytext, 40, '\0');
    x.i32(static_cast<uint32_t>(whopts)).i32(0).fixed("", 8).i64(static_cast<uint64_t>(memsize)).i32(0).i32(2).i32(2);
    x.fixed(subst_a, 8).fixed(subst_b, 8).i32(static_cast<uint32_t>(ixratio)).i32(static_cast<uint32_t>(gennum));
    x.i32(static_cast<uint32_t>(gencount));
    uint64_t g;
    std::memcpy(&g, &gentime, 8);
    x.i64(g).fixed("", 40, '\0').i32(0).i32(0).i64(0).i32(0).i32(static_cast<uint32_t>(binkey)).i32(0).i32(0);
    x.fixed(binkey != 0 ? std::string(64, 'k') : "", 64, '\0').i32(static_cast<uint32_t>(keyform)).i32(0).i32(0);
    return x.b + extra;
  }
};

// A column of a YVEDEF request.
struct Col {
  std::string name;
  uint8_t type;  // 1 numeric, 2 character
  int32_t length;
  int32_t offset;
  uint8_t sortbyte;
  bool minmax;
  std::string label;
  std::string format = "BEST";
  Col(std::string n, uint8_t t, int32_t len, int32_t off = 0, uint8_t sb = 0, bool mm = false, std::string lab = "")
      : name(std::move(n)), type(t), length(len), offset(off), sortbyte(sb), minmax(mm), label(std::move(lab)) {}
};

inline std::string coldef(int32_t id, int32_t rowlen, int32_t ncols, int32_t num, const Col &c, int32_t labellen = -1) {
  Body x;
  x.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(rowlen)).i32(static_cast<uint32_t>(ncols));
  x.i32(static_cast<uint32_t>(num)).i32(0).fixed(c.name, 32);
  std::string b8(8, '\0');
  b8[0] = static_cast<char>(c.type);
  b8[5] = static_cast<char>(c.sortbyte);
  x.b += b8;
  x.i32(static_cast<uint32_t>(labellen >= 0 ? labellen : static_cast<int32_t>(c.label.size())));
  x.b += c.label;
  // The attribute block.
  x.i32(0).i32(static_cast<uint32_t>(c.offset));
  x.b += std::string{static_cast<char>(c.length >> 8), static_cast<char>(c.length)};
  x.i32(static_cast<uint32_t>(num)).fixed(c.format, 32);
  x.b += std::string("\0\x0c\0\0", 4);
  x.fixed("", 32);
  x.b += std::string(4, '\0');
  x.i32(c.minmax ? 1 : 0).fixed("", 12, '\0').i32(0).i32(0).i32(0).i32(0);
  x.b += std::string(5, '\0');
  return x.b;
}

inline std::string closebody(int32_t id, uint32_t cflags = 0, int32_t n = 0, const std::vector<int32_t> &keys = {},
                      const std::string &name8 = std::string(8, '\0'), const std::string &label = "",
                      int32_t l1 = -1) {
  Body x;
  x.i32(static_cast<uint32_t>(id)).i32(cflags).fixed("", 8, '\0');
  x.b += std::string(2, '\0');
  x.i32(static_cast<uint32_t>(n)).i32(static_cast<uint32_t>(l1 >= 0 ? l1 : static_cast<int32_t>(4 * keys.size())));
  for (int32_t k : keys) x.i32(static_cast<uint32_t>(k));
  x.b += name8;
  x.text(label);
  return x.b;
}

// The outcome of an open served in-process: what the dispatcher returned, the open reply, and the table's
// handle ID (0 when the open failed).
struct Opened {
  int rc = -99;
  hpdom::Reply reply;
  int32_t id = 0;
};

// Sends the open request `o` on `c`, serves it on a thread as the dispatcher does, acknowledges the open
// reply and reads the column and index lists that follow it.
inline Opened open(hpdom::Conn &c, const Open &o) {
  Opened out;
  c.send(YOEOPN, o.body());
  std::thread server([&] { out.rc = hpdispatch(c.c.gcb); });
  out.reply = c.reply();
  const hpdom::Reply &r = out.reply;
  if (r.kind() == 136) {
    char ack = 0;
    hptest::writeall(c.c.peer, &ack, 1);
    const size_t g = 24 + r.be(20);
    out.id = static_cast<int32_t>(r.be(g));
    const int n = static_cast<int>(r.be(g + 28) + r.be(g + 32));
    for (int i = 0; i < n; ++i) (void)c.reply();
  }
  server.join();
  return out;
}

}  // namespace hpoe
