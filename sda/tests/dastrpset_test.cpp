// Constraint definitions through real tables: the two-call store with the exact constraint record and
// directory level, reopen and read back for one to 257 pieces, the limits, deletion giving the pieces back,
// transfer to a recreated table, cluster members each with their own, damaged records refused with the file
// left as it was, column texts and layouts that stay readable when a store adds pool pages, and the pool's
// free routine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "daliom.h"
#include "dalaycache.h"
#include "dastrpool.h"
#include "dastrpset.h"
#include "hsmem.h"
#include "whtree.h"

using namespace dactest;

namespace {

constexpr hs_rc_t RC_DAMAGE = hs_rc(0x80000216);

std::string text_of(size_t n, uint32_t seed) {
  std::vector<uint8_t> p = datest::pattern(n, seed);
  return std::string(p.begin(), p.end());
}

class DaStrpSet : public datest::LibTest {
 protected:
  // A plain table with twelve columns whose names fill part of the pool's first page.
  void create(const char *name) {
    std::vector<std::string> names(12);
    std::vector<da_namestr_t> d(12);
    for (int i = 0; i < 12; ++i) {
      names[i] = "COLUMN_" + std::to_string(i) + std::string(static_cast<size_t>(20 + 9 * i), 'n');
      d[i].name = names[i].data();
      d[i].namelen = static_cast<int16_t>(names[i].size());
      d[i].type = DA_VT_NUM;
      d[i].nlng = d[i].nlng2 = 8;
      d[i].npos = 8 * i;
      d[i].nvar0 = i + 1;
    }
    colnames = names;
    da_openreq_t r = datest::request(name, 1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 12, d.data()), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  da_fid_t *open(const char *name, int mode, uint32_t options = 0) {
    da_openreq_t r = datest::request(name, mode);
    r.options = options;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0) << name;
    return fid;
  }
  // The two calls of a store on an update open, then the close.
  hs_rc_t store(const char *name, const std::string &t) {
    da_fid_t *fid = open(name, 4);
    if (fid == nullptr) return -1;
    hs_rc_t rc = dastrpset(fid, nullptr, 0);
    if (rc == 0) rc = dastrpset(fid, t.data(), static_cast<int32_t>(t.size()));
    EXPECT_EQ(darclos(fid), 0);
    return rc;
  }
  // The definition a read open loads, "<none>" when the header says there is none.
  std::string stored(const char *name) {
    da_fid_t *fid = open(name, 0);
    if (fid == nullptr) return "<open failed>";
    std::string t = (fid->hdr->flags & DA_HF_STEXT) ? fid->fcb->stext : "<none>";
    EXPECT_EQ(darclos(fid), 0);
    return t;
  }
  // Raw bytes of a record of an open table's metadata file.
  static std::vector<uint8_t> raw(da_fid_t *fid, int64_t off, int32_t len) {
    std::vector<uint8_t> b(static_cast<size_t>(len));
    int32_t got = 0;
    EXPECT_GE(fid->fcb->mdf->ops.read(fid->fcb->mdf, b.data(), len, off, &got), 0);
    b.resize(static_cast<size_t>(got));
    return b;
  }
  static int64_t mdfsize(da_fd_t *mdf) {
    da_fdinfo_t i{};
    EXPECT_EQ(mdf->ops.info(mdf, &i), 0);
    return i.size;
  }
  // The metadata file's bytes with the data set header record at `hdroff` left out (an update open writes
  // its stamps there).
  std::vector<uint8_t> bytes_but_header(const char *lname, int64_t hdroff) {
    std::vector<uint8_t> b = datest::file_bytes(mdf_file(lname));
    for (int64_t i = hdroff; i < hdroff + DA_DSHDR_LEN && i < static_cast<int64_t>(b.size()); ++i)
      b[static_cast<size_t>(i)] = 0;
    return b;
  }
  std::string mdf_file(const char *lname) const { return dir + "/" + lname + ".mdf.0.0.0.vorn9"; }
  std::vector<std::string> colnames;
};

}  // namespace

// Lengths from empty to the largest: the record lists min(len, 4096) in piece 0 and the rest in 4096-byte
// pieces, the directory's first word goes from 0x05000003 to 0x05010003, the header from pending to stored,
// and a read open gets the text back whole; a second store is refused with nothing written.
TEST_F(DaStrpSet, StoresReopensAndReadsBack) {
  struct Case {
    int32_t len;
    uint32_t pieces;
    uint32_t lastlen;
  } cases[] = {{0, 1, 0},          {1, 1, 1},           {300, 1, 300},      {4096, 1, 4096},
               {4097, 2, 1},       {10000, 3, 1808},    {DA_STEXT_MAXLEN, 257, 4096}};
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    const std::string name = "t" + std::to_string(k++);
    create(name.c_str());
    const std::string t = text_of(static_cast<size_t>(c.len), static_cast<uint32_t>(k));
    da_fid_t *fid = open(name.c_str(), 4);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(dale_get32(raw(fid, fid->fcb->diroff, 4).data()), 0x05000003u);
    // First call: the pending mark only, the text is not looked at.
    ASSERT_EQ(dastrpset(fid, "ignored", 7), 0);
    EXPECT_EQ(fid->hdr->flags & (DA_HF_STEXTPEND | DA_HF_STEXT), DA_HF_STEXTPEND);
    EXPECT_EQ(fid->fcb->dsfhead.slot[DA_SLOT_STEXT], -1);
    da_dshdr_t ondisk;
    std::vector<uint8_t> h = raw(fid, fid->fcb->dsfhead.slot[DA_SLOT_DSHDR], DA_DSHDR_LEN);
    ASSERT_EQ(dshdr_decode(h.data(), h.size(), &ondisk), 0);
    EXPECT_TRUE(ondisk.flags & DA_HF_STEXTPEND);
    // Second call: stored.
    ASSERT_EQ(dastrpset(fid, t.data(), c.len), 0);
    EXPECT_EQ(fid->hdr->flags & (DA_HF_STEXTPEND | DA_HF_STEXT), DA_HF_STEXT);
    EXPECT_EQ(fid->fcb->stext, t);
    const int64_t off = fid->fcb->dsfhead.slot[DA_SLOT_STEXT];
    ASSERT_GT(off, 0);
    std::vector<uint8_t> rec = raw(fid, off, DA_STXT_MAX);
    ASSERT_EQ(rec.size(), static_cast<size_t>(DA_STXT_MAX));
    EXPECT_EQ(dale_get32(rec.data()), 2u);
    EXPECT_EQ(dale_get32(rec.data() + 4), 2068u);
    EXPECT_EQ(dale_get32(rec.data() + 12), static_cast<uint32_t>(std::min(c.len, 4096)));
    EXPECT_EQ(dale_get32(rec.data() + 16), c.pieces);
    for (uint32_t i = 1; i + 1 < c.pieces; ++i) EXPECT_EQ(dale_get32(rec.data() + 1044 + 4 * (i - 1)), 4096u) << i;
    if (c.pieces > 1) {
      EXPECT_EQ(dale_get32(rec.data() + 1044 + 4 * (c.pieces - 2)), c.lastlen);
    }
    std::vector<uint8_t> d = raw(fid, fid->fcb->diroff, DA_DSFHEAD_LEN);
    EXPECT_EQ(dale_get32(d.data()), 0x05010003u);
    EXPECT_EQ(static_cast<int64_t>(dale_get64(d.data() + 24 + 8 * DA_SLOT_STEXT)), off);
    h = raw(fid, fid->fcb->dsfhead.slot[DA_SLOT_DSHDR], DA_DSHDR_LEN);
    ASSERT_EQ(dshdr_decode(h.data(), h.size(), &ondisk), 0);
    EXPECT_EQ(ondisk.flags & (DA_HF_STEXTPEND | DA_HF_STEXT), DA_HF_STEXT);
    // A stored table refuses another store, whatever its length, writing nothing.
    const int64_t size = mdfsize(fid->fcb->mdf);
    EXPECT_EQ(dastrpset(fid, nullptr, 0), DA_RC_STEXTSET);
    EXPECT_EQ(dastrpset(fid, "x", 1), DA_RC_STEXTSET);
    EXPECT_EQ(mdfsize(fid->fcb->mdf), size);
    ASSERT_EQ(darclos(fid), 0);
    EXPECT_EQ(stored(name.c_str()), t);
    // The column names survived the pages the store added.
    fid = open(name.c_str(), 0);
    ASSERT_NE(fid, nullptr);
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(std::string(fid->vars[i].name, static_cast<size_t>(fid->vars[i].namelen)), colnames[i]) << i;
    ASSERT_EQ(darclos(fid), 0);
  }
}

// One byte over the largest is refused with nothing written; the pending mark stays and persists, and the
// largest then goes in.
TEST_F(DaStrpSet, LimitsAndThePendingMarkPersist) {
  create("big");
  const std::string t = text_of(static_cast<size_t>(DA_STEXT_MAXLEN) + 1, 3);
  da_fid_t *fid = open("big", 4);
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(dastrpset(fid, nullptr, 0), 0);
  ASSERT_EQ(darclos(fid), 0);
  const std::vector<uint8_t> before = datest::file_bytes(mdf_file("big"));
  fid = open("big", 4);
  ASSERT_NE(fid, nullptr);
  EXPECT_TRUE(fid->hdr->flags & DA_HF_STEXTPEND);  // read back from the file
  EXPECT_EQ(dastrpset(fid, t.data(), DA_STEXT_MAXLEN + 1), DA_RC_TOOLONG);
  EXPECT_EQ(dastrpset(fid, nullptr, 5), DA_RC_BADARG);
  EXPECT_EQ(dastrpset(fid, t.data(), -1), DA_RC_BADARG);
  EXPECT_TRUE(fid->hdr->flags & DA_HF_STEXTPEND);
  EXPECT_EQ(fid->fcb->dsfhead.slot[DA_SLOT_STEXT], -1);
  ASSERT_EQ(darclos(fid), 0);
  // Nothing was appended to the file.
  const std::vector<uint8_t> after = datest::file_bytes(mdf_file("big"));
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(stored("big"), "<none>");
  fid = open("big", 4);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(dastrpset(fid, t.data(), DA_STEXT_MAXLEN), 0);
  ASSERT_EQ(darclos(fid), 0);
  EXPECT_EQ(stored("big"), t.substr(0, static_cast<size_t>(DA_STEXT_MAXLEN)));
  // A cluster handle has no text store of its own.
  da_openreq_t r = create_req("CL", DA_COPT_MONTHLY, 4, zmdy(1, 15, 2020));
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols c;
  ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
  EXPECT_EQ(dastrpset(fid, nullptr, 0), DA_RC_UNSUPP);
  ASSERT_EQ(DACLOSE(fid), 0);
}

// Listing renders the stored tree as WHERE text, also when it spans pieces; a table without a definition
// answers the note and a definition that is no stored tree the renderer's status, both without text.
TEST_F(DaStrpSet, ListRendersTheStoredTree) {
  auto tree = [](const std::function<void(whtest::Writer &)> &body) {
    whtest::Writer w;
    w.head();
    body(w);
    w.tag();
    return std::string(w.b.begin(), w.b.end());
  };
  std::string manytext = "x in (";
  for (int i = 0; i < 300; ++i) manytext += (i ? ", " : "") + std::to_string(i);
  manytext += ")";
  struct Case {
    const char *name;
    std::string stream;
    std::string text;
  } cases[] = {
      {"between", tree([](whtest::Writer &w) {
         w.op(WH_BETW, 3);
         w.name(WH_NAME, "x");
         w.litn(10);
         w.litn(20);
       }),
       "x between 10 and 20"},
      {"and", tree([](whtest::Writer &w) {
         w.op(WH_LAND, 2);
         w.op(WH_CEQ, 2);
         w.name(WH_NAME, "a");
         w.name(WH_NAME, "b");
         w.op(WH_CLT, 2);
         w.name(WH_NAME, "c");
         w.litc("d");
       }),
       "((a=b) and (c<'d'))"},
      {"long", tree([&](whtest::Writer &w) {
         w.op(WH_IN, 2);
         w.name(WH_NAME, "x");
         w.op(WH_SET, 300);
         for (int i = 0; i < 300; ++i) w.litn(i);
       }),
       manytext},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    create(c.name);
    ASSERT_EQ(store(c.name, c.stream), 0);
    da_memname_t mn;
    mn.len = static_cast<uint16_t>(std::strlen(c.name));
    std::memcpy(mn.name, c.name, mn.len);
    char *t = nullptr;
    int32_t len = -1;
    ASSERT_EQ(dalistconstraint(lib, &mn, &t, &len), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), c.text);
    EXPECT_EQ(len, static_cast<int32_t>(c.text.size()));
    hsfree(t);
    EXPECT_TRUE(lib->list2.empty());
  }
  EXPECT_GT(cases[2].stream.size(), 4096u);  // the long one spans pieces
  create("none");
  create("junk");
  ASSERT_EQ(store("junk", "not a stored tree at all"), 0);
  for (const char *n : {"none", "junk"}) {
    da_memname_t mn;
    mn.len = static_cast<uint16_t>(std::strlen(n));
    std::memcpy(mn.name, n, mn.len);
    char *t = reinterpret_cast<char *>(1);
    int32_t len = -1;
    const hs_rc_t rc = dalistconstraint(lib, &mn, &t, &len);
    if (std::strcmp(n, "none") == 0) EXPECT_EQ(rc, DA_RC_STEXTNOLIST);
    else EXPECT_LT(rc, 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(lib->list2.empty());
  }
}

// Deleting gives the pieces back to the pool (a second store of the same size takes no new page), sets the
// directory's first word back to 0x05000003, and a table without a definition answers the note.
TEST_F(DaStrpSet, DeleteGivesThePiecesBack) {
  for (int32_t len : {0, 100, 4096, 9000}) {
    SCOPED_TRACE(len);
    const std::string name = "d" + std::to_string(len);
    create(name.c_str());
    da_memname_t mn;
    mn.len = static_cast<uint16_t>(name.size());
    std::memcpy(mn.name, name.data(), name.size());
    EXPECT_EQ(dadelconstraint(lib, &mn), DA_RC_STEXTNODEL);
    const std::string t = text_of(static_cast<size_t>(len), 9);
    ASSERT_EQ(store(name.c_str(), t), 0);
    int32_t pages = 0;
    {
      da_fid_t *fid = open(name.c_str(), 0);
      ASSERT_NE(fid, nullptr);
      pages = fid->fcb->strpool->npages();
      ASSERT_EQ(darclos(fid), 0);
    }
    ASSERT_EQ(dadelconstraint(lib, &mn), 0);
    EXPECT_TRUE(lib->list2.empty());
    EXPECT_EQ(stored(name.c_str()), "<none>");
    da_fid_t *fid = open(name.c_str(), 4, DA_OPT_STEXT);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(dale_get32(raw(fid, fid->fcb->diroff, 4).data()), 0x05000003u);
    EXPECT_EQ(fid->fcb->dsfhead.slot[DA_SLOT_STEXT], -1);
    EXPECT_FALSE(fid->hdr->flags & DA_HF_STEXT);
    ASSERT_EQ(darclos(fid), 0);
    EXPECT_EQ(dadelconstraint(lib, &mn), DA_RC_STEXTNODEL);
    // Stored again in the room given back.
    ASSERT_EQ(store(name.c_str(), t), 0);
    fid = open(name.c_str(), 0);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(fid->fcb->strpool->npages(), pages);
    EXPECT_EQ(fid->fcb->stext, t);
    ASSERT_EQ(darclos(fid), 0);
  }
  da_memname_t missing;
  missing.len = 4;
  std::memcpy(missing.name, "NONE", 4);
  EXPECT_LT(dadelconstraint(lib, &missing), 0);
}

// A definition moves to a recreated table from an update open that did not load it; a source without one
// and a destination that has one are refused.
TEST_F(DaStrpSet, TransferToARecreatedTable) {
  create("src");
  create("dst");
  create("bare");
  const std::string t = text_of(9000, 4);
  ASSERT_EQ(store("src", t), 0);
  da_fid_t *s = open("src", 4), *d = open("dst", 4), *b = open("bare", 4);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(s->fcb->stext.empty());  // not loaded by an update open
  EXPECT_EQ(daxferconstraint(b, d), DA_RC_STEXTNOSRC);
  ASSERT_EQ(dastrpset(d, nullptr, 0), 0);  // a pending mark on the destination does not matter
  ASSERT_EQ(daxferconstraint(s, d), 0);
  EXPECT_EQ(d->fcb->stext, t);
  EXPECT_FALSE(d->hdr->flags & DA_HF_STEXTPEND);
  EXPECT_EQ(daxferconstraint(s, d), DA_RC_STEXTLEVEL);
  ASSERT_EQ(darclos(s), 0);
  ASSERT_EQ(darclos(d), 0);
  ASSERT_EQ(darclos(b), 0);
  EXPECT_EQ(stored("dst"), t);
  EXPECT_EQ(stored("src"), t);
}

// Every member of a cluster carries its own definition; the cluster still opens and reads its members.
TEST_F(DaStrpSet, ClusterMembersEachCarryOne) {
  da_openreq_t r = create_req("CL", DA_COPT_MONTHLY, 6, zmdy(1, 15, 2020));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols c;
  ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  for (int m = 1; m < 3; ++m) {
    da_openreq_t u = datest::request("CL", 2);
    u.partdate = zmdy(1 + m, 15, 2020);
    ASSERT_EQ(DAOPEN(lib, &u, nullptr, &fid), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  const char *members[] = {"CL#001", "CL#002", "CL#003"};
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(members[m]);
    ASSERT_EQ(store(members[m], "x = " + std::to_string(m) + text_of(static_cast<size_t>(5000 * m), 7)), 0);
  }
  for (int m = 0; m < 3; ++m)
    EXPECT_EQ(stored(members[m]), "x = " + std::to_string(m) + text_of(static_cast<size_t>(5000 * m), 7)) << m;
  da_openreq_t o = datest::request("CL", 0);
  ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->ncols, 2u);
  ASSERT_EQ(DACLOSE(fid), 0);
}

// A damaged constraint record offset, record or piece handle is refused by the delete, and the metadata file
// stays byte for byte as it was but for the stamps of the header.
TEST_F(DaStrpSet, DamagedRecordsAreRefused) {
  struct Case {
    const char *what;
    std::function<void(da_fcb_t *, int64_t off)> spoil;
  } cases[] = {
      {"offset past the end", [](da_fcb_t *f, int64_t) { f->dsfhead.slot[DA_SLOT_STEXT] = mdfsize(f->mdf) + 4096; }},
      {"offset at the header", [](da_fcb_t *f, int64_t) { f->dsfhead.slot[DA_SLOT_STEXT] = f->dsfhead.slot[DA_SLOT_DSHDR]; }},
      {"piece count 300", [](da_fcb_t *f, int64_t off) {
         uint8_t w[4];
         dale_put32(w, 300);
         int64_t at = off + 16;
         ASSERT_EQ(damdfwr(f->mdf, w, 4, &at), 0);
       }},
      {"piece on a missing page", [](da_fcb_t *f, int64_t off) {
         uint8_t w[4];
         dale_put32(w, 0x7f000);
         int64_t at = off + 20;
         ASSERT_EQ(damdfwr(f->mdf, w, 4, &at), 0);
       }},
      {"piece length over a page", [](da_fcb_t *f, int64_t off) {
         uint8_t w[4];
         dale_put32(w, 0xfffffff0u);
         int64_t at = off + 1044;
         ASSERT_EQ(damdfwr(f->mdf, w, 4, &at), 0);
       }},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "bad" + std::to_string(k++);
    create(name.c_str());
    ASSERT_EQ(store(name.c_str(), text_of(6000, 2)), 0);
    da_fid_t *fid = open(name.c_str(), 4);
    ASSERT_NE(fid, nullptr);
    c.spoil(fid->fcb, fid->fcb->dsfhead.slot[DA_SLOT_STEXT]);
    fid->fcb->dirty |= DA_DIRTY_DSFHEAD;
    const int64_t hdroff = fid->fcb->dsfhead.slot[DA_SLOT_DSHDR];
    ASSERT_EQ(darclos(fid), 0);
    const std::vector<uint8_t> before = bytes_but_header(name.c_str(), hdroff);
    da_memname_t mn;
    mn.len = static_cast<uint16_t>(name.size());
    std::memcpy(mn.name, name.data(), name.size());
    EXPECT_LT(dadelconstraint(lib, &mn), 0);
    EXPECT_TRUE(lib->list2.empty());
    EXPECT_EQ(bytes_but_header(name.c_str(), hdroff), before);
  }
}

// A store that adds pool pages while a layout of the table holds copies of the column descriptors: the
// layout's names stay readable (the replaced pool is kept until the table's release).
TEST_F(DaStrpSet, LayoutsStayReadableAcrossAStore) {
  create("lay");
  da_fid_t *fid = open("lay", 4);
  ASSERT_NE(fid, nullptr);
  const int32_t out[] = {2};
  ASSERT_EQ(dasetlayout(fid, 1, out), 0);
  const int32_t pages = fid->fcb->strpool->npages();
  ASSERT_EQ(dastrpset(fid, nullptr, 0), 0);
  const std::string t = text_of(20000, 5);
  ASSERT_EQ(dastrpset(fid, t.data(), static_cast<int32_t>(t.size())), 0);
  EXPECT_GT(fid->fcb->strpool->npages(), pages);
  ASSERT_EQ(fid->ncols, 11);
  for (int i = 0; i < 11; ++i) {
    const std::string want = colnames[static_cast<size_t>(i < 1 ? i : i + 1)];
    EXPECT_EQ(std::string(fid->vars[i].name, static_cast<size_t>(fid->vars[i].namelen)), want) << i;
    EXPECT_EQ(std::string(fid->fcb->vars[i].name, static_cast<size_t>(fid->fcb->vars[i].namelen)), colnames[i]);
  }
  ASSERT_EQ(darclos(fid), 0);
}

// The pool's free routine on a real pool: chunks join with both neighbours, a string freed twice, a handle
// on a missing page or past the data area are refused with nothing changed.
TEST_F(DaStrpSet, PoolFreeJoinsAndRefuses) {
  create("fr");
  da_fid_t *fid = open("fr", 4);
  ASSERT_NE(fid, nullptr);
  da_strpool_t *pool = nullptr;
  ASSERT_EQ(dastrpdup(fid->fcb->strpool, &pool), 0);
  int32_t h[4];
  uint8_t *a = nullptr;
  for (int32_t &x : h) ASSERT_EQ(dastrpput(pool, 64, &x, &a), 0);
  const int32_t page = h[0] >> 12;
  const uint8_t *pg = pool->base() + static_cast<size_t>(page) * static_cast<size_t>(pool->stride());
  const int32_t free0 = static_cast<int32_t>(dale_get32(pg + SPP_FREE));
  ASSERT_EQ(dastrpfree(pool, h[0], 64), 0);
  ASSERT_EQ(dastrpfree(pool, h[2], 60), 0);  // rounded to 64
  EXPECT_EQ(static_cast<int32_t>(dale_get32(pg + SPP_FREE)), free0 + 128);
  const std::vector<uint8_t> snapshot = pool->pages;
  struct Bad {
    const char *what;
    int32_t handle, len;
  } bad[] = {{"freed twice", h[2], 64},
             {"overlapping a free chunk", h[1] + 8, 64},
             {"missing page", (pool->npages() + 3) << 12, 8},
             {"past the data area", (page << 12) | 4090, 16},
             {"negative length", h[1], -8},
             {"no handle", -1, 8}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(dastrpfree(pool, b.handle, b.len), RC_DAMAGE);
    EXPECT_EQ(pool->pages, snapshot);
  }
  // h[1] lies between two free chunks: the three join into one.
  ASSERT_EQ(dastrpfree(pool, h[1], 64), 0);
  EXPECT_EQ(static_cast<int32_t>(dale_get32(pg + SPP_FIRST)), h[0] & 0xfff);
  EXPECT_EQ(static_cast<int32_t>(dale_get32(pg + SPP_DATA + (h[0] & 0xfff) + 4)), 192);
  EXPECT_EQ(dastrpfree(pool, h[3], 0), 0);
  pool->flags = 0;
  dafrstrp(pool);
  ASSERT_EQ(darclos(fid), 0);
}
