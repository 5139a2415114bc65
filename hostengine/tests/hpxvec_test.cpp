// The operation vector against its golden slot table (slot, operation name or "-" for a null slot): the
// table in the code names the same operation at every slot, and the vector the built module hands the host
// has the same null slots and shares one operation exactly where the table names one operation twice.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "hostenv.h"
#include "hpxvec.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

std::map<int, std::string> golden() {
  std::map<int, std::string> g;
  for (const auto &l : hostenv::lines(hostenv::golden("vecslots.txt"))) {
    std::istringstream in(l);
    int slot;
    std::string name;
    in >> slot >> name;
    g[slot] = name;
  }
  return g;
}

TEST(HpxVec, SlotTableMatchesTheGoldenTable) {
  auto g = golden();
  ASSERT_EQ(g.size(), 243u);
  int32_t n = 0;
  const hpxslot_t *s = hpxvecslots(&n);
  std::map<int, std::string> code;
  for (int32_t i = 0; i < n; ++i) code[s[i].slot] = s[i].name;
  int nulls = 0;
  for (const auto &[slot, name] : g) {
    if (name == "-") {
      ++nulls;
      EXPECT_EQ(code.count(slot), 0u) << slot;
    } else {
      EXPECT_EQ(code[slot], name) << slot;
    }
  }
  EXPECT_EQ(nulls, 95);
  EXPECT_EQ(n, 148);
  EXPECT_EQ(g[2], "hpxterm");
  EXPECT_EQ(g[0], "-");
  EXPECT_EQ(g[1], "-");
}

struct HpxModuleVec : ::testing::Test {
  zorhost::Host host;
  void **vec = nullptr;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(host.load(hostenv::module(), &err)) << err;
    ASSERT_EQ(host.enter(), 0);
    vec = static_cast<void **>(host.vector());
  }
};

TEST_F(HpxModuleVec, NullSlotsAndSharedOperationsFollowTheGoldenTable) {
  auto g = golden();
  std::map<std::string, void *> byname;
  std::map<void *, std::string> bypointer;
  for (const auto &[slot, name] : g) {
    if (name == "-") {
      EXPECT_EQ(vec[slot], nullptr) << slot;
      continue;
    }
    ASSERT_NE(vec[slot], nullptr) << slot;
    auto [it, fresh] = byname.emplace(name, vec[slot]);
    if (!fresh) {
      EXPECT_EQ(it->second, vec[slot]) << slot << " " << name;
    }
    auto [pt, pfresh] = bypointer.emplace(vec[slot], name);
    if (!pfresh) {
      EXPECT_EQ(pt->second, name) << slot;
    }
  }
  EXPECT_EQ(vec[242], vec[33]);
  EXPECT_EQ(vec[193], vec[201]);
}

TEST_F(HpxModuleVec, FillersAnswerAsTheirSlotsSay) {
  // Do-nothing slots.
  for (int s : {12, 32, 44, 46, 120, 136}) EXPECT_EQ(host.callslot(s, nullptr), 0) << s;
  EXPECT_TRUE(host.log().empty());
  // "Not supported" slots.
  for (int s : {63, 100, 124, 126}) EXPECT_EQ(host.callslot(s, nullptr), 0) << s;
  EXPECT_EQ(host.log(), std::vector<std::string>(4, "%2z- Not supported"));
  // A slot whose operation comes later reports the same and fails.
  EXPECT_EQ(host.callslot(56, nullptr), static_cast<int32_t>(0x80000805));
  EXPECT_EQ(host.log().back(), "%2z- Not supported");
}

TEST(HpxVec, FillLeavesTheNullSlotsOfAZeroVector) {
  zorhost::Host host;
  mcnctxset(host.ctx(), nullptr);
  hpxvec_t v{};
  hpxvecfill(&v);
  int32_t n = 0;
  const hpxslot_t *s = hpxvecslots(&n);
  int filled = 0;
  for (int i = 0; i < HPX_VECSLOTS; ++i) filled += v.slot[i] != nullptr;
  EXPECT_EQ(filled, n);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(v.slot[s[i].slot], s[i].fn) << s[i].slot;
}

}  // namespace
