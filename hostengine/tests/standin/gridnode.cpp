// The grid node of the grid tests: one local process per node, started by the tests' grid handle with its
// end of a socket pair (QV_HANDLES "grid=<fd>"). It reads the framed grid commands, answers INIT with the
// grid host's information and OPEN with a table ID (node 0 only, as the grid's first node answers for the
// grid), and writes one line per command and record it received to its log file. The rows of the work
// stream's DATA frames go to the node's own file (<log file>.rows); CLOSE logs the node's row count.
// Usage: gridnode <node number> <node count> <log file>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kInit = 0xC1001, kStop = 0xC1002, kOpen = 0xC1003, kData = 0xC1007, kClose = 0xC1008;
constexpr size_t kHostInfo = 928, kNodeRec = 264, kPathRec = 524, kMaxPayload = size_t(1) << 30;

bool readall(int fd, void *buf, size_t n) {
  auto *p = static_cast<char *>(buf);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeall(int fd, const void *buf, size_t n) {
  const auto *p = static_cast<const char *>(buf);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// UTF-16 code units of ASCII texts, narrowed for the log.
std::string narrow(const unsigned char *p, int64_t units, int64_t most) {
  std::string s;
  for (int64_t i = 0; i < units && i < most; ++i) s += static_cast<char>(p[2 * i]);
  return s;
}

int handlefd() {
  const char *h = std::getenv("QV_HANDLES");
  if (h == nullptr) return -1;
  const char *at = std::strstr(h, "grid=");
  return at != nullptr ? std::atoi(at + 5) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gridnode <node number> <node count> <log file>\n");
    return 2;
  }
  const int node = std::atoi(argv[1]), nnodes = std::atoi(argv[2]);
  const int fd = handlefd();
  FILE *log = std::fopen(argv[3], "w");
  if (fd < 0 || log == nullptr || nnodes <= 0) return 2;
  std::setvbuf(log, nullptr, _IOLBF, 0);
  std::fprintf(log, "START node %d of %d\n", node, nnodes);
  int32_t nextid = 1;
  FILE *rowsf = std::fopen((std::string(argv[3]) + ".rows").c_str(), "wb");
  long long rows = 0;
  for (;;) {
    unsigned char h[16];
    if (!readall(fd, h, sizeof h)) break;
    int32_t code = 0, len = 0;
    std::memcpy(&code, h, 4);
    std::memcpy(&len, h + 4, 4);
    if (len < 0 || static_cast<size_t>(len) > kMaxPayload) {
      std::fprintf(log, "BAD length %d\n", len);
      return 1;
    }
    std::vector<unsigned char> p(static_cast<size_t>(len));
    if (len > 0 && !readall(fd, p.data(), p.size())) break;
    if (code == kInit && len == 1096) {
      int64_t lu = 0;
      uint64_t flags = 0;
      std::memcpy(&lu, p.data() + 16, 8);
      std::memcpy(&flags, p.data() + 24, 8);
      std::fprintf(log, "INIT locale %s flags %llu\n", narrow(p.data() + 4, lu, 6).c_str(),
                   static_cast<unsigned long long>(flags));
      if (node == 0) {
        unsigned char hi[kHostInfo] = {};
        std::snprintf(reinterpret_cast<char *>(hi), 64, "gridnode-host");
        const int32_t enc = 20, cpus = nnodes;
        const int64_t locu = 5;
        std::memcpy(hi + 776, &enc, 4);
        std::memcpy(hi + 784, &enc, 4);
        hi[788] = 1;
        std::memcpy(hi + 792, &locu, 8);
        const char16_t loc[] = u"en_US";
        std::memcpy(hi + 800, loc, 10);
        std::memcpy(hi + 920, &cpus, 4);
        if (!writeall(fd, hi, sizeof hi)) break;
        std::fprintf(log, "HOSTINFO\n");
      }
      for (int i = 0; i < nnodes; ++i) {
        unsigned char r[kNodeRec];
        if (!readall(fd, r, sizeof r)) return 1;
        int32_t port = 0, dl = 0;
        std::memcpy(&port, r, 4);
        std::memcpy(&dl, r + 4, 4);
        if (dl < 0 || dl > 256) dl = 0;
        std::fprintf(log, "NODE port %d domain %.*s\n", port, dl, reinterpret_cast<const char *>(r + 8));
      }
    } else if (code == kOpen && len == 144) {
      int32_t units = 0;
      uint64_t blocksize = 0;
      std::memcpy(&units, p.data(), 4);
      std::memcpy(&blocksize, p.data() + 80, 8);
      std::fprintf(log, "OPEN %s blocksize %llu\n", narrow(p.data() + 4, units, 32).c_str(),
                   static_cast<unsigned long long>(blocksize));
      for (int i = 0; i <= nnodes; ++i) {
        unsigned char r[kPathRec];
        if (!readall(fd, r, sizeof r)) return 1;
        int32_t pu = 0;
        std::memcpy(&pu, r, 4);
        std::fprintf(log, "PATH %s\n", narrow(r + 4, pu, 260).c_str());
      }
      if (node == 0) {
        if (!writeall(fd, &nextid, 4)) break;
        std::fprintf(log, "TABLE %d\n", nextid);
        ++nextid;
      }
    } else if (code == kData && len >= 16) {
      int32_t rl = 0;
      std::memcpy(&rl, p.data() + 4, 4);
      const size_t bytes = p.size() - 16;
      if (rl > 0) rows += static_cast<long long>(bytes / static_cast<size_t>(rl));
      if (rowsf != nullptr && bytes > 0) std::fwrite(p.data() + 16, 1, bytes, rowsf);
    } else if (code == kClose) {
      if (rowsf != nullptr) std::fflush(rowsf);
      std::fprintf(log, "CLOSE rows %lld\n", rows);
      rows = 0;
    } else if (code == kStop) {
      std::fprintf(log, "STOP\n");
      break;
    } else {
      std::fprintf(log, "CMD 0x%x length %d\n", static_cast<unsigned>(code), len);
    }
  }
  if (rowsf != nullptr) std::fclose(rowsf);
  std::fprintf(log, "END\n");
  std::fclose(log);
  return 0;
}
