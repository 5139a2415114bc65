// Cluster index handles on real clusters: a monthly cluster of three members whose hybrid index is built
// through the cluster handle in batches that cross member boundaries, then read through one handle: key
// ranges merged in key order, one key delivered member after member, groups, row ranges, each against a
// brute force over the cluster's rows; every member's own index holding exactly its rows; refused operations,
// a value-partitioned cluster's key change, a member that fails its create or its finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacix.h"
#include "hsenc64.h"
#include "ixfile.h"
#include "ixrowset.h"

using namespace dactest;

namespace {

double month_mid(int k) { return zmdy(1 + k % 12, 15, 2020 + k / 12); }

// The key value of cluster row r: 40 values spread over the rows.
double val(int64_t r) { return static_cast<double>((r * 7919) % 40); }

using Entry = std::pair<std::string, int64_t>;  // key bytes, cluster row

// The key bytes of a numeric value as an index compares them.
std::string numkey(double v) {
  std::string k(8, '\0');
  std::memcpy(k.data(), &v, 8);
  hsdkey(k.data(), 8);
  return k;
}

da_idxname_t idxname(const char *s) {
  da_idxname_t n;
  n.len = static_cast<uint16_t>(std::strlen(s));
  std::memcpy(n.name, s, n.len);
  return n;
}

const int32_t kId[1] = {1};

class DacIx : public datest::LibTest {
 protected:
  // Monthly cluster CL with one member per entry of `per`, each month's rows appended through the cluster.
  void make_cluster(const std::vector<int> &per) {
    da_openreq_t r = create_req("CL", DA_COPT_MONTHLY, static_cast<int32_t>(per.size()), month_mid(0));
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    int64_t next = 1;
    for (size_t k = 0; k < per.size(); ++k) {
      da_openreq_t o = datest::request("CL", 2);
      o.partdate = month_mid(static_cast<int>(k));
      ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
      append(fid, next, per[k]);
      next += per[k];
      ASSERT_EQ(DACLOSE(fid), 0);
    }
    total = next - 1;
  }
  std::vector<uint8_t> rows(int64_t first, int64_t n) const {
    std::vector<uint8_t> b(static_cast<size_t>(n) * kRowLen);
    for (int64_t i = 0; i < n; ++i) row(b.data() + i * kRowLen, valfn(first + i), "x");
    return b;
  }
  void append(da_fid_t *fid, int64_t first, int n) {
    std::vector<uint8_t> buf = rows(first, n);
    int written = 0;
    append_buf(fid, buf, n, &written);
  }
  da_fid_t *open_cl(int mode) {
    da_openreq_t o = datest::request("CL", mode);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
    return fid;
  }
  // Builds index `name` (create flags `flags`) on ID through the cluster handle: rows 1..total added `batch` at a
  // time.
  void build(da_fid_t *cl, const da_idxname_t &name, int32_t batch, uint32_t flags = 0x240, ix_stat_t *st = nullptr) {
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(cl, &name, flags, 1, kId, nullptr, nullptr, batch, &h), 0);
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> all = rows(1, total);
    for (int64_t at = 0; at < total; at += batch) {
      int32_t k = static_cast<int32_t>(std::min<int64_t>(batch, total - at));
      const int32_t want = k;
      ASSERT_EQ(h->IXADD(h, all.data() + at * kRowLen, at + 1, &k), 0);
      ASSERT_EQ(k, want);
    }
    ix_stat_t local;
    ASSERT_EQ(h->IXFINISH(h, total, st != nullptr ? st : &local), 0);
  }
  static std::string key_of(const hs_keybld_t *kd, double v) {
    uint8_t r[kRowLen];
    row(r, v, "x");
    std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
    int64_t idx = 0;
    int miss = 0;
    EXPECT_EQ(kd->build(kd, r, 1, k.data(), &idx, &miss), 0);
    return std::string(reinterpret_cast<char *>(k.data()), static_cast<size_t>(kd->keysum));
  }
  // Every (key, cluster row) of the rows 1..total, in key and row order.
  std::vector<Entry> brute(const hs_keybld_t *kd) {
    std::vector<Entry> v;
    for (int64_t r = 1; r <= total; ++r) v.emplace_back(key_of(kd, valfn(r)), r);
    std::sort(v.begin(), v.end());
    return v;
  }
  // Everything a retrieval delivers, in batches of `batch`.
  static void drain(ix_file_t *f, const int64_t *range, int32_t batch, int32_t keylen, std::vector<Entry> *out) {
    std::vector<int64_t> got(static_cast<size_t>(batch));
    std::vector<char> keys(static_cast<size_t>(batch) * static_cast<size_t>(keylen));
    for (int guard = 0; guard < 1000000; ++guard) {
      int32_t n = batch;
      ASSERT_EQ(f->IXGGETPNT(f, range, keys.data(), got.data(), &n), 0);
      ASSERT_LE(n, batch);
      for (int32_t i = 0; i < n; ++i)
        out->emplace_back(std::string(keys.data() + static_cast<size_t>(i) * keylen, static_cast<size_t>(keylen)),
                          got[static_cast<size_t>(i)]);
      if (n < batch) break;
    }
  }
  int64_t total = 0;
  double (*valfn)(int64_t) = val;  // the key value of each cluster row
  const da_idxname_t ix = idxname("ix");
};

// A range over the three members comes back in key order (cluster rows ascending within a key) and equals
// the brute force, whatever the batch size and with or without a row range; key = 7 comes member after
// member without a merge.
TEST_F(DacIx, RangesOverThreeMembersInKeyOrderEqualABruteForce) {
  make_cluster({300, 451, 249});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  ASSERT_EQ(cl->cfcb->nopen, 3);
  build(cl, ix, 64);
  if (HasFatalFailure()) return;
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(cl, &ix, 0, 1, nullptr, &f), 0);
  const hs_keybld_t *kd = f->keydesc;
  ASSERT_NE(kd, nullptr);
  const int32_t K = kd->keysum;
  const std::vector<Entry> all = brute(kd);
  const std::string k5 = key_of(kd, 5), k7 = key_of(kd, 7), k30 = key_of(kd, 30);
  const int64_t r1[2] = {250, 700}, r2[2] = {301, 751}, r3[2] = {990, 2000};
  struct Case {
    const char *what;
    const std::string *lo;
    int32_t lokind;
    const std::string *hi;
    int32_t hikind;
    const int64_t *range;
    bool concat;
  } cases[] = {
      {"every key", nullptr, 0, nullptr, 0, nullptr, false},
      {"5 <= key <= 30", &k5, IX_GE, &k30, IX_LE, nullptr, false},
      {"5 < key < 30", &k5, IX_GT, &k30, IX_LT, nullptr, false},
      {"key >= 7 in rows 250..700", &k7, IX_GE, nullptr, 0, r1, false},
      {"every key in the second member's rows", nullptr, 0, nullptr, 0, r2, false},
      {"key <= 30 in rows past the end", nullptr, 0, &k30, IX_LE, r3, false},
      {"key = 7", &k7, IX_GE, &k7, IX_LE, nullptr, true},
      {"key = 7 in rows 250..700", &k7, IX_GE, &k7, IX_LE, r1, true},
  };
  for (const Case &c : cases) {
    std::vector<Entry> want;
    for (const Entry &e : all) {
      if (c.lo != nullptr && (c.lokind == IX_GE ? e.first < *c.lo : e.first <= *c.lo)) continue;
      if (c.hi != nullptr && (c.hikind == IX_LE ? e.first > *c.hi : e.first >= *c.hi)) continue;
      if (c.range != nullptr && (e.second < c.range[0] || e.second > c.range[1])) continue;
      want.push_back(e);
    }
    for (int32_t batch : {1, 7, 333, 4096}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", batch " << batch);
      ASSERT_EQ(f->IXGSETPNT(f, c.lo ? c.lo->data() : nullptr, c.lokind, c.lo ? K : 0, c.hi ? c.hi->data() : nullptr,
                             c.hikind, c.hi ? K : 0, 0),
                0);
      EXPECT_EQ(dacixretrieval(f), c.concat ? 2 : 1);
      std::vector<Entry> got;
      drain(f, c.range, batch, K, &got);
      if (HasFatalFailure()) return;
      EXPECT_EQ(got, want);
      EXPECT_EQ(dacixretrieval(f), 0) << "the state goes with the last rows";
    }
  }
  // No retrieval set: nothing.
  int32_t n = 5;
  int64_t rr[5];
  EXPECT_EQ(f->IXGGETPNT(f, nullptr, nullptr, rr, &n), 0);
  EXPECT_EQ(n, 0);
  // A retrieval replaced before its end, then closed in the middle of a merge.
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  n = 5;
  ASSERT_EQ(f->IXGGETPNT(f, nullptr, nullptr, rr, &n), 0);
  EXPECT_EQ(n, 5);
  ASSERT_EQ(f->IXGSETPNT(f, k5.data(), IX_GE, K, nullptr, 0, 0, 0), 0);
  n = 5;
  ASSERT_EQ(f->IXGGETPNT(f, nullptr, nullptr, rr, &n), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(DACLOSE(cl), 0);
}

// Groups of whole keys and of leading key bytes: one group per value over every member, its rows counted
// over all of them, its first and last cluster rows those of the brute force.
TEST_F(DacIx, GroupsGatherEveryMember) {
  make_cluster({200, 333, 167});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  build(cl, ix, 100);
  if (HasFatalFailure()) return;
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(cl, &ix, 0, 1, nullptr, &f), 0);
  const hs_keybld_t *kd = f->keydesc;
  const int32_t K = kd->keysum;
  const std::vector<Entry> all = brute(kd);
  const std::string k3 = key_of(kd, 3), k20 = key_of(kd, 20);
  struct Case {
    const char *what;
    int32_t cmplen;
    const std::string *lo, *hi;
  } cases[] = {
      {"every key", 0, nullptr, nullptr},
      {"keys 3 to 20", 0, &k3, &k20},
      {"groups of two leading bytes", 2, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    const auto L = static_cast<size_t>(c.cmplen > 0 ? c.cmplen : K);
    struct G {
      int64_t first = INT64_MAX, last = 0, count = 0;
    };
    std::map<std::string, G> want;
    for (const Entry &e : all) {
      const std::string g = e.first.substr(0, L);
      if (c.lo != nullptr && g < c.lo->substr(0, L)) continue;
      if (c.hi != nullptr && g > c.hi->substr(0, L)) continue;
      G &w = want[g];
      w.first = std::min(w.first, e.second);
      w.last = std::max(w.last, e.second);
      ++w.count;
    }
    SCOPED_TRACE(c.what);
    ASSERT_EQ(f->grpset(f, c.lo ? c.lo->data() : nullptr, IX_GE, c.hi ? c.hi->data() : nullptr, IX_LE, c.cmplen), 0);
    std::vector<std::string> order;
    std::string key(L, '\0');
    size_t bad = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      int64_t first = 0, last = 0, count = 0;
      ASSERT_EQ(f->grpnext(f, 1, key.data(), &first, &last, &count), 0);
      if (count == 0) break;
      order.push_back(key);
      auto it = want.find(key);
      if (it == want.end() || it->second.count != count || it->second.first != first || it->second.last != last) ++bad;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(order.size(), want.size());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "a group delivered twice";
    int64_t first = 0, last = 0, count = 7;
    EXPECT_EQ(f->grpnext(f, 1, key.data(), &first, &last, &count), 0);
    EXPECT_EQ(count, 0) << "the walk is over";
  }
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(DACLOSE(cl), 0);
}

// Batches that run from one member into the next are split at the boundary: each member's own index holds
// exactly its rows, as member rows; the finish's statistics are the members' summed.
TEST_F(DacIx, AddAcrossMembersGivesEachMemberItsRows) {
  make_cluster({100, 150, 50});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  ix_stat_t st;
  build(cl, ix, 64);  // batches 65..128 and 129..192 cross into the second member, 257..300 into the third
  if (HasFatalFailure()) return;
  da_cfcb_t *c = cl->cfcb;
  for (size_t s = 0; s < 3; ++s) {
    const da_cmem_t &m = c->mems[s];
    SCOPED_TRACE(s);
    ix_file_t *mf = nullptr;
    ASSERT_EQ(ixopen(m.fid, &ix, 0, 1, nullptr, &mf), 0);
    ASSERT_EQ(mf->IXGSETPNT(mf, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
    std::vector<Entry> got;
    drain(mf, nullptr, 1000, mf->keydesc->keysum, &got);
    std::vector<Entry> want;
    for (int64_t r = m.first; r <= m.last; ++r) want.emplace_back(key_of(mf->keydesc, val(r)), r - m.first + 1);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(ixclose(mf), 0);
  }
  EXPECT_EQ(DACLOSE(cl), 0);
  // Built again in batches of 1000 (every batch over all three members), with the gathered statistics.
  cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  const da_idxname_t ix2 = idxname("ix2");
  build(cl, ix2, 1000, 0x240, &st);
  if (HasFatalFailure()) return;
  EXPECT_EQ(st.bt.rows, 300);
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(cl, &ix2, 0, 1, nullptr, &f), 0);
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  std::vector<Entry> got;
  drain(f, nullptr, 50, f->keydesc->keysum, &got);
  EXPECT_EQ(got, brute(f->keydesc));
  EXPECT_EQ(ixclose(f), 0);
  // A row no member holds is refused with the assertion line.
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(cl, &ix2, 0, nullptr, 64, &h), 0);
  std::vector<uint8_t> one = rows(301, 2);
  int32_t k = 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(h->IXADD(h, one.data(), 301, &k), hs_rc(0x8000022E));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Assertion failed: sda/src/dacdfidx/"), std::string::npos);
  EXPECT_EQ(k, 0);
  EXPECT_EQ(h->IXABORT(h), 0);
  EXPECT_EQ(DACLOSE(cl), 0);
}

// Deleting a row's entry through the cluster takes it from the member that holds it.
TEST_F(DacIx, DeleteThroughTheClusterReachesTheMember) {
  make_cluster({40, 40, 40});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  build(cl, ix, 30);
  if (HasFatalFailure()) return;
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(cl, &ix, 0, nullptr, 30, &h), 0);
  for (int64_t r : {1, 41, 77, 120}) {
    std::vector<uint8_t> img = rows(r, 1);
    ASSERT_EQ(h->IXDELETE(h, img.data(), r), 0) << r;
  }
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 120, &st), 0);
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(cl, &ix, 0, 1, nullptr, &f), 0);
  std::vector<Entry> want;
  for (const Entry &e : brute(f->keydesc))
    if (e.second != 1 && e.second != 41 && e.second != 77 && e.second != 120) want.push_back(e);
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  std::vector<Entry> got;
  drain(f, nullptr, 16, f->keydesc->keysum, &got);
  EXPECT_EQ(got, want);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(DACLOSE(cl), 0);
}

// Operations a fan-out cannot answer log their name and return 0x8000022e; none of them is an empty slot.
TEST_F(DacIx, RefusedOperationsLogTheirNames) {
  make_cluster({10, 10});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  build(cl, ix, 8);
  if (HasFatalFailure()) return;
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(cl, &ix, 0, 1, nullptr, &f), 0);
  uint8_t key[8] = {};
  int32_t cnt = 0;
  int64_t n64 = 0;
  int32_t kl = 0;
  ix_range_t r1, r2;
  ix_planinfo_t info;
  uint8_t table[256];
  ix_rowset_t *set = nullptr;
  struct Case {
    const char *name;
    std::function<hs_rc_t()> call;
  } cases[] = {
      {"dacixcount", [&] { return f->count(f, key, 1, &cnt); }},
      {"dacixinitseg", [&] { return f->initseg(f, &r1, 0, 0); }},
      {"dacixvallist", [&] { hs_rc_t rc = 0;
         return f->vallist(f, 0, &n64, &kl, &rc) == nullptr && rc == DA_RC_UNSUPP ? DA_RC_UNSUPP : hs_rc_t{0}; }},
      {"dacixstatval", [&] { return f->statval(f, key, 8, key); }},
      {"dacixpnt", [&] { return f->pnt(f, &r1, &r2, 0); }},
      {"dacixtrntbl", [&] { return f->trntbl(f, table); }},
      {"dacixresynch", [&] { return f->resynch(f); }},
      {"dacixpreseg", [&] { return f->preseg(f, &r1, 1, &info); }},
      {"dacixprepnt", [&] { return f->prepnt(f, &r1, &r2, 1, &info); }},
      {"dacixpreeval", [&] { return f->preeval(f, &r1); }},
      {"dacixpreevalpnt", [&] { return f->preevalpnt(f, &r1, &r2); }},
      {"dacixpreevallist", [&] { return f->preevallist(f, &r1); }},
      {"dacixpreevalcln", [&] { return f->preevalcln(f, nullptr); }},
      {"dacixrngcount", [&] { return f->rngcount(f, &r1, &r2, &cnt); }},
      {"dacixvalrowset", [&] { return f->valrowset(f, nullptr, &set, key, 0, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), hs_rc(0x8000022E));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(std::string("\n*** Invalid/UnImplemented IX_FILE operation \"") + c.name + "\" ***\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(ixclose(f), 0);
  // The update handle's addran and truncate likewise.
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(cl, &ix, 0, nullptr, 8, &h), 0);
  testing::internal::CaptureStdout();
  const int64_t rn[1] = {3};
  int32_t k = 1;
  std::vector<uint8_t> img = rows(3, 1);
  EXPECT_EQ(h->addran(h, img.data(), rn, &k), hs_rc(0x8000022E));
  EXPECT_EQ(h->truncate(h, 5), hs_rc(0x8000022E));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("\"dacixaddran\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"dacixtruncate\""), std::string::npos) << log;
  EXPECT_EQ(h->updself(h, 1), static_cast<dac_ixupd_t *>(h)->mem[1]);
  EXPECT_NE(h->updself(h, 1), nullptr);
  EXPECT_EQ(h->updself(h, 7), nullptr);
  EXPECT_NE(h->keybuf(h), nullptr);
  EXPECT_EQ(h->IXABORT(h), 0);
  EXPECT_EQ(DACLOSE(cl), 0);
}

// Refusals of the three calls: a unique index on a cluster that is not dynamic, an unknown name; an index
// defined only (0x1000) is defined in the cluster and in no member.
TEST_F(DacIx, CreateOpenAndAppendRefusals) {
  make_cluster({10, 10});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  ix_upd_t *h = nullptr;
  ix_file_t *f = nullptr;
  EXPECT_EQ(ixcreat(cl, &ix, 0x241, 1, kId, nullptr, nullptr, 8, &h), hs_rc(0x80000220));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(dacfindidx(cl->cfcb, "ix", 2), nullptr);
  EXPECT_EQ(ixopen(cl, &ix, 0, 1, nullptr, &f), hs_rc(0x80000225));
  EXPECT_EQ(ixappnd(cl, &ix, 0, nullptr, 8, &h), hs_rc(0x80000225));
  const da_idxname_t dx = idxname("dx");
  ASSERT_EQ(ixcreat(cl, &dx, 0x1240, 1, kId, nullptr, nullptr, 8, &h), 0);
  ix_stat_t st;
  EXPECT_EQ(h->IXFINISH(h, 20, &st), 0);
  EXPECT_NE(dacfindidx(cl->cfcb, "dx", 2), nullptr);
  da_icbpub_t *pub = nullptr;
  EXPECT_NE(DAQUERYICB(cl->cfcb->mems[0].fid, "dx", 2, &pub), 0);
  EXPECT_EQ(DACLOSE(cl), 0);
}

// A member whose index cannot be created ends the create: the members' indexes made so far are abandoned
// and dropped, the cluster's definition removed; the member's own index of that name stays.
TEST_F(DacIx, FailingMemberCreateLeavesNoIndex) {
  make_cluster({10, 10, 10});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  da_cfcb_t *c = cl->cfcb;
  ix_upd_t *own = nullptr;
  ASSERT_EQ(ixcreat(c->mems[2].fid, &ix, 0x240, 1, kId, nullptr, nullptr, 8, &own), 0);
  ix_stat_t st;
  ASSERT_EQ(own->IXFINISH(own, 10, &st), 0);
  ix_upd_t *h = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_LT(ixcreat(cl, &ix, 0x240, 1, kId, nullptr, nullptr, 8, &h), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("dacixcreat: ixcreat failed: Member=CL#003 Index=ix reason="), std::string::npos) << log;
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(dacfindidx(c, "ix", 2), nullptr);
  da_icbpub_t *pub = nullptr;
  EXPECT_NE(DAQUERYICB(c->mems[0].fid, "ix", 2, &pub), 0);
  EXPECT_NE(DAQUERYICB(c->mems[1].fid, "ix", 2, &pub), 0);
  EXPECT_EQ(DAQUERYICB(c->mems[2].fid, "ix", 2, &pub), 0);
  EXPECT_EQ(DACLOSE(cl), 0);
}

double missing_value() {
  uint64_t bits = 0xffffd10000000000ull;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Rows 1..20 (the first member) all missing; later rows missing every fifth, else 100 + r % 13.
double with_missing(int64_t r) { return r <= 20 || r % 5 == 0 ? missing_value() : static_cast<double>(100 + r % 13); }

// The missing rows and values are the members' summed; the smallest present key comes from a member that has
// present rows, never from the first member when all its rows are missing.
TEST_F(DacIx, MissingCountsOverMembers) {
  valfn = with_missing;
  make_cluster({20, 30, 25});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  build(cl, ix, 16);
  if (HasFatalFailure()) return;
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(cl, &ix, 0, 1, nullptr, &f), 0);
  const hs_keybld_t *kd = f->keydesc;
  const int32_t K = kd->keysum;
  int64_t missrows = 0;
  std::string smallest;
  for (int64_t r = 1; r <= total; ++r) {
    if (r <= 20 || r % 5 == 0) {
      ++missrows;
      continue;
    }
    const std::string k = key_of(kd, with_missing(r));
    if (smallest.empty() || k < smallest) smallest = k;
  }
  std::string key(static_cast<size_t>(K), '\x55');
  int64_t rows = -1, values = -1;
  ASSERT_EQ(f->misscount(f, key.data(), K, &rows, &values), 0);
  EXPECT_EQ(rows, missrows);
  EXPECT_EQ(values, 3) << "one missing value in each member";
  EXPECT_EQ(key, smallest);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(DACLOSE(cl), 0);
}

hs_rc_t failing_finish(ix_upd_t *h, int64_t, ix_stat_t *) {
  h->IXABORT(h);
  return hs_rc(0x80000525);
}

// A member whose finish fails makes the cluster's finish fail with its status (logged with the member's
// name); the other members' indexes are finished and open cleanly.
TEST_F(DacIx, FailingMemberFinishIsReported) {
  make_cluster({20, 20, 20});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(cl, &ix, 0x240, 1, kId, nullptr, nullptr, 16, &h), 0);
  const std::vector<uint8_t> all = rows(1, 60);
  int32_t k = 60;
  ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
  ASSERT_EQ(k, 60);
  ix_upd_t *second = h->updself(h, 1);
  ASSERT_NE(second, nullptr);
  second->IXFINISH = failing_finish;
  ix_stat_t st;
  testing::internal::CaptureStdout();
  EXPECT_EQ(h->IXFINISH(h, 60, &st), hs_rc(0x80000525));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("dacixfinish: failed for Member=CL#002 Reason="), std::string::npos) << log;
  EXPECT_EQ(st.bt.rows, 40);
  for (size_t s : {0u, 2u}) {
    ix_file_t *mf = nullptr;
    EXPECT_EQ(ixopen(cl->cfcb->mems[s].fid, &ix, 0, 1, nullptr, &mf), 0) << s;
    if (mf != nullptr) {
      EXPECT_EQ(ixclose(mf), 0);
    }
  }
  EXPECT_EQ(DACLOSE(cl), 0);
}

// A value-partitioned cluster refuses a key change through its index (a row could leave its range), with
// the assertion line; a row no member holds is refused likewise.
TEST_F(DacIx, ValuePartitionedClusterRefusesUpdate) {
  da_openreq_t r = create_req("V", 0, 1, 0);
  r.nparts = 1;
  da_fid_t *v = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &v), 0);
  ASSERT_EQ(v->cfcb->kind(), DA_CK_VALUE);
  Cols c;
  ASSERT_EQ(DADEFVARS(v, 2, c.d.data()), 0);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(v, &ix, 0x240, 1, kId, nullptr, nullptr, 8, &h), 0);
  std::vector<uint8_t> a = rows(1, 1), b = rows(2, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(h->IXUPDATE(h, a.data(), b.data(), 1), hs_rc(0x8000022E));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Assertion failed: sda/src/dacdfidx/"), std::string::npos);
  EXPECT_EQ(h->IXABORT(h), 0);
  EXPECT_EQ(DACLOSE(v), 0);
}


// The global member of a cluster that needs cluster-wide uniqueness: a table "#" + cluster name holding one
// index over every cluster row. Dynamic clusters receive members only through the cluster methods, so the
// fixture stands a real plain table in for it beside a monthly cluster whose index carries the global part:
// reads are answered by the global member alone (an entry taken from it only is missing from the cluster's
// answers), deletes and key changes reach the member with its member row and the global member with the
// cluster row, a flush and a finish reach it too, and an index with the global part and no global member open
// cannot be appended to.
TEST_F(DacIx, GlobalMemberAnswersReadsAndFollowsChanges) {
  make_cluster({30, 20, 25});
  if (HasFatalFailure()) return;
  da_fid_t *cl = open_cl(4);
  ASSERT_NE(cl, nullptr);
  build(cl, ix, 16);
  if (HasFatalFailure()) return;
  da_cfcb_t *c = cl->cfcb;
  da_memname_t gname;
  ASSERT_EQ(dacglobname(c->name, &gname), 0);
  const std::string gn(gname.name, gname.len);
  ASSERT_EQ(gn, "#CL");
  // The global member: every cluster row, numbered as in the cluster, with its own index.
  da_openreq_t gr = datest::request(gn.c_str(), 1);
  gr.dmrows = 64;
  da_fid_t *g = nullptr;
  ASSERT_EQ(DAOPEN(lib, &gr, nullptr, &g), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(g, 2, cols.d.data()), 0);
  append(g, 1, static_cast<int>(total));
  ASSERT_EQ(g->hdr->rows, total);
  build(g, ix, 1000);
  if (HasFatalFailure()) return;
  // Without a global member open, the global part cannot be served.
  da_cidx_t *e = dacfindidx(c, ix.name, ix.len);
  ASSERT_NE(e, nullptr);
  dale_put32(e->rec.data() + CI_FLAGS, e->flags() | 0x800);
  ix_upd_t *h = nullptr;
  EXPECT_EQ(ixappnd(cl, &ix, 0, nullptr, 16, &h), hs_rc(0x80000216));
  EXPECT_EQ(h, nullptr);
  // Attached, the cluster closes it with itself.
  c->global = new da_cmem_t;
  c->global->fid = g;
  c->global->name = gname;
  // An entry only the global member loses: row 33 (member 2, member row 3).
  {
    ix_upd_t *gh = nullptr;
    ASSERT_EQ(ixappnd(g, &ix, 0, nullptr, 16, &gh), 0);
    std::vector<uint8_t> img = rows(33, 1);
    ASSERT_EQ(gh->IXDELETE(gh, img.data(), 33), 0);
    ix_stat_t st;
    ASSERT_EQ(gh->IXFINISH(gh, total, &st), 0);
  }
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(cl, &ix, 0, 1, nullptr, &f), 0);
  const hs_keybld_t *kd = f->keydesc;
  const int32_t K = kd->keysum;
  std::vector<Entry> want;
  for (const Entry &en : brute(kd))
    if (en.second != 33) want.push_back(en);
  const std::string k7 = key_of(kd, 7);
  {
    SCOPED_TRACE("key range from the global member");
    ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(dacixretrieval(f), 0) << "no merge of members";
    std::vector<Entry> got;
    drain(f, nullptr, 7, K, &got);
    EXPECT_EQ(got, want);
    int64_t cnt = 0;
    for (const Entry &en : want) cnt += en.first == k7 ? 1 : 0;
    ASSERT_EQ(f->grpset(f, k7.data(), IX_GE, k7.data(), IX_LE, 0), 0);
    std::string key(static_cast<size_t>(K), '\0');
    int64_t first = 0, last = 0, count = 0;
    ASSERT_EQ(f->grpnext(f, 1, key.data(), &first, &last, &count), 0);
    EXPECT_EQ(key, k7);
    EXPECT_EQ(count, cnt) << "the group counted by the global member";
  }
  EXPECT_EQ(ixclose(f), 0);
  // Changes: row 5 (member 1) deleted, row 60 (member 3, member row 10) given key 99, through the cluster.
  ASSERT_EQ(ixappnd(cl, &ix, 0, nullptr, 16, &h), 0);
  {
    std::vector<uint8_t> r5 = rows(5, 1), r60 = rows(60, 1), n60(kRowLen);
    row(n60.data(), 99, "x");
    ASSERT_EQ(h->IXDELETE(h, r5.data(), 5), 0);
    ASSERT_EQ(h->IXUPDATE(h, r60.data(), n60.data(), 60), 0);
    EXPECT_EQ(h->IXFLUSH(h, 0x240 & 0x228), 0) << "flushed with the index's kind bits";
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, total, &st), 0);
  }
  // What each index holds now, read through its own table.
  auto entries = [&](da_fid_t *t) {
    std::vector<Entry> got;
    ix_file_t *mf = nullptr;
    EXPECT_EQ(ixopen(t, &ix, 0, 1, nullptr, &mf), 0);
    if (mf == nullptr) return got;
    EXPECT_EQ(mf->IXGSETPNT(mf, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
    drain(mf, nullptr, 1000, K, &got);
    EXPECT_EQ(ixclose(mf), 0);
    return got;
  };
  const std::string k99 = key_of(kd, 99);
  std::vector<Entry> gwant;
  for (const Entry &en : want) {
    if (en.second == 5) continue;
    gwant.push_back(en.second == 60 ? Entry(k99, 60) : en);
  }
  std::sort(gwant.begin(), gwant.end());
  EXPECT_EQ(entries(g), gwant) << "the global member follows with cluster rows";
  for (size_t s = 0; s < 3; ++s) {
    const da_cmem_t &m = c->mems[s];
    SCOPED_TRACE(s);
    std::vector<Entry> mwant;
    for (int64_t r = m.first; r <= m.last; ++r) {
      if (r == 5) continue;
      mwant.emplace_back(r == 60 ? k99 : key_of(kd, val(r)), r - m.first + 1);
    }
    std::sort(mwant.begin(), mwant.end());
    EXPECT_EQ(entries(m.fid), mwant) << "each member follows with member rows";
  }
  EXPECT_EQ(DACLOSE(cl), 0);
}

// The key statistics a cluster index's finish stores for each member, and the cluster's range gathered from
// them when the cluster is opened again: for every kind of index, a stored range that is not empty holds
// every key of its rows. A segmented B-tree's finish fills no key range; each member stored a range of all
// zero keys with its true row count, which the planner took to decide clauses without reading a row.
TEST_F(DacIx, FinishStoresNoKeyRangeThatLeavesKeysOut) {
  make_cluster({30, 25, 35});
  if (HasFatalFailure()) return;
  // Whether the range [low, high] is empty or holds the keys of rows first..last.
  auto holds = [&](const da_icbpub_t *p, int64_t first, int64_t last) {
    if (p->keylen != 8 || p->low == nullptr || p->high == nullptr) return ::testing::AssertionFailure() << "no keys";
    const std::string lo(reinterpret_cast<const char *>(p->low), 8), hi(reinterpret_cast<const char *>(p->high), 8);
    if (lo > hi) return ::testing::AssertionSuccess();
    for (int64_t r = first; r <= last; ++r) {
      const std::string k = numkey(val(r));
      if (k < lo || k > hi) return ::testing::AssertionFailure() << "row " << r << " of value " << val(r) << " outside";
    }
    return ::testing::AssertionSuccess();
  };
  const struct {
    const char *name;
    uint32_t flags;
  } kinds[] = {{"seg", 0x50}, {"btree", 0x10}, {"hybrid", 0x240}};
  for (const auto &kind : kinds) {
    SCOPED_TRACE(kind.name);
    const da_idxname_t nm = idxname(kind.name);
    da_fid_t *cl = open_cl(4);
    ASSERT_NE(cl, nullptr);
    build(cl, nm, 20, kind.flags);
    if (HasFatalFailure()) return;
    for (const da_cmem_t &m : cl->cfcb->mems) {
      da_icbpub_t *p = nullptr;
      ASSERT_EQ(DAQUERYICB(m.fid, nm.name, nm.len, &p), 0);
      EXPECT_EQ(p->statA, m.last - m.first + 1);
      EXPECT_TRUE(holds(p, m.first, m.last)) << "member rows " << m.first << ".." << m.last;
    }
    EXPECT_EQ(DACLOSE(cl), 0);
    cl = open_cl(0);
    ASSERT_NE(cl, nullptr);
    da_icbpub_t *p = nullptr;
    ASSERT_EQ(DAQUERYICB(cl, nm.name, nm.len, &p), 0);
    EXPECT_EQ(p->statA, total);
    EXPECT_TRUE(holds(p, 1, total)) << "the cluster";
    EXPECT_EQ(DACLOSE(cl), 0);
  }
}

// The key statistics a cluster index's finish stores for the global member, which indexes every row of the
// cluster: for every kind of index that can be appended to, and for a global member without keys, its
// stored range is empty or holds every key of the cluster. A global member without keys stored the range of
// the last member: its finish fills no range, and the key buffers still held the last member's keys.
TEST_F(DacIx, FinishStoresTheGlobalMembersOwnKeyRange) {
  // The last member holds the keys 0..9 only: its range leaves out the other members' 10..39.
  valfn = [](int64_t r) { return r <= 55 ? static_cast<double>(10 + (r * 7919) % 30) : static_cast<double>(r % 10); };
  make_cluster({30, 25, 35});
  if (HasFatalFailure()) return;
  const struct {
    const char *name;
    uint32_t flags;
    bool keys;  // the global member holds the cluster's keys
  } cases[] = {{"seg", 0x50, true}, {"hybrid", 0x240, true}, {"hybglob", 0x260, true}, {"segglob", 0x70, true},
               {"empty", 0x240, false}, {"emptyseg", 0x50, false}};
  da_memname_t gname;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const da_idxname_t nm = idxname(k.name);
    da_fid_t *cl = open_cl(4);
    ASSERT_NE(cl, nullptr);
    build(cl, nm, 20, k.flags);
    if (HasFatalFailure()) return;
    da_cfcb_t *c = cl->cfcb;
    ASSERT_EQ(dacglobname(c->name, &gname), 0);
    // A global member of its own for each case: every cluster row under its cluster row number, or none.
    (void)dadeldir(lib, &gname, nullptr);
    da_openreq_t gr = datest::request(std::string(gname.name, gname.len).c_str(), 1);
    gr.dmrows = 64;
    da_fid_t *g = nullptr;
    ASSERT_EQ(DAOPEN(lib, &gr, nullptr, &g), 0);
    Cols cols;
    ASSERT_EQ(DADEFVARS(g, 2, cols.d.data()), 0);
    if (k.keys) {
      append(g, 1, static_cast<int>(total));
      build(g, nm, 1000, k.flags);
      if (HasFatalFailure()) return;
    } else {
      ix_upd_t *gh = nullptr;
      ASSERT_EQ(ixcreat(g, &nm, k.flags, 1, kId, nullptr, nullptr, 64, &gh), 0);
      ix_stat_t st0;
      ASSERT_EQ(gh->IXFINISH(gh, 0, &st0), 0);
    }
    da_cidx_t *e = dacfindidx(c, nm.name, nm.len);
    ASSERT_NE(e, nullptr);
    dale_put32(e->rec.data() + CI_FLAGS, e->flags() | 0x800);
    c->global = new da_cmem_t;
    c->global->fid = g;
    c->global->name = gname;
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixappnd(cl, &nm, 0, nullptr, 16, &h), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, total, &st), 0);
    da_icbpub_t *p = nullptr;
    ASSERT_EQ(DAQUERYICB(g, nm.name, nm.len, &p), 0);
    ASSERT_EQ(p->keylen, 8);
    ASSERT_NE(p->low, nullptr);
    ASSERT_NE(p->high, nullptr);
    const std::string lo(reinterpret_cast<const char *>(p->low), 8), hi(reinterpret_cast<const char *>(p->high), 8);
    if (!k.keys) {
      EXPECT_GT(lo, hi) << "no keys: an empty range";
    } else if (lo <= hi) {
      for (int64_t r = 1; r <= total; ++r) {
        const std::string kr = numkey(valfn(r));
        EXPECT_TRUE(kr >= lo && kr <= hi) << "row " << r << " of value " << valfn(r) << " outside";
        if (kr < lo || kr > hi) break;
      }
    }
    EXPECT_EQ(DACLOSE(cl), 0);  // closes the global member with the cluster
  }
}

// A monthly cluster with an index definition gives each member it makes later the index: opened for update
// at a new month, the new member is created with an empty index of each definition, takes rows and their keys
// through the cluster's append handle, and read back, its rows are there and its index (and the cluster's,
// merged over the members) finds them. The index is either only defined at the create (the first member, made
// by the create before the definition, has none) or built through the cluster over two members.
TEST_F(DacIx, NewMemberOfAnIndexedClusterGetsItsIndex) {
  struct Case {
    const char *what;
    bool defined_at_create;  // DACREIDX on the creating handle; else built through the cluster handle
    uint32_t flags;
  } cases[] = {{"hybrid defined at the create", true, 0x240},
               {"segmented B-tree defined at the create", true, 0x50},
               {"hybrid built over the members", false, 0x240},
               {"segmented B-tree built over the members", false, 0x50}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    da_openreq_t r = create_req("CL", DA_COPT_MONTHLY, 4, month_mid(0));
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols cols;
    ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
    if (k.defined_at_create) {
      ASSERT_EQ(DACREIDX(fid, &ix, k.flags, 1, kId), 0);
    }
    ASSERT_EQ(DACLOSE(fid), 0);
    // The first month's rows (1..30) and, when built, the second month's (31..70) and the index over both.
    int64_t next = 1;
    for (int mon = 0; mon < (k.defined_at_create ? 1 : 2); ++mon) {
      da_openreq_t o = datest::request("CL", 2);
      o.partdate = month_mid(mon);
      ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
      const int n = mon == 0 ? 30 : 40;
      append(fid, next, n);
      next += n;
      ASSERT_EQ(DACLOSE(fid), 0);
    }
    total = next - 1;
    if (!k.defined_at_create) {
      da_fid_t *cl = open_cl(4);
      ASSERT_NE(cl, nullptr);
      build(cl, ix, 16, k.flags);
      if (HasFatalFailure()) return;
      ASSERT_EQ(DACLOSE(cl), 0);
    }
    // A new month: the update open makes the member, which must come with the index.
    const int newmon = k.defined_at_create ? 1 : 2;
    da_openreq_t o = datest::request("CL", 2);
    o.partdate = month_mid(newmon);
    testing::internal::CaptureStdout();
    const hs_rc_t orc = DAOPEN(lib, &o, nullptr, &fid);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(orc, 0) << log;
    EXPECT_EQ(log.find("CreateNewMem"), std::string::npos) << log;
    ASSERT_EQ(fid->cfcb->nopen, 1);
    ASSERT_EQ(fid->cfcb->newslot, newmon);
    const da_cmem_t &nm = fid->cfcb->mems[static_cast<size_t>(newmon)];
    ASSERT_NE(nm.fid, nullptr);
    da_icbpub_t *pub = nullptr;
    ASSERT_EQ(DAQUERYICB(nm.fid, ix.name, ix.len, &pub), 0);
    const int64_t first = next;
    const int n = 25;
    append(fid, first, n);
    ASSERT_EQ(fid->hdr->rows, n);
    {
      ix_upd_t *h = nullptr;
      ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 16, &h), 0);
      const std::vector<uint8_t> b = rows(first, n);
      int32_t got = n;
      ASSERT_EQ(h->IXADD(h, b.data(), 1, &got), 0);  // the open's rows are the member's own
      EXPECT_EQ(got, n);
      ix_stat_t st;
      ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    }
    ASSERT_EQ(DACLOSE(fid), 0);
    total = first + n - 1;
    // Read back: every member, the new one last with its rows, its index holding exactly their keys.
    da_fid_t *cl = open_cl(0);
    ASSERT_NE(cl, nullptr);
    da_cfcb_t *c = cl->cfcb;
    ASSERT_EQ(c->nopen, newmon + 1);
    ASSERT_EQ(cl->hdr->rows, total);
    const da_cmem_t &m = c->mems[static_cast<size_t>(newmon)];
    ASSERT_NE(m.fid, nullptr);
    EXPECT_EQ(m.first, first);
    EXPECT_EQ(m.last, total);
    {
      da_iocb_t *cb = nullptr;
      ASSERT_EQ(DAGETIOCB(cl, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
      std::vector<uint8_t> buf(static_cast<size_t>(n) * kRowLen);
      da_iovec_t v;
      v.buf = buf.data();
      v.count = n;
      v.pos = first;
      ASSERT_EQ(DASETBUF(cb, &v, n * kRowLen), 0);
      ASSERT_EQ(DAREADV(cb, 1), 0);
      ASSERT_EQ(v.count, n);
      for (int i = 0; i < n; ++i) EXPECT_EQ(row_id(buf.data() + i * kRowLen), val(first + i)) << i;
      EXPECT_EQ(DAFREEIOCB(cb), 0);
    }
    // The member's own index: each value of its rows finds exactly the member rows of that value (its one
    // segment), a value no row has finds none; a hybrid also hands out every key in order.
    ix_file_t *mf = nullptr;
    ASSERT_EQ(ixopen(m.fid, &ix, 0, 1, nullptr, &mf), 0);
    const hs_keybld_t *kd = mf->keydesc;
    ASSERT_NE(kd, nullptr);
    std::vector<double> values;
    for (int64_t rr = first; rr <= total; ++rr) values.push_back(val(rr));
    values.push_back(1000);  // no row has it
    for (double v : values) {
      SCOPED_TRACE(v);
      const std::string key = key_of(kd, v);
      ix_rowset_t *set = nullptr;
      ASSERT_EQ(ixslnew(&set), 0);
      ix_range_t q;
      q.set = set;
      q.key = key.data();
      q.keylen = static_cast<int32_t>(key.size());
      q.kind = IX_EQ;
      q.start = 1;
      EXPECT_EQ(mf->initseg(mf, &q, 0, 0), 0);
      std::vector<int64_t> got, want;
      for (int64_t rr = first; rr <= total; ++rr)
        if (val(rr) == v) want.push_back(rr - first + 1);
      if (ixslrewind(set) != 0) {
        int64_t b[64];
        int32_t nb = 64;
        while (ixslnext(set, b, &nb) == 0 && nb > 0) {
          got.insert(got.end(), b, b + nb);
          if (nb < 64) break;
          nb = 64;
        }
      }
      ixslfree(set);
      EXPECT_EQ(got, want);
    }
    if (k.flags & IX_CR_HYBRID) {
      ASSERT_EQ(mf->IXGSETPNT(mf, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
      std::vector<Entry> got, want;
      drain(mf, nullptr, 7, kd->keysum, &got);
      for (int64_t rr = first; rr <= total; ++rr) want.emplace_back(key_of(kd, val(rr)), rr - first + 1);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(ixclose(mf), 0);
    if (!k.defined_at_create && (k.flags & IX_CR_HYBRID)) {
      // Through the cluster: key = v finds the new member's rows of that value among the older ones.
      ix_file_t *f = nullptr;
      ASSERT_EQ(ixopen(cl, &ix, 0, 1, nullptr, &f), 0);
      const int32_t K = f->keydesc->keysum;
      std::vector<Entry> all;
      ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
      drain(f, nullptr, 50, K, &all);
      EXPECT_EQ(all, brute(f->keydesc));
      const std::string kv = key_of(f->keydesc, val(total));
      std::vector<Entry> eq;
      ASSERT_EQ(f->IXGSETPNT(f, kv.data(), IX_GE, K, kv.data(), IX_LE, K, 0), 0);
      drain(f, nullptr, 50, K, &eq);
      std::vector<Entry> weq;
      for (int64_t rr = 1; rr <= total; ++rr)
        if (val(rr) == val(total)) weq.emplace_back(kv, rr);
      EXPECT_EQ(eq, weq);
      EXPECT_NE(std::find(eq.begin(), eq.end(), Entry(kv, total)), eq.end());
      EXPECT_EQ(ixclose(f), 0);
    }
    EXPECT_EQ(DACLOSE(cl), 0);
    // The next case starts from an empty library.
    da_memname_t cn;
    cn.len = 2;
    std::memcpy(cn.name, "CL", 2);
    ASSERT_EQ(dacdfdel(lib, &cn), 0);
  }
}

}  // namespace
