// Raw peers of the name server for its tests: a client that reads the nonce, sends one request (whole or in
// pieces) and reads the reply; a fake supervisor that registers libnames and refreshes them on its standing
// connection; and the name server program itself, started with its output collected.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../hp/tests/hpstest.h"
#include "hsenc64.h"
#include "nsproto.h"

namespace nstest {

using Bytes = std::vector<unsigned char>;

inline void put32(Bytes &b, int32_t v) {
  unsigned char x[4];
  nsput32(x, v);
  b.insert(b.end(), x, x + 4);
}
inline void puttext(Bytes &b, const std::string &t) {
  put32(b, static_cast<int32_t>(t.size()));
  b.insert(b.end(), t.begin(), t.end());
}

// A request: the 12-byte header and the transformed body.
inline Bytes request(int32_t type, const Bytes &plain) {
  Bytes b(12);
  nshdrput(b.data(), type, 12 + static_cast<int32_t>(plain.size()));
  const auto enc = static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size())));
  Bytes body(enc + 8);
  std::memcpy(body.data(), plain.data(), plain.size());
  EXPECT_EQ(hsenc64k(body.data(), static_cast<int>(plain.size()), static_cast<int>(enc)), 0);
  b.insert(b.end(), body.begin(), body.begin() + static_cast<long>(enc));
  return b;
}

inline Bytes lookupbody(int32_t nonce, const std::string &lib, const std::string &group = "") {
  Bytes b;
  put32(b, nonce);
  puttext(b, lib);
  puttext(b, group);
  for (int i = 0; i < 3; i++) puttext(b, "");
  return b;
}

// A libname record; an empty name with nonce -n is the end-of-list record.
struct Lib {
  std::string name, path, group, options, roptions;
  int32_t flags = 0x2;
};
inline Bytes librec(int32_t nonce, const Lib &l) {
  Bytes b;
  put32(b, nonce);
  puttext(b, l.name);
  puttext(b, l.path);
  puttext(b, l.group);
  puttext(b, l.options);
  puttext(b, l.roptions);
  const char owner[9] = "OWNER   ";
  b.insert(b.end(), owner, owner + 8);
  put32(b, 0);
  put32(b, l.flags);
  put32(b, 0);
  put32(b, 0);
  for (int i = 0; i < 6; i++) puttext(b, "");
  return b;
}
inline Bytes endrec(int32_t nonce) {
  Bytes b;
  put32(b, -nonce);
  b.resize(72, 0);
  return b;
}

// A connected socket to 127.0.0.1:port, -1 on failure; receives are bounded by `seconds`.
inline int dial(int port, int seconds = 60) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  timeval tv{seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

inline bool readn(int s, void *b, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = recv(s, static_cast<char *>(b) + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}
inline bool sendall(int s, const Bytes &b) { return send(s, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

// A reply: its header words, its body decoded, and the number of body bytes it took on the wire.
struct Reply {
  bool ok = false;
  int32_t type = 0, total = 0, status = 0, detail = 0;
  std::string repl;
  Bytes body;
  int64_t wire = 0;
};
inline Reply readreply(int s) {
  Reply r;
  unsigned char h[20];
  if (!readn(s, h, 20)) return r;
  r.type = nsget32(h);
  r.total = nsget32(h + 4);
  r.repl.assign(reinterpret_cast<char *>(h + 8), 4);
  r.status = nsget32(h + 12);
  r.detail = nsget32(h + 16);
  const int32_t plain = r.total - 20;
  if (plain > 0) {
    r.wire = hsenc64len(plain);
    Bytes b(static_cast<size_t>(r.wire) + 8);
    if (!readn(s, b.data(), static_cast<size_t>(r.wire))) return r;
    if (hsdec64k(b.data(), static_cast<int>(r.wire), plain) != 0) return r;
    b.resize(static_cast<size_t>(plain));
    r.body = b;
  }
  r.ok = true;
  return r;
}
// True when the peer closed without sending anything more (after our own end of sending).
inline bool closedsilently(int s) {
  shutdown(s, SHUT_WR);
  char c;
  return recv(s, &c, 1, 0) == 0;
}

inline int32_t nonceof(int s) {
  unsigned char nb[4];
  return readn(s, nb, 4) ? nsget32(nb) : -1;
}

// One lookup on its own connection: the reply.
inline Reply lookup(int port, const std::string &lib, const std::string &group = "", int32_t type = NS_LIBLOOKUP) {
  int s = dial(port);
  Reply r;
  if (s < 0) return r;
  const int32_t nonce = nonceof(s);
  if (sendall(s, request(type, lookupbody(nonce, lib, group)))) r = readreply(s);
  close(s);
  return r;
}

// The fields of a found lookup reply.
struct Found {
  std::string path, node, options, roptions;
  int32_t port = 0, nonce = 0, operport = 0, flags = 0;
};
inline Found found(const Reply &r) {
  Found f;
  size_t at = 0;
  auto i32 = [&] {
    int32_t v = at + 4 <= r.body.size() ? nsget32(r.body.data() + at) : 0;
    at += 4;
    return v;
  };
  auto text = [&] {
    const int32_t n = i32();
    std::string t;
    if (n > 0 && at + static_cast<size_t>(n) <= r.body.size()) t.assign(reinterpret_cast<const char *>(r.body.data() + at), static_cast<size_t>(n));
    at += static_cast<size_t>(n > 0 ? n : 0);
    return t;
  };
  f.path = text();
  f.node = text();
  f.port = i32();
  f.options = text();
  f.roptions = text();
  f.nonce = i32();
  at += 8;
  i32();
  f.operport = i32();
  i32();
  i32();
  f.flags = i32();
  return f;
}

// The server list: SERVER_INFO records as (id, listen port, node).
struct Info {
  int32_t id, listen, oper, logger, access, nonce;
  std::string node;
};
inline std::vector<Info> serverlist(int port, Reply *raw = nullptr) {
  std::vector<Info> out;
  int s = dial(port);
  if (s < 0) return out;
  nonceof(s);
  sendall(s, request(NS_OPERLIST, Bytes(4, 0)));
  Reply r = readreply(s);
  close(s);
  if (raw != nullptr) *raw = r;
  if (!r.ok || r.body.size() < 4) return out;
  auto le = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | r.body[at + static_cast<size_t>(i)];
    return static_cast<int32_t>(v);
  };
  for (size_t at = 4; at + NS_SERVERINFO <= r.body.size(); at += NS_SERVERINFO) {
    Info i{le(at), le(at + 4), le(at + 8), le(at + 12), le(at + 16), le(at + 64), ""};
    i.node.assign(reinterpret_cast<const char *>(r.body.data() + at + 20), static_cast<size_t>(le(at + 60)));
    out.push_back(i);
  }
  return out;
}

// A supervisor's registration connection.
class Supervisor {
 public:
  explicit Supervisor(int port, int32_t listenport = 7001, const std::string &node = "127.0.0.1",
                      int32_t flags = 0x3) {
    sock_ = dial(port);
    if (sock_ < 0) return;
    nonce_ = nonceof(sock_);
    Bytes b;
    put32(b, nonce_);
    puttext(b, node);
    put32(b, 0x7FFFFFFF);
    put32(b, listenport);
    put32(b, listenport + 1);  // operator port
    put32(b, listenport + 2);  // logger port
    put32(b, flags);
    put32(b, 0);
    puttext(b, "cpu");
    puttext(b, std::string(8, '\0'));
    puttext(b, "LINUX");
    sendall(sock_, request(NS_REGISTER, b));
    regreply_ = readreply(sock_);
  }
  ~Supervisor() { end(); }
  void end() {
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }
  const Reply &regreply() const { return regreply_; }
  int32_t nonce() const { return nonce_; }
  int sock() const { return sock_; }
  // Sends one libname record and reads its NS_LIBREPLY status (-1 when none came).
  int32_t add(const Lib &l) {
    if (!sendall(sock_, request(NS_LIBREFRESH, librec(nonce_, l)))) return -1;
    Reply r = readreply(sock_);
    return r.ok && r.type == NS_LIBREPLY && r.total == 20 ? r.status : -1;
  }
  bool finish() { return sendall(sock_, request(NS_LIBREFRESH, endrec(nonce_))); }

 private:
  int sock_ = -1;
  int32_t nonce_ = 0;
  Reply regreply_;
};

// The name server program on a free port of 127.0.0.1, with its output collected.
class Server {
 public:
  explicit Server(std::vector<qv_elsenv_t> env = {}, std::vector<std::string> args = {"-listenport", "0"}) {
    proc_ = std::make_unique<hpstest::Proc>(hpstest::bindir() + "/vornnsrv", args, env);
    const std::string out = proc_->waitout("ZOR listen PORT IS  ", 60);
    port_ = static_cast<int>(hpstest::after(out, "ZOR listen PORT IS  "));
    EXPECT_GT(port_, 0) << out;
  }
  int port() const { return port_; }
  std::string out() { return proc_->out(); }
  std::string waitout(const std::string &needle, int seconds = 60) { return proc_->waitout(needle, seconds); }
  hpstest::Proc &proc() { return *proc_; }

 private:
  std::unique_ptr<hpstest::Proc> proc_;
  int port_ = 0;
};

// How many times `needle` stands in `text`.
inline int count(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

}  // namespace nstest
