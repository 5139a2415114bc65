// Catalogs on a real data server: the 21st entry grows the file to 41 slots, an entry found again by its
// alias after the catalog was reopened, listings with and without hidden names, attributes, positions,
// option bits, renames and the information listing, two processes adding 1000 entries each to one catalog
// keep all 2000, and catalogs of the other byte order and of the older layout read and changed in their own
// order and layout.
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
  // Reads or writes the bytes of catalog file `name` of `lib` whole, through a utility file opened with `flags`.
  void catalog_bytes(hpde_lib_t *lib, const char *name, int32_t flags, std::vector<char> *bytes, bool write) {
    hpde_ceopen_t fr{};
    fr.lib = lib;
    fr.namelen = static_cast<int16_t>(std::strlen(name));
    std::memset(fr.name, ' ', 32);
    std::memcpy(fr.name, name, static_cast<size_t>(fr.namelen));
    std::memcpy(fr.type, "CATALOG ", 8);
    fr.flags = flags;
    hpde_ce_t *h = nullptr;
    ASSERT_EQ(hpcceopn(anchor_, &h, &fr), 0) << pendingtext();
    int64_t n = static_cast<int64_t>(bytes->size());
    if (write) {
      ASSERT_EQ(hpccewrt(h, bytes->data(), &n), 0);
    } else {
      ASSERT_EQ(hpccered(h, bytes->data(), &n), 0);
    }
    ASSERT_EQ(hpcceclo(h, 0, 0, 0), 0);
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
  // In a forked child: says on standard error which step failed and how, and ends the child with the step's
  // number as its code.
  [[noreturn]] void child_fail(const char *who, int step, hs_rc_t rc) {
    std::fprintf(stderr, "%s: step %d failed with 0x%08x: %s\n", who, step, static_cast<unsigned>(rc),
                 pendingtext().c_str());
    _exit(step);
  }
  // In a forked child: its own engine (step 2) with KLIB assigned to the server's domain as alice (step 3);
  // the libref record of KLIB, through which the child opens the catalogs.
  hpde_libref_t child_library(const char *who) {
    xh_engblk_t block{};
    int32_t result = 0;
    block.result = &result;
    if (hs_rc_t rc = vorneng(12, &block); rc != 0) child_fail(who, 2, rc);
    anchor_ = static_cast<hpde_anchor_t *>(block.anchor);
    hpde_conopt_t *mo = options("USER='alice' PASSWORD='Alice123'");
    if (hs_rc_t rc = assign("KLIB", "dom4", mo); rc != 0) child_fail(who, 3, rc);
    hpde_libref_t rec{};
    rec.lib = hpdelibfind(anchor_, "KLIB");
    std::memcpy(rec.libref, "KLIB    ", 8);
    return rec;
  }
  // Waits for the forked clients: each must end with code 0.
  static void join_children(const pid_t (&kids)[2]) {
    for (pid_t k : kids) {
      int status = 0;
      ASSERT_EQ(waitpid(k, &status, 0), k);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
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

// Two processes add 1000 entries each to one catalog: the catalog lock keeps every one of them.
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
      const char *who = p == 0 ? "writer 0" : "writer 1";
      hpde_libref_t rec = child_library(who);
      hpde_cat_t *mc = nullptr;
      if (hs_rc_t rc = hpdecatopen(anchor_, &rec, "SHARED  ", 2, 0, &mc); rc != 0) child_fail(who, 4, rc);
      for (int i = 0; i < 1000; i++)
        if (hs_rc_t rc = add(mc, "FORMAT", "P" + std::to_string(p) + "_" + std::to_string(i), "x"); rc != 0)
          child_fail(who, 5, rc);
      if (hs_rc_t rc = hpdecatclose(mc); rc != 0) child_fail(who, 6, rc);
      hpchelda(anchor_, "KLIB");
      _exit(0);
    }
  }
  join_children(kids);
  c = open(lib, "SHARED  ", 4);
  ASSERT_NE(c, nullptr);
  int32_t n = 0;
  ASSERT_EQ(hpdecatcount(c, &n), 0);
  EXPECT_EQ(n, 2000);
  const std::vector<std::string> names = listing(c, -2);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 2000u);
  EXPECT_EQ(hpdecatclose(c), 0);
  EXPECT_EQ(hpchelda(anchor_, "PLIB"), 0) << pendingtext();
  hpdeconfree(o);
}

// A client opening the catalog while another one grows it (an entry at the end, 20 free slots after it, then the
// header's counts) reads the header, the layout and the slots as one state: every open succeeds and counts no
// more entries than the writer has added.
TEST_F(CatalogServer, OpensBesideAGrowingCatalogSeeItWhole) {
  hpde_conopt_t *o = nullptr;
  hpde_lib_t *lib = assignlib("PLIB", &o);
  ASSERT_NE(lib, nullptr);
  hpde_cat_t *c = open(lib, "GROWING ", 4);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(hpdecatclose(c), 0);
  constexpr int kEntries = 630;  // 30 growths of the catalog
  pid_t kids[2];
  for (int p = 0; p < 2; p++) {
    kids[p] = fork();
    if (kids[p] == 0) {
      const char *who = p == 0 ? "writer" : "reader";
      auto die = [&](int step, hs_rc_t rc) { child_fail(who, step, rc); };
      hpde_libref_t rec = child_library(who);
      hpde_cat_t *mc = nullptr;
      if (p == 0) {
        if (hs_rc_t rc = hpdecatopen(anchor_, &rec, "GROWING ", 2, 0, &mc); rc != 0) die(4, rc);
        for (int i = 0; i < kEntries; i++)
          if (hs_rc_t rc = add(mc, "FORMAT", "W" + std::to_string(i), "x"); rc != 0) die(5, rc);
        if (hs_rc_t rc = hpdecatclose(mc); rc != 0) die(6, rc);
      } else {
        int32_t n = 0;
        for (int round = 0; round < 5000 && n < kEntries; round++) {
          if (hs_rc_t rc = hpdecatopen(anchor_, &rec, "GROWING ", 2, 0, &mc); rc != 0) die(7, rc);
          if (hs_rc_t rc = hpdecatcount(mc, &n); rc != 0) die(8, rc);
          if (n < 0 || n > kEntries) die(9, n);
          if (hs_rc_t rc = hpdecatclose(mc); rc != 0) die(10, rc);
        }
      }
      hpchelda(anchor_, "KLIB");
      _exit(0);
    }
  }
  join_children(kids);
  c = open(lib, "GROWING ", 4);
  ASSERT_NE(c, nullptr);
  int32_t n = 0;
  ASSERT_EQ(hpdecatcount(c, &n), 0);
  EXPECT_EQ(n, kEntries);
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
    ASSERT_NO_FATAL_FAILURE(catalog_bytes(lib, "OTHER", 0x2 | 0x2000, &file, true));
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
  std::vector<char> raw(HPDE_CATHDR + 2 * HPDE_CATSLOT);
  ASSERT_NO_FATAL_FAILURE(catalog_bytes(lib, "OTHER", 0x1, &raw, false));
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

std::string blank(const char *text, size_t width) {
  std::string s(text);
  s.resize(width, ' ');
  return s;
}

// Attributes of names and aliases, listing and data positions, option bits kept by the entry close, the
// record buffer of the entry, renames with their data, a listing refreshed after another handle's change,
// and the information listing.
TEST_F(CatalogServer, AttributesPositionsBitsRenamesAndInformation) {
  hpde_conopt_t *o = nullptr;
  hpde_lib_t *lib = assignlib("ALIB", &o);
  ASSERT_NE(lib, nullptr);
  hpde_cat_t *c = open(lib, "ATTR    ", 4);
  ASSERT_NE(c, nullptr);
  const std::string ka = key("FORMAT", "ALPHA"), kb = key("FORMAT", "BETA"), kg = key("SOURCE", "GAMMA");
  const std::string desc = blank("the alpha entry", 40);
  hpde_catent_t *e = nullptr;
  ASSERT_EQ(hpdecatentopen(c, ka.data(), 42, 4, desc.data(), 0, &e), 0) << pendingtext();
  for (const char *r : {"one", "three", "fifteen chars!!"}) ASSERT_EQ(hpdecatwrrec(e, r, static_cast<int32_t>(std::strlen(r)), 9), 0);
  // Option bits: the top bit of each word, a middle one, and the bounds.
  for (int32_t b : {0, 17, 32, 63}) ASSERT_EQ(hpdecatsetbit(e, b, 1), 0);
  ASSERT_EQ(hpdecatsetbit(e, 17, 0), 0);
  EXPECT_NE(hpdecatsetbit(e, 64, 1), 0);
  EXPECT_NE(hpdecatsetbit(e, -1, 1), 0);
  ASSERT_EQ(hpdecatentclose(e, 0), 0);
  ASSERT_EQ(add(c, "FORMAT", "BETA", "b"), 0);
  ASSERT_EQ(add(c, "SOURCE", "GAMMA", "g"), 0);
  ASSERT_EQ(hpdecataddalias(c, "ALPHA   ", "A1      ", "FORMAT  "), 0);

  // An update open writes the entry's data anew; dropping the update keeps the data as it was.
  ASSERT_EQ(hpdecatentopen(c, ka.data(), 0, 2, nullptr, 0, &e), 0);
  ASSERT_EQ(hpdecatwrrec(e, "replaced", 8, 1), 0);
  ASSERT_EQ(hpdecatentclose(e, 1), 0);

  // Bits come back from the slot, and read positions move as told.
  ASSERT_EQ(hpdecatentopen(c, ka.data(), 0, 1, nullptr, 0, &e), 0);
  const std::vector<std::pair<int32_t, int32_t>> bits = {{0, 1}, {1, 0}, {17, 0}, {31, 0}, {32, 1}, {63, 1}};
  for (const auto &[bit, want] : bits) {
    int32_t v = -1;
    ASSERT_EQ(hpdecattstbit(e, bit, &v), 0);
    EXPECT_EQ(v, want) << "bit " << bit;
  }
  hpde_catepos_t at{};
  int32_t len = 0;
  int16_t user = 0;
  ASSERT_EQ(hpdecatrdrecbuf(e, &len, &user), 0);
  EXPECT_EQ(std::string(e->recbuf, static_cast<size_t>(len)), "one");
  ASSERT_EQ(hpdecatenttell(e, &at), 0);
  EXPECT_EQ(at.kind, '0');
  EXPECT_EQ(at.pos, 16 + 3);
  ASSERT_EQ(hpdecatrdrecbuf(e, &len, &user), 0);
  EXPECT_EQ(std::string(e->recbuf, static_cast<size_t>(len)), "three");
  EXPECT_GE(e->reccap, 15);  // grown to the entry's largest record at once
  ASSERT_EQ(hpdecatentseek(e, &at), 0);
  ASSERT_EQ(hpdecatrdrecbuf(e, &len, &user), 0);
  EXPECT_EQ(std::string(e->recbuf, static_cast<size_t>(len)), "three");
  hpde_catepos_t start{'1', 0}, end{'2', 0};
  ASSERT_EQ(hpdecatentseek(e, &start), 0);
  ASSERT_EQ(hpdecatrdrecbuf(e, &len, &user), 0);
  EXPECT_EQ(std::string(e->recbuf, static_cast<size_t>(len)), "one");
  EXPECT_EQ(user, 9);
  ASSERT_EQ(hpdecatentseek(e, &end), 0);
  EXPECT_EQ(hpdecatrdrecbuf(e, &len, &user), HPDE_RC_DATAEND);
  pendingtext();
  ASSERT_EQ(hpdecatentclose(e, 0), 0);

  // Attributes: the name's part and the alias's part; a change of one leaves the other.
  const std::string word = blank("WORD", 8), text = blank("attribute text", 18), d2 = blank("changed", 40);
  ASSERT_EQ(hpdecatupd(c, ka.data(), word.data(), d2.data(), text.data(), 0), 0) << pendingtext();
  const std::string kalias = key("FORMAT", "A1");
  ASSERT_EQ(hpdecatupd(c, kalias.data(), nullptr, desc.data(), nullptr, 1), 0);  // the alias shown again
  int32_t maxrec = 0, flags = -1, uno = 0;
  char w8[8], d40[40], t18[18];
  ASSERT_EQ(hpdecatdesc(c, ka.data(), &maxrec, &flags, w8, d40, t18, &uno), 0);
  EXPECT_EQ(maxrec, 15);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(std::string(w8, 8), word);
  EXPECT_EQ(std::string(d40, 40), d2);
  EXPECT_EQ(std::string(t18, 18), text);
  EXPECT_EQ(uno, 42);
  ASSERT_EQ(hpdecatdesc(c, kalias.data(), &maxrec, &flags, w8, d40, t18, &uno), 0);
  EXPECT_EQ(flags, 0);  // added hidden, toggled visible
  EXPECT_EQ(std::string(d40, 40), desc);
  EXPECT_EQ(std::string(w8, 8), std::string(8, ' '));
  EXPECT_EQ(uno, 42);

  // A listing with attributes, its position saved and restored, then refreshed after a change made through
  // another handle of the same catalog.
  hpde_catlist_t *l = nullptr;
  ASSERT_EQ(hpdecatlistopen(c, -1, nullptr, &l), 0);
  std::vector<std::string> seen;
  char name[32], type[8];
  hpde_catlpos_t mark{};
  while (hpdecatlistnextx(l, name, type, &maxrec, &flags, w8, d40, t18, &uno) == 0) {
    seen.push_back(std::string(type, 8) + std::string(name, 8) + std::string(d40, 7));
    if (seen.size() == 1) {
      ASSERT_EQ(hpdecatlistgetpos(l, &mark), 0);
    }
  }
  const std::vector<std::string> want = {"FORMAT  ALPHA   changed", "FORMAT  A1      the alp",
                                         "FORMAT  BETA    b      ", "SOURCE  GAMMA   g      "};
  // The added entries have blank descriptions.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], want[0]);
  EXPECT_EQ(seen[1], want[1]);
  EXPECT_EQ(seen[2].substr(0, 16), want[2].substr(0, 16));
  EXPECT_EQ(seen[3].substr(0, 16), want[3].substr(0, 16));
  ASSERT_EQ(hpdecatlistsetpos(l, &mark), 0);
  ASSERT_EQ(hpdecatlistnext(l, name, type), 0);
  EXPECT_EQ(std::string(name, 8), "A1      ");  // the alias of the first entry comes next
  const hpde_catlpos_t fromstart{' ', 0, 0};
  ASSERT_EQ(hpdecatlistsetpos(l, &fromstart), 0);
  ASSERT_EQ(hpdecatlistnext(l, name, type), 0);
  EXPECT_EQ(std::string(name, 8), "ALPHA   ");
  int32_t changed = -1;
  ASSERT_EQ(hpdecatlistrefresh(l, &changed), 0);
  EXPECT_EQ(changed, 0);
  hpde_cat_t *ro = open(lib, "ATTR    ", 1);  // read-only: a handle of its own
  ASSERT_NE(ro, nullptr);
  ASSERT_NE(ro, c);
  EXPECT_NE(hpdecatren(ro, kb.data(), key("FORMAT", "NOPE").data()), 0);
  pendingtext();

  // Renames: onto a name in use refused; the entry and its data under the new name.
  EXPECT_EQ(hpdecatren(c, kb.data(), kg.data()), HPDE_RC_NAMEUSED);
  pendingtext();
  const std::string kd = key("FORMAT", "DELTA");
  ASSERT_EQ(hpdecatren(c, kb.data(), kd.data()), 0) << pendingtext() << all();
  EXPECT_EQ(hpdecatexist(c, kb.data()), HPDE_RC_NONAME);
  pendingtext();
  ASSERT_EQ(hpdecatentopen(ro, kd.data(), 0, 1, nullptr, 0, &e), 0) << pendingtext();
  char buf[16];
  len = sizeof buf;
  ASSERT_EQ(hpdecatrdrec(e, buf, &len, &user), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "b");
  ASSERT_EQ(hpdecatentclose(e, 0), 0);
  ASSERT_EQ(hpdecatlistrefresh(l, &changed), 0);
  EXPECT_EQ(changed, 1);
  std::vector<std::string> after;
  while (hpdecatlistnext(l, name, type) == 0) after.push_back(std::string(name, 5));
  EXPECT_EQ(after, (std::vector<std::string>{"ALPHA", "A1   ", "DELTA", "GAMMA"}));
  EXPECT_EQ(hpdecatlistclose(l), 0);

  // The information listing.
  hpde_catinfo_t *info = nullptr;
  ASSERT_EQ(hpdecatinfo(c, &info), 0);
  ASSERT_EQ(info->count, 5);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 5; i++)
    items.emplace_back(std::string(info->item[i].name, static_cast<size_t>(info->item[i].namelen)),
                       std::string(info->item[i].value, static_cast<size_t>(info->item[i].valuelen)));
  EXPECT_EQ(items[0].first, "Blocksize");
  EXPECT_EQ(items[0].second, blank(std::to_string(c->file->blocksize).c_str(), 10));
  EXPECT_EQ(items[1], std::make_pair(std::string("Number of Cache buffers"), blank("0", 10)));
  EXPECT_EQ(items[2], std::make_pair(std::string("Locking Enabled"), std::string("Yes")));
  EXPECT_EQ(items[3], std::make_pair(std::string("Number of entries"), blank("3", 10)));
  EXPECT_EQ(items[4], std::make_pair(std::string("Number of alias entries"), blank("1", 10)));
  EXPECT_EQ(hpdecatinfofree(anchor_, info), 0);
  EXPECT_EQ(hpdecatclose(ro), 0);
  EXPECT_EQ(hpdecatclose(c), 0);
  EXPECT_EQ(hpchelda(anchor_, "ALIB"), 0) << pendingtext();
  hpdeconfree(o);
}

// A catalog of the older layout (704-byte slots, the alias at 364): found by the second scan, its alias
// read, and a new entry and an alias written in 704-byte slots of its own layout.
TEST_F(CatalogServer, OlderLayout) {
  constexpr size_t kOld = HPDE_CATSLOT_OLD;
  hpde_conopt_t *o = nullptr;
  hpde_lib_t *lib = assignlib("LLIB", &o);
  ASSERT_NE(lib, nullptr);
  auto put = [](std::vector<char> *b, size_t at, int32_t v) { std::memcpy(b->data() + at, &v, 4); };
  auto get = [](const std::vector<char> &b, size_t at) {
    int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  {
    std::vector<char> bytes(HPDE_CATHDR + 20 * kOld, 0);
    put(&bytes, 0, 20);
    put(&bytes, 4, 2);  // one entry and its alias
    put(&bytes, 8, 3);
    put(&bytes, 12, 1);
    for (size_t i = 0; i < 20; i++) put(&bytes, HPDE_CATHDR + i * kOld, i == 0 ? 0 : 1);
    char *s = bytes.data() + HPDE_CATHDR;
    put(&bytes, HPDE_CATHDR + 4, 2);
    std::memcpy(s + 8, key("FORMAT", "ANCIENT").data(), 40);
    std::memcpy(s + 364, "OLDALIAS", 8);
    std::memset(s + 372 + (382 - 380), ' ', 256);
    ASSERT_NO_FATAL_FAILURE(catalog_bytes(lib, "OLD", 0x2 | 0x2000, &bytes, true));
  }
  hpde_cat_t *c = open(lib, "OLD     ", 2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->old, 1);
  EXPECT_EQ(hpdecatexist(c, key("FORMAT", "OLDALIAS").data()), 0) << pendingtext();
  ASSERT_EQ(add(c, "FORMAT", "NEWER", "n"), 0) << pendingtext();
  ASSERT_EQ(hpdecataddalias(c, "NEWER   ", "NEWALIAS", "FORMAT  "), 0) << pendingtext();
  EXPECT_EQ(hpdecatclose(c), 0);
  std::vector<char> raw(HPDE_CATHDR + 20 * kOld);
  ASSERT_NO_FATAL_FAILURE(catalog_bytes(lib, "OLD", 0x1, &raw, false));
  EXPECT_EQ(get(raw, 4), 4);  // two entries, two aliases
  const char *s0 = raw.data() + HPDE_CATHDR, *s1 = s0 + kOld;
  EXPECT_EQ(std::string(s0 + 364, 8), "OLDALIAS");  // the first slot untouched
  EXPECT_EQ(get(raw, HPDE_CATHDR + kOld), 0);
  EXPECT_EQ(get(raw, HPDE_CATHDR + kOld + 4), 2);
  EXPECT_EQ(std::string(s1 + 16, 5), "NEWER");
  EXPECT_EQ(std::string(s1 + 364, 8), "NEWALIAS");
  EXPECT_EQ(get(raw, HPDE_CATHDR + 2 * kOld), 1);  // the next slot is still a free one in its place
  c = open(lib, "OLD     ", 2);
  ASSERT_NE(c, nullptr);
  char other[8];
  ASSERT_EQ(hpdecatothername(c, "NEWALIAS", other, "FORMAT  "), 0) << pendingtext();
  EXPECT_EQ(std::string(other, 8), "NEWER   ");
  EXPECT_EQ(hpdecatclose(c), 0);
  EXPECT_EQ(hpchelda(anchor_, "LLIB"), 0) << pendingtext();
  hpdeconfree(o);
}

// A record header of an entry's data that claims more bytes than the data holds: the record is refused as
// damaged before any buffer is made for it, in either read (the entry's own buffer and the caller's), and the
// entry's buffer keeps the size it had.
TEST_F(CatalogServer, RecordLongerThanTheDataIsRefused) {
  hpde_conopt_t *o = nullptr;
  hpde_lib_t *lib = assignlib("DLIB", &o);
  ASSERT_NE(lib, nullptr);
  hpde_cat_t *c = open(lib, "DAMAGED ", 4);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(add(c, "FORMAT", "BAD", "abc"), 0) << pendingtext();
  {
    // The entry's data written again: a header claiming nearly 2 GiB, then the three bytes.
    std::vector<char> data(16 + 3, 0);
    const int32_t claim = 0x7FFFFF00, user = 3;
    std::memcpy(data.data(), &claim, 4);
    std::memcpy(data.data() + 4, &user, 4);
    std::memcpy(data.data() + 16, "abc", 3);
    hpde_ceopen_t fr{};
    std::memcpy(fr.libref, "CAT00001", 8);
    fr.lib = c->sublib;
    std::memset(fr.name, ' ', 32);
    std::memcpy(fr.name, "BAD", 3);
    fr.namelen = 3;
    std::memcpy(fr.type, "FORMAT  ", 8);
    fr.flags = 0x2 + 0x400;  // as the entry open writes its data
    hpde_ce_t *h = nullptr;
    ASSERT_EQ(hpcceopn(anchor_, &h, &fr), 0) << pendingtext();
    int64_t n = static_cast<int64_t>(data.size());
    ASSERT_EQ(hpccewrt(h, data.data(), &n), 0);
    ASSERT_EQ(hpcceclo(h, 0, 0, 0), 0);
  }
  const std::string k = key("FORMAT", "BAD");
  hpde_catent_t *e = nullptr;
  ASSERT_EQ(hpdecatentopen(c, k.data(), 0, 1, nullptr, 0, &e), 0) << pendingtext();
  int32_t len = 0;
  int16_t user = 0;
  EXPECT_EQ(hpdecatrdrecbuf(e, &len, &user), HPDE_RC_FAILED);
  EXPECT_LT(e->reccap, 1 << 20);
  pendingtext();
  ASSERT_EQ(hpdecatentclose(e, 0), 0);
  ASSERT_EQ(hpdecatentopen(c, k.data(), 0, 1, nullptr, 0, &e), 0) << pendingtext();
  std::vector<char> big(1 << 20);
  len = 0;  // no room given: the caller's buffer is not filled past the data either
  EXPECT_EQ(hpdecatrdrec(e, big.data(), &len, &user), HPDE_RC_FAILED);
  pendingtext();
  ASSERT_EQ(hpdecatentclose(e, 0), 0);
  EXPECT_EQ(hpdecatclose(c), 0);
  EXPECT_EQ(hpchelda(anchor_, "DLIB"), 0) << pendingtext();
  hpdeconfree(o);
}

// An entry whose slot claims a largest record length far beyond its data (the slot's word at 332 damaged):
// reading the records into the entry's own buffer grows it for the records the data holds, not for the
// length the slot claims, and the records read whole.
TEST_F(CatalogServer, ALargestRecordLengthBeyondTheDataIsNotTrusted) {
  hpde_conopt_t *o = nullptr;
  hpde_lib_t *lib = assignlib("MLIB", &o);
  ASSERT_NE(lib, nullptr);
  hpde_cat_t *c = open(lib, "BIGREC  ", 4);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(add(c, "FORMAT", "WIDE", "abcdef"), 0) << pendingtext();
  EXPECT_EQ(hpdecatclose(c), 0);
  std::vector<char> raw(HPDE_CATHDR + 20 * HPDE_CATSLOT);  // a new catalog's 20 slots
  ASSERT_NO_FATAL_FAILURE(catalog_bytes(lib, "BIGREC", 0x1, &raw, false));
  size_t at = 0;
  for (size_t s = HPDE_CATHDR; s + HPDE_CATSLOT <= raw.size(); s += HPDE_CATSLOT)
    if (std::string(raw.data() + s + 16, 4) == "WIDE") at = s;
  ASSERT_NE(at, 0u);
  int32_t largest = 0;
  std::memcpy(&largest, raw.data() + at + 332, 4);
  EXPECT_EQ(largest, 6);
  largest = 0x7FFFFF00;
  std::memcpy(raw.data() + at + 332, &largest, 4);
  ASSERT_NO_FATAL_FAILURE(catalog_bytes(lib, "BIGREC", 0x2, &raw, true));  // the bytes rewritten in place
  c = open(lib, "BIGREC  ", 1);
  ASSERT_NE(c, nullptr);
  const std::string k = key("FORMAT", "WIDE");
  hpde_catent_t *e = nullptr;
  ASSERT_EQ(hpdecatentopen(c, k.data(), 0, 1, nullptr, 0, &e), 0) << pendingtext();
  int32_t len = 0;
  int16_t user = 0;
  ASSERT_EQ(hpdecatrdrecbuf(e, &len, &user), 0) << pendingtext();
  EXPECT_EQ(len, 6);
  EXPECT_EQ(std::string(e->recbuf, 6), "abcdef");
  EXPECT_LT(e->reccap, 1 << 20);
  EXPECT_EQ(hpdecatrdrecbuf(e, &len, &user), HPDE_RC_DATAEND);
  pendingtext();
  ASSERT_EQ(hpdecatentclose(e, 0), 0);
  EXPECT_EQ(hpdecatclose(c), 0);
  EXPECT_EQ(hpchelda(anchor_, "MLIB"), 0) << pendingtext();
  hpdeconfree(o);
}

}  // namespace
