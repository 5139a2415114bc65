// Data-access start-up and library open: path-list syntax, the marker file's exact bytes, libraries over
// several directories, a moved library, work-path fallback, and the start-up hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "datest.h"
#include "hserrtxt.h"
#include "hsopt.h"
#include "optdef.h"

using datest::TmpDir;

namespace {
// Lowest byte first, whatever the host's byte order: 272 (0x110) gives 10 01 00 00.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The bit pattern is copied out and split by shifts, so the result doesn't depend on the host's
// byte order. 272.0 has the pattern 0x4071000000000000 and gives six zero bytes, then 71 40.
std::vector<uint8_t> ledbl(double d) {
  uint64_t v;
  memcpy(&v, &d, 8);
  std::vector<uint8_t> r;
  for (int i = 0; i < 8; ++i) r.push_back(uint8_t(v >> (8 * i)));
  return r;
}
void append(std::vector<uint8_t> *v, const std::vector<uint8_t> &w) { v->insert(v->end(), w.begin(), w.end()); }
void append(std::vector<uint8_t> *v, const std::string &s) { v->insert(v->end(), s.begin(), s.end()); }

// The bytes of a section of one path each.
std::vector<uint8_t> section(int32_t spread, uint32_t off, const std::vector<std::string> &paths) {
  // A section is four 4-byte words (spread, a zero, the number of paths, the position of the first
  // entry), then for each path its length and its characters without a terminator.
  std::vector<uint8_t> v;
  append(&v, le32(spread));
  append(&v, le32(0));
  append(&v, le32(static_cast<uint32_t>(paths.size())));
  // Positions count from the start of the file, not of the section: a section at 272 has its first
  // entry at 272 + 16 = 288.
  append(&v, le32(off + 16));
  for (const std::string &p : paths) {
    append(&v, le32(static_cast<uint32_t>(p.size())));
    append(&v, p);
  }
  return v;
}

std::vector<std::string> texts(const da_pathl_t &l) {
  std::vector<std::string> r;
  for (const da_path_t &p : l) r.push_back(p.text);
  return r;
}

// gtest builds a new fixture object for each test, so every test has its own tmp and can reuse
// directory names such as "lib".
class DaLib : public ::testing::Test {
 protected:
  void SetUp() override { datest::init(); }
  TmpDir tmp;
};
}  // namespace

TEST_F(DaLib, PathOptionSyntax) {
  std::string a = tmp.sub("a"), b = tmp.sub("b c");
  struct Case {
    std::string value;
    hs_rc_t rc;
    std::vector<std::string> want;
  } cases[] = {
      {"('" + a + "' \"" + b + "\")", 0, {a + "/", b + "/"}},
      {b, 0, {b + "/"}},                                     // unquoted: one path, blanks included
      {"(\"" + a + "\" \"" + a + "//\")", 0, {a + "/"}},     // the same path twice
      {"(\"" + a + "\" '" + b, hs_rc(0x80000210), {a + "/"}},  // last quote missing
      {"()", 0, {}},
      {"('" + a + "' '" + tmp.path + "/missing')", DA_RC_NOTFOUND, {a + "/", tmp.path + "/missing/"}},
  };
  // Each case parses into a fresh list. The expected texts end in exactly one slash however the
  // value was written, and a directory that doesn't exist is reported but still listed.
  for (const Case &c : cases) {
    da_pathl_t l;
    hs_rc_t rc = daparsepathl(static_cast<int>(c.value.size()), c.value.data(), false, &l);
    EXPECT_EQ(rc, c.rc) << c.value;
    // For the unterminated quote only the return code is checked; the list's content is left open.
    if (c.rc == hs_rc(0x80000210)) continue;
    EXPECT_EQ(texts(l), c.want) << c.value;
  }
  // A file is not a directory: the parse stops and no entry is kept for it.
  std::string f = tmp.path + "/plain";
  // Opening for write and closing at once leaves an empty regular file, which exists but is no
  // directory.
  fclose(fopen(f.c_str(), "w"));
  // This list is carried through the next three parses: the first leaves "a" in it, and the two
  // refuse-new calls are judged against that content.
  da_pathl_t l;
  std::string v = "('" + a + "' '" + f + "')";
  EXPECT_EQ(daparsepathl(static_cast<int>(v.size()), v.data(), false, &l), DA_RC_NOTDIR);
  EXPECT_EQ(texts(l), std::vector<std::string>{a + "/"});
  // With refuse-new, a path not yet listed leaves the list unchanged.
  v = "('" + a + "' '" + b + "')";
  EXPECT_EQ(daparsepathl(static_cast<int>(v.size()), v.data(), true, &l), DA_RC_REFUSED);
  EXPECT_EQ(texts(l), std::vector<std::string>{a + "/"});
  v = "('" + a + "')";
  // Refuse-new objects only to additions, so a value naming just the listed path passes.
  EXPECT_EQ(daparsepathl(static_cast<int>(v.size()), v.data(), true, &l), 0);
}

// The index counts from 0, and the remaining entries keep their own quote style: dropping 1
// removes "/b c", dropping 0 leaves it in double quotes. A value without parentheses and quotes is
// refused.
TEST_F(DaLib, PathDrop) {
  std::string out;
  std::string v = "('/a' \"/b c\" '/d')";
  EXPECT_EQ(dapathdrop(static_cast<int>(v.size()), v.data(), 1, &out), 0);
  EXPECT_EQ(out, "('/a' '/d')");
  EXPECT_EQ(dapathdrop(static_cast<int>(v.size()), v.data(), 0, &out), 0);
  EXPECT_EQ(out, "(\"/b c\" '/d')");
  v = "/a b";
  EXPECT_EQ(dapathdrop(static_cast<int>(v.size()), v.data(), 0, &out), hs_rc(0x80000210));
}

TEST_F(DaLib, NewLibraryWritesTheMarkerExactly) {
  std::string dir = tmp.sub("lib");
  da_libparm_t req;
  req.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_EQ(daoplib(&req, &lib), 0);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->access, 2);
  // Only the low 16 bits are compared exactly. With nothing but a path given, data and index share
  // the library directory and work falls back to temporary storage.
  EXPECT_EQ(lib->flags & 0xffff, DA_LF_META | DA_LF_DATA | DA_LF_INDEX | DA_LF_WORKTEMP);
  EXPECT_TRUE(lib->flags & DA_LF_OPEN);
  ASSERT_EQ(dafrlib(lib), 0);

  std::string p = dir + "/";
  uint32_t L = static_cast<uint32_t>(p.size());
  // The 16 fixed bytes ahead of the section table. The 07 at byte 8 starts the flag word; with
  // separate data and index paths only DA_LF_META remains there, as the next test shows.
  std::vector<uint8_t> want = {0x04, 0x00, 0x01, 0x01, 0x10, 0x01, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0};
  // 272 is the 16 fixed bytes plus 32 doubles of 8 bytes. Each section takes 16 bytes of words, a
  // 4-byte length and L characters: with L = 20 the data section starts at 312 and the index
  // section at 352.
  uint32_t d = 272 + 16 + 4 + L, x = d + 16 + 4 + L;
  append(&want, ledbl(272.0));
  append(&want, ledbl(d));
  append(&want, ledbl(x));
  // The three section positions fill the first slots, in the order meta, data, index; the other 29
  // hold -1.0.
  for (int k = 3; k < 32; ++k) append(&want, ledbl(-1.0));
  append(&want, section(1, 272, {p}));
  append(&want, section(1, d, {p}));
  append(&want, section(1, x, {p}));
  // Comparing whole vectors also catches missing or extra bytes at the end of the file.
  EXPECT_EQ(datest::file_bytes(dir + "/.vornlib11"), want);
}

TEST_F(DaLib, SeveralPathsAreRecordedAndReadBack) {
  std::string dir = tmp.sub("lib"), d1 = tmp.sub("d1"), d2 = tmp.sub("d2"), i1 = tmp.sub("i1");
  da_libparm_t req;
  req.path = dir;
  req.datapath = "('" + d1 + "' '" + d2 + "')";
  req.indexpath = "'" + i1 + "'";
  req.dspread = 2;
  da_lib_t *lib = nullptr;
  ASSERT_EQ(daoplib(&req, &lib), 0);
  EXPECT_EQ(texts(lib->meta), std::vector<std::string>{dir + "/"});
  EXPECT_EQ(texts(lib->data), (std::vector<std::string>{d1 + "/", d2 + "/"}));
  EXPECT_EQ(texts(lib->index), std::vector<std::string>{i1 + "/"});
  // The data and index bits are off because both now have directories of their own.
  EXPECT_EQ(lib->flags & 0x7, DA_LF_META);
  EXPECT_EQ(lib->fslist.size(), 1u);  // all on one file system
  ASSERT_EQ(dafrlib(lib), 0);

  // The data section carries spread 2 and, created by that open, its count in the second word.
  std::vector<uint8_t> m = datest::file_bytes(dir + "/.vornlib11");
  // Stops the test before the fixed positions below are read from a file that is too short.
  ASSERT_GE(m.size(), 272u);
  EXPECT_EQ(dale_get32(&m[8]), DA_LF_META);
  // The second double of the table, at 16 + 8, holds the position of the data section.
  uint32_t doff = static_cast<uint32_t>(dale_getdbl(&m[24]));
  EXPECT_EQ(dale_get32(&m[doff]), 2u);
  EXPECT_EQ(dale_get32(&m[doff + 4]), 2u);
  EXPECT_EQ(dale_get32(&m[doff + 8]), 2u);

  // Reopened without options, the lists come from the marker; a different spread value is refused.
  da_libparm_t again;
  again.path = dir;
  ASSERT_EQ(daoplib(&again, &lib), 0);
  EXPECT_EQ(texts(lib->data), (std::vector<std::string>{d1 + "/", d2 + "/"}));
  EXPECT_EQ(texts(lib->index), std::vector<std::string>{i1 + "/"});
  ASSERT_EQ(dafrlib(lib), 0);
  // The marker already records spread 2, so asking for 3 contradicts it; the open fails and hands
  // back no library to release.
  da_libparm_t spread3;
  spread3.path = dir;
  spread3.dspread = 3;
  EXPECT_EQ(daoplib(&spread3, &lib), DA_RC_BADARG);
  EXPECT_EQ(lib, nullptr);
}

TEST_F(DaLib, MovedLibraryIsReopenedFromItsNewPlace) {
  std::string dir = tmp.sub("old"), d1 = tmp.sub("d1"), m1 = tmp.sub("m1");
  da_libparm_t req;
  req.path = dir;
  req.metapath = "'" + m1 + "'";
  req.datapath = "'" + d1 + "'";
  da_lib_t *lib = nullptr;
  ASSERT_EQ(daoplib(&req, &lib), 0);
  ASSERT_EQ(dafrlib(lib), 0);
  std::string moved = tmp.path + "/new";
  // The marker travels with the directory and still names the old place, while d1 and m1 stay
  // where they were.
  std::filesystem::rename(dir, moved);
  da_libparm_t req2;
  req2.path = moved;
  ASSERT_EQ(daoplib(&req2, &lib), 0);
  // The library's own directory comes first although METAPATH named only m1, and it is now given
  // under its new name.
  EXPECT_EQ(texts(lib->meta), (std::vector<std::string>{moved + "/", m1 + "/"}));
  EXPECT_EQ(texts(lib->data), std::vector<std::string>{d1 + "/"});
  ASSERT_EQ(dafrlib(lib), 0);
  std::vector<uint8_t> m = datest::file_bytes(moved + "/.vornlib11");
  // Built from the byte range, not from a C string, so the zero bytes in the marker don't cut the
  // search short.
  std::string text(m.begin(), m.end());
  EXPECT_NE(text.find(moved + "/"), std::string::npos);
  EXPECT_EQ(text.find(dir + "/"), std::string::npos);
}

// Both libraries are open at the same time. If the names were matched without regard to case, the
// second open would pick up d1 as its data path. The test needs a file system that tells case
// apart.
TEST_F(DaLib, PathsDifferingInCaseAreTwoLibraries) {
  std::string lower = tmp.sub("lib"), upper = tmp.sub("Lib"), d1 = tmp.sub("d1");
  da_libparm_t a;
  a.path = lower;
  a.datapath = "'" + d1 + "'";
  da_lib_t *la = nullptr, *lb = nullptr;
  ASSERT_EQ(daoplib(&a, &la), 0);
  da_libparm_t b;
  b.path = upper;
  ASSERT_EQ(daoplib(&b, &lb), 0);
  EXPECT_NE(la->marker, lb->marker);
  EXPECT_EQ(texts(lb->data), std::vector<std::string>{upper + "/"});
  EXPECT_TRUE(std::filesystem::exists(upper + "/.vornlib11"));
  EXPECT_EQ(dafrlib(la), 0);
  EXPECT_EQ(dafrlib(lb), 0);
}

TEST_F(DaLib, BadMarkerAndMissingDirectory) {
  std::string dir = tmp.sub("lib");
  FILE *f = fopen((dir + "/.vornlib11").c_str(), "wb");
  // Eight bytes like the start of a valid marker, except for 02 in the third place, and nothing
  // after them. The length is passed explicitly because the literal contains zero bytes.
  fwrite("\x04\x00\x02\x01\x10\x01\x00\x00", 1, 8, f);
  fclose(f);
  da_libparm_t req;
  req.path = dir;
  da_lib_t *lib = nullptr;
  EXPECT_EQ(daoplib(&req, &lib), DA_RC_BADMARKER);
  EXPECT_EQ(lib, nullptr);
  da_libparm_t missing;
  missing.path = tmp.path + "/nope";
  EXPECT_EQ(daoplib(&missing, &lib), DA_RC_NOTFOUND);
  missing.accmode = 1;  // make it
  // A created directory has its own return code but is a success: the library is returned and has
  // to be released.
  EXPECT_EQ(daoplib(&missing, &lib), DA_RC_CREATED);
  ASSERT_NE(lib, nullptr);
  EXPECT_TRUE(std::filesystem::exists(tmp.path + "/nope/.vornlib11"));
  EXPECT_EQ(dafrlib(lib), 0);
  da_libparm_t dp;
  dp.path = dir + "2";
  // The library directory exists, so the missing data directory is the one thing that can fail
  // this open.
  std::filesystem::create_directories(dp.path);
  dp.datapath = "'" + tmp.path + "/nodata'";
  EXPECT_EQ(daoplib(&dp, &lib), DA_RC_NODATAPATH);
  // The failed open made the marker and removed it again.
  EXPECT_FALSE(std::filesystem::exists(dp.path + "/.vornlib11"));
}

TEST_F(DaLib, WorkPathValidationAndFallback) {
  std::string dir = tmp.sub("lib"), w1 = tmp.sub("w1"), w3 = tmp.sub("w3");
  std::string w2 = tmp.path + "/w2missing";
  // Fixes where the temporary fallback goes, so that the last case can expect an exact path.
  datest::EnvVar tmpdir("TMPDIR", tmp.sub("tmp"));
  struct Case {
    std::string value;
    hs_rc_t rc;
    std::vector<std::string> want;
    const char *log;
  } cases[] = {
      {"('" + w1 + "' '" + w3 + "')", 0, {w1 + "/", w3 + "/"}, "Using the WORKPATH option value"},
      {"('" + w1 + "' '" + w2 + "' '" + w3 + "')", 0, {w1 + "/", w3 + "/"}, "Using the WORKPATH option value"},
      {"('" + w2 + "' '" + w1 + "' '" + w3 + "')", 0, {w1 + "/", w3 + "/"}, "Using the WORKPATH option value"},
      {"('" + w2 + "' '" + w2 + "x')", DA_RC_WORKTEMP, {tmp.path + "/tmp/"}, "Defaulting to new directory for temporary storage"},
  };
  // Missing directories are skipped and the rest keep their order. Only when none is left does the
  // open return DA_RC_WORKTEMP, and even then it delivers a usable library.
  for (const Case &c : cases) {
    da_libparm_t req;
    req.path = dir;
    req.workpath = c.value;
    da_lib_t *lib = nullptr;
    testing::internal::CaptureStdout();
    hs_rc_t rc = daoplib(&req, &lib);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc) << c.value;
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(texts(lib->work), c.want) << c.value;
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    EXPECT_EQ((lib->flags & DA_LF_WORKTEMP) != 0, c.rc == DA_RC_WORKTEMP);
    dafrlib(lib);
  }
}

TEST_F(DaLib, SequenceAndRandomDraw) {
  // Only the difference is checked, since earlier tests in this process may already have drawn
  // numbers.
  uint32_t a = daseqno(), b = daseqno();
  EXPECT_EQ(b, a + 1);
  std::string dir = tmp.sub("lib");
  da_libparm_t req;
  req.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_EQ(daoplib(&req, &lib), 0);
  std::vector<int> seen(5);
  for (int i = 0; i < 2000; ++i) {
    int r = dalibrand(lib, 5);
    ASSERT_GE(r, 0);
    // Also guards the index into seen.
    ASSERT_LT(r, 5);
    ++seen[r];
  }
  // 2000 draws over five values average 400 each, with a standard deviation of about 18, so an
  // even draw practically never falls to 250.
  for (int s : seen) EXPECT_GT(s, 250);
  dafrlib(lib);
}

// Runs one start-up case in this process; only the processes started by the test below set the case.
TEST(DaInitChild, Run) {
  const char *c = getenv("DAINIT_CASE");
  if (c == nullptr) GTEST_SKIP() << "runs inside DaInit.HookFailuresEndTheStartUp";
  int which = atoi(c);
  // Static, because a lambda must capture nothing to convert to a plain function pointer.
  static int calls = 0;
  da_inithook_t fail = [](da_gcb_t *) { ++calls; return hs_rc(0x80000242); };
  // Succeeds only while the first entry of the cluster template is still null.
  da_inithook_t ok = [](da_gcb_t *g) { ++calls; return g->tmpl[DA_TMPL_CLUSTER][0] == nullptr ? 0 : 1; };
  if (which == 0) dasetinithooks(fail, ok);
  if (which == 1) dasetinithooks(ok, fail);
  if (which >= 2) dasetinithooks(ok, ok);
  // Declared outside the branch so that the table given to hsoptset, which lies in this buffer,
  // lasts until the end of the test.
  std::vector<char> optblock;
  if (which == 3) {
    // A process with an option table: the start-up takes its values from it.
    optblock.resize(optblksz());
    auto *t = reinterpret_cast<hs_opttab_t *>(optblock.data());
    ASSERT_EQ(optlayout(t), 0);
    ASSERT_EQ(optdefi(t), 0);
    int32_t fib = 16384, one = 1, ratio = 40;
    ASSERT_EQ(hsoptput(t, "DEFCOMPRESS", "vornlzwc", 8), 0);
    ASSERT_EQ(hsoptput(t, "DEFENCRYPT", "AES", 3), 0);
    ASSERT_EQ(hsoptput(t, "FIBSIZE", &fib, 4), 0);
    ASSERT_EQ(hsoptput(t, "DPFDIRECTIO", &one, 4), 0);
    ASSERT_EQ(hsoptput(t, "TRANSFERRATIO", &ratio, 4), 0);
    ASSERT_EQ(hsoptput(t, "WORKPATH", "/nowhere", 8), 0);
    // Has to come before dainit, which reads the options while it starts up.
    hsoptset(t);
  }
  testing::internal::CaptureStdout();
  hs_rc_t rc = dainit();
  std::string out = testing::internal::GetCapturedStdout();
  if (which == 3) {
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(memcmp(da_gcb->defcompress, "vornlzwc", 8), 0);
    EXPECT_EQ(memcmp(da_gcb->defencrypt, "AES     ", 8), 0);
    EXPECT_EQ(da_gcb->dpfdirectio, 1);
    EXPECT_NE(out.find("NOTE: USING EXPERIMENTAL DPFDIRECTIO MODE!!!"), std::string::npos);
    EXPECT_EQ(da_gcb->transferratio, 40);
    EXPECT_EQ(da_gcb->optspresent, 1);
    EXPECT_EQ(da_gcb->optvalue, 0x10000);
    // FIBSIZE sizes new blocks.
    TmpDir tmp;
    std::string meta = tmp.sub("meta");
    da_fdparm_t r;
    r.name = "t.mdf";
    r.paths = datest::paths_of({meta});
    r.flags = DAF_CREATE | DAF_RDWR;
    mdf_encparms enc;
    da_fd_t *fd = nullptr;
    ASSERT_EQ(dafdopn(&r, &enc, &fd), 0);
    EXPECT_EQ(fd->node->block.size(), 16384u);
    fd->ops.close(fd);
    // A work path that fails validation is cleared from the options.
    da_libparm_t lp;
    lp.path = tmp.sub("lib");
    lp.workpath = "'/nowhere'";
    da_lib_t *lib = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(daoplib(&lp, &lib), DA_RC_WORKTEMP);
    testing::internal::GetCapturedStdout();
    char v[1024];
    // Starts at -1 so that the 0 expected below must have been written by hsoptget.
    int32_t len = -1;
    EXPECT_EQ(hsoptget(hsopttab(), "WORKPATH", v, &len), 0);
    EXPECT_EQ(len, 0);
    dafrlib(lib);
    return;
  }
  if (which < 2) {
    EXPECT_EQ(rc, hs_rc(0x80000242));
    EXPECT_EQ(da_gcb, nullptr);
    // The hooks run in order and the first failure stops the rest: one call in case 0, two in case
    // 1.
    EXPECT_EQ(calls, which + 1);
    return;
  }
  ASSERT_EQ(rc, 0);
  ASSERT_NE(da_gcb, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(dainit(), 0);  // a second call only repeats the file-layer start-up
  EXPECT_EQ(calls, 2);
  // Template entries are callable stubs, each row answering with its own fixed code.
  EXPECT_EQ(da_gcb->tmpl[DA_TMPL_CLOSED][1](), DA_RC_CLOSED);
  EXPECT_EQ(da_gcb->tmpl[DA_TMPL_READ][2](), DA_RC_UNSUPP);
  EXPECT_EQ(da_gcb->tmpl[DA_TMPL_UPDATE][3](), 0);
  EXPECT_EQ(da_gcb->seqno, 1u);
  EXPECT_EQ(memcmp(da_gcb->defcompress, "VORNRLC2", 8), 0);
  EXPECT_EQ(memcmp(da_gcb->defencrypt, "VORNCRYP", 8), 0);
}

TEST(DaInit, HookFailuresEndTheStartUp) {
  // Each start-up runs in a fresh process: the data-access record exists once per process.
  for (int which = 0; which < 4; ++which) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Without this variable the child would skip its test and exit with 0, which would count as
      // a pass here.
      setenv("DAINIT_CASE", std::to_string(which).c_str(), 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      // Runs this same test program again. The filter must keep matching the name of the test
      // above.
      execl("/proc/self/exe", "sda_tests", "--gtest_filter=DaInitChild.Run", static_cast<char *>(nullptr));
      // Reached only if the exec fails; _exit ends the copy without running the parent's exit
      // handlers or flushing its buffered output.
      _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << which;
  }
}

TEST_F(DaLib, ReadOnlyLibraryDirectory) {
  // The access level follows the directory's permission bits.
  std::string bare = tmp.sub("bare");
  chmod(bare.c_str(), 0555);
  da_libparm_t req;
  req.path = bare;
  da_lib_t *lib = nullptr;
  ASSERT_EQ(daoplib(&req, &lib), 0);
  EXPECT_EQ(lib->access, 1);
  // The open reports back through the request that it found no marker; it still succeeds, with
  // access level 1.
  EXPECT_TRUE(req.flags & DA_LIBF_MISSING);
  EXPECT_EQ(texts(lib->meta), std::vector<std::string>{bare + "/"});
  EXPECT_EQ(texts(lib->data), std::vector<std::string>{bare + "/"});
  EXPECT_EQ(texts(lib->index), std::vector<std::string>{bare + "/"});
  dafrlib(lib);
  EXPECT_FALSE(std::filesystem::exists(bare + "/.vornlib11"));

  // With a marker made while it was writable, a new DATAPATH directory is refused with 526.
  std::string dir = tmp.sub("lib"), d1 = tmp.sub("d1"), d2 = tmp.sub("d2");
  da_libparm_t first;
  first.path = dir;
  first.datapath = "'" + d1 + "'";
  ASSERT_EQ(daoplib(&first, &lib), 0);
  dafrlib(lib);
  std::vector<uint8_t> before = datest::file_bytes(dir + "/.vornlib11");
  chmod(dir.c_str(), 0555);
  da_libparm_t ro;
  ro.path = dir;
  ro.datapath = "('" + d1 + "' '" + d2 + "')";
  EXPECT_EQ(daoplib(&ro, &lib), DA_RC_REFUSED);
  // This refusal, unlike a bad spread, still returns the library, with the recorded paths only,
  // and it must be released.
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(texts(lib->data), std::vector<std::string>{d1 + "/"});
  dafrlib(lib);
  EXPECT_EQ(datest::file_bytes(dir + "/.vornlib11"), before);
  // Files in a directory can be deleted only while it is writable, so the bits are restored before
  // the temporary tree goes away.
  chmod(dir.c_str(), 0755);
  chmod(bare.c_str(), 0755);
}
