// Grid clusters in the tests: the member tables behind the stub engine module (one real library per member
// path; a path that is no directory answers "member not found" as the engine does for a server it cannot
// reach), member tables of two columns, and grid cluster G with its slots filled as the server's cluster
// methods do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacdfgrid.h"
#include "dacgrid.h"
#include "daidx.h"
#include "damember.h"
#include "dastrpool.h"
#include "stubeng.h"
#include "whnode.h"
#include "xikobtn.h"

namespace dactest {

// The tables behind grid libraries: one library per path, opened on first use.
struct GridBridge {
  struct Table {
    da_fid_t *fid = nullptr;
    da_iocb_t *cb = nullptr;
    da_iovec_t v;
    std::vector<uint8_t> buf;
    // The index list handed to the engine: each index record with its key columns behind it.
    std::vector<std::vector<uint64_t>> keys;
    std::string path, name;  // where the engine opened it
    // The clause the table took (engine operation 48): a comparison of ID with a number, kept as its kind
    // and value; 0 while it took none.
    int16_t wherekind = 0;
    double wherevalue = 0;
  };
  // A force the engine passed on: the table's path and name and the code.
  struct Force {
    std::string path, name;
    int32_t code;
  };
  std::vector<Force> forces;
  bool setgrid = false;     // forces with 999 and -999 set the table's grid membership, as a data server does
  int32_t forcestatus = 0;  // the status every force answers (0: the table's)
  // Joins (999) of the table named `joinfailname` answer `joinfailstatus` instead (0: no such table).
  std::string joinfailname;
  int32_t joinfailstatus = 0;
  // Opens of the table named `failname` fail while `failcount` is above 0 (each failure counts one down).
  std::string failname;
  int failcount = 0;
  std::map<std::string, da_lib_t *> libs;
  stub_gridops ops{};
  int failedopens = 0;

  GridBridge() {
    ops.ctx = this;
    ops.open = open;
    ops.close = close;
    ops.read = read;
    ops.info = info;
    ops.force = force;
    ops.del = del;
    ops.keys = keys;
    ops.keystat = keystat;
    ops.where = where;
    ops.keep = keep;
  }
  // The server of each member as the engine reaches it: it filters its rows by a clause it is handed that
  // compares ID (column 1) with a number; `wherestatus` names the tables that answer some status instead.
  std::map<std::string, int32_t> wherestatus;
  std::vector<std::string> wheresgot;  // the tables handed a clause, in order
  static int32_t where(void *ctx, void *table, const void *tree) {
    auto *t = static_cast<Table *>(table);
    GridBridge *b = self(ctx);
    b->wheresgot.push_back(t->name);
    if (auto it = b->wherestatus.find(t->name); it != b->wherestatus.end()) return it->second;
    const auto *n = static_cast<const wh_node_t *>(tree);
    if (n == nullptr || n->kind < WH_CEQ || n->kind > WH_CGE || n->u.op.count != 2 || n->u.op.kids[0] == nullptr ||
        n->u.op.kids[1] == nullptr || n->u.op.kids[0]->kind != WH_NAME || n->u.op.kids[0]->u.name.colnum != 1 ||
        n->u.op.kids[1]->kind != WH_LITN)
      return hs_rc(0x00040002);
    t->wherekind = n->kind;
    t->wherevalue = n->u.op.kids[1]->u.litn.value;
    return 0;
  }
  static int keep(void *, void *table, const void *row) {
    auto *t = static_cast<Table *>(table);
    const double id = row_id(static_cast<const uint8_t *>(row)), v = t->wherevalue;
    switch (t->wherekind) {
      case WH_CEQ: return id == v;
      case WH_CNE: return id != v;
      case WH_CLT: return id < v;
      case WH_CLE: return id <= v;
      case WH_CGT: return id > v;
      case WH_CGE: return id >= v;
      default: return 1;
    }
  }
  ~GridBridge() {
    for (auto &[p, lib] : libs) EXPECT_EQ(dafrlib(lib), 0) << p;
  }
  static GridBridge *self(void *ctx) { return static_cast<GridBridge *>(ctx); }
  da_lib_t *lib(const std::string &path) {
    if (auto it = libs.find(path); it != libs.end()) return it->second;
    if (!std::filesystem::is_directory(path)) return nullptr;
    da_libparm_t lp;
    lp.path = path;
    da_lib_t *l = nullptr;
    if (daoplib(&lp, &l) != 0) return nullptr;
    libs[path] = l;
    return l;
  }
  static da_memname_t name_of(const char *name) {
    da_memname_t n;
    int len = 32;
    while (len > 0 && name[len - 1] == ' ') --len;
    n.len = static_cast<uint16_t>(len);
    std::memcpy(n.name, name, static_cast<size_t>(len));
    return n;
  }
  static int32_t open(void *ctx, const char *path, const char *name, uint32_t, void **table, int32_t *reclen) {
    da_lib_t *l = self(ctx)->lib(path);
    if (l == nullptr) {
      self(ctx)->failedopens++;
      return hs_rc(0x8004000A);
    }
    da_memname_t n = name_of(name);
    std::string nm(n.name, n.len);
    if (nm == self(ctx)->failname && self(ctx)->failcount > 0) {
      self(ctx)->failcount--;
      self(ctx)->failedopens++;
      return hs_rc(0x8004000A);
    }
    da_openreq_t r = datest::request(nm.c_str(), 0);
    auto t = std::make_unique<Table>();
    t->path = path;
    t->name = nm;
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
    hs_rc_t rc = DAFREEIOCB(t->cb);
    hs_rc_t rc2 = DACLOSE(t->fid);
    delete t;
    return rc != 0 ? rc : rc2;
  }
  static int32_t read(void *, void *table, int64_t row, const void **data) {
    auto *t = static_cast<Table *>(table);
    if (row < 1 || row > t->fid->hdr->rows) return 65537;
    t->v.pos = row;
    t->v.count = 0;
    hs_rc_t rc = DAREADV(t->cb, 1);
    if (rc == DA_RC_ENDTAB || (rc == 0 && t->v.count <= 0)) return 65537;
    if (rc != 0) return rc;
    *data = t->buf.data();
    return 0;
  }
  // The compression each table's engine reports (information code 49, eight characters): "NO      " unless
  // a test names another.
  std::map<std::string, std::string> compress;
  static int32_t info(void *ctx, void *table, int32_t code, int64_t *value) {
    auto *t = static_cast<Table *>(table);
    if (code == 49) {
      auto it = self(ctx)->compress.find(t->name);
      std::string c = it != self(ctx)->compress.end() ? it->second : "NO";
      c.resize(8, ' ');
      std::memcpy(value, c.data(), 8);
      return 0;
    }
    *value = code == 78 ? t->fid->hdr->rows : code == 79 ? t->fid->hdr->deleted : code == 8 ? t->fid->hdr->rowlen : 0;
    return 0;
  }
  static int32_t force(void *ctx, void *table, int32_t code) {
    auto *t = static_cast<Table *>(table);
    GridBridge *b = self(ctx);
    b->forces.push_back({t->path, t->name, code});
    if (b->forcestatus != 0) return b->forcestatus;
    if (code == 999 && b->joinfailstatus != 0 && t->name == b->joinfailname) return b->joinfailstatus;
    if (b->setgrid && (code == 999 || code == -999)) return dasetgrid(t->fid, code);
    return 0;
  }
  // The table's indexes as the engine lists them: every index of every column, once, from the table's own
  // index control blocks.
  static int32_t keys(void *, void *table, xik_key_t **list) {
    auto *t = static_cast<Table *>(table);
    std::vector<da_icbpub_t *> seen;
    for (int32_t col = 1; col <= static_cast<int32_t>(t->fid->fcb->hdr.ncols); ++col) {
      int32_t n = 0;
      da_icbpub_t *const *l = nullptr;
      if (hs_rc_t rc = daidxinfo(t->fid, col, &n, &l); rc != 0) return rc;
      for (int32_t i = 0; i < n; ++i)
        if (std::find(seen.begin(), seen.end(), l[i]) == seen.end()) seen.push_back(l[i]);
    }
    t->keys.assign(seen.size(), {});
    xik_key_t *prev = nullptr;
    for (size_t i = 0; i < seen.size(); ++i) {
      const da_icbpub_t *q = seen[i];
      const size_t bytes = sizeof(xik_key_t) + static_cast<size_t>(q->ncols) * sizeof(xik_col_t);
      t->keys[i].assign((bytes + 7) / 8, 0);
      auto *k = new (t->keys[i].data()) xik_key_t{};
      if (prev != nullptr) prev->next = k;
      prev = k;
      std::memcpy(k->tag, "KEYS", 4);
      k->namelen = static_cast<int16_t>(q->namelen);
      std::memset(k->name, ' ', 32);
      std::memcpy(k->name, q->name, static_cast<size_t>(q->namelen));
      k->kind = q->ncols > 1 ? XIK_COMPOSITE : 1;
      k->ncols = q->ncols;
      k->keylen = q->keylen;
      for (int32_t c = 0; c < q->ncols; ++c) {
        xik_col_t *col = new (&k->slot()[c]) xik_col_t{};
        col->index = k;
        col->colnum = q->colnums[c];
      }
    }
    *list = t->keys.empty() ? nullptr : reinterpret_cast<xik_key_t *>(t->keys[0].data());
    return 0;
  }
  static int32_t keystat(void *ctx, void *table, const xik_key_t *key, xik_stat_t *st) {
    auto *t = static_cast<Table *>(table);
    if (self(ctx)->failstat) return hs_rc(0x80040099);
    da_icbpub_t *q = nullptr;
    if (hs_rc_t rc = daqueryicb(t->fid, key->name, key->namelen, &q); rc != 0) return rc;
    if (self(ctx)->repoint) {
      // As an engine that hands out its own copies of the keys.
      st->low = const_cast<uint8_t *>(q->low);
      st->high = const_cast<uint8_t *>(q->high);
    } else {
      std::memcpy(st->low, q->low, static_cast<size_t>(q->keylen));
      std::memcpy(st->high, q->high, static_cast<size_t>(q->keylen));
    }
    st->distinct = q->statB;
    return 0;
  }
  bool failstat = false;
  bool repoint = false;  // the statistics point low and high at the table's keys instead of filling them
  static int32_t del(void *ctx, const char *path, const char *name) {
    da_lib_t *l = self(ctx)->lib(path);
    if (l == nullptr) return hs_rc(0x80040011);
    da_memname_t n = name_of(name);
    return dadeldir(l, &n, nullptr);
  }
};


// A member table with ids first .. first + n - 1 in the library at `path`.
inline void grid_table(const std::string &path, const char *name, double first, int n) {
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

// Creates grid cluster G whose slots hold the given members, each a name and its replica paths, filling
// the slots as the server's cluster methods do; `edit` may change the create request first (its owner), and
// `phys` gives members their physical path lists.
inline void grid_cluster(da_lib_t *lib,
                         const std::vector<std::pair<std::string, std::vector<std::string>>> &members,
                         const std::function<void(da_openreq_t *)> &edit = {},
                         const std::vector<std::string> &phys = {}) {
  da_openreq_t r = create_req("G", DA_COPT_DYNAMIC | DA_COPT_GRID, 4, 0);
  if (edit) edit(&r);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  da_cfcb_t *c = fid->cfcb;
  ASSERT_TRUE(c->hflags() & DA_CF_GRID);
  ASSERT_EQ(c->grid.size(), static_cast<size_t>(48 + 64 * 4));
  for (size_t s = 0; s < members.size(); ++s) {
    uint8_t *slot = c->slot(static_cast<int32_t>(s));
    dale_put32(slot + CS_POS, static_cast<uint32_t>(s));
    dale_put32(slot + CS_MEMNUM, static_cast<uint32_t>(s + 1));
    const std::string &name = members[s].first;
    dale_put16(slot + CS_NAMELEN, static_cast<uint16_t>(name.size()));
    std::memset(slot + CS_NAME, ' ', 32);
    std::memcpy(slot + CS_NAME, name.data(), name.size());
    std::string list;
    for (const std::string &p : members[s].second) list += p + std::string(1, '\0');
    int32_t h = 0;
    uint8_t *addr = nullptr;
    ASSERT_EQ(dastrpput(c->strpool, static_cast<int32_t>(list.size()), &h, &addr), 0);
    std::memcpy(addr, list.data(), list.size());
    uint8_t *e = dacgrident(c, static_cast<int32_t>(s));
    ASSERT_NE(e, nullptr);
    dale_put32(e + 0, static_cast<uint32_t>(h));
    dale_put32(e + 4, static_cast<uint32_t>(list.size()));  // the whole list, every NUL counted
    dale_put32(e + 56, static_cast<uint32_t>(members[s].second.size()));
    // A physical path list when the caller gives one (NUL-ended paths, every NUL counted).
    if (s < phys.size() && !phys[s].empty()) {
      ASSERT_EQ(dastrpput(c->strpool, static_cast<int32_t>(phys[s].size()), &h, &addr), 0);
      std::memcpy(addr, phys[s].data(), phys[s].size());
      dale_put32(e + 24, static_cast<uint32_t>(h));
      dale_put32(e + 28, static_cast<uint32_t>(phys[s].size()));
    }
  }
  c->sethigh(static_cast<int32_t>(members.size()) - 1);
  c->status |= DA_CD_HEAD;
  ASSERT_EQ(DACLOSE(fid), 0);
}

}  // namespace dactest
