// Connection end (hpterm), error prints (hpperror) and reply texts (hpmsgfmt).
#include "hpterm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "hpgcb.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "vvexit.h"
#include "xpprint.h"

void (*hpgriddrop)(void) = nullptr;

void hpterm(void *) {
  // Grid libraries are shared by every connection of the process: they go only with the last one.
  bool last = true;
  if (hpgcblist.mutex != nullptr) {
    hslock(&hpgcblist.mutex);
    last = hpgcblist.live <= 1;
    hsunlock(&hpgcblist.mutex);
  }
  if (last && hpgriddrop != nullptr) hpgriddrop();
  hslog("ZOR client connection is terminated\n");
  vvthrexit(nullptr);
  thr_exit(nullptr);
}

void hpperror(HPDGCB *gcb, const char *text) {
  int e = errno;
  char buf[256];
  const char *why = strerror_r(e, buf, sizeof buf);
  std::fprintf(stderr, "%s - %s: %s\n", gcb != nullptr ? gcb->label : "", text, why);
  std::fflush(stderr);
}

namespace {

// The per-thread message buffer: a capacity word, then the text.
struct msgbuf_t {
  int32_t capacity;
  char text[1];
};

std::once_flag g_keyonce;
hs_holder_t g_key = nullptr;
hs_rc_t g_keyrc = 0;

void freebuf(void *p) { hsmemfre(p); }

msgbuf_t *newbuf(int32_t capacity) {
  auto *b = static_cast<msgbuf_t *>(hsmemget(static_cast<size_t>(capacity) + 8));
  if (b != nullptr) b->capacity = capacity;
  return b;
}

}  // namespace

int32_t hpmsgfmt(const char **text, hs_rc_t status, hs_rc_t status2) {
  const char *plain = hserrtxt(status);
  int group = hs_rc_group(status);
  if (group == 0 && status2 == 0) {
    *text = plain;
    return static_cast<int32_t>(std::strlen(plain)) + 1;
  }
  std::call_once(g_keyonce, [] { g_keyrc = hskeycreate(&g_key, freebuf); });
  void *v = nullptr;
  if (g_keyrc != 0 || g_key == nullptr || hskeyget(g_key, &v) != 0) {
    *text = plain;
    return static_cast<int32_t>(std::strlen(plain)) + 1;
  }
  auto *b = static_cast<msgbuf_t *>(v);
  if (group != 0) {
    if (b == nullptr || b->capacity < 512) {
      hsmemfre(b);
      b = newbuf(512);
      hskeyset(g_key, b);
      if (b == nullptr) {
        *text = "***UNABLE TO ALLOCATE MESSAGE BUFFER***";
        return static_cast<int32_t>(std::strlen(*text)) + 1;
      }
    }
    int32_t n = xprctext(b->text, status, b->capacity);
    if (n < 0) n = 0;
    if (n > b->capacity) n = b->capacity;
    b->text[n] = 0;
    *text = b->text;
    return n + 1;
  }
  // Group 0 with a second status: "text one(text two)".
  std::string second = hserrtxt(status2);  // the catalog may hand both texts out in one thread buffer
  std::string first = hserrtxt(status);
  auto need = static_cast<int32_t>(first.size() + second.size() + 2);
  if (b == nullptr || b->capacity < need) {
    msgbuf_t *nb = newbuf((need + 255) / 256 * 256);
    if (nb == nullptr) {
      *text = hserrtxt(status);
      return static_cast<int32_t>(std::strlen(*text)) + 1;
    }
    hsmemfre(b);
    b = nb;
    hskeyset(g_key, b);
  }
  int n = std::snprintf(b->text, static_cast<size_t>(b->capacity) + 1, "%s(%s)", first.c_str(), second.c_str());
  *text = b->text;
  return n + 1;
}
