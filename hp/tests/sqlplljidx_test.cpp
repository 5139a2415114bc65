// The parallel join's index method from SQL text to rows: two tables in a domain served by a supervisor and its
// data server on 127.0.0.1, with a parallel join index made by the index file writer. Joins of every kind, with
// WHERE clauses that rule out key ranges of one or both tables, give the merge method's rows; a stale index
// falls back to the merge method with a note; PLLJMAGIC=200 keeps the index out; a limit on worker threads
// gives fewer workers with a note, or, when no worker starts, the statement's failure without a hang.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../hs/tests/testopts.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "dariom.h"
#include "dasample.h"
#include "hsutil.h"
#include "pjx.h"
#include "pllj.h"
#include "sqldisp.h"
#include "sqlpgbsel.h"
#include "sqlexec.h"
#include "sqlplljrng.h"
#include "sqlplljut.h"
#include "sqlrowlines.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqlsym.h"
#include "sqtnode.h"
#include "sqxstep.h"

namespace {

constexpr char kLib[9] = "PJXLIB  ";
constexpr int kRanges = 8;

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
double missing() {
  const uint64_t bits = 0xFFFFD10000000000ull;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
std::string numtext(double v) {
  if (std::isnan(v) || hsismiss(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

// IX(K, V): 3000 rows over the keys 0 to 599, five rows of the missing key "." and two of "._"; IY(K, W): 2000
// rows over the keys 0 to 899 (those from 600 on meet no key of IX) and one of "._". The index's lowest bound
// for outer joins is ".", as the index utility writes it: the rows of "._" lie below it and must not be lost.
// CX(K, V) and CY(K, W): the same with texts of 6 characters ("c0" to "c499", three blank keys; "c0" to
// "c699").
constexpr int kCharKey = 6;
const char *const kNames[2][2] = {{"IX", "IY"}, {"CX", "CY"}};
std::string text6(int v) {
  std::string s = "c" + std::to_string(v);
  s.resize(kCharKey, ' ');
  return s;
}
std::vector<std::string> keycolumn(int pair, int t) {
  std::vector<std::string> k;
  if (pair == 0 && t == 0) {
    for (int i = 1; i <= 3000; ++i) k.push_back(num8((i * 37) % 600));
    for (int i = 0; i < 5; ++i) k.push_back(num8(missing()));
    for (int i = 0; i < 2; ++i) k.push_back(num8(hsmissval('_')));
  } else if (pair == 0) {
    for (int i = 1; i <= 2000; ++i) k.push_back(num8((i * 7) % 900));
    k.push_back(num8(hsmissval('_')));
  } else if (t == 0) {
    for (int i = 1; i <= 2000; ++i) k.push_back(text6((i * 37) % 500));
    for (int i = 0; i < 3; ++i) k.push_back(std::string(kCharKey, ' '));
  } else {
    for (int i = 1; i <= 1500; ++i) k.push_back(text6((i * 11) % 700));
  }
  return k;
}
// Key order: missing values first (the underscore value below the period), then numbers.
bool lower(double a, double b) {
  const bool ma = hsismiss(a), mb = hsismiss(b);
  if (ma != mb) return ma;
  return ma ? hsmisstyp(a) < hsmisstyp(b) : a < b;
}

// Column 1, "K", numeric, of the table reference.
sql_sym_t keycol(sql_tabref_t *ref) {
  sql_sym_t key{};
  key.kind = SYM_VAR;
  key.ordinal = 1;
  key.type = 1;
  key.length = 8;
  key.var.tabref = ref;
  key.name[0] = 'K';
  key.namelen = 1;
  return key;
}

class SqlPlljIndex : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    for (int pair = 0; pair < 2; ++pair) {
      const int32_t keylen = pair == 0 ? 8 : kCharKey;
      for (int t = 0; t < 2; ++t) {
        std::vector<da_namestr_t> cols(2);
        dasample::column(cols[0], "K", pair == 0 ? DA_VT_NUM : DA_VT_CHAR, 0, keylen, 1);
        dasample::column(cols[1], t == 0 ? "V" : "W", DA_VT_NUM, keylen, 8, 2);
        std::vector<std::string> rows;
        const std::vector<std::string> keys = keycolumn(pair, t);
        for (size_t i = 0; i < keys.size(); ++i) rows.push_back(keys[i] + num8(static_cast<double>(i % 13)));
        ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", kNames[pair][t], cols, rows));
      }
    }
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sem.start();
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
    sess.mem->opts = sem.ctx->opts;
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    sess.mem->optsaved = 1;
    ASSERT_NO_FATAL_FAILURE(writeindex(0));
  }
  void TearDown() override {
    pllj_rngthrlimit.store(-1);
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    sem.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }
  // The update stamp of a table's file.
  double stamp(const char *name) {
    datest::init();
    da_libparm_t lp;
    lp.path = *dir_ + "/d2";
    da_lib_t *lib = nullptr;
    EXPECT_GE(daoplib(&lp, &lib), 0);
    da_openreq_t r = realtable::request(name, 0);
    da_fid_t *f = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    const double s = f != nullptr ? f->hdr->valE : -1;
    if (f != nullptr) {
      EXPECT_EQ(DACLOSE(f), 0);
    }
    EXPECT_EQ(dafrlib(lib), 0);
    return s;
  }
  // The join index of the pair's tables on K as the index utility builds it: the first table (more rows)
  // drives; its distinct keys are cut into kRanges ranges of about equal rows; each range keeps, for each
  // table, its rows, keys, the most rows of one key, the rows' first and last row numbers, and its lowest and
  // highest key; the driving table's bounds cover the whole key domain. `skew` is added to the stamps
  // (non-zero: a stale index).
  void writeindex(double skew, int pair = 0) {
    const bool num = pair == 0;
    const int32_t keylen = num ? 8 : kCharKey;
    auto less = [num](const std::string &a, const std::string &b) {
      if (!num) return a < b;
      double x, y;
      std::memcpy(&x, a.data(), 8);
      std::memcpy(&y, b.data(), 8);
      return lower(x, y);
    };
    std::map<std::string, std::vector<int64_t>, decltype(less)> keyrows[2] = {
        std::map<std::string, std::vector<int64_t>, decltype(less)>(less),
        std::map<std::string, std::vector<int64_t>, decltype(less)>(less)};
    int64_t nrows = 0;
    for (int t = 0; t < 2; ++t) {
      const std::vector<std::string> keys = keycolumn(pair, t);
      for (size_t i = 0; i < keys.size(); ++i) keyrows[t][keys[i]].push_back(static_cast<int64_t>(i) + 1);
      if (t == 0) nrows = static_cast<int64_t>(keys.size());
    }
    const int64_t per = nrows / kRanges + 1;
    struct Part {
      pjx_stats_t st[2];
      std::string key[4];
    };
    std::vector<Part> parts;
    auto add = [](pjx_stats_t &s, const std::vector<int64_t> &at, const std::string &k, std::string *low,
                  std::string *high) {
      if (s.joinobs == 0) {
        s.sobs = at.front();
        *low = k;
      }
      s.sobs = std::min(s.sobs, at.front());
      s.eobs = std::max(s.eobs, at.back());
      s.joinobs += static_cast<int32_t>(at.size());
      s.unique_keys += 1;
      s.max_occurance = std::max<int32_t>(s.max_occurance, static_cast<int32_t>(at.size()));
      *high = k;
    };
    auto it = keyrows[0].begin();
    while (it != keyrows[0].end()) {
      Part p{};
      while (it != keyrows[0].end() && (p.st[0].joinobs < per || static_cast<int>(parts.size()) == kRanges - 1)) {
        add(p.st[0], it->second, it->first, &p.key[0], &p.key[1]);
        ++it;
      }
      for (const auto &[k, at] : keyrows[1])
        if (!less(k, p.key[0]) && !less(p.key[1], k)) add(p.st[1], at, k, &p.key[2], &p.key[3]);
      for (std::string &k : p.key) k.resize(static_cast<size_t>(keylen), '\0');  // no rows: zero bytes
      parts.push_back(p);
    }
    ASSERT_EQ(static_cast<int>(parts.size()), kRanges);
    const double top = std::numeric_limits<double>::max(), bottom = missing();
    for (size_t i = 0; i < parts.size(); ++i) {
      parts[i].key[0] = i > 0 ? parts[i - 1].key[1] : num ? num8(bottom) : std::string(kCharKey, '\0');
      if (i + 1 == parts.size()) parts[i].key[1] = num ? num8(top) : std::string(kCharKey, '\xFF');
    }
    std::vector<pjx_wrange_t> ranges(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      ranges[i].st[0] = parts[i].st[0];
      ranges[i].st[1] = parts[i].st[1];
      for (int k = 0; k < 4; ++k) ranges[i].key[k] = reinterpret_cast<const uint8_t *>(parts[i].key[k].data());
    }
    pjx_side_t sides[2]{};
    for (int t = 0; t < 2; ++t) {
      sides[t].tlen = 2;
      std::memset(sides[t].table, ' ', 32);
      std::memcpy(sides[t].table, kNames[pair][t], 2);
      sides[t].clen = 1;
      std::memset(sides[t].column, ' ', 32);
      sides[t].column[0] = 'k';
    }
    pjx_wjoin_t j{};
    j.side[0] = sides[0];
    j.side[1] = sides[1];
    j.stamp[0] = stamp(kNames[pair][0]) + skew;
    j.stamp[1] = stamp(kNames[pair][1]) + skew;
    j.keylen = keylen;
    j.keytype = num ? 1 : 2;
    j.count = static_cast<int32_t>(ranges.size());
    j.ranges = ranges.data();
    const std::string path = *dir_ + "/d2";
    pjx_t *f = nullptr;
    ASSERT_EQ(pjxcreate(sides, path.data(), static_cast<int32_t>(path.size()), &f), 0);
    EXPECT_EQ(pjxwrite(f, &j), 0);
    EXPECT_EQ(pjxclose(f), 0);
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  bool saw(const std::string &s) const {
    for (const std::string &l : sem.lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  void reset(const std::string &words) {
    const std::string text = "reset " + words + ";";
    ASSERT_EQ(sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size())), 0) << text << "\n" << said();
  }
  // Prepares and fetches every row of the query; the steps' methods in *methods, the fetch's last status in
  // *last.
  std::vector<std::string> rows(const std::string &text, std::string *methods = nullptr, hs_rc_t *last = nullptr) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    if (methods != nullptr) {
      methods->clear();
      for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep) {
        std::string m(s->methname, sizeof s->methname);
        while (!m.empty() && (m.back() == ' ' || m.back() == '\0')) m.pop_back();
        *methods += m + " ";
      }
    }
    hs_rc_t f = 0;
    out = sqlrowlines(c, c->selstep, n, numtext, &f);
    laststatus = 0;
    for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep)
      if (std::strncmp(s->methname, "sqxjpll", 7) == 0 && s->opstate != nullptr)
      {
        const auto *st = static_cast<const pllj_state_t *>(s->opstate);
        laststatus = st->status.load();
        lastthreads = st->threads;
        lastdirect = st->direct;
      }
    if (last != nullptr) {
      *last = f;
    } else {
      EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    }
    EXPECT_EQ(sqlstmtclose(c), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The query's rows by the index method (which must be the method chosen) equal to the merge method's.
  void same(const std::string &text, const char *threads = "concurrency=4") {
    SCOPED_TRACE(text);
    reset(std::string("jtech_pref=merge plljoin plljmagic=200 no_plan ") + threads);
    std::string m;
    const std::vector<std::string> merged = rows(text, &m);
    EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
    reset(std::string("plljmagic=0 _plan ") + threads);
    const std::vector<std::string> ranged = rows(text, &m);
    EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
    EXPECT_TRUE(saw("Parallel Index Join Method Selected")) << said();
    EXPECT_FALSE(saw("stale")) << said();
    EXPECT_EQ(ranged.size(), merged.size());
    EXPECT_EQ(ranged, merged);
  }
  SemParts sem;
  hp_sqlsess_t sess{};
  hs_rc_t laststatus = 0;  // the parallel join's status after the last fetch of rows()
  int32_t lastthreads = 0; // and its worker threads
  int32_t lastdirect = -1;  // and whether its threads read the tables themselves
};

// Inner, left, right and full joins, with WHERE clauses on the key that rule out ranges of one or both
// tables, a WHERE on another column (no range ruled out), an IN list, counts, and one and eight threads.
TEST_F(SqlPlljIndex, RangesJoinedByTheWorkersGiveTheMergeMethodsRows) {
  const std::string sel = "select x.k, x.v, y.k, y.w from pjxlib.ix as x ";
  const char *const queries[] = {
      "inner join pjxlib.iy as y on x.k = y.k;",
      "left join pjxlib.iy as y on x.k = y.k;",
      "right join pjxlib.iy as y on x.k = y.k;",
      "full join pjxlib.iy as y on x.k = y.k;",
      "inner join pjxlib.iy as y on x.k = y.k where x.k < 120;",
      "inner join pjxlib.iy as y on x.k = y.k where x.k < 300 and y.k > 150;",
      "inner join pjxlib.iy as y on x.k = y.k where x.k in (3, 250, 251, 599) or x.k >= 590;",
      "inner join pjxlib.iy as y on x.k = y.k where x.v < 4;",
      "left join pjxlib.iy as y on x.k = y.k where x.k between 200 and 330;",
      "left join pjxlib.iy as y on x.k = y.k and y.k > 400;",
  };
  for (const char *q : queries) same(sel + q);
  same("select count(*) from pjxlib.ix as x, pjxlib.iy as y where x.k = y.k and y.k < 500;");
  same(sel + "inner join pjxlib.iy as y on x.k = y.k where y.k > 100;", "concurrency=1");
  same(sel + "full join pjxlib.iy as y on x.k = y.k;", "concurrency=16");
  EXPECT_EQ(lastthreads, kRanges);  // more threads asked for than there are ranges
  same(sel + "left join pjxlib.iy as y on x.k = y.k;", "concurrency=3");
  EXPECT_EQ(lastthreads, 3);
}

// The workers read each range's rows of both tables themselves (the rows between the range's first and last
// row whose keys fall in the range and which pass the table's own WHERE): an inner join gives the serial merge
// join's rows. The index method of an outer join is gathered by the statement's thread; the merge method reads
// the tables itself for an outer join too.
TEST_F(SqlPlljIndex, WorkersReadTheRangesOfBothTablesThemselves) {
  const std::string sel = "select x.k, x.v, y.k, y.w from pjxlib.ix as x ";
  const std::string inner = sel + "inner join pjxlib.iy as y on x.k = y.k";
  for (const char *threads : {"concurrency=1", "concurrency=4"}) {
    for (const char *where : {";", " where x.v < 4 and y.k > 100;"}) {
      SCOPED_TRACE(std::string(threads) + where);
      reset(std::string("jtech_pref=merge noplljoin no_plan ") + threads);
      const std::vector<std::string> serial = rows(inner + where);
      reset(std::string("plljoin plljmagic=0 ") + threads);
      const std::vector<std::string> ranged = rows(inner + where);
      EXPECT_EQ(lastdirect, 1);
      EXPECT_FALSE(serial.empty());
      EXPECT_EQ(ranged, serial);
    }
  }
  (void)rows(sel + "left join pjxlib.iy as y on x.k = y.k;");
  EXPECT_EQ(lastdirect, 0);
  reset("plljmagic=200");
  (void)rows(sel + "left join pjxlib.iy as y on x.k = y.k;");
  EXPECT_EQ(lastdirect, 1);
}

// Character keys: the index keeps the columns' bytes, the bounds compare as the statement compares texts.
TEST_F(SqlPlljIndex, CharacterKeyRanges) {
  ASSERT_NO_FATAL_FAILURE(writeindex(0, 1));
  const std::string sel = "select x.k, x.v, y.k, y.w from pjxlib.cx as x ";
  const char *const queries[] = {
      "inner join pjxlib.cy as y on x.k = y.k;",
      "left join pjxlib.cy as y on x.k = y.k;",
      "full join pjxlib.cy as y on x.k = y.k;",
      "inner join pjxlib.cy as y on x.k = y.k where x.k < 'c2';",
      "left join pjxlib.cy as y on x.k = y.k where x.k between 'c300' and 'c4';",
  };
  for (const char *q : queries) same(sel + q);
}

// GROUP BY and COUNT(*) under GRPSEL over a join the index method serves: the workers feed the group-by (or
// only count pairs) range by range; the rows equal the serial plan's and the merge method's group-by.
TEST_F(SqlPlljIndex, GroupByOverTheRangesGivesTheSerialRows) {
  auto grouped = [this](const std::string &text, const char *threads = "concurrency=4") {
    SCOPED_TRACE(text);
    std::string m;
    sess.mem->opts.optflags2 |= PGB_OPT_GRPSEL;
    reset("noplljoin plljmagic=0 no_plan");
    const std::vector<std::string> serial = rows(text, &m);
    EXPECT_EQ(m.find("sqxjpll"), std::string::npos) << m;
    reset(std::string("jtech_pref=merge plljoin plljmagic=200 _plan ") + threads);
    const std::vector<std::string> merged = rows(text, &m);
    EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
    EXPECT_TRUE(saw("Parallel Merge Join with Group By Method Selected")) << said();
    reset(std::string("plljmagic=0 ") + threads);
    const std::vector<std::string> ranged = rows(text, &m);
    EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
    EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
    EXPECT_TRUE(saw("Parallel Index Join with Group By Method Selected")) << said();
    EXPECT_FALSE(saw("stale")) << said();
    EXPECT_FALSE(serial.empty());
    EXPECT_EQ(merged, serial);
    EXPECT_EQ(ranged, serial);
    sess.mem->opts.optflags2 &= ~PGB_OPT_GRPSEL;
  };
  const char *const texts[] = {
      "select count(*) from pjxlib.ix as x inner join pjxlib.iy as y on x.k = y.k;",
      "select count(*) from pjxlib.ix as x left join pjxlib.iy as y on x.k = y.k;",
      "select count(*) from pjxlib.ix as x left join pjxlib.iy as y on x.k = y.k where y.w > 5 or x.v = 1;",
      "select x.v, count(*), sum(y.w), min(x.k), max(y.k), avg(y.w) from pjxlib.ix as x, pjxlib.iy as y "
      "where x.k = y.k group by x.v;",
      "select y.w, count(*), sum(x.v), n(x.k), nmiss(y.k) from pjxlib.ix as x left join pjxlib.iy as y "
      "on x.k = y.k where y.w > 3 or x.v = 0 group by y.w;",
      "select x.v, count(*), sum(y.w), std(y.w), var(x.v) from pjxlib.ix as x left join pjxlib.iy as y "
      "on x.k = y.k where y.w < 7 or x.k < 200 group by x.v;",
      "select x.v, count(*), sum(y.w) from pjxlib.ix as x, pjxlib.iy as y where x.k = y.k and x.k < 120 "
      "group by x.v;",
      "select y.w, count(*), max(x.k) from pjxlib.ix as x left join pjxlib.iy as y on x.k = y.k "
      "where x.k between 200 and 330 group by y.w having count(*) > 20;",
      "select x.v, count(distinct y.w), sum(distinct x.k) from pjxlib.ix as x, pjxlib.iy as y where x.k = y.k "
      "group by x.v;",
      "select x.v, y.w, count(*), sum(x.k) from pjxlib.ix as x full join pjxlib.iy as y on x.k = y.k "
      "group by x.v, y.w;",
      // The tables in the other order than the index names them.
      "select y.w, count(*), sum(x.v), nmiss(x.k) from pjxlib.iy as y left join pjxlib.ix as x on y.k = x.k "
      "where x.v > 2 or y.w < 3 group by y.w;",
      "select x.v, count(*), max(y.k) from pjxlib.iy as y, pjxlib.ix as x where y.k = x.k and y.k > 500 "
      "group by x.v;",
  };
  for (const char *t : texts) grouped(t);
  grouped(texts[0], "concurrency=1");
  grouped(texts[4], "concurrency=16");
  EXPECT_EQ(lastthreads, kRanges);
  grouped(texts[5], "concurrency=3");
  EXPECT_EQ(lastthreads, 3);
  // Fewer workers than asked for feed the group-by all the same; with none started the statement fails
  // with the join's status and the reader is not left waiting on the group rows.
  sess.mem->opts.optflags2 |= PGB_OPT_GRPSEL;
  reset("plljmagic=0 _plan concurrency=4");
  std::string m;
  const std::vector<std::string> all = rows(texts[4], &m);
  EXPECT_NE(m.find("sqxxpjn "), std::string::npos) << m;
  pllj_rngthrlimit.store(2);
  EXPECT_EQ(rows(texts[4], &m), all);
  EXPECT_TRUE(saw("Parallel Join: Could only create 2 of 4 Join threads")) << said();
  pllj_rngthrlimit.store(0);
  for (const char *t : {texts[0], texts[4]}) {
    hs_rc_t last = 0;
    EXPECT_TRUE(rows(t, &m, &last).empty()) << t;
    EXPECT_NE(last, 0) << t;
    EXPECT_NE(last, SQL_RC_EOD) << t;
    EXPECT_EQ(laststatus, hs_rc(0x8001000F)) << t;
    EXPECT_TRUE(saw("Parallel Join: Unable to start any Join threads")) << said();
  }
  pllj_rngthrlimit.store(-1);
  EXPECT_EQ(rows(texts[4], &m), all);
  sess.mem->opts.optflags2 &= ~PGB_OPT_GRPSEL;
  ASSERT_NO_FATAL_FAILURE(writeindex(0, 1));
  grouped("select count(*) from pjxlib.cx as x inner join pjxlib.cy as y on x.k = y.k;");
  grouped("select x.v, count(*), sum(y.w), min(y.k) from pjxlib.cx as x left join pjxlib.cy as y on x.k = y.k "
          "where y.w < 6 or x.v > 10 group by x.v;");
}

// An index whose stamps are not the tables' is stale: a note, and the merge method serves the join.
// PLLJMAGIC=200 takes the merge method without looking at the index.
TEST_F(SqlPlljIndex, StaleIndexAndTuningValueTakeTheMergeMethod) {
  const std::string text = "select x.k, y.w from pjxlib.ix as x left join pjxlib.iy as y on x.k = y.k;";
  reset("jtech_pref=merge plljoin concurrency=4 _plan");
  std::string m;
  const std::vector<std::string> good = rows(text, &m);
  EXPECT_TRUE(saw("Parallel Index Join Method Selected")) << said();
  ASSERT_NO_FATAL_FAILURE(writeindex(1000));
  const std::vector<std::string> stale = rows(text, &m);
  EXPECT_NE(m.find("sqxjpll "), std::string::npos) << m;
  EXPECT_TRUE(saw("Parallel Join Index is stale, needs rebuilding")) << said();
  EXPECT_TRUE(saw("Parallel Merge Join Method Selected")) << said();
  EXPECT_EQ(stale, good);
  ASSERT_NO_FATAL_FAILURE(writeindex(0));
  reset("plljmagic=200");
  const std::vector<std::string> magic = rows(text, &m);
  EXPECT_TRUE(saw("Parallel Merge Join Method Selected")) << said();
  EXPECT_FALSE(saw("stale")) << said();
  EXPECT_EQ(magic, good);
}

// A limit on worker threads: with two of four allowed the join runs on two with a note and gives every row;
// with none the statement fails with the join's status (the reader is not left waiting), and the next one
// runs normally.
TEST_F(SqlPlljIndex, ThreadLimitGivesFewerWorkersOrTheFailure) {
  const std::string text = "select x.k, x.v, y.k, y.w from pjxlib.ix as x full join pjxlib.iy as y on x.k = y.k;";
  reset("jtech_pref=merge plljoin concurrency=4 _plan");
  std::string m;
  const std::vector<std::string> all = rows(text, &m);
  EXPECT_TRUE(saw("Parallel Index Join Method Selected")) << said();
  EXPECT_GT(all.size(), 3000u);
  pllj_rngthrlimit.store(2);
  EXPECT_EQ(rows(text, &m), all);
  EXPECT_TRUE(saw("Parallel Join: Could only create 2 of 4 Join threads")) << said();
  pllj_rngthrlimit.store(0);
  hs_rc_t last = 0;
  const std::vector<std::string> none = rows(text, &m, &last);
  EXPECT_NE(last, 0);
  EXPECT_NE(last, SQL_RC_EOD);
  EXPECT_EQ(laststatus, hs_rc(0x8001000F));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(saw("Parallel Join: Unable to start any Join threads")) << said();
  pllj_rngthrlimit.store(-1);
  EXPECT_EQ(rows(text, &m), all);
}

// The setup: as many threads as asked for but no more than there are ranges; sort memory per table open
// SORTSIZE / (2 x threads), at least 32 MB; each table's range WHERE template over its key column.
TEST_F(SqlPlljIndex, SetupThreadsSortMemoryAndTemplates) {
  vorntest::Options opts;
  opts.dbl("SORTSIZE", 256.0 * 1024 * 1024);
  sql_tabref_t ref{};
  sql_sym_t key = keycol(&ref);
  double bounds[2] = {0, 1};
  std::vector<pllj_range_t> ranges(kRanges);
  for (pllj_range_t &r : ranges) {
    r.keylen = 8;
    r.word = 1;
    r.side0.w[0] = r.side1.w[0] = 1;
    for (uint8_t **k : {r.key0, r.key1})
      for (int e = 0; e < 2; ++e) k[e] = reinterpret_cast<uint8_t *>(&bounds[e]);
  }
  pllj_rng_t g{};
  g.count = kRanges;
  g.ranges = ranges.data();
  g.keytype = 1;
  g.keylen = 8;
  g.keysym[0] = g.keysym[1] = &key;
  pllj_state_t st{};
  st.ctx = sem.ctx;
  st.flags.store(PLLJ_INNER);
  st.rng = &g;
  struct Case {
    int32_t asked, threads;
    int64_t sortmem;
  };
  for (const Case &c : {Case{4, 4, 32 << 20}, Case{2, 2, 64 << 20}, Case{1, 1, 128 << 20}, Case{16, kRanges, 32 << 20}}) {
    ASSERT_EQ(PllRngInit(&st, c.asked), 0);
    EXPECT_EQ(st.threads, c.threads) << c.asked;
    EXPECT_EQ(st.sortmem, c.sortmem) << c.asked;
  }
  opts.dbl("SORTSIZE", 16.0 * 1024 * 1024);
  ASSERT_EQ(PllRngInit(&st, 4), 0);
  EXPECT_EQ(st.sortmem, 32 << 20);
  const pllj_rngtmpl_t &m = g.tmpl[1];
  ASSERT_NE(m.root, nullptr);
  EXPECT_EQ(m.root, m.in);  // no WHERE of the table's own
  EXPECT_EQ(m.in->code, SQL_IN);
  EXPECT_EQ(sqtchild(m.in, 0), m.name);
  EXPECT_EQ(m.name->name.seqno, 1);
  EXPECT_EQ(m.name->vtype, -8);
  EXPECT_EQ(sqtchild(m.in, 1), m.set);
  EXPECT_EQ(m.set->code, SQL_SET);
  EXPECT_EQ(sqtchild(m.set, 0), m.range);
  EXPECT_EQ(m.range->code, SQL_RANB);
  EXPECT_EQ(sqtchild(m.range, 0)->code, SQL_LITN);
  PllRngFree(&st);
}

// The range test against the range's keys 200 to 300 of a numeric key column: comparisons and IN lists of the
// key decided from the bounds, other columns undecided, AND and OR combined from their children.
TEST_F(SqlPlljIndex, RangeTestDecidesConditionsOnTheKeyFromTheRangesBounds) {
  sql_stmtctx_t *ctx = sem.ctx;
  sql_tabref_t ref{};
  sql_sym_t key = keycol(&ref);
  double bounds[2] = {200, 300};
  pllj_range_t r{};
  r.keylen = 8;
  r.word = 1;
  r.key1[0] = reinterpret_cast<uint8_t *>(&bounds[0]);
  r.key1[1] = reinterpret_cast<uint8_t *>(&bounds[1]);
  auto col = [&](int32_t seqno) {
    sql_node_t *n = sqtnew(ctx, SQL_NAME);
    n->name.object = &ref;
    n->name.seqno = seqno;
    return n;
  };
  auto lit = [&](double v) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->litn.value = v;
    return n;
  };
  auto op = [&](int16_t code, sql_node_t *a, sql_node_t *b) {
    sql_node_t *n = sqtnew(ctx, code);
    if (a != nullptr) sqtsetchild(ctx, n, 0, a);
    if (b != nullptr) sqtsetchild(ctx, n, 1, b);
    return n;
  };
  auto test = [&](const sql_node_t *n) {
    int32_t res = -1;
    EXPECT_EQ(PllRngTest(ctx, &key, n, &r, 1, &res), 0);
    return res;
  };
  EXPECT_EQ(test(op(SQL_CLT, col(1), lit(100))), 2);
  EXPECT_EQ(test(op(SQL_CGT, col(1), lit(100))), 1);
  EXPECT_EQ(test(op(SQL_CLT, col(1), lit(250))), 0);
  EXPECT_EQ(test(op(SQL_CEQ, col(1), lit(301))), 2);
  EXPECT_EQ(test(op(SQL_CLT, col(2), lit(100))), 0);  // another column
  EXPECT_EQ(test(op(SQL_IN, col(1), op(SQL_SET, lit(5), lit(7)))), 2);
  EXPECT_EQ(test(op(SQL_IN, col(1), op(SQL_SET, lit(5), lit(250)))), 0);
  const auto no = [&] { return op(SQL_CLT, col(1), lit(100)); };
  const auto yes = [&] { return op(SQL_CGE, col(1), lit(0)); };
  const auto maybe = [&] { return op(SQL_CLT, col(2), lit(1)); };
  EXPECT_EQ(test(op(SQL_LAND, maybe(), no())), 2);
  EXPECT_EQ(test(op(SQL_LAND, yes(), maybe())), 0);
  EXPECT_EQ(test(op(SQL_LAND, yes(), yes())), 1);
  EXPECT_EQ(test(op(SQL_LOR, maybe(), yes())), 1);
  EXPECT_EQ(test(op(SQL_LOR, no(), no())), 2);
  EXPECT_EQ(test(op(SQL_LOR, no(), maybe())), 0);
  EXPECT_EQ(test(op(SQL_LAND, nullptr, nullptr)), 1);
  sql_node_t *gap = op(SQL_LAND, yes(), nullptr);
  sqtsetchild(ctx, gap, 2, yes());
  int32_t res = 0;
  EXPECT_EQ(PllRngTest(ctx, &key, gap, &r, 1, &res), hs_rc(0x80000603));
}

}  // namespace
