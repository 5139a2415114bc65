// Libref clearing, internal libraries and the library listing against the real supervisor, its data
// servers and the real name server: DISCONNECT=YES closing the last libref's connection with (611, 110),
// a cached connection reused without it, clearing on a broken connection without any I/O, a copied
// libref cleared without a request, an internal library assigned and dropped on a libref's connection and
// refused on a broken one; the answers of the server to a library request as one table; the listing's
// items and its scratch buffer; librefs the host clears after the engine's end.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "hpxassign.h"
#include "hpxcat.h"
#include "hpxconn.h"
#include "hpxdesc.h"
#include "gridkern.h"
#include "hpxhelda.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxsock.h"
#include "hpxvec.h"
#include "mesgridc.h"
#include "modround.h"
#include "reallib.h"

namespace {

using assigntest::text;

class HpxHelda : public reallib::RealLib {
 protected:
  static void SetUpTestSuite() {
    realns_ = true;
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    realns_ = false;
  }
  // A libref of alice's on DOM1 with SHARE=NO and `more`.
  hpxlibrec_t *assigned(const std::string &name, const std::string &more = "") {
    return RealLib::assigned(name, "DOM1", reallib::kAlice + " SHARE=NO " + more);
  }
  int32_t connects() {
    int32_t n = 0;
    for (int32_t m : side_->msgs()) n += m == 108 || m == 450 || m == 404 || m == 335;
    return n;
  }
};

TEST_F(HpxHelda, DisconnectYesClosesTheLastLibrefsConnection) {
  hpxlibrec_t *a = assigned("A", "DISCONNECT=YES"), *b = assigned("B", "DISCONNECT=YES");
  ASSERT_NE(a->lib, nullptr);
  ASSERT_NE(b->lib, nullptr);
  hpxconn_t *c = a->lib->conn;
  ASSERT_EQ(c, b->lib->conn);
  const int fd = c->sock->sock;
  side_->clear();
  // The first of two: the connection stays for the other.
  EXPECT_EQ(hpxhelda(&side_->desc, a, &side_->ctx), 0) << side_->logtext();
  EXPECT_EQ(a->lib, nullptr);
  EXPECT_EQ(c->uses, 1);
  EXPECT_EQ(side_->conns(), 1);
  EXPECT_TRUE(side_->msgs().empty()) << side_->logtext();
  // The last: closed, with the user and the server named.
  EXPECT_EQ(hpxhelda(&side_->desc, b, &side_->ctx), 0) << side_->logtext();
  EXPECT_EQ(side_->conns(), 0);
  EXPECT_EQ(side_->msgs(), std::vector<int32_t>{110});
  const zorhost::Message *m = side_->msg(110);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args, (std::vector<std::string>{"alice", "127.0.0.1"}));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the connection's socket is closed";
  // Nothing assigned: 0.
  EXPECT_EQ(hpxhelda(&side_->desc, b, &side_->ctx), 0);
}

TEST_F(HpxHelda, WithoutDisconnectTheConnectionIsCachedAndReused) {
  hpxlibrec_t *a = assigned("A");
  hpxconn_t *c = a->lib->conn;
  ASSERT_EQ(hpxhelda(&side_->desc, a, &side_->ctx), 0) << side_->logtext();
  EXPECT_EQ(side_->conns(), 1);
  EXPECT_EQ(c->uses, 0);
  EXPECT_EQ(c->sock->broken, 0);
  side_->clear();
  hpxlibrec_t *b = assigned("B");
  ASSERT_NE(b->lib, nullptr);
  EXPECT_EQ(b->lib->conn, c);
  EXPECT_EQ(c->uses, 1);
  EXPECT_EQ(connects(), 0) << "no new login";
}

TEST_F(HpxHelda, BrokenConnectionIsClearedWithoutIo) {
  hpxlibrec_t *a = assigned("A");
  hpxconn_t *c = a->lib->conn;
  c->sock->broken = 1;
  const int64_t sends = c->sock->sends;
  side_->clear();
  EXPECT_EQ(hpxhelda(&side_->desc, a, &side_->ctx), 0);
  EXPECT_EQ(a->lib, nullptr);
  EXPECT_EQ(c->sock->sends, sends);
  EXPECT_TRUE(side_->msgs().empty());
  // The next assignment retires the broken connection nobody uses and logs in anew.
  hpxlibrec_t *b = assigned("B");
  ASSERT_NE(b->lib, nullptr);
  EXPECT_EQ(side_->conns(), 1);
  EXPECT_NE(b->lib->conn->sock->broken, 1);
  EXPECT_EQ(connects(), 1);
  EXPECT_EQ(side_->msgs().front(), 110) << "the retired connection is reported first";
}

TEST_F(HpxHelda, ClearingADistributedLibrefStopsItsGrid) {
  hpxlibrec_t *a = assigned("A");
  gridkern::Grid g;
  gridkern::Link link;
  auto *gl = static_cast<mesgridlib_t *>(mcnalloc(sizeof(mesgridlib_t)));
  ASSERT_NE(gl, nullptr);
  gl->started = 1;
  gl->grid = &g;
  gl->link = &link;
  a->lib->gridlib = gl;
  EXPECT_EQ(hpxhelda(&side_->desc, a, &side_->ctx), 0);
  EXPECT_EQ(a->lib, nullptr);
  EXPECT_EQ(g.events, (std::vector<std::string>{"STOP", "push", "stop", "release"}));
  EXPECT_EQ(link.waits, 1);
  EXPECT_EQ(link.destroys, 1);
}

TEST_F(HpxHelda, CopiedLibrefIsClearedWithoutARequest) {
  hpxlibrec_t *a = assigned("ORIG");
  hpxlibrec_t *b = side_->libref("COPY");
  ASSERT_EQ(side_->assign(b, "ORIG", nullptr, HPX_HF_COPY).rc, 0);
  hpxconn_t *c = a->lib->conn;
  ASSERT_EQ(c->uses, 2);
  const int64_t sends = c->sock->sends;
  EXPECT_EQ(hpxhelda(&side_->desc, b, &side_->ctx), 0);
  EXPECT_EQ(b->lib, nullptr);
  EXPECT_EQ(c->sock->sends, sends);
  EXPECT_EQ(c->uses, 1);
  EXPECT_EQ(std::string(a->lib->otherlib, 8), "        ");
  // The original still works: its own clearing reaches the server.
  EXPECT_EQ(hpxhelda(&side_->desc, a, &side_->ctx), 0) << side_->logtext();
  EXPECT_GT(c->sock->sends, sends);
}

TEST_F(HpxHelda, InternalLibraryOnTheLibrefsConnection) {
  hpxlibrec_t *a = assigned("A");
  hpxlib_t *lib = a->lib;
  char *path = nullptr;
  int32_t len = 0;
  char name[33];
  std::memset(name, ' ', 32);
  std::memcpy(name, "MYCAT", 5);
  hpxcatpath(lib->srvpath, lib->srvpathlen, name, &len, &path);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), *dir_ + "/d1/.MYCAT");
  EXPECT_EQ(len, static_cast<int32_t>(std::strlen(path)) + 1);
  hpxlib_t *in = nullptr;
  ASSERT_EQ(hpxlibopen(lib, "CAT00001", path, len - 1, 1, &in), 0) << side_->logtext() << vs_->out();
  mcnfree(path);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::string(in->libref, 8), "CAT00001");
  EXPECT_EQ(in->conn, lib->conn);
  EXPECT_EQ(in->sock, lib->sock);
  EXPECT_EQ(lib->conn->uses, 2);
  EXPECT_TRUE(std::filesystem::is_directory(*dir_ + "/d1/.MYCAT"));
  // A broken connection: (611, 79), the handle kept.
  lib->sock->broken = 1;
  side_->clear();
  EXPECT_EQ(hpxhelda2(in), HPX_RC_FAILED);
  EXPECT_EQ(side_->msgs(), std::vector<int32_t>{79});
  EXPECT_NE(side_->host.log().back().find("Server has disconnected"), std::string::npos);
  EXPECT_EQ(std::string(in->tag, 4), "HPDL");
  lib->sock->broken = 0;
  EXPECT_EQ(hpxhelda2(in), 0) << side_->logtext();
  EXPECT_EQ(lib->conn->uses, 1);
  EXPECT_EQ(hpxhelda2(nullptr), 0);
}

// The engine's end (slot 2) closes and frees its connections while the host still holds librefs on them.
// A libref the host clears afterwards (a plain one, its copy, one with a data socket of its own) finds its
// connection gone: the clear sends nothing, reports nothing and frees the handle, and the listing of such a
// libref fails. A libref of another engine descriptor keeps its connection through the end.
TEST_F(HpxHelda, LibrefsClearedAfterTheEnginesEnd) {
  void *out[4] = {};
  int32_t status = -1;
  out[3] = &status;
  ASSERT_EQ(hpxinit(side_->host.ctx(), out), 0);
  auto *desc = static_cast<hpxdesc_t *>(out[2]);
  hpxfmap_t *fmap = desc->fmap;  // the vector and the map outlive the end
  hpxlibctx_t ctx{side_->host.librefhandle(), desc};
  auto engineref = [&](const std::string &name, const std::string &domain, const std::string &more,
                       int32_t flags = 0) {
    hpxlibrec_t *r = side_->libref(name);
    side_->host.librefs[std::string(r->libref, 8)] = {r, desc};
    hpxconopt_t *o = more.empty() ? nullptr : side_->options(serveropts(reallib::kAlice + " " + more));
    std::string path = domain;
    char *pp = path.data();
    int32_t plen = static_cast<int32_t>(path.size());
    unsigned char attr[88] = {};
    void *a = attr;
    EXPECT_EQ(hpxassign(desc, r, &ctx, &pp, &plen, o, &flags, &a), 0) << side_->logtext() << vs_->out();
    return r;
  };
  hpxlibrec_t *a = engineref("A", "DOM1", "SHARE=NO");
  hpxlibrec_t *b = engineref("B", "A", "", HPX_HF_COPY);
  hpxlibrec_t *d = engineref("D", "DOM2", "SHARE=YES");
  hpxlibrec_t *other = assigned("OTHER");
  ASSERT_NE(a->lib, nullptr);
  ASSERT_NE(b->lib, nullptr);
  ASSERT_NE(d->lib, nullptr);
  ASSERT_NE(other->lib, nullptr);
  ASSERT_EQ(b->lib->conn, a->lib->conn);
  ASSERT_NE(d->lib->sock, d->lib->conn->sock) << "a shared connection's libref talks on a data socket of its own";
  const int fda = a->lib->conn->sock->sock, fdd = d->lib->sock->sock;
  hpxsock_t *othersock = other->lib->sock;
  const int64_t othersends = othersock->sends;

  EXPECT_EQ(hpxterm(desc), 0);
  mcnfree(out[0]);
  mcnfree(fmap);
  EXPECT_EQ(fcntl(fda, F_GETFD), -1) << "the end closed the connection";
  side_->clear();
  hpxlibinfo_t *info = nullptr;
  EXPECT_EQ(hpxlibinfo(desc, a, &info), HPX_RC_FAILED);
  EXPECT_EQ(info, nullptr);
  for (hpxlibrec_t *r : {b, a, d}) {
    SCOPED_TRACE(std::string(r->libref, 8));
    EXPECT_EQ(hpxhelda(desc, r, &ctx), 0);
    EXPECT_EQ(r->lib, nullptr);
  }
  EXPECT_EQ(fcntl(fdd, F_GETFD), -1) << "the data socket went with its handle";
  EXPECT_TRUE(side_->msgs().empty()) << side_->logtext();
  // The other descriptor's libref and connection are as they were: its clear reaches the server.
  EXPECT_EQ(side_->conns(), 1);
  EXPECT_EQ(other->lib->sock, othersock);
  EXPECT_EQ(othersock->broken, 0);
  EXPECT_EQ(othersock->sends, othersends);
  EXPECT_EQ(hpxhelda(&side_->desc, other, &side_->ctx), 0) << side_->logtext();
  EXPECT_GT(othersock->sends, othersends);
}

TEST(HpxSrvAnswer, ByStatusSeverityAndLevel) {
  zorhost::Host host;
  mcnctxset(host.ctx(), nullptr);
  std::string err;
  host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
  struct Case {
    int32_t level, status, severity;
    hs_rc_t rc;
    int32_t msg;       // set-611 message shown, 0 none
    bool logged;       // the text went to the log
  };
  const std::vector<Case> cases = {
      {52, 2104, 2, HPX_RC_NOTFOUND, 0, false}, {3, 773, 2, HPX_RC_NOTFOUND, 0, false},
      {2, 773, 2, HPX_RC_FAILED, 0, true},      {52, 2549, 2, HPX_RC_LIBBUSY, 0, false},
      {52, 9999, 3, HPX_RC_FAILED, 0, true},    {52, 0, 1, 0, 77, false},
      {52, 0, 4, 0, 78, false},                 {52, 0, 0, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.severity) + "/" + std::to_string(c.level));
    {
      std::lock_guard<std::mutex> hold(host.mu);
      host.messages_.clear();
      host.log_.clear();
    }
    EXPECT_EQ(hpxsrvanswer(c.level, c.status, c.severity, "the server says", 15), c.rc);
    std::vector<int32_t> shown;
    for (const auto &m : host.messages())
      if (m.set == 611) shown.push_back(m.number);
    EXPECT_EQ(shown, c.msg != 0 ? std::vector<int32_t>{c.msg} : std::vector<int32_t>{});
    const auto log = host.log();
    EXPECT_EQ(!log.empty() && log.back() == "the server says", c.logged);
  }
  mcnctxset(nullptr, nullptr);
}

TEST_F(HpxHelda, LibraryListingOfAnAssignedLibref) {
  hpxlibrec_t *a = assigned("A");
  hpxlib_t *lib = a->lib;
  hpxlibinfo_t *info = nullptr;
  ASSERT_EQ(hpxlibinfo(&side_->desc, a, &info), 0);
  ASSERT_NE(info, nullptr);
  std::vector<std::pair<std::string, std::string>> items;
  for (int32_t i = 0; i < info->count; ++i)
    items.emplace_back(text(info->item[i].label, info->item[i].labellen), text(info->item[i].value, info->item[i].valuelen));
  ASSERT_GE(items.size(), 6u);
  const hpde_conn_t &f = lib->conn->sock->fill;
  EXPECT_EQ(items[0], (std::pair<std::string, std::string>{"Local Host Name", f.localhost}));
  EXPECT_EQ(items[1], (std::pair<std::string, std::string>{"Local Host IP addr", "127.0.0.1"}));
  // The name server gave a dotted address, which has no canonical name.
  EXPECT_EQ(items[2], (std::pair<std::string, std::string>{"Server Hostname", "N/A"}));
  EXPECT_EQ(items[3], (std::pair<std::string, std::string>{"Server IP addr", "127.0.0.1"}));
  EXPECT_EQ(items[4], (std::pair<std::string, std::string>{"Server Portno", std::to_string(f.port)}));
  EXPECT_EQ(items[5].first, "Free Space (Kbytes)");
  EXPECT_EQ(items[5].second.size(), 12u);
  EXPECT_EQ(std::stod(items[5].second), static_cast<double>(static_cast<int64_t>(lib->freekb + 0.5)));
  // Path lists only where the reply gave them; no Hadoop item for a local domain.
  std::vector<std::string> rest;
  for (size_t i = 6; i < items.size(); ++i) rest.push_back(items[i].first);
  std::vector<std::string> want;
  if (lib->metalen != 0) want.push_back("Metapath");
  if (lib->indexlen != 0) want.push_back("Indexpath");
  if (lib->datalen != 0) want.push_back("Datapath");
  EXPECT_EQ(rest, want);
  // A second listing reuses the scratch buffer; freeing a listing leaves it with the handle.
  char *scratch = lib->listbuf;
  ASSERT_NE(scratch, nullptr);
  hpxlibinfo_t *again = nullptr;
  ASSERT_EQ(hpxlibinfo(&side_->desc, a, &again), 0);
  EXPECT_EQ(lib->listbuf, scratch);
  EXPECT_EQ(hpxlibinfofree(&side_->desc, info), 0);
  EXPECT_EQ(hpxlibinfofree(&side_->desc, again), 0);
  EXPECT_EQ(hpxlibinfofree(&side_->desc, nullptr), 0);
  EXPECT_EQ(lib->listbuf, scratch);
}

// The listing's fixed shapes on a handle the test fills: port 5400, a canonical name, no index path, a
// Hadoop domain listed last.
TEST(HpxLibInfo, ItemsOfAHandle) {
  zorhost::Host host;
  mcnctxset(host.ctx(), nullptr);
  hpxsock_t sock{};
  std::strcpy(sock.fill.localhost, "client1");
  std::strcpy(sock.fill.localaddr, "10.0.0.2");
  std::strcpy(sock.fill.canonname, "server.example");
  std::strcpy(sock.fill.peeraddr, "10.0.0.1");
  sock.fill.port = 5400;
  hpxconn_t conn{};
  conn.sock = &sock;
  hpxlib_t lib{};
  lib.conn = &conn;
  lib.freekb = 1234567.0;
  char meta[] = "'/m1' '/m2'", data[] = "'/d1'";
  lib.meta = meta;
  lib.metalen = static_cast<int32_t>(std::strlen(meta));
  lib.data = data;
  lib.datalen = static_cast<int32_t>(std::strlen(data));
  lib.hadoop = 1;
  hpxlibrec_t rec{};
  rec.lib = &lib;
  hpxlibinfo_t *info = nullptr;
  ASSERT_EQ(hpxlibinfo(nullptr, &rec, &info), 0);
  std::vector<std::string> got;
  for (int32_t i = 0; i < info->count; ++i)
    got.push_back(text(info->item[i].label, info->item[i].labellen) + "=" + text(info->item[i].value, info->item[i].valuelen));
  EXPECT_EQ(got, (std::vector<std::string>{"Local Host Name=client1", "Local Host IP addr=10.0.0.2",
                                           "Server Hostname=server.example", "Server IP addr=10.0.0.1",
                                           "Server Portno=5400", "Free Space (Kbytes)=     1234567",
                                           "Metapath='/m1' '/m2'", "Datapath='/d1'", "Hadoop=YES"}));
  EXPECT_EQ(info->item[4].valuelen, 4);
  hpxlibinfofree(nullptr, info);
  // Memory for the listing runs out: 0x80000803 and nothing handed out.
  hpxlibinfo_t *none = nullptr;
  host.failalloc = host.allocs_ + 1;
  EXPECT_EQ(hpxlibinfo(nullptr, &rec, &none), HPX_RC_NOMEM);
  EXPECT_EQ(none, nullptr);
  host.failalloc = 0;
  mcnfree(lib.listbuf);
  EXPECT_EQ(host.liveblocks(), 0);
  mcnctxset(nullptr, nullptr);
}

// The whole round through the module the host loads: options (slot 10), the assignment (slot 6), the
// listing (slots 131 and 132), the clearing (slot 7) and the options' release (slot 11), on the module's
// own descriptor.
TEST_F(HpxHelda, ThroughTheLoadedModule) {
  delete side_;
  side_ = nullptr;
  zorhost::Host host;
  std::string err;
  ASSERT_TRUE(host.load(hostenv::module(), &err)) << err;
  host.decoder = false;
  host.secret = "Alice123";
  ASSERT_EQ(host.enter(), 0);
  const size_t announced = host.messages().size();
  const int64_t entered = host.liveblocks();
  void *desc = host.desc();
  auto *vec = static_cast<hpxfn_t *>(host.vector());
  modround::Libref lr(host, "MODLIB  ");
  hpxlibrec_t &rec = lr.rec;
  ASSERT_EQ(lr.options(serveropts(reallib::kAlice + " DISCONNECT=YES")), 0);
  std::string path = "DOM3";
  unsigned char attr[88] = {};
  void *a = attr;
  ASSERT_EQ(lr.assign(&path, &a), 0) << vs_->out();
  ASSERT_NE(rec.lib, nullptr);
  EXPECT_EQ(path.substr(path.size() - 4), "/d3/");
  EXPECT_NE(a, static_cast<void *>(attr)) << "IP=YES not given: the host gets a private attribute copy";
  int32_t lrc = -1;
  const auto listing = host.liblisting(&rec, &lrc);
  ASSERT_EQ(lrc, 0);
  ASSERT_GE(listing.size(), 6u);
  EXPECT_EQ(listing[4].first, "Server Portno");
  EXPECT_EQ(listing[4].second, std::to_string(rec.lib->conn->sock->fill.port));
  EXPECT_EQ(lr.clear(), 0);
  EXPECT_EQ(rec.lib, nullptr);
  EXPECT_EQ(lr.release(), 0);
  std::vector<int32_t> shown;
  const auto all = host.messages();
  for (size_t i = announced; i < all.size(); ++i)
    if (all[i].set == 611 && all[i].service != 95) shown.push_back(all[i].number);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown.back(), 110) << "DISCONNECT=YES: the last libref's connection closed";
  // Everything the round made is freed; termination frees the descriptor and its work area (the vector and
  // the map live as long as the module).
  EXPECT_EQ(reinterpret_cast<hs_rc_t (*)(void *)>(vec[2])(desc), 0);
  EXPECT_EQ(host.liveblocks(), entered - 2);
  // The password went back to the host in no block: options, connection string, login frames were wiped.
  EXPECT_EQ(host.secretfreed, 0);
}

TEST_F(HpxHelda, HostMacroVariablesDecideSharing) {
  side_->host.settings["VORNSHRE"] = "NO";
  hpxlibrec_t *r = RealLib::assigned("MV1", "DOM1");
  ASSERT_NE(r->lib, nullptr);
  EXPECT_EQ(r->lib->conn->shared, 0);
  EXPECT_EQ(r->lib->sock, r->lib->conn->sock);
  side_->host.settings["VORNSHRE"] = "YES";
  hpxlibrec_t *r2 = RealLib::assigned("MV2", "DOM2");
  ASSERT_NE(r2->lib, nullptr);
  EXPECT_NE(r2->lib->conn, r->lib->conn) << "a shared connection is not the unshared one";
  EXPECT_EQ(r2->lib->conn->shared, 1);
}

// In the host's generic-output mode the connect and disconnect messages name no server.
TEST_F(HpxHelda, GenericOutputNamesNoServer) {
  side_->host.generic_answer = 1;
  side_->host.generic_flag = 0;
  hpxlibrec_t *r = assigned("GEN", "DISCONNECT=YES");
  ASSERT_NE(r->lib, nullptr);
  ASSERT_EQ(hpxhelda(&side_->desc, r, &side_->ctx), 0);
  EXPECT_EQ(side_->msgs(), (std::vector<int32_t>{233, 110})) << side_->logtext();
  EXPECT_EQ(side_->msg(233)->args, (std::vector<std::string>{"alice", "GENERIC "}));
  EXPECT_EQ(side_->msg(110)->args, (std::vector<std::string>{"alice", "GENERIC "}));
}

}  // namespace
