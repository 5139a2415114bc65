// The message catalog: loading real message files from directories along MSGPATH, the lookup fallbacks,
// and the texts hserrtxt gives for status codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hserrtxt.h"
#include "xkcat.h"

namespace fs = std::filesystem;

namespace {

// Each test gets fresh directories of message files and a catalog loaded from them.
class Catalog : public testing::Test {
 protected:
  void SetUp() override {
    const char *old = std::getenv("MSGPATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    root_ = fs::temp_directory_path() / ("xkcat_" + std::to_string(::getpid()) + "_" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    xkreset();
  }
  void TearDown() override {
    xkreset();
    if (had_)
      setenv("MSGPATH", old_.c_str(), 1);
    else
      unsetenv("MSGPATH");
    fs::remove_all(root_);
  }
  void write(const std::string &dir, const std::string &file, const std::string &body) {
    std::ofstream(root_ / dir / file, std::ios::binary) << body;
  }
  void use(const std::string &msgpath) { setenv("MSGPATH", msgpath.c_str(), 1); }
  std::string dir(const std::string &d) { return (root_ / d).string(); }

  // The text of (group, number), or the fallback text prefixed with "!" when the lookup answers -1.
  static std::string text(int32_t group, int32_t number) {
    const char *t = nullptr;
    int32_t len = -5;
    hs_rc_t rc = xkgmsg(group, number, &t, &len);
    if (rc == HS_RC_WNOMEM) return "<not loaded>";
    EXPECT_EQ(t[len], '\0');
    std::string s(t, len);
    return rc == 0 ? s : "!" + s;
  }

  fs::path root_;
  bool had_ = false;
  std::string old_;
};

TEST_F(Catalog, LabelsImpliedNumbersAndContinuations) {
  write("a", "wglobal.m",
        "; a comment line\n"
        "#1 %3zEnd of data.\n"
        "#NOMEM 3 Out of memory.  \n"
        "#Next message\n"
        "# \t(five)\n"
        "#7 first\n"
        "!  second\n"
        "!\tthird\n"
        "plain lines are ignored\n"
        "#LABEL 12 labelled\n"
        "# (thirteen)\n"
        "#14\n"
        "#Bare\n"
        "#  16  \t sixteen\n");
  use(dir("a"));
  ASSERT_NE(xkinit(), nullptr);
  EXPECT_EQ(text(1, 1), "%3zEnd of data.");
  EXPECT_EQ(text(1, 3), "Out of memory.  ");  // blanks before the line end belong to the text
  EXPECT_EQ(text(1, 4), "message");           // "Next" is a label word
  EXPECT_EQ(text(1, 5), "(five)");
  EXPECT_EQ(text(1, 7), "first second third");
  EXPECT_EQ(text(1, 12), "labelled");
  EXPECT_EQ(text(1, 13), "(thirteen)");
  EXPECT_EQ(text(1, 14), "!***BAD MESSAGE NUMBER***");  // a bare number defines an empty text
  EXPECT_EQ(text(1, 15), "!***BAD MESSAGE NUMBER***");  // and so does a bare label
  EXPECT_EQ(text(1, 16), "sixteen");
  EXPECT_EQ(text(1, 2), "!***BAD MESSAGE NUMBER***");
  EXPECT_EQ(text(1, 17), "!***BAD MESSAGE NUMBER***");
  EXPECT_EQ(text(1, 0), "!***BAD MESSAGE NUMBER***");
  EXPECT_EQ(text(12, 1), "!***BAD MESSAGE GROUP***");
  EXPECT_EQ(text(-1, 1), "!***BAD MESSAGE GROUP***");
  EXPECT_EQ(text(0, 1), "!***MESSAGE NOT FOUND***");  // no vornmsg.m in the directory
}

TEST_F(Catalog, CountIsTheLastMessageLineNotTheHighestNumber) {
  write("a", "wglobal.m", "#5 five\n#3 three\n");
  use(dir("a"));
  EXPECT_EQ(text(1, 3), "three");
  EXPECT_EQ(text(1, 5), "!***BAD MESSAGE NUMBER***");
}

TEST_F(Catalog, LaterLineOfTheSameNumberWinsAndBadLinesAreIgnored) {
  write("a", "wglobal.m",
        "!orphan continuation\n"
        "#2 old\n"
        "#2 new\n"
        "#0 zero is no message\n"
        "!nor is its continuation\n"
        "#-4 negative\n"
        "#3 three\n");
  use(dir("a"));
  EXPECT_EQ(text(1, 2), "new");
  EXPECT_EQ(text(1, 3), "three");
}

TEST_F(Catalog, TextsOf511CharactersLoadAnd512Fail) {
  std::string t511(511, 'x');
  write("a", "wglobal.m", "#1 " + t511 + "\n#2 " + std::string(300, 'y') + "\n!" + std::string(210, 'z') + "\n");
  use(dir("a"));
  EXPECT_EQ(text(1, 1), t511);
  EXPECT_EQ(text(1, 2), std::string(300, 'y') + " " + std::string(210, 'z'));

  for (const std::string &body : {"#1 " + std::string(512, 'x') + "\n",
                                  "#1 " + std::string(300, 'y') + "\n!" + std::string(211, 'z') + "\n"}) {
    xkreset();
    write("a", "wglobal.m", body);
    testing::internal::CaptureStdout();
    EXPECT_EQ(xkinit(), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Reached max size of msg"), std::string::npos) << out;
    EXPECT_EQ(text(1, 1), "<not loaded>");
  }
}

TEST_F(Catalog, NumberAboveTheGroupMaximumFailsTheLoad) {
  write("a", "hdpmsg.m", "#21 too high\n");
  use(dir("a"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(xkinit(), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Reached max number of msgs 20\n"), std::string::npos) << out;
  // The next lookup tries the whole load again and succeeds once the file is mended.
  write("a", "hdpmsg.m", "#20 highest\n");
  EXPECT_EQ(text(11, 20), "highest");
}

TEST_F(Catalog, BareHashAtTheEndWithoutLineEndFailsTheLoad) {
  write("a", "wglobal.m", "#1 one\n#  ");
  use(dir("a"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(xkinit(), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Missing message #"), std::string::npos) << out;

  xkreset();
  write("a", "wglobal.m", "#1 one\n#\n#3 three");
  EXPECT_EQ(text(1, 2), "!***BAD MESSAGE NUMBER***");
  EXPECT_EQ(text(1, 3), "three");
}

TEST_F(Catalog, LastLineWithoutLineEndDropsTrailingBlanks) {
  write("a", "wglobal.m", "#1 one  \n#2 two   ");
  use(dir("a"));
  EXPECT_EQ(text(1, 1), "one  ");
  EXPECT_EQ(text(1, 2), "two");
}

TEST_F(Catalog, SearchesEveryDirectoryOfTheListAndLogsMissingFiles) {
  write("b", "wglobal.m", "#1 from b\n");
  write("a", "vornmsg.m", "#439 %1zOut of memory.\n");
  use(dir("a") + ";" + dir("b") + "/");
  testing::internal::CaptureStdout();
  ASSERT_NE(xkinit(), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text(1, 1), "from b");
  EXPECT_EQ(text(0, 439), "%1zOut of memory.");
  EXPECT_EQ(text(2, 1), "!***MESSAGE NOT FOUND***");
  EXPECT_NE(out.find("Message file engmsg.m open failed: errno=2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Message file wglobal.m"), std::string::npos) << out;
}

// Only a plain file is a message file: a directory or a device of the file's name is passed over like a
// missing file, and the search goes on along the list.
TEST_F(Catalog, NamesThatAreNoPlainFileArePassedOver) {
  fs::create_directories(root_ / "a" / "wglobal.m");
  write("b", "wglobal.m", "#1 from b\n");
  fs::create_symlink("/dev/zero", root_ / "b" / "engmsg.m");  // the last place tried
  use(dir("a") + ";" + dir("b"));
  testing::internal::CaptureStdout();
  ASSERT_NE(xkinit(), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text(1, 1), "from b");
  EXPECT_EQ(text(2, 1), "!***MESSAGE NOT FOUND***");
  EXPECT_NE(out.find("Message file engmsg.m open failed: errno=22\n"), std::string::npos) << out;
}

TEST_F(Catalog, UnsetMsgpathOpensBareNamesInTheCurrentDirectory) {
  write("a", "wglobal.m", "#1 here\n");
  unsetenv("MSGPATH");
  fs::path cwd = fs::current_path();
  fs::current_path(root_ / "a");
  EXPECT_EQ(text(1, 1), "here");
  fs::current_path(cwd);
}

TEST_F(Catalog, StatusCodeTexts) {
  write("a", "vornmsg.m", "#439 %1zOut of memory.\n#440 plain text\n");
  write("a", "wglobal.m", "#1 End of data.\n");
  use(dir("a"));
  EXPECT_STREQ(hserrtxt(hs_rc(0x80000227)), "Out of memory.");  // class dropped
  EXPECT_STREQ(hserrtxt(hs_rc(0x80000228)), "plain text");
  EXPECT_STREQ(hserrtxt(HS_RC_EOD), "End of data.");
  EXPECT_STREQ(hserrtxt(0), "No error text. Code=0(0x0)\n");
  EXPECT_STREQ(hserrtxt(QV_RC_FAILED), "No error text. Code=-2143305719(0x803FC009)\n");
  EXPECT_STREQ(hserrtxt(hs_rc(0x80000229)), "No error text. Code=-2147483095(0x80000229)\n");
}

}  // namespace

#include <unistd.h>

#include "hslog.h"
#include "hsmsgprt.h"

namespace {

// What `print` writes to standard output.
template <class F>
std::string stdout_of(F print) {
  std::fflush(stdout);
  char path[] = "/tmp/xkcatoutXXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  print();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

// The text of the status message line after "<program>- ".
std::string msgline(const std::string &out) {
  size_t at = out.find("VORN- ");
  return at == std::string::npos ? "<no line>: " + out : out.substr(at + 6);
}

// A message file says which conversions a status message line holds, but only the caller's arguments say
// what there is to fill them with: a conversion without an argument of its kind stays empty, "%n" writes
// nothing, and a long text fills its conversion whole.
TEST_F(Catalog, StatusMessageLineFillsConversionsOnlyFromTheArgumentsGiven) {
  write("a", "attrbm.m",
        "#1 The user format %s was not found.\n"
        "#2 Format %s%s%s%s%s%s%s%s%s%s%s%s and %d.\n"
        "#3 Wrote %n%n%n%s.\n"
        "#4 Count %d of %s, width %*d, %5.1f%% done, %8b kept.\n"
        "#5 Only %s here\n");
  use(dir("a"));
  ASSERT_NE(xkinit(), nullptr);  // loaded first, so that its lines about missing files stay out
  hssetpgm("VORN");
  const std::string long_name(3000, 'n');
  struct row {
    std::string out, want;
  } rows[] = {
      {stdout_of([] { hsmsgprt(hs_rc(0x800A0001), "FMT"); }), "The user format FMT was not found.\n"},
      {stdout_of([] { hsmsgprt(hs_rc(0x800A0002), "FMT"); }), "Format FMT and .\n"},
      {stdout_of([] { hsmsgprt(hs_rc(0x800A0003), "X"); }), "Wrote .\n"},
      {stdout_of([] { hsmsgprt(hs_rc(0x800A0004), 7, "rows", 4, 12, 99.25); }),
       "Count 7 of rows, width   12,  99.2% done, %8b kept.\n"},
      {stdout_of([] { hsmsgprt(hs_rc(0x800A0004), "seven", 3); }), "Count  of , width , % done, %8b kept.\n"},
      {stdout_of([&] { hsmsgprt(hs_rc(0x800A0005), long_name.c_str(), "unused", 5); }),
       "Only " + long_name + " here\n"},
  };
  for (const row &r : rows) EXPECT_EQ(msgline(r.out), r.want);
}

}  // namespace
