// The process lock manager: conflicts under the three policies, pages over segment boundaries, partial
// undo, the operator's unlock, the lock member table file, waits that would close a cycle, and sixteen
// threads locking random ranges of a large member checked against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <memory>
#include <thread>

#include "daio.h"
#include "dapub.h"
#include "rltest.h"

namespace {

class Plm : public ::testing::Test {
 protected:
  void SetUp() override {
    rltest::start();
    if (HasFatalFailure()) return;
    da_libparm_t lp;
    lp.path = tmp.path;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
  }
  void TearDown() override {
    for (plm_handle_t *h : open) plmclose(h);
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
  }
  // Opens a handle on member `name` with the policy `flags`, user word `word` and user "U<word>".
  plm_handle_t *handle(uint32_t flags, int64_t word, const char *name = "Mem", hs_rc_t expect = 0,
                       const void *conn = nullptr) {
    plm_openblk_t ob{};
    ob.conn = conn;
    ob.lib = lib;
    ob.namelen = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(ob.name, name, ob.namelen);
    std::memcpy(ob.type, "DATA    ", 8);
    ob.flags = flags;
    ob.userword = word;
    ob.connid = static_cast<int32_t>(word);
    char user[32];
    std::snprintf(user, sizeof user, "U%-7lld", static_cast<long long>(word));
    std::memcpy(ob.user, user, 8);
    plm_handle_t *h = nullptr;
    EXPECT_EQ(plmopen(&ob, &h), expect);
    if (h != nullptr) open.push_back(h);
    return h;
  }
  void close(plm_handle_t *h) {
    open.erase(std::find(open.begin(), open.end(), h));
    EXPECT_EQ(plmclose(h), 0);
  }
  int64_t holder(plm_handle_t *h, int64_t rec) {
    int64_t w = -7;
    EXPECT_EQ(plmquery(h, rec, &w), 0);
    return w;
  }
  std::vector<int64_t> listed(plm_handle_t *h) { return std::vector<int64_t>(h->recs, h->recs + h->nrec); }
  std::string file() { return tmp.path + "/mem_data.lmt.0.0.0.vorn9"; }
  rltest::TmpDir tmp;
  da_lib_t *lib = nullptr;
  std::vector<plm_handle_t *> open;
};

TEST_F(Plm, FailAtOnceNamesTheHolder) {
  plm_handle_t *a = handle(PLM_FAIL, 11), *b = handle(PLM_FAIL, 22);
  plm_answer_t ans{};
  ASSERT_EQ(plmlock(a, 1, 1, &ans), 0);
  EXPECT_EQ(plmlock(b, 1, 1, &ans), PLM_RC_CONFLICT);
  EXPECT_EQ(ans.record, 1);
  EXPECT_EQ(ans.holder, 11);
  std::string trace = rltest::slurp(rltest::tracefile());
  EXPECT_NE(trace.find("LOCKED: Res=Mem  Obs=1 Conuser=U11      Conid=11\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("CONFLICT: Res=Mem  Obs=1 Conuser=U22      Conid=22\n"), std::string::npos) << trace;
}

TEST_F(Plm, RangeOverTwoPages) {
  plm_handle_t *a = handle(PLM_FAIL, 11);
  plm_answer_t ans{};
  ASSERT_EQ(plmlock(a, 2047, 4, &ans), 0);
  EXPECT_EQ(listed(a), (std::vector<int64_t>{2047, 2048, 2049, 2050}));
  for (int64_t r : {2047, 2048, 2049, 2050}) EXPECT_EQ(holder(a, r), 11) << r;
  EXPECT_EQ(holder(a, 2046), 0);
  EXPECT_EQ(holder(a, 2051), 0);
  // The header and two pages of 2048 slots.
  da_fdinfo_t info{};
  ASSERT_EQ(a->table->fd->ops.info(a->table->fd, &info), 0);
  EXPECT_EQ(info.size - a->table->fd->datastart, 12 + 2 * PLM_PAGESIZE);
}

// B asks for records 5 to 9 while A holds 7, under each policy.
TEST_F(Plm, ConflictInsideARange) {
  struct Case {
    uint32_t flags;
    hs_rc_t rc;
    int64_t stop;
    std::vector<int64_t> held_by_b;
  } cases[] = {
      {PLM_FAIL, PLM_RC_CONFLICT, 7, {}},
      {PLM_SKIP, PLM_SKIPPED, 10, {5, 6, 8, 9}},
  };
  int round = 0;
  for (const Case &c : cases) {
    std::string name = "Mem" + std::to_string(round++);
    plm_handle_t *a = handle(PLM_FAIL, 11, name.c_str()), *b = handle(c.flags, 22, name.c_str());
    plm_answer_t ans{};
    ASSERT_EQ(plmlock(a, 7, 1, &ans), 0);
    EXPECT_EQ(plmlock(b, 5, 5, &ans), c.rc) << c.flags;
    EXPECT_EQ(ans.record, c.stop) << c.flags;
    EXPECT_EQ(ans.holder, 11) << c.flags;
    EXPECT_EQ(listed(b), c.held_by_b) << c.flags;
    for (int64_t r = 5; r <= 9; ++r) {
      bool b_has = std::count(c.held_by_b.begin(), c.held_by_b.end(), r) > 0;
      EXPECT_EQ(holder(a, r), r == 7 ? 11 : b_has ? 22 : 0) << c.flags << " " << r;
    }
  }
}

TEST_F(Plm, WaitThenGrant) {
  plm_handle_t *a = handle(PLM_FAIL, 11), *b = handle(PLM_WAIT, 22);
  plm_answer_t ans{};
  ASSERT_EQ(plmlock(a, 7, 1, &ans), 0);
  std::atomic<hs_rc_t> got{-1};
  rltest::Thread t([&] {
    plm_answer_t x{};
    got = plmlock(b, 5, 5, &x);
  });
  // B sleeps on record 7 once it is listed as waiting for A.
  while (__atomic_load_n(&b->waitfor, __ATOMIC_ACQUIRE) == nullptr) std::this_thread::yield();
  EXPECT_EQ(got.load(), -1);
  ASSERT_EQ(plmunlock(a, 7, 1), 0);
  t.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(listed(b), (std::vector<int64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(holder(a, 7), 22);
}

TEST_F(Plm, CrosswiseWaitIsRefused) {
  plm_handle_t *a = handle(PLM_WAIT, 11), *b = handle(PLM_WAIT, 22);
  plm_answer_t ans{};
  ASSERT_EQ(plmlock(a, 10, 1, &ans), 0);
  ASSERT_EQ(plmlock(b, 5000, 1, &ans), 0);
  std::atomic<hs_rc_t> got{-1};
  rltest::Thread t([&] {
    plm_answer_t x{};
    got = plmlock(a, 5000, 1, &x);
  });
  while (__atomic_load_n(&a->waitfor, __ATOMIC_ACQUIRE) == nullptr) std::this_thread::yield();
  // B waiting for A while A waits for B would never end.
  EXPECT_EQ(plmlock(b, 10, 1, &ans), PLM_RC_CONFLICT);
  EXPECT_EQ(ans.holder, 11);
  ASSERT_EQ(plmunlock(b, 5000, 1), 0);
  t.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(holder(a, 5000), 11);
}

// Waits between connections with several handles each: a connection serves one request at a time, so a
// handle waiting for another handle of its own connection, or for a connection that waits through another of
// its handles for this one, would never wake. Such a wait fails as a conflict; a wait for a connection that
// is not waiting still waits. The test never sleeps: a handle that wrongly waits is seen in the wait list and
// let go by unlocking its record.
TEST_F(Plm, WaitsBetweenConnectionsWithSeveralHandles) {
  struct Case {
    const char *name;
    bool crosswise;  // else the holder is another handle of the waiter's own connection
  } cases[] = {{"own connection", false}, {"crosswise through other handles", true}};
  int conn[2];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Connection 0: handles a0 (holds 10) and a1; connection 1: handles b0 (holds 5000) and b1.
    plm_handle_t *a0 = handle(PLM_WAIT, 11, "Mem", 0, &conn[0]), *a1 = handle(PLM_WAIT, 12, "Mem", 0, &conn[0]);
    plm_handle_t *b0 = handle(PLM_WAIT, 21, "Mem", 0, &conn[1]), *b1 = handle(PLM_WAIT, 22, "Mem", 0, &conn[1]);
    plm_answer_t ans{};
    ASSERT_EQ(plmlock(a0, 10, 1, &ans), 0);
    ASSERT_EQ(plmlock(b0, 5000, 1, &ans), 0);
    std::atomic<hs_rc_t> first{-1};
    std::unique_ptr<rltest::Thread> t;
    if (c.crosswise) {
      // Connection 0 waits through a1 for connection 1's record, as a genuine wait.
      t = std::make_unique<rltest::Thread>([&] {
        plm_answer_t x{};
        first = plmlock(a1, 5000, 1, &x);
      });
      while (__atomic_load_n(&a1->waitfor, __ATOMIC_ACQUIRE) == nullptr) std::this_thread::yield();
    }
    // The wait that would never end: b1 (crosswise) or a1 (own connection) for record 10 of a0.
    plm_handle_t *w = c.crosswise ? b1 : a1;
    std::atomic<hs_rc_t> got{-1};
    std::atomic<bool> done{false};
    rltest::Thread u([&] {
      plm_answer_t x{};
      got = plmlock(w, 10, 1, &x);
      done = true;
    });
    bool waited = false;
    while (!done.load()) {
      if (__atomic_load_n(&w->waitfor, __ATOMIC_ACQUIRE) != nullptr) {
        waited = true;
        break;
      }
      std::this_thread::yield();
    }
    EXPECT_FALSE(waited) << "a wait that no release can end";
    if (waited) {
      ASSERT_EQ(plmunlock(a0, 10, 1), 0);
    }
    u.join();
    if (!waited) {
      EXPECT_EQ(got.load(), PLM_RC_CONFLICT);
      EXPECT_EQ(holder(a0, 10), 11);
    }
    ASSERT_EQ(plmunlock(b0, 5000, 1), 0);
    if (t) {
      t->join();
      EXPECT_EQ(first.load(), 0);
      EXPECT_EQ(holder(a0, 5000), 12);
    }
    for (plm_handle_t *h : {a0, a1, b0, b1}) close(h);
  }
}

TEST_F(Plm, OperatorUnlocksForAnyOwner) {
  plm_handle_t *a = handle(PLM_FAIL, 11);
  plm_answer_t ans{};
  ASSERT_EQ(plmlock(a, 7, 1, &ans), 0);
  EXPECT_EQ(plmunlock(a, 100, 1), 0);  // nobody holds it
  plm_handle_t *op = handle(PLM_FAIL | PLM_MUSTEXIST, -1);
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(plmunlock(op, 7, 1), 0);
  EXPECT_EQ(holder(a, 7), 0);
  EXPECT_EQ(plmunlock(a, 7, 1), 0);
  EXPECT_TRUE(listed(a).empty());
  EXPECT_EQ(holder(a, 7), 0);
}

TEST_F(Plm, RecordLockedTwice) {
  plm_handle_t *a = handle(PLM_FAIL, 11);
  plm_answer_t ans{};
  ASSERT_EQ(plmlock(a, 3, 1, &ans), 0);
  ASSERT_EQ(plmlock(a, 3, 1, &ans), 0);
  EXPECT_EQ(listed(a), (std::vector<int64_t>{3, 3}));
  ASSERT_EQ(plmunlock(a, 3, 1), 0);
  EXPECT_EQ(holder(a, 3), 0);
  EXPECT_EQ(listed(a), (std::vector<int64_t>{3}));
}

TEST_F(Plm, LastCloseKeepsTheFileAndANewTableStartsItAgain) {
  plm_handle_t *a = handle(PLM_FAIL, 11), *b = handle(PLM_FAIL, 22);
  plm_answer_t ans{};
  ASSERT_EQ(plmlock(a, 1, 1, &ans), 0);
  ASSERT_EQ(plmlock(b, 9000, 3, &ans), 0);
  close(a);
  EXPECT_EQ(holder(b, 1), 0);  // the closing handle's locks went with it
  EXPECT_EQ(holder(b, 9001), 22);
  close(b);
  ASSERT_TRUE(std::filesystem::exists(file()));
  auto before = std::filesystem::file_size(file());
  plm_handle_t *c = handle(PLM_FAIL, 33, "MEM");  // another case finds the same file
  da_fd_t *fd = c->table->fd;
  EXPECT_EQ(c->table->hdrpos, fd->datastart);
  da_fdinfo_t info{};
  ASSERT_EQ(fd->ops.info(fd, &info), 0);
  EXPECT_EQ(info.size, fd->datastart + 12);
  EXPECT_LT(std::filesystem::file_size(file()), before);
  int32_t hdr[3] = {};
  int32_t got = 0;
  ASSERT_EQ(fd->ops.read(fd, hdr, 12, fd->datastart, &got), 0);
  EXPECT_EQ(hdr[0], 16384);
  EXPECT_EQ(hdr[1], 2048);
  EXPECT_EQ(hdr[2], 37);
  EXPECT_EQ(holder(c, 9001), 0);
}

TEST_F(Plm, OpenRules) {
  handle(PLM_FAIL | PLM_MUSTEXIST, -1, "Nobody", PLM_RC_NOTOPEN);
  handle(PLM_FAIL, 1, "../x", PLM_RC_BADARG);  // a name that would leave the library
  plm_handle_t *c = handle(PLM_CONTWAIT, 5, "Cw");
  plm_answer_t ans{};
  EXPECT_EQ(plmlock(c, 4, 1, &ans), PLM_RC_CONTWAIT);
  EXPECT_EQ(ans.record, 4);
  EXPECT_EQ(plmlock(c, 0, 1, &ans), PLM_RC_CONTWAIT);
  plm_handle_t *d = handle(PLM_FAIL, 6, "Cw");
  EXPECT_EQ(plmlock(d, 0, 1, &ans), PLM_RC_BADARG);
  EXPECT_EQ(plmunlock(d, -3, 2), PLM_RC_BADARG);
  // Two types of one name are two tables.
  plm_openblk_t ob{};
  ob.lib = lib;
  ob.namelen = 2;
  std::memcpy(ob.name, "Cw", 2);
  std::memcpy(ob.type, "VIEW    ", 8);
  ob.flags = PLM_FAIL;
  ob.userword = 9;
  plm_handle_t *v = nullptr;
  ASSERT_EQ(plmopen(&ob, &v), 0);
  EXPECT_NE(v->table, d->table);
  EXPECT_EQ(plmlock(d, 1, 1, &ans), 0);
  EXPECT_EQ(plmlock(v, 1, 1, &ans), 0);
  EXPECT_EQ(plmclose(v), 0);
}

// Sixteen threads lock and unlock random ranges of a member of ten million records, each through its own
// handle, with a model of what each holds; after each phase every record the model names, and every
// record of a busy range, is checked through plmquery.
TEST_F(Plm, SixteenThreadsAgainstAModel) {
  constexpr int kThreads = 16;
  constexpr int64_t kRecords = 10'000'000, kHot = 40'000;
  for (uint32_t policy : {PLM_FAIL, PLM_WAIT, PLM_SKIP}) {
    std::vector<plm_handle_t *> hs;
    for (int i = 0; i < kThreads; ++i) hs.push_back(handle(policy, 100 + i, "Big"));
    std::vector<std::set<int64_t>> model(kThreads);
    std::vector<std::string> errors(kThreads);
    {
      std::vector<std::unique_ptr<rltest::Thread>> ts;
      for (int i = 0; i < kThreads; ++i) {
        ts.push_back(std::make_unique<rltest::Thread>([&, i] {
          std::mt19937_64 rng(policy * 1000 + i);
          std::set<int64_t> &mine = model[i];
          for (int op = 0; op < 60; ++op) {
            bool hot = rng() % 2 == 0;
            int64_t first = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>((hot ? kHot : kRecords) - 3000));
            int32_t n = 1 + static_cast<int32_t>(rng() % (rng() % 4 == 0 ? 3000 : 40));
            if (rng() % 3 == 0 && !mine.empty()) {
              // Unlock a range starting at one of the records held.
              auto it = mine.lower_bound(first);
              if (it == mine.end()) it = mine.begin();
              int64_t f = *it;
              if (plmunlock(hs[i], f, n) != 0) errors[i] += "unlock failed;";
              mine.erase(mine.lower_bound(f), mine.lower_bound(f + n));
              continue;
            }
            plm_answer_t ans{};
            hs_rc_t rc = plmlock(hs[i], first, n, &ans);
            if (rc == 0) {
              for (int64_t r = first; r < first + n; ++r) mine.insert(r);
              if (policy == PLM_WAIT) {
                // Granted after any waits: nobody else can hold a record of the range now.
                for (int64_t r = first; r < first + n; ++r) {
                  int64_t w = 0;
                  plmquery(hs[i], r, &w);
                  if (w != 100 + i) errors[i] += "record " + std::to_string(r) + " not held;";
                }
              }
            } else if (rc == PLM_RC_CONFLICT) {
              // The part locked before the conflict is undone, also records held before this call.
              mine.erase(mine.lower_bound(first), mine.lower_bound(ans.record));
            } else if (rc == PLM_SKIPPED) {
              // What was skipped is someone else's: ask for each record of the range.
              for (int64_t r = first; r < first + n; ++r) {
                int64_t w = 0;
                plmquery(hs[i], r, &w);
                if (w == 100 + i) mine.insert(r);
              }
            } else {
              errors[i] += "lock " + std::to_string(rc) + ";";
            }
          }
          if (policy == PLM_WAIT) {
            // Others may wait for what this thread holds: it gives everything back before it ends.
            std::vector<int64_t> all(mine.begin(), mine.end());
            if (plmunlockv(hs[i], all.data(), static_cast<int32_t>(all.size())) != 0) errors[i] += "unlockv;";
            mine.clear();
          }
        }));
      }
    }
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << i;
    // Every record: held by the one thread whose model names it, else free.
    std::map<int64_t, int> owner;
    for (int i = 0; i < kThreads; ++i)
      for (int64_t r : model[i]) {
        EXPECT_EQ(owner.count(r), 0u) << r;
        owner[r] = i;
      }
    for (const auto &[r, i] : owner) ASSERT_EQ(holder(hs[0], r), 100 + i) << "policy " << policy << " record " << r;
    for (int64_t r = 1; r <= kHot; ++r)
      if (owner.count(r) == 0) {
        ASSERT_EQ(holder(hs[0], r), 0) << "policy " << policy << " record " << r;
      }
    // Each handle's own list names what it holds, as often as it was locked.
    for (int i = 0; i < kThreads; ++i) {
      std::set<int64_t> listed_set(hs[i]->recs, hs[i]->recs + hs[i]->nrec);
      for (int64_t r : model[i]) EXPECT_EQ(listed_set.count(r), 1u) << r;
    }
    for (plm_handle_t *h : hs) close(h);
  }
}

}  // namespace
