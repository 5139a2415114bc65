// Index handles of an open table over a real table with three indexes (one unique): the unique index leads
// the list, appended rows reach every index and the finish stores their statistics, a flush writes pending
// keys, an index whose definition did not finish is aborted and dropped at close while the others finish,
// and a single handle is freed by name.
#include <gtest/gtest.h>

#include <filesystem>

#include "hpdstest.h"
#include "hpixh.h"
#include "ixfile.h"

namespace {

class IxHandles : public hpds::Lib {
 protected:
  static constexpr int64_t kRows = 200;
  static constexpr int32_t kRow = 16;  // ID numeric 8, GRP numeric 8
  void SetUp() override {
    hpds::Lib::SetUp();
    if (HasFatalFailure()) return;
    create("tab", {{"ID", DA_VT_NUM, 8}, {"GRP", DA_VT_NUM, 8}}, 20, 64);
    da_fid_t *f = open("tab", 4);
    ASSERT_NE(f, nullptr);
    append(f, kRows, [](int64_t r, uint8_t *row) { fill(r, row); });
    // Indexes in this order: "grp" (GRP, not unique), "id" (ID, unique), "both" (GRP and ID, not unique).
    index(f, "grp", 0x170, {2});
    index(f, "id", 0x171, {1});
    index(f, "both", 0x170, {2, 1});
    ASSERT_EQ(DACLOSE(f), 0);
    t = handle("tab", 2);  // an update open: the indexes take appends and flushes
    ASSERT_NE(t, nullptr);
  }
  void TearDown() override {
    if (t != nullptr && t->indexes != nullptr) hpfrixs(t, 1);
    hpds::Lib::TearDown();
  }
  static void fill(int64_t r, uint8_t *row) {
    const double id = static_cast<double>(r), grp = static_cast<double>(r % 10);
    std::memcpy(row, &id, 8);
    std::memcpy(row + 8, &grp, 8);
  }
  static void index(da_fid_t *f, const char *name, uint32_t flags, std::vector<int32_t> cols) {
    da_idxname_t n;
    n.len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(n.name, name, n.len);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(f, &n, flags, static_cast<int32_t>(cols.size()), cols.data(), nullptr, nullptr, 100, &h), 0);
    std::vector<uint8_t> rows(kRows * kRow);
    for (int64_t r = 1; r <= kRows; ++r) fill(r, rows.data() + (r - 1) * kRow);
    int32_t k = static_cast<int32_t>(kRows);
    ASSERT_EQ(h->IXADD(h, rows.data(), 1, &k), 0);
    ix_stat_t st;
    std::vector<uint8_t> lo(64), hi(64);
    st.bt.low = lo.data();
    st.bt.high = hi.data();
    ASSERT_EQ(h->IXFINISH(h, kRows, &st), 0);
    da_keystatrec_t ks;
    ks.low = lo.data();
    ks.high = hi.data();
    ks.statA = st.bt.rows;
    ks.statB = st.bt.entries;
    ASSERT_EQ(DASETKEYSTAT(f, n.name, n.len, &ks), 0);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) out.emplace_back(h->name, h->namelen);
    return out;
  }
  da_fid_t *fid() const { return static_cast<da_fid_t *>(t->table); }
  // Appends n rows to the table and adds their keys through every index handle.
  void appendrows(int64_t n) {
    const int64_t first = fid()->hdr->rows + 1;
    append(fid(), n, [](int64_t r, uint8_t *row) { fill(r, row); });
    std::vector<uint8_t> rows(static_cast<size_t>(n) * kRow);
    for (int64_t i = 0; i < n; ++i) fill(first + i, rows.data() + i * kRow);
    for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
      int32_t k = static_cast<int32_t>(n);
      ASSERT_EQ(h->upd->IXADD(h->upd, rows.data(), first, &k), 0) << h->name;
      h->flags |= HP_IXH_PENDING;
    }
  }
  hp_yoehdl_t *t = nullptr;
};

TEST_F(IxHandles, UniqueFirstAndEveryIndexFinished) {
  ASSERT_EQ(hpopixs(t), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"id", "grp", "both"}));
  EXPECT_EQ(t->ixunique, 1);
  EXPECT_EQ(hpixcount(t), 0);
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    EXPECT_NE(h->upd, nullptr);
    EXPECT_EQ(h->rows, kRows);
    EXPECT_EQ(h->keylen, h->namelen == 4 ? 16 : 8);
  }
  appendrows(50);
  int32_t count = -1;
  EXPECT_EQ(hpflixs(t, HP_IXD_FLUSH, &count), 0);
  EXPECT_EQ(count, 0);
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) EXPECT_EQ(h->flags & HP_IXH_PENDING, 0u);
  ASSERT_EQ(hpfrixs(t, 0), 0);
  EXPECT_EQ(t->indexes, nullptr);
  // The finish stored each index's statistics over all 250 rows.
  struct Want {
    const char *name;
    int64_t entries;
  };
  for (const Want &w : {Want{"id", 250}, Want{"grp", 10}, Want{"both", 250}}) {
    da_icbpub_t *d = nullptr;
    ASSERT_EQ(DAQUERYICB(fid(), w.name, static_cast<int>(std::strlen(w.name)), &d), 0) << w.name;
    EXPECT_EQ(d->statA, 250) << w.name;
    EXPECT_EQ(d->statB, w.entries) << w.name;
  }
}

// Closing a table with an index whose definition did not finish aborts and drops that index and finishes
// the others.
TEST_F(IxHandles, UnfinishedDefinitionDroppedOthersFinished) {
  // An exclusive open: indexes may be defined and dropped.
  ASSERT_EQ(DACLOSE(fid()), 0);
  t->table = open("tab", 4);
  ASSERT_NE(t->table, nullptr);
  ASSERT_EQ(hpopixs(t), 0);
  da_idxname_t n;
  n.len = 3;
  std::memcpy(n.name, "def", 3);
  int32_t col = 2;
  ix_upd_t *u = nullptr;
  ASSERT_EQ(ixcreat(fid(), &n, 0x170, 1, &col, nullptr, nullptr, 100, &u), 0);
  hp_ixhdl_t *h = nullptr;
  ASSERT_EQ(hpnewixh(t, "def", 3, &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->next, nullptr);
  h->upd = u;
  h->flags = HP_IXH_DEFINING | HP_IXH_CREATED;
  ++t->ixcreated;
  // Linked at the tail, as a definition adds it.
  hp_ixhdl_t *last = t->indexes;
  while (last->next != nullptr) last = last->next;
  last->next = h;
  h->prev = last;
  appendrows(30);
  EXPECT_EQ(hpfrixs(t, 0), 0);
  EXPECT_EQ(t->ixcreated, 0);
  da_icbpub_t *d = nullptr;
  EXPECT_NE(DAQUERYICB(fid(), "def", 3, &d), 0);
  for (const char *name : {"id", "grp", "both"}) {
    ASSERT_EQ(DAQUERYICB(fid(), name, static_cast<int>(std::strlen(name)), &d), 0) << name;
    EXPECT_EQ(d->statA, 230) << name;
  }
  EXPECT_EQ(hpixcount(t), 0);
}

TEST_F(IxHandles, FreeOneByNameAndAbortAll) {
  ASSERT_EQ(hpopixs(t), 0);
  EXPECT_EQ(hpdelixh(t, "GRP", 3), 0);  // names compare without regard to case
  EXPECT_EQ(names(), (std::vector<std::string>{"id", "both"}));
  EXPECT_EQ(hpdelixh(t, "ID", 2), 0);
  EXPECT_EQ(t->ixunique, 0);
  EXPECT_EQ(hpdelixh(t, "nosuch", 6), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"both"}));
  appendrows(5);
  EXPECT_EQ(hpflix1(t, "both", 4), 0);
  EXPECT_EQ(t->indexes->flags & HP_IXH_PENDING, 0u);
  // Aborting leaves the stored statistics as they were.
  EXPECT_EQ(hpfrixs(t, 1), 0);
  da_icbpub_t *d = nullptr;
  ASSERT_EQ(DAQUERYICB(fid(), "both", 4, &d), 0);
  EXPECT_EQ(d->statA, kRows);
}

}  // namespace

namespace {

// An index that cannot be opened for append: the handles made so far are freed and the status returned.
TEST_F(IxHandles, OpenFailureFreesEveryHandle) {
  int removed = 0;
  for (const auto &e : std::filesystem::directory_iterator(tmp.path)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("tab.idxboth", 0) == 0) {
      std::filesystem::remove(e.path());
      ++removed;
    }
  }
  ASSERT_GT(removed, 0);
  testing::internal::CaptureStdout();
  const hs_rc_t rc = hpopixs(t);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_LT(rc, 0);
  EXPECT_EQ(t->indexes, nullptr);
  EXPECT_EQ(t->ixunique, 0);
  EXPECT_NE(log.find("hpopixs:ixappnd failed: Member=tab Index=both Reason="), std::string::npos) << log;
}

}  // namespace
