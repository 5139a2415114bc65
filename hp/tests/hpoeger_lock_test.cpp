// Row gets, point reads and acknowledged streams under record locks between two connections of the
// record-level proxy (a child process): a read that waits for another connection's lock delivers the row as
// that holder left it, changed or deleted, and the holder's change is not kept waiting by the reader.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "hpchild.h"
#include "hpgetstart.h"
#include "hpmeth.h"
#include "hpswtest.h"
#include "hptrtest.h"
#include "whnode.h"

namespace {

using hpdom::Body;
using hpdom::Reply;

constexpr uint32_t kWaitLocks = 0x408204;  // update, record-level locks, wait for a held row

struct Client : hpchild::ProxyClient {
  int32_t dataport = 0;
  // Opens T with the open flags `flags`: the table's ID, or 0; its data path's port goes to dataport.
  int32_t open(uint32_t flags) {
    hpoe::Open o;
    o.dom = dom;
    o.flags = flags;
    const Reply r = ask(YOEOPN, o.body());
    EXPECT_EQ(r.kind(), 136) << std::hex << r.status();
    if (r.kind() != 136) return 0;
    const char ack = 0;
    hptest::writeall(s, &ack, 1);
    const size_t g = 24 + r.be(20);
    const int32_t id = static_cast<int32_t>(r.be(g));
    dataport = static_cast<int32_t>(r.be(g + 24));
    for (uint32_t i = 0; i < r.be(g + 28) + r.be(g + 32); ++i) (void)reply();
    return id;
  }
  void get(int32_t id, int64_t row) { call(YOEGER, Body().i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(row)).i32(0).b); }
  Reply update(int32_t id, int64_t row, const std::string &bytes) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(row)).i32(static_cast<uint32_t>(bytes.size()));
    b.b += bytes;
    b.i32(0);
    return ask(YOEUPD, b.b);
  }
  Reply remove(int32_t id, int64_t row) { return ask(YOEDEL, Body().i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(row)).b); }
  Reply unlock(int32_t id, int64_t row) { return ask(YOEULK, Body().i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(row)).b); }
};

// Whether `s` has something to read within a minute: a request that never gets its answer fails the test
// instead of hanging it.
bool answers(int s) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, 60000) == 1;
}

// The rows of an acknowledged stream on data path `data` up to its end-of-data word (each block answered
// with 0, the end with 1); false when the stream broke off or stayed silent.
bool streamed(int data, std::vector<std::pair<int64_t, std::string>> *rows) {
  for (;;) {
    if (!answers(data)) return false;
    const std::string word = hptest::readn(data, 4);
    if (word.size() != 4) return false;
    int32_t n = 0;
    std::memcpy(&n, word.data(), 4);
    if (n == 0) break;
    if (n > 0) return false;  // the proxy's tables here have no codec: raw blocks only
    const std::string block = hptest::readn(data, static_cast<size_t>(-n));
    if (block.size() != static_cast<size_t>(-n) || block.size() % (8 + hptr::kRowLen) != 0) return false;
    for (size_t at = 0; at < block.size(); at += 8 + hptr::kRowLen) {
      int64_t num = 0;
      std::memcpy(&num, block.data() + at, 8);
      rows->emplace_back(num, block.substr(at + 8, hptr::kRowLen));
    }
    const char go = 0;
    hptest::writeall(data, &go, 1);
  }
  const char end = 1;
  hptest::writeall(data, &end, 1);
  return true;
}

// Row r as the tests change it: column b set to `b`.
std::string withb(int64_t r, double b) {
  std::string s = hptr::rowbytes(r);
  std::memcpy(&s[8], &b, 8);
  return s;
}

// The row of a get reply (kind 36): its length word at 20, the row behind it.
std::string rowof(const Reply &r) {
  if (r.raw.size() < 24) return "";
  const uint32_t n = r.be(20);
  return r.raw.size() >= 24 + n ? r.raw.substr(24, n) : "";
}

struct Proxy {
  hpchild::Level level;
  hpchild::Child child{level, false};
  std::string dir;
  long oper = 0, rl = 0;
  Proxy() {
    EXPECT_TRUE(child.handover(&oper, &rl)) << child.out();
    dir = ::testing::TempDir() + "vornbase_gerlock_" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    datest::init();
    hptr::mktable(dir, "T", 5, false, "ANONYMOU");
  }
  ~Proxy() {
    // No child (its launch failed) has no pid: kill(-1) would signal every process of the user.
    if (const long pid = child.pid(); pid > 0) kill(static_cast<pid_t>(pid), SIGTERM);
    child.wait();
    std::filesystem::remove_all(dir);
  }
  bool join(Client &x, const char *user) {
    if (!x.join(child, rl, hpchild::packet(user))) return false;
    hpdom::Assign a;
    a.path = dir;
    const Reply r = x.ask(YHELAS, a.body());
    x.dom = r.kind() == 143 ? static_cast<int32_t>(r.be(24 + r.be(20))) : 0;
    return x.dom != 0;
  }
};

// B asks for row 3 while A holds it; A changes the row (or deletes it) and lets go by unlocking, closing or
// deleting. B's get, answered only then, brings the row as A left it, or answers that it is gone.
TEST(HpoegerLock, AWaitedRowComesAsItsHolderLeftIt) {
  enum How { UNLOCK, CLOSE, DELETE };
  const struct {
    const char *name;
    How how;
  } cases[] = {{"update, unlock", UNLOCK}, {"update, close", CLOSE}, {"update, delete", DELETE}};
  Proxy p;
  Client a, b;
  ASSERT_TRUE(p.join(a, "ALICE   ")) << p.child.out();
  ASSERT_TRUE(p.join(b, "BOB     ")) << p.child.out();
  int64_t row = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t ta = a.open(kWaitLocks), tb = b.open(kWaitLocks);
    ASSERT_NE(ta, 0);
    ASSERT_NE(tb, 0);
    a.get(ta, row);
    const Reply held = a.reply();
    ASSERT_EQ(held.kind(), 36);
    ASSERT_EQ(held.status(), 0u);
    ASSERT_EQ(rowof(held), hptr::rowbytes(row));
    b.get(tb, row);  // answered once A lets the row go
    std::string changed = hptr::rowbytes(row);
    const double v = 7000.0 + static_cast<double>(row);
    std::memcpy(&changed[8], &v, 8);
    ASSERT_EQ(a.update(ta, row, changed).status(), 0u);
    if (c.how == UNLOCK) {
      EXPECT_EQ(a.unlock(ta, row).kind(), 93);
    } else if (c.how == CLOSE) {
      EXPECT_EQ(a.ask(YOECLS, hpoe::closebody(ta)).status(), 0u);
    } else {
      EXPECT_EQ(a.remove(ta, row).status(), 0u);
    }
    const Reply got = b.reply();
    ASSERT_EQ(got.kind(), 36);
    if (c.how == DELETE) {
      EXPECT_EQ(got.status(), 1511u);
      EXPECT_EQ(rowof(got), "");
    } else {
      EXPECT_EQ(got.status(), 0u);
      EXPECT_EQ(rowof(got), changed) << "the row as it was before A changed it";
    }
    if (c.how != CLOSE) {
      EXPECT_EQ(a.ask(YOECLS, hpoe::closebody(ta)).status(), 0u);
    }
    EXPECT_EQ(b.ask(YOECLS, hpoe::closebody(tb)).status(), 0u);
    ++row;
  }
  close(a.s);
  close(b.s);
}

// The same for a point read of the last row (YOEPNT mode 1), whose row comes on the data path: B's read waits
// for A's lock on row 5, A changes the row and unlocks it, and the block brings the changed row.
TEST(HpoegerLock, AWaitedPointReadBringsTheChangedRow) {
  Proxy p;
  Client a, b;
  ASSERT_TRUE(p.join(a, "ALICE   ")) << p.child.out();
  ASSERT_TRUE(p.join(b, "BOB     ")) << p.child.out();
  const int32_t ta = a.open(kWaitLocks), tb = b.open(kWaitLocks);
  ASSERT_NE(ta, 0);
  ASSERT_NE(tb, 0);
  const int data = hptest::connect_to(b.dataport);
  ASSERT_GE(data, 0);
  ASSERT_EQ(hptest::readn(data, 1).size(), 1u);  // accepted and acknowledged
  a.get(ta, 5);
  ASSERT_EQ(a.reply().status(), 0u);
  b.call(YOEPNT, Body().i32(static_cast<uint32_t>(tb)).i64(0).i32(1).b);  // answered once A lets row 5 go
  std::string changed = hptr::rowbytes(5);
  const double v = 7005.0;
  std::memcpy(&changed[8], &v, 8);
  ASSERT_EQ(a.update(ta, 5, changed).status(), 0u);
  EXPECT_EQ(a.unlock(ta, 5).kind(), 93);
  const Reply r = b.reply();
  ASSERT_EQ(r.kind(), 54);
  ASSERT_EQ(r.status(), 0u);
  const std::string word = hptest::readn(data, 4);
  ASSERT_EQ(word.size(), 4u);
  int32_t n = 0;
  std::memcpy(&n, word.data(), 4);
  ASSERT_LT(n, 0) << "a raw block";
  const std::string block = hptest::readn(data, static_cast<size_t>(-n));
  ASSERT_EQ(block.size(), 8u + hptr::kRowLen);
  int64_t num = 0;
  std::memcpy(&num, block.data(), 8);
  EXPECT_EQ(num, 5);
  EXPECT_EQ(block.substr(8), changed) << "the row as it was before A changed it";
  EXPECT_EQ(a.ask(YOECLS, hpoe::closebody(ta)).status(), 0u);
  EXPECT_EQ(b.ask(YOECLS, hpoe::closebody(tb)).status(), 0u);
  close(data);
  close(a.s);
  close(b.s);
}

// B streams T with acknowledged blocks (one locked row a block), plain or under "b > 0", in table order or
// in descending order of b (sorted, then merged), while A holds row 3. Once B's stream waits for row 3, A
// changes the row (or deletes it) and lets it go: A's change is not kept waiting by B's stream, and B gets
// row 3 as A left it, or not at all when it is gone or no longer meets the clause; every other row comes as
// it is, each locked while it is delivered.
TEST(HpoegerLock, AWaitedStreamRowComesAsItsHolderLeftIt) {
  enum How { UPDATE, OUT, DELETE };
  const struct {
    const char *name;
    bool where, by;
    How how;
  } cases[] = {{"stream, update", false, false, UPDATE},
               {"stream, delete", false, false, DELETE},
               {"where, update", true, false, UPDATE},
               {"where, update out of the clause", true, false, OUT},
               {"where, delete", true, false, DELETE},
               {"by, update", false, true, UPDATE},
               {"where and by, update out of the clause", true, true, OUT},
               {"where and by, delete", true, true, DELETE}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Proxy p;
    Client a, b;
    ASSERT_TRUE(p.join(a, "ALICE   ")) << p.child.out();
    ASSERT_TRUE(p.join(b, "BOB     ")) << p.child.out();
    const int32_t ta = a.open(kWaitLocks), tb = b.open(kWaitLocks);
    ASSERT_NE(ta, 0);
    ASSERT_NE(tb, 0);
    const int data = hptest::connect_to(b.dataport);
    ASSERT_GE(data, 0);
    ASSERT_EQ(hptest::readn(data, 1).size(), 1u);
    a.get(ta, 3);
    ASSERT_EQ(a.reply().status(), 0u);
    if (c.where) {
      const hpsw::Stored clause(WH_CGT, "b", 2, 8, 0.0);
      const Reply w = b.ask(YOEWSE, Body().i32(static_cast<uint32_t>(tb)).text(clause.text()).i32(0).i32(0).b);
      ASSERT_EQ(w.kind(), 25) << std::hex << w.status();
      ASSERT_EQ(w.be(24), 1u) << "the server applies the clause";
    }
    if (c.by) {
      Body o;
      o.i32(static_cast<uint32_t>(tb)).i32(1).i32(4);
      const int32_t key = -2;  // b, descending: rows 5 to 1
      o.b.append(reinterpret_cast<const char *>(&key), 4);
      ASSERT_EQ(b.ask(YOEORD, o.b).status(), 0u);
    }
    b.call(YOEGST, Body().i32(static_cast<uint32_t>(tb)).i32(0).i64(0).i32(HP_GS_ACK).i64(0).b);
    ASSERT_EQ(b.reply().kind(), 120);
    // Rows 1 and 2 (5 and 4 in the order of b), each answered: then the stream waits for row 3.
    std::vector<std::pair<int64_t, std::string>> got;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(answers(data));
      const std::string word = hptest::readn(data, 4);
      ASSERT_EQ(word.size(), 4u);
      int32_t n = 0;
      std::memcpy(&n, word.data(), 4);
      ASSERT_EQ(n, -static_cast<int32_t>(8 + hptr::kRowLen));
      const std::string block = hptest::readn(data, 8 + hptr::kRowLen);
      int64_t num = 0;
      std::memcpy(&num, block.data(), 8);
      got.emplace_back(num, block.substr(8));
      const char go = 0;
      hptest::writeall(data, &go, 1);
    }
    const std::string row3 = withb(3, c.how == OUT ? -5.0 : 7003.0);
    if (c.how == DELETE) {
      a.call(YOEDEL, Body().i32(static_cast<uint32_t>(ta)).i64(3).b);
    } else {
      Body u;
      u.i32(static_cast<uint32_t>(ta)).i64(3).i32(static_cast<uint32_t>(row3.size()));
      u.b += row3;
      u.i32(0);
      a.call(YOEUPD, u.b);
    }
    ASSERT_TRUE(answers(a.s)) << "A's change waits for B's stream, which waits for A's lock";
    ASSERT_EQ(a.reply().status(), 0u);
    if (c.how != DELETE) {
      EXPECT_EQ(a.unlock(ta, 3).kind(), 93);
    }
    ASSERT_TRUE(streamed(data, &got)) << p.child.out();
    std::vector<std::pair<int64_t, std::string>> want;
    for (int64_t k = 1; k <= 5; ++k) {
      const int64_t r = c.by ? 6 - k : k;
      if (r != 3) want.emplace_back(r, hptr::rowbytes(r));
      else if (c.how == UPDATE || (c.how == OUT && !c.where)) want.emplace_back(3, row3);
    }
    EXPECT_TRUE(got == want) << got.size() << " rows";
    close(data);
    EXPECT_EQ(a.ask(YOECLS, hpoe::closebody(ta)).status(), 0u);
    EXPECT_EQ(b.ask(YOECLS, hpoe::closebody(tb)).status(), 0u);
    close(a.s);
    close(b.s);
  }
}

// A row a get holds stays held beside the rows a later stream of the same open locks: the stream delivers
// every row, the held one too, and ends with the end-of-data word.
TEST(HpoegerLock, AStreamAfterAGetLocksItsRowsBesideTheHeldOne) {
  Proxy p;
  Client b;
  ASSERT_TRUE(p.join(b, "BOB     ")) << p.child.out();
  const int32_t tb = b.open(kWaitLocks);
  ASSERT_NE(tb, 0);
  const int data = hptest::connect_to(b.dataport);
  ASSERT_GE(data, 0);
  ASSERT_EQ(hptest::readn(data, 1).size(), 1u);
  b.get(tb, 4);
  ASSERT_EQ(b.reply().status(), 0u);
  b.call(YOEGST, Body().i32(static_cast<uint32_t>(tb)).i32(0).i64(0).i32(HP_GS_ACK).i64(0).b);
  ASSERT_EQ(b.reply().kind(), 120);
  std::vector<std::pair<int64_t, std::string>> got, want;
  EXPECT_TRUE(streamed(data, &got)) << p.child.out();
  for (int64_t r = 1; r <= 5; ++r) want.emplace_back(r, hptr::rowbytes(r));
  EXPECT_TRUE(got == want) << got.size() << " rows";
  close(data);
  EXPECT_EQ(b.ask(YOECLS, hpoe::closebody(tb)).status(), 0u);
  close(b.s);
}

// B closes its table while its stream waits for A's row 2 (B lets its data path go first, as a client does);
// A reads the row it holds again and again meanwhile, then changes it and lets it go. The close stops the
// delivery before it takes the table for the header: A's reads and change are not kept from the table by
// the close, and the delivery's read of the row it got is not kept from it either, so every request of A
// and B's close are answered.
TEST(HpoegerLock, ACloseWhileTheStreamWaitsEndsOnceTheRowIsLetGo) {
  Proxy p;
  Client a, b;
  ASSERT_TRUE(p.join(a, "ALICE   ")) << p.child.out();
  ASSERT_TRUE(p.join(b, "BOB     ")) << p.child.out();
  const int32_t ta = a.open(kWaitLocks), tb = b.open(kWaitLocks);
  ASSERT_NE(ta, 0);
  ASSERT_NE(tb, 0);
  const int data = hptest::connect_to(b.dataport);
  ASSERT_GE(data, 0);
  ASSERT_EQ(hptest::readn(data, 1).size(), 1u);
  a.get(ta, 2);
  ASSERT_EQ(a.reply().status(), 0u);
  b.call(YOEGST, Body().i32(static_cast<uint32_t>(tb)).i32(0).i64(0).i32(HP_GS_ACK).i64(0).b);
  ASSERT_EQ(b.reply().kind(), 120);
  ASSERT_TRUE(answers(data));
  ASSERT_EQ(hptest::readn(data, 4 + 8 + hptr::kRowLen).size(), 4u + 8 + hptr::kRowLen);  // row 1
  const char go = 0;
  hptest::writeall(data, &go, 1);  // the stream goes on to row 2 and waits for it
  close(data);
  b.call(YOECLS, hpoe::closebody(tb));
  for (int i = 0; i < 2000; ++i) {
    a.get(ta, 2);
    ASSERT_TRUE(answers(a.s)) << "A's read waits for B's close, which waits for A's row";
    ASSERT_EQ(a.reply().status(), 0u);
  }
  const std::string changed = withb(2, 7002.0);
  Body u;
  u.i32(static_cast<uint32_t>(ta)).i64(2).i32(static_cast<uint32_t>(changed.size()));
  u.b += changed;
  u.i32(0);
  a.call(YOEUPD, u.b);
  ASSERT_TRUE(answers(a.s)) << "A's change waits for B's close, which waits for A's row";
  EXPECT_EQ(a.reply().status(), 0u);
  EXPECT_EQ(a.unlock(ta, 2).kind(), 93);
  ASSERT_TRUE(answers(b.s)) << "B's close waits for its delivery, which waits for B's close";
  EXPECT_EQ(b.reply().kind(), 8);
  EXPECT_EQ(a.ask(YOECLS, hpoe::closebody(ta)).status(), 0u);
  close(a.s);
  close(b.s);
}


// One select entry of a group-by request: keyword, column, offset and length in the result record, type.
std::string selpacket(const char *kw, int32_t col, int32_t off, int32_t len, int32_t type) {
  Body b;
  b.fixed(kw, 8).i32(static_cast<uint32_t>(col)).i32(0).i32(static_cast<uint32_t>(off));
  b.i32(static_cast<uint32_t>(len)).i32(static_cast<uint32_t>(type)).fixed("", 32).i32(0).i32(0).i32(0);
  std::string body = b.b;
  body.resize(72, '\0');
  hp_methhdr_t h{YOEGRP, static_cast<int32_t>(12 + body.size()), {'M', 'E', 'T', 'H'}};
  return std::string(reinterpret_cast<const char *>(&h), 12) + body;
}

// The result records of a group-by stream of `reclen`-byte records on data path `data` (acknowledged when
// `ack`) up to its end-of-data word; false when the stream broke off or stayed silent.
bool grouped(int data, size_t reclen, bool ack, std::vector<std::string> *recs) {
  for (;;) {
    if (!answers(data)) return false;
    const std::string word = hptest::readn(data, 4);
    if (word.size() != 4) return false;
    int32_t n = 0;
    std::memcpy(&n, word.data(), 4);
    if (n == 0) break;
    if (n > 0) return false;
    const std::string block = hptest::readn(data, static_cast<size_t>(-n));
    if (block.size() != static_cast<size_t>(-n) || block.size() % reclen != 0) return false;
    for (size_t at = 0; at < block.size(); at += reclen) recs->push_back(block.substr(at, reclen));
    if (ack) {
      const char go = 0;
      hptest::writeall(data, &go, 1);
    }
  }
  if (ack) {
    const char end = 1;
    hptest::writeall(data, &end, 1);
  }
  return true;
}

// A group-by under record locks delivers result records, not rows. A holds row 3 and has set its c to the
// bytes of the number 3, so the record of its group (by c; without group columns, the minimum of c) begins
// with what a row number 3 would be. B's group-by (count, sum of a) under record locks, wait and skip
// policy, brings the same records as the same request on an open without locks; A changes its row
// meanwhile without waiting for B, and afterwards a fresh connection locks every row.
TEST(HpoegerLock, AGroupByUnderRecordLocksTakesNoRowLock) {
  constexpr uint32_t kSkipLocks = kWaitLocks | 0x10000;
  struct Req {
    const char *name;
    std::vector<std::string> sels;
    std::vector<int32_t> groups;
    int32_t reclen;
  };
  const Req reqs[] = {
      {"by c", {selpacket("", 3, 0, 8, 2), selpacket("COUNT", 0, 8, 8, 1), selpacket("SUM", 1, 16, 8, 1)}, {3}, 24},
      {"no groups", {selpacket("MIN", 3, 0, 8, 2), selpacket("COUNT", 0, 8, 8, 1), selpacket("SUM", 1, 16, 8, 1)}, {}, 24}};
  std::string row3 = hptr::rowbytes(3);
  const int64_t three = 3;
  std::memcpy(&row3[16], &three, 8);
  for (const uint32_t flags : {kWaitLocks, kSkipLocks}) {
    for (const Req &q : reqs) {
      SCOPED_TRACE(std::string(q.name) + (flags == kWaitLocks ? ", wait" : ", skip"));
      Proxy p;
      Client a, b, c;
      ASSERT_TRUE(p.join(a, "ALICE   ")) << p.child.out();
      ASSERT_TRUE(p.join(b, "BOB     ")) << p.child.out();
      const int32_t ta = a.open(flags);
      ASSERT_NE(ta, 0);
      a.get(ta, 3);
      ASSERT_EQ(a.reply().status(), 0u);
      ASSERT_EQ(a.update(ta, 3, row3).status(), 0u);
      // The request on an open without locks, then on one with them.
      std::vector<std::string> want, got;
      for (const uint32_t how : {0x1u, flags}) {
        const int32_t tb = b.open(how);
        ASSERT_NE(tb, 0);
        const int data = hptest::connect_to(b.dataport);
        ASSERT_GE(data, 0);
        ASSERT_EQ(hptest::readn(data, 1).size(), 1u);
        Body g;
        g.i32(static_cast<uint32_t>(tb)).i32(static_cast<uint32_t>(q.sels.size())).i32(0);
        g.i32(static_cast<uint32_t>(q.sels.size())).i32(static_cast<uint32_t>(q.reclen));
        g.i32(static_cast<uint32_t>(q.groups.size())).i32(0).i32(0);
        g.i32(static_cast<uint32_t>(4 * q.groups.size()));
        g.b.append(reinterpret_cast<const char *>(q.groups.data()), 4 * q.groups.size());
        g.i32(0).i32(0);
        b.call(YOEGRP, g.b);
        for (const std::string &s : q.sels) hptest::writeall(b.s, s.data(), s.size());
        ASSERT_TRUE(answers(b.s));
        const Reply gr = b.reply();
        ASSERT_EQ(gr.status(), 0u) << std::hex << gr.status();
        const bool locks = how != 0x1u;
        b.call(YOEGST, Body().i32(static_cast<uint32_t>(tb)).i32(0).i64(0).i32(locks ? HP_GS_ACK : 0).i64(0).b);
        ASSERT_TRUE(answers(b.s));
        ASSERT_EQ(b.reply().kind(), 120);
        EXPECT_TRUE(grouped(data, static_cast<size_t>(q.reclen), locks, locks ? &got : &want)) << p.child.out();
        close(data);
        if (locks) {
          // A's row is A's still: A changes it without waiting, and closes before B does.
          std::string again = row3;
          const double b3 = 8003.0;
          std::memcpy(&again[8], &b3, 8);
          Body u;
          u.i32(static_cast<uint32_t>(ta)).i64(3).i32(static_cast<uint32_t>(again.size()));
          u.b += again;
          u.i32(0);
          a.call(YOEUPD, u.b);
          ASSERT_TRUE(answers(a.s)) << "A's change waits for B's group-by";
          EXPECT_EQ(a.reply().status(), 0u);
          EXPECT_EQ(a.ask(YOECLS, hpoe::closebody(ta)).status(), 0u);
        }
        b.call(YOECLS, hpoe::closebody(tb));
        ASSERT_TRUE(answers(b.s));
        EXPECT_EQ(b.reply().status(), 0u);
      }
      EXPECT_FALSE(want.empty());
      EXPECT_TRUE(got == want) << got.size() << " records under locks, " << want.size() << " without";
      // No lock is left: a fresh connection locks every row at once.
      ASSERT_TRUE(p.join(c, "CAROL   ")) << p.child.out();
      const int32_t tc = c.open(kSkipLocks);
      ASSERT_NE(tc, 0);
      for (int64_t r = 1; r <= 5; ++r) {
        c.get(tc, r);
        ASSERT_TRUE(answers(c.s)) << r;
        EXPECT_EQ(c.reply().status(), 0u) << r;
      }
      EXPECT_EQ(c.ask(YOECLS, hpoe::closebody(tc)).status(), 0u);
      close(a.s);
      close(b.s);
      close(c.s);
    }
  }
}

}  // namespace
