// Host file services over the Hadoop stand-in: the file system's rules, copy-on-rewrite (also across a crash
// at every step), appends with zero fill, deferred creates, staged index files, queries, scans, the data-access
// primitives' Hadoop branches and disk-full and file-size-limit failures injected into the service's slots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dafile.h"
#include "fstest.h"
#include "hsfile.h"

using fstest::ScratchDir;
using fstest::u16;

namespace {

class Hadoop : public testing::Test {
 protected:
  void SetUp() override {
    fstest::init_layers();
    ASSERT_NE(hshdfsservice(), nullptr) << "the kernel's Hadoop service";
    ASSERT_EQ(hshdfsconnect(dir.path().c_str(), &conn), HS_OK);
    ops = conn->ops;
  }
  // googletest runs this also after a fatal failure in SetUp, so conn can still be null. The call
  // goes through the saved ops, not conn->ops, because a test that stopped early may have left the
  // connection pointing at its own local table.
  void TearDown() override {
    if (conn != nullptr) ops->disconnect(conn);
  }
  // Nothing is put between the two parts, so p must bring its own leading slash, as the service's
  // paths do.
  std::string local(const std::string &p) const { return dir.path() + p; }
  // Makes a file on the file system through the service, as another writer would.
  void make(const std::string &p, const std::string &data) {
    qv_hstream_t *s = nullptr;
    // Opening for writing without the append flag creates the file or replaces its content, so a
    // test may call this again for the same path. It fails while another writer has the file open.
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(ops->open(conn, u16(p).c_str(), QVH_O_WRITE, 0, 0, 0, &s), QVH_OK);
    ASSERT_EQ(ops->write(s, data.data(), static_cast<int32_t>(data.size())), QVH_OK);
    ASSERT_EQ(ops->close(s), QVH_OK);
  }
  // The connection as the last argument is what sends the call to Hadoop; the local-file tests
  // further down pass nullptr there.
  hs_rc_t open(hs_hfile_t *h, const std::string &p, uint32_t flags) {
    return Myopen(&ctx, u16(p).c_str(), flags, 0, h, conn);
  }
  // Reads once from offset 0. Asking for more than the file should hold reveals surplus bytes:
  // 2000 asked of a 1000-byte file must give 1000. A failed read gives an empty string, which then
  // shows as a mismatch in the caller.
  std::string read_all(hs_hfile_t *h, size_t n) {
    std::string out(n, '\0');
    int64_t got = Mypread(&ctx, h, out.data(), static_cast<uint32_t>(n), 0);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
  }

  ScratchDir dir;
  qv_hconn_t *conn = nullptr;
  const qv_hdfs_ops *ops = nullptr;
  hs_fsctx_t ctx{};
};

// The bytes repeat every 23 positions, so with seed 'a' byte 50 is 'e' (50 % 23 = 4). A piece
// copied to the wrong offset therefore shows up, unless it is off by a multiple of 23.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

}  // namespace

// ---- the service's rules ----

TEST_F(Hadoop, StreamsAreReadOnlyOrAppendOnly) {
  make("/f", "abc");
  qv_hstream_t *r = nullptr, *w = nullptr;
  EXPECT_EQ(ops->open(conn, u"/f", QVH_O_RDWR, 0, 0, 0, &r), QVH_RC_RDWR) << "no read-and-write streams";
  EXPECT_EQ(r, nullptr);
  ASSERT_EQ(ops->open(conn, u"/f", 0, 0, 0, 0, &r), QVH_OK);
  EXPECT_EQ(ops->write(r, "x", 1), QVH_RC_WRONGSTREAM);
  ASSERT_EQ(ops->open(conn, u"/f", QVH_O_WRITE | QVH_O_APPEND, 0, 0, 0, &w), QVH_OK);
  char buf[8];
  EXPECT_EQ(ops->pread(w, 0, buf, 3), -1) << "a write stream cannot read";
  EXPECT_EQ(ops->write(w, "de", 2), QVH_OK);
  EXPECT_EQ(ops->close(w), QVH_OK);
  // The read stream was opened when the file held three bytes, yet it sees the two appended since.
  // The request for 8 also shows that a read across the end is cut short, not refused.
  EXPECT_EQ(ops->pread(r, 0, buf, 8), 5) << "an append lands at the end, after the old bytes";
  EXPECT_EQ(std::string(buf, 5), "abcde");
  EXPECT_EQ(ops->close(r), QVH_OK);
}

TEST_F(Hadoop, OneWriterAtATimeAlsoAcrossProcesses) {
  make("/f", "abc");
  qv_hstream_t *w = nullptr, *w2 = nullptr;
  ASSERT_EQ(ops->open(conn, u"/f", QVH_O_WRITE | QVH_O_APPEND, 0, 0, 0, &w), QVH_OK);
  EXPECT_EQ(ops->open(conn, u"/f", QVH_O_WRITE | QVH_O_APPEND, 0, 0, 0, &w2), QVH_RC_INUSE);
  EXPECT_EQ(ops->open(conn, u"/f", QVH_O_WRITE, 0, 0, 0, &w2), QVH_RC_INUSE)
      << "a create must not cut short a file that has a writer";
  EXPECT_EQ(fstest::read_file(local("/f")), "abc");
  // The lambda's return value comes back as the child's exit code. Nothing but a number crosses
  // the process border, so the child reports its finding that way and the parent does the
  // checking.
  int code = fstest::in_child([&] {
    qv_hstream_t *s = nullptr;
    return ops->open(conn, u"/f", QVH_O_WRITE | QVH_O_APPEND, 0, 0, 0, &s) == QVH_RC_INUSE ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(ops->close(w), QVH_OK);
  // Different codes tell the failures apart: 1 for an open that was refused, 2 for a close that
  // failed.
  code = fstest::in_child([&] {
    qv_hstream_t *s = nullptr;
    if (ops->open(conn, u"/f", QVH_O_WRITE | QVH_O_APPEND, 0, 0, 0, &s) != QVH_OK) return 1;
    return ops->close(s) == QVH_OK ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "the lease ends with the writer";
}

TEST_F(Hadoop, PathsStatusesAndRenames) {
  qv_hinfo_t info;
  EXPECT_EQ(ops->info(conn, u"/missing", &info), QVH_RC_NOTFOUND);
  // The service takes only absolute paths without "." or ".." components. It refuses them instead
  // of resolving them; hsfullpath is the call that resolves, as a later test shows.
  for (const char16_t *bad : {u"relative", u"/a/../../etc", u"/./x", u""}) {
    EXPECT_EQ(ops->info(conn, bad, &info), QVH_RC_BADPATH);
  }
  qv_hstream_t *s = nullptr;
  // A create does not make the parent directory, which is why other tests call mkdirs before they
  // open a file below one.
  EXPECT_EQ(ops->open(conn, u"/nodir/f", QVH_O_WRITE, 0, 0, 0, &s), QVH_RC_NOTFOUND);
  make("/a", "1");
  make("/b", "2");
  EXPECT_EQ(ops->open(conn, u"/a", QVH_O_WRITE | QVH_O_EXCL, 0, 0, 0, &s), QVH_RC_EXISTS);
  EXPECT_EQ(ops->rename(conn, u"/a", u"/b", 0), QVH_RC_EXISTS) << "a rename does not replace";
  EXPECT_EQ(fstest::read_file(local("/b")), "2");
  // The last argument decides: 0 refuses an existing target, 1 replaces it. The remove calls below
  // use theirs in a like way, where 0 refuses a directory with entries and 1 takes the whole tree.
  EXPECT_EQ(ops->rename(conn, u"/a", u"/b", 1), QVH_OK);
  EXPECT_EQ(fstest::read_file(local("/b")), "1");
  EXPECT_EQ(ops->mkdirs(conn, u"/d/e/f"), QVH_OK);
  ASSERT_EQ(ops->info(conn, u"/d/e", &info), QVH_OK);
  EXPECT_EQ(info.kind, 'D');
  EXPECT_EQ(ops->remove(conn, u"/d", 0), QVH_RC_NOTEMPTY);
  EXPECT_EQ(ops->remove(conn, u"/d", 1), QVH_OK);
  qv_journal_t *j = hsglobal()->thrkern->journal;
  EXPECT_GT(j->ops->pending(j), 0u) << "failures are written to the journal";
  // The drain prints the journal to standard output, so the capture has to begin before it and be
  // read after it.
  testing::internal::CaptureStdout();
  hskmsgdrain(1);
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("HDFS delete /d"), std::string::npos) << logged;
  EXPECT_EQ(j->ops->pending(j), 0u) << "the journal is drained";
}

// ---- the host file services ----

TEST_F(Hadoop, FileKindsFromNames) {
  struct Case {
    const char16_t *name;
    uint32_t kind;
  };
  // The second argument of hsfilekind is the answer for a name that fits no kind, here 7. The data
  // and index names need four dotted parts after the type, so "m.dpf.1.2.x" with three falls back
  // to 7. A lock name needs something in front of its suffix within the last component, so
  // "/lib/.vorn_lock9" falls back too.
  for (const Case &c : {Case{u"/lib/m.dpf.1.2.3.x", HS_KIND_DPF}, Case{u"/lib/m.mdf.1.2.3.x", HS_KIND_MDF},
                        Case{u"/lib/m.idx.1.2.3.x", HS_KIND_INDEX}, Case{u"/lib/m.hbx9.a.b.c.d", HS_KIND_INDEX},
                        Case{u"/lib/m.dpf.1.2.x", 7u}, Case{u"/lib/t.vorn_lock9", HS_KIND_LOCK},
                        Case{u"/lib/.vorn_lock9", 7u}, Case{u".vorn_lock9", 7u}, Case{u"/lib/m.xyz.1.2.3.x", 7u}}) {
    EXPECT_EQ(hsfilekind(c.name, 7), c.kind);
  }
}

TEST_F(Hadoop, RewriteInTheMiddleGoesThroughACopy) {
  std::string old = pattern(1000, 'a');
  make("/t", old);
  hs_hfile_t h{};
  // The handle is opened for reading only, and the write below still succeeds: Mypwrite changes
  // the handle's streams by itself as the write requires.
  ASSERT_EQ(open(&h, "/t", O_RDONLY), HS_OK);
  EXPECT_EQ(h.size, 1000);
  std::string data(100, '#');
  EXPECT_EQ(Mypwrite(&ctx, &h, data.data(), 100, 50), 100);
  // The file keeps its length: 50 old bytes, 100 new ones, then the 850 old bytes from offset 150
  // on. Streams can only append, so the service cannot change those bytes in place; the copy is
  // written beside the file under its name with "_" added.
  std::string expect = old.substr(0, 50) + data + old.substr(150);
  EXPECT_EQ(fstest::read_file(local("/t")), expect);
  EXPECT_FALSE(fstest::exists(local("/t_"))) << "the copy took the file's place";
  EXPECT_NE(h.rstream, nullptr);
  EXPECT_EQ(h.wstream, nullptr) << "the handle ends open for reading";
  EXPECT_EQ(h.size, 1000);
  EXPECT_EQ(read_all(&h, 2000), expect);
  // A write that runs past the end grows the file.
  EXPECT_EQ(Mypwrite(&ctx, &h, "XYZ", 3, 999), 3);
  // Of the three bytes written at 999, one replaces the last old byte and two lie past the end,
  // hence 1002.
  EXPECT_EQ(h.size, 1002);
  EXPECT_EQ(fstest::read_file(local("/t")), expect.substr(0, 999) + "XYZ");
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
  EXPECT_EQ(h.conn, nullptr);
}

TEST_F(Hadoop, RewriteWaitsForNoOtherWriter) {
  make("/w", "0123456789");
  hs_hfile_t h{};
  ASSERT_EQ(open(&h, "/w", O_RDONLY), HS_OK);
  qv_hstream_t *other = nullptr;
  ASSERT_EQ(ops->open(conn, u"/w", QVH_O_WRITE | QVH_O_APPEND, 0, 0, 0, &other), QVH_OK);
  // The read handle was opened before the other writer came, so the conflict surfaces only at the
  // write. Had the rewrite gone ahead, its copy would have replaced the file and the "XY" appended
  // below would be lost.
  EXPECT_EQ(Mypwrite(&ctx, &h, "ab", 2, 2), -1) << "another writer holds the lease";
  EXPECT_EQ(ops->write(other, "XY", 2), QVH_OK);
  EXPECT_EQ(ops->close(other), QVH_OK);
  EXPECT_EQ(fstest::read_file(local("/w")), "0123456789XY") << "the other writer's appends are kept";
  EXPECT_FALSE(fstest::exists(local("/w_")));
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
}

TEST_F(Hadoop, LargeRewriteCopiesInPieces) {
  // The file is 2 MiB and 12345 bytes long, and the write starts one byte before the 2 MiB mark,
  // so one new byte falls before the mark and 4999 after it. The two seeds give byte ranges that
  // do not overlap, so old and new data cannot be mistaken for each other.
  std::string old = pattern(0x200000 + 12345, 'k');
  make("/big", old);
  hs_hfile_t h{};
  ASSERT_EQ(open(&h, "/big", O_RDONLY), HS_OK);
  std::string data = pattern(5000, 'Q');
  EXPECT_EQ(Mypwrite(&ctx, &h, data.data(), 5000, 0x1FFFFF), 5000);
  std::string expect = old;
  expect.replace(0x1FFFFF, 5000, data);
  EXPECT_EQ(fstest::read_file(local("/big")), expect);
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
}

TEST_F(Hadoop, WriteBeyondTheEndFillsTheGapWithZeros) {
  make("/g", pattern(1000, 'a'));
  hs_hfile_t h{};
  ASSERT_EQ(open(&h, "/g", O_RDWR), HS_OK);
  // The file ends at 1000 and the stream cannot skip ahead, so 4000 zero bytes go in before the
  // four of "tail", which makes 5004. The next write starts exactly at that end and needs neither
  // filling nor a copy.
  EXPECT_EQ(Mypwrite(&ctx, &h, "tail", 4, 5000), 4);
  EXPECT_EQ(h.size, 5004);
  std::string got = fstest::read_file(local("/g"));
  ASSERT_EQ(got.size(), 5004u);
  EXPECT_EQ(got.substr(1000, 4000), std::string(4000, '\0'));
  EXPECT_EQ(got.substr(5000), "tail");
  EXPECT_EQ(Mypwrite(&ctx, &h, "more", 4, 5004), 4) << "a plain append";
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
  EXPECT_EQ(fstest::read_file(local("/g")).size(), 5008u);
}

TEST_F(Hadoop, ReadPastTheEndOfAnAppendHandleReopensItForReading) {
  make("/ap", "abc");
  hs_hfile_t h{};
  ASSERT_EQ(open(&h, "/ap", O_WRONLY | O_APPEND), HS_OK);
  EXPECT_NE(h.wstream, nullptr);
  EXPECT_NE(h.rstream, nullptr) << "an append handle reads too";
  EXPECT_EQ(Mypwrite(&ctx, &h, "de", 2, 3), 2);
  char buf[16];
  // The request for 10 bytes is larger than the file on purpose: running into the end is what
  // makes the handle give up its write stream.
  EXPECT_EQ(Mypread(&ctx, &h, buf, 10, 0), 5) << "the bytes there are, after twenty empty reads";
  EXPECT_EQ(std::string(buf, 5), "abcde");
  EXPECT_EQ(h.wstream, nullptr) << "the handle was reopened for reading, its lease let go";
  qv_hstream_t *other = nullptr;
  // A second writer getting in proves that the lease is gone. It must be closed again before the
  // next line, because that write takes the lease back for the handle.
  EXPECT_EQ(ops->open(conn, u"/ap", QVH_O_WRITE | QVH_O_APPEND, 0, 0, 0, &other), QVH_OK);
  EXPECT_EQ(ops->close(other), QVH_OK);
  EXPECT_EQ(Mypwrite(&ctx, &h, "f", 1, 5), 1) << "and appends again on the next write";
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
  EXPECT_EQ(fstest::read_file(local("/ap")), "abcdef");
}

TEST_F(Hadoop, DataPartitionFileIsCreatedOnFirstWriteOrClose) {
  ASSERT_EQ(ops->mkdirs(conn, u"/lib"), QVH_OK);
  hs_hfile_t h{};
  ASSERT_EQ(open(&h, "/lib/m.dpf.1.2.3.x", O_RDWR | O_CREAT | O_TRUNC), HS_OK);
  EXPECT_EQ(h.kind, HS_KIND_DPF);
  // The open has succeeded although no file exists yet. The handle carries the pending create
  // until the first write or the close carries it out.
  EXPECT_FALSE(fstest::exists(local("/lib/m.dpf.1.2.3.x")));
  EXPECT_EQ(Mypwrite(&ctx, &h, "rows", 4, 0), 4);
  EXPECT_EQ(fstest::read_file(local("/lib/m.dpf.1.2.3.x")), "rows");
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);

  hs_hfile_t e{};
  // This handle is never written, so only the close is left to make the file, and the result is an
  // empty one.
  ASSERT_EQ(open(&e, "/lib/e.dpf.1.2.3.x", O_RDWR | O_CREAT | O_TRUNC), HS_OK);
  EXPECT_FALSE(fstest::exists(local("/lib/e.dpf.1.2.3.x")));
  EXPECT_EQ(Myclose(&ctx, &e), HS_OK);
  EXPECT_EQ(fstest::read_file(local("/lib/e.dpf.1.2.3.x")), "");
}

TEST_F(Hadoop, StagedIndexFileIsCopiedInAtClose) {
  hs_hfile_t h{};
  ASSERT_EQ(open(&h, "/t.idx.1.2.3.x", O_RDWR | O_CREAT | O_TRUNC), HS_OK);
  EXPECT_EQ(h.kind, HS_KIND_INDEX);
  EXPECT_NE(h.flags & HS_HF_STAGED, 0u);
  // Zero stands for "no local file" in a handle, as the check after the close shows, so a staged
  // handle must hold a descriptor of at least 1.
  ASSERT_GE(h.fd, 1);
  ASSERT_NE(h.stagepath, nullptr);
  char scratch[512];
  // The scratch name is copied out now because Myclose clears stagepath, and the check that the
  // scratch file is gone needs the name afterwards.
  ASSERT_GT(hsu16to8(h.stagepath, scratch, sizeof scratch), 0);
  EXPECT_EQ(hslocalops.pwrite(h.fd, "index pages", 11, 0), 11);
  EXPECT_EQ(hslocalops.pwrite(h.fd, "I", 1, 0), 1) << "a staged file is rewritten in place";
  // Until the close the index exists only in the local scratch file, where pages can be rewritten.
  // Nothing appears under the Hadoop path before the content is final.
  EXPECT_FALSE(fstest::exists(local("/t.idx.1.2.3.x")));
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
  EXPECT_EQ(fstest::read_file(local("/t.idx.1.2.3.x")), "Index pages");
  EXPECT_FALSE(fstest::exists(scratch)) << "the scratch file is deleted";
  EXPECT_EQ(h.fd, 0);
  EXPECT_EQ(h.path, nullptr);
  EXPECT_EQ(h.stagepath, nullptr);
}

// Scratch files are named after the process id and a count: an ended process that had this id may have left
// files of the next names behind (a crash before the close). The staging takes the next free name instead of
// failing, and leaves the other files as they are.
TEST_F(Hadoop, StagingPassesOverScratchNamesLeftBehind) {
  hs_hfile_t first{};
  ASSERT_EQ(open(&first, "/a.idx.1.2.3.x", O_RDWR | O_CREAT | O_TRUNC), HS_OK);
  char scratch[512];
  ASSERT_GT(hsu16to8(first.stagepath, scratch, sizeof scratch), 0);
  EXPECT_EQ(Myclose(&ctx, &first), HS_OK);
  // ".../idxscr<pid>_<n>": the next names are <n+1>, <n+2> ...
  std::string name(scratch);
  const size_t cut = name.rfind('_');
  ASSERT_NE(cut, std::string::npos);
  // The first handle serves only to learn the current count. If its scratch name ends in 7, the
  // files planted below end in 8, 9 and 10, so the next staging meets three taken names in a row.
  const unsigned long n = std::stoul(name.substr(cut + 1));
  std::vector<std::string> left;
  for (unsigned long k = n + 1; k <= n + 3; ++k) {
    left.push_back(name.substr(0, cut + 1) + std::to_string(k));
    fstest::write_file(left.back(), "left behind");
  }
  hs_hfile_t h{};
  // A non-fatal check, so that the loop at the end still removes the planted files when the open
  // fails. That is also why stagepath is tested for null before it is used.
  EXPECT_EQ(open(&h, "/b.idx.1.2.3.x", O_RDWR | O_CREAT | O_TRUNC), HS_OK);
  if (h.stagepath != nullptr) {
    EXPECT_GT(hsu16to8(h.stagepath, scratch, sizeof scratch), 0);
    for (const std::string &l : left) EXPECT_NE(l, scratch);
    EXPECT_EQ(hslocalops.pwrite(h.fd, "pages", 5, 0), 5);
    EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
    EXPECT_EQ(fstest::read_file(local("/b.idx.1.2.3.x")), "pages");
  }
  for (const std::string &l : left) {
    EXPECT_EQ(fstest::read_file(l), "left behind");
    unlink(l.c_str());
  }
}

TEST_F(Hadoop, QueriesScansAndPathForms) {
  // 1025 is one byte more than two blocks of 512, so the block count below must round up to 3.
  make("/q", std::string(1025, 'x'));
  ASSERT_EQ(ops->mkdirs(conn, u"/dir"), QVH_OK);
  hs_qstat_t st;
  ASSERT_EQ(Myquery(&ctx, u"/q", 2, &st, conn), HS_OK);
  EXPECT_EQ(st.size, 1025);
  EXPECT_EQ(st.blocks, 3u);
  EXPECT_EQ(st.mode & 0x4000, 0);
  // With length 4 only "/dir" is read from this text. A call that ran on to the terminator would
  // look for "/dirXX" and not find it.
  ASSERT_EQ(Myquery(&ctx, u"/dirXX", 4, &st, conn), HS_OK) << "the length decides, not the terminator";
  EXPECT_EQ(st.mode & 0x4000, 0x4000);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(Myquery(&ctx, u"/none", 5, &st, conn), HS_RC_HNOTFOUND);
  EXPECT_EQ(Myquery(&ctx, u"/q", 0, &st, conn), HS_RC_QUERYARGS);

  hs_fsinfo_t fi;
  ASSERT_EQ(hsfsinfo(&ctx, u"/q", &fi, conn), HS_OK);
  EXPECT_EQ(fi.namemax, 260u);
  EXPECT_EQ(fi.blocks, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(fi.bavail, 0x7FFFFFFFFFFFFFFFull / fi.bsize);
  EXPECT_EQ(hsfsinfo(&ctx, u"/none", &fi, conn), HS_RC_HNOTFOUND);

  hs_dirscan_t scan{};
  ASSERT_EQ(hsopendir(&ctx, u"/", &scan, conn), HS_OK);
  std::vector<std::u16string> names;
  while (hsdirnext(&ctx, &scan) > 0) names.emplace_back(scan.name);
  EXPECT_EQ(hsdirclose(&ctx, &scan), 0);
  // A directory listing has no promised order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"dir", u"q"}));

  // Room for 260 characters and the terminator. The long path below has 261 characters with its
  // slash and is refused; its first 260 just fit.
  char16_t full[261];
  EXPECT_EQ(hsfullpath(&ctx, u"/a/./b/../c", full), HS_OK);
  EXPECT_EQ(std::u16string(full), u"/a/c");
  std::u16string longpath = u"/" + std::u16string(260, u'n');
  EXPECT_EQ(hsfullpath(&ctx, longpath.c_str(), full), HS_RC_NAMELONG) << "261 characters";
  EXPECT_EQ(hsfullpath(&ctx, longpath.substr(0, 260).c_str(), full), HS_OK);
}

TEST_F(Hadoop, DataAccessPrimitivesOnHadoopPaths) {
  hs_hfile_t h{};
  EXPECT_EQ(daopenf(&ctx, "/x", DA_O_READ, 0, &h, conn), DA_RC_NOTFOUND);
  ASSERT_EQ(daopenf(&ctx, "/x", DA_O_CREATE, 0, &h, conn), HS_OK);
  EXPECT_EQ(Mypwrite(&ctx, &h, "abc", 3, 0), 3);
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
  hs_hfile_t h2{};
  EXPECT_EQ(daopenf(&ctx, "/x", DA_O_CREATE, 0, &h2, conn), DA_RC_FOUND) << "create refuses an existing file";
  EXPECT_EQ(fstest::read_file(local("/x")), "abc");
  ASSERT_EQ(daopenf(&ctx, "/x", DA_O_UPDATE | DA_O_REPLACE, 0, &h2, conn), HS_OK);
  EXPECT_EQ(h2.size, 3) << "update with replace keeps an existing file";
  // The call reports success without cutting anything, so a caller cannot count on the file being
  // empty afterwards: "/x" still holds its three bytes below.
  EXPECT_EQ(datruncf(&ctx, &h2, 0), 0) << "nothing to do on Hadoop";
  EXPECT_EQ(Myclose(&ctx, &h2), HS_OK);
  EXPECT_EQ(fstest::read_file(local("/x")), "abc");

  hs_qstat_t st;
  // An existing file is reported as DA_RC_FOUND, not HS_OK, so a caller must not take every result
  // other than HS_OK for a failure.
  EXPECT_EQ(dastatf(&ctx, "/x", 2, &st, conn), DA_RC_FOUND);
  EXPECT_EQ(st.size, 3);
  EXPECT_EQ(dastatf(&ctx, "/y", 2, &st, conn), DA_RC_NOTFOUND);
  EXPECT_EQ(dastatf(&ctx, "/y", 0, &st, conn), DA_RC_BADPATH);

  uint32_t mode = 0;
  // The fourth argument allows the directory to be made: with 1 both "/p" and "/p/q" come into
  // being here, while the calls with 0 below only look. The given length includes the trailing
  // slash, and the same directory is then found without it.
  EXPECT_EQ(dapathacc(&ctx, "/p/q/", 5, 1, &mode, conn), DA_RC_CREATED);
  EXPECT_EQ(mode, 0x180u) << "no parent existed";
  EXPECT_EQ(dapathacc(&ctx, "/p/q", 4, 0, &mode, conn), HS_OK);
  EXPECT_EQ(dapathacc(&ctx, "/p/r", 4, 0, &mode, conn), DA_RC_NOTFOUND);
  // A directory with entries is refused, so "/p" stays and only "/p/q" goes. That is why the
  // listing below holds "p", next to "z", which is "/x" after its rename.
  EXPECT_EQ(darmdir(&ctx, "/p", conn), DA_RC_RMNOTEMPTY);
  EXPECT_EQ(darmdir(&ctx, "/p/q", conn), HS_OK);

  EXPECT_EQ(darename(&ctx, "/x", "/z", conn), HS_OK);
  EXPECT_EQ(darename(&ctx, "/x", "/z", conn), DA_RC_NOTFOUND);
  da_dirscan_t *scan = nullptr;
  ASSERT_EQ(daopendir(&ctx, "/", &scan, conn), HS_OK);
  std::vector<std::string> names;
  char *name;
  int32_t len;
  while (dareaddir(&ctx, scan, &name, &len) == HS_OK) {
    names.emplace_back(name, len);
    // Each name arrives in a buffer of its own that the caller has to free. The text is taken by
    // its length, not up to a terminator.
    std::free(name);
  }
  EXPECT_EQ(daclosedir(&ctx, scan), HS_OK);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"p", "z"}));

  struct Entry {
    std::string text;
  };
  std::vector<Entry> list{{"/p"}, {"/"}};
  char buf[64];
  int32_t flen, fidx;
  // The directories are tried in order. "/p" has no "z" but "/" does, so the index, counted from
  // 0, is 1, and the joined path is "/z" with a single slash.
  EXPECT_EQ(dasrchpth(&ctx, 2, list.data(), "z", 1, sizeof buf, buf, &flen, &fidx, conn), DA_RC_FOUND);
  EXPECT_EQ(fidx, 1);
  EXPECT_EQ(std::string(buf, flen), "/z");

  char path[32] = "/a//b";
  int32_t plen = -1;
  EXPECT_EQ(dapathnorm(&ctx, path, &plen, conn), HS_OK);
  std::strcpy(path, "/a/../b");
  EXPECT_EQ(dapathnorm(&ctx, path, &plen, conn), DA_RC_HNORM);
  hs_fsinfo_t fi;
  EXPECT_EQ(dastatfs(&ctx, "/z", &fi, conn), HS_OK);
  EXPECT_EQ(dadelf(&ctx, "/z", conn), HS_OK);
  EXPECT_EQ(dadelf(&ctx, "/z", conn), DA_RC_NOTFOUND);
}

// ---- crashes and failures in the middle of a rewrite ----

namespace {
// Slots that end the process at the n-th service call of a rewrite.
int g_calls_left;
// Kept at namespace level because the slots are plain function pointers: the lambdas put into them
// cannot capture anything and must reach the real slots and the counter through globals.
qv_hdfs_ops g_real;
// Counts before the call is passed on, so with a start value of 3 two service calls take effect
// and the third never happens. _exit skips destructors and exit handlers, so nothing gets closed
// or tidied up, just as in a crash.
void tick() {
  if (--g_calls_left == 0) _exit(42);
}
}  // namespace

// A path's UTF-8 text becomes the kernel's 16-bit form only when it is well-formed: an overlong form of "/"
// or ".", an encoded surrogate or a value above U+10FFFF is no character, and reading one as the character
// it spells would make the path name another file (an overlong "/" splits a component in two, overlong dots
// make a "..").
struct BadUtf8Case {
  const char *text;
  const char *what;
};
// The first text is written as two literals because a hex escape takes in every hex digit that
// follows, and "b" is one.
const BadUtf8Case kBadUtf8[] = {
    {"a\xC0\xAF" "b", "overlong /"},
    {"\xC0\xAE\xC0\xAE/x", "overlong .."},
    {"s\xE0\x80\xAF", "three-byte overlong /"},
    {"q\xF0\x80\x80\xAF", "four-byte overlong /"},
    {"h\xED\xA0\x80", "encoded high surrogate"},
    {"l\xED\xBF\xBF", "encoded low surrogate"},
    {"m\xF4\x90\x80\x80", "above U+10FFFF"},
    {"n\xF7\xBF\xBF\xBF", "far above U+10FFFF"},
    {"t\xE2\x82", "cut short"},
    {"c\x80z", "stray continuation byte"},
};

TEST(HsUtf, MalformedPathTextIsRefused) {
  char16_t out[32];
  for (const BadUtf8Case &c : kBadUtf8) {
    EXPECT_EQ(hsu8to16(c.text, -1, out, 32), -1) << c.what;
  }
  // The result counts 16-bit units, not characters: four for "café", one for the slash, one for
  // U+FFFD and a surrogate pair for each of the last two characters, 10 together. These values sit
  // close to the refused ones, so a check that is too strict fails here.
  EXPECT_EQ(hsu8to16("caf\xC3\xA9/\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", -1, out, 32), 10);
  EXPECT_EQ(std::u16string(out), u"caf\u00E9/\uFFFD\U0001F600\U0010FFFF");
}

TEST_F(Hadoop, PathWithAnOverlongSlashRemovesNothing) {
  // "/d/x" must be a directory with "y" in it: only then would reading the overlong form as a
  // slash hit an existing file.
  ASSERT_EQ(ops->mkdirs(conn, u"/d/x"), QVH_OK);
  make("/d/x/y", "keep");
  EXPECT_NE(dadelf(&ctx, "/d/x\xC0\xAFy", conn), HS_OK);
  EXPECT_EQ(fstest::read_file(local("/d/x/y")), "keep") << "a delete of one name removed another file";
  hs_hfile_t h{};
  EXPECT_NE(daopenf(&ctx, "/d/x\xC0\xAFy", DA_O_CREATE | DA_O_REPLACE, 0, &h, conn), HS_OK);
  if (h.conn != nullptr) Myclose(&ctx, &h);
  EXPECT_EQ(fstest::read_file(local("/d/x/y")), "keep") << "a create of one name replaced another file";
}

TEST_F(Hadoop, CrashAtAnyStepOfARewriteLeavesTheFileWhole) {
  const std::string old = pattern(3000, 'a');
  const std::string data(500, '#');
  // Old and new content are both 3000 bytes long, so a length check could not tell them apart and
  // the whole content is compared.
  const std::string updated = old.substr(0, 1000) + data + old.substr(1500);
  bool completed = false;
  // Each turn lets the rewrite get one service call further, until a child finishes without being
  // stopped. The bound of 100 only keeps a rewrite that never finishes from looping for ever; the
  // check after the loop catches that case.
  for (int step = 1; step < 100 && !completed; ++step) {
    make("/c", old);
    int code = fstest::in_child([&] {
      // The table is changed only in the child's memory, so the parent's connection keeps the real
      // slots for the checks that follow.
      g_real = *ops;
      g_calls_left = step;
      static qv_hdfs_ops crashing;
      crashing = g_real;
      crashing.open = [](qv_hconn_t *c, const char16_t *p, int32_t f, int32_t b, int16_t r, int64_t bs,
                         qv_hstream_t **o) { tick(); return g_real.open(c, p, f, b, r, bs, o); };
      crashing.write = [](qv_hstream_t *s, const void *b, int32_t n) { tick(); return g_real.write(s, b, n); };
      crashing.pread = [](qv_hstream_t *s, int64_t off, void *b, int32_t n) { tick(); return g_real.pread(s, off, b, n); };
      crashing.flush = [](qv_hstream_t *s) { tick(); return g_real.flush(s); };
      crashing.close = [](qv_hstream_t *s) { tick(); return g_real.close(s); };
      crashing.rename = [](qv_hconn_t *c, const char16_t *f, const char16_t *t, int32_t r) {
        tick();
        return g_real.rename(c, f, t, r);
      };
      crashing.remove = [](qv_hconn_t *c, const char16_t *p, int32_t r) { tick(); return g_real.remove(c, p, r); };
      crashing.info = [](qv_hconn_t *c, const char16_t *p, qv_hinfo_t *i) { tick(); return g_real.info(c, p, i); };
      hs_hfile_t h{};
      // Opened with the real slots still in place, so the count covers the calls of the rewrite
      // alone and step 1 is its first one.
      if (Myopen(&ctx, u"/c", O_WRONLY | O_APPEND, 0, &h, conn) != HS_OK) return 1;
      conn->ops = &crashing;  // from here on every service call may be the last
      if (Mypwrite(&ctx, &h, data.data(), static_cast<uint32_t>(data.size()), 1000) != 500) return 2;
      return 0;
    });
    // 0 is a finished rewrite and 42 the planned stop. The child's codes 1 and 2, or a real crash,
    // fail the test here before the file is judged.
    ASSERT_TRUE(code == 0 || code == 42) << "step " << step << " exit " << code;
    completed = code == 0;
    // Reopening after the crash finds the file whole: the old content or the new, never a part.
    hs_hfile_t h{};
    // Opens through Myopen, as a later process would, and asks for 4000 bytes so that anything
    // beyond the expected 3000 would show.
    ASSERT_EQ(open(&h, "/c", O_RDONLY), HS_OK) << "step " << step;
    std::string got = read_all(&h, 4000);
    EXPECT_TRUE(got == old || got == updated) << "step " << step << ": " << got.size() << " bytes";
    if (completed) {
      EXPECT_EQ(got, updated);
    }
    EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
  }
  EXPECT_TRUE(completed);
}

TEST_F(Hadoop, DiskFullAndFileSizeLimitFailTheWriteAndKeepTheFile) {
  struct Case {
    int32_t status;
    int err;
  };
  static int32_t s_fail;
  static qv_hdfs_ops s_real;
  for (const Case &c : {Case{QVH_RC_NOSPACE, ENOSPC}, Case{QVH_RC_TOOBIG, EFBIG}}) {
    const std::string old = pattern(2000, 'a');
    make("/full", old);
    s_real = *ops;
    s_fail = c.status;
    qv_hdfs_ops faulty = s_real;
    // The disk fills up after 1500 bytes of any stream's writes.
    static int64_t s_budget;
    s_budget = 1500;
    faulty.write = [](qv_hstream_t *s, const void *b, int32_t n) {
      // A write that does not fit the budget is refused whole and leaves the stream as it was. The
      // copy needs 2000 bytes against 1500, so one of its writes must fail however it is divided
      // up.
      if (n > s_budget) return s_fail;
      s_budget -= n;
      return s_real.write(s, b, n);
    };
    hs_hfile_t h{};
    ASSERT_EQ(open(&h, "/full", O_RDONLY), HS_OK);
    conn->ops = &faulty;
    // Cleared so that the value checked after the write is known to come from that write.
    errno = 0;
    EXPECT_EQ(Mypwrite(&ctx, &h, "zz", 2, 10), -1) << "the copy cannot be written whole";
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(h.size, 2000);
    EXPECT_EQ(fstest::read_file(local("/full")), old);
    EXPECT_FALSE(fstest::exists(local("/full_"))) << "the broken copy is removed";
    std::string tail(600, 't');
    // The second write starts at the file's end, so it is an append with no copy involved. 600
    // bytes against a budget of 100 fail there, on the file's own stream.
    s_budget = 100;
    EXPECT_EQ(Mypwrite(&ctx, &h, tail.data(), 600, 2000), -1);
    EXPECT_EQ(errno, c.err);
    // faulty is local to this turn of the loop, so the connection must stop pointing at it before
    // the turn ends.
    conn->ops = &s_real;
    EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
    conn->ops = ops;
    EXPECT_EQ(fstest::read_file(local("/full")), old);
  }
}

// The service's close ends a stream also when it reports a failure (the data could not be made durable): a
// handle whose close failed holds no stream any more, so a second close never reaches a stream that is gone. The faulty slots below report such closes and count every use of a
// stream after its close instead of making it.
TEST_F(Hadoop, FailedCloseLeavesNoStreamBehind) {
  static qv_hdfs_ops s_real;
  static std::vector<qv_hstream_t *> s_closed;
  static int s_reused;
  s_real = *ops;
  s_closed.clear();
  s_reused = 0;
  qv_hdfs_ops faulty = s_real;
  auto gone = [](qv_hstream_t *s) { return std::find(s_closed.begin(), s_closed.end(), s) != s_closed.end(); };
  static bool (*s_gone)(qv_hstream_t *) = nullptr;
  // The slots cannot capture the local lambda, so it is turned into a plain function pointer and
  // kept in a static that they can reach.
  s_gone = +gone;
  faulty.close = [](qv_hstream_t *s) {
    // Counts the misuse and returns a failure without passing the dead stream on, so a wrong
    // second close shows up as a number and not as a crash.
    if (s_gone(s)) return ++s_reused, QVH_RC_FAILED;
    s_closed.push_back(s);
    s_real.close(s);
    return QVH_RC_FAILED;  // closed, but the data did not reach the disk
  };
  faulty.flush = [](qv_hstream_t *s) { return s_gone(s) ? (++s_reused, QVH_RC_FAILED) : s_real.flush(s); };
  faulty.pread = [](qv_hstream_t *s, int64_t off, void *b, int32_t n) {
    return s_gone(s) ? (++s_reused, -1) : s_real.pread(s, off, b, n);
  };
  faulty.write = [](qv_hstream_t *s, const void *b, int32_t n) {
    return s_gone(s) ? (++s_reused, QVH_RC_FAILED) : s_real.write(s, b, n);
  };
  // The first flags leave the handle with a write stream at its close and the second with a read
  // stream, so both kinds of failed close are covered.
  for (uint32_t flags : {static_cast<uint32_t>(O_WRONLY | O_CREAT | O_TRUNC), static_cast<uint32_t>(O_RDONLY)}) {
    SCOPED_TRACE(flags);
    make("/c", "abc");
    s_closed.clear();  // a new stream may take the address of one closed before
    hs_hfile_t h{};
    ASSERT_EQ(open(&h, "/c", flags), HS_OK);
    if (flags != O_RDONLY) {
      EXPECT_EQ(Mypwrite(&ctx, &h, "xyz", 3, 0), 3);
    }
    // Put in only after the open and the write, so the closes inside Myclose are the first calls
    // to meet the faulty slots.
    conn->ops = &faulty;
    EXPECT_NE(Myclose(&ctx, &h), HS_OK) << "the failed close is reported";
    EXPECT_EQ(h.wstream, nullptr);
    EXPECT_EQ(h.rstream, nullptr);
    Myclose(&ctx, &h);  // a caller's second try
    EXPECT_EQ(s_reused, 0) << "a stream was used after its close";
    conn->ops = &s_real;
    s_reused = 0;
  }
  conn->ops = ops;
}

// Only a create that was never written is made at the close. A handle that lost its streams otherwise (here
// the close of its read stream failed while a write at the end turned it into an append handle) closes
// without making the file anew: the file keeps its bytes.
TEST_F(Hadoop, HandleWithoutStreamsDoesNotEmptyItsFileAtClose) {
  static qv_hdfs_ops s_real;
  s_real = *ops;
  qv_hdfs_ops faulty = s_real;
  faulty.close = [](qv_hstream_t *s) {
    s_real.close(s);
    return QVH_RC_FAILED;
  };
  make("/d", "keep this");
  hs_hfile_t h{};
  ASSERT_EQ(open(&h, "/d", O_RDWR), HS_OK);
  conn->ops = &faulty;
  // "keep this" is 9 bytes long, so a write at 9 is an append and calls for a change of streams,
  // not a copy. The read stream's close fails during that change, the write returns -1 and the
  // handle is left without a stream.
  EXPECT_EQ(Mypwrite(&ctx, &h, "!", 1, 9), -1);
  conn->ops = &s_real;
  Myclose(&ctx, &h);
  conn->ops = ops;
  EXPECT_EQ(fstest::read_file(local("/d")), "keep this");
}

TEST_F(Hadoop, ReadsOfOneHandleDuringRewritesSeeAWholeFile) {
  const std::string a(4096, 'a'), b(4096, 'b');
  make("/r", a);
  hs_hfile_t h{};
  ASSERT_EQ(open(&h, "/r", O_RDONLY), HS_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    std::string buf(4096, '\0');
    while (!stop) {
      // The reader shares the handle with the writer below, whose rewrites swap the streams
      // beneath it. Each read must return all 4096 bytes of one content; a short read, an error or
      // a mix of both letters counts as bad.
      int64_t n = Mypread(&ctx, &h, buf.data(), 4096, 0);
      if (n != 4096 || (buf != a && buf != b)) ++bad;
    }
  });
  for (int i = 0; i < 50; ++i) {
    // The first turn writes 'b' over a file of 'a', so every rewrite changes the whole content.
    const std::string &next = i % 2 == 0 ? b : a;
    EXPECT_EQ(Mypwrite(&ctx, &h, next.data(), 4096, 0), 4096);
  }
  stop = true;
  // The reader has to end before bad is judged and, above all, before the handle it uses is
  // closed.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
}

// ---- local files through the kernel's file service ----

class KernelFiles : public testing::Test {
 protected:
  void SetUp() override { fstest::init_layers(); }
  // An empty name gives the scratch directory itself, which the scan test relies on.
  std::u16string path(const std::string &name) const { return u16(dir / name); }
  ScratchDir dir;
  hs_fsctx_t ctx{};
};

TEST_F(KernelFiles, StreamReadWriteSeekAndSize) {
  hs_hfile_t h{};
  ASSERT_EQ(Myopen(&ctx, path("k").c_str(), O_RDWR | O_CREAT, 0, &h, nullptr), HS_OK);
  ASSERT_NE(h.kstream, nullptr);
  EXPECT_EQ(Mypwrite(&ctx, &h, "hello", 5, 0), 5);
  // The file ends at 5, so writing at 9 leaves a gap of four bytes that must read back as zeros,
  // and the size becomes 10. The expected text needs an explicit length because it contains zero
  // bytes.
  EXPECT_EQ(Mypwrite(&ctx, &h, "X", 1, 9), 1);
  char buf[16] = {};
  EXPECT_EQ(Mypread(&ctx, &h, buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf, 10), std::string("hello\0\0\0\0X", 10));
  // The last argument picks the base: 0 is the start and 2 the end, so this returns the size. An
  // unknown base such as 9 gives -1.
  EXPECT_EQ(Myseek(&ctx, &h, 0, 2), 10);
  EXPECT_EQ(Myseek(&ctx, &h, 3, 0), 3);
  EXPECT_EQ(Myseek(&ctx, &h, 0, 9), -1);
  hs_fsize_t fs{0, -1};
  EXPECT_EQ(hsfsize(&ctx, &h, &fs), HS_OK);
  EXPECT_EQ(fs.size, 10);
  EXPECT_EQ(fs.mode, 0x100);
  EXPECT_EQ(Myclose(&ctx, &h), HS_OK);
  EXPECT_EQ(h.kstream, nullptr);
  // The sevens are markers: the call reports HS_OK for a closed handle too, so a caller can tell
  // only from the unchanged record that nothing was filled in.
  hs_fsize_t untouched{7, 7};
  EXPECT_EQ(hsfsize(&ctx, &h, &untouched), HS_OK);
  EXPECT_EQ(untouched.size, 7) << "a handle without a kernel stream leaves the record alone";
  EXPECT_EQ(Myopen(&ctx, path("k").c_str(), O_RDWR | O_CREAT | O_EXCL, 0, &h, nullptr), hs_rc(0x80BFE81E));
  EXPECT_EQ(Myopen(&ctx, path("none").c_str(), O_RDONLY, 0, &h, nullptr), hs_rc(0x80BFE801));
}

TEST_F(KernelFiles, QueriesRenamesRemovesAndScans) {
  fstest::write_file(dir / "f", std::string(700, 'f'));
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  hs_qstat_t st;
  std::u16string f = path("f"), d = path("d"), none = path("none");
  ASSERT_EQ(Myquery(&ctx, f.c_str(), static_cast<int32_t>(f.size()), &st, nullptr), HS_OK);
  EXPECT_EQ(st.mode, 0x1C0);
  EXPECT_EQ(st.size, 700);
  ASSERT_EQ(Myquery(&ctx, d.c_str(), static_cast<int32_t>(d.size()), &st, nullptr), HS_OK);
  // The same 0x1C0 as for the file above, with the directory bit 0x4000 added.
  EXPECT_EQ(st.mode, 0x41C0);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(Myquery(&ctx, none.c_str(), static_cast<int32_t>(none.size()), &st, nullptr), hs_rc(0x80BFE801))
      << "the kernel's status";

  fstest::write_file(dir / "g", "g");
  std::u16string g = path("g"), h = path("h");
  EXPECT_EQ(hsfsrename(&ctx, f.c_str(), g.c_str(), nullptr), hs_rc(0x80BFE81E)) << "never replaces";
  EXPECT_EQ(fstest::read_file(dir / "g"), "g");
  EXPECT_EQ(hsfsrename(&ctx, f.c_str(), h.c_str(), nullptr), HS_OK);
  EXPECT_EQ(hsfsrename(&ctx, f.c_str(), h.c_str(), nullptr), hs_rc(0x80BFE801)) << "no retries for a missing file";

  hs_fsinfo_t fi;
  ASSERT_EQ(hsfsinfo(&ctx, d.c_str(), &fi, nullptr), HS_OK);
  EXPECT_EQ(fi.bsize, 8192u);
  EXPECT_EQ(fi.blocks, fi.bavail);
  EXPECT_EQ(fi.namemax, 260u);

  hs_dirscan_t scan{};
  ASSERT_EQ(hsopendir(&ctx, path("").c_str(), &scan, nullptr), HS_OK);
  std::vector<std::u16string> names;
  while (hsdirnext(&ctx, &scan) > 0) names.emplace_back(scan.name);
  EXPECT_EQ(hsdirclose(&ctx, &scan), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"d", u"g", u"h"}));
  // A missing directory has a status of its own, 0x80BFE802, where a missing file gave 0x80BFE801.
  EXPECT_EQ(hsopendir(&ctx, none.c_str(), &scan, nullptr), hs_rc(0x80BFE802));

  EXPECT_EQ(hsfsremove(&ctx, h.c_str(), nullptr), HS_OK);
  EXPECT_FALSE(fstest::exists(dir / "h"));
  // The file inside makes the directory non-empty, so the remove below has to refuse it.
  fstest::write_file(dir / "d/inner", "");
  EXPECT_EQ(hsfsremove(&ctx, d.c_str(), nullptr), hs_rc(0x80BFE807));
  EXPECT_EQ(hsfsdelete(&ctx, g.c_str(), nullptr), HS_RC_UNSUPPORTED) << "deletes Hadoop paths only";
}

TEST_F(KernelFiles, HostPropertiesAndVectors) {
  ASSERT_NE(hsglobal(), nullptr);
  EXPECT_EQ(hsfileops()->open, &Myopen);
  EXPECT_EQ(hsglobal()->fileops, hsfileops());
  int32_t limit = hsmaxopens();
  EXPECT_EQ(hsglobal()->max_opens, limit);
  // The limit can be had in three ways, from hsmaxopens, the global record and the host property,
  // and all of them must give the same number.
  EXPECT_EQ(hshostprop(&ctx, _SC_OPEN_MAX), limit);
  EXPECT_GT(hshostprop(&ctx, _SC_PAGESIZE), 0);
  EXPECT_GT(hshostprop(&ctx, _SC_NPROCESSORS_ONLN), 0);
  // An unknown property gives 0, not the -1 that sysconf itself returns.
  EXPECT_EQ(hshostprop(&ctx, 12345), 0);
}
