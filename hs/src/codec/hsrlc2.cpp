// Control-byte run-length codec for data blocks. Each item opens with a control byte:
//   0x80-0xBF  n+1 literal bytes follow (1..64)       0x00-0x3F,L  L+64 literal bytes follow (14-bit L)
//   0xF0-0xFF  n+2 zero bytes      0x70-0x7F,L  L+17 zero bytes   (12-bit L: low nibble, next byte)
//   0xE0-0xEF  n+2 blanks          0x60-0x6F,L  L+17 blanks
//   0xD0-0xDF  n+2 bytes 0x40      0x50-0x5F,L  L+17 bytes 0x40
//   0xC0-0xCF,b  n+3 copies of b   0x40-0x4F,L,b  L+18 copies of b
// The encoder's choices below fix the exact output, which stored blocks depend on.
#include "hsrlc2.h"

#include <algorithm>
#include <cstring>

#include "hscodecconst.h"

namespace {

constexpr int64_t LONG_LITERAL_MAX = 16447;  // 64 + 14-bit length
constexpr int64_t SPECIAL_RUN_MAX = 1040;     // longest run item of 0x00, 0x20, 0x40 the encoder writes
constexpr int64_t OTHER_RUN_MAX = 1041;       // longest run item of any other byte the encoder writes

inline bool special(uint8_t b) { return b == 0x00 || b == 0x20 || b == 0x40; }

// Short and long run control bytes of the three special bytes.
inline uint8_t short_run_ctl(uint8_t b) { return b == 0x00 ? 0xF0 : b == 0x20 ? 0xE0 : 0xD0; }
inline uint8_t long_run_ctl(uint8_t b) { return b == 0x00 ? 0x70 : b == 0x20 ? 0x60 : 0x50; }

// A run starts at i when the byte is followed by one equal byte (special bytes) or two (other bytes);
// the last two bytes of the input never start a run.
inline bool run_at(const uint8_t *s, int64_t i, int64_t n) {
  if (i + 2 >= n || s[i + 1] != s[i]) return false;
  return special(s[i]) || s[i + 2] == s[i];
}

class Encoder {
 public:
  Encoder(uint8_t *d, const uint8_t *s, int64_t cap) : d_(d), s_(s), cap_(cap) {}

  // Writes the literals s[i, i+len) as items; false when the output runs out.
  bool literals(int64_t i, int64_t len) {
    while (len > 0) {
      int64_t k;
      if (len >= 65) {
        k = std::min(len, LONG_LITERAL_MAX);
        if (o_ + 2 + k > cap_) return false;
        int64_t l = k - 64;
        d_[o_] = static_cast<uint8_t>(l >> 8);
        d_[o_ + 1] = static_cast<uint8_t>(l);
        o_ += 2;
      } else {
        k = len;
        if (o_ + 1 + k > cap_) return false;
        d_[o_++] = static_cast<uint8_t>(0x80 | (k - 1));
      }
      std::memcpy(d_ + o_, s_ + i, k);
      o_ += k;
      i += k;
      len -= k;
      consumed_ += k;
    }
    return true;
  }

  // Writes a run of k bytes b as items; false when the output runs out.
  bool run(uint8_t b, int64_t k) {
    while (k > 0) {
      uint8_t item[3];
      int size;
      int64_t m;
      if (special(b)) {
        if (k >= 18) {
          m = std::min(k, SPECIAL_RUN_MAX);
          int64_t l = m - 17;
          item[0] = static_cast<uint8_t>(long_run_ctl(b) | (l >> 8));
          item[1] = static_cast<uint8_t>(l);
          size = 2;
        } else if (k >= 2) {
          m = k;
          item[0] = static_cast<uint8_t>(short_run_ctl(b) | (k - 2));
          size = 1;
        } else {
          m = 1;
          item[0] = 0x80;
          item[1] = b;
          size = 2;
        }
      } else if (k >= 19) {
        m = std::min(k, OTHER_RUN_MAX);
        int64_t l = m - 18;
        item[0] = static_cast<uint8_t>(0x40 | (l >> 8));
        item[1] = static_cast<uint8_t>(l);
        item[2] = b;
        size = 3;
      } else if (k >= 3) {
        m = k;
        item[0] = static_cast<uint8_t>(0xC0 | (k - 3));
        item[1] = b;
        size = 2;
      } else {
        m = k;
        item[0] = static_cast<uint8_t>(0x80 | (k - 1));
        item[1] = b;
        item[2] = b;
        size = static_cast<int>(k) + 1;
      }
      if (o_ + size > cap_) return false;
      std::memcpy(d_ + o_, item, size);
      o_ += size;
      k -= m;
      consumed_ += m;
    }
    return true;
  }

  int64_t length() const { return o_; }
  int64_t consumed() const { return consumed_; }

 private:
  uint8_t *d_;
  const uint8_t *s_;
  int64_t cap_;
  int64_t o_ = 0;
  int64_t consumed_ = 0;
};

int64_t compress(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n) {
  Encoder enc(d, s, cap);
  int64_t i = 0;
  bool ok = true;
  while (ok && i < n) {
    int64_t j = i;
    while (j + 2 < n && !run_at(s, j, n)) ++j;
    if (j + 2 >= n) {
      ok = enc.literals(i, n - i);
      break;
    }
    ok = enc.literals(i, j - i);
    if (!ok) break;
    uint8_t b = s[j];
    int64_t k = j + 2;
    while (k < n && s[k] == b) ++k;
    ok = enc.run(b, k - j);
    i = k;
  }
  if (!ok) return std::min<int64_t>((n - enc.consumed()) - cap, 0);
  return enc.length();
}

int64_t expand(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n) {
  int64_t i = 0, o = 0;
  auto overflow = [&]() { return std::min<int64_t>((n - i) - cap, -1); };
  while (i < n) {
    if (o == cap) return overflow();
    uint8_t c = s[i];
    int64_t count;      // bytes the item produces
    int64_t size;       // bytes the item takes from the input
    int literal;        // 1: count literal bytes follow the item's head
    uint8_t value = 0;  // the run byte otherwise
    if (c >= 0x80) {
      if (c < 0xC0) {
        count = (c & 0x3F) + 1;
        size = 1;
        literal = 1;
      } else {
        literal = 0;
        size = 1;
        count = (c & 0x0F) + 2;
        switch (c & 0xF0) {
          case 0xC0:
            if (i + 1 >= n) return HS_CODEC_MALFORMED;
            value = s[i + 1];
            count += 1;
            size = 2;
            break;
          case 0xD0: value = 0x40; break;
          case 0xE0: value = 0x20; break;
          default: value = 0x00; break;
        }
      }
    } else {
      if (i + 1 >= n) return HS_CODEC_MALFORMED;
      size = 2;
      if (c < 0x40) {
        count = ((static_cast<int64_t>(c) << 8) | s[i + 1]) + 64;
        literal = 1;
      } else {
        literal = 0;
        count = ((static_cast<int64_t>(c & 0x0F) << 8) | s[i + 1]) + 17;
        switch (c & 0xF0) {
          case 0x40:
            if (i + 2 >= n) return HS_CODEC_MALFORMED;
            value = s[i + 2];
            count += 1;
            size = 3;
            break;
          case 0x50: value = 0x40; break;
          case 0x60: value = 0x20; break;
          default: value = 0x00; break;
        }
      }
    }
    if (literal) {
      if (count > n - i - size) return HS_CODEC_MALFORMED;
      if (count > cap - o) return overflow();
      std::memcpy(d + o, s + i + size, count);
      i += size + count;
    } else {
      if (count > cap - o) return overflow();
      std::memset(d + o, value, count);
      i += size;
    }
    o += count;
  }
  return o;
}

}  // namespace

int64_t hsrlc2(int expand_flag, void *out, const void *in, int64_t out_capacity, int64_t in_length) {
  if (in_length < 0 || out_capacity < 0 || (in_length > 0 && in == nullptr) ||
      (out_capacity > 0 && out == nullptr))
    return HS_CODEC_MALFORMED;
  auto *d = static_cast<uint8_t *>(out);
  auto *s = static_cast<const uint8_t *>(in);
  return expand_flag != 0 ? expand(d, s, out_capacity, in_length) : compress(d, s, out_capacity, in_length);
}
