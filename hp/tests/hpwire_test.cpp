// The method wire protocol as bytes on a real connection: status replies (wire-status map, severity rule,
// the text and its big-endian length, buffer growth), keep-alives, the greeting, encoded bodies and the
// reply texts of hpmsgfmt.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "hpsock.h"
#include "hpterm.h"
#include "hptest.h"
#include "hsenc64.h"
#include "hserrtxt.h"
#include "hsmempool.h"
#include "vvgcb.h"
#include "xpprint.h"

using namespace hptest;

namespace {

// The copy comes from hsmemget because hpsnerr frees the text of the record it is given, so a
// literal must not be passed there directly.
char *dup(const char *s) {
  auto *t = static_cast<char *>(hsmemget(std::strlen(s) + 1));
  std::strcpy(t, s);
  return t;
}

// Sends the status reply of a call record and reads it back whole from the client's end.
std::string reply(conn &c, hs_rc_t status, const char *text, hs_rc_t status2 = 0) {
  // The fixed part of a status reply is 24 bytes, and its last four give the text length with the
  // closing null. For "abc" that is 4, so 28 bytes come back. A short head is returned as it
  // stands, so the length is not read past its end and the caller's size check fails.
  hp_methhdr_t h{};
  hp_methcall_t call{c.gcb, &h, status, status2, text != nullptr ? dup(text) : nullptr};
  hpsnerr(&call);
  EXPECT_EQ(call.text, nullptr);  // sent and freed
  std::string head = readn(c.peer, 24);
  if (head.size() < 24) return head;
  return head + readn(c.peer, be32(head, 20));
}

// The severity follows the original status, not the wire value: 0x80000225 goes out as 2104 but
// keeps severity 2, while the plain status 5 has severity 1.
TEST(HpWire, StatusReplyStatusMapAndSeverity) {
  conn c;
  struct {
    hs_rc_t status;
    int32_t wire;
    int32_t severity;
  } cases[] = {
      {hs_rc(0x80000327), hs_rc(0x80000327), 2},
      {773, 1502, 1},
      {hs_rc(0x20000001), hs_rc(0x20000001), 4},
      {5, 5, 1},
      {hs_rc(0x80000225), 2104, 2},
      {hs_rc(0x80000240), 2153, 2},
      {hs_rc(0x8000033f), 2550, 2},
      {hs_rc(0x80000340), 2548, 2},
      {hs_rc(0x80000355), 2549, 2},
      {hs_rc(0x8000037e), 2551, 2},
      {hs_rc(0x80000523), 1513, 2},
  };
  for (auto &k : cases) {
    // All cases share one connection and each reply clears bit 0, so the flag has to be set again
    // every time for the check below to mean anything.
    c.gcb->methflag = 3;
    std::string r = reply(c, k.status, "x");
    ASSERT_EQ(r.size(), 26u);
    EXPECT_EQ(le32(r, 0), 16);
    EXPECT_EQ(le32(r, 4), 26);
    EXPECT_EQ(r.substr(8, 4), "RPLY");
    EXPECT_EQ(le32(r, 12), k.wire) << std::hex << k.status;
    EXPECT_EQ(le32(r, 16), k.severity) << std::hex << k.status;
    EXPECT_EQ(c.gcb->methflag, 2);  // bit 0 cleared: keep-alives stop
  }
  EXPECT_EQ(hpseverity(0), 0);
}

TEST(HpWire, StatusReplyTextAbcIs28Bytes) {
  conn c;
  std::string r = reply(c, hs_rc(0x80000327), "abc");
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(le32(r, 4), 28);
  // The explicit count keeps the leading null bytes; without it the string would end at the first
  // one and be empty.
  EXPECT_EQ(r.substr(20, 4), std::string("\0\0\0\4", 4));
  EXPECT_EQ(r.substr(24), std::string("abc\0", 4));
}

TEST(HpWire, StatusReplyWithoutTextCarriesTheStatusText) {
  conn c;
  std::string r = reply(c, hs_rc(0x80000327), nullptr);
  const char *expect = hserrtxt(hs_rc(0x80000327));
  ASSERT_EQ(be32(r, 20), std::strlen(expect) + 1);
  EXPECT_STREQ(r.c_str() + 24, expect);
}

TEST(HpWire, LongTextGrowsTheSendBuffer) {
  conn c;
  std::string big(10000, 'q');
  std::string r = reply(c, hs_rc(0x80000327), big.c_str());
  ASSERT_EQ(r.size(), 24u + 10001u);
  EXPECT_EQ(r.substr(24, 10000), big);
  EXPECT_GE(c.gcb->sndsize, 10001 + 32);
}

TEST(HpWire, KeepAliveAndItsFailure) {
  conn c;
  ASSERT_EQ(hpsnkeep(c.gcb), 0);
  std::string r = readn(c.peer, 20);
  ASSERT_EQ(r.size(), 20u);
  // The first word is -1 where a status reply has 16, and the message stops after 20 bytes,
  // without a text length or text.
  EXPECT_EQ(le32(r, 0), -1);
  EXPECT_EQ(le32(r, 4), 20);
  EXPECT_EQ(r.substr(8, 4), "RPLY");
  EXPECT_EQ(le32(r, 12), 0);
  EXPECT_EQ(le32(r, 16), 0);
  // Closing the sending side of the server's own socket makes the next send fail at once. hpsnkeep
  // hands that failure back as a status, whereas hpsnerr ends the thread.
  shutdown(c.gcb->sock, SHUT_WR);
  EXPECT_EQ(hpsnkeep(c.gcb), hs_rc(0x8000035d));
}

TEST(HpWire, GreetingBytes) {
  conn c;
  EXPECT_EQ(hpsngreet(c.gcb), 60);
  std::string g = readn(c.peer, 60);
  ASSERT_EQ(g.size(), 60u);
  EXPECT_EQ(g.substr(0, 8), std::string("5.2 \0\0\0\0", 8));
  EXPECT_EQ(g.substr(8, 8), "NT      ");
  EXPECT_EQ(g.substr(16, 20), std::string(20, '\0'));
  // The numbers of the greeting are big-endian, unlike the status and severity words of a reply.
  // The process ID is the test's own, as the server code runs in this process.
  EXPECT_EQ(be32(g, 36), 3u);
  EXPECT_EQ(be32(g, 40), 52u);
  EXPECT_EQ(be32(g, 44), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(g.substr(48, 12), std::string(12, '\0'));
}

TEST(HpWire, EncodedBodies) {
  conn c;
  struct {
    int n;
    int wire;
  } cases[] = {{17, 28}, {0, 4}, {1000, 1340}};
  // The encoded length is four bytes for each started group of three, plus four more: 17 bytes
  // make 6 groups, so 24 + 4 = 28, and an empty body still takes 4.
  for (auto &k : cases) {
    ASSERT_EQ(hsenc64len(k.n), k.wire);
    std::string plain(static_cast<size_t>(k.n), '\0');
    // A step of 7 is coprime to 256, so the 1000-byte case runs through every byte value.
    for (int i = 0; i < k.n; ++i) plain[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 1);
    std::string buf(static_cast<size_t>(k.wire), '\0');
    std::memcpy(&buf[0], plain.data(), plain.size());
    // The encoding is done in place, so the buffer has the wire size from the start although only
    // the first k.n bytes hold plain data.
    ASSERT_EQ(hsenc64k(&buf[0], k.n, k.wire), 0);
    writeall(c.peer, buf.data(), buf.size());
    // The result counts the bytes taken from the wire, not the decoded ones. An empty body
    // therefore gives 4, which keeps 0 free to mean that the client has gone and -1 that the body
    // is refused.
    ASSERT_EQ(hpsnrdenc(c.gcb, k.n), k.wire) << k.n;
    EXPECT_EQ(std::string(c.gcb->rcvbuf, static_cast<size_t>(k.n)), plain);
  }
  // A damaged body is refused.
  std::string buf(28, '\0');
  ASSERT_EQ(hsenc64k(&buf[0], 17, 28), 0);
  buf[5] ^= 0x55;
  buf[20] ^= 0x33;
  writeall(c.peer, buf.data(), buf.size());
  EXPECT_EQ(hpsnrdenc(c.gcb, 17), -1);
  // Lengths that cannot be a body are refused before anything grows or is read.
  int32_t before = c.gcb->rcvsize;
  // Nothing has been written for these two calls, so the refusal has to come from the length
  // alone.
  EXPECT_EQ(hpsnrdenc(c.gcb, -1), -1);
  EXPECT_EQ(hpsnrdenc(c.gcb, HP_REQ_MAX + 1), -1);
  EXPECT_EQ(c.gcb->rcvsize, before);
  // The client goes away in the middle of a body.
  writeall(c.peer, buf.data(), 10);
  // The peer has sent 10 of the 28 bytes, and closing its sending side lets the reader meet the
  // end of the stream instead of waiting for the other 18.
  shutdown(c.peer, SHUT_WR);
  EXPECT_EQ(hpsnrdenc(c.gcb, 17), 0);
}

// A reply that cannot be sent ends the client thread through hpterm.
struct ended {
  HPDGCB *gcb;
  bool returned = false;
};
int g_drops = 0;
void countdrop() { ++g_drops; }

void *send_on_dead(void *arg) {
  auto *e = static_cast<ended *>(arg);
  hp_methhdr_t h{};
  hp_methcall_t call{e->gcb, &h, hs_rc(0x80000327), 0, nullptr};
  hpsnerr(&call);
  // Reached only if hpsnerr comes back, so the flag staying false shows that the thread ended
  // inside the call.
  e->returned = true;
  return arg;
}

TEST(HpWire, UnsendableReplyEndsTheThreadAndOnlyTheLastConnectionDropsGridLibraries) {
  ASSERT_EQ(vvinit(), 0);
  ASSERT_EQ(hpgcblistinit(), 0);
  hpgriddrop = countdrop;
  // With one other connection the count starts at 2, and one is still live after this thread ends,
  // so nothing is dropped. With none it starts at 1, and the hook must run once.
  for (int others : {1, 0}) {
    conn c;
    shutdown(c.gcb->sock, SHUT_WR);
    hslock(&hpgcblist.mutex);
    hpgcblist.live = 1 + others;  // this connection and the others still live
    hsunlock(&hpgcblist.mutex);
    g_drops = 0;
    ended e{c.gcb};
    hs_thread_t *t = nullptr;
    ASSERT_EQ(vvcrthrd(nullptr, nullptr, send_on_dead, &e, 0, &t, 0), 0);
    // The result starts as a non-null pointer, the same one send_on_dead would return, so a null
    // after the join can come only from the thread ending early.
    void *result = &e;
    ASSERT_EQ(hsthrjoin(t, &t, &result), 0);
    EXPECT_FALSE(e.returned);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(g_drops, others ? 0 : 1) << others;
  }
  // The list and the hook are global to the process, so both are put back for the tests that run
  // later.
  hslock(&hpgcblist.mutex);
  hpgcblist.live = 0;
  hsunlock(&hpgcblist.mutex);
  hpgriddrop = nullptr;
}

TEST(HpMsgFmt, Texts) {
  const char *t = nullptr;
  std::string one = hserrtxt(hs_rc(0x80000327));
  std::string two = hserrtxt(hs_rc(0x80000407));
  EXPECT_EQ(hpmsgfmt(&t, hs_rc(0x80000327), 0), static_cast<int32_t>(one.size()) + 1);
  // The text is compared before the next call, since hpmsgfmt keeps it in a buffer of the thread
  // that a later call reuses. The length it returns includes the closing null.
  EXPECT_EQ(std::string(t), one);
  int32_t n = hpmsgfmt(&t, hs_rc(0x80000327), hs_rc(0x80000407));
  EXPECT_EQ(std::string(t), one + "(" + two + ")");
  EXPECT_EQ(n, static_cast<int32_t>(std::strlen(t)) + 1);
  // A status of another message group: the message cut at its own length, not the padded buffer.
  char padded[512];
  int32_t len = xprctext(padded, hs_rc(0x80010003), 512);
  ASSERT_GT(len, 0);
  n = hpmsgfmt(&t, hs_rc(0x80010003), 0);
  EXPECT_EQ(n, len + 1);
  EXPECT_EQ(std::string(t), std::string(padded, static_cast<size_t>(len)));
  EXPECT_LT(std::strlen(t), 512u);
  // A long second text moves the pair into a larger per-thread buffer.
  std::thread other([] {
    // A new thread starts without a buffer of its own, so the single message sets up the first one
    // and the pair then has to outgrow it.
    const char *u = nullptr;
    hpmsgfmt(&u, hs_rc(0x80010003), 0);
    int32_t m = hpmsgfmt(&u, hs_rc(0x80000327), hs_rc(0x80000408));
    EXPECT_EQ(m, static_cast<int32_t>(std::strlen(u)) + 1);
    EXPECT_NE(std::string(u).find('('), std::string::npos);
  });
  other.join();
}

}  // namespace

namespace {

TEST(HpPerror, LabelTextAndSystemError) {
  conn c;
  errno = ECONNRESET;
  testing::internal::CaptureStderr();
  hpperror(c.gcb, "Socket IO failed");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, std::string("test connection - Socket IO failed: ") + std::strerror(ECONNRESET) + "\n");
}

}  // namespace
