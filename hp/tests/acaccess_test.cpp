// Access decisions and ACL changes on real ACL tables in a scratch library: owners, group and profile
// privileges, generic names, the special right, the ACL tables' own rule, the rights a change needs, and a
// lowered privilege denied at the very next decision.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acstore.h"
#include "dapub.h"
#include "actest.h"

namespace {

hp_usertok_t tok(const char *user, const char *group, int special = 0) {
  hp_usertok_t t{};
  char u[8], g[8];
  accpypad(u, user, 8);
  accpypad(g, group, 8);
  EXPECT_EQ(hptokmkgrp(u, g, special, &t), 0);
  return t;
}

class AcAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    dir = tmp.sub("acl");
    owner = tok("OWNER", "STAFF");
    libowner = tok("OWNER", "*LIBNAM*");
    alice = tok("ALICE", "STAFF");
    bob = tok("BOB", "OTHERS");
    carol = tok("CAROL", "OTHERS");
    dave = tok("DAVE", "NOGRP");
    spec = tok("SPEC", "NOGRP", 1);
    ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
    // SALES: others READ|WRITE, the group READ|WRITE|MODIFY; generic names "SA*" (READ) and "S*" (WRITE).
    ASSERT_EQ(acrsapd(s, &owner, &owner, 1, "DATA    SALES", 0x3, 0x7), 0);
    ASSERT_EQ(acrsapd(s, &owner, &owner, 1, "DATA    SA*", 0x1, 0), 0);
    ASSERT_EQ(acrsapd(s, &owner, &owner, 1, "DATA    S*", 0x2, 0), 0);
  }
  void TearDown() override {
    if (s != nullptr) acstop(s);
  }
  struct Decision {
    const char *who;
    const hp_usertok_t *req, *own;
    const char *name;
    int32_t value;
    hs_rc_t status;
  };
  // The fixture's store closed, and two stores made over one library opened here (as the record-level
  // proxy's domains of one path share their library), the first made first.
  void twostores(da_lib_t **lib, ac_store_t **first, ac_store_t **second) {
    acstop(s);
    s = nullptr;
    da_libparm_t lp;
    lp.path = dir.c_str();
    ASSERT_EQ(daoplib(&lp, lib), 0);
    ASSERT_EQ(acmake(first, *lib, 0, &owner, 0), 0);
    ASSERT_EQ(acmake(second, *lib, 0, &owner, 0), 0);
  }
  void decide(const Decision *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const Decision &c = cases[i];
      SCOPED_TRACE(std::string(c.who) + " on " + c.name);
      int32_t v = -1;
      EXPECT_EQ(acaccess(s, c.req, c.own, 1, c.name, &v), c.status);
      EXPECT_EQ(v, c.value);
    }
  }
  datest::TmpDir tmp;
  std::string dir;
  hp_usertok_t owner{}, libowner{}, alice{}, bob{}, carol{}, dave{}, spec{};
  ac_store_t *s = nullptr;
};

TEST_F(AcAccess, DecisionTable) {
  const Decision cases[] = {
      {"owner", &owner, &owner, "DATA    SALES", 15, 0},
      {"owner", &owner, &owner, "DATA    NOREC", 15, 12},
      {"other", &bob, &owner, "DATA    SALES", 3, 0},
      {"group member", &alice, &owner, "DATA    SALES", 7, 0},
      {"group member by the record's group", &alice, &libowner, "DATA    SALES", 7, 0},
      {"other by the record's group", &bob, &libowner, "DATA    SALES", 3, 0},
      {"longest prefix", &bob, &owner, "DATA    SAMPLE", 1, 0},
      {"shorter prefix", &bob, &owner, "DATA    SOUTH", 2, 0},
      {"other without a record", &bob, &owner, "DATA    NOREC", 0, AC_RC_NOACL},
      {"special without a record", &spec, &owner, "DATA    NOREC", 15, 12},
      {"special with a record", &spec, &owner, "sales", 15, 12},
  };
  decide(cases, std::size(cases));
}

TEST_F(AcAccess, ProfilesAndTheAclTablesOwnRule) {
  // BOB's own profile starts from the record's privileges; the owner's profile starts from 15.
  ASSERT_EQ(acprapd(s, &owner, &owner, 1, "DATA    SALES", "bob", 0x4), 0);
  ASSERT_EQ(acprapd(s, &owner, &owner, 1, "DATA    SALES", "others", 0x8), 0);
  ASSERT_EQ(acprapd(s, &owner, &owner, 1, "DATA    SALES", "owner", 0x80 | 0x20), 0);
  // The owner's change sets its own profile override: it must not answer for another requester.
  const Decision cases[] = {
      {"profile of the requester", &bob, &owner, "DATA    SALES", 7, 0},
      {"profile of its group", &carol, &owner, "DATA    SALES", 2, 0},
      {"owner's own profile", &owner, &owner, "DATA    SALES", 3, 0},
      {"no profile: the record", &dave, &owner, "DATA    SALES", 3, 0},
  };
  decide(cases, std::size(cases));
  uint8_t *b = nullptr;
  ASSERT_EQ(acprget(s, &owner, &owner, 1, "DATA    SALES", &b), 0);
  ASSERT_NE(b, nullptr);
  int32_t n = 0;
  std::memcpy(&n, b, 4);
  EXPECT_EQ(n, 3);
  std::free(b);
  EXPECT_EQ(acprget(s, &owner, &owner, 1, "DATA    SA*", &b), AC_RC_NOACL);
  EXPECT_EQ(b, nullptr);
  acstop(s);
  s = nullptr;
  ASSERT_EQ(acstart(&s, tmp.sub("narrow").c_str(), &owner, 8), 0);  // a store of width 8 sees the tables' own rule
  const Decision own[] = {
      {"other on the resource table", &bob, &owner, ".VNRES11", 1, 12},
      {"owner on the profile table", &owner, &owner, ".VNPRO11", 15, 12},
      {"special on the resource table", &spec, &owner, ".VNRES11", 15, 12},
  };
  decide(own, std::size(own));
}

// Two stores of one library in one process, as the record-level proxy's domains of one path share their
// library: the table layer grants the process one update lock per table, so the store that opens the ACL
// tables second reads them in input mode, and its decisions follow the other store's changes, the profile
// table it makes included.
TEST_F(AcAccess, AStoreReadsTheTablesAnotherStoreOfItsLibraryHoldsForUpdate) {
  da_lib_t *lib = nullptr;
  ac_store_t *writer = nullptr, *reader = nullptr;
  ASSERT_NO_FATAL_FAILURE(twostores(&lib, &writer, &reader));
  EXPECT_NE(writer->resfid, nullptr);
  EXPECT_NE(reader->resfid, nullptr);
  int32_t v = -1;
  // What was stored before: SALES gives others READ|WRITE.
  EXPECT_EQ(acaccess(reader, &dave, &owner, 1, "DATA    SALES", &v), 0);
  EXPECT_EQ(v, 3);
  // ORDERS: READ for others, taken from BOB by a profile record (the profile table's first).
  ASSERT_EQ(acrsapd(writer, &owner, &owner, 1, "DATA    ORDERS", 0x1, 0), 0);
  ASSERT_EQ(acprapd(writer, &owner, &owner, 1, "DATA    ORDERS", "bob", 0x8), 0);
  const struct {
    const char *who;
    const hp_usertok_t *req;
    int32_t value;
  } cases[] = {{"no profile: the record", &dave, 1}, {"a profile without READ", &bob, 0}, {"the owner", &owner, 15}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.who);
    v = -1;
    EXPECT_EQ(acaccess(reader, c.req, &owner, 1, "DATA    ORDERS", &v), 0);
    EXPECT_EQ(v, c.value);
  }
  // A later change of the writer is seen at the reader's next decision.
  ASSERT_EQ(acrsapd(writer, &owner, &owner, 1, "DATA    ORDERS", 0x8, 0), 0);
  v = -1;
  EXPECT_EQ(acaccess(reader, &dave, &owner, 1, "DATA    ORDERS", &v), 0);
  EXPECT_EQ(v, 0);
  acstop(reader);
  acstop(writer);
  EXPECT_EQ(dafrlib(lib), 0);
}

// With brief update holds (the record-level proxy's setting), stores of one library in one process hold
// the ACL tables for update only while they change them: a store that another store of the library was
// opened before changes ACLs all the same (no store keeps the others' changes out), and the other store's
// decisions follow. Two stores changing at once from two threads, the profile table made by whichever
// comes first, each change records: profiles of different resources and of one resource, both stores'.
TEST_F(AcAccess, StoresOfOneLibraryWithBriefUpdateHoldsBothChangeAndBothChangesLand) {
  struct Brief {
    Brief() { acbriefupd(1); }
    ~Brief() { acbriefupd(0); }
  } brief;
  da_lib_t *lib = nullptr;
  ac_store_t *first = nullptr, *second = nullptr;
  ASSERT_NO_FATAL_FAILURE(twostores(&lib, &first, &second));
  ASSERT_NE(first->resfid, nullptr);
  ASSERT_NE(second->resfid, nullptr);
  // The store opened second changes an ACL; the first decides by it at once, and changes it back.
  ASSERT_EQ(acrsapd(second, &owner, &owner, 1, "DATA    ORDERS", 0x1, 0), 0);
  ASSERT_EQ(acprapd(second, &owner, &owner, 1, "DATA    ORDERS", "bob", 0x8), 0);
  // The value a store's decision gives (status 0: a record decided), -1 for another status.
  auto value = [&](ac_store_t *st, const hp_usertok_t &req, const char *res) {
    int32_t v = -1;
    return acaccess(st, &req, &owner, 1, res, &v) == 0 ? v : -1;
  };
  EXPECT_EQ(value(first, dave, "DATA    ORDERS"), 1);
  EXPECT_EQ(value(first, bob, "DATA    ORDERS"), 0);
  ASSERT_EQ(acprapd(first, &owner, &owner, 1, "DATA    ORDERS", "bob", 0x1), 0);
  EXPECT_EQ(value(second, bob, "DATA    ORDERS"), 1);
  // Both stores change at once: each its own resource and profiles of it, and profiles of ORDERS.
  constexpr int kUsers = 12;
  auto work = [&](ac_store_t *st, const char *res, char tag, hs_rc_t *rc) {
    *rc = acrsapd(st, &owner, &owner, 1, res, 0x1, 0);
    for (int i = 0; i < kUsers && *rc == 0; ++i) {
      const std::string u = std::string(1, tag) + std::to_string(i);
      *rc = acprapd(st, &owner, &owner, 1, res, u.c_str(), 0xA);
      if (*rc == 0) *rc = acprapd(st, &owner, &owner, 1, "DATA    ORDERS", u.c_str(), 0xA);
    }
  };
  hs_rc_t rca = -1, rcb = -1;
  std::thread ta(work, first, "DATA    ITEMS", 'A', &rca), tb(work, second, "DATA    PARTS", 'B', &rcb);
  ta.join();
  tb.join();
  EXPECT_EQ(rca, 0);
  EXPECT_EQ(rcb, 0);
  acstop(first);
  acstop(second);
  EXPECT_EQ(dafrlib(lib), 0);
  // A store of its own reads everything back: every profile of every change.
  ASSERT_EQ(acstart(&s, dir.c_str(), &owner, 0), 0);
  const struct {
    const char *res;
    int32_t count;
  } lists[] = {{"DATA    ITEMS", kUsers}, {"DATA    PARTS", kUsers}, {"DATA    ORDERS", 2 * kUsers + 1}};
  for (const auto &l : lists) {
    SCOPED_TRACE(l.res);
    uint8_t *block = nullptr;
    ASSERT_EQ(acprget(s, &owner, &owner, 1, l.res, &block), 0);
    int32_t n = 0;
    std::memcpy(&n, block, 4);
    EXPECT_EQ(n, l.count);
    std::free(block);
    EXPECT_EQ(value(s, dave, l.res), 1);
  }
  EXPECT_EQ(value(s, tok("A3", "NOGRP"), "DATA    ORDERS"), 2);
  EXPECT_EQ(value(s, tok("B7", "NOGRP"), "DATA    PARTS"), 2);
}

TEST_F(AcAccess, ChangesNeedTheirRightsAndALoweredRightIsDeniedAtOnce) {
  // A word that changes nothing needs no right; a change does.
  EXPECT_EQ(acrsapd(s, &bob, &owner, 1, "DATA    SALES", 0x1, 0), 0);
  EXPECT_EQ(acrsapd(s, &bob, &owner, 1, "DATA    SALES", 0x4, 0), AC_RC_NOTALLOWED);
  EXPECT_EQ(acrsapd(s, &owner, &owner, 1, "DATA    SALES", 0x10001, 0), AC_RC_UNIVERSAL);
  EXPECT_EQ(acrsexists(s, &bob, &owner, 1, "DATA    SALES"), AC_RC_EXISTS);
  EXPECT_EQ(acrsexists(s, &bob, &owner, 1, "DATA    SALTY"), 0);
  // Lowered from 3 to 1: the very next decision is 1; a change never lends its privileges to another resource.
  ASSERT_EQ(acrsapd(s, &owner, &owner, 1, "DATA    SALES", 0x10, 0), 0);
  int32_t v = -1;
  EXPECT_EQ(acaccess(s, &bob, &owner, 1, "DATA    SALES", &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(acrsapd(s, &owner, &owner, 1, "DATA    SALES", 0x2 | 0x4, 0), 0);
  EXPECT_EQ(acaccess(s, &bob, &owner, 1, "DATA    SOUTH", &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(acaccess(s, &bob, &owner, 1, "DATA    SALES", &v), 0);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(acprapd(s, &owner, &owner, 1, "DATA    SALES", "bob", 0x20), 0);
  EXPECT_EQ(acaccess(s, &bob, &owner, 1, "DATA    SALES", &v), 0);
  EXPECT_EQ(v, 3);
  // The model's ACL, with the generic fall-back.
  uint8_t p = 0, gp = 0;
  char g[8];
  ASSERT_EQ(acrsunv(s, &owner, &owner, 1, "DATA    SAMPLE", &p, g, &gp), 0);
  EXPECT_EQ(p, 1);
  EXPECT_EQ(acrsunv(s, &owner, &owner, 1, "DATA    NOREC", &p, g, &gp), AC_RC_NOACL);
  // A MODIFY-only group member deletes the ACL and its profile records; BOB (READ|WRITE) may not.
  EXPECT_EQ(acrsdel(s, &bob, &owner, 1, "DATA    SA*", 0), AC_RC_NOTALLOWED);
  EXPECT_EQ(acrsdel(s, &alice, &owner, 1, "DATA    SALES", 0x10000), AC_RC_UNIVERSAL);
  ASSERT_EQ(acrsdel(s, &alice, &owner, 1, "DATA    SALES", 0), 0);
  uint8_t *b = nullptr;
  EXPECT_EQ(acprget(s, &owner, &owner, 1, "DATA    SALES", &b), AC_RC_NOACL);
  EXPECT_EQ(acaccess(s, &bob, &owner, 1, "DATA    SALES", &v), 0);
  EXPECT_EQ(v, 1);  // now the generic "SA*" decides
}

TEST_F(AcAccess, AuditLinesOfTheSpecialRight) {
  // Each step with the log line it writes (after the log line's own prefix), or none.
  struct Step {
    const char *what;
    std::function<hs_rc_t()> run;
    hs_rc_t status;
    const char *line;
  } steps[] = {
      {"special opens a table", [&] { int32_t v; return acaccess(s, &spec, &owner, 1, "DATA    SALES", &v); }, 12,
       "VORNBASE-DS ACCESS (SALES, OWNER) by SPEC\n"},
      {"special opens a member", [&] { int32_t v; return acaccess(s, &spec, &owner, 4, "CATALOG X", &v); }, 12,
       "VORNBASE-UTIL ACCESS (CATALOG X, OWNER) by SPEC\n"},
      {"special on a column", [&] { int32_t v; return acaccess(s, &spec, &owner, 5, "DATA    T A", &v); }, 12,
       nullptr},
      {"owner without a record", [&] { int32_t v; return acaccess(s, &owner, &owner, 1, "DATA    NOREC", &v); },
       12, nullptr},
      {"special changes an ACL it has no right over",
       [&] { return acrsapd(s, &spec, &owner, 1, "DATA    SALES", 0x4, 0); }, 0,
       "VORNBASE-ACL MODIFY (SALES, OWNER) by SPEC\n"},
      {"the first profile record creates its table", [&] { return acprapd(s, &spec, &owner, 1, "DATA    SALES", "bob", 0x1); },
       0, nullptr},
      {"special adds a profile record", [&] { return acprapd(s, &spec, &owner, 1, "DATA    SALES", "carol", 0x1); },
       0, "VORNBASE-ACL ADD (SALES, OWNER) by SPEC\n"},
      {"special changes a profile record", [&] { return acprapd(s, &spec, &owner, 1, "DATA    SALES", "carol", 0x10); },
       0, "VORNBASE-ACL MODIFY (SALES, OWNER) by SPEC\n"},
      {"the owner changes its ACL", [&] { return acrsapd(s, &owner, &owner, 1, "DATA    SALES", 0x20, 0); }, 0,
       nullptr},
      {"special deletes an ACL it has no right over", [&] { return acrsdel(s, &spec, &owner, 1, "DATA    SA*", 0); }, 0,
       "VORNBASE-ACL DELETE (SA*, OWNER) by SPEC\n"},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    testing::internal::CaptureStdout();
    const hs_rc_t rc = st.run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, st.status);
    const size_t at = out.find("VORNBASE-");
    if (st.line == nullptr) {
      EXPECT_EQ(at, std::string::npos) << out;
    } else {
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_EQ(out.substr(at), st.line);
      EXPECT_EQ(out.find("- VORNBASE-"), at - 2);  // the line's own text follows the log prefix
    }
  }
}

TEST_F(AcAccess, TheBareStarDecidesOnlyForNamesWithAnInnerBlank) {
  // Member resources of OWNER: the bare "*" (READ for others) and "CAT*" (WRITE).
  ASSERT_EQ(acrsapd(s, &owner, &owner, 4, "*", 0x1, 0), 0);
  ASSERT_EQ(acrsapd(s, &owner, &owner, 4, "CAT*", 0x2, 0), 0);
  struct Case {
    const char *name;
    int32_t value;
    hs_rc_t status;
  } cases[] = {
      {"CATS", 2, 0},            // "CAT*" is the longest prefix
      {"CATALOG X", 1, 0},       // only the last word is shortened, then the bare "*" decides
      {"DOG", 0, AC_RC_NOACL},   // a one-word name never falls back to the bare "*"
      {"D", 0, AC_RC_NOACL},
      {"VIEW    V", 1, 0},       // a name with an inner blank does
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t v = -1;
    EXPECT_EQ(acaccess(s, &bob, &owner, 4, c.name, &v), c.status);
    EXPECT_EQ(v, c.value);
  }
}

}  // namespace
