// Small host services of the data server (see hssrvlib.h).
#include "hssrvlib.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hserrtxt.h"
#include "hsmempool.h"
#include "hsranuni.h"
#include "whfntab.h"
#include "xfmt.h"
#include "xpprint.h"

namespace {

hs_sigset_t g_procmask;
thread_local hs_sigset_t t_mask;
thread_local bool t_ownmask = false;

std::mutex g_randlock;
int32_t g_randstate = 1;

}  // namespace

void hssigmaskown(void) {
  if (!t_ownmask) t_mask = g_procmask;
  t_ownmask = true;
}

int hssigmask(int how, const hs_sigset_t *set, hs_sigset_t *previous) {
  hs_sigset_t *mask = t_ownmask ? &t_mask : &g_procmask;
  if (previous != nullptr) *previous = *mask;
  if (set == nullptr) return 0;
  switch (how) {
    case 1:
    case 2:
      for (int s = 0; s <= 43; ++s) {
        uint64_t bit = uint64_t{1} << (s % 32);
        if (!(set->words[s / 32] & bit)) continue;
        if (how == 1)
          mask->words[s / 32] |= bit;
        else
          mask->words[s / 32] &= ~bit;
      }
      return 0;
    case 3:
      *mask = *set;
      return 0;
    default:
      return -1;
  }
}

hs_rc_t hsfmtbase(uint64_t value, int base, int upper, char16_t *output, int capacity, int *length) {
  if (base > 16) base = 16;
  if (base < 2) base = 10;
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char16_t tmp[64];
  int n = 0;
  do {
    tmp[n++] = static_cast<char16_t>(digits[value % static_cast<unsigned>(base)]);
    value /= static_cast<unsigned>(base);
  } while (value != 0 && n < 64);
  if (length != nullptr) *length = n;
  if (capacity < n) return HS_RC_SMALLBUF;
  for (int i = 0; i < n; ++i) output[i] = tmp[n - 1 - i];
  return 0;
}

int hsfuncaddr(int64_t code, void **routine) {
  uint32_t c = static_cast<uint32_t>(code);
  if (c == 0 || ((c >> 20) & 0x7FF) != static_cast<uint32_t>(WH_FNCAT)) return 1;
  uint32_t number = c & 0xFFFF;
  if (number < 1 || number > static_cast<uint32_t>(WH_NFUNC)) return 1;
  const wh_fndef_t &row = wh_fntab[number - 1];
  void *r = (row.flags & WHF_BYVALUE) ? reinterpret_cast<void *>(row.handler.byval)
                                      : reinterpret_cast<void *>(row.handler.byrec);
  if (r == nullptr) return 1;
  *routine = r;
  return 0;
}

void hsrandseed(int32_t seed) {
  std::lock_guard<std::mutex> lock(g_randlock);
  g_randstate = seed > 0 ? seed : 1;
}

int64_t hsrandbelow(int64_t n) {
  if (n < 2) return 0;
  std::lock_guard<std::mutex> lock(g_randlock);
  for (;;) {
    double u = hsranuni(&g_randstate);
    if (g_randstate == 0) g_randstate = 1;  // a state of 0 would stay 0
    auto v = static_cast<int64_t>(u * static_cast<double>(n));
    if (v >= 0 && v < n) return v;
  }
}

hs_rc_t hsfslurp(int fd, char **buffer, int64_t *length) {
  *length = 0;
  *buffer = nullptr;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) return HS_RC_NOOBJECT;
  if (size == 0) return 0;
  auto *b = static_cast<char *>(hsmemget(static_cast<size_t>(size) + 1));
  if (b == nullptr) return HS_RC_NOMEM;
  // A failure hands out nothing: the buffer goes again.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    hsmemfre(b);
    return HS_RC_NOOBJECT;
  }
  off_t done = 0;
  while (done < size) {
    ssize_t r = read(fd, b + done, static_cast<size_t>(size - done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      hsmemfre(b);
      return HS_RC_NOOBJECT;
    }
    done += r;
  }
  b[size] = 0;
  *buffer = b;
  *length = size + 1;
  return 0;
}

int hsmsgf(char *buffer, int capacity, hs_rc_t status, const void *arg1, const void *arg2) {
  if (capacity <= 0) return 0;
  // The message text is a format of the catalog; only its %s and %d conversions are filled, so a text never
  // reads more arguments than it was given.
  const char *text = hserrtxt(status);
  const void *args[2] = {arg1, arg2};
  int used = 0;
  int out = 0;
  for (const char *p = text; *p != 0 && out < capacity - 1; ++p) {
    if (*p == '%' && used < 2 && (p[1] == 's' || p[1] == 'd')) {
      char piece[32];
      const char *s = piece;
      if (p[1] == 's')
        s = args[used] != nullptr ? static_cast<const char *>(args[used]) : "";
      else
        std::snprintf(piece, sizeof piece, "%d", static_cast<int>(reinterpret_cast<intptr_t>(args[used])));
      ++used;
      ++p;
      while (*s != 0 && out < capacity - 1) buffer[out++] = *s++;
      continue;
    }
    buffer[out++] = *p;
  }
  buffer[out] = 0;
  return out;
}

int xffmtv(void *context, const void *input, int32_t input_len, int64_t code, char *output, int32_t width) {
  if (code == 0) code = XF_CAT_CHAR;
  return xffmt(context, input, input_len, width, 0, output, 0, code);
}

int xffmtd(void *context, double value, int32_t width, int32_t decimals, int64_t code, char *output) {
  if (code == 0) code = XF_CAT_NUMFMT;
  return xffmt(context, &value, 8, width, decimals, output, 0, code);
}

int xffmti(void *context, const void *input, int32_t input_len, int64_t code, char *output, int32_t width) {
  if (code == 0) {
    xpprintf("xfxic(): Invalid informat code specified.");
    if (width > 0) std::memset(output, ' ', static_cast<size_t>(width));
    return 1;
  }
  int rc = xffmt(context, input, input_len, width, 0, output, 0, code);
  if (rc != 0 && width > 0) std::memset(output, ' ', static_cast<size_t>(width));
  return rc;
}
