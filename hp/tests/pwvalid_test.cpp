// Login decisions and password rules on real password tables: the decision table of the edge cases
// (strikes up to the lock, a zero limit, strikes above the limit, an unlabelled table, address and group
// checks, special logins, expiry, login age, anonymous), the tokens of admitted logins, and the password
// change and rules per status and table label with the history ring.
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "actest.h"
#include "pwvalid.h"

namespace {

class PwValid : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    dir = tmp.sub("pw");
    pw_fmtversion = 301;
  }
  void TearDown() override {
    if (db != nullptr) pwclose(db);
    pw_fmtversion = 301;
  }
  // A table under `label` whose first row is user "root".
  void make(const char *label) {
    ASSERT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), PW_RC_NOTABLE);
    ASSERT_EQ(pwsetrec(db, "root", "R00tpass", "", 0x84, 86400, "wheel", 0x7FFFFFFF, nullptr), 0);
    ASSERT_EQ(pwcreatelabel(db, label), 0);
  }
  // A user whose password was set `age` seconds ago (0: never), with the given limits.
  void user(const char *name, const char *pw, int64_t age, uint32_t fails = 3, uint8_t rights = 0x41,
            const char *ip = "", const char *groups = "staff dev", uint32_t expsecs = 86400,
            uint32_t timeout = 0x7FFFFFFF, uint32_t strikes = 0) {
    uint8_t v[PW_PWLEN];
    ASSERT_EQ(pwverifier(name, pw, v), 0);
    const std::string stamp = std::to_string(age == 0 ? 0 : static_cast<int64_t>(std::time(nullptr)) - age);
    const std::string last = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 10);
    ASSERT_EQ(pwadduser(db, name, stamp.c_str(), v, ip, rights, expsecs, groups, nullptr, 0, timeout, last.c_str(),
                        strikes, nullptr, fails), 0);
  }
  pw_rec_t rec(const char *name) {
    pw_rec_t r{};
    pwsetname(db, name);
    EXPECT_EQ(pwfind(db), 0);
    EXPECT_EQ(db->lastrows, 1) << name;
    pwunpack(db, db->rbuf, &r);
    return r;
  }
  void edit(const char *name, const std::function<void(pw_rec_t &)> &fn) {
    pw_rec_t r = rec(name);
    fn(r);
    pwpack(db, &r, db->rbuf);
    ASSERT_EQ(pwupdate(db), 0);
  }
  hs_rc_t login(const char *name, const char *pw, const char *addr = PW_ANYADDR, char *group = nullptr, int32_t special = 0,
                int32_t source = PW_AUTH_NONE) {
    return pwvalid(db, name, pw, source, group, addr, &tok, special, &perf);
  }
  std::string plain() {
    uint8_t p[HP_TOKPLAIN];
    EXPECT_EQ(hptokplain(&tok, p), 0);
    return std::string(reinterpret_cast<char *>(p), HP_TOKPLAIN);
  }
  datest::TmpDir tmp;
  std::string dir;
  pw_db_t *db = nullptr;
  hp_usertok_t tok;
  int32_t perf = 0;
};

TEST_F(PwValid, StrikesLockTheUserAndTheLockHolds) {
  make("Ver 3.01");
  user("u1", "Right123", 100);
  EXPECT_EQ(login("u1", "wrong1"), PW_RC_BADPW);
  EXPECT_EQ(std::string(tok.b, HP_TOKLEN), std::string(HP_TOKLEN, ' ')) << "a refusal blanks the token";
  EXPECT_EQ(login("u1", "wrong2"), PW_RC_BADPW);
  pw_rec_t u1 = rec("u1");
  EXPECT_EQ(pwget32(&u1, PW_STRIKES), 2u);
  EXPECT_EQ(login("u1", "wrong3"), PW_RC_LOCKED);
  testing::internal::CaptureStdout();
  EXPECT_EQ(login("u1", "Right123"), PW_RC_LOCKED);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Userid Validation failed: user u1 is disabled"), std::string::npos) << log;
  EXPECT_EQ(log.find("Right123"), std::string::npos) << "no password in a log line";
  // A password command that lowers the count ends the lock.
  edit("u1", [](pw_rec_t &r) { pwput32(&r, PW_STRIKES, 0); });
  EXPECT_EQ(login("u1", "Right123"), 0);
}

TEST_F(PwValid, DecisionTable) {
  make("Ver 5.00");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  user("zero", "Zero1234", 100, 0);                                            // "fails" 0
  user("over", "Over1234", 100, 3, 0x41, "", "staff", 86400, 0x7FFFFFFF, 5);  // strikes above fails
  user("iponly", "Ip123456", 100, 3, 0x41, "10.1.2.30");
  user("fresh", "Fresh123", 0);                                               // never set
  user("old", "Old12345", 1000, 3, 0x41, "", "staff", 500);                   // expired
  user("idle", "Idle1234", 100, 3, 0x41, "", "staff", 86400, 60);             // login timeout 60 s
  edit("idle", [&](pw_rec_t &r) { pwput64(&r, PW_LASTLOG, now - 1000); });
  user("boss", "Boss1234", 100, 3, 0xC4);                                     // ACL-special, class HIGH
  char g[16];
  // Strikes above the limit (it was lowered) are neither a lock nor counted further.
  EXPECT_EQ(login("over", "nope"), PW_RC_BADPW);
  pw_rec_t over5 = rec("over");
  EXPECT_EQ(pwget32(&over5, PW_STRIKES), 5u);
  struct Case {
    const char *what, *user, *pw, *addr, *group;  // group null: none given
    int32_t special, source;
    hs_rc_t want;
  } cases[] = {
      {"fails 0, right password", "zero", "Zero1234", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, PW_RC_LOCKED},
      {"fails 0, wrong password", "zero", "nope", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, PW_RC_LOCKED},
      {"strikes above fails, right", "over", "Over1234", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, 0},
      {"address is a prefix of the restriction", "iponly", "Ip123456", "10.1.2.3", nullptr, 0, PW_AUTH_NONE, PW_RC_BADADDR},
      {"empty address", "iponly", "Ip123456", "", nullptr, 0, PW_AUTH_NONE, PW_RC_BADADDR},
      {"matching address", "iponly", "Ip123456", "10.1.2.30", nullptr, 0, PW_AUTH_NONE, 0},
      {"internal caller skips the address", "iponly", "Ip123456", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, 0},
      {"group not the user's", "iponly", "Ip123456", PW_ANYADDR, "ops", 0, PW_AUTH_NONE, PW_RC_NOGROUP},
      {"group of the user", "fresh", "Fresh123", PW_ANYADDR, "STAFF", 0, PW_AUTH_NONE, PW_RC_EXPIRED},
      {"never set", "fresh", "Fresh123", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, PW_RC_EXPIRED},
      {"expired", "old", "Old12345", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, PW_RC_EXPIRED},
      {"expired, checked by LDAP", "old", "", PW_ANYADDR, nullptr, 0, PW_AUTH_LDAP, 0},
      {"special refused", "iponly", "Ip123456", PW_ANYADDR, nullptr, 1, PW_AUTH_NONE, PW_RC_NOSPECIAL},
      {"special granted", "boss", "Boss1234", PW_ANYADDR, nullptr, 1, PW_AUTH_NONE, 0},
      {"unknown user", "nobody", "x", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, PW_RC_NOUSER},
      {"name longer than 8", "toolongname", "x", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, PW_RC_NOUSER},
      {"password longer than 8", "boss", "Boss12345", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, PW_RC_BADPW},
      {"anonymous", "anonymous", "", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, 0},
      {"anonymous asking to be special", "ANONYMOUS", "", PW_ANYADDR, nullptr, 1, PW_AUTH_NONE, PW_RC_NOSPECIAL},
      {"login age", "idle", "Idle1234", PW_ANYADDR, nullptr, 0, PW_AUTH_NONE, PW_RC_LOCKED},
  };
  for (const Case &c : cases) {
    const char *grp = nullptr;
    if (c.group != nullptr) {
      std::strcpy(g, c.group);
      grp = g;
    }
    testing::internal::CaptureStdout();
    hs_rc_t rc = login(c.user, c.pw, c.addr, const_cast<char *>(grp), c.special, c.source);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.want) << c.what;
    if (c.pw[0] != '\0') {
      EXPECT_EQ(log.find(c.pw), std::string::npos) << c.what << ": password in " << log;
    }
    if (std::string(c.what) == "login age") {
      EXPECT_NE(log.find("Userid Validation failed: user idle has not logged in since "), std::string::npos) << log;
      EXPECT_NE(log.find("Disabling User idle."), std::string::npos) << log;
    }
  }
  // Strikes above the limit are not counted further; the idle user is now locked by its count.
  pw_rec_t over = rec("over");
  EXPECT_EQ(pwget32(&over, PW_STRIKES), 0u) << "the right password cleared them first";
  pw_rec_t idle = rec("idle");
  EXPECT_EQ(pwget32(&idle, PW_STRIKES), pwget32(&idle, PW_FAILS));
  // Admitted logins' tokens: name, group, class byte (special bit only when asked, 0x10 always).
  std::strcpy(g, "");
  ASSERT_EQ(login("boss", "Boss1234", PW_ANYADDR, g), 0);
  EXPECT_STREQ(g, "STAFF") << "an empty group text receives the default group";
  EXPECT_EQ(plain(), std::string("BOSS    STAFF   ") + static_cast<char>(0xD0));
  EXPECT_EQ(perf, 3);
  ASSERT_EQ(login("boss", "Boss1234", PW_ANYADDR, nullptr, 1), 0);
  EXPECT_EQ(plain(), std::string("BOSS            ") + static_cast<char>(0xD4));
  ASSERT_EQ(login("anonymous", ""), 0);
  EXPECT_EQ(plain(), std::string("ANONYMOU        ") + '\0');
  EXPECT_EQ(perf, 1);
  ASSERT_EQ(login("iponly", "Ip123456", "10.1.2.30"), 0);
  EXPECT_EQ(perf, 2);
  // A row "ANONYMOU" makes anonymous password-checked.
  user("anonymou", "Guest123", 100, 3, 0);
  EXPECT_EQ(login("anonymous", ""), PW_RC_BADPW);
  EXPECT_EQ(login("anonymous", "Guest123"), 0);
}

TEST_F(PwValid, SpecialRefusalStampsAndClearsStrikes) {
  make("Ver 3.01");
  user("u2", "Right123", 100);
  ASSERT_EQ(login("u2", "bad"), PW_RC_BADPW);
  edit("u2", [](pw_rec_t &r) { pwput64(&r, PW_LASTLOG, 1000); });
  EXPECT_EQ(login("u2", "Right123", PW_ANYADDR, nullptr, 1), PW_RC_NOSPECIAL);
  pw_rec_t r = rec("u2");
  EXPECT_EQ(pwget32(&r, PW_STRIKES), 0u);
  EXPECT_GT(pwget64(&r, PW_LASTLOG), 1000);
}

TEST_F(PwValid, UnlabelledTableNeitherLocksNorStamps) {
  make("        ");
  user("u3", "Right123", 100, 1);
  edit("u3", [](pw_rec_t &r) { pwput64(&r, PW_LASTLOG, 1000); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("u3", "bad"), PW_RC_BADPW);
  EXPECT_EQ(login("u3", "Right123"), 0);
  pw_rec_t r = rec("u3");
  EXPECT_EQ(pwget64(&r, PW_LASTLOG), 1000);
  // Rules: no format rules, the history check is the current password.
  EXPECT_EQ(pwrules(db, "u3", "Right123", 1, 0), PW_RC_REUSED);
  EXPECT_EQ(pwrules(db, "u3", "abc", 1, 0), 0);
  EXPECT_EQ(pwchange(db, "u3", "Right123"), PW_RC_REUSED);
  EXPECT_EQ(pwchange(db, "u3", "x"), 0);
  EXPECT_EQ(login("u3", "x"), 0);
}

TEST_F(PwValid, ChangeAndRulesPerStatusAndLabel) {
  struct Case {
    const char *pw;
    hs_rc_t v500, v210;
  } cases[] = {
      {"Bob12345", PW_RC_REUSED, PW_RC_REUSED},  // the current password
      {"ab123", PW_RC_LENGTH, 0},
      {"abcdefg", PW_RC_NODIGIT, 0},
      {"1234567", PW_RC_NOLETTER, 0},
      {"xbob123", PW_RC_HASNAME, 0},
      {"Good1234", 0, 0},
  };
  for (const char *label : {"Ver 5.00", "Ver 2.10"}) {
    SCOPED_TRACE(label);
    if (db != nullptr) pwclose(db);
    db = nullptr;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    make(label);
    user("bob", "Bob12345", 100);
    for (const Case &c : cases) {
      const hs_rc_t want = std::string(label) == "Ver 5.00" ? c.v500 : c.v210;
      pwsetname(db, "bob");
      ASSERT_EQ(pwfind(db), 0);
      EXPECT_EQ(pwrules(db, "bob", c.pw, 1, 0), want) << c.pw;
      if (want != 0) {
        EXPECT_EQ(pwchange(db, "bob", c.pw), want) << c.pw;
      }
    }
    EXPECT_EQ(pwrules(db, "bob", "abc", 0, 1), 0) << "format rules skipped, no history";
  }
}

// A new password over 8 characters is refused with the length status under every label, also where no format
// rule applies: the record would keep its first 8 and a login refuses the whole, so the change would report
// success for a password that never logs in. Nothing is stored; the old password still logs in.
TEST_F(PwValid, ANewPasswordOver8IsRefusedUnderEveryLabel) {
  for (const char *label : {"        ", "Ver 2.10", "Ver 3.01", "Ver 5.00"}) {
    SCOPED_TRACE(label);
    if (db != nullptr) pwclose(db);
    db = nullptr;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    make(label);
    user("bob", "Bob12345", 100);
    EXPECT_EQ(pwchange(db, "bob", "Longer12345"), PW_RC_LENGTH);
    EXPECT_EQ(login("bob", "Longer12"), PW_RC_BADPW);
    EXPECT_EQ(login("bob", "Bob12345"), 0);
    EXPECT_EQ(pwchange(db, "bob", "Good1234"), 0);
    EXPECT_EQ(login("bob", "Good1234"), 0);
  }
}

TEST_F(PwValid, HistoryRingAndExpiryAfterChange) {
  make("Ver 5.00");
  user("carol", "Start123", 0, 3, 0x41, "", "staff", 3600);
  EXPECT_EQ(login("carol", "Start123"), PW_RC_EXPIRED);
  const char *next[6] = {"Next0001", "Next0002", "Next0003", "Next0004", "Next0005", "Next0006"};
  uint8_t prev[6][PW_PWLEN];
  ASSERT_EQ(pwverifier("carol", "Start123", prev[0]), 0);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(pwchange(db, "carol", next[i]), 0) << i;
    pw_rec_t r = rec("carol");
    const int slot = i % 5;
    EXPECT_EQ(std::memcmp(r.b + PW_OLDPW + PW_PWLEN * slot, prev[i % 6], PW_PWLEN), 0) << "change " << i << " slot " << slot;
    EXPECT_EQ(r.b[PW_HISTIDX], (i + 1) % 5);
    if (i < 5) {
      ASSERT_EQ(pwverifier("carol", next[i], prev[i + 1]), 0);
    }
  }
  EXPECT_EQ(login("carol", "Next0006"), 0) << "changed: admitted until the lifetime passes";
  // The last five passwords are refused, the sixth back is free again.
  EXPECT_EQ(pwchange(db, "carol", "Next0002"), PW_RC_REUSED);
  EXPECT_EQ(pwchange(db, "carol", "Next0006"), PW_RC_REUSED);
  EXPECT_EQ(pwchange(db, "carol", "Start123"), 0);
  edit("carol", [](pw_rec_t &r) { pwput64(&r, PW_TIMESTMP, static_cast<int64_t>(std::time(nullptr)) - 4000); });
  EXPECT_EQ(login("carol", "Start123"), PW_RC_EXPIRED);
  EXPECT_EQ(pwchange(db, "nobody", "Good1234"), PW_RC_NOUSER);
}

}  // namespace
