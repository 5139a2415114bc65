// The grid node of the grid tests: one local process per node, started by the tests' grid handle with its
// end of a socket pair (QV_HANDLES "grid=<fd>"). It reads the framed grid commands, answers INIT with the
// grid host's information and OPEN with a table ID (node 0 only, as the grid's first node answers for the
// grid), and writes one line per command and record it received to its log file. The rows of the work
// stream's DATA frames go to the node's own file (<log file>.rows; none when the log is /dev/null), coded
// frames expanded first; CLOSE logs
// the coded frames (CODED) and the node's row count, and
// node 0 answers it with the distribution: member <table>_<n> on each node's machine, one cluster C<n> of
// one partition P<n> each, and the table's name. Started as "qvstrmgrd" it answers distribution-map
// commands instead (strmgrd below).
// Usage: gridnode <node number> <node count> <log file> [<machine name> ...]
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hsrle.h"

namespace {

constexpr int32_t kInit = 0xC1001, kStop = 0xC1002, kOpen = 0xC1003, kData = 0xC1007, kClose = 0xC1008,
                  kSetup = 0xC1004, kCols = 0xC1006;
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

// The distribution node 0 answers a CLOSE with (names in UTF-8, the grid's encoding).
bool answerclose(int fd, const std::string &table, const std::vector<std::string> &machines) {
  std::vector<unsigned char> b;
  auto num = [&b](int32_t v) {
    const auto *p = reinterpret_cast<const unsigned char *>(&v);
    b.insert(b.end(), p, p + 4);
  };
  auto text = [&b](const std::string &s) { b.insert(b.end(), s.begin(), s.end()); };
  std::string lower = table;
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  const auto m = static_cast<int32_t>(machines.size());
  std::vector<std::string> members, clusters, parts;
  for (int32_t i = 0; i < m; ++i) {
    members.push_back(lower + "_" + std::to_string(i + 1));
    clusters.push_back("C" + std::to_string(i + 1));
    parts.push_back("P" + std::to_string(i + 1));
  }
  num(2 * m);
  for (const auto &s : members) num(static_cast<int32_t>(s.size()));
  for (const auto &s : machines) num(static_cast<int32_t>(s.size()));
  for (const auto &s : members) text(s);
  for (const auto &s : machines) text(s);
  for (int32_t i = 0; i < m; ++i) num(1);
  for (const auto &s : clusters) num(static_cast<int32_t>(s.size()));
  for (const auto &s : clusters) text(s);
  for (int32_t i = 0; i < m; ++i) num(1);
  for (const auto &s : parts) num(static_cast<int32_t>(s.size()));
  for (const auto &s : parts) text(s);
  unsigned char block[68] = {};
  const int32_t units = static_cast<int32_t>(table.size() < 32 ? table.size() : 32);
  for (int32_t i = 0; i < units; ++i) block[2 * i] = static_cast<unsigned char>(table[static_cast<size_t>(i)]);
  std::memcpy(block + 64, &units, 4);
  b.insert(b.end(), block, block + 68);
  return writeall(fd, b.data(), b.size());
}

// The distribution-map mode (QV_GRIDEXT "qvstrmgrd"): node 0 first answers the initialisation status 0;
// INITIALIZE (1) gets the 672-byte host information (encoding 20, UTF-8, at byte 528) and the action
// status 0; GETCATEGORY (2) reads the library path after its 72-byte area (map name in UTF-8 at 0, its
// length in bytes at 64, the path's length in characters at 68) and answers the map's categories: map
// "TESTMAP" has NORTH, SOUTH and EAST-WEST, map "LONGMAP" one record claiming 40 characters, any other
// none; then it reads the 4-byte acknowledgement. TERMINATE (3) ends the node.
int strmgrd(int fd, int node, FILE *log) {
  if (node == 0) {
    const int32_t ok = 0;
    if (!writeall(fd, &ok, 4)) return 1;
  }
  for (;;) {
    unsigned char h[16];
    if (!readall(fd, h, sizeof h)) break;
    int32_t code = 0, len = 0;
    std::memcpy(&code, h, 4);
    std::memcpy(&len, h + 4, 4);
    if (len < 0 || len > 4096) {
      std::fprintf(log, "BAD length %d\n", len);
      return 1;
    }
    std::vector<unsigned char> p(static_cast<size_t>(len));
    if (len > 0 && !readall(fd, p.data(), p.size())) break;
    if (code == 1 && len == 32) {
      int64_t lu = 0, opt = 0;
      std::memcpy(&lu, p.data() + 16, 8);
      std::memcpy(&opt, p.data() + 24, 8);
      int32_t v = 0;
      std::memcpy(&v, p.data(), 4);
      std::fprintf(log, "INITIALIZE %d locale %s option %lld\n", v, narrow(p.data() + 4, lu, 6).c_str(),
                   static_cast<long long>(opt));
      if (node == 0) {
        unsigned char hi[672] = {};
        const int32_t enc = 20, status = 0;
        std::memcpy(hi + 528, &enc, 4);
        if (!writeall(fd, hi, sizeof hi) || !writeall(fd, &status, 4)) break;
      }
    } else if (code == 2 && len == 72) {
      int32_t mb = 0, pu = 0;
      std::memcpy(&mb, p.data() + 64, 4);
      std::memcpy(&pu, p.data() + 68, 4);
      if (mb < 0 || mb > 64 || pu < 0 || pu > 4096) return 1;
      const std::string map(reinterpret_cast<const char *>(p.data()), static_cast<size_t>(mb));
      std::vector<unsigned char> path(static_cast<size_t>(pu) * 2);
      if (pu > 0 && !readall(fd, path.data(), path.size())) break;
      std::fprintf(log, "GETCATEGORY %s path %s\n", map.c_str(), narrow(path.data(), pu, pu).c_str());
      if (node == 0) {
        std::vector<std::string> cats;
        if (map == "TESTMAP") cats = {"NORTH", "SOUTH", "EAST-WEST"};
        if (map == "LONGMAP") cats = {"X"};
        const auto n = static_cast<int32_t>(cats.size());
        if (!writeall(fd, &n, 4)) break;
        for (const std::string &c : cats) {
          unsigned char r[72] = {};
          for (size_t i = 0; i < c.size() && i < 32; ++i) r[2 * i] = static_cast<unsigned char>(c[i]);
          const int64_t units = map == "LONGMAP" ? 40 : static_cast<int64_t>(c.size());
          std::memcpy(r + 64, &units, 8);
          if (!writeall(fd, r, sizeof r)) return 1;
        }
      }
      int32_t ack = -1;
      if (!readall(fd, &ack, 4)) break;
      std::fprintf(log, "ACK %d\n", ack);
    } else if (code == 3) {
      std::fprintf(log, "TERMINATE\n");
      break;
    } else {
      std::fprintf(log, "CMD %d length %d\n", code, len);
    }
  }
  std::fprintf(log, "END\n");
  std::fclose(log);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: gridnode <node number> <node count> <log file> [<machine name> ...]\n");
    return 2;
  }
  const int node = std::atoi(argv[1]), nnodes = std::atoi(argv[2]);
  const int fd = handlefd();
  FILE *log = std::fopen(argv[3], "w");
  if (fd < 0 || log == nullptr || nnodes <= 0) return 2;
  std::setvbuf(log, nullptr, _IOLBF, 0);
  std::fprintf(log, "START node %d of %d\n", node, nnodes);
  if (const char *ext = std::getenv("QV_GRIDEXT"); ext != nullptr && std::strcmp(ext, "qvstrmgrd") == 0) {
    std::fprintf(log, "MODE qvstrmgrd\n");
    return strmgrd(fd, node, log);
  }
  int32_t nextid = 1;
  std::vector<std::string> machines;
  for (int i = 4; i < argc; ++i) machines.push_back(argv[i]);
  std::vector<std::string> tables;  // by table ID - 1
  // A node logging to /dev/null (no log directory) keeps no row file: "/dev/null.rows" would be a real file
  // beside the device, shared by every node.
  FILE *rowsf = std::strcmp(argv[3], "/dev/null") == 0 ? nullptr
                                                       : std::fopen((std::string(argv[3]) + ".rows").c_str(), "wb");
  long long rows = 0, packed = 0, packedbytes = 0, plainbytes = 0;
  std::vector<unsigned char> plain;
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
      tables.push_back(narrow(p.data() + 4, units, 32));
      if (node == 0) {
        if (!writeall(fd, &nextid, 4)) break;
        std::fprintf(log, "TABLE %d\n", nextid);
        ++nextid;
      }
    } else if (code == kSetup && len == 144) {
      // The distribution variables' column numbers follow the set-up.
      uint64_t type = 0;
      int32_t nvars = 0;
      std::memcpy(&type, p.data() + 16, 8);
      std::memcpy(&nvars, p.data() + 32, 4);
      if (nvars < 0 || nvars > 4096) return 1;
      std::vector<int32_t> cols(static_cast<size_t>(nvars));
      if (nvars > 0 && !readall(fd, cols.data(), cols.size() * 4)) break;
      std::fprintf(log, "SETUP type %llu vars %d\n", static_cast<unsigned long long>(type), nvars);
    } else if (code == kCols && len == 16) {
      // The column records, then the row-binding count and its numbers.
      int32_t ncols = 0, count = 0;
      int64_t rowlen = 0;
      std::memcpy(&ncols, p.data() + 4, 4);
      std::memcpy(&rowlen, p.data() + 8, 8);
      if (ncols < 0 || ncols > 32767) return 1;
      std::string names;
      for (int32_t i = 0; i < ncols; ++i) {
        unsigned char r[768];
        if (!readall(fd, r, sizeof r)) return 1;
        int32_t nu = 0;
        std::memcpy(&nu, r + 96, 4);
        names += " " + narrow(r + 32, nu, 32);
      }
      if (!readall(fd, &count, 4) || count < 0 || count > 4096) return 1;
      std::vector<int32_t> nums(static_cast<size_t>(count));
      if (count > 0 && !readall(fd, nums.data(), nums.size() * 4)) return 1;
      std::fprintf(log, "COLS %d rowlen %lld%s\n", ncols, static_cast<long long>(rowlen), names.c_str());
      if (count > 0) {
        std::string list;
        for (int32_t v : nums) list += " " + std::to_string(v);
        std::fprintf(log, "BIND %d%s\n", count, list.c_str());
      }
    } else if (code == kData && len >= 16) {
      int32_t rl = 0;
      std::memcpy(&rl, p.data() + 4, 4);
      size_t bytes = p.size() - 16;
      const unsigned char *data = p.data() + 16;
      // A coded frame names its plain length: the rows are expanded with the run-length codec first.
      int64_t want = 0;
      std::memcpy(&want, h + 8, 8);
      if (want != 0) {
        if (want < 0 || static_cast<size_t>(want) > kMaxPayload) {
          std::fprintf(log, "BAD plain length %lld\n", static_cast<long long>(want));
          return 1;
        }
        plain.resize(static_cast<size_t>(want));
        const int64_t got = hsrle(1, plain.data(), data, want, static_cast<int64_t>(bytes));
        if (got != want) {
          std::fprintf(log, "BAD coded rows\n");
          return 1;
        }
        ++packed;
        packedbytes += static_cast<long long>(bytes);
        plainbytes += want;
        data = plain.data();
        bytes = static_cast<size_t>(want);
      }
      if (rl > 0) rows += static_cast<long long>(bytes / static_cast<size_t>(rl));
      if (rowsf != nullptr && bytes > 0) std::fwrite(data, 1, bytes, rowsf);
    } else if (code == kClose) {
      if (rowsf != nullptr) std::fflush(rowsf);
      if (packed > 0) std::fprintf(log, "CODED frames %lld bytes %lld of %lld\n", packed, packedbytes, plainbytes);
      packed = packedbytes = plainbytes = 0;
      std::fprintf(log, "CLOSE rows %lld\n", rows);
      rows = 0;
      int32_t id = 0;
      if (len >= 4) std::memcpy(&id, p.data(), 4);
      if (node == 0 && !answerclose(fd, id >= 1 && static_cast<size_t>(id) <= tables.size() ? tables[id - 1] : "",
                                    machines))
        break;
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
