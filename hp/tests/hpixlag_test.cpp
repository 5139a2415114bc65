// Indexes of a table whose append was killed: a child process appends batches to a table with a segmented
// B-tree, a unique and a hybrid index through the open table's index handles, flushing now and then, and is
// killed at a random moment (fixed seeds). The next append takes the indexes up, adds rows and closes; after
// a reopen every index must answer, segment by segment and key by key, exactly the rows a full scan of the
// table finds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include "daidx.h"
#include "hpdstest.h"
#include "hpixh.h"
#include "ixfile.h"
#include "ixrowset.h"

namespace {

constexpr int32_t kRow = 16;  // ID numeric 8, GRP numeric 8
constexpr int64_t kSeg = 64, kBase = 300, kBatch = 100, kBatches = 40, kAfter = 50;
constexpr int64_t kGroups = 7;

void fill(int64_t r, uint8_t *row) {
  const double id = static_cast<double>(r), grp = static_cast<double>(r % kGroups);
  std::memcpy(row, &id, 8);
  std::memcpy(row + 8, &grp, 8);
}

struct Ix {
  const char *name;
  uint32_t flags;
  int32_t col;
};
const std::vector<Ix> kWithUnique = {{"grp", IX_CR_TABLE100 | IX_CR_MAIN | IX_CR_GLOBAL | IX_CR_BTREE, 2},
                                     {"id", IX_CR_TABLE100 | IX_CR_MAIN | IX_CR_GLOBAL | IX_CR_BTREE | IX_CR_UNIQUE, 1},
                                     {"hgrp", IX_CR_HYBRID | IX_CR_MAIN, 2}};
const std::vector<Ix> kNoUnique = {{"grp", IX_CR_TABLE100 | IX_CR_MAIN | IX_CR_GLOBAL | IX_CR_BTREE, 2},
                                   {"bid", IX_CR_MAIN | IX_CR_BTREE, 1},
                                   {"hgrp", IX_CR_HYBRID | IX_CR_MAIN, 2}};

da_idxname_t nameof(const char *s) {
  da_idxname_t n;
  n.len = static_cast<uint16_t>(std::strlen(s));
  std::memcpy(n.name, s, n.len);
  return n;
}

class IxLag : public hpds::Lib, public ::testing::WithParamInterface<bool> {
 protected:
  const std::vector<Ix> &kIxs = GetParam() ? kWithUnique : kNoUnique;
  void SetUp() override {
    hpds::Lib::SetUp();
    alarm(600);  // a hang ends the test instead of the run
  }
  void TearDown() override {
    alarm(0);
    hpds::Lib::TearDown();
  }
  // Opens a table, accepting the open check's word that an index needs attention.
  da_fid_t *reopen(const std::string &name, int mode, hs_rc_t *rc = nullptr) {
    da_openreq_t r = request(name.c_str(), mode, 20);
    da_fid_t *f = nullptr;
    const hs_rc_t got = DAOPEN(lib, &r, nullptr, &f);
    if (rc != nullptr) *rc = got;
    if (got != 0 && got != DA_RC_IDXCHECK) return nullptr;
    return f;
  }
  hp_yoehdl_t *wrap(const std::string &name, da_fid_t *f) {
    handles.push_back(std::make_unique<hp_yoehdl_t>());
    hp_yoehdl_t *t = handles.back().get();
    t->lib = &libh;
    t->table = f;
    t->namelen = static_cast<int32_t>(name.size());
    std::memcpy(t->name, name.data(), name.size());
    std::memcpy(t->memtype, "DATA    ", 8);
    t->openflags |= HP_OE_OUTPUT;
    return t;
  }
  // The table a round starts from: kBase rows and the three indexes over them, finished with statistics.
  void base(const std::string &name) {
    create(name.c_str(), {{"ID", DA_VT_NUM, 8}, {"GRP", DA_VT_NUM, 8}}, 20, kSeg);
    da_fid_t *f = open(name.c_str(), 4);
    ASSERT_NE(f, nullptr);
    append(f, kBase, fill);
    std::vector<uint8_t> rows(kBase * kRow);
    for (int64_t r = 1; r <= kBase; ++r) fill(r, rows.data() + (r - 1) * kRow);
    for (const Ix &x : kIxs) {
      const da_idxname_t n = nameof(x.name);
      ix_upd_t *h = nullptr;
      ASSERT_EQ(ixcreat(f, &n, x.flags, 1, &x.col, nullptr, nullptr, 100, &h), 0) << x.name;
      int32_t k = static_cast<int32_t>(kBase);
      ASSERT_EQ(h->IXADD(h, rows.data(), 1, &k), 0);
      ix_stat_t st;
      std::vector<uint8_t> lo(64), hi(64);
      st.bt.low = lo.data();
      st.bt.high = hi.data();
      ASSERT_EQ(h->IXFINISH(h, kBase, &st), 0);
      da_keystatrec_t ks;
      ks.low = lo.data();
      ks.high = hi.data();
      ks.statA = st.bt.rows;
      ks.statB = st.bt.entries;
      ASSERT_EQ(DASETKEYSTAT(f, n.name, n.len, &ks), 0);
    }
    ASSERT_EQ(DACLOSE(f), 0);
  }
  // Appends n rows to the open table and gives their keys to every index handle.
  static hs_rc_t appendrows(hp_yoehdl_t *t, int64_t n) {
    auto *f = static_cast<da_fid_t *>(t->table);
    const int64_t first = f->hdr->rows + 1;
    append(f, n, fill);
    std::vector<uint8_t> rows(static_cast<size_t>(n) * kRow);
    for (int64_t i = 0; i < n; ++i) fill(first + i, rows.data() + i * kRow);
    for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
      int32_t k = static_cast<int32_t>(n);
      if (hs_rc_t rc = h->upd->IXADD(h->upd, rows.data(), first, &k); rc != 0) return rc;
      h->flags |= HP_IXH_PENDING;
    }
    return 0;
  }
  // The append of a child: batches of rows with their keys, a flush (indexes, then the table) after every
  // third; a byte on `ready` once the indexes are taken up and after each batch. Exit status 0 when it
  // completed.
  [[noreturn]] void child(const std::string &name, int ready) {
    da_fid_t *f = reopen(name, 2);
    if (f == nullptr) _exit(2);
    hp_yoehdl_t *t = wrap(name, f);
    if (hpopixs(t) != 0) _exit(3);
    if (ready >= 0 && write(ready, "r", 1) != 1) _exit(9);
    for (int64_t b = 0; b < kBatches; ++b) {
      if (appendrows(t, kBatch) != 0) _exit(4);
      if (b % 3 == 2 && hpflixs(t, HP_IXD_FLUSH, nullptr) != 0) _exit(5);
      if (write(ready, "b", 1) != 1) _exit(9);
    }
    if (hpfrixs(t, 0) != 0) _exit(6);
    t->table = nullptr;
    _exit(DACLOSE(f) == 0 ? 0 : 7);
  }
  // The next append after the child's, in an open of `mode`: takes the indexes up, adds kAfter rows, closes.
  // An update open may refuse: a unique index lags and is marked for repair (0x8000033b).
  hs_rc_t next_append(const std::string &name, int mode) {
    da_fid_t *f = reopen(name, mode);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return -1;
    hp_yoehdl_t *t = wrap(name, f);
    hs_rc_t rc = hpopixs(t);
    if (rc == 0) {
      EXPECT_EQ(appendrows(t, kAfter), 0);
      EXPECT_EQ(hpfrixs(t, 0), 0);
    }
    t->table = nullptr;
    EXPECT_EQ(DACLOSE(f), 0);
    return rc;
  }
  // Every row of the table: row number -> (ID, GRP).
  static std::map<int64_t, std::pair<double, double>> scan(da_fid_t *f) {
    std::map<int64_t, std::pair<double, double>> out;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS | DA_IOF_SEQ, &cb), 0);
    if (cb == nullptr) return out;
    std::vector<uint8_t> buf(static_cast<size_t>(kRow) * 500);
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
    for (int64_t at = 1; at <= f->hdr->rows;) {
      el.pos = at;
      el.count = static_cast<int32_t>(std::min<int64_t>(500, f->hdr->rows - at + 1));
      EXPECT_EQ(DAREADV(cb, 1), 0);
      if (el.count <= 0) break;
      for (int32_t k = 0; k < el.count; ++k) {
        double id, grp;
        std::memcpy(&id, buf.data() + k * kRow, 8);
        std::memcpy(&grp, buf.data() + k * kRow + 8, 8);
        out[at + k] = {id, grp};
      }
      at += el.count;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return out;
  }
  // The rows of one segment that an index read answers for the key of `row`'s column value under `kind`.
  static std::set<int64_t> ixrows(ix_file_t *ix, hs_keybld_t *kd, int64_t keyrow, int32_t kind, int64_t seg) {
    std::set<int64_t> out;
    uint8_t row[kRow];
    fill(keyrow, row);
    std::vector<uint8_t> key(static_cast<size_t>(kd->reclen));
    int64_t idx = 0;
    int miss = 0;
    EXPECT_EQ(kd->build(kd, row, keyrow, key.data(), &idx, &miss), 0);
    ix_rowset_t *set = nullptr;
    EXPECT_EQ(ixslnew(&set), 0);
    ix_range_t r;
    r.set = set, r.key = key.data(), r.keylen = kd->keysum, r.kind = kind, r.start = seg * kSeg + 1;
    EXPECT_EQ(ix->initseg(ix, &r, 0, 0), 0);
    if (ixslrewind(set)) {
      int64_t buf[256];
      for (;;) {
        int32_t n = 256;
        if (ixslnext(set, buf, &n) != 0 || n == 0) break;
        out.insert(buf, buf + n);
      }
    }
    ixslfree(set);
    return out;
  }
  // After a reopen: every index equals the scan, or (`marks` allowed) is marked for repair and refused by
  // reads; with `clean` the table opens without an index needing attention. The marked indexes, counted.
  int check(const std::string &name, bool marks, bool clean) {
    int marked = 0;
    hs_rc_t orc = 0;
    da_fid_t *f = reopen(name, 0, &orc);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return 0;
    if (clean) {
      EXPECT_EQ(orc, 0) << "the open check found an index that needs attention";
    }
    const auto all = scan(f);
    const int64_t rows = f->hdr->rows;
    EXPECT_EQ(static_cast<int64_t>(all.size()), rows);
    for (const auto &[r, v] : all) {
      EXPECT_EQ(v.first, static_cast<double>(r));
      EXPECT_EQ(v.second, static_cast<double>(r % kGroups));
    }
    for (const Ix &x : kIxs) {
      SCOPED_TRACE(x.name);
      const da_idxname_t n = nameof(x.name);
      da_icbpub_t *pub = nullptr;
      EXPECT_EQ(DAQUERYICB(f, n.name, n.len, &pub), 0);
      if (pub == nullptr) continue;
      ix_file_t *ix = nullptr;
      const hs_rc_t rc = ixopen(f, &n, 0, 1, nullptr, &ix);
      if (pub->statD != 0) {
        EXPECT_TRUE(marks) << "an index marked for repair";
        EXPECT_EQ(pub->statD, static_cast<int32_t>(0x8000033b));
        EXPECT_EQ(rc, pub->statD) << "a marked index refuses reads";
        EXPECT_EQ(ix, nullptr);
        ix_upd_t *u = nullptr;
        EXPECT_EQ(ixappnd(f, &n, 0, nullptr, 1, &u), pub->statD) << "and appends";
        ++marked;
        continue;
      }
      EXPECT_EQ(pub->statA, rows) << "the index's recorded row count";
      EXPECT_EQ(rc, 0) << "an index finished cleanly";
      if (ix == nullptr) continue;
      hs_keybld_t *kd = pub->keybld;
      for (int64_t s = 0; s * kSeg < rows; ++s) {
        const int64_t lo = s * kSeg + 1, hi = std::min(rows, (s + 1) * kSeg);
        if (x.col == 2) {
          for (int64_t g = 0; g < kGroups; ++g) {
            std::set<int64_t> want;
            for (int64_t r = lo; r <= hi; ++r) {
              if (r % kGroups == g) want.insert(r);
            }
            EXPECT_EQ(ixrows(ix, kd, g == 0 ? kGroups : g, IX_EQ, s), want) << "segment " << s << " group " << g;
          }
        } else {
          std::set<int64_t> want;
          for (int64_t r = lo; r <= hi; ++r) want.insert(r);
          EXPECT_EQ(ixrows(ix, kd, 1, IX_GE, s), want) << "segment " << s;
          EXPECT_EQ(ixrows(ix, kd, hi, IX_EQ, s), std::set<int64_t>{hi}) << "segment " << s;
        }
      }
      EXPECT_EQ(ixclose(ix), 0);
    }
    EXPECT_EQ(DACLOSE(f), 0);
    return marked;
  }
  // One round: a child appends and is killed `us` microseconds after it reported batch `after` (or completes,
  // with `after` negative). Then
  // the next append in an update open, which marks the indexes left behind (and refuses when one is unique),
  // and the check; then an append in an alter open, which builds them again, and the check that every index
  // equals the scan. *marked receives the indexes the update open marked.
  void round(const std::string &name, int64_t after, int64_t us, bool *killed, int *marked,
             int64_t *took = nullptr) {
    base(name);
    if (HasFatalFailure()) return;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(p[0]);
      child(name, p[1]);
    }
    close(p[1]);
    char c = 0;
    bool started = ::read(p[0], &c, 1) == 1;
    const auto t0 = std::chrono::steady_clock::now();
    if (after >= 0) {
      // Killed within the batch after the one it reported: the kill lands while it appends.
      for (int64_t b = 0; started && b < after; ++b) started = ::read(p[0], &c, 1) == 1;
      if (started) usleep(static_cast<useconds_t>(us));
      kill(pid, SIGKILL);
    } else {
      while (::read(p[0], &c, 1) == 1) {
      }
    }
    close(p[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    if (took != nullptr)
      *took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    *killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
    ASSERT_TRUE(*killed || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << "status " << st;
    const hs_rc_t rc = next_append(name, 2);
    ASSERT_TRUE(rc == 0 || rc == static_cast<hs_rc_t>(0x8000033b)) << std::hex << rc;
    {
      SCOPED_TRACE("after the update open");
      *marked = check(name, true, false);
      if (rc != 0) {
        EXPECT_TRUE(GetParam()) << "only a unique index left behind refuses the append";
        EXPECT_GT(*marked, 0);
      }
    }
    ASSERT_EQ(next_append(name, 4), 0);
    SCOPED_TRACE("after the alter open");
    EXPECT_EQ(check(name, false, true), 0);
  }
};

// An undisturbed append gives a batch's duration; then appends killed at random moments (a random batch, a
// random delay within the next one). With a unique
// index the update open after a death refuses; without one it appends with the indexes left behind marked.
TEST_P(IxLag, KilledAppendsLeaveNoIndexBehindItsTable) {
  bool killed = false;
  int marked = 0;
  int64_t took = 0;
  ASSERT_NO_FATAL_FAILURE(round("whole", -1, 0, &killed, &marked, &took));
  ASSERT_FALSE(killed);
  EXPECT_EQ(marked, 0) << "a completed append leaves every index up to date";
  const int64_t batch = std::max<int64_t>(took / kBatches, 1);  // one batch's time
  std::mt19937_64 rnd(189);
  int kills = 0, marks = 0;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(::testing::Message() << "round " << i);
    const auto after = static_cast<int64_t>(rnd() % static_cast<uint64_t>(kBatches / 2));
    const auto at = static_cast<int64_t>(rnd() % static_cast<uint64_t>(batch));
    ASSERT_NO_FATAL_FAILURE(round("k" + std::to_string(i), after, at, &killed, &marked));
    kills += killed ? 1 : 0;
    marks += marked;
  }
  EXPECT_GT(kills, 0) << "children die before they finish";
  EXPECT_GT(marks, 0) << "some deaths leave an index behind";
}

INSTANTIATE_TEST_SUITE_P(Indexes, IxLag, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "WithUnique" : "NoUnique"; });

}  // namespace
