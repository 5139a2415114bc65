// The in-process data server the delivery benchmarks drive through its request methods: table opens, WHERE
// sets and closes over the method dispatcher, a loopback TCP pair for a data path, and one timed WHERE
// delivery request.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "benchkit.h"
#include "../hp/tests/hpdomtest.h"
#include "../hp/tests/hpoetest.h"
#include "../hp/tests/hpswtest.h"
#include "hpgetstart.h"
#include "hpgetterm.h"
#include "hpmain.h"
#include "hpmreq.h"
#include "hpoeopn.h"

namespace benchdlv {

// A loopback TCP connection: the server's end and the client's.
inline bool loopback(int *srv, int *cli) {
  int port = 0;
  const int l = hptest::listener("127.0.0.1", &port);
  if (l < 0) return false;
  *cli = hptest::connect_to(port);
  *srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  return *cli >= 0 && *srv >= 0;
}

struct Server {
  hpdom::Conn c;
  int32_t dom = 0;
  int32_t bufsize = 262144;  // transfer blocks of the opens: 256 KiB
  // Opens a table (flags as the open request takes them: 0x1 reads) and answers its id, 0 on failure.
  int32_t open(const char *name, uint32_t flags = 0x1) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    o.bufsize = bufsize;
    c.send(YOEOPN, o.body());
    int rc = -99;
    std::thread server([&] { rc = hpdispatch(c.c.gcb); });
    hpdom::Reply r = c.reply();
    int32_t id = 0;
    if (r.kind() == 136) {
      char ack = 0;
      hptest::writeall(c.c.peer, &ack, 1);
      const size_t g = 24 + hptest::be32(r.raw, 20);
      id = static_cast<int32_t>(hptest::be32(r.raw, g));
      const int n = static_cast<int>(hptest::be32(r.raw, g + 28) + hptest::be32(r.raw, g + 32));
      for (int i = 0; i < n; ++i) (void)c.reply();
    }
    server.join();
    return rc == HP_REQ_DONE ? id : 0;
  }
  int32_t wse(int32_t id, const std::string &tree) {
    hpdom::Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
    std::string body = b.b + tree;
    hpdom::Body rest;
    rest.i32(0).i32(0);
    body += rest.b;
    if (c.call(YOEWSE, body) != HP_REQ_DONE) return -1;
    hpdom::Reply r = c.reply();
    return r.kind() == 25 ? static_cast<int32_t>(hptest::be32(r.raw, 24)) : -1;
  }
  void close(int32_t id) {
    (void)c.call(YOECLS, hpoe::closebody(id));
    (void)c.reply();
  }
};

struct Run {
  double secs = 0;
  int64_t rows = 0;
  uint32_t state = 0;
  int32_t threads = 0;  // WHERE threads after planning
  bool ok = false;
};

// One request: open, WHERE, delivery to the loopback client, close; timed from the start of the delivery to
// the end-of-data word at the client.
inline Run request(Server &s, const hpsw::Stored &where, bool index, int32_t threads) {
  Run r;
  const int32_t id = s.open("B");
  if (id <= 0) return r;
  hp_yoehdl_t *t = hpyoeget(s.c.c.gcb, id, "bench", 0);
  t->wh_threads = threads;
  if (!index) t->state |= HP_OS_NOINDEX;
  if (s.wse(id, where.text()) < 0) return r;
  r.state = t->wh_state;
  r.threads = t->wh_threads;
  int srv = -1, cli = -1;
  if (!loopback(&srv, &cli)) return r;
  t->datasock = srv;
  const double a = now();
  if (hpgetstart(t, 0, 0) != 0) return r;
  const hpsw::Got g = hpsw::readblocks(cli, hpsw::kRowLen, false, -1, false);
  r.secs = now() - a;
  ::close(cli);
  r.ok = g.eod && !g.bad && hpgetterm(t) == 0;
  r.rows = g.count;
  if (t->datasock == srv) {
    ::close(srv);
    t->datasock = -1;
  }
  s.close(id);
  return r;
}

}  // namespace benchdlv
