// The Hadoop pushdown against the server's own evaluation, through the data server's methods and data
// path: a 300,000-row table in 3 partitions with runs of deleted rows, numeric columns of every width from
// 3 to 8 holding missing values, character columns holding bytes 0x80 to 0xFF, bytes below the blank and
// trailing blanks, and random admitted clauses (comparisons, IN and NOT IN over values and ranges), each delivered once as a generated job
// (acceleration forced) and once evaluated by the server (acceleration off, as HADOOPACCELWH=NO opens
// it): the same rows with the same row numbers. Several connections work at once, as a server's clients
// do, so that the compile and job steps of the clauses overlap.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daiocb.h"
#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "hpdomtest.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hpoeopn.h"
#include "hpdlvinit.h"
#include "hpgetterm.h"
#include "hpmreq.h"
#include "hpoetest.h"
#include "hptok.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hshdfsops.h"
#include "hshdjnl.h"
#include "hshdjnops.h"
#include "hsmempool.h"
#include "hsrle.h"
#include "whinitj.h"
#include "../../wh/tests/whstore.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;

// The table: ID (8 bytes) at 0, N3 .. N8 (3 to 8 bytes), then the character columns C6 and C10.
struct Col {
  const char *name;
  int32_t offset, width;
  bool numeric;
};
constexpr Col kCols[] = {{"ID", 0, 8, true},  {"N3", 8, 3, true},   {"N4", 11, 4, true},  {"N5", 15, 5, true},
                         {"N6", 20, 6, true}, {"N7", 26, 7, true},  {"N8", 33, 8, true},  {"C6", 41, 6, false},
                         {"C10", 47, 10, false}};
constexpr int32_t kNumCols = 9;
constexpr int32_t kRowLen = 57;
constexpr int64_t kRows = 300000;

// A missing value of the code character c (complemented form, as the tables store them).
double missingof(char c) {
  const uint64_t bits = 0xFFFF000000000000ull | (static_cast<uint64_t>(static_cast<uint8_t>(~c)) << 40);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

const std::vector<double> &numbers() {
  static const std::vector<double> v = {-1e6, -50.5, -7, -1, -0.5, 0, 0.25, 1, 2, 3, 7, 10, 25.5, 100, 999, 1e6,
                                        12, 13, 14, 15, 16, 17, 18, 19, 20, 30, 31, 32, 33, 34, 35, -2, -3};
  return v;
}
const char kCodes[] = {'.', '-', 'A', 'B', 'Z'};

// A small generator of the cells of one row (splitmix64).
struct Mix {
  uint64_t x;
  uint64_t operator()() {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// The value of a numeric cell: mostly numbers, a tenth missing values.
template <typename G>
double cellvalue(G &g) {
  if (g() % 10 == 0) return missingof(kCodes[g() % 5]);
  return numbers()[g() % numbers().size()];
}

// The character values of the rows and literals: high bytes, trailing blanks, bytes below the blank.
const std::vector<std::string> &texts() {
  static const std::vector<std::string> v = {"A", "AB", "ABC", "B", "BZ", "\xE9t\xE9", "Z", "a", "", "\x80", "\xFF",
                                             "AB\t", "C  ", "D", "ab cd", "\x9C\x41"};
  return v;
}

// Row r: ID = r, the numeric columns hold the most significant bytes of their values (the rows' byte order
// is the host's: the most significant byte last), the character columns blank-padded texts.
std::string rowof(int64_t r) {
  Mix g{static_cast<uint64_t>(r) * 0x9E3779B97F4A7C15ull + 1};
  std::string row(kRowLen, ' ');
  const double id = static_cast<double>(r);
  std::memcpy(row.data(), &id, 8);
  for (int32_t c = 1; c < kNumCols; ++c) {
    const Col &k = kCols[c];
    if (!k.numeric) {
      const std::string &s = texts()[g() % texts().size()];
      std::memcpy(row.data() + k.offset, s.data(), std::min<size_t>(s.size(), static_cast<size_t>(k.width)));
      continue;
    }
    const double v = cellvalue(g);
    unsigned char b[8];
    std::memcpy(b, &v, 8);
    std::memcpy(row.data() + k.offset, b + 8 - k.width, static_cast<size_t>(k.width));
  }
  return row;
}

// Deleted rows: 1 % of the rows in runs of 1 to 5.
std::vector<bool> deleted_rows() {
  std::vector<bool> gone(kRows + 1, false);
  std::mt19937_64 g(4711);
  int64_t n = 0;
  while (n < kRows / 100) {
    const int64_t at = 1 + static_cast<int64_t>(g() % kRows), len = 1 + static_cast<int64_t>(g() % 5);
    for (int64_t r = at; r < at + len && r <= kRows; ++r)
      if (!gone[static_cast<size_t>(r)]) {
        gone[static_cast<size_t>(r)] = true;
        ++n;
      }
  }
  return gone;
}

void mktable(const std::string &dir, const char *name) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = datest::request(name, 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.encnum = 28;   // text ordered by its bytes: ordered character conditions are pushed
  r.dmrows = 4096;
  r.partsize = kRows * kRowLen / 3 + 1000;  // 3 partitions
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("TESTER  ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  da_namestr_t v[kNumCols]{};
  for (int32_t c = 0; c < kNumCols; ++c)
    dataset::column(v[c], kCols[c].name, kCols[c].numeric ? DA_VT_NUM : DA_VT_CHAR, kCols[c].offset, kCols[c].width,
                    c + 1);
  ASSERT_EQ(DADEFVARS(f, kNumCols, v), 0);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  constexpr int64_t kBatch = 10000;
  std::string all;
  da_iovec_t el;
  for (int64_t first = 1; first <= kRows; first += kBatch) {
    all.clear();
    for (int64_t i = first; i < first + kBatch && i <= kRows; ++i) all += rowof(i);
    el.buf = all.data();
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
    el.count = static_cast<int32_t>(all.size() / kRowLen);
    el.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
  }
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(DACLOSE(f), 0);
  da_openreq_t u = datest::request(name, 2);
  u.encnum = 28;
  std::memcpy(u.memtype, "DATA    ", 8);
  std::memcpy(u.owner, tok.b, 28);
  ASSERT_EQ(DAOPEN(lib, &u, nullptr, &f), 0);
  const std::vector<bool> gone = deleted_rows();
  for (int64_t i = 1; i <= kRows; ++i)
    if (gone[static_cast<size_t>(i)]) {
      ASSERT_EQ(DADELOBS(f, i), 0) << i;
    }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// The numbered rows of one delivery, read to the end word (blocks may be run-length coded).
bool readrows(int fd, std::map<int64_t, std::string> *rows) {
  constexpr size_t stride = 8 + kRowLen;
  std::string out(1 << 22, '\0');
  for (;;) {
    const std::string w = hptest::readn(fd, 4);
    if (w.size() < 4) return false;
    int32_t L;
    std::memcpy(&L, w.data(), 4);
    if (L == 0) return true;
    std::string payload = hptest::readn(fd, static_cast<size_t>(L > 0 ? L : -L));
    if (L > 0) {
      const int64_t n = hsrle(1, out.data(), payload.data(), static_cast<int64_t>(out.size()), L);
      if (n <= 0) return false;
      payload.assign(out.data(), static_cast<size_t>(n));
    }
    if (payload.size() % stride != 0) return false;
    for (size_t at = 0; at < payload.size(); at += stride) {
      int64_t num;
      std::memcpy(&num, payload.data() + at, 8);
      (*rows)[num] = payload.substr(at + 8, kRowLen);
    }
  }
}

// Blank-padded text compared as unsigned bytes.
int padcmp(const std::string &a, const std::string &b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    const unsigned x = k < a.size() ? static_cast<unsigned char>(a[k]) : 32u;
    const unsigned y = k < b.size() ? static_cast<unsigned char>(b[k]) : 32u;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Random admitted clauses: comparisons of numeric columns with numbers and missing values, of character
// columns with texts (shorter, as long, longer, empty), IN and NOT IN over values and ranges (missing values
// among them), under AND, OR and NOT.
class Clauses {
 public:
  explicit Clauses(uint64_t seed) : g_(seed) {}
  // Most clauses select few rows (an AND at the top), so that the jobs stay short; some select many.
  wh_node_t *clause(int depth = 0) {
    const uint64_t pick = g_() % 10;
    if (depth == 0 && pick < 7) return junction(WH_LAND, depth);
    if (depth >= 3 || pick < 4) return leaf();
    if (pick < 7) return junction(WH_LAND, depth);
    if (pick < 9) return junction(WH_LOR, depth);
    return whtest::op(WH_LNOT, {clause(depth + 1)});
  }

 private:
  wh_node_t *junction(int kind, int depth) {
    std::vector<wh_node_t *> kids;
    const int n = 2 + static_cast<int>(g_() % 2);
    for (int i = 0; i < n; ++i) kids.push_back(clause(depth + 1));
    return whtest::opv(kind, kids);
  }
  wh_node_t *column(int32_t c) {
    const Col &k = kCols[c];
    wh_node_t *n = whtest::col(k.name, k.offset, k.numeric ? -k.width : k.width);
    n->u.name.colnum = static_cast<int16_t>(c + 1);
    return n;
  }
  int kind() {
    // Equality most often: the random clauses then select few rows and the jobs stay short.
    static const int kinds[20] = {WH_CEQ, WH_CEQ, WH_CEQ, WH_CEQ, WH_CEQ, WH_CEQ, WH_CEQ, WH_CNE, WH_CLT, WH_CLT,
                                  WH_CLT, WH_CLE, WH_CLE, WH_CGT, WH_CGT, WH_CGT, WH_CGE, WH_CGE, WH_CEQ, WH_CNE};
    return kinds[g_() % 20];
  }
  double value() { return g_() % 6 == 0 ? missingof(kCodes[g_() % 5]) : numbers()[g_() % numbers().size()]; }
  std::string text(int32_t width) {
    switch (g_() % 8) {
      case 0: return std::string(texts()[g_() % texts().size()]) + std::string(static_cast<size_t>(width), ' ');  // longer, blank tail
      case 1: return "ABCDEFGHIJKLMNOP";                                                                         // longer
      case 2: return std::string(texts()[g_() % texts().size()]) + "\x01";
      default: return texts()[g_() % texts().size()];
    }
  }
  wh_node_t *leaf() {
    const uint64_t what = g_() % 10;
    if (what < 5) {
      const int32_t c = static_cast<int32_t>(g_() % 7);  // ID, N3 .. N8
      return whtest::op(kind(), {column(c), whtest::num(value())});
    }
    if (what < 7) {
      const int32_t c = 7 + static_cast<int32_t>(g_() % 2);  // C6, C10
      return whtest::op(kind(), {column(c), whtest::str(text(kCols[c].width))});
    }
    if (what < 9) return numset();
    return charset();
  }
  // A numeric set of values and ranges over distinct points taken in order (missing values below numbers),
  // so that no two members share a value.
  wh_node_t *numset() {
    std::vector<double> pts;
    const int want = 2 + static_cast<int>(g_() % 6);
    for (int i = 0; i < want; ++i) pts.push_back(value());
    auto key = [](double v) {
      uint64_t b;
      std::memcpy(&b, &v, 8);
      const bool m = (b >> 48) == 0xFFFF;
      const int code = m ? (static_cast<uint8_t>(~(b >> 40)) == 45 ? 1 : static_cast<uint8_t>(~(b >> 40)) == 46 ? 2
                                                                                                      : static_cast<uint8_t>(~(b >> 40)) - 62)
                         : 99;
      return std::make_pair(code, m ? 0.0 : v);
    };
    std::sort(pts.begin(), pts.end(), [&](double a, double b) { return key(a) < key(b); });
    pts.erase(std::unique(pts.begin(), pts.end(), [&](double a, double b) { return key(a) == key(b); }), pts.end());
    std::vector<wh_node_t *> members;
    for (size_t i = 0; i < pts.size(); ++i) {
      if (i + 1 < pts.size() && g_() % 3 == 0) {
        members.push_back(whtest::op(WH_RANB + static_cast<int>(g_() % 4), {whtest::num(pts[i]), whtest::num(pts[i + 1])}));
        ++i;
      } else {
        members.push_back(whtest::num(pts[i]));
      }
    }
    const int32_t c = static_cast<int32_t>(g_() % 7);
    return whtest::op(g_() % 3 == 0 ? WH_NIN : WH_IN, {column(c), whtest::opv(WH_SET, members)});
  }
  wh_node_t *charset() {
    std::vector<std::string> pts;
    const int want = 2 + static_cast<int>(g_() % 5);
    for (int i = 0; i < want; ++i) pts.push_back(g_() % 4 == 0 ? texts()[g_() % texts().size()] + " " : texts()[g_() % texts().size()]);
    std::sort(pts.begin(), pts.end(), [](const std::string &a, const std::string &b) { return padcmp(a, b) < 0; });
    pts.erase(std::unique(pts.begin(), pts.end(), [](const std::string &a, const std::string &b) { return padcmp(a, b) == 0; }),
              pts.end());
    std::vector<wh_node_t *> members;
    for (size_t i = 0; i < pts.size(); ++i) {
      if (i + 1 < pts.size() && g_() % 3 == 0) {
        members.push_back(whtest::op(WH_RANB + static_cast<int>(g_() % 4), {whtest::str(pts[i]), whtest::str(pts[i + 1])}));
        ++i;
      } else {
        members.push_back(whtest::str(pts[i]));
      }
    }
    const int32_t c = 7 + static_cast<int32_t>(g_() % 2);
    return whtest::op(g_() % 3 == 0 ? WH_NIN : WH_IN, {column(c), whtest::opv(WH_SET, members)});
  }
  std::mt19937_64 g_;
};

// One client connection with the table open and its data path.
struct Client {
  Conn c;
  int32_t dom = 0, id = 0;
  hp_yoehdl_t *t = nullptr;
  int fd = -1;
  void datapath() {
    fd = hptest::connect_to(t->dataport);
    ASSERT_GE(fd, 0);
    t->datasock = ::accept(t->listensock, nullptr, nullptr);
    ASSERT_GE(t->datasock, 0);
  }
  void wse(const std::string &tree) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
    Body rest;
    rest.i32(0).i32(0);
    ASSERT_EQ(c.call(YOEWSE, b.b + tree + rest.b), HP_REQ_DONE);
    ASSERT_EQ(c.reply().kind(), 25);
  }
  // Delivers the rows of the clause with the acceleration mode given; *pushed: the gate marked the plan;
  // *optimized, *reverted: the trace says the job ran, or that its preparation failed.
  void deliver(const std::string &tree, uint32_t mode, std::map<int64_t, std::string> *rows, bool *pushed,
               bool *optimized, bool *reverted) {
    auto *acc = static_cast<hp_hdacc_t *>(t->hadoop);
    acc->mode = mode;
    ASSERT_NO_FATAL_FAILURE(wse(tree));
    const auto *wc = static_cast<const hp_whctx_t *>(t->wherectx);
    *pushed = wc != nullptr && wc[0].where_handle != nullptr && wc[0].where_handle->pushpath != nullptr;
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0);
    ASSERT_EQ(c.call(YOEGST, b.b), HP_REQ_DONE);
    const Reply r = c.reply();
    ASSERT_EQ(r.kind(), 120) << std::hex << r.status();
    ASSERT_TRUE(readrows(fd, rows));
    // The planning trace of the request: the next clause's set-up starts a new one.
    const std::string tr = trace();
    *optimized = tr.find("WHERE processing is optimized on the Hadoop cluster") != std::string::npos;
    *reverted = tr.find("reverts to") != std::string::npos;
    ::close(fd);
    fd = -1;
    EXPECT_EQ(hpgetterm(t), 0);
    ASSERT_NO_FATAL_FAILURE(datapath());
  }
  std::string trace() {
    FILE *out = c.c.gcb->out;
    if (out == nullptr) return "";
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) s.append(buf, n);
    // Emptied, so that the next request's trace stands alone.
    std::rewind(out);
    EXPECT_EQ(::ftruncate(fileno(out), 0), 0);
    return s;
  }
};


}  // namespace

// One worker: the clauses k, k + K, ... of the seed's list, each delivered with acceleration forced and off
// on one connection of this process. Run by PushDiff.RandomClausesGiveTheServersRows (the environment
// variable VORN_PUSHDIFF_WORKER: directory, k, K, seed, clause count).
TEST(PushDiff, DISABLED_Worker) {
  const char *job = std::getenv("VORN_PUSHDIFF_WORKER");
  if (job == nullptr) GTEST_SKIP() << "started by PushDiff.RandomClausesGiveTheServersRows";
  std::istringstream in(job);
  std::string dir, stage;
  int k = 0, workers = 1, clauses = 0;
  uint64_t seed = 0;
  in >> dir >> stage >> k >> workers >> seed >> clauses;
  ASSERT_FALSE(in.fail()) << job;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (VORN_PUSHDIFF_SEED repeats the run)");
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(hsfileinit(0), 0);
  ASSERT_EQ(hshdjnlget("hadoop.cfg"), 0);
  qv_ext_t *ext = hshdjnext();
  ASSERT_NE(ext, nullptr);
  qv_hdjnctl_t on{1, 1, 0, nullptr}, off{0, 0, 0, nullptr};
  hshdjncontrol(ext, &on);
  qv_hconn_t *conn = nullptr;
  ASSERT_EQ(hshdfsconnect("/", &conn), HS_OK);  // the stand-in over the local files: the table's are the cluster's

  // The clauses of the seed (every worker makes the whole list and takes its share).
  std::vector<std::string> stored;
  {
    Clauses gen(seed);
    for (int i = 0; i < clauses; ++i) {
      wh_node_t *tree = gen.clause();
      whtest::Tree hold(tree);
      const std::vector<uint8_t> s = whtest::stored(tree);
      stored.emplace_back(s.begin(), s.end());
    }
  }
  // The connection, with the table open as a client of a Hadoop domain has it.
  Client cl;
  Assign a;
  a.path = dir;
  cl.dom = cl.c.assign(a);
  ASSERT_GT(cl.dom, 0);
  hpoe::Open o;
  o.dom = cl.dom;
  o.name = "W";
  const hpoe::Opened op = hpoe::open(cl.c, o);
  ASSERT_EQ(op.reply.kind(), 136) << std::hex << op.reply.status();
  cl.id = op.id;
  cl.t = hpyoeget(cl.c.c.gcb, cl.id, "test", 0);
  ASSERT_NE(cl.t, nullptr);
  auto *f = static_cast<da_fid_t *>(cl.t->table);
  f->lib->hconn = conn;
  cl.t->lib->hfs = conn;
  cl.t->lib->hworkpath = static_cast<char16_t *>(hsmemcal(stage.size() + 1, sizeof(char16_t)));
  for (size_t i = 0; i < stage.size(); ++i) cl.t->lib->hworkpath[i] = static_cast<unsigned char>(stage[i]);
  cl.t->hadoop = hsmemcal(1, sizeof(hp_hdacc_t));
  cl.t->wh_options |= 0x2;  // the planning trace
  ASSERT_NO_FATAL_FAILURE(cl.datapath());
  const std::vector<bool> gone = deleted_rows();
  std::vector<std::string> table(kRows + 1);
  for (int64_t r = 1; r <= kRows; ++r) table[static_cast<size_t>(r)] = rowof(r);

  for (int i = k; i < clauses; i += workers) {
    SCOPED_TRACE("clause " + std::to_string(i));
    std::map<int64_t, std::string> job, own;
    bool pushed = false, optimized = false, reverted = false, kept = false, ownopt = false, ownrev = false;
    ASSERT_NO_FATAL_FAILURE(cl.deliver(stored[static_cast<size_t>(i)], HP_HDA_FORCED, &job, &pushed, &optimized, &reverted));
    ASSERT_NO_FATAL_FAILURE(cl.deliver(stored[static_cast<size_t>(i)], HP_HDA_OFF, &own, &kept, &ownopt, &ownrev));
    EXPECT_TRUE(pushed) << "the gate admits every clause of the generator";
    EXPECT_TRUE(optimized && !reverted) << "the job ran";
    EXPECT_FALSE(kept || ownopt || ownrev) << "no job without acceleration";
    for (auto &[num, row] : own) {
      ASSERT_GE(num, 1);
      ASSERT_LE(num, kRows);
      EXPECT_FALSE(gone[static_cast<size_t>(num)]) << num;
      EXPECT_EQ(row, table[static_cast<size_t>(num)]) << num;
    }
    EXPECT_EQ(job.size(), own.size());
    EXPECT_TRUE(job == own) << "the job's rows differ from the server's";
  }
  if (cl.fd >= 0) ::close(cl.fd);
  f->lib->hconn = nullptr;
  cl.t->lib->hfs = nullptr;
  hsmemfre(cl.t->lib->hworkpath);
  cl.t->lib->hworkpath = nullptr;
  ASSERT_EQ(cl.c.call(YOECLS, hpoe::closebody(cl.id)), HP_REQ_DONE);
  (void)cl.c.reply();
  hshdfsdisconnect(conn);
  hshdjncontrol(ext, &off);
}

// 200 random clauses, shared among worker processes (each a data server process of its own, as every user
// of a server has one; one process runs one job at a time, since the compiler's class path is the
// process's), each comparing the job's rows with the server's own.
TEST(PushDiff, RandomClausesGiveTheServersRows) {
  if (std::system("command -v javac >/dev/null 2>&1") != 0 && std::getenv("JAVA_HOME") == nullptr)
    GTEST_SKIP() << "no javac: the gate finds no compiler and never marks the plan (install default-jdk-headless)";
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(hsfileinit(0), 0);
  datest::TmpDir tmp;
  const std::string dir = tmp.sub("dom"), stage = tmp.sub("stage");
  std::filesystem::create_directories(stage);
  ASSERT_NO_FATAL_FAILURE(mktable(dir, "W"));
  const char *env = std::getenv("VORN_PUSHDIFF_SEED");
  const uint64_t seed = env != nullptr ? std::strtoull(env, nullptr, 10) : 20261230;
  constexpr int kClauses = 200, kWorkers = 4;
  std::vector<pid_t> pids;
  for (int k = 0; k < kWorkers; ++k) {
    const std::string spec = "VORN_PUSHDIFF_WORKER=" + dir + " " + stage + " " + std::to_string(k) + " " +
                             std::to_string(kWorkers) + " " + std::to_string(seed) + " " + std::to_string(kClauses);
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "VORN_PUSHDIFF_WORKER=", 21) != 0) envs.emplace_back(*e);
    envs.push_back(spec);
    // The JVMs of a job live a second or two: no optimising compiler threads, one collector thread.
    if (std::getenv("JAVA_TOOL_OPTIONS") == nullptr)
      envs.emplace_back("JAVA_TOOL_OPTIONS=-XX:TieredStopAtLevel=1 -XX:+UseSerialGC -Xshare:auto");
    std::vector<char *> ev;
    for (std::string &e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=PushDiff.DISABLED_Worker",
                also = "--gtest_also_run_disabled_tests", brief = "--gtest_brief=1";
    char *argv[] = {self.data(), filter.data(), also.data(), brief.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, ev.data()), 0);
    pids.push_back(pid);
  }
  for (int k = 0; k < kWorkers; ++k) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[static_cast<size_t>(k)], &status, 0), pids[static_cast<size_t>(k)]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "worker " << k << " of seed " << seed << " found differences (its output above; VORN_PUSHDIFF_SEED="
        << seed << " repeats the run)";
  }
}
