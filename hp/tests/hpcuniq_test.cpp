// The unique-key filter of appended batches over a real table with two real unique indexes (ID, then CODE)
// and a third plain one: duplicates inside the batch and against the index, a row refused by the second
// unique index only (whose first-index slot must not stay in the batch tree), the first rejecting index
// name, the rejects table of append mode 1, and a failing probe.
#include <string>
#include <utility>
#include <vector>

#include "hpappend_test.h"
#include "hpauniq.h"
#include "hpcuniq.h"
#include "hpixh.h"
#include "ixfault.h"
#include "ixfile.h"
#include "zutadup.h"

namespace {

using hpapp::AppTest;
using hpapp::kRowLen;

const char *const kIx[3] = {"BYID", "BYCODE", "BYAMT"};
const int32_t kCol[3] = {1, 2, 3};
const uint32_t kFlags[3] = {IX_CR_UNIQUE | IX_CR_GLOBAL, IX_CR_UNIQUE | IX_CR_GLOBAL, IX_CR_MAIN | IX_CR_BTREE};

// A row with its own CODE number (the helper's CODE follows the ID).
struct Row {
  int64_t id;
  int code;
};
void make(uint8_t *r, const Row &w) {
  hpapp::make_row(r, w.id, static_cast<double>(w.id) * 2);
  const char c[4] = {'K', static_cast<char>('0' + w.code / 100 % 10), static_cast<char>('0' + w.code / 10 % 10),
                     static_cast<char>('0' + w.code % 10)};
  std::memcpy(r + 8, c, 4);
}

class Uniq : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    make_table("T");
  }
  void TearDown() override {
    ixfaultarm(nullptr);
    drop_handle();
    AppTest::TearDown();
  }
  // A new table `name` with the three indexes, open for update, and its handle with the index handles.
  void make_table(const char *name) {
    drop_handle();
    da_fid_t *fid = create(name, 16);
    ASSERT_NE(fid, nullptr);
    for (int i = 0; i < 3; ++i) {
      ix_upd_t *u = nullptr;
      const da_idxname_t n = idxname(kIx[i]);
      ASSERT_EQ(ixcreat(fid, &n, kFlags[i], 1, &kCol[i], nullptr, nullptr, 1, &u), 0);
      ix_stat_t st;
      ASSERT_EQ(u->IXFINISH(u, 0, &st), 0);
    }
    ASSERT_EQ(DACLOSE(fid), 0);
    ASSERT_NE(fid = open(name, 2), nullptr);
    t = handle(fid, name);
    ASSERT_EQ(hpopixs(t), 0);
    ASSERT_EQ(t->ixunique, 2);
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_SEQ, &w), 0);
    own.buf = ownbuf;
    ASSERT_EQ(DASETBUF(w, &own, sizeof ownbuf), 0);
  }
  void drop_handle() {
    if (t == nullptr) return;
    auto *fid = static_cast<da_fid_t *>(t->table);
    if (w != nullptr) {
      EXPECT_EQ(DAFREEIOCB(w), 0);
    }
    w = nullptr;
    hpuniqfree(t);
    EXPECT_EQ(hpfrixs(t, 0), 0);
    if (t->dups != nullptr) {
      EXPECT_EQ(hpflutl(t->dups, 0), 0);
    }
    EXPECT_EQ(DACLOSE(fid), 0);
    hsmemfre(t);
    t = nullptr;
  }
  std::vector<uint8_t> rows_of(const std::vector<Row> &rs) {
    std::vector<uint8_t> b(rs.size() * kRowLen);
    for (size_t i = 0; i < rs.size(); ++i) make(b.data() + i * kRowLen, rs[i]);
    return b;
  }
  // Writes rows with their keys (the index then holds them).
  void preload(const std::vector<Row> &rs) {
    if (rs.empty()) return;
    auto b = rows_of(rs);
    auto *fid = static_cast<da_fid_t *>(t->table);
    ASSERT_EQ(hpauniq(t, w, fid->hdr->rows + 1, static_cast<int64_t>(rs.size()), b.data(), nullptr, nullptr), 0);
  }
  hp_yoehdl_t *t = nullptr;
  da_iocb_t *w = nullptr;
  da_iovec_t own;
  uint8_t ownbuf[4 * kRowLen];
};

struct Case {
  const char *what;
  std::vector<Row> indexed;  // rows the table and its indexes hold before the batch
  std::vector<Row> batch;
  std::vector<Row> kept;     // in order
  const char *rejecter;      // the first rejecting index name
};

TEST_F(Uniq, BatchesKeepTheRowsNoUniqueIndexRefuses) {
  const Case cases[] = {
      {"a key an earlier row of the batch carries", {}, {{1, 1}, {2, 2}, {1, 3}, {4, 4}}, {{1, 1}, {2, 2}, {4, 4}},
       "BYID"},
      {"a key the index holds", {{7, 7}}, {{3, 3}, {7, 8}, {4, 4}}, {{3, 3}, {4, 4}}, "BYID"},
      {"a key of the second unique index only: the first index's prepared key is not kept",
       {},
       {{5, 5}, {6, 5}, {6, 6}},
       {{5, 5}, {6, 6}},
       "BYCODE"},
      {"a second-index key the index holds", {{9, 9}}, {{10, 9}, {11, 11}}, {{11, 11}}, "BYCODE"},
      {"every row refused", {{1, 1}, {2, 2}}, {{1, 8}, {12, 2}}, {}, "BYID"},
      {"nothing refused", {}, {{1, 1}, {2, 2}, {3, 3}}, {{1, 1}, {2, 2}, {3, 3}}, ""},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make_table(("T" + std::to_string(k++)).c_str());
    ASSERT_FALSE(HasFatalFailure());
    preload(c.indexed);
    ASSERT_EQ(hpuniqalloc(t, 8), 0);
    auto b = rows_of(c.batch);
    int32_t n = static_cast<int32_t>(c.batch.size());
    auto *fid = static_cast<da_fid_t *>(t->table);
    ASSERT_EQ(hpcuniq(t, fid->hdr->rows + 1, b.data(), &n), 0);
    ASSERT_EQ(n, static_cast<int32_t>(c.kept.size()));
    const auto want = rows_of(c.kept);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + n * kRowLen), want) << "kept rows close up in order";
    EXPECT_EQ(t->nrejected, static_cast<int64_t>(c.batch.size() - c.kept.size()));
    EXPECT_EQ(std::string(t->lastix, t->lastixlen), c.rejecter);
    EXPECT_EQ(t->dups, nullptr) << "append mode 0 keeps no rejects table";
    // The trees are rebuilt for each batch: the same batch again finds only the index's keys, none of the
    // first run's.
    b = rows_of(c.batch);
    n = static_cast<int32_t>(c.batch.size());
    ASSERT_EQ(hpcuniq(t, fid->hdr->rows + 1, b.data(), &n), 0);
    EXPECT_EQ(n, static_cast<int32_t>(c.kept.size()));
  }
}

TEST_F(Uniq, TheFirstRejectingIndexNameIsKept) {
  preload({{1, 1}});
  std::memcpy(t->lastix, "EARLIER", 7);
  t->lastixlen = 7;
  ASSERT_EQ(hpuniqalloc(t, 4), 0);
  auto b = rows_of({{2, 1}});
  int32_t n = 1;
  ASSERT_EQ(hpcuniq(t, 2, b.data(), &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(std::string(t->lastix, t->lastixlen), "EARLIER");
}

TEST_F(Uniq, AppendModeOneSavesTheRefusedRowsWithTheirIndex) {
  preload({{1, 1}});
  t->append_mode = 1;
  ASSERT_EQ(hpuniqalloc(t, 4), 0);
  auto b = rows_of({{2, 2}, {1, 3}, {3, 2}, {4, 4}});
  int32_t n = 4;
  ASSERT_EQ(hpcuniq(t, 2, b.data(), &n), 0);
  EXPECT_EQ(n, 2);
  ASSERT_NE(t->dups, nullptr);
  const std::string rej(t->dups->name, t->dups->namelen);
  ASSERT_EQ(hpflutl(t->dups, 0), 0);
  t->dups = nullptr;
  const auto r = read_all(rej.c_str(), kRowLen + 32);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(hpapp::id_of(r[0].data()), 1);
  EXPECT_EQ(hpapp::id_of(r[1].data()), 3);
  std::string ix0 = "BYID", ix1 = "BYCODE";
  ix0.resize(32, ' ');
  ix1.resize(32, ' ');
  EXPECT_EQ(std::string(r[0].begin() + kRowLen, r[0].end()), ix0);
  EXPECT_EQ(std::string(r[1].begin() + kRowLen, r[1].end()), ix1);
}

TEST_F(Uniq, FailuresEndTheBatchWithoutCountingIt) {
  struct F {
    const char *what;
    int32_t capacity;
    const char *fault;
    hs_rc_t rc;
  };
  const F cases[] = {
      {"a probe failure on the second unique index", 8, "IXDUPCHK@BYCODE:2=0x80000514", hs_rc(0x80000514)},
      {"more rows than the buffers hold", 2, nullptr, hs_rc(0x8000032C)},
  };
  for (const F &f : cases) {
    SCOPED_TRACE(f.what);
    ASSERT_EQ(hpuniqalloc(t, f.capacity), 0);
    ASSERT_EQ(ixfaultarm(f.fault), 0);
    auto b = rows_of({{1, 1}, {2, 2}, {3, 3}});
    int32_t n = 3;
    EXPECT_EQ(hpcuniq(t, 1, b.data(), &n), f.rc);
    EXPECT_EQ(n, 3) << "the count is left as it was";
    EXPECT_EQ(t->nrejected, 0);
  }
}

TEST_F(Uniq, BuffersAreMadeForTheUniqueHandlesOnly) {
  ASSERT_EQ(hpuniqalloc(t, 5), 0);
  int made = 0;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (h->ixflags & HP_IXD_UNIQUE) {
      ASSERT_NE(h->uniq, nullptr) << h->name;
      EXPECT_EQ(h->uniq->capacity, 5);
      EXPECT_EQ(h->uniq->slotsize % 8, 0);
      EXPECT_GE(h->uniq->slotsize, HP_UNIQ_NODE + h->uniq->keylen);
      ++made;
    } else {
      EXPECT_EQ(h->uniq, nullptr) << h->name;
    }
  }
  EXPECT_EQ(made, 2);
  hpuniqfree(t);
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) EXPECT_EQ(h->uniq, nullptr);
}

}  // namespace
