// Helpers of the index update and read tests: a table whose rows carry an ID (the row number), a CODE and an
// AMOUNT chosen per row, the keys the index's own key builder makes of them (the brute force), and the
// entries of a built B-tree index read back through the tree, per segment or over the whole table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "btree.h"
#include "daiocb.h"
#include "hskeybld.h"
#include "ixfile.h"
#include "ixtest.h"

namespace ixupdtest {

constexpr int32_t kRowLen = 20;
inline double missing_value() {
  uint64_t u = 0xFFFFD10000000000ull;
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// One row: ID, CODE, AMOUNT.
inline void make_row(uint8_t *r, int64_t id, double amount) {
  const double d = static_cast<double>(id);
  std::memcpy(r, &d, 8);
  const auto k = static_cast<int>(id % 1000);
  const char code[4] = {'C', static_cast<char>('0' + k / 100), static_cast<char>('0' + k / 10 % 10),
                        static_cast<char>('0' + k % 10)};
  std::memcpy(r + 8, code, 4);
  std::memcpy(r + 12, &amount, 8);
}

using Entry = std::pair<std::string, int64_t>;  // key bytes, row

class IxTable : public ixtest::TableTest {
 protected:
  // Appends n rows to the table `fid` with AMOUNT val(row), through a cursor: 0 or the first failure.
  static hs_rc_t write_rows(da_fid_t *fid, int64_t n, const std::function<double(int64_t)> &val) {
    da_iocb_t *cb = nullptr;
    hs_rc_t rc = DAGETIOCB(fid, DA_IOF_ROWPOS, &cb);
    if (rc != 0) return rc;
    const int32_t batch = 256;
    std::vector<uint8_t> buf(static_cast<size_t>(batch) * kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    rc = DASETBUF(cb, &el, batch * kRowLen);
    const int64_t first = fid->hdr->rows + 1;
    for (int64_t row = first; rc == 0 && row < first + n;) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(batch, first + n - row));
      for (int32_t i = 0; i < k; ++i) make_row(buf.data() + static_cast<size_t>(i) * kRowLen, row + i, val(row + i));
      el.count = k;
      el.pos = -1;
      rc = DAWRITEV(cb, 1);
      row += k;
    }
    const hs_rc_t fr = DAFREEIOCB(cb);
    return rc != 0 ? rc : fr;
  }
  static void fill(da_fid_t *fid, int64_t n, const std::function<double(int64_t)> &val) {
    ASSERT_EQ(write_rows(fid, n, val), 0);
  }
  // The rows first..first+n-1 as a row buffer.
  static std::vector<uint8_t> rows(int64_t first, int64_t n, const std::function<double(int64_t)> &val) {
    std::vector<uint8_t> b(static_cast<size_t>(n) * kRowLen);
    for (int64_t i = 0; i < n; ++i) make_row(b.data() + i * kRowLen, first + i, val(first + i));
    return b;
  }
  // The key the index's key builder makes of a row with this AMOUNT; empty when it counts as missing and the
  // index leaves such rows out.
  static std::string key_of(hs_keybld_t *kd, double amount, bool nomiss) {
    uint8_t r[kRowLen];
    make_row(r, 1, amount);
    std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
    int64_t idx = 0;
    int miss = 0;
    EXPECT_EQ(kd->build(kd, r, 1, k.data(), &idx, &miss), 0);
    if (miss && nomiss) return {};
    return std::string(reinterpret_cast<char *>(k.data()), static_cast<size_t>(kd->keysum));
  }
  // Every (key, row) the index should hold for rows 1..n, in key and row order.
  static std::vector<Entry> brute(hs_keybld_t *kd, int64_t n, const std::function<double(int64_t)> &val,
                                  bool nomiss = false, const std::vector<bool> *gone = nullptr) {
    std::vector<Entry> v;
    std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
    for (int64_t r = 1; r <= n; ++r) {
      if (gone != nullptr && (*gone)[static_cast<size_t>(r)]) continue;
      uint8_t row[kRowLen];
      make_row(row, r, val(r));
      int64_t idx = 0;
      int miss = 0;
      EXPECT_EQ(kd->build(kd, row, r, k.data(), &idx, &miss), 0);
      if (!(miss && nomiss)) v.emplace_back(std::string(reinterpret_cast<char *>(k.data()), static_cast<size_t>(kd->keysum)), r);
    }
    std::sort(v.begin(), v.end());
    return v;
  }
  static int64_t row_of(const bt_state_t *st, const void *value) {
    int64_t r = 0;
    if (st->flags & BT_F_UNIQUE) {
      std::memcpy(&r, value, 8);
    } else {
      const auto *p = static_cast<const uint8_t *>(value);
      for (int i = 0; i < 8; ++i) r = (r << 8) | p[i];
    }
    return r;
  }
  static void walk(bt_tree_t *t, std::vector<Entry> *out) {
    bt_dbt_t k, v;
    int32_t ex = 0;
    for (hs_rc_t rc = btseq(t, &k, &v, 3, &ex); rc == 0; rc = btseq(t, &k, &v, 7, &ex))
      out->emplace_back(std::string(static_cast<char *>(k.data), k.size), row_of(t->st, v.data));
  }
  // The entries of index "ix" read back through its tree: the global component, or every segment of the
  // main one (each segment's entries must lie in its rows). Sorted by key and row.
  static std::vector<Entry> dump(da_fid_t *fid, bool global, ix_prefix_t *prefix = nullptr) {
    std::vector<Entry> out;
    da_ixh_t *h = nullptr;
    EXPECT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | (global ? DA_IXO_AUX : 0x40), &h), 0);
    if (h == nullptr) return out;
    ix_prefix_t p;
    EXPECT_EQ(ixpfxread(h, &p), 0);
    if (prefix != nullptr) *prefix = p;
    bt_openinfo_t o;
    o.options = BT_O_SHARED;
    bt_tree_t *t = nullptr;
    EXPECT_EQ(btopen(h, 0, &o, &p, &t, 0), 0);
    EXPECT_EQ(btopen(h, 0, &o, &p, &t, 1), 0);
    if (t != nullptr) {
      EXPECT_EQ(btloaddir(t), 0);
      if (global) {
        walk(t, &out);
      } else {
        for (int64_t s = 0;; ++s) {
          bt_tree_t *v = nullptr;
          int32_t kl = 0;
          int64_t R = 0;
          if (btrowtree(t, &v, s * p.segsize + 1, &kl, &R) != 0) break;
          std::vector<Entry> seg;
          walk(v, &seg);
          for (const Entry &e : seg) {
            EXPECT_GT(e.second, s * R) << "an entry outside its segment";
            EXPECT_LE(e.second, (s + 1) * R) << "an entry outside its segment";
          }
          out.insert(out.end(), seg.begin(), seg.end());
          btrowfree(v);
        }
      }
      btclose(t, -1, nullptr, 1);
    }
    EXPECT_EQ(daclidx(h, 2), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The file state word of a component.
  static uint32_t state_of(da_fid_t *fid, bool global) {
    da_ixh_t *h = nullptr;
    EXPECT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | (global ? DA_IXO_AUX : 0x40), &h), 0);
    if (h == nullptr) return 0;
    ix_prefix_t p{};
    EXPECT_EQ(ixpfxread(h, &p), 0);
    EXPECT_EQ(daclidx(h, 2), 0);
    return p.state;
  }
  const da_idxname_t ix = idxname("ix");
};

}  // namespace ixupdtest
