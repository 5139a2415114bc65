// Shared by the member tests against the real data server: a table of domain DOM2 made through table
// storage before the servers start, owned by alice, with the columns given (and what `more` adds to it); the
// requests that open such tables through the host engine. `segrows` is the segment size of the create request:
// rows can be deleted only from a table made with one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "hpxdsopts.h"

namespace realtable {

// The host's open request of member `name` of a libref (8 characters) with the host's flags word and
// read-routine record.
inline hpxmemreq_t memreq(const char *libref8, hpxlib_t *lib, const char *name, uint32_t flags, void **hostrd) {
  hpxmemreq_t req{};
  std::memcpy(req.libref, libref8, 8);
  req.lib = lib;
  req.namelen = static_cast<int16_t>(std::strlen(name));
  std::memset(req.name, ' ', 32);
  std::memcpy(req.name, name, std::strlen(name));
  std::memcpy(req.type, "DATA    ", 8);
  std::memcpy(req.compress, "NO      ", 8);
  std::memset(req.encrypt, ' ', 8);
  req.flags = flags;
  req.hostrd = hostrd;
  return req;
}

inline void make(const std::string &dir, const char *name, da_namestr_t *cols, int32_t ncols,
                 const std::function<void(da_fid_t *)> &more = nullptr, int64_t segrows = 0) {
  maketable(dir + "/d2", name, cols, ncols, more, segrows);
}

// Reads table `name` of domain DOM2 under dir through table storage in process, calling `each` with every
// row (of rowlen bytes) it holds: the row count.
inline int64_t scan(const std::string &dir, const char *name, int32_t rowlen,
                    const std::function<void(const unsigned char *)> &each) {
  int64_t rows = 0;
  da_libparm_t lp;
  lp.path = dir + "/d2";
  da_lib_t *lib = nullptr;
  EXPECT_GE(daoplib(&lp, &lib), 0);
  if (lib == nullptr) return -1;
  da_openreq_t r = request(name, 0);
  da_fid_t *f = nullptr;
  EXPECT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  if (f != nullptr) {
    constexpr int32_t kBatch = 4096;
    std::vector<unsigned char> buf(static_cast<size_t>(kBatch) * rowlen);
    da_iovec_t el;
    el.buf = buf.data();
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    EXPECT_EQ(DASETBUF(cb, &el, kBatch * rowlen), 0);
    for (;;) {
      const hs_rc_t rc = DAREADV(cb, 1);
      EXPECT_TRUE(rc == 0 || rc == DA_RC_ENDTAB) << rc;
      for (int32_t i = 0; i < el.count; ++i) each(buf.data() + int64_t{i} * rowlen);
      if (el.count > 0) rows += el.count;
      if (rc != 0 || cb->laststat == DA_RC_ENDTAB || el.count <= 0) break;
    }
    DAFREEIOCB(cb);
    EXPECT_EQ(DACLOSE(f), 0);
  }
  EXPECT_EQ(dafrlib(lib), 0);
  return rows;
}

}  // namespace realtable
