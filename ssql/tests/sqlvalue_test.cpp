// Value utilities of the SQL layers: digits, the tolerant integer reader as a table of texts, translation,
// case-blind search and compares, blank-padded compare, time of day and today; the sort's row callbacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sqlsort.h"
#include "sqlvalue.h"

namespace {

TEST(SqlValue, ItoaWritesLastDigitsWithZeros) {
  char out[12];
  std::memset(out, 'x', sizeof out);
  sqlitoa(1042, 3, out);
  EXPECT_EQ(std::string(out, 4), "042x");
  sqlitoa(7, 5, out);
  EXPECT_EQ(std::string(out, 5), "00007");
  sqlitoa(INT32_MIN, 10, out);
  EXPECT_EQ(std::string(out, 10), "2147483648");
}

TEST(SqlValue, AtoiStatusesAndPositions) {
  struct Case {
    const char *text;
    int32_t len, flag, status, pos, value;
  } cases[] = {
      {"  -12a", -1, 1, SQLATOI_OK, 5, -12},
      {"  -12a", -1, 0, SQLATOI_NODIGIT, 2, 0},
      {"   ", -1, 0, SQLATOI_BLANK, 3, 0},
      {"", -1, 1, SQLATOI_BLANK, 0, 0},
      {nullptr, 5, 1, SQLATOI_BLANK, 0, 0},
      {"99999999999", -1, 0, SQLATOI_OVERFLOW, 11, 0},
      {"2147483647", -1, 0, SQLATOI_OK, 10, 2147483647},
      {"2147483648", -1, 0, SQLATOI_OVERFLOW, 10, 0},
      {"+ 7 ", -1, 1, SQLATOI_OK, 3, 7},
      {" - x", -1, 1, SQLATOI_NODIGIT, 3, 0},
      {"123456", 3, 0, SQLATOI_OK, 3, 123},  // the length bounds the read
      {"42", 0, 0, SQLATOI_BLANK, 0, 0},
      {"x1", -1, 0, SQLATOI_BLANK, 0, 0},
  };
  for (const Case &c : cases) {
    int32_t pos = -99, value = -99;
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(sqlatoi(c.text, c.len, c.flag, &pos, &value), c.status);
    EXPECT_EQ(pos, c.pos);
    EXPECT_EQ(value, c.value);
  }
}

TEST(SqlValue, XlatTranslatesInPlaceWithinLength) {
  uint8_t up[256];
  for (int i = 0; i < 256; ++i) up[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  char t[] = "abc\0def";
  sqlxlat(t, 7, up);
  EXPECT_EQ(std::memcmp(t, "ABC\0DEF", 7), 0);
  char u[] = "xyz";
  sqlxlat(u, -1, up);
  EXPECT_STREQ(u, "XYZ");
  char v[] = "xyz";
  sqlxlat(v, 0, up);
  sqlxlat(v, -5, up);
  EXPECT_STREQ(v, "xyz");
}

TEST(SqlValue, FindiIgnoresCase) {
  EXPECT_EQ(sqlfindi("abc:hello world", -1, "HELLO", -1), 4);
  EXPECT_EQ(sqlfindi("abc", -1, "", -1), 0);
  EXPECT_EQ(sqlfindi("abc", -1, "abcd", -1), -1);
  EXPECT_EQ(sqlfindi("aaab", 4, "AAB", 3), 1);
  EXPECT_EQ(sqlfindi("hello", 3, "llo", -1), -1);  // the text length bounds the search
}

TEST(SqlValue, NameqAndCmptxt) {
  EXPECT_EQ(sqlnameq("COALESCE", 8, "coalesce", 8), 1);
  EXPECT_EQ(sqlnameq("NULLIF", 6, "NULLIF  ", 8), 0);
  EXPECT_EQ(sqlnameq("NULLIF", 6, "NULLIG", 6), 0);
  EXPECT_EQ(sqlcmptxt("ABC", "ABC     ", 8), 0);
  EXPECT_EQ(sqlcmptxt("ABC  ", "ABC", 3), 0);
  EXPECT_LT(sqlcmptxt("AB", "ABC ", 4), 0);
  EXPECT_GT(sqlcmptxt("ABD", "ABC ", 4), 0);
  EXPECT_NE(sqlcmptxt("ABCD", "ABC", 3), 0);
  EXPECT_NE(sqlcmptxt("abc", "ABC", 3), 0);  // case counts
}

TEST(SqlValue, TimeOfDayAndTodayFollowLocalClock) {
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  const int32_t tod = sqltimeofday();
  const int32_t expect = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
  ASSERT_GE(tod, 0);
  ASSERT_LT(tod, 86400);
  // The two clocks are read a moment apart; allow a few seconds and the wrap at midnight.
  const int32_t d = (tod - expect + 86400) % 86400;
  EXPECT_TRUE(d <= 5 || d >= 86395) << tod << " vs " << expect;
  // Days from 1960-01-01 to the local date by the civil calendar.
  std::tm base{};
  base.tm_year = 60;
  base.tm_mon = 0;
  base.tm_mday = 1;
  std::tm today{};
  today.tm_year = lt.tm_year;
  today.tm_mon = lt.tm_mon;
  today.tm_mday = lt.tm_mday;
  const int64_t days = (static_cast<int64_t>(timegm(&today)) - timegm(&base)) / 86400;
  const int32_t got = sqltoday();
  EXPECT_TRUE(got == days || (tod < 5 && got == days + 1)) << got << " vs " << days;
}

// The sort's row callbacks over an in-memory source and sink.
struct SortRows {
  std::vector<std::string> in;  // rows to feed (key + data)
  size_t next = 0;
  hs_rc_t failat = 0;  // feed answer after all rows
  std::vector<std::string> out;
  size_t rowlen = 0;
  hs_rc_t takeanswer = 0;
  size_t stopafter = SIZE_MAX;
};

hs_rc_t fillrow(void *user, void *row) {
  auto *s = static_cast<SortRows *>(user);
  if (s->next == s->in.size()) return s->failat;
  std::memcpy(row, s->in[s->next++].data(), s->rowlen);
  return 0;
}

hs_rc_t takerow(void *user, const void *row) {
  auto *s = static_cast<SortRows *>(user);
  s->out.emplace_back(static_cast<const char *>(row), s->rowlen);
  return s->out.size() >= s->stopafter ? s->takeanswer : 0;
}

struct Batches {
  std::vector<std::string> rows;  // each batch is rows joined
  size_t next = 0;
  hs_rc_t fail = 0;
};
Batches *g_batches = nullptr;

hs_rc_t pullbatch(void **entries, int64_t *count, sor_dlv_t *) {
  Batches *b = g_batches;
  if (b->next == b->rows.size()) {
    *count = 0;
    return b->fail;
  }
  std::string &r = b->rows[b->next++];
  *entries = r.data();
  *count = static_cast<int64_t>(r.size() / 4);
  return 0;
}

TEST(SqlSort, InFillsRowsAndReportsTheEnd) {
  SortRows s;
  s.rowlen = 4;
  s.in = {"k1d1", "k2d2", "k3d3"};
  s.failat = 65537;
  sqlsort_rq_t rq;
  rq.keylen = 2;
  rq.datalen = 2;
  rq.user = &s;
  rq.fill = fillrow;
  char area[64];
  int32_t n = 2;
  EXPECT_EQ(sqlsortin(area, &n, &rq), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string(area, 8), "k1d1k2d2");
  n = 5;
  EXPECT_EQ(sqlsortin(area, &n, &rq), 0);  // one row, then the end: the row counts
  EXPECT_EQ(n, 1);
  EXPECT_EQ(std::string(area, 4), "k3d3");
  n = 5;
  EXPECT_EQ(sqlsortin(area, &n, &rq), 1);  // nothing but the end
  EXPECT_EQ(n, 0);
  s.failat = 77;
  n = 5;
  EXPECT_EQ(sqlsortin(area, &n, &rq), 77);
  EXPECT_EQ(n, 0);
  s.in.push_back("k4d4");
  s.failat = -5;
  n = 5;
  EXPECT_EQ(sqlsortin(area, &n, &rq), -5);  // a failure discards what was filled
  EXPECT_EQ(n, 0);
}

TEST(SqlSort, OutDropsRepeatedKeysAcrossBatches) {
  Batches b;
  b.rows = {"AAd1AAd2ABd3", "ABd4ACd5", "ACd6BAd7"};
  g_batches = &b;
  SortRows s;
  s.rowlen = 4;
  uint8_t prev[2] = {'A', 'A'};  // already equal to the first key: the first row must still come
  sqlsort_rq_t rq;
  rq.keylen = 2;
  rq.datalen = 2;
  rq.nodup = 1;
  rq.prevkey = prev;
  rq.user = &s;
  rq.take = takerow;
  EXPECT_EQ(sqlsortout(pullbatch, nullptr, &rq), 0);
  EXPECT_EQ(s.out, (std::vector<std::string>{"AAd1", "ABd3", "ACd5", "BAd7"}));

  // Without dropping every row comes; a take answer and a pull failure end the delivery.
  Batches c;
  c.rows = {"AAd1AAd2", "AAd3"};
  c.fail = -9;
  g_batches = &c;
  SortRows t;
  t.rowlen = 4;
  rq.nodup = 0;
  rq.user = &t;
  EXPECT_EQ(sqlsortout(pullbatch, nullptr, &rq), -9);
  EXPECT_EQ(t.out.size(), 3u);
  c.next = 0;
  t.out.clear();
  t.stopafter = 2;
  t.takeanswer = 4;
  EXPECT_EQ(sqlsortout(pullbatch, nullptr, &rq), 4);
  EXPECT_EQ(t.out.size(), 2u);
  g_batches = nullptr;
}

}  // namespace
