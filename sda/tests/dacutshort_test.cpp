// Tables and clusters whose writer ended at one of its writes: what a creator leaves before its first write
// (an empty metadata file), a member creation cut short before the cluster listed it, and a cluster index
// created up to the directory write. Each leaves something that opens, or that the delete removes, and the
// name takes its create again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dacdf_test.h"
#include "dacix.h"
#include "damember.h"
#include "ixfile.h"

using namespace dactest;
namespace fs = std::filesystem;

namespace {

double month_mid(int k) { return zmdy(1 + k % 12, 15, 2020 + k / 12); }

da_memname_t mname(const char *s) {
  da_memname_t n;
  n.len = static_cast<uint16_t>(std::strlen(s));
  std::memcpy(n.name, s, n.len);
  return n;
}

void touch(const std::string &path) { std::ofstream(path, std::ios::binary); }

class CutShort : public datest::LibTest {
 protected:
  // A plain table of the two test columns holding rows 1 .. n.
  void plain(const char *name, int n) {
    da_openreq_t r = datest::request(name, 1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    if (n > 0) append(fid, 1, n);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  // Monthly cluster CL of four slots whose members 1 and 2 hold 3 rows each (ids 100 + k, 200 + k).
  void cluster() {
    da_openreq_t r = create_req("CL", DA_COPT_MONTHLY, 4, month_mid(0));
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    for (int k = 0; k < 2; ++k) ASSERT_EQ(update(k, 100.0 * (k + 1), 3), 0);
  }
  // Opens CL for update on month k and appends n rows from `first`.
  hs_rc_t update(int k, double first, int n) {
    da_openreq_t u = datest::request("CL", 2);
    u.partdate = month_mid(k);
    da_fid_t *fid = nullptr;
    hs_rc_t rc = DAOPEN(lib, &u, nullptr, &fid);
    if (rc != 0) return rc;
    append(fid, first, n);
    return DACLOSE(fid);
  }
  // The ids of a table or cluster read through one cursor.
  std::vector<double> ids(const char *name, hs_rc_t *open = nullptr) {
    std::vector<double> v;
    da_openreq_t r = datest::request(name, 0);
    da_fid_t *fid = nullptr;
    const hs_rc_t rc = DAOPEN(lib, &r, nullptr, &fid);
    if (open != nullptr) *open = rc;
    if (rc < 0) return v;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(64 * kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, 64 * kRowLen), 0);
    while (DAREADV(cb, 1) == 0 && el.count > 0)
      for (int i = 0; i < el.count; ++i) v.push_back(row_id(buf.data() + i * kRowLen));
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    EXPECT_EQ(DACLOSE(fid), 0);
    return v;
  }
};

// A table or cluster whose creator ended before its first write is an empty metadata file: the delete removes
// it, and the name is created again.
TEST_F(CutShort, AnEmptyMetadataFileIsDeletedAndTheNameCreatedAgain) {
  struct Case {
    const char *name, *file;
  } cases[] = {{"PT", "pt.mdf.0.0.0.vorn9"}, {"CL", "cl.cdf.0.0.0.vorn9"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    touch(dir + "/" + c.file);
    da_memname_t m = mname(c.name);
    EXPECT_EQ(damdfdel(lib, &m, "DATA    ", nullptr), 0);
    EXPECT_FALSE(fs::exists(dir + "/" + c.file));
  }
  ASSERT_NO_FATAL_FAILURE(plain("PT", 2));
  EXPECT_EQ(ids("PT"), (std::vector<double>{1, 2}));
  ASSERT_NO_FATAL_FAILURE(cluster());
  EXPECT_EQ(ids("CL"), (std::vector<double>{100, 101, 102, 200, 201, 202}));
}

// A member creation cut short leaves a table bearing the cluster's next member number in no slot (the number
// is stored with the slot, after the member is made): the next update open that makes a member removes it
// and makes the member anew, whatever the creation got to.
TEST_F(CutShort, AMemberCreationCutShortIsMadeAgainByTheNextMemberCreation) {
  enum { kWhole, kEmptyMdf };
  for (const int left : {kWhole, kEmptyMdf}) {
    SCOPED_TRACE(left);
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().filename().string()[0] != '.') fs::remove(e.path());
    ASSERT_NO_FATAL_FAILURE(cluster());
    if (left == kWhole) {
      ASSERT_NO_FATAL_FAILURE(plain("CL#003", 5));
    } else {
      touch(dir + "/cl#003.mdf.0.0.0.vorn9");
    }
    ASSERT_EQ(update(2, 300, 2), 0);
    EXPECT_EQ(ids("CL#003"), (std::vector<double>{300, 301}));
    EXPECT_EQ(ids("CL"), (std::vector<double>{100, 101, 102, 200, 201, 202, 300, 301}));
    Records rec(lib, "CL");
    ASSERT_EQ(rec.rc, 0);
    EXPECT_EQ(rec.memnum(2), 3);
    EXPECT_EQ(dale_get32(rec.head.data() + CH_NEXTMEM), 4u);
  }
  // A table bearing a listed member's number is that member's: it is never removed.
  da_openreq_t r = datest::request("CL", 2);
  r.partdate = month_mid(2);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  ASSERT_EQ(c->slotpos(3), -1);
  dale_put32(c->head.data() + CH_NEXTMEM, 1);  // as after the numbers ran round
  EXPECT_EQ(CreateNewMem(c, 3, 4), hs_rc(0x8000021C));
  ASSERT_EQ(DACLOSE(fid), 0);
  EXPECT_EQ(ids("CL#001"), (std::vector<double>{100, 101, 102}));
}

// A cluster index creator killed at the cluster's directory write: the index is counted only once it is
// linked, so the cluster opens and takes the index again.
namespace {
struct KillAtClusterDirWrite {
  static inline hs_localops_t saved;
  static int64_t pwrite(int fd, const void *b, uint32_t n, int64_t off) {
    if (n == static_cast<uint32_t>(DA_CDF_DSHDR_LEN)) _exit(7);
    return saved.pwrite(fd, b, n, off);
  }
};
}  // namespace

TEST_F(CutShort, AClusterIndexCreatorKilledAtTheDirectoryWriteLeavesAClusterThatOpens) {
  ASSERT_NO_FATAL_FAILURE(cluster());
  da_idxname_t nm;
  nm.len = 2;
  std::memcpy(nm.name, "IX", 2);
  const int32_t cols[1] = {1};
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    da_openreq_t r = datest::request("CL", 4);
    da_fid_t *fid = nullptr;
    if (DAOPEN(lib, &r, nullptr, &fid) != 0) _exit(1);
    KillAtClusterDirWrite::saved = hslocalops;
    hslocalops.pwrite = KillAtClusterDirWrite::pwrite;
    ix_upd_t *h = nullptr;
    ixcreat(fid, &nm, 0x240, 1, cols, nullptr, nullptr, 8, &h);
    _exit(2);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 7);
  hs_rc_t open = 0;
  EXPECT_EQ(ids("CL", &open), (std::vector<double>{100, 101, 102, 200, 201, 202}));
  EXPECT_EQ(open, 0);
  da_openreq_t r = datest::request("CL", 4);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->nidx, 0u);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &nm, 0x240, 1, cols, nullptr, nullptr, 8, &h), 0);
  ix_stat_t stat;
  EXPECT_EQ(h->IXFINISH(h, 0, &stat), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// A cluster index whose build reached no member (defined only, or a builder that ended before the members'
// indexes) is dropped: the members have nothing to drop.
TEST_F(CutShort, AClusterIndexNoMemberHoldsIsDropped) {
  ASSERT_NO_FATAL_FAILURE(cluster());
  da_openreq_t r = datest::request("CL", 4);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  da_idxname_t nm;
  nm.len = 2;
  std::memcpy(nm.name, "IX", 2);
  const int32_t cols[1] = {1};
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &nm, 0x1240, 1, cols, nullptr, nullptr, 8, &h), 0);
  ix_stat_t stat;
  EXPECT_EQ(h->IXFINISH(h, 0, &stat), 0);
  EXPECT_EQ(fid->hdr->nidx, 1u);
  EXPECT_EQ(DADROPIDX(fid, "IX", 2, 0x260), 0);
  EXPECT_EQ(fid->hdr->nidx, 0u);
  // Made again, on every member this time.
  ASSERT_EQ(ixcreat(fid, &nm, 0x240, 1, cols, nullptr, nullptr, 8, &h), 0);
  EXPECT_EQ(h->IXFINISH(h, 0, &stat), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
}

}  // namespace
