// The engine entry: the library loaded by the host's engine loader, its one export, the slot sets of the
// vector, version adoption, and termination with two server records whose peers see the end.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "btree.h"
#include "fakepeer.h"
#include "hpdeentry.h"
#include "hpdememb.h"
#include "hsglobal.h"
#include "hsmem.h"
#include "vvgcb.h"
#include "xhlib.h"

namespace {

using fakepeer::Peer;

// The file the host loaded the engine from (the library of the engine's slot 0).
std::string libpath() {
  xh_engent_t *e = nullptr;
  if (xhloadeng("VORNENG ", &e) != 0 || e == nullptr) return "";
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(e->vector->slot[0]), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

class Entry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("VORNROOT");
    ASSERT_EQ(vvinit(), 0);
    ASSERT_EQ(hsgblinit(), 0);
  }
};

TEST_F(Entry, LoadedByTheHostItsVectorHasTheSlotSets) {
  xh_engent_t *e = nullptr;
  ASSERT_EQ(xhloadeng("VORNENG ", &e), 0);
  ASSERT_NE(e, nullptr);
  const hpde_vector_t *v = e->vector;
  ASSERT_NE(v, nullptr);
  const auto *anchor = static_cast<const hpde_anchor_t *>(e->anchor);
  EXPECT_EQ(std::string(anchor->tag, 8), "ZORVORN ");
  EXPECT_EQ(std::string(anchor->tag2, 4), "HPDE");
  const auto *caps = static_cast<const int16_t *>(e->caps);
  const int16_t head[19] = {23, 15, 14, 1, 295, 127, 503, 3, 0, 0, 9, 0, 0, 0, 1, 1, 0, 1, 38};
  for (int i = 0; i < 48; ++i) EXPECT_EQ(caps[i], i < 19 ? head[i] : 0) << i;

  const std::set<int> nulls = {1, 2, 6, 10, 17, 22, 24, 30, 36, 49, 50, 51, 62, 108, 110, 114};
  const std::set<int> noops = {9, 27, 29, 77, 98, 99, 102, 105, 106, 107, 113};
  std::set<hpde_fn_t> distinct;
  for (int i = 0; i < HPDE_NSLOTS; ++i) {
    EXPECT_EQ(v->slot[i] == nullptr, nulls.count(i) == 1) << i;
    if (noops.count(i) == 1) {
      EXPECT_EQ(v->slot[i], reinterpret_cast<hpde_fn_t>(&ixnoop)) << i;
    }
    if (v->slot[i] != nullptr && noops.count(i) == 0) distinct.insert(v->slot[i]);
  }
  // 152 slots: 16 null, 11 do-nothing, and two routines in two slots each.
  EXPECT_EQ(distinct.size(), 152u - 16u - 11u - 2u);
  EXPECT_EQ(v->slot[101], v->slot[103]);
  EXPECT_EQ(v->slot[129], v->slot[137]);
  EXPECT_NE(v->slot[101], v->slot[129]);
  // Slot 113 returns 0 whatever it is given; slot 37 (the bulk load) hands a member without a library
  // (the null member) back as the place of its first row, without any request.
  EXPECT_EQ(reinterpret_cast<hs_rc_t (*)(void *, int)>(v->slot[113])(nullptr, 7), 0);
  hpde_mem_t null{};
  void *place = nullptr;
  EXPECT_EQ(reinterpret_cast<hs_rc_t (*)(hpde_mem_t *, void **)>(v->slot[37])(&null, &place), 0);
  EXPECT_EQ(place, &null);
  // The assign (slot 3) refuses a call without an anchor.
  EXPECT_EQ(hpde_slot<hpde_assign_fn>(v, HPDE_ASSIGN)(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr, nullptr),
            static_cast<hs_rc_t>(0x80010005));
  // Slot 0 ends the engine it was handed: a second start of the loaded library, ended at once (the host's
  // own engine stays started).
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(v->slot[0]), &info), 0);
  void *m = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(m, nullptr);
  auto entry = reinterpret_cast<hs_rc_t (*)(int32_t, xh_engblk_t *)>(dlsym(m, "vorneng"));
  ASSERT_NE(entry, nullptr);
  int32_t result = -1;
  xh_engblk_t block{};
  block.result = &result;
  ASSERT_EQ(entry(12, &block), 0);
  EXPECT_EQ(result, 0);
  auto *v2 = static_cast<hpde_vector_t *>(block.vector);
  EXPECT_EQ(v2->slot[0], v->slot[0]);
  EXPECT_EQ(reinterpret_cast<hs_rc_t (*)(void *)>(v2->slot[0])(block.anchor), 0);
  xmfree(XM_POOL_PROCESS, v2, -1);
  dlclose(m);
}

TEST_F(Entry, TheLibraryExportsOnlyItsEntry) {
  const std::string path = libpath();
  ASSERT_NE(path.find("/vorneng.so"), std::string::npos) << path;
  FILE *p = popen(("nm -D --defined-only '" + path + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    out += l;
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    auto sp = l.rfind(' ');
    if (sp != std::string::npos && sp >= 2 && l[sp - 2] == ' ') names.insert(l.substr(sp + 1));
  }
  ASSERT_EQ(pclose(p), 0) << out;
  // Only names of the text and data sections count; the linker's own markers are not exported names.
  std::set<std::string> exported;
  for (const auto &n : names) {
    if (n.rfind("_", 0) != 0) exported.insert(n);
  }
  EXPECT_EQ(exported, std::set<std::string>{"vorneng"});
  void *m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(m, nullptr) << dlerror();
  EXPECT_NE(dlsym(m, "vorneng"), nullptr);
  EXPECT_EQ(dlsym(m, "hpdesockopen"), nullptr);
  dlclose(m);
}

TEST_F(Entry, VersionsAdoptTheCallersState) {
  for (int32_t version : {5, 6, 9, 10, 11, 12}) {
    int32_t result = -7;
    xh_engblk_t block{};
    block.result = &result;
    block.vgcb = vvgcb();
    if (version >= 9) block.hsglobal = hsglobal();
    ASSERT_EQ(vorneng(version, &block), 0) << version;
    EXPECT_EQ(result, 0);
    ASSERT_NE(block.vector, nullptr);
    auto *v = static_cast<hpde_vector_t *>(block.vector);
    EXPECT_EQ(v->slot[0], reinterpret_cast<hpde_fn_t>(&hpdeterm));
    EXPECT_EQ(v->slot[108], nullptr);
    EXPECT_EQ(hpdeanchor(), block.anchor);
    EXPECT_EQ(hpdeprivpid(0), -1);
    EXPECT_EQ(hpdeprivpid(1), -1);
    EXPECT_EQ(hpdeterm(static_cast<hpde_anchor_t *>(block.anchor)), 0);
    xmfree(XM_POOL_PROCESS, v, -1);
  }
  // The bind address comes from the environment at entry.
  setenv("VORNBINDADDR", "10.1.2.3", 1);
  int32_t result = 0;
  xh_engblk_t block{};
  block.result = &result;
  ASSERT_EQ(vorneng(12, &block), 0);
  EXPECT_STREQ(hpdebindaddr(), "10.1.2.3");
  unsetenv("VORNBINDADDR");
  hpdeterm(static_cast<hpde_anchor_t *>(block.anchor));
  xmfree(XM_POOL_PROCESS, block.vector, -1);
  ASSERT_EQ(vorneng(12, &block), 0);
  EXPECT_EQ(hpdebindaddr(), nullptr);
  hpdeterm(static_cast<hpde_anchor_t *>(block.anchor));
  xmfree(XM_POOL_PROCESS, block.vector, -1);
  // No block at all.
  EXPECT_NE(vorneng(12, nullptr), 0);
}

TEST_F(Entry, TerminationClosesEveryServerAndDetachesLibraries) {
  int32_t result = 0;
  xh_engblk_t block{};
  block.result = &result;
  ASSERT_EQ(vorneng(12, &block), 0);
  auto *anchor = static_cast<hpde_anchor_t *>(block.anchor);
  Peer p1, p2;
  std::string host = "127.0.0.1";
  std::string s1 = p1.service(), s2 = p2.service();
  hpde_server_t *servers[2];
  Peer *peers[2] = {&p1, &p2};
  std::string *svc[2] = {&s1, &s2};
  for (int i = 0; i < 2; ++i) {
    peers[i]->accept().recvall();
    auto *c = static_cast<hpde_conn_t *>(xmalloc(XM_POOL_PROCESS, sizeof(hpde_conn_t), XM_ZERO));
    c->host = host.data();
    c->hostmax = 128;
    c->service = svc[i]->data();
    c->bufflags = 3;
    c->rcvmode = HPDE_RM_LENGTH;
    c->intflag = &anchor->intword;
    ASSERT_EQ(hpdesockopen(c), 0);
    peers[i]->start();
    auto *s = static_cast<hpde_server_t *>(xmalloc(XM_POOL_PROCESS, sizeof(hpde_server_t), XM_ZERO));
    s->login = c;
    s->hadoop[1] = static_cast<char *>(xmalloc(XM_POOL_PROCESS, 8, XM_ZERO));
    s->next = anchor->servers;
    if (anchor->servers != nullptr) anchor->servers->prev = s;
    anchor->servers = s;
    servers[i] = s;
  }
  hpde_lib_t lib{};
  lib.server = servers[0];
  anchor->libs = &lib;
  EXPECT_EQ(reinterpret_cast<hs_rc_t (*)(void *)>(static_cast<hpde_vector_t *>(block.vector)->slot[0])(anchor), 0);
  EXPECT_EQ(lib.server, nullptr);
  // Both peers see the end of their connection.
  EXPECT_EQ(p1.received().size(), 1u);
  EXPECT_EQ(p2.received().size(), 1u);
  xmfree(XM_POOL_PROCESS, block.vector, -1);
}

}  // namespace
