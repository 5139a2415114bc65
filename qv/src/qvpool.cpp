// Kernel memory pools and the in-memory journal. A pool keeps its blocks on a list so that destroying the
// pool frees them all; the journal keeps 16-bit text pieces until they are read out.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "qvmkint.h"

namespace {

// Every block carries this header; it keeps the user part 16-byte aligned.
struct alignas(16) blockhdr {
  blockhdr *prev;
  blockhdr *next;
  size_t size;
};

// The mutex guards the list links and block_size; what the blocks contain is the callers' own
// concern.
struct qvpool : qv_pool_t {
  std::mutex m;
  // The sentinel starts out pointing at itself, so link and unlink need no case for an empty list.
  blockhdr head{&head, &head, 0};  // circular list with a sentinel
  size_t block_size = 8192;
  unsigned flags = 0;  // QV_POOL_ZERO: every block is zero-filled
  char name[32];
};

// Appends b just before the sentinel. The caller must hold p->m, because a half-made link would
// break the list for other threads.
void link(qvpool *p, blockhdr *b) {
  b->next = &p->head;
  b->prev = p->head.prev;
  p->head.prev->next = b;
  p->head.prev = b;
}

void unlink(blockhdr *b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
}

// Allocates the header and user part as one block and returns the address just past the header.
// The size test keeps their sum from wrapping around. The pool's own flags are added to the
// caller's, so a zeroing pool zeroes every block.
void *pool_alloc(qv_pool_t *pool, size_t size, unsigned flags) {
  if (pool == nullptr || size > SIZE_MAX - sizeof(blockhdr)) return nullptr;
  auto *p = static_cast<qvpool *>(pool);
  flags |= p->flags;
  auto *b = static_cast<blockhdr *>((flags & QV_POOL_ZERO) ? std::calloc(1, sizeof(blockhdr) + size)
                                                            : std::malloc(sizeof(blockhdr) + size));
  if (b == nullptr) return nullptr;
  b->size = size;
  std::lock_guard<std::mutex> g(p->m);
  link(p, b);
  return b + 1;
}

void *pool_realloc(qv_pool_t *pool, void *block, size_t size, unsigned flags) {
  if (block == nullptr) return pool_alloc(pool, size, flags);
  if (pool == nullptr || size > SIZE_MAX - sizeof(blockhdr)) return nullptr;
  auto *p = static_cast<qvpool *>(pool);
  flags |= p->flags;
  blockhdr *old = static_cast<blockhdr *>(block) - 1;
  std::lock_guard<std::mutex> g(p->m);
  size_t oldsize = old->size;
  // The block leaves the list first because realloc may move it, and its neighbours would then
  // point at freed memory. On failure the old block is still valid and goes back on the list, at
  // the tail.
  unlink(old);
  auto *b = static_cast<blockhdr *>(std::realloc(old, sizeof(blockhdr) + size));
  if (b == nullptr) {
    link(p, old);
    return nullptr;
  }
  b->size = size;
  link(p, b);
  // realloc leaves added bytes undefined: growing from 100 to 160 clears bytes 100 to 159.
  if ((flags & QV_POOL_ZERO) && size > oldsize) std::memset(reinterpret_cast<char *>(b + 1) + oldsize, 0, size - oldsize);
  return b + 1;
}

// The block must be a live one from this pool, as its header is found by stepping back without a
// check.
qv_rc_t pool_free(qv_pool_t *pool, void *block) {
  if (pool == nullptr) return QV_E_INVALID;
  if (block == nullptr) return QV_OK;
  auto *p = static_cast<qvpool *>(pool);
  blockhdr *b = static_cast<blockhdr *>(block) - 1;
  {
    std::lock_guard<std::mutex> g(p->m);
    unlink(b);
  }
  std::free(b);
  return QV_OK;
}

qv_rc_t pool_setblock(qv_pool_t *pool, size_t block_size) {
  if (pool == nullptr || block_size == 0) return QV_E_INVALID;
  auto *p = static_cast<qvpool *>(pool);
  std::lock_guard<std::mutex> g(p->m);
  p->block_size = block_size;
  return QV_OK;
}

qv_rc_t pool_clear(qv_pool_t *pool) {
  if (pool == nullptr) return QV_E_INVALID;
  auto *p = static_cast<qvpool *>(pool);
  blockhdr *b;
  {
    std::lock_guard<std::mutex> g(p->m);
    b = p->head.next;
    // On an empty pool this puts null into the sentinel's own next, which the following line
    // repairs; b is then the sentinel, hence the second test in the loop below.
    p->head.prev->next = nullptr;  // ends the detached chain
    p->head.prev = p->head.next = &p->head;
  }
  while (b != nullptr && b != &p->head) {
    blockhdr *next = b->next;
    std::free(b);
    b = next;
  }
  return QV_OK;
}

qv_rc_t pool_destroy(qv_pool_t *pool) {
  if (pool == nullptr) return QV_E_INVALID;
  (void)pool_clear(pool);
  delete static_cast<qvpool *>(pool);
  return QV_OK;
}

const qv_pool_ops poolops = {pool_alloc, pool_realloc, pool_free, pool_setblock, pool_destroy, pool_clear};

// ---- Journal ---------------------------------------------------------------------------------------------
struct qvjournal : qv_journal_t {
  std::mutex m;
  std::deque<std::u16string> pieces;
  size_t units = 0;
  size_t capacity;
};

qv_rc_t jrn_write(qv_journal_t *j, const char16_t *text, size_t units) {
  if (j == nullptr || (text == nullptr && units > 0)) return QV_E_INVALID;
  auto *q = static_cast<qvjournal *>(j);
  try {
    std::lock_guard<std::mutex> g(q->m);
    // With a capacity of 10, a write of 25 units skips the first 15.
    if (units > q->capacity) {  // only the newest part of an oversized piece fits
      text += units - q->capacity;
      units = q->capacity;
    }
    // With capacity 10 and pieces of 4 and 5 units, a write of 3 drops the 4-unit piece whole and
    // ends at 8 units.
    while (!q->pieces.empty() && q->units + units > q->capacity) {  // the oldest pieces make room
      q->units -= q->pieces.front().size();
      q->pieces.pop_front();
    }
    q->pieces.emplace_back(text, units);
    q->units += units;
  } catch (const std::bad_alloc &) {
    return QV_E_NOMEM;
  }
  return QV_OK;
}

qv_rc_t jrn_read(qv_journal_t *j, qv_jreader_t *reader) {
  if (j == nullptr || reader == nullptr || reader->piece == nullptr || std::memcmp(reader->tag, "nevo", 4) != 0) {
    return QV_E_INVALID;
  }
  auto *q = static_cast<qvjournal *>(j);
  std::deque<std::u16string> taken;
  {
    std::lock_guard<std::mutex> g(q->m);
    // Taking the whole queue at once lets the callbacks run without the lock, so they may write to
    // the journal. Pieces left over when a callback returns nonzero are discarded with taken.
    taken.swap(q->pieces);
    q->units = 0;
  }
  for (const auto &s : taken) {
    if (reader->piece(reader, s.data(), s.size()) != 0) break;
  }
  return QV_OK;
}

size_t jrn_pending(qv_journal_t *j) {
  if (j == nullptr) return 0;
  auto *q = static_cast<qvjournal *>(j);
  std::lock_guard<std::mutex> g(q->m);
  return q->units;
}

qv_rc_t jrn_destroy(qv_journal_t *j) {
  if (j == nullptr) return QV_E_INVALID;
  delete static_cast<qvjournal *>(j);
  return QV_OK;
}

const qv_journal_ops journalops = {jrn_write, jrn_read, jrn_pending, jrn_destroy};

}  // namespace

qv_rc_t qvpoolcr(const char *name, size_t, size_t increment, unsigned flags, qv_pool_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  auto *p = new (std::nothrow) qvpool;
  if (p == nullptr) return QV_E_NOMEM;
  p->ops = &poolops;
  // A zero increment keeps the default of 8192.
  if (increment > 0) p->block_size = increment;
  p->flags = flags & QV_POOL_ZERO;
  std::snprintf(p->name, sizeof p->name, "%s", name != nullptr ? name : "");
  *out = p;
  return QV_OK;
}

qv_rc_t qvjournalcr(const char *, size_t size, qv_journal_t **out) {
  if (out == nullptr || size == 0) return QV_E_INVALID;
  auto *q = new (std::nothrow) qvjournal;
  if (q == nullptr) return QV_E_NOMEM;
  q->ops = &journalops;
  // The capacity counts 16-bit units, not bytes.
  q->capacity = size;
  *out = q;
  return QV_OK;
}
