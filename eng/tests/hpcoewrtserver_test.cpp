// Row writes against the real supervisor and data server: tables created through the open, the column
// definition and appends (in blocks through slot 34 and slot 40, compressed and not, the definition
// pipelined and not), closed and opened again, their rows counted and checksummed in process through
// table storage; updates and deletes; kept columns and the rows read in their layout; record locks held by
// another client process, one of them released by the record-level proxy's console, and a single-row
// append under them that leaves only the new row locked; a data server killed during an append; rows
// spread over a table's partitions read through an index and by a scan, memory-mapped reading on and off.
#include <fcntl.h>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "../../hp/tests/hpswtest.h"
#include "../../wh/tests/whtree.h"
#include "hpcoegtr.h"
#include "hpcoewse.h"
#include "hpdeobsio.h"
#include "hpcoewrt.h"
#include "hpcve.h"
#include "hpdeassign.h"
#include "hserrtxt.h"
#include "hpdememb.h"
#include "hpdeoper.h"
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

// The open record of member `name` of an assigned library.
xo_openrec_t record(hpde_lib_t *lib, const std::string &name, uint32_t flags, uint16_t lockword = 0) {
  xo_openrec_t r{};
  std::memset(r.libref, ' ', 8);
  std::memcpy(r.libref, lib->libref, 8);
  r.lib = lib;
  r.namelen = static_cast<int16_t>(name.size());
  std::memset(r.name, ' ', 32);
  std::memcpy(r.name, name.data(), name.size());
  std::memcpy(r.type, "DATA    ", 8);
  r.flags = flags;
  r.lockword = lockword;
  std::memset(r.typeattr, ' ', 8);
  std::memset(r.text1, ' ', 8);
  std::memset(r.text2, ' ', 8);
  return r;
}

// The X column of a row in the host's layout.
double xof(const void *row) {
  double x;
  std::memcpy(&x, row, 8);
  return x;
}

class RowWriteServer : public RealServer {
 protected:
  hpde_lib_t *library(const char *libref, const std::string &more = "") {
    hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123' " + more);
    EXPECT_EQ(assign(libref, "dom1", o), 0) << all() << pendingtext();
    hpdeconfree(o);
    return hpdelibfind(anchor_, libref);
  }
  hpde_mem_t *open(hpde_lib_t *lib, const std::string &name, uint32_t flags, hpde_dsopt_t *ds = nullptr,
                   uint16_t lockword = 0) {
    xo_openrec_t r = record(lib, name, flags, lockword);
    r.dsopt = ds;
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
  // Creates member `name` with rows 1 to n (the X column the row number).
  void fill(hpde_lib_t *lib, const std::string &name, int64_t n) {
    hpde_mem_t *m = create(lib, name);
    ASSERT_NE(m, nullptr);
    std::vector<unsigned char> row(RECLEN);
    for (int64_t r = 1; r <= n; ++r) {
      fillrow(r, row.data());
      ASSERT_EQ(hpdewrite(m, row.data()), 0) << pendingtext();
    }
    ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  }
  // Starts the holder process (RowWriteHolder below) on the comma-separated members, holding row `row` of
  // each (after appending `appends` rows to the first member, when not 0); the writing end of its "go"
  // handle goes to *go.
  std::unique_ptr<hpstest::Proc> holder(const std::string &members, int64_t row, int *go, int64_t appends = 0) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const std::string serv = std::to_string(ns_->port()), held = std::to_string(row);
    const std::string added = std::to_string(appends);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto p = std::make_unique<hpstest::Proc>(
        self, std::vector<std::string>{"--gtest_also_run_disabled_tests", "--gtest_filter=RowWriteHolder.DISABLED_HoldsARow"},
        std::vector<qv_elsenv_t>{{"VORN_CLIENT_SERV", serv.c_str()},
                                 {"VORN_LOCK_ROW", held.c_str()},
                                 {"VORN_LOCK_MEMBERS", members.c_str()},
                                 {"VORN_APPEND_ROWS", added.c_str()}},
        std::vector<qv_elshandle_t>{{"go", fds[0]}});
    close(fds[0]);
    *go = fds[1];
    return p;
  }
  // Sends the holder `what` (0: nothing) and waits for `until` in its output, which it returns.
  static std::string step(hpstest::Proc &h, int go, char what, const std::string &until) {
    if (what != 0) {
      EXPECT_EQ(write(go, &what, 1), 1);
    }
    const std::string out = h.waitout(until, 120);
    EXPECT_NE(out.find(until), std::string::npos) << out;
    return out;
  }
  // Row `row` of an open member by number ('#'), the status of the read.
  static hs_rc_t getrow(hpde_mem_t *m, int64_t row) {
    hpde_req_t req{};
    req.letter = '#';
    req.value = row;
    void *p = nullptr;
    return hpcoeger(m, &req, &p);
  }
  // Descriptors the running data servers hold on the files of member `name` in directory `dir` (its component
  // files, named after it in lower case).
  static size_t memberfds(const std::string &dir, const std::string &name) {
    std::string stem = std::filesystem::canonical(dir).string() + "/";
    for (char ch : name) stem += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    stem += '.';
    size_t n = 0;
    for (pid_t pid : dataservers()) {
      std::error_code ec;
      for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.compare(0, stem.size(), stem) == 0) n++;
      }
    }
    return n;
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

// 1000 updates and 1000 deletes on a table of 1,000,000 rows the server made, half of them through a library
// the client reaches in process and half over the wire (FASTOPT=YES: every change a request to the server;
// in an update open the server deletes the rows on either library): 999,000 rows remain, by the open's
// counts, by table storage and by the client's read streams on both libraries, and their checksum is that
// of a model of the changed table.
// A row deleted twice is refused the second time on either way and counts nothing.
TEST_F(RowWriteServer, UpdatesAndDeletes) {
  constexpr int64_t N = 1000000;
  hpde_lib_t *local = library("WU"), *wire = library("WUF", "FASTOPT=YES");
  ASSERT_NE(local, nullptr);
  ASSERT_NE(wire, nullptr);
  hpde_mem_t *m = create(local, "UPD");
  ASSERT_NE(m, nullptr);
  std::vector<unsigned char> row(RECLEN);
  for (int64_t r = 1; r <= N; ++r) {
    fillrow(r, row.data());
    ASSERT_EQ(hpdewrite(m, row.data()), 0) << r << pendingtext();
  }
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  // Rows 1000, 2000, ... get new contents; rows 500, 1500, ..., 998500 go, and so does the last row (after
  // its update).
  auto updated = [](int64_t r) { return r % 1000 == 0; };
  auto deleted = [](int64_t r) { return (r % 1000 == 500 && r < N - 1000) || r == N; };
  struct Half {
    hpde_lib_t *lib;
    int64_t from, to;  // the k of rows k * 1000 (updated) and k * 1000 - 500 (deleted)
    bool bridge;
  } halves[] = {{local, 1, 500, true}, {wire, 501, 1000, false}};
  int64_t dels = 0;
  for (const Half &h : halves) {
    SCOPED_TRACE(h.bridge ? "reached in process" : "over the wire");
    m = open(h.lib, "UPD", 0x4008);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->locmem != nullptr, h.bridge);
    for (int64_t k = h.from; k <= h.to; ++k) {
      fillrow(N + k, row.data());
      m->rd.currow = k * 1000;
      ASSERT_EQ(hpcoeupd(m, row.data()), 0) << k << pendingtext();
    }
    for (int64_t k = h.from; k <= h.to; ++k) {
      m->rd.currow = k < 1000 ? k * 1000 - 500 : N;
      ASSERT_EQ(hpcoedel(m), 0) << k << pendingtext();
      ++dels;
    }
    EXPECT_EQ(int64_t{m->attr->ndeleted}, dels);
    m->rd.currow = h.from * 1000 - 500;
    EXPECT_NE(hpcoedel(m), 0) << "a deleted row was deleted again";
    pendingtext();
    EXPECT_EQ(int64_t{m->attr->ndeleted}, dels);
    ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  }
  Tally want;
  for (int64_t r = 1; r <= N; ++r) {
    if (deleted(r)) continue;
    fillrow(updated(r) ? N + r / 1000 : r, row.data());
    want.sum += rowhash(row.data(), RECLEN);
    want.rows++;
  }
  ASSERT_EQ(want.rows, N - 1000);
  // The client's read streams pass over the deleted rows.
  for (hpde_lib_t *lib : {local, wire}) {
    hpde_mem_t *in = open(lib, "UPD", 0x1);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->attr->nrows - in->attr->ndeleted, N - 1000);
    Tally read;
    void *p = nullptr;
    hs_rc_t rc;
    while ((rc = hpcoegtr(in, &p)) == 0) {
      read.rows++;
      read.sum += rowhash(static_cast<const unsigned char *>(p), RECLEN);
    }
    EXPECT_EQ(rc, HPDE_RC_EOD) << pendingtext();
    EXPECT_EQ(read.rows, want.rows);
    EXPECT_EQ(read.sum, want.sum);
    ASSERT_EQ(hpcoecls(in, 0), 0) << pendingtext();
  }
  const Tally got = tally("UPD");
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.sum, want.sum);
}

// Deletes and appends in one update open of a member the client reaches in process, the client holding the
// member in process beside the server's open.
// Whichever comes first in the open, and whether the appends still wait in the client's block or reached the
// server, the table afterwards opens with both: the appended rows counted and the deleted ones gone.
TEST_F(RowWriteServer, DeletesAndAppendsInOneOpenOfAMemberReachedInProcess) {
  constexpr int64_t N = 20;
  hpde_lib_t *lib = library("WDA");
  ASSERT_NE(lib, nullptr);
  const int64_t gone[] = {1, 7, 20};
  struct Case {
    const char *name;
    bool deletes_first;
    int64_t appends;
    bool read_first;  // a read stream holds the data connection: the appends go one row a request
  } cases[] = {{"DFIRST", true, 3, false}, {"AFIRST", false, 3, false}, {"DMANY", true, 5000, false},
               {"AMANY", false, 5000, false}, {"RDFIRST", true, 3, true}, {"RAFIRST", false, 3, true}};
  std::vector<unsigned char> row(RECLEN);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fill(lib, c.name, N);
    hpde_mem_t *m = open(lib, c.name, 0x4008);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->locmem, nullptr) << "the member is not reached in process";
    if (c.read_first) {
      void *p = nullptr;
      ASSERT_EQ(hpcoegtr(m, &p), 0) << pendingtext();
      EXPECT_EQ(xof(p), 1.0);
    }
    auto deletes = [&] {
      for (int64_t r : gone) {
        m->rd.currow = r;
        ASSERT_EQ(hpcoedel(m), 0) << r << pendingtext();
      }
    };
    auto appends = [&] {
      for (int64_t k = 1; k <= c.appends; ++k) {
        fillrow(N + k, row.data());
        ASSERT_EQ(hpdewrite(m, row.data()), 0) << k << pendingtext();
      }
    };
    if (c.deletes_first) {
      deletes();
      appends();
    } else {
      appends();
      deletes();
    }
    ASSERT_EQ(hpcoecls(m, 0), 0) << all() << pendingtext();
    Tally want;
    for (int64_t r = 1; r <= N + c.appends; ++r) {
      if (std::find(std::begin(gone), std::end(gone), r) != std::end(gone)) continue;
      fillrow(r, row.data());
      want.sum += rowhash(row.data(), RECLEN);
      want.rows++;
    }
    hpde_mem_t *in = open(lib, c.name, 0x1);
    ASSERT_NE(in, nullptr) << "the table no longer opens";
    EXPECT_EQ(int64_t{in->attr->nrows}, N + c.appends);
    EXPECT_EQ(int64_t{in->attr->ndeleted}, 3);
    ASSERT_EQ(hpcoecls(in, 0), 0) << pendingtext();
    const Tally got = tally(c.name);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.sum, want.sum);
  }
}

// Makes table `name` of DOM1 with X, NAME and Y in the host's layout through table storage in this process;
// `segrows` is the segment size the create request gives (0: none).
void maketable(const std::string &dir, const char *name, int64_t segrows) {
  da_namestr_t v[3]{};
  dataset::column(v[0], "X", DA_VT_NUM, 0, 8, 1);
  dataset::column(v[1], "NAME", DA_VT_CHAR, 8, 20, 2);
  dataset::column(v[2], "Y", DA_VT_NUM, 28, 8, 3);
  realtable::maketable(dir + "/d1", name, v, 3, nullptr, segrows);
}

// Rows deleted over the wire from tables made through table storage by another process than the data server.
// The delete map groups rows in segments of the table's segment size, which only the create request sets:
// a table made with one takes the deletes (the rows left counted and checksummed through table storage),
// a table made without one has no place for a delete mark, so the server refuses every delete (0x80000216
// the reason) and the table keeps all its rows.
TEST_F(RowWriteServer, DeletesOverTheWireOnTablesMadeByTableStorage) {
  constexpr int64_t N = 300;
  hpde_lib_t *wire = library("WTS", "FASTOPT=YES");
  ASSERT_NE(wire, nullptr);
  const int64_t gone[] = {1, 64, 65, 150, N};
  struct Case {
    const char *name;
    int64_t segrows;
  } cases[] = {{"TSSEG", 64}, {"TSNOSEG", 0}};
  std::vector<unsigned char> row(RECLEN);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    maketable(*dir_, c.name, c.segrows);
    hpde_mem_t *m = open(wire, c.name, 0x4008);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->locmem, nullptr);
    for (int64_t r = 1; r <= N; ++r) {
      fillrow(r, row.data());
      ASSERT_EQ(hpdewrite(m, row.data()), 0) << r << pendingtext();
    }
    ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    m = open(wire, c.name, 0x4008);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(int64_t{m->attr->nrows}, N);
    for (int64_t r : gone) {
      m->rd.currow = r;
      const hs_rc_t rc = hpcoedel(m);
      const std::string text = pendingtext();
      if (c.segrows > 0) {
        EXPECT_EQ(rc, 0) << r << text;
      } else {
        EXPECT_NE(rc, 0) << r;
        EXPECT_NE(text.find(hserrtxt(hs_rc(0x80000216))), std::string::npos) << text;
      }
    }
    EXPECT_EQ(int64_t{m->attr->ndeleted}, c.segrows > 0 ? 5 : 0);
    ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    Tally want;
    for (int64_t r = 1; r <= N; ++r) {
      if (c.segrows > 0 && std::find(std::begin(gone), std::end(gone), r) != std::end(gone)) continue;
      fillrow(r, row.data());
      want.sum += rowhash(row.data(), RECLEN);
      want.rows++;
    }
    const Tally got = tally(c.name);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.sum, want.sum);
  }
}

// Keeping columns 3 and 1 of the table: the pairs {0,3} and {8,1} take effect, the member's row holds Y
// then X (16 bytes), the host's entries and descriptions follow, and every row read afterwards (over many
// blocks) arrives in that layout.
TEST_F(RowWriteServer, KeepColumnsThreeAndOne) {
  constexpr int64_t K = 5000;
  hpde_lib_t *lib = library("WK");
  ASSERT_NE(lib, nullptr);
  hpde_mem_t *m = create(lib, "KEEP");
  ASSERT_NE(m, nullptr);
  std::vector<unsigned char> row(RECLEN);
  for (int64_t r = 1; r <= K; ++r) {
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
  // The rows the server sends from here on hold Y then X.
  void *p = nullptr;
  hs_rc_t rc2;
  int64_t r = 0;
  while ((rc2 = hpcoegtr(m, &p)) == 0) {
    ++r;
    double got[2];
    std::memcpy(got, p, 16);
    ASSERT_EQ(got[0], static_cast<double>(r) * 0.5) << r;
    ASSERT_EQ(got[1], static_cast<double>(r)) << r;
  }
  EXPECT_EQ(rc2, HPDE_RC_EOD) << pendingtext();
  EXPECT_EQ(r, K);
  EXPECT_LT(m->blkfactor, K);
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
}

// The data server killed while rows are appended: a later append, the row count after it or the close
// fails; the client never reports the lost rows as stored.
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
  if (rc != 0) {
    // The row count (which flushes) after the failed append, with nothing left to flush: refused as well,
    // since the rows of the lost blocks are in the handle's count.
    int64_t count = -1;
    EXPECT_EQ(hpdememinfo(m, 2, &count), HPDE_RC_FAILED) << count;
    EXPECT_EQ(pendingtext(), "VORN_ERROR: The server has disconnected.");
  }
  const hs_rc_t closed = hpcoecls(m, 0);
  EXPECT_TRUE(rc != 0 || closed != 0) << "the lost rows were reported as written";
  pendingtext();
}

// Record-level locking (LOCKING=YES, the member opened for update with the record-lock word)
// against a row that another client process holds: reads deliver the row with 0xC0040015 and the holder
// named, by direct get (a record-locked member reads row by row) and as a point read's negative row number;
// an update is refused with 0x8004000E naming the holder; once the holder unlocks the row, it is read,
// locked and updated here, and the former holder's own update is refused naming this process.
TEST_F(RowWriteServer, RecordLocksAcrossProcesses) {
  constexpr int64_t N = 10;
  hpde_lib_t *plain = library("WL");
  ASSERT_NE(plain, nullptr);
  ASSERT_NO_FATAL_FAILURE(fill(plain, "LOCKS", N));
  std::vector<unsigned char> row(RECLEN);

  int go = -1;
  std::unique_ptr<hpstest::Proc> holder = this->holder("LOCKS", N, &go);
  step(*holder, go, 0, "HOLDER LOCKED 0\n");

  hpde_lib_t *lib = library("WLR", "LOCKING=YES");
  ASSERT_NE(lib, nullptr);
  hpde_mem_t *u = open(lib, "LOCKS", 0x4008, nullptr, 0x8);
  ASSERT_NE(u, nullptr);
  EXPECT_NE(u->mode & 0x38000, 0u);
  EXPECT_NE(u->mode & HPDE_MODE_RECLOCK, 0u);
  pendingtext();
  // Row by row: the held row comes with the conflict and its holder.
  void *p = nullptr;
  for (int64_t r = 1; r < N; ++r) {
    ASSERT_EQ(hpcoegtr(u, &p), 0) << r << pendingtext();
    EXPECT_EQ(u->rd.currow, r);
    EXPECT_EQ(xof(p), static_cast<double>(r));
  }
  EXPECT_EQ(static_cast<uint32_t>(hpcoegtr(u, &p)), 0xC0040015u);
  EXPECT_EQ(u->rd.currow, N);
  EXPECT_EQ(xof(p), static_cast<double>(N));
  std::string said = pendingtext();
  // The holder's connection id (its client thread's 32 bits, up to 10 digits) may cut the 70-character
  // line short of its last word.
  EXPECT_NE(said.find(") is using this"), std::string::npos) << said;
  EXPECT_NE(said.find("ALICE"), std::string::npos) << said;
  // Its update is refused, the holder named.
  fillrow(77, row.data());
  EXPECT_EQ(static_cast<uint32_t>(hpcoeupd(u, row.data())), 0x8004000Eu);
  said = pendingtext();
  EXPECT_NE(said.find("connection ID"), std::string::npos) << said;
  EXPECT_EQ(hpcoegtr(u, &p), HPDE_RC_EOD) << pendingtext();
  // A point read of the last row: the block's negative row number.
  hpde_req_t req{};
  req.letter = 'l';
  ASSERT_EQ(hpdeobsio(u, &req), 0) << pendingtext();
  EXPECT_EQ(static_cast<uint32_t>(hpcoegtr(u, &p)), 0xC0040015u);
  EXPECT_EQ(u->rd.currow, -N);
  EXPECT_EQ(xof(p), static_cast<double>(N));
  said = pendingtext();
  EXPECT_NE(said.find(") is using this"), std::string::npos) << said;

  // The holder lets go: the row is read (and locked) and updated here.
  step(*holder, go, 'u', "HOLDER UNLOCKED 0\n");
  req.letter = '#';
  req.value = N;
  ASSERT_EQ(hpcoeger(u, &req, &p), 0) << pendingtext();
  EXPECT_EQ(u->rd.lockedpos, N);
  ASSERT_EQ(hpcoeupd(u, row.data()), 0) << pendingtext();
  // The former holder's update meets this process's lock.
  const std::string out = step(*holder, go, 'x', "HOLDER DONE");
  EXPECT_NE(out.find("HOLDER UPDATE 8004000e"), std::string::npos) << out;
  EXPECT_EQ(holder->wait(120), 0) << holder->out();
  close(go);
  ASSERT_EQ(hpcoecls(u, 0), 0) << pendingtext();
  Tally want;
  for (int64_t r = 1; r <= N; ++r) {
    fillrow(r == N ? 77 : r, row.data());
    want.sum += rowhash(row.data(), RECLEN);
  }
  const Tally got = tally("LOCKS");
  EXPECT_EQ(got.rows, N);
  EXPECT_EQ(got.sum, want.sum);
}

// Rows spread over the partitions of a table, found through its index on K (K = 7: 20 rows in each of ten
// partitions, each read by its row number) and by a scan (ID > 190000, no index), with memory-mapped reading
// on (the default) and off (MEMMAP=NO), each query twice in one open (a partition is mapped only after a
// number of reads): both give the same rows with the same numbers, and under record-level locking the same
// mark on the row another client process holds (its number given back negative, the conflict reported).
TEST_F(RowWriteServer, SpreadRowsReadTheSameWithAndWithoutMappedReading) {
  constexpr int64_t N = 200000, HELD = 100007;  // ten partitions of 1 MiB (20,164 rows); HELD: K = 7, in the fifth
  {
    datest::init();
    da_libparm_t lp;
    lp.path = *dir_ + "/d1";
    da_lib_t *dl = nullptr;
    ASSERT_GE(daoplib(&lp, &dl), 0);
    ASSERT_EQ(hpsw::make_table(dl, "SPREAD", N, 1000, 1 << 20, true, N, false, "alice   "), 0);
    ASSERT_EQ(dafrlib(dl), 0);
  }
  // One delivered row: its number as the host saw it, the read's status, and a hash of its bytes.
  struct Row {
    int64_t num;
    hs_rc_t rc;
    uint64_t hash;
    bool operator<(const Row &o) const { return std::llabs(num) < std::llabs(o.num); }
    bool operator==(const Row &o) const { return num == o.num && rc == o.rc && hash == o.hash; }
  };
  struct Query {
    const char *column;
    int32_t colnum;
    int kind;
    double value;
    int64_t rows;
  } queries[] = {{"K", 2, WH_CEQ, 7, N / 1000}, {"ID", 1, WH_CGT, 190000, N - 190000}};
  // Every row of the query, in the order of their numbers (several WHERE workers send in any order), and
  // the conflict lines the reads printed.
  auto read = [&](hpde_mem_t *m, const Query &q, std::string *said) {
    wh_node_t *x = whtest::col(q.column, 8 * (q.colnum - 1), -8);
    x->u.name.colnum = q.colnum;
    whtest::Tree tree(whtest::op(q.kind, {x, whtest::num(q.value)}));
    std::vector<Row> got;
    pendingtext();
    EXPECT_EQ(hpcoewse(m, tree.root), 0) << pendingtext();
    for (;;) {
      void *p = nullptr;
      const hs_rc_t rc = hpcoegtr(m, &p);
      if (rc == HPDE_RC_EOD || (rc != 0 && (rc & 0x3fffffff) != 0x00040015 && (rc & 0x3fffffff) != 0x00040008)) {
        EXPECT_EQ(rc, HPDE_RC_EOD) << pendingtext();
        break;
      }
      got.push_back({m->rd.currow, rc, rowhash(static_cast<const unsigned char *>(p), hpsw::kRowLen)});
    }
    *said = pendingtext();
    (void)hpcoewse(m, nullptr);  // the member without a clause again
    std::sort(got.begin(), got.end());
    return got;
  };
  // The holder's update open keeps plain opens of the member out: the reads without record locks go first.
  int go = -1;
  std::unique_ptr<hpstest::Proc> holder;
  for (const bool locking : {false, true}) {
    if (locking) {
      holder = this->holder("SPREAD", HELD, &go);
      step(*holder, go, 0, "HOLDER LOCKED 0\n");
    }
    std::vector<Row> want[2];
    for (const bool mapped : {true, false}) {
      SCOPED_TRACE(std::string(locking ? "record locks, " : "") + (mapped ? "mapped" : "MEMMAP=NO"));
      const std::string libref = std::string("SP") + (locking ? "L" : "") + (mapped ? "M" : "R");
      hpde_lib_t *lib = library(libref.c_str(), locking ? "LOCKING=YES" : "");
      ASSERT_NE(lib, nullptr);
      // Mapped reading off: the setting VORNMMAP=NO, which the open sends as the open's mapping word 0.
      hpde_setting_t nommap[2] = {};
      std::memcpy(nommap[0].name, "VORNMMAP", 8);
      nommap[0].flags[3] = 0x2;
      nommap[0].value[3] = 0;
      std::memset(nommap[1].name, ' ', 8);
      xo_openrec_t rec = locking ? record(lib, "SPREAD", 0x4008, 0x8) : record(lib, "SPREAD", XO_OF_INPUT);
      rec.settings = mapped ? nullptr : nommap;
      hpde_mem_t *m = nullptr;
      ASSERT_EQ(hpcoeopn(anchor_, &m, &rec, nullptr), 0) << all() << pendingtext();
      ASSERT_NE(m, nullptr);
      for (size_t i = 0; i < 2; ++i) {
        const Query &q = queries[i];
        for (int pass = 0; pass < 2; ++pass) {
          SCOPED_TRACE(std::string(q.column) + " pass " + std::to_string(pass));
          std::string said;
          const std::vector<Row> got = read(m, q, &said);
          ASSERT_EQ(static_cast<int64_t>(got.size()), q.rows);
          for (const Row &r : got) {
            const int64_t n = std::llabs(r.num);
            ASSERT_TRUE(q.colnum == 2 ? n % 1000 == 7 : n > 190000) << n;
            std::vector<uint8_t> row(hpsw::kRowLen);
            hpsw::make_row(row.data(), n);
            EXPECT_EQ(r.hash, rowhash(row.data(), hpsw::kRowLen)) << n;
            // Only the held row, and only under record locks, carries a conflict.
            if (n != HELD || !locking) {
              EXPECT_TRUE(r.num > 0 && r.rc == 0) << n << " " << std::hex << r.rc;
            }
          }
          const bool held = q.colnum == 2;  // the held row is one of K = 7's, not of the scan's
          EXPECT_EQ(said.find("conflicting use") != std::string::npos ||
                        said.find("is using this") != std::string::npos,
                    locking && held)
              << said;
          if (mapped && pass == 0) want[i] = got;
          else EXPECT_TRUE(got == want[i]);
        }
      }
      ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    }
  }
  step(*holder, go, 'u', "HOLDER UNLOCKED 0\n");
  step(*holder, go, 'x', "HOLDER DONE");
  EXPECT_EQ(holder->wait(120), 0) << holder->out();
  close(go);
}

// The record-level proxy's console releasing a record lock that another client process holds (request 85):
// the holder locks row 2 of three members whose names begin with the same 8 characters, one of them 20
// characters long and one of them just those 8. Asking who holds the long one's row (mode 1) leaves it held;
// releasing it (mode 2) lets this process lock that row, while the same row of the other two stays held
// until the holder lets go. The holder's own update then meets this process's lock.
TEST_F(RowWriteServer, ConsoleReleasesTheLockOfTheNamedMemberOnly) {
  ASSERT_GT(operport_, 0);
  const long proxyport = hpstest::after(vs_->out(), "VORNRECL- Operator port IS  ");
  ASSERT_GT(proxyport, 0) << vs_->out();
  constexpr int64_t N = 3, HELD = 2;
  const std::vector<std::string> names = {"QUARTERLY_SALES_2024", "QUARTERL", "QUARTERLY_SALES_2025"};
  hpde_lib_t *plain = library("CL");
  ASSERT_NE(plain, nullptr);
  for (const std::string &name : names) ASSERT_NO_FATAL_FAILURE(fill(plain, name, N));

  int go = -1;
  std::unique_ptr<hpstest::Proc> holder = this->holder(names[0] + "," + names[1] + "," + names[2], HELD, &go);
  step(*holder, go, 0, "HOLDER LOCKED 0 0 0\n");

  hpde_lib_t *lib = library("CLR", "LOCKING=YES");
  ASSERT_NE(lib, nullptr);
  std::vector<hpde_mem_t *> mems;
  for (const std::string &name : names) {
    mems.push_back(open(lib, name, 0x4008, nullptr, 0x8));
    ASSERT_NE(mems.back(), nullptr);
  }
  // Each member's row comes with the conflict and its holder, and is not locked here.
  auto held = [&](size_t i) {
    const uint32_t rc = static_cast<uint32_t>(getrow(mems[i], HELD));
    const std::string said = pendingtext();
    EXPECT_NE(said.find(") is using this"), std::string::npos) << names[i] << " " << said;
    return rc == 0xC0040015u;
  };
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(held(i)) << names[i];

  // A console of alice's at the proxy, on the library of this process.
  hpde_ophdl_t *own = nullptr, *cons = nullptr;
  ASSERT_EQ(hpdeoperopen(anchor_, "CLR", &own, nullptr), 0) << pendingtext();
  ASSERT_EQ(hpdeopercons(own, static_cast<int32_t>(proxyport), &cons), 0) << pendingtext();
  EXPECT_EQ(hpcopunlock(cons, names[0].c_str(), HELD, 1), 0) << pendingtext();
  EXPECT_TRUE(held(0));
  EXPECT_EQ(hpcopunlock(cons, names[0].c_str(), HELD, 2), 0) << pendingtext();
  ASSERT_EQ(getrow(mems[0], HELD), 0) << pendingtext();
  EXPECT_EQ(mems[0]->rd.lockedpos, HELD);
  for (size_t i = 1; i < names.size(); ++i) EXPECT_TRUE(held(i)) << names[i];
  for (hpde_ophdl_t *h : {cons, own}) EXPECT_EQ(hpdeoperclose(h), 0);

  // The holder lets go of the other two rows, which this process then locks.
  step(*holder, go, 'u', "HOLDER UNLOCKED");
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_EQ(getrow(mems[i], HELD), 0) << names[i] << pendingtext();
    EXPECT_EQ(mems[i]->rd.lockedpos, HELD) << names[i];
  }
  const std::string out = step(*holder, go, 'x', "HOLDER DONE");
  EXPECT_NE(out.find("HOLDER UPDATE 8004000e"), std::string::npos) << out;
  EXPECT_EQ(holder->wait(120), 0) << holder->out();
  close(go);
  for (hpde_mem_t *m : mems) EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
}

// A single-row append (row -1) through the record-level proxy gives up the client's whole lock set and
// leaves exactly the new row locked: another client process, with a proxy connection of its own, is refused
// the row this client held before the append and gets it after, and is refused the new row.
TEST_F(RowWriteServer, AppendUnderRecordLocksLeavesOnlyTheNewRowLocked) {
  constexpr int64_t N = 6, HELD = 3;
  hpde_lib_t *plain = library("AL");
  ASSERT_NE(plain, nullptr);
  ASSERT_NO_FATAL_FAILURE(fill(plain, "ALOCKS", N));
  std::vector<unsigned char> row(RECLEN);

  hpde_lib_t *lib = library("ALR", "LOCKING=YES");
  ASSERT_NE(lib, nullptr);
  hpde_mem_t *u = open(lib, "ALOCKS", 0x4008, nullptr, 0x8);
  ASSERT_NE(u, nullptr);
  ASSERT_NE(u->mode & HPDE_MODE_RECLOCK, 0u);
  u->syncadd = 1;  // every row its own append request (row -1), not a block on the data path
  void *p = nullptr;
  hpde_req_t req{};
  req.letter = '#';
  req.value = HELD;
  ASSERT_EQ(hpcoeger(u, &req, &p), 0) << pendingtext();
  ASSERT_EQ(u->rd.lockedpos, HELD);

  // What another client process's direct get of `at` answers: its status word as the holder prints it.
  const std::string serv = std::to_string(ns_->port());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto probe = [&](int64_t at) {
    int go[2];
    EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
    const std::string which = std::to_string(at);
    hpstest::Proc other(self, {"--gtest_also_run_disabled_tests", "--gtest_filter=RowWriteHolder.DISABLED_HoldsARow"},
                        {{"VORN_CLIENT_SERV", serv.c_str()}, {"VORN_LOCK_ROW", which.c_str()},
                         {"VORN_LOCK_MEMBERS", "ALOCKS"}},
                        {{"go", go[0]}});
    close(go[0]);
    EXPECT_NE(other.waitout("HOLDER LOCKED ", 120).find("HOLDER LOCKED "), std::string::npos) << other.out();
    // Lets go of whatever it got, and its update of the row it no longer holds is refused.
    EXPECT_EQ(write(go[1], "u", 1), 1);
    EXPECT_NE(other.waitout("HOLDER UNLOCKED ", 120).find("HOLDER UNLOCKED "), std::string::npos) << other.out();
    EXPECT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    EXPECT_EQ(other.wait(120), 0) << other.out();
    const std::string all = other.out();
    const size_t at0 = all.find("HOLDER LOCKED ");
    return at0 == std::string::npos ? all : all.substr(at0 + 14, all.find('\n', at0) - at0 - 14);
  };
  const std::string held = "c0040015";  // another connection holds the row
  EXPECT_EQ(probe(HELD), held);

  fillrow(N + 1, row.data());
  ASSERT_EQ(hpdewrite(u, row.data()), 0) << pendingtext();
  EXPECT_EQ(u->rd.currow, N + 1);
  struct Case {
    int64_t row;
    const char *answer;
  } cases[] = {
      {HELD, "0"},          // went with the lock set
      {N + 1, "c0040015"},  // the appended row is the client's
      {1, "0"},
  };
  for (const Case &k : cases) EXPECT_EQ(probe(k.row), k.answer) << "row " << k.row;
  // The new row is the client's to change.
  fillrow(70, row.data());
  req.value = N + 1;
  ASSERT_EQ(hpcoeger(u, &req, &p), 0) << pendingtext();
  EXPECT_EQ(hpcoeupd(u, row.data()), 0) << pendingtext();
  ASSERT_EQ(hpcoecls(u, 0), 0) << pendingtext();
  Tally want;
  for (int64_t r = 1; r <= N + 1; ++r) {
    fillrow(r == N + 1 ? 70 : r, row.data());
    want.sum += rowhash(row.data(), RECLEN);
  }
  const Tally got = tally("ALOCKS");
  EXPECT_EQ(got.rows, N + 1);
  EXPECT_EQ(got.sum, want.sum);
}

// Two connections of the record-level proxy share one storage handle per member: rows that another client
// process appended one at a time through its own connection, with the member still open, are counted by
// this connection's open and read through it at once; and that open opens none of the member's files again.
TEST_F(RowWriteServer, ProxyConnectionsShareTheOpenMember) {
  constexpr int64_t N = 5, K = 3;
  hpde_lib_t *plain = library("SH");
  ASSERT_NE(plain, nullptr);
  ASSERT_NO_FATAL_FAILURE(fill(plain, "SHARED", N));

  int go = -1;
  std::unique_ptr<hpstest::Proc> holder = this->holder("SHARED", 1, &go, K);
  const std::string first = step(*holder, go, 0, "HOLDER LOCKED 0\n");
  ASSERT_NE(first.find("HOLDER APPENDED 0 0 0\n"), std::string::npos) << first;
  const std::string d1 = *dir_ + "/d1";
  const size_t alone = memberfds(d1, "SHARED");
  EXPECT_GT(alone, 0u);  // the holder's open, at the proxy

  hpde_lib_t *lib = library("SHR", "LOCKING=YES");
  ASSERT_NE(lib, nullptr);
  hpde_mem_t *m = open(lib, "SHARED", XO_OF_INPUT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nrows, N + K);
  for (int64_t i = 1; i <= K; ++i) {
    void *p = nullptr;
    hpde_req_t req{};
    req.letter = '#';
    req.value = N + i;
    ASSERT_EQ(hpcoeger(m, &req, &p), 0) << i << pendingtext();
    EXPECT_EQ(xof(p), static_cast<double>(1000 + i)) << i;
  }
  EXPECT_EQ(memberfds(d1, "SHARED"), alone);  // one storage handle for both connections
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();

  step(*holder, go, 'u', "HOLDER UNLOCKED");
  step(*holder, go, 'x', "HOLDER DONE");
  EXPECT_EQ(holder->wait(120), 0) << holder->out();
  close(go);
  EXPECT_EQ(tally("SHARED").rows, N + K);
  EXPECT_EQ(memberfds(d1, "SHARED"), 0u);  // the last close closed the shared handle
}

// Two connections of the record-level proxy appending to one member at once, each row a request of its own
// under record-level locking: the shared storage handle takes every row of both, whole.
TEST_F(RowWriteServer, ProxyConnectionsAppendToOneMemberAtOnce) {
  constexpr int64_t N = 5, K = 300;
  hpde_lib_t *plain = library("SA");
  ASSERT_NE(plain, nullptr);
  ASSERT_NO_FATAL_FAILURE(fill(plain, "BOTH", N));
  hpde_lib_t *lib = library("SAR", "LOCKING=YES");
  ASSERT_NE(lib, nullptr);
  hpde_mem_t *m = open(lib, "BOTH", 0x4008, nullptr, 0x8);
  ASSERT_NE(m, nullptr);
  m->syncadd = 1;

  int go = -1;
  std::unique_ptr<hpstest::Proc> holder = this->holder("BOTH", 1, &go, K);
  std::vector<unsigned char> row(static_cast<size_t>(m->reclen));
  for (int64_t i = 1; i <= K; ++i) {
    fillrow(2000 + i, row.data());
    ASSERT_EQ(hpdewrite(m, row.data()), 0) << i << pendingtext();
  }
  const std::string first = step(*holder, go, 0, "HOLDER LOCKED 0\n");
  EXPECT_EQ(count(first, " 0"), static_cast<size_t>(K + 1)) << first;  // every append and the lock
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  step(*holder, go, 'u', "HOLDER UNLOCKED");
  const std::string last = step(*holder, go, 'x', "HOLDER DONE");
  EXPECT_EQ(holder->wait(120), 0) << holder->out();
  close(go);

  // Row 1 is the holder's last update when that took.
  const bool updated = last.find("HOLDER UPDATE 0 ") != std::string::npos;
  Tally want;
  for (int64_t r = 1; r <= N; ++r) {
    fillrow(r == 1 && updated ? 99 : r, row.data());
    want.sum += rowhash(row.data(), RECLEN);
  }
  for (int64_t i = 1; i <= K; ++i)
    for (int64_t base : {1000, 2000}) {
      fillrow(base + i, row.data());
      want.sum += rowhash(row.data(), RECLEN);
    }
  const Tally got = tally("BOTH");
  EXPECT_EQ(got.rows, N + 2 * K);
  EXPECT_EQ(got.sum, want.sum);
}

// Libraries of one libref held by several host threads at once, as the workers of an asynchronous statement
// group hold theirs: each thread assigns through slot 3 into its own host library entry and deassigns through
// slot 4 with that entry, assigns and deassigns one thread at a time as the host makes them.
class SameLibrefServer : public RowWriteServer {
 protected:
  // Assigns DOM1 over the wire into a 16-byte host entry for `libref`: the assign's status.
  hs_rc_t hostassign(char entry[16], const char *libref, hpde_conopt_t *o) {
    std::memset(entry, 0, 16);
    std::memset(entry, ' ', 8);
    std::memcpy(entry, libref, std::strlen(libref));
    std::string p = "dom1";
    char *pp = p.data();
    int32_t plen = static_cast<int32_t>(p.size()), caps = 0, traillen = 0, flags = 0;
    void *attrs = const_cast<int16_t *>(hpde_engattr);
    int64_t srvtext = 0, trail = 0;
    return hpdeassignhost(anchor_, entry, "VORN", &pp, &plen, o, &flags, &attrs, &srvtext, &caps, &trail, &traillen);
  }
  static hpde_lib_t *handle(const char entry[16]) {
    hpde_lib_t *h = nullptr;
    std::memcpy(&h, entry + 8, sizeof h);
    return h;
  }
  // Creates member `name` (X, NAME, Y in the host's layout) and opens it for appends; null on failure.
  static hpde_mem_t *make(hpde_anchor_t *anchor, hpde_lib_t *lib, const std::string &name, std::string *why) {
    auto opened = [&](uint32_t flags) -> hpde_mem_t * {
      xo_openrec_t r = record(lib, name, flags);
      hpde_mem_t *m = nullptr;
      const hs_rc_t rc = hpcoeopn(anchor, &m, &r, nullptr);
      if (rc != 0) *why += "open " + name + " failed: " + std::to_string(rc) + "\n";
      return rc == 0 ? m : nullptr;
    };
    hpde_mem_t *m = opened(0x2);
    if (m == nullptr) return nullptr;
    char nx[] = "X", nn[] = "NAME", ny[] = "Y";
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
    hpde_col_t *ptrs[3] = {&c[0], &c[1], &c[2]};
    int32_t reclen = RECLEN;
    if (hpcvedef(m, ptrs, 3, &reclen) != 0 || reclen != RECLEN || hpcoecls(m, 0) != 0) {
      *why += "definition of " + name + " failed\n";
      return nullptr;
    }
    return opened(0x4008);
  }
};

// Two libraries of one libref on one anchor: the deassign of the first entry ends the first library only;
// the second, assigned later (the newest handle of the libref), still serves its member requests.
TEST_F(SameLibrefServer, DeassignEndsTheEntrysOwnLibrary) {
  char a[16], b[16];
  hpde_conopt_t *oa = options("USER='alice' PASSWORD='Alice123' FASTOPT=YES");
  hpde_conopt_t *ob = options("USER='alice' PASSWORD='Alice123' FASTOPT=YES");
  ASSERT_EQ(hostassign(a, "X_000002", oa), 0) << pendingtext();
  ASSERT_EQ(hostassign(b, "X_000002", ob), 0) << pendingtext();
  hpdeconfree(oa);
  hpdeconfree(ob);
  ASSERT_NE(handle(a), nullptr);
  ASSERT_NE(handle(b), nullptr);
  ASSERT_NE(handle(a), handle(b));
  EXPECT_NE(handle(a)->conn, handle(b)->conn);  // each library has its own request connection
  EXPECT_EQ(handle(a)->server, handle(b)->server);
  EXPECT_EQ(hpcheldahost(anchor_, a), 0) << pendingtext();
  EXPECT_EQ(hpdelibfind(anchor_, "X_000002"), handle(b));
  std::string why;
  hpde_mem_t *m = make(anchor_, handle(b), "SAME", &why);
  ASSERT_NE(m, nullptr) << why << pendingtext();
  std::vector<unsigned char> row(RECLEN);
  fillrow(1, row.data());
  ASSERT_EQ(hpdewrite(m, row.data()), 0) << pendingtext();
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  EXPECT_EQ(hpcheldahost(anchor_, b), 0) << pendingtext();
  EXPECT_EQ(hpdelibfind(anchor_, "X_000002"), nullptr);
  EXPECT_EQ(tally("SAME").rows, 1);
}

// Eight threads, each with its own library of the libref X_000002 on one server, write 100,000 rows to a
// member of their own and read them back at once; a thread that is done deassigns while the others still
// write or read. Every row read must be the row written, and table storage must hold them all.
TEST_F(SameLibrefServer, EightThreadsWriteAndReadAtOnce) {
  constexpr int kThreads = 8;
  constexpr int64_t N = 100000;
  std::mutex hostlock;  // the host makes assigns and deassigns one at a time
  std::vector<hpde_conopt_t *> opts;
  for (int i = 0; i < kThreads; ++i) opts.push_back(options("USER='alice' PASSWORD='Alice123' FASTOPT=YES"));
  std::vector<std::string> said(kThreads);
  std::vector<int64_t> read(kThreads, -1);
  std::vector<std::thread> threads;
  hpde_anchor_t *anchor = anchor_;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string &why = said[i];
      char entry[16];
      {
        std::lock_guard<std::mutex> hold(hostlock);
        if (hs_rc_t rc = hostassign(entry, "X_000002", opts[i]); rc != 0) {
          why += "assign failed: " + std::to_string(rc) + "\n";
          return;
        }
      }
      hpde_lib_t *lib = handle(entry);
      const std::string name = "T" + std::to_string(i + 1);
      hpde_mem_t *m = make(anchor, lib, name, &why);
      if (m == nullptr) return;
      std::vector<unsigned char> row(RECLEN);
      for (int64_t r = 1; r <= N; ++r) {
        fillrow(r * kThreads + i, row.data());
        if (hs_rc_t rc = hpdewrite(m, row.data()); rc != 0) {
          why += "write " + std::to_string(r) + " failed: " + std::to_string(rc) + "\n";
          return;
        }
      }
      if (hpcoecls(m, 0) != 0) {
        why += "close after the writes failed\n";
        return;
      }
      xo_openrec_t rec = record(lib, name, 0x1);
      if (hs_rc_t rc = hpcoeopn(anchor, &m, &rec, nullptr); rc != 0) {
        why += "open for input failed: " + std::to_string(rc) + "\n";
        return;
      }
      std::vector<unsigned char> want(RECLEN);
      void *p = nullptr;
      hs_rc_t rc;
      int64_t r = 0;
      while ((rc = hpcoegtr(m, &p)) == 0) {
        ++r;
        fillrow(r * kThreads + i, want.data());
        if (std::memcmp(p, want.data(), RECLEN) != 0) {
          why += "row " + std::to_string(r) + " differs\n";
          break;
        }
      }
      if (rc != HPDE_RC_EOD && why.empty()) why += "read ended with " + std::to_string(rc) + "\n";
      read[i] = r;
      if (hpcoecls(m, 0) != 0) why += "close after the reads failed\n";
      std::lock_guard<std::mutex> hold(hostlock);
      if (hpcheldahost(anchor, entry) != 0) why += "deassign failed\n";
    });
  }
  for (std::thread &t : threads) t.join();
  for (hpde_conopt_t *o : opts) hpdeconfree(o);
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(said[i], "") << pendingtext();
    EXPECT_EQ(read[i], N);
    Tally want;
    std::vector<unsigned char> row(RECLEN);
    for (int64_t r = 1; r <= N; ++r) {
      fillrow(r * kThreads + i, row.data());
      want.sum += rowhash(row.data(), RECLEN);
    }
    const Tally got = tally("T" + std::to_string(i + 1));
    EXPECT_EQ(got.rows, N);
    EXPECT_EQ(got.sum, want.sum);
  }
  EXPECT_EQ(hpdelibfind(anchor_, "X_000002"), nullptr);
}

}  // namespace

// The other client process of the record-lock tests above (run only by them): assigns DOM1 for alice with
// record-level locking through the name server on VORN_CLIENT_SERV, opens each member of the comma-separated
// list VORN_LOCK_MEMBERS for update, appends VORN_APPEND_ROWS rows to the first one (when not 0) and reads
// row VORN_LOCK_ROW of each by number, which locks it; then, at each byte on its inherited handle "go",
// unlocks the rows, and tries to update the row of the first member. Each step prints its statuses, one a
// member.
TEST(RowWriteHolder, DISABLED_HoldsARow) {
  const char *serv = std::getenv("VORN_CLIENT_SERV");
  const char *held = std::getenv("VORN_LOCK_ROW");
  const char *members = std::getenv("VORN_LOCK_MEMBERS");
  ASSERT_TRUE(serv != nullptr && held != nullptr && members != nullptr);
  std::vector<std::string> names;
  for (std::string rest = members; !rest.empty();) {
    const size_t comma = rest.find(',');
    names.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  ASSERT_EQ(vvinit(), 0);
  ASSERT_EQ(hsgblinit(), 0);
  const int go = hsinhandle("go");
  ASSERT_GE(go, 0);
  std::vector<std::string> lines;
  xpsetsink(xpcurpcb(), collect, &lines);
  xh_engblk_t block{};
  int32_t result = 0;
  block.result = &result;
  ASSERT_EQ(vorneng(12, &block), 0);
  auto *anchor = static_cast<hpde_anchor_t *>(block.anchor);
  hpde_conopt_t *o =
      parseopts(anchor, std::string("HOST='127.0.0.1' SERV='") + serv + "' USER='alice' PASSWORD='Alice123' LOCKING=YES");
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(assignlib(anchor, "HLD", "dom1", o), 0) << pendingtext();
  hpde_lib_t *lib = hpdelibfind(anchor, "HLD");
  ASSERT_NE(lib, nullptr);
  std::vector<hpde_mem_t *> mems;
  for (const std::string &name : names) {
    xo_openrec_t r = record(lib, name, 0x4008, 0x8);
    hpde_mem_t *m = nullptr;
    ASSERT_EQ(hpcoeopn(anchor, &m, &r, nullptr), 0) << name << pendingtext();
    mems.push_back(m);
  }
  auto hex = [](hs_rc_t rc) {
    char t[16];
    std::snprintf(t, sizeof t, "%x", static_cast<unsigned>(rc));
    return std::string(t);
  };
  // Rows appended one at a time (each a request of its own, as the VORNSADD option makes them), row i with
  // X = 1000 + i; the member stays open, so nothing commits them.
  const char *appends = std::getenv("VORN_APPEND_ROWS");
  const int64_t added = appends != nullptr ? std::atoll(appends) : 0;
  if (added > 0) {
    mems[0]->syncadd = 1;
    std::vector<unsigned char> row(static_cast<size_t>(mems[0]->reclen));
    std::string line = "HOLDER APPENDED";
    for (int64_t i = 1; i <= added; ++i) {
      fillrow(1000 + i, row.data());
      line += " " + hex(hpdewrite(mems[0], row.data()));
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  std::string said = "HOLDER LOCKED";
  for (hpde_mem_t *m : mems) {
    hpde_req_t get{};
    get.letter = '#';
    get.value = std::atoll(held);
    void *p = nullptr;
    said += " " + hex(hpcoeger(m, &get, &p));
  }
  std::printf("%s\n", said.c_str());
  std::fflush(stdout);
  char b = 0;
  ASSERT_EQ(read(go, &b, 1), 1);
  said = "HOLDER UNLOCKED";
  for (hpde_mem_t *m : mems) said += " " + hex(hpcoeulk(m));
  std::printf("%s\n", said.c_str());
  std::fflush(stdout);
  ASSERT_EQ(read(go, &b, 1), 1);
  std::vector<unsigned char> row(static_cast<size_t>(mems[0]->reclen));
  fillrow(99, row.data());
  const hs_rc_t rc = hpcoeupd(mems[0], row.data());
  std::printf("HOLDER UPDATE %x %s\n", static_cast<unsigned>(rc), pendingtext().c_str());
  for (hpde_mem_t *m : mems) EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  hpdeterm(anchor);
  xmfree(XM_POOL_PROCESS, block.vector, -1);
  hpdeconfree(o);
  xpsetsink(xpcurpcb(), nullptr, nullptr);
  std::printf("HOLDER DONE\n");
  std::fflush(stdout);
}

namespace {

// Reads, appends and reads again in one update open, on a library reached in process and over the wire: the
// read stream keeps the member's data connection, the appends go beside it, and a direct get, a reposition
// past the current block and a rewind each deliver their row afterwards; reading on from there ends at the
// last appended row.
TEST_F(RowWriteServer, ReadsAfterAppendsBesideAReadStream) {
  constexpr int64_t N = 20000, ADDED = 3;
  struct Case {
    const char *name;
    char how;       // '#' direct get, 0 reposition, 'd' rewind
    int64_t row;    // the row it names
    int64_t first;  // the row the read after it delivers
  } cases[] = {{"GET", '#', 3, 3}, {"POINT", 0, 15000, 15000}, {"REWIND", 'd', 0, 1}};
  int n = 0;
  for (const char *opts : {"", "FASTOPT=YES"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + opts);
      const std::string libref = "WRA" + std::to_string(++n);
      hpde_lib_t *lib = library(libref.c_str(), opts);
      ASSERT_NE(lib, nullptr);
      const std::string name = std::string("RA") + c.name + (opts[0] != 0 ? "F" : "L");
      ASSERT_NO_FATAL_FAILURE(fill(lib, name, N));
      hpde_mem_t *m = open(lib, name, 0x4008);
      ASSERT_NE(m, nullptr);
      void *p = nullptr;
      for (int64_t r = 1; r <= 5; ++r) {
        ASSERT_EQ(hpcoegtr(m, &p), 0) << pendingtext();
        ASSERT_EQ(xof(p), static_cast<double>(r));
      }
      std::vector<unsigned char> row(RECLEN);
      for (int64_t k = 1; k <= ADDED; ++k) {
        fillrow(N + k, row.data());
        ASSERT_EQ(hpdewrite(m, row.data()), 0) << k << pendingtext();
      }
      hpde_req_t req{};
      req.letter = c.how;
      req.value = c.row;
      if (c.how == '#') {
        ASSERT_EQ(hpcoeger(m, &req, &p), 0) << pendingtext();
      } else {
        ASSERT_EQ(hpdeobsio(m, &req), 0) << pendingtext();
        ASSERT_EQ(hpcoegtr(m, &p), 0) << pendingtext();
      }
      EXPECT_EQ(xof(p), static_cast<double>(c.first));
      hs_rc_t rc;
      double last = 0;
      while ((rc = hpcoegtr(m, &p)) == 0) last = xof(p);
      EXPECT_EQ(rc, HPDE_RC_EOD) << pendingtext();
      EXPECT_EQ(last, static_cast<double>(N + ADDED));
      ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
      EXPECT_EQ(tally(name).rows, N + ADDED);
    }
  }
}

// A row deleted in an update open after some rows were read, on a library reached in process and over the
// wire: a reposition to it and a direct get of it answer that the row is not there, and the stream read
// again from the start passes over it, on either library; the table afterwards holds every other row.
TEST_F(RowWriteServer, DeletedRowIsNotReadAgainInTheOpen) {
  constexpr int64_t N = 20000, GONE = 15000;
  for (const char *opts : {"", "FASTOPT=YES"}) {
    SCOPED_TRACE(opts);
    const bool wire = opts[0] != 0;
    hpde_lib_t *lib = library(wire ? "WDRF" : "WDRL", opts);
    ASSERT_NE(lib, nullptr);
    const std::string name = wire ? "DELREADF" : "DELREADL";
    ASSERT_NO_FATAL_FAILURE(fill(lib, name, N));
    hpde_mem_t *m = open(lib, name, 0x4008);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->locmem != nullptr, !wire);
    void *p = nullptr;
    for (int64_t r = 1; r <= 5; ++r) ASSERT_EQ(hpcoegtr(m, &p), 0) << pendingtext();
    m->rd.currow = GONE;
    ASSERT_EQ(hpcoedel(m), 0) << pendingtext();
    hpde_req_t req{};
    req.letter = 0;
    req.value = GONE;
    ASSERT_EQ(hpdeobsio(m, &req), 0) << pendingtext();
    EXPECT_EQ(hpcoegtr(m, &p), HPDE_RC_NOROW) << "a reposition to the deleted row delivered it";
    EXPECT_EQ(getrow(m, GONE), HPDE_RC_NOROW) << "a direct get delivered the deleted row";
    pendingtext();
    // Read again from the start, the stream passes over it.
    req.letter = 'd';
    ASSERT_EQ(hpdeobsio(m, &req), 0) << pendingtext();
    int64_t rows = 0;
    bool seen = false;
    hs_rc_t rc;
    while ((rc = hpcoegtr(m, &p)) == 0) {
      rows++;
      if (xof(p) == static_cast<double>(GONE)) seen = true;
    }
    EXPECT_EQ(rc, HPDE_RC_EOD) << pendingtext();
    EXPECT_FALSE(seen) << "the deleted row was read again";
    EXPECT_EQ(rows, N - 1);
    ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    EXPECT_EQ(tally(name).rows, N - 1);
  }
}

}  // namespace
