// Member delete and directory read of the host engine against the real supervisor and its data server: a
// libref assigned through the real name server on a domain of 1000 tables, one member deleted, and the
// listing read block by block through the engine's own listing open and close, equal to what the engine
// client lists of the same domain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "hostenv.h"
#include "hpcdedir.h"
#include "hpdeassign.h"
#include "hpxassign.h"
#include "hpxconn.h"
#include "hpxdedir.h"
#include "hpxdesc.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxopts.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

constexpr int kMembers = 1000;

class HpxDirReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    realns_ = true;
    prestart_ = [](const std::string &dir) {
      for (int i = 0; i < kMembers; i++) hpdom::mktable(dir + "/d5", ("M" + std::to_string(i)).c_str(), false, "alice");
    };
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    realns_ = false;
    prestart_ = nullptr;
  }
};

// What the engine client lists of a domain: every entry's name and type, in the server's order.
std::vector<std::string> clientlisting(hpde_lib_t *lib) {
  std::vector<std::string> out;
  hpde_librec_t rec{nullptr, lib};
  hpde_dir_t *d = nullptr;
  if (hpcdedop(nullptr, &rec, &d) != HPDE_RC_DIROPEN) return out;
  char name[32], type[8];
  while (hpcdedrd(d, name, type) == 0) {
    std::string n(name, 32);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    out.push_back(n + "." + std::string(type, 8));
  }
  hpcdecls(d);
  return out;
}

TEST_F(HpxDirReal, DeleteThenTheDirectoryInBlocks) {
  zorhost::Host host;
  mcnctxset(host.ctx(), nullptr);
  host.decoder = false;
  std::string err;
  host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
  hpxdesc_t desc{};
  desc.attention = -1;
  hpxlibctx_t ctx{host.librefhandle(), &desc};
  auto logtext = [&] {
    std::string t;
    for (const auto &l : host.log()) t += l + "\n";
    return t;
  };

  // LIBNAME MYLIB VORN 'dom5' SERVER=localhost.<name server> USER='alice' PASSWORD='Alice123'
  hpxconopt_t *o = nullptr;
  hpxlibrec_t scratch{};
  zorhost::TokenStream *ts =
      host.tokens("SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
  while (ts->toks[ts->pos].kind != HPX_TK_END) {
    int32_t n = 0;
    ASSERT_EQ(hpxlibopts(nullptr, &scratch, ts, &n, &o), 0);
    ts->pos += static_cast<size_t>(n);
  }
  hpxlibrec_t rec{};
  std::memcpy(rec.libref, "MYLIB   ", 8);
  rec.hostobj = &rec;
  host.librefs["MYLIB   "] = {&rec, &desc};
  std::string path = "dom5";
  char *pp = path.data();
  int32_t plen = static_cast<int32_t>(path.size()), flags = 0;
  unsigned char attr[88] = {};
  void *a = attr;
  ASSERT_EQ(hpxassign(&desc, &rec, &ctx, &pp, &plen, o, &flags, &a), 0) << logtext() << vs_->out();
  hpxlib_t *lib = rec.lib;
  ASSERT_NE(lib, nullptr);

  // Delete one member, then a member that is not there.
  hpxmemreq_t req{};
  std::memcpy(req.libref, "MYLIB   ", 8);
  req.lib = lib;
  req.namelen = 4;
  std::memset(req.name, ' ', 32);
  std::memcpy(req.name, "M500", 4);
  std::memcpy(req.type, "DATA    ", 8);
  EXPECT_EQ(hpxdedel(&desc, &req), 0) << logtext();
  EXPECT_NE(hpxdedel(&desc, &req), 0);

  // The listing through slots 20, 21 and 18 of the vector, a block of 100 entries a request.
  hpxdir_t *d = nullptr;
  ASSERT_EQ(hpxdedop(&desc, &rec, &d), HPX_RC_DIROPEN) << logtext();
  std::vector<std::string> names;
  int blocks = 0;
  hs_rc_t rc = 0;
  for (;;) {
    char name[2 + 32];
    char value[8];
    rc = hpxdedrd(d, name, value, nullptr);
    if (rc != 0) break;
    if (d->next == d->entries + HPX_DIRENT || (d->next == nullptr && d->end == d->entries + HPX_DIRENT)) ++blocks;
    int16_t n;
    std::memcpy(&n, name, 2);
    names.push_back(std::string(name + 2, static_cast<size_t>(n)) + "." + std::string(value, 8));
  }
  EXPECT_EQ(rc, HPX_RC_BROKEN) << logtext();
  EXPECT_EQ(hpxdecls(d), 0) << logtext();
  EXPECT_EQ(names.size(), static_cast<size_t>(kMembers - 1));
  EXPECT_EQ(blocks, (kMembers - 1 + HPX_DIRCAP - 1) / HPX_DIRCAP);
  bool deleted = true;
  for (const std::string &n : names) deleted = deleted && n != "M500.DATA    ";
  EXPECT_TRUE(deleted);

  // The engine client lists the same entries in the same order.
  hpde_conopt_t *co = options("USER='alice' PASSWORD='Alice123'");
  ASSERT_EQ(assign("SRV", "dom5", co), 0) << pendingtext();
  EXPECT_EQ(clientlisting(hpdelibfind(anchor_, "SRV")), names);
  EXPECT_EQ(hpchelda(anchor_, "SRV"), 0);
  hpdeconfree(co);

  hpxlibdrop(rec.lib);
  rec.lib = nullptr;
  hpxlibfree(o);
  for (hpxconn_t *c = desc.conns, *next = nullptr; c != nullptr; c = next) {
    next = hpxconnnext(c);
    hpxconnfree(c);
  }
  mcnctxset(nullptr, nullptr);
}

// The same round through the loaded module's vector: assignment (6), a data set option of a member request
// (31), the listing (20, 21, 18) before and after a delete (19), and the clearing (7); nothing outlives it.
TEST_F(HpxDirReal, ThroughTheLoadedModule) {
  zorhost::Host host;
  std::string err;
  ASSERT_TRUE(host.load(hostenv::module(), &err)) << err;
  host.decoder = false;
  ASSERT_EQ(host.enter(), 0);
  const int64_t entered = host.liveblocks();
  void *desc = host.desc();
  auto *vec = static_cast<mcnfn_t *>(host.vector());
  using opts_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *, int32_t *, hpxconopt_t **);
  using assign_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *, char **, int32_t *, hpxconopt_t *, int32_t *, void **);
  using dsopts_fn = hs_rc_t (*)(void *, void *, void *, int32_t *, hpxmemreq_t *);
  using dedel_fn = hs_rc_t (*)(void *, hpxmemreq_t *);
  using dedop_fn = hs_rc_t (*)(void *, hpxlibrec_t *, hpxdir_t **);
  using dedrd_fn = hs_rc_t (*)(hpxdir_t *, char *, char *, void **);
  using decls_fn = hs_rc_t (*)(hpxdir_t *);
  using clear_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *);
  using free_fn = hs_rc_t (*)(hpxconopt_t *);
  hpxlibrec_t rec{};
  std::memcpy(rec.libref, "MODLIB  ", 8);
  host.librefs["MODLIB  "] = {&rec, desc};
  hpxlibctx_t ctx{host.librefhandle(), desc};
  hpxconopt_t *o = nullptr;
  zorhost::TokenStream *ts =
      host.tokens("SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123' DISCONNECT=YES");
  while (ts->toks[ts->pos].kind != HPX_TK_END) {
    int32_t n = 0;
    ASSERT_EQ(reinterpret_cast<opts_fn>(vec[10])(desc, &rec, ts, &n, &o), 0);
    ts->pos += static_cast<size_t>(n);
  }
  std::string path = "dom5";
  char *pp = path.data();
  int32_t plen = 4, flags = 0;
  unsigned char attr[88] = {};
  void *a = attr;
  ASSERT_EQ(reinterpret_cast<assign_fn>(vec[6])(desc, &rec, &ctx, &pp, &plen, o, &flags, &a), 0) << vs_->out();
  ASSERT_NE(rec.lib, nullptr);

  hpxmemreq_t req{};
  std::memcpy(req.libref, "MODLIB  ", 8);
  req.lib = rec.lib;
  req.libctx = &ctx;
  req.namelen = 2;
  std::memset(req.name, ' ', 32);
  std::memcpy(req.name, "M7", 2);
  std::memcpy(req.type, "DATA    ", 8);
  ts = host.tokens("NUMGEN=-3 NOTANOPTION=1");
  int32_t n = 0;
  ASSERT_EQ(reinterpret_cast<dsopts_fn>(vec[31])(desc, nullptr, ts, &n, &req), 0);
  EXPECT_EQ(n, 3);
  ASSERT_NE(req.dsopt, nullptr);
  EXPECT_EQ(req.dsopt->generation, -3);
  ts->pos += 3;
  EXPECT_EQ(reinterpret_cast<dsopts_fn>(vec[31])(desc, nullptr, ts, &n, &req), HPX_RC_UNKNOWN);
  EXPECT_EQ(n, 0);

  auto listing = [&] {
    std::vector<std::string> names;
    hpxdir_t *d = nullptr;
    EXPECT_EQ(reinterpret_cast<dedop_fn>(vec[20])(desc, &rec, &d), HPX_RC_DIROPEN);
    if (d == nullptr) return names;
    char name[34], value[8];
    while (reinterpret_cast<dedrd_fn>(vec[21])(d, name, value, nullptr) == 0) {
      int16_t k;
      std::memcpy(&k, name, 2);
      names.emplace_back(name + 2, static_cast<size_t>(k));
    }
    EXPECT_EQ(reinterpret_cast<decls_fn>(vec[18])(d), 0);
    return names;
  };
  const auto before = listing();
  EXPECT_EQ(reinterpret_cast<dedel_fn>(vec[19])(desc, &req), 0);
  const auto after = listing();
  EXPECT_EQ(after.size() + 1, before.size());
  bool gone = true;
  for (const std::string &x : after) gone = gone && x != "M7";
  EXPECT_TRUE(gone);

  // The record of the member request is the host's to free with the request.
  host.ctx()->pool->release(host.ctx()->pool, req.dsopt, 0, 4);
  EXPECT_EQ(reinterpret_cast<clear_fn>(vec[7])(desc, &rec, &ctx), 0);
  EXPECT_EQ(reinterpret_cast<free_fn>(vec[11])(o), 0);
  EXPECT_EQ(reinterpret_cast<hs_rc_t (*)(void *)>(vec[2])(desc), 0);
  EXPECT_EQ(host.liveblocks(), entered - 2);
}

}  // namespace
