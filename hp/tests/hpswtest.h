// Helpers of the WHERE delivery tests and benchmark: the benchmark table (id, k with 1,000 values, g with
// 100,000 values, v double, s 20 characters) written through table storage over three data directories with
// a hybrid index on k and a B-tree index on g made through index storage, the stored form of
// "column op number", and a data-path client that reads blocks (expanding run-length blocks) up to the
// end-of-data word.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../sda/tests/dataset.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "danumcvt.h"
#include "dapub.h"
#include "dariom.h"
#include "hsenc64.h"
#include "hsrle.h"
#include "hptok.h"
#include "ixfile.h"
#include "whnode.h"

namespace hpsw {

using dataset::gval;
using dataset::kRowLen;
using dataset::kval;
using dataset::make_row;

inline std::string row_of(int64_t r) {
  std::string s(kRowLen, '\0');
  make_row(reinterpret_cast<uint8_t *>(&s[0]), r);
  return s;
}

// The stored form of "column op number" for column k (number 2, offset 8) or g (3, offset 16).
struct Stored {
  std::vector<uint8_t> b;
  void u8s(const void *p, size_t n) {
    auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
  }
  void i32(int32_t v) {
    const uint8_t x[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    u8s(x, 4);
  }
  void str(const std::string &s) {
    i32(static_cast<int32_t>(s.size()));
    u8s(s.data(), s.size());
  }
  Stored(int kind, const char *col, int colnum, int32_t offset, double value) {
    i32(0);
    u8s("0009", 5);
    u8s("********", 8);
    u8s("********", 8);
    i32(0);
    for (int i = 0; i < 16; ++i) b.push_back(0);
    i32(kind);
    i32(2);
    i32(-8);
    i32(WH_NAME);
    i32(0);
    i32(-8);
    str(col);
    str(col);
    i32(8);
    i32(offset);
    i32(colnum);
    i32(WH_LITN);
    i32(0);
    i32(-8);
    unsigned char ibm[8];
    qvzctdbl(value, ibm, 8);
    u8s(ibm, 8);
    u8s(&value, 8);
    i32(0);
    u8s("0009", 5);
  }
  std::string text() const { return std::string(b.begin(), b.end()); }
};

// The request of a table owned by user TESTER (the tests' and the benchmark's connection user).
inline da_openreq_t request(const char *name, int mode, const char *owner8 = "TESTER  ") {
  da_openreq_t r;
  hp_usertok_t tok;
  if (hptokmake(owner8, nullptr, &tok) == 0) std::memcpy(r.owner, tok.b, 28);
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  return r;
}

// Adds rows first .. last to an index on one column (created with the first rows).
inline int index_rows(da_fid_t *fid, const char *name, int32_t col, uint32_t kind, int64_t first, int64_t last) {
  constexpr int32_t kBatch = 8192;
  da_idxname_t ix;
  ix.len = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(ix.name, name, ix.len);
  ix_upd_t *h = nullptr;
  const hs_rc_t rc = first == 1 ? ixcreat(fid, &ix, kind | IX_CR_MAIN, 1, &col, nullptr, nullptr, 64, &h)
                                : ixappnd(fid, &ix, 0, nullptr, 64, &h);
  if (rc != 0) return 1;
  std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * kRowLen);
  for (int64_t at = first; at <= last; at += kBatch) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, last - at + 1));
    for (int32_t i = 0; i < n; ++i) make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
    if (h->IXADD(h, buf.data(), at, &n) != 0) return 1;
  }
  ix_stat_t st;
  return h->IXFINISH(h, last, &st) != 0 ? 1 : 0;
}

// Makes table `name` of `rows` rows in the library (units of `unit` rows, data partitions of `partbytes`
// bytes spread over the library's data directories), with a hybrid index "K" on k and a B-tree index "G"
// on g when `indexes`, written in passes of `chunk` rows. 0 or 1.
// With `sorted` the table records a sort order (by id, the order its rows are written in); `owner8` names its
// owner (8 characters); `gkind` is the kind of the index on g.
inline int make_table(da_lib_t *lib, const char *name, int64_t rows, int64_t unit, int64_t partbytes, bool indexes,
                      int64_t chunk = 1000000, bool sorted = false, const char *owner8 = "TESTER  ",
                      uint32_t gkind = IX_CR_BTREE) {
  da_namestr_t v[5];
  dataset::columns(v);
  da_openreq_t r = request(name, 1, owner8);
  r.dmrows = unit;
  r.partsize = partbytes;
  if (sorted) r.options |= DA_OPT_SORT;
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return 1;
  if (sorted) {
    uint8_t sort[104] = {};
    const int32_t key = 1;  // the id column, ascending
    std::memcpy(sort, &key, 4);
    if (dasetsort(fid, sort) != 0) return 1;
  }
  constexpr int32_t kBatch = 8192;
  std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * kRowLen);
  da_iocb_t *cb = nullptr;
  da_iovec_t el;
  el.buf = buf.data();
  if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * kRowLen) != 0) return 1;
  for (int64_t first = 1; first <= rows; first += chunk) {
    const int64_t last = std::min(rows, first + chunk - 1);
    for (int64_t at = first; at <= last; at += kBatch) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, last - at + 1));
      for (int32_t i = 0; i < n; ++i) make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
      el.count = n;
      el.pos = -1;
      if (DAWRITEV(cb, 1) != 0) return 1;
    }
    if (indexes && (index_rows(fid, "K", 2, IX_CR_HYBRID, first, last) != 0 ||
                    index_rows(fid, "G", 3, gkind, first, last) != 0)) {
      return 1;
    }
  }
  DAFREEIOCB(cb);
  return darclos(fid) != 0 ? 1 : 0;
}

// What a data-path client read: the rows (row number and row bytes), the blocks, whether the end-of-data word
// came, and whether compressed and uncompressed blocks were seen.
struct Got {
  std::vector<std::pair<int64_t, std::string>> rows;
  int64_t count = 0;  // rows read (also when they are not kept)
  int64_t blocks = 0, compressed = 0, raw = 0;
  bool eod = false;
  bool bad = false;  // a block that does not hold whole rows, or does not expand
};

// Reads blocks up to the end-of-data word or the end of the stream. Rows carry an 8-byte row number first
// unless `raw`. With `ack`, the byte is sent after every block (0 goes on). Without `keep` the rows are only
// counted.
inline Got readblocks(int s, int32_t rowlen, bool raw = false, int ack = -1, bool keep = true) {
  Got g;
  std::vector<char> in, out;
  const size_t stride = static_cast<size_t>(rowlen) + (raw ? 0 : 8);
  auto readn = [&](void *p, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t k = recv(s, static_cast<char *>(p) + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  };
  for (;;) {
    int32_t L = 0;
    if (!readn(&L, 4)) return g;
    if (L == 0) {
      g.eod = true;
      return g;
    }
    const size_t n = static_cast<size_t>(L > 0 ? L : -static_cast<int64_t>(L));
    if (in.size() < n) in.resize(n);
    if (!readn(in.data(), n)) return g;
    const char *rows = in.data();
    size_t bytes = n;
    if (L > 0) {
      ++g.compressed;
      if (out.size() < std::max<size_t>(n * 64, 1 << 20)) out.resize(std::max<size_t>(n * 64, 1 << 20));
      const int64_t k = hsrle(1, out.data(), in.data(), static_cast<int64_t>(out.size()), static_cast<int64_t>(n));
      if (k < 0) {
        g.bad = true;
        return g;
      }
      rows = out.data();
      bytes = static_cast<size_t>(k);
    } else {
      ++g.raw;
    }
    ++g.blocks;
    if (bytes % stride != 0) g.bad = true;
    g.count += static_cast<int64_t>(bytes / stride);
    for (size_t at = 0; keep && at + stride <= bytes; at += stride) {
      int64_t num = 0;
      if (!raw) std::memcpy(&num, rows + at, 8);
      g.rows.emplace_back(num, std::string(rows + at + (raw ? 0 : 8), static_cast<size_t>(rowlen)));
    }
    if (ack >= 0) {
      const char b = static_cast<char>(ack);
      if (send(s, &b, 1, MSG_NOSIGNAL) != 1) return g;
    }
  }
}

}  // namespace hpsw
