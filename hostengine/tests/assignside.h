// Shared by the host engine's assignment tests: the test host in process with an engine descriptor, the
// host's libref records registered for this engine, options parsed from LIBNAME texts and assignments made
// through hpxassign; whatever the test leaves assigned is dropped with the connections at the end.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hostenv.h"
#include "hpxassign.h"
#include "hpxconn.h"
#include "hpxdesc.h"
#include "hpxlib.h"
#include "hpxopts.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace assigntest {

// The test host in process with the message texts, an engine descriptor and the host's libref records.
struct AssignSide {
  zorhost::Host host;
  hpxdesc_t desc{};
  hpxlibctx_t ctx{};
  std::vector<hpxconopt_t *> opts;
  std::vector<hpxlibrec_t *> recs;
  AssignSide() {
    mcnctxset(host.ctx(), nullptr);
    host.decoder = false;  // passwords as written
    host.secret = "Alice123";  // the password of the server fixture's user
    std::string err;
    host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
    desc.attention = -1;
    ctx.lookup = host.librefhandle();
    ctx.engine = &desc;
    host.engassign = reinterpret_cast<void *>(hpxassign);  // the host's internal librefs (39, 97)
  }
  ~AssignSide() {
    for (hpxlibrec_t *r : recs) {
      if (r->lib != nullptr) hpxlibdrop(r->lib);
      delete r;
    }
    for (hpxconopt_t *o : opts) hpxlibfree(o);
    for (hpxconn_t *c = desc.conns, *next = nullptr; c != nullptr; c = next) {
      next = hpxconnnext(c);
      hpxconnfree(c);
    }
    // Nothing the engine allocated outlives its handles, options and connections.
    EXPECT_EQ(host.liveblocks(), 0);
    // Nor did a block go back to the host holding the password.
    EXPECT_EQ(host.secretfreed, 0);
    mcnctxset(nullptr, nullptr);
  }
  hpxconopt_t *options(const std::string &text) {
    hpxconopt_t *o = nullptr;
    hpxlibrec_t scratch{};
    zorhost::TokenStream *ts = host.tokens(text);
    while (ts->toks[ts->pos].kind != HPX_TK_END) {
      int32_t n = 0;
      if (hpxlibopts(nullptr, &scratch, ts, &n, &o) != 0) {
        hpxlibfree(o);
        return nullptr;
      }
      ts->pos += static_cast<size_t>(n);
    }
    opts.push_back(o);
    return o;
  }
  // A libref record the host registered for this engine.
  hpxlibrec_t *libref(const std::string &name) {
    auto *r = new hpxlibrec_t{};
    std::string n = name;
    n.resize(8, ' ');
    std::memcpy(r->libref, n.data(), 8);
    r->hostobj = r;
    recs.push_back(r);
    host.librefs[n] = {r, &desc};
    return r;
  }
  struct Result {
    hs_rc_t rc;
    std::string path;
    int32_t flags;
  };
  Result assign(hpxlibrec_t *r, const std::string &path, hpxconopt_t *o, int32_t flags = 0) {
    std::string p = path;
    char *pp = p.data();
    int32_t plen = static_cast<int32_t>(p.size());
    unsigned char attr[88] = {};
    void *a = attr;
    const hs_rc_t rc = hpxassign(&desc, r, &ctx, &pp, &plen, o, &flags, &a);
    return {rc, std::string(pp, static_cast<size_t>(plen)), flags};
  }
  std::vector<int32_t> msgs() {
    std::vector<int32_t> out;
    for (const auto &m : host.messages())
      if (m.set == 611 && m.service != 95) out.push_back(m.number);
    return out;
  }
  const zorhost::Message *msg(int32_t number) {
    static zorhost::Message keep;
    for (const auto &m : host.messages())
      if (m.set == 611 && m.number == number) {
        keep = m;
        return &keep;
      }
    return nullptr;
  }
  std::string logtext() {
    std::string t;
    for (const auto &l : host.log()) t += l + "\n";
    return t;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(host.mu);
    host.messages_.clear();
    host.log_.clear();
  }
  int32_t conns() {
    int32_t n = 0;
    for (hpxconn_t *c = desc.conns; c != nullptr; c = hpxconnnext(c)) n++;
    return n;
  }
};

inline std::string text(const char *p, int32_t n) { return p != nullptr ? std::string(p, static_cast<size_t>(n)) : ""; }

}  // namespace assigntest
