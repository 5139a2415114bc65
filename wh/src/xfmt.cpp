// The format layer: the format control block made at start-up and the dispatch of a format code to its
// routine. The numeric rows reach the numeric formats of wznum.
#include "xfmt.h"

#include <cstdio>
#include <cstring>

#include "hsmem.h"
#include "whfntab.h"
#include "wznum.h"

namespace {
bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

xf_gcb_t *xfinit(void) {
  auto *g = static_cast<xf_gcb_t *>(xmalloc(XM_POOL_PROCESS, sizeof(xf_gcb_t), XM_ZERO));
  if (g == nullptr || g == XM_EMPTY_BLOCK) return nullptr;
  std::memset(g, 0, sizeof *g);
  for (int c = 0; c < 256; c++) {
    g->letters[c] = is_letter(c) ? static_cast<unsigned char>(c) : 0;
    g->nonletters[c] = is_letter(c) ? 0 : 1;
    g->digits[c] = is_digit(c) ? static_cast<unsigned char>(c) : 0;
    g->nondigits[c] = is_digit(c) ? 0 : 1;
    g->alnum[c] = (is_letter(c) || is_digit(c)) ? static_cast<unsigned char>(c) : 0;
  }
  g->tables[0] = g->letters;
  g->tables[1] = g->nonletters;
  g->tables[2] = g->digits;
  g->tables[3] = g->nondigits;
  g->tables[4] = g->alnum;
  g->cache.first = 0;
  g->cache.count = 5;
  g->cache.holdslot = 10;
  g->cache.slots = static_cast<xf_slot_t *>(xmalloc(XM_POOL_PROCESS, 6 * sizeof(xf_slot_t), XM_ZERO));
  if (g->cache.slots == nullptr) {
    xmfree(XM_POOL_PROCESS, g, sizeof *g);
    return nullptr;
  }
  std::memset(g->cache.slots, 0, 6 * sizeof(xf_slot_t));
  if (hsmutexinit(&g->lock, nullptr, "xfcache") != 0) {
    xmfree(XM_POOL_PROCESS, g->cache.slots, 6 * sizeof(xf_slot_t));
    xmfree(XM_POOL_PROCESS, g, sizeof *g);
    return nullptr;
  }
  return g;
}

int xffind(const char *name, int32_t name_len, int kind, void *attributes, int64_t *code) {
  if (kind == 'U' || kind == 'B') {
    // Function codes are 32-bit; a wider given code names no function.
    int32_t c = code != nullptr ? static_cast<int32_t>(*code) : 0;
    if (code != nullptr && *code != c) c = 0;
    int rc = whfnfind(name, name_len, static_cast<wh_fninfo_t *>(attributes), code != nullptr ? &c : nullptr);
    if (rc == 0 && code != nullptr) *code = c;
    return rc;
  }
  return 1;
}

void xfrelease(int index, xf_gcb_t *fmt, void *) {
  if (fmt == nullptr) return;
  // No user format is loaded into the cache yet, so a release finds no held slot; the lock keeps the walk
  // consistent with loads once they exist.
  hslock(&fmt->lock);
  for (int32_t i = 0; i < fmt->cache.count; i++) {
    xf_slot_t &s = fmt->cache.slots[i];
    if ((index == 999 || index == i) && s.format != nullptr && s.holders == 0) s.format = nullptr;
  }
  hsunlock(&fmt->lock);
}

int xffmt(void *, const void *input, int32_t input_len, int32_t width, int32_t decimals, char *output, int32_t,
          int32_t code) {
  if (code == 1 || code == 99) {
    double v = 0;
    if (input_len >= 8) {
      std::memcpy(&v, input, 8);
    } else if (input_len > 0) {
      // A truncated double keeps its high-order bytes.
      unsigned char b[8] = {};
      std::memcpy(b + 8 - input_len, input, input_len);
      std::memcpy(&v, b, 8);
    }
    return wzfmn(&v, width, code == 99 ? 99 : decimals, output);
  }
  std::printf("xffmt(): Unrecognized format code %d", code);
  std::fflush(stdout);
  return 0;
}
