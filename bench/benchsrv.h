// What the engine client's benchmarks against the real supervisor and data server share: their fixture (the
// engine tests' real server, its scratch directory removed at the end), a library assigned on a domain with
// further LIBNAME options, members opened, created with the data set's columns and appended to through the
// engine's slots, an in-process full scan of a table of the data set through table storage (its
// row count and the sum of its ids, the check every benchmark makes of the rows it moved), the removal of a
// table's files between runs and a bare loopback ping-pong, the floor of a request and its reply.
#pragma once

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <algorithm>
#include <thread>
#include <vector>

#include "../eng/tests/realserver.h"
#include "../hp/tests/hptest.h"
#include "../hp/tests/hpswtest.h"
#include "benchkit.h"
#include "hpcoegtr.h"
#include "hpcoewrt.h"
#include "hpcve.h"
#include "hpdememb.h"

namespace {
namespace benchsrv {

constexpr int32_t kRowLen = dataset::kRowLen;

struct Timed {
  double secs = 0, cpu = 0;
  double servercpu = 0;  // of the data servers, when they take part
  int64_t rows = 0;
  uint64_t sum = 0;  // of the ids
};

inline void fold(Timed &r, const unsigned char *row) {
  double id;
  std::memcpy(&id, row, 8);
  r.rows++;
  r.sum += static_cast<uint64_t>(id);
}

// Writes table B of `rows` benchmark rows (owned by alice) into the library directory `dir` through table
// storage, and says how long it took. Its unit size is the data server's default for a new table (4096
// rows): a WHERE delivery hands its rows to the workers a unit at a time.
inline void maketable(const std::string &dir, int64_t rows) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  const double a = now();
  ASSERT_EQ(hpsw::make_table(lib, "B", rows, 4096, 0, false, 1000000, false, "alice   "), 0);
  ASSERT_EQ(dafrlib(lib), 0);
  std::printf("table written in %.1f s\n\n", now() - a);
}

// The sum of the ids 1 to n.
inline uint64_t idsum(int64_t n) { return static_cast<uint64_t>(n) * static_cast<uint64_t>(n + 1) / 2; }

// Table `name` of directory `dir` read whole in this process through a row cursor, in batches of 4096 rows,
// each row handed to `each` beside the count and the id sum.
template <class Each>
inline Timed scan(const std::string &dir, const char *name, Each each) {
  Timed r;
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) < 0) return r;
  da_openreq_t rq = hpsw::request(name, 0, "alice   ");
  da_fid_t *fid = nullptr;
  const double a = now(), c = cputime();
  if (daropen(lib, &rq, nullptr, &fid) == 0) {
    constexpr int32_t kBatch = 4096;
    std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    da_iocb_t *cb = nullptr;
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) == 0 && DASETBUF(cb, &el, kBatch * kRowLen) == 0) {
      for (;;) {
        const hs_rc_t rc = DAREADV(cb, 1);
        if (rc != 0 && rc != DA_RC_ENDTAB) break;
        for (int32_t i = 0; i < el.count; ++i) {
          const unsigned char *row = buf.data() + static_cast<size_t>(i) * kRowLen;
          fold(r, row);
          each(row);
        }
        if (rc == DA_RC_ENDTAB || cb->laststat == DA_RC_ENDTAB || el.count <= 0) break;
      }
      DAFREEIOCB(cb);
    }
    darclos(fid);
  }
  r.secs = now() - a;
  r.cpu = cputime() - c;
  dafrlib(lib);
  return r;
}

inline Timed scan(const std::string &dir, const char *name) {
  return scan(dir, name, [](const unsigned char *) {});
}

// Removes the files of table `name` (any case) from `dir`.
inline void droptable(const std::string &dir, const std::string &name) {
  std::string lower;
  for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    std::string fl;
    for (char ch : f) fl += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (fl.rfind(lower + ".", 0) == 0) std::filesystem::remove_all(e.path());
  }
}

// Processor seconds (user and system) the data servers under supervisor `parent` have used.
inline double servercpu(long parent) {
  double ticks = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(vornbase)") == std::string::npos) continue;
    // Fields after the name: state, ppid, ... utime is the 14th field of the line, stime the 15th.
    std::istringstream in(line.substr(close + 2));
    std::string f;
    long ppid = 0;
    double ut = 0, stt = 0;
    in >> f >> ppid;
    for (int k = 5; k <= 13; ++k) in >> f;
    in >> ut >> stt;
    if (ppid == parent) ticks += ut + stt;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Data set options asking for transfer blocks of `pack` bytes (VORN_BENCH_PACK; 0 keeps the client's default
// and no options are given: null).
inline hpde_dsopt_t *packopts(hpde_dsopt_t *ds) {
  const int64_t pack = envnum("VORN_BENCH_PACK", 0);
  if (pack <= 0) return nullptr;
  *ds = hpde_dsopt_t{};
  ds->netpacksize = static_cast<int32_t>(pack);
  ds->memmap = -1;
  ds->firstobs = ds->lastobs = -1;
  ds->partsize = -1;
  ds->generation = -1000;
  return ds;
}

// A bare loopback ping-pong: `n` requests of `req` bytes, each answered by `rep` bytes from a thread that
// reads the whole request first. The seconds per round trip.
inline double pingpong(int64_t n, size_t req, size_t rep) {
  int port = 0;
  const int l = hptest::listener("127.0.0.1", &port);
  const int cli = hptest::connect_to(port);
  const int srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  if (srv < 0 || cli < 0) return -1;
  int one = 1;
  setsockopt(cli, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread answer([&] {
    std::vector<char> in(req), out(rep, 'r');
    while (recv(srv, in.data(), req, MSG_WAITALL) == static_cast<ssize_t>(req)) hptest::writeall(srv, out.data(), rep);
  });
  std::vector<char> out(req, 'q'), in(rep);
  const double a = now();
  for (int64_t i = 0; i < n; ++i) {
    hptest::writeall(cli, out.data(), req);
    if (recv(cli, in.data(), rep, MSG_WAITALL) != static_cast<ssize_t>(rep)) break;
  }
  const double secs = now() - a;
  shutdown(cli, SHUT_RDWR);
  answer.join();
  close(cli);
  close(srv);
  return secs / static_cast<double>(n);
}

// The same bytes over loopback TCP: a writer thread sends blocks of `per` rows of `size` bytes (the row after
// its 8-byte number when `size` is beyond the row) with a length word each, as the server's plain blocks go;
// the calling thread reads and folds them.
inline Timed tcpcopy(int64_t rows, int64_t per, int64_t size) {
  Timed r;
  int port = 0;
  const int l = hptest::listener("127.0.0.1", &port);
  const int cli = hptest::connect_to(port);
  const int srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  if (srv < 0 || cli < 0) return r;
  const int64_t at0 = size > kRowLen ? 8 : 0;  // where the row starts
  // Room for a whole data-set row behind the last one when `size` is shorter than a row (only the leading id
  // of each is read).
  std::vector<unsigned char> src(static_cast<size_t>(per * size + kRowLen));
  for (int64_t i = 0; i < per; ++i) dataset::make_row(src.data() + i * size + at0, i + 1);
  std::thread writer([&] {
    for (int64_t at = 0; at < rows; at += per) {
      const int64_t n = std::min(per, rows - at);
      // Only the row number and the id change from block to block.
      for (int64_t i = 0; i < n; ++i) {
        const int64_t row = at + i + 1;
        const double id = static_cast<double>(row);
        if (at0 != 0) std::memcpy(src.data() + i * size, &row, 8);
        std::memcpy(src.data() + i * size + at0, &id, 8);
      }
      const int32_t word = -static_cast<int32_t>(n * size);
      hptest::writeall(srv, &word, 4);
      hptest::writeall(srv, src.data(), static_cast<size_t>(-word));
    }
    const int32_t end = 0;
    hptest::writeall(srv, &end, 4);
  });
  std::vector<unsigned char> in(src.size());
  const double a = now(), c = cputime();
  for (;;) {
    int32_t L = 0;
    if (recv(cli, &L, 4, MSG_WAITALL) != 4 || L == 0) break;
    if (recv(cli, in.data(), static_cast<size_t>(-L), MSG_WAITALL) != -L) break;
    for (int64_t i = 0; i < -L / size; ++i) fold(r, in.data() + i * size + at0);
  }
  r.secs = now() - a;
  r.cpu = cputime() - c;
  writer.join();
  close(srv);
  close(cli);
  return r;
}

class Fixture : public RealServer {
 protected:
  static void TearDownTestSuite() {
    const std::string dir = dir_ != nullptr ? *dir_ : std::string();
    RealServer::TearDownTestSuite();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void TearDown() override {
    for (const std::string &l : librefs_) hpchelda(anchor_, l.c_str());
    for (hpde_conopt_t *o : opts_) hpdeconfree(o);
    RealServer::TearDown();
  }
  // Assigns domain `domain` as `libref` for alice with further LIBNAME options: the library, or null.
  hpde_lib_t *library(const char *libref, const char *domain, const std::string &more) {
    hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123' " + more);
    opts_.push_back(o);
    if (assign(libref, domain, o) != 0) return nullptr;
    librefs_.push_back(libref);
    return hpdelibfind(anchor_, libref);
  }
  static void header(int64_t rows, int runs) {
    std::printf("%lld rows of %d bytes, %d runs (medians), %ld processors\n", static_cast<long long>(rows),
                kRowLen, runs, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("load average before: %s\n", loadavg().c_str());
  }
  // One figure: the median time, rows/s, MB/s of row bytes, the calling thread's processor time per row and,
  // when given, the data server's.
  static void line(const char *what, int64_t rows, const std::vector<double> &secs, const std::vector<double> &cpu,
                   const std::vector<double> &server = {}) {
    const double s = median(secs), c = median(cpu), mb = static_cast<double>(rows) * kRowLen / 1e6;
    std::printf("%-40s %7.3f s %10.0f rows/s %7.1f MB/s %6.1f ns CPU/row", what, s, static_cast<double>(rows) / s,
                mb / s, c * 1e9 / static_cast<double>(rows));
    if (!server.empty()) std::printf(" (server %.1f)", median(server) * 1e9 / static_cast<double>(rows));
    std::printf("\n");
  }
  static double servercpu() { return benchsrv::servercpu(static_cast<long>(vs_->pid())); }

  // Streams member B of `lib` whole through the host's read slot; the member's block factor and the bytes of
  // a row as delivered into *per and *size.
  Timed stream(hpde_lib_t *lib, int64_t *per, int64_t *size) {
    Timed r;
    xo_openrec_t rec{};
    std::memcpy(rec.libref, lib->libref, 8);
    rec.lib = lib;
    rec.namelen = 1;
    std::memset(rec.name, ' ', 32);
    rec.name[0] = 'B';
    std::memcpy(rec.type, "DATA    ", 8);
    std::memset(rec.typeattr, ' ', 8);
    rec.flags = XO_OF_INPUT;
    std::vector<void *> slots(8, nullptr);
    rec.hostslots = slots.data();
    hpde_dsopt_t ds;
    rec.dsopt = benchsrv::packopts(&ds);
    hpde_mem_t *m = nullptr;
    if (hpcoeopn(anchor_, &m, &rec, nullptr) != 0) return r;
    EXPECT_EQ(m->locwh[0], nullptr) << "the stream must go over the wire";
    *per = m->blkfactor;
    const double a = now(), c = cputime(), sc = servercpu();
    for (;;) {
      void *row = nullptr;
      if (reinterpret_cast<hpde_rdfn_t>(slots[0])(m, &row) != 0) break;
      benchsrv::fold(r, static_cast<const unsigned char *>(row));
    }
    *size = m->reclen + (m->rd.nonum != 0 ? 0 : 8);
    r.secs = now() - a;
    r.cpu = cputime() - c;
    r.servercpu = servercpu() - sc;
    EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    return r;
  }

  // Members of a library: the open record, an open (null on a failure, counted as a test failure), the
  // creation of a member with the data set's columns and an append of rows to a new member.
  xo_openrec_t record(hpde_lib_t *lib, const std::string &name, uint32_t flags) {
    xo_openrec_t r{};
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
  hpde_mem_t *open(hpde_lib_t *lib, const std::string &name, uint32_t flags) {
    xo_openrec_t r = record(lib, name, flags);
    hpde_dsopt_t ds;
    r.dsopt = benchsrv::packopts(&ds);
    hpde_mem_t *m = nullptr;
    EXPECT_EQ(hpcoeopn(anchor_, &m, &r, nullptr), 0) << name << " " << all() << pendingtext();
    return m;
  }
  // Creates member `name` with the data set's five columns in the host's layout and opens it again for
  // update, where the server takes appends.
  hpde_mem_t *create(hpde_lib_t *lib, const std::string &name) {
    hpde_mem_t *m = open(lib, name, XO_OF_NEW);
    if (m == nullptr) return nullptr;
    da_namestr_t v[5];
    dataset::columns(v);
    hpde_col_t c[5] = {};
    hpde_col_t *p[5];
    for (int i = 0; i < 5; ++i) {
      c[i].name = const_cast<char *>(v[i].name);
      c[i].namelen = v[i].namelen;
      c[i].offset = v[i].npos;
      c[i].length = v[i].nlng;
      c[i].flag[0] = v[i].type == DA_VT_NUM ? 1 : 2;
      c[i].pos = i + 1;
      p[i] = &c[i];
    }
    int32_t reclen = kRowLen;
    EXPECT_EQ(hpcvedef(m, p, 5, &reclen), 0) << pendingtext();
    EXPECT_EQ(reclen, kRowLen);
    EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    return open(lib, name, XO_OF_MODIFY);
  }
  // Rows 1 to `rows` appended to a new member `name` through the append slot, the row made in place in the
  // member's block; the time runs to the close's reply. The member's block factor into *factor.
  Timed append(hpde_lib_t *lib, const std::string &name, int64_t rows, int32_t *factor) {
    Timed r;
    hpde_mem_t *m = create(lib, name);
    if (m == nullptr) return r;
    EXPECT_EQ(m->reclen, kRowLen);
    *factor = m->blkfactor;
    void *place = m->blkbuf;
    const double a = now(), c = cputime(), sc = servercpu();
    for (int64_t i = 1; i <= rows; ++i) {
      dataset::make_row(static_cast<uint8_t *>(place), i);
      if (hpcoeast(m, &place) != 0) {
        ADD_FAILURE() << "row " << i << ": " << all() << pendingtext();
        break;
      }
      r.rows++;
    }
    EXPECT_EQ(hpcoecls(m, 0), 0) << all() << pendingtext();
    r.secs = now() - a;
    r.cpu = cputime() - c;
    r.servercpu = servercpu() - sc;
    return r;
  }

  std::vector<std::string> librefs_;
  std::vector<hpde_conopt_t *> opts_;
};

}  // namespace benchsrv
}  // namespace
