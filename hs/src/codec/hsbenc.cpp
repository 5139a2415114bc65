// Block keystream cipher. The seed mixes the creation date-time, the factor and the key; a multiplicative
// congruential generator modulo 2^31-1 warms up and fills a table of words; 8-byte blocks are combined with
// 8-byte pairs of the table chosen by a walk that the generator's bits steer; 1 to 7 tail bytes with table
// words chosen by the block count. The constants are fixed in hscodecconst.h.
#include "hsbenc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hscodecconst.h"
#include "hslog.h"

namespace {

using namespace hsbenck;

inline uint32_t step(uint32_t x, uint32_t mult) {
  return static_cast<uint32_t>(static_cast<uint64_t>(x) * mult % MODULUS);
}

uint32_t date_word(double created) {
  if (created >= 0) return static_cast<uint32_t>(created);
  // Date-times before the epoch wrap round in 32 bits.
  return static_cast<uint32_t>(static_cast<int64_t>(std::max(created, -9.0e18)));
}

uint32_t make_seed(const hs_benc_t *rec) {
  const uint8_t *k = rec->key;
  uint32_t t = date_word(rec->created);
  if (t == 0) t = 1;
  uint32_t head = (uint32_t{k[0]} << 24) | (uint32_t{k[1]} << 16) | (uint32_t{k[2]} << 8) | k[3];
  uint32_t mix = 0;
  for (const auto &m : MIX) mix += (uint32_t{k[m[0]]} + k[m[1]]) ^ k[m[2]];
  uint32_t seed = t * static_cast<uint32_t>(rec->factor) * head * mix;
  seed &= 0x7FFFFFFFu;
  // 2^31-1 is the modulus itself and would stick the generator at 0: it is taken as 0, and 0 as 1.
  seed %= MODULUS;
  return seed == 0 ? 1 : seed;
}

inline void xor_bytes(uint8_t *dst, const uint8_t *src, const uint8_t *key, int n) {
  for (int i = 0; i < n; ++i) dst[i] = src[i] ^ key[i];
}

// One line of the dump: 16 bytes as hexadecimal words and as characters.
void dump_line(int64_t offset, const uint8_t *p, int n) {
  char hex[48], chars[17];
  int h = 0;
  for (int i = 0; i < 16; ++i) {
    if (i < n)
      h += std::snprintf(hex + h, sizeof hex - h, "%02X", p[i]);
    else
      h += std::snprintf(hex + h, sizeof hex - h, "  ");
    if (i % 4 == 3) h += std::snprintf(hex + h, sizeof hex - h, " ");
  }
  for (int i = 0; i < n; ++i) chars[i] = p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '.';
  chars[n] = '\0';
  std::printf(" %8ld / %6lx:  %s%s\n", static_cast<long>(offset), static_cast<unsigned long>(offset), hex, chars);
}

void dump(const uint8_t *p, int64_t len) {
  int64_t same = 0;
  for (int64_t off = 0; off < len; off += 16) {
    int n = static_cast<int>(std::min<int64_t>(16, len - off));
    if (off > 0 && n == 16 && std::memcmp(p + off, p + off - 16, 16) == 0) {
      ++same;
      continue;
    }
    if (same > 0) std::printf("                             - %ld lines the same -\n", static_cast<long>(same));
    same = 0;
    dump_line(off, p + off, n);
  }
  if (same > 0) std::printf("                             - %ld lines the same -\n", static_cast<long>(same));
  std::fflush(stdout);
}

hs_rc_t fail(const char *text) {
  hslog("%s", text);
  return HSTRACE(HS_RC_INVALID);
}

}  // namespace

hs_rc_t hsbenc(const hs_benc_t *rec) {
  if (rec == nullptr) return HSTRACE(HS_RC_INVALID);
  if (!(rec->created <= 4294967295.0)) return fail("hsbenc: Creation date/time too big to encrypt/decrypt!\n");
  if (rec->mode != HS_ENC && rec->mode != HS_DEC) return fail("hsbenc: Mode must be HS_ENC or HS_DEC\n");
  if (rec->mode == HS_ENC && rec->in == rec->out) return fail("hsbenc: Cannot encrypt/decrypt in place\n");
  if (std::all_of(rec->key, rec->key + sizeof rec->key, [](uint8_t b) { return b == 0; }))
    return fail("hsbenc: Key buffer all null\n");
  const int64_t len = rec->textlen;
  if (len < 0 || (len > 0 && (rec->in == nullptr || rec->out == nullptr))) return HSTRACE(HS_RC_INVALID);
  const auto *in = static_cast<const uint8_t *>(rec->in);
  auto *out = static_cast<uint8_t *>(rec->out);

  if (rec->flags & HSBENC_DUMP) {
    hslog("hsbenc: on entry, mode=%d textlen=%ld\n", rec->mode, static_cast<long>(len));
    dump(in, len);
  }

  const uint32_t mult = (rec->flags & HSBENC_VARIANT2) ? MULTIPLIER_2 : MULTIPLIER_1;
  uint32_t x = make_seed(rec);
  const uint32_t warm = std::max<uint32_t>(rec->key[0] & WARM_MASK, WARM_MIN);
  for (uint32_t i = 0; i < warm; ++i) x = step(x, mult);
  uint8_t table[TABLE_WORDS * 4];
  for (uint32_t i = 0; i < TABLE_WORDS; ++i) {
    x = step(x, mult);
    table[4 * i] = static_cast<uint8_t>(x >> 24);
    table[4 * i + 1] = static_cast<uint8_t>(x >> 16);
    table[4 * i + 2] = static_cast<uint8_t>(x >> 8);
    table[4 * i + 3] = static_cast<uint8_t>(x);
  }

  const int64_t blocks = len / 8;
  int64_t blk = 0;
  while (blk < blocks) {
    x = step(x, mult);
    uint32_t up = WALK_START + (x >> WALK_SHIFT), down = up;
    uint32_t bit = 0;
    while (blk < blocks) {
      uint32_t pair = ((x >> bit) & 1) ? ++up : --down;
      uint64_t word, key;
      std::memcpy(&word, in + 8 * blk, 8);
      std::memcpy(&key, table + 8 * pair, 8);
      word ^= key;
      std::memcpy(out + 8 * blk, &word, 8);
      ++blk;
      if (++bit == BITS_PER_STATE) bit = 0;
      if (up >= TABLE_PAIRS - 1 || down == 0) break;
    }
  }

  int64_t pos = blocks * 8;
  int rest = static_cast<int>(len - pos);
  auto tail_word = [&](int64_t count) { return table + 4 * ((count * TAIL_STRIDE + TAIL_OFFSET) % TABLE_WORDS); };
  if (rest >= 5) {
    xor_bytes(out + pos, in + pos, tail_word(blk), 4);
    ++blk;
    pos += 4;
    rest -= 4;
  }
  if (rest > 0) xor_bytes(out + pos, in + pos, tail_word(blk), rest);

  if (rec->flags & HSBENC_DUMP) {
    hslog("hsbenc: on exit, mode=%d textlen=%ld\n", rec->mode, static_cast<long>(len));
    dump(out, len);
  }
  return HS_OK;
}
