// Record layout cache: a table of named columns with single-column and composite indexes held in its file
// control block as the index layer keeps them, and the layouts made from it: the same request shares a
// layout, indexes on left-out columns go, key columns are renumbered, the table's own lists are used when
// nothing changes, every column may be left out, and bad column lists are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dalaycache.h"
#include "daliom.h"
#include "dariom.h"

namespace {

constexpr hs_rc_t RC_BADARG = hs_rc(0x80000220);

// A table of `ncols` columns named C1, C2, ... with indexes added by `index`.
struct Table {
  da_fcb_t fcb;
  da_fid_t fid;
  std::vector<std::string> names;
  std::vector<da_namestr_t> vars;
  std::vector<std::unique_ptr<da_icb_t>> icbs;

  explicit Table(int32_t ncols) : names(size_t(ncols)), vars(size_t(ncols)) {
    for (int32_t i = 0; i < ncols; ++i) {
      names[size_t(i)] = "C" + std::to_string(i + 1);
      da_namestr_t &v = vars[size_t(i)];
      v.name = names[size_t(i)].data();
      v.namelen = int16_t(names[size_t(i)].size());
      v.nvar0 = i + 1;
      v.npos = 8 * i;
      v.nlng = 8;
      v.type = DA_VT_NUM;
    }
    fcb.hdr.ncols = uint32_t(ncols);
    fcb.vars = vars.data();
    fid.fcb = &fcb;
  }
  ~Table() {
    for (da_colidx_t *l : fcb.colidx) delete l;
    fcb.colidx.clear();
    fcb.icbhead = fcb.icbtail = nullptr;
    fcb.vars = nullptr;
  }
  void index(const std::string &name, std::vector<int32_t> cols) {
    auto icb = std::make_unique<da_icb_t>();
    icb->fcb = &fcb;
    icb->rec.namelen = uint16_t(name.size());
    std::memcpy(icb->rec.name, name.data(), name.size());
    icb->rec.cols = cols;
    for (int32_t c : cols) icb->colptrs.push_back(&vars[size_t(c - 1)]);
    icb->pub.name = icb->rec.name;
    icb->pub.namelen = int32_t(name.size());
    icb->pub.ncols = int32_t(cols.size());
    icb->pub.cols = icb->colptrs.data();
    icb->pub.colnums = icb->rec.cols.data();
    icb->pub.keylen = 8 * int32_t(cols.size());
    icb->pub.statA = 1000 + int64_t(icbs.size());
    if (fcb.icbtail != nullptr) fcb.icbtail->next = icb.get(); else fcb.icbhead = icb.get();
    icb->prev = fcb.icbtail;
    fcb.icbtail = icb.get();
    da_idxname_t n;
    n.len = uint16_t(name.size());
    std::memcpy(n.name, name.data(), name.size());
    fcb.idxnames.push_back(n);
    fcb.colidx.resize(vars.size(), nullptr);
    for (int32_t c : cols) {
      da_colidx_t *&l = fcb.colidx[size_t(c - 1)];
      if (l == nullptr) l = new da_colidx_t;
      l->list.push_back(&icb->pub);
      l->count = int32_t(l->list.size());
      l->capacity = l->count + 3;
      if (cols.size() > 1) ++l->ncomposite;
    }
    ++fcb.hdr.nidx;
    icbs.push_back(std::move(icb));
  }
  da_layent_t *layout(std::vector<int32_t> out, da_fid_t *handle = nullptr) {
    da_layent_t *lay = nullptr;
    EXPECT_EQ(dalaycache(&fcb.laycache, handle != nullptr ? handle : &fid, int32_t(out.size()), out.data(), &lay), 0);
    return lay;
  }
};

std::string name_of(const da_idxname_t &n) { return std::string(n.name, n.len); }
std::vector<std::string> index_names(const da_layent_t *lay) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < lay->nidx; ++i) v.push_back(name_of(lay->idxnames[i]));
  return v;
}
std::vector<std::string> column_names(const da_layent_t *lay) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < lay->ncols; ++i) {
    EXPECT_EQ(lay->cols[i].nvar0, i + 1);
    v.push_back(std::string(lay->cols[i].name, size_t(lay->cols[i].namelen)));
  }
  return v;
}
// The key column numbers of a kept index, checked against its key column descriptors.
std::vector<int32_t> keys_of(const da_layent_t *lay, const std::string &name) {
  for (int32_t i = 0; i < lay->nidx; ++i) {
    const da_icbpub_t &p = lay->recs[i]->pub;
    if (std::string(p.name, size_t(p.namelen)) != name) continue;
    std::vector<int32_t> v(p.colnums, p.colnums + p.ncols);
    for (int32_t j = 0; j < p.ncols; ++j) {
      EXPECT_EQ(p.cols[j], &lay->cols[p.colnums[j] - 1]);
      EXPECT_EQ(p.cols[j]->nvar0, p.colnums[j]);
    }
    return v;
  }
  ADD_FAILURE() << "no index " << name;
  return {};
}
int cached(da_fcb_t &f) {
  int n = 0;
  for (da_laylink_t *l = f.laycache.head.next; l != &f.laycache.head; l = l->next) ++n;
  return n;
}

}  // namespace

TEST(DaLayCache, TheSameRequestSharesOneLayout) {
  Table t(3);
  t.index("I2", {2});
  da_layent_t *a = t.layout({3, 1});
  da_layent_t *b = t.layout({3, 1});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->refs, 2);
  // Another order or another handle of the table makes a layout of its own.
  da_fid_t other;
  other.fcb = &t.fcb;
  da_layent_t *c = t.layout({1, 3});
  da_layent_t *d = t.layout({3, 1}, &other);
  EXPECT_NE(c, a);
  EXPECT_NE(d, a);
  EXPECT_NE(d, c);
  EXPECT_EQ(c->refs, 1);
  EXPECT_EQ(cached(t.fcb), 3);
  dalayfree(a);
  EXPECT_EQ(cached(t.fcb), 3);
  dalayfree(b);
  dalayfree(c);
  dalayfree(d);
  EXPECT_EQ(cached(t.fcb), 0);
}

TEST(DaLayCache, LeavingOutAColumnOfACompositeIndexRemovesThatIndex) {
  Table t(4);
  t.index("A", {1});
  t.index("AB", {1, 2});
  t.index("C", {3});
  t.index("d", {4});
  da_layent_t *lay = t.layout({2});
  ASSERT_NE(lay, nullptr);
  EXPECT_EQ(column_names(lay), (std::vector<std::string>{"C1", "C3", "C4"}));
  EXPECT_EQ(index_names(lay), (std::vector<std::string>{"A", "C", "d"}));
  EXPECT_NE(lay->idxnames, t.fcb.idxnames.data());
  EXPECT_EQ(lay->flags, DA_LAYF_IDXLIST | DA_LAYF_COLIDX);
  EXPECT_EQ(keys_of(lay, "A"), std::vector<int32_t>{1});
  EXPECT_EQ(keys_of(lay, "C"), std::vector<int32_t>{2});
  EXPECT_EQ(keys_of(lay, "d"), std::vector<int32_t>{3});
  // The per-column lists hold the kept indexes only; the copied public part keeps the index's values.
  ASSERT_NE(lay->colidx[0], nullptr);
  EXPECT_EQ(lay->colidx[0]->count, 1);
  EXPECT_EQ(lay->colidx[0]->ncomposite, 0);
  EXPECT_EQ(lay->colidx[0]->capacity, t.fcb.colidx[0]->capacity);
  EXPECT_EQ(lay->colidx[0]->list[0]->statA, 1000);
  EXPECT_EQ(lay->colidx[1]->list[0], &lay->recs[1]->pub);
  // The table's own lists and records are untouched.
  EXPECT_EQ(t.fcb.colidx[0]->count, 2);
  EXPECT_EQ(t.icbs[2]->pub.colnums[0], 3);
  EXPECT_EQ(t.vars[2].nvar0, 3);
  dalayfree(lay);

  // The last column in a composite index: removed; nothing else moves, so the layout has the copied list
  // and no per-column lists.
  Table u(3);
  u.index("X", {1});
  u.index("YZ", {2, 3});
  lay = u.layout({3});
  EXPECT_EQ(index_names(lay), std::vector<std::string>{"X"});
  EXPECT_EQ(lay->colidx, nullptr);
  EXPECT_EQ(lay->flags, DA_LAYF_IDXLIST);
  dalayfree(lay);
}

TEST(DaLayCache, LeavingOutTheLastColumnKeepsTheTablesLists) {
  Table t(4);
  t.index("A", {1});
  t.index("BC", {2, 3});
  da_layent_t *lay = t.layout({4});
  EXPECT_EQ(column_names(lay), (std::vector<std::string>{"C1", "C2", "C3"}));
  EXPECT_EQ(lay->nidx, 2);
  EXPECT_EQ(lay->idxnames, t.fcb.idxnames.data());
  EXPECT_EQ(lay->colidx, t.fcb.colidx.data());
  EXPECT_EQ(lay->recs, nullptr);
  EXPECT_EQ(lay->flags, 0u);
  dalayfree(lay);
}

TEST(DaLayCache, LeavingOutColumnOneRemapsEveryKey) {
  Table t(4);
  t.index("B", {2});
  t.index("CB", {3, 2});
  t.index("D", {4});
  da_layent_t *lay = t.layout({1});
  EXPECT_EQ(column_names(lay), (std::vector<std::string>{"C2", "C3", "C4"}));
  EXPECT_EQ(index_names(lay), (std::vector<std::string>{"B", "CB", "D"}));
  EXPECT_EQ(lay->idxnames, t.fcb.idxnames.data());  // nothing removed: the table's list
  EXPECT_EQ(lay->flags, DA_LAYF_COLIDX);
  EXPECT_EQ(keys_of(lay, "B"), std::vector<int32_t>{1});
  EXPECT_EQ(keys_of(lay, "CB"), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(keys_of(lay, "D"), std::vector<int32_t>{3});
  ASSERT_NE(lay->colidx[0], nullptr);
  EXPECT_EQ(lay->colidx[0]->count, 2);
  EXPECT_EQ(lay->colidx[0]->ncomposite, 1);
  EXPECT_EQ(lay->colidx[1]->count, 1);
  EXPECT_EQ(lay->colidx[1]->ncomposite, 1);
  EXPECT_EQ(lay->colidx[2]->ncomposite, 0);
  dalayfree(lay);

  // Column 1 with an index of its own: that index goes and the others are renumbered.
  Table u(3);
  u.index("A", {1});
  u.index("C", {3});
  lay = u.layout({1});
  EXPECT_EQ(index_names(lay), std::vector<std::string>{"C"});
  EXPECT_EQ(keys_of(lay, "C"), std::vector<int32_t>{2});
  EXPECT_EQ(lay->colidx[0], nullptr);
  dalayfree(lay);
}

TEST(DaLayCache, LeavingOutEveryColumn) {
  Table t(3);
  t.index("A", {1});
  da_layent_t *lay = t.layout({2, 3, 1});
  EXPECT_EQ(lay->ncols, 0);
  EXPECT_EQ(lay->nidx, 0);
  EXPECT_EQ(lay->colidx, nullptr);
  EXPECT_EQ(lay->nout, 3);
  EXPECT_EQ(lay->out[0], 2);
  dalayfree(lay);
  // No columns left out: the table as it is, with its own lists.
  lay = t.layout({});
  EXPECT_EQ(lay->ncols, 3);
  EXPECT_EQ(lay->colidx, t.fcb.colidx.data());
  dalayfree(lay);
}

TEST(DaLayCache, ColumnListsOutsideTheTableAreRefused) {
  Table t(3);
  t.index("A", {1});
  for (const std::vector<int32_t> &out : std::vector<std::vector<int32_t>>{{0}, {4}, {2, 2}, {1, 2, 3, 1}, {-1}}) {
    da_layent_t *lay = nullptr;
    EXPECT_EQ(dalaycache(&t.fcb.laycache, &t.fid, int32_t(out.size()), out.data(), &lay), RC_BADARG);
    EXPECT_EQ(lay, nullptr);
  }
  EXPECT_EQ(cached(t.fcb), 0);
}
