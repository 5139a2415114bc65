// User formats read from the format library through the library layer: a test engine module loaded as
// "VORNENG " serves the catalog "FORMATS" from entry files written here in every layout. Covers the
// conversion of the layouts to equal structures, the cache with its holds and releases, the application of
// formats and informats (ranges, single values, exclusions, fuzz, OTHER, pictures, references, default
// rendering), damaged entries, two threads at once, and a 10,000-range format against a reference search.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fmteng.h"
#include "hsopt.h"
#include "optdef.h"
#include "vvgcb.h"
#include "wznum.h"
#include "xfent.h"
#include "xfload.h"
#include "xfmement.h"
#include "xfmt.h"

namespace {

namespace fs = std::filesystem;
using xfent::Entry;
using xfent::Label;
using xfent::Range;
using xfent::Writer;

struct World {
  std::string root, entries;
  pid_t owner = 0;  // set on the process's world: its scratch root goes when that process ends
  ~World() {
    std::error_code ec;
    if (owner != 0 && ::getpid() == owner) fs::remove_all(root, ec);
  }
  fmteng_state *eng = nullptr;
  std::vector<std::string> first_opts;  // the options the format library was assigned with
};

const Writer kL0{0, false, true};

xf_gcb_t *gcb() { return static_cast<xf_gcb_t *>(vvgcb()->slots[9]); }

World &world() {
  static World w = [] {
    World x;
    x.root = (fs::temp_directory_path() / ("vorn_fmtroot_" + std::to_string(::getpid()))).string();
    fs::remove_all(x.root);
    fs::create_directories(x.root + "/lib");
    fs::copy_file(VORN_FMTENG, x.root + "/lib/vorneng.so");
    x.entries = x.root + "/entries/dom/FORMATS";
    fs::create_directories(x.entries);
    setenv("VORNROOT", x.root.c_str(), 1);
    setenv("VORN_FMTENG_DIR", (x.root + "/entries").c_str(), 1);
    EXPECT_EQ(vvinit(), 0);
    // The process option table with the format server settings.
    auto *t = static_cast<hs_opttab_t *>(std::calloc(1, optblksz()));
    optlayout(t);
    optdefi(t);
    int32_t port = 5010;
    hsoptput(t, "FMTNAMEPORT", &port, 4);
    hsoptput(t, "FMTNAMENODE", "fmthost", 7);
    hsoptput(t, "FMTDOMAIN", "dom", 3);
    hsoptset(t);
    // The first load assigns the format library, with this thread's identity.
    Entry e;
    e.h.name = "FIRST";
    e.labels.push_back({6, "first"});
    e.ranges.push_back({2, 0, 0, 1, 1});
    e.h.nlabels = 1;
    xfent::write_records(x.entries + "/FIRST.FORMAT", kL0.records(e));
    xfsetident("o'neil", "staff", nullptr);
    XF_FMTCODE code = 0;
    EXPECT_EQ(xffind("FIRST", 5, 'F', nullptr, &code), 0);
    xfsetident(nullptr, nullptr, nullptr);
    void *h = dlopen((x.root + "/lib/vorneng.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) {
      auto get = reinterpret_cast<fmteng_state *(*)(void)>(dlsym(h, "fmteng_state_get"));
      x.eng = get != nullptr ? get() : nullptr;
      dlclose(h);
    }
    if (x.eng != nullptr)
      for (int i = 0; i < x.eng->nopts; i++) x.first_opts.emplace_back(x.eng->opts[i]);
    xfrelease(static_cast<int>(code & 0xFFFF), gcb(), nullptr);
    return x;
  }();
  static const bool owned = (w.owner = ::getpid(), true);
  (void)owned;
  return w;
}

void put_entry(const std::string &name, const std::string &type, const Entry &e, const Writer &w = kL0) {
  xfent::write_records(world().entries + "/" + name + "." + type, w.records(e));
}

XF_FMTCODE find(const char *name, int kind, int *rc = nullptr) {
  XF_FMTCODE code = 0;
  int r = xffind(name, static_cast<int32_t>(std::strlen(name)), kind, nullptr, &code);
  if (rc != nullptr) *rc = r;
  return r == 0 ? code : 0;
}

std::string put(XF_FMTCODE code, double v, int32_t w, int32_t d = 0, int *rc = nullptr) {
  char out[80];
  std::memset(out, '#', sizeof out);
  int r = xffmt(nullptr, &v, 8, w, d, out, 0, code);
  if (rc != nullptr) *rc = r;
  EXPECT_EQ(out[w], '#');
  return std::string(out, static_cast<size_t>(w));
}

void release_all() { xfrelease(999, gcb(), xfthrtab(&gcb()->cache, 0)); }

// A numeric format with ranges of both kinds and labels of every kind the loader rebuilds.
Entry numeric_entry() {
  Entry e;
  e.h.name = "NUMS";
  e.h.fuzz = 0.5;
  e.ranges = {{2, 0, 0, 0},  {1, 0x08, 1, 1, 5, 0.5}, {1, 0, 2, 5, 10}, {2, 0, 3, 20},
              {1, 0x04, -1, 30, 40}};
  e.labels = {{6, "zero"}, {6, "one to five"}, {8, "000,009"}, {9, "DATE"}, {6, "other"}};
  e.labels[2].fill = '*';
  e.labels[3].code = 0xFF;
  e.labels[3].width = 9;
  e.h.nlabels = 5;
  e.h.other = 5;
  e.h.sorted = 2;
  e.h.mix = 3;
  return e;
}

// The loaded structures of a code, made comparable: header bytes without the pool and OTHER address, each
// range record with its label's bytes in place of the address.
std::string dump(XF_FMTCODE code) {
  xf_ufmt_t *f = nullptr;
  EXPECT_EQ(xfuserget(code, nullptr, nullptr, &f), 0);
  if (f == nullptr) return "";
  std::string s(reinterpret_cast<const char *>(f->hdr->rec), XF_HDRLEN);
  std::memset(&s[XFH_POOL], 0, 8);
  std::memset(&s[XFH_OTHERLBL], 0, 8);
  s.replace(2, 8, "        ");  // the names differ by entry
  std::memset(&s[XFH_LONGNAME], 0, 32);
  for (int64_t i = 0; i < f->nranges + f->nfurther; i++) {
    const unsigned char *r = f->ranges[i];
    const size_t keys = r[0] == 1 ? 32 : 8;
    s += std::string(reinterpret_cast<const char *>(r), 8) + std::string(reinterpret_cast<const char *>(r + 16), keys);
    const unsigned char *l = xflabel(r);
    s += l != nullptr ? std::string(reinterpret_cast<const char *>(l), 24) : "-";
  }
  return s;
}

TEST(XfLoad, EveryLayoutLoadsToEqualStructures) {
  world();
  const Writer writers[] = {{0, false, true}, {0, true, true}, {0, false, false}, {0, true, false},
                            {1, false, true}, {1, false, false}, {2, false, true}, {2, false, false}};
  std::string first;
  for (int i = 0; i < 8; i++) {
    Entry e = numeric_entry();
    e.h.name = "LAY" + std::to_string(i);
    put_entry(e.h.name, "FORMAT", e, writers[i]);
    XF_FMTCODE c = find(e.h.name.c_str(), 'F');
    ASSERT_NE(c, 0) << i;
    std::string d = dump(c);
    if (i == 0)
      first = d;
    else
      EXPECT_EQ(d, first) << "layout " << writers[i].L << " swap " << writers[i].swap << " name "
                          << writers[i].longname;
    // And each applies alike.
    EXPECT_EQ(put(c, 3, 12), "one to five ") << i;
  }
  release_all();
}

Entry simple(const std::string &name, std::vector<Range> ranges, std::vector<Label> labels, int sorted = 2,
             int mix = 3) {
  Entry e;
  e.h.name = name;
  e.ranges = std::move(ranges);
  e.labels = std::move(labels);
  e.h.nlabels = static_cast<int64_t>(e.labels.size());
  e.h.sorted = static_cast<unsigned char>(sorted);
  e.h.mix = static_cast<unsigned char>(mix);
  return e;
}

TEST(XfUser, NumericFormats) {
  world();
  // Sorted ranges 1 to 5 (end excluded) and 5 to 10.
  put_entry("HALVES", "FORMAT", simple("HALVES", {{1, 0x08, 0, 1, 5}, {1, 0, 1, 5, 10}}, {{6, "A"}, {6, "B"}}, 2, 2));
  // One range with fuzz 0.5.
  Entry fz = simple("FUZZY", {{1, 0, 0, 1, 5, 0.5}}, {{6, "in"}});
  fz.h.fuzz = 0.5;
  put_entry("FUZZY", "FORMAT", fz);
  // Single values and ranges mixed, unsorted, with an OTHER label, a picture and a reference.
  Entry mx = simple("MIXED", {{2, 0, 0, 20}, {2, 0, 2, 7}, {1, 0, 1, 0, 10}, {1, 0, -1, 100, 200}},
                    {{6, "twenty"}, {8, "0,009"}, {9, "DATE"}, {6, "other"}}, 0);
  mx.labels[1].fill = '*';
  mx.labels[1].prefix[0] = '$';
  mx.labels[2].code = 0xFF;  // the referenced format's default decimals
  mx.labels[2].width = -1;   // and its default width (as a negative width)
  mx.h.other = 4;
  put_entry("MIXED", "FORMAT", mx);
  // Stored type 2 with a picture label: loaded and applied as type 2.
  Entry t2 = simple("PICTWO", {{1, 0, 0, 0, 1e6}}, {{8, "0,009"}});
  t2.h.type = 2;
  put_entry("PICTWO", "FORMAT", t2);

  const XF_FMTCODE halves = find("HALVES", 'F'), fuzzy = find("FUZZY", 'F'), mixed = find("MIXED", 'F'),
                   pictwo = find("PICTWO", 'F');
  ASSERT_NE(halves, 0);
  ASSERT_NE(fuzzy, 0);
  ASSERT_NE(mixed, 0);
  ASSERT_NE(pictwo, 0);
  struct Case {
    XF_FMTCODE code;
    double v;
    int32_t w, d;
    std::string want;
    int rc;
  } cases[] = {
      {halves, 5, 3, 0, "B  ", 0},  // the excluded end of 1 to 5 gives way to 5 to 10
      {halves, 4.999, 3, 0, "A  ", 0},
      {halves, 1, 3, 0, "A  ", 0},
      {halves, 10, 3, 0, "B  ", 0},
      {halves, 11, 40, 0, std::string(38, ' ') + "11", 0},  // no label, no OTHER: F in 32, best fit
      {halves, 0.25, 6, 2, "  0.25", 0},
      {halves, wzmissval('.'), 4, 0, "   .", 0},
      {fuzzy, 5.4, 4, 0, "in  ", 0},
      {fuzzy, 0.5, 4, 0, "in  ", 0},
      {fuzzy, 5.6, 4, 0, " 5.6", 0},
      {mixed, 20, 8, 0, "twenty  ", 0},
      {mixed, 7, 9, 0, "08JAN60  ", 0},    // DATE at its default width 7, blank filled to 9
      {mixed, 3, 9, 0, "   ****$3", 0},    // the picture with its prefix and fill
      {mixed, 1234, 8, 0, "other   ", 0},
      {mixed, 150, 6, 0, "other ", 0},     // a range without a label takes the OTHER label
      {pictwo, 1234, 8, 0, "   1,234", 0},
  };
  for (const auto &c : cases) {
    int rc = -9;
    EXPECT_EQ(put(c.code, c.v, c.w, c.d, &rc), c.want) << c.v;
    EXPECT_EQ(rc, c.rc) << c.v;
  }
  release_all();
}

TEST(XfUser, CharacterFormatsAndInformats) {
  world();
  // 16-character values and ranges, tested in order: a 20-character text is no 16-character single value
  // but lies between A and Z compared in full.
  Entry ch = simple("CODES", {{10, 0, 0, 0, 0, 0, "BCDEFGHIJKLMNOPQ"}, {11, 0, 1, 0, 0, 0, "A", "Z"}},
                    {{6, "bees"}, {6, "letters"}}, 0);
  ch.h.type = 11;
  put_entry("CODES", "FORMATC", ch);
  // Long values, sorted: kinds 3 and 4 with an excluded end.
  Entry lg = simple("LONGS", {{3, 0, 0, 0, 0, 0, "apple"}, {4, 0x08, 1, 0, 0, 0, "b", "d"}, {4, 0, 2, 0, 0, 0, "d", "f"}},
                    {{6, "APPLE"}, {6, "B-D"}, {6, "D-F"}}, 2, 3);
  lg.h.type = 11;
  put_entry("LONGS", "FORMATC", lg);
  const XF_FMTCODE codes = find("$CODES", 'F'), longs = find("$LONGS", 'F');
  ASSERT_NE(codes, 0);
  EXPECT_STREQ(world().eng->last_entry, "LONGS.FORMATC");  // the "$" names the type, not the entry
  ASSERT_NE(longs, 0);
  auto putc = [](XF_FMTCODE code, const std::string &t, int32_t w) {
    char out[80];
    std::memset(out, '#', sizeof out);
    xffmt(nullptr, t.data(), static_cast<int32_t>(t.size()), w, 0, out, 0, code);
    EXPECT_EQ(out[w], '#');
    return std::string(out, static_cast<size_t>(w));
  };
  EXPECT_EQ(putc(codes, "BCDEFGHIJKLMNOPQ", 8), "bees    ");
  EXPECT_EQ(putc(codes, "BCDEFGHIJKLMNOPQRSTU", 8), "letters ");
  EXPECT_EQ(putc(codes, "BCDEFGHIJKLMNOPQ    ", 8), "bees    ");  // trailing blanks change nothing
  EXPECT_EQ(putc(codes, "abc", 5), "abc  ");                      // no match: the text itself
  EXPECT_EQ(putc(longs, "apple", 6), "APPLE ");
  EXPECT_EQ(putc(longs, "c", 6), "B-D   ");
  EXPECT_EQ(putc(longs, "d", 6), "D-F   ");  // the excluded end of b to d
  EXPECT_EQ(putc(longs, "zz", 6), "zz    ");

  // A numeric informat that reads its text as a number first, with further ranges for other texts.
  Entry in = simple("INUM", {{2, 0, 0, 12}, {2, 0, 1, 7}, {3, 0, 2, 0, 0, 0, "TWELVE"}}, {{5}, {5}, {5}}, 0);
  in.h.type = 20;
  in.h.numinput = 1;
  in.h.nfurther = 1;
  in.h.upcase = 1;
  in.h.just = 1;
  in.labels[0].value = 99;
  in.labels[1].code = 1;  // fall back to the F informat
  in.labels[2].value = 12;
  put_entry("INUM", "INFMT", in);
  const XF_FMTCODE inum = find("INUM", 'I');
  ASSERT_NE(inum, 0);
  EXPECT_STREQ(world().eng->last_entry, "INUM.INFMT");
  struct Case {
    std::string text;
    double v;  // NaN: the missing value "."
    int rc;
  } cases[] = {
      {"12", 99, 0}, {"  twelve", 12, 0}, {"7", 7, 0}, {"13", 13, 0}, {"abc", NAN, 1}, {"TWELVE", 12, 0},
      {std::string(300, '1'), NAN, 1},  // cut to the 200-character work area, then read by the F informat
  };
  for (const auto &c : cases) {
    double v = 5;
    int rc = xffmt(nullptr, c.text.data(), static_cast<int32_t>(c.text.size()), 8, 0, reinterpret_cast<char *>(&v), 0,
                   inum);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (std::isnan(c.v)) {
      EXPECT_TRUE(wzismiss(v)) << c.text;
    } else {
      EXPECT_EQ(v, c.v) << c.text;
    }
  }
  release_all();
}

TEST(XfCache, KeysHoldsAndReleases) {
  world();
  Entry e = simple("ABC", {{2, 0, 0, 1}}, {{6, "informat"}});
  e.h.type = 20;
  put_entry("ABC", "INFMT", e);
  Entry f = simple("ABC", {{2, 0, 0, 1}}, {{6, "format"}});
  put_entry("ABC", "FORMAT", f);
  Entry l = simple("LONGNAME9", {{2, 0, 0, 1}}, {{6, "long"}});
  l.h.type = 20;
  put_entry("LONGNAME9", "INFMT", l);
  Entry l8 = simple("LONGNAMEX", {{2, 0, 0, 1}}, {{6, "other long"}});
  l8.h.type = 20;
  put_entry("LONGNAMEX", "INFMT", l8);

  const int assigns = world().eng->assigns;
  const XF_FMTCODE ci = find("ABC", 'I');
  ASSERT_NE(ci, 0);
  EXPECT_STREQ(world().eng->last_entry, "ABC.INFMT");
  xf_fmtent_t el{};
  ASSERT_EQ(xfuserget(ci, nullptr, &el, nullptr), 0);
  EXPECT_EQ(std::string(el.name, 32), "@ABC" + std::string(28, ' '));
  EXPECT_EQ(el.attr.maxd, el.attr.maxw - 1);
  const XF_FMTCODE cf = find("ABC", 'F');
  ASSERT_NE(cf, 0);
  EXPECT_NE(cf, ci);  // the format is not the informat's slot
  EXPECT_STREQ(world().eng->last_entry, "ABC.FORMAT");
  // Informat names of eight or more characters keep every character, so two of them load two entries.
  const XF_FMTCODE c9 = find("LONGNAME9", 'I'), cx = find("LONGNAMEX", 'I');
  ASSERT_NE(c9, 0);
  ASSERT_NE(cx, 0);
  EXPECT_NE(c9, cx);
  EXPECT_EQ(world().eng->assigns, assigns);  // the format library stays assigned

  // Two lookups: one holder, two uses; one release keeps the slot, the second frees it.
  xf_cache_t *c = &gcb()->cache;
  const int32_t s = static_cast<int32_t>(cf & 0xFFFF);
  EXPECT_EQ(find("ABC", 'F'), cf);
  EXPECT_EQ(xfslot(c, s)->holders, 1);
  xf_thrtab_t *t = xfthrtab(c, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->entries[s].uses, 2);
  EXPECT_EQ(t->entries[s].flags, 0x80);
  xfrelease(s, gcb(), nullptr);
  EXPECT_NE(xfslot(c, s)->elements, nullptr);
  xfrelease(s, gcb(), nullptr);
  EXPECT_EQ(xfslot(c, s)->elements, nullptr);  // freed by the sweep
  EXPECT_NE(xfslot(c, static_cast<int32_t>(ci & 0xFFFF))->elements, nullptr);
  // Release 999 drops every hold of the table and frees every slot nobody holds.
  release_all();
  for (int32_t i = 0; i < c->count; i++) EXPECT_EQ(xfslot(c, i)->elements, nullptr) << i;

  // The cache grows past its first slots without moving them.
  std::vector<XF_FMTCODE> many;
  for (int i = 0; i < 40; i++) {
    std::string n = "GROW" + std::to_string(i);
    put_entry(n, "FORMAT", simple(n, {{2, 0, 0, static_cast<double>(i)}}, {{6, n}}));
    many.push_back(find(n.c_str(), 'F'));
    ASSERT_NE(many.back(), 0) << n;
  }
  EXPECT_GE(c->count, 40);
  for (int i = 0; i < 40; i++) EXPECT_EQ(put(many[static_cast<size_t>(i)], i, 6), ("GROW" + std::to_string(i) + "   ").substr(0, 6));
  release_all();
}

TEST(XfLoad, DamagedEntriesAreRefused) {
  world();
  auto base = [] { return simple("DMG", {{2, 0, 0, 1}, {1, 0, 1, 2, 3}}, {{6, "one"}, {6, "two"}}); };
  struct Case {
    const char *what;
    std::vector<xfent::Bytes> recs;
    hs_rc_t rc;
  };
  std::vector<Case> cases;
  {
    auto r = kL0.records(base());
    r[0].resize(150);  // a header length the layouts do not know
    cases.push_back({"header length", r, XF_RC_DAMAGED});
  }
  {
    Entry e = base();
    e.h.nlabels = -1;
    cases.push_back({"negative label count", kL0.records(e), XF_RC_DAMAGED});
  }
  {
    Entry e = base();
    e.h.other = 3;
    cases.push_back({"OTHER beyond the labels", kL0.records(e), XF_RC_DAMAGED});
  }
  {
    Entry e = base();
    e.ranges[1].label = 2;
    cases.push_back({"label number beyond the labels", kL0.records(e), XF_RC_DAMAGED});
  }
  {
    auto r = kL0.records(base());
    r[3].resize(6);  // a text label shorter than its length says
    cases.push_back({"short label", r, XF_RC_DAMAGED});
  }
  {
    auto r = kL0.records(base());
    r[2].resize(20);  // a range record cut short
    cases.push_back({"short range", r, XF_RC_DAMAGED});
  }
  {
    auto r = kL0.records(base());
    r[1][0] = 7;  // not a range kind
    cases.push_back({"range kind", r, XF_RC_DAMAGED});
  }
  {
    auto r = kL0.records(base());
    r.pop_back();  // a label record missing
    cases.push_back({"missing label", r, XF_RC_DAMAGED});
  }
  {
    auto r = kL0.records(base());
    r.resize(2);  // range records missing
    cases.push_back({"missing range", r, XF_RC_READRNG});
  }
  {
    Entry e = base();
    e.labels[1] = Label(9, "NOSUCHFMT");
    e.labels[1].width = 5;
    cases.push_back({"unknown reference", kL0.records(e), XF_RC_NOREF});
  }
  xf_cache_t *c = &gcb()->cache;
  for (const auto &k : cases) {
    xfent::write_records(world().entries + "/DMG.FORMAT", k.recs);
    xf_loadreq_t req{};
    req.pool = -2;
    testing::internal::CaptureStdout();
    hslock(&gcb()->lock);
    hs_rc_t rc = xfload("DMG", 3, &req);
    hsunlock(&gcb()->lock);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, k.rc) << k.what;
    EXPECT_EQ(req.hdr, nullptr) << k.what;
    if (k.rc == XF_RC_NOREF) {
      EXPECT_NE(out.find("NOSUCHFMT"), std::string::npos) << out;
    }
    int rcf = 0;
    EXPECT_EQ(find("DMG", 'F', &rcf), 0) << k.what;
  }
  // A server that claims a record longer than the room it was told of.
  put_entry("DMG", "FORMAT", base());
  world().eng->oversize = 1;
  xf_loadreq_t req{};
  req.pool = -2;
  hslock(&gcb()->lock);
  EXPECT_EQ(xfload("DMG", 3, &req), XF_RC_DAMAGED);
  hsunlock(&gcb()->lock);
  world().eng->oversize = 0;
  // A missing entry: the message names it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(find("NOTTHERE", 'F'), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("The user format NOTTHERE was not found"), std::string::npos) << out;
  for (int32_t i = 0; i < c->count; i++) EXPECT_EQ(xfslot(c, i)->holders, 0) << i;
  release_all();
}

void put_old(const std::string &name, const std::string &type, const Entry &e) {
  xfent::write_records(world().entries + "/" + name + "." + type, kL0.old_records(e));
}

// Entries in the older form: ranges and labels converted to the memory form by the format's type.
TEST(XfLoad, OlderFormEntries) {
  world();
  // A numeric range 1 to 3 with fuzz 0.5, and a single value stored as a range of one value.
  Entry fz = simple("OLDFZ", {{1, 0, 0, 1, 3}, {1, 0, 1, 7, 7}, {1, 0x0C, 2, 10, 20}}, {{6, "in"}, {6, "seven"}, {6, "teens"}});
  fz.h.layout = 2;
  fz.h.fuzz = 0.5;
  put_old("OLDFZ", "FORMAT", fz);
  Entry one = fz;
  one.h.name = "OLDONE";
  one.h.fuzz = 0;
  put_old("OLDONE", "FORMAT", one);
  // LOW and HIGH: the first range starts at the lowest value, the last ends at the highest.
  Entry lh = simple("OLDLH", {{1, 0, 0, 0, 10}, {1, 0, 1, 20, 30}}, {{6, "low"}, {6, "high"}});
  lh.h.layout = 1;
  lh.h.low = '1';
  lh.h.high = 'Y';
  put_old("OLDLH", "FORMAT", lh);
  Entry nlh = lh;  // "0" in LOW and HIGH means neither
  nlh.h.name = "OLDNLH";
  nlh.h.low = '0';
  nlh.h.high = '0';
  put_old("OLDNLH", "FORMAT", nlh);
  // A character format: a range with an excluded end, a single value, a range ending at HIGH.
  Entry ch = simple("OLDCH", {{1, 0x08, 0, 0, 0, 0, "A", "M"}, {1, 0, 1, 0, 0, 0, "M", "M"}, {1, 0, 2, 0, 0, 0, "N", "Z"}},
                    {{6, "a-m"}, {6, "em"}, {6, "n-z"}});
  ch.h.type = 11;
  ch.h.layout = 2;
  ch.h.low = '1';
  ch.h.high = '1';
  put_old("OLDCH", "FORMATC", ch);
  // A stored type 2 with a picture label.
  Entry pic = simple("OLDPIC", {{1, 0, 0, 0, 1e6}}, {{8, "0,009"}});
  pic.h.type = 2;
  pic.h.layout = 2;
  put_old("OLDPIC", "FORMAT", pic);

  const XF_FMTCODE cfz = find("OLDFZ", 'F'), cone = find("OLDONE", 'F'), clh = find("OLDLH", 'F'),
                   cnlh = find("OLDNLH", 'F'), cch = find("$OLDCH", 'F'), cpic = find("OLDPIC", 'F');
  ASSERT_NE(cfz, 0);
  ASSERT_NE(cone, 0);
  ASSERT_NE(clh, 0);
  ASSERT_NE(cnlh, 0);
  ASSERT_NE(cch, 0);
  ASSERT_NE(cpic, 0);
  struct Case {
    XF_FMTCODE code;
    double v;
    std::string want;
  } cases[] = {
      {cfz, 0.5, "in   "},   {cfz, 3.5, "in   "},   {cfz, 2, "in   "},     {cfz, 0.4, "  0.4"},
      {cfz, 3.6, "  3.6"},   {cfz, 7.25, "seven"},  {cfz, 10, "   10"},     {cfz, 20, "   20"},  // excluded ends
      {cfz, 19.9, "teens"},  {cfz, 9.6, "teens"},   {cone, 7, "seven"},     {cone, 7.25, " 7.25"},
      {cone, 0.9, "  0.9"},  {clh, -1e300, "low  "}, {clh, 1e300, "high "}, {clh, 15, "   15"},
      {cnlh, -1, "   -1"},   {cnlh, 31, "   31"},   {cnlh, 25, "high "},    {cpic, 1234, "1,234"},
  };
  for (const auto &c : cases) EXPECT_EQ(put(c.code, c.v, 5), c.want) << c.v;
  // The single value became a value record; the mix counts both kinds.
  xf_ufmt_t *f = nullptr;
  ASSERT_EQ(xfuserget(cone, nullptr, nullptr, &f), 0);
  EXPECT_EQ(f->ranges[1][0], 2);
  EXPECT_EQ(f->ranges[0][0], 1);
  EXPECT_EQ(f->hdr->rec[XFH_MIX], 3);
  EXPECT_EQ(f->hdr->rec[XFH_SORTED], 1);
  EXPECT_EQ(xfh64(f->hdr, XFH_RNGBYTES), 3 * 48);
  EXPECT_EQ(xfh64(f->hdr, XFH_LBLBYTES), 3 * 48);
  ASSERT_EQ(xfuserget(cfz, nullptr, nullptr, &f), 0);
  EXPECT_EQ(f->ranges[1][0], 1);  // with fuzz a single value stays a range
  ASSERT_EQ(xfuserget(clh, nullptr, nullptr, &f), 0);
  EXPECT_EQ(f->ranges[0][1], 0x01);
  EXPECT_EQ(f->ranges[1][1], 0x02);
  EXPECT_EQ(f->hdr->rec[XFH_LOW], 0);
  EXPECT_EQ(f->hdr->rec[XFH_HIGH], 0);

  auto putc = [](XF_FMTCODE code, const std::string &t, int32_t w) {
    char out[80];
    std::memset(out, '#', sizeof out);
    xffmt(nullptr, t.data(), static_cast<int32_t>(t.size()), w, 0, out, 0, code);
    EXPECT_EQ(out[w], '#');
    return std::string(out, static_cast<size_t>(w));
  };
  const std::pair<std::string, std::string> texts[] = {
      {"C", "a-m "}, {"M", "em  "}, {"LZZ", "a-m "}, {"N", "n-z "}, {"zzz", "n-z "}, {"0", "a-m "},
  };
  for (const auto &t : texts) EXPECT_EQ(putc(cch, t.first, 4), t.second) << t.first;
  ASSERT_EQ(xfuserget(cch, nullptr, nullptr, &f), 0);
  EXPECT_EQ(f->ranges[0][0], 11);
  EXPECT_EQ(f->ranges[1][0], 10);

  // Informats: a numeric one reading numbers (upper-case "Y", justify "0"), a character one.
  Entry in = simple("OLDIN", {{1, 0, 0, 1, 3}, {1, 0, 1, 0, 0, 0, "NONE", "NONE"}}, {{5}, {5}});
  in.h.type = 20;
  in.h.layout = 2;
  in.h.numinput = 1;
  in.h.nfurther = 1;
  in.h.upcase = 'Y';
  in.h.just = '0';
  in.labels[0].value = 42;
  in.labels[1].code = 2;  // the informat fails
  put_old("OLDIN", "INFMT", in);
  Entry ic = simple("OLDIC", {{1, 0, 0, 0, 0, 0, "A", "C"}}, {{7, "abc"}});
  ic.h.type = 30;
  ic.h.layout = 2;
  put_old("OLDIC", "INFMTC", ic);
  const XF_FMTCODE cin = find("OLDIN", 'I'), cic = find("$OLDIC", 'I');
  ASSERT_NE(cin, 0);
  ASSERT_NE(cic, 0);
  ASSERT_EQ(xfuserget(cin, nullptr, nullptr, &f), 0);
  EXPECT_EQ(f->hdr->rec[XFH_UPCASE], 1);
  EXPECT_EQ(f->hdr->rec[XFH_JUST], 0);
  EXPECT_EQ(xfh64(f->hdr, XFH_LBLBYTES), 2 * 56);
  const struct {
    std::string text;
    double v;
    int rc;
  } icases[] = {{"2", 42, 0}, {"3.5", 3.5, 0}, {"none", 0, 1}};
  for (const auto &c : icases) {
    double v = 0;
    EXPECT_EQ(xffmt(nullptr, c.text.data(), static_cast<int32_t>(c.text.size()), 8, 0, reinterpret_cast<char *>(&v), 0,
                    cin),
              c.rc)
        << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.v) << c.text;
    }
  }
  char out[6];
  EXPECT_EQ(xffmt(nullptr, "B", 1, 5, 0, out, 0, cic), 0);
  EXPECT_EQ(std::string(out, 5), "abc  ");
  release_all();

  // Damaged older entries.
  auto base = [] {
    Entry e = simple("OLDDMG", {{1, 0, 0, 1, 3}, {1, 0, 1, 4, 5}}, {{6, "one"}, {6, "two"}});
    e.h.layout = 2;
    return e;
  };
  struct Dmg {
    const char *what;
    std::vector<xfent::Bytes> recs;
  };
  std::vector<Dmg> dmg;
  {
    auto r = kL0.old_records(base());
    r[1].resize(89);
    dmg.push_back({"short range", r});
  }
  {
    auto r = kL0.old_records(base());
    r[4].resize(87);
    dmg.push_back({"short label", r});
  }
  {
    auto r = kL0.old_records(base());
    r[3][40] = 41;  // a text longer than its room
    dmg.push_back({"long label text", r});
  }
  {
    auto r = kL0.old_records(base());
    r[3][41] = 0x80;  // a negative length
    dmg.push_back({"negative label length", r});
  }
  {
    Entry e = base();
    e.ranges[1].label = 2;
    dmg.push_back({"label number beyond the labels", kL0.old_records(e)});
  }
  for (const auto &k : dmg) {
    xfent::write_records(world().entries + "/OLDDMG.FORMAT", k.recs);
    xf_loadreq_t req{};
    req.pool = -2;
    hslock(&gcb()->lock);
    EXPECT_EQ(xfload("OLDDMG", 6, &req), XF_RC_DAMAGED) << k.what;
    hsunlock(&gcb()->lock);
    EXPECT_EQ(req.hdr, nullptr) << k.what;
  }
  put_old("OLDDMG", "FORMAT", base());
  xf_loadreq_t req{};
  req.pool = -2;
  hslock(&gcb()->lock);
  EXPECT_EQ(xfload("OLDDMG", 6, &req), 0);  // the same entry undamaged loads
  hsunlock(&gcb()->lock);
  if (req.newpool != nullptr) xmpooldel(req.newpool);
}

// Ranges with several labels: the label field becomes a list of its own, its numbers checked, and the
// range is written with the first label of its list; in every layout.
TEST(XfLoad, RangesWithSeveralLabels) {
  world();
  const Writer writers[] = {{0, false, true}, {0, true, true}, {1, false, true}, {2, false, false}};
  for (int w = 0; w < 4; w++) {
    Entry e = simple("MULTI" + std::to_string(w), {{2, 0, 0, 1}, {1, 0, 0, 5, 10}, {2, 0, 2, 20}},
                     {{6, "first"}, {6, "second"}, {6, "third"}});
    e.h.multi = 1;
    e.ranges[0].list = {1, 0};
    e.ranges[1].list = {2};
    put_entry(e.h.name, "FORMAT", e, writers[w]);
    Entry c = simple("MULTC" + std::to_string(w), {{3, 0, 0, 0, 0, 0, "apple"}, {4, 0, 0, 0, 0, 0, "b", "d"},
                                                   {11, 0, 0, 0, 0, 0, "x", "z"}},
                     {{6, "one"}, {6, "two"}, {6, "three"}}, 0);
    c.h.type = 11;
    c.h.multi = 1;
    c.ranges[0].list = {2, 1, 0};
    c.ranges[1].list = {1};
    c.ranges[2].list = {0, 2};
    put_entry(c.h.name, "FORMATC", c, writers[w]);
    const XF_FMTCODE cn = find(e.h.name.c_str(), 'F'), cc = find(("$" + c.h.name).c_str(), 'F');
    ASSERT_NE(cn, 0) << w;
    ASSERT_NE(cc, 0) << w;
    EXPECT_EQ(put(cn, 1, 6), "second") << w;
    EXPECT_EQ(put(cn, 7, 6), "third ") << w;
    EXPECT_EQ(put(cn, 20, 6), "third ") << w;
    xf_ufmt_t *f = nullptr;
    ASSERT_EQ(xfuserget(cn, nullptr, nullptr, &f), 0);
    ASSERT_TRUE(xfhaslist(f->ranges[0]));
    const int64_t *list;
    std::memcpy(&list, f->ranges[0] + 8, sizeof list);
    ASSERT_EQ(list[0], 2);
    const unsigned char *l1, *l2;
    std::memcpy(&l1, &list[1], 8);
    std::memcpy(&l2, &list[2], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l1) + 4, 6), "second");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l2) + 4, 5), "first");
    EXPECT_FALSE(xfhaslist(f->ranges[2]));
    char out[5];
    const std::pair<std::string, std::string> texts[] = {{"apple", "three"}, {"c", "two  "}, {"y", "one  "}};
    for (const auto &t : texts) {
      xffmt(nullptr, t.first.data(), static_cast<int32_t>(t.first.size()), 5, 0, out, 0, cc);
      EXPECT_EQ(std::string(out, 5), t.second) << t.first << " " << w;
    }
  }
  // Without several labels allowed the label field is one label number.
  Entry one = simple("MULTNO", {{2, 0, 0, 1}}, {{6, "first"}, {6, "second"}});
  one.ranges[0].list = {1};  // the field holds 1
  put_entry("MULTNO", "FORMAT", one);
  const XF_FMTCODE cno = find("MULTNO", 'F');
  ASSERT_NE(cno, 0);
  EXPECT_EQ(put(cno, 1, 6), "second");
  release_all();

  // Damaged lists.
  struct Dmg {
    const char *what;
    std::vector<xfent::Bytes> recs;
  };
  auto base = [] {
    Entry e = simple("MULTD", {{2, 0, 0, 1}, {2, 0, 1, 2}}, {{6, "a"}, {6, "b"}});
    e.h.multi = 1;
    e.ranges[1].list = {0, 1};
    return e;
  };
  std::vector<Dmg> dmg;
  {
    Entry e = base();
    e.ranges[1].list = {0, 2};
    dmg.push_back({"label number beyond the labels", kL0.records(e)});
  }
  {
    Entry e = base();
    e.ranges[1].list = {-1};
    dmg.push_back({"negative label number", kL0.records(e)});
  }
  {
    auto r = kL0.records(base());
    r[2].resize(r[2].size() - 8);  // a number missing
    dmg.push_back({"count beyond the numbers", r});
  }
  {
    auto r = kL0.records(base());
    std::memset(&r[2][8], 0, 8);  // a count of none
    dmg.push_back({"empty list", r});
  }
  for (const auto &k : dmg) {
    xfent::write_records(world().entries + "/MULTD.FORMAT", k.recs);
    xf_loadreq_t req{};
    req.pool = -2;
    hslock(&gcb()->lock);
    EXPECT_EQ(xfload("MULTD", 5, &req), XF_RC_DAMAGED) << k.what;
    hsunlock(&gcb()->lock);
    EXPECT_EQ(req.hdr, nullptr) << k.what;
  }
}

TEST(XfLoad, LibraryAssignedWithTheServerSettings) {
  const World &w = world();
  std::string all;
  for (const auto &o : w.first_opts) all += o + "|";
  EXPECT_NE(all.find("fmthost"), std::string::npos) << all;
  EXPECT_NE(all.find("5010"), std::string::npos) << all;
  EXPECT_NE(all.find("USER=\"o'neil\"|"), std::string::npos) << all;  // one token, in the other quotes
  EXPECT_NE(all.find("staff"), std::string::npos) << all;
  EXPECT_EQ(all.find("TRUST"), std::string::npos) << all;    // FMTTRUST is NO
  EXPECT_EQ(all.find("trust"), std::string::npos) << all;
  xf_srvopt_t o;
  ASSERT_EQ(xfsrvopt(&o), 0);
  EXPECT_STREQ(o.host, "fmthost");
  EXPECT_STREQ(o.domain, "dom");
  EXPECT_EQ(o.port, 5010);
  EXPECT_EQ(o.trust, 0);
  EXPECT_EQ(o.user, nullptr);
  int32_t yes = 1;
  ASSERT_EQ(hsoptput(hsopttab(), "FMTTRUST", &yes, 4), 0);
  xfsetident("ann", "grp", "mydomain");
  ASSERT_EQ(xfsrvopt(&o), 0);
  EXPECT_EQ(o.trust, 1);
  EXPECT_STREQ(o.user, "ann");
  EXPECT_STREQ(o.domain, "mydomain");
  int32_t no = 0;
  hsoptput(hsopttab(), "FMTTRUST", &no, 4);
  xfsetident(nullptr, nullptr, nullptr);
}

void *loader(void *arg) {
  auto *rounds = static_cast<int *>(arg);
  for (int i = 0; i < *rounds; i++) {
    const char *name = (i % 2) ? "THRA" : "THRB";
    XF_FMTCODE c = find(name, 'F');
    if (c == 0) return reinterpret_cast<void *>(intptr_t{1});
    if (put(c, 1, 4) != std::string(name)) return reinterpret_cast<void *>(intptr_t{2});
    xfrelease(static_cast<int>(c & 0xFFFF), gcb(), nullptr);
  }
  find("THRA", 'F');  // still held when the thread ends: released then
  return nullptr;
}

TEST(XfCache, TwoThreadsLoadAndReleaseAtOnce) {
  world();
  put_entry("THRA", "FORMAT", simple("THRA", {{2, 0, 0, 1}}, {{6, "THRA"}}));
  put_entry("THRB", "FORMAT", simple("THRB", {{2, 0, 0, 1}}, {{6, "THRB"}}));
  int rounds = 200;
  hs_thread_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, loader, &rounds, 0, &a, 0), 0);
  ASSERT_EQ(vvcrthrd(nullptr, nullptr, loader, &rounds, 0, &b, 0), 0);
  void *ra = nullptr, *rb = nullptr;
  ASSERT_EQ(hsthrjoin(a, &a, &ra), 0);
  ASSERT_EQ(hsthrjoin(b, &b, &rb), 0);
  EXPECT_EQ(ra, nullptr);
  EXPECT_EQ(rb, nullptr);
  xf_cache_t *c = &gcb()->cache;
  for (int32_t i = 0; i < c->count; i++) {
    EXPECT_EQ(xfslot(c, i)->holders, 0) << i;
    EXPECT_EQ(xfslot(c, i)->elements, nullptr) << i;  // both threads' holds went at their end
  }
}

// A sorted format of 10,000 ranges applied to 10 million random values agrees with a search of the same
// ranges by std::upper_bound, and its search by halving with the linear search on a sample.
TEST(XfUser, TenThousandRangesAgreeWithAReferenceSearch) {
  world();
  Entry e;
  e.h.name = "BIG";
  e.h.sorted = 2;
  e.h.mix = 2;
  std::vector<double> starts;
  for (int i = 0; i < 10000; i++) {
    const double lo = i * 10.0, hi = lo + (i % 3 == 0 ? 10.0 : 7.5);  // gaps after two in three ranges
    e.ranges.emplace_back(1, 0x08, i, lo, hi);
    e.labels.emplace_back(6, "L" + std::to_string(i));
    starts.push_back(lo);
  }
  e.h.nlabels = 10000;
  put_entry("BIG", "FORMAT", e);
  Entry lin = e;
  lin.h.sorted = 0;
  lin.h.name = "BIGLIN";
  put_entry("BIGLIN", "FORMAT", lin);
  const XF_FMTCODE big = find("BIG", 'F'), biglin = find("BIGLIN", 'F');
  ASSERT_NE(big, 0);
  ASSERT_NE(biglin, 0);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> dist(-50.0, 100050.0);
  char out[8], want[8], outl[8];
  long mismatches = 0;
  for (int i = 0; i < 10000000; i++) {
    double v = dist(rng);
    if (i % 1000 == 0) v = std::floor(v / 10) * 10 + (i % 3000 == 0 ? 7.5 : 0);  // exact bounds too
    xffmt(nullptr, &v, 8, 8, 0, out, 0, big);
    auto it = std::upper_bound(starts.begin(), starts.end(), v);
    const long k = static_cast<long>(it - starts.begin()) - 1;
    const double hi = k >= 0 ? starts[static_cast<size_t>(k)] + (k % 3 == 0 ? 10.0 : 7.5) : 0;
    if (k >= 0 && v < hi) {
      std::string l = "L" + std::to_string(k);
      std::memset(want, ' ', 8);
      std::memcpy(want, l.data(), l.size());
    } else {
      wzfmtf(&v, 8, 99, want);
    }
    if (std::memcmp(out, want, 8) != 0 && mismatches++ < 5)
      ADD_FAILURE() << v << " gave [" << std::string(out, 8) << "] want [" << std::string(want, 8) << "]";
    if (i % 500 == 0) {
      xffmt(nullptr, &v, 8, 8, 0, outl, 0, biglin);
      if (std::memcmp(out, outl, 8) != 0 && mismatches++ < 5)
        ADD_FAILURE() << v << " halving [" << std::string(out, 8) << "] linear [" << std::string(outl, 8) << "]";
    }
  }
  EXPECT_EQ(mismatches, 0);
  release_all();
}

// Random damage to a good entry: every byte flipped in turn and random bytes at random places; the reader
// refuses or takes each, and what it takes applies within its field.
TEST(XfLoad, MutatedEntriesNeverReadOrWritePastTheirRecords) {
  world();
  Entry e = numeric_entry();
  std::vector<unsigned char> bytes;
  for (const auto &r : Writer{2, false, true}.records(e)) {
    bytes.push_back(static_cast<unsigned char>(r.size()));
    bytes.push_back(static_cast<unsigned char>(r.size() >> 8));
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  std::mt19937 rng(11);
  int taken = 0;
  for (int round = 0; round < 3000; round++) {
    std::vector<unsigned char> b = bytes;
    if (round < static_cast<int>(b.size())) {
      b[static_cast<size_t>(round)] ^= 0xFF;
    } else {
      for (int k = 0; k < 4; k++) b[rng() % b.size()] = static_cast<unsigned char>(rng());
      b.resize(b.size() - rng() % 8);
    }
    xf_ufmt_t *f = nullptr;
    hslock(&gcb()->lock);
    hs_rc_t rc = xfmemload(b.data(), b.size(), 'F', &f);
    hsunlock(&gcb()->lock);
    if (rc != 0) continue;
    taken++;
    char out[24 + 1];
    for (double v : {0.0, 3.0, 7.0, 20.0, -5.0}) {
      out[24] = '#';
      xfuserfmt(nullptr, &v, 8, 24, 0, out, f, 3);
      ASSERT_EQ(out[24], '#');
    }
    xfmemfree(f);
  }
  EXPECT_GT(taken, 0);
}

// An entry of no labels (and so no ranges, which would name one) loads: the reader gives its scratch areas
// back as it made them, the label table of no entries included.
TEST(XfLoad, AnEntryWithoutLabelsLoads) {
  world();
  for (int16_t type : {1, 11}) {
    SCOPED_TRACE(type);
    Entry e = simple("NOLBL", {}, {}, 0);
    e.h.type = type;
    std::vector<unsigned char> bytes;
    for (const auto &r : Writer{2, false, true}.records(e)) {
      bytes.push_back(static_cast<unsigned char>(r.size()));
      bytes.push_back(static_cast<unsigned char>(r.size() >> 8));
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    xf_ufmt_t *f = nullptr;
    hslock(&gcb()->lock);
    const hs_rc_t rc = xfmemload(bytes.data(), bytes.size(), 'F', &f);
    hsunlock(&gcb()->lock);
    ASSERT_EQ(rc, 0);
    char out[8];
    const double v = 4;
    if (type == 1) {
      xfuserfmt(nullptr, &v, 8, 8, 0, out, f, 3);
    } else {
      xfuserfmt(nullptr, "ab", 2, 8, 0, out, f, 3);
    }
    xfmemfree(f);
  }
}

}  // namespace

// The header's type must be one the entry type holds. A character format whose header names a numeric
// informat would be applied as one: its 8-byte value written into a field of the format's width.
TEST(XfLoad, HeaderTypeOutsideTheEntryTypeIsRefused) {
  world();
  struct Case {
    const char *name;  // as sought: "$" names a character format or informat
    int kind;          // F format, I informat
    const char *etype;
    int16_t type;
    bool loads;
  } cases[] = {
      {"$TYC20", 'F', "FORMATC", 20, false}, {"$TYC30", 'F', "FORMATC", 30, false},
      {"$TYC1", 'F', "FORMATC", 1, false},   {"$TYC11", 'F', "FORMATC", 11, true},
      {"TYN20", 'F', "FORMAT", 20, false},   {"TYN11", 'F', "FORMAT", 11, false},
      {"TYN30", 'F', "FORMAT", 30, false},   {"TYN1", 'F', "FORMAT", 1, true},
      {"TYN2", 'F', "FORMAT", 2, true},      {"TYI1", 'I', "INFMT", 1, false},
      {"TYI11", 'I', "INFMT", 11, false},    {"TYI30", 'I', "INFMT", 30, false},
      {"TYI20", 'I', "INFMT", 20, true},     {"$TYJ20", 'I', "INFMTC", 20, false},
      {"$TYJ11", 'I', "INFMTC", 11, false},  {"$TYJ30", 'I', "INFMTC", 30, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const char *bare = c.name + (c.name[0] == '$' ? 1 : 0);
    // Ranges and labels of the header's type: only the type disagrees with the entry.
    Entry e = c.type == 11 || c.type == 30 ? simple(bare, {{10, 0, 0, 0, 0, 0, "A"}}, {{6, "ay"}}, 0)
                                           : simple(bare, {{2, 0, 0, 12}}, {{c.type == 20 ? 5 : 6, "ay"}}, 0);
    e.h.type = c.type;
    put_entry(bare, c.etype, e);
    int rc = -1;
    const XF_FMTCODE code = find(c.name, c.kind, &rc);
    EXPECT_EQ(rc, c.loads ? 0 : 1);
    if (!c.loads) continue;
    ASSERT_NE(code, 0);
    // A format that loads writes within its field.
    char out[16];
    std::memset(out, '#', sizeof out);
    xffmt(nullptr, "A", 1, 2, 0, out, 0, code);
    if (c.kind == 'F') {
      EXPECT_EQ(out[2], '#');
    }
  }
  release_all();
}

// A value label (kind 5) holds 8 bytes; in a character informat it is written within the informat's width,
// cut or blank filled like a text label, and never past the field.
TEST(XfUser, ValueLabelOfACharacterInformatStaysInItsField) {
  world();
  Entry e = simple("VALCHR", {{10, 0, 0, 0, 0, 0, "A"}}, {{5}}, 0);
  e.h.type = 30;
  e.labels[0].value = 1234.5;
  put_entry("VALCHR", "INFMTC", e);
  const XF_FMTCODE c = find("$VALCHR", 'I');
  ASSERT_NE(c, 0);
  const double v = 1234.5;
  const std::string bytes(reinterpret_cast<const char *>(&v), 8);
  for (int w : {1, 2, 7, 8, 12}) {
    SCOPED_TRACE(w);
    char out[24];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(xffmt(nullptr, "A", 1, w, 0, out, 0, c), 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(w)), (bytes + std::string(8, ' ')).substr(0, static_cast<size_t>(w)));
    EXPECT_EQ(out[w], '#');
  }
  release_all();
}

// A reference label names a format of the kind its own format applies: a format's never names an informat
// (a name with "@"), a character informat's never a numeric informat. Either would write the informat's
// 8-byte value into a field of the reference's width.
TEST(XfLoad, ReferencesToTheOtherKindAreRefused) {
  world();
  struct Case {
    const char *name;  // as sought
    int kind;
    const char *etype;
    int16_t type;
    const char *ref;
    bool loads;
  } cases[] = {
      {"RFN1", 'F', "FORMAT", 1, "@F", false},       {"$RFC1", 'F', "FORMATC", 11, "@$CHAR", false},
      {"$RFJ1", 'I', "INFMTC", 30, "F", false},      {"$RFJ2", 'I', "INFMTC", 30, "$CHAR", true},
      {"RFI1", 'I', "INFMT", 20, "$CHAR", true},     {"RFN2", 'F', "FORMAT", 1, "DATE", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const char *bare = c.name + (c.name[0] == '$' ? 1 : 0);
    Entry e = c.type == 11 || c.type == 30 ? simple(bare, {{10, 0, 0, 0, 0, 0, "1"}}, {{9, c.ref}}, 0)
                                           : simple(bare, {{2, 0, 0, 12}}, {{9, c.ref}}, 0);
    e.h.type = c.type;
    e.labels[0].width = 30;
    put_entry(bare, c.etype, e);
    int rc = -1;
    find(c.name, c.kind, &rc);
    EXPECT_EQ(rc, c.loads ? 0 : 1);
  }
  release_all();
}
