// The library's own row-form converter: byte order and missing-value codes between the local form and
// another platform's, the choice of a statement's converters, and the packing of aligned block-load rows.
#include "hpdeconv.h"

#include <algorithm>
#include <cstring>

#include "hpdemem.h"
#include "hslog.h"

namespace {

// Compares exactly eight bytes with no regard for a terminator, so both strings must have eight
// readable bytes, blanks included. A null platform matches no name.
bool named(const char *platform8, const char *name) {
  return platform8 != nullptr && std::memcmp(platform8, name, 8) == 0;
}

// The missing-value code byte in the converter's direction; other codes stay.
unsigned char code(unsigned char b, int32_t dir) {
  // The ranges mirror each other, so a code survives a round trip: 228 becomes 165 on the way in
  // and 165 becomes 228 on the way out, while 254 and 255 pair with 209 and 210.
  if (dir == 1) {
    if (b >= 228 && b <= 253) return static_cast<unsigned char>(b - 63);
    if (b == 254 || b == 255) return static_cast<unsigned char>(b - 45);
  } else {
    if (b >= 165 && b <= 190) return static_cast<unsigned char>(b + 63);
    if (b == 209 || b == 210) return static_cast<unsigned char>(b + 45);
  }
  return b;
}

}  // namespace

int32_t hpdeconvnew(hpde_conv_t **out, int32_t ncols, int32_t from, int32_t to) {
  if (out == nullptr) return -1;
  *out = nullptr;
  // Equality is tested before the host code is replaced: host to host fails here with -1, while
  // host to local passes and ends as -2 below.
  if (ncols <= 0 || from == to || (from != HPDE_FORM_HOST && to != HPDE_FORM_HOST)) return -1;
  if (from == HPDE_FORM_HOST) from = HPDE_FORM_LOCAL;
  if (to == HPDE_FORM_HOST) to = HPDE_FORM_LOCAL;
  if (from == HPDE_FORM_LOCAL && to == HPDE_FORM_LOCAL) return -2;
  // Rounds the header size up to the column type's alignment, so that the column array can follow
  // the header in one block.
  const size_t head = (sizeof(hpde_conv_t) + alignof(hpde_convcol_t) - 1) & ~(alignof(hpde_convcol_t) - 1);
  auto *cv = static_cast<hpde_conv_t *>(hpdepalloc(head + sizeof(hpde_convcol_t) * static_cast<size_t>(ncols)));
  if (cv == nullptr) return -1;
  cv->from = from;
  cv->to = to;
  cv->ncols = ncols;
  cv->cols = reinterpret_cast<hpde_convcol_t *>(reinterpret_cast<char *>(cv) + head);
  if (from == HPDE_FORM_LOCAL) {
    cv->swap = (to & HPDE_FORM_LITTLE) == 0;
    cv->marker = (to & HPDE_FORM_LITTLE) != 0 ? 2 : 1;
    cv->dir = 0;
  } else {
    cv->swap = (from & HPDE_FORM_LITTLE) == 0;
    // Marker 2 serves both foreign byte orders here, because hpdeconvrun looks for the marker
    // after any reversal, when the value is already little-endian.
    cv->marker = 2;
    cv->dir = 1;
  }
  *out = cv;
  return 0;
}

int32_t hpdeconvcol(hpde_conv_t *cv, int32_t kind, int64_t offset, int32_t length) {
  if (cv == nullptr || (kind != HPDE_CONV_NUM && kind != HPDE_CONV_CHAR)) return -1;
  if (cv->nadded >= cv->ncols) return -2;
  // The length is stored in 16 bits, so a larger one is refused rather than cut short.
  if (offset < 0 || length < 0 || length > INT16_MAX) return -1;
  hpde_convcol_t &c = cv->cols[cv->nadded++];
  c.kind = kind;
  c.offset = offset;
  c.length = static_cast<int16_t>(length);
  if (kind == HPDE_CONV_NUM && cv->marker == 1) {
    c.markpos = 0;
    c.codepos = 2;
  } else if (kind == HPDE_CONV_NUM && cv->marker == 2) {
    // Both positions are negative or overlap the start for values under three bytes; hpdeconvrun
    // tests the length before it uses them.
    c.markpos = length - 2;
    c.codepos = length - 3;
  }
  return 0;
}

int32_t hpdeconvend(hpde_conv_t *cv) {
  if (cv == nullptr) return -1;
  if (cv->nadded != cv->ncols) {
    // The converter is gone after this failure, so the caller must neither use it nor free it
    // again.
    hpdeconvfree(cv);
    return -1;
  }
  bool numeric = false;
  for (int32_t i = 0; i < cv->ncols; i++) numeric = numeric || cv->cols[i].kind == HPDE_CONV_NUM;
  if (!numeric) cv->swap = cv->marker = 0;  // a plain copy
  return 0;
}

void hpdeconvfree(hpde_conv_t *cv) { hpdepfree(cv); }

int32_t hpdeconvrun(hpde_conv_t *cv) {
  if (cv == nullptr || cv->rows <= 0 || cv->rowlen <= 0) return 0;
  const int64_t rowlen = cv->rowlen;
  // Only hpdeconvend clears both fields, for rows without numeric columns; hpdeconvnew sets a
  // marker of 1 or 2 every time.
  if (!cv->swap && cv->marker == 0) {
    std::memcpy(cv->dst, cv->src, static_cast<size_t>(cv->rows * rowlen));
    return 0;
  }
  // Columns reaching past the row are left alone; the bytes of the row no column covers are copied.
  int32_t n = 0;
  while (n < cv->ncols && cv->cols[n].offset + cv->cols[n].length <= rowlen) n++;
  for (int64_t r = 0; r < cv->rows; r++) {
    const char *s = cv->src + r * rowlen;
    char *d = cv->dst + r * rowlen;
    std::memcpy(d, s, static_cast<size_t>(rowlen));
    for (int32_t i = 0; i < n; i++) {
      const hpde_convcol_t &c = cv->cols[i];
      if (c.kind != HPDE_CONV_NUM) continue;  // character bytes are never reversed
      auto *v = reinterpret_cast<unsigned char *>(d + c.offset);
      const int32_t len = c.length;
      if (cv->swap) std::reverse_copy(s + c.offset, s + c.offset + len, reinterpret_cast<char *>(v));
      // Tests the output value, so this must follow the reversal. An 8-byte local value with its
      // code at byte 5 and 0xFF at bytes 6 and 7 reverses to 0xFF at bytes 0 and 1 and the code at
      // byte 2, just where marker 1 looks.
      if (cv->marker != 0 && len >= 3 && v[c.markpos] == 0xFF && v[c.markpos + 1] == 0xFF)
        v[c.codepos] = code(v[c.codepos], cv->dir);
    }
  }
  return 0;
}

int32_t hpdeconvforms(int32_t dir, int32_t bigreq, const char *p, int32_t from[2], int32_t to[2]) {
  auto one = [&](int32_t f, int32_t t) {
    from[0] = f;
    to[0] = t;
    return 1;
  };
  const int32_t L = HPDE_FORM_HOST;
  // A converter needs the host form on one side, so going between a foreign little-endian server
  // and big-endian rows takes two. On a fetch the rows become local first, then big-endian.
  if (bigreq && (named(p, "SOL-x64 ") || named(p, "LAX     "))) {
    if (dir == 1) {
      from[0] = HPDE_FORM_LE, to[0] = L;
      from[1] = L, to[1] = HPDE_FORM_BE;
    } else {
      from[0] = L, to[0] = HPDE_FORM_LE;
      from[1] = HPDE_FORM_BE, to[1] = L;
    }
    return 2;
  }
  if (bigreq && named(p, "NT      ")) return dir == 1 ? one(L, HPDE_FORM_BE) : one(HPDE_FORM_BE, L);
  if (bigreq && named(p, "LIX     ")) return -1;
  // Big-endian is the fallback for a null or unlisted platform name.
  int32_t server = HPDE_FORM_BE;
  if (named(p, "NT      "))
    server = HPDE_FORM_LOCAL;
  else if (named(p, "ALPHAOSF") || named(p, "LIX     ") || named(p, "SOL-x64 ") || named(p, "LAX     "))
    server = HPDE_FORM_LE;
  return dir == 1 ? one(server, L) : one(L, server);
}

hs_rc_t hpdeconvsel(hpde_sqlxfer_t *x, int32_t dir, hpde_conv_t **first, const hpde_sqlstmt_t *s,
                    const sqp_conn_t *c) {
  // Both results are cleared before any check, so an early return leaves no stale converter
  // behind.
  if (first != nullptr) *first = nullptr;
  if (x != nullptr) x->cv2 = nullptr;
  if (dir != 0 && dir != 1) return HPDE_RC_LAYOUT;
  if (first == nullptr || x == nullptr || s == nullptr || c == nullptr || c->state == nullptr)
    return HSTRACE(HPDE_RC_FAILED);
  const hpde_sqlstate_t *st = c->state;
  // With the ODBC= option both sides hold the local form: rows pass unchanged.
  if (st->options != nullptr && (st->options->flags & HPDE_CO_ODBC) != 0) return 0;
  const char *platform = st->lib != nullptr && st->lib->server != nullptr ? st->lib->server->platform : nullptr;
  const uint32_t bigbit = dir == 1 ? HPDE_SQ_ALTLAYOUT : HPDE_SQ_BIGLOAD;
  int32_t from[2] = {}, to[2] = {};
  const int32_t n = hpdeconvforms(dir, (c->flags & bigbit) != 0, platform, from, to);
  if (n < 0) return HPDE_RC_LAYOUT;
  // Comes after the check of the forms, so a request that cannot be met is reported even for a
  // statement without columns.
  if (s->ncols <= 0 || s->cols == nullptr) return 0;
  hpde_conv_t *made[2] = {};
  for (int32_t k = 0; k < n; k++) {
    hpde_conv_t *cv = nullptr;
    const int32_t rc = hpdeconvnew(&cv, s->ncols, from[k], to[k]);
    if (rc == -2) continue;  // both sides local
    int64_t off = 0;
    int32_t r = rc;
    for (int32_t i = 0; r == 0 && i < s->ncols; i++) {
      // Offsets are running sums of the lengths: the converters expect packed rows, with no
      // alignment gaps between columns.
      r = hpdeconvcol(cv, s->cols[i].type, off, s->cols[i].length);
      off += s->cols[i].length;
    }
    // This must stay ahead of hpdeconvend, which releases the converter itself on failure; in the
    // other order it would be freed twice.
    if (r != 0) hpdeconvfree(cv);
    if (r == 0) r = hpdeconvend(cv);  // frees the converter when it fails
    if (r != 0) {
      // When the second converter fails, the first is still held only here and has to be released
      // too.
      hpdeconvfree(made[0]);
      return HSTRACE(HPDE_RC_FAILED);
    }
    made[k] = cv;
  }
  // The first converter runs first; one made alone is the first.
  if (made[0] == nullptr) {
    made[0] = made[1];
    made[1] = nullptr;
  }
  *first = made[0];
  x->cv2 = made[1];
  return 0;
}

void hpdealignpack(const hpde_sqlcol_t *cols, int32_t ncols, uint32_t flags, char *buf, int32_t *buflen) {
  if (buflen == nullptr) return;
  if (cols == nullptr || ncols <= 0 || buf == nullptr || *buflen <= 0) {
    *buflen = 0;
    return;
  }
  // The aligned row's length.
  int64_t arow = 0;
  // Measures a row by the same steps the packing loop takes. A 3-byte character column followed by
  // a numeric one gives 3, rounded up to 8, plus 8: 16 bytes.
  for (int32_t i = 0; i < ncols; i++) {
    if (cols[i].type == HPDE_CONV_NUM)
      arow = ((arow + 7) & ~int64_t{7}) + 8;
    else
      arow += std::max(cols[i].length, 0);
  }
  arow = (arow + 7) & ~int64_t{7};
  // A row of zero length gives no rows, which also avoids a division by zero, and *buflen then
  // ends as 0.
  const int64_t nrows = arow > 0 ? *buflen / arow : 0;
  int64_t out = 0;
  for (int64_t r = 0; r < nrows; r++) {
    // Each row starts at a multiple of 8, so rounding this buffer position up gives the same slots
    // as rounding within the row.
    int64_t in = r * arow;
    for (int32_t i = 0; i < ncols; i++) {
      const int64_t len = std::max(cols[i].length, 0);
      if (cols[i].type == HPDE_CONV_NUM) {
        in = (in + 7) & ~int64_t{7};
        const int64_t n = std::min<int64_t>(len, 8);
        // A shortened number keeps its most significant bytes, which come last in little-endian
        // order. For length 5 in the slot at 8, the copy starts at 11, or at 8 with big-endian
        // rows.
        const int64_t at = (flags & HPDE_SQ_BIGLOAD) != 0 ? in : in + 8 - n;
        // Packing forward in place works because the write position never passes the read
        // position; memmove is needed as the two ranges may overlap.
        std::memmove(buf + out, buf + at, static_cast<size_t>(n));
        out += n;
        in += 8;
      } else {
        std::memmove(buf + out, buf + in, static_cast<size_t>(len));
        out += len;
        in += len;
      }
    }
  }
  *buflen = static_cast<int32_t>(out);
}

namespace {

// Sets all four per-run fields before each run, so one converter can serve many blocks of rows,
// though not two runs at once.
void runhook(hpde_conv_t *cv, const char *src, char *dst, int64_t rows, int32_t rowlen) {
  cv->src = src;
  cv->dst = dst;
  cv->rows = rows;
  cv->rowlen = rowlen;
  hpdeconvrun(cv);
}

// Gives the form after replacement, so a converter made towards the host reports HPDE_FORM_LOCAL.
int32_t toform(const hpde_conv_t *cv) { return cv->to; }

}  // namespace

// The hooks are matched by position, so their order must follow the members of hpde_sqlconv_t.
const hpde_sqlconv_t hpdeconvops = {hpdeconvsel, runhook, hpdeconvfree, toform};
