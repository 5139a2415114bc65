// The libname phase run as a user runs it, over real domains: local domains made through the table storage
// layer (tables, "$" work tables, ACL tables, lock member tables, a temporary domain, the domain state file,
// member lock files left by a process that ended and held by one that runs) beside look-alikes, and two
// domains on the Hadoop file-system stand-in. Each run's survivors are compared with the list the options ask
// for; the domain pattern matcher and the statement errors have tables of their own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clean.h"
#include "clnrun.h"
#include "dafidops.h"
#include "daio.h"
#include "daliom.h"
#include "damlock.h"
#include "dapub.h"
#include "dasample.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "winiowrap.h"

namespace {

using namespace clntest;

void startlayers() {
  static const bool started = [] {
    hsgblinit();
    WINinit();
    hsfileinit(0);
    return dainit() == 0;
  }();
  ASSERT_TRUE(started);
}

// Every path under root (relative, links not followed), directories included.
std::set<std::string> listall(const std::string &root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

// What makes an entry go: its domain must be cleaned and, by kind, the option that asks for it be on.
enum kind_t { KEEP, TMP, ACL, LIB11, ALWAYS };

struct Label {
  std::string domain;
  kind_t kind;
};

da_lib_t *openlib(const std::string &path, const std::string &datapath = "", qv_hconn_t *conn = nullptr) {
  da_libparm_t lp;
  lp.path = path;
  lp.datapath = datapath;
  lp.accmode = 6;
  lp.hconn = conn;
  da_lib_t *lib = nullptr;
  EXPECT_GE(daoplib(&lp, &lib), 0) << path;
  return lib;
}

// A table of the sample rows made through the table layer.
void table(da_lib_t *lib, const char *name, int rows = 5) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.mode = 1;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0) << name;
  da_namestr_t v[5];
  dasample::columns(v);
  ASSERT_EQ(DADEFVARS(f, 5, v), 0);
  std::vector<uint8_t> buf(static_cast<size_t>(rows) * dasample::kRowLen);
  for (int i = 0; i < rows; ++i) dasample::make_row(&buf[static_cast<size_t>(i) * dasample::kRowLen], i + 1);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  da_iovec_t el;
  el.buf = buf.data();
  ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
  el.count = rows;
  el.pos = 1;
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(DACLOSE(f), 0);
}

// Takes the write lock of a member in a child process; with `hold` the child keeps it until release(),
// otherwise it ends at once without giving it back, as a server that died does.
// The release ends of the holders still running: a new holder closes them in its child, or it would keep the
// others from seeing their end.
std::set<int> &release_ends() {
  static std::set<int> ends;
  return ends;
}

struct LockHolder {
  pid_t pid = -1;
  int release_fd = -1;
  LockHolder(da_lib_t *lib, const char *member, bool hold) {
    int ready[2], wait[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(wait), 0);
    pid = fork();
    if (pid == 0) {
      for (int fd : release_ends()) close(fd);
      close(ready[0]);
      close(wait[1]);
      uint8_t name[2 + 32] = {};
      const auto n = static_cast<uint16_t>(std::strlen(member));
      std::memcpy(name, &n, 2);
      std::memcpy(name + 2, member, n);
      da_lock_t *rec = nullptr;
      int holder = 0;
      const hs_rc_t rc = dalkmem(lib, name, "DATA    ", 0, 2, 1, 0, &rec, &holder, nullptr);
      const char ok = rc == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      if (hold) {
        char c;
        while (read(wait[0], &c, 1) > 0) {
        }
      }
      _exit(rc == 0 ? 0 : 1);
    }
    close(ready[1]);
    close(wait[0]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y') << member;
    close(ready[0]);
    release_fd = wait[1];
    release_ends().insert(release_fd);
    if (!hold) release();
  }
  void release() {
    if (release_fd >= 0) {
      release_ends().erase(release_fd);
      close(release_fd);
    }
    release_fd = -1;
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    pid = -1;
  }
  ~LockHolder() { release(); }
};

const std::string kTemp22 = "TEMP_0123456789abcdefg";  // "TEMP_" and 17 characters
const std::string kLong81 = std::string(70, 'q') + ".vorn_lock9";
const std::string kLong80 = std::string(69, 'p') + ".vorn_lock9";

// Four local domains (XYZ with every residue kind and its look-alikes, abc with a DATAPATH, AC and B small),
// two Hadoop domains on the stand-in, the configuration directory that names it and the libname file.
struct Domains {
  Scratch s;
  std::map<std::string, Label> labels;  // relative path under s.dir -> what it is
  std::unique_ptr<LockHolder> busy, busywork;
  std::string libfile, conf, hroot;

  // Labels what `make` adds to the tree.
  void mark(const std::string &domain, kind_t kind, const std::function<void()> &make) {
    const std::set<std::string> before = listall(s.dir);
    make();
    for (const std::string &p : listall(s.dir))
      if (!before.count(p) && !labels.count(p)) labels[p] = {domain, kind};
  }
  void file(const std::string &domain, kind_t kind, const std::string &rel) {
    mark(domain, kind, [&] { write(s / rel); });
  }

  void build() {
    startlayers();
    fs::create_directories(s / "tmp");
    const std::string xyz = s / "xyz";
    fs::create_directories(xyz);
    fs::create_directories(s / "victim");
    write(s / "victim/v1");
    da_lib_t *lib = nullptr;
    mark("XYZ", LIB11, [&] { lib = openlib(xyz); });
    ASSERT_NE(lib, nullptr);
    mark("XYZ", KEEP, [&] { table(lib, "KEEP1"); });
    mark("XYZ", TMP, [&] { table(lib, "$WORK1"); });
    mark("XYZ", ACL, [&] {
      table(lib, "_VNRES11");
      table(lib, "_VNPRO11");
    });
    file("XYZ", ACL, "xyz/.vnpro11ab");
    file("XYZ", KEEP, "xyz/.vornlib11x");
    mark("XYZ", ALWAYS, [&] { LockHolder(lib, "KEEP1", false); });
    mark("XYZ", KEEP, [&] { busy = std::make_unique<LockHolder>(lib, "BUSY", true); });
    // A work table's lock file is a "$" entry too, and held it stays like any other.
    mark("XYZ", KEEP, [&] { busywork = std::make_unique<LockHolder>(lib, "$WORK1", true); });
    mark("XYZ", ALWAYS, [&] {
      da_fdparm_t req;
      req.name = "keep1_data.lmt";
      req.paths = lib->meta;
      req.blkoff = -1;
      req.flags = DAF_CREATE | DAF_RDWR | DAF_COMPONENT | DAF_FIRSTPATH;
      mdf_encparms enc;
      da_fd_t *fd = nullptr;
      ASSERT_EQ(dafdopn(&req, &enc, &fd), 0);
      dafdclo(fd);
    });
    file("XYZ", KEEP, "xyz/a.b.lmt.0.0.0.vorn9");  // a member name with a dot: not a lock member table
    file("XYZ", ALWAYS, "xyz/a.b.vorn_lock9");       // the part from the last dot decides: a lock file
    file("XYZ", KEEP, "xyz/" + kLong81);
    file("XYZ", ALWAYS, "xyz/" + kLong80);
    mark("XYZ", ALWAYS, [&] {
      da_lib_t *t = openlib(xyz + "/" + kTemp22);
      ASSERT_NE(t, nullptr);
      table(t, "T1");
      table(t, "T2");
      write(xyz + "/" + kTemp22 + "/leftover");
      EXPECT_EQ(dafrlib(t), 0);
    });
    file("XYZ", KEEP, "xyz/" + kTemp22.substr(0, 21) + "/f");
    file("XYZ", KEEP, "xyz/" + kTemp22 + "h/f");
    mark("XYZ", ALWAYS, [&] { symlink((s / "victim").c_str(), (xyz + "/TEMP_linklinklinklinkl").c_str()); });
    mark("XYZ", TMP, [&] { symlink((s / "victim/v1").c_str(), (xyz + "/$link").c_str()); });
    mark("XYZ", KEEP, [&] { fs::create_directories(xyz + "/$dir"); });
    EXPECT_EQ(dafrlib(lib), 0);

    fs::create_directories(s / "abc");
    fs::create_directories(s / "abcdata");
    mark("ABC", LIB11, [&] { lib = openlib(s / "abc", "'" + s / "abcdata" + "'"); });
    ASSERT_NE(lib, nullptr);
    mark("ABC", TMP, [&] { table(lib, "$WORK2"); });
    mark("ABC", KEEP, [&] { table(lib, "KEEPB"); });
    EXPECT_EQ(dafrlib(lib), 0);
    file("ABC", TMP, "abcdata/$junk");
    for (const char *d : {"ac", "b"}) {
      std::string up = d;
      for (char &c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      fs::create_directories(s / d);
      file(up, TMP, std::string(d) + "/$junk");
      file(up, ALWAYS, std::string(d) + "/x.data.vorn_lock9");
    }

    // The Hadoop file system of the stand-in and the configuration directory that names it.
    hroot = s / "hdfs";
    fs::create_directories(hroot + "/hd1");
    fs::create_directories(hroot + "/hd2");
    conf = s / "conf";
    write(conf + "/core-site.xml", "<configuration><property><name>fs.defaultFS</name><value>file://" + hroot +
                                       "</value></property></configuration>\n");
    qv_hconn_t *conn = nullptr;
    ASSERT_EQ(hshdfsconnect(hroot.c_str(), &conn), 0);
    mark("HD1", KEEP, [&] {
      da_lib_t *h = openlib("/hd1", "", conn);
      ASSERT_NE(h, nullptr);
      table(h, "SALES");
      EXPECT_EQ(dafrlib(h), 0);
    });
    conn->ops->disconnect(conn);
    file("HD1", TMP, "hdfs/hd1/sales_vorn/$part");
    file("HD1", TMP, "hdfs/hd1/$x");
    mark("HD1", TMP, [&] { fs::create_directories(hroot + "/hd1/$d"); });
    mark("HD1", ALWAYS, [&] { fs::create_directories(hroot + "/hd1/m1_vornlock9"); });
    file("HD1", ALWAYS, "hdfs/hd1/m2.data.vorn_lock9");
    file("HD1", ALWAYS, "hdfs/hd1/y.lmt.0.0.0.vorn9");
    file("HD1", KEEP, "hdfs/hd1/.vnpro11a");
    file("HD1", KEEP, "hdfs/hd1/.vornlib11");
    file("HD1", KEEP, "hdfs/hd1/" + kTemp22 + "/t1.mdf.0.0.0.vorn9");
    file("HD2", TMP, "hdfs/hd2/$y");
    mark("HD2", ALWAYS, [&] { fs::create_directories(hroot + "/hd2/nn_vornlock9"); });

    std::string upconf = conf;
    for (char &c : upconf) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    libfile = s / "libnames";
    write(libfile, "# domains of the server\n"
                   "LIBNAME=XYZ PATHNAME=" + xyz + ";\n"
                   "LIBNAME=abc PATHNAME='" + s / "abc" + "' OWNER=admin;\n"
                   "LIBNAME=AC PATHNAME=" + s / "ac" + " OPTIONS='X=1';\n"
                   "LIBNAME=B PATHNAME=" + s / "b" + ";\n"
                   "LIBNAME=HD1 PATHNAME=/hd1 HADOOP=YES HADOOPCFG=" + conf + ";\n"
                   "LIBNAME=HD2 PATHNAME=/hd2 HADOOPCFG=" + upconf + ";\n");
  }

  // The entries that stay when the given domains are cleaned with the given switches.
  std::set<std::string> survivors(const std::set<std::string> &cleaned, bool tmp, bool acl, bool lib11) const {
    std::set<std::string> out = listall(s.dir);
    for (const auto &[path, l] : labels) {
      if (!cleaned.count(l.domain)) continue;
      const bool goes = l.kind == ALWAYS || (l.kind == TMP && tmp) || (l.kind == ACL && acl) || (l.kind == LIB11 && lib11);
      if (goes) out.erase(path);
    }
    return out;
  }
};

std::string joined(const std::set<std::string> &v) {
  std::string s;
  for (const std::string &p : v) s += "  " + p + "\n";
  return s;
}

TEST(CleanDomains, SurvivorsOfEachRunMatchTheOptions) {
  const std::set<std::string> all = {"XYZ", "ABC", "AC", "B", "HD1", "HD2"};
  const struct {
    std::vector<std::string> args;
    std::set<std::string> cleaned;
    bool tmp, acl, lib11;
  } cases[] = {
      {{}, all, true, false, false},
      {{"-all"}, all, true, true, true},
      {{"+tmp"}, all, false, false, false},
      {{"-acl"}, all, true, true, false},
      {{"-domains", "x*,A?C"}, {"XYZ", "ABC"}, true, false, false},
      {{"+domains", "b"}, {"XYZ", "ABC", "AC", "HD1", "HD2"}, true, false, false},
  };
  for (const auto &c : cases) {
    std::string what;
    for (const std::string &a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    Domains d;
    ASSERT_NO_FATAL_FAILURE(d.build());
    const std::set<std::string> want = d.survivors(c.cleaned, c.tmp, c.acl, c.lib11);
    std::vector<std::string> args = {"+systmp", "-libnamefile", d.libfile};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args, d.s / "tmp", true, {{"ZOR_HADOOP_JAR_PATH", "/opt/hadoop/jars"}, {"JREOPTIONS", "-Xmx64m"}});
    d.busy->release();
    d.busywork->release();
    EXPECT_EQ(r.code, 0) << r.out;
    const std::set<std::string> got = listall(d.s.dir);
    std::set<std::string> extra, missing;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::inserter(extra, extra.end()));
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::inserter(missing, missing.end()));
    EXPECT_TRUE(extra.empty() && missing.empty()) << "left although they should go:\n"
                                                  << joined(extra) << "gone although they should stay:\n"
                                                  << joined(missing) << r.out;
    // The held lock file is named; the victim behind the planted links is untouched.
    if (c.cleaned.count("XYZ")) {
      EXPECT_TRUE(has(r.out, "Lock file " + d.s / "xyz/busy.data.vorn_lock9 in use, not deleted\n")) << r.out;
      // A work table's lock file is tested by the "$" rule and, with +tmp, by the lock file rule.
      EXPECT_TRUE(has(r.out, "Lock file " + d.s / "xyz/$work1.data.vorn_lock9 in use, not deleted\n")) << r.out;
    }
    EXPECT_TRUE(exists(d.s / "victim/v1"));
    if (c.tmp && c.cleaned.count("XYZ")) {
      EXPECT_TRUE(has(r.out, "Unable to delete file: " + d.s / "xyz/$dir Reason=")) << r.out;
    }
    EXPECT_FALSE(has(r.out, "Skipping libname")) << r.out;
    EXPECT_FALSE(has(r.out, "No cleanup performed")) << r.out;
  }
}

TEST(CleanDomains, VerboseLinesNameTheDomainsAndTheirDirectories) {
  Domains d;
  ASSERT_NO_FATAL_FAILURE(d.build());
  const Result r = run({"+systmp", "-vdomain", "-debug", "-libnamefile", d.libfile}, d.s / "tmp", true,
                       {{"ZOR_HADOOP_JAR_PATH", "/opt/hadoop/jars"}, {"JREOPTIONS", "-Xmx64m"}});
  d.busy->release();
  d.busywork->release();
  EXPECT_EQ(r.code, 0);
  const std::string xyz = d.s / "xyz/", abc = d.s / "abc/", data = d.s / "abcdata/";
  const std::vector<std::string> lines = {
        "CleanupLibname: opening file " + d.libfile + "\n", "Cleaning LIBNAME=XYZ\n",
        "+--Cleaning UTILITY directory=" + xyz + "\n", "+--Cleaning INDEXPATH directory=" + xyz + "\n",
        "+--Cleaning DATAPATH directory=" + xyz + "\n", "+--Cleaning METAPATH directory=" + xyz + "\n",
        "+--Cleaning PATHNAME directory=" + xyz + "\n", "Deleted tmp file " + xyz + "$link\n",
        "Deleted TEMP path " + xyz + kTemp22 + "\n", "Deleted residual lock file " + xyz + "keep1.data.vorn_lock9\n",
        "Deleted residual LMT file " + xyz + "keep1_data.lmt.0.0.0.vorn9\n", "Cleaning LIBNAME=ABC\n",
        "+--Cleaning DATAPATH directory=" + data + "\n", "Deleted tmp file " + data + "$junk\n",
        "Cleaning Hadoop LIBNAME=HD1\n", "+--Cleaning Hadoop PATHNAME directory=/hd1/\n",
        "Deleted tmp directory /hd1/$d\n", "Deleted tmp file /hd1/$x\n", "Deleted tmp file /hd1/sales_vorn/$part\n",
        "Deleted residual lock file /hd1/m2.data.vorn_lock9\n", "Cleaning Hadoop LIBNAME=HD2\n"};
  for (const std::string &line : lines) EXPECT_TRUE(has(r.out, line)) << line << r.out;
  EXPECT_FALSE(has(r.out, "Deleted ACL file")) << r.out;
  EXPECT_FALSE(has(r.out, "Cleanup failed")) << r.out;
}

TEST(CleanDomains, MatchDomainPattern) {
  const struct {
    const char *pattern, *name;
    int match;
  } cases[] = {
      {"x*", "XYZ", 1},   {"X*", "xyz", 1}, {"A?C", "abc", 1}, {"a?c", "ABC", 1}, {"A?C", "AC", 0},
      {"x*", "ABC", 0},   {"*.C", "A.C", 1}, {"*.C", "ABC", 0}, {"A.C", "ABC", 1}, {"*", "", 1},
      {"", "", 1},        {"", "A", 0},      {"AB", "A", 0},    {"A*", "A", 1},    {"*B*", "ABC", 1},
      {"*?", "A?", 1},    {"*?", "AB", 0},   {"??", "ABC", 0},  {"ABC", "ABC", 1}, {"ABD", "ABC", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(MatchDomainPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(CleanDomains, StatementErrorsEndTheScan) {
  Scratch s;
  fs::create_directories(s / "tmp");
  const std::string l99(99, 'L'), l100(100, 'L');
  const struct {
    std::string text;
    std::string line;  // "" when nothing is printed for the statement
    bool cleaned;      // the domain of the statement after it is cleaned
  } cases[] = {
      {"LIBNAME=A PUBLIC=YES PATHNAME=@;", "Unexpected token PUBLIC from file @libs\n", false},
      {"LIBNAME=" + l99 + " PATHNAME=@;", "", true},
      {"LIBNAME=" + l100 + " PATHNAME=@;", "LIBNAME= parameter exceeds max length 100\n", false},
      {"LIBNAME=A OWNER=abcdefgh PATHNAME=@;", "", true},
      {"LIBNAME=A OWNER=abcdefghi PATHNAME=@;", "OWNER= parameter exceeds max length 9\n", false},
      {"LIBNAME=A GROUP=" + l100 + " PATHNAME=@;", "GROUP= parameter exceeds max length 100\n", false},
      {"LIBNAME=A PATHNAME=@ DYNLOCK;", "DYNLOCK= token failed\n", false},
      {"LIBNAME=A HADOOPKERBEROS=MAYBE PATHNAME=@;", "HADOOPKERBEROS= token failed\n", false},
      {"LIBNAME=A PATHNAME=@ BACKUP=YES LIBACLINHERIT=NO NODENAME=n ROPTIONS='r';", "", true},
      {"PATHNAME=@;", "Invalid/missing LIBNAME. Statement ignored\n", true},
      {"LIBNAME=A;", "Missing PATHNAME= on domain A\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string first = s / "first", second = s / "second";
    write(first + "/$a");
    write(second + "/$b");
    auto subst = [&](std::string t, const std::string &dir) {
      for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, dir);
      return t;
    };
    write(s / "libs", subst(c.text, first) + "\nLIBNAME=NEXT PATHNAME=" + second + ";\n");
    const Result r = run({"+systmp", "-libnamefile", s / "libs"}, s / "tmp");
    EXPECT_EQ(r.code, 0);
    if (!c.line.empty()) {
      EXPECT_TRUE(has(r.out, subst(c.line, s.dir + "/"))) << r.out;
    }
    EXPECT_EQ(!exists(second + "/$b"), c.cleaned) << r.out;
  }
  // A last statement without its ";" is dropped.
  write(s / "first/$a");
  write(s / "libs", "LIBNAME=A PATHNAME=" + s / "first");
  const Result r = run({"+systmp", "-libnamefile", s / "libs"}, s / "tmp");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(exists(s / "first/$a"));
  const Result missing = run({"+systmp", "-libnamefile", s / "nothere"}, s / "tmp");
  EXPECT_EQ(missing.code, 1) << "the option checks the file";
}

}  // namespace
