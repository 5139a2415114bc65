// User tokens: round trips of names and groups, the class bytes of each maker, and tokens that are not a
// valid transform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hptok.h"

namespace {

std::string plain(const hp_usertok_t &t) {
  uint8_t p[HP_TOKPLAIN];
  EXPECT_EQ(hptokplain(&t, p), 0);
  return std::string(reinterpret_cast<char *>(p), HP_TOKPLAIN);
}

TEST(UserToken, MakersRoundTripNamesGroupsAndClass) {
  struct Case {
    const char *user, *group;
    int maker;  // 0 hptokmake, 1 hptokmkgrp with the flag, 2 hptokmkgrp without
    const char *want;  // the 17 plain bytes
  } cases[] = {
      {"alice   ", "staff   ", 0, "ALICE   STAFF   \0"},
      {"Bob     ", nullptr, 0, "BOB             \0"},
      {"backup  ", "ops     ", 1, "BACKUP  OPS     \4"},
      {"backup  ", nullptr, 2, "BACKUP          \0"},
  };
  for (const Case &c : cases) {
    hp_usertok_t t;
    std::memset(&t, 0, sizeof t);
    hs_rc_t rc = c.maker == 0 ? hptokmake(c.user, c.group, &t) : hptokmkgrp(c.user, c.group, c.maker == 1, &t);
    ASSERT_EQ(rc, 0) << c.user;
    EXPECT_EQ(plain(t), std::string(c.want, HP_TOKPLAIN)) << c.user;
    hp_usertok_t copy = t;
    char name[8];
    ASSERT_EQ(hptokdec(&t, name), 0);
    EXPECT_EQ(std::string(name, 8), std::string(c.want, 8));
    EXPECT_EQ(std::memcmp(&copy, &t, sizeof t), 0) << "the token given is not changed";
  }
  hp_usertok_t t;
  ASSERT_EQ(hptokmkcls("carol   ", "dev     ", 0xB4, &t), 0);
  EXPECT_EQ(static_cast<uint8_t>(plain(t)[16]), 0xB4);
}

TEST(UserToken, DamagedTokensAreRefused) {
  hp_usertok_t good;
  ASSERT_EQ(hptokmake("alice   ", "staff   ", &good), 0);
  hp_usertok_t blanks;
  std::memset(blanks.b, ' ', HP_TOKLEN);
  hp_usertok_t zeros;
  std::memset(zeros.b, 0, HP_TOKLEN);
  hp_usertok_t cut = good;
  std::memset(cut.b + 4, '~', 8);
  char name[8];
  for (const hp_usertok_t *t : {&blanks, &zeros, &cut}) {
    hp_usertok_t copy = *t;
    EXPECT_EQ(hptokdec(t, name), HP_RC_BADTOKEN);
    EXPECT_EQ(std::memcmp(&copy, t, sizeof copy), 0);
  }
}

}  // namespace
