// The table's flush makes appended rows survive their writer: for every layout (plain rows, partitioned plain
// rows, blocks, variable blocks raw and compressed, fixed blocks of the table ciphers, enciphered rows,
// concurrent access) a writer appends, flushes, appends a little more and is killed with SIGKILL; the table
// then opens with every row appended before the flush, reads back exactly the rows written, and grows.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dacrpio.h"
#include "daliom.h"
#include "daqvcry.h"
#include "dariom.h"
#include "datest.h"
#include "daviocb.h"

namespace {

constexpr int32_t kRowLen = 40;

// Row r: its number, then bytes drawn from it and the writer's salt.
void fill_row(uint8_t *p, int64_t r, uint32_t salt) {
  dale_put64(p, static_cast<uint64_t>(r));
  for (int32_t i = 8; i < kRowLen; ++i) p[i] = static_cast<uint8_t>((r * 29 + i * 3 + salt * 101) & 0xff);
}

struct Layout {
  const char *name;
  uint32_t org;
  uint32_t options = 0;     // DA_OPT_COMPRESS / DA_OPT_ENCRYPT / DA_OPT_STRONG
  const char *conv = "        ";
  int32_t type = 0;         // STRONGEN's cipher
  bool blocks = false;      // organisation 0 in padded blocks
  int64_t rowsperpart = 0;  // a partitioned table
  int32_t rpb = 16;
};

const Layout kLayouts[] = {
    {"plain", 0},
    {"partitioned", 0, 0, "        ", 0, false, 48},
    {"blocks", 0, 0, "        ", 0, true},
    {"rawvblocks", 3},
    {"rlc2", 3, DA_OPT_COMPRESS, "VORNRLC2"},
    {"lzw", 3, DA_OPT_COMPRESS, "VORNLZWC"},
    {"vorncryp", 4, DA_OPT_ENCRYPT, "VORNCRYP"},
    {"strongaes", 4, DA_OPT_STRONG, "STRONGEN", DA_CRY_AES},
    {"strongrc4", 4, DA_OPT_STRONG, "STRONGEN", DA_CRY_RC4},
    {"encrows", 2},
    {"concurrent", 1},
};

class DaFlushKill : public datest::LibTest {
 protected:
  static da_openreq_t req(const Layout &l, int mode) {
    da_openreq_t r = datest::request(l.name, mode);
    r.org = static_cast<int32_t>(l.org);
    if (mode == 1) {
      r.options = l.options;
      r.partsize = l.rowsperpart * kRowLen;
    }
    std::memcpy(r.conv, l.conv, 8);
    r.blockvals[0] = l.type;
    static const char access[] = "flush test text";
    if (l.options & DA_OPT_ENCRYPT) {
      r.acclen = static_cast<int32_t>(sizeof access - 1);
      std::memcpy(r.access, access, sizeof access - 1);
    }
    if (l.options & DA_OPT_STRONG)
      for (int k = 0; k < 64; ++k) r.strongkey[k] = static_cast<uint8_t>(k * 7 + 3);
    return r;
  }
  void create(const Layout &l) {
    da_openreq_t r = req(l, 1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_dshdr_t &h = fid->fcb->hdr;
    ASSERT_EQ(h.org, l.org);
    h.rowlen = h.rowlen2 = h.storedrowlen = kRowLen;
    if (l.org == 1 || l.org == 2) h.storedrowlen = static_cast<uint32_t>(dacrpstoredlen(kRowLen));
    h.rowsperblock = static_cast<uint32_t>(l.rpb);
    h.blocklen = static_cast<uint32_t>(kRowLen * l.rpb) + (l.blocks ? 24u : 0u);
    if (l.options & DA_OPT_STRONG) h.padding = static_cast<int32_t>(16 - h.blocklen % 16);
    h.dmrows = 64;
    h.rowsperpart = l.rowsperpart;
    if (l.blocks) h.flags |= DA_HF_BLKLAYOUT;
    if (l.org == 3) h.valF = 16;
    fid->fcb->dirty |= DA_DIRTY_DSHDR;
    if (l.org == 3) {
      ASSERT_EQ(davbcreate(fid->fcb), 0);
    }
    if (l.org == 1) {
      ASSERT_EQ(dawrhdr(fid->fcb), 0);
    }
    dasetiocbops(fid);
    ASSERT_EQ(darclos(fid), 0);
  }
  // An appending cursor with one element of `per` rows.
  struct Appender {
    da_iocb_t *cb = nullptr;
    std::vector<uint8_t> buf;
    da_iovec_t v;
    int32_t per;
    hs_rc_t rc;
    Appender(da_fid_t *fid, int32_t rows) : buf(static_cast<size_t>(rows) * kRowLen), per(rows) {
      rc = DAGETIOCB(fid, DA_IOF_ROWPOS, &cb);
      v.buf = buf.data();
      if (rc == 0) rc = DASETBUF(cb, &v, per * kRowLen);
    }
    ~Appender() {
      if (cb != nullptr) DAFREEIOCB(cb);
    }
    // Appends rows first .. first + n - 1.
    hs_rc_t put(int64_t first, int32_t n, uint32_t salt) {
      for (int32_t done = 0; rc == 0 && done < n; done += per) {
        const int32_t k = std::min(per, n - done);
        for (int32_t i = 0; i < k; ++i) fill_row(buf.data() + static_cast<size_t>(i) * kRowLen, first + done + i, salt);
        v.count = k;
        v.pos = -1;
        rc = DAWRITEV(cb, 1);
      }
      return rc;
    }
  };
  static hs_rc_t append(da_fid_t *fid, int64_t first, int32_t n, int32_t per, uint32_t salt) {
    Appender a(fid, per);
    return a.put(first, n, salt);
  }
  // Reads the whole table; every row must be the one written under its number (salt 0 up to `split`, then
  // `salt`). The rows read, or -1 after a wrong row or a failed read.
  static int64_t read_all(da_fid_t *fid, int64_t split, uint32_t salt) {
    da_iocb_t *cb = nullptr;
    if (DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb) != 0) return -1;
    std::vector<uint8_t> buf(static_cast<size_t>(50) * kRowLen), want(kRowLen);
    da_iovec_t v;
    v.buf = buf.data();
    int64_t n = 0;
    bool good = DASETBUF(cb, &v, 50 * kRowLen) == 0;
    while (good) {
      hs_rc_t rc = DAREADV(cb, 1);
      if (rc == 518) break;
      if (rc != 0 || v.count < 1) {
        ADD_FAILURE() << "read status " << std::hex << rc << " after row " << std::dec << n;
        good = false;
        break;
      }
      for (int32_t i = 0; i < v.count && good; ++i) {
        const int64_t r = n + 1 + i;
        fill_row(want.data(), r, r > split ? salt : 0);
        if (std::memcmp(buf.data() + static_cast<size_t>(i) * kRowLen, want.data(), kRowLen) != 0) {
          ADD_FAILURE() << "row " << r << " is not the row written";
          good = false;
        }
      }
      n += v.count;
    }
    DAFREEIOCB(cb);
    return good ? n : -1;
  }
};

// Per layout: 37 rows written and closed; a writer appends 100 rows in elements of 13, flushes with its cursor
// still open, and is killed with SIGKILL: either waiting after 9 more rows, or while it goes on appending. The
// table opens with at least the 137 flushed rows and reads back exactly the rows written; after the waiting
// writer, further rows are taken after its count.
TEST_F(DaFlushKill, RowsAppendedBeforeAFlushSurviveTheWritersKill) {
  for (const bool busy : {false, true}) {
    for (const Layout &l : kLayouts) {
      const std::string name = std::string(l.name) + (busy ? "b" : "w");
      Layout t = l;
      t.name = name.c_str();
      SCOPED_TRACE(name);
      create(t);
      if (HasFatalFailure()) return;
      {
        da_openreq_t r = req(t, 3);
        da_fid_t *fid = nullptr;
        ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
        ASSERT_EQ(append(fid, 1, 37, 10, 0), 0);
        ASSERT_EQ(darclos(fid), 0);
      }
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(p[0]);
        da_openreq_t r = req(t, 3);
        da_fid_t *w = nullptr;
        if (daropen(lib, &r, nullptr, &w) != 0) _exit(2);
        Appender a(w, 13);
        if (a.put(38, 100, 1) != 0) _exit(3);
        if (daflush(w, 0) != 0) _exit(4);
        // Rows after the flush may be lost with the writer.
        if (!busy && a.put(138, 9, 1) != 0) _exit(5);
        char c = 1;
        if (write(p[1], &c, 1) != 1) _exit(6);
        if (!busy)
          for (;;) pause();
        for (int64_t row = 138;; row += 9)
          if (a.put(row, 9, 1) != 0) _exit(7);
      }
      close(p[1]);
      char c = 0;
      const bool there = read(p[0], &c, 1) == 1;
      close(p[0]);
      if (busy) usleep(3000);
      kill(pid, SIGKILL);
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(there) << "the writer stopped with " << st;
      ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;

      da_openreq_t r = req(t, 0);
      da_fid_t *fid = nullptr;
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      const int64_t rows = fid->fcb->hdr.rows;
      EXPECT_GE(rows, 137);
      if (!busy) {
        EXPECT_LE(rows, 146);
      }
      EXPECT_EQ(read_all(fid, 37, 1), rows);
      ASSERT_EQ(darclos(fid), 0);
      if (busy) continue;

      r = req(t, 3);
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      ASSERT_EQ(append(fid, rows + 1, 20, 7, 1), 0);
      ASSERT_EQ(darclos(fid), 0);
      r = req(t, 0);
      ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      EXPECT_EQ(fid->fcb->hdr.rows, rows + 20);
      EXPECT_EQ(read_all(fid, 37, 1), rows + 20);
      ASSERT_EQ(darclos(fid), 0);
    }
  }
}

}  // namespace
