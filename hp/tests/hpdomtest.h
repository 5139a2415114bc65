// Helpers of the request-method tests: a connection block over a real loopback connection whose method
// table holds the registered methods, requests written by the client end and dispatched by the server's
// dispatcher, replies read back, and the body of a LIBNAME assign.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../../sda/tests/datest.h"
#include "hpdbase.h"
#include "hpfryoe.h"
#include "hpdomreg.h"
#include "hpmeth.h"
#include "hptest.h"
#include "hptok.h"
#include "hsglobal.h"
#include "vvgcb.h"

namespace hpdom {

// A request body under construction: big-endian integers, counted texts, fixed fields.
struct Body {
  std::string b;
  Body &i32(uint32_t v) {
    char x[4];
    hpput32(x, v);
    b.append(x, 4);
    return *this;
  }
  Body &i64(uint64_t v) {
    i32(static_cast<uint32_t>(v >> 32));
    return i32(static_cast<uint32_t>(v));
  }
  Body &text(const std::string &t) {
    i32(static_cast<uint32_t>(t.size()));
    b += t;
    return *this;
  }
  Body &fixed(const std::string &t, size_t n, char pad = ' ') {
    std::string f = t.substr(0, n);
    f.resize(n, pad);
    b += f;
    return *this;
  }
};

// The fields of a LIBNAME assign a test sets; the others are zero or absent.
struct Assign {
  std::string libref = "MYLIB";
  std::string path, indexpath, datapath, metapath;
  int32_t bufsize = 0, mkpath = 0, uperms = 0;
  std::string acllist, univ;
  std::string owner;  // empty: no owner (8 NULs)
  int32_t async = 0, ctl2 = 0;
  std::string clientid = "CLIENT1";
  int32_t libflags = 0;
  std::string label;
  int32_t encoding = 0;
  std::string workpath, token;
  int32_t hadoop = 0, kerberos = 0;
  std::string hcfg, hjar, huser, hrealm, hkeytab;
  std::string aclpath;
  int32_t conntoken = 0;
  std::string body() const {
    Body x;
    x.fixed(libref, 8).text(path).text(indexpath).text(datapath).text(metapath);
    x.i32(static_cast<uint32_t>(bufsize)).i32(static_cast<uint32_t>(mkpath)).i32(static_cast<uint32_t>(uperms));
    x.text(acllist).text(univ);
    x.fixed(owner, 8, owner.empty() ? '\0' : ' ');
    x.i32(static_cast<uint32_t>(async)).i32(static_cast<uint32_t>(ctl2)).fixed(clientid, 8);
    x.i32(static_cast<uint32_t>(libflags)).fixed(label, 32).i32(label.empty() ? 0 : 1);
    x.i32(static_cast<uint32_t>(encoding)).fixed("", 32);
    x.text(workpath).text(token).i32(static_cast<uint32_t>(hadoop)).i32(static_cast<uint32_t>(kerberos));
    x.text(hcfg).text(hjar).text(huser).text(hrealm).text(hkeytab).text(aclpath).i32(static_cast<uint32_t>(conntoken));
    return x.b;
  }
};

// A reply: its header fields and the whole bytes.
struct Reply {
  std::string raw;
  int32_t kind() const { return hptest::le32(raw, 0); }
  int32_t length() const { return hptest::le32(raw, 4); }
  int32_t status() const { return hptest::le32(raw, 12); }
  int32_t severity() const { return hptest::le32(raw, 16); }
  uint32_t be(size_t at) const { return hptest::be32(raw, at); }
};

// The server side of one client connection with the registered methods, and its client end.
class Conn {
 public:
  hptest::conn c;
  Conn(const char *user = "TESTER") {
    EXPECT_EQ(hsgblinit(), 0);
    EXPECT_EQ(hsfileinit(0), 0);
    EXPECT_EQ(vvinit(), 0);
    datest::init();
    EXPECT_EQ(hpgcblistinit(), 0);
    hpdomreg();
    hpmethfill(c.gcb->meth);
    hp_usertok_t t;
    char u8[9] = "        ";  // the token reads a whole 8-character field
    std::memcpy(u8, user, std::min<size_t>(std::strlen(user), 8));
    EXPECT_EQ(hptokmake(u8, nullptr, &t), 0);
    std::memcpy(c.gcb->token, t.b, 28);
    std::memset(c.gcb->user, ' ', 8);
    std::memcpy(c.gcb->user, user, std::strlen(user));
  }
  ~Conn() {
    // Domains still assigned go as at the end of a connection.
    while (c.gcb->libs != nullptr) (void)hpfryhe(c.gcb->libs);
  }
  // Writes one request on the client end and lets the server dispatch it.
  int call(int id, const std::string &body) {
    send(id, body);
    return hpdispatch(c.gcb);
  }
  void send(int id, const std::string &body, int32_t total = -1) {
    hp_methhdr_t h{id, total >= 0 ? total : static_cast<int32_t>(12 + body.size()), {'M', 'E', 'T', 'H'}};
    // Header and body in one write: two small writes on a connection without TCP_NODELAY wait out the
    // peer's delayed acknowledgement (tens of milliseconds) before the body leaves.
    std::string whole(reinterpret_cast<const char *>(&h), sizeof h);
    whole += body;
    hptest::writeall(c.peer, whole.data(), whole.size());
  }
  Reply reply() {
    Reply r;
    r.raw = hptest::readn(c.peer, 20);
    if (r.raw.size() == 20 && r.length() > 20) r.raw += hptest::readn(c.peer, static_cast<size_t>(r.length() - 20));
    return r;
  }
  // Assigns a domain and returns its handle ID (0 on failure).
  int32_t assign(const Assign &a, Reply *out = nullptr) {
    EXPECT_EQ(call(0, a.body()), HP_REQ_DONE);
    Reply r = reply();
    if (out != nullptr) *out = r;
    if (r.kind() != 143) return 0;
    return static_cast<int32_t>(r.be(24 + r.be(20)));
  }
};

}  // namespace hpdom

#include "dafidops.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"

namespace hpdom {

// Makes table `name` (one numeric column) in the library directory `dir` through the table layer.
inline void mktable(const std::string &dir, const char *name, bool indexed = false, const char *owner = "TESTER") {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = 1;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  hp_usertok_t tok;
  char o8[9] = "        ";
  std::memcpy(o8, owner, std::min<size_t>(std::strlen(owner), 8));
  ASSERT_EQ(hptokmake(o8, nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  da_namestr_t v{};
  dataset::column(v, "X", DA_VT_NUM, 0, 8, 1);
  ASSERT_EQ(DADEFVARS(f, 1, &v), 0);
  if (indexed) {
    const int32_t col[1] = {1};
    ASSERT_EQ(dacridx(f, "IX", 2, DA_IXF_IDX, 1, col), 0);
  }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// Creates table `name` in the library directory `dir` with the columns given, owned by `owner` (`dmrows`
// non-zero: a delete map of that unit), and leaves it open for its rows: the library into *lib, the table
// into *f.
inline void mkopen(const std::string &dir, const char *name, std::vector<da_namestr_t> &cols, const char *owner,
                   int32_t dmrows, da_lib_t **lib, da_fid_t **f) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  ASSERT_GE(daoplib(&lp, lib), 0);
  da_openreq_t r = datest::request(name, 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  if (dmrows != 0) r.dmrows = dmrows;
  char o8[9] = "        ";
  std::memcpy(o8, owner, std::min<size_t>(std::strlen(owner), 8));
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake(o8, nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  ASSERT_EQ(DAOPEN(*lib, &r, nullptr, f), 0);
  ASSERT_EQ(DADEFVARS(*f, static_cast<int32_t>(cols.size()), cols.data()), 0);
}

// Makes table `name` in the library directory `dir` with the columns and the rows given (each row the
// columns' bytes at their offsets), owned by `owner`; `dmrows` non-zero gives it a delete map of that unit
// (its rows can be deleted).
inline void mkrows(const std::string &dir, const char *name, std::vector<da_namestr_t> cols,
                   const std::vector<std::string> &rows, const char *owner = "alice", int32_t dmrows = 0) {
  da_lib_t *lib = nullptr;
  da_fid_t *f = nullptr;
  ASSERT_NO_FATAL_FAILURE(mkopen(dir, name, cols, owner, dmrows, &lib, &f));
  if (!rows.empty()) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    std::string all;
    for (const std::string &row : rows) all += row;
    da_iovec_t iv;
    iv.buf = reinterpret_cast<uint8_t *>(all.data());
    ASSERT_EQ(DASETBUF(cb, &iv, static_cast<int32_t>(all.size())), 0);
    iv.count = static_cast<int32_t>(rows.size());
    iv.pos = 1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// Makes table `name` of `rows` rows of `rowlen` bytes in the library directory `dir` with the columns given,
// owned by `owner`, writing them in batches (row i, from 0, made in place by `fill(i, row)`) with units of
// `dmrows` rows (the data server's default for a new table): a table of millions of rows without holding them.
template <class Fill>
inline void mkbatch(const std::string &dir, const char *name, std::vector<da_namestr_t> cols, int64_t rows,
                    int32_t rowlen, Fill fill, const char *owner = "alice", int32_t dmrows = 4096) {
  da_lib_t *lib = nullptr;
  da_fid_t *f = nullptr;
  ASSERT_NO_FATAL_FAILURE(mkopen(dir, name, cols, owner, dmrows, &lib, &f));
  constexpr int32_t kBatch = 8192;
  std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * static_cast<size_t>(rowlen));
  da_iocb_t *cb = nullptr;
  da_iovec_t iv;
  iv.buf = buf.data();
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  ASSERT_EQ(DASETBUF(cb, &iv, kBatch * rowlen), 0);
  for (int64_t at = 0; at < rows; at += kBatch) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
    for (int32_t i = 0; i < n; ++i) fill(at + i, buf.data() + static_cast<size_t>(i) * static_cast<size_t>(rowlen));
    iv.count = n;
    iv.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
  }
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// The names in a directory.
inline std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> s;
  for (auto &e : std::filesystem::directory_iterator(dir)) s.insert(e.path().filename().string());
  return s;
}

}  // namespace hpdom
