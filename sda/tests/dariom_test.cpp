// Open table handles: create, open and shared file control blocks, buffer sizing, truncation per
// organisation, header block and sort information, table information, column flags, the access-text check
// against the header's verifier, detached handles, and share modes between two processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "dariom.h"
#include "datest.h"

namespace {
class DaFid : public datest::LibTest {
 protected:
  // Creates a table and gives it a row layout of `rowlen` bytes, `rpb` rows per block.
  void make(const char *name, uint32_t rowlen, uint32_t rpb, uint32_t options = 0, const char *access = nullptr) {
    da_openreq_t r = datest::request(name, 1);
    r.options = options;
    if (access != nullptr) {
      r.acclen = static_cast<int32_t>(std::strlen(access));
      std::memcpy(r.access, access, static_cast<size_t>(r.acclen));
    }
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    fid->fcb->hdr.rowlen = fid->fcb->hdr.rowlen2 = fid->fcb->hdr.storedrowlen = rowlen;
    fid->fcb->hdr.rowsperblock = rpb;
    fid->fcb->hdr.blocklen = rowlen * rpb;
    fid->fcb->dirty |= DA_DIRTY_DSHDR;
    ASSERT_EQ(darclos(fid), 0);
  }
};
}  // namespace

TEST_F(DaFid, OpenSharesTheFileControlBlock) {
  da_openreq_t c = datest::request("t", 1);
  da_fid_t *a = nullptr, *b = nullptr, *x = nullptr;
  ASSERT_EQ(daropen(lib, &c, nullptr, &a), 0);
  EXPECT_EQ(c.bufsize, 8192);
  EXPECT_EQ(c.level[0], 5);
  EXPECT_EQ(daropen(lib, &c, nullptr, &x), hs_rc(0x8000021C));  // a second create while it is open
  da_openreq_t r = datest::request("t", 0);
  ASSERT_EQ(daropen(lib, &r, nullptr, &b), 0);
  EXPECT_EQ(a->fcb, b->fcb);
  EXPECT_EQ(a->fcb->refcnt, 2);
  EXPECT_EQ(lib->tables.size(), 2u);
  EXPECT_EQ(darclos(a), 0);
  EXPECT_EQ(darclos(b), 0);
  EXPECT_TRUE(lib->tables.empty());
  EXPECT_TRUE(lib->list2.empty());
}

TEST_F(DaFid, BufferSizing) {
  make("t", 300, 27);
  struct { int32_t ask, rows, bytes, back; } cases[] = {{0, 27, 8100, 8100}, {10000, 33, 9900, 9900}, {100, 1, 300, 300}};
  for (auto &c : cases) {
    da_openreq_t r = datest::request("t", 0);
    r.bufsize = c.ask;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    EXPECT_EQ(fid->rowsperbuf, c.rows) << c.ask;
    EXPECT_EQ(fid->bufbytes, c.bytes) << c.ask;
    EXPECT_EQ(r.bufsize, c.back) << c.ask;
    EXPECT_EQ(darclos(fid), 0);
  }
}

TEST_F(DaFid, TruncateOnlyWhereRowOffsetsMeanSomething) {
  make("t", 10, 8);
  da_openreq_t r = datest::request("t", 2);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  da_fcb_t *f = fid->fcb;
  std::vector<uint8_t> rows = datest::pattern(1000, 3);
  int64_t pos = -1;
  ASSERT_EQ(f->dpf->ops.write(f->dpf, rows.data(), 1000, &pos), 0);
  f->hdr.rows = 100;
  auto size = [&] {
    da_fdinfo_t i{};
    EXPECT_EQ(f->dpf->ops.info(f->dpf, &i), 0);
    return i.size;
  };
  EXPECT_EQ(datrunc(fid, 101), DA_RC_BADARG);
  struct { uint32_t org, flags; } refused[] = {{1, 0x60}, {2, 0x60}, {3, 0x61}, {4, 0x62}, {0, 0x61}, {0, 0x62},
                                               {0, 0x1060}, {0, 0x100060}};
  const da_dshdr_t saved = f->hdr;
  for (auto &c : refused) {
    f->hdr.org = c.org;
    f->hdr.flags = c.flags;
    EXPECT_EQ(datrunc(fid, 10), DA_RC_UNSUPP) << c.org << " " << c.flags;
    EXPECT_EQ(size(), 1000);
    EXPECT_EQ(f->hdr.rows, 100);
  }
  f->hdr = saved;
  ASSERT_EQ(datrunc(fid, 40), 0);
  EXPECT_EQ(size(), 400);
  EXPECT_EQ(darclos(fid), 0);
  r.mode = 0;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->rows, 40);  // the header went to the file at once
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(DaFid, HeaderBlockSortInfoAndTableInformation) {
  da_openreq_t c = datest::request("t", 1);
  c.hdrwarn = 1;
  c.options = DA_OPT_SORT;
  da_fid_t *w = nullptr;
  ASSERT_EQ(daropen(lib, &c, nullptr, &w), 0);
  std::vector<uint8_t> blk = datest::pattern(528, 1), sort = datest::pattern(104, 2);
  EXPECT_EQ(dasethdrblk(w, blk.data()), 605);
  EXPECT_EQ(dasetsort(w, sort.data()), 0);
  ASSERT_NE(w->sortinfo, nullptr);
  int32_t rec[8] = {};
  EXPECT_EQ(dafidinfo(w, 13, rec, nullptr), 0);
  EXPECT_EQ(static_cast<uint32_t>(rec[0]), 0x60u | 0x10u | DA_HF_HDRWARN);
  EXPECT_EQ(dafidinfo(w, 11, rec, nullptr), DA_RC_BADARG);
  EXPECT_EQ(dafidinfo(w, 10, rec, nullptr), 0);
  EXPECT_EQ(rec[0], 1);
  EXPECT_EQ(dasetvarflag(w, 0, 1), DA_RC_BADARG);
  EXPECT_EQ(dasetvarflag(w, 1, 1), DA_RC_BADARG);  // no columns
  EXPECT_EQ(dapassthru(w, 1, 42), 42);
  EXPECT_EQ(darclos(w), 0);

  da_openreq_t r = datest::request("t", 0);
  da_fid_t *rd = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &rd), 0);
  EXPECT_EQ(std::memcmp(rd->hdrblk, blk.data(), 528), 0);
  ASSERT_NE(rd->sortinfo, nullptr);
  EXPECT_EQ(std::memcmp(rd->sortinfo, sort.data(), 104), 0);
  // A read handle keeps its header block to itself.
  std::vector<uint8_t> mine = datest::pattern(528, 9);
  EXPECT_EQ(dasethdrblk(rd, mine.data()), 0);
  EXPECT_EQ(std::memcmp(rd->hdrblk, mine.data(), 528), 0);
  EXPECT_EQ(std::memcmp(rd->fcb->hdrblk, blk.data(), 528), 0);
  uint32_t t = 0, s = 0;
  EXPECT_EQ(dagetdpfinfo(rd, &t, &s), 0);
  EXPECT_EQ(darclos(rd), 0);
}

TEST_F(DaFid, AccessTextCheckedAgainstTheVerifier) {
  make("t", 8, 1, DA_OPT_STOREACC, "open-sesame");
  da_openreq_t r = datest::request("t", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  fid->fcb->hdr.flags |= DA_HF_ENCRYPT;  // a table whose blocks the access text keys
  da_openreq_t k = datest::request("t", 0);
  EXPECT_EQ(dachkkey(fid, &k, nullptr), DA_RC_BADACCESS);  // no text offered
  k.acclen = 11;
  std::memcpy(k.access, "open-sesame", 11);
  EXPECT_EQ(dachkkey(fid, &k, nullptr), 0);
  k.access[0] = 'O';
  EXPECT_EQ(dachkkey(fid, &k, nullptr), DA_RC_BADACCESS);
  fid->fcb->hdr.flags &= ~DA_HF_ENCRYPT;
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(DaFid, DetachedBlockLivesUntilTheLastHandleLetsGo) {
  make("t", 8, 1);
  da_openreq_t r = datest::request("t", 0);
  da_fid_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &a), 0);
  ASSERT_EQ(daropen(lib, &r, nullptr, &b), 0);
  da_fcb_t *f = a->fcb;
  // What a refused mode change does: the block leaves the library and its handles are closed.
  f->detached = true;
  lib->list2.remove(f);
  int32_t rec[8] = {};
  EXPECT_EQ(dafidinfo(a, 10, rec, nullptr), DA_RC_CLOSED);
  EXPECT_EQ(darclos(a), 0);
  // The other handle still reaches a live block (AddressSanitizer would see a freed one).
  EXPECT_EQ(b->fcb, f);
  EXPECT_EQ(f->refcnt, 1);
  EXPECT_EQ(datrunc(b, 0), DA_RC_CLOSED);
  EXPECT_EQ(darclos(b), 0);
  // A new open builds a new block.
  ASSERT_EQ(daropen(lib, &r, nullptr, &a), 0);
  EXPECT_EQ(darclos(a), 0);
}

TEST_F(DaFid, ShareModesBetweenTwoProcesses) {
  make("t", 8, 1);
  int p1[2], p2[2];
  ASSERT_EQ(pipe(p1), 0);
  ASSERT_EQ(pipe(p2), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The writer: holds the table exclusively, changes its header, and lets go after a while.
    close(p1[0]);
    close(p2[1]);
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *l = nullptr;
    char go;
    if (read(p2[0], &go, 1) != 1) _exit(1);
    if (daoplib(&lp, &l) != 0) _exit(2);
    da_openreq_t r = datest::request("t", 2);
    r.options = DA_OPT_DYNLOCK | 0x10 | DA_OPT_NOREV;
    da_fid_t *fid = nullptr;
    if (daropen(l, &r, nullptr, &fid) != 0) _exit(3);
    if (dasetshare(fid, DA_SHRUPDATE) != 0) _exit(4);
    fid->hdr->rows = 77;
    if (dawrhdr(fid->fcb) != 0) _exit(5);
    if (write(p1[1], "x", 1) != 1) _exit(6);
    usleep(300000);
    if (dasetshare(fid, DA_SHRCLEAR) != 0) _exit(7);
    if (darclos(fid) != 0) _exit(8);
    _exit(dafrlib(l) == 0 ? 0 : 9);
  }
  close(p1[1]);
  close(p2[0]);
  da_openreq_t r = datest::request("t", 0);
  r.options = DA_OPT_DYNLOCK;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->rows, 0);
  ASSERT_EQ(write(p2[1], "g", 1), 1);
  char x;
  ASSERT_EQ(read(p1[0], &x, 1), 1);
  // The reader waits for the writer's release and then sees what it wrote.
  ASSERT_EQ(dasetshare(fid, DA_SHRREAD), 0);
  EXPECT_EQ(fid->hdr->rows, 77);
  EXPECT_EQ(dasetshare(fid, DA_SHRCLEAR), 0);
  EXPECT_EQ(dasetshare(fid, 3), DA_RC_BADARG);
  EXPECT_EQ(darclos(fid), 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  close(p1[0]);
  close(p2[1]);
}
