// Cluster requests against the fake peer: the golden frame of every operation, the success messages with
// the cluster name, the server's note, member-in-use errors as message (2,139), other errors as the server's
// text, refused operation bits and a broken connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakepeer.h"
#include "hpcclust.h"
#include "hpdemem.h"
#include "hpdereq.h"
#include "hsmem.h"
#include "vvgcb.h"
#include "xpprint.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;

// The sink registered in SetUp; `user` is the fixture's `lines_`. It drops the first byte of each
// printed line, so expected lines start at "VORN_NOTE", and it needs a `length` of at least 1
// because `length - 1` is converted to size_t.
void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

// Reading drains: pieces are joined without a separator until xpargnext returns nonzero, so a
// second call returns only what was left since the first. `run` uses it just to discard old text.
std::string pendingtext() {
  std::string all;
  const char *p;
  int32_t n;
  while (xpargnext(&p, &n) == 0) all.append(p, static_cast<size_t>(n));
  return all;
}

// Makes a fixed-width name field: "SALES" with n = 32 gets 27 blanks. A name longer than n would
// be cut, since resize works both ways.
std::string pad(const std::string &s, size_t n) {
  std::string t = s;
  t.resize(n, ' ');
  return t;
}

// A golden frame: little-endian header (method, total, "METH") and the body pieces.
struct Frame {
  Bytes b;
  // The total length is written as 0 and holds its place at bytes 4 to 7 until `done` knows the
  // size.
  explicit Frame(uint32_t method) {
    fakepeer::put32(b, method, LITTLE);
    fakepeer::put32(b, 0, LITTLE);
    fakepeer::puttext(b, "METH");
  }
  // Body words are big-endian, unlike the little-endian header words, so the two must not share
  // one helper.
  Frame &w(uint32_t v) {
    fakepeer::put32(b, v, BIG);
    return *this;
  }
  Frame &t(const std::string &s) {
    fakepeer::puttext(b, s);
    return *this;
  }
  Frame &z(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // Patches the total into a copy, low byte first, and counts the 12 header bytes too.
  // Frame(94).w(42).t(kClu) is 12 + 4 + 32 = 48 bytes, so bytes 4 to 7 become 30 00 00 00 in hex.
  Bytes done() {
    Bytes r = b;
    const auto n = static_cast<uint32_t>(r.size());
    for (int i = 0; i < 4; i++) r[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    return r;
  }
};

// With an empty note the client has to word the success message itself; a nonempty note is
// expected to be printed in its place.
Bytes ok(const std::string &note = "") { return fakepeer::reply(200, fakepeer::msgblock(note), 0, 0, LITTLE); }
Bytes err(uint32_t status, const std::string &text) {
  return fakepeer::reply(200, fakepeer::msgblock(text), status, 2, LITTLE);
}

// The names are passed as bare pointers to 32-byte fields, hence the padding. `kLong` fills its
// field without a blank, so a search for the end of the name has to stop at the width.
const std::string kClu = pad("SALES", 32), kMem = pad("SALES2024", 32), kLong(32, 'C');

// Holds the chain a request walks: `rec_` points to `lib_`, which points to `server_` and the
// current `conn_`. `run` makes a fresh peer and connection for its call, while the test of refused
// calls uses `connect` directly and keeps one connection for all its calls.
class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
  }
  // Closes a connection that a failed assertion may have left open, and unhooks the sink because
  // it points into `lines_`, which dies with the fixture.
  void TearDown() override {
    closeconn();
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  void connect(Peer &peer) {
    // A member, not a local, because the connection keeps a pointer into this string's buffer.
    service_ = peer.service();
    conn_ = static_cast<hpde_conn_t *>(hpdepalloc(sizeof(hpde_conn_t)));
    conn_->host = host_;
    // Must match the size of `host_`.
    conn_->hostmax = 128;
    conn_->service = service_.data();
    conn_->bufflags = 3;
    conn_->rcvmode = HPDE_RM_LENGTH;
    ASSERT_EQ(hpdesockopen(conn_), 0);
    std::memcpy(server_.platform, "LNX     ", 8);
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.id = 42;
    lib_.level = 52;
    rec_.lib = &lib_;
  }
  // Resetting the pointer makes a repeated call harmless: `run` or the test closes first, and
  // TearDown calls this again.
  void closeconn() {
    if (conn_ != nullptr) {
      hpdesockclose(conn_);
      hpdepfree(conn_);
      conn_ = nullptr;
    }
  }
  // Runs one call against a peer that answers its one request with `answer`: the frame received.
  Bytes run(const std::function<hs_rc_t()> &call, const Bytes &answer, hs_rc_t *rc) {
    Peer peer;
    peer.accept().recvframe(LITTLE).send(answer).recvall();
    peer.start();
    connect(peer);
    // Leftovers of an earlier case go before the call, so that whatever is printed or pending
    // afterwards belongs to this call. The caller reads both after `run` returns.
    lines_.clear();
    pendingtext();
    *rc = call();
    // Closed before the frames are collected, as the last step of the peer's script still reads
    // from this connection.
    closeconn();
    auto got = peer.received();
    return got.empty() ? Bytes{} : got[0];
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
  hpde_librec_t rec_{};
};

// Sets just the tag, the slot limit and the option bits that the create calls are tested with.
hpde_dsopt_t *dsopt(int64_t maxslot, uint32_t flags) {
  auto *o = static_cast<hpde_dsopt_t *>(hpdepalloc(sizeof(hpde_dsopt_t)));
  std::memcpy(o->tag, "HPDS", 4);
  o->maxslot = maxslot;
  o->flags = flags;
  return o;
}

TEST_F(Cluster, GoldenFramesAndSuccessMessages) {
  // The explicit length keeps the embedded NULs: two entries of 10 characters and a NUL make 22
  // bytes, which the grid frames state as the words 2 and 22. An entry starting with an octal
  // digit would merge with the \0 before it.
  const std::string list("node1:5000\0node2:5000\0", 22);
  struct Case {
    const char *what;
    std::function<hs_rc_t(hpde_librec_t *)> call;
    Bytes frame;
    std::string line;
  } cases[] = {
      {"create without options: maximum slots -1, option bits 0",
       [](hpde_librec_t *r) { return hpcclust(r, kClu.data(), kMem.data(), HPDE_CL_CREATE, nullptr); },
       Frame(100).w(42).t(kClu).w(0xFFFFFFFF).w(32).t(kMem).w(0).done(), "VORN_NOTE: Cluster SALES was created."},
      {"create with 12 slots and both option bits",
       [](hpde_librec_t *r) {
         // Create wins over add when both bits are set: the frame is method 100, not 95. The cases
         // below likewise expect add and delete to win over undo.
         return hpcclust(r, kClu.data(), kMem.data(), HPDE_CL_CREATE | HPDE_CL_ADD,
                         dsopt(12, HPDE_DS_NOUNIQUEINDEX | HPDE_DS_DELETE));
       },
       Frame(100).w(42).t(kClu).w(12).w(32).t(kMem).w(9).done(),
       "VORN_NOTE: Cluster SALES was created with at most 12 member slots."},
      {"add", [](hpde_librec_t *r) { return hpcclust(r, kClu.data(), kMem.data(), HPDE_CL_ADD | HPDE_CL_UNDO, nullptr); },
       Frame(95).w(42).t(kClu).w(32).t(kMem).done(), "VORN_NOTE: A member was added to cluster SALES."},
      {"delete counts the member name's NUL",
       [](hpde_librec_t *r) { return hpcclust(r, kClu.data(), kMem.data(), HPDE_CL_DELETE | HPDE_CL_UNDO, nullptr); },
       Frame(116).w(42).t(kClu).w(1).w(10).t("SALES2024").z(1).done(),
       "VORN_NOTE: A member was deleted from cluster SALES."},
      {"undo", [](hpde_librec_t *r) { return hpcclust(r, kClu.data(), kMem.data(), HPDE_CL_UNDO, nullptr); },
       Frame(94).w(42).t(kClu).done(), "VORN_NOTE: The last change of cluster SALES was undone."},
      {"a cluster name without blanks is reported whole",
       [](hpde_librec_t *r) { return hpcclust(r, kLong.data(), kMem.data(), HPDE_CL_UNDO, nullptr); },
       Frame(94).w(42).t(kLong).done(), "VORN_NOTE: The last change of cluster " + kLong + " was undone."},
      {"grid create, mode 1: two words before the name, list entries counted by their NULs",
       [&list](hpde_librec_t *r) {
         // The slot limit of 5 appears nowhere in the expected frame; a grid create with options
         // has the same layout as the one without them.
         return hpcclgrd(r, kClu.data(), kMem.data(), list.data(), static_cast<int32_t>(list.size()), 1,
                         dsopt(5, 0), nullptr);
       },
       Frame(106).w(42).w(0).w(1).t(kClu).w(1).t(kMem).w(2).w(22).t(list).z(32).done(),
       "VORN_NOTE: Grid cluster SALES was created."},
      {"grid create, mode 2",
       [&list](hpde_librec_t *r) {
         // Only the mode word differs from the frame before, but the success message changes with
         // it.
         return hpcclgrd(r, kClu.data(), kMem.data(), list.data(), static_cast<int32_t>(list.size()), 2, nullptr,
                         nullptr);
       },
       Frame(106).w(42).w(0).w(2).t(kClu).w(1).t(kMem).w(2).w(22).t(list).z(32).done(),
       "VORN_NOTE: Grid cluster SALES was created on the listed servers."},
      {"grid delete",
       [](hpde_librec_t *r) { return hpcclgrd(r, kClu.data(), kMem.data(), nullptr, 0, 8, nullptr, nullptr); },
       Frame(109).w(42).t(kClu).w(1).w(10).t("SALES2024").z(1).done(),
       "VORN_NOTE: A member was deleted from grid cluster SALES."},
      {"grid undo", [](hpde_librec_t *r) { return hpcclgrd(r, kClu.data(), kMem.data(), nullptr, 0, 4, nullptr, nullptr); },
       Frame(107).w(42).t(kClu).done(), "VORN_NOTE: The last change of grid cluster SALES was undone."},
      {"member replacement: both names up to their first blank, NULs counted",
       [](hpde_librec_t *r) { return hpcrepcl(r, kClu.data(), "OLD1 xx", "NEWMEMBER", 0x10); },
       Frame(119).w(42).t(kClu).w(1).w(5).t("OLD1").z(1).w(10).t("NEWMEMBER").z(1).done(),
       "VORN_NOTE: A member of cluster SALES was replaced."},
  };
  for (const auto &c : cases) {
    hs_rc_t rc = -1;
    Bytes got = run([&] { return c.call(&rec_); }, ok(), &rc);
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_EQ(got, c.frame) << c.what;
    // Asserted, not just expected, because the next check indexes the first line.
    ASSERT_EQ(lines_.size(), 1u) << c.what;
    EXPECT_EQ(lines_[0], c.line) << c.what;
  }
}

// Each case sends the same undo request, so the differences come from the reply alone. A note is
// printed at once, whereas an error prints nothing and stays pending.
TEST_F(Cluster, RepliesAsMessageLines) {
  struct Case {
    const char *what;
    Bytes answer;
    hs_rc_t rc;
    std::string line;     // printed
    std::string pending;  // left as the pending message
  } cases[] = {
      {"the server's note replaces the success message", ok("cluster SALES has 3 members"), 0,
       "VORN_NOTE: cluster SALES has 3 members", ""},
      {"member in use (2548)", err(2548, "1234"), HPDE_RC_FAILED, "", "VORN_ERROR: A member of the cluster is in use: 1234"},
      {"member in use (2550)", err(2550, "77"), HPDE_RC_FAILED, "", "VORN_ERROR: A member of the cluster is in use: 77"},
      {"another error: the server's text", err(1234, "SALES is not a cluster"), HPDE_RC_FAILED, "",
       "SALES is not a cluster"},
      {"a text length beyond the body is cut to the body", fakepeer::reply(200, [] {
         Bytes b;
         // The length word claims 9999 bytes but 5 follow; the expected text is those 5.
         fakepeer::put32(b, 9999, BIG);
         fakepeer::puttext(b, "short");
         return b;
       }(), 7, 2, LITTLE), HPDE_RC_FAILED, "", "short"},
  };
  for (const auto &c : cases) {
    hs_rc_t rc = -1;
    run([&] { return hpcclust(&rec_, kClu.data(), kMem.data(), HPDE_CL_UNDO, nullptr); }, c.answer, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    if (c.line.empty()) {
      EXPECT_TRUE(lines_.empty()) << c.what;
    } else {
      ASSERT_EQ(lines_.size(), 1u) << c.what;
      EXPECT_EQ(lines_[0], c.line) << c.what;
    }
    // Checked for successes too: a printed note must not be left pending as well.
    EXPECT_EQ(pendingtext(), c.pending) << c.what;
  }
}

TEST_F(Cluster, RefusedBeforeAnyRequest) {
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer);
  // No operation bit (slots 123, 126) or no replacement bit (127): refused without a message.
  EXPECT_EQ(hpcclust(&rec_, kClu.data(), kMem.data(), 0x20, nullptr), HPDE_RC_FAILED);
  // 0x10 is the bit that hpcrepcl accepts in the golden frames, yet here it names no grid
  // operation. The next call turns this round with 0x0F, all the lower bits without 0x10.
  EXPECT_EQ(hpcclgrd(&rec_, kClu.data(), kMem.data(), nullptr, 0, 0x10, dsopt(1, 0), nullptr), HPDE_RC_FAILED);
  EXPECT_EQ(hpcrepcl(&rec_, kClu.data(), "A", "B", 0x0F), HPDE_RC_FAILED);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(pendingtext(), "");
  // A broken request connection: (2,79), nothing sent.
  conn_->eos = 1;
  // Undo is a valid operation, so the end-of-stream mark is the only reason for this refusal.
  EXPECT_EQ(hpcclust(&rec_, kClu.data(), kMem.data(), HPDE_CL_UNDO, nullptr), HPDE_RC_FAILED);
  EXPECT_EQ(pendingtext(), "VORN_ERROR: The server has disconnected.");
  closeconn();
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  // The peer's single read step yields one entry, and its being empty shows that none of the four
  // calls sent a byte.
  EXPECT_TRUE(got[0].empty());
}

}  // namespace
