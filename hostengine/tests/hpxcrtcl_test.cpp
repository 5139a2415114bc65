// The dynamic cluster, truncate, constraint, WHERE ADD and grid cluster slots against the fake peer: the
// request frames (the earlier forms of CREATE and LIST byte for byte), the forms chosen by the server's
// version and release word, the lock line, the error texts of every severity, the verbose listing's range
// replies and its failures, the key area of the truncate, the grid cluster listing and the node listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hpxaddcon.h"
#include "hpxcrtcl.h"
#include "hpxcrtclgrd.h"
#include "hpxdsock.h"
#include "hpxlistclgrd.h"
#include "hpxmem.h"
#include "hpxoper.h"
#include "hpxxchg.h"
#include "mcmacvar.h"
#include "mcutil.h"
#include "peerlib.h"
#include "vrnorec.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;

Bytes be(std::initializer_list<int32_t> words) {
  Bytes b;
  for (int32_t w : words) fakepeer::put32(b, static_cast<uint32_t>(w), BIG);
  return b;
}
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes txt(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string pad(const std::string &s, size_t n = 32) { return s + std::string(n - s.size(), ' '); }
Bytes name32(const std::string &s) { return txt(pad(s)); }
// A request frame as the engine sends it to an "NT" server: the header in its order, the body big-endian.
Bytes frame(int32_t method, const Bytes &body) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(method), LITTLE);
  fakepeer::put32(b, static_cast<uint32_t>(12 + body.size()), LITTLE);
  b = b + txt("METH");
  return b + body;
}
Bytes ok(const Bytes &body = be({0})) { return fakepeer::reply(12, body, 0, 0, LITTLE); }
Bytes answer(int32_t status, int32_t severity, const Bytes &body = be({0})) {
  return fakepeer::reply(12, body, static_cast<uint32_t>(status), static_cast<uint32_t>(severity), LITTLE);
}
int32_t word(const Bytes &b, size_t at) { return static_cast<int32_t>(fakepeer::get32(b.data() + at, BIG)); }

struct HpxCluster : peerlib::PeerLib {
  hpxoper_t op{};
  void SetUp() override {
    PeerLib::SetUp();
    lib.libid = 77;
    std::memcpy(lib.libref, "CLIB    ", 8);
    conn->level = 52;
    op.lib = &lib;
  }
  void TearDown() override {
    for (hpxmem_t *m : mems_) mcnfree(m);
    PeerLib::TearDown();
  }
  // An open member record of member `name` with handle ID 9 (a cluster table when yinfolen is not 0).
  hpxmrec_t member(const char *name, const char *type = "DATA    ", int32_t yinfolen = 0) {
    auto *m = static_cast<hpxmem_t *>(mcnalloc(sizeof(hpxmem_t)));
    std::memset(m, 0, sizeof *m);
    m->lib = &lib;
    m->mid = 9;
    m->yinfolen = yinfolen;
    mems_.push_back(m);
    hpxmrec_t rec{};
    rec.mem = m;
    auto *r = reinterpret_cast<char *>(&rec);
    const auto n = static_cast<int16_t>(std::strlen(name));
    std::memcpy(r + 152, &n, 2);
    std::memcpy(r + 154, name, static_cast<size_t>(n));
    std::memcpy(r + 186, type, 8);
    return rec;
  }
  void freeres(void *p) {
    if (p != nullptr) mcfree(mcnctx()->pool2, p);
  }
  std::vector<hpxmem_t *> mems_;
};

const std::string kNames = pad("T1") + pad("T2") + pad("T3");

// The earlier forms byte for byte: CREATE by method 93 (a text length 0 where the option bits would be,
// DELETE=YES alone does not stop it, UNIQUEINDEX=NO is not sent at all) and LIST by method 96 (without the
// slot count and state word on release 4).
TEST_F(HpxCluster, EarlierFormsOfCreateAndList) {
  peer.recvframe(LITTLE).send(ok()).recvframe(LITTLE).send(ok(name32("CL") + be({64}) + txt(kNames.substr(0, 64))));
  connect();
  lib.level = 12;
  conn->level = 12;
  conn->release = 1;
  EXPECT_EQ(hpxcrtcl(&op, pad("CL").c_str(), 3, kNames.c_str(), -1, 1), 1);
  EXPECT_EQ(hpxcrtcl(&op, pad("CL").c_str(), 3, kNames.c_str(), -1, 9), 1);
  EXPECT_EQ(hpxcrtcl(&op, pad("CL").c_str(), 3, kNames.c_str(), -1, 8), 0);
  conn->release = 4;
  char *names = nullptr;
  int32_t count = 0, slots = 0, state = 0, nvars = 5;
  hpxclvar_t *vars = nullptr;
  hpxclmm_t *mms = nullptr;
  ASSERT_EQ(hpxlistcl(&op, pad("CL").c_str(), &names, &count, &slots, &state, 1, &nvars, &vars, &mms), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(slots, -1);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(nvars, 5);
  EXPECT_EQ(vars, nullptr);
  EXPECT_EQ(std::string(names, 64), kNames.substr(0, 64));
  freeres(names);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], frame(93, be({77}) + name32("CL") + be({-1, 96}) + txt(kNames) + be({0})));
  EXPECT_EQ(got[0].size(), 60u + 96);
  EXPECT_EQ(got[1], frame(96, be({77}) + name32("CL")));
}

// The form each server gets: version 52 takes the current methods, whose option word keeps only the values
// 1 and 8; a version-12 server takes LIST's earlier form below release 7 (with the two words from release
// 5) and MODIFY not at all below release 3.
TEST_F(HpxCluster, FormsByVersionAndRelease) {
  peer.recvframe(LITTLE).send(ok()).recvframe(LITTLE).send(ok())
      .recvframe(LITTLE).send(ok(name32("CL") + be({4, 5, 0})))
      .recvframe(LITTLE).send(ok(name32("CL") + be({10, 4, 0, 0})));
  connect();
  EXPECT_EQ(hpxcrtcl(&op, pad("CL").c_str(), 3, kNames.c_str(), 10, 15), 0);
  EXPECT_EQ(hpxcrtcl(&op, pad("CL").c_str(), 0, nullptr, -1, 0), 0);
  char *names = nullptr;
  int32_t count = 7, slots = 0, state = 0, nvars = 5;
  lib.level = conn->level = 12;
  conn->release = 5;
  ASSERT_EQ(hpxlistcl(&op, pad("CL").c_str(), &names, &count, &slots, &state, 0, &nvars, nullptr, nullptr), 0);
  EXPECT_EQ(slots, 4);
  EXPECT_EQ(state, 5);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(names, nullptr);
  conn->release = 2;
  EXPECT_EQ(hpxmodcl(&op, pad("CL").c_str(), 1, pad("X").c_str(), 1), 1);
  conn->release = 7;
  ASSERT_EQ(hpxlistcl(&op, pad("CL").c_str(), &names, &count, &slots, &state, 1, &nvars, nullptr, nullptr), 0);
  EXPECT_EQ(slots, 10);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(nvars, 5);  // no members: the variable count is not stored
  const auto got = requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], frame(100, be({77}) + name32("CL") + be({10, 96}) + txt(kNames) + be({9})));
  EXPECT_EQ(got[1], frame(100, be({77}) + name32("CL") + be({-1, 0, 0})));
  EXPECT_EQ(got[1].size(), 60u);
  EXPECT_EQ(got[2], frame(96, be({77}) + name32("CL")));
  EXPECT_EQ(got[3], frame(102, be({77}) + name32("CL") + be({8})));
}

// A member held by another process: the lock line with the 80-byte member identification and the holder
// text, "N/A" for an "NT      " server, the server's text for any other; UNDO's own holder text.
TEST_F(HpxCluster, LockLineOfAHeldMember) {
  peer.recvframe(LITTLE).send(answer(2548, 1, fakepeer::msgblock(std::string("pid 42", 7))));
  connect();
  EXPECT_EQ(hpxaddcl(&op, pad("CL").c_str(), 1, pad("T1").c_str()), HPX_RC_CLLOCK);
  auto in = inserts();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0], "MEMBER  ");
  ASSERT_EQ(in[1].size(), 80u);
  EXPECT_EQ(in[1].substr(0, 8), "CLIB    ");
  EXPECT_EQ(in[1].substr(8, 24), std::string(24, '\0'));
  int16_t n = 0;
  std::memcpy(&n, in[1].data() + 32, 2);
  EXPECT_EQ(n, 32);
  EXPECT_EQ(in[1].substr(34, 32), pad("CL"));
  EXPECT_EQ(in[1].substr(66, 8), "DATA    ");
  EXPECT_EQ(in[1].substr(74), std::string(6, '\0'));
  EXPECT_EQ(in[2], std::string("process N/A", 12));
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame(95, be({77}) + name32("CL") + be({32}) + name32("T1")));
}

TEST_F(HpxCluster, LockLineCarriesTheServersTextOnOtherPlatforms) {
  std::memcpy(conn->platform, "LINUX   ", 8);
  peer.recvframe(BIG).send(fakepeer::reply(12, fakepeer::msgblock(std::string("pid 42", 7)), 2550, 2, BIG));
  connect();
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxundocl(&op, pad("CL").c_str(), &t, &tl), HPX_RC_CLLOCK);
  auto in = inserts();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[2], std::string("this same process pid 42", 25));
  EXPECT_EQ(t, nullptr);
  requests();
}

// UNDO: an error reply with a text is an error (the text the insert of the failure); a note's text reaches
// the caller; no text, no error: 0.
TEST_F(HpxCluster, UndoTextsByseverity) {
  peer.recvframe(LITTLE).send(answer(1999, 2, fakepeer::msgblock(std::string("cannot undo", 12))))
      .recvframe(LITTLE).send(answer(0, 0, fakepeer::msgblock(std::string("undone 3", 9))))
      .recvframe(LITTLE).send(ok());
  connect();
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxundocl(&op, pad("CL").c_str(), &t, &tl), HPX_RC_FAILED);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(inserts(), std::vector<std::string>{std::string("cannot undo", 12)});
  EXPECT_EQ(hpxundocl(&op, pad("CL").c_str(), &t, &tl), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t, static_cast<size_t>(tl)), std::string("undone 3", 9));
  freeres(t);
  t = nullptr;
  EXPECT_EQ(hpxundocl(&op, pad("CL").c_str(), &t, &tl), 0);
  EXPECT_EQ(t, nullptr);
  const auto got = requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], frame(94, be({77}) + name32("CL")));
  EXPECT_EQ(got[0].size(), 48u);
}

// The verbose listing: the acknowledgement byte, then one range reply a variable, its name upper-cased and
// its block widths per member; a range reply for a missing table fails with 0x80403809 and hands back no
// arrays (nothing left allocated but the member names).
TEST_F(HpxCluster, VerboseListingAndItsFailure) {
  const Bytes first = ok(name32("CL") + be({-1, 4, 96}) + txt(kNames) + be({1}));
  const Bytes range = ok(name32("x") + Bytes{1} + be({24}) + txt("       1       2       3") + be({24}) +
                         txt("       7       8       .") + be({0}));
  peer.recvframe(LITTLE).send(first).recv(1).send(range)
      .recvframe(LITTLE).send(first).recv(1).send(answer(2104, 2, fakepeer::msgblock("gone")));
  connect();
  char *names = nullptr;
  int32_t count = 0, slots = 0, state = 0, nvars = 0;
  hpxclvar_t *vars = nullptr;
  hpxclmm_t *mms = nullptr;
  ASSERT_EQ(hpxlistcl(&op, pad("CL").c_str(), &names, &count, &slots, &state, 1, &nvars, &vars, &mms), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(state, 4);
  ASSERT_EQ(nvars, 1);
  ASSERT_NE(vars, nullptr);
  EXPECT_EQ(std::string(vars[0].name, 32), pad("X"));
  ASSERT_EQ(vars[0].mm, &mms[0]);
  EXPECT_EQ(mms[0].type, 1);
  EXPECT_EQ(mms[0].width1, 8);
  EXPECT_EQ(mms[0].width2, 8);
  EXPECT_EQ(std::string(mms[0].block1 + 8, 8), "       2");
  EXPECT_EQ(std::string(mms[0].block2 + 16, 8), "       .");
  hpxclvarfree(nvars, vars, mms);
  freeres(names);
  names = nullptr;
  EXPECT_EQ(hpxlistcl(&op, pad("CL").c_str(), &names, &count, &slots, &state, 1, &nvars, &vars, &mms),
            HPX_RC_NOOBJ);
  EXPECT_EQ(vars, nullptr);
  EXPECT_EQ(mms, nullptr);
  ASSERT_NE(names, nullptr);
  freeres(names);
  const auto got = requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], Bytes{0});
  EXPECT_EQ(got[3], Bytes{0});
}

// The first reply of a current LIST is an error only at severity 2, and there a missing table comes with
// the server's text (0x80000805), not 0x80403809.
TEST_F(HpxCluster, ListErrorOfTheFirstReply) {
  peer.recvframe(LITTLE).send(answer(2104, 2, fakepeer::msgblock(std::string("no cluster", 11))));
  connect();
  char *names = nullptr;
  int32_t count = 0, slots = 0, state = 0, nvars = 0;
  EXPECT_EQ(hpxlistcl(&op, pad("CL").c_str(), &names, &count, &slots, &state, 0, &nvars, nullptr, nullptr),
            HPX_RC_FAILED);
  EXPECT_EQ(inserts(), std::vector<std::string>{std::string("no cluster", 11)});
  requests();
}

// MODIFY: the operation word, an error with a text issued as an error line (result 2), an error without
// one 0x80000805 and nothing issued.
TEST_F(HpxCluster, ModifyResults) {
  peer.recvframe(LITTLE).send(ok())
      .recvframe(LITTLE).send(answer(1888, 2, fakepeer::msgblock(std::string("bad variable Z", 15))))
      .recvframe(LITTLE).send(answer(1888, 2));
  connect();
  EXPECT_EQ(hpxmodcl(&op, pad("CL").c_str(), 1, pad("X").c_str(), 1), 0);
  EXPECT_EQ(hpxmodcl(&op, pad("CL").c_str(), 1, pad("Z").c_str(), 0), 2);
  EXPECT_EQ(host.log().back(), "%1zbad variable Z.");
  const size_t lines = host.log().size();
  EXPECT_EQ(hpxmodcl(&op, pad("CL").c_str(), 1, pad("Z").c_str(), 1), HPX_RC_FAILED);
  EXPECT_EQ(host.log().size(), lines);
  const auto got = requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], frame(101, be({77}) + name32("CL") + be({2, 32}) + name32("X")));
  EXPECT_EQ(word(got[1], 48), 0);
}

// DESTROY, REPLACE and FIX frames; the server's status mapping (2104 missing, 2549, others with text).
TEST_F(HpxCluster, DestroyReplaceFixAndTheMapping) {
  const std::string list = std::string("T1\0T2\0", 6), newl = std::string("T9\0", 3);
  peer.recvframe(LITTLE).send(ok(fakepeer::msgblock(std::string("2 deleted", 10))))
      .recvframe(LITTLE).send(ok())
      .recvframe(LITTLE).send(answer(2104, 2))
      .recvframe(LITTLE).send(answer(2549, 2))
      .recvframe(LITTLE).send(answer(773, 3, fakepeer::msgblock(std::string("odd", 4))));
  connect();
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxdelcl(&op, pad("CL").c_str(), 2, 6, list.data(), &tl, &t), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tl, 10);
  freeres(t);
  t = nullptr;
  EXPECT_EQ(hpxrepcl(&op, pad("CL").c_str(), 1, 3, list.data(), 3, newl.data(), &tl, &t), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(hpxfixmem(&op, pad("T1").c_str(), &tl, &t), HPX_RC_NOOBJ);
  EXPECT_EQ(hpxfixmem(&op, pad("T1").c_str(), &tl, &t), HPX_RC_W2549);
  lib.level = 2;  // 773 is a missing table only above version 2
  EXPECT_EQ(hpxfixmem(&op, pad("T1").c_str(), &tl, &t), HPX_RC_FAILED);
  EXPECT_EQ(inserts(), std::vector<std::string>{std::string("odd", 4)});
  const auto got = requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], frame(116, be({77}) + name32("CL") + be({2, 6}) + txt(list)));
  EXPECT_EQ(got[1], frame(119, be({77}) + name32("CL") + be({1, 3}) + txt(list.substr(0, 3)) + be({3}) + txt(newl)));
  EXPECT_EQ(got[2], frame(120, be({77}) + name32("T1")));
}

// TRUNCATE: the key area of 40 bytes with the key's length, zero without VORNEKEY; a longer key is refused
// before anything is sent; the sent frame keeps no key.
TEST_F(HpxCluster, TruncateKeyArea) {
  peer.recvframe(LITTLE).send(ok()).recvframe(LITTLE).send(ok());
  connect();
  EXPECT_EQ(hpxhetrunc(&op, pad("T1").c_str()), 0);
  ASSERT_EQ(mcsetmacvar("VORNEKEY", "Sesame", 6), 0);
  EXPECT_EQ(hpxhetrunc(&op, pad("T1").c_str()), 0);
  EXPECT_EQ(std::string(lib.sock->frame + 52, 40), std::string(40, '\0'));
  const std::string longkey(41, 'k');
  ASSERT_EQ(mcsetmacvar("VORNEKEY", longkey.c_str(), 41), 0);
  EXPECT_EQ(hpxhetrunc(&op, pad("T1").c_str()), HPX_RC_FAILED);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], frame(97, be({77}) + name32("T1") + be({0}) + Bytes(40, 0)));
  EXPECT_EQ(got[0].size(), 92u);
  EXPECT_EQ(got[1], frame(97, be({77}) + name32("T1") + be({6}) + txt("Sesame") + Bytes(34, 0)));
}

// Constraints: ADD on an open member (its handle ID, refused on a cluster member), REMOVE of a locked
// table, DESCRIBE's three kinds of text and its empty answer.
TEST_F(HpxCluster, Constraints) {
  peer.recvframe(LITTLE).send(ok())
      .recvframe(LITTLE).send(answer(2550, 2, fakepeer::msgblock("held")))
      .recvframe(LITTLE).send(answer(0, 1, fakepeer::msgblock(std::string("careful", 8))))
      .recvframe(LITTLE).send(ok(name32("T1") + fakepeer::msgblock(std::string("CHECK a>0", 10)) + be({0})))
      .recvframe(LITTLE).send(ok(name32("T1") + be({0}) + fakepeer::msgblock(std::string("none", 5))))
      .recvframe(LITTLE).send(ok(name32("T1") + be({0, 0})));
  connect();
  hpxmrec_t rec = member("T1");
  EXPECT_EQ(hpxaddcon(&op, &rec), 0);
  hpxmrec_t cl = member("CL", "DATA    ", 80);
  EXPECT_EQ(hpxaddcon(&op, &cl), HPX_RC_FAILED);
  EXPECT_EQ(host.log().back(), " CONSTRAINT ADD on cluster ");
  char *t = nullptr;
  int32_t tl = 0, kind = 0;
  EXPECT_EQ(hpxdelcon(&op, pad("T1").c_str(), &t, &tl), HPX_RC_CLLOCK);
  EXPECT_EQ(t, nullptr);
  const std::vector<std::pair<int32_t, std::string>> want = {
      {HPX_CON_WARN, std::string("careful", 8)}, {HPX_CON_DESC, std::string("CHECK a>0", 10)},
      {HPX_CON_NOTE, std::string("none", 5)}};
  for (const auto &[k, text] : want) {
    t = nullptr;
    ASSERT_EQ(hpxlstcon(&op, pad("T1").c_str(), &t, &tl, &kind), 0);
    EXPECT_EQ(kind, k);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t, static_cast<size_t>(tl)), text);
    freeres(t);
  }
  t = nullptr;
  kind = 0;
  EXPECT_EQ(hpxlstcon(&op, pad("T1").c_str(), &t, &tl, &kind), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(kind, 0);
  const auto got = requests();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], frame(103, be({9}) + name32("T1")));
  EXPECT_EQ(got[1], frame(104, be({77}) + name32("T1")));
  EXPECT_EQ(got[2], frame(105, be({77}) + name32("T1")));
}

// WHERE ADD: refused on a cluster member and a view; without PASSTHRU a length 0; status 1514 writes the
// first text as an error line and the second text still comes back, zero-terminated; 241 sends the text.
TEST_F(HpxCluster, WhereAdd) {
  const std::string where = "x > 1";
  peer.recvframe(LITTLE).send(answer(1514, 0, fakepeer::msgblock(std::string("hint", 5)) +
                                                  fakepeer::msgblock("(x > 1)")))
      .recvframe(LITTLE).send(answer(1514, 2, fakepeer::msgblock(std::string("bad where", 10))))
      .recvframe(LITTLE).send(ok());
  connect();
  hpxmrec_t cl = member("CL", "DATA    ", 80), view = member("V", "VIEW    "), rec = member("T1");
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxvfycon(&op, 5, where.c_str(), &cl, &tl, &t), HPX_RC_FAILED);
  EXPECT_EQ(hpxvfycon(&op, 5, where.c_str(), &view, &tl, &t), HPX_RC_FAILED);
  EXPECT_EQ(msgs(), (std::vector<int32_t>{71, 72}));
  ASSERT_EQ(hpxvfycon(&op, 5, where.c_str(), &rec, &tl, &t), 0);
  EXPECT_EQ(host.log().back(), "%1zhint");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tl, 7);
  EXPECT_STREQ(t, "(x > 1)");
  freeres(t);
  t = nullptr;
  EXPECT_EQ(hpxvfycon(&op, 5, where.c_str(), &rec, &tl, &t), HPX_RC_FAILED);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(hpxvfytxt(&op, &cl, 7, "(x > 1)"), HPX_RC_FAILED);
  EXPECT_EQ(host.log().back(), " WHERE ADD on cluster ");
  EXPECT_EQ(hpxvfytxt(&op, &rec, 7, "(x > 1)"), 0);
  const auto got = requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], frame(122, be({9, 0, 5}) + txt(where)));
  EXPECT_EQ(got[0].size(), 24u + 5);
  EXPECT_EQ(got[2], frame(123, be({9, 7}) + txt("(x > 1)")));
}

// Grid cluster create by the procedure (member ID 0; the table name all blanks leaves the flags as they
// are), undo and destroy with their texts, and the listing: a member whose domain is empty, and a cluster
// without members (0x80000805, nothing handed back).
TEST_F(HpxCluster, GridClusterRequests) {
  const std::string loc = std::string("dbq='/d' host='h' serv='1' user='anonymous'") + '\0';
  Bytes entry1 = name32("T1") + be({2}) + fakepeer::msgblock(std::string("/d\0/r\0", 6)) +
                 fakepeer::msgblock(std::string("1\0002\0", 4)) + fakepeer::msgblock(std::string("h\0g\0", 4)) +
                 fakepeer::msgblock(std::string("/p\0/q\0", 6)) + fakepeer::msgblock("xy") + be({5});
  Bytes entry2 = name32("T2") + be({1}) + be({0}) + fakepeer::msgblock(std::string("3", 2)) +
                 fakepeer::msgblock(std::string("k", 2)) + be({0}) + be({0}) + be({6});
  peer.recvframe(LITTLE).send(ok())
      .recvframe(LITTLE).send(ok(name32("G") + be({2, 11, 12}) + be({0, 0})))
      .send(ok(entry1)).send(ok(entry2))
      .recvframe(LITTLE).send(ok(name32("G") + be({0, 0, 0, 0, 0})))
      .recvframe(LITTLE).send(ok(fakepeer::msgblock(std::string("undone", 7))))
      .recvframe(LITTLE).send(ok());
  connect();
  EXPECT_EQ(hpxcrtclgrd(&op, nullptr, pad("G").c_str(), 8, 1, pad("T1").c_str(), 1,
                        static_cast<int32_t>(loc.size()), loc.data(), pad("").c_str()),
            0);
  hpxgrdreq_t q{&lib, nullptr, 0};
  hpxgrdlst_t *l = nullptr;
  ASSERT_EQ(hpxlistclgrd(&q, pad("G").c_str(), &l), 0);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->count, 2);
  EXPECT_EQ(l->word1, 11);
  EXPECT_EQ(l->word2, 12);
  EXPECT_EQ(std::string(l->ents[0].name, 32), pad("T1"));
  EXPECT_EQ(l->ents[0].nloc, 2);
  EXPECT_EQ(std::string(l->ents[0].host, 4), std::string("h\0g\0", 4));
  EXPECT_EQ(std::string(l->ents[0].path, 6), std::string("/p\0/q\0", 6));
  EXPECT_EQ(l->ents[0].fifthlen, 2);
  EXPECT_EQ(l->ents[0].final, 5);
  EXPECT_EQ(l->ents[1].domain, nullptr);
  EXPECT_EQ(l->ents[1].domainlen, 0);
  EXPECT_EQ(std::string(l->ents[1].serv, 2), std::string("3", 2));
  EXPECT_EQ(std::string(l->ents[1].host, 2), std::string("k", 2));
  EXPECT_EQ(l->ents[1].path, nullptr);
  EXPECT_EQ(l->ents[1].final, 6);
  hpxgrdlstfree(l);
  l = reinterpret_cast<hpxgrdlst_t *>(&q);
  EXPECT_EQ(hpxlistclgrd(&q, pad("G").c_str(), &l), HPX_RC_FAILED);
  EXPECT_EQ(l, nullptr);
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxundoclgrd(&op, pad("G").c_str(), &tl, &t), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tl, 7);
  freeres(t);
  t = nullptr;
  EXPECT_EQ(hpxdelclgrd(&op, pad("G").c_str(), 0, 0, nullptr, &tl, &t), 0);
  EXPECT_EQ(t, nullptr);
  const auto got = requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], frame(106, be({77, 0, 8}) + name32("G") + be({1}) + name32("T1") +
                               be({1, static_cast<int32_t>(loc.size())}) + txt(loc) + name32("")));
  EXPECT_EQ(got[0].size(), 132u + loc.size());
  EXPECT_EQ(got[1], frame(108, be({77}) + name32("G")));
  EXPECT_EQ(got[3], frame(107, be({77}) + name32("G")));
  EXPECT_EQ(got[4], frame(109, be({77}) + name32("G") + be({0, 0})));
}

// A grid listing entry that claims more bytes than its reply holds breaks off the listing: nothing handed
// back, nothing left allocated.
// Grid undo and destroy answered by the bare reply of the data server: success with no text. A reply whose
// text length runs past its body is still broken.
TEST_F(HpxCluster, GridUndoAndDestroyTakeABareReply) {
  peer.recvframe(LITTLE).send(ok(Bytes{})).recvframe(LITTLE).send(ok(Bytes{})).recvframe(LITTLE).send(ok(be({5})));
  connect();
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxundoclgrd(&op, pad("G").c_str(), &tl, &t), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(tl, 0);
  EXPECT_EQ(hpxdelclgrd(&op, pad("G").c_str(), 0, 0, nullptr, &tl, &t), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(hpxundoclgrd(&op, pad("G").c_str(), &tl, &t), HPX_RC_FAILED);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(HpxCluster, GridListingBoundedByItsReplies) {
  peer.recvframe(LITTLE).send(ok(name32("G") + be({2, 0, 0, 0, 0})))
      .send(ok(name32("T1") + be({1}) + fakepeer::msgblock("/d") + be({0, 0, 0, 0, 0})))
      .send(ok(name32("T2") + be({1, 500})));
  connect();
  hpxgrdreq_t q{&lib, nullptr, 0};
  hpxgrdlst_t *l = nullptr;
  EXPECT_EQ(hpxlistclgrd(&q, pad("G").c_str(), &l), HPX_RC_FAILED);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(msgs(), std::vector<int32_t>{75});
  requests();
}

// The library's grid nodes (slot 238): three nodes, one without a port (no server text); a library
// without nodes answers 1; slot 239 hands out the library's own list.
TEST_F(HpxCluster, LibraryNodeListing) {
  connect();
  char h[3][8] = {"n1", "n2", "n3"}, d[] = "/dom", p[] = "/node";
  hpxgrident_t nodes[3]{};
  hpxgrident_t *ptrs[3];
  for (int i = 0; i < 3; ++i) {
    nodes[i].name = h[i];
    nodes[i].namelen = 2;
    nodes[i].value = i == 2 ? 0 : 5300 + i;
    nodes[i].text[0] = d;
    nodes[i].textlen[0] = 4;
    nodes[i].text[1] = p;
    nodes[i].textlen[1] = 5;
    ptrs[i] = &nodes[i];
  }
  hpxgrdlst_t *l = nullptr;
  EXPECT_EQ(hpxoplistbuf(&op, nullptr, &l), 1);
  EXPECT_EQ(l, nullptr);
  char sp[] = "/srv/path";
  lib.srvpath = sp;
  lib.srvpathlen = 9;
  lib.members = ptrs;
  lib.nmembers = 3;
  ASSERT_EQ(hpxoplistbuf(&op, nullptr, &l), 0);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->count, 3);
  EXPECT_EQ(std::string(l->path, static_cast<size_t>(l->pathlen)), "/srv/path");
  for (int i = 0; i < 3; ++i) {
    const hpxgrdent_t &e = l->ents[i];
    EXPECT_EQ(std::string(e.host, static_cast<size_t>(e.hostlen)), h[i]);
    EXPECT_EQ(std::string(e.domain, static_cast<size_t>(e.domainlen)), "/dom");
    EXPECT_EQ(std::string(e.path, static_cast<size_t>(e.pathlen)), "/node");
  }
  EXPECT_EQ(std::string(l->ents[1].serv, static_cast<size_t>(l->ents[1].servlen)), "5301");
  EXPECT_EQ(l->ents[2].serv, nullptr);
  EXPECT_EQ(l->ents[2].servlen, 0);
  hpxgrdlstfree(l);
  void *list = nullptr;
  EXPECT_EQ(hpxopresult(&op, &list), 0);
  EXPECT_EQ(list, static_cast<void *>(ptrs));
  lib.members = nullptr;
  lib.nmembers = 0;
  lib.srvpath = nullptr;
  EXPECT_TRUE(requests().empty());
}

// PROC VRNO's CLUSTER LIST over the engine's own listing request and the fake peer's replies: VORNLIST holds
// the 2047 member names of the reply (65504 characters) and is empty for 2048, past the host's limit.
hpxoper_t *g_procop = nullptr;
int32_t p_open(void *, const char *, void **out, void *, void *) {
  *out = g_procop;
  return 0;
}
int32_t p_close(void *) { return 0; }
int32_t p_flag(void *, int32_t *out) {
  *out = 0;
  return 0;
}

TEST_F(HpxCluster, ProcedureListingFillsVornlistUpToTheHostLimit) {
  const std::vector<int32_t> sizes{2047, 2048};
  std::vector<std::string> lists;
  for (const int32_t n : sizes) {
    std::string names;
    for (int32_t i = 0; i < n; ++i) names += pad("M" + std::to_string(i));
    lists.push_back(names);
    peer.recvframe(LITTLE).send(ok(name32("BIG") + be({-1, 0, 32 * n}) + txt(names) + be({0})));
  }
  connect();
  std::string err;
  ASSERT_TRUE(host.load(hostenv::bindir() + "/../lib/zorvrno.so", &err)) << err;
  g_procop = &op;
  mcnfn_t table[51] = {};
  auto set = [&](int32_t slot, auto fn) { table[slot - 192] = reinterpret_cast<mcnfn_t>(fn); };
  set(192, p_open);
  set(193, p_close);
  set(201, p_close);
  set(219, p_flag);
  set(223, hpxlistcl);
  hstlibref_t ref{};
  std::memcpy(ref.name, "CLIB    ", 8);
  std::memcpy(ref.engine, "ZORVORN ", 8);
  ref.engtab = table;
  host.procrefs["CLIB    "] = ref;
  host.proctext = "PROC VRNO LIB=CLIB; CLUSTER LIST big; QUIT;";
  EXPECT_EQ(host.runproc(), 0);
  ASSERT_EQ(host.settings.count("VORNLIST"), 1u);
  EXPECT_EQ(host.settings.at("VORNLIST").size(), 65504u);
  EXPECT_EQ(host.settings.at("VORNLIST"), lists[0]);
  EXPECT_EQ(host.runproc(), 0);
  EXPECT_EQ(host.settings.at("VORNLIST"), "");
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  // One listing request a run, of the cluster named: the same both times.
  EXPECT_EQ(got[0], got[1]);
  const Bytes big = name32("BIG");
  EXPECT_NE(std::search(got[0].begin(), got[0].end(), big.begin(), big.end()), got[0].end());
  g_procop = nullptr;
}

// A transport failure: the send fails or the reply header does not come, the socket state is marked
// disconnected without a message and the next request still goes out (no disconnected test).
TEST_F(HpxCluster, TransportFailureMarksTheSocket) {
  peer.recvframe(LITTLE).hangup();
  connect();
  EXPECT_EQ(hpxfixmem(&op, pad("T1").c_str(), nullptr, nullptr), HPX_RC_FAILED);
  EXPECT_NE(lib.sock->broken, 0);
  EXPECT_TRUE(msgs().empty());
  requests();
}

}  // namespace
