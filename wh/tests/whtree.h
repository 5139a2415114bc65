// Helpers of the WHERE tests: trees built node by node from the pool, a writer of the stored tree form, and a
// holder that frees a tree at the end of a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "danumcvt.h"
#include "hsenc64.h"
#include "hsmem.h"
#include "whnode.h"

namespace whtest {

inline wh_node_t *node(int kind) {
  wh_node_t *n = nullptr;
  EXPECT_EQ(whnewnode(&n), 0);
  n->kind = static_cast<int16_t>(kind);
  return n;
}

inline wh_node_t *num(double v, int dtmark = 0) {
  wh_node_t *n = node(WH_LITN);
  n->vtype = -8;
  n->u.litn.value = v;
  std::memcpy(n->u.litn.key, &v, 8);
  hsdkey(n->u.litn.key, 8);
  n->u.litn.dtmark = dtmark;
  return n;
}

inline wh_node_t *str(const std::string &s) {
  wh_node_t *n = node(WH_LITC);
  n->vtype = static_cast<int16_t>(s.size());
  n->u.litc.len = static_cast<int32_t>(s.size());
  if (s.size() <= WH_INLINE) {
    n->u.litc.text = n->u.litc.buf;
  } else {
    n->u.litc.text = static_cast<char *>(hsmalloc(s.size()));
  }
  std::memcpy(n->u.litc.text, s.data(), s.size());
  return n;
}

// A column reference: its name, byte offset in the row and vtype (-8 double, else character length).
inline wh_node_t *col(const std::string &name, int64_t offset, int vtype) {
  wh_node_t *n = node(WH_NAME);
  n->vtype = static_cast<int16_t>(vtype);
  std::memcpy(n->u.name.name, name.data(), name.size());
  n->u.name.namelen = static_cast<int16_t>(name.size());
  n->u.name.offset = offset;
  n->u.name.collen = static_cast<int16_t>(vtype < 0 ? -vtype : vtype);
  return n;
}

inline wh_node_t *op(int kind, std::initializer_list<wh_node_t *> kids) {
  wh_node_t *n = node(kind);
  int32_t i = 0;
  for (wh_node_t *k : kids) EXPECT_EQ(whsetkid(n, i++, k), 0);
  return n;
}

inline wh_node_t *opv(int kind, const std::vector<wh_node_t *> &kids) {
  wh_node_t *n = node(kind);
  int32_t i = 0;
  for (wh_node_t *k : kids) EXPECT_EQ(whsetkid(n, i++, k), 0);
  return n;
}

inline wh_node_t *setn(const std::vector<double> &v) {
  wh_node_t *n = node(WH_SETN);
  n->u.set.width = 8;
  n->u.set.count = static_cast<int32_t>(v.size());
  n->u.set.list = hsmalloc(v.size() * 8 + 1);
  if (!v.empty()) std::memcpy(n->u.set.list, v.data(), v.size() * 8);
  return n;
}

inline wh_node_t *setc(const std::vector<std::string> &v, int width) {
  wh_node_t *n = node(WH_SETC);
  n->u.set.width = width;
  n->u.set.count = static_cast<int32_t>(v.size());
  auto *p = static_cast<char *>(hsmalloc(v.size() * width + 1));
  std::memset(p, ' ', v.size() * width);
  for (size_t i = 0; i < v.size(); ++i) std::memcpy(p + i * width, v[i].data(), v[i].size());
  n->u.set.list = p;
  return n;
}

// Frees the tree when the holder goes.
struct Tree {
  wh_node_t *root = nullptr;
  Tree() = default;
  explicit Tree(wh_node_t *r) : root(r) {}
  ~Tree() { whfree(&root, nullptr, nullptr); }
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;
  wh_node_t *operator->() const { return root; }
};

// A writer of the stored tree form, for tests.
struct Writer {
  std::vector<uint8_t> b;
  int version = 9;
  void u8s(const void *p, size_t n) {
    auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
  }
  void i32(int32_t v) {
    uint8_t x[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    u8s(x, 4);
  }
  void tag() { u8s(version == 9 ? "0009" : "0006", 5); }
  // Prefix word, tag, host fields and (version 9) the word and reserved bytes.
  void head(bool native = false, int32_t prefix = 0) {
    i32(prefix);
    section(native);
  }
  void section(bool native) {
    tag();
    u8s(native ? "WNT    " : "********", 8);
    u8s(native ? "Windows " : "********", 8);
    if (version == 9) {
      i32(0);
      for (int i = 0; i < 16; ++i) b.push_back(0);
    }
  }
  void hdr(int32_t kind, int32_t count, int32_t vtype) {
    i32(kind);
    i32(count);
    i32(vtype);
  }
  void bytes(const std::string &s) {
    i32(static_cast<int32_t>(s.size()));
    u8s(s.data(), s.size());
  }
  void name(int kind, const std::string &n, int32_t collen = 8, int32_t offset = 0, int32_t colnum = 1,
            int32_t vtype = -8) {
    hdr(kind, 0, vtype);
    if (version == 9) bytes(n);
    bytes(n);
    if (kind == WH_NAME) {
      i32(collen);
      i32(offset);
      i32(colnum);
    }
  }
  void ibm(double v) {
    unsigned char x[8];
    qvzctdbl(v, x, 8);
    u8s(x, 8);
  }
  void litn(double v, int32_t mark = 0, double native = 0, bool distinct = false) {
    hdr(WH_LITN, 0, -8);
    ibm(v);
    double nv = distinct ? native : v;
    u8s(&nv, 8);
    i32(mark);
  }
  void litc(const std::string &s, int kind = WH_LITC) {
    if (version == 9) {
      hdr(kind, 0, static_cast<int32_t>(s.size()));
      bytes(s);
      bytes(s);
    } else {
      hdr(kind, static_cast<int32_t>(s.size()) + 1, static_cast<int32_t>(s.size()));
      u8s(s.data(), s.size());
      b.push_back(0);
    }
  }
  void setn(const std::vector<double> &v) {
    hdr(WH_SETN, 0, -8);
    i32(8);
    i32(static_cast<int32_t>(v.size()));
    for (double d : v) ibm(d);
  }
  void setc(const std::vector<std::string> &v, int32_t width) {
    hdr(WH_SETC, 0, width);
    i32(width);
    i32(static_cast<int32_t>(v.size()));
    for (const std::string &s : v) {
      std::string e = s;
      e.resize(width, ' ');
      u8s(e.data(), e.size());
    }
  }
  void fmt(const std::string &n, int32_t w, int32_t d) {
    hdr(WH_FMT, 0, 0);
    bytes(n);
    i32(w);
    i32(d);
  }
  void func(const std::string &n) {
    hdr(WH_FUNC, 0, -8);
    bytes(n);
  }
  void op(int kind, int32_t count) { hdr(kind, count, -8); }
};

}  // namespace whtest
