// Fixed-block storage: real tables of organisation 4 through a 16-byte-granule cipher and through the
// built-in compressors: a table one row longer than a block, flushed and reopened; the partial last block
// taken up again by the next writer and rewritten in place; rewrites of blocks on disk; rows read from a block
// still waiting in memory; damaged blocks refused; readers beside a writer never seeing a half-written row;
// a partitioned enciphered table written across several partition files; input reads of a Hadoop library's
// table open for update exclude its writers.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dafiocb.h"
#include "hsfile.h"
#include "dariom.h"
#include "datest.h"
#include "daqvcry.h"
#include "daxcmgr.h"

namespace {

constexpr hs_rc_t RC_DAMAGE = hs_rc(0x80000216);

// A converter that works in 16-byte granules (kind 3): each byte mixed with a stream drawn from the block
// number and its place, so a block given the wrong number reads back wrong. It records the lengths it is
// handed.
struct Granular {
  std::vector<int64_t> lens;
  static uint8_t ks(int32_t block, int64_t i) { return static_cast<uint8_t>((block * 167 + i * 31 + (i >> 4)) ^ 0x5a); }
  static int convert(void *h, int32_t block, const void *src, int64_t len, void *dst, int64_t *outlen) {
    static_cast<Granular *>(h)->lens.push_back(len);
    if (len % 16 != 0 || len > *outlen) return -1;
    for (int64_t i = 0; i < len; ++i)
      static_cast<uint8_t *>(dst)[i] = static_cast<const uint8_t *>(src)[i] ^ ks(block, i);
    *outlen = len;
    return 0;
  }
  // When set, every unconvert records whether another thread finds the table's row-I/O lock held
  // exclusively at that moment.
  da_fcb_t *probe = nullptr;
  std::vector<bool> excl;
  static int unconvert(void *h, int32_t block, const void *src, int64_t len, void *dst, int64_t *outlen, void *) {
    auto *g = static_cast<Granular *>(h);
    if (g->probe != nullptr) {
      bool held = false;
      std::thread t([&] {
        held = !g->probe->iolock.try_lock_shared();
        if (!held) g->probe->iolock.unlock_shared();
      });
      t.join();
      g->excl.push_back(held);
    }
    if (len > *outlen) return -1;
    for (int64_t i = 0; i < len; ++i)
      static_cast<uint8_t *>(dst)[i] = static_cast<const uint8_t *>(src)[i] ^ ks(block, i);
    *outlen = len;
    return 0;
  }
};

// A built-in compressor of the registry, its output framed (a kept flag and the code's length ahead of the
// code) so that a block shorter than its slot is read back without the bytes that follow it.
struct Framed {
  da_xcinst_t *inst = nullptr;
  static int convert(void *h, int32_t block, const void *src, int64_t len, void *dst, int64_t *outlen) {
    auto *f = static_cast<Framed *>(h);
    auto *o = static_cast<uint8_t *>(dst);
    if (*outlen < len + 5) return -1;
    int64_t n = len;
    int r = f->inst->xc->ops.encode(f->inst->state, block, src, len, o + 5, &n);
    if (r == DA_XC_KEEP) {
      std::memcpy(o + 5, src, static_cast<size_t>(len));
      n = len;
    } else if (r != DA_XC_DONE) {
      return -1;
    }
    o[0] = r == DA_XC_KEEP ? 0 : 1;
    dale_put32(o + 1, static_cast<uint32_t>(n));
    *outlen = n + 5;
    return 0;
  }
  static int unconvert(void *h, int32_t block, const void *src, int64_t len, void *dst, int64_t *outlen, void *) {
    auto *f = static_cast<Framed *>(h);
    auto *in = static_cast<const uint8_t *>(src);
    if (len < 5) return -1;
    const int64_t n = dale_get32(in + 1);
    if (n > len - 5) return -1;
    if (in[0] == 0) {
      if (n > *outlen) return -1;
      std::memcpy(dst, in + 5, static_cast<size_t>(n));
      *outlen = n;
      return 0;
    }
    return f->inst->xc->ops.decode(f->inst->state, block, in + 5, n, dst, outlen) == DA_XC_DONE ? 0 : -1;
  }
};

// Row r of a test table: its number in the first 8 bytes, then bytes drawn from it.
void fill_row(uint8_t *p, int32_t len, int64_t r, uint32_t salt = 0) {
  std::memset(p, 0, static_cast<size_t>(len));
  dale_put64(p, static_cast<uint64_t>(r));
  for (int32_t i = 8; i < len; ++i) p[i] = static_cast<uint8_t>(((r + salt) * 7 + i) % 5 == 0 ? (r + salt + i) : 0);
}
std::vector<uint8_t> rows_of(int64_t first, int32_t n, int32_t len, uint32_t salt = 0) {
  std::vector<uint8_t> v(static_cast<size_t>(n) * len);
  for (int32_t i = 0; i < n; ++i) fill_row(&v[static_cast<size_t>(i) * len], len, first + i, salt);
  return v;
}

class DaFixedBlock : public datest::LibTest {
 protected:
  void TearDown() override {
    LibTest::TearDown();
    if (framed.inst != nullptr) daxcclose(framed.inst);
  }
  static da_openreq_t request(int mode) {
    da_openreq_t r = datest::request("f", mode);
    r.org = 4;
    return r;
  }
  // The converter of the table: the granular one, or the named compressor framed.
  void use(const char *compressor) {
    if (compressor == nullptr) {
      conv.handle = &gran;
      conv.kind = 3;
      conv.fullpad = static_cast<int32_t>(16 - (int64_t{rowlen} * rpb) % 16);
      conv.cb = int64_t{rowlen} * rpb + conv.fullpad;
      conv.convert = Granular::convert;
      conv.unconvert = Granular::unconvert;
    } else {
      ASSERT_EQ(daxcopen(da_xcargs_t{}, compressor, &framed.inst), 0);
      conv.handle = &framed;
      conv.kind = 0;
      conv.fullpad = 0;
      conv.cb = int64_t{rowlen} * rpb + 5;
      conv.convert = Framed::convert;
      conv.unconvert = Framed::unconvert;
    }
  }
  void create() {
    da_openreq_t r = request(1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_dshdr_t &h = fid->fcb->hdr;
    h.rowlen = h.rowlen2 = h.storedrowlen = static_cast<uint32_t>(rowlen);
    h.rowsperblock = static_cast<uint32_t>(rpb);
    h.blocklen = static_cast<uint32_t>(rowlen * rpb);
    h.padding = conv.fullpad;
    h.dmrows = 32 * rpb;
    fid->fcb->dirty |= DA_DIRTY_DSHDR;
    ASSERT_EQ(dafbcbnew(fid->fcb, conv), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  da_fid_t *open(int mode) {
    da_openreq_t r = request(mode);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid != nullptr && fid->fcb->fbcb == nullptr) {
      EXPECT_EQ(dafbcbopen(fid->fcb, conv), 0);
    }
    return fid;
  }
  int64_t data_size(da_fid_t *fid) {
    da_fdinfo_t i{};
    EXPECT_EQ(fid->fcb->dpf->ops.info(fid->fcb->dpf, &i), 0);
    return i.size;
  }
  // Appends n rows numbered from the table's row count + 1.
  void append(da_fid_t *fid, int32_t n, uint32_t salt = 0) {
    da_fbcb_t *fb = fid->fcb->fbcb;
    ASSERT_EQ(dafbarea(fb, nullptr), 0);
    int64_t cur = fid->fcb->hdr.rows + 1;
    std::vector<uint8_t> v = rows_of(cur, n, rowlen, salt);
    ASSERT_EQ(dafbwrite(fb, nullptr, &cur, v.data(), n), 0);
    EXPECT_EQ(cur, fid->fcb->hdr.rows + 1);
  }
  // Reads the whole table, `chunk` rows at a time, and checks every row.
  void check_all(da_fid_t *fid, int64_t rows, int32_t chunk, uint32_t salt = 0) {
    da_fbcb_t *fb = fid->fcb->fbcb;
    ASSERT_EQ(dafbquant(fb), 0);
    da_fbpriv_t priv;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk) * rowlen + 64);
    int64_t cur = 1;
    while (cur <= rows) {
      int32_t got = 0;
      const int64_t at = cur;
      ASSERT_EQ(dafbread(fb, &priv, &cur, buf.data(), chunk, &got), 0) << "row " << at;
      ASSERT_EQ(got, std::min<int64_t>(chunk, rows - at + 1)) << "row " << at;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<int64_t>(got) * rowlen),
                rows_of(at, got, rowlen, salt))
          << "rows from " << at;
    }
    int32_t got = 0;
    EXPECT_EQ(dafbread(fb, &priv, &cur, buf.data(), chunk, &got), 518);
    EXPECT_EQ(got, 0);
  }
  int32_t rowlen = 20, rpb = 7;
  Granular gran;
  Framed framed;
  da_fbconv_t conv;
};

}  // namespace

TEST_F(DaFixedBlock, OneRowMoreThanABlockFlushedAndReopened) {
  use(nullptr);
  create();
  da_fid_t *fid = open(3);
  ASSERT_NE(fid, nullptr);
  da_fbcb_t *fb = fid->fcb->fbcb;
  append(fid, rpb + 1);
  // One whole block went to the file; the extra row waits in B.
  EXPECT_EQ(data_size(fid), conv.cb);
  EXPECT_EQ(fb->lastblk, 0);
  EXPECT_TRUE(fb->d[1].changed);
  EXPECT_EQ(fb->d[1].nrows, 1);
  EXPECT_FALSE(fb->d[0].changed);
  EXPECT_EQ(fid->fcb->hdr.rows, rpb + 1);
  // The flush appends the partial block; the converter gets the row rounded up to 16 and the header records
  // the pad.
  ASSERT_EQ(daflfcb(fid->fcb), 0);
  EXPECT_EQ(gran.lens.back(), 32);
  EXPECT_EQ(fid->fcb->hdr.lastpad, 12);
  EXPECT_EQ(data_size(fid), conv.cb + 32);
  EXPECT_FALSE(fb->d[1].changed);
  check_all(fid, rpb + 1, 3);
  ASSERT_EQ(darclos(fid), 0);

  fid = open(0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->fcb->hdr.rows, rpb + 1);
  EXPECT_EQ(fid->fcb->hdr.lastpad, 12);
  for (int32_t chunk : {1, 2, rpb, rpb + 1, 100}) check_all(fid, rpb + 1, chunk);
  ASSERT_EQ(darclos(fid), 0);

  // The next writer takes the partial block up again, fills it and rewrites it at its place.
  fid = open(3);
  ASSERT_NE(fid, nullptr);
  fb = fid->fcb->fbcb;
  ASSERT_EQ(dafbarea(fb, nullptr), 0);
  EXPECT_EQ(fb->d[1].blk, 1);
  EXPECT_EQ(fb->d[1].nrows, 1);
  append(fid, 2 * rpb + 3);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(0);
  ASSERT_NE(fid, nullptr);
  const int64_t rows = 3 * rpb + 4;
  EXPECT_EQ(fid->fcb->hdr.rows, rows);
  EXPECT_EQ(data_size(fid), 3 * conv.cb + 80);  // 4 rows of 20 bytes: 5 granules, no pad
  EXPECT_EQ(fid->fcb->hdr.lastpad, 0);
  for (int32_t chunk : {1, 5, rpb, 2 * rpb, 1000}) check_all(fid, rows, chunk);
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaFixedBlock, RoundTripThroughEveryCompressor) {
  rowlen = 40;
  rpb = 25;
  for (const char *name : {"VORNRLC2", "VORNRLLC", "VORNRDC ", "VORNLZWC"}) {
    SCOPED_TRACE(name);
    if (framed.inst != nullptr) daxcclose(framed.inst);
    framed.inst = nullptr;
    use(name);
    create();
    da_fid_t *fid = open(3);
    ASSERT_NE(fid, nullptr);
    append(fid, rpb + 1);
    append(fid, 3 * rpb - 7);
    ASSERT_EQ(darclos(fid), 0);
    fid = open(2);
    ASSERT_NE(fid, nullptr);
    // Rewrite rows that span the end of block 0 and the start of block 1, both on disk.
    ASSERT_EQ(dafbarea(fid->fcb->fbcb, nullptr), 0);
    int64_t cur = rpb - 2;
    std::vector<uint8_t> v = rows_of(cur, 5, rowlen, 0);
    ASSERT_EQ(dafbwrite(fid->fcb->fbcb, nullptr, &cur, v.data(), 5), 0);
    ASSERT_EQ(darclos(fid), 0);
    fid = open(0);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(fid->fcb->hdr.rows, 4 * rpb - 6);
    EXPECT_LT(data_size(fid), 4 * conv.cb);  // the rows compress: the last block is short
    check_all(fid, 4 * rpb - 6, 9);
    ASSERT_EQ(darclos(fid), 0);
    // Drop the table for the next converter.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
}

TEST_F(DaFixedBlock, RewritesKeepTheOtherRowsOfTheirBlocks) {
  use(nullptr);
  create();
  da_fid_t *fid = open(3);
  ASSERT_NE(fid, nullptr);
  append(fid, 5 * rpb + 2);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(2);
  ASSERT_NE(fid, nullptr);
  da_fbcb_t *fb = fid->fcb->fbcb;
  ASSERT_EQ(dafbarea(fb, nullptr), 0);
  // Rows 2 and 3 of block 1, then one row of block 3: each block on disk is read into A before it changes.
  struct { int64_t row; int32_t n; } edits[] = {{rpb + 2, 2}, {3 * rpb + 5, 1}, {5 * rpb + 2, 1}, {5 * rpb + 3, 2}};
  for (auto &e : edits) {
    int64_t cur = e.row;
    std::vector<uint8_t> v = rows_of(e.row, e.n, rowlen, 99);
    ASSERT_EQ(dafbwrite(fb, nullptr, &cur, v.data(), e.n), 0) << e.row;
  }
  // Row 5 * rpb + 3 and + 4 extended the table.
  EXPECT_EQ(fid->fcb->hdr.rows, 5 * rpb + 4);
  // Reads before the flush see the changed rows waiting in the descriptors.
  da_fbpriv_t priv;
  std::vector<uint8_t> buf(static_cast<size_t>(rowlen) * 2);
  int64_t cur = 5 * rpb + 2;
  int32_t got = 0;
  ASSERT_EQ(dafbread(fb, &priv, &cur, buf.data(), 2, &got), 0);
  EXPECT_EQ(buf, rows_of(5 * rpb + 2, 2, rowlen, 99));
  ASSERT_EQ(darclos(fid), 0);

  fid = open(0);
  ASSERT_NE(fid, nullptr);
  fb = fid->fcb->fbcb;
  ASSERT_EQ(dafbquant(fb), 0);
  std::vector<uint8_t> all(static_cast<size_t>(rowlen) * (5 * rpb + 4));
  cur = 1;
  ASSERT_EQ(dafbread(fb, &priv, &cur, all.data(), 5 * rpb + 4, &got), 0);
  ASSERT_EQ(got, 5 * rpb + 4);
  for (int64_t r = 1; r <= 5 * rpb + 4; ++r) {
    uint32_t salt = 0;
    for (auto &e : edits)
      if (r >= e.row && r < e.row + e.n) salt = 99;
    std::vector<uint8_t> want(static_cast<size_t>(rowlen));
    fill_row(want.data(), rowlen, r, salt);
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + (r - 1) * rowlen, all.begin() + r * rowlen), want) << "row " << r;
  }
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaFixedBlock, DamagedBlocksAreRefused) {
  use(nullptr);
  create();
  da_fid_t *fid = open(3);
  ASSERT_NE(fid, nullptr);
  append(fid, 2 * rpb + 1);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(2);
  ASSERT_NE(fid, nullptr);
  da_fbcb_t *fb = fid->fcb->fbcb;
  ASSERT_EQ(dafbquant(fb), 0);
  // The last block loses a byte: its stored length is no longer a multiple of 16.
  da_fd_t *dpf = fid->fcb->dpf;
  ASSERT_EQ(dpf->ops.truncate(dpf, data_size(fid) - 1), 0);
  da_fbpriv_t priv;
  std::vector<uint8_t> buf(static_cast<size_t>(rowlen) * 4 * rpb);
  int64_t cur = 2 * rpb + 1;
  int32_t got = 0;
  EXPECT_EQ(dafbread(fb, &priv, &cur, buf.data(), 1, &got), RC_DAMAGE);
  // A read that got rows before the damage keeps them.
  cur = 2 * rpb;
  EXPECT_EQ(dafbread(fb, &priv, &cur, buf.data(), 4, &got), 0);
  EXPECT_EQ(got, 1);
  // A row count that promises a block the file does not hold.
  ASSERT_EQ(dpf->ops.truncate(dpf, conv.cb), 0);
  cur = rpb + 1;
  EXPECT_EQ(dafbread(fb, &priv, &cur, buf.data(), 1, &got), RC_DAMAGE);
  fid->fcb->dirty = 0;
  fid->fcb->mode = 0;  // nothing more of this damaged table is written
  ASSERT_EQ(darclos(fid), 0);

  // A partial block that unconverts to a length no row count fits, by the header's last-block pad.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  create();
  fid = open(3);
  ASSERT_NE(fid, nullptr);
  append(fid, 1);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(0);
  ASSERT_NE(fid, nullptr);
  fb = fid->fcb->fbcb;
  ASSERT_EQ(dafbquant(fb), 0);
  fid->fcb->hdr.lastpad = 5;
  cur = 1;
  da_fbpriv_t priv2;
  EXPECT_EQ(dafbread(fb, &priv2, &cur, buf.data(), 1, &got), RC_DAMAGE);
  ASSERT_EQ(darclos(fid), 0);
}

// Readers of an input handle beside an appending writer: every row a reader gets is whole and carries its
// own number, whether it came from a block in the file or from a block still waiting in memory.
TEST_F(DaFixedBlock, ReadersBesideAWriterSeeWholeRows) {
  rowlen = 64;
  rpb = 16;
  use(nullptr);
  create();
  da_fid_t *w = open(3);
  ASSERT_NE(w, nullptr);
  da_fbcb_t *fb = w->fcb->fbcb;
  ASSERT_EQ(dafbarea(fb, nullptr), 0);
  std::atomic<bool> done{false};
  std::atomic<int64_t> bad{0}, seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      da_fbpriv_t priv;
      std::vector<uint8_t> buf(static_cast<size_t>(rowlen) * 40);
      std::vector<uint8_t> want(static_cast<size_t>(rowlen));
      for (;;) {
        const bool last = done.load();  // the pass after the writer ended sees every row
        int64_t cur = 1, pass = 0;
        int32_t got = 0;
        while (dafbread(fb, &priv, &cur, buf.data(), 1 + t * 13, &got) == 0 && got > 0) {
          for (int32_t i = 0; i < got; ++i) {
            const int64_t r = cur - got + i;
            fill_row(want.data(), rowlen, r);
            if (std::memcmp(&buf[static_cast<size_t>(i) * rowlen], want.data(), want.size()) != 0) ++bad;
          }
          pass += got;
        }
        if (last) {
          seen += pass;
          break;
        }
      }
    });
  }
  std::vector<uint8_t> v(static_cast<size_t>(rowlen) * 5);
  for (int step = 0; step < 400; ++step) {
    const int32_t n = 1 + step % 5;
    int64_t cur = w->fcb->hdr.rows + 1;
    for (int32_t i = 0; i < n; ++i) fill_row(&v[static_cast<size_t>(i) * rowlen], rowlen, cur + i);
    ASSERT_EQ(dafbwrite(fb, nullptr, &cur, v.data(), n), 0);
    if (step % 50 == 0) {
      ASSERT_EQ(daflfbcb(w->fcb), 0);
    }
  }
  done = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(seen.load(), 4 * w->fcb->hdr.rows);
  ASSERT_EQ(darclos(w), 0);
}

// Tables enciphered by the table ciphers: the table's own converter, found and keyed by the open, carries
// the blocks; a table one row longer than a block comes back after a flush and a reopen, and the data file
// holds none of the rows in the clear.
TEST_F(DaFixedBlock, EncipheredTablesRoundTrip) {
  struct Case {
    const char *conv;
    uint32_t options;
    int32_t type;
  } cases[] = {{"VORNCRYP", DA_OPT_ENCRYPT, 0}, {".VORNCR6", DA_OPT_ENCRYPT, 0},
               {"STRONGEN", DA_OPT_STRONG, DA_CRY_AES}, {"STRONGEN", DA_OPT_STRONG, DA_CRY_RC4}};
  static const char access[] = "a key of some length";
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conv);
    const std::string name = "enc" + std::to_string(i++);
    auto req = [&](int mode) {
      da_openreq_t r = request(mode);
      r.namelen = static_cast<uint16_t>(name.size());
      std::memcpy(r.name, name.data(), name.size());
      r.org = 0;
      std::memcpy(r.conv, c.conv, 8);
      r.options = mode == 1 ? c.options : 0;
      r.blockvals[0] = c.type;
      r.acclen = static_cast<int32_t>(sizeof access - 1);
      std::memcpy(r.access, access, sizeof access - 1);
      for (int k = 0; k < 64; ++k) r.strongkey[k] = static_cast<uint8_t>(k * 3 + 1);
      return r;
    };
    da_openreq_t r = req(1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(fid->fcb->hdr.org, 4u);
    ASSERT_NE(fid->fcb->fbcb, nullptr);
    da_dshdr_t &h = fid->fcb->hdr;
    h.rowlen = h.rowlen2 = h.storedrowlen = static_cast<uint32_t>(rowlen);
    h.rowsperblock = static_cast<uint32_t>(rpb);
    h.blocklen = static_cast<uint32_t>(rowlen * rpb);
    h.padding = (h.flags & DA_HF_STRONG) ? static_cast<int32_t>(16 - h.blocklen % 16) : 0;
    fid->fcb->dirty |= DA_DIRTY_DSHDR;
    append(fid, rpb + 1);
    ASSERT_EQ(darclos(fid), 0);

    r = req(0);
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_NE(fid->fcb->fbcb, nullptr);
    EXPECT_EQ(fid->fcb->hdr.rows, rpb + 1);
    for (int32_t chunk : {1, rpb, 2 * rpb}) check_all(fid, rpb + 1, chunk);
    ASSERT_EQ(darclos(fid), 0);

    // The data file holds no row in the clear.
    std::vector<uint8_t> row(static_cast<size_t>(rowlen));
    fill_row(row.data(), rowlen, 3);
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::vector<uint8_t> b = datest::file_bytes(e.path().string());
      EXPECT_EQ(std::search(b.begin(), b.end(), row.begin(), row.end()), b.end()) << e.path();
    }
  }
}

// Cursors of a read-only handle opened in threads while the update handle of the same table deletes rows:
// the open's choice of reader reads the shared count of deleted rows (a data race here fails the
// ThreadSanitizer build); reads after the deletes skip every deleted row.
TEST_F(DaFixedBlock, CursorOpensBesideRowsBeingDeleted) {
  use(nullptr);
  create();
  da_fid_t *fid = open(3);
  ASSERT_NE(fid, nullptr);
  append(fid, 8 * rpb);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(2);
  ASSERT_NE(fid, nullptr);
  da_fid_t *rd = open(0);
  ASSERT_NE(rd, nullptr);
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&] {
      for (int rounds = 0; !done.load() || rounds < 3; ++rounds) {
        da_iocb_t *cb = nullptr;
        ASSERT_EQ(DAGETIOCB(rd, DA_IOF_ROWPOS, &cb), 0);
        ASSERT_EQ(DAFREEIOCB(cb), 0);
      }
    });
  int64_t deleted = 0;
  for (int64_t r = 2; r <= 8 * rpb; r += 5, ++deleted) EXPECT_EQ(DADELOBS(fid, r), 0);
  done = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(fid->fcb->hdr.deleted, deleted);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(rd, DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(static_cast<size_t>(8 * rpb) * rowlen);
  std::vector<int64_t> nums(static_cast<size_t>(8 * rpb), 0);
  da_iovec_t el;
  el.buf = buf.data();
  el.rownums = nums.data();
  ASSERT_EQ(DASETBUF(cb, &el, 8 * rpb * rowlen), 0);
  ASSERT_EQ(DAREADV(cb, 1), 0);
  ASSERT_EQ(el.count, 8 * rpb - deleted);
  for (int32_t i = 0; i < el.count; ++i) EXPECT_NE(nums[size_t(i)] % 5, 2) << nums[size_t(i)];
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(darclos(rd), 0);
  ASSERT_EQ(darclos(fid), 0);
}

// The cursor of organisation 4 through the cursor contract: appends one row more than a block, the table
// reopened for update with a deleted row, reads that skip it and hand back row numbers, an update that would
// write over it refused, one that does not applied, and a read-only cursor that may not write.
TEST_F(DaFixedBlock, CursorThroughTheContract) {
  use(nullptr);
  create();
  da_fid_t *fid = open(3);
  ASSERT_NE(fid, nullptr);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_MAPPED, &cb), hs_rc(0x80000220));
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  EXPECT_EQ(cb->flags, DA_IOF_ROWPOS | DA_IOF_SEQ | DA_IOF_BUFFERED);
  std::vector<uint8_t> buf = rows_of(1, rpb + 1, rowlen);
  da_iovec_t el;
  el.buf = buf.data();
  ASSERT_EQ(DASETBUF(cb, &el, (rpb + 1) * rowlen), 0);
  el.count = rpb + 1;
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  EXPECT_EQ(cb->currow, rpb + 2);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  EXPECT_EQ(fid->niocb, 0);
  ASSERT_EQ(darclos(fid), 0);

  fid = open(2);
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(DADELOBS(fid, 3), 0);
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
  std::vector<int64_t> nums(static_cast<size_t>(rpb + 1), 0);
  el.rownums = nums.data();
  ASSERT_EQ(DASETBUF(cb, &el, (rpb + 1) * rowlen), 0);
  el.pos = 1;
  ASSERT_EQ(DAREADV(cb, 1), 0);
  ASSERT_EQ(el.count, rpb);
  EXPECT_EQ(nums[1], 2);
  EXPECT_EQ(nums[2], 4);
  EXPECT_EQ(nums[static_cast<size_t>(rpb - 1)], rpb + 1);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 2 * rowlen, buf.begin() + 3 * rowlen), rows_of(4, 1, rowlen));
  std::vector<uint8_t> upd = rows_of(2, 2, rowlen, 5);
  el.buf = upd.data();
  el.rownums = nullptr;
  el.count = 2;
  el.pos = 2;
  EXPECT_EQ(DAWRITEV(cb, 1), DA_RC_DELREWRITE);
  upd = rows_of(rpb, 2, rowlen, 5);
  el.buf = upd.data();
  el.count = 2;  // the refused call marked the element unreached
  el.pos = rpb;
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(darclos(fid), 0);

  fid = open(0);
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS | DA_IOF_ALLROWS, &cb), 0);
  std::vector<uint8_t> all(static_cast<size_t>(rpb + 1) * rowlen);
  el.buf = all.data();
  ASSERT_EQ(DASETBUF(cb, &el, (rpb + 1) * rowlen), 0);
  el.pos = 1;
  ASSERT_EQ(DAREADV(cb, 1), 0);
  ASSERT_EQ(el.count, rpb + 1);
  std::vector<uint8_t> want = rows_of(1, rpb - 1, rowlen);
  std::vector<uint8_t> tail = rows_of(rpb, 2, rowlen, 5);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(all, want);
  EXPECT_EQ(DAWRITEV(cb, 1), DA_RC_UNSUPP);
  EXPECT_EQ(DASETLOC(cb, rpb + 2), DA_RC_BADPOS);
  ASSERT_EQ(DASETLOC(cb, rpb + 1), 0);
  el.pos = -1;
  ASSERT_EQ(DAREADV(cb, 1), 0);
  EXPECT_EQ(el.count, 1);
  EXPECT_EQ(DAREADV(cb, 1), DA_RC_ENDTAB);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(darclos(fid), 0);
}

// A partitioned table of enciphered fixed blocks: appends through the cursor, in elements that cross
// partition ends, start a new data partition file at every partition's first row; the table reopened reads
// back equal, and a later writer continues the last partition. With rows per partition a multiple of the
// rows per block every partition file begins with a block at its slot.
TEST_F(DaFixedBlock, PartitionedTableSpansSeveralPartitionFiles) {
  struct Case {
    const char *name;
    int32_t rpp;  // rows per partition, in rows per block of 7
  } cases[] = {{"whole", 14}, {"single", 7}, {"split", 10}};
  static const char access[] = "partition key";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("p") + c.name;
    auto req = [&](int mode) {
      da_openreq_t r = request(mode);
      r.namelen = static_cast<uint16_t>(name.size());
      std::memcpy(r.name, name.data(), name.size());
      r.org = 0;
      std::memcpy(r.conv, "VORNCRYP", 8);
      r.options = mode == 1 ? DA_OPT_ENCRYPT : 0;
      r.partsize = mode == 1 ? int64_t{c.rpp} * rowlen : 0;
      r.acclen = static_cast<int32_t>(sizeof access - 1);
      std::memcpy(r.access, access, sizeof access - 1);
      return r;
    };
    auto write_rows = [&](da_fid_t *fid, int64_t first, int32_t total, int32_t per) {
      da_iocb_t *cb = nullptr;
      ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
      std::vector<uint8_t> buf(static_cast<size_t>(per) * rowlen);
      da_iovec_t el;
      el.buf = buf.data();
      ASSERT_EQ(DASETBUF(cb, &el, per * rowlen), 0);
      for (int32_t done = 0; done < total;) {
        const int32_t n = std::min(per, total - done);
        std::vector<uint8_t> v = rows_of(first + done, n, rowlen);
        std::memcpy(buf.data(), v.data(), v.size());
        el.count = n;
        ASSERT_EQ(DAWRITEV(cb, 1), 0) << "row " << first + done;
        done += n;
      }
      ASSERT_EQ(DAFREEIOCB(cb), 0);
    };
    da_openreq_t r = req(1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(fid->fcb->hdr.org, 4u);
    ASSERT_NE(fid->fcb->fbcb, nullptr);
    da_dshdr_t &h = fid->fcb->hdr;
    h.rowlen = h.rowlen2 = h.storedrowlen = static_cast<uint32_t>(rowlen);
    h.rowsperblock = static_cast<uint32_t>(rpb);
    h.blocklen = static_cast<uint32_t>(rowlen * rpb);
    h.padding = 0;
    h.rowsperpart = c.rpp;
    fid->fcb->dirty |= DA_DIRTY_DSHDR;
    fid->bufbytes = rowlen * rpb;
    // 3 rows, then 25-row elements: partition ends fall inside elements and blocks end partly filled.
    write_rows(fid, 1, 3, 3);
    write_rows(fid, 4, 60, 25);
    ASSERT_EQ(darclos(fid), 0);

    r = req(3);
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    EXPECT_EQ(fid->fcb->hdr.rows, 63);
    write_rows(fid, 64, 20, 6);
    ASSERT_EQ(darclos(fid), 0);

    const int64_t rows = 83;
    r = req(0);
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_NE(fid->fcb->fbcb, nullptr);
    EXPECT_EQ(fid->fcb->hdr.rows, rows);
    for (int32_t chunk : {1, 3, rpb, 40, 200}) check_all(fid, rows, chunk);
    // One partition file per rows-per-partition rows.
    da_fd_t *dpf = fid->fcb->dpf;
    const int nparts = static_cast<int>((rows + c.rpp - 1) / c.rpp);
    da_partinfo_t pi{};
    EXPECT_EQ(dapartinfo(dpf, nparts - 1, &pi), 0);
    EXPECT_NE(dapartinfo(dpf, nparts, &pi), 0);
    const int64_t cb = fid->fcb->fbcb->conv.cb;
    for (int k = 1; k < nparts; ++k) {
      ASSERT_EQ(dapartinfo(dpf, k, &pi), 0);
      if (c.rpp % rpb == 0) {
        EXPECT_EQ(pi.start, int64_t{k} * c.rpp / rpb * cb) << "partition " << k;
      }
    }
    // Every row read through a cursor of the reopened table as well.
    da_iocb_t *cb2 = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb2), 0);
    std::vector<uint8_t> all(static_cast<size_t>(rows) * rowlen);
    da_iovec_t el;
    el.buf = all.data();
    ASSERT_EQ(DASETBUF(cb2, &el, static_cast<int32_t>(rows) * rowlen), 0);
    ASSERT_EQ(DAREADV(cb2, 1), 0);
    EXPECT_EQ(el.count, rows);
    EXPECT_EQ(all, rows_of(1, static_cast<int32_t>(rows), rowlen));
    ASSERT_EQ(DAFREEIOCB(cb2), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
}

// Input and append-mode reads of a table whose file control block is open for update exclude the process's
// writers for the call when the table's library is on a Hadoop file system, and only then: the converter,
// called in the middle of the read, has another thread look whether the row-I/O lock is held exclusively.
TEST_F(DaFixedBlock, HadoopInputReadsExcludeWriters) {
  use(nullptr);
  create();
  da_fid_t *w = open(2);
  ASSERT_NE(w, nullptr);
  append(w, 3 * rpb);
  ASSERT_EQ(daflfcb(w->fcb), 0);
  qv_hconn_t *hc = nullptr;
  ASSERT_NE(hshdfsservice(), nullptr);
  ASSERT_EQ(hshdfsconnect(tmp.sub("hdfs").c_str(), &hc), 0);
  struct Case {
    int mode;  // of the reading handle; the table's file control block stays open for update
    bool hadoop;
  } cases[] = {{0, true}, {3, true}, {0, false}, {3, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.hadoop ? " hadoop" : " local"));
    da_fid_t *r = open(c.mode);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->fcb, w->fcb);
    EXPECT_EQ(r->fcb->mode, 2);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(r, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(rpb) * rowlen);
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, rpb * rowlen), 0);
    lib->hconn = c.hadoop ? hc : nullptr;
    gran.probe = w->fcb;
    gran.excl.clear();
    for (int64_t pos : {int64_t{1}, int64_t{rpb} + 1, int64_t{2} * rpb + 1}) {
      el.pos = pos;
      ASSERT_EQ(DAREADV(cb, 1), 0);
      ASSERT_EQ(el.count, rpb);
      EXPECT_EQ(buf, rows_of(pos, rpb, rowlen));
    }
    gran.probe = nullptr;
    lib->hconn = nullptr;
    ASSERT_EQ(gran.excl.size(), 3u);
    for (bool held : gran.excl) EXPECT_EQ(held, c.hadoop);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(darclos(r), 0);
  }
  hc->ops->disconnect(hc);
  ASSERT_EQ(darclos(w), 0);
}

namespace {

// Tables of the table ciphers through the cursor contract, as a user makes them: the table's own converter,
// keyed by the open.
struct EncCase {
  const char *conv;
  uint32_t options;
  int32_t type;
};
const EncCase kEncCases[] = {{"VORNCRYP", DA_OPT_ENCRYPT, 0},
                             {"STRONGEN", DA_OPT_STRONG, DA_CRY_AES},
                             {"STRONGEN", DA_OPT_STRONG, DA_CRY_RC4}};

class DaEnciphered : public DaFixedBlock {
 protected:
  da_openreq_t req(const std::string &name, const EncCase &c, int mode) const {
    da_openreq_t r = datest::request(name.c_str(), mode);
    std::memcpy(r.conv, c.conv, 8);
    r.options = mode == 1 ? c.options : 0;
    r.blockvals[0] = c.type;
    static const char access[] = "an access text";
    r.acclen = static_cast<int32_t>(sizeof access - 1);
    std::memcpy(r.access, access, sizeof access - 1);
    for (int k = 0; k < 64; ++k) r.strongkey[k] = static_cast<uint8_t>(k * 5 + 2);
    return r;
  }
  // Creates the table with its rows defined and opens it for appending.
  da_fid_t *make(const std::string &name, const EncCase &c) {
    da_openreq_t r = req(name, c, 1);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return nullptr;
    EXPECT_EQ(fid->fcb->hdr.org, 4u);
    da_dshdr_t &h = fid->fcb->hdr;
    h.rowlen = h.rowlen2 = h.storedrowlen = static_cast<uint32_t>(rowlen);
    h.rowsperblock = static_cast<uint32_t>(rpb);
    h.blocklen = static_cast<uint32_t>(rowlen * rpb);
    h.padding = (h.flags & DA_HF_STRONG) ? static_cast<int32_t>(16 - h.blocklen % 16) : 0;
    fid->fcb->dirty |= DA_DIRTY_DSHDR;
    EXPECT_EQ(darclos(fid), 0);
    return reopen(name, c, 3);
  }
  da_fid_t *reopen(const std::string &name, const EncCase &c, int mode, hs_rc_t want = 0) {
    da_openreq_t r = req(name, c, mode);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), want);
    return fid;
  }
  // Appends rows first .. first + n - 1 (salted) through an append cursor, in elements of `per` rows.
  hs_rc_t put(da_fid_t *fid, int64_t first, int32_t n, int32_t per, uint32_t salt) {
    da_iocb_t *cb = nullptr;
    hs_rc_t rc = DAGETIOCB(fid, DA_IOF_ROWPOS, &cb);
    if (rc != 0) return rc;
    std::vector<uint8_t> buf(static_cast<size_t>(per) * rowlen);
    da_iovec_t v;
    v.buf = buf.data();
    rc = DASETBUF(cb, &v, per * rowlen);
    for (int32_t done = 0; rc == 0 && done < n; done += per) {
      const int32_t k = std::min(per, n - done);
      std::vector<uint8_t> rows = rows_of(first + done, k, rowlen, salt);
      std::memcpy(buf.data(), rows.data(), rows.size());
      v.count = k;
      rc = DAWRITEV(cb, 1);
    }
    hs_rc_t frc = DAFREEIOCB(cb);
    return rc != 0 ? rc : frc;
  }
  // Reads the table through a cursor and compares every row: rows up to `split` carry salt 0, later ones `salt`.
  // The status that ended the reading (518 at the table's end) and the rows read.
  hs_rc_t read_back(da_fid_t *fid, int64_t split, uint32_t salt, int64_t *count) {
    *count = 0;
    da_iocb_t *cb = nullptr;
    hs_rc_t rc = DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb);
    if (rc != 0) return rc;
    std::vector<uint8_t> buf(static_cast<size_t>(3 * rpb) * rowlen);
    da_iovec_t v;
    v.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &v, 3 * rpb * rowlen), 0);
    for (;;) {
      rc = DAREADV(cb, 1);
      if (rc != 0) break;
      for (int32_t i = 0; i < v.count; ++i) {
        const int64_t r = *count + 1 + i;
        std::vector<uint8_t> want = rows_of(r, 1, rowlen, r > split ? salt : 0);
        EXPECT_EQ(std::memcmp(buf.data() + static_cast<size_t>(i) * rowlen, want.data(), want.size()), 0) << "row " << r;
      }
      *count += v.count;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return rc;
  }
  std::string data_file(const std::string &name) const {
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind(name + ".dpf.", 0) == 0) return e.path().string();
    return {};
  }
};

// A block of an enciphered table changed in the data file without the key (one bit of its vector's random
// bytes, its text or its tag) is refused as damage when it is read, never handed out as rows; the blocks
// before it still read.
TEST_F(DaEnciphered, BlocksChangedOnDiskAreRefused) {
  int i = 0;
  for (const EncCase &c : kEncCases) {
    SCOPED_TRACE(std::string(c.conv) + " type " + std::to_string(c.type));
    const std::string name = "flip" + std::to_string(i++);
    da_fid_t *fid = make(name, c);
    ASSERT_NE(fid, nullptr);
    const int64_t rows = 3 * rpb + 2;
    ASSERT_EQ(put(fid, 1, static_cast<int32_t>(rows), rpb, 0), 0);
    ASSERT_EQ(darclos(fid), 0);
    const std::string path = data_file(name);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> good = datest::file_bytes(path);
    const int64_t blk = int64_t{rowlen} * rpb, pad = (c.options & DA_OPT_STRONG) ? 16 - blk % 16 : 0;
    const int64_t cb = blk + pad + DA_CRY_OVERHEAD;
    ASSERT_GT(static_cast<int64_t>(good.size()), 3 * cb);  // three whole blocks and the partial last one
    // Places in block 1: a random byte of the vector, a byte of the text, a byte of the tag.
    for (int64_t at : {cb + 6, cb + DA_CRY_IVLEN + 25, cb + DA_CRY_IVLEN + blk + pad + 3}) {
      SCOPED_TRACE(at);
      std::vector<uint8_t> bad = good;
      bad[static_cast<size_t>(at)] ^= 0x04;
      {
        FILE *fp = fopen(path.c_str(), "r+b");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fwrite(bad.data(), 1, bad.size(), fp), bad.size());
        fclose(fp);
      }
      fid = reopen(name, c, 0);
      ASSERT_NE(fid, nullptr);
      int64_t got = 0;
      EXPECT_EQ(read_back(fid, rows, 0, &got), RC_DAMAGE);
      EXPECT_EQ(got, rpb);  // block 0 came back whole, block 1 not at all
      ASSERT_EQ(darclos(fid), 0);
    }
    FILE *fp = fopen(path.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fwrite(good.data(), 1, good.size(), fp), good.size());
    fclose(fp);
    fid = reopen(name, c, 0);
    ASSERT_NE(fid, nullptr);
    int64_t got = 0;
    EXPECT_EQ(read_back(fid, rows, 0, &got), 518);
    EXPECT_EQ(got, rows);
    ASSERT_EQ(darclos(fid), 0);
  }
}

// Runs `fn` in a child process that signals through a pipe when it is at the point to be killed and then
// waits; the parent kills it with SIGKILL there. The child's wait status (-1 when it never got there).
template <class F>
int killed_at_signal(F fn) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    const int r = fn();
    if (r != 0) _exit(r);
    char c = 1;
    if (write(p[1], &c, 1) != 1) _exit(99);
    for (;;) pause();
  }
  close(p[1]);
  char c = 0;
  const bool there = read(p[0], &c, 1) == 1;
  close(p[0]);
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  return there ? st : -1;
}

// A writer continues the partial last block of an enciphered table, fills it (the full block is stored again
// at its place at once) and starts the next block in memory; it is killed before its header is written. The
// header still counts the partial block: a reader reads the counted rows, and an append opens, takes the
// stored block up again with the counted rows only, and continues after them.
TEST_F(DaEnciphered, AppendTakesUpALastBlockAKilledWriterStoredBeyondTheCount) {
  int i = 0;
  for (const EncCase &c : kEncCases) {
    SCOPED_TRACE(std::string(c.conv) + " type " + std::to_string(c.type));
    const std::string name = "kill" + std::to_string(i++);
    da_fid_t *fid = make(name, c);
    ASSERT_NE(fid, nullptr);
    const int64_t before = 2 * rpb + 3;
    ASSERT_EQ(put(fid, 1, static_cast<int32_t>(before), rpb, 0), 0);
    ASSERT_EQ(darclos(fid), 0);
    const int st = killed_at_signal([&] {
      da_openreq_t r = req(name, c, 3);
      da_fid_t *w = nullptr;
      if (daropen(lib, &r, nullptr, &w) != 0) return 2;
      // rpb - 3 rows fill block 2, which goes to the file; 2 more wait for block 3.
      return put(w, before + 1, rpb - 1, rpb - 1, 1) == 0 ? 0 : 3;
    });
    ASSERT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    fid = reopen(name, c, 0);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(fid->fcb->hdr.rows, before);
    int64_t got = 0;
    EXPECT_EQ(read_back(fid, before, 1, &got), 518);
    EXPECT_EQ(got, before);
    ASSERT_EQ(darclos(fid), 0);
    fid = reopen(name, c, 3);
    ASSERT_NE(fid, nullptr);
    const int32_t more = rpb + 5;
    EXPECT_EQ(put(fid, before + 1, more, 4, 2), 0);
    ASSERT_EQ(darclos(fid), 0);
    fid = reopen(name, c, 0);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(fid->fcb->hdr.rows, before + more);
    EXPECT_EQ(read_back(fid, before, 2, &got), 518);
    EXPECT_EQ(got, before + more);
    ASSERT_EQ(darclos(fid), 0);
  }
}

}  // namespace

// A converter of 16-byte granules: a writer that stored the partial last block again with more rows (a
// longer block, whose last-block pad differs from the header's) and died before writing its header. Readers
// and the next writer take the block with the rows the header counts.
TEST_F(DaFixedBlock, PartialLastBlockStoredLongerByADeadWriterIsTakenUp) {
  use(nullptr);
  create();
  da_fid_t *fid = open(3);
  ASSERT_NE(fid, nullptr);
  append(fid, rpb + 2);
  ASSERT_EQ(darclos(fid), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    da_fid_t *w = open(3);
    if (w == nullptr) _exit(2);
    da_fbcb_t *fb = w->fcb->fbcb;
    if (dafbarea(fb, nullptr) != 0) _exit(3);
    const da_dshdr_t before = w->fcb->hdr;
    int64_t cur = rpb + 3;
    std::vector<uint8_t> v = rows_of(cur, 3, rowlen, 1);
    if (dafbwrite(fb, nullptr, &cur, v.data(), 3) != 0) _exit(4);
    // The block reaches the file; the header that would count its rows never does: the file keeps the one
    // from before.
    if (daflfbcb(w->fcb) != 0) _exit(5);
    w->fcb->hdr = before;
    if (dawrhdr(w->fcb) != 0) _exit(6);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  fid = open(0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->fcb->hdr.rows, rpb + 2);
  EXPECT_EQ(data_size(fid), conv.cb + 112);  // 5 rows of 20 bytes in 7 granules
  for (int32_t chunk : {1, rpb, 100}) check_all(fid, rpb + 2, chunk);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(3);
  ASSERT_NE(fid, nullptr);
  append(fid, 2, 0);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->fcb->hdr.rows, rpb + 4);
  EXPECT_EQ(data_size(fid), conv.cb + 80);  // rewritten at its place, the longer tail cut
  for (int32_t chunk : {1, 3, 100}) check_all(fid, rpb + 4, chunk);
  ASSERT_EQ(darclos(fid), 0);
}
