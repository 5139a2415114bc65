// Host catalogs against a real supervisor and data server: a catalog created and its file's bytes, the
// directory growing by 21 slots, entries written and read record by record (skip, keyed and header reads, a
// replacement in place), listings in type-then-name order with aliases and their positions, name deletes
// and renames, discards that keep an existing entry's content, refused names, the libref clear closing its
// catalogs, two processes adding entries under the catalog lock, and catalogs shared with the engine client.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "assignside.h"
#include "hpdecat.h"
#include "hpdelibreq.h"
#include "hpxcatdir.h"
#include "hpxce.h"
#include "hpxhelda.h"
#include "hpxlib.h"
#include "hpxsock.h"

namespace {

using assigntest::AssignSide;

std::string pad(const std::string &s, size_t n) {
  std::string t = s;
  t.resize(n, ' ');
  return t;
}

class HpxCatReal : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    side_ = new AssignSide;
    lib_ = hostassign(side_, "CATLIB", "");
    ASSERT_NE(lib_, nullptr);
  }
  void TearDown() override {
    closeall(lib_);
    delete side_;
    RealServer::TearDown();
  }
  hpxlibrec_t *hostassign(AssignSide *side, const char *libref, const std::string &extra) {
    hpxconopt_t *o = side->options("SERVER=localhost." + std::to_string(nsport()) +
                                   " USER='alice' PASSWORD='Alice123'" + extra);
    if (o == nullptr) return nullptr;
    hpxlibrec_t *r = side->libref(libref);
    const auto res = side->assign(r, "dom2", o);
    EXPECT_EQ(res.rc, 0) << side->logtext();
    return res.rc == 0 ? r : nullptr;
  }
  static void closeall(hpxlibrec_t *r) {
    if (r == nullptr || r->lib == nullptr) return;
    while (r->lib->catalogs != nullptr) hpxcatclose(static_cast<hpxcat_t *>(r->lib->catalogs), 0);
  }
  static hpxcatreq_t request(hpxlibrec_t *r, const std::string &name, int32_t mode) {
    hpxcatreq_t q{};
    q.namelen = static_cast<int16_t>(name.size());
    std::memset(q.name, ' ', 32);
    std::memcpy(q.name, name.data(), std::min<size_t>(name.size(), 32));
    std::memset(q.label, ' ', sizeof q.label);
    std::memcpy(q.label, "the label", 9);
    q.mode = mode;
    q.librec = r;
    return q;
  }
  hpxcat_t *open(const std::string &name, int32_t mode = 8, hs_rc_t want = -1, hpxlibrec_t *r = nullptr) {
    hpxcatreq_t q = request(r != nullptr ? r : lib_, name, mode);
    hpxcat_t *c = nullptr;
    const hs_rc_t rc = hpxcatopen(&q, &c);
    if (want != -1) EXPECT_EQ(rc, want) << side_->logtext();
    else EXPECT_TRUE(rc == 0 || rc == HPX_RC_CATNEW) << std::hex << rc << side_->logtext();
    return c;
  }
  static hpxcatdesc_t desc(hpxcat_t *cat, const std::string &name, const char *type, int32_t mode = 8) {
    hpxcatdesc_t d{};
    d.namelen = static_cast<int16_t>(name.size());
    std::memset(d.name, ' ', 32);
    std::memcpy(d.name, name.data(), name.size());
    std::memcpy(d.type, type, 8);
    d.cat = cat;
    d.mode = mode;
    d.desclen = 5;
    std::memcpy(d.desc, "about", 5);
    return d;
  }
  hpxcatent_t *entopen(hpxcat_t *cat, const std::string &name, const char *type, int32_t mode = 8) {
    hpxcatdesc_t d = desc(cat, name, type, mode);
    hpxcatent_t *e = nullptr;
    EXPECT_EQ(hpxcatentopen(&d, &e), 0) << side_->logtext();
    return e;
  }
  static hs_rc_t put(hpxcatent_t *e, const std::string &data, uint16_t a = 0, uint16_t b = 0, int32_t c = 0) {
    hpxcatrr_t rr{};
    rr.data = const_cast<char *>(data.data());
    rr.len = static_cast<int32_t>(data.size());
    rr.a = a;
    rr.b = b;
    rr.c = c;
    return hpxcatentwrite(e, &rr);
  }
  static hs_rc_t get(hpxcatent_t *e, std::string *out, int32_t mode = 0, int32_t key = 0, hpxcatrr_t *back = nullptr) {
    static char buf[4096];
    hpxcatrr_t rr{};
    rr.data = buf;
    rr.len = sizeof buf;
    rr.mode = mode;
    rr.key = key;
    const hs_rc_t rc = hpxcatentread(e, &rr);
    if (rc == 0 && out != nullptr) *out = std::string(buf, static_cast<size_t>(rr.len));
    if (back != nullptr) *back = rr;
    return rc;
  }
  // The catalog file's bytes, read as a utility file of the libref.
  std::string raw(const std::string &name) {
    hpxcerec_t r{};
    std::memcpy(r.libref, lib_->libref, 8);
    r.lib = lib_->lib;
    r.namelen = static_cast<int16_t>(name.size());
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name.data(), name.size());
    std::memcpy(r.type, "CATALOG ", 8);
    r.flags = 1;
    hpxce_t *h = nullptr;
    if (hpxceopn(nullptr, &h, &r) != 0) return "";
    std::string s(static_cast<size_t>(h->size), '\0');
    int32_t n = static_cast<int32_t>(s.size());
    hpxcered(h, s.data(), &n);
    hpxceclose(h, 0);
    s.resize(static_cast<size_t>(n));
    return s;
  }
  static int32_t word(const std::string &s, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
  }
  static std::vector<std::string> rows(hpxcatdir_t *d) {
    std::vector<std::string> out;
    hpxcatrow_t row{};
    while (hpxcatdirnext(d, &row) == 0)
      out.push_back(std::string(row.type, 8) + "|" + std::string(row.name, static_cast<size_t>(row.namelen)));
    return out;
  }
  AssignSide *side_ = nullptr;
  hpxlibrec_t *lib_ = nullptr;
};

// Mode 8 creates (0x1C013) and then opens (0): a 292-byte header with 20 slots, the mark 1 and the label,
// then 20 free slots; the header kinds and the information listing of a new catalog.
TEST_F(HpxCatReal, CreateWritesHeaderAndTwentyFreeSlots) {
  hpxcat_t *c = open("FRESH", 8, HPX_RC_CATNEW);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(hpxcatclose(c, 0), 0);
  c = open("FRESH", 8, 0);
  ASSERT_NE(c, nullptr);
  const std::string f = raw("FRESH");
  ASSERT_EQ(f.size(), 292u + 20u * 712u);
  EXPECT_EQ(word(f, 0), 20);
  EXPECT_EQ(word(f, 4), 0);
  EXPECT_EQ(word(f, 8), 0);
  EXPECT_EQ(f.substr(12, 4), std::string("\1\0\0\0", 4));  // the mark, little-endian
  EXPECT_EQ(f.substr(28, 9), "the label");
  for (int i = 0; i < 20; ++i) {
    const std::string slot = f.substr(292 + 712 * static_cast<size_t>(i), 712);
    EXPECT_EQ(word(slot, 0), 1) << i;
    EXPECT_EQ(slot.find_first_not_of('\0', 4), std::string::npos) << i;
  }
  char area[400] = {};
  EXPECT_EQ(hpxcathdrinfo(c, 7, area, nullptr), 0);
  EXPECT_EQ(std::string(area, 9), "the label");
  int32_t v = -1;
  EXPECT_EQ(hpxcathdrinfo(c, 9, &v, nullptr), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(hpxcathdrinfo(c, 2, area, nullptr), HPX_RC_CATHKIND);
  void *info = nullptr;
  ASSERT_EQ(hpxcatinfo(c, &info), 0);
  auto item = [&](int k) {
    const char *b = static_cast<const char *>(info), *name = nullptr, *val = nullptr;
    int32_t nl = 0, vl = 0;
    std::memcpy(&name, b + 32 + 32 * k, 8);
    std::memcpy(&nl, b + 40 + 32 * k, 4);
    std::memcpy(&val, b + 48 + 32 * k, 8);
    std::memcpy(&vl, b + 56 + 32 * k, 4);
    return std::string(name, static_cast<size_t>(nl)) + "=" + std::string(val, static_cast<size_t>(vl));
  };
  EXPECT_EQ(word(std::string(static_cast<const char *>(info), 784), 20), 5);
  EXPECT_EQ(item(0), "Blocksize=" + std::to_string(c->file->blksize));
  EXPECT_EQ(item(2), "Locking Enabled=No ");
  EXPECT_EQ(item(3), "Number of entries=0");
  EXPECT_EQ(item(4), "Number of alias entries=0");
  EXPECT_EQ(hpxcatinfofree(nullptr, info), 0);
}

// The 21st entry finds no free slot: it goes at the end with 20 free slots after it (20 to 41 slots).
TEST_F(HpxCatReal, TwentyFirstEntryGrowsTheDirectory) {
  hpxcat_t *c = open("GROW");
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 21; ++i) {
    hpxcatent_t *e = entopen(c, "E" + std::to_string(i), "DATA    ");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(hpxcatentclose(e, 0), 0) << side_->logtext();
  }
  const std::string f = raw("GROW");
  ASSERT_EQ(f.size(), 292u + 41u * 712u);
  EXPECT_EQ(word(f, 0), 41);
  EXPECT_EQ(word(f, 4), 21);
  EXPECT_EQ(word(f, 8), 42);  // a creation and a close each
  EXPECT_EQ(word(f, 292 + 712 * 20), 0);
  EXPECT_EQ(f.substr(292 + 712 * 20 + 16, 3), "E20");
  EXPECT_EQ(word(f, 292 + 712 * 21), 1);
  int32_t n = 0;
  EXPECT_EQ(hpxcathdrinfo(c, 4, &n, nullptr), 0);
  EXPECT_EQ(n, 21);
}

// 1000 records written, closed, read back in order; then skip, keyed reads (modes 2 and 4), header reads,
// a same-length replacement in place and a refused one of another length; a short buffer is refused.
TEST_F(HpxCatReal, RecordsWriteReadSkipKeysAndReplace) {
  hpxcat_t *c = open("RECS");
  ASSERT_NE(c, nullptr);
  hpxcatent_t *e = entopen(c, "LOG", "SOURCE  ");
  ASSERT_NE(e, nullptr);
  auto text = [](int i) { return "record " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x'); };
  auto key = [](int i) { return static_cast<uint16_t>(i / 100); };  // runs of 100 records per key
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(put(e, text(i), key(i), static_cast<uint16_t>(i), i * 3), 0);
  ASSERT_EQ(hpxcatentclose(e, 0), 0) << side_->logtext();

  e = entopen(c, "LOG", "SOURCE  ", 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(hpdecatget(e->rec + HPDE_CS_WRITES), 1000);
  size_t longest = 0;
  for (int i = 0; i < 1000; ++i) longest = std::max(longest, text(i).size());
  EXPECT_EQ(hpdecatget(e->rec + HPDE_CS_LONGEST), static_cast<int32_t>(longest));
  hpxcatrr_t rr{};
  std::string got;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(get(e, &got, 0, 0, &rr), 0) << i;
    ASSERT_EQ(got, text(i));
    ASSERT_EQ(rr.a, key(i));
    ASSERT_EQ(rr.b, i);
    ASSERT_EQ(rr.c, i * 3);
  }
  EXPECT_EQ(get(e, &got), HPX_RC_ENTEND);
  // Skip 10 from the start, then the 11th record.
  ASSERT_EQ(hpxcatentseek(e, nullptr, 1), 0);
  hpxcatrr_t sk{};
  sk.mode = 1;
  sk.skip = 10;
  ASSERT_EQ(hpxcatentread(e, &sk), 0);
  EXPECT_EQ(sk.len, 0);
  EXPECT_EQ(sk.b, 9);
  ASSERT_EQ(get(e, &got), 0);
  EXPECT_EQ(got, text(10));
  // Mode 2 passes records of other keys: it stops on the first of key 5 and leaves the position there.
  ASSERT_EQ(get(e, nullptr, 2, 5, &rr), HPX_RC_KEYSTOP);
  EXPECT_EQ(rr.b, 500);
  ASSERT_EQ(get(e, &got), 0);
  EXPECT_EQ(got, text(500));
  // Mode 4 passes the records of the key: from 501 it stops on 600.
  ASSERT_EQ(get(e, nullptr, 4, 5, &rr), HPX_RC_KEYSTOP);
  EXPECT_EQ(rr.b, 600);
  EXPECT_EQ(get(e, nullptr, 2, 77, &rr), HPX_RC_ENTEND);
  // Header only.
  ASSERT_EQ(hpxcatentseek(e, nullptr, 1), 0);
  ASSERT_EQ(get(e, nullptr, 8, 0, &rr), 0);
  EXPECT_EQ(rr.len, static_cast<int32_t>(text(0).size()));
  // A buffer shorter than the record: refused without bit 0x10 as with it.
  ASSERT_EQ(hpxcatentseek(e, nullptr, 1), 0);
  char small[4];
  for (int32_t mode : {0, 0x10}) {
    hpxcatrr_t sh{};
    sh.data = small;
    sh.len = 4;
    sh.mode = mode;
    hpxcatpos_t p{};
    ASSERT_EQ(hpxcatenttell(e, &p), 0);
    EXPECT_EQ(hpxcatentread(e, &sh), HPX_RC_RECLONG) << mode;
    ASSERT_EQ(hpxcatentseek(e, &p, 0), 0);
  }
  ASSERT_EQ(hpxcatentclose(e, 0), 0);

  // Replace record 2 in place (same length), refuse another length, and read back.
  e = entopen(c, "LOG", "SOURCE  ", 8);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(get(e, &got), 0);
  ASSERT_EQ(get(e, &got), 0);
  hpxcatpos_t at{};
  ASSERT_EQ(hpxcatenttell(e, &at), 0);
  EXPECT_EQ(at.marker, '0');
  std::string repl = text(2);
  repl[0] = 'R';
  ASSERT_EQ(put(e, repl, 9, 9, 9), 0);
  ASSERT_EQ(hpxcatentseek(e, &at, 0), 0);
  EXPECT_EQ(put(e, "another length", 1, 1, 1), HPX_RC_RECLEN);
  ASSERT_EQ(hpxcatentseek(e, nullptr, 2), 0);
  ASSERT_EQ(put(e, "appended", 0, 1000, 0), 0);
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
  e = entopen(c, "LOG", "SOURCE  ", 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(hpdecatget(e->rec + HPDE_CS_WRITES), 1002);
  for (int i = 0; i < 1001; ++i) {
    ASSERT_EQ(get(e, &got, 0, 0, &rr), 0);
    ASSERT_EQ(got, i == 2 ? repl : i == 1000 ? "appended" : text(i)) << i;
  }
  int32_t size24[6] = {};
  hpxcatdesc_t d = desc(c, "LOG", "SOURCE  ", 1);
  ASSERT_EQ(hpxcatentsize(&d, size24), 0);
  EXPECT_EQ(size24[3], static_cast<int32_t>(e->file->size));
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
}

// Three entries, one with an alias, list as four rows by type, then name, each alias after its name; a
// saved position resumes the listing at the same row, a blank marker rewinds it; hidden names are skipped
// only under "ALL     ".
TEST_F(HpxCatReal, ListingOrderAliasesAndPositions) {
  hpxcat_t *c = open("LIST");
  ASSERT_NE(c, nullptr);
  for (const auto &[n, t] : std::vector<std::pair<std::string, const char *>>{
           {"ZETA", "AAA     "}, {"BETA", "BBB     "}, {"ALPHA", "AAA     "}}) {
    hpxcatent_t *e = entopen(c, n, t);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(hpxcatentclose(e, 0), 0);
  }
  hpxcatdesc_t d = desc(c, "ZETA", "AAA     ");
  ASSERT_EQ(hpxcatalias(&d, "ZA      "), 0) << side_->logtext();
  hpxcatdir_t *l = nullptr;
  ASSERT_EQ(hpxcatdiropen(c, "ALL     ", &l), 0);
  const std::vector<std::string> want = {"AAA     |ALPHA", "AAA     |ZETA", "AAA     |ZA", "BBB     |BETA"};
  EXPECT_EQ(rows(l), want);
  hpxcatrow_t row{};
  EXPECT_EQ(hpxcatdirnext(l, &row), HPX_RC_LISTDONE);
  // Two rows, save, one more, back: the same row again.
  hpxcatlpos_t p{};
  p.marker = ' ';
  ASSERT_EQ(hpdecatdirseek(l, &p), 0);
  ASSERT_EQ(hpxcatdirnext(l, &row), 0);
  ASSERT_EQ(hpxcatdirnext(l, &row), 0);
  ASSERT_EQ(hpdecatdirtell(l, &p), 0);
  ASSERT_EQ(hpxcatdirnext(l, &row), 0);
  const std::string third(row.name, static_cast<size_t>(row.namelen));
  EXPECT_EQ(third, "ZA");
  ASSERT_EQ(hpdecatdirseek(l, &p), 0);
  ASSERT_EQ(hpxcatdirnext(l, &row), 0);
  EXPECT_EQ(std::string(row.name, static_cast<size_t>(row.namelen)), third);
  // BETA hidden: gone from "ALL     " after a refresh, there under another selector.
  hpxcatdesc_t b = desc(c, "BETA", "BBB     ");
  int32_t hidden = 0x10;
  ASSERT_EQ(hpxcatentset(&b, nullptr, 3, &hidden), 0);
  int32_t one = 0;
  ASSERT_EQ(hpxcatdirrefresh(l, &one, nullptr, nullptr), 0);
  EXPECT_EQ(one, 1);
  EXPECT_EQ(rows(l).size(), 3u);
  hpxcatdir_t *all = nullptr;
  ASSERT_EQ(hpxcatdiropen(c, "DATA    ", &all), 0);
  EXPECT_EQ(rows(all).size(), 4u);
  EXPECT_EQ(hpxcatdirclose(all), 0);
  EXPECT_EQ(hpxcatdirclose(l), 0);
  // The entry's information by its alias is the alias view.
  hpxcatdesc_t za = desc(c, "ZA", "AAA     ");
  char area[400] = {};
  ASSERT_EQ(hpxcatentinfo(&za, nullptr, 8, area), 0);
  EXPECT_EQ(std::string(area + 10, 8), "ZA      ");
  EXPECT_EQ(hpxcatentinfo(&za, nullptr, 4, area), HPX_RC_NOTSERVED);
  char other[8];
  ASSERT_EQ(hpxcatentpartner(&za, other), 0);
  EXPECT_EQ(std::string(other, 8), "ZETA    ");
  hpxcatdesc_t al = desc(c, "ALPHA", "AAA     ");
  ASSERT_EQ(hpxcatentpartner(&al, other), 0);
  EXPECT_EQ(std::string(other, 8), "        ");
}

// A delete by the alias removes only the alias; a rename to the entry's own alias leaves it under the new
// name without alias, and its content moves with it; a missing name answers 0x8001C006 with four inserts.
TEST_F(HpxCatReal, DeleteByAliasAndRenameToOwnAlias) {
  hpxcat_t *c = open("NAMES");
  ASSERT_NE(c, nullptr);
  hpxcatent_t *e = entopen(c, "LONGNAME", "DATA    ");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(put(e, "payload"), 0);
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
  hpxcatdesc_t d = desc(c, "LONGNAME", "DATA    ");
  ASSERT_EQ(hpxcatalias(&d, "LN      "), 0);
  hpxcatdesc_t byalias = desc(c, "LN", "DATA    ");
  ASSERT_EQ(hpxcatentdel(&byalias, nullptr, 0), 0) << side_->logtext();
  EXPECT_EQ(hpxcatentexis(&d), 0);
  side_->clear();
  EXPECT_EQ(hpxcatentexis(&byalias), HPX_RC_NOENTRY);
  // Again with an alias, then renamed to it.
  ASSERT_EQ(hpxcatalias(&d, "LN      "), 0);
  ASSERT_EQ(hpxcatentren(&d, &byalias), 0) << side_->logtext();
  EXPECT_EQ(hpxcatentexis(&d), HPX_RC_NOENTRY);
  ASSERT_EQ(hpxcatentexis(&byalias), 0);
  hpxcatdir_t *l = nullptr;
  ASSERT_EQ(hpxcatdiropen(c, "ALL     ", &l), 0);
  EXPECT_EQ(rows(l), std::vector<std::string>{"DATA    |LN"});
  hpxcatdirclose(l);
  e = entopen(c, "LN", "DATA    ", 1);
  ASSERT_NE(e, nullptr);
  std::string got;
  ASSERT_EQ(get(e, &got), 0);
  EXPECT_EQ(got, "payload");
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
  // Deleting the last name frees the slot, content and all.
  ASSERT_EQ(hpxcatentdel(&byalias, nullptr, 1), 0) << side_->logtext();
  const std::string f = raw("NAMES");
  EXPECT_EQ(word(f, 292), 1);
  side_->clear();
  hpxcatdesc_t gone = desc(c, "LN", "DATA    ", 1);
  hpxcatent_t *none = nullptr;
  EXPECT_EQ(hpxcatentopen(&gone, &none), HPX_RC_NOENTRY);
  EXPECT_EQ(none, nullptr);
}

// A discarding close of an entry that existed keeps its content, for an open in place (mode 8) and for a
// replacing open (mode 2); a discarded new entry leaves no name behind.
TEST_F(HpxCatReal, DiscardKeepsAnExistingEntrysContent) {
  hpxcat_t *c = open("DISC");
  ASSERT_NE(c, nullptr);
  hpxcatent_t *e = entopen(c, "KEEP", "DATA    ");
  ASSERT_NE(e, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(put(e, "rec" + std::to_string(i)), 0);
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
  for (int32_t mode : {8, 2}) {
    e = entopen(c, "KEEP", "DATA    ", mode);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(hpxcatentseek(e, nullptr, 2), 0);
    ASSERT_EQ(put(e, "dropped"), 0);
    EXPECT_EQ(hpxcatentclose(e, 1), 0) << mode << side_->logtext();
    e = entopen(c, "KEEP", "DATA    ", 1);
    ASSERT_NE(e, nullptr);
    std::string got;
    int n = 0;
    while (get(e, &got) == 0) {
      if (n < 5) {
        EXPECT_EQ(got, "rec" + std::to_string(n)) << mode;
      }
      ++n;
    }
    // In place the appended record is written already (5 + 1); a replacing open's new file is dropped
    // whole, and the content stays as it was before that open (6).
    EXPECT_EQ(n, 6) << mode;
    ASSERT_EQ(hpxcatentclose(e, 0), 0);
  }
  e = entopen(c, "NEWONE", "DATA    ");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(put(e, "x"), 0);
  ASSERT_EQ(hpxcatentclose(e, 1), 0);
  hpxcatdesc_t d = desc(c, "NEWONE", "DATA    ");
  side_->clear();
  EXPECT_EQ(hpxcatentexis(&d), HPX_RC_NOENTRY);
  int32_t names = -1;
  ASSERT_EQ(hpxcathdrinfo(c, 4, &names, nullptr), 0);
  EXPECT_EQ(names, 1);
}

// A catalog of the other byte order is refused with (611,229); a catalog opened for input refuses entry
// changes (0x8001C007); header kind 1 gives the counter, the value and the label; a close under VORNCOPN=no
// still frees the handle and sets the library's catalog-open flag.
TEST_F(HpxCatReal, ForeignOrderReadOnlyAndClose) {
  hpxcat_t *c = open("SWAPPED");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(hpxcatclose(c, 0), 0);
  std::string f = raw("SWAPPED");
  ASSERT_EQ(f.size(), 292u + 20u * 712u);
  f.replace(12, 4, std::string("\0\0\0\1", 4));
  {
    hpxcerec_t r{};
    std::memcpy(r.libref, lib_->libref, 8);
    r.lib = lib_->lib;
    r.namelen = 7;
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, "SWAPPED", 7);
    std::memcpy(r.type, "CATALOG ", 8);
    r.flags = 8;
    hpxce_t *h = nullptr;
    ASSERT_EQ(hpxceopn(nullptr, &h, &r), 0);
    int32_t n = 16;
    ASSERT_EQ(hpxcewrite(h, f.data(), &n), 0);
    ASSERT_EQ(hpxceclose(h, 0), 0);
  }
  side_->clear();
  EXPECT_EQ(open("SWAPPED", 2, HPX_RC_FAILED), nullptr);
  EXPECT_NE(side_->logtext().find("Catalog format not read from one machine architecture to another."),
            std::string::npos) << side_->logtext();
  EXPECT_EQ(lib_->lib->catalogs, nullptr);

  c = open("RO");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(hpxcatclose(c, 0), 0);
  c = open("RO", 1, 0);
  ASSERT_NE(c, nullptr);
  hpxcatdesc_t d = desc(c, "NEW", "DATA    ", 8);
  hpxcatent_t *e = nullptr;
  EXPECT_EQ(hpxcatentopen(&d, &e), HPX_RC_CATREAD);
  EXPECT_EQ(e, nullptr);
  char area[400] = {};
  EXPECT_EQ(hpxcatentset(&d, nullptr, 15, area), 0);
  ASSERT_EQ(hpxcathdrinfo(c, 1, area, nullptr), 0);
  EXPECT_EQ(std::string(area + 44, 9), "the label");
  EXPECT_EQ(word(std::string(area, 400), 304), 0);
  side_->host.settings["VORNCOPN"] = "no";
  EXPECT_EQ(lib_->lib->nocatopen, 0);
  EXPECT_EQ(hpxcatclose(c, 0), 0);
  EXPECT_EQ(lib_->lib->nocatopen, 1);
  EXPECT_EQ(lib_->lib->catalogs, nullptr);
}

// The information and change kinds: a description, the hidden bit, times and the attribute block changed by
// descriptor and read back through an open handle; an alias added while the entry is open reaches the
// handle, whose close keeps it; a rename to another type whose name is the alias makes the old name the alias.
TEST_F(HpxCatReal, InformationChangesAliasOnOpenEntryAndRenameAcrossTypes) {
  hpxcat_t *c = open("KINDS");
  ASSERT_NE(c, nullptr);
  hpxcatdesc_t d = desc(c, "ITEM", "DATA    ");
  std::memcpy(d.attr, "attribute-block-18", 18);
  d.user = 77;
  hpxcatent_t *e = nullptr;
  ASSERT_EQ(hpxcatentopen(&d, &e), 0);
  ASSERT_EQ(put(e, "0123456789"), 0);
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
  // Kind 5 changes the description, kind 9 the creation time, kind 3 the hidden bit.
  char area[400] = {};
  const int16_t dl = 11;
  std::memcpy(area, &dl, 2);
  std::memcpy(area + 2, "new remarks", 11);
  ASSERT_EQ(hpxcatentset(&d, nullptr, 5, area), 0) << side_->logtext();
  const double t = 1234.5;
  ASSERT_EQ(hpxcatentset(&d, nullptr, 9, &t), 0);
  const int32_t hidden = 0x10 | 0x1;  // only bit 0x10 is taken
  ASSERT_EQ(hpxcatentset(&d, nullptr, 3, &hidden), 0);
  e = entopen(c, "ITEM", "DATA    ", 1);
  ASSERT_NE(e, nullptr);
  char out[400];
  std::memset(out, 0x55, sizeof out);
  ASSERT_EQ(hpxcatentinfo(nullptr, e, 1, out), 0);
  EXPECT_EQ(std::string(out, 8), std::string(8, '\x55'));  // bytes 0 to 7 are the host's
  int16_t nl = 0;
  std::memcpy(&nl, out + 8, 2);
  EXPECT_EQ(nl, 4);
  EXPECT_EQ(std::string(out + 10, 4), "ITEM");
  double created = 0;
  std::memcpy(&created, out + 64, 8);
  EXPECT_EQ(created, 1234.5);
  int32_t flags = 0, size = 0, longest = 0;
  std::memcpy(&flags, out + 80, 4);
  std::memcpy(&size, out + 88, 4);
  std::memcpy(&longest, out + 92, 4);
  EXPECT_EQ(flags, 0x10);
  EXPECT_EQ(size, 26);
  EXPECT_EQ(longest, 10);
  int16_t user = 0, got = 0;
  std::memcpy(&user, out + 96, 2);
  EXPECT_EQ(user, 77);
  EXPECT_EQ(std::string(out + 102, 18), "attribute-block-18");
  std::memcpy(&got, out + 124, 2);
  EXPECT_EQ(std::string(out + 126, static_cast<size_t>(got)), "new remarks");
  int32_t size24[6] = {};
  ASSERT_EQ(hpxcatentinfo(nullptr, e, 14, size24), 0);
  EXPECT_EQ(size24[3], 26);
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
  // An alias added while the entry is open for update: the handle's close writes it back with the alias.
  e = entopen(c, "ITEM", "DATA    ", 8);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(hpxcatalias(&d, "IT      "), 0);
  EXPECT_EQ(std::string(e->rec + HPDE_CS_ALIAS, 8), "IT      ");
  EXPECT_EQ(hpdecatget(e->rec + HPDE_CS_REFS), 2);
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
  hpxcatdesc_t it = desc(c, "IT", "DATA    ");
  EXPECT_EQ(hpxcatentexis(&it), 0);
  // Renamed to another type under the alias's name: the old name becomes the alias.
  hpxcatdesc_t nd = desc(nullptr, "IT", "OTHER   ");
  ASSERT_EQ(hpxcatentren(&d, &nd), 0) << side_->logtext();
  EXPECT_EQ(nd.cat, c);
  hpxcatdir_t *l = nullptr;
  ASSERT_EQ(hpxcatdiropen(c, "EVERY   ", &l), 0);
  EXPECT_EQ(rows(l), (std::vector<std::string>{"OTHER   |IT", "OTHER   |ITEM"}));
  hpxcatdirclose(l);
  e = entopen(c, "IT", "OTHER   ", 1);
  ASSERT_NE(e, nullptr);
  std::string rec;
  ASSERT_EQ(get(e, &rec), 0);
  EXPECT_EQ(rec, "0123456789");
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
}

// Names that would reach a directory outside the library are refused before anything is sent.
TEST_F(HpxCatReal, NamesLeavingTheLibraryAreRefused) {
  for (const char *bad : {"../x", "a/b", "a\\b", "..", "x\ty"}) {
    const int64_t sends = lib_->lib->sock->sends;
    hpxcatreq_t q = request(lib_, bad, 8);
    hpxcat_t *c = nullptr;
    EXPECT_EQ(hpxcatopen(&q, &c), HPX_RC_FAILED) << bad;
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(lib_->lib->sock->sends, sends) << bad;
  }
  int32_t len = 0;
  char *p = nullptr;
  hpxcatpath("/d", 2, pad("../up", 32).c_str(), &len, &p);
  EXPECT_EQ(p, nullptr);
  hpxcatpath("/d/", 3, pad("CAT ONE", 32).c_str(), &len, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), "/d/.CAT");
  EXPECT_EQ(len, 8);
  mcnfree(p);
}

// Clearing the libref closes its catalogs (and their entries) with it: nothing of them is left.
TEST_F(HpxCatReal, LibrefClearClosesItsCatalogs) {
  hpxcat_t *c = open("CLEAR");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(open("CLEAR2"), nullptr);
  ASSERT_NE(entopen(c, "OPEN", "DATA    "), nullptr);
  EXPECT_EQ(hpxhelda(&side_->desc, lib_, &side_->ctx), 0) << side_->logtext();
  EXPECT_EQ(lib_->lib, nullptr);
  // The fixture's end finds no block of the catalogs, their directories, files or entry left.
}

// Two processes of their own, each with a LOCKING libref, add 500 entries each to one catalog: every
// creation is made under the catalog lock, so none is lost and the header counts 1000.
TEST_F(HpxCatReal, TwoProcessesAddEntriesUnderTheLock) {
  hpxcat_t *c = open("SHARED");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(hpxcatclose(c, 0), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 1;
      {
        auto *side = new AssignSide;
        hpxlibrec_t *r = hostassign(side, "LOCKLIB", " LOCKING=YES");
        if (r != nullptr && r->lib->locking == 1) {
          hpxcatreq_t q = request(r, "SHARED", 2);
          hpxcat_t *sc = nullptr;
          if (hpxcatopen(&q, &sc) == 0) {
            status = 0;
            for (int i = 0; i < 500 && status == 0; ++i) {
              hpxcatdesc_t d = desc(sc, "P" + std::to_string(k) + "_" + std::to_string(i), "DATA    ");
              hpxcatent_t *e = nullptr;
              if (hpxcatentopen(&d, &e) != 0 || hpxcatentclose(e, 0) != 0) status = 2;
            }
            closeall(r);
          }
        }
        delete side;
      }
      _exit(status);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  c = open("SHARED", 1, 0);
  ASSERT_NE(c, nullptr);
  int32_t names = 0;
  ASSERT_EQ(hpxcathdrinfo(c, 4, &names, nullptr), 0);
  EXPECT_EQ(names, 1000);
  EXPECT_EQ(c->dir->count, 1000);
}

// A catalog the engine client wrote (entries, records, an alias) is read and changed here, and the engine
// client then reads the entry added here: one file format for both.
TEST_F(HpxCatReal, SharedWithTheEngineClient) {
  hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123'");
  ASSERT_EQ(RealServer::assign("ENGLIB", "dom2", o), 0) << all() << pendingtext();
  hpde_lib_t *el = hpdelibfind(anchor_, "ENGLIB");
  ASSERT_NE(el, nullptr);
  hpde_libref_t rec{};
  std::memcpy(rec.libref, "ENGLIB  ", 8);
  rec.lib = el;
  hpde_cat_t *ec = nullptr;
  ASSERT_EQ(hpdecatopen(anchor_, &rec, "MIXED   ", 4, 0, &ec), 0) << pendingtext();
  for (const char *n : {"FROMENG", "SECOND"}) {
    const std::string k = pad("DATA", 8) + pad(n, 32);
    hpde_catent_t *e = nullptr;
    ASSERT_EQ(hpdecatentopen(ec, k.data(), 7, 4, nullptr, 0, &e), 0) << pendingtext();
    const std::string r = std::string("written by ") + n;
    ASSERT_EQ(hpdecatwrrec(e, r.data(), static_cast<int32_t>(r.size()), 3), 0);
    ASSERT_EQ(hpdecatentclose(e, 0), 0) << pendingtext();
  }
  ASSERT_EQ(hpdecataddalias(ec, "SECOND  ", "SEC     ", "DATA    "), 0) << pendingtext();
  ASSERT_EQ(hpdecatclose(ec), 0);

  hpxcat_t *c = open("MIXED", 8, 0);
  ASSERT_NE(c, nullptr);
  hpxcatdir_t *l = nullptr;
  ASSERT_EQ(hpxcatdiropen(c, "DATA    ", &l), 0);
  EXPECT_EQ(rows(l), (std::vector<std::string>{"DATA    |FROMENG", "DATA    |SECOND", "DATA    |SEC"}));
  hpxcatdirclose(l);
  hpxcatent_t *e = entopen(c, "SEC", "DATA    ", 1);  // by the alias
  ASSERT_NE(e, nullptr);
  std::string got;
  hpxcatrr_t rr{};
  ASSERT_EQ(get(e, &got, 0, 0, &rr), 0) << side_->logtext();
  EXPECT_EQ(got, "written by SECOND");
  EXPECT_EQ(rr.a, 3);
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
  e = entopen(c, "FROMHOST", "DATA    ");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(put(e, "written by the host", 5), 0);
  ASSERT_EQ(hpxcatentclose(e, 0), 0);
  ASSERT_EQ(hpxcatclose(c, 0), 0);

  ASSERT_EQ(hpdecatopen(anchor_, &rec, "MIXED   ", 1, 0, &ec), 0) << pendingtext();
  int32_t count = 0;
  ASSERT_EQ(hpdecatcount(ec, &count), 0);
  EXPECT_EQ(count, 4);  // the engine client counts its alias as a name
  const std::string k = pad("DATA", 8) + pad("FROMHOST", 32);
  hpde_catent_t *ee = nullptr;
  ASSERT_EQ(hpdecatentopen(ec, k.data(), 0, 1, nullptr, 0, &ee), 0) << pendingtext();
  char buf[64];
  int32_t len = sizeof buf;
  int16_t user = 0;
  ASSERT_EQ(hpdecatrdrec(ee, buf, &len, &user), 0) << pendingtext();
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "written by the host");
  EXPECT_EQ(user, 5);
  ASSERT_EQ(hpdecatentclose(ee, 0), 0);
  ASSERT_EQ(hpdecatclose(ec), 0);
}

}  // namespace
