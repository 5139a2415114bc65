// The gateway program: boots over the run-time kernel and runs the gateway's main routine.
#include "qvboot.h"
#include "snetmain.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) { return snetmain(argc, argv); }
