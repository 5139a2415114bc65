// Column definitions, member information, row order, index requests and repair against the fake peer: the
// request bytes, the aligned-definition reply pattern, the ranges after the definitions, the kept columns,
// the sort information, the conflicts found without a request, the index list's column check, "_ALL_" on a
// list never loaded and the repair's per-index replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "hpxdsopts.h"
#include "hpxiedef.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxmeminfo.h"
#include "hpxoeopn.h"
#include "hpxvedef.h"
#include "mcmacvar.h"
#include "mcnctx.h"
#include "peerlib.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;

// Packs each value as four big-endian bytes, the order the scripted reply bodies use for lengths,
// counts and codes. Column numbers in an index list reply are put LITTLE separately and must not
// go through here.
Bytes ints(std::initializer_list<int32_t> v) {
  Bytes b;
  for (int32_t x : v) fakepeer::put32(b, static_cast<uint32_t>(x), BIG);
  return b;
}

// Reads a big-endian word of a captured request, with the offset counted from the start of the
// frame. The first word of a frame and some column lists are little-endian, so the tests read
// those with get32 and LITTLE instead.
uint32_t at(const Bytes &b, size_t off) { return fakepeer::get32(b.data() + off, BIG); }

// The member handle is built by hand instead of by an open, so a test decides its columns, index
// count and flags itself. The links run from rec to m to lib, and hpxmemfree takes the handle back
// in TearDown.
struct HpxVedef : peerlib::PeerLib {
  hpxmem_t *m = nullptr;
  alignas(8) hpxmrec_t rec{};
  hpxhcol_t hcols[4]{};
  hpxcol_t *ptrs[4]{};
  hpxdsopt_t ds{};
  void SetUp() override {
    PeerLib::SetUp();
    m = static_cast<hpxmem_t *>(mcnalloc(sizeof(hpxmem_t)));
    m->lib = &lib;
    m->mid = 7;
    m->mattr = static_cast<hpxmattr_t *>(mcnalloc(sizeof(hpxmattr_t)));
    m->dsopts = &ds;
    rec.mem = m;
    hpxhcol_t *h = hcols;
    hpxcol_t **p = ptrs;
    // What goes into the record at 104 and 112 is the address of each array, not its contents. A
    // test can therefore change hcols or ptrs later and the record still leads to the new values.
    // The copies assume 8-byte pointers.
    std::memcpy(reinterpret_cast<char *>(&rec) + 104, &h, 8);
    std::memcpy(reinterpret_cast<char *>(&rec) + 112, &p, 8);
  }
  void TearDown() override {
    // The options record is part of the fixture and not an allocation, so the handle lets go of it
    // before hpxmemfree runs.
    m->dsopts = nullptr;
    hpxmemfree(m);
    PeerLib::TearDown();
  }
  // Columns through slots 39 and 38: name, type, length, position.
  void define(const std::vector<std::tuple<std::string, uint8_t, int32_t, int32_t>> &cols) {
    // The column count has to be announced before hpxvebegin, as hpxveadd refuses columns beyond
    // it. Neither call sends anything: the definitions travel in hpxveend, which is why some tests
    // call this before connect().
    rec.ncols = static_cast<int32_t>(cols.size());
    ASSERT_EQ(hpxvebegin(&rec, nullptr), HPX_RC_VEBEGIN);
    for (const auto &[name, type, len, pos] : cols) {
      hpxcol_t c{};
      c.name = const_cast<char *>(name.c_str());
      c.namelen = static_cast<int16_t>(name.size());
      c.type = type;
      c.length = len;
      c.offset = pos;
      ASSERT_EQ(hpxveadd(&rec, &c), 0);
      EXPECT_EQ(c.name, m->xfer.cols[m->defcols - 1].name);  // the host's record points at the copy
    }
  }
};

// The given layout is x at 0, y at 4 and NAME at 12, 20 bytes in all. The peer moves the 8-byte y
// to 0, NAME to 8 and the 4-byte x to 16, and these positions must replace the given ones.
TEST_F(HpxVedef, AlignedDefinitionsTakeTheLastRepliesAndRangesFollow) {
  ds.align = 1;
  hpxdsname_t mm{};
  std::memset(mm.name, ' ', 32);
  std::memcpy(mm.name, "Y", 1);
  ds.minmax = &mm;
  char r1[] = "P1 VALUES LESS THAN 10", r2[] = "P2";
  // The ranges are linked g1 then g2, and must be sent in that order. The length of r1 leaves out
  // the terminating zero: 22 characters.
  hpxdsrange_t g2{nullptr, r2, 2}, g1{&g2, r1, static_cast<int32_t>(sizeof r1 - 1)};
  ds.rangehead = &g1;
  // One reply each for the first two columns, three for the last; then the two ranges.
  for (int i = 0; i < 2; ++i) peer.recvframe(LITTLE).send(fakepeer::reply(137, ints({0, 0}), 0, 0, LITTLE));
  peer.recvframe(LITTLE);
  // One request gets three replies, one per column in definition order, each holding the row
  // length 20 and that column's new position. All three have to be read before the first range
  // goes out, or the range would take one of them as its answer.
  for (int32_t pos : {16, 0, 8}) peer.send(fakepeer::reply(137, ints({20, pos}), 0, 0, LITTLE));
  for (int i = 0; i < 2; ++i) peer.recvframe(LITTLE).send(fakepeer::reply(92, {}, 0, 0, LITTLE));
  connect();
  define({{"x", 1, 4, 0}, {"y", 1, 8, 4}, {"NAME", 2, 8, 12}});
  EXPECT_EQ(m->rowlen, 20);
  ASSERT_EQ(hpxveend(&rec, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(rec.rowlen, 20);
  EXPECT_EQ(m->rowlen, 20);
  const int32_t want[] = {16, 0, 8};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m->xfer.cols[i].offset, want[i]) << i;
    // The new position has to reach the host's own column array as well as the handle's copy.
    EXPECT_EQ(hcols[i].pos, want[i]) << i;
  }
  const auto got = requests();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(got[i].size(), 199u) << i;
    EXPECT_EQ(fakepeer::get32(got[i].data(), LITTLE), 9u);
    EXPECT_EQ(at(got[i], 12), 7u);
    EXPECT_EQ(at(got[i], 20), 3u);
    EXPECT_EQ(at(got[i], 24), static_cast<uint32_t>(i + 1));
    EXPECT_EQ(at(got[i], 12 + 150), i == 1 ? 1u : 0u) << "C16 of column " << i;  // only y, upper-cased Y
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[2].data()) + 32, 32), "NAME" + std::string(28, ' '));
  EXPECT_EQ(got[2][64], 2);  // C4 byte 0: the type
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fakepeer::get32(got[3 + i].data(), LITTLE), 92u);
    EXPECT_EQ(at(got[3 + i], 16), static_cast<uint32_t>(i + 1));
  }
  // The range text starts at 24 and fills the rest of the frame with no padding or terminator; its
  // length stands at 20, as the 2 for "P2" shows.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[3].data()) + 24, got[3].size() - 24), r1);
  EXPECT_EQ(at(got[4], 20), 2u);
}

// A server that does not align the member answers the last column once, with row length 0: the definitions
// end there with the positions given, and the next request is answered in turn.
TEST_F(HpxVedef, AlignedDefinitionsOnAServerThatKeepsTheLayoutEndAtItsOneReply) {
  ds.align = 1;
  char r1[] = "P1";
  hpxdsrange_t g1{nullptr, r1, 2};
  ds.rangehead = &g1;
  // The third reply is followed by silence until the next request arrives, so waiting for two more
  // position replies here would never end in a range being sent.
  for (int i = 0; i < 3; ++i) peer.recvframe(LITTLE).send(fakepeer::reply(137, ints({0, 0}), 0, 0, LITTLE));
  peer.recvframe(LITTLE).send(fakepeer::reply(92, {}, 0, 0, LITTLE));
  connect();
  define({{"x", 1, 4, 0}, {"y", 1, 8, 4}, {"NAME", 2, 8, 12}});
  ASSERT_EQ(hpxveend(&rec, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(m->rowlen, 20);
  const int32_t want[] = {0, 4, 12};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m->xfer.cols[i].offset, want[i]) << i;
  const auto got = requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(fakepeer::get32(got[3].data(), LITTLE), 92u);
}

TEST_F(HpxVedef, UnalignedDefinitionsReadOneReplyEachAndMoreColumnsThanAnnouncedAreRefused) {
  for (int i = 0; i < 2; ++i) peer.recvframe(LITTLE).send(fakepeer::reply(137, ints({0, 0}), 0, 0, LITTLE));
  connect();
  define({{"A", 1, 8, 0}, {"B", 2, 4, 8}});
  // Two columns were announced and added, so this third one is over the count. It must leave no
  // trace: hpxveend still sends two requests.
  hpxcol_t extra{};
  EXPECT_EQ(hpxveadd(&rec, &extra), HPX_RC_FAILED);
  ASSERT_EQ(hpxveend(&rec, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(m->xfer.cols[1].offset, 8);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(HpxVedef, KeepSendsThePairsOnlyBelowTheThreshold) {
  define({{"A", 1, 8, 0}, {"B", 2, 8, 8}, {"C", 1, 4, 16}});
  m->oflags = 0x1;
  hcols[0].flag = 8;  // 8 of 20 bytes: 40 %
  int32_t len = 0;
  // Below the default 80 % but VORNKEEP=30 says no.
  ASSERT_EQ(mcsetmacvar("VORNKEEP", "30", 2), 0);
  // Just one reply is scripted for the three hpxvekeep calls below, because the first two must
  // decide without asking the server. 40 % is not below 30, so the first returns the full row
  // length of 20.
  peer.recvframe(LITTLE).send(fakepeer::reply(87, ints({8, 50}), 0, 0, LITTLE));
  connect();
  ASSERT_EQ(hpxvekeep(&rec, &len), 0);
  EXPECT_EQ(len, 20);
  ASSERT_EQ(mcsetmacvar("VORNKEEP", "50", 2), 0);
  hcols[2].flag = 8;  // A and C: 12 of 20 bytes, 60 %: still above 50
  ASSERT_EQ(hpxvekeep(&rec, &len), 0);
  hcols[2].flag = 0;
  // With C dropped again, 8 of 20 bytes is 40 %, now below 50, so this is the call that sends. The
  // row shrinks to 8 bytes, and a column that is not kept gets position -1.
  ASSERT_EQ(hpxvekeep(&rec, &len), 0);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(m->rowlen, 8);
  EXPECT_EQ(hcols[1].pos, -1);
  ASSERT_NE(m->keepmap, nullptr);
  EXPECT_EQ(m->keepmap[0], 1);
  EXPECT_EQ(m->keepmap[1], 0);
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  // A 24-byte head and one 8-byte pair for the single kept column.
  ASSERT_EQ(got[0].size(), 32u);
  EXPECT_EQ(at(got[0], 16), 1u);
  EXPECT_EQ(fakepeer::get32(got[0].data() + 24, LITTLE), 0u);  // the pair in the server's (here our) order
  EXPECT_EQ(fakepeer::get32(got[0].data() + 28, LITTLE), 1u);
}

TEST_F(HpxVedef, SortInformationAndOrder) {
  define({{"A", 1, 8, 0}, {"B", 2, 8, 8}});
  m->oflags = 0x1;
  m->bysort = 1;
  peer.recvframe(LITTLE).send(fakepeer::reply(88, {}, 0, 0, LITTLE));
  // A text in a reply is its length followed by its bytes, here 4 and "done".
  Bytes note = ints({4});
  fakepeer::puttext(note, "done");
  peer.recvframe(LITTLE).send(fakepeer::reply(22, note, 0, 0, LITTLE));
  connect();
  const int32_t keys[3] = {2, 5, 7};
  // The sort record as the host lays it out: an 8-byte stamp, a 16-bit flag word at 8, the key
  // count at 12 and a pointer to the keys at 16. Bytes 10 and 11 are a gap and stay zero.
  alignas(8) uint8_t srt[24] = {};
  std::memcpy(srt, "STAMP123", 8);
  const int16_t fl = 3;
  const int32_t n = 3;
  const int32_t *kp = keys;
  std::memcpy(srt + 8, &fl, 2);
  std::memcpy(srt + 12, &n, 4);
  std::memcpy(srt + 16, &kp, 8);
  ASSERT_EQ(hpxmeminfo(&rec, 57, srt), 0);
  ASSERT_NE(m->keycols, nullptr);
  EXPECT_EQ(m->keycols[0], 2);  // host order after the send
  EXPECT_EQ(m->keycols[2], 7);
  int32_t io = 0;
  const int32_t same[2] = {2, 5}, other[2] = {5, 2};
  // Columns 2, 5 are the leading part of the sort keys 2, 5, 7, so the rows already come in that
  // order and no request is needed. 5, 2 is not a leading part, and that order is asked for.
  EXPECT_EQ(hpxoeord(&rec, 0, 2, same, &io), 0);
  EXPECT_EQ(hpxoeord(&rec, 0, 2, other, &io), 0);
  EXPECT_EQ(m->ordered, 1);
  EXPECT_EQ(hpxmeminfo(&rec, 3, &io), HPX_RC_BADCODE);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  // Three keys of four bytes follow a 34-byte head. The flag word takes two bytes at 24, so the
  // count at 26, the byte length at 30 and the keys from 34 on are not aligned to four. These keys
  // travel big-endian, while the order request below carries its columns little-endian.
  ASSERT_EQ(got[0].size(), 34u + 12u);
  EXPECT_EQ(at(got[0], 24) >> 16, 3u);
  EXPECT_EQ(at(got[0], 26), 3u);
  EXPECT_EQ(at(got[0], 30), 12u);
  EXPECT_EQ(at(got[0], 34), 2u);
  EXPECT_EQ(at(got[0], 42), 7u);
  ASSERT_EQ(got[1].size(), 32u);
  EXPECT_EQ(fakepeer::get32(got[1].data() + 24, LITTLE), 5u);
  EXPECT_EQ(fakepeer::get32(got[1].data() + 28, LITTLE), 2u);
}

TEST_F(HpxVedef, SortInformationOfAnOutputMemberAndTheNoSortLibrarySendNothing) {
  connect();
  const int32_t n = 3;
  alignas(8) uint8_t srt[24] = {};
  std::memcpy(srt + 12, &n, 4);
  // The key pointer is null although the count is 3: the count is kept and no key array is made.
  ASSERT_EQ(hpxmeminfo(&rec, 57, srt), 0);
  EXPECT_EQ(m->keycols, nullptr);
  EXPECT_EQ(m->nkeys, 3);
  int32_t io = 0;
  const int32_t k[1] = {1};
  // The second argument decides between these two calls: 2 is refused with HPX_RC_NOORDER, 0
  // succeeds, and neither reaches the server.
  EXPECT_EQ(hpxoeord(&rec, 2, 1, k, &io), HPX_RC_NOORDER);
  EXPECT_EQ(hpxoeord(&rec, 0, 1, k, &io), 0);
  EXPECT_TRUE(requests().empty());
}

// An index list reply: the text, the count; then one reply per index.
void idxlist(fakepeer::Peer &peer, const std::vector<std::pair<std::string, std::vector<int32_t>>> &idx) {
  // The leading 0 is the length of an empty text.
  Bytes head = ints({0, static_cast<int32_t>(idx.size())});
  peer.recvframe(LITTLE).send(fakepeer::reply(20, head, 0, 0, LITTLE));
  for (const auto &[name, cols] : idx) {
    Bytes b;
    std::string n = name;
    n.resize(32, ' ');
    fakepeer::puttext(b, n);
    // After the blank-padded name come a 1, the number of key columns and the size of their list
    // in bytes; for columns 2 and 3 that is 1, 2, 8.
    for (int32_t v : {1, static_cast<int32_t>(cols.size()), static_cast<int32_t>(4 * cols.size())})
      fakepeer::put32(b, static_cast<uint32_t>(v), BIG);
    for (int32_t c : cols) fakepeer::put32(b, static_cast<uint32_t>(c), LITTLE);
    peer.send(fakepeer::reply(20, b, 0, 0, LITTLE));
  }
}

// The first hpxiedef fetches the index list, and every conflict is then found in it. That leaves
// five requests: the list, one definition and three drops.
TEST_F(HpxVedef, DefinitionsConflictWithoutRequestAndAllDropsAListNeverLoaded) {
  define({{"A", 1, 8, 0}, {"B", 2, 8, 8}, {"C", 1, 4, 16}});
  m->nidx = 2;
  idxlist(peer, {{"A", {1}}, {"BC", {2, 3}}});
  // A fresh definition with its progress reply, then "_ALL_" drops the three.
  peer.recvframe(LITTLE).send(fakepeer::replyhdr(static_cast<uint32_t>(-1), 20, 0, 0, LITTLE));
  peer.send(fakepeer::reply(18, ints({0}), 0, 0, LITTLE));
  for (int i = 0; i < 3; ++i) peer.recvframe(LITTLE).send(fakepeer::reply(21, ints({0}), 0, 0, LITTLE));
  connect();
  struct Case {
    const char *name;
    std::vector<int32_t> cols;
    hs_rc_t rc;
  } const cases[] = {
      {"A", {3}, HPX_RC_IDXNAME},       // the name
      {"OTHER", {1}, HPX_RC_IDXNAME},   // the one column
      {"BC2", {2, 3}, HPX_RC_IDXCOLS},  // the same columns in order
      {"TWICE", {3, 3}, HPX_RC_IDXTWICE},
  };
  for (const Case &c : cases) {
    hpxidxdef_t d{};
    d.name = c.name;
    d.namelen = static_cast<int16_t>(std::strlen(c.name));
    d.cols = c.cols.data();
    d.ncols = static_cast<int32_t>(c.cols.size());
    EXPECT_EQ(hpxiedef(&rec, &d), c.rc) << c.name;
  }
  hpxidxdef_t d{};
  d.name = "CB";
  d.namelen = 2;
  // The same columns as BC in the other order do not conflict, since only an equal sequence counts
  // as the same index.
  const int32_t cb[2] = {3, 2};
  d.cols = cb;
  d.ncols = 2;
  d.flags = 2;
  ASSERT_EQ(hpxiedef(&rec, &d), 0);
  ASSERT_NE(d.result, nullptr);
  EXPECT_EQ(d.result->kind, 3);
  // C gives 4 bytes and B 8, so the key is 12 bytes long and B starts at 4 within it.
  EXPECT_EQ(d.result->keylen, 12);
  EXPECT_EQ(d.result->cols[1].off, 4);
  EXPECT_EQ(d.result->flags, 0x12);
  EXPECT_EQ(m->nidx, 3);
  EXPECT_NE(host.log().back().find("- Index creation in progress ....."), std::string::npos);
  hpxidx_t all{};
  std::memcpy(all.name, "_ALL_", 5);
  all.namelen = 5;
  ASSERT_EQ(hpxiedroall(&rec, &all), 0);
  EXPECT_EQ(m->idxlist, nullptr);
  EXPECT_EQ(m->nidx, 0);
  hpxidx_t *head = nullptr;
  EXPECT_EQ(hpxieobt(&rec, &head), HPX_RC_IDXNONE);
  const auto got = requests();
  ASSERT_EQ(got.size(), 5u);
  // A 60-byte head and two 4-byte column numbers, in key order and little-endian.
  EXPECT_EQ(got[1].size(), 68u);
  EXPECT_EQ(at(got[1], 48), 5u);  // unique and hybrid
  EXPECT_EQ(fakepeer::get32(got[1].data() + 60, LITTLE), 3u);
}

TEST_F(HpxVedef, ListedKeyColumnOutsideTheColumnsIsRefusedAfterEveryReply) {
  define({{"A", 1, 8, 0}});
  m->nidx = 2;
  // Column 9 does not exist in a member of one column. BAD is listed first so that the reply for A
  // is still unread when the error is found.
  idxlist(peer, {{"BAD", {9}}, {"A", {1}}});
  peer.recvframe(LITTLE).send(fakepeer::reply(21, ints({0}), 0, 0, LITTLE));
  connect();
  hpxidx_t *head = nullptr;
  EXPECT_EQ(hpxieobt(&rec, &head), HPX_RC_FAILED);
  EXPECT_EQ(msgs(), std::vector<int32_t>{75});
  ASSERT_NE(m->idxlist, nullptr);  // the good one is kept, and the next request reads its own reply
  EXPECT_EQ(hpxiedro(&rec, static_cast<hpxidx_t *>(m->idxlist)), 0);
  EXPECT_EQ(requests().size(), 2u);
}

// A repair reply: its text and the index name.
Bytes fixone(const std::string &index) {
  // An empty text, given by its zero length, comes before the name.
  Bytes b = ints({0});
  std::string n = index;
  n.resize(32, ' ');
  fakepeer::puttext(b, n);
  return b;
}

TEST_F(HpxVedef, RepairNotesEachIndexAndReadsEveryReplyAfterAFullDisk) {
  lib.libid = 3;
  // The first reply gives the number of indexes, and one reply for each of them follows without a
  // further request.
  peer.recvframe(LITTLE).send(fakepeer::reply(50, ints({2}), 0, 0, LITTLE));
  peer.send(fakepeer::reply(50, fixone("I1"), 0, 0, LITTLE));
  peer.send(fakepeer::reply(50, fixone("I2"), 0, 0, LITTLE));
  peer.recvframe(LITTLE).send(fakepeer::reply(50, ints({3}), 0, 0, LITTLE));
  // The 1 in the reply header makes I1 fail, yet the replies for I2 and I3 are still on their way
  // and must be read before the call returns HPX_RC_FIXDISK.
  peer.send(fakepeer::reply(50, fixone("I1"), 1, 0, LITTLE));
  peer.send(fakepeer::reply(50, fixone("I2"), 0, 0, LITTLE));
  peer.send(fakepeer::reply(50, fixone("I3"), 0, 0, LITTLE));
  // A count of 0 means there was nothing to repair, so no reply per index follows.
  peer.recvframe(LITTLE).send(fakepeer::reply(50, ints({0}), 0, 0, LITTLE));
  connect();
  hpxfixrec_t f{};
  f.lib = &lib;
  f.namelen = 4;
  std::memcpy(f.name, "NUMS", 4);
  std::memcpy(f.type, "DATA    ", 8);
  ASSERT_EQ(hpxoefix(nullptr, &f), 0);
  EXPECT_EQ(msgs(), (std::vector<int32_t>{120, 122, 115, 115, 118}));
  ASSERT_EQ(hpxoefix(nullptr, &f), HPX_RC_FIXDISK);
  // The next repair reads its own reply: the member is not damaged.
  ASSERT_EQ(hpxoefix(nullptr, &f), 0);
  // The list goes on from the first repair. No further 115 appears, so I2 and I3 are not noted as
  // repaired once I1 has failed.
  EXPECT_EQ(msgs(), (std::vector<int32_t>{120, 122, 115, 115, 118, 120, 122, 117, 121, 119}));
  const auto got = requests();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[0].size(), 64u);
  EXPECT_EQ(at(got[0], 12), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].data()) + 48, 8), "DATA    ");
}

}  // namespace
