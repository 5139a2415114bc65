// Members on a real data server for the engine's member tests: tables with columns, rows and indexes made
// through table storage in a scratch domain (DOM5, owned by alice), a library assigned on it, and members
// opened and closed through the engine's open and close.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dacdfgrid.h"
#include "daidx.h"
#include "daiocb.h"
#include "dafidops.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "damdf.h"
#include "hpdememb.h"
#include "hptok.h"
#include "realserver.h"

namespace {
namespace memtest {

struct Col {
  const char *name;
  uint8_t type;  // DA_VT_NUM or DA_VT_CHAR
  int32_t len;
};

struct Index {
  const char *name;
  std::vector<int32_t> cols;  // 1-based column numbers
  uint32_t flags = DA_IXF_IDX;
};

// Makes table `name` in the library directory `dir`, owned by `owner`, with the columns one after the other,
// `rows` rows made by fill(row number, row bytes), and the indexes. A segment size (rows) above 0 lets the
// server build indexes of its own on the table. `prep` may change the open request and the column
// descriptions (a block converter, formats) before the table is made.
inline void table(const std::string &dir, const char *name, const std::vector<Col> &cols, int64_t rows,
                  const std::function<void(int64_t, uint8_t *)> &fill, const std::vector<Index> &indexes = {},
                  const char *owner = "alice", int64_t segrows = 0,
                  const std::function<void(da_openreq_t &, std::vector<da_namestr_t> &)> &prep = nullptr) {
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
  if (segrows > 0) r.dmrows = segrows;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  hp_usertok_t tok;
  char o8[9] = "        ";
  std::memcpy(o8, owner, std::min<size_t>(std::strlen(owner), 8));
  ASSERT_EQ(hptokmake(o8, nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  std::vector<da_namestr_t> v(cols.size());
  int32_t pos = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    v[i].name = cols[i].name;
    v[i].namelen = static_cast<int16_t>(std::strlen(cols[i].name));
    v[i].type = cols[i].type;
    v[i].npos = pos;
    v[i].nlng = v[i].nlng2 = cols[i].len;
    v[i].nvar0 = static_cast<int32_t>(i + 1);
    pos += cols[i].len;
  }
  if (prep) prep(r, v);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  ASSERT_EQ(DADEFVARS(f, static_cast<int32_t>(v.size()), v.data()), 0);
  if (rows > 0) {
    const int32_t L = static_cast<int32_t>(f->hdr->rowlen);
    constexpr int32_t kRows = 512;
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(L) * kRows);
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, kRows * L), 0);
    for (int64_t done = 0; done < rows;) {
      const auto k = static_cast<int32_t>(std::min<int64_t>(kRows, rows - done));
      std::fill(buf.begin(), buf.end(), 0);
      for (int32_t i = 0; i < k; ++i) fill(done + i + 1, buf.data() + static_cast<size_t>(i) * L);
      el.count = k;
      el.pos = done + 1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      done += k;
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  for (const Index &x : indexes) {
    ASSERT_EQ(dacridx(f, x.name, static_cast<int>(std::strlen(x.name)), x.flags,
                      static_cast<int32_t>(x.cols.size()), x.cols.data()),
              0)
        << x.name;
  }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// An open record for member `name` of library `lib` (assigned as `libref`) with open flags `flags`.
inline xo_openrec_t openrec(hpde_lib_t *lib, const char *libref, const char *name, uint32_t flags) {
  xo_openrec_t r{};
  std::memset(r.libref, ' ', 8);
  std::memcpy(r.libref, libref, std::min<size_t>(std::strlen(libref), 8));
  r.lib = lib;
  r.namelen = static_cast<int16_t>(std::strlen(name));
  std::memset(r.name, ' ', 32);
  std::memcpy(r.name, name, std::min<size_t>(std::strlen(name), 32));
  std::memcpy(r.type, "DATA    ", 8);
  r.flags = flags;
  std::memset(r.typeattr, ' ', 8);
  return r;
}

// A fixture with the real server of RealServer and a scratch domain DOM5 at dir_ + "/d5". Derived suites
// make their tables in their own SetUpTestSuite (after calling this one) with memtest::table(domdir(), ...).
class MemServer : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    std::filesystem::create_directories(domdir());
    ns_->domain("DOM5", domdir());
  }
  static std::string domdir() { return *dir_ + "/d5"; }
  void TearDown() override {
    for (const std::string &l : librefs_) hpchelda(anchor_, l.c_str());
    for (hpde_conopt_t *o : opts_) hpdeconfree(o);
    librefs_.clear();
    opts_.clear();
    RealServer::TearDown();
  }
  // Assigns DOM5 as `libref` for alice with further LIBNAME options: the library handle, or null.
  hpde_lib_t *library(const char *libref, const std::string &more = "") {
    hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123' " + more);
    opts_.push_back(o);
    if (assign(libref, "dom5", o) != 0) return nullptr;
    librefs_.push_back(libref);
    return hpdelibfind(anchor_, libref);
  }
  // Opens member `name` of the library: the handle, or null with the status in *rc.
  hpde_mem_t *open(hpde_lib_t *lib, const char *libref, const char *name, uint32_t flags, hs_rc_t *rc = nullptr,
                   xo_openrec_t *rec = nullptr) {
    xo_openrec_t own = openrec(lib, libref, name, flags);
    if (rec == nullptr) rec = &own;
    hpde_mem_t *m = nullptr;
    const hs_rc_t r = hpcoeopn(anchor_, &m, rec, nullptr);
    if (rc != nullptr) *rc = r;
    return r == 0 ? m : nullptr;
  }
  hs_rc_t close(hpde_mem_t *m, int32_t code = 0) { return hpcoecls(m, code); }

  std::vector<std::string> librefs_;
  std::vector<hpde_conopt_t *> opts_;
};

}  // namespace memtest
}  // namespace
