// The ACL store: packed resource names byte for byte and back, the privilege request word, the key area and
// its audit texts, and the record operations on real ACL tables in a scratch library, seen again by a second
// process.
#include <cstring>
#include <filesystem>
#include <string>

#include "acstore.h"
#include "actest.h"
#include "dafidops.h"
#include "dariom.h"

namespace {

std::string bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }
std::string pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

TEST(AcNames, OnePartKeysGoldenAndBack) {
  struct Case {
    const char *type;
    std::string name;
    std::string golden;  // without the closing NUL
  } cases[] = {
      {"DATA    ", "SALES", "DATA    " + pad("SALES", 32)},
      {"CATALOGX", "SALES", "CATALOGX " + pad("SALES", 32)},             // a full member type gets a blank
      {"DATA    ", std::string(32, 'A'), "DATA    " + std::string(32, 'A')},
      {"DATA    ", "", "DATA    " + std::string(32, ' ')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type + std::string("/") + c.name);
    char key[80];
    std::memset(key, 'x', sizeof key);
    const int32_t n = acpkres(c.name.data(), static_cast<int32_t>(c.name.size()), c.type, key);
    ASSERT_EQ(n, static_cast<int32_t>(c.golden.size()));
    EXPECT_EQ(bytes(key, c.golden.size()), c.golden);
    EXPECT_EQ(key[n], '\0');
    char name[40], type[8];
    int32_t len = -1;
    acunpkres(key, name, &len, type);
    EXPECT_EQ(bytes(type, 8), c.type);
    EXPECT_EQ(bytes(name, static_cast<size_t>(len)), c.name);
  }
}

TEST(AcNames, TwoPartKeysGoldenAndBack) {
  const std::string t32 = "T" + std::string(31, 'B');
  struct Case {
    const char *type;
    std::string table, column;
    std::string golden;
    std::string tableback;  // the table name as it unpacks
  } cases[] = {
      {"DATA    ", "ORDERS", "AMOUNT", "DATA    " + pad("ORDERS", 32) + pad("AMOUNT", 32), "ORDERS"},
      {"DATAVIEW", "ORDERS", "AMOUNT", "DATAVIEW " + pad("ORDERS", 32) + pad("AMOUNT", 32), "ORDERS"},
      // A 32-character table name: its first character blank, the column 33 bytes after its start.
      {"DATA    ", t32, "C", "DATA     " + std::string(31, 'B') + " " + pad("C", 32), " " + std::string(31, 'B')},
      {"DATA    ", "ORDERS", std::string(32, 'Z'), "DATA    " + pad("ORDERS", 32) + std::string(32, 'Z'), "ORDERS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.table + "/" + c.column);
    char key[120];
    const int32_t n = acpkpro(c.table.data(), static_cast<int32_t>(c.table.size()), c.type, c.column.data(),
                              static_cast<int32_t>(c.column.size()), key);
    ASSERT_EQ(n, static_cast<int32_t>(c.golden.size()));
    EXPECT_EQ(bytes(key, c.golden.size()), c.golden);
    EXPECT_EQ(key[n], '\0');
    char table[40], column[40], type[8];
    int32_t tl = -1, cl = -1;
    acunpkpro(key, table, &tl, type, column, &cl);
    EXPECT_EQ(bytes(type, 8), c.type);
    EXPECT_EQ(bytes(table, static_cast<size_t>(tl)), c.tableback);
    EXPECT_EQ(bytes(column, static_cast<size_t>(cl)), c.column);
  }
}

TEST(AcPriv, RequestWordTable) {
  struct Case {
    uint8_t before;
    int32_t word;
    uint8_t after;
  } cases[] = {
      {0x00, 0x1 | 0x2 | 0x4 | 0x40, 0x0F},  // every set
      {0x4F, 0, 0x4F},                       // word 0: unchanged, bit 6 included
      {0x00, 0x1 | 0x8, 0x00},               // a clear beats a set of the same bit
      {0x0F, 0x10 | 0x80, 0x05},             // clears of WRITE and CONTROL
      {0x01, 0x20 | 0x10000, 0x41},          // 0x10000 sets the universal bit
      {0x41, 0x2, 0x03},                     // its absence clears it
      {0x0F, 0x8 | 0x10 | 0x20 | 0x80, 0x00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    uint8_t b = c.before;
    acsetpriv(&b, c.word);
    EXPECT_EQ(b, c.after);
  }
}

TEST(AcPriv, CopyPad) {
  char f[8];
  EXPECT_EQ(accpypad(f, "AB", 8), 2);
  EXPECT_EQ(bytes(f, 8), "AB      ");
  EXPECT_EQ(accpypad(f, "ABCDEFGHIJ", 8), 8);
  EXPECT_EQ(bytes(f, 8), "ABCDEFGH");
  EXPECT_EQ(accpypad(f, nullptr, 8), 0);
  EXPECT_EQ(bytes(f, 8), std::string(8, ' '));
}

class AcStore : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    dir = tmp.sub("acl");
    ASSERT_EQ(hptokmake("OWNER   ", "STAFF   ", &owner), 0);
    ASSERT_EQ(hptokmake("ALICE   ", "STAFF   ", &alice), 0);
  }
  void TearDown() override {
    if (s != nullptr) acstop(s);
  }
  // The key of a table resource of OWNER, and a resource record with the given privileges.
  void key(const char *name, const char *user = nullptr, const hp_usertok_t *req = nullptr) {
    ASSERT_EQ(acsetkey(s, &owner, AC_KIND_TABLE, 0, user, name, req != nullptr ? req : &alice), 0);
    acputkey(s);
  }
  datest::TmpDir tmp;
  std::string dir;
  hp_usertok_t owner{}, alice{};
  ac_store_t *s = nullptr;
};

TEST_F(AcStore, KeyAreaAndAuditTexts) {
  ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
  EXPECT_EQ(s->w, AC_DEFWIDTH);
  EXPECT_EQ(s->resfid, nullptr);  // no tables yet: no failure
  EXPECT_EQ(s->profid, nullptr);
  char res[AC_DEFWIDTH];
  char k[80];
  acpkres("sales", 5, "DATA    ", k);
  ASSERT_EQ(acsetkey(s, &owner, AC_KIND_TABLE, 7, "bob", k, &alice), 0);
  const uint8_t *a = s->key;
  EXPECT_EQ(a[AC_PR_CLASSID], AC_KIND_TABLE);
  EXPECT_EQ(a[AC_PR_PRIVMASK], 7);
  EXPECT_EQ(bytes(a + AC_PR_OWNER, 8), "OWNER   ");
  EXPECT_EQ(bytes(a + AC_PR_USER, 8), "BOB     ");
  EXPECT_EQ(bytes(a + AC_PR_RESID, 8 + 5), "DATA    SALES");  // kind 1 names are upper-cased
  EXPECT_EQ(bytes(s->ownergrp, 8), "STAFF   ");
  EXPECT_EQ(bytes(s->reqname, 8), "ALICE   ");
  char rq[9], on[9];
  acgetkey(s, rq, res, on);
  EXPECT_STREQ(rq, "ALICE");
  EXPECT_STREQ(on, "OWNER");
  EXPECT_STREQ(res, "SALES");
  // Without a user name the requester is the key's user; a broken token is refused.
  ASSERT_EQ(acsetkey(s, &owner, AC_KIND_MEMBER, 0, nullptr, "x", &alice), 0);
  EXPECT_EQ(bytes(s->key + AC_PR_USER, 8), "ALICE   ");
  EXPECT_EQ(bytes(s->key + AC_PR_RESID, 2), "x ");  // other kinds keep their case
  hp_usertok_t bad = alice;
  bad.b[3] ^= 0x55;
  bad.b[20] ^= 0x55;
  EXPECT_EQ(acsetkey(s, &owner, 1, 0, nullptr, "x", &bad), AC_RC_BADTOK);
}

TEST_F(AcStore, TablesCreatedReadRewrittenRemovedAndSeenByAnotherProcess) {
  ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
  key("SALES");
  EXPECT_EQ(acrsread(s), AC_RC_NOTABLE);
  s->res[AC_RS_PRIVMASK] = AC_READ | AC_WRITE;
  std::memcpy(s->res + AC_RS_GROUP, "STAFF   ", 8);
  s->res[AC_RS_GROUPPRV] = AC_READ;
  ASSERT_EQ(acrscreate(s), 0);
  ASSERT_NE(s->resfid, nullptr);
  EXPECT_EQ(bytes(s->resfid->hdr->memtype, 8), "VNRES2.0");
  key("OTHER");
  s->res[AC_RS_PRIVMASK] = AC_READ;
  ASSERT_EQ(acrsappend(s), 0);

  key("SALES");
  ASSERT_EQ(acrsread(s), 0);
  ASSERT_EQ(s->lastrows, 1);
  EXPECT_EQ(s->rbuf[AC_RS_PRIVMASK], AC_READ | AC_WRITE);
  EXPECT_EQ(bytes(s->rbuf + AC_RS_GROUP, 8), "STAFF   ");
  EXPECT_EQ(bytes(s->rbuf + AC_RS_RESID, 5), "SALES");
  std::memcpy(s->res, s->rbuf, 40 + 76);
  s->res[AC_RS_PRIVMASK] = AC_READ;
  s->res[AC_RS_PPE] = 1;
  ASSERT_EQ(acrsrewrite(s), 0);

  // Profile records: the table is created with the first, the rest appended; all of a resource collected.
  key("SALES", "bob");
  s->key[AC_PR_PRIVMASK] = AC_FULL;
  EXPECT_EQ(acproset(s), AC_RC_NOTABLE);
  ASSERT_EQ(acprcreate(s), 0);
  EXPECT_EQ(bytes(s->profid->hdr->memtype, 8), "VNRES2.0");
  key("SALES", "staff");
  s->key[AC_PR_PRIVMASK] = AC_READ;
  ASSERT_EQ(acprappend(s), 0);
  key("OTHER", "bob");
  s->key[AC_PR_PRIVMASK] = AC_WRITE;
  ASSERT_EQ(acprappend(s), 0);
  key("SALES", "bob");
  ASSERT_EQ(acproset(s), 0);
  ASSERT_EQ(s->lastrows, 1);
  EXPECT_EQ(s->rbuf[AC_PR_PRIVMASK], AC_FULL);
  key("SALES", "nobody");
  ASSERT_EQ(acproset(s), 0);
  EXPECT_EQ(s->lastrows, 0);
  key("SALES");
  ASSERT_EQ(acprcollect(s), 0);
  ASSERT_EQ(s->tbl.nitems, 2);
  std::string seen;
  for (int i = 0; i < 2; ++i) seen += bytes(s->tbl.items[i].name, 8) + char('0' + s->tbl.items[i].priv);
  EXPECT_TRUE(seen == "BOB     ?STAFF   1" || seen == "STAFF   1BOB     ?") << seen;

  // Another process reads what this one wrote, then removes a resource's profile records and the resource.
  acstop(s);
  s = nullptr;
  actest::Child child([&](actest::Child &) {
    ac_store_t *c = nullptr;
    if (acstart(&c, dir.c_str(), nullptr, 0) != 0 || c->resfid == nullptr || c->profid == nullptr) return 1;
    if (acsetkey(c, &owner, AC_KIND_TABLE, 0, nullptr, "SALES", &alice) != 0) return 2;
    if (acrsread(c) != 0 || c->lastrows != 1 || c->rbuf[AC_RS_PRIVMASK] != AC_READ || c->rbuf[AC_RS_PPE] != 1) return 3;
    if (acprremove(c) != 0) return 4;
    if (acrsremove(c) != 0) return 5;
    acstop(c);
    return 0;
  });
  ASSERT_EQ(child.join(), 0);
  ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
  key("SALES");
  ASSERT_EQ(acrsread(s), 0);
  EXPECT_EQ(s->lastrows, 0);
  ASSERT_EQ(acprcollect(s), 0);
  EXPECT_EQ(s->tbl.nitems, 0);
  key("OTHER", "bob");
  ASSERT_EQ(acproset(s), 0);  // another resource's profile record stays
  EXPECT_EQ(s->lastrows, 1);
  key("OTHER");
  ASSERT_EQ(acrsread(s), 0);
  EXPECT_EQ(s->lastrows, 1);
}

TEST_F(AcStore, TablesHeldByAnotherProcessAreAFailureNeverRecreated) {
  ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
  key("SALES");
  s->res[AC_RS_PRIVMASK] = AC_READ;
  ASSERT_EQ(acrscreate(s), 0);
  acstop(s);
  s = nullptr;
  actest::Child child([&](actest::Child &c) {
    ac_store_t *k = nullptr;
    if (acstart(&k, dir.c_str(), nullptr, 0) != 0 || k->resfid == nullptr) return 1;
    c.say('h');
    c.wait_parent();
    acstop(k);
    return 0;
  });
  ASSERT_EQ(child.hear(), 'h');
  const ac_settings_t keep = ac_settings;
  ac_settings.retries = 1;
  ac_settings.delay = 0;
  ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
  EXPECT_EQ(s->resfid, nullptr);
  const hs_rc_t rc = acrsapd(s, &alice, &owner, 1, "OTHER", 0x1, 0);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, AC_RC_NOTABLE);
  int32_t v = -1;
  const hs_rc_t dec = acaccess(s, &alice, &owner, 1, "SALES", &v);
  EXPECT_NE(dec, 0);
  EXPECT_NE(dec, AC_RC_NOACL);  // the store's failure, not an answer from tables taken as absent
  EXPECT_EQ(v, 0);
  ac_settings = keep;
  child.tell('x');
  ASSERT_EQ(child.join(), 0);
  acstop(s);
  s = nullptr;
  // The table and its record are still there.
  ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
  key("SALES");
  ASSERT_EQ(acrsread(s), 0);
  EXPECT_EQ(s->lastrows, 1);
}

TEST_F(AcStore, TablesThatCannotBeOpenedForUpdateAreReadInInputMode) {
  // A library every identity can reach, whatever the folder the tests run in.
  char tmpl[] = "/tmp/acinputXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  struct Gone {
    std::string p;
    ~Gone() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } gone{tmpl};
  const std::string top = tmpl, dir = top + "/acl";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
  ASSERT_EQ(acrsapd(s, &alice, &owner, 1, "SALES", 0x1, 0), 0);
  ASSERT_EQ(acprapd(s, &owner, &owner, 1, "SALES", "bob", 0x2), 0);
  acstop(s);
  s = nullptr;
  // The tables' files become read-only; a process that may not write them (root may write anything, so a
  // root test runs the store in a child under another identity) opens them for input.
  namespace fs = std::filesystem;
  fs::permissions(top, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir, fs::perms::all);
  int tables = 0;
  for (const auto &f : fs::directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    const std::string n = f.path().filename().string();
    const bool table = n.rfind("_vnres11", 0) == 0 || n.rfind("_vnpro11", 0) == 0;
    tables += table;
    fs::permissions(f.path(), table ? fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read
                                    : fs::perms::all ^ fs::perms::owner_exec ^ fs::perms::group_exec ^
                                          fs::perms::others_exec);
  }
  ASSERT_GT(tables, 0);
  actest::Child child([&](actest::Child &) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    testing::internal::CaptureStdout();
    ac_store_t *c = nullptr;
    const hs_rc_t rc = acstart(&c, dir.c_str(), &owner, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    if (rc != 0) return 1;
    const size_t at = out.find("Acl Files opened for Input Mode\n");
    if (at == std::string::npos || out.find("Acl Files opened", at + 1) != std::string::npos) return 2;
    // Later opens try update mode again; the tables answer in input mode.
    if (c->resfid == nullptr || c->profid == nullptr || c->mode != AC_UPDATE || (c->flags & 0x20010) != 0) return 3;
    int32_t v = -1;
    hp_usertok_t carol{};
    if (hptokmake("CAROL   ", "OTHERS  ", &carol) != 0) return 7;
    if (acaccess(c, &carol, &owner, 1, "SALES", &v) != 0 || v != 1) return 4;
    if (acaccess(c, &owner, &owner, 1, "SALES", &v) != 0 || v != 15) return 5;
    if (acrsapd(c, &owner, &owner, 1, "SALES", 0x2, 0) == 0) return 6;  // a read-only table is not changed
    acstop(c);
    return 0;
  });
  EXPECT_EQ(child.join(), 0);
  // The record is unchanged.
  ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
  key("SALES");
  ASSERT_EQ(acrsread(s), 0);
  ASSERT_EQ(s->lastrows, 1);
  EXPECT_EQ(s->rbuf[AC_RS_PRIVMASK], AC_READ);
  acstop(s);
  s = nullptr;
}

}  // namespace
