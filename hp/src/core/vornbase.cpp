// The data server program: booted over the run-time kernel, it runs as a per-user server or as the
// record-level proxy, as the supervisor's hand-over decides.
#include "hpmain.h"
#include "qvboot.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) { return hpmain(argc, argv); }
