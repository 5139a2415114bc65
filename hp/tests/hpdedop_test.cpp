// Member methods over real connections: listings in batches with the pending "INDEX   " entry carried into
// the next read and the ACL tables hidden, existence, delete and rename, explicit member locks of the
// record-level proxy between two connections (names differing in case), and lock conflicts met by delete and
// rename.
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "dacdf.h"
#include "datemp.h"
#include "hpdomtest.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hpoetest.h"
#include "hplkmsg.h"
#include "hpsock.h"
#include "rllwrap.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;

std::string pad(const std::string &s, size_t n) {
  std::string f = s.substr(0, n);
  f.resize(n, ' ');
  return f;
}

Body member(int32_t id, const std::string &name, const std::string &type = "DATA") {
  Body b;
  b.i32(static_cast<uint32_t>(id)).fixed(name, 32).fixed(type, 8);
  return b;
}

TEST(Listing, BatchesWithPendingIndexAndHiddenTables) {
  datest::TmpDir tmp;
  const std::string dom = tmp.sub("dom");
  hpdom::mktable(dom, "A");
  hpdom::mktable(dom, "B", true);
  hpdom::mktable(dom, "C");
  hpdom::mktable(dom, "D");
  Conn c;
  Assign a;
  a.path = dom;
  a.univ = pad("A", 32);  // applied to table A, it makes the domain's ACL tables
  a.uperms = 1;
  Reply ar;
  const int32_t id = c.assign(a, &ar);
  ASSERT_GT(id, 0);
  ASSERT_EQ(ar.status(), 0);

  for (int32_t n : {3, 1}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(c.call(3, Body().i32(static_cast<uint32_t>(id)).b), HP_REQ_DONE);
    Reply op = c.reply();
    ASSERT_EQ(op.kind(), 3);
    ASSERT_EQ(op.status(), 0);
    const int32_t lid = static_cast<int32_t>(op.be(24));
    std::vector<std::string> got;
    int32_t last = 0;
    for (int reads = 0; reads < 20 && last != 518; ++reads) {
      ASSERT_EQ(c.call(4, Body().i32(static_cast<uint32_t>(lid)).i32(static_cast<uint32_t>(n)).b), HP_REQ_DONE);
      Reply r = c.reply();
      ASSERT_EQ(r.kind(), 4);
      EXPECT_EQ(r.be(20), 0u);
      const uint32_t e = r.be(24);
      EXPECT_EQ(r.length(), static_cast<int32_t>(28 + e));
      last = r.status();
      if (last == 0) {
        EXPECT_EQ(e, static_cast<uint32_t>(n) * 40) << "a full batch while the listing goes on";
      }
      for (uint32_t k = 0; k < e; k += 40) got.push_back(r.raw.substr(28 + k, 40));
    }
    EXPECT_EQ(last, 518);
    std::map<std::string, int> seen;
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string name = got[i].substr(0, 32), type = got[i].substr(32);
      EXPECT_NE(name.substr(0, 4), ".VNR") << "ACL tables stay hidden";
      ++seen[type.substr(0, 5) + name.substr(0, 1)];
      if (type == "INDEX   ") {
        ASSERT_GT(i, 0u);
        EXPECT_EQ(got[i - 1], name + "DATA    ") << "the index entry follows its table, across reads too";
      }
    }
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(seen["INDEXB"], 1);
    EXPECT_EQ(seen["DATA A"] + seen["DATA B"] + seen["DATA C"] + seen["DATA D"], 4);
    // A read after the end: nothing more, status 518.
    ASSERT_EQ(c.call(4, Body().i32(static_cast<uint32_t>(lid)).i32(3).b), HP_REQ_DONE);
    Reply end = c.reply();
    EXPECT_EQ(end.status(), 518);
    EXPECT_EQ(end.be(24), 0u);
    ASSERT_EQ(c.call(5, Body().i32(static_cast<uint32_t>(lid)).b), HP_REQ_DONE);
    Reply cls = c.reply();
    EXPECT_EQ(cls.kind(), 5);
    EXPECT_EQ(cls.status(), 0);
  }
  // A listing left open goes with its domain: its ID is unknown afterwards.
  ASSERT_EQ(c.call(3, Body().i32(static_cast<uint32_t>(id)).b), HP_REQ_DONE);
  const int32_t lid = static_cast<int32_t>(c.reply().be(24));
  ASSERT_EQ(c.call(1, Body().i32(static_cast<uint32_t>(id)).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), 0);
  ASSERT_EQ(c.call(4, Body().i32(static_cast<uint32_t>(lid)).i32(3).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), static_cast<int32_t>(0x8000032c));
  // A domain ID used as a listing ID is refused by kind.
  const int32_t id2 = c.assign(a);
  ASSERT_EQ(c.call(4, Body().i32(static_cast<uint32_t>(id2)).i32(3).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), static_cast<int32_t>(0x8000032c));
}

TEST(MemberMethods, ExistsDeleteRename) {
  datest::TmpDir tmp;
  const std::string dom = tmp.sub("dom");
  hpdom::mktable(dom, "OLD");
  hpdom::mktable(dom, "GONE");
  Conn c;
  Assign a;
  a.path = dom;
  const int32_t id = c.assign(a);
  ASSERT_GT(id, 0);
  struct Case {
    const char *what;
    int method;
    std::string body;
    int32_t kind, status, severity;
  } cases[] = {
      {"exists", 2, member(id, "OLD").b, 2, 0, 0},
      {"exists, missing", 2, member(id, "NONE").b, 16, 2104, 2},
      {"delete", 6, member(id, "GONE").b, 14, 0, 0},
      {"delete again", 6, member(id, "GONE").b, 14, 784, 1},
      {"rename", 7, member(id, "OLD").b + member(0, "NEW").b.substr(4), 15, 0, 0},
      {"rename, missing", 7, member(id, "OLD").b + member(0, "X").b.substr(4), 15, 784, 1},
      {"the renamed one exists", 2, member(id, "NEW").b, 2, 0, 0},
      {"unknown domain", 6, member(77, "NEW").b, 16, static_cast<int32_t>(0x8000032c), 2},
      {"body cut short", 6, member(id, "NEW").b.substr(0, 20), 16, static_cast<int32_t>(0x80000344), 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(c.call(k.method, k.body), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), k.kind);
    EXPECT_EQ(r.status(), k.status);
    EXPECT_EQ(r.severity(), k.severity);
  }
}

TEST(MemberMethods, ATypeReachesItsOwnMemberOnlyAndUnderItsOwnRights) {
  // TESTER's utility member ONE of type VIEW, which another user may neither delete nor rename. Types that
  // stop early (at a NUL, or at a blank with more behind it) would name its file while the rights are
  // checked for another type; they are refused as names no file can have.  Another spelling of the type
  // names the same file and gets the same rights.
  datest::TmpDir tmp;
  const std::string dom = tmp.sub("dom");
  {
    datest::init();
    da_libparm_t lp;
    lp.path = dom;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    struct {
      uint16_t len;
      char text[34];
    } name{4, "VIEW"};
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("TESTER  ", nullptr, &tok), 0);
    da_owner_t owner;
    std::memcpy(owner.text, tok.b, 28);
    da_util_t *u = nullptr;
    ASSERT_GE(daoputil(lib, &name, "ONE     ", &owner, DAF_CREATE | DAF_RDWR, &u), 0);
    ASSERT_EQ(u->ops.close(u, 0), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  const std::set<std::string> files = hpdom::names_in(dom);
  ASSERT_EQ(files.count("one.view.0.0.0.vorn9"), 1u);
  Conn other("OTHER");
  Assign a;
  a.path = dom;
  const int32_t id = other.assign(a);
  ASSERT_GT(id, 0);
  struct Case {
    std::string type;
    int32_t del, ren;  // the statuses answered
  } cases[] = {
      {"VIEW", static_cast<int32_t>(0x8000031a), static_cast<int32_t>(0x80000320)},
      {std::string("VIEW\0\0\0\0", 8), static_cast<int32_t>(0x80000216), static_cast<int32_t>(0x80000216)},
      {std::string("VIEW\0XYZ", 8), static_cast<int32_t>(0x80000216), static_cast<int32_t>(0x80000216)},
      {"VIEW XYZ", static_cast<int32_t>(0x80000216), static_cast<int32_t>(0x80000216)},
      // Another spelling of the type names the same files: the rights are the member's.
      {"view", static_cast<int32_t>(0x8000031a), static_cast<int32_t>(0x80000320)},
      {"View", static_cast<int32_t>(0x8000031a), static_cast<int32_t>(0x80000320)},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    ASSERT_EQ(other.call(6, member(id, "ONE", k.type).b), HP_REQ_DONE);
    EXPECT_EQ(other.reply().status(), k.del);
    ASSERT_EQ(other.call(7, member(id, "ONE", k.type).b + member(0, "TWO", k.type).b.substr(4)), HP_REQ_DONE);
    EXPECT_EQ(other.reply().status(), k.ren);
    EXPECT_EQ(hpdom::names_in(dom), files) << "the member stays as it was";
  }
}

// Two connections of the record-level proxy on one domain.
class ProxyLocks : public ::testing::Test {
 protected:
  datest::TmpDir tmp;
  std::string dom;
  Conn a{"ALICE"}, b{"BOB"};
  int32_t ida = 0, idb = 0;
  int32_t saved = 0;
  void SetUp() override {
    dom = tmp.sub("dom");
    for (const char *t : {"T1", "T3"}) hpdom::mktable(dom, t, false, "ANONYMOU");  // every user may alter them
    saved = hpgcblist.mode;
    hpgcblist.mode = HP_MODE_RLS;
    ASSERT_EQ(rlinit(nullptr), 0);  // as the proxy's start-up does: its domains share their libraries
    uintptr_t thread = 0x1000;
    for (Conn *c : {&a, &b}) {
      c->c.gcb->clthread = reinterpret_cast<hs_thread_t *>(thread += 0x10);
      hslock(&hpgcblist.mutex);
      HPDGCB *g = c->c.gcb, *head = &hpgcblist.head;
      g->next = head;
      g->prev = head->prev;
      head->prev->next = g;
      head->prev = g;
      hsunlock(&hpgcblist.mutex);
    }
    Assign x;
    x.path = dom;
    x.clientid = "APPA";
    ida = a.assign(x);
    x.clientid = "APPB";
    idb = b.assign(x);
    ASSERT_GT(ida, 0);
    ASSERT_GT(idb, 0);
  }
  void TearDown() override {
    for (Conn *c : {&a, &b}) {
      while (c->c.gcb->libs != nullptr) (void)hpfryhe(c->c.gcb->libs);
      hslock(&hpgcblist.mutex);
      c->c.gcb->prev->next = c->c.gcb->next;
      c->c.gcb->next->prev = c->c.gcb->prev;
      hsunlock(&hpgcblist.mutex);
    }
    hpgcblist.mode = saved;
  }
  // `k` removes the domain directory (`id`, its domain handle) while another connection keeps T1: the
  // removal reports that the directory could not go, T1 keeps every file and T3 is gone.
  void removal_keeps_t1(Conn &k, int32_t id) {
    std::set<std::string> t1;
    for (const std::string &f : hpdom::names_in(dom))
      if (f.rfind("t1.", 0) == 0) t1.insert(f);
    ASSERT_EQ(k.call(67, Body().text(dom).i32(static_cast<uint32_t>(id)).text("").b), HP_REQ_DONE);
    Reply rm = k.reply();
    EXPECT_EQ(rm.kind(), 76);
    EXPECT_LT(rm.status(), 0);
    std::set<std::string> left, others;
    for (const std::string &f : hpdom::names_in(dom)) (f.rfind("t1.", 0) == 0 ? left : others).insert(f);
    EXPECT_EQ(left, t1);
    for (const std::string &f : others) EXPECT_NE(f.rfind("t3.", 0), 0u) << f;
  }
  Reply lock(Conn &c, int32_t id, const std::string &name, int32_t action, const std::string &type = "") {
    EXPECT_EQ(c.call(83, member(id, name, type).i32(static_cast<uint32_t>(action)).b), HP_REQ_DONE);
    return c.reply();
  }
};

TEST_F(ProxyLocks, LockMatrix) {
  struct Step {
    const char *what;
    bool first;  // a, else b
    std::string name;
    int32_t action;
    int32_t flags;
    const char *holder;  // user of flag 0x10
  } steps[] = {
      {"a locks", true, "T1", 0, 0, nullptr},
      {"a locks again", true, "t1", 0, 0x4, nullptr},
      {"b meets a's lock, name in other case", false, "t1", 0, 0x10, "ALICE   "},
      {"b queries", false, "T1", 2, 0x10, "ALICE   "},
      {"b cannot release a's lock", false, "T1", 1, 0x10, "ALICE   "},
      {"a queries its own", true, "T1", 2, 0x4, nullptr},
      {"b releases what is not locked", false, "T3", 1, 0x8, nullptr},
      {"b queries a free member", false, "T3", 2, 0x8, nullptr},
      {"a releases", true, "T1", 1, 0, nullptr},
      {"b locks the freed member", false, "T1", 0, 0, nullptr},
      {"b releases", false, "T1", 1, 0, nullptr},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    Reply r = s.first ? lock(a, ida, s.name, s.action) : lock(b, idb, s.name, s.action);
    ASSERT_EQ(r.kind(), 94);
    EXPECT_EQ(r.length(), 40);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(static_cast<int32_t>(r.be(20)), s.flags);
    if (s.holder != nullptr) {
      EXPECT_EQ(r.raw.substr(24, 8), s.holder);
      EXPECT_EQ(r.raw.substr(32, 8), "APPA    ");
    } else {
      EXPECT_EQ(r.raw.substr(24, 16), std::string(16, '\0'));
    }
  }
  Reply bad = lock(a, ida, "T1", 0, "CATALOG");
  EXPECT_EQ(bad.kind(), 16);
  EXPECT_EQ(bad.status(), static_cast<int32_t>(0x80000377));
  hpgcblist.mode = HP_MODE_USER;
  Reply user = lock(a, ida, "T1", 0);
  EXPECT_EQ(user.status(), static_cast<int32_t>(0x80000378)) << "no explicit locks in a per-user server";
}

TEST_F(ProxyLocks, DeleteAndRenameMeetTheLock) {
  ASSERT_EQ(static_cast<int32_t>(lock(a, ida, "T1", 0).be(20)), 0);
  const int32_t inuse = hpwirestat(HP_RC_LKINUSE);
  struct Case {
    const char *what;
    bool first;
    int method;
    std::string body;
    int32_t kind, status;
  } cases[] = {
      {"b deletes a's locked member", false, 6, member(idb, "t1").b, 16, inuse},
      {"b renames it", false, 7, member(idb, "T1").b + member(0, "T9").b.substr(4), 16, inuse},
      {"a renames its own locked member", true, 7, member(ida, "T1").b + member(0, "T2").b.substr(4), 15, 0},
      {"b deletes under the lock's new name", false, 6, member(idb, "T2").b, 16, inuse},
      {"a deletes it", true, 6, member(ida, "T2").b, 14, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Conn &c = k.first ? a : b;
    ASSERT_EQ(c.call(k.method, k.body), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), k.kind);
    EXPECT_EQ(r.status(), k.status);
    if (k.kind == 16) {
      const std::string text = r.raw.substr(24);
      EXPECT_NE(text.find(std::to_string(hpconid(a.c.gcb))), std::string::npos) << "names the holder: " << text;
    }
  }
  EXPECT_EQ(static_cast<int32_t>(lock(b, idb, "T2", 2).be(20)), 0x8) << "the lock went with the member";
  // Deassigning drops the connection's locks on the domain.
  ASSERT_EQ(static_cast<int32_t>(lock(a, ida, "T3", 0).be(20)), 0);
  ASSERT_EQ(a.call(1, Body().i32(static_cast<uint32_t>(ida)).b), HP_REQ_DONE);
  EXPECT_EQ(a.reply().status(), 0);
  EXPECT_EQ(static_cast<int32_t>(lock(b, idb, "T3", 0).be(20)), 0);
}

// Table opens that meet another connection's explicit lock or member lock, a walk over the connections in
// the console's order (the connection list, a connection's library mutex, its domains' table-list locks) and
// a deassign that drops its explicit locks: the opens are refused with the holder named, and no two of these
// take the server's locks in opposite orders (which a thread checker reports as a possible deadlock).
TEST_F(ProxyLocks, RefusedOpensAndTheConsoleWalkTakeTheLocksInOneOrder) {
  ASSERT_EQ(static_cast<int32_t>(lock(a, ida, "T1", 0).be(20)), 0);
  hpoe::Open upd;
  upd.dom = ida;
  upd.name = "T3";
  upd.flags = 0x8;
  hpoe::Opened held = hpoe::open(a, upd);
  ASSERT_EQ(held.reply.kind(), 136) << std::hex << held.reply.status();
  struct Case {
    const char *what;
    const char *name;
    hs_rc_t status;
    int32_t holder;  // the connection the text names; 0: the holder the shared library's member lock named
  } cases[] = {
      {"b opens a's explicitly locked member", "t1", HP_RC_LKINUSE, hpconid(a.c.gcb)},
      {"b opens the member a has open for update", "T3", HP_RC_LKHELD, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    hpoe::Open in;
    in.dom = idb;
    in.name = k.name;
    hpoe::Opened r = hpoe::open(b, in);
    EXPECT_EQ(r.reply.kind(), 16);
    EXPECT_EQ(r.reply.status(), hpwirestat(k.status)) << std::hex << r.reply.status();
    const std::string text = r.reply.raw.substr(24);
    if (k.holder != 0) EXPECT_NE(text.find(std::to_string(k.holder)), std::string::npos) << "names the holder: " << text;
    else EXPECT_NE(text.find(") connection ID "), std::string::npos) << "names the holder: " << text;
  }
  // The console's walk over every connection's domains and their open tables.
  int tables = 0;
  hslock(&hpgcblist.mutex);
  for (HPDGCB *g : {a.c.gcb, b.c.gcb}) {
    hslock(&g->libmutex);
    for (hp_yhehdl_t *l = g->libs; l != nullptr; l = l->next) {
      hslock(&l->tablock);
      for (hp_yoehdl_t *t = l->tables; t != nullptr; t = t->next) ++tables;
      hsunlock(&l->tablock);
    }
    hsunlock(&g->libmutex);
  }
  hsunlock(&hpgcblist.mutex);
  EXPECT_EQ(tables, 1);
  ASSERT_EQ(a.call(YOECLS, hpoe::closebody(held.id)), HP_REQ_DONE);
  EXPECT_EQ(a.reply().status(), 0);
  // Deassigning drops a's explicit lock: b's open of T1 goes through.
  ASSERT_EQ(a.call(1, Body().i32(static_cast<uint32_t>(ida)).b), HP_REQ_DONE);
  EXPECT_EQ(a.reply().status(), 0);
  hpoe::Open in;
  in.dom = idb;
  in.name = "T1";
  hpoe::Opened r = hpoe::open(b, in);
  ASSERT_EQ(r.reply.kind(), 136) << std::hex << r.reply.status();
  ASSERT_EQ(b.call(YOECLS, hpoe::closebody(r.id)), HP_REQ_DONE);
  EXPECT_EQ(b.reply().status(), 0);
}

TEST_F(ProxyLocks, RenameOntoANameAnotherConnectionLocked) {
  // a locks a name no member has yet; b, holding no lock on its own member, renames onto that name.
  ASSERT_EQ(static_cast<int32_t>(lock(a, ida, "T5", 0).be(20)), 0);
  const int32_t inuse = hpwirestat(HP_RC_LKINUSE);
  struct Case {
    const char *what;
    bool first;
    std::string from, to;
    int32_t kind, status;
  } cases[] = {
      {"b renames T3 onto a's locked name", false, "T3", "t5", 16, inuse},
      {"a renames onto the name it locked itself", true, "T3", "T5", 15, 0},
      {"b renames T1 onto a free name", false, "T1", "T6", 15, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Conn &c = k.first ? a : b;
    const int32_t id = k.first ? ida : idb;
    ASSERT_EQ(c.call(7, member(id, k.from).b + member(0, k.to).b.substr(4)), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), k.kind);
    EXPECT_EQ(r.status(), k.status);
    if (k.kind == 16) {
      const std::string text = r.raw.substr(24);
      EXPECT_NE(text.find(std::to_string(hpconid(a.c.gcb))), std::string::npos) << "names the holder: " << text;
    }
  }
  ASSERT_EQ(b.call(2, member(idb, "T5").b), HP_REQ_DONE);
  EXPECT_EQ(b.reply().status(), 0) << "the member stands under a's locked name";
  ASSERT_EQ(b.call(2, member(idb, "T3").b), HP_REQ_DONE);
  EXPECT_EQ(b.reply().status(), 2104) << "and no longer under its old one";
}

TEST_F(ProxyLocks, AFailedRenameKeepsTheLocksItFound) {
  // a holds explicit locks on T1 and on T3, then renames T1 onto T3, a member that exists, which fails: both
  // locks stay a's, as before the rename.
  ASSERT_EQ(static_cast<int32_t>(lock(a, ida, "T1", 0).be(20)), 0);
  ASSERT_EQ(static_cast<int32_t>(lock(a, ida, "T3", 0).be(20)), 0);
  ASSERT_EQ(a.call(7, member(ida, "T1").b + member(0, "T3").b.substr(4)), HP_REQ_DONE);
  Reply r = a.reply();
  EXPECT_EQ(r.kind(), 16) << "the rename onto an existing member fails";
  for (const char *name : {"T1", "T3"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<int32_t>(lock(a, ida, name, 2).be(20)), 0x4) << "a still holds its lock";
    Reply other = lock(b, idb, name, 0);
    EXPECT_EQ(static_cast<int32_t>(other.be(20)), 0x10) << "b meets a's lock";
    if (static_cast<int32_t>(other.be(20)) == 0) (void)lock(b, idb, name, 1);
  }
}

TEST_F(ProxyLocks, RemovingTheDomainKeepsATableAnotherConnectionHasOpen) {
  // b reads T1 through the shared library while a removes the domain directory: T1 and its files stay, T3
  // goes, and the removal reports that the directory could not go.
  hpoe::Open in;
  in.dom = idb;
  in.name = "T1";
  hpoe::Opened r = hpoe::open(b, in);
  ASSERT_EQ(r.reply.kind(), 136) << std::hex << r.reply.status();
  ASSERT_NO_FATAL_FAILURE(removal_keeps_t1(a, ida));
  ASSERT_EQ(b.call(YOECLS, hpoe::closebody(r.id)), HP_REQ_DONE);
  EXPECT_EQ(b.reply().status(), 0);
  ASSERT_EQ(b.call(2, member(idb, "T1").b), HP_REQ_DONE);
  EXPECT_EQ(b.reply().status(), 0);
}

TEST_F(ProxyLocks, ALockHoldsThroughAnotherSpellingOfTheDomainPath) {
  // b assigns the domain a second time through a link to its directory: a's explicit lock on T1 holds there
  // too, for a lock, a delete and a rename; a's release frees it there as well.
  const std::string alias = tmp.sub("x") + "/alias";
  std::filesystem::create_directory_symlink(dom, alias);
  Assign x;
  x.path = alias;
  x.clientid = "APPB";
  const int32_t idl = b.assign(x);
  ASSERT_GT(idl, 0);
  ASSERT_EQ(static_cast<int32_t>(lock(a, ida, "T1", 0).be(20)), 0);
  const int32_t inuse = hpwirestat(HP_RC_LKINUSE);
  Reply q = lock(b, idl, "t1", 2);
  EXPECT_EQ(static_cast<int32_t>(q.be(20)), 0x10);
  EXPECT_EQ(q.raw.substr(24, 8), "ALICE   ");
  EXPECT_EQ(static_cast<int32_t>(lock(b, idl, "T1", 0).be(20)), 0x10);
  ASSERT_EQ(b.call(6, member(idl, "T1").b), HP_REQ_DONE);
  EXPECT_EQ(b.reply().status(), inuse) << "the delete meets a's lock";
  ASSERT_EQ(b.call(7, member(idl, "T1").b + member(0, "T9").b.substr(4)), HP_REQ_DONE);
  EXPECT_EQ(b.reply().status(), inuse) << "the rename meets a's lock";
  ASSERT_EQ(b.call(2, member(idl, "T1").b), HP_REQ_DONE);
  EXPECT_EQ(b.reply().status(), 0) << "T1 is still there";
  ASSERT_EQ(static_cast<int32_t>(lock(a, ida, "T1", 1).be(20)), 0);
  EXPECT_EQ(static_cast<int32_t>(lock(b, idl, "T1", 0).be(20)), 0) << "released, b may lock it";
  EXPECT_EQ(static_cast<int32_t>(lock(a, ida, "T1", 2).be(20)), 0x10) << "and a meets b's lock";
}

TEST_F(ProxyLocks, RemovingTheDomainKeepsATableAnotherConnectionLocked) {
  // a holds an explicit lock on T1 (and has it nowhere open); b removes the domain directory: T1 stays with
  // its files, T3 goes. a's own lock does not keep a from removing what it locked.
  ASSERT_EQ(static_cast<int32_t>(lock(a, ida, "T1", 0).be(20)), 0);
  ASSERT_NO_FATAL_FAILURE(removal_keeps_t1(b, idb));
  ASSERT_EQ(a.call(2, member(ida, "T1").b), HP_REQ_DONE);
  EXPECT_EQ(a.reply().status(), 0) << "T1 is whole";
  ASSERT_EQ(a.call(67, Body().text(dom).i32(static_cast<uint32_t>(ida)).text("").b), HP_REQ_DONE);
  EXPECT_EQ(a.reply().status(), 0) << "the holder removes it";
  EXPECT_FALSE(std::filesystem::exists(dom));
}

}  // namespace

namespace {

// A cluster table of the domain, made with its member table on create; `whole` asks for a cluster that may
// be deleted as a whole (CDFHEAD flag 0x4000).
void mkcluster(const std::string &dir, const char *name, bool whole) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = 1;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.options = DA_COPT_CLUSTER | DA_COPT_DYNAMIC | (whole ? DA_COPT_FLAG10 : 0);
  r.nslots = 4;
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("TESTER  ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  da_namestr_t v{};
  dataset::column(v, "X", DA_VT_NUM, 0, 8, 1);
  ASSERT_EQ(DADEFVARS(f, 1, &v), 0);
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

bool has_file(const std::string &dir, const std::string &prefix) {
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

// The member delete reaches cluster tables: one deletable as a whole goes; any other is refused with
// 0x8000039c and stays.
TEST(MemberMethods, DeleteOfClusterTables) {
  datest::TmpDir tmp;
  const std::string dom = tmp.sub("dom");
  ASSERT_NO_FATAL_FAILURE(mkcluster(dom, "KEEP", false));
  ASSERT_NO_FATAL_FAILURE(mkcluster(dom, "WHOLE", true));
  ASSERT_TRUE(has_file(dom, "keep.cdf"));
  ASSERT_TRUE(has_file(dom, "whole.cdf"));
  Conn c;
  Assign a;
  a.path = dom;
  const int32_t id = c.assign(a);
  ASSERT_GT(id, 0);
  ASSERT_EQ(c.call(6, member(id, "KEEP").b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), static_cast<int32_t>(0x8000039c));
  EXPECT_TRUE(has_file(dom, "keep.cdf"));
  ASSERT_EQ(c.call(6, member(id, "WHOLE").b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), 0);
  EXPECT_FALSE(has_file(dom, "whole.cdf"));
}

}  // namespace
