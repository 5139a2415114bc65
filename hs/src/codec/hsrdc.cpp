// Ross Data Compression. The code is groups of up to 16 items, each group preceded by a 16-bit control word
// (high byte first, bit 15 for the first item): bit 0 a literal byte, bit 1 a command whose first byte holds
// cmd (high nibble) and cnt (low nibble):
//   cmd 0      cnt+3 copies of the next byte
//   cmd 1      cnt + 16*next + 19 copies of the byte after it
//   cmd 2      copy (byte after next) + 16 bytes from cnt + 16*next + 3 bytes back
//   cmd 3..15  copy cmd bytes from cnt + 16*next + 3 bytes back
#include "hsrdc.h"

#include <algorithm>
#include <cstring>

#include "hslog.h"
#include "hsmem.h"

namespace {

constexpr int64_t STORE_LIMIT = 18;      // texts this short are stored as they are
constexpr int64_t SLACK = 48;            // room a group of 16 items may take
constexpr int64_t MAX_RUN = 4114;
constexpr int64_t MAX_COPY = 271;
constexpr int64_t MAX_DISTANCE = 4098;
constexpr size_t WORK_BYTES = HSRDC_HASH_SLOTS * sizeof(const uint8_t *);

int invalid() {
  HSTRACE(HS_RC_INVALID);
  return -1;
}

int coding_error(const char *what, int64_t value) {
  hslog("INTERNAL CODING ERROR: %s %ld\n", what, static_cast<long>(value));
  return -1;
}

}  // namespace

int hsrdc_compress(hs_rdc_t *ctx) {
  if (ctx == nullptr) return invalid();
  const int64_t n = ctx->textlen;
  if (n < 0) {
    hslog("INTERNAL CODING ERROR: ILLEGAL TEXT LENGTH %ld PASSED TO hsrdc_compress()\n", static_cast<long>(n));
    return -1;
  }
  if (n <= STORE_LIMIT) {
    ctx->codelen = n;
    return 1;
  }
  if (ctx->text == nullptr || ctx->code == nullptr || ctx->work == nullptr) return invalid();

  const auto *in = static_cast<const uint8_t *>(ctx->text);
  auto *out = static_cast<uint8_t *>(ctx->code);
  const uint8_t **table = ctx->work;
  // Positions in the table may come from earlier texts: only those inside this text, before the current
  // position and near enough are followed, and their bytes are compared.
  const uintptr_t base = reinterpret_cast<uintptr_t>(in);
  const int64_t limit = n - SLACK;
  int64_t i = 0, o = 2, ctlpos = 0;
  unsigned ctl = 0, items = 0;

  while (i < n) {
    if (items == 16) {
      out[ctlpos] = static_cast<uint8_t>(ctl >> 8);
      out[ctlpos + 1] = static_cast<uint8_t>(ctl);
      if (o + 2 > limit) {
        ctx->codelen = n;
        return 1;
      }
      ctlpos = o;
      o += 2;
      items = 0;
      ctl = 0;
    }
    ++items;
    const uint8_t c = in[i];

    int64_t maxrun = std::min(n - i, MAX_RUN);
    int64_t run = 1;
    while (run < maxrun && in[i + run] == c) ++run;
    if (run > 2) {
      if (run <= 18) {
        out[o++] = static_cast<uint8_t>(run - 3);
        out[o++] = c;
      } else {
        int64_t g = run - 19;
        out[o++] = static_cast<uint8_t>(0x10 | (g & 0x0F));
        out[o++] = static_cast<uint8_t>(g >> 4);
        out[o++] = c;
      }
      ctl = (ctl << 1) | 1;
      i += run;
      continue;
    }

    if (n - i > 2) {
      unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
      unsigned h = (((b2 << 4) | (b0 >> 4)) ^ ((b0 << 8) | b1)) & (HSRDC_HASH_SLOTS - 1);
      uintptr_t cand = reinterpret_cast<uintptr_t>(table[h]);
      table[h] = in + i;
      if (cand >= base && cand < base + i && base + i - cand <= MAX_DISTANCE) {
        int64_t gap = static_cast<int64_t>(base + i - cand);
        const uint8_t *src = in + (i - gap);
        int64_t maxlen = std::min({MAX_COPY, n - i, gap});
        int64_t len = 0;
        while (len < maxlen && src[len] == in[i + len]) ++len;
        if (len > 2) {
          int64_t g = gap - 3;
          if (len <= 15) {
            out[o++] = static_cast<uint8_t>((len << 4) | (g & 0x0F));
            out[o++] = static_cast<uint8_t>(g >> 4);
          } else {
            out[o++] = static_cast<uint8_t>(0x20 | (g & 0x0F));
            out[o++] = static_cast<uint8_t>(g >> 4);
            out[o++] = static_cast<uint8_t>(len - 16);
          }
          ctl = (ctl << 1) | 1;
          i += len;
          continue;
        }
      }
    }

    out[o++] = c;
    ctl <<= 1;
    ++i;
  }
  ctl <<= 16 - items;
  out[ctlpos] = static_cast<uint8_t>(ctl >> 8);
  out[ctlpos + 1] = static_cast<uint8_t>(ctl);
  ctx->codelen = o;
  return 0;
}

int hsrdc_decompress(hs_rdc_t *ctx) {
  if (ctx == nullptr) return invalid();
  const int64_t m = ctx->codelen, cap = ctx->textlen;
  if (m < 0 || cap < 0) {
    hslog("INTERNAL CODING ERROR: ILLEGAL TEXT LENGTH %ld %ld PASSED TO hsrdc_decompress()\n",
          static_cast<long>(m), static_cast<long>(cap));
    return -1;
  }
  if (m == 0) {
    ctx->textlen = 0;
    return 0;
  }
  if (ctx->code == nullptr || (cap > 0 && ctx->text == nullptr)) return invalid();
  const auto *in = static_cast<const uint8_t *>(ctx->code);
  auto *out = static_cast<uint8_t *>(ctx->text);
  const char *const short_of = "hsrdc_decompress() GIVEN INSUFFICIENT RECORD LENGTH";
  const char *const corrupt = "hsrdc_decompress() GIVEN CORRUPT DATA AT OFFSET";

  int64_t i = 0, o = 0;
  unsigned ctl = 0, bits = 0;
  while (i < m) {
    if (bits == 0) {
      if (m - i < 2) return coding_error(corrupt, i);
      ctl = (static_cast<unsigned>(in[i]) << 8) | in[i + 1];
      i += 2;
      bits = 16;
      continue;
    }
    --bits;
    const bool command = (ctl & 0x8000) != 0;
    ctl <<= 1;
    if (o >= cap) return coding_error(short_of, cap);
    if (!command) {
      out[o++] = in[i++];
      continue;
    }
    const int64_t at = i;
    const unsigned cmd = in[i] >> 4, cnt = in[i] & 0x0F;
    const int64_t size = cmd == 1 || cmd == 2 ? 3 : 2;
    if (m - i < size) return coding_error(corrupt, at);
    int64_t count, distance = 0;
    uint8_t value = 0;
    switch (cmd) {
      case 0:
        count = cnt + 3;
        value = in[i + 1];
        if (count > cap - o) return coding_error("RDC GIVEN INSUFFICIENT RECORD LENGTH", cap);
        break;
      case 1:
        count = cnt + 16 * static_cast<int64_t>(in[i + 1]) + 19;
        value = in[i + 2];
        break;
      case 2:
        distance = cnt + 16 * static_cast<int64_t>(in[i + 1]) + 3;
        count = in[i + 2] + 16;
        break;
      default:
        distance = cnt + 16 * static_cast<int64_t>(in[i + 1]) + 3;
        count = cmd;
        break;
    }
    i += size;
    if (count > cap - o) return coding_error(short_of, cap);
    if (cmd <= 1) {
      std::memset(out + o, value, count);
    } else {
      if (distance > o) return coding_error(corrupt, at);
      uint8_t *dst = out + o;
      const uint8_t *src = dst - distance;
      if (count <= distance) {
        std::memcpy(dst, src, count);
      } else {
        for (int64_t k = 0; k < count; ++k) dst[k] = src[k];  // overlapping copy repeats the pattern
      }
    }
    o += count;
  }
  ctx->textlen = o;
  return 0;
}

hs_rc_t hsrdcalloc(hs_rdc_t *ctx) {
  if (ctx == nullptr) return HSTRACE(HS_RC_INVALID);
  if (ctx->work != nullptr) return HS_OK;
  void *p = xmalloc(XM_POOL_PROCESS, WORK_BYTES, XM_ZERO);
  if (p == nullptr) return HSTRACE(HS_RC_NOMEM);
  ctx->work = static_cast<const uint8_t **>(p);
  return HS_OK;
}

void hsrdcfree(hs_rdc_t *ctx) {
  if (ctx == nullptr || ctx->work == nullptr) return;
  xmfree(XM_POOL_PROCESS, ctx->work, WORK_BYTES);
  ctx->work = nullptr;
}
