// The status message line (see hsmsgprt.h). The whole line is formatted first and written with one call.
#include "hsmsgprt.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

#include "hserrtxt.h"
#include "hslog.h"

namespace {

void print_line(hs_rc_t status, va_list *args) {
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
  if (args != nullptr) {
    va_list ap, ap2;
    va_copy(ap, *args);
    va_copy(ap2, *args);
    char small[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(small, sizeof small, text, ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
      line.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(big.data(), big.size(), text, ap2);
      line.append(big.data(), static_cast<size_t>(n));
    }
#pragma GCC diagnostic pop
    va_end(ap);
    va_end(ap2);
  } else {
    line += text;
  }
  // A catalog text may already end in a new-line.
  if (line.empty() || line.back() != '\n') line += '\n';
  hsputline(line.data(), line.size());
}

}  // namespace

void hsmsgprt(hs_rc_t status, ...) {
  va_list ap;
  va_start(ap, status);
  print_line(status, &ap);
  va_end(ap);
}

void hsmsgprt0(hs_rc_t status) {
  print_line(status, nullptr);
}
