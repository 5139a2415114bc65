// Appends through hpauniq over a real table with three real indexes (a unique one on ID, then CODE and
// AMOUNT): duplicates with and without a rejects handler, and an IXADD failure on the second index, checked
// against the rows the table keeps by reading every index back through its trees.
#include <algorithm>
#include <map>
#include <set>

#include "btree.h"
#include "hpappend_test.h"
#include "hpauniq.h"
#include "hpixh.h"
#include "ixfile.h"
#include "zutadup.h"

namespace {

using hpapp::AppTest;
using hpapp::kRowLen;
using Entry = std::pair<std::string, int64_t>;

const char *const kIx[3] = {"BYID", "BYCODE", "BYAMT"};
const int32_t kCol[3] = {1, 2, 3};
const uint32_t kFlags[3] = {IX_CR_UNIQUE | IX_CR_GLOBAL, IX_CR_MAIN | IX_CR_BTREE, IX_CR_MAIN | IX_CR_BTREE};

hs_rc_t g_ixfail = 0;
hs_rc_t failing_add(ix_upd_t *, const void *, int64_t, int32_t *count) {
  *count = 0;
  return g_ixfail;
}

class Append : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    da_fid_t *fid = create("T", 16);
    ASSERT_NE(fid, nullptr);
    for (int i = 0; i < 3; ++i) {
      ix_upd_t *u = nullptr;
      const da_idxname_t n = idxname(kIx[i]);
      ASSERT_EQ(ixcreat(fid, &n, kFlags[i], 1, &kCol[i], nullptr, nullptr, 1, &u), 0);
      ix_stat_t st;
      ASSERT_EQ(u->IXFINISH(u, 0, &st), 0);
    }
    ASSERT_EQ(DACLOSE(fid), 0);
    ASSERT_NE(fid = open("T", 2), nullptr);
    t = handle(fid, "T");
    // The index handles, unique first, each with its index open for append.
    ASSERT_EQ(hpopixs(t), 0);
    ASSERT_EQ(t->ixunique, 1);
    ASSERT_NE(t->indexes, nullptr);
    EXPECT_EQ(std::string(t->indexes->name, static_cast<size_t>(t->indexes->namelen)), "BYID");
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_SEQ, &w), 0);
    // The writer's own buffer settings, which every append puts back.
    own.buf = ownbuf;
    ASSERT_EQ(DASETBUF(w, &own, sizeof ownbuf), 0);
  }
  void TearDown() override { close(); AppTest::TearDown(); }
  // Finishes the indexes and closes the table (once).
  void close() {
    if (t == nullptr) return;
    auto *fid = static_cast<da_fid_t *>(t->table);
    if (w != nullptr) {
      EXPECT_EQ(DAFREEIOCB(w), 0);
    }
    w = nullptr;
    for (hp_ixhdl_t *h = t->indexes, *n; h != nullptr; h = n) {
      n = h->next;
      ix_stat_t st;
      const int i = static_cast<int>(std::find_if(kIx, kIx + 3, [&](const char *x) { return std::strcmp(x, h->name) == 0; }) - kIx);
      EXPECT_EQ(h->upd->IXFINISH(h->upd, fid->hdr->rows, &st), finish_rc[i]) << h->name;
      hsmemfre(h);
    }
    if (t->dups != nullptr) {
      EXPECT_EQ(hpflutl(t->dups, 0), 0);
    }
    EXPECT_EQ(DACLOSE(fid), 0);
    hsmemfre(t);
    t = nullptr;
  }
  hs_rc_t append(std::vector<double> ids, hp_duph_t handler = nullptr, void *ctx = nullptr) {
    auto *fid = static_cast<da_fid_t *>(t->table);
    std::vector<uint8_t> rows(ids.size() * kRowLen);
    for (size_t i = 0; i < ids.size(); ++i)
      hpapp::make_row(rows.data() + i * kRowLen, static_cast<int64_t>(ids[i]), ids[i] * 10 + 1);
    return hpauniq(t, w, fid->hdr->rows + 1, static_cast<int64_t>(ids.size()), rows.data(), handler, ctx);
  }
  // The entries of index `name`, read back through its tree (the global component of the unique index,
  // every segment of the others).
  std::vector<Entry> dump(da_fid_t *fid, const char *name, bool global) {
    std::vector<Entry> out;
    da_ixh_t *h = nullptr;
    EXPECT_EQ(daopidx(fid, name, static_cast<int>(std::strlen(name)), DA_IXO_RDONLY | (global ? DA_IXO_AUX : 0x40), &h), 0);
    if (h == nullptr) return out;
    ix_prefix_t p;
    EXPECT_EQ(ixpfxread(h, &p), 0);
    bt_openinfo_t o;
    o.options = BT_O_SHARED;
    bt_tree_t *bt = nullptr;
    EXPECT_EQ(btopen(h, 0, &o, &p, &bt, 0), 0);
    EXPECT_EQ(btopen(h, 0, &o, &p, &bt, 1), 0);
    auto walk = [&](bt_tree_t *tr) {
      bt_dbt_t k, v;
      int32_t ex = 0;
      for (hs_rc_t rc = btseq(tr, &k, &v, 3, &ex); rc == 0; rc = btseq(tr, &k, &v, 7, &ex)) {
        int64_t r = 0;
        if (tr->st->flags & BT_F_UNIQUE) {
          std::memcpy(&r, v.data, 8);
        } else {
          for (int i = 0; i < 8; ++i) r = (r << 8) | static_cast<const uint8_t *>(v.data)[i];
        }
        out.emplace_back(std::string(static_cast<char *>(k.data), k.size), r);
      }
    };
    if (bt != nullptr) {
      EXPECT_EQ(btloaddir(bt), 0);
      if (global) {
        walk(bt);
      } else {
        for (int64_t s = 0;; ++s) {
          bt_tree_t *v = nullptr;
          int32_t kl = 0;
          int64_t R = 0;
          if (btrowtree(bt, &v, s * p.segsize + 1, &kl, &R) != 0) break;
          walk(v);
          btrowfree(v);
        }
      }
      btclose(bt, -1, nullptr, 1);
    }
    EXPECT_EQ(daclidx(h, 2), 0);
    return out;
  }
  // Closes the table and checks that it holds rows with exactly `ids` in order, and that every index holds
  // exactly one entry for each row and none for a row the table does not have.
  void check(const std::vector<double> &ids) {
    close();
    const auto rows = read_all("T");
    ASSERT_EQ(rows.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(hpapp::id_of(rows[i].data()), ids[i]) << "row " << i + 1;
    da_fid_t *fid = open("T", 0);
    ASSERT_NE(fid, nullptr);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(kIx[i]);
      std::multiset<int64_t> got;
      for (const Entry &e : dump(fid, kIx[i], i == 0)) got.insert(e.second);
      std::multiset<int64_t> want;
      for (size_t r = 1; r <= ids.size(); ++r) want.insert(static_cast<int64_t>(r));
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(DACLOSE(fid), 0);
  }
  hp_yoehdl_t *t = nullptr;
  da_iocb_t *w = nullptr;
  da_iovec_t own;
  uint8_t ownbuf[4 * kRowLen];
  hs_rc_t finish_rc[3] = {0, 0, 0};  // what each index's finish answers at the close
};

// A handler that keeps the rejected rows in the rejects table.
hs_rc_t keep_reject(void *ctx, hp_ixhdl_t *ix, const uint8_t *row, int64_t) {
  auto *t = static_cast<hp_yoehdl_t *>(ctx);
  hp_dupst_t *d = t->dups;
  if (d == nullptr) {
    hs_rc_t rc = zutadup(t, &d);
    if (rc != 0) return rc;
  }
  return hpdupadd(d, row, ix->name, ix->namelen);
}
hs_rc_t refuse(void *, hp_ixhdl_t *, const uint8_t *, int64_t) { return hs_rc(0x80000999); }

TEST_F(Append, DuplicateWithoutHandlerKeepsTheRowsBeforeIt) {
  ASSERT_EQ(append({1, 2, 3}), 0);
  EXPECT_EQ(append({4, 5, 2, 6}), HP_RC_DUPKEY);
  EXPECT_EQ(std::string(t->lastix, t->lastixlen), "BYID");
  EXPECT_EQ(static_cast<da_fid_t *>(t->table)->hdr->rows, 5);
  EXPECT_EQ(w->vec, &own) << "the writer's buffer settings are put back";
  EXPECT_EQ(w->bufbytes, static_cast<int32_t>(sizeof ownbuf));
  check({1, 2, 3, 4, 5});
}

TEST_F(Append, DuplicateWithinOneBlockIsFoundToo) {
  EXPECT_EQ(append({7, 8, 7}), HP_RC_DUPKEY);
  check({7, 8});
}

TEST_F(Append, HandlerDivertsDuplicatesAndTheAppendGoesOn) {
  ASSERT_EQ(append({1, 2, 3}), 0);
  ASSERT_EQ(append({4, 2, 5, 3, 6}, keep_reject, t), 0);
  EXPECT_EQ(t->nrejected, 2);
  EXPECT_EQ(std::string(t->lastix, t->lastixlen), "BYID");
  ASSERT_NE(t->dups, nullptr);
  const std::string rej(t->dups->name, t->dups->namelen);
  check({1, 2, 3, 4, 5, 6});
  const auto r = read_all(rej.c_str(), kRowLen + 32);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(hpapp::id_of(r[0].data()), 2);
  EXPECT_EQ(hpapp::id_of(r[1].data()), 3);
  std::string ix = "BYID";
  ix.resize(32, ' ');
  EXPECT_EQ(std::string(r[1].begin() + kRowLen, r[1].end()), ix);
}

TEST_F(Append, HandlerFailureEndsTheAppendWithItsStatus) {
  ASSERT_EQ(append({1}), 0);
  EXPECT_EQ(append({2, 1, 3}, refuse, nullptr), hs_rc(0x80000999));
  check({1, 2});
}

TEST_F(Append, IxaddFailureOnTheSecondIndexLeavesNoKeyWithoutItsRow) {
  ASSERT_EQ(append({1, 2, 3}), 0);
  hp_ixhdl_t *second = t->indexes->next;
  auto real = second->upd->IXADD;
  second->upd->IXADD = failing_add;
  g_ixfail = hs_rc(0x80000512);
  EXPECT_EQ(append({4, 5}), g_ixfail);
  EXPECT_EQ(static_cast<da_fid_t *>(t->table)->hdr->rows, 3) << "the table is cut back";
  EXPECT_EQ(w->vec, &own);
  second->upd->IXADD = real;
  // The unique index gave row 4's key back, but its components counted the row: its finish at three rows
  // reports the mismatch (the index is left marked unfinished), and it holds no key of the missing row.
  finish_rc[0] = hs_rc(0x8000051B);
  check({1, 2, 3});
}

}  // namespace
