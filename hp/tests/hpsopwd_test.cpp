// The operator port's password commands ('Y') against real supervisor children over TCP, on real password
// tables: help, the refusal for operators without ACL-special rights, unknown and over-long lines, a quoted
// line; a user's life (add with its checks, a client login through the listen port that must change the
// password, list records, every change command, reset and its login, group definitions and memberships,
// groups, deletes); user records of both layouts with their end records; and no password in the log.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hpslogcli.h"
#include "hpsoopcli.h"
#include "hpsopwd.h"
#include "hpsserver.h"
#include "hsglobal.h"
#include "dafidops.h"

namespace {

using hpslogcli::Client;
using hpslogcli::get32;
using hpsoopcli::host32;
using hpsoopcli::Oper;
using hpsoopcli::OpInit;
using hpsoopcli::textreq;
using hpsserver::Server;

const std::vector<hpsserver::User> kUsers = {
    {"admin", "Admin123", 100, 0x05},
    {"alice", "Alice123", 100},
};
const OpInit kSpecial = {.user = "admin", .password = "Admin123", .special = 1};

// One reply of a password command: its kind and the big-endian fields after the header.
struct Msg {
  int32_t kind = 0;
  std::vector<uint8_t> b;
  size_t at = 0;
  int32_t i32() {
    if (at + 4 > b.size()) {
      ADD_FAILURE() << "record too short";
      return -1;
    }
    int32_t v = get32(b.data() + at);
    at += 4;
    return v;
  }
  std::string text() {
    int32_t n = i32();
    if (n < 0 || at + static_cast<size_t>(n) > b.size()) {
      ADD_FAILURE() << "text past the record";
      return "";
    }
    std::string t(reinterpret_cast<const char *>(b.data() + at), static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return t;
  }
};

bool readmsg(Oper &o, Msg *m) {
  uint8_t h[20];
  if (!o.readn(h, 20)) return false;
  m->kind = host32(h);
  const int32_t total = host32(h + 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(h + 8), 4), "RPLY");
  EXPECT_EQ(host32(h + 12), 0);
  EXPECT_EQ(host32(h + 16), 0);
  if (total < 20) return false;
  m->b.assign(static_cast<size_t>(total - 20), 0);
  m->at = 0;
  return o.readn(m->b.data(), m->b.size());
}

// A text reply: its text (the NUL checked and removed) and flags.
struct Text {
  std::string text;
  int32_t list = -1, groups = -1;
};
bool readtext(Oper &o, Text *t) {
  Msg m;
  if (!readmsg(o, &m)) return false;
  EXPECT_EQ(m.kind, 100);
  std::string s = m.text();
  if (!s.empty()) {
    EXPECT_EQ(s.back(), '\0');
    s.pop_back();
  }
  t->text = s;
  t->list = m.i32();
  t->groups = m.i32();
  EXPECT_EQ(m.at, m.b.size());
  return true;
}

// Runs one command that answers with one text reply: the text.
std::string cmd(Oper &o, const std::string &line) {
  Text t;
  if (!textreq(o, 'Y', line) || !readtext(o, &t)) return "<no reply>";
  EXPECT_EQ(t.list, 0);
  EXPECT_EQ(t.groups, 0);
  return t.text;
}

// A user record of either layout.
struct User {
  int32_t end = -1;
  std::string name;
  int32_t special = -1;
  std::string ip;
  std::vector<std::string> groups;
  int32_t expdays = -1;
  std::string lastlog, pwchange;
  int32_t timeoutdays = -1, fails = -1, strikes = -1;
};
User userrec(Msg &m) {
  User u;
  u.end = m.i32();
  u.name = m.text();
  u.special = m.i32();
  u.ip = m.text();
  if (m.kind == 139) {
    std::string all = m.text();
    for (size_t i = 0; i + 8 <= all.size(); i += 8) u.groups.push_back(all.substr(i, 8));
  } else {
    for (int i = 0; i < 5; i++) u.groups.push_back(m.text());
  }
  u.expdays = m.i32();
  u.lastlog = m.text();
  u.pwchange = m.text();
  u.timeoutdays = m.i32();
  u.fails = m.i32();
  u.strikes = m.i32();
  EXPECT_EQ(m.at, m.b.size());
  return u;
}

// "list" [user]: the first reply, then the records up to the end record (all of `kind`).
std::vector<User> list(Oper &o, const std::string &user, int32_t kind) {
  std::vector<User> out;
  Text t;
  if (!textreq(o, 'Y', user.empty() ? "list" : "list " + user) || !readtext(o, &t)) return out;
  EXPECT_EQ(t.text, "User List Success");
  EXPECT_EQ(t.list, 1);
  EXPECT_EQ(t.groups, 0);
  for (;;) {
    Msg m;
    if (!readmsg(o, &m)) {
      ADD_FAILURE() << "no end record";
      return out;
    }
    EXPECT_EQ(m.kind, kind);
    User u = userrec(m);
    if (u.end == 1) {
      EXPECT_EQ(u.name, "");
      EXPECT_EQ(u.special, 0);
      EXPECT_EQ(u.fails, 0);
      EXPECT_EQ(u.strikes, 0);
      return out;
    }
    out.push_back(u);
  }
}

const User *find(const std::vector<User> &v, const std::string &name) {
  for (const User &u : v)
    if (u.name == name) return &u;
  return nullptr;
}

// A client login through the listen port (record-level kind): its status and must-change flag, or -1 when
// refused without a reply.
std::pair<int32_t, int32_t> clientlogin(Server *s, const std::string &user, const std::string &pw) {
  Client c(s->port);
  if (!c.ok()) return {-2, -2};
  if (!c.login(hpslogcli::Init{.user = user, .password = pw, .kind = 2}, s->nsnonce)) return {-2, -2};
  hpslogcli::Reply r;
  if (!c.reply(&r)) return {-1, -1};
  return {r.status, r.mustchange};
}

class PasswordCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(dainit(), 0);
    s = new Server;
    s->start("pwcmds", kUsers);
  }
  static void TearDownTestSuite() { delete s; }
  static Server *s;
};
Server *PasswordCommands::s = nullptr;

TEST_F(PasswordCommands, HelpRefusalsAndLinesThatNameNoCommand) {
  Oper o(s->operport);
  ASSERT_TRUE(o.login(kSpecial));
  std::string all = "Available commands and (abbreviations).\nhelp (?)\nadd\ndelete (del)\nlist (ls)\nchgpass\n"
                    "chgauth\nchgperfclass\nchgexpire\nchgtimeout\ngroupdef (gpdef)\ngroupdel (gpdel)\n"
                    "groupmem (gpmem)\ngroups\nreset\nchgfail\nchgip\nType 'help \"command\"' for more detail.\n";
  struct Case {
    std::string line, answer;
  } cases[] = {
      {"help", all},
      {"'?'", all},  // a line in single quotes is the line without them
      {"help chgip", "chgip changes the IP address restriction\nSyntax: 'chgip' username restricted IP address\n"},
      {"? gpmem",
       "groupmem: redefine default and aux group memberships for a user\nSyntax: 'groupmem' defaultgp aux1 aux2 "
       "aux3 aux4\n"},
      {"help nosuch", "Unknown command nosuch, try \"help\" without arguments\n"},
      {"help a b", "Too many command arguments\n"},
      {"", "Invalid command: \"\""},
      {"   ", "Invalid command: \"\""},
      {"HELP", "Invalid command: \"HELP\""},  // names are case-sensitive
      {"frobnicate now", "Invalid command: \"frobnicate\""},
      {std::string(200, 'z'), "Invalid command: \"" + std::string(64, 'z') + "\""},  // quoted words are cut
      {"groups extra", "Too many command arguments\n"},
      {"delete alice", "Expected 2 arguments, received 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cmd(o, c.line), c.answer);
  }
  // Without ACL-special rights every command is refused, help included, and nothing changes.
  for (const OpInit &who : {OpInit{.user = "alice", .password = "Alice123"}, OpInit{.user = "admin", .password = "Admin123"}}) {
    Oper p(s->operport);
    ASSERT_TRUE(p.login(who));
    for (const char *line : {"help", "chgauth alice 7", "list"}) {
      SCOPED_TRACE(who.user + ": " + line);
      EXPECT_EQ(cmd(p, line), "Must be ACL Special to execute VORNCMD ");
    }
  }
  const std::vector<User> one = list(o, "alice", 101);
  const User *alice = find(one, "ALICE");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->special & 7, 1);
  // The supervisor's lines reach the test through the log process, later than the replies: wait for it.
  const std::string redirected = "**** Handling Redirected VORNCMD as PASSWD Request ****";
  EXPECT_NE(s->vs->waitout(redirected).find(redirected), std::string::npos) << s->vs->out();
}

TEST_F(PasswordCommands, AUsersLife) {
  Oper o(s->operport);
  ASSERT_TRUE(o.login(kSpecial));
  const std::string P = "Password Validation Error: The new password must";
  // Groups first: add names them.
  struct Case {
    std::string line, answer;
  } setup[] = {
      {"groupdef dev1", "Group dev1 successfully defined.\n"},
      {"gpdef dev2", "Group dev2 successfully defined.\n"},
      {"groupdef dev1", "Group define failed. Group dev1 already exists.\n"},
      {"groupdef alice", "Group define failed, A user named alice already exists\n"},
      {"groupdef bad-g", "Groupname character - can only be alphanumeric or underscore."},
      {"groupdef toolonggr", "Groupname must be 8 characters or less\n"},
      {"groupdef", "Expected 1 Arguments, received 0\n"},
      // add: user, password, privilege, IP, expiry days, group, time-out days, (unused), class.
      {"add bob Bob12345 1 - 30 - - x", "Expected 9 Arguments, received 8."},
      {"add bob Bob1234567 1 - 30 - - x 2", P + " contain 6 - 8 characters\n"},
      {"add bob abcdefgh 1 - 30 - - x 2", P + " contain at least 1 numeric character\n"},
      {"add bob-x Bob12345 1 - 30 - - x 2", "Username character - can only be alphanumeric or underscore."},
      {"add bobbybobby Bob12345 1 - 30 - - x 2", "Username must be 8 characters or less."},
      {"add bob Bob12345 8 - 30 - - x 2", "Privilege level must be between 0 & 7 inclusive."},
      {"add bob Bob12345 1 - 30 - - x 4", "Performance level must be between 1 & 3 inclusive."},
      {"add bob Bob12345 1 - 0 - - x 2", "Invalid password expiration, must be positive."},
      {"add bob Bob12345 1 - 30x - - x 2", "Invalid password expiration, must be positive."},
      {"add bob Bob12345 1 - 30 nogroup - x 2", "group \"nogroup\" not defined."},
      {"add bob Bob12345 1 - 30 - -5 x 2", "Invalid login time-out, must be positive."},
      {"add dev1 Dev12345 1 - 30 - - x 2", "Add failed, group named dev1 already defined."},
      {"add bob Bob12345 1 - 30 dev1 - x 2", "User bob successfully added."},
      {"add bob Bob12345 1 - 30 - - x 2", "Add failed, user bob already defined."},
  };
  for (const Case &c : setup) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cmd(o, c.line), c.answer);
  }
  EXPECT_NE(s->vs->waitout("--- INFO --- Password Expiration 30 days").find("Expiration 2592000 secs"),
            std::string::npos);
  // The new user logs in with what the operator typed and must change it first; a limit of failed logins
  // was not set, so none applies.
  EXPECT_EQ(clientlogin(s, "bob", "Bob12345"), std::make_pair(0, 1));
  std::vector<User> all = list(o, "", 101);
  ASSERT_NE(find(all, "BOB"), nullptr);
  EXPECT_NE(find(all, "ADMIN"), nullptr);
  EXPECT_EQ(find(all, "DEV1"), nullptr);  // groups are not users
  {
    const User &b = *find(all, "BOB");
    EXPECT_EQ(b.special, 0x41);
    EXPECT_EQ(b.ip, "");
    EXPECT_EQ(b.groups, (std::vector<std::string>{"DEV1    ", "", "", "", ""}));
    EXPECT_EQ(b.expdays, 30);
    EXPECT_EQ(b.lastlog.size(), 24u) << b.lastlog;  // logged in just now
    EXPECT_EQ(b.pwchange, "never");
    EXPECT_EQ(b.timeoutdays, 24855);
    EXPECT_EQ(b.fails, 2147483647);
    EXPECT_EQ(b.strikes, 0);
  }

  Case changes[] = {
      {"chgpass bob Wrong123 Bob54321", "Password is incorrect for user bob.\n"},
      {"chgpass bob Bob12345 Bob12345", P + " be different than the last 6 passwords\n"},
      {"chgpass bob Bob12345 nodigits", P + " contain at least 1 numeric character\n"},
      {"chgpass bob Bob12345", "Expected 3 arguments, received 2\n"},
      {"chgpass bob Bob12345 Bob54321", "Password successfully updated for bob\n"},
      {"chgpass nobody1 x y", "User nobody1 not found in password database\n"},
      {"chgpass dev1 x y", "Invalid user name. dev1 is a group name, not a user name\n"},
      {"chgauth bob 5", "Authorization level successfully updated for bob\n"},
      {"chgauth bob 8", "Privilege level must be between 0 & 7 inclusive\n"},
      {"chgauth bob 12", "Privilege level must be between 0 & 7 inclusive\n"},
      {"chgperfclass bob 3", "Performance level successfully updated for bob\n"},
      {"chgperfclass bob 0", "Performance level must be between 1 & 3 inclusive\n"},
      {"chgexpire bob 10", "Expiration time successfully updated for bob\n"},
      {"chgexpire bob 0", "Invalid password expiration, must be positive\n"},
      {"chgtimeout bob 20", "Login time-out time successfully updated for bob\n"},
      {"chgtimeout bob x", "Invalid login time-out, must be positive\n"},
      {"chgfail bob 5", "Allowed login failures successfully updated for bob\n"},
      {"chgfail bob -1", "Invalid Allowed-Login-Failures, must be positive\n"},
      {"chgip bob 10.1.2.3", "Restricted IP address successfully updated for bob\n"},
      {"chgip bob 1234567890123456", "IP Address update failed: address too long\n"},
      {"groupmem bob dev1 dev2 - - -", "Groups successfully updated for user bob\n"},
      {"groupmem bob dev1 - -", "Expected 5 arguments, received 3\n"},  // the user is counted
      {"groupmem bob nog - - - -", "groupmem failed, group \"nog\" not defined\n"},
      {"groupmem nobody1 - - - - -", "groupmem failed, user nobody1 not found.\n"},
  };
  for (const Case &c : changes) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cmd(o, c.line), c.answer);
  }
  std::vector<User> one = list(o, "bob", 101);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].special, 0x85);
  EXPECT_EQ(one[0].ip, "10.1.2.3");
  EXPECT_EQ(one[0].expdays, 10);
  EXPECT_EQ(one[0].timeoutdays, 20);
  EXPECT_EQ(one[0].fails, 5);
  EXPECT_EQ(one[0].strikes, 0);  // the good old password of the change cleared the wrong one's strike
  EXPECT_EQ(one[0].pwchange.size(), 24u) << one[0].pwchange;
  EXPECT_EQ(one[0].groups, (std::vector<std::string>{"DEV1    ", "DEV2    ", "", "", ""}));
  // "+" empties a slot, "-" keeps it, a name sets it upper-cased; allowed failures 0 is no limit; "-" clears
  // the address; a quoted line is the line without its quotes.
  Case more[] = {
      {"gpmem bob + - dev1 - -", "Groups successfully updated for user bob\n"},
      {"chgfail bob 0", "Allowed login failures successfully updated for bob\n"},
      {"'chgip bob -'", "Restricted IP address successfully updated for bob\n"},
  };
  for (const Case &c : more) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cmd(o, c.line), c.answer);
  }
  one = list(o, "bob", 101);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].groups, (std::vector<std::string>{"", "DEV2    ", "DEV1    ", "", ""}));
  EXPECT_EQ(one[0].fails, 2147483647);
  EXPECT_EQ(one[0].ip, "");

  // groups: the group records and the end record.
  {
    Text t;
    ASSERT_TRUE(textreq(o, 'Y', "groups"));
    ASSERT_TRUE(readtext(o, &t));
    EXPECT_EQ(t.text, "Group List Success");
    EXPECT_EQ(t.list, 0);
    EXPECT_EQ(t.groups, 1);
    std::vector<std::string> names;
    for (;;) {
      Msg m;
      ASSERT_TRUE(readmsg(o, &m));
      EXPECT_EQ(m.kind, 102);
      const int32_t end = m.i32();
      const std::string name = m.text();
      EXPECT_EQ(m.at, m.b.size());
      if (end == 1) {
        EXPECT_EQ(name, "");
        break;
      }
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DEV1", "DEV2"}));
  }

  // reset: the next login must change the password; the old one no longer logs in.
  Case reset[] = {
      {"reset bob Reset1234567", P + " contain 6 - 8 characters\n"},
      {"reset bob", "Expected 2 Arguments, received 1\n"},
      {"reset bob Reset123", "User bob successfully reset\n"},
  };
  for (const Case &c : reset) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cmd(o, c.line), c.answer);
  }
  EXPECT_EQ(clientlogin(s, "bob", "Reset123"), std::make_pair(0, 1));
  EXPECT_NE(clientlogin(s, "bob", "Bob54321").first, 0);
  one = list(o, "bob", 101);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].pwchange, "never");

  Case ends[] = {
      {"groupdel dev2", "Expected 2 arguments, received 1\n"},
      {"groupdel dev2 x", "Expected 2nd argument to be '!', but was x\n"},
      {"gpdel dev2 !", "Group dev2 successfully deleted.\n"},
      {"groupdel dev2 !", "Groupdel failed, group dev2 not defined.\n"},
      {"groupdel bob !", "Groupdel failed, group bob not defined.\n"},
      {"delete dev1 !", "Invalid user name. dev1 is a group name, not a user name\n"},
      {"del bob", "Expected 2 arguments, received 1\n"},
      {"delete bob yes", "Expected 2nd argument to be '!', but was yes\n"},
      {"delete bob !", "User bob successfully deleted\n"},
      {"delete bob !", "User bob not found in password database\n"},
  };
  for (const Case &c : ends) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cmd(o, c.line), c.answer);
  }
  EXPECT_EQ(find(list(o, "", 101), "BOB"), nullptr);
  EXPECT_NE(clientlogin(s, "bob", "Reset123").first, 0);
  // The lines carried passwords: none reached the log.
  const std::string log = s->vs->out();
  for (const char *pw : {"Bob12345", "Bob54321", "Reset123", "Wrong123", "Bob1234567", "abcdefgh", "nodigits"})
    EXPECT_EQ(log.find(pw), std::string::npos) << pw;
}

// The record keeps 16 bytes of address restriction: add refuses a longer one as chgip does, rather than
// storing it cut (a user who could never log in) or storing the group marker (a user turned into a group).
TEST_F(PasswordCommands, AddRefusesAnAddressTheRecordCannotHold) {
  Oper o(s->operport);
  ASSERT_TRUE(o.login(kSpecial));
  struct Case {
    std::string user, ip;
  } cases[] = {
      {"ipmark", "pwd_GROUP_entry!"},
      {"iplong", "10.200.300.400.500.600"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(cmd(o, "add " + c.user + " Ipuser12 1 " + c.ip + " - - - x 1"),
              "IP Address update failed: address too long\n");
  }
  EXPECT_EQ(cmd(o, "add ipok Ipuser12 1 10.20.30.40 - - - x 1"), "User ipok successfully added.");
  const std::vector<User> all = list(o, "", 101);
  ASSERT_NE(find(all, "IPOK"), nullptr);
  EXPECT_EQ(find(all, "IPOK")->ip, "10.20.30.40");
  for (const Case &c : cases) {
    std::string upper = c.user;
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(find(all, upper), nullptr) << c.user;
    // Neither was made a group record either.
    EXPECT_EQ(cmd(o, "groupdel " + c.user + " !"), "Groupdel failed, group " + c.user + " not defined.\n");
  }
  EXPECT_EQ(cmd(o, "delete ipok !"), "User ipok successfully deleted\n");
}

TEST_F(PasswordCommands, AListWhoseUserIsMissingEndsTheConnection) {
  Oper o(s->operport);
  ASSERT_TRUE(o.login(kSpecial));
  Text t;
  ASSERT_TRUE(textreq(o, 'Y', "ls nobody1"));
  ASSERT_TRUE(readtext(o, &t));
  EXPECT_EQ(t.text, "User List Success");
  EXPECT_TRUE(o.client().closed());
}

// A table with 32 group slots lists kind-139 records with all of a user's groups in one text.
TEST(PasswordCommandsWide, UserRecordsOfThirtyTwoGroupSlots) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(dainit(), 0);
  Server s;
  s.label = "Ver 5.00";
  s.start("pwcmds5", kUsers);
  Oper o(s.operport);
  ASSERT_TRUE(o.login(kSpecial));
  EXPECT_EQ(cmd(o, "groupdef g1"), "Group g1 successfully defined.\n");
  EXPECT_EQ(cmd(o, "add carl Carl1234 2 - - g1 - x 1"), "User carl successfully added.");
  std::vector<User> all = list(o, "", 139);
  const User *c = find(all, "CARL");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->groups, (std::vector<std::string>{"G1      "}));
  EXPECT_EQ(c->special, 0x22);
  EXPECT_EQ(c->expdays, 24855);
  const User *a = find(all, "ALICE");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->groups, (std::vector<std::string>{"STAFF   ", "DEV     "}));
  EXPECT_EQ(a->fails, 3);
}

}  // namespace
