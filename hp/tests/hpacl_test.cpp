// ACL handles: library entries shared between handles and closed with the last, keys from request fields
// and their matching, the wire privilege word, and plain and model adds on real ACL tables.
#include <cstring>
#include <string>

#include "actest.h"
#include "hpacl.h"

namespace {

std::string pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

int entries() {
  int n = 0;
  hpac_mgr_t *m = hpacmgr();
  std::lock_guard<std::mutex> g(m->lock);
  for (hpac_lib_t *p = m->head.next; p != &m->head; p = p->next) ++n;
  return n;
}

class HpAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    ASSERT_EQ(hpacinit(), 0);
    ASSERT_EQ(hpacinit(), 0);  // once per process
    dir = tmp.sub("lib");
    ASSERT_EQ(hptokmake("OPER    ", "STAFF   ", &op), 0);
    ASSERT_EQ(hptokmake("OWNER   ", "STAFF   ", &user), 0);
  }
  datest::TmpDir tmp;
  std::string dir;
  hp_usertok_t op{}, user{};
};

TEST_F(HpAcl, HandlesOnOnePathShareOneEntryClosedWithTheLast) {
  const int before = entries();
  hpac_hdl_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &a), 0);
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &b), 0);
  ASSERT_EQ(hpacopen(tmp.sub("other").c_str(), &op, &user, 0, &c), 0);
  EXPECT_EQ(a->lib, b->lib);
  EXPECT_EQ(a->store, b->store);
  EXPECT_NE(a->lib, c->lib);
  EXPECT_EQ(a->lib->refs, 2);
  EXPECT_STREQ(a->opname, "OPER    ");
  EXPECT_EQ(entries(), before + 2);
  hpacclose(a);
  EXPECT_EQ(entries(), before + 2);
  EXPECT_EQ(b->lib->refs, 1);
  hpacclose(b);
  hpacclose(c);
  EXPECT_EQ(entries(), before);
  hpac_hdl_t *bad = nullptr;
  EXPECT_NE(hpacopen((dir + "/missing/deeper").c_str(), &op, &user, 0, &bad), 0);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(entries(), before);
}

TEST_F(HpAcl, WireWordKeysAndMatching) {
  struct W {
    uint8_t b;
    int32_t w;
  } words[] = {{0x00, 8 | 16 | 32 | 128}, {0x0F, 1 | 2 | 4 | 64}, {0x45, 1 | 16 | 4 | 128 | 65536}};
  for (const W &w : words) {
    EXPECT_EQ(hpacwire(w.b), w.w);
    uint8_t back = 0x0A;
    acsetpriv(&back, w.w);
    EXPECT_EQ(back, w.b);  // the word sets exactly the stored byte again
  }
  const std::string sales = pad("SALES", 32), all = pad("_ALL_", 32), amount = pad("AMOUNT", 32);
  char key[120], key2[120], n[32], t[8], n2[32];
  int32_t wild = -1;
  EXPECT_EQ(hpacmkkey(1, all.data(), "DATA    ", all.data(), key, &wild), 0);
  EXPECT_EQ(wild, 1);
  EXPECT_EQ(hpacmkkey(5, all.data(), "DATA    ", all.data(), key, &wild), 0);
  EXPECT_EQ(wild, 0);
  const int32_t len = hpacmkkey(1, sales.data(), "DATA    ", all.data(), key, &wild);
  EXPECT_EQ(len, 40);
  EXPECT_EQ(wild, 0);
  hpacunkey(1, key, n, t, n2);
  EXPECT_EQ(std::string(n, 32), sales);
  EXPECT_EQ(std::string(n2, 32), std::string(32, ' '));
  const std::string lower = pad("sales", 32);
  acpkres(lower.data(), 5, "DATA    ", key2);
  EXPECT_FALSE(hpacmatch(1, 0, key, len, key2));  // exact keys compare as text
  EXPECT_TRUE(hpacmatch(1, 0, key, len, key));
  // A column key with a wildcard table name matches any table's column of that name, ignoring case.
  const int32_t clen = hpacmkkey(5, all.data(), "DATA    ", amount.data(), key, &wild);
  EXPECT_GT(clen, 0);
  EXPECT_EQ(wild, 1);
  acpkpro("ORDERS", 6, "DATA    ", "amount", 6, key2);
  EXPECT_TRUE(hpacmatch(5, wild, key, clen, key2));
  acpkpro("ORDERS", 6, "DATA    ", "price", 5, key2);
  EXPECT_FALSE(hpacmatch(5, wild, key, clen, key2));
  acpkpro("ORDERS", 6, "VIEW    ", "amount", 6, key2);
  EXPECT_FALSE(hpacmatch(5, wild, key, clen, key2));
  hp_usertok_t u2{};
  ASSERT_EQ(hptokmake("OWNER   ", "OTHERS  ", &u2), 0);
  EXPECT_TRUE(hpacsameuser(&user, &u2));
  EXPECT_FALSE(hpacsameuser(&user, &op));
}

TEST_F(HpAcl, PlainAndModelAdds) {
  hpac_hdl_t *h = nullptr;
  ASSERT_EQ(hpacopen(dir.c_str(), &op, &user, 0, &h), 0);
  EXPECT_EQ(hpacadd(h, 1, "DATA    MODEL", 0x1 | 0x10 | 0x20 | 0x80, 0x1 | 0x2), 0);
  EXPECT_EQ(hpacadd(h, 1, "DATA    MODEL", 0x1, 0), AC_RC_EXISTS);
  ASSERT_EQ(acprapd(h->store, &user, &user, 1, "DATA    MODEL", "bob", 0x2), 0);
  ASSERT_EQ(acprapd(h->store, &user, &user, 1, "DATA    MODEL", "carol", 0x40), 0);
  EXPECT_EQ(hpacaddmodel(h, 1, "DATA    COPY", "DATA    NOMODEL"), HPAC_RC_NOMODEL);
  ASSERT_EQ(hpacaddmodel(h, 1, "DATA    COPY", "DATA    MODEL"), 0);
  EXPECT_EQ(hpacaddmodel(h, 1, "DATA    COPY", "DATA    MODEL"), AC_RC_EXISTS);
  uint8_t p = 0, gp = 0;
  char g[8];
  ASSERT_EQ(acrsunv(h->store, &user, &user, 1, "DATA    COPY", &p, g, &gp), 0);
  EXPECT_EQ(p, 0x1);
  EXPECT_EQ(gp, 0x3);
  uint8_t *b = nullptr;
  ASSERT_EQ(acprget(h->store, &user, &user, 1, "DATA    COPY", &b), 0);
  int32_t n = 0;
  std::memcpy(&n, b, 4);
  ASSERT_EQ(n, 2);
  std::string got;
  for (int i = 0; i < n; ++i) got += std::string(reinterpret_cast<char *>(b + 8 + i * 9), 8) + char('0' + b[16 + i * 9]);
  std::free(b);
  EXPECT_TRUE(got == "BOB     3CAROL   9" || got == "CAROL   9BOB     3") << got;
  hpacclose(h);
}

}  // namespace
