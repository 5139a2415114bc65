// Status code texts: the catalog text a status code names, without its class, or a numeric form for codes
// that name no text.
#include "hserrtxt.h"

#include <cstdio>

#include "xkcat.h"

namespace {
// The calling thread's text buffer for codes without a text; each call overwrites it.
char *thread_buffer() {
  thread_local char buf[256];
  return buf;
}
}  // namespace

const char *hserrtxt(hs_rc_t code) {
  if (code != 0) {
    const char *text = nullptr;
    int32_t len = 0;
    if (xkgmsg(hs_rc_group(code), hs_rc_msgno(code), &text, &len) == 0) {
      if (len >= 3 && text[0] == '%' && text[2] == 'z') return text + 3;
      return text;
    }
  }
  char *buf = thread_buffer();
  if (buf == nullptr) return "Unable to format bad RC message";
  std::snprintf(buf, 256, "No error text. Code=%d(0x%X)\n", code, static_cast<unsigned>(code));
  return buf;
}
