// Column requests against a scripted peer: the column records of a definition (with and without a label,
// the MINMAX mark whatever the name's case), the pipelined definition taking the server's layout, the kept
// column pairs and the server's refusal, the grid information and its malformed replies, and the column
// descriptions with their one-byte length.
#include <gtest/gtest.h>

#include "datran.h"
#include "hpcve.h"
#include "hpdememb.h"
#include "hpdereq.h"
#include "realserver.h"
#include "peerconn.h"

namespace {

using fakepeer::LITTLE;
using fakepeer::Peer;

Bytes layout(int32_t reclen, int32_t offset, uint32_t st = 0, uint32_t sev = 0) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(reclen), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(offset), BIG);
  return fakepeer::reply(137, b, st, sev, LITTLE);
}

// A host column entry: name, label, offset (the int64 after the attribute word), length, type byte.
hpde_col_t column(const char *name, const char *label, int64_t offset, int32_t length, unsigned char type) {
  hpde_col_t c{};
  c.name = const_cast<char *>(name);
  c.namelen = static_cast<int16_t>(std::strlen(name));
  if (label != nullptr) {
    c.label = const_cast<char *>(label);
    c.labellen = static_cast<int16_t>(std::strlen(label));
  }
  c.attr = 0x11223344;
  c.offset = offset;
  c.length = length;
  c.flag[0] = type;
  c.flag[1] = 0xB1;
  c.flag[2] = 0xB2;
  c.flag[3] = 0xB3;
  c.pos = 5;
  c.aw[0] = 1, c.aw[1] = 2, c.aw[2] = 3, c.aw[3] = 4;
  std::memset(c.desc, 'F', sizeof c.desc);
  std::memset(c.raw, 'I', sizeof c.raw);
  return c;
}

class Columns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
  }
  void TearDown() override {
    if (mem_.cols != nullptr) xmfree(XM_POOL_PROCESS, mem_.cols, -1);
    if (conn_ != nullptr) {
      hpdesockclose(conn_);
      xmfree(XM_POOL_PROCESS, conn_, -1);
    }
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // The member's three columns (X character 20 at 0, Y number 4 at 20, Z number 8 at 24; rows of 32 bytes, 10 a
  // block), copied into `host` as the host describes them.
  void three_columns(hpde_col_t (&host)[3]) {
    host[0] = column("X", nullptr, 0, 20, 2);
    host[1] = column("Y", nullptr, 20, 4, 1);
    host[2] = column("Z", nullptr, 24, 8, 1);
    mem_.cols = static_cast<hpde_col_t *>(xmalloc(XM_POOL_PROCESS, sizeof host, XM_ZERO));
    std::memcpy(mem_.cols, host, sizeof host);
    attr_.ncols = 3;
    mem_.reclen = 32;
    mem_.blkfactor = 10;
  }
  void open(Peer &peer) {
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, "LNX     ", 8);
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.level = 52;
    mem_.lib = &lib_;
    mem_.conn = conn_;
    mem_.memid = 9;
    mem_.attr = &attr_;
    mem_.rply = &rply_;
    mem_.mode = 4;
  }
  std::vector<Bytes> frames(Peer &peer) {
    hpdesockclose(conn_);
    std::vector<Bytes> out;
    for (const Bytes &f : peer.received())
      if (f.size() >= 12) out.push_back(f);
    return out;
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
  hpde_memattr_t attr_{};
  hpde_openrply_t rply_{};
  hpde_mem_t mem_{};
};

// One request per column, one reply after each: the record's fields, 199 bytes plus the label, the MINMAX
// mark for a name the data set options list in another case; a count of 0 sends nothing.
TEST_F(Columns, DefineSendsOneRecordAColumn) {
  Peer peer;
  peer.accept().recvframe(LITTLE).send(layout(0, 0)).recvframe(LITTLE).send(layout(0, 0)).recvall();
  peer.start();
  open(peer);
  hpde_dsopt_t ds{};
  hpde_namenode_t node{};
  std::memset(node.name, ' ', 32);
  std::memcpy(node.name, "AGE", 3);
  ds.minmax = &node;
  ds.minmaxcount = 1;
  mem_.dsopt = &ds;
  hpde_col_t a = column("name", "The name", 8, 20, 2), b = column("Age", nullptr, 0, 8, 1);
  hpde_col_t *cols[2] = {&a, &b};
  int32_t reclen = 28;
  ASSERT_EQ(hpcvedef(&mem_, cols, 2, &reclen), 0);
  EXPECT_EQ(int32_t{attr_.ncols}, 2);
  EXPECT_EQ(reclen, 28);
  EXPECT_EQ(mem_.reclen, 28);
  EXPECT_EQ(mem_.cols[1].length, 8);
  // Nothing to define: no request, no columns.
  int32_t r0 = 0;
  ASSERT_EQ(hpcvedef(&mem_, cols, 0, &r0), 0);
  EXPECT_EQ(int32_t{attr_.ncols}, 0);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 2u);
  const size_t L = 8;
  ASSERT_EQ(f[0].size(), 199 + L);
  ASSERT_EQ(f[1].size(), 199u);
  const uint8_t *p = f[0].data();
  EXPECT_EQ(fakepeer::get32(p, LITTLE), 9u);
  EXPECT_EQ(fakepeer::get32(p + 12, BIG), 9u);
  EXPECT_EQ(fakepeer::get32(p + 16, BIG), 28u);
  EXPECT_EQ(fakepeer::get32(p + 20, BIG), 2u);
  EXPECT_EQ(fakepeer::get32(p + 24, BIG), 1u);
  EXPECT_EQ(fakepeer::get32(f[1].data() + 24, BIG), 2u);
  EXPECT_EQ(std::string(p + 28, p + 64), "    name                            ");
  const uint8_t flags8[8] = {2, 0, 0xB2, 0, 0, 0xB1, 0xB3, 0};
  EXPECT_EQ(0, std::memcmp(p + 64, flags8, 8));
  EXPECT_EQ(fakepeer::get32(p + 72, BIG), L);
  EXPECT_EQ(std::string(p + 76, p + 76 + L), "The name");
  p += L;
  EXPECT_EQ(fakepeer::get32(p + 76, BIG), 0x11223344u);
  EXPECT_EQ(fakepeer::get32(p + 80, BIG), 8u);
  EXPECT_EQ(p[84] << 8 | p[85], 20);
  EXPECT_EQ(fakepeer::get32(p + 86, BIG), 5u);
  EXPECT_EQ(std::string(p + 90, p + 122), std::string(32, 'F'));
  EXPECT_EQ(p[122] << 8 | p[123], 1);
  EXPECT_EQ(std::string(p + 126, p + 158), std::string(32, 'I'));
  EXPECT_EQ(p[160] << 8 | p[161], 4);
  EXPECT_EQ(fakepeer::get32(p + 162, BIG), 0u);                  // "name" is not a MINMAX column
  EXPECT_EQ(fakepeer::get32(f[1].data() + 162, BIG), 1u);        // "Age" is, as "AGE"
  for (size_t k = 166; k < 199; ++k) EXPECT_EQ(p[k], 0) << k;
}

// The replies of a definition: acknowledgements (record length 0) leave the host's layout; a server that lays
// the row out itself sends, after the last column's record, one reply a column with its record length and
// the column's offset, which go into the host's and the member's entries. All of them are read, record by
// record or pipelined (open mode 0x100000: every record first), so that none is left for a later request.
TEST_F(Columns, DefinitionTakesTheServersLayout) {
  struct Case {
    bool pipelined, aligned;
    std::vector<int64_t> offsets;
    int32_t reclen;
  } cases[] = {{true, true, {16, 0, 8}, 24}, {false, true, {16, 0, 8}, 24}, {true, false, {0, 3, 11}, 19},
               {false, false, {0, 3, 11}, 19}};
  for (const Case &k : cases) {
    Peer peer;
    peer.accept();
    for (int i = 0; i < 3; ++i) {
      if (!k.pipelined) peer.recvframe(LITTLE);
      if (i < 2 || !k.aligned) peer.send(layout(0, 0));
    }
    if (k.pipelined) peer.recvframe(LITTLE).recvframe(LITTLE).recvframe(LITTLE);
    if (k.aligned) peer.send(layout(24, 16)).send(layout(24, 0)).send(layout(24, 8));
    // A later request gets its own reply.
    peer.recvframe(LITTLE).send(fakepeer::reply(32, {}, 0, 0, LITTLE)).recvall();
    peer.start();
    open(peer);
    if (k.pipelined) mem_.mode |= 0x100000;
    hpde_col_t a = column("A", nullptr, 0, 3, 2), b = column("B", nullptr, 3, 8, 1),
               c = column("C", nullptr, 11, 8, 1);
    hpde_col_t *cols[3] = {&a, &b, &c};
    int32_t reclen = 19;
    ASSERT_EQ(hpcvedef(&mem_, cols, 3, &reclen), 0) << k.pipelined << k.aligned;
    EXPECT_EQ(reclen, k.reclen);
    EXPECT_EQ(mem_.reclen, k.reclen);
    EXPECT_EQ((std::vector<int64_t>{a.offset, b.offset, c.offset}), k.offsets);
    EXPECT_EQ((std::vector<int64_t>{mem_.cols[0].offset, mem_.cols[1].offset, mem_.cols[2].offset}), k.offsets);
    EXPECT_EQ(hpcvenmu(&mem_, &a), 0);
    EXPECT_EQ(frames(peer).size(), 4u);
    xmfree(XM_POOL_PROCESS, mem_.cols, -1);
    mem_.cols = nullptr;
    xmfree(XM_POOL_PROCESS, conn_, -1);
    conn_ = nullptr;
  }
}

TEST_F(Columns, DefineErrorsAndBrokenConnection) {
  Peer peer;
  peer.accept().recvframe(LITTLE).send(layout(0, 0, 2104, 2)).recvframe(LITTLE);
  peer.send(fakepeer::reply(137, fakepeer::msgblock("bad column"), 77, 2, LITTLE)).recvall();
  peer.start();
  open(peer);
  hpde_col_t a = column("A", nullptr, 0, 8, 1);
  hpde_col_t *cols[1] = {&a};
  int32_t reclen = 8;
  EXPECT_EQ(hpcvedef(&mem_, cols, 1, &reclen), HPDE_RC_INUSE);
  EXPECT_EQ(hpcvedef(&mem_, cols, 1, &reclen), HPDE_RC_FAILED);
  EXPECT_EQ(pendingtext(), "bad column");
  conn_->eos = 1;
  EXPECT_EQ(hpcvedef(&mem_, cols, 1, &reclen), HPDE_RC_FAILED);
  EXPECT_EQ(pendingtext(), "VORN_ERROR: The server has disconnected.");
  EXPECT_EQ(hpcvenmu(&mem_, &a), HPDE_RC_FAILED);
  EXPECT_EQ(pendingtext(), "VORN_ERROR: The server has disconnected.");
  EXPECT_EQ(frames(peer).size(), 2u);
}

// Keeping columns 3 and 1 (lengths 8 and 20): the pairs {0, 3} and {8, 1}; the server's -1 leaves the
// member as it was and answers 1; otherwise the offsets of the member's, the host's entries and the host's
// descriptions follow the new order and the record length is the server's.
TEST_F(Columns, KeepColumns) {
  Peer peer;
  auto keep = [](int32_t reclen, int32_t factor) {
    Bytes b;
    fakepeer::put32(b, static_cast<uint32_t>(reclen), BIG);
    fakepeer::put32(b, static_cast<uint32_t>(factor), BIG);
    return fakepeer::reply(98, b, 0, 0, LITTLE);
  };
  peer.accept().recvframe(LITTLE).send(keep(-1, 0)).recvframe(LITTLE).send(keep(28, 10)).recvall();
  peer.start();
  open(peer);
  hpde_col_t host[3];
  three_columns(host);
  hpde_coldesc_t descs[3] = {};
  hpde_coldesc_t *dp = descs;
  hpde_col_t *hp[3] = {&host[0], &host[1], &host[2]};
  const int32_t nums[2] = {3, 1};
  ASSERT_EQ(hpcvekeep(&mem_, 2, nums, hp, &dp), 1);
  EXPECT_EQ(mem_.reclen, 32);
  EXPECT_EQ(mem_.cols[2].offset, 24);
  EXPECT_EQ(mem_.nolocal, 0);
  ASSERT_EQ(hpcvekeep(&mem_, 2, nums, hp, &dp), 0);
  EXPECT_EQ(mem_.reclen, 28);
  EXPECT_EQ(mem_.cols[2].offset, 0);
  EXPECT_EQ(mem_.cols[0].offset, 8);
  EXPECT_EQ(host[2].offset, 0);
  EXPECT_EQ(host[0].offset, 8);
  EXPECT_EQ(descs[2].offset, 0);
  EXPECT_EQ(descs[0].offset, 8);
  EXPECT_EQ(mem_.nolocal, 1);
  // A column number outside the member is refused before anything is sent.
  const int32_t bad[1] = {4};
  EXPECT_EQ(hpcvekeep(&mem_, 1, bad, hp, &dp), HPDE_RC_FAILED);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(f[0].size(), 24u + 16);
  EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 87u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 12, BIG), 9u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 16, BIG), 2u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 20, BIG), 16u);
  // The pairs in the server's row byte order (as they stand here).
  const uint32_t want[4] = {0, 3, 8, 1};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(fakepeer::get32(f[0].data() + 24 + 4 * k, LITTLE), want[k]);
}

// A kept-columns reply with a larger blocking factor makes the block buffers again for the new block size;
// the transcoding buffer's recorded room must follow it, since a received block is refused when its rows
// exceed that room (a full block of the new factor would be taken for a damaged one).
TEST_F(Columns, KeepColumnsNewFactorResizesTranscodingRoom) {
  Peer peer;
  Bytes b;
  fakepeer::put32(b, 28u, BIG);
  fakepeer::put32(b, 100u, BIG);
  peer.accept().recvframe(LITTLE).send(fakepeer::reply(98, b, 0, 0, LITTLE)).recvall();
  peer.start();
  open(peer);
  hpde_col_t host[3];
  three_columns(host);
  mem_.conv2 = 1;
  mem_.blksize = (32 + 8) * 10;
  mem_.xlbufsize = mem_.blksize;
  mem_.xlbuf = static_cast<char *>(xmalloc(XM_POOL_PROCESS, static_cast<size_t>(mem_.blksize), XM_ZERO));
  hpde_coldesc_t descs[3] = {};
  hpde_coldesc_t *dp = descs;
  hpde_col_t *hp[3] = {&host[0], &host[1], &host[2]};
  const int32_t nums[2] = {3, 1};
  const hs_rc_t rc = hpcvekeep(&mem_, 2, nums, hp, &dp);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(mem_.blksize, (28 + 8) * 100);
  EXPECT_EQ(mem_.xlbufsize, mem_.blksize);
  for (char *p : {mem_.blkbuf, mem_.blkbuf2, mem_.xlbuf, mem_.rowbuf[1], mem_.rowbuf[2]})
    if (p != nullptr) xmfree(XM_POOL_PROCESS, p, -1);
  if (mem_.rd.rownums != nullptr) xmfree(XM_POOL_PROCESS, mem_.rd.rownums, -1);
  dtfree(mem_.xlfrom);
  dtfree(mem_.xlto);
  dtfree(mem_.xlfrom2);
  dtfree(mem_.xlto2);
  (void)frames(peer);
}
// A kept-columns reply whose record length is negative (other than -1, "nothing changed"), whose blocking
// factor is negative, or whose block (the factor's rows, each with its 8-byte number) is beyond the 32-bit
// block size is damaged: it breaks the connection with (2,75) and leaves the member as it was, rather than
// making buffers of a cut or negative size.
TEST_F(Columns, KeepColumnsDamagedLayoutBreaksTheConnection) {
  const struct {
    const char *what;
    int32_t reclen, factor;
  } cases[] = {{"block beyond 32 bits", 28, 119304648},  // 36 x factor is 2^32 + 32
               {"negative record length", -20, 10},
               {"negative factor", 28, -3}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Peer peer;
    Bytes b;
    fakepeer::put32(b, static_cast<uint32_t>(k.reclen), BIG);
    fakepeer::put32(b, static_cast<uint32_t>(k.factor), BIG);
    peer.accept().recvframe(LITTLE).send(fakepeer::reply(98, b, 0, 0, LITTLE)).recvall();
    peer.start();
    open(peer);
    hpde_col_t host[3];
    three_columns(host);
    mem_.blksize = (32 + 8) * 10;
    hpde_coldesc_t descs[3] = {};
    hpde_coldesc_t *dp = descs;
    hpde_col_t *hp[3] = {&host[0], &host[1], &host[2]};
    const int32_t nums[2] = {3, 1};
    lines_.clear();
    EXPECT_EQ(hpcvekeep(&mem_, 2, nums, hp, &dp), HPDE_RC_FAILED);
    EXPECT_EQ(conn_->eos, 1);
    EXPECT_EQ(mem_.reclen, 32);
    EXPECT_EQ(mem_.blkfactor, 10);
    EXPECT_EQ(mem_.blksize, (32 + 8) * 10);
    EXPECT_EQ(mem_.blkbuf2, nullptr);
    EXPECT_EQ(host[2].offset, 24);
    EXPECT_EQ(mem_.nolocal, 0);
    std::string said;
    for (const std::string &l : lines_) said += l + "\n";
    EXPECT_NE(said.find("request connection of the library failed"), std::string::npos) << said;
    (void)frames(peer);
    xmfree(XM_POOL_PROCESS, mem_.cols, -1);
    mem_.cols = nullptr;
    xmfree(XM_POOL_PROCESS, conn_, -1);
    conn_ = nullptr;
  }
}

// The column descriptions: the name blank-padded, the offset, the type byte, the low 8 bits of the length,
// the last six bytes left; the pointer to each column entry, whose length is whole.
TEST_F(Columns, Descriptions) {
  hpde_col_t cols[2] = {column("LONGTEXT", nullptr, 0, 300, 2), column("N", nullptr, 300, 8, 1)};
  mem_.cols = static_cast<hpde_col_t *>(xmalloc(XM_POOL_PROCESS, sizeof cols, XM_ZERO));
  std::memcpy(mem_.cols, cols, sizeof cols);
  mem_.attr = &attr_;
  attr_.ncols = 2;
  int32_t n = 0;
  ASSERT_EQ(hpdencols(&mem_, &n), 0);
  EXPECT_EQ(n, 2);
  hpde_coldesc_t d[2];
  std::memset(d, 0xEE, sizeof d);
  hpde_col_t *ptr[2] = {};
  ASSERT_EQ(hpdecolinfo(&mem_, d, ptr), 0);
  EXPECT_EQ(std::string(d[0].name, 32), "LONGTEXT" + std::string(24, ' '));
  EXPECT_EQ(d[0].offset, 0);
  EXPECT_EQ(d[0].type, 2);
  EXPECT_EQ(d[0].length, 44);
  EXPECT_EQ(ptr[0]->length, 300);
  EXPECT_EQ(d[1].offset, 300);
  EXPECT_EQ(d[1].length, 8);
  EXPECT_EQ(ptr[1], &mem_.cols[1]);
  for (unsigned char k : d[1].keep) EXPECT_EQ(k, 0xEE);
}

// Grid information: the names with their trimmed lengths, the words (reversed for a server of the other
// byte order), the two strings; list lengths that do not match their counts fail without a message.
TEST_F(Columns, GridInformation) {
  auto grid = [](int32_t nn, int32_t nb, int32_t wn, int32_t wb) {
    Bytes b;
    fakepeer::put32(b, static_cast<uint32_t>(nn), BIG);
    fakepeer::put32(b, static_cast<uint32_t>(nb), BIG);
    for (int32_t i = 0; i < nb; ++i) b.push_back(i % 32 < 4 + i / 32 ? 'a' + i / 32 : ' ');
    fakepeer::put32(b, static_cast<uint32_t>(wn), BIG);
    fakepeer::put32(b, static_cast<uint32_t>(wb), BIG);
    for (int32_t i = 0; i < wb / 4; ++i) fakepeer::put32(b, static_cast<uint32_t>(i + 1), LITTLE);
    fakepeer::put32(b, 3, BIG);
    fakepeer::puttext(b, "one");
    fakepeer::put32(b, 2, BIG);
    fakepeer::puttext(b, "xy");
    return fakepeer::reply(133, b, 0, 0, LITTLE);
  };
  Peer peer;
  peer.accept().recvframe(LITTLE).send(grid(2, 64, 3, 12)).recvframe(LITTLE).send(grid(2, 60, 0, 0));
  peer.recvframe(LITTLE).send(grid(1, 32, 2, 4)).recvall();
  peer.start();
  open(peer);
  int32_t nn = -1, wn = -1;
  hpde_gridname_t *names = nullptr;
  int32_t *words = nullptr;
  char *s1 = nullptr, *s2 = nullptr;
  ASSERT_EQ(hpcgridinfo(&mem_, &nn, &names, &wn, &words, &s1, &s2), 0);
  ASSERT_EQ(nn, 2);
  EXPECT_EQ(names[0].length, 4);
  EXPECT_EQ(std::string(names[1].name, 5), "bbbbb");
  EXPECT_EQ(names[1].length, 5);
  ASSERT_EQ(wn, 3);
  EXPECT_EQ(words[2], 3);
  EXPECT_EQ(std::string(s1, 3), "one");
  EXPECT_EQ(std::string(s2, 2), "xy");
  for (void *p : {static_cast<void *>(names), static_cast<void *>(words), static_cast<void *>(s1),
                  static_cast<void *>(s2)})
    xmfree(XM_POOL_PROCESS, p, -1);
  names = nullptr;
  EXPECT_EQ(hpcgridinfo(&mem_, &nn, &names, &wn, &words, &s1, &s2), HPDE_RC_FAILED);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(hpcgridinfo(&mem_, &nn, &names, &wn, &words, &s1, &s2), HPDE_RC_FAILED);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(pendingtext(), "");
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].size(), 20u);
  EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 115u);
  // A member without a library: nothing filled, nothing sent.
  hpde_mem_t none{};
  EXPECT_EQ(hpcgridinfo(&none, &nn, &names, &wn, &words, &s1, &s2), 0);
}

}  // namespace
