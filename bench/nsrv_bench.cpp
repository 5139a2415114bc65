// Name server bench: lookups per second from 50 client threads against vornnsrv holding 10,000 registered
// libnames, beside a loopback TCP exchange of the same bytes in the same run (a server of 16 threads blocked
// in accept, each answering inline: the 4-byte nonce, the 56-byte request read, the name server's own reply
// bytes, close) and beside the same exchange closed in the name server's order (the client closes first, the
// server after it: the floor that order sets, as each client connection then ends in TIME_WAIT on the
// client's side and every connect has to find a free local port among them), and the worst lookup latency while a supervisor refreshes its 10,000 libnames (lookups go on
// finding the old entries while the refresh is read, and wait only while the new ones are put in place).
// VORN_BENCH_SECS sets the seconds of each measured run (5), VORN_BENCH_CLIENTS the client threads (50).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../namesrv/tests/nsclient.h"
#include "benchkit.h"

extern char **environ;

namespace {

using namespace nstest;

constexpr int kLibs = 10000;

std::string libname(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "L%04d", i);
  return b;
}

std::string bindir() {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path().string() : "bin";
}

// vornnsrv on a free port, its output in a file.
struct NsProc {
  pid_t pid = -1;
  int port = 0;
  std::string log;
  NsProc() {
    log = (std::filesystem::temp_directory_path() / ("nsrvbench_" + std::to_string(getpid()) + ".log")).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string path = bindir() + "/vornnsrv";
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("-listenport"), const_cast<char *>("0"),
                    nullptr};
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 600 && port <= 0 && pid > 0; i++) {
      std::ifstream f(log);
      std::stringstream s;
      s << f.rdbuf();
      port = static_cast<int>(hpstest::after(s.str(), "ZOR listen PORT IS  "));
      if (port <= 0) usleep(50000);
    }
  }
  ~NsProc() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove(log);
  }
};

// The processor seconds (user and system) a process has used, from /proc.
double proccpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The reference: the same exchange against a server that answers inline on 16 threads blocked in accept.
// `drain` set: the server then reads until the client has closed and closes after it, as the name server
// does; the client's side of each connection then ends in TIME_WAIT (the first to close keeps it), and each
// new connect has to find a local port among them: the floor that this order of closing sets.
// The reply is the name server's own reply to a lookup, byte for byte, so that the client reads all of it
// (a client that closed with bytes unread would end its connection with a reset and never hold TIME_WAIT).
struct RawServer {
  int lsock = -1, port = 0;
  std::vector<unsigned char> reply;
  bool drain;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  RawServer(const std::vector<unsigned char> &bytes, bool drainfirst) : reply(bytes), drain(drainfirst) {
    lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lsock, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lsock, SOMAXCONN);
    socklen_t len = sizeof a;
    getsockname(lsock, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 16; i++)
      threads.emplace_back([this] {
        unsigned char req[56];
        for (;;) {
          const int s = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
          if (s < 0) {
            if (stop) return;
            continue;
          }
          const unsigned char nonce[4] = {0, 0, 0, 7};
          send(s, nonce, 4, MSG_NOSIGNAL);
          if (readn(s, req, sizeof req)) send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
          if (drain) {
            unsigned char junk[64];
            while (recv(s, junk, sizeof junk, 0) > 0) {
            }
          }
          close(s);
        }
      });
  }
  ~RawServer() {
    stop = true;
    shutdown(lsock, SHUT_RDWR);
    close(lsock);
    for (auto &t : threads) t.join();
  }
};

// One lookup exchange: connect, nonce, the 56-byte request, the whole reply, close. The reply's status (-1 for a
// failed exchange) and its length; its bytes in *keep when given.
int exchange(int port, const std::string &lib, size_t *got, std::vector<unsigned char> *keep = nullptr) {
  const int s = dial(port, 30);
  if (s < 0) return -1;
  const int32_t nonce = nonceof(s);
  const Bytes req = request(NS_LIBLOOKUP, lookupbody(nonce, lib));
  int status = -1;
  unsigned char h[20];
  if (sendall(s, req) && readn(s, h, 20)) {
    const int32_t total = nsget32(h + 4);
    const int64_t wire = total > 20 ? hsenc64len(total - 20) : 0;
    std::vector<unsigned char> b(static_cast<size_t>(wire));
    if (wire == 0 || readn(s, b.data(), b.size())) {
      status = nsget32(h + 12);
      *got = 20 + b.size();
      if (keep != nullptr) {
        keep->assign(h, h + 20);
        keep->insert(keep->end(), b.begin(), b.end());
      }
    }
  }
  close(s);
  return status;
}

struct Rate {
  double persec = 0, maxlat = 0;
  long ok = 0, failed = 0;
};

// `clients` threads exchanging for `secs` seconds; while `during` runs (when given) each thread also keeps the
// worst latency it saw.
Rate run(int port, int clients, double secs, int32_t want, const std::function<void()> &during = {}) {
  std::atomic<long> ok{0}, failed{0};
  std::atomic<bool> go{true};
  std::vector<double> worst(static_cast<size_t>(clients), 0);
  std::vector<std::thread> t;
  const double start = now();
  for (int c = 0; c < clients; c++)
    t.emplace_back([&, c] {
      unsigned seed = static_cast<unsigned>(c * 7919 + 1);
      while (go) {
        size_t got = 0;
        const double t0 = now();
        const int st = exchange(port, libname(static_cast<int>(rand_r(&seed) % kLibs)), &got);
        worst[static_cast<size_t>(c)] = std::max(worst[static_cast<size_t>(c)], now() - t0);
        if (st == want || want < 0) ok++;
        else failed++;
      }
    });
  if (during) {
    during();
  } else {
    while (now() - start < secs) usleep(20000);
  }
  go = false;
  for (auto &x : t) x.join();
  Rate r;
  r.ok = ok;
  r.failed = failed;
  r.persec = static_cast<double>(ok) / (now() - start);
  for (double w : worst) r.maxlat = std::max(r.maxlat, w);
  return r;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (hsgblinit() != 0) return 1;
  const int clients = static_cast<int>(envnum("VORN_BENCH_CLIENTS", 50));
  const double secs = static_cast<double>(envnum("VORN_BENCH_SECS", 5));
  std::printf("nsrv_bench: load average %s\n", loadavg().c_str());
  NsProc ns;
  if (ns.port <= 0) {
    std::printf("nsrv_bench: the name server did not start (%s)\n", ns.log.c_str());
    return 1;
  }
  // One supervisor registers the 10,000 libnames and keeps its connection.
  const double r0 = now();
  Supervisor sup(ns.port, 7001);
  for (int i = 0; i < kLibs; i++)
    if (sup.add({libname(i), "/data/" + libname(i), "", "", ""}) != 0) {
      std::printf("nsrv_bench: registering %s failed\n", libname(i).c_str());
      return 1;
    }
  sup.finish();
  std::printf("nsrv_bench: registered %d libnames in %.3f s\n", kLibs, now() - r0);
  size_t replylen = 0;
  std::vector<unsigned char> replybytes;
  if (exchange(ns.port, libname(42), &replylen, &replybytes) != NS_FOUND) {
    std::printf("nsrv_bench: lookup failed\n");
    return 1;
  }
  RawServer raw(replybytes, false), floor(replybytes, true);
  std::printf("nsrv_bench: %d client threads, %.0f s a run; request 56 bytes, reply %zu bytes\n", clients, secs,
              replylen);
  const Rate base1 = run(raw.port, clients, secs, NS_FOUND);
  const Rate floor1 = run(floor.port, clients, secs, NS_FOUND);
  const double cpu0 = proccpu(ns.pid);
  const Rate look = run(ns.port, clients, secs, NS_FOUND);
  const double cpu = proccpu(ns.pid) - cpu0;
  const Rate floor2 = run(floor.port, clients, secs, NS_FOUND);
  const Rate base2 = run(raw.port, clients, secs, NS_FOUND);
  const double base = (base1.persec + base2.persec) / 2;
  const double flo = (floor1.persec + floor2.persec) / 2;
  std::printf("nsrv_bench: loopback exchange %.0f /s (runs %.0f and %.0f)\n", base, base1.persec, base2.persec);
  std::printf("nsrv_bench: loopback exchange closed by the client first %.0f /s (runs %.0f and %.0f) = %.2fx of "
              "the exchange: the floor of the name server's order of closing\n",
              flo, floor1.persec, floor2.persec, flo / base);
  std::printf("nsrv_bench: vornnsrv lookups  %.0f /s (%ld found, %ld not) = %.2fx of the exchange (target 0.70x), "
              "%.2fx of the floor; %.1f us of the name server's processor time a lookup\n",
              look.persec, look.ok, look.failed, look.persec / base, look.persec / flo,
              look.ok > 0 ? cpu * 1e6 / static_cast<double>(look.ok) : 0.0);
  // A refresh of the 10,000 libnames while the clients look up.
  double refresh = 0;
  const Rate during = run(ns.port, clients, secs, -1, [&] {
    usleep(200000);
    const double t0 = now();
    for (int i = 0; i < kLibs; i++) sup.add({libname(i), "/data/" + libname(i), "", "", ""});
    sup.finish();
    refresh = now() - t0;
    usleep(200000);
  });
  std::printf("nsrv_bench: refresh of %d libnames took %.3f s; worst lookup latency meanwhile %.3f s "
              "(%ld lookups in the window), %.3f s in the run without a refresh\n",
              kLibs, refresh, during.maxlat, during.ok, look.maxlat);
  std::printf("nsrv_bench: load average %s\n", loadavg().c_str());
  return 0;
}
