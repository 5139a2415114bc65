// The status message line: one line on standard output with the date, the process and program, and the
// message text of a status code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hsrc.h"

// One argument of a message whose text comes from a message file: an integer, a double, a text or (for the
// print layer's conversions that read through one) another pointer. Character pointers and arrays are texts.
struct hs_msgarg_t {
  enum kind_t : int32_t { INT, DBL, TEXT, PTR };
  kind_t kind;
  int64_t i = 0;
  double d = 0;
  const char *s = nullptr;
  const void *p = nullptr;
  hs_msgarg_t(const char *text) : kind(TEXT), s(text) {}
  hs_msgarg_t(std::nullptr_t) : kind(TEXT) {}
  hs_msgarg_t(const void *pointer) : kind(PTR), p(pointer) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
  hs_msgarg_t(T v) : kind(INT), i(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  hs_msgarg_t(T v) : kind(DBL), d(static_cast<double>(v)) {}
};

// The typed arguments of a call, with one spare entry so that a call without arguments has an array too.
template <class... A>
struct hs_msgargs_t {
  hs_msgarg_t v[sizeof...(A) + 1];
  static constexpr int count = static_cast<int>(sizeof...(A));
  explicit hs_msgargs_t(const A &...args) : v{hs_msgarg_t(args)..., hs_msgarg_t(0)} {}
};

// Prints "<date> <time>: (<pid>) <program>- " and the status code's message text formatted with the
// `count` arguments, then a new-line; flushes. The text comes from a message file, so its conversions (those
// of the C library's formatted print) are matched against the arguments given: a conversion without an
// argument of its kind prints nothing, "%n" writes nothing, and one the line does not know prints as written.
void hsmsgprtv(hs_rc_t status, const hs_msgarg_t *args, int count);

// The same with the arguments as they come: integers, doubles and texts (other pointers fill nothing).
template <class... A>
void hsmsgprt(hs_rc_t status, const A &...args) {
  const hs_msgargs_t<A...> a(args...);
  hsmsgprtv(status, a.v, a.count);
}

// The same without arguments: the text is printed as it stands.
void hsmsgprt0(hs_rc_t status);
