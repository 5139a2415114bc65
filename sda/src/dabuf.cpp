// Buffer sets for cursors (see dabuf.h).
#include "dabuf.h"

#include <cstdlib>
#include <new>

#include "hslog.h"

namespace {

hs_rc_t make_set(int32_t a, int32_t b, int32_t c, int32_t d, bool vectors, da_iovec_t **set, int32_t *size) {
  *set = nullptr;
  if (a < 0 || b < 0 || c < 0 || d < 1) return HSTRACE(DA_RC_NOMEM);
  const int64_t area = static_cast<int64_t>(a) * b * c;
  const int64_t rows = static_cast<int64_t>(b) * c;
  if (area > INT32_MAX) return HSTRACE(DA_RC_NOMEM);
  const int64_t head = static_cast<int64_t>(d) * static_cast<int64_t>(sizeof(da_iovec_t));
  // With a=100, b=10, c=1, d=2 and vectors, vecs is 2 x 10 x 8 = 160 bytes and the areas take 2 x
  // 1000. Element 1 then has its vector at head + 80 and its data at head + 160 + 1000. The
  // vectors come before the byte areas, so an odd record length cannot shift their alignment.
  const int64_t vecs = vectors ? static_cast<int64_t>(d) * rows * static_cast<int64_t>(sizeof(int64_t)) : 0;
  const int64_t total = head + vecs + static_cast<int64_t>(d) * area;
  void *block = std::malloc(static_cast<size_t>(total > 0 ? total : 1));
  if (block == nullptr) return HSTRACE(DA_RC_NOMEM);
  da_iovec_t *els = static_cast<da_iovec_t *>(block);
  unsigned char *base = static_cast<unsigned char *>(block);
  for (int32_t i = 0; i < d; ++i) {
    // Elements are constructed in raw memory and daxfree runs no destructors, so da_iovec_t must
    // not come to own anything.
    da_iovec_t *e = new (&els[i]) da_iovec_t;
    e->rownums = vectors ? reinterpret_cast<int64_t *>(base + head) + i * rows : nullptr;
    e->buf = base + head + vecs + i * area;
    e->count = -1;
    e->pos = -1;
  }
  *set = els;
  *size = static_cast<int32_t>(area);
  return 0;
}

}  // namespace

hs_rc_t dabufpairs(int32_t a, int32_t b, int32_t c, int32_t d, da_iovec_t **set, int32_t *size) {
  return make_set(a, b, c, d, false, set, size);
}

hs_rc_t dabufvec(int32_t a, int32_t b, int32_t c, int32_t d, da_iovec_t **set, int32_t *size) {
  return make_set(a, b, c, d, true, set, size);
}

void *dabufrow(const da_iocb_t *cb, int64_t index) {
  if (index < 0 || cb == nullptr || cb->vec == nullptr || cb->rowsperbuf <= 0) return nullptr;
  // With 10 rows per transfer, index 25 falls in element 2 at row 5, 5 x row length into its
  // buffer. The check above keeps the divisor positive.
  const int64_t el = index / cb->rowsperbuf;
  if (cb->nvec > 0 && el >= cb->nvec) return nullptr;
  return static_cast<unsigned char *>(cb->vec[el].buf) + (index % cb->rowsperbuf) * daiorowlen(cb);
}

// Takes the set pointer, which is the start of the allocation; an element's buf or rownums must
// not be freed separately.
void daxfree(void *block) { std::free(block); }
