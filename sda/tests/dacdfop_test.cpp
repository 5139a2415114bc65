// Cluster open, cursors, roll-out and close: a monthly cluster opened for update month after month with rows
// appended each time and the oldest members rolled out, member-number rules and conflicts, failing member
// opens, shared opens, reads across members beside a plain table of the same rows, a creator killed while
// creating, and rename, delete, listing and information of clusters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "dacdf_test.h"
#include "damember.h"

using namespace dactest;

namespace {

double month_start(int k) {  // the first day of the month k months after January 2020
  return zmdy(1 + k % 12, 1, 2020 + k / 12);
}
double month_mid(int k) { return zmdy(1 + k % 12, 15, 2020 + k / 12); }

class DacOpen : public datest::LibTest {
 protected:
  // Creates a cluster, defines the columns and closes it.
  void create(const char *name, uint32_t opt, int32_t slots, double date) {
    da_openreq_t r = create_req(name, opt, slots, date);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  da_openreq_t open_req(const char *name, int mode, double date = 0) {
    da_openreq_t r = datest::request(name, mode);
    r.partdate = date;
    return r;
  }
  // Appends rows with ids first .. first + n - 1 through a cursor of an open handle.
  void append(da_fid_t *fid, double first, int n) { dactest::append(fid, first, n); }
  // Every row of an open handle through one cursor, `per` rows per element, elements of 3; with `nums`, the
  // elements carry row-number vectors and the numbers the reads give go there.
  std::vector<double> read_all(da_fid_t *fid, int per = 7, std::vector<int64_t> *nums = nullptr) {
    std::vector<double> ids;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return ids;
    std::vector<uint8_t> buf(3 * static_cast<size_t>(per) * kRowLen);
    std::vector<int64_t> rn(3 * static_cast<size_t>(per));
    da_iovec_t v[3];
    for (int e = 0; e < 3; ++e) {
      v[e].buf = buf.data() + e * per * kRowLen;
      if (nums != nullptr) v[e].rownums = rn.data() + e * per;
    }
    EXPECT_EQ(DASETBUF(cb, v, per * kRowLen), 0);
    for (int guard = 0; guard < 100000; ++guard) {
      std::fill(rn.begin(), rn.end(), 0);
      hs_rc_t rc = DAREADV(cb, 3);
      if (rc != 0) {
        EXPECT_EQ(rc, DA_RC_ENDTAB);
        break;
      }
      for (int e = 0; e <= cb->lastdone; ++e)
        for (int i = 0; i < v[e].count; ++i) {
          ids.push_back(row_id(static_cast<uint8_t *>(v[e].buf) + i * kRowLen));
          if (nums != nullptr) nums->push_back(v[e].rownums[i]);
        }
      if (cb->lastdone < 2) break;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return ids;
  }
  bool exists(int memnum) {
    char b[16];
    std::snprintf(b, sizeof b, "cl#%03d", memnum);
    return member_file(dir, b);
  }
};

// A 12-slot monthly cluster opened for update 1 to 30 months after its first month, 3 rows appended each
// time: from month 12 on each new month rolls the oldest member out, with its rows; a date 14 months past
// the last slot then rolls every member out and the base date is rebuilt from that date.
TEST_F(DacOpen, MonthlyRollOutOverThirtyMonths) {
  create("CL", DA_COPT_MONTHLY, 12, month_mid(0));
  for (int k = 0; k <= 30; ++k) {
    SCOPED_TRACE(k);
    da_openreq_t r = open_req("CL", 2, month_mid(k));
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    append(fid, k * 100, 3);
    ASSERT_EQ(DACLOSE(fid), 0);
    const int lo = std::max(0, k - 11);
    Records rec(lib, "CL");
    ASSERT_EQ(rec.rc, 0);
    EXPECT_EQ(rec.base(), month_start(lo));
    EXPECT_EQ(rec.rows(), 3 * (k - lo + 1));
    EXPECT_EQ(rec.high(), k - lo);
    EXPECT_EQ(rec.flags() & DA_CF_INCOMPLETE, 0u);
    for (int p = 0; p <= k; ++p) EXPECT_EQ(exists(p + 1), p >= lo) << p;
    // A read of the whole cluster gives the rows of the months kept, in month order.
    da_openreq_t rr = open_req("CL", 0);
    ASSERT_EQ(DAOPEN(lib, &rr, nullptr, &fid), 0);
    EXPECT_EQ(fid->hdr->rows, 3 * (k - lo + 1));
    std::vector<double> want;
    for (int p = lo; p <= k; ++p)
      for (int i = 0; i < 3; ++i) want.push_back(p * 100 + i);
    EXPECT_EQ(read_all(fid), want);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  // 14 months past the last slot (month 30): every member goes, month 44 is the last slot.
  da_openreq_t r = open_req("CL", 2, month_mid(44));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  append(fid, 4400, 2);
  ASSERT_EQ(DACLOSE(fid), 0);
  Records rec(lib, "CL");
  EXPECT_EQ(rec.base(), month_start(33));
  EXPECT_EQ(rec.date(11), month_start(44));
  EXPECT_EQ(rec.high(), 11);
  EXPECT_EQ(rec.rows(), 2);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(rec.pos(i), -1) << i;
  for (int p = 0; p <= 30; ++p) EXPECT_FALSE(exists(p + 1)) << p;
  EXPECT_TRUE(exists(32));
}

// An update open at a date before the first month, and one without a date, and one member by number.
TEST_F(DacOpen, MemberChoiceByDateAndNumber) {
  create("CL", DA_COPT_MONTHLY, 6, month_mid(3));
  da_openreq_t r = open_req("CL", 2, month_mid(1));
  da_fid_t *fid = nullptr;
  EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x8000024B));
  EXPECT_TRUE(lib->list3.empty());
  for (int k : {4, 5}) {
    r = open_req("CL", 2, month_mid(k));
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    append(fid, k, 1);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  // Read of one member by absolute number, and of the slot after the highest used one.
  struct Case {
    uint32_t opt;
    int32_t memnum;
    hs_rc_t want;
    int32_t wantnum;
    int64_t rows;
  } cases[] = {
      {DA_COPT_ABSMEM, 2, 0, 2, 1},
      {DA_COPT_ABSMEM, 0, hs_rc(0x8000024F), 0, 0},
      {DA_COPT_ABSMEM, 7, hs_rc(0x8000024F), 0, 0},
      {DA_COPT_ABSMEM, 0x7FFFFFFF, 0, 4, 0},
      {DA_COPT_ABSMEM, 5, hs_rc(0x80000225), 0, 0},
      {DA_COPT_RELMEM, 0, 0, 3, 1},
      {DA_COPT_RELMEM, -2, 0, 1, 0},
      {DA_COPT_RELMEM, -3, hs_rc(0x8000024F), 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.memnum);
    da_openreq_t q = open_req("CL", 0);
    q.options = c.opt;
    q.memnum = c.memnum;
    ASSERT_EQ(DAOPEN(lib, &q, nullptr, &fid), c.want);
    if (c.want != 0) {
      EXPECT_TRUE(lib->list3.empty());
      continue;
    }
    EXPECT_EQ(q.memnum, c.wantnum);
    EXPECT_EQ(q.options & DA_COPT_ONEMEM, static_cast<uint32_t>(DA_COPT_ABSMEM));
    EXPECT_EQ(fid->hdr->rows, c.rows);
    int32_t w = 0;
    EXPECT_EQ(DAINFO(fid, 6, &w, nullptr), 0);
    EXPECT_EQ(w, c.wantnum);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  da_openreq_t q = open_req("CL", 0);
  ASSERT_EQ(DAOPEN(lib, &q, nullptr, &fid), 0);
  int32_t w = 0;
  EXPECT_EQ(DAINFO(fid, 10, &w, nullptr), 0);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(DAINFO(fid, 12, &w, nullptr), 0);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(DAINFO(fid, 13, &w, nullptr), hs_rc(0x80000220));
  EXPECT_EQ(DAINFO(fid, 18, &w, nullptr), hs_rc(0x80000220));
  ASSERT_EQ(DACLOSE(fid), 0);
}

// A second open of a cluster opened on one member: one member again gives 0x8000024f, all members
// 0x8000024c; the first open stays whole.
TEST_F(DacOpen, MemberNumberConflictsOfASecondOpen) {
  create("CL", DA_COPT_MONTHLY, 4, month_mid(0));
  for (int k : {1, 2}) {
    da_openreq_t r = open_req("CL", 2, month_mid(k));
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    ASSERT_EQ(DACLOSE(f), 0);
  }
  da_openreq_t r = open_req("CL", 0);
  r.options = DA_COPT_ABSMEM;
  r.memnum = 2;
  da_fid_t *one = nullptr, *two = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &one), 0);
  da_openreq_t r2 = open_req("CL", 0);
  r2.options = DA_COPT_ABSMEM;
  r2.memnum = 1;
  EXPECT_EQ(DAOPEN(lib, &r2, nullptr, &two), hs_rc(0x8000024F));
  da_openreq_t r3 = open_req("CL", 0);
  EXPECT_EQ(DAOPEN(lib, &r3, nullptr, &two), hs_rc(0x8000024C));
  EXPECT_EQ(two, nullptr);
  EXPECT_EQ(one->cfcb->refcnt, 1);
  EXPECT_EQ(one->cfcb->nopen, 1);
  EXPECT_EQ(lib->tables.size(), 2u);  // the cluster handle and its member's
  ASSERT_EQ(DACLOSE(one), 0);
  EXPECT_TRUE(lib->tables.empty());
  EXPECT_TRUE(lib->list3.empty());
}

// Two opens share the control block: closing the second flushes and keeps the members open for the first.
TEST_F(DacOpen, SecondOfTwoOpensClosedWithMembersKept) {
  create("CL", DA_COPT_YEARLY, 3, month_mid(0));
  da_openreq_t r = open_req("CL", 2, month_mid(12));
  da_fid_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &a), 0);
  ASSERT_EQ(DACLOSE(a), 0);
  da_openreq_t q = open_req("CL", 0);
  ASSERT_EQ(DAOPEN(lib, &q, nullptr, &a), 0);
  ASSERT_EQ(DAOPEN(lib, &q, nullptr, &b), 0);
  ASSERT_EQ(a->cfcb, b->cfcb);
  da_cfcb_t *c = a->cfcb;
  EXPECT_EQ(c->refcnt, 2);
  EXPECT_EQ(c->nopen, 2);
  da_fid_t *m0 = c->mems[0].fid;
  ASSERT_NE(m0, nullptr);
  ASSERT_EQ(DACLOSE(b), 0);
  EXPECT_EQ(c->refcnt, 1);
  EXPECT_EQ(c->nopen, 2);
  EXPECT_EQ(c->mems[0].fid, m0);
  EXPECT_EQ(m0->hdr->rows, 0);  // the member handle is still whole
  EXPECT_EQ(read_all(a), std::vector<double>{});
  ASSERT_EQ(DACLOSE(a), 0);
  EXPECT_TRUE(lib->list3.empty());
  EXPECT_TRUE(lib->tables.empty());
}

// A member that cannot be opened aborts the open and leaves nothing allocated or open.
TEST_F(DacOpen, FailingMemberOpenLeavesNothing) {
  create("CL", DA_COPT_MONTHLY, 4, month_mid(0));
  da_openreq_t r = open_req("CL", 2, month_mid(1));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  da_memname_t m;
  m.len = 6;
  std::memcpy(m.name, "CL#002", 6);
  ASSERT_EQ(dadeldir(lib, &m, nullptr), 0);
  for (int mode : {0, 2}) {
    da_openreq_t q = open_req("CL", mode, mode == 2 ? month_mid(1) : 0);
    EXPECT_EQ(DAOPEN(lib, &q, nullptr, &fid), hs_rc(0x8000024D));
    EXPECT_EQ(fid, nullptr);
    EXPECT_TRUE(lib->list3.empty());
    EXPECT_TRUE(lib->tables.empty());
    EXPECT_TRUE(lib->list2.empty());
  }
}

// One cursor reads the same rows from a plain table and from a cluster of members of 10, 0 and 5 rows; a
// read beyond the last row ends with 518, a random read goes back across members.
TEST_F(DacOpen, CursorReadsLikeAPlainTable) {
  create("CL", DA_COPT_MONTHLY, 3, month_mid(0));
  const int per[] = {10, 0, 5};
  double id = 1;
  for (int k = 0; k < 3; ++k) {
    da_openreq_t r = open_req("CL", 2, month_mid(k));
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    if (per[k] > 0) append(fid, id, per[k]);
    id += per[k];
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  da_openreq_t pr = datest::request("PLAIN", 1);
  da_fid_t *plain = nullptr;
  ASSERT_EQ(DAOPEN(lib, &pr, nullptr, &plain), 0);
  Cols c;
  ASSERT_EQ(DADEFVARS(plain, 2, c.d.data()), 0);
  append(plain, 1, 15);
  ASSERT_EQ(DACLOSE(plain), 0);
  pr = datest::request("PLAIN", 0);
  ASSERT_EQ(DAOPEN(lib, &pr, nullptr, &plain), 0);
  da_openreq_t r = open_req("CL", 0);
  da_fid_t *cl = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &cl), 0);
  EXPECT_EQ(cl->hdr->rows, 15);
  for (int el : {1, 4, 7, 16}) {
    SCOPED_TRACE(el);
    std::vector<double> a = read_all(plain, el), b = read_all(cl, el);
    EXPECT_EQ(a.size(), 15u);
    EXPECT_EQ(a, b);
    // Row-number vectors carry the cluster's rows, also for the rows of later members.
    std::vector<int64_t> an, bn;
    EXPECT_EQ(read_all(plain, el, &an), read_all(cl, el, &bn));
    EXPECT_EQ(an, bn);
  }
  // Random reads by row: 12, then 3 (back in the first member), then 16 (beyond the end).
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(cl, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
  uint8_t buf[2 * kRowLen];
  da_iovec_t v;
  v.buf = buf;
  ASSERT_EQ(DASETBUF(cb, &v, 2 * kRowLen), 0);
  for (auto [pos, want, n] : {std::tuple{12, 12.0, 2}, std::tuple{3, 3.0, 2}, std::tuple{10, 10.0, 2}}) {
    v.pos = pos;
    ASSERT_EQ(DAREADV(cb, 1), 0);
    EXPECT_EQ(v.count, n);
    EXPECT_EQ(row_id(buf), want);
    EXPECT_EQ(row_id(buf + kRowLen), want + 1);
  }
  v.pos = 16;
  EXPECT_EQ(DAREADV(cb, 1), DA_RC_ENDTAB);
  v.pos = 17;
  EXPECT_EQ(DAREADV(cb, 1), hs_rc(0x8000020F));
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  // Writes are refused on a read open; DADELOBS too.
  EXPECT_EQ(DADELOBS(cl, 3), hs_rc(0x8000022E));
  EXPECT_EQ(DACLOSE(cl), 0);
  EXPECT_EQ(DACLOSE(plain), 0);
}

// Rows rewritten in place across a member boundary, deleted rows and the member-row translation.
TEST_F(DacOpen, RewriteDeleteAndMemberRows) {
  create("CL", DA_COPT_MONTHLY, 3, month_mid(0));
  for (int k = 0; k < 2; ++k) {
    da_openreq_t r = open_req("CL", 2, month_mid(k));
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    append(fid, k * 10, 4);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  da_openreq_t r = open_req("CL", 2);  // no date: every member, the last one takes new rows
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->rows, 8);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(4 * kRowLen);
  for (int i = 0; i < 4; ++i) row(buf.data() + i * kRowLen, 500 + i, "new");
  da_iovec_t v;
  v.buf = buf.data();
  v.count = 4;
  v.pos = 3;  // rows 3 and 4 of member 1, rows 1 and 2 of member 2
  ASSERT_EQ(DASETBUF(cb, &v, 4 * kRowLen), 0);
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  EXPECT_EQ(DAMEMROW(fid, 1, 2), 6);
  EXPECT_EQ(DAMEMROW(fid, 1, 9), 9);
  EXPECT_EQ(DAMEMROW(fid, 0, 0), 0);
  EXPECT_EQ(DADELOBS(fid, 9), hs_rc(0x80000220));
  EXPECT_EQ(DADELOBS(fid, 2), 0);
  EXPECT_EQ(fid->hdr->deleted, 1);
  da_delbm_t *rd = nullptr;
  ASSERT_EQ(DAGETDELBM(fid, &rd), 0);
  const uint32_t *bm = nullptr;
  int32_t bytes = -1;
  EXPECT_EQ(rd->get(rd, 1, &bm, &bytes), 522);
  EXPECT_EQ(bm, nullptr);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(rd->free(rd), 0);
  EXPECT_EQ(DATRUNC(fid, 1), hs_rc(0x8000022E));
  EXPECT_EQ(DASKIPREC(fid, 1), 523);
  EXPECT_EQ(DARENIDX(fid, "a", 1, "b", 1, 0), hs_rc(0x8000022E));
  ASSERT_EQ(DACLOSE(fid), 0);
  r = open_req("CL", 0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->deleted, 1);
  EXPECT_EQ(read_all(fid, 3), (std::vector<double>{0, 500, 501, 502, 503, 12, 13}));
  ASSERT_EQ(DACLOSE(fid), 0);
}

// A creator killed while creating (after its directory record, before its member list) leaves a cluster
// that no open uses; the delete removes it and the name can be created again.
TEST_F(DacOpen, CreatorKilledWhileCreating) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    daccrhook = [](int step) {
      if (step == 1) raise(SIGSTOP);
    };
    da_openreq_t r = create_req("KILLED", DA_COPT_MONTHLY, 12, month_mid(0));
    da_fid_t *fid = nullptr;
    DAOPEN(lib, &r, nullptr, &fid);
    _exit(3);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(st));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_TRUE(std::filesystem::exists(mdf_path(dir, "killed")));
  da_openreq_t r = open_req("KILLED", 0);
  da_fid_t *fid = nullptr;
  EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x80000216));
  EXPECT_TRUE(lib->list3.empty());
  da_memname_t m;
  m.len = 6;
  std::memcpy(m.name, "KILLED", 6);
  char type[8];
  std::memcpy(type, "DATA    ", 8);
  EXPECT_EQ(damdfdel(lib, &m, type, nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(mdf_path(dir, "killed")));
  create("KILLED", DA_COPT_MONTHLY, 12, month_mid(0));
  r = open_req("KILLED", 0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// Rename, delete, listing and query of closed clusters.
TEST_F(DacOpen, RenameDeleteListAndQuery) {
  create("A", DA_COPT_MONTHLY, 4, month_mid(0));
  da_openreq_t r = open_req("A", 2, month_mid(1));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  append(fid, 1, 2);
  ASSERT_EQ(DACLOSE(fid), 0);
  create("C", DA_COPT_YEARLY, 2, month_mid(0));
  char type[8];
  std::memcpy(type, "DATA    ", 8);
  da_memname_t a, b, c;
  a.len = b.len = c.len = 1;
  a.name[0] = 'A';
  b.name[0] = 'B';
  c.name[0] = 'C';
  EXPECT_EQ(damdfren(lib, &a, type, &c, type, nullptr), hs_rc(0x8000021C));
  EXPECT_TRUE(member_file(dir, "a#001"));
  ASSERT_EQ(damdfren(lib, &a, type, &b, type, nullptr), 0);
  for (const char *m : {"a#001", "a#002"}) EXPECT_FALSE(member_file(dir, m)) << m;
  for (const char *m : {"b#001", "b#002"}) EXPECT_TRUE(member_file(dir, m)) << m;
  EXPECT_TRUE(std::filesystem::exists(mdf_path(dir, "b")));
  r = open_req("B", 0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->rows, 2);
  ASSERT_EQ(DACLOSE(fid), 0);
  // Listing and query: a cluster, its owner text and level.
  char owner[DA_MEM_OWNERMAX];
  int32_t olen = -1, level = 0;
  uint32_t info = 0;
  ASSERT_EQ(damemqry(lib, &b, type, 0, owner, &olen, &level, nullptr, &info, nullptr, nullptr), 0);
  EXPECT_EQ(info & DA_MI_CLUSTER, DA_MI_CLUSTER);
  EXPECT_EQ(olen, 28);
  EXPECT_EQ(std::string(owner, 28), "owner text of the cluster...");
  EXPECT_EQ(level, 0x0500);
  da_dirlist_t *l = nullptr;
  ASSERT_EQ(dadiropen(lib, 0, &l), 0);
  int clusters = 0, plain = 0;
  da_memname_t n;
  for (;;) {
    uint32_t bits = 0;
    hs_rc_t rc = dadirnext(lib, l, &n, type, nullptr, nullptr, &bits, nullptr);
    if (rc != 0) break;
    if (bits & DA_MI_CLUSTER) ++clusters;
    else ++plain;
  }
  EXPECT_EQ(dadirclose(lib, l), 0);
  EXPECT_EQ(clusters, 2);
  EXPECT_EQ(plain, 3);  // B#001, B#002, C#001
  // A delete with a member already gone removes the rest and reports it.
  da_memname_t b2;
  b2.len = 3;
  std::memcpy(b2.name, "B#002", 5);
  b2.len = 5;
  ASSERT_EQ(dadeldir(lib, &b2, nullptr), 0);
  EXPECT_EQ(damdfdel(lib, &b, type, nullptr), hs_rc(0x80000219));
  EXPECT_FALSE(member_file(dir, "b#001"));
  EXPECT_FALSE(std::filesystem::exists(mdf_path(dir, "b")));
  EXPECT_EQ(damdfdel(lib, &c, type, nullptr), 0);
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) files += e.path().filename().string()[0] != '.';
  EXPECT_EQ(files, 0);
}

// Leaving create mode closes the members made during the create; the handle opens them anew. A reopen from
// update to read of a monthly cluster opened on its newest member opens every member for reading.
TEST_F(DacOpen, ReopenClosesCreateHandlesAndSwitchesMembers) {
  da_openreq_t r = create_req("CL", DA_COPT_MONTHLY, 4, month_mid(0));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  ASSERT_EQ(lib->tables.size(), 2u);  // the cluster and its member
  da_fid_t *made = fid->cfcb->mems[0].fid;
  ASSERT_NE(made, nullptr);
  da_openreq_t u = open_req("CL", 2);
  ASSERT_EQ(DAREOPEN(fid, &u), 0);
  EXPECT_EQ(lib->tables.size(), 2u);  // the member made at create was closed, one opened for update
  EXPECT_EQ(fid->cfcb->nopen, 1);
  EXPECT_EQ(fid->cfcb->mems[0].fid->mode, 2);
  append(fid, 1, 4);
  ASSERT_EQ(DACLOSE(fid), 0);
  EXPECT_TRUE(lib->tables.empty());
  r = open_req("CL", 2, month_mid(2));  // a new month: only its member is open, the totals are held aside
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  EXPECT_EQ(c->nopen, 1);
  EXPECT_EQ(c->hflags() & DA_CF_SAVED, DA_CF_SAVED);
  EXPECT_EQ(c->savedrows, 4);
  append(fid, 100, 3);
  EXPECT_EQ(c->savedrows, 7);
  da_openreq_t q = open_req("CL", 0);
  ASSERT_EQ(DAREOPEN(fid, &q), 0);
  EXPECT_EQ(fid->mode, 0);
  EXPECT_EQ(c->nopen, 2);
  for (const da_cmem_t &m : c->mems) {
    if (m.fid != nullptr) {
      EXPECT_EQ(m.fid->mode, 0);
    }
  }
  EXPECT_EQ(fid->hdr->rows, 7);
  EXPECT_EQ(read_all(fid), (std::vector<double>{1, 2, 3, 4, 100, 101, 102}));
  ASSERT_EQ(DACLOSE(fid), 0);
  Records rec(lib, "CL");
  EXPECT_EQ(rec.rows(), 7);
  EXPECT_EQ(rec.flags() & DA_CF_SAVED, 0u);
}

// Refusals of the handle operations by kind and mode, and sort information checked against the members.
TEST_F(DacOpen, OperationsRefusedByKindAndMode) {
  create("CL", DA_COPT_MONTHLY, 4, month_mid(0));
  da_openreq_t v = create_req("VAL", 0, 2, 0);
  v.nparts = 2;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &v, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  // Writes to a value-partitioned cluster whose ranges were never defined are refused.
  da_openreq_t r = open_req("VAL", 2);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->cfcb->nopen, 3);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  uint8_t buf[kRowLen];
  row(buf, 1, "a");
  da_iovec_t e;
  e.buf = buf;
  e.count = 1;
  e.pos = 1;
  ASSERT_EQ(DASETBUF(cb, &e, kRowLen), 0);
  EXPECT_EQ(DAWRITEV(cb, 1), hs_rc(0x80000220));
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
  // A dynamic cluster: no update open without grid members, no index drop.
  da_openreq_t d = create_req("DYN", DA_COPT_DYNAMIC, 2, 0);
  ASSERT_EQ(DAOPEN(lib, &d, nullptr, &fid), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  r = open_req("DYN", 2);
  EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x8000022E));
  r = open_req("DYN", 4);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(DADROPIDX(fid, "x", 1, 0x40), hs_rc(0x8000022E));
  EXPECT_EQ(DADEFVARS(fid, 2, cols.d.data()), hs_rc(0x8000022E));
  EXPECT_EQ(DACLOSE(fid), 0);
  // Read opens define nothing, write nothing, and sort information must agree with the members'.
  r = open_req("CL", 0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(DADEFVARS(fid, 2, cols.d.data()), hs_rc(0x8000022E));
  EXPECT_EQ(DAFLUSH(fid, 0), hs_rc(0x8000022E));
  uint8_t sort[528] = {};
  EXPECT_EQ(DASETSORTINFO(fid, sort, 528), hs_rc(0x8000022E));
  ASSERT_EQ(DACLOSE(fid), 0);
  r = open_req("CL", 2);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  dale_put32(sort + 12, 1);
  dale_put32(sort + 16, 1);
  EXPECT_EQ(DASETSORTINFO(fid, sort, 528), hs_rc(0x8000025A));
  std::memset(sort, 0, sizeof sort);
  EXPECT_EQ(DASETSORTINFO(fid, sort, 528), 0);
  EXPECT_EQ(DAFLUSH(fid, 1 | 8), 0);
  EXPECT_EQ(DACHECK(fid), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
}

// Index definitions read back at open: a chain shorter than the header's count refuses the open, and a
// second definition rewrites only the first record besides appending its own.
TEST_F(DacOpen, IndexChainIsCheckedAtOpen) {
  da_openreq_t r = create_req("IX", DA_COPT_MONTHLY, 2, month_mid(0));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  da_idxname_t a;
  a.len = 2;
  std::memcpy(a.name, "ID", 2);
  const int32_t one[] = {1};
  ASSERT_EQ(DACREIDX(fid, &a, 0x40, 1, one), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  da_openreq_t q = open_req("IX", 0);
  ASSERT_EQ(DAOPEN(lib, &q, nullptr, &fid), 0);
  da_icbpub_t *p = nullptr;
  ASSERT_EQ(DAQUERYICB(fid, "ID", 2, &p), 0);
  EXPECT_EQ(p->kind, 1);
  EXPECT_EQ(p->keylen, 8);
  EXPECT_NE(p->keybld, nullptr);
  ASSERT_EQ(DACLOSE(fid), 0);
  // The header says two indexes: the chain ends after one.
  {
    Records rec(lib, "IX");
    ASSERT_EQ(rec.rc, 0);
  }
  da_fdparm_t fp;
  dacompnm(6, "ix", 2, nullptr, 0, &fp.name);
  fp.paths = lib->meta;
  fp.flags = DAF_RDWR;
  da_fd_t *fd = nullptr;
  ASSERT_GE(dafdopn(&fp, nullptr, &fd), 0);
  std::vector<uint8_t> d;
  ASSERT_EQ(dacrdvar(fd, fd->datastart, &d), 0);
  da_dsfhead_t dir;
  ASSERT_EQ(dsfhead_decode(d.data(), d.size(), &dir), 0);
  std::vector<uint8_t> x;
  ASSERT_EQ(dacrdvar(fd, dir.slot[DA_CS_XOE], &x), 0);
  dale_put32(x.data() + 8 + 68, 2);
  int64_t off = dir.slot[DA_CS_XOE];
  ASSERT_EQ(damdfwr(fd, x.data(), static_cast<int32_t>(x.size()), &off), 0);
  dafdclo(fd);
  EXPECT_EQ(DAOPEN(lib, &q, nullptr, &fid), hs_rc(0x80000216));
  EXPECT_TRUE(lib->list3.empty());
  EXPECT_TRUE(lib->tables.empty());
}

// An index chain that comes back to a record it passed (its next offset damaged), with a header count of more
// indexes than the chain holds, is refused as damage: the open does not read the same records again for as
// long as the count lasts, nor enter one definition twice.
TEST_F(DacOpen, AnIndexChainInACircleIsRefused) {
  da_openreq_t r = create_req("IC", DA_COPT_MONTHLY, 2, month_mid(0));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  da_idxname_t a, b;
  a.len = 2;
  std::memcpy(a.name, "ID", 2);
  b.len = 3;
  std::memcpy(b.name, "TAG", 3);
  const int32_t one[] = {1}, two[] = {2};
  ASSERT_EQ(DACREIDX(fid, &a, 0x40, 1, one), 0);
  ASSERT_EQ(DACREIDX(fid, &b, 0x40, 1, two), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  int64_t xoe = -1, first = -1, second = -1;
  {
    Records rec(lib, "IC");
    ASSERT_EQ(rec.rc, 0);
    xoe = rec.dir.slot[DA_CS_XOE];
    first = rec.dir.slot[DA_CS_ICB];
    std::vector<uint8_t> i1 = rec.at(DA_CS_ICB);
    ASSERT_GE(i1.size(), static_cast<size_t>(DA_CDF_ICB_FIX));
    second = static_cast<int64_t>(dale_get64(i1.data() + CI_NEXT));
  }
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const std::string path = mdf_path(dir, "ic");
  const std::vector<uint8_t> good = datest::file_bytes(path);
  ASSERT_EQ(dale_get32(good.data() + xoe + 8 + 68), 2u);
  auto put = [&](const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
  };
  struct Case {
    const char *what;
    uint32_t count;  // the header's index count
    int64_t at;      // the record whose next offset is damaged
    int64_t next;
  } cases[] = {
      {"first record names itself", 2, first, first},
      {"second record names the first", 3, second, first},
      {"second record names itself", 5, second, second},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> bad = good;
    dale_put32(bad.data() + xoe + 8 + 68, k.count);
    dale_put64(bad.data() + k.at + CI_NEXT, static_cast<uint64_t>(k.next));
    put(bad);
    da_openreq_t q = open_req("IC", 0);
    fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &q, nullptr, &fid), hs_rc(0x80000216));
    EXPECT_EQ(fid, nullptr);
    EXPECT_TRUE(lib->list3.empty());
    EXPECT_TRUE(lib->tables.empty());
  }
  put(good);
  da_openreq_t q = open_req("IC", 0);
  ASSERT_EQ(DAOPEN(lib, &q, nullptr, &fid), 0);
  int32_t n = 0;
  da_icbpub_t *const *list = nullptr;
  ASSERT_EQ(DAIDXINFO(fid, 1, &n, &list), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(DAIDXINFO(fid, 2, &n, &list), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// DAOPEN sends creates with the cluster option and opens of clusters to the cluster layer, everything else
// (and a request that asks for a plain open) to the plain table; a plain handle answers the slots a plain
// table does not have with 0x8000022e.
TEST_F(DacOpen, DaopenSendsEachOpenToItsLayer) {
  create("CL", DA_COPT_MONTHLY, 2, month_mid(0));
  da_openreq_t p = datest::request("PL", 1);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &p, nullptr, &fid), 0);
  EXPECT_EQ(fid->cfcb, nullptr);
  ASSERT_EQ(DACLOSE(fid), 0);
  struct Case {
    const char *name;
    int32_t plainopen;
    hs_rc_t want;
    bool cluster;
  } cases[] = {
      {"PL", 0, 0, false},
      {"CL", 0, 0, true},
      {"CL", 1, hs_rc(0x80000225), false},
      {"NONE", 0, hs_rc(0x80000225), false},
      {"CL#001", 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    da_openreq_t r = open_req(c.name, 0);
    r.plainopen = c.plainopen;
    fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), c.want);
    if (c.want != 0) {
      EXPECT_EQ(fid, nullptr);
      continue;
    }
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(fid->cfcb != nullptr, c.cluster);
    EXPECT_EQ(DACHECK(fid), 0);
    EXPECT_EQ(DAMEMROW(fid, 0, 5), 5);
    if (!c.cluster) {
      EXPECT_EQ(DASKIPREC(fid, 1), hs_rc(0x8000022E));
      EXPECT_EQ(DADEFRANGES(fid, nullptr), hs_rc(0x8000022E));
    }
    EXPECT_EQ(DACLOSE(fid), 0);
  }
  EXPECT_TRUE(lib->tables.empty());
}

// A rolled-out member whose table is already gone: its open and delete fail and are logged, CDFHEAD gets
// flag 0x100, and the other rolled-out member and the member list are still done.
TEST_F(DacOpen, RollOutGoesOnPastAMissingMember) {
  create("CL", DA_COPT_MONTHLY, 3, month_mid(0));
  for (int k = 0; k < 3; ++k) {
    da_openreq_t r = open_req("CL", 2, month_mid(k));
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    append(fid, k * 10, 2);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  da_memname_t m;
  m.len = 6;
  std::memcpy(m.name, "CL#001", 6);
  ASSERT_EQ(dadeldir(lib, &m, nullptr), 0);
  da_openreq_t r = open_req("CL", 2, month_mid(4));  // months 0 and 1 leave
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->cfcb->rollout, (std::vector<int32_t>{1, 2}));
  append(fid, 40, 1);
  EXPECT_LT(DACLOSE(fid), 0);
  Records rec(lib, "CL");
  EXPECT_EQ(rec.flags() & DA_CF_INCOMPLETE, DA_CF_INCOMPLETE);
  EXPECT_EQ(rec.base(), month_start(2));
  EXPECT_EQ(rec.high(), 2);
  EXPECT_EQ(rec.rows(), 2 + 1 + 2);  // the missing member's rows could not be taken off
  EXPECT_FALSE(exists(2));
  EXPECT_TRUE(exists(3));
  EXPECT_TRUE(exists(4));
}

// Rows another process appended and closed are read here, with the totals that process wrote.
TEST_F(DacOpen, ReadsWhatAnotherProcessWroteAndClosed) {
  create("CL", DA_COPT_YEARLY, 3, month_mid(0));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 0;
    for (int k : {0, 12, 24}) {
      da_openreq_t r = open_req("CL", 2, month_mid(k));
      da_fid_t *fid = nullptr;
      if (DAOPEN(lib, &r, nullptr, &fid) != 0) _exit(1);
      append(fid, k, 5);
      if (::testing::Test::HasFailure()) status = 2;
      if (DACLOSE(fid) != 0) _exit(3);
    }
    _exit(status);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  da_openreq_t r = open_req("CL", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->rows, 15);
  std::vector<double> want;
  for (int k : {0, 12, 24})
    for (int i = 0; i < 5; ++i) want.push_back(k + i);
  EXPECT_EQ(read_all(fid, 4), want);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// The flush operation pushes the label and owner text into the open members; an update open by member
// number opens that member alone and makes it the new-row member.
TEST_F(DacOpen, FlushPushesHeaderIntoMembersAndUpdateByNumber) {
  create("CL", DA_COPT_MONTHLY, 4, month_mid(0));
  for (int k : {1, 2}) {
    da_openreq_t r = open_req("CL", 2, month_mid(k));
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    append(f, k * 10, 2);
    ASSERT_EQ(DACLOSE(f), 0);
  }
  da_openreq_t r = open_req("CL", 2);
  r.options = DA_COPT_ABSMEM;
  r.memnum = 2;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  EXPECT_EQ(c->nopen, 1);
  EXPECT_EQ(c->newslot, 1);
  EXPECT_NE(c->mems[1].fid, nullptr);
  c->hdr.labellen = 9;
  std::memcpy(c->hdr.label, "new label", 9);
  std::memcpy(c->owner.text, "a new owner for every member", 28);
  ASSERT_EQ(DAFLUSH(fid, 1 | 8), 0);
  EXPECT_EQ(std::string(c->mems[1].fid->hdr->label, 9), "new label");
  EXPECT_EQ(std::string(c->mems[1].fid->owner, 28), "a new owner for every member");
  ASSERT_EQ(DACLOSE(fid), 0);
  Records rec(lib, "CL");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.owner.data() + 12), 28), "a new owner for every member");
  EXPECT_EQ(rec.rows(), 4);
  da_openreq_t mr = datest::request("CL#002", 0);
  ASSERT_EQ(DAOPEN(lib, &mr, nullptr, &fid), 0);
  EXPECT_EQ(std::string(fid->hdr->label, 9), "new label");
  ASSERT_EQ(DACLOSE(fid), 0);
  // Member numbers outside the slots, and a relative update beyond the highest slot.
  for (int32_t n : {0, 5}) {
    r = open_req("CL", 2);
    r.options = DA_COPT_ABSMEM;
    r.memnum = n;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x8000024F)) << n;
  }
  r = open_req("CL", 2);
  r.options = DA_COPT_RELMEM;
  r.memnum = 4;
  EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x8000024F));
  EXPECT_TRUE(lib->list3.empty());
}

}  // namespace

namespace {

// A slot's position read from CDFHEAD is -1 (empty) or one of the cluster's slots; another one, down to the
// largest 32-bit value, is damage that refuses the open and leaves nothing open.
TEST_F(DacOpen, SlotPositionsOutsideTheSlotsAreRefused) {
  generations(lib, "GP");
  int64_t headoff = -1;
  int32_t nslots = 0;
  {
    Records rec(lib, "GP");
    ASSERT_EQ(rec.rc, 0);
    headoff = rec.dir.slot[DA_CS_HEAD];
    nslots = rec.nslots();
    ASSERT_EQ(rec.pos(0), 0);
  }
  const std::string path = mdf_path(dir, "gp");
  const std::vector<uint8_t> good = datest::file_bytes(path);
  auto put = [&](const std::vector<uint8_t> &b) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
  };
  for (int32_t pos : {INT32_MAX, nslots, -2, INT32_MIN}) {
    SCOPED_TRACE(pos);
    std::vector<uint8_t> bad = good;
    dale_put32(bad.data() + headoff + DA_CDF_HEAD_FIX + CS_POS, static_cast<uint32_t>(pos));
    put(bad);
    da_openreq_t r = datest::request("GP", 0);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x80000216));
    EXPECT_TRUE(lib->list3.empty());
    EXPECT_TRUE(lib->tables.empty());
  }
  put(good);
  da_openreq_t r = datest::request("GP", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->rows, 2 + 3 + 4);
  EXPECT_EQ(DACLOSE(fid), 0);
}

}  // namespace

namespace {

// A cluster index record's key length is the sum of its key columns' lengths, as the create makes it; one
// read from disk that differs (negative, or any other) refuses the open before it sizes the key bounds.
TEST_F(DacOpen, IndexKeyLengthsOtherThanTheColumnsAreRefused) {
  da_openreq_t r = create_req("KL", DA_COPT_MONTHLY, 2, month_mid(0));
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  da_idxname_t a;
  a.len = 2;
  std::memcpy(a.name, "ID", 2);
  const int32_t one[] = {1};
  ASSERT_EQ(DACREIDX(fid, &a, 0x40, 1, one), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  int64_t icb = -1;
  {
    Records rec(lib, "KL");
    ASSERT_EQ(rec.rc, 0);
    icb = rec.dir.slot[DA_CS_ICB];
  }
  ASSERT_GT(icb, 0);
  const std::string path = mdf_path(dir, "kl");
  const std::vector<uint8_t> good = datest::file_bytes(path);
  ASSERT_EQ(dale_get32(good.data() + icb + CI_KEYLEN), 8u);
  auto put = [&](const std::vector<uint8_t> &b) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
  };
  for (uint32_t keylen : {0xFFFFFFFFu, 0x80000000u, 0u, 9u, 0x10000u}) {
    SCOPED_TRACE(keylen);
    std::vector<uint8_t> bad = good;
    dale_put32(bad.data() + icb + CI_KEYLEN, keylen);
    put(bad);
    da_openreq_t q = open_req("KL", 0);
    EXPECT_EQ(DAOPEN(lib, &q, nullptr, &fid), hs_rc(0x80000216));
    EXPECT_TRUE(lib->list3.empty());
    EXPECT_TRUE(lib->tables.empty());
  }
  put(good);
  da_openreq_t q = open_req("KL", 0);
  ASSERT_EQ(DAOPEN(lib, &q, nullptr, &fid), 0);
  da_icbpub_t *p = nullptr;
  ASSERT_EQ(DAQUERYICB(fid, "ID", 2, &p), 0);
  EXPECT_EQ(p->keylen, 8);
  EXPECT_EQ(DACLOSE(fid), 0);
}

}  // namespace

namespace {

// The cluster cursor moves member rows by the cluster's row length: a cluster header whose row length is
// not its members' (damaged) refuses the open, instead of placing member rows at the wrong offsets or
// refusing every read.
TEST_F(DacOpen, AClusterRowLengthOtherThanItsMembersIsRefused) {
  generations(lib, "GL");
  int64_t xoe = -1;
  {
    Records rec(lib, "GL");
    ASSERT_EQ(rec.rc, 0);
    xoe = rec.dir.slot[DA_CS_XOE];
  }
  const std::string path = mdf_path(dir, "gl");
  const std::vector<uint8_t> good = datest::file_bytes(path);
  ASSERT_EQ(dale_get32(good.data() + xoe + 52), static_cast<uint32_t>(kRowLen));
  auto put = [&](const std::vector<uint8_t> &b) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
  };
  for (uint32_t len : {32u, 8u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> bad = good;
    dale_put32(bad.data() + xoe + 52, len);
    put(bad);
    for (int mode : {0, 2}) {
      da_openreq_t r = open_req("GL", mode, mode == 2 ? month_mid(2) : 0);
      da_fid_t *fid = nullptr;
      EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x80000216)) << "mode " << mode;
      EXPECT_TRUE(lib->list3.empty());
      EXPECT_TRUE(lib->tables.empty());
    }
  }
  put(good);
  da_openreq_t r = open_req("GL", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(read_all(fid), (std::vector<double>{101, 102, 201, 202, 203, 301, 302, 303, 304}));
  EXPECT_EQ(DACLOSE(fid), 0);
}

}  // namespace

// The partition information of a cluster whose partitions hold very many rows: the rows of a partition far
// out are not numbers (refused), the count of partitions is that of the rows held.
TEST_F(DacOpen, PartitionRowsThatDoNotFitAreRefused) {
  da_openreq_t r = create_req("CL", DA_COPT_MONTHLY, 3, month_mid(0));
  r.partsize = int64_t{1} << 62;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols c;
  ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
  append(fid, 1, 3);
  ASSERT_EQ(DACLOSE(fid), 0);
  da_openreq_t o = open_req("CL", 0);
  ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
  const int64_t rpp = fid->hdr->rowsperpart;
  ASSERT_GT(rpp, int64_t{1} << 50);
  int64_t rec[2] = {};
  int32_t *w = reinterpret_cast<int32_t *>(rec);
  w[0] = 3;
  EXPECT_EQ(DAINFO(fid, 4, rec, nullptr), 0);
  EXPECT_EQ(rec[0], 3 * rpp + 1);
  EXPECT_EQ(rec[1], 4 * rpp);
  rec[0] = rec[1] = 0;
  w[0] = 0x7fffffff;
  EXPECT_EQ(DAINFO(fid, 4, rec, nullptr), hs_rc(0x80000220));
  w[0] = 0;
  EXPECT_EQ(DAINFO(fid, 2, rec, nullptr), 0);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(DACLOSE(fid), 0);
}
