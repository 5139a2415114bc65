// A scripted client of the gateway for its tests: the handshake (greeting, challenge answer and credentials,
// layout and alignment, client initialisation) and framed requests and replies, in the aligned layout in
// either byte order or the packed layout, with alignments 8 and 16; and a gateway client thread served on
// one end of a loopback connection in the test's own process.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hsenc64.h"
#include "snetclnt.h"
#include "snetmsg.h"

namespace snettest {

using Bytes = std::vector<unsigned char>;

// The clients' half of the built-in key pair.
constexpr uint32_t kModulus = 0xFFE000FFu;
constexpr uint32_t kEncExp = 0x10001u;

inline Bytes encode(const void *p, int n, uint32_t mod = kModulus, uint32_t exp = kEncExp) {
  Bytes out(static_cast<size_t>(hsenc64len(n)));
  int len = 0;
  hsdec64s(&mod, &exp, p, n, 0, out.data(), static_cast<int>(out.size()), &len);
  EXPECT_EQ(len, static_cast<int>(out.size()));
  return out;
}

inline void put32(Bytes &b, size_t at, uint32_t v) { snetput32(b.data() + at, v); }

// A loopback connection: the client's end and the gateway's accepted end with the peer's address.
struct Loop {
  int client = -1, server = -1;
  sockaddr_in peer{};
  Loop() {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 1), 0);
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &al), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    al = sizeof peer;
    server = accept(l, reinterpret_cast<sockaddr *>(&peer), &al);
    EXPECT_GE(server, 0);
    close(l);
    // A safety net only: a gateway that stops answering fails the test instead of hanging it.
    const timeval tv{120, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
};

// The gateway's client thread on the server end of a loopback connection.
struct Served {
  Loop loop;
  std::thread thread;
  explicit Served(int32_t id = 1) {
    snetclnt_t *c = snetclntnew(loop.server, &loop.peer, id);
    thread = std::thread([c] { snetclient(c); });
  }
  ~Served() {
    if (loop.client >= 0) close(loop.client);
    if (thread.joinable()) thread.join();
  }
  // Waits for the client thread to end (it closes its end of the connection).
  void join() {
    if (thread.joinable()) thread.join();
  }
};

// What standard output took since CaptureStdout, shown again on standard error when the test has failed by
// then (the failure lines went to the capture too).
inline std::string captured() {
  std::string out = testing::internal::GetCapturedStdout();
  if (testing::Test::HasFailure()) std::fputs(out.c_str(), stderr);
  return out;
}

// The options of a handshake.
struct Hello {
  std::string creds = "alice.Alice123 ";
  uint8_t layout = 1;  // byte 9: aligned records
  uint8_t byteorder = 1;  // byte 17: the client's integers in the gateway's order
  uint8_t exponent = 3;  // byte 30: alignment exponent
  bool wronganswer = false;
  int32_t l1 = -1;  // a length announced for the answer in place of its own (-1: its own)
  uint32_t mod = kModulus, exp = kEncExp;
  std::string appname = "TESTAPP1";
};

// A reply read from the gateway: its header and body parts.
struct Reply {
  Bytes hdr;
  std::vector<Bytes> parts;
  int32_t status() const { return static_cast<int32_t>(snetget32(hdr.data() + 60)); }
  int kind() const { return snetget16(hdr.data() + 12); }
  int n() const { return snetget16(hdr.data() + 14); }
  int16_t val(int i) const {
    const int off = (kind() == 8 || kind() == 9 ? 80 : 64) + 8 * n();
    return static_cast<int16_t>(snetget16(hdr.data() + off + 2 * i));
  }
};

// The result record of a reply (part 1), read in the client's layout.
struct Result {
  int32_t codelen = 0, msglen = 0;
  std::string code, msg;
  int64_t svals[4] = {};
};

class Client {
 public:
  explicit Client(int sock) : s_(sock) {}

  int sock() const { return s_; }
  int align() const { return align_; }

  bool sendall(const Bytes &b) { return snetsendall(s_, b.data(), static_cast<int64_t>(b.size())) == 0; }
  bool recvn(Bytes &b, size_t n) {
    b.assign(n, 0);
    return n == 0 || snetrecvall(s_, b.data(), static_cast<int64_t>(n)) == 0;
  }
  // True when the gateway has closed the connection (a receive sees the end, or the reset of a close that
  // left bytes of the client's unread) without sending anything more.
  bool closed() {
    unsigned char x;
    const ssize_t r = recv(s_, &x, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

  // Steps 1 to 6: greeting, challenge answer and credentials; the 4-byte verdict (empty when none came).
  Bytes security(const Hello &o) {
    Bytes hi(184, 0xEE);
    put32(hi, 0, SNET_TCPMAGIC);
    if (!sendall(hi)) return {};
    Bytes back;
    if (!recvn(back, 184)) return {};
    EXPECT_EQ(snetget32(back.data() + 20), 70u);
    EXPECT_EQ(snetget32(back.data() + 88), 1u);
    EXPECT_EQ(back[4], 0xEE);
    Bytes cb;
    if (!recvn(cb, 8)) return {};
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) bits |= uint64_t{cb[static_cast<size_t>(i)]} << (8 * i);
    double d;
    std::memcpy(&d, &bits, 8);
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
    if (o.wronganswer) d = d + 0.25;
    Bytes ans = encode(&d, 8, o.mod, o.exp);
    Bytes cred = encode(o.creds.data(), static_cast<int>(o.creds.size()), o.mod, o.exp);
    Bytes msg(4);
    put32(msg, 0, static_cast<uint32_t>(o.l1 >= 0 ? o.l1 : static_cast<int32_t>(ans.size())));
    msg.insert(msg.end(), ans.begin(), ans.end());
    if (o.l1 > 256) {
      // The gateway refuses the length as soon as it reads it: nothing more is sent.
      msg.resize(4);
      if (!sendall(msg)) return {};
    } else {
      Bytes c2(4);
      put32(c2, 0, static_cast<uint32_t>(cred.size()));
      msg.insert(msg.end(), c2.begin(), c2.end());
      msg.insert(msg.end(), cred.begin(), cred.end());
      if (!sendall(msg)) return {};
    }
    Bytes verdict;
    if (!recvn(verdict, 4)) return {};
    return verdict;
  }

  // Step 7-8: the tcpxvec and its reply (empty when none came).
  Bytes xvec(const Hello &o) {
    Bytes x(56);
    for (size_t i = 0; i < 56; i++) x[i] = static_cast<unsigned char>(0x40 + i);
    put32(x, 0, SNET_TCPMAGIC);
    x[9] = o.layout;
    x[17] = o.byteorder;
    x[30] = o.exponent;
    if (!sendall(x)) return {};
    Bytes back;
    if (!recvn(back, 56)) return {};
    EXPECT_EQ(0, std::memcmp(back.data(), x.data(), 32)) << "bytes 0..31 come back unchanged";
    layout_ = o.layout;
    native_ = o.byteorder != 0;
    align_ = 1 << (o.exponent < 3 ? 3 : o.exponent);
    return back;
  }

  // Steps 9-10: the client initialisation with `flags` as value 4 and `block` as value 2; its reply.
  bool cinit(const Hello &o, Reply *r, int16_t flags = 0, int16_t block = 0) {
    Bytes h(120, 0);
    put32(h, 0, SNET_MAGIC);
    put32(h, 4, 72);
    snetput16(h.data() + 12, 8);
    snetput16(h.data() + 14, 1);
    for (int i = 16; i < 60; i++) h[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    put32(h, 64, 64);
    for (int i = 0; i < 16; i++) snetput16(h.data() + 88 + 2 * i, static_cast<uint16_t>(100 + i));
    snetput16(h.data() + 88 + 4, static_cast<uint16_t>(block));
    snetput16(h.data() + 88 + 8, static_cast<uint16_t>(flags));
    h.resize(h.size() + static_cast<size_t>(snetpad(104, align_)), 0);
    Bytes body(64, 0);
    std::memcpy(body.data() + 8, o.appname.data(), 8);
    h.insert(h.end(), body.begin(), body.end());
    h.resize(h.size() + static_cast<size_t>(snetpad(104 + 64, align_)), 0);
    if (!sendall(h)) return false;
    return reply(r);
  }

  // The whole handshake; false when any step failed.
  bool handshake(const Hello &o = Hello()) {
    Bytes v = security(o);
    if (v.size() != 4 || v[0] != 0) return false;
    if (xvec(o).size() != 56) return false;
    Reply r;
    return cinit(o, &r) && r.kind() == 9;
  }

  // A request of type `type`: n items (at least the parts), the parts, values (value 0 = type).
  Bytes request(int type, const std::vector<Bytes> &parts, int n = 3, std::vector<int16_t> vals = {}) {
    if (n < static_cast<int>(parts.size())) n = static_cast<int>(parts.size());
    const size_t hl = 96 + 8 * static_cast<size_t>(n);
    Bytes h(hl, 0);
    put32(h, 0, SNET_MAGIC);
    put32(h, 4, static_cast<uint32_t>(48 + 8 * n));
    snetput16(h.data() + 12, 12);
    snetput16(h.data() + 14, static_cast<uint16_t>(n));
    for (int i = 16; i < 60; i++) h[static_cast<size_t>(i)] = static_cast<unsigned char>(0xA0 + i);
    for (size_t i = 0; i < parts.size(); i++) put32(h, 64 + 8 * i, static_cast<uint32_t>(parts[i].size()));
    vals.resize(16, 0);
    vals[0] = static_cast<int16_t>(type);
    for (int i = 0; i < 16; i++) snetput16(h.data() + 64 + 8 * n + 2 * i, static_cast<uint16_t>(vals[static_cast<size_t>(i)]));
    h.resize(hl + static_cast<size_t>(snetpad(static_cast<int64_t>(hl), align_)), 0);
    int64_t r = static_cast<int64_t>(hl);
    for (const Bytes &p : parts) {
      h.insert(h.end(), p.begin(), p.end());
      r += static_cast<int64_t>(p.size());
      const int64_t pad = snetpad(r, align_);
      h.resize(h.size() + static_cast<size_t>(pad), 0);
      r += pad;
    }
    return h;
  }

  // Reads one reply: the header (48 + L bytes and its padding) and the parts its items name until bodylen
  // is used up.
  bool reply(Reply *out) {
    Bytes h;
    if (!recvn(h, 64)) return false;
    const size_t hl = 48 + snetget32(h.data() + 4);
    if (hl < 64 || hl > 176) return false;
    Bytes rest;
    if (!recvn(rest, hl - 64 + static_cast<size_t>(snetpad(static_cast<int64_t>(hl), align_)))) return false;
    h.insert(h.end(), rest.begin(), rest.begin() + static_cast<long>(hl - 64));
    out->hdr = h;
    out->parts.clear();
    const int64_t bodylen = snetget32(h.data() + 8);
    int64_t used = 0, r = static_cast<int64_t>(hl);
    for (int i = 0; used < bodylen; i++) {
      if (64 + 8 * static_cast<size_t>(i + 1) > hl) return false;
      const size_t len = snetget32(h.data() + 68 + 8 * static_cast<size_t>(i));
      Bytes p;
      if (!recvn(p, len)) return false;
      r += static_cast<int64_t>(len);
      const int64_t pad = snetpad(r, align_);
      Bytes padding;
      if (!recvn(padding, static_cast<size_t>(pad))) return false;
      for (unsigned char b : padding) EXPECT_EQ(b, 0);
      r += pad;
      used += static_cast<int64_t>(len) + pad;
      out->parts.push_back(p);
    }
    return used == bodylen;
  }

  // An integer of a body record in the client's layout and order.
  uint32_t get32(const unsigned char *p) const {
    if (layout_ != 0 && native_) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    return snetget32(p);
  }
  void set32(unsigned char *p, uint32_t v) const {
    if (layout_ != 0 && native_) {
      std::memcpy(p, &v, 4);
    } else {
      snetput32(p, v);
    }
  }

  Result result(const Bytes &p) const {
    Result r;
    const bool packed = layout_ == 0;
    EXPECT_EQ(p.size(), packed ? 1086u : 1072u);
    if (p.size() < 1072) return r;
    r.codelen = static_cast<int32_t>(get32(p.data()));
    r.msglen = static_cast<int32_t>(get32(p.data() + 4));
    r.code = std::string(reinterpret_cast<const char *>(p.data() + 8));
    if (r.msglen >= 0 && r.msglen <= 1025) r.msg.assign(reinterpret_cast<const char *>(p.data() + 29), static_cast<size_t>(r.msglen));
    for (int i = 0; i < 4; i++) {
      if (packed) {
        r.svals[i] = static_cast<int64_t>((uint64_t{snetget32(p.data() + 1054 + 8 * i)} << 32) |
                                          snetget32(p.data() + 1058 + 8 * i));
      } else {
        r.svals[i] = static_cast<int32_t>(get32(p.data() + 1056 + 4 * i));
      }
    }
    return r;
  }

  // The connect body with the connection text (its length `len` when given).
  Bytes connbody(const std::string &text, int32_t len = -1) const {
    const int32_t l = len >= 0 || len < -1 ? len : static_cast<int32_t>(text.size());
    if (layout_ != 0) {
      Bytes b(1076, 0);
      std::memcpy(b.data() + 40, text.data(), std::min<size_t>(text.size(), 1025));
      set32(b.data() + 1068, static_cast<uint32_t>(l));
      return b;
    }
    Bytes b(1071, 0);
    std::memcpy(b.data() + 38, text.data(), std::min<size_t>(text.size(), 1025));
    snetput32(b.data() + 1063, static_cast<uint32_t>(l));
    return b;
  }

 private:
  int s_;
  int align_ = 8;
  int layout_ = 1;
  bool native_ = true;
};

}  // namespace snettest
