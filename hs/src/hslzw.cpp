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
constexpr uint16_t UNDEFINED = 0xFFFF;
constexpr uint8_t ENCODER_CODE_SIZE = 8;

}  // namespace

// The encoder's hash table (slot: code, prefix code, character); the decoder uses the prefix and character
// arrays indexed by code, and the stack to spell a code's string backwards.
struct hs_lzwstate_t {
  int16_t code[HASH_SLOTS];
  uint16_t prefix[HASH_SLOTS];
  uint8_t ch[HASH_SLOTS];
  uint8_t *stack;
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

class BitReader {
 public:
  BitReader(const uint8_t *in, int64_t n, int64_t pos) : in_(in), n_(n), pos_(pos) {}
  // False when the input ends first.
  bool get(int width, unsigned *code) {
    while (bits_ < width) {
      if (pos_ >= n_) return false;
      acc_ |= static_cast<uint64_t>(in_[pos_++]) << bits_;
      bits_ += 8;
    }
    *code = static_cast<unsigned>(acc_ & ((1u << width) - 1));
    acc_ >>= width;
    bits_ -= width;
    return true;
  }

 private:
  const uint8_t *in_;
  int64_t n_;
  int64_t pos_;
  uint64_t acc_ = 0;
  int bits_ = 0;
};

void clear_hash(hs_lzwstate_t *st) { std::memset(st->code, 0xFF, sizeof st->code); }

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
    while (st->code[slot] != -1) {
      if (st->prefix[slot] == prefix && st->ch[slot] == v) {
        found = true;
        break;
      }
      slot -= step;
      if (slot < 0) slot += HASH_SLOTS;
    }
    if (found) {
      prefix = static_cast<unsigned>(st->code[slot]);
      continue;
    }
    if (next <= largest) {
      st->code[slot] = static_cast<int16_t>(next++);
      st->prefix[slot] = static_cast<uint16_t>(prefix);
      st->ch[slot] = static_cast<uint8_t>(v);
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

hs_rc_t decode(hs_lzw_t *ctx) {
  hs_lzwstate_t *st = ctx->state;
  const int64_t n = ctx->result, cap = ctx->length;
  const auto *in = static_cast<const uint8_t *>(ctx->in);
  auto *out = static_cast<uint8_t *>(ctx->out);
  if (n == 0) {
    ctx->length = 0;
    return HS_OK;
  }
  if (st->stack == nullptr) {
    st->stack = static_cast<uint8_t *>(xmalloc(XM_POOL_PROCESS, HASH_SLOTS, 0));
    if (st->stack == nullptr) return HSTRACE(HS_RC_NOMEM);
  }
  const unsigned size = in[0];
  if (size < 2 || size > 8) return HSTRACE(HS_RC_INVALID);
  const unsigned marker = 1u << size, end = marker + 1;
  int width = static_cast<int>(size) + 1;
  BitReader r(in, n, 1);
  int64_t o = 0;

  unsigned code;
  if (!r.get(width, &code) || code != marker) return HSTRACE(HS_RC_INVALID);
  if (!r.get(width, &code) || code >= marker) return HSTRACE(HS_RC_INVALID);
  if (cap < 1) return HSTRACE(HSLZW_RC_OUTFULL);
  out[o++] = static_cast<uint8_t>(code);
  unsigned prev = code;
  unsigned next = marker + 2;
  for (unsigned c = next; c < MAX_CODES; ++c) st->prefix[c] = UNDEFINED;

  for (;;) {
    if (!r.get(width, &code)) return HSTRACE(HS_RC_INVALID);
    if (code == end) break;
    if (code == marker) {
      // Wider codes; the dictionary stays, numbering continues at the old power of two.
      if (width == MAX_WIDTH) return HSTRACE(HS_RC_INVALID);
      next = 1u << width;
      ++width;
      if (!r.get(width, &code) || code >= marker) return HSTRACE(HS_RC_INVALID);
      if (o >= cap) return HSTRACE(HSLZW_RC_OUTFULL);
      out[o++] = static_cast<uint8_t>(code);
      prev = code;
      continue;
    }
    // Spell the string of `code` (or, for the code about to be made, of prev and its first byte).
    unsigned c = code;
    int depth = 0;
    if (code == next) {
      c = prev;
      ++depth;  // room for the first byte, appended below
    } else if (code > next || (code >= marker && st->prefix[code] == UNDEFINED)) {
      return HSTRACE(HS_RC_INVALID);
    }
    uint8_t *const top = st->stack + HASH_SLOTS;
    uint8_t *sp = top;
    while (c >= marker) {
      *--sp = st->ch[c];
      c = st->prefix[c];
    }
    *--sp = static_cast<uint8_t>(c);
    const uint8_t first = *sp;
    const int64_t len = (top - sp) + depth;
    if (len > cap - o) return HSTRACE(HSLZW_RC_OUTFULL);
    std::memcpy(out + o, sp, top - sp);
    o += top - sp;
    if (depth != 0) out[o++] = first;
    if (next < (1u << width)) {
      st->prefix[next] = static_cast<uint16_t>(prev);
      st->ch[next] = first;
      ++next;
    }
    prev = code;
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
        st->stack = nullptr;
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
        if (ctx->state->stack != nullptr) xmfree(XM_POOL_PROCESS, ctx->state->stack, HASH_SLOTS);
        xmfree(XM_POOL_PROCESS, ctx->state, sizeof(hs_lzwstate_t));
        ctx->state = nullptr;
      }
      return HS_OK;
    default:
      return default_result;
  }
}
