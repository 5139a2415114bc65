// Connection blocks: the method table's filled and empty ids, registration of routines, duplication with
// and without an owner, and the process list.
#include <gtest/gtest.h>

#include <cstring>

#include "hpgcb.h"
#include "hpmeth.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "vvgcb.h"

namespace {

TEST(HpGcb, MethodTable) {
  HPDGCB *g = hpgcbnew();
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(hpgcbinit(g), 0);
  int filled = 0;
  for (int i = 0; i < HP_NMETH; ++i) {
    if (g->meth[i].handler != nullptr) ++filled;
    EXPECT_EQ(g->meth[i].flags, (i == 18 || i == 19) ? 1 : 0) << i;
  }
  EXPECT_EQ(filled, 76);
  for (int empty : {8, 11, 15, 24, 26, 31, 38, 49, 58, 65, 77, 86, 93, 99, 110, 113, 117, 121})
    EXPECT_EQ(g->meth[empty].handler, nullptr) << empty;
  EXPECT_STREQ(hp_methdefs[YVFYTXT].handler, "hpvfytxt");
  EXPECT_STREQ(hp_methdefs[0].constant, "YHELAS");
  EXPECT_EQ(YSQCON, 70);
  // Unregistered: 0x80000327. Tests run before this one in the same process may have registered the
  // method's routine: it is put back at the end.
  const hp_methfn_t registered = g->meth[YVFYTXT].handler;
  ASSERT_EQ(hpmethset(YVFYTXT, nullptr), 0);
  hpgcbfree(g);
  g = hpgcbnew();
  ASSERT_EQ(hpgcbinit(g), 0);
  hp_methcall_t call{g, nullptr, 0, 0, nullptr};
  g->meth[YVFYTXT].handler(&call);
  EXPECT_EQ(call.status, hs_rc(0x80000327));
  // A registered routine reaches the next block's table.
  static int hits = 0;
  ASSERT_EQ(hpmethset(YVFYTXT, [](hp_methcall_t *) { ++hits; }), 0);
  EXPECT_EQ(hpmethset(8, hpmethnotyet), -1);
  EXPECT_EQ(hpmethset(124, hpmethnotyet), -1);
  HPDGCB *h = hpgcbnew();
  ASSERT_EQ(hpgcbinit(h), 0);
  h->meth[123].handler(&call);
  EXPECT_EQ(hits, 1);
  ASSERT_EQ(hpmethset(YVFYTXT, registered == hpmethnotyet ? nullptr : registered), 0);
  EXPECT_EQ(g->rcvsize, 4096);
  EXPECT_EQ(g->sndsize, 4096);
  EXPECT_EQ(g->chunk, 4096);
  EXPECT_NE(g->ids, nullptr);
  EXPECT_EQ(g->setsize, 8 * 256 + 8);
  EXPECT_GT(g->selwidth, 0);
  EXPECT_EQ(reinterpret_cast<char *>(g->readset) - reinterpret_cast<char *>(g->master), g->setsize);
  hpgcbfree(g);
  hpgcbfree(h);
}

TEST(HpGcb, DuplicateWithAndWithoutOwner) {
  HPDGCB *src = hpgcbnew();
  ASSERT_EQ(hpgcbinit(src), 0);
  std::memcpy(src->tag, "HPGC", 4);
  src->owner = src;
  std::strcpy(src->osuser, "joe");
  std::memcpy(src->user, "JOE     ", 9);
  std::memcpy(src->token, "0123456789012345678901234567", 28);
  std::strcpy(src->label, "conn 1");
  src->labellen = 6;
  src->minportno = 40000;
  src->maxportno = 40010;
  std::strcpy(src->sqlopts, "OPT=1");
  src->sock = 77;
  ASSERT_EQ(hpgcblistinit(), 0);
  int32_t live = hpgcblist.live;
  HPDGCB *own = nullptr, *owned = nullptr;
  ASSERT_EQ(hpgcbdup(src, nullptr, &own), 0);
  ASSERT_EQ(hpgcbdup(src, src, &owned), 0);
  EXPECT_EQ(own->owner, own);  // its own owner: it greets its client
  EXPECT_EQ(owned->owner, src);  // a further connection: no greeting
  for (HPDGCB *d : {own, owned}) {
    EXPECT_EQ(std::memcmp(d->tag, "HPGC", 4), 0);
    EXPECT_STREQ(d->user, "JOE     ");
    EXPECT_EQ(std::memcmp(d->token, src->token, 28), 0);
    EXPECT_STREQ(d->label, "conn 1");
    EXPECT_STREQ(d->osuser, "");  // not copied
    EXPECT_EQ(d->minportno, 40000);
    EXPECT_EQ(d->maxportno, 40010);
    EXPECT_STREQ(d->sqlopts, "OPT=1");
    EXPECT_EQ(d->sock, -1);  // its socket is its own
    EXPECT_NE(d->rcvbuf, src->rcvbuf);
    EXPECT_NE(d->ids, src->ids);
  }
  EXPECT_EQ(hpgcblist.live, live + 2);
  EXPECT_EQ(hpgcblist.head.prev, owned);
  EXPECT_EQ(owned->prev, own);
  // Unlink and free (the teardown's steps).
  hslock(&hpgcblist.mutex);
  for (HPDGCB *d : {own, owned}) {
    d->prev->next = d->next;
    d->next->prev = d->prev;
    --hpgcblist.live;
  }
  hsunlock(&hpgcblist.mutex);
  hpgcbfree(own);
  hpgcbfree(owned);
  hpgcbfree(src);
}

}  // namespace

namespace {

struct started {
  hs_sema_t done;
  HPDGCB *seen = nullptr;
  bool has_vvlcb = false;
};
started g_started;

void *fake_client_thread(void *arg) {
  g_started.seen = static_cast<HPDGCB *>(arg);
  g_started.has_vvlcb = vvlcb() != nullptr;
  hssemapost(&g_started.done);
  return nullptr;
}

TEST(HpGcb, ClientThreadStart) {
  ASSERT_EQ(vvinit(), 0);
  HPDGCB *g = hpgcbnew();
  ASSERT_EQ(hpgcbinit(g), 0);
  hs_thrfn_t saved = hp_zorthread;
  hp_zorthread = nullptr;
  EXPECT_EQ(hpthrstart(g), hs_rc(0x8000035e));  // no client-thread routine
  hp_zorthread = fake_client_thread;
  ASSERT_EQ(hssemainit(&g_started.done, 0, 0, "started"), 0);
  ASSERT_EQ(hpthrstart(g), 0);
  hssemawait(&g_started.done);
  EXPECT_EQ(g_started.seen, g);
  EXPECT_TRUE(g_started.has_vvlcb);  // a thread of its own with a VVLCB
  hssemadel(&g_started.done);
  hp_zorthread = saved;
  hpgcbfree(g);
}

}  // namespace
