// Catalog access over the stub engine module: catalogs and entries opened, read and closed, the entry-type
// table, and failures that leave nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stubroot.h"
#include "xccat.h"
#include "xhlib.h"

namespace {

void blank(char *field, size_t n, const char *text) {
  std::memset(field, ' ', n);
  std::memcpy(field, text, std::strlen(text));
}

xc_catreq_t catreq(const char *libref, const char *name) {
  xc_catreq_t r{};
  blank(r.libref, 8, libref);
  r.namelen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(r.name, name, std::strlen(name));
  return r;
}

xc_entreq_t entreq(xc_cat_t *cat, const char *name, const char *type) {
  xc_entreq_t r{};
  r.cat = cat;
  r.namelen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(r.name, name, std::strlen(name));
  std::memcpy(r.type, type, 8);
  r.value16 = 1024;
  r.last = 1;
  return r;
}

class XcCat : public stubroot::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ASSERT_EQ(xhlassign("CATLIB  ", "VORNENG ", nullptr, 0, 0, ""), 0);
    eng->entry_records = 3;
    take();
  }
  void TearDown() override {
    xhldasgn("CATLIB  ");
    Fixture::TearDown();
  }
};

TEST_F(XcCat, EntriesAreReadAndClosedWithTheirCatalog) {
  xc_catreq_t cr = catreq("CATLIB", "FORMATS");
  xc_cat_t *cat = nullptr;
  ASSERT_EQ(xcatopen(&cr, &cat), 0);
  xc_entreq_t er = entreq(cat, "FMTA", "FORMAT  ");
  xc_entry_t *older = nullptr, *newer = nullptr;
  ASSERT_EQ(xcentopen(&er, &older), 0);
  EXPECT_EQ(std::string(eng->last_enttype, 8), "FORMAT  ");
  EXPECT_EQ(std::string(eng->last_entname, 32), "FMTA" + std::string(28, ' '));
  er = entreq(cat, "FMTB", "INFMTC  ");
  ASSERT_EQ(xcentopen(&er, &newer), 0);
  EXPECT_EQ(cat->first, newer);
  char buf[32];
  xc_readrec_t rec{buf, 0, 0};
  for (const char *want : {"REC3", "REC2", "REC1"}) {
    ASSERT_EQ(xcentread(older, &rec), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(rec.length)), want);
    EXPECT_EQ(rec.value, 9);
  }
  EXPECT_EQ(xcentread(older, &rec), hs_rc(0x00010001));  // the engine's end status
  EXPECT_EQ(xcentclose(newer, 0), 0);
  EXPECT_EQ(cat->first, older);
  EXPECT_EQ(eng->entcloses, 1);
  EXPECT_EQ(xcatclose(cat, 0), 0);  // closes the older entry too
  EXPECT_EQ(eng->entcloses, 2);
  EXPECT_EQ(eng->catcloses, 1);
}

TEST_F(XcCat, Refusals) {
  xc_catreq_t cr = catreq("CATLIB", "FORMATS");
  xc_cat_t *cat = nullptr;
  ASSERT_EQ(xcatopen(&cr, &cat), 0);
  struct Case {
    const char *name;
    const char *type;
    hs_rc_t rc;
  } cases[] = {
      {"FMTA", "format  ", hs_rc(0x80000406)},  // compared exactly: lower case is not found
      {"FMTA", "CATAMS  ", hs_rc(0x80000406)},  // not a type the system uses
      {"FMTA", "FORMAT\0\0", hs_rc(0x80000406)},  // not blank padded
      {"MISSING", "FORMATC ", hs_rc(0x80040011)},  // the engine's status
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.type, 8));
    std::memset(eng->last_enttype, 0, 8);
    xc_entreq_t er = entreq(cat, c.name, c.type);
    xc_entry_t *e = reinterpret_cast<xc_entry_t *>(1);
    EXPECT_EQ(xcentopen(&er, &e), c.rc);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(cat->first, nullptr);
    // Only a type of the table reaches the engine.
    EXPECT_EQ(eng->last_enttype[0] != 0, c.rc == hs_rc(0x80040011));
  }
  EXPECT_EQ(eng->entopens, 0);
  EXPECT_EQ(xcatclose(cat, 0), 0);
  // Catalogs the engine does not have, and librefs that are not assigned.
  cr = catreq("CATLIB", "NOSUCH");
  EXPECT_EQ(xcatopen(&cr, &cat), hs_rc(0x80040011));
  EXPECT_EQ(cat, nullptr);
  cr = catreq("NOLIB", "FORMATS");
  take();
  EXPECT_EQ(xcatopen(&cr, &cat), hs_rc(0x80040040));
  EXPECT_EQ(take(), std::vector<std::string>{"NOLIB"});
  EXPECT_EQ(eng->catopens, 1);
}

TEST_F(XcCat, OpenCatalogKeepsItsLibrary) {
  ASSERT_EQ(xhlassign("CATTMP  ", "VORNENG ", nullptr, 0, 0, ""), 0);
  xc_catreq_t cr = catreq("CATTMP", "FORMATS");
  xc_cat_t *cat = nullptr;
  ASSERT_EQ(xcatopen(&cr, &cat), 0);
  EXPECT_EQ(xhldasgn("CATTMP  "), 0);
  EXPECT_EQ(eng->deassigns, 0);
  xc_entreq_t er = entreq(cat, "FMTA", "FORMAT  ");
  xc_entry_t *e = nullptr;
  ASSERT_EQ(xcentopen(&er, &e), 0);
  EXPECT_EQ(xcatclose(cat, 0), 0);
  EXPECT_EQ(eng->deassigns, 1);
}

}  // namespace
