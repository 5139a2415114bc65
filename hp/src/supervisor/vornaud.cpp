// The audit filter: appends the audit records that data servers write into its inherited pipe to the audit
// file named by its first argument. Arguments: the audit file, the audit time text.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "hsels.h"
#include "hsglobal.h"
#include "qvboot.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) {
  if (hsgblinitx(1) != 0) return 1;
  int in = hsinhandle("read_pipe_for_audit_filter");
  if (in < 0 || argc < 2 || argv[1][0] == 0) {
    std::fprintf(stderr, "vornaud: no audit pipe or no audit file\n");
    return 1;
  }
  int w = hsinhandle("write_pipe_for_audit_filter");
  if (w >= 0) close(w);
  int out = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    std::fprintf(stderr, "vornaud: cannot open %s: errno=%d\n", argv[1], errno);
    return 1;
  }
  return hsinhcopy(in, out);
}
