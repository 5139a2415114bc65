// The fixture of the grid cluster storage tests: a library of the cluster, member tables under real
// libraries of each member path behind the stub engine module, member entries opened as the grid method
// handler opens them, and the grid mark of a copy read back from its metadata file.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacdfgrid.h"
#include "dacgrid.h"
#include "dacgrid_fix.h"
#include "dacgridcr.h"
#include "daidx.h"
#include "damdf.h"
#include "stdoutcap.h"
#include "stubroot.h"
#include "xhlib.h"
#include "xomem.h"

namespace gridtest {

using namespace dactest;

inline bool has_line(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The column definitions of the test tables (ID, TAG), as the member access layer gives them.
inline hs_rc_t test_vars(xo_member_t *, dac_gridvars_t *out) {
  Cols c;
  for (da_namestr_t d : c.d) {
    out->texts.emplace_back(d.name, static_cast<size_t>(d.namelen));
    d.name = out->texts.back().c_str();
    out->defs.push_back(d);
  }
  return 0;
}

class GridCreate : public stubroot::Fixture {
 protected:
  void SetUp() override {
    stubroot::Fixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(dainit(), 0);
    dir = tmp.sub("lib");
    da_libparm_t lp;
    lp.path = dir;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
    eng->gridops = &bridge.ops;
    bridge.setgrid = true;
    dacgridvarsfn = test_vars;
  }
  void TearDown() override {
    for (Open &o : opens)
      if (o.mem != nullptr) {
        EXPECT_EQ(xoclose(o.mem, 0), 0);
      }
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
    dacgridlibterm();
    eng->gridops = nullptr;
    dacgridvarsfn = nullptr;
    stubroot::Fixture::TearDown();
  }
  struct Open {
    xo_member_t *mem = nullptr;
    char libref[8] = {};
  };
  static da_memname_t name_of(const char *name) {
    da_memname_t n;
    n.len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(n.name, name, n.len);
    return n;
  }
  // Member `name` with a copy under each path, opened on path `own` as the grid method handler opens it.
  da_gridmem_t member(const char *name, const std::vector<std::string> &paths, int32_t own) {
    Open o;
    const std::string &p = paths[static_cast<size_t>(own)];
    const int32_t n = static_cast<int32_t>(p.size() + 1);
    if (dacgridlibfind(p.c_str(), n, o.libref) != 0) {
      EXPECT_EQ(dacgridlibasgn(p.c_str(), n, o.libref), 0);
    }
    xo_openreq_t r{};
    dacgridnameblk(&r.nb, o.libref, name_of(name));
    r.flags = 0x401;
    r.one = 1;
    EXPECT_EQ(xoopen(&o.mem, &r), 0) << p;
    opens.push_back(o);
    lists.emplace_back();
    for (const std::string &q : paths) lists.back() += q + std::string(1, '\0');
    da_gridmem_t m;
    m.mem = o.mem;
    m.name = name_of(name);
    std::memcpy(m.libref, o.libref, 8);
    m.paths = lists.back().data();
    m.pathlen = static_cast<uint32_t>(lists.back().size());
    m.npaths = static_cast<int32_t>(paths.size());
    m.own = own;
    return m;
  }
  // Opens whose member entry the cluster took over (and closed or keeps) are no longer the fixture's.
  void taken(const std::vector<da_gridmem_t> &m, const std::vector<xo_member_t *> &before) {
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i].mem == nullptr)
        for (Open &o : opens)
          if (o.mem == before[i]) o.mem = nullptr;
  }
  static std::vector<xo_member_t *> handles(const std::vector<da_gridmem_t> &m) {
    std::vector<xo_member_t *> h;
    for (const da_gridmem_t &e : m) h.push_back(e.mem);
    return h;
  }
  da_openreq_t request(const char *name) {
    da_openreq_t r = datest::request(name, 1);
    r.nslots = 100;
    return r;
  }
  // The table's grid mark as its metadata file holds it: the flag and the reference count.
  std::pair<bool, uint32_t> mark(const std::string &path, const char *name) {
    const da_dshdr_t h = datest::stored(path, name);
    return {(h.flags & DA_HF_GRIDMEM) != 0, h.gridrefs};
  }
  // Adds index ById over column 1 to a member table with the given key statistics.
  void add_index(const std::string &path, const char *name, const char *low, const char *high, int64_t distinct) {
    da_libparm_t lp;
    lp.path = path;
    da_lib_t *l = nullptr;
    ASSERT_EQ(daoplib(&lp, &l), 0);
    da_openreq_t r = datest::request(name, 4);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(l, &r, nullptr, &fid), 0);
    int32_t col = 1;
    ASSERT_EQ(dacridx(fid, "ById", 4, DA_IXF_IDX, 1, &col), 0);
    da_icbpub_t *q = nullptr;
    ASSERT_EQ(daqueryicb(fid, "ById", 4, &q), 0);
    ASSERT_EQ(q->keylen, 8);
    std::vector<uint8_t> lo(low, low + 8), hi(high, high + 8);
    da_keystatrec_t ks;
    ks.low = lo.data();
    ks.high = hi.data();
    ks.statB = distinct;
    ks.statC = distinct;
    ASSERT_EQ(dasetkeystat(fid, "ById", 4, &ks), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    ASSERT_EQ(dafrlib(l), 0);
  }
  bool cluster_file(const char *lname) { return std::filesystem::exists(mdf_path(dir, lname)); }
  datest::TmpDir tmp;
  std::string dir;
  da_lib_t *lib = nullptr;
  GridBridge bridge;
  std::vector<Open> opens;
  std::deque<std::string> lists;
};

}  // namespace gridtest
