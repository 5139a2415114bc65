// ACL handles: library entries shared between handles and closed with the last, keys from request fields
// and their matching, the wire privilege word, plain and model adds on real ACL tables, and the resumable
// scan with what it shows to which caller.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "actest.h"
#include "hpacl.h"
#include "hserrtxt.h"
#include "sqlops.h"

namespace {

std::string pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

int entries() {
  int n = 0;
  hpac_mgr_t *m = hpacmgr();
  std::lock_guard<std::mutex> g(m->lock);
  for (hpac_lib_t *p = m->head.next; p != &m->head; p = p->next) ++n;
  return n;
}

class HpAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    ASSERT_EQ(hpacinit(), 0);
    ASSERT_EQ(hpacinit(), 0);  // once per process
    dir = tmp.sub("lib");
    ASSERT_EQ(hptokmake("OPER    ", "STAFF   ", &op), 0);
    ASSERT_EQ(hptokmake("OWNER   ", "STAFF   ", &user), 0);
  }
  datest::TmpDir tmp;
  std::string dir;
  hp_usertok_t op{}, user{};
};

TEST_F(HpAcl, HandlesOnOnePathShareOneEntryClosedWithTheLast) {
  const int before = entries();
  hpac_hdl_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &a), 0);
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &b), 0);
  ASSERT_EQ(hpacopen(tmp.sub("other").c_str(), &op, &user, 0, &c), 0);
  EXPECT_EQ(a->lib, b->lib);
  EXPECT_EQ(a->store, b->store);
  EXPECT_NE(a->lib, c->lib);
  EXPECT_EQ(a->lib->refs, 2);
  EXPECT_STREQ(a->opname, "OPER    ");
  EXPECT_EQ(entries(), before + 2);
  hpacclose(a);
  EXPECT_EQ(entries(), before + 2);
  EXPECT_EQ(b->lib->refs, 1);
  hpacclose(b);
  hpacclose(c);
  EXPECT_EQ(entries(), before);
  hpac_hdl_t *bad = nullptr;
  EXPECT_NE(hpacopen((dir + "/missing/deeper").c_str(), &op, &user, 0, &bad), 0);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(entries(), before);
}

TEST_F(HpAcl, TheListEndsOnlyWhenNoHandleUsesIt) {
  hpac_hdl_t *a = nullptr;
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &a), 0);
  EXPECT_EQ(hpacterm(), HS_RC_INVALID);
  ASSERT_NE(hpacmgr(), nullptr);
  hpacclose(a);  // the handle's library is still there to close
  EXPECT_EQ(hpacterm(), 0);
  EXPECT_EQ(hpacmgr(), nullptr);
  EXPECT_EQ(hpacterm(), 0);
  // A later open makes the list again.
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &a), 0);
  EXPECT_NE(hpacmgr(), nullptr);
  hpacclose(a);
}

TEST_F(HpAcl, WireWordKeysAndMatching) {
  struct W {
    uint8_t b;
    int32_t w;
  } words[] = {{0x00, 8 | 16 | 32 | 128}, {0x0F, 1 | 2 | 4 | 64}, {0x45, 1 | 16 | 4 | 128 | 65536}};
  for (const W &w : words) {
    EXPECT_EQ(hpacwire(w.b), w.w);
    uint8_t back = 0x0A;
    acsetpriv(&back, w.w);
    EXPECT_EQ(back, w.b);  // the word sets exactly the stored byte again
  }
  const std::string sales = pad("SALES", 32), all = pad("_ALL_", 32), amount = pad("AMOUNT", 32);
  char key[120], key2[120], n[32], t[8], n2[32];
  int32_t wild = -1;
  EXPECT_EQ(hpacmkkey(1, all.data(), "DATA    ", all.data(), key, &wild), 0);
  EXPECT_EQ(wild, 1);
  EXPECT_EQ(hpacmkkey(5, all.data(), "DATA    ", all.data(), key, &wild), 0);
  EXPECT_EQ(wild, 0);
  const int32_t len = hpacmkkey(1, sales.data(), "DATA    ", all.data(), key, &wild);
  EXPECT_EQ(len, 40);
  EXPECT_EQ(wild, 0);
  hpacunkey(1, key, n, t, n2);
  EXPECT_EQ(std::string(n, 32), sales);
  EXPECT_EQ(std::string(n2, 32), std::string(32, ' '));
  const std::string lower = pad("sales", 32);
  acpkres(lower.data(), 5, "DATA    ", key2);
  EXPECT_FALSE(hpacmatch(1, 0, key, len, key2));  // exact keys compare as text
  EXPECT_TRUE(hpacmatch(1, 0, key, len, key));
  // A column key with a wildcard table name matches any table's column of that name, ignoring case.
  const int32_t clen = hpacmkkey(5, all.data(), "DATA    ", amount.data(), key, &wild);
  EXPECT_GT(clen, 0);
  EXPECT_EQ(wild, 1);
  acpkpro("ORDERS", 6, "DATA    ", "amount", 6, key2);
  EXPECT_TRUE(hpacmatch(5, wild, key, clen, key2));
  acpkpro("ORDERS", 6, "DATA    ", "price", 5, key2);
  EXPECT_FALSE(hpacmatch(5, wild, key, clen, key2));
  acpkpro("ORDERS", 6, "VIEW    ", "amount", 6, key2);
  EXPECT_FALSE(hpacmatch(5, wild, key, clen, key2));
  hp_usertok_t u2{};
  ASSERT_EQ(hptokmake("OWNER   ", "OTHERS  ", &u2), 0);
  EXPECT_TRUE(hpacsameuser(&user, &u2));
  EXPECT_FALSE(hpacsameuser(&user, &op));
}

TEST_F(HpAcl, PlainAndModelAdds) {
  hpac_hdl_t *h = nullptr;
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &h), 0);
  EXPECT_EQ(hpacadd(h, 1, "DATA    MODEL", 0x1 | 0x10 | 0x20 | 0x80, 0x1 | 0x2), 0);
  EXPECT_EQ(hpacadd(h, 1, "DATA    MODEL", 0x1, 0), AC_RC_EXISTS);
  ASSERT_EQ(acprapd(h->store, &user, &user, 1, "DATA    MODEL", "bob", 0x2), 0);
  ASSERT_EQ(acprapd(h->store, &user, &user, 1, "DATA    MODEL", "carol", 0x40), 0);
  EXPECT_EQ(hpacaddmodel(h, 1, "DATA    COPY", "DATA    NOMODEL"), HPAC_RC_NOMODEL);
  ASSERT_EQ(hpacaddmodel(h, 1, "DATA    COPY", "DATA    MODEL"), 0);
  EXPECT_EQ(hpacaddmodel(h, 1, "DATA    COPY", "DATA    MODEL"), AC_RC_EXISTS);
  uint8_t p = 0, gp = 0;
  char g[8];
  ASSERT_EQ(acrsunv(h->store, &user, &user, 1, "DATA    COPY", &p, g, &gp), 0);
  EXPECT_EQ(p, 0x1);
  EXPECT_EQ(gp, 0x3);
  uint8_t *b = nullptr;
  ASSERT_EQ(acprget(h->store, &user, &user, 1, "DATA    COPY", &b), 0);
  int32_t n = 0;
  std::memcpy(&n, b, 4);
  ASSERT_EQ(n, 2);
  std::string got;
  for (int i = 0; i < n; ++i) got += std::string(reinterpret_cast<char *>(b + 8 + i * 9), 8) + char('0' + b[16 + i * 9]);
  std::free(b);
  EXPECT_TRUE(got == "BOB     3CAROL   9" || got == "CAROL   9BOB     3") << got;
  hpacclose(h);
}

// What a scan passed: the resource names (member type and trailing blanks removed for tables).
struct Seen {
  std::vector<std::string> names;
  std::vector<std::string> owners;  // the owner token's user name of each call
  int stop_at = -1;                 // the call (0-based) that stops the scan with 99
  int calls = 0;
};

hs_rc_t collect(void *data, hpac_hdl_t *, const uint8_t *row, const hp_usertok_t *owner) {
  auto *seen = static_cast<Seen *>(data);
  if (seen->calls++ == seen->stop_at) return 99;
  std::string n(reinterpret_cast<const char *>(row + AC_RS_RESID), AC_DEFWIDTH);
  if (n.compare(0, 8, "DATA    ") == 0) n = n.substr(8);
  n.erase(n.find_last_not_of(' ') + 1);
  seen->names.push_back(n);
  char on[8];
  EXPECT_EQ(hptokdec(owner, on), 0);
  seen->owners.push_back(std::string(on, 8));
  return 0;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class HpAclScan : public HpAcl {
 protected:
  void SetUp() override {
    HpAcl::SetUp();
    ASSERT_EQ(hptokmake("OPER    ", "OPS     ", &oper), 0);
    ASSERT_EQ(hptokmake("ALICE   ", "STAFF   ", &alice), 0);
    ASSERT_EQ(hptokmake("DAVE    ", "NOGRP   ", &dave), 0);
    ASSERT_EQ(hptokmake("_ALL_   ", "        ", &all), 0);
  }
  // Records of three owners: OWNER's SALES (READ for others) and PUBLIC (CONTROL for others), a member
  // record of OWNER, ALICE's ALICE1 (CONTROL for others) and OPER's OPERS (nothing for others).
  void records() {
    add(user, 1, "DATA    SALES", 0x1);
    add(user, 1, "DATA    PUBLIC", 0x40 | 0x1);
    add(user, 4, "CATALOG X", 0x40);
    add(alice, 1, "DATA    ALICE1", 0x40);
    add(oper, 1, "DATA    OPERS", 0);
  }
  void add(const hp_usertok_t &who, int cls, const char *key, int32_t word) {
    hpac_hdl_t *h = nullptr;
    ASSERT_EQ(hpacopen(dir.c_str(), &who, &who, 0, &h), 0);
    ASSERT_EQ(hpacadd(h, cls, key, word, 0), 0) << key;
    hpacclose(h);
  }
  hp_usertok_t oper{}, alice{}, dave{}, all{};
};

TEST_F(HpAclScan, WhatEachCallerSees) {
  hpac_hdl_t *h = nullptr;
  // A library without ACL tables: nothing passed, no failure; the tables made later are found.
  ASSERT_EQ(hpacopen(dir.c_str(), &oper, &user, 0, &h), 0);
  Seen none;
  int32_t n = -1;
  EXPECT_EQ(hpacscan(h, -1, HPAC_SCAN_RESTART, collect, &none, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(none.calls, 0);
  records();
  hpacclose(h);
  struct Case {
    const char *what;
    const hp_usertok_t *op, *acting;
    int32_t special, cls;
    std::vector<std::string> want;
  } cases[] = {
      {"other acting user: only its rows the operator controls", &oper, &user, 0, 1, {"PUBLIC"}},
      {"ACL-special: every row of the acting user", &oper, &user, 1, 1, {"PUBLIC", "SALES"}},
      {"ACL-special, every class", &oper, &user, 1, -1, {"CATALOG X", "PUBLIC", "SALES"}},
      {"member class only", &oper, &user, 1, 4, {"CATALOG X"}},
      {"operator as owner", &user, &user, 0, 1, {"PUBLIC", "SALES"}},
      {"_ALL_ with the special flag", &oper, &all, 1, 1, {"ALICE1", "OPERS", "PUBLIC", "SALES"}},
      {"_ALL_ without rights: controlled or own rows", &oper, &all, 0, 1, {"ALICE1", "OPERS", "PUBLIC"}},
      {"acting user owning nothing", &oper, &dave, 0, -1, {}},
      {"negative flag: every row", &dave, &dave, -1, -1, {"ALICE1", "CATALOG X", "OPERS", "PUBLIC", "SALES"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(hpacopen(dir.c_str(), c.op, c.acting, c.special, &h), 0);
    Seen seen;
    ASSERT_EQ(hpacscan(h, c.cls, HPAC_SCAN_RESTART, collect, &seen, &n), 0);
    EXPECT_EQ(sorted(seen.names), c.want);
    EXPECT_EQ(n, static_cast<int32_t>(c.want.size()));
    hpacclose(h);
  }
  // A profile record giving the operator CONTROL over SALES makes it visible; the owner token passed is
  // the row's owner.
  add(user, 1, "DATA    KEEP", 0x1);
  hpac_hdl_t *o = nullptr;
  ASSERT_EQ(hpacopen(dir.c_str(), &user, &user, 0, &o), 0);
  ASSERT_EQ(acprapd(o->store, &user, &user, 1, "DATA    SALES", "OPER", 0x40), 0);
  hpacclose(o);
  ASSERT_EQ(hpacopen(dir.c_str(), &oper, &user, 0, &h), 0);
  Seen seen;
  ASSERT_EQ(hpacscan(h, 1, 0, collect, &seen, &n), 0);
  EXPECT_EQ(sorted(seen.names), (std::vector<std::string>{"PUBLIC", "SALES"}));
  EXPECT_EQ(seen.owners, (std::vector<std::string>{"OWNER   ", "OWNER   "}));
  // A deleted record is gone from the next scan.
  ASSERT_EQ(acrsdel(h->store, &user, &user, 1, "DATA    PUBLIC", 0), 0);
  Seen after;
  ASSERT_EQ(hpacscan(h, 1, HPAC_SCAN_RESTART, collect, &after, &n), 0);
  EXPECT_EQ(after.names, (std::vector<std::string>{"SALES"}));
  hpacclose(h);
}

TEST_F(HpAclScan, AStoppedScanResumesWithTheRowItStoppedOn) {
  // Enough records for several blocks of the scan's buffer.
  constexpr int N = 400;
  hpac_hdl_t *h = nullptr;
  ASSERT_EQ(hpacopen(dir.c_str(), &user, &user, 0, &h), 0);
  std::vector<std::string> names;
  for (int i = 0; i < N; ++i) {
    char key[80], name[32];
    std::snprintf(name, sizeof name, "T%04d", i);
    names.emplace_back(name);
    acpkres(name, static_cast<int32_t>(std::strlen(name)), "DATA    ", key);
    ASSERT_EQ(hpacadd(h, 1, key, 0x1, 0), 0);
  }
  ASSERT_GT(N * h->store->w, HPAC_SCAN_BLOCK);
  // Stops are at calls 0, 150 (inside the second block) and at the last row; each resumes there.
  std::vector<std::string> got;
  int32_t n = -1;
  uint32_t flags = HPAC_SCAN_RESTART;
  for (int stop : {0, 150, N - 1 - 150}) {
    Seen seen;
    seen.stop_at = stop;
    ASSERT_EQ(hpacscan(h, 1, flags, collect, &seen, &n), 99);
    EXPECT_EQ(n, stop);
    got.insert(got.end(), seen.names.begin(), seen.names.end());
    flags = 0;
  }
  Seen rest;
  ASSERT_EQ(hpacscan(h, 1, 0, collect, &rest, &n), 0);
  EXPECT_EQ(n, 1);  // the last row, stopped on before
  got.insert(got.end(), rest.names.begin(), rest.names.end());
  EXPECT_EQ(got, names);  // every row once, in table order
  // At the end: a further scan passes nothing until a record is added; then only the new one.
  Seen end;
  ASSERT_EQ(hpacscan(h, 1, 0, collect, &end, &n), 0);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(hpacadd(h, 1, "DATA    ZNEW", 0x1, 0), 0);
  Seen added;
  ASSERT_EQ(hpacscan(h, 1, HPAC_SCAN_EXCL, collect, &added, &n), 0);
  EXPECT_EQ(added.names, (std::vector<std::string>{"ZNEW"}));
  // A restart passes everything again.
  Seen all;
  ASSERT_EQ(hpacscan(h, -1, HPAC_SCAN_RESTART, collect, &all, &n), 0);
  EXPECT_EQ(n, N + 1);
  hpacclose(h);
}

TEST_F(HpAclScan, AResourceTableOfShorterRowsIsRefusedUnread) {
  // A resource table made by a store of another resource width: its rows end 68 bytes before the
  // resource name the scan (and its callbacks) would read.
  ac_store_t *narrow = nullptr;
  ASSERT_EQ(acstart(&narrow, dir.c_str(), &user, 8), 0);
  for (const char *key : {"DATA    ", "CATALOG "})
    ASSERT_EQ(acrsapd(narrow, &user, &user, 1, key, 0x1, 0), 0) << key;
  (void)acstop(narrow);
  for (int32_t special : {-1, 1}) {
    SCOPED_TRACE(special);
    hpac_hdl_t *h = nullptr;
    ASSERT_EQ(hpacopen(dir.c_str(), &user, &user, special, &h), 0);
    Seen seen;
    int32_t n = -1;
    EXPECT_EQ(hpacscan(h, -1, HPAC_SCAN_RESTART, collect, &seen, &n), AC_RC_BADREQ);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(n, 0);
    hpacclose(h);
  }
}

// The profile entries of a resource, in the order the store lists them.
std::vector<std::string> profiles(ac_store_t *s, const hp_usertok_t &who, const char *key) {
  uint8_t *b = nullptr;
  std::vector<std::string> out;
  if (acprget(s, &who, &who, 1, key, &b) != 0) return out;
  int32_t n = 0;
  std::memcpy(&n, b, 4);
  for (int32_t i = 0; i < n; ++i) out.push_back(std::string(reinterpret_cast<char *>(b + 8 + i * 9), 8));
  std::free(b);
  return out;
}

TEST_F(HpAcl, AModelAddWhoseProfileCopyFailsHalfWayKeepsTheFirstEntries) {
  hpac_hdl_t *h = nullptr;
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &h), 0);
  ASSERT_EQ(hpacadd(h, 1, "DATA    MODEL", 0x1, 0), 0);
  ASSERT_EQ(acprapd(h->store, &user, &user, 1, "DATA    MODEL", "aaa", 0x2), 0);
  // A profile record marked universal under a resource that is not: its copy is refused (0x80000003).
  ASSERT_EQ(acsetkey(h->store, &user, 1, 0x41, "zzz", "DATA    MODEL", &user), 0);
  ASSERT_EQ(acprappend(h->store), 0);
  ASSERT_EQ(acprapd(h->store, &user, &user, 1, "DATA    MODEL", "bbb", 0x4), 0);
  const std::vector<std::string> model = profiles(h->store, user, "DATA    MODEL");
  ASSERT_EQ(model, (std::vector<std::string>{"AAA     ", "ZZZ     ", "BBB     "}));
  testing::internal::CaptureStdout();
  const hs_rc_t rc = hpacaddmodel(h, 1, "DATA    COPY", "DATA    MODEL");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, HPAC_RC_PARTIAL);
  // The line names the failure by its text.
  const std::string line = "hpacaddmodel: acprapd failed: Lib=" + dir + " Resid=DATA    COPY User=ZZZ      Reason=" +
                           hserrtxt(AC_RC_UNIVERSAL) + "\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  uint8_t p = 0, gp = 0;
  char g[8];
  ASSERT_EQ(acrsunv(h->store, &user, &user, 1, "DATA    COPY", &p, g, &gp), 0);  // the resource ACL is in place
  EXPECT_EQ(p, 0x1);
  EXPECT_EQ(profiles(h->store, user, "DATA    COPY"), (std::vector<std::string>{"AAA     "}));
  // hpacerr names the status by its text too.
  testing::internal::CaptureStdout();
  hpacerr(h, "hpacadd", AC_RC_EXISTS);
  const std::string err = testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("hpacadd: User=OWNER    Lib=" + dir + " Reason=" + hserrtxt(AC_RC_EXISTS) + "\n"),
            std::string::npos)
      << err;
  hpacclose(h);
}

TEST_F(HpAcl, TwoProcessesAddAndChangeACLsOfOneLibraryAtOnce) {
  // Each process opens the library's ACLs for one change at a time; the other waits for the tables.
  const ac_settings_t keep = ac_settings;
  ac_settings.retries = 1000000;
  ac_settings.delay = 0;
  {
    hpac_hdl_t *h = nullptr;
    ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &h), 0);
    ASSERT_EQ(hpacadd(h, 1, "DATA    SHARED", 0x1, 0), 0);
    hpacclose(h);
  }
  constexpr int K = 15;
  auto work = [&](char tag) {
    return [&, tag](actest::Child &c) {
      c.say('r');
      if (c.wait_parent() != 'g') return 20;
      for (int i = 0; i < K; ++i) {
        hpac_hdl_t *h = nullptr;
        if (hpacopen(dir.c_str(), &op, &user, 0, &h) != 0) return 1;
        char key[40], who[9];
        std::snprintf(key, sizeof key, "DATA    %c%02d", tag, i);
        std::snprintf(who, sizeof who, "%c%02d", tag, i);
        hs_rc_t rc = hpacadd(h, 1, key, 0x1, 0);
        if (rc == 0) {
          std::unique_lock<std::shared_mutex> g(h->lib->lock);
          rc = acprapd(h->store, &user, &user, 1, "DATA    SHARED", who, 0x2);
        }
        hpacclose(h);
        if (rc != 0) return 2;
      }
      return 0;
    };
  };
  actest::Child a(work('A')), b(work('B'));
  ASSERT_EQ(a.hear(), 'r');
  ASSERT_EQ(b.hear(), 'r');
  a.tell('g');
  b.tell('g');
  EXPECT_EQ(a.join(), 0);
  EXPECT_EQ(b.join(), 0);
  ac_settings = keep;
  hpac_hdl_t *h = nullptr;
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 1, &h), 0);
  Seen seen;
  int32_t n = 0;
  ASSERT_EQ(hpacscan(h, 1, HPAC_SCAN_RESTART, collect, &seen, &n), 0);
  std::vector<std::string> want{"SHARED"}, who;
  for (char tag : {'A', 'B'})
    for (int i = 0; i < K; ++i) {
      char k[8];
      std::snprintf(k, sizeof k, "%c%02d", tag, i);
      want.emplace_back(k);
      who.push_back(pad(k, 8));
    }
  EXPECT_EQ(sorted(seen.names), sorted(want));
  EXPECT_EQ(sorted(profiles(h->store, user, "DATA    SHARED")), sorted(who));
  hpacclose(h);
}

}  // namespace

namespace {

// The SQL service starts the list with an SQL environment and ends it at its service end.
TEST_F(HpAcl, TheSqlServiceStartsAndEndsTheList) {
  ASSERT_EQ(hpacterm(), 0);
  ASSERT_EQ(hpacmgr(), nullptr);
  hp_sqlops_t ops{};
  ASSERT_EQ(sqlenvinit(&ops), 0);
  EXPECT_NE(hpacmgr(), nullptr);
  ASSERT_NE(ops.svcterm, nullptr);
  EXPECT_EQ(ops.svcterm(), 0);
  EXPECT_EQ(hpacmgr(), nullptr);
}

}  // namespace
