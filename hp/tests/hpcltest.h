// The fixture of the dynamic cluster method tests: a domain assigned on a real connection, its tables made
// through table storage (owner, rows, ranged columns, a unique index), and the cluster requests built and
// dispatched as a client sends them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dacdf.h"
#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "datemp.h"
#include "hpcrtcl.h"
#include "hpdomtest.h"
#include "hpmemq.h"
#include "hsmem.h"
#include "ixfile.h"

namespace hpcl {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;

constexpr int kRow = 18;  // ID (numeric, 8) and TAG (character, 10)
using rows_t = std::vector<std::pair<double, std::string>>;

inline std::string pad(const std::string &s, size_t n = 32) {
  std::string f = s.substr(0, n);
  f.resize(n, ' ');
  return f;
}

class ClusterMethods : public ::testing::Test {
 protected:
  datest::TmpDir tmp;
  std::string dom = tmp.sub("dom");
  da_lib_t *lib = nullptr;
  Conn c;
  int32_t id = 0;

  void SetUp() override {
    datest::init();
    da_libparm_t lp;
    lp.path = dom;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    Assign a;
    a.path = dom;
    id = c.assign(a);
    ASSERT_GT(id, 0);
  }
  void TearDown() override {
    hpmodcl_readhook = nullptr;
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
  }
  // Table `name` owned by the test's user: columns ID and TAG (ranged when asked), the rows given, and a
  // unique index on ID when asked.
  void table(const char *name, const rows_t &rows, bool ranged = false, bool unique = false,
             const char *owner = nullptr) {
    da_openreq_t r;
    r.namelen = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(r.name, name, r.namelen);
    r.mode = 1;
    r.encnum = 20;
    r.dmrows = 64;
    std::memset(r.encname, ' ', 32);
    std::memcpy(r.memtype, "DATA    ", 8);
    std::memcpy(r.owner, c.c.gcb->token, 28);
    if (owner != nullptr) std::memcpy(r.owner, token(owner).b, 28);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    std::vector<da_namestr_t> d(2);
    d[0].name = "ID";
    d[0].namelen = 2;
    d[0].type = DA_VT_NUM;
    d[0].nlng = d[0].nlng2 = 8;
    d[0].nvar0 = 1;
    d[1].name = "TAG";
    d[1].namelen = 3;
    d[1].type = DA_VT_CHAR;
    d[1].nlng = d[1].nlng2 = 10;
    d[1].npos = 8;
    d[1].nvar0 = 2;
    d[0].flags = d[1].flags = ranged ? DA_VF_MINMAX : 0;
    ASSERT_EQ(DADEFVARS(fid, 2, d.data()), 0);
    std::vector<uint8_t> buf(rows.size() * kRow, ' ');
    for (size_t i = 0; i < rows.size(); ++i) {
      std::memcpy(buf.data() + i * kRow, &rows[i].first, 8);
      std::memcpy(buf.data() + i * kRow + 8, rows[i].second.data(), std::min<size_t>(rows[i].second.size(), 10));
    }
    if (!rows.empty()) {
      da_iocb_t *cb = nullptr;
      ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
      da_iovec_t v;
      v.buf = buf.data();
      v.count = static_cast<int32_t>(rows.size());
      v.pos = 1;
      ASSERT_EQ(DASETBUF(cb, &v, static_cast<int32_t>(buf.size())), 0);
      EXPECT_EQ(DAWRITEV(cb, 1), 0);
      EXPECT_EQ(DAFREEIOCB(cb), 0);
    }
    if (unique) {
      da_idxname_t ix;
      ix.len = 2;
      std::memcpy(ix.name, "ID", 2);
      const int32_t col[1] = {1};
      ix_upd_t *h = nullptr;
      ASSERT_EQ(ixcreat(fid, &ix, 0x170 | IX_CR_UNIQUE, 1, col, nullptr, nullptr, 1, &h), 0);
      int32_t k = static_cast<int32_t>(rows.size());
      if (k > 0) {
        ASSERT_EQ(h->IXADD(h, buf.data(), 1, &k), 0);
      }
      ix_stat_t st;
      ASSERT_EQ(h->IXFINISH(h, static_cast<int64_t>(rows.size()), &st), 0);
    }
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  // The token of user `u` (its 8-character name blank padded).
  static hp_usertok_t token(const char *u) {
    hp_usertok_t t;
    char u8[9] = "        ";
    std::memcpy(u8, u, std::min<size_t>(std::strlen(u), 8));
    EXPECT_EQ(hptokmake(u8, nullptr, &t), 0);
    return t;
  }
  // The connection's requests run as user `u` from here on.
  void as_user(const char *u) {
    const hp_usertok_t t = token(u);
    std::memcpy(c.c.gcb->token, t.b, 28);
    std::memset(c.c.gcb->user, ' ', 8);
    std::memcpy(c.c.gcb->user, u, std::min<size_t>(std::strlen(u), 8));
  }
  uint32_t flags_of(const char *name) {
    da_openreq_t r;
    r.namelen = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(r.name, name, r.namelen);
    r.encnum = 20;
    std::memset(r.encname, ' ', 32);
    da_fid_t *fid = nullptr;
    if (DAOPEN(lib, &r, nullptr, &fid) < 0 || fid == nullptr) return 0xFFFFFFFFu;
    const uint32_t f = fid->hdr->flags;
    EXPECT_EQ(DACLOSE(fid), 0);
    return f;
  }
  bool exists(const char *name) { return hpdaexs(lib, name, static_cast<int32_t>(std::strlen(name)), "DATA    ", nullptr) == 0; }
  static std::string members(const std::vector<std::string> &m) {
    std::string s;
    for (const std::string &x : m) s += pad(x);
    return s;
  }
  Reply create(const std::string &cl, const std::string &list, uint32_t opts = 0, int32_t slots = 10) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).fixed(cl, 32).i32(static_cast<uint32_t>(slots)).i32(static_cast<uint32_t>(list.size()));
    b.b += list;
    b.i32(opts);
    EXPECT_EQ(c.call(YCRTCL, b.b), HP_REQ_DONE);
    return c.reply();
  }
  // A listing; a verbose one that will ask for column replies carries the client's acknowledgement byte
  // behind the request (the handler runs on this thread, so the byte must be there before it reads).
  Reply list(const std::string &field, bool verbose, int ack = -1) {
    Body b;
    b.i32(static_cast<uint32_t>(id));
    b.b += field;
    b.i32(verbose ? 8 : 0);
    c.send(YLISTCL, b.b);
    if (ack >= 0) {
      const char a = static_cast<char>(ack);
      hptest::writeall(c.c.peer, &a, 1);
    }
    EXPECT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
    return c.reply();
  }
  Reply modify(const std::string &cl, const std::vector<std::string> &cols) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).fixed(cl, 32).i32(cols.empty() ? 0 : 2);
    const std::string l = members(cols);
    b.i32(static_cast<uint32_t>(l.size()));
    b.b += l;
    EXPECT_EQ(c.call(YMODCL, b.b), HP_REQ_DONE);
    return c.reply();
  }
  // The column replies of a verbose listing.
  std::vector<Reply> columns(int32_t n) {
    std::vector<Reply> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(c.reply());
    return out;
  }
  // The cluster's header flags and capacity as the storage layer lists them.
  void info(const char *cl, uint32_t *flags, int32_t *cap, int32_t *count) {
    da_memname_t m;
    m.len = static_cast<uint16_t>(std::strlen(cl));
    std::memcpy(m.name, cl, m.len);
    da_memname_t *names = nullptr;
    *flags = 0;
    ASSERT_EQ(daclist(lib, &m, &names, count, cap, flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    hsfree(names);
  }
  // A number of the listing: right-aligned in 8 positions; the missing value "." and seven blanks.
  static std::string num8(const std::string &t) { return t == "." ? pad(t, 8) : std::string(8 - t.size(), ' ') + t; }
};

}  // namespace hpcl
