// The operator slots of the host engine against the real supervisor, its data servers and the record-level
// proxy: an operator with ACL-special rights (opadm) and one without (alice) open sessions; another client
// (the engine client, as alice, with connections of its own) opens tables and holds record locks. ACL
// entries are added, listed, changed and deleted; the connection list leads to the other user's console,
// whose listings and descriptions show its open table; commands, log lines, refreshes and the
// password-database conversation run through the supervisor; on the proxy's console the connections are
// listed and selected, a record lock is named and released (a long member name too) and a user cancelled;
// on a data server's console operator mode is taken, the server halted and resumed. A listing left after its
// first record is read out before the next request, which gets its own answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hpcoewrt.h"
#include "hpdeassign.h"
#include "hpdememb.h"
#include "hpdeobsio.h"
#include "hpxlib.h"
#include "hpxoper.h"
#include "hpxsock.h"
#include "hpxvec.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "reallib.h"
#include "vrnorec.h"
#include "zorhost.h"

namespace {

constexpr int64_t kRows = 6, kHeld = 2;
const char *const kTables[] = {"LOCKS", "QUARTERLY_SALES_2024"};

std::string pad(const std::string &s, size_t n) {
  std::string t = s.substr(0, n);
  t.resize(n, ' ');
  return t;
}
std::string trim(const char *p, size_t n) {
  std::string s(p, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

class HpxOperSlots : public reallib::RealLib {
 protected:
  static void SetUpTestSuite() {
    realns_ = true;
    // The tables, still empty (their rows are appended through the other client).
    prestart_ = [](const std::string &dir) {
      for (const char *t : kTables) hpdom::mktable(dir + "/d1", t, false, "alice");
    };
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    realns_ = false;
    prestart_ = nullptr;
  }
  void SetUp() override {
    RealLib::SetUp();
    if (!filled_) {
      // Rows 1 to kRows of each table (one number column, X = the row number), appended once.
      hpde_lib_t *lib = client("FILL", "");
      ASSERT_NE(lib, nullptr);
      for (const char *t : kTables) {
        hpde_mem_t *m = open(lib, t, 0x4008, 0);
        ASSERT_NE(m, nullptr);
        for (int64_t r = 1; r <= kRows; ++r) {
          const double x = static_cast<double>(r);
          ASSERT_EQ(hpdewrite(m, &x), 0) << pendingtext();
        }
        mems_.pop_back();
        ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
      }
      filled_ = true;
    }
  }
  void TearDown() override {
    for (hpde_mem_t *m : mems_) hpcoecls(m, 0);
    for (hpxoper_t *op : ops_) hpxoperclose(op);
    delete side_;
    side_ = nullptr;
    if (anchor2_ != nullptr) hpdeterm(anchor2_);
    if (vector2_ != nullptr) xmfree(XM_POOL_PROCESS, vector2_, -1);
    RealLib::TearDown();
  }
  // A libref of the module's on DOM1.
  hpxlib_t *modlib(const std::string &libref, const std::string &login) { return assigned(libref, "DOM1", login)->lib; }
  // A session on the libref's supervisor.
  hpxoper_t *session(hpxlib_t *lib) {
    hpxoper_t *op = nullptr;
    int32_t swap = -1;
    EXPECT_EQ(hpxoperopen(nullptr, nullptr, &op, &swap, lib), 0) << side_->logtext();
    EXPECT_EQ(swap, 0);
    if (op != nullptr) ops_.push_back(op);
    return op;
  }
  // The administration procedure loaded beside the engine, the libref OPS of `lib` its to bind (the
  // engine's own slots from 192 on).
  bool procedure(hpxlib_t *lib) {
    std::string err;
    if (!side_->host.loadproc(hostenv::bindir() + "/../lib/zorvrno.so", &err)) {
      ADD_FAILURE() << err;
      return false;
    }
    hpxvecfill(&vec_);
    hstlibref_t ref{};
    std::memcpy(ref.name, "OPS     ", 8);
    std::memcpy(ref.engine, "ZORVORN ", 8);
    ref.engtab = reinterpret_cast<mcnfn_t *>(vec_.slot + 192);
    ref.engdata = lib;
    side_->host.procrefs["OPS     "] = ref;
    return true;
  }
  hpxoper_t *keep(hpxoper_t *op) {
    if (op != nullptr) ops_.push_back(op);
    return op;
  }
  hpxvec_t vec_{};
  // A library of the other client (the engine client as alice) on DOM1; `second` uses a client of its own.
  hpde_lib_t *client(const char *libref, const std::string &more, bool second = false) {
    hpde_anchor_t *a = anchor_;
    if (second) {
      if (anchor2_ == nullptr) {
        xh_engblk_t block{};
        int32_t result = 0;
        block.result = &result;
        EXPECT_EQ(vorneng(12, &block), 0);
        anchor2_ = static_cast<hpde_anchor_t *>(block.anchor);
        vector2_ = block.vector;
      }
      a = anchor2_;
    }
    hpde_conopt_t *o = parseopts(a, "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                                        "' USER='alice' PASSWORD='Alice123' " + more);
    EXPECT_EQ(assignlib(a, libref, "DOM1", o), 0) << all() << pendingtext();
    hpdeconfree(o);
    hpde_lib_t *lib = hpdelibfind(a, libref);
    EXPECT_NE(lib, nullptr);
    return lib;
  }
  // Opens a table of the other client (0x4008 with the record-lock word: for update under record locks).
  hpde_mem_t *open(hpde_lib_t *lib, const std::string &name, uint32_t flags, uint16_t lockword, bool second = false) {
    xo_openrec_t r{};
    std::memset(r.libref, ' ', 8);
    std::memcpy(r.libref, lib->libref, strnlen(lib->libref, 8));
    r.lib = lib;
    r.namelen = static_cast<int16_t>(name.size());
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name.data(), name.size());
    std::memcpy(r.type, "DATA    ", 8);
    r.flags = flags;
    r.lockword = lockword;
    std::memset(r.typeattr, ' ', 8);
    std::memset(r.text1, ' ', 8);
    std::memset(r.text2, ' ', 8);
    hpde_mem_t *m = nullptr;
    EXPECT_EQ(hpcoeopn(second ? anchor2_ : anchor_, &m, &r, nullptr), 0) << name << " " << pendingtext();
    if (m != nullptr) mems_.push_back(m);
    return m;
  }
  static hs_rc_t getrow(hpde_mem_t *m, int64_t row, void **p) {
    hpde_req_t req{};
    req.letter = '#';
    req.value = row;
    return hpcoeger(m, &req, p);
  }
  std::vector<std::string> inserts() {
    std::lock_guard<std::mutex> l(side_->host.mu);
    return side_->host.inserts_;
  }
  void freeresult(void *p) { mcfree(mcnctx()->pool2, p); }

  hpde_anchor_t *anchor2_ = nullptr;
  void *vector2_ = nullptr;
  std::vector<hpxoper_t *> ops_;
  std::vector<hpde_mem_t *> mems_;
  static bool filled_;
};
bool HpxOperSlots::filled_ = false;

const std::string kBlank(32, ' ');

// ACL entries added, listed, changed and deleted through the session of an ACL-special operator; a listing
// read no further than its first record leaves the session answering its next requests correctly.
TEST_F(HpxOperSlots, AclEntriesAddListChangeDelete) {
  hpxlib_t *lib = modlib("OPS", "USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES");
  ASSERT_NE(lib, nullptr);
  hpxoper_t *op = session(lib);
  ASSERT_NE(op, nullptr);
  EXPECT_NE(op->nonce, 0);
  char user[8];
  std::memset(user, ' ', 8);
  ASSERT_EQ(hpxsousr(op, user, kBlank.c_str()), 0) << side_->logtext() << vs_->out();
  EXPECT_EQ(std::string(user, 8), "opadm   ");

  const std::string a = pad("TABLEA", 32), b = pad("TABLEB", 32);
  for (const std::string &name : {a, b})
    ASSERT_EQ(hpxsoacladd(op, name.c_str(), "DATA    ", kBlank.c_str(), 0x1, "        ", 0x1), 0)
        << inserts().size() << vs_->out();

  // '>': the entry, then the end of the listing.
  hpxacllst_t *e = nullptr;
  ASSERT_EQ(hpxsolstr(op, a.c_str(), "DATA    ", kBlank.c_str(), &e, 1), 0) << side_->logtext();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(trim(e->name, 32), "TABLEA");
  EXPECT_EQ(std::string(e->type, 8), "DATA    ");
  EXPECT_EQ(std::string(e->name2, 32), kBlank);
  EXPECT_GE(e->nentries, 0);
  freeresult(e->entries);
  freeresult(e);
  e = nullptr;
  EXPECT_EQ(hpxsolstr(op, a.c_str(), "DATA    ", kBlank.c_str(), &e, 0), 1);
  EXPECT_EQ(e, nullptr);

  // '<' changes the resource's words, '=' a user's entry; each answers the entry, then ends.
  hpxaclrow_t row{};
  ASSERT_EQ(hpxsolstl(op, a.c_str(), "DATA    ", kBlank.c_str(), 0x3, &row, 1, 0x1), 0) << side_->logtext();
  EXPECT_EQ(trim(row.name, 32), "TABLEA");
  EXPECT_EQ(hpxsolstl(op, a.c_str(), "DATA    ", kBlank.c_str(), 0x3, &row, 0, 0x1), 1);
  row = hpxaclrow_t{};
  ASSERT_EQ(hpxsolste(op, a.c_str(), "DATA    ", kBlank.c_str(), "alice   ", 0x1, &row, 1), 0) << side_->logtext();
  EXPECT_EQ(trim(row.name, 32), "TABLEA");
  EXPECT_EQ(hpxsolste(op, a.c_str(), "DATA    ", kBlank.c_str(), "alice   ", 0x1, &row, 0), 1);
  // The user entry shows in the listing now.
  ASSERT_EQ(hpxsolstr(op, a.c_str(), "DATA    ", kBlank.c_str(), &e, 1), 0);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->nentries, 1);
  EXPECT_EQ(std::string(e->entries, 8), "ALICE   ");
  freeresult(e->entries);
  freeresult(e);
  EXPECT_EQ(hpxsolstr(op, a.c_str(), "DATA    ", kBlank.c_str(), &e, 0), 1);

  // '?' deletes it: the entry, the end; listing it then ends at once, with the supervisor's refusal.
  row = hpxaclrow_t{};
  ASSERT_EQ(hpxsolstq(op, a.c_str(), "DATA    ", kBlank.c_str(), &row, 1), 0);
  EXPECT_EQ(trim(row.name, 32), "TABLEA");
  EXPECT_EQ(hpxsolstq(op, a.c_str(), "DATA    ", kBlank.c_str(), &row, 0), 1);
  e = nullptr;
  side_->host.inserts_.clear();
  EXPECT_EQ(hpxsolstr(op, a.c_str(), "DATA    ", kBlank.c_str(), &e, 1), HPX_RC_FAILED);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(inserts().size(), 1u);
  EXPECT_EQ(hpxsolstr(op, a.c_str(), "DATA    ", kBlank.c_str(), &e, 0), 1);  // nothing is open

  // Every resource: TABLEB is listed; the listing is left after its first record.
  const std::string all = pad("_ALL_", 32);
  ASSERT_EQ(hpxsolstr(op, all.c_str(), "DATA    ", kBlank.c_str(), &e, 1), 0) << side_->logtext();
  ASSERT_NE(e, nullptr);
  freeresult(e->entries);
  freeresult(e);
  // The next requests get their own replies: the log line's, then a new listing from its start.
  const char *out = nullptr;
  int32_t outlen = -1;
  ASSERT_EQ(hpxsolog(op, "after the listing", 17, &out, &outlen), 0) << side_->logtext();
  EXPECT_EQ(outlen, 0);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(hpxsolstr(op, b.c_str(), "DATA    ", kBlank.c_str(), &e, 1), 0) << side_->logtext();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(trim(e->name, 32), "TABLEB");
  freeresult(e->entries);
  freeresult(e);
  EXPECT_EQ(hpxsolstr(op, b.c_str(), "DATA    ", kBlank.c_str(), &e, 0), 1);
  ASSERT_EQ(hpxsolstq(op, b.c_str(), "DATA    ", kBlank.c_str(), &row, 1), 0);
  EXPECT_EQ(hpxsolstq(op, b.c_str(), "DATA    ", kBlank.c_str(), &row, 0), 1);
}

// Commands on the server node, log lines, refreshes and the password-database conversation.
TEST_F(HpxOperSlots, CommandsLogLinesRefreshesAndPasswordCommands) {
  hpxlib_t *special = modlib("OPS", "USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES");
  hpxlib_t *plain = modlib("PLAIN", "USER='alice' PASSWORD='Alice123'");
  ASSERT_NE(special, nullptr);
  ASSERT_NE(plain, nullptr);
  hpxoper_t *op = session(special), *po = session(plain);
  ASSERT_NE(op, nullptr);
  ASSERT_NE(po, nullptr);

  // 'M': refused without ACL-special rights; run with them, its output and exit status.
  const char *text = nullptr;
  int32_t len = -1, status = -1;
  const std::string cmd = "echo vorn operator; exit 3";
  ASSERT_EQ(hpxsosys(po, cmd.c_str(), static_cast<int32_t>(cmd.size()), &text, &len, &status), 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "Must be ACL Special to execute VORNCMD ");
  ASSERT_EQ(hpxsosys(op, cmd.c_str(), static_cast<int32_t>(cmd.size()), &text, &len, &status), 0) << side_->logtext();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "vorn operator\n");
  EXPECT_EQ(status, 3);

  // 'y': the line in the supervisor's log.
  const std::string line = "operator line from the engine";
  ASSERT_EQ(hpxsolog(po, line.c_str(), static_cast<int32_t>(line.size()), &text, &len), 0);
  const std::string log = vs_->waitout("VORNLOG '" + line + "'", 30);
  EXPECT_NE(log.find("VORNLOG '" + line + "'"), std::string::npos) << log;

  // 'Z': the supervisor's report.
  ASSERT_EQ(hpxslref(po, 1, &text, &len), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text, static_cast<size_t>(len)).find("ERROR: Must be ACL Special to refresh libnames"),
            std::string::npos);
  ASSERT_EQ(hpxslref(po, 2, &text, &len), 0);
  EXPECT_NE(std::string(text, static_cast<size_t>(len)).find("server opts"), std::string::npos);
  EXPECT_EQ(hpxslref(op, 1, &text, &len), 0) << side_->logtext();

  // 'Y': a group defined (phase 0 only), the users listed (phase 0, then 1), the groups (phase 0, then 2).
  char reply[256];
  hpxpwcmd_t pw{};
  pw.reply = reply;
  pw.replycap = sizeof reply;
  pw.oper = op;
  auto run = [&](const std::string &c, int32_t *phase) {
    pw.cmd = c.c_str();
    pw.cmdlen = static_cast<int32_t>(c.size());
    *phase = 0;
    return hpxsopwd(&pw, phase);
  };
  int32_t phase = 0;
  ASSERT_EQ(run("groupdef opgrp", &phase), 0) << side_->logtext();
  EXPECT_EQ(phase, 0);
  EXPECT_NE(std::string(reply, static_cast<size_t>(pw.replylen)).find("Group opgrp successfully defined"),
            std::string::npos)
      << std::string(reply, static_cast<size_t>(pw.replylen));
  ASSERT_EQ(run("list", &phase), 0) << side_->logtext();
  EXPECT_EQ(phase, 1);
  EXPECT_EQ(pw.userflag, 1);
  EXPECT_NE(std::string(reply, static_cast<size_t>(pw.replylen)).find("User List Success"), std::string::npos);
  std::vector<std::string> users;
  hs_rc_t rc = 0;
  for (int i = 0; i < 100 && rc == 0; ++i) {
    users.emplace_back(pw.t1, static_cast<size_t>(pw.t1len));
    rc = hpxsopwd(&pw, &phase);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_NE(std::find(users.begin(), users.end(), "ALICE"), users.end());
  EXPECT_NE(std::find(users.begin(), users.end(), "OPADM"), users.end());
  EXPECT_EQ(hpxsopwd(&pw, &phase), -1);  // the list is over
  ASSERT_EQ(run("groups", &phase), 0) << side_->logtext();
  EXPECT_EQ(phase, 2);
  EXPECT_EQ(pw.nameflag, 1);
  EXPECT_EQ(std::string(pw.name, static_cast<size_t>(pw.namelen)), "OPGRP");
  EXPECT_EQ(hpxsopwd(&pw, &phase), -1);
  // An operator without the rights is told so; nothing follows.
  pw.oper = po;
  ASSERT_EQ(run("list", &phase), 0);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(pw.replylen)), std::string("Must be ACL Special to execute VORNCMD ") + '\0');
}

// The connection list names the other user's data server; its console lists and describes the table that
// user has open; operator mode there is taken, the server halted and resumed, and the mode released.
TEST_F(HpxOperSlots, ConsoleOfAnotherUsersDataServer) {
  hpde_lib_t *alib = client("ALIB", "");
  ASSERT_NE(alib, nullptr);
  hpde_mem_t *m = open(alib, "LOCKS", XO_OF_INPUT, 0);
  ASSERT_NE(m, nullptr);
  hpxlib_t *lib = modlib("OPS", "USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES");
  ASSERT_NE(lib, nullptr);
  hpxoper_t *op = session(lib);
  ASSERT_NE(op, nullptr);

  // '&': alice's data server and the port of its console.
  char *list = nullptr;
  int32_t n = -1;
  ASSERT_EQ(hpxsoconn(op, &list, &n), 0) << side_->logtext();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(n % 16, 0);
  int32_t port = 0;
  std::string who;
  for (int32_t at = 0; at < n; at += 16) {
    if (trim(list + at, 8) == "alice" || trim(list + at, 8) == "ALICE") {
      who = std::string(list + at, 8);
      for (char &ch : who) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      port = hpdeget32(list + at + 12);
    }
  }
  freeresult(list);
  ASSERT_GT(port, 0) << n;

  hpxoper_t *con = nullptr;
  ASSERT_EQ(hpxoperopen2(op, port, &con), 0) << side_->logtext();
  keep(con);
  EXPECT_EQ(con->parent, op);
  // '(': the user's libraries (this one's and the one that filled the tables), a record each with the
  // listing's count and its position; ')' describes one of them.
  hpxconopen_t lr{}, alibrec{};
  ASSERT_EQ(hpxconopens(con, &lr, who.c_str(), 1), 0) << side_->logtext();
  ASSERT_EQ(lr.count, 2) << who << vs_->out();
  std::vector<std::string> keys;
  for (int32_t i = 1; i <= lr.count; ++i) {
    if (i > 1) {
      ASSERT_EQ(hpxconopens(con, &lr, who.c_str(), 0), 0);
    }
    EXPECT_EQ(lr.pos, i);
    keys.emplace_back(lr.key, 8);
    if (keys.back() == "ALIB    ") alibrec = lr;
  }
  EXPECT_EQ(hpxconopens(con, &lr, who.c_str(), 0), 1);  // the listing is over
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ALIB    ", "FILL    "}));
  const std::string path(alibrec.path, alibrec.pathlen);
  EXPECT_NE(path.find(*dir_ + "/d1"), std::string::npos) << path;
  lr = alibrec;
  hpxconopen_t one{};
  ASSERT_EQ(hpxcontable(con, &one, "ALIB    "), 0) << side_->logtext();
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(one.pos, 1);
  EXPECT_EQ(std::string(one.path, one.pathlen), std::string(lr.path, lr.pathlen));
  EXPECT_EQ(std::string(one.key, 8), "ALIB    ");

  // '+': the open table.
  hpxconopener_t who1{};
  ASSERT_EQ(hpxconusers(con, &who1, 1, "ALIB    "), 0) << side_->logtext();
  EXPECT_EQ(who1.count, 1);
  EXPECT_EQ(who1.pos, 1);
  EXPECT_EQ(trim(who1.name, 32), "LOCKS");
  EXPECT_EQ(std::string(who1.key, 8), "ALIB    ");
  // '.': the library's members, to the record whose counter is 0.
  std::vector<std::string> members;
  hpxconmember_t mr{};
  ASSERT_EQ(hpxconmembers(con, &mr, 1, "ALIB    "), 0) << side_->logtext();
  for (int i = 0; i < 10 && mr.counter != 0; ++i) {
    members.push_back(trim(mr.raw, 32));
    ASSERT_EQ(hpxconmembers(con, &mr, 0, "ALIB    "), 0);
  }
  EXPECT_EQ(mr.counter, 0);
  EXPECT_EQ(members, (std::vector<std::string>{"LOCKS", "QUARTERLY_SALES_2024"}));
  // ',' and '/': the open and the member described (no index: no following records).
  const std::string locks = pad("LOCKS", 32);
  hpxconopndesc_t od{};
  hpxconfollow_t next{};
  ASSERT_EQ(hpxconopendesc(con, &od, "ALIB    ", locks.c_str(), &next, 1), 0) << side_->logtext();
  EXPECT_EQ(od.hdr.kind, 43);
  EXPECT_EQ(trim(od.name, 32), "LOCKS");
  EXPECT_EQ(od.rows, kRows);
  EXPECT_EQ(od.w[1], 0);
  ASSERT_NE(od.t1.text, nullptr);
  EXPECT_EQ(hpxconopendesc(con, &od, "ALIB    ", locks.c_str(), &next, 0), 0);
  hpxconmemdesc_t md{};
  ASSERT_EQ(hpxconmemdesc(con, &md, "ALIB    ", locks.c_str(), &next, 1), 0) << side_->logtext();
  EXPECT_EQ(md.hdr.kind, 50);
  EXPECT_EQ(md.rows, kRows);
  EXPECT_EQ(std::string(md.raw56, 8), "DATA    ");

  // Operator mode, halt and resume (the server takes the halt on its own thread), release.
  ASSERT_EQ(hpxopermode(con, 1), 0) << side_->logtext();
  hpxproxyrec_t none{};
  ASSERT_EQ(hpxopproxy(con, 1, &none, 0), 0) << side_->logtext();
  hs_rc_t rc = HPX_RC_FAILED;
  for (int i = 0; i < 300 && rc != 0; ++i) {
    rc = hpxopproxy(con, 4, &none, 0);
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rc, 0) << side_->logtext();
  rc = HPX_RC_FAILED;
  for (int i = 0; i < 300 && rc != 0; ++i) {
    rc = hpxopermode(con, 0);
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rc, 0) << side_->logtext();
  // The release of operator mode comes last: its log line is the one to wait for.
  const std::string out = vs_->waitout("released operator mode on proxy", 30);
  EXPECT_NE(out.find("halted proxy"), std::string::npos) << out;
  EXPECT_NE(out.find("resumed proxy"), std::string::npos) << out;
  EXPECT_NE(out.find("released operator mode on proxy"), std::string::npos) << out;
  // The other user's reads go on.
  void *p = nullptr;
  EXPECT_EQ(getrow(m, 1, &p), 0) << pendingtext();
}

// The record-level proxy's console: its connections listed (a listing left after its first record), one
// selected, operator mode taken and released; the holder of a locked row named and its lock released so
// that the other connection's update goes through, for a long member name too; a user cancelled.
TEST_F(HpxOperSlots, RecordLevelProxyLocksAndConnections) {
  hpde_lib_t *hl = client("HLD", "LOCKING=YES");
  hpde_lib_t *wl = client("WLR", "LOCKING=YES", true);
  ASSERT_NE(hl, nullptr);
  ASSERT_NE(wl, nullptr);
  std::vector<hpde_mem_t *> held, want;
  for (const char *t : kTables) {
    held.push_back(open(hl, t, 0x4008, 0x8));
    ASSERT_NE(held.back(), nullptr);
    void *p = nullptr;
    ASSERT_EQ(getrow(held.back(), kHeld, &p), 0) << pendingtext();
    want.push_back(open(wl, t, 0x4008, 0x8, true));
    ASSERT_NE(want.back(), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(getrow(want.back(), kHeld, &p)), 0xC0040015u) << t;
    pendingtext();
  }

  hpxlib_t *lib = modlib("OPS", "USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES LOCKING=YES");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->locking, 1);
  EXPECT_GT(lib->reclport, 0);
  hpxoper_t *op = session(lib);
  ASSERT_NE(op, nullptr);
  // Slot 230 learns the proxy's console port from the supervisor: the one the assignment gave.
  const int32_t given = lib->reclport;
  lib->reclport = 0;
  ASSERT_EQ(hpxsorecl2(op), 0) << side_->logtext();
  EXPECT_EQ(lib->reclport, given);
  hpxoper_t *con = nullptr;
  ASSERT_EQ(hpxsorecl(op, &con), 0) << side_->logtext();
  keep(con);

  // 'T': both connections of the other client (and the operator's own), to the end at severity 1.
  std::vector<hpxconconn_t> conns;
  hpxconconn_t c{};
  hs_rc_t rc = hpxconconns(con, &c, 1);
  for (int i = 0; i < 20 && rc == 0; ++i) {
    conns.push_back(c);
    rc = hpxconconns(con, &c, 0);
  }
  EXPECT_EQ(rc, 1);
  int32_t alices = 0;
  for (const hpxconconn_t &k : conns) alices += trim(k.user, 8) == "ALICE" || trim(k.user, 8) == "alice";
  EXPECT_GE(alices, 2) << conns.size();
  // Left after its first record, the listing is read out before the next command, which meets only its
  // own records: a new listing from its start gives the same connections.
  ASSERT_EQ(hpxconconns(con, &c, 1), 0);
  size_t again = 0;
  for (rc = hpxconconns(con, &c, 1); rc == 0 && again < 20; rc = hpxconconns(con, &c, 0)) again++;
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(again, conns.size());
  ASSERT_EQ(hpxconconns(con, &c, 1), 0);

  // 'U' mode 1 names the holder and leaves the lock; mode 2 releases it: the other connection's update goes
  // through. The long name names its own member.
  int32_t holder = 0;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kTables[i]);
    hpxconlock_t lk{};
    ASSERT_EQ(hpxopunlock(con, kTables[i], kHeld, 1, &lk), 0) << side_->logtext();
    EXPECT_NE(lk.id, 0);
    EXPECT_EQ(trim(lk.name1, 8), "ALICE");
    holder = lk.id;
    void *p = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(getrow(want[i], kHeld, &p)), 0xC0040015u);
    pendingtext();
    ASSERT_EQ(hpxopunlock(con, kTables[i], kHeld, 2, &lk), 0) << side_->logtext();
    EXPECT_EQ(lk.id, holder);
    ASSERT_EQ(getrow(want[i], kHeld, &p), 0) << pendingtext();
    std::vector<unsigned char> row(static_cast<const unsigned char *>(p),
                                   static_cast<const unsigned char *>(p) + want[i]->reclen);
    EXPECT_EQ(hpcoeupd(want[i], row.data()), 0) << pendingtext();
    // Nobody holds the row the holder had any more but the updater.
    ASSERT_EQ(hpxopunlock(con, kTables[i], kHeld, 1, &lk), 0);
    EXPECT_NE(lk.id, holder);
  }

  // 'b' selects the holder's connection; operator mode on it is taken and released.
  ASSERT_EQ(hpxconselect(con, "ALICE", holder), 0) << side_->logtext();
  EXPECT_EQ(hpxopermode(con, 1), 0) << side_->logtext();
  EXPECT_EQ(hpxopermode(con, 0), 0) << side_->logtext();
  // A connection nobody has: the proxy's refusal.
  EXPECT_EQ(hpxconselect(con, "ALICE", 0x7ffffff0), HPX_RC_FAILED);

  // 'V' cancels the holder's connection: its next request fails.
  ASSERT_EQ(hpxopkill(con, holder, 1), 0) << side_->logtext();
  EXPECT_NE(vs_->waitout("Cancel user request for", 30).find("Cancel user request for"), std::string::npos);
  void *p = nullptr;
  rc = 0;
  for (int i = 0; i < 50 && rc == 0; ++i) rc = getrow(held[0], 1 + i % kRows, &p);
  EXPECT_NE(rc, 0);
  pendingtext();
}

// PROC VRNO on a locking-level proxy libname: the proxy's users listed, a held row's lock queried (the
// 20-character member name sent whole) and released, then the holder's thread cancelled by OPER THREADID=,
// after which its next request fails.
TEST_F(HpxOperSlots, ProcedureRecordLocksAndLockingProxyUsers) {
  hpde_lib_t *hl = client("HLD", "LOCKING=YES");
  ASSERT_NE(hl, nullptr);
  hpde_mem_t *held = open(hl, kTables[1], 0x4008, 0x8);
  ASSERT_NE(held, nullptr);
  void *p = nullptr;
  ASSERT_EQ(getrow(held, kHeld, &p), 0) << pendingtext();
  hpxlib_t *lib = modlib("OPS", "USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES LOCKING=YES");
  ASSERT_NE(lib, nullptr);
  zorhost::Host &host = side_->host;
  ASSERT_TRUE(procedure(lib));
  const std::string mem = kTables[1];
  host.proctext = "PROC VRNO LIB=ops; LIST USERS/LOCKING; RECORD QUERY MEM=" + mem + " RECNO=2; RECORD UNLOCK MEM=" + mem +
                  " RECNO=2; RECORD QUERY MEM=" + mem.substr(0, 8) + " RECNO=2; QUIT;";
  // The last query names a member that only begins like the held one: the proxy has no such member.
  EXPECT_EQ(host.runproc(), 1012) << side_->logtext() << vs_->out();
  std::string out;
  for (const auto &l : host.output) out += l + "\n";
  EXPECT_NE(out.find("Users Currently Connected to the Locking Level Proxy"), std::string::npos) << out;
  EXPECT_NE(out.find("ALICE   "), std::string::npos) << out;
  EXPECT_NE(out.find("Lock for Member=QUARTERL, Record #=2 is held by"), std::string::npos) << out;
  const size_t row = out.find("ALICE   \t\t\t");
  ASSERT_NE(row, std::string::npos) << out;
  const auto log = host.log();
  ASSERT_GE(log.size(), 2u);
  const std::string unlocked = "%3zLock for mem=QUARTERL, Record #=2 held by ";
  int32_t holder = 0;
  for (const auto &l : log)
    if (l.compare(0, unlocked.size(), unlocked) == 0) holder = std::atoi(l.c_str() + unlocked.size());
  EXPECT_NE(holder, 0) << log.back();
  EXPECT_EQ(log.back(), "The member does not exist.");

  host.proctext = "PROC VRNO LIB=ops; OPER THREADID=" + std::to_string(holder) + " INTERRUPT; QUIT;";
  host.messages_.clear();
  EXPECT_EQ(host.runproc(), 0) << side_->logtext();
  bool cancelled = false;
  for (const auto &m : host.messages()) cancelled = cancelled || (m.set == 611 && m.number == 369);
  EXPECT_TRUE(cancelled);
  EXPECT_NE(vs_->waitout("Cancel user request for", 30).find("Cancel user request for"), std::string::npos);
  hs_rc_t rc = 0;
  for (int i = 0; i < 50 && rc == 0; ++i) rc = getrow(held, 1 + i % kRows, &p);
  EXPECT_NE(rc, 0);
  pendingtext();
}

// PROC VRNO on another user's data server: the user selected from LIST USERS, its open table and the
// table on disk shown, operator mode taken and the proxy cancelled, after which the user's next request
// fails.
TEST_F(HpxOperSlots, ProcedureShowsAndCancelsAnotherUsersProxy) {
  hpde_lib_t *alib = client("ALIB", "", true);
  ASSERT_NE(alib, nullptr);
  hpde_mem_t *m = open(alib, "LOCKS", XO_OF_INPUT, 0, true);
  ASSERT_NE(m, nullptr);
  hpxlib_t *lib = modlib("OPS", "USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES");
  ASSERT_NE(lib, nullptr);
  zorhost::Host &host = side_->host;
  ASSERT_TRUE(procedure(lib));
  host.proctext = "PROC VRNO LIB=ops; SHOWLIBNAME _ALL_; LIST USERS; SET USER alice; SHOWLIBNAME alib / DATA=_ALL_; "
                  "SHOWLIBNAME alib / DATA=locks; SHOWLIBNAME alib / DUMP=locks; SET MODE OPER; OPER CANCEL; QUIT;";
  EXPECT_EQ(host.runproc(), 0) << side_->logtext() << vs_->out();
  std::vector<int32_t> shown;
  for (const auto &msg : host.messages())
    if (msg.set == 611 && msg.service == 70 && (!shown.empty() || msg.number == 237)) shown.push_back(msg.number);
  EXPECT_EQ(shown, (std::vector<int32_t>{237, 220, 205, 213, 218}));
  std::string out;
  for (const auto &l : host.output) out += l + "\n";
  EXPECT_NE(out.find("ALICE   "), std::string::npos) << out;
  EXPECT_NE(out.find("Libref(ALIB    ):Dataset name=LOCKS   "), std::string::npos) << out;
  EXPECT_NE(out.find("Libref(ALIB    ):Observation length=8"), std::string::npos) << out;
  EXPECT_NE(out.find("Libref(ALIB    ):Number observations=6"), std::string::npos) << out;
  EXPECT_NE(out.find("Libref(ALIB):Dataset name=LOCKS   "), std::string::npos) << out;
  EXPECT_NE(out.find("Libref(ALIB):Type=DATA    "), std::string::npos) << out;
  void *p = nullptr;
  hs_rc_t rc = 0;
  for (int i = 0; i < 50 && rc == 0; ++i) {
    rc = getrow(m, 1 + i % kRows, &p);
    if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(rc, 0);
  pendingtext();
}

// A record whose connection is lost fails every request at once with (611, 79), sending nothing; closing it
// gives everything back.
TEST_F(HpxOperSlots, LostConnectionFailsAtOnce) {
  hpxlib_t *lib = modlib("OPS", "USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES");
  ASSERT_NE(lib, nullptr);
  hpxoper_t *op = session(lib);
  ASSERT_NE(op, nullptr);
  op->opsock->broken = 1;
  side_->clear();
  const char *t = nullptr;
  int32_t n = 0;
  EXPECT_EQ(hpxsolog(op, "x", 1, &t, &n), HPX_RC_FAILED);
  hpxconconn_t c{};
  EXPECT_EQ(hpxconconns(op, &c, 1), HPX_RC_FAILED);
  const auto ins = inserts();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_NE(ins[0].find("Server has disconnected"), std::string::npos) << ins[0];
  // No library handle.
  hpxoper_t *none = nullptr;
  EXPECT_EQ(hpxoperopen(nullptr, nullptr, &none, nullptr, nullptr), HPX_RC_NOLIBH);
  EXPECT_EQ(none, nullptr);
  int32_t flag = -1;
  EXPECT_EQ(hpxopflag(lib, &flag), 0);
  EXPECT_EQ(flag, 0);
}

}  // namespace
