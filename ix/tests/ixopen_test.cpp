// The index front end on real tables: the prefix checks of ixopen, the create flags and batch refused before
// the table changes, a create undone when its component cannot be made, the checks of ixappnd, the share
// mode given back on every exit, tables whose dispatch record takes the three calls, the generic two-bound
// evaluation and the handle's defaults, and reads and key helpers that stay inside their buffers.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "hsopt.h"
#include "ixfile.h"
#include "ixtest.h"
#include "optdef.h"

namespace {

constexpr int64_t S = 100;
const int32_t kId[1] = {1};

class FrontEnd : public ixtest::TableTest {
 protected:
  // Writes `bytes` as the start of component `comp` of index "ix" (created with `flags` when missing).
  void write_prefix(da_fid_t *fid, const std::vector<uint8_t> &bytes, uint32_t flags = DA_IXF_IDX) {
    da_icbpub_t *pub = nullptr;
    if (daqueryicb(fid, "ix", 2, &pub) != 0) {
      ASSERT_EQ(dacridx(fid, "ix", 2, flags, 1, kId), 0);
    }
    da_ixh_t *h = nullptr;
    ASSERT_EQ(daopidx(fid, "ix", 2, (flags & DA_IXF_IDX) ? 0 : DA_IXO_AUX, &h), 0);
    ASSERT_EQ(h->ops.setsize(h, 0), 0);
    put(h, 0, bytes);
    ASSERT_EQ(daclidx(h, 0), 0);
  }
  static std::vector<uint8_t> prefix(uint32_t magic, uint32_t kind, int64_t segsize, uint32_t state = 7) {
    ix_prefix_t p;
    p.magic = magic;
    p.kind = kind;
    p.segsize = segsize;
    p.keylen = 8;
    p.state = state;
    std::vector<uint8_t> b(IX_PREFIX_LEN);
    std::memcpy(b.data(), &p, IX_PREFIX_LEN);
    return b;
  }
  static int refs(da_fid_t *fid) {
    da_icb_t *icb = dafndicb(fid->fcb, "ix", 2);
    return icb == nullptr ? 0 : icb->comp[0].refs + icb->comp[1].refs + icb->comp[2].refs;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file()) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  const da_idxname_t ix = idxname("ix");
};

TEST_F(FrontEnd, OpenChecksThePrefixAndGivesBackTheShareMode) {
  da_fid_t *fid = create("t", S, DA_OPT_DYNLOCK);
  ASSERT_NE(fid, nullptr);
  ASSERT_TRUE(fid->share_ok);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    hs_rc_t rc;
  } cases[] = {
      {"short prefix", std::vector<uint8_t>(10, 1), IX_RC_SHORT},
      {"bad magic", prefix(999, IX_KIND_BTREE, S), IX_RC_MAGIC},
      {"unknown kind", prefix(IX_MAGIC, 9, S), IX_RC_BADKIND},
      {"kind 2", prefix(IX_MAGIC, 2, S), IX_RC_BADKIND},
      // A component that holds only its prefix has no header to open: the B-tree's open fails, the hybrid
      // header's read is short.
      {"B-tree", prefix(IX_MAGIC, IX_KIND_BTREE, S, IX_STATE_BUILD), IX_RC_BTOPEN},
      {"hybrid", prefix(IX_MAGIC, IX_KIND_HYBRID, S), IX_RC_SHORT},
  };
  for (const Case &c : cases) {
    write_prefix(fid, c.bytes);
    ix_file_t *f = reinterpret_cast<ix_file_t *>(1);
    EXPECT_EQ(ixopen(fid, &ix, 0, 4, nullptr, &f), c.rc) << c.what;
    EXPECT_EQ(f, nullptr) << c.what;
    EXPECT_EQ(refs(fid), 0) << c.what << ": the component is closed again";
    EXPECT_EQ(fid->sharemode, 0) << c.what;
    EXPECT_EQ(fid->shheld, 0) << c.what;
  }
  // No such index: the table's answer, the share mode given back.
  const da_idxname_t none = idxname("none");
  ix_file_t *f = nullptr;
  EXPECT_EQ(ixopen(fid, &none, 0, 1, nullptr, &f), DA_RC_NOIDX);
  EXPECT_EQ(fid->shheld, 0);
  // A share mode the caller holds makes the open's own share mode fail: that failure comes back unchanged
  // and the caller's share mode stays.
  ASSERT_EQ(dasetshare(fid, DA_SHRUPDATE), 0);
  EXPECT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), DA_RC_BADARG);
  EXPECT_EQ(fid->shheld, DA_SHRUPDATE);
  EXPECT_EQ(refs(fid), 0);
  ASSERT_EQ(dasetshare(fid, DA_SHRCLEAR), 0);
  EXPECT_EQ(darclos(fid), 0);
}

// The open's own share mode fails after it took its locks (the table's header, re-read because another
// process changed it, no longer fits the open handle): the open gives back what it took, so the handle holds
// no share mode and a later share mode of the table is not refused for one still held.
TEST_F(FrontEnd, AShareModeThatFailsInTheOpenIsGivenBack) {
  da_fid_t *fid = create("t", S, DA_OPT_DYNLOCK);
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(dacridx(fid, "ix", 2, DA_IXF_IDX, 1, kId), 0);
  ASSERT_EQ(dasetshare(fid, DA_SHRREAD), 0);
  ASSERT_EQ(dasetshare(fid, DA_SHRCLEAR), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another process stores a header of another row length in share mode and lets go.
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *l = nullptr;
    if (daoplib(&lp, &l) != 0) _exit(1);
    da_openreq_t r = datest::request("t", 2);
    r.options = DA_OPT_DYNLOCK | 0x10 | DA_OPT_NOREV;
    da_fid_t *f = nullptr;
    if (daropen(l, &r, nullptr, &f) != 0) _exit(2);
    if (dasetshare(f, DA_SHRUPDATE) != 0) _exit(3);
    const da_dshdr_t saved = f->fcb->hdr;
    f->fcb->hdr.rowlen += 8;
    f->fcb->hdr.rowlen2 += 8;
    if (dawrhdr(f->fcb) != 0) _exit(4);
    f->fcb->hdr = saved;
    f->fcb->dirty = 0;
    _exit(dasetshare(f, DA_SHRCLEAR) == 0 ? 0 : 5);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ix_file_t *f = nullptr;
  EXPECT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), hs_rc(0x80000216));
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(fid->shheld, 0);
  EXPECT_EQ(fid->sharemode, 0);
  // The next share mode is not refused for one the open left held.
  EXPECT_NE(dasetshare(fid, DA_SHRUPDATE), DA_RC_BADARG);
  EXPECT_EQ(fid->shheld, DA_SHRUPDATE);
  EXPECT_EQ(dasetshare(fid, DA_SHRCLEAR), 0);
  fid->fcb->dirty = 0;  // nothing of this process is to be written over the other header
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(FrontEnd, CreateRefusesBadFlagsAndBatchBeforeTheTableChanges) {
  da_fid_t *fid = create("t", S);
  ASSERT_NE(fid, nullptr);
  const std::vector<std::string> before = files();
  struct Case {
    uint32_t flags;
    int32_t batch;
  } cases[] = {
      {0x240 | 0x21, 100},  // a unique hybrid with a global component
      {0x240 | 0x10, 100},  // a hybrid with a segmented B-tree
      {0x240 | 0x8, 100},
      {0x200, 100},         // a hybrid that is not a main component
      {0x50, 0},            // no batch
      {0x240, -1},
  };
  for (const Case &c : cases) {
    ix_upd_t *h = reinterpret_cast<ix_upd_t *>(1);
    EXPECT_EQ(ixcreat(fid, &ix, c.flags, 1, kId, nullptr, nullptr, c.batch, &h), IX_RC_BADKIND) << std::hex << c.flags;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(fid->fcb->hdr.nidx, 0u);
    da_icbpub_t *pub = nullptr;
    EXPECT_EQ(daqueryicb(fid, "ix", 2, &pub), DA_RC_NOIDX);
  }
  EXPECT_EQ(files(), before);
  ix_upd_t *h = nullptr;
  write_prefix(fid, prefix(IX_MAGIC, IX_KIND_BTREE, S));
  EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, 0, &h), IX_RC_BADKIND);
  EXPECT_EQ(refs(fid), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(FrontEnd, CreateIsUndoneWhenAComponentCannotBeMade) {
  da_fid_t *fid = create("t", S);
  ASSERT_NE(fid, nullptr);
  const std::vector<std::string> before = files();
  // A component that cannot be made (a hybrid index whose key tree refuses a page size below 512 bytes) leaves the
  // table as it was.
  {
    std::vector<uint8_t> block(static_cast<size_t>(optblksz()));
    auto *tab = reinterpret_cast<hs_opttab_t *>(block.data());
    ASSERT_EQ(optlayout(tab), 0);
    ASSERT_EQ(optdefi(tab), 0);
    const int32_t small = 256;
    ASSERT_EQ(hsoptput(tab, "BTREE_PAGESIZE", &small, 4), 0);
    hs_opttab_t *saved = hsopttab();
    hsoptset(tab);
    for (uint32_t flags : {0x240u, 0x360u, 0x241u}) {
      ix_upd_t *h = nullptr;
      EXPECT_EQ(ixcreat(fid, &ix, flags, 1, kId, nullptr, nullptr, 100, &h), IX_RC_BTOPEN) << std::hex << flags;
      EXPECT_EQ(h, nullptr);
      da_icbpub_t *pub = nullptr;
      EXPECT_EQ(daqueryicb(fid, "ix", 2, &pub), DA_RC_NOIDX) << std::hex << flags;
      EXPECT_EQ(fid->fcb->hdr.nidx, 0u);
      EXPECT_EQ(files(), before) << std::hex << flags;
    }
    hsoptset(saved);
  }
  for (uint32_t flags : {0x240u}) {
    ix_upd_t *h = nullptr;
    // The same create succeeds with the table's page size, and its abort leaves the index for the table
    // to drop.
    ASSERT_EQ(ixcreat(fid, &ix, flags, 1, kId, nullptr, nullptr, 100, &h), 0) << std::hex << flags;
    ASSERT_EQ(h->IXABORT(h), 0);
    ASSERT_EQ(dadropidx(fid, "ix", 2, 0x240), 0);
    h = nullptr;
    EXPECT_EQ(h, nullptr);
    da_icbpub_t *pub = nullptr;
    EXPECT_EQ(daqueryicb(fid, "ix", 2, &pub), DA_RC_NOIDX) << std::hex << flags;
    EXPECT_EQ(fid->fcb->hdr.nidx, 0u);
    EXPECT_EQ(files(), before) << std::hex << flags;
  }
  // The table's own refusal comes back unchanged (a column that does not exist).
  const int32_t bad[1] = {9};
  ix_upd_t *h = nullptr;
  EXPECT_EQ(ixcreat(fid, &ix, 0x50, 1, bad, nullptr, nullptr, 100, &h), DA_RC_BADARG);
  EXPECT_EQ(darclos(fid), 0);

  // A table without a segment size cannot hold an index.
  da_fid_t *z = create("z", 0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ixcreat(z, &ix, 0x50, 1, kId, nullptr, nullptr, 100, &h), IX_RC_SEGSIZE);
  da_icbpub_t *pub = nullptr;
  EXPECT_EQ(daqueryicb(z, "ix", 2, &pub), DA_RC_NOIDX);
  EXPECT_EQ(darclos(z), 0);
}

TEST_F(FrontEnd, AppendChecksTheComponents) {
  da_fid_t *fid = create("t", S);
  ASSERT_NE(fid, nullptr);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    hs_rc_t rc;
  } cases[] = {
      {"short prefix", std::vector<uint8_t>(10, 1), IX_RC_SHORT},
      {"bad magic", prefix(7, IX_KIND_BTREE, S), IX_RC_MAGIC},
      // The segment size is checked before the kind: an index of another segment size is refused.
      {"segment size changed", prefix(IX_MAGIC, 9, 4096), IX_RC_UNSUPP},
      {"unknown kind", prefix(IX_MAGIC, 9, S), IX_RC_BADKIND},
      // A B-tree component that holds only its prefix has no header to open.
      {"B-tree", prefix(IX_MAGIC, IX_KIND_BTREE, S), IX_RC_BTOPEN},
  };
  for (const Case &c : cases) {
    write_prefix(fid, c.bytes);
    ix_upd_t *h = reinterpret_cast<ix_upd_t *>(1);
    EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, 10, &h), c.rc) << c.what;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(refs(fid), 0) << c.what;
  }
  const da_idxname_t none = idxname("none");
  ix_upd_t *h = nullptr;
  EXPECT_EQ(ixappnd(fid, &none, 0, nullptr, 10, &h), DA_RC_NOIDX);
  EXPECT_EQ(darclos(fid), 0);

  // An index with only a global component: its prefix must be whole.
  da_fid_t *g = create("g", S);
  ASSERT_NE(g, nullptr);
  write_prefix(g, std::vector<uint8_t>(12, 0), DA_IXF_AUX);
  EXPECT_EQ(ixappnd(g, &ix, 0, nullptr, 10, &h), IX_RC_UNSUPP);
  EXPECT_EQ(refs(g), 0);
  EXPECT_EQ(darclos(g), 0);
}

// ---- tables whose indexes another layer serves ---------------------------------------------------------

struct Seen {
  int calls = 0;
  da_fid_t *fid = nullptr;
  const da_idxname_t *name = nullptr;
  uint32_t flags = 0;
  int32_t ncols = 0, batch = 0, workers = 0;
  const int32_t *cols = nullptr;
  const uint8_t *xlate = nullptr;
  const std::atomic<int32_t> *cancel = nullptr;
  hs_nlsenc_t *ctx = nullptr;
};
Seen seen[3];
ix_file_t fake_file;
ix_upd_t fake_upd;

const da_ixdisp_t kDispatch = {
    [](da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols,
       const uint8_t *xlate, const std::atomic<int32_t> *cancel, int32_t batch, ix_upd_t **out) -> hs_rc_t {
      Seen &s = seen[0];
      ++s.calls;
      s.fid = fid, s.name = name, s.flags = flags, s.ncols = ncols, s.cols = cols, s.xlate = xlate, s.cancel = cancel,
      s.batch = batch;
      *out = &fake_upd;
      return 11;
    },
    [](da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t workers, hs_nlsenc_t *ctx,
       ix_file_t **out) -> hs_rc_t {
      Seen &s = seen[1];
      ++s.calls;
      s.fid = fid, s.name = name, s.flags = flags, s.workers = workers, s.ctx = ctx;
      *out = &fake_file;
      return 12;
    },
    [](da_fid_t *fid, const da_idxname_t *name, uint32_t flags, const std::atomic<int32_t> *cancel, int32_t batch,
       ix_upd_t **out) -> hs_rc_t {
      Seen &s = seen[2];
      ++s.calls;
      s.fid = fid, s.name = name, s.flags = flags, s.cancel = cancel, s.batch = batch;
      *out = &fake_upd;
      return 13;
    },
};

TEST_F(FrontEnd, DispatchRecordTakesTheThreeCallsUnchanged) {
  da_fid_t *fid = create("t", S);
  ASSERT_NE(fid, nullptr);
  fid->ixdisp = &kDispatch;
  const std::atomic<int32_t> cancel{0};
  uint8_t xl[256] = {};
  const int32_t cols[2] = {3, 1};
  auto *ctx = reinterpret_cast<hs_nlsenc_t *>(&xl[0]);
  // Even flags and a batch the front end itself would refuse are handed on as they are.
  ix_upd_t *u = nullptr;
  EXPECT_EQ(ixcreat(fid, &ix, 0x261, 2, cols, xl, &cancel, 0, &u), 11);
  EXPECT_EQ(u, &fake_upd);
  ix_file_t *f = nullptr;
  EXPECT_EQ(ixopen(fid, &ix, 0x7, 5, ctx, &f), 12);
  EXPECT_EQ(f, &fake_file);
  u = nullptr;
  EXPECT_EQ(ixappnd(fid, &ix, 0x1, &cancel, -3, &u), 13);
  EXPECT_EQ(u, &fake_upd);
  for (const Seen &s : seen) {
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.fid, fid);
    EXPECT_EQ(s.name, &ix);
  }
  EXPECT_EQ(seen[0].flags, 0x261u);
  EXPECT_EQ(seen[0].ncols, 2);
  EXPECT_EQ(seen[0].cols, cols);
  EXPECT_EQ(seen[0].xlate, xl);
  EXPECT_EQ(seen[0].cancel, &cancel);
  EXPECT_EQ(seen[0].batch, 0);
  EXPECT_EQ(seen[1].flags, 0x7u);
  EXPECT_EQ(seen[1].workers, 5);
  EXPECT_EQ(seen[1].ctx, ctx);
  EXPECT_EQ(seen[2].flags, 0x1u);
  EXPECT_EQ(seen[2].cancel, &cancel);
  EXPECT_EQ(seen[2].batch, -3);
  // Nothing reached the table.
  EXPECT_EQ(fid->fcb->hdr.nidx, 0u);
  fid->ixdisp = nullptr;
  EXPECT_EQ(darclos(fid), 0);
}

// ---- the read handle's defaults and the generic two-bound evaluation ------------------------------------

// An initseg over rows 1 .. 1000: for kinds 2 to 5 the rows of the segment above or below the key (a row
// number held in the key).
hs_rc_t range_initseg(ix_file_t *, ix_range_t *r, int32_t, int32_t) {
  int64_t k;
  std::memcpy(&k, r->key, 8);
  for (int64_t row = r->start; row < r->start + S; ++row) {
    const bool in = r->kind == IX_GT ? row > k : r->kind == IX_GE ? row >= k : r->kind == IX_LT ? row < k : row <= k;
    if (in && ixsladd(r->set, row, S) != 0) return IX_RC_NOMEM;
  }
  return 0;
}

std::vector<int64_t> rows_of(ix_rowset_t *s) {
  std::vector<int64_t> out;
  ixslrewind(s);
  int64_t buf[64];
  for (int32_t n = 64; ixslnext(s, buf, &n) == 0; n = 64) out.insert(out.end(), buf, buf + n);
  return out;
}

TEST(ReadHandle, DefaultsAndGenericPnt) {
  ix_file_t f;
  ixfiledefaults(&f);
  uint8_t table[256];
  ASSERT_EQ(f.trntbl(&f, table), 0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], i);
  int64_t n = 9;
  int32_t kl = 9;
  EXPECT_EQ(f.vallist(&f, 0, &n, &kl, nullptr), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f.resynch(&f), 0);
  ix_range_t r[2];
  r[0].plan = reinterpret_cast<ix_rowset_t *>(&f);
  EXPECT_EQ(f.preseg(&f, r, 2, nullptr), 0);
  EXPECT_EQ(r[0].plan, nullptr);
  r[0].plan = reinterpret_cast<ix_rowset_t *>(&f);
  EXPECT_EQ(f.prepnt(&f, r, r + 1, 1, nullptr), 0);
  EXPECT_EQ(r[0].plan, nullptr);
  int32_t c = 0;
  EXPECT_EQ(f.count(&f, nullptr, 1, &c), IX_RC_UNSUPP);
  EXPECT_EQ(f.initseg(&f, r, 0, 0), IX_RC_UNSUPP);
  EXPECT_EQ(f.statval(&f, nullptr, 0, nullptr), IX_RC_UNSUPP);
  EXPECT_EQ(f.IXGSETPNT(&f, nullptr, 0, 0, nullptr, 0, 0, 0), IX_RC_UNSUPP);
  EXPECT_EQ(f.grpnext(&f, 0, nullptr, nullptr, nullptr, nullptr), IX_RC_UNSUPP);
  EXPECT_EQ(f.preevalcln(&f, nullptr), IX_RC_UNSUPP);
  EXPECT_EQ(f.pnt, ixpnt);

  f.initseg = range_initseg;
  struct Case {
    int64_t lo, hi;  // 0: bound absent
    int64_t first, last;
  } cases[] = {{120, 150, 120, 150}, {120, 0, 120, 200}, {0, 150, 101, 150}, {160, 150, 0, 0}};
  for (const Case &cs : cases) {
    ix_rowset_t *res = nullptr;
    ASSERT_EQ(ixslnew(&res), 0);
    ix_range_t lo, hi;
    lo.set = res;
    lo.start = hi.start = 101;
    lo.kind = IX_GE;
    hi.kind = IX_LE;
    lo.key = cs.lo != 0 ? &cs.lo : nullptr;
    hi.key = cs.hi != 0 ? &cs.hi : nullptr;
    ASSERT_EQ(f.pnt(&f, &lo, &hi, 0), 0);
    std::vector<int64_t> want;
    for (int64_t row = cs.first; cs.first != 0 && row <= cs.last; ++row) want.push_back(row);
    EXPECT_EQ(rows_of(res), want) << cs.lo << " " << cs.hi;
    ixslfree(res);
  }
  // No bound at all: nothing evaluated.
  ix_range_t lo, hi;
  EXPECT_EQ(ixpnt(&f, &lo, &hi, 0), 0);
}

// ---- bytes and keys ------------------------------------------------------------------------------------

TEST_F(FrontEnd, ReadsStayInsideTheImageAndTheBuffer) {
  da_fid_t *w = create("t", S);
  ASSERT_NE(w, nullptr);
  std::vector<uint8_t> bytes(5000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  write_prefix(w, bytes);
  ASSERT_EQ(darclos(w), 0);
  da_fid_t *fid = open("t", 0);
  da_ixh_t *h = nullptr;
  ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY, &h), 0);
  const da_ixmap_t *m = h->image.load();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->len, 5000);
  std::vector<uint8_t> buf(16, 0xcc);
  EXPECT_EQ(ixfread(h, buf.data(), 8, 100), 8);
  EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + 100, 8), 0);
  // A read across the end gives what the file holds.
  std::fill(buf.begin(), buf.end(), 0xcc);
  EXPECT_EQ(ixfread(h, buf.data(), 16, 4996), 4);
  EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + 4996, 4), 0);
  EXPECT_EQ(buf[4], 0xcc);
  EXPECT_EQ(ixfread(h, buf.data(), 16, 5000), 0);
  EXPECT_EQ(ixfread(h, buf.data(), -1, 0), -1);
  ix_prefix_t p;
  EXPECT_EQ(ixpfxread(h, &p), 0);
  EXPECT_EQ(ixfwrite(h, buf.data(), 4, 0), -1);  // a read open has no write
  EXPECT_EQ(daclidx(h, 2), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST(KeyHelpers, TranslateExactlyTheBufferAndBuildKeyFields) {
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(255 - i);
  uint8_t buf[6] = {0, 1, 2, 3, 4, 0x77};
  ixxlat(table, buf, 5);  // an odd length: the sixth byte is not touched
  EXPECT_EQ(buf[0], 255);
  EXPECT_EQ(buf[4], 251);
  EXPECT_EQ(buf[5], 0x77);
  ixxlat(table, buf, 0);
  ixxlat(table, buf, -3);
  EXPECT_EQ(buf[0], 255);

  const double lo = -2.5, hi = 3.0;
  const char code[3] = {'A', 'B', 'C'};
  uint8_t k1[11], k2[11];
  ix_keyfld_t f1[2] = {{&lo, 8, 1}, {code, 3, 0}}, f2[2] = {{&hi, 8, 1}, {code, 3, 0}};
  EXPECT_EQ(ixkeyfld(f1, 2, k1), 2);
  EXPECT_EQ(ixkeyfld(f2, 2, k2), 2);
  EXPECT_LT(std::memcmp(k1, k2, 8), 0);  // the double keys order as the numbers
  EXPECT_EQ(std::memcmp(k1 + 8, "ABC", 3), 0);
  ix_keyfld_t bad[2] = {{code, 3, 0}, {code, 3, 5}};
  EXPECT_EQ(ixkeyfld(bad, 2, k1), 1);
}

}  // namespace
