// kxqlfetch against the fake peer playing the supervisor, the data server's SQL methods and the fetch's
// data connection: rows across coded and raw blocks converted by the library's own converter into the
// caller's aligned layout (a buffer switched on the third call, then the library's own buffer), a query
// without rows, and server answers a real server never gives (a row length of 0, blocks beyond any buffer,
// a block length beyond the block buffer, a row form the converters cannot make) failing the fetch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../../eng/tests/fakepeer.h"
#include "../../src/kxqltok.h"
#include "hpdeuncomp.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;

// The length goes big-endian and counts the bytes without a NUL, so "TOK" becomes 00 00 00 03 T O
// K and an empty string is four zero bytes.
void text(Bytes &b, const std::string &s) {
  fakepeer::put32(b, static_cast<uint32_t>(s.size()), BIG);
  fakepeer::puttext(b, s);
}

// High byte first, so 12 becomes 00 0C.
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The result is exactly n bytes: a shorter name is filled with blanks and a longer one would be
// cut. The describe replies depend on this for their 32-byte fields.
std::string pad(const std::string &s, size_t n) {
  std::string t = s;
  t.resize(n, ' ');
  return t;
}

// The fields carry no tags, only their order, so a field added or dropped here shifts the meaning
// of all that follow. The reply goes out encrypted, unlike most of the later ones.
Bytes loginreply() {
  Bytes b;
  text(b, "hi");
  for (int i = 0; i < 5; i++) fakepeer::put32(b, 0, BIG);
  text(b, "GRPX");
  fakepeer::put32(b, 0, BIG);
  text(b, "TOK");
  text(b, "");
  text(b, "");
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 0, BIG);
  return fakepeer::encreply(144, b, 0);
}

// A fixed block of 60 bytes, zero where nothing is set: the version at offset 0 and the platform
// at 8. The copy does not pad, so callers pass the platform already blank-filled to 8 characters.
Bytes greeting(const std::string &platform) {
  Bytes g(60, 0);
  const std::string v = "5.2 ";
  std::copy(v.begin(), v.end(), g.begin());
  std::copy(platform.begin(), platform.end(), g.begin() + 8);
  g[43] = 52;
  return g;
}

// After this reply the script goes on with the same peer, so the connect, prepare and fetch
// requests all arrive on the connection that carried the login. As in the login reply, the order
// of the fields is the format.
Bytes assignreply() {
  Bytes b = fakepeer::msgblock("");
  fakepeer::put32(b, 31, BIG);
  text(b, "/data/dom");
  text(b, "/m");
  text(b, "/i");
  text(b, "/d");
  fakepeer::put64(b, 12345);
  fakepeer::put32(b, 1, BIG);
  fakepeer::put32(b, 2, BIG);
  fakepeer::put32(b, 5400, BIG);
  text(b, "SRVTEXT");
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 77, BIG);
  text(b, "TRAIL");
  return fakepeer::reply(143, b, 0, 0, LITTLE);
}

Bytes okreply() { return fakepeer::reply(143, fakepeer::msgblock(""), 0, 0, LITTLE); }

// A text is counted with its final NUL, so "abc" goes as 4, a, b, c, 0. No text at all is the bare
// count 0 without a NUL, which is how the successful replies here end or begin.
Bytes sqlmsg(const std::string &m) {
  Bytes b;
  if (m.empty()) {
    fakepeer::put32(b, 0, BIG);
    return b;
  }
  fakepeer::put32(b, static_cast<uint32_t>(m.size() + 1), BIG);
  fakepeer::puttext(b, m);
  b.push_back(0);
  return b;
}

Bytes conreply(int32_t id) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(id), BIG);
  Bytes m = sqlmsg("");
  b.insert(b.end(), m.begin(), m.end());
  return fakepeer::reply(79, b, 0, 0, LITTLE);
}

// Answers the alignment request, the one statement these scripts see executed directly; an empty
// message comes first, then two zero words.
Bytes exereply() {
  Bytes b = sqlmsg("");
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 0, BIG);
  return fakepeer::reply(85, b, 0, 0, LITTLE);
}

// The column count must agree with the column replies that describereplies() sends, three in this
// suite.
Bytes prepreply(int32_t id, int32_t ncols) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(id), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(ncols), BIG);
  Bytes m = sqlmsg("");
  b.insert(b.end(), m.begin(), m.end());
  return fakepeer::reply(81, b, 0, 0, LITTLE);
}

// The describe replies of columns A (numeric 4), B (character 3), C (numeric 8).
Bytes describereplies() {
  // One reply of kind 82 opens the answer and one of kind 86 follows for each column. All four are
  // joined and sent together, so the reader has to separate them by their own lengths.
  Bytes b = fakepeer::reply(82, sqlmsg(""), 0, 0, LITTLE);
  const struct {
    int32_t type, len;
    const char *name;
  } cols[] = {{1, 4, "A"}, {2, 3, "B"}, {1, 8, "C"}};
  // The wire lengths 4 + 3 + 8 add up to the 15 bytes of kWireLen; a column changed here needs the
  // same change in wirerow() and in that constant.
  for (const auto &c : cols) {
    Bytes k;
    fakepeer::put32(k, static_cast<uint32_t>(c.type), BIG);
    fakepeer::put32(k, static_cast<uint32_t>(c.len), BIG);
    fakepeer::puttext(k, pad(c.name, 32));
    text(k, c.name);
    text(k, "");
    fakepeer::puttext(k, pad("BEST", 32));
    put16(k, 12);
    put16(k, 2);
    fakepeer::puttext(k, pad("", 32));
    put16(k, 0);
    put16(k, 0);
    Bytes r = fakepeer::reply(86, k, 0, 0, LITTLE);
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

// Tells the library where to open the data connection and how large a row and a block are. The
// sizes go out unchecked, which lets the failure cases announce impossible ones.
Bytes fetchreply(int32_t port, int32_t rowlen, int32_t perblock, uint32_t severity = 0) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(port), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(rowlen), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(perblock), BIG);
  Bytes m = sqlmsg("");
  b.insert(b.end(), m.begin(), m.end());
  return fakepeer::reply(83, b, 0, severity, LITTLE);
}

// The ten rows are sent as blocks of 3, 2 and 5, so both partly filled blocks and a full one of
// kPerBlock rows occur.
constexpr int32_t kWireLen = 15, kPerBlock = 5, kRows = 10;

double avalue(int i) { return 1.5 + i; }  // exact in its 4 high-order bytes
double cvalue(int i) { return 100.25 * i; }

// Row i as the server sends it ("SOL-x64": little-endian, foreign missing-value codes); row 7's C is the
// missing value .A in the foreign code 228.
std::string wirerow(int i) {
  std::string r(kWireLen, '\0');
  double a = avalue(i), c = cvalue(i);
  // On a little-endian host the high-order half of a double is its bytes 4 to 7, and a 4-byte
  // numeric column keeps just that half.
  std::memcpy(&r[0], reinterpret_cast<char *>(&a) + 4, 4);
  r[4] = 'r';
  // One digit per row, which works for i from 0 to 9 and therefore limits kRows to 10.
  r[5] = static_cast<char>('0' + i);
  r[6] = ' ';
  if (i == 7) {
    const unsigned char m[8] = {0, 0, 0, 0, 0, 228, 0xFF, 0xFF};
    std::memcpy(&r[7], m, 8);
  } else {
    std::memcpy(&r[7], &c, 8);
  }
  return r;
}

// The word in front of each block on the data connection: positive for coded bytes, negative for
// raw ones, and 0 for the end of the rows.
Bytes word(int32_t v) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(v), LITTLE);
  return b;
}

// The negative length marks the block as raw: 2 rows of 15 bytes are announced as -30.
Bytes rawblock(int first, int n) {
  std::string rows;
  for (int i = first; i < first + n; i++) rows += wirerow(i);
  Bytes b = word(-static_cast<int32_t>(rows.size()));
  fakepeer::puttext(b, rows);
  return b;
}

// The same rows run-length coded, as the engine's code writes them.
Bytes codedblock(int first, int n) {
  std::string rows;
  for (int i = first; i < first + n; i++) rows += wirerow(i);
  // Room for data that does not shrink when coded: 3 rows are 45 bytes and get 106.
  std::vector<char> out(rows.size() * 2 + 16);
  const int64_t k = hpdeuncomp(0, out.data(), rows.data(), static_cast<int64_t>(out.size()),
                               static_cast<int64_t>(rows.size()));
  EXPECT_GT(k, 0);
  // The positive word is the coded size k, not the size of the rows it expands to.
  Bytes b = word(static_cast<int32_t>(k));
  b.insert(b.end(), out.begin(), out.begin() + k);
  return b;
}

class KxqlFetch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kxqlinit(), 0); }
  void TearDown() override { EXPECT_EQ(kxqlterm(), 0); }
  static std::string constr(const Peer &sup) {
    return "HOST='127.0.0.1' SERV='" + sup.service() + "' USER='u1' PASSWD='pw' DBQ='/data/dom' DISCONNECT=YES";
  }
  Peer &peer() {
    // Each peer is allocated on its own, so a reference returned earlier stays valid when the
    // vector grows; the tests hold the data peer while they add the supervisor.
    peers_.push_back(std::make_unique<Peer>());
    return *peers_.back();
  }
  // The supervisor's script up to the fetch reply: login, greeting, assign, connect, the alignment request
  // when `align`, prepare and describe.
  static void upto(Peer &sup, const std::string &platform, bool align) {
    // `align` must match the flags set before the connect. The script answers requests by
    // position, so with a wrong value the prepare would get the execute's reply, or the alignment
    // request the prepare's.
    sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting(platform));
    sup.recvframe(LITTLE).send(assignreply()).recvenc(LITTLE).send(conreply(7));
    if (align) sup.recvframe(LITTLE).send(exereply());
    sup.recvframe(LITTLE).send(prepreply(11, 3));
    sup.recvframe(LITTLE).send(describereplies());
  }
  // The rest after the fetch: free statement, disconnect, the library's deassign.
  static void rest(Peer &sup) {
    // Also starts the peer, so the fetch reply has to be scripted between upto() and this call,
    // and the client may connect only afterwards.
    sup.recvframe(LITTLE).send(fakepeer::reply(0, sqlmsg(""), 0, 0, LITTLE));
    sup.recvframe(LITTLE).send(fakepeer::reply(80, {}, 0, 0, LITTLE));
    sup.recvframe(LITTLE).send(okreply()).recvall();
    sup.start();
  }
  std::vector<std::unique_ptr<Peer>> peers_;  // outlive the library's connections
};

TEST_F(KxqlFetch, RowsIntoTheCallersAlignedLayoutThenTheLibrarysBuffer) {
  Peer &d = peer();
  // The byte 1 acknowledges the data connection before the first block. Row 3 starts a raw block
  // straight after a coded one, so the reader must switch forms within one fetch.
  d.accept().send({1}).send(codedblock(0, 3)).send(rawblock(3, 2)).send(rawblock(5, 5)).send(word(0)).recvall();
  d.start();
  Peer &sup = peer();
  upto(sup, "SOL-x64 ", true);
  sup.recvframe(LITTLE).send(fetchreply(d.port(), kWireLen, kPerBlock));
  rest(sup);
  // Set before the connect, because the alignment request is sent while the connection is being
  // made.
  ASSERT_EQ(kxqlconf(KXQL_ALIGN), 0);
  kxqlcontok_t *t = nullptr;
  ASSERT_EQ(kxqlconnect(constr(sup).c_str(), &t), 0);
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  ASSERT_EQ(kxqlperform(t, "select * from t", -1, &actions, &s), 0);
  kxqltinfo_t *ti = nullptr;
  ASSERT_EQ(kxqltabinfo(s, &ti), 0);
  // A is widened to 8 bytes at 0, B takes 3 bytes at 8, and C moves up to the next multiple of 8,
  // at 16: 24 bytes in place of the 15 on the wire.
  ASSERT_EQ(ti->rowlen, 24);
  alignas(8) char a[24], b[24];
  void *buf = a;
  int32_t len = 0;
  for (int i = 0; i < kRows; i++) {
    if (i == 2) buf = b;        // a different buffer on the third call
    if (i == 5) buf = nullptr;  // the library's own from the sixth call on
    // Null only on the sixth call. After it buf holds the library's address and is passed back in,
    // so the later rounds check that this address is accepted and kept.
    void *given = buf;
    ASSERT_EQ(kxqlfetch(s, &buf, &len), 0) << i;
    EXPECT_EQ(len, 24);
    if (given != nullptr) {
      EXPECT_EQ(buf, given) << i;
    } else {
      ASSERT_NE(buf, nullptr);
      EXPECT_NE(buf, static_cast<void *>(a));
      EXPECT_NE(buf, static_cast<void *>(b));
    }
    const char *r = static_cast<const char *>(buf);
    double av = 0, cv = 0;
    std::memcpy(&av, r, 8);
    std::memcpy(&cv, r + 16, 8);
    EXPECT_EQ(av, avalue(i)) << i;  // widened to 8 bytes
    EXPECT_EQ(std::string(r + 8, 3), std::string("r") + char('0' + i) + " ") << i;
    if (i == 7) {
      const unsigned char m[8] = {0, 0, 0, 0, 0, 165, 0xFF, 0xFF};  // the local code of .A
      // Compared as bytes because a missing value is a NaN, which is unequal even to itself.
      EXPECT_EQ(std::memcmp(r + 16, m, 8), 0);
    } else {
      EXPECT_EQ(cv, cvalue(i)) << i;
    }
  }
  void *last = buf;
  buf = nullptr;
  EXPECT_EQ(kxqlfetch(s, &buf, &len), KXQL_ENDDATA);
  EXPECT_EQ(buf, last);  // the library's buffer is reused
  // The end is lasting: asking again gives the same code and does not wait for more data.
  EXPECT_EQ(kxqlfetch(s, &buf, &len), KXQL_ENDDATA);
  EXPECT_EQ(kxqlfreestok(s), 0);
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(KxqlFetch, AQueryWithoutRowsEndsAtOnce) {
  Peer &sup = peer();
  upto(sup, "NT      ", false);
  // Port and sizes are 0 and the severity word is all ones, so there is no data connection to open
  // and no data peer is needed.
  sup.recvframe(LITTLE).send(fetchreply(0, 0, 0, static_cast<uint32_t>(-1)));
  rest(sup);
  kxqlcontok_t *t = nullptr;
  ASSERT_EQ(kxqlconnect(constr(sup).c_str(), &t), 0);
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  ASSERT_EQ(kxqlperform(t, "select * from t", -1, &actions, &s), 0);
  void *buf = nullptr;
  int32_t len = -1;
  EXPECT_EQ(kxqlfetch(s, &buf, &len), KXQL_ENDDATA);
  // The length keeps the caller's value when no row is delivered.
  EXPECT_EQ(len, -1);
  EXPECT_EQ(kxqlfreestok(s), 0);
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(KxqlFetch, TheTraceShowsTheFirstCallAndTheEnd) {
  Peer &d = peer();
  d.accept().send({1}).send(rawblock(0, 2)).send(word(0)).recvall();
  d.start();
  Peer &sup = peer();
  upto(sup, "NT      ", false);
  sup.recvframe(LITTLE).send(fetchreply(d.port(), kWireLen, kPerBlock));
  rest(sup);
  kxqlcontok_t *t = nullptr;
  ASSERT_EQ(kxqlconnect(constr(sup).c_str(), &t), 0);
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  ASSERT_EQ(kxqlperform(t, "select * from t", -1, &actions, &s), 0);
  ASSERT_EQ(kxqlconf(KXQL_TRACE), 0);  // the statement's connection keeps its flags: switch its copy on
  t->conn.flags |= KXQL_TRACE;
  void *buf = nullptr;
  int32_t len = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(kxqlfetch(s, &buf, &len), 0);
  EXPECT_EQ(kxqlfetch(s, &buf, &len), 0);
  EXPECT_EQ(kxqlfetch(s, &buf, &len), KXQL_ENDDATA);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  t->conn.flags &= ~KXQL_TRACE;
  char head[128];
  // Built with the same %p conversions as the trace, so the platform's spelling of a null pointer
  // does not matter. The literal null stands for buf as it was at the first call; by now it holds
  // the library's buffer.
  std::snprintf(head, sizeof head, "kxqlfetch BEGIN: stmttok_p=%p, *rowbuf_pp=%p, rowlen_p=%p\n",
                static_cast<void *>(s), static_cast<void *>(nullptr), static_cast<void *>(&len));
  EXPECT_NE(out.find(head), std::string::npos) << out;
  // The first and the last match being the same position proves that the word occurs exactly once.
  EXPECT_EQ(out.find("BEGIN"), out.rfind("BEGIN")) << "the first call only: " << out;
  EXPECT_NE(out.find("kxqlfetch END: nrows=2, len=15, rc=KXQL_ENDDATA\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("kxqlfetch END"), out.rfind("kxqlfetch END")) << out;
  EXPECT_EQ(kxqlfreestok(s), 0);
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(KxqlFetch, ServerAnswersNoRealServerGivesFailTheFetch) {
  // With 15-byte rows and 2 to a block, a block holds 30 bytes, against the 100000 that two cases
  // claim. The oversized block count gives 1,500,000,000 bytes, which still fits an int32_t, so
  // that case is about size and not overflow.
  struct Case {
    const char *what;
    const char *platform;
    uint32_t flags;
    int32_t rowlen, perblock;
    std::vector<Bytes> blocks;  // on the data connection (none: it is never opened)
  } cases[] = {
      {"a row length of 0", "NT      ", 0, 0, 5, {}},
      {"a negative row length", "NT      ", 0, -15, 5, {}},
      {"rows per block beyond any block buffer", "NT      ", 0, kWireLen, 100 * 1000 * 1000, {}},
      {"a raw block beyond the block buffer", "NT      ", 0, kWireLen, 2, {word(-100000), Bytes(64, 'x')}},
      {"a coded block beyond the block buffer", "NT      ", 0, kWireLen, 2, {word(100000), Bytes(64, 'x')}},
      {"big-endian rows from LIX", "LIX     ", KXQL_BIGENDIAN_FETCH, kWireLen, 2, {}},
  };
  for (const auto &c : cases) {
    int32_t port = 1;  // a port no data connection reaches
    if (!c.blocks.empty()) {
      Peer &d = peer();
      d.accept().send({1});
      for (const auto &b : c.blocks) d.send(b);
      d.recvall();
      d.start();
      port = d.port();
    }
    Peer &sup = peer();
    upto(sup, c.platform, false);
    sup.recvframe(LITTLE).send(fetchreply(port, c.rowlen, c.perblock));
    rest(sup);
    // Set anew for each case, 0 included, so the big-endian flag applies to its own case alone.
    ASSERT_EQ(kxqlconf(c.flags), 0);
    kxqlcontok_t *t = nullptr;
    ASSERT_EQ(kxqlconnect(constr(sup).c_str(), &t), 0) << c.what;
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    ASSERT_EQ(kxqlperform(t, "select * from t", -1, &actions, &s), 0) << c.what;
    void *buf = nullptr;
    int32_t len = -1;
    EXPECT_EQ(kxqlfetch(s, &buf, &len), KXQL_FETCHFAILED) << c.what;
    // A failed fetch leaves the length as it was, like the end of the rows does.
    EXPECT_EQ(len, -1) << c.what;
    char *m = nullptr;
    EXPECT_GT(kxqlgmsg(&m), 0) << c.what;
    // The failure stays within the fetch: the statement can still be freed and the connection
    // closed in step with the script from rest().
    EXPECT_EQ(kxqlfreestok(s), 0) << c.what;
    EXPECT_EQ(kxqldisconnect(t), 0) << c.what;
  }
}

}  // namespace
