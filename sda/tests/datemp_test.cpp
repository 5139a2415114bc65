// Scratch files and utility files: unique names, exclusive creation that never follows a link, owner
// headers, body offsets behind the header, and the header's write-back at close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "datemp.h"
#include "datest.h"
#include "winiowrap.h"

namespace {

class DaTemp : public testing::Test {
 protected:
  datest::TmpDir tmp;
  da_lib_t *lib = nullptr;
  std::string dir, work;
  static void SetUpTestSuite() { datest::init(); }
  void SetUp() override {
    dir = tmp.sub("lib");
    work = tmp.sub("work");
    da_libparm_t req;
    req.path = dir;
    req.workpath = "'" + work + "'";
    ASSERT_EQ(daoplib(&req, &lib), 0);
  }
  void TearDown() override {
    if (lib != nullptr) dafrlib(lib);
  }
  // A utility member name as the requests carry it: a 16-bit length, then the name's bytes.
  static void counted(const char *name, char (&out)[2 + 32]) {
    std::memset(out, 0, sizeof out);
    const auto len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(out, &len, 2);
    std::memcpy(out + 2, name, len);
  }
  std::vector<std::string> files(const std::string &d) {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(d)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  static int open_fds() {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
  }
};

TEST_F(DaTemp, WorkFilesGetDistinctNamesAndGoAwayAtClose) {
  da_fd_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(daoptemp(lib, 0, &a), 0);
  ASSERT_EQ(daoptemp(lib, 0, &b), 0);
  std::vector<std::string> names = files(work);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%8.8X", static_cast<unsigned>(getpid()));
  EXPECT_EQ(names[0].rfind(std::string("vorn_") + pid + ".", 0), 0u) << names[0];
  int64_t pos = a->datastart;
  ASSERT_EQ(a->ops.write(a, "scratch", 7, &pos), 0);
  EXPECT_EQ(dafdclo(a), 0);
  EXPECT_EQ(dafdclo(b), 0);
  EXPECT_TRUE(files(work).empty());
}

// A work file's large writes reserve no storage ahead (it is read once and removed: freeing reserved blocks
// would cost more than reserving saved), and its removal at the close leaves no descriptor behind.
TEST_F(DaTemp, WorkFilesReserveNothingAheadAndCloseWhole) {
  const int before = open_fds();
  da_fd_t *a = nullptr;
  ASSERT_EQ(daoptemp(lib, 0, &a), 0);
  std::vector<std::string> names = files(work);
  ASSERT_EQ(names.size(), 1u);
  const std::string path = work + "/" + names[0];
  std::vector<char> piece(512 * 1024, 'r');
  int64_t pos = a->datastart;
  for (int i = 0; i < 6; ++i, pos += static_cast<int64_t>(piece.size()))
    ASSERT_EQ(a->ops.write(a, piece.data(), static_cast<int32_t>(piece.size()), &pos), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 6 * 512 * 1024);
  EXPECT_LE(static_cast<int64_t>(st.st_blocks) * 512, (static_cast<int64_t>(st.st_size) + 65535) / 65536 * 65536)
      << "nothing is reserved past the work file's end";
  EXPECT_EQ(dafdclo(a), 0);
  EXPECT_TRUE(files(work).empty());
  WINcloseidle();
  EXPECT_EQ(open_fds(), before);
}

TEST_F(DaTemp, ScratchNamesNeverFollowALinkOrReuseAFile) {
  // Names already taken, by a file and by a link to a file outside, are skipped without touching them.
  std::string outside = tmp.path + "/victim";
  { FILE *f = fopen(outside.c_str(), "w"); fputs("keep", f); fclose(f); }
  char name[64];
  uint32_t next = daseqno() + 1;
  unsigned pid = static_cast<unsigned>(getpid());
  std::snprintf(name, sizeof name, "tmpx_%8.8X.%8.8X.0.0.0.vorn9", pid, next);
  std::filesystem::create_symlink(outside, work + "/" + name);
  std::snprintf(name, sizeof name, "tmpx_%8.8X.%8.8X.0.0.0.vorn9", pid, next + 1);
  { FILE *f = fopen((work + "/" + name).c_str(), "w"); fputs("busy", f); fclose(f); }
  datest::EnvVar tmpdir("TMPDIR", work);
  int before = open_fds();
  da_fdparm_t req;
  da_fd_t *fd = nullptr;
  ASSERT_EQ(hstmpfile("tmpx", &req, 0, &fd), 0);
  char want[64];
  std::snprintf(want, sizeof want, "tmpx_%8.8X.%8.8X", pid, next + 2);
  EXPECT_EQ(req.name, want);
  EXPECT_EQ(datest::file_bytes(outside), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  EXPECT_EQ(dafdclo(fd), 0);
  // The rejected attempts left no descriptor open (the work file's own closes a moment after its close).
  WINcloseidle();
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(files(work).size(), 2u);
}

TEST_F(DaTemp, UtilityFilesCarryTheirOwnerHeader) {
  char uname[2 + 32] = {};
  da_owner_t owner;
  std::memcpy(owner.text, "owner-record-24-bytes!!!", 24);
  dale_put32(reinterpret_cast<uint8_t *>(owner.text + 24), 77);  // the owner word
  da_util_t *u = nullptr;
  ASSERT_EQ(daoputil(lib, uname, "SALES   ", &owner, DAF_CREATE | DAF_RDWR, &u), 0);
  uint16_t len;
  std::memcpy(&len, uname, 2);
  ASSERT_EQ(len, 8);
  std::string made(uname + 2, 8);
  EXPECT_EQ(made[0], '$');
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef", 1), std::string::npos) << made;
  EXPECT_EQ(u->name, "sales." + made);
  ASSERT_EQ(u->ops.write(u, "body!", 5, 0), 0);
  EXPECT_EQ(u->bodysize, 5);
  char back[8] = {};
  int32_t got = 0;
  ASSERT_EQ(u->ops.read(u, back, 5, 0, &got), 0);
  EXPECT_EQ(std::string(back, 5), "body!");
  // Body offset 0 is byte 156 of the stream.
  da_fd_t *fd = u->fd;
  uint8_t raw[DA_UTIL_HDRLEN + 5];
  ASSERT_EQ(fd->ops.read(fd, raw, sizeof raw, fd->datastart, &got), 0);
  EXPECT_EQ(dale_get32(raw), DA_UTIL_KIND);
  EXPECT_EQ(dale_get32(raw + 4), 156u);
  EXPECT_EQ(dale_get32(raw + 8), DA_UTIL_CREATOR);
  EXPECT_EQ(dale_get32(raw + 12), 28u);
  EXPECT_EQ(std::memcmp(raw + 16, owner.text, 24), 0);
  EXPECT_EQ(dale_get32(raw + 40), 77u);
  // The owner length and bytes are those of the member's metadata OWNER record.
  uint8_t rec[DA_OWNER_LEN];
  owner_encode(owner, rec);
  EXPECT_EQ(std::memcmp(raw + 12, rec + 8, 32), 0);
  EXPECT_EQ(std::memcmp(raw + 156, "body!", 5), 0);
  EXPECT_EQ(u->ops.lockctl(u, 0x40, nullptr), DA_RC_BADARG);
  EXPECT_EQ(u->ops.close(u, 0x10), 0);

  // Reopened by its name: the owner comes back and the close flag was ORed in.
  da_owner_t again;
  ASSERT_EQ(daoputil(lib, uname, "SALES   ", &again, DAF_RDONLY, &u), 0);
  EXPECT_EQ(again.textlen, 28u);
  EXPECT_EQ(std::memcmp(again.text, owner.text, 28), 0);
  EXPECT_EQ(dale_get32(u->header + 8), DA_UTIL_CREATOR | 0x10);
  EXPECT_EQ(u->bodysize, 5);
  EXPECT_EQ(u->ops.close(u, 0), 0);

  // Rename, then delete.
  ASSERT_EQ(daoputil(lib, uname, "SALES   ", &again, DAF_RDWR, &u), 0);
  char nn[2 + 8];
  uint16_t nl = 5;
  std::memcpy(nn, &nl, 2);
  std::memcpy(nn + 2, "VIEWS", 5);
  ASSERT_EQ(u->ops.rename(u, nn, "SALES   "), 0);
  EXPECT_EQ(u->ops.close(u, 0), 0);
  for (const std::string &f : files(dir)) EXPECT_EQ(f.find(made), std::string::npos) << f;
  ASSERT_EQ(daoputil(lib, nn, "SALES   ", &again, DAF_RDWR, &u), 0);
  EXPECT_EQ(u->bodysize, 5);
  EXPECT_EQ(u->ops.del(u), 0);
  for (const std::string &f : files(dir)) EXPECT_EQ(f.find("sales."), std::string::npos) << f;
}

TEST_F(DaTemp, AnEmptyFileIsNoUtilityFileForAReader) {
  char uname[2 + 32];
  counted("CATS", uname);
  da_owner_t owner;
  da_util_t *u = nullptr;
  // Made empty (opened for writing, then cut back to nothing before the header).
  ASSERT_EQ(daoputil(lib, uname, "SALES   ", &owner, DAF_CREATE | DAF_RDWR, &u), 0);
  ASSERT_EQ(u->fd->ops.truncate(u->fd, u->fd->datastart), 0);
  EXPECT_EQ(u->ops.close(u, 0), 0);
  EXPECT_EQ(daoputil(lib, uname, "SALES   ", &owner, DAF_RDONLY, &u), DA_RC_BADFMT);
  ASSERT_EQ(daoputil(lib, uname, "SALES   ", &owner, DAF_RDWR, &u), 0);
  EXPECT_EQ(u->bodysize, 0);
  EXPECT_EQ(u->ops.del(u), 0);
  // Names that would leave the directory are refused.
  std::memcpy(uname + 2, "../x", 4);
  EXPECT_EQ(daoputil(lib, uname, "SALES   ", &owner, DAF_CREATE | DAF_RDWR, &u), DA_RC_INTERNAL);
}

TEST_F(DaTemp, AMemberNameThatIsNotBlankPaddedNamesNoFile) {
  // The utility file of member SALES exists; member names that stop early at a NUL or at a blank inside
  // them would open or rename onto it (or onto another member's file), and are refused without a file made.
  char uname[2 + 32];
  counted("CATS", uname);
  da_owner_t owner;
  da_util_t *u = nullptr;
  ASSERT_EQ(daoputil(lib, uname, "SALES   ", &owner, DAF_CREATE | DAF_RDWR, &u), 0);
  ASSERT_EQ(u->ops.write(u, "kept", 4, 0), 0);
  const std::vector<std::string> before = files(dir);
  const std::string bad[] = {std::string("SALES\0\0\0", 8), std::string("SALES\0XY", 8), "SALES XY", "SA LES  ",
                             std::string("\0SALES  ", 8)};
  for (const std::string &m : bad) {
    SCOPED_TRACE(m);
    da_util_t *v = nullptr;
    EXPECT_EQ(daoputil(lib, uname, m.data(), &owner, DAF_RDWR, &v), DA_RC_INTERNAL);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(daoputil(lib, uname, m.data(), &owner, DAF_CREATE | DAF_RDWR, &v), DA_RC_INTERNAL);
    char none[2 + 32] = {};
    EXPECT_EQ(daoputil(lib, none, m.data(), &owner, DAF_CREATE | DAF_RDWR, &v), DA_RC_INTERNAL);
    char nn[2 + 32];
    counted("DOGS", nn);
    EXPECT_EQ(u->ops.rename(u, nn, m.data()), DA_RC_INTERNAL);
    EXPECT_EQ(files(dir), before);
  }
  int32_t got = 0;
  char buf[8] = {};
  EXPECT_EQ(u->ops.read(u, buf, 4, 0, &got), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "kept");
  EXPECT_EQ(u->ops.del(u), 0);
}

TEST_F(DaTemp, AUtilityNameNeverNamesATablesOwnFile) {
  // Utility file N of member M is the component "m.n": the names MDF, CDF and LMT would be table M's
  // metadata file, cluster M's descriptor file or a lock member table, so no open or rename takes them.
  char uname[2 + 32];
  counted("CATS", uname);
  da_owner_t owner;
  da_util_t *u = nullptr;
  ASSERT_EQ(daoputil(lib, uname, "SALES   ", &owner, DAF_CREATE | DAF_RDWR, &u), 0);
  const std::vector<std::string> before = files(dir);
  for (const char *name : {"MDF", "mdf", "Cdf", "LMT"}) {
    SCOPED_TRACE(name);
    char n[2 + 32];
    counted(name, n);
    da_util_t *v = nullptr;
    EXPECT_EQ(daoputil(lib, n, "SALES   ", &owner, DAF_CREATE | DAF_RDWR, &v), DA_RC_INTERNAL);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(u->ops.rename(u, n, "SALES   "), DA_RC_INTERNAL);
    EXPECT_EQ(files(dir), before);
  }
  EXPECT_EQ(u->ops.del(u), 0);
}

}  // namespace
