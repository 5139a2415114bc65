// Cluster creation and records: the bytes of every record of a new cluster's metadata file, the kinds and
// slot layouts a create request gives, refused requests, column definition passed to the members, member
// numbering, and dacflush writing exactly the changed records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dacdf_test.h"

using namespace dactest;

namespace {

class DacCreate : public datest::LibTest {
 protected:
  // Creates a cluster through DAOPEN, defines the two columns and closes it.
  hs_rc_t make(da_openreq_t r, bool cols = true) {
    da_fid_t *fid = nullptr;
    hs_rc_t rc = DAOPEN(lib, &r, nullptr, &fid);
    if (rc != 0) return rc;
    Cols c;
    if (cols && (rc = DADEFVARS(fid, 2, c.d.data())) != 0) {
      DACLOSE(fid);
      return rc;
    }
    return DACLOSE(fid);
  }
  static double mdy(int m, int d, int y) { return zmdy(m, d, y); }
};

TEST_F(DacCreate, MonthlyClusterRecordsAndFirstMember) {
  da_openreq_t r = create_req("Sales", DA_COPT_MONTHLY, 12, mdy(3, 15, 2021));
  r.valE = 1234.5;  // the stamp
  r.labellen = 5;
  std::memcpy(r.label, "label", 5);
  ASSERT_EQ(make(r), 0);
  Records rec(lib, "Sales");
  ASSERT_EQ(rec.rc, 0);
  // DSHDR: version word, length, the words 7 and 1, the creating bit cleared, record offsets.
  const uint8_t *d = rec.dirbytes.data();
  EXPECT_EQ(rec.dirbytes.size(), 344u);
  EXPECT_EQ(dale_get32(d), 0x05000003u);
  EXPECT_EQ(dale_get32(d + 4), 344u);
  EXPECT_EQ(dale_get32(d + 12), 7u);
  EXPECT_EQ(dale_get32(d + 16), 0u);
  EXPECT_EQ(dale_get32(d + 20), 1u);
  for (int s : {DA_CS_HEAD, DA_CS_XOE, DA_CS_OWNER, DA_CS_SORT, DA_CS_COLS, DA_CS_STRP}) EXPECT_GE(rec.dir.slot[s], 0) << s;
  for (int s : {7, DA_CS_PBV, DA_CS_RNG, DA_CS_GRID, 12, 39}) EXPECT_EQ(rec.dir.slot[s], -1) << s;
  // CDFHEAD: 72 + 64 x 12 bytes, kind 1, base March 1 2021, member 1 in slot 0, next member 2.
  const uint8_t *h = rec.head.data();
  EXPECT_EQ(dale_get32(h), 0x05000001u);
  EXPECT_EQ(dale_get32(h + 4), 72u + 64 * 12);
  EXPECT_EQ(rec.base(), mdy(3, 1, 2021));
  EXPECT_EQ(rec.flags(), 1u);
  EXPECT_EQ(rec.nslots(), 12);
  EXPECT_EQ(rec.high(), 0);
  EXPECT_EQ(dale_get32(h + 28), 72u);
  EXPECT_EQ(dale_get32(h + 32), 2u);
  for (int i = 36; i < 72; ++i) EXPECT_EQ(h[i], 0) << i;
  EXPECT_EQ(rec.pos(0), 0);
  EXPECT_EQ(rec.memnum(0), 1);
  for (int i = 1; i < 12; ++i) EXPECT_EQ(rec.pos(i), -1) << i;
  // Slot j covers March 2021 + j months, December rolling into the next year.
  EXPECT_EQ(rec.date(9), mdy(12, 1, 2021));
  EXPECT_EQ(rec.date(10), mdy(1, 1, 2022));
  EXPECT_EQ(dale_getdbl(rec.slotp(3) + CS_STAMP), 1234.5);
  // XOEHEAD: the two columns, rows of 16 bytes, header flags 0xe0 and the label.
  EXPECT_EQ(rec.xoe.size(), 672u);
  EXPECT_EQ(dale_get32(rec.xoe.data()), 0x05000003u);
  da_dshdr_t x;
  ASSERT_EQ(dshdr_decode(rec.xoe.data(), rec.xoe.size(), &x), 0);
  EXPECT_EQ(x.ncols, 2u);
  EXPECT_EQ(x.rowlen, 16u);
  EXPECT_EQ(x.flags & 0xe0, 0xe0u);
  EXPECT_EQ(x.valE, 1234.5);
  EXPECT_EQ(std::string(x.label, 5), "label");
  EXPECT_GT(x.rowsperblock, 0u);
  // SORT: 536 bytes, the first 8 body bytes blank. OWNER: 40 bytes, length 28 and the text.
  EXPECT_EQ(rec.sort.size(), 536u);
  EXPECT_EQ(dale_get32(rec.sort.data()), 0x05000001u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.sort.data() + 8), 8), "        ");
  for (size_t i = 16; i < 536; ++i) EXPECT_EQ(rec.sort[i], 0) << i;
  ASSERT_EQ(rec.owner.size(), 40u);
  EXPECT_EQ(dale_get32(rec.owner.data()), 0x05000001u);
  EXPECT_EQ(dale_get32(rec.owner.data() + 8), 28u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.owner.data() + 12), 28), "owner text of the cluster...");
  // The member is a plain table with the same columns.
  EXPECT_TRUE(member_file(dir, "sales#001"));
  da_openreq_t mr = datest::request("Sales#001", 0);
  da_fid_t *m = nullptr;
  ASSERT_EQ(DAOPEN(lib, &mr, nullptr, &m), 0);
  EXPECT_EQ(m->cfcb, nullptr);
  EXPECT_EQ(m->hdr->ncols, 2u);
  EXPECT_EQ(m->hdr->rowlen, 16u);
  EXPECT_EQ(m->hdr->valE, 1234.5);
  EXPECT_EQ(DACLOSE(m), 0);
}

// Kinds, slot counts and base dates a create request gives.
TEST_F(DacCreate, KindsSlotsAndBaseDates) {
  struct Case {
    const char *name;
    uint32_t opt;
    int32_t slots, nparts;
    double date;
    uint32_t flags;
    int32_t wantslots;
    size_t headlen;
    double base;
    int32_t members;
  } cases[] = {
      {"Mon", DA_COPT_MONTHLY, 12, 0, mdy(12, 31, 2020), 1, 12, 72 + 64 * 12, mdy(12, 1, 2020), 1},
      {"Yr", DA_COPT_YEARLY, 5, 0, mdy(7, 4, 2019), 2, 5, 72 + 64 * 5, mdy(1, 1, 2019), 1},
      {"Val", 0, 3, 3, 0, 5, 4, 72 + 64 * 4, -1, 4},
      {"Dyn", DA_COPT_DYNAMIC, 10, 0, 0, 6, 10, 72 + 64 * 10, -1, 0},
      {"Many", DA_COPT_MONTHLY, -1, 0, mdy(1, 9, 2020), 1 | DA_CF_DEFSLOTS, 100, 6472, mdy(1, 1, 2020), 1},
      {"Flag10", DA_COPT_YEARLY | DA_COPT_FLAG10, 2, 0, mdy(2, 2, 2022), 2 | DA_CF_FLAG10, 2, 72 + 128, mdy(1, 1, 2022), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    da_openreq_t r = create_req(c.name, c.opt, c.slots, c.date);
    r.nparts = c.nparts;
    ASSERT_EQ(make(r, c.nparts == 0 && !(c.opt & DA_COPT_DYNAMIC)), 0);
    Records rec(lib, c.name);
    ASSERT_EQ(rec.rc, 0);
    EXPECT_EQ(rec.flags(), c.flags);
    EXPECT_EQ(rec.nslots(), c.wantslots);
    EXPECT_EQ(rec.head.size(), c.headlen);
    EXPECT_EQ(rec.base(), c.base >= 0 ? c.base : ztoday());
    int used = 0;
    for (int i = 0; i < rec.nslots(); ++i) used += rec.pos(i) != -1;
    EXPECT_EQ(used, c.members);
    if (c.nparts > 0) {
      // Value partitions: PBVHEAD of 48 + 40 x slots, every made slot without bounds (flags 1 and 1).
      std::vector<uint8_t> pbv = rec.at(DA_CS_PBV);
      ASSERT_EQ(pbv.size(), 48u + 40 * 4);
      EXPECT_EQ(dale_get32(pbv.data()), 0x05000001u);
      EXPECT_EQ(dale_get32(pbv.data() + 8), 0u);
      EXPECT_EQ(dale_get32(pbv.data() + 12), 48u);
      for (int i = 0; i < 4; ++i) {
        const uint8_t *e = pbv.data() + 48 + 40 * i;
        EXPECT_EQ(dale_get32(e), static_cast<uint32_t>(i));
        EXPECT_EQ(dale_get32(e + 8), 1u);
        EXPECT_EQ(dale_get32(e + 24), 1u);
        EXPECT_EQ(dale_get64(e + 16), 0u);
      }
    }
  }
}

TEST_F(DacCreate, RefusedRequestsLeaveNothing) {
  struct Case {
    const char *name;
    uint32_t opt;
    int32_t slots, nparts;
    double date;
    int32_t encnum;
    hs_rc_t want;
  } cases[] = {
      {"NoDate", DA_COPT_MONTHLY, 12, 0, 0, 20, hs_rc(0x8000024A)},
      {"NoKind", 0, 12, 0, 22000, 20, hs_rc(0x80000216)},
      {"NoEnc", DA_COPT_MONTHLY, 12, 0, 22000, 0, hs_rc(0x80000258)},
      {"GridNoEnc", DA_COPT_MONTHLY | DA_COPT_GRID, 12, 0, 22000, 0, hs_rc(0x80000258)},
      {"ValAll", 0, -1, 3, 0, 20, hs_rc(0x80000220)},
      {"DynDate", DA_COPT_DYNAMIC, 4, 0, 22000, 20, hs_rc(0x80000216)},
      {"Bad/Name", DA_COPT_MONTHLY, 12, 0, 22000, 20, hs_rc(0x80000216)},
      {"NameOfTwentyNineCharactersXYZ", DA_COPT_MONTHLY, 12, 0, 22000, 20, hs_rc(0x80000216)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    da_openreq_t r = create_req(c.name, c.opt, c.slots, c.date);
    r.nparts = c.nparts;
    r.encnum = c.encnum;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), c.want);
    EXPECT_EQ(fid, nullptr);
    EXPECT_TRUE(lib->list3.empty());
    EXPECT_TRUE(lib->tables.empty());
  }
  da_openreq_t r = create_req("NoName", DA_COPT_MONTHLY, 12, 22000);
  r.encname[0] = 0;
  da_fid_t *fid = nullptr;
  EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x80000259));
  // Nothing of any refused create is on disk.
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) files += e.path().filename().string()[0] != '.';
  EXPECT_EQ(files, 0);
}

TEST_F(DacCreate, SecondCreateOfAnOpenClusterIsRefused) {
  da_openreq_t r = create_req("Twice", DA_COPT_YEARLY, 3, 22000);
  da_fid_t *fid = nullptr, *f2 = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_openreq_t r2 = create_req("Twice", DA_COPT_YEARLY, 3, 22000);
  EXPECT_EQ(DAOPEN(lib, &r2, nullptr, &f2), hs_rc(0x8000021C));
  EXPECT_EQ(fid->cfcb->refcnt, 1);
  Cols c;
  EXPECT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
  EXPECT_EQ(DADEFVARS(fid, 2, c.d.data()), hs_rc(0x80000220));  // columns are defined once
  EXPECT_EQ(DACLOSE(fid), 0);
  // A create over a closed cluster of the same name finds its metadata file.
  EXPECT_LT(DAOPEN(lib, &r2, nullptr, &f2), 0);
  EXPECT_EQ(f2, nullptr);
}

// A generated name for an unnamed cluster goes back into the request.
TEST_F(DacCreate, UnnamedClusterGetsAGeneratedName) {
  da_openreq_t r = create_req("", DA_COPT_DYNAMIC, 4, 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(r.namelen, 17);
  EXPECT_EQ(r.name[0], '$');
  EXPECT_EQ(r.name[7], '#');
  EXPECT_EQ(std::memcmp(fid->cfcb->name.name, r.name, 17), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// Member numbers run 1 to 999 and then start at 1 again, always with three digits. A number whose member
// exists already (the cluster's own member 1) fails that creation and leaves the existing member alone.
TEST_F(DacCreate, MemberNumbersWrapAfter999) {
  da_openreq_t r = create_req("CL", DA_COPT_MONTHLY, 6, mdy(1, 1, 2020));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  dale_put32(c->head.data() + CH_NEXTMEM, 998);
  for (int s : {1, 2}) ASSERT_EQ(CreateNewMem(c, s, s + 1), 0);
  EXPECT_EQ(c->slotmem(1), 998);
  EXPECT_EQ(c->slotmem(2), 999);
  EXPECT_EQ(dale_get32(c->head.data() + CH_NEXTMEM), 1u);
  EXPECT_EQ(std::string(c->mems[2].name.name, c->mems[2].name.len), "CL#999");
  EXPECT_EQ(CreateNewMem(c, 3, 4), hs_rc(0x8000021C));
  EXPECT_EQ(c->slotpos(3), -1);
  EXPECT_EQ(c->mems[3].fid, nullptr);
  EXPECT_TRUE(member_file(dir, "cl#001"));
  ASSERT_EQ(CreateNewMem(c, 3, 4), 0);
  EXPECT_EQ(std::string(c->mems[3].name.name, c->mems[3].name.len), "CL#002");
  EXPECT_EQ(c->high(), 3);
  EXPECT_EQ(c->nopen, 4);
  EXPECT_EQ(DACLOSE(fid), 0);
  for (const char *m : {"cl#001", "cl#998", "cl#999", "cl#002"}) EXPECT_TRUE(member_file(dir, m)) << m;
  da_memname_t a, b;
  da_memname_t cl;
  cl.len = 2;
  std::memcpy(cl.name, "CL", 2);
  ASSERT_EQ(dacmemname(cl, 1, &a), 0);
  EXPECT_EQ(std::string(a.name, a.len), "CL#001");
  ASSERT_EQ(dacmemname(cl, 998, &b), 0);
  EXPECT_EQ(std::string(b.name, b.len), "CL#998");
}

// dacflush writes exactly the records whose dirty bits are set; CDFRNGVAL only together with PBVHEAD.
TEST_F(DacCreate, FlushWritesOnlyChangedRecords) {
  da_openreq_t r = create_req("Fl", DA_COPT_DYNAMIC, 3, 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  const std::string path = mdf_path(dir, "fl");
  auto stamp = [&] {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return std::make_pair(static_cast<int64_t>(st.st_size), datest::file_bytes(path));
  };
  c->status = 0;
  auto before = stamp();
  EXPECT_EQ(dacflush(c), 0);
  EXPECT_EQ(stamp(), before);
  c->status = DA_CD_RNG;  // without PBVHEAD nothing of the ranges is written
  c->rng.assign(40, 0);
  dacputword(c->rng.data(), DA_CDF_WORD1, 40);
  EXPECT_EQ(dacflush(c), 0);
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(c->status, DA_CD_RNG);
  c->rng.clear();
  // The owner record changes in place: the file keeps its size, only OWNER's bytes differ.
  c->status = DA_CD_OWNER;
  std::memcpy(c->owner.text, "another owner text, 28 bytes", 28);
  EXPECT_EQ(dacflush(c), 0);
  auto after = stamp();
  EXPECT_EQ(after.first, before.first);
  EXPECT_NE(after.second, before.second);
  EXPECT_EQ(c->status, 0u);
  EXPECT_EQ(DACLOSE(fid), 0);
  Records rec(lib, "Fl");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.owner.data() + 12), 28), "another owner text, 28 bytes");
}

// The saved totals of XOEHEAD sit at body offsets 556 and 564; the index definitions are ICB records.
TEST_F(DacCreate, SavedTotalsAndIndexRecords) {
  da_openreq_t r = create_req("Ix", DA_COPT_DYNAMIC, 3, 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  da_cfcb_t *c = fid->cfcb;
  c->savedrows = 0x0102030405060708;
  c->saveddel = 77;
  uint8_t x[DA_CDF_XOE_LEN];
  dacencxoe(c, x);
  EXPECT_EQ(dale_get64(x + 8 + 556), 0x0102030405060708u);
  EXPECT_EQ(dale_get64(x + 8 + 564), 77u);
  da_idxname_t a, b;
  a.len = 4;
  std::memcpy(a.name, "both", 4);
  b.len = 2;
  std::memcpy(b.name, "id", 2);
  const int32_t two[] = {1, 2}, one[] = {1};
  ASSERT_EQ(DACREIDX(fid, &a, 0x40, 2, two), 0);
  ASSERT_EQ(DACREIDX(fid, &b, 0x41, 1, one), 0);
  EXPECT_EQ(DACREIDX(fid, &b, 0x41, 1, one), hs_rc(0x8000021C));
  const int32_t bad[] = {3};
  EXPECT_EQ(DACREIDX(fid, &b, 0x40, 1, bad), hs_rc(0x8000021C));
  da_idxname_t z;
  z.len = 1;
  z.name[0] = 'z';
  EXPECT_EQ(DACREIDX(fid, &z, 0x40, 1, bad), hs_rc(0x80000220));
  EXPECT_EQ(c->hdr.nidx, 2u);
  da_icbpub_t *q = nullptr;
  ASSERT_EQ(DAQUERYICB(fid, "both", 4, &q), 0);
  EXPECT_EQ(q->kind, 18);
  EXPECT_EQ(q->keylen, 16);
  ASSERT_EQ(DAQUERYICB(fid, "id", 2, &q), 0);
  EXPECT_EQ(q->kind, 1);
  EXPECT_EQ(DAQUERYICB(fid, "zz", 2, &q), hs_rc(0x80000225));
  int32_t n = 0;
  da_icbpub_t *const *list = nullptr;
  ASSERT_EQ(DAIDXINFO(fid, 1, &n, &list), 0);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(DAIDXINFO(fid, 2, &n, &list), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(DAIDXINFO(fid, 3, &n, &list), hs_rc(0x80000220));
  EXPECT_EQ(DACLOSE(fid), 0);
  Records rec(lib, "Ix");
  std::vector<uint8_t> i1 = rec.at(DA_CS_ICB);
  ASSERT_EQ(i1.size(), 208u);
  EXPECT_EQ(dale_get32(i1.data()), 0x05000001u);
  EXPECT_EQ(dale_get32(i1.data() + 16), 18u);
  EXPECT_EQ(dale_get32(i1.data() + 20), 0x40u);
  EXPECT_EQ(dale_get32(i1.data() + 24), 16u);
  EXPECT_EQ(dale_get32(i1.data() + 28), 2u);
  EXPECT_EQ(dale_get32(i1.data() + 32), 200u);
  EXPECT_EQ(dale_get16(i1.data() + 36), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(i1.data() + 38), 4), "both");
  for (int i = 70; i < 200; ++i) EXPECT_EQ(i1[i], 0) << i;
  EXPECT_EQ(dale_get32(i1.data() + 200), 1u);
  EXPECT_EQ(dale_get32(i1.data() + 204), 2u);
  // The first record points at the second, which ends the chain.
  const int64_t next = static_cast<int64_t>(dale_get64(i1.data() + 8));
  ASSERT_GT(next, 0);
  std::vector<uint8_t> i2;
  ASSERT_EQ(dacrdvar(rec.fd, next, &i2), 0);
  ASSERT_EQ(i2.size(), 204u);
  EXPECT_EQ(static_cast<int64_t>(dale_get64(i2.data() + 8)), -1);
  EXPECT_EQ(dale_get32(i2.data() + 16), 1u);
  EXPECT_EQ(dale_get32(i2.data() + 20), 0x41u);
}

}  // namespace
