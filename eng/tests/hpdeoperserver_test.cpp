// The engine's operator requests against the real supervisor (the fixture in realserver.h): an operator
// handle on a library, ':' then '>' over a library without ACLs (the supervisor's "nothing matched"), an ACL
// added, listed and deleted, the user list of '&' deciphered, and a console handle on the user's own data
// server listing its connections with request 84.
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
    lib->server->operport = operport_;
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
  hpde_conuser_t u{};
  std::vector<std::string> users;
  hs_rc_t rc;
  for (int32_t first = 1; (rc = hpccon84(c, &u, first)) == 0; first = 0) users.emplace_back(u.user, 8);
  EXPECT_EQ(rc, 1) << pendingtext();
  EXPECT_EQ(users, (std::vector<std::string>{"ALICE   "}));
  EXPECT_EQ(hpdeoperclose(c), 0);
  EXPECT_EQ(hpdeoperclose(h), 0);
}

}  // namespace
