// The status message line (see hsmsgprt.h). The whole line is formatted first and written with one call.
#include "hsmsgprt.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "hserrtxt.h"
#include "hslog.h"

namespace {

// Appends one conversion `spec` ("%", flags, width and precision written out, and its letter) of one
// argument of the kind the letter takes.
template <class V>
void put_one(std::string &line, const std::string &spec, V value) {
  char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    line.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
#pragma GCC diagnostic pop
  line.append(big.data(), static_cast<size_t>(n));
}

// Formats a catalog text with the caller's arguments. Only the flags, widths, precisions and letters of the
// C library's formatted print that take an integer, a double or a text are filled, each from the next
// argument when that argument is of the letter's kind; the text itself never reaches the C library as a
// format, so a message file cannot make the line read arguments that were not given or write through one.
void format(std::string &line, const char *text, const hs_msgarg_t *args, int count) {
  int next = 0;
  auto take = [&](hs_msgarg_t::kind_t kind) -> const hs_msgarg_t * {
    if (next >= count) return nullptr;
    const hs_msgarg_t *a = &args[next++];
    return a->kind == kind ? a : nullptr;
  };
  for (const char *p = text; *p != '\0';) {
    if (*p != '%') {
      const char *q = std::strchr(p, '%');
      size_t n = q != nullptr ? static_cast<size_t>(q - p) : std::strlen(p);
      line.append(p, n);
      p += n;
      continue;
    }
    const char *start = p++;
    if (*p == '%') {
      line += '%';
      p++;
      continue;
    }
    std::string spec = "%";
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) spec += *p++;
    auto number = [&](bool *ok) {
      if (*p == '*') {
        p++;
        const hs_msgarg_t *a = take(hs_msgarg_t::INT);
        if (a == nullptr) *ok = false;
        return a != nullptr ? std::to_string(a->i) : std::string();
      }
      std::string digits;
      while (*p >= '0' && *p <= '9') digits += *p++;
      return digits;
    };
    bool ok = true;
    spec += number(&ok);
    if (*p == '.') {
      p++;
      spec += '.';
      spec += number(&ok);
    }
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) p++;  // the argument's own kind decides
    char letter = *p;
    if (letter == '\0') {
      line.append(start);
      break;
    }
    p++;
    if (std::strchr("diouxXc", letter) != nullptr) {
      const hs_msgarg_t *a = take(hs_msgarg_t::INT);
      if (a == nullptr || !ok) continue;
      if (letter == 'c')
        put_one(line, spec + 'c', static_cast<int>(a->i));
      else
        put_one(line, spec + "ll" + letter, static_cast<long long>(a->i));
    } else if (std::strchr("fFeEgGaA", letter) != nullptr) {
      const hs_msgarg_t *a = take(hs_msgarg_t::DBL);
      if (a != nullptr && ok) put_one(line, spec + letter, a->d);
    } else if (letter == 's') {
      const hs_msgarg_t *a = take(hs_msgarg_t::TEXT);
      if (a != nullptr && ok) put_one(line, spec + 's', a->s != nullptr ? a->s : "");
    } else if (letter == 'n' || letter == 'p') {
      next++;  // its argument is passed over; nothing is written through it
    } else {
      line.append(start, static_cast<size_t>(p - start));
    }
  }
}

void print_line(hs_rc_t status, const hs_msgarg_t *args, int count) {
  char stamp[61];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  if (strftime(stamp, sizeof stamp, "%x %X: ", &tmv) == 0) stamp[0] = '\0';
  std::string line;
  char head[160];
  std::snprintf(head, sizeof head, "%s(%d) %s- ", stamp, static_cast<int>(getpid()), hspgmname());
  line = head;
  const char *text = hserrtxt(status);
  if (args != nullptr)
    format(line, text, args, count);
  else
    line += text;
  // A catalog text may already end in a new-line.
  if (line.empty() || line.back() != '\n') line += '\n';
  hsputline(line.data(), line.size());
}

}  // namespace

void hsmsgprtv(hs_rc_t status, const hs_msgarg_t *args, int count) {
  static const hs_msgarg_t none(0);
  print_line(status, args != nullptr ? args : &none, args != nullptr && count > 0 ? count : 0);
}

void hsmsgprt0(hs_rc_t status) {
  print_line(status, nullptr, 0);
}
