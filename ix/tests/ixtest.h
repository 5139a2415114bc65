// Helpers of the index-storage tests: a library in a scratch directory with a table of three columns (ID
// numeric 8 bytes, CODE character 4, AMOUNT numeric 8) and a chosen segment size, rows appended through a
// cursor, and bytes put into an index component at chosen offsets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../sda/tests/datest.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"

namespace ixtest {

class TableTest : public datest::LibTest {
 protected:
  // The three columns of the test tables: ID numeric 8 bytes, CODE character 4, AMOUNT numeric 8.
  static void columns(da_namestr_t (&v)[3]) {
    static const char *names[3] = {"ID", "CODE", "AMOUNT"};
    const uint8_t types[3] = {DA_VT_NUM, DA_VT_CHAR, DA_VT_NUM};
    const int32_t pos[3] = {0, 8, 12}, len[3] = {8, 4, 8};
    for (int i = 0; i < 3; ++i) {
      dataset::column(v[i], names[i], types[i], pos[i], len[i], i + 1);
    }
  }
  // Creates table `name` with segment size `segsize`; the handle stays open in create mode.
  da_fid_t *create(const char *name, int64_t segsize, uint32_t options = 0) {
    da_namestr_t v[3];
    columns(v);
    da_openreq_t r = datest::request(name, 1);
    r.dmrows = segsize;
    r.options = options;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return nullptr;
    EXPECT_EQ(dadefvars(fid, 3, v), 0);
    return fid;
  }
  da_fid_t *open(const char *name, int mode, uint32_t options = 0) {
    da_openreq_t r = datest::request(name, mode);
    r.options = options;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    return fid;
  }
  // Appends `count` rows (ID = row number) through a cursor.
  static void append(da_fid_t *fid, int64_t count) {
    const int32_t L = static_cast<int32_t>(fid->hdr->rowlen);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    const int32_t batch = 64;
    std::vector<uint8_t> buf(static_cast<size_t>(batch) * static_cast<size_t>(L), ' ');
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, batch * L), 0);
    const int64_t first = fid->hdr->rows + 1;
    for (int64_t row = first; row < first + count;) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(batch, first + count - row));
      for (int32_t i = 0; i < n; ++i) {
        const double id = static_cast<double>(row + i);
        std::memcpy(buf.data() + static_cast<size_t>(i) * static_cast<size_t>(L), &id, 8);
      }
      el.count = n;
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      row += n;
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  static void put(da_ixh_t *h, int64_t off, const void *bytes, int32_t len) {
    int32_t n = 0;
    ASSERT_EQ(h->ops.write(h, bytes, len, off, &n), 0);
    ASSERT_EQ(n, len);
  }
  template <typename T>
  static void put(da_ixh_t *h, int64_t off, const std::vector<T> &v) {
    put(h, off, v.data(), static_cast<int32_t>(v.size() * sizeof(T)));
  }
  static da_idxname_t idxname(const char *s) {
    da_idxname_t n;
    n.len = static_cast<uint16_t>(std::strlen(s));
    std::memcpy(n.name, s, n.len);
    return n;
  }
};

}  // namespace ixtest
