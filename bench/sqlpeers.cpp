// SQL end to end beside the peers (DuckDB, PostgreSQL, SQLite of ../shared/peers): their data set's CSV files
// (data/t.csv, data/dim.csv) block-loaded through the SQL call interface into t and dim on the real supervisor
// and data server, then their queries in their order, each as a client runs it (prepared, every row fetched,
// freed): a warm-up run and three timed runs, the median printed with the answer, summed per column as the
// peers' report sums it (numbers added, texts sorted), so both sides' answers can be set side by side. The
// point lookup after the index is timed, as theirs, per query over batches of 100.
//   VORN_TEST_BIN=build-bench/bin QVPATH=build-bench/lib MSGPATH=build-bench/msg build-bench/bin/bench_sqlpeers
//   (PEERS_DATA the folder of the CSV files, default /tmp/peers/data; VORN_BENCH_RUNS timed runs, default 3;
//    VORN_BENCH_ONLY the names of the queries to time, e.g. "Q2 Q5", default all; VORN_BENCH_PARM server options
//    for the supervisor's parameter file, e.g. "GRPBYROWCACHE=1073741824", several separated by ';')
// Beside Q1 and Q4 their floors in the same run: the scan with a WHERE no row meets, and a bare loopback
// round trip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../sqlcall/src/kxqltok.h"
#include "benchsrv.h"

namespace {

constexpr int32_t kTLen = 52, kDimLen = 28;
constexpr size_t kLoadBuffer = 8 << 20;

std::string errtext() {
  char *m = nullptr;
  int32_t n = kxqlgmsg(&m);
  std::string t = n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
  n = kxqlQVTSgmsg(&m);
  if (n > 0 && m != nullptr) t += " | server: " + std::string(m, static_cast<size_t>(n));
  for (char &c : t)
    if (c == '\0') c = ' ';
  return t;
}

// A CSV number: digits with an optional fraction go the exact way (the integer of all digits over a power of
// ten, one correctly rounded division, the same double as the decimal's nearest); anything else via strtod.
double number(const char *p, const char *end) {
  uint64_t whole = 0;
  uint64_t scale = 1;
  bool frac = false;
  const char *q = p;
  for (; q < end && q - p < 18; ++q) {
    if (*q >= '0' && *q <= '9') {
      whole = whole * 10 + static_cast<uint64_t>(*q - '0');
      if (frac) scale *= 10;
    } else if (*q == '.' && !frac) {
      frac = true;
    } else {
      break;
    }
  }
  if (q == end && q > p) return static_cast<double>(whole) / static_cast<double>(scale);
  const std::string s(p, end);
  return std::strtod(s.c_str(), nullptr);
}

// One field of a line: its end (the comma or the line's end).
const char *field(const char *p, const char *end) {
  const void *c = std::memchr(p, ',', static_cast<size_t>(end - p));
  return c != nullptr ? static_cast<const char *>(c) : end;
}

// A text field into a blank-padded character column of `len` bytes.
void text(char *out, int len, const char *p, const char *e) {
  const auto n = std::min<size_t>(static_cast<size_t>(len), static_cast<size_t>(e - p));
  std::memcpy(out, p, n);
  std::memset(out + n, ' ', static_cast<size_t>(len) - n);
}

// Reads a CSV file after its header line in chunks and turns its lines into rows of `rowlen` bytes through
// `put(row, line, end)`, handing each full buffer of rows to `take(buffer, bytes)`.
template <class Put, class Take>
bool readcsv(const std::string &path, int32_t rowlen, Put put, Take take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t per = kLoadBuffer / static_cast<size_t>(rowlen);
  std::vector<char> rows(per * static_cast<size_t>(rowlen));
  std::vector<char> in(4 << 20);
  size_t have = 0, nrows = 0;
  bool header = true, ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, in.data() + have, in.size() - have);
    if (got < 0) {
      ok = false;
      break;
    }
    have += static_cast<size_t>(got);
    const char *p = in.data(), *end = in.data() + have;
    for (;;) {
      const void *nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (nl == nullptr) {
        if (got == 0 && p < end) nl = end;  // the last line without its newline
        else break;
      }
      const char *e = static_cast<const char *>(nl);
      if (!header && e > p) {
        put(rows.data() + nrows * static_cast<size_t>(rowlen), p, e);
        if (++nrows == per) {
          if (!take(rows.data(), nrows * static_cast<size_t>(rowlen))) ok = false;
          nrows = 0;
        }
      }
      header = false;
      p = e < end ? e + 1 : end;
    }
    have = static_cast<size_t>(end - p);
    std::memmove(in.data(), p, have);
    if (got == 0 || !ok) break;
  }
  ::close(fd);
  if (ok && nrows > 0 && !take(rows.data(), nrows * static_cast<size_t>(rowlen))) ok = false;
  return ok;
}

void trow(char *b, const char *p, const char *e) {
  for (int c = 0; c < 4; ++c) {
    const char *f = field(p, e);
    const double d = number(p, f);
    std::memcpy(b + 8 * c, &d, 8);
    p = f < e ? f + 1 : e;
  }
  text(b + 32, 20, p, e);
}

void dimrow(char *b, const char *p, const char *e) {
  const char *f = field(p, e);
  const double k = number(p, f);
  std::memcpy(b, &k, 8);
  p = f < e ? f + 1 : e;
  f = field(p, e);
  text(b + 8, 12, p, f);
  p = f < e ? f + 1 : e;
  const double w = number(p, e);
  std::memcpy(b + 20, &w, 8);
}

// A result: its rows as texts (numbers printed as the shortest exact form) and per column the summary.
struct Result {
  bool ok = false;
  std::vector<std::vector<std::string>> rows;
  std::vector<bool> numeric;
  std::vector<double> sums;
};

std::string numtext(double d) {
  char b[40];
  if (std::isnan(d)) return "null";
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    std::snprintf(b, sizeof b, "%.0f", d);
  } else {
    std::snprintf(b, sizeof b, "%.15g", d);
    if (std::strtod(b, nullptr) != d) std::snprintf(b, sizeof b, "%.17g", d);
  }
  return b;
}

// The peers' summary of a result: per column the sum when every value is a number, else the sorted values
// (the first 20), comma-separated.
std::string summary(const Result &r) {
  std::string out = "[";
  for (size_t c = 0; c < r.numeric.size(); ++c) {
    if (c > 0) out += ",";
    if (r.numeric[c]) {
      out += numtext(r.sums[c]);
    } else {
      std::vector<std::string> v;
      for (const auto &row : r.rows) v.push_back(row[c]);
      std::sort(v.begin(), v.end());
      if (v.size() > 20) v.resize(20);
      std::string j;
      for (const auto &s : v) j += (j.empty() ? "" : ",") + s;
      out += "\"" + j + "\"";
    }
  }
  return out + "]";
}

std::string firstrows(const Result &r, size_t n) {
  std::string out;
  for (size_t i = 0; i < r.rows.size() && i < n; ++i) {
    out += i == 0 ? "[" : ",[";
    for (size_t c = 0; c < r.rows[i].size(); ++c) out += (c > 0 ? "," : "") + r.rows[i][c];
    out += "]";
  }
  return out;
}

class SqlPeers : public benchsrv::Fixture {
 protected:
  // VORN_BENCH_PARM: server options for the supervisor's parameter file, one NAME=value a line.
  static void SetUpTestSuite() {
    static std::string parm;
    if (const char *p = std::getenv("VORN_BENCH_PARM"); p != nullptr && *p != '\0') {
      parm = std::string(p) + "\n";
      for (char &c : parm)
        if (c == ';') c = '\n';
      parmtext_ = parm.c_str();
    }
    benchsrv::Fixture::SetUpTestSuite();
  }
  void SetUp() override {
    ASSERT_EQ(kxqlinit(), 0);
    ASSERT_EQ(kxqlconf(KXQL_KEEPSRVMSG), 0);
    benchsrv::Fixture::SetUp();
    const std::string c =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123' DBQ='dom2'";
    ASSERT_EQ(kxqlconnect(c.c_str(), &t_), 0) << errtext();
  }
  void TearDown() override {
    if (t_ != nullptr) {
      EXPECT_EQ(kxqldisconnect(t_), 0);
    }
    EXPECT_EQ(kxqlterm(), 0);
    benchsrv::Fixture::TearDown();
  }
  bool exec(const std::string &q, std::string *why = nullptr) {
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    const bool ok = kxqlperform(t_, q.c_str(), -1, &actions, &s) == 0;
    if (why != nullptr) *why = ok ? std::string() : errtext();
    if (s != nullptr) (void)kxqlfreestok(s);
    return ok;
  }
  // A query run as a client runs it: every row fetched; with `keep`, its rows and summary kept.
  Result query(const std::string &q, bool keep) {
    Result out;
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    if (kxqlperform(t_, q.c_str(), -1, &actions, &s) != 0 || s == nullptr) {
      std::printf("%s: %s\n", q.c_str(), errtext().c_str());
      return out;
    }
    int32_t ncols = 0;
    kxqlcol_t *cols = nullptr;
    if (kxqlcolinfo(s, &ncols, &cols) != 0) {
      std::printf("%s: no columns: %s\n", q.c_str(), errtext().c_str());
      (void)kxqlfreestok(s);
      return out;
    }
    out.numeric.assign(static_cast<size_t>(ncols), true);
    out.sums.assign(static_cast<size_t>(ncols), 0);
    for (int32_t i = 0; i < ncols; ++i) out.numeric[static_cast<size_t>(i)] = cols[i].type == 1 && cols[i].size == 8;
    void *buf = nullptr;
    int32_t len = 0, rc = 0;
    while ((rc = kxqlfetch(s, &buf, &len)) == 0) {
      if (!keep) continue;
      const auto *r = static_cast<const char *>(buf);
      std::vector<std::string> row(static_cast<size_t>(ncols));
      for (int32_t i = 0; i < ncols; ++i) {
        if (out.numeric[static_cast<size_t>(i)]) {
          double d = 0;
          std::memcpy(&d, r + cols[i].offset, 8);
          row[static_cast<size_t>(i)] = numtext(d);
          out.sums[static_cast<size_t>(i)] += d;
        } else {
          size_t n = static_cast<size_t>(cols[i].size);
          while (n > 0 && (r[cols[i].offset + n - 1] == ' ' || r[cols[i].offset + n - 1] == '\0')) --n;
          row[static_cast<size_t>(i)].assign(r + cols[i].offset, n);
        }
      }
      out.rows.push_back(std::move(row));
    }
    out.ok = rc == KXQL_ENDDATA;
    if (!out.ok) std::printf("%s: fetch: %s\n", q.c_str(), errtext().c_str());
    (void)kxqlfreestok(s);
    return out;
  }
  // The CSV block-loaded into `table`: the parse runs in a thread of its own, a buffer ahead of the loads.
  int64_t load(const std::string &path, const std::string &table, int32_t rowlen, void (*put)(char *, const char *,
                                                                                                 const char *)) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<char>> ready;  // at most two full buffers wait
    bool done = false, failed = false;
    std::thread parser([&] {
      const bool ok = readcsv(path, rowlen, put, [&](const char *b, size_t n) {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return ready.size() < 2 || failed; });
        if (failed) return false;
        ready.emplace_back(b, b + n);
        cv.notify_all();
        return true;
      });
      std::lock_guard<std::mutex> l(mu);
      if (!ok) failed = true;
      done = true;
      cv.notify_all();
    });
    const std::string stmt = "blockload table " + table;
    int64_t rows = 0;
    for (;;) {
      std::vector<char> b;
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return !ready.empty() || done; });
        if (ready.empty()) break;
        b = std::move(ready.front());
        ready.erase(ready.begin());
        cv.notify_all();
      }
      if (kxqlblockload(t_, stmt.c_str(), -1, b.data(), static_cast<int32_t>(b.size())) != 0) {
        std::printf("%s: %s\n", stmt.c_str(), errtext().c_str());
        std::lock_guard<std::mutex> l(mu);
        failed = true;
        cv.notify_all();
        break;
      }
      int64_t vals[2] = {};
      (void)kxqlgetsvals(t_, vals);
      rows += vals[0];
    }
    parser.join();
    return failed ? -1 : rows;
  }
  // A peers' query: a warm-up and `runs` timed runs, its median and answer printed.
  // VORN_BENCH_ONLY="Q2 Q5" limits the timed queries to those (a profile's run).
  // A name with a dash (Q1-floor) goes with the query before it.
  static bool wanted(const char *name) {
    const char *only = std::getenv("VORN_BENCH_ONLY");
    if (only == nullptr || *only == '\0') return true;
    const std::string list = std::string(" ") + only + " ", n = name;
    const std::string base = n.substr(0, n.find('-'));
    return list.find(" " + n + " ") != std::string::npos || list.find(" " + base + " ") != std::string::npos;
  }
  void timed(const char *name, const std::string &q, int runs) {
    if (!wanted(name)) return;
    double a = now();
    Result r = query(q, true);
    const double warm = now() - a;
    if (!r.ok) {
      std::printf("%-4s FAILED (warm-up)\n", name);
      return;
    }
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      a = now();
      r = query(q, true);
      ms.push_back((now() - a) * 1e3);
    }
    print(name, ms, warm * 1e3, r, "");
  }
  static void print(const char *name, const std::vector<double> &ms, double warm, const Result &r, const char *note) {
    std::printf("%-9s best %10.3f median %10.3f ms (warm-up %.3f) rows %zu first %s cols %s%s (load %s)\n", name,
                *std::min_element(ms.begin(), ms.end()), median(ms), warm, r.rows.size(), firstrows(r, 2).c_str(),
                summary(r).c_str(), note, loadavg().c_str());
    std::fflush(stdout);
  }
  // The peers' batches: 10 warm-up runs, then `runs` batches of `n`, per query in milliseconds.
  void batches(const char *name, const std::string &q, int runs, int n) {
    if (!wanted(name)) return;
    for (int i = 0; i < 10; ++i)
      if (!query(q, false).ok) {
        std::printf("%-9s FAILED\n", name);
        return;
      }
    std::vector<double> per;
    Result r;
    for (int b = 0; b < runs; ++b) {
      const double a = now();
      for (int i = 0; i < n; ++i) r = query(q, true);
      per.push_back((now() - a) * 1e3 / n);
    }
    char note[64];
    std::snprintf(note, sizeof note, " per query, %d batches of %d", runs, n);
    print(name, per, 0, r, note);
  }
  // A query as the peers write it with "limit N"; where the dialect has no LIMIT, its OUTOBS option instead.
  std::string limited(const std::string &q) {
    std::string why;
    if (exec(q, &why)) return q;
    const size_t at = q.rfind(" limit ");
    std::printf("%s: %s\n  (run as OUTOBS=%s)\n", q.c_str(), why.c_str(), q.substr(at + 7).c_str());
    if (!exec("reset outobs=" + q.substr(at + 7), &why)) std::printf("reset outobs: %s\n", why.c_str());
    return q.substr(0, at);
  }
  kxqlcontok_t *t_ = nullptr;
};

TEST_F(SqlPeers, LoadAndQueriesBesideThePeers) {
  const char *d = std::getenv("PEERS_DATA");
  const std::string data = d != nullptr && *d != '\0' ? d : "/tmp/peers/data";
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  std::printf("peers' data set in %s, %d runs (medians), %ld processors\nload average before: %s\n", data.c_str(),
              runs, sysconf(_SC_NPROCESSORS_ONLN), loadavg().c_str());
  std::string why;
  ASSERT_TRUE(exec("create table dim (k num, name char(12), w num)", &why)) << why;
  ASSERT_TRUE(exec("create table t (id num, k num, g num, v num, s char(20))", &why)) << why;
  ASSERT_EQ(load(data + "/dim.csv", "dim", kDimLen, dimrow), 1000);
  double a = now(), c = cputime();
  const int64_t rows = load(data + "/t.csv", "t", kTLen, trow);
  const double lsecs = now() - a, lcpu = cputime() - c;
  ASSERT_GT(rows, 0);
  Result q0;
  q0.rows.push_back({std::to_string(rows)});
  q0.numeric = {true};
  q0.sums = {static_cast<double>(rows)};
  print("Q0", {lsecs * 1e3}, 0, q0, " CSV block load, single run");
  std::printf("          client CPU %.1f ns a row (parse and load)\n", lcpu * 1e9 / static_cast<double>(rows));

  const Result one = query("select 1", false);
  if (one.ok)
    batches("Q00", "select 1", runs, 1000);
  else
    std::printf("Q00       (select 1 is refused; floor not measured)\n");

  timed("Q1", "select count(*), sum(v) from t where k = 7", runs);
  // The floor of Q1 in the same run: the same scan with a WHERE no row meets (every row read and tested,
  // nothing summed or sent).
  timed("Q1-floor", "select count(*), sum(v) from t where k < 0", runs);
  timed("Q2", "select k, count(*), sum(v), avg(v) from t group by k", runs);
  const std::string q3 = limited("select g, count(*), sum(v) from t group by g order by 2 desc limit 10");
  timed("Q3", q3, runs);
  if (q3.find(" limit ") == std::string::npos) {
    EXPECT_TRUE(exec("reset outobs", &why)) << why;
  }

  if (wanted("Q4-index")) {
    a = now();
    const char *ix = "create index t_g on t(g)";
    if (!exec(ix, &why)) {
      std::printf("%s: %s\n  (run as create index g on t(g))\n", ix, why.c_str());
      a = now();
      ASSERT_TRUE(exec("create index g on t(g)", &why)) << why;
    }
    Result none;
    print("Q4-index", {(now() - a) * 1e3}, 0, none, " single run");
  }
  batches("Q4", "select count(*), sum(v) from t where g = 4242", runs, 100);
  // The floor of a statement's exchanges: a bare loopback round trip of a small request and reply, beside
  // what one query exchanges with the client (prepare, describe and fetch requests, a data connection and
  // its blocks, the free request).
  if (wanted("Q4-floor"))
    std::printf("Q4-floor  loopback round trip %.1f us (a query: 4 requests from the client, a data connection "
                "and its blocks) (load %s)\n",
                benchsrv::pingpong(20000, 64, 64) * 1e6, loadavg().c_str());

  const std::string q5 = limited(
      "select d.name, count(*), sum(t.v*d.w) from t join dim d on t.k = d.k group by d.name order by 1 limit 5");
  timed("Q5", q5, runs);
  if (q5.find(" limit ") == std::string::npos) {
    EXPECT_TRUE(exec("reset outobs", &why)) << why;
  }
  // The join's floor, on request only (VORN_BENCH_ONLY naming Q5f): the same joined rows summed without the
  // grouping, so the grouping's sort is told from the join.
  if (const char *only = std::getenv("VORN_BENCH_ONLY"); only != nullptr && *only != '\0')
    timed("Q5f", "select count(*), sum(t.v*d.w) from t join dim d on t.k = d.k", runs);
  timed("Q6", "select count(*) from t where s like '%abc%'", runs);
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
