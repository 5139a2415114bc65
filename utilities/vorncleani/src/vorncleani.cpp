// The disk cleanup program: boots over the run-time kernel and runs the cleaner's main routine.
#include "clean.h"
#include "qvboot.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) { return clnmain(argc, argv); }
