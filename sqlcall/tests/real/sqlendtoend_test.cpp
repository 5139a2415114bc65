// SQL end to end through the call interface alone, against the real supervisor and data server: the peers'
// data set (t of a million rows, dim of a thousand) block-loaded, the peers' six queries checked against
// answers computed here from the same generated rows, a view (when the system serves them), a sub-query, an
// update and a delete, then the login's data servers killed after a finished load and every finished
// statement's rows read back on a new connection through the table and its index. Bad input (syntax, unknown
// names, a type mismatch, a statement past the wire's limit, a client gone in the middle of a fetch) gets a
// numbered message and leaves the connection, or the next login, working.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "../../src/kxqltok.h"

namespace {

// The peers' generator: every value a pure function of (row, column) through splitmix64.
uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}
uint64_t hash(uint64_t id, uint64_t col) { return mix64(id * 0x100000001B3ULL ^ mix64(col + 0x5851F42D4C957F2DULL)); }
void letters(char *p, uint64_t id, uint64_t col, int n) {
  int done = 0;
  uint64_t w = 0;
  for (int i = 0; i < n; i++) {
    if (i % 10 == 0) w = hash(id, col + 1000 * static_cast<uint64_t>(done++));
    *p++ = static_cast<char>('a' + w % 26);
    w /= 26;
  }
}

struct Row {
  double id, k, g, v;
  char s[20];
};
Row trow(int64_t id) {
  Row r{};
  const auto u = static_cast<uint64_t>(id);
  r.id = static_cast<double>(id);
  r.k = static_cast<double>(hash(u, 1) % 1000);
  r.g = static_cast<double>(hash(u, 2) % 100000);
  r.v = static_cast<double>(hash(u, 3) % 1000000) / 1000.0;  // the CSV's three decimals, read back
  letters(r.s, u, 4, 20);
  return r;
}
constexpr int32_t kTLen = 52, kDimLen = 28;
void put(char *b, const Row &r) {
  std::memcpy(b, &r.id, 8);
  std::memcpy(b + 8, &r.k, 8);
  std::memcpy(b + 16, &r.g, 8);
  std::memcpy(b + 24, &r.v, 8);
  std::memcpy(b + 32, r.s, 20);
}
std::string dimname(int k) {
  char n[16];
  letters(n, static_cast<uint64_t>(k), 7, 8);
  std::snprintf(n + 8, 8, "%04u", static_cast<unsigned>(k));
  return std::string(n, 12);
}
double dimw(int k) { return static_cast<double>(500 + hash(static_cast<uint64_t>(k), 8) % 1000) / 1000.0; }

std::string errtext() {
  char *m = nullptr;
  int32_t n = kxqlgmsg(&m);
  std::string t = n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
  n = kxqlQVTSgmsg(&m);
  if (n > 0 && m != nullptr) t += " | server: " + std::string(m, static_cast<size_t>(n));
  for (char &c : t)
    if (c == '\0') c = '\n';
  return t;
}

// One cell of a result: a number, or a text without its trailing blanks.
struct Cell {
  bool num = false;
  double d = 0;
  std::string s;
};
using Rows = std::vector<std::vector<Cell>>;

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

class SqlEndToEnd : public RealServer {
 protected:
  void SetUp() override {
    ASSERT_NE(vs_, nullptr);
    ASSERT_EQ(kxqlinit(), 0);
    ASSERT_EQ(kxqlconf(KXQL_KEEPSRVMSG), 0);
  }
  void TearDown() override { EXPECT_EQ(kxqlterm(), 0); }
  static kxqlcontok_t *connect() {
    kxqlcontok_t *t = nullptr;
    const std::string c =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123' DBQ='dom2'";
    EXPECT_EQ(kxqlconnect(c.c_str(), &t), 0) << errtext();
    return t;
  }
  // A statement that returns no rows; its failure text into *why (empty when it worked).
  static bool exec(kxqlcontok_t *t, const std::string &q, std::string *why = nullptr) {
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    const bool ok = kxqlperform(t, q.c_str(), -1, &actions, &s) == 0;
    if (why != nullptr) *why = ok ? std::string() : errtext();
    if (s != nullptr) (void)kxqlfreestok(s);
    return ok;
  }
  // A query's rows; a failure adds a test failure and returns no rows.
  static Rows query(kxqlcontok_t *t, const std::string &q) {
    Rows out;
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    if (kxqlperform(t, q.c_str(), -1, &actions, &s) != 0 || s == nullptr) {
      ADD_FAILURE() << q << ": " << errtext();
      return out;
    }
    int32_t ncols = 0;
    kxqlcol_t *cols = nullptr;
    if (kxqlcolinfo(s, &ncols, &cols) != 0) {
      ADD_FAILURE() << q << ": no columns: " << errtext();
      (void)kxqlfreestok(s);
      return out;
    }
    void *buf = nullptr;
    int32_t len = 0, rc = 0;
    while ((rc = kxqlfetch(s, &buf, &len)) == 0) {
      const auto *r = static_cast<const char *>(buf);
      std::vector<Cell> row(static_cast<size_t>(ncols));
      for (int32_t i = 0; i < ncols; ++i) {
        Cell &c = row[static_cast<size_t>(i)];
        if (cols[i].type == 1 && cols[i].size == 8) {
          c.num = true;
          std::memcpy(&c.d, r + cols[i].offset, 8);
        } else {
          size_t n = static_cast<size_t>(cols[i].size);
          while (n > 0 && (r[cols[i].offset + n - 1] == ' ' || r[cols[i].offset + n - 1] == '\0')) --n;
          c.s.assign(r + cols[i].offset, n);
        }
      }
      out.push_back(std::move(row));
    }
    EXPECT_EQ(rc, KXQL_ENDDATA) << q << ": " << errtext();
    EXPECT_EQ(kxqlfreestok(s), 0);
    return out;
  }
  // A query of one row of numbers.
  static std::vector<double> one(kxqlcontok_t *t, const std::string &q) {
    const Rows r = query(t, q);
    std::vector<double> v;
    if (r.size() != 1) {
      ADD_FAILURE() << q << ": " << r.size() << " rows";
      return v;
    }
    for (const Cell &c : r[0]) v.push_back(c.num ? c.d : NAN);
    return v;
  }
  // A query with "limit N" as the peers write it; where the dialect has no LIMIT, the same rows through its
  // OUTOBS option.
  static Rows limited(kxqlcontok_t *t, const std::string &q, int n) {
    std::string why;
    const std::string peers = q + " limit " + std::to_string(n);
    if (exec(t, peers, &why)) return query(t, peers);
    std::printf("%s: %s\n", peers.c_str(), why.c_str());
    if (!exec(t, "reset outobs=" + std::to_string(n), &why)) {
      ADD_FAILURE() << "reset outobs: " << why;
      return {};
    }
    Rows r = query(t, q);
    EXPECT_TRUE(exec(t, "reset outobs", &why)) << why;
    return r;
  }
  // Rows first..last of t block-loaded in buffers of 8 MiB.
  static void loadt(kxqlcontok_t *t, int64_t first, int64_t last) {
    const int32_t per = (8 << 20) / kTLen;
    std::vector<char> buf(static_cast<size_t>(per) * kTLen);
    for (int64_t at = first; at <= last; at += per) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(per, last - at + 1));
      for (int32_t i = 0; i < n; ++i) put(buf.data() + static_cast<size_t>(i) * kTLen, trow(at + i));
      ASSERT_EQ(kxqlblockload(t, "blockload table t", -1, buf.data(), n * kTLen), 0) << "at " << at << errtext();
      int64_t vals[2] = {-1, -1};
      EXPECT_EQ(kxqlgetsvals(t, vals), 2);
      EXPECT_EQ(vals[0], n);
    }
  }
  static void loaddim(kxqlcontok_t *t) {
    std::vector<char> buf(1000 * kDimLen);
    for (int k = 0; k < 1000; ++k) {
      char *b = buf.data() + static_cast<size_t>(k) * kDimLen;
      const double dk = k, w = dimw(k);
      std::memcpy(b, &dk, 8);
      std::memcpy(b + 8, dimname(k).data(), 12);
      std::memcpy(b + 20, &w, 8);
    }
    ASSERT_EQ(kxqlblockload(t, "blockload table dim", -1, buf.data(), static_cast<int32_t>(buf.size())), 0)
        << errtext();
  }
};

// What the test knows of t: the rows it holds, by id.
struct Model {
  std::vector<Row> rows;  // rows[id - 1]
  std::vector<bool> gone;
  void add(int64_t first, int64_t last) {
    for (int64_t i = first; i <= last; ++i) rows.push_back(trow(i));
    gone.resize(rows.size(), false);
  }
  template <class F>
  void each(F f) const {
    for (size_t i = 0; i < rows.size(); ++i)
      if (!gone[i]) f(rows[i]);
  }
  // count and sum(v) of the rows with `pred`.
  template <class P>
  std::pair<double, double> countsum(P pred) const {
    double n = 0, sum = 0;
    each([&](const Row &r) {
      if (pred(r)) {
        n += 1;
        sum += r.v;
      }
    });
    return {n, sum};
  }
};

void checkpair(const std::vector<double> &got, std::pair<double, double> want, const char *what) {
  ASSERT_EQ(got.size(), 2u) << what;
  EXPECT_EQ(got[0], want.first) << what;
  // The sum of no rows is missing.
  if (want.first == 0)
    EXPECT_TRUE(std::isnan(got[1])) << what << ": " << got[1];
  else
    EXPECT_TRUE(near(got[1], want.second)) << what << ": " << got[1] << " against " << want.second;
}

TEST_F(SqlEndToEnd, PeersQueriesChangesAndAKilledDataServer) {
  constexpr int64_t kRows = 1000000;
  const std::vector<pid_t> others = dataservers();
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  // The data servers the login started: the SQL service's and the one it reads and writes the tables through.
  std::vector<pid_t> mine;
  for (pid_t p : dataservers())
    if (std::find(others.begin(), others.end(), p) == others.end()) mine.push_back(p);
  ASSERT_FALSE(mine.empty());
  std::string why;
  ASSERT_TRUE(exec(t, "create table t (id num, k num, g num, v num, s char(20))", &why)) << why;
  ASSERT_TRUE(exec(t, "create table dim (k num, name char(12), w num)", &why)) << why;
  ASSERT_NO_FATAL_FAILURE(loadt(t, 1, kRows));
  ASSERT_NO_FATAL_FAILURE(loaddim(t));
  Model m;
  m.add(1, kRows);
  EXPECT_EQ(one(t, "select count(*) from t"), std::vector<double>{static_cast<double>(kRows)});

  // Q1: where k = 7.
  checkpair(one(t, "select count(*), sum(v) from t where k = 7"), m.countsum([](const Row &r) { return r.k == 7; }),
            "Q1");

  // Q2: group by k, every group.
  std::vector<double> kn(1000), kv(1000);
  m.each([&](const Row &r) {
    kn[static_cast<size_t>(r.k)] += 1;
    kv[static_cast<size_t>(r.k)] += r.v;
  });
  {
    const Rows r = query(t, "select k, count(*), sum(v), avg(v) from t group by k");
    EXPECT_EQ(r.size(), 1000u);
    for (const auto &row : r) {
      ASSERT_EQ(row.size(), 4u);
      const auto k = static_cast<size_t>(row[0].d);
      ASSERT_LT(k, 1000u);
      EXPECT_EQ(row[1].d, kn[k]) << "Q2 k=" << k;
      EXPECT_TRUE(near(row[2].d, kv[k])) << "Q2 k=" << k;
      EXPECT_TRUE(near(row[3].d, kv[k] / kn[k])) << "Q2 k=" << k;
    }
  }

  // Q3: group by g, the ten largest groups (groups of the same count may come in either order).
  {
    std::map<double, std::pair<double, double>> gs;
    m.each([&](const Row &r) {
      auto &e = gs[r.g];
      e.first += 1;
      e.second += r.v;
    });
    std::vector<double> counts;
    for (const auto &e : gs) counts.push_back(e.second.first);
    std::sort(counts.rbegin(), counts.rend());
    const Rows r = limited(t, "select g, count(*), sum(v) from t group by g order by 2 desc", 10);
    ASSERT_EQ(r.size(), 10u) << "Q3";
    for (size_t i = 0; i < r.size(); ++i) {
      ASSERT_EQ(r[i].size(), 3u);
      EXPECT_EQ(r[i][1].d, counts[i]) << "Q3 row " << i;
      const auto &e = gs[r[i][0].d];
      EXPECT_EQ(r[i][1].d, e.first) << "Q3 g=" << r[i][0].d;
      EXPECT_TRUE(near(r[i][2].d, e.second)) << "Q3 g=" << r[i][0].d;
    }
  }

  // Q5: the join with dim, by name, the first five names.
  {
    std::vector<std::pair<std::string, int>> names;
    for (int k = 0; k < 1000; ++k) names.emplace_back(dimname(k), k);
    std::sort(names.begin(), names.end());
    std::vector<double> vw(1000);
    m.each([&](const Row &r) { vw[static_cast<size_t>(r.k)] += r.v * dimw(static_cast<int>(r.k)); });
    const Rows r = limited(t,
                           "select d.name, count(*), sum(t.v*d.w) from t join dim d on t.k = d.k group by d.name "
                           "order by 1",
                           5);
    ASSERT_EQ(r.size(), 5u) << "Q5";
    for (size_t i = 0; i < r.size(); ++i) {
      ASSERT_EQ(r[i].size(), 3u);
      const auto k = static_cast<size_t>(names[i].second);
      EXPECT_EQ(r[i][0].s, names[i].first) << "Q5 row " << i;
      EXPECT_EQ(r[i][1].d, kn[k]) << "Q5 row " << i;
      EXPECT_TRUE(near(r[i][2].d, vw[k])) << "Q5 row " << i << ": " << r[i][2].d << " against " << vw[k];
    }
  }

  // Q6: like '%abc%'.
  {
    double n = 0;
    m.each([&](const Row &r) { n += std::string_view(r.s, 20).find("abc") != std::string_view::npos; });
    EXPECT_EQ(one(t, "select count(*) from t where s like '%abc%'"), std::vector<double>{n}) << "Q6";
  }

  // Q4: the index on g, then g = 4242 through it.
  const auto g4242 = [](const Row &r) { return r.g == 4242; };
  // The peers name the index t_g; a simple index here carries its column's name.
  if (!exec(t, "create index t_g on t(g)", &why)) {
    std::printf("create index t_g on t(g): %s\n", why.c_str());
    ASSERT_TRUE(exec(t, "create index g on t(g)", &why)) << why;
  }
  checkpair(one(t, "select count(*), sum(v) from t where g = 4242"), m.countsum(g4242), "Q4");

  // A sub-query: the rows whose k has a heavy weight in dim.
  checkpair(one(t, "select count(*), sum(v) from t where k in (select k from dim where w > 1.2)"),
            m.countsum([](const Row &r) { return dimw(static_cast<int>(r.k)) > 1.2; }), "sub-query");

  // An update and a delete, then the same queries again.
  ASSERT_TRUE(exec(t, "update t set v = 0 where k = 7", &why)) << why;
  int64_t vals[2] = {-1, -1};
  EXPECT_EQ(kxqlgetsvals(t, vals), 2);
  EXPECT_EQ(vals[0], static_cast<int64_t>(kn[7])) << "rows updated";
  for (auto &r : m.rows)
    if (r.k == 7) r.v = 0;
  ASSERT_TRUE(exec(t, "delete from t where k = 8 or g = 4242", &why)) << why;
  double deleted = 0;
  for (size_t i = 0; i < m.rows.size(); ++i)
    if (m.rows[i].k == 8 || m.rows[i].g == 4242) {
      m.gone[i] = true;
      deleted += 1;
    }
  EXPECT_EQ(kxqlgetsvals(t, vals), 2);
  EXPECT_EQ(static_cast<double>(vals[0]), deleted) << "rows deleted";
  checkpair(one(t, "select count(*), sum(v) from t where k = 7"), m.countsum([](const Row &r) { return r.k == 7; }),
            "Q1 after the update");
  checkpair(one(t, "select count(*), sum(v) from t where k = 8"), {0, 0}, "k = 8 after the delete");
  checkpair(one(t, "select count(*), sum(v) from t where g = 4242"), {0, 0}, "Q4 after the delete");

  // A finished load of more rows (into a table with an index), then the data server killed.
  ASSERT_NO_FATAL_FAILURE(loadt(t, kRows + 1, kRows + 20000));
  m.add(kRows + 1, kRows + 20000);
  for (pid_t p : mine) ASSERT_EQ(kill(p, SIGKILL), 0);
  for (pid_t p : mine)
    for (int i = 0; i < 200 && kill(p, 0) == 0; ++i) usleep(50000);
  // The engine notices that the old connection's data server is gone: the new one gets a new data server.
  (void)kxqldisconnect(t);
  t = connect();
  ASSERT_NE(t, nullptr);
  double ids = 0;
  m.each([&](const Row &r) { ids += r.id; });
  const std::vector<double> all = one(t, "select count(*), sum(id) from t");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], static_cast<double>(m.rows.size()) - deleted) << "rows after the kill";
  EXPECT_EQ(all[1], ids) << "ids after the kill";
  checkpair(one(t, "select count(*), sum(v) from t where k = 7"), m.countsum([](const Row &r) { return r.k == 7; }),
            "Q1 after the kill");
  // The index serves g = 4242 (all its rows deleted) and the g of a row of the last load, and agrees with a
  // scan that cannot use it.
  checkpair(one(t, "select count(*), sum(v) from t where g = 4242"), {0, 0}, "Q4 after the kill");
  const double g = trow(kRows + 5).g;
  const auto want = m.countsum([g](const Row &r) { return r.g == g; });
  EXPECT_GT(want.first, 1);
  const std::string q = "select count(*), sum(v) from t where g ";
  checkpair(one(t, q + "= " + std::to_string(g)), want, "g of a loaded row after the kill");
  checkpair(one(t, q + "+ 0 = " + std::to_string(g)), want, "the same by a scan");
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(SqlEndToEnd, AViewOfTheLoadedTable) {
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  std::string why;
  ASSERT_TRUE(exec(t, "create table t (id num, k num, g num, v num, s char(20))", &why)) << why;
  ASSERT_NO_FATAL_FAILURE(loadt(t, 1, 50000));
  if (!exec(t, "create view tk7 as select id, v from t where k = 7", &why)) {
    EXPECT_EQ(kxqldisconnect(t), 0);
    GTEST_SKIP() << "CREATE VIEW is not served yet: " << why;
  }
  Model m;
  m.add(1, 50000);
  const auto k7 = [](const Row &r) { return r.k == 7; };
  checkpair(one(t, "select count(*), sum(v) from tk7"), m.countsum(k7), "the view");
  // The view reads the table as it is now.
  ASSERT_TRUE(exec(t, "delete from t where k = 7 and id <= 25000", &why)) << why;
  checkpair(one(t, "select count(*), sum(v) from tk7"),
            m.countsum([](const Row &r) { return r.k == 7 && r.id > 25000; }), "the view after a delete");
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(SqlEndToEnd, BadInputGetsANumberedMessageAndTheConnectionGoesOn) {
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  std::string why;
  ASSERT_TRUE(exec(t, "create table t (id num, k num, g num, v num, s char(20))", &why)) << why;
  ASSERT_NO_FATAL_FAILURE(loadt(t, 1, 50000));
  const std::string longer = "select count(*) from t where id > 0" + std::string(40000, ' ');
  struct Case {
    const char *what;
    std::string stmt;
  } cases[] = {
      {"syntax error", "select count(*) frm t"},  {"unknown table", "select count(*) from nosuch"},
      {"unknown column", "select nosuch from t"}, {"type mismatch", "select count(*) from t where s = 1"},
      {"past the wire's limit", longer},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(exec(t, c.stmt, &why)) << c.what;
    EXPECT_NE(why.find("ERROR"), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(one(t, "select count(*) from t"), std::vector<double>{50000}) << "after " << c.what;
  }
  EXPECT_EQ(kxqldisconnect(t), 0);

  // A client that goes away in the middle of a fetch: its data server frees the statement and ends, and the
  // next login is served.
  const size_t before = dataservers().size();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kxqlcontok_t *c = connect();
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    void *buf = nullptr;
    int32_t len = 0;
    if (c == nullptr || kxqlperform(c, "select * from t", -1, &actions, &s) != 0 || kxqlfetch(s, &buf, &len) != 0)
      _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int i = 0; i < 200 && dataservers().size() > before; ++i) usleep(50000);
  EXPECT_EQ(dataservers().size(), before) << "the data server of the gone client still runs";
  t = connect();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(one(t, "select count(*), sum(id) from t"), (std::vector<double>{50000, 50000.0 * 50001 / 2}));
  EXPECT_EQ(kxqldisconnect(t), 0);
}

}  // namespace
