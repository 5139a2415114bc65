// The state word of an index component: stored and the index record written when it changes, nothing
// written when it does not, and the log line and status of a record write that fails.
#include "dasetstate.h"

#include <gtest/gtest.h>

#include "../../hs/tests/stdoutcap.h"
#include "daidx.h"
#include "daio.h"
#include "daliom.h"
#include "dariom.h"
#include "datest.h"

namespace {

class SetState : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    dir = tmp.sub("lib");
    da_libparm_t lp;
    lp.path = dir;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
    da_namestr_t v[2];
    dataset::column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
    dataset::column(v[1], "CODE", DA_VT_CHAR, 8, 8, 2);
    da_openreq_t r = datest::request("Work", 1);
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 2, v), 0);
    const int32_t col = 1;
    ASSERT_EQ(dacridx(fid, "ByID", 4, DA_IXF_IDX, 1, &col), 0);
    ASSERT_EQ(daopidx(fid, "ByID", 4, 0, &h), 0);
  }
  void TearDown() override {
    if (h != nullptr) {
      EXPECT_EQ(daclidx(h, 0), 0);
    }
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    EXPECT_EQ(dafrlib(lib), 0);
  }
  // The index record's state word as the metadata file holds it.
  int32_t stored() {
    da_idxrec_t rec;
    EXPECT_EQ(daidxrd(fid->fcb->mdf, h->icb->recoff, &rec), 0);
    return rec.idxstate;
  }
  datest::TmpDir tmp;
  std::string dir;
  da_lib_t *lib = nullptr;
  da_fid_t *fid = nullptr;
  da_ixh_t *h = nullptr;
};

int g_writes = 0;
hs_rc_t (*g_write)(da_fd_t *, const void *, int32_t, int64_t *) = nullptr;
hs_rc_t counting(da_fd_t *fd, const void *buf, int32_t len, int64_t *pos) {
  ++g_writes;
  return g_write(fd, buf, len, pos);
}
hs_rc_t failing(da_fd_t *, const void *, int32_t, int64_t *) { return hs_rc(0x80000229); }

TEST_F(SetState, ChangedStateIsWrittenTheSameStateIsNot) {
  da_fd_t *mdf = fid->fcb->mdf;
  g_write = mdf->ops.write;
  g_writes = 0;
  mdf->ops.write = counting;
  ASSERT_EQ(dasetstate(h, 7), 0);
  EXPECT_EQ(*h->comp->state, 7);
  EXPECT_GT(g_writes, 0);
  EXPECT_EQ(h->icb->state & 0x41u, 0u);  // the record's dirty bits are cleared once written
  const int after = g_writes;
  EXPECT_EQ(dasetstate(h, 7), 0);  // the stored state: nothing written
  EXPECT_EQ(g_writes, after);
  EXPECT_EQ(dasetstate(nullptr, 3), 0);
  mdf->ops.write = g_write;
  EXPECT_EQ(stored(), 7);
  ASSERT_EQ(dasetstate(h, 0), 0);
  EXPECT_EQ(stored(), 0);
}

TEST_F(SetState, AFailedWriteIsLoggedAndTheStateKept) {
  da_fd_t *mdf = fid->fcb->mdf;
  auto *real = mdf->ops.write;
  mdf->ops.write = failing;
  StdoutToFile cap;
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(dasetstate(h, 5), hs_rc(0x8000023c));
  const std::vector<std::string> lines = cap.lines();
  mdf->ops.write = real;
  EXPECT_EQ(*h->comp->state, 5);
  bool found = false;
  for (const std::string &l : lines)
    if (l.find("dasetstate(3657): daflicb failed: Member=work Index=ByID Reason=") != std::string::npos) found = true;
  EXPECT_TRUE(found) << (lines.empty() ? std::string() : lines.back());
  // The record stays dirty and reaches the file with the next write of the control block.
  EXPECT_EQ(daflicb(h->icb), 0);
  EXPECT_EQ(stored(), 5);
}

}  // namespace
