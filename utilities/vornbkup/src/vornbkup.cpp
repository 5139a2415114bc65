// The backup program: boots over the run-time kernel and runs the backup's main sequence.
#include "qvboot.h"

int bkmain(int argc, char **argv);

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) { return bkmain(argc, argv); }
