// The Hadoop pushdown job preparation (hpgetstartj) on a 3-partition table whose domain lies on the Hadoop
// file-system stand-in: the lists a domain's settings give (one table of cases), the work directory bases
// probed on the cluster, a second start that drops the earlier job, two jobs in one second, the log line of
// each failing step; and with a test record reader of rows of even ID a whole job, compiled and packed by the
// JDK and run by the job runner, whose "part-00000" holds (R+8)-byte records in row order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daio.h"
#include "hpdstest.h"
#include "hpfrhdp.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hpsayj.h"
#include "hpswtest.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hshdfsops.h"
#include "hshdjnl.h"
#include "hshdjnops.h"
#include "hsmempool.h"
#include "whinitj.h"
#include "whnode.h"

namespace {

namespace fs = std::filesystem;

bool have_javac() {
  if (const char *home = std::getenv("JAVA_HOME"); home != nullptr && home[0] != '\0')
    return access((std::string(home) + "/bin/javac").c_str(), X_OK) == 0;
  return std::system("command -v javac >/dev/null 2>&1") == 0;
}

char16_t *wide(const std::u16string &s) {
  auto *w = static_cast<char16_t *>(hsmemcal(s.size() + 1, sizeof(char16_t)));
  std::memcpy(w, s.data(), s.size() * sizeof(char16_t));
  return w;
}
std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

std::vector<std::string> texts(char **list, int32_t count) {
  std::vector<std::string> out;
  for (int32_t i = 0; list != nullptr && i < count; ++i) out.push_back(list[i] != nullptr ? list[i] : "<null>");
  return out;
}

// The record reader of the tests: the rows of even ID of its split, each with its ID (the row number) as
// an 8-byte key, most significant byte first; `none` selects no row at all.
bool g_none = false;
hs_rc_t test_reader(hs_fsctx_t *, wh_node_t *, const char16_t *dir, hp_yoehdl_t *t) {
  std::string d;
  for (const char16_t *p = dir; *p != 0; ++p) d += static_cast<char>(*p);
  const int rowlen = static_cast<int>(static_cast<da_fid_t *>(t->table)->hdr->rowlen);
  std::ofstream f(d + "/VRNERecordReader.java");
  f << "import java.io.IOException;\n"
       "import org.apache.hadoop.fs.*;\n"
       "import org.apache.hadoop.io.*;\n"
       "import org.apache.hadoop.mapred.*;\n"
       "public class VRNERecordReader implements RecordReader<BytesWritable, BytesWritable> {\n"
       "  private static final int R = " << rowlen << ";\n"
       "  private final FSDataInputStream in;\n"
       "  private long pos, end;\n"
       "  public VRNERecordReader(FileSplit split, JobConf job) throws IOException {\n"
       "    in = split.getPath().getFileSystem(job).open(split.getPath());\n"
       "    pos = split.getStart();\n"
       "    end = pos + split.getLength();\n"
       "  }\n"
       "  public boolean next(BytesWritable key, BytesWritable value) throws IOException {\n"
       "    byte[] row = new byte[R];\n"
       "    while (pos + R <= end) {\n"
       "      in.readFully(pos, row, 0, R);\n"
       "      pos += R;\n"
       "      long bits = 0;\n"
       "      for (int i = 7; i >= 0; i--) bits = (bits << 8) | (row[i] & 0xff);\n"
       "      long id = (long) Double.longBitsToDouble(bits);\n"
       "      if (" << (g_none ? "true" : "id % 2 != 0") << ") continue;\n"
       "      byte[] k = new byte[8];\n"
       "      for (int i = 0; i < 8; i++) k[i] = (byte) (id >>> (56 - 8 * i));\n"
       "      key.set(k, 0, 8);\n"
       "      value.set(row, 0, R);\n"
       "      return true;\n"
       "    }\n"
       "    return false;\n"
       "  }\n"
       "  public BytesWritable createKey() { return new BytesWritable(); }\n"
       "  public BytesWritable createValue() { return new BytesWritable(); }\n"
       "  public long getPos() { return pos; }\n"
       "  public float getProgress() { return 0; }\n"
       "  public void close() throws IOException { in.close(); }\n"
       "}\n";
  return f.good() ? 0 : hs_rc(0x803FC009);
}

class PushdownPrep : public hpds::Lib {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(hsfileinit(0), 0);
    hpds::Lib::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hshdjnlget("hadoop.cfg"), 0);
    ext = hshdjnext();
    ASSERT_NE(ext, nullptr);
    // 1,000 rows of 52 bytes in partitions of 20,000 bytes: 3 partitions.
    ASSERT_EQ(hpsw::make_table(lib, "R", 1000, 16, 20000, false), 0);
    alter();
    if (HasFatalFailure()) return;
    cluster = tmp.path + "/cluster";
    fs::create_directories(cluster);
    ASSERT_EQ(hshdfsconnect(cluster.c_str(), &conn), HS_OK);
    work = tmp.path + "/pushwork";
    fs::create_directories(work);
    t = handle("R", 0);
    ASSERT_NE(t, nullptr);
    libh.hfs = conn;
    libh.hdefname = wide(u"default");
    libh.hdefnamelen = 14;
    auto *b = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
    b->mode = HP_HDA_ON;
    t->hadoop = b;
    plan = static_cast<wh_plan_t *>(hsmemcal(1, sizeof(wh_plan_t)));
    plan->pushpath = const_cast<char *>(work.c_str());
    wc = static_cast<hp_whctx_t *>(hsmemcal(1, sizeof(hp_whctx_t)));
    wc->where_handle = plan;
    t->wherectx = wc;
    t->wh_members = 1;
  }
  void TearDown() override {
    hpsayjrrgen = hpsayj_RecordReader;
    g_none = false;
    if (t != nullptr) {
      hpfrhdacc(static_cast<hp_hdacc_t *>(t->hadoop));
      t->hadoop = nullptr;
      t->wherectx = nullptr;
    }
    hsmemfre(wc);
    hsmemfre(plan);
    for (char16_t **p : {&libh.hdefname, &libh.hworkpath, &libh.hwdir, &libh.hjver, &libh.hcomparg, &libh.hsrcdir}) {
      hsmemfre(*p);
      *p = nullptr;
    }
    libh.hfs = nullptr;
    if (conn != nullptr) hshdfsdisconnect(conn);
    hpds::Lib::TearDown();
  }
  // A change of the table before its handle is opened.
  virtual void alter() {}
  hp_hdacc_t *block() { return static_cast<hp_hdacc_t *>(t->hadoop); }
  // Runs the preparation with its log lines captured.
  hs_rc_t prepare(std::string *log = nullptr) {
    testing::internal::CaptureStdout();
    const hs_rc_t rc = hpgetstartj(nullptr, t);
    const std::string out = testing::internal::GetCapturedStdout();
    if (log != nullptr) *log = out;
    return rc;
  }
  std::vector<std::string> partitions() {
    std::vector<std::string> out;
    auto *f = static_cast<da_fid_t *>(t->table);
    da_fdinfo_t info{};
    EXPECT_EQ(f->fcb->dpf->ops.info(f->fcb->dpf, &info), 0);
    for (int32_t i = 0; i < info.nparts; ++i) {
      std::string path;
      EXPECT_GE(dapartpath(f->fcb->dpf, f->fcb->dpf->node->block, i, &path), 0);
      EXPECT_EQ(path[0], '/');
      out.push_back(path);
    }
    return out;
  }
  qv_ext_t *ext = nullptr;
  std::string cluster, work;
  qv_hconn_t *conn = nullptr;
  hp_yoehdl_t *t = nullptr;
  wh_plan_t *plan = nullptr;
  hp_whctx_t *wc = nullptr;
};

TEST_F(PushdownPrep, DomainSettingsGiveTheLists) {
  const std::vector<std::string> parts = partitions();
  ASSERT_EQ(parts.size(), 3u);
  wh_node_t set{};
  struct Case {
    const char *what;
    const char16_t *host;
    uint16_t nnport, jtport;
    const char16_t *wdir;
    bool insets;
    const char16_t *temp;  // the temporary storage directory
    std::vector<std::string> config;
  };
  const Case cases[] = {
      {"default host, no ports", u"default", 0, 0, nullptr, false, u"/stage",
       {"mapred.child.java.opts", "-Xmx1536m", "", "<null>", "<null>", "<null>", "<null>"}},
      {"default host, job tracker set", u"default", 0, 8021, u"/user/w", false, u"/stage",
       {"mapred.job.tracker", "default:8021", "mapred.child.java.opts", "-Xmx1536m", "", "<null>", "<null>"}},
      {"own host, name-node port 0", u"nn1", 0, 0, nullptr, true, u"/stage",
       {"fs.defaultFS", "hdfs://nn1:0", "mapred.child.java.opts", "-Xmx1536m", "", "<null>", "<null>"}},
      {"own host, both ports", u"nn1", 8020, 8021, u"/user/w", true, u"/stage",
       {"mapred.job.tracker", "nn1:8021", "fs.defaultFS", "hdfs://nn1:8020", "mapred.child.java.opts", "-Xmx1536m",
        ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    hsmemfre(libh.hdefname);
    libh.hdefname = wide(c.host);
    libh.hdefnamelen = static_cast<uint32_t>(2 * std::u16string(c.host).size());
    libh.hnnport = c.nnport;
    libh.hjtport = c.jtport;
    hsmemfre(libh.hwdir);
    libh.hwdir = c.wdir != nullptr ? wide(c.wdir) : nullptr;
    hsmemfre(libh.hworkpath);
    libh.hworkpath = wide(c.temp);
    wh_node_t *one[1] = {&set};
    block()->innum = c.insets ? one : nullptr;
    block()->inchar = c.insets ? one : nullptr;
    std::string log;
    // The record reader generator is not there yet: the preparation stops there, its lists made.
    EXPECT_EQ(static_cast<uint32_t>(prepare(&log)), 0x8000033Du);
    EXPECT_NE(log.find("hpswshd_prep (wh pushdown) error: hpsayj_RecordReader status=0x8000033d"), std::string::npos)
        << log;
    hp_hdacc_t *b = block();
    block()->innum = block()->inchar = nullptr;
    EXPECT_EQ(b->nconfig, 7);
    EXPECT_EQ(texts(b->jobconfig, b->nconfig), c.config);
    for (int32_t i = 0; i < b->nconfig && b->jobconfig[i] != nullptr; ++i)
      EXPECT_EQ(b->configsizes[i], static_cast<int32_t>(std::strlen(b->jobconfig[i]) + 1));
    // The job id: 24 upper-case digits, the process id first.
    char pid[9];
    std::snprintf(pid, sizeof pid, "%8.8X", static_cast<unsigned>(getpid()));
    const std::string id = b->jobid;
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.substr(0, 8), pid);
    EXPECT_EQ(std::u16string(b->jobidw), u16(id));
    // Work directory and output file from the temporary storage directory.
    EXPECT_EQ(std::string(b->workdirn), "/stage/vornmapr_" + id);
    EXPECT_EQ(std::string(b->resultpathn), "/stage/vornmapr_" + id + "/part-00000");
    EXPECT_EQ(std::u16string(b->resultpath), u"/stage/vornmapr_" + u16(id) + u"/part-00000");
    // The source directory: made in the work path, named by the prefix, the process id and a counter.
    const std::string src = b->srcdir;
    EXPECT_EQ(src.rfind(work + "/vornmapr_" + pid + "_", 0), 0u) << src;
    EXPECT_TRUE(fs::is_directory(src));
    EXPECT_EQ(std::string(b->jarpath), src + "/VRNEmapJobJar.jar");
    std::vector<std::string> sources;
    for (const char *n : {"VRNEInputFormat.java", "VRNECombineFileInputFormat.java", "VRNEMapper.java",
                          "VRNERecordReader.java", "VRNECombineFileRecordReader.java", "VRNEReducer.java",
                          "VRNEOutputFormat.java"})
      sources.push_back(src + "/" + n);
    sources.push_back("");
    EXPECT_EQ(texts(b->sources.texts, b->sources.count), sources);
    std::vector<std::string> classes = {"VRNEInputFormat.class", "VRNECombineFileInputFormat.class", "VRNEMapper.class",
                                        "VRNERecordReader.class"};
    if (c.insets) for (const char *n : {"qmissdc.class", "insetnum.class", "zornum.class", "insetchar.class", "zorchar.class"}) classes.push_back(n);
    for (const char *n : {"VRNECombineFileRecordReader.class", "VRNEReducer.class", "VRNEOutputFormat.class",
                          "VRNEOutputFormat$1.class", ""})
      classes.push_back(n);
    const size_t used = classes.size();
    EXPECT_EQ(used, c.insets ? 14u : 9u);
    while (classes.size() < 14) classes.push_back("<null>");
    EXPECT_EQ(texts(b->classes.texts, b->classes.count), classes);
    // The job settings: the jar, the working directory when set, the output, the format, the name, the inputs.
    std::vector<std::string> settings = {"setJar", src + "/VRNEmapJobJar.jar"};
    if (c.wdir != nullptr) settings.insert(settings.end(), {"setWorkingDirectory", "/user/w"});
    settings.insert(settings.end(), {"setOutputPath", "/stage/vornmapr_" + id, "setInputFormat", "VRNEInputFormat.class",
                                     "setJobName", "VRNEmapnnnn"});
    for (const std::string &p : parts) settings.insert(settings.end(), {"addInputPath", p});
    settings.push_back("");
    if (c.wdir == nullptr) settings.insert(settings.end(), {"<null>", "<null>"});
    EXPECT_EQ(b->nsettings, 17);
    EXPECT_EQ(texts(b->jobsettings, b->nsettings), settings);
    // The three shared texts are the block's own objects.
    EXPECT_EQ(b->jobsettings[1], b->jarpath);
    if (c.wdir != nullptr) {
      EXPECT_EQ(b->jobsettings[3], b->wdir);
    }
    EXPECT_EQ(b->jobsettings[c.wdir != nullptr ? 5 : 3], b->workdirn);
  }
}

// Without a temporary storage directory the work directory's base is probed on the cluster: "/tmp", then
// "/temp", then the working directory (with or without its closing "/"); none of them fails the preparation.
TEST_F(PushdownPrep, WorkDirectoryBaseIsProbedOnTheCluster) {
  struct Case {
    const char *what;
    std::vector<std::string> dirs;  // made on the cluster
    const char16_t *wdir;
    const char *base;  // null: the preparation fails
  };
  const Case cases[] = {
      {"/tmp and /temp", {"/tmp", "/temp"}, nullptr, "/tmp/VORN"},
      {"/temp only", {"/temp"}, nullptr, "/temp/VORN"},
      {"the working directory", {"/user/w"}, u"/user/w", "/user/w/VORN"},
      {"the working directory ending in /", {"/user/w"}, u"/user/w/", "/user/w/VORN"},
      {"nothing there", {}, u"/user/none", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cluster);
    fs::create_directories(cluster);
    for (const std::string &d : c.dirs) fs::create_directories(cluster + d);
    hsmemfre(libh.hwdir);
    libh.hwdir = c.wdir != nullptr ? wide(c.wdir) : nullptr;
    std::string log;
    const hs_rc_t rc = prepare(&log);
    EXPECT_EQ(static_cast<uint32_t>(rc), 0x8000033Du);
    if (c.base == nullptr) {
      EXPECT_NE(log.find("hpgetstartj (wh_pushdown) error: status=0x8000033d\n"), std::string::npos) << log;
      EXPECT_EQ(block()->workdirn, nullptr);
    } else {
      ASSERT_NE(block()->workdirn, nullptr);
      EXPECT_EQ(std::string(block()->workdirn), c.base + std::string(block()->jobid));
    }
  }
}

// A second start drops the earlier job: its work directory on the cluster, its source directory; the new
// job has a new id, and two jobs of one second differ in the sequence-number digits.
TEST_F(PushdownPrep, SecondStartDropsTheEarlierJob) {
  libh.hworkpath = wide(u"/stage");
  ASSERT_EQ(static_cast<uint32_t>(prepare()), 0x8000033Du);
  const std::string first = block()->jobid, firstsrc = block()->srcdir;
  // What the job left on the cluster: its work directory with its output.
  fs::create_directories(cluster + "/stage/vornmapr_" + first);
  std::ofstream(cluster + "/stage/vornmapr_" + first + "/part-00000") << "x";
  ASSERT_TRUE(fs::is_directory(firstsrc));
  std::ofstream(firstsrc + "/VRNEMapper.class") << "x";
  ASSERT_EQ(static_cast<uint32_t>(prepare()), 0x8000033Du);
  const std::string second = block()->jobid;
  EXPECT_FALSE(fs::exists(cluster + "/stage/vornmapr_" + first)) << "the earlier work directory goes";
  EXPECT_FALSE(fs::exists(firstsrc + "/VRNEMapper.class")) << "the earlier source directory goes";
  EXPECT_TRUE(fs::is_directory(block()->srcdir));
  ASSERT_EQ(second.size(), 24u);
  EXPECT_NE(first, second);
  if (first.substr(8, 8) == second.substr(8, 8)) {
    EXPECT_NE(first.substr(16), second.substr(16)) << "two jobs of one second";
  }
  // The release removes the source directory the preparation made.
  const std::string src = block()->srcdir;
  hpfrhdpjob(block());
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(block()->jobsettings, nullptr);
}

// A domain's own source directory is used as it is and stays after the release.
TEST_F(PushdownPrep, DomainSourceDirectoryStays) {
  libh.hworkpath = wide(u"/stage");
  const std::string mine = tmp.path + "/mysrc/";
  fs::create_directories(mine);
  libh.hsrcdir = wide(u16(mine));
  ASSERT_EQ(static_cast<uint32_t>(prepare()), 0x8000033Du);
  EXPECT_EQ(std::string(block()->jarpath), mine + "VRNEmapJobJar.jar") << "no second /";
  hpfrhdpjob(block());
  EXPECT_TRUE(fs::is_directory(mine));
}

// Each failing step writes its own line: the input format generator's path limit, the compiler, a failing
// class path entry; the output format's failure has no line of its own.
TEST_F(PushdownPrep, FailingStepsLogTheirLines) {
  if (!have_javac()) GTEST_SKIP() << "no javac (JAVA_HOME/bin or PATH): install default-jdk-headless";
  libh.hworkpath = wide(u"/stage");
  hpsayjrrgen = test_reader;
  // A compile argument the compiler refuses: passed as its own words, never through a shell.
  const std::string marker = tmp.path + "/shell-ran";
  libh.hcomparg = wide(u16("-no-such-option ; touch " + marker));
  std::string log;
  EXPECT_NE(prepare(&log), 0);
  EXPECT_NE(log.find("hpswshd_prep (wh pushdown) error: qvhdjn2javaComp status=0x803fc009\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-no-such-option"), std::string::npos) << "the compiler's own words reach the log: " << log;
  EXPECT_FALSE(fs::exists(marker));
  hsmemfre(libh.hcomparg);
  libh.hcomparg = nullptr;
  // A source directory too long for the sources: the first generator that opens a file fails.
  std::string deep = tmp.path;
  while (deep.size() < 250) deep += "/dddddddddddddddddddddddddddddd";
  fs::create_directories(deep);
  libh.hsrcdir = wide(u16(deep));
  hpsayjrrgen = [](hs_fsctx_t *, wh_node_t *, const char16_t *, hp_yoehdl_t *) -> hs_rc_t { return 0; };
  EXPECT_EQ(static_cast<uint32_t>(prepare(&log)), 0x80000210u);
  EXPECT_EQ(log.find("hpswshd_prep"), std::string::npos) << "the output format's failure has no line: " << log;
}

// The whole job with the test record reader: compiled and packed by the JDK, run by the job runner over the
// three partition files (the cluster's root is "/", so the table's own files are the job's input), and
// "part-00000" holds the rows of even ID in row order, each after its row number least significant byte first.
TEST_F(PushdownPrep, WholeJobLeavesTheRowsOfTheReader) {
  if (!have_javac()) GTEST_SKIP() << "no javac (JAVA_HOME/bin or PATH): install default-jdk-headless";
  qv_hconn_t *root = nullptr;
  ASSERT_EQ(hshdfsconnect("/", &root), HS_OK);
  libh.hfs = root;
  const std::string stage = tmp.path + "/stage";
  fs::create_directories(stage);
  libh.hworkpath = wide(u16(stage));
  hpsayjrrgen = test_reader;
  for (bool none : {false, true}) {
    SCOPED_TRACE(none ? "no row qualifies" : "rows of even ID");
    g_none = none;
    std::string log;
    ASSERT_EQ(prepare(&log), 0) << log;
    hp_hdacc_t *b = block();
    // The jar holds exactly the class list.
    std::string listing;
    {
      FILE *p = popen(("jar tf " + std::string(b->jarpath)).c_str(), "r");
      ASSERT_NE(p, nullptr);
      char buf[256];
      while (std::fgets(buf, sizeof buf, p) != nullptr) listing += buf;
      pclose(p);
    }
    std::string want;
    for (int32_t i = 0; b->classes.texts[i][0] != '\0'; ++i) want += std::string(b->classes.texts[i]) + "\n";
    EXPECT_EQ(listing, want);
    // The job.
    const qv_rc_t job = hshdjnjavamap(ext, b->conn, b->jobconfig, b->jobsettings, b->resultpath);
    ASSERT_EQ(job, QV_OK);
    const std::string out = std::string(b->resultpathn);
    if (none) {
      EXPECT_FALSE(fs::exists(out)) << "no qualifying row leaves no part-00000";
      EXPECT_EQ(hshdjnresult(ext, b->conn, b->resultpath), -1);
      continue;
    }
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    constexpr size_t kRec = hpsw::kRowLen + 8;
    ASSERT_EQ(bytes.size(), 500 * kRec);
    for (int64_t i = 0; i < 500; ++i) {
      const int64_t r = 2 * (i + 1);
      int64_t num = 0;
      std::memcpy(&num, bytes.data() + i * kRec, 8);
      ASSERT_EQ(num, r) << i;
      ASSERT_EQ(bytes.substr(i * kRec + 8, hpsw::kRowLen), hpsw::row_of(r)) << i;
    }
  }
  libh.hfs = conn;
  hpfrhdpjob(block());
  hshdfsdisconnect(root);
}

// The generated record reader over the 3 partitions of R with deleted rows: leading rows, the runs (3, 2)
// and (10, 1) pattern, a run ending just before a returned row, the whole second partition; the job returns
// exactly the live rows the clause accepts, with their row numbers, and none of the rows appended after
// the job was made (the first job; the later ones are made with them).
class GeneratedReader : public PushdownPrep {
 protected:
  void alter() override {
    da_fid_t *f = open("R", 2);
    ASSERT_NE(f, nullptr);
    da_fdinfo_t info{};
    ASSERT_EQ(f->fcb->dpf->ops.info(f->fcb->dpf, &info), 0);
    ASSERT_EQ(info.nparts, 3);
    starts.clear();
    for (const da_part_t &p : f->fcb->dpf->node->parts) starts.push_back(p.start);
    // Rows of the second partition: from its first row to the row before the third's.
    const int64_t p1 = starts[1] / hpsw::kRowLen + 1, p2 = starts[2] / hpsw::kRowLen + 1;
    gone.assign(1001, false);
    for (int64_t r : {1, 2, 5, 6, 12, 999, 1000}) gone[r] = true;
    for (int64_t r = p1; r < p2; ++r) gone[r] = true;
    for (int64_t r = 1; r <= 1000; ++r) {
      if (gone[r]) {
        ASSERT_EQ(DADELOBS(f, r), 0) << r;
      }
    }
    ASSERT_EQ(DACLOSE(f), 0);
  }
  std::vector<int64_t> starts;
  std::vector<bool> gone;
};

TEST_F(GeneratedReader, JobReturnsTheLiveRowsTheClauseAccepts) {
  if (!have_javac()) GTEST_SKIP() << "no javac (JAVA_HOME/bin or PATH): install default-jdk-headless";
  qv_hconn_t *root = nullptr;
  ASSERT_EQ(hshdfsconnect("/", &root), HS_OK);
  libh.hfs = root;
  const std::string stage = tmp.path + "/stage";
  fs::create_directories(stage);
  libh.hworkpath = wide(u16(stage));
  auto node = [](int kind) {
    wh_node_t *n = nullptr;
    EXPECT_EQ(whnewnode(&n), 0);
    n->kind = static_cast<int16_t>(kind);
    return n;
  };
  auto cmp = [&](int kind, int64_t offset, double v) {
    wh_node_t *c = node(WH_NAME), *l = node(WH_LITN), *n = node(kind);
    c->vtype = -8;
    c->u.name.collen = 8;
    c->u.name.offset = offset;
    l->vtype = -8;
    l->u.litn.value = v;
    EXPECT_EQ(whsetkid(n, 0, c), 0);
    EXPECT_EQ(whsetkid(n, 1, l), 0);
    return n;
  };
  auto two = [&](int kind, wh_node_t *a, wh_node_t *b) {
    wh_node_t *n = node(kind);
    EXPECT_EQ(whsetkid(n, 0, a), 0);
    if (b != nullptr) {
      EXPECT_EQ(whsetkid(n, 1, b), 0);
    }
    return n;
  };
  // ID at 0, K at 8 (r % 1000), V at 24 (r / 4).
  struct Case {
    const char *what;
    wh_node_t *tree;
    bool (*accepts)(int64_t r);
  };
  Case cases[] = {
      {"every row", cmp(WH_CGE, 0, 0), [](int64_t) { return true; }},
      {"K < 100 or not V > 200", two(WH_LOR, cmp(WH_CLT, 8, 100), two(WH_LNOT, cmp(WH_CGT, 24, 200), nullptr)),
       [](int64_t r) { return r % 1000 < 100 || !(r * 0.25 > 200); }},
      {"ID ne 7 and V le 240.25", two(WH_LAND, cmp(WH_CNE, 0, 7), cmp(WH_CLE, 24, 240.25)),
       [](int64_t r) { return r != 7 && r * 0.25 <= 240.25; }},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    hpfrhdacc(block());
    auto *b = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
    b->mode = HP_HDA_ON;
    t->hadoop = b;
    static_cast<da_fid_t *>(t->table)->ownerhdl = t;
    ASSERT_EQ(whsayjnode(nullptr, c.tree, static_cast<da_fid_t *>(t->table), 0), 0);
    plan->root = c.tree;
    std::string log;
    ASSERT_EQ(prepare(&log), 0) << log;
    const std::string src = [&] {
      std::ifstream in(std::string(b->srcdir) + "/VRNERecordReader.java");
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }();
    // The partition starts and the deleted runs compiled in; the second pair closes nothing early.
    std::string obs = "  private static final long[] startobs = {\n";
    for (size_t k = 0; k < starts.size(); ++k)
      obs += "    " + std::to_string(starts[k] / hpsw::kRowLen + 1) + (k + 1 < starts.size() ? "L,\n" : "L };\n");
    EXPECT_NE(src.find(obs), std::string::npos) << src;
    EXPECT_NE(src.find("{\n                    1L, 2L,\n                    5L, 2L,\n                    12L, 1L,\n"),
              std::string::npos)
        << src;
    EXPECT_NE(src.find("                    999L, 2L };\n"), std::string::npos) << src;
    const int64_t rows = static_cast<da_fid_t *>(t->table)->hdr->rows;
    if (&c == &cases[0]) {
      // Rows appended after the job was made are not the job's.
      da_fid_t *f = open("R", 2);
      ASSERT_NE(f, nullptr);
      append(f, 30, [](int64_t r, uint8_t *row) { dataset::make_row(row, r); });
      ASSERT_EQ(DACLOSE(f), 0);
    }
    const qv_rc_t job = hshdjnjavamap(ext, b->conn, b->jobconfig, b->jobsettings, b->resultpath);
    ASSERT_EQ(job, QV_OK);
    std::ifstream in(b->resultpathn, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    constexpr size_t kRec = hpsw::kRowLen + 8;
    ASSERT_EQ(bytes.size() % kRec, 0u);
    std::vector<int64_t> got, want;
    for (size_t at = 0; at < bytes.size(); at += kRec) {
      int64_t num = 0;
      std::memcpy(&num, bytes.data() + at, 8);
      got.push_back(num);
      ASSERT_EQ(bytes.substr(at + 8, hpsw::kRowLen), hpsw::row_of(num)) << num;
    }
    for (int64_t r = 1; r <= rows; ++r)
      if ((r > 1000 || !gone[r]) && c.accepts(r)) want.push_back(r);
    EXPECT_EQ(got, want);
  }
  for (Case &c : cases) (void)whfree(&c.tree, nullptr, nullptr);
  libh.hfs = conn;
  hpfrhdpjob(block());
  hshdfsdisconnect(root);
}

// Without javac the gate's compiler probe finds no compiler.
TEST_F(PushdownPrep, NoJavacNoCompiler) {
  const char *old = std::getenv("JAVA_HOME");
  const std::string keep = old != nullptr ? old : "";
  const std::string empty = tmp.path + "/nojdk";
  fs::create_directories(empty + "/bin");
  // The machine forgets the compiler it found, then looks again with no javac in JAVA_HOME.
  const qv_hdjnctl_t off{1, 0, 0, nullptr}, on{1, 1, 0, nullptr};
  hshdjncontrol(ext, &off);
  hshdjncontrol(ext, &on);
  setenv("JAVA_HOME", empty.c_str(), 1);
  EXPECT_FALSE(hshdjnjavac());
  if (old != nullptr) {
    setenv("JAVA_HOME", keep.c_str(), 1);
  } else {
    unsetenv("JAVA_HOME");
  }
  if (have_javac()) {
    EXPECT_TRUE(hshdjnjavac());
  }
}

}  // namespace
