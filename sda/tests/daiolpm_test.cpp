// Partitioned data files with real files and processes: continuing in the next directory when one is full,
// the path loop, the file-size limit, partition rotation, gap fill and end of file, truncation, and the block
// lock shared between processes (a child that grows a file, a holder killed while holding the lock).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "datest.h"

using datest::Fault;
using datest::TmpDir;

namespace {
class DaPart : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    meta = tmp.sub("meta");
    d1 = tmp.sub("d1");
    d2 = tmp.sub("d2");
    d3 = tmp.sub("d3");
  }
  void TearDown() override {
    if (data != nullptr) data->ops.close(data);
    if (mdf != nullptr) mdf->ops.close(mdf);
  }
  void create(const std::vector<std::string> &dpaths, uint32_t extra = 0, int32_t blksize = 0, int32_t start = 0) {
    da_fdparm_t m;
    m.name = "t.mdf";
    m.paths = datest::paths_of({meta});
    m.flags = DAF_CREATE | DAF_RDWR | DAF_FIRSTPATH;
    mdf_encparms enc;
    ASSERT_EQ(dafdopn(&m, &enc, &mdf), 0);
    da_fdparm_t r;
    r.name = "t.dpf";
    r.paths = datest::paths_of(dpaths);
    r.flags = DAF_CREATE | DAF_RDWR | extra;
    r.mdf = mdf;
    r.blksize = blksize;
    r.startpath = start;
    ASSERT_EQ(dafdopn(&r, &enc, &data), 0);
    blkoff = r.blkoff;
    dpaths_ = dpaths;
  }
  // The directory of each partition, as an index into the data paths.
  std::vector<int> placement() {
    std::vector<int> r;
    for (size_t i = 0; i < data->node->parts.size(); ++i) {
      std::string full;
      dapartpath(data, data->node->block, static_cast<int>(i), &full);
      int at = -1;
      for (size_t k = 0; k < dpaths_.size(); ++k) {
        if (full.compare(0, dpaths_[k].size() + 1, dpaths_[k] + "/") == 0) at = static_cast<int>(k);
      }
      r.push_back(at);
    }
    return r;
  }
  std::vector<uint8_t> read_all() {
    std::vector<uint8_t> v(static_cast<size_t>(*data->psize));
    int32_t n = 0;
    EXPECT_EQ(data->ops.read(data, v.data(), static_cast<int32_t>(v.size()), 0, &n), 0);
    EXPECT_EQ(n, static_cast<int32_t>(v.size()));
    return v;
  }
  hs_rc_t append(const std::vector<uint8_t> &bytes, size_t chunk) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      int64_t pos = -1;
      size_t n = std::min(chunk, bytes.size() - at);
      hs_rc_t rc = data->ops.write(data, bytes.data() + at, static_cast<int32_t>(n), &pos);
      if (rc != 0) return rc;
    }
    return 0;
  }
  TmpDir tmp;
  std::string meta, d1, d2, d3;
  std::vector<std::string> dpaths_;
  da_fd_t *mdf = nullptr, *data = nullptr;
  int64_t blkoff = 0;
};
}  // namespace

TEST_F(DaPart, FullDirectoryContinuesInTheNextOne) {
  create({d1, d2});
  Fault full(d1, {data->node->parts[0].fd}, 10000);
  Fault::report_full = true;
  std::vector<uint8_t> bytes = datest::pattern(30000, 3);
  ASSERT_EQ(append(bytes, 4096), 0);
  EXPECT_EQ(placement(), (std::vector<int>{0, 1}));
  // Partition 0 keeps every byte written before its directory filled; the rest lies on d2.
  da_partinfo_t p0;
  ASSERT_EQ(data->ops.partinfo(data, 0, &p0), 0);
  EXPECT_EQ(p0.size, 8192);
  EXPECT_EQ(read_all(), bytes);
  // A read across the boundary.
  std::vector<uint8_t> mid(1000);
  int32_t n;
  ASSERT_EQ(data->ops.read(data, mid.data(), 1000, 8192 - 500, &n), 0);
  EXPECT_TRUE(std::equal(mid.begin(), mid.end(), bytes.begin() + 8192 - 500));
  // The new partition is recorded in the stored block: a fresh open sees the same file.
  data->ops.close(data);
  da_fdparm_t r;
  r.paths = datest::paths_of({d1, d2});
  r.flags = DAF_RDONLY;
  r.mdf = mdf;
  r.blkoff = blkoff;
  ASSERT_EQ(dafdopn(&r, nullptr, &data), 0);
  EXPECT_EQ(*data->psize, 30000);
  EXPECT_EQ(read_all(), bytes);
}

TEST_F(DaPart, OneFullDirectoryIsAPathLoop) {
  create({d1});
  Fault full(d1, {data->node->parts[0].fd}, 6000);
  Fault::hard_fail = true;
  std::vector<uint8_t> bytes = datest::pattern(8192, 4);
  testing::internal::CaptureStdout();
  hs_rc_t rc = append(bytes, 4096);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, DA_RC_NOSPACE);
  EXPECT_NE(out.find("dawritp: PATH LOOP: ntry=1 numpath=1"), std::string::npos) << out;
  EXPECT_NE(out.find("dawritp: Write failed: File="), std::string::npos) << out;
  EXPECT_EQ(*data->psize, 4096);
  EXPECT_EQ(data->node->parts.size(), 1u);
  std::vector<uint8_t> first(bytes.begin(), bytes.begin() + 4096);
  EXPECT_EQ(read_all(), first);
}

TEST_F(DaPart, AllDirectoriesFullFindsNoRoom) {
  create({d1, d2});
  Fault full(tmp.path + "/d", {data->node->parts[0].fd}, 6000);  // d1 and d2 report no room
  Fault::report_full = true;
  std::vector<uint8_t> bytes = datest::pattern(8192, 5);
  testing::internal::CaptureStdout();
  hs_rc_t rc = append(bytes, 4096);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, DA_RC_NOSPACE);
  EXPECT_EQ(out.find("PATH LOOP"), std::string::npos) << out;
  EXPECT_NE(out.find("dawritp: Write failed"), std::string::npos) << out;
  EXPECT_EQ(*data->psize, 4096);
}

TEST_F(DaPart, FileSizeLimitStartsNewPartitions) {
  // The limit applies to the whole process, so the writer is a child of its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &rl);
    create({d1});
    std::vector<uint8_t> bytes = datest::pattern(200000, 6);
    int code = 0;
    if (append(bytes, 8192) != 0) code = 1;
    else if (data->node->parts.size() != 4) code = 2;
    else if (read_all() != bytes) code = 3;
    for (const auto &e : std::filesystem::directory_iterator(d1)) {
      if (e.file_size() > 65536) code = 4;
    }
    _exit(code);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// A single write larger than the file size limit fits no partition: each path is tried once and the write
// fails as with full disks (the data before it kept), where it used to make and remove empty partitions
// without end.
TEST_F(DaPart, WriteLargerThanTheFileSizeLimitFailsOnceEveryPathWasTried) {
  for (int paths : {1, 2}) {
    SCOPED_TRACE(paths);
    for (const std::string &d : {meta, d1, d2}) {  // each child makes the file anew
      std::filesystem::remove_all(d);
      std::filesystem::create_directories(d);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // a write that loops ends the child, which the parent reports as a failure
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {65536, 65536};
      setrlimit(RLIMIT_FSIZE, &rl);
      // Partitions placed from the file's start path (as work files are) try the same path again each time.
      if (paths == 1) create({d1}, DAF_STARTPATH);
      else create({d1, d2}, DAF_STARTPATH);
      // The first partition holds data, so it stays; the write goes on in new partitions, none of which takes
      // a byte of it.
      std::vector<uint8_t> head = datest::pattern(4096, 7), bytes = datest::pattern(100000, 8);
      if (append(head, 4096) != 0) _exit(4);
      testing::internal::CaptureStdout();
      const hs_rc_t rc = append(bytes, 100000);
      const std::string out = testing::internal::GetCapturedStdout();
      int code = 0;
      if (rc != DA_RC_NOSPACE) code = 1;
      else if (out.find("dawritp: PATH LOOP: ntry=" + std::to_string(paths)) == std::string::npos) code = 2;
      else if (*data->psize != 4096 || data->node->parts.size() != 1 || read_all() != head) code = 3;
      _exit(code);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
}

TEST_F(DaPart, PartitionsRotateOverTheDataPaths) {
  create({d1, d2, d3}, DAF_PARTSIZE);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(data->ops.cntl(data, 11, nullptr), 0);
  EXPECT_EQ(placement(), (std::vector<int>{0, 1, 2, 0, 1}));
  data->ops.close(data);
  mdf->ops.close(mdf);
  data = mdf = nullptr;
  std::filesystem::remove_all(meta);
  std::filesystem::remove_all(d1);
  std::filesystem::remove_all(d2);
  std::filesystem::remove_all(d3);
  meta = tmp.sub("meta");
  d1 = tmp.sub("d1");
  d2 = tmp.sub("d2");
  d3 = tmp.sub("d3");
  // Starting at the drawn path, and skipping a path without the minimum free space.
  create({d1, d2, d3}, DAF_PARTSIZE | DAF_STARTPATH, 0, 1);
  Fault full(d3, {}, 0);
  Fault::report_full = true;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(data->ops.cntl(data, 11, nullptr), 0);
  EXPECT_EQ(placement(), (std::vector<int>{1, 0, 1, 0, 1}));
}

TEST_F(DaPart, GapFillEndOfFileAndPositions) {
  create({d1});
  int64_t pos = 100;
  EXPECT_EQ(data->ops.write(data, "x", 1, &pos), DA_RC_NOTINFILE);
  data->oflags |= DAF_GAPFILL;
  ASSERT_EQ(data->ops.write(data, "tail", 4, &pos), 0);
  EXPECT_EQ(*data->psize, 104);
  std::vector<uint8_t> all = read_all();
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 100, [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(std::string(all.begin() + 100, all.end()), "tail");
  int64_t target = 5000;
  ASSERT_EQ(data->ops.cntl(data, 12, &target), 0);
  EXPECT_EQ(*data->psize, 5000);
  char c;
  int32_t n = -1;
  EXPECT_EQ(data->ops.read(data, &c, 1, 5000, &n), DA_RC_EOF);
  EXPECT_EQ(n, 0);
  data->oflags |= DAF_EOFERR;
  EXPECT_EQ(data->ops.read(data, &c, 1, 5000, &n), DA_RC_EOFERR);
  EXPECT_EQ(data->ops.read(data, &c, 1, -1, &n), DA_RC_NOTINFILE);
  // Overwrite inside the data, across nothing, then a short read at the end is not an error by default.
  pos = 102;
  ASSERT_EQ(data->ops.write(data, "IL", 2, &pos), 0);
  char buf[10];
  data->oflags &= ~DAF_EOFERR;
  ASSERT_EQ(data->ops.read(data, buf, 10, 4998, &n), 0);
  EXPECT_EQ(n, 2);
  data->oflags |= DAF_SHORTERR;
  EXPECT_EQ(data->ops.read(data, buf, 10, 4998, &n), DA_RC_SHORTREAD);
  EXPECT_EQ(data->ops.cntl(data, 99, nullptr), DA_RC_UNSUPP);
}

TEST_F(DaPart, TruncateInsideAPartition) {
  create({d1, d2});
  std::vector<uint8_t> bytes = datest::pattern(300, 7);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ASSERT_EQ(data->ops.cntl(data, 11, nullptr), 0);
    }
    int64_t pos = -1;
    ASSERT_EQ(data->ops.write(data, bytes.data() + 100 * i, 100, &pos), 0);
  }
  std::string p2;
  dapartpath(data, data->node->block, 2, &p2);
  ASSERT_TRUE(std::filesystem::exists(p2));
  ASSERT_EQ(data->ops.truncate(data, 150), 0);
  EXPECT_FALSE(std::filesystem::exists(p2));
  EXPECT_EQ(data->node->parts.size(), 2u);
  EXPECT_EQ(*data->psize, 150);
  std::vector<uint8_t> want(bytes.begin(), bytes.begin() + 150);
  EXPECT_EQ(read_all(), want);
  EXPECT_EQ(data->ops.truncate(data, 151), DA_RC_NOTINFILE);
  // The stored block lists two partitions.
  std::vector<uint8_t> b;
  ASSERT_EQ(dafib_read(mdf, blkoff, false, &b, nullptr), 0);
  EXPECT_EQ(dafib_npart(b), 2);
}

TEST_F(DaPart, ChildGrowsTheFileWhileTheParentReads) {
  // A small block, so that the child's new partitions make it grow and move inside the metadata file.
  create({d1, d2}, 0, 1024);
  std::vector<uint8_t> first = datest::pattern(1000, 8), more = datest::pattern(8000, 9);
  ASSERT_EQ(append(first, 1000), 0);
  int32_t words[2] = {0, 0};
  ASSERT_EQ(data->ops.cntl(data, 7, words), 0);  // take the stamp as it is now
  ASSERT_EQ(data->ops.cntl(data, 8, words), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    da_fdparm_t m;
    m.name = "t.mdf";
    m.paths = datest::paths_of({meta});
    m.flags = DAF_RDWR;
    da_fd_t *cm = nullptr, *cd = nullptr;
    if (dafdopn(&m, nullptr, &cm) != 0) _exit(1);
    da_fdparm_t r;
    r.paths = datest::paths_of({d1, d2});
    r.flags = DAF_RDWR;
    r.mdf = cm;
    r.blkoff = blkoff;
    if (dafdopn(&r, nullptr, &cd) != 0) _exit(2);
    int32_t w[2] = {0, 0};
    if (cd->ops.cntl(cd, 6, w) != 0) _exit(3);
    for (int i = 0; i < 8; ++i) {
      if (i > 0 && cd->ops.cntl(cd, 11, nullptr) != 0) _exit(4);
      int64_t pos = -1;
      if (cd->ops.write(cd, more.data() + 1000 * i, 1000, &pos) != 0) _exit(5);
    }
    if (cd->ops.cntl(cd, 8, nullptr) != 0) _exit(6);
    cd->ops.close(cd);
    cm->ops.close(cm);
    _exit(0);
  }
  // The parent keeps reading what it knows while the child works.
  int st = 0;
  pid_t done = 0;
  while (done == 0) {
    std::vector<uint8_t> v(1000);
    int32_t n;
    ASSERT_EQ(data->ops.read(data, v.data(), 1000, 0, &n), 0);
    ASSERT_EQ(v, first);
    done = waitpid(pid, &st, WNOHANG);
  }
  ASSERT_EQ(done, pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(*data->psize, 1000);
  ASSERT_EQ(data->ops.cntl(data, 7, words), 0);
  EXPECT_EQ(words[1], 1);
  EXPECT_EQ(*data->psize, 9000);
  EXPECT_EQ(data->node->parts.size(), 8u);
  EXPECT_EQ(data->node->block.size(), 4096u);  // taken over at the stored, grown capacity
  std::vector<uint8_t> want = first;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(read_all(), want);
  ASSERT_EQ(data->ops.cntl(data, 8, words), 0);
  // Nothing changed since: the next lock reports no refresh.
  ASSERT_EQ(data->ops.cntl(data, 7, words), 0);
  EXPECT_EQ(words[1], 0);
  ASSERT_EQ(data->ops.cntl(data, 8, words), 0);
}

TEST_F(DaPart, KilledHolderFreesTheBlockLock) {
  create({d1});
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    da_fdparm_t m;
    m.name = "t.mdf";
    m.paths = datest::paths_of({meta});
    m.flags = DAF_RDWR;
    da_fd_t *cm = nullptr;
    if (dafdopn(&m, nullptr, &cm) != 0) _exit(1);
    int32_t w[2] = {0, 0};
    if (cm->ops.cntl(cm, 6, w) != 0) _exit(2);
    if (write(pipefd[1], "L", 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(pipefd[1]);
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  close(pipefd[0]);
  int holder = -1;
  EXPECT_EQ(dafp_testr(mdf->node->parts[0].fd, DA_LOCK_SHARED, FIB_LOCKBYTES, 4, &holder), DA_RC_LOCKSH);
  EXPECT_EQ(mdf->ops.cntl(mdf, 3, nullptr), DA_RC_LOCKSH);  // the access lock does not wait
  kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  alarm(20);  // a lock left behind would hang here
  int32_t words[2] = {0, 0};
  EXPECT_EQ(mdf->ops.cntl(mdf, 6, words), 0);
  EXPECT_EQ(mdf->ops.cntl(mdf, 8, nullptr), 0);
  alarm(0);
  EXPECT_EQ(dafp_testr(mdf->node->parts[0].fd, DA_LOCK_EXCL, FIB_LOCKBYTES, 4, &holder), 0);
}

TEST_F(DaPart, AccessLockBetweenProcesses) {
  create({d1});
  ASSERT_EQ(mdf->ops.cntl(mdf, 4, nullptr), 0);  // exclusive access lock
  EXPECT_EQ(mdf->acclock, 0x20);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    da_fdparm_t m;
    m.name = "t.mdf";
    m.paths = datest::paths_of({meta});
    m.flags = DAF_RDWR;
    da_fd_t *cm = nullptr;
    if (dafdopn(&m, nullptr, &cm) != 0) _exit(1);
    _exit(cm->ops.cntl(cm, 3, nullptr) == DA_RC_LOCKSH ? 0 : 2);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // While the access lock is held, the block lock of the same kind takes no second lock; another kind is a
  // caller's fault.
  int32_t w[2];
  EXPECT_EQ(mdf->ops.cntl(mdf, 6, w), 0);
  EXPECT_EQ(mdf->ops.cntl(mdf, 8, nullptr), 0);
  EXPECT_EQ(mdf->acclock, 0x20);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mdf->ops.cntl(mdf, 7, w), DA_RC_INTERNAL);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Assertion failed: daiolpm/523"), std::string::npos);
  ASSERT_EQ(mdf->ops.cntl(mdf, 5, nullptr), 0);
  EXPECT_EQ(mdf->acclock, 0);
}

// Deleting a metadata file closes its partitions, and with them every byte-range lock the process held on
// them: releasing the access lock afterwards succeeds without touching a closed (or reused) descriptor.
TEST_F(DaPart, AccessLockReleasedAfterTheFileWasDeleted) {
  create({d1});
  ASSERT_EQ(data->ops.close(data), 0);
  data = nullptr;
  ASSERT_EQ(mdf->ops.cntl(mdf, 4, nullptr), 0);
  ASSERT_EQ(mdf->acclock, 0x20);
  ASSERT_EQ(mdf->ops.del(mdf, -1), 0);
  EXPECT_FALSE(std::filesystem::exists(meta + "/t.mdf"));
  EXPECT_EQ(mdf->ops.cntl(mdf, 5, nullptr), 0);
  EXPECT_EQ(mdf->acclock, 0);
}
