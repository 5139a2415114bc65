// Cluster listing and ranges: a dynamic cluster's member names, capacity and flags, and every member's
// minimum and maximum of its ranged columns (numeric as keys, character as stored; a member without values
// the missing value and zero bytes), and the same data of one open table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacgridcr.h"
#include "dacgriddel.h"
#include "hsenc64.h"
#include "hsmem.h"

namespace {

// A row image is the 8 raw bytes of the double followed by the ten text bytes. The assertions
// below repeat this size as plain numbers (18, and 54 for three members), so a change of either
// column width must reach them too.
constexpr int kLen = 18;  // ID (8) and TAG (10)

// The fixture has two halves: table() and make() build files on disk, while key(), missing() and
// tag() build the byte strings those files should give back. The tests then compare raw bytes,
// with no decoding of a result.
class DacList : public datest::LibTest {
 protected:
  // A table whose two columns keep their minimum and maximum, with rows (id, tag).
  void table(const char *name, const std::vector<std::pair<double, std::string>> &rows, bool ranged = true) {
    da_openreq_t r = datest::request(name, 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.dmrows = 64;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    std::vector<da_namestr_t> d(2);
    // The descriptors must agree with the row image written below: ID takes bytes 0 to 7 and TAG
    // starts at npos 8. nvar0 is the column number counted from 1, the same numbering that the
    // range calls take.
    d[0].name = "ID";
    d[0].namelen = 2;
    d[0].type = DA_VT_NUM;
    d[0].nlng = d[0].nlng2 = 8;
    d[0].nvar0 = 1;
    d[0].flags = ranged ? DA_VF_MINMAX : 0;
    d[1].name = "TAG";
    d[1].namelen = 3;
    d[1].type = DA_VT_CHAR;
    d[1].nlng = d[1].nlng2 = 10;
    d[1].npos = 8;
    d[1].nvar0 = 2;
    d[1].flags = ranged ? DA_VF_MINMAX : 0;
    ASSERT_EQ(DADEFVARS(fid, 2, d.data()), 0);
    // With no rows the table still gets its columns but no values, which is how the tests obtain a
    // member whose minimum and maximum are missing.
    if (!rows.empty()) {
      // The buffer starts as blanks, so a short tag comes out padded: "kiwi" fills bytes 8 to 11
      // of its row and bytes 12 to 17 stay blank. A tag longer than ten bytes is cut, so it cannot
      // run into the next row.
      std::vector<uint8_t> buf(rows.size() * kLen, ' ');
      for (size_t i = 0; i < rows.size(); ++i) {
        std::memcpy(buf.data() + i * kLen, &rows[i].first, 8);
        std::memcpy(buf.data() + i * kLen + 8, rows[i].second.data(), std::min<size_t>(rows[i].second.size(), 10));
      }
      da_iocb_t *cb = nullptr;
      ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
      da_iovec_t v;
      v.buf = buf.data();
      v.count = static_cast<int32_t>(rows.size());
      v.pos = 1;
      ASSERT_EQ(DASETBUF(cb, &v, static_cast<int32_t>(buf.size())), 0);
      EXPECT_EQ(DAWRITEV(cb, 1), 0);
      EXPECT_EQ(DAFREEIOCB(cb), 0);
    }
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  // Opens the tables as member entries, creates the cluster from them and closes everything again,
  // so a caller starts from closed files. The return value is the status of the create; a failure
  // in the other steps is reported as a test failure instead. A slots value of -1 asks for a
  // member table that may grow.
  hs_rc_t make(const char *cl, const std::vector<const char *> &members, int32_t slots) {
    std::vector<da_cluent_t> e(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      da_memname_t n;
      n.len = static_cast<uint16_t>(std::strlen(members[i]));
      std::memcpy(n.name, members[i], n.len);
      EXPECT_EQ(dacluopen(lib, &n, &e[i], nullptr), 0);
    }
    da_openreq_t r = datest::request(cl, 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.nslots = slots;
    da_fid_t *fid = nullptr;
    hs_rc_t rc = daccreate(lib, &r, e.data(), static_cast<int32_t>(e.size()), &fid);
    if (rc == 0) {
      EXPECT_EQ(dacclose(fid), 0);
      // Once the cluster has been made and closed, the entries must drop their table references
      // before dacluclose, which then has the lock left to release. After a failed create they
      // keep them, so that the tables are handed back along with the locks.
      for (da_cluent_t &x : e) x.fid = nullptr;
    }
    for (da_cluent_t &x : e) EXPECT_EQ(dacluclose(&x), 0);
    return rc;
  }
  // Gives the 8 bytes a numeric minimum or maximum should have: hsdkey converts the copy in place,
  // so the result is in key form and not the double as it lies in a row.
  static std::string key(double d) {
    uint8_t b[8];
    std::memcpy(b, &d, 8);
    hsdkey(b, 8);
    return std::string(reinterpret_cast<char *>(b), 8);
  }
  // The missing value is a NaN with a particular bit pattern. It is copied from an integer so that
  // no floating point step can alter those bits, then converted to key form like an ordinary
  // number.
  static std::string missing() {
    uint64_t m = 0xFFFFD10000000000ull;
    uint8_t b[8];
    std::memcpy(b, &m, 8);
    hsdkey(b, 8);
    return std::string(reinterpret_cast<char *>(b), 8);
  }
  // Ten blanks are appended first and the result is cut to ten, so short and long texts both end
  // at the column width. "fig" becomes "fig" and seven blanks, the same bytes that table() stores.
  static std::string tag(const std::string &t) { return (t + std::string(10, ' ')).substr(0, 10); }
};

TEST_F(DacList, MembersAndRangesOfEveryMember) {
  // The rows are out of order on purpose for the check: M1 has its lowest ID in the second row and
  // M2 its highest in the first, so taking the first and last row as the range would fail.
  table("M1", {{5, "kiwi"}, {-2, "apple"}, {9, "melon"}});
  table("M2", {{100, "zebra"}, {40, "yak"}});
  table("M3", {});  // no values
  ASSERT_EQ(make("CL", {"M1", "M2", "M3"}, 10), 0);
  da_memname_t cl;
  cl.len = 2;
  std::memcpy(cl.name, "CL", 2);
  da_memname_t *names = nullptr, *rnames = nullptr;
  int32_t count = 0, cap = 0, nr = 0;
  uint32_t flags = 1;
  uint8_t *types = nullptr, *mins = nullptr, *maxs = nullptr;
  int32_t *widths = nullptr;
  ASSERT_EQ(daclist(lib, &cl, &names, &count, &cap, &flags, &nr, &rnames, &types, &widths, &mins, &maxs), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(cap, 10);
  // The kind of the cluster sits in the low byte of flags, so the other bits are masked off before
  // the comparison.
  EXPECT_EQ(flags & 0xff, static_cast<uint32_t>(DA_CK_DYNAMIC));
  EXPECT_EQ(flags & 0x1000u, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string(names[i].name, names[i].len), "M" + std::to_string(i + 1));
  ASSERT_EQ(nr, 2);
  EXPECT_EQ(std::string(rnames[0].name, rnames[0].len), "ID");
  EXPECT_EQ(std::string(rnames[1].name, rnames[1].len), "TAG");
  EXPECT_EQ(types[0], DA_VT_NUM);
  EXPECT_EQ(widths[0], 8);
  EXPECT_EQ(widths[1], 10);
  // (8 + 10) x 3 bytes: three keys, then three texts.
  const std::string mn(reinterpret_cast<char *>(mins), 54), mx(reinterpret_cast<char *>(maxs), 54);
  // The values lie column by column: 3 x 8 = 24 bytes of ID keys in member order, then 3 x 10 = 30
  // bytes of TAG texts. M2's lowest tag "yak" therefore starts at 24 + 10 = 34.
  EXPECT_EQ(mn.substr(0, 24), key(-2) + key(40) + missing());
  EXPECT_EQ(mx.substr(0, 24), key(9) + key(100) + missing());
  // The member without values gives ten zero bytes, not ten blanks, so it can be told apart from a
  // member whose text is blank.
  EXPECT_EQ(mn.substr(24), tag("apple") + tag("yak") + std::string(10, '\0'));
  EXPECT_EQ(mx.substr(24), tag("melon") + tag("zebra") + std::string(10, '\0'));
  // The six arrays are separate allocations that belong to the caller after daclist. The casts
  // give the list one element type.
  for (void *p : {static_cast<void *>(names), static_cast<void *>(rnames), static_cast<void *>(types),
                  static_cast<void *>(widths), static_cast<void *>(mins), static_cast<void *>(maxs)})
    hsfree(p);

  // One table's own ranges.
  da_openreq_t r = datest::request("M2", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  int32_t n = 0, *cols = nullptr, ms = 0, xs = 0;
  uint8_t *gmin = nullptr, *gmax = nullptr;
  // For a single table the two columns' values stand together, key first and then text, and the
  // size comes back in bytes: 8 + 10 = 18. The three arrays are the caller's to free.
  ASSERT_EQ(dagridinfo(fid, &n, &cols, &gmin, &ms, &gmax, &xs), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(cols[0], 1);
  EXPECT_EQ(cols[1], 2);
  EXPECT_EQ(ms, 18);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(gmin), 18), key(40) + tag("yak"));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(gmax), 18), key(100) + tag("zebra"));
  hsfree(cols);
  hsfree(gmin);
  hsfree(gmax);
  EXPECT_EQ(DACLOSE(fid), 0);
}

TEST_F(DacList, GrowingMemberTableAndFreeSlots) {
  table("M1", {{1, "a"}});
  table("M2", {{2, "b"}});
  ASSERT_EQ(make("CL", {"M1", "M2"}, -1), 0);
  // Slot 0 taken back out: its position stays, with a blank name and no values.
  da_openreq_t r = datest::request("CL", 4);
  r.options = DA_COPT_CLUSTER;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_memname_t m1;
  m1.len = 2;
  std::memcpy(m1.name, "M1", 2);
  // The count says how many members to take out, starting with the named one. With 1, slot 0 is
  // emptied and M2 stays in slot 1.
  ASSERT_EQ(dacundoappend(fid, &m1, 1), 0);
  ASSERT_EQ(dacclose(fid), 0);
  da_memname_t cl;
  cl.len = 2;
  std::memcpy(cl.name, "CL", 2);
  da_memname_t *names = nullptr, *rnames = nullptr;
  int32_t count = 0, cap = 0, nr = 0;
  uint32_t flags = 1;
  uint8_t *types = nullptr, *mins = nullptr, *maxs = nullptr;
  int32_t *widths = nullptr;
  ASSERT_EQ(daclist(lib, &cl, &names, &count, &cap, &flags, &nr, &rnames, &types, &widths, &mins, &maxs), 0);
  EXPECT_EQ(cap, -1);
  // The count runs to the highest slot in use and includes the free one, so it is not the number
  // of tables in the cluster.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(names[0].name, names[0].len), std::string(32, ' '));
  EXPECT_EQ(std::string(names[1].name, names[1].len), "M2");
  ASSERT_EQ(nr, 2);
  // With two slots the keys take 16 bytes and the texts begin at offset 16. The free slot fills
  // its places with the missing key and zero bytes, which keeps M2's values at index 1.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mins), 16), missing() + key(2));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mins) + 16, 20), std::string(10, '\0') + tag("b"));
  for (void *p : {static_cast<void *>(names), static_cast<void *>(rnames), static_cast<void *>(types),
                  static_cast<void *>(widths), static_cast<void *>(mins), static_cast<void *>(maxs)})
    hsfree(p);
}

// Range tracking started on two columns of existing tables, then a full read of each: the cluster lists
// the minima and maxima the rows give; stopping it again clears the flags.
TEST_F(DacList, RangesAddedToExistingTablesThenRead) {
  // In P2 the lowest ID, 8, and the lowest tag, "date", come from different rows, so the columns
  // must be tracked independently of each other.
  const std::vector<std::vector<std::pair<double, std::string>>> rows = {
      {{3, "pear"}, {-7, "fig"}, {12, "plum"}}, {{50, "date"}, {8, "lime"}}, {}};
  const char *names[] = {"P1", "P2", "P3"};
  for (int t = 0; t < 3; ++t) {
    table(names[t], rows[static_cast<size_t>(t)], false);
    da_openreq_t r = datest::request(names[t], 4);
    da_fid_t *fid = nullptr;
    const int32_t cols[2] = {1, 2};
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    EXPECT_EQ(fid->vars[0].flags & DA_VF_MINMAX, 0u);
    int32_t grew = -1;
    // The table has two columns, so column 9 is refused. The call after it must still succeed on
    // the same open table.
    EXPECT_EQ(daaddranges(fid, 1, std::vector<int32_t>{9}.data(), &grew), hs_rc(0x80000216));
    ASSERT_EQ(daaddranges(fid, 2, cols, &grew), 0);
    EXPECT_EQ(fid->hdr->flags & 0x28000u, 0x28000u);
    // The full read widens the minimum and maximum.
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    // Room for 16 rows, more than the largest table here holds.
    std::vector<uint8_t> buf(16 * static_cast<size_t>(fid->hdr->rowlen));
    da_iovec_t v;
    v.buf = buf.data();
    v.pos = 1;
    ASSERT_EQ(DASETBUF(cb, &v, static_cast<int32_t>(buf.size())), 0);
    // Reading ends at the first nonzero status. The bound of ten calls keeps the test from hanging
    // if that status never comes.
    for (int guard = 0; guard < 10; ++guard) {
      const hs_rc_t rc = DAREADV(cb, 1);
      if (rc != 0) break;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    // make() opens the table anew, so the listing further down depends on ranges that outlive this
    // open.
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  {
    // Stopping and starting again on a table whose range record exists.
    da_openreq_t r = datest::request("P3", 4);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    const int32_t one[1] = {1}, two[1] = {2};
    ASSERT_EQ(dadelranges(fid, 1, one), 0);
    // With ID stopped, 0x8000 remains for TAG; once TAG is stopped as well, both header bits are
    // clear. Starting the two columns one at a time must bring both bits back.
    EXPECT_EQ(fid->hdr->flags & 0x28000u, 0x8000u);
    EXPECT_EQ(dadelranges(fid, 1, std::vector<int32_t>{9}.data()), hs_rc(0x80000216));
    ASSERT_EQ(dadelranges(fid, 1, two), 0);
    EXPECT_EQ(fid->hdr->flags & 0x28000u, 0u);
    int32_t grew = -1;
    ASSERT_EQ(daaddranges(fid, 1, one, &grew), 0);
    ASSERT_EQ(daaddranges(fid, 1, two, &grew), 0);
    EXPECT_EQ(fid->hdr->flags & 0x28000u, 0x28000u);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  ASSERT_EQ(make("CL", {"P1", "P2", "P3"}, 10), 0);
  da_memname_t cl;
  cl.len = 2;
  std::memcpy(cl.name, "CL", 2);
  da_memname_t *nm = nullptr, *rnames = nullptr;
  int32_t count = 0, cap = 0, nr = 0;
  uint32_t flags = 1;
  uint8_t *types = nullptr, *mins = nullptr, *maxs = nullptr;
  int32_t *widths = nullptr;
  ASSERT_EQ(daclist(lib, &cl, &nm, &count, &cap, &flags, &nr, &rnames, &types, &widths, &mins, &maxs), 0);
  ASSERT_EQ(nr, 2);
  ASSERT_EQ(count, 3);
  // The values the test's rows give, member by member.
  std::string wantmin, wantmax, tmin, tmax;
  for (const auto &rs : rows) {
    if (rs.empty()) {
      wantmin += missing();
      wantmax += missing();
      tmin += std::string(10, '\0');
      tmax += std::string(10, '\0');
      continue;
    }
    double lo = rs[0].first, hi = rs[0].first;
    // Tags are compared in their padded form, as stored. For P1 the loop ends with -7 and 12 for
    // ID and "fig" and "plum" for TAG.
    std::string slo = tag(rs[0].second), shi = slo;
    for (const auto &x : rs) {
      lo = std::min(lo, x.first);
      hi = std::max(hi, x.first);
      slo = std::min(slo, tag(x.second));
      shi = std::max(shi, tag(x.second));
    }
    wantmin += key(lo);
    wantmax += key(hi);
    tmin += slo;
    tmax += shi;
  }
  // Keys and texts were gathered in separate strings because the listing holds all members' keys
  // before the first text.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mins), 54), wantmin + tmin);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(maxs), 54), wantmax + tmax);
  for (void *p : {static_cast<void *>(nm), static_cast<void *>(rnames), static_cast<void *>(types),
                  static_cast<void *>(widths), static_cast<void *>(mins), static_cast<void *>(maxs)})
    hsfree(p);
}

// Stopping a column's range rewrites its stored descriptor in place: the flags lose 0x1000 and 0x2000, the
// texts keep their stored handles (nothing re-stored when they did not change), the other column is untouched.
TEST_F(DacList, DelrangesRewritesTheStoredDescriptor) {
  table("R1", {{4, "kiwi"}, {9, "apple"}});
  da_openreq_t r = datest::request("R1", 4);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_fcb_t *f = fid->fcb;
  // Reads column k's entry from the metadata file instead of trusting fid->vars. Entries follow
  // one another without gaps, so column 2 lies 76 bytes after the start. It goes through the open
  // table's control block and must not be called after DACLOSE.
  auto stored = [&](int k) {
    uint8_t b[DA_VAR_LEN];
    int32_t got = 0;  // the column entries are raw 76-byte entries, not prefixed records
    EXPECT_EQ(f->mdf->ops.read(f->mdf, b, DA_VAR_LEN, f->dsfhead.slot[DA_SLOT_COLS] + (k - 1) * DA_VAR_LEN, &got), 0);
    EXPECT_EQ(got, DA_VAR_LEN);
    da_namestr_t v;
    davardec(b, &v);
    return v;
  };
  // Both entries are read before the call, because the rewrite in place leaves no earlier copy to
  // compare with.
  const da_namestr_t before1 = stored(1), before2 = stored(2);
  EXPECT_EQ(before2.flags & DA_VF_MINMAX, DA_VF_MINMAX);
  const int32_t two[1] = {2};
  ASSERT_EQ(dadelranges(fid, 1, two), 0);
  const da_namestr_t after1 = stored(1), after2 = stored(2);
  EXPECT_EQ(after2.flags & (DA_VF_MINMAX | DA_VF_MMSTORED), 0u);
  // Setting the two range bits on both sides hides them, so equality here proves that no other
  // flag of the column changed.
  EXPECT_EQ(after2.flags | DA_VF_MINMAX | DA_VF_MMSTORED, before2.flags | DA_VF_MINMAX | DA_VF_MMSTORED);
  EXPECT_EQ(after2.hname, before2.hname);
  EXPECT_EQ(after2.hlabel, before2.hlabel);
  EXPECT_EQ(after2.hform, before2.hform);
  EXPECT_EQ(after2.namelen, 3);
  EXPECT_EQ(after1.flags, before1.flags);
  // No column rewrite is left pending for the close: the entry read above was already written by
  // dadelranges itself.
  EXPECT_EQ(f->dirty & DA_DIRTY_COLS, 0u);
  ASSERT_EQ(DACLOSE(fid), 0);
  // A new open reads the column as not ranged and its name as it was.
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->vars[1].flags & DA_VF_MINMAX, 0u);
  EXPECT_EQ(std::string(fid->vars[1].name, static_cast<size_t>(fid->vars[1].namelen)), "TAG");
  EXPECT_EQ(fid->vars[0].flags & DA_VF_MINMAX, DA_VF_MINMAX);
  ASSERT_EQ(DACLOSE(fid), 0);
}

}  // namespace

// Range information of an open dynamic cluster: the same values as the listing's, member by member (each
// member's keys and texts together) instead of column by column.
TEST_F(DacList, RangeInformationIsTheListingMemberByMember) {
  table("M1", {{5, "kiwi"}, {-2, "apple"}, {9, "melon"}});
  table("M2", {{100, "zebra"}, {40, "yak"}});
  table("M3", {});  // no values
  ASSERT_EQ(make("CL", {"M1", "M2", "M3"}, 10), 0);
  da_memname_t cl;
  cl.len = 2;
  std::memcpy(cl.name, "CL", 2);
  da_memname_t *names = nullptr, *rnames = nullptr;
  int32_t count = 0, cap = 0, nr = 0;
  uint32_t flags = 1;
  uint8_t *types = nullptr, *mins = nullptr, *maxs = nullptr;
  int32_t *widths = nullptr;
  ASSERT_EQ(daclist(lib, &cl, &names, &count, &cap, &flags, &nr, &rnames, &types, &widths, &mins, &maxs), 0);
  ASSERT_EQ(count, 3);
  ASSERT_EQ(nr, 2);
  da_openreq_t r = datest::request("CL", 0);
  r.options = DA_COPT_CLUSTER;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  int32_t m = 0, rr = 0, ls = 0, hsz = 0;
  int32_t *cn = nullptr;
  uint8_t *lo = nullptr, *hi = nullptr;
  da_memname_t *in = nullptr;
  ASSERT_EQ(dacgridinfo(fid, &m, &in, &rr, &cn, &lo, &ls, &hi, &hsz), 0);
  ASSERT_EQ(m, 3);
  ASSERT_EQ(rr, 2);
  EXPECT_EQ(cn[0], 1);
  EXPECT_EQ(cn[1], 2);
  ASSERT_EQ(ls, 3 * 18);
  ASSERT_EQ(hsz, 3 * 18);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(in[i].name, in[i].len), std::string(names[i].name, names[i].len));
    // The listing: three keys (8 bytes each), then three texts (10 each).
    const std::string lkey(reinterpret_cast<char *>(mins) + 8 * i, 8), ltag(reinterpret_cast<char *>(mins) + 24 + 10 * i, 10);
    const std::string hkey(reinterpret_cast<char *>(maxs) + 8 * i, 8), htag(reinterpret_cast<char *>(maxs) + 24 + 10 * i, 10);
    // For member 1 the listing has the key at 8 and the text at 24 + 10 = 34, while the range
    // information has both together from 18 on.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(lo) + 18 * i, 18), lkey + ltag);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(hi) + 18 * i, 18), hkey + htag);
  }
  // Member 2 starts at 2 x 18 = 36. This check against fixed bytes would catch both calls agreeing
  // on a wrong value for the empty member.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(lo) + 36, 18), missing() + std::string(10, '\0'));
  for (void *p : {static_cast<void *>(names), static_cast<void *>(rnames), static_cast<void *>(types),
                  static_cast<void *>(widths), static_cast<void *>(mins), static_cast<void *>(maxs),
                  static_cast<void *>(in), static_cast<void *>(cn), static_cast<void *>(lo), static_cast<void *>(hi)})
    hsfree(p);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// Removal from a dynamic cluster: the member goes back as a table marked removed, the rest move down with
// their row ranges following one another.
TEST_F(DacList, RemovalFromADynamicClusterMarksTheTableRemoved) {
  table("M1", {{1, "a"}, {2, "b"}});
  table("M2", {{3, "c"}, {4, "d"}, {5, "e"}});
  table("M3", {{6, "f"}});
  ASSERT_EQ(make("CL", {"M1", "M2", "M3"}, 10), 0);
  da_memname_t cl, m1;
  cl.len = m1.len = 2;
  std::memcpy(cl.name, "CL", 2);
  // The lower case name must still find M1.
  std::memcpy(m1.name, "m1", 2);
  da_openreq_t ur = datest::request("CL", 4);
  ur.options = DA_COPT_CLUSTER;
  da_fid_t *held = nullptr;
  // The cluster stays open across the removal, which is asked for by name, so the checks below
  // show that the change reaches the control block of an existing open.
  ASSERT_EQ(DAOPEN(lib, &ur, nullptr, &held), 0);
  ASSERT_EQ(dacgridremovemem(lib, &cl, 1, &m1), 0);
  da_cfcb_t *c = held->cfcb;
  // Unlike the undone append above, no free slot remains. M2 moves from rows 3 to 5 to rows 1 to 3
  // and M3 from row 6 to row 4, leaving 6 - 2 = 4 rows.
  EXPECT_EQ(c->high(), 1);
  EXPECT_EQ(c->hdr.rows, 4);
  EXPECT_EQ(c->mems[0].first, 1);
  EXPECT_EQ(c->mems[0].last, 3);
  EXPECT_EQ(c->mems[1].first, 4);
  EXPECT_EQ(c->mems[1].last, 4);
  EXPECT_EQ(std::string(c->mems[0].name.name, c->mems[0].name.len), "M2");
  // Closed before the listing below, so that the listing does not share this open's control block.
  ASSERT_EQ(DACLOSE(held), 0);
  da_openreq_t r = datest::request("M1", 0);
  da_fid_t *t = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &t), 0);
  // Masking with both bits checks two things at once: the member mark is gone and the removed mark
  // is set.
  EXPECT_EQ(t->hdr->flags & (DA_HF_CLMEMBER | DA_HF_CLREMOVED), DA_HF_CLREMOVED);
  EXPECT_EQ(DACLOSE(t), 0);
  // The listing from the file: two members left.
  da_memname_t *names = nullptr;
  int32_t count = 0;
  da_fid_t *fid = nullptr;
  // Outputs that are not wanted are passed as null. The cluster comes back open in fid and needs
  // dacgridclose, apart from freeing the names.
  ASSERT_EQ(dacgridlist(lib, &cl, &names, &count, nullptr, nullptr, nullptr, nullptr, nullptr, &fid), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(names[1].name, names[1].len), "M3");
  hsfree(names);
  EXPECT_EQ(dacgridclose(fid), 0);
}
