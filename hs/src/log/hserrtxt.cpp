// Status code texts: the catalog text a status code names, without its class, or a numeric form for codes
// that name no text.
#include "hserrtxt.h"

#include <cstdio>
#include <cstdlib>

#include "hsglobal.h"
#include "xkcat.h"

namespace {

constexpr size_t HS_ERRBUF = 256;

// The calling thread's text buffer for codes without a text: kept under the Buffer key of host services
// (the key's destructor frees it when the thread ends); before host services exist, a buffer of the
// thread itself. Null when none can be found or made.
char *thread_buffer() {
  hs_global_t *g = hsglobal();
  if (g == nullptr || g->buffer_key == nullptr) {
    thread_local char early[HS_ERRBUF];
    return early;
  }
  void *buf = nullptr;
  if (hskeyget(g->buffer_key, &buf) == 0 && buf != nullptr) return static_cast<char *>(buf);
  buf = std::malloc(HS_ERRBUF);
  if (buf == nullptr) return nullptr;
  if (hskeyset(g->buffer_key, buf) != 0) {
    std::free(buf);
    return nullptr;
  }
  return static_cast<char *>(buf);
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
  std::snprintf(buf, HS_ERRBUF, "No error text. Code=%d(0x%X)\n", code, static_cast<unsigned>(code));
  return buf;
}
