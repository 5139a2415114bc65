// The SQL call interface's start, configuration and end, its per-thread message blocks, the trace file and
// trace lines, and the masking of secret option values, over the objects libvorn.so is linked from.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hsglobal.h"
#include "hsthrlib.h"
#include "kxql.h"
#include "kxqlglob.h"
#include "kxqlmsg.h"

namespace fs = std::filesystem;

namespace {

// A shell pattern where '#' stands for one digit.
bool shaped(const std::string &text, std::string pattern) {
  // Each '#' becomes [0-9] before fnmatch sees it, so "##" asks for exactly two digits, while '*'
  // and '?' keep their shell meaning. With flags 0 a '*' also runs across '/' and newlines, which
  // lets one pattern cover several trace lines. An asterisk that is meant literally has to be
  // written as "\\*".
  std::string p;
  for (char c : pattern) p += c == '#' ? std::string("[0-9]") : std::string(1, c);
  return fnmatch(p.c_str(), text.c_str(), 0) == 0;
}

// Reads through the stream buffer up to end of file instead of asking for the size first, because
// files under /proc report a size of 0. A file that cannot be opened gives an empty string, not an
// error.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch directory of the test's own.
struct scratch {
  fs::path dir;
  scratch() {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kxqltest.XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // Removes the trace files a child process left here as well, so a test has to read them before
  // its scratch object goes out of scope.
  ~scratch() { fs::remove_all(dir); }
};

// Runs body in a child process (the trace file and the standard-output trace last for a process); the
// child's exit code, 0 when body returned true.
template <typename F>
int inchild(F body) {
  // The child gets a copy of the parent's state as it is at the fork, so a body run under the Kxql
  // fixture finds the library already started. Only the bool comes back: a gtest check that failed
  // inside body would not count in the parent, which is why the bodies return their conditions.
  pid_t pid = fork();
  // _exit runs no destructors and no exit handlers. The child's copy of a scratch object therefore
  // does not delete the directory the parent is about to read, but buffered output is not flushed
  // either, so trace lines must have been written out by the time body returns.
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus the signal number, so SIGSEGV (11) shows as 111 and
  // cannot be mistaken for the 1 of a body that returned false.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Gives each test a started library without trace. KXQLTRACE has to go before kxqlinit because the
// start reads it, and a value left in the caller's environment would change the flags the tests
// compare. If the start fails, the ASSERT skips the test body.
class Kxql : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KXQLTRACE");
    ASSERT_EQ(kxqlinit(), 0);
  }
  void TearDown() override { EXPECT_EQ(kxqlterm(), 0); }
};

TEST(KxqlStart, ConfBeforeInitFailsAndInitAfterTermStartsAgain) {
  unsetenv("KXQLTRACE");
  EXPECT_EQ(kxqlconf(KXQL_ALIGN), -1);
  EXPECT_EQ(kxqlstate(), nullptr);
  // The second round is the real subject: it shows that kxqlterm leaves nothing behind that stops
  // a new start, and that the new state again begins with flags 0.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(kxqlinit(), 0) << round;
    ASSERT_NE(kxqlstate(), nullptr);
    EXPECT_EQ(std::memcmp(kxqlstate()->module.tag, "SQPMODUL", 8), 0);
    // The name is compared as eight bytes, with its padding blank, and not as a C string.
    EXPECT_EQ(std::memcmp(kxqlstate()->module.name, "VORNENG ", 8), 0);
    EXPECT_NE(kxqlstate()->module.ops.connect, nullptr) << "the engine's SQL fill";
    EXPECT_EQ(kxqlstate()->flags, 0u);
    EXPECT_EQ(kxqlterm(), 0);
    EXPECT_EQ(kxqlstate(), nullptr);
    EXPECT_EQ(hsglobal(), nullptr) << "host services ended";
    EXPECT_EQ(kxqlconf(0), -1);
  }
}

TEST_F(Kxql, StartsWithoutTheKernel) {
  // A precondition on the environment: with QVPATH set, the test could not tell a start that needs
  // no kernel from one that found it there.
  EXPECT_EQ(std::getenv("QVPATH"), nullptr);
  // /proc/self/maps names every file mapped into the process, so a kernel library loaded by any
  // route would show up here.
  std::string maps = slurp("/proc/self/maps");
  EXPECT_EQ(maps.find("qvmk.so"), std::string::npos);
  // The kernel objects the host layer reaches are made in process: root, file I/O, pool, journal and the
  // language service.
  ASSERT_NE(hsglobal(), nullptr);
  hs_thrkern_t *k = hsglobal()->thrkern;
  ASSERT_NE(k->root, nullptr);
  EXPECT_EQ(hsqvroot(), k->root);
  EXPECT_NE(k->ioe, nullptr);
  EXPECT_NE(k->defpool, nullptr);
  EXPECT_NE(k->journal, nullptr);
  EXPECT_NE(hsglobal()->nls, nullptr);
  EXPECT_NE(k->pipe_to_kernel, nullptr);
  // Looked up again at the end, in case one of the steps above loaded the library on demand.
  EXPECT_EQ(slurp("/proc/self/maps").find("qvmk.so"), std::string::npos);

}

TEST(KxqlStart, TheFaultSignalsKeepTheProgramsHandlingOrGetTheLibrarysFilter) {
  unsetenv("KXQLTRACE");
  const int sigs[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
  struct sigaction before[4], after[4];
  // A null new action makes sigaction a pure query. The handlers are read before the start and
  // again while the library is up, since after kxqlterm the second reading would no longer show
  // what the start installed.
  for (int i = 0; i < 4; i++) sigaction(sigs[i], nullptr, &before[i]);
  ASSERT_EQ(kxqlinit(), 0);
  for (int i = 0; i < 4; i++) sigaction(sigs[i], nullptr, &after[i]);
  EXPECT_EQ(kxqlterm(), 0);
  for (int i = 0; i < 4; i++) {
    // SA_SIGINFO tells which of the two handler members is valid, and they may share storage, so
    // the flag is tested before sa_handler is compared with SIG_DFL. The test runner may have
    // handlers of its own, so either outcome can be the right one for a given signal.
    const bool wasdefault = (before[i].sa_flags & SA_SIGINFO) == 0 && before[i].sa_handler == SIG_DFL;
    if (wasdefault) {
      EXPECT_EQ(after[i].sa_sigaction, &htExceptHandler) << sigs[i];
    } else if (before[i].sa_flags & SA_SIGINFO) {
      EXPECT_EQ(after[i].sa_sigaction, before[i].sa_sigaction) << sigs[i];
    } else {
      EXPECT_EQ(after[i].sa_handler, before[i].sa_handler) << sigs[i];
    }
  }
}

TEST_F(Kxql, ASecondInitKeepsTheState) {
  kxqlglobal_t *g = kxqlstate();
  // Sets a flag first so that a restart would be noticed: a fresh state has flags 0, so finding
  // KXQL_ODBC afterwards proves the second kxqlinit left the state alone.
  ASSERT_EQ(kxqlconf(KXQL_ODBC), 0);
  EXPECT_EQ(kxqlinit(), 0);
  EXPECT_EQ(kxqlstate(), g);
  EXPECT_EQ(kxqlstate()->flags, KXQL_ODBC);
}

TEST_F(Kxql, ConfKeepsItsBitsAndDropsTheRest) {
  struct {
    uint32_t given, kept;
  } cases[] = {
      {0x0, 0x0},       {0x1, 0x1},        {0x2, 0x2},          {0x8, 0x8},          {0x10, 0x10},
      {0x20, 0x20},     {0x1000, 0x1000},  {0x40, 0x0},         {0x800, 0x0},        {0x2000, 0x0},
      {0xFFFF0000, 0x0}, {0x103B, 0x103B}, {0xFFFFFFFB, 0x103B},
  };
  // The rows run against one state, which also shows that kxqlconf replaces the flags instead of
  // adding to them: 0x1 followed by 0x2 must read back as 0x2, not 0x3. The bits kept add up to
  // 0x103B (0x1000 + 0x20 + 0x10 + 0x8 + 0x2 + 0x1). No row sets 0x4, so 0xFFFFFFFB is every bit
  // except that one.
  for (const auto &c : cases) {
    ASSERT_EQ(kxqlconf(c.given), 0);
    EXPECT_EQ(kxqlstate()->flags, c.kept) << std::hex << c.given;
  }
}

TEST_F(Kxql, ConfWithTraceAndNoFileTracesToStandardOutputFromThenOn) {
  // Needs a child because the trace cannot be switched off again: in this process it would change
  // the flags seen by later tests.
  EXPECT_EQ(inchild([] {
              if (kxqlconf(KXQL_TRACE) != 0 || kxqlstate()->flags != KXQL_TRACE) return false;
              if (kxqltracefile() != stdout) return false;
              // The trace counts as open now: trace and capture stay on.
              if (kxqlconf(0) != 0 || kxqlstate()->flags != (KXQL_TRACE | KXQL_CAPTURE)) return false;
              return kxqlconf(KXQL_ALIGN) == 0 && kxqlstate()->flags == (KXQL_TRACE | KXQL_CAPTURE | KXQL_ALIGN);
            }),
            0);
}

// ---- Message blocks ----------------------------------------------------------------------------------------------
kxqlmsg_t *errblock() {
  // Reaches the calling thread's block through its key, so that the capacity and the text pointer,
  // which kxqlgmsg does not report, can be checked.
  void *v = nullptr;
  hskeyget(kxqlerrkey(), &v);
  return static_cast<kxqlmsg_t *>(v);
}

TEST_F(Kxql, AThreadThatNeverFailedHasNoMessage) {
  // The pointer starts as a value that is neither null nor valid, so finding null afterwards
  // proves that the call wrote it and did not just leave it untouched.
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(kxqlgmsg(&text), 0);
  EXPECT_EQ(text, nullptr);
  text = reinterpret_cast<char *>(1);
  EXPECT_EQ(kxqlQVTSgmsg(&text), 0);
  EXPECT_EQ(text, nullptr);
}

TEST_F(Kxql, ABlockGrowsForSixHundredBytesAndIsReusedForTen) {
  std::string big(600, 'x'), small = "ten bytes!";
  kxqlstore(kxqlerrkey(), big.data(), 600);
  ASSERT_NE(errblock(), nullptr);
  // 600 bytes of text plus the terminating NUL. The request lies above the minimum of 512, so the
  // block is made exactly as large as needed.
  EXPECT_EQ(errblock()->capacity, 601);
  EXPECT_EQ(errblock()->length, 600);
  char *before = errblock()->text;
  kxqlstore(kxqlerrkey(), small.data(), 10);
  EXPECT_EQ(errblock()->capacity, 601);
  // The same address and the same capacity show that the shorter text went into the existing
  // block. A text pointer handed out earlier by kxqlgmsg therefore sees its contents change with
  // the next message.
  EXPECT_EQ(errblock()->text, before);
  char *text = nullptr;
  EXPECT_EQ(kxqlgmsg(&text), 10);
  EXPECT_STREQ(text, "ten bytes!");
  // A short first message takes the smallest capacity, 512.
  kxqlstore(kxqlsrvkey(), "hello", 5);
  EXPECT_EQ(kxqlQVTSgmsg(&text), 5);
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(kxqlQVTSgmsg(&text), 5) << "the server-message block is never cleared";
}

TEST_F(Kxql, CaptureModeGivesTheVornErrorPieceOnce) {
  const char msg[] = "NOTE: a note line\0VORN_ERROR: the table does not exist";
  // sizeof counts the NUL inside the text as well as the final one. Taking off 1 leaves 17 + 1 +
  // 36 = 54 bytes: the note, its separator and the error piece. strlen would stop at 17.
  const int32_t n = sizeof msg - 1;
  const char *second = "VORN_ERROR: the table does not exist";
  struct {
    // Without capture both reads give the full 54 and the message stays. With capture the first
    // read gives the 36 bytes of the error piece and the second gives 0, because reading uses the
    // message up.
    uint32_t flags;
    int32_t first, again;
  } cases[] = {{0, n, n}, {KXQL_CAPTURE, static_cast<int32_t>(std::strlen(second)), 0}};
  for (const auto &c : cases) {
    ASSERT_EQ(kxqlconf(c.flags), 0);
    kxqlstore(kxqlerrkey(), msg, n);
    char *text = nullptr;
    EXPECT_EQ(kxqlgmsg(&text), c.first) << c.flags;
    ASSERT_NE(text, nullptr);
    // EXPECT_STREQ stops at the first NUL, so in plain mode it sees only the note although the
    // returned length covers both pieces.
    EXPECT_STREQ(text, c.flags != 0 ? second : "NOTE: a note line");
    EXPECT_EQ(kxqlgmsg(&text), c.again) << c.flags;
  }
  // Without a VORN_ERROR piece capture mode gives the whole text, once.
  kxqlstore(kxqlerrkey(), "plain error", 11);
  char *text = nullptr;
  // KXQL_CAPTURE is still on from the last row of the table, so this read empties the block and
  // the next one finds nothing.
  EXPECT_EQ(kxqlgmsg(&text), 11);
  EXPECT_EQ(kxqlgmsg(&text), 0);
  EXPECT_EQ(text, nullptr);
}

TEST_F(Kxql, TwoThreadsReadTheirOwnTexts) {
  std::string got[2];
  auto run = [&](int i) {
    std::string mine = "error of thread " + std::to_string(i);
    kxqlstore(kxqlerrkey(), mine.data(), static_cast<int32_t>(mine.size()));
    // Gives the other thread a chance to store its own text between this thread's store and its
    // read. If the two shared a block, the later text would then turn up in both results.
    for (int k = 0; k < 200; k++) std::this_thread::yield();
    char *text = nullptr;
    int32_t n = kxqlgmsg(&text);
    // Copies the text while the thread is still running, since it lies in that thread's block.
    // Each thread writes only its own element of got, and the main thread reads them after both
    // joins, so no lock is needed.
    got[i].assign(text != nullptr ? text : "", n > 0 ? n : 0);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(got[0], "error of thread 0");
  EXPECT_EQ(got[1], "error of thread 1");
}

TEST(KxqlFirstError, ThePieceFromVornErrorOnOfTheFirstPieceThatHasIt) {
  const char text[] = "short\0a line without\0xx VORN_ERROR: late hit\0VORN_ERROR: second";
  int32_t n = 0;
  const char *hit = kxqlvornerr(text, sizeof text - 1, &n);
  ASSERT_NE(hit, nullptr);
  // The hit is in the third piece and starts after its "xx ", so the pointer lies inside the piece
  // and n counts only the 20 characters from VORN_ERROR to the end of that piece. The fourth piece
  // is not reached.
  EXPECT_EQ(std::string(hit, n), "VORN_ERROR: late hit");
  EXPECT_EQ(kxqlvornerr("VORN_ERROR", 10, &n), nullptr) << "a piece of 10 characters without the colon";
  // The walk stops at the given length.
  EXPECT_EQ(kxqlvornerr(text, 10, &n), nullptr);
}

// ---- Trace file and lines ------------------------------------------------------------------------------------------
TEST(KxqlTraceName, HostProcessAndDateWithoutColons) {
  char name[1024];
  kxqltracename(name, sizeof name, nullptr, "box", 4711, 1700000000L);
  // Only the shape of date and time is compared: eight digits and then three pairs. A null
  // directory gives the bare name, and a given one is put in front with a '/'.
  EXPECT_TRUE(shaped(name, "box_4711_########_##_##_##.kxqltrace")) << name;
  kxqltracename(name, sizeof name, "/var/tmp/t", "box", 12, 1700000000L);
  EXPECT_TRUE(shaped(name, "/var/tmp/t/box_12_########_##_##_##.kxqltrace")) << name;
  EXPECT_EQ(std::strchr(name, ':'), nullptr);
}

TEST(KxqlTraceOpen, ANewFileOfTheOwnerOnlyAndNothingThatIsThereAlready) {
  scratch s;
  fs::path fresh = s.dir / "fresh.kxqltrace";
  FILE *f = kxqltraceopen(fresh.c_str());
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct stat st{};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::path existing = s.dir / "existing.kxqltrace";
  std::ofstream(existing) << "keep me";
  fs::path target = s.dir / "target";
  // Neither link's destination exists. An open that followed a link would create it, and the
  // fs::exists checks at the end would find it.
  fs::path link = s.dir / "link.kxqltrace";
  fs::create_symlink(target, link);
  fs::path dangling = s.dir / "dangling.kxqltrace";
  fs::create_symlink(s.dir / "nowhere", dangling);
  for (const fs::path &p : {existing, link, dangling}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kxqltraceopen(p.c_str()), nullptr) << p;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR, cannot create trace file " + p.string() + ".\n");
  }
  EXPECT_EQ(slurp(existing), "keep me");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(s.dir / "nowhere"));
}

TEST(KxqlTrace, KxqlTraceYesOpensTheFileAndNumbersThreadsInOrder) {
  scratch s;
  const std::string dir = s.dir.string();
  EXPECT_EQ(inchild([&] {
              // Set in the child only, so the parent's environment stays as it was for the tests
              // that follow.
              setenv("KXQLTRACE", "yes", 1);
              setenv("KXQLTRACEPATH", dir.c_str(), 1);
              if (kxqlinit() != 0 || kxqlstate()->flags != (KXQL_TRACE | KXQL_CAPTURE)) return false;
              if (kxqlconf(0) != 0 || kxqlstate()->flags != (KXQL_TRACE | KXQL_CAPTURE)) return false;
              for (int i = 0; i < 2; i++) {
                // Each thread is joined before the next one starts, which fixes the order of the
                // lines. The main thread's calls before this leave no line in the expected trace,
                // so number 1 goes to the first thread that calls kxqlgmsg.
                std::thread([] {
                  char *text = nullptr;
                  kxqlgmsg(&text);
                }).join();
              }
              return kxqlterm() == 0;
            }),
            0);
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(s.dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(shaped(files[0].filename().string(), "?*_#*_########_##_##_##.kxqltrace"));
  std::string trace = slurp(files[0]);
  EXPECT_TRUE(shaped(trace,
                     "(tid    1) kxqlgmsg: mbuf_pp=0x*\n"
                     "(tid    1) kxqlgmsg return: \\*mbuf_pp=(nil), retlen=0\n"
                     "(tid    2) kxqlgmsg: mbuf_pp=0x*\n"
                     "(tid    2) kxqlgmsg return: \\*mbuf_pp=(nil), retlen=0\n"))
      << trace;
  // The '*' in the pattern can swallow whole lines, so a match alone would not exclude further
  // threads. This check does.
  EXPECT_EQ(trace.find("(tid    3)"), std::string::npos);
}

TEST(KxqlTrace, AnyOtherValueMakesNoFile) {
  scratch s;
  const std::string dir = s.dir.string();
  for (const char *v : {"no", "", "x"}) {
    EXPECT_EQ(inchild([&] {
                setenv("KXQLTRACE", v, 1);
                setenv("KXQLTRACEPATH", dir.c_str(), 1);
                // The result is kept in ok so that kxqlterm runs even when one of the checks has
                // failed.
                bool ok = kxqlinit() == 0 && kxqlstate()->flags == 0 && kxqltracefile() == nullptr;
                return kxqlterm() == 0 && ok;
              }),
              0)
        << v;
  }
  EXPECT_TRUE(fs::is_empty(s.dir));
  // A trace file that cannot be made leaves the start successful, without trace.
  EXPECT_EQ(inchild([] {
              setenv("KXQLTRACE", "Y", 1);
              setenv("KXQLTRACEPATH", "/nonexistent/dir", 1);
              bool ok = kxqlinit() == 0 && kxqlstate()->flags == 0;
              return kxqlterm() == 0 && ok;
            }),
            0);
}

// ---- Masking of traced texts ---------------------------------------------------------------------------------------
TEST(KxqlMask, SecretOptionValuesBecomeEightAsterisks) {
  // The rows show where a value ends. A quoted one runs to its closing quote, or to the end of the
  // text if there is none; an unquoted one stops at a blank, ')' or ';', so ab.cd is masked whole.
  // Option names match in any case, and blanks around '=' are allowed. A name without '=', a name
  // inside another option's quoted value and an empty value are left as they are.
  struct {
    std::string in, out;
  } cases[] = {
      {"host='h' serv='5190' user='u' password='s3cr3t' group='g'",
       "host='h' serv='5190' user='u' password=******** group='g'"},
      {"CONNECT TO vorn (PASSWORD = \"a b c\" PW=x)", "CONNECT TO vorn (PASSWORD = ******** PW=********)"},
      {"libname x '/d' read=r1 write='w' alter=\"a\" encryptkey=k1;",
       "libname x '/d' read=******** write=******** alter=******** encryptkey=********;"},
      {"user=u pwd='never closed, more text", "user=u pwd=********"},
      {"passwd=ab.cd user=u", "passwd=******** user=u"},
      {"NewPass='n1' NEWPASSWD='n2' Passwd='p'", "NewPass=******** NEWPASSWD=******** Passwd=********"},
      {"select password, pw from t where x=1", "select password, pw from t where x=1"},
      {"user='password=x' pw=", "user='password=x' pw="},
      {std::string("a\xff pw=zz b", 10), std::string("a\xff pw=******** b", 16)},
      {"pw=" + std::string(3000, 'k') + " next", "pw=******** next"},
  };
  for (const auto &c : cases) {
    char out[4096];
    // The mask has eight characters whatever the value's length, so x grows and the 3000 k's
    // shrink to the same text. The call returns the length without the NUL, which is why out[n]
    // must be the terminator.
    int32_t n = kxqlmasktext(c.in.data(), static_cast<int32_t>(c.in.size()), out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.out) << c.in;
    EXPECT_EQ(out[n], '\0');
  }
  // The copy is cut at the buffer's size, still NUL-terminated.
  char small[12];
  // A length of -1 has the input taken up to its NUL. Of the 12 bytes one is kept for the
  // terminator: "user=u pw=" uses 10, so a single asterisk still fits and the result is 11.
  EXPECT_EQ(kxqlmasktext("user=u pw=secret", -1, small, sizeof small), 11);
  EXPECT_STREQ(small, "user=u pw=*");
}

TEST(KxqlMask, TracedConnectStringsAndStatementsAsGoldenLines) {
  scratch s;
  const std::string dir = s.dir.string();
  struct {
    bool connect;
    std::string text, line;
  } cases[] = {
      {true, "host='localhost' serv='5190' user='ann' password='Sec ret' dbq='DEVDATA'",
       "(tid    1) kxqlconnect: constr=host='localhost' serv='5190' user='ann' password=******** dbq='DEVDATA'\n"},
      {true, "user=ann pw=x newpass=\"y\" READ=r", "(tid    1) kxqlconnect: constr=user=ann pw=******** newpass=******** READ=********\n"},
      {false, "CONNECT TO vorn AS c (USER=ann PASSWORD = 'p1' SERV=5190)",
       "(tid    1) kxqlperform: contok_p=0x1234 stmt=CONNECT TO vorn AS c (USER=ann PASSWORD = ******** SERV=5190)\n"},
      {false, "libname l '/data' encryptkey=abc alter='x' write=w;",
       "(tid    1) kxqlperform: contok_p=0x1234 stmt=libname l '/data' encryptkey=******** alter=******** write=********;\n"},
      {false, "select a from t where pwd = 'abc'",
       "(tid    1) kxqlperform: contok_p=0x1234 stmt=select a from t where pwd = ********\n"},
      {false, "select 1 from t", "(tid    1) kxqlperform: contok_p=0x1234 stmt=select 1 from t\n"},
  };
  EXPECT_EQ(inchild([&] {
              setenv("KXQLTRACE", "y", 1);
              setenv("KXQLTRACEPATH", dir.c_str(), 1);
              if (kxqlinit() != 0) return false;
              for (const auto &c : cases) {
                if (c.connect) {
                  kxqltraceconnect(c.text.c_str());
                } else {
                  // The statement need not end with a NUL: its length bounds it.
                  std::string padded = c.text + "PASSWORD=tail";
                  // The extra PASSWORD=tail follows the statement directly, and the length passed
                  // is that of the text without it. Reading past the length would put more
                  // characters into the line and break the comparison.
                  kxqltraceperform(reinterpret_cast<void *>(0x1234), padded.data(),
                                   static_cast<int32_t>(c.text.size()));
                }
              }
              kxqltraceflush();
              return kxqlterm() == 0;
            }),
            0);
  std::string want;
  for (const auto &c : cases) want += c.line;
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(s.dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  // The file must equal the joined lines exactly, so a line added by the start, the flush or the
  // end would show up too.
  EXPECT_EQ(slurp(files[0]), want);
}

}  // namespace
