// Access checks over real tables and the ACL tables of one scratch library: member masks with the owner,
// anonymous and library-wide rules, column ACLs masking every byte of the columns a user may not read (and
// refusing a writing open), ACL delete and rename with a table's column entries, ACL list texts, the open
// settings from the environment and the token helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "acstore.h"
#include "hpaccess.h"
#include "hpdstest.h"

namespace {

hp_usertok_t tok(const char *user, const char *group, int special = 0) {
  hp_usertok_t t{};
  char u[8], g[8];
  accpypad(u, user, 8);
  accpypad(g, group, 8);
  EXPECT_EQ(hptokmkgrp(u, g, special, &t), 0);
  return t;
}

std::string key(const char *name, const char *type = "DATA    ") {
  char k[80];
  acpkres(name, static_cast<int32_t>(std::strlen(name)), type, k);
  return k;
}
std::string colkey(const char *table, const char *col) {
  char k[120];
  acpkpro(table, static_cast<int32_t>(std::strlen(table)), "DATA    ", col, static_cast<int32_t>(std::strlen(col)), k);
  return k;
}

// Rows: ID numeric 8, NAME character 10, SALARY numeric 8, NOTE character 6, CODE character 4 (36 bytes).
const std::vector<hpds::Col> kCols = {{"ID", DA_VT_NUM, 8},
                                      {"NAME", DA_VT_CHAR, 10},
                                      {"SALARY", DA_VT_NUM, 8},
                                      {"NOTE", DA_VT_CHAR, 6},
                                      {"CODE", DA_VT_CHAR, 4}};
constexpr int32_t kRow = 36;

void fill(int64_t r, uint8_t *row) {
  for (int i = 0; i < kRow; ++i) row[i] = static_cast<uint8_t>('A' + (r * 7 + i * 3) % 26);
}

class Access : public hpds::Lib {
 protected:
  void SetUp() override {
    hpds::Lib::SetUp();
    if (HasFatalFailure()) return;
    owner = tok("OWNER", "STAFF");
    bob = tok("BOB", "OTHERS");
    anon = tok("ANONYMOU", "");
    spec = tok("SPEC", "NOGRP", 1);
    ASSERT_EQ(acopnlib(&acl, lib, &owner, 0), 0);
    EXPECT_EQ(acison(acl), 0);  // no ACL tables yet
    libh.acl = acl;
  }
  void TearDown() override {
    if (acl != nullptr) acstop(acl);
    hpds::Lib::TearDown();
  }
  void resacl(const std::string &k, int32_t word, int kind = 1) {
    ASSERT_EQ(acrsapd(acl, &owner, &owner, static_cast<uint8_t>(kind), k.c_str(), word, 0), 0) << k;
  }
  bool exists(const std::string &k, int kind) {
    return acrsexists(acl, &owner, &owner, static_cast<uint8_t>(kind), k.c_str()) == AC_RC_EXISTS;
  }
  std::vector<std::string> columns(const char *table, int exact) {
    int32_t n = -1;
    hp_colname_t *list = nullptr;
    EXPECT_EQ(accollist(acl, &owner, key(table).c_str(), exact, &n, &list), 0);
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) out.emplace_back(list[i].name, static_cast<size_t>(list[i].len));
    std::free(list);
    std::sort(out.begin(), out.end());
    return out;
  }
  hp_usertok_t owner{}, bob{}, anon{}, spec{};
  acl_handle *acl = nullptr;
};

TEST_F(Access, MemberMasks) {
  resacl(key("SALES"), 0x1);
  resacl(key("*LIBNAM*"), 0x1 | 0x2);
  ASSERT_EQ(acison(acl), 1);
  struct Case {
    const char *what;
    int32_t typecode;
    const hp_usertok_t *user, *own;
    const char *name;
    uint32_t options;
    bool noacl;  // a library without an ACL handle
    int32_t mask;
    hs_rc_t status;
  } cases[] = {
      {"owner, table without ACL", HP_MT_TABLE, &owner, &owner, "NOREC", 0, false, 15, 12},
      {"other user, table without ACL", HP_MT_TABLE, &bob, &owner, "NOREC", 0, false, 0, AC_RC_NOACL},
      {"other user, anonymous owner", HP_MT_TABLE, &bob, &anon, "NOREC", 0, false, 15, AC_RC_NOACL},
      {"other user, table with ACL", HP_MT_TABLE, &bob, &owner, "SALES", 0, false, 1, 0},
      {"other member type without ACL", HP_MT_OTHER, &bob, &owner, "NOREC", 0, false, 15, AC_RC_NOACL},
      {"library-wide ACL for a table without its own", HP_MT_TABLE, &bob, &owner, "NOREC", HP_LIB_LIBACL, false, 3, 0},
      {"the table's own ACL first", HP_MT_TABLE, &bob, &owner, "SALES", HP_LIB_LIBACL, false, 1, 0},
      {"library without ACL handle, owner", HP_MT_TABLE, &owner, &owner, "SALES", 0, true, 15, AC_RC_NOACL},
      {"library without ACL handle, other", HP_MT_TABLE, &bob, &owner, "SALES", 0, true, 0, AC_RC_NOACL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    libh.options = c.options;
    libh.acl = c.noacl ? nullptr : acl;
    int32_t mask = -1;
    const std::string k = c.typecode == HP_MT_OTHER ? key(c.name, "CATALOG ") : key(c.name);
    EXPECT_EQ(hpaccess(&libh, c.user, c.own, c.typecode, k.c_str(), &mask), c.status);
    EXPECT_EQ(mask, c.mask);
  }
  EXPECT_TRUE(hpanonck(&bob, &bob));
  EXPECT_TRUE(hpanonck(&bob, &anon));
  EXPECT_FALSE(hpanonck(&anon, &bob));
}

TEST_F(Access, AMemberOpenedUnderAnotherLetterCaseKeepsItsACL) {
  // Storage finds a member whatever the letter case of its name: the records of a utility file or a
  // catalog decide for every spelling, as a table's (kept in capitals) do.
  resacl(key("MYFILE", "UTIL    "), 0, 4);         // nothing for others
  resacl(key("lowfile", "UTIL    "), 0x1, 4);      // READ for others, stored in small letters
  resacl(key("GEN*", "UTIL    "), 0, 4);           // generic: every GEN... file
  resacl(key("MYCAT", "CATALOG "), 0x1, 4);
  // Two spellings of one name: each has its own record, any other spelling gets what both allow.
  resacl(key("Mixed", "UTIL    "), 0x1 | 0x2, 4);
  resacl(key("MIXED", "UTIL    "), 0x1 | 0x4, 4);
  struct Case {
    const char *name, *type;
    int32_t typecode, mask;
    hs_rc_t status;
  } cases[] = {
      {"MYFILE", "UTIL    ", HP_MT_OTHER, 0, 0},     {"myfile", "UTIL    ", HP_MT_OTHER, 0, 0},
      {"MyFile", "UTIL    ", HP_MT_OTHER, 0, 0},     {"lowfile", "UTIL    ", HP_MT_OTHER, 1, 0},
      {"LOWFILE", "UTIL    ", HP_MT_OTHER, 1, 0},    {"genx", "UTIL    ", HP_MT_OTHER, 0, 0},
      {"mycat", "CATALOG ", 2, 1, 0},                {"mixed", "UTIL    ", HP_MT_OTHER, 1, 0},
      {"MIXED", "UTIL    ", HP_MT_OTHER, 1 | 4, 0},  {"nofile", "UTIL    ", HP_MT_OTHER, 15, AC_RC_NOACL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t mask = -1;
    EXPECT_EQ(hpaccess(&libh, &bob, &owner, c.typecode, key(c.name, c.type).c_str(), &mask), c.status);
    EXPECT_EQ(mask, c.mask);
  }
}

class Columns : public Access {
 protected:
  static constexpr int64_t kRows = 10000;
  void SetUp() override {
    Access::SetUp();
    if (HasFatalFailure()) return;
    for (const char *t : {"SALES", "PAY", "OPEN1"}) {
      create(t, kCols);
      da_fid_t *f = open(t, 2);
      ASSERT_NE(f, nullptr);
      append(f, std::string(t) == "SALES" ? kRows : 3, fill);
      ASSERT_EQ(DACLOSE(f), 0);
    }
    resacl(key("SALES"), 0x1 | 0x2);
    // Others may not read SALARY (nothing) or NOTE (WRITE only); CODE is open; a generic ACL of every table
    // beginning "SA" hides ID.
    resacl(colkey("SALES", "SALARY"), 0, 5);
    resacl(colkey("SALES", "NOTE"), 0x2, 5);
    resacl(colkey("SALES", "CODE"), 0x1 | 0x2, 5);
    resacl(colkey("SA*", "ID"), 0, 5);
    resacl(colkey("PAY", "NOTE"), 0x2, 5);
    resacl(colkey("OPEN1", "CODE"), 0x1 | 0x2, 5);
    // A table whose name begins with another's: its column ACLs are its own.
    resacl(colkey("SALESX", "NAME"), 0, 5);
  }
  void TearDown() override {
    for (auto &h : handles) hpfrmask(h.get());  // what a table close does with the masked-column lists
    Access::TearDown();
  }
  hp_yoehdl_t *opened(const char *name, uint32_t flags, const hp_usertok_t &who, hs_rc_t *rc) {
    hp_yoehdl_t *t = handle(name, flags == HP_OE_INPUT ? 0 : 2);
    if (t == nullptr) return nullptr;
    t->openflags = flags;
    std::memcpy(t->owner, owner.b, sizeof t->owner);
    t->aclmask = HP_AM_FULL;
    *rc = hpacchk(t, &who);
    if (*rc == 0 && t->nhidden > 0) *rc = hphidedone(t);
    return t;
  }
};

TEST_F(Columns, TheColumnsAUserMayNotReadArriveMaskedInEveryRow) {
  EXPECT_EQ(columns("SALES", 0), (std::vector<std::string>{"CODE", "ID", "NOTE", "SALARY"}));
  EXPECT_EQ(columns("SALES", 1), (std::vector<std::string>{"CODE", "NOTE", "SALARY"}));
  hs_rc_t rc = -1;
  hp_yoehdl_t *t = opened("SALES", HP_OE_INPUT, bob, &rc);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(t->aclflags, HP_ACL_COLACL | HP_ACL_MASKED);
  EXPECT_EQ(t->hidden, nullptr);  // handed to the table
  EXPECT_EQ(static_cast<da_fid_t *>(t->table)->ncols, 2);
  // In the order of the ACL records: SALARY and NOTE merged into one range, then ID.
  ASSERT_EQ(t->nmasked, 2);
  EXPECT_EQ(t->masked[0].off, 18);
  EXPECT_EQ(t->masked[0].len, 14);
  EXPECT_EQ(t->masked[1].off, 0);
  EXPECT_EQ(t->masked[1].len, 8);
  // Every row read through a cursor, masked as a delivery does it, block by block.
  da_fid_t *f = static_cast<da_fid_t *>(t->table);
  ASSERT_EQ(f->hdr->rowlen, kRow);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS | DA_IOF_SEQ, &cb), 0);
  constexpr int32_t kBlock = 333;
  std::vector<uint8_t> buf(16 + static_cast<size_t>(kBlock) * kRow);
  da_iovec_t el;
  el.buf = buf.data() + 16;
  ASSERT_EQ(DASETBUF(cb, &el, kBlock * kRow), 0);
  ASSERT_EQ(DASETLOC(cb, 1), 0);
  int64_t seen = 0, wrong = 0;
  uint8_t want[kRow];
  for (;;) {
    el.count = 0;
    el.pos = -1;
    hs_rc_t r = DAREADV(cb, 1);
    if (r == DA_RC_ENDTAB || el.count <= 0) break;
    ASSERT_EQ(r, 0);
    ASSERT_EQ(hpcolfill(t, buf.data(), 16, kRow, el.count), 0);
    for (int32_t i = 0; i < el.count; ++i) {
      fill(seen + 1, want);
      const uint8_t *row = buf.data() + 16 + static_cast<size_t>(i) * kRow;
      for (int b = 0; b < kRow; ++b) {
        const bool masked = b < 8 || (b >= 18 && b < 32);
        wrong += row[b] != (masked ? HP_MASKBYTE : want[b]);
      }
      ++seen;
    }
  }
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  EXPECT_EQ(seen, kRows);
  EXPECT_EQ(wrong, 0);
  // The bytes before the first row are not touched.
  EXPECT_EQ(buf[15], 0);

  // The owner reads everything; column ACLs are flagged, nothing masked.
  t = opened("SALES", HP_OE_INPUT, owner, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(t->aclflags, HP_ACL_COLACL);
  EXPECT_EQ(t->nmasked, 0);
  ASSERT_EQ(hpfrmask(t), 0);
}

TEST_F(Columns, ATableOpenedUnderAnotherLetterCaseKeepsItsColumnACLs) {
  // Storage finds a member whatever the letter case of its name, so the column ACLs of SALES (stored in
  // capitals) and of a table whose records were stored in small letters decide for every spelling.
  resacl(colkey("pay", "ID"), 0, 5);
  // A record of another spelling that would grant what the capitals' record denies grants nothing more.
  resacl(colkey("sales", "SALARY"), 0x1 | 0x2, 5);
  struct Case {
    const char *table;
    uint32_t flags;
    hs_rc_t status;
    int32_t masked;
  } cases[] = {
      {"SALES", HP_OE_INPUT, 0, 2},   {"sales", HP_OE_INPUT, 0, 2},  {"Sales", HP_OE_INPUT, 0, 2},
      {"sales", HP_OE_UPDATE, HP_RC_ACLCOLDENY, 0},                  {"PAY", HP_OE_INPUT, 0, 2},
      {"Pay", HP_OE_INPUT, 0, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.table) + (c.flags == HP_OE_INPUT ? " input" : " update"));
    hs_rc_t rc = -1;
    hp_yoehdl_t *t = opened(c.table, c.flags, bob, &rc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rc, c.status);
    EXPECT_EQ(t->nmasked, c.masked);
    EXPECT_NE(t->aclflags & HP_ACL_COLACL, 0u);
    hpfrmask(t);
  }
}

TEST_F(Columns, WritingOpensAreRefusedWhenAColumnIsNotReadableOrWritable) {
  struct Case {
    const char *what, *table;
    uint32_t flags;
    const hp_usertok_t *who;
    hs_rc_t status;
    int32_t masked;
  } cases[] = {
      {"update, columns without READ and WRITE", "SALES", HP_OE_UPDATE, &bob, HP_RC_ACLCOLDENY, 0},
      {"update, a column writable but not readable", "PAY", HP_OE_UPDATE, &bob, HP_RC_ACLCOLDENY, 0},
      {"exclusive, a column writable but not readable", "PAY", HP_OE_EXCL, &bob, HP_RC_ACLCOLDENY, 0},
      {"input of the same", "PAY", HP_OE_INPUT, &bob, 0, 1},
      {"update, every column readable and writable", "OPEN1", HP_OE_UPDATE, &bob, 0, 0},
      {"update by the owner", "PAY", HP_OE_UPDATE, &owner, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    hs_rc_t rc = -1;
    hp_yoehdl_t *t = opened(c.table, c.flags, *c.who, &rc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rc, c.status);
    EXPECT_EQ(t->nmasked, c.masked);
    EXPECT_NE(t->aclflags & HP_ACL_COLACL, 0u);
    hpfrmask(t);
  }
}

TEST_F(Columns, DeleteAndRenameTakeTheTablesColumnEntries) {
  ASSERT_EQ(acprapd(acl, &owner, &owner, 1, key("SALES").c_str(), "bob", 0x4), 0);
  resacl(key("PAY"), 0x1);
  resacl(key("MISC"), 0x1);
  ASSERT_EQ(acprapd(acl, &owner, &owner, 1, key("MISC").c_str(), "bob", 0x4), 0);
  ASSERT_EQ(acrsapd(acl, &owner, &owner, 1, key("UNIV").c_str(), 0x10001, 0), 0);
  struct Ren {
    const char *what;
    const hp_usertok_t *who;
    const char *from, *to;
    hs_rc_t status;
  } rens[] = {
      {"onto an existing ACL", &owner, "PAY", "SALES", AC_RC_NEWEXISTS},
      {"onto a universal ACL", &owner, "PAY", "UNIV", AC_RC_NEWFLAGGED},
      {"without rights", &bob, "PAY", "PAY2", AC_RC_NOTALLOWED},
      {"a universal ACL without the flag", &owner, "UNIV", "UNIV2", AC_RC_UNIVERSAL},
      {"a table without ACL", &owner, "NOREC", "NOREC2", 0},
      {"with MODIFY from a profile record", &bob, "MISC", "MISC2", 0},
  };
  for (const Ren &r : rens) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(hpacren(&libh, r.who, &owner, HP_MT_TABLE, key(r.from).c_str(), key(r.to).c_str()), r.status);
  }
  EXPECT_EQ(acrsren(acl, &owner, &owner, 1, key("UNIV").c_str(), key("UNIV2").c_str(), 0x10000), 0);
  EXPECT_TRUE(exists(key("UNIV2"), 1));
  int32_t mask = 0;
  EXPECT_EQ(hpaccess(&libh, &bob, &owner, HP_MT_TABLE, key("MISC2").c_str(), &mask), 0);
  EXPECT_EQ(mask, 0x5);  // BOB's profile record followed the resource
  // The owner renames SALES: its columns and profile records follow.
  ASSERT_EQ(hpacren(&libh, &owner, &owner, HP_MT_TABLE, key("SALES").c_str(), key("REVENUE").c_str()), 0);
  EXPECT_FALSE(exists(key("SALES"), 1));
  EXPECT_TRUE(exists(key("REVENUE"), 1));
  EXPECT_EQ(columns("REVENUE", 1), (std::vector<std::string>{"CODE", "NOTE", "SALARY"}));
  EXPECT_EQ(columns("SALES", 1), (std::vector<std::string>{}));
  EXPECT_TRUE(exists(colkey("SA*", "ID"), 5));  // a generic column ACL stays
  EXPECT_TRUE(exists(colkey("SALESX", "NAME"), 5));
  uint8_t *b = nullptr;
  ASSERT_EQ(acprget(acl, &owner, &owner, 1, key("REVENUE").c_str(), &b), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 8), 9), std::string("BOB     ") + char(0x7));
  std::free(b);
  EXPECT_EQ(acprget(acl, &owner, &owner, 1, key("SALES").c_str(), &b), AC_RC_NOACL);
  EXPECT_EQ(hpaccess(&libh, &bob, &owner, HP_MT_TABLE, key("REVENUE").c_str(), &mask), 0);
  EXPECT_EQ(mask, 0x7);

  // A special user without rights renames with an audit line.
  testing::internal::CaptureStdout();
  EXPECT_EQ(hpacren(&libh, &spec, &owner, HP_MT_TABLE, key("PAY").c_str(), key("PAY2").c_str()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VORNBASE-ACL RENAME (PAY, OWNER) by SPEC\n"), std::string::npos) << out;
  EXPECT_TRUE(exists(key("PAY2"), 1));
  EXPECT_EQ(columns("PAY2", 1), (std::vector<std::string>{"NOTE"}));

  // Deleting the table's ACL deletes its column ACLs, not the generic one nor another table's.
  EXPECT_EQ(hpacdel(&libh, &owner, &owner, HP_MT_TABLE, key("REVENUE").c_str()), 0);
  EXPECT_FALSE(exists(key("REVENUE"), 1));
  EXPECT_EQ(columns("REVENUE", 1), (std::vector<std::string>{}));
  EXPECT_TRUE(exists(colkey("SA*", "ID"), 5));
  EXPECT_TRUE(exists(colkey("SALESX", "NAME"), 5));
  EXPECT_EQ(hpacdel(&libh, &owner, &owner, HP_MT_TABLE, key("NOREC").c_str()), 0);
}

// The two halves of a member rename: the copy refuses what a rename refuses and makes nothing then; after
// it both names carry the table's ACL, its column ACLs and its profile records; the drop of the copy
// leaves the old name alone as it was, the drop of the old name leaves the new one as a rename would.
TEST_F(Columns, CopyAndDropOfATablesEntries) {
  ASSERT_EQ(acprapd(acl, &owner, &owner, 1, key("SALES").c_str(), "bob", 0x4), 0);
  struct Refusal {
    const char *what;
    const hp_usertok_t *who;
    const char *from, *to;
    hs_rc_t status;
  } refusals[] = {
      {"onto an existing ACL", &owner, "PAY", "SALES", AC_RC_NEWEXISTS},
      {"without rights", &bob, "PAY", "PAY2", AC_RC_NOTALLOWED},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    bool copied = true;
    EXPECT_EQ(hpaccopy(&libh, r.who, &owner, HP_MT_TABLE, key(r.from).c_str(), key(r.to).c_str(), &copied),
              r.status);
    EXPECT_FALSE(copied);
    EXPECT_EQ(columns("PAY", 1), (std::vector<std::string>{"NOTE"}));
    EXPECT_FALSE(exists(key("PAY2"), 1));
    EXPECT_EQ(columns("PAY2", 1), (std::vector<std::string>{}));
  }
  const std::vector<std::string> cols{"CODE", "NOTE", "SALARY"};
  auto both = [&](const char *name, bool there) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exists(key(name), 1), there);
    EXPECT_EQ(columns(name, 1), there ? cols : std::vector<std::string>{});
    uint8_t *b = nullptr;
    EXPECT_EQ(acprget(acl, &owner, &owner, 1, key(name).c_str(), &b), there ? 0 : AC_RC_NOACL);
    if (b != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 8), 9), std::string("BOB     ") + char(0x7));
    }
    std::free(b);
  };
  for (bool undo : {true, false}) {
    SCOPED_TRACE(undo ? "the copy dropped" : "the old name dropped");
    bool copied = false;
    ASSERT_EQ(hpaccopy(&libh, &owner, &owner, HP_MT_TABLE, key("SALES").c_str(), key("REVENUE").c_str(), &copied), 0);
    EXPECT_TRUE(copied);
    both("SALES", true);
    both("REVENUE", true);
    const char *drop = undo ? "REVENUE" : "SALES";
    EXPECT_EQ(hpacdrop(&libh, &owner, &owner, HP_MT_TABLE, key("SALES").c_str(), key(drop).c_str(), true), 0);
    both("SALES", undo);
    both("REVENUE", !undo);
    EXPECT_TRUE(exists(colkey("SA*", "ID"), 5));  // a generic column ACL stays
    EXPECT_TRUE(exists(colkey("SALESX", "NAME"), 5));
  }
}

struct Item {
  std::string name;
  int32_t perms;
  bool operator==(const Item &o) const { return name == o.name && perms == o.perms; }
};
struct Items {
  std::vector<Item> got;
  std::string fail_on;
};
hs_rc_t record(const char *name, int32_t perms, void *ctx) {
  auto *c = static_cast<Items *>(ctx);
  if (c->fail_on == name) return 5;
  c->got.push_back({name, perms});
  return 0;
}

TEST(AclList, ItemsPermissionsAndMalformedOnes) {
  struct Case {
    const char *text;
    std::vector<Item> items;
    hs_rc_t status;
    const char *logged;  // the malformed item's text, or null
  } cases[] = {
      {"bob(Y,N,Y,)", {{"bob", 0x1 | 0x10 | 0x4}}, 0, nullptr},
      {"bob(Y", {{"bob", 0x1}}, 0, nullptr},
      {" staff ( y, n)", {}, HP_RC_ACLLIST, "staff ( y, n)"},
      {"staff(y,n),  carol(,,,Y) ,dave(N,N,N,N)",
       {{"staff", 0x1 | 0x10}, {"carol", 0x40}, {"dave", 0x8 | 0x10 | 0x20 | 0x80}}, 0, nullptr},
      {"longusername1(Y)", {{"longuser", 0x1}}, 0, nullptr},
      {"alice(Y,Y),bob x),carol(N)", {{"alice", 0x3}, {"carol", 0x8}}, HP_RC_ACLLIST, "bob x)"},
      {"alice(Y), bob x", {{"alice", 0x1}}, HP_RC_ACLLIST, nullptr},
      {"bob(Y,Y,Y,Y,Y),carol(Y)", {{"carol", 0x1}}, HP_RC_ACLLIST, "bob(Y,Y,Y,Y,Y)"},
      {"bob(YN),carol(Y)", {{"carol", 0x1}}, HP_RC_ACLLIST, "bob(YN)"},
      {"bob(),carol(,)", {}, 0, nullptr},
      {"", {}, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Items items;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hpaclparse(c.text, static_cast<int32_t>(std::strlen(c.text)), record, &items), c.status);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(items.got == c.items);
    if (c.logged == nullptr) {
      EXPECT_EQ(out.find("Misformed"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(std::string("Misformed ACL item ignored: ") + c.logged + "\n"), std::string::npos) << out;
    }
  }
  // A failing callback ends the parse with its status.
  Items items;
  items.fail_on = "bob";
  EXPECT_EQ(hpaclparse("alice(Y),bob(Y),carol(Y)", 24, record, &items), 5);
  EXPECT_EQ(items.got.size(), 1u);
}

TEST_F(Access, AclListItemsBecomeProfileEntriesOfEveryResource) {
  resacl(key("SALES"), 0x1);
  resacl(key("PAY"), 0x1);
  const char names[2][32] = {{'S', 'A', 'L', 'E', 'S', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                              ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
                             {'P', 'A', 'Y', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                              ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
  hp_aclctx_t ctx{acl, &owner, &owner, names, 2, 0x4};
  const char *text = "bob(Y,Y), others(N)";
  ASSERT_EQ(hpaclparse(text, static_cast<int32_t>(std::strlen(text)), hpacladd, &ctx), 0);
  struct Want {
    const hp_usertok_t *who;
    const char *table;
    int32_t mask;
  } wants[] = {{&bob, "SALES", 0x7}, {&bob, "PAY", 0x7}};
  for (const Want &w : wants) {
    int32_t m = -1;
    EXPECT_EQ(hpaccess(&libh, w.who, &owner, HP_MT_TABLE, key(w.table).c_str(), &m), 0);
    EXPECT_EQ(m, w.mask) << w.table;
  }
  hp_usertok_t carol = tok("CAROL", "OTHERS");
  int32_t m = -1;
  EXPECT_EQ(hpaccess(&libh, &carol, &owner, HP_MT_TABLE, key("PAY").c_str(), &m), 0);
  EXPECT_EQ(m, 0x4);  // the group's entry: READ denied, the extra ALTER
}

TEST(AclSettings, EnvironmentOverridesAndTokenHelpers) {
  const ac_settings_t keep = ac_settings;
  struct Case {
    const char *maxfail, *delay, *debug;
    int32_t retries, wait, dbg;
    std::vector<std::string> lines;
  } cases[] = {
      {"0", nullptr, nullptr, 50, 1, 0, {}},
      {"x7", "-2", nullptr, 50, 1, 0, {}},
      {"7", "2", nullptr, 7, 2, 0, {"ACLMAXFAIL override. Old=50 New=7\n", "ACLDELAY override. Old=1 New=2\n"}},
      {nullptr, nullptr, "1", 50, 1, 1, {"ACLDEBUG override. Old=0 New=1\n", "ACLDEBUG: ACLMAXFAIL=50 ACLDELAY=1\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.maxfail != nullptr ? c.maxfail : "-");
    ac_settings = ac_settings_t{};
    auto set = [](const char *n, const char *v) { v != nullptr ? setenv(n, v, 1) : unsetenv(n); };
    set("ACLMAXFAIL", c.maxfail);
    set("ACLDELAY", c.delay);
    set("ACLDEBUG", c.debug);
    testing::internal::CaptureStdout();
    EXPECT_EQ(acenvopt(0), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ac_settings.retries, c.retries);
    EXPECT_EQ(ac_settings.delay, c.wait);
    EXPECT_EQ(ac_settings.debug, c.dbg);
    for (const std::string &l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << out;
    if (c.lines.empty()) {
      EXPECT_EQ(out.find("ACL"), std::string::npos) << out;
    }
  }
  unsetenv("ACLMAXFAIL");
  unsetenv("ACLDELAY");
  unsetenv("ACLDEBUG");
  ac_settings = ac_settings_t{};
  EXPECT_EQ(acenvopt(1), 0);
  EXPECT_NE(ac_settings.lock, nullptr);
  std::mutex *made = ac_settings.lock;
  EXPECT_EQ(acenvopt(1), 0);
  EXPECT_EQ(ac_settings.lock, made);  // made once
  delete made;
  ac_settings = keep;

  uint8_t cls = 0xff;
  char g[8];
  const hp_usertok_t s = tok("sam", "staff", 1), n = tok("ned", "");
  ASSERT_EQ(hptokcls(&s, &cls), 0);
  EXPECT_EQ(cls, HP_TOKCLS_SPECIAL);
  ASSERT_EQ(hptokuser(&s, g), 0);
  EXPECT_EQ(std::string(g, 8), "STAFF   ");
  ASSERT_EQ(hptokuser(&n, g), 0);
  EXPECT_EQ(std::string(g, 8), "        ");
  hp_usertok_t bad = s;
  bad.b[3] ^= 0x55;
  bad.b[20] ^= 0x55;
  EXPECT_EQ(hptokcls(&bad, &cls), HP_RC_BADTOKEN);
  EXPECT_EQ(hptokuser(&bad, g), HP_RC_BADTOKEN);
}

}  // namespace
