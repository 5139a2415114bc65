// Tests of the Kerberos tickets of Hadoop domains: the date-time distance, the klist reading and the renewal
// wait as tables, and with real realms (a scratch KDC, the real kinit and klist started by the code under
// test): tickets shared per keytab, user and realm, the cache names, times read back, the renewable
// threshold, short tickets renewed by the thread, and a stopped KDC that gets a bounded number of kinit runs.
#include "hpsticket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hpsgcb.h"
#include "hpslibnm.h"
#include "hpstest.h"
#include "hsglobal.h"
#include "hsmem.h"
#include "hsthread.h"
#include "krbrealm.h"

namespace {

using hpstest::slurp;

struct DT {
  int32_t v[6];
};

TEST(HpsTicket, TimeDiffTable) {
  struct Case {
    DT a, b;
    uint32_t want;
  } cases[] = {
      {{2024, 2, 28, 12, 0, 0}, {2024, 3, 1, 12, 0, 0}, 172800},      // leap day counted
      {{2023, 2, 28, 12, 0, 0}, {2023, 3, 1, 12, 0, 0}, 86400},       // no leap day
      {{2023, 12, 31, 23, 59, 59}, {2024, 1, 1, 0, 0, 0}, 1},         // across a year end
      {{2024, 1, 1, 0, 0, 0}, {2023, 12, 31, 23, 59, 59}, 1},         // either order
      {{1900, 2, 28, 0, 0, 0}, {1900, 3, 1, 0, 0, 0}, 86400},         // 1900: divisible by 100, not leap
      {{2000, 2, 28, 0, 0, 0}, {2000, 3, 1, 0, 0, 0}, 172800},        // 2000: divisible by 400, leap
      {{2025, 12, 31, 10, 0, 0}, {2025, 12, 31, 10, 15, 0}, 900},
      {{2025, 12, 31, 10, 0, 0}, {2025, 12, 31, 10, 15, 1}, 901},
      {{2025, 4, 30, 0, 0, 0}, {2025, 5, 1, 0, 0, 0}, 86400},         // a 30-day month
      {{2025, 1, 1, 0, 0, 0}, {2026, 1, 1, 0, 0, 0}, 365u * 86400},
      {{2024, 1, 1, 0, 0, 0}, {2025, 1, 1, 0, 0, 0}, 366u * 86400},
      {{2025, 6, 1, 8, 30, 0}, {2025, 6, 1, 8, 30, 0}, 0},
      {{2000, 1, 1, 0, 0, 0}, {2200, 1, 1, 0, 0, 0}, 0xFFFFFFFFu},    // beyond 32 bits: the largest value
      {{0, 0, 0, 0, 0, 0}, {2026, 12, 17, 0, 0, 0}, 0xFFFFFFFFu},     // a time never read
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hpstimediff(c.a.v, c.b.v), c.want) << c.a.v[0] << "-" << c.a.v[1] << "-" << c.a.v[2] << " vs "
                                                 << c.b.v[0] << "-" << c.b.v[1] << "-" << c.b.v[2];
  }
}

TEST(HpsTicket, KlistParseTable) {
  const std::string head = "Ticket cache: FILE:/x\nDefault principal: svc@EXAMPLE.COM\n\n"
                           "Valid starting     Expires            Service principal\n";
  struct Case {
    const char *name;
    std::string text;
    DT before_exp, before_ren;
    int32_t before_renewable;
    DT want_exp, want_ren;
    int32_t want_renewable;
  } cases[] = {
      {"expiry and renew-until", head + "12/31/25 13:00:00  12/31/25 23:00:00  krbtgt/EXAMPLE.COM@EXAMPLE.COM\n"
                                        "\trenew until 01/07/26 13:00:00\n",
       {}, {}, 0, {2025, 12, 31, 23, 0, 0}, {2026, 1, 7, 13, 0, 0}, 1},
      {"900 seconds is not renewable", head + "01/02/26 09:00:00  01/02/26 10:00:00  krbtgt/E@E\n"
                                              "\trenew until 01/02/26 10:15:00\n",
       {}, {}, 0, {2026, 1, 2, 10, 0, 0}, {2026, 1, 2, 10, 15, 0}, 0},
      {"901 seconds is", head + "01/02/26 09:00:00  01/02/26 10:00:00  krbtgt/E@E\n\trenew until 01/02/26 10:15:01\n",
       {}, {}, 0, {2026, 1, 2, 10, 0, 0}, {2026, 1, 2, 10, 15, 1}, 1},
      {"the flag is never cleared", head + "01/02/26 09:00:00  01/02/26 10:00:00  krbtgt/E@E\n"
                                           "\trenew until 01/02/26 10:00:00\n",
       {}, {}, 1, {2026, 1, 2, 10, 0, 0}, {2026, 1, 2, 10, 0, 0}, 1},
      {"no krbtgt: nothing changes", head + "01/02/26 09:00:00  01/02/26 10:00:00  host/a@E\n"
                                            "\trenew until 01/09/26 10:00:00\n",
       {{2025, 1, 1, 1, 1, 1}}, {{2025, 2, 2, 2, 2, 2}}, 0, {2025, 1, 1, 1, 1, 1}, {2025, 2, 2, 2, 2, 2}, 0},
      {"no renew-until keeps the old one", head + "01/02/26 09:00:00  01/02/26 10:00:00  krbtgt/E@E\n",
       {}, {{2026, 1, 3, 0, 0, 0}}, 0, {2026, 1, 2, 10, 0, 0}, {2026, 1, 3, 0, 0, 0}, 1},
      {"no renew-until ever read: not renewable", head + "01/02/26 09:00:00  01/02/26 10:00:00  krbtgt/E@E\n",
       {}, {}, 0, {2026, 1, 2, 10, 0, 0}, {}, 0},
      {"krbtgt too near the start", "1/2/26 krbtgt/E@E\n\trenew until 01/09/26 10:00:00\n",
       {}, {}, 0, {}, {}, 0},
      {"renew-until cut short", head + "01/02/26 09:00:00  01/02/26 10:00:00  krbtgt/E@E\n\trenew until 01/09/26 10:0",
       {}, {}, 0, {2026, 1, 2, 10, 0, 0}, {}, 0},
  };
  for (const Case &c : cases) {
    hps_ticket_t t{};
    std::memcpy(t.expires, c.before_exp.v, sizeof t.expires);
    std::memcpy(t.renew_until, c.before_ren.v, sizeof t.renew_until);
    t.renewable = c.before_renewable;
    hpsklistparse(&t, c.text.data(), static_cast<int32_t>(c.text.size()));
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(t.expires[i], c.want_exp.v[i]) << c.name << " expires[" << i << "]";
      EXPECT_EQ(t.renew_until[i], c.want_ren.v[i]) << c.name << " renew_until[" << i << "]";
    }
    EXPECT_EQ(t.renewable, c.want_renewable) << c.name;
  }
}

// A date-time `s` seconds after `base` (no month ends crossed in the table's cases).
DT plus(const DT &base, int s) {
  DT d = base;
  int total = d.v[3] * 3600 + d.v[4] * 60 + d.v[5] + s;
  d.v[3] = total / 3600;
  d.v[4] = total / 60 % 60;
  d.v[5] = total % 60;
  return d;
}

TEST(HpsTicket, RenewWaitTable) {
  const DT now{{2026, 3, 10, 12, 0, 0}};
  const int64_t mono = 5000;
  struct T {
    int expires_in;  // seconds from now; INT32_MIN: never read
    int64_t pause_until;
  };
  struct Case {
    const char *name;
    std::vector<T> tickets;
    uint32_t want;
  } cases[] = {
      {"an hour away: wait all but 300", {{3600, 0}}, 3300},
      {"200 seconds away: at once", {{200, 0}}, 0},
      {"300 seconds away: at once", {{300, 0}}, 0},
      {"past by a second: due now", {{-1, 0}}, 0},
      {"past by hours: due now, not later", {{-7200, 0}}, 0},
      {"never read: due now", {{INT32_MIN, 0}}, 0},
      {"the nearest of several", {{7200, 0}, {1000, 0}, {3600, 0}}, 700},
      {"past after a failure: the pause", {{-10, mono + 60}}, 60},
      {"a pause ending before the deadline: the deadline", {{1000, mono + 60}}, 700},
      {"a pause over: due now", {{-10, mono - 1}}, 0},
      {"a paused ticket and a due one", {{-10, mono + 60}, {250, 0}}, 0},
  };
  for (const Case &c : cases) {
    std::vector<hps_ticket_t> list(c.tickets.size());
    for (size_t i = 0; i < list.size(); ++i) {
      list[i] = hps_ticket_t{};
      if (c.tickets[i].expires_in != INT32_MIN) {
        DT e = plus(now, c.tickets[i].expires_in);
        std::memcpy(list[i].expires, e.v, sizeof e.v);
      }
      list[i].pause_until = c.tickets[i].pause_until;
      list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    EXPECT_EQ(hpstktwait(list.data(), now.v, mono), c.want) << c.name;
  }
}

// The margin is the setting's: with VORN_TKT_EARLY at 10 a ticket an hour away waits all but 10 seconds, and
// one 200 seconds away is no longer due at once.
TEST(HpsTicket, RenewWaitFollowsTheMarginSetting) {
  const DT now{{2026, 3, 10, 12, 0, 0}};
  const uint32_t was = hps_tktearly.load();
  hps_tktearly.store(10);
  struct Case {
    int expires_in;
    int64_t pause_until;
    uint32_t want;
  } cases[] = {{3600, 0, 3590}, {200, 0, 190}, {10, 0, 0}, {5, 0, 0}, {200, 5000 + 600, 600}};
  for (const Case &c : cases) {
    hps_ticket_t t{};
    DT e = plus(now, c.expires_in);
    std::memcpy(t.expires, e.v, sizeof e.v);
    t.pause_until = c.pause_until;
    EXPECT_EQ(hpstktwait(&t, now.v, 5000), c.want) << "expires in " << c.expires_in;
  }
  hps_tktearly.store(was);
}

// The wall clock in whole seconds as clock_gettime gives it: time() may read a coarser clock that lags it by a
// tick, so a reading taken after the routines could show an earlier second than they did.
time_t wallnow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(HpsTicket, NowDateAndTime) {
  time_t before = wallnow();
  int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0;
  double sec = -1;
  ASSERT_EQ(hpsnowdate(&month, &day, &year), 0);
  ASSERT_EQ(hpsnowtime(&hour, &minute, &sec), 0);
  time_t after = wallnow();
  tm lb{}, la{};
  localtime_r(&before, &lb);
  localtime_r(&after, &la);
  int32_t b[6] = {lb.tm_year + 1900, lb.tm_mon + 1, lb.tm_mday, lb.tm_hour, lb.tm_min, lb.tm_sec};
  int32_t a[6] = {la.tm_year + 1900, la.tm_mon + 1, la.tm_mday, la.tm_hour, la.tm_min, la.tm_sec};
  int32_t got[6] = {year, month, day, hour, minute, static_cast<int32_t>(sec)};
  // What the two routines read lies between the two readings of the C library.
  EXPECT_LE(hpstimediff(b, got) + hpstimediff(got, a), hpstimediff(b, a) + 1);
  EXPECT_GE(sec, 0.0);
  EXPECT_LT(sec, 61.0);
  // Whole milliseconds: seconds plus a thousandth count, so within rounding of a whole number.
  EXPECT_NEAR(sec * 1000, std::round(sec * 1000), 1e-6);
}

// ---- Real realms ------------------------------------------------------------------------------------------

std::string osuser() {
  passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

char *copytext(const std::string &s, int32_t *len) {
  auto *t = static_cast<char *>(hsmalloc(s.size() + 1));
  std::memcpy(t, s.c_str(), s.size() + 1);
  *len = static_cast<int32_t>(s.size());
  return t;
}

// A Hadoop libname record; empty texts are absent.
hps_libname_t *domain(hps_libname_t *next, const std::string &name, const std::string &keytab,
                      const std::string &user, const std::string &realm, int kerberos = 1, int hadoop = 1) {
  // Kept to the end of the process like the control blocks that hold them (a vector on the heap: a static
  // one would be destroyed before the leak check looks).
  static auto *keep = new std::vector<hps_libname_t *>;
  auto *r = static_cast<hps_libname_t *>(hscalloc(1, sizeof(hps_libname_t)));
  keep->push_back(r);
  std::snprintf(r->libname, sizeof r->libname, "%s", name.c_str());
  r->hadoop = hadoop;
  r->kerberos = kerberos;
  if (!keytab.empty()) r->hadoopkeytab = copytext(keytab, &r->hadoopkeytab_len);
  if (!user.empty()) r->hadoopuser = copytext(user, &r->hadoopuser_len);
  if (!realm.empty()) r->hadooprealm = copytext(realm, &r->hadooprealm_len);
  r->next = next;
  return r;
}

// A control block for the ticket routines. The renewal thread it may start runs until the process ends,
// so the block is never freed.
std::vector<hps_gcb_t *> &gcbs() {
  static auto *keep = new std::vector<hps_gcb_t *>;
  return *keep;
}

hps_gcb_t *newgcb(const std::string &logdir) {
  auto *g = new hps_gcb_t;
  g->logdir = logdir;
  gcbs().push_back(g);
  return g;
}

// Empties the ticket lists of the control blocks made so far: their renewal threads (which never end) then
// have nothing to run kinit for, and a test that follows in the same process sees only its own tickets' lines.
void retiregcbs() {
  static auto *retired = new std::vector<void *>;  // the lists stay reachable, as the control blocks do
  for (hps_gcb_t *g : gcbs()) {
    if (g->tktlock == nullptr) continue;
    hslock(&g->tktlock);
    if (g->tickets != nullptr) retired->push_back(g->tickets);
    g->tickets = nullptr;
    hsunlock(&g->tktlock);
  }
}

std::vector<hps_ticket_t *> tickets(hps_gcb_t *g) {
  std::vector<hps_ticket_t *> v;
  if (g->tktlock == nullptr) return v;
  hslock(&g->tktlock);
  for (auto *t = static_cast<hps_ticket_t *>(g->tickets); t != nullptr; t = t->next) v.push_back(t);
  hsunlock(&g->tktlock);
  return v;
}

// The expiry and renew-until texts of the krbtgt entry that klist prints for a cache, read by words: the
// entry's line is "<start date> <start time> <expiry date> <expiry time> krbtgt/...", the next line
// "renew until <date> <time>".
bool klisttimes(krbtest::Realm &realm, const std::string &cache, std::string *exp, std::string *ren) {
  std::string out;
  if (realm.run({krbtest::tool("klist"), "-c", cache}, &out) != 0) return false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string d1, t1, d2, t2, principal;
    if (!(words >> d1 >> t1 >> d2 >> t2 >> principal) || principal.rfind("krbtgt/", 0) != 0) continue;
    *exp = d2 + " " + t2;
    std::string next, renew, until, d3, t3;
    if (!std::getline(lines, next)) return false;
    std::istringstream w2(next);
    if (!(w2 >> renew >> until >> d3 >> t3) || renew != "renew" || until != "until") return false;
    *ren = d3 + " " + t3;
    return true;
  }
  return false;
}

std::string fmt(const int32_t t[6]) {
  char b[32];
  std::snprintf(b, sizeof b, "%02d/%02d/%02d %02d:%02d:%02d", t[1], t[2], t[0] % 100, t[3], t[4], t[5]);
  return b;
}

// Standard output (where log lines go) sent to a file for the life of the object.
struct LogCapture {
  std::string path;
  int saved = -1;
  explicit LogCapture(const std::string &p) : path(p) {
    std::fflush(stdout);
    saved = ::dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~LogCapture() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  std::string text() {
    std::fflush(stdout);
    return slurp(path);
  }
};

size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class RealRealm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!krbtest::available()) GTEST_SKIP() << "the Kerberos KDC and tools are not installed";
    ASSERT_EQ(hsgblinit(), 0);
    dir = hpstest::scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("LC_ALL", "C", 1);  // the test's own klist prints as the supervisor's does
  }
  // The renewal thread's margin and retry pause, shortened by a test that watches the thread's rounds (a
  // ticket of 305 seconds with a margin of 302 is due about 3 seconds after it was obtained); the usual values
  // come back afterwards, for the tests that follow in the same process.
  void quickrounds(uint32_t early, uint32_t retry) {
    hps_tktearly.store(early);
    hps_tktretry.store(retry);
  }
  void TearDown() override {
    retiregcbs();
    hps_tktearly.store(HPS_TKT_EARLY);
    hps_tktretry.store(HPS_TKT_RETRY);
  }
  std::string dir;
};

TEST_F(RealRealm, TicketsPerKeytabUserAndRealm) {
  krbtest::Options o;
  o.realms = {"EXAMPLE.COM", "OTHER.TEST"};
  krbtest::Realm realm(dir + "/realm", o);
  ASSERT_TRUE(realm.ok()) << realm.error();
  realm.exportenv();
  const std::string keytab = dir + "/hadoop.keytab", me = osuser();
  ASSERT_FALSE(me.empty());
  for (const std::string &r : o.realms)
    for (const std::string &p : {std::string("svc"), me}) {
      ASSERT_TRUE(realm.addprinc(p, r)) << realm.error();
      ASSERT_TRUE(realm.ktadd(keytab, p, r)) << realm.error();
    }
  const std::string logdir = dir + "/log";
  std::filesystem::create_directories(logdir);
  hps_gcb_t *g = newgcb(logdir);
  hps_libname_t *list = nullptr;
  list = domain(list, "H1", keytab, "svc", "EXAMPLE.COM");
  list = domain(list, "H2", keytab, "svc", "EXAMPLE.COM");    // shares H1's ticket
  list = domain(list, "H3", keytab, "svc", "OTHER.TEST");   // another realm, another ticket
  list = domain(list, "H4", keytab, "", "EXAMPLE.COM");       // the operating-system user
  list = domain(list, "H5", keytab, "svc", "");             // the default realm
  list = domain(list, "H6", keytab, "nobody", "EXAMPLE.COM"); // not in the keytab: dropped
  list = domain(list, "H7", keytab, "other", "EXAMPLE.COM", 0);     // Kerberos off
  list = domain(list, "H8", keytab, "other2", "EXAMPLE.COM", 1, 0); // not Hadoop
  g->libnames = list;
  std::string log;
  {
    LogCapture cap(dir + "/log.txt");
    hpsaddtickets(g);
    log = cap.text();
  }
  EXPECT_NE(log.find("Error: could not get Kerberos ticket. keytab=" + keytab + " user=nobody realm=EXAMPLE.COM"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "Error: could not get Kerberos ticket."), 1u) << log;
  EXPECT_NE(log.find("kinit: "), std::string::npos) << "kinit's own text is copied to the log: " << log;

  struct Want {
    std::string user, realm, cache;
  } wants[] = {
      {"svc", "EXAMPLE.COM", logdir + "/krb5cc_svc_EXAMPLE_COM"},
      {"svc", "OTHER.TEST", logdir + "/krb5cc_svc_OTHER_TEST"},
      {"", "EXAMPLE.COM", logdir + "/krb5cc_" + me + "_EXAMPLE_COM"},
      {"svc", "", logdir + "/krb5cc_svc_defaultrealm"},
  };
  auto list_now = tickets(g);
  ASSERT_EQ(list_now.size(), 4u);
  EXPECT_EQ(g->tktthread, 1);
  for (const Want &w : wants) {
    const hps_ticket_t *found = nullptr;
    for (auto *t : list_now)
      if (std::string(t->cache, static_cast<size_t>(t->cache_len)) == w.cache) found = t;
    ASSERT_NE(found, nullptr) << w.cache;
    EXPECT_EQ(found->user != nullptr ? std::string(found->user) : "", w.user) << w.cache;
    EXPECT_EQ(found->realm != nullptr ? std::string(found->realm) : "", w.realm) << w.cache;
    EXPECT_EQ(found->got_ticket, 1) << w.cache;
    EXPECT_EQ(found->renewable, 1) << w.cache;
    std::string exp, ren;
    ASSERT_TRUE(klisttimes(realm, w.cache, &exp, &ren)) << w.cache;
    EXPECT_EQ(fmt(found->expires), exp) << w.cache;
    EXPECT_EQ(fmt(found->renew_until), ren) << w.cache;
    EXPECT_GE(found->expires[0], 2000) << w.cache;
  }

  // A second refresh over the same domains adds nothing and runs no kinit.
  {
    LogCapture cap(dir + "/log2.txt");
    g->libnames = domain(nullptr, "H9", keytab, "svc", "OTHER.TEST");
    hpsaddtickets(g);
    EXPECT_EQ(cap.text().find("kinit"), std::string::npos);
  }
  EXPECT_EQ(tickets(g).size(), 4u);
}

TEST_F(RealRealm, RenewableThreshold) {
  struct Case {
    int extra;  // renewable lifetime beyond the ticket lifetime, seconds
    int32_t want;
  } cases[] = {{600, 0}, {1800, 1}};
  for (const Case &c : cases) {
    krbtest::Options o;
    o.ticket_life = 3600;
    o.renew_life = 3600 + c.extra;
    std::string sub = dir + "/r" + std::to_string(c.extra);
    krbtest::Realm realm(sub + "/realm", o);
    ASSERT_TRUE(realm.ok()) << realm.error();
    realm.exportenv();
    ASSERT_TRUE(realm.addprinc("svc", o.realms[0])) << realm.error();
    ASSERT_TRUE(realm.ktadd(sub + "/k.keytab", "svc", o.realms[0])) << realm.error();
    hps_gcb_t *g = newgcb(sub);
    g->libnames = domain(nullptr, "H", sub + "/k.keytab", "svc", o.realms[0]);
    LogCapture cap(sub + "/log.txt");
    hpsaddtickets(g);
    auto v = tickets(g);
    ASSERT_EQ(v.size(), 1u) << cap.text();
    uint32_t d = hpstimediff(v[0]->expires, v[0]->renew_until);
    EXPECT_NEAR(static_cast<double>(d), c.extra, 2.0);
    EXPECT_EQ(v[0]->renewable, c.want) << "renew-until " << d << " seconds after expiry";
  }
}

// Waits (bounded) until the ticket's expiry is later than `than`: the expiry then.
DT laterexpiry(hps_gcb_t *g, const DT &than, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  DT now{};
  for (;;) {
    hslock(&g->tktlock);
    std::memcpy(now.v, static_cast<hps_ticket_t *>(g->tickets)->expires, sizeof now.v);
    hsunlock(&g->tktlock);
    if (std::memcmp(now.v, than.v, sizeof now.v) != 0 || std::chrono::steady_clock::now() > end) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TEST_F(RealRealm, ShortTicketsRenewedByTheThread) {
  quickrounds(302, 3);
  krbtest::Options o;
  o.ticket_life = 305;  // renewed about 3 seconds after it was obtained
  o.renew_life = 86400;
  krbtest::Realm realm(dir + "/realm", o);
  ASSERT_TRUE(realm.ok()) << realm.error();
  realm.exportenv();
  ASSERT_TRUE(realm.addprinc("svc", o.realms[0])) << realm.error();
  ASSERT_TRUE(realm.ktadd(dir + "/k.keytab", "svc", o.realms[0])) << realm.error();
  hps_gcb_t *g = newgcb(dir);
  g->libnames = domain(nullptr, "H", dir + "/k.keytab", "svc", o.realms[0]);
  LogCapture cap(dir + "/log.txt");
  hpsaddtickets(g);
  auto v = tickets(g);
  ASSERT_EQ(v.size(), 1u) << cap.text();
  EXPECT_EQ(v[0]->renewable, 1);
  DT first{};
  std::memcpy(first.v, v[0]->expires, sizeof first.v);

  DT second = laterexpiry(g, first, 120);
  EXPECT_TRUE(std::lexicographical_compare(first.v, first.v + 6, second.v, second.v + 6))
      << fmt(first.v) << " then " << fmt(second.v);
  // What the thread read back is what klist shows for the renewed cache (read under the ticket lock, so the
  // thread is not renewing meanwhile), and no failure was logged.
  std::string exp, ren;
  hslock(&g->tktlock);
  DT now{};
  std::memcpy(now.v, static_cast<hps_ticket_t *>(g->tickets)->expires, sizeof now.v);
  bool read = klisttimes(realm, dir + "/krb5cc_svc_VORN_TEST", &exp, &ren);
  hsunlock(&g->tktlock);
  ASSERT_TRUE(read);
  EXPECT_EQ(fmt(now.v), exp);
  EXPECT_EQ(cap.text().find("Error:"), std::string::npos) << cap.text();
}

TEST_F(RealRealm, StoppedKdcGivesBoundedKinitRuns) {
  const uint32_t retry = 3;
  quickrounds(302, retry);
  krbtest::Options o;
  o.ticket_life = 305;  // the thread's first round comes about 3 seconds after the ticket was obtained
  o.renew_life = 86400;
  krbtest::Realm realm(dir + "/realm", o);
  ASSERT_TRUE(realm.ok()) << realm.error();
  realm.exportenv();
  ASSERT_TRUE(realm.addprinc("svc", o.realms[0])) << realm.error();
  ASSERT_TRUE(realm.ktadd(dir + "/k.keytab", "svc", o.realms[0])) << realm.error();
  hps_gcb_t *g = newgcb(dir);
  g->libnames = domain(nullptr, "H", dir + "/k.keytab", "svc", o.realms[0]);
  LogCapture cap(dir + "/log.txt");
  hpsaddtickets(g);
  ASSERT_EQ(tickets(g).size(), 1u) << cap.text();
  DT first{};
  std::memcpy(first.v, tickets(g)[0]->expires, sizeof first.v);
  realm.stop();

  // The thread's first round fails: kinit -R, then a fresh kinit, then the renewal line.
  const std::string renewline = "Error: could not renew Kerberos ticket. keytab=" + dir +
                                "/k.keytab user=svc realm=VORN.TEST";
  std::string log = hpstest::waitfor([&] { return cap.text(); }, renewline, 120);
  const auto round1 = std::chrono::steady_clock::now();
  ASSERT_NE(log.find(renewline), std::string::npos) << log;
  size_t get = log.find("Error: could not get Kerberos ticket. keytab=" + dir + "/k.keytab user=svc realm=VORN.TEST");
  EXPECT_NE(get, std::string::npos);
  EXPECT_LT(get, log.find(renewline)) << "the obtain line comes first";

  // The thread pauses for the retry interval instead of running kinit again at once (the pause is counted in
  // whole seconds, so it may come up to a second short), then tries again: one round's worth of kinit runs
  // (two) each time.
  auto end = round1 + std::chrono::seconds(60);
  for (;;) {
    log = cap.text();
    if (count(log, "Error: could not renew Kerberos ticket.") >= 2 || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - round1).count();
  ASSERT_EQ(count(log, "Error: could not renew Kerberos ticket."), 2u) << log;
  EXPECT_GE(gap, retry - 1.2) << "the second round came " << gap << " s after the first";
  EXPECT_EQ(count(log, "Error: could not get Kerberos ticket."), 2u) << log;
  EXPECT_EQ(count(log, "kinit: "), 4u) << log;
  // The ticket stays with its old times.
  auto v = tickets(g);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(std::memcmp(v[0]->expires, first.v, sizeof first.v), 0);
  EXPECT_EQ(v[0]->got_ticket, 1);
}

}  // namespace
