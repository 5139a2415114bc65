// The record-level lock layer: libraries shared by path, one storage open per member shared by several
// connections (threads standing for them), exclusive opens refused while shared, the access lock held
// across calls by sharing locks, and the in-process member locks' grant rule.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "../../sda/tests/dataset.h"
#include "daiocb.h"
#include "daliom.h"
#include "hskeybld.h"
#include "hskernel.h"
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
      dataset::column(v[i], names[i], types[i], pos[i], len[i], i + 1);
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
    if (hsklockget(l, 1, 0) != QV_OK) return false;
    hsklockput(l);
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
  EXPECT_EQ(rlmdfdel(lib, &name, "DATA    ", nullptr), RL_RC_INUSE);  // as the request methods reach it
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
  EXPECT_EQ(wa->shr->inputmark, 1);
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
  EXPECT_EQ(wa->shr->inputmark, 0);  // no longer open for input openers only
  // The member view of a plain table is the caller's own wrapper.
  int64_t view[4] = {};  // in: the member index in the first word
  ASSERT_EQ(DAINFO(b, 5, view, nullptr), 0);
  EXPECT_EQ(view[1], reinterpret_cast<intptr_t>(b));
  view[0] = 1;
  EXPECT_EQ(DAINFO(b, 5, view, nullptr), RL_RC_BADARG);
  // Mode checks of the wrapper.
  da_namestr_t v{};
  EXPECT_EQ(DADEFVARS(b, 1, &v), RL_RC_BADARG);
  da_idxname_t ix;
  ix.len = 2;
  std::memcpy(ix.name, "ix", 2);
  const int32_t col = 1;
  EXPECT_EQ(DACREIDX(b, &ix, 0, 1, &col), RL_RC_UNSUPP);
  // The grid values set the shared table's grid membership instead of flushing it.
  EXPECT_EQ(DAFLUSH(b, 999), 0);
  EXPECT_NE(wa->store->fcb->hdr.flags & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(wa->store->fcb->hdr.gridrefs, 1u);
  EXPECT_EQ(DAFLUSH(b, static_cast<uint32_t>(-999)), 0);
  EXPECT_EQ(wa->store->fcb->hdr.flags & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(DAFLUSH(b, static_cast<uint32_t>(-999)), hs_rc(0x80000216));  // not a member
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

// The text store through a wrapper lands on the shared storage handle: the other connection's wrapper sees
// the stored text at once, a second store is refused, and a later open of the member reads it back.
TEST_F(Rl, TextStoreOnTheSharedHandle) {
  create("t");
  da_fid_t *a = open("t", 2);
  ASSERT_NE(a, nullptr);
  da_fid_t *b = nullptr;
  Actor conn_b;
  conn_b.run([&] { b = open("T", 0); });
  ASSERT_NE(b, nullptr);
  auto *wa = static_cast<rl_fdwrap_t *>(a), *wb = static_cast<rl_fdwrap_t *>(b);
  std::string text(6000, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(hpstrpset(a, nullptr, 0), 0);  // marks
  EXPECT_NE(wa->store->hdr->flags & 0x80000, 0u);
  ASSERT_EQ(hpstrpset(a, text.data(), static_cast<int32_t>(text.size())), 0);
  EXPECT_EQ(wa->store->hdr->flags & 0xC0000, 0x40000u);
  conn_b.run([&] {
    EXPECT_EQ(wb->store->fcb->stext, text);
    EXPECT_EQ(hpstrpset(b, "y", 1), hs_rc(0x8000025F));
  });
  EXPECT_EQ(DACLOSE(a), 0);
  conn_b.run([&] { EXPECT_EQ(DACLOSE(b), 0); });
  ASSERT_EQ(lib->members, nullptr);
  da_fid_t *c = open("t", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(static_cast<rl_fdwrap_t *>(c)->store->fcb->stext, text);
  EXPECT_EQ(DACLOSE(c), 0);
  EXPECT_EQ(hpstrpset(nullptr, "x", 1), hs_rc(0x80000220));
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
  // A thread's exclusive hold over its own hold, and any hold over its exclusive one, would wait for itself:
  // refused, the hold it has kept. The handle's share word tells whether a share mode is held.
  ASSERT_EQ(DASETSHARE(a, DA_SHRREAD), 0);
  EXPECT_EQ(a->shheld, DA_SHRREAD);
  EXPECT_EQ(DASETSHARE(a, DA_SHRUPDATE), RL_RC_BADARG);
  ASSERT_EQ(DASETSHARE(a, DA_SHRCLEAR), 0);
  EXPECT_EQ(a->shheld, 0);
  EXPECT_TRUE(access_free(m));
  ASSERT_EQ(DASETSHARE(a, DA_SHRUPDATE), 0);
  EXPECT_EQ(a->shheld, DA_SHRUPDATE);
  EXPECT_EQ(DASETSHARE(a, DA_SHRUPDATE), RL_RC_BADARG);
  EXPECT_EQ(DASETSHARE(a, DA_SHRREAD), RL_RC_BADARG);
  EXPECT_FALSE(access_free(m));
  ASSERT_EQ(DASETSHARE(a, DA_SHRCLEAR), 0);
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

namespace {

// ---- utility files -------------------------------------------------------------------------------------

struct UtilName {
  char bytes[34] = {};
  explicit UtilName(const char *s) {
    uint16_t n = static_cast<uint16_t>(std::strlen(s));
    std::memcpy(bytes, &n, 2);
    std::memcpy(bytes + 2, s, n);
  }
};

hs_rc_t failing_setflags(da_util_t *, uint32_t, void *) { return hs_rc(0x80000232); }

TEST_F(Rl, CatalogSharedBetweenConnections) {
  UtilName n1("MYCAT"), n2("mycat");
  da_owner_t d1, d2;
  std::memcpy(d1.text, "owner-token-of-the-first-one", 28);
  da_util_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(lib->ops.oputil(lib, n1.bytes, "CATALOG ", &d1, 0x5, &a), 0);
  Actor conn_b;
  conn_b.run([&] { ASSERT_EQ(lib->ops.oputil(lib, n2.bytes, "CATALOG ", &d2, 0x5, &b), 0); });
  auto *xa = static_cast<rl_utlwrap_t *>(a), *xb = static_cast<rl_utlwrap_t *>(b);
  ASSERT_EQ(xa->shr, xb->shr);  // one storage open
  rl_shrutl_t *s = xa->shr;
  EXPECT_EQ(s->usecount, 2);
  EXPECT_EQ(s->stlock, 2);
  EXPECT_NE(s->memlock, nullptr);  // the member lock of the catalog, taken once for the process
  EXPECT_EQ(std::memcmp(d2.text, d1.text, 28), 0);  // the second caller gets the first open's block
  // Written by one, read by the other.
  ASSERT_EQ(a->ops.write(a, "catalog entry", 13, 0), 0);
  char got[14] = {};
  int32_t count = 0;
  conn_b.run([&] { EXPECT_EQ(b->ops.read(b, got, 13, 0, &count), 0); });
  EXPECT_EQ(std::string(got, 13), "catalog entry");
  // Rename and delete wait for the other caller to close.
  UtilName other("OTHER");
  EXPECT_EQ(a->ops.rename(a, other.bytes, "CATALOG "), RL_RC_INUSE_WARN);
  EXPECT_EQ(a->ops.del(a), RL_RC_INUSE_WARN);
  EXPECT_EQ(std::string(s->name, s->namelen), "MYCAT");
  da_memname_t mn;
  mn.len = 5;
  std::memcpy(mn.name, "mycat", 5);
  EXPECT_EQ(lib->ops.mdfdel(lib, &mn, "CATALOG ", nullptr), RL_RC_INUSE);
  // Utility-file locks between the callers; bad flags are refused.
  EXPECT_EQ(a->ops.lockctl(a, 8, nullptr), RL_RC_BADARG);
  EXPECT_EQ(a->ops.lockctl(a, 1, nullptr), 0);
  conn_b.run([&] { EXPECT_EQ(b->ops.lockctl(b, 1, nullptr), 0); });
  EXPECT_EQ(a->ops.lockctl(a, 4, nullptr), 0);
  conn_b.run([&] { EXPECT_EQ(b->ops.lockctl(b, 4, nullptr), 0); });
  // A reopen that fails keeps the flags and says so.
  auto saved = s->util->ops.setflags;
  s->util->ops.setflags = failing_setflags;
  const uint32_t before = s->flags, mine = xa->cflags;
  EXPECT_EQ(a->ops.setflags(a, 0x12, nullptr), hs_rc(0x80000232));
  EXPECT_EQ(s->flags, before);
  EXPECT_EQ(xa->cflags, mine);
  s->util->ops.setflags = saved;
  EXPECT_EQ(a->ops.close(a, 0), 0);
  ASSERT_EQ(lib->utils, s);  // still open for the other
  EXPECT_EQ(s->usecount, 1);
  conn_b.run([&] {
    EXPECT_EQ(b->ops.rename(b, other.bytes, "CATALOG "), 0);
    EXPECT_EQ(std::string(s->name, s->namelen), "OTHER");
    EXPECT_EQ(b->ops.close(b, 0), 0);  // the last close closes the file
  });
  EXPECT_EQ(lib->utils, nullptr);
  EXPECT_EQ(lib->memlocks, nullptr);
  // The renamed file opens again and is deleted by its only caller.
  da_util_t *c = nullptr;
  UtilName again("other");
  ASSERT_EQ(lib->ops.oputil(lib, again.bytes, "CATALOG ", &d1, 0x1, &c), 0);
  char back[14] = {};
  EXPECT_EQ(c->ops.read(c, back, 13, 0, &count), 0);
  EXPECT_EQ(std::string(back, 13), "catalog entry");
  EXPECT_EQ(c->ops.del(c), 0);
  EXPECT_EQ(lib->utils, nullptr);
  mn.len = 5;
  std::memcpy(mn.name, "other", 5);
}

}  // namespace

namespace {

// ---- index updates through wrappers --------------------------------------------------------------------

class RlIndex : public Rl {
 protected:
  static constexpr int32_t kRowLen = 20;
  // Table `name`: ID numeric 8, CODE character 4, AMOUNT numeric 8.
  void create3(const char *name) {
    da_openreq_t r = request(name, 1);
    r.dmrows = 1000;
    da_fid_t *f = nullptr;
    ASSERT_EQ(lib->ops.daopen(lib, &r, nullptr, &f), 0);
    static const char *names[3] = {"ID", "CODE", "AMOUNT"};
    da_namestr_t v[3];
    const uint8_t types[3] = {DA_VT_NUM, DA_VT_CHAR, DA_VT_NUM};
    const int32_t pos[3] = {0, 8, 12}, len[3] = {8, 4, 8};
    for (int i = 0; i < 3; ++i) {
      dataset::column(v[i], names[i], types[i], pos[i], len[i], i + 1);
    }
    ASSERT_EQ(DADEFVARS(f, 3, v), 0);
    ASSERT_EQ(DACLOSE(f), 0);
  }
  static void make_row(uint8_t *r, int64_t id, double amount) {
    const double d = static_cast<double>(id);
    std::memcpy(r, &d, 8);
    std::memcpy(r + 8, "CODE", 4);
    std::memcpy(r + 12, &amount, 8);
  }
  const da_idxname_t ix = [] {
    da_idxname_t n;
    n.len = 2;
    std::memcpy(n.name, "ix", 2);
    return n;
  }();
};

// Eight connections append rows to one member, each through its own wrapper and its own index update
// handle on the one shared index: afterwards every row's key is in the index once.
TEST_F(RlIndex, EightThreadsAppendThroughWrappersToOneIndex) {
  create3("t");
  {
    da_fid_t *x = open("t", 4);
    ASSERT_NE(x, nullptr);
    const int32_t amount[1] = {3};
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(x, &ix, 0x120, 1, amount, nullptr, nullptr, 100, &h), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, 0, &st), 0);
    ASSERT_EQ(DACLOSE(x), 0);
  }
  constexpr int kThreads = 8, kBatches = 25, kRows = 20;
  std::mutex mm;
  std::map<int64_t, double> amount_of;  // row number -> AMOUNT written there
  std::vector<std::string> errors(kThreads);
  std::atomic<int> appending{0};
  {
    std::vector<std::unique_ptr<rltest::Thread>> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.push_back(std::make_unique<rltest::Thread>([&, t] {
        da_fid_t *w = nullptr;
        da_openreq_t r = request("t", 2);
        if (hs_rc_t rc = lib->ops.daopen(lib, &r, nullptr, &w); rc != 0) {
          errors[t] += "open " + std::to_string(rc) + ";";
          ++appending;
          return;
        }
        ix_upd_t *h = nullptr;
        if (hs_rc_t rc = ixappnd(w, &ix, 0, nullptr, 10, &h); rc != 0) {
          errors[t] += "append open " + std::to_string(rc) + ";";
          ++appending;
          DACLOSE(w);
          return;
        }
        ++appending;
        while (appending.load() < kThreads) std::this_thread::yield();  // every handle shares the one index
        std::vector<uint8_t> rows(static_cast<size_t>(kRows) * kRowLen);
        int64_t seen_rows = 0;  // the row count as this connection last saw it under its sharing lock
        for (int b = 0; b < kBatches; ++b) {
          // The rows go to the end of the table under the sharing lock.
          if (DASETSHARE(w, DA_SHRUPDATE) != 0) errors[t] += "share;";
          const int64_t first = w->hdr->rows + 1;
          for (int i = 0; i < kRows; ++i)
            make_row(rows.data() + static_cast<size_t>(i) * kRowLen, first + i, 1e6 * (t + 1) + b * kRows + i);
          da_iocb_t *cb = nullptr;
          if (hs_rc_t rc = DAGETIOCB(w, DA_IOF_ROWPOS, &cb); rc != 0) {
            errors[t] += "cursor " + std::to_string(rc) + ";";
            DASETSHARE(w, DA_SHRCLEAR);
            break;
          }
          da_iovec_t el;
          el.buf = rows.data();
          el.count = kRows;
          el.pos = first;
          if (hs_rc_t rc = DASETBUF(cb, &el, kRows * kRowLen); rc != 0) errors[t] += "buffer " + std::to_string(rc) + ";";
          if (hs_rc_t rc = DAWRITEV(cb, 1); rc != 0) errors[t] += "write " + std::to_string(rc) + ";";
          DAFREEIOCB(cb);
          {
            std::lock_guard<std::mutex> g(mm);
            for (int i = 0; i < kRows; ++i) amount_of[first + i] = 1e6 * (t + 1) + b * kRows + i;
          }
          // The keys go in row order: the index takes them before the sharing lock lets the next rows in.
          int32_t k = kRows;
          if (hs_rc_t rc = h->IXADD(h, rows.data(), first, &k); rc != 0 || k != kRows)
            errors[t] += "add " + std::to_string(rc) + " " + std::to_string(k) + ";";
          seen_rows = w->hdr->rows;
          if (DASETSHARE(w, DA_SHRCLEAR) != 0) errors[t] += "clear;";
        }
        ix_stat_t st;
        if (hs_rc_t rc = h->IXFINISH(h, seen_rows, &st); rc < 0) errors[t] += "finish " + std::to_string(rc) + ";";
        if (hs_rc_t rc = DACLOSE(w); rc != 0) errors[t] += "close " + std::to_string(rc) + ";";
      }));
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << t;
  ASSERT_EQ(amount_of.size(), static_cast<size_t>(kThreads * kBatches * kRows));
  // Read back through a wrapper's index read handle: every row once, under the key of its AMOUNT.
  da_fid_t *w = open("t", 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->hdr->rows, kThreads * kBatches * kRows);
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(w, &ix, IX_OPEN_GLOBAL, 1, nullptr, &f), 0);
  EXPECT_EQ(static_cast<rl_ixwrap_t *>(f)->table, static_cast<rl_fdwrap_t *>(w));  // the layer's read handle
  hs_keybld_t *kd = f->keydesc;
  ASSERT_NE(kd, nullptr);
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  std::vector<int64_t> got(512);
  std::vector<uint8_t> keys(512 * 8);
  std::map<int64_t, int> seen;
  for (;;) {
    int32_t n = 512;
    ASSERT_EQ(f->IXGGETPNT(f, nullptr, keys.data(), got.data(), &n), 0);
    if (n == 0) break;
    for (int32_t j = 0; j < n; ++j) {
      const int64_t row = got[static_cast<size_t>(j)];
      ++seen[row];
      ASSERT_EQ(amount_of.count(row), 1u) << row;
      uint8_t r[kRowLen];
      make_row(r, row, amount_of[row]);
      std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
      int64_t idx = 0;
      int miss = 0;
      ASSERT_EQ(kd->build(kd, r, 1, k.data(), &idx, &miss), 0);
      ASSERT_EQ(std::memcmp(k.data(), keys.data() + 8 * j, 8), 0) << row;
    }
  }
  EXPECT_EQ(seen.size(), amount_of.size());
  for (const auto &[row, n] : seen) EXPECT_EQ(n, 1) << row;
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(DACLOSE(w), 0);
}

// Two appenders of one index: the first finish only flushes, an abort leaves the index to the other.
TEST_F(RlIndex, FinishAndAbortOfOneOfTwoAppenders) {
  create3("t");
  {
    da_fid_t *x = open("t", 4);
    ASSERT_NE(x, nullptr);
    const int32_t amount[1] = {3};
    ix_upd_t *h = nullptr;
    EXPECT_EQ(ixcreat(x, &ix, 0x120, 1, amount, nullptr, nullptr, 100, &h), 0);
    ASSERT_NE(h, nullptr);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, 0, &st), 0);
    ASSERT_EQ(DACLOSE(x), 0);
  }
  da_fid_t *a = open("t", 2), *b = open("t", 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Index creation needs exclusive use.
  const int32_t amount[1] = {3};
  ix_upd_t *no = nullptr;
  EXPECT_EQ(ixcreat(a, &ix, 0x120, 1, amount, nullptr, nullptr, 100, &no), RL_RC_UNSUPP);
  ix_upd_t *ha = nullptr, *hb = nullptr, *hc = nullptr;
  ASSERT_EQ(ixappnd(a, &ix, 0, nullptr, 10, &ha), 0);
  ASSERT_EQ(ixappnd(b, &ix, 0, nullptr, 10, &hb), 0);
  ASSERT_EQ(ixappnd(b, &ix, 0, nullptr, 10, &hc), 0);
  rl_shrfid_t *m = static_cast<rl_fdwrap_t *>(a)->shr;
  ASSERT_NE(m->indexes, nullptr);
  EXPECT_EQ(m->indexes->refcnt, 3);
  EXPECT_EQ(static_cast<rl_ixupd_t *>(ha)->shared, static_cast<rl_ixupd_t *>(hb)->shared);
  EXPECT_EQ(ha->updself(ha, 0), ha);
  EXPECT_EQ(ha->updself(ha, 1), nullptr);
  std::vector<uint8_t> rows(3 * kRowLen);
  for (int i = 0; i < 3; ++i) make_row(rows.data() + i * kRowLen, i + 1, 10.0 + i);
  {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(a, DA_IOF_ROWPOS, &cb), 0);
    da_iovec_t el;
    el.buf = rows.data();
    el.count = 3;
    el.pos = 1;
    ASSERT_EQ(DASETBUF(cb, &el, 3 * kRowLen), 0);
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  int32_t k = 3;
  ASSERT_EQ(ha->IXADD(ha, rows.data(), 1, &k), 0);
  EXPECT_EQ(hc->IXABORT(hc), 0);
  EXPECT_EQ(m->indexes->refcnt, 2);
  // A thread holding SHRUPDATE finishes without waiting for the access lock it holds.
  ASSERT_EQ(DASETSHARE(a, DA_SHRUPDATE), 0);
  std::string lo(8, '\0'), hi(8, '\0');
  ix_stat_t st;
  st.bt.low = lo.data();
  st.bt.high = hi.data();
  EXPECT_EQ(ha->IXFINISH(ha, 3, &st), 0);
  ASSERT_EQ(DASETSHARE(a, DA_SHRCLEAR), 0);
  ASSERT_NE(m->indexes, nullptr);  // flushed, still open for the other
  EXPECT_EQ(m->indexes->refcnt, 1);
  // B finishes last, with the row count it saw before A appended: the index is finished at the table's.
  EXPECT_EQ(hb->IXFINISH(hb, 0, &st), 0);
  EXPECT_EQ(m->indexes, nullptr);
  EXPECT_EQ(st.bt.rows, 3);
  ix_file_t *f = nullptr;
  EXPECT_EQ(ixopen(b, &ix, IX_OPEN_GLOBAL, 1, nullptr, &f), 0);  // finished cleanly, not 1282
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(DACLOSE(a), 0);
  EXPECT_EQ(DACLOSE(b), 0);
}

}  // namespace
