// Hybrid indexes on a table of two million rows: a 100,000-value numeric column with missing values and a
// 1,000-value character column, some rows deleted through the indexes. Every read operation — per-segment
// evaluation in eight worker threads, pre-evaluation with and without a plan, key ranges in row batches,
// row-id sets per group, group summaries, counts, value lists, missing counts and key statistics — is
// compared with a brute force over the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hsmem.h"
#include "hsutil.h"
#include "ixhyrd.h"
#include "ixhyupd.h"
#include "ixupd_test.h"

namespace {

using ixupdtest::kRowLen;

// The last segment is partial: 2,000,000 rows over 8,192 round up to 245 segments, and the 245th
// holds only 1,152 rows, so code that works out a segment's end must also stop at N.
constexpr int64_t N = 2000000, S = 8192, SEGS = (N + S - 1) / S;
constexpr int32_t W = 8;

// Gives the same value for a row each time it is called, so rows can be rebuilt for filling,
// deleting and modelling without being stored. Each 97th row is missing, of two kinds: odd rows
// such as 97 get the plain missing value, even rows such as 194 get the 'A' one. Row 4 gives 31676
// + 1 = 31677.
double amount(int64_t r) {
  if (r % 97 == 0) return r % 2 ? ixupdtest::missing_value() : hsmissval('A');
  return static_cast<double>((r * 7919 + r / 3) % 100000);
}

// A key as an unsigned number that orders as its bytes do (keys of up to 8 bytes, left-aligned).
uint64_t num(const void *k, size_t len) {
  // Short keys are padded with zero bytes on the right, so a 3-byte key fills the top 24 bits and
  // comparing the numbers agrees with memcmp on keys of one length.
  uint64_t u = 0;
  const auto *p = static_cast<const uint8_t *>(k);
  for (size_t i = 0; i < 8; ++i) u = (u << 8) | (i < len ? p[i] : 0);
  return u;
}
// The inverse of num for the same length. len must not exceed 8, because the shift count would run
// out of range on a ninth byte.
std::string bytes(uint64_t u, size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(u >> (56 - 8 * i));
  return s;
}

// Reads a set from its start into a vector in blocks of 1,024. A null set, or one that cannot be
// rewound, yields no rows.
std::vector<int64_t> rows_of_set(ix_rowset_t *s) {
  std::vector<int64_t> v;
  if (s == nullptr || !ixslrewind(s)) return v;
  int64_t buf[1024];
  for (;;) {
    int32_t n = 1024;
    const hs_rc_t rc = ixslnext(s, buf, &n);
    if (rc != 0 && rc != 1) {
      // Row numbers start at 1, so a -1 in the list makes a failed read differ from any expected
      // list instead of passing as a short one.
      v.push_back(-1);
      break;
    }
    // Return code 1 ends the loop only after the n rows delivered with it have been kept.
    v.insert(v.end(), buf, buf + n);
    if (rc != 0 || n == 0) break;
  }
  return v;
}

// One index of the table with its model: every row's key as a number (gone rows kept apart).
struct Index {
  const char *name;
  da_idxname_t id;
  // The key length in bytes, taken from the key builder's keysum in build. It is shorter than or
  // equal to the entry length reclen, which is used for whole index entries.
  size_t K = 0;
  hs_keybld_t *kd = nullptr;
  // Slot 0 is unused. Deleted rows keep their key here, so readers of this vector must also test
  // gone.
  std::vector<uint64_t> key;  // per row, 1-based
  std::vector<uint64_t> present;  // the distinct keys with rows, ascending
};

class HyBig : public ixupdtest::IxTable {
 protected:
  static constexpr int32_t kBatch = 8192;
  std::vector<bool> gone;
  Index idx[2] = {{"ix", idxname("ix"), 0, nullptr, {}, {}}, {"cx", idxname("cx"), 0, nullptr, {}, {}}};

  // Creates and fills the table, builds both indexes in two passes each, deletes rows through them
  // and then derives the models. Returns null when a handle or index description cannot be had;
  // other failures are recorded as expectations and the build goes on.
  da_fid_t *build() {
    da_fid_t *fid = create("big", S);
    EXPECT_NE(fid, nullptr);
    if (fid == nullptr) return nullptr;
    fill(fid, N, amount);
    const int32_t cols[2] = {3, 2};
    // Half-open row ranges for the two passes: rows 1 to 400,000 go in when the index is created,
    // rows 400,001 to 2,000,000 when it is appended to.
    const int64_t cuts[] = {1, N / 5 + 1, N + 1};
    for (int i = 0; i < 2; ++i) {
      for (int p = 0; p < 2; ++p) {
        ix_upd_t *h = nullptr;
        if (p == 0) {
          EXPECT_EQ(ixcreat(fid, &idx[i].id, 0x240, 1, &cols[i], nullptr, nullptr, kBatch, &h), 0);
        } else {
          EXPECT_EQ(ixappnd(fid, &idx[i].id, 0, nullptr, kBatch, &h), 0);
        }
        if (h == nullptr) return nullptr;
        // The first index's first pass adds rows in row order; the other passes load their entries sorted.
        if (i == 0 && p == 0) {
          for (int64_t at = cuts[p]; at < cuts[p + 1]; at += kBatch) {
            const int64_t n = std::min<int64_t>(kBatch, cuts[p + 1] - at);
            std::vector<uint8_t> all = rows(at, n, amount);
            int32_t k = static_cast<int32_t>(n);
            EXPECT_EQ(h->IXADD(h, all.data(), at, &k), 0);
          }
        } else {
          da_icbpub_t *pub = nullptr;
          EXPECT_EQ(daqueryicb(fid, idx[i].name, 2, &pub), 0);
          if (pub == nullptr) return nullptr;
          hs_keybld_t *kd = pub->keybld;
          const auto L = size_t(kd->reclen);
          const int64_t n = cuts[p + 1] - cuts[p];
          std::vector<uint8_t> e(size_t(n) * L);
          uint8_t row[kRowLen];
          for (int64_t r = cuts[p]; r < cuts[p + 1]; ++r) {
            ixupdtest::make_row(row, r, amount(r));
            // The slot is set afresh for each row, so the entry for row r lands at r - cuts[p]
            // whatever the builder does with the variable.
            int64_t at = r - cuts[p];
            int miss = 0;
            EXPECT_EQ(kd->build(kd, row, r, e.data(), &at, &miss), 0);
          }
          std::vector<size_t> order(static_cast<size_t>(n));
          for (size_t j = 0; j < order.size(); ++j) order[j] = j;
          // The comparison covers the whole entry of L bytes, not just the key, so entries with
          // equal keys are also put in a definite order. Sorting positions avoids moving the
          // entries until the single copy below.
          std::sort(order.begin(), order.end(),
                    [&](size_t a, size_t b) { return std::memcmp(&e[a * L], &e[b * L], L) < 0; });
          std::vector<uint8_t> sorted(e.size());
          for (size_t j = 0; j < order.size(); ++j) std::memcpy(&sorted[j * L], &e[order[j] * L], L);
          // One state record serves all batches of the pass, so it has to be declared outside the
          // loop.
          ix_addsrt_t ps{h, 0, nullptr};
          for (int64_t at = 0; at < n; at += kBatch) {
            const auto k = static_cast<int32_t>(std::min<int64_t>(kBatch, n - at));
            // After sorting, a batch mixes rows from the whole pass, so cuts[p] + at is a running
            // position and not the row of the batch's first entry.
            EXPECT_EQ(h->IXADDSRT(&ps, sorted.data() + size_t(at) * L, cuts[p] + at, k), 0);
          }
        }
        ix_stat_t st;
        EXPECT_EQ(h->IXFINISH(h, cuts[p + 1] - 1, &st), 0);
      }
      ix_upd_t *h = nullptr;
      EXPECT_EQ(ixappnd(fid, &idx[i].id, 0, nullptr, kBatch, &h), 0);
      if (h == nullptr) return nullptr;
      uint8_t o[kRowLen];
      // Deletes rows 3, 104, 205 and so on, 19,802 in all. The row image is rebuilt exactly as it
      // was added, since the key to remove comes from it. Only index entries go; no row of the
      // table is deleted here.
      for (int64_t r = 3; r <= N; r += 101) {
        ixupdtest::make_row(o, r, amount(r));
        EXPECT_EQ(h->IXDELETE(h, o, r), 0);
      }
      ix_stat_t st;
      EXPECT_EQ(h->IXFINISH(h, N, &st), 0);
    }
    gone.assign(size_t(N) + 1, false);
    // Start and step must match the deletion loop above, or the model and the indexes disagree.
    for (int64_t r = 3; r <= N; r += 101) gone[size_t(r)] = true;
    // The models: every row's key, built by the index's own key builder.
    for (Index &x : idx) {
      da_icbpub_t *pub = nullptr;
      EXPECT_EQ(daqueryicb(fid, x.name, 2, &pub), 0);
      if (pub == nullptr) return nullptr;
      x.kd = pub->keybld;
      x.K = size_t(x.kd->keysum);
      x.key.assign(size_t(N) + 1, 0);
      std::vector<uint8_t> k(size_t(x.kd->reclen));
      uint8_t row[kRowLen];
      // The map serves as a sorted set: walking it yields each distinct key once, ascending, which
      // present relies on. A key whose rows were all deleted does not get in.
      std::map<uint64_t, bool> seen;
      for (int64_t r = 1; r <= N; ++r) {
        ixupdtest::make_row(row, r, amount(r));
        int64_t at = 0;
        int miss = 0;
        x.kd->build(x.kd, row, r, k.data(), &at, &miss);
        x.key[size_t(r)] = num(k.data(), x.K);
        if (!gone[size_t(r)]) seen[x.key[size_t(r)]] = true;
      }
      for (const auto &[u, b] : seen) x.present.push_back(u);
    }
    return fid;
  }
};

// Not-equal deliberately answers like equal: the test first gathers the key's own rows and
// complements them afterwards. The default branch is less-or-equal, so callers must rule out the
// kind -1 before calling.
bool cmp_ok(uint64_t key, uint64_t k, int32_t kind) {
  switch (kind) {
    case IX_EQ: case IX_NE: return key == k;
    case IX_GT: return key > k;
    case IX_GE: return key >= k;
    case IX_LT: return key < k;
    default: return key <= k;
  }
}

TEST_F(HyBig, EveryReadOperationEqualsABruteForce) {
  da_fid_t *fid = build();
  ASSERT_NE(fid, nullptr);
  // A fixed seed makes the chosen keys, and so any failure, repeatable.
  std::mt19937_64 rnd(2026);
  for (Index &x : idx) {
    SCOPED_TRACE(x.name);
    ix_file_t *f = nullptr;
    ASSERT_EQ(ixopen(fid, &x.id, 0, W, nullptr, &f), 0);
    // Picks from the keys that still have rows, so an equality test on the result has at least one
    // row to find.
    auto some = [&]() { return x.present[size_t(rnd() % x.present.size())]; };
    // ---- conditions: the six comparisons and two-bound ranges, through the worker threads and through
    // one pre-evaluation with and without a plan.
    struct Cond {
      uint64_t k1;
      int32_t kind1;
      uint64_t k2;
      int32_t kind2;  // -1: one comparison
    };
    std::vector<Cond> conds;
    // Relies on the six comparison codes being consecutive from IX_EQ to IX_LE.
    for (int32_t kind = IX_EQ; kind <= IX_LE; ++kind) conds.push_back({some(), kind, 0, -1});
    conds.push_back({x.present.front(), IX_EQ, 0, -1});  // the missing value of the numeric column
    for (int i = 0; i < 3; ++i) {
      uint64_t a = some(), b = some();
      if (b < a) std::swap(a, b);
      // The three rounds take both bounds inclusive, then the lower one exclusive, then the upper
      // one exclusive. The two picks may coincide, in which case the last two forms select
      // nothing.
      conds.push_back({a, i == 1 ? IX_GT : IX_GE, b, i == 2 ? IX_LT : IX_LE});
    }
    // A narrow range of exactly three neighbouring keys, beside the random ones that may span much
    // of the index.
    conds.push_back({x.present[x.present.size() / 2], IX_GE, x.present[x.present.size() / 2 + 2], IX_LE});
    for (const Cond &c : conds) {
      SCOPED_TRACE(std::to_string(c.kind1) + "," + std::to_string(c.kind2));
      const bool ne = c.kind2 < 0 && c.kind1 == IX_NE;
      // raw holds the rows that satisfy cmp_ok, want the rows the condition should finally give.
      // They differ only for not-equal.
      std::vector<std::vector<int64_t>> raw(static_cast<size_t>(SEGS)), want(static_cast<size_t>(SEGS));
      for (int64_t r = 1; r <= N; ++r) {
        const uint64_t key = x.key[size_t(r)];
        const bool in = !gone[size_t(r)] && cmp_ok(key, c.k1, c.kind1) && (c.kind2 < 0 || cmp_ok(key, c.k2, c.kind2));
        if (in) raw[size_t((r - 1) / S)].push_back(r);
        // The complement is taken over all row numbers of the segment, so deleted rows count as
        // "not equal": row 3 is gone, hence not in raw, yet it is in want.
        if (ne ? !in : in) want[size_t((r - 1) / S)].push_back(r);
      }
      const std::string b1 = bytes(c.k1, x.K), b2 = bytes(c.k2, x.K);
      // The records point into b1 and b2, which therefore have to outlive every call and thread
      // that uses them. For a single comparison the second record is filled but not passed on.
      auto records = [&](ix_range_t *lo, ix_range_t *hi) {
        lo->key = b1.data();
        lo->kind = c.kind1;
        lo->keylen = int32_t(x.K);
        hi->key = b2.data();
        hi->kind = c.kind2;
        hi->keylen = int32_t(x.K);
      };
      // Per segment in W threads: initseg / pnt, and preevallist from one pre-evaluation.
      for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode == 0 ? "initseg/pnt" : mode == 1 ? "pre-evaluation" : "pre-evaluation with a plan");
        ix_range_t plo, phi;
        records(&plo, &phi);
        if (mode == 2) {
          ix_planinfo_t info;
          ASSERT_EQ(c.kind2 < 0 ? f->preseg(f, &plo, 1, &info) : f->prepnt(f, &plo, &phi, 1, &info), 0);
          // Hands the plan to the pre-evaluation as its input set. Later checks of plo.set tell
          // the mode with a plan from the one without.
          plo.set = plo.plan;
        }
        if (mode > 0) {
          ASSERT_EQ(c.kind2 < 0 ? f->preeval(f, &plo) : f->preevalpnt(f, &plo, &phi), 0);
        }
        std::vector<std::vector<int64_t>> got(static_cast<size_t>(SEGS));
        std::atomic<int64_t> fails{0};
        std::vector<std::thread> th;
        for (int32_t w = 0; w < W; ++w) {
          th.emplace_back([&, w]() {
            // Each worker strides by W, so worker 3 takes segments 3, 11, 19 up to 243. No segment
            // is shared, which lets the threads write to got without a lock.
            for (int64_t s = w; s < SEGS; s += W) {
              ix_range_t lo, hi;
              records(&lo, &hi);
              ixslnew(&lo.set);
              // Rows count from 1, so segment 1 starts at row 8,193.
              lo.start = s * S + 1;
              hs_rc_t rc;
              if (mode == 0) {
                rc = c.kind2 < 0 ? f->initseg(f, &lo, w, 0) : f->pnt(f, &lo, &hi, w);
              } else {
                // All workers read the one pre-evaluation made before they started; it is released
                // only after they have been joined.
                lo.preeval = plo.preeval;
                rc = f->preevallist(f, &lo);
                // "Not equal" from a pre-evaluation is the complement of the key value's rows (without a plan).
                if (rc == 0 && ne && plo.set == nullptr) rc = ixslnot(lo.set, lo.set, IX_NOT, s, S, N);
              }
              if (rc != 0) ++fails;
              got[size_t(s)] = rows_of_set(lo.set);
              ixslfree(lo.set);
            }
          });
        }
        for (auto &t : th) t.join();
        EXPECT_EQ(fails.load(), 0);
        // A plan's pre-evaluation of "not equal" gives the key value's own rows (the caller complements them).
        const auto &expect = mode == 0 || plo.set == nullptr ? want : raw;
        int64_t bad = 0;
        for (int64_t s = 0; s < SEGS; ++s) bad += got[size_t(s)] != expect[size_t(s)];
        EXPECT_EQ(bad, 0) << "segments whose rows differ from the brute force";
        if (mode > 0) {
          EXPECT_EQ(f->preevalcln(f, plo.preeval), 0);
        }
        // plo.set is just a second pointer to the plan, so the plan is freed once, through this
        // one.
        ixslfree(plo.plan);
      }
    }
    // ---- key ranges in row batches, within row ranges.
    std::vector<std::pair<uint64_t, int64_t>> all;
    all.reserve(size_t(N));
    for (int64_t r = 1; r <= N; ++r)
      if (!gone[size_t(r)]) all.emplace_back(x.key[size_t(r)], r);
    // Sorts by key and then by row within a key, the order in which the batched range read is
    // expected to deliver.
    std::sort(all.begin(), all.end());
    // The two bounds are 40 positions apart, so the range covers 41 distinct keys.
    const uint64_t lo1 = x.present[x.present.size() / 4], hi1 = x.present[x.present.size() / 4 + 40];
    // Rows 24,676 to 573,435: both ends fall inside a segment, so the read must cut segments and
    // not merely skip whole ones.
    const int64_t rr[2] = {S * 3 + 100, S * 70 - 5};
    struct Get {
      bool bounded;
      const int64_t *range;
      // The batch sizes make reads stop and resume at different places; with 7, a key's rows are
      // split over several calls.
      int32_t batch;
    } gets[] = {{false, nullptr, 5000}, {true, nullptr, 7}, {true, rr, 333}, {false, rr, 8192}};
    for (const Get &g : gets) {
      SCOPED_TRACE(g.batch);
      const std::string a = bytes(lo1, x.K), b = bytes(hi1, x.K);
      // A null key leaves that end of the range open, so the unbounded cases read the entire
      // index.
      ASSERT_EQ(f->IXGSETPNT(f, g.bounded ? a.data() : nullptr, IX_GE, int32_t(x.K), g.bounded ? b.data() : nullptr,
                             IX_LE, int32_t(x.K), 0),
                0);
      std::vector<int64_t> want, got;
      for (const auto &[k, r] : all)
        if ((!g.bounded || (k >= lo1 && k <= hi1)) && (g.range == nullptr || (r >= g.range[0] && r <= g.range[1])))
          want.push_back(r);
      std::vector<int64_t> buf(size_t(g.batch));
      std::vector<char> keys(size_t(g.batch) * x.K);
      int64_t keybad = 0;
      for (;;) {
        // On input n is the room in the buffers, on output the number of rows delivered, so it
        // must be reset before each call. Zero ends the read.
        int32_t n = g.batch;
        ASSERT_EQ(f->IXGGETPNT(f, g.range, keys.data(), buf.data(), &n), 0);
        if (n == 0) break;
        for (int32_t i = 0; i < n; ++i) keybad += num(keys.data() + size_t(i) * x.K, x.K) != x.key[size_t(buf[size_t(i)])];
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      EXPECT_EQ(got.size(), want.size());
      // Compares sequences, not sets: a right set of rows in the wrong order fails.
      EXPECT_TRUE(got == want);
      EXPECT_EQ(keybad, 0);
    }
    // ---- row-id sets and summaries per group of the key's leading bytes.
    const int32_t cl = int32_t(x.K) - 1;
    // Keeps the leading cl bytes of a left-aligned key: with K = 8 the shift is 8 and only the
    // last byte is cleared. K must be at least 2, since a shift by 64 is undefined.
    const uint64_t mask = ~uint64_t(0) << (64 - 8 * cl);
    std::map<uint64_t, std::vector<int64_t>> groups;
    // Groups are bounded over their compare length: the upper bound's group is taken whole.
    for (const auto &[k, r] : all)
      if ((k & mask) >= (lo1 & mask) && (k & mask) <= (hi1 & mask)) groups[k & mask].push_back(r);
    // The rows arrived in key order, and a group can join several keys, so they are sorted by row
    // to make front and back the true first and last.
    for (auto &[g, v] : groups) std::sort(v.begin(), v.end());
    const std::string a = bytes(lo1, x.K), b = bytes(hi1, x.K);
    // With a compare length of 0 the walk goes by whole key values, and valrowset hands out one
    // set per value until it gives null. Each set is freed here by the caller.
    ASSERT_EQ(f->grpset(f, a.data(), IX_GE, b.data(), IX_LE, 0), 0);
    std::map<uint64_t, std::vector<int64_t>> sets;
    std::string key(x.K, '\0');
    for (;;) {
      ix_rowset_t *s = nullptr;
      ASSERT_EQ(f->valrowset(f, nullptr, &s, key.data(), 0, 0), 0);
      if (s == nullptr) break;
      sets[num(key.data(), x.K)] = rows_of_set(s);
      ixslfree(s);
    }
    std::map<uint64_t, std::vector<int64_t>> byvalue;
    for (const auto &[k, r] : all)
      if (k >= lo1 && k <= hi1) byvalue[k].push_back(r);
    for (auto &[g, v] : byvalue) std::sort(v.begin(), v.end());
    EXPECT_TRUE(sets == byvalue) << "valrowset per key value";
    // The same rows as in groups but split by full key, needed because the inexact first and last
    // rows below are worked out per key value.
    std::map<uint64_t, std::vector<int64_t>> groupvalues;
    for (const auto &[k, r] : all)
      if ((k & mask) >= (lo1 & mask) && (k & mask) <= (hi1 & mask)) groupvalues[k].push_back(r);
    for (auto &[g, v] : groupvalues) std::sort(v.begin(), v.end());
    for (int exact = 0; exact < 2; ++exact) {
      ASSERT_EQ(f->grpset(f, a.data(), IX_GE, b.data(), IX_LE, cl), 0);
      int64_t seen = 0, bad = 0;
      for (;;) {
        int64_t first = 0, last = 0, count = 0;
        ASSERT_EQ(f->grpnext(f, exact, key.data(), &first, &last, &count), 0);
        if (count == 0) break;
        ++seen;
        // Only the leading cl bytes are read and the rest count as zero, which gives the masked
        // form used as the map's key.
        auto it = groups.find(num(key.data(), size_t(cl)));
        if (it == groups.end()) {
          ++bad;
          continue;
        }
        int64_t wf = it->second.front(), wl = it->second.back();
        // Without exact, a value with one row reports that row, but a value with more reports the
        // bounds of its segments. Rows 5 and 9,000 give first 1 and last 16,384. The group takes
        // the lowest first and highest last over its values, and the last segment's end is capped
        // at N.
        if (!exact) {
          wf = INT64_MAX;
          wl = 0;
          for (const auto &[kv, rows] : groupvalues) {
            if ((kv & mask) != it->first) continue;
            const bool one = rows.size() == 1;
            wf = std::min(wf, one ? rows.front() : (rows.front() - 1) / S * S + 1);
            wl = std::max(wl, one ? rows.back() : std::min(((rows.back() - 1) / S + 1) * S, N));
          }
        }
        bad += count != int64_t(it->second.size()) || first != wf || last != wl;
      }
      // A group that is never returned leaves no trace in bad, so the number of groups is checked
      // too.
      EXPECT_EQ(seen, int64_t(groups.size())) << exact;
      EXPECT_EQ(bad, 0) << exact;
    }
    // ---- range counts, the value list, missing rows and statistics.
    for (const auto &[l, h] : {std::pair{lo1, hi1}, std::pair{x.present.front(), x.present.back()}}) {
      const std::string la = bytes(l, x.K), hb = bytes(h, x.K);
      ix_range_t lo, hi;
      lo.key = la.data();
      // The lower bound is exclusive, so rows with key l are not counted; the second range thus
      // covers everything but the smallest key.
      lo.kind = IX_GT;
      lo.keylen = int32_t(x.K);
      hi.key = hb.data();
      hi.kind = IX_LE;
      hi.keylen = int32_t(x.K);
      int64_t want = 0;
      for (const auto &[k, r] : all) want += k > l && k <= h;
      int32_t got = -1;
      ASSERT_EQ(f->rngcount(f, &lo, &hi, &got), 0);
      EXPECT_EQ(got, want);
    }
    for (int32_t order = 0; order < 2; ++order) {
      int64_t n = 0;
      int32_t kl = 0;
      auto *buf = static_cast<char *>(f->vallist(f, order, &n, &kl, nullptr));
      ASSERT_NE(buf, nullptr);
      ASSERT_EQ(n, int64_t(x.present.size()));
      int64_t bad = 0;
      for (int64_t i = 0; i < n; ++i)
        bad += num(buf + i * kl, x.K) != x.present[size_t(order == 0 ? i : n - 1 - i)];
      EXPECT_EQ(bad, 0) << order;
      hsfree(buf);
    }
    if (std::string(x.name) == "ix") {  // the numeric column
      int64_t rows = 0, vals = 0, want = 0;
      for (int64_t r = 1; r <= N; ++r) want += !gone[size_t(r)] && hsismiss(amount(r));
      std::string first(x.K, '\0');
      ASSERT_EQ(f->misscount(f, first.data(), int32_t(x.K), &rows, &vals), 0);
      EXPECT_EQ(rows, want);
      EXPECT_EQ(vals, 2);
      // The two kinds of missing value sort before all numbers and take places 0 and 1 of present,
      // so the first real value is at place 2.
      EXPECT_EQ(num(first.data(), x.K), x.present[2]);
      // Sums over two ranges gathered in one record, in key order.
      ix_keystats_t st;
      st.flags = IX_KS_MIN | IX_KS_MAX | IX_KS_SUM | IX_KS_SUMDIST | IX_KS_SUMSQ | IX_KS_SUMSQDIST;
      double sum = 0, sumd = 0, sq = 0, sqd = 0, nrows = 0, missrows = 0, distinct = 0;
      std::map<uint64_t, std::pair<double, int64_t>> per;  // value and rows per key
      for (int64_t r = 1; r <= N; ++r)
        if (!gone[size_t(r)]) {
          auto &p = per[x.key[size_t(r)]];
          p.first = amount(r);
          ++p.second;
        }
      // The upper half comes first and the lowest 101 keys second. The ranges do not overlap, so
      // no key is counted twice, and only the second contains the missing values.
      const uint64_t bounds[2][2] = {{x.present[x.present.size() / 2], x.present.back()}, {0, x.present[100]}};
      for (const auto &bd : bounds) {
        // The map walks keys in ascending order. This matters because the sums are compared for
        // exact equality as doubles; amounts are whole numbers, so each added term is itself
        // exact.
        for (const auto &[k, p] : per) {
          if (k < bd[0] || k > bd[1]) continue;
          const double v = p.first, l = double(p.second);
          if (hsismiss(v)) {
            missrows += l;
            continue;
          }
          sum += v * l;
          sumd += v;
          sq += v * v * l;
          sqd += v * v;
          nrows += l;
          distinct += 1;
        }
        const std::string la = bytes(bd[0], x.K), hb = bytes(bd[1], x.K);
        ix_range_t lo, hi;
        lo.key = la.data();
        lo.kind = IX_GE;
        lo.keylen = int32_t(x.K);
        hi.key = hb.data();
        hi.kind = IX_LE;
        hi.keylen = int32_t(x.K);
        ASSERT_EQ(f->keystats(f, &lo, &hi, &st), 0);
      }
      EXPECT_EQ(st.sum, sum);
      EXPECT_EQ(st.sumdist, sumd);
      EXPECT_EQ(st.sumsq, sq);
      EXPECT_EQ(st.sumsqdist, sqd);
      EXPECT_EQ(st.rows, nrows);
      EXPECT_EQ(st.missrows, missrows);
      EXPECT_EQ(st.distinct, distinct);
      // The minimum comes from the second range and the maximum from the first, so both hold only
      // if the second call merges with the first one's results.
      EXPECT_EQ(st.min, 0.0);
      EXPECT_EQ(st.max, 99999.0);
    }
    EXPECT_EQ(ixclose(f), 0);
  }
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
