// Open table handles: create, open and shared file control blocks, buffer sizing, truncation per
// organisation, header block and sort information, table information, column flags, the access-text check
// against the header's verifier, detached handles, and share modes between two processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "damlock.h"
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

// Requests the calls do not define get a status and change nothing: open modes other than 0..4, a created
// organisation other than 0..4, a member name longer than the request's 32 bytes, null pointers, a handle
// closed twice, a close with a cursor still open, cursors on a header whose rows have no length or do not fit
// a block, and lock kinds that do not exist.
TEST_F(DaFid, UndefinedRequestsGetStatuses) {
  const hs_rc_t BADARG = hs_rc(0x80000220), CLOSED = hs_rc(0x8000021D), DAMAGED = hs_rc(0x80000216);
  make("t", 100, 10);
  std::vector<std::string> before;
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  before = listing();
  struct Case {
    const char *what;
    void (*set)(da_openreq_t &);
  };
  const Case opens[] = {
      {"mode -1", [](da_openreq_t &r) { r.mode = -1; }},
      {"mode 5", [](da_openreq_t &r) { r.mode = 5; }},
      {"mode 99", [](da_openreq_t &r) { r.mode = 99; }},
      {"create of organisation 99", [](da_openreq_t &r) { r.mode = 1; r.org = 99; r.namelen = 2; std::memcpy(r.name, "u2", 2); }},
      {"create of organisation -1", [](da_openreq_t &r) { r.mode = 1; r.org = -1; r.namelen = 2; std::memcpy(r.name, "u3", 2); }},
      {"name of 33 bytes", [](da_openreq_t &r) { r.namelen = 33; }},
      {"created name of 40 bytes", [](da_openreq_t &r) { r.mode = 1; r.namelen = 40; std::memset(r.name, 'n', 32); }},
  };
  for (const Case &c : opens) {
    SCOPED_TRACE(c.what);
    da_openreq_t r = datest::request("t", 3);
    c.set(r);
    da_fid_t *fid = reinterpret_cast<da_fid_t *>(1);
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), BADARG);
    EXPECT_EQ(fid, nullptr);
    EXPECT_TRUE(lib->tables.empty());
    EXPECT_EQ(listing(), before);  // no file made
  }
  // Null pointers.
  {
    da_openreq_t r = datest::request("t", 0);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(nullptr, &r, nullptr, &fid), BADARG);
    EXPECT_EQ(daropen(lib, nullptr, nullptr, &fid), BADARG);
    EXPECT_EQ(daropen(lib, &r, nullptr, nullptr), BADARG);
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *l2 = nullptr;
    EXPECT_EQ(daoplib(nullptr, &l2), BADARG);
    EXPECT_EQ(daoplib(&lp, nullptr), BADARG);
    EXPECT_EQ(darclos(nullptr), BADARG);
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(nullptr, 0, &cb), BADARG);
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    EXPECT_EQ(DAGETIOCB(fid, 0, nullptr), BADARG);
    da_openreq_t bad = datest::request("t", 7);
    EXPECT_EQ(dareopen(fid, &bad), BADARG);
    EXPECT_EQ(dareopen(fid, nullptr), BADARG);
    EXPECT_EQ(darclos(fid), 0);
  }
  // A close with a cursor open is refused and changes nothing; once the cursor is freed the close goes on;
  // a second close answers "closed".
  {
    da_openreq_t r = datest::request("t", 3);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    EXPECT_EQ(darclos(fid), BADARG);
    EXPECT_EQ(lib->tables.size(), 1u);
    std::vector<uint8_t> rows(100, 'x');
    da_iovec_t el;
    el.buf = rows.data();
    el.count = 1;
    ASSERT_EQ(DASETBUF(cb, &el, 100), 0);
    EXPECT_EQ(DAWRITEV(cb, 1), 0);  // the handle is still whole
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    EXPECT_EQ(darclos(fid), 0);
    EXPECT_EQ(darclos(fid), CLOSED);
    EXPECT_TRUE(lib->tables.empty());
  }
  // Headers whose rows cannot be moved: no cursor opens on them.
  for (auto [rowlen, blocklen] : {std::pair<uint32_t, uint32_t>{0, 1000}, {2000, 1000}}) {
    SCOPED_TRACE(rowlen);
    da_openreq_t r = datest::request("t", 2);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    const da_dshdr_t saved = fid->fcb->hdr;
    fid->fcb->hdr.rowlen = rowlen;
    fid->fcb->hdr.blocklen = blocklen;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), DAMAGED);
    EXPECT_EQ(cb, nullptr);
    fid->fcb->hdr = saved;
    EXPECT_EQ(darclos(fid), 0);
  }
  // Lock kinds that do not exist.
  {
    std::string name("\x01\x00t", 3);
    da_lock_t *rec = nullptr;
    int pid = 0;
    for (int kind : {-1, 3, 5, 8})
      EXPECT_EQ(dalkmem(lib, name.data(), "DATA    ", 0, kind, 1, 0, &rec, &pid, nullptr), BADARG) << kind;
    EXPECT_EQ(dalkmem(lib, name.data(), "DATA    ", 7, 0, 1, 0, &rec, &pid, nullptr), BADARG);
    ASSERT_EQ(dalkmem(lib, name.data(), "DATA    ", 0, 0, 1, 0, &rec, &pid, nullptr), 0);
    EXPECT_EQ(darelkmem(lib, rec, 0, 0, 3, 1, nullptr, &pid), BADARG);
    EXPECT_EQ(darelkmem(lib, rec, 0, 9, 2, 1, nullptr, &pid), BADARG);
    EXPECT_EQ(daunlkmem(lib, rec, 0, 6, 1), BADARG);
    EXPECT_EQ(rec->refs, 1);
    EXPECT_EQ(daunlkmem(lib, rec, 0, 0, 1), 0);
    EXPECT_TRUE(da_gcb->locklist.empty());
  }
}

namespace {

// Another process's header is taken up by a share-mode reader while its cursors stay open with buffers sized
// by the row length they opened with. A header written there with another row geometry or column count
// (damaged) is refused as damage: the reader keeps the header it holds and its cursor reads the rows as
// before, instead of reading rows of the new length into a buffer of the old. So is a negative row count.
TEST_F(DaFid, ShareModeReReadRefusesAnotherRowGeometry) {
  const uint32_t L = 64;
  {
    da_openreq_t r = datest::request("t", 1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_namestr_t v[2];
    dataset::column(v[0], "N", DA_VT_NUM, 0, 8, 1);
    dataset::column(v[1], "S", DA_VT_CHAR, 8, L - 8, 2);
    ASSERT_EQ(dadefvars(fid, 2, v), 0);
    dasetiocbops(fid);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> rows(100 * L, 'r');
    da_iovec_t el;
    el.buf = rows.data();
    ASSERT_EQ(DASETBUF(cb, &el, 100 * L), 0);
    el.count = 100;
    el.pos = 1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  const struct {
    const char *what;
    void (*damage)(da_dshdr_t &);
  } cases[] = {
      {"a row length of 4096", [](da_dshdr_t &h) { h.rowlen = h.rowlen2 = h.storedrowlen = h.blocklen = 4096; }},
      {"one column", [](da_dshdr_t &h) { h.ncols = 1; }},
      {"a negative row count", [](da_dshdr_t &h) { h.rows = -5; }},
  };
  const std::string mdf = dir + "/t.mdf.0.0.0.vorn9";
  const std::vector<uint8_t> good = datest::file_bytes(mdf);
  ASSERT_FALSE(good.empty());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    {
      FILE *f = fopen(mdf.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(fwrite(good.data(), 1, good.size(), f), good.size());
      fclose(f);
    }
    int p1[2], p2[2];
    ASSERT_EQ(pipe(p1), 0);
    ASSERT_EQ(pipe(p2), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The other process: changes the header in share mode and lets go.
      close(p1[0]);
      close(p2[1]);
      char go;
      if (read(p2[0], &go, 1) != 1) _exit(1);
      da_libparm_t lp;
      lp.path = dir;
      da_lib_t *l = nullptr;
      if (daoplib(&lp, &l) != 0) _exit(2);
      da_openreq_t r = datest::request("t", 2);
      r.options = DA_OPT_DYNLOCK | 0x10 | DA_OPT_NOREV;
      da_fid_t *fid = nullptr;
      if (daropen(l, &r, nullptr, &fid) != 0) _exit(3);
      if (dasetshare(fid, DA_SHRUPDATE) != 0) _exit(4);
      da_dshdr_t saved = fid->fcb->hdr;
      c.damage(fid->fcb->hdr);
      if (dawrhdr(fid->fcb) != 0) _exit(5);
      fid->fcb->hdr = saved;  // this process's own release writes nothing of it
      fid->fcb->dirty = 0;
      if (dasetshare(fid, DA_SHRCLEAR) != 0) _exit(7);
      if (write(p1[1], "x", 1) != 1) _exit(6);
      _exit(0);
    }
    close(p1[1]);
    close(p2[0]);
    da_openreq_t r = datest::request("t", 0);
    r.options = DA_OPT_DYNLOCK;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_SEQ, &cb), 0);
    std::vector<uint8_t> buf(10 * L);
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, 10 * L), 0);
    el.pos = 1;
    ASSERT_EQ(DAREADV(cb, 1), 0);
    ASSERT_EQ(el.count, 10);
    ASSERT_EQ(write(p2[1], "g", 1), 1);
    char x;
    ASSERT_EQ(read(p1[0], &x, 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(dasetshare(fid, DA_SHRREAD), hs_rc(0x80000216));
    EXPECT_EQ(fid->hdr->rowlen, L);
    EXPECT_EQ(fid->hdr->ncols, 2u);
    EXPECT_EQ(dasetshare(fid, DA_SHRCLEAR), 0);
    ASSERT_EQ(DASETLOC(cb, 1), 0);
    EXPECT_EQ(DAREADV(cb, 1), 0);
    EXPECT_EQ(el.count, 10);
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    EXPECT_EQ(darclos(fid), 0);
    close(p1[0]);
    close(p2[1]);
  }
}

}  // namespace
