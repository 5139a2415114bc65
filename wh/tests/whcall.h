// Test helper of the WHERE function tests: builds a call record the way the row evaluator does (numbers in
// doubles owned by the slot, texts in buffers of exactly their length), finds the function through xffind and
// calls it through whfncall.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "whfntab.h"
#include "xfmt.h"

namespace whtest {

inline double missing() {
  const uint64_t bits = 0xFFFFD10000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}
inline bool ismissing(double d) { return (bits(d) >> 48) == 0xFFFF; }

const double M = missing();

// One argument: a number, a text, or an absent slot (a null value pointer).
struct A {
  uint8_t kind;
  double num = 0;
  std::string text;
  A(double x) : kind(WH_ARGNUM), num(x) {}  // NOLINT: implicit on purpose
  A(int x) : kind(WH_ARGNUM), num(x) {}     // NOLINT
  A(const char *s) : kind(WH_ARGCHAR), text(s) {}  // NOLINT
  A(std::string s) : kind(WH_ARGCHAR), text(std::move(s)) {}  // NOLINT
  static A none() {
    A a(0.0);
    a.kind = 0;
    return a;
  }
};

// What a call gave.
struct R {
  int32_t status = 0;
  double num = 0;
  std::string text;
  std::vector<uint8_t> flags;
  // The index of the only marked slot, -1 for none, -2 for several.
  int marked() const {
    int at = -1;
    for (size_t i = 0; i < flags.size(); i++) {
      if (flags[i] & 1) at = at == -1 ? static_cast<int>(i) : -2;
    }
    return at;
  }
};

inline int32_t code_of(const char *name) {
  int64_t code = 0;
  wh_fninfo_t info{};
  EXPECT_EQ(xffind(name, static_cast<int32_t>(std::strlen(name)), 'U', &info, &code), 0) << name;
  return static_cast<int32_t>(code);
}

// A call record with its own argument storage; reusable for several calls like an evaluator's node.
class Node {
 public:
  explicit Node(const char *name, size_t nargs) : code_(code_of(name)) {
    wh_fninfo_t info{};
    int64_t c = code_;
    xffind(nullptr, 0, 'U', &info, &c);
    flags_ = info.flags;
    slots_.resize(nargs);
    nums_.resize(nargs);
    texts_.resize(nargs);
    bufs_.resize(nargs);
    rec_.kind = 1;
    rec_.mode = 1;
    rec_.context = ctx_;
    rec_.count = static_cast<int64_t>(nargs);
    rec_.slots = slots_.data();
  }
  ~Node() { whcallrel(&rec_); }
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;

  wh_callrec_t &rec() { return rec_; }
  void context(void *charset) { ctx_[0] = charset; }

  // Stores the arguments (each text in a heap buffer of exactly its length) and calls with a character
  // result of `cap` bytes (heap, exactly cap) when the row returns one.
  R call(const std::vector<A> &args, int cap = 200) {
    for (size_t i = 0; i < args.size(); i++) {
      slots_[i].flag = 0;
      slots_[i].kind = args[i].kind == 0 ? WH_ARGNUM : args[i].kind;
      if (args[i].kind == WH_ARGCHAR) {
        bufs_[i].reset(new char[args[i].text.size() + (args[i].text.empty() ? 1 : 0)]);
        std::memcpy(bufs_[i].get(), args[i].text.data(), args[i].text.size());
        texts_[i] = {static_cast<int16_t>(args[i].text.size()), static_cast<int16_t>(args[i].text.size()),
                     bufs_[i].get()};
        slots_[i].value = &texts_[i];
      } else if (args[i].kind == WH_ARGNUM) {
        nums_[i] = args[i].num;
        slots_[i].value = &nums_[i];
      } else {
        slots_[i].value = nullptr;
      }
    }
    R r;
    if (flags_ & WHF_CHAR) {
      std::unique_ptr<char[]> out(new char[cap > 0 ? cap : 1]);
      wh_text_t t{static_cast<int16_t>(cap), -1, out.get()};
      r.status = whfncall(code_, &rec_, &t);
      EXPECT_GE(t.len, 0);
      EXPECT_LE(t.len, cap > 0 ? cap : 0);
      if (t.len >= 0) r.text.assign(out.get(), static_cast<size_t>(t.len));
    } else {
      r.num = -12345.0;
      r.status = whfncall(code_, &rec_, &r.num);
    }
    for (size_t i = 0; i < args.size(); i++) r.flags.push_back(slots_[i].flag);
    return r;
  }

 private:
  int32_t code_;
  int64_t flags_ = 0;
  void *ctx_[2] = {nullptr, nullptr};
  wh_callrec_t rec_{};
  std::vector<wh_argslot_t> slots_;
  std::vector<double> nums_;
  std::vector<wh_text_t> texts_;
  std::vector<std::unique_ptr<char[]>> bufs_;
};

// One call of a function on fresh storage.
inline R call(const char *name, const std::vector<A> &args, int cap = 200) {
  Node n(name, args.size());
  return n.call(args, cap);
}

}  // namespace whtest

namespace whtest {

// A numeric case: the result (the missing value's exact bits when `want` is missing), the status and the
// marked slot (-1 none).
struct NumCase {
  const char *name;
  std::vector<A> args;
  double want;
  int32_t status;
  int mark = -1;
  double tol = 0;
};

inline void check(const NumCase &c) {
  std::string trace = c.name;
  trace += "(";
  for (size_t i = 0; i < c.args.size(); i++) {
    if (i) trace += ", ";
    trace += c.args[i].kind == WH_ARGCHAR ? "'" + c.args[i].text + "'"
             : c.args[i].kind == 0        ? std::string()
             : ismissing(c.args[i].num)   ? std::string(".")
                                          : std::to_string(c.args[i].num);
  }
  trace += ")";
  SCOPED_TRACE(trace);
  R r = call(c.name, c.args);
  EXPECT_EQ(r.status, c.status);
  if (ismissing(c.want)) {
    EXPECT_EQ(bits(r.num), bits(M)) << r.num;
  } else if (c.want == 0) {
    EXPECT_EQ(r.num, 0.0);  // either zero
  } else if (c.tol == 0) {
    EXPECT_EQ(bits(r.num), bits(c.want)) << r.num << " want " << c.want;
  } else {
    EXPECT_NEAR(r.num, c.want, c.tol);
  }
  EXPECT_EQ(r.marked(), c.mark);
}

// A character case: the result text, the status and the marked slot.
struct CharCase {
  const char *name;
  std::vector<A> args;
  std::string want;
  int32_t status = 0;
  int mark = -1;
  int cap = 200;
};

inline void check(const CharCase &c) {
  SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
  R r = call(c.name, c.args, c.cap);
  EXPECT_EQ(r.text, c.want);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.marked(), c.mark);
}

}  // namespace whtest
