// The Java source writers: the line writer's buffer and pieces, the 260-unit path limit of a source file, and
// the generated input and output format classes compiled by the JDK and run: the split sizes of whole rows,
// the logging of the debug flag, and the key bytes of the output in both byte orders.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daio.h"
#include "dariom.h"
#include "hphdl.h"
#include "hpsayj.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hshdjnl.h"
#include "hshdjnops.h"
#include "hsmempool.h"

namespace {

namespace fs = std::filesystem;

bool have_javac() {
  if (const char *home = std::getenv("JAVA_HOME"); home != nullptr && home[0] != '\0')
    return access((std::string(home) + "/bin/javac").c_str(), X_OK) == 0;
  return std::system("command -v javac >/dev/null 2>&1") == 0;
}

std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The Java layer's jar of this build: lib/vornhadoop.jar beside bin/, where the test program is.
std::string layerjar() {
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "lib" / "vornhadoop.jar").string();
}

// A record reader that reads nothing, for compiling the classes that name VRNERecordReader.
const char *const kStubReader =
    "import org.apache.hadoop.io.*;\nimport org.apache.hadoop.mapred.*;\n"
    "public class VRNERecordReader implements RecordReader<BytesWritable, BytesWritable> {\n"
    "  public VRNERecordReader(FileSplit s, JobConf j) {}\n"
    "  public boolean next(BytesWritable k, BytesWritable v) { return false; }\n"
    "  public BytesWritable createKey() { return new BytesWritable(); }\n"
    "  public BytesWritable createValue() { return new BytesWritable(); }\n"
    "  public long getPos() { return 0; }\n"
    "  public float getProgress() { return 0; }\n"
    "  public void close() {}\n}\n";

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The output of a command (standard error with it) and its exit status.
std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class JavaSources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(hsfileinit(0), 0);
    char d[] = "/tmp/hpsayjXXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    dir = d;
    wdir = u16(dir);
    hdr.rowlen = 100;
    fid.hdr = &hdr;
    t = std::make_unique<hp_yoehdl_t>();
    t->table = &fid;
    t->lib = &lib;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
  std::u16string wdir;
  da_dshdr_t hdr;
  da_fid_t fid;
  hp_yhehdl_t lib{};
  std::unique_ptr<hp_yoehdl_t> t;
};

TEST_F(JavaSources, LineWriterGrowsItsBufferToFourTimesTheLongestPiece) {
  hp_jsrc_t f;
  ASSERT_EQ(hpsayjopen(nullptr, wdir.c_str(), "Lines.java", &f), 0);
  char *buf = nullptr;
  int32_t size = 0;
  const std::string ten(10, 'a'), three = "bcd", twenty(20, 'e');
  ASSERT_EQ(hpsayjcat(nullptr, &f, &buf, &size, hpjconv, 2, ten.c_str(), three.c_str()), 0);
  EXPECT_EQ(size, 40) << "grown to 4 x 10";
  char *kept = buf;
  ASSERT_EQ(hpsayjcat(nullptr, &f, &buf, &size, hpjconv, 1, three.c_str()), 0);
  EXPECT_EQ(size, 40) << "a shorter piece reuses the buffer";
  EXPECT_EQ(buf, kept);
  ASSERT_EQ(hpsayjcat(nullptr, &f, &buf, &size, hpjconv, 0), 0);  // a lone line feed
  ASSERT_EQ(hpsayjcat(nullptr, &f, &buf, &size, hpjconv, 3, "x", "", "y"), 0);  // an empty piece adds nothing
  ASSERT_EQ(hpsayjcat(nullptr, &f, &buf, &size, hpjconv, 1, twenty.c_str()), 0);
  EXPECT_EQ(size, 80);
  hsmemfre(buf);
  ASSERT_EQ(hpsayjclose(nullptr, &f), 0);
  EXPECT_EQ(slurp(dir + "/Lines.java"), ten + three + "\n" + three + "\n\nxy\n" + twenty + "\n");
}

TEST_F(JavaSources, PathsOfAtMost260UnitsAreCreated) {
  // A directory whose path leaves room for names of a chosen length.
  std::string deep = dir;
  while (deep.size() < 200) deep += "/dddddddddddddddddddddddddddddddddddddddd";
  fs::create_directories(deep);
  const size_t room = 260 - deep.size() - 1;  // the name length of a 260-unit path
  const std::string fits = std::string(room - 5, 'n') + ".java", over = std::string(room - 4, 'n') + ".java";
  hp_jsrc_t f;
  const std::u16string w = u16(deep);
  ASSERT_EQ(hpsayjopen(nullptr, w.c_str(), fits.c_str(), &f), 0);
  ASSERT_EQ(hpsayjclose(nullptr, &f), 0);
  EXPECT_TRUE(fs::exists(deep + "/" + fits));
  EXPECT_EQ(static_cast<uint32_t>(hpsayjopen(nullptr, w.c_str(), over.c_str(), &f)), 0x80000210u);
  EXPECT_FALSE(fs::exists(deep + "/" + over)) << "nothing is created";
  // A directory that ends in "/" gets no second one: the path stays 260 units (a second "/" would make 261).
  const std::u16string ws = w + u"/";
  ASSERT_EQ(hpsayjopen(nullptr, ws.c_str(), over.c_str(), &f), 0x80000210u);
  const std::string fits2 = std::string(room - 5, 'm') + ".java";
  ASSERT_EQ(hpsayjopen(nullptr, ws.c_str(), fits2.c_str(), &f), 0);
  ASSERT_EQ(hpsayjclose(nullptr, &f), 0);
  EXPECT_TRUE(fs::exists(deep + "/" + fits2));
}

// The input format's split size: the base size rounded down to whole rows, plus one row; the debug flag adds
// the two log lines, and without it the class logs nothing.
TEST_F(JavaSources, SplitSizesHoldWholeRows) {
  if (!have_javac()) GTEST_SKIP() << "no javac (JAVA_HOME/bin or PATH): install default-jdk-headless";
  const std::string layer = layerjar();
  ASSERT_TRUE(fs::exists(layer)) << "lib/vornhadoop.jar is built with the tests";
  std::ofstream(dir + "/VRNERecordReader.java") << kStubReader;
  // A probe in the same package calls the protected computeSplitSize with goal size, minimum 1, block size.
  std::ofstream(dir + "/Probe.java")
      << "public class Probe {\n  public static void main(String[] a) {\n"
         "    System.out.println(new VRNEInputFormat().computeSplitSize(Long.parseLong(a[0]), 1, Long.parseLong(a[1])));\n"
         "  }\n}\n";
  struct Case {
    uint32_t rowlen;
    long goal, block;
    long want;
    bool debug;
  };
  const Case cases[] = {
      {100, 250, 1L << 27, 300, false},   // two whole rows and one more
      {128, 1024, 1L << 27, 1152, true},  // a multiple still gets one row more
      {100, 50, 1L << 27, 100, false},    // a base below one row gives one row
      {128, 1L << 30, 1L << 27, (1L << 27) + 128, false},  // the block size bounds the base
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rowlen) + "/" + std::to_string(c.goal));
    hdr.rowlen = c.rowlen;
    lib.htrace = c.debug ? HP_HTRACE_DEBUG : 0;
    ASSERT_EQ(hpsayj_InputFormat(nullptr, wdir.c_str(), t.get()), 0);
    const std::string src = slurp(dir + "/VRNEInputFormat.java");
    EXPECT_NE(src.find("        int  obsLength = " + std::to_string(c.rowlen) + ";\n"), std::string::npos) << src;
    EXPECT_EQ(src.find("LOG.") != std::string::npos, c.debug) << src;
    int st = 0;
    const std::string comp = run("javac -nowarn --release 8 -cp " + layer + " -d " + dir + " " + dir +
                                     "/VRNEInputFormat.java " + dir + "/VRNERecordReader.java " + dir + "/Probe.java",
                                 &st);
    ASSERT_EQ(st, 0) << comp;
    const std::string out =
        run("java -cp " + layer + ":" + dir + " Probe " + std::to_string(c.goal) + " " + std::to_string(c.block), &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find(std::to_string(c.want) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(" Input from super.computeSplitSize: ") != std::string::npos, c.debug) << out;
    EXPECT_EQ(out.find(" Output from this.computeSplitSize: ") != std::string::npos, c.debug) << out;
  }
}

// The output format writes the key bytes reversed for little-endian rows, as they are otherwise; an empty value
// writes nothing and makes no file.
TEST_F(JavaSources, OutputKeyBytesFollowTheRowByteOrder) {
  if (!have_javac()) GTEST_SKIP() << "no javac (JAVA_HOME/bin or PATH): install default-jdk-headless";
  const std::string layer = layerjar();
  std::ofstream(dir + "/Probe.java")
      << "import org.apache.hadoop.fs.*;\nimport org.apache.hadoop.io.*;\nimport org.apache.hadoop.mapred.*;\n"
         "public class Probe {\n  public static void main(String[] a) throws Exception {\n"
         "    JobConf job = new JobConf();\n"
         "    FileOutputFormat.setOutputPath(job, new Path(\"/out\"));\n"
         "    RecordWriter<BytesWritable, BytesWritable> w =\n"
         "        new VRNEOutputFormat().getRecordWriter(null, job, \"part-00000\", Reporter.NULL);\n"
         "    byte[] k = {0, 0, 0, 0, 0, 0, 0, 1};\n"
         "    w.write(new BytesWritable(k), new BytesWritable(new byte[0]));\n"
         "    if (a.length > 0) w.write(new BytesWritable(k), new BytesWritable(new byte[] {'r', 'o', 'w'}));\n"
         "    w.close(Reporter.NULL);\n"
         "  }\n}\n";
  fs::create_directories(dir + "/root");
  for (int little = 0; little < 2; ++little) {
    SCOPED_TRACE(little ? "little-endian rows" : "big-endian rows");
    ASSERT_EQ(hpsayjof(nullptr, wdir.c_str(), little != 0), 0);
    int st = 0;
    const std::string comp = run("javac -nowarn --release 8 -cp " + layer + " -d " + dir + " " + dir +
                                     "/VRNEOutputFormat.java " + dir + "/Probe.java",
                                 &st);
    ASSERT_EQ(st, 0) << comp;
    for (bool row : {false, true}) {
      fs::remove_all(dir + "/root/out");
      const std::string out =
          run("java -Dvorn.fs.root=" + dir + "/root -cp " + layer + ":" + dir + " Probe" + (row ? " row" : ""), &st);
      ASSERT_EQ(st, 0) << out;
      const std::string file = dir + "/root/out/part-00000";
      if (!row) {
        EXPECT_FALSE(fs::exists(file)) << "an empty value makes no file";
        continue;
      }
      const std::string want = little ? std::string("\x01\0\0\0\0\0\0\0row", 11) : std::string("\0\0\0\0\0\0\0\x01row", 11);
      EXPECT_EQ(slurp(file), want);
    }
  }
  // The table's rows here hold their numbers in the host's order.
  hpsayj_OutputFormat(nullptr, wdir.c_str(), t.get());
  EXPECT_NE(slurp(dir + "/VRNEOutputFormat.java").find("r[0] = k[7];"), std::string::npos);
}

// The fixed classes and the format classes compile through the extension, and its jar holds exactly the list.
TEST_F(JavaSources, FixedClassesCompileAndPackExactlyTheList) {
  if (!have_javac()) GTEST_SKIP() << "no javac (JAVA_HOME/bin or PATH): install default-jdk-headless";
  ASSERT_EQ(hshdjnlget("hadoop.cfg"), 0);
  qv_ext_t *ext = hshdjnext();
  ASSERT_NE(ext, nullptr);
  ASSERT_EQ(hpsayjgen(nullptr, wdir.c_str()), 0);
  ASSERT_EQ(hpsayj_InputFormat(nullptr, wdir.c_str(), t.get()), 0);
  ASSERT_EQ(hpsayj_OutputFormat(nullptr, wdir.c_str(), t.get()), 0);
  std::ofstream(dir + "/VRNERecordReader.java") << kStubReader;
  std::vector<std::string> src;
  for (const char *n : {"VRNEInputFormat", "VRNECombineFileInputFormat", "VRNEMapper", "VRNERecordReader",
                        "VRNECombineFileRecordReader", "VRNEReducer", "VRNEOutputFormat"})
    src.push_back(dir + "/" + n + ".java");
  src.push_back("");
  std::vector<const char *> srcp;
  for (const std::string &s : src) srcp.push_back(s.c_str());
  ASSERT_EQ(hshdjnaddpaths(ext), QV_OK);
  ASSERT_EQ(hshdjncomp(ext, srcp.data(), dir.c_str(), "1.6", nullptr), QV_OK);
  const std::vector<const char *> classes = {"VRNEInputFormat.class", "VRNECombineFileInputFormat.class",
                                             "VRNEMapper.class", "VRNERecordReader.class",
                                             "VRNECombineFileRecordReader.class", "VRNEReducer.class",
                                             "VRNEOutputFormat.class", "VRNEOutputFormat$1.class", ""};
  const std::string jar = dir + "/VRNEmapJobJar.jar";
  ASSERT_EQ(hshdjnjar(ext, dir.c_str(), jar.c_str(), classes.data()), QV_OK);
  int st = 0;
  const std::string listing = run("jar tf " + jar, &st);
  ASSERT_EQ(st, 0);
  std::string want;
  for (const char *c : classes)
    if (c[0] != '\0') want += std::string(c) + "\n";
  EXPECT_EQ(listing, want);
  // A class the directory lacks fails the jar tool.
  const std::vector<const char *> missing = {"NoSuch.class", ""};
  EXPECT_EQ(hshdjnjar(ext, dir.c_str(), (dir + "/bad.jar").c_str(), missing.data()), QV_E_FAILED);
}

}  // namespace
