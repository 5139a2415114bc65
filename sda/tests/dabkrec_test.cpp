// The table's backup record: zeros for a new table prepared for backup, a round trip through the metadata
// file that leaves the sort information alone, stores by update handles only, and refusal for a table not
// prepared for backup.
#include <gtest/gtest.h>

#include <cstring>

#include "dabkrec.h"
#include "damdf.h"
#include "dariom.h"
#include "datest.h"

namespace {
class DaBkRec : public datest::LibTest {
 protected:
  da_fid_t *open(const char *name, int32_t mode, uint32_t options = 0) {
    da_openreq_t r = datest::request(name, mode);
    r.options = options;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    return fid;
  }
};
}  // namespace

TEST_F(DaBkRec, RoundTripThroughTheTable) {
  da_fid_t *w = open("t", 1, DA_OPT_SORT);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(dahasbkrec(w));
  bk_tblbk_t r;
  r.seq = 99;
  ASSERT_EQ(dagetbkrec(w, &r), 0);
  EXPECT_EQ(r.seq, 0);
  EXPECT_EQ(r.last, 0.0);
  EXPECT_EQ(r.lastfull, 0.0);
  EXPECT_EQ(r.count, 0);
  std::vector<uint8_t> sort = datest::pattern(104, 5);
  ASSERT_EQ(dasetsort(w, sort.data()), 0);
  ASSERT_EQ(darclos(w), 0);

  // A read handle reads the record but does not store it.
  da_fid_t *rd = open("t", 0);
  ASSERT_NE(rd, nullptr);
  const bk_tblbk_t want{7, 2.0e9 + 0.25, -1.5, 1.9e9, 0x7FFFFFFF};
  EXPECT_EQ(dasetbkrec(rd, &want), DA_RC_UNSUPP);
  ASSERT_EQ(darclos(rd), 0);

  da_fid_t *u = open("t", 2);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(dasetbkrec(u, &want), 0);
  const int64_t at = u->fcb->dsfhead.slot[DA_SLOT_BKREC];
  EXPECT_GT(at, 0);
  ASSERT_EQ(darclos(u), 0);

  rd = open("t", 0);
  ASSERT_NE(rd, nullptr);
  bk_tblbk_t got;
  ASSERT_EQ(dagetbkrec(rd, &got), 0);
  EXPECT_EQ(got.seq, 7);
  EXPECT_EQ(got.last, want.last);
  EXPECT_EQ(got.lastmod, -1.5);
  EXPECT_EQ(got.lastfull, want.lastfull);
  EXPECT_EQ(got.count, 0x7FFFFFFF);
  ASSERT_NE(rd->sortinfo, nullptr);
  EXPECT_EQ(std::memcmp(rd->sortinfo, sort.data(), 104), 0);
  // The stored bytes: the record prefix, then little-endian fields at their fixed places.
  uint8_t b[DA_BKREC_LEN];
  ASSERT_EQ(damdfrd(rd->fcb->mdf, b, DA_BKREC_LEN, at), 0);
  EXPECT_EQ(b[4], DA_BKREC_LEN);
  EXPECT_EQ(b[8], 7);
  EXPECT_EQ(b[8 + 35], 0x7F);
  ASSERT_EQ(darclos(rd), 0);

  // Later stores rewrite the record in place; sort information stored afterwards leaves it alone.
  u = open("t", 2);
  bk_tblbk_t next = got;
  next.seq = 8;
  next.count = 1;
  ASSERT_EQ(dasetbkrec(u, &next), 0);
  EXPECT_EQ(u->fcb->dsfhead.slot[DA_SLOT_BKREC], at);
  ASSERT_EQ(dasetsort(u, datest::pattern(104, 6).data()), 0);
  ASSERT_EQ(darclos(u), 0);
  rd = open("t", 0);
  ASSERT_EQ(dagetbkrec(rd, &got), 0);
  EXPECT_EQ(got.seq, 8);
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(got.last, want.last);
  ASSERT_EQ(darclos(rd), 0);
}

TEST_F(DaBkRec, TableNotPreparedForBackup) {
  da_fid_t *w = open("plain", 1);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(dahasbkrec(w));
  bk_tblbk_t r;
  r.count = 3;
  EXPECT_EQ(dagetbkrec(w, &r), DA_RC_NOBKREC);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(dasetbkrec(w, &r), DA_RC_NOBKREC);
  EXPECT_EQ(w->fcb->dsfhead.slot[DA_SLOT_BKREC], -1);
  ASSERT_EQ(darclos(w), 0);
}
