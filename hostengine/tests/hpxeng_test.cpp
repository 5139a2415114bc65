// The engine descriptor list behind host anchor 15 as one table of cases: adds at the end, lookups by the
// 8-byte name (behind another engine's descriptor, a name differing in its eighth byte), and removals of
// the head, a middle descriptor, the tail and the only one, with both links checked after each.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hpxdesc.h"
#include "hpxeng.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

struct HpxEngList : ::testing::Test {
  zorhost::Host host;
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override { mcnctxset(nullptr, nullptr); }
  // The names along list 15, checking every prev link against the walk.
  std::vector<std::string> walk() {
    std::vector<std::string> out;
    hpxdesc_t *prev = nullptr;
    for (auto *d = static_cast<hpxdesc_t *>(host.anchor(HPX_ENGLIST)); d != nullptr; d = d->next) {
      EXPECT_EQ(d->prev, prev) << std::string(d->name, 8);
      out.emplace_back(d->name, 8);
      prev = d;
    }
    return out;
  }
};

TEST_F(HpxEngList, TableOfCases) {
  struct Case {
    const char *what;
    std::vector<std::string> list;  // added in this order
    char op;                        // 'l' lookup, 'd' delete
    const char *key;
    int found;                      // index in `list` of the descriptor returned, -1 for null
    std::vector<std::string> after;
  };
  const std::string Z = "ZORVORN ", O = "OTHERENG", A = "AAAAAAAA", B = "BBBBBBBB";
  const std::vector<Case> cases = {
      {"the only descriptor is the head", {Z}, 'l', "ZORVORN ", 0, {Z}},
      {"found behind another engine", {O, Z}, 'l', "ZORVORN ", 1, {O, Z}},
      {"the first of equal names", {Z, Z}, 'l', "ZORVORN ", 0, {Z, Z}},
      {"eighth byte differs", {"ZORVORN1"}, 'l', "ZORVORN ", -1, {"ZORVORN1"}},
      {"case is not folded", {"zorvorn "}, 'l', "ZORVORN ", -1, {"zorvorn "}},
      {"lookup in the empty list", {}, 'l', "ZORVORN ", -1, {}},
      {"remove the only one", {Z}, 'd', "ZORVORN ", 0, {}},
      {"remove the head of two", {Z, O}, 'd', "ZORVORN ", 0, {O}},
      {"remove the middle of three", {A, Z, B}, 'd', "ZORVORN ", 1, {A, B}},
      {"remove the tail", {A, B, Z}, 'd', "ZORVORN ", 2, {A, B}},
      {"remove with the eighth byte differing", {A, "ZORVORN1"}, 'd', "ZORVORN ", -1, {A, "ZORVORN1"}},
      {"remove from the empty list", {}, 'd', "ZORVORN ", -1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    host.setanchor(HPX_ENGLIST, nullptr);
    std::vector<hpxdesc_t> descs(c.list.size());
    for (size_t i = 0; i < c.list.size(); ++i) {
      std::memset(&descs[i], 0, sizeof descs[i]);
      std::memcpy(descs[i].name, c.list[i].data(), 8);
      EXPECT_EQ(hpxengadd("whatever", &descs[i]), 0);
    }
    EXPECT_EQ(walk(), c.list);
    hpxdesc_t *got = c.op == 'l' ? hpxenglookup(c.key, nullptr) : hpxengdel(c.key, nullptr, nullptr, nullptr);
    EXPECT_EQ(got, c.found < 0 ? nullptr : &descs[static_cast<size_t>(c.found)]);
    EXPECT_EQ(walk(), c.after);
    if (c.after.empty()) {
      EXPECT_EQ(host.anchor(HPX_ENGLIST), nullptr);
    }
  }
  host.setanchor(HPX_ENGLIST, nullptr);
}

}  // namespace
