// Tests of the libname refresh against the name-server and grid-server stand-ins as real processes on
// 127.0.0.1: the NS_LIBREFRESH series as the name server decodes it (newest first, attribute words, excluded
// hosts, the terminator with the negated nonce), a refused libname, the Hadoop defaults from the options,
// the grid series with a reset first connection and a failed reconnect, and the reply and marker helpers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hpsgcb.h"
#include "hpsgrid.h"
#include "hpslibreg.h"
#include "hpstest.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hsopt.h"
#include "hsthread.h"
#include "optdef.h"

namespace {

using hpstest::after;
using hpstest::Proc;
using hpstest::slurp;
using hpstest::waitfile;

// A stand-in server with a report file; its port from the report's first line.
struct Standin {
  // Declared ahead of proc because the constructor puts this path on the server's command line,
  // and it outlives the process, so a test can still read the report after resetting proc.
  std::string report;
  std::unique_ptr<Proc> proc;
  long port;
  // The process has to start before its port can be read, so the constructor blocks until the PORT
  // line appears in the report. The extra arguments follow -report and choose the server's
  // misbehaviour, such as {"-refuse", "B"}.
  Standin(const std::string &name, const std::string &dir, std::vector<std::string> extra = {})
      : report(dir + "/" + name + ".txt") {
    std::vector<std::string> args = {"-report", report};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Proc>(hpstest::standindir() + "/" + name, args);
    port = after(waitfile(report, " PORT ", 30), " PORT ");
    EXPECT_GT(port, 0) << name;
  }
};

int connect4(long port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A socket bound to a port of the loopback address and not listening: a connection to the port is refused.
// -1 when the port cannot be had (the reuse of an address whose connections are closing is allowed).
int holdport(long port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int on = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Binding without a following listen is what makes the port occupied yet refusing. The caller
  // owns the descriptor and keeps it open for as long as the port has to stay taken.
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A supervisor control block connected to the stand-ins, with its own option table.
struct Fixture {
  std::string dir;
  hs_opttab_t *opts;
  hps_gcb_t gcb;
  // The destructor body closes the sockets before these members are destroyed, so the supervisor's
  // ends go first and the server processes after them.
  std::unique_ptr<Standin> ns, grid;
  Fixture(const std::string &name, std::vector<std::string> nsargs = {}, std::vector<std::string> gridargs = {},
          bool withgrid = true) {
    EXPECT_EQ(hsgblinit(), 0);
    EXPECT_EQ(hsfileinit(0), 0);
    dir = hpstest::scratch(name);
    std::filesystem::create_directories(dir + "/d1");
    std::filesystem::create_directories(dir + "/d2");
    std::filesystem::create_directories(dir + "/acl");
    // The table is one zeroed block of optblksz() bytes, laid out first and then given its
    // defaults. It comes from calloc, so the destructor returns it with free.
    opts = static_cast<hs_opttab_t *>(std::calloc(1, optblksz()));
    optlayout(opts);
    optdefi(opts);
    gcb.low = opts;
    // Copied to the heap because the concatenated string dies at the end of this statement. The
    // destructor frees this copy, while the node names are literals and are left alone.
    gcb.acldir = strdup((dir + "/acl").c_str());
    gcb.nsnode = "127.0.0.1";
    ns = std::make_unique<Standin>("nsstand", dir, nsargs);
    gcb.ns_sock = connect4(ns->port);
    EXPECT_GE(gcb.ns_sock, 0);
    // The name server opens with four bytes holding the nonce. They must be taken off the socket
    // here, or the first refresh would read them as part of a reply. The tests later compare this
    // value with the first= field of the messages.
    uint8_t nb[4];
    EXPECT_EQ(hpsrecv(gcb.ns_sock, nb, 4), 0);
    gcb.nonce = hpsget32(nb);
    // Without a grid server, grid stays null and a refresh reports on the name server alone, which
    // is why the expected texts of those tests have no GridServer section.
    if (withgrid) {
      grid = std::make_unique<Standin>("gridstand", dir, gridargs);
      gcb.gridnode = "127.0.0.1";
      gcb.gridport = static_cast<int32_t>(grid->port);
      EXPECT_EQ(hpsgrid(&gcb), 0);
    }
  }
  ~Fixture() {
    hpslibfreelist(static_cast<hps_libname_t *>(gcb.libnames));
    if (gcb.tktlock != nullptr) hslockdel(&gcb.tktlock);
    if (gcb.ns_sock >= 0) close(gcb.ns_sock);
    if (gcb.grid_sock >= 0) close(gcb.grid_sock);
    std::free(const_cast<char *>(gcb.acldir));
    std::free(opts);
  }
  // Runs a refresh over `text` ("@D@" is the scratch directory): its result and its lines.
  int refresh(std::string text, std::string *lines) {
    // The search restarts at the beginning after each replacement, so the loop ends only because
    // the scratch path does not itself contain the mark.
    for (size_t p; (p = text.find("@D@")) != std::string::npos;) text.replace(p, 3, dir);
    std::string path = dir + "/libnames";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // fopen reads it. Truncation keeps an earlier, longer file from leaving its tail behind.
    std::ofstream(path, std::ios::trunc) << text;
    FILE *f = std::fopen(path.c_str(), "r");
    EXPECT_NE(f, nullptr);
    hpsmsgbuf_t mb;
    EXPECT_EQ(hpsmsgbufinit(&mb, 1), 0);
    int rc = Refresh_Libnames(&gcb, f, &mb);
    // Copied by length, and before the buffer is freed, so the caller's string stays valid
    // whatever the refresh returned.
    lines->assign(mb.area, static_cast<size_t>(mb.used));
    hpsmsgbuffree(&mb);
    std::fclose(f);
    return rc;
  }
  // Waits for the given text in the name server's report, then returns its NS_LIBREFRESH lines in
  // order of arrival. The report accumulates over the fixture's life, so lines of earlier
  // refreshes come first. A last line still without its newline is left out.
  std::vector<std::string> nslines(const std::string &until) {
    std::string t = waitfile(ns->report, until, 30);
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string l = t.substr(at, nl - at);
      if (l.rfind("NS_LIBREFRESH", 0) == 0) v.push_back(l);
    }
    return v;
  }
  // The option is stored as a four-byte integer, whereas setopt passes the characters and their
  // count without a terminating NUL. A failed ASSERT in either one returns from the helper, and
  // the test itself goes on.
  void setyes(const char *name) {
    int32_t one = 1;
    ASSERT_EQ(hsoptput(opts, name, &one, 4), 0) << name;
  }
  void setopt(const char *name, const std::string &value) {
    ASSERT_EQ(hsoptput(opts, name, value.data(), static_cast<int32_t>(value.size())), 0) << name;
  }
};

// What the report shows as owner for a libname without OWNER. A given owner is instead padded with
// blanks to eight characters, as in "own     ".
std::string zero8 = "00000000";

TEST(RefreshLibnames, NameServerSeriesNewestFirstWithTerminator) {
  Fixture x("nsseries");
  // Both a and d point at d1, where this marker file is put. The refresh is expected to have
  // removed it by the time it returns.
  std::ofstream(x.dir + "/d1/.vornlib11") << "marker";
  std::string lines;
  ASSERT_EQ(x.refresh("LIBNAME=a PATHNAME=@D@/d1 GROUP=g OWNER=own OPTIONS=\"datapath=('@D@/d2')\";\n"
                      "LIBNAME=b PATHNAME=@D@/d2 DYNLOCK=YES LOCKING=YES BACKUP=YES;\n"
                      "LIBNAME=far HOSTNAMES='some.other.host' PATHNAME=/nowhere;\n"
                      "LIBNAME=c PATHNAME=@D@/d2 PUBLIC=YES;\n"
                      "LIBNAME=d PATHNAME=@D@/d1 DYNLOCK=YES LIBACLINHERIT=YES;\n",
                      &lines),
            0)
      << lines;
  // The terminator is the last message of a series, so once its negative first= value is in the
  // report, the messages before it are there too.
  auto v = x.nslines("NS_LIBREFRESH first=-");
  const std::string n = std::to_string(x.gcb.nonce), D = x.dir;
  const std::string tail = " hadoop=0 kerberos=0 cfg=[] jar=[] user=[] realm=[] keytab=[] acl=[] rest=0";
  // A path adds its own length to 73: with a scratch name of 10 characters, "/d1" makes 13 and the
  // message 86. A has two such paths plus 14, namely 13 for datapath=('') and 1 for the group G,
  // which gives 113. The owner adds nothing. In the attribute words, B names both DYNLOCK and
  // LOCKING yet gains a single bit over A's 0x2, and neither of the bits D gains; its BACKUP shows
  // in a field of its own.
  std::vector<std::string> want = {
      "NS_LIBREFRESH first=" + n + " length=" + std::to_string(73 + D.size() + 3) + " lib=[D] path=[" + D +
          "/d1] group=[] options=[] roptions=[] owner=[" + zero8 + "] backup=0 attr=0x43" + tail,
      "NS_LIBREFRESH first=" + n + " length=" + std::to_string(73 + D.size() + 3) + " lib=[C] path=[" + D +
          "/d2] group=[] options=[] roptions=[] owner=[" + zero8 + "] backup=0 attr=0x82" + tail,
      "NS_LIBREFRESH first=" + n + " length=" + std::to_string(73 + D.size() + 3) + " lib=[B] path=[" + D +
          "/d2] group=[] options=[] roptions=[] owner=[" + zero8 + "] backup=1 attr=0x22" + tail,
      "NS_LIBREFRESH first=" + n + " length=" + std::to_string(73 + 2 * (D.size() + 3) + 14) + " lib=[A] path=[" +
          D + "/d1] group=[G] options=[datapath=('" + D + "/d2')] roptions=[] owner=[own     ] backup=0 attr=0x2" +
          tail,
      "NS_LIBREFRESH first=-" + n + " length=72",
  };
  EXPECT_EQ(v, want);
  // Neither the excluded FAR nor the terminator leaves a line here.
  EXPECT_EQ(lines,
            "Libnames Parmfile being refreshed to NameServer on node 127.0.0.1\n"
            "Libname D added to Name Server\nLibname C added to Name Server\nLibname B added to Name Server\n"
            "Libname A added to Name Server\n\n"
            "Libnames Parmfile being refreshed to GridServer on node 127.0.0.1\n"
            "NO grid=yes Libnames defined\n\n");
  EXPECT_FALSE(std::filesystem::exists(x.dir + "/d1/.vornlib11"));
  // The grid server is told of the refresh even when no libname is meant for it, with a count of
  // 0.
  std::string g = waitfile(x.grid->report, "GS_REFRESH", 30);
  EXPECT_NE(g.find("GS_REFRESH total=16 meth=METH count=0"), std::string::npos) << g;
  // The list is installed newest first, the excluded libname kept in it.
  auto *list = static_cast<hps_libname_t *>(x.gcb.libnames);
  std::string names;
  for (auto *r = list; r != nullptr; r = r->next) names += std::string(r->libname) + " ";
  EXPECT_EQ(names, "D C FAR B A ");

  // A second refresh replaces the set: only what the file now says is sent.
  ASSERT_EQ(x.refresh("LIBNAME=e PATHNAME=@D@/d1;", &lines), 0) << lines;
  // The second series ends with its own terminator.
  hpstest::waitfor([&] { return x.nslines("").size() >= 7 ? std::string("done") : std::string(); }, "done", 30);
  // The first series left five messages, four libnames and a terminator, so E is at index 5 and
  // its terminator at index 6. Waiting for a negative first= would not do here, as the first
  // terminator already matches it.
  v = x.nslines("");
  ASSERT_GE(v.size(), 7u);
  EXPECT_NE(v[5].find(" lib=[E] "), std::string::npos) << v[5];
  EXPECT_EQ(std::string(static_cast<hps_libname_t *>(x.gcb.libnames)->libname), "E");
  EXPECT_EQ(static_cast<hps_libname_t *>(x.gcb.libnames)->next, nullptr);
}

TEST(RefreshLibnames, StopsAndFaults) {
  struct Case {
    const char *name;
    std::vector<std::string> nsargs;
    const char *text;
    const char *lines;
    // For the refused case this counts C and the refused B; A comes after B in the newest-first
    // order and is never sent.
    int sent;  // NS_LIBREFRESH messages that reach the name server
  } cases[] = {
      {"a refused libname stops the series without terminator", {"-refuse", "B"},
       "LIBNAME=a PATHNAME=@D@/d1; LIBNAME=b PATHNAME=@D@/d1; LIBNAME=c PATHNAME=@D@/d1;",
       "Libname C added to Name Server\nError.2 adding Libname B to NSRV\n\n", 2},
      {"a parse fault stops before anything is sent", {}, "LIBNAME=a PATHNAME=@D@/none;",
       "Error Path Not Found: Lib=A token=PATHNAME path=@D@/none\n\n", 0},
      {"Hadoop without its settings", {}, "LIBNAME=h HADOOP=YES PATHNAME=/x;",
       "Error Lib H: Hadoop domain must have HADOOPCFG and HADOOPJAR info\n\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x("stops", c.nsargs, {}, false);
    x.setyes("ALLOWHADOOP");
    // A list from an earlier refresh stays when the parse pass stops.
    std::string lines;
    // Puts OLD in the list and two messages in the report, the libname and its terminator. The
    // counts below start from these two.
    ASSERT_EQ(x.refresh("LIBNAME=old PATHNAME=@D@/d2;", &lines), 0) << lines;
    // Without this wait the messages of the first refresh might still be missing from the report
    // when they are counted.
    x.nslines("first=-");
    EXPECT_EQ(x.refresh(c.text, &lines), -1);
    std::string want = std::string("Libnames Parmfile being refreshed to NameServer on node 127.0.0.1\n") + c.lines;
    // The case texts are fixed before any scratch directory exists, so the expected lines get the
    // same substitution that refresh applies to its input.
    for (size_t p; (p = want.find("@D@")) != std::string::npos;) want.replace(p, 3, x.dir);
    EXPECT_EQ(lines, want);
    // Every message the name server answers is read before the result, so the report is complete.
    if (c.sent > 0) x.nslines("lib=[B]");
    auto v = x.nslines("");
    EXPECT_EQ(static_cast<int>(v.size()), 2 + c.sent);
    // From index 2 on, the messages belong to the failed refresh, and none of them may be a
    // terminator.
    for (size_t i = 2; i < v.size(); ++i) EXPECT_EQ(v[i].find("first=-"), std::string::npos) << v[i];
    std::string head = static_cast<hps_libname_t *>(x.gcb.libnames)->libname;
    // The two kinds of failure leave different lists. A fault in the parse pass keeps OLD, but
    // once parsing has succeeded the new list is in place even though the name server refused B,
    // so its head is C.
    EXPECT_EQ(head, c.sent > 0 ? "C" : "OLD");
  }
}

TEST(RefreshLibnames, HadoopDefaultsFromTheOptions) {
  Fixture x("hadoop", {}, {}, false);
  // H names no settings and takes all three from the options. N keeps its own HADOOPCFG and takes
  // the jar; it counts as Hadoop through HADOOPKERBEROS=NO alone, and without Kerberos it gets no
  // HADOOPUSER. H has Kerberos on without asking for it. The test creates neither /hdfs path, and
  // both are accepted, unlike the missing local path in StopsAndFaults.
  x.setyes("ALLOWHADOOP");
  x.setopt("HADOOPCFG", "/etc/hcfg");
  x.setopt("HADOOPJAR", "/opt/hjar");
  x.setopt("HADOOPUSER", "svc");
  std::string lines;
  ASSERT_EQ(x.refresh("LIBNAME=h HADOOP=YES PATHNAME=/hdfs/h;\n"
                      "LIBNAME=n HADOOPKERBEROS=NO HADOOPCFG=/own/cfg PATHNAME=/hdfs/n;\n",
                      &lines),
            0)
      << lines;
  const std::string acl = x.dir + "/acl/HADOOPACLS/";
  EXPECT_EQ(lines, "Libnames Parmfile being refreshed to NameServer on node 127.0.0.1\n"
                   "Libname N added to Name Server (HADOOP=yes)\n   HADOOPCFG=/own/cfg\n   HADOOPJAR=/opt/hjar\n"
                   "   HADOOPACLPATH=" + acl + "N\n"
                   "Libname H added to Name Server (HADOOP=yes, KERBEROS)\n   HADOOPCFG=/etc/hcfg\n"
                   "   HADOOPJAR=/opt/hjar\n   HADOOPUSER=svc\n   HADOOPACLPATH=" + acl + "H\n\n");
  // The fixture makes only the acl directory, so HADOOPACLS and the directory for each libname are
  // the work of the refresh.
  EXPECT_TRUE(std::filesystem::is_directory(acl + "H"));
  EXPECT_TRUE(std::filesystem::is_directory(acl + "N"));
  auto v = x.nslines("first=-");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NE(v[0].find("lib=[N] path=[/hdfs/n]"), std::string::npos) << v[0];
  EXPECT_NE(v[0].find("hadoop=1 kerberos=0 cfg=[/own/cfg] jar=[/opt/hjar] user=[] realm=[] keytab=[] acl=[" + acl +
                      "N] rest=0"),
            std::string::npos)
      << v[0];
  EXPECT_NE(v[1].find("hadoop=1 kerberos=1 cfg=[/etc/hcfg] jar=[/opt/hjar] user=[svc] realm=[] keytab=[] acl=[" +
                      acl + "H] rest=0"),
            std::string::npos)
      << v[1];
}

// G is the one libname that should reach the grid server. GX is a grid libname too, but its target
// X is excluded by its host list, and GX drops out with it.
const char *gridfile =
    "LIBNAME=t PATHNAME=@D@/d1 OPTIONS=\"datapath=('@D@/d2')\";\n"
    "LIBNAME=x HOSTNAMES='some.other.host' PATHNAME=/nowhere;\n"
    "LIBNAME=gx GRID=YES GRIDLIB=x PATHNAME=@D@/d1;\n"
    "LIBNAME=g GRID=YES GRIDLIB=t PATHNAME=@D@/d2;\n";

// Waits until the grid stand-in has reset the supervisor's first connection and the reset has arrived.
void awaitreset(Fixture &x) {
  waitfile(x.grid->report, "GRIDSTAND reset", 30);
  // The report tells that the server has reset the connection, not that this end has noticed.
  // Until it has, a write could still succeed and the refresh would not take the reconnect path at
  // the expected point.
  pollfd p{x.gcb.grid_sock, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  char c;
  // Either an error or an end of stream will do; a byte of data would mean the connection is still
  // alive.
  EXPECT_LE(recv(x.gcb.grid_sock, &c, 1, 0), 0);
}

TEST(RefreshLibnames, GridSeriesAfterOneReconnect) {
  Fixture x("gridok", {}, {"-reset", "1"});
  awaitreset(x);
  std::string lines;
  ASSERT_EQ(x.refresh(gridfile, &lines), 0) << lines;
  EXPECT_NE(lines.find("Libname T added to Name Server\n\n"
                       "Libnames Parmfile being refreshed to GridServer on node 127.0.0.1\n"
                       "Grid Server Socket Failure, attempting reconnect\nGrid Server Reconnect Succeeded\n"
                       "Libname G added to Grid Server\n\n"),
            std::string::npos)
      << lines;
  // Read without waiting, so this relies on the server having written its lines by the time the
  // refresh returns.
  std::string g = slurp(x.grid->report);
  const std::string D = x.dir;
  // The message carries the path and options of the target T, not G's own PATHNAME, which is d2.
  // The sum adds 1 each for G and T, the path, and the option text to 12 + 20. With a scratch name
  // of 10 characters that is 32 + 2 + 13 + 26 = 73.
  EXPECT_NE(g.find("GS_REFRESH total=16 meth=METH count=1\nGS_ADDLIB total=" +
                   std::to_string(12 + 20 + 1 + 1 + D.size() + 3 + 11 + D.size() + 5) + " lib=[G] target=[T] path=[" +
                   D + "/d1] options=[datapath=('" + D + "/d2')] roptions=[] rest=0\n"),
            std::string::npos)
      << g;
  EXPECT_EQ(g.find("lib=[GX]"), std::string::npos) << g;
}

TEST(RefreshLibnames, GridFailures) {
  {
    SCOPED_TRACE("a reconnect that fails stops the refresh");
    Fixture x("gridfail", {}, {"-reset", "1"});
    awaitreset(x);
    // Only the process is released. The Standin object stays, since its port is needed for the
    // next step.
    x.grid->proc.reset();  // the grid server is gone
    // Its port stays bound and refuses connections, so that no listener of a test running beside this one
    // takes the freed port and answers the reconnect.
    const int hold = holdport(x.grid->port);
    std::string lines;
    EXPECT_EQ(x.refresh(gridfile, &lines), -1);
    // Held until the refresh is over, because the reconnect happens inside it. A hold of -1 means
    // the port could not be taken, and the test runs on without that protection.
    if (hold >= 0) close(hold);
    EXPECT_NE(lines.find("Grid Server Socket Failure, attempting reconnect\n"
                         "ERROR.1: cannot communicate with Grid Server\n\n"),
              std::string::npos)
        << lines;
  }
  {
    SCOPED_TRACE("a refused grid libname");
    Fixture x("gridrefuse", {}, {"-refuse", "G"});
    std::string lines;
    EXPECT_EQ(x.refresh(gridfile, &lines), -1);
    // The error follows the heading directly, which also shows that a refusal does not set off a
    // reconnect.
    EXPECT_NE(lines.find("GridServer on node 127.0.0.1\nERROR: Cannot add Libname G to Grid Server\n\n"),
              std::string::npos)
        << lines;
  }
}

TEST(RefreshLibnames, ReplyHeaderAndMarker) {
  struct R {
    std::vector<std::string> parts;  // written one after another, then the writer closes
    // The return value expected of hpsrecvrepl, the bytes still lacking from a 20-byte header: 7
    // received leave 13, and none leave 20.
    int missing;
  } table[] = {{{std::string(20, 'r')}, 0}, {{"12345678", std::string(12, 'x')}, 0}, {{"1234567"}, 13}, {{}, 20}};
  for (const R &r : table) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    for (const std::string &p : r.parts) ASSERT_EQ(write(sv[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
    // Closing the writer first turns a short reply into an end of stream; with it open, the read
    // for the remaining bytes would wait forever.
    close(sv[1]);
    char buf[20];
    EXPECT_EQ(hpsrecvrepl(sv[0], buf), r.missing);
    close(sv[0]);
  }
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(hsfileinit(0), 0);
  std::string d = hpstest::scratch("marker");
  std::filesystem::create_directories(d + "/with");
  std::filesystem::create_directories(d + "/without");
  // Here the marker's name belongs to a directory that is not empty, so neither unlink nor rmdir
  // can remove it.
  std::filesystem::create_directories(d + "/stuck/.vornlib11/inside");
  std::ofstream(d + "/with/.vornlib11") << "m";
  auto del = [](const std::string &p) { return hpslibmarkdel(p.c_str(), static_cast<int32_t>(p.size())); };
  EXPECT_EQ(del(d + "/with"), 0);
  EXPECT_FALSE(std::filesystem::exists(d + "/with/.vornlib11"));
  // A marker that does not exist counts as deleted, while one that cannot be removed must give a
  // nonzero result.
  EXPECT_EQ(del(d + "/without"), 0);
  EXPECT_NE(del(d + "/stuck"), 0);
}

}  // namespace
