// Hybrid indexes whose files were damaged, read back through a read handle: a list component cut short and
// a key tree cut short or zeroed. Every read answers what a whole index would (the table's rows, checked
// against a brute force) or a status; none answers "no rows" or "no values" for data it could not read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hsmem.h"
#include "ixrowset.h"
#include "ixupd_test.h"

namespace {

using ixupdtest::Entry;
using ixupdtest::kRowLen;

constexpr int64_t N = 12000, S = 100;
const int32_t kAmount[1] = {3};
// 400 key values, each with a row in 30 segments (each list a chain of blocks, one per pass), and one value
// of a single row.
double amount(int64_t r) { return r == N ? 9999.0 : static_cast<double>(r % 400); }

class HyDamage : public ixupdtest::IxTable {
 protected:
  void SetUp() override {
    IxTable::SetUp();
    fid = create("t", S);
    ASSERT_NE(fid, nullptr);
    fill(fid, N, amount);
    // Two passes, so that every value's list has blocks of both.
    for (int p = 0; p < 2; ++p) {
      ix_upd_t *h = nullptr;
      if (p == 0) {
        ASSERT_EQ(ixcreat(fid, &ix, 0x240, 1, kAmount, nullptr, nullptr, 1024, &h), 0);
      } else {
        ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 1024, &h), 0);
      }
      const int64_t first = p == 0 ? 1 : N / 2 + 1, last = p == 0 ? N / 2 : N;
      std::vector<uint8_t> all = rows(first, last - first + 1, amount);
      for (int64_t at = first; at <= last; at += 1024) {
        int32_t k = static_cast<int32_t>(std::min<int64_t>(1024, last - at + 1));
        ASSERT_EQ(h->IXADD(h, all.data() + (at - first) * kRowLen, at, &k), 0);
      }
      ix_stat_t st;
      ASSERT_EQ(h->IXFINISH(h, last, &st), 0);
    }
    da_icbpub_t *pub = nullptr;
    ASSERT_EQ(daqueryicb(fid, "ix", 2, &pub), 0);
    kd = pub->keybld;
    for (const Entry &e : brute(kd, N, amount)) model[e.first].insert(e.second);
    list = component(0x40);
    tree = component(DA_IXO_HYB);
  }
  void TearDown() override {
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    IxTable::TearDown();
  }
  std::vector<uint8_t> component(uint32_t comp) {
    da_ixh_t *h = nullptr;
    EXPECT_EQ(daopidx(fid, "ix", 2, DA_IXO_DIRECT | comp, &h), 0);
    if (h == nullptr) return {};
    std::vector<uint8_t> b(static_cast<size_t>(daixhsize(h)));
    EXPECT_EQ(ixfread(h, b.data(), static_cast<int32_t>(b.size()), 0), static_cast<int32_t>(b.size()));
    EXPECT_EQ(daclidx(h, 0), 0);
    return b;
  }
  void put(uint32_t comp, const std::vector<uint8_t> &bytes) {
    da_ixh_t *h = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_DIRECT | comp, &h), 0);
    ASSERT_EQ(h->ops.setsize(h, 0), 0);
    ASSERT_EQ(ixfwrite(h, bytes.data(), static_cast<int32_t>(bytes.size()), 0), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(h->ops.setsize(h, static_cast<int64_t>(bytes.size())), 0);
    ASSERT_EQ(daclidx(h, 0), 0);
  }
  // The partition file in the library directory that holds these bytes (the list component's, say).
  std::string file_of(const std::vector<uint8_t> &bytes) {
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file() && datest::file_bytes(e.path().string()) == bytes) return e.path().string();
    ADD_FAILURE() << "no file holds the component";
    return {};
  }
  // The rows of `key` in segment g: the model's.
  std::set<int64_t> want(const std::string &key, int64_t g) const {
    std::set<int64_t> out;
    auto it = model.find(key);
    if (it == model.end()) return out;
    for (int64_t r : it->second)
      if ((r - 1) / S == g) out.insert(r);
    return out;
  }
  // Per-segment reads (initseg for equality, count) of every key value in every segment: each answers the
  // model's rows or a status. The number of statuses is returned.
  int segment_reads(ix_file_t *f, int64_t from = 0, int64_t to = N / S) {
    int failed = 0;
    for (const auto &[key, rowsof] : model) {
      for (int64_t g = from; g < to; ++g) {
        const std::set<int64_t> w = want(key, g);
        ix_rowset_t *set = nullptr;
        EXPECT_EQ(ixslnew(&set), 0);
        ix_range_t r;
        r.set = set, r.key = key.data(), r.keylen = static_cast<int32_t>(key.size()), r.kind = IX_EQ;
        r.start = g * S + 1;
        if (f->initseg(f, &r, 0, 0) != 0) {
          ++failed;
        } else {
          std::set<int64_t> got;
          if (ixslrewind(set)) {
            int64_t buf[256];
            for (int guard = 0; guard < 100; ++guard) {
              int32_t n = 256;
              if (ixslnext(set, buf, &n) != 0 || n == 0) break;
              got.insert(buf, buf + n);
            }
          }
          EXPECT_EQ(got, w) << "segment " << g;
        }
        ixslfree(set);
        int32_t c = -1;
        if (f->count(f, key.data(), g * S + 1, &c) != 0) {
          ++failed;
        } else {
          EXPECT_EQ(c, static_cast<int32_t>(w.size())) << "segment " << g;
        }
        if (::testing::Test::HasFailure()) return failed;
      }
    }
    return failed;
  }
  // vallist in both orders: every value of the model, or no list and a status.
  int value_lists(ix_file_t *f) {
    int failed = 0;
    for (int32_t order = 0; order < 2; ++order) {
      int64_t n = -1;
      int32_t kl = -1;
      hs_rc_t rc = 12345;
      auto *buf = static_cast<char *>(f->vallist(f, order, &n, &kl, &rc));
      if (rc != 0) {
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(n, 0);
        ++failed;
        continue;
      }
      std::vector<std::string> got, w;
      for (int64_t i = 0; i < n; ++i) got.emplace_back(buf + i * kl, static_cast<size_t>(kl));
      for (const auto &[key, r] : model) w.push_back(key);
      if (order == 1) std::reverse(w.begin(), w.end());
      EXPECT_EQ(got, w) << "order " << order;
      hsfree(buf);
    }
    return failed;
  }
  da_fid_t *fid = nullptr;
  hs_keybld_t *kd = nullptr;
  const da_idxname_t ix = idxname("ix");
  std::map<std::string, std::set<int64_t>> model;
  std::vector<uint8_t> list, tree;
};

TEST_F(HyDamage, AWholeIndexAnswersTheModel) {
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  EXPECT_EQ(segment_reads(f), 0);
  EXPECT_EQ(value_lists(f), 0);
  EXPECT_EQ(ixclose(f), 0);
}

// A list component whose file was cut short behind the table's back (its recorded size unchanged): a block
// whose header or entries cannot be read whole is damage, and a read of a segment it holds answers a status
// rather than "no rows"; what the cut leaves answers the rows. The cuts sweep 400 bytes in steps of 4, so
// that some fall inside the header of a block that key values name.
TEST_F(HyDamage, AListComponentCutShortAnswersAStatusNeverMissingRows) {
  const std::string path = file_of(list);
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(darclos(fid), 0);
  fid = nullptr;
  int statuses = 0;
  const int64_t from = static_cast<int64_t>(list.size()) * 3 / 4;
  for (int64_t keep = from; keep < from + 400; keep += 4) {
    SCOPED_TRACE(::testing::Message() << "cut to " << keep << " of " << list.size() << " bytes");
    ASSERT_EQ(truncate(path.c_str(), keep), 0);
    // A table opened after the damage.
    da_fid_t *rd = nullptr;
    da_openreq_t r = datest::request("t", 0);
    // The open may warn that an index needs attention (its file is shorter than recorded); it opens.
    const hs_rc_t orc = daropen(lib, &r, nullptr, &rd);
    ASSERT_TRUE(orc == 0 || orc == DA_RC_IDXCHECK) << std::hex << orc;
    ix_file_t *f = nullptr;
    const hs_rc_t rc = ixopen(rd, &ix, 0, 1, nullptr, &f);
    if (rc == 0) {
      // The newest blocks hold the last segments.
      statuses += segment_reads(f, N / S - 2, N / S);
      EXPECT_EQ(ixclose(f), 0);
    } else {
      EXPECT_EQ(f, nullptr);
    }
    EXPECT_EQ(darclos(rd), 0);
    {
      FILE *fp = std::fopen(path.c_str(), "wb");
      ASSERT_NE(fp, nullptr);
      EXPECT_EQ(std::fwrite(list.data(), 1, list.size(), fp), list.size());
      std::fclose(fp);
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(statuses, 0);
}

// A key tree cut short or with a page zeroed: the value list is the whole one, or no list and a status.
TEST_F(HyDamage, AValueListOfADamagedKeyTreeAnswersAStatus) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  uint32_t pgsize = 0;
  std::memcpy(&pgsize, tree.data() + 36, 4);  // the tree header's page size
  const size_t page = pgsize;
  ASSERT_GE(page, 512u);
  ASSERT_GT(tree.size(), 2 * page);
  cases.push_back({"cut after its first page", std::vector<uint8_t>(tree.begin(), tree.begin() + page)});
  cases.push_back({"cut in its last page", std::vector<uint8_t>(tree.begin(), tree.end() - 100)});
  for (size_t at = page; at < tree.size(); at += page) {
    std::vector<uint8_t> b = tree;
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(at),
              b.begin() + static_cast<std::ptrdiff_t>(std::min(at + page, b.size())), 0);
    cases.push_back({"a page zeroed", b});
  }
  int statuses = 0;  // of value lists on handles that opened
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    put(DA_IXO_HYB, c.bytes);
    ix_file_t *f = nullptr;
    if (ixopen(fid, &ix, 0, 1, nullptr, &f) == 0) {
      statuses += value_lists(f);
      EXPECT_EQ(ixclose(f), 0);
    } else {
      EXPECT_EQ(f, nullptr);
    }
    if (HasFailure()) break;
  }
  put(DA_IXO_HYB, tree);
  EXPECT_GT(statuses, 0) << "some damage opens and fails the walk";
}

}  // namespace
