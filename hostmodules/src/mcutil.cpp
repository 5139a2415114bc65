// The small text and memory routines the host modules share (see mcutil.h).
#include "mcutil.h"

#include <cstring>

void mcpadcpy(const void *src, int64_t srclen, void *dst, int64_t dstlen) {
  if (dst == nullptr || dstlen <= 0) return;
  int64_t n = src == nullptr || srclen < 0 ? 0 : srclen < dstlen ? srclen : dstlen;
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n));
  std::memset(static_cast<char *>(dst) + n, ' ', static_cast<size_t>(dstlen - n));
}

int64_t mckwcmp(const void *a, int64_t alen, const void *b, int64_t blen) {
  if (a == nullptr || alen < 0) alen = 0;
  if (b == nullptr || blen < 0) blen = 0;
  const auto *pa = static_cast<const unsigned char *>(a), *pb = static_cast<const unsigned char *>(b);
  const int64_t n = alen > blen ? alen : blen;
  for (int64_t i = 0; i < n; ++i) {
    const unsigned ca = i < alen ? pa[i] : ' ', cb = i < blen ? pb[i] : ' ';
    if (ca != cb) return ca < cb ? -(i + 1) : i + 1;
  }
  return 0;
}

int64_t mcblen(const void *text, int64_t len) {
  if (text == nullptr || len <= 0) return 0;
  const auto *p = static_cast<const char *>(text);
  while (len > 0 && p[len - 1] == ' ') --len;
  return len;
}

int64_t mcstrpos(const void *data, int64_t dlen, const void *str, int64_t slen) {
  if (str == nullptr) return 0;
  if (slen < 0) slen = static_cast<int64_t>(std::strlen(static_cast<const char *>(str)));
  if (slen == 0) return 0;
  if (data == nullptr || dlen <= 0 || slen > dlen) return -1;
  const auto *d = static_cast<const char *>(data);
  for (int64_t i = 0; i + slen <= dlen; ++i) {
    if (d[i] == *static_cast<const char *>(str) && std::memcmp(d + i, str, static_cast<size_t>(slen)) == 0) return i;
  }
  return -1;
}

int64_t mcmemidx(const void *buf, int64_t n, int byte) {
  if (buf == nullptr || n <= 0) return -1;
  const void *p = std::memchr(buf, byte, static_cast<size_t>(n));
  return p == nullptr ? -1 : static_cast<const char *>(p) - static_cast<const char *>(buf);
}

int32_t mcallbytes(int byte, const void *buf, int64_t n) {
  const auto *p = static_cast<const unsigned char *>(buf);
  for (int64_t i = 0; i < n; ++i) {
    if (p[i] != static_cast<unsigned char>(byte)) return 0;
  }
  return 1;
}

void mcstrrev(void *text, int64_t length) {
  if (text == nullptr) return;
  if (length < 0) length = static_cast<int64_t>(std::strlen(static_cast<const char *>(text)));
  auto *p = static_cast<char *>(text);
  for (int64_t i = 0, j = length - 1; i < j; ++i, --j) {
    const char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

int64_t mcstrlen(const char *text) { return text == nullptr ? 0 : static_cast<int64_t>(std::strlen(text)); }

void *mcalloc(mcnpool_t *allocator, size_t size, int32_t flags) {
  return allocator == nullptr ? nullptr : allocator->alloc(allocator, size, flags);
}

int32_t mcfree(mcnpool_t *allocator, void *block) {
  if (allocator != nullptr && block != nullptr) allocator->release(allocator, block, 0, 4);
  return 0;
}

int32_t mcobjcall(mcnobject_t *object, mcnmtab_t *table, int64_t key, void *a, void *b) {
  if (table == nullptr && object != nullptr) table = object->first;
  for (; table != nullptr; table = table->next) {
    if (table->buckets == nullptr) continue;
    for (mcnmethod_t *m = table->buckets[static_cast<uint64_t>(key) & table->mask]; m != nullptr; m = m->next) {
      if (m->key == key) return m->fn(object, m->context, m->data, a, b);
    }
  }
  return MC_RC_NOMETHOD;
}
