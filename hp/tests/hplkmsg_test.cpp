// Lock conflict texts with holders that are live connections or gone ones, the names of a connection by its
// ID, free disk space counted once per file system, owner names of owner fields, member queries over a real
// library and the member type codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "daiom.h"
#include "hpdstest.h"
#include "hpgcb.h"
#include "hplkmsg.h"
#include "hpmemq.h"
#include "hptok.h"
#include "hserrtxt.h"
#include "hsenc64.h"
#include "hsfile.h"
#include "hsmempool.h"

namespace {

class LockText : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hpgcblistinit(), 0); }
  void TearDown() override {
    hslock(&hpgcblist.mutex);
    for (HPDGCB *g : gcbs) {
      g->prev->next = g->next;
      g->next->prev = g->prev;
    }
    hsunlock(&hpgcblist.mutex);
    for (HPDGCB *g : gcbs) hpgcbfree(g);
  }
  // A connection in the process list.
  HPDGCB *connection(const char *user, const char *osuser, uintptr_t thread) {
    HPDGCB *g = hpgcbnew();
    std::memcpy(g->user, user, std::strlen(user));
    std::memcpy(g->osuser, osuser, std::min<size_t>(std::strlen(osuser), 8));  // the block is zero-filled
    g->clthread = reinterpret_cast<hs_thread_t *>(thread);
    hslock(&hpgcblist.mutex);
    HPDGCB *head = &hpgcblist.head;
    g->next = head;
    g->prev = head->prev;
    head->prev->next = g;
    head->prev = g;
    hsunlock(&hpgcblist.mutex);
    gcbs.push_back(g);
    return g;
  }
  std::vector<HPDGCB *> gcbs;
};

TEST_F(LockText, StatusesAndHolderTexts) {
  connection("ALICE   ", "alice", 0x1001);
  connection("BOB     ", "bobby", 0x2002);
  struct Case {
    uint32_t status, want;
    int32_t connid;
    std::string text;
  };
  const Case cases[] = {
      {0x80000230, 0x80000340, 4097, "4097"},
      {0x8000023D, 0x80000340, 17, "17"},
      {0x80000379, 0x80000340, -5, "-5"},
      {0x80000231, 0x8000033F, 8194, "8194"},
      {0x8000023E, 0x8000033F, 1, "1"},
      {0x80000247, 0x8000037E, 0x1001, "alice(ALICE) connection ID 4097"},
      {0x80000248, 0x8000037E, 0x2002, "bobby(BOB) connection ID 8194"},
      {0x80000247, 0x8000037E, 999, "********(********) connection ID 999"},  // the holder has gone
      {0x80000225, 0x80000225, 1, hserrtxt(hs_rc(0x80000225))},
  };
  for (const Case &c : cases) {
    char *text = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(hplkmsg(nullptr, nullptr, 0, hs_rc(c.status), c.connid, &text)), c.want)
        << std::hex << c.status;
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.text);
    hsmemfre(text);
  }
}

TEST_F(LockText, ConnectionUserByID) {
  connection("CAROL   ", "carol_os", 0x30003);
  hp_conuser_t who;
  EXPECT_EQ(hpconuser(0x30003, &who), 1);
  EXPECT_STREQ(who.user, "CAROL");
  EXPECT_STREQ(who.osuser, "carol_os");
  EXPECT_EQ(hpconuser(0x30004, &who), 0);
  EXPECT_STREQ(who.user, "********");
  EXPECT_STREQ(who.osuser, "********");
}

// Free space from the file-system statistics, each file system once; a failing query adds nothing.
TEST(DiskSpace, OncePerFileSystem) {
  hs_localops_t saved = hslocalops;
  hslocalops.statvfs = [](const char *path, hs_statvfs_t *st) -> int {
    *st = {};
    if (std::strcmp(path, "/bad") == 0) {
      errno = EIO;
      return -1;
    }
    st->f_bsize = path[1] == 'a' ? 4096 : 8192;
    st->f_bavail = path[1] == 'a' ? 10 : 3;
    return 0;
  };
  const hp_diskpath_t paths[] = {{1, "/a"}, {1, "/a/again"}, {2, "/b"}, {3, "/bad"}, {7, "/c"}};
  uint64_t names[8] = {7};  // file system 7 is counted already
  int32_t nnames = 1;
  uint64_t total = 5;
  hpdiskspc(5, paths, &nnames, names, &total, nullptr);
  hslocalops = saved;
  EXPECT_EQ(total, 5u + 10 * 4096 + 3 * 8192);
  EXPECT_EQ(nnames, 4);
  EXPECT_EQ(names[1], 1u);
  EXPECT_EQ(names[2], 2u);
  EXPECT_EQ(names[3], 3u);
}

// An owner field of the older form: the transform of a plain name.
std::string field(const std::string &plain) {
  std::string b(static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size()))), '\0');
  std::memcpy(b.data(), plain.data(), plain.size());
  EXPECT_EQ(hsenc64k(b.data(), static_cast<int>(plain.size()), static_cast<int>(b.size())), 0);
  return b;
}

TEST(OwnerName, FromOwnerFields) {
  struct Case {
    std::string plain;
    int32_t given;
    std::string name;
    int32_t len;
  };
  const Case cases[] = {
      {"alice", 8, "ALICE   ", 5},        {"christopher", 10, "CHRISTOP  ", 8}, {"bob smith", 8, "BOB     ", 8},
      {"dave", 3, "DAV", 3},              {"x", 8, "X       ", 1},
  };
  for (const Case &c : cases) {
    const std::string f = field(c.plain);
    char out[16];
    std::memset(out, '#', sizeof out);
    int32_t len = c.given;
    ASSERT_EQ(hpownname(f.data(), static_cast<int32_t>(f.size()), out, &len), 0) << c.plain;
    EXPECT_EQ(std::string(out, static_cast<size_t>(c.given)), c.name) << c.plain;
    EXPECT_EQ(len, c.len) << c.plain;
    EXPECT_EQ(out[c.given], '#') << c.plain;
  }
  char out[8];
  int32_t len = 8;
  std::string big(257, 'A');
  EXPECT_EQ(hpownname(big.data(), 257, out, &len), HP_RC_BADOWNER);
  std::string bad = field("alice");
  bad[3] ^= 0x5A;
  bad[9] ^= 0x33;
  EXPECT_EQ(hpownname(bad.data(), static_cast<int32_t>(bad.size()), out, &len), HP_RC_BADOWNER);
}

TEST(MemberType, Codes) {
  const std::pair<const char *, int32_t> cases[] = {{"DATA    ", 1}, {"CATALOG ", 2}, {"VIEW    ", 8},
                                                    {"TESB    ", 8}, {"ITEMSTOR", 4}, {"data    ", 4}};
  for (const auto &c : cases) EXPECT_EQ(hpmemtyp(c.first), c.second) << c.first;
}

class Members : public hpds::Lib {};

// A member's owner comes back as a whole token; an older short owner field is made one; a missing member
// answers 0x80000225.
TEST_F(Members, ExistsAndOwner) {
  create("full", {{"ID", DA_VT_NUM, 8}});
  char owner[28];
  ASSERT_EQ(hpdaexs(lib, "full", 4, "DATA    ", owner), 0);
  ASSERT_EQ(hpdaexs(lib, "FULL    ", 8, "DATA    ", nullptr), 0);
  uint32_t flags = 99;
  EXPECT_EQ(hpdaexs3(lib, "full", 4, "DATA    ", nullptr, &flags), 0);
  EXPECT_EQ(hpdaexs(lib, "none", 4, "DATA    ", owner), HP_RC_NOMEMBER);
  EXPECT_EQ(hpdaexs2(lib, "none", 4, "DATA    ", nullptr), HP_RC_NOMEMBER);
  EXPECT_EQ(hpdaexs(lib, "full", 4, "VIEW    ", nullptr), HP_RC_NOMEMBER);

  // A table whose stored owner record has the older, short form: the transform of a plain name.
  create("older", {{"ID", DA_VT_NUM, 8}});
  da_fid_t *fid = open("older", 2);
  ASSERT_NE(fid, nullptr);
  const std::string f = field("olduser");
  ASSERT_LT(f.size(), 28u);
  fid->fcb->owner.textlen = static_cast<uint32_t>(f.size());
  std::memset(fid->fcb->owner.text, 0, 28);
  std::memcpy(fid->fcb->owner.text, f.data(), f.size());
  fid->fcb->dirty |= DA_DIRTY_OWNER;
  ASSERT_EQ(DACLOSE(fid), 0);
  std::memset(owner, 0, sizeof owner);
  ASSERT_EQ(hpdaown(lib, "older", 5, "DATA    ", owner), 0);
  hp_usertok_t tok;
  std::memcpy(tok.b, owner, 28);
  uint8_t plain[HP_TOKPLAIN];
  ASSERT_EQ(hptokplain(&tok, plain), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), 16), "OLDUSER         ");
}

}  // namespace
