// A small grid server for the supervisor tests: reports every request it receives (GS_CONNECT, GS_REFRESH and
// GS_ADDLIB with their fields) and answers GS_ADDLIB with a 20-byte reply header. Arguments: -report FILE,
// -refuse LIBNAME (its GS_ADDLIB is answered with status 1), -reset N (the first N connections are reset
// right after their GS_CONNECT). Its first report line is "GRIDSTAND PORT <port>".
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include "standin.h"

using namespace standin;

namespace {

std::string refuse;
std::atomic<int> resets{0};

std::string text(const unsigned char *&p, const unsigned char *end) {
  if (end - p < 4) return "?";
  int32_t n = be32(p);
  p += 4;
  if (n < 0 || end - p < n) return "?";
  std::string t(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
  p += n;
  return t;
}

void serve(int s) {
  for (;;) {
    unsigned char h[12];
    if (!readn(s, h, 12)) break;
    int32_t type = be32(h), total = be32(h + 4);
    if (total < 12 || total > 65536) break;
    std::vector<unsigned char> b(static_cast<size_t>(total - 12));
    if (!readn(s, b.data(), b.size())) break;
    if (type == 110 && b.size() >= 12) {
      int32_t hl = be32(b.data());
      if (hl < 0 || static_cast<size_t>(hl) + 12 != b.size()) {
        report("GS_CONNECT malformed total=%d", total);
        continue;
      }
      std::string host(reinterpret_cast<const char *>(b.data() + 4), static_cast<size_t>(hl));
      report("GS_CONNECT total=%d meth=%.4s host=[%s] nsport=%d zero=%d", total, h + 8, host.c_str(),
             be32(b.data() + 4 + hl), be32(b.data() + 8 + hl));
      if (resets.fetch_sub(1) > 0) {
        // An abortive close: the peer's next send fails.
        linger lg{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        report("GRIDSTAND reset");
        break;
      }
    } else if (type == 111 && b.size() == 4) {
      report("GS_REFRESH total=%d meth=%.4s count=%d", total, h + 8, be32(b.data()));
    } else if (type == 112) {
      const unsigned char *p = b.data(), *end = b.data() + b.size();
      std::string t[5];
      for (std::string &x : t) x = text(p, end);
      report("GS_ADDLIB total=%d lib=[%s] target=[%s] path=[%s] options=[%s] roptions=[%s] rest=%d", total,
             t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(), static_cast<int>(end - p));
      unsigned char r[20];
      putbe32(r, 112);
      putbe32(r + 4, 20);
      std::memcpy(r + 8, "REPL", 4);
      putbe32(r + 12, t[0] == refuse ? 1 : 0);
      putbe32(r + 16, 0);
      (void)!send(s, r, 20, MSG_NOSIGNAL);
    } else {
      report("GRIDSTAND request type=%d total=%d", type, total);
    }
  }
  close(s);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string o = argv[i];
    if (o == "-report") openreport(argv[i + 1]);
    if (o == "-refuse") refuse = argv[i + 1];
    if (o == "-reset") resets = std::atoi(argv[i + 1]);
  }
  int bound = 0;
  int l = listen4(0, &bound);
  if (l < 0) return 1;
  report("GRIDSTAND PORT %d", bound);
  for (;;) {
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) std::thread(serve, s).detach();
  }
}
