// Option levels in shared memory: blocks created privately and exclusively, published by one process and read
// in place by a forked child (also while the parent rewrites them), refreshes that add or drop sections, and
// the slot limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hsshm.h"
#include "optdef.h"

namespace {

FILE *file_of(const std::string &text) {
  FILE *f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

struct levels {
  int ids[OPT_LEVELS] = {-1, -1, -1, -1};
  hs_opttab_t *addrs[OPT_LEVELS] = {};
  ~levels() {
    for (int l = 0; l < OPT_LEVELS; ++l) {
      if (addrs[l] == nullptr || (l > 0 && ids[l] == ids[0])) continue;
      munmap(addrs[l], optblksz());
      hsshmdt(ids[l], 1);
    }
  }
  // Refreshes from `text`; answers the result and the report.
  std::pair<int, std::string> refresh(const std::string &text) {
    FILE *f = file_of(text);
    hpsmsgbuf_t mb;
    hpsmsgbufinit(&mb, 1);
    testing::internal::CaptureStdout();
    int rc = optrefresh(f, &mb, ids, addrs, 5010, "namehost");
    testing::internal::GetCapturedStdout();
    std::string rep(mb.area, static_cast<size_t>(mb.used));
    hpsmsgbuffree(&mb);
    std::fclose(f);
    return {rc, rep};
  }
};

int32_t geti(const hs_opttab_t *t, const char *name) {
  int32_t v = -1, len;
  int rc = hsoptget(t, name, &v, &len);
  return rc == 0 ? v : rc * 1000;
}

std::string gets(const hs_opttab_t *t, const char *name) {
  char buf[2048];
  int32_t len = 0;
  if (hsoptget(t, name, buf, &len) != 0) return "<none>";
  return std::string(buf, static_cast<size_t>(len));
}

int count_of(const std::string &s, const std::string &what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(OptShm, FileWithoutSectionsSharesOneBlock) {
  levels lv;
  auto [rc, rep] = lv.refresh("BINBUFSIZE=64K\n");
  ASSERT_EQ(rc, 0) << rep;
  ASSERT_GE(lv.ids[0], 1);
  for (int l = 1; l < OPT_LEVELS; ++l) {
    EXPECT_EQ(lv.ids[l], lv.ids[0]);
    EXPECT_EQ(lv.addrs[l], lv.addrs[0]);
  }
  EXPECT_EQ(rep.find("Server Parmfile is being refreshed\n"), 0u);
  EXPECT_EQ(count_of(rep, "\nOptions in effect for level=LOW\n"), 1);
  for (const char *lvl : {"MED", "HIGH", "LOCKING"})
    EXPECT_EQ(count_of(rep, std::string("\nOptions in effect for level=") + lvl + " same as level=LOW\n"), 1) << rep;
  EXPECT_EQ(geti(lv.addrs[0], "BINBUFSIZE"), 65536);
  // The block is private to this user and its name holds the creating process id.
  struct stat st;
  std::string path = "/dev/shm/VORN_" + std::to_string(getpid()) + "_" + std::to_string(lv.ids[0]);
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(optblksz()));
}

// A child maps the published LOW block by its identifier and reads it in place: a string at its capacity, a
// value the parent changes afterwards through a refresh, and values rewritten while it reads them.
TEST(OptShm, ForkedChildReadsThePublishedLevel) {
  levels lv;
  auto [rc, rep] = lv.refresh("DEFCOMPRESS=ABCDEFGH BINBUFSIZE=64K LOCALE=aaaa\n");
  ASSERT_EQ(rc, 0) << rep;
  int id = lv.ids[0];
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // The child: every failed check is an exit status of its own.
    close(to_child[1]);
    close(to_parent[0]);
    auto *t = static_cast<hs_opttab_t *>(hsshmat(id, nullptr, HS_SHM_RDONLY));
    if (t == nullptr) _exit(10);
    if (gets(t, "DEFCOMPRESS") != "ABCDEFGH") _exit(11);
    if (geti(t, "BINBUFSIZE") != 65536) _exit(12);
    char c = 'A';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1 || c != 'G') _exit(13);
    if (geti(t, "BINBUFSIZE") != 131072) _exit(14);
    if (gets(t, "DEFCOMPRESS") != "XYZ") _exit(15);
    c = 'B';
    if (write(to_parent[1], &c, 1) != 1) _exit(16);
    // The parent now rewrites LOCALE back and forth until the child has read it often enough: no read may
    // be torn.
    for (long reads = 0; reads < 20000; ++reads) {
      std::string v = gets(t, "LOCALE");
      if (v != "aaaa" && v != std::string(32, 'B')) _exit(17);
    }
    c = 'R';
    if (write(to_parent[1], &c, 1) != 1) _exit(18);
    _exit(0);
  }
  close(to_child[0]);
  close(to_parent[1]);
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'A');
  auto [rc2, rep2] = lv.refresh("DEFCOMPRESS=XYZ BINBUFSIZE=128K LOCALE=aaaa\n---HIGH---\nFIBSIZE=7\n");
  ASSERT_EQ(rc2, 0) << rep2;
  EXPECT_EQ(lv.ids[0], id);  // LOW rewritten in place
  c = 'G';
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'B');
  std::string big(32, 'B');
  struct pollfd pf = {to_parent[0], POLLIN, 0};
  for (long i = 0; poll(&pf, 1, 0) == 0; ++i) {
    if (i & 1)
      hsoptput(lv.addrs[0], "LOCALE", "aaaa", 4);
    else
      hsoptput(lv.addrs[0], "LOCALE", big.data(), 32);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(to_child[1]);
  close(to_parent[0]);
}

TEST(OptShm, RefreshesAddAndDropSections) {
  levels lv;
  ASSERT_EQ(lv.refresh("BINBUFSIZE=64K\n").first, 0);
  int low = lv.ids[0];
  // Adding a section gives that level a block of its own.
  auto [rc, rep] = lv.refresh("BINBUFSIZE=128K\n---HIGH---\nFIBSIZE=7\n");
  ASSERT_EQ(rc, 0) << rep;
  EXPECT_EQ(lv.ids[0], low);
  EXPECT_NE(lv.ids[2], low);
  EXPECT_EQ(lv.ids[1], low);
  EXPECT_EQ(lv.ids[3], low);
  EXPECT_EQ(geti(lv.addrs[2], "FIBSIZE"), 7);
  EXPECT_EQ(geti(lv.addrs[2], "BINBUFSIZE"), 131072);
  EXPECT_EQ(count_of(rep, "\nOptions in effect for level=HIGH\n"), 1);
  EXPECT_EQ(count_of(rep, "same as level=LOW"), 2);
  int high = lv.ids[2];
  // Dropping it keeps the block, now holding LOW's values, reported as a table of its own.
  auto [rc2, rep2] = lv.refresh("BINBUFSIZE=256K\n");
  ASSERT_EQ(rc2, 0) << rep2;
  EXPECT_EQ(lv.ids[2], high);
  EXPECT_EQ(geti(lv.addrs[2], "FIBSIZE"), -2000);
  EXPECT_EQ(geti(lv.addrs[2], "BINBUFSIZE"), 262144);
  EXPECT_EQ(count_of(rep2, "\nOptions in effect for level=HIGH\n"), 1);
  // A refused file changes nothing published.
  auto [rc3, rep3] = lv.refresh("BINBUFSIZE=1K\nBOGUS=1\n");
  EXPECT_EQ(rc3, -5);
  EXPECT_EQ(lv.ids[0], low);
  EXPECT_EQ(lv.ids[2], high);
  EXPECT_EQ(geti(lv.addrs[0], "BINBUFSIZE"), 262144);
  EXPECT_NE(rep3.find("No option is named BOGUS"), std::string::npos);
}

TEST(OptShm, SlotsAndArguments) {
  std::vector<int> ids;
  for (int i = 0; i < 19; ++i) {
    int id = hsshmget(1, 4096, 0600);
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 19);
    ids.push_back(id);
  }
  EXPECT_EQ(hsshmget(1, 4096, 0600), -1);  // no twentieth block
  EXPECT_EQ(hsshmget(2, 4096, 0600), -1);
  EXPECT_EQ(hsshmat(ids[0], reinterpret_cast<void *>(0x10000), 0), nullptr);
  EXPECT_EQ(hsshmat(0, nullptr, 0), nullptr);
  EXPECT_EQ(hsshmat(20, nullptr, 0), nullptr);
  EXPECT_EQ(hsshmdt(ids[0], 2), -1);
  // Mappings of one block see each other's writes; a released block's name is gone.
  auto *a = static_cast<char *>(hsshmat(ids[0], nullptr, 0));
  auto *b = static_cast<char *>(hsshmat(ids[0], nullptr, HS_SHM_RDONLY));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::strcpy(a, "shared");
  EXPECT_STREQ(b, "shared");
  for (int id : ids) EXPECT_EQ(hsshmdt(id, 1), 0);
  EXPECT_STREQ(b, "shared");  // the memory lives while mapped
  std::string path = "/dev/shm/VORN_" + std::to_string(getpid()) + "_" + std::to_string(ids[0]);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  munmap(a, 4096);
  munmap(b, 4096);
  // A block that others may open is not trusted.
  int id = hsshmget(1, 4096, 0666);
  ASSERT_GE(id, 1);
  path = "/dev/shm/VORN_" + std::to_string(getpid()) + "_" + std::to_string(id);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  hsshmowner(getpid());
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  pid_t pid = fork();
  if (pid == 0) _exit(hsshmat(id, nullptr, HS_SHM_RDONLY) == nullptr ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  hsshmowner(0);
  hsshmdt(id, 1);
}

}  // namespace
