// The reply text buffer of the table-services bridge: texts appended line by line into one growing
// NUL-terminated block of the table services' pool.
#include <cstring>

#include "hptsconn.h"
#include "hptsmeth.h"
#include "hskpool.h"

hs_rc_t hptsbuf(hp_tsbuf_t *buf, const char *text, int64_t length) {
  if (buf == nullptr || length < 0 || (text == nullptr && length != 0)) return HP_RC_TSNOOBJ;
  hs_kpool_t *pool = hpqvtsstate()->pool;
  if (pool == nullptr || length > INT64_MAX / 2 - buf->length - 1) return HP_RC_TSNOOBJ;
  int64_t old = buf->text != nullptr ? buf->length : 0;
  int64_t size = old + length + 1;
  auto *b = static_cast<char *>(hskpoolresize(pool, buf->text, static_cast<size_t>(size), 0));
  if (b == nullptr) return HP_RC_TSNOOBJ;
  char *at = b;
  if (old > 0) {
    b[old - 1] = '\n';  // the old terminator becomes the line break
    at = b + old;
  }
  if (length != 0) std::memcpy(at, text, static_cast<size_t>(length));
  at[length] = '\0';
  buf->text = b;
  buf->length = old > 0 ? size : length + 1;
  return 0;
}

hs_rc_t hptsbuffree(hp_tsbuf_t *buf) {
  if (buf == nullptr) return 0;
  if (buf->text != nullptr) hskpoolput(hpqvtsstate()->pool, buf->text, buf->length);
  buf->text = nullptr;
  buf->length = 0;
  return 0;
}
