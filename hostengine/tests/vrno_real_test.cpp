// The administration procedure against real components: the test host loads the engine module and the
// procedure module, assigns a libref through the engine's slot 6 against a real supervisor and data server,
// then runs PROC VRNO on it as a host session does: the procedure binds the libref, the supervisor logs the
// operator connection, and QUIT closes it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "../../eng/tests/memtest.h"
#include "../../eng/tests/realserver.h"
#include "hostenv.h"
#include "hpxfetch.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "realtable.h"
#include "hpxsock.h"
#include "hpxvec.h"
#include "hpxwrite.h"
#include "vrnorec.h"
#include "zorhost.h"

namespace {

class VrnoReal : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    std::string err;
    ASSERT_TRUE(host.load(hostenv::module(), &err)) << err;
    host.decoder = false;
    ASSERT_EQ(host.enter(), 0);
    desc_ = host.desc();
    vec_ = static_cast<hpxfn_t *>(host.vector());
    ASSERT_TRUE(host.loadproc(hostenv::bindir() + "/../lib/zorvrno.so", &err)) << err;
  }
  void TearDown() override {
    using clear_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *);
    using free_fn = hs_rc_t (*)(hpxconopt_t *);
    hpxlibctx_t ctx{host.librefhandle(), desc_};
    if (rec_.lib != nullptr) reinterpret_cast<clear_fn>(vec_[7])(desc_, &rec_, &ctx);
    if (opts_ != nullptr) reinterpret_cast<free_fn>(vec_[11])(opts_);
    if (desc_ != nullptr) reinterpret_cast<hs_rc_t (*)(void *)>(vec_[2])(desc_);
    RealServer::TearDown();
  }

  // LIBNAME libref ZORVORN with the options (slot 10) on the domain (slot 6); the libref the procedure's
  // lookup finds then carries the engine's table from slot 192 on and the library.
  void libname(const char *libref, const std::string &domain, const std::string &options) {
    using opts_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *, int32_t *, hpxconopt_t **);
    using assign_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *, char **, int32_t *, hpxconopt_t *, int32_t *, void **);
    std::memcpy(rec_.libref, libref, 8);
    host.librefs[std::string(libref, 8)] = {&rec_, desc_};
    hpxlibctx_t ctx{host.librefhandle(), desc_};
    zorhost::TokenStream *ts = host.tokens(options);
    while (ts->toks[ts->pos].kind != HPX_TK_END) {
      int32_t n = 0;
      ASSERT_EQ(reinterpret_cast<opts_fn>(vec_[10])(desc_, &rec_, ts, &n, &opts_), 0);
      ts->pos += static_cast<size_t>(n);
    }
    std::string path = domain;
    char *pp = path.data();
    auto plen = static_cast<int32_t>(path.size());
    int32_t flags = 0;
    unsigned char attr[88] = {};
    void *a = attr;
    ASSERT_EQ(reinterpret_cast<assign_fn>(vec_[6])(desc_, &rec_, &ctx, &pp, &plen, opts_, &flags, &a), 0)
        << vs_->out();
    ASSERT_NE(rec_.lib, nullptr);
    hstlibref_t ref{};
    std::memcpy(ref.name, libref, 8);
    std::memcpy(ref.engine, "ZORVORN ", 8);
    ref.enghandle = desc_;
    ref.engtab = reinterpret_cast<mcnfn_t *>(vec_ + 192);
    ref.engdata = rec_.lib;
    host.procrefs[std::string(libref, 8)] = ref;
  }

  std::vector<int32_t> procmsgs() {
    std::vector<int32_t> out;
    for (const auto &m : host.messages())
      if (m.set == 611 && m.service == 70) out.push_back(m.number);
    return out;
  }

  zorhost::Host host;
  void *desc_ = nullptr;
  hpxfn_t *vec_ = nullptr;
  hpxlibrec_t rec_{};
  hpxconopt_t *opts_ = nullptr;
};

TEST_F(VrnoReal, ProcBindsAnAssignedLibrefAndQuitClosesTheOperatorConnection) {
  libname("MODLIB  ", "DOM1", "SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
  const size_t assigned = host.messages().size();
  const std::string before = vs_->out();
  host.proctext = "PROC VRNO LIB=modlib; HELP LISTU; RUN; QUIT;";
  EXPECT_EQ(host.runproc(), 0) << vs_->out();
  std::vector<int32_t> shown;
  const auto all = host.messages();
  for (size_t i = assigned; i < all.size(); ++i)
    if (all[i].set == 611 && all[i].service == 70) shown.push_back(all[i].number);
  EXPECT_EQ(shown, (std::vector<int32_t>{237, 244}));
  EXPECT_EQ(host.macvars().at("VORN_VRNO_VERSION"), "5.2 HF(3)");
  EXPECT_EQ(host.macvars().at("VORN_VRNO_COMPILED").size(), 11u);
  EXPECT_EQ(host.handled, (std::vector<int32_t>{4, 4, 5, 2}));
  // The supervisor logged the operator connection the PROC statement opened, and its end at QUIT.
  const std::string log = vs_->waitout("VORN OPER client disconnected", 30);
  const std::string after = log.substr(std::min(before.size(), log.size()));
  const size_t in = after.find("OPER client connection from IP address: 127.0.0.1");
  ASSERT_NE(in, std::string::npos) << after;
  EXPECT_NE(after.find("VORN OPER client disconnected", in), std::string::npos) << after;
  // The libref stays assigned and usable after the procedure.
  EXPECT_NE(rec_.lib, nullptr);
  EXPECT_EQ(rec_.lib->sock->broken, 0);
}

// The statements against the real supervisor as an ACL-special operator: ACL entries added, changed,
// listed and deleted; the connected users listed and one selected, its librefs shown; a server command, a
// log line and a refresh, their texts in the host log.
TEST_F(VrnoReal, AclUserAndConsoleStatements) {
  libname("OPS     ", "DOM1", "SERVER=localhost." + std::to_string(nsport()) +
                                 " USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES");
  host.proctext =
      "PROC VRNO LIB=ops; ADD ACL tablea / READ; SET ACLUSER; ADD ACL tablea tableb tablec / READ GROUPREAD; "
      "MODIFY ACL tablea / alice=Y N N N; LIST ACL tablea tableb tablec; DELETE ACL tablea tableb tablec; "
      "LIST USERS; SET USER opadm; SHOWLIBNAME _ALL_; "
      "VORNLOG 'a line from the procedure'; VORNCMD 'echo one; echo; echo three; exit 3'; REFRESH PARMS; REFRESH DOMAINS; QUIT;";
  const size_t before = host.messages().size();
  EXPECT_EQ(host.runproc(), 0) << vs_->out();
  std::vector<int32_t> shown;
  const auto all = host.messages();
  for (size_t i = before; i < all.size(); ++i)
    if (all[i].set == 611 && all[i].service == 70) shown.push_back(all[i].number);
  EXPECT_EQ(shown, (std::vector<int32_t>{237, 200, 201, 293, 293, 293, 294, 209, 297, 297, 297, 205}));
  std::string out;
  for (const auto &l : host.output) out += l + "\n";
  // Each of the three entries listed with its read and group-read access.
  auto count = [&](const std::string &what) {
    size_t n = 0;
    for (const auto &l : host.output) n += l == what ? 1 : 0;
    return n;
  };
  EXPECT_NE(out.find("ACL Info for TABLEA"), std::string::npos) << out;
  EXPECT_NE(out.find("ACL Info for TABLEC"), std::string::npos) << out;
  EXPECT_EQ(count("Group Access (R,W,A,C) = (Y,N,N,N) "), 3u) << out;
  EXPECT_GE(count("Default Access (R,W,A,C) = (Y,N,N,N) "), 2u) << out;
  EXPECT_NE(out.find("User = ALICE   , Access (R,W,A,C) = (Y,N,N,N) "), std::string::npos) << out;
  EXPECT_NE(out.find("Users Currently Connected to VRN Server "), std::string::npos) << out;
  EXPECT_NE(out.find("OPADM   "), std::string::npos) << out;
  EXPECT_NE(out.find("):Pathname assigned="), std::string::npos) << out;
  const auto log = host.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "one"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "\n"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "three"), log.end());
  EXPECT_EQ(host.macvars().at("SYSRC"), "3");
  std::string text;
  for (const auto &l : log) text += l + "|";
  EXPECT_NE(text.find("Server Parmfile is being refreshed"), std::string::npos) << text;
  EXPECT_NE(text.find("Libnames Parmfile being refreshed"), std::string::npos) << text;
  EXPECT_NE(vs_->waitout("VORNLOG 'a line from the procedure'", 30).find("VORNLOG 'a line from the procedure'"),
            std::string::npos);
}

// A plain operator: the server refuses the command in its text and SYSRC stays 0.
TEST_F(VrnoReal, PlainOperatorCommandIsRefused) {
  libname("PLAIN   ", "DOM1", "SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
  host.proctext = "PROC VRNO LIB=plain; VORNCMD 'echo x'; QUIT;";
  EXPECT_EQ(host.runproc(), 0);
  EXPECT_EQ(host.macvars().at("SYSRC"), "0");
  const auto log = host.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "Must be ACL Special to execute VORNCMD "), log.end());
}

// A libref the engine module did not assign is refused before any server request.
TEST_F(VrnoReal, UnassignedLibrefIsRefused) {
  libname("MODLIB  ", "DOM1", "SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
  const std::string before = vs_->out();
  host.proctext = "PROC VRNO LIB=nolib; QUIT;";
  EXPECT_EQ(host.runproc(), 1012);
  EXPECT_EQ(procmsgs().back(), 212);
  EXPECT_EQ(vs_->out().find("OPER client connection", before.size()), std::string::npos);
}

// Tables of domain DOM2 made before the servers start: P1 to P7 of five rows X = 10 * k + row and a tag;
// TT of twenty rows; W1 and W2 of five rows X = 91 to 95.
void clustertables(const std::string &dir) {
  auto fillfor = [](int k) {
    return [k](int64_t row, uint8_t *p) {
      const double x = 10.0 * k + static_cast<double>(row);
      std::memcpy(p, &x, 8);
      std::memcpy(p + 8, "TAG     ", 8);
    };
  };
  for (int k = 1; k <= 7; ++k)
    memtest::table(dir + "/d2", ("P" + std::to_string(k)).c_str(), {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}}, 5,
                   fillfor(k));
  memtest::table(dir + "/d2", "TT", {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}}, 20, fillfor(0));
  memtest::table(dir + "/d2", "W1", {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}}, 5, fillfor(9));
  memtest::table(dir + "/d2", "W2", {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}}, 5, fillfor(9));
}

// The cluster and truncate statements of PROC VRNO against a real data server's tables.
class VrnoClusReal : public VrnoReal {
 protected:
  static void SetUpTestSuite() {
    prestart_ = clustertables;
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    prestart_ = nullptr;
  }
  void SetUp() override {
    VrnoReal::SetUp();
    libname("CLLIB   ", "DOM2", "SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
  }
  // The set-611 messages after the start note (611, 237) of the last run.
  std::vector<int32_t> shown() {
    std::vector<int32_t> out;
    bool seen = false;
    for (const auto &m : host.messages()) {
      if (m.set != 611 || m.service == 95) continue;
      if (m.number == 237) {
        seen = true;
        out.clear();
        continue;
      }
      if (seen) out.push_back(m.number);
    }
    return out;
  }
  int32_t run(const std::string &body) {
    host.proctext = "PROC VRNO LIB=cllib; " + body + " QUIT;";
    return host.runproc();
  }
  static std::string pad32(const std::string &s) { return (s + std::string(32, ' ')).substr(0, 32); }
};

// CREATE without MAXSLOT=, ADD, MODIFY and LIST /VERBOSE with OUT=: the server's members, each member's
// minimum and maximum of X in the table and the data set, VORNLIST; then REMOVE, UNDO and the plain tables
// again.
TEST_F(VrnoClusReal, CreateAddModifyAndListVerbose) {
  EXPECT_EQ(run("CLUSTER CREATE cl MEM=p1 MEM=p2; CLUSTER ADD cl MEM=p3; CLUSTER MODIFY cl MINMAXVARLIST=(x); "
                "CLUSTER LIST cl / VERBOSE OUT=work.cl;"),
            0)
      << vs_->out();
  EXPECT_EQ(shown(), (std::vector<int32_t>{416, 329, 332, 339})) << vs_->out();
  ASSERT_EQ(host.tables.size(), 1u);
  const auto &t = host.tables.front();
  EXPECT_TRUE(t.ended);
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0][0], "CL");
  EXPECT_EQ(t.rows[0][1], "P1");
  EXPECT_EQ(t.rows[2][1], "P3");
  EXPECT_EQ(t.rows[1][2], "X");
  EXPECT_NE(t.rows[1][3].find("21"), std::string::npos) << t.rows[1][3];
  EXPECT_NE(t.rows[1][4].find("25"), std::string::npos) << t.rows[1][4];
  ASSERT_EQ(host.datasets.size(), 1u);
  const auto &d = host.datasets.front();
  ASSERT_EQ(d.vars.size(), 5u);
  EXPECT_EQ(d.vars[0].name, "CLUSTER_NAME");
  EXPECT_EQ(d.vars[0].length, 32);
  ASSERT_EQ(d.rows.size(), 3u);
  EXPECT_EQ(d.rows[2][1], pad32("P3"));
  EXPECT_EQ(host.settings.at("VORNLIST"), pad32("P1") + pad32("P2") + pad32("P3"));
  // REMOVE of one member, UNDO of the cluster; a DESTROY of the plain table that is left is refused.
  EXPECT_EQ(run("CLUSTER REMOVE cl MEM=p3; CLUSTER UNDO cl;"), 0) << vs_->out();
  const auto msgs = shown();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], 409);
  EXPECT_TRUE(msgs[1] == 333 || msgs[1] == 366) << msgs[1];
  EXPECT_EQ(run("CLUSTER DESTROY p1;"), 1012);
  // This server answers a plain table with its general failure (0x80000805), not with the missing-object
  // status that (611, 410) is for: the failure is reported and (611, 412) follows.
  EXPECT_EQ(shown(), (std::vector<int32_t>{412}));
  EXPECT_EQ(rec_.lib->sock->broken, 0);
  // REPLACE swaps a member, FIX repairs the one replaced out, the listing shows the new member.
  host.tables.clear();
  EXPECT_EQ(run("CLUSTER CREATE c2 MEM=p5 MEM=p6 MAXSLOT=8; CLUSTER REPLACE c2 OLDMEM=p6 NEWMEM=p7; CLUSTER FIX MEM=p6; "
                "CLUSTER LIST c2; CLUSTER UNDO c2;"),
            0)
      << vs_->out();
  const auto m2 = shown();
  ASSERT_EQ(m2.size(), 5u) << vs_->out();
  EXPECT_EQ(std::vector<int32_t>(m2.begin(), m2.begin() + 4), (std::vector<int32_t>{329, 454, 455, 347}));
  ASSERT_EQ(host.tables.size(), 1u);
  EXPECT_EQ(host.tables.front().rows, (std::vector<std::vector<std::string>>{{"C2", "P5"}, {"C2", "P7"}}));
  EXPECT_EQ(host.settings.at("VORNLIST"), pad32("P5") + pad32("P7"));
}

// TRUNCATE leaves the table without rows; a missing table is (611, 371).
TEST_F(VrnoClusReal, Truncate) {
  EXPECT_EQ(run("TRUNCATE tt;"), 0) << vs_->out();
  EXPECT_EQ(shown(), (std::vector<int32_t>{}));
  EXPECT_EQ(run("TRUNCATE nosuch;"), 1012) << vs_->out();
  EXPECT_EQ(shown(), (std::vector<int32_t>{371}));
}

// The distributed cluster statements on a GRIDDOMAIN=YES libref of DOM2 against the real supervisor, with
// the grid cluster's members on a second server: CREATE of two members from connection strings, LIST and
// NODES of the cluster, ADD to a cluster that does not exist, REMOVE with its log lines, DESTROY of a plain
// table, UNDO; a member whose string carries an encoded password (decoded and sent as the PWD part, which
// this server refuses in a location); LIBNODES of a library without grid nodes.
class VrnoDistReal : public VrnoClusReal {
 protected:
  void SetUp() override {
    VrnoReal::SetUp();
    libname("CLLIB   ", "DOM2",
            "SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123' GRIDDOMAIN=YES");
  }
  static std::string b64(const std::string &in) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    const size_t r = in.size() - i;
    if (r > 0) {
      const uint32_t v = (uint8_t(in[i]) << 16) | (r == 2 ? uint8_t(in[i + 1]) << 8 : 0);
      out += {k[v >> 18], k[(v >> 12) & 63], r == 2 ? k[(v >> 6) & 63] : '=', '='};
    }
    return out;
  }
  std::string output() {
    std::string o;
    for (const auto &l : host.output) o += l;
    return o;
  }
};

TEST_F(VrnoDistReal, CreateListNodesRemoveDestroyUndo) {
  SecondServer far;
  ASSERT_FALSE(HasFatalFailure());
  for (const char *t : {"GM1", "GM2"})
    memtest::table(far.domdir(), t, {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}}, 5, [](int64_t row, uint8_t *p) {
      const double x = static_cast<double>(row);
      std::memcpy(p, &x, 8);
      std::memcpy(p + 8, "FAR     ", 8);
    });
  host.decoder = true;
  const std::string loc = "dbq='FARDOM' host='127.0.0.1' serv='" + std::to_string(far.nsport()) + "'";
  auto all = [&] { return vs_->out() + "\n--- far:\n" + far.out(); };
  EXPECT_EQ(run("DIST CLUSTER CREATE gc MEM=gm1 (\"" + loc + "\") MEM=gm2 (\"" + loc + " user='alice'\");"), 0)
      << all();
  EXPECT_EQ(shown(), std::vector<int32_t>{383}) << all();
  EXPECT_EQ(run("DIST CLUSTER LIST gc;"), 0) << all();
  EXPECT_EQ(shown(), std::vector<int32_t>{389});
  const std::string listing = output();
  EXPECT_EQ(listing.rfind("Cluster Name=GC", 0), 0u) << listing;
  EXPECT_NE(listing.find("MEMBER=GM1"), std::string::npos) << listing;
  EXPECT_NE(listing.find("MEMBER=GM2"), std::string::npos) << listing;
  EXPECT_NE(listing.find("DOMAIN=FARDOM"), std::string::npos) << listing;
  host.output.clear();
  EXPECT_EQ(run("DIST CLUSTER NODES gc;"), 0) << all();
  EXPECT_FALSE(shown().empty());
  for (int32_t m : shown()) EXPECT_EQ(m, 399);
  EXPECT_EQ(run("DIST CLUSTER ADD nosuch MEM=gm2 (\"" + loc + "\");"), 1012) << all();
  EXPECT_EQ(shown(), std::vector<int32_t>{371});
  host.log_.clear();
  EXPECT_EQ(run("DIST CLUSTER REMOVE gc MEM=gm2;"), 0) << all();
  EXPECT_EQ(shown(), std::vector<int32_t>{405});
  ASSERT_GE(host.log_.size(), 2u);
  EXPECT_EQ(host.log_[0], "The DISTRIBUTED CLUSTER REMOVE GC" + std::string(30, ' ') + " has 1 member(s)");
  EXPECT_EQ(host.log_[1], "Member 1 is MEM= GM2" + std::string(29, ' ') + ".");
  for (const auto &l : host.log_) EXPECT_EQ(l.find("Alice123"), std::string::npos) << l;
  EXPECT_EQ(run("DIST CLUSTER DESTROY tt;"), 1012) << all();
  EXPECT_EQ(shown(), std::vector<int32_t>{394});
  EXPECT_EQ(run("DIST CLUSTER UNDO gc;"), 0) << all();
  EXPECT_EQ(shown().size(), 1u);
  // This server takes no password key in a member's location: the decoded PWD part is refused and the
  // statement ends with the member not registered.
  EXPECT_EQ(run("DIST CLUSTER CREATE gp MEM=gm1 (\"" + loc + " user='alice' pwd='{VRN001}" + b64("Zq9Secret7") +
                "'\");"),
            1012);
  EXPECT_TRUE(shown().empty());
  // The server's log names the refused location without the password it carried.
  const std::string said =
      hpstest::waitfor([&] { return vs_->out() + far.out(); }, "validate_member dacgridlibasgn failed", 60);
  EXPECT_NE(said.find("validate_member dacgridlibasgn failed"), std::string::npos) << said;
  EXPECT_EQ(said.find("Zq9Secret7"), std::string::npos) << said;
  EXPECT_EQ(run("DIST CLUSTER LIST gp;"), 1012);
  EXPECT_EQ(run("DIST CLUSTER LIBNODES;"), 0);
  EXPECT_EQ(shown(), std::vector<int32_t>{403});
}

// CONSTRAINT ADD and its WHERE statement on a libref whose PASSTHRU names the domain: the host opens the
// table for the ADD (its item an open member of the engine module), the server checks and stores the clause;
// DESCRIBE shows it, REMOVE takes it away; a clause the server refuses completes with (611, 465).
class VrnoConsReal : public VrnoClusReal {
 protected:
  void SetUp() override {
    VrnoReal::SetUp();
    libname("CLLIB   ", "DOM2",
            "SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123' PASSTHRU=\"host='127.0.0.1' serv='" +
                std::to_string(nsport()) + "' dbq='DOM2' user='alice' passwd='Alice123'\"");
    using open_fn = hs_rc_t (*)(void *, hpxmrec_t *, hpxmemreq_t *);
    using close_fn = hs_rc_t (*)(hpxmrec_t *, int32_t);
    host.openitem = [this](zorhost::Host::ParseItem &it) -> void * {
      recs_.emplace_back();
      hpxmemreq_t req = realtable::memreq("CLLIB   ", rec_.lib, it.member.c_str(), 0x1, hostrd_);
      const hs_rc_t rc = reinterpret_cast<open_fn>(vec_[30])(nullptr, &recs_.back(), &req);
      EXPECT_EQ(rc, 0) << vs_->out();
      return rc == 0 ? &recs_.back() : nullptr;
    };
    host.closeitem = [this](zorhost::Host::ParseItem &it) {
      if (it.handle != nullptr) {
        EXPECT_EQ(reinterpret_cast<close_fn>(vec_[27])(static_cast<hpxmrec_t *>(it.handle), 0), 0);
      }
    };
  }
  // Appends rows of the given X values to table `name` through the engine's slots (open 30 for update,
  // load 55, write 49, close 27): whether every step succeeded.
  bool append(const char *name, const std::vector<double> &xs) {
    using open_fn = hs_rc_t (*)(void *, hpxmrec_t *, hpxmemreq_t *);
    using rec_fn = hs_rc_t (*)(hpxmrec_t *);
    using write_fn = hs_rc_t (*)(hpxwreq_t *);
    using close_fn = hs_rc_t (*)(hpxmrec_t *, int32_t);
    hpxmrec_t rec{};
    hpxmemreq_t req = realtable::memreq("CLLIB   ", rec_.lib, name, 0x10000008, hostrd_);
    if (reinterpret_cast<open_fn>(vec_[30])(nullptr, &rec, &req) != 0) return false;
    bool ok = reinterpret_cast<rec_fn>(vec_[55])(&rec) == 0;
    char one[16];
    hpxsetcell(&rec, one);
    hpxwreq_t w{};
    w.rec = &rec;
    for (const double x : xs) {
      std::memcpy(one, &x, 8);
      std::memcpy(one + 8, "NEW     ", 8);
      const hs_rc_t rc = reinterpret_cast<write_fn>(vec_[49])(&w);
      EXPECT_EQ(rc, 0) << x;
      ok = ok && rc == 0;
    }
    const hs_rc_t rc = reinterpret_cast<close_fn>(vec_[27])(&rec, 0);
    EXPECT_EQ(rc, 0) << vs_->out();
    return ok && rc == 0;
  }
  // The X values of the rows an input open of table `name` delivers, in the order delivered.
  std::vector<double> seen(const char *name) {
    using open_fn = hs_rc_t (*)(void *, hpxmrec_t *, hpxmemreq_t *);
    using close_fn = hs_rc_t (*)(hpxmrec_t *, int32_t);
    std::vector<double> out;
    hpxmrec_t rec{};
    hpxmemreq_t req = realtable::memreq("CLLIB   ", rec_.lib, name, 0x1, hostrd_);
    EXPECT_EQ(reinterpret_cast<open_fn>(vec_[30])(nullptr, &rec, &req), 0) << vs_->out();
    if (rec.mem == nullptr) return out;
    for (;;) {
      hpxfreq_t r{};
      r.rec = &rec;
      r.type = 9;
      const hs_rc_t rc = reinterpret_cast<hs_rc_t (*)(void *)>(hostrd_[0])(&r);
      if (rc != 0) {
        EXPECT_EQ(rc, HPX_RC_EOF) << vs_->out();
        break;
      }
      double x = 0;
      std::memcpy(&x, r.row, 8);
      out.push_back(x);
    }
    EXPECT_EQ(reinterpret_cast<close_fn>(vec_[27])(&rec, 0), 0);
    return out;
  }
  std::list<hpxmrec_t> recs_;
  void *hostrd_[4] = {};
};

TEST_F(VrnoConsReal, AddDescribeRemoveAndARefusedClause) {
  EXPECT_EQ(run("CONSTRAINT ADD w1; WHERE X > 92;"), 0) << vs_->out();
  EXPECT_EQ(shown(), (std::vector<int32_t>{363})) << vs_->out();
  ASSERT_FALSE(host.items.empty());
  EXPECT_TRUE(host.items.back().released);
  host.output.clear();
  EXPECT_EQ(run("CONSTRAINT DESCRIBE w1;"), 0) << vs_->out();
  EXPECT_EQ(shown(), (std::vector<int32_t>{360}));
  std::string out;
  for (const auto &l : host.output) out += l + "\n";
  EXPECT_NE(out.find("92"), std::string::npos) << out;
  EXPECT_EQ(run("CONSTRAINT REMOVE w1;"), 0) << vs_->out();
  const auto removed = shown();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0] == 358 || removed[0] == 366) << removed[0];
  EXPECT_EQ(run("CONSTRAINT ADD w1; WHERE NOSUCH > 0;"), 1012) << vs_->out();
  EXPECT_EQ(shown(), (std::vector<int32_t>{465}));
  EXPECT_EQ(rec_.lib->sock->broken, 0);
}

// The server keeps an added constraint with the table as a condition on the rows its users see, not as a
// check of the rows written: an append of a row that fails the clause succeeds and the row is stored, but no
// read delivers it, nor the old rows that fail it; once the constraint is removed every row is seen again.
TEST_F(VrnoConsReal, AConstraintLimitsTheRowsReadNotTheRowsAppended) {
  EXPECT_EQ(run("CONSTRAINT ADD w2; WHERE X > 92;"), 0) << vs_->out();
  EXPECT_EQ(shown(), (std::vector<int32_t>{363})) << vs_->out();
  EXPECT_EQ(seen("W2"), (std::vector<double>{93, 94, 95}));
  ASSERT_TRUE(append("W2", {50, 99})) << vs_->out();
  EXPECT_EQ(seen("W2"), (std::vector<double>{93, 94, 95, 99}));
  EXPECT_EQ(run("CONSTRAINT REMOVE w2;"), 0) << vs_->out();
  EXPECT_EQ(seen("W2"), (std::vector<double>{91, 92, 93, 94, 95, 50, 99}));
  EXPECT_EQ(rec_.lib->sock->broken, 0);
  EXPECT_EQ(vs_->out().find("BUGCHECK: Called hpaudit"), std::string::npos) << vs_->out();
}

// A second connection (its own data server) holds the table open for update: CONSTRAINT REMOVE finds it
// locked, (611, 361) and 1012; once released the statement goes through.
TEST_F(VrnoConsReal, RemoveOnATableAnotherConnectionHolds) {
  EXPECT_EQ(run("CONSTRAINT ADD w1; WHERE X > 93;"), 0) << vs_->out();
  using opts_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *, int32_t *, hpxconopt_t **);
  using assign_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *, char **, int32_t *, hpxconopt_t *, int32_t *, void **);
  using clear_fn = hs_rc_t (*)(void *, hpxlibrec_t *, void *);
  using free_fn = hs_rc_t (*)(hpxconopt_t *);
  using open_fn = hs_rc_t (*)(void *, hpxmrec_t *, hpxmemreq_t *);
  using close_fn = hs_rc_t (*)(hpxmrec_t *, int32_t);
  hpxlibrec_t rec2{};
  hpxconopt_t *opts2 = nullptr;
  std::memcpy(rec2.libref, "HOLD    ", 8);
  host.librefs["HOLD    "] = {&rec2, desc_};
  hpxlibctx_t ctx{host.librefhandle(), desc_};
  zorhost::TokenStream *ts =
      host.tokens("SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
  while (ts->toks[ts->pos].kind != HPX_TK_END) {
    int32_t n = 0;
    ASSERT_EQ(reinterpret_cast<opts_fn>(vec_[10])(desc_, &rec2, ts, &n, &opts2), 0);
    ts->pos += static_cast<size_t>(n);
  }
  std::string path = "DOM2";
  char *pp = path.data();
  int32_t plen = 4, flags = 0;
  unsigned char attr[88] = {};
  void *a = attr;
  ASSERT_EQ(reinterpret_cast<assign_fn>(vec_[6])(desc_, &rec2, &ctx, &pp, &plen, opts2, &flags, &a), 0) << vs_->out();
  ASSERT_NE(rec2.lib, nullptr);
  hpxmrec_t held{};
  hpxmemreq_t req = realtable::memreq("HOLD    ", rec2.lib, "W1", 0x10000008, hostrd_);
  ASSERT_EQ(reinterpret_cast<open_fn>(vec_[30])(nullptr, &held, &req), 0) << vs_->out();
  EXPECT_EQ(run("CONSTRAINT REMOVE w1;"), 1012) << vs_->out();
  EXPECT_EQ(shown(), (std::vector<int32_t>{361})) << vs_->out();
  EXPECT_EQ(reinterpret_cast<close_fn>(vec_[27])(&held, 0), 0);
  EXPECT_EQ(run("CONSTRAINT REMOVE w1;"), 0) << vs_->out();
  reinterpret_cast<clear_fn>(vec_[7])(desc_, &rec2, &ctx);
  reinterpret_cast<free_fn>(vec_[11])(opts2);
  host.librefs.erase("HOLD    ");
}

}  // namespace
