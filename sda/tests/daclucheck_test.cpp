// Member validation of dynamic clusters: table pairs that differ in one attribute each, with the check's
// number and name in the CLUREJECT line, the refusal and the reject reason the candidate's header carries;
// the differences that pass (letter case, uncompressed codecs, cluster bits); index matching by name, the
// index query failure, and the stored constraints compared as WHERE texts.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dastrpset.h"
#include "ixfile.h"
#include "whtree.h"

using namespace dactest;

namespace {

class CluCheck : public datest::LibTest {
 protected:
  void TearDown() override {
    for (da_cluent_t &e : open_) dacluclose(&e);
    datest::LibTest::TearDown();
  }
  // A plain table of the test columns; `edit` changes the descriptors before they are defined.
  void table(const char *name, const std::function<void(std::vector<da_namestr_t> &)> &edit = nullptr) {
    da_openreq_t r = datest::request(name, 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.dmrows = 64;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    if (edit) edit(c.d);
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    append(fid, 1, 10);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  void index(const char *table, const char *ix, uint32_t flags) {
    da_openreq_t r = datest::request(table, 4);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    da_idxname_t n;
    n.len = static_cast<uint16_t>(std::strlen(ix));
    std::memcpy(n.name, ix, n.len);
    const int32_t col[1] = {1};
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &n, flags, 1, col, nullptr, nullptr, 10, &h), 0);
    std::vector<uint8_t> buf(10 * kRowLen);
    for (int i = 0; i < 10; ++i) row(buf.data() + i * kRowLen, 1 + i, "x");
    int32_t k = 10;
    ASSERT_EQ(h->IXADD(h, buf.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, 10, &st), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  void constraint(const char *table, const char *column, double v) {
    whtest::Writer w;
    w.head();
    w.op(WH_CLT, 2);
    w.name(WH_NAME, column);
    w.litn(v);
    w.tag();
    da_openreq_t r = datest::request(table, 4);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dastrpset(fid, nullptr, 0), 0);
    ASSERT_EQ(dastrpset(fid, w.b.data(), static_cast<int32_t>(w.b.size())), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  da_cluent_t *entry(const char *name) {
    da_memname_t n;
    n.len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(n.name, name, n.len);
    open_.emplace_back();
    EXPECT_EQ(dacluopen(lib, &n, &open_.back(), nullptr), 0) << name;
    return &open_.back();
  }
  // Runs the check, giving its status and the log it wrote.
  hs_rc_t check(da_cluent_t *r, da_cluent_t *a, std::string *log) {
    testing::internal::CaptureStdout();
    const hs_rc_t rc = daclucheck(r, a);
    *log = testing::internal::GetCapturedStdout();
    return rc;
  }
  std::deque<da_cluent_t> open_;
};

std::string rejected(int num, const char *name, const char *ref, const char *app) {
  return "CLUREJECT:(" + std::to_string(num) + ") " + name + " CHECK FAILED: Ref=" + ref + " App=" + app;
}

// One attribute changed in the candidate's in-memory header or column descriptors per case; the reference
// is the same table layout. The change is undone after the check, so the close writes what was stored.
TEST_F(CluCheck, EachAttributeIsCheckedInTurn) {
  table("R");
  table("A");
  da_cluent_t *r = entry("R"), *a = entry("A");
  using H = da_dshdr_t;
  using V = std::vector<da_namestr_t *>;
  struct Case {
    int num;
    const char *name;
    std::function<void(H &, H &, V &, V &)> edit;  // reference header, candidate header, their columns
  } cases[] = {
      {155, "TABLE:ODSRECLEN", [](H &, H &h, V &, V &) { h.storedrowlen += 8; }},
      {158, "TABLE:IORECLEN", [](H &, H &h, V &, V &) { h.rowlen += 8; }},
      {161, "TABLE:OBSLEN", [](H &, H &h, V &, V &) { h.rowlen2 += 8; }},
      {164, "TABLE:NVAR", [](H &, H &h, V &, V &) { h.ncols = 3; }},
      {167, "TABLE:NINDEXES", [](H &, H &h, V &, V &) { h.nidx = 1; }},
      {170, "TABLE:DSORG", [](H &, H &h, V &, V &) { h.valB = 7; }},
      {173, "TABLE:SEMTYPE", [](H &, H &h, V &, V &) { h.org = 3; }},
      {176, "TABLE:DSTYPE", [](H &, H &h, V &, V &) { std::memcpy(h.memtype, "VIEW    ", 8); }},
      {192, "TABLE:ENCODING_CEI", [](H &, H &h, V &, V &) { h.encnum += 1; }},
      {195, "TABLE:LANG", [](H &, H &h, V &, V &) { h.valG ^= 0x41; }},
      {198, "TABLE:LTYPE", [](H &, H &h, V &, V &) { h.valH += 1; }},
      {205, "TABLE:FLAGS", [](H &, H &h, V &, V &) { h.flags ^= 0x10; }},
      {205, "TABLE:FLAGS", [](H &, H &h, V &, V &) { h.flags |= DA_HF_STEXT; }},  // only one has a constraint
      {243, "TABLE:ZORPW", [](H &, H &h, V &, V &) { h.access[3] ^= 1; }},
      {285, "NAMESTR:NAME", [](H &, H &, V &, V &v) { v[1]->namelen = 2; }},
      {294, "NAMESTR:LABEL", [](H &, H &, V &, V &v) { v[0]->labellen = 1; v[0]->label = "L"; }},
      {303, "NAMESTR:NFORM", [](H &, H &, V &, V &v) { v[0]->formlen = 4; v[0]->format = "BEST"; }},
      {312, "NAMESTR:NIFORM", [](H &, H &, V &, V &v) { v[1]->iformlen = 1; v[1]->informat = "$"; }},
      {321, "NAMESTR:NPOS", [](H &, H &, V &, V &v) { v[1]->npos += 1; }},
      {324, "NAMESTR:NPOS2", [](H &, H &, V &, V &v) { v[1]->npos2 += 1; }},
      {327, "NAMESTR:NIPOS", [](H &, H &, V &, V &v) { v[1]->nipos += 1; }},
      {330, "NAMESTR:NVAR0", [](H &, H &, V &, V &v) { v[1]->nvar0 += 1; }},
      {333, "NAMESTR:NLNG", [](H &, H &, V &, V &v) { v[1]->nlng += 1; }},
      {341, "NAMESTR:NPREC", [](H &, H &, V &, V &v) { v[0]->nprec = 3; }},
      {346, "NAMESTR:FLAGS", [](H &, H &, V &, V &v) { v[0]->flags ^= 0x800; }},
      {349, "NAMESTR:NFL", [](H &, H &, V &, V &v) { v[0]->nfl = 9; }},
      {352, "NAMESTR:NFD", [](H &, H &, V &, V &v) { v[0]->nfd = 2; }},
      {355, "NAMESTR:NIFL", [](H &, H &, V &, V &v) { v[0]->nifl = 9; }},
      {358, "NAMESTR:NIFD", [](H &, H &, V &, V &v) { v[0]->nifd = 2; }},
      {361, "NAMESTR:NSCALE", [](H &, H &, V &, V &v) { v[0]->nscale = 1; }},
      {364, "NAMESTR:NTATTR", [](H &, H &, V &, V &v) { v[0]->ntattr = 1; }},
      {367, "NAMESTR:TYPE", [](H &, H &, V &, V &v) { v[1]->type = DA_VT_NUM; }},
      {370, "NAMESTR:SUBTYPE", [](H &, H &, V &, V &v) { v[1]->subtype = 2; }},
      {507, "TABLE:DISKCOMP", [](H &rh, H &h, V &, V &) {
         rh.flags |= DA_HF_COMPRESS;
         h.flags |= DA_HF_COMPRESS;
         std::memcpy(rh.conv, "RLE     ", 8);
         std::memcpy(h.conv, "BIN     ", 8);
         h.blocklen += 512;  // not looked at once the codec differs
       }},
      {510, "TABLE:IOBLOCKSIZE", [](H &rh, H &h, V &, V &) {
         rh.flags |= DA_HF_COMPRESS;
         h.flags |= DA_HF_COMPRESS;
         h.blocklen += 512;
       }},
      {513, "TABLE:IOBLOCKFACTOR", [](H &rh, H &h, V &, V &) {
         rh.flags |= DA_HF_COMPRESS;
         h.flags |= DA_HF_COMPRESS;
         h.rowsperblock += 1;
       }},
  };
  const H rkeep = *r->fid->hdr, akeep = *a->fid->hdr;
  const da_namestr_t rv0 = r->fid->vars[0], rv1 = r->fid->vars[1], av0 = a->fid->vars[0], av1 = a->fid->vars[1];
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + " " + c.name);
    V rv{&r->fid->vars[0], &r->fid->vars[1]}, av{&a->fid->vars[0], &a->fid->vars[1]};
    c.edit(*r->fid->hdr, *a->fid->hdr, rv, av);
    std::string log;
    EXPECT_EQ(check(r, a, &log), hs_rc(0x8000025a));
    EXPECT_NE(log.find(rejected(c.num, c.name, "R", "A")), std::string::npos) << log;
    EXPECT_EQ(std::string(a->fid->hdr->reject), c.name);
    if (c.num == 513) {
      // The longest name fills the whole field with its NUL.
      EXPECT_EQ(std::strlen(c.name), 19u);
      EXPECT_EQ(a->fid->hdr->reject[19], 0);
    }
    *r->fid->hdr = rkeep;
    *a->fid->hdr = akeep;
    r->fid->vars[0] = rv0;
    r->fid->vars[1] = rv1;
    a->fid->vars[0] = av0;
    a->fid->vars[1] = av1;
  }
  // Differences that pass: the cluster bits and other masked flags, codec and block size of uncompressed
  // tables, the column descriptor's field at 20.
  a->fid->hdr->flags |= 0x4100 | 0x10000 | 0x40;
  std::memcpy(a->fid->hdr->conv, "BIN     ", 8);
  a->fid->hdr->blocklen += 512;
  a->fid->vars[0].nlng2 += 8;
  std::string log;
  EXPECT_EQ(check(r, a, &log), 0) << log;
  *a->fid->hdr = akeep;
  a->fid->vars[0] = av0;
}

// Column texts differ only in letter case: they pass; a label of 300 bytes is compared over all of it.
TEST_F(CluCheck, ColumnTextsIgnoreCaseOverTheirWholeLength) {
  std::string lab(300, 'q'), labcase(300, 'Q'), labend(300, 'q');
  labend[299] = 'z';
  auto with = [](const char *name, const std::string *label) {
    return [name, label](std::vector<da_namestr_t> &d) {
      d[0].name = name;
      d[0].namelen = static_cast<int16_t>(std::strlen(name));
      d[1].label = label->data();
      d[1].labellen = static_cast<int16_t>(label->size());
      d[1].format = "$char";
      d[1].formlen = 5;
    };
  };
  table("R", with("Id", &lab));
  table("A", with("iD", &labcase));
  table("B", with("ID", &labend));
  da_cluent_t *r = entry("R"), *a = entry("A"), *b = entry("B");
  ASSERT_EQ(r->fid->vars[1].labellen, 300);
  std::string log;
  EXPECT_EQ(check(r, a, &log), 0) << log;
  EXPECT_EQ(check(r, b, &log), hs_rc(0x8000025a));
  EXPECT_NE(log.find(rejected(300, "NAMESTR:LABEL", "R", "B")), std::string::npos) << log;
}

// Indexes are matched by name without regard to case or list order and their attributes compared.
TEST_F(CluCheck, IndexesMatchByNameAndCompareAttributes) {
  for (const char *t : {"R", "A", "B", "C"}) table(t);
  index("R", "IDX", 0x171);
  index("A", "idx", 0x171);
  index("B", "other", 0x171);
  index("C", "IDX", 0x170);
  da_cluent_t *r = entry("R"), *a = entry("A"), *b = entry("B"), *c = entry("C");
  std::string log;
  EXPECT_EQ(check(r, a, &log), 0) << log;
  EXPECT_EQ(check(r, b, &log), hs_rc(0x8000025a));
  EXPECT_NE(log.find(rejected(444, "INDEX:NAME", "R", "B")), std::string::npos) << log;
  EXPECT_EQ(check(r, c, &log), hs_rc(0x8000025a));
  EXPECT_NE(log.find(rejected(468, "INDEX:KEYFLAGS", "R", "C")), std::string::npos) << log;
  // An index the reference's list names but its table cannot find: the query's own status, no reason.
  std::memset(a->fid->hdr->reject, 0, sizeof a->fid->hdr->reject);
  const da_idxname_t keep = r->fid->fcb->idxnames[0];
  r->fid->fcb->idxnames[0].len = 4;
  std::memcpy(r->fid->fcb->idxnames[0].name, "gone", 4);
  a->fid->fcb->idxnames[0] = r->fid->fcb->idxnames[0];
  const hs_rc_t rc = check(r, a, &log);
  r->fid->fcb->idxnames[0] = keep;
  a->fid->fcb->idxnames[0].len = 3;
  std::memcpy(a->fid->fcb->idxnames[0].name, "idx", 3);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, hs_rc(0x8000025a));
  EXPECT_NE(log.find("CLUSERROR: INDEX:QUERY Member=R: Reason="), std::string::npos) << log;
  EXPECT_EQ(a->fid->hdr->reject[0], 0);
}

// Both tables carry a constraint: equal WHERE texts pass, different ones fail with 236.
TEST_F(CluCheck, ConstraintsCompareAsWhereText) {
  for (const char *t : {"R", "A", "B"}) table(t);
  constraint("R", "ID", 100);
  constraint("A", "ID", 100);
  constraint("B", "ID", 200);
  da_cluent_t *r = entry("R"), *a = entry("A"), *b = entry("B");
  ASSERT_TRUE(r->fid->hdr->flags & DA_HF_STEXT);
  std::string log;
  EXPECT_EQ(check(r, a, &log), 0) << log;
  EXPECT_EQ(check(r, b, &log), hs_rc(0x8000025a));
  EXPECT_NE(log.find(rejected(236, "TABLE:CONSTRAINT", "R", "B")), std::string::npos) << log;
  // A definition that does not render: 221 on the reference's side, 228 on the candidate's.
  const std::string keep = b->fid->fcb->stext;
  b->fid->fcb->stext = "not a tree";
  EXPECT_EQ(check(r, b, &log), hs_rc(0x8000025a));
  EXPECT_NE(log.find(rejected(228, "TABLE:CONSTRAINT", "R", "B")), std::string::npos) << log;
  EXPECT_EQ(check(b, r, &log), hs_rc(0x8000025a));
  EXPECT_NE(log.find(rejected(221, "TABLE:CONSTRAINT", "B", "R")), std::string::npos) << log;
  b->fid->fcb->stext = keep;
}

}  // namespace
