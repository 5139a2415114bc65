// The logger: copies everything the supervisor writes into its inherited pipe to the log file named by
// its second argument (standard output without one). Arguments: the logger port, the log file, the log
// time text. The first line it writes names its arguments, each in brackets.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "hsels.h"
#include "hsglobal.h"
#include "qvboot.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) {
  if (hsgblinitx(1) != 0) return 1;
  int in = hsinhandle("read_pipe_for_logger");
  if (in < 0) {
    std::fprintf(stderr, "vornlog: no read_pipe_for_logger handle\n");
    return 1;
  }
  // Only the writers the supervisor and its children hold keep the pipe open.
  for (const char *n : {"write_pipe_for_logger", "ls_socket"}) {
    int fd = hsinhandle(n);
    if (fd >= 0) close(fd);
  }
  int out = 1;
  if (argc > 2 && argv[2][0] != 0) {
    out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
      std::fprintf(stderr, "vornlog: cannot open %s: errno=%d\n", argv[2], errno);
      return 1;
    }
  }
  std::string head = "VORNLOG arguments:";
  for (int i = 1; i < argc; i++) head += std::string(" [") + argv[i] + "]";
  head += "\n";
  (void)!write(out, head.data(), head.size());
  return hsinhcopy(in, out);
}
