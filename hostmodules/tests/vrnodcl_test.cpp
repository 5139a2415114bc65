// The distributed cluster statements and DISTMAP of the administration procedure: lib/zorvrno.so run by the
// test host over procedure texts against a recording engine table (slots 219 and 234 to 239), and the grid
// connection (vrnodist, vrnogridcmd, vrnogridclose) on the grid tests' own kernel, whose every step can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../hostengine/tests/gridkern.h"
#include "hpxdsock.h"
#include "hpxlistclgrd.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnogrid.h"
#include "vrnorec.h"
#include "zorhost.h"

namespace {

std::string libdir() {
  const char *b = std::getenv("VORN_TEST_BIN");
  return std::string(b != nullptr ? b : "") + "/../lib/";
}

constexpr int32_t LOCKED = static_cast<int32_t>(0x8001F835), NOOBJ = static_cast<int32_t>(0x80403809);

std::string cut(const char *p, size_t n) {
  std::string s(p, n);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}
// A text holding zero bytes, each shown as "|".
std::string bars(const char *p, int32_t n) {
  std::string s(p, static_cast<size_t>(n));
  for (char &c : s)
    if (c == '\0') c = '|';
  return s;
}

std::string b64(const std::string &in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (in.size() - i == 1) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// One entry the engine hands back: a member with its locations (texts of several locations joined by
// zero bytes) or a node.
struct Ent {
  std::string name, domain, host, serv, path;
  int32_t nloc = 1;
};

struct Engine {
  std::vector<std::string> calls;
  int32_t conn = 0;
  int32_t enabled = 1;
  std::vector<int32_t> rcs;  // the results of the next requests in turn (none left: 0)
  std::string text;          // UNDO's text (from the result pool) when not empty
  std::vector<Ent> ents;     // slot 236's entries
  std::vector<Ent> nodes;    // slot 238's nodes
  std::string srvpath = "/data/shared";
  int32_t rc238 = 0, rc239 = 0;
  std::vector<hpxgrident_t> members;  // slot 239's nodes
  std::vector<hpxgrident_t *> memberp;
  int32_t next() {
    if (rcs.empty()) return 0;
    const int32_t r = rcs.front();
    rcs.erase(rcs.begin());
    return r;
  }
};
Engine *g = nullptr;

char *pooltext(const std::string &s, int32_t *len) {
  *len = static_cast<int32_t>(s.size());
  if (s.empty()) return nullptr;
  mcnpool_t *pool = zorhost::current()->ctx()->pool;
  auto *t = static_cast<char *>(pool->alloc(pool, s.size(), 4));
  std::memcpy(t, s.data(), s.size());
  return t;
}
hpxgrdlst_t *makelist(const std::vector<Ent> &ents) {
  mcnpool_t *p2 = zorhost::current()->ctx()->pool2;
  auto *l = static_cast<hpxgrdlst_t *>(p2->alloc(p2, sizeof(hpxgrdlst_t), 6));
  std::memset(l, 0, sizeof *l);
  l->ents = static_cast<hpxgrdent_t *>(p2->alloc(p2, sizeof(hpxgrdent_t) * (ents.size() + 1), 6));
  std::memset(l->ents, 0, sizeof(hpxgrdent_t) * (ents.size() + 1));
  l->count = static_cast<int32_t>(ents.size());
  for (size_t i = 0; i < ents.size(); ++i) {
    hpxgrdent_t &e = l->ents[i];
    mcpadcpy(ents[i].name.data(), static_cast<int64_t>(ents[i].name.size()), e.name, 32);
    e.nloc = ents[i].nloc;
    e.domain = pooltext(ents[i].domain, &e.domainlen);
    e.host = pooltext(ents[i].host, &e.hostlen);
    e.serv = pooltext(ents[i].serv, &e.servlen);
    e.path = pooltext(ents[i].path, &e.pathlen);
  }
  l->path = pooltext(g->srvpath, &l->pathlen);
  return l;
}

int32_t e_open(void *, const char *, void **out, void *, void *) {
  *out = &g->conn;
  return 0;
}
int32_t e_close(void *) { return 0; }
int32_t e_flag(void *, int32_t *out) {
  *out = g->enabled;
  return 0;
}
int32_t e_crtclgrd(void *, void *rec, const char *name, int32_t flags, int32_t count, const char *member, int32_t nloc,
                   int32_t textlen, const char *text, const char *table) {
  g->calls.push_back("crt " + cut(name, 32) + " " + std::to_string(flags) + " " + std::to_string(count) + " " +
                     cut(member, 32) + " " + std::to_string(nloc) + " " + bars(text, textlen) +
                     (rec == nullptr && table == nullptr ? "" : " ?"));
  return g->next();
}
int32_t e_undoclgrd(void *, const char *name, int32_t *tl, char **text) {
  g->calls.push_back("undo " + cut(name, 32));
  *text = nullptr;
  if (!g->text.empty()) {
    mcnpool_t *p2 = zorhost::current()->ctx()->pool2;
    *text = static_cast<char *>(p2->alloc(p2, g->text.size() + 1, 6));
    std::memcpy(*text, g->text.c_str(), g->text.size() + 1);
    *tl = static_cast<int32_t>(g->text.size()) + 1;
  }
  return g->next();
}
int32_t e_listclgrd(void *, const char *name, hpxgrdlst_t **out) {
  g->calls.push_back("list " + cut(name, 32));
  *out = nullptr;
  const int32_t rc = g->next();
  if (rc == 0) *out = makelist(g->ents);
  return rc;
}
int32_t e_delclgrd(void *, const char *name, int32_t count, int32_t len, const char *list, int32_t *, char **text) {
  g->calls.push_back("del " + cut(name, 32) + " " + std::to_string(count) + " " + bars(list, len));
  *text = nullptr;
  return g->next();
}
int32_t e_oplistbuf(void *, void *name, hpxgrdlst_t **out) {
  g->calls.push_back(std::string("nodes") + (name == nullptr ? "" : " named"));
  *out = g->rc238 == 0 ? makelist(g->nodes) : nullptr;
  return g->rc238;
}
int32_t e_opresult(void *, void **out) {
  g->calls.push_back("gridinfo");
  g->memberp.clear();
  for (auto &m : g->members) g->memberp.push_back(&m);
  *out = g->rc239 == 0 ? static_cast<void *>(g->memberp.data()) : nullptr;
  return g->rc239;
}

class VrnoDist : public ::testing::Test {
 protected:
  void SetUp() override {
    g = &eng;
    std::string err;
    ASSERT_TRUE(host.load(libdir() + "zorvrno.so", &err)) << err;
    auto set = [&](int32_t slot, auto fn) { table[slot - 192] = reinterpret_cast<mcnfn_t>(fn); };
    set(192, e_open);
    set(193, e_close);
    set(201, e_close);
    set(219, e_flag);
    set(234, e_crtclgrd);
    set(235, e_undoclgrd);
    set(236, e_listclgrd);
    set(237, e_delclgrd);
    set(238, e_oplistbuf);
    set(239, e_opresult);
    hstlibref_t ref{};
    std::memcpy(ref.name, "GRIDLIB ", 8);
    std::memcpy(ref.engine, "ZORVORN ", 8);
    ref.engtab = table;
    host.procrefs["GRIDLIB "] = ref;
    host.encoding = 20;
    host.localeindex = 0;
  }
  void TearDown() override { g = nullptr; }

  int32_t run(const std::string &body) {
    host.messages_.clear();
    host.output.clear();
    host.log_.clear();
    eng.calls.clear();
    host.proctext = "PROC VRNO LIB=GRIDLIB; " + body + " QUIT;";
    return host.runproc();
  }
  std::vector<int32_t> shown() {
    std::vector<int32_t> out;
    bool seen = false;
    for (const auto &m : host.messages()) {
      if (m.set != 611 || m.service == 95) continue;
      if (seen) out.push_back(m.number);
      if (m.number == 237) seen = true;
    }
    return out;
  }
  std::vector<std::string> args(int32_t number) {
    for (const auto &m : host.messages())
      if (m.set == 611 && m.number == number) return m.args;
    return {};
  }
  std::string output() {
    std::string s;
    for (const auto &l : host.output) s += l;
    return s;
  }

  zorhost::Host host;
  Engine eng;
  mcnfn_t table[51] = {};
};

// A library that is not distributed-enabled: every DISTRIBUTED CLUSTER form is refused with (611,438) and
// 1012, nothing is sent; DISTMAP does nothing at all.
TEST_F(VrnoDist, NotEnabledLibraryRefusesEveryForm) {
  eng.enabled = 0;
  for (const char *s : {"DIST CLUSTER CREATE c MEM=a (\"dbq='d'\");", "DISTRIBUTED CLUSTER ADD c MEM=a (\"x\");",
                        "DIST CLUSTER UNDO c;", "DIST CLUSTER REMOVE c MEM=a;", "DIST CLUSTER DESTROY c;",
                        "DIST CLUSTER LIST c;", "DIST CLUSTER NODES c;", "DIST CLUSTER LIBNODES;"}) {
    EXPECT_EQ(run(s), 1012) << s;
    EXPECT_EQ(shown(), std::vector<int32_t>{438}) << s;
    EXPECT_TRUE(eng.calls.empty()) << s;
  }
  EXPECT_EQ(run("DISTMAP LISTCATEGORY testmap;"), 0);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(eng.calls.empty());
  EXPECT_EQ(host.liveblocks(), 0);
}

// CREATE of two members: one request each with its strings joined by zero bytes; the encoded password
// decoded and appended as " PWD='...'", a plain password value sent unchanged; (611,383) with the count.
// No block goes back to the pool still holding the decoded password.
TEST_F(VrnoDist, CreateSendsEachMembersStringsAndTheDecodedPassword) {
  host.secret = "s3cret";
  const std::string enc = "{VRN001}" + b64("s3cret");
  EXPECT_EQ(run("DIST CLUSTER CREATE sales MEM=jan (\"dbq='d1' server=h.5190\" \"user=u pwd='" + enc +
                "'\") MEMBER=feb (\"dbq='d2' server=h.5191 passwd='plain'\");"),
            0);
  EXPECT_EQ(eng.calls, (std::vector<std::string>{
                           "crt SALES 1 2 JAN 2 dbq='d1' server=h.5190|user=u pwd='" + enc + "' PWD='s3cret'|",
                           "crt SALES 1 2 FEB 1 dbq='d2' server=h.5191 passwd='plain'|"}));
  EXPECT_EQ(shown(), std::vector<int32_t>{383});
  EXPECT_EQ(args(383), (std::vector<std::string>{"SALES" + std::string(27, ' '), "2"}));
  EXPECT_EQ(host.secretfreed, 0);
  EXPECT_TRUE(host.decwiped);
  EXPECT_EQ(host.liveblocks(), 0);
}

// Without the decoder the encoded value itself is appended; a password holding "'" goes in double quotes;
// one holding both quote characters is refused before anything is sent for its member.
TEST_F(VrnoDist, PasswordPartQuotingAndAMissingDecoder) {
  const std::string enc = "{VRN001}" + b64("s3cret");
  host.decoder = false;
  EXPECT_EQ(run("DIST CLUSTER CREATE c MEM=m (\"pwd='" + enc + "'\");"), 0);
  EXPECT_EQ(eng.calls, std::vector<std::string>{"crt C 1 1 M 1 pwd='" + enc + "' PWD='" + enc + "'|"});
  host.decoder = true;
  const std::string q = "{VRN001}" + b64("it's");
  EXPECT_EQ(run("DIST CLUSTER CREATE c MEM=m (\"password='" + q + "' user=x\");"), 0);
  EXPECT_EQ(eng.calls, std::vector<std::string>{"crt C 1 1 M 1 password='" + q + "' user=x PWD=\"it's\"|"});
  const std::string both = "{VRN001}" + b64("a'b\"c");
  EXPECT_EQ(run("DIST CLUSTER CREATE c MEM=m (\"pwdx='" + both + "'\") MEM=n (\"dbq='x'\");"), 1012);
  EXPECT_TRUE(eng.calls.empty());
  EXPECT_TRUE(shown().empty());
  // A braced value of a key that is no password key is not decoded.
  EXPECT_EQ(run("DIST CLUSTER CREATE c MEM=m (\"user='" + enc + "'\");"), 0);
  EXPECT_EQ(eng.calls, std::vector<std::string>{"crt C 1 1 M 1 user='" + enc + "'|"});
  EXPECT_EQ(host.liveblocks(), 0);
}

// ADD: (611,384) with the count; to a cluster that does not exist (611,371); another failure is reported
// and ends the statement; both raise 1012.
TEST_F(VrnoDist, AddResults) {
  EXPECT_EQ(run("DIST CLUSTER ADD c MEM=m (\"a\" \"b\");"), 0);
  EXPECT_EQ(eng.calls, std::vector<std::string>{"crt C 2 1 M 2 a|b|"});
  EXPECT_EQ(shown(), std::vector<int32_t>{384});
  eng.rcs = {NOOBJ};
  EXPECT_EQ(run("DIST CLUSTER ADD nosuch MEM=m (\"a\") MEM=n (\"b\");"), 1012);
  EXPECT_EQ(eng.calls.size(), 1u);
  EXPECT_EQ(shown(), std::vector<int32_t>{371});
  EXPECT_EQ(args(371), std::vector<std::string>{"NOSUCH" + std::string(26, ' ')});
  eng.rcs = {0, 5};
  EXPECT_EQ(run("DIST CLUSTER ADD c MEM=m (\"a\") MEM=n (\"b\");"), 1012);
  EXPECT_EQ(eng.calls.size(), 2u);
  EXPECT_TRUE(shown().empty());
}

// UNDO, REMOVE and DESTROY: results, messages, return codes and REMOVE's log lines (member names only).
TEST_F(VrnoDist, UndoRemoveDestroy) {
  struct Case {
    const char *stmt;
    int32_t rc;
    const char *text;
    int32_t want;
    std::vector<int32_t> msgs;
    const char *call;
  };
  const Case cases[] = {
      {"DIST CLUSTER UNDO c;", 0, "", 0, {385}, "undo C"},
      {"DIST CLUSTER UNDO c;", 0, "undone", 0, {366}, "undo C"},
      {"DIST CLUSTER UNDO c;", LOCKED, "", 1012, {375}, "undo C"},
      {"DIST CLUSTER UNDO t;", NOOBJ, "", 1012, {396}, "undo T"},
      {"DIST CLUSTER UNDO c;", 5, "", 1012, {376}, "undo C"},
      {"DIST CLUSTER DESTROY c;", 0, "", 0, {392}, "del C 0 "},
      {"DIST CLUSTER DESTROY t;", NOOBJ, "", 1012, {394}, "del T 0 "},
      {"DIST CLUSTER DESTROY c;", 5, "", 1012, {395}, "del C 0 "},
      {"DIST CLUSTER REMOVE c MEM=a MEMBER=bb;", 0, "", 0, {405}, "del C 2 A|BB|"},
      {"DIST CLUSTER REMOVE c MEM=a;", NOOBJ, "", 1012, {406}, "del C 1 A|"},
  };
  for (const Case &c : cases) {
    eng.rcs = {c.rc};
    eng.text = c.text;
    EXPECT_EQ(run(c.stmt), c.want) << c.stmt;
    EXPECT_EQ(shown(), c.msgs) << c.stmt;
    EXPECT_EQ(eng.calls, std::vector<std::string>{c.call}) << c.stmt;
  }
  eng.text.clear();
  run("DIST CLUSTER REMOVE sales MEM=jan MEM=feb;");
  ASSERT_EQ(host.log_.size(), 3u);
  EXPECT_EQ(host.log_[0], "The DISTRIBUTED CLUSTER REMOVE SALES" + std::string(27, ' ') + " has 2 member(s)");
  EXPECT_EQ(host.log_[1], "Member 1 is MEM= JAN" + std::string(29, ' ') + ".");
  EXPECT_EQ(host.log_[2], "Member 2 is MEM= FEB" + std::string(29, ' ') + ".");
  EXPECT_EQ(host.liveblocks(), 0);
}

// LIST: the golden listing of a member with one replica and one with two, the OUT= rows (one a location);
// NODES; failures.
TEST_F(VrnoDist, ListNodesAndFailures) {
  char dir[] = "/tmp/vrnodclXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  host.outdir = dir;
  eng.ents = {{"JAN", std::string("d1\0d2", 5), std::string("h1\0h2", 5), std::string("5190\0005191", 9),
               std::string("/p1\0/p2", 7), 2},
              {"FEB", std::string("d1\0d2\0d3", 8), std::string("h1\0h2\0h3", 8), std::string("1\0002\0003", 5),
               std::string("/a\0/b\0/c", 8), 3}};
  EXPECT_EQ(run("DIST CLUSTER LIST sales OUT=work.members;"), 0);
  EXPECT_EQ(shown(), std::vector<int32_t>{389});
  const std::string pad27(27, ' '), pad29(29, ' ');
  EXPECT_EQ(output(),
            "Cluster Name=SALES" + pad27 +
                "\nMEMBER=JAN" + pad29 + "PRIMARY TABLE\n"
                " DOMAIN=d1 HOST=h1 SERV=5190\n PATHNAME = /p1\n"
                "REPLICATE TABLE\n"
                " DOMAIN=d2 HOST=h2 SERV= 5191\n PATHNAME = /p2\n"
                "\nMEMBER=FEB" + pad29 + "PRIMARY TABLE\n"
                " DOMAIN=d1 HOST=h1 SERV=1\n PATHNAME = /a\n"
                "REPLICATE TABLES\n"
                " DOMAIN=d2 HOST=h2 SERV= 2\n PATHNAME = /b\n"
                " DOMAIN=d3 HOST=h3 SERV= 3\n PATHNAME = /c\n");
  std::ifstream f(std::string(dir) + "/MEMBERS.out");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string rows = ss.str();
  EXPECT_EQ(rows.substr(0, rows.find("--\n") + 3),
            "CLUSTER_NAME:32:Cluster Name\nMEMBER_NAME:32:Cluster Member Name\nDOMAIN:32:Domain\nHOST:32:Host\n"
            "SERVER:32:Server\nPATH:256:Path\n--\n");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 7 + 5);
  EXPECT_NE(rows.find("SALES" + std::string(27, ' ') + "|FEB" + std::string(29, ' ') + "|d3"), std::string::npos);
  std::remove((std::string(dir) + "/MEMBERS.out").c_str());
  // NODES: one (611,399) a node.
  eng.ents = {{"N1", "", "node1.x", "", ""}, {"N2", "", "node2", "", ""}};
  EXPECT_EQ(run("DIST CLUSTER NODES sales;"), 0);
  EXPECT_EQ(shown(), (std::vector<int32_t>{399, 399}));
  EXPECT_EQ(args(399), (std::vector<std::string>{"1", "node1.x"}));
  eng.rcs = {NOOBJ};
  EXPECT_EQ(run("DIST CLUSTER NODES t;"), 1012);
  EXPECT_EQ(shown(), std::vector<int32_t>{398});
  eng.ents.clear();
  EXPECT_EQ(run("DIST CLUSTER NODES c;"), 1012);
  EXPECT_EQ(shown(), std::vector<int32_t>{401});
  eng.rcs = {NOOBJ};
  EXPECT_EQ(run("DIST CLUSTER LIST t;"), 1012);
  EXPECT_EQ(shown(), std::vector<int32_t>{397});
  eng.rcs = {5};
  EXPECT_EQ(run("DIST CLUSTER LIST c;"), 1012);
  EXPECT_EQ(shown(), std::vector<int32_t>{390});
  rmdir(dir);
  EXPECT_EQ(host.liveblocks(), 0);
}

// LIBNODES: each node printed after the page frame, the OUT= rows; a library without nodes (611,403).
TEST_F(VrnoDist, LibnodesWithOut) {
  char dir[] = "/tmp/vrnodclXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  host.outdir = dir;
  eng.nodes = {{"", "dom1", "node1.x", "5190", "/d/one"}, {"", "dom2", "node2", "5191", "/d/two"}};
  EXPECT_EQ(run("DIST CLUSTER LIBNODES OUT=work.nodes;"), 0);
  EXPECT_EQ(output(),
            "<page>NODE 1: node1.x \n\tDOMAIN=dom1 \n\tSERVER=5190 \n\tPATH=/d/one\n"
            "NODE 2: node2 \n\tDOMAIN=dom2 \n\tSERVER=5191 \n\tPATH=/d/two\n");
  std::ifstream f(std::string(dir) + "/NODES.out");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "NODE_NAME:32:Node\nDOMAIN:32:Domain\nSERVER:32:Server\nPATH:256:Path\n--\n"
                      "node1.x" + std::string(25, ' ') + "|dom1" + std::string(28, ' ') + "|5190" +
                          std::string(28, ' ') + "|/d/one" + std::string(250, ' ') + "\n"
                      "node2" + std::string(27, ' ') + "|dom2" + std::string(28, ' ') + "|5191" +
                          std::string(28, ' ') + "|/d/two" + std::string(250, ' ') + "\n");
  std::remove((std::string(dir) + "/NODES.out").c_str());
  rmdir(dir);
  eng.rc238 = 1;
  EXPECT_EQ(run("DIST CLUSTER LIBNODES;"), 0);
  EXPECT_EQ(shown(), std::vector<int32_t>{403});
  EXPECT_EQ(args(403), std::vector<std::string>{"GRIDLIB "});
  EXPECT_EQ(host.liveblocks(), 0);
}

// DISTMAP through the procedure on the grid tests' kernel: the grid record made from slots 238 and 239,
// the start, GETCATEGORY with its command area and the path, the categories listed, the acknowledgement;
// without LISTCATEGORY the grid stays open until the end handler terminates it. A record longer than a
// name is refused and closes the grid; slot 238 or 239 failing ends the statement before any grid.
TEST_F(VrnoDist, DistmapOnTheGridKernel) {
  gridkern::Kernel kern;
  host.gridroot = &kern;
  eng.nodes = {{"", "d", "node1.x", "1", "/p"}, {"", "d", "node2", "2", "/q"}};
  std::string n1 = "node1.x", n2 = "node2";
  eng.members = {{n1.data(), 7, 0, {}, {}, nullptr, 0, {}}, {n2.data(), 5, 0, {}, {}, nullptr, 0, {}}};
  auto script = [&](const std::vector<std::string> &cats, int64_t units = -1) {
    std::vector<unsigned char> r(4 + 672 + 4, 0);
    const int32_t enc = 20;
    std::memcpy(r.data() + 4 + 528, &enc, 4);
    const auto n = static_cast<int32_t>(cats.size());
    r.insert(r.end(), reinterpret_cast<const unsigned char *>(&n), reinterpret_cast<const unsigned char *>(&n) + 4);
    for (const auto &c : cats) {
      unsigned char rec[72] = {};
      for (size_t i = 0; i < c.size(); ++i) rec[2 * i] = static_cast<unsigned char>(c[i]);
      const int64_t u = units >= 0 ? units : static_cast<int64_t>(c.size());
      std::memcpy(rec + 64, &u, 8);
      r.insert(r.end(), rec, rec + 72);
    }
    return r;
  };
  kern.script = script({"NORTH", "SOUTH", "EAST"});
  EXPECT_EQ(run("DISTMAP LISTCATEGORY testmap;"), 0);
  EXPECT_EQ(eng.calls, (std::vector<std::string>{"nodes", "gridinfo"}));
  EXPECT_TRUE(shown().empty()) << ::testing::PrintToString(shown());
  EXPECT_EQ(host.output, (std::vector<std::string>{"CATEGORY LIST for DISTRIBUTION MAP: TESTMAP \n", " NORTH \n",
                                                   " SOUTH \n", " EAST \n"}));
  ASSERT_EQ(kern.grids.size(), 1u);
  gridkern::Grid *gd = kern.grids[0];
  // Initialize (header, data), GETCATEGORY (header, area), the path, the acknowledgement, terminate.
  ASSERT_EQ(gd->chunks.size(), 7u);
  int32_t w[2];
  std::memcpy(w, gd->chunks[2].data(), 8);
  EXPECT_EQ(w[0], 2);
  EXPECT_EQ(w[1], 72);
  ASSERT_EQ(gd->chunks[3].size(), 72u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(gd->chunks[3].data()), 7), "TESTMAP");
  int32_t lens[2];
  std::memcpy(lens, gd->chunks[3].data() + 64, 8);
  EXPECT_EQ(lens[0], 7);
  EXPECT_EQ(lens[1], 12);
  EXPECT_EQ(gd->chunks[4].size(), 24u);  // "/data/shared" in UTF-16
  EXPECT_EQ(gd->chunks[5].size(), 4u);
  std::memcpy(w, gd->chunks[6].data(), 8);
  EXPECT_EQ(w[0], 3);
  EXPECT_EQ(gd->releases, 1);
  EXPECT_EQ(kern.livenls(), 0);
  // Without LISTCATEGORY: started only; QUIT's end handler sends the terminate command.
  kern.script = script({});
  EXPECT_EQ(run("DISTMAP testmap;"), 0);
  ASSERT_EQ(kern.grids.size(), 2u);
  EXPECT_EQ(kern.grids[1]->chunks.size(), 3u);
  EXPECT_EQ(kern.grids[1]->releases, 1);
  // A record of 40 characters.
  kern.script = script({"X"}, 40);
  EXPECT_EQ(run("DISTMAP LISTCAT longmap;"), 1012);
  EXPECT_EQ(shown(), std::vector<int32_t>{422});
  EXPECT_EQ(args(422), std::vector<std::string>{"1"});
  EXPECT_EQ(kern.grids.back()->releases, 1);
  // Slot 238 or 239 failing.
  eng.rc238 = 1;
  EXPECT_EQ(run("DISTMAP LISTCAT testmap;"), 0);
  EXPECT_EQ(shown(), std::vector<int32_t>{403});
  eng.rc238 = 0;
  eng.rc239 = 5;
  EXPECT_EQ(run("DISTMAP LISTCAT testmap;"), 1012);
  EXPECT_EQ(shown(), std::vector<int32_t>{449});
  EXPECT_EQ(kern.grids.size(), 3u);
  host.gridroot = nullptr;
  EXPECT_EQ(host.liveblocks(), 0);
}

// ---- The grid connection on the grid tests' own kernel, called in process.
class VrnoGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(host.load(libdir() + "zorvrno.so", &err)) << err;  // the message module beside it
    mcnctxset(host.ctx(), nullptr);
    host.gridroot = &kern;
    host.encoding = 20;
    host.localeindex = 0;
  }
  void TearDown() override { mcnctxset(nullptr, nullptr); }
  // A grid record over n nodes named by `name(i)`, as DISTMAP fills it.
  vrno_grid_t *record(const std::vector<std::string> &names) {
    mcnctx_t *ctx = host.ctx();
    auto *gr = static_cast<vrno_grid_t *>(mcalloc(ctx->pool, sizeof(vrno_grid_t), 0x2006));
    std::memset(gr, 0, sizeof *gr);
    Engine e;
    g = &e;
    std::vector<Ent> ents;
    for (const auto &n : names) ents.push_back({"", "", n, "", ""});
    gr->nodes = makelist(ents);
    g = nullptr;
    gr->nnodes = static_cast<int32_t>(names.size());
    gr->info = static_cast<vrno_gridinfo_t *>(mcalloc(ctx->pool, sizeof(vrno_gridinfo_t) * names.size(), 0x2006));
    keep.assign(names.begin(), names.end());
    for (size_t i = 0; i < names.size(); ++i)
      gr->info[i] = {static_cast<int32_t>(keep[i].size()), 0, keep[i].data()};
    gr->alloc = ctx->pool;
    gr->extmgr = ctx->extmgr;
    gr->root = &kern;
    return gr;
  }
  // The replies of a good start: the initialisation status, the host information (encoding 20), the
  // action status.
  std::vector<unsigned char> goodstart(int32_t status = 0) {
    std::vector<unsigned char> r(4 + 672 + 4, 0);
    std::memcpy(r.data(), &status, 4);
    const int32_t enc = 20;
    std::memcpy(r.data() + 4 + 528, &enc, 4);
    return r;
  }
  std::vector<int32_t> shown() {
    std::vector<int32_t> out;
    for (const auto &m : host.messages())
      if (m.set == 611 && m.service != 95) out.push_back(m.number);
    return out;
  }
  // Makes the next grid handle answer from the replies.
  void script(gridkern::Grid *gr, const std::vector<unsigned char> &r) {
    gr->scripted = true;
    gr->replies = r;
  }

  zorhost::Host host;
  gridkern::Kernel kern;
  std::vector<std::string> keep;
  vrno_inst_t inst{};
};

// A missing grid client: (611,424) and nothing else tried.
TEST_F(VrnoGrid, MissingClientStopsAtOnce) {
  kern.missing = {"qvvrnmpiclient"};
  vrno_grid_t *gr = record({"a", "b"});
  inst.grid = gr;
  EXPECT_EQ(vrnodist(gr), -1);
  EXPECT_EQ(shown(), std::vector<int32_t>{424});
  EXPECT_TRUE(kern.loaded.empty());
  EXPECT_TRUE(kern.grids.empty());
  EXPECT_EQ(vrnogridclose(gr, &inst), 0);
  EXPECT_EQ(inst.grid, nullptr);
  EXPECT_EQ(host.liveblocks(), 0);
}

// A good start on 12 and on 9 nodes: the digit count, the program started on the nodes, the initialize
// command, the dot positions, the instance's second phase; the close terminates and releases everything.
TEST_F(VrnoGrid, StartDigitsDotsAndClose) {
  for (int32_t n : {12, 9}) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; ++i) names.push_back(i == 0 ? "node1.x" : "host" + std::to_string(i));
    vrno_grid_t *gr = record(names);
    gr->initopt = 1;
    inst.grid = gr;
    // The handle is made in the start: script it as soon as it exists.
    kern.nohandle = false;
    gr->client = kern.ops->extload(&kern, u"qvvrnmpiclient", 14, nullptr);
    gr->handle = static_cast<const mgmpiclient_ops *>(gr->client->ops)->handle(gr->client);
    auto *hd = kern.grids.back();
    script(hd, goodstart());
    ASSERT_EQ(vrnodist(gr), 0) << n << ::testing::PrintToString(shown());
    EXPECT_EQ(gr->digits, n >= 10 ? 2 : 1);
    ASSERT_FALSE(kern.links.empty());
    EXPECT_EQ(kern.links.back()->digits, n >= 10 ? 2 : 1);
    EXPECT_EQ(kern.links.back()->nnodes, n);
    EXPECT_EQ(kern.links.back()->phase2s, 1);
    EXPECT_EQ(gr->info[0].dotpos, 5);
    EXPECT_EQ(gr->info[1].dotpos, static_cast<int32_t>(names[1].size()));
    EXPECT_EQ(hd->machines.size(), static_cast<size_t>(n));
    EXPECT_EQ(hd->machines[0], u"node1.x");
    EXPECT_EQ(hd->events[0], "load qvstrmgrd " + std::to_string(n - 1));
    // The initialize command: header {1, 32}, then 10000, the locale, its length, 2 for the option.
    ASSERT_GE(hd->chunks.size(), 2u);
    int32_t w[2];
    std::memcpy(w, hd->chunks[0].data(), 8);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[1], 32);
    ASSERT_EQ(hd->chunks[1].size(), 32u);
    int32_t v = 0;
    int64_t len = 0, opt = 0;
    std::memcpy(&v, hd->chunks[1].data(), 4);
    std::memcpy(&len, hd->chunks[1].data() + 16, 8);
    std::memcpy(&opt, hd->chunks[1].data() + 24, 8);
    EXPECT_EQ(v, 10000);
    EXPECT_GT(len, 0);
    EXPECT_EQ(opt, 2);
    EXPECT_EQ(gr->encoding, 20);
    EXPECT_EQ(std::u16string(gr->path, static_cast<size_t>(gr->pathunits)), u"/data/shared");
    EXPECT_TRUE(shown().empty());
    hd->chunks.clear();
    EXPECT_EQ(vrnogridclose(gr, &inst), 0);
    EXPECT_EQ(inst.grid, nullptr);
    ASSERT_EQ(hd->chunks.size(), 1u);
    std::memcpy(w, hd->chunks[0].data(), 8);
    EXPECT_EQ(w[0], 3);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(hd->releases, 1);
    EXPECT_EQ(kern.links.back()->destroys, 1);
    EXPECT_EQ(kern.livenls(), 0);
    EXPECT_EQ(host.liveblocks(), 0);
  }
}

// A non-zero initialisation status names the grid-side program with (611,429) and ends the start.
TEST_F(VrnoGrid, NonZeroInitialisationStatus) {
  vrno_grid_t *gr = record({"a"});
  inst.grid = gr;
  gr->client = kern.ops->extload(&kern, u"qvvrnmpiclient", 14, nullptr);
  gr->handle = static_cast<const mgmpiclient_ops *>(gr->client->ops)->handle(gr->client);
  script(kern.grids.back(), goodstart(7));
  EXPECT_EQ(vrnodist(gr), -1);
  EXPECT_EQ(shown(), std::vector<int32_t>{429});
  ASSERT_FALSE(host.messages().empty());
  const std::vector<std::string> a = host.messages().back().args;
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(cut(a.back().data(), a.back().size()), "qvstrmgrd");
  EXPECT_TRUE(kern.links.empty());
  vrnogridclose(gr, &inst);
  EXPECT_EQ(host.liveblocks(), 0);
}

// A start that failed at step 3 (no qvmescl): the close releases the client handle, no grid instance.
TEST_F(VrnoGrid, CloseAfterAStartThatFailedAtStep3) {
  kern.missing = {"qvmescl"};
  vrno_grid_t *gr = record({"a", "b"});
  inst.grid = gr;
  EXPECT_EQ(vrnodist(gr), -1);
  EXPECT_EQ(shown(), std::vector<int32_t>{445});
  ASSERT_EQ(kern.grids.size(), 1u);
  EXPECT_TRUE(kern.links.empty());
  EXPECT_EQ(vrnogridclose(gr, &inst), 0);
  EXPECT_EQ(kern.grids[0]->releases, 1);
  EXPECT_EQ(kern.destroyed, std::vector<std::string>{"qvvrnmpiclient"});
  EXPECT_EQ(host.liveblocks(), 0);
}

// A terminate command that cannot be written: (611,437) with 3, then (611,436); everything still released.
TEST_F(VrnoGrid, TerminateThatCannotBeWritten) {
  vrno_grid_t *gr = record({"a"});
  inst.grid = gr;
  gr->client = kern.ops->extload(&kern, u"qvvrnmpiclient", 14, nullptr);
  gr->handle = static_cast<const mgmpiclient_ops *>(gr->client->ops)->handle(gr->client);
  auto *hd = kern.grids.back();
  script(hd, goodstart());
  ASSERT_EQ(vrnodist(gr), 0);
  hd->failwrite = 9;
  EXPECT_EQ(vrnogridclose(gr, &inst), 0);
  EXPECT_EQ(shown(), (std::vector<int32_t>{437, 436}));
  EXPECT_EQ(host.messages().front().args, std::vector<std::string>{"3"});
  EXPECT_EQ(hd->releases, 1);
  EXPECT_EQ(kern.links.back()->destroys, 1);
  EXPECT_EQ((std::vector<std::string>(kern.destroyed.begin(), kern.destroyed.end())),
            (std::vector<std::string>{"qvvrnmpiclient", "qvmescl"}));
  EXPECT_EQ(kern.livenls(), 0);
  EXPECT_EQ(host.liveblocks(), 0);
}

// Failures of the later steps: each its message, and -1 (0x80000000 for the NLS handle).
TEST_F(VrnoGrid, LaterStepFailures) {
  struct Case {
    const char *what;
    int32_t rc;
    std::vector<int32_t> msgs;
  };
  const Case cases[] = {
      {"load", -1, {427}}, {"initread", -1, {428}}, {"locale", -1, {430}}, {"nolocale", -1, {431}},
      {"hostinfo", -1, {433}}, {"nls", static_cast<int32_t>(0x80000000), {444}}, {"journal", -1, {447}},
      {"link", -1, {446}},
  };
  for (const Case &c : cases) {
    host.messages_.clear();
    host.localeindex = std::string(c.what) == "locale" ? -1 : std::string(c.what) == "nolocale" ? 500 : 0;
    kern.noencoding = std::string(c.what) == "nls";
    kern.nojournal = std::string(c.what) == "journal";
    kern.nolink = std::string(c.what) == "link";
    kern.failload = std::string(c.what) == "load" ? 3 : 0;
    vrno_grid_t *gr = record({"a"});
    inst.grid = gr;
    gr->client = kern.ops->extload(&kern, u"qvvrnmpiclient", 14, nullptr);
    gr->handle = static_cast<const mgmpiclient_ops *>(gr->client->ops)->handle(gr->client);
    auto r = goodstart();
    if (std::string(c.what) == "initread") r.clear();
    if (std::string(c.what) == "hostinfo") r.resize(100);
    script(kern.grids.back(), r);
    EXPECT_EQ(vrnodist(gr), c.rc) << c.what;
    EXPECT_EQ(shown(), c.msgs) << c.what;
    vrnogridclose(gr, &inst);
    EXPECT_EQ(host.liveblocks(), 0) << c.what;
  }
}

}  // namespace
