// The dynamic cluster and truncate slots against a real supervisor and data server: tables of domain DOM2
// made before the servers start, a cluster of three of them with its MINMAXVARLIST kept and listed verbose
// with each member's minimum and maximum, errors of the server reaching the host as errors, a cluster
// destroyed with its members, a member replaced and fixed, a table truncated to no rows with its index, and
// a grid cluster whose member lies on a second server.
#include <gtest/gtest.h>

#include <cstring>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../eng/tests/memtest.h"
#include "assignside.h"
#include "hpxaddcon.h"
#include "hpxassign.h"
#include "hpxconn.h"
#include "hpxcrtcl.h"
#include "hpxcrtclgrd.h"
#include "hpxdesc.h"
#include "hpxlib.h"
#include "hpxlistclgrd.h"
#include "hpxmem.h"
#include "hpxoefor.h"
#include "hpxoecls.h"
#include "hpxoeopn.h"
#include "hpxoper.h"
#include "hpxxchg.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "mesgridc.h"
#include "mesgriddist.h"
#include "reallib.h"
#include "realtable.h"

namespace {

// Tables T1 to T6 of rows X = 10 * k + i (i 1 to 5) and a tag, A1 to A3, C1 and C2 alike; TR with 20 rows
// and an index on X.
void maketables(const std::string &dir) {
  auto fillfor = [](int k) {
    return [k](int64_t row, uint8_t *p) {
      const double x = 10.0 * k + static_cast<double>(row);
      std::memcpy(p, &x, 8);
      std::memcpy(p + 8, "TAG     ", 8);
    };
  };
  for (const char *t : {"A1", "A2", "A3", "C1", "C2", "W1", "W2"})
    memtest::table(dir + "/d2", t, {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}}, 5, fillfor(9));
  for (int k = 1; k <= 6; ++k)
    memtest::table(dir + "/d2", ("T" + std::to_string(k)).c_str(), {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}},
                   5, fillfor(k));
  memtest::table(dir + "/d2", "TR", {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}}, 20, fillfor(0),
                 {{"X", {1}, DA_IXF_IDX | DA_IXF_HYB}}, "alice", 8);
}

std::string pad(const std::string &s, size_t n = 32) { return (s + std::string(n, ' ')).substr(0, n); }

class HpxClusterReal : public reallib::RealLib {
 protected:
  static void SetUpTestSuite() {
    prestart_ = maketables;
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    prestart_ = nullptr;
  }
  void SetUp() override {
    RealLib::SetUp();
    assign("CLLIB");
    op_.lib = lib_->lib;
  }
  hpxmem_t *open(hpxmrec_t &rec, const char *name, uint32_t flags = 0x1, hpxlib_t *lib = nullptr) {
    hpxmemreq_t req = realtable::memreq("CLLIB   ", lib != nullptr ? lib : lib_->lib, name, flags, hostrd_);
    rec = hpxmrec_t{};
    const hs_rc_t rc = hpxoeopn(nullptr, &rec, &req);
    EXPECT_EQ(rc, 0) << side_->logtext() << vs_->out();
    return rc == 0 ? rec.mem : nullptr;
  }
  static void freeres(void *p) {
    if (p != nullptr) mcfree(mcnctx()->pool2, p);
  }
  // The files of domain DOM2 whose names begin with `stem` (lower case).
  static int files(const std::string &stem) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d2"))
      if (e.path().filename().string().rfind(stem + ".", 0) == 0) ++n;
    return n;
  }
  // The PASSTHRU text of a libref whose clause checks reach a library: the domain, found at the name server
  // (whose lookup gives the check value the supervisor asks of every login), as alice.
  static std::string domainpt() {
    return " PASSTHRU=\"host='127.0.0.1' serv='" + std::to_string(nsport()) +
           "' dbq='DOM2' user='alice' passwd='Alice123'\"";
  }
  hpxoper_t op_{};
  void *hostrd_[4] = {};
};

TEST_F(HpxClusterReal, ClusterOfThreeTablesModifiedAndListedVerbose) {
  const std::string names = pad("T1") + pad("T2") + pad("T3");
  ASSERT_EQ(hpxcrtcl(&op_, pad("CL3").c_str(), 3, names.c_str(), -1, 0), 0) << side_->logtext() << vs_->out();
  ASSERT_EQ(hpxmodcl(&op_, pad("CL3").c_str(), 1, pad("x").c_str(), 1), 0) << side_->logtext() << vs_->out();
  char *list = nullptr;
  int32_t count = 0, slots = 0, state = 0, nvars = 0;
  hpxclvar_t *vars = nullptr;
  hpxclmm_t *mms = nullptr;
  ASSERT_EQ(hpxlistcl(&op_, pad("CL3").c_str(), &list, &count, &slots, &state, 1, &nvars, &vars, &mms), 0)
      << side_->logtext() << vs_->out();
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::string(list, 96), names);
  EXPECT_EQ(slots, -1);
  ASSERT_EQ(nvars, 1);
  ASSERT_NE(vars, nullptr);
  EXPECT_EQ(std::string(vars[0].name, 32), pad("X"));
  const hpxclmm_t &m = *vars[0].mm;
  EXPECT_EQ(m.type, 1);
  ASSERT_EQ(m.width1, 8);
  ASSERT_EQ(m.width2, 8);
  ASSERT_NE(m.block1, nullptr);
  ASSERT_NE(m.block2, nullptr);
  // Each member's minimum and maximum of X, in member order.
  std::string lo, hi;
  for (int i = 0; i < 3; ++i) {
    lo += std::string(m.block1 + 8 * i, 8) + "|";
    hi += std::string(m.block2 + 8 * i, 8) + "|";
  }
  EXPECT_NE(lo.find("11"), std::string::npos) << lo << " " << hi;
  EXPECT_NE(hi.find("35"), std::string::npos) << lo << " " << hi;
  hpxclvarfree(nvars, vars, mms);
  freeres(list);
  // A plain listing hands back no range arrays.
  list = nullptr;
  ASSERT_EQ(hpxlistcl(&op_, pad("CL3").c_str(), &list, &count, &slots, &state, 0, &nvars, &vars, &mms), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(vars, nullptr);
  freeres(list);
  // The cluster goes again, its members stay.
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxundocl(&op_, pad("CL3").c_str(), &t, &tl), 0) << side_->logtext() << vs_->out();
  freeres(t);
  EXPECT_GT(files("t1"), 0);
}

// UNDO of a cluster that does not exist is a warning: its text reaches the caller. A listing of it is an
// error, its text handed to the host; the connection stays usable.
TEST_F(HpxClusterReal, WarningsReachTheCallerErrorsAreErrors) {
  char *t = nullptr;
  int32_t tl = 0;
  ASSERT_EQ(hpxundocl(&op_, pad("NOSUCH").c_str(), &t, &tl), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_GT(tl, 0);
  freeres(t);
  char *list = nullptr;
  int32_t count = 0, slots = 0, state = 0, nvars = 0;
  EXPECT_NE(hpxlistcl(&op_, pad("NOSUCH").c_str(), &list, &count, &slots, &state, 0, &nvars, nullptr, nullptr), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(lib_->lib->sock->broken, 0);
  EXPECT_EQ(hpxfixmem(&op_, pad("NOSUCH").c_str(), nullptr, nullptr), HPX_RC_FAILED);
  EXPECT_EQ(lib_->lib->sock->broken, 0);
}

// DESTROY with DELETE=YES removes the members with the cluster; REPLACE swaps a member and FIX repairs one.
TEST_F(HpxClusterReal, DestroyWithDeleteReplaceAndFix) {
  const std::string names = pad("T4") + pad("T5");
  ASSERT_EQ(hpxcrtcl(&op_, pad("CLD").c_str(), 2, names.c_str(), -1, HPX_CL_DELETE), 0) << side_->logtext()
                                                                                       << vs_->out();
  const std::string oldm = std::string("T5") + '\0', newm = std::string("T6") + '\0';
  EXPECT_EQ(hpxrepcl(&op_, pad("CLD").c_str(), 1, 3, oldm.data(), 3, newm.data(), nullptr, nullptr), 0)
      << side_->logtext() << vs_->out();
  char *list = nullptr;
  int32_t count = 0, slots = 0, state = 0, nvars = 0;
  ASSERT_EQ(hpxlistcl(&op_, pad("CLD").c_str(), &list, &count, &slots, &state, 0, &nvars, nullptr, nullptr), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(list, 64), pad("T4") + pad("T6"));
  freeres(list);
  EXPECT_EQ(hpxfixmem(&op_, pad("T5").c_str(), nullptr, nullptr), 0) << side_->logtext() << vs_->out();
  ASSERT_GT(files("t4"), 0);
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxdelcl(&op_, pad("CLD").c_str(), 0, 0, nullptr, &tl, &t), 0) << side_->logtext() << vs_->out();
  freeres(t);
  EXPECT_EQ(files("t4"), 0);
  EXPECT_EQ(files("t6"), 0);
  EXPECT_GT(files("t5"), 0);  // replaced out of the cluster before the destroy
}

// TRUNCATE leaves no rows and keeps the table's index.
TEST_F(HpxClusterReal, TruncateKeepsTheIndexes) {
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "TR");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nobs, 20);
  const int32_t nidx = m->nidx;
  EXPECT_GT(nidx, 0);
  EXPECT_EQ(hpxoecls(&rec, 0), 0);
  ASSERT_EQ(hpxhetrunc(&op_, pad("TR").c_str()), 0) << side_->logtext() << vs_->out();
  m = open(rec, "TR");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nobs, 0);
  EXPECT_EQ(m->nidx, nidx);
  EXPECT_EQ(hpxoecls(&rec, 0), 0);
  // A table that does not exist.
  EXPECT_NE(hpxhetrunc(&op_, pad("NOSUCH").c_str()), 0);
}

// A second client (its own connection, so its own server process) holds A3 open for update: adding A3 to a
// cluster is refused. The data server reports the lock conflict of a member as a plain error (its text the
// insert of the failure); a lock conflict on the cluster itself comes as the lock line, whose holder text
// begins with "process" (the fake peer's tests show its fields).
TEST_F(HpxClusterReal, AddOfATableAnotherProcessHolds) {
  const std::string names = pad("A1") + pad("A2");
  ASSERT_EQ(hpxcrtcl(&op_, pad("CLH").c_str(), 2, names.c_str(), -1, 0), 0) << side_->logtext() << vs_->out();
  hpxdesc_t desc2{};
  desc2.attention = -1;
  hpxlibctx_t ctx2{side_->host.librefhandle(), &desc2};
  auto *r2 = new hpxlibrec_t{};
  std::memcpy(r2->libref, "CLLIB2  ", 8);
  r2->hostobj = r2;
  side_->host.librefs["CLLIB2  "] = {r2, &desc2};
  hpxconopt_t *o = side_->options(serveropts());
  std::string path = "dom2";
  char *pp = path.data();
  int32_t plen = 4, flags = 0;
  unsigned char attr[88] = {};
  void *a = attr;
  ASSERT_EQ(hpxassign(&desc2, r2, &ctx2, &pp, &plen, o, &flags, &a), 0) << side_->logtext();
  ASSERT_NE(r2->lib->sock, lib_->lib->sock);
  hpxmrec_t held;
  ASSERT_NE(open(held, "A3", 0x10000008, r2->lib), nullptr);
  const hs_rc_t rc = hpxaddcl(&op_, pad("CLH").c_str(), 1, pad("A3").c_str());
  EXPECT_NE(rc, 0);
  const auto &ins = side_->host.inserts_;
  if (rc == HPX_RC_CLLOCK) {
    ASSERT_EQ(ins.size(), 3u);
    EXPECT_EQ(ins[0], "MEMBER  ");
    ASSERT_EQ(ins[1].size(), 80u);
    EXPECT_EQ(ins[1].substr(0, 8), "CLLIB   ");
    EXPECT_EQ(ins[1].substr(66, 8), "DATA    ");
    EXPECT_EQ(ins[2].rfind("process ", 0), 0u) << ins[2];
  } else {
    EXPECT_EQ(rc, HPX_RC_FAILED);
    EXPECT_EQ(ins.size(), 1u);
  }
  EXPECT_EQ(lib_->lib->sock->broken, 0);
  EXPECT_EQ(hpxoecls(&held, 0), 0);
  // Once released the member joins the cluster.
  EXPECT_EQ(hpxaddcl(&op_, pad("CLH").c_str(), 1, pad("A3").c_str()), 0) << side_->logtext() << vs_->out();
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxundocl(&op_, pad("CLH").c_str(), &t, &tl), 0);
  freeres(t);
  hpxlibdrop(r2->lib);
  delete r2;
  for (hpxconn_t *c = desc2.conns, *next = nullptr; c != nullptr; c = next) {
    next = hpxconnnext(c);
    hpxconnfree(c);
  }
}

// A cluster opened as a member is a cluster table: CONSTRAINT ADD on it is refused before anything is sent.
TEST_F(HpxClusterReal, ConstraintAddOnAClusterRefused) {
  const std::string names = pad("C1") + pad("C2");
  ASSERT_EQ(hpxcrtcl(&op_, pad("CLC").c_str(), 2, names.c_str(), -1, 0), 0) << side_->logtext() << vs_->out();
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "CLC");
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->yinfolen, 0);
  EXPECT_EQ(hpxaddcon(&op_, &rec), HPX_RC_FAILED);
  EXPECT_NE(side_->logtext().find(" CONSTRAINT ADD on cluster "), std::string::npos) << side_->logtext();
  EXPECT_EQ(hpxoecls(&rec, 0), 0);
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxundocl(&op_, pad("CLC").c_str(), &t, &tl), 0);
  freeres(t);
}

// WHERE ADD on a real table through a libref with a PASSTHRU text: the server prepares the clause in a
// private SQL session, and a clause that does not parse reaches the host as the engine's message on an error
// line, with nothing handed back; the connection stays usable.
TEST_F(HpxClusterReal, WhereAddOfAClauseThatDoesNotParse) {
  const std::string pt =
      " PASSTHRU=\"host='127.0.0.1' serv='" + std::to_string(port_) + "' user='alice' passwd='Alice123'\"";
  hpxlibrec_t *wl = assigned("WLIB", "dom2", reallib::kAlice + pt);
  ASSERT_NE(wl->lib, nullptr);
  ASSERT_EQ(wl->lib->ptgiven, 1);
  hpxoper_t wop{};
  wop.lib = wl->lib;
  hpxmrec_t rec;
  ASSERT_NE(open(rec, "W1", 0x1, wl->lib), nullptr);
  const std::string bad = "where X > > 0";
  char *t = nullptr;
  int32_t tl = 0;
  const size_t lines = side_->host.log().size();
  EXPECT_EQ(hpxvfycon(&wop, static_cast<int32_t>(bad.size()), bad.c_str(), &rec, &tl, &t), HPX_RC_FAILED)
      << vs_->out();
  EXPECT_EQ(t, nullptr);
  ASSERT_GT(side_->host.log().size(), lines) << side_->logtext();
  const std::string line = side_->host.log()[lines];
  EXPECT_EQ(line.rfind("%1z", 0), 0u) << side_->logtext();
  EXPECT_NE(line.find("where X >"), std::string::npos) << side_->logtext();
  EXPECT_EQ(line.find("select * from"), std::string::npos) << side_->logtext();
  EXPECT_EQ(wl->lib->sock->broken, 0);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}


// WHERE ADD on a real table: 240 checks the clause and hands back its stored form, 242 reopens the member for
// update, 241 stores the text; DESCRIBE (233) shows it as WHERE text, REMOVE (232) takes it away, and then
// DESCRIBE shows nothing stored. Each check runs in a private session of its own, under the connection's next
// library reference.
TEST_F(HpxClusterReal, WhereAddStoresDescribesAndRemovesTheClause) {
  hpxlibrec_t *wl = assigned("WLIB", "dom2", reallib::kAlice + domainpt());
  ASSERT_NE(wl->lib, nullptr);
  hpxoper_t wop{};
  wop.lib = wl->lib;
  hpxmrec_t rec;
  ASSERT_NE(open(rec, "W2", 0x1, wl->lib), nullptr);
  const std::string where = "where X > 90 and TAG ne 'NONE'";
  char *t = nullptr;
  int32_t tl = 0;
  ASSERT_EQ(hpxvfycon(&wop, static_cast<int32_t>(where.size()), where.c_str(), &rec, &tl, &t), 0)
      << side_->logtext() << vs_->out();
  ASSERT_NE(t, nullptr);
  ASSERT_GT(tl, 0);
  const std::string stored(t, static_cast<size_t>(tl));
  freeres(t);
  // A second check on the same connection: the same stored form, under the next reference.
  t = nullptr;
  ASSERT_EQ(hpxvfycon(&wop, static_cast<int32_t>(where.size()), where.c_str(), &rec, &tl, &t), 0)
      << side_->logtext();
  EXPECT_EQ(std::string(t, static_cast<size_t>(tl)), stored);
  freeres(t);
  // The data server's log lines come through a pipe and may follow the reply.
  const std::string out = vs_->waitout("LIBNAME=C0000002 ", 60);
  const size_t one = out.find("LIBNAME=C0000001 "), two = out.find("LIBNAME=C0000002 ");
  EXPECT_NE(one, std::string::npos) << out;
  EXPECT_NE(two, std::string::npos) << out;
  EXPECT_LT(one, two);
  ASSERT_EQ(hpxoerop(&rec, 0x10000008, nullptr, nullptr), 0) << side_->logtext();
  ASSERT_EQ(hpxvfytxt(&wop, &rec, static_cast<int32_t>(stored.size()), stored.data()), 0)
      << side_->logtext() << vs_->out();
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  int32_t kind = 0;
  t = nullptr;
  ASSERT_EQ(hpxlstcon(&wop, pad("W2").c_str(), &t, &tl, &kind), 0) << side_->logtext();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(kind, HPX_CON_DESC);
  const std::string shown(t, static_cast<size_t>(tl));
  freeres(t);
  EXPECT_NE(shown.find("90"), std::string::npos) << shown;
  EXPECT_NE(shown.find("NONE"), std::string::npos) << shown;
  t = nullptr;
  EXPECT_EQ(hpxdelcon(&wop, pad("W2").c_str(), &t, &tl), 0) << side_->logtext();
  freeres(t);
  t = nullptr;
  kind = 0;
  EXPECT_EQ(hpxlstcon(&wop, pad("W2").c_str(), &t, &tl, &kind), 0) << side_->logtext();
  EXPECT_NE(kind, HPX_CON_DESC) << "nothing stored after the removal";
  freeres(t);
  EXPECT_EQ(wl->lib->sock->broken, 0);
}

// A clause that parses but that the prepare against the real table refuses (a column the table lacks): the
// engine's message reaches the host on an error line, nothing is handed back, and the next check on the
// connection still succeeds.
TEST_F(HpxClusterReal, WhereAddOfAClauseTheTableCannotTake) {
  hpxlibrec_t *wl = assigned("WLIB", "dom2", reallib::kAlice + domainpt());
  ASSERT_NE(wl->lib, nullptr);
  hpxoper_t wop{};
  wop.lib = wl->lib;
  hpxmrec_t rec;
  ASSERT_NE(open(rec, "W1", 0x1, wl->lib), nullptr);
  const std::string bad = "where NOSUCH > 0";
  char *t = nullptr;
  int32_t tl = 0;
  const size_t lines = side_->host.log().size();
  EXPECT_EQ(hpxvfycon(&wop, static_cast<int32_t>(bad.size()), bad.c_str(), &rec, &tl, &t), HPX_RC_FAILED)
      << side_->logtext() << vs_->out();
  EXPECT_EQ(t, nullptr);
  ASSERT_GT(side_->host.log().size(), lines) << side_->logtext();
  const std::string line = side_->host.log()[lines];
  EXPECT_EQ(line.rfind("%1z", 0), 0u) << side_->logtext();
  EXPECT_NE(line.find("NOSUCH"), std::string::npos) << side_->logtext();
  const std::string good = "where X > 0";
  EXPECT_EQ(hpxvfycon(&wop, static_cast<int32_t>(good.size()), good.c_str(), &rec, &tl, &t), 0) << side_->logtext();
  EXPECT_NE(t, nullptr);
  freeres(t);
  EXPECT_EQ(wl->lib->sock->broken, 0);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

// A PASSTHRU text that names no domain gives the check no library to prepare against: a valid clause is
// refused at once, with nothing handed back, and nothing waits on a peer.
TEST_F(HpxClusterReal, WhereAddWithoutADomainFails) {
  const std::string pt = " PASSTHRU=\"host='127.0.0.1' serv='" + std::to_string(nsport()) +
                         "' user='alice' passwd='Alice123'\"";
  hpxlibrec_t *wl = assigned("WLIB", "dom2", reallib::kAlice + pt);
  ASSERT_NE(wl->lib, nullptr);
  hpxoper_t wop{};
  wop.lib = wl->lib;
  hpxmrec_t rec;
  ASSERT_NE(open(rec, "W1", 0x1, wl->lib), nullptr);
  const std::string where = "where X > 0";
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxvfycon(&wop, static_cast<int32_t>(where.size()), where.c_str(), &rec, &tl, &t), HPX_RC_FAILED);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(wl->lib->sock->broken, 0);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

}  // namespace


// A grid cluster of DOM2 whose member lies on a second server: the location text is the member close's
// (hpxgridloc, with user='anonymous'), and the data server reaches the member through the second server's
// name server with a trusted login as the user it serves. The listing shows the member and its location;
// UNDO takes the cluster away and leaves the member; DESTROY of a second one deletes the member there.
TEST_F(HpxClusterReal, GridClusterWithAMemberOnASecondServer) {
  SecondServer far;
  memtest::table(far.domdir(), "GM1", {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}}, 5,
                 [](int64_t row, uint8_t *p) {
                   const double x = static_cast<double>(row);
                   std::memcpy(p, &x, 8);
                   std::memcpy(p + 8, "FAR     ", 8);
                 });
  std::string domain = "FARDOM", host = "127.0.0.1";
  mesgridnode_t node{};
  node.host = host.data();
  node.hostlen = static_cast<int32_t>(host.size());
  node.domain = domain.data();
  node.domainlen = static_cast<int32_t>(domain.size());
  node.port = far.nsport();
  char loc[500];
  const int32_t n = hpxgridloc(loc, sizeof loc, &node);
  ASSERT_GT(n, 0);
  ASSERT_NE(std::string(loc, static_cast<size_t>(n)).find("user='anonymous'"), std::string::npos);
  auto all = [&] { return side_->logtext() + vs_->out() + "\n--- far:\n" + far.out(); };
  for (const char *cl : {"GC", "GD"})
    ASSERT_EQ(hpxcrtclgrd(&op_, nullptr, pad(cl).c_str(), 0, 1, pad("GM1").c_str(), 1, n + 1, loc, pad("").c_str()),
              0)
        << cl << all();
  // The second server saw alice's trusted login, never the guest.
  EXPECT_NE(far.out().find("VORN User ALICE, OS User"), std::string::npos) << all();
  EXPECT_EQ(far.out().find("anonymous"), std::string::npos) << all();
  hpxgrdreq_t q{lib_->lib, nullptr, 0};
  hpxgrdlst_t *l = nullptr;
  ASSERT_EQ(hpxlistclgrd(&q, pad("GC").c_str(), &l), 0) << all();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->count, 1);
  const hpxgrdent_t &e = l->ents[0];
  EXPECT_EQ(std::string(e.name, 32), pad("GM1"));
  EXPECT_EQ(e.nloc, 1);
  std::string where;
  for (auto [p, len] : {std::pair{e.domain, e.domainlen}, {e.serv, e.servlen}, {e.host, e.hostlen}, {e.path, e.pathlen}})
    where += (p != nullptr ? std::string(p, static_cast<size_t>(len)) : std::string("-")) + "|";
  EXPECT_NE(where.find("FARDOM"), std::string::npos) << where;
  EXPECT_NE(where.find(std::to_string(far.nsport())), std::string::npos) << where;
  EXPECT_NE(where.find("127.0.0.1"), std::string::npos) << where;
  hpxgrdlstfree(l);
  auto farmember = [&] {
    for (const auto &f : std::filesystem::directory_iterator(far.domdir()))
      if (f.path().filename().string().rfind("gm1.", 0) == 0) return true;
    return false;
  };
  char *t = nullptr;
  int32_t tl = 0;
  EXPECT_EQ(hpxundoclgrd(&op_, pad("GC").c_str(), &tl, &t), 0) << (t != nullptr ? std::string(t, tl) : "") << all();
  freeres(t);
  t = nullptr;
  l = nullptr;
  EXPECT_NE(hpxlistclgrd(&q, pad("GC").c_str(), &l), 0);
  EXPECT_EQ(l, nullptr);
  EXPECT_TRUE(farmember());
  // DESTROY of the whole cluster deletes its member on the second server too.
  EXPECT_EQ(hpxdelclgrd(&op_, pad("GD").c_str(), 0, 0, nullptr, &tl, &t), 0) << all();
  freeres(t);
  l = nullptr;
  EXPECT_NE(hpxlistclgrd(&q, pad("GD").c_str(), &l), 0);
  EXPECT_FALSE(farmember()) << all();
}

// The close's registration of a distributed table's grid members (hpxoeclsgrid): three members on a second
// server, one reached through a domain whose name holds a quote (its location quoted with the other mark).
// The member record is the closing table's, named GX and not open for output, so the server creates the
// grid cluster GX; its listing then shows the three members, each with its own location.
TEST_F(HpxClusterReal, GridMembersRegisteredAtCloseAreListed) {
  SecondServer far;
  far.domain("FAR'S", far.domdir());
  for (const char *t : {"GM1", "GM2", "GM3"})
    memtest::table(far.domdir(), t, {{"X", DA_VT_NUM, 8}, {"TAG", DA_VT_CHAR, 8}}, 5, [](int64_t row, uint8_t *p) {
      const double x = static_cast<double>(row);
      std::memcpy(p, &x, 8);
      std::memcpy(p + 8, "FAR     ", 8);
    });
  std::string domains[3] = {"FARDOM", "FAR'S", "FARDOM"}, host = "127.0.0.1";
  mesgridnode_t nodes[3]{};
  mesgriddistent_t ents[3]{};
  for (int i = 0; i < 3; ++i) {
    nodes[i].host = host.data();
    nodes[i].hostlen = static_cast<int32_t>(host.size());
    nodes[i].domain = domains[i].data();
    nodes[i].domainlen = static_cast<int32_t>(domains[i].size());
    nodes[i].port = far.nsport();
    std::snprintf(ents[i].name, sizeof ents[i].name, "GM%d", i + 1);
    ents[i].node = &nodes[i];
  }
  mesgriddist_t dist{3, ents, 2, "GX"};
  auto all = [&] { return side_->logtext() + vs_->out() + "\n--- far:\n" + far.out(); };
  auto m = std::make_unique<hpxmem_t>();
  m->lib = lib_->lib;
  const int16_t namelen = 2;
  std::memset(m->memid, ' ', sizeof m->memid);
  std::memcpy(m->memid + offsetof(hpxmemreq_t, namelen), &namelen, 2);
  std::memcpy(m->memid + offsetof(hpxmemreq_t, name), "GX", 2);
  hpxmrec_t rec{};
  rec.mem = m.get();
  hpxoeclsgrid(&rec, rec.mem, &dist);
  EXPECT_EQ(side_->logtext().find("GRID CREATE LIBNAME"), std::string::npos) << all();
  hpxgrdreq_t q{lib_->lib, nullptr, 0};
  hpxgrdlst_t *l = nullptr;
  ASSERT_EQ(hpxlistclgrd(&q, pad("GX").c_str(), &l), 0) << all();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->count, 3) << all();
  for (int i = 0; i < 3; ++i) {
    const hpxgrdent_t &e = l->ents[i];
    EXPECT_EQ(std::string(e.name, 32), pad("GM" + std::to_string(i + 1)));
    EXPECT_EQ(e.nloc, 1);
    std::string where;
    for (auto [p, len] : {std::pair{e.domain, e.domainlen}, {e.serv, e.servlen}, {e.host, e.hostlen}, {e.path, e.pathlen}})
      where += (p != nullptr ? std::string(p, static_cast<size_t>(len)) : std::string("-")) + "|";
    EXPECT_NE(where.find(domains[i]), std::string::npos) << i << " " << where;
    EXPECT_NE(where.find(std::to_string(far.nsport())), std::string::npos) << where;
    EXPECT_NE(where.find("127.0.0.1"), std::string::npos) << where;
  }
  hpxgrdlstfree(l);
}
