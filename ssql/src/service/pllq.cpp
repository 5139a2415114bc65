// Worker queues: one block holding the header and every buffer; buffers move between the free and full
// lists by relinking only, under the queue's lock.
#include "pllq.h"

#include <cstring>

#include "hsmempool.h"

namespace {

// Rounded up to a multiple of 8 so that the first buffer header after it is aligned; the stride is
// rounded for the same reason.
constexpr int64_t HDRSIZE = (static_cast<int64_t>(sizeof(pllq_t)) + 7) / 8 * 8;

// Uses q->stride, so pllqnew must set that field before its loop asks for a buffer.
pllq_buf_t *bufat(pllq_t *q, int32_t k) {
  return reinterpret_cast<pllq_buf_t *>(reinterpret_cast<uint8_t *>(q) + HDRSIZE + k * q->stride);
}

// The old link is cleared first because the buffer becomes the last one. A null tail means an
// empty list, where the head must be set as well.
void append(pllq_buf_t **head, pllq_buf_t **tail, pllq_buf_t *b) {
  b->link = nullptr;
  if (*tail != nullptr)
    (*tail)->link = b;
  else
    *head = b;
  *tail = b;
}

// The list must not be empty; callers test the head under the lock before they come here.
pllq_buf_t *pophead(pllq_buf_t **head, pllq_buf_t **tail) {
  pllq_buf_t *b = *head;
  *head = b->link;
  if (*head == nullptr) *tail = nullptr;
  b->link = nullptr;
  return b;
}

void broadcast(hs_holder_t *cond) {
  if (const hs_condops_t *ops = hscondops(cond); ops != nullptr) ops->broadcast(static_cast<hs_cond_t *>(*cond));
}

}  // namespace

hs_rc_t pllqnew(int32_t a, int32_t b, int32_t c, pllq_t **out) {
  *out = nullptr;
  if (a < 0 || b < 0 || c < 0) return PLLQ_RC_NOMEM;
  // With a 32-byte buffer header, a = 10 and b = 3 give 62 bytes, rounded up to 64.
  const int64_t stride = (static_cast<int64_t>(sizeof(pllq_buf_t)) + static_cast<int64_t>(a) * b + 7) / 8 * 8;
  const int64_t total = HDRSIZE + stride * c;
  auto *q = static_cast<pllq_t *>(hsmemget(static_cast<size_t>(total)));
  if (q == nullptr) return PLLQ_RC_NOMEM;
  // Zeroing makes the queue open and its lists empty, and leaves the conditions null, which the
  // cleanup below tests to destroy just those that were made.
  std::memset(q, 0, sizeof *q);
  // A queue without its lock or conditions could not keep its lists safe: none is made.
  if (hsmutexinit(&q->lock, nullptr, nullptr) != 0 || q->lock == nullptr) {
    hsmemfre(q);
    return PLLQ_RC_NOMEM;
  }
  if (hscondcr(&q->fullcond, nullptr, nullptr) != 0 || q->fullcond == nullptr ||
      hscondcr(&q->freecond, nullptr, nullptr) != 0 || q->freecond == nullptr) {
    if (q->fullcond != nullptr) hsconddestroy(&q->fullcond);
    if (q->freecond != nullptr) hsconddestroy(&q->freecond);
    hslockdel(&q->lock);
    hsmemfre(q);
    return PLLQ_RC_NOMEM;
  }
  q->count = c;
  q->a = a;
  q->b = b;
  q->total = total;
  q->stride = stride;
  // Counting down while pushing at the head yields address order: for c = 3 the list is 0, 1, 2
  // and the first one pushed, 2, is the tail.
  for (int32_t k = c - 1; k >= 0; --k) {
    pllq_buf_t *bf = bufat(q, k);
    bf->data = reinterpret_cast<uint8_t *>(bf) + sizeof(pllq_buf_t);
    bf->readoff = 0;
    bf->rowsread = 0;
    bf->rows = 0;
    bf->link = q->freehead;
    q->freehead = bf;
    if (q->freetail == nullptr) q->freetail = bf;
  }
  *out = q;
  return 0;
}

hs_rc_t pllqfreeget(pllq_t *q, pllq_buf_t **buf) {
  hslock(&q->lock);
  // The test is repeated after a wake-up, since another thread may have taken the buffer first.
  while (q->status == 0 && q->freehead == nullptr) {
    ++q->producers;
    ++q->freewaits;
    hscondwait(&q->freecond, &q->lock);
    --q->producers;
  }
  // A close status wins even when free buffers remain.
  hs_rc_t rc = q->status;
  if (rc == 0) {
    pllq_buf_t *b = pophead(&q->freehead, &q->freetail);
    b->readoff = 0;
    b->rowsread = 0;
    b->rows = 0;
    *buf = b;
  }
  hsunlock(&q->lock);
  return rc;
}

hs_rc_t pllqput(pllq_t *q, pllq_buf_t *buf) {
  hslock(&q->lock);
  hs_rc_t rc = q->status;
  // A refused buffer stays off both lists but keeps its row count, so a later pllqclear still
  // finds and queues it.
  if (rc == 0) {
    ++q->bufsput;
    q->rowsput += buf->rows;
    append(&q->fullhead, &q->fulltail, buf);
    // One buffer serves one consumer, so a single signal is enough, and none is sent when nobody
    // waits.
    if (q->consumers > 0) hscondsig(&q->fullcond);
  }
  hsunlock(&q->lock);
  return rc;
}

hs_rc_t pllqget(pllq_t *q, pllq_buf_t **buf) {
  hslock(&q->lock);
  while (q->status == 0 && q->fullhead == nullptr) {
    ++q->consumers;
    ++q->fullwaits;
    hscondwait(&q->fullcond, &q->lock);
    --q->consumers;
  }
  hs_rc_t rc = q->status;
  // After a close with 65537 the queued buffers are still handed out with 0; once the list is
  // empty the caller gets 65537 and null.
  if (rc < 0 || q->fullhead == nullptr) {
    *buf = nullptr;
  } else {
    pllq_buf_t *b = pophead(&q->fullhead, &q->fulltail);
    // The read position is reset but rows is kept, because pllqclear uses it to decide which
    // buffers to replay.
    b->readoff = 0;
    b->rowsread = 0;
    *buf = b;
    rc = 0;
  }
  hsunlock(&q->lock);
  return rc;
}

hs_rc_t pllqfreeput(pllq_t *q, pllq_buf_t *buf) {
  hslock(&q->lock);
  hs_rc_t rc = q->status;
  if (rc == 0) {
    append(&q->freehead, &q->freetail, buf);
    if (q->producers > 0) hscondsig(&q->freecond);
  }
  hsunlock(&q->lock);
  return rc;
}

hs_rc_t pllqclose(pllq_t *q, hs_rc_t status) {
  hslock(&q->lock);
  // The first close status stands; later calls do not replace it. Waiters of both kinds must see
  // it, hence broadcasts instead of single signals.
  if (q->status == 0) {
    q->status = status;
    if (q->consumers > 0) broadcast(&q->fullcond);
    if (q->producers > 0) broadcast(&q->freecond);
  }
  return hsunlock(&q->lock);
}

hs_rc_t pllqreset(pllq_t *q) {
  hslock(&q->lock);
  if (q->status == 0) {
    hsunlock(&q->lock);
    return PLLQ_RC_OPEN;
  }
  // The lists are rebuilt from the block itself, wherever the buffers were, so no thread may still
  // be using one.
  q->freehead = q->freetail = nullptr;
  q->fullhead = q->fulltail = nullptr;
  for (int32_t k = 0; k < q->count; ++k) {
    pllq_buf_t *b = bufat(q, k);
    b->rows = 0;
    append(&q->freehead, &q->freetail, b);
  }
  q->status = 0;
  hsunlock(&q->lock);
  return 0;
}

hs_rc_t pllqclear(pllq_t *q) {
  hslock(&q->lock);
  if (q->status == 0) {
    hsunlock(&q->lock);
    return PLLQ_RC_OPEN;
  }
  q->freehead = q->freetail = nullptr;
  q->fullhead = q->fulltail = nullptr;
  // For three buffers that all hold rows the full list becomes 2, 1, 0, while empty ones are
  // pushed at the head and end up in ascending order. The put counters rise again for the replayed
  // buffers.
  for (int32_t k = q->count - 1; k >= 0; --k) {
    pllq_buf_t *b = bufat(q, k);
    if (b->rows > 0) {
      b->readoff = 0;
      b->rowsread = 0;
      ++q->bufsput;
      q->rowsput += b->rows;
      append(&q->fullhead, &q->fulltail, b);
    } else {
      b->link = q->freehead;
      q->freehead = b;
      if (q->freetail == nullptr) q->freetail = b;
    }
  }
  // With the status left as it is, a positive one lets pllqget drain the replayed buffers and then
  // report the end again.
  hsunlock(&q->lock);
  return 0;
}

void pllqstat(const pllq_t *q, pllq_stat_t *st) {
  st->a = q->a;
  st->b = q->b;
  st->count = q->count;
  st->bufsput = q->bufsput;
  st->rowsput = q->rowsput;
  st->freewaits = q->freewaits;
  st->fullwaits = q->fullwaits;
}

void pllqfree(pllq_t *q) {
  if (q == nullptr) return;
  hsconddestroy(&q->fullcond);
  hsconddestroy(&q->freecond);
  hslockdel(&q->lock);
  // The buffers lie in the same block as the header, so this one call releases them too.
  hsmemfre(q);
}
