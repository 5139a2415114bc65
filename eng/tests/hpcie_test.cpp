// Index requests against a scripted peer: composite indexes on (2,5) and (5,2) side by side, the refusals
// that send nothing (an index of the same name, on the same single column, on the same columns; a column
// twice; a composite index named like a column), the flags word and the column list of the define, the
// listing of the server's indexes (asked once) and the drop; and the key form of rows with negative and
// missing values, whose byte order is the numeric order with missing values first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "../../sda/tests/dataset.h"
#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "damdf.h"
#include "dapub.h"
#include "dariom.h"
#include "hpcie.h"
#include "hpdeentry.h"
#include "hpdevec.h"
#include "xikobtn.h"
#include "xomem.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdereq.h"
#include "hsutil.h"
#include "hsnls.h"
#include "ixfile.h"
#include "realserver.h"
#include "vnlib.h"
#include "vnlocal.h"
#include "peerconn.h"

namespace {

using fakepeer::LITTLE;
using fakepeer::Peer;

Bytes ok(uint32_t kind = 18) { return fakepeer::reply(kind, fakepeer::msgblock(""), 0, 0, LITTLE); }

// One index reply of a listing: name, server flags, the column numbers in the server's (little) order.
Bytes ixreply(const std::string &name, uint32_t flags, const std::vector<int32_t> &cols) {
  Bytes b;
  std::string n = name;
  n.resize(32, ' ');
  fakepeer::puttext(b, n);
  fakepeer::put32(b, flags, BIG);
  fakepeer::put32(b, static_cast<uint32_t>(cols.size()), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(4 * cols.size()), BIG);
  for (int32_t c : cols) fakepeer::put32(b, static_cast<uint32_t>(c), LITTLE);
  return fakepeer::reply(22, b, 0, 0, LITTLE);
}

std::string name32(const std::string &n) {
  std::string s = n;
  s.resize(32, ' ');
  return s;
}

// A member handle of five columns A..E (numeric, 8 bytes each, then one character column F of 4 bytes) on
// a connection to the peer.
class IndexReq : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
    const char *names[] = {"A", "B", "C", "D", "E", "F"};
    for (int i = 0; i < 6; ++i) {
      hpde_col_t &c = cols_[i];
      c.offset = 8 * i;
      c.length = i < 5 ? 8 : 4;
      c.flag[0] = i < 5 ? 1 : 2;
      c.namelen = 1;
      c.name = names_ + 32 * i;
      names_[32 * i] = names[i][0];
      c.pos = i + 1;
    }
    mem_.cols = cols_;
    mem_.ncols = 6;
    mem_.reclen = 44;
    mem_.memid = 7;
    std::memset(mem_.openrec, 'R', 80);
  }
  void TearDown() override {
    hpdeixfreeall(&mem_);
    if (conn_ != nullptr) {
      hpdesockclose(conn_);
      xmfree(XM_POOL_PROCESS, conn_, -1);
    }
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  void connect(Peer &peer) {
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, "NT      ", 8);
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.level = 52;
    mem_.lib = &lib_;
    mem_.conn = conn_;
  }
  std::vector<Bytes> frames(Peer &peer) {
    hpdesockclose(conn_);
    std::vector<Bytes> out;
    for (Bytes &f : peer.received())
      if (f.size() >= 12) out.push_back(f);
    return out;
  }
  std::vector<std::string> pieces() {
    std::vector<std::string> out;
    const char *p;
    int32_t n;
    while (xpargnext(&p, &n) == 0) out.emplace_back(p, static_cast<size_t>(n));
    return out;
  }
  hs_rc_t define(const std::string &name, int32_t flags, std::vector<int32_t> cols, hpde_index_t **out) {
    const std::string n = name32(name);
    return hpciedef(&mem_, n.data(), flags, static_cast<int32_t>(cols.size()), cols.data(), out);
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  char names_[32 * 6] = {};
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
  hpde_col_t cols_[6] = {};
  hpde_mem_t mem_{};
};

// (2,5) and (5,2) are two indexes; every later define that repeats a name or a column set is answered from
// the list without a request, with the existing handle.
TEST_F(IndexReq, DefineSideBySideAndRefusalsSendNothing) {
  Peer peer;
  peer.accept();
  for (int i = 0; i < 3; ++i) peer.recvframe(LITTLE).send(ok());
  peer.recvall();
  peer.start();
  connect(peer);
  hpde_dsopt_t ds{};
  ds.flags = HPDE_DS_NOMISS;
  mem_.dsopt = &ds;
  hpde_setting_t settings[2] = {};
  std::memcpy(settings[0].name, "VORNNBTR", 8);
  settings[0].flags[3] = 0x2;  // YES/NO, value 0: "NO"
  std::memset(settings[1].name, ' ', 8);
  hpde_index_t *a = nullptr, *b = nullptr, *c = nullptr, *o = nullptr;
  ASSERT_EQ(define("IX25", 0x2, {2, 5}, &a), 0);
  mem_.dsopt = nullptr;
  mem_.settings = settings;
  ASSERT_EQ(define("IX52", 0, {5, 2}, &b), 0);
  mem_.settings = nullptr;
  ASSERT_EQ(define("IXC", 0, {3}, &c), 0);
  ASSERT_NE(a, b);
  EXPECT_EQ(mem_.nidx + mem_.ixdelta, 3);
  EXPECT_EQ(mem_.ixlist, c);

  struct Refusal {
    const char *what;
    std::string name;
    std::vector<int32_t> cols;
    hs_rc_t rc;
    hpde_index_t *out;
    std::vector<std::string> pieces;
  } refusals[] = {
      {"same columns, new name", "OTHER", {2, 5}, HPDE_RC_IXCOLS, a, {name32("IX25"), std::string(80, 'R')}},
      {"same name, other columns", "IX52", {1, 3}, HPDE_RC_IXNAME, b, {name32("IX52"), std::string(80, 'R')}},
      {"one column already indexed", "IXC2", {3}, HPDE_RC_IXNAME, c, {"IXC     ", std::string(80, 'R')}},
      {"a column twice", "DUP", {1, 4, 1}, HPDE_RC_DUPCOL, nullptr, {std::string(80, 'R')}},
      {"no such column", "BAD", {1, 9}, HPDE_RC_DUPCOL, nullptr, {std::string(80, 'R')}},
      {"composite named like a column", "b", {1, 4}, HPDE_RC_IXCOLNAME, nullptr, {name32("b"), std::string(80, 'R')}},
  };
  for (const Refusal &r : refusals) {
    o = reinterpret_cast<hpde_index_t *>(&mem_);  // anything: the call must set it
    pendingtext();
    EXPECT_EQ(define(r.name, 0, r.cols, &o), r.rc) << r.what;
    EXPECT_EQ(o, r.out) << r.what;
    EXPECT_EQ(pieces(), r.pieces) << r.what;
  }
  EXPECT_EQ(mem_.nidx + mem_.ixdelta, 3);

  auto f = frames(peer);
  ASSERT_EQ(f.size(), 3u);
  struct Sent {
    std::string name;
    uint32_t flags;
    std::vector<uint32_t> cols;
  } sent[] = {{"IX25", 0x7, {2, 5}}, {"IX52", 0x14, {5, 2}}, {"IXC", 0x4, {3}}};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes &x = f[i];
    ASSERT_EQ(x.size(), 60 + 4 * sent[i].cols.size());
    EXPECT_EQ(fakepeer::get32(x.data(), LITTLE), 18u);
    EXPECT_EQ(fakepeer::get32(x.data() + 12, BIG), 7u);
    EXPECT_EQ(std::string(x.begin() + 16, x.begin() + 48), name32(sent[i].name));
    EXPECT_EQ(fakepeer::get32(x.data() + 48, BIG), sent[i].flags) << sent[i].name;
    EXPECT_EQ(fakepeer::get32(x.data() + 52, BIG), sent[i].cols.size());
    EXPECT_EQ(fakepeer::get32(x.data() + 56, BIG), 4 * sent[i].cols.size());
    for (size_t k = 0; k < sent[i].cols.size(); ++k)
      EXPECT_EQ(fakepeer::get32(x.data() + 60 + 4 * k, LITTLE), sent[i].cols[k]) << sent[i].name;
  }
  // The handles: kind, flags, key length and the key slots in key order.
  EXPECT_EQ(a->kind, 3);
  EXPECT_EQ(a->flags, 0x2 + 8);
  EXPECT_EQ(a->keylen, 16);
  EXPECT_EQ(a->slot()[0].colnum, 2);
  EXPECT_EQ(a->slot()[1].colnum, 5);
  EXPECT_EQ(b->slot()[0].rowoff, 32);
  EXPECT_EQ(b->slot()[1].keyoff, 8);
  EXPECT_EQ(c->kind, 1);
  EXPECT_EQ(std::string(a->tag, 4), "KEYS");
  EXPECT_EQ(a->namelen, 4);
}

// The listing: a member without indexes answers 0x00040021 without a request; one with indexes asks once,
// maps the server's flags and reads the column lists in the server's order; a drop sends the name and takes
// the handle out of the list.
TEST_F(IndexReq, ListOnceAndDrop) {
  Peer peer;
  Bytes first;
  fakepeer::put32(first, 0, BIG);
  fakepeer::put32(first, 2, BIG);
  peer.accept()
      .recvframe(LITTLE)
      .send(fakepeer::reply(21, first, 0, 0, LITTLE))
      .send(ixreply("IX25", 0x1 | 0x4, {2, 5}))
      .send(ixreply("E", 0x2, {5}))
      .recvframe(LITTLE)
      .send(ok(23))
      .recvall();
  peer.start();
  connect(peer);
  hpde_index_t *list = nullptr;
  EXPECT_EQ(hpcieobt(&mem_, &list), HPDE_RC_NOINDEXES);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(pieces(), std::vector<std::string>{std::string(80, 'R')});
  mem_.nidx = 2;
  ASSERT_EQ(hpcieobt(&mem_, &list), 0);
  ASSERT_NE(list, nullptr);
  // The last one built comes first.
  EXPECT_EQ(std::string(list->name, 32), name32("E"));
  EXPECT_EQ(list->kind, 1);
  EXPECT_EQ(list->flags, 0x4);
  ASSERT_NE(list->next, nullptr);
  hpde_index_t *ix25 = list->nextix();
  EXPECT_EQ(ix25->flags, 0x2 | 0x10);
  EXPECT_EQ(ix25->kind, 3);
  EXPECT_EQ(ix25->slot()[1].colnum, 5);
  EXPECT_EQ(ix25->next, nullptr);
  hpde_index_t *again = nullptr;
  ASSERT_EQ(hpcieobt(&mem_, &again), 0);
  EXPECT_EQ(again, list);
  // The host reads the same list through the member interface (slot 65): the very handles, every field where
  // the engine keeps it, and the key columns behind each record.
  {
    hpde_vector_t vec{};
    ASSERT_EQ(hpdefillvec(&vec), 0);
    xo_member_t member{};
    member.vector = &vec;
    member.memh = &mem_;
    xik_key_t *keys = nullptr;
    ASSERT_EQ(xikobtn(&member, &keys), 0);
    ASSERT_EQ(keys, static_cast<xik_key_t *>(list));
    EXPECT_EQ(std::string(keys->name, static_cast<size_t>(keys->namelen)), "E");
    EXPECT_NE(keys->kind, XIK_COMPOSITE);
    EXPECT_EQ(keys->flags, XIK_NOMISS);
    ASSERT_EQ(keys->ncols, 1);
    EXPECT_EQ(keys->slot()[0].colnum, 5);
    EXPECT_EQ(keys->slot()[0].index, keys);
    const xik_key_t *k2 = keys->next;
    ASSERT_NE(k2, nullptr);
    EXPECT_EQ(std::string(k2->name, static_cast<size_t>(k2->namelen)), "IX25");
    EXPECT_EQ(k2->kind, XIK_COMPOSITE);
    EXPECT_EQ(k2->flags & (XIK_UNIQUE | XIK_NOMISS), XIK_UNIQUE);
    ASSERT_EQ(k2->ncols, 2);
    EXPECT_EQ(k2->slot()[0].colnum, 2);
    EXPECT_EQ(k2->slot()[1].colnum, 5);
    EXPECT_EQ(k2->keylen, int64_t{k2->slot()[0].length} + k2->slot()[1].length);
    EXPECT_EQ(k2->slot()[1].keyoff, k2->slot()[0].length);
    EXPECT_EQ(k2->next, nullptr);
  }
  ASSERT_EQ(hpciedro(&mem_, ix25), 0);
  EXPECT_EQ(mem_.nidx + mem_.ixdelta, 1);
  EXPECT_EQ(mem_.ixlist, list);
  EXPECT_EQ(list->next, nullptr);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].size(), 16u);
  EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 20u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 12, BIG), 7u);
  ASSERT_EQ(f[1].size(), 48u);
  EXPECT_EQ(fakepeer::get32(f[1].data(), LITTLE), 21u);
  EXPECT_EQ(std::string(f[1].begin() + 16, f[1].end()), name32("IX25"));
}

// An error reply to a define takes the common mapping and leaves the list as it was.
TEST_F(IndexReq, DefineErrorReply) {
  Peer peer;
  peer.accept()
      .recvframe(LITTLE)
      .send(fakepeer::reply(16, fakepeer::msgblock("an index on these columns exists"), 0x80000336u, 2, LITTLE))
      .recvall();
  peer.start();
  connect(peer);
  hpde_index_t *o = nullptr;
  EXPECT_EQ(define("IX", 0, {1, 2}, &o), HPDE_RC_FAILED);
  EXPECT_EQ(pendingtext(), "an index on these columns exists");
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(mem_.ixlist, nullptr);
  EXPECT_EQ(mem_.nidx + mem_.ixdelta, 0);
  frames(peer);
}

// Key ranges on the server: each key goes with the index's key length (length 0 for an open end), an
// included bound with its operator, an excluded one as 'G' or 'L'; a range no key can lie in goes as the
// range strictly between its low key and itself; the reply's empty word ends the reads; an error reply takes
// the common mapping. Attaching an index points it at all its keys (both
// lengths 0); a failed point there is 0x80040024 and leaves it detached; detaching sends nothing.
TEST_F(IndexReq, KeyRangeRequestsAndErrorReplies) {
  auto point = [](uint32_t restart, uint32_t empty) {
    Bytes b;
    fakepeer::put32(b, restart, BIG);
    fakepeer::put32(b, empty, BIG);
    return fakepeer::reply(29, b, 0, 0, LITTLE);
  };
  const Bytes refused = fakepeer::reply(16, fakepeer::msgblock("no such index"), 0x80000371u, 2, LITTLE);
  Peer peer;
  peer.accept().recvframe(LITTLE).send(ok());
  for (const Bytes &r : {point(0, 0), point(0, 1), point(0, 1), refused, point(0, 0), refused})
    peer.recvframe(LITTLE).send(r);
  peer.recvall();
  peer.start();
  connect(peer);
  hpde_index_t *ix = nullptr;
  ASSERT_EQ(define("IX25", 0, {2, 5}, &ix), 0);
  unsigned char lo[16], hi[16];
  std::memset(lo, 0x11, 16);
  std::memset(hi, 0x22, 16);
  mem_.rd.ix = ix;
  struct Point {
    const char *what;
    const unsigned char *lokey;
    int32_t loop;
    const unsigned char *hikey;
    int32_t hiop;
    hs_rc_t rc;
    int32_t ixempty;
    // What goes on the wire.
    const unsigned char *sentlo;
    uint32_t wirelo;
    const unsigned char *senthi;
    uint32_t wirehi;
  } points[] = {
      {"low included, high excluded", lo, HPDE_IXINCL, hi, 0, 0, 0, lo, 69, hi, 'L'},
      {"open low end, the server finds no key", nullptr, 0, hi, HPDE_IXINCL, 0, 1, nullptr, 'G', hi, 69},
      {"inverted", hi, HPDE_IXINCL, lo, HPDE_IXINCL, 0, 1, hi, 'G', hi, 'L'},
      {"refused", lo, 'G', nullptr, 'L', HPDE_RC_FAILED, 0, lo, 'G', nullptr, 'L'},
  };
  for (const Point &p : points) {
    pendingtext();
    EXPECT_EQ(hpdeixpnt(ix, p.lokey, p.loop, p.hikey, p.hiop), p.rc) << p.what;
    if (p.rc == 0) {
      EXPECT_EQ(mem_.rd.ixread, 1) << p.what;
      EXPECT_EQ(mem_.rd.firstblk, 1) << p.what;
      EXPECT_EQ(mem_.rd.ixempty, p.ixempty) << p.what;
    } else {
      EXPECT_EQ(pendingtext(), "no such index");
    }
    EXPECT_EQ(mem_.rd.ix, nullptr) << p.what;  // a ranged point on the server detaches the index
  }
  // Attach, attach with a failing point, detach.
  EXPECT_EQ(hpdeixopen(&mem_, ix), 0);
  EXPECT_EQ(mem_.rd.ix, ix);
  EXPECT_EQ(mem_.rd.ixread, 1);
  EXPECT_EQ(hpdeixopen(&mem_, ix), HPDE_RC_IXPOINT);
  EXPECT_EQ(mem_.rd.ix, nullptr);
  mem_.rd.ix = ix;
  EXPECT_EQ(hpdeixopen(&mem_, nullptr), 0);
  EXPECT_EQ(mem_.rd.ix, nullptr);
  EXPECT_EQ(mem_.rd.ixread, 0);

  auto f = frames(peer);
  ASSERT_EQ(f.size(), 7u);
  auto check = [&](const Bytes &x, const unsigned char *sentlo, uint32_t wirelo, const unsigned char *senthi,
                   uint32_t wirehi, const char *what) {
    const size_t ll = sentlo != nullptr ? 16 : 0, hl = senthi != nullptr ? 16 : 0;
    ASSERT_EQ(x.size(), 68 + ll + hl) << what;
    EXPECT_EQ(fakepeer::get32(x.data(), LITTLE), 29u) << what;
    EXPECT_EQ(fakepeer::get32(x.data() + 4, LITTLE), 68 + ll + hl) << what;
    EXPECT_EQ(fakepeer::get32(x.data() + 12, BIG), 7u) << what;
    EXPECT_EQ(std::string(x.begin() + 16, x.begin() + 48), name32("IX25")) << what;
    const uint8_t *q = x.data() + 48;
    EXPECT_EQ(fakepeer::get32(q, BIG), ll) << what;
    if (ll > 0) {
      EXPECT_EQ(std::memcmp(q + 4, sentlo, 16), 0) << what;
    }
    q += 4 + ll;
    EXPECT_EQ(fakepeer::get32(q, BIG), wirelo) << what;
    EXPECT_EQ(fakepeer::get32(q + 4, BIG), hl) << what;
    if (hl > 0) {
      EXPECT_EQ(std::memcmp(q + 8, senthi, 16), 0) << what;
    }
    q += 8 + hl;
    EXPECT_EQ(fakepeer::get32(q, BIG), wirehi) << what;
    EXPECT_EQ(fakepeer::get32(q + 4, BIG), 0u) << what;
  };
  for (size_t i = 0; i < 4; ++i)
    check(f[1 + i], points[i].sentlo, points[i].wirelo, points[i].senthi, points[i].wirehi, points[i].what);
  check(f[5], nullptr, 69, nullptr, 69, "attach");
  check(f[6], nullptr, 69, nullptr, 69, "attach refused");
}

// Slot 66 through the host's key statistics: the member's descriptor of the index's name hands out its two
// keys, its count of distinct values and whether it is a local index, and leaves the 4 bytes between alone;
// a key text shorter than the index key is not handed out; no descriptor of the name fails without a
// message.
TEST_F(IndexReq, FindDescriptorThroughTheHostStatistics) {
  hpde_vector_t vec{};
  ASSERT_EQ(hpdefillvec(&vec), 0);
  xo_member_t member{};
  member.vector = &vec;
  member.memh = &mem_;
  std::string low(16, 'l'), high(16, 'h'), shorter(8, 's');
  hpde_memidx_t other{}, mine{}, flagged{};
  std::memcpy(other.name, name32("IX2").data(), 32);
  other.distinct = 5;
  std::memcpy(mine.name, name32("IX25").data(), 32);
  mine.text = low.data();
  mine.textlen = 16;
  mine.text2 = high.data();
  mine.text2len = 16;
  mine.distinct = 1234;
  mine.next = &other;
  std::memcpy(flagged.name, name32("IX52").data(), 32);
  flagged.flags = 0x10;
  flagged.text = low.data();
  flagged.textlen = 16;
  flagged.text2 = shorter.data();
  flagged.text2len = 8;
  flagged.distinct = 7;
  flagged.next = &mine;
  mem_.idxlist = &flagged;
  auto handle = [&](const char *name) {
    auto *ix = static_cast<hpde_index_t *>(hpdepalloc(sizeof(hpde_index_t) + sizeof(hpde_ixslot_t)));
    std::memcpy(ix->name, name32(name).data(), 32);
    ix->keylen = 16;
    ix->mem = &mem_;
    ix->next = mem_.ixlist;
    mem_.ixlist = ix;
    return ix;
  };
  struct Want {
    const char *name;
    hs_rc_t rc;
    const void *low, *high;
    int64_t distinct;
    int32_t local;
  } wants[] = {
      {"IX25", 0, low.data(), high.data(), 1234, 1},
      {"IX52", 0, low.data(), nullptr, 7, 0},
      {"NONE", HPDE_RC_FAILED, &wants, &wants, -1, -1},
  };
  for (const Want &w : wants) {
    hpde_index_t *ix = handle(w.name);
    xik_stat_t st{&wants, &wants, -1, {'\xff', '\xff', '\xff', '\xff'}, -1};
    pendingtext();
    EXPECT_EQ(xikstat(&member, reinterpret_cast<const xik_key_t *>(ix), &st), w.rc) << w.name;
    EXPECT_EQ(pendingtext(), "") << w.name;
    EXPECT_EQ(st.low, w.low) << w.name;
    EXPECT_EQ(st.high, w.high) << w.name;
    EXPECT_EQ(st.distinct, w.distinct) << w.name;
    // The last word: 4 bytes left as they were, then the local flag.
    uint32_t kept;
    std::memcpy(&kept, st.kept, 4);
    EXPECT_EQ(kept, 0xffffffffu) << w.name;
    EXPECT_EQ(st.local, w.local) << w.name;
  }
  mem_.idxlist = nullptr;
}

// Keys of rows with negative, zero, positive and missing values, on a composite index (E, A) and on a
// character column: their unsigned byte order is the order of the values, missing values before every
// number, and the second column decides between equal first columns.
TEST_F(IndexReq, KeysOrderLikeTheirValues) {
  const double miss = hsmissval('.'), under = hsmissval('_');
  const std::vector<double> values = {miss, under, -1e300, -3.5, -1, -0.0, 0, 1e-300, 2, 2.5, 1e300};
  hpde_index_t *ix = static_cast<hpde_index_t *>(
      hpdepalloc(sizeof(hpde_index_t) + 2 * sizeof(hpde_ixslot_t)));
  ix->ncols = 2;
  ix->keylen = 16;
  ix->slot()[0] = hpde_ixslot_t{&cols_[4], ix, 5, 8, 0, 32, 1};
  ix->slot()[1] = hpde_ixslot_t{&cols_[0], ix, 1, 8, 8, 0, 1};
  struct Row {
    double e, a;
    std::string key;
  };
  std::vector<Row> rows;
  for (double e : values)
    for (double a : {values[0], values[3], values[6], values[10]}) {
      unsigned char row[44] = {};
      std::memcpy(row + 32, &e, 8);
      std::memcpy(row, &a, 8);
      std::string key(16, '\0');
      hpdeixkey(ix, row, key.data());
      rows.push_back({e, a, key});
      // The row itself is left as it was.
      double back;
      std::memcpy(&back, row + 32, 8);
      EXPECT_EQ(std::memcmp(&back, &e, 8), 0);
    }
  // The numeric order: missing values first (the underscore kind before the period), -0 equal to 0.
  auto cmpval = [](double x, double y) {
    const bool mx = hsismiss(x), my = hsismiss(y);
    if (mx || my) {
      if (!my) return -1;
      if (!mx) return 1;
      return hsmisstyp(x) < hsmisstyp(y) ? -1 : hsmisstyp(x) > hsmisstyp(y) ? 1 : 0;
    }
    return x < y ? -1 : x > y ? 1 : 0;
  };
  for (const Row &x : rows)
    for (const Row &y : rows) {
      int want = cmpval(x.e, y.e);
      if (want == 0) want = cmpval(x.a, y.a);
      const int cmp = std::memcmp(x.key.data(), y.key.data(), 16);
      const int got = cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
      EXPECT_EQ(got, want) << x.e << "," << x.a << " vs " << y.e << "," << y.a;
    }
  hpdepfree(ix);
}

}  // namespace

namespace {

// Key ranges through the local bridge on a table of 3000 rows whose columns B and E take negative, zero,
// positive and missing values (many rows share them), with a composite index on (B, E): every range, bounds
// included or excluded, low or high end open, delivers exactly the rows a filter over the values selects.
constexpr int32_t kRangeRowLen = 40;  // A (row number) 0, B 8, C 16, D 24, E 32

double rangeval(int64_t r, int which) {
  static const double vals[] = {-7.5, -1, 0, 0.25, 3, 1e6, -2e9};
  const uint64_t h = (static_cast<uint64_t>(r) * (which == 1 ? 2654435761u : 40503u)) >> 7;
  if (h % 11 == 0) return hsmissval('.');
  if (h % 13 == 0) return hsmissval('_');
  return vals[h % 7];
}

class IndexRange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(dainit(), 0);
    hsnlsinit();
    dir_ = new std::string(std::filesystem::absolute("ixrange_" + std::to_string(getpid())).string());
    std::filesystem::remove_all(*dir_);
    std::filesystem::create_directories(*dir_);
    void *l = nullptr;
    ASSERT_EQ(vnassign(dir_->c_str(), &l), 0);
    lib_ = static_cast<da_lib_t *>(l);
    static const char *names[5] = {"A", "B", "C", "D", "E"};
    da_namestr_t v[5];
    for (int i = 0; i < 5; ++i) dataset::column(v[i], names[i], DA_VT_NUM, 8 * i, 8, i + 1);
    da_openreq_t r = dataset::request("RT", 1);
    r.dmrows = 8192;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib_, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 5, v), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(kRows) * kRangeRowLen);
    for (int64_t i = 0; i < kRows; ++i) row(i + 1, buf.data() + i * kRangeRowLen);
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    ASSERT_EQ(DASETBUF(cb, &el, kRows * kRangeRowLen), 0);
    el.count = kRows;
    el.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    DAFREEIOCB(cb);
    da_idxname_t ix;
    ix.len = 4;
    std::memcpy(ix.name, "IX25", 4);
    ix_upd_t *h = nullptr;
    const int32_t cols[2] = {2, 5};
    ASSERT_EQ(ixcreat(fid, &ix, IX_CR_HYBRID | IX_CR_MAIN, 2, cols, nullptr, nullptr, kRows, &h), 0);
    int32_t n = kRows;
    ASSERT_EQ(h->IXADD(h, buf.data(), 1, &n), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, kRows, &st), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static void row(int64_t r, uint8_t *p) {
    const double a = static_cast<double>(r), b = rangeval(r, 1), c = 1, d = 2, e = rangeval(r, 2);
    std::memcpy(p, &a, 8);
    std::memcpy(p + 8, &b, 8);
    std::memcpy(p + 16, &c, 8);
    std::memcpy(p + 24, &d, 8);
    std::memcpy(p + 32, &e, 8);
  }
  // Values in index order: missing values first (the underscore kind, then the period), then numbers.
  static int cmpval(double x, double y) {
    const bool mx = hsismiss(x), my = hsismiss(y);
    if (mx || my) {
      if (!my) return -1;
      if (!mx) return 1;
      return hsmisstyp(x) < hsmisstyp(y) ? -1 : hsmisstyp(x) > hsmisstyp(y) ? 1 : 0;
    }
    return x < y ? -1 : x > y ? 1 : 0;
  }
  static constexpr int32_t kRows = 3000;
  static std::string *dir_;
  static da_lib_t *lib_;
};
std::string *IndexRange::dir_ = nullptr;
da_lib_t *IndexRange::lib_ = nullptr;

TEST_F(IndexRange, LocalRangesEqualAFilterOverTheValues) {
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "RT", 2, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  vn_ix_t *x = nullptr;
  ASSERT_EQ(vnixopen(m, "IX25", 4, 0, &x), 0);
  // The handle an index listing makes for (B, E) on this member's columns.
  hpde_col_t cols[5] = {};
  for (int i = 0; i < 5; ++i) {
    cols[i].offset = 8 * i;
    cols[i].length = 8;
    cols[i].flag[0] = 1;
  }
  auto *ix = static_cast<hpde_index_t *>(hpdepalloc(sizeof(hpde_index_t) + 2 * sizeof(hpde_ixslot_t)));
  ix->ncols = 2;
  ix->keylen = 16;
  ix->kind = 3;
  ix->slot()[0] = hpde_ixslot_t{&cols[1], ix, 2, 8, 0, 8, 1};
  ix->slot()[1] = hpde_ixslot_t{&cols[4], ix, 5, 8, 8, 32, 1};
  const double M = hsmissval('.'), U = hsmissval('_');
  struct Case {
    bool lo, hi;
    double lb, le, hb, he;
    int32_t loop, hiop;
  } cases[] = {
      {true, true, -1, -7.5, 3, 0, HPDE_IXINCL, HPDE_IXINCL},
      {true, true, -1, -7.5, 3, 0, 0, 0},
      {true, true, -1, -7.5, 3, 0, HPDE_IXINCL, 'L'},
      {true, false, 0, M, 0, 0, 'G', 0},
      {false, true, 0, 0, -1, U, 0, HPDE_IXINCL},
      {true, true, U, U, M, 1e6, HPDE_IXINCL, HPDE_IXINCL},
      {true, true, M, -2e9, M, 3, 0, HPDE_IXINCL},
      {true, true, -2e9, M, -2e9, 1e6, HPDE_IXINCL, 0},
      {true, true, 3, 0, -1, 0, HPDE_IXINCL, HPDE_IXINCL},  // empty: low above high
      {true, true, 0, M, 0, M, HPDE_IXINCL, 'L'},             // empty: one key, excluded at one end
      {true, true, 0, M, 0, M, HPDE_IXINCL, HPDE_IXINCL},     // that key alone
      {false, false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    uint8_t lorow[kRangeRowLen] = {}, hirow[kRangeRowLen] = {};
    std::memcpy(lorow + 8, &c.lb, 8);
    std::memcpy(lorow + 32, &c.le, 8);
    std::memcpy(hirow + 8, &c.hb, 8);
    std::memcpy(hirow + 32, &c.he, 8);
    unsigned char lokey[16], hikey[16];
    hpdeixkey(ix, lorow, lokey);
    hpdeixkey(ix, hirow, hikey);
    vn_key_t lo, hi;
    hpdeixbounds(ix, c.lo ? lokey : nullptr, c.loop, c.hi ? hikey : nullptr, c.hiop, &lo, &hi);
    std::vector<int64_t> got;
    const bool empty = hpdeixempty(ix, c.lo ? lokey : nullptr, c.loop, c.hi ? hikey : nullptr, c.hiop);
    vn_cur_t *cur = nullptr;
    ASSERT_EQ(vncuropen(m, int64_t{500} * (kRangeRowLen + 8), 0, 0, &cur), 0);
    const hs_rc_t set = empty ? VN_RC_RANGEEND : vnptset(cur, x, &lo, &hi);
    ASSERT_TRUE(set == 0 || set == VN_RC_RANGEEND) << set;
    std::vector<uint8_t> buf(static_cast<size_t>(cur->capacity) * (kRangeRowLen + 8));
    for (hs_rc_t rc = set; rc == 0;) {
      int32_t n = 0;
      rc = vnptget(cur, buf.data(), &n);
      ASSERT_TRUE(rc == 0 || rc == VN_RC_RANGEEND) << rc;
      for (int32_t i = 0; i < n; ++i) {
        int64_t r;
        std::memcpy(&r, buf.data() + static_cast<size_t>(i) * (kRangeRowLen + 8), 8);
        got.push_back(r);
      }
    }
    vnixfree(cur);
    std::sort(got.begin(), got.end());
    std::vector<int64_t> want;
    for (int64_t r = 1; r <= kRows; ++r) {
      const double b = rangeval(r, 1), e = rangeval(r, 2);
      int l = cmpval(b, c.lb);
      if (l == 0) l = cmpval(e, c.le);
      int h = cmpval(b, c.hb);
      if (h == 0) h = cmpval(e, c.he);
      const bool above = !c.lo || l > 0 || (l == 0 && c.loop == HPDE_IXINCL);
      const bool below = !c.hi || h < 0 || (h == 0 && c.hiop == HPDE_IXINCL);
      if (above && below) want.push_back(r);
    }
    EXPECT_EQ(got, want) << c.lb << "," << c.le << " .. " << c.hb << "," << c.he << " ops " << c.loop << " "
                         << c.hiop;
  }
  hpdepfree(ix);
  EXPECT_EQ(vnixclose(x), 0);
  EXPECT_EQ(vornclose(m), 0);
}

}  // namespace
