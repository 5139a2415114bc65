// The engine's operator requests against the real supervisor (the fixture in realserver.h): an operator
// handle on a library, ':' then '>' over a library without ACLs (the supervisor's "nothing matched"), an ACL
// added, listed and deleted, the user list of '&' deciphered, and a console handle on the user's own data
// server listing its connections with request 84; the console of a library's own server (slot 148); the
// proxy's console killing the connections of a client in another process (86).
#include <fcntl.h>

#include "hpdemem.h"
#include "hpdeoper.h"
#include "realserver.h"

namespace {

class RealOper : public RealServer {
 protected:
  // Assigns DOM1 for alice and opens an operator handle on it.
  hpde_ophdl_t *open(const char *libref) {
    hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123'");
    opts_.push_back(o);
    EXPECT_EQ(assign(libref, "dom1", o), 0) << all() << pendingtext();
    hpde_lib_t *lib = hpdelibfind(anchor_, libref);
    EXPECT_NE(lib, nullptr);
    if (lib == nullptr) return nullptr;
    EXPECT_EQ(lib->server->operport, operport_);  // the lookup's word: the supervisor's registered operator port
    hpde_ophdl_t *h = nullptr;
    int32_t swap = -1;
    EXPECT_EQ(hpdeoperopen(anchor_, libref, &h, &swap), 0) << pendingtext() << all();
    EXPECT_EQ(swap, 0);
    return h;
  }
  void TearDown() override {
    RealServer::TearDown();
    for (auto *o : opts_) hpdeconfree(o);
  }
  // Every ACL of a '>' listing: their names, or the failure.
  hs_rc_t list(hpde_ophdl_t *h, std::vector<std::string> *names) {
    hpde_aclinfo_t *a = nullptr;
    hs_rc_t rc;
    for (int32_t first = 1; (rc = hpcsolstr(h, "_ALL_", "DATA    ", " ", &a, first)) == 0; first = 0) {
      names->emplace_back(a->name, 8);
      hpdepfree(a->entries);
      hpdepfree(a);
    }
    return rc;
  }
  // The connection ids a console lists (request 84) to its end, each of them alice's.
  static std::vector<int32_t> alices(hpde_ophdl_t *c) {
    hpde_conuser_t u{};
    std::vector<int32_t> ids;
    hs_rc_t rc;
    for (int32_t first = 1; (rc = hpccon84(c, &u, first)) == 0; first = 0) {
      EXPECT_EQ(std::string(u.user, 8), "ALICE   ");
      ids.push_back(u.id);
    }
    EXPECT_EQ(rc, 1) << pendingtext();
    return ids;
  }
  std::vector<hpde_conopt_t *> opts_;
};

TEST_F(RealOper, AclsListedAddedAndDeleted) {
  ASSERT_GT(operport_, 0);
  hpde_ophdl_t *h = open("OLIB");
  ASSERT_NE(h, nullptr);
  char user[8];
  std::memset(user, ' ', 8);
  ASSERT_EQ(hpcsousr(h, user, " "), 0) << pendingtext();
  EXPECT_EQ(std::string(user, 8), "alice   ");
  // No ACL yet: the supervisor's status reply as the pending message.
  std::vector<std::string> names;
  EXPECT_EQ(list(h, &names), HPDE_RC_FAILED);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(pendingtext().empty());
  // Two ACLs added: listed, each once, then the end (1502 with severity 1).
  ASSERT_EQ(hpcsoacladd(h, "SALES", "DATA    ", " ", 1, "        ", 1), 0) << pendingtext();
  ASSERT_EQ(hpcsoacladd(h, "STOCK", "DATA    ", " ", 1 | 2, "        ", 8), 0) << pendingtext();
  names.clear();
  EXPECT_EQ(list(h, &names), 1) << pendingtext();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SALES   ", "STOCK   "}));
  // Owner and general access of what was added.
  hpde_aclinfo_t *a = nullptr;
  std::map<std::string, int32_t> general;
  for (int32_t first = 1; hpcsolstr(h, "_ALL_", "DATA    ", " ", &a, first) == 0; first = 0) {
    EXPECT_EQ(std::string(a->owner, 8), "ALICE   ");
    general[std::string(a->name, 8)] = a->general & 7;  // the rights granted
    hpdepfree(a->entries);
    hpdepfree(a);
  }
  EXPECT_EQ(general["SALES   "], 1);
  EXPECT_EQ(general["STOCK   "], 3);
  // Deleted: '?' reports each ACL, then the end; the listing finds none again.
  hpde_aclrow_t row{};
  std::vector<std::string> deleted;
  hs_rc_t rc;
  for (int32_t first = 1; (rc = hpcsolstq(h, "_ALL_", "DATA    ", " ", &row, first)) == 0; first = 0)
    deleted.emplace_back(row.name, 8);
  EXPECT_EQ(rc, 1) << pendingtext();
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"SALES   ", "STOCK   "}));
  names.clear();
  EXPECT_EQ(list(h, &names), HPDE_RC_FAILED);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(hpdeoperclose(h), 0);
}

TEST_F(RealOper, UserListAndTheConsoleOfTheUsersServer) {
  ASSERT_GT(operport_, 0);
  hpde_ophdl_t *h = open("ULIB");
  ASSERT_NE(h, nullptr);
  char *list = nullptr;
  int32_t n = 0;
  ASSERT_EQ(hpcsoconn(h, &list, &n), 0) << pendingtext();
  ASSERT_GT(n, 0);
  ASSERT_EQ(n % 16, 0);
  int32_t port = 0;
  for (int32_t i = 0; i < n; i += 16) {
    if (std::string(list + i, 8) == "alice   ") port = static_cast<int32_t>(fakepeer::get32(
                                                    reinterpret_cast<const uint8_t *>(list + i + 12), BIG));
  }
  hpdepfree(list);
  ASSERT_GT(port, 0) << "alice is not in the user list";
  // The console of alice's data server lists her connection, then ends.
  hpde_ophdl_t *c = nullptr;
  ASSERT_EQ(hpdeopercons(h, port, &c), 0) << pendingtext();
  EXPECT_EQ(alices(c).size(), 1u);
  EXPECT_EQ(hpdeoperclose(c), 0);
  EXPECT_EQ(hpdeoperclose(h), 0);
}

// Slot 148, the console of a library's own data server: a library at the record-level proxy learns the
// proxy's console port from its assign reply, and the console it opens there lists the library's
// connections (84); a per-user data server names no console port, so its library answers 1.
TEST_F(RealOper, ConsoleOfTheLibrarysOwnServer) {
  const long proxyport = hpstest::after(vs_->out(), "VORNRECL- Operator port IS  ");
  struct Case {
    const char *libref, *more;
    hs_rc_t rc;
  } cases[] = {{"CPROXY", " LOCKING=YES", 0}, {"CUSER", "", 1}};
  for (const auto &c : cases) {
    hpde_conopt_t *o = options(std::string("USER='alice' PASSWORD='Alice123'") + c.more);
    opts_.push_back(o);
    ASSERT_EQ(assign(c.libref, "dom1", o), 0) << c.libref << pendingtext() << all();
    hpde_lib_t *lib = hpdelibfind(anchor_, c.libref);
    ASSERT_NE(lib, nullptr);
    hpde_ophdl_t *h = nullptr;
    ASSERT_EQ(hpdeopercons2(&lib, &h), c.rc) << c.libref << pendingtext();
    if (c.rc != 0) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_GT(proxyport, 0) << vs_->out();
    EXPECT_EQ(lib->consport, proxyport);
    const std::vector<int32_t> ids = alices(h);
    EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), 2u);  // the login connection and the library's own
    EXPECT_EQ(hpdeoperclose(h), 0);
  }
}

}  // namespace

namespace {

// The record-level proxy's console: two connections of alice listed by request 84, one of them killed by
// request 86 (its next request fails and the one after stops at the broken connection), and request 85 on
// a member whose name is 20 characters long.
TEST_F(RealOper, ProxyConsoleListsKillsAndUnlocks) {
  ASSERT_GT(operport_, 0);
  const long proxyport = hpstest::after(vs_->out(), "VORNRECL- Operator port IS  ");
  ASSERT_GT(proxyport, 0) << vs_->out();
  const std::string longname = "MONTHLY_SALES_REPORT";
  hpdom::mktable(*dir_ + "/d1", longname.c_str(), false, "alice");
  // Two clients of alice at the proxy, each with an engine of its own.
  hpde_anchor_t *anchors[2] = {};
  void *vectors[2] = {};
  hpde_lib_t *libs[2] = {};
  for (int i = 0; i < 2; i++) {
    xh_engblk_t block{};
    int32_t result = 0;
    block.result = &result;
    ASSERT_EQ(vorneng(12, &block), 0);
    anchors[i] = static_cast<hpde_anchor_t *>(block.anchor);
    vectors[i] = block.vector;
    hpde_conopt_t *o = parseopts(anchors[i], "HOST='127.0.0.1' SERV='" + std::to_string(ns_->port()) +
                                                 "' USER='alice' PASSWORD='Alice123' LOCKING=YES");
    ASSERT_NE(o, nullptr);
    opts_.push_back(o);
    const char *ref = i == 0 ? "RLA" : "RLB";
    ASSERT_EQ(assignlib(anchors[i], ref, "dom1", o), 0) << pendingtext() << all();
    libs[i] = hpdelibfind(anchors[i], ref);
    ASSERT_NE(libs[i], nullptr);
  }
  // An administrator's handle (logged in with the ACL-special right) and alice's own, each with a console on the proxy.
  hpde_conopt_t *ro = options("USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES");
  opts_.push_back(ro);
  ASSERT_EQ(assign("ROOTLIB", "dom2", ro), 0) << pendingtext() << all();
  hpde_ophdl_t *admin = nullptr, *own = nullptr, *acons = nullptr, *ocons = nullptr;
  ASSERT_EQ(hpdeoperopen(anchor_, "ROOTLIB", &admin, nullptr), 0) << pendingtext();
  ASSERT_EQ(hpdeoperopen(anchors[0], "RLA", &own, nullptr), 0) << pendingtext();
  ASSERT_EQ(hpdeopercons(admin, static_cast<int32_t>(proxyport), &acons), 0) << pendingtext();
  ASSERT_EQ(hpdeopercons(own, static_cast<int32_t>(proxyport), &ocons), 0) << pendingtext();

  // 84: the connections of both clients of alice (each client's login connection and its library's own).
  const std::vector<int32_t> ids = alices(acons);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), 4u);

  // 85 on the member of 20 characters: the proxy finds that member by its whole name (nobody holds a lock,
  // so nothing is released); a name cut to 8 characters names no member.
  EXPECT_EQ(hpcopunlock(ocons, longname.c_str(), 1, 2), 0) << pendingtext();
  EXPECT_EQ(hpcopunlock(ocons, longname.c_str(), 1, 1), 0) << pendingtext();
  EXPECT_EQ(hpcopunlock(ocons, longname.substr(0, 8).c_str(), 1, 2), HPDE_RC_FAILED);
  pendingtext();

  // 86: connections killed in listing order until a client's library request fails.
  int failed = -1;
  for (size_t k = 0; k < ids.size() && failed < 0; k++) {
    EXPECT_EQ(hpcopkill(acons, ids[k], 2), 0) << pendingtext();
    for (int i = 0; i < 2 && failed < 0; i++) {
      hpde_librec_t rec{nullptr, libs[i]};
      hpde_dir_t *d = nullptr;
      if (hpcdedop(nullptr, &rec, &d) == HPDE_RC_DIROPEN) {
        EXPECT_EQ(hpcdecls(d), 0);
      } else {
        failed = i;
      }
    }
  }
  ASSERT_GE(failed, 0) << "no client lost its connection";
  pendingtext();
  hpde_librec_t rec{nullptr, libs[failed]};
  hpde_dir_t *d = nullptr;
  EXPECT_EQ(hpcdedop(nullptr, &rec, &d), HPDE_RC_FAILED);
  EXPECT_EQ(pendingtext(), "VORN_ERROR: The server has disconnected.");
  // The other client goes on.
  hpde_librec_t other{nullptr, libs[1 - failed]};
  ASSERT_EQ(hpcdedop(nullptr, &other, &d), HPDE_RC_DIROPEN) << pendingtext();
  EXPECT_EQ(hpcdecls(d), 0);

  for (hpde_ophdl_t *h : {acons, ocons, admin, own}) EXPECT_EQ(hpdeoperclose(h), 0);
  for (int i = 0; i < 2; i++) {
    hpdeterm(anchors[i]);
    xmfree(XM_POOL_PROCESS, vectors[i], -1);
  }
}

// 86 between two client processes: a client in a process of its own (this test program run again, see
// RealOperClient below) assigns a library at the record-level proxy and waits; the administrator's console
// lists that client's connections (84) and kills them (86); the client's next request then fails, every
// later one with "The server has disconnected.", and the administrator's own connection goes on.
TEST_F(RealOper, KillEndsAnotherProcessesConnection) {
  ASSERT_GT(operport_, 0);
  const long proxyport = hpstest::after(vs_->out(), "VORNRECL- Operator port IS  ");
  ASSERT_GT(proxyport, 0) << vs_->out();
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const std::string serv = std::to_string(ns_->port());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  hpstest::Proc client(self, {"--gtest_also_run_disabled_tests", "--gtest_filter=RealOperClient.DISABLED_AssignWaitAndRequest"},
                       {{"VORN_CLIENT_SERV", serv.c_str()}}, {{"go", go[0]}});
  close(go[0]);
  std::string out = client.waitout("CLIENT READY", 120);
  ASSERT_NE(out.find("CLIENT READY"), std::string::npos) << out;

  hpde_conopt_t *ro = options("USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES");
  opts_.push_back(ro);
  ASSERT_EQ(assign("ROOTLIB", "dom2", ro), 0) << pendingtext() << all();
  hpde_ophdl_t *admin = nullptr, *acons = nullptr;
  ASSERT_EQ(hpdeoperopen(anchor_, "ROOTLIB", &admin, nullptr), 0) << pendingtext();
  ASSERT_EQ(hpdeopercons(admin, static_cast<int32_t>(proxyport), &acons), 0) << pendingtext();
  // 84: the other process's connections at the proxy (its login connection and its library's own).
  const std::vector<int32_t> ids = alices(acons);
  ASSERT_EQ(ids.size(), 2u);
  for (int32_t id : ids) EXPECT_EQ(hpcopkill(acons, id, 2), 0) << pendingtext();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  EXPECT_EQ(client.wait(120), 0) << client.out();
  out = client.out();
  EXPECT_NE(out.find("CLIENT FIRST failed"), std::string::npos) << out;
  EXPECT_NE(out.find("CLIENT RESULT failed: VORN_ERROR: The server has disconnected."), std::string::npos) << out;
  // The administrator's console goes on: its listing still ends.
  alices(acons);
  for (hpde_ophdl_t *h : {acons, admin}) EXPECT_EQ(hpdeoperclose(h), 0);
}

}  // namespace

// The client process of RealOper.KillEndsAnotherProcessesConnection (run only by that test): assigns DOM1
// for alice at the record-level proxy through the name server on VORN_CLIENT_SERV, says "CLIENT READY",
// waits for a byte on its inherited handle "go", lists the library twice more and reports how that went.
TEST(RealOperClient, DISABLED_AssignWaitAndRequest) {
  const char *serv = std::getenv("VORN_CLIENT_SERV");
  ASSERT_NE(serv, nullptr);
  ASSERT_EQ(vvinit(), 0);
  ASSERT_EQ(hsgblinit(), 0);
  const int go = hsinhandle("go");
  ASSERT_GE(go, 0);
  std::vector<std::string> lines;
  xpsetsink(xpcurpcb(), collect, &lines);
  xh_engblk_t block{};
  int32_t result = 0;
  block.result = &result;
  ASSERT_EQ(vorneng(12, &block), 0);
  auto *anchor = static_cast<hpde_anchor_t *>(block.anchor);
  hpde_conopt_t *o =
      parseopts(anchor, std::string("HOST='127.0.0.1' SERV='") + serv + "' USER='alice' PASSWORD='Alice123' LOCKING=YES");
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(assignlib(anchor, "RLC", "dom1", o), 0) << pendingtext();
  hpde_lib_t *lib = hpdelibfind(anchor, "RLC");
  ASSERT_NE(lib, nullptr);
  std::printf("CLIENT READY\n");
  std::fflush(stdout);
  char b = 0;
  ASSERT_EQ(read(go, &b, 1), 1);
  // The first request meets the closed connection; every later one is refused as disconnected.
  for (const char *which : {"FIRST", "RESULT"}) {
    pendingtext();
    hpde_librec_t rec{nullptr, lib};
    hpde_dir_t *d = nullptr;
    hs_rc_t rc = hpcdedop(nullptr, &rec, &d);
    if (rc == HPDE_RC_DIROPEN) {
      std::printf("CLIENT %s listed\n", which);
      hpcdecls(d);
    } else {
      std::printf("CLIENT %s failed: %s\n", which, pendingtext().c_str());
    }
  }
  std::fflush(stdout);
  hpdeterm(anchor);
  xmfree(XM_POOL_PROCESS, block.vector, -1);
  hpdeconfree(o);
  xpsetsink(xpcurpcb(), nullptr, nullptr);
}

namespace {

// 'M': the command's output for an ACL-special operator (empty output: length 0); another user gets the
// supervisor's refusal as the output.
TEST_F(RealOper, CommandsOnTheServerNode) {
  ASSERT_GT(operport_, 0);
  hpde_conopt_t *o = options("USER='opadm' PASSWORD='Opadm123' ACLSPECIAL=YES");
  opts_.push_back(o);
  ASSERT_EQ(assign("MLIB", "dom2", o), 0) << pendingtext() << all();
  hpde_ophdl_t *h = nullptr;
  ASSERT_EQ(hpdeoperopen(anchor_, "MLIB", &h, nullptr), 0) << pendingtext();
  struct Case {
    std::string command;
    std::string output;
  } cases[] = {{"echo hello", "hello\n"}, {"true", ""}};
  for (const auto &c : cases) {
    char *out = nullptr;
    int32_t n = -1;
    ASSERT_EQ(hpcsosys(h, c.command.data(), static_cast<int32_t>(c.command.size()), &out, &n), 0) << pendingtext();
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.output) << c.command;
  }
  EXPECT_EQ(hpdeoperclose(h), 0);
  hpde_ophdl_t *a = open("MLIB2");
  ASSERT_NE(a, nullptr);
  char *out = nullptr;
  int32_t n = -1;
  ASSERT_EQ(hpcsosys(a, "echo hello", 10, &out, &n), 0) << pendingtext();
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "Must be ACL Special to execute VORNCMD ");
  EXPECT_EQ(hpdeoperclose(a), 0);
}

}  // namespace
