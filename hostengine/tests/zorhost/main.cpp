// The test host's driver: loads a module by absolute path as the host analytics system does, enters it and
// says what it announced; `-vector` also lists the vector's slots (null, or the number of the distinct
// operation in first-seen order), `-fmap` the function-name map. A message module is not entered: each
// `-text N` prints the text of message (611, N) that its msgget gives. `-sql FILE` runs the pass-through
// script in FILE over the vector the module's slot 145 fills (Host::ptscript), printing the rows, the
// host log and the script's status; `-msg PATH` loads the message module at PATH first,
// `-nodecoder` takes passwords as written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <string>

#include "hpxlib.h"
#include "hpxptvec.h"
#include "zorhost.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zorhost /path/module.so [-vector] [-fmap]\n");
    return 2;
  }
  zorhost::Host host;
  std::string err;
  if (!host.load(argv[1], &err)) {
    std::fprintf(stderr, "zorhost: %s: %s\n", argv[1], err.c_str());
    return 1;
  }
  if (host.kind() == 1) {
    for (int i = 2; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "-text") != 0) continue;
      const char *t = nullptr;
      const int32_t n = std::atoi(argv[++i]);
      if (host.msgget(611, n, &t, nullptr) == 0) {
        std::printf("(611,%d) %s\n", n, t);
      } else {
        std::printf("(611,%d) none\n", n);
      }
    }
    return 0;
  }
  const int32_t rc = host.enter();
  for (const auto &m : host.messages()) {
    if (m.service == 70) std::printf("message (%d,%d): %s\n", m.set, m.number, zorhost::Host::render(m.set, m.number, m.args).c_str());
  }
  for (const auto &[k, v] : host.macvars()) std::printf("macro variable %s=%s\n", k.c_str(), v.c_str());
  std::printf("entry status %d\n", rc);
  for (int i = 2; i < argc && rc == 0; ++i) {
    if (std::strcmp(argv[i], "-vector") == 0) {
      auto *slots = static_cast<void **>(host.vector());
      std::map<void *, int> ids;
      for (int s = 0; s < 243; ++s) {
        if (slots[s] == nullptr) {
          std::printf("%d -\n", s);
        } else {
          auto it = ids.emplace(slots[s], static_cast<int>(ids.size())).first;
          std::printf("%d #%d\n", s, it->second);
        }
      }
    } else if (std::strcmp(argv[i], "-nodecoder") == 0) {
      host.decoder = false;  // passwords as written
    } else if (std::strcmp(argv[i], "-msg") == 0 && i + 1 < argc) {
      std::string e;
      if (!host.loadmsg(argv[++i], &e)) std::printf("message module: %s\n", e.c_str());
    } else if (std::strcmp(argv[i], "-sql") == 0 && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::stringstream text;
      text << in.rdbuf();
      using vecfn = int32_t (*)(hpx_ptvec_t *);
      auto *slots = static_cast<void **>(host.vector());
      hpx_ptvec_t v{};
      if (slots[145] == nullptr || reinterpret_cast<vecfn>(slots[145])(&v) != 0) {
        std::printf("no pass-through driver\n");
        return 1;
      }
      hpxlibctx_t ctx{host.librefhandle(), host.desc()};
      std::string rows;
      const int32_t st = host.ptscript(&v, &ctx, text.str(), &rows);
      std::fputs(rows.c_str(), stdout);
      for (const auto &l : host.log()) std::printf("log: %s\n", l.c_str());
      for (const auto &m : host.messages())
        if (m.service == 70) std::printf("message (%d,%d)\n", m.set, m.number);
      std::printf("script status %d\n", st);
      if (st != 0) return 1;
    } else if (std::strcmp(argv[i], "-fmap") == 0) {
      const char *map = *reinterpret_cast<char *const *>(static_cast<char *>(host.desc()) + 216);
      for (int e = 0; e < 172; ++e) {
        const char *p = map + 144 * e;
        int32_t cl, sl, idx;
        int64_t flags;
        std::memcpy(&cl, p + 32, 4);
        std::memcpy(&sl, p + 88, 4);
        std::memcpy(&flags, p + 96, 8);
        std::memcpy(&idx, p + 108, 4);
        std::printf("%d %.*s %d %.*s %d %lld\n", idx, cl, p, cl, sl, p + 36, sl, static_cast<long long>(flags));
      }
    }
  }
  return rc == 0 ? 0 : 1;
}
