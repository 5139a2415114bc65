// Local reads of a grid cluster: its members live in libraries of their own, reached through the engine (here
// the host layer's stub engine, which passes its member calls to tables of real libraries under each
// member's path). A vector read opens the members first and reads the cluster's rows in slot order; an open
// that says not to open cluster members leaves them closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../sda/tests/dacdf_test.h"
#include "dastrpool.h"
#include "stubroot.h"
#include "vnlib.h"
#include "vnlocal.h"

using namespace dactest;

namespace {

// The member tables behind the grid: one library per path, opened on first use.
struct Members {
  struct Table {
    da_fid_t *fid = nullptr;
    da_iocb_t *cb = nullptr;
    da_iovec_t v;
    std::vector<uint8_t> buf;
  };
  std::map<std::string, da_lib_t *> libs;
  stub_gridops ops{};

  Members() {
    ops.ctx = this;
    ops.open = open;
    ops.close = close;
    ops.read = read;
    ops.info = info;
    ops.force = [](void *, void *, int32_t) { return 0; };
  }
  ~Members() {
    for (auto &[p, lib] : libs) EXPECT_EQ(dafrlib(lib), 0) << p;
  }
  static Members *self(void *ctx) { return static_cast<Members *>(ctx); }
  static int32_t open(void *ctx, const char *path, const char *name, uint32_t, void **table, int32_t *reclen) {
    Members *s = self(ctx);
    da_lib_t *l = s->libs[path];
    if (l == nullptr) {
      da_libparm_t lp;
      lp.path = path;
      if (daoplib(&lp, &l) != 0) return hs_rc(0x8004000A);
      s->libs[path] = l;
    }
    int len = 32;
    while (len > 0 && name[len - 1] == ' ') --len;
    da_openreq_t r = datest::request(std::string(name, static_cast<size_t>(len)).c_str(), 0);
    auto t = std::make_unique<Table>();
    hs_rc_t rc = DAOPEN(l, &r, nullptr, &t->fid);
    if (rc != 0) return rc;
    const int32_t L = static_cast<int32_t>(t->fid->hdr->rowlen);
    t->buf.resize(static_cast<size_t>(L));
    if ((rc = DAGETIOCB(t->fid, DA_IOF_RANDOM | DA_IOF_ROWPOS, &t->cb)) != 0) return rc;
    t->v.buf = t->buf.data();
    if ((rc = DASETBUF(t->cb, &t->v, L)) != 0) return rc;
    *reclen = L;
    *table = t.release();
    return 0;
  }
  static int32_t close(void *, void *table) {
    auto *t = static_cast<Table *>(table);
    const hs_rc_t rc = DAFREEIOCB(t->cb), rc2 = DACLOSE(t->fid);
    delete t;
    return rc != 0 ? rc : rc2;
  }
  static int32_t read(void *, void *table, int64_t row, const void **data) {
    auto *t = static_cast<Table *>(table);
    if (row < 1 || row > t->fid->hdr->rows) return 65537;
    t->v.pos = row;
    t->v.count = 0;
    const hs_rc_t rc = DAREADV(t->cb, 1);
    if (rc == DA_RC_ENDTAB || (rc == 0 && t->v.count <= 0)) return 65537;
    if (rc != 0) return rc;
    *data = t->buf.data();
    return 0;
  }
  static int32_t info(void *, void *table, int32_t code, int64_t *value) {
    auto *t = static_cast<Table *>(table);
    *value = code == 78 ? t->fid->hdr->rows : code == 79 ? t->fid->hdr->deleted : 0;
    return 0;
  }
};

class Grid : public stubroot::Fixture {
 protected:
  void SetUp() override {
    stubroot::Fixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(dainit(), 0);
    dir = tmp.sub("lib");
    void *l = nullptr;
    ASSERT_EQ(vnassign(dir.c_str(), &l), 0);
    lib = static_cast<da_lib_t *>(l);
    eng->gridops = &members.ops;
  }
  void TearDown() override {
    eng->gridops = nullptr;
    stubroot::Fixture::TearDown();
  }
  // A member table with ids first .. first + n - 1 in the library at `path`.
  static void table(const std::string &path, const char *name, double first, int n) {
    da_libparm_t lp;
    lp.path = path;
    da_lib_t *l = nullptr;
    ASSERT_EQ(daoplib(&lp, &l), 0);
    da_openreq_t r = datest::request(name, 1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(l, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(n) * kRowLen);
    for (int i = 0; i < n; ++i) row(buf.data() + i * kRowLen, first + i, name);
    da_iovec_t v;
    v.buf = buf.data();
    v.count = n;
    v.pos = 1;
    ASSERT_EQ(DASETBUF(cb, &v, n * kRowLen), 0);
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    ASSERT_EQ(dafrlib(l), 0);
  }
  // Grid cluster G whose slots hold the members (name and path), filled as the server's cluster methods do.
  void cluster(const std::vector<std::pair<std::string, std::string>> &mems) {
    da_openreq_t r = create_req("G", DA_COPT_DYNAMIC | DA_COPT_GRID, 4, 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols cols;
    ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
    da_cfcb_t *c = fid->cfcb;
    for (size_t s = 0; s < mems.size(); ++s) {
      uint8_t *slot = c->slot(static_cast<int32_t>(s));
      dale_put32(slot + CS_POS, static_cast<uint32_t>(s));
      dale_put32(slot + CS_MEMNUM, static_cast<uint32_t>(s + 1));
      const std::string &name = mems[s].first;
      dale_put16(slot + CS_NAMELEN, static_cast<uint16_t>(name.size()));
      std::memset(slot + CS_NAME, ' ', 32);
      std::memcpy(slot + CS_NAME, name.data(), name.size());
      const std::string list = mems[s].second + std::string(1, '\0');
      int32_t h = 0;
      uint8_t *addr = nullptr;
      ASSERT_EQ(dastrpput(c->strpool, static_cast<int32_t>(list.size()), &h, &addr), 0);
      std::memcpy(addr, list.data(), list.size());
      uint8_t *e = dacgrident(c, static_cast<int32_t>(s));
      ASSERT_NE(e, nullptr);
      dale_put32(e + 0, static_cast<uint32_t>(h));
      dale_put32(e + 4, static_cast<uint32_t>(list.size()));
      dale_put32(e + 56, 1);
    }
    c->sethigh(static_cast<int32_t>(mems.size()) - 1);
    c->status |= DA_CD_HEAD;
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  datest::TmpDir tmp;
  std::string dir;
  da_lib_t *lib = nullptr;
  Members members;
};

TEST_F(Grid, AReadOpensTheMembersUnlessTheOpenSaysNot) {
  const std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2");
  table(d1, "M1", 1, 5);
  table(d2, "M2", 6, 7);
  ASSERT_NO_FATAL_FAILURE(cluster({{"M1", d1}, {"M2", d2}}));
  for (const int32_t flags : {0, 0x4}) {
    SCOPED_TRACE(flags);
    vn_mem_t *m = nullptr;
    ASSERT_EQ(vornopenenc(lib, "G", 1, "DATA    ", 0, nullptr, 0, nullptr, -1, flags, &m), 0);
    ASSERT_NE(m->fid->cfcb, nullptr);
    EXPECT_EQ(m->fid->cfcb->nopen, 0);
    vn_rd_t *r = nullptr;
    ASSERT_EQ(vnwhopen(m, 4 * kRowLen, &r), 0);
    if (flags == 0x4) {
      EXPECT_EQ(m->fid->cfcb->nopen, 0);
      vnwhclose(r);
      EXPECT_EQ(vornclose(m), 0);
      continue;
    }
    EXPECT_EQ(m->fid->cfcb->nopen, 2);
    EXPECT_EQ(m->fid->hdr->rows, 12);
    std::vector<double> ids;
    for (;;) {
      int32_t n = 0;
      const uint8_t *rows = nullptr;
      const int64_t *nums = nullptr;
      ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
      if (n == 0) break;
      for (int32_t i = 0; i < n; i++) ids.push_back(row_id(rows + static_cast<size_t>(i) * kRowLen));
    }
    std::vector<double> want;
    for (double id = 1; id <= 12; id++) want.push_back(id);
    EXPECT_EQ(ids, want);
    vnwhclose(r);
    EXPECT_EQ(vornclose(m), 0);
  }
}

}  // namespace
