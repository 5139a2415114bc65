// The cleanup walker over the host layer's Hadoop stand-in: the reader's names and directory flags, its end
// and its refusal without a connection, and walks that hand the entries and their flags to a rule; the
// Hadoop set-up's kernel properties, read back, and the connection they lead to.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clean.h"
#include "clnrun.h"
#include "dafile.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hskernel.h"
#include "hskpool.h"
#include "hsnls.h"
#include "hsnlsops.h"
#include "winiowrap.h"

namespace {

using namespace clntest;

// What a rule saw of one entry.
struct Seen {
  int dirfd;
  std::string dir, name;
  // The last two fields copy the globals entry_isdir and scan_hadoop as they stand during the
  // call, because a later entry or walk changes them.
  int32_t namelen, isdir, hadoop;
};
std::vector<Seen> seen;
int stop_after = 0;  // the rule stops the walk at this call (0: never)

// Matches the rule signature WalkDirectory calls. The directory is copied by its length, since the
// pointer may run on past it: "/work/" passed with length 5 is stored as "/work".
int record(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen) {
  seen.push_back({dirfd, std::string(dir, static_cast<size_t>(dirlen)), name, namelen, entry_isdir, scan_hadoop});
  // The entry is stored before the comparison, so the count is at least 1 here: a stop_after of 1
  // ends the walk at the first entry, and 0 can't match.
  return static_cast<int>(seen.size()) == stop_after ? 1 : 0;
}

// Gives each test a connection whose file system root is a fresh scratch directory, so "/a.txt" on
// the service and root / "a.txt" on disk are the same file.
class CleanHadoopDir : public testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before every test, but the initialiser of a function-local static runs once per
    // process, so the host layer is started only by the first test.
    static const bool started = [] {
      hsgblinit();
      WINinit();
      hsfileinit(0);
      return true;
    }();
    (void)started;
    // A fatal failure here skips the test body but not TearDown, which is why conn starts as null
    // and is tested before the disconnect.
    ASSERT_NE(hshdfsservice(), nullptr) << "the kernel's Hadoop service";
    ASSERT_EQ(hshdfsconnect(root.dir.c_str(), &conn), HS_OK);
    seen.clear();
    stop_after = 0;
  }
  void TearDown() override {
    // The walk tests point this global at conn. It is cleared before the disconnect so that no
    // later test finds a closed connection in it.
    cln_hconn = nullptr;
    if (conn != nullptr) conn->ops->disconnect(conn);
  }
  // A file made through the service, as a server on the cluster makes it.
  void make(const char16_t *path) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // fails later at the missing entry.
    qv_hstream_t *s = nullptr;
    ASSERT_EQ(conn->ops->open(conn, path, QVH_O_WRITE, 0, 0, 0, &s), QVH_OK);
    ASSERT_EQ(conn->ops->write(s, "x", 1), QVH_OK);
    ASSERT_EQ(conn->ops->close(s), QVH_OK);
  }
  // Every entry ReadHadoopDir gives for the directory, with its flag, until it stops; the status that ended it.
  std::map<std::string, int32_t> readall(const char *dir, hs_rc_t *last) {
    std::map<std::string, int32_t> out;
    da_dirscan_t *scan = nullptr;
    EXPECT_EQ(daopendir(nullptr, dir, &scan, conn), HS_OK) << dir;
    // The bound keeps a reader that never reports its end from hanging the test. In that case
    // *last stays HS_OK and the caller's check for the end status fails.
    for (int i = 0; i < 100; ++i) {
      char *name = nullptr;
      int32_t len = -1, isdir = 7;  // a flag left unset shows as 7
      *last = ReadHadoopDir(scan, conn, &name, &len, &isdir);
      if (*last != HS_OK) {
        EXPECT_EQ(name, nullptr);
        break;
      }
      EXPECT_EQ(len, static_cast<int32_t>(std::strlen(name))) << name;
      // emplace reports false for a key already in the map, so an entry given twice is caught here
      // rather than silently merged.
      EXPECT_TRUE(out.emplace(name, isdir).second) << "given twice: " << name;
      // Each successful call hands over a name that the caller must release with free.
      std::free(name);
    }
    daclosedir(nullptr, scan);
    return out;
  }

  Scratch root;
  qv_hconn_t *conn = nullptr;
};

// A tree made partly through the service and partly on disk, non-ASCII names included.
TEST_F(CleanHadoopDir, ReaderGivesEveryNameWithItsFlag) {
  make(u"/a.txt");
  ASSERT_EQ(conn->ops->mkdirs(conn, u"/vornmapr_1/vornmapr_2"), QVH_OK);
  make(u"/vornmapr_1/inner");
  write(root / "disk file");
  // The two bytes C3 A9 are one character in UTF-8. The name must come back byte for byte, with
  // its length counted in bytes: 9 for these 8 characters.
  write(root / "caf\xc3\xa9.log");
  ASSERT_EQ(mkdir((root / "sub").c_str(), 0700), 0);

  hs_rc_t last = 0;
  // Comparing maps leaves the order of the entries open, as a directory listing promises none.
  const std::map<std::string, int32_t> want = {
      {"a.txt", 0}, {"vornmapr_1", 1}, {"disk file", 0}, {"caf\xc3\xa9.log", 0}, {"sub", 1}};
  EXPECT_EQ(readall("/", &last), want);
  EXPECT_EQ(last, hs_rc(518));

  const std::map<std::string, int32_t> inner = {{"vornmapr_2", 1}, {"inner", 0}};
  EXPECT_EQ(readall("/vornmapr_1", &last), inner) << "names come without their directory";
  EXPECT_EQ(last, hs_rc(518));

  // Made only after the root has been listed, otherwise it would have to appear in the expected
  // entries above.
  ASSERT_EQ(mkdir((root / "empty").c_str(), 0700), 0);
  EXPECT_TRUE(readall("/empty", &last).empty());
  EXPECT_EQ(last, hs_rc(518));
}

TEST_F(CleanHadoopDir, ReaderEndsAndNeedsAConnection) {
  make(u"/only");
  da_dirscan_t *scan = nullptr;
  ASSERT_EQ(daopendir(nullptr, "/", &scan, conn), HS_OK);
  char *name = nullptr;
  int32_t len = -1, isdir = 7;
  // Without a connection the call must leave its outputs alone: name stays null and isdir keeps
  // the 7 it was given.
  EXPECT_EQ(ReadHadoopDir(scan, nullptr, &name, &len, &isdir), hs_rc(0x80000220));
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(isdir, 7);
  ASSERT_EQ(ReadHadoopDir(scan, conn, &name, &len, &isdir), HS_OK) << "a refused call takes no entry";
  EXPECT_STREQ(name, "only");
  EXPECT_EQ(len, 4);
  EXPECT_EQ(isdir, 0);
  std::free(name);
  name = nullptr;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ReadHadoopDir(scan, conn, &name, &len, &isdir), hs_rc(518)) << "the end stays the end";
    EXPECT_EQ(name, nullptr);
  }
  daclosedir(nullptr, scan);
}

TEST_F(CleanHadoopDir, NextEntryStripsTheDirectoryAndSetsTheFlag) {
  ASSERT_EQ(conn->ops->mkdirs(conn, u"/d/sub"), QVH_OK);
  make(u"/d/f");
  hs_dirscan_t scan{};
  ASSERT_EQ(hsopendir(nullptr, u"/d", &scan, conn), HS_OK);
  std::map<std::u16string, int32_t> got;
  for (int i = 0; i < 10; ++i) {
    // Reset on every round, so the 0 expected at the end must have been written by the final call
    // and is not left over from the entry before.
    int32_t isdir = 7;
    const int32_t n = NextHadoopEntry(&scan, &isdir);
    if (n == 0) {
      EXPECT_EQ(isdir, 0);
      break;
    }
    // The result counts 16-bit units without the terminator, so for "sub" n is 3 and name[3] must
    // be 0.
    EXPECT_EQ(scan.name[n], 0) << "NUL-terminated";
    got.emplace(std::u16string(scan.name, static_cast<size_t>(n)), isdir);
  }
  EXPECT_EQ(got, (std::map<std::u16string, int32_t>{{u"sub", 1}, {u"f", 0}}));
  hsdirclose(nullptr, &scan);
}

TEST_F(CleanHadoopDir, WalkHandsEntriesToTheRuleWithTheirFlags) {
  ASSERT_EQ(conn->ops->mkdirs(conn, u"/work/vornmapr_7"), QVH_OK);
  make(u"/work/plain");
  write(root / "work/vornlog_1");
  // WalkDirectory has no connection parameter; a Hadoop walk takes it from this global, which must
  // be set first.
  cln_hconn = conn;

  const std::string dir = "/work/";
  // The last argument selects Hadoop with 1 and the local file system with 0. Length 5 leaves the
  // final slash of "/work/" out.
  ASSERT_EQ(WalkDirectory(dir.c_str(), 5, record, 1), 0) << "the rule sees the path as passed, by its length";
  std::map<std::string, int32_t> flags;
  for (const Seen &s : seen) {
    EXPECT_EQ(s.dirfd, -1);
    EXPECT_EQ(s.dir, "/work");
    EXPECT_EQ(s.namelen, static_cast<int32_t>(s.name.size()));
    EXPECT_EQ(s.hadoop, 1);
    flags.emplace(s.name, s.isdir);
  }
  // Counted on the vector as well, because the map would hide an entry handed over twice.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(flags, (std::map<std::string, int32_t>{{"vornmapr_7", 1}, {"plain", 0}, {"vornlog_1", 0}}));

  seen.clear();
  stop_after = 1;
  EXPECT_EQ(WalkDirectory("/work", 5, record, 1), 0) << "a rule that stops the walk still gives 0";
  EXPECT_EQ(seen.size(), 1u);

  // A local walk after it clears the flag, also for a directory.
  seen.clear();
  stop_after = 0;
  // The same three entries reached by their path on disk. vornmapr_7 is still a directory, yet its
  // flag must now be 0 where the Hadoop walk gave 1.
  const std::string local = root / "work";
  EXPECT_EQ(WalkDirectory(local.c_str(), static_cast<int32_t>(local.size()), record, 0), 0);
  EXPECT_EQ(seen.size(), 3u);
  for (const Seen &s : seen) {
    EXPECT_EQ(s.isdir, 0) << s.name;
    EXPECT_EQ(s.hadoop, 0);
  }
}

TEST_F(CleanHadoopDir, WalkOfAnEmptyOrMissingDirectory) {
  ASSERT_EQ(conn->ops->mkdirs(conn, u"/empty"), QVH_OK);
  cln_hconn = conn;
  EXPECT_EQ(WalkDirectory("/empty", 6, record, 1), 0);
  EXPECT_TRUE(seen.empty());

  testing::internal::CaptureStdout();
  const int rc = WalkDirectory("/missing", 8, record, 1);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  // The service's own journal lines go to standard output too; the walker's line is one of its own.
  const std::string head = "Unable to access directory /missing: Reason=";
  const size_t at = out.rfind(head);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << out;
  const size_t end = out.find('\n', at);
  ASSERT_NE(end, std::string::npos) << "the line ends with a new-line";
  // The line must end beyond the head itself, so at least one character of reason is required
  // without fixing its wording.
  EXPECT_GT(end, at + head.size()) << "a reason follows";
  EXPECT_TRUE(seen.empty());
}

// A kernel property's value as 16-bit text or as bytes.
std::u16string prop16(const char *name) {
  char16_t buf[600] = {};
  // The length is in bytes both ways: going in it is the room, less one 16-bit unit so the text
  // stays terminated; coming out it is the size, halved below. "/opt/hadoop/jars" gives 32 bytes,
  // so 16 units.
  size_t len = sizeof buf - 2;
  if (hskgetprop(name, std::strlen(name), buf, &len) != QV_OK) return u"(none)";
  return std::u16string(buf, len / 2);
}
std::string prop8(const char *name) {
  char buf[600] = {};
  size_t len = sizeof buf;
  if (hskgetprop(name, std::strlen(name), buf, &len) != QV_OK) return "(none)";
  return std::string(buf, len);
}
// Widens byte by byte, which is right only for ASCII text such as the scratch paths used here.
std::u16string wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

TEST(CleanHadoopEnv, SetupSetsThePropertiesTheConnectionReads) {
  // This test doesn't use the fixture, so it can't rely on the fixture having started the host
  // layer.
  hsgblinit();
  WINinit();
  hsfileinit(0);
  Scratch s;
  const std::string root = s / "fs", conf = s / "conf";
  write(root + "/hd1/f");
  write(conf + "/core-site.xml",
        "<configuration><property><name>fs.defaultFS</name><value>file:" + root + "</value></property></configuration>");
  // The set-up works on globals shared by the whole process; both are copied here and put back at
  // the end.
  const cln_opts_t saved = cln_opts;
  const cln_hadoop_t saved_hadoop = cln_hadoop;
  // With these variables gone, the jar path and the Java options can only come from the settings
  // below.
  unsetenv("ZOR_HADOOP_JAR_PATH");
  unsetenv("JREOPTIONS");
  cln_opts.hadoopcfg = conf.c_str();
  cln_opts.hadoopjar = "/opt/hadoop/jars";
  cln_opts.jreoptions = "-Xmx1g -Dvorn.x=y";
  testing::internal::CaptureStdout();
  ASSERT_EQ(SetupHadoopEnv(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(prop16("OSENV.ZOR_HADOOP_CONFIG_PATH"), wide(conf));
  EXPECT_EQ(prop16("OSENV.ZOR_HADOOP_JAR_PATH"), u"/opt/hadoop/jars");
  EXPECT_EQ(prop8("QVJNI.JREOPTIONS"), "-Xmx1g -Dvorn.x=y");
  EXPECT_NE(cln_hadoop.pool, nullptr);
  EXPECT_NE(cln_hadoop.journal, nullptr);
  EXPECT_NE(cln_hadoop.transcoder, nullptr);

  // The connection takes the configuration directory from the property, not from the settings.
  cln_opts.hadoopcfg = "/nowhere";
  ASSERT_EQ(HadoopConnect(), 0);
  ASSERT_NE(cln_hconn, nullptr);
  da_dirscan_t *scan = nullptr;
  ASSERT_EQ(daopendir(nullptr, "/hd1", &scan, cln_hconn), HS_OK);
  char *name = nullptr;
  int32_t len = 0, isdir = 0;
  ASSERT_EQ(ReadHadoopDir(scan, cln_hconn, &name, &len, &isdir), HS_OK);
  EXPECT_STREQ(name, "f");
  std::free(name);
  daclosedir(nullptr, scan);
  HadoopDisconnect();
  EXPECT_EQ(cln_hconn, nullptr);

  // A value known nowhere: the warning names it and the try's objects are not kept; the environment fills in.
  cln_opts.hadoopjar = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(SetupHadoopEnv(), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: Cannot access Hadoop without either Hadoop environment variables,\n"
            "         vornclean Hadoop startup options, or libname/server parm Hadoop options.\n"
            "         See VORN Install Documentation for information on setting up Hadoop environment.\n"
            "         Hadoop jar path missing.\n");
  setenv("ZOR_HADOOP_JAR_PATH", "/env/jars", 1);
  testing::internal::CaptureStdout();
  // Only the variable has changed since the refused try, so a failed set-up doesn't block a later
  // one. The settings still name /nowhere: set-up needs a configuration path but doesn't connect
  // with it.
  EXPECT_EQ(SetupHadoopEnv(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(prop16("OSENV.ZOR_HADOOP_JAR_PATH"), u"/env/jars");
  unsetenv("ZOR_HADOOP_JAR_PATH");
  // Releases what the last successful set-up made, before the saved copy overwrites the pointers
  // to it.
  hsnlsconvfree(hsnlssess(), cln_hadoop.transcoder);
  hskjournaldel(cln_hadoop.journal);
  hskpooldel(cln_hadoop.pool);
  cln_opts = saved;
  cln_hadoop = saved_hadoop;
}

}  // namespace
