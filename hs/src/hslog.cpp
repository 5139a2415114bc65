// Log lines and error traces of every program.
#include "hslog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "hserrtxt.h"

namespace {
char g_pgmname[65] = "VORN";
}

int hssetpgm(const char *name) {
  if (name == nullptr) name = "";
  std::snprintf(g_pgmname, sizeof g_pgmname, "%.64s", name);
  return 0;
}

int hslog(const char *format, ...) {
  // The whole line is formatted first and written with one call, so lines of different threads never
  // interleave.
  char stamp[64];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  if (strftime(stamp, sizeof stamp, "%x %X:", &tmv) == 0) stamp[0] = '\0';

  char small[1024];
  int head = std::snprintf(small, sizeof small, "%s(%d) %s- ", stamp, static_cast<int>(getpid()), g_pgmname);
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int body = std::vsnprintf(small + head, sizeof small - head, format, ap);
  va_end(ap);
  int rc;
  if (body >= 0 && static_cast<size_t>(head + body) < sizeof small) {
    fwrite(small, 1, head + body, stdout);
    rc = fflush(stdout);
  } else {
    size_t len = head + (body > 0 ? body : 0) + 1;
    char *big = static_cast<char *>(std::malloc(len));
    if (big != nullptr) {
      std::memcpy(big, small, head);
      std::vsnprintf(big + head, len - head, format, ap2);
      fwrite(big, 1, len - 1, stdout);
      std::free(big);
    } else {
      fwrite(small, 1, sizeof small - 1, stdout);
    }
    rc = fflush(stdout);
  }
  va_end(ap2);
  return rc;
}

hs_rc_t hstrace(const char *file, int line, hs_rc_t code) {
  int err = errno;
  hslog("HS_TRACE: file=%s line=%d errno=%d errc=0x%8.8x text=%s\n", file, line, err,
        static_cast<unsigned>(code), hserrtxt(code));
  errno = err;
  return code;
}
