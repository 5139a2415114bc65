// Segment data and segment lists of a hybrid index: the run-length coder and the expander of stored segment
// data, and the readers of a key value's list of segment entries.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "hsrc.h"

// Segment kinds, as stored in segment-list entries and held by row-id set nodes.
constexpr int32_t IX_SEG_NEW = 0, IX_SEG_RAW = 1, IX_SEG_RLE = 2, IX_SEG_LIST = 3, IX_SEG_ONE = 4, IX_SEG_EMPTY = 5;

// Expands stored segment data of `kind` into a bitmap of `bmlen` bytes whose first bit is row `start`:
// IX_SEG_RAW copies the data, which must be exactly `bmlen` bytes; IX_SEG_LIST sets the bit of every 8-byte
// row number (host order), each of which must fall inside the bitmap; IX_SEG_RLE expands (count, value)
// byte pairs. `zero` says the bitmap is already all zero (nothing is cleared then, and zero runs are
// skipped). 0, or -1 for data that does not fit its kind or the bitmap (a pair that would run past the
// bitmap's end is not stored) or another kind.
int ixhysegexp(void *bitmap, int32_t bmlen, int32_t kind, const void *data, int64_t datalen, int64_t start, int zero);

// Run-length codes the bitmap of the segment that starts at row `start` into (count, value) byte pairs at
// `out`, never writing more than `limit` bytes (callers pass the bitmap length B). `lowest` and `highest` are
// the rows of the first and last set bit; when either is 0 both are found over `limit` bytes. Sets *status
// to 2 and answers the output length when the whole bitmap was coded; sets 1 and answers 0 when the output
// would pass the limit first (or the bitmap has no set bit). Zero runs are scanned a 32-bit word at a time.
int32_t ixhyrlenc(const uint32_t *bitmap, uint8_t *out, int32_t limit, int64_t start, int64_t lowest,
                  int64_t highest, int32_t *status);
// The same code for a bitmap whose non-zero bytes all lie in the 8-byte words numbered `words` (ascending,
// `nwords` of them, counted from the bitmap's start; listed words may be zero): the zero runs between them
// are not read. Null `words` or a negative count reads the whole bitmap as ixhyrlenc does.
int32_t ixhyrlencw(const uint32_t *bitmap, uint8_t *out, int32_t limit, int64_t start, int64_t lowest,
                   int64_t highest, const uint16_t *words, int32_t nwords, int32_t *status);
// The same code for the bitmap whose set bits are exactly the rows rows[0..n-1] (n >= 1, strictly ascending,
// each within the segment that starts at row `start`), made from the rows without a bitmap: the pairs
// ixhyrlenc gives for that bitmap, the same status and length.
int32_t ixhyrlrows(const int64_t *rows, int32_t n, uint8_t *out, int32_t limit, int64_t start, int32_t *status);

// Emits a run of n bytes of value v as pairs of at most 255 after the `len` bytes at `out`, checking the room
// before every pair. False when the output would pass the limit.
inline bool ixhyrlrun(uint8_t *out, int32_t limit, int32_t &len, int64_t n, uint8_t v) {
  while (n > 0) {
    if (len + 2 > limit) return false;
    const int64_t c = n < 255 ? n : 255;
    out[len] = static_cast<uint8_t>(c);
    out[len + 1] = v;
    len += 2;
    n -= c;
  }
  return true;
}

// The state of the coder below between the bytes it takes: the code so far (len bytes at out, at most limit)
// and the run of non-zero bytes being gathered, rn bytes of value rv (rn 0: none yet) ending at byte pos.
struct ix_rlstate_t {
  uint8_t *out;
  int32_t limit, len;
  int64_t pos, rn;
  uint8_t rv;
};
// Takes the non-zero bytes of the 32-bit bitmap word `bits` (host order), the word's first byte being byte
// `at` of the bitmap, in the order the bitmap holds them: each continues the run or ends it, and the zeros
// between two non-zero bytes are a whole run, coded as soon as the byte after them is known. False when the
// code passes the limit.
bool ixhyrlword(ix_rlstate_t *st, int64_t at, uint32_t bits);

// The coder of ixhyrlrows, fed one set bit at a time, so that a caller reading rows from elsewhere (a run of
// sorted index entries) codes them as it reads them: add() takes the offset of each set bit from the
// segment's first row, ascending (false once the code would pass the limit: nothing more may be added),
// finish() ends the code as ixhyrlrows does. The bits of a 32-bit bitmap word are gathered, then its non-zero
// bytes taken. A word of one non-zero byte that neither continues the run before it nor needs more than one
// pair for that run or the zeros before it (a row far from the next, as most rows of a sparse key value are)
// costs one check and one four-byte store here; every other word goes to ixhyrlword. Kept inline, so that
// the caller's loop holds the state in registers.
class ix_rlrows_t {
 public:
  ix_rlrows_t(uint8_t *out, int32_t limit) : out_(out), limit_(limit) {}

  [[gnu::always_inline]] bool add(int64_t off) {
    const int64_t w = off >> 5;
    const uint32_t bit = 0x80000000u >> (off & 31);
    if (w == word_) {
      bits_ |= bit;
      return true;
    }
    if (bits_ != 0 && !put_word()) return false;
    word_ = w;
    bits_ = bit;
    return true;
  }

  // The code's length with *status 2, or 0 with *status 1 when it passed the limit.
  [[gnu::always_inline]] int32_t finish(int32_t *status) {
    *status = 1;
    if (bits_ != 0 && !put_word()) return 0;
    // Zeros after the last non-zero byte are not coded.
    if (!ixhyrlrun(out_, limit_, len_, rn_, rv_)) return 0;
    *status = 2;
    return len_;
  }

 private:
  // The gathered word's non-zero bytes (it has one at least).
  [[gnu::always_inline]] bool put_word() {
    const int64_t at = word_ * 4;
    const uint32_t x = bits_;
    if constexpr (std::endian::native == std::endian::little) {
      const int j = __builtin_ctz(x) & 24;
      const int64_t b = at + j / 8, gap = b - pos_;
      const uint32_t v = x >> j;
      if (v <= 0xff && gap > 0 && gap <= 255 && static_cast<uint64_t>(rn_) <= 255 && len_ + 4 <= limit_)
          [[likely]] {
        // The pairs (rn, rv) and (gap, 0) as one store (the first byte: the zeros before it alone); v begins
        // the next run.
        const bool first = rn_ == 0;
        const uint32_t pairs = first ? static_cast<uint32_t>(gap)
                                     : static_cast<uint32_t>(rn_) | static_cast<uint32_t>(rv_) << 8 |
                                           static_cast<uint32_t>(gap) << 16;
        std::memcpy(out_ + len_, &pairs, 4);
        len_ += first ? 2 : 4;
        rv_ = static_cast<uint8_t>(v);
        rn_ = 1;
        pos_ = b + 1;
        return true;
      }
    }
    ix_rlstate_t st{out_, limit_, len_, pos_, rn_, rv_};
    const bool ok = ixhyrlword(&st, at, x);
    len_ = st.len;
    pos_ = st.pos;
    rn_ = st.rn;
    rv_ = st.rv;
    return ok;
  }

  uint8_t *out_;
  int32_t limit_;
  int32_t len_ = 0;
  int64_t word_ = 0;  // the bitmap word being gathered, and its bits (none before the first add)
  uint32_t bits_ = 0;
  int64_t pos_ = 0, rn_ = 0;  // as in ix_rlstate_t
  uint8_t rv_ = 0;
};

// ---- the list readers ----------------------------------------------------------------------------------
// Each reads the list of a key value (`v`, as the key tree holds it) from the hybrid component `file`,
// checking the value, every block and every entry against `shape` before use: damage 0x80000526, a short
// read 0x8000051f.
struct da_ixh_t;
struct ix_hyval_t;
struct ix_hyshape_t;
struct ix_slent_t;
struct ix_slblk_t;
struct ix_segnode_t;

// Reads the block header at `link`: 0, -1 when the link is 0 (the end of the chain), 0x8000051f or
// 0x80000526. *entoff is where its entries start, *blkoff the block itself.
hs_rc_t ixhyslblk(da_ixh_t *file, const ix_hyshape_t *shape, int64_t link, ix_slblk_t *out, int64_t *entoff,
                  int64_t *blkoff);
// All entries of the list in ascending segment order into `ents` (room for `cap`); *count gets how many (the
// value's entry count, 1 for an inline list, 0 for an empty value). A capacity too small: 0x8000051e. A
// chain holding more or fewer entries than the value counts is damage; nothing is placed outside `ents`.
hs_rc_t ixhyslrdinto(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, int64_t cap,
                     ix_slent_t *ents, int64_t *count);
// The same into a new array the caller frees with delete[] (null for an empty value).
hs_rc_t ixhyslrd(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, int64_t *count,
                 ix_slent_t **ents);
// 0 with the entry of segment `seg` copied to *out, -1 when the list has none, or an error status.
hs_rc_t ixhyslfind(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, int64_t seg, ix_slent_t *out);
// The lowest and highest segment of the list, from the block headers alone.
hs_rc_t ixhyslrange(da_ixh_t *file, const ix_hyshape_t *shape, const ix_hyval_t *v, int64_t *lo, int64_t *hi);
// The row-id set node of an entry (the read context gives the segment size S): no bitmap, no next node,
// data offset and length from the entry, start row = segment * S + 1, kind from the entry's word.
void ixhyslent(int64_t segsize, const ix_slent_t *e, ix_segnode_t *out);
