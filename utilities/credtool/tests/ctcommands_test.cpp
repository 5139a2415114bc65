// The password manager's user, group, password and account commands as scripts with their golden output,
// each on a database made afresh by credtool itself (a "Ver 3.01" table with the user bob, level 3, class
// MED, and the groups GRP1 and DEV), with the records read back where the output does not show a field.
#include <pwd.h>

#include <algorithm>

#include "cttest.h"

namespace {

using cttest::Result;
using cttest::run;

std::string prompts(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "Enter command> ";
  return s;
}

const std::string kHeader =
    "         AUTH  PERF                     DEFAULT    OTHER    EXPIRE                                                   "
    "TIMEOUT  ALLOWED   ACCRUED \n"
    "  USER   LEVEL CLASS    IP ADDRESS      GROUP      GROUPS   PERIOD  PASSWORD LAST MODIFIED  LAST LOGIN          "
    "     PERIOD   FAILURES  FAILURES \n"
    "-------- ----- ----- ----------------  --------   --------  ------ ------------------------ ------------------------"
    " -------- --------- -------- \n";

// A user's list line of a labelled database, from its pieces: name, level, class, address, default and
// other group, expiry ("none" or days), the password column, then last login never, timeout none, the
// allowed failures ("infinite" or a number) and the accrued failures.
std::string userline(const std::string &name, int level, const std::string &cls, const std::string &ip,
                     const std::string &dflt, const std::string &other, const std::string &expiry,
                     const std::string &pwcol, const std::string &allowed, int accrued) {
  char b[512];
  std::string s;
  std::snprintf(b, sizeof b, "%-8s   %-3d", name.c_str(), level);
  s += b;
  s += "  " + cls;
  s += " " + (ip + std::string(16, ' ')).substr(0, 16) + " ";
  s += "  " + (dflt + std::string(8, ' ')).substr(0, 8) + "  ";
  s += " " + (other + std::string(8, ' ')).substr(0, 8) + " ";
  if (expiry == "none") {
    s += "  none  ";
  } else {
    std::snprintf(b, sizeof b, " %6d ", std::atoi(expiry.c_str()));
    s += b;
  }
  s += pwcol;
  s += "         never          ";
  s += "  none    ";
  if (allowed == "infinite") {
    s += "infinite";
  } else {
    std::snprintf(b, sizeof b, " %6d", std::atoi(allowed.c_str()));
    s += b;
  }
  std::snprintf(b, sizeof b, " %6d", accrued);
  s += b;
  return s + "\n";
}
const std::string kNever = "         never          ", kDisabled = "       disabled         ";

class CtCommands : public ::testing::Test {
 protected:
  // A fresh database for each script.
  std::string fresh(const std::string &name) {
    const std::string dir = cttest::scratch(name);
    const Result r = run({dir}, "add bob Bob12345 Bob12345 3 - - - - - 2\ngroupdef grp1\ngroupdef dev\n");
    EXPECT_EQ(r.console(), prompts(1) + "User bob added\n" + prompts(1) + "Group grp1 defined\n" + prompts(1) +
                               "Group dev defined\n" + prompts(1));
    return dir;
  }
};

struct Script {
  const char *what;
  std::string in;
  std::string out;
};

TEST_F(CtCommands, UserAndGroupCommands) {
  const std::string bob = userline("BOB", 3, "MED ", "", "", "", "none", kNever, "infinite", 0);
  const std::string level = "Enter authorization level (0 to 7) for u3: > ";
  const Script cases[] = {
      {"add with all ten words asks nothing", "add u1 Abcd1234 Abcd1234 3 - - - - - 2\nlist u1\n",
       prompts(1) + "User u1 added\n" + prompts(1) + kHeader +
           userline("U1", 3, "MED ", "", "", "", "none", kNever, "infinite", 0) + prompts(1)},
      {"add with two different passwords asks the rest first", "add u2 Abcd1234 Abcd9999\n1\n\n\n\n\n\n\n",
       prompts(1) + "Enter authorization level (0 to 7) for u2: > Enter IP Address or <Return> > "
                    "Enter password expiration time in days > Enter group name or <Return> > "
                    "Enter the maximum allowed time (in days) between successful logins <Default = infinite> > "
                    "Enter the maximum allowed login failures <Default = infinite> > "
                    "Enter u2's performance class(1=LOW 2=MED 3=HIGH carriage return for LOW) > "
                    "Add failed: Passwords did not match\n" +
           prompts(1)},
      {"asked passwords are compared at once", "add u2\nAbcd1234\nAbcd9999\n",
       prompts(1) + "Enter password for u2> Verify password>Add failed: Passwords did not match\n" + prompts(1)},
      {"a name with a hyphen", "add u-1\n",
       prompts(1) + "Add failed: character must be alphanumeric or underscore\n"
                    "Add failed: erroneous character was - (ascii 45)\n" +
           prompts(1)},
      {"a name of nine characters", "add abcdefghi\n",
       prompts(1) + "Add failed: username must be 8 characters or less\n" + prompts(1)},
      {"level 8 is asked again", "add u3 Abcd1234 Abcd1234 8 - - - - - 1\n5\nlist u3\n",
       prompts(1) + "Invalid authorization level: 8\n" + level + "User u3 added\n" + prompts(1) + kHeader +
           userline("U3", 5, "LOW ", "", "", "", "none", kNever, "infinite", 0) + prompts(1)},
      {"30000 days is no expiry, 30 days is kept", "add u4 Abcd1234 Abcd1234 1 - 30000 - - - 1\n"
                                                   "add u5 Abcd1234 Abcd1234 1 10.1.2.3 30 dev 7 4 3\nlist u4\nlist u5\n",
       prompts(1) + "User u4 added\n" + prompts(1) + "User u5 added\n" + prompts(1) + kHeader +
           userline("U4", 1, "LOW ", "", "", "", "none", kNever, "infinite", 0) + prompts(1) + kHeader +
           userline("U5", 1, "HIGH", "10.1.2.3", "DEV", "", "30", kNever, "4", 0).replace(
               userline("U5", 1, "HIGH", "10.1.2.3", "DEV", "", "30", kNever, "4", 0).find("  none    "), 10,
               "      7") +
           prompts(1)},
      {"an expiry that is no number is asked again", "add u6 Abcd1234 Abcd1234 1 - x1\n0\n\n\n\n\n\n",
       prompts(1) + "Expiration time must be a positive integer\nEnter password expiration time in days > "
                    "Expiration time must be a positive integer\nEnter password expiration time in days > "
                    "Enter group name or <Return> > "
                    "Enter the maximum allowed time (in days) between successful logins <Default = infinite> > "
                    "Enter the maximum allowed login failures <Default = infinite> > "
                    "Enter u6's performance class(1=LOW 2=MED 3=HIGH carriage return for LOW) > User u6 added\n" +
           prompts(1)},
      {"a performance class of 4 is asked again", "add u7 Abcd1234 Abcd1234 1 - - - - -1 4\n0\n7\n2\n",
       prompts(1) + "The maximum login failures must be a positive integer\n"
                    "Enter the maximum allowed login failures <Default = infinite> > "
                    "\n \"4\" is not a valid Performance Class value.\n\n"
                    "The Performance Class must be between 1(LOW) and 3(HIGH) inclusively.\n\n"
                    "Enter u7's performance class (1=LOW 2=MED 3=HIGH carriage return for LOW) > "
                    "\n \"7\" is not a valid Performance Class value.\n\n"
                    "The Performance Class must be between 1(LOW) and 3(HIGH) inclusively.\n\n"
                    "Enter u7's performance class (1=LOW 2=MED 3=HIGH carriage return for LOW) > User u7 added\n" +
           prompts(1)},
      {"a group that is not defined", "add u8 Abcd1234 Abcd1234 1 - - nogrp - - 1\n",
       prompts(1) + "Add failed: group nogrp not defined.\n            Use groupdef command to add groups.\n" +
           prompts(1)},
      {"a user of that name exists", "add BOB Abcd1234 Abcd1234 1 - - - - - 1\nadd grp1 Abcd1234 Abcd1234 1 - - - - - 1\n",
       prompts(1) + "Add failed: User BOB already defined\n" + prompts(1) +
           "Add failed: A group named grp1 is already defined\n" + prompts(1)},
      {"password rules", "add u9 Ab1 Ab1\nadd u9 Abcdefgh Abcdefgh\nadd u9 12345678 12345678\nadd u9 u9ab1234 u9ab1234\n",
       prompts(1) + "Password Validation Failed: password must contain 6 - 8 characters\n" + prompts(1) +
           "Password Validation Failed: password must contain at least 1 numeric character \n" + prompts(1) +
           "Password Validation Failed: password must contain at least 1 character from either of the sets A-Z, a-z\n" +
           prompts(1) + "Password Validation Failed: password can't contain the userid\n" + prompts(1)},
      {"groupdef of a user", "groupdef bob\ngroupdef dev\ngroupdef d-v\n",
       prompts(1) + "Group define failed: A user named bob is already defined\n" + prompts(1) +
           "Group define failed: Group dev is already defined\n" + prompts(1) +
           "Groupdef failed: character must be alphanumeric or underscore\n"
           "Groupdef failed: erroneous character was - (ascii 45)\n" +
           prompts(1)},
      {"delete with ! asks nothing", "delete bob !\nlist bob\n",
       prompts(1) + "User bob deleted\n" + prompts(1) + "User bob not found in password database\n" + prompts(1)},
      {"delete asks, yes confirms", "delete bob\nno\ndelete bob\nyes\n",
       prompts(1) + "Enter 'Y' to confirm delete> " + prompts(1) + "Enter 'Y' to confirm delete> User bob deleted\n" +
           prompts(1)},
      {"delete of a group is refused", "delete grp1 !\n",
       prompts(1) + "Invalid user name. grp1 is a group name, not a user name\n" + prompts(1)},
      {"groupdel", "groupdel bob !\ngroupdel grp1 !\ngroups\n",
       prompts(1) + "groupdel failed: group bob not defined.\n" + prompts(1) + "Group grp1 deleted\n" + prompts(1) +
           "Defined Groups are:\nDEV     \n" + prompts(1)},
      {"groupmem with - keeps a slot and ! ends the list", "groupmem bob grp1 grp1 !\ngroupmem bob dev - !\nlist bob\n",
       prompts(1) + "Groups updated for bob\n" + prompts(1) + "Groups updated for bob\n" + prompts(1) + kHeader +
           userline("BOB", 3, "MED ", "", "DEV", "GRP1", "none", kNever, "infinite", 0) + prompts(1)},
      {"groupmem asks for the positions not given", "groupmem bob\ndev\ngrp1\ngrp1\n!\nlist bob\n",
       prompts(1) + "Enter default group for bob> Enter group  2 >Enter group  3 >Enter group  4 >Groups updated for bob\n" +
           prompts(1) + kHeader + userline("BOB", 3, "MED ", "", "DEV", "GRP1", "none", kNever, "infinite", 0) +
           "        " + " " + "     " + " " + std::string(16, ' ') + " " + std::string(11, ' ') + " GRP1    \n" +
           prompts(1)},
      {"groupmem of a group that is not defined changes nothing", "groupmem bob dev nogrp !\nlist bob\n",
       prompts(1) + "groupmem failed: group NOGRP not defined.\n            Use groupdef command to add groups.\n" +
           prompts(1) + kHeader + bob + prompts(1)},
      {"list of a group", "list grp1\n",
       prompts(1) + "Invalid user name. grp1 is a group name, not a user name\n" + prompts(1)},
      {"list of everyone skips the groups", "add amy Amy12345 Amy12345 1 - - - - - 1\nlist\n",
       prompts(1) + "User amy added\n" + prompts(1) + kHeader + bob +
           userline("AMY", 1, "LOW ", "", "", "", "none", kNever, "infinite", 0) + prompts(1)},
  };
  for (const Script &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh("user");
    const Result r = run({dir}, c.in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console(), c.out);
  }
}

TEST_F(CtCommands, PasswordAndAccountCommands) {
  const Script cases[] = {
      {"level-3 authorize leaves the run unauthorized", "authorize bob Bob12345\ngroupdef g9\nadd x\n",
       prompts(1) + "User bob NOT authorized\n" + prompts(1) +
           "You do not have authorization to the password database.\n"
           "   Use the \"authorize\" command to obtain authorization.\n" +
           prompts(1) +
           "You do not have authorization to the password database.\n"
           "Use the \"authorize\" command to obtain authorization.\n" +
           prompts(1)},
      {"authorize with a wrong password", "authorize bob Wrong123\nauthorize nobody x\n",
       prompts(1) + "Password not valid for bob\n" + prompts(1) + "User nobody not found in password database\n" +
           prompts(1)},
      {"authorize of a level-5 user", "chgauth bob 5\nauthorize bob Bob12345\ngroupdef g9\n",
       prompts(1) + "Authorization level updated for bob\n" + prompts(1) + "User bob authorized\n" + prompts(1) +
           "Group g9 defined\n" + prompts(1)},
      {"authorize asks", "authorize\nbob\nBob12345\n",
       prompts(1) + "Enter username to authorize> Enter password for bob> User bob NOT authorized\n" + prompts(1)},
      {"reset with different passwords", "reset bob Abcd1234 Abcd9999\n",
       prompts(1) + "Passwords did not match\n" + prompts(1)},
      {"reset and a rule", "reset bob abcdefgh abcdefgh\nreset bob Abcd1234 Abcd1234\n",
       prompts(1) + "Password Validation Failed: password must contain at least 1 numeric character \n" +
           prompts(1) + "User bob reset\n" + prompts(1)},
      {"chgpass with three words asks the verification", "chgpass bob Bob12345 Abcd1234\nAbcd1234\n",
       prompts(1) + "Verify new password>Password updated for bob\n" + prompts(1)},
      {"chgpass with a wrong old password", "chgpass bob Wrong123 Abcd1234 Abcd1234\n",
       prompts(1) + "Password is incorrect for user bob.\n" + prompts(1)},
      {"chgpass to the current password", "chgpass bob Bob12345 Bob12345 Bob12345\n",
       prompts(1) + "Password Validation Failed: The new password must be different than the last 6 passwords\n\n" +
           prompts(1)},
      {"chgpass of a group", "chgpass grp1 x y y\n",
       prompts(1) + "Invalid user name. grp1 is a group name, not a user name\n" + prompts(1)},
      {"chgexpire with an empty answer is none", "chgexpire bob 10\nchgexpire bob\n\nlist bob\n",
       prompts(1) + "Expire time updated for bob\n" + prompts(1) +
           "Enter password expiration time in days > Expire time updated for bob\n" + prompts(1) + kHeader +
           userline("BOB", 3, "MED ", "", "", "", "none", kNever, "infinite", 0) + prompts(1)},
      {"chgexpire of zero is asked again", "chgexpire bob 0\n-\n12\nlist bob\n",
       prompts(1) + "Expiration time must be a positive integer\nEnter password expiration time in days > "
                    "Expiration time must be a positive integer\nEnter password expiration time in days > "
                    "Expire time updated for bob\n" +
           prompts(1) + kHeader + userline("BOB", 3, "MED ", "", "", "", "12", kNever, "infinite", 0) + prompts(1)},
      {"chgperfclass with an empty answer is LOW and keeps the level", "chgperfclass bob\n\nlist bob\n",
       prompts(1) + "Enter bob's performance class(1=LOW 2=MED 3=HIGH carriage return for LOW) > "
                    "Performance value updated for bob\n" +
           prompts(1) + kHeader + userline("BOB", 3, "LOW ", "", "", "", "none", kNever, "infinite", 0) + prompts(1)},
      {"chgauth of 9 is asked again", "chgauth bob 9\n7\n",
       prompts(1) + "Invalid authorization level\nEnter authorization level (0 to 7) for bob: > "
                    "Authorization level updated for bob\n" +
           prompts(1)},
      {"chgfail 0 lists the user as disabled", "chgfail bob 0\nlist bob\n",
       prompts(1) + "Allowed login failures updated for bob\n" + prompts(1) + kHeader +
           userline("BOB", 3, "MED ", "", "", "", "none", kDisabled, "0", 0) + prompts(1)},
      {"chgfail of a negative number is asked again", "chgfail bob -2\n\n",
       prompts(1) + "The maximum login failures must be a positive integer\n"
                    "Enter the maximum allowed login failures <Default = infinite> > "
                    "Allowed login failures updated for bob\n" +
           prompts(1)},
      {"chgip keeps 16 characters", "chgip bob 192.168.100.200:99\nlist bob\n",
       prompts(1) + "IP Address updated for bob\n" + prompts(1) + kHeader +
           userline("BOB", 3, "MED ", "192.168.100.200:", "", "", "none", kNever, "infinite", 0) + prompts(1)},
      {"the account commands need authorization", "authorize bob Bob12345\nchgip bob -\n",
       prompts(1) + "User bob NOT authorized\n" + prompts(1) +
           "You do not have authorization to the password database.\n"
           "Use the \"authorize\" command to obtain authorization.\n" +
           prompts(1)},
  };
  for (const Script &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh("pass");
    const Result r = run({dir}, c.in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console(), c.out);
  }
}

// chgauth sets the level in bits 0 to 2, clears bits 3 and 4 and keeps the class; chgip leaves the history.
TEST_F(CtCommands, ChgauthClearsBitsThreeAndFour) {
  const std::string dir = fresh("auth");
  {
    cttest::Table t(dir);
    pw_rec_t r;
    ASSERT_TRUE(t.get("bob", &r));
    EXPECT_EQ(r.b[PW_SPECIAL], 0x43);
    r.b[PW_SPECIAL] = 0x4B;
    std::memcpy(r.b + PW_OLDPW, "history-slots", 13);
    t.put(r);
  }
  const Result res = run({dir}, "chgauth bob 5\nchgip bob 10.20.30.40.50.60.70\n");
  EXPECT_EQ(res.console(), prompts(1) + "Authorization level updated for bob\n" + prompts(1) +
                               "IP Address updated for bob\n" + prompts(1));
  cttest::Table t(dir);
  pw_rec_t r;
  ASSERT_TRUE(t.get("bob", &r));
  EXPECT_EQ(r.b[PW_SPECIAL], 0x45);
  EXPECT_EQ(cttest::field(r, PW_IPADDR, 16), "10.20.30.40.50.6");
  EXPECT_EQ(cttest::field(r, PW_OLDPW, 13), "history-slots");
}

// Six changes after a reset file the five earlier passwords in history slots 0 to 4 in order and the sixth
// old password in slot 0 again; a password still in the history is refused with the rule text.
TEST_F(CtCommands, HistoryRingWrapsAfterFiveChanges) {
  const std::string dir = fresh("hist");
  const char *pws[] = {"Pass0001", "Pass0002", "Pass0003", "Pass0004", "Pass0005", "Pass0006", "Pass0007"};
  std::string script = std::string("reset bob ") + pws[0] + " " + pws[0] + "\n";
  for (int i = 1; i <= 6; ++i) script += std::string("chgpass bob ") + pws[i - 1] + " " + pws[i] + " " + pws[i] + "\n";
  Result res = run({dir}, script);
  std::string want = prompts(1) + "User bob reset\n";
  for (int i = 0; i < 6; ++i) want += prompts(1) + "Password updated for bob\n";
  EXPECT_EQ(res.console(), want + prompts(1));
  {
    cttest::Table t(dir);
    pw_rec_t r;
    ASSERT_TRUE(t.get("bob", &r));
    uint8_t v[PW_PWLEN];
    // Slot 0 holds the sixth change's old password (Pass0006), slots 1 to 4 the second to fifth.
    const char *want_slots[] = {"Pass0006", "Pass0002", "Pass0003", "Pass0004", "Pass0005"};
    for (int s = 0; s < 5; ++s) {
      ASSERT_EQ(pwverifier("bob", want_slots[s], v), 0);
      EXPECT_EQ(std::memcmp(r.b + PW_OLDPW + PW_PWLEN * s, v, PW_PWLEN), 0) << "slot " << s;
    }
    EXPECT_EQ(r.b[PW_HISTIDX], 1);
    ASSERT_EQ(pwverifier("bob", "Pass0007", v), 0);
    EXPECT_EQ(std::memcmp(r.b + PW_PASSWORD, v, PW_PWLEN), 0);
    EXPECT_NE(pwget64(&r, PW_TIMESTMP), 0);
  }
  res = run({dir}, "chgpass bob Pass0007 Pass0004 Pass0004\nchgpass bob Pass0007 Pass0001 Pass0001\n");
  EXPECT_EQ(res.console(),
            prompts(1) + "Password Validation Failed: The new password must be different than the last 6 passwords\n\n" +
                prompts(1) + "Password updated for bob\n" + prompts(1));
  // A damaged history index (above the ring) starts the ring again at slot 0.
  {
    cttest::Table t(dir);
    pw_rec_t r;
    ASSERT_TRUE(t.get("bob", &r));
    r.b[PW_HISTIDX] = 9;
    t.put(r);
  }
  res = run({dir}, "chgpass bob Pass0001 Pass0008 Pass0008\n");
  EXPECT_EQ(res.console(), prompts(1) + "Password updated for bob\n" + prompts(1));
  cttest::Table t(dir);
  pw_rec_t r;
  ASSERT_TRUE(t.get("bob", &r));
  uint8_t v[PW_PWLEN];
  ASSERT_EQ(pwverifier("bob", "Pass0001", v), 0);
  EXPECT_EQ(std::memcmp(r.b + PW_OLDPW, v, PW_PWLEN), 0);
  EXPECT_EQ(r.b[PW_HISTIDX], 1);
}

// An unlabelled (old-format) database: add asks neither timeout, failure limit nor class, stores no login
// timeout and unlimited failures, and list shows neither last login nor the timeout and failure columns.
TEST(CtOldFormat, AddAsksLessAndListShowsLess) {
  const std::string dir = cttest::scratch("oldadd");
  {
    datest::init();
    pw_db_t *db = nullptr;
    ASSERT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), PW_RC_NOTABLE);
    ASSERT_EQ(pwsetrec(db, "root", "R00tpass", "", 0x04, 0x7FFFFFFF, "", 0x7FFFFFFF, nullptr), 0);
    // Owned by the account the tests run as.
    char user[8];
    std::memset(user, ' ', 8);
    const passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::memcpy(user, pw->pw_name, std::min<size_t>(8, std::strlen(pw->pw_name)));
    ASSERT_EQ(hptokmake(user, nullptr, &db->owner), 0);
    ASSERT_EQ(pwcreatelabel(db, "        "), 0);
    ASSERT_EQ(pwclose(db), 0);
  }
  // The creating process is the owner: the run is authorized.
  const Result res = run({dir}, "add u1 abc abc\n2\n\n\n\nlist u1\n");
  // Name and level, class, address (18), default group (12), other groups (10), expiry, password column.
  const std::string line = "U1         2    NONE" + std::string(18 + 12 + 10, ' ') + "  none           never          \n";
  EXPECT_EQ(res.console(), prompts(1) + "Enter authorization level (0 to 7) for u1: > Enter IP Address or <Return> > "
                                        "Enter password expiration time in days > Enter group name or <Return> > "
                                        "User u1 added\n" +
                               prompts(1) + kHeader + line + prompts(1));
  cttest::Table t(dir);
  pw_rec_t r;
  ASSERT_TRUE(t.get("u1", &r));
  EXPECT_EQ(pwget32(&r, PW_TIMEOUT), 0x7FFFFFFFu);
  EXPECT_EQ(pwget32(&r, PW_FAILS), 0x7FFFFFFFu);
  EXPECT_EQ(r.b[PW_SPECIAL], 2);
}

}  // namespace
