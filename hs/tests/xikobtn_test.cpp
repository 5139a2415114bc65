// Index key operations of open members: an engine without the operations answers 0x8001000b and leaves the
// caller's list alone; with them, the engine's answer and status pass through and the status is kept.
#include <gtest/gtest.h>

#include "hpdevec.h"
#include "xikobtn.h"
#include "xomem.h"

namespace {

xik_key_t g_key{};
hs_rc_t list_ok(void *, xik_key_t **list) {
  *list = &g_key;
  return 0;
}
hs_rc_t stat_fails(const xik_key_t *, xik_stat_t *) { return hs_rc(0x80040011); }

TEST(XiKeys, MissingSlotsAndPassedStatuses) {
  hpde_vector_t vec{};
  xo_member_t m{};
  m.vector = &vec;
  xik_key_t sentinel{};
  xik_key_t *list = &sentinel;
  xik_stat_t st{};
  EXPECT_EQ(xikobtn(&m, &list), hs_rc(0x8001000B));
  EXPECT_EQ(list, &sentinel);
  EXPECT_EQ(xiklastrc(), hs_rc(0x8001000B));
  EXPECT_EQ(xikstat(&m, &sentinel, &st), hs_rc(0x8001000B));

  vec.slot[HPDE_IKOBTN] = reinterpret_cast<hpde_fn_t>(list_ok);
  vec.slot[HPDE_IKSTAT] = reinterpret_cast<hpde_fn_t>(stat_fails);
  EXPECT_EQ(xikobtn(&m, &list), 0);
  EXPECT_EQ(list, &g_key);
  EXPECT_EQ(xiklastrc(), 0);
  EXPECT_EQ(xikstat(&m, list, &st), hs_rc(0x80040011));
  EXPECT_EQ(xiklastrc(), hs_rc(0x80040011));
  EXPECT_EQ(xikobtn(nullptr, &list), hs_rc(0x8004000C));
}

}  // namespace
