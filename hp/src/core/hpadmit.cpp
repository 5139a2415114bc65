// The admission records of the supervisor on "cs_base": the reader thread, the store of recent admissions
// and the one-time take by the record-level accept; token queries answered by the supervisor.
#include "hpadmit.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "hslog.h"
#include "hsthread.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct admission_t {
  // A slot starts out used, so the scan in hpadmtake skips slots that were never filled.
  bool used = true;
  clock_type::time_point when;
  uint8_t addr[4];
  uint8_t packet[44];
};

constexpr int kSlots = 1024;
// Made once and never destroyed: the pipe reader runs for the life of the process, past the static
// destructors of its exit.
std::mutex &g_mu = *new std::mutex;
std::condition_variable &g_cv = *new std::condition_variable;
admission_t g_adm[kSlots];
int g_next = 0;
int g_ctl = -1;
int32_t g_seq = 0;
// Answers to token queries by sequence number (the last few kept).
struct answer_t {
  int32_t seq;
  int32_t yes;
};
answer_t g_ans[16];
int g_ansnext = 0;

// Bytes 0 to 3 take no part in the match. The user name may fill all 12 bytes without a NUL, hence
// the bounded length, and whatever follows a NUL is ignored.
bool same(const uint8_t *a, const uint8_t *b) {
  if (std::memcmp(a + 4, b + 4, 28) != 0) return false;
  size_t la = strnlen(reinterpret_cast<const char *>(a + 32), 12);
  size_t lb = strnlen(reinterpret_cast<const char *>(b + 32), 12);
  return la == lb && std::memcmp(a + 32, b + 32, la) == 0;
}

// The socket may deliver a record in pieces, so this loops until all 56 bytes are in. End of
// stream or an error gives false, even in the middle of a record, and that ends the reader thread.
bool readrec(int sock, hp_ctlrec_t *rec) {
  auto *p = reinterpret_cast<char *>(rec);
  size_t got = 0;
  while (got < sizeof *rec) {
    ssize_t r = recv(sock, p + got, sizeof *rec - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void *reader(void *) {
  hp_ctlrec_t rec;
  while (readrec(g_ctl, &rec)) {
    if (rec.kind == HP_CTL_ADMIT) {
      // hpadmput locks g_mu itself, so the lock must not be held here: the mutex is not recursive.
      hpadmput(rec.body, rec.addr);
    } else if (rec.kind == HP_CTL_ANSWER) {
      std::lock_guard<std::mutex> lock(g_mu);
      int32_t yes;
      std::memcpy(&yes, rec.body, 4);
      g_ans[g_ansnext] = answer_t{rec.seq, yes};
      g_ansnext = (g_ansnext + 1) % 16;
      // Admission and query waiters share this condition variable, so all are woken and each
      // rescans for its own entry.
      g_cv.notify_all();
    }
  }
  return nullptr;
}

}  // namespace

hs_rc_t hpadmstart(int ctlsock) {
  // Set before the thread is created, because the reader takes the socket from here.
  g_ctl = ctlsock;
  hs_thread_t *t = nullptr;
  return hsthrcreate(nullptr, nullptr, reader, nullptr, HS_THR_DETACHED, &t);
}

void hpadmput(const uint8_t packet[44], const uint8_t addr[4]) {
  std::lock_guard<std::mutex> lock(g_mu);
  admission_t &a = g_adm[g_next];
  g_next = (g_next + 1) % kSlots;
  a.used = false;
  a.when = clock_type::now();
  std::memcpy(a.addr, addr, 4);
  std::memcpy(a.packet, packet, 44);
  g_cv.notify_all();
}

int hpadmtake(const uint8_t *packet, int32_t length, const uint8_t addr[4]) {
  if (length < 4 || length > 44) return 0;
  // Zero padding ends a short user name: with a length of 34, bytes 32 and 33 are the name and
  // byte 34 is its NUL.
  uint8_t p[44] = {};
  std::memcpy(p, packet, static_cast<size_t>(length));
  std::unique_lock<std::mutex> lock(g_mu);
  auto until = clock_type::now() + std::chrono::milliseconds(HP_ADMIT_WAIT_MS);
  for (;;) {
    // Recomputed on each pass, since time moves on while waiting.
    auto oldest = clock_type::now() - std::chrono::seconds(HP_ADMIT_KEEP_S);
    for (admission_t &a : g_adm) {
      if (a.used || a.when < oldest || std::memcmp(a.addr, addr, 4) != 0 || !same(a.packet, p)) continue;
      a.used = true;
      return 1;
    }
    if (g_cv.wait_until(lock, until) == std::cv_status::timeout && clock_type::now() >= until) return 0;
  }
}

int hpadmquery(const char token[28], const uint8_t addr[4], int ms) {
  if (g_ctl < 0) return 0;
  hp_ctlrec_t q{};
  q.kind = HP_CTL_QUERY;
  std::memcpy(q.addr, addr, 4);
  std::memcpy(q.body + 4, token, 28);
  std::unique_lock<std::mutex> lock(g_mu);
  // The lock is held from here through the send, so records of concurrent queries cannot
  // interleave on the socket. The reader can store the answer only once the wait below releases
  // the lock, so the wake-up is not missed.
  q.seq = ++g_seq;
  const char *p = reinterpret_cast<const char *>(&q);
  size_t sent = 0;
  while (sent < sizeof q) {
    ssize_t r = send(g_ctl, p + sent, sizeof q - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    sent += static_cast<size_t>(r);
  }
  auto until = clock_type::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (answer_t &a : g_ans) {
      if (a.seq == q.seq) {
        // Numbers start at 1, so 0 marks an answer slot as empty or taken.
        a.seq = 0;
        return a.yes == 1 ? 1 : 0;
      }
    }
    if (g_cv.wait_until(lock, until) == std::cv_status::timeout && clock_type::now() >= until) return 0;
  }
}
