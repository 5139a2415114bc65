// B-tree indexes read through ixopen on real tables, against a brute force over the rows: the per-segment
// row-id sets of a segmented index over 2 million rows with repeated keys and every 7th row deleted, for the
// six comparisons with whole and shortened keys, the two-bound evaluation and the count on every segment;
// random key ranges of a global index fetched in batches of 1 and 8192 within row ranges; a segmented index
// with directory pages damaged byte by byte, read and appended to; a count racing another thread's reopen; trees
// whose value length is not their index kind's.
#include <atomic>
#include <random>
#include <thread>

#include "btree.h"
#include "ixhyfmt.h"
#include "ixupd_test.h"

namespace {

using ixupdtest::kRowLen;

const int32_t kAmount[1] = {3};

std::vector<int64_t> rows_of(ix_rowset_t *set) {
  std::vector<int64_t> out;
  if (ixslrewind(set) == 0) return out;
  int64_t buf[512];
  for (;;) {
    int32_t n = 512;
    if (ixslnext(set, buf, &n) != 0 || n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (n < 512) break;
  }
  return out;
}

class IxRead : public ixupdtest::IxTable {
 protected:
  // Builds index "ix" on AMOUNT with `flags` over the live rows 1..n, in runs of rows between deleted ones.
  void build(da_fid_t *fid, uint32_t flags, int64_t n, const std::function<double(int64_t)> &val,
             const std::function<bool(int64_t)> &deleted) {
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, flags, 1, kAmount, nullptr, nullptr, 4096, &h), 0);
    std::vector<uint8_t> buf;
    for (int64_t r = 1; r <= n;) {
      if (deleted(r)) {
        ++r;
        continue;
      }
      int64_t e = r;
      while (e <= n && !deleted(e) && e - r < 4096) ++e;
      buf = rows(r, e - r, val);
      int32_t k = static_cast<int32_t>(e - r);
      ASSERT_EQ(h->IXADD(h, buf.data(), r, &k), 0);
      r = e;
    }
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
  }
};

TEST_F(IxRead, SegmentedIndexAnswersEverySegmentLikeABruteForce) {
  constexpr int64_t N = 2000000, S = 8192;
  auto val = [](int64_t r) { return static_cast<double>((r * 7919) % 1000); };
  // Every 7th row is deleted: the even ones before the index is built (it never holds them), the odd ones
  // afterwards (the index holds them and the table's delete map takes them out of every answer).
  auto before = [](int64_t r) { return r % 14 == 0; };
  auto deleted = [](int64_t r) { return r % 7 == 0; };
  da_fid_t *c = create("big", S);
  ASSERT_NE(c, nullptr);
  fill(c, N, val);
  ASSERT_EQ(darclos(c), 0);
  da_fid_t *d = open("big", 2);
  ASSERT_NE(d, nullptr);
  for (int64_t r = 14; r <= N; r += 14) ASSERT_EQ(DADELOBS(d, r), 0);
  ASSERT_EQ(darclos(d), 0);
  da_fid_t *b = open("big", 4);
  ASSERT_NE(b, nullptr);
  build(b, 0x50, N, val, before);
  if (HasFatalFailure()) return;
  ASSERT_EQ(darclos(b), 0);
  da_fid_t *fid = open("big", 2);
  ASSERT_NE(fid, nullptr);
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  hs_keybld_t *kd = f->keydesc;
  // The key bytes of every row, for the brute force.
  std::vector<std::string> keys(static_cast<size_t>(N) + 1);
  for (int64_t r = 1; r <= N; ++r) keys[static_cast<size_t>(r)] = key_of(kd, val(r), false);
  const int64_t segs = (N + S - 1) / S;
  // Counts of a present and an absent key within the segment of a row in it: the rows the index holds.
  const std::string mid = key_of(kd, 500, false);
  for (int64_t g = 0; g < segs; ++g) {
    const int64_t first = g * S + 1, last = std::min(N, (g + 1) * S);
    for (double v : {500.0, 13.0, 500.5}) {
      int32_t n = -1;
      ASSERT_EQ(f->count(f, key_of(kd, v, false).data(), last, &n), 0);
      int32_t expect = 0;
      for (int64_t row = first; row <= last; ++row) expect += !before(row) && val(row) == v;
      ASSERT_EQ(n, expect) << v << " in segment " << g;
    }
  }
  for (int64_t r = 7; r <= N; r += 14) ASSERT_EQ(DADELOBS(fid, r), 0);
  struct Probe {
    const char *what;
    std::string key;
  };
  const Probe probes[] = {
      {"a key present in every segment", mid},
      {"a key between two keys", key_of(kd, 500.5, false)},
      {"below every key", key_of(kd, -1, false)},
      {"above every key", key_of(kd, 5000, false)},
      {"a key of 3 bytes", mid.substr(0, 3)},
      {"a key of 1 byte", mid.substr(0, 1)},
  };
  auto holds = [](const std::string &k, const std::string &p, int32_t kind) {
    const int c = std::memcmp(k.data(), p.data(), p.size());
    switch (kind) {
      case IX_EQ: return c == 0;
      case IX_NE: return c != 0;
      case IX_GT: return c > 0;
      case IX_GE: return c >= 0;
      case IX_LT: return c < 0;
      default: return c <= 0;
    }
  };
  int64_t checked = 0;
  for (int64_t g = 0; g < segs; ++g) {
    const int64_t first = g * S + 1, last = std::min(N, (g + 1) * S);
    for (const Probe &p : probes) {
      for (int32_t kind = IX_EQ; kind <= IX_LE; ++kind) {
        ix_rowset_t *set = nullptr;
        ASSERT_EQ(ixslnew(&set), 0);
        ix_range_t r;
        r.set = set;
        r.key = p.key.data();
        r.keylen = static_cast<int32_t>(p.key.size());
        r.kind = kind;
        r.start = first;
        ASSERT_EQ(f->initseg(f, &r, 0, 0), 0) << p.what << " kind " << kind;
        std::vector<int64_t> want;
        for (int64_t row = first; row <= last; ++row)
          if (!deleted(row) && holds(keys[static_cast<size_t>(row)], p.key, kind)) want.push_back(row);
        ASSERT_EQ(rows_of(set), want) << p.what << ", comparison " << kind << ", segment " << g;
        checked += static_cast<int64_t>(want.size());
        ixslfree(set);
      }
    }
    // The two-bound evaluation: 300 <= key < 700.
    const std::string lo = key_of(kd, 300, false), hi = key_of(kd, 700, false);
    ix_rowset_t *set = nullptr;
    ASSERT_EQ(ixslnew(&set), 0);
    ix_range_t a, b;
    a.set = set, a.key = lo.data(), a.keylen = 8, a.kind = IX_GE, a.start = first;
    b.key = hi.data(), b.keylen = 8, b.kind = IX_LT, b.start = first;
    ASSERT_EQ(f->pnt(f, &a, &b, 0), 0);
    std::vector<int64_t> want;
    for (int64_t row = first; row <= last; ++row)
      if (!deleted(row) && keys[static_cast<size_t>(row)] >= lo && keys[static_cast<size_t>(row)] < hi)
        want.push_back(row);
    ASSERT_EQ(rows_of(set), want) << "segment " << g;
    ixslfree(set);
  }
  EXPECT_GT(checked, N);
  // A row past the last segment has no subtree; a comparison code past 5 is refused.
  int32_t n = 0;
  EXPECT_EQ(f->count(f, mid.data(), N + S + 1, &n), IX_RC_NOVIEW);
  ix_range_t bad;
  ix_rowset_t *set = nullptr;
  ASSERT_EQ(ixslnew(&set), 0);
  bad.set = set, bad.key = mid.data(), bad.keylen = 8, bad.kind = 6, bad.start = 1;
  EXPECT_EQ(f->initseg(f, &bad, 0, 0), IX_RC_BADCMP);
  ixslfree(set);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(IxRead, GlobalIndexRangesInBatchesLikeABruteForce) {
  constexpr int64_t N = 300000, S = 8192;
  auto val = [](int64_t r) { return static_cast<double>((r * 7919) % 1000); };
  da_fid_t *c = create("g", S);
  ASSERT_NE(c, nullptr);
  fill(c, N, val);
  ASSERT_EQ(darclos(c), 0);
  da_fid_t *fid = open("g", 4);
  ASSERT_NE(fid, nullptr);
  build(fid, 0x120, N, val, [](int64_t) { return false; });
  if (HasFatalFailure()) return;
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, IX_OPEN_GLOBAL, 1, nullptr, &f), 0);
  hs_keybld_t *kd = f->keydesc;
  // Every entry in key order (rows ascending within a key).
  std::vector<std::pair<std::string, int64_t>> all;
  for (int64_t r = 1; r <= N; ++r) all.emplace_back(key_of(kd, val(r), false), r);
  std::sort(all.begin(), all.end());
  std::mt19937_64 rnd(27);
  auto keyat = [&](double v) { return key_of(kd, v, false); };
  std::vector<int64_t> got(8192);
  std::vector<uint8_t> gotkeys(8192 * 8);
  for (int i = 0; i < 100; ++i) {
    const bool haslo = rnd() % 4 != 0, hashi = rnd() % 4 != 0;
    const double lov = static_cast<double>(rnd() % 1000) + (rnd() % 3 == 0 ? 0.5 : 0.0);
    const double hiv = lov + static_cast<double>(rnd() % 60);
    const int32_t lok = 2 + static_cast<int32_t>(rnd() % 2), hik = 4 + static_cast<int32_t>(rnd() % 2);
    const bool rowrange = rnd() % 2 == 0;
    int64_t range[2] = {static_cast<int64_t>(rnd() % N) + 1, 0};
    range[1] = std::min<int64_t>(N, range[0] + static_cast<int64_t>(rnd() % 100000));
    const int32_t batch = i % 2 == 0 ? 1 : 8192;
    const std::string lo = keyat(lov), hi = keyat(hiv);
    SCOPED_TRACE(::testing::Message() << "range " << i << (haslo ? " lo " : " ") << lov << "/" << lok
                                      << (hashi ? " hi " : " ") << hiv << "/" << hik << " batch " << batch);
    std::vector<int64_t> want;
    std::vector<std::string> wantkeys;
    for (const auto &e : all) {
      if (haslo && (lok == 2 ? e.first <= lo : e.first < lo)) continue;
      if (hashi && (hik == 4 ? e.first >= hi : e.first > hi)) continue;
      if (rowrange && (e.second < range[0] || e.second > range[1])) continue;
      want.push_back(e.second);
      wantkeys.push_back(e.first);
    }
    ASSERT_EQ(f->IXGSETPNT(f, haslo ? lo.data() : nullptr, lok, 8, hashi ? hi.data() : nullptr, hik, 8, 0), 0);
    std::vector<int64_t> rowsgot;
    std::vector<std::string> keysgot;
    for (;;) {
      int32_t n = batch;
      ASSERT_EQ(f->IXGGETPNT(f, rowrange ? range : nullptr, gotkeys.data(), got.data(), &n), 0);
      ASSERT_LE(n, batch);
      if (n == 0) break;
      rowsgot.insert(rowsgot.end(), got.begin(), got.begin() + n);
      for (int32_t j = 0; j < n; ++j)
        keysgot.emplace_back(reinterpret_cast<char *>(gotkeys.data()) + 8 * j, 8);
      ASSERT_LE(rowsgot.size(), want.size());
    }
    ASSERT_EQ(rowsgot, want);
    ASSERT_EQ(keysgot, wantkeys);
  }
  // Both bounds omitted: every entry in key order; a row range of 5 rows ends after the 5th.
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  int32_t n = 8192;
  ASSERT_EQ(f->IXGGETPNT(f, nullptr, nullptr, got.data(), &n), 0);
  ASSERT_EQ(n, 8192);
  for (int32_t j = 0; j < n; ++j) ASSERT_EQ(got[static_cast<size_t>(j)], all[static_cast<size_t>(j)].second);
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  const int64_t five[2] = {1, 5};
  n = 8192;
  ASSERT_EQ(f->IXGGETPNT(f, five, nullptr, got.data(), &n), 0);
  EXPECT_EQ(n, 5);
  n = 8192;
  ASSERT_EQ(f->IXGGETPNT(f, five, nullptr, got.data(), &n), 0);
  EXPECT_EQ(n, 0) << "the range is done";
  // Backwards over a row range without key bounds: the last entries first.
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  const int64_t backwards[2] = {N, 1};
  n = 3;
  ASSERT_EQ(f->IXGGETPNT(f, backwards, nullptr, got.data(), &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(got[0], all[all.size() - 1].second);
  EXPECT_EQ(got[2], all[all.size() - 3].second);
  // Refusals: bound kinds, lengths, a row bound on a read handle, backwards with a key bound.
  const std::string k = keyat(10);
  EXPECT_EQ(f->IXGSETPNT(f, k.data(), 4, 8, nullptr, 0, 0, 0), IX_RC_BADCMP);
  EXPECT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, k.data(), 3, 8, 0), IX_RC_BADCMP);
  EXPECT_EQ(f->IXGSETPNT(f, k.data(), 2, 9, nullptr, 0, 0, 0), IX_RC_UNSUPP);
  EXPECT_EQ(f->IXGSETPNT(f, k.data(), 2, 8, nullptr, 0, 0, 5), IX_RC_UNSUPP);
  ASSERT_EQ(f->IXGSETPNT(f, k.data(), 2, 8, nullptr, 0, 0, 0), 0);
  n = 1;
  EXPECT_EQ(f->IXGGETPNT(f, backwards, nullptr, got.data(), &n), IX_RC_UNSUPP);
  // initseg of the global index: one segment's rows of a key.
  ix_rowset_t *set = nullptr;
  ASSERT_EQ(ixslnew(&set), 0);
  ix_range_t r;
  r.set = set, r.key = k.data(), r.keylen = 8, r.kind = IX_LE, r.start = S + 1;
  ASSERT_EQ(f->initseg(f, &r, 0, 0), 0);
  std::vector<int64_t> want;
  for (int64_t row = S + 1; row <= 2 * S; ++row)
    if (val(row) <= 10) want.push_back(row);
  EXPECT_EQ(rows_of(set), want);
  ixslfree(set);
  int32_t cnt = 0;
  ASSERT_EQ(f->count(f, k.data(), 1, &cnt), 0);
  EXPECT_EQ(cnt, N / 1000);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

// Segment sizes damaged in the files: the global component's (its prefix) and the segmented component's
// rows per subtree (its header). The per-segment evaluation refuses them with the segment-size status before
// it sizes a segment bitmap by them or computes a segment's last row from them; an append pass refuses a
// segmented component's damaged count before it places rows by it (the subtrees after the first began past
// the largest row); with the table's own segment size put back, the rows come back and the pass opens.
TEST_F(IxRead, DamagedSegmentSizesOfBTreeIndexesAreRefused) {
  constexpr int64_t N = 1000, S = 100;
  auto val = [](int64_t r) { return static_cast<double>(r % 10); };
  da_fid_t *fid = create("g", S);
  ASSERT_NE(fid, nullptr);
  fill(fid, N, val);
  build(fid, 0x170, N, val, [](int64_t) { return false; });
  if (HasFatalFailure()) return;
  auto put = [&](bool global, int64_t off, int64_t value) {
    da_ixh_t *h = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_DIRECT | (global ? DA_IXO_AUX : 0x40), &h), 0);
    ASSERT_EQ(ixfwrite(h, &value, 8, off), 8);
    ASSERT_EQ(daclidx(h, 0), 0);
  };
  auto initseg = [&](bool global, std::vector<int64_t> *got) {
    ix_file_t *f = nullptr;
    hs_rc_t rc = ixopen(fid, &ix, global ? IX_OPEN_GLOBAL : 0, 1, nullptr, &f);
    if (rc != 0) return rc;
    const std::string k = key_of(f->keydesc, 3, false);
    ix_rowset_t *set = nullptr;
    EXPECT_EQ(ixslnew(&set), 0);
    ix_range_t r;
    r.set = set, r.key = k.data(), r.keylen = int32_t(k.size()), r.kind = IX_EQ, r.start = 2 * S + 1;
    rc = f->initseg(f, &r, 0, 0);
    if (got != nullptr) *got = rows_of(set);
    ixslfree(set);
    EXPECT_EQ(ixclose(f), 0);
    return rc;
  };
  const struct {
    const char *what;
    bool global;
    int64_t off, value, good;  // the field, its damaged and its written value
  } cases[] = {
      {"global prefix: 2^31 + 100 rows", true, 8, (int64_t{1} << 31) + S, S},
      {"global prefix: 2^32 + 100 rows", true, 8, (int64_t{1} << 32) + S, S},
      {"global prefix: the largest value", true, 8, INT64_MAX, S},
      {"segmented header: 2^31 - 1 rows per subtree", false, 56, (int64_t{1} << 31) - 1, S},
      {"segmented header: 2^32 - 1 rows per subtree", false, 56, (int64_t{1} << 32) - 1, S},
      {"segmented header: one row more per subtree", false, 56, S + 1, S},
      {"segmented header: the top byte set", false, 56, (int64_t{0x0c} << 56) + S, S},
  };
  const std::vector<int64_t> want = {203, 213, 223, 233, 243, 253, 263, 273, 283, 293};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(put(c.global, c.off, c.value));
    EXPECT_EQ(initseg(c.global, nullptr), IX_RC_SEGSIZE);
    ix_upd_t *h = nullptr;
    if (!c.global) {
      EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, 1024, &h), IX_RC_BTOPEN);
      EXPECT_EQ(h, nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(put(c.global, c.off, c.good));
    std::vector<int64_t> got;
    ASSERT_EQ(initseg(c.global, &got), 0);
    EXPECT_EQ(got, want);
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 1024, &h), 0);
    ix_stat_t st;
    EXPECT_EQ(h->IXFINISH(h, N, &st), 0);
  }
  EXPECT_EQ(darclos(fid), 0);
}

// A tree whose header gives its values another length than the index kind stores: the readers take a row
// (8 bytes) from each value of a B-tree index and a key value (24 bytes, or a row in a unique index) from
// each value of a hybrid index's key tree, and a shorter value made them read past the entry, at a page's
// end past the page. The B-tree index's open refuses such a tree, and so does a hybrid index's first read
// through its key tree; with the length put back every read answers again.
TEST_F(IxRead, TreesWhoseValueLengthIsNotTheirIndexKindsAreRefused) {
  constexpr int64_t N = 600, S = 100;
  auto val = [](int64_t r) { return static_cast<double>(r % 10); };
  struct Case {
    const char *what;
    uint32_t flags, comp;  // the index's creation flags, the component's open flags
    uint32_t vallen;       // the damaged value length
  } cases[] = {
      {"segmented tree, 4-byte values", 0x50, 0x40, 4},
      {"segmented tree, 16-byte values", 0x50, 0x40, 16},
      {"global tree, no values", 0x120, DA_IXO_AUX, 0},
      {"global tree, 12-byte values", 0x120, DA_IXO_AUX, 12},
      {"hybrid key tree, 16-byte values", 0x240, DA_IXO_HYB, 16},
      {"hybrid key tree, a unique index's 8-byte rows", 0x240, DA_IXO_HYB, 8},
      {"hybrid key tree, 32-byte values", 0x240, DA_IXO_HYB, 32},
  };
  int t = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "v" + std::to_string(t++);
    da_fid_t *fid = create(name.c_str(), S);
    ASSERT_NE(fid, nullptr);
    fill(fid, N, val);
    build(fid, c.flags, N, val, [](int64_t) { return false; });
    if (HasFatalFailure()) return;
    auto put = [&](uint32_t v) {
      da_ixh_t *h = nullptr;
      ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_DIRECT | c.comp, &h), 0);
      ASSERT_EQ(ixfwrite(h, &v, 4, offsetof(bt_hdr_t, vallen)), 4);
      ASSERT_EQ(daclidx(h, 0), 0);
    };
    const uint32_t open = c.comp == DA_IXO_AUX ? IX_OPEN_GLOBAL : 0;
    // The rows of every segment whose key is not 0.5 (every row), or the first read's status.
    auto read = [&](std::vector<int64_t> *rows) {
      ix_file_t *f = nullptr;
      hs_rc_t rc = ixopen(fid, &ix, open, 1, nullptr, &f);
      if (rc != 0) return rc;
      const std::string k = key_of(f->keydesc, 0.5, false);
      for (int64_t g = 0; g < N / S && rc == 0; ++g) {
        ix_rowset_t *set = nullptr;
        EXPECT_EQ(ixslnew(&set), 0);
        ix_range_t r;
        r.set = set, r.key = k.data(), r.keylen = int32_t(k.size()), r.kind = IX_NE, r.start = g * S + 1;
        rc = f->initseg(f, &r, 0, 0);
        const std::vector<int64_t> got = rows_of(set);
        rows->insert(rows->end(), got.begin(), got.end());
        ixslfree(set);
      }
      EXPECT_EQ(ixclose(f), 0);
      return rc;
    };
    ASSERT_NO_FATAL_FAILURE(put(c.vallen));
    std::vector<int64_t> rows;
    const hs_rc_t rc = read(&rows);
    if (c.flags == 0x240) {
      EXPECT_NE(rc, 0) << "a key tree of " << c.vallen << "-byte values read";
    } else {
      EXPECT_EQ(rc, IX_RC_BTOPEN);
    }
    ASSERT_NO_FATAL_FAILURE(put(c.flags == 0x240 ? sizeof(ix_hyval_t) : 8));
    rows.clear();
    ASSERT_EQ(read(&rows), 0);
    EXPECT_EQ(rows.size(), static_cast<size_t>(N));
    EXPECT_EQ(darclos(fid), 0);
  }
}

}  // namespace

namespace {

// A read handle of a segmented index whose tree cannot be read again when another handle of the process
// changes the file: the other handle writes a damaged tree header (its magic, or a value length that is not
// the index's, which the reader would take its rows past the entries with) and flushes, which tells the reader (its
// change callback reopens the tree) or, with the callback taken away, the reader's own resynchronisation
// finds it. Either way the reader answers every later read with a status (it read a freed tree), a later
// flush that tells the component's handles again finds the tree closed but whole (it reopened a freed one),
// a resynchronisation once the file is whole reads the tree again, and the close gives the component back.
TEST_F(IxRead, AReaderWhoseTreeCannotBeReadAgainAnswersAndCloses) {
  constexpr int64_t N = 500, S = 100;
  auto val = [](int64_t r) { return static_cast<double>(r % 10); };
  constexpr int64_t kValLen = offsetof(bt_hdr_t, vallen);
  struct Case {
    const char *what;
    int64_t offset;  // of the damaged field in the tree's header
    uint32_t good, bad;
    bool callback;   // told by the writer's flush, or by its own resynchronisation
  } cases[] = {
      {"magic, told by the writer's flush", 24, BT_MAGIC, 0x7777, true},
      {"magic, its own resynchronisation", 24, BT_MAGIC, 0x7777, false},
      {"value length, told by the writer's flush", kValLen, 8, 4, true},
      {"value length, its own resynchronisation", kValLen, 8, 4, false},
  };
  int t = 0;
  for (const Case &d : cases) {
    SCOPED_TRACE(d.what);
    const bool callback = d.callback;
    const std::string sname = "rc" + std::to_string(++t);
    const char *name = sname.c_str();
    da_fid_t *c = create(name, S);
    ASSERT_NE(c, nullptr);
    fill(c, N, val);
    build(c, 0x50, N, val, [](int64_t) { return false; });
    if (HasFatalFailure()) return;
    ASSERT_EQ(darclos(c), 0);
    da_fid_t *fid = open(name, 0);
    ASSERT_NE(fid, nullptr);
    ix_file_t *f = nullptr;
    ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
    const std::string key = key_of(f->keydesc, 3, false);
    int32_t n = -1;
    ASSERT_EQ(f->count(f, key.data(), 1, &n), 0);
    EXPECT_EQ(n, 10);
    da_ixh_t *rh = static_cast<bt_tree_t *>(f->priv)->fd;
    if (!callback) rh->chgcb[0] = nullptr;
    // The writer: a field of the tree header overwritten, then flushed.
    da_fid_t *w = open(name, 2);
    ASSERT_NE(w, nullptr);
    da_ixh_t *wh = nullptr;
    ASSERT_EQ(daopidx(w, ix.name, ix.len, DA_IXO_DIRECT, &wh), 0);
    uint32_t magic = 0;
    int32_t got = 0;
    ASSERT_EQ(wh->ops.read(wh, &magic, 4, d.offset, &got), 0);
    ASSERT_EQ(magic, d.good);
    ASSERT_EQ(wh->ops.write(wh, &d.bad, 4, d.offset, &got), 0);
    (void)wh->ops.flush(wh, 0);
    if (!callback) {
      EXPECT_NE(f->resynch(f), 0);
    }
    EXPECT_NE(f->count(f, key.data(), 1, &n), 0);
    ix_rowset_t *set = nullptr;
    ASSERT_EQ(ixslnew(&set), 0);
    ix_range_t r;
    r.set = set, r.key = key.data(), r.keylen = 8, r.kind = IX_EQ, r.start = 1;
    EXPECT_NE(f->initseg(f, &r, 0, 0), 0);
    ixslfree(set);
    // A second flush reaches the component's other handles again: none of them is the reader's tree.
    (void)wh->ops.flush(wh, 0);
    EXPECT_NE(f->count(f, key.data(), 1, &n), 0);
    // Once the file is whole again, a resynchronisation reads the tree again and the reader answers.
    ASSERT_EQ(wh->ops.write(wh, &magic, 4, d.offset, &got), 0);
    (void)wh->ops.flush(wh, 0);
    EXPECT_EQ(f->resynch(f), 0);
    n = -1;
    EXPECT_EQ(f->count(f, key.data(), 1, &n), 0);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(ixclose(f), 0);
    EXPECT_EQ(daclidx(wh, 0), 0);
    EXPECT_EQ(darclos(w), 0);
    EXPECT_EQ(darclos(fid), 0);
  }
}

// A reader thread counting through its read handle while a writer thread of the process flushes the file:
// each flush tells the reader's tree (its change callback reopens it under the index's lock held
// exclusively), with the header now whole, now damaged (the tree is then left closed, and the reader's own
// resynchronisation reads it again once the header is whole). The two take turns through a relaxed word,
// which orders nothing between them, so each count comes right after a reopen by the other thread: a count
// takes the index's lock shared before it looks at the tree, so it answers the key's 10 rows or a status,
// and it never reads the tree's state while a reopen writes it (ThreadSanitizer reports such a read).
TEST_F(IxRead, ACountAfterAnotherThreadsReopenLooksAtTheTreeUnderTheLock) {
  constexpr int64_t N = 500, S = 100;
  constexpr int kRounds = 40;
  auto val = [](int64_t r) { return static_cast<double>(r % 10); };
  da_fid_t *c = create("rc3", S);
  ASSERT_NE(c, nullptr);
  fill(c, N, val);
  build(c, 0x50, N, val, [](int64_t) { return false; });
  if (HasFatalFailure()) return;
  ASSERT_EQ(darclos(c), 0);
  da_fid_t *fid = open("rc3", 0);
  ASSERT_NE(fid, nullptr);
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  const std::string key = key_of(f->keydesc, 3, false);
  da_fid_t *w = open("rc3", 2);
  ASSERT_NE(w, nullptr);
  da_ixh_t *wh = nullptr;
  ASSERT_EQ(daopidx(w, ix.name, ix.len, DA_IXO_DIRECT, &wh), 0);
  uint32_t magic = 0;
  int32_t got = 0;
  ASSERT_EQ(wh->ops.read(wh, &magic, 4, 24, &got), 0);
  ASSERT_EQ(magic, BT_MAGIC);
  const uint32_t bad = 0x7777;
  auto damaged = [](int round) { return round % 4 == 1; };
  // Turn 2k: the reader counts in round k; turn 2k+1: the writer flushes.
  std::atomic<int> turn{0};
  auto await = [&](int t) {
    while (turn.load(std::memory_order_relaxed) != t) std::this_thread::yield();
  };
  std::atomic<int> wrong{0}, answered{0}, refused{0};
  std::thread reader([&] {
    for (int k = 0; k <= kRounds; ++k) {
      await(2 * k);
      int32_t n = -1;
      hs_rc_t rc = f->count(f, key.data(), 1, &n);
      if (rc != 0 && k > 0 && !damaged(k - 1)) {
        // A tree left closed by an earlier damaged header is read again now that the header is whole.
        ++refused;
        if (f->resynch(f) == 0) rc = f->count(f, key.data(), 1, &n);
      }
      if (rc == 0) ++(n == 10 ? answered : wrong);
      turn.store(2 * k + 1, std::memory_order_relaxed);
    }
  });
  for (int k = 0; k < kRounds; ++k) {
    await(2 * k + 1);
    EXPECT_EQ(wh->ops.write(wh, damaged(k) ? &bad : &magic, 4, 24, &got), 0);
    (void)wh->ops.flush(wh, 0);
    turn.store(2 * k + 2, std::memory_order_relaxed);
  }
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(refused.load(), 0);
  // Every round after a whole header counts the key's rows (the first one too).
  EXPECT_EQ(answered.load(), kRounds + 1 - kRounds / 4);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(daclidx(wh, 0), 0);
  EXPECT_EQ(darclos(w), 0);
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace

namespace {

// A segmented B-tree index of 600 segments (more subtrees than the header page's directory holds, so its
// directory goes on in directory pages) damaged one byte at a time by a fixed-seed generator, in its header
// page, its first pages or anywhere: each copy is opened and read whole (every row of every key, the range
// count) and an append pass is tried over it. Every call ends with a result or a status, never an access
// outside what was read or made, a loop or an allocation by a damaged count.
TEST_F(IxRead, ByteFlipsOverASegmentedIndexEndInAStatus) {
  constexpr int64_t S = 8, N = 600 * S;
  auto val = [](int64_t r) { return static_cast<double>((r * 7919) % 300); };
  da_fid_t *fid = create("flip", S);
  ASSERT_NE(fid, nullptr);
  fill(fid, N, val);
  build(fid, 0x50, N, val, [](int64_t) { return false; });
  if (HasFatalFailure()) return;
  fill(fid, 3 * S, val);  // rows the append passes add
  std::vector<uint8_t> clean;
  {
    da_ixh_t *hf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY, &hf), 0);
    clean.resize(static_cast<size_t>(daixhsize(hf)));
    ASSERT_EQ(ixfread(hf, clean.data(), int32_t(clean.size()), 0), int32_t(clean.size()));
    ASSERT_EQ(daclidx(hf, 2), 0);
  }
  uint32_t P = 0;
  std::memcpy(&P, &clean[offsetof(bt_hdr_t, pgsize)], 4);
  ASSERT_GE(P, 512u);
  int32_t slotidx = -1;
  std::memcpy(&slotidx, &clean[offsetof(bt_hdr_t, slotidx)], 4);
  ASSERT_GE(slotidx, 0) << "no directory pages";
  auto write = [&](const std::vector<uint8_t> &bytes) {
    da_ixh_t *hf = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_DIRECT, &hf), 0);
    ASSERT_EQ(hf->ops.setsize(hf, int64_t(bytes.size())), 0);
    ASSERT_EQ(ixfwrite(hf, bytes.data(), int32_t(bytes.size()), 0), int32_t(bytes.size()));
    ASSERT_EQ(daclidx(hf, 0), 0);
  };
  uint64_t x = 0xd1b54a32d192ed03ull;  // xorshift64, fixed seed
  auto draw = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  int opened = 0, refused = 0, added = 0;  // added: append passes that added their rows
  for (int round = 0; round < 600; ++round) {
    std::vector<uint8_t> bad = clean;
    const uint64_t span = round % 3 == 0 ? 368 : round % 3 == 1 ? std::min<uint64_t>(8 * P, bad.size()) : bad.size();
    const size_t at = static_cast<size_t>(draw() % span);
    const uint64_t v = draw();
    if (v & 1) bad[at] ^= static_cast<uint8_t>(1u << ((v >> 1) % 8));
    else bad[at] = static_cast<uint8_t>(v >> 8);
    if (bad[at] == clean[at]) continue;
    SCOPED_TRACE("round " + std::to_string(round) + ": byte " + std::to_string(at) + " " +
                 std::to_string(clean[at]) + " -> " + std::to_string(bad[at]));
    ASSERT_NO_FATAL_FAILURE(write(bad));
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
      int32_t count = 0;
      (void)f->rngcount(f, nullptr, nullptr, &count);
      EXPECT_EQ(ixclose(f), 0);
    }
    ix_upd_t *h = nullptr;
    if (ixappnd(fid, &ix, 0, nullptr, 4096, &h) == 0 && h != nullptr) {
      uint8_t o[kRowLen];
      hs_rc_t rc = 0;
      for (int64_t row = N - 3 * S + 1; row <= N && rc == 0; ++row) {
        ixupdtest::make_row(o, row, val(row));
        rc = h->IXDELETE(h, o, row);
      }
      const std::vector<uint8_t> more = rows(N + 1, 3 * S, val);
      int32_t k = int32_t(3 * S);
      if (rc == 0) rc = h->IXADD(h, more.data(), N + 1, &k);
      ix_stat_t st;
      if (h->IXFINISH(h, N + 3 * S, &st) == 0 && rc == 0) ++added;
    }
  }
  ASSERT_NO_FATAL_FAILURE(write(clean));
  std::printf("%d opens of damaged indexes, %d refused, %d append passes added rows\n", opened, refused, added);
  EXPECT_GT(opened, 0);
  EXPECT_GT(added, 0);
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
