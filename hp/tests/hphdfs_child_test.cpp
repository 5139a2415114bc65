// A table on a Hadoop domain through the data server program as a real child process: the server's Hadoop
// configuration names a default file system kept in a local directory (the kernel's stand-in, which holds
// the file system's rules), a client assigns a domain on it, creates a table, appends rows on the data path,
// closes it, reopens it for input and reads the rows back; while the server holds the table for update a
// writer in another process is refused, by the member's lock directory and by the data file's single writer
// lease; the deassign leaves nothing of the file system open in the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../hs/tests/fstest.h"
#include "../../sda/tests/datest.h"
#include "damlock.h"
#include "hpchild.h"
#include "hpswtest.h"
#include "hsshm.h"

namespace {

namespace fs = std::filesystem;
using hpdom::Body;
using hpdom::Reply;

constexpr int32_t kRowLen = 20;  // ID (numeric 8), CODE (character 4), AMOUNT (numeric 8)

std::string rowof(int64_t id) {
  std::string r(kRowLen, '\0');
  const double d = static_cast<double>(id), a = 2.5 * static_cast<double>(id);
  std::memcpy(r.data(), &d, 8);
  const int k = static_cast<int>(id % 1000);
  const char code[4] = {'C', static_cast<char>('0' + k / 100), static_cast<char>('0' + k / 10 % 10),
                        static_cast<char>('0' + k % 10)};
  std::memcpy(r.data() + 8, code, 4);
  std::memcpy(r.data() + 12, &a, 8);
  return r;
}

// Rows first..first+n-1 on the data path in raw blocks of `per` rows (length word negative: raw; a commit
// word of 0), then the end word.
std::string stream(int64_t first, int64_t n, int32_t per) {
  std::string s;
  for (int64_t i = 0; i < n; i += per) {
    std::string rows;
    for (int64_t k = i; k < n && k < i + per; ++k) rows += rowof(first + k);
    std::string b(8, '\0');
    const int32_t L = -static_cast<int32_t>(rows.size());
    std::memcpy(b.data(), &L, 4);
    s += b + rows;
  }
  return s + std::string(8, '\0');
}

// The descriptors of process `pid` open on files under `dir`.
std::vector<std::string> open_under(long pid, const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string canon = fs::weakly_canonical(dir, ec).string();
  for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    const std::string target = fs::read_symlink(e.path(), ec2).string();
    if (!ec2 && target.rfind(canon, 0) == 0) out.push_back(target);
  }
  return out;
}

// A per-user server whose option HADOOPCFG names a configuration directory with a default file system kept
// in `root`.
struct HdfsServer {
  datest::TmpDir tmp;
  std::string root = tmp.sub("hdfs"), config = tmp.sub("conf");
  hpchild::Level level;
  bool configured = configure();
  hpchild::Child c{level, true};
  std::vector<int> fds;

  bool configure() {
    fs::create_directories(root + "/lib");
    std::ofstream(config + "/core-site.xml") << "<?xml version=\"1.0\"?>\n<configuration>\n  <property>\n"
                                                "    <name>fs.defaultFS</name>\n    <value>file://"
                                             << root << "</value>\n  </property>\n</configuration>\n";
    auto *t = static_cast<hs_opttab_t *>(hsshmat(level.id, nullptr, 0));
    const bool ok = t != nullptr && hsoptput(t, "HADOOPCFG", config.c_str(), static_cast<int32_t>(config.size())) == 0;
    if (t != nullptr) hsshmdt(level.id, 0);
    return ok;
  }
  ~HdfsServer() {
    for (int f : fds) ::close(f);
  }
  bool greet() {
    long oper = 0, rl = 0;
    if (!configured || !c.handover(&oper, &rl)) return false;
    hpchild::sendpkt(c.base, hpchild::packet("JOHN    "));
    return hptest::readn(c.clnt, 60).size() == 60;
  }
  Reply ask(int id, const std::string &body) {
    const std::string s = hpchild::meth(id, body);
    hptest::writeall(c.clnt, s.data(), s.size());
    Reply r;
    r.raw = hptest::readn(c.clnt, 20);
    if (r.raw.size() == 20 && r.length() > 20) r.raw += hptest::readn(c.clnt, static_cast<size_t>(r.length() - 20));
    return r;
  }
  // Opens table `name` of domain `dom` with `flags`, acknowledges the reply and reads the column and index
  // records; with `datapath` connects the table's data path (the server answers with one byte). The ID.
  int32_t open(int32_t dom, const std::string &name, uint32_t flags, int *dp = nullptr) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    o.bufsize = 65536;
    Reply r = ask(YOEOPN, o.body());
    EXPECT_EQ(r.kind(), 136) << std::hex << r.status() << " " << c.out();
    if (r.kind() != 136) return 0;
    const char ack = 0;
    hptest::writeall(c.clnt, &ack, 1);
    const size_t g = 24 + r.be(20);
    for (uint32_t i = 0; i < r.be(g + 28) + r.be(g + 32); ++i) {
      Reply rec;
      rec.raw = hptest::readn(c.clnt, 20);
      if (rec.raw.size() == 20 && rec.length() > 20) rec.raw += hptest::readn(c.clnt, static_cast<size_t>(rec.length() - 20));
    }
    if (dp != nullptr) {
      *dp = hptest::connect_to(static_cast<int>(r.be(g + 24)));
      EXPECT_GE(*dp, 0);
      const int one = 1;
      (void)setsockopt(*dp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      EXPECT_EQ(hptest::readn(*dp, 1).size(), 1u);
      fds.push_back(*dp);
    }
    return static_cast<int32_t>(r.be(g));
  }
  int32_t closetable(int32_t id) {
    Reply r = ask(YOECLS, hpoe::closebody(id));
    EXPECT_EQ(r.kind(), 8);
    return r.status();
  }
};

TEST(HdfsDomain, TableCreatedLoadedAndReadBackWithOneWriterAtATime) {
  fstest::init_layers();
  datest::init();
  HdfsServer s;
  ASSERT_TRUE(s.greet()) << s.c.out();
  hpdom::Assign a;
  a.path = "/lib";
  a.hadoop = 1;
  Reply r = s.ask(YHELAS, a.body());
  ASSERT_EQ(r.kind(), 143) << std::hex << r.status() << " " << s.c.out();
  const int32_t dom = static_cast<int32_t>(r.be(24 + r.be(20)));
  EXPECT_FALSE(fs::exists(s.root + "/lib/.vornlib11")) << "a Hadoop library has no marker";

  // Create: three columns, no rows yet.
  int32_t id = s.open(dom, "TRIPS", 0x2);
  ASSERT_GT(id, 0);
  const hpoe::Col cols[] = {hpoe::Col("ID", 1, 8, 0), hpoe::Col("CODE", 2, 4, 8), hpoe::Col("AMOUNT", 1, 8, 12)};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.ask(YVEDEF, hpoe::coldef(id, kRowLen, 3, i + 1, cols[i])).kind(), 137);
  ASSERT_EQ(s.closetable(id), 0) << s.c.out();
  EXPECT_TRUE(fs::exists(s.root + "/lib/trips.mdf.0.0.0.vorn9"));

  // Append 5000 rows through an update open and its data path.
  int dp = -1;
  id = s.open(dom, "TRIPS", 0x4, &dp);
  ASSERT_GT(id, 0);
  Reply ar = s.ask(YOEAST, Body().i32(static_cast<uint32_t>(id)).b);
  ASSERT_EQ(ar.kind(), 35) << std::hex << ar.status() << " " << s.c.out();
  const std::string rows = stream(1, 5000, 500);
  hptest::writeall(dp, rows.data(), rows.size());
  Reply st = s.ask(YOESTS, Body().i32(static_cast<uint32_t>(id)).b);
  ASSERT_EQ(st.kind(), 12);
  EXPECT_EQ(st.status(), 0) << s.c.out();
  const size_t at = 24 + st.be(20);
  EXPECT_EQ((static_cast<int64_t>(st.be(at)) << 32) | st.be(at + 4), 5000);

  // While the server holds the table for update, a writer in this process is refused: by the member's lock
  // directory, and by the file system's single writer lease on the data file.
  {
    da_lib_t other;
    ASSERT_EQ(hshdfsconnect(s.root.c_str(), &other.hconn), 0);
    other.primary.text = "/lib/";
    other.meta = {other.primary};
    struct {
      uint16_t len;
      char text[32];
    } name{5, "trips"};
    da_lock_t *rec = nullptr;
    int who = 0;
    EXPECT_EQ(dalkmem(&other, &name, "DATA    ", 0, 2, 1, 0, &rec, &who, nullptr), hs_rc(0x8000023d));
    EXPECT_EQ(rec, nullptr);
    std::vector<std::string> data;
    for (const auto &e : fs::directory_iterator(s.root + "/lib/trips_vorn")) data.push_back(e.path().filename().string());
    ASSERT_EQ(data.size(), 1u);
    char16_t path[300];
    ASSERT_GT(hsu8to16(("/lib/trips_vorn/" + data[0]).c_str(), -1, path, 300), 0);
    qv_hstream_t *w = nullptr;
    EXPECT_EQ(other.hconn->ops->open(other.hconn, path, QVH_O_WRITE | QVH_O_APPEND, 0, 1, 0, &w), QVH_RC_INUSE);
    other.hconn->ops->disconnect(other.hconn);
    other.hconn = nullptr;
    other.meta.clear();
  }
  ASSERT_EQ(s.closetable(id), 0) << s.c.out();

  // Reopen for input and read every row back on the data path.
  id = s.open(dom, "TRIPS", 0x1, &dp);
  ASSERT_GT(id, 0);
  Reply g = s.ask(YOEGST, Body().i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0).b);
  ASSERT_EQ(g.kind(), 120) << std::hex << g.status() << " " << s.c.out();
  hpsw::Got got = hpsw::readblocks(dp, kRowLen, true);
  EXPECT_TRUE(got.eod);
  EXPECT_FALSE(got.bad);
  ASSERT_EQ(got.rows.size(), 5000u);
  for (int64_t i = 0; i < 5000; ++i) ASSERT_EQ(got.rows[static_cast<size_t>(i)].second, rowof(i + 1)) << "row " << i + 1;
  ASSERT_EQ(s.closetable(id), 0);

  // The deassign frees the domain's Hadoop state: nothing of the file system stays open in the server, and
  // no member lock is left behind.
  Reply d = s.ask(YHELDA, Body().i32(static_cast<uint32_t>(dom)).b);
  EXPECT_EQ(d.status(), 0) << s.c.out();
  EXPECT_EQ(open_under(s.c.pid(), s.root), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(s.root + "/lib/trips_vornlock9"));
  ::close(s.c.clnt);
  s.c.clnt = -1;
  EXPECT_EQ(s.c.wait(), 0) << s.c.out();
}

TEST(HdfsDomain, DirectoryRemovalGoesThroughTheFileSystem) {
  // A domain directory on the Hadoop file system with a table and a plain file in it is removed through the
  // domain's file system: the table, the file and the directory go.
  fstest::init_layers();
  datest::init();
  HdfsServer s;
  fs::create_directories(s.root + "/lib/sub");
  ASSERT_TRUE(s.greet()) << s.c.out();
  hpdom::Assign a;
  a.path = "/lib/sub";
  a.hadoop = 1;
  Reply r = s.ask(YHELAS, a.body());
  ASSERT_EQ(r.kind(), 143) << std::hex << r.status() << " " << s.c.out();
  const int32_t dom = static_cast<int32_t>(r.be(24 + r.be(20)));
  const int32_t id = s.open(dom, "TRIPS", 0x2);
  ASSERT_GT(id, 0);
  const hpoe::Col col("ID", 1, 8, 0);
  EXPECT_EQ(s.ask(YVEDEF, hpoe::coldef(id, 8, 1, 1, col)).kind(), 137);
  ASSERT_EQ(s.closetable(id), 0) << s.c.out();
  ASSERT_TRUE(fs::exists(s.root + "/lib/sub/trips.mdf.0.0.0.vorn9"));
  std::ofstream(s.root + "/lib/sub/notes.txt") << "x";
  Reply rm = s.ask(67, Body().text("/lib/sub").i32(static_cast<uint32_t>(dom)).text("").b);
  EXPECT_EQ(rm.kind(), 76);
  EXPECT_EQ(rm.status(), 0) << std::hex << rm.status() << " " << s.c.out();
  EXPECT_FALSE(fs::exists(s.root + "/lib/sub")) << s.c.out();
  Reply d = s.ask(YHELDA, Body().i32(static_cast<uint32_t>(dom)).b);
  EXPECT_EQ(d.kind(), 0);
  ::close(s.c.clnt);
  s.c.clnt = -1;
  EXPECT_EQ(s.c.wait(), 0) << s.c.out();
}

TEST(HdfsDomain, ALocalDirectoryIsNoHadoopDomain) {
  // The Hadoop domain's path also names a local directory holding a table. A removal's second directory
  // (removed on the local file system) is refused there: the Hadoop domain does not make it the
  // connection's; the first directory, on the domain's file system, goes.
  fstest::init_layers();
  datest::init();
  HdfsServer s;
  const std::string local = s.tmp.sub("victim");
  hpdom::mktable(local, "KEEP");
  const std::set<std::string> kept = hpdom::names_in(local);
  fs::create_directories(s.root + local + "/x");
  ASSERT_TRUE(s.greet()) << s.c.out();
  hpdom::Assign a;
  a.path = local;
  a.hadoop = 1;
  Reply r = s.ask(YHELAS, a.body());
  ASSERT_EQ(r.kind(), 143) << std::hex << r.status() << " " << s.c.out();
  const int32_t dom = static_cast<int32_t>(r.be(24 + r.be(20)));
  Reply rm = s.ask(67, Body().text(local + "/x").i32(static_cast<uint32_t>(dom)).text(local).b);
  EXPECT_EQ(rm.kind(), 76);
  EXPECT_EQ(rm.status(), static_cast<int32_t>(0x80000224)) << std::hex << rm.status() << " " << s.c.out();
  EXPECT_FALSE(fs::exists(s.root + local + "/x"));
  ASSERT_TRUE(fs::exists(local));
  EXPECT_EQ(hpdom::names_in(local), kept) << "the local table stays";
  Reply d = s.ask(YHELDA, Body().i32(static_cast<uint32_t>(dom)).b);
  EXPECT_EQ(d.kind(), 0);
  ::close(s.c.clnt);
  s.c.clnt = -1;
  EXPECT_EQ(s.c.wait(), 0) << s.c.out();
}

}  // namespace
