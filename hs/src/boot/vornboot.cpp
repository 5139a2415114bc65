// The boot check: a program that boots over the run-time kernel like every server program, starts its host
// services, prints its banner and its own arguments. Words it understands (after "--" when the kernel gets
// words of its own): "fault" ends in a faulting thread, "exit N" returns N from its main, "mxcsr" shows the
// floating-point control bits the boot set.
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsglobal.h"
#include "hslog.h"
#include "hsthread.h"
#include "qvboot.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

namespace {
__attribute__((no_sanitize("undefined"))) void *faulter(void *) {
  volatile int *p = nullptr;
  *p = 1;
  return nullptr;
}
}  // namespace

int pgmmain(int argc, char **argv) {
  hssetpgm("VORNBOOT");
  hs_rc_t rc = hsgblinitx(1);
  if (rc != 0) {
    hslog("vornboot: host services did not start: 0x%8.8x\n", static_cast<unsigned>(rc));
    return 2;
  }
  hsbanner("Boot check");
  hslog("vornboot: program main reached with %d argument(s)\n", argc);
  for (int i = 0; i < argc; i++) hslog("vornboot: argv[%d]=%s\n", i, argv[i]);
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "fault") == 0) {
      hs_thread_t *t = nullptr;
      hsthrcreate(nullptr, nullptr, faulter, nullptr, 0, &t);
      hsthrjoin(t, &t, nullptr);
      hslog("vornboot: the faulting thread came back\n");
      return 3;
    }
    if (std::strcmp(argv[i], "exit") == 0 && i + 1 < argc) return std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "mxcsr") == 0) hslog("vornboot: mxcsr ftz/daz=0x%x\n", _mm_getcsr() & 0x8040);
  }
  return 0;
}
