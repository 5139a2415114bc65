// Server utility files of the host engine against the real supervisor and data server: 1 GiB written and
// then read sequentially through the write and read slots (1 MiB a call), and a million writes of 100 bytes,
// beside a loopback TCP copy of the same bytes in the same run (blocks of the file's block size behind a
// 28-byte request header, as the write requests go; with a reply a block, also in sends of 32767 bytes as the
// engine sends), and the same blocks written to and read from a plain file (pwrite, pread): the two halves
// of the floor a write meets. Figures: MB/s, requests per MiB (the libref socket's sends; calls for the
// file), the calling thread's processor time; the load average with each.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build-bench/bin/bench_hpxce_bench
//   (VORN_BENCH_MB MiB for the sequential runs, default 1024; VORN_BENCH_SMALL small writes, default 1000000)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "../hostengine/tests/reallib.h"
#include "../hp/tests/hptest.h"
#include "benchkit.h"
#include "hpxce.h"
#include "hpxlib.h"
#include "hpxsock.h"

namespace {

constexpr int32_t kChunk = 1 << 20;

struct Figure {
  double secs = 0, cpu = 0;
  int64_t bytes = 0, sends = 0;
  void print(const char *what) const {
    const double mb = static_cast<double>(bytes) / (1 << 20);
    std::printf("%-34s %9.1f MB/s  %7.2f requests/MiB  %6.3f s cpu  (load %s)\n", what, secs > 0 ? mb / secs : 0,
                mb > 0 ? static_cast<double>(sends) / mb : 0, cpu, loadavg().c_str());
  }
};

// The same bytes over loopback TCP: blocks of `block` bytes, each behind a 28-byte header, written by a thread
// and read by the calling one; with `replies`, the writer waits for a 20-byte answer to each block before the
// next, as a write request waits for its reply; with `piece`, no send call takes more than that many bytes
// (the engine's sends take at most 32767 bytes a call).
Figure tcpcopy(int64_t bytes, int32_t block, bool replies, int32_t piece = 0) {
  Figure f;
  int port = 0;
  const int l = hptest::listener("127.0.0.1", &port);
  const int cli = hptest::connect_to(port);
  const int srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  if (srv < 0 || cli < 0) return f;
  const int one = 1;
  (void)setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)setsockopt(cli, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> src(static_cast<size_t>(block) + 28, 'x');
  std::thread writer([&] {
    for (int64_t at = 0; at < bytes; at += block) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, bytes - at));
      std::memcpy(src.data(), &n, 4);
      const size_t len = static_cast<size_t>(n) + 28;
      if (piece <= 0) {
        hptest::writeall(srv, src.data(), len);
      } else {
        for (size_t at = 0; at < len; at += static_cast<size_t>(piece))
          hptest::writeall(srv, src.data() + at, std::min(len - at, static_cast<size_t>(piece)));
      }
      char answer[20];
      if (replies && recv(srv, answer, 20, MSG_WAITALL) != 20) return;
    }
    std::memset(src.data(), 0, 4);  // the end: a header without bytes
    hptest::writeall(srv, src.data(), 28);
  });
  std::vector<char> in(src.size());
  const double a = now(), c = cputime();
  for (;;) {
    if (recv(cli, in.data(), 28, MSG_WAITALL) != 28) break;
    int32_t n = 0;
    std::memcpy(&n, in.data(), 4);
    if (n <= 0 || recv(cli, in.data(), static_cast<size_t>(n), MSG_WAITALL) != n) break;
    f.bytes += n;
    ++f.sends;
    if (replies) hptest::writeall(cli, in.data(), 20);
  }
  f.secs = now() - a;
  f.cpu = cputime() - c;
  writer.join();
  close(srv);
  close(cli);
  return f;
}

// The file side alone: `bytes` written to a scratch file in blocks of `block` bytes (pwrite), then read back
// (pread), as the data server moves a utility file's blocks. Both figures; the file is removed.
std::pair<Figure, Figure> filecopy(int64_t bytes, int32_t block) {
  Figure w, r;
  char name[] = "hpxce_fileXXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return {w, r};
  std::vector<char> buf(static_cast<size_t>(block), 'y');
  // The figure of one pass over the file, a call of `io` a block.
  auto pass = [&](auto io) {
    Figure f;
    const double a = now(), c = cputime();
    for (int64_t at = 0; at < bytes && io(fd, buf.data(), buf.size(), at) == block; at += block) {
      f.bytes += block;
      ++f.sends;
    }
    f.secs = now() - a;
    f.cpu = cputime() - c;
    return f;
  };
  w = pass([](int f, char *p, size_t n, off_t at) { return pwrite(f, p, n, at); });
  r = pass([](int f, char *p, size_t n, off_t at) { return pread(f, p, n, at); });
  close(fd);
  unlink(name);
  return {w, r};
}

class HpxCeBench : public reallib::RealLib {
 protected:
  void SetUp() override {
    RealLib::SetUp();
    assign("UTLIB");
  }
  hpxce_t *open(const char *name, uint32_t flags) {
    hpxcerec_t r{};
    std::memcpy(r.libref, "UTLIB   ", 8);
    r.lib = lib_->lib;
    r.namelen = static_cast<int16_t>(std::strlen(name));
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name, std::strlen(name));
    std::memcpy(r.type, "CATALOG ", 8);
    r.flags = flags;
    hpxce_t *h = nullptr;
    EXPECT_EQ(hpxceopn(nullptr, &h, &r), 0) << side_->logtext();
    return h;
  }
  int64_t sends() const { return lib_->lib->sock->sends; }
};

TEST_F(HpxCeBench, SequentialAndSmallWrites) {
  const int64_t total = envnum("VORN_BENCH_MB", 1024) << 20;
  const int64_t small = envnum("VORN_BENCH_SMALL", 1000000);
  std::vector<char> chunk(kChunk), back(kChunk);
  for (int32_t i = 0; i < kChunk; ++i) chunk[static_cast<size_t>(i)] = static_cast<char>(i * 131 + (i >> 9));
  std::printf("utility files: %lld MiB sequential in 1 MiB calls, %lld writes of 100 bytes\n",
              static_cast<long long>(total >> 20), static_cast<long long>(small));

  // The figure of `body` moving `bytes` through file `name` opened with `flags`, closed with `option`.
  auto run = [&](const char *name, uint32_t flags, int32_t option, int64_t bytes, auto body) {
    Figure f;
    hpxce_t *h = open(name, flags);
    if (h == nullptr) return f;
    const int64_t s0 = sends();
    const double a = now(), c = cputime();
    if (body(h)) {
      f.secs = now() - a;
      f.cpu = cputime() - c;
      f.bytes = bytes;
      f.sends = sends() - s0;
    }
    EXPECT_EQ(hpxceclose(h, option), 0) << side_->logtext();
    return f;
  };
  int32_t block = 0;
  // Sequential write.
  const Figure w = run("SEQ", 0x8, 0, total, [&](hpxce_t *h) {
    block = h->blksize;
    for (int64_t at = 0; at < total; at += kChunk) {
      int32_t n = kChunk;
      if (hpxcewrite(h, chunk.data(), &n) != 0) return false;
    }
    return hpxceflush(h) == 0;
  });
  // Sequential read, checked against what was written.
  const Figure r = run("SEQ", 0x1, 1, total, [&](hpxce_t *h) {
    if (h->size != static_cast<double>(total)) return false;
    for (int64_t at = 0; at < total; at += kChunk) {
      int32_t n = kChunk;
      if (hpxcered(h, back.data(), &n) != 0 || n != kChunk || std::memcmp(back.data(), chunk.data(), kChunk) != 0)
        return false;
    }
    return true;
  });
  // Small writes: 100 bytes a call, gathered into blocks.
  const Figure sm = run("SMALL", 0x8, 1, small * 100, [&](hpxce_t *h) {
    for (int64_t i = 0; i < small; ++i) {
      int32_t n = 100;
      if (hpxcewrite(h, chunk.data() + (i % 1000) * 100, &n) != 0) return false;
    }
    return hpxceflush(h) == 0 && h->size == static_cast<double>(small * 100);
  });
  EXPECT_GT(w.secs, 0) << side_->logtext();
  EXPECT_GT(r.secs, 0) << side_->logtext();
  EXPECT_GT(sm.secs, 0) << side_->logtext();

  const Figure t = tcpcopy(total, block, false), pp = tcpcopy(total, block, true),
               pw = tcpcopy(total, block, true, 32767);
  const auto [fw, fr] = filecopy(total, block);
  std::printf("block size %d bytes\n", block);
  w.print("write through slot 82");
  r.print("read through slot 79");
  sm.print("100-byte writes through slot 82");
  t.print("loopback TCP copy (reference)");
  pp.print("loopback copy, a reply a block (floor)");
  pw.print("the same in sends of 32767 bytes");
  fw.print("file write in blocks (pwrite)");
  fr.print("file read in blocks (pread)");
  std::printf("write %.2fx, read %.2fx the TCP copy's time (target: within 2x); write %.2fx the floor of a reply "
              "a block\n",
              t.secs > 0 ? w.secs / t.secs : 0, t.secs > 0 ? r.secs / t.secs : 0, pp.secs > 0 ? w.secs / pp.secs : 0);
}

}  // namespace
