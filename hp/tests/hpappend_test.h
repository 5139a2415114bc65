// Helpers of the append-helper and teardown tests: a library in a scratch directory with tables of three
// columns (ID numeric 8, CODE character 4, AMOUNT numeric 8), rows made from an ID, tables read back row by
// row, member existence, and open-table handles over those tables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../ix/tests/ixtest.h"
#include "dafidops.h"
#include "daiocb.h"
#include "damember.h"
#include "dariom.h"
#include "hphdl.h"
#include "hsmempool.h"

namespace hpapp {

constexpr int32_t kRowLen = 20;

// A row: ID, CODE "Cnnn" (ID mod 1000), AMOUNT.
inline void make_row(uint8_t *r, int64_t id, double amount) {
  const double d = static_cast<double>(id);
  std::memcpy(r, &d, 8);
  const auto k = static_cast<int>(id % 1000);
  const char code[4] = {'C', static_cast<char>('0' + k / 100), static_cast<char>('0' + k / 10 % 10),
                        static_cast<char>('0' + k % 10)};
  std::memcpy(r + 8, code, 4);
  std::memcpy(r + 12, &amount, 8);
}
inline double id_of(const uint8_t *r) {
  double d;
  std::memcpy(&d, r, 8);
  return d;
}

class AppTest : public ixtest::TableTest {
 protected:
  // Every row of member `name` (row length `len`), read one at a time.
  std::vector<std::vector<uint8_t>> read_all(const char *name, int32_t len = kRowLen) {
    std::vector<std::vector<uint8_t>> out;
    da_fid_t *fid = open(name, 0);
    if (fid == nullptr) return out;
    EXPECT_EQ(static_cast<int32_t>(fid->hdr->rowlen), len);
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(len));
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, len), 0);
    for (int64_t r = 1; r <= fid->hdr->rows; ++r) {
      el.pos = r;
      el.count = 1;
      EXPECT_EQ(DAREADV(cb, 1), 0);
      out.push_back(buf);
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    EXPECT_EQ(DACLOSE(fid), 0);
    return out;
  }
  bool exists(const std::string &name) {
    da_memname_t n;
    n.len = static_cast<uint16_t>(name.size());
    std::memcpy(n.name, name.data(), name.size());
    return damemqry(lib, &n, "DATA    ", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
  }
  // An open-table handle from the process pool over `fid`, named `name`.
  hp_yoehdl_t *handle(da_fid_t *fid, const char *name) {
    auto *t = static_cast<hp_yoehdl_t *>(hsmemcal(1, sizeof(hp_yoehdl_t)));
    t->table = fid;
    t->namelen = static_cast<int32_t>(std::strlen(name));
    std::memcpy(t->name, name, static_cast<size_t>(t->namelen));
    std::memcpy(t->memtype, "DATA    ", 8);
    t->listensock = t->datasock = -1;
    return t;
  }
};

}  // namespace hpapp
