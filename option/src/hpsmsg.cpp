// The supervisor's message writer with its optional message buffer, and the "@HOSTNAME@" substitution.
#include "hpstext.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "hslog.h"
#include "hsmem.h"

// With allocate 0 the area stays null, which hpsmsg takes as "do not collect", so such a buffer
// can still be passed everywhere.
hs_rc_t hpsmsgbufinit(hpsmsgbuf_t *buffer, int allocate) {
  buffer->area = nullptr;
  buffer->used = 0;
  if (!allocate) return 0;
  buffer->area = static_cast<char *>(hshimalloc(HPS_MSGBUF_SIZE));
  if (buffer->area == nullptr) return HSTRACE(HS_RC_NOMEM);
  return 0;
}

int hpsmsgbuffree(hpsmsgbuf_t *buffer) {
  if (buffer->area != nullptr) hshifree(buffer->area, HPS_MSGBUF_SIZE);
  buffer->area = nullptr;
  buffer->used = 0;
  return 0;
}

// A message that does not fit in the rest of the area is dropped whole, and a later shorter one
// may still go in. The collected text gets no terminator; used is its length.
int hpsmsg(hpsmsgbuf_t *buffer, int level, const char *format, ...) {
  char small[2048];
  va_list ap;
  va_start(ap, format);
  // The first vsnprintf consumes ap, so a second pass over the arguments needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  char *text = small;
  // n excludes the terminator: 2047 characters still fit in small, 2048 need the heap.
  if (n >= static_cast<int>(sizeof small)) {
    text = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (text != nullptr)
      std::vsnprintf(text, static_cast<size_t>(n) + 1, format, ap2);
    else
      text = small, n = static_cast<int>(sizeof small) - 1;
  }
  va_end(ap2);
  // A formatting error returns a negative count, which would turn into a huge size_t below.
  if (n < 0) n = 0;
  // Collect the text; what would pass the end of the area is left out, so the area is never overrun.
  if (buffer != nullptr && buffer->area != nullptr && buffer->used + n <= HPS_MSGBUF_SIZE) {
    std::memcpy(buffer->area + buffer->used, text, static_cast<size_t>(n));
    buffer->used += n;
  }
  // Any other level reaches the buffer only.
  if (level == 0) {
    std::fwrite(text, 1, static_cast<size_t>(n), stdout);
  } else if (level == 1) {
    hslog("%s", text);
  }
  std::fflush(stdout);
  if (text != small) std::free(text);
  return 0;
}

// Returns 0 with a null *result when the word does not occur, so the caller goes on using value;
// otherwise the caller owns the new string.
hs_rc_t hpshostsub(const char *value, char **result, hpsmsgbuf_t *buffer) {
  static const char word[] = "@HOSTNAME@";
  const size_t wlen = sizeof word - 1;
  *result = nullptr;
  size_t count = 0;
  for (const char *p = std::strstr(value, word); p != nullptr; p = std::strstr(p + wlen, word)) ++count;
  if (count == 0) return 0;
  char host[257];
  if (gethostname(host, 256) != 0) host[0] = '\0';
  host[256] = '\0';
  if (char *dot = std::strchr(host, '.')) *dot = '\0';
  size_t hlen = std::strlen(host);
  // For "/@HOSTNAME@/x" on host "db1": 13 + 3 - 10 + 1 = 7, which holds "/db1/x" and its
  // terminator.
  size_t len = std::strlen(value) + count * hlen - count * wlen + 1;
  char *out = static_cast<char *>(hsmalloc(len));
  if (out == nullptr) {
    hpsmsg(buffer, 1, "Error: Insufficient @HOSTNAME@ Sub Memory\n");
    return HSTRACE(HS_RC_NOMEM);
  }
  char *o = out;
  const char *p = value;
  for (const char *q = std::strstr(p, word); q != nullptr; q = std::strstr(p, word)) {
    std::memcpy(o, p, static_cast<size_t>(q - p));
    o += q - p;
    std::memcpy(o, host, hlen);
    o += hlen;
    p = q + wlen;
  }
  std::strcpy(o, p);
  *result = out;
  return 0;
}
