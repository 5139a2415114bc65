// The LIBNAME assign and deassign, domain directory removal and the host file methods, driven over a real
// loopback connection through the dispatcher: replies byte by byte, TEMP directories on disk, path problems,
// truncated and oversized requests, directories outside the domain refused; domains on the Hadoop file
// system that the server's Hadoop configuration names as its default (a local directory here), with the
// kernel properties and the Kerberos credential cache they set.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "hpfryoe.h"

#include "dapub.h"
#include "hpdomtest.h"
#include "hphdl.h"
#include "hphelas.h"
#include "hsglobal.h"
#include "hsmempool.h"
#include "optdef.h"
#include "hskernel.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;
namespace fs = std::filesystem;

// The counted text at `at` of a reply, and the offset behind it.
std::string counted(const Reply &r, size_t *at) {
  // Every length in a reply is a big-endian word in front of its bytes. A text of 5 bytes at
  // offset 28 moves the offset to 37, so callers read consecutive texts simply by calling again
  // with the same offset.
  const uint32_t n = r.be(*at);
  std::string t = r.raw.substr(*at + 4, n);
  *at += 4 + n;
  return t;
}

// All cases share one connection and run in table order, so a refusal must also leave the stream
// in step for the next request. The good assign comes first and its handle stays open while the
// five refusals follow.
TEST(Assign, RepliesAndRefusals) {
  datest::TmpDir tmp;
  const std::string dom = tmp.sub("dom");
  struct Case {
    const char *what;
    std::string body;
    int32_t total;       // -1: the body's own length
    int32_t kind, status, severity;
  };
  Assign ok;
  ok.path = dom;
  Assign missing;
  missing.path = tmp.path + "/nope";
  Assign big;
  big.path = dom;
  big.bufsize = 64 * 1024 * 1024 + 1;
  // The truncated cases are prefixes of this body, which the first case proves acceptable. Their
  // refusal can therefore come only from where the bytes end.
  const std::string full = ok.body();
  const Case cases[] = {
      {"existing directory", full, -1, 143, 0, 0},
      {"missing directory", missing.body(), -1, 16, static_cast<int32_t>(0x800003ae), 2},
      {"no body", "", 12, 16, static_cast<int32_t>(0x80000344), 2},
      {"body cut inside the path", full.substr(0, 14), -1, 16, static_cast<int32_t>(0x80000344), 2},
      {"body cut before the connection token", full.substr(0, full.size() - 2), -1, 16,
       static_cast<int32_t>(0x80000344), 2},
      {"network buffer above 64 MiB", big.body(), -1, 16, static_cast<int32_t>(0x8000034c), 2},
  };
  Conn c;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    c.send(0, k.body, k.total);
    // A refused assign still counts as a handled request: the dispatcher returns HP_REQ_DONE and
    // the refusal travels in the reply's kind, status and severity.
    ASSERT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), k.kind);
    EXPECT_EQ(r.status(), k.status);
    EXPECT_EQ(r.severity(), k.severity);
  }
  EXPECT_EQ(c.c.gcb->libcount, 1) << "only the good assign left a handle";
}

// Walks the whole reply with one running offset, so a field of the wrong width shifts all later
// checks, and the last comparison with the reply's size catches missing or extra bytes. The same
// handle is then deassigned twice.
TEST(Assign, ReplyLayoutAndDeassign) {
  datest::TmpDir tmp;
  const std::string dom = tmp.sub("dom");
  Conn c;
  Assign a;
  a.path = dom;
  a.bufsize = 300000;
  Reply r;
  const int32_t id = c.assign(a, &r);
  ASSERT_EQ(r.kind(), 143);
  EXPECT_EQ(r.length(), static_cast<int32_t>(r.raw.size()));
  EXPECT_EQ(r.be(20), 0u) << "no message";
  EXPECT_EQ(id, 1);
  // The message length is the word at 20 and the message would start at 24. It is empty here, so
  // the domain ID sits at 24 and the first path at 28. With a message the path lies at 24 + length
  // + 4, as the TEMP tests compute it.
  size_t at = 28;
  EXPECT_EQ(counted(r, &at), dom + "/");
  EXPECT_EQ(counted(r, &at), "'" + dom + "/'") << "METAPATH";
  EXPECT_EQ(counted(r, &at), "'" + dom + "/'") << "INDEXPATH";
  EXPECT_EQ(counted(r, &at), "'" + dom + "/'") << "DATAPATH";
  // The double arrives as two big-endian words, high half first. They are joined as an integer and
  // the bits copied over, since a numeric conversion would change the value.
  uint64_t bits = (uint64_t{r.be(at)} << 32) | r.be(at + 4);
  double kb;
  std::memcpy(&kb, &bits, 8);
  EXPECT_GT(kb, 0.0);
  at += 8;
  EXPECT_EQ(r.be(at), 2u) << "read and write access";
  EXPECT_EQ(r.be(at + 4), 0u);
  EXPECT_EQ(r.be(at + 8), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(r.be(at + 12), 28u);
  EXPECT_EQ(r.raw.substr(at + 16, 28), std::string(c.c.gcb->token, 28));
  // The token's length word is at +12 and its bytes start at +16, so this group takes 16 + 28 = 44
  // bytes.
  at += 44;
  EXPECT_EQ(r.be(at), 0u) << "no asynchronous port";
  // Steps over the port and the two words behind it, which this test leaves unchecked.
  at += 12;
  EXPECT_EQ(counted(r, &at), "");
  EXPECT_EQ(at, r.raw.size());
  // Only lower bounds are tested: the sizes kept for the connection may exceed the 300000 asked
  // for.
  EXPECT_GE(c.c.gcb->rcvsize, 300000);
  EXPECT_GE(c.c.gcb->sndsize, 300000);

  // YHELDA: an unknown ID is a status reply; the real one a kind-0 reply without a message.
  ASSERT_EQ(c.call(1, Body().i32(7).b), HP_REQ_DONE);
  Reply bad = c.reply();
  EXPECT_EQ(bad.kind(), 16);
  EXPECT_EQ(bad.status(), static_cast<int32_t>(0x8000032c));
  ASSERT_EQ(c.call(1, Body().i32(static_cast<uint32_t>(id)).b), HP_REQ_DONE);
  Reply del = c.reply();
  EXPECT_EQ(del.kind(), 0);
  EXPECT_EQ(del.status(), 0);
  EXPECT_EQ(del.length(), 24);
  EXPECT_EQ(del.be(20), 0u);
  EXPECT_EQ(c.c.gcb->libcount, 0);
  ASSERT_EQ(c.call(1, Body().i32(static_cast<uint32_t>(id)).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), static_cast<int32_t>(0x8000032c)) << "the ID is gone";
}

// A TEMP assign makes its own directory below the given path and another below the ACL path. The
// deassign has to remove both and leave the two parent directories in place.
TEST(Assign, TempDirectoryMadeAndRemoved) {
  datest::TmpDir tmp;
  const std::string dom = tmp.sub("dom");
  const std::string acl = tmp.sub("acl");
  Conn c;
  Assign a;
  a.path = dom;
  a.libref = "WORK";
  a.libflags = HP_LF_TEMP;
  a.mkpath = 1;  // ignored by a TEMP assign
  a.aclpath = acl;
  Reply r;
  const int32_t id = c.assign(a, &r);
  ASSERT_EQ(r.kind(), 143);
  EXPECT_EQ(r.status(), static_cast<int32_t>(0x20000204));
  EXPECT_EQ(r.severity(), 4);
  EXPECT_GT(r.be(20), 1u) << "the status's text";
  // This reply carries a message although the assign succeeded, so the path's offset depends on
  // the message length: 24 header bytes, the message, then the 4-byte ID.
  size_t at = 24 + r.be(20) + 4;
  const std::string path = counted(r, &at);
  char pid[9];
  // Eight hex digits padded with zeros, plus the NUL, fill the nine bytes: process 4660 gives
  // 00001234.
  std::snprintf(pid, sizeof pid, "%8.8X", static_cast<unsigned>(getpid()));
  EXPECT_THAT(path, ::testing::MatchesRegex(dom + "/WORK_" + pid + "_[0-9A-F]{8}/"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::is_directory(path + ".vornlib11") || fs::exists(path + ".vornlib11"));
  size_t n = 0;
  for (auto &e : fs::directory_iterator(acl)) n += e.is_directory() ? 1 : 0;
  EXPECT_EQ(n, 1u) << "a temporary ACL directory";
  ASSERT_EQ(c.call(1, Body().i32(static_cast<uint32_t>(id)).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(acl)) << "the temporary ACL directory went too";
  EXPECT_TRUE(fs::is_directory(dom));
}

// The first assign records the metadata path in the library, and the second one finds it there
// after the directory is gone. The assign still succeeds, with a warning that names only the path
// at fault.
TEST(Assign, PathProblemsNamed) {
  datest::TmpDir tmp;
  const std::string dom = tmp.sub("dom");
  const std::string meta = tmp.sub("meta");
  Conn c;
  Assign a;
  a.path = dom;
  a.metapath = "('" + meta + "')";
  int32_t id = c.assign(a);
  ASSERT_GT(id, 0);
  ASSERT_EQ(c.call(1, Body().i32(static_cast<uint32_t>(id)).b), HP_REQ_DONE);
  // The reply must be taken off the connection even though nothing in it is checked, or the next
  // assign would read it as its own.
  c.reply();
  fs::remove_all(meta);  // the library's marker still names it
  Reply r;
  // With no path in the request, the missing directory can only be known from the library itself.
  a.metapath.clear();
  id = c.assign(a, &r);
  ASSERT_EQ(r.kind(), 143);
  EXPECT_EQ(r.status(), 770);
  EXPECT_EQ(r.severity(), 1);
  const std::string msg = r.raw.substr(24, r.be(20));
  EXPECT_NE(msg.find("METAPATH"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("DATAPATH"), std::string::npos) << msg;
  EXPECT_EQ(msg.back(), '\0') << "the length counts the NUL";
}

TEST(Assign, UniversalListWithoutOwner) {
  datest::TmpDir tmp;
  Conn c;
  Assign a;
  a.path = tmp.sub("dom");
  // Eight characters and 24 blanks make one entry of 32 bytes.
  a.univ = std::string("*LIBNAM*") + std::string(24, ' ');
  a.uperms = 1;
  Reply r;
  ASSERT_GT(c.assign(a, &r), 0) << "a usable handle";
  EXPECT_EQ(r.status(), 769);
  EXPECT_EQ(r.severity(), 1);
}

TEST(Assign, AsynchronousConnections) {
  datest::TmpDir tmp;
  Conn c;
  // The client thread of a new connection: it checks what it was given and ends the connection.
  static std::mutex mu;
  static std::condition_variable cv;
  static int served = 0;
  static bool owned = false;
  served = 0;
  // The hook is a plain function pointer, so the lambda cannot capture anything. The results go
  // through the static variables above, guarded by the mutex because this code runs on another
  // thread than the test.
  hp_zorthread = [](void *arg) -> void * {
    auto *g = static_cast<HPDGCB *>(arg);
    const bool ok = g->async == 1 && g->libcount == 1 && g->sock >= 0;
    hslock(&g->libmutex);
    while (g->libs != nullptr) (void)hpfryhe(g->libs);
    hsunlock(&g->libmutex);
    // The control block leaves the global list, and the live count drops, under the list's mutex
    // and before the block is freed. Otherwise another walker of the list could follow a pointer
    // into freed memory.
    hslock(&hpgcblist.mutex);
    g->prev->next = g->next;
    g->next->prev = g->prev;
    --hpgcblist.live;
    hsunlock(&hpgcblist.mutex);
    close(g->sock);
    g->sock = -1;
    hpgcbfree(g);
    std::lock_guard<std::mutex> l(mu);
    owned = ok;
    ++served;
    cv.notify_all();
    return nullptr;
  };
  Assign a;
  a.path = tmp.sub("dom");
  a.async = 1;
  a.conntoken = 4711;
  int port = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    c.send(0, a.body());
    // The client needs its own thread because the assign is not finished by its reply: hpdispatch
    // is still running while the client connects to the port and returns the token.
    std::thread client([&] {
      // The client reads the reply, then opens the new connection and answers the acknowledgement.
      Reply r = c.reply();
      ASSERT_EQ(r.kind(), 143);
      size_t at = 24 + r.be(20) + 4;
      for (int k = 0; k < 4; ++k) counted(r, &at);
      // Skips the 8-byte size, three words, the token's length word and its 28 bytes, which brings
      // the offset to the port.
      at += 8 + 12 + 4 + 28;
      const int p = static_cast<int>(r.be(at));
      if (round == 0) port = p;
      EXPECT_EQ(p, port) << "one listen socket for every asynchronous assign";
      int s = hptest::connect_to(p);
      ASSERT_GE(s, 0);
      EXPECT_EQ(hptest::readn(s, 1).size(), 1u);
      char tok[4];
      // The token from the assign request goes back on the new socket, which ties that connection
      // to its assign.
      hpput32(tok, 4711);
      hptest::writeall(s, tok, 4);
      close(s);
    });
    EXPECT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
    // The thread uses the connection and the port variable by reference, so it must end before the
    // next round touches them.
    client.join();
  }
  EXPECT_GT(port, 0);
  EXPECT_EQ(c.c.gcb->libcount, 0) << "the handles belong to the new connections";
  {
    std::unique_lock<std::mutex> l(mu);
    // The new connections' threads may still be running when hpdispatch returns. Waiting for both
    // also keeps the hook from being reset too early.
    cv.wait(l, [] { return served == 2; });
    EXPECT_TRUE(owned);
  }
  // A token for another user is refused before anything is made.
  hp_usertok_t other;
  ASSERT_EQ(hptokmake("INTRUDER", nullptr, &other), 0);  // eight characters
  // The length prefix is little-endian and counts itself: 4 + 28 = 32.
  char len[4] = {32, 0, 0, 0};
  a.token = std::string(len, 4) + std::string(other.b, 28);
  ASSERT_EQ(c.call(0, a.body()), HP_REQ_DONE);
  Reply r = c.reply();
  EXPECT_EQ(r.kind(), 16);
  EXPECT_EQ(r.status(), static_cast<int32_t>(0x8000000f));
  // The hook is global and would otherwise stay set for later tests in this process.
  hp_zorthread = nullptr;
}

// A server whose Hadoop configuration directory names a default file system kept in `hroot`.
class HadoopAssign : public ::testing::Test {
 protected:
  datest::TmpDir tmp;
  std::string hroot, config;
  Conn c;
  // The property wanted comes second and has blanks around its name, so the assign finds it only
  // if it matches by name and trims the blanks.
  void SetUp() override {
    hroot = tmp.sub("hdfs");
    fs::create_directories(hroot + "/lib");
    config = tmp.sub("conf");
    std::ofstream(config + "/core-site.xml")
        << "<?xml version=\"1.0\"?>\n<configuration>\n  <property>\n    <name>hadoop.tmp.dir</name>\n"
           "    <value>/elsewhere</value>\n  </property>\n  <property>\n    <name> fs.defaultFS </name>\n"
           "    <value>file://" << hroot << "</value>\n  </property>\n</configuration>\n";
    setopt(&c.c.gcb->hadoopcfg, config);
    // The control block only borrows this array of the fixture, so TearDown clears the pointer
    // before the fixture goes away.
    c.c.gcb->ccdir = ccdir;
    c.c.gcb->ccdirlen = static_cast<int32_t>(std::strlen(ccdir));
  }
  void TearDown() override {
    while (c.c.gcb->libs != nullptr) (void)hpfryhe(c.c.gcb->libs);
    setopt(&c.c.gcb->hadoopcfg, "");
    setopt(&c.c.gcb->hadoopuser, "");
    c.c.gcb->ccdir = nullptr;
    c.c.gcb->ccdirlen = 0;
    ::unsetenv("KRB5CCNAME");
  }
  // Replaces an option string that the control block owns: the old one is freed, and an empty
  // value leaves a null pointer instead of an empty string.
  static void setopt(char **slot, const std::string &v) {
    hsmemfre(*slot);
    *slot = nullptr;
    if (v.empty()) return;
    *slot = static_cast<char *>(hsmemget(v.size() + 1));
    std::memcpy(*slot, v.c_str(), v.size() + 1);
  }
  static std::string prop16(const char *name) {
    char16_t v[600] = {};
    // The length is in bytes, going in and coming out. Holding back 2 of the 1200 keeps a zero
    // unit at the end, and half the returned length is the number of characters. The narrowing
    // below suits ASCII values only.
    size_t len = sizeof v - 2;
    if (hsqvroot() == nullptr || hskgetprop(name, std::strlen(name), v, &len) != QV_OK) return "<none>";
    std::string out;
    for (size_t i = 0; i < len / 2; ++i) out += static_cast<char>(v[i]);
    return out;
  }
  char ccdir[16] = "/var/krbcache";
};

TEST_F(HadoopAssign, SettingsCheckedAndDomainOnTheDefaultFileSystem) {
  struct Case {
    const char *what;
    std::string cfg, user, realm;
    int32_t kerberos;
    int32_t kind, status;
    std::string ccname;  // KRB5CCNAME after the assign; empty: not set
  } cases[] = {
      {"a configuration path other than the server's", "/tmp/mine", "", "", 0, 16,
       static_cast<int32_t>(0x80000408), ""},
      {"a user name that would leave the cache directory", "", "../x", "EX.COM", 1, 16,
       static_cast<int32_t>(0x80000408), ""},
      {"a realm with a separator", "", "hdp", "EX/COM", 1, 16, static_cast<int32_t>(0x80000408), ""},
      {"the server's own path repeated, Kerberos", "=", "hdp", "EX.COM", 1, 143, 0,
       "/var/krbcache/krb5cc_hdp_EX_COM"},
      {"no realm", "", "hdp", "", 1, 143, 0, "/var/krbcache/krb5cc_hdp_defaultrealm"},
      {"without Kerberos", "", "hdp", "", 0, 143, 0, ""},
  };
  // KRB5CCNAME is cleared in each round, so a name left by an earlier case cannot satisfy a later
  // one. The expected name joins the cache directory, the user and the realm with its dots made
  // underscores: hdp and EX.COM give krb5cc_hdp_EX_COM.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ::unsetenv("KRB5CCNAME");
    Assign a;
    a.path = "/lib";
    a.hadoop = 1;
    a.kerberos = k.kerberos;
    a.hcfg = k.cfg == "=" ? config : k.cfg;
    a.huser = k.user;
    a.hrealm = k.realm;
    Reply r;
    const int32_t id = c.assign(a, &r);
    EXPECT_EQ(r.kind(), k.kind);
    EXPECT_EQ(r.status(), k.status);
    const char *cc = std::getenv("KRB5CCNAME");
    EXPECT_EQ(cc != nullptr ? std::string(cc) : std::string(), k.ccname);
    // A refused assign has no handle to inspect or to deassign.
    if (r.kind() != 143) continue;
    hp_yhehdl_t *h = c.c.gcb->libs;
    while (h != nullptr && h->id != id) h = h->next;
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->hfs, nullptr) << "the domain is on the default file system";
    EXPECT_EQ(h->hadoopflag, 1);
    EXPECT_EQ(h->kerberos, k.kerberos);
    EXPECT_EQ(std::string(h->huser, static_cast<size_t>(h->huserlen)), "hdp");
    EXPECT_EQ(h->hdefnamelen, 14u);
    EXPECT_EQ(prop16("OSENV.ZOR_HADOOP_CONFIG_PATH"), config);
    EXPECT_EQ(static_cast<da_lib_t *>(h->lib)->hconn, h->hfs) << "the library is kept on that file system";
    // Deassigning here lets the next case start without a domain from this one.
    ASSERT_EQ(c.call(1, Body().i32(static_cast<uint32_t>(id)).b), HP_REQ_DONE);
    EXPECT_EQ(c.reply().status(), 0);
  }
}

TEST_F(HadoopAssign, TempDomainMadeAndRemovedOnTheFileSystem) {
  Assign a;
  a.path = "/lib";
  a.libref = "WORK";
  a.libflags = HP_LF_TEMP;
  a.hadoop = 1;
  Reply r;
  const int32_t id = c.assign(a, &r);
  ASSERT_EQ(r.kind(), 143);
  EXPECT_EQ(r.status(), static_cast<int32_t>(0x20000204));
  size_t at = 24 + r.be(20) + 4;
  const std::string path = counted(r, &at);
  char pid[9];
  std::snprintf(pid, sizeof pid, "%8.8X", static_cast<unsigned>(getpid()));
  EXPECT_THAT(path, ::testing::MatchesRegex("/lib/WORK_" + std::string(pid) + "_[0-9A-F]{8}/?"));
  // The reply names the path as the Hadoop file system sees it. Its place on disk is the same path
  // below the root directory.
  std::string local = hroot + path;
  EXPECT_TRUE(fs::is_directory(local)) << local;
  ASSERT_EQ(c.call(1, Body().i32(static_cast<uint32_t>(id)).b), HP_REQ_DONE);
  EXPECT_EQ(c.reply().status(), 0);
  EXPECT_FALSE(fs::exists(local)) << "the deassign removed it through the file system";
  EXPECT_TRUE(fs::is_directory(hroot + "/lib"));
}

// JREOPTIONS may be as long as its maximum (2048): the whole value reaches the kernel property.
TEST_F(HadoopAssign, LongJreOptionsReachTheKernelWhole) {
  // Words of 8 bytes give the table its alignment. The extra word covers the division's remainder:
  // a block of 100 bytes gets 13 words, or 104 bytes.
  std::vector<uint64_t> block(optblksz() / 8 + 1);
  auto *tab = reinterpret_cast<hs_opttab_t *>(block.data());
  ASSERT_EQ(optlayout(tab), 0);
  ASSERT_EQ(optdefi(tab), 0);
  std::string jre(2048, 'j');
  jre.replace(0, 4, "-Xms");
  ASSERT_EQ(hsoptput(tab, "JREOPTIONS", jre.data(), static_cast<int32_t>(jre.size())), 0);
  hs_opttab_t *saved = hsopttab();
  hsoptset(tab);
  Assign a;
  a.path = "/lib";
  a.hadoop = 1;
  Reply r;
  c.assign(a, &r);
  // The saved table goes back before any assertion can leave the test, since the global pointer
  // would otherwise outlive the local block it points to.
  hsoptset(saved);
  EXPECT_EQ(r.kind(), 143);
  qv_kernel_t *root = hsqvroot();
  ASSERT_NE(root, nullptr);
  // Four times the expected size, so a cut at 2048 or a longer value would show in the returned
  // length.
  std::vector<char> v(8192);
  size_t len = v.size();
  ASSERT_EQ(hskgetprop("QVJNI.JREOPTIONS", 16, v.data(), &len), QV_OK);
  EXPECT_EQ(std::string(v.data(), len), jre);  // the bytes as they were set
}

TEST_F(HadoopAssign, NoDefaultFileSystem) {
  // A configuration without fs.defaultFS, and a server without a configuration at all.
  std::ofstream(config + "/core-site.xml") << "<configuration></configuration>\n";
  // Both halves must give the same status: first the file exists but lacks the property, then the
  // option itself is null. Neither failure may leave a handle behind.
  Assign a;
  a.path = "/lib";
  a.hadoop = 1;
  Reply r;
  EXPECT_EQ(c.assign(a, &r), 0);
  EXPECT_EQ(r.status(), static_cast<int32_t>(0x800b0002));
  setopt(&c.c.gcb->hadoopcfg, "");
  EXPECT_EQ(c.assign(a, &r), 0);
  EXPECT_EQ(r.status(), static_cast<int32_t>(0x800b0002));
  EXPECT_EQ(c.c.gcb->libcount, 0);
}

}  // namespace
