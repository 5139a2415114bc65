// The operator port's ACL requests against a real supervisor child over TCP, on real ACL tables in scratch
// libraries: the handle request and its replacement, the add / profile / list / change / delete sequence with
// the exact reply bytes, model adds, the refusals (no handle, a column of a member that is not a table, an add
// for another user without the right, nothing visible), malformed bodies, and an operator acting as another
// user who reaches only the records it controls.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hpacl.h"
#include "hpsoacl.h"
#include "hpsoopcli.h"
#include "hpsserver.h"
#include "hserrtxt.h"

namespace {

using hpslogcli::put32;
using hpsoopcli::host32;
using hpsoopcli::OpInit;
using hpsoopcli::Oper;
using hpsserver::Server;

using Bytes = std::vector<uint8_t>;

std::string pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

void raw(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
void host(Bytes &b, int32_t v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  b.insert(b.end(), p, p + 4);
}

// Request bodies.
Bytes usr(const std::string &acting, const std::string &path) {
  Bytes b;
  raw(b, pad(acting, 8));
  put32(b, static_cast<int32_t>(path.size()));
  raw(b, path);
  return b;
}
Bytes res72(const std::string &name, const std::string &type, const std::string &name2 = "") {
  Bytes b;
  raw(b, pad(name, 32));
  raw(b, pad(type, 8));
  raw(b, pad(name2, 32));
  return b;
}
// The same body with its 32-byte names padded with zero bytes instead of blanks.
Bytes zero(Bytes b) {
  for (size_t field : {size_t{0}, size_t{40}})
    for (size_t i = field + 32; i > field && (b[i - 1] == ' ' || b[i - 1] == 0); --i) b[i - 1] = 0;
  return b;
}
Bytes add88(const std::string &name, const std::string &type, int32_t word, int32_t gword,
            const std::string &name2 = "", const std::string &model = "") {
  Bytes b;
  raw(b, pad(name, 32));
  raw(b, pad(type, 8));
  raw(b, pad(model, 8));
  put32(b, word);
  put32(b, gword);
  raw(b, pad(name2, 32));
  return b;
}
Bytes chg80(const std::string &name, const std::string &type, int32_t word, int32_t gword,
            const std::string &name2 = "") {
  Bytes b;
  raw(b, pad(name, 32));
  raw(b, pad(type, 8));
  put32(b, word);
  put32(b, gword);
  raw(b, pad(name2, 32));
  return b;
}
Bytes pro84(const std::string &name, const std::string &type, const std::string &user, int32_t word,
            const std::string &name2 = "") {
  Bytes b;
  raw(b, pad(name, 32));
  raw(b, pad(type, 8));
  raw(b, pad(user, 8));
  put32(b, word);
  raw(b, pad(name2, 32));
  return b;
}

Bytes hdr(int32_t kind, int32_t total, int32_t status = 0, int32_t sev = 0) {
  Bytes b;
  host(b, kind);
  host(b, total);
  raw(b, "RPLY");
  host(b, status);
  host(b, sev);
  return b;
}

// The expected replies.
Bytes rep66(const std::string &path) {
  Bytes b = hdr(66, 24 + static_cast<int32_t>(path.size()));
  put32(b, static_cast<int32_t>(path.size()));
  raw(b, path);
  return b;
}
struct Prof {
  std::string user;
  int32_t word;
};
Bytes rep70(const std::string &name, const std::string &type, const std::string &owner, int32_t word,
            const std::vector<Prof> &profs, int32_t gword, const std::string &group, const std::string &name2 = "") {
  Bytes b = hdr(70, 120 + 12 * static_cast<int32_t>(profs.size()));
  raw(b, pad(name, 32));
  raw(b, pad(type, 8));
  raw(b, pad(owner, 8));
  put32(b, word);
  put32(b, 12 * static_cast<int32_t>(profs.size()));
  for (const Prof &p : profs) {
    raw(b, pad(p.user, 8));
    host(b, p.word);
  }
  put32(b, gword);
  raw(b, pad(group, 8));
  raw(b, pad(name2, 32));
  return b;
}
Bytes rep68(const std::string &name, const std::string &type, const std::string &owner, int32_t word,
            const std::string &name2 = "") {
  Bytes b = hdr(68, 108);
  raw(b, pad(name, 32));
  raw(b, pad(type, 8));
  raw(b, pad(owner, 8));
  put32(b, word);
  put32(b, 0);
  raw(b, pad(name2, 32));
  return b;
}
Bytes rep69(const std::string &name, const std::string &type, const std::string &owner, int32_t word,
            const std::string &name2 = "") {
  Bytes b = hdr(69, 104);
  raw(b, pad(name, 32));
  raw(b, pad(type, 8));
  raw(b, pad(owner, 8));
  put32(b, word);
  raw(b, pad(name2, 32));
  return b;
}
Bytes rep72(const std::string &name, const std::string &type, const std::string &owner, const std::string &name2 = "") {
  Bytes b = hdr(72, 100);
  raw(b, pad(name, 32));
  raw(b, pad(type, 8));
  raw(b, pad(owner, 8));
  raw(b, pad(name2, 32));
  return b;
}
// A status reply as the supervisor sends it.
Bytes status(hs_rc_t st) {
  std::vector<char> out(600);
  const int n = hpsostatus(st, out.data(), static_cast<int>(out.size()));
  return Bytes(out.begin(), out.begin() + (n > 0 ? n : 0));
}

// Wire privilege words: each right granted (low bits) or denied (high bits).
constexpr int32_t R = 1, W = 2, M = 4, C = 64, NR = 8, NW = 16, NM = 32, NC = 128;
constexpr int32_t READONLY = R | NW | NM | NC;  // stored byte 0x01
constexpr int32_t READWRITE = R | W | NM | NC;  // stored byte 0x03
constexpr int32_t NOTHING = NR | NW | NM | NC;  // stored byte 0x00
constexpr int32_t CONTROL = NR | NW | NM | C;   // stored byte 0x08

const std::vector<hpsserver::User> kUsers = {
    {"admin", "Admin123", 100, 0x05}, {"alice", "Alice123", 100}, {"bob", "Bob12345", 100},
    {"carol", "Carol123", 100},
};

class OperatorAcl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(dainit(), 0);
    ASSERT_EQ(hpacinit(), 0);
    s = new Server;
    s->start("operacl", kUsers);
  }
  static void TearDownTestSuite() { delete s; }
  // A fresh library directory for one test.
  static std::string library(const std::string &name) {
    std::string d = s->dir + "/" + name;
    std::filesystem::create_directories(d);
    return d;
  }
  // A logged-in operator.
  static std::unique_ptr<Oper> login(const std::string &user, const std::string &pw, int32_t special = 0) {
    auto o = std::make_unique<Oper>(s->operport);
    EXPECT_TRUE(o->ok());
    EXPECT_TRUE(o->login({.user = user, .password = pw, .special = special}));
    return o;
  }
  static Server *s;
};
Server *OperatorAcl::s = nullptr;

// Sends a request and reads one plain reply.
Bytes ask(Oper &o, int32_t code, const Bytes &body) {
  Bytes r;
  EXPECT_TRUE(o.request(code, body));
  EXPECT_TRUE(o.plainreply(&r));
  return r;
}
Bytes next(Oper &o) {
  Bytes r;
  EXPECT_TRUE(o.plainreply(&r));
  return r;
}

TEST_F(OperatorAcl, AddProfileListChangeAndDeleteWithTheExactReplies) {
  const std::string lib = library("seq");
  auto o = login("alice", "Alice123");
  EXPECT_EQ(ask(*o, ':', usr("alice", lib)), rep66(lib));
  // Adds: a table, a column of another table, a member; the same table again is refused.
  EXPECT_EQ(ask(*o, ';', add88("SALES", "DATA", READONLY, READWRITE)), hdr(67, 20));
  EXPECT_EQ(ask(*o, ';', add88("SALES", "DATA", READONLY, 0)), status(AC_RC_EXISTS));
  EXPECT_EQ(ask(*o, ';', add88("ORDERS", "DATA", NOTHING, READONLY, "AMOUNT")), hdr(67, 20));
  EXPECT_EQ(ask(*o, ';', add88("CAT1", "CATALOG", READWRITE, NOTHING)), hdr(67, 20));
  // A profile entry for bob on SALES: one record (the words as scanned), then the end.
  EXPECT_EQ(ask(*o, '=', pro84("SALES", "DATA", "bob", R | W)), rep69("SALES", "DATA", "ALICE", READONLY));
  EXPECT_EQ(next(*o), status(773));
  // Listings: one named table with its profile list (host-order word), the column, every table, every member.
  struct List {
    const char *what;
    Bytes req;
    std::vector<Bytes> want;
  } lists[] = {
      {"one table",
       res72("SALES", "DATA"),
       {rep70("SALES", "DATA", "ALICE", READONLY, {{"BOB", READWRITE}}, READWRITE, "STAFF")}},
      {"a column", res72("ORDERS", "DATA", "AMOUNT"),
       {rep70("ORDERS", "DATA", "ALICE", NOTHING, {}, READONLY, "STAFF", "AMOUNT")}},
      {"every column of every table", res72("_ALL_", "DATA", "_ALL_"),
       {rep70("ORDERS", "DATA", "ALICE", NOTHING, {}, READONLY, "STAFF", "AMOUNT")}},
      {"every table", res72("_ALL_", "DATA"),
       {rep70("SALES", "DATA", "ALICE", READONLY, {{"BOB", READWRITE}}, READWRITE, "STAFF")}},
      {"every catalog", res72("_ALL_", "CATALOG"), {rep70("CAT1", "CATALOG", "ALICE", READWRITE, {}, NOTHING, "STAFF")}},
      {"names padded with zero bytes",
       zero(res72("ORDERS", "DATA", "AMOUNT")),
       {rep70("ORDERS", "DATA", "ALICE", NOTHING, {}, READONLY, "STAFF", "AMOUNT")}},
      {"a name matching nothing", res72("SALE", "DATA"), {}},
      {"a table name as another member type", res72("SALES", "VIEW"), {}},
  };
  for (const List &l : lists) {
    SCOPED_TRACE(l.what);
    ASSERT_TRUE(o->request('>', l.req));
    for (const Bytes &w : l.want) EXPECT_EQ(next(*o), w);
    EXPECT_EQ(next(*o), status(l.want.empty() ? HPSO_RC_NOMATCH : 773));
  }
  // '<': both words 0 change nothing; a word grants WRITE (the reply carries the word before the change).
  EXPECT_EQ(ask(*o, '<', chg80("SALES", "DATA", 0, 0)), rep68("SALES", "DATA", "ALICE", READONLY));
  EXPECT_EQ(next(*o), status(773));
  EXPECT_EQ(ask(*o, '<', chg80("SALES", "DATA", W, 0)), rep68("SALES", "DATA", "ALICE", READONLY));
  EXPECT_EQ(next(*o), status(773));
  EXPECT_EQ(ask(*o, '>', res72("SALES", "DATA")),
            rep70("SALES", "DATA", "ALICE", READWRITE, {{"BOB", READWRITE}}, READWRITE, "STAFF"));
  EXPECT_EQ(next(*o), status(773));
  // '=' with word 0: the end at once, nothing scanned.
  EXPECT_EQ(ask(*o, '=', pro84("SALES", "DATA", "carol", 0)), status(773));
  // '?': the record goes; a second delete and a listing find nothing.
  EXPECT_EQ(ask(*o, '?', res72("SALES", "DATA")), rep72("SALES", "DATA", "ALICE"));
  EXPECT_EQ(next(*o), status(773));
  EXPECT_EQ(ask(*o, '?', res72("SALES", "DATA")), status(HPSO_RC_NOMATCH));
  EXPECT_EQ(ask(*o, '>', res72("SALES", "DATA")), status(HPSO_RC_NOMATCH));
  EXPECT_EQ(ask(*o, '>', res72("ORDERS", "DATA", "AMOUNT")),
            rep70("ORDERS", "DATA", "ALICE", NOTHING, {}, READONLY, "STAFF", "AMOUNT"));
  EXPECT_EQ(next(*o), status(773));
}

TEST_F(OperatorAcl, RefusalsAndMalformedBodiesKeepTheConnection) {
  const std::string lib = library("refuse");
  auto o = login("alice", "Alice123");
  Bytes overlong = usr("alice", lib);
  overlong.resize(overlong.size() - 1);  // the path length counts one byte more than the body holds
  Bytes nul = usr("alice", lib);
  nul[14] = 0;
  struct Case {
    const char *what;
    bool handle;  // asked after ':' opened a handle
    int32_t code;
    Bytes body;
    hs_rc_t want;
  } cases[] = {
      {"'>' without a handle", false, '>', res72("SALES", "DATA"), HPSO_RC_NOHANDLE},
      {"';' without a handle", false, ';', add88("SALES", "DATA", R, 0), HPSO_RC_NOHANDLE},
      {"'<' without a handle", false, '<', chg80("SALES", "DATA", R, 0), HPSO_RC_NOHANDLE},
      {"'=' without a handle", false, '=', pro84("SALES", "DATA", "bob", R), HPSO_RC_NOHANDLE},
      {"'?' without a handle", false, '?', res72("SALES", "DATA"), HPSO_RC_NOHANDLE},
      {"':' shorter than its fixed part", false, ':', Bytes(11, ' '), HS_RC_INVALID},
      {"':' with a path beyond the body", false, ':', overlong, HS_RC_INVALID},
      {"':' with an empty path", false, ':', usr("alice", ""), HS_RC_INVALID},
      {"':' with a NUL inside the path", false, ':', nul, HS_RC_INVALID},
      {"'>' of 71 bytes", true, '>', Bytes(71, ' '), HS_RC_INVALID},
      {"';' of 87 bytes", true, ';', Bytes(87, ' '), HS_RC_INVALID},
      {"'<' of 79 bytes", true, '<', Bytes(79, ' '), HS_RC_INVALID},
      {"'=' of 83 bytes", true, '=', Bytes(83, ' '), HS_RC_INVALID},
      {"'?' of 71 bytes", true, '?', Bytes(71, ' '), HS_RC_INVALID},
      {"a column ACL on a view ('>')", true, '>', res72("V1", "VIEW", "COL"), HPSO_RC_NOTDATA},
      {"a column ACL on a view (';')", true, ';', add88("V1", "VIEW", R, 0, "COL"), HPSO_RC_NOTDATA},
      {"a column ACL on a view ('?')", true, '?', res72("V1", "VIEW", "COL"), HPSO_RC_NOTDATA},
      {"';' for every table", true, ';', add88("_ALL_", "DATA", R, 0), HS_RC_INVALID},
      {"';' modelled on a resource without an ACL", true, ';', add88("NEW", "DATA", 0, 0, "", "NOSUCH"),
       HPAC_RC_NOMODEL},
      {"'>' for nothing visible", true, '>', res72("_ALL_", "DATA"), HPSO_RC_NOMATCH},
      {"'<' for nothing visible", true, '<', chg80("_ALL_", "DATA", R, 0), HPSO_RC_NOMATCH},
  };
  bool opened = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.handle && !opened) {
      ASSERT_EQ(ask(*o, ':', usr("alice", lib)), rep66(lib));
      opened = true;
    }
    EXPECT_EQ(ask(*o, c.code, c.body), status(c.want));
  }
  // Still served after every refusal; a library that cannot be opened drops the handle.
  EXPECT_GT(ask(*o, ':', usr("alice", lib + "/missing/deeper")).size(), 24u);
  EXPECT_EQ(ask(*o, '>', res72("SALES", "DATA")), status(HPSO_RC_NOHANDLE));
  EXPECT_NE(s->vs->waitout("ACL model add failed: Resid=DATA    NEW").find("ACL model add failed"), std::string::npos);
}

// An add or a profile entry must name one resource and one user: a name of only blanks or zero bytes, and a
// column add whose table or column is "_ALL_", are refused like an add for every table, and store nothing (a
// profile entry for a blank name would hold for every requester without a group).
TEST_F(OperatorAcl, AddsAndProfilesNamingNothingOrEverythingAreRefused) {
  const std::string lib = library("noname");
  auto o = login("alice", "Alice123");
  ASSERT_EQ(ask(*o, ':', usr("alice", lib)), rep66(lib));
  ASSERT_EQ(ask(*o, ';', add88("SALES", "DATA", READONLY, READWRITE)), hdr(67, 20));
  Bytes zeroname = add88("", "DATA", R, 0);
  std::fill(zeroname.begin(), zeroname.begin() + 32, 0);
  Bytes zerocol = add88("SALES", "DATA", R, 0, "X");
  std::fill(zerocol.begin() + 56, zerocol.end(), 0);
  Bytes zerouser = pro84("SALES", "DATA", "", R);
  std::fill(zerouser.begin() + 40, zerouser.begin() + 48, 0);
  struct Case {
    const char *what;
    int32_t code;
    Bytes body;
  } cases[] = {
      {"';' of a blank table name", ';', add88("", "DATA", R, 0)},
      {"';' of a table name of zero bytes", ';', zeroname},
      {"';' of a blank member name", ';', add88("", "CATALOG", R, 0)},
      {"';' of a column of a blank table", ';', add88("", "DATA", R, 0, "AMOUNT")},
      {"';' of a column of zero bytes", ';', zerocol},
      {"';' of every column of a table", ';', add88("SALES", "DATA", R, 0, "_ALL_")},
      {"';' of a column of every table", ';', add88("_ALL_", "DATA", R, 0, "AMOUNT")},
      {"'=' for a blank user", '=', pro84("SALES", "DATA", "", R)},
      {"'=' for a user of zero bytes", '=', zerouser},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(*o, c.code, c.body), status(HS_RC_INVALID));
  }
  // Nothing was stored: the one table with no profile entry, and no column ACL.
  EXPECT_EQ(ask(*o, '>', res72("_ALL_", "DATA")), rep70("SALES", "DATA", "ALICE", READONLY, {}, READWRITE, "STAFF"));
  EXPECT_EQ(next(*o), status(773));
  EXPECT_EQ(ask(*o, '>', res72("_ALL_", "CATALOG")), status(HPSO_RC_NOMATCH));
  EXPECT_EQ(ask(*o, '>', res72("_ALL_", "DATA", "_ALL_")), status(HPSO_RC_NOMATCH));
}

// Records owned by carol: one nobody else controls, one every user controls (CONTROL for others and group).
class OperatorAclOthers : public OperatorAcl {
 protected:
  void SetUp() override {
    lib = library("others");
    auto c = login("carol", "Carol123");
    ASSERT_EQ(ask(*c, ':', usr("carol", lib)), rep66(lib));
    ASSERT_EQ(ask(*c, ';', add88("CAROL1", "DATA", READONLY, READONLY)), hdr(67, 20));
    ASSERT_EQ(ask(*c, ';', add88("CAROL2", "DATA", CONTROL, CONTROL)), hdr(67, 20));
  }
  std::string lib;
};

TEST_F(OperatorAclOthers, ActingAsAnotherUserReachesOnlyWhatTheOperatorControls) {
  auto a = login("alice", "Alice123");
  ASSERT_EQ(ask(*a, ':', usr("carol", lib)), rep66(lib));
  // An add for carol needs the ACL-special right.
  EXPECT_EQ(ask(*a, ';', add88("ALICE9", "DATA", R, 0)), status(HPSO_RC_NOTSELF));
  ASSERT_TRUE(a->request('>', res72("_ALL_", "DATA")));
  EXPECT_EQ(next(*a), rep70("CAROL2", "DATA", "CAROL", CONTROL, {}, CONTROL, "STAFF"));
  EXPECT_EQ(next(*a), status(773));
  struct Case {
    const char *what;
    int32_t code;
    Bytes body;
  } untouched[] = {
      {"change", '<', chg80("CAROL1", "DATA", W, W)},
      {"profile", '=', pro84("CAROL1", "DATA", "alice", R | W | M | C)},
      {"delete", '?', res72("CAROL1", "DATA")},
  };
  for (const Case &c : untouched) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(*a, c.code, c.body), status(HPSO_RC_NOMATCH));
  }
  // A delete of every table reaches CAROL2 only.
  EXPECT_EQ(ask(*a, '?', res72("_ALL_", "DATA")), rep72("CAROL2", "DATA", "CAROL"));
  EXPECT_EQ(next(*a), status(773));
  // The ACL-special operator acting as carol sees CAROL1 as it was, and may add for her.
  auto admin = login("admin", "Admin123", 1);
  ASSERT_EQ(ask(*admin, ':', usr("carol", lib)), rep66(lib));
  EXPECT_EQ(ask(*admin, ';', add88("CAROL3", "DATA", R, 0)), hdr(67, 20));
  ASSERT_TRUE(admin->request('>', res72("_ALL_", "DATA")));
  EXPECT_EQ(next(*admin), rep70("CAROL1", "DATA", "CAROL", READONLY, {}, READONLY, "STAFF"));
  Bytes third = next(*admin);
  ASSERT_GT(third.size(), 60u);
  EXPECT_EQ(std::string(third.begin() + 20, third.begin() + 26), "CAROL3");
  EXPECT_EQ(std::string(third.begin() + 60, third.begin() + 68), "CAROL   ");  // owned by the acting user
  EXPECT_EQ(next(*admin), status(773));
}

// Model adds: the resource ACL and its profile entries copied; a copy that fails half-way keeps the first
// entries and answers 782 with severity 1.
TEST_F(OperatorAcl, ModelAdds) {
  const std::string lib = library("model");
  {
    // The models, made in this process before the supervisor opens the library: GOOD with one profile entry,
    // BAD with a profile entry the copy refuses (marked universal under a resource that is not) after AAA.
    hp_usertok_t alice{};
    ASSERT_EQ(hptokmake("ALICE   ", "STAFF   ", &alice), 0);
    hpac_hdl_t *h = nullptr;
    ASSERT_EQ(hpacopen(lib.c_str(), &alice, &alice, 0, &h), 0);
    ASSERT_EQ(hpacadd(h, 1, "DATA    GOOD", READONLY, READWRITE), 0);
    ASSERT_EQ(acprapd(h->store, &alice, &alice, 1, "DATA    GOOD", "bob", W), 0);
    ASSERT_EQ(hpacadd(h, 1, "DATA    BAD", READONLY, 0), 0);
    ASSERT_EQ(acprapd(h->store, &alice, &alice, 1, "DATA    BAD", "aaa", W), 0);
    ASSERT_EQ(acsetkey(h->store, &alice, 1, 0x41, "zzz", "DATA    BAD", &alice), 0);
    ASSERT_EQ(acprappend(h->store), 0);
    hpacclose(h);
  }
  auto o = login("alice", "Alice123");
  ASSERT_EQ(ask(*o, ':', usr("alice", lib)), rep66(lib));
  EXPECT_EQ(ask(*o, ';', add88("COPY1", "DATA", 0, 0, "", "GOOD")), hdr(67, 20));
  Bytes partial = status(782);
  ASSERT_EQ(host32(partial.data() + 16), 1);
  EXPECT_EQ(ask(*o, ';', add88("COPY2", "DATA", 0, 0, "", "BAD")), partial);
  EXPECT_NE(s->vs->waitout("ACL model add failed: Resid=DATA    COPY2").find("ACL model add failed"),
            std::string::npos);
  struct Case {
    const char *name;
    Bytes want;
  } cases[] = {
      {"COPY1", rep70("COPY1", "DATA", "ALICE", READONLY, {{"BOB", READWRITE}}, READWRITE, "STAFF")},
      {"COPY2", rep70("COPY2", "DATA", "ALICE", READONLY, {{"AAA", READWRITE}}, NOTHING, "STAFF")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(*o, '>', res72(c.name, "DATA")), c.want);
    EXPECT_EQ(next(*o), status(773));
  }
}

// A second ':' closes the first handle: the library's ACL tables are free for another process again.
TEST_F(OperatorAcl, ASecondHandleRequestClosesTheFirst) {
  const std::string one = library("first"), two = library("second");
  auto o = login("alice", "Alice123");
  ASSERT_EQ(ask(*o, ':', usr("alice", one)), rep66(one));
  ASSERT_EQ(ask(*o, ';', add88("T1", "DATA", R, 0)), hdr(67, 20));
  hp_usertok_t alice{};
  ASSERT_EQ(hptokmake("ALICE   ", "STAFF   ", &alice), 0);
  const ac_settings_t keep = ac_settings;
  ac_settings.retries = 1;
  ac_settings.delay = 0;
  auto tryadd = [&](const char *key) {
    hpac_hdl_t *h = nullptr;
    hs_rc_t rc = hpacopen(one.c_str(), &alice, &alice, 0, &h);
    if (rc == 0) rc = hpacadd(h, 1, key, R, 0);
    if (h != nullptr) hpacclose(h);
    return rc;
  };
  EXPECT_NE(tryadd("DATA    T2"), 0);  // the supervisor holds the tables
  ASSERT_EQ(ask(*o, ':', usr("alice", two)), rep66(two));
  EXPECT_EQ(tryadd("DATA    T3"), 0);
  ac_settings = keep;
  // The new handle works on the second library only.
  EXPECT_EQ(ask(*o, '>', res72("T1", "DATA")), status(HPSO_RC_NOMATCH));
  ASSERT_EQ(ask(*o, ':', usr("alice", one)), rep66(one));
  ASSERT_TRUE(o->request('>', res72("_ALL_", "DATA")));
  EXPECT_EQ(next(*o), rep70("T1", "DATA", "ALICE", READONLY, {}, NOTHING, "STAFF"));
  EXPECT_EQ(next(*o), rep70("T3", "DATA", "ALICE", READONLY, {}, NOTHING, "STAFF"));
  EXPECT_EQ(next(*o), status(773));
}

}  // namespace
