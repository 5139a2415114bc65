// Row writes against the real supervisor and data server: tables created through the open, the column
// definition and appends (in blocks through slot 34 and slot 40, compressed and not, the definition
// pipelined and not), closed and opened again, their rows counted and checksummed in process through
// table storage; updates; kept columns; a data server killed during an append.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "hpcoewrt.h"
#include "hpcve.h"
#include "hpdememb.h"
#include "realserver.h"
#include "vnlib.h"
#include "vnlocal.h"

namespace {

constexpr int32_t RECLEN = 36;  // X number, NAME 20 characters, Y number: 0, 8 and 28 as the host lays them out

// Where the columns of a row lie: the host's layout, or the server's when it lays the row out itself.
struct Layout {
  int64_t x = 0, name = 8, y = 28;
  int32_t reclen = RECLEN;
};

void fillrow(int64_t r, unsigned char *p, const Layout &l = Layout{}) {
  std::memset(p, 0, static_cast<size_t>(l.reclen));
  const double x = static_cast<double>(r), y = static_cast<double>(r) * 0.5;
  std::memcpy(p + l.x, &x, 8);
  std::string name = "row" + std::to_string(r);
  name.resize(20, ' ');
  std::memcpy(p + l.name, name.data(), 20);
  std::memcpy(p + l.y, &y, 8);
}

// A checksum of rows that does not depend on their order: the sum of a hash of each row.
uint64_t rowhash(const unsigned char *p, int32_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (int32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

struct Tally {
  int64_t rows = 0;
  uint64_t sum = 0;
};

class RowWriteServer : public RealServer {
 protected:
  hpde_lib_t *library(const char *libref, const std::string &more = "") {
    hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123' " + more);
    EXPECT_EQ(assign(libref, "dom1", o), 0) << all() << pendingtext();
    hpdeconfree(o);
    return hpdelibfind(anchor_, libref);
  }
  xo_openrec_t record(hpde_lib_t *lib, const std::string &name, uint32_t flags) {
    xo_openrec_t r{};
    std::memset(r.libref, ' ', 8);
    std::memcpy(r.libref, lib->libref, 8);
    r.lib = lib;
    r.namelen = static_cast<int16_t>(name.size());
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name.data(), name.size());
    std::memcpy(r.type, "DATA    ", 8);
    r.flags = flags;
    std::memset(r.typeattr, ' ', 8);
    std::memset(r.text1, ' ', 8);
    std::memset(r.text2, ' ', 8);
    return r;
  }
  hpde_mem_t *open(hpde_lib_t *lib, const std::string &name, uint32_t flags, hpde_dsopt_t *ds = nullptr,
                   uint16_t lockword = 0) {
    xo_openrec_t r = record(lib, name, flags);
    r.dsopt = ds;
    r.lockword = lockword;
    hpde_mem_t *m = nullptr;
    EXPECT_EQ(hpcoeopn(anchor_, &m, &r, nullptr), 0) << name << " " << all() << pendingtext();
    return m;
  }
  // Defines X, NAME and Y.
  hs_rc_t define(hpde_mem_t *m) {
    static char nx[] = "X", nn[] = "NAME", ny[] = "Y", lbl[] = "The row's name";
    hpde_col_t c[3] = {};
    char *names[3] = {nx, nn, ny};
    const int64_t off[3] = {0, 8, 28};
    const int32_t len[3] = {8, 20, 8};
    const unsigned char type[3] = {1, 2, 1};
    for (int i = 0; i < 3; ++i) {
      c[i].name = names[i];
      c[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
      c[i].offset = off[i];
      c[i].length = len[i];
      c[i].flag[0] = type[i];
      c[i].pos = i + 1;
    }
    c[1].label = lbl;
    c[1].labellen = static_cast<int16_t>(std::strlen(lbl));
    hpde_col_t *p[3] = {&c[0], &c[1], &c[2]};
    int32_t reclen = RECLEN;
    hs_rc_t rc = hpcvedef(m, p, 3, &reclen);
    layout_.x = c[0].offset;
    layout_.name = c[1].offset;
    layout_.y = c[2].offset;
    layout_.reclen = reclen;
    return rc;
  }
  // Creates a member with X, NAME and Y (open flags 0x2; with 0x100000 the definition is pipelined) and
  // opens it again for update (0x4008), where the server takes appends.
  hpde_mem_t *create(hpde_lib_t *lib, const std::string &name, bool pipelined = false) {
    hpde_mem_t *m = open(lib, name, pipelined ? 0x100002 : 0x2);
    if (m == nullptr) return nullptr;
    EXPECT_EQ((m->mode & 0x100000) != 0, pipelined);
    EXPECT_EQ(define(m), 0) << pendingtext();
    EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    return open(lib, name, 0x4008);
  }
  // The rows of a table as table storage holds them (deleted rows left out), read in process.
  Tally tally(const std::string &name) {
    Tally t;
    if (local_ == nullptr) {
      void *l = nullptr;
      EXPECT_EQ(vnassign((*dir_ + "/d1").c_str(), &l), 0);
      local_ = static_cast<da_lib_t *>(l);
    }
    vn_mem_t *m = nullptr;
    EXPECT_EQ(vornopen(local_, name.data(), static_cast<int32_t>(name.size()), "DATA    ", nullptr, 0, nullptr, -1,
                       0, &m),
              0);
    if (m == nullptr) return t;
    vn_rd_t *r = nullptr;
    const int32_t L = layout_.reclen;
    EXPECT_EQ(vnwhopen(m, 4096 * int64_t{L}, &r), 0);
    for (;;) {
      int32_t n = 0;
      const uint8_t *rows = nullptr;
      const int64_t *nums = nullptr;
      if (vnreadv(r, &n, &rows, &nums) != 0 || n == 0) break;
      for (int32_t i = 0; i < n; ++i) t.sum += rowhash(rows + static_cast<size_t>(i) * L, L);
      t.rows += n;
    }
    vnwhclose(r);
    vornclose(m);
    return t;
  }
  // The data server process that serves this test's logins (the supervisor's newest child).
  pid_t dataserver() {
    pid_t best = -1;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(st, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos || line.find("(vornbase)") == std::string::npos) continue;
      long ppid = 0;
      char state = 0;
      std::sscanf(line.c_str() + close + 2, "%c %ld", &state, &ppid);
      if (ppid == vs_->pid() && pid > best) best = pid;
    }
    if (d != nullptr) closedir(d);
    return best;
  }

  da_lib_t *local_ = nullptr;
  Layout layout_;
};

// Tables made through the open for output, the column definition and appends, for each way of appending,
// compressed transfer on and off and the definition pipelined or not; closed, opened again for input, the
// row count of the open and the rows that table storage holds match what was appended.
TEST_F(RowWriteServer, CreateAppendCloseReopen) {
  struct Case {
    const char *name;
    int slot;           // 34 or 40
    bool netcomp;
    bool pipelined;
    int64_t rows;
  } cases[] = {
      {"A34C", 34, true, false, 1000000}, {"A34R", 34, false, false, 1000000}, {"A40C", 40, true, false, 1000000},
      {"A40R", 40, false, false, 1000000}, {"P34C", 34, true, true, 10007},     {"P40R", 40, false, true, 3},
  };
  hpde_lib_t *lc = library("WC"), *lr = library("WR", "NETCOMP=NO");
  ASSERT_NE(lc, nullptr);
  ASSERT_NE(lr, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hpde_lib_t *lib = c.netcomp ? lc : lr;
    hpde_mem_t *m = create(lib, c.name, c.pipelined);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->comp != 0, c.netcomp);
    // Created with 0x100000 the server lays the row out itself: numbers first, the row rounded to 8 bytes.
    const Layout &l = layout_;
    if (c.pipelined)
      EXPECT_TRUE(l.x == 0 && l.y == 8 && l.name == 16 && l.reclen == 40) << l.x << " " << l.y << " " << l.name;
    else
      EXPECT_TRUE(l.x == 0 && l.name == 8 && l.y == 28 && l.reclen == RECLEN);
    ASSERT_EQ(m->reclen, l.reclen);
    std::vector<unsigned char> row(static_cast<size_t>(l.reclen));
    int32_t ncols = 0;
    ASSERT_EQ(hpdencols(m, &ncols), 0);
    EXPECT_EQ(ncols, 3);
    Tally want;
    void *place = m->blkbuf;
    for (int64_t r = 1; r <= c.rows; ++r) {
      if (c.slot == 34) {
        fillrow(r, static_cast<unsigned char *>(place), l);
        want.sum += rowhash(static_cast<unsigned char *>(place), l.reclen);
        ASSERT_EQ(hpcoeast(m, &place), 0) << r << pendingtext();
      } else {
        fillrow(r, row.data(), l);
        want.sum += rowhash(row.data(), l.reclen);
        ASSERT_EQ(hpdewrite(m, row.data()), 0) << r << pendingtext();
      }
    }
    want.rows = c.rows;
    EXPECT_EQ(m->nrows, c.rows);
    ASSERT_EQ(hpcoecls(m, 0), 0) << all() << pendingtext();
    hpde_mem_t *in = open(lib, c.name, 0x1);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(int64_t{in->attr->nrows}, c.rows);
    EXPECT_EQ(in->reclen, l.reclen);
    ASSERT_EQ(hpcoecls(in, 0), 0) << pendingtext();
    const Tally got = tally(c.name);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.sum, want.sum);
  }
}

// Synchronous adds (SYNCADD=YES): rows go one at a time, the table holds them all.
TEST_F(RowWriteServer, SyncAddRows) {
  hpde_lib_t *lib = library("WS");
  ASSERT_NE(lib, nullptr);
  hpde_mem_t *m = create(lib, "SYNC");
  ASSERT_NE(m, nullptr);
  m->syncadd = 1;
  std::vector<unsigned char> row(RECLEN);
  Tally want;
  for (int64_t r = 1; r <= 500; ++r) {
    fillrow(r, row.data());
    want.sum += rowhash(row.data(), RECLEN);
    ASSERT_EQ(hpdewrite(m, row.data()), 0) << r << pendingtext();
    EXPECT_EQ(m->rd.currow, r);
  }
  EXPECT_EQ(m->wr.conn, nullptr);
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  const Tally got = tally("SYNC");
  EXPECT_EQ(got.rows, 500);
  EXPECT_EQ(got.sum, want.sum);
}

// 1000 updates on a table of 1,000,000 rows: the count stays, the checksum is that of the rows as changed.
TEST_F(RowWriteServer, Updates) {
  constexpr int64_t N = 1000000;
  hpde_lib_t *lib = library("WU");
  ASSERT_NE(lib, nullptr);
  hpde_mem_t *m = create(lib, "UPD");
  ASSERT_NE(m, nullptr);
  std::vector<unsigned char> row(RECLEN);
  for (int64_t r = 1; r <= N; ++r) {
    fillrow(r, row.data());
    ASSERT_EQ(hpdewrite(m, row.data()), 0) << r << pendingtext();
  }
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  m = open(lib, "UPD", 0x4008);
  ASSERT_NE(m, nullptr);
  // Rows 1000, 2000, ... get new contents.
  for (int64_t k = 1; k <= 1000; ++k) {
    fillrow(N + k, row.data());
    m->rd.currow = k * 1000;
    ASSERT_EQ(hpcoeupd(m, row.data()), 0) << k << pendingtext();
  }
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  Tally want;
  for (int64_t r = 1; r <= N; ++r) {
    fillrow(r % 1000 == 0 ? N + r / 1000 : r, row.data());
    want.sum += rowhash(row.data(), RECLEN);
  }
  hpde_mem_t *in = open(lib, "UPD", 0x1);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->attr->nrows - in->attr->ndeleted, N);
  ASSERT_EQ(hpcoecls(in, 0), 0) << pendingtext();
  const Tally got = tally("UPD");
  EXPECT_EQ(got.rows, N);
  EXPECT_EQ(got.sum, want.sum);
}

// Keeping columns 3 and 1 of the table: the pairs {0,3} and {8,1} take effect, the member's row holds Y
// then X (16 bytes) and the host's entries and descriptions follow.
TEST_F(RowWriteServer, KeepColumnsThreeAndOne) {
  hpde_lib_t *lib = library("WK");
  ASSERT_NE(lib, nullptr);
  hpde_mem_t *m = create(lib, "KEEP");
  ASSERT_NE(m, nullptr);
  std::vector<unsigned char> row(RECLEN);
  for (int64_t r = 1; r <= 10; ++r) {
    fillrow(r, row.data());
    ASSERT_EQ(hpdewrite(m, row.data()), 0) << pendingtext();
  }
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  m = open(lib, "KEEP", 0x1);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(int32_t{m->attr->ncols}, 3);
  hpde_coldesc_t descs[3] = {};
  hpde_col_t *ptrs[3] = {};
  ASSERT_EQ(hpdecolinfo(m, descs, ptrs), 0);
  EXPECT_EQ(std::string(descs[1].name, 4), "NAME");
  EXPECT_EQ(descs[1].offset, 8);
  EXPECT_EQ(descs[1].length, 20);
  EXPECT_EQ(descs[2].type, 1);
  hpde_col_t host[3];
  for (int i = 0; i < 3; ++i) host[i] = m->cols[i];
  hpde_col_t *hp[3] = {&host[0], &host[1], &host[2]};
  hpde_coldesc_t *dp = descs;
  const int32_t nums[2] = {3, 1};
  const hs_rc_t rc = hpcvekeep(m, 2, nums, hp, &dp);
  ASSERT_EQ(rc, 0) << pendingtext();
  EXPECT_EQ(m->reclen, 16);
  EXPECT_EQ(m->cols[2].offset, 0);
  EXPECT_EQ(m->cols[0].offset, 8);
  EXPECT_EQ(host[2].offset, 0);
  EXPECT_EQ(descs[0].offset, 8);
  EXPECT_EQ(m->nolocal, 1);
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
}

// The data server killed while rows are appended: a later append or the close fails; the client never
// reports the lost rows as stored.
TEST_F(RowWriteServer, DataServerKilledDuringAppend) {
  hpde_lib_t *lib = library("WX");
  ASSERT_NE(lib, nullptr);
  hpde_mem_t *m = create(lib, "KILL");
  ASSERT_NE(m, nullptr);
  std::vector<unsigned char> row(RECLEN);
  hs_rc_t rc = 0;
  int64_t r = 1;
  for (; r <= 100000 && rc == 0; ++r) {
    fillrow(r, row.data());
    rc = hpdewrite(m, row.data());
  }
  ASSERT_EQ(rc, 0) << pendingtext();
  const pid_t pid = dataserver();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (int64_t k = 0; k < 2000000 && rc == 0; ++k, ++r) {
    fillrow(r, row.data());
    rc = hpdewrite(m, row.data());
  }
  const hs_rc_t closed = hpcoecls(m, 0);
  EXPECT_TRUE(rc != 0 || closed != 0) << "the lost rows were reported as written";
  pendingtext();
}

}  // namespace
