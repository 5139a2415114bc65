// The reply text buffer of the table-services bridge: texts appended line by line into one growing
// NUL-terminated block of the table services' pool, and the reply text of a method built from the
// connection's journal and the statement log.
#include <cstring>
#include <vector>

#include "hptsconn.h"
#include "hptsmeth.h"
#include "hskpool.h"
#include "hsnlsops.h"
#include "hskernel.h"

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

namespace {

// Reads the journal's entries into the reply, each in the session's text.
struct replyreader {
  qv_jreader_t reader;
  hp_tsbuf_t *buf;
  hs_rc_t rc;
  std::vector<char> text;
};

int replypiece(qv_jreader_t *r, const char16_t *text, size_t units) {
  auto *x = reinterpret_cast<replyreader *>(r);
  qv_nlsconv_t *p = hpqvtsstate()->fromkernel;
  if (p == nullptr) {
    x->rc = HP_RC_TSNOOBJ;
    return 1;
  }
  x->text.resize(units * 4 + 1);
  size_t used = 0, n = 0;
  hs_rc_t rc = hsnlsconvert(p, text, units * 2, x->text.data(), x->text.size(), &used, &n);
  if (rc == 0) rc = hptsbuf(x->buf, x->text.data(), static_cast<int64_t>(n));
  x->rc = rc;
  return rc != 0 ? 1 : 0;
}

}  // namespace

hs_rc_t hptsreply(hp_tsconn_t *c, const char *log, int64_t loglen, hp_tsbuf_t *buf) {
  hs_rc_t rc = 0;
  if (c != nullptr && c->journal != nullptr) {
    replyreader x{};
    std::memcpy(x.reader.tag, "nevo", 4);
    x.reader.piece = replypiece;
    x.buf = buf;
    if (c->journal->ops->read(c->journal, &x.reader) != QV_OK) x.rc = HP_RC_TSNOOBJ;
    rc = x.rc;
    if (c->active == 0) (void)hptsdisc(c);  // what a failed connect left: its diagnostics are read
  }
  if (rc == 0 && log != nullptr && loglen > 0) rc = hptsbuf(buf, log, loglen);
  return rc;
}
