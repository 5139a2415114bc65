// The restore program run as a user would, as a child process: command lines that end before any file is
// read, and the -t listing of a series of backup files made by the backup program's writers (oldest stamp
// first, other names of the directory left alone), with no server running; a file with a wrong header is
// skipped, a file whose ACL record claims more bytes than it holds ends the run. The ACL restore into a
// directory: contents exact, existing files kept without -aforce and overwritten with it, names that would
// reach outside the directory refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../hp/tests/hpstest.h"
#include "rschild.h"
#include "bk.h"
#include "dapub.h"
#include "hsglobal.h"
#include "rs.h"

namespace {

using Result = rs_result_t;

Result run(const std::vector<std::string> &more) {
  static int n = 0;
  const std::string out = hpstest::scratch("rsout") + "/out" + std::to_string(n++);
  return rschild(hpstest::bindir() + "/vornrstr", more, out);
}

// The output after the banner (the banner's lines carry the build's version and date).
std::string body(const std::string &out) {
  const size_t at = out.find("\n\n***** VORN Backup file: ");
  return at == std::string::npos ? out : out.substr(at);
}

void setname(int16_t *len, char *field, int width, const std::string &name) {
  *len = static_cast<int16_t>(name.size());
  std::memset(field, ' ', static_cast<size_t>(width));
  std::memcpy(field, name.data(), name.size());
}

bk_coldesc_t column(const std::string &name, int32_t type, int32_t length, int32_t offset) {
  bk_coldesc_t c;
  std::memset(&c, 0, sizeof c);
  c.type = type;
  c.length = length;
  c.offset = offset;
  setname(&c.namelen, c.name, 32, name);
  return c;
}

// The date-time of a calendar time (universal time fields as the wall clock), in seconds from 1960.
double stamp(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<double>(timegm(&tm)) + 315619200.0;
}

struct Table {
  std::string name;
  bool full;
  int64_t rows;
  int32_t incseq;
  double lastfull;
};

// Writes a backup file `name` in `dir` as the backup program does: the header, the ACL records (name and
// content) and one section per table (K, S and the three hidden columns; one index for a full one).
void make(const std::string &dir, const std::string &name, double when, const std::vector<std::string> &acls,
          const std::vector<Table> &tables, int32_t magic = BK_MAGIC, int32_t aclsize = -1) {
  bk_file_t f;
  ASSERT_EQ(bkopenfile(name, dir, 0, true, &f), 0);
  int64_t pos = f.datastart();
  bk_hdr_t h;
  std::memset(&h, 0, sizeof h);
  ASSERT_EQ(bkwrite(&f, &h, sizeof h, &pos), 0);
  for (const std::string &a : acls) {
    const int32_t len = static_cast<int32_t>(a.size() + 1);
    const std::string content = "content of " + a;
    const int32_t size = aclsize >= 0 ? aclsize : static_cast<int32_t>(content.size());
    ASSERT_EQ(bkwrite(&f, &len, 4, &pos), 0);
    ASSERT_EQ(bkwrite(&f, a.c_str(), len, &pos), 0);
    ASSERT_EQ(bkwrite(&f, &size, 4, &pos), 0);
    ASSERT_EQ(bkwrite(&f, content.data(), static_cast<int64_t>(content.size()), &pos), 0);
  }
  h.firstent = pos;
  for (const Table &t : tables) {
    bk_section_t s;
    std::memset(&s.ent, 0, sizeof s.ent);
    std::memset(&s.attr, 0, sizeof s.attr);
    s.ent.version = BK_ENTVERSION;
    setname(&s.ent.namelen, s.ent.name, 32, t.name);
    s.ent.created = stamp(2026, 1, 1, 0, 0, 0);
    s.ent.lastfull = t.lastfull;
    s.ent.incseq = t.incseq;
    s.ent.rowlen = 33;
    s.ent.full = t.full ? 1 : 0;
    s.cols = {column("K", 1, 8, 0), column("S", 2, 8, 8), column("_BK0001_", 1, 8, 16), column("_BK0003_", 1, 8, 24),
              column("_BK0002_", 2, 1, 32)};
    s.ent.ncols = 5;
    s.ent.bk1 = 2;
    s.ent.bk2 = 4;
    s.ent.bk3 = 3;
    if (t.full) {
      bk_section_t::index_t x;
      std::memset(&x.desc, 0, sizeof x.desc);
      setname(&x.desc.namelen, x.desc.name, 32, "K");
      bk_keyname_t kn;
      setname(&kn.len, kn.name, 32, "K");
      x.keys.push_back(kn);
      x.desc.nkeys = 1;
      s.indexes.push_back(x);
      s.ent.nidx = 1;
    }
    bk_blockwriter_t bw;
    ASSERT_EQ(bkblkinit(&bw, &f, &pos, 33), 0);
    s.ent.rowsperblk = bw.rowsperblk;
    ASSERT_EQ(bkwritehead(&f, &s, &pos), 0);
    for (int64_t i = 0; i < t.rows; ++i) {
      std::string r(33, ' ');
      const double k = static_cast<double>(i);
      std::memcpy(&r[0], &k, 8);
      r[32] = 0;
      ASSERT_EQ(bkblkadd(&bw, r.data()), 0);
    }
    ASSERT_EQ(bkblkflush(&bw), 0);
    s.ent.rows = bw.rows;
    ASSERT_EQ(bkwriteend(&f, &s, pos), 0);
  }
  h.magic = magic;
  h.version = BK_VERSION;
  h.ntables = static_cast<int32_t>(tables.size());
  h.datetime = when;
  std::memcpy(h.systype, BK_SYSTYPE, 8);
  h.nacls = static_cast<int32_t>(acls.size());
  pos = f.datastart();
  ASSERT_EQ(bkwrite(&f, &h, sizeof h, &pos), 0);
  bkclosefile(&f, false);
}

class RsProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(dainit(), 0);
  }
};

TEST_F(RsProgram, CommandLinesThatEndBeforeAnyFile) {
  Result r = run({"-help"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("USAGE: vornrstr -d <dom> [-proj <dir>] -h <host> {-f <fullfile> | -e <extfile>}\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    table table ..  specific list of tables to restore\n\n"), std::string::npos) << r.out;
  r = run({"-v"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR:    option -v (verify) is no longer supported\n"), std::string::npos) << r.out;
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {{"-d", "D", "-h", "H", "-f", "x.0.0.0.vorn9", "-a", "-aforce"}, 2},  // -a with -aforce
      {{"-d", "D", "-h", "H"}, 2},                                          // no file option
      {{"-d", "D", "-h", "H", "-f", "a", "-e", "b"}, 2},                    // both
      {{"-h", "H", "-f", "a"}, 2},                                          // no -d without -t
      {{"-d", "D", "-f", "a"}, 2},                                          // no -h without -t
      {{"-t", "-d", "D", "-f", "a"}, 2},                                    // -t with -d
      {{"-t", "-aonly", "-f", "a"}, 2},                                     // -t with -aonly
      {{"-t", "-f", "a", "T1"}, 2},                                         // -t with a table list
      {{"-t", "-f"}, 1},                                                    // a missing value
  };
  for (const Case &c : cases) {
    r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.size() << " " << r.out;
    EXPECT_NE(r.out.find("USAGE: vornrstr "), std::string::npos) << r.out;
  }
  EXPECT_NE(run({"-t", "-f"}).out.find("Missing argument value for option -f\n"), std::string::npos);
  // A -f name without the backup file's suffix names no file.
  r = run({"-t", "-f", "/nowhere/b_BK_x"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR:    '/nowhere/b_BK_x' is an invalid backup file path\n"), std::string::npos) << r.out;
  // A restore into a domain is not built: nothing is connected, the password shows nowhere.
  r = run({"-d", "D", "-h", "127.0.0.1", "-s", "1", "-p", "Secret99", "-f", "/nowhere/b.0.0.0.vorn9"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("WARNING:  VORN Restore TERMINATED due to unrecoverable error."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Secret99"), std::string::npos) << r.out;
}

TEST_F(RsProgram, ListingOfASeriesComesOldestFirst) {
  const std::string dir = hpstest::scratch("rsseries");
  const double d1 = stamp(2026, 3, 1, 10, 0, 0), d2 = stamp(2026, 3, 2, 11, 30, 5), d3 = stamp(2026, 3, 12, 9, 5, 59);
  // The newest first on disk, so that the order comes from the names.
  ASSERT_NO_FATAL_FAILURE(make(dir, "ser_BK_0000000000000300", d3, {}, {{"T1", false, 3, 3, d1}}));
  ASSERT_NO_FATAL_FAILURE(make(dir, "ser_BK_0000000000000100", d1, {".aclt.mdf.0.0.0.vorn9", ".aclt.dpf.0.0.0.vorn9"},
                               {{"T1", true, 1000, 1, d1}, {"T2", true, 0, 1, d1}}));
  ASSERT_NO_FATAL_FAILURE(make(dir, "ser_BK_0000000000000200", d2, {}, {{"T1", false, 10, 2, d1}}));
  // Names of the directory that are not of the series: another series, another case, a longer stamp.
  ASSERT_NO_FATAL_FAILURE(make(dir, "sea_BK_0000000000000150", d2, {}, {}));
  ASSERT_NO_FATAL_FAILURE(make(dir, "SER_BK_0000000000000150", d2, {}, {}));
  ASSERT_NO_FATAL_FAILURE(make(dir, "ser_BK_00000000000001500", d2, {}, {}));
  Result r = run({"-t", "-e", dir + "/ser"});
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string golden =
      "\n\n***** VORN Backup file: " + dir + "/ser_BK_0000000000000100.0.0.0.vorn9\n"
      "  Backup system type was NT      \n"
      "  Backup was done on Sun Mar  1 10:00:00 2026\n"
      "  Contains 2 ACL files\n"
      "  Contains 2 Tables\n\n"
      "Domain ACL files:\n"
      "     .aclt.mdf.0.0.0.vorn9\n"
      "     .aclt.dpf.0.0.0.vorn9\n\n"
      "\n  Table Name:  T1\n"
      "  +--Last Full Backup Date:  Sun Mar  1 10:00:00 2026\n"
      "  +--Number of columns: 2\n"
      "  +--Number of Rows Backed Up: 1000\n"
      "  +--Type of Backup:  Full\n"
      "  +----Number of Indexes: 1\n"
      "\n  Table Name:  T2\n"
      "  +--Last Full Backup Date:  Sun Mar  1 10:00:00 2026\n"
      "  +--Number of columns: 2\n"
      "  +--Number of Rows Backed Up: 0\n"
      "  +--Type of Backup:  Full\n"
      "  +----Number of Indexes: 1\n"
      "\n\n***** VORN Backup file: " + dir + "/ser_BK_0000000000000200.0.0.0.vorn9\n"
      "  Backup system type was NT      \n"
      "  Backup was done on Mon Mar  2 11:30:05 2026\n"
      "  Contains 0 ACL files\n"
      "  Contains 1 Tables\n\n"
      "\n  Table Name:  T1\n"
      "  +--Last Full Backup Date:  Sun Mar  1 10:00:00 2026\n"
      "  +--Number of columns: 2\n"
      "  +--Number of Rows Backed Up: 10\n"
      "  +--Type of Backup:  Incremental\n"
      "  +----Incremental Sequence: 1\n"
      "\n\n***** VORN Backup file: " + dir + "/ser_BK_0000000000000300.0.0.0.vorn9\n"
      "  Backup system type was NT      \n"
      "  Backup was done on Thu Mar 12 09:05:59 2026\n"
      "  Contains 0 ACL files\n"
      "  Contains 1 Tables\n\n"
      "\n  Table Name:  T1\n"
      "  +--Last Full Backup Date:  Sun Mar  1 10:00:00 2026\n"
      "  +--Number of columns: 2\n"
      "  +--Number of Rows Backed Up: 3\n"
      "  +--Type of Backup:  Incremental\n"
      "  +----Incremental Sequence: 2\n"
      "\nEnd VORN Restore\n";
  EXPECT_EQ(body(r.out), golden);

  // One file with -f lists that file alone.
  r = run({"-t", "-f", dir + "/ser_BK_0000000000000200.0.0.0.vorn9"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(body(r.out).find("ser_BK_0000000000000100"), std::string::npos) << r.out;
  EXPECT_NE(body(r.out).find("  +----Incremental Sequence: 1\n"), std::string::npos) << r.out;

  // A series with no file: NOTE 37, also in quiet mode, and exit code 0.
  r = run({"-t", "-q", "-e", dir + "/none"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE:     No extended backup files found for efile 'none'\n"), std::string::npos) << r.out;
  r = run({"-t", "-e", dir + "/nosuchdir/ser"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR:    cannot open directory '" + dir + "/nosuchdir/'"), std::string::npos) << r.out;
}

TEST_F(RsProgram, ABadFileIsSkippedAndASpoiledOneEndsTheRun) {
  const std::string dir = hpstest::scratch("rsbad");
  const double d1 = stamp(2026, 3, 1, 10, 0, 0);
  ASSERT_NO_FATAL_FAILURE(make(dir, "b_BK_0000000000000001", d1, {}, {{"T1", true, 5, 1, d1}}, 0x12345678));
  ASSERT_NO_FATAL_FAILURE(make(dir, "b_BK_0000000000000002", d1, {}, {{"T1", true, 5, 1, d1}}));
  Result r = run({"-t", "-e", dir + "/b"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ERROR:    File '" + dir + "/b_BK_0000000000000001.0.0.0.vorn9' is not a backup file\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("***** VORN Backup file: " + dir + "/b_BK_0000000000000001"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("***** VORN Backup file: " + dir + "/b_BK_0000000000000002"), std::string::npos) << r.out;
  // An ACL record whose content size runs past the file's end: ERROR 15, and the run terminates.
  ASSERT_NO_FATAL_FAILURE(make(dir, "c_BK_0000000000000001", d1, {".x.mdf.0.0.0.vorn9"}, {}, BK_MAGIC, 1 << 30));
  r = run({"-t", "-f", dir + "/c_BK_0000000000000001.0.0.0.vorn9"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR:    cannot read backup file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WARNING:  VORN Restore TERMINATED due to unrecoverable error."), std::string::npos) << r.out;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Restores the ACL records of the backup file dir/name into `into` in process: the status and *failed.
hs_rc_t acls(const std::string &dir, const std::string &name, const std::string &into, bool force, bool *failed) {
  bk_file_t f;
  EXPECT_EQ(bkopenfile(name, dir, 0, false, &f), 0);
  bk_hdr_t h;
  EXPECT_EQ(ReadHDR(&f, &h, dir.c_str(), name.c_str()), 0);
  rs_args_t a;
  a.aforce = force;
  a.dom.retries = 1;
  const hs_rc_t rc = rsacls(&f, h, into, a, name, failed);
  bkclosefile(&f, false);
  return rc;
}

TEST_F(RsProgram, AclFilesComeBackIntoTheDomainDirectoryOnly) {
  const std::string dir = hpstest::scratch("rsacl"), dom = dir + "/dom";
  std::filesystem::create_directories(dom);
  ASSERT_NO_FATAL_FAILURE(make(dir, "a_BK_0000000000000001", 0, {".t.mdf.0.0.0.vorn9", ".t.dpf.0.0.0.vorn9"}, {}));
  bool failed = true;
  ASSERT_EQ(acls(dir, "a_BK_0000000000000001", dom, false, &failed), 0);
  EXPECT_FALSE(failed);
  EXPECT_EQ(slurp(dom + "/.t.mdf.0.0.0.vorn9"), "content of .t.mdf.0.0.0.vorn9");
  EXPECT_EQ(slurp(dom + "/.t.dpf.0.0.0.vorn9"), "content of .t.dpf.0.0.0.vorn9");
  EXPECT_EQ(std::filesystem::status(dom + "/.t.mdf.0.0.0.vorn9").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Existing files: kept as they are without -aforce (one failure, nothing written), overwritten from their
  // start with it, a longer old content cut off.
  std::ofstream(dom + "/.t.dpf.0.0.0.vorn9") << "an older and longer content of the file";
  ASSERT_EQ(acls(dir, "a_BK_0000000000000001", dom, false, &failed), 0);
  EXPECT_TRUE(failed);
  EXPECT_EQ(slurp(dom + "/.t.dpf.0.0.0.vorn9"), "an older and longer content of the file");
  ASSERT_EQ(acls(dir, "a_BK_0000000000000001", dom, true, &failed), 0);
  EXPECT_FALSE(failed);
  EXPECT_EQ(slurp(dom + "/.t.dpf.0.0.0.vorn9"), "content of .t.dpf.0.0.0.vorn9");

  // Names that would reach elsewhere, or that are no ACL file's: ERROR 21, nothing written anywhere, and the
  // target the first pass made for the good name before them is gone again.
  const std::vector<std::string> bads = {"../.x", "/tmp/.y", ".", "..", "z", ".a/.b"};
  for (size_t i = 0; i < bads.size(); ++i) {
    const std::string &bad = bads[i];
    SCOPED_TRACE(bad);
    EXPECT_FALSE(rsaclname(bad));
    const std::string name = "b_BK_" + std::to_string(1000000000000000ULL + i);
    ASSERT_NO_FATAL_FAILURE(make(dir, name, 0, {".good", bad}, {}));
    ASSERT_EQ(acls(dir, name, dom, true, &failed), 0);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(std::filesystem::exists(dom + "/.good"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/.x"));
  EXPECT_TRUE(rsaclname(".aclt.mdf.0.0.0.vorn9"));
}

}  // namespace
