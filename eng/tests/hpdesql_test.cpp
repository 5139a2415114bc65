// SQL pass-through against the fake peer playing the supervisor, the data server's SQL methods and the
// fetch's data connection: connect-string rewriting as golden strings, the transcoder choice, connect,
// prepare and describe of three columns, fetch across coded and raw blocks to each kind of end, execute
// keeping its two values on an error reply, and the library numbering across disconnects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakepeer.h"
#include "hpdeassign.h"
#include "hpdeentry.h"
#include "hpdemem.h"
#include "hpdeopt.h"
#include "hpdereq.h"
#include "hpdesql.h"
#include "hpdeuncomp.h"
#include "hsglobal.h"
#include "hsutil.h"
#include "optlex.h"
#include "vvgcb.h"
#include "xhlib.h"
#include "xpprint.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;

// Print sink that appends one entry per call to the vector passed as `user`. The first character
// of the text is dropped, so length must be at least 1: a text of 6 characters is stored as its
// last 5.
void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

// Joins the pending message pieces by taking them one after another until xpargnext returns
// nonzero. Tests also call it for its effect alone, to drop what earlier steps left before they
// check a message.
std::string pendingtext() {
  std::string all;
  const char *p;
  int32_t n;
  while (xpargnext(&p, &n) == 0) all.append(p, static_cast<size_t>(n));
  return all;
}

// Counted text as the replies carry it: a big-endian 4-byte length, then the bytes with no
// terminator. "hi" becomes 00 00 00 02 68 69, and an empty string is just four zero bytes.
void text(Bytes &b, const std::string &s) {
  fakepeer::put32(b, static_cast<uint32_t>(s.size()), BIG);
  fakepeer::puttext(b, s);
}

// Appends the high byte first, matching the big-endian words of the reply bodies: 0x0102 goes out
// as 01 02.
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Forces the text to exactly n characters. Shorter text gets blanks on the right, but longer text
// is cut without notice, so callers must keep names within the field.
std::string pad(const std::string &s, size_t n) {
  std::string t = s;
  t.resize(n, ' ');
  return t;
}

// The fields must stay in this order and number, as the body has no tags by which a reader could
// find them: text, five words, two more texts around a word, two empty texts and two words.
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

// A fixed block of 60 bytes with the version text at offset 0 and the platform name at offset 8;
// bytes not written stay 0. The tests pass platform names padded to eight characters, which fill
// offsets 8 to 15.
Bytes greeting(const std::string &platform) {
  Bytes g(60, 0);
  std::string v = "5.2 ";
  std::copy(v.begin(), v.end(), g.begin());
  std::copy(platform.begin(), platform.end(), g.begin() + 8);
  g[43] = 52;
  return g;
}

// The assign reply naming no port of its own: the library's requests go on the login connection.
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
  // Two byte orders meet here: LITTLE applies to the reply's own header, while the body words
  // above were written BIG. The same split holds for the other reply builders below.
  return fakepeer::reply(143, b, 0, 0, LITTLE);
}

// A reply with an empty message block and nothing else. Its default kind is the one assignreply
// uses; the scripts send it as the answer to a library's deassign.
Bytes okreply(uint32_t kind = 143) { return fakepeer::reply(kind, fakepeer::msgblock(""), 0, 0, LITTLE); }

// A message counted with its final NUL.
Bytes sqlmsg(const std::string &m) {
  Bytes b;
  // An empty message is a count of 0 without a NUL. Without this branch it would go out as a count
  // of 1 and a lone NUL, a different encoding. "abc" is sent as count 4 and the bytes a, b, c,
  // NUL.
  if (m.empty()) {
    fakepeer::put32(b, 0, BIG);
    return b;
  }
  fakepeer::put32(b, static_cast<uint32_t>(m.size() + 1), BIG);
  fakepeer::puttext(b, m);
  b.push_back(0);
  return b;
}

// Answers the connect request. The id given here is what the tests later find in
// conn.state->serverid, and the client repeats it in its prepare request.
Bytes conreply(int32_t id) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(id), BIG);
  Bytes m = sqlmsg("");
  b.insert(b.end(), m.begin(), m.end());
  return fakepeer::reply(79, b, 0, 0, LITTLE);
}

// Answers a prepare with the statement id, the column count and a message, in that order. hpcsqpre
// hands the count to its caller; the id comes back from the client in the fetch request.
Bytes prepreply(int32_t id, int32_t ncols, const std::string &msg = "") {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(id), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(ncols), BIG);
  Bytes m = sqlmsg(msg);
  b.insert(b.end(), m.begin(), m.end());
  return fakepeer::reply(81, b, 0, 0, LITTLE);
}

// Builds one column's reply. The name goes out twice, blank-padded to 32 and as counted text. The
// informat is derived from the format but differs in every part, so that mixed-up fields show:
// COMMA with 9 and 1 gives INCOMMA with 10 and 2.
Bytes colreply(int32_t type, int32_t len, const std::string &name, const std::string &label, const std::string &fmt,
               uint16_t fw, uint16_t fd) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(type), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(len), BIG);
  fakepeer::puttext(b, pad(name, 32));
  text(b, name);
  text(b, label);
  fakepeer::puttext(b, pad(fmt, 32));
  put16(b, fw);
  put16(b, fd);
  fakepeer::puttext(b, pad("IN" + fmt, 32));
  put16(b, static_cast<uint16_t>(fw + 1));
  put16(b, static_cast<uint16_t>(fd + 1));
  return fakepeer::reply(86, b, 0, 0, LITTLE);
}

// The describe replies of the three columns: X (8 bytes, numeric), NAME (10, character), Y (8, numeric).
Bytes describereplies() {
  // One describe request is answered by several replies joined into one buffer: first a status
  // reply with an empty message, then one reply per column in column order. The lengths 8 + 10 + 8
  // must add up to kRowLen.
  Bytes b = fakepeer::reply(82, sqlmsg(""), 0, 0, LITTLE);
  for (const Bytes &c : {colreply(1, 8, "X", "The x value", "BEST", 12, 2), colreply(2, 10, "NAME", "", "$", 10, 0),
                         colreply(1, 8, "Y", "Y label", "COMMA", 9, 1)}) {
    b.insert(b.end(), c.begin(), c.end());
  }
  return b;
}

// Answers the first fetch. The port is where the client opens its data connection, and the row
// length and rows per block are what it sizes its block buffer from, so they must fit the blocks
// the data peer sends.
Bytes fetchreply(int32_t port, int32_t rowlen, int32_t perblock) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(port), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(rowlen), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(perblock), BIG);
  Bytes m = sqlmsg("");
  b.insert(b.end(), m.begin(), m.end());
  return fakepeer::reply(83, b, 0, 0, LITTLE);
}

// 26 is 8 + 10 + 8, the columns of describereplies without gaps. Three such rows make 78 bytes.
constexpr int32_t kRowLen = 26, kPerBlock = 3;

// Row i of the script: x = 1.5 i, NAME "ROWi" blank-padded, y = 100 + i.
std::string row(int i) {
  // The columns are packed, so y starts at offset 18, which is not aligned for a double; memcpy is
  // therefore needed. Row 2 holds 3.0, "ROW2" with six blanks, and 102.0. The numbers are in this
  // machine's byte order and exact in binary, so tests can compare bytes.
  std::string r(kRowLen, '\0');
  double x = 1.5 * i, y = 100.0 + i;
  std::memcpy(&r[0], &x, 8);
  std::string name = pad("ROW" + std::to_string(i), 10);
  std::memcpy(&r[8], name.data(), 10);
  std::memcpy(&r[18], &y, 8);
  return r;
}

// The length word before each block on the data connection, little-endian unlike the words in
// reply bodies. Its sign tells the kind: negative for raw rows, positive for coded ones, 0 for the
// end, INT32_MIN for a failed fetch.
Bytes word(int32_t v) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(v), LITTLE);
  return b;
}

// A raw block of rows first .. first + n - 1.
Bytes rawblock(int first, int n) {
  // The length is the negated byte count: two rows are 52 bytes and go out behind the word -52.
  std::string rows;
  for (int i = first; i < first + n; i++) rows += row(i);
  Bytes b = word(-static_cast<int32_t>(rows.size()));
  fakepeer::puttext(b, rows);
  return b;
}

// A run-length coded block of the same rows.
Bytes codedblock(int first, int n) {
  std::string rows;
  for (int i = first; i < first + n; i++) rows += row(i);
  // Coding can make data longer, so the output gets twice the input's size and 16 bytes more. Just
  // the k bytes really produced are sent.
  std::vector<char> out(rows.size() * 2 + 16);
  // With 0 as its first argument hpdeuncomp codes instead of expanding; the destination comes
  // before the source, and the two sizes follow in the same order. The result is the coded length,
  // which must be positive because it also serves as the block's word.
  int64_t k = hpdeuncomp(0, out.data(), rows.data(), static_cast<int64_t>(out.size()), static_cast<int64_t>(rows.size()));
  EXPECT_GT(k, 0);
  Bytes b = word(static_cast<int32_t>(k));
  b.insert(b.end(), out.begin(), out.begin() + k);
  return b;
}

// A raw block of rows first .. first + n - 1 and `extra` bytes of the next row.
Bytes rawpiece(int first, int n, size_t extra) {
  // `extra` counts bytes of row first + n, so n = 0 with extra = 13 gives a block of 13 bytes,
  // half a row, behind the word -13. An extra above 26 adds no more than the one row.
  std::string rows;
  for (int i = first; i < first + n; i++) rows += row(i);
  rows += row(first + n).substr(0, extra);
  Bytes b = word(-static_cast<int32_t>(rows.size()));
  fakepeer::puttext(b, rows);
  return b;
}

// The same, run-length coded.
Bytes codedpiece(int first, int n, size_t extra) {
  // The incomplete row is added before coding, so the damage can be seen only after expanding: one
  // row and 20 bytes are 46 bytes, which is not a multiple of 26, while the block's word tells
  // just the coded length.
  std::string rows;
  for (int i = first; i < first + n; i++) rows += row(i);
  rows += row(first + n).substr(0, extra);
  std::vector<char> out(rows.size() * 2 + 16);
  int64_t k = hpdeuncomp(0, out.data(), rows.data(), static_cast<int64_t>(out.size()), static_cast<int64_t>(rows.size()));
  EXPECT_GT(k, 0);
  Bytes b = word(static_cast<int32_t>(k));
  b.insert(b.end(), out.begin(), out.begin() + k);
  return b;
}

// Fixture that starts the engine for each test and collects its printed lines in lines_. anchor_
// is owned here unless a test ends the engine itself; such a test must set anchor_ to null, or
// TearDown would end it a second time.
class Sql : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    ASSERT_EQ(hsgblinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    xh_engblk_t block{};
    int32_t result = 0;
    block.result = &result;
    // The call returns two things to give back by different means: the anchor, which hpdeterm
    // ends, and the vector, which goes back to the process pool.
    ASSERT_EQ(vorneng(12, &block), 0);
    anchor_ = static_cast<hpde_anchor_t *>(block.anchor);
    vector_ = block.vector;
  }
  void TearDown() override {
    if (anchor_ != nullptr) hpdeterm(anchor_);
    xmfree(XM_POOL_PROCESS, vector_, -1);
    // The sink holds a pointer to lines_, a member of this fixture, so it has to be detached
    // before the fixture is destroyed. It is done last, so lines printed while the engine ends
    // still have somewhere to go.
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // Runs an option text through the engine's own option parser and returns the record it makes.
  // The caller owns the record and frees it with hpdeconfree; it stays null if the parser makes
  // none.
  hpde_conopt_t *options(const std::string &t) {
    hpde_conopt_t *o = nullptr;
    optlex_t *lex = optlexnew();
    optlexset(lex, t.c_str());
    EXPECT_EQ(hpdeoptloop(lex, &o, anchor_, nullptr), 0) << t;
    optlexfree(lex);
    return o;
  }
  // The supervisor's part of a first connect: login, greeting, the assign and the connect request.
  static void firstconnect(Peer &sup, const std::string &platform, int32_t id) {
    // Scripts the peer without running it; the test starts it later. The login and the connect
    // request come encrypted, the assign as a plain frame. These three requests are the first
    // three entries of received(), so a test's own requests begin at index 3.
    sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting(platform));
    sup.recvframe(LITTLE).send(assignreply()).recvenc(LITTLE).send(conreply(id));
  }
  // `more` is appended as it stands and so must begin with a blank, as in " ODBC=YES". The service
  // is the port of the given peer, which makes each peer a different server to the client.
  std::string connstr(const Peer &sup, const std::string &more = "") {
    return "HOST='127.0.0.1' SERV='" + sup.service() + "' USER='u1' PASSWD='pw' DBQ='/data/dom'" + more;
  }

  std::vector<std::string> lines_;
  hpde_anchor_t *anchor_ = nullptr;
  void *vector_ = nullptr;
};

// hpdesqlstr edits the text in place. Options to be withheld are overwritten with blanks, so what
// follows keeps its position: "byteswap=yes" leaves 12 blanks. NEW is blanked out of a
// new-password keyword, and the password is then appended once more as PASSWD=.
TEST_F(Sql, ConnectStringsAsTheServerGetsThem) {
  struct Case {
    const char *what;
    std::string in;
    int32_t who;
    std::string out;
    hs_rc_t rc;
    const char *newpw = nullptr;  // a new password no option string can give
  } cases[] = {
      {"a lower-case new-password keyword reads as a password keyword",
       "USER='u' newpasswd='np1' PASSWD='old'", HPDE_SQ_OTHER,
       "USER='u'    PASSwd='np1' PASSWD='old' PASSWD='np1'", 0},
      {"NEWPASSWORD in mixed case", "NewPassword='np1'", HPDE_SQ_OTHER, "   PASSword='np1' PASSWD='np1'", 0},
      {"a new password holding a quote is quoted with the other kind", "NEWPASSWD=\"a'b\"", HPDE_SQ_OTHER,
       "   PASSWD=\"a'b\" PASSWD=\"a'b\"", 0},
      {"a new password holding both quote kinds is refused", "USER='u'", HPDE_SQ_OTHER, "", HPDE_RC_BADVALUE,
       "a'b\"c"},
      {"a password holding newpass stays as it is", "PASSWD='xnewpassword1' USER='NEWPASSWD'", HPDE_SQ_OTHER,
       "PASSWD='xnewpassword1' USER='NEWPASSWD'", 0},
      {"byteswap in lower case is withheld", "byteswap=yes USER='u'", HPDE_SQ_OTHER,
       "             USER='u'", 0},
      {"odbc in lower case is withheld, also before a punctuation", "USER='u' odbc=YES;", HPDE_SQ_OTHER,
       "USER='u'         ;", 0},
      {"a value that reads ODBC=YES is not an option", "USER='ODBC=YES BYTESWAP=YES' ODBC=YES", HPDE_SQ_OTHER,
       "USER='ODBC=YES BYTESWAP=YES'         ", 0},
      {"the backup utility trusts and sends no encoding", "USER='u' ENCODING=20", HPDE_SQ_UTIL,
       "USER='u' ENCODING=20 TRUST=YES", 0},
      {"the restore utility trusts", "USER='u'", HPDE_SQ_RESTORE, "USER='u' TRUST=YES", 0},
      {"anyone else sends the session's encoding and locale", "USER='u' ENCODING=20 LOCALE='de_DE'",
       HPDE_SQ_OTHER, "USER='u' ENCODING=20 LOCALE='de_DE' ENCODING=20 LOCALE='de_DE'", 0},
  };
  for (const auto &c : cases) {
    hpde_conopt_t *o = options(c.in);
    ASSERT_NE(o, nullptr) << c.what;
    if (c.newpw != nullptr) std::snprintf(o->newpassword, sizeof o->newpassword, "%s", c.newpw);
    // All cases share one anchor, so each sets the session's encoding and locale afresh; otherwise
    // the ENCODING=20 of one case would be appended in a later one. A locale that starts with a
    // blank counts as not given and becomes an empty string.
    anchor_->encoding = o->encoding;
    std::memcpy(anchor_->locale, o->locale, 32);
    if (o->locale[0] == ' ') anchor_->locale[0] = '\0';
    // The buffer needs room behind the input, since options are appended in place, and its zero
    // fill ends the string. The function is told the full size, not the text's length.
    std::vector<char> work(c.in.size() + 329, '\0');
    std::memcpy(work.data(), c.in.data(), c.in.size());
    hs_rc_t rc = hpdesqlstr(work.data(), static_cast<int32_t>(work.size()), o, o->flags, c.who, anchor_);
    EXPECT_EQ(rc, c.rc) << c.what;
    // A refused string is not compared: the buffer's content after a failure is left open, and the
    // empty `out` of that case is a placeholder.
    if (rc == 0) { EXPECT_EQ(std::string(work.data()), c.out) << c.what; }
    hpdeconfree(o);
  }
}

// n is the number of transcoders a row passes through, or -1 when the combination is refused. With
// two they form a chain: SOL-x64 with alt goes from 48 to 1 and then from 1 to 80, the output form
// of the first being the input of the second.
TEST_F(Sql, TranscoderChoice) {
  struct Case {
    int32_t odbc, byteswap, alt;
    const char *platform;
    int32_t n;
    int32_t from0, to0, from1, to1;
  } cases[] = {
      {1, 1, 0, "NT      ", 0, 0, 0, 0, 0},       {1, 1, 0, "LNX     ", 1, 1, 128, 0, 0},
      {1, 0, 0, "LIX     ", 1, 128, 1, 0, 0},     {1, 0, 0, "ALPHAOSF", 1, 128, 1, 0, 0},
      {1, 0, 0, "LNX     ", 0, 0, 0, 0, 0},       {0, 0, 1, "SOL-x64 ", 2, 48, 1, 1, 80},
      {0, 0, 1, "LAX     ", 2, 48, 1, 1, 80},     {0, 0, 1, "NT      ", 1, 1, 80, 0, 0},
      {0, 0, 1, "LIX     ", -1, 0, 0, 0, 0},      {0, 0, 1, "ALPHAOSF", 1, 48, 1, 0, 0},
      {0, 0, 1, "LNX     ", 0, 0, 0, 0, 0},       {0, 0, 0, "SOL-x64 ", 1, 48, 1, 0, 0},
      {0, 0, 0, "NT      ", 0, 0, 0, 0, 0},       {0, 0, 0, "LIX     ", 0, 0, 0, 0, 0},
      {0, 0, 0, "ALPHAOSF", 0, 0, 0, 0, 0},       {0, 0, 0, "LNX     ", 1, 80, 1, 0, 0},
      {0, 1, 0, "ALPHAVMS", 1, 80, 1, 0, 0},
  };
  for (const auto &c : cases) {
    int32_t from[2] = {}, to[2] = {};
    const int32_t n = hpdesqlcodes(c.odbc, c.byteswap, c.alt, c.platform, from, to);
    EXPECT_EQ(n, c.n) << c.platform << c.odbc << c.byteswap << c.alt;
    // Just the pairs that n announces are compared, so the zeros in the table's rows with n of 0
    // or -1 say nothing about the arrays.
    if (n >= 1) { EXPECT_EQ(std::make_pair(from[0], to[0]), std::make_pair(c.from0, c.to0)) << c.platform; }
    if (n == 2) { EXPECT_EQ(std::make_pair(from[1], to[1]), std::make_pair(c.from1, c.to1)) << c.platform; }
  }
}

// Whether fetched rows are converted at all: the transcoder table makes some exactly where the convert
// decision says so, whatever bit 0x1 says when ODBC= is given.
TEST_F(Sql, ConvertDecisionAsATable) {
  const char *le5[] = {"NT      ", "LIX     ", "SOL-x64 ", "LAX     ", "ALPHAOSF"};
  const char *big[] = {"LNX     ", "ALPHAVMS", "HP-UX   "};
  struct Case {
    int32_t odbc, byteswap, alt;
    const char *platform;
    int32_t convert;
  } cases[] = {
      {1, 1, 0, "NT      ", 0}, {1, 1, 1, "NT      ", 0}, {1, 1, 0, "LNX     ", 1}, {1, 1, 1, "SOL-x64 ", 1},
      {1, 0, 0, "LIX     ", 1}, {1, 0, 1, "NT      ", 1}, {1, 0, 0, "LNX     ", 0}, {1, 0, 1, "ALPHAVMS", 0},
      {0, 0, 0, "NT      ", 0}, {0, 0, 0, "LIX     ", 0}, {0, 0, 0, "ALPHAOSF", 0}, {0, 0, 0, "SOL-x64 ", 1},
      {0, 0, 0, "LAX     ", 1}, {0, 0, 0, "LNX     ", 1}, {0, 0, 0, "HP-UX   ", 1},
  };
  for (const auto &c : cases) {
    int32_t from[2] = {}, to[2] = {};
    const int32_t n = hpdesqlcodes(c.odbc, c.byteswap, c.alt, c.platform, from, to);
    // Only zero against nonzero matters here. Which transcoders are chosen, and in what order, is
    // checked by the test before this one.
    EXPECT_EQ(n != 0, c.convert != 0) << c.platform << c.odbc << c.byteswap << c.alt;
  }
  // Bit 0x1 without ODBC=: every little-endian server converts (LIX by refusing), no big-endian one does.
  for (const char *p : le5) {
    int32_t from[2] = {}, to[2] = {};
    EXPECT_NE(hpdesqlcodes(0, 0, 1, p, from, to), 0) << p;
  }
  for (const char *p : big) {
    int32_t from[2] = {}, to[2] = {};
    EXPECT_EQ(hpdesqlcodes(0, 0, 1, p, from, to), 0) << p;
  }
}

// All cases run as statements of one connection. The supervisor's whole script is laid down before
// it starts, so the client calls further down must come in exactly the scripted order: prepare,
// describe, fetch and destroy for each case, then execute and disconnect.
TEST_F(Sql, QueriesFetchAcrossBlocksToEachEnd) {
  struct Case {
    const char *what;
    std::vector<Bytes> blocks;
    int rows;
    hs_rc_t end;
    std::string pending;
  } cases[] = {
      {"coded and raw blocks, then a length of 0", {codedblock(0, 3), rawblock(3, 2), word(0)}, 5, HPDE_EOF, ""},
      {"the failed-fetch marker", {rawblock(0, 1), word(INT32_MIN)}, 1, HPDE_RC_FAILED,
       "The server failed to deliver the rows of the statement."},
      {"a raw length beyond the block buffer is not read", {word(-91), Bytes(91, 'x')}, 0, HPDE_RC_FAILED, ""},
      {"a coded length beyond the block buffer is not read", {word(91), Bytes(91, 'x')}, 0, HPDE_RC_FAILED, ""},
      // Damaged blocks end the rows with a failure and leave the data connection broken, whatever follows
      // them: a block shorter than a row, one with a part of a row after its rows, one whose code does not
      // expand (it ends inside an escape).
      {"a raw block shorter than a row", {rawpiece(0, 0, 13), rawblock(0, 2), word(0)}, 0, HPDE_RC_FAILED, ""},
      {"a raw block with a part of a row", {rawpiece(0, 2, 5), word(0)}, 0, HPDE_RC_FAILED, ""},
      {"a coded block with a part of a row", {codedpiece(0, 1, 20), word(0)}, 0, HPDE_RC_FAILED, ""},
      {"a coded block that does not expand", {word(2), Bytes{0x19, 0xC5}, rawblock(0, 2), word(0)}, 0,
       HPDE_RC_FAILED, ""},
  };
  // The peers are held by pointer, so the reference taken to one stays good while the vector
  // grows, and each lives on until the whole test is done.
  std::vector<std::unique_ptr<Peer>> data;
  Peer sup;
  firstconnect(sup, "NT      ", 9);
  int32_t id = 70;
  for (const auto &c : cases) {
    data.push_back(std::make_unique<Peer>());
    Peer &d = *data.back();
    // A single byte of 1 goes ahead of the blocks on every data connection in these tests; the
    // first length word follows it.
    d.accept().send({1});
    for (const auto &b : c.blocks) d.send(b);
    // Keeps the data connection open after the last block. The end the client reports thus comes
    // from the block it read, not from the peer closing.
    d.recvall();
    d.start();
    sup.recvframe(LITTLE).send(prepreply(id++, 3));
    sup.recvframe(LITTLE).send(describereplies());
    sup.recvframe(LITTLE).send(fetchreply(d.port(), kRowLen, kPerBlock));
    // The server answers a destroy with reply kind 0.
    sup.recvframe(LITTLE).send(fakepeer::reply(0, sqlmsg(""), 0, 0, LITTLE));
  }
  // Execute: an error reply whose two values are kept.
  {
    // In this reply the message comes first and the two values after it. The 2 passed to reply,
    // where the successful ones pass 0, marks the error.
    Bytes b = sqlmsg("ERROR: Table T not found.");
    fakepeer::put32(b, static_cast<uint32_t>(-5), BIG);
    fakepeer::put32(b, 12, BIG);
    sup.recvframe(LITTLE).send(fakepeer::reply(85, b, 0, 2, LITTLE));
  }
  sup.recvframe(LITTLE).send(fakepeer::reply(80, {}, 0, 0, LITTLE));  // disconnect
  sup.recvframe(LITTLE).send(okreply());                               // the library's deassign
  sup.recvall();
  sup.start();

  const std::string cs = connstr(sup);
  sqp_conn_t conn{};
  conn.conntext = cs.data();
  conn.connlen = static_cast<int32_t>(cs.size());
  ASSERT_EQ(hpcsqcon(&conn), 0) << pendingtext();
  ASSERT_NE(conn.state, nullptr);
  EXPECT_EQ(conn.state->serverid, 9);
  EXPECT_EQ(std::string(conn.code, static_cast<size_t>(conn.codelen)), "0");
  EXPECT_EQ(std::string(conn.libpath, static_cast<size_t>(conn.libpathlen)).find("/data/dom") != std::string::npos,
            true);
  for (const auto &c : cases) {
    hpde_sqlstmt_t *s = nullptr;
    int32_t ncols = -1;
    const std::string q = "select * from t";
    ASSERT_EQ(hpcsqpre(&conn, q.data(), static_cast<int32_t>(q.size()), &s, &ncols), 0) << c.what;
    ASSERT_EQ(ncols, 3);
    hpde_sqlcol_t cols[3] = {};
    ASSERT_EQ(hpcsqdes(s, cols), 0) << c.what;
    EXPECT_EQ(std::string(cols[0].name, static_cast<size_t>(cols[0].namelen)), "X");
    EXPECT_EQ(std::string(cols[1].ntext, static_cast<size_t>(cols[1].ntextlen)), "NAME");
    EXPECT_EQ(std::string(cols[0].label, static_cast<size_t>(cols[0].labellen)), "The x value");
    EXPECT_EQ(std::string(cols[2].format, static_cast<size_t>(cols[2].formatlen)), "COMMA");
    EXPECT_EQ(std::string(cols[2].informat, static_cast<size_t>(cols[2].informatlen)), "INCOMMA");
    EXPECT_EQ(cols[2].formatw, 9);
    EXPECT_EQ(cols[2].informatd, 2);
    EXPECT_EQ(cols[1].type, 2);
    EXPECT_EQ(cols[1].length, 10);
    char x[8], name[10], y[8];
    // The destinations are set after describe has filled the array and before the first fetch.
    // hpcsqfet gets just the statement and reaches them through the described columns, so cols and
    // the three buffers must outlive the last fetch.
    cols[0].dest = x;
    cols[1].dest = name;
    cols[2].dest = y;
    int got = 0;
    // Drops text left over from connecting or from the previous case, so the comparison after the
    // loop sees the messages of this fetch alone.
    pendingtext();
    hs_rc_t rc;
    // `got` is both the count and the number of the row expected next. Comparing with row(got)
    // therefore also catches rows that are lost, repeated or out of order where one block gives
    // way to the next.
    while ((rc = hpcsqfet(s)) == 0) {
      const std::string r = row(got);
      EXPECT_EQ(std::string(x, 8), r.substr(0, 8)) << c.what << got;
      EXPECT_EQ(std::string(name, 10), r.substr(8, 10)) << c.what << got;
      EXPECT_EQ(std::string(y, 8), r.substr(18, 8)) << c.what << got;
      got++;
    }
    EXPECT_EQ(got, c.rows) << c.what;
    EXPECT_EQ(rc, c.end) << c.what;
    if (!c.pending.empty()) { EXPECT_EQ(pendingtext(), c.pending) << c.what; }
    if (c.end == HPDE_EOF) {
      EXPECT_EQ(std::string(conn.code, static_cast<size_t>(conn.codelen)), "65537");
      EXPECT_EQ(hpcsqfet(s), HPDE_EOF) << c.what;  // every later fetch ends too
    } else {
      EXPECT_EQ(std::string(conn.code, static_cast<size_t>(conn.codelen)), "-2147418107");
      EXPECT_EQ(hpcsqfet(s), HPDE_RC_FAILED) << c.what;  // the data connection stays broken
    }
    // Destroying the statement is a request on the supervisor's connection, so it succeeds even
    // after the data connection broke. It must be sent in every case, or the next prepare would
    // meet the reply scripted for the destroy.
    EXPECT_EQ(hpcsqdst(s), 0) << c.what;
  }
  // The flag is set just for the execute; the checks below then find the server's message in
  // conn.msg, beside the two values that came with the error.
  conn.flags = HPDE_SQ_KEEPTEXT;
  const std::string e = "drop table t";
  EXPECT_EQ(hpcsqexe(&conn, e.data(), static_cast<int32_t>(e.size())), HPDE_RC_FAILED);
  EXPECT_EQ(conn.value1, -5);
  EXPECT_EQ(conn.value2, 12);
  EXPECT_EQ(std::string(conn.msg, static_cast<size_t>(conn.msglen)), "ERROR: Table T not found.");
  EXPECT_EQ(hpcsqdis(&conn), 0);
  EXPECT_EQ(conn.state, nullptr);
  // The engine is ended before the frames are collected, so that its login connection closes and
  // the peer's final recvall can finish. Clearing anchor_ keeps TearDown from ending it again.
  hpdeterm(anchor_);
  anchor_ = nullptr;
  auto got = sup.received();
  // The frames: prepare carries the connection id, the text, the ODBC flag and an empty host block.
  ASSERT_GE(got.size(), 8u);
  // Index 3 follows the login, assign and connect requests. The frame is 12 bytes of header, 4 of
  // connection id, 4 of text length, 15 of text and two words of 4, in all 43, which is the 28 +
  // 15 checked below.
  const Bytes &pre = got[3];
  EXPECT_EQ(fakepeer::get32(pre.data(), LITTLE), 72u);
  EXPECT_EQ(fakepeer::get32(pre.data() + 4, LITTLE), 28u + 15u);
  EXPECT_EQ(fakepeer::get32(pre.data() + 12, BIG), 9u);
  EXPECT_EQ(fakepeer::get32(pre.data() + 16, BIG), 15u);
  EXPECT_EQ(std::string(pre.begin() + 20, pre.begin() + 35), "select * from t");
  EXPECT_EQ(fakepeer::get32(pre.data() + 35, BIG), 0u);
  EXPECT_EQ(fakepeer::get32(pre.data() + 39, BIG), 0u);
  // Counted from the end because the number of statements varies with the table: after the execute
  // come the disconnect, the deassign and the entry of the final recvall. The last word, at offset
  // 36, ends a frame of 40 bytes.
  const Bytes &exe = got[got.size() - 4];
  EXPECT_EQ(fakepeer::get32(exe.data(), LITTLE), 76u);
  EXPECT_EQ(fakepeer::get32(exe.data() + 4, LITTLE), 28u + 12u);
  EXPECT_EQ(fakepeer::get32(exe.data() + 36, BIG), 1u);  // no interim reply
}

// After the first disconnect one library is still assigned. A number taken from the count of live
// libraries would be 2 again and clash with the second connection's; a counter that only grows
// gives 3.
TEST_F(Sql, LibrariesAreNumberedByACounterThatOnlyGrows) {
  Peer sup;
  firstconnect(sup, "NT      ", 1);
  // The second connect shares the logged-in server record; then the first disconnects (its library
  // deassigned) and a third connects while the second still holds its library.
  sup.recvframe(LITTLE).send(assignreply()).recvenc(LITTLE).send(conreply(2));
  sup.recvframe(LITTLE).send(fakepeer::reply(80, {}, 0, 0, LITTLE)).recvframe(LITTLE).send(okreply());
  sup.recvframe(LITTLE).send(assignreply()).recvenc(LITTLE).send(conreply(3));
  sup.recvall();
  sup.start();
  const std::string cs = connstr(sup, " byteswap=yes");
  sqp_conn_t a{}, b{}, c{};
  for (sqp_conn_t *x : {&a, &b, &c}) {
    x->conntext = cs.data();
    x->connlen = static_cast<int32_t>(cs.size());
  }
  ASSERT_EQ(hpcsqcon(&a), 0) << pendingtext();
  ASSERT_EQ(hpcsqcon(&b), 0) << pendingtext();
  ASSERT_EQ(hpcsqdis(&a), 0);
  ASSERT_EQ(hpcsqcon(&c), 0) << pendingtext();
  EXPECT_EQ(c.state->serverid, 3);
  EXPECT_NE(b.state->lib, c.state->lib);
  // A libref is eight characters, a plus sign and the number right-aligned behind blanks.
  EXPECT_EQ(std::string(b.state->lib->libref, 8), "+      2");
  EXPECT_EQ(std::string(c.state->lib->libref, 8), "+      3");
  hpdeterm(anchor_);
  anchor_ = nullptr;
  auto got = sup.received();
  std::vector<std::string> refs;
  std::string sent;
  for (const auto &f : got) {
    // Assign requests are told by kind 0 in the first word, and their libref is at offsets 12 to
    // 19; the size check keeps the copy inside the frame. Kind 70 is the connect request: the
    // text's length is at 12 and the text at 16, and the last one seen stays in `sent`.
    if (f.size() >= 20 && fakepeer::get32(f.data(), LITTLE) == 0) refs.emplace_back(f.begin() + 12, f.begin() + 20);
    if (f.size() >= 20 && fakepeer::get32(f.data(), LITTLE) == 70) {
      const uint32_t l1 = fakepeer::get32(f.data() + 12, BIG);
      sent.assign(f.begin() + 16, f.begin() + 16 + l1);
    }
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"+      1", "+      2", "+      3"}));
  // The connect string as sent: the BYTESWAP option blanked, the session's encoding added.
  EXPECT_EQ(sent.find("byteswap"), std::string::npos) << sent;
  EXPECT_NE(sent.find("DBQ='/data/dom'"), std::string::npos) << sent;
}

}  // namespace

namespace {

// Each case fails after the library was assigned, so the client must deassign it on its own. The
// first two are refused by the client before any connect request goes out, which is why the script
// has a connect reply for the third alone.
TEST_F(Sql, ConnectFailuresGiveTheLibraryBack) {
  struct Case {
    const char *what;
    std::string platform;
    std::string more;  // options added to the connect string
    bool restore;      // the connecting process is the restore utility
    bool sqlerror;     // the server refuses the connect request
    std::string pending;
  } cases[] = {
      {"ODBC with a server of another architecture", "LNX     ", " ODBC=YES", false, false,
       "Architecture mismatch, connect failed"},
      {"the restore utility and a library without the BACKUP attribute", "NT      ", " BACKUP=NO", true, false,
       "Libname Domain does not have BACKUP attribute"},
      {"the server refuses the SQL connection", "NT      ", "", false, true, ""},
  };
  for (const auto &c : cases) {
    Peer sup;
    sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting(c.platform));
    sup.recvframe(LITTLE).send(assignreply());
    if (c.sqlerror) {
      Bytes b;
      fakepeer::put32(b, 0, BIG);
      Bytes m = sqlmsg("ERROR: first\n\nsecond");
      b.insert(b.end(), m.begin(), m.end());
      sup.recvenc(LITTLE).send(fakepeer::reply(79, b, 0, 2, LITTLE));
    }
    sup.recvframe(LITTLE).send(okreply()).recvall();
    sup.start();
    // Makes this very process the restore utility for one case. The value is reset to -1 right
    // after the connect, before any assertion can leave the test and let it reach later ones.
    hpdesetprivpid(1, c.restore ? static_cast<int32_t>(getpid()) : -1);
    // The anchor serves the next case too, so hpdeterm does not come before received() here. The
    // strings carry DISCONNECT=YES, which the tests that end the engine first leave out.
    const std::string cs = connstr(sup, c.more + " DISCONNECT=YES");
    sqp_conn_t conn{};
    conn.conntext = cs.data();
    conn.connlen = static_cast<int32_t>(cs.size());
    conn.flags = HPDE_SQ_COPYTEXT;
    lines_.clear();
    pendingtext();
    EXPECT_EQ(hpcsqcon(&conn), HPDE_RC_FAILED) << c.what;
    hpdesetprivpid(1, -1);
    if (!c.pending.empty()) {
      EXPECT_EQ(pendingtext(), c.pending) << c.what;
    }
    // A failed connect still hands the caller a state, with its library already given back. The
    // caller therefore has to call hpcsqdis even though hpcsqcon did not succeed.
    ASSERT_NE(conn.state, nullptr) << c.what;
    EXPECT_EQ(conn.state->lib, nullptr) << c.what;
    if (c.sqlerror) {
      // The server's message, its empty line kept; with only bit 0x20 the copy gives way to the status text.
      auto first = std::find(lines_.begin(), lines_.end(), "ERROR: first");
      ASSERT_NE(first, lines_.end());
      ASSERT_LT(first + 2, lines_.end());
      EXPECT_EQ(*(first + 1), "");
      EXPECT_EQ(*(first + 2), "second");
      EXPECT_EQ(std::string(conn.code, static_cast<size_t>(conn.codelen)), "-2147418107");
    }
    EXPECT_EQ(hpcsqdis(&conn), 0) << c.what;  // releases the state of the failed connect
    EXPECT_EQ(conn.state, nullptr);
    auto got = sup.received();
    ASSERT_FALSE(got.empty());
    // The last request is the library's deassign.
    const Bytes &last = got[got.size() - 2];
    // The deassign is the entry before the last, as the final recvall adds one of its own at the
    // end.
    EXPECT_EQ(fakepeer::get32(last.data(), LITTLE), 1u) << c.what;
  }
}

}  // namespace

namespace {

// The describe replies of columns given as (type, length), named C0, C1, ...
Bytes describeof(const std::vector<std::pair<int32_t, int32_t>> &cols) {
  // Like describereplies, for any list of columns. Name and format are fillers; what matters to
  // its callers is the type and the length, whose sum must equal the row length in the fetch
  // reply.
  Bytes b = fakepeer::reply(82, sqlmsg(""), 0, 0, LITTLE);
  for (size_t i = 0; i < cols.size(); i++) {
    Bytes c = colreply(cols[i].first, cols[i].second, "C" + std::to_string(i), "", "BEST", 12, 2);
    b.insert(b.end(), c.begin(), c.end());
  }
  return b;
}

// The row converters of a build without the kernel, as a module record names them: they reverse every
// byte of each row and count their runs.
struct Flip {
  // The counters are static because the converter table holds plain functions with no place for a
  // test's own data. A test has to reset them before it counts.
  static inline int selects = 0, runs = 0;
  // `first` receives the address of `runs` merely as a non-null handle; no function here reads
  // through it. Clearing cv2 says that there is no second converter to run after this one.
  static hs_rc_t select(hpde_sqlxfer_t *x, int32_t dir, hpde_conv_t **first, const hpde_sqlstmt_t *, const sqp_conn_t *) {
    selects++;
    EXPECT_EQ(dir, 1);
    *first = reinterpret_cast<hpde_conv_t *>(&runs);
    x->cv2 = nullptr;
    return 0;
  }
  static void run(hpde_conv_t *, const char *src, char *dst, int64_t rows, int32_t rowlen) {
    runs++;
    // Reverses the row as a whole, not column by column: in a 5-byte row, byte 0 comes from byte
    // 4. Source and destination must be different buffers, since writing in place would destroy
    // bytes still to be read.
    for (int64_t r = 0; r < rows; r++)
      for (int32_t i = 0; i < rowlen; i++) dst[r * rowlen + i] = src[r * rowlen + rowlen - 1 - i];
  }
  static void release(hpde_conv_t *) {}
  static int32_t toform(const hpde_conv_t *) { return 128; }
};
// Filled by position, so the order must follow the members of hpde_sqlconv_t.
const hpde_sqlconv_t kFlip = {Flip::select, Flip::run, Flip::release, Flip::toform};

// The cases reach different limits. 26 * 20,000,000 is 520,000,000, which still fits in 32 bits
// and must be refused for its size, while INT32_MAX * 2 does not fit and could pass for a small
// number if it were multiplied in 32 bits.
TEST_F(Sql, TheServersRowLengthAndBlockSizeAreCheckedBeforeAnythingIsAllocated) {
  struct Case {
    const char *what;
    int32_t rowlen, perblock;
  } cases[] = {
      {"a row length of 0", 0, 3},
      {"a negative row length", -26, 3},
      {"rows per block beyond any block buffer", 26, 20 * 1000 * 1000},
      {"a negative number of rows per block", 26, -1},
      {"a row length that overflows the block size", INT32_MAX, 2},
  };
  Peer sup;
  firstconnect(sup, "NT      ", 9);
  int32_t id = 40;
  for (const auto &c : cases) {
    sup.recvframe(LITTLE).send(prepreply(id++, 3));
    sup.recvframe(LITTLE).send(describereplies());
    // The data port names a listener that no one may reach: a data connection would fail differently.
    sup.recvframe(LITTLE).send(fetchreply(1, c.rowlen, c.perblock));
    sup.recvframe(LITTLE).send(fakepeer::reply(0, sqlmsg(""), 0, 0, LITTLE));
  }
  sup.recvframe(LITTLE).send(fakepeer::reply(80, {}, 0, 0, LITTLE));
  sup.recvframe(LITTLE).send(okreply());
  sup.recvall();
  sup.start();
  const std::string cs = connstr(sup);
  sqp_conn_t conn{};
  conn.conntext = cs.data();
  conn.connlen = static_cast<int32_t>(cs.size());
  ASSERT_EQ(hpcsqcon(&conn), 0) << pendingtext();
  for (const auto &c : cases) {
    hpde_sqlstmt_t *s = nullptr;
    int32_t ncols = 0;
    // 15 is the length of the statement text, which is passed without relying on its terminator.
    ASSERT_EQ(hpcsqpre(&conn, "select * from t", 15, &s, &ncols), 0) << c.what;
    hpde_sqlcol_t cols[3] = {};
    ASSERT_EQ(hpcsqdes(s, cols), 0) << c.what;
    pendingtext();
    EXPECT_EQ(hpcsqfet(s), HPDE_RC_FAILED) << c.what;
    EXPECT_EQ(s->fet, nullptr) << c.what;  // nothing made
    EXPECT_EQ(std::string(conn.code, static_cast<size_t>(conn.codelen)), "-2147418107") << c.what;
    EXPECT_EQ(hpcsqdst(s), 0) << c.what;
  }
  EXPECT_EQ(hpcsqdis(&conn), 0);
  // Ends the engine while `sup` is still alive. TearDown runs after the test's locals are gone,
  // which would be too late for a login that talks to this peer.
  hpdeterm(anchor_);
  anchor_ = nullptr;
}

TEST_F(Sql, LnxHeadersAreLittleEndianItsBlocksAndRowsBigEndian) {
  // Columns numeric 8, character 10, numeric 8; the rows as a big-endian server holds them.
  auto bigrow = [](int i) {
    std::string r = row(i);
    // Just the two numbers are turned round, bytes 0 to 7 and 18 to 25. NAME between them is text
    // and reads the same on either kind of server.
    std::reverse(r.begin(), r.begin() + 8);
    std::reverse(r.begin() + 18, r.end());
    return r;
  };
  auto bigblock = [&](int first, int n) {
    std::string rows;
    for (int i = first; i < first + n; i++) rows += bigrow(i);
    Bytes b;
    fakepeer::put32(b, static_cast<uint32_t>(-static_cast<int32_t>(rows.size())), BIG);
    fakepeer::puttext(b, rows);
    return b;
  };
  Peer sup, d;
  // A full block of three rows and a short one of one row, so the byte order of the length word is
  // checked on more than the first block. The end word is 0 and the same in both orders.
  d.accept().send({1}).send(bigblock(0, 3)).send(bigblock(3, 1));
  Bytes end;
  fakepeer::put32(end, 0, BIG);
  d.send(end).recvall();
  d.start();
  firstconnect(sup, "LNX     ", 4);
  sup.recvframe(LITTLE).send(prepreply(7, 3));
  sup.recvframe(LITTLE).send(describereplies());
  sup.recvframe(LITTLE).send(fetchreply(d.port(), kRowLen, kPerBlock));
  sup.recvframe(LITTLE).send(fakepeer::reply(0, sqlmsg(""), 0, 0, LITTLE));
  sup.recvframe(LITTLE).send(fakepeer::reply(80, {}, 0, 0, LITTLE));
  sup.recvframe(LITTLE).send(okreply());
  sup.recvall();
  sup.start();
  const std::string cs = connstr(sup);
  sqp_conn_t conn{};
  conn.conntext = cs.data();
  conn.connlen = static_cast<int32_t>(cs.size());
  ASSERT_EQ(hpcsqcon(&conn), 0) << pendingtext();
  hpde_sqlstmt_t *s = nullptr;
  int32_t ncols = 0;
  ASSERT_EQ(hpcsqpre(&conn, "select * from t", 15, &s, &ncols), 0);
  hpde_sqlcol_t cols[3] = {};
  ASSERT_EQ(hpcsqdes(s, cols), 0);
  char x[8], name[10], y[8];
  cols[0].dest = x;
  cols[1].dest = name;
  cols[2].dest = y;
  int got = 0;
  hs_rc_t rc;
  while ((rc = hpcsqfet(s)) == 0) {
    // The expected row is in this machine's order although the server sent big-endian numbers, so
    // a match shows that x and y were converted and NAME left alone.
    const std::string r = row(got);
    EXPECT_EQ(std::string(x, 8), r.substr(0, 8)) << got;
    EXPECT_EQ(std::string(name, 10), r.substr(8, 10)) << got;
    EXPECT_EQ(std::string(y, 8), r.substr(18, 8)) << got;
    got++;
  }
  EXPECT_EQ(rc, HPDE_EOF) << pendingtext();
  EXPECT_EQ(got, 4);
  EXPECT_EQ(hpcsqdst(s), 0);
  EXPECT_EQ(hpcsqdis(&conn), 0);
  hpdeterm(anchor_);
  anchor_ = nullptr;
  // The fetch request's header words little-endian, its statement id big-endian.
  auto frames = sup.received();
  // Without this flag the loop would pass silently if no fetch request were among the frames. The
  // request is 16 bytes: 12 of header and the statement id, 7 from the prepare reply.
  bool seen = false;
  for (const auto &f : frames) {
    if (f.size() == 16 && fakepeer::get32(f.data(), LITTLE) == 74) {
      seen = true;
      EXPECT_EQ(fakepeer::get32(f.data() + 4, LITTLE), 16u);
      EXPECT_EQ(fakepeer::get32(f.data() + 12, BIG), 7u);
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(Sql, WideningAndTheModulesOwnConvertersOncePerBlock) {
  // Columns numeric 3, character 2: with widening the caller's 8 bytes hold the double whose high-order 3
  // bytes are the row's. The module's own converters run once per block (they reverse each row here).
  struct Case {
    const char *what;
    uint32_t flags;
    bool own;
    const char *platform = "SOL-x64 ";  // rows that need converting
  } cases[] = {{"widened", HPDE_SQ_WIDEN, false}, {"widened after the module's converters", HPDE_SQ_WIDEN, true},
               {"as described", 0, false},
               // Big-endian rows asked of a big-endian server stay as they are: the high-order bytes first.
               {"widened big-endian", HPDE_SQ_WIDEN | HPDE_SQ_ALTLAYOUT, false, "LNX     "}};
  std::vector<std::unique_ptr<Peer>> peers;  // kept until the engine ends its logins
  for (const auto &c : cases) {
    // Row 0 is 10 20 40 "a0" in bytes. The three number bytes are the high-order end of a
    // little-endian double, the highest last, so widening puts them at the end: 00 00 00 00 00 10
    // 20 40.
    auto wire = [](int i) {
      std::string r;
      r += static_cast<char>(0x10 + i);
      r += static_cast<char>(0x20 + i);
      r += static_cast<char>(0x40);
      r += "a";
      r += static_cast<char>('0' + i);
      return r;
    };
    std::string rows;
    for (int i = 0; i < 10; i++) {
      std::string r = wire(i);
      // Sent reversed because Flip reverses each row once more; after it the rows are as wire made
      // them, and the same checks serve all cases.
      if (c.own) std::reverse(r.begin(), r.end());
      rows += r;
    }
    peers.push_back(std::make_unique<Peer>());
    peers.push_back(std::make_unique<Peer>());
    Peer &sup = *peers[peers.size() - 2], &d = *peers.back();
    Bytes b;
    const bool bigserver = std::strcmp(c.platform, "LNX     ") == 0;
    fakepeer::put32(b, static_cast<uint32_t>(-static_cast<int32_t>(rows.size())), bigserver ? BIG : LITTLE);
    fakepeer::puttext(b, rows);
    d.accept().send({1}).send(b).send(word(0)).recvall();
    d.start();
    firstconnect(sup, c.platform, 4);
    sup.recvframe(LITTLE).send(prepreply(7, 2));
    sup.recvframe(LITTLE).send(describeof({{1, 3}, {2, 2}}));
    // Five bytes per row and ten rows per block hold all the data in one block. That is why a
    // single run of the module's converter is expected below.
    sup.recvframe(LITTLE).send(fetchreply(d.port(), 5, 10));
    sup.recvframe(LITTLE).send(fakepeer::reply(0, sqlmsg(""), 0, 0, LITTLE));
    sup.recvframe(LITTLE).send(fakepeer::reply(80, {}, 0, 0, LITTLE));
    sup.recvframe(LITTLE).send(okreply());
    sup.recvall();
    sup.start();
    const std::string cs = connstr(sup);
    sqp_module_t module{};
    module.conv = &kFlip;
    sqp_conn_t conn{};
    if (c.own) conn.module = &module;
    conn.conntext = cs.data();
    conn.connlen = static_cast<int32_t>(cs.size());
    ASSERT_EQ(hpcsqcon(&conn), 0) << pendingtext();
    // Set after the connect and before the prepare, so the connect itself runs without the case's
    // flags.
    conn.flags = c.flags;
    hpde_sqlstmt_t *s = nullptr;
    int32_t ncols = 0;
    ASSERT_EQ(hpcsqpre(&conn, "select * from t", 15, &s, &ncols), 0);
    hpde_sqlcol_t cols[2] = {};
    ASSERT_EQ(hpcsqdes(s, cols), 0);
    unsigned char num[8];
    char text[2];
    cols[0].dest = num;
    cols[1].dest = text;
    // The counts start anew for each case, as the statics would otherwise carry over what the
    // previous case added.
    Flip::selects = Flip::runs = 0;
    int got = 0;
    hs_rc_t rc;
    while ((rc = hpcsqfet(s)) == 0) {
      const std::string r = wire(got);
      // This has to be tested first, since the big-endian case also has the widen bit set. There
      // the three bytes stay in front and zeros fill the rest: 10 20 40 00 00 00 00 00 for row 0.
      if (c.flags & HPDE_SQ_ALTLAYOUT) {
        const unsigned char want[8] = {static_cast<unsigned char>(r[0]), static_cast<unsigned char>(r[1]),
                                       static_cast<unsigned char>(r[2]), 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(num, want, 8), 0) << c.what << got;
      } else if (c.flags & HPDE_SQ_WIDEN) {
        double v = 0;
        ASSERT_EQ(hsnumexp(r.data(), 3, &v), 0);
        EXPECT_EQ(std::memcmp(num, &v, 8), 0) << c.what << got;
        EXPECT_EQ(num[7], 0x40) << c.what;  // the high-order byte
        EXPECT_EQ(num[0], 0) << c.what;
      } else {
        // Without widening the column keeps its described length, so 3 bytes are compared and the
        // other 5 of num are left out of account.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(num), 3), r.substr(0, 3)) << c.what;
      }
      EXPECT_EQ(std::string(text, 2), r.substr(3, 2)) << c.what;
      got++;
    }
    EXPECT_EQ(rc, HPDE_EOF) << c.what << pendingtext();
    EXPECT_EQ(got, 10) << c.what;
    // The converter is chosen once for the statement and run once for the block, not once per row:
    // ten rows still count 1. Cases without a module must leave both counters at 0.
    EXPECT_EQ(Flip::selects, c.own ? 1 : 0) << c.what;
    EXPECT_EQ(Flip::runs, c.own ? 1 : 0) << c.what;
    EXPECT_EQ(hpcsqdst(s), 0);
    EXPECT_EQ(hpcsqdis(&conn), 0);
  }
  // The four logins are ended together here, after the loop, while the vector still holds their
  // peers.
  hpdeterm(anchor_);
  anchor_ = nullptr;
}

}  // namespace
