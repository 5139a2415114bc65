// Hybrid indexes read through ixopen on real tables built by append passes (rows added, some deleted through
// the index): the read context's open, its refusals and its worker trees; key ranges delivered in row
// batches within row ranges, as row-id sets per key value or group, and as group summaries; segment plans up
// to the ratio limit; every segment evaluated by eight worker threads at once; each compared with a brute
// force over the table's rows. Both components damaged one byte at a time, read and appended to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hsmem.h"
#include "ixhyrd.h"
#include "ixhyupd.h"
#include "ixrowset.h"
#include "ixupd_test.h"

namespace {

using ixupdtest::kRowLen;
using Val = std::function<double(int64_t)>;
const int32_t kAmount[1] = {3};

class HyRead : public ixupdtest::IxTable {
 protected:
  static constexpr int32_t kBatch = 1024;
  static constexpr int64_t S = 100;
  static constexpr int64_t N = 20000;

  // 1,000 key values spread over the rows, every 7th row missing, and the last 500 rows a key value each.
  static double val(int64_t r) {
    if (r > N - 500) return 5000.0 + static_cast<double>(r);
    if (r % 7 == 0) return ixupdtest::missing_value();
    return static_cast<double>((r * 7919) % 1000);
  }

  hs_keybld_t *keydesc(da_fid_t *fid) {
    da_icbpub_t *pub = nullptr;
    EXPECT_EQ(daqueryicb(fid, "ix", 2, &pub), 0);
    return pub != nullptr ? pub->keybld : nullptr;
  }
  void add(ix_upd_t *h, int64_t first, int64_t n, const Val &v) {
    std::vector<uint8_t> all = rows(first, n, v);
    for (int64_t at = 0; at < n; at += kBatch) {
      int32_t k = static_cast<int32_t>(std::min<int64_t>(kBatch, n - at));
      ASSERT_EQ(h->IXADD(h, all.data() + at * kRowLen, first + at, &k), 0);
    }
  }
  // The table of N rows with its hybrid index built in three passes, then rows deleted through the index.
  da_fid_t *build(std::vector<bool> *gone, int64_t n = N, const Val &v = val, bool deletes = true) {
    da_fid_t *fid = create("t", S);
    EXPECT_NE(fid, nullptr);
    if (fid == nullptr) return nullptr;
    fill(fid, n, v);
    const int64_t cuts[] = {1, n * 7 / 20 + 1, n * 3 / 4 + 1, n + 1};
    for (int p = 0; p < 3; ++p) {
      ix_upd_t *h = nullptr;
      if (p == 0) {
        EXPECT_EQ(ixcreat(fid, &ix, 0x240, 1, kAmount, nullptr, nullptr, kBatch, &h), 0);
      } else {
        EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
      }
      if (h == nullptr) return nullptr;
      add(h, cuts[p], cuts[p + 1] - cuts[p], v);
      ix_stat_t st;
      EXPECT_EQ(h->IXFINISH(h, cuts[p + 1] - 1, &st), 0);
    }
    gone->assign(static_cast<size_t>(n) + 1, false);
    if (!deletes) return fid;
    ix_upd_t *h = nullptr;
    EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
    if (h == nullptr) return nullptr;
    uint8_t o[kRowLen];
    for (int64_t r = 3; r <= n; r += 11) {
      if (r % 5 != 0) continue;
      ixupdtest::make_row(o, r, v(r));
      EXPECT_EQ(h->IXDELETE(h, o, r), 0) << r;
      (*gone)[static_cast<size_t>(r)] = true;
    }
    ix_stat_t st;
    EXPECT_EQ(h->IXFINISH(h, n, &st), 0);
    return fid;
  }
  const da_idxname_t ix = idxname("ix");
};

// Every (key, row) of the model between two bounds (each compared over its own length), within a row range.
std::vector<ixupdtest::Entry> between(const std::vector<ixupdtest::Entry> &all, const std::string *lo, int lokind,
                                      const std::string *hi, int hikind, const int64_t *range) {
  std::vector<ixupdtest::Entry> out;
  for (const auto &e : all) {
    if (lo != nullptr) {
      const int c = e.first.compare(0, lo->size(), *lo);
      if (lokind == IX_GE ? c < 0 : c <= 0) continue;
    }
    if (hi != nullptr) {
      const int c = e.first.compare(0, hi->size(), *hi);
      if (hikind == IX_LE ? c > 0 : c >= 0) continue;
    }
    if (range != nullptr && (e.second < range[0] || e.second > range[1])) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<int64_t> rows_of_set(ix_rowset_t *s) {
  std::vector<int64_t> v;
  ixslrewind(s);
  int64_t buf[512];
  for (;;) {
    int32_t n = 512;
    const hs_rc_t rc = ixslnext(s, buf, &n);
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    v.insert(v.end(), buf, buf + n);
    if (rc != 0 || n == 0) break;
  }
  return v;
}

TEST_F(HyRead, OpenBuildsTheContextAndRefusesWhatItCannotRead) {
  std::vector<bool> gone;
  da_fid_t *fid = build(&gone);
  ASSERT_NE(fid, nullptr);
  struct Case {
    int32_t workers, slots;
    uint32_t flags;
    int32_t segratio;  // the table's own limit, -1 unset
    int32_t ratio;
  } cases[] = {{0, 1, 0, -1, 75}, {1, 1, 0, 40, 40}, {8, 8, 0, -5, 0}, {3, 3, IX_OPEN_COUNT, 100, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.workers);
    fid->segratio = c.segratio;
    ix_file_t *f = nullptr;
    ASSERT_EQ(ixopen(fid, &ix, c.flags, c.workers, nullptr, &f), 0);
    auto *rd = static_cast<ix_hyrd_t *>(f->priv);
    EXPECT_EQ(rd->workers, c.slots);
    EXPECT_EQ(rd->ratio, c.ratio);
    EXPECT_EQ(rd->bmlen, ixsegbytes(S));
    EXPECT_EQ(rd->vecmax, (rd->bmlen / 144) * 16);
    EXPECT_EQ(rd->hdr.prefix.segsize, S);
    // Every worker's tree opens on first use; a worker number outside the context is refused.
    for (int32_t w = 0; w < c.slots; ++w) {
      bt_tree_t *t = nullptr;
      EXPECT_EQ(ixhytree(rd, w, &t), 0);
      EXPECT_NE(t, nullptr);
      EXPECT_EQ(rd->trees[w], t);
    }
    bt_tree_t *t = nullptr;
    EXPECT_EQ(ixhytree(rd, c.slots, &t), IX_RC_UNSUPP);
    EXPECT_EQ(ixhytree(rd, -1, &t), IX_RC_UNSUPP);
    EXPECT_EQ(ixclose(f), 0);
  }
  fid->segratio = -1;
  // Header states an open refuses, written into the component and put back afterwards.
  auto write_header = [&](const ix_hyhdr_t &h) {
    da_ixh_t *hf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_DIRECT | 0x40, &hf), 0);
    ASSERT_EQ(ixfwrite(hf, &h, IX_HY_HDRLEN, 0), IX_HY_HDRLEN);
    ASSERT_EQ(daclidx(hf, 0), 0);
  };
  ix_hyhdr_t good;
  {
    da_ixh_t *hf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | 0x40, &hf), 0);
    ASSERT_EQ(ixfread(hf, &good, IX_HY_HDRLEN, 0), IX_HY_HDRLEN);
    ASSERT_EQ(daclidx(hf, 2), 0);
  }
  struct Bad {
    const char *what;
    uint32_t state, version;
    hs_rc_t rc;
  } bad[] = {{"keys written, append not ended", IX_HY_RESUMABLE, 1, IX_RC_INCOMPLETE},
             {"no keys written", IX_HY_NOKEYS, 1, IX_RC_INCOMPLETE},
             {"damaged", IX_HY_DAMAGED, 1, IX_RC_DAMAGED},
             {"unknown state", 9, 1, IX_RC_DAMAGED},
             {"other version", IX_HY_OK, 2, IX_RC_MAGIC}};
  for (const Bad &b : bad) {
    ix_hyhdr_t h = good;
    h.state = b.state;
    h.version = b.version;
    ASSERT_NO_FATAL_FAILURE(write_header(h));
    ix_file_t *f = reinterpret_cast<ix_file_t *>(1);
    EXPECT_EQ(ixopen(fid, &ix, 0, 2, nullptr, &f), b.rc) << b.what;
    EXPECT_EQ(f, nullptr) << b.what;
  }
  ASSERT_NO_FATAL_FAILURE(write_header(good));
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 2, nullptr, &f), 0);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

// Header fields that size what the readers do, damaged: a segment size out of range and a key length other
// than the key descriptor's refuse the open and an append; a distinct-value count and a segment count far above what the
// index holds neither size the value list nor the segment plan; nor does a key value's entry count above
// what the file holds size the entry buffer.
TEST_F(HyRead, DamagedSizesAndCountsAreRefusedOrBounded) {
  std::vector<bool> gone;
  const int64_t n = 20 * S;
  da_fid_t *fid = build(&gone, n, val, false);
  ASSERT_NE(fid, nullptr);
  ix_hyhdr_t good;
  {
    da_ixh_t *hf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | 0x40, &hf), 0);
    ASSERT_EQ(ixfread(hf, &good, IX_HY_HDRLEN, 0), IX_HY_HDRLEN);
    ASSERT_EQ(daclidx(hf, 2), 0);
  }
  auto write_header = [&](const ix_hyhdr_t &h) {
    da_ixh_t *hf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_DIRECT | 0x40, &hf), 0);
    ASSERT_EQ(ixfwrite(hf, &h, IX_HY_HDRLEN, 0), IX_HY_HDRLEN);
    ASSERT_EQ(daclidx(hf, 0), 0);
  };
  // What the clean index answers.
  std::vector<std::string> values[2];
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  for (int order = 0; order < 2; ++order) {
    int64_t nv = 0;
    int32_t kl = 0;
    auto *buf = static_cast<char *>(f->vallist(f, order, &nv, &kl, nullptr));
    ASSERT_NE(buf, nullptr);
    for (int64_t i = 0; i < nv; ++i) values[order].emplace_back(buf + i * kl, size_t(kl));
    hsfree(buf);
  }
  ASSERT_EQ(values[0].size(), good.nvalues);
  EXPECT_EQ(ixclose(f), 0);

  struct Refused {
    const char *what;
    std::function<void(ix_hyhdr_t &)> damage;
  } refused[] = {
      {"segment size with its high word set", [](ix_hyhdr_t &h) { h.prefix.segsize |= int64_t{0x7fffffff} << 32; }},
      {"key length far above the descriptor's", [](ix_hyhdr_t &h) { h.prefix.keylen = 65536; }},
  };
  for (const Refused &c : refused) {
    SCOPED_TRACE(c.what);
    ix_hyhdr_t h = good;
    c.damage(h);
    ASSERT_NO_FATAL_FAILURE(write_header(h));
    for (uint32_t flags : {0u, IX_OPEN_COUNT}) {
      ix_file_t *g = reinterpret_cast<ix_file_t *>(1);
      EXPECT_EQ(ixopen(fid, &ix, flags, 1, nullptr, &g), IX_RC_DAMAGED);
      EXPECT_EQ(g, nullptr);
    }
    // An append pass refuses it too: its keys would be copied at the header's length.
    ix_upd_t *u = reinterpret_cast<ix_upd_t *>(1);
    EXPECT_LT(ixappnd(fid, &ix, 0, nullptr, kBatch, &u), 0);
    EXPECT_EQ(u, nullptr);
    if (u != nullptr) {
      ix_stat_t st;
      (void)u->IXFINISH(u, n, &st);
    }
  }

  // A distinct-value count of 2^40: the list holds the values the index has, in both orders.
  ix_hyhdr_t h = good;
  h.nvalues = uint64_t{1} << 40;
  ASSERT_NO_FATAL_FAILURE(write_header(h));
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  for (int order = 0; order < 2; ++order) {
    int64_t nv = 0;
    int32_t kl = 0;
    auto *buf = static_cast<char *>(f->vallist(f, order, &nv, &kl, nullptr));
    ASSERT_NE(buf, nullptr) << order;
    std::vector<std::string> got;
    for (int64_t i = 0; i < nv; ++i) got.emplace_back(buf + i * kl, size_t(kl));
    hsfree(buf);
    EXPECT_EQ(got, values[order]) << order;
  }
  EXPECT_EQ(ixclose(f), 0);

  // A segment count of 100,000 over a table of 20 segments: the plan has nodes for the table's segments only.
  h = good;
  h.nsegs = 100000;
  ASSERT_NO_FATAL_FAILURE(write_header(h));
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  const std::string k3 = key_of(keydesc(fid), 3, false);
  ix_range_t r;
  r.key = k3.data();
  r.kind = IX_EQ;
  r.keylen = int32_t(k3.size());
  ix_planinfo_t info;
  ASSERT_EQ(f->preseg(f, &r, 1, &info), 0);
  ASSERT_NE(r.plan, nullptr);
  int64_t nodes = 0;
  for (const ix_segnode_t *x = r.plan->list.head; x != nullptr; x = x->next) {
    ++nodes;
    EXPECT_LT(x->start - 1, n / S) << "a node only for segments past the table's";  // row g + 1 is segment g
  }
  EXPECT_EQ(nodes, 1);  // 20 segments: one node of S segment bits
  std::vector<int64_t> marked;
  for (int64_t x : rows_of_set(r.plan)) marked.push_back(x - 1);
  std::vector<int64_t> want;
  for (int64_t row = 1; row <= n; ++row)
    if (val(row) == 3.0 && (want.empty() || want.back() != (row - 1) / S)) want.push_back((row - 1) / S);
  EXPECT_EQ(marked, want);
  ixslfree(r.plan);
  EXPECT_EQ(ixclose(f), 0);

  ASSERT_NO_FATAL_FAILURE(write_header(good));

  // A key value whose list lives in blocks, damaged in the key tree's leaf: its entry count set to 2^32 - 1
  // (the retrieval that reaches it reports the damage without making room for that many entries), its row
  // count set to 2^63 + 1 (a range count refuses a total above its 32 bits, a segment plan the value).
  int64_t at = -1;  // the value in the key tree's file
  {
    da_ixh_t *bf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | DA_IXO_HYB, &bf), 0);
    const int64_t P = 8192, size = daixhsize(bf);
    std::vector<uint8_t> pg(static_cast<size_t>(P));
    for (int64_t p = P; p + P <= size && at < 0; p += P) {
      ASSERT_EQ(ixfread(bf, pg.data(), int32_t(P), p), int32_t(P));
      uint32_t flags, lower;
      std::memcpy(&flags, &pg[BT_PG_FLAGS], 4);
      lower = uint32_t(pg[BT_PG_LOWER]) | uint32_t(pg[BT_PG_LOWER + 1]) << 8;
      if ((flags & BT_PK_MASK) != BT_PK_LEAF) continue;
      for (uint32_t i = 0; i < (lower - BT_PGHDR) / 2 && at < 0; ++i) {
        const uint32_t off = uint32_t(pg[BT_PGHDR + 2 * i]) | uint32_t(pg[BT_PGHDR + 2 * i + 1]) << 8;
        ix_hyval_t v;
        std::memcpy(&v, &pg[off], sizeof v);
        if (ixhykindof(v.word) == 0 && !(v.word & IX_HY_INLINE)) at = p + off;
      }
    }
    ASSERT_EQ(daclidx(bf, 2), 0);
  }
  ASSERT_GT(at, 0) << "no key value with blocks";
  auto patch = [&](int64_t off, const void *bytes, int32_t len, void *old) {
    da_ixh_t *bf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_DIRECT | DA_IXO_HYB, &bf), 0);
    if (old != nullptr) {
      ASSERT_EQ(ixfread(bf, old, len, off), len);
    }
    ASSERT_EQ(ixfwrite(bf, bytes, len, off), len);
    ASSERT_EQ(daclidx(bf, 0), 0);
  };
  {
    uint32_t nent = 0, huge = 0xffffffffu;
    ASSERT_NO_FATAL_FAILURE(patch(at + offsetof(ix_hyval_t, nent), &huge, 4, &nent));
    ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
    ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
    std::vector<int64_t> rows(4096);
    hs_rc_t rc = 0;
    for (int guard = 0; guard < 100 && rc == 0; ++guard) {
      int32_t k = int32_t(rows.size());
      rc = f->IXGGETPNT(f, nullptr, nullptr, rows.data(), &k);
      if (rc == 0 && k == 0) break;
    }
    EXPECT_EQ(rc, IX_RC_DAMAGED);
    EXPECT_EQ(ixclose(f), 0);
    ASSERT_NO_FATAL_FAILURE(patch(at + offsetof(ix_hyval_t, nent), &nent, 4, nullptr));
  }
  {
    uint64_t rows = 0, huge = (uint64_t{1} << 63) + 1;
    ASSERT_NO_FATAL_FAILURE(patch(at + offsetof(ix_hyval_t, rows), &huge, 8, &rows));
    ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
    int32_t count = 0;
    EXPECT_EQ(f->rngcount(f, nullptr, nullptr, &count), IX_RC_UNSUPP);
    ix_range_t lo;  // every key value from the first
    lo.key = nullptr;
    lo.kind = IX_GE;
    ix_planinfo_t info;
    EXPECT_EQ(f->preseg(f, &lo, 1, &info), IX_RC_DAMAGED);
    EXPECT_EQ(lo.plan, nullptr);
    EXPECT_EQ(ixclose(f), 0);
    ASSERT_NO_FATAL_FAILURE(patch(at + offsetof(ix_hyval_t, rows), &rows, 8, nullptr));
  }
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  int32_t count = 0;
  EXPECT_EQ(f->rngcount(f, nullptr, nullptr, &count), 0);
  EXPECT_EQ(count, n);  // missing keys are indexed too
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyRead, RangesInBatchesEqualABruteForce) {
  std::vector<bool> gone;
  da_fid_t *fid = build(&gone);
  ASSERT_NE(fid, nullptr);
  hs_keybld_t *kd = keydesc(fid);
  const std::vector<ixupdtest::Entry> all = brute(kd, N, val, false, &gone);
  auto k = [&](double a) { return key_of(kd, a, false); };
  const std::string miss = k(ixupdtest::missing_value());
  const std::string k100 = k(100), k105 = k(105), k500 = k(500), k999 = k(999), k5000 = k(5000),
                    k19800 = k(5000 + 19800), pre = k(300).substr(0, 3);
  const int64_t r1[2] = {150, 260}, r2[2] = {1, 100}, r3[2] = {19550, 30000}, r4[2] = {7001, 7001};
  struct Case {
    const char *what;
    const std::string *lo;
    int32_t lokind;
    const std::string *hi;
    int32_t hikind;
    const int64_t *range;
    int32_t batch;
  } cases[] = {
      {"everything, batches of 1000", nullptr, 0, nullptr, 0, nullptr, 1000},
      {"everything, batches of 3", nullptr, 0, nullptr, 0, nullptr, 3},
      {"one key value", &k105, IX_GE, &k105, IX_LE, nullptr, 7},
      {"above one key value, below another", &k100, IX_GT, &k500, IX_LT, nullptr, 64},
      {"at least to at most", &k100, IX_GE, &k500, IX_LE, nullptr, 1},
      {"rows 150 to 260", &k100, IX_GE, &k999, IX_LE, r1, 5},
      {"the first segment", nullptr, 0, nullptr, 0, r2, 100},
      {"single-row values in a row range", &k5000, IX_GE, nullptr, 0, r3, 9},
      {"one row", nullptr, 0, nullptr, 0, r4, 4},
      {"from single-row values up", &k19800, IX_GT, nullptr, 0, nullptr, 50},
      {"the missing value", &miss, IX_GE, &miss, IX_LE, nullptr, 333},
      {"below everything", nullptr, 0, &k100, IX_LT, nullptr, 2},
      {"a key prefix up to", nullptr, 0, &pre, IX_LE, nullptr, 500},
      {"past a key prefix", &pre, IX_GT, nullptr, 0, nullptr, 500},
      {"an empty range", &k500, IX_GT, &k500, IX_LE, nullptr, 10},
  };
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 4, nullptr, &f), 0);
  const auto K = static_cast<size_t>(kd->keysum);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto want = between(all, c.lo, c.lokind, c.hi, c.hikind, c.range);
    ASSERT_EQ(f->IXGSETPNT(f, c.lo ? c.lo->data() : nullptr, c.lokind, c.lo ? int32_t(c.lo->size()) : 0,
                           c.hi ? c.hi->data() : nullptr, c.hikind, c.hi ? int32_t(c.hi->size()) : 0, 0),
              0);
    // The keys come back over the compare length: the upper bound's, else the lower's, else the key's.
    const size_t cl = c.hi != nullptr ? c.hi->size() : c.lo != nullptr ? c.lo->size() : K;
    std::vector<int64_t> rows(static_cast<size_t>(c.batch));
    std::vector<char> keys(static_cast<size_t>(c.batch) * cl);
    std::vector<ixupdtest::Entry> got;
    for (int guard = 0; guard < 100000; ++guard) {
      int32_t n = c.batch;
      ASSERT_EQ(f->IXGGETPNT(f, c.range, keys.data(), rows.data(), &n), 0);
      ASSERT_LE(n, c.batch);
      if (n == 0) break;
      for (int32_t i = 0; i < n; ++i) got.emplace_back(std::string(keys.data() + size_t(i) * cl, cl), rows[size_t(i)]);
    }
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i)
      bad += got[i].second != want[i].second || got[i].first != want[i].first.substr(0, cl);
    EXPECT_EQ(bad, 0u);
    int32_t n = 5;
    EXPECT_EQ(f->IXGGETPNT(f, nullptr, nullptr, rows.data(), &n), 0);
    EXPECT_EQ(n, 0) << "a finished range stays finished";
  }
  // Bounds of the wrong kind and keys longer than the index's.
  const std::string longkey(K + 1, 'x');
  EXPECT_EQ(f->IXGSETPNT(f, k100.data(), IX_LT, int32_t(K), nullptr, 0, 0, 0), IX_RC_BADCMP);
  EXPECT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, k100.data(), IX_GE, int32_t(K), 0), IX_RC_BADCMP);
  EXPECT_EQ(f->IXGSETPNT(f, k100.data(), IX_EQ, int32_t(K), nullptr, 0, 0, 0), IX_RC_BADCMP);
  EXPECT_EQ(f->IXGSETPNT(f, longkey.data(), IX_GE, int32_t(K + 1), nullptr, 0, 0, 0), IX_RC_UNSUPP);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyRead, RowSetsAndGroupSummariesEqualABruteForce) {
  std::vector<bool> gone;
  da_fid_t *fid = build(&gone);
  ASSERT_NE(fid, nullptr);
  hs_keybld_t *kd = keydesc(fid);
  const std::vector<ixupdtest::Entry> all = brute(kd, N, val, false, &gone);
  const auto K = static_cast<int32_t>(kd->keysum);
  auto k = [&](double a) { return key_of(kd, a, false); };
  const std::string k100 = k(100), k900 = k(900);
  const int64_t r1[2] = {150, 260}, r2[2] = {5050, 19620};
  struct Case {
    const char *what;
    int32_t cmplen;  // 0: the key length
    const std::string *lo, *hi;
    const int64_t *range;
  } cases[] = {
      {"every key value", 0, nullptr, nullptr, nullptr},
      {"key values 100 to 900", 0, &k100, &k900, nullptr},
      {"groups of three leading bytes", 3, nullptr, nullptr, nullptr},
      {"groups of two leading bytes in rows 150 to 260", 2, nullptr, nullptr, r1},
      {"every key value in rows 5050 to 19620", 0, nullptr, nullptr, r2},
  };
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t cl = c.cmplen > 0 ? c.cmplen : K;
    // The brute force: groups of the leading bytes, their rows (within the range for the sets).
    std::map<std::string, std::vector<int64_t>> groups, inrange;
    for (const auto &e : all) {
      if (c.lo != nullptr && e.first.compare(0, size_t(cl), c.lo->substr(0, size_t(cl))) < 0) continue;
      if (c.hi != nullptr && e.first.compare(0, size_t(cl), c.hi->substr(0, size_t(cl))) > 0) continue;
      groups[e.first.substr(0, size_t(cl))].push_back(e.second);
      if (c.range == nullptr || (e.second >= c.range[0] && e.second <= c.range[1]))
        inrange[e.first.substr(0, size_t(cl))].push_back(e.second);
    }
    std::map<std::string, std::vector<int64_t>> values;  // per whole key value
    for (const auto &e : all) {
      if (c.lo != nullptr && e.first.compare(0, size_t(cl), c.lo->substr(0, size_t(cl))) < 0) continue;
      if (c.hi != nullptr && e.first.compare(0, size_t(cl), c.hi->substr(0, size_t(cl))) > 0) continue;
      values[e.first].push_back(e.second);
    }
    for (auto &[g, v] : groups) std::sort(v.begin(), v.end());
    for (auto &[g, v] : inrange) std::sort(v.begin(), v.end());
    // valrowset: one set per group (a group without rows in the range gives an empty set).
    ASSERT_EQ(f->grpset(f, c.lo ? c.lo->data() : nullptr, IX_GE, c.hi ? c.hi->data() : nullptr, IX_LE, c.cmplen), 0);
    std::map<std::string, std::vector<int64_t>> sets;
    std::string key(size_t(cl), '\0');
    for (int guard = 0; guard < 100000; ++guard) {
      ix_rowset_t *s = nullptr;
      ASSERT_EQ(f->valrowset(f, c.range, &s, key.data(), 0, 0), 0);
      if (s == nullptr) break;
      std::vector<int64_t> v = rows_of_set(s);
      ixslfree(s);
      EXPECT_EQ(sets.count(key), 0u) << "a group delivered twice";
      if (!v.empty()) sets[key] = v;
    }
    std::erase_if(inrange, [](const auto &p) { return p.second.empty(); });
    EXPECT_EQ(sets.size(), inrange.size());
    EXPECT_TRUE(sets == inrange);
    // grpnext, with and without the exact flag.
    for (int exact = 0; exact < 2; ++exact) {
      ASSERT_EQ(f->grpset(f, c.lo ? c.lo->data() : nullptr, IX_GE, c.hi ? c.hi->data() : nullptr, IX_LE, c.cmplen), 0);
      size_t seen = 0, bad = 0;
      for (int guard = 0; guard < 100000; ++guard) {
        int64_t first = 0, last = 0, count = 0;
        ASSERT_EQ(f->grpnext(f, exact, key.data(), &first, &last, &count), 0);
        if (count == 0) break;
        ++seen;
        auto it = groups.find(key);
        if (it == groups.end()) {
          ++bad;
          continue;
        }
        const auto &v = it->second;
        int64_t wf = v.front(), wl = v.back();
        if (!exact) {
          // Without the exact flag each key value spans its first to its last segment, except a key value of
          // one row, which is that row.
          wf = INT64_MAX;
          wl = 0;
          for (const auto &[kv, rows] : values) {
            if (kv.compare(0, size_t(cl), key) != 0) continue;
            const bool one = rows.size() == 1;
            wf = std::min(wf, one ? rows.front() : (rows.front() - 1) / S * S + 1);
            wl = std::max(wl, one ? rows.back() : std::min(((rows.back() - 1) / S + 1) * S, N));
          }
        }
        bad += count != int64_t(v.size()) || first != wf || last != wl;
      }
      EXPECT_EQ(seen, groups.size()) << exact;
      EXPECT_EQ(bad, 0u) << exact;
    }
  }
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyRead, SegmentsEvaluatedByEightWorkersEqualABruteForce) {
  std::vector<bool> gone;
  da_fid_t *fid = build(&gone);
  ASSERT_NE(fid, nullptr);
  hs_keybld_t *kd = keydesc(fid);
  std::vector<std::string> keyof(static_cast<size_t>(N) + 1);
  for (const auto &e : brute(kd, N, val)) keyof[size_t(e.second)] = e.first;
  // Conditions: one comparison (a second key 0 with kind -1) or two bounds.
  struct Cond {
    std::string k1;
    int32_t kind1;
    std::string k2;
    int32_t kind2;
  };
  std::mt19937_64 rnd(7);
  auto some_key = [&]() {
    const uint64_t x = rnd() % 10;
    if (x == 0) return key_of(kd, ixupdtest::missing_value(), false);
    if (x == 1) return key_of(kd, 5000.0 + double(N - 499 + int64_t(rnd() % 499)), false);
    return key_of(kd, double(rnd() % 1000), false);
  };
  std::vector<Cond> conds;
  for (int32_t kind = IX_EQ; kind <= IX_LE; ++kind)
    for (int i = 0; i < 3; ++i) conds.push_back({some_key(), kind, {}, -1});
  for (int i = 0; i < 6; ++i) {
    std::string a = some_key(), b = some_key();
    if (b < a) std::swap(a, b);
    conds.push_back({a, i % 2 ? IX_GT : IX_GE, b, i % 3 ? IX_LE : IX_LT});
  }
  auto satisfies = [](const std::string &key, const std::string &k, int32_t kind) {
    const int c = key.compare(k);
    switch (kind) {
      case IX_EQ: return c == 0;
      case IX_NE: return c != 0;
      case IX_GT: return c > 0;
      case IX_GE: return c >= 0;
      case IX_LT: return c < 0;
      default: return c <= 0;
    }
  };
  const int32_t W = 8;
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, W, nullptr, &f), 0);
  const int64_t segs = (N + S - 1) / S;
  const auto K = static_cast<int32_t>(kd->keysum);
  for (const Cond &c : conds) {
    SCOPED_TRACE(c.kind1 * 10 + c.kind2);
    // The brute force per segment: "not equal" holds for every row of the segment without the key in the
    // index (rows taken out of the index included); the others for the rows whose indexed key satisfies.
    std::vector<std::vector<int64_t>> want(static_cast<size_t>(segs));
    for (int64_t r = 1; r <= N; ++r) {
      const std::string &key = keyof[size_t(r)];
      bool ok;
      if (c.kind2 < 0 && c.kind1 == IX_NE) {
        ok = gone[size_t(r)] || key != c.k1;
      } else {
        ok = !gone[size_t(r)] && satisfies(key, c.k1, c.kind1) && (c.kind2 < 0 || satisfies(key, c.k2, c.kind2));
      }
      if (ok) want[size_t((r - 1) / S)].push_back(r);
    }
    std::vector<std::vector<int64_t>> got(static_cast<size_t>(segs));
    std::vector<hs_rc_t> rcs(static_cast<size_t>(segs), 0);
    std::vector<std::thread> threads;
    for (int32_t w = 0; w < W; ++w) {
      threads.emplace_back([&, w]() {
        for (int64_t k = w; k < segs; k += W) {
          ix_rowset_t *set = nullptr;
          ixslnew(&set);
          ix_range_t lo, hi;
          lo.set = set;
          lo.key = c.k1.data();
          lo.kind = c.kind1;
          lo.keylen = K;
          lo.start = k * S + 1;
          if (c.kind2 < 0) {
            rcs[size_t(k)] = f->initseg(f, &lo, w, 0);
          } else {
            hi.key = c.k2.data();
            hi.kind = c.kind2;
            hi.keylen = K;
            rcs[size_t(k)] = f->pnt(f, &lo, &hi, w);
          }
          got[size_t(k)] = rows_of_set(set);
          ixslfree(set);
        }
      });
    }
    for (auto &t : threads) t.join();
    int64_t bad = 0;
    for (int64_t k = 0; k < segs; ++k) bad += rcs[size_t(k)] != 0 || got[size_t(k)] != want[size_t(k)];
    EXPECT_EQ(bad, 0) << "segments whose rows differ from the brute force";
  }
  // A segment at or beyond the index's segment count, a bad kind, a worker outside the context.
  ix_rowset_t *set = nullptr;
  ixslnew(&set);
  const std::string k1 = key_of(kd, 1.0, false);
  ix_range_t r;
  r.set = set;
  r.key = k1.data();
  r.keylen = K;
  r.kind = IX_EQ;
  r.start = segs * S + 1;
  EXPECT_EQ(f->initseg(f, &r, 0, 0), IX_RC_NOSEG);
  r.start = 1;
  r.kind = 9;
  EXPECT_EQ(f->initseg(f, &r, 0, 0), IX_RC_BADCMP);
  r.kind = IX_EQ;
  EXPECT_EQ(f->initseg(f, &r, W, 0), IX_RC_UNSUPP);
  ixslfree(set);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyRead, PlansMarkTheSegmentsOfTheConditionsUpToTheRatioLimit) {
  // 100 segments of 100 rows; key value g has the rows of segment g, but rows 10 and 20 of segment 0 have
  // key value 500, which also has row 9950 (segment 99).
  auto v = [](int64_t r) { return r == 10 || r == 20 || r == 9950 ? 500.0 : static_cast<double>((r - 1) / S); };
  std::vector<bool> gone;
  da_fid_t *fid = build(&gone, 100 * S, v, false);
  ASSERT_NE(fid, nullptr);
  hs_keybld_t *kd = keydesc(fid);
  const auto K = static_cast<int32_t>(kd->keysum);
  auto k = [&](double a) { return key_of(kd, a, false); };
  const std::string k0 = k(0), k10 = k(10), k74 = k(74), k75 = k(75), k500 = k(500), k1000 = k(1000);
  struct Case {
    const char *what;
    std::vector<std::pair<const std::string *, int32_t>> conds;  // preseg records
    bool plan;
    std::vector<int64_t> marked;  // segments, when a plan comes back
    int64_t values, rows;
  } cases[] = {
      {"75 segments: a plan", {{&k75, IX_LT}}, true, {}, 75, 75 * 100 - 2},
      {"76 segments: none, the counts go on", {{&k75, IX_LE}}, false, {}, 76, 76 * 100 - 2},
      {"equal to a value in two segments", {{&k500, IX_EQ}}, true, {0, 99}, 1, 3},
      {"not equal marks the value itself", {{&k10, IX_NE}}, true, {10}, 1, 100},
      {"no key value", {{&k1000, IX_GE}}, true, {}, 0, 0},
      {"at least 0 and at most 0 as two records", {{&k0, IX_GE}, {&k0, IX_LE}}, false, {}, 102, 10000 + 98},
  };
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 2, nullptr, &f), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ix_range_t> rs(c.conds.size());
    for (size_t i = 0; i < rs.size(); ++i) {
      rs[i].key = c.conds[i].first->data();
      rs[i].kind = c.conds[i].second;
      rs[i].keylen = K;
    }
    ix_planinfo_t info;
    ASSERT_EQ(f->preseg(f, rs.data(), int32_t(rs.size()), &info), 0);
    EXPECT_EQ(info.values, c.values);
    EXPECT_EQ(info.rows, c.rows);
    EXPECT_EQ(info.ratio, 75);
    ASSERT_EQ(rs[0].plan != nullptr, c.plan);
    if (rs[0].plan == nullptr) continue;
    std::vector<int64_t> marked;
    for (int64_t x : rows_of_set(rs[0].plan)) marked.push_back(x - 1);
    if (std::string(c.what).rfind("75", 0) == 0) {
      EXPECT_EQ(marked.size(), 75u);
      EXPECT_EQ(info.percent, 75);
    } else {
      EXPECT_EQ(marked, c.marked);
    }
    EXPECT_EQ(info.marked, int32_t(marked.size()));
    ixslfree(rs[0].plan);
  }
  // Two calls on one plan and information record OR their segments; prepnt adds to the same plan.
  ix_range_t a, b;
  a.key = k10.data();
  a.kind = IX_EQ;
  a.keylen = K;
  ix_planinfo_t info;
  ASSERT_EQ(f->preseg(f, &a, 1, &info), 0);
  b.key = k500.data();
  b.kind = IX_EQ;
  b.keylen = K;
  b.plan = a.plan;
  ASSERT_EQ(f->preseg(f, &b, 1, &info), 0);
  ix_range_t lo, hi;
  lo.key = k74.data();
  lo.kind = IX_GT;
  lo.keylen = K;
  hi.key = k75.data();
  hi.kind = IX_LE;
  hi.keylen = K;
  lo.plan = b.plan;
  ASSERT_EQ(f->prepnt(f, &lo, &hi, 1, &info), 0);
  ASSERT_NE(lo.plan, nullptr);
  std::vector<int64_t> marked;
  for (int64_t x : rows_of_set(lo.plan)) marked.push_back(x - 1);
  EXPECT_EQ(marked, (std::vector<int64_t>{0, 10, 75, 99}));
  EXPECT_EQ(info.marked, 4);
  EXPECT_EQ(info.values, 3);
  ixslfree(lo.plan);
  // Bounds of the wrong kind.
  hi.kind = IX_GE;
  lo.plan = nullptr;
  EXPECT_EQ(f->prepnt(f, &lo, &hi, 1, &info), IX_RC_BADCMP);
  a.kind = 7;
  a.plan = nullptr;
  EXPECT_EQ(f->preseg(f, &a, 1, &info), IX_RC_BADCMP);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyRead, PreEvaluationGivesEverySegmentsRowsLikeABruteForce) {
  std::vector<bool> gone;
  da_fid_t *fid = build(&gone);
  ASSERT_NE(fid, nullptr);
  hs_keybld_t *kd = keydesc(fid);
  std::vector<std::string> keyof(static_cast<size_t>(N) + 1);
  for (const auto &e : brute(kd, N, val)) keyof[size_t(e.second)] = e.first;
  const auto K = static_cast<int32_t>(kd->keysum);
  auto k = [&](double a) { return key_of(kd, a, false); };
  const std::string miss = k(ixupdtest::missing_value());
  // Conditions: one comparison (kind2 -1) or two bounds; the single-row values of the last 500 rows, the
  // missing value, ranges at both ends of the index and one without key values.
  struct Cond {
    std::string k1;
    int32_t kind1;
    std::string k2;
    int32_t kind2;
  };
  std::vector<Cond> conds = {
      {k(105), IX_EQ, {}, -1},          {k(105), IX_NE, {}, -1},         {miss, IX_EQ, {}, -1},
      {miss, IX_NE, {}, -1},            {k(5000 + N - 3), IX_EQ, {}, -1}, {k(5000 + N - 3), IX_NE, {}, -1},
      {k(900), IX_GT, {}, -1},          {k(900), IX_GE, {}, -1},         {k(20), IX_LT, {}, -1},
      {k(20), IX_LE, {}, -1},           {k(5000 + N - 200), IX_GE, {}, -1}, {k(-1), IX_LT, {}, -1},
      {k(100), IX_GE, k(140), IX_LE},   {k(100), IX_GT, k(140), IX_LT},  {miss, IX_GE, k(3), IX_LT},
      {k(998), IX_GT, k(5000 + N - 400), IX_LE}, {k(500.5), IX_GE, k(500.7), IX_LE},
  };
  std::mt19937_64 rnd(11);
  for (int i = 0; i < 6; ++i) {
    std::string a = k(double(rnd() % 1000)), b = k(double(rnd() % 1000));
    if (b < a) std::swap(a, b);
    conds.push_back({a, i % 2 ? IX_GT : IX_GE, b, i % 3 ? IX_LE : IX_LT});
    conds.push_back({k(double(rnd() % 1000)), int32_t(rnd() % 6), {}, -1});
  }
  auto satisfies = [](const std::string &key, const std::string &kk, int32_t kind) {
    const int c = key.compare(kk);
    switch (kind) {
      case IX_EQ: case IX_NE: return c == 0;  // the key value itself: the caller complements "not equal"
      case IX_GT: return c > 0;
      case IX_GE: return c >= 0;
      case IX_LT: return c < 0;
      default: return c <= 0;
    }
  };
  const int32_t W = 8;
  const int64_t segs = (N + S - 1) / S;
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, W, nullptr, &f), 0);
  auto *rd = static_cast<ix_hyrd_t *>(f->priv);
  // Each segment's rows from a pre-evaluation, in W threads at once; "not equal" complemented afterwards.
  auto lists = [&](void *pre, bool complement, std::vector<std::vector<int64_t>> *got, int64_t *bad) {
    got->assign(size_t(segs), {});
    std::vector<std::thread> threads;
    std::atomic<int64_t> fails{0};
    for (int32_t w = 0; w < W; ++w) {
      threads.emplace_back([&, w]() {
        for (int64_t s = w; s < segs; s += W) {
          ix_range_t r;
          ixslnew(&r.set);
          r.start = s * S + 1;
          r.preeval = pre;
          if (f->preevallist(f, &r) != 0) ++fails;
          if (complement && ixslnot(r.set, r.set, IX_NOT, s, S, N) != 0) ++fails;
          (*got)[size_t(s)] = rows_of_set(r.set);
          ixslfree(r.set);
        }
      });
    }
    for (auto &t : threads) t.join();
    *bad = fails.load();
  };
  struct Mode {
    const char *what;
    int32_t vecmax;  // the vector threshold the pre-evaluation runs with
    bool plan;
  } modes[] = {{"bitmaps at once, no plan", 0, false},
               {"vectors of 3, with a plan", 3, true},
               {"vectors only, no plan", 100000, false},
               {"the context's own threshold, with a plan", -1, true}};
  const int32_t own = rd->vecmax;
  for (const Mode &m : modes) {
    rd->vecmax = m.vecmax < 0 ? own : m.vecmax;
    for (const Cond &c : conds) {
      SCOPED_TRACE(std::string(m.what) + " kinds " + std::to_string(c.kind1) + "," + std::to_string(c.kind2));
      std::vector<std::vector<int64_t>> want(static_cast<size_t>(segs)), wantne(static_cast<size_t>(segs));
      for (int64_t r = 1; r <= N; ++r) {
        const std::string &key = keyof[size_t(r)];
        const bool in = !gone[size_t(r)] && satisfies(key, c.k1, c.kind1) && (c.kind2 < 0 || satisfies(key, c.k2, c.kind2));
        if (in) want[size_t((r - 1) / S)].push_back(r);
        if (!in) wantne[size_t((r - 1) / S)].push_back(r);
      }
      ix_range_t lo, hi;
      lo.key = c.k1.data();
      lo.kind = c.kind1;
      lo.keylen = K;
      hi.key = c.k2.data();
      hi.kind = c.kind2;
      hi.keylen = K;
      if (m.plan) {
        ix_planinfo_t info;
        info.percent = 0;
        ASSERT_EQ(c.kind2 < 0 ? f->preseg(f, &lo, 1, &info) : f->prepnt(f, &lo, &hi, 1, &info), 0);
        lo.set = lo.plan;  // the plan filters the pre-evaluation (none when it passed the ratio limit)
      }
      ASSERT_EQ(c.kind2 < 0 ? f->preeval(f, &lo) : f->preevalpnt(f, &lo, &hi), 0);
      if (lo.set != nullptr) {
        // Only the segments the plan marks are gathered.
        for (int64_t s = 0; s < segs; ++s) {
          if (ixhyprefind(lo.preeval, s) == nullptr) continue;
          ix_segnode_t *pn = ixsegfind(&lo.set->list, S * (s / S) + 1);
          ASSERT_NE(pn, nullptr);
          EXPECT_TRUE(ixbittest(pn->bitmap, pn->start, s + 1)) << s;
        }
      }
      // The vector threshold: a segment holds single rows in vectors up to the threshold, beyond it a bitmap.
      for (int64_t s = 0; s < segs; ++s) {
        const ix_prenode_t *n = ixhyprefind(lo.preeval, s);
        if (n == nullptr) continue;
        EXPECT_LE(n->nrows, rd->vecmax);
        EXPECT_TRUE(n->bitmap == nullptr || n->vecs == nullptr);
      }
      const bool ne = c.kind2 < 0 && c.kind1 == IX_NE;
      std::vector<std::vector<int64_t>> got;
      int64_t fails = 0;
      lists(lo.preeval, ne && lo.set == nullptr, &got, &fails);
      EXPECT_EQ(fails, 0);
      int64_t bad = 0;
      for (int64_t s = 0; s < segs; ++s)
        bad += got[size_t(s)] != (ne && lo.set == nullptr ? wantne : want)[size_t(s)];
      EXPECT_EQ(bad, 0) << "segments whose rows differ from the brute force";
      // Every segment was emptied by its list: a second round gives empty sets of one node each.
      lists(lo.preeval, false, &got, &fails);
      EXPECT_EQ(fails, 0);
      bad = 0;
      for (int64_t s = 0; s < segs; ++s) bad += !got[size_t(s)].empty();
      EXPECT_EQ(bad, 0);
      EXPECT_EQ(f->preevalcln(f, lo.preeval), 0);
      ixslfree(lo.plan);
    }
  }
  rd->vecmax = own;
  // Single rows up to the threshold stay in vectors, one more switches the segment to a bitmap: the last 500
  // rows are a key value each, 100 single rows per segment.
  const std::string top = k(5000.0 + double(N - 499));
  // Rows were deleted, so these segments hold 98 to 100 rows: a threshold of 98 keeps some in vectors and
  // switches the others.
  for (int32_t vm : {100, 98}) {
    SCOPED_TRACE(vm);
    rd->vecmax = vm;
    ix_range_t r;
    r.key = top.data();
    r.kind = IX_GE;
    r.keylen = K;
    ASSERT_EQ(f->preeval(f, &r), 0);
    for (int64_t s = segs - 5; s < segs; ++s) {
      const ix_prenode_t *n = ixhyprefind(r.preeval, s);
      ASSERT_NE(n, nullptr);
      int64_t c = 0;
      for (int64_t x = s * S + 1; x <= (s + 1) * S; ++x) c += !gone[size_t(x)];
      const bool switched = c > vm;
      EXPECT_EQ(n->bitmap != nullptr, switched) << c;
      EXPECT_EQ(n->nrows, switched ? 0 : c);
      int64_t held = 0;
      for (const ix_prevec_t *v = n->vecs; v != nullptr; v = v->next) held += v->n;
      EXPECT_EQ(held, switched ? 0 : c);
    }
    EXPECT_EQ(ixhyprefind(r.preeval, segs - 6), nullptr);
    ix_range_t l;
    ixslnew(&l.set);
    l.start = (segs - 1) * S + 50;  // any row of the segment names it
    l.preeval = r.preeval;
    ASSERT_EQ(f->preevallist(f, &l), 0);
    std::vector<int64_t> want;
    for (int64_t x = (segs - 1) * S + 1; x <= N; ++x)
      if (!gone[size_t(x)]) want.push_back(x);
    EXPECT_EQ(rows_of_set(l.set), want);
    ixslfree(l.set);
    EXPECT_EQ(f->preevalcln(f, r.preeval), 0);
  }
  rd->vecmax = own;
  // A plan marking only segment 5 gathers nothing elsewhere; a segment no key value touches gives one node
  // without a bit; two pre-evaluations into one field add up.
  {
    ix_rowset_t *plan = nullptr;
    ixslnew(&plan);
    ASSERT_EQ(ixsladd(plan, 5 + 1, S), 0);
    const std::string k0 = k(0);
    ix_range_t r;
    r.set = plan;
    r.key = k0.data();
    r.kind = IX_GE;
    r.keylen = K;
    ASSERT_EQ(f->preeval(f, &r), 0);
    int64_t nodes = 0;
    for (int64_t s = 0; s < segs; ++s) nodes += ixhyprefind(r.preeval, s) != nullptr;
    EXPECT_EQ(nodes, 1);
    EXPECT_NE(ixhyprefind(r.preeval, 5), nullptr);
    ix_range_t l;
    ixslnew(&l.set);
    l.start = 3 * S + 1;
    l.preeval = r.preeval;
    ASSERT_EQ(f->preevallist(f, &l), 0);
    ASSERT_NE(l.set->list.head, nullptr);
    EXPECT_EQ(l.set->list.head, l.set->list.tail);
    EXPECT_EQ(l.set->list.head->start, 3 * S + 1);
    EXPECT_TRUE(rows_of_set(l.set).empty());
    ixslfree(l.set);
    EXPECT_EQ(f->preevalcln(f, r.preeval), 0);
    ixslfree(plan);
    const std::string a = k(105), b = k(106);
    ix_range_t p;
    p.key = a.data();
    p.kind = IX_EQ;
    p.keylen = K;
    ASSERT_EQ(f->preeval(f, &p), 0);
    p.key = b.data();
    ASSERT_EQ(f->preeval(f, &p), 0);
    std::vector<int64_t> want, got;
    for (int64_t x = 1; x <= N; ++x)
      if (!gone[size_t(x)] && (keyof[size_t(x)] == a || keyof[size_t(x)] == b)) want.push_back(x);
    for (int64_t s = 0; s < segs; ++s) {
      ix_range_t q;
      ixslnew(&q.set);
      q.start = s * S + 1;
      q.preeval = p.preeval;
      ASSERT_EQ(f->preevallist(f, &q), 0);
      for (int64_t x : rows_of_set(q.set)) got.push_back(x);
      ixslfree(q.set);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(f->preevalcln(f, p.preeval), 0);
  }
  // Many keys pre-evaluated one by one into two fields of the same index: first alternating between the
  // fields, then one field's keys after the other's, after the first two were freed (the trees made anew may
  // sit where the freed ones were). Every segment gives the rows of its own field's keys.
  {
    std::vector<std::string> keys[2];
    for (int v = 0; v < 40; ++v) {
      keys[0].push_back(k(double(25 * v)));
      keys[1].push_back(k(double(25 * v + 7)));
    }
    keys[1].push_back(k(double(5000 + N - 3)));
    auto rowsof = [&](void *pre) {
      std::vector<int64_t> got;
      for (int64_t s = 0; s < segs; ++s) {
        ix_range_t q;
        ixslnew(&q.set);
        q.start = s * S + 1;
        q.preeval = pre;
        EXPECT_EQ(f->preevallist(f, &q), 0);
        for (int64_t x : rows_of_set(q.set)) got.push_back(x);
        ixslfree(q.set);
      }
      return got;
    };
    for (const bool alternate : {true, false}) {
      SCOPED_TRACE(alternate ? "alternating" : "one field after the other");
      ix_range_t p[2];
      for (ix_range_t &r : p) {
        r.kind = IX_EQ;
        r.keylen = K;
      }
      const size_t most = std::max(keys[0].size(), keys[1].size());
      for (int pass = 0; pass < (alternate ? 1 : 2); ++pass) {
        for (size_t i = 0; i < most; ++i) {
          for (int j = 0; j < 2; ++j) {
            if ((!alternate && j != pass) || i >= keys[j].size()) continue;
            p[j].key = keys[j][i].data();
            ASSERT_EQ(f->preeval(f, &p[j]), 0);
          }
        }
      }
      for (int j = 0; j < 2; ++j) {
        std::vector<int64_t> want;
        for (int64_t x = 1; x <= N; ++x) {
          if (!gone[size_t(x)] && std::find(keys[j].begin(), keys[j].end(), keyof[size_t(x)]) != keys[j].end())
            want.push_back(x);
        }
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(rowsof(p[j].preeval), want) << "field " << j;
        EXPECT_EQ(f->preevalcln(f, p[j].preeval), 0);
      }
    }
  }
  // A key value of one row gives its segment a single-row node without a bitmap, which counts and reads as
  // that row without one being made, and combines and clips as the bitmap of the row would.
  {
    std::string one;
    int64_t row = 0;
    for (int64_t v = 3; v < 400 && row == 0; ++v) {
      one = k(double(5000 + N - v));
      for (int64_t x = 1; x <= N; ++x)
        if (keyof[size_t(x)] == one && !gone[size_t(x)]) row = x;
    }
    ASSERT_GT(row, 0);
    const int64_t start = (row - 1) / S * S + 1, other = row == start ? start + 1 : start;
    rd->vecmax = 16;  // single rows stay in vectors (this index's own threshold sends every row to a bitmap)
    ix_range_t p;
    p.key = one.data();
    p.kind = IX_EQ;
    p.keylen = K;
    ASSERT_EQ(f->preeval(f, &p), 0);
    ix_range_t q;
    ixslnew(&q.set);
    q.start = row;
    q.preeval = p.preeval;
    ASSERT_EQ(f->preevallist(f, &q), 0);
    ix_segnode_t *n = q.set->list.head;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n, q.set->list.tail);
    EXPECT_EQ(n->kind, IX_SEG_ONE);
    EXPECT_EQ(n->length, row);
    int64_t count = 0;
    EXPECT_EQ(ixslcount(q.set, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(n->bitmap, nullptr);
    EXPECT_EQ(rows_of_set(q.set), std::vector<int64_t>{row});
    ix_rowset_t *b = nullptr;
    ixslnew(&b);
    ASSERT_EQ(ixsladd(b, other, S), 0);
    ASSERT_EQ(ixslbool(q.set, b, q.set, IX_OR), 0);
    EXPECT_EQ(rows_of_set(q.set), (std::vector<int64_t>{std::min(row, other), std::max(row, other)}));
    EXPECT_EQ(ixslclear(q.set, row, 1, S), 0);
    EXPECT_EQ(rows_of_set(q.set), std::vector<int64_t>{other});
    EXPECT_EQ(ixslcount(q.set, &count), 0);
    EXPECT_EQ(count, 1);
    ixslfree(b);
    ixslfree(q.set);
    EXPECT_EQ(f->preevalcln(f, p.preeval), 0);
    rd->vecmax = own;
  }
  // Bounds of the wrong kind; a null pre-evaluation is accepted by the clean-up.
  ix_range_t bad, hi;
  const std::string k1 = k(1);
  bad.key = k1.data();
  bad.keylen = K;
  bad.kind = 9;
  EXPECT_EQ(f->preeval(f, &bad), IX_RC_BADCMP);
  EXPECT_EQ(bad.preeval, nullptr);
  bad.kind = IX_LT;
  hi.key = k1.data();
  hi.keylen = K;
  hi.kind = IX_LE;
  EXPECT_EQ(f->preevalpnt(f, &bad, &hi), IX_RC_BADCMP);
  bad.kind = IX_GE;
  hi.kind = IX_GT;
  EXPECT_EQ(f->preevalpnt(f, &bad, &hi), IX_RC_BADCMP);
  EXPECT_EQ(f->preevalcln(f, nullptr), 0);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace

// Key lengths that do not round the tree's entries to a multiple of four bytes (a character column of 6 bytes;
// it and an 8-byte number, 14): the key tree pads each entry to its entry size, and the index is built in two
// append passes, has rows deleted through it and gives back every (key, row) of a brute force.
TEST_F(HyRead, KeysOfEveryLengthAreBuiltAndReadBack) {
  constexpr int32_t L = 22;  // ID numeric 8, NAME character 6, AMOUNT numeric 8
  constexpr int64_t n = 3000;
  auto row = [](uint8_t *r, int64_t id) {
    const double d = static_cast<double>(id), a = static_cast<double>((id * 37) % 101);
    char name[7];
    std::snprintf(name, sizeof name, "N%05d", static_cast<int>((id * 7919) % 433));
    std::memcpy(r, &d, 8);
    std::memcpy(r + 8, name, 6);
    std::memcpy(r + 14, &a, 8);
  };
  da_namestr_t v[3];
  static const char *names[3] = {"ID", "NAME", "AMOUNT"};
  const uint8_t types[3] = {DA_VT_NUM, DA_VT_CHAR, DA_VT_NUM};
  const int32_t pos[3] = {0, 8, 14}, len[3] = {8, 6, 8};
  for (int i = 0; i < 3; ++i) dataset::column(v[i], names[i], types[i], pos[i], len[i], i + 1);
  da_openreq_t r = datest::request("odd", 1);
  r.dmrows = S;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(dadefvars(fid, 3, v), 0);
  std::vector<uint8_t> all(static_cast<size_t>(n) * L);
  for (int64_t i = 0; i < n; ++i) row(all.data() + i * L, i + 1);
  {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    da_iovec_t el;
    el.buf = all.data();
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
    el.count = static_cast<int32_t>(n);
    el.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  struct Case {
    const char *name;
    std::vector<int32_t> cols;
    int32_t keylen;
  } cases[] = {{"nm", {2}, 6}, {"nmamt", {2, 3}, 14}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const da_idxname_t in = idxname(c.name);
    std::vector<bool> gone(static_cast<size_t>(n) + 1, false);
    const int64_t cuts[] = {1, n / 2 + 1, n + 1};
    for (int p = 0; p < 3; ++p) {
      ix_upd_t *h = nullptr;
      if (p == 0) {
        ASSERT_EQ(ixcreat(fid, &in, 0x240, static_cast<int32_t>(c.cols.size()), c.cols.data(), nullptr, nullptr,
                          kBatch, &h),
                  0);
      } else {
        ASSERT_EQ(ixappnd(fid, &in, 0, nullptr, kBatch, &h), 0);
      }
      if (p < 2) {
        for (int64_t at = cuts[p]; at < cuts[p + 1]; at += kBatch) {
          int32_t k = static_cast<int32_t>(std::min<int64_t>(kBatch, cuts[p + 1] - at));
          ASSERT_EQ(h->IXADD(h, all.data() + (at - 1) * L, at, &k), 0) << at;
        }
      } else {
        for (int64_t del = 5; del <= n; del += 13) {
          ASSERT_EQ(h->IXDELETE(h, all.data() + (del - 1) * L, del), 0) << del;
          gone[static_cast<size_t>(del)] = true;
        }
      }
      ix_stat_t st;
      ASSERT_EQ(h->IXFINISH(h, p < 2 ? cuts[p + 1] - 1 : n, &st), 0) << "pass " << p;
    }
    da_icbpub_t *pub = nullptr;
    ASSERT_EQ(daqueryicb(fid, c.name, static_cast<int32_t>(std::strlen(c.name)), &pub), 0);
    hs_keybld_t *kd = pub->keybld;
    ASSERT_EQ(kd->keysum, c.keylen);
    std::vector<ixupdtest::Entry> want;
    std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
    for (int64_t i = 1; i <= n; ++i) {
      if (gone[static_cast<size_t>(i)]) continue;
      int64_t idx = 0;
      int miss = 0;
      ASSERT_EQ(kd->build(kd, all.data() + (i - 1) * L, i, k.data(), &idx, &miss), 0);
      want.emplace_back(std::string(reinterpret_cast<char *>(k.data()), static_cast<size_t>(c.keylen)), i);
    }
    std::sort(want.begin(), want.end());
    ix_file_t *f = nullptr;
    ASSERT_EQ(ixopen(fid, &in, 0, 2, nullptr, &f), 0);
    ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
    std::vector<ixupdtest::Entry> got;
    std::vector<int64_t> rows(500);
    std::vector<char> keys(500 * static_cast<size_t>(c.keylen));
    for (int guard = 0; guard < 1000; ++guard) {
      int32_t got_n = 500;
      ASSERT_EQ(f->IXGGETPNT(f, nullptr, keys.data(), rows.data(), &got_n), 0);
      if (got_n == 0) break;
      for (int32_t i = 0; i < got_n; ++i)
        got.emplace_back(std::string(keys.data() + size_t(i) * size_t(c.keylen), size_t(c.keylen)), rows[size_t(i)]);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(ixclose(f), 0);
  }
  EXPECT_EQ(darclos(fid), 0);
}

namespace {

// A hybrid index of 4,000 rows whose hybrid component (header, checkpoint key, first blocks and segment
// data) and key tree (header page, first pages) are damaged one byte at a time by a fixed-seed generator.
// Each copy is opened and read whole (every row of every key value, the value lists in both orders, the
// range count, a segment plan of every value) and an append pass is tried over it: every call ends with a
// result or a status, never an access outside what was read or made, a loop or an allocation by a damaged
// count (the sanitizer build checks the accesses).
TEST_F(HyRead, ByteFlipsOverBothComponentsEndInAStatus) {
  std::vector<bool> gone;
  const int64_t n = 40 * S;
  da_fid_t *fid = build(&gone, n, val, true);
  ASSERT_NE(fid, nullptr);
  fill(fid, 2 * S, val);  // rows the append passes add
  struct Comp {
    uint32_t flag;
    std::vector<uint8_t> clean;
  } comps[] = {{0x40, {}}, {DA_IXO_HYB, {}}};
  for (Comp &c : comps) {
    da_ixh_t *hf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | c.flag, &hf), 0);
    const int64_t size = daixhsize(hf);
    c.clean.resize(static_cast<size_t>(size));
    ASSERT_EQ(ixfread(hf, c.clean.data(), int32_t(size), 0), int32_t(size));
    ASSERT_EQ(daclidx(hf, 2), 0);
    ASSERT_GT(size, int64_t{IX_HY_HDRLEN});
  }
  auto write = [&](const Comp &c, const std::vector<uint8_t> &bytes) {
    da_ixh_t *hf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_DIRECT | c.flag, &hf), 0);
    ASSERT_EQ(hf->ops.setsize(hf, int64_t(bytes.size())), 0);
    ASSERT_EQ(ixfwrite(hf, bytes.data(), int32_t(bytes.size()), 0), int32_t(bytes.size()));
    ASSERT_EQ(daclidx(hf, 0), 0);
  };
  uint64_t x = 0x2545f4914f6cdd1dull;  // xorshift64, fixed seed
  auto draw = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  int opened = 0, refused = 0, added = 0;  // added: append passes that added their rows
  for (int round = 0; round < 1000; ++round) {
    const Comp &c = comps[round % 2];
    std::vector<uint8_t> bad = c.clean;
    const uint64_t r = draw();
    // Half of the damage goes to the first 600 bytes (the header and checkpoint key, or the tree's header),
    // the rest to the first six pages' worth.
    const uint64_t span = std::min<uint64_t>((round / 2) % 2 == 0 ? 600 : 6 * 8192, bad.size());
    const size_t at = static_cast<size_t>(r % span);
    const uint64_t v = draw();
    if (v & 1) bad[at] ^= static_cast<uint8_t>(1u << ((v >> 1) % 8));
    else bad[at] = static_cast<uint8_t>(v >> 8);
    if (bad[at] == c.clean[at]) continue;
    SCOPED_TRACE("round " + std::to_string(round) + (c.flag == DA_IXO_HYB ? ": hybrid byte " : ": tree byte ") +
                 std::to_string(at) + " " + std::to_string(c.clean[at]) + " -> " + std::to_string(bad[at]));
    // The other component as built: an append pass of an earlier round rewrote it, and each round damages
    // one byte of the index as built, so that the trace above names the whole damage.
    ASSERT_NO_FATAL_FAILURE(write(comps[(round + 1) % 2], comps[(round + 1) % 2].clean));
    ASSERT_NO_FATAL_FAILURE(write(c, bad));
    ix_file_t *f = nullptr;
    if (ixopen(fid, &ix, 0, 1, nullptr, &f) != 0 || f == nullptr) {
      ++refused;
    } else {
      ++opened;
      if (f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0) == 0) {
        std::vector<int64_t> rows(1024);
        for (int guard = 0; guard < 1000; ++guard) {
          int32_t k = int32_t(rows.size());
          if (f->IXGGETPNT(f, nullptr, nullptr, rows.data(), &k) != 0 || k == 0) break;
        }
      }
      for (int order = 0; order < 2; ++order) {
        int64_t nv = 0;
        int32_t kl = 0;
        if (void *buf = f->vallist(f, order, &nv, &kl, nullptr); buf != nullptr) hsfree(buf);
      }
      int32_t count = 0;
      (void)f->rngcount(f, nullptr, nullptr, &count);
      ix_range_t lo;
      lo.key = nullptr;
      lo.kind = IX_GE;
      ix_planinfo_t info;
      if (f->preseg(f, &lo, 1, &info) == 0 && lo.plan != nullptr) ixslfree(lo.plan);
      EXPECT_EQ(ixclose(f), 0);
    }
    // An append pass over the damaged index: the rows of the last indexed segment deleted, two segments of
    // rows added.
    ix_upd_t *h = nullptr;
    if (ixappnd(fid, &ix, 0, nullptr, kBatch, &h) == 0 && h != nullptr) {
      uint8_t o[kRowLen];
      hs_rc_t rc = 0;
      for (int64_t row = n - S + 1; row <= n && rc == 0; ++row)
        if (!gone[static_cast<size_t>(row)]) {
          ixupdtest::make_row(o, row, val(row));
          rc = h->IXDELETE(h, o, row);
        }
      const std::vector<uint8_t> more = rows(n + 1, 2 * S, val);
      int32_t k = int32_t(2 * S);
      if (rc == 0) rc = h->IXADD(h, more.data(), n + 1, &k);
      ix_stat_t st;
      if (h->IXFINISH(h, n + 2 * S, &st) == 0 && rc == 0) ++added;
    }
  }
  // The clean components back: the index reads again.
  for (const Comp &c : comps) ASSERT_NO_FATAL_FAILURE(write(c, c.clean));
  std::printf("%d opens of damaged indexes, %d refused, %d append passes added rows\n", opened, refused, added);
  EXPECT_GT(refused, 0);
  EXPECT_GT(added, 0);
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
