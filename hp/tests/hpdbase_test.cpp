// Reading one request over a real loopback connection: unknown and empty ids answered with their bodies
// drained, bad totals refused before any buffer grows, truncated requests ending the connection.
#include "hpdbase.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "hpsock.h"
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
