// Status code texts. Until the message catalog is loaded every code reads in its numeric form.
#include "hserrtxt.h"

#include <cstdio>

const char *hserrtxt(hs_rc_t code) {
  thread_local char buf[256];
  std::snprintf(buf, sizeof buf, "No error text. Code=%d(0x%X)\n", code, static_cast<unsigned>(code));
  return buf;
}
