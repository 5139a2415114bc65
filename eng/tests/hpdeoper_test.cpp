// Operator and console requests against the fake peer: the golden frame of every supervisor method (body
// deciphered) and console request, the decoding of ACL, user-list, console and command replies, listing ends,
// error replies and the sound forms (a long member name sent whole, a 256-byte console text cut to 255).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakepeer.h"
#include "hpdemem.h"
#include "hpdeoper.h"
#include "hpdereq.h"
#include "hsenc64.h"
#include "hsmem.h"
#include "vvgcb.h"
#include "xpprint.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;

std::string pendingtext() {
  std::string all;
  const char *p;
  int32_t n;
  while (xpargnext(&p, &n) == 0) all.append(p, static_cast<size_t>(n));
  return all;
}

std::string pad(const std::string &s, size_t n) {
  std::string t = s;
  t.resize(n, ' ');
  return t;
}
// A 32-byte name field: 8 characters and 24 zero bytes.
std::string f32(const std::string &s) { return pad(s, 8) + std::string(24, '\0'); }

// A golden frame: little-endian header (code, total, "METH") and the body.
Bytes frame(uint32_t code, const Bytes &body) {
  Bytes b;
  fakepeer::put32(b, code, LITTLE);
  fakepeer::put32(b, static_cast<uint32_t>(12 + body.size()), LITTLE);
  fakepeer::puttext(b, "METH");
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
struct B {
  Bytes b;
  B &w(uint32_t v) {
    fakepeer::put32(b, v, BIG);
    return *this;
  }
  B &t(const std::string &s) {
    fakepeer::puttext(b, s);
    return *this;
  }
  B &q(uint64_t v) {
    fakepeer::put64(b, v);
    return *this;
  }
};

Bytes status(uint32_t code, uint32_t severity, const std::string &text) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(text.size() + 1), BIG);
  fakepeer::puttext(b, text);
  b.push_back(0);
  return fakepeer::reply(16, b, code, severity, LITTLE);
}

Bytes acl70(const std::string &name, const std::string &owner, int32_t general, int nentries, int32_t group) {
  B b;
  b.t(pad(name, 32)).t("DATA    ").t(pad(owner, 8)).w(static_cast<uint32_t>(general)).w(static_cast<uint32_t>(12 * nentries));
  for (int i = 0; i < nentries; i++) {
    b.t(pad("user" + std::to_string(i), 8));
    fakepeer::put32(b.b, 0x10001, LITTLE);
  }
  b.w(static_cast<uint32_t>(group)).t("GRP     ").t(pad("", 32));
  return fakepeer::reply(70, b.b, 0, 0, LITTLE);
}

class Oper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    std::memcpy(server_.platform, "LNX     ", 8);
    std::snprintf(server_.user, sizeof server_.user, "alice");
    lib_.server = &server_;
    lib_.id = 42;
    lib_.level = 52;
    lib_.srvpath = path_;
    lib_.srvpathlen = static_cast<int32_t>(std::strlen(path_));
  }
  void TearDown() override { closeconn(); }
  void connect(Peer &peer, bool console) {
    service_ = peer.service();
    conn_ = static_cast<hpde_conn_t *>(hpdepalloc(sizeof(hpde_conn_t)));
    conn_->host = host_;
    conn_->hostmax = 128;
    conn_->service = service_.data();
    conn_->bufflags = 3;
    conn_->rcvmode = HPDE_RM_LENGTH;
    ASSERT_EQ(hpdesockopen(conn_), 0);
    h_ = hpde_ophdl_t{};
    h_.lib = &lib_;
    h_.libconn = conn_;
    h_.conn = conn_;
    h_.nonce = 0x5151;
    h_.console = console ? 1 : 0;
  }
  void closeconn() {
    if (conn_ != nullptr) {
      hpdesockclose(conn_);
      hpdepfree(conn_);
      conn_ = nullptr;
    }
  }
  // One call against a peer that receives one request and answers with `answers`: the request received.
  Bytes run(bool console, const std::function<hs_rc_t(hpde_ophdl_t *)> &call, const Bytes &answers, hs_rc_t *rc) {
    Peer peer;
    if (console)
      peer.accept().recvframe(LITTLE);
    else
      peer.accept().recvenc(LITTLE);
    peer.send(answers).recvall();
    peer.start();
    connect(peer, console);
    pendingtext();
    *rc = call(&h_);
    closeconn();
    auto got = peer.received();
    return got.empty() ? Bytes{} : got[0];
  }

  char host_[128] = "127.0.0.1";
  char path_[32] = "/data/dom";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
  hpde_ophdl_t h_{};
};

TEST_F(Oper, SupervisorMethodFrames) {
  const Bytes ok66 = fakepeer::reply(66, B().w(0).b, 0, 0, LITTLE);
  const Bytes ok67 = fakepeer::reply(67, {}, 0, 0, LITTLE);
  struct Case {
    const char *what;
    std::function<hs_rc_t(hpde_ophdl_t *)> call;
    Bytes answer;
    Bytes frame;
  } cases[] = {
      {"':' with a name at protocol level 52: the member's path with its NUL counted",
       [](hpde_ophdl_t *h) {
         char user[8];
         std::memcpy(user, "bob     ", 8);
         return hpcsousr(h, user, "SALES   ");
       },
       ok66, frame(':', B().t("bob     ").w(17).t(std::string("/data/dom/.SALES") + '\0').b)},
      {"'>' with a blank qualifier: A the name, B the qualifier",
       [](hpde_ophdl_t *h) {
         hpde_aclinfo_t *a = nullptr;
         return hpcsolstr(h, "SALESLONGNAME", "DATA    ", "        ", &a, 1) == 1 ? 0 : -1;
       },
       status(1502, 1, "end"), frame('>', B().t(f32("SALESLON")).t("DATA    ").t(f32("        ")).b)},
      {"'?' with a qualifier: A the qualifier, B the name",
       [](hpde_ophdl_t *h) {
         hpde_aclrow_t r{};
         return hpcsolstq(h, "SALES", "DATA    ", "AMOUNT  ", &r, 1) == 1 ? 0 : -1;
       },
       status(1502, 1, "end"), frame('?', B().t(f32("AMOUNT")).t("DATA    ").t(f32("SALES")).b)},
      {"';' with two flag words",
       [](hpde_ophdl_t *h) { return hpcsoacladd(h, "SALES", "DATA    ", " ", 1 | 2, "        ", 8); }, ok67,
       frame(';', B().t(f32("SALES")).t("DATA    ").t("        ").w(3).w(8).t(f32(" ")).b)},
      {"'<' with general and group flags",
       [](hpde_ophdl_t *h) {
         hpde_aclrow_t r{};
         return hpcsolstl(h, "SALES", "DATA    ", " ", 0x10001, &r, 1, 16) == 1 ? 0 : -1;
       },
       status(1502, 1, "end"), frame('<', B().t(f32("SALES")).t("DATA    ").w(0x10001).w(16).t(f32(" ")).b)},
      {"'=' with a user and flags",
       [](hpde_ophdl_t *h) {
         hpde_aclrow_t r{};
         return hpcsolste(h, "SALES", "DATA    ", " ", "carol", 2, &r, 1) == 1 ? 0 : -1;
       },
       status(1502, 1, "end"), frame('=', B().t(f32("SALES")).t("DATA    ").t("carol   ").w(2).t(f32(" ")).b)},
      {"'M' with its command",
       [](hpde_ophdl_t *h) {
         char *out = nullptr;
         int32_t n = -1;
         hs_rc_t rc = hpcsosys(h, "hostname", 8, &out, &n);
         return rc == 0 && n == 0 ? 0 : -1;  // empty output: length 0
       },
       fakepeer::reply(0, B().w(0).b, 0, 0, LITTLE), frame('M', B().w(8).t("hostname").b)},
  };
  for (const auto &c : cases) {
    hs_rc_t rc = -1;
    Bytes got = run(false, c.call, c.answer, &rc);
    EXPECT_EQ(rc, 0) << c.what << " " << pendingtext();
    EXPECT_EQ(got, c.frame) << c.what;
  }
}

TEST_F(Oper, UserTakesTheLoginUserAndLevelZeroSendsThePath) {
  for (int level : {0, 52}) {
    lib_.level = level;
    char user[8];
    std::memset(user, ' ', 8);
    hs_rc_t rc = -1;
    Bytes got = run(false, [&](hpde_ophdl_t *h) { return hpcsousr(h, user, " "); },
                    fakepeer::reply(66, B().w(0).b, 0, 0, LITTLE), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(user, 8), "alice   ");
    EXPECT_EQ(got, frame(':', B().t("alice   ").w(9).t("/data/dom").b));
  }
  lib_.level = 0;
  char user[8];
  std::memcpy(user, "bob     ", 8);
  hs_rc_t rc = -1;
  Bytes got = run(false, [&](hpde_ophdl_t *h) { return hpcsousr(h, user, "SALES"); },
                  fakepeer::reply(66, B().w(0).b, 0, 0, LITTLE), &rc);
  EXPECT_EQ(got, frame(':', B().t("bob     ").w(9).t("/data/dom").b));
}

TEST_F(Oper, AclListingDecodesEachAclThenEnds) {
  Bytes answers = acl70("SALES", "alice", 0x10003, 2, 8);
  Bytes second = acl70("STOCK", "bob", 1, 0, 0);
  Bytes end = status(1502, 1, "NOTE: end of list");
  answers.insert(answers.end(), second.begin(), second.end());
  answers.insert(answers.end(), end.begin(), end.end());
  std::vector<hpde_aclinfo_t *> acls;
  hs_rc_t rc = -1;
  run(false,
      [&](hpde_ophdl_t *h) {
        hpde_aclinfo_t *a = nullptr;
        hs_rc_t r;
        for (int32_t first = 1; (r = hpcsolstr(h, "_ALL_", "DATA    ", " ", &a, first)) == 0; first = 0) acls.push_back(a);
        return r;
      },
      answers, &rc);
  EXPECT_EQ(rc, 1);
  ASSERT_EQ(acls.size(), 2u);
  EXPECT_EQ(std::string(acls[0]->name, 8), "SALES   ");
  EXPECT_EQ(std::string(acls[0]->owner, 8), "alice   ");
  EXPECT_EQ(acls[0]->general, 0x10003);
  EXPECT_EQ(acls[0]->nentries, 2);
  EXPECT_EQ(std::string(acls[0]->entries + 12, 8), "user1   ");
  EXPECT_EQ(fakepeer::get32(reinterpret_cast<const uint8_t *>(acls[0]->entries + 20), LITTLE), 0x10001u);
  EXPECT_EQ(acls[0]->group, 8);
  EXPECT_EQ(std::string(acls[0]->groupname, 8), "GRP     ");
  EXPECT_EQ(std::string(acls[1]->name, 8), "STOCK   ");
  EXPECT_EQ(acls[1]->nentries, 0);
  for (auto *a : acls) {
    hpdepfree(a->entries);
    hpdepfree(a);
  }
}

TEST_F(Oper, ErrorRepliesAndDamagedBodies) {
  struct Case {
    const char *what;
    Bytes answer;
    hs_rc_t rc;
    std::string pending;
  } cases[] = {
      {"no matching ACL: the server's text", status(0x8000034b, 2, "No ACL matched."), HPDE_RC_FAILED,
       "No ACL matched."},
      {"2104 is in use", status(2104, 2, "x"), HPDE_RC_INUSE, ""},
      {"an entry length beyond the reply", fakepeer::reply(70, B().t(std::string(48, ' ')).w(0).w(120).b, 0, 0, LITTLE),
       HPDE_RC_FAILED, ""},
      {"an entry length that is no whole number of entries",
       fakepeer::reply(70, B().t(std::string(48, ' ')).w(0).w(5).t("12345").w(0).t(std::string(40, ' ')).b, 0, 0,
                       LITTLE),
       HPDE_RC_FAILED, ""},
  };
  for (const auto &c : cases) {
    hs_rc_t rc = -1;
    hpde_aclinfo_t *a = nullptr;
    run(false, [&](hpde_ophdl_t *h) { return hpcsolstr(h, "SALES", "DATA    ", " ", &a, 1); }, c.answer, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(a, nullptr) << c.what;
    if (!c.pending.empty()) {
      EXPECT_EQ(pendingtext(), c.pending) << c.what;
    }
  }
}

TEST_F(Oper, UserListIsDeciphered) {
  Bytes plain = B().w(32).t("alice   ").w(4711).w(5001).t("bob     ").w(4712).w(5002).b;
  Bytes enc(static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size()))));
  std::copy(plain.begin(), plain.end(), enc.begin());
  hsenc64k(enc.data(), static_cast<int>(plain.size()), static_cast<int>(enc.size()));
  Bytes answer = fakepeer::replyhdr(47, static_cast<uint32_t>(20 + plain.size()), 0, 0, LITTLE);
  answer.insert(answer.end(), enc.begin(), enc.end());
  char *list = nullptr;
  int32_t n = 0;
  hs_rc_t rc = -1;
  Bytes got = run(false, [&](hpde_ophdl_t *h) { return hpcsoconn(h, &list, &n); }, answer, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, frame('&', B().w(0x5151).b));
  ASSERT_EQ(n, 32);
  EXPECT_EQ(std::string(list, 8), "alice   ");
  EXPECT_EQ(fakepeer::get32(reinterpret_cast<const uint8_t *>(list + 28), BIG), 5002u);
  hpdepfree(list);
  // A body that does not decipher: 1.
  Bytes bad = fakepeer::replyhdr(47, static_cast<uint32_t>(20 + plain.size()), 0, 0, LITTLE);
  bad.insert(bad.end(), enc.size(), '~');
  list = nullptr;
  run(false, [&](hpde_ophdl_t *h) { return hpcsoconn(h, &list, &n); }, bad, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(list, nullptr);
  // A body the client cannot make room for (the memory manager held up to 100 MiB below its limit) stays
  // unread on the connection, which is therefore broken rather than left for the next request.
  Bytes big = fakepeer::replyhdr(47, (200u << 20) + 20, 0, 0, LITTLE);
  big.insert(big.end(), enc.begin(), enc.end());
  int32_t eos = -1;
  run(false,
      [&](hpde_ophdl_t *h) {
        xm_stats_t st{};
        xmstats(&st);
        void *ballast = xmalloc(XM_POOL_PROCESS, st.limit - st.held - (100u << 20), 0);
        EXPECT_NE(ballast, nullptr);
        const hs_rc_t r = hpcsoconn(h, &list, &n);
        xmfree(XM_POOL_PROCESS, ballast, -1);
        eos = h->conn->eos;
        return r;
      },
      big, &rc);
  EXPECT_EQ(rc, HPDE_RC_NOMEM);
  EXPECT_EQ(eos, 1);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Oper, ConsoleRequestFrames) {
  const Bytes simple = fakepeer::reply(97, {}, 0, 0, LITTLE);
  const std::string twenty = "MONTHLY_SALES_REPORT";  // 20 characters: more than 8
  struct Case {
    const char *what;
    std::function<hs_rc_t(hpde_ophdl_t *)> call;
    Bytes answer;
    Bytes frame;
  } cases[] = {
      {"85 sends the whole member name, zero-filled",
       [&](hpde_ophdl_t *h) { return hpcopunlock(h, twenty.c_str(), 7, 2); }, simple,
       frame(85, B().w(42).t(twenty + std::string(12, '\0')).w(2).q(7).b)},
      {"85 asking who holds the lock", [](hpde_ophdl_t *h) { return hpcopunlock(h, "T1", -1, 1); }, simple,
       frame(85, B().w(42).t(std::string("T1") + std::string(30, '\0')).w(1).q(~0ull).b)},
      {"86 kill", [](hpde_ophdl_t *h) { return hpcopkill(h, 1234, 0); }, simple, frame(86, B().w(1234).w(2).b)},
      {"86 cancel", [](hpde_ophdl_t *h) { return hpcopkill(h, 1234, 1); }, simple, frame(86, B().w(1234).w(1).b)},
      {"64 operator mode", [](hpde_ophdl_t *h) { return hpcopermode(h, 1); }, simple, frame(64, B().w(1).b)},
      {"65 proxy control",
       [](hpde_ophdl_t *h) {
         struct {
           hpde_proxyrec_t r;
           char more[8];
         } p{};
         p.r.first = 1;
         p.r.second = 2;
         p.r.third = 3;
         std::memcpy(p.r.text, "ab", 3);
         return hpcopproxy(h, 9, &p.r);
       },
       simple, frame(65, B().w(9).w(2).w(1).w(3).w(3).t(std::string("ab") + '\0').b)},
      {"84 has no body",
       [](hpde_ophdl_t *h) {
         hpde_conuser_t u{};
         return hpccon84(h, &u, 1) == 1 ? 0 : -1;
       },
       status(773, 1, "end"), frame(84, {})},
      {"43 names the user",
       [](hpde_ophdl_t *h) {
         hpde_conmem_t m{};
         hs_rc_t rc = hpccon43(h, &m, 1, "alice");
         return rc == 0 && m.count == 1 && std::string(m.member, 8) == "SALES   " && std::string(m.user, 8) == "alice   " &&
                        m.flags == 6
                    ? 0
                    : -1;
       },
       fakepeer::reply(0, B().w(1).w(1).t(pad("SALES", 32)).t("RAWRAWRA").w(5).w(6).b, 0, 0, LITTLE),
       frame(43, B().t("alice   ").b)},
  };
  for (const auto &c : cases) {
    hs_rc_t rc = -1;
    Bytes got = run(true, c.call, c.answer, &rc);
    EXPECT_EQ(rc, 0) << c.what << " " << pendingtext();
    EXPECT_EQ(got, c.frame) << c.what;
  }
}

// 44 and 47: the member's record, then one record per index it counts (kind 43 before the thread state,
// kind 50 last). The first index record lands in the second block and every one is read, so that the next
// request on the console reads its own reply (here the end of a listing).
TEST_F(Oper, MemberRecordsAndTheirIndexRecords) {
  auto idxrec = [](const std::string &name) {
    return fakepeer::reply(44, B().t(pad(name, 32)).w(0).w(0).b, 0, 0, LITTLE);
  };
  struct Case {
    const char *what;
    int32_t code;
    Bytes record;
    int nidx;
  } cases[] = {
      {"47, a data set with two indexes", 47,
       fakepeer::reply(50, B().t(pad("SALES", 32)).w(0).w(10).w(24).w(2).b, 0, 0, LITTLE), 2},
      {"44, an open member with one index", 44,
       fakepeer::reply(43, B().t(pad("SALES", 32)).w(0).w(10).w(1).w(3).b, 0, 0, LITTLE), 1},
      {"44, an open member without indexes", 44,
       fakepeer::reply(43, B().t(pad("SALES", 32)).w(0).w(10).w(0).w(3).b, 0, 0, LITTLE), 0},
  };
  for (const auto &c : cases) {
    Bytes answers = c.record;
    for (int i = 0; i < c.nidx; i++) {
      Bytes r = idxrec("IX" + std::to_string(i + 1));
      answers.insert(answers.end(), r.begin(), r.end());
    }
    Bytes end = status(773, 1, "end");
    answers.insert(answers.end(), end.begin(), end.end());
    char first[192], second[192];
    std::memset(second, 0, sizeof second);
    hs_rc_t rc = -1, next = -1;
    Bytes got = run(true,
                    [&](hpde_ophdl_t *h) {
                      hs_rc_t r = c.code == 44 ? hpccon44(h, first, "alice", "SALES", second, 1)
                                               : hpccon47(h, first, "alice", "SALES", second, 1);
                      // A further request: a listing that ends at once.
                      hpde_conuser_t u{};
                      next = hpccon84(h, &u, 1);
                      return r;
                    },
                    answers, &rc);
    EXPECT_EQ(rc, 0) << c.what << " " << pendingtext();
    EXPECT_EQ(next, 1) << c.what;
    EXPECT_EQ(got, frame(c.code, B().t("alice   ").t(pad("SALES", 32)).b)) << c.what;
    int32_t kind = 0;
    std::memcpy(&kind, first, 4);
    EXPECT_EQ(kind, c.code == 44 ? 43 : 50) << c.what;
    EXPECT_EQ(std::string(first + 20, 5), "SALES") << c.what;
    std::memcpy(&kind, second, 4);
    if (c.nidx > 0) {
      EXPECT_EQ(kind, 44) << c.what;
      EXPECT_EQ(std::string(second + 20, 3), "IX1") << c.what;
    } else {
      EXPECT_EQ(kind, 0) << c.what;
    }
  }
}

TEST_F(Oper, ConsoleListingsAndTexts) {
  // 84: one record per connection, then the end.
  Bytes users = fakepeer::reply(95, B().w(11).t("alice   ").t("osalice ").b, 0, 0, LITTLE);
  Bytes u2 = fakepeer::reply(95, B().w(12).t("alice   ").t("osalice ").b, 0, 0, LITTLE);
  Bytes end = status(773, 1, "end");
  users.insert(users.end(), u2.begin(), u2.end());
  users.insert(users.end(), end.begin(), end.end());
  std::vector<int32_t> ids;
  hs_rc_t rc = -1;
  run(true,
      [&](hpde_ophdl_t *h) {
        hpde_conuser_t u{};
        hs_rc_t r;
        for (int32_t first = 1; (r = hpccon84(h, &u, first)) == 0; first = 0) ids.push_back(u.id);
        return r;
      },
      users, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ids, (std::vector<int32_t>{11, 12}));
  // 40: texts of 255, 256 and 300 bytes keep their first 255; 40 sends 8 zero bytes.
  struct Case {
    size_t n;
    uint8_t len;
  } cases[] = {{10, 10}, {255, 255}, {256, 255}, {300, 255}};
  for (const auto &c : cases) {
    const std::string text(c.n, 'x');
    Bytes answer = fakepeer::reply(0, B().w(1).w(1).w(static_cast<uint32_t>(c.n)).t(text).t("RAW1RAW1").w(9).t("RAW2RAW2").b,
                                   0, 0, LITTLE);
    hpde_conrow_t row{};
    Bytes got = run(true, [&](hpde_ophdl_t *h) { return hpccon40(h, &row, 1); }, answer, &rc);
    EXPECT_EQ(rc, 0) << c.n;
    EXPECT_EQ(got, frame(40, Bytes(8, 0)));
    EXPECT_EQ(row.textlen, c.len) << c.n;
    EXPECT_EQ(std::string(row.text, row.textlen), text.substr(0, c.len));
    EXPECT_EQ(row.value, 9);
    EXPECT_EQ(std::string(row.raw2, 8), "RAW2RAW2");
  }
}

TEST_F(Oper, OpenRefusalsBeforeAnyConnection) {
  // Slot 148 on a library whose console port is unknown: 1, nothing allocated.
  hpde_lib_t *lib = &lib_;
  hpde_ophdl_t *h = reinterpret_cast<hpde_ophdl_t *>(&lib_);
  EXPECT_EQ(hpdeopercons2(&lib, &h), 1);
  EXPECT_EQ(h, reinterpret_cast<hpde_ophdl_t *>(&lib_));
  // A broken handle connection: (2,79), nothing sent.
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer, true);
  conn_->eos = 1;
  EXPECT_EQ(hpcopkill(&h_, 1, 2), HPDE_RC_FAILED);
  EXPECT_EQ(pendingtext(), "VORN_ERROR: The server has disconnected.");
  closeconn();
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].empty());
}

}  // namespace
