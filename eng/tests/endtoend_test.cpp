// Row access over TCP through real processes: client processes forked from the test log in to the real
// supervisor, which starts a data server per login, and work through the engine's slots as a host does.
// One client creates a table of 1,000,000 rows, indexes it and reads it back by WHERE clauses (through the
// index and with it excluded) against a brute-force filter, then updates and deletes rows under record-level
// locking while another client checks what it sees and is refused a row the first holds. Another client's
// data server is killed during an append: no acknowledged row is lost and the table takes appends again.
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdarg>
#include <functional>
#include <set>

#include "../../sda/tests/dataset.h"
#include "../../wh/tests/whtree.h"
#include "hpcclust.h"
#include "hpcie.h"
#include "hpcoegtr.h"
#include "hpcoewrt.h"
#include "hpcoewse.h"
#include "hpcve.h"
#include "hpdeobsio.h"
#include "memtest.h"

namespace {

using dataset::kRowLen;

// The open record's lock word asking for record-level locks (on a library assigned with LOCKING=YES).
constexpr uint16_t kRecordLocks = 0x8;

// A client process forked from the test. It runs its body and ends with _exit, so nothing of the test's
// own state is torn down twice. It talks to the test in lines over a socket pair: "check NAME ok|FAIL
// DETAIL" lines the test turns into expectations, and plain words the two sides wait on.
class Client {
 public:
  explicit Client(const std::function<void(Client &)> &body) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(sv[0]);
      fd_ = sv[1];
      body(*this);
      say("end");
      _exit(0);
    }
    close(sv[1]);
    fd_ = sv[0];
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Both sides: one line out.
  void say(const std::string &line) const {
    const std::string l = line + "\n";
    (void)!send(fd_, l.data(), l.size(), MSG_NOSIGNAL);
  }
  // Both sides: the next line, "" when the other side is gone.
  std::string hear() {
    for (;;) {
      const size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return line;
      }
      char b[4096];
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return "";
      in_.append(b, static_cast<size_t>(n));
    }
  }
  // The client: a result for the test to check.
  bool check(const std::string &name, bool ok, const std::string &detail = "") const {
    std::string d = detail;
    std::replace(d.begin(), d.end(), '\n', '|');  // one line each
    say("check " + name + (ok ? " ok " : " FAIL ") + d);
    return ok;
  }
  // The test: turns the client's results into expectations until the client says `word` (its line then)
  // or ends ("" and a failure when `word` was not "end").
  std::string until(const std::string &word) {
    for (;;) {
      const std::string line = hear();
      if (line.empty()) {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        ADD_FAILURE() << "the client ended before \"" << word << "\" (status " << status << ")";
        return "";
      }
      if (line.rfind("check ", 0) == 0) {
        const size_t sp = line.find(' ', 6);
        EXPECT_EQ(line.compare(sp + 1, 2, "ok"), 0) << line.substr(6);
        continue;
      }
      if (line.rfind(word, 0) == 0) {
        if (word == "end") {
          waitpid(pid_, nullptr, 0);
          pid_ = -1;
        }
        return line;
      }
      ADD_FAILURE() << "unexpected line from the client: " << line;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string in_;
};

std::string fmt(const char *f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

double num(const unsigned char *row, int off) {
  double v;
  std::memcpy(&v, row + off, 8);
  return v;
}
int64_t idof(const unsigned char *row) { return static_cast<int64_t>(num(row, 0)); }

// The row an update gives row r: V negated and S of 'U's.
void updated_row(uint8_t *p, int64_t r) {
  dataset::make_row(p, r);
  const double v = -static_cast<double>(r);
  std::memcpy(p + 24, &v, 8);
  std::memset(p + 32, 'U', 20);
}

class EndToEnd : public memtest::MemServer {
 protected:
  // The clients find DOM5 at the real name server, where the supervisor registered it.
  static void SetUpTestSuite() {
    realns_ = true;
    MemServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    MemServer::TearDownTestSuite();
    realns_ = false;
  }
  // Creates member `name` with the data set's five columns (the host's layout: ID, K, G, V at 0, 8, 16, 24
  // and S at 32) and opens it again for appends. The handle, or null with the reason reported.
  hpde_mem_t *create(Client &c, hpde_lib_t *lib, const char *libref, const char *name) {
    hs_rc_t rc = 0;
    hpde_mem_t *m = open(lib, libref, name, XO_OF_NEW, &rc);
    if (!c.check("create-open", m != nullptr, fmt("%x ", rc) + pendingtext())) return nullptr;
    static char n0[] = "ID", n1[] = "K", n2[] = "G", n3[] = "V", n4[] = "S";
    char *names[5] = {n0, n1, n2, n3, n4};
    hpde_col_t cols[5] = {};
    hpde_col_t *p[5];
    for (int i = 0; i < 5; ++i) {
      cols[i].name = names[i];
      cols[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
      cols[i].offset = 8 * i;
      cols[i].length = i < 4 ? 8 : 20;
      cols[i].flag[0] = i < 4 ? 1 : 2;
      cols[i].pos = i + 1;
      p[i] = &cols[i];
    }
    int32_t reclen = kRowLen;
    rc = hpcvedef(m, p, 5, &reclen);
    c.check("define", rc == 0 && reclen == kRowLen, fmt("%x %d ", rc, reclen) + pendingtext());
    c.check("create-close", close(m) == 0, pendingtext());
    m = open(lib, libref, name, XO_OF_MODIFY, &rc);
    c.check("append-open", m != nullptr && m->reclen == kRowLen, fmt("%x ", rc) + pendingtext());
    return m;
  }
  // Appends rows first..last of the data set through slot 34: each made in place at *place, the place the
  // engine handed out last (the block's start before the first append).
  static bool append(Client &c, hpde_mem_t *m, void **place, int64_t first, int64_t last) {
    for (int64_t r = first; r <= last; ++r) {
      dataset::make_row(static_cast<uint8_t *>(*place), r);
      const hs_rc_t rc = hpcoeast(m, place);
      if (rc != 0) return c.check("append", false, fmt("row %lld: %x ", static_cast<long long>(r), rc) + pendingtext());
    }
    return true;
  }
  // Reads the member from its start to its end, each row handed to `each`; the final status.
  static hs_rc_t scan(hpde_mem_t *m, const std::function<void(const unsigned char *)> &each) {
    void *row = nullptr;
    hs_rc_t rc;
    while ((rc = hpcoegtr(m, &row)) == 0) each(static_cast<const unsigned char *>(row));
    return rc;
  }
  // The ids of the rows that WHERE `column = value` delivers (column 2 K at 8, 3 G at 16), sorted.
  // The messages the engine printed meanwhile (the server's planning trace among them) go to *said.
  std::vector<int64_t> where(Client &c, hpde_mem_t *m, const char *column, int32_t colnum, double value,
                             std::string *said = nullptr) {
    wh_node_t *x = whtest::col(column, 8 * (colnum - 1), -8);
    x->u.name.colnum = colnum;
    whtest::Tree t(whtest::op(WH_CEQ, {x, whtest::num(value)}));
    std::vector<int64_t> ids;
    lines_.clear();
    const hs_rc_t rc = hpcoewse(m, t.root);
    if (said != nullptr) *said = all() + pendingtext();
    if (!c.check(fmt("where-%s", column), rc == 0, fmt("%x ", rc) + pendingtext())) return ids;
    const hs_rc_t last = scan(m, [&](const unsigned char *row) { ids.push_back(idof(row)); });
    c.check(fmt("where-%s-end", column), last == HPDE_RC_EOD, fmt("%x ", last) + pendingtext());
    hpcoewse(m, nullptr);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Opens member `name` with data set options `dsopts` (may be empty); with `trace` the server sends the
  // planning trace of each WHERE clause, which the engine prints.
  hpde_mem_t *openwith(Client &c, hpde_lib_t *lib, const char *libref, const char *name, uint32_t flags,
                       const char *dsopts, bool trace = false, uint16_t lockword = 0) {
    xo_openrec_t r = memtest::openrec(lib, libref, name, flags);
    r.lockword = lockword;
    if (*dsopts != 0) {
      optlex_t *lex = optlexnew();
      optlexset(lex, dsopts);
      int32_t used = 0;
      const hs_rc_t rc = hpdedsopt(anchor_, nullptr, lex, &used, &r.dsopt);
      optlexfree(lex);
      if (!c.check("dsopt", rc == 0, dsopts)) return nullptr;
    }
    // The handle keeps the list: it lives as long as the process.
    static const hpde_setting_t settings[2] = {{{'V', 'O', 'R', 'N', 'W', 'D', 'E', 'B'}, {}, {0, 0, 0, 0x2}, {0, 0, 0, 1}},
                                               {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, {}, {}, {}}};
    if (trace) r.settings = settings;
    hpde_mem_t *m = nullptr;
    const hs_rc_t rc = hpcoeopn(anchor_, &m, &r, nullptr);
    if (rc != 0) m = nullptr;
    if (r.dsopt != nullptr) hpdedsfree(r.dsopt);
    c.check(fmt("open-%s-%x", name, flags), m != nullptr, fmt("%x ", rc) + pendingtext());
    return m;
  }
  // A direct get of row r: the status, the row in *row.
  static hs_rc_t get(hpde_mem_t *m, int64_t r, void **row) {
    hpde_req_t q{};
    q.letter = '#';
    q.value = r;
    return hpcoeger(m, &q, row);
  }
};

constexpr int64_t kRows = 1000000;
constexpr int64_t kHeld = 777777;  // the row client A holds locked while client B asks for it
bool updated(int64_t r) { return r % 10000 == 17; }    // 100 rows
bool deleted(int64_t r) { return r % 10000 == 5003; }  // 100 rows

// Client A loads, indexes and reads a table and changes rows under record-level locking; client B, another
// process, sees exactly those changes and is refused the row A holds, with A's user named as holder.
TEST_F(EndToEnd, LoadIndexWhereAndLockedChangesSeenByAnotherClient) {
  Client a([&](Client &c) {
    hpde_lib_t *lib = library("ALIB");
    if (!c.check("assign", lib != nullptr, all() + pendingtext())) return;
    hpde_mem_t *m = create(c, lib, "ALIB", "T");
    void *place = m != nullptr ? m->blkbuf : nullptr;
    if (m == nullptr || !append(c, m, &place, 1, kRows)) return;
    c.check("append-count", m->nrows == kRows, fmt("%lld", static_cast<long long>(m->nrows)));
    c.check("append-close", close(m) == 0, pendingtext());

    // The index on G, defined on an exclusive update open.
    if ((m = openwith(c, lib, "ALIB", "T", XO_OF_UTILITY, "")) == nullptr) return;
    std::string ixname = "G";
    ixname.resize(32, ' ');
    const int32_t gcol[1] = {3};
    hpde_index_t *ix = nullptr;
    hs_rc_t rc = hpciedef(m, ixname.data(), 0, 1, gcol, &ix);
    c.check("index", rc == 0 && ix != nullptr, fmt("%x ", rc) + pendingtext());
    c.check("index-close", close(m) == 0, pendingtext());

    // The brute force: every row over the wire, each as written, filtered here.
    if ((m = openwith(c, lib, "ALIB", "T", XO_OF_INPUT, "", true)) == nullptr) return;
    std::vector<int64_t> k7, g4242;
    int64_t n = 0, bad = 0;
    uint8_t want[kRowLen];
    rc = scan(m, [&](const unsigned char *row) {
      const int64_t id = idof(row);
      dataset::make_row(want, id);
      if (std::memcmp(row, want, kRowLen) != 0 || id != n + 1) bad++;
      n++;
      if (num(row, 8) == 7) k7.push_back(id);
      if (num(row, 16) == 4242) g4242.push_back(id);
    });
    c.check("scan", rc == HPDE_RC_EOD && n == kRows && bad == 0,
            fmt("%x rows %lld bad %lld ", rc, static_cast<long long>(n), static_cast<long long>(bad)) + pendingtext());
    c.check("brute-force-sizes", k7.size() == 1000 && g4242.size() == 10,
            fmt("%zu %zu", k7.size(), g4242.size()));
    hpde_index_t *list = nullptr;
    rc = hpcieobt(m, &list);
    c.check("index-listed", rc == 0 && list != nullptr && list->namelen == 1 && list->name[0] == 'G' &&
                                list->ncols == 1 && list->slot()[0].colnum == 3,
            fmt("%x ", rc) + pendingtext());
    // The server's planning trace tells whether the index served the clause.
    std::string trace;
    auto indexed = [&] { return trace.find("INDEX G") != std::string::npos; };
    c.check("where-k", where(c, m, "K", 2, 7, &trace) == k7);
    c.check("where-k-scans", !trace.empty() && !indexed(), trace);
    c.check("where-g-index", where(c, m, "G", 3, 4242, &trace) == g4242);
    c.check("where-g-uses-index", indexed(), trace);
    c.check("input-close", close(m) == 0, pendingtext());
    if ((m = openwith(c, lib, "ALIB", "T", XO_OF_INPUT, "WHERENOINDEX=(G)", true)) == nullptr) return;
    c.check("where-g-noindex", where(c, m, "G", 3, 4242, &trace) == g4242);
    c.check("where-g-noindex-scans", !trace.empty() && !indexed(), trace);
    c.check("noindex-close", close(m) == 0, pendingtext());

    // Under record-level locking: 100 updates and 100 deletes, then row kHeld held.
    hpde_lib_t *rl = library("ARL", "LOCKING=YES");
    if (!c.check("assign-locking", rl != nullptr, all() + pendingtext())) return;
    if ((m = openwith(c, rl, "ARL", "T", XO_OF_MODIFY, "", false, kRecordLocks)) == nullptr) return;
    void *row = nullptr;
    uint8_t nrow[kRowLen];
    int upd = 0, del = 0;
    for (int64_t r = 1; r <= kRows; ++r) {
      if (!updated(r) && !deleted(r)) continue;
      rc = get(m, r, &row);
      if (!c.check("get-for-change", rc == 0 && idof(static_cast<unsigned char *>(row)) == r,
                   fmt("row %lld: %x ", static_cast<long long>(r), rc) + pendingtext()))
        return;
      if (updated(r)) {
        updated_row(nrow, r);
        rc = hpcoeupd(m, nrow);
        upd += rc == 0;
      } else {
        rc = hpcoedel(m);
        del += rc == 0;
      }
      if (!c.check("change", rc == 0, fmt("row %lld: %x ", static_cast<long long>(r), rc) + pendingtext())) return;
    }
    c.check("changes", upd == 100 && del == 100, fmt("%d %d", upd, del));
    rc = get(m, kHeld, &row);
    c.check("hold", rc == 0 && idof(static_cast<unsigned char *>(row)) == kHeld, fmt("%x ", rc) + pendingtext());
    c.say("holding");
    if (c.hear() != "release") return;
    c.check("locking-close", close(m) == 0, pendingtext());
    c.say("released");
  });
  ASSERT_FALSE(a.until("holding").empty());

  Client b([&](Client &c) {
    hpde_lib_t *rl = library("BRL", "LOCKING=YES");
    if (!c.check("assign-locking", rl != nullptr, all() + pendingtext())) return;
    hpde_mem_t *m = openwith(c, rl, "BRL", "T", XO_OF_MODIFY, "", false, kRecordLocks);
    if (m == nullptr) return;
    lines_.clear();
    void *row = nullptr;
    hs_rc_t got = get(m, kHeld, &row);
    std::string said = all() + pendingtext();
    // The row comes flagged as held elsewhere, the holder's line printed.
    c.check("refused", got == HPDE_RC_MEMLOCKED + HPDE_RC_PRINTED, fmt("%x ", got) + said);
    c.check("holder-named", said.find("ALICE") != std::string::npos &&
                                said.find(") is using this") != std::string::npos,
            said);
    uint8_t nrow[kRowLen];
    updated_row(nrow, kHeld);
    got = hpcoeupd(m, nrow);
    said = pendingtext();
    c.check("update-refused", got == HPDE_RC_ROWLOCKED, fmt("%x ", got) + said);
    c.say("refused");
    if (c.hear() != "again") return;
    got = get(m, kHeld, &row);
    c.check("granted-after-release", got == 0 && idof(static_cast<unsigned char *>(row)) == kHeld,
            fmt("%x ", got) + pendingtext());
    c.check("update-close", close(m) == 0, pendingtext());

    // Every row once, in order, none of the deleted ones, each as written or as A updated it.
    if ((m = openwith(c, rl, "BRL", "T", XO_OF_INPUT, "")) == nullptr) return;
    int64_t n = 0, bad = 0, prev = 0;
    uint8_t want[kRowLen];
    std::string first;
    const hs_rc_t rc = scan(m, [&](const unsigned char *r) {
      const int64_t id = idof(r);
      if (updated(id))
        updated_row(want, id);
      else
        dataset::make_row(want, id);
      if ((id <= prev || deleted(id) || std::memcmp(r, want, kRowLen) != 0) && bad++ == 0)
        first = fmt("row %lld after %lld", static_cast<long long>(id), static_cast<long long>(prev));
      for (int64_t skipped = prev + 1; skipped < id; ++skipped)
        if (!deleted(skipped) && bad++ == 0) first = fmt("row %lld missing", static_cast<long long>(skipped));
      prev = id;
      n++;
    });
    c.check("sees-changes", rc == HPDE_RC_EOD && n == kRows - 100 && prev == kRows && bad == 0,
            fmt("%x rows %lld bad %lld ", rc, static_cast<long long>(n), static_cast<long long>(bad)) + first + " " +
                pendingtext());
    c.check("input-close", close(m) == 0, pendingtext());
  });
  ASSERT_FALSE(b.until("refused").empty());
  a.say("release");
  ASSERT_FALSE(a.until("released").empty());
  b.say("again");
  b.until("end");
  a.until("end");
}

// A client appends and asks for the row count (which flushes) every 50,000 rows; its data server is killed
// mid-append. The client's next request fails, never succeeds; a new login finds every acknowledged row
// intact and appends more.
TEST_F(EndToEnd, DataServerKilledMidAppendKeepsAcknowledgedRows) {
  constexpr int64_t kStep = 50000, kKillAfter = 200000;
  const std::vector<pid_t> before = dataservers();
  Client w([&](Client &c) {
    hpde_lib_t *lib = library("WLIB");
    if (!c.check("assign", lib != nullptr, all() + pendingtext())) return;
    hpde_mem_t *m = create(c, lib, "WLIB", "K");
    if (m == nullptr) return;
    void *place = m->blkbuf;
    int64_t acked = 0, r = 0;
    while (r < kKillAfter) {
      if (!append(c, m, &place, r + 1, r + kStep)) return;
      r += kStep;
      int64_t count = -1;
      const hs_rc_t rc = hpdememinfo(m, 2, &count);
      if (!c.check("count", rc == 0 && count == r, fmt("%x %lld ", rc, static_cast<long long>(count)) + pendingtext()))
        return;
      acked = count;
    }
    // Rows past the last count are on their way (some sent, some waiting here) when the server dies.
    if (!append(c, m, &place, r + 1, r + kStep / 2)) return;
    r += kStep / 2;
    c.say(fmt("acked %lld", static_cast<long long>(acked)));
    if (c.hear() != "killed") return;
    // Appends may still be taken into the block waiting here; once one fails, every later call fails.
    bool failed = false, laterok = false;
    for (int64_t k = 0; k < kStep; ++k, ++r) {
      uint8_t row[kRowLen];
      dataset::make_row(row, r + 1);
      const hs_rc_t rc = hpdewrite(m, row);
      if (rc != 0) failed = true;
      else if (failed) laterok = true;
    }
    int64_t count = -1;
    const hs_rc_t rc = hpdememinfo(m, 2, &count);
    c.check("count-after-kill-fails", rc != 0, fmt("%x %lld", rc, static_cast<long long>(count)));
    c.check("no-success-after-failure", !laterok);
    const hs_rc_t closed = close(m);
    c.check("close-after-kill-fails", closed != 0, fmt("%x", closed));
    pendingtext();
  });
  const std::string acked = w.until("acked ");
  ASSERT_FALSE(acked.empty());
  const int64_t kAcked = std::atoll(acked.c_str() + 6);
  std::vector<pid_t> now = dataservers(), fresh;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(fresh));
  ASSERT_EQ(fresh.size(), 1u) << "one data server serves the appending client";
  ASSERT_EQ(kill(fresh[0], SIGKILL), 0);
  // The signal ends the process some time after kill() returns: the client hears of it once the process is
  // gone (a zombie, or reaped), so that no reply of it can still arrive.
  for (int i = 0; i < 6000; ++i) {
    now = dataservers();
    if (std::find(now.begin(), now.end(), fresh[0]) == now.end()) break;
    usleep(10000);
  }
  w.say("killed");
  w.until("end");

  Client again([&](Client &c) {
    hpde_lib_t *lib = library("RLIB");
    if (!c.check("assign", lib != nullptr, all() + pendingtext())) return;
    hpde_mem_t *m = openwith(c, lib, "RLIB", "K", XO_OF_INPUT, "");
    if (m == nullptr) return;
    int64_t n = 0, bad = 0;
    uint8_t want[kRowLen];
    std::string first;
    void *place = nullptr;
    hs_rc_t rc = scan(m, [&](const unsigned char *row) {
      dataset::make_row(want, n + 1);
      if (std::memcmp(row, want, kRowLen) != 0 && bad++ < 5) {
        first += fmt(" row %lld:", static_cast<long long>(n + 1));
        for (int i = 0; i < kRowLen; ++i) first += fmt("%02x", row[i]);
      }
      n++;
    });
    c.check("acknowledged-rows-kept", rc == HPDE_RC_EOD && n >= kAcked && bad == 0,
            fmt("%x rows %lld acked %lld bad %lld ", rc, static_cast<long long>(n), static_cast<long long>(kAcked),
                static_cast<long long>(bad)) +
                first + pendingtext());
    c.check("close", close(m) == 0, pendingtext());
    if ((m = openwith(c, lib, "RLIB", "K", XO_OF_MODIFY, "")) == nullptr) return;
    place = m->blkbuf;
    if (!append(c, m, &place, n + 1, n + 1000)) return;
    c.check("append-close", close(m) == 0, pendingtext());
    if ((m = openwith(c, lib, "RLIB", "K", XO_OF_INPUT, "")) == nullptr) return;
    int64_t n2 = 0;
    bad = 0;
    rc = scan(m, [&](const unsigned char *row) {
      dataset::make_row(want, n2 + 1);
      if (std::memcmp(row, want, kRowLen) != 0) bad++;
      n2++;
    });
    c.check("appended-after-kill", rc == HPDE_RC_EOD && n2 == n + 1000 && bad == 0,
            fmt("%x rows %lld bad %lld", rc, static_cast<long long>(n2), static_cast<long long>(bad)));
    c.check("close-again", close(m) == 0, pendingtext());
  });
  again.until("end");
}

// A dynamic cluster made over the wire through the engine's cluster slot from a client process: the data
// server makes it of the member table, a second create of the same name is refused with the server's text,
// and the cluster then reads as its member's rows.
TEST_F(EndToEnd, ClusterCreatedThroughTheEngineSlot) {
  Client a([&](Client &c) {
    hpde_lib_t *lib = library("CLIB");
    if (!c.check("assign", lib != nullptr, all() + pendingtext())) return;
    hpde_mem_t *m = create(c, lib, "CLIB", "PART1");
    void *place = m != nullptr ? m->blkbuf : nullptr;
    if (m == nullptr || !append(c, m, &place, 1, 500)) return;
    c.check("append-close", close(m) == 0, pendingtext());
    hpde_librec_t rec{nullptr, lib};
    std::string cl = "SALES", mem = "PART1";
    cl.resize(32, ' ');
    mem.resize(32, ' ');
    lines_.clear();
    hs_rc_t rc = hpcclust(&rec, cl.data(), mem.data(), HPDE_CL_CREATE, nullptr);
    std::string said = all() + pendingtext();
    c.check("create", rc == 0 && said.find("Cluster SALES was created") != std::string::npos, fmt("%x ", rc) + said);
    lines_.clear();
    rc = hpcclust(&rec, cl.data(), mem.data(), HPDE_CL_CREATE, nullptr);
    said = all() + pendingtext();
    c.check("create-again-refused", rc == HPDE_RC_FAILED && said.find("Cluster SALES was created") == std::string::npos,
            fmt("%x ", rc) + said);
    if ((m = openwith(c, lib, "CLIB", "SALES", XO_OF_INPUT, "")) == nullptr) return;
    int64_t n = 0, bad = 0;
    uint8_t want[kRowLen];
    rc = scan(m, [&](const unsigned char *row) {
      dataset::make_row(want, n + 1);
      if (std::memcmp(row, want, kRowLen) != 0) bad++;
      n++;
    });
    c.check("cluster-rows", rc == HPDE_RC_EOD && n == 500 && bad == 0,
            fmt("%x rows %lld bad %lld ", rc, static_cast<long long>(n), static_cast<long long>(bad)) + pendingtext());
    c.check("cluster-close", close(m) == 0, pendingtext());
  });
  a.until("end");
}

}  // namespace
