// Catalogs on a real data server: the 21st entry grows the file to 41 slots, an entry found again by its
// alias after the catalog was reopened, listings with and without hidden names, two processes adding 100
// entries each to one catalog keep all 200, and a catalog of the other byte order read and changed in its
// own order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "hpdecat.h"
#include "hpdelibreq.h"
#include "realserver.h"

namespace {

std::string key(const std::string &type, const std::string &name) {
  std::string k = type;
  k.resize(8, ' ');
  std::string n = name;
  n.resize(32, ' ');
  return k + n;
}

int32_t swap32(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }

class CatalogServer : public RealServer {
 protected:
  hpde_lib_t *assignlib(const char *libref, hpde_conopt_t **o) {
    *o = options("USER='alice' PASSWORD='Alice123'");
    EXPECT_EQ(assign(libref, "dom4", *o), 0) << all() << pendingtext();
    return hpdelibfind(anchor_, libref);
  }
  hpde_cat_t *open(hpde_lib_t *lib, const char *name8, int32_t kind) {
    hpde_libref_t rec{};
    std::memcpy(rec.libref, lib->libref, 8);
    rec.lib = lib;
    hpde_cat_t *c = nullptr;
    EXPECT_EQ(hpdecatopen(anchor_, &rec, name8, kind, 0, &c), 0) << pendingtext();
    return c;
  }
  // Adds an entry with one record.
  static hs_rc_t add(hpde_cat_t *c, const std::string &type, const std::string &name, const std::string &record) {
    hpde_catent_t *e = nullptr;
    const std::string k = key(type, name);
    hs_rc_t rc = hpdecatentopen(c, k.data(), 7, 4, nullptr, 0, &e);
    if (rc != 0) return rc;
    rc = hpdecatwrrec(e, record.data(), static_cast<int32_t>(record.size()), 3);
    const hs_rc_t rc2 = hpdecatentclose(e, 0);
    return rc != 0 ? rc : rc2;
  }
  static std::vector<std::string> listing(hpde_cat_t *c, int32_t kind) {
    hpde_catlist_t *l = nullptr;
    EXPECT_EQ(hpdecatlistopen(c, kind, nullptr, &l), 0);
    std::vector<std::string> out;
    char name[32], type[8];
    while (hpdecatlistnext(l, name, type) == 0) {
      std::string n(name, 32);
      n.erase(n.find_last_not_of(' ') + 1);
      out.push_back(n);
    }
    hpdecatlistclose(l);
    return out;
  }
};

TEST_F(CatalogServer, GrowthAliasesAndListings) {
  hpde_conopt_t *o = nullptr;
  hpde_lib_t *lib = assignlib("CLIB", &o);
  ASSERT_NE(lib, nullptr);
  hpde_cat_t *c = open(lib, "CAT1    ", 4);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->header[0], 20);
  EXPECT_EQ(open(lib, "CAT1    ", 4), c);  // shared
  EXPECT_EQ(c->refs, 2);
  for (int i = 0; i < 20; i++) ASSERT_EQ(add(c, "FORMAT", "E" + std::to_string(i), "rec" + std::to_string(i)), 0);
  EXPECT_EQ(c->header[0], 20);
  ASSERT_EQ(add(c, "FORMAT", "E20", "rec20"), 0);
  EXPECT_EQ(c->header[0], 41);
  EXPECT_EQ(c->file->end, static_cast<double>(HPDE_CATHDR + 41 * HPDE_CATSLOT));
  int32_t n = 0;
  ASSERT_EQ(hpdecatcount(c, &n), 0);
  EXPECT_EQ(n, 21);
  ASSERT_EQ(hpdecataddalias(c, "E5      ", "ALIAS5  ", "FORMAT  "), 0) << pendingtext();
  ASSERT_EQ(hpdecatcount(c, &n), 0);
  EXPECT_EQ(n, 22);
  EXPECT_EQ(hpdecatclose(c), 0);
  EXPECT_EQ(hpdecatclose(c), 0);
  EXPECT_EQ(lib->catalogs, nullptr);

  // Reopened: the entry by its alias, its record, the other name; listings.
  c = open(lib, "CAT1    ", 4);
  ASSERT_NE(c, nullptr);
  hpde_catent_t *e = nullptr;
  const std::string ka = key("FORMAT", "ALIAS5");
  ASSERT_EQ(hpdecatentopen(c, ka.data(), 0, 1, nullptr, 0, &e), 0) << pendingtext();
  char buf[64];
  int32_t len = sizeof buf;
  int16_t user = 0;
  ASSERT_EQ(hpdecatrdrec(e, buf, &len, &user), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "rec5");
  EXPECT_EQ(user, 3);
  len = sizeof buf;
  EXPECT_EQ(hpdecatrdrec(e, buf, &len, &user), HPDE_RC_DATAEND);
  pendingtext();
  EXPECT_EQ(hpdecatentclose(e, 0), 0);
  char other[8];
  ASSERT_EQ(hpdecatothername(c, "ALIAS5  ", other, "FORMAT  "), 0);
  EXPECT_EQ(std::string(other, 8), "E5      ");
  ASSERT_EQ(hpdecatothername(c, "E5      ", other, "FORMAT  "), 0);
  EXPECT_EQ(std::string(other, 8), "ALIAS5  ");
  EXPECT_EQ(listing(c, -2).size(), 22u);  // every name, the alias after its entry
  EXPECT_EQ(listing(c, -1).size(), 21u);  // the alias is hidden
  const std::string missing = key("FORMAT", "NONE");
  EXPECT_EQ(hpdecatexist(c, missing.data()), HPDE_RC_NONAME);
  pendingtext();
  // Deleting the alias keeps the entry; deleting the entry frees its slot.
  ASSERT_EQ(hpdecatdel(c, ka.data(), 0), 0);
  const std::string k5 = key("FORMAT", "E5");
  EXPECT_EQ(hpdecatexist(c, k5.data()), 0);
  ASSERT_EQ(hpdecatdel(c, k5.data(), 1), 0) << pendingtext();
  EXPECT_EQ(hpdecatexist(c, k5.data()), HPDE_RC_NONAME);
  pendingtext();
  ASSERT_EQ(hpdecatcount(c, &n), 0);
  EXPECT_EQ(n, 20);
  // A new entry dropped frees its slot again.
  hpde_catent_t *d = nullptr;
  const std::string kd = key("FORMAT", "DROPPED");
  ASSERT_EQ(hpdecatentopen(c, kd.data(), 0, 4, nullptr, 0, &d), 0);
  EXPECT_EQ(hpdecatentclose(d, 1), 0);
  EXPECT_EQ(hpdecatexist(c, kd.data()), HPDE_RC_NONAME);
  pendingtext();
  ASSERT_EQ(hpdecatcount(c, &n), 0);
  EXPECT_EQ(n, 20);
  // A catalog open on the library cannot be deleted.
  hpde_ceopen_t desc{};
  desc.lib = lib;
  desc.namelen = 4;
  std::memset(desc.name, ' ', 32);
  std::memcpy(desc.name, "CAT1", 4);
  std::memcpy(desc.type, "CATALOG ", 8);
  EXPECT_EQ(hpcdedel(nullptr, &desc), HPDE_RC_CATOPEN);
  EXPECT_EQ(hpchelda(anchor_, "CLIB"), 0) << pendingtext();  // closes the catalog first
  hpdeconfree(o);
}

// Two processes add 100 entries each to one catalog: the catalog lock keeps every one of them.
TEST_F(CatalogServer, TwoProcessesAddingEntriesKeepAll) {
  hpde_conopt_t *o = nullptr;
  hpde_lib_t *lib = assignlib("PLIB", &o);
  ASSERT_NE(lib, nullptr);
  hpde_cat_t *c = open(lib, "SHARED  ", 4);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(hpdecatclose(c), 0);
  pid_t kids[2];
  for (int p = 0; p < 2; p++) {
    kids[p] = fork();
    if (kids[p] == 0) {
      xh_engblk_t block{};
      int32_t result = 0;
      block.result = &result;
      if (vorneng(12, &block) != 0) _exit(2);
      anchor_ = static_cast<hpde_anchor_t *>(block.anchor);
      hpde_conopt_t *mo = options("USER='alice' PASSWORD='Alice123'");
      if (assign("KLIB", "dom4", mo) != 0) _exit(3);
      hpde_libref_t rec{};
      rec.lib = hpdelibfind(anchor_, "KLIB");
      std::memcpy(rec.libref, "KLIB    ", 8);
      hpde_cat_t *mc = nullptr;
      if (hpdecatopen(anchor_, &rec, "SHARED  ", 2, 0, &mc) != 0) _exit(4);
      for (int i = 0; i < 100; i++)
        if (add(mc, "FORMAT", "P" + std::to_string(p) + "_" + std::to_string(i), "x") != 0) _exit(5);
      if (hpdecatclose(mc) != 0) _exit(6);
      hpchelda(anchor_, "KLIB");
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  c = open(lib, "SHARED  ", 4);
  ASSERT_NE(c, nullptr);
  int32_t n = 0;
  ASSERT_EQ(hpdecatcount(c, &n), 0);
  EXPECT_EQ(n, 200);
  const std::vector<std::string> names = listing(c, -2);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 200u);
  EXPECT_EQ(hpdecatclose(c), 0);
  EXPECT_EQ(hpchelda(anchor_, "PLIB"), 0) << pendingtext();
  hpdeconfree(o);
}

// A catalog written by a machine of the other byte order: read with its integers reversed, and changed in
// its own order.
TEST_F(CatalogServer, OtherByteOrder) {
  hpde_conopt_t *o = nullptr;
  hpde_lib_t *lib = assignlib("OLIB", &o);
  ASSERT_NE(lib, nullptr);
  {
    std::vector<char> file(HPDE_CATHDR + 20 * HPDE_CATSLOT, 0);
    auto w = [&](size_t at, int32_t v) {
      v = swap32(v);
      std::memcpy(file.data() + at, &v, 4);
    };
    w(0, 20);
    w(4, 1);
    w(8, 5);
    w(12, 1);
    for (int i = 0; i < 20; i++) w(HPDE_CATHDR + static_cast<size_t>(i) * HPDE_CATSLOT, i == 0 ? 0 : 1);
    char *s = file.data() + HPDE_CATHDR;
    w(HPDE_CATHDR + 4, 1);
    const std::string k = key("FORMAT", "THEIRS");
    std::memcpy(s + 8, k.data(), 40);
    std::memset(s + 368, ' ', 8);
    hpde_ceopen_t fr{};
    fr.lib = lib;
    fr.namelen = 5;
    std::memset(fr.name, ' ', 32);
    std::memcpy(fr.name, "OTHER", 5);
    std::memcpy(fr.type, "CATALOG ", 8);
    fr.flags = 0x2 | 0x2000;
    hpde_ce_t *h = nullptr;
    ASSERT_EQ(hpcceopn(anchor_, &h, &fr), 0) << pendingtext();
    int64_t n = static_cast<int64_t>(file.size());
    ASSERT_EQ(hpccewrt(h, file.data(), &n), 0);
    ASSERT_EQ(hpcceclo(h, 0, 0, 0), 0);
  }
  hpde_cat_t *c = open(lib, "OTHER   ", 2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->swap, 1);
  EXPECT_EQ(c->header[0], 20);
  const std::string theirs = key("FORMAT", "THEIRS");
  EXPECT_EQ(hpdecatexist(c, theirs.data()), 0) << pendingtext();
  ASSERT_EQ(add(c, "FORMAT", "OURS", "r"), 0) << pendingtext();
  int32_t n = 0;
  ASSERT_EQ(hpdecatcount(c, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(hpdecatclose(c), 0);
  // The file itself: the header's words and the new slot's status and count in the file's own order.
  hpde_ceopen_t fr{};
  fr.lib = lib;
  fr.namelen = 5;
  std::memset(fr.name, ' ', 32);
  std::memcpy(fr.name, "OTHER", 5);
  std::memcpy(fr.type, "CATALOG ", 8);
  fr.flags = 0x1;
  hpde_ce_t *h = nullptr;
  ASSERT_EQ(hpcceopn(anchor_, &h, &fr), 0);
  std::vector<char> raw(HPDE_CATHDR + 2 * HPDE_CATSLOT);
  int64_t k = static_cast<int64_t>(raw.size());
  ASSERT_EQ(hpccered(h, raw.data(), &k), 0);
  ASSERT_EQ(hpcceclo(h, 0, 0, 0), 0);
  auto r = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, raw.data() + at, 4);
    return swap32(v);
  };
  EXPECT_EQ(r(0), 20);
  EXPECT_EQ(r(4), 2);
  EXPECT_EQ(r(12), 1);
  EXPECT_EQ(r(HPDE_CATHDR + HPDE_CATSLOT), 0);
  EXPECT_EQ(r(HPDE_CATHDR + HPDE_CATSLOT + 4), 1);
  EXPECT_EQ(std::string(raw.data() + HPDE_CATHDR + HPDE_CATSLOT + 16, 4), "OURS");
  EXPECT_EQ(hpchelda(anchor_, "OLIB"), 0) << pendingtext();
  hpdeconfree(o);
}

}  // namespace
