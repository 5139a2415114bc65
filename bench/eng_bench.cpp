// Engine client benchmarks: the 0x19 run-length code expanding and compressing 64 KB row blocks beside a
// memcpy of the same bytes; a generated row transcoder in values per second; and a 20-byte request with
// its 20-byte reply through the request exchange beside a bare loopback send/recv ping-pong of the same
// sizes. Throughput of the codec counts the original (expanded) bytes; its "of_memcpy" counter is its speed as a
// share of a memcpy of the same block timed right after it (the targets: 1/10 expanding, 1/20 compressing),
// both in the thread's processor time, so that time spent waiting for a processor on a busy machine counts in
// neither.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../hs/tests/codec_blocks.h"
#include "datran.h"
#include "hpdereq.h"
#include "hpdeuncomp.h"
#include "hsglobal.h"
#include "vvgcb.h"

namespace {

constexpr size_t BLOCK = 65536;

std::vector<uint8_t> rowblock() { return codec_blocks::rows(BLOCK, 7); }

void BM_Memcpy(benchmark::State &st) {
  auto in = rowblock();
  std::vector<uint8_t> out(BLOCK);
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), BLOCK);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * BLOCK));
}
BENCHMARK(BM_Memcpy);

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes per processor second of a memcpy of the block.
double memcpy_rate(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(in.size());
  constexpr int kCopies = 20000;
  double t0 = thread_seconds();
  for (int k = 0; k < kCopies; ++k) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  return static_cast<double>(in.size()) * kCopies / (thread_seconds() - t0);
}

// The codec's rate over the timed loop, which started at processor time t0, against memcpy's.
void share_of_memcpy(benchmark::State &st, const std::vector<uint8_t> &in, double t0) {
  double rate = static_cast<double>(st.iterations()) * static_cast<double>(in.size()) / (thread_seconds() - t0);
  st.counters["of_memcpy"] = rate / memcpy_rate(in);
}

void BM_RleCompress(benchmark::State &st) {
  auto in = rowblock();
  std::vector<uint8_t> out(2 * BLOCK);
  int64_t n = 0;
  const double t0 = thread_seconds();
  for (auto _ : st) {
    n = hpdeuncomp(0, out.data(), in.data(), static_cast<int64_t>(out.size()), BLOCK);
    benchmark::DoNotOptimize(n);
  }
  share_of_memcpy(st, in, t0);
  st.counters["ratio"] = static_cast<double>(n) / BLOCK;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * BLOCK));
}
BENCHMARK(BM_RleCompress);

void BM_RleExpand(benchmark::State &st) {
  auto in = rowblock();
  std::vector<uint8_t> packed(2 * BLOCK), out(BLOCK);
  int64_t n = hpdeuncomp(0, packed.data(), in.data(), static_cast<int64_t>(packed.size()), BLOCK);
  const double t0 = thread_seconds();
  for (auto _ : st) {
    int64_t m = hpdeuncomp(1, out.data(), packed.data(), BLOCK, n);
    benchmark::DoNotOptimize(m);
  }
  share_of_memcpy(st, in, t0);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * BLOCK));
}
BENCHMARK(BM_RleExpand);

// Rows of 10 numeric columns and one 20-byte text column, from the big-endian peer form to native.
void BM_Transcoder(benchmark::State &st) {
  hsgblinit();
  std::vector<dt_col_t> cols;
  for (int i = 0; i < 10; ++i) cols.push_back({8 * i, 8, 1});
  cols.push_back({80, 20, 2});
  const int64_t rec = 100, rows = 10000;
  dt_xlat_t *x = nullptr;
  if (hpdexlinit("HP-UX   ", rec, cols.data(), 11, 1, &x, 0, nullptr) != 0) {
    st.SkipWithError("no transcoder");
    return;
  }
  std::vector<char> in(static_cast<size_t>(rec * rows)), out(in.size());
  std::mt19937_64 rng(3);
  for (auto &b : in) b = static_cast<char>(rng());
  for (auto _ : st) {
    x->move(in.data(), out.data(), rec, rows);
    benchmark::ClobberMemory();
  }
  st.counters["values/s"] = benchmark::Counter(static_cast<double>(st.iterations() * rows * 10),
                                               benchmark::Counter::kIsRate);
  dtfree(x);
}
BENCHMARK(BM_Transcoder);

// A loopback pair: a listening socket and a server thread answering each 32-byte frame (12-byte header,
// 20-byte body) with a 20-byte reply header.
struct Echo {
  int lsock = -1, port = 0;
  std::thread t;
  Echo() {
    lsock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lsock, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(lsock, 4);
    socklen_t len = sizeof sa;
    getsockname(lsock, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    t = std::thread([this] {
      int c = accept(lsock, nullptr, nullptr);
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      unsigned char in[32], out[20] = {};
      out[0] = 5;
      out[4] = 20;
      std::memcpy(out + 8, "RPLY", 4);
      for (;;) {
        size_t got = 0;
        while (got < 32) {
          ssize_t n = recv(c, in + got, 32 - got, 0);
          if (n <= 0) {
            close(c);
            return;
          }
          got += static_cast<size_t>(n);
        }
        send(c, out, 20, MSG_NOSIGNAL);
      }
    });
  }
  ~Echo() {
    t.join();
    close(lsock);
  }
};

void BM_BarePingPong(benchmark::State &st) {
  Echo e;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(e.port));
  connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char frame[32] = {}, reply[20];
  for (auto _ : st) {
    send(s, frame, 32, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < 20) got += static_cast<size_t>(recv(s, reply + got, 20 - got, 0));
  }
  close(s);
}
BENCHMARK(BM_BarePingPong)->UseRealTime();

void BM_RequestExchange(benchmark::State &st) {
  vvinit();
  Echo e;
  std::string host = "127.0.0.1", service = std::to_string(e.port);
  hpde_conn_t c{};
  c.host = host.data();
  c.hostmax = 128;
  c.service = service.data();
  c.bufflags = 3;
  c.rcvmode = HPDE_RM_LENGTH;
  c.recsize = 512;
  if (hpdesockopen(&c) != 0) {
    st.SkipWithError("no connection");
    return;
  }
  int one = 1;
  setsockopt(c.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  hpde_rply_t r{};
  for (auto _ : st) {
    hpdereqbegin(&c, 20);
    std::memset(c.sendbuf + 12, 0, 20);
    if (hpdereqxchg(&c, "NT      ", 7, 20, &r) != 0) {
      st.SkipWithError("exchange failed");
      break;
    }
  }
  hpdesockclose(&c);
}
BENCHMARK(BM_RequestExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
