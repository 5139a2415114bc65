// Member and library requests against a scripted peer: exists, delete (with the catalog and
// multidimensional directories), rename of a catalog, truncate, the member messages of statuses 2548 and
// 2550, names refused before sending, the library information listing and a path assign; then exists,
// delete and the listing against a real data server.
#include <gtest/gtest.h>

#include "hpdecat.h"
#include "hpdelibreq.h"
#include "hpdereq.h"
#include "realserver.h"
#include "peerconn.h"

namespace {

using fakepeer::LITTLE;
using fakepeer::Peer;

// A reply with status 0. A severity above 0 may still stand beside it, as in ok(4, "a note"),
// where the call succeeds and the note is printed.
Bytes ok(uint32_t severity = 0, const std::string &msg = "") {
  return fakepeer::reply(143, fakepeer::msgblock(msg), 0, severity, LITTLE);
}
// With no body given the reply carries an empty message block. Anything a case wants after that
// block, such as the holder's text, it appends to a body of its own.
Bytes status(uint32_t st, uint32_t severity, const Bytes &body = fakepeer::msgblock("")) {
  return fakepeer::reply(143, body, st, severity, LITTLE);
}

// The library and server records are built by hand, so no assign goes over the wire and the first
// frame is the request under test. A test scripts and starts its peer, calls connect(), makes its
// requests and reads frames() last, because frames() closes the connection.
class MemReq : public ::testing::Test {
 protected:
  // The sink gathers printed lines in lines_, while text that is pending but not printed is read
  // through pendingtext() or pieces(). The bare call discards what an earlier test left pending.
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
  }
  // The sink holds the address of lines_, which dies with the fixture, so it has to be removed
  // here.
  void TearDown() override {
    closeconn();
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // Reached with conn_ still null at a test's first connect(), and also with a connection whose
  // socket frames() has already closed.
  void closeconn() {
    fakepeer::peerclose(conn_);
  }
  // The platform must have 8 characters, blank padded, since 8 bytes are copied whatever its
  // length. The path is measured here, so a test that changes path_ does so before this call. A
  // failed assertion leaves only this helper, not the test that called it.
  void connect(Peer &peer, const char *platform = "LNX     ", int32_t level = 52) {
    closeconn();
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, platform, 8);
    server_.uses = 1;
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.id = 42;
    lib_.level = level;
    lib_.srvpath = path_;
    lib_.srvpathlen = static_cast<int32_t>(std::strlen(path_));
  }
  // The name is a std::string so that a null byte inside it survives. Beyond 32 characters the
  // text is cut but namelen keeps the full length. The type must supply 8 bytes.
  hpde_ceopen_t desc(const std::string &name, const char *type8) {
    hpde_ceopen_t d{};
    std::memcpy(d.libref, "LIB     ", 8);
    d.lib = &lib_;
    d.namelen = static_cast<int16_t>(name.size());
    std::memset(d.name, ' ', 32);
    std::memcpy(d.name, name.data(), std::min<size_t>(name.size(), 32));
    std::memcpy(d.type, type8, 8);
    return d;
  }
  // The frames the peer received.
  std::vector<Bytes> frames(Peer &peer) {
    // Closing our end lets the peer's final recvall finish, so no request can be sent after this
    // until the next connect().
    hpdesockclose(conn_);
    std::vector<Bytes> out;
    // A request has at least a 12-byte header; shorter entries, such as a recvall that read
    // nothing, are not counted as frames.
    for (Bytes &f : peer.received())
      if (f.size() >= 12) out.push_back(f);
    return out;
  }
  // Header words are little-endian here but body words are big-endian. The length counts one
  // trailing byte that is not part of the path: /srv/lib/.CUBE1 has 15 characters and travels with
  // length 16. The length must therefore be at least 1.
  static std::string pathof(const Bytes &f) {
    const uint32_t n = fakepeer::get32(f.data() + 12, BIG);
    return std::string(f.begin() + 16, f.begin() + 16 + n - 1);
  }
  // Each piece comes with its own length, so trailing blanks as in "MEMBER  " are kept and can be
  // compared exactly.
  std::vector<std::string> pieces() {
    std::vector<std::string> out;
    const char *p;
    int32_t n;
    while (xpargnext(&p, &n) == 0) out.emplace_back(p, static_cast<size_t>(n));
    return out;
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  // Also the buffer that lib_.srvpath points to, not a copy.
  char path_[64] = "/srv/lib";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
};

// The status decides, not the severity: 1234 with severity 2 means no such member and its text
// "missing" is dropped, neither printed nor left pending, while status 0 with severity 4 succeeds
// and prints its note.
TEST_F(MemReq, Exists) {
  Peer peer;
  peer.accept().recvframe(LITTLE).send(status(1234, 2, fakepeer::msgblock("missing")));
  peer.recvframe(LITTLE).send(ok(4, "a note")).recvall();
  peer.start();
  connect(peer);
  hpde_ceopen_t d = desc("T1", "DATA    ");
  EXPECT_EQ(hpcdexis(nullptr, &d), HPDE_RC_NOMEMBER);
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(pieces().empty());
  EXPECT_EQ(hpcdexis(nullptr, &d), 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("a note"), std::string::npos);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 2u);
  // 56 bytes are the 12-byte header, the 4-byte library id, the 32-byte name and the 8-byte type.
  EXPECT_EQ(f[0].size(), 56u);
  EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 2u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 12, BIG), 42u);
  EXPECT_EQ(std::string(f[0].begin() + 16, f[0].begin() + 56), std::string("T1") + std::string(30, ' ') + "DATA    ");
}

// Deletes: the directory request after a catalog's or multidimensional member's delete (level 1 and up),
// nothing else for a table; an open catalog is refused without a request.
TEST_F(MemReq, DeleteSendsTheDirectoryRemoval) {
  struct Case {
    const char *type;
    int32_t level;
    std::vector<uint32_t> methods;
  } cases[] = {
      {"VORNTESB", 1, {6, 67}},
      {"VORNTESB", 0, {6}},
      {"CATALOG ", 52, {6, 67}},
      {"DATA    ", 52, {6}},
  };
  for (const Case &c : cases) {
    Peer peer;
    peer.accept();
    // One reply for each expected request; a further request would fall to recvall and show in the
    // frame count.
    for (size_t i = 0; i < c.methods.size(); i++) peer.recvframe(LITTLE).send(ok());
    peer.recvall();
    peer.start();
    connect(peer, "LNX     ", c.level);
    hpde_ceopen_t d = desc("CUBE1", c.type);
    EXPECT_EQ(hpcdedel(nullptr, &d), 0) << c.type << pendingtext();
    auto f = frames(peer);
    ASSERT_EQ(f.size(), c.methods.size()) << c.type;
    for (size_t i = 0; i < f.size(); i++) EXPECT_EQ(fakepeer::get32(f[i].data(), LITTLE), c.methods[i]);
    if (f.size() == 2) {
      EXPECT_EQ(pathof(f[1]), "/srv/lib/.CUBE1");
      // After the path come the library id and a zero word. The header's second word is the whole
      // frame's length: 12 for the header, 4 for the length word, n for the path and 8 for the two
      // words, so 24 + n, or 40 for this path.
      const uint32_t n = fakepeer::get32(f[1].data() + 12, BIG);
      EXPECT_EQ(fakepeer::get32(f[1].data() + 4, LITTLE), 24u + n);
      EXPECT_EQ(fakepeer::get32(f[1].data() + 16 + n, BIG), 42u);
      EXPECT_EQ(fakepeer::get32(f[1].data() + 20 + n, BIG), 0u);
    }
  }
}

TEST_F(MemReq, OpenCatalogAndBadNamesAreRefusedBeforeSending) {
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer);
  // A reference count of 1 on the library's catalog list is what makes CAT1 open. The rename is
  // refused as well, though its new name CAT2 is free.
  hpde_cat_t cat{};
  std::memcpy(cat.name, "CAT1    ", 8);
  cat.refs = 1;
  cat.lib = &lib_;
  lib_.catalogs = &cat;
  hpde_ceopen_t d = desc("CAT1", "CATALOG ");
  EXPECT_EQ(hpcdedel(nullptr, &d), HPDE_RC_CATOPEN);
  hpde_ceopen_t nd = desc("CAT2", "CATALOG ");
  EXPECT_EQ(hpcdernm(nullptr, &d, &nd), HPDE_RC_CATOPEN);
  // Unlinked so that the renames of CAT1 below are refused for the bad name and not for the open
  // catalog. The record is also a local that lib_ would outlive.
  lib_.catalogs = nullptr;
  // A catalog's name becomes part of a directory path on the server, as in /srv/lib/.CUBE1, so
  // slashes and double dots could lead elsewhere. The explicit length 3 keeps the null byte and
  // the B after it; a plain literal would give just "A".
  for (const std::string &name : {std::string("../X"), std::string("A/B"), std::string("A\0B", 3), std::string(".."), std::string("X..Y")}) {
    hpde_ceopen_t bad = desc(name, "CATALOG ");
    lines_.clear();
    EXPECT_EQ(hpcdedel(nullptr, &bad), HPDE_RC_FAILED) << name;
    EXPECT_NE(pendingtext().find("cannot name a member"), std::string::npos) << name;
    EXPECT_EQ(hpcdernm(nullptr, &d, &bad), HPDE_RC_FAILED) << name;
    pendingtext();
    EXPECT_EQ(hpcdernm(nullptr, &bad, &nd), HPDE_RC_FAILED) << name;
    // Drained so that the next name's text check cannot be met by this one's message.
    pendingtext();
  }
  EXPECT_TRUE(frames(peer).empty());
}

// The reply of delete, rename and truncate: member statuses, error mapping, warning.
TEST_F(MemReq, RepliesJudgedInOrder) {
  // The holder's text follows the message block as a big-endian length and that many characters.
  Bytes held = fakepeer::msgblock("");
  fakepeer::put32(held, 2, BIG);
  fakepeer::puttext(held, "17");
  Bytes longheld = fakepeer::msgblock("");
  fakepeer::put32(longheld, 100, BIG);
  fakepeer::puttext(longheld, std::string(100, 'x'));
  // A message block whose length word runs past the body (the largest word): no holder text.
  Bytes overlong;
  // The largest signed 32-bit value: adding even 1 to it overflows, so a bounds check that sums
  // offsets in that type would go wrong.
  fakepeer::put32(overlong, 0x7FFFFFFF, BIG);
  // The same holder "17" is reported for LNX but becomes N/A for NT, so the platform matters as
  // well as the status. A holder of 100 characters is cut to 44. Status 2550 refuses even with
  // severity 0. An empty third outside the in-use rows means that nothing may be left pending, the
  // warning's text included.
  struct Case {
    const char *platform;
    Bytes reply;
    hs_rc_t rc;
    std::string third;  // third piece of the member message, or the pending text
  } cases[] = {
      {"LNX     ", status(2548, 2, held), HPDE_RC_MEMINUSE, "process 17"},
      {"NT      ", status(2548, 2, held), HPDE_RC_MEMINUSE, "process N/A"},
      {"LNX     ", status(2548, 2, longheld), HPDE_RC_MEMINUSE, "process " + std::string(44, 'x')},
      {"LNX     ", status(2548, 2, overlong), HPDE_RC_MEMINUSE, "process "},
      {"LNX     ", status(2550, 0), HPDE_RC_MEMINUSE, "is in use by another user."},
      {"LNX     ", status(2104, 2), HPDE_RC_INUSE, ""},
      {"LNX     ", status(2549, 2), HPDE_RC_STATUS2549, ""},
      {"LNX     ", status(77, 2, fakepeer::msgblock("refused")), HPDE_RC_FAILED, "refused"},
      {"LNX     ", status(0, 1, fakepeer::msgblock("careful")), HPDE_RC_WARNED, ""},
      {"LNX     ", ok(), 0, ""},
  };
  // 0 deletes, 1 renames and 2 truncates. The members are tables, so no directory request follows
  // and one scripted reply is enough.
  for (int op = 0; op < 3; op++) {
    for (const Case &c : cases) {
      Peer peer;
      peer.accept().recvframe(LITTLE).send(c.reply).recvall();
      peer.start();
      connect(peer, c.platform);
      hpde_ceopen_t d = desc("T1", "DATA    "), nd = desc("T2", "DATA    ");
      lines_.clear();
      hs_rc_t rc = op == 0 ? hpcdedel(nullptr, &d) : op == 1 ? hpcdernm(nullptr, &d, &nd) : hpchetrunc(nullptr, &d);
      EXPECT_EQ(rc, c.rc) << op << " " << c.third;
      auto p = pieces();
      if (c.rc == HPDE_RC_MEMINUSE) {
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[0], "MEMBER  ");
        // The second piece is the first 80 bytes of the descriptor as they stand; a rename reports
        // the new name's descriptor, not the old one's.
        EXPECT_EQ(p[1], std::string(reinterpret_cast<const char *>(op == 1 ? &nd : &d), 80));
        EXPECT_EQ(p[2], c.third);
      } else if (!c.third.empty()) {
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0], c.third);
      } else {
        EXPECT_TRUE(p.empty());
      }
      EXPECT_TRUE(lines_.empty());  // success messages are not printed
      auto f = frames(peer);
      ASSERT_EQ(f.size(), 1u);
      // Indexed by op. The rename's frame is 40 bytes longer than the delete's, the size of a
      // second name and type (32 + 8).
      const uint32_t method[] = {6, 7, 97}, total[] = {56, 96, 92};
      EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), method[op]);
      EXPECT_EQ(f[0].size(), total[op]);
    }
  }
}

// A catalog renamed onto a directory that exists: (2,226) with its path, no rename sent. Otherwise the
// rename and then the directory's rename.
TEST_F(MemReq, CatalogRename) {
  {
    Peer peer;
    // Status 1 to the directory query (method 69) means the directory is there; status 0, as in
    // the second half, lets the rename go on.
    peer.accept().recvframe(LITTLE).send(status(1, 0)).recvall();
    peer.start();
    connect(peer);
    hpde_ceopen_t od = desc("OLD", "CATALOG "), nd = desc("NEW", "CATALOG ");
    EXPECT_EQ(hpcdernm(nullptr, &od, &nd), HPDE_RC_FAILED);
    EXPECT_NE(pendingtext().find("/srv/lib/.NEW"), std::string::npos);
    auto f = frames(peer);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 69u);
  }
  Peer peer;
  peer.accept().recvframe(LITTLE).send(status(0, 0)).recvframe(LITTLE).send(ok()).recvframe(LITTLE).send(ok());
  peer.recvall().start();
  // With a trailing slash the expected paths stay the same: the slash is not doubled. It is set
  // before connect(), which measures the path.
  std::strcpy(path_, "/srv/lib/");
  connect(peer);
  hpde_ceopen_t od = desc("OLD", "CATALOG "), nd = desc("NEW", "CATALOG ");
  EXPECT_EQ(hpcdernm(nullptr, &od, &nd), 0) << pendingtext();
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(fakepeer::get32(f[1].data(), LITTLE), 7u);
  EXPECT_EQ(fakepeer::get32(f[2].data(), LITTLE), 68u);
  EXPECT_EQ(pathof(f[2]), "/srv/lib/.OLD");
  // Two counted texts follow each other. /srv/lib/.OLD gives l1 = 14, so the second length is at
  // 30 and its text starts at 34.
  const uint32_t l1 = fakepeer::get32(f[2].data() + 12, BIG);
  const uint32_t l2 = fakepeer::get32(f[2].data() + 16 + l1, BIG);
  EXPECT_EQ(std::string(f[2].begin() + 20 + l1, f[2].begin() + 20 + l1 + l2 - 1), "/srv/lib/.NEW");
}

// The listing is made from the local records and the connection; the peer has no reply scripted.
TEST_F(MemReq, LibraryInformation) {
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer);
  char meta[] = "/m", data[] = "/d/data";
  lib_.metapath = meta;
  lib_.metalen = 2;
  lib_.datapath = data;
  lib_.datalen = 7;
  lib_.freekb = 123456;
  hpde_libref_t rec{};
  rec.lib = &lib_;
  hpde_libinfo_t *li = nullptr;
  ASSERT_EQ(hpdelibinfo(nullptr, &rec, &li), 0);
  ASSERT_EQ(li->count, 8);
  auto name = [&](int i) { return std::string(li->entry[i].name, static_cast<size_t>(li->entry[i].namelen)); };
  auto value = [&](int i) { return std::string(li->entry[i].value, static_cast<size_t>(li->entry[i].valuelen)); };
  const char *names[] = {"Local Host Name", "Local Host IP addr", "Server Hostname", "Server IP addr",
                         "Server Portno",   "Free Space (Kbytes)", "Metapath",       "Datapath"};
  // The order of the entries is fixed. The two local host values depend on the machine, so only
  // their names are compared.
  for (int i = 0; i < 8; i++) EXPECT_EQ(name(i), names[i]);
  EXPECT_EQ(value(2), "127.0.0.1");
  EXPECT_EQ(value(3), "127.0.0.1");
  EXPECT_EQ(value(4), std::to_string(peer.port()));
  // The number is right-aligned in 12 columns.
  EXPECT_EQ(value(5), "      123456");
  EXPECT_EQ(value(7), "/d/data");
  EXPECT_EQ(hpdefreeobj(li), 0);
  EXPECT_EQ(hpdefreeobj(nullptr), 0);
  // Called only to close the connection, so that the peer's recvall ends.
  frames(peer);
}

// A path assign sends YHELAS of the path's length + 200 bytes on the library's connection; the new handle
// shares the server record and is found and ended by the library deassign.
TEST_F(MemReq, PathAssign) {
  // The reply body holds the new library's id and the path. This length, 14, is exactly the
  // path's, without the extra byte that paths in requests count.
  Bytes r = fakepeer::msgblock("");
  fakepeer::put32(r, 77, BIG);
  fakepeer::put32(r, 14, BIG);
  fakepeer::puttext(r, "/srv/lib/.SUB1");
  Peer peer;
  peer.accept().recvframe(LITTLE).send(fakepeer::reply(1, r, 0, 0, LITTLE));
  peer.recvframe(LITTLE).send(ok()).recvall().start();
  connect(peer);
  hpde_anchor_t anchor{};
  lib_.anchor = &anchor;
  hpde_lib_t *sub = nullptr;
  char *path = nullptr;
  int32_t plen = 0;
  char member[33] = "SUB1                            ";
  ASSERT_EQ(hpdepathasgn(&lib_, "SUBLIB  ", member, &path, &plen, 1, &sub), 0) << pendingtext();
  EXPECT_EQ(std::string(path, static_cast<size_t>(plen)), "/srv/lib/.SUB1");
  EXPECT_EQ(sub->id, 77);
  // The new handle adds a use to the shared record, and the deassign below takes it back to the
  // fixture's own 1.
  EXPECT_EQ(server_.uses, 2);
  // One lookup takes the anchor and an unpadded name, the other the list itself and a name padded
  // to 8.
  EXPECT_EQ(hpdelibfind(&anchor, "SUBLIB"), sub);
  EXPECT_EQ(hpdefindlib(anchor.libs, "SUBLIB  "), sub);
  EXPECT_EQ(hpdefindlib(anchor.libs, "OTHER   "), nullptr);
  EXPECT_EQ(hpchelda(&anchor, "SUBLIB"), 0) << pendingtext();
  EXPECT_EQ(server_.uses, 1);
  EXPECT_EQ(hpdelibfind(&anchor, "SUBLIB"), nullptr);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 0u);
  EXPECT_EQ(f[0].size(), 14u + 200u);
  EXPECT_EQ(std::string(f[0].begin() + 12, f[0].begin() + 20), "SUBLIB  ");
  EXPECT_EQ(fakepeer::get32(f[1].data(), LITTLE), 1u);  // the deassign
}

class MemReqServer : public RealServer {
 protected:
  // Hides the base's function of the same name, so that one is called explicitly, and first,
  // because dir_ is used right after it.
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    for (const char *t : {"KEEP", "GONE"}) hpdom::mktable(*dir_ + "/d4", t, false, "alice");
  }
};

TEST_F(MemReqServer, ExistsDeleteAndInformation) {
  hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123'");
  ASSERT_EQ(assign("MLIB", "dom4", o), 0) << all() << pendingtext();
  hpde_lib_t *lib = hpdelibfind(anchor_, "MLIB");
  ASSERT_NE(lib, nullptr);
  // Unlike desc(), this does not cut the name, which must fit in 32 bytes.
  auto d = [&](const char *name) {
    hpde_ceopen_t r{};
    std::memcpy(r.libref, "MLIB    ", 8);
    r.lib = lib;
    r.namelen = static_cast<int16_t>(std::strlen(name));
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name, std::strlen(name));
    std::memcpy(r.type, "DATA    ", 8);
    return r;
  };
  hpde_ceopen_t keep = d("KEEP"), gone = d("GONE"), none = d("NONE");
  EXPECT_EQ(hpcdexis(nullptr, &keep), 0) << pendingtext();
  EXPECT_EQ(hpcdexis(nullptr, &none), HPDE_RC_NOMEMBER);
  EXPECT_EQ(hpcdedel(nullptr, &gone), 0) << pendingtext();
  EXPECT_EQ(hpcdexis(nullptr, &gone), HPDE_RC_NOMEMBER);
  // Only failure is required here, not a particular code; the text it leaves is then discarded.
  EXPECT_NE(hpcdedel(nullptr, &none), 0);
  pendingtext();
  hpde_libref_t rec{};
  rec.lib = lib;
  hpde_libinfo_t *li = nullptr;
  ASSERT_EQ(hpdelibinfo(nullptr, &rec, &li), 0);
  // At least the six entries before the two paths; the port keeps index 4 either way.
  EXPECT_GE(li->count, 6);
  EXPECT_EQ(std::string(li->entry[4].value, static_cast<size_t>(li->entry[4].valuelen)),
            std::to_string(lib->conn->port));
  hpdefreeobj(li);
  EXPECT_EQ(hpchelda(anchor_, "MLIB"), 0) << pendingtext();
  hpdeconfree(o);
}

}  // namespace
