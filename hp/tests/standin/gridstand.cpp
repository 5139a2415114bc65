// A small grid server for the supervisor tests: reports every request it receives (GS_CONNECT with its
// fields) and answers nothing. Arguments: -report FILE. Its first report line is "GRIDSTAND PORT <port>".
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"

using namespace standin;

namespace {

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
    } else {
      report("GRIDSTAND request type=%d total=%d", type, total);
    }
  }
  close(s);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-report") openreport(argv[i + 1]);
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
