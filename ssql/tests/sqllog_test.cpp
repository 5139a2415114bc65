// The SQL statement log: memory logs and their overflow, file logs in their directories (names, a full
// disk, the 0600 mode, kept and deleted files, write failures), the text handed out, copies, options, and
// capture of a thread's print lines while a log is attached.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "dapub.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hslocalops.h"
#include "hsopt.h"
#include "optdef.h"
#include "sqllog.h"
#include "vvgcb.h"
#include "xpline.h"

namespace fs = std::filesystem;

namespace {

// A full process option table installed for the life of the object.
class Options {
 public:
  Options() {
    block_.resize(optblksz() / 8 + 1);
    tab_ = reinterpret_cast<hs_opttab_t *>(block_.data());
    EXPECT_EQ(optlayout(tab_), 0);
    EXPECT_EQ(optdefi(tab_), 0);
    saved_ = hsopttab();
    hsoptset(tab_);
  }
  ~Options() { hsoptset(saved_); }
  void text(const char *name, const std::string &v) {
    EXPECT_EQ(hsoptput(tab_, name, v.data(), static_cast<int32_t>(v.size())), 0) << name;
  }
  void num(const char *name, int32_t v) { EXPECT_EQ(hsoptput(tab_, name, &v, 4), 0) << name; }

 private:
  std::vector<uint64_t> block_;
  hs_opttab_t *tab_ = nullptr;
  hs_opttab_t *saved_ = nullptr;
};

std::string msgtext(int32_t number, const char *name, int32_t value) {
  char buf[512];
  int32_t n = number == 708 ? xpgmsg(buf, sizeof buf, 0, 708, name, value) : xpgmsg(buf, sizeof buf, 0, 709, value);
  return std::string(buf, static_cast<size_t>(n));
}

std::string take(sqllog_t *log, const char *extra = nullptr, int32_t extralen = 0, int32_t *len_out = nullptr) {
  char *text = nullptr;
  int32_t n = log->get(log, extra, extralen, &text);
  if (len_out != nullptr) *len_out = n;
  if (n <= 0) return {};
  EXPECT_EQ(text[n - 1], '\0');  // the length counts the NUL
  return std::string(text, static_cast<size_t>(n - 1));
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SqlLog : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(dainit(), 0);
    ASSERT_EQ(vvinit(), 0);
    dir_ = fs::temp_directory_path() / ("sqllog_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string a() const { return (dir_ / "a").string(); }
  std::string b() const { return (dir_ / "b").string(); }
  static std::vector<std::string> files(const fs::path &d) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_;
  Options opts_;
};

TEST_F(SqlLog, OpenFlagsChooseTheForm) {
  sqllog_t *log = nullptr;
  EXPECT_EQ(sqllogopen(0, &log), hs_rc(0x80000408));
  EXPECT_EQ(log, nullptr);
  ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &log), 0);
  EXPECT_STREQ(log->name, "MEMORY");
  EXPECT_EQ(log->copy(log, nullptr), hs_rc(0x80000408));
  log->close(log);
  opts_.text("WORKPATH", a());
  ASSERT_EQ(sqllogopen(SQLLOG_FILE | SQLLOG_MEMORY, &log), 0);  // bit 0 wins
  EXPECT_EQ(std::string(log->name).rfind(a() + "/vornlog_", 0), 0u) << log->name;
  sqllog_t *other = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &other), 0);
  EXPECT_EQ(log->copy(log, other), hs_rc(0x8001000B));
  other->close(other);
  log->close(log);
}

TEST_F(SqlLog, MemoryLogSizeFollowsSqllogsize) {
  struct Case {
    int32_t option;  // 0: not set
    int32_t capacity;
  };
  for (const Case &c : {Case{0, 1024}, Case{100, 1024}, Case{1024, 1024}, Case{4096, 4096}}) {
    if (c.option != 0) opts_.num("SQLLOGSIZE", c.option);
    sqllog_t *log = nullptr;
    ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &log), 0);
    EXPECT_EQ(log->capacity, c.capacity) << c.option;
    log->close(log);
  }
}

TEST_F(SqlLog, MemoryLogOverflowEndsTheTextWithMessage708) {
  sqllog_t *log = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &log), 0);
  ASSERT_EQ(log->capacity, 1024);
  // 64 lines of 15 characters and their new-lines fill the log exactly (1024 bytes).
  std::string expect;
  for (int i = 0; i < 64; i++) {
    char line[16];
    std::snprintf(line, sizeof line, "line %010d", i);
    log->write(log, 0, line, 15);
    expect += std::string(line) + "\n";
  }
  EXPECT_EQ(log->length, 1024);
  EXPECT_EQ(log->error, 0);
  log->write(log, 0, "one too many", 12);  // accepted nowhere but the server log
  EXPECT_EQ(log->error, 1);
  EXPECT_EQ(log->length, 1024);
  int32_t n = 0;
  std::string got = take(log, nullptr, 0, &n);
  EXPECT_EQ(got, expect + msgtext(708, "MEMORY", 1));
  EXPECT_EQ(n, static_cast<int32_t>(got.size()) + 1);
  // Taking the text empties the log and clears the error.
  EXPECT_EQ(log->error, 0);
  EXPECT_EQ(take(log, nullptr, 0, &n), "");
  EXPECT_EQ(n, 1);  // a lone NUL
  log->close(log);
}

TEST_F(SqlLog, AMemoryLineThatOnlyPartlyFitsSetsTheError) {
  sqllog_t *log = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &log), 0);
  std::string big(1000, 'x');
  log->write(log, 0, big.data(), 1000);
  EXPECT_EQ(log->error, 0);
  log->write(log, 0, std::string(50, 'y').data(), 50);  // 23 of its 50 bytes fit
  EXPECT_EQ(log->error, 1);
  std::string got = take(log);
  EXPECT_EQ(got, big + "\n" + std::string(23, 'y') + msgtext(708, "MEMORY", 1));
  log->close(log);
}

TEST_F(SqlLog, GetTextAppendsTheExtraTextAndItsNul) {
  sqllog_t *mem = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &mem), 0);
  opts_.text("WORKPATH", a());
  sqllog_t *file = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &file), 0);
  int32_t n = -1;
  // Empty logs: the memory form hands out a lone NUL (1), the file form nothing (0).
  EXPECT_EQ(take(mem, nullptr, 0, &n), "");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(take(file, nullptr, 0, &n), "");
  EXPECT_EQ(n, 0);
  for (sqllog_t *log : {mem, file}) {
    log->write(log, 0, "a note", 6);
    log->write(log, 0, "ends itself\n", 12);
    log->write(log, 0, "", 0);  // an empty text counts as one without a new-line
    EXPECT_EQ(take(log, "EXTRA", 5, &n), "a note\nends itself\n\n\nEXTRA") << log->name;
    EXPECT_EQ(n, 27);
    EXPECT_EQ(take(log, "tail", 4, &n), "\ntail");  // an empty log still gets the extra text
    EXPECT_EQ(take(log, "ignored", 0, &n), "");
  }
  // Text that needs more than the memory log holds comes back whole in a larger buffer.
  std::string big(1000, 'q');
  mem->write(mem, 0, big.data(), 1000);
  std::string extra(3000, 'e');
  EXPECT_EQ(take(mem, extra.data(), 3000), big + "\n\n" + extra);
  EXPECT_GE(mem->capacity, 1000 + 1 + 1 + 3000 + 1);
  mem->close(mem);
  file->close(file);
}

TEST_F(SqlLog, FileLogsInOneDirectoryGetDistinctNamesAndMode0600) {
  opts_.text("WORKPATH", a());
  mode_t old = umask(0);  // the mode is the log's own, not what the umask leaves of a wider one
  std::vector<sqllog_t *> logs(5);
  std::set<std::string> names;
  for (auto &l : logs) {
    ASSERT_EQ(sqllogopen(SQLLOG_FILE, &l), 0);
    names.insert(l->path);
    struct stat st {};
    ASSERT_EQ(stat(l->path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << l->path;
    std::string base = fs::path(l->path).filename().string();
    char pid[9];
    std::snprintf(pid, sizeof pid, "%8.8X", static_cast<unsigned>(getpid()));
    EXPECT_EQ(base.rfind(std::string("vornlog_") + pid + ".", 0), 0u) << base;
    EXPECT_EQ(base.size(), 8u + 8u + 1u + 8u) << base;
  }
  umask(old);
  EXPECT_EQ(names.size(), 5u);
  for (auto *l : logs) l->close(l);
  EXPECT_TRUE(files(a()).empty());  // none kept: all deleted
}

TEST_F(SqlLog, AnExistingNameTakesTheNextSequenceNumber) {
  opts_.text("WORKPATH", a());
  sqllog_t *first = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &first), 0);
  // Plant files under the next few names the counter will give.
  std::string p = first->path;
  unsigned pid = 0, seq = 0;
  ASSERT_EQ(std::sscanf(fs::path(p).filename().c_str(), "vornlog_%8X.%8X", &pid, &seq), 2);
  for (unsigned k = 1; k <= 3; k++) {
    char name[64];
    std::snprintf(name, sizeof name, "vornlog_%8.8X.%8.8X", pid, seq + k);
    std::ofstream(fs::path(a()) / name) << "planted";
  }
  sqllog_t *second = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &second), 0);
  unsigned seq2 = 0;
  ASSERT_EQ(std::sscanf(fs::path(second->path).filename().c_str(), "vornlog_%*8X.%8X", &seq2), 1);
  EXPECT_GT(seq2, seq + 3);
  second->close(second);
  first->close(first);
  EXPECT_EQ(files(a()).size(), 3u);  // the planted files untouched
}

// The local file vector's open, failing with ENOSPC for paths under one directory.
std::string g_fulldir;
int (*g_realopen)(const char *, int, int) = nullptr;
int open_fulldir(const char *path, int flags, int mode) {
  if (std::string(path).rfind(g_fulldir, 0) == 0) {
    errno = ENOSPC;
    return -1;
  }
  return g_realopen(path, flags, mode);
}

TEST_F(SqlLog, AFullDiskInTheLastDirectoryMovesToThePreviousOne) {
  opts_.text("WORKPATH", "(\"" + a() + "\" \"" + b() + "\")");
  g_realopen = hslocalops.open;
  g_fulldir = b() + "/";
  hslocalops.open = open_fulldir;
  sqllog_t *log = nullptr;
  hs_rc_t rc = sqllogopen(SQLLOG_FILE, &log);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(log->path).rfind(a() + "/", 0), 0u) << log->path;
  log->close(log);
  // Both full: no log.
  g_fulldir = dir_.string() + "/";
  rc = sqllogopen(SQLLOG_FILE, &log);
  hslocalops.open = g_realopen;
  EXPECT_EQ(rc, hs_rc(0x80000229));
  EXPECT_EQ(log, nullptr);
  // Nothing full: the last directory is the one used.
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &log), 0);
  EXPECT_EQ(std::string(log->path).rfind(b() + "/", 0), 0u) << log->path;
  log->close(log);
}

TEST_F(SqlLog, DirectoriesComeFromWorkpathElseTmpdir) {
  const char *had = std::getenv("TMPDIR");
  std::string old = had != nullptr ? had : "";
  setenv("TMPDIR", b().c_str(), 1);
  sqllog_t *log = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &log), 0);  // WORKPATH not set
  EXPECT_EQ(std::string(log->path).rfind(b() + "/", 0), 0u) << log->path;
  log->close(log);
  opts_.text("WORKPATH", a());
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &log), 0);
  EXPECT_EQ(std::string(log->path).rfind(a() + "/", 0), 0u) << log->path;
  log->close(log);
  if (had != nullptr)
    setenv("TMPDIR", old.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST_F(SqlLog, KeptFilesStayAndTheLogGoesOnInANewFile) {
  opts_.text("WORKPATH", a());
  sqllog_t *log = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &log), 0);
  int32_t v = -1;
  EXPECT_EQ(log->getopt(log, SQLLOG_OPT_KEEP, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(log->setopt(log, SQLLOG_OPT_KEEP, 1), 0);
  EXPECT_EQ(log->getopt(log, SQLLOG_OPT_KEEP, &v), 0);
  EXPECT_EQ(v, 1);
  std::string kept = log->path;
  log->write(log, 0, "a long first statement's notes", 30);
  EXPECT_EQ(take(log), "a long first statement's notes\n");
  // The kept file holds its text whole; later lines go to another file and never overwrite it.
  EXPECT_EQ(slurp(kept), "a long first statement's notes\n");
  EXPECT_NE(std::string(log->path), kept);
  log->write(log, 0, "short", 5);
  EXPECT_EQ(slurp(kept), "a long first statement's notes\n");
  EXPECT_EQ(take(log), "short\n");
  // The new file is not kept: it is cut when read and deleted at close; the kept one stays.
  std::string second = log->path;
  EXPECT_EQ(fs::file_size(second), 0u);
  log->close(log);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(second));
  // Kept at close: the file stays with what it holds.
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &log), 0);
  std::string third = log->path;
  log->write(log, 0, "left behind", 11);
  EXPECT_EQ(log->setopt(log, SQLLOG_OPT_KEEP, 1), 0);
  log->close(log);
  EXPECT_EQ(slurp(third), "left behind\n");
}

TEST_F(SqlLog, ShortenAndOtherOptions) {
  opts_.text("WORKPATH", a());
  sqllog_t *mem = nullptr, *file = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &mem), 0);
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &file), 0);
  for (sqllog_t *log : {mem, file}) {
    log->write(log, 0, "0123456789", 10);
    int32_t v = 0;
    EXPECT_EQ(log->getopt(log, SQLLOG_OPT_LENGTH, &v), 0);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(log->setopt(log, SQLLOG_OPT_LENGTH, 4), 0);
    EXPECT_EQ(log->setopt(log, SQLLOG_OPT_LENGTH, 40), 0);  // never lengthens
    EXPECT_EQ(log->getopt(log, SQLLOG_OPT_LENGTH, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(log->setopt(log, 3, 0), hs_rc(0x8001000B));
    EXPECT_EQ(log->getopt(log, 0, &v), hs_rc(0x8001000B));
    EXPECT_EQ(take(log), "0123");
  }
  EXPECT_EQ(fs::file_size(file->path), 0u);
  mem->close(mem);
  file->close(file);
}

TEST_F(SqlLog, CopyMovesTheTextAndReportsAnOverflowWith709) {
  sqllog_t *worker = nullptr, *conn = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &worker), 0);
  opts_.num("SQLLOGSIZE", 8192);  // the connection's log holds what the worker's lost
  ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &conn), 0);
  worker->write(worker, 0, "from the worker", 15);
  EXPECT_EQ(worker->copy(worker, conn), 0);
  EXPECT_EQ(worker->length, 0);
  std::string fill(1100, 'z');
  worker->write(worker, 0, fill.data(), 1100);  // overflows
  EXPECT_EQ(worker->copy(worker, conn), 0);
  EXPECT_EQ(worker->error, 0);
  std::string got = take(conn);
  EXPECT_EQ(got.substr(0, 16), "from the worker\n");
  EXPECT_EQ(got.substr(16, 1024), std::string(1024, 'z')) << got;
  EXPECT_NE(got.find(msgtext(709, nullptr, 1024)), std::string::npos) << got;
  EXPECT_EQ(conn->error, 0);
  worker->close(worker);
  conn->close(conn);
}

TEST_F(SqlLog, AFailedFileWriteIsReportedOnceAndEndsTheText) {
  opts_.text("WORKPATH", a());
  sqllog_t *log = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_FILE, &log), 0);
  log->write(log, 0, "good line", 9);
  hsfailwrites(1);  // the next local write fails with EIO
  log->write(log, 0, "lost line", 9);
  hsfailwrites(0);
  EXPECT_EQ(log->error, EIO);
  EXPECT_EQ(log->reported, 1);
  std::string got = take(log);
  EXPECT_EQ(got.substr(0, 10), "good line\n");
  EXPECT_NE(got.find(msgtext(708, log->name, EIO)), std::string::npos) << got;
  EXPECT_EQ(log->error, 0);
  log->close(log);
}

TEST_F(SqlLog, AnAttachedLogCapturesTheThreadsPrintLines) {
  std::vector<std::string> outer;
  xp_sink_t oldfn = nullptr;
  void *olduser = nullptr;
  xpsinkget(&oldfn, &olduser);
  auto keep = [](void *user, int, const char *text, int32_t len) {
    static_cast<std::vector<std::string> *>(user)->emplace_back(text, static_cast<size_t>(len));
  };
  (void)xpsinkset(keep, &outer);
  sqllog_t *log = nullptr;
  ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &log), 0);
  log->attach(log);
  log->attach(log);  // attaching twice keeps the sink it replaced
  xpnote("NOTE: %d rows", 12);
  xpprintf("second");
  log->detach(log);
  xpnote("after detach");
  EXPECT_EQ(take(log), "NOTE: 12 rows\nsecond\n");
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0], " after detach");
  // Close detaches a log that still owns the sink.
  log->attach(log);
  log->close(log);
  xpnote("back");
  EXPECT_EQ(outer.size(), 2u);
  (void)xpsinkset(oldfn, olduser);
}

}  // namespace
