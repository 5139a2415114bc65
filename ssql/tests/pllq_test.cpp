// Worker queues: producers and consumers passing ten million rows with equal checksums, the close that
// drains (positive) or stops at once (negative), waiters woken by a close, closed queues refusing buffers,
// and the order that reset and clear leave in the lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "hsglobal.h"
#include "pllq.h"

namespace {

class Pllq : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hsgblinit(), 0); }
  void TearDown() override { pllqfree(q); }
  void make(int32_t a, int32_t b, int32_t c) { ASSERT_EQ(pllqnew(a, b, c, &q), 0); }
  std::vector<pllq_buf_t *> freelist() const {
    std::vector<pllq_buf_t *> v;
    for (pllq_buf_t *p = q->freehead; p != nullptr; p = p->link) v.push_back(p);
    if (!v.empty()) {
      EXPECT_EQ(q->freetail, v.back());
    }
    return v;
  }
  std::vector<pllq_buf_t *> fulllist() const {
    std::vector<pllq_buf_t *> v;
    for (pllq_buf_t *p = q->fullhead; p != nullptr; p = p->link) v.push_back(p);
    if (!v.empty()) {
      EXPECT_EQ(q->fulltail, v.back());
    }
    return v;
  }
  pllq_t *q = nullptr;
};

TEST_F(Pllq, ProducersAndConsumersPassEveryRow) {
  constexpr int32_t ROWS = 512;  // rows of 8 bytes a buffer
  constexpr int64_t TOTAL = 10000000;
  constexpr int P = 4, C = 4;
  make(ROWS, 8, 16);
  std::atomic<int64_t> next{0};
  std::atomic<uint64_t> sumin{0}, sumout{0};
  std::atomic<int64_t> rowsout{0};
  std::vector<std::thread> prod, cons;
  for (int p = 0; p < P; ++p) {
    prod.emplace_back([&] {
      uint64_t sum = 0;
      for (;;) {
        const int64_t first = next.fetch_add(ROWS);
        if (first >= TOTAL) break;
        pllq_buf_t *b = nullptr;
        ASSERT_EQ(pllqfreeget(q, &b), 0);
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(ROWS, TOTAL - first));
        auto *row = reinterpret_cast<uint64_t *>(b->data);
        for (int32_t i = 0; i < n; ++i) {
          row[i] = static_cast<uint64_t>(first + i) * 0x9E3779B97F4A7C15ull;
          sum += row[i];
        }
        b->rows = n;
        ASSERT_EQ(pllqput(q, b), 0);
      }
      sumin += sum;
    });
  }
  for (int c = 0; c < C; ++c) {
    cons.emplace_back([&] {
      uint64_t sum = 0;
      int64_t rows = 0;
      pllq_buf_t *b = nullptr;
      hs_rc_t rc;
      while ((rc = pllqget(q, &b)) == 0) {
        const auto *row = reinterpret_cast<const uint64_t *>(b->data);
        for (int32_t i = 0; i < b->rows; ++i) sum += row[i];
        rows += b->rows;
        // Once the queue is closed the buffers are still drained but no longer listed as free.
        const hs_rc_t f = pllqfreeput(q, b);
        ASSERT_TRUE(f == 0 || f == PLLQ_EOD) << f;
      }
      EXPECT_EQ(rc, PLLQ_EOD);
      EXPECT_EQ(b, nullptr);
      sumout += sum;
      rowsout += rows;
    });
  }
  for (auto &t : prod) t.join();
  ASSERT_EQ(pllqclose(q, PLLQ_EOD), 0);
  for (auto &t : cons) t.join();
  EXPECT_EQ(rowsout.load(), TOTAL);
  EXPECT_EQ(sumin.load(), sumout.load());
  pllq_stat_t st;
  pllqstat(q, &st);
  EXPECT_EQ(st.a, ROWS);
  EXPECT_EQ(st.b, 8);
  EXPECT_EQ(st.count, 16);
  EXPECT_EQ(st.rowsput, TOTAL);
  EXPECT_EQ(st.bufsput, (TOTAL + ROWS - 1) / ROWS);
}

TEST_F(Pllq, PositiveCloseDrainsNegativeStopsAtOnce) {
  make(4, 4, 3);
  pllq_buf_t *b[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pllqfreeget(q, &b[i]), 0);
    b[i]->rows = i + 1;
  }
  ASSERT_EQ(pllqput(q, b[0]), 0);
  ASSERT_EQ(pllqput(q, b[1]), 0);
  ASSERT_EQ(pllqclose(q, PLLQ_EOD), 0);
  ASSERT_EQ(pllqclose(q, -7), 0);  // a closed queue keeps its first status
  EXPECT_EQ(pllqput(q, b[2]), PLLQ_EOD);  // refused and not listed
  EXPECT_EQ(pllqfreeput(q, b[2]), PLLQ_EOD);
  EXPECT_TRUE(freelist().empty());
  pllq_buf_t *got = nullptr;
  EXPECT_EQ(pllqget(q, &got), 0);
  EXPECT_EQ(got, b[0]);
  EXPECT_EQ(pllqget(q, &got), 0);
  EXPECT_EQ(got, b[1]);
  EXPECT_EQ(pllqget(q, &got), PLLQ_EOD);
  EXPECT_EQ(got, nullptr);
  pllq_buf_t *none = reinterpret_cast<pllq_buf_t *>(uintptr_t{8});
  EXPECT_EQ(pllqfreeget(q, &none), PLLQ_EOD);
  EXPECT_EQ(none, reinterpret_cast<pllq_buf_t *>(uintptr_t{8}));

  // Negative: nothing more comes even with full buffers queued.
  ASSERT_EQ(pllqreset(q), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pllqfreeget(q, &b[i]), 0);
    b[i]->rows = 1;
    ASSERT_EQ(pllqput(q, b[i]), 0);
  }
  ASSERT_EQ(pllqclose(q, -5), 0);
  EXPECT_EQ(pllqget(q, &got), -5);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(fulllist().size(), 2u);
}

TEST_F(Pllq, CloseWakesBlockedConsumersAndProducers) {
  make(8, 1, 0);  // no buffers: a producer waits until the close
  std::atomic<int> woke{0};
  std::vector<std::thread> t;
  hs_rc_t rcs[4] = {};
  for (int i = 0; i < 2; ++i) {
    t.emplace_back([&, i] {
      pllq_buf_t *b = nullptr;
      rcs[i] = pllqget(q, &b);
      ++woke;
    });
    t.emplace_back([&, i] {
      pllq_buf_t *b = nullptr;
      rcs[2 + i] = pllqfreeget(q, &b);
      ++woke;
    });
  }
  // Close once all four are waiting (the counters tell, read under the queue's lock as the routines write
  // them), bounded so a fault fails rather than hangs.
  auto waiting = [&] {
    hslock(&q->lock);
    const bool all = q->consumers >= 2 && q->producers >= 2;
    hsunlock(&q->lock);
    return all;
  };
  for (int spin = 0; spin < 2000000 && !waiting(); ++spin) std::this_thread::yield();
  ASSERT_EQ(pllqclose(q, PLLQ_EOD), 0);
  for (auto &x : t) x.join();
  EXPECT_EQ(woke.load(), 4);
  for (hs_rc_t rc : rcs) EXPECT_EQ(rc, PLLQ_EOD);
  pllq_stat_t st;
  pllqstat(q, &st);
  EXPECT_GE(st.fullwaits, 2);
  EXPECT_GE(st.freewaits, 2);
}

TEST_F(Pllq, ResetAndClearOrder) {
  make(16, 1, 5);
  std::vector<pllq_buf_t *> all = freelist();
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_EQ(reinterpret_cast<uint8_t *>(all[i]) - reinterpret_cast<uint8_t *>(all[i - 1]), q->stride);
  EXPECT_EQ(q->stride % 8, 0);
  EXPECT_EQ(pllqreset(q), PLLQ_RC_OPEN);
  EXPECT_EQ(pllqclear(q), PLLQ_RC_OPEN);

  // Buffers 3 and 1 hold rows (queued in that order), 0 is taken and kept, the rest free.
  pllq_buf_t *b = nullptr;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pllqfreeget(q, &b), 0);
  all[3]->rows = 30;
  all[1]->rows = 10;
  ASSERT_EQ(pllqput(q, all[3]), 0);
  ASSERT_EQ(pllqput(q, all[1]), 0);
  ASSERT_EQ(pllqfreeput(q, all[2]), 0);
  all[0]->rows = 5;  // filled but never put
  ASSERT_EQ(pllqclose(q, PLLQ_EOD), 0);
  pllq_stat_t before;
  pllqstat(q, &before);

  // Clear: the buffers that hold rows are queued from the last to the first; the empty ones go free.
  ASSERT_EQ(pllqclear(q), 0);
  EXPECT_EQ(fulllist(), (std::vector<pllq_buf_t *>{all[3], all[1], all[0]}));
  EXPECT_EQ(freelist(), (std::vector<pllq_buf_t *>{all[2], all[4]}));
  EXPECT_EQ(q->status, PLLQ_EOD);
  pllq_stat_t after;
  pllqstat(q, &after);
  EXPECT_EQ(after.bufsput, before.bufsput + 3);
  EXPECT_EQ(after.rowsput, before.rowsput + 45);
  pllq_buf_t *got;
  EXPECT_EQ(pllqget(q, &got), 0);
  EXPECT_EQ(got, all[3]);
  EXPECT_EQ(pllqget(q, &got), 0);
  EXPECT_EQ(pllqget(q, &got), 0);
  EXPECT_EQ(pllqget(q, &got), PLLQ_EOD);

  // Reset: every buffer free once, in address order, empty; the queue open; the counters kept.
  ASSERT_EQ(pllqreset(q), 0);
  EXPECT_EQ(freelist(), all);
  EXPECT_TRUE(fulllist().empty());
  EXPECT_EQ(q->status, 0);
  for (pllq_buf_t *x : all) EXPECT_EQ(x->rows, 0);
  pllqstat(q, &before);
  EXPECT_EQ(before.bufsput, after.bufsput);

  // Clear of a queue whose buffers are all empty: nothing to read, the close status at once.
  ASSERT_EQ(pllqclose(q, PLLQ_EOD), 0);
  ASSERT_EQ(pllqclear(q), 0);
  EXPECT_TRUE(fulllist().empty());
  EXPECT_EQ(freelist().size(), 5u);
  EXPECT_EQ(pllqget(q, &got), PLLQ_EOD);
}

}  // namespace
