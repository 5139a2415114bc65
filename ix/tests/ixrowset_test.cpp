// Row-id sets against a model (std::set of rows) for several segment sizes: adding rows in any order, AND,
// OR and XOR in place and into a third set, the complement of a segment up to a last row, clearing runs,
// counting, and reading back through the cursor in small batches; and the cases the set operations must
// get exactly right.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "ixrc.h"
#include "ixrowset.h"

namespace {

using Model = std::set<int64_t>;

// Owns one set for the length of a scope. Copying is deleted because two copies would free the
// same set, and the conversion operator lets the wrapper be passed straight to the ixsl calls.
struct SetPtr {
  ix_rowset_t *s = nullptr;
  SetPtr() { EXPECT_EQ(ixslnew(&s), 0); }
  ~SetPtr() { ixslfree(s); }
  SetPtr(const SetPtr &) = delete;
  SetPtr &operator=(const SetPtr &) = delete;
  ix_rowset_t *operator->() const { return s; }
  operator ix_rowset_t *() const { return s; }
};

// Reads the whole set through the cursor, `batch` rows a call (a batch of 0 draws 1 to 7 each call).
std::vector<int64_t> read_all(ix_rowset_t *s, std::mt19937_64 *rng, int batch = 0) {
  // rng is read only when batch is 0, so it may be null for a fixed batch. A fixed batch must not
  // exceed the 16 rows of buf.
  std::vector<int64_t> out;
  ixslrewind(s);
  int64_t buf[16];
  // The bound makes a cursor that never reports its end finish the test instead of hanging it.
  for (int guard = 0; guard < 1000000; ++guard) {
    // n goes in as the room in buf and comes back as the rows delivered, so it is set again before
    // each call.
    int32_t n = batch > 0 ? batch : static_cast<int32_t>(1 + (*rng)() % 7);
    const int32_t asked = n;
    hs_rc_t rc = ixslnext(s, buf, &n);
    if (rc == 1) {
      EXPECT_EQ(n, 0);
      break;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, asked);
    out.insert(out.end(), buf, buf + n);
    // EXPECT does not leave the function, so an unexpected status has to end the loop here.
    if (rc != 0) break;
  }
  return out;
}

std::vector<int64_t> rows_of(const Model &m) { return {m.begin(), m.end()}; }

// Puts the same random rows into the set and its model. The shuffle makes segments arrive out of
// order, so nodes must also be linked before and between existing ones. A failed ASSERT returns
// from this helper only; the calling test goes on.
void fill(ix_rowset_t *s, Model *m, int64_t segsize, int64_t maxrow, double density, std::mt19937_64 *rng) {
  std::vector<int64_t> rows;
  std::bernoulli_distribution pick(density);
  for (int64_t r = 1; r <= maxrow; ++r)
    if (pick(*rng)) rows.push_back(r);
  std::shuffle(rows.begin(), rows.end(), *rng);
  for (int64_t r : rows) {
    ASSERT_EQ(ixsladd(s, r, segsize), 0);
    m->insert(r);
  }
}

// The first loop keeps every row of a for OR, those also in b for AND and those not in b for XOR;
// the second adds the rows of b alone. With a = {1, 2} and b = {2, 3}, AND gives {2}, OR {1, 2, 3}
// and XOR {1, 3}.
Model apply(const Model &a, const Model &b, int op) {
  Model r;
  for (int64_t x : a)
    if (op == IX_OR || (op == IX_AND) == (b.count(x) > 0)) r.insert(x);
  for (int64_t x : b)
    if (op != IX_AND && !a.count(x)) r.insert(x);
  return r;
}

// Starting at -1 makes a count that was never written differ from every possible model size.
int64_t count_of(ix_rowset_t *s) {
  int64_t c = -1;
  EXPECT_EQ(ixslcount(s, &c), 0);
  return c;
}

// The parameter is the segment size in rows.
class RowSets : public ::testing::TestWithParam<int64_t> {};

TEST_P(RowSets, CombineAgainstModel) {
  const int64_t S = GetParam();
  // A seed taken from the segment size gives the same sequence in every run, so a failure can be
  // repeated.
  std::mt19937_64 rng(static_cast<uint64_t>(S) * 7919);
  // The row count grows with S: at 8192 an operand can span 40959 rows, hence fewer rounds.
  const int iterations = S > 1000 ? 60 : 300;
  for (int it = 0; it < iterations; ++it) {
    const int64_t segs = static_cast<int64_t>(1 + rng() % 4);
    // The last segment is usually partial: S = 100, segs = 2 and a remainder of 37 give rows up to
    // 237, the last 37 in a third segment.
    const int64_t maxrow = S * segs + static_cast<int64_t>(rng() % S);
    const bool densea = rng() % 4 == 0;
    const double da = densea ? 0.5 : 0.02 + static_cast<double>(rng() % 100) / 400.0;
    const bool sparseb = rng() % 4 == 0;
    // At 0.001 and a small S the set often has few nodes or none, so segments present on one side
    // only get combined.
    const double db = sparseb ? 0.001 : 0.02 + static_cast<double>(rng() % 100) / 400.0;
    const int op = static_cast<int>(rng() % 3);
    const int where = static_cast<int>(rng() % 4);  // 0 result is a, 1 b, 2 a third set, 3 a third non-empty set
    SetPtr a, b, r;
    Model ma, mb, mr;
    fill(a, &ma, S, maxrow, da, &rng);
    // A skipped b has had no add and so has no segment size either; ixslbool must still accept it.
    if (rng() % 8 != 0) fill(b, &mb, S, maxrow, db, &rng);  // now and then an empty operand
    // These rows never enter want: whatever the result held before must be replaced, not merged.
    if (where == 3) fill(r, &mr, S, maxrow, 0.1, &rng);
    ix_rowset_t *res = where == 0 ? a.s : where == 1 ? b.s : r.s;
    ASSERT_EQ(ixslbool(a, b, res, op), 0) << "op " << op << " where " << where;
    const Model want = apply(ma, mb, op);
    EXPECT_EQ(read_all(res, &rng), rows_of(want)) << "S " << S << " op " << op << " where " << where;
    EXPECT_EQ(count_of(res), static_cast<int64_t>(want.size()));
    // The operand that is not the result keeps its rows.
    if (where != 0) {
      EXPECT_EQ(read_all(a, &rng), rows_of(ma));
    }
    if (where != 1) {
      EXPECT_EQ(read_all(b, &rng), rows_of(mb));
    }
    // Nodes stay sorted by start, one per segment.
    int64_t prev = 0;
    // A strictly rising start rules out two nodes for one segment. With S = 100 the starts allowed
    // are 1, 101, 201 and so on.
    for (ix_segnode_t *n = res->list.head; n != nullptr; n = n->next) {
      EXPECT_GT(n->start, prev);
      EXPECT_EQ((n->start - 1) % S, 0);
      prev = n->start;
    }
  }
}

TEST_P(RowSets, SameSetOnBothSides) {
  const int64_t S = GetParam();
  std::mt19937_64 rng(static_cast<uint64_t>(S));
  for (int op = IX_AND; op <= IX_XOR; ++op) {
    SetPtr a, r;
    Model ma;
    fill(a, &ma, S, 3 * S, 0.1, &rng);
    // The separate result comes first because the in-place call below may change a; XOR empties
    // it.
    ASSERT_EQ(ixslbool(a, a, r, op), 0);
    EXPECT_EQ(read_all(r, &rng), op == IX_XOR ? std::vector<int64_t>{} : rows_of(ma));
    ASSERT_EQ(ixslbool(a, a, a, op), 0);
    EXPECT_EQ(read_all(a, &rng), op == IX_XOR ? std::vector<int64_t>{} : rows_of(ma));
  }
}

TEST_P(RowSets, ComplementWithinTheTableRows) {
  const int64_t S = GetParam();
  std::mt19937_64 rng(static_cast<uint64_t>(S) * 31);
  for (int it = 0; it < 80; ++it) {
    const int64_t k = static_cast<int64_t>(rng() % 3);
    // k counts segments from 0: with S = 100 and k = 2 the segment is rows 201 to 300.
    const int64_t g = k * S + 1, end = (k + 1) * S;
    // Last rows before, at the start of, inside, at the end of and past the segment.
    const int64_t lasts[] = {g - 1, g, g + static_cast<int64_t>(rng() % S), end - 1, end, end + 1,
                             end + S + static_cast<int64_t>(rng() % 50)};
    const int64_t last = lasts[rng() % 7];
    SetPtr s;
    Model m;
    // One round in four leaves the set without a node or a segment size, so the complement has to
    // build the segment from its arguments.
    if (rng() % 4 != 0) {
      std::bernoulli_distribution pick(0.3);
      for (int64_t row = g; row <= end; ++row)
        if (pick(rng)) {
          ASSERT_EQ(ixsladd(s, row, S), 0);
          m.insert(row);
        }
    }
    ASSERT_EQ(ixslnot(s, s, IX_NOT, k, S, last), 0);
    Model want;
    // When last lies before g the loop does not run and the complement must be empty.
    for (int64_t row = g; row <= std::min(end, last); ++row)
      if (!m.count(row)) want.insert(row);
    EXPECT_EQ(read_all(s, &rng), rows_of(want)) << "S " << S << " k " << k << " last " << last;
    EXPECT_EQ(count_of(s), static_cast<int64_t>(want.size()));
  }
}

TEST_P(RowSets, ClearRunsAgainstModel) {
  const int64_t S = GetParam();
  std::mt19937_64 rng(static_cast<uint64_t>(S) * 101);
  SetPtr s;
  Model m;
  fill(s, &m, S, 3 * S, 0.6, &rng);
  for (int it = 0; it < 60; ++it) {
    const int64_t seg = static_cast<int64_t>(rng() % 3);
    const int64_t off = static_cast<int64_t>(rng() % S);
    // The run stays inside its segment: S = 100 and off = 90 start it at the segment's 91st row
    // with 0 to 10 rows.
    const int64_t count = static_cast<int64_t>(rng() % (S - off + 1));
    const int64_t first = seg * S + 1 + off;
    // A segment without a node is passed over, so the loop checks clearing only where a bitmap
    // exists.
    if (ixsegfind(&s->list, seg * S + 1) == nullptr) continue;
    ASSERT_EQ(ixslclear(s, first, count, S), 0);
    for (int64_t r = first; r < first + count; ++r) m.erase(r);
    // Reading the whole set also shows rows lost from the neighbouring segments.
    EXPECT_EQ(read_all(s, &rng), rows_of(m));
  }
  // A run past the end of the segment's bitmap is refused.
  EXPECT_EQ(ixslclear(s, 1, int64_t(ixsegbytes(S)) * 8 + 1, S), 1);
  EXPECT_EQ(ixslclear(s, 1, 0, S), 0);
  EXPECT_EQ(ixslclear(nullptr, 1, 1, S), 1);
}

// 64 rows fill their bitmap exactly, 100 rows leave 28 of 128 bits unused, and 8192 gives long
// bitmaps.
INSTANTIATE_TEST_SUITE_P(SegmentSizes, RowSets, ::testing::Values(64, 100, 8192));

// ---- exact cases ---------------------------------------------------------------------------------------

TEST(RowSetCases, AddAndReadInBatches) {
  SetPtr s;
  // 250 comes first so that later nodes must go in front of it; 100 and 101 lie on either side of
  // a segment boundary.
  for (int64_t r : {250, 1, 101, 100}) ASSERT_EQ(ixsladd(s, r, 100), 0);
  EXPECT_EQ(s->segsize, 100);
  std::vector<int64_t> starts;
  for (ix_segnode_t *n = s->list.head; n != nullptr; n = n->next) starts.push_back(n->start);
  EXPECT_EQ(starts, (std::vector<int64_t>{1, 101, 201}));

  int64_t buf[10];
  int32_t n = 10;
  ixslrewind(s);
  EXPECT_EQ(ixslnext(s, buf, &n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::vector<int64_t>(buf, buf + 4), (std::vector<int64_t>{1, 100, 101, 250}));
  // The call before returned 0 although it delivered 4 of 10 rows; the end is reported only by the
  // next call, with no rows.
  n = 10;
  EXPECT_EQ(ixslnext(s, buf, &n), 1);
  EXPECT_EQ(n, 0);

  ixslrewind(s);
  // The first batch stops exactly at the end of a segment, and the second takes rows from two
  // segments in one call.
  n = 2;
  EXPECT_EQ(ixslnext(s, buf, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 100);
  n = 2;
  EXPECT_EQ(ixslnext(s, buf, &n), 0);
  EXPECT_EQ(buf[0], 101);
  EXPECT_EQ(buf[1], 250);
}

TEST(RowSetCases, OneNodeForRowsOfOneSegment) {
  SetPtr s;
  ASSERT_EQ(ixsladd(s, 7, 100), 0);
  ASSERT_EQ(ixsladd(s, 3, 100), 0);
  ASSERT_NE(s->list.head, nullptr);
  EXPECT_EQ(s->list.head->next, nullptr);
  EXPECT_EQ(s->list.head->start, 1);
  EXPECT_TRUE(ixbittest(s->list.head->bitmap, 1, 3));
  EXPECT_TRUE(ixbittest(s->list.head->bitmap, 1, 7));
  EXPECT_FALSE(ixbittest(s->list.head->bitmap, 1, 4));
  // Another segment size is refused and adds nothing.
  EXPECT_EQ(ixsladd(s, 500, 64), 1);
  EXPECT_EQ(s->list.head->next, nullptr);
  // Rows are numbered from 1.
  EXPECT_EQ(ixsladd(s, 0, 100), 1);
}

TEST(RowSetCases, AndOfDisjointRowsAndXorOfEqualSets) {
  SetPtr a, b, c, d;
  ixsladd(a, 1, 100);
  ixsladd(a, 2, 100);
  ixsladd(b, 3, 100);
  ASSERT_EQ(ixslbool(a, b, a, IX_AND), 0);
  // An AND that leaves no row in a segment removes its node.
  EXPECT_EQ(a->list.head, nullptr);

  ixsladd(c, 1, 100);
  ixsladd(c, 2, 100);
  ixsladd(d, 1, 100);
  ixsladd(d, 2, 100);
  ASSERT_EQ(ixslbool(c, d, c, IX_XOR), 0);
  // XOR, unlike AND, keeps the emptied node, so a non-null head does not prove that the set has
  // rows.
  ASSERT_NE(c->list.head, nullptr);
  EXPECT_EQ(c->list.head->next, nullptr);
  int64_t n = -1;
  EXPECT_EQ(ixslcount(c, &n), 0);
  EXPECT_EQ(n, 0);
  // Sets of different segment sizes do not combine.
  SetPtr e;
  ixsladd(e, 1, 64);
  EXPECT_EQ(ixslbool(d, e, d, IX_OR), 1);
  EXPECT_EQ(ixslbool(d, nullptr, d, IX_OR), 1);
  EXPECT_EQ(ixslbool(d, d, d, 7), 1);
}

TEST(RowSetCases, ComplementCases) {
  std::mt19937_64 rng(1);
  SetPtr s;
  ASSERT_EQ(ixslnot(s, s, IX_NOT, 0, 100, 37), 0);
  std::vector<int64_t> want;
  for (int64_t r = 1; r <= 37; ++r) want.push_back(r);
  EXPECT_EQ(read_all(s, &rng), want);

  SetPtr t;
  ixsladd(t, 205, 100);
  ASSERT_EQ(ixslnot(t, t, IX_NOT, 2, 100, 250), 0);
  want.clear();
  for (int64_t r = 201; r <= 250; ++r)
    if (r != 205) want.push_back(r);
  EXPECT_EQ(read_all(t, &rng), want);

  // The whole last segment of a table whose row count ends it: no row of the next segment appears (the bits
  // past row 100 of the last word stay clear).
  SetPtr u;
  ixsladd(u, 150, 100);
  ASSERT_EQ(ixslnot(u, u, IX_NOT, 1, 100, 1000), 0);
  int64_t count = 0, first = 0, last = 0;
  // The bitmap is counted directly with 101 as the row of its first bit. It has 128 bits for 100
  // rows, so stray bits for 201 to 228 would raise the count above 99, the segment without row
  // 150.
  ASSERT_EQ(ixbitcnt(u->list.head->bitmap, ixsegbytes(100), 101, &count, &first, &last), 0);
  EXPECT_EQ(count, 99);
  EXPECT_EQ(first, 101);
  EXPECT_EQ(last, 200);

  EXPECT_EQ(ixslnot(u, t, IX_NOT, 1, 100, 1000), 1);  // the result must be the set itself
  EXPECT_EQ(ixslnot(u, u, IX_AND, 1, 100, 1000), 1);
  EXPECT_EQ(ixslnot(u, u, IX_NOT, 1, 64, 1000), 1);   // bitmaps of another segment size
}

TEST(RowSetCases, BitCountAndBitmapLengths) {
  // Bitmap lengths are whole 4-byte words: 100 rows need four words, 16 bytes, and a single row
  // still takes 4 bytes.
  EXPECT_EQ(ixsegbytes(8192), 1024);
  EXPECT_EQ(ixsegbytes(100), 16);
  EXPECT_EQ(ixsegbytes(64), 8);
  EXPECT_EQ(ixsegbytes(1), 4);
  EXPECT_EQ(ixsegbytes(0), 0);
  EXPECT_EQ(ixseglistcap(8192), 2);
  EXPECT_EQ(ixseglistcap(16384), 4);
  // Bits count from the most significant end of each word: 0x00010000 in word 1 is bit 32 + 15 =
  // 47, and 0x80000001 in word 3 holds bits 96 and 127.
  uint32_t bm[4] = {0, 0x00010000u, 0, 0x80000001u};
  int64_t c = 0, f = 0, l = 0;
  ASSERT_EQ(ixbitcnt(bm, 16, 1000, &c, &f, &l), 0);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(f, 1000 + 47);
  EXPECT_EQ(l, 1000 + 127);
  uint32_t z[2] = {0, 0};
  ASSERT_EQ(ixbitcnt(z, 8, 5, &c, &f, &l), 0);
  // With no bit set, first and last both return the base row, so the count must be looked at
  // before them.
  EXPECT_EQ(c, 0);
  EXPECT_EQ(f, 5);
  EXPECT_EQ(l, 5);
  // A length must be a non-zero multiple of 4 and the address must be word aligned; the last call
  // breaks only the alignment rule.
  EXPECT_EQ(ixbitcnt(bm, 6, 0, &c, &f, &l), 1);
  EXPECT_EQ(ixbitcnt(bm, 0, 0, &c, &f, &l), 1);
  EXPECT_EQ(ixbitcnt(reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(bm) + 1), 4, 0, &c, &f, &l), 1);
}

TEST(RowSetCases, EmptyKeepsContextAndStopsTheCursor) {
  SetPtr s, t;
  ixsladd(s, 5, 100);
  // This puts the cursor on a node, so the check for a null cur below shows that emptying does not
  // leave it pointing at a removed node.
  ixslrewind(s);
  EXPECT_EQ(ixslany(s), 1);
  ixslempty(s);
  EXPECT_EQ(ixslany(s), 0);
  EXPECT_EQ(s->cur, nullptr);
  EXPECT_EQ(s->segsize, 100);
  EXPECT_EQ(ixslrewind(s), 0);
  int64_t buf[2];
  int32_t n = 2;
  EXPECT_EQ(ixslnext(s, buf, &n), 1);
  // The segment size passes to t even though s has no rows left.
  EXPECT_EQ(ixslctx(s, t), 0);
  EXPECT_EQ(t->segsize, 100);
  EXPECT_EQ(ixslctx(nullptr, t), 1);
  // A set without a segment size delivers nothing.
  SetPtr u;
  n = 2;
  EXPECT_EQ(ixslnext(u, buf, &n), 1);
  EXPECT_EQ(n, 0);
  ixslfree(nullptr);
}

TEST(RowSetCases, NodeListKeepsOrder) {
  ix_seglist_t l;
  // The order covers each place a node can go: an empty list, before the head, after the tail and
  // twice in between.
  for (int64_t s : {201, 1, 401, 101, 301}) ixseglink(&l, ixsegnew(s));
  std::vector<int64_t> starts;
  for (ix_segnode_t *n = l.head; n != nullptr; n = n->next) starts.push_back(n->start);
  EXPECT_EQ(starts, (std::vector<int64_t>{1, 101, 201, 301, 401}));
  EXPECT_EQ(l.tail->start, 401);
  EXPECT_EQ(ixsegfind(&l, 301)->start, 301);
  // The lookup matches a node's start exactly; 302 lies in the segment that starts at 301 and is
  // still not found.
  EXPECT_EQ(ixsegfind(&l, 302), nullptr);
  EXPECT_EQ(ixsegfind(&l, 501), nullptr);
  ix_segnode_t *last = ixsegfind(&l, 401);
  // Unlinking does not free the node, so the caller does that afterwards; removing the last node
  // must also move the tail back.
  ixsegunlink(&l, last);
  ixsegfree(last);
  EXPECT_EQ(l.tail->start, 301);
  ix_segnode_t *first = l.head;
  ixsegunlink(&l, first);
  ixsegfree(first);
  EXPECT_EQ(l.head->start, 101);
  // The head is read afresh each turn because a freed node's next pointer may not be used.
  while (l.head != nullptr) {
    ix_segnode_t *n = l.head;
    ixsegunlink(&l, n);
    ixsegfree(n);
  }
  EXPECT_EQ(l.tail, nullptr);
}

}  // namespace
