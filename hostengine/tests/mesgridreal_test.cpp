// A distributed library end to end: a GRIDDOMAIN=YES libref of a grid domain (the name server marks it
// 0x100) on the real supervisor, which names its grid server in the login reply; the grid server (a fake peer
// here) lists the grid's three nodes; an update open of a table of the domain opens it on the data server and
// on the grid, which the run-time kernel's grid extensions run as node processes, reached through the test
// host's extension manager as the loaded module reaches them; clearing the libref stops the grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "hpxdesc.h"
#include "hpxdsock.h"
#include "hpxdsopts.h"
#include "hpxoefor.h"
#include "hpxvedef.h"
#include "hpxeng.h"
#include "hpxhelda.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoecls.h"
#include "hpxoeopn.h"
#include "hpxvec.h"
#include "hsglobal.h"
#include "hsgridk.h"
#include "mclocale.h"
#include "mesgridc.h"
#include "modround.h"
#include "reallib.h"
#include "realtable.h"
#include "vrnorec.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;

void makegt(const std::string &dir) {
  da_namestr_t v[1]{};
  dataset::column(v[0], "X", DA_VT_NUM, 0, 8, 1);
  realtable::make(dir, "GT", v, 1);
}

// One node of the grid server's list: host, port, domain path, node path and two further texts.
Bytes node(const std::string &host, int32_t port, const std::string &nodepath) {
  Bytes b;
  auto text = [&](const std::string &t) {
    fakepeer::put32(b, static_cast<uint32_t>(t.size()), BIG);
    fakepeer::puttext(b, t);
  };
  text(host);
  fakepeer::put32(b, static_cast<uint32_t>(port), BIG);
  text("/dom/" + host);
  text(nodepath);
  text("");
  text("");
  Bytes e = fakepeer::replyhdr(1, static_cast<uint32_t>(20 + b.size()), 0, 0, BIG);
  e.insert(e.end(), b.begin(), b.end());
  return e;
}

class MesGridServer : public reallib::RealLib {
 protected:
  static void SetUpTestSuite() {
    grid_ = new fakepeer::Peer;
    prestart_ = makegt;
    moreargs_ = {"-gridserver", "127.0.0.1", "-gridserverport", grid_->service(), "-gridservermode", "2"};
    RealServer::SetUpTestSuite();
    ns_->domain("GRIDDOM", *dir_ + "/d2");
    ns_->flags("GRIDDOM", 0x100);
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    prestart_ = nullptr;
    moreargs_.clear();
    delete grid_;
    grid_ = nullptr;
  }
  void SetUp() override {
    RealLib::SetUp();
    ASSERT_EQ(hsgblinit(), 0);
    hostsettings(side_->host);
    ASSERT_NE(side_->host.gridroot, nullptr);
    // The engine's descriptor, with its grid control block, in host anchor list 15.
    side_->desc.work = std::calloc(1, sizeof(mesgridecb_t));
    std::memcpy(side_->desc.name, HPX_ENGNAME, 8);
    ASSERT_EQ(hpxengadd(HPX_ENGNAME, &side_->desc), 0);
    char tmpl[] = "gridreal.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    logs_ = tmpl;
    setenv("VORN_GRIDNODE", (hostenv::bindir() + "/../standin/gridnode").c_str(), 1);
    setenv("VORN_GRIDLOGS", logs_.c_str(), 1);
  }
  // The test host and its engine descriptor go, the grid control block and list 15's entry first.
  void dropside() {
    if (side_ == nullptr) return;
    hpxgridterm(static_cast<mesgridecb_t *>(side_->desc.work));
    (void)hpxengdel(HPX_ENGNAME, nullptr, nullptr, nullptr);
    std::free(side_->desc.work);
    side_->desc.work = nullptr;
    delete side_;
    side_ = nullptr;
  }
  void TearDown() override {
    dropside();
    unsetenv("VORN_GRIDNODE");
    unsetenv("VORN_GRIDLOGS");
    std::system(("rm -rf " + logs_).c_str());
    RealLib::TearDown();
  }
  std::vector<std::string> nodelog(const std::string &machine) { return hostenv::lines(logs_ + "/" + machine + ".log"); }
  // The grid server answers one member list request (113) of domain GRIDDOM: the nodes n1.x, n2 and n3.
  static void gridlist() {
    Bytes list;
    fakepeer::put32(list, 3, BIG);
    int32_t port = 7000;
    for (const char *h : {"n1.x", "n2", "n3"}) {
      const Bytes e = node(h, port++, std::string("/node/") + h);
      list.insert(list.end(), e.begin(), e.end());
    }
    Bytes reply = fakepeer::replyhdr(113, static_cast<uint32_t>(20 + list.size()), 0, 0, BIG);
    reply.insert(reply.end(), list.begin(), list.end());
    grid_->accept().recv(24 + 7).send(reply).recvall();
    grid_->start();
  }
  static void hostsettings(zorhost::Host &h) {
    h.gridroot = hsgridroot();
    h.options = {{4291, "N"}, {4433, "/work"}, {4283, "1"}, {4373, "2"}, {4374, "3"}, {4375, "4"}, {4498, ""}};
    for (int32_t i = 0; i < MC_LOCALES; ++i)
      if (std::string(mcloctab[i].shortname, static_cast<size_t>(mcloctab[i].shortlen)) == "en_US") h.localeindex = i;
    h.encoding = 20;
  }
  // The open request of GT for update.
  static hpxmemreq_t gtreq(hpxlib_t *lib, void *session, void **hostrd) {
    hpxmemreq_t req{};
    std::memcpy(req.libref, "GRIDLIB ", 8);
    req.lib = lib;
    req.namelen = 2;
    std::memset(req.name, ' ', 32);
    std::memcpy(req.name, "GT", 2);
    std::memcpy(req.type, "DATA    ", 8);
    std::memcpy(req.compress, "NO      ", 8);
    std::memset(req.encrypt, ' ', 8);
    req.flags = 0x10000008;  // update
    req.session = session;
    req.hostrd = hostrd;
    return req;
  }
  // Every node took STOP last and ended.
  void stopped() {
    for (const char *h : {"n1.x", "n2", "n3"}) {
      const std::vector<std::string> n = nodelog(h);
      ASSERT_GE(n.size(), 2u) << h;
      EXPECT_EQ(n.end()[-2], "STOP") << h;
      EXPECT_EQ(n.back(), "END") << h;
    }
  }
  static fakepeer::Peer *grid_;
  std::string logs_;
};
fakepeer::Peer *MesGridServer::grid_ = nullptr;

TEST_F(MesGridServer, GridDomainLibrefOpensOnTheDataServerAndTheGrid) {
  gridlist();
  hpxlibrec_t *r = assigned("GRIDLIB", "GRIDDOM", reallib::kAlice + " GRIDDOMAIN=YES");
  ASSERT_NE(r->lib, nullptr);
  EXPECT_EQ(r->lib->gridmark, 1);
  ASSERT_EQ(r->lib->nmembers, 3) << side_->logtext();
  grid_->join();

  void *hostrd[4] = {};
  hpxmemreq_t req = gtreq(r->lib, side_->host.ctx()->session, hostrd);
  hpxmrec_t rec{};
  ASSERT_EQ(hpxoeopn(nullptr, &rec, &req), 0) << testing::PrintToString(side_->msgs()) << side_->logtext();
  ASSERT_NE(rec.mem, nullptr);
  auto *tab = static_cast<mesgridtab_t *>(rec.mem->gridtab);
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->tableid, 1);
  auto *g = static_cast<mesgridlib_t *>(r->lib->gridlib);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->started, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(g->hostinfo)), "gridnode-host");
  const std::string srvpath(r->lib->srvpath, static_cast<size_t>(r->lib->srvpathlen));
  (void)hpxoecls(&rec, 0);  // the member's rows on the grid are not served yet: its close on the grid fails

  // Clearing the libref stops the grid: every node takes STOP and ends.
  EXPECT_EQ(hpxhelda(&side_->desc, r, &side_->ctx), 0) << side_->logtext();
  EXPECT_EQ(r->lib, nullptr);
  // The grid's first node took INIT, the host information, the three node records and the open with the
  // library's path on the data server and each node's path.
  const std::vector<std::string> l = nodelog("n1.x");
  ASSERT_GE(l.size(), 14u) << testing::PrintToString(l);
  EXPECT_EQ(l[0], "START node 0 of 3");
  EXPECT_EQ(l[1], "INIT locale en_US flags 0");
  EXPECT_EQ(l[2], "HOSTINFO");
  EXPECT_EQ(l[3], "NODE port 7000 domain /dom/n1.x");
  EXPECT_EQ(l[5], "NODE port 7002 domain /dom/n3");
  EXPECT_EQ(l[6].substr(0, 8), "OPEN GT ");
  EXPECT_EQ(l[7], "PATH " + srvpath);
  EXPECT_EQ(l[8], "PATH /node/n1.x");
  EXPECT_EQ(l[10], "PATH /node/n3");
  EXPECT_EQ(l[11], "TABLE 1");
  stopped();
}

// The reopen of a distributed member for update (slot 33) takes its columns to the grid and sets the grid
// table up there: every node takes the column records and the table gets its transfer buffers. A second
// reopen keeps that set-up.
TEST_F(MesGridServer, ReopenSetsTheGridTableUp) {
  gridlist();
  hpxlibrec_t *r = assigned("GRIDLIB", "GRIDDOM", reallib::kAlice + " GRIDDOMAIN=YES");
  ASSERT_NE(r->lib, nullptr);
  grid_->join();
  void *hostrd[4] = {};
  hpxmemreq_t req = gtreq(r->lib, side_->host.ctx()->session, hostrd);
  hpxmrec_t rec{};
  hpxhcol_t hcols[4]{};
  hpxcol_t *ptrs[4]{};
  hpxhcol_t *hp = hcols;
  hpxcol_t **pp = ptrs;
  std::memcpy(reinterpret_cast<char *>(&rec) + 104, &hp, 8);
  std::memcpy(reinterpret_cast<char *>(&rec) + 112, &pp, 8);
  ASSERT_EQ(hpxoeopn(nullptr, &rec, &req), 0) << testing::PrintToString(side_->msgs()) << side_->logtext();
  ASSERT_NE(rec.mem, nullptr);
  auto *tab = static_cast<mesgridtab_t *>(rec.mem->gridtab);
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->rowlen, 0);
  ASSERT_EQ(hpxoerop(&rec, 0x10000008, nullptr, nullptr), 0) << testing::PrintToString(side_->msgs()) << side_->logtext();
  EXPECT_EQ(tab->rowlen, 8);
  EXPECT_EQ(rec.mem->rowlen, 8);
  ASSERT_NE(tab->ws.bufs, nullptr);
  void *first = tab->ws.bufs[0];
  ASSERT_EQ(hpxoerop(&rec, 0x10000008, nullptr, nullptr), 0);
  EXPECT_EQ(tab->ws.bufs[0], first);
  (void)hpxoecls(&rec, 0);
  EXPECT_EQ(hpxhelda(&side_->desc, r, &side_->ctx), 0) << side_->logtext();
  for (const char *h : {"n1.x", "n2", "n3"}) {
    const std::vector<std::string> l = nodelog(h);
    EXPECT_EQ(std::count(l.begin(), l.end(), "COLS 1 rowlen 8 X"), 1) << h << testing::PrintToString(l);
  }
  stopped();
}

// The same round through the module the host loads (lib/zorvorn.so, which has no kernel of its own): options
// (slot 10), the assignment (6), the member open (30) and close (27), the clearing (7) and the engine's end
// (2); the module's grid layer takes the grid kernel root from the host's extension manager.
TEST_F(MesGridServer, ThroughTheLoadedModule) {
  dropside();
  zorhost::Host host;
  std::string err;
  ASSERT_TRUE(host.load(hostenv::module(), &err)) << err;
  host.decoder = false;
  host.secret = "Alice123";
  hostsettings(host);
  ASSERT_NE(host.gridroot, nullptr);
  ASSERT_EQ(host.enter(), 0);
  void *desc = host.desc();
  auto *vec = static_cast<hpxfn_t *>(host.vector());
  using open_fn = hs_rc_t (*)(void *, hpxmrec_t *, hpxmemreq_t *);
  using close_fn = hs_rc_t (*)(hpxmrec_t *, int32_t);
  modround::Libref lr(host, "GRIDLIB ");
  hpxlibrec_t &rec = lr.rec;
  ASSERT_EQ(lr.options(serveropts(reallib::kAlice + " GRIDDOMAIN=YES")), 0);
  gridlist();
  std::string path = "GRIDDOM";
  unsigned char attr[88] = {};
  void *a = attr;
  ASSERT_EQ(lr.assign(&path, &a), 0) << vs_->out();
  ASSERT_NE(rec.lib, nullptr);
  grid_->join();
  void *hostrd[4] = {};
  hpxmemreq_t req = gtreq(rec.lib, host.ctx()->session, hostrd);
  hpxmrec_t mrec{};
  std::vector<int32_t> shown;
  ASSERT_EQ(reinterpret_cast<open_fn>(vec[30])(nullptr, &mrec, &req), 0) << [&] {
    for (const auto &m : host.messages())
      if (m.set == 611) shown.push_back(m.number);
    return testing::PrintToString(shown);
  }();
  ASSERT_NE(mrec.mem, nullptr);
  (void)reinterpret_cast<close_fn>(vec[27])(&mrec, 0);
  EXPECT_EQ(lr.clear(), 0);
  EXPECT_EQ(rec.lib, nullptr);
  EXPECT_EQ(lr.release(), 0);
  const std::vector<std::string> l = nodelog("n1.x");
  ASSERT_GE(l.size(), 14u) << testing::PrintToString(l);
  EXPECT_EQ(l[1], "INIT locale en_US flags 0");
  EXPECT_EQ(l[6].substr(0, 8), "OPEN GT ");
  EXPECT_EQ(l[11], "TABLE 1");
  stopped();
  EXPECT_EQ(reinterpret_cast<hs_rc_t (*)(void *)>(vec[2])(desc), 0);
}

// DISTMAP of the administration procedure on the GRIDDOMAIN=YES libref: the procedure module binds the
// libref, takes the library's nodes and grid information from the engine (slots 238 and 239) and starts
// "qvstrmgrd" on the three nodes as node processes; LISTCATEGORY lists the test map's three categories
// straight from the grid. A category record longer than a name is refused with (611,422) and the grid is
// closed with the terminate command; the procedure ends with 1012.
TEST_F(MesGridServer, DistmapListsTheCategoriesFromTheGrid) {
  gridlist();
  hpxlibrec_t *r = assigned("GRIDLIB", "GRIDDOM", reallib::kAlice + " GRIDDOMAIN=YES");
  ASSERT_NE(r->lib, nullptr);
  ASSERT_EQ(r->lib->nmembers, 3) << side_->logtext();
  grid_->join();
  std::string err;
  zorhost::Host &h = side_->host;
  ASSERT_TRUE(h.loadproc(hostenv::bindir() + "/../lib/zorvrno.so", &err)) << err;
  hpxvec_t vec{};
  hpxvecfill(&vec);
  hstlibref_t ref{};
  std::memcpy(ref.name, "GRIDLIB ", 8);
  std::memcpy(ref.engine, "ZORVORN ", 8);
  ref.enghandle = &side_->desc;
  ref.engtab = reinterpret_cast<mcnfn_t *>(&vec.slot[192]);
  ref.engdata = r->lib;
  h.procrefs["GRIDLIB "] = ref;
  h.proctext = "PROC VRNO LIB=GRIDLIB; DISTMAP LISTCATEGORY testmap; QUIT;";
  EXPECT_EQ(h.runproc(), 0) << testing::PrintToString(side_->msgs()) << side_->logtext();
  EXPECT_EQ(h.output, (std::vector<std::string>{"CATEGORY LIST for DISTRIBUTION MAP: TESTMAP \n", " NORTH \n",
                                                " SOUTH \n", " EAST-WEST \n"}));
  const std::string srvpath(r->lib->srvpath, static_cast<size_t>(r->lib->srvpathlen));
  EXPECT_EQ(nodelog("n1.x"), (std::vector<std::string>{"START node 0 of 3", "MODE qvstrmgrd",
                                                       "INITIALIZE 10000 locale en_US option 0",
                                                       "GETCATEGORY TESTMAP path " + srvpath, "ACK 0", "TERMINATE",
                                                       "END"}));
  for (const char *n : {"n2", "n3"}) {
    const std::vector<std::string> l = nodelog(n);
    ASSERT_FALSE(l.empty()) << n;
    EXPECT_EQ(l.end()[-2], "TERMINATE") << n;
  }
  // A record claiming 40 characters: refused, the grid closed at once.
  h.output.clear();
  h.messages_.clear();
  h.proctext = "PROC VRNO LIB=GRIDLIB; DISTMAP LISTCAT longmap; QUIT;";
  EXPECT_EQ(h.runproc(), 1012);
  std::vector<int32_t> m = side_->msgs();
  EXPECT_NE(std::find(m.begin(), m.end(), 422), m.end()) << testing::PrintToString(m);
  ASSERT_NE(side_->msg(422), nullptr);
  EXPECT_EQ(side_->msg(422)->args, std::vector<std::string>{"1"});
  EXPECT_EQ(h.output, std::vector<std::string>{"CATEGORY LIST for DISTRIBUTION MAP: LONGMAP \n"});
  const std::vector<std::string> l = nodelog("n1.x");
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[3], "GETCATEGORY LONGMAP path " + srvpath);
  EXPECT_EQ(l.back(), "END");
  EXPECT_EQ(hpxhelda(&side_->desc, r, &side_->ctx), 0) << side_->logtext();
}

}  // namespace
