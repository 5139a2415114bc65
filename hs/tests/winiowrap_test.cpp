// The POSIX-style file layer: descriptors, positioned I/O, append, the descriptor limit, stat, statvfs,
// directory scans, open-file-description locks and the full path form.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "fstest.h"
#include "winiowrap.h"

using fstest::ScratchDir;

class WinIoWrap : public testing::Test {
 protected:
  void SetUp() override { fstest::init_layers(); }
  ScratchDir dir;
};

TEST_F(WinIoWrap, DescriptorsAreNumberedFromOneAndReused) {
  std::string f = dir / "a";
  int a = WINopen(f.c_str(), O_RDWR | O_CREAT, 0);
  int b = WINopen(f.c_str(), O_RDONLY, 0);
  ASSERT_GE(a, 1);
  ASSERT_GT(b, a);
  EXPECT_EQ(WINclose(a), 0);
  EXPECT_EQ(errno, 0);
  int c = WINopen(f.c_str(), O_RDONLY, 0);
  EXPECT_EQ(c, a) << "the lowest free entry is taken";
  EXPECT_EQ(WINclose(b), 0);
  EXPECT_EQ(WINclose(c), 0);
  EXPECT_EQ(WINclose(c), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(WINclose(0), -1);
  EXPECT_EQ(WINclose(WIN_MAXFD + 1), -1);
}

TEST_F(WinIoWrap, PathOf255CharactersOpensAnd256Fails) {
  std::string base = dir.path() + "/";
  std::string name255 = base + std::string(255 - base.size(), 'p');
  ASSERT_EQ(name255.size(), 255u);
  int fd = WINopen(name255.c_str(), O_RDWR | O_CREAT, 0);
  ASSERT_GE(fd, 1);
  WINclose(fd);
  std::string name256 = name255 + "q";
  EXPECT_EQ(WINopen(name256.c_str(), O_RDWR | O_CREAT, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(fstest::exists(name256));
}

TEST_F(WinIoWrap, PositionedReadsAndWritesAndAppend) {
  std::string f = dir / "data";
  int fd = WINopen(f.c_str(), O_RDWR | O_CREAT | O_EXCL, 0);
  ASSERT_GE(fd, 1);
  EXPECT_EQ(WINpwrite(fd, "hello world", 11, 0), 11);
  EXPECT_EQ(WINpwrite(fd, "W", 1, 6), 1);
  char buf[32] = {};
  EXPECT_EQ(WINpread(fd, buf, sizeof buf, 0), 11) << "a read past the end returns what is there";
  EXPECT_STREQ(buf, "hello World");
  EXPECT_EQ(WINpread(fd, buf, 4, 100), 0);
  hs_stat_t st;
  EXPECT_EQ(WINstat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11) << "the size written through the open descriptor";
  EXPECT_EQ(WINftruncate(fd, 5), 0);
  EXPECT_EQ(WINfstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(WINlseek(fd, 0, 2), 5);
  EXPECT_EQ(WINlseek(fd, 0, 7), -1);
  EXPECT_EQ(errno, EINVAL);
  WINclose(fd);

  // Append positions the descriptor at the end, but a positioned write still goes where it is told.
  fd = WINopen(f.c_str(), O_WRONLY | O_APPEND, 0);
  ASSERT_GE(fd, 1);
  EXPECT_EQ(WINlseek(fd, 0, 1), 5);
  EXPECT_EQ(WINpwrite(fd, "J", 1, 0), 1);
  WINclose(fd);
  EXPECT_EQ(fstest::read_file(f), "Jello");

  // Create with truncate empties an existing file; exclusive create refuses it.
  fd = WINopen(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0);
  ASSERT_GE(fd, 1);
  WINclose(fd);
  EXPECT_EQ(fstest::read_file(f), "");
  EXPECT_EQ(WINopen(f.c_str(), O_RDWR | O_CREAT | O_EXCL, 0), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(WINopen((dir / "missing").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A scatter read fills its buffers in order from the offset; an empty buffer takes nothing; the end of the
// file makes it short; bad arguments fail without reading.
TEST_F(WinIoWrap, ScatterReadFillsBuffersInOrder) {
  std::string f = dir / "scatter";
  int fd = WINopen(f.c_str(), O_RDWR | O_CREAT | O_EXCL, 0);
  ASSERT_GE(fd, 1);
  std::vector<char> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 251);
  ASSERT_EQ(WINpwrite(fd, data.data(), static_cast<uint32_t>(data.size()), 0), 100000);
  struct Case { int64_t off; std::vector<size_t> sizes; int64_t want; } cases[] = {
      {0, {3, 0, 5, 8192, 1}, 8201},
      {7, {40000, 60000}, 99993},   // short: the file ends inside the second buffer
      {99990, {4, 0, 6, 10}, 10},   // short: ends exactly after the third
      {100000, {16}, 0},            // at the end
      {500, {1}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.off);
    std::vector<std::vector<char>> bufs;
    std::vector<struct iovec> iov;
    for (size_t n : c.sizes) bufs.emplace_back(n + 1, '#');
    for (auto &b : bufs) iov.push_back(iovec{b.data(), b.size() - 1});
    EXPECT_EQ(WINpreadv(fd, iov.data(), static_cast<int>(iov.size()), c.off), c.want);
    int64_t at = c.off;
    for (auto &b : bufs) {
      for (size_t i = 0; i + 1 < b.size(); ++i, ++at) {
        if (at < c.off + c.want) ASSERT_EQ(b[i], data[size_t(at)]) << "byte " << at;
        else ASSERT_EQ(b[i], '#') << "byte " << at << " beyond the end";
      }
      EXPECT_EQ(b.back(), '#');  // nothing beyond the buffer
    }
  }
  char one;
  struct iovec v{&one, 1};
  EXPECT_EQ(WINpreadv(fd, &v, 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(WINpreadv(fd, &v, 1, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(WINclose(fd), 0);
  EXPECT_EQ(WINpreadv(fd, &v, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(WinIoWrap, StatWithoutRecordAndOfMissingPath) {
  std::string f = dir / "s";
  fstest::write_file(f, "abc");
  EXPECT_EQ(WINstat(f.c_str(), nullptr), 0);
  EXPECT_EQ(WINstat((dir / "none").c_str(), nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(WinIoWrap, StatvfsReportsEightKilobyteBlocks) {
  hs_statvfs_t v;
  ASSERT_EQ(WINstatvfs(dir.path().c_str(), &v), 0);
  EXPECT_EQ(v.f_bsize, 8192u);
  EXPECT_EQ(v.f_frsize, 8192u);
  EXPECT_GT(v.f_blocks, 0u);
  EXPECT_LE(v.f_bavail, v.f_blocks);
  EXPECT_LE(v.f_blocks, 0xFFFFFFFFu);
  EXPECT_EQ(v.f_files, 0u);
  EXPECT_GT(v.f_namemax, 0u);
  EXPECT_NE(v.f_basetype[0], '\0');
  EXPECT_EQ(WINstatvfs((dir / "none").c_str(), &v), -1);
}

TEST_F(WinIoWrap, DirectoryScanListsEveryName) {
  for (const char *n : {"x1", "x2", "x3"}) fstest::write_file(dir / n, "");
  win_dir_t *scan = WINopendir(dir.path().c_str());
  ASSERT_NE(scan, nullptr);
  std::set<std::string> names;
  hs_dirent_t ent;
  while (WINreaddir_r(scan, &ent) != nullptr) names.insert(ent.d_name);
  EXPECT_EQ(WINreaddir(scan), nullptr);
  EXPECT_EQ(WINclosedir(scan), 0);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "x1", "x2", "x3"}));
  EXPECT_EQ(WINopendir((dir / "none").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(WinIoWrap, FullPathIsMadeByTextAlone) {
  char buf[256];
  ASSERT_NE(WINfullpath("/a/./b/../c//d", buf), nullptr);
  EXPECT_STREQ(buf, "/a/c/d");
  ASSERT_NE(WINfullpath("rel", buf), nullptr);
  char cwd[4096];
  EXPECT_EQ(std::string(buf), std::string(getcwd(cwd, sizeof cwd)) + "/rel");
  std::string longname = "/" + std::string(300, 'n');
  EXPECT_EQ(WINfullpath(longname.c_str(), buf), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(WinIoWrap, SmallQueries) {
  EXPECT_EQ(WINsysconf(_SC_OPEN_MAX), WIN_MAXFD);
  EXPECT_GT(WINsysconf(_SC_PAGESIZE), 0);
  EXPECT_GT(WINsysconf(_SC_NPROCESSORS_ONLN), 0);
  EXPECT_EQ(WINsysconf(-5), -1);
  struct rlimit rl;
  EXPECT_EQ(WINgetrlimit(RLIMIT_FSIZE, &rl), 0);
  EXPECT_EQ(WINgetrlimit(RLIMIT_CPU, &rl), -1);
}

TEST_F(WinIoWrap, LockTestSeesOnlyExclusiveLocksOfOtherOpens) {
  std::string f = dir / "lk";
  fstest::write_file(f, "0123456789");
  int a = WINopen(f.c_str(), O_RDWR, 0);
  int b = WINopen(f.c_str(), O_RDWR, 0);
  hs_flock_t req{};
  req.l_type = HS_F_WRLCK;
  req.l_start = 2;
  req.l_len = 2;
  ASSERT_EQ(WINfcntl(a, HS_F_SETLK, &req), 0);
  hs_flock_t test{};
  test.l_type = HS_F_RDLCK;
  test.l_start = 3;
  test.l_len = 1;
  test.l_pid = 77;
  test.l_sysid = 5;
  EXPECT_EQ(WINfcntl(a, HS_F_GETLK, &test), 0) << "an open's own lock never refuses it";
  EXPECT_EQ(WINfcntl(b, HS_F_GETLK, &test), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(test.l_pid, 0);
  EXPECT_EQ(test.l_sysid, 0);
  // Whence 2 counts from the end of the file: start -8 of a 10-byte file is byte 2.
  hs_flock_t fromend{};
  fromend.l_type = HS_F_WRLCK;
  fromend.l_whence = 2;
  fromend.l_start = -8;
  fromend.l_len = 1;
  EXPECT_EQ(WINfcntl(b, HS_F_SETLK, &fromend), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Unlock by type 3 whatever the command.
  req.l_type = HS_F_UNLCK;
  EXPECT_EQ(WINfcntl(a, HS_F_SETLK, &req), 0);
  EXPECT_EQ(WINfcntl(b, HS_F_GETLK, &test), 0);
  req.l_type = HS_F_RDLCK;
  EXPECT_EQ(WINfcntl(a, 99, &req), -1);
  EXPECT_EQ(errno, EINVAL);
  WINclose(a);
  WINclose(b);
}

// A descriptor switched to another open in place: its number reads and writes the other open's file, the
// other number is free again, the lock the other open took stays and the switched-out open's lock goes.
TEST_F(WinIoWrap, ReplaceSwitchesADescriptorToAnotherOpenInPlace) {
  std::string f = dir / "rp", g = dir / "rq";
  fstest::write_file(f, "old file");
  fstest::write_file(g, "new file");
  int a = WINopen(f.c_str(), O_RDONLY, 0);
  int b = WINopen(g.c_str(), O_RDWR, 0);
  int probe = WINopen(f.c_str(), O_RDWR, 0), probeg = WINopen(g.c_str(), O_RDWR, 0);
  ASSERT_GE(a, 1);
  ASSERT_GE(b, 1);
  hs_flock_t rd{};
  rd.l_type = HS_F_RDLCK;
  rd.l_start = 0;
  rd.l_len = 4;
  ASSERT_EQ(WINfcntl(a, HS_F_SETLK, &rd), 0);
  ASSERT_EQ(WINfcntl(b, HS_F_SETLK, &rd), 0);
  hs_flock_t wr{};
  wr.l_type = HS_F_WRLCK;
  wr.l_start = 0;
  wr.l_len = 4;
  EXPECT_EQ(WINfcntl(probe, HS_F_SETLK, &wr), -1) << "the old open's lock holds";
  EXPECT_EQ(WINreplace(a, a), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(WINreplace(a, WIN_MAXFD + 1), -1);
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(WINreplace(a, b), 0);
  char buf[16] = {};
  EXPECT_EQ(WINpread(a, buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "new file");
  EXPECT_EQ(WINpwrite(a, "N", 1, 0), 1) << "with the other open's access";
  EXPECT_EQ(fstest::read_file(g), "New file");
  EXPECT_EQ(WINpread(b, buf, 1, 0), -1);
  EXPECT_EQ(errno, EBADF) << "the other number is closed";
  EXPECT_EQ(WINfcntl(probe, HS_F_SETLK, &wr), 0) << "the switched-out open's lock went with it";
  EXPECT_EQ(WINfcntl(probeg, HS_F_SETLK, &wr), -1) << "the other open's lock stays";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(WINclose(a), 0);
  EXPECT_EQ(WINfcntl(probeg, HS_F_SETLK, &wr), 0) << "and goes at the last close";
  WINclose(probe);
  WINclose(probeg);
}

// Writing past the process's file-size limit fails with EFBIG instead of killing the process.
TEST_F(WinIoWrap, FileSizeLimitFailsTheWrite) {
  std::string f = dir / "big";
  int code = fstest::in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    int fd = WINopen(f.c_str(), O_RDWR | O_CREAT, 0);
    if (fd < 0) return 11;
    std::vector<char> buf(8192, 'z');
    if (WINpwrite(fd, buf.data(), 4096, 0) != 4096) return 12;
    if (WINpwrite(fd, buf.data(), 10, 4096) != -1) return 13;
    if (errno != EFBIG) return 14;
    if (WINpwrite(fd, buf.data(), 8192, 0) != -1 || errno != EFBIG) return 15;  // partly written is failed
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// Storage a file holds (its allocated blocks) and its size, through the path.
struct Held {
  int64_t bytes = -1, size = -1;
};
Held held(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_blocks) * 512, static_cast<int64_t>(st.st_size)};
}
int64_t whole_blocks(int64_t size) { return (size + 65535) / 65536 * 65536; }

// A file system on which storage can be reserved past a file's end.
bool reserves(const std::string &dir) {
  std::string probe = dir + "/probe";
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT, 0600);
  const bool ok = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

// Large writes reserve storage ahead of the file (its size and contents as written); whatever is still
// reserved past the end goes back when the file is closed, cut back, or given back piece by piece.
TEST_F(WinIoWrap, LargeWritesReserveAheadAndTheReserveGoesBack) {
  const bool can = reserves(dir.path());
  std::vector<char> mb(1 << 20);
  for (size_t i = 0; i < mb.size(); ++i) mb[i] = static_cast<char>(i * 7 + 3);
  std::vector<char> back(mb.size());

  // Grown by large writes, closed.
  std::string f = dir / "grown";
  int fd = WINopen(f.c_str(), O_RDWR | O_CREAT, 0);
  ASSERT_GE(fd, 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WINpwrite(fd, mb.data(), 1 << 20, int64_t{i} << 20), 1 << 20);
  ASSERT_EQ(WINpwrite(fd, mb.data(), 700 * 1024, int64_t{3} << 20), 700 * 1024);
  const int64_t size = (int64_t{3} << 20) + 700 * 1024;
  EXPECT_EQ(held(f).size, size);
  if (can) {
    EXPECT_GT(held(f).bytes, whole_blocks(size)) << "storage is reserved past the end while it grows";
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(WINpread(fd, back.data(), 1 << 20, int64_t{i} << 20), 1 << 20);
    EXPECT_EQ(back, mb);
  }
  EXPECT_EQ(WINclose(fd), 0);
  EXPECT_EQ(held(f).size, size);
  EXPECT_LE(held(f).bytes, whole_blocks(size)) << "the reserve went back at the close";

  // Cut back while open and grown again past the cut: the bytes after the cut are the new ones.
  std::string g = dir / "cut";
  fd = WINopen(g.c_str(), O_RDWR | O_CREAT, 0);
  ASSERT_GE(fd, 1);
  ASSERT_EQ(WINpwrite(fd, mb.data(), 1 << 20, 0), 1 << 20);
  ASSERT_EQ(WINpwrite(fd, mb.data(), 1 << 20, 1 << 20), 1 << 20);
  ASSERT_EQ(WINftruncate(fd, 100000), 0);
  EXPECT_EQ(held(g).size, 100000);
  EXPECT_LE(held(g).bytes, whole_blocks(100000)) << "the cut freed what was reserved past it";
  ASSERT_EQ(WINpwrite(fd, mb.data() + 5, 1 << 19, 100000), 1 << 19);
  ASSERT_EQ(WINpread(fd, back.data(), 100000 + (1 << 19), 0), 100000 + (1 << 19));
  EXPECT_EQ(std::memcmp(back.data(), mb.data(), 100000), 0);
  EXPECT_EQ(std::memcmp(back.data() + 100000, mb.data() + 5, 1 << 19), 0);
  EXPECT_EQ(WINclose(fd), 0);
  EXPECT_EQ(held(g).size, 100000 + (1 << 19));
  EXPECT_LE(held(g).bytes, whole_blocks(100000 + (1 << 19)));

  // A file whose read pieces are given back keeps nothing past its end either.
  std::string h = dir / "given";
  fd = WINopen(h.c_str(), O_RDWR | O_CREAT, 0);
  ASSERT_GE(fd, 1);
  ASSERT_EQ(WINpwrite(fd, mb.data(), 1 << 20, 0), 1 << 20);
  ASSERT_EQ(WINpwrite(fd, mb.data(), 1 << 20, 1 << 20), 1 << 20);
  if (WINpunch(fd, 0, 1 << 20) == 0) {
    EXPECT_LE(held(h).bytes, int64_t{1} << 20);
  }
  EXPECT_EQ(WINclose(fd), 0);
}

// The descriptors of the process whose file is `path` (removed files show as "path (deleted)").
int fds_on(const std::string &path) {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(path, 0) == 0) ++n;
  }
  return n;
}

// A work file reserves nothing ahead of its large writes, and its close hands the descriptor to the layer's
// closing thread: the close answers at once, the slot is free, and the descriptor is closed soon after.
TEST_F(WinIoWrap, WorkFilesReserveNothingAndCloseBehind) {
  std::vector<char> mb(1 << 20, 'w');
  std::string f = dir / "work";
  int fd = WINopen(f.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 1);
  ASSERT_EQ(WINworkfile(fd), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(WINpwrite(fd, mb.data(), 1 << 20, int64_t{i} << 20), 1 << 20);
  EXPECT_EQ(held(f).size, int64_t{4} << 20);
  EXPECT_LE(held(f).bytes, whole_blocks(int64_t{4} << 20)) << "nothing is reserved past the end";
  ASSERT_EQ(unlink(f.c_str()), 0);
  EXPECT_EQ(WINclose(fd), 0);
  hs_stat_t st;
  EXPECT_EQ(WINfstat(fd, &st), -1);
  EXPECT_EQ(errno, EBADF);
  WINcloseidle();
  EXPECT_EQ(fds_on(f), 0);

  // Marking fails on a descriptor the layer does not have.
  EXPECT_EQ(WINworkfile(fd), -1);
  EXPECT_EQ(errno, EBADF);

  // Many at once: every one is closed, those the closing thread's queue could not take by their caller.
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    const std::string p = dir / ("many" + std::to_string(i));
    fds.push_back(WINopen(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_GE(fds.back(), 1);
    ASSERT_EQ(WINworkfile(fds.back()), 0);
    ASSERT_EQ(unlink(p.c_str()), 0);
  }
  for (int d : fds) EXPECT_EQ(WINclose(d), 0);
  WINcloseidle();
  EXPECT_EQ(fds_on(dir / "many"), 0);
}

// A child made by fork after the parent's closing thread started closes its work files on a thread of its own
// (the parent's is not in it): the descriptor is closed, and waiting for the queue ends.
TEST_F(WinIoWrap, AForkedChildClosesItsWorkFilesItself) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start threads in a child forked from a process with threads";
#endif
  const std::string a = dir / "parent";
  int fd = WINopen(a.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 1);
  ASSERT_EQ(WINworkfile(fd), 0);
  ASSERT_EQ(unlink(a.c_str()), 0);
  ASSERT_EQ(WINclose(fd), 0);
  WINcloseidle();
  const std::string b = dir / "child";
  const int code = fstest::in_child([&] {
    alarm(10);  // a close queued for a thread the child does not have would wait for ever
    const int cfd = WINopen(b.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (cfd < 1 || WINworkfile(cfd) != 0 || unlink(b.c_str()) != 0 || WINclose(cfd) != 0) return 10;
    WINcloseidle();
    return fds_on(b) == 0 ? 0 : 11;
  });
  EXPECT_EQ(code, 0);
}

// A process whose file size is limited reserves nothing it is not allowed to write and gets no signal for
// it: a write within the limit succeeds, one past it fails as before.
TEST_F(WinIoWrap, ReserveAheadKeepsToTheFileSizeLimit) {
  std::string f = dir / "limited";
  int code = fstest::in_child([&] {
    struct rlimit rl{1 << 20, 1 << 20};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    int fd = WINopen(f.c_str(), O_RDWR | O_CREAT, 0);
    if (fd < 0) return 11;
    std::vector<char> buf(512 * 1024, 'r');
    if (WINpwrite(fd, buf.data(), 512 * 1024, 0) != 512 * 1024) return 12;
    if (WINpwrite(fd, buf.data(), 512 * 1024, 512 * 1024) != 512 * 1024) return 13;
    signal(SIGXFSZ, SIG_IGN);
    if (WINpwrite(fd, buf.data(), 512 * 1024, 1 << 20) != -1 || errno != EFBIG) return 14;
    if (WINclose(fd) != 0) return 15;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(held(f).size, 1 << 20);
  EXPECT_LE(held(f).bytes, whole_blocks(1 << 20));
}

// With every one of the 65536 descriptors in use, an exclusive create fails with ENFILE and leaves no file.
TEST_F(WinIoWrap, FullTableRefusesOpenAndLeavesNoFile) {
  std::string f = dir / "many";
  std::string extra = dir / "extra";
  fstest::write_file(f, "");
  int code = fstest::in_child([&] {
    struct rlimit rl{WIN_MAXFD + 256, WIN_MAXFD + 256};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 77;  // cannot raise the limit here
    for (int i = 0; i < WIN_MAXFD; ++i) {
      if (WINopen(f.c_str(), O_RDONLY, 0) != i + 1) return 1;
    }
    if (WINopen(extra.c_str(), O_RDWR | O_CREAT | O_EXCL, 0) != -1) return 2;
    if (errno != ENFILE) return 3;
    if (fstest::exists(extra)) return 4;
    if (WINclose(100) != 0) return 5;
    if (WINopen(f.c_str(), O_RDONLY, 0) != 100) return 6;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "the open-file limit cannot be raised to 65536 here";
  EXPECT_EQ(code, 0);
}
