// Reading one request over a real loopback connection: unknown and empty ids answered with their bodies
// drained, bad totals refused before any buffer grows, truncated requests ending the connection.
#include "hpdbase.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>

#include "dapub.h"
#include "hpsock.h"
#include "hsmempool.h"
#include "hptest.h"

namespace {

using hptest::conn;

std::string req(int32_t id, uint32_t total, const char tag[4], const std::string &body = "") {
  std::string s(12, '\0');
  std::memcpy(&s[0], &id, 4);
  std::memcpy(&s[4], &total, 4);
  std::memcpy(&s[8], tag, 4);
  return s + body;
}

// One status reply: its status and the text after the header.
struct reply_t {
  int32_t kind = 0;
  int32_t status = 0;
  std::string rest;
};
reply_t readreply(int s) {
  reply_t r;
  std::string h = hptest::readn(s, 20);
  if (h.size() != 20) return r;
  r.kind = hptest::le32(h, 0);
  r.status = hptest::le32(h, 12);
  r.rest = hptest::readn(s, static_cast<size_t>(hptest::le32(h, 4) - 20));
  return r;
}

void handler(hp_methcall_t *) {}

TEST(ReadRequest, UnknownAndEmptyIds) {
  struct Case {
    std::string bytes;
    int want;
    const char *text;  // in the reply; null: the connection ends without reply
  } cases[] = {
      {req(124, 12, "METH"), HP_REQ_DONE, "Operation (124) not supported on Server"},
      {req(-1, 17, "METH", "abcde"), HP_REQ_DONE, "Operation (-1) not supported on Server"},
      {req(124, 12 + 40000, "METH", std::string(40000, 'b')), HP_REQ_DONE, "Operation (124) not supported on Server"},
      {req(5, 12 + 100, "METH", std::string(100, 'x')), HP_REQ_DONE, ""},  // empty id: its body drained
      {req(5, 12, "METH"), HP_REQ_DONE, ""},
  };
  conn c;
  c.gcb->meth[5].handler = nullptr;
  for (const Case &k : cases) {
    // Each request is followed by another, which must be read from its own header.
    std::string next = req(124, 12, "METH");
    hptest::writeall(c.peer, k.bytes.data(), k.bytes.size());
    hptest::writeall(c.peer, next.data(), next.size());
    hp_methhdr_t hdr;
    hp_methcall_t call;
    EXPECT_EQ(hpreadreq(c.gcb, &hdr, &call), k.want);
    reply_t r = readreply(c.peer);
    EXPECT_EQ(r.kind, 16);
    EXPECT_EQ(static_cast<uint32_t>(r.status), 0x80000327u);
    EXPECT_NE(r.rest.find(k.text), std::string::npos) << r.rest;
    EXPECT_EQ(hpreadreq(c.gcb, &hdr, &call), HP_REQ_DONE);
    r = readreply(c.peer);
    EXPECT_NE(r.rest.find("Operation (124) not supported on Server"), std::string::npos) << r.rest;
  }
}

TEST(ReadRequest, EndsTheConnection) {
  struct Case {
    std::string bytes;
    bool reply;
  } cases[] = {
      {req(200, 12, "XXXX"), true},                    // not a header: status reply, then the end
      {req(3, 11, "METH"), false},                     // total below the header
      {req(3, 0x7fffffff, "METH"), false},             // beyond the request limit: nothing allocated
      {req(124, 0x80000000u, "METH"), false},          // a negative total
      {req(124, 12 + 100, "METH", "short"), true},     // body cut short by the client
      {req(5, 12 + 100, "METH", "short"), false},      // empty id, body cut short
      {std::string("abc"), false},                     // header cut short
  };
  for (const Case &k : cases) {
    conn c;
    c.gcb->meth[3].handler = handler;
    c.gcb->meth[5].handler = nullptr;
    int32_t size = c.gcb->rcvsize;
    hptest::writeall(c.peer, k.bytes.data(), k.bytes.size());
    shutdown(c.peer, SHUT_WR);
    hp_methhdr_t hdr;
    hp_methcall_t call;
    testing::internal::CaptureStdout();
    int rc = hpreadreq(c.gcb, &hdr, &call);
    testing::internal::GetCapturedStdout();
    close(c.gcb->sock);  // the client thread's end: the peer then reads to the end of the stream
    c.gcb->sock = -1;
    EXPECT_EQ(rc, HP_REQ_END) << k.bytes.size();
    EXPECT_EQ(c.gcb->rcvsize, size);
    reply_t r = readreply(c.peer);
    EXPECT_EQ(r.kind == 16, k.reply) << k.bytes.size();
    if (k.reply && k.bytes.substr(8, 4) == "XXXX") {
      EXPECT_EQ(r.rest.find("Operation ("), std::string::npos) << "the status code's own text";
    }
  }
}

TEST(ReadRequest, HandledIdGetsBuffer) {
  conn c;
  c.gcb->meth[3].handler = handler;
  std::string r = req(3, 12 + 100000, "METH", std::string(100000, 'z'));
  hptest::writeall(c.peer, r.data(), 12);
  hp_methhdr_t hdr;
  hp_methcall_t call;
  ASSERT_EQ(hpreadreq(c.gcb, &hdr, &call), HP_REQ_CALL);
  EXPECT_EQ(call.gcb, c.gcb);
  EXPECT_EQ(call.hdr, &hdr);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(hdr.id, 3);
  EXPECT_GE(c.gcb->rcvsize, 12 + 100000);
}

}  // namespace

namespace {

// Handlers of the dispatch test: id 3 inline, answering with the status its body names; id 18 in the
// method thread, waiting on a pipe before it answers, and noting whether an earlier one was still running.
int g_gate[2] = {-1, -1};
std::atomic<int> g_running{0}, g_overlap{0}, g_done{0};
void inline_handler(hp_methcall_t *call) {
  int32_t st = 0;  // an inline handler reads its own body
  if (hpsnrecv(call->gcb, &st, 4) != 4) return;
  call->status = st;
}
void thread_handler(hp_methcall_t *call) {
  if (g_running.fetch_add(1) != 0) g_overlap++;
  char c;
  if (read(g_gate[0], &c, 1) != 1) c = 0;
  std::string text = std::string("body=") + std::string(call->gcb->rcvbuf, 5);
  call->text = static_cast<char *>(hsmemget(text.size() + 1));
  std::memcpy(call->text, text.c_str(), text.size() + 1);
  call->status = hs_rc(0x80000001);
  g_running--;
  g_done++;
  hpsnerr(call);
  call->status = 0;
}

TEST(Dispatch, InlineAndMethodThread) {
  ASSERT_EQ(dainit(), 0);  // the host layer's threads
  ASSERT_EQ(pipe(g_gate), 0);
  conn c;
  c.gcb->meth[3] = hp_methent_t{inline_handler, 0};
  c.gcb->meth[18] = hp_methent_t{thread_handler, HP_METH_THREAD};
  int32_t fail = static_cast<int32_t>(0x80000222u), ok = 0;
  std::string s = req(3, 16, "METH", std::string(reinterpret_cast<char *>(&fail), 4)) +
                  req(3, 16, "METH", std::string(reinterpret_cast<char *>(&ok), 4)) +
                  req(18, 17, "METH", "first") + req(18, 17, "METH", "secnd") + req(3, 16, "METH", std::string(reinterpret_cast<char *>(&ok), 4));
  hptest::writeall(c.peer, s.data(), s.size());
  EXPECT_EQ(hpdispatch(c.gcb), HP_REQ_DONE);
  reply_t r = readreply(c.peer);
  EXPECT_EQ(static_cast<uint32_t>(r.status), 0x80000222u);
  EXPECT_EQ(hpdispatch(c.gcb), HP_REQ_DONE);  // status 0: no reply
  EXPECT_EQ(hpdispatch(c.gcb), HP_REQ_DONE);  // the first id 18 runs in the method thread
  EXPECT_EQ(c.gcb->methflag & 1, 1);
  EXPECT_NE(c.gcb->meththread, nullptr);
  // The second id 18 is dispatched from another thread while the first still waits at the gate: it must
  // join the first before it starts.
  std::thread second([&] { EXPECT_EQ(hpdispatch(c.gcb), HP_REQ_DONE); });
  ASSERT_EQ(write(g_gate[1], "ab", 2), 2);
  second.join();
  r = readreply(c.peer);
  EXPECT_NE(r.rest.find("body=first"), std::string::npos) << r.rest;
  EXPECT_EQ(hpdispatch(c.gcb), HP_REQ_DONE);  // joins the second method thread before id 3 runs
  r = readreply(c.peer);
  EXPECT_NE(r.rest.find("body=secnd"), std::string::npos) << r.rest;
  EXPECT_EQ(g_overlap.load(), 0);
  EXPECT_EQ(g_done.load(), 2);
  EXPECT_EQ(c.gcb->meththread, nullptr);
  EXPECT_EQ(c.gcb->methflag & 1, 0);
  close(g_gate[0]);
  close(g_gate[1]);
}

}  // namespace
