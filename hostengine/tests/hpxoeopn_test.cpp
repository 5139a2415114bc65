// The member open against the fake peer: the request body field by field over a table of settings (the
// macro variables, the COMPRESS= words, the row range), the refusals that send nothing (ENDOBS below
// STARTOBS, AES against a version-49 server), the old request id, the SORTSEQ fallback chain through the
// host catalog, the member-in-use inserts, the open reply and its streams into the handle and the host's
// member record, a skipped column number, damaged counts abandoned with the acknowledgement 1, and a killed
// server reported once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "hostenv.h"
#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoeopn.h"
#include "hpxoeset.h"
#include "hpxplan.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "mcnctx.h"
#include "oereply.h"
#include "peerlib.h"
#include "zorhost.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;

// Offsets in a body without label, SORTSEQ table or options text: the start of the last section (Q27).
constexpr size_t kE = 140;

// Body fields are big-endian, while the 12-byte frame header is read with LITTLE, so this helper
// is for offsets into a body and not into a frame.
int32_t be32(const Bytes &b, size_t off) { return static_cast<int32_t>(fakepeer::get32(b.data() + off, BIG)); }
// Both halves pass through uint32_t so that a low word with its top bit set is not sign-extended
// over the high one: the words 0 and 0x80000000 give 2147483648, not a negative number.
int64_t be64(const Bytes &b, size_t off) {
  return static_cast<int64_t>((uint64_t{static_cast<uint32_t>(be32(b, off))} << 32) | static_cast<uint32_t>(be32(b, off + 4)));
}
// Takes the exact width, blanks and NULs included, so a comparison also proves the padding of a
// fixed-width field.
std::string str(const Bytes &b, size_t off, size_t n) { return std::string(b.begin() + off, b.begin() + off + n); }

// Fixture of both suites below, through the aliases HpxOeset and HpxOeopn. The request and the
// member record live as long as the test, so what one open() leaves in them is what the next one
// starts with; tests with several opens reset fields by hand for that reason.
struct Open : peerlib::PeerLib {
  hpxmemreq_t req{};
  hpxmrec_t rec{};
  void *hostrd[4] = {};
  // Builds a plain input open of MYLIB.CARS without compression or encryption; each test changes
  // only what it is about. The base class goes first because lib comes from it.
  void SetUp() override {
    PeerLib::SetUp();
    std::memcpy(lib.libref, "MYLIB   ", 8);
    lib.libid = 0x11223344;
    lib.vornwhere = 1;
    std::memcpy(req.libref, "MYLIB   ", 8);
    req.lib = &lib;
    req.namelen = 4;
    // The name is a 32-byte blank-padded field without a terminator, so the blanks must go in
    // before the four letters; namelen carries the real length.
    std::memset(req.name, ' ', 32);
    std::memcpy(req.name, "CARS", 4);
    std::memcpy(req.type, "DATA    ", 8);
    req.flags = 1;
    std::memcpy(req.compress, "NO      ", 8);
    std::memset(req.encrypt, ' ', 8);
    std::memcpy(req.stamp, "STAMP-01", 8);
    req.hostrd = hostrd;
  }
  // A handle is left in rec only by an open that succeeded, and the test owns it from then on. The
  // catopens check makes every test prove that its catalog opens were balanced, including the
  // SORTSEQ ones.
  void TearDown() override {
    if (rec.mem != nullptr) hpxmemfree(rec.mem);
    hpxdsoptfree(req.dsopt);
    EXPECT_EQ(host.catopens, 0);
    PeerLib::TearDown();
  }
  hs_rc_t open() { return hpxoeopn(nullptr, &rec, &req); }
  // Drops the 12-byte header (request id, total length and the rest), so offsets in the checks
  // count from the first body field: a 480-byte frame leaves 468 bytes.
  static Bytes body(const Bytes &frame) { return Bytes(frame.begin() + 12, frame.end()); }
  // A refusal by the server: reply id 16, the status that open() maps to a return code, severity 2
  // and an optional text that can end up in the message inserts.
  static Bytes error(int32_t status, const std::string &text = "") {
    Bytes b;
    oereply::text(b, text);
    return fakepeer::reply(16, b, static_cast<uint32_t>(status), 2, LITTLE);
  }
  // A successful open reply has status 0; the severity is separate, so an open can succeed and
  // still carry a warning.
  static Bytes openreply(const oereply::Reply &r, int32_t severity = 0) {
    return fakepeer::reply(136, r.bytes(), 0, static_cast<uint32_t>(severity), LITTLE);
  }
};

using HpxOeset = Open;

// One open per case, each answered 2104: what the body carried.
TEST_F(HpxOeset, SettingsIntoTheBody) {
  // One setting combination: the macro variables and the COMPRESS= word go in, and check gets the
  // body with its header already removed.
  struct Case {
    const char *what;
    std::map<std::string, std::string> vars;
    const char *compress;
    std::function<void(const Bytes &)> check;
  };
  // A VORNSIZE without a suffix counts in megabytes: "5", "5M" and "5MB" all give 5 << 20, "2G"
  // gives 2 << 30 and "1t" gives 1 << 40. An unknown suffix as in "5X" gives the default of
  // 0x1000000. VORNNETP 100 is sent as 32756, while 40000 passes unchanged.
  const std::vector<Case> cases = {
      {"defaults", {}, "NO      ",
       [](const Bytes &b) {
         // The fixed size of a body without variable texts: the last section starts at 140 and its
         // last word, at kE + 324, ends at 140 + 328 = 468.
         EXPECT_EQ(b.size(), 468u);
         EXPECT_EQ(be32(b, 0), 0x11223344);
         EXPECT_EQ(str(b, 4, 32), "CARS" + std::string(28, ' '));
         EXPECT_EQ(str(b, 36, 8), "DATA    ");
         EXPECT_EQ(be32(b, 44), 1);           // Q4 input
         EXPECT_EQ(be32(b, 52), 32756);       // Q6
         EXPECT_EQ(str(b, 56, 8), "STAMP-01");  // Q7
         EXPECT_EQ(be32(b, 64), 0);           // Q8
         EXPECT_EQ(str(b, 68, 8), "        ");  // Q10
         EXPECT_EQ(be64(b, 76), be64(b, 84));   // Q11 = Q12
         // The field holds the bits of a double, so they are copied into one; a numeric conversion
         // of the integer would give a different value.
         const int64_t now = be64(b, 76);
         double d;
         std::memcpy(&d, &now, 8);
         EXPECT_EQ(d, 2000000000.0);
         EXPECT_EQ(be32(b, 96), 8192);   // Q14
         EXPECT_EQ(be32(b, 108), 32756); // Q17
         EXPECT_EQ(be32(b, 112), 1);     // Q18
         EXPECT_EQ(be32(b, 116), -1);    // Q19
         EXPECT_EQ(be32(b, 124), 0);     // Q21
         EXPECT_EQ(be64(b, kE + 12), 1); // Q30
         EXPECT_EQ(be64(b, kE + 20), 0); // Q31
         EXPECT_EQ(be32(b, kE + 28), 1); // Q32
         EXPECT_EQ(str(b, kE + 56, 8), "        ");  // Q39
         EXPECT_EQ(be64(b, kE + 124), 0x1000000);    // Q45
         EXPECT_EQ(be32(b, kE + 136), 1);  // Q47
         EXPECT_EQ(be32(b, kE + 140), 1);  // Q48
         EXPECT_EQ(str(b, kE + 144, 16), std::string(16, ' '));
         EXPECT_EQ(be32(b, kE + 160), -1);     // Q50
         EXPECT_EQ(be32(b, kE + 164), -1000);  // Q51
         double g;
         const int64_t gb = be64(b, kE + 172);
         std::memcpy(&g, &gb, 8);
         EXPECT_EQ(g, 12345.0);  // Q53: the host's generation date
         EXPECT_EQ(str(b, kE + 180, 40), std::string(40, '\0'));  // Q54: input open
         EXPECT_EQ(be32(b, kE + 316), 0);
       }},
      {"VORNSIZE 2G", {{"VORNSIZE", "2G"}}, "NO      ", [](const Bytes &b) { EXPECT_EQ(be64(b, kE + 124), int64_t{2} << 30); }},
      {"VORNSIZE 5", {{"VORNSIZE", "5"}}, "NO      ", [](const Bytes &b) { EXPECT_EQ(be64(b, kE + 124), int64_t{5} << 20); }},
      {"VORNSIZE 5M", {{"VORNSIZE", "5M"}}, "NO      ", [](const Bytes &b) { EXPECT_EQ(be64(b, kE + 124), int64_t{5} << 20); }},
      {"VORNSIZE 5X", {{"VORNSIZE", "5X"}}, "NO      ", [](const Bytes &b) { EXPECT_EQ(be64(b, kE + 124), 0x1000000); }},
      {"VORNSIZE 5MB", {{"VORNSIZE", "5MB"}}, "NO      ", [](const Bytes &b) { EXPECT_EQ(be64(b, kE + 124), int64_t{5} << 20); }},
      {"VORNSIZE 1t", {{"VORNSIZE", "1t"}}, "NO      ", [](const Bytes &b) { EXPECT_EQ(be64(b, kE + 124), int64_t{1} << 40); }},
      {"VORNNETP 100", {{"VORNNETP", "100"}}, "NO      ", [](const Bytes &b) { EXPECT_EQ(be32(b, 52), 32756); }},
      {"VORNNETP 40000", {{"VORNNETP", "40000"}}, "NO      ", [](const Bytes &b) { EXPECT_EQ(be32(b, 52), 40000); }},
      {"VORNIRAT 101, VORNEV1T -1", {{"VORNIRAT", "101"}, {"VORNEV1T", "-1"}}, "NO      ",
       [](const Bytes &b) {
         // The same two values as in the defaults case, so neither setting took effect.
         EXPECT_EQ(be32(b, kE + 160), -1);
         EXPECT_EQ(be32(b, kE + 140), 1);
       }},
      {"row range and case-blind words", {{"VORNSOBS", "0"}, {"VORNEOBS", "9"}, {"VORNMMAP", "no"}, {"VORNVERB", "Yes"}, {"VORNUSAV", "rep"}},
       "NO      ",
       [](const Bytes &b) {
         EXPECT_EQ(be64(b, kE + 12), 1);  // a first row of 0 keeps the default, sent as 1
         EXPECT_EQ(be64(b, kE + 20), 9);
         // The lower-case "no" is recognised: it gives 0 where the unset variable gives -1.
         EXPECT_EQ(be32(b, 116), 0);
         EXPECT_EQ(be32(b, kE), 1);
         EXPECT_EQ(be32(b, kE + 44), 2);
       }},
      {"COMPRESS=YES", {}, "YES     ", [](const Bytes &b) { EXPECT_EQ(str(b, kE + 56, 8), "DEFAULT "); }},
      {"COMPRESS=CHAR", {}, "CHAR    ", [](const Bytes &b) { EXPECT_EQ(str(b, kE + 56, 8), "DEFAULT "); }},
      {"COMPRESS=ON", {}, "ON      ", [](const Bytes &b) { EXPECT_EQ(str(b, kE + 56, 8), "DEFAULT "); }},
      {"COMPRESS=BINARY", {}, "BINARY  ", [](const Bytes &b) { EXPECT_EQ(str(b, kE + 56, 8), "BINARY  "); }},
      {"COMPRESS=OFF", {}, "OFF     ", [](const Bytes &b) { EXPECT_EQ(str(b, kE + 56, 8), "        "); }},
      {"COMPRESS=RLE2", {}, "RLE2    ", [](const Bytes &b) { EXPECT_EQ(str(b, kE + 56, 8), "RLE2    "); }},
      {"VORNDCMP yes", {{"VORNDCMP", "yes"}}, "NO      ", [](const Bytes &b) { EXPECT_EQ(str(b, kE + 56, 8), "DEFAULT "); }},
      {"VORNEKEY", {{"VORNEKEY", "secret-key"}}, "NO      ",
       [](const Bytes &b) {
         // The key travels as a length followed by its text, 10 for "secret-key".
         EXPECT_EQ(be32(b, kE + 64), 10);
         EXPECT_EQ(str(b, kE + 68, 10), "secret-key");
       }},
      {"flags words", {{"VORNAUNQ", "YES"}, {"VORNISRT", "no"}, {"VORNWDEB", "YES"}, {"VORNWBTR", "YES"}, {"VORNACWH", "FORCE"}, {"VORNHPRD", "NO"}},
       "NO      ",
       [](const Bytes &b) {
         // The option bits are added to the open mode, so the 1 of the input open must survive
         // beside them.
         EXPECT_EQ(be32(b, 44), 1 | 0x80000 | 0x400);
         EXPECT_EQ(be32(b, kE + 108), 6);
         EXPECT_EQ(be32(b, kE + 320), 4);
         EXPECT_EQ(be32(b, kE + 324), 1);
       }},
  };
  // One answer per case is scripted before connecting, since all cases run over the same
  // connection; a refused open must leave it usable for the next.
  for (size_t i = 0; i < cases.size(); ++i) peer.recvframe(LITTLE).send(error(2104));
  connect();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the variables of the case before would still be set and change the body.
    host.settings.clear();
    for (const auto &v : c.vars) host.settings[v.first] = v.second;
    // The eight bytes are copied without a terminator. YES, CHAR and ON all reach the server as
    // DEFAULT, BINARY and RLE2 go through as they are, and NO and OFF become blanks.
    std::memcpy(req.compress, c.compress, 8);
    EXPECT_EQ(open(), HPX_RC_NOOBJ);
    EXPECT_EQ(rec.mem, nullptr);
  }
  // The frames come back in the order they were sent, so frame i belongs to case i; the size check
  // must hold before the loop indexes them.
  const auto got = requests();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(static_cast<int32_t>(fakepeer::get32(got[i].data(), LITTLE)), 118);
    // The length in the header counts the header itself, so it equals the size of the whole frame.
    EXPECT_EQ(static_cast<int64_t>(fakepeer::get32(got[i].data() + 4, LITTLE)), static_cast<int64_t>(got[i].size()));
    cases[i].check(body(got[i]));
  }
}

// Four opens share one request, in the order encryption YES, AES with a key, key exchange, output
// open. The bodies are only compared at the end, from the recorded frames.
TEST_F(HpxOeset, EncryptionKeyExchangeAndOutputFields) {
  for (int i = 0; i < 4; ++i) peer.recvframe(LITTLE).send(error(2104));
  connect();
  std::memcpy(req.encrypt, "YES     ", 8);
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  std::memcpy(req.encrypt, "AES     ", 8);
  std::memset(req.key, 'K', 64);
  host.keykind = 1;
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  // The cipher word and the key of the AES open are still in the request and must go before the
  // key exchange is tried alone.
  std::memset(req.encrypt, ' ', 8);
  std::memset(req.key, 0, 64);
  // Only the first two entries are flagged, yet the body is expected to carry all three values:
  // the first flag decides for the whole set.
  req.kx[0] = {1, 0x01020304, {}};
  req.kx[1] = {1, 0x05060708, {}};
  req.kx[2] = {0, 0x090a0b0c, {}};
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  req.kx[0].flag = 0;
  // An output open, which fills the 40-byte field Q54 that stays zero for input.
  req.flags = 2;
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  EXPECT_EQ(req.kx[1].flag, 0);  // without the first flag the three are cleared
  const auto got = requests();
  ASSERT_EQ(got.size(), 4u);
  const Bytes yes = body(got[0]), aes = body(got[1]), kx = body(got[2]), out = body(got[3]);
  EXPECT_EQ(be32(yes, kE + 236), 1);  // Q58
  EXPECT_EQ(be32(yes, kE + 240), 0);
  EXPECT_EQ(be32(yes, kE + 244), 1);  // Q60 default cipher
  EXPECT_EQ(be32(aes, kE + 240), 1);  // Q59
  EXPECT_EQ(be32(aes, kE + 244), 3);
  EXPECT_EQ(str(aes, kE + 56, 8), "STRONGEN");
  EXPECT_EQ(str(aes, kE + 252, 64), std::string(64, 'K'));
  EXPECT_EQ(be32(aes, kE + 316), 2);  // the host's key check answered non-zero
  // The key exchange uses the same length and text fields as VORNEKEY: three values of 4 bytes
  // make 12, each stored big-endian.
  EXPECT_EQ(be32(kx, kE + 64), 12);
  EXPECT_EQ(be32(kx, kE + 68), 0x01020304);
  EXPECT_EQ(be32(kx, kE + 72), 0x05060708);
  EXPECT_EQ(be32(kx, kE + 76), 0x090a0b0c);
  EXPECT_EQ(str(kx, kE + 56, 8), "ZOR     ");
  EXPECT_EQ(be32(out, 44), 2);
  EXPECT_NE(str(out, kE + 180, 40), std::string(40, '\0'));  // Q54: the host's date value
  // Encryption YES without a key leaves the 64-byte key field zero.
  EXPECT_EQ(str(yes, kE + 252, 64), std::string(64, '\0'));
}

TEST_F(HpxOeset, OptionsRecordAndGenerationDate) {
  for (int i = 0; i < 2; ++i) peer.recvframe(LITTLE).send(error(2104));
  connect();
  // The options record overrides; the failed open frees it with its text.
  auto *ds = static_cast<hpxdsopt_t *>(mcnalloc(sizeof(hpxdsopt_t)));
  // 50000 is above the floor and goes out unchanged; the 500 and 100 below are under theirs, so
  // the body has 1024 and 32756 instead.
  ds->netpacksize = 50000;
  ds->segsize = 500;
  ds->ioblocksize = 100;
  ds->startobs = 3;
  ds->endobs = 9;
  ds->memmap = 0;
  // The part size is in megabytes, so 7 is sent as 7 << 20.
  ds->partsize = 7;
  ds->generation = 1002;
  ds->maxgen = 4;
  // Needs more than 32 bits, so a value cut to one word on its way into the body would show.
  ds->sortsize = 0x123456789;
  ds->optword = HPX_DS_ACLREAD | HPX_DS_ACLCONTROL | HPX_DS_VERBOSE | HPX_DS_UNIQUEREP;
  // The text has no terminator and is measured by acllen. It comes from mcnalloc, like the record,
  // because the open releases both.
  ds->acllist = static_cast<char *>(mcnalloc(3));
  std::memcpy(ds->acllist, "R,W", 3);
  ds->acllen = 3;
  req.dsopt = ds;
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  // The open takes ownership of the record even when it fails. The pointer is cleared so that
  // TearDown does not free it again, and ds must not be used from here on.
  EXPECT_EQ(req.dsopt, nullptr);
  // This open has no options record, so the generation date comes from the macro variable alone.
  host.settings["VORNGEND"] = "013026";
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  const Bytes b = body(got[0]);
  // Asserted, not just expected, since every offset below depends on the 3 bytes of list text
  // being there.
  ASSERT_EQ(b.size(), 468u + 3u);
  // The text sits at 140, in front of the last section, and moves that section from 140 to 143.
  const size_t e = kE + 3;
  EXPECT_EQ(be32(b, 52), 50000);
  EXPECT_EQ(be32(b, 96), 1024);    // Q14: at least 1024
  EXPECT_EQ(be32(b, 108), 32756);  // Q17: at least 32756
  EXPECT_EQ(be32(b, 116), 0);
  EXPECT_EQ(be32(b, 132), 1 | 0x40);  // Q24
  EXPECT_EQ(be32(b, 136), 3);
  EXPECT_EQ(str(b, 140, 3), "R,W");
  // The record's VERBOSE and UNIQUEREP bits give the same words, 1 and 2, as VORNVERB "Yes" and
  // VORNUSAV "rep" do in the settings table.
  EXPECT_EQ(be32(b, e), 1);
  EXPECT_EQ(be64(b, e + 12), 3);
  EXPECT_EQ(be64(b, e + 20), 9);
  EXPECT_EQ(be32(b, e + 44), 2);
  EXPECT_EQ(be64(b, e + 124), int64_t{7} << 20);
  EXPECT_EQ(be32(b, e + 164), 1002);
  EXPECT_EQ(be32(b, e + 168), 4);
  EXPECT_EQ(be64(b, e + 228), 0x123456789);
  const Bytes g = body(got[1]);
  double d;
  const int64_t bits = be64(g, kE + 172);
  std::memcpy(&d, &bits, 8);
  // Days since 1 January 1960: 66 years of 365 days are 24090, 17 leap days make 24107, and 29
  // more days reach 30 January.
  EXPECT_EQ(d, 24136.0);  // 30 January 2026 through the informat MMDDYY
}

// The key has to reach the server in the body and yet leave no trace on the host side: secretfreed
// must stay 0 and the log must not contain it.
TEST_F(HpxOeset, KeysAreWipedOnceSent) {
  peer.recvframe(LITTLE).send(error(2104));
  connect();
  host.secret = "Sesame-Key-77";
  host.settings["VORNEKEY"] = "Sesame-Key-77";
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(body(got[0]), kE + 68, 13), "Sesame-Key-77");
  EXPECT_EQ(host.secretfreed, 0);
  for (const auto &l : host.log()) EXPECT_EQ(l.find("Sesame"), std::string::npos) << l;
}

TEST_F(HpxOeset, HandleThatCannotBeAllocatedSendsNothing) {
  connect();
  {
    // The failure is armed after connect(), so that the allocation that fails belongs to the open;
    // with 20 allocations made so far, the 21st fails. The lock guards the host's counters while
    // they are read.
    std::lock_guard<std::mutex> l(host.mu);
    host.failalloc = host.allocs_ + 1;
  }
  EXPECT_EQ(open(), HPX_RC_NOMEM);
  host.failalloc = 0;
  EXPECT_EQ(lib.sock->sends, 0);
  EXPECT_TRUE(requests().empty());
}

// Two opens at level 3 give the note 232 once, so the library remembers it. Level 0 still gets its
// own note, 228, on the same library.
TEST_F(HpxOeset, OldServersGetTheCompressionNotesOncePerLibrary) {
  for (int i = 0; i < 3; ++i) peer.recvframe(LITTLE).send(error(2104));
  connect();
  lib.level = 3;
  std::memcpy(req.compress, "YES     ", 8);
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  EXPECT_EQ(msgs(), std::vector<int32_t>{232});
  host.messages_.clear();
  lib.level = 0;
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  EXPECT_EQ(msgs(), std::vector<int32_t>{228});
  const auto got = requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(str(body(got[0]), kE + 56, 8), "DEFAULT ");
  EXPECT_EQ(str(body(got[2]), kE + 56, 8), "        ");  // blanked for a server below version 1
}

// No answer is scripted: each open has to be refused before anything is sent. Every step undoes
// the settings of the one before, or the earlier refusal would hide the one under test.
TEST_F(HpxOeset, RefusalsSendNothing) {
  connect();
  // ENDOBS below STARTOBS: (611, 131) with the member as the insert of the status.
  host.settings["VORNSOBS"] = "10";
  host.settings["VORNEOBS"] = "5";
  EXPECT_EQ(open(), HPX_RC_FAILED);
  const auto ins = inserts();
  ASSERT_EQ(ins.size(), 1u);
  // The terminating NUL is part of the insert, so its length is one more than the visible text.
  EXPECT_EQ(ins[0], std::string("ENDOBS option < STARTOBS option - no data to read from file MYLIB.CARS.") + '\0');
  host.settings.clear();
  // A key longer than 40 bytes is refused, not cut.
  host.settings["VORNEKEY"] = std::string(41, 'k');
  // 41 characters are one over the limit, so this is the shortest key that is refused.
  EXPECT_EQ(open(), HPX_RC_FAILED);
  host.settings.clear();
  // AES or a key against a version-49 server; encryption with compression.
  lib.level = 49;
  std::memcpy(req.encrypt, "AES     ", 8);
  EXPECT_EQ(open(), HPX_RC_OLDAES);
  std::memset(req.encrypt, ' ', 8);
  // A single non-zero byte in the middle counts as a key, even with the encryption word blank;
  // looking at the first byte alone would miss it.
  req.key[5] = 1;
  EXPECT_EQ(open(), HPX_RC_OLDAES);
  // A newer level gets past the version check, so that the conflict between encryption and
  // compression is what stops the open.
  lib.level = 52;
  req.key[5] = 0;
  std::memcpy(req.encrypt, "YES     ", 8);
  std::memcpy(req.compress, "YES     ", 8);
  EXPECT_EQ(open(), HPX_RC_ENCCOMP);
  EXPECT_EQ(rec.mem, nullptr);
  EXPECT_EQ(lib.sock->sends, 0);
  EXPECT_TRUE(requests().empty());
}

// Below the level that knows request 118 the id becomes 8; the size of 12 + 468 = 480 bytes shows
// that the body keeps its length.
TEST_F(HpxOeset, OldServerGetsRequestEightWithTheSameBody) {
  peer.recvframe(LITTLE).send(error(2104));
  connect();
  lib.level = 49;
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(fakepeer::get32(got[0].data(), LITTLE), 8u);
  EXPECT_EQ(got[0].size(), 480u);
}

TEST_F(HpxOeset, SortseqFallsBackNorwegianDanishAnsidani) {
  std::string table(256, '\0');
  // Descending values, so each entry differs from its index and an identity table could not pass
  // for this one.
  for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = static_cast<char>(255 - i);
  host.catalog["ANSIDANI.TRANTAB "] = {{1, table}};
  // The name is upper-cased and cut to the 8 characters of a catalog name, hence NORWEGIA in the
  // lookups.
  host.sysopts["SORTSEQ"] = "norwegian";
  peer.recvframe(LITTLE).send(error(2104));
  connect();
  EXPECT_EQ(open(), HPX_RC_NOOBJ);
  // Only ANSIDANI is in the catalog, so all three names are tried, and in this order.
  EXPECT_EQ(host.catnames, (std::vector<std::string>{"NORWEGIA.TRANTAB ", "DANISH.TRANTAB ", "ANSIDANI.TRANTAB "}));
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  const Bytes b = body(got[0]);
  EXPECT_EQ(b.size(), 468u + 256u);
  // The table's length is at 124 and its 256 bytes follow at 128, which moves everything after
  // them by 256.
  EXPECT_EQ(be32(b, 124), 256);
  EXPECT_EQ(str(b, 128, 256), table);
}

TEST_F(HpxOeset, SortseqLookupStatuses) {
  std::string t(256, 'a');
  // Each catalog record is a kind and a table. One of kind 95 counts as the second table, while
  // two records of kind 1 fill the first and the second in turn.
  host.catalog["ASCII2.TRANTAB "] = {{95, t}};
  host.catalog["EMPTY.TRANTAB "] = {};
  host.catalog["TWO.TRANTAB "] = {{1, t}, {1, std::string(256, 'b')}};
  uint8_t a[256], b[256];
  EXPECT_EQ(hpxsortseq("ascii2  ", a, nullptr), 1);   // kind 95: the second table, 1 when a first was asked
  EXPECT_EQ(hpxsortseq("ASCII2  ", nullptr, b), 0);
  EXPECT_EQ(b[0], 'a');
  EXPECT_EQ(hpxsortseq("EMPTY   ", a, nullptr), 2);   // nothing to read
  EXPECT_EQ(hpxsortseq("TWO     ", a, b), 0);
  // b still held 'a' from the lookup of ASCII2, so the 'b' shows that the second record was
  // written over it.
  EXPECT_EQ(b[0], 'b');
  // A missing entry gives the catalog's own status, distinct from the 2 of an entry that exists
  // but has no records.
  EXPECT_EQ(hpxsortseq("NONE    ", a, nullptr), static_cast<hs_rc_t>(0x8001C006));
  connect();
  EXPECT_TRUE(requests().empty());
}

using HpxOeopn = Open;

TEST_F(HpxOeopn, MemberHeldByAnotherProcessGivesThreeInserts) {
  peer.recvframe(LITTLE).send(error(2548, "pid 4242 of bob"));
  peer.recvframe(LITTLE).send(error(2548, "pid 4242 of bob"));
  peer.recvframe(LITTLE).send(error(2550));
  peer.recvframe(LITTLE).send(error(2551, "held by carol"));
  connect();
  std::memcpy(conn->platform, "LNX     ", 8);
  // The second insert is the raw start of the request, 80 bytes of it, so moving fields at the
  // front of hpxmemreq_t changes the message.
  const std::string memid(reinterpret_cast<const char *>(&req), 80);
  EXPECT_EQ(open(), HPX_RC_MEMUSE);
  EXPECT_EQ(inserts(), (std::vector<std::string>{"MEMBER  ", memid, "process pid 4242 of bob"}));
  // The same status and text now give "process N/A": the text is used as a process name only under
  // the platform LNX of the first open.
  std::memcpy(conn->platform, "NT      ", 8);
  EXPECT_EQ(open(), HPX_RC_MEMUSE);
  EXPECT_EQ(inserts(), (std::vector<std::string>{"MEMBER  ", memid, "process N/A"}));
  // Status 2550 came without a text, so a fixed phrase takes its place; 2551 below passes the
  // server's text through unchanged.
  EXPECT_EQ(open(), HPX_RC_MEMUSE);
  EXPECT_EQ(inserts(), (std::vector<std::string>{"MEMBER  ", memid, "conflicting use"}));
  EXPECT_EQ(open(), HPX_RC_MEMUSE);
  EXPECT_EQ(inserts(), (std::vector<std::string>{"MEMBER  ", memid, "held by carol"}));
  EXPECT_EQ(lib.sock->broken, 0);
  EXPECT_EQ(requests().size(), 4u);
}

// The counts in the reply announce the frames that follow the acknowledgement: 2 columns, 1 index,
// 2 generations and 1 entry of the fourth list. Counts and scripted frames have to be changed
// together.
TEST_F(HpxOeopn, ReplyAndStreamsFillTheHandleAndTheMemberRecord) {
  oereply::Reply r;
  r.text = "Member opened";
  r.mid = 31;
  r.nobs = 12;
  r.rowlen = 16;
  r.blkrows = 4;
  r.dport = 4711;
  r.ncols = 2;
  r.nidx = 1;
  r.label = "Cars of 2026";
  // The explicit length keeps the NUL inside the string; the handle is expected to hold a blank in
  // its place, "h st".
  r.dhost = std::string("h\0st", 4);
  r.deleted = 2;
  r.nxent = 1;
  r.genlimit = 5;
  r.gencount = 2;
  r.release = 0x0940;
  r.xcolcnt = 1;
  r.r66 = 41;
  r.nkeys = 1;
  r.flags = 8;
  oereply::Column x;
  x.label = "Price";
  x.fmt = "DOLLAR";
  x.fmtw = 10;
  x.fmtd = 2;
  x.key = 1;
  oereply::Column n;
  n.c1 = 2;
  n.c9 = 2;
  n.name = "MAKE";
  n.type = 2;
  n.pos = 8;
  n.len = 8;
  n.inf = "$CHAR";
  n.infw = 8;
  n.extra = true;
  n.x = "xx";
  n.y = "yyy";
  // One generation entry of four numbers; the frame is sent twice because gencount is 2.
  Bytes g;
  oereply::i64(g, 1);
  oereply::i32(g, 2);
  oereply::i64(g, 3);
  oereply::i64(g, 4);
  Bytes f;
  oereply::fixed(f, "USERONE", 8);
  oereply::i32(f, 9);
  // Severity 4 with status 0 makes the open succeed with message 78. The single byte received next
  // is the client's acknowledgement, which comes before any of the streams.
  peer.recvframe(LITTLE).send(openreply(r, 4)).recv(1);
  peer.send(fakepeer::reply(7, x.bytes(), 0, 0, LITTLE)).send(fakepeer::reply(7, n.bytes(), 0, 0, LITTLE));
  peer.send(fakepeer::reply(37, oereply::indexentry("PRICEIX", 0, 1, {1}), 0, 0, LITTLE));
  peer.send(fakepeer::reply(103, g, 0, 0, LITTLE)).send(fakepeer::reply(103, g, 0, 0, LITTLE));
  peer.send(fakepeer::reply(38, f, 0, 0, LITTLE));
  connect();
  ASSERT_EQ(open(), 0) << msgs().size();
  hpxmem_t *m = rec.mem;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(msgs(), std::vector<int32_t>{78});
  EXPECT_EQ(m->mid, 31);
  EXPECT_EQ(m->nobs, 12);
  EXPECT_EQ(m->rowlen, 16);
  EXPECT_EQ(m->xfer.dataport, 4711);
  // Each of the 4 rows takes its 16 bytes plus 8 more, so the buffer is 4 * 24 = 96 bytes.
  EXPECT_EQ(m->xfer.bufsize, 4 * (16 + 8));
  EXPECT_EQ(m->blkrows, 4);
  EXPECT_EQ(m->rowbuf, nullptr);  // an input open has no row buffer
  EXPECT_NE(m->rowbuf2, nullptr);
  EXPECT_EQ(m->xfer.transcode, 0);
  EXPECT_EQ(std::string(m->dhost, 4), "h st");
  EXPECT_EQ(m->rlevel, 5);
  EXPECT_EQ(m->genmax, 5);
  EXPECT_EQ(m->gencount, 2);
  ASSERT_NE(m->genlist, nullptr);
  EXPECT_EQ(m->genlist[1].g4, 4);
  ASSERT_NE(m->idxdesc, nullptr);
  EXPECT_EQ(std::string(m->idxdesc->name, 7), "PRICEIX");
  EXPECT_EQ(std::string(m->idxdir[0].key, 8), "PRICEIX ");
  EXPECT_EQ(std::string(m->idxdesc->b, 2), "hi");
  ASSERT_NE(m->xlist, nullptr);
  EXPECT_EQ(m->xlist->x2, 9);
  EXPECT_EQ(m->hostrd, hostrd);
  // The open also fills the caller's hostrd array, whose first slot is the handle's own fetch
  // routine.
  EXPECT_EQ(hostrd[0], reinterpret_cast<void *>(m->rd_fetch));
  // The columns in the host's layout, their texts in the column areas.
  const hpxcol_t *c = m->xfer.cols;
  EXPECT_EQ(c[0].type, 1);
  EXPECT_EQ(c[0].key, 1);
  EXPECT_EQ(c[0].namelen, 1);
  EXPECT_EQ(std::string(c[0].name, 1), "X");
  EXPECT_EQ(std::string(c[0].label, static_cast<size_t>(c[0].labellen)), "Price");
  EXPECT_EQ(std::string(c[0].fmtname, static_cast<size_t>(c[0].fmtlen)), "DOLLAR");
  EXPECT_EQ(c[0].fmtw, 10);
  EXPECT_EQ(c[0].fmtd, 2);
  EXPECT_EQ(c[0].infname, nullptr);
  EXPECT_EQ(c[1].offset, 8);
  EXPECT_EQ(c[1].length, 8);
  EXPECT_EQ(c[1].label, nullptr);
  EXPECT_EQ(std::string(c[1].infname, static_cast<size_t>(c[1].inflen)), "$CHAR");
  EXPECT_EQ(c[1].number, 2);
  EXPECT_EQ(c[1].value22, 22);
  EXPECT_EQ(c[1].value26, 26);
  EXPECT_EQ(std::string(m->xcoldir[0].name, 4), "MAKE");
  EXPECT_EQ(std::string(m->xcolent[0].y, 3), "yyy");
  // Key columns from the key flags: the reply had no list.
  EXPECT_EQ(m->nkeys, 1);
  EXPECT_EQ(m->keycols[0], 1);
  // The host's member record.
  EXPECT_EQ(rec.rowlen, 16);
  EXPECT_EQ(rec.ncols, 2);
  EXPECT_EQ(rec.thirtytwo, 32);
  EXPECT_EQ(rec.fortyeight, 48);
  EXPECT_EQ(std::string(rec.label, static_cast<size_t>(rec.labellen)), "Cars of 2026");
  // The release word 0x0940 is split into its two bytes, 9 and 0x40.
  EXPECT_EQ(rec.release[0], 9);
  EXPECT_EQ(rec.release[1], 0x40);
  EXPECT_EQ(rec.flags & 0x1000000, 0x1000000u);
  // The record points into the handle instead of holding a copy, so this pointer is good only as
  // long as the handle lives.
  EXPECT_EQ(rec.nobs, &m->nobs);
  EXPECT_EQ(*rec.deleted, 2);
  // A successful open overwrites the caller's stamp, which SetUp had filled with STAMP-01.
  EXPECT_EQ(std::string(req.stamp, 8), "DATA    ");
  EXPECT_EQ(std::string(m->mattr->engine, 8), "ZORVORN ");
  EXPECT_EQ(std::string(m->mattr->compress, 8), "NO      ");
  EXPECT_EQ(m->mattr->flags, 0x2du | 0x40u);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Bytes{0});  // the acknowledgement: go on
}

TEST_F(HpxOeopn, TranscodingPlatformGetsTheFourSetsAndTheKeyExchangeComesBack) {
  std::memcpy(conn->platform, "LIX     ", 8);
  oereply::Reply r;
  r.ncols = 1;
  r.rowlen = 8;
  r.blkrows = 2;
  r.keyarealen = 12;
  // Three big-endian words in 12 bytes; the length is given because the text contains NULs. They
  // return as the values of kx[0] to kx[2], the first as 0x0a000001.
  r.keyarea = std::string("\x0a\0\0\x01\0\0\0\x02\x0c\0\0\x03", 12);
  oereply::Column x;
  peer.recvframe(LITTLE).send(openreply(r)).recv(1).send(fakepeer::reply(7, x.bytes(), 0, 0, LITTLE));
  connect();
  req.flags = 2;
  // Without the first flag the open clears the key exchange.
  req.kx[0].flag = 1;
  ASSERT_EQ(open(), 0);
  hpxmem_t *m = rec.mem;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->swap, 0);
  EXPECT_EQ(m->xfer.transcode, 1);
  EXPECT_NE(m->rowbuf, nullptr);
  EXPECT_EQ(m->rowpos, m->rowbuf);
  EXPECT_NE(m->xbuf, nullptr);
  EXPECT_NE(m->xscr, nullptr);
  for (hpxplan_t *p : m->xfer.plans) EXPECT_NE(p, nullptr);
  EXPECT_EQ(req.kx[0].value, 0x0a000001);
  EXPECT_EQ(req.kx[0].flag, 2);
  EXPECT_EQ(req.kx[1].value, 2);
  EXPECT_EQ(req.kx[1].flag, 0);
  EXPECT_EQ(req.kx[2].flag, 2);
  requests();
}

// The server has already opened the member when the grid fails, so the client must send a close
// before it returns the error, or the member would stay open there.
TEST_F(HpxOeopn, DistributedMemberWhoseGridCannotOpenIsClosedAgain) {
  oereply::Reply r;
  r.mid = 44;
  r.blkrows = 0;
  Bytes closed;
  oereply::text(closed, "");
  peer.recvframe(LITTLE).send(openreply(r)).recv(1).recvframe(LITTLE).send(fakepeer::reply(8, closed, 0, 0, LITTLE));
  connect();
  lib.gridmark = 1;
  lib.nmembers = 2;
  req.flags = 2;
  // No kernel root is set in this process, so the grid cannot start (0x80000000).
  EXPECT_EQ(open(), hs_rc(0x80000000));
  EXPECT_EQ(rec.mem, nullptr);
  ASSERT_NE(lib.gridlib, nullptr);
  const auto got = requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(fakepeer::get32(got[0].data(), LITTLE), 118u);
  // 12 header bytes plus offset 44 lead to the flags word, where the output mode 2 is joined by
  // 0x10000000 for the grid library.
  EXPECT_EQ(fakepeer::get32(got[0].data() + 12 + 44, BIG), 0x10000002u);  // output on a grid library
  EXPECT_EQ(got[1], Bytes{0});
  EXPECT_EQ(fakepeer::get32(got[2].data(), LITTLE), 12u);  // the close of the member
  // The close names the member by the id from the open reply, 44.
  EXPECT_EQ(fakepeer::get32(got[2].data() + 12, BIG), 44u);
}

// With a negative count no generation frames follow the acknowledgement, and none are scripted.
// The numbers go to the host's record, and the handle keeps a limit of 0 and no list.
TEST_F(HpxOeopn, NegativeGenerationCountGoesToTheMemberRecord) {
  oereply::Reply r;
  r.genlimit = 5;
  r.gencount = -3;
  peer.recvframe(LITTLE).send(openreply(r)).recv(1);
  connect();
  host.settings["VORNGENM"] = "7";
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(rec.genlimit, 5);
  EXPECT_EQ(rec.gencount, 4);
  EXPECT_EQ(rec.mem->genmax, 0);
  EXPECT_EQ(rec.mem->genlist, nullptr);
  requests();
}

TEST_F(HpxOeopn, SkippedColumnNumberFailsAfterTheAcknowledgement) {
  oereply::Reply r;
  r.ncols = 2;
  oereply::Column a, b;
  // The columns are numbered 1 and 3. c9 stays at 2, within the column count, so the gap is the
  // only thing wrong.
  b.c1 = 3;
  b.c9 = 2;
  b.pos = 8;
  peer.recvframe(LITTLE).send(openreply(r)).recv(1);
  peer.send(fakepeer::reply(7, a.bytes(), 0, 0, LITTLE)).send(fakepeer::reply(7, b.bytes(), 0, 0, LITTLE));
  connect();
  EXPECT_EQ(open(), HPX_RC_COLORDER);
  EXPECT_EQ(rec.mem, nullptr);
  // The failed open must not leave the record pointing into a handle that is gone.
  EXPECT_EQ(rec.nobs, nullptr);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Bytes{0});
}

// The counts are checked before the streams begin. The acknowledgement 1 tells the server to send
// none, so both sides stay in step and one connection serves all the cases.
TEST_F(HpxOeopn, DamagedCountsAreAbandonedWithTheAcknowledgementOne) {
  struct Case {
    const char *what;
    std::function<void(oereply::Reply &)> spoil;
  };
  const std::vector<Case> cases = {
      {"columns", [](oereply::Reply &r) { r.ncols = 1 << 30; }},
      {"indexes", [](oereply::Reply &r) { r.nidx = -1; }},
      {"fourth list", [](oereply::Reply &r) { r.nxent = 0x7fffffff; }},
      {"label", [](oereply::Reply &r) { r.label = std::string(257, 'l'); }},
      {"block", [](oereply::Reply &r) { r.blkrows = 1 << 30; }},
      {"extra texts", [](oereply::Reply &r) { r.xcolcnt = 3; }},
      {"generations", [](oereply::Reply &r) { r.genlimit = 1; r.gencount = 1 << 30; }},
  };
  for (const Case &c : cases) {
    oereply::Reply r;
    c.spoil(r);
    peer.recvframe(LITTLE).send(openreply(r)).recv(1);
  }
  // A body cut short of its fields.
  Bytes cut = oereply::Reply{}.bytes();
  cut.resize(100);
  peer.recvframe(LITTLE).send(fakepeer::reply(136, cut, 0, 0, LITTLE)).recv(1);
  connect();
  // Runs one step beyond the cases, for the body cut to 100 bytes.
  for (size_t i = 0; i <= cases.size(); ++i) {
    SCOPED_TRACE(i < cases.size() ? cases[i].what : "cut");
    host.messages_.clear();
    EXPECT_EQ(open(), HPX_RC_FAILED);
    EXPECT_EQ(msgs(), std::vector<int32_t>{75});
    EXPECT_EQ(rec.mem, nullptr);
    EXPECT_EQ(lib.sock->broken, 0);
  }
  const auto got = requests();
  ASSERT_EQ(got.size(), 2 * (cases.size() + 1));
  // Each open leaves two frames, the request and then its acknowledgement, so the odd positions
  // are the acknowledgements.
  for (size_t i = 1; i < got.size(); i += 2) EXPECT_EQ(got[i], Bytes{1});
}

// Here the counts were good and the stream has started, so the rest of it cannot be called off:
// the connection is marked broken, and each case needs a peer of its own.
TEST_F(HpxOeopn, DamagedColumnEntryBreaksTheConnection) {
  struct Case {
    const char *what;
    std::function<void(oereply::Column &)> spoil;
  };
  const std::vector<Case> cases = {
      {"number beyond the columns", [](oereply::Column &c) { c.c9 = 5; }},
      {"number 0", [](oereply::Column &c) { c.c9 = 0; }},
      {"label over 256", [](oereply::Column &c) { c.label = std::string(300, 'L'); }},
      {"past the row", [](oereply::Column &c) { c.pos = 12; }},
  };
  std::vector<fakepeer::Peer *> peers;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host.messages_.clear();
    // The mark left by the case before would make this open fail without sending anything.
    conn->sock->broken = 0;
    oereply::Reply r;
    r.ncols = 1;
    oereply::Column col;
    c.spoil(col);
    fakepeer::Peer p;
    // The one byte sent and the four received are the connection's handshake, ahead of the first
    // request.
    p.accept().send(Bytes{1}).recv(4).recvframe(LITTLE).send(openreply(r)).recv(1);
    p.send(fakepeer::reply(7, col.bytes(), 0, 0, LITTLE)).recvall();
    p.start();
    // A copy of the library, so that the data socket opened for this case does not replace the
    // fixture's.
    hpxlib_t l = lib;
    l.sock = conn->sock;
    ASSERT_EQ(hpxdatasock(&l, 5, p.port()), 0);
    req.lib = &l;
    EXPECT_EQ(open(), HPX_RC_FAILED);
    EXPECT_EQ(msgs(), std::vector<int32_t>{75});
    EXPECT_EQ(l.sock->broken, 1);
    // Released before the join, because the peer's script ends by reading whatever still arrives.
    hpxsockrelease(l.sock);
    p.join();
  }
  // The request still points at the loop's library, which no longer exists.
  req.lib = &lib;
  conn->sock->broken = 0;
  connect();
}

// The open that loses the server reports 75. The next finds the socket marked broken, sends
// nothing and reports 79 with the text instead.
TEST_F(HpxOeopn, KilledServerOnceThenServerHasDisconnected) {
  peer.recvframe(LITTLE).hangup();
  connect();
  EXPECT_EQ(open(), HPX_RC_FAILED);
  EXPECT_EQ(msgs(), std::vector<int32_t>{75});
  // Taken after the first failure, so the comparison covers the second open alone.
  const int64_t sends = lib.sock->sends;
  host.messages_.clear();
  EXPECT_EQ(open(), HPX_RC_FAILED);
  EXPECT_EQ(lib.sock->sends, sends);
  EXPECT_EQ(msgs(), std::vector<int32_t>{79});
  EXPECT_EQ(inserts(), std::vector<std::string>{std::string("Server has disconnected") + '\0'});
  conn->sock->broken = 0;
}

// Output and update opens fail with different codes, GRIDOUT and GRIDIN, and both are decided
// before the server hears of them.
TEST_F(HpxOeopn, DistributedLibraryWithoutGridFailsCleanly) {
  connect();
  lib.gridmark = 1;
  req.flags = 2;
  EXPECT_EQ(open(), HPX_RC_GRIDOUT);
  req.flags = 0x10000008;
  EXPECT_EQ(open(), HPX_RC_GRIDIN);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
