// The engine against a real supervisor (the fixture in realserver.h): two libraries on one login, a
// listing of an empty library and of 250 tables, deassigns, DISCONNECT=YES, a wrong password, an expired
// password changed at the login and the engine's termination with a library assigned.
#include "realserver.h"

namespace {

TEST_F(RealServer, TwoLibrariesOneLoginListingAndDisconnect) {
  const size_t before = count(vs_->out(), "created for VORN User alice");
  hpde_conopt_t *o1 = options("USER='alice' PASSWORD='Alice123' DISCONNECT=YES");
  hpde_conopt_t *o2 = options("USER='alice' PASSWORD='Alice123' DISCONNECT=YES");
  ASSERT_EQ(assign("LIB1", "dom1", o1), 0) << all() << pendingtext();
  ASSERT_EQ(assign("LIB2", "dom2", o2), 0) << all() << pendingtext();
  hpde_lib_t *l1 = hpdelibfind(anchor_, "LIB1"), *l2 = hpdelibfind(anchor_, "LIB2");
  ASSERT_NE(l1, nullptr);
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(l1->server, l2->server);
  EXPECT_EQ(l1->server->uses, 2);
  EXPECT_NE(std::string(l1->srvpath, l1->srvpathlen).find("/d1"), std::string::npos);
  EXPECT_EQ(l1->samemachine, 1);
  // One login for both: one data server started for the user.
  std::string log = hpstest::waitfor([] { return vs_->out(); }, "created for VORN User alice");
  EXPECT_EQ(count(log, "created for VORN User alice") - before, 1u) << log;

  // The empty library: the end after one batch.
  hpde_librec_t rec{nullptr, l2};
  hpde_dir_t *d = nullptr;
  ASSERT_EQ(hpcdedop(nullptr, &rec, &d), HPDE_RC_DIROPEN) << pendingtext();
  char name[32], type[8];
  EXPECT_EQ(hpcdedrd(d, name, type), HPDE_RC_DIREND) << pendingtext();
  EXPECT_EQ(hpcdecls(d), 0);

  // Re-assign by libref shares LIB1.
  ASSERT_EQ(assign("LIB3", "LIB1", nullptr, 1), 0);
  EXPECT_EQ(l1->server->uses, 3);
  EXPECT_EQ(hpchelda(anchor_, "LIB3"), 0);
  EXPECT_EQ(hpchelda(anchor_, "LIB1"), 0);
  EXPECT_EQ(count(all(), "has been disconnected"), 0u);
  EXPECT_EQ(hpchelda(anchor_, "LIB2"), 0) << pendingtext();
  EXPECT_EQ(count(all(), "User alice has been disconnected from the server at 127.0.0.1"), 1u) << all();
  EXPECT_EQ(anchor_->servers, nullptr);
  hpdeconfree(o1);
  hpdeconfree(o2);
}

// 250 tables come in batches of at most 100 entries: three requests, every table once, then the end.
TEST_F(RealServer, ListingOf250MembersInThreeBatches) {
  hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123'");
  ASSERT_EQ(assign("BIG", "dom3", o), 0) << all() << pendingtext();
  hpde_librec_t rec{nullptr, hpdelibfind(anchor_, "BIG")};
  ASSERT_NE(rec.lib, nullptr);
  hpde_dir_t *d = nullptr;
  ASSERT_EQ(hpcdedop(nullptr, &rec, &d), HPDE_RC_DIROPEN) << pendingtext();
  std::set<std::string> names;
  int batches = 0;
  char name[32], type[8];
  hs_rc_t rc;
  while ((rc = hpcdedrd(d, name, type)) == 0) {
    if (d->next == d->entries + HPDE_DIRENT) batches++;  // the first entry of a newly fetched batch
    EXPECT_EQ(std::string(type, 8), "DATA    ");
    names.insert(std::string(name, 32));
  }
  EXPECT_EQ(rc, HPDE_RC_DIREND) << pendingtext();
  EXPECT_EQ(names.size(), 250u);
  EXPECT_EQ(names.count(std::string("T249").append(28, ' ')), 1u);
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(hpcdecls(d), 0);
  EXPECT_EQ(hpchelda(anchor_, "BIG"), 0) << pendingtext();
  hpdeconfree(o);
}

TEST_F(RealServer, WrongPasswordIsRejected) {
  hpde_conopt_t *o = options("USER='alice' PASSWORD='Wrong999'");
  EXPECT_EQ(assign("BAD", "dom1", o), HPDE_RC_FAILED);
  EXPECT_NE(pendingtext().find("rejected the login of user alice"), std::string::npos) << all();
  EXPECT_EQ(hpdelibfind(anchor_, "BAD"), nullptr);
  hpdeconfree(o);
}

// An expired password changed at the login: the supervisor's change reply (header and its enciphered empty
// body) is read whole, so the greeting after it is read from its first byte and the assign goes on; the
// next login takes the new password.
TEST_F(RealServer, ExpiredPasswordChangedAtLogin) {
  hpde_conopt_t *o = options("USER='carol' PASSWORD='Carol123' PROMPT=YES NEWPASSWORD='Carol456' DISCONNECT=YES");
  ASSERT_EQ(assign("CLIB", "dom1", o), 0) << all() << pendingtext();
  EXPECT_NE(all().find("password was changed"), std::string::npos) << all();
  EXPECT_EQ(hpchelda(anchor_, "CLIB"), 0) << pendingtext();
  hpdeconfree(o);
  o = options("USER='carol' PASSWORD='Carol456' DISCONNECT=YES");
  ASSERT_EQ(assign("CLIB", "dom1", o), 0) << all() << pendingtext();
  EXPECT_EQ(hpchelda(anchor_, "CLIB"), 0) << pendingtext();
  hpdeconfree(o);
}

TEST_F(RealServer, TerminationWithALibraryAssigned) {
  hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123'");
  ASSERT_EQ(assign("TLIB", "dom1", o), 0) << all() << pendingtext();
  hpde_anchor_t *dead = anchor_;
  EXPECT_EQ(hpdeterm(anchor_), 0);
  anchor_ = nullptr;
  EXPECT_EQ(hpchelda(dead, "TLIB"), 0);  // frees only the handle (and its own connection)
  EXPECT_EQ(hpdelibfind(dead, "TLIB"), nullptr);
  hpdeconfree(o);
}

}  // namespace
