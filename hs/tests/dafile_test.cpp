// Data-access file primitives on local files: open flags and statuses, byte-range locks between real
// processes, the open-file limit, path helpers, directory scans, path-list search and record reads, and
// disk-full failures injected through the local file vector.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "dafile.h"
#include "fstest.h"

using fstest::Baton;
using fstest::ScratchDir;

class DaFile : public testing::Test {
 protected:
  void SetUp() override { fstest::init_layers(); }
  int open_local(const std::string &path, uint32_t flags) {
    hs_hfile_t h{};
    hs_rc_t rc = daopenf(&ctx, path.c_str(), flags, 0644, &h, nullptr);
    return rc == HS_OK ? h.fd : rc;
  }
  hs_fsctx_t ctx{};
  ScratchDir dir;
};

TEST_F(DaFile, OpenFlagsAndStatuses) {
  std::string f = dir / "t";
  fstest::write_file(f, "old content");
  hs_hfile_t h{};
  // Create alone refuses an existing file; create with replace truncates it.
  EXPECT_EQ(daopenf(&ctx, f.c_str(), DA_O_CREATE, 0644, &h, nullptr), DA_RC_FOUND);
  ASSERT_EQ(daopenf(&ctx, f.c_str(), DA_O_CREATE | DA_O_REPLACE, 0644, &h, nullptr), HS_OK);
  EXPECT_GE(h.fd, 1);
  WINclose(h.fd);
  EXPECT_EQ(fstest::read_file(f), "");

  // Read wins over create: nothing is created.
  std::string g = dir / "never";
  EXPECT_EQ(daopenf(&ctx, g.c_str(), DA_O_READ | DA_O_CREATE, 0644, &h, nullptr), DA_RC_NOTFOUND);
  EXPECT_FALSE(fstest::exists(g));

  // Update opens an existing file; with replace it creates a missing one and keeps an existing one.
  EXPECT_EQ(daopenf(&ctx, g.c_str(), DA_O_UPDATE, 0644, &h, nullptr), DA_RC_NOTFOUND);
  fstest::write_file(f, "kept");
  ASSERT_EQ(daopenf(&ctx, f.c_str(), DA_O_UPDATE | DA_O_REPLACE, 0644, &h, nullptr), HS_OK);
  WINclose(h.fd);
  EXPECT_EQ(fstest::read_file(f), "kept");
  ASSERT_EQ(daopenf(&ctx, g.c_str(), DA_O_UPDATE | DA_O_REPLACE, 0644, &h, nullptr), HS_OK);
  WINclose(h.fd);
  EXPECT_TRUE(fstest::exists(g));

  // A path of a missing directory, and a path through a file.
  EXPECT_EQ(daopenf(&ctx, (dir / "no/x").c_str(), DA_O_CREATE, 0644, &h, nullptr), DA_RC_NOTFOUND);
  EXPECT_EQ(daopenf(&ctx, (f + "/x").c_str(), DA_O_READ, 0644, &h, nullptr), DA_RC_IOFAIL);
}

TEST_F(DaFile, TruncateDeleteRenameAndStat) {
  std::string f = dir / "f", g = dir / "g";
  fstest::write_file(f, "0123456789");
  hs_hfile_t h{};
  ASSERT_EQ(daopenf(&ctx, f.c_str(), DA_O_UPDATE, 0, &h, nullptr), HS_OK);
  EXPECT_EQ(datruncf(&ctx, &h, 4), 0);
  WINclose(h.fd);
  EXPECT_EQ(fstest::read_file(f), "0123");

  hs_stat_t st;
  EXPECT_EQ(dastatf(&ctx, f.c_str(), static_cast<int32_t>(f.size()), &st, nullptr), DA_RC_FOUND);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(dastatf(&ctx, g.c_str(), static_cast<int32_t>(g.size()), &st, nullptr), DA_RC_NOTFOUND);

  // A rename never replaces an existing file.
  fstest::write_file(g, "other");
  EXPECT_NE(darename(&ctx, f.c_str(), g.c_str(), nullptr), HS_OK);
  EXPECT_EQ(fstest::read_file(g), "other");
  EXPECT_EQ(dadelf(&ctx, g.c_str(), nullptr), HS_OK);
  EXPECT_EQ(darename(&ctx, f.c_str(), g.c_str(), nullptr), HS_OK);
  EXPECT_EQ(fstest::read_file(g), "0123");
  EXPECT_EQ(darename(&ctx, f.c_str(), g.c_str(), nullptr), DA_RC_NOTFOUND);
  EXPECT_EQ(dadelf(&ctx, f.c_str(), nullptr), DA_RC_NOTFOUND);
}

TEST_F(DaFile, PathAccessCreatesMissingLevels) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0750), 0);
  std::string p = dir / "one/two/";
  uint32_t mode = 0;
  EXPECT_EQ(dapathacc(&ctx, p.c_str(), static_cast<int32_t>(p.size()), 0, &mode, nullptr), DA_RC_NOTFOUND);
  EXPECT_EQ(dapathacc(&ctx, p.c_str(), static_cast<int32_t>(p.size()), 1, &mode, nullptr), DA_RC_CREATED);
  EXPECT_EQ(mode, 0750u) << "the nearest existing ancestor's mode";
  EXPECT_TRUE(fstest::exists(dir / "one/two"));
  EXPECT_EQ(dapathacc(&ctx, p.c_str(), static_cast<int32_t>(p.size()), 1, &mode, nullptr), HS_OK);
  std::string sub = dir / "one";
  EXPECT_EQ(darmdir(&ctx, sub.c_str(), nullptr), DA_RC_RMNOTEMPTY);
  EXPECT_EQ(darmdir(&ctx, (dir / "one/two").c_str(), nullptr), HS_OK);
  EXPECT_EQ(darmdir(&ctx, sub.c_str(), nullptr), HS_OK);
  EXPECT_EQ(darmdir(&ctx, sub.c_str(), nullptr), DA_RC_RMFAIL);
}

TEST_F(DaFile, PathHelpers) {
  struct Case {
    std::string in, out;
  };
  for (const Case &c : std::vector<Case>{{"a//b///c/", "a/b/c/"}, {"a", "a/"}, {"/", "/"}, {"//x//", "/x/"}}) {
    char buf[64];
    std::strcpy(buf, c.in.c_str());
    int32_t len = -1;
    EXPECT_EQ(dapathnorm(&ctx, buf, &len, nullptr), HS_OK);
    EXPECT_EQ(std::string(buf), c.out);
    EXPECT_EQ(len, static_cast<int32_t>(c.out.size()));
  }
  char buf[16];
  EXPECT_EQ(dapathcat(&ctx, "/d", 2, "name", 4, sizeof buf, buf, nullptr), 7);
  EXPECT_STREQ(buf, "/d/name");
  EXPECT_EQ(dapathcat(&ctx, "/d/", 3, "name", 4, sizeof buf, buf, nullptr), 7);
  EXPECT_EQ(dapathcat(&ctx, "/dir", 4, "0123456789", 10, 15, buf, nullptr), 0) << "needs 16 bytes";

  char sib[32];
  EXPECT_EQ(dasibpath(&ctx, "/a/b/file.x", 0, "other", 5, sib, sizeof sib, 0), 10);
  EXPECT_STREQ(sib, "/a/b/other");
  EXPECT_EQ(dasibpath(&ctx, "plain", 0, "other", 5, sib, sizeof sib, 0), 5);
  EXPECT_STREQ(sib, "other");
  EXPECT_EQ(dasibpath(&ctx, "/a/b/file.x", 0, "other", 5, sib, 10, 0), -1) << "does not fit in 10 bytes";
  char inplace[32] = "/a/b/file.x";
  EXPECT_EQ(dasibpath(&ctx, inplace, 0, "z", 1, inplace, sizeof inplace, 0), 6);
  EXPECT_STREQ(inplace, "/a/b/z");
}

TEST_F(DaFile, DirectoryScanEndsWith518) {
  fstest::write_file(dir / "m1", "");
  fstest::write_file(dir / "m2", "");
  da_dirscan_t *scan = nullptr;
  ASSERT_EQ(daopendir(&ctx, dir.path().c_str(), &scan, nullptr), HS_OK);
  std::set<std::string> names;
  char *name;
  int32_t len;
  hs_rc_t rc;
  while ((rc = dareaddir(&ctx, scan, &name, &len)) == HS_OK) names.insert(std::string(name, len));
  EXPECT_EQ(rc, DA_RC_ENDDIR);
  EXPECT_EQ(dareaddir(&ctx, scan, &name, &len), DA_RC_ENDDIR);
  EXPECT_TRUE(names.count("m1") && names.count("m2"));
  // Reopening through the same pointer closes the old scan first.
  ASSERT_EQ(daopendir(&ctx, dir.path().c_str(), &scan, nullptr), HS_OK);
  EXPECT_EQ(daclosedir(&ctx, scan), HS_OK);
  scan = nullptr;
  EXPECT_EQ(daopendir(&ctx, (dir / "none").c_str(), &scan, nullptr), DA_RC_NOTFOUND);
  daclosedir(&ctx, scan);
}

TEST_F(DaFile, SearchPathListInOrder) {
  struct Entry {
    std::string text;
  };
  ASSERT_EQ(mkdir((dir / "d1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d2").c_str(), 0755), 0);
  fstest::write_file(dir / "d2/target", "x");
  std::vector<Entry> list{{dir / "d1"}, {dir / "d2/"}};
  char buf[512];
  int32_t flen = 0, fidx = -1;
  EXPECT_EQ(dasrchpth(&ctx, 2, list.data(), "target", 6, sizeof buf, buf, &flen, &fidx, nullptr), DA_RC_FOUND);
  EXPECT_EQ(fidx, 1);
  EXPECT_EQ(std::string(buf, flen), dir / "d2/target");
  EXPECT_EQ(dasrchpth(&ctx, 2, list.data(), "absent", 6, sizeof buf, buf, &flen, &fidx, nullptr), DA_RC_NOTFOUND);
  EXPECT_EQ(dasrchpth(&ctx, 0, list.data(), "target", 6, sizeof buf, buf, &flen, &fidx, nullptr), DA_RC_NOTFOUND);
  // An entry whose joined path does not fit the buffer is passed over.
  std::vector<Entry> longfirst{{dir / "d2/" + std::string(100, 'x')}, {dir / "d2"}};
  int32_t small = static_cast<int32_t>((dir / "d2/target").size() + 2);
  EXPECT_EQ(dasrchpth(&ctx, 2, longfirst.data(), "target", 6, small, buf, &flen, &fidx, nullptr), DA_RC_FOUND);
  EXPECT_EQ(fidx, 1);
}

namespace {
// A reader over a byte string that delivers at most `limit` bytes in all.
struct StringReader {
  da_reader_t base;
  std::string data;
  size_t pos = 0;
  static hs_rc_t read(da_reader_t *self, void *buf, int32_t count, void *, int32_t *got) {
    auto *r = reinterpret_cast<StringReader *>(self);
    size_t n = std::min<size_t>(count, r->data.size() - r->pos);
    std::memcpy(buf, r->data.data() + r->pos, n);
    r->pos += n;
    *got = static_cast<int32_t>(n);
    return HS_OK;
  }
  explicit StringReader(std::string d) : base{&StringReader::read}, data(std::move(d)) {}
};

std::string record(uint32_t word, uint32_t length, const std::string &body) {
  std::string r(8, '\0');
  std::memcpy(&r[0], &word, 4);
  std::memcpy(&r[4], &length, 4);
  return r + body;
}
}  // namespace

TEST_F(DaFile, RecordReadsAreBounded) {
  void *rec = nullptr;
  StringReader whole(record(0x05000001, 12, "abcd"));
  ASSERT_EQ(dardrec(&whole.base, nullptr, &rec), HS_OK);
  EXPECT_EQ(std::memcmp(static_cast<char *>(rec) + 8, "abcd", 4), 0);
  std::free(rec);

  StringReader shortrec(record(0x05000001, 20, "abcd"));
  EXPECT_EQ(dardrec(&shortrec.base, nullptr, &rec), DA_RC_SHORTREC);
  EXPECT_EQ(rec, nullptr);
  StringReader shortprefix(std::string("abc"));
  EXPECT_EQ(dardrec(&shortprefix.base, nullptr, &rec), DA_RC_SHORTREC);
  // A length from a damaged file is refused before anything is allocated.
  StringReader huge(record(0x05000001, 0xFFFFFFF0u, "abcd"));
  EXPECT_EQ(dardrec(&huge.base, nullptr, &rec), HS_RC_INVALID);
  StringReader tiny(record(0x05000001, 3, ""));
  EXPECT_EQ(dardrec(&tiny.base, nullptr, &rec), HS_RC_INVALID);
  EXPECT_EQ(rec, nullptr);
}

// ---- byte-range locks between processes ----

TEST_F(DaFile, LockRefusedAtOnceByAnotherProcess) {
  std::string f = dir / "lockfile";
  fstest::write_file(f, "");
  int fd = open_local(f, DA_O_UPDATE);
  ASSERT_GE(fd, 1);
  ASSERT_EQ(dalockr(fd, DA_LK_EXCL, 8, 8), HS_OK);
  ASSERT_EQ(dalockr(fd, DA_LK_SHARED, 16, 8), HS_OK);
  int code = fstest::in_child([&] {
    int cfd = open_local(f, DA_O_UPDATE);
    if (cfd < 1) return 1;
    if (dalockr(cfd, DA_LK_EXCL, 8, 8) != DA_RC_EXLOCKED) return 2;
    if (dalockr(cfd, DA_LK_SHARED, 12, 1) != DA_RC_SHLOCKED) return 3;
    if (dalockr(cfd, DA_LK_SHARED, 16, 8) != HS_OK) return 4;  // shared beside shared
    if (dalockr(cfd, DA_LK_EXCL, 16, 8) != DA_RC_EXLOCKED) return 5;
    if (dalockr(cfd, DA_LK_EXCL, 0, 8) != HS_OK) return 6;  // a free range
    int32_t pid = -1;
    if (datestr(cfd, DA_LK_SHARED, 8, 8, &pid) != DA_RC_IOFAIL) return 7;
    if (datestr(cfd, DA_LK_SHARED, 24, 8, &pid) != HS_OK || pid != 0) return 8;
    if (datestr(cfd, 0, 24, 8, &pid) != DA_RC_BADLOCK) return 9;
    if (dalockr(cfd, 0x800, 0, 1) != DA_RC_BADLOCK) return 10;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(daunlockr(fd, 8, 8), HS_OK);
  WINclose(fd);
}

TEST_F(DaFile, WaitingLockIsGrantedAfterRelease) {
  std::string f = dir / "lockfile";
  fstest::write_file(f, "");
  int fd = open_local(f, DA_O_UPDATE | DA_O_EXLOCK);
  ASSERT_GE(fd, 1) << "the whole-file lock of the open";
  Baton baton;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int cfd = open_local(f, DA_O_UPDATE);
    if (cfd < 1) _exit(1);
    if (dalockf(cfd, DA_LK_SHARED) != DA_RC_SHLOCKED) _exit(2);
    Baton::send(baton.to_parent[1]);  // about to wait
    if (dalockf(cfd, DA_LK_SHARED | DA_LK_WAIT) != HS_OK) _exit(3);
    Baton::send(baton.to_parent[1]);  // granted
    _exit(0);
  }
  ASSERT_TRUE(Baton::recv(baton.to_parent[0]));
  struct pollfd p{baton.to_parent[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the child must still be waiting";
  EXPECT_EQ(daunlockf(fd), HS_OK);
  EXPECT_TRUE(Baton::recv(baton.to_parent[0]));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  WINclose(fd);
}

TEST_F(DaFile, ConversionToExclusiveRefusedWhileAnotherHoldsShared) {
  std::string f = dir / "lockfile";
  fstest::write_file(f, "");
  int fd = open_local(f, DA_O_UPDATE);
  ASSERT_GE(fd, 1);
  ASSERT_EQ(dalockr(fd, DA_LK_SHARED, 8, 8), HS_OK);
  Baton baton;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int cfd = open_local(f, DA_O_UPDATE);
    if (cfd < 1) _exit(1);
    if (dalockr(cfd, DA_LK_SHARED, 8, 8) != HS_OK) _exit(2);
    if (darelockr(cfd, DA_LK_SHARED, DA_LK_EXCL, 8, 8) != DA_RC_EXLOCKED) _exit(3);
    Baton::send(baton.to_parent[1]);
    Baton::recv(baton.to_child[0]);  // the parent has looked
    _exit(0);
  }
  ASSERT_TRUE(Baton::recv(baton.to_parent[0]));
  // The child's shared lock is still held: with ours let go, an exclusive probe through a separate open of
  // the file still finds a shared lock over the range.
  EXPECT_EQ(daunlockr(fd, 8, 8), HS_OK);
  int probe = open(f.c_str(), O_RDWR | O_CLOEXEC);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 8;
  fl.l_len = 8;
  ASSERT_EQ(fcntl(probe, F_OFD_GETLK, &fl), 0);
  EXPECT_EQ(fl.l_type, F_RDLCK);
  close(probe);
  EXPECT_EQ(dalockr(fd, DA_LK_EXCL, 8, 8), DA_RC_EXLOCKED);
  Baton::send(baton.to_child[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // With the child gone the conversion of our own lock succeeds.
  EXPECT_EQ(dalockr(fd, DA_LK_SHARED, 8, 8), HS_OK);
  EXPECT_EQ(darelockr(fd, DA_LK_SHARED, DA_LK_EXCL, 8, 8), HS_OK);
  EXPECT_EQ(darelockr(fd, DA_LK_EXCL, 0, 8, 8), DA_RC_BADLOCK);
  WINclose(fd);
}

TEST_F(DaFile, LockSurvivesCloseOfAnotherDescriptorOfTheFile) {
  std::string f = dir / "lockfile";
  fstest::write_file(f, "");
  int a = open_local(f, DA_O_UPDATE);
  int b = open_local(f, DA_O_READ);
  ASSERT_GE(a, 1);
  ASSERT_GE(b, 1);
  ASSERT_EQ(dalockr(a, DA_LK_EXCL, 0, 40), HS_OK);
  EXPECT_EQ(WINclose(b), 0);
  int code = fstest::in_child([&] {
    int cfd = open_local(f, DA_O_UPDATE);
    return dalockr(cfd, DA_LK_SHARED, 0, 1) == DA_RC_SHLOCKED ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  WINclose(a);
  code = fstest::in_child([&] {
    int cfd = open_local(f, DA_O_UPDATE);
    return dalockr(cfd, DA_LK_EXCL, 0, 40) == HS_OK ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "closing the locking descriptor frees the range";
}

TEST_F(DaFile, RunningOutOfDescriptorsGivesTooManyOpenFiles) {
  std::string f = dir / "many";
  fstest::write_file(f, "");
  int code = fstest::in_child([&] {
    struct rlimit rl{40, 40};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
    for (int i = 0; i < 100; ++i) {
      hs_hfile_t h{};
      hs_rc_t rc = daopenf(&ctx, f.c_str(), DA_O_READ, 0, &h, nullptr);
      if (rc == DA_RC_NOFILES) return 0;
      if (rc != HS_OK) return 2;
    }
    return 3;
  });
  EXPECT_EQ(code, 0);
}

// Disk-full failures reach the primitives through the local file vector.
TEST_F(DaFile, DiskFullThroughTheFileVector) {
  hs_localops_t saved = hslocalops;
  hslocalops.open = [](const char *, int, int) {
    errno = ENOSPC;
    return -1;
  };
  hs_hfile_t h{};
  EXPECT_EQ(daopenf(&ctx, (dir / "new").c_str(), DA_O_CREATE, 0644, &h, nullptr), DA_RC_NOSPACE);
  hslocalops.open = [](const char *, int, int) {
    errno = EMFILE;
    return -1;
  };
  EXPECT_EQ(daopenf(&ctx, (dir / "new").c_str(), DA_O_CREATE, 0644, &h, nullptr), DA_RC_NOFILES);
  // Interrupted opens are tried again, a bounded number of times.
  static int calls;
  calls = 0;
  hslocalops.open = [](const char *, int, int) {
    ++calls;
    errno = EINTR;
    return -1;
  };
  EXPECT_EQ(daopenf(&ctx, (dir / "new").c_str(), DA_O_CREATE, 0644, &h, nullptr), DA_RC_IOFAIL);
  EXPECT_GT(calls, 1);
  hslocalops.statvfs = [](const char *, hs_statvfs_t *) {
    errno = EIO;
    return -1;
  };
  hs_statvfs_t v;
  EXPECT_EQ(dastatfs(&ctx, dir.path().c_str(), &v, nullptr), DA_RC_FSINFO);
  hslocalops = saved;
  EXPECT_EQ(dastatfs(&ctx, dir.path().c_str(), &v, nullptr), HS_OK);
  EXPECT_EQ(v.f_bsize, 8192u);
}
