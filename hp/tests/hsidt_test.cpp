// The handle-ID table: the ID order of its edge cases, page growth, impossible IDs, and a long random run of
// adds and deletes checked against a model of the free IDs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "hsidt.h"

namespace {

// The values are numbers dressed as pointers and are never dereferenced. Zero is not used, because
// a null is what hsidtget gives for a free ID.
void *ptr(int64_t v) { return reinterpret_cast<void *>(v); }

struct table {
  hs_idtab_t *t = nullptr;
  table() { EXPECT_EQ(hsidtnew(&t), 0); }
  ~table() { hsidtfree(t); }
  // Failures here are non-fatal checks, since the fatal ones of gtest need a function that returns
  // void.
  int32_t add(int64_t v = 1) {
    int32_t id = 0;
    EXPECT_EQ(hsidtadd(t, ptr(v), &id), 0);
    return id;
  }
};

TEST(HsIdt, EdgeCases) {
  {
    table a;
    // A nextfree of -1 means that no deleted ID waits for reuse, so the next add takes the one
    // after the highest so far.
    EXPECT_EQ(a.t->nextfree, -1);
    for (int i = 1; i <= 1024; ++i) ASSERT_EQ(a.add(i), i);
    EXPECT_EQ(a.t->pages, 1);
    EXPECT_EQ(a.add(), 1025);  // a second page
    EXPECT_EQ(a.t->pages, 2);
    EXPECT_EQ(hsidtget(a.t, 1024), ptr(1024));
  }
  {
    table b;
    for (int i = 1; i <= 10; ++i) b.add(i);
    hsidtdel(b.t, 5);
    hsidtdel(b.t, 3);
    EXPECT_EQ(b.add(), 3);
    EXPECT_EQ(b.add(), 5);
    // With both holes filled, numbering goes on after 10.
    EXPECT_EQ(b.add(), 11);
  }
  {
    table c;
    for (int i = 1; i <= 1024; ++i) c.add(i);
    hsidtdel(c.t, 700);
    EXPECT_EQ(c.add(), 700);
    EXPECT_EQ(c.add(), 1025);
  }
  {
    table d;
    d.add(42);
    // These are the values below the first ID, a free slot in the existing page, the first ID of a
    // page not yet made, and the largest int.
    for (int32_t id : {0, -1, 2, 1025, INT32_MAX}) EXPECT_EQ(hsidtget(d.t, id), nullptr) << id;
    EXPECT_EQ(hsidtdel(d.t, 0), 0);
    EXPECT_EQ(hsidtdel(d.t, 5000), 0);
    EXPECT_EQ(d.t->inuse, 1);
    EXPECT_EQ(hsidtget(d.t, 1), ptr(42));
    EXPECT_EQ(hsidtdel(d.t, 1), 0);
    EXPECT_EQ(hsidtdel(d.t, 1), 0);  // already free: nothing changes
    EXPECT_EQ(d.t->inuse, 0);
    EXPECT_EQ(d.t->page[0]->used, 0);
  }
  {
    table e;
    for (int i = 0; i < 10 * 1024; ++i) e.add();
    EXPECT_EQ(e.t->pagecap, 10);
    EXPECT_EQ(e.add(), 10 * 1024 + 1);  // the 11th page
    // The page array doubles when it is full: ten pages of 1024 fill it, and ID 10241 takes it
    // from 10 to 20.
    EXPECT_EQ(e.t->pagecap, 20);
    EXPECT_EQ(e.t->pages, 11);
  }
  hsidtfree(nullptr);
}

TEST(HsIdt, FreeSearchSkipsFullPagesAndFindsLaterOnes) {
  table a;
  for (int i = 0; i < 3 * 1024; ++i) a.add();
  hsidtdel(a.t, 10);     // page 1
  hsidtdel(a.t, 2500);   // page 3
  EXPECT_EQ(a.add(), 10);
  EXPECT_EQ(a.t->nextfree, 2500);  // page 2 is full and skipped
  EXPECT_EQ(a.add(), 2500);
  EXPECT_EQ(a.t->nextfree, -1);
  EXPECT_EQ(a.add(), 3 * 1024 + 1);
}

TEST(HsIdt, MillionRandomAddsAndDeletesAgainstAModel) {
  table a;
  std::set<int32_t> free_ids;             // IDs below the high-water mark that are free
  std::map<int32_t, int64_t> live;
  int32_t high = 0;
  std::vector<int32_t> ids;
  // The fixed seed makes a failing step come up again at the same number.
  std::mt19937 rng(20261217);
  int64_t next_value = 1;
  for (int step = 0; step < 1000000; ++step) {
    // Adds are favoured below 3000 live IDs and deletes from there on, so the table hovers around
    // that size with holes spread over several pages. An empty table must add, as there is nothing
    // to delete.
    bool add = ids.empty() || (rng() % 100) < (ids.size() < 3000 ? 55u : 45u);
    if (add) {
      // The model demands the lowest free ID, and a new one only when there are no holes: with 3
      // and 5 free and a high mark of 10, it expects 3, then 5, then 11.
      int32_t expect = free_ids.empty() ? high + 1 : *free_ids.begin();
      int32_t id = 0;
      ASSERT_EQ(hsidtadd(a.t, ptr(next_value), &id), 0);
      ASSERT_EQ(id, expect) << "step " << step;
      if (free_ids.empty())
        high = id;
      else
        free_ids.erase(free_ids.begin());
      live[id] = next_value++;
      ids.push_back(id);
    } else {
      size_t k = rng() % ids.size();
      int32_t id = ids[k];
      // The last entry fills the gap, which removes an ID without shifting the rest; the order of
      // this list does not matter.
      ids[k] = ids.back();
      ids.pop_back();
      ASSERT_EQ(hsidtget(a.t, id), ptr(live[id]));
      hsidtdel(a.t, id);
      ASSERT_EQ(hsidtget(a.t, id), nullptr);
      live.erase(id);
      free_ids.insert(id);
    }
    ASSERT_EQ(a.t->inuse, static_cast<int32_t>(live.size()));
  }
  // A last pass over all survivors catches an entry that was overwritten while other IDs were
  // handled.
  for (auto &[id, v] : live) ASSERT_EQ(hsidtget(a.t, id), ptr(v));
}

}  // namespace
