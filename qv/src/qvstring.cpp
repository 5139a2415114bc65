// Extension "qvstring": growing builders of 16-bit text, kept NUL-terminated in a kernel pool.
#include <cstring>

#include "qvmkint.h"
#include "qvts.h"

struct qv_strb_t {
  qv_pool_t *pool;
  char16_t *text;
  size_t units;
  size_t cap;  // characters the block holds, terminator included
};

namespace {

qv_rc_t grow(qv_strb_t *sb, size_t more) {
  if (more > SIZE_MAX / 4 - sb->units) return QV_E_NOMEM;
  size_t need = sb->units + more + 1;
  if (need <= sb->cap) return QV_OK;
  size_t cap = sb->cap < 64 ? 64 : sb->cap;
  while (cap < need) cap *= 2;
  void *b = sb->pool->ops->realloc(sb->pool, sb->text, cap * sizeof(char16_t), 0);
  if (b == nullptr) return QV_E_NOMEM;
  sb->text = static_cast<char16_t *>(b);
  sb->cap = cap;
  return QV_OK;
}

qv_rc_t append(qv_strb_t *sb, const char16_t *text, size_t units) {
  if (sb == nullptr || (text == nullptr && units != 0)) return QV_E_INVALID;
  qv_rc_t rc = grow(sb, units);
  if (rc != QV_OK) return rc;
  if (units != 0) std::memcpy(sb->text + sb->units, text, units * sizeof(char16_t));
  sb->units += units;
  sb->text[sb->units] = u'\0';
  return QV_OK;
}

qv_rc_t create(qv_ext_t *ext, qv_pool_t *pool, const char16_t *text, size_t units, qv_strb_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  if (pool == nullptr) pool = static_cast<qvroot *>(ext->root)->pool;
  auto *sb = static_cast<qv_strb_t *>(pool->ops->alloc(pool, sizeof(qv_strb_t), QV_POOL_ZERO));
  if (sb == nullptr) return QV_E_NOMEM;
  sb->pool = pool;
  qv_rc_t rc = append(sb, text, units);
  if (rc != QV_OK) {
    pool->ops->free(pool, sb->text);
    pool->ops->free(pool, sb);
    return rc;
  }
  *out = sb;
  return QV_OK;
}

qv_rc_t appendsb(qv_strb_t *sb, const qv_strb_t *other) {
  if (other == nullptr) return QV_E_INVALID;
  if (other == sb) {  // appending a builder to itself: the source moves when the block grows
    qv_rc_t rc = grow(sb, sb->units);
    if (rc != QV_OK) return rc;
    return append(sb, sb->text, sb->units);
  }
  return append(sb, other->text, other->units);
}

const char16_t *text(const qv_strb_t *sb, size_t *units) {
  if (units != nullptr) *units = sb != nullptr ? sb->units : 0;
  return sb != nullptr ? sb->text : nullptr;
}

qv_rc_t release(qv_strb_t *sb) {
  if (sb == nullptr) return QV_OK;
  sb->pool->ops->free(sb->pool, sb->text);
  sb->pool->ops->free(sb->pool, sb);
  return QV_OK;
}

const qv_string_ops stringops = {create, append, appendsb, text, release};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvstring", &stringops, out); }

}  // namespace

QV_EXTENSION("qvstring", make);
