// B-tree pages met one by one: overflow chains written, read and freed (and the free list that takes their
// pages back, last freed first), references read where key bytes stand, the comparison of keys of other
// lengths, and damaged files - looping leaf links, a descent that loops, a looping free list and chain, bad
// entry counts - that end in -1, never in a hang or a stray access; and the header and first pages damaged
// byte by byte, each copy read, searched and added to.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bttest.h"

namespace {

using bttest::be;
using bttest::BtOps;
using bttest::Entry;
using bttest::unbe;

class BtPages : public BtOps {
 protected:
  // A tree of `n` entries (keys 0, 1, ...) on 512-byte pages, closed and opened again for update.
  void filled(int n) {
    create_tree(512, false, int64_t{1} << 40);
    for (int i = 0; i < n; ++i) ASSERT_EQ(put(static_cast<uint64_t>(i), static_cast<uint64_t>(i + 1), 0), 0);
    ASSERT_EQ(btclose(t, -1, nullptr, 1), 0);
    t = nullptr;
  }
  // The leaves of the current subtree in order.
  std::vector<uint32_t> leaves() {
    std::vector<uint32_t> out;
    bt_epos_t pos;
    if (btedge(t->st, t->st->root, &pos, true) != 0) return out;
    uint32_t pg = btpgno(pos.page);
    btpgput(t->st, pos.page, 0);
    while (pg != 0 && out.size() < 10000) {
      out.push_back(pg);
      uint8_t *p = btmpget(t->st->pool, pg, 0);
      pg = btnext(p);
      btmpput(t->st->pool, p, 0);
    }
    return out;
  }
  // Rewrites field `off` (32 bits) of page `pg` in the file.
  void poke32(uint32_t pg, int32_t off, uint32_t v) { put(h, int64_t{pg} * 512 + off, &v, 4); }
  void poke16(uint32_t pg, int32_t off, uint16_t v) { put(h, int64_t{pg} * 512 + off, &v, 2); }
  int scan_status() {
    Entry e;
    hs_rc_t rc = seq(3, &e);
    for (int n = 0; rc == 0 && n < 100000; ++n) rc = seq(7, &e);
    return rc;
  }
  using BtOps::put;
  static void put(da_ixh_t *file, int64_t off, const void *b, int32_t len) { ixtest::TableTest::put(file, off, b, len); }
};

// A chain of exactly one page's data uses one page, one byte more uses two; reading returns the bytes and
// grows the caller's buffer; freeing returns the pages, which are taken again last freed first; a chain
// whose first page is kept is not freed.
TEST_F(BtPages, OverflowChainsAndTheFreeList) {
  create_tree(512, false, int64_t{1} << 40);
  bt_state_t *st = t->st;
  const uint32_t P = 512 - 20;
  struct Case {
    uint32_t len, pages;
  };
  for (Case c : {Case{P, 1}, Case{P + 1, 2}, Case{3 * P + 7, 4}}) {
    std::vector<uint8_t> data(c.len);
    for (uint32_t i = 0; i < c.len; ++i) data[i] = static_cast<uint8_t>(i * 7 + c.len);
    const uint32_t before = btmplastpg(st->pool);
    bt_dbt_t d{data.data(), c.len};
    uint32_t first = 0;
    ASSERT_EQ(btchainwr(st, &d, &first), 0);
    (void)before;
    uint32_t pages = 0;
    for (uint32_t pg = first; pg != 0 && pages < 100; ++pages) {
      uint8_t *p = btmpget(st->pool, pg, 0);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(btkindof(p), BT_PK_OVERFLOW);
      pg = btnext(p);
      btmpput(st->pool, p, 0);
    }
    EXPECT_EQ(pages, c.pages) << c.len;
    uint8_t ref[8];
    bt_put32(ref, 0, first);
    bt_put32(ref, 4, c.len);
    uint8_t *buf = nullptr;
    uint32_t size = 0, len = 0;
    ASSERT_EQ(btchainrd(st, ref, &len, &buf, &size), 0);
    EXPECT_EQ(len, c.len);
    EXPECT_GE(size, c.len);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), data);
    std::free(buf);
    // Freed, the pages are taken again before the file grows.
    ASSERT_EQ(btchainfree(st, ref), 0);
    const uint32_t last = btmplastpg(st->pool);
    ASSERT_EQ(btchainwr(st, &d, &first), 0);
    EXPECT_EQ(btmplastpg(st->pool), last) << c.len;
    bt_put32(ref, 0, first);
    ASSERT_EQ(btchainfree(st, ref), 0);
  }
  // Two pages freed in turn come back last freed first.
  st->freehead = 0;
  uint32_t n7 = 0, n9 = 0;
  uint8_t *p7 = btmpnew(st->pool, &n7);
  uint8_t *p9 = btmpnew(st->pool, &n9);
  ASSERT_TRUE(p7 != nullptr && p9 != nullptr);
  btpginit(p7, n7, 512, BT_PK_OVERFLOW);
  btpginit(p9, n9, 512, BT_PK_OVERFLOW);
  btpgrelease(st, p7);
  btpgrelease(st, p9);
  uint32_t a = 0, b = 0;
  uint8_t *pa = btpgtake(st, &a);
  ASSERT_NE(pa, nullptr);
  btmpput(st->pool, pa, 1);
  uint8_t *pb = btpgtake(st, &b);
  ASSERT_NE(pb, nullptr);
  btmpput(st->pool, pb, 1);
  EXPECT_EQ(a, n9);
  EXPECT_EQ(b, n7);
  // A kept chain stays.
  std::vector<uint8_t> data(100, 5);
  bt_dbt_t d{data.data(), 100};
  uint32_t first = 0;
  ASSERT_EQ(btchainwr(st, &d, &first), 0);
  uint8_t *fp = btmpget(st->pool, first, 0);
  bt_put32(fp, BT_PG_FLAGS, bt_get32(fp, BT_PG_FLAGS) | BT_PF_KEEP);
  btmpput(st->pool, fp, 1);
  uint8_t ref[8];
  bt_put32(ref, 0, first);
  bt_put32(ref, 4, 100);
  const uint32_t head = st->freehead;
  ASSERT_EQ(btchainfree(st, ref), 0);
  EXPECT_EQ(st->freehead, head);
  // A free list that loops on its head is dropped, not followed.
  uint8_t *lp = btmpget(st->pool, n7, 0);
  btpginit(lp, n7, 512, BT_PK_OVERFLOW);
  bt_put32(lp, BT_PG_NEXT, n7);
  btmpput(st->pool, lp, 1);
  st->freehead = n7;
  uint32_t got = 0;
  const uint32_t end = btmplastpg(st->pool) + 1;
  uint8_t *np = btpgtake(st, &got);
  ASSERT_NE(np, nullptr);
  btmpput(st->pool, np, 1);
  EXPECT_EQ(got, end);
  EXPECT_EQ(st->freehead, 0u);
  // A chain whose length runs past the file is damage.
  bt_put32(ref, 4, 0xfffffff0u);
  uint8_t *buf = nullptr;
  uint32_t size = 0, len = 0;
  EXPECT_EQ(btchainrd(st, ref, &len, &buf, &size), -1);
  EXPECT_EQ(btchainfree(st, ref), -1);
  std::free(buf);
}

// Comparison against entries: a shorter search key equal to an entry's first bytes sorts below it, and meets
// it with the suffix-compare flag on a leaf; the first entry of a leftmost internal page is below every key;
// internal keys on overflow pages and leaf keys and values kept in chains are read where the key bytes
// stand (byte 12 of internal entries, after the value in leaves).
TEST_F(BtPages, ComparisonAndReferences) {
  create_tree(512, true, int64_t{1} << 40);
  bt_state_t *st = t->st;
  ASSERT_EQ(put(0x0102030405060708u, 1, 0), 0);
  uint8_t *leaf = btmpget(st->pool, st->root, 0);
  ASSERT_NE(leaf, nullptr);
  bt_epos_t pos{leaf, 0};
  uint8_t k[8];
  be(k, 0x0102030405060708u);
  bt_dbt_t shortk{k, 7}, fullk{k, 8};
  EXPECT_LT(btcmp(st, &shortk, &pos), 0);
  t->sfxcmp = 1;
  EXPECT_EQ(btcmp(st, &shortk, &pos), 0);
  t->sfxcmp = 0;
  EXPECT_EQ(btcmp(st, &fullk, &pos), 0);
  btmpput(st->pool, leaf, 0);

  // An internal page with a first entry (below everything) and one whose key stands on an overflow chain.
  uint32_t ino = 0;
  uint8_t *ip = btmpnew(st->pool, &ino);
  ASSERT_NE(ip, nullptr);
  btpginit(ip, ino, 512, BT_PK_INTERNAL);
  std::vector<uint8_t> longkey(600, 0x42);
  bt_dbt_t lk{longkey.data(), 600};
  uint32_t first = 0;
  ASSERT_EQ(btchainwr(st, &lk, &first), 0);
  uint8_t e0[12] = {}, e1[20] = {};
  bt_put32(e1, 0, 8);
  bt_put32(e1, 4, 77);
  bt_put32(e1, 8, 2);
  bt_put32(e1, 12, first);
  bt_put32(e1, 16, 600);
  std::memcpy(ip + 512 - 12, e0, 12);
  std::memcpy(ip + 512 - 32, e1, 20);
  btsetslot(ip, 0, 500);
  btsetslot(ip, 1, 480);
  bt_put16(ip, BT_PG_LOWER, 24);
  bt_put16(ip, BT_PG_UPPER, 480);
  bt_dbt_t empty{k, 0};
  bt_epos_t p0{ip, 0}, p1{ip, 1};
  EXPECT_GT(btcmp(st, &empty, &p0), 0);
  EXPECT_GT(btcmp(st, &fullk, &p0), 0);
  std::vector<uint8_t> probe(600, 0x42);
  bt_dbt_t pk{probe.data(), 600};
  EXPECT_EQ(btcmp(st, &pk, &p1), 0);
  probe[599] = 0x41;
  EXPECT_LT(btcmp(st, &pk, &p1), 0);
  btmpput(st->pool, ip, 1);

  // A leaf entry whose value and key stand in chains (the tree-wide marks): fetch and compare read them.
  std::vector<uint8_t> val(700, 0x11), key(650, 0x22);
  bt_dbt_t vd{val.data(), 700}, kd{key.data(), 650};
  uint32_t vf = 0, kf = 0;
  ASSERT_EQ(btchainwr(st, &vd, &vf), 0);
  ASSERT_EQ(btchainwr(st, &kd, &kf), 0);
  leaf = btmpget(st->pool, st->root, 0);
  uint8_t *ent = leaf + btslot(leaf, 0);
  bt_put32(ent, 0, vf);
  bt_put32(ent, 4, 700);
  bt_put32(ent, 8, kf);
  bt_put32(ent, 12, 650);
  st->ovmarks = BT_OV_KEY | BT_OV_VALUE;
  bt_dbt_t gk{}, gv{};
  pos = {leaf, 0};
  ASSERT_EQ(btret(st, &pos, &gk, &gv), 0);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(gv.data), static_cast<uint8_t *>(gv.data) + gv.size), val);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(gk.data), static_cast<uint8_t *>(gk.data) + gk.size), key);
  EXPECT_EQ(btcmp(st, &kd, &pos), 0);
  // Removing the entry frees both chains.
  const uint32_t head = st->freehead;
  ASSERT_EQ(btentdrop(st, leaf, 0), 0);
  EXPECT_NE(st->freehead, head);
  EXPECT_EQ(btnent(leaf), 0u);
  EXPECT_EQ(bt_get16(leaf, BT_PG_UPPER), 512u);
  st->ovmarks = 0;
  btmpput(st->pool, leaf, 1);
  // A pair too long for a page is refused rather than written to chains.
  std::vector<uint8_t> big(64, 1);
  bt_dbt_t bk{big.data(), 8}, bv{big.data(), 8};
  st->ovthresh = 10;
  EXPECT_EQ(btput(t, &bk, &bv, 0), -1);
}

// Damaged files: each ends the operation with -1 (or an end of the level), never a hang or a stray access.
TEST_F(BtPages, DamagedFilesFailCleanly) {
  auto run = [&](const char *name, auto damage, bool scan_fails, bool search_fails) {
    SCOPED_TRACE(name);
    ASSERT_EQ(h->ops.setsize(h, 0), 0);
    filled(400);
    reopen_update(false);
    t->st->root = 1;
    const std::vector<uint32_t> lv = leaves();
    ASSERT_GT(lv.size(), 10u);
    btfree(t);
    t = nullptr;
    damage(lv);
    reopen_update(false);
    t->st->root = 1;
    if (scan_fails) {
      EXPECT_EQ(scan_status(), -1);
    }
    if (search_fails) {
      uint8_t k[8];
      be(k, 399);
      bt_dbt_t kd{k, 8}, vd{};
      EXPECT_EQ(btget(t, &kd, &vd, 0), -1);
    }
    btfree(t);
    t = nullptr;
  };
  run("a leaf links forward to an earlier leaf", [&](const std::vector<uint32_t> &lv) { poke32(lv[5], BT_PG_NEXT, lv[2]); }, true, false);
  run("a leaf links to itself", [&](const std::vector<uint32_t> &lv) { poke32(lv[5], BT_PG_NEXT, lv[5]); }, true, false);
  run("two leaves link to each other both ways",
      [&](const std::vector<uint32_t> &lv) {
        poke32(lv[6], BT_PG_NEXT, lv[5]);
        poke32(lv[5], BT_PG_PREV, lv[6]);
      },
      true, false);
  run("a link past the file", [&](const std::vector<uint32_t> &lv) { poke32(lv[3], BT_PG_NEXT, 999999); }, true, false);
  run("an entry count past the page", [&](const std::vector<uint32_t> &lv) { poke16(lv.back(), BT_PG_LOWER, 600); }, true, true);
  run("an odd lower bound", [&](const std::vector<uint32_t> &lv) { poke16(lv.back(), BT_PG_LOWER, 23); }, true, true);
  run("an entry offset outside the page", [&](const std::vector<uint32_t> &lv) { poke16(lv.back(), 20, 510); }, true, true);
  run("the root names itself as a child", [&](const std::vector<uint32_t> &) {
        // Every child of the root is the root again: the descent never reaches a leaf.
        std::vector<uint8_t> root(512);
        EXPECT_EQ(ixfread(h, root.data(), 512, 512), 512);
        for (uint32_t i = 0; i < btnent(root.data()); ++i) poke32(1, btslot(root.data(), i) + 4, 1);
      },
      true, true);
  run("a leaf of another kind", [&](const std::vector<uint32_t> &lv) { poke32(lv.back(), BT_PG_FLAGS, 7); }, true, true);
}

}  // namespace

namespace {

// A tree of 400 entries on 512-byte pages, its header page and first pages damaged one byte at a time by a
// fixed-seed generator (a byte set to a drawn value, or one bit flipped), each copy opened for reading and for
// update, scanned from first to last, searched, added to and closed. A damaged tree opens with a status, or
// every call ends with a status or a result; none reads or writes outside its pages, loops or allocates by a
// damaged count (the sanitizer build checks the accesses).
TEST_F(BtPages, ByteFlipsOverTheHeaderAndFirstPagesEndInAStatus) {
  filled(400);
  constexpr int64_t P = 512, span = 12 * P;
  std::vector<uint8_t> clean(static_cast<size_t>(span));
  const int32_t got = ixfread(h, clean.data(), static_cast<int32_t>(span), 0);
  ASSERT_GT(got, static_cast<int32_t>(4 * P));
  clean.resize(static_cast<size_t>(got));
  uint64_t x = 0x9e3779b97f4a7c15ull;  // xorshift64, fixed seed
  auto draw = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  int opened = 0, refused = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bad = clean;
    // The header page gets a third of the damage, its fixed part most of that.
    const uint64_t r = draw();
    int64_t at;
    if (round % 3 == 0) at = static_cast<int64_t>(r % 368);
    else if (round % 3 == 1) at = static_cast<int64_t>(r % P);
    else at = P + static_cast<int64_t>(r % static_cast<uint64_t>(bad.size() - P));
    const uint64_t v = draw();
    if (v & 1) bad[size_t(at)] ^= static_cast<uint8_t>(1u << ((v >> 1) % 8));
    else bad[size_t(at)] = static_cast<uint8_t>(v >> 8);
    if (bad[size_t(at)] == clean[size_t(at)]) continue;
    SCOPED_TRACE("round " + std::to_string(round) + ": byte " + std::to_string(at) + " " +
                 std::to_string(clean[size_t(at)]) + " -> " + std::to_string(bad[size_t(at)]));
    put(h, 0, bad.data(), static_cast<int32_t>(bad.size()));
    for (uint32_t options : {uint32_t{0}, uint32_t{BT_O_UPDATE}}) {
      bt_openinfo_t o;
      o.options = options;
      if (open2(h, 0, o, pfx, &t) != 0 || t == nullptr) {
        t = nullptr;
        ++refused;
        continue;
      }
      ++opened;
      if (btloaddir(t) == 0) {
        t->st->root = 1;
        (void)scan_status();
        for (uint64_t k : {uint64_t{0}, uint64_t{123}, uint64_t{399}, uint64_t{100000}}) {
          uint8_t kb[8];
          be(kb, k);
          bt_dbt_t kd{kb, 8}, vd{};
          (void)btget(t, &kd, &vd, 0);
        }
        if (options == BT_O_UPDATE) {
          for (uint64_t k = 1000; k < 1040; ++k)
            if (put(k, k + 1, 0) < 0) break;
        }
      }
      btfree(t);
      t = nullptr;
    }
  }
  std::printf("%d opens of damaged trees, %d refused\n", opened, refused);
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
