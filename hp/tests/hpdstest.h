// Test helpers of the open-table services: a scratch library with real tables made through the table
// layer, their rows appended and deleted through its cursors, and an open-table handle over an open table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../sda/tests/dataset.h"
#include "daiocb.h"
#include "dafidops.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hphdl.h"
#include "rltest.h"

namespace hpds {

struct Col {
  const char *name;
  uint8_t type;  // DA_VT_NUM or DA_VT_CHAR
  int32_t len;
  uint32_t flags = 0;
};

class Lib : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dainit(), 0);
    da_libparm_t lp;
    lp.path = tmp.path;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
    libh.lib = lib;
  }
  void TearDown() override {
    for (auto &t : handles) {
      if (t->table != nullptr) {
        EXPECT_EQ(DACLOSE(static_cast<da_fid_t *>(t->table)), 0);
      }
    }
    handles.clear();
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
  }
  static da_openreq_t request(const char *name, int mode, int32_t enc) {
    da_openreq_t r;
    r.namelen = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(r.name, name, r.namelen);
    r.mode = mode;
    r.encnum = enc;
    std::memset(r.encname, ' ', 32);
    std::memcpy(r.memtype, "DATA    ", 8);
    return r;
  }
  // Creates table `name` with the columns one after the other, in encoding `enc`, `dmrows` rows per delete
  // block (0: the layer's default).
  void create(const char *name, const std::vector<Col> &cols, int32_t enc = 20, int64_t dmrows = 0) {
    da_openreq_t r = request(name, 1, enc);
    r.dmrows = dmrows;
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    std::vector<da_namestr_t> v(cols.size());
    int32_t pos = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
      dataset::column(v[i], cols[i].name, cols[i].type, pos, cols[i].len, static_cast<int32_t>(i + 1));
      v[i].flags = cols[i].flags;
      pos += cols[i].len;
    }
    ASSERT_EQ(DADEFVARS(f, static_cast<int32_t>(v.size()), v.data()), 0);
    ASSERT_EQ(DACLOSE(f), 0);
  }
  da_fid_t *open(const char *name, int mode, int32_t enc = 20) {
    da_openreq_t r = request(name, mode, enc);
    da_fid_t *f = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &f), 0) << name;
    return f;
  }
  // Appends n rows behind the table's last row; fill(row number, row bytes) makes each.
  static void append(da_fid_t *f, int64_t n, const std::function<void(int64_t, uint8_t *)> &fill) {
    const int32_t L = static_cast<int32_t>(f->hdr->rowlen);
    constexpr int32_t kRows = 512;
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(L) * kRows);
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, kRows * L), 0);
    int64_t first = f->hdr->rows + 1;
    for (int64_t done = 0; done < n;) {
      int32_t k = static_cast<int32_t>(std::min<int64_t>(kRows, n - done));
      for (int32_t i = 0; i < k; ++i) fill(first + done + i, buf.data() + static_cast<size_t>(i) * L);
      el.count = k;
      el.pos = first + done;  // at the end, whatever the open mode
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      done += k;
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  // An open-table handle over table `name` opened in `mode`.
  hp_yoehdl_t *handle(const char *name, int mode, int32_t enc = 20) {
    da_fid_t *f = open(name, mode, enc);
    if (f == nullptr) return nullptr;
    handles.push_back(std::make_unique<hp_yoehdl_t>());
    hp_yoehdl_t *t = handles.back().get();
    t->lib = &libh;
    t->table = f;
    t->namelen = static_cast<int32_t>(std::strlen(name));
    std::memcpy(t->name, name, t->namelen);
    std::memcpy(t->memtype, "DATA    ", 8);
    if (mode != 0) t->openflags |= HP_OE_OUTPUT;
    return t;
  }
  rltest::TmpDir tmp;
  da_lib_t *lib = nullptr;
  hp_yhehdl_t libh{};
  std::vector<std::unique_ptr<hp_yoehdl_t>> handles;
};

}  // namespace hpds
