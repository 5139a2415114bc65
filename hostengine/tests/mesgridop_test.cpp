// The table open on a distributed library's grid, on the tests' kernel and grid: the first open starts the
// grid (machine list, the grid-side extension, INIT, the host information, three node records) and opens
// the table; a second open only opens; a failed start (the grid-side extension missing, no link, no nodes)
// keeps nothing; refused options and open modes send nothing; clearing the grid sends STOP.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gridfix.h"
#include "hsglobal.h"
#include "hsgridk.h"
#include "hpxdist.h"
#include "hpxdsopts.h"
#include "mclocale.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "mesgridload.h"
#include "mesgriddist.h"
#include "mesgriddefe.h"
#include "hpxmember.h"
#include <unistd.h>
#include <sys/stat.h>
#include "zorhost.h"

namespace {

using strings = std::vector<std::string>;

struct MesGridOpen : GridHost {
  std::vector<std::string> hosts = {"n1.x", "n2", "n3"};
  std::vector<std::string> domains, nodepaths;
  std::vector<mesgridnode_t> nodes;
  std::vector<mesgridnode_t *> nodeptrs;
  mesgridlib_t lib{};
  hpxmemreq_t req{};
  hpxdsopt_t ds{};
  void SetUp() override {
    GridHost::SetUp();
    host.options = {{4291, "N"}, {4433, "/work"}, {4283, "1"}, {4373, "2"}, {4374, "3"}, {4375, "4"}, {4498, ""}};
    for (int32_t i = 0; i < MC_LOCALES; ++i)
      if (std::string(mcloctab[i].shortname, static_cast<size_t>(mcloctab[i].shortlen)) == "en_US") host.localeindex = i;
    host.encoding = 20;
    setnodes(hosts);
    lib.libref = "MYLIB";
    lib.libreflen = 5;
    lib.path = "/data/lib";
    lib.pathlen = 9;
    req.namelen = 6;
    std::memcpy(req.name, "TABLE1", 6);
    req.flags = 0x8;
    req.session = host.ctx()->session;
    req.dsopt = &ds;
    ds.partsize = -1;
    ds.ioblocksize = 65536;
    ds.threadnum = 4;
  }
  void TearDown() override {
    mesgridCloseLib(&lib);
    GridHost::TearDown();
  }
  void setnodes(const std::vector<std::string> &names) {
    hosts = names;
    domains.clear();
    nodepaths.clear();
    for (size_t i = 0; i < hosts.size(); ++i) {
      domains.push_back("/dom/" + std::to_string(i));
      nodepaths.push_back("/node/" + hosts[i]);
    }
    nodes.assign(hosts.size(), mesgridnode_t{});
    nodeptrs.clear();
    for (size_t i = 0; i < hosts.size(); ++i) {
      mesgridnode_t &n = nodes[i];
      n.host = hosts[i].data();
      n.hostlen = static_cast<int32_t>(hosts[i].size());
      n.port = 7000 + static_cast<int32_t>(i);
      n.domain = domains[i].data();
      n.domainlen = static_cast<int32_t>(domains[i].size());
      n.nodepath = nodepaths[i].data();
      n.nodepathlen = static_cast<int32_t>(nodepaths[i].size());
      nodeptrs.push_back(&n);
    }
    lib.nodes = nodeptrs.data();
    lib.nnodes = static_cast<int32_t>(nodes.size());
  }
  // Parses data set options of the open through the distribution parser.
  void options(const std::string &text) {
    zorhost::TokenStream *ts = host.tokens(text);
    while (ts->pos < ts->toks.size() && ts->toks[ts->pos].kind != HPX_TK_END) {
      int32_t n = 0;
      ASSERT_EQ(hpxdistopts(ecb, &ds, ts, &n), 0);
      ts->pos += static_cast<size_t>(n);
    }
  }
  static std::u16string u16(const unsigned char *p, size_t units) {
    std::u16string s(units, u'\0');
    std::memcpy(&s[0], p, units * 2);
    return s;
  }
  template <typename T>
  static T at(const std::vector<unsigned char> &b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
  }
};

const strings kOpenEvents = {"OPEN", "payload 144", "push", "path", "push", "path", "path", "path", "push", "read 4"};

TEST_F(MesGridOpen, FirstOpenStartsTheGridAndLaterOpensOnlyOpen) {
  mesgridtab_t tab{};
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
  EXPECT_TRUE(host.messages().empty());
  ASSERT_EQ(kern.grids.size(), 1u);
  gridkern::Grid &g = *kern.grids[0];
  strings first = {"load qvmesdat 2", "INIT", "payload 1096", "push", "read 928", "node", "node", "node", "push"};
  first.insert(first.end(), kOpenEvents.begin(), kOpenEvents.end());
  EXPECT_EQ(g.events, first);
  // The machine list, the short names and the node count's digits.
  EXPECT_EQ(g.machines, (std::vector<std::u16string>{u"n1.x", u"n2", u"n3"}));
  EXPECT_EQ(std::u16string(lib.machines, 11), std::u16string(u"n1.x\0n2\0n3\0", 11));
  for (const auto &n : nodes) EXPECT_EQ(n.shortlen, 2);
  EXPECT_EQ(lib.nnodesdigits, 1);
  EXPECT_EQ(g.stdoutwhich, 3);
  ASSERT_EQ(kern.links.size(), 1u);
  EXPECT_EQ(kern.links[0]->nnodes, 3);
  EXPECT_EQ(kern.links[0]->phase2s, 1);
  EXPECT_EQ(lib.started, 1);
  EXPECT_EQ(lib.ecb, ecb);
  EXPECT_EQ(tab.lib, &lib);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(lib.hostinfo)), "gridhost");
  EXPECT_EQ(kern.livenls(), 5);
  // INIT: 10000, the kernel locale, the message flags and the host options.
  const auto &init = g.chunks[1];
  EXPECT_EQ(at<int32_t>(init, 0), 10000);
  EXPECT_EQ(u16(init.data() + 4, 5), u"en_US");
  EXPECT_EQ(at<int64_t>(init, 16), 5);
  EXPECT_EQ(at<int64_t>(init, 32), 1);
  EXPECT_EQ(at<int64_t>(init, 40), 2);
  EXPECT_EQ(at<int64_t>(init, 48), 3);
  EXPECT_EQ(at<int64_t>(init, 56), 4);
  // The node records: port, domain path length and the path.
  for (size_t i = 0; i < 3; ++i) {
    const auto &r = g.chunks[2 + i];
    EXPECT_EQ(at<int32_t>(r, 0), 7000 + static_cast<int32_t>(i));
    EXPECT_EQ(at<int32_t>(r, 4), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + 8), 6), domains[i]);
  }
  // OPEN: the name in UTF-16, the validated block size and number, the open's data set options.
  const auto &open = g.chunks[6];
  EXPECT_EQ(at<int32_t>(open, 0), 6);
  EXPECT_EQ(u16(open.data() + 4, 6), u"TABLE1");
  EXPECT_EQ(at<uint64_t>(open, 80), 1048576u);
  EXPECT_EQ(at<uint32_t>(open, 88), 2u);
  EXPECT_EQ(at<int64_t>(open, 112), 65536);
  EXPECT_EQ(at<int64_t>(open, 128), 0);
  EXPECT_EQ(at<int32_t>(open, 136), 4);
  // The path records: the library's, then each node's.
  EXPECT_EQ(at<int32_t>(g.chunks[7], 0), 9);
  EXPECT_EQ(u16(g.chunks[7].data() + 4, 9), u"/data/lib");
  EXPECT_EQ(u16(g.chunks[8].data() + 4, 10), u"/node/n1.x");
  EXPECT_EQ(tab.tableid, 41);
  EXPECT_EQ(tab.rowbase, 1);
  EXPECT_EQ(std::string(tab.name, static_cast<size_t>(tab.namelen)), "TABLE1");
  EXPECT_EQ(tab.nbufs, 2);
  ASSERT_NE(tab.opts, nullptr);
  EXPECT_EQ(tab.opts->append, MG_COMPRESS | MG_ADD);
  // A second open of the library only opens; its options are taken over from the open.
  options("DISTBLOCKSIZE=4096 CLIENTBLOCKNO=3");
  mesgridopts_t *given = ds.distopts;
  g.events.clear();
  mesgridtab_t tab2{};
  ASSERT_EQ(mesgridOpen(&lib, &tab2, ecb, &req), 0);
  EXPECT_EQ(g.events, kOpenEvents);
  EXPECT_EQ(tab2.opts, given);
  EXPECT_EQ(ds.distopts, nullptr);
  EXPECT_EQ(tab2.nbufs, 3);
  EXPECT_EQ(at<uint64_t>(g.chunks[g.chunks.size() - 5], 80), 4096u);  // the OPEN payload's block size
  EXPECT_EQ(tab2.tableid, 42);
  EXPECT_EQ(kern.grids.size(), 1u);
  // Clearing the library's grid: STOP, the wait, the stop and release; nothing is kept.
  g.events.clear();
  EXPECT_EQ(mesgridCloseLib(&lib), 0);
  EXPECT_EQ(g.events, (strings{"STOP", "push", "stop", "release"}));
  EXPECT_EQ(lib.started, 0);
  EXPECT_EQ(lib.machines, nullptr);
  EXPECT_EQ(kern.links[0]->destroys, 1);
  EXPECT_EQ(kern.livenls(), 0);
}

TEST_F(MesGridOpen, TenNodesTakeTwoDigits) {
  setnodes({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
  mesgridtab_t tab{};
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0);
  EXPECT_EQ(lib.nnodesdigits, 2);
  EXPECT_EQ(kern.links[0]->digits, 2);
  EXPECT_EQ(kern.grids[0]->events[0], "load qvmesdat 9");
}

TEST_F(MesGridOpen, MissingGridSideExtensionKeepsNothing) {
  kern.failload = 7;
  mesgridtab_t tab{};
  EXPECT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 7);
  EXPECT_EQ(numbers(), (std::vector<int32_t>{531, 512, 515}));
  EXPECT_EQ(lib.started, 0);
  ASSERT_EQ(kern.grids.size(), 1u);
  EXPECT_EQ(kern.grids[0]->events, (strings{"load qvmesdat 2", "release"}));
  EXPECT_EQ(kern.links[0]->destroys, 1);
  EXPECT_EQ(lib.grid, nullptr);
  EXPECT_EQ(lib.link, nullptr);
  EXPECT_EQ(lib.machines, nullptr);
  EXPECT_EQ(kern.livenls(), 0);
  // The next open starts again.
  kern.failload = 0;
  host.messages_.clear();
  mesgridtab_t tab2{};
  ASSERT_EQ(mesgridOpen(&lib, &tab2, ecb, &req), 0);
  EXPECT_EQ(lib.started, 1);
  ASSERT_EQ(kern.grids.size(), 2u);
  EXPECT_EQ(kern.grids[1]->events[1], "INIT");
}

TEST_F(MesGridOpen, FailuresBeforeAndDuringTheStart) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
    hs_rc_t rc;
    std::vector<int32_t> messages;
    size_t grids;  // grid handles made
    bool stopped;  // the grid had started: STOP went to it before its release
  };
  const std::vector<Case> cases = {
      {"options refused", [&] { req.flags = 0x10000000; options("DISTAPPEND=REPLACE"); }, HPX_RC_DISTINVALID,
       {566, 563, 525, 515}, 0, false},
      {"open mode", [&] { req.flags = 0x4; }, hs_rc(0x80000000), {561, 515}, 0, false},
      {"no node list", [&] { lib.nodes = nullptr; }, hs_rc(0xFFFFFFFF), {511, 515}, 0, false},
      {"no grid client", [&] { kern.missing = {"qvvrnmpiclient"}; }, hs_rc(0xFFFFFFFF), {528, 515}, 0, false},
      {"no grid handle", [&] { kern.nohandle = true; }, hs_rc(0xFFFFFFFF), {529, 515}, 0, false},
      {"no link", [&] { kern.nolink = true; }, hs_rc(0x80000000), {512, 515}, 1, false},
      {"no encoding", [&] { kern.noencoding = true; }, hs_rc(0x80000000), {534, 512, 515}, 1, true},
      {"no settings", [&] { host.options.erase(4291); }, hs_rc(0x80000000), {541, 502, 515}, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    lib = {};
    lib.libref = "MYLIB";
    lib.libreflen = 5;
    setnodes({"n1.x", "n2", "n3"});
    req.flags = 0x8;
    ds.distopts = nullptr;
    kern.missing.clear();
    kern.nohandle = kern.nolink = kern.noencoding = false;
    for (auto *g : kern.grids) delete g;
    kern.grids.clear();
    host.options[4291] = "N";
    host.messages_.clear();
    c.arrange();
    host.messages_.clear();
    mesgridtab_t tab{};
    EXPECT_EQ(mesgridOpen(&lib, &tab, ecb, &req), c.rc);
    EXPECT_EQ(numbers(), c.messages);
    EXPECT_EQ(lib.started, 0);
    EXPECT_EQ(kern.grids.size(), c.grids);
    for (auto *g : kern.grids) {
      if (c.stopped) {
        EXPECT_EQ(strings(g->events.end() - 4, g->events.end()), (strings{"STOP", "push", "stop", "release"}));
      } else {
        EXPECT_EQ(g->written.size(), 0u);  // nothing reached the grid
      }
      EXPECT_EQ(g->releases, 1);
    }
    EXPECT_EQ(lib.machines, nullptr);
    EXPECT_EQ(kern.livenls(), 0);
  }
}

TEST_F(MesGridOpen, TraceAndTimingLines) {
  options("DISTMSG=(TRACE TIMER)");
  host.log_.clear();
  mesgridtab_t tab{};
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0);
  strings lines = host.log();
  auto has = [&lines](const std::string &prefix) {
    for (const auto &l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("TRACE: Setting machine list to 3 nodes."));
  EXPECT_TRUE(has("TRACE: Node 0 is n1.x"));
  EXPECT_TRUE(has("TRACE: Node 2 is n3"));
  EXPECT_TRUE(has("TRACE: Starting the grid"));
  EXPECT_TRUE(has("GRIDTIME: Client QVVRNGCExecuteLib2 took "));
  EXPECT_TRUE(has("TRACE: Grid host reported CPU count is 4"));
  EXPECT_TRUE(has("TRACE: Grid host (gridhost) OS encoding is 20 and QV encoding is 20"));
  EXPECT_TRUE(has("TRACE: Grid host locale is en_US"));
  EXPECT_TRUE(has("GRIDTIME: Client startup of grid took "));
  // A failed open traces its status.
  host.log_.clear();
  req.flags = 0x4;
  mesgridtab_t tab2{};
  EXPECT_EQ(mesgridOpen(&lib, &tab2, ecb, &req), hs_rc(0x80000000));
  lines = host.log();
  EXPECT_TRUE(has("TRACE: mesgridOpen returning rc=0x80000000"));
}

// The same opens on a grid of node processes (the tests' node program, one local process per node).
// The grid of node processes: the run-time kernel's own grid extensions, reached as the module reaches them
// (the grid layer has no root of its own and asks the host's extension manager for "qvgrid", which the test
// host hands out over the process's kernel); the kernel's grid client starts the node program VORN_GRIDNODE
// names, one process per node.
// A column text that cannot be copied fails the definition: the journal's two lines, the column's copies
// freed, and nothing of the definition kept (every block of the pool is back).
TEST_F(MesGridOpen, AColumnTextNotCopiedFailsTheDefinition) {
  mesgridtab_t tab{};
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
  hpxcol_t cols[2]{};
  char names[2][96] = {{'A'}, {'B'}};
  for (int i = 0; i < 2; ++i) {
    cols[i].type = 1;
    cols[i].length = 8;
    cols[i].offset = 8 * i;
    cols[i].name = names[i];
    cols[i].namelen = 1;
    cols[i].fmtname = names[i] + 32;
    cols[i].number = i + 1;
  }
  hpxcol_t *ptrs[2] = {&cols[0], &cols[1]};
  alignas(8) unsigned char rec[704] = {};
  hpxcol_t **pp = ptrs;
  const int32_t ncols = 2;
  std::memcpy(rec + 112, &pp, sizeof pp);
  std::memcpy(rec + 392, &ncols, 4);
  auto *pool = static_cast<gridkern::Pool *>(ecb->pool);
  const size_t before = pool->blocks.size();
  // The descriptors, column A's two texts, then column B's name fails.
  pool->failafter = 3;
  EXPECT_EQ(mesgridDefe(&tab, reinterpret_cast<hpxmrec_t *>(rec), &tab), hs_rc(0x803fc002));
  pool->failafter = -1;
  EXPECT_EQ(pool->blocks.size(), before);
  EXPECT_EQ(tab.cols, nullptr);
  EXPECT_EQ(ptrs[1], &cols[1]);  // the column that failed still names the host's own descriptor
  const auto &texts = static_cast<gridkern::Journal *>(ecb->journal)->texts;
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "ERROR: 0x803fc002");
  EXPECT_EQ(texts.back(), "Failed to make a copy of a NAMESTR");
}

// The set-up asks the grid for its environment first; a grid that cannot give it fails the set-up before
// any command reaches the grid.
TEST_F(MesGridOpen, SetupFailsWhenTheGridGivesNoEnvironment) {
  mesgridtab_t tab{};
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
  auto *g = static_cast<gridkern::Grid *>(lib.grid);
  g->failenv = 1;
  alignas(8) unsigned char rec[704] = {};
  const size_t before = g->events.size();
  EXPECT_EQ(mesgridSetup(&tab, reinterpret_cast<hpxmrec_t *>(rec)), hs_rc(0x80000000));
  ASSERT_EQ(g->events.size(), before + 1);
  EXPECT_EQ(g->events.back(), "env");
  EXPECT_EQ(host.rowbinds.size(), 0u);
  g->failenv = 0;
  mesgriddist_t d{};
  (void)mesgridClose(&tab, &d);
  hpxgridbuffree(&d);
}

struct MesGridNodes : MesGridOpen {
  std::string dir;
  void SetUp() override {
    MesGridOpen::SetUp();
    ASSERT_EQ(hsgblinit(), 0);
    host.gridroot = hsgridroot();
    ASSERT_NE(host.gridroot, nullptr);
    mesgridkernset(nullptr);
    char tmpl[] = "gridkernel.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("VORN_GRIDNODE", (hostenv::bindir() + "/../standin/gridnode").c_str(), 1);
    setenv("VORN_GRIDLOGS", dir.c_str(), 1);
  }
  void TearDown() override {
    MesGridOpen::TearDown();
    unsetenv("VORN_GRIDNODE");
    unsetenv("VORN_GRIDLOGS");
    std::system(("rm -rf " + dir).c_str());
  }
  strings nodelog(const std::string &machine) { return hostenv::lines(dir + "/" + machine + ".log"); }
};

TEST_F(MesGridNodes, FirstOpenStartsTheNodesAndTheStopEndsThem) {
  mesgridtab_t tab{}, tab2{};
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
  EXPECT_EQ(tab.tableid, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(lib.hostinfo)), "gridnode-host");
  for (const auto &n : nodes) EXPECT_EQ(n.shortlen, 2);
  ASSERT_EQ(mesgridOpen(&lib, &tab2, ecb, &req), 0);
  EXPECT_EQ(tab2.tableid, 2);
  EXPECT_EQ(mesgridCloseLib(&lib), 0);  // returns once the nodes ended
  const strings open = {"OPEN TABLE1 blocksize 1048576", "PATH /data/lib", "PATH /node/n1.x", "PATH /node/n2",
                        "PATH /node/n3"};
  strings first = {"START node 0 of 3", "INIT locale en_US flags 0", "HOSTINFO", "NODE port 7000 domain /dom/0",
                   "NODE port 7001 domain /dom/1", "NODE port 7002 domain /dom/2"};
  first.insert(first.end(), open.begin(), open.end());
  first.push_back("TABLE 1");
  first.insert(first.end(), open.begin(), open.end());
  first.insert(first.end(), {"TABLE 2", "STOP", "END"});
  EXPECT_EQ(nodelog("n1.x"), first);
  // The other nodes receive the same commands and records and answer nothing.
  strings other = {"START node 1 of 3", "INIT locale en_US flags 0", "NODE port 7000 domain /dom/0",
                   "NODE port 7001 domain /dom/1", "NODE port 7002 domain /dom/2"};
  other.insert(other.end(), open.begin(), open.end());
  other.insert(other.end(), open.begin(), open.end());
  other.insert(other.end(), {"STOP", "END"});
  EXPECT_EQ(nodelog("n2"), other);
  other[0] = "START node 2 of 3";
  EXPECT_EQ(nodelog("n3"), other);
}

TEST_F(MesGridNodes, EngineEndStopsTheGridOfALibraryStillAssigned) {
  mesgridtab_t tab{};
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
  ASSERT_NE(lib.grid, nullptr);
  // The engine ends while the libref is still assigned: the library's grid stops as at its clear, and the
  // record keeps nothing the end frees (the grid handle dies with the grid client, the machine list with
  // the pool, the control block with the engine).
  hpxgridterm(ecb);
  EXPECT_EQ(lib.started, 0);
  EXPECT_EQ(lib.grid, nullptr);
  EXPECT_EQ(lib.link, nullptr);
  EXPECT_EQ(lib.machines, nullptr);
  EXPECT_EQ(lib.gridenc, nullptr);
  EXPECT_EQ(lib.ecb, nullptr);
  for (const char *n : {"n1.x", "n2", "n3"}) {
    ASSERT_GE(nodelog(n).size(), 2u) << n;
    EXPECT_EQ(nodelog(n).end()[-2], "STOP") << n;
    EXPECT_EQ(nodelog(n).back(), "END") << n;
  }
  // The libref's clear after the end (the fixture's, once the control block is gone) touches nothing freed.
  std::memset(static_cast<void *>(ecb), 0xA5, sizeof *ecb);
  std::free(ecb);
  ecb = static_cast<mesgridecb_t *>(std::calloc(1, sizeof(mesgridecb_t)));
  EXPECT_EQ(mesgridCloseLib(&lib), 0);
}

// Two libraries' grids on one engine: clearing one unlinks only it; the engine's end stops the other.
TEST_F(MesGridNodes, EngineEndStopsOnlyTheGridsStillRunning) {
  mesgridtab_t tab{}, tab2{};
  mesgridlib_t other{};
  other.libref = "OTHER";
  other.libreflen = 5;
  other.path = "/data/other";
  other.pathlen = 11;
  other.nodes = lib.nodes;
  other.nnodes = lib.nnodes;
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
  ASSERT_EQ(mesgridOpen(&other, &tab2, ecb, &req), 0) << ::testing::PrintToString(numbers());
  EXPECT_EQ(mesgridCloseLib(&lib), 0);
  EXPECT_EQ(lib.grid, nullptr);
  ASSERT_NE(other.grid, nullptr);
  hpxgridterm(ecb);
  EXPECT_EQ(other.grid, nullptr);
  EXPECT_EQ(other.started, 0);
  EXPECT_EQ(other.ecb, nullptr);
  EXPECT_EQ(mesgridCloseLib(&other), 0);
}

TEST_F(MesGridNodes, MissingNodeProgramFailsTheStart) {
  setenv("VORN_GRIDNODE", (dir + "/nosuchprogram").c_str(), 1);
  mesgridtab_t tab{};
  EXPECT_NE(mesgridOpen(&lib, &tab, ecb, &req), 0);
  EXPECT_EQ(numbers(), (std::vector<int32_t>{531, 512, 515}));
  EXPECT_EQ(lib.started, 0);
  EXPECT_EQ(lib.grid, nullptr);
  EXPECT_EQ(lib.machines, nullptr);
}

// The host's extension manager hands out the grid's objects by name (the objects the DISTMAP statement
// uses) over the same root; a host without a grid root gives none, and the grid layer then has no kernel.
TEST_F(MesGridNodes, HostExtensionManagerHandsOutTheGridObjects) {
  mcnextmgr_t *x = host.ctx()->extmgr;
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->load(x, u"qvgrid", 6, host.ctx()->pool), host.gridroot);
  for (const char16_t *n : {u"qvperf", u"qvequ", u"qvmescl", u"qvvrnmpiclient"}) {
    int32_t len = 0;
    while (n[len] != 0) ++len;
    auto *e = static_cast<mgext_t *>(x->load(x, n, len, host.ctx()->pool));
    ASSERT_NE(e, nullptr);
    e->destroy(e);
  }
  EXPECT_EQ(x->load(x, u"qvels", 5, host.ctx()->pool), nullptr);
  host.gridroot = nullptr;
  EXPECT_EQ(x->load(x, u"qvgrid", 6, host.ctx()->pool), nullptr);
  EXPECT_EQ(mesgridkernel(), nullptr);
  EXPECT_NE(mesgridInit(ecb), 0);
  EXPECT_EQ(numbers(), (std::vector<int32_t>{559}));
}

}  // namespace

// The host's side of the data path: the host member record (row pointer at 32, the row counter's pointer at
// 688) and slot 50's row record (the member record, the row number at 32).
struct HostRows {
  alignas(8) unsigned char rec[704] = {};
  alignas(8) unsigned char wreq[40] = {};
  int64_t count = -1;
  HostRows() {
    int64_t *c = &count;
    std::memcpy(rec + 688, &c, sizeof c);
    void *r = rec;
    std::memcpy(wreq, &r, sizeof r);
  }
  unsigned char *slot() const {
    unsigned char *p = nullptr;
    std::memcpy(&p, rec + 32, sizeof p);
    return p;
  }
  int64_t rowno() const {
    int64_t v = 0;
    std::memcpy(&v, wreq + 32, sizeof v);
    return v;
  }
};

// Opens a table on the grid with the given options and sets up its transfer buffers and work stream. The
// tests run in the scratch directory, where the close writes the distribution map.
struct MesGridRows : MesGridNodes {
  std::string old;
  std::vector<mesgriddist_t> dists;
  void SetUp() override {
    MesGridNodes::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old = cwd;
    dir = old + "/" + dir;
    setenv("VORN_GRIDLOGS", dir.c_str(), 1);
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    for (auto &d : dists) hpxgridbuffree(&d);
    ASSERT_EQ(chdir(old.c_str()), 0);
    MesGridNodes::TearDown();
  }
  void opentab(mesgridtab_t &tab, const std::string &opts, int64_t rowlen) {
    ds = hpxdsopt_t{};
    ds.partsize = -1;
    ds.ioblocksize = 65536;
    ds.threadnum = 4;
    if (!opts.empty()) options(opts);
    ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
    ASSERT_EQ(mesgridbufs(&tab, rowlen), 0);
  }
  // Closes the table on the nodes (their row counts go to their logs); the result is kept.
  mesgriddist_t &closetab(mesgridtab_t &tab) {
    dists.emplace_back();
    EXPECT_EQ(mesgridClose(&tab, &dists.back()), 0) << ::testing::PrintToString(numbers());
    EXPECT_EQ(tab.bufsize, 0);
    return dists.back();
  }
  // Row i of 100 bytes: the row number at 0, its key (number % 7) at 8.
  static void putrow(unsigned char *row, int64_t i) {
    std::memset(row, 'r', 100);
    const int64_t key = i % 7;
    std::memcpy(row, &i, 8);
    std::memcpy(row + 8, &key, 8);
  }
  // Writes rows 1..n.
  void write(mesgridtab_t &tab, HostRows &h, int64_t n) {
    ASSERT_EQ(mesgridLoad(&tab, h.rec), 0);
    EXPECT_EQ(h.count, 0);
    for (int64_t i = 1; i <= n; ++i) {
      putrow(h.slot(), i);
      ASSERT_EQ(hpxgridflush(&tab, h.wreq), 0) << i;
      ASSERT_EQ(h.rowno(), i);
    }
    EXPECT_EQ(h.count, n);
  }
};

TEST_F(MesGridRows, AMillionRowsReachThreeNodesByBlockByRowNumberAndByKey) {
  constexpr int64_t kRows = 1000000;
  // An output open takes ROUNDROBIN only (LINEAR refuses an output's append, BYGROUP wants its variables
  // among the columns): the other two types are set on the open table.
  struct Case {
    std::string opts;
    uint64_t type;
  };
  const std::vector<Case> cases = {{"DISTTYPE=ROUNDROBIN DISTBLOCKSIZE=1048576", MG_ROUNDROBIN},
                                   {"DISTBLOCKSIZE=1048576", MG_LINEAR},
                                   {"DISTBLOCKSIZE=1048576", MG_BYGROUP}};
  std::vector<std::vector<int64_t>> counts;
  const mgwskey_t key{8, 8};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opts);
    mesgridtab_t tab{};
    opentab(tab, c.opts, 100);
    tab.opts->disttype = c.type;
    if (c.type == MG_LINEAR) tab.opts->obscount = kRows;
    if (c.type == MG_BYGROUP) {
      tab.ws.route.keys = &key;
      tab.ws.route.nkeys = 1;
    }
    EXPECT_EQ(tab.bufsize, 1048500);  // 10485 rows of 100 bytes
    ASSERT_EQ(mesgridwsstart(&tab), 0);
    HostRows h;
    write(tab, h, 10484);
    EXPECT_EQ(tab.ws.handovers, 0);
    // The 10485th row fills the buffer and hands it over; the 10486th lands at the start of the next one.
    putrow(h.slot(), 10485);
    ASSERT_EQ(hpxgridflush(&tab, h.wreq), 0);
    EXPECT_EQ(h.rowno(), 10485);
    EXPECT_EQ(tab.ws.handovers, 1);  // the lowest free buffer is next: buffer 0 again when already sent
    EXPECT_EQ(tab.rowbase, 10486);
    EXPECT_EQ(h.slot(), static_cast<unsigned char *>(tab.ws.bufs[tab.ws.cur]));
    putrow(h.slot(), 10486);
    ASSERT_EQ(hpxgridflush(&tab, h.wreq), 0);
    EXPECT_EQ(h.rowno(), 10486);
    // Every row gets its own number, across every hand-over.
    int64_t wrong = 0;
    for (int64_t r = 10487; r <= kRows; ++r) {
      putrow(h.slot(), r);
      ASSERT_EQ(hpxgridflush(&tab, h.wreq), 0) << r;
      if (wrong == 0 && h.rowno() != r) wrong = r;
    }
    EXPECT_EQ(wrong, 0) << "the first row numbered wrongly";
    EXPECT_EQ(h.rowno(), kRows);
    closetab(tab);
    std::vector<int64_t> n(tab.ws.noderows, tab.ws.noderows + 3);
    EXPECT_EQ(n[0] + n[1] + n[2], kRows);
    for (int64_t v : n) EXPECT_GT(v, 0);
    EXPECT_EQ(tab.ws.noderows[3], 0);
    counts.push_back(n);
  }
  // LINEAR: consecutive runs of ceil(1M / 3) rows.
  EXPECT_EQ(counts[1], (std::vector<int64_t>{333334, 333334, 333332}));
  // ROUNDROBIN: whole blocks of 10485 rows, one node after the other (96 blocks, the last one short).
  EXPECT_EQ(counts[0], (std::vector<int64_t>{32 * 10485, 32 * 10485, kRows - 64 * 10485}));
  // The last close's result: one member per node, each matched to its node; the map file of TABLE1.
  const mesgriddist_t &d = dists.back();
  ASSERT_EQ(d.count, 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(d.members[i].name), "table1_" + std::to_string(i + 1));
    EXPECT_EQ(d.members[i].node, &nodes[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(std::string(d.tablename, static_cast<size_t>(d.tablenamelen)), "TABLE1");
  std::ifstream map(dir + "/table1.xml");
  std::vector<std::string> lines;
  for (std::string l; std::getline(map, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 48u);
  EXPECT_EQ(lines[1], "<DistributedTable Name=\"table1\">");
  EXPECT_EQ(lines[5], "      <Name>TABLE1</Name>");
  EXPECT_EQ(lines[9], "      <Host>n1.x</Host>");
  EXPECT_EQ(lines[10], "      <Path>/node/n1.x</Path>");
  EXPECT_EQ(lines[17], "            <Name>P1</Name>");
  EXPECT_EQ(mesgridCloseLib(&lib), 0);
  // Every node logged what it received, and its file holds those rows.
  for (size_t node = 0; node < 3; ++node) {
    SCOPED_TRACE(node);
    std::vector<std::string> closes;
    for (const auto &l : nodelog(hosts[node]))
      if (l.rfind("CLOSE rows ", 0) == 0) closes.push_back(l);
    ASSERT_EQ(closes.size(), 3u);
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(closes[c], "CLOSE rows " + std::to_string(counts[c][node]));
    std::ifstream f(dir + "/" + hosts[node] + ".log.rows", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const int64_t total = counts[0][node] + counts[1][node] + counts[2][node];
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), total * 100);
    // The BYGROUP table's rows (last in the file): each key on one node only, so every key seen here
    // is one whose rows all came here.
    const int64_t from = (counts[0][node] + counts[1][node]) * 100;
    std::vector<int64_t> perkey(7, 0);
    for (int64_t at = from; at < total * 100; at += 100) {
      int64_t k = -1;
      std::memcpy(&k, bytes.data() + at + 8, 8);
      ASSERT_TRUE(k >= 0 && k < 7);
      ++perkey[static_cast<size_t>(k)];
    }
    std::vector<int64_t> all(7, 0);
    for (int64_t r = 1; r <= kRows; ++r) ++all[static_cast<size_t>(r % 7)];
    for (size_t k = 0; k < 7; ++k) {
      if (perkey[k] != 0) {
        EXPECT_EQ(perkey[k], all[k]) << k;
      }
    }
  }
}

// DISTCOMPRESS (on unless turned off) starts the compression stream: its frames carry the rows coded with
// the run-length codec and the nodes expand them, so both tables' node files hold the same rows, whole.
TEST_F(MesGridRows, CompressionStreamCodesRowsTheNodesExpand) {
  constexpr int64_t kRows = 100000;
  std::vector<std::vector<int64_t>> counts;
  for (const bool coded : {true, false}) {
    SCOPED_TRACE(coded);
    mesgridtab_t tab{};
    opentab(tab, std::string("DISTTYPE=ROUNDROBIN DISTBLOCKSIZE=65536") + (coded ? "" : " DISTCOMPRESS=NO"), 100);
    EXPECT_EQ((tab.opts->append & MG_COMPRESS) != 0, coded);
    ASSERT_EQ(mesgridwsstart(&tab), 0);
    HostRows h;
    write(tab, h, kRows);
    closetab(tab);
    counts.emplace_back(tab.ws.noderows, tab.ws.noderows + 3);
  }
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_EQ(mesgridCloseLib(&lib), 0);
  for (size_t node = 0; node < 3; ++node) {
    SCOPED_TRACE(node);
    const int64_t n = counts[0][node];
    std::vector<std::string> coded;
    for (const auto &l : nodelog(hosts[node]))
      if (l.rfind("CODED frames ", 0) == 0) coded.push_back(l);
    // Only the first table's frames were coded; its rows of mostly equal bytes shrink to well under a third.
    ASSERT_EQ(coded.size(), 1u);
    long long frames = 0, packed = 0, plain = 0;
    ASSERT_EQ(std::sscanf(coded[0].c_str(), "CODED frames %lld bytes %lld of %lld", &frames, &packed, &plain), 3);
    EXPECT_EQ(plain, n * 100);
    EXPECT_GT(frames, 0);
    EXPECT_LT(packed * 3, plain);
    std::ifstream f(dir + "/" + hosts[node] + ".log.rows", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), 2 * n * 100);
    int64_t sums[2] = {0, 0};
    unsigned char want[100];
    for (int64_t at = 0; at < 2 * n; ++at) {
      int64_t r = 0;
      std::memcpy(&r, bytes.data() + at * 100, 8);
      putrow(want, r);
      ASSERT_EQ(std::memcmp(bytes.data() + at * 100, want, 100), 0) << at;
      sums[at < n ? 0 : 1] += r;
    }
    EXPECT_EQ(sums[0], sums[1]);
  }
}

TEST_F(MesGridRows, LinearRowsBeyondTheCountFail) {
  mesgridtab_t tab{};
  opentab(tab, "", 100);
  tab.opts->disttype = MG_LINEAR;
  tab.opts->obscount = 100;
  ASSERT_EQ(mesgridwsstart(&tab), 0);
  HostRows h;
  write(tab, h, 100);
  EXPECT_EQ(hpxgridflush(&tab, h.wreq), hs_rc(0x80000000));
  EXPECT_EQ(h.rowno(), 101);
  EXPECT_EQ(numbers(), (std::vector<int32_t>{527}));
  closetab(tab);
  EXPECT_EQ(std::vector<int64_t>(tab.ws.noderows, tab.ws.noderows + 3), (std::vector<int64_t>{34, 34, 32}));
}

TEST_F(MesGridRows, AnOversizedBufferBlockFailsCleanly) {
  struct Case {
    std::string opts;
    int64_t rowlen;
  };
  // 2147483647 buffers of 1 MiB; and one block just over the 1 GiB cap.
  for (const Case &c : {Case{"CLIENTBLOCKNO=2147483647 DISTBLOCKSIZE=1048576", 100},
                        Case{"CLIENTBLOCKNO=1025 DISTBLOCKSIZE=1048576", 1}}) {
    SCOPED_TRACE(c.opts);
    host.messages_.clear();
    ds = hpxdsopt_t{};
    ds.partsize = -1;
    options(c.opts);
    mesgridtab_t tab{};
    ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0);
    EXPECT_EQ(mesgridbufs(&tab, c.rowlen), hs_rc(0x80000000));
    EXPECT_EQ(numbers(), (std::vector<int32_t>{526}));
    EXPECT_EQ(tab.ws.bufs, nullptr);
    EXPECT_EQ(tab.bufsize, 0);
  }
  // 1024 such buffers make exactly 1 GiB, which is allowed.
  ds = hpxdsopt_t{};
  ds.partsize = -1;
  options("CLIENTBLOCKNO=1024 DISTBLOCKSIZE=1048576");
  mesgridtab_t tab{};
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0);
  EXPECT_EQ(mesgridbufs(&tab, 1), 0);
  EXPECT_EQ(tab.bufsize, 1048576);
  mesgridbuffree(&tab);
}

// The distribution information the close reads, scripted on the tests' grid: every count and length is
// bounded before it sizes anything, and a member must name a node of the library.
struct CloseReply {
  std::vector<unsigned char> b;
  void num(int32_t v) {
    const auto *p = reinterpret_cast<const unsigned char *>(&v);
    b.insert(b.end(), p, p + 4);
  }
  void text(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
  // A whole reply: members on hosts, one cluster each with no partition, the table name.
  static CloseReply make(const std::vector<std::string> &members, const std::vector<std::string> &hosts,
                         int32_t tablelen = 4) {
    CloseReply r;
    r.num(static_cast<int32_t>(2 * members.size()));
    for (const auto &m : members) r.num(static_cast<int32_t>(m.size()));
    for (const auto &h : hosts) r.num(static_cast<int32_t>(h.size()));
    for (const auto &m : members) r.text(m);
    for (const auto &h : hosts) r.text(h);
    for (size_t i = 0; i < members.size(); ++i) r.num(1);
    for (size_t i = 0; i < members.size(); ++i) r.num(2);
    for (size_t i = 0; i < members.size(); ++i) r.text("c" + std::to_string(i));
    for (size_t i = 0; i < members.size(); ++i) r.num(0);
    unsigned char block[68] = {};
    const char16_t name[] = u"BIGT";
    std::memcpy(block, name, 8);
    std::memcpy(block + 64, &tablelen, 4);
    r.b.insert(r.b.end(), block, block + 68);
    return r;
  }
};

TEST_F(MesGridOpen, CloseTakesOnlyABoundedDistribution) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char tmpl[] = "/tmp/gridclose.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  struct Case {
    const char *what;
    CloseReply reply;
    std::vector<int32_t> msgs;  // of set 611 after the open's
    bool ok;
  };
  CloseReply odd;
  odd.num(3);
  CloseReply many;
  many.num(2 * 5000);
  CloseReply longname;
  longname.num(2);
  longname.num(0x7fffffff);
  longname.num(2);
  CloseReply clusters;  // two members with 60000 clusters each
  clusters.num(4);
  for (int i = 0; i < 4; ++i) clusters.num(2);
  clusters.text("m1m2n2n3");
  clusters.num(60000);
  clusters.num(60000);
  CloseReply negative;
  negative.num(2);
  negative.num(-1);
  negative.num(2);
  std::vector<Case> cases = {
      {"whole", CloseReply::make({"m_1", "m_2"}, {"N2", "n3"}), {}, true},
      {"odd count", odd, {}, false},
      {"too many members", many, {}, false},
      {"a name length beyond any name", longname, {}, false},
      {"a negative length", negative, {}, false},
      {"too many clusters", clusters, {}, false},
      {"a short reply", CloseReply{{1, 0}}, {}, false},
      {"table name too long", CloseReply::make({"m_1"}, {"n2"}, 40), {560}, false},
      {"no node of that host", CloseReply::make({"m_1"}, {"elsewhere"}), {524}, false},
      {"member name over 32", CloseReply::make({std::string(33, 'm')}, {"n2"}), {522}, false},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    mesgridtab_t tab{};
    ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0);
    auto *g = static_cast<gridkern::Grid *>(lib.grid);
    g->replies = c.reply.b;
    g->replyat = 0;
    g->scripted = true;
    host.messages_.clear();
    mesgriddist_t dist{};
    const hs_rc_t rc = mesgridClose(&tab, &dist);
    g->scripted = false;
    EXPECT_EQ(numbers(), c.msgs);
    if (c.ok) {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(dist.count, 2);
      EXPECT_EQ(std::string(dist.members[0].name), "m_1");
      EXPECT_EQ(dist.members[0].node, &nodes[1]);  // "N2" is n2, letter case aside
      EXPECT_EQ(dist.members[1].node, &nodes[2]);
      EXPECT_EQ(std::string(dist.tablename, static_cast<size_t>(dist.tablenamelen)), "BIGT");
      struct stat st {};
      EXPECT_EQ(stat("table1.xml", &st), 0);
    } else {
      EXPECT_EQ(rc, hs_rc(0x80000000));
    }
    hpxgridbuffree(&dist);
    EXPECT_EQ(dist.members, nullptr);
  }
  ASSERT_EQ(chdir(cwd), 0);
  std::system((std::string("rm -rf ") + tmpl).c_str());
}

// The whole grid path of an output table as the member slots drive it: the columns defined, the set-up
// (the BYGROUP variable found among them), the load, rows through slot 50's flush, the close.
TEST_F(MesGridRows, ByGroupTableFromDefinitionToClose) {
  constexpr int64_t kRows = 100000;
  mesgridtab_t tab{};
  ds = hpxdsopt_t{};
  ds.partsize = -1;
  options("DISTTYPE=BYGROUP DISTVARNAME=K DISTBLOCKSIZE=65536");
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
  // Two columns: X (numeric, the row number) at 0 and K (character, the key) at 8, in rows of 100 bytes.
  hpxcol_t cols[2]{};
  char names[2][96] = {{'X'}, {'K'}};
  for (int i = 0; i < 2; ++i) {
    cols[i].type = static_cast<uint8_t>(i == 0 ? 1 : 2);
    cols[i].offset = 8 * i;
    cols[i].length = 8;
    cols[i].name = names[i];
    cols[i].namelen = 1;
    cols[i].number = i + 1;
  }
  hpxcol_t *ptrs[2] = {&cols[0], &cols[1]};
  HostRows h;
  const int32_t rowlen = 100, ncols = 2;
  hpxcol_t **pp = ptrs;
  std::memcpy(h.rec + 64, &rowlen, 4);
  std::memcpy(h.rec + 112, &pp, sizeof pp);
  std::memcpy(h.rec + 392, &ncols, 4);
  auto *rec = reinterpret_cast<hpxmrec_t *>(h.rec);
  ASSERT_EQ(mesgridDefe(&tab, rec, &tab), 0);
  ASSERT_EQ(mesgridSetup(&tab, rec), 0) << ::testing::PrintToString(numbers());
  EXPECT_EQ(tab.rowlen, 100);
  EXPECT_EQ(tab.bufsize, 65500);
  EXPECT_EQ(tab.ws.route.nkeys, 1);
  uint32_t flags = 0;
  std::memcpy(&flags, h.rec + 232, 4);
  EXPECT_EQ(flags & 1u, 1u);
  write(tab, h, kRows);
  mesgriddist_t &d = closetab(tab);
  EXPECT_EQ(d.count, 3);
  const int64_t sum = tab.ws.noderows[0] + tab.ws.noderows[1] + tab.ws.noderows[2];
  EXPECT_EQ(sum, kRows);
  EXPECT_EQ(mesgridCloseLib(&lib), 0);
  std::vector<int> owner(7, -1);
  int64_t seen = 0;
  for (size_t node = 0; node < 3; ++node) {
    SCOPED_TRACE(node);
    const auto log = nodelog(hosts[node]);
    EXPECT_NE(std::find(log.begin(), log.end(), "SETUP type 4 vars 1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "COLS 2 rowlen 100 X K"), log.end());
    std::ifstream f(dir + "/" + hosts[node] + ".log.rows", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at + 100 <= bytes.size(); at += 100) {
      int64_t k = -1;
      std::memcpy(&k, bytes.data() + at + 8, 8);
      ASSERT_TRUE(k >= 0 && k < 7);
      if (owner[static_cast<size_t>(k)] < 0) owner[static_cast<size_t>(k)] = static_cast<int>(node);
      EXPECT_EQ(owner[static_cast<size_t>(k)], static_cast<int>(node)) << "key " << k << " on two nodes";
      ++seen;
    }
  }
  EXPECT_EQ(seen, kRows);
}

// The columns the grid table defines are the module's own copies: the host's descriptor pointers and its
// column layout name them, their texts live in blocks of their own (the host's areas may go), and the
// set-up sends the copies' names to the nodes.
TEST_F(MesGridRows, DefinedColumnsAreCopiesTheHostReadsThrough) {
  mesgridtab_t tab{};
  ds = hpxdsopt_t{};
  ds.partsize = -1;
  options("DISTTYPE=ROUNDROBIN DISTBLOCKSIZE=65536");
  ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
  hpxcol_t cols[2]{};
  char names[2][96] = {};
  char label[256] = "the key";
  for (int i = 0; i < 2; ++i) {
    std::memset(names[i], ' ', 96);
    names[i][0] = i == 0 ? 'X' : 'K';
    std::memcpy(names[i] + 32, "BEST", 4);
    std::memcpy(names[i] + 64, "F", 1);
    cols[i].type = static_cast<uint8_t>(i == 0 ? 1 : 2);
    cols[i].offset = 8 * i;
    cols[i].length = 8 + 4 * i;
    cols[i].name = names[i];
    cols[i].namelen = 1;
    cols[i].fmtname = names[i] + 32;
    cols[i].fmtlen = 4;
    cols[i].infname = names[i] + 64;
    cols[i].inflen = 1;
    cols[i].number = i + 1;
  }
  cols[1].label = label;
  cols[1].labellen = 7;
  hpxcol_t *ptrs[2] = {&cols[0], &cols[1]};
  alignas(8) unsigned char layout[24] = {};
  HostRows h;
  const int32_t rowlen = 100, ncols = 2;
  hpxcol_t **pp = ptrs;
  unsigned char *lp = layout;
  std::memcpy(h.rec + 64, &rowlen, 4);
  std::memcpy(h.rec + 104, &lp, sizeof lp);
  std::memcpy(h.rec + 112, &pp, sizeof pp);
  std::memcpy(h.rec + 392, &ncols, 4);
  auto *rec = reinterpret_cast<hpxmrec_t *>(h.rec);
  ASSERT_EQ(mesgridDefe(&tab, rec, &tab), 0);
  auto *mine = static_cast<hpxcol_t *>(tab.cols);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ptrs[i], &mine[i]);
    EXPECT_NE(mine[i].name, names[i]);
    EXPECT_NE(mine[i].fmtname, names[i] + 32);
    EXPECT_EQ(std::string(mine[i].name, 32), std::string(1, i == 0 ? 'X' : 'K') + std::string(31, ' '));
    EXPECT_EQ(std::string(mine[i].fmtname, 32), "BEST" + std::string(28, ' '));
    EXPECT_EQ(std::string(mine[i].infname, 32), "F" + std::string(31, ' '));
    int32_t off = -1, len = -1;
    std::memcpy(&off, layout + 12 * i, 4);
    std::memcpy(&len, layout + 12 * i + 4, 4);
    EXPECT_EQ(off, 8 * i);
    EXPECT_EQ(len, 8 + 4 * i);
    EXPECT_EQ(layout[12 * i + 10], i == 0 ? 1 : 2);
  }
  EXPECT_EQ(mine[0].label, nullptr);
  ASSERT_NE(mine[1].label, nullptr);
  EXPECT_NE(mine[1].label, label);
  EXPECT_EQ(std::string(mine[1].label, 7), "the key");
  // The host's own areas go: the set-up still names the columns from the copies.
  std::memset(names, 'Z', sizeof names);
  std::memset(label, 'Z', sizeof label);
  ASSERT_EQ(mesgridSetup(&tab, rec), 0) << ::testing::PrintToString(numbers());
  write(tab, h, 100);
  closetab(tab);
  EXPECT_EQ(tab.cols, nullptr);
  EXPECT_EQ(mesgridCloseLib(&lib), 0);
  const auto log = nodelog(hosts[0]);
  EXPECT_NE(std::find(log.begin(), log.end(), "COLS 2 rowlen 100 X K"), log.end());
}

// The set-up binds the host's rows to the first buffer and, at its end, to the current one. A host that
// answers with a layout has its numbers (with their terminator) sent to the grid; one whose grid and client
// row lengths differ fails the set-up with the host log's line.
TEST_F(MesGridRows, SetupBindsTheHostRowsAndSendsTheirNumbers) {
  static const int32_t nums[] = {5, 7, 0};
  struct Case {
    int32_t answer, gridlen, clientlen;
    hs_rc_t rc;
    const char *bind;  // the node's line, or null for none
  } const cases[] = {
      {1, 0, 0, 0, nullptr},
      {2, 100, 100, 0, "BIND 3 5 7 0"},
      {2, 100, 96, hs_rc(0x803fc009), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer * 1000 + c.clientlen);
    mesgridtab_t tab{};
    ds = hpxdsopt_t{};
    ds.partsize = -1;
    options("DISTTYPE=ROUNDROBIN DISTBLOCKSIZE=65536");
    ASSERT_EQ(mesgridOpen(&lib, &tab, ecb, &req), 0) << ::testing::PrintToString(numbers());
    hpxcol_t col{};
    char name[96] = {'X'};
    col.type = 1;
    col.length = 8;
    col.name = name;
    col.namelen = 1;
    col.number = 1;
    hpxcol_t *ptrs[1] = {&col};
    HostRows h;
    const int32_t rowlen = 100, ncols = 1;
    hpxcol_t **pp = ptrs;
    std::memcpy(h.rec + 64, &rowlen, 4);
    std::memcpy(h.rec + 112, &pp, sizeof pp);
    std::memcpy(h.rec + 392, &ncols, 4);
    auto *rec = reinterpret_cast<hpxmrec_t *>(h.rec);
    host.rowbinds.clear();
    host.rowbindwords.clear();
    host.rowanswer = c.answer;
    host.rowlayout = {c.gridlen, c.clientlen, nums};
    // The record's three-word area holds the host's own words, except during the set-up's binding, when
    // it holds the grid environment's: the node count, the host side's rank after the nodes, 0.
    const std::array<uint32_t, 3> own = {0xA1A1A1A1u, 0xB2B2B2B2u, 0xC3C3C3C3u};
    std::memcpy(h.rec + 244, own.data(), sizeof own);
    ASSERT_EQ(mesgridDefe(&tab, rec, &tab), 0);
    EXPECT_EQ(mesgridSetup(&tab, rec), c.rc);
    ASSERT_EQ(host.rowbindwords.size(), 2u);
    EXPECT_EQ(host.rowbindwords[0], (std::array<uint32_t, 3>{3, 3, 0}));
    EXPECT_EQ(host.rowbindwords[1], own);
    EXPECT_EQ(std::memcmp(h.rec + 244, own.data(), sizeof own), 0);
    ASSERT_EQ(host.rowbinds.size(), 2u);
    EXPECT_EQ(host.rowbinds[0], (std::pair<int32_t, void *>{1, tab.ws.bufs[0]}));
    EXPECT_EQ(host.rowbinds[1], (std::pair<int32_t, void *>{3, tab.ws.bufs[tab.ws.cur]}));
    const auto hl = host.log();
    const bool said = std::find(hl.begin(), hl.end(), "obslen grid 100 must == obslen client 96.") != hl.end();
    EXPECT_EQ(said, c.rc != 0);
    if (c.rc == 0) {
      write(tab, h, 1000);
      closetab(tab);
      EXPECT_EQ(tab.ws.noderows[0] + tab.ws.noderows[1] + tab.ws.noderows[2], 1000);
    } else {
      mesgriddist_t d{};
      (void)mesgridClose(&tab, &d);
      hpxgridbuffree(&d);
    }
  }
  EXPECT_EQ(mesgridCloseLib(&lib), 0);
  for (size_t node = 0; node < 3; ++node) {
    std::vector<std::string> binds;
    for (const auto &l : nodelog(hosts[node]))
      if (l.rfind("BIND ", 0) == 0) binds.push_back(l);
    EXPECT_EQ(binds, std::vector<std::string>{"BIND 3 5 7 0"}) << node;
  }
}

// A buffer the work stream cannot route (a key column beyond the row) fails a later hand-over or, at the
// latest, the close: no failed buffer passes for sent.
TEST_F(MesGridRows, ABufferTheStreamFailedFailsTheTable) {
  mesgridtab_t tab{};
  opentab(tab, "DISTBLOCKSIZE=65536", 100);
  const mgwskey_t bad{95, 10};
  tab.opts->disttype = MG_BYGROUP;
  tab.ws.route.keys = &bad;
  tab.ws.route.nkeys = 1;
  ASSERT_EQ(mesgridwsstart(&tab), 0);
  HostRows h;
  ASSERT_EQ(mesgridLoad(&tab, h.rec), 0);
  hs_rc_t rc = 0;
  for (int64_t i = 1; i <= 10000 && rc == 0; ++i) {
    putrow(h.slot(), i);
    rc = hpxgridflush(&tab, h.wreq);
  }
  mesgriddist_t d{};
  const hs_rc_t close = mesgridClose(&tab, &d);
  EXPECT_TRUE(rc == hs_rc(0x80000000) || close == hs_rc(0x80000000)) << rc << " " << close;
  EXPECT_EQ(tab.ws.noderows[0] + tab.ws.noderows[1] + tab.ws.noderows[2], 0);
  hpxgridbuffree(&d);
}
