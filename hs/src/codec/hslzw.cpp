// LZW codec. Stream: the code size s (8 from the encoder, 2..8 accepted), then codes starting s+1 bits wide:
// the marker 2^s, codes, and the end code 2^s+1. Each marker widens the codes by one bit (up to 12) and is
// followed by a single-byte code. The encoder empties its hash table at each marker; the decoder keeps its
// dictionary and continues numbering at the old power of two.
#include "hslzw.h"

#include <cstring>

#include "hslog.h"
#include "hsmem.h"

namespace {

constexpr int HASH_SLOTS = 4919;  // prime: probing visits every slot
constexpr int MAX_WIDTH = 12;
constexpr int MAX_CODES = 1 << MAX_WIDTH;
constexpr uint8_t ENCODER_CODE_SIZE = 8;

}  // namespace

// The encoder's hash table (slot: code, prefix code, character). The decoder keeps, per code, where its
// string was written first in the output and how long it is: each new code's string is the previous code's
// string (in the output already) plus one byte written right behind it, so a code is expanded by copying its
// bytes forward from that place.
struct hs_lzwstate_t {
  union {
    struct {
      int16_t code[HASH_SLOTS];
      uint16_t prefix[HASH_SLOTS];
      uint8_t ch[HASH_SLOTS];
    } enc;
    struct {
      int64_t pos[MAX_CODES];
      uint32_t len[MAX_CODES];  // 0 for a code not made yet
    } dec;
  };
};

namespace {

class BitWriter {
 public:
  BitWriter(uint8_t *out, int64_t cap) : out_(out), cap_(cap) {}

  bool byte(uint8_t b) {
    if (o_ >= cap_) return false;
    out_[o_++] = b;
    return true;
  }
  bool put(unsigned code, int width) {
    acc_ |= static_cast<uint64_t>(code) << bits_;
    bits_ += width;
    while (bits_ >= 8) {
      if (!byte(static_cast<uint8_t>(acc_))) return false;
      acc_ >>= 8;
      bits_ -= 8;
    }
    return true;
  }
  bool flush() { return bits_ == 0 || byte(static_cast<uint8_t>(acc_)); }
  int64_t length() const { return o_; }

 private:
  uint8_t *out_;
  int64_t cap_;
  int64_t o_ = 0;
  uint64_t acc_ = 0;
  int bits_ = 0;
};

void clear_hash(hs_lzwstate_t *st) { std::memset(st->enc.code, 0xFF, sizeof st->enc.code); }

hs_rc_t encode(hs_lzw_t *ctx) {
  hs_lzwstate_t *st = ctx->state;
  const int64_t n = ctx->length;
  const auto *in = static_cast<const uint8_t *>(ctx->in);
  BitWriter w(static_cast<uint8_t *>(ctx->out), n);
  ctx->result = 0;
  if (n == 0) return HS_OK;

  const unsigned marker = 1u << ENCODER_CODE_SIZE, end = marker + 1;
  int width = ENCODER_CODE_SIZE + 1;
  unsigned largest = (1u << width) - 1;
  unsigned next = marker + 2;
  clear_hash(st);
  bool ok = w.byte(ENCODER_CODE_SIZE) && w.put(marker, width);

  unsigned prefix = in[0];
  for (int64_t i = 1; ok && i < n; ++i) {
    const unsigned v = in[i];
    int slot = static_cast<int>(prefix ^ (v << 4));
    const int step = slot == 0 ? 1 : HASH_SLOTS - slot;
    bool found = false;
    while (st->enc.code[slot] != -1) {
      if (st->enc.prefix[slot] == prefix && st->enc.ch[slot] == v) {
        found = true;
        break;
      }
      slot -= step;
      if (slot < 0) slot += HASH_SLOTS;
    }
    if (found) {
      prefix = static_cast<unsigned>(st->enc.code[slot]);
      continue;
    }
    if (next <= largest) {
      st->enc.code[slot] = static_cast<int16_t>(next++);
      st->enc.prefix[slot] = static_cast<uint16_t>(prefix);
      st->enc.ch[slot] = static_cast<uint8_t>(v);
    }
    ok = w.put(prefix, width);
    if (ok && next > largest && width < MAX_WIDTH) {
      ok = w.put(marker, width);
      clear_hash(st);
      ++width;
      largest = (1u << width) - 1;
    }
    prefix = v;
  }
  ok = ok && w.put(prefix, width) && w.put(end, width) && w.flush();
  ctx->result = w.length();
  return ok ? HS_OK : HSLZW_RC_NOFIT;
}

// Reads codes from 64-bit words: `acc` holds the next `bits` bits of the input.
struct CodeReader {
  const uint8_t *in;
  int64_t n, pos;
  uint64_t acc = 0;
  int bits = 0;

  // False when the input ends first.
  inline bool get(int width, unsigned *code) {
    if (bits < width) {
      if (pos + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, in + pos, 8);
        acc |= w << bits;
        pos += (63 - bits) >> 3;
        bits |= 56;
      } else {
        while (bits <= 56 && pos < n) {
          acc |= static_cast<uint64_t>(in[pos++]) << bits;
          bits += 8;
        }
        if (bits < width) return false;
      }
    }
    *code = static_cast<unsigned>(acc & ((1u << width) - 1));
    acc >>= width;
    bits -= width;
    return true;
  }
};

hs_rc_t decode(hs_lzw_t *ctx) {
  hs_lzwstate_t *st = ctx->state;
  const int64_t n = ctx->result, cap = ctx->length;
  const auto *in = static_cast<const uint8_t *>(ctx->in);
  auto *out = static_cast<uint8_t *>(ctx->out);
  if (n == 0) {
    ctx->length = 0;
    return HS_OK;
  }
  const unsigned size = in[0];
  if (size < 2 || size > 8) return HSTRACE(HS_RC_INVALID);
  const unsigned marker = 1u << size, end = marker + 1;
  int width = static_cast<int>(size) + 1;
  CodeReader r{in, n, 1};
  int64_t o = 0;

  unsigned code;
  if (!r.get(width, &code) || code != marker) return HSTRACE(HS_RC_INVALID);
  if (!r.get(width, &code) || code >= marker) return HSTRACE(HS_RC_INVALID);
  if (cap < 1) return HSTRACE(HSLZW_RC_OUTFULL);
  out[o++] = static_cast<uint8_t>(code);
  int64_t *const pos = st->dec.pos;
  uint32_t *const len = st->dec.len;
  int64_t prevpos = 0;  // where the previous code's string was written, and its length
  uint32_t prevlen = 1;
  unsigned next = marker + 2;
  unsigned limit = 1u << width;  // codes are made while next is below it

  for (;;) {
    if (!r.get(width, &code)) return HSTRACE(HS_RC_INVALID);
    if (code < marker) {  // a single byte
      if (o >= cap) return HSTRACE(HSLZW_RC_OUTFULL);
      out[o] = static_cast<uint8_t>(code);
      if (next < limit) {
        pos[next] = prevpos;
        len[next] = prevlen + 1;
        ++next;
      }
      prevpos = o++;
      prevlen = 1;
      continue;
    }
    if (code == end) break;
    if (code == marker) {
      // Wider codes; the dictionary stays, numbering continues at the old power of two.
      if (width == MAX_WIDTH) return HSTRACE(HS_RC_INVALID);
      // Codes skipped by an early marker stay undefined.
      for (unsigned c = next; c < limit; ++c) len[c] = 0;
      next = 1u << width;
      ++width;
      limit = 1u << width;
      if (!r.get(width, &code) || code >= marker) return HSTRACE(HS_RC_INVALID);
      if (o >= cap) return HSTRACE(HSLZW_RC_OUTFULL);
      prevpos = o;
      prevlen = 1;
      out[o++] = static_cast<uint8_t>(code);
      continue;
    }
    int64_t from;
    uint32_t l;
    if (code < next && len[code] != 0) {  // codes below next were made, unless an early marker skipped them
      from = pos[code];
      l = len[code];
    } else if (code == next) {
      // The code about to be made: the previous string and its own first byte.
      from = prevpos;
      l = prevlen + 1;
    } else {
      return HSTRACE(HS_RC_INVALID);
    }
    if (l > cap - o) return HSTRACE(HSLZW_RC_OUTFULL);
    uint8_t *dst = out + o;
    const uint8_t *src = out + from;
    if (code == next) {
      // The source ends where the copy starts: its last byte is the first byte of the string.
      std::memcpy(dst, src, l - 1);
      dst[l - 1] = src[0];
    } else if (l <= 16 && cap - o >= 16) {
      // Short strings: one 16-byte move (read whole before written); the bytes past the string are
      // overwritten by the next codes.
      uint8_t tmp[16];
      std::memcpy(tmp, src, 16);
      std::memcpy(dst, tmp, 16);
    } else {
      std::memcpy(dst, src, l);  // the source ends before o
    }
    if (next < limit) {
      pos[next] = prevpos;
      len[next] = prevlen + 1;
      ++next;
    }
    prevpos = o;
    prevlen = l;
    o += l;
  }
  ctx->length = o;
  return HS_OK;
}

}  // namespace

hs_rc_t hslzw(hs_lzw_t *ctx, void * /*reserved*/, hs_rc_t default_result) {
  if (ctx == nullptr) return HSTRACE(HS_RC_INVALID);
  switch (ctx->operation) {
    case HSLZW_PREPARE:
      if (ctx->state == nullptr) {
        auto *st = static_cast<hs_lzwstate_t *>(xmalloc(XM_POOL_PROCESS, sizeof(hs_lzwstate_t), XM_ZERO));
        if (st == nullptr) return HSTRACE(HS_RC_NOMEM);
        ctx->state = st;
      }
      return HS_OK;
    case HSLZW_ENCODE:
    case HSLZW_DECODE: {
      if (ctx->state == nullptr) return HSTRACE(HS_RC_INVALID);
      int64_t inlen = ctx->operation == HSLZW_ENCODE ? ctx->length : ctx->result;
      int64_t outcap = ctx->length;
      if (inlen < 0 || outcap < 0 || (inlen > 0 && ctx->in == nullptr) || (outcap > 0 && ctx->out == nullptr))
        return HSTRACE(HS_RC_INVALID);
      return ctx->operation == HSLZW_ENCODE ? encode(ctx) : decode(ctx);
    }
    case HSLZW_RELEASE:
      if (ctx->state != nullptr) {
        xmfree(XM_POOL_PROCESS, ctx->state, sizeof(hs_lzwstate_t));
        ctx->state = nullptr;
      }
      return HS_OK;
    default:
      return default_result;
  }
}
