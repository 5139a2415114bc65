// The gateway's framing on real sockets: the worked padding example byte for byte in both directions, a
// header that arrives one byte at a time, replies without parts and with a zero-length part, headers the
// gateway refuses, the byte order of aligned records, and the failure reply of snetfail.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "snetclnt.h"
#include "snetmsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Pair {
  int a = -1, b = -1;  // a: the gateway's end, b: the peer's
  Pair() {
    int s[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    a = s[0];
    b = s[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// A request header of n items: opaque bytes 16..59 numbered, request lengths, values 0..15 = 285 + i.
snethdr_t header(int n, const std::vector<int32_t> &reqlens = {}) {
  snethdr_t h{};
  snetput32(h.b, SNET_MAGIC);
  snetput32(h.b + 4, static_cast<uint32_t>(48 + 8 * n));
  snetput16(h.b + 12, 12);
  snetput16(h.b + 14, static_cast<uint16_t>(n));
  for (int i = 16; i < 60; i++) h.b[i] = static_cast<unsigned char>(i * 3);
  for (size_t i = 0; i < reqlens.size(); i++) snetput32(h.b + 64 + 8 * i, static_cast<uint32_t>(reqlens[i]));
  for (int i = 0; i < 16; i++) snetput16(h.b + 64 + 8 * n + 2 * i, static_cast<uint16_t>(285 + i));
  return h;
}

Bytes part(size_t n, unsigned char seed) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<unsigned char>(seed + i);
  return p;
}

Bytes readn(int s, size_t n) {
  Bytes b(n);
  EXPECT_EQ(snetrecvall(s, b.data(), static_cast<int64_t>(n)), 0);
  return b;
}

snetclnt_t *client(int sock) { return snetclntnew(sock, nullptr, 1); }

}  // namespace

// A = 8 and 16, n = 1, parts of 30 and 128 bytes: the header of 104 bytes (112 with A = 16), the first part
// padded to 136 from r = 104 (2 bytes; 10 with A = 16, the header padding not counted), the second part
// unpadded. Sent by snetreply and received again by snetrecvhdr and snetrecvbody.
TEST(SnetFraming, WorkedPaddingExampleBothDirections) {
  struct Case {
    int a;
    size_t hpad, pad1, pad2, total;
    uint32_t bodylen;
  } cases[] = {{8, 0, 2, 0, 264, 160}, {16, 8, 10, 0, 280, 168}};
  for (const auto &c : cases) {
    Pair p;
    snetclnt_t *cl = client(p.a);
    snethdr_t h = header(1, {30});
    const snethdr_t before = h;
    const Bytes p1 = part(30, 1), p2 = part(128, 100);
    const void *parts[2] = {p1.data(), p2.data()};
    const int32_t lens[2] = {30, 128};
    ASSERT_EQ(snetreplysize(&h, lens, 2, c.a), static_cast<int64_t>(c.total));
    ASSERT_EQ(snetreply(cl, parts, lens, 2, &h, c.a, nullptr), 0);
    Bytes want(before.b, before.b + 104);
    snetput32(want.data() + 8, c.bodylen);
    snetput32(want.data() + 68, 30);
    snetput32(want.data() + 76, 128);  // the second item's reply length lies where a request value was
    want.resize(104 + c.hpad, 0);
    want.insert(want.end(), p1.begin(), p1.end());
    want.resize(want.size() + c.pad1, 0);
    want.insert(want.end(), p2.begin(), p2.end());
    want.resize(want.size() + c.pad2, 0);
    ASSERT_EQ(want.size(), c.total);
    EXPECT_EQ(readn(p.b, c.total), want) << "A = " << c.a;
    EXPECT_EQ(0, std::memcmp(h.b + 16, before.b + 16, 44)) << "opaque bytes";
    EXPECT_EQ(snetget32(h.b + 64), 30u) << "request length";

    // The other way: a request of the same shape with its two parts.
    snethdr_t rq = header(2, {30, 128});
    Bytes wire(rq.b, rq.b + 112);
    wire.resize(112 + static_cast<size_t>(snetpad(112, c.a)), 0);
    int64_t r = 112;
    for (const Bytes *q : {&p1, &p2}) {
      wire.insert(wire.end(), q->begin(), q->end());
      r += static_cast<int64_t>(q->size());
      wire.resize(wire.size() + static_cast<size_t>(snetpad(r, c.a)), 0xFF);
      r += snetpad(r, c.a);
    }
    wire.push_back(0x5A);  // the first byte of what follows stays unread
    ASSERT_EQ(snetsendall(p.b, wire.data(), static_cast<int64_t>(wire.size())), 0);
    snethdr_t got{};
    ASSERT_EQ(snetrecvhdr(p.a, &got, c.a), 0);
    int16_t vals[16];
    snetreqvals(&got, vals);
    for (int i = 0; i < 16; i++) EXPECT_EQ(vals[i], 285 + i);
    Bytes b1(30), b2(128);
    void *in[2] = {b1.data(), b2.data()};
    ASSERT_EQ(snetrecvbody(cl, in, lens, 2, &got, c.a), 0);
    EXPECT_EQ(b1, p1);
    EXPECT_EQ(b2, p2);
    unsigned char next = 0;
    ASSERT_EQ(snetrecvall(p.a, &next, 1), 0);
    EXPECT_EQ(next, 0x5A);
    std::free(cl);
  }
}

TEST(SnetFraming, AHeaderArrivingOneByteAtATimeIsCompletedFirst) {
  Pair p;
  snethdr_t h = header(3);
  const size_t n = 96 + 24 + static_cast<size_t>(snetpad(120, 16));
  std::thread writer([&] {
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(send(p.b, h.b + i, 1, 0), 1);
      usleep(100);
    }
  });
  snethdr_t got{};
  EXPECT_EQ(snetrecvhdr(p.a, &got, 16), 0);
  writer.join();
  EXPECT_EQ(0, std::memcmp(got.b, h.b, n));
  EXPECT_EQ(snethdrval(&got, 0), 285);
}

// A reply with no parts is its header and padding, bodylen 0; a zero-length part still takes the padding of
// an unaligned running offset.
TEST(SnetFraming, EmptyRepliesAndZeroLengthParts) {
  Pair p;
  snetclnt_t *cl = client(p.a);
  snethdr_t h = header(3);
  ASSERT_EQ(snetreply(cl, nullptr, nullptr, 0, &h, 16, nullptr), 0);
  Bytes got = readn(p.b, 128);
  EXPECT_EQ(snetget32(got.data() + 8), 0u);
  for (size_t i = 120; i < 128; i++) EXPECT_EQ(got[i], 0);

  // r = 120: 3 bytes -> 123, padded to 128; 0 bytes (aligned: nothing); 5 bytes -> 133, padded to 136.
  const Bytes a = part(3, 7), c = part(5, 9);
  const void *parts[3] = {a.data(), nullptr, c.data()};
  const int32_t lens[3] = {3, 0, 5};
  ASSERT_EQ(snetreply(cl, parts, lens, 3, &h, 8, nullptr), 0);
  got = readn(p.b, 136);
  EXPECT_EQ(snetget32(got.data() + 8), 16u);
  EXPECT_EQ(Bytes(got.begin() + 120, got.begin() + 123), a);
  EXPECT_EQ(Bytes(got.begin() + 128, got.begin() + 133), c);
  // r = 123 unaligned: a zero-length part after the 3 bytes takes the 5 padding bytes itself.
  const int32_t lens2[3] = {3, 0, 0};
  EXPECT_EQ(snetreplysize(&h, lens2, 3, 8), 128);
  std::free(cl);
}

// Headers the gateway refuses: more items than its buffer holds, a client initialisation with more than one.
TEST(SnetFraming, OversizedHeadersAreRefused) {
  struct Case {
    int kind, n, a, rc;
  } cases[] = {{12, 10, 16, 0}, {12, 11, 8, -1}, {8, 1, 16, 0}, {8, 2, 8, -1}, {12, 0, 8, 0}};
  for (const auto &c : cases) {
    Pair p;
    snethdr_t h = header(c.n > 10 ? 10 : c.n);
    snetput16(h.b + 12, static_cast<uint16_t>(c.kind));
    snetput16(h.b + 14, static_cast<uint16_t>(c.n));
    Bytes wire(h.b, h.b + SNET_HDRMAX);
    ASSERT_EQ(snetsendall(p.b, wire.data(), static_cast<int64_t>(wire.size())), 0);
    snethdr_t got{};
    EXPECT_EQ(snetrecvhdr(p.a, &got, c.a), c.rc) << c.kind << " " << c.n;
  }
  // A peer closing inside the header.
  Pair p;
  snethdr_t h = header(1);
  ASSERT_EQ(snetsendall(p.b, h.b, 70), 0);
  close(p.b);
  p.b = -1;
  snethdr_t got{};
  EXPECT_EQ(snetrecvhdr(p.a, &got, 8), -1);
}

TEST(SnetFraming, AlignedFieldsAreReversedOnlyForTheOtherByteOrder) {
  struct Case {
    int32_t layout, byteorder;
    bool swapped;
  } cases[] = {{1, 0, true}, {1, 1, false}, {0, 0, false}, {0, 1, false}};
  for (const auto &c : cases) {
    snetclnt_t cl{};
    cl.layout = c.layout;
    cl.byteorder = c.byteorder;
    unsigned char f[4] = {1, 2, 3, 4}, g[2] = {5, 6};
    snetswap(&cl, f, 4);
    snetswap(&cl, g, 2);
    EXPECT_EQ(f[0], c.swapped ? 4 : 1);
    EXPECT_EQ(f[3], c.swapped ? 1 : 4);
    EXPECT_EQ(g[0], c.swapped ? 6 : 5);
  }
}

// snetfail sends its failure reply on a copy of the header, prints the message and closes the socket.
TEST(SnetFraming, FailSendsItsReplyPrintsAndCloses) {
  Pair p;
  snetclnt_t *cl = client(p.a);
  p.a = -1;  // closed by snetfail
  snethdr_t h = header(2);
  snethdrsetstatus(&h, -2);
  const Bytes a = part(10, 1);
  const void *parts[1] = {a.data()};
  const int32_t lens[1] = {10};
  testing::internal::CaptureStdout();
  snetfail(cl, "error sending message to client\n", 1, parts, lens, &h, 8);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error sending message to client\n"), std::string::npos) << out;
  Bytes got = readn(p.b, 112 + 16);
  EXPECT_EQ(static_cast<int32_t>(snetget32(got.data() + 60)), -2);
  EXPECT_EQ(snetget32(got.data() + 68), 10u);
  EXPECT_EQ(snetget32(h.b + 68), 0u) << "the caller's header is left alone";
  unsigned char x;
  EXPECT_EQ(recv(p.b, &x, 1, 0), 0) << "the connection is closed";
}
