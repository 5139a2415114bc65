// Log lines and error traces of every program, the start-up banner with the system description, and the
// traceback written on a signal or an unhandled exception.
#include "hslog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "hserrtxt.h"
#include "hsglobal.h"
#include "qvboot.h"
#include "qvutil.h"

namespace {
char g_pgmname[65] = "VORN";

// The process id shown in log lines, asked of the system once and again in the child of a fork.
std::atomic<int> g_pid{0};
int logpid() {
  static const bool once = [] {
    pthread_atfork(nullptr, nullptr, [] { g_pid.store(static_cast<int>(getpid()), std::memory_order_relaxed); });
    return true;
  }();
  (void)once;
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The date and time of a log line, formatted once a second on each thread.
const char *logstamp() {
  thread_local time_t last = -1;
  thread_local char stamp[64];
  const time_t now = time(nullptr);
  if (now != last) {
    struct tm tmv;
    localtime_r(&now, &tmv);
    if (strftime(stamp, sizeof stamp, "%x %X:", &tmv) == 0) stamp[0] = '\0';
    last = now;
  }
  return stamp;
}
}

int hssetpgm(const char *name) {
  if (name == nullptr) name = "";
  std::snprintf(g_pgmname, sizeof g_pgmname, "%.64s", name);
  return 0;
}

const char *hspgmname(void) { return g_pgmname; }

int hsputline(const char *text, size_t length) {
  // One write call per line: a regular file shared by several processes (each write lands whole at the
  // file's end) and a pipe (whole up to its atomic size) then never get pieces of two lines mixed. The
  // stream's own buffer would split a line longer than the buffer, or one that found the buffer part full,
  // into several writes. Whatever the stream still holds goes out first, so the order stays.
  flockfile(stdout);
  int rc = std::fflush(stdout);
  int fd = fileno(stdout);
  if (fd < 0) {
    std::fwrite(text, 1, length, stdout);
    rc = std::fflush(stdout);
  } else {
    size_t done = 0;
    while (done < length) {
      ssize_t n = write(fd, text + done, length - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        rc = EOF;
        break;
      }
    }
  }
  funlockfile(stdout);
  return rc;
}

int hslog(const char *format, ...) {
  // The whole line is formatted first and written with one call, so lines of different threads and
  // processes never interleave.
  char small[1024];
  int head = std::snprintf(small, sizeof small, "%s(%d) %s- ", logstamp(), logpid(), g_pgmname);
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int body = std::vsnprintf(small + head, sizeof small - head, format, ap);
  va_end(ap);
  int rc;
  if (body >= 0 && static_cast<size_t>(head + body) < sizeof small) {
    rc = hsputline(small, static_cast<size_t>(head + body));
  } else {
    size_t len = head + (body > 0 ? body : 0) + 1;
    char *big = static_cast<char *>(std::malloc(len));
    if (big != nullptr) {
      std::memcpy(big, small, head);
      std::vsnprintf(big + head, len - head, format, ap2);
      rc = hsputline(big, len - 1);
      std::free(big);
    } else {
      rc = hsputline(small, sizeof small - 1);
    }
  }
  va_end(ap2);
  return rc;
}

hs_rc_t hstrace(const char *file, int line, hs_rc_t code) {
  int err = errno;
  hslog("HS_TRACE: file=%s line=%d errno=%d errc=0x%8.8x text=%s\n", file, line, err,
        static_cast<unsigned>(code), hserrtxt(code));
  errno = err;
  return code;
}

// ---- Banner, system description, traceback -----------------------------------------------------------------
int hssysinfo(hs_sysinfo_t *info) {
  std::memset(info, 0, sizeof *info);
  struct utsname u;
  int major = 0, minor = 0, patch = 0;
  if (uname(&u) == 0) {
    std::snprintf(info->os, sizeof info->os, "%.31s", u.sysname);
    std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
  } else {
    std::snprintf(info->os, sizeof info->os, "Linux");
  }
  if (gethostname(info->host, sizeof info->host - 1) != 0) info->host[0] = '\0';
  std::snprintf(info->version, sizeof info->version, "%d.%d", major, minor);
  std::snprintf(info->build, sizeof info->build, "Build %d", patch);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
#if defined(__i386__)
  std::snprintf(info->cpu, sizeof info->cpu, "Intel(%ld cpu(s))", cpus);
#else
  std::snprintf(info->cpu, sizeof info->cpu, "Intel compatible(%ld cpu(s))", cpus);
#endif
  return 0;
}

namespace {
// True when a calendar date (US Eastern standard time) lies in US daylight time: March from the second
// Sunday on, April to October, November before the first Sunday.
bool usdaylight(const struct tm &t) {
  int mon = t.tm_mon + 1;
  if (mon > 3 && mon < 11) return true;
  if (mon < 3 || mon > 11) return false;
  // Day of month of the first Sunday of this month.
  int first = ((t.tm_mday - 1 - t.tm_wday) % 7 + 7) % 7 + 1;
  if (mon == 3) return t.tm_mday >= first + 7;
  return t.tm_mday < first;
}
}  // namespace

void hsbldstamp(int64_t build_time, char *out, size_t capacity) {
  time_t t = static_cast<time_t>(build_time - 5 * 3600);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  if (usdaylight(tmv)) {
    t = static_cast<time_t>(build_time - 4 * 3600);
    gmtime_r(&t, &tmv);
  }
  char buf[64];
  if (asctime_r(&tmv, buf) == nullptr) buf[0] = '\0';
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (s.size() > 4) s.erase(0, 4);  // the weekday
  std::snprintf(out, capacity, "%s", s.c_str());
}

void hsbanner(const char *text) {
  modver_t ver;
  qvvercn1(&ver);
  char stamp[64];
  hsbldstamp(static_cast<int64_t>(ver.words[3]), stamp, sizeof stamp);
  const char version[] = "5.2 ";
  int vlen = static_cast<int>(std::strlen(version));
  while (vlen > 0 && version[vlen - 1] == ' ') vlen--;
  std::printf("%s %.*s (HF %d) Build(%.*s EST) %s\n%s\n\n", "ZOR Vornalis", vlen, version, 3,
              static_cast<int>(std::strlen(stamp)), stamp, text != nullptr ? text : "",
              "Vornalis data server for large tables.");
  hs_sysinfo_t si;
  hssysinfo(&si);
  std::printf("System information: %s-%s(%s) running on %s(%s)\n", si.os, si.version, si.build, si.host, si.cpu);
  std::printf("Hardware information:  Vendor: %s Serial#: %s\n", si.os, "N/A");
  std::fflush(stdout);
}

hs_rc_t hstbinit(hs_holder_t *lock) { return hsmutexinit(lock, nullptr, "vorn_traceback"); }

namespace {
struct tbcollector {
  char *out;
  size_t cap;
  size_t len;
  const char *sep;
  size_t seplen;
  int limit;
  int taken;
};

int tbcollect(void *context, const char *text, size_t length) {
  auto *c = static_cast<tbcollector *>(context);
  if (length == 0) return 0;
  if (c->len >= c->cap || (c->limit > 0 && c->taken >= c->limit)) return 1;
  if (c->taken > 0) {
    size_t n = c->seplen < c->cap - c->len ? c->seplen : c->cap - c->len;
    std::memcpy(c->out + c->len, c->sep, n);
    c->len += n;
    if (c->len >= c->cap) return 1;
  }
  size_t n = length < c->cap - c->len ? length : c->cap - c->len;
  std::memcpy(c->out + c->len, text, n);
  c->len += n;
  c->taken++;
  return 0;
}
}  // namespace

void hstbwalk(qv_kernel_t *root, const void *context, int limit, char *buffer, size_t capacity, size_t *length_out,
              const char *separator, size_t separator_length) {
  if (length_out != nullptr) *length_out = 0;
  if (root == nullptr || buffer == nullptr || capacity == 0) return;
  tbcollector c{buffer, capacity, 0, separator != nullptr ? separator : "", separator != nullptr ? separator_length : 0,
                limit > 0 ? limit : 0, 0};
  root->ops->stackwalk(root, context, tbcollect, &c);
  if (length_out != nullptr) *length_out = c.len;
}

void hstbtext(const void *context, int depth, char *buffer, size_t capacity, size_t *length_out, const char *separator,
              size_t separator_length) {
  hstbwalk(qvbgetroot(), context, depth > 0 ? depth + 1 : 0, buffer, capacity, length_out, separator,
           separator_length);
}

void hstraceback(const void *context, int signal) {
  hs_global_t *g = hsglobal();
  if (g != nullptr) hslock(&g->tblock);
  int tid = static_cast<int>(syscall(SYS_gettid));
  hslog("<<VORNTB START: SIG=%d Thread=%d\n", signal, tid);
  int depth = 0;
  if (const char *d = std::getenv("VORNTBKDEPTH")) depth = std::atoi(d);
  if (depth > 0) hslog(">>--VORNTBKDEPTH constrained to %d levels\n", depth);
  static char text[4096];
  size_t len = 0;
  hstbtext(context, depth > 0 ? depth : 0, text, sizeof text, &len, "\n>>--", 5);
  if (len >= sizeof text) len = sizeof text - 1;
  text[len] = '\0';
  if (len > 0) hslog(">>--%s\n", text);
  hslog("<<VORNTB END: SIG=%d Thread=%d\n", signal, tid);
  if (g != nullptr) hsunlock(&g->tblock);
}
