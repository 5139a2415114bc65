// The record-level lock layer: libraries shared by path, one storage open per member shared by several
// connections (threads standing for them), exclusive opens refused while shared, the access lock held
// across calls by sharing locks, and the in-process member locks' grant rule.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "daiocb.h"
#include "daliom.h"
#include "qvkernel.h"
#include "rllwrap.h"
#include "rltest.h"

namespace {

// A thread that runs jobs one after another: one owner (thread identity) across several steps.
class Actor {
 public:
  Actor() : thr_([this] { loop(); }) {}
  ~Actor() {
    run([this] { stop_ = true; });
  }
  void run(std::function<void()> job) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> g(m_);
      jobs_.push_back([&] {
        job();
        done = true;
      });
    }
    cv_.notify_all();
    while (!done.load()) std::this_thread::yield();
  }

 private:
  void loop() {
    while (!stop_) {
      std::function<void()> j;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return !jobs_.empty(); });
        j = std::move(jobs_.front());
        jobs_.pop_front();
      }
      j();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  rltest::Thread thr_;
};

class Rl : public ::testing::Test {
 protected:
  void SetUp() override {
    rltest::start();
    if (HasFatalFailure()) return;
    const int32_t config[2] = {4, 0};
    ASSERT_EQ(rlinit(config), 0);
    da_libparm_t lp;
    lp.path = tmp.path;
    ASSERT_EQ(rllibopen(&lp, &lib), 0);
  }
  void TearDown() override {
    if (lib != nullptr) {
      EXPECT_EQ(lib->ops.frlib(lib), 0);
    }
  }
  static da_openreq_t request(const char *name, int mode) {
    da_openreq_t r;
    r.namelen = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(r.name, name, r.namelen);
    r.mode = mode;
    r.encnum = 20;
    std::memset(r.encname, ' ', 32);
    return r;
  }
  da_fid_t *open(const char *name, int mode, hs_rc_t expect = 0) {
    da_openreq_t r = request(name, mode);
    da_fid_t *f = nullptr;
    EXPECT_EQ(lib->ops.daopen(lib, &r, nullptr, &f), expect) << name << " " << mode;
    return f;
  }
  // Creates table `name` with an 8-byte numeric ID and a 4-byte CODE, closed again.
  void create(const char *name) {
    da_fid_t *f = open(name, 1);
    ASSERT_NE(f, nullptr);
    static const char *names[2] = {"ID", "CODE"};
    da_namestr_t v[2];
    const uint8_t types[2] = {DA_VT_NUM, DA_VT_CHAR};
    const int32_t pos[2] = {0, 8}, len[2] = {8, 4};
    for (int i = 0; i < 2; ++i) {
      v[i].name = names[i];
      v[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
      v[i].type = types[i];
      v[i].npos = pos[i];
      v[i].nlng = v[i].nlng2 = len[i];
      v[i].nvar0 = i + 1;
    }
    ASSERT_EQ(DADEFVARS(f, 2, v), 0);
    ASSERT_EQ(DACLOSE(f), 0);
  }
  // Appends rows with IDs first .. first + n - 1 through a cursor of `f`.
  static void append(da_fid_t *f, int64_t first, int64_t n) {
    const int32_t L = static_cast<int32_t>(f->hdr->rowlen);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(L) * 16, ' ');
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, 16 * L), 0);
    for (int64_t id = first; id < first + n;) {
      int32_t k = static_cast<int32_t>(std::min<int64_t>(16, first + n - id));
      for (int32_t i = 0; i < k; ++i) {
        double d = static_cast<double>(id + i);
        std::memcpy(buf.data() + static_cast<size_t>(i) * L, &d, 8);
      }
      el.count = k;
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      id += k;
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  // Reads every row's ID.
  static std::vector<int64_t> ids(da_fid_t *f) {
    std::vector<int64_t> out;
    const int32_t L = static_cast<int32_t>(f->hdr->rowlen);
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(f, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return out;
    std::vector<uint8_t> buf(static_cast<size_t>(L) * 16);
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, 16 * L), 0);
    for (;;) {
      el.count = 16;
      el.pos = -1;
      hs_rc_t rc = DAREADV(cb, 1);
      if (rc != 0 || el.count <= 0) break;
      for (int32_t i = 0; i < el.count; ++i) {
        double d;
        std::memcpy(&d, buf.data() + static_cast<size_t>(i) * L, 8);
        out.push_back(static_cast<int64_t>(d));
      }
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return out;
  }
  static bool access_free(rl_shrfid_t *m) {
    auto *l = static_cast<qv_lock_t *>(m->access);
    if (l->ops->acquire(l, 1, 0) != QV_OK) return false;
    l->ops->release(l);
    return true;
  }
  rltest::TmpDir tmp;
  rl_shrlib_t *lib = nullptr;
};

TEST_F(Rl, AssignsOfOnePathShareTheLibrary) {
  da_libparm_t lp;
  lp.path = tmp.path + "/";
  lp.workpath = tmp.path;
  rl_shrlib_t *again = nullptr;
  ASSERT_EQ(rllibopen(&lp, &again), 0);
  EXPECT_EQ(again, lib);
  EXPECT_EQ(lib->refcnt, 2);
  EXPECT_EQ(rlstorelib(lib), lib->store);
  EXPECT_EQ(rlstorelib(lib->store), lib->store);
  EXPECT_EQ(again->ops.frlib(again), 0);
  EXPECT_EQ(lib->refcnt, 1);
}

TEST_F(Rl, TwoConnectionsShareOneStorageOpen) {
  create("t");
  da_fid_t *a = open("t", 2);
  ASSERT_NE(a, nullptr);
  da_fid_t *b = nullptr;
  Actor conn_b;
  conn_b.run([&] { b = open("T", 0); });  // another case finds the same member
  ASSERT_NE(b, nullptr);
  auto *wa = static_cast<rl_fdwrap_t *>(a), *wb = static_cast<rl_fdwrap_t *>(b);
  EXPECT_EQ(wa->shr, wb->shr);
  EXPECT_EQ(wa->store, wb->store);
  EXPECT_EQ(wa->shr->opencnt, 2);
  EXPECT_EQ(wa->shr->shmode, 2);
  EXPECT_EQ(wb->cmode, 0);
  append(a, 1, 40);
  std::vector<int64_t> seen;
  conn_b.run([&] { seen = ids(b); });
  ASSERT_EQ(seen.size(), 40u);
  for (int64_t i = 0; i < 40; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i + 1);
  // Deleting a member others have open is refused.
  da_memname_t name;
  name.len = 1;
  name.name[0] = 'T';
  EXPECT_EQ(lib->ops.mdfdel(lib, &name, "DATA    ", nullptr), RL_RC_INUSE);
  EXPECT_EQ(DACLOSE(a), 0);
  ASSERT_NE(lib->members, nullptr);  // still open for the other connection
  EXPECT_EQ(lib->members->opencnt, 1);
  conn_b.run([&] { EXPECT_EQ(DACLOSE(b), 0); });
  EXPECT_EQ(lib->members, nullptr);  // the last close closed the storage handle
  EXPECT_EQ(lib->ops.mdfdel(lib, &name, "DATA    ", nullptr), 0);
}

TEST_F(Rl, FirstInputOpenIsAnUpdateOpenForAll) {
  create("t");
  da_fid_t *a = open("t", 0);
  ASSERT_NE(a, nullptr);
  auto *wa = static_cast<rl_fdwrap_t *>(a);
  EXPECT_EQ(wa->shr->shmode, 2);
  EXPECT_EQ(wa->shr->req->valE, -1.0);
  EXPECT_NE(wa->shr->req->options & 0x20, 0u);
  // A header block an input caller stores stays its own.
  std::vector<uint8_t> blk(528, 0x5A);
  const uint8_t *shared = wa->store->hdrblk;
  ASSERT_EQ(DASETHDRBLK(a, blk.data()), 0);
  EXPECT_EQ(a->hdrblk[0], 0x5A);
  EXPECT_EQ(wa->store->hdrblk, shared);
  da_fid_t *b = open("t", 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->hdrblk, shared);  // other callers still see the shared header block
  // Mode checks of the wrapper.
  da_namestr_t v{};
  EXPECT_EQ(DADEFVARS(b, 1, &v), RL_RC_BADARG);
  da_idxname_t ix;
  ix.len = 2;
  std::memcpy(ix.name, "ix", 2);
  const int32_t col = 1;
  EXPECT_EQ(DACREIDX(b, &ix, 0, 1, &col), RL_RC_UNSUPP);
  EXPECT_EQ(DAFLUSH(b, 999), RL_RC_UNSUPP);
  EXPECT_EQ(DAFLUSH(b, static_cast<uint32_t>(-999)), RL_RC_UNSUPP);
  EXPECT_EQ(DASETSORTINFO(b, blk.data(), 104), RL_RC_UNSUPP);
  EXPECT_EQ(DACHECK(b), RL_RC_UNSUPP);
  EXPECT_EQ(DAFLUSH(b, 1), 0);
  // Column flags are per caller.
  EXPECT_EQ(DASETVARFLAG(a, 2, 6), 0);
  EXPECT_TRUE(b->colflags.empty());
  ASSERT_EQ(a->colflags.size(), 3u);
  EXPECT_EQ(a->colflags[2], 6);
  // Layouts: an empty list selects nothing; a second one is refused.
  EXPECT_EQ(DASETLAYOUT(a, 0, nullptr), 0);
  EXPECT_EQ(wa->mylayout, nullptr);
  const int32_t out = 2;
  ASSERT_EQ(DASETLAYOUT(a, 1, &out), 0);
  EXPECT_EQ(a->ncols, 1);
  EXPECT_EQ(b->ncols, 2);
  EXPECT_EQ(DASETLAYOUT(a, 1, &out), RL_RC_BADARG);
  EXPECT_EQ(DACLOSE(a), 0);
  EXPECT_EQ(DACLOSE(b), 0);
}

TEST_F(Rl, ExclusiveUseRefusedWhileShared) {
  create("t");
  da_fid_t *a = open("t", 2);
  da_fid_t *b = nullptr;
  Actor conn_b;
  conn_b.run([&] { b = open("t", 4, RL_RC_INUSE); });
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(static_cast<rl_fdwrap_t *>(a)->shr->opencnt, 1);
  conn_b.run([&] { b = open("t", 0); });
  ASSERT_NE(b, nullptr);
  da_openreq_t r = request("t", 4);
  EXPECT_EQ(DAREOPEN(a, &r), RL_RC_INUSE);
  EXPECT_EQ(static_cast<rl_fdwrap_t *>(a)->shr->shmode, 2);
  conn_b.run([&] { EXPECT_EQ(DACLOSE(b), 0); });
  // Alone with it, the connection may change to exclusive use.
  EXPECT_EQ(DAREOPEN(a, &r), 0);
  EXPECT_EQ(static_cast<rl_fdwrap_t *>(a)->shr->shmode, 4);
  EXPECT_EQ(static_cast<rl_fdwrap_t *>(a)->cmode, 4);
  // A reopen to the mode it is in changes only the share word.
  r.mode4 = 7;
  EXPECT_EQ(DAREOPEN(a, &r), 0);
  EXPECT_EQ(static_cast<rl_fdwrap_t *>(a)->shr->req->mode4, 7);
  EXPECT_EQ(DACLOSE(a), 0);
}

TEST_F(Rl, SharingLocks) {
  create("t");
  da_fid_t *a = open("t", 2);
  da_fid_t *b = nullptr;
  Actor conn_b;
  conn_b.run([&] { b = open("t", 2); });
  rl_shrfid_t *m = static_cast<rl_fdwrap_t *>(a)->shr;
  EXPECT_EQ(DASETSHARE(a, 9), RL_RC_BADARG);
  EXPECT_EQ(DASETSHARE(a, DA_SHRCLEAR), 0);  // nothing held: nothing released
  EXPECT_TRUE(access_free(m));
  ASSERT_EQ(DASETSHARE(a, DA_SHRUPDATE), 0);
  EXPECT_FALSE(access_free(m));
  // The holder's own changing operations do not wait for the lock it holds.
  EXPECT_EQ(DAFLUSH(a, 1), 0);
  append(a, 1, 5);
  // Another connection's reading operation waits until the holder clears.
  std::atomic<bool> entered{false}, cleared{false}, saw_cleared{false};
  std::atomic<int64_t> rows{-1};
  rltest::Thread reader([&] {
    entered = true;
    rows = static_cast<int64_t>(ids(b).size());
    saw_cleared = cleared.load();
  });
  while (!entered.load()) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(rows.load(), -1);
  cleared = true;
  ASSERT_EQ(DASETSHARE(a, DA_SHRCLEAR), 0);
  reader.join();
  EXPECT_TRUE(saw_cleared.load());
  EXPECT_EQ(rows.load(), 5);
  EXPECT_TRUE(access_free(m));
  // Two holds need two releases; a close with holds left gives them back.
  ASSERT_EQ(DASETSHARE(a, DA_SHRREAD), 0);
  ASSERT_EQ(DASETSHARE(a, DA_SHRREAD), 0);
  ASSERT_EQ(DASETSHARE(a, DA_SHRCLEAR), 0);
  EXPECT_FALSE(access_free(m));
  EXPECT_EQ(DACLOSE(a), 0);
  EXPECT_TRUE(access_free(m));
  conn_b.run([&] {
    EXPECT_EQ(DAFLUSH(b, 1), 0);
    EXPECT_EQ(DACLOSE(b), 0);
  });
}

// ---- member locks --------------------------------------------------------------------------------------

// Owners: 0 = (thread A, connection 1), 1 = (thread B, connection 2), 2 = (thread A, connection 3).
struct Step {
  int owner;
  char op;     // 'L' lock, 'U' unlock, 'C' convert (mode = new mode, level = old mode)
  int mode, level;
  hs_rc_t rc;
  int holder;  // -1: no holder expected; else the owner whose thread the conflict word names
};

class RlMemLock : public Rl {
 protected:
  void play(const std::vector<Step> &steps, const char *label) {
    Actor a, b;
    Actor *actors[3] = {&a, &b, &a};
    const uint32_t conns[3] = {1, 2, 3};
    int64_t threads[3] = {};
    a.run([&] { threads[0] = threads[2] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(hsthrid())); });
    b.run([&] { threads[1] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(hsthrid())); });
    rl_memlock_t *rec = nullptr;
    char name[34];
    uint16_t len = 3;
    std::memcpy(name, &len, 2);
    std::memcpy(name + 2, "MEM", 3);
    int i = 0;
    for (const Step &s : steps) {
      actors[s.owner]->run([&] {
        int conflict = 0;
        hs_rc_t rc = 0;
        if (s.op == 'L') {
          rl_memlock_t *got = nullptr;
          // Alternate the case of the name: it finds the same record.
          if (i % 2 == 1) std::memcpy(name + 2, "mem", 3);
          else std::memcpy(name + 2, "MEM", 3);
          rc = lib->ops.lkmem(lib, name, "DATA    ", s.level, s.mode, conns[s.owner], 0, &got, &conflict, nullptr);
          if (rc == 0) {
            if (rec != nullptr) {
              EXPECT_EQ(got, rec) << label << " step " << i;
            }
            rec = got;
          }
        } else if (s.op == 'U') {
          rc = lib->ops.unlkmem(lib, rec, 0, s.mode, conns[s.owner]);
          if (lib->memlocks == nullptr) rec = nullptr;  // the last release dropped it
        } else {
          rc = lib->ops.relkmem(lib, rec, 0, s.level, s.mode, conns[s.owner], nullptr, &conflict);
        }
        EXPECT_EQ(rc, s.rc) << label << " step " << i;
        if (s.holder >= 0) {
          EXPECT_EQ(static_cast<uint32_t>(conflict), static_cast<uint32_t>(threads[s.holder])) << label << " step " << i;
        }
      });
      ++i;
    }
  }
};

TEST_F(RlMemLock, GrantRule) {
  const hs_rc_t OK = 0;
  struct Case {
    const char *label;
    std::vector<Step> steps;
  } cases[] = {
      {"two update holders, exclusive refused",
       {{0, 'L', 2, 0, OK, -1}, {1, 'L', 2, 0, OK, -1}, {1, 'L', 4, 0, HPE_SHROTHER, 0}, {0, 'L', 4, 0, HPE_SHRSELF, 0},
        {1, 'U', 2, 0, OK, -1}, {0, 'U', 2, 0, OK, -1}}},
      {"input level 1 beside an update holder",
       {{0, 'L', 2, 0, OK, -1}, {1, 'L', 0, 1, RL_RC_INPUTOTHER, 0}, {2, 'L', 0, 1, RL_RC_INPUTSELF, 0},
        {1, 'L', 0, 0, OK, -1}, {1, 'U', 0, 0, OK, -1}, {0, 'U', 2, 0, OK, -1}}},
      {"exclusive holder refuses input",
       {{0, 'L', 4, 0, OK, -1}, {1, 'L', 0, 0, RL_RC_INPUTOTHER, 0}, {0, 'L', 0, 0, RL_RC_INPUTSELF, 0},
        {1, 'L', 2, 0, HPE_SHROTHER, 0}, {0, 'U', 4, 0, OK, -1}}},
      {"output beside inputs",
       {{0, 'L', 0, 0, OK, -1}, {0, 'L', 1, 0, OK, -1}, {1, 'L', 1, 0, RL_RC_INPUTOTHER, 0}, {0, 'U', 1, 0, OK, -1},
        {1, 'L', 1, 0, HPE_SHROTHER, 0}, {0, 'U', 0, 0, OK, -1}}},
      {"update level 1 makes the only user",
       {{0, 'L', 2, 1, OK, -1}, {1, 'L', 2, 0, HPE_SHROTHER, 0}, {1, 'L', 0, 0, RL_RC_INPUTOTHER, 0},
        {0, 'U', 2, 0, OK, -1}, {1, 'L', 0, 0, OK, -1}, {0, 'L', 2, 1, HPE_SHROTHER, 1}, {1, 'U', 0, 0, OK, -1}}},
      {"conversion refused keeps the old mode",
       {{0, 'L', 2, 0, OK, -1}, {1, 'L', 2, 0, OK, -1}, {0, 'C', 4, 2, HPE_SHROTHER, 1}, {1, 'L', 4, 0, HPE_SHRSELF, 1},
        {1, 'U', 2, 0, OK, -1}, {0, 'C', 4, 2, OK, -1}, {1, 'L', 0, 0, RL_RC_INPUTOTHER, 0}, {0, 'U', 4, 0, OK, -1}}},
      {"unknown mode", {{0, 'L', 0, 0, OK, -1}, {0, 'L', 3, 0, RL_RC_BADMODE, -1}, {0, 'U', 0, 0, OK, -1}}},
  };
  for (const Case &c : cases) {
    play(c.steps, c.label);
    EXPECT_EQ(lib->memlocks, nullptr) << c.label;  // the last release dropped the record
  }
}

TEST_F(RlMemLock, OneLockFileForTheProcess) {
  char name[34];
  uint16_t len = 3;
  std::memcpy(name, &len, 2);
  std::memcpy(name + 2, "MEM", 3);
  rl_memlock_t *r = nullptr, *r2 = nullptr;
  int conflict = 0;
  ASSERT_EQ(lib->ops.lkmem(lib, name, "DATA    ", 0, 0, 1, 0, &r, &conflict, nullptr), 0);
  ASSERT_NE(r->sthandle, nullptr);
  EXPECT_EQ(r->stmode, 2);  // a first input lock takes the lock file for update
  da_lock_t *file = r->sthandle;
  ASSERT_EQ(lib->ops.lkmem(lib, name, "DATA    ", 0, 0, 1, 0, &r2, &conflict, nullptr), 0);
  EXPECT_EQ(r2, r);
  EXPECT_EQ(r->inp.count, 1);
  EXPECT_EQ(r->inp.ent[0].count, 2);
  EXPECT_EQ(r->usecount, 2);
  ASSERT_EQ(lib->ops.unlkmem(lib, r, 0, 0, 1), 0);
  EXPECT_EQ(lib->memlocks, r);  // still holding
  EXPECT_EQ(r->sthandle, file);
  EXPECT_NE(r->state & 1, 0u);
  ASSERT_EQ(lib->ops.unlkmem(lib, r, 0, 0, 1), 0);
  EXPECT_EQ(lib->memlocks, nullptr);
}

}  // namespace
