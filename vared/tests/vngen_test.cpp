// Generations and keys of local opens: a cluster opened through the bridge by generation reads exactly the
// member that table storage reads directly, also for the member a relative generation of the data server's
// open chose; a generation the cluster does not have is refused with the storage's reason, a generation on
// a plain table opens it whole; an encrypted table is read and changed with its key words and refused
// without them or with others.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../sda/tests/dacdf_test.h"
#include "dacluinfo.h"
#include "hserrtxt.h"
#include "vnlib.h"
#include "vnlocal.h"
#include "xpprint.h"

using namespace dactest;

namespace {

// The key words of the encrypted table: three 4-byte words, as the engine keeps them.
const unsigned char kKey[3][4] = {{'k', 'e', 'y', '1'}, {'w', 'o', 'r', 'd'}, {'2', 'x', 'y', 'z'}};

class Generations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dainit(), 0);
    dir = tmp.sub("lib");
    void *l = nullptr;
    ASSERT_EQ(vnassign(dir.c_str(), &l), 0);
    lib = static_cast<da_lib_t *>(l);
    // The data server's side: a library of its own on the same directory, as in its own process.
    da_libparm_t lp;
    lp.path = dir;
    ASSERT_EQ(daoplib(&lp, &srv), 0);
  }
  void TearDown() override {
    if (srv != nullptr) {
      EXPECT_EQ(dafrlib(srv), 0);
    }
  }
  // A monthly cluster CL of six slots with members in slots 1 to 3; member k holds k + 1 rows with ids
  // 100 k + 1, 100 k + 2, ...
  void cluster() { generations(srv, "CL"); }
  // A plain table of `n` rows with ids 1 .. n, encrypted with `key` (12 bytes) when given.
  void table(const char *name, int n, const void *key) {
    da_openreq_t r = datest::request(name, 1);
    r.dmrows = 64;  // the segment size of the delete map
    if (key != nullptr) {
      r.options |= DA_OPT_ENCRYPT;
      std::memcpy(r.conv, "VORNCRYP", 8);
      r.acclen = 12;
      std::memcpy(r.access, key, 12);
    }
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(srv, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    append(fid, 1, n);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  // Every id of an open handle, read directly through one storage cursor.
  static std::vector<double> direct(da_fid_t *fid) {
    std::vector<double> ids;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return ids;
    std::vector<uint8_t> buf(16 * kRowLen);
    da_iovec_t v;
    v.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &v, 16 * kRowLen), 0);
    for (int guard = 0; guard < 1000; ++guard) {
      const hs_rc_t rc = DAREADV(cb, 1);
      if (rc != 0) {
        EXPECT_EQ(rc, DA_RC_ENDTAB);
        break;
      }
      for (int i = 0; i < v.count; ++i) ids.push_back(row_id(buf.data() + i * kRowLen));
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return ids;
  }
  // Every id of a local member through a vector read of three rows a call.
  static std::vector<double> local(vn_mem_t *m) {
    std::vector<double> ids;
    vn_rd_t *r = nullptr;
    EXPECT_EQ(vnwhopen(m, 3 * kRowLen, &r), 0);
    if (r == nullptr) return ids;
    for (int guard = 0; guard < 1000; ++guard) {
      int32_t n = 0;
      const uint8_t *rows = nullptr;
      const int64_t *nums = nullptr;
      EXPECT_EQ(vnreadv(r, &n, &rows, &nums), 0);
      if (n <= 0) break;
      for (int32_t i = 0; i < n; ++i) ids.push_back(row_id(rows + static_cast<size_t>(i) * kRowLen));
    }
    vnwhclose(r);
    return ids;
  }
  // The ids of the member table in cluster slot `slot` (1-based), opened by its own name.
  std::vector<double> member(int slot) {
    da_memname_t cl;
    cl.len = 2;
    std::memcpy(cl.name, "CL", 2);
    std::vector<da_memname_t> names;
    EXPECT_EQ(dacluinfo(srv, &cl, &names), 0);
    if (slot < 1 || static_cast<size_t>(slot) > names.size()) return {};
    const da_memname_t &n = names[static_cast<size_t>(slot - 1)];
    da_openreq_t q = datest::request("", 0);
    q.namelen = static_cast<uint16_t>(n.len);
    std::memcpy(q.name, n.name, n.len);
    q.plainopen = 1;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(DAOPEN(srv, &q, nullptr, &fid), 0);
    if (fid == nullptr) return {};
    std::vector<double> ids = direct(fid);
    EXPECT_EQ(DACLOSE(fid), 0);
    return ids;
  }
  // The message line a failed open left, and nothing else.
  static std::string message() {
    std::string text;
    const char *piece = nullptr;
    int32_t len = 0;
    while (xpargnext(&piece, &len) == 0) text.append(piece, static_cast<size_t>(len));
    return text;
  }

  datest::TmpDir tmp;
  std::string dir;
  da_lib_t *lib = nullptr;
  da_lib_t *srv = nullptr;
};

std::vector<double> ids(double first, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(first + i);
  return v;
}

TEST_F(Generations, AGenerationOpensThatMemberOfTheCluster) {
  cluster();
  for (int slot = 1; slot <= 3; ++slot) {
    SCOPED_TRACE(slot);
    vn_mem_t *m = nullptr;
    ASSERT_EQ(vornopenenc(lib, "CL", 2, "DATA    ", slot, nullptr, 0, nullptr, -1, 0, &m), 0);
    EXPECT_EQ(m->fid->hdr->rows, slot + 1);
    const std::vector<double> got = local(m);
    EXPECT_EQ(got, ids(100.0 * slot + 1, slot + 1));
    EXPECT_EQ(got, member(slot));
    EXPECT_EQ(vornclose(m), 0);
  }
  // No generation (the count of a cluster opened whole is not negative, so the engine hands on 0 or less):
  // every member in slot order.
  for (int32_t none : {0, -3}) {
    vn_mem_t *m = nullptr;
    ASSERT_EQ(vornopenenc(lib, "CL", 2, "DATA    ", none, nullptr, 0, nullptr, -1, 0, &m), 0);
    std::vector<double> all = ids(101, 2), two = ids(201, 3), three = ids(301, 4);
    all.insert(all.end(), two.begin(), two.end());
    all.insert(all.end(), three.begin(), three.end());
    EXPECT_EQ(local(m), all);
    EXPECT_EQ(vornclose(m), 0);
  }
}

// The data server resolves a relative generation (0 the newest member, -1 the one before) at its open and
// reports the member it opened (its information code 6, negated in the reply); the engine hands that member
// to the bridge, which reads the same rows while the server's open stays.
TEST_F(Generations, ARelativeGenerationReadsTheMemberTheServerChose) {
  cluster();
  struct Case {
    int32_t relative, slot;
  } cases[] = {{0, 3}, {-1, 2}, {-2, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.relative);
    da_openreq_t q = datest::request("CL", 0);
    q.options = DA_COPT_RELMEM;
    q.memnum = c.relative;
    da_fid_t *server = nullptr;
    ASSERT_EQ(DAOPEN(srv, &q, nullptr, &server), 0);
    int32_t w[2] = {};
    ASSERT_EQ(DAINFO(server, 6, w, nullptr), 0);
    const int32_t reply = -w[0];  // the open reply's third-list count
    EXPECT_EQ(-reply, c.slot);
    vn_mem_t *m = nullptr;
    ASSERT_EQ(vornopenenc(lib, "CL", 2, "DATA    ", -reply, nullptr, 0, nullptr, -1, 0, &m), 0);
    EXPECT_EQ(local(m), direct(server));
    EXPECT_EQ(local(m), member(c.slot));
    EXPECT_EQ(vornclose(m), 0);
    EXPECT_EQ(DACLOSE(server), 0);
  }
}

// A generation the cluster does not have is refused with storage's reason in the open's message line; a
// generation on a plain table is not one of its members and opens it whole, as the data server's open does.
TEST_F(Generations, MissingGenerationsAreRefusedAndPlainTablesOpenedWhole) {
  cluster();
  table("PLAIN", 5, nullptr);
  struct Case {
    int32_t generation;
    hs_rc_t reason;
  } cases[] = {{5, hs_rc(0x80000225)}, {7, hs_rc(0x8000024F)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.generation);
    (void)message();
    vn_mem_t *m = nullptr;
    EXPECT_EQ(vornopenenc(lib, "CL", 2, "DATA    ", c.generation, nullptr, 0, nullptr, -1, 0, &m), VN_RC_FAILED);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(message(), std::string("Member=CL Reason=") + hserrtxt(c.reason));
  }
  // The refused opens left the cluster closed: it opens again by generation.
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib, "CL", 2, "DATA    ", 2, nullptr, 0, nullptr, -1, 0, &m), 0);
  EXPECT_EQ(local(m), ids(201, 3));
  EXPECT_EQ(vornclose(m), 0);
  ASSERT_EQ(vornopenenc(lib, "PLAIN", 5, "DATA    ", 2, nullptr, 0, nullptr, -1, 0, &m), 0);
  EXPECT_EQ(local(m), ids(1, 5));
  EXPECT_EQ(vornclose(m), 0);
}

// An encrypted table is read with the key words the engine got, and changed through an update open with
// them; without a key block, with a block whose first byte is 0 (no key words) or with other words the
// open is refused and nothing is left open.
TEST_F(Generations, EncryptedTablesAreReadWithTheirKeyWords) {
  table("SEC", 40, kKey);
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib, "SEC", 3, "DATA    ", 0, kKey, 0, nullptr, -1, 0, &m), 0);
  EXPECT_NE(m->fid->hdr->flags & DA_HF_ENCRYPT, 0u);
  EXPECT_EQ(local(m), ids(1, 40));
  EXPECT_EQ(vornclose(m), 0);

  unsigned char other[3][4], nokey[3][4];
  std::memcpy(other, kKey, 12);
  other[2][3] = 'Z';
  std::memcpy(nokey, kKey, 12);
  nokey[0][0] = 0;
  const void *refused[] = {nullptr, nokey, other};
  for (const void *k : refused) {
    SCOPED_TRACE(k == nullptr ? "none" : k == nokey ? "first byte 0" : "other words");
    (void)message();
    vn_mem_t *r = nullptr;
    EXPECT_EQ(vornopenenc(lib, "SEC", 3, "DATA    ", 0, k, 0, nullptr, -1, 0, &r), VN_RC_FAILED);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(message().rfind("Member=SEC Reason=", 0), 0u);
    EXPECT_EQ(vornopen(lib, "SEC", 3, "DATA    ", k, 0, nullptr, -1, 0, &r), VN_RC_FAILED);
    EXPECT_EQ(r, nullptr);
    (void)message();
  }

  // An update open with the key deletes a row; a read with the key no longer sees it, and the data server's
  // side reads the same rows with the same key.
  vn_mem_t *w = nullptr;
  ASSERT_EQ(vornopen(lib, "SEC", 3, "DATA    ", kKey, 0, nullptr, -1, 0, &w), 0);
  vn_upd_t *u = nullptr;
  ASSERT_EQ(vnixappend(w, &u), 0);
  ASSERT_EQ(vndelrow(u, 7), 0) << message();
  ASSERT_EQ(vnixfinish(u, 0), 0);
  EXPECT_EQ(vornclose(w), 0);
  std::vector<double> want = ids(1, 40);
  want.erase(want.begin() + 6);
  ASSERT_EQ(vornopenenc(lib, "SEC", 3, "DATA    ", 0, kKey, 0, nullptr, -1, 0, &m), 0);
  EXPECT_EQ(local(m), want);
  EXPECT_EQ(vornclose(m), 0);
  da_openreq_t q = datest::request("SEC", 0);
  q.acclen = 12;
  std::memcpy(q.access, kKey, 12);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(srv, &q, nullptr, &fid), 0);
  EXPECT_EQ(direct(fid), want);
  EXPECT_EQ(DACLOSE(fid), 0);
}

}  // namespace
