// Kerberos tickets of the supervisor's Hadoop domains: running kinit and klist through the launch service
// (each word its own argument, no shell, LC_ALL=C so that klist prints MM/DD/YY HH:MM:SS), reading klist's
// times, adding tickets during a libname refresh, the renewal thread, and the clock helpers.
#include "hpsticket.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "hpsgcb.h"
#include "hpslibnm.h"
#include "hpslog.h"
#include "hsels.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsrc.h"
#include "hsthread.h"
#include "qvboot.h"

std::atomic<uint32_t> hps_tktearly{static_cast<uint32_t>(hpsenvnum("VORN_TKT_EARLY", HPS_TKT_EARLY, 86400))};
std::atomic<uint32_t> hps_tktretry{[] {
  const long n = hpsenvnum("VORN_TKT_RETRY", HPS_TKT_RETRY, 86400);
  return static_cast<uint32_t>(n > 0 ? n : HPS_TKT_RETRY);
}()};

namespace {

constexpr size_t kOutMax = 2048;  // output read from a Kerberos program

// The completion object of one program run: the posted exit status.
struct hps_tktdone_t {
  std::mutex m;
  std::condition_variable cv;
  bool posted = false;
  int status = 0;
};

int64_t monosec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

// The program's path: the kernel's lookup (the installation's setting), else the bare name, which the
// launch service searches along PATH.
std::string progpath(const char *name) {
  std::u16string n16(name, name + std::strlen(name));
  char16_t out[2048];
  size_t len = 2048;
  if (qvlookup(n16.data(), n16.size(), out, &len, 0x228) == 0 && len > 0 && len <= 2048) {
    std::string p;
    for (size_t i = 0; i < len && out[i] != 0; ++i) {
      if (out[i] > 0x7F) return name;
      p.push_back(static_cast<char>(out[i]));
    }
    if (!p.empty()) return p;
  }
  return name;
}

// Runs a Kerberos program with its argument words: its exit status (511 when unreadable), 2 when the
// completion object cannot be made, or the launch status. At most 2048 bytes of its output (standard
// output and error) go to *out; the rest is read and dropped so that the program never blocks on it.
int runkrb(const char *program, const std::vector<std::string> &words, std::string *out) {
  auto *done = new (std::nothrow) hps_tktdone_t;
  if (done == nullptr) return 2;
  std::string path = progpath(program);
  std::vector<const char *> argv{path.c_str()};
  for (const std::string &w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const qv_elsenv_t env[] = {{"LC_ALL", "C"}};
  qv_elslaunch_t r{path.c_str(), argv.data(), nullptr, 0, env, 1, QVELS_CAPTURE | QVELS_CAPERR};
  qv_proc_t *proc = nullptr;
  hs_rc_t rc = hslaunch(&r, &proc);
  if (rc != 0 || proc == nullptr) {
    delete done;
    return rc != 0 ? static_cast<int>(rc) : 1;
  }
  out->clear();
  char buf[1024];
  size_t got = 0;
  while (hsprocread(proc, buf, sizeof buf, &got) == 0 && got > 0) {
    if (out->size() < kOutMax) out->append(buf, std::min(got, kOutMax - out->size()));
  }
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  hpslaunchdone(proc, done, nullptr, nullptr);
  int status;
  {
    std::unique_lock<std::mutex> g(done->m);
    done->cv.wait(g, [done] { return done->posted; });
    status = done->status;
  }
  hsprocfree(proc);
  delete done;
  return status;
}

// The operating-system user of the process (at most 256 characters), empty when it cannot be found.
std::string osuser() {
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && pw.pw_name != nullptr)
    return std::string(pw.pw_name).substr(0, 256);
  return "";
}

std::string text(const char *t, int32_t n) { return t != nullptr && n > 0 ? std::string(t, static_cast<size_t>(n)) : ""; }

const char *show(const char *t) { return t != nullptr ? t : "(null)"; }

// The decimal number at text[at] (leading blanks skipped), 0 when none.
int32_t numat(const char *t, int32_t len, int32_t at) {
  if (at < 0 || at >= len) return 0;
  int32_t v = 0;
  int32_t i = at;
  while (i < len && t[i] == ' ') ++i;
  for (int digits = 0; i < len && t[i] >= '0' && t[i] <= '9' && digits < 9; ++i, ++digits) v = v * 10 + (t[i] - '0');
  return v;
}

// Days from 0000-03-01 of the proleptic Gregorian calendar to the date (any month 1..12).
int64_t daynum(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

int64_t seconds(const int32_t t[6]) {
  return daynum(t[0], t[1], t[2]) * 86400 + static_cast<int64_t>(t[3]) * 3600 + static_cast<int64_t>(t[4]) * 60 +
         t[5];
}

int cmptime(const int32_t a[6], const int32_t b[6]) {
  for (int i = 0; i < 6; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The local date-time now, seconds without fraction.
void nowtime(int32_t now[6]) {
  double sec = 0;
  if (hpsnowdate(&now[1], &now[2], &now[0]) != 0 || hpsnowtime(&now[3], &now[4], &sec) != 0) {
    std::memset(now, 0, 6 * sizeof(int32_t));
    return;
  }
  now[5] = static_cast<int32_t>(sec);
}

// Whether a date-time was ever set (a ticket whose klist line was not found keeps zeros).
bool isset(const int32_t t[6]) { return t[0] != 0; }

std::mutex tktlockmade;  // makes the ticket lock once when two refreshes race for it

}  // namespace

void hpslaunchdone(qv_proc_t *launch, void *object, void *, void *) {
  auto *done = static_cast<hps_tktdone_t *>(object);
  int status = 0;
  if (launch == nullptr || hsprocwait(launch, -1, &status) != 0) status = 511;
  std::lock_guard<std::mutex> g(done->m);
  done->status = status;
  done->posted = true;
  done->cv.notify_all();
}

uint32_t hpstimediff(const int32_t a[6], const int32_t b[6]) {
  const int32_t *early = a, *late = b;
  if (cmptime(a, b) > 0) std::swap(early, late);
  const int64_t d = seconds(late) - seconds(early);
  if (d < 0) return 0;
  return d > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
}

int32_t hpsnowdate(int32_t *month, int32_t *day, int32_t *year) {
  time_t now = time(nullptr);
  tm local{};
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) return QV_RC_FAILED;
  *month = local.tm_mon + 1;
  *day = local.tm_mday;
  *year = local.tm_year + 1900;
  return 0;
}

int32_t hpsnowtime(int32_t *hour, int32_t *minute, double *secs) {
  timespec ts{};
  tm local{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || localtime_r(&ts.tv_sec, &local) == nullptr) return QV_RC_FAILED;
  *hour = local.tm_hour;
  *minute = local.tm_min;
  *secs = local.tm_sec + static_cast<double>(ts.tv_nsec / 1000000) / 1000.0;
  return 0;
}

int hpgetticket(hps_ticket_t *t) {
  if (t->cache == nullptr) t->cache = static_cast<char *>(hsmalloc(HPS_TKT_CACHE_MAX));
  if (t->cache == nullptr) return 1;
  // The principal user names the cache file too; a "/" of an instance ("svc/host") would put the file in a
  // directory that does not exist, so in the file name it becomes "_".
  std::string user = t->user != nullptr ? text(t->user, t->user_len) : osuser();
  std::string fileuser = user;
  for (char &c : fileuser)
    if (c == '/') c = '_';
  std::string realm = text(t->realm, t->realm_len);
  std::string rpart = realm;
  for (char &c : rpart)
    if (c == '.') c = '_';
  std::string name = text(t->cachedir, t->cachedir_len) + "/krb5cc_" + fileuser + "_" +
                     (t->realm != nullptr ? rpart : std::string("defaultrealm"));
  if (name.size() >= HPS_TKT_CACHE_MAX) {
    t->cache[0] = 0;
    t->cache_len = 0;
    return 1;
  }
  std::memcpy(t->cache, name.c_str(), name.size() + 1);
  t->cache_len = static_cast<int32_t>(name.size());
  std::string principal = user;
  if (t->realm != nullptr) principal += "@" + realm;
  std::string out;
  int rc = runkrb("kinit", {"-c", name, "-k", "-t", text(t->keytab, t->keytab_len), principal}, &out);
  if (!out.empty()) hslog("%s\n", out.c_str());
  if (rc == 0) {
    t->got_ticket = 1;
  } else if (rc != 2) {
    hslog("Error: could not get Kerberos ticket. keytab=%s user=%s realm=%s\n", show(t->keytab), show(t->user),
          show(t->realm));
  }
  return rc;
}

int hpsrenewcmd(hps_ticket_t *t) {
  if (t->cache == nullptr || t->cache_len == 0) return 1;
  std::vector<std::string> words{"-c", text(t->cache, t->cache_len), "-R", "-k", "-t", text(t->keytab, t->keytab_len)};
  std::string principal;
  if (t->user != nullptr) principal = text(t->user, t->user_len);
  else if (t->realm != nullptr) principal = osuser();
  if (t->realm != nullptr) principal += "@" + text(t->realm, t->realm_len);
  if (!principal.empty()) words.push_back(principal);
  std::string out;
  int rc = runkrb("kinit", words, &out);
  if (!out.empty()) hslog("%s\n", out.c_str());
  return rc;
}

void hpsklistparse(hps_ticket_t *t, const char *s, int32_t len) {
  std::string_view v(s, static_cast<size_t>(len));
  size_t k = v.find("krbtgt/");
  if (k == std::string_view::npos || k < 19) return;
  const int32_t p = static_cast<int32_t>(k);
  int32_t e[6] = {numat(s, len, p - 13), numat(s, len, p - 19), numat(s, len, p - 16),
                  numat(s, len, p - 10), numat(s, len, p - 7),  numat(s, len, p - 4)};
  if (e[0] < 2000) e[0] += 2000;
  std::memcpy(t->expires, e, sizeof e);
  size_t r = v.find("renew until ", k);
  if (r != std::string_view::npos && r + 29 <= v.size()) {
    const int32_t q = static_cast<int32_t>(r);
    int32_t u[6] = {numat(s, len, q + 18), numat(s, len, q + 12), numat(s, len, q + 15),
                    numat(s, len, q + 21), numat(s, len, q + 24), numat(s, len, q + 27)};
    if (u[0] < 2000) u[0] += 2000;
    std::memcpy(t->renew_until, u, sizeof u);
  }
  // Without a renew-until ever read there is nothing to compare the expiry with.
  if (isset(t->renew_until) && hpstimediff(t->expires, t->renew_until) > HPS_TKT_RENEWABLE) t->renewable = 1;
}

int getklist(hps_ticket_t *t) {
  if (t->cache == nullptr || t->cache_len == 0) return 1;
  std::string out;
  int rc = runkrb("klist", {"-c", text(t->cache, t->cache_len)}, &out);
  if (rc != 0) return rc;
  hpsklistparse(t, out.data(), static_cast<int32_t>(out.size()));
  return 0;
}

uint32_t hpstktwait(const hps_ticket_t *list, const int32_t now[6], int64_t mono) {
  uint32_t wait = 0xFFFFFFFFu;
  const uint32_t early = hps_tktearly.load(std::memory_order_relaxed);
  for (const hps_ticket_t *t = list; t != nullptr; t = t->next) {
    // The deadline is the expiry: a ticket is of no use after it, renewable or not. A deadline already
    // past (or never read) is due now.
    uint32_t due = 0;
    if (isset(t->expires) && cmptime(now, t->expires) < 0) {
      uint32_t d = hpstimediff(now, t->expires);
      due = d > early ? d - early : 0;
    }
    // A ticket whose last round got nothing (or nothing lasting) waits out its pause first.
    if (t->pause_until > mono && static_cast<uint64_t>(t->pause_until - mono) > due)
      due = static_cast<uint32_t>(t->pause_until - mono);
    if (due < wait) wait = due;
  }
  return wait;
}

void *hpsrenewtkt(void *arg) {
  auto *gcb = static_cast<hps_gcb_t *>(arg);
  for (;;) {
    int32_t now[6];
    nowtime(now);
    hslock(&gcb->tktlock);
    uint32_t wait = hpstktwait(static_cast<hps_ticket_t *>(gcb->tickets), now, monosec());
    hsunlock(&gcb->tktlock);
    if (wait == 0xFFFFFFFFu) wait = hps_tktretry.load(std::memory_order_relaxed);
    timespec left{static_cast<time_t>(wait), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }

    hslock(&gcb->tktlock);
    for (auto *t = static_cast<hps_ticket_t *>(gcb->tickets); t != nullptr; t = t->next) {
      bool ok = false;
      if (t->got_ticket && t->renewable && hpsrenewcmd(t) == 0) {
        ok = true;
        getklist(t);
      } else if (hpgetticket(t) != 0) {
        hslog("Error: could not renew Kerberos ticket. keytab=%s user=%s realm=%s\n", show(t->keytab),
              show(t->user), show(t->realm));
      } else {
        ok = true;
        getklist(t);
      }
      // A failed ticket, or one whose new deadline is no further than the renewal margin, is tried again
      // after a pause rather than at once.
      int32_t after[6];
      nowtime(after);
      bool lasting = isset(t->expires) && cmptime(after, t->expires) < 0 &&
                     hpstimediff(after, t->expires) > hps_tktearly.load(std::memory_order_relaxed);
      t->pause_until = ok && lasting ? 0 : monosec() + hps_tktretry.load(std::memory_order_relaxed);
    }
    hsunlock(&gcb->tktlock);
  }
  return nullptr;
}

void hpsaddtickets(hps_gcb_t *gcb) {
  // The ticket lock is made the first time a refresh has a Kerberos domain.
  bool need = false;
  for (auto *r = static_cast<hps_libname_t *>(gcb->libnames); r != nullptr && !need; r = r->next)
    need = r->hadoop && r->kerberos == 1;
  if (!need) return;
  {
    std::lock_guard<std::mutex> g(tktlockmade);
    if (gcb->tktlock == nullptr && hsmutexinit(&gcb->tktlock, nullptr, "hps_tkt") != 0) return;
  }
  hslock(&gcb->tktlock);
  for (auto *r = static_cast<hps_libname_t *>(gcb->libnames); r != nullptr; r = r->next) {
    if (!r->hadoop || r->kerberos != 1) continue;
    auto same = [](const char *a, int32_t al, const char *b, int32_t bl) {
      if ((a == nullptr) != (b == nullptr)) return false;
      return a == nullptr || (al == bl && std::memcmp(a, b, static_cast<size_t>(al)) == 0);
    };
    bool have = false;
    for (auto *t = static_cast<hps_ticket_t *>(gcb->tickets); t != nullptr && !have; t = t->next)
      have = same(t->keytab, t->keytab_len, r->hadoopkeytab, r->hadoopkeytab_len) &&
             same(t->user, t->user_len, r->hadoopuser, r->hadoopuser_len) &&
             same(t->realm, t->realm_len, r->hadooprealm, r->hadooprealm_len);
    if (have) continue;
    auto *t = static_cast<hps_ticket_t *>(hscalloc(1, sizeof(hps_ticket_t)));
    if (t == nullptr) break;
    bool copied = true;
    auto copy = [&copied](const char *src, int32_t n, char **dst, int32_t *dlen) {
      if (src == nullptr) return;
      *dst = static_cast<char *>(hsmalloc(static_cast<size_t>(n) + 1));
      if (*dst == nullptr) {
        copied = false;
        return;
      }
      std::memcpy(*dst, src, static_cast<size_t>(n));
      (*dst)[n] = 0;
      *dlen = n;
    };
    copy(r->hadoopuser, r->hadoopuser_len, &t->user, &t->user_len);
    copy(r->hadooprealm, r->hadooprealm_len, &t->realm, &t->realm_len);
    copy(r->hadoopkeytab, r->hadoopkeytab_len, &t->keytab, &t->keytab_len);
    t->cachedir = gcb->logdir.c_str();
    t->cachedir_len = static_cast<int32_t>(gcb->logdir.size());
    auto discard = [t] {
      hsfree(t->user);
      hsfree(t->realm);
      hsfree(t->keytab);
      hsfree(t->cache);
      hsfree(t);
    };
    if (!copied) {
      discard();
      break;
    }
    if (!hselsloaded() && hselsload() != 0) {
      discard();
      break;
    }
    if (hpgetticket(t) != 0) {
      discard();
      continue;
    }
    getklist(t);
    t->next = static_cast<hps_ticket_t *>(gcb->tickets);
    gcb->tickets = t;
  }
  if (gcb->tickets != nullptr && !gcb->tktthread) {
    hs_thread_t *th = nullptr;
    if (hsthrcreate(nullptr, nullptr, hpsrenewtkt, gcb, HS_THR_DETACHED, &th) == 0) gcb->tktthread = 1;
  }
  hsunlock(&gcb->tktlock);
}
