// The name server program: boots over the run-time kernel and runs the name server's main routine.
#include "nsmain.h"
#include "qvboot.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) { return nsrvmain(argc, argv); }
