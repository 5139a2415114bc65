// The password manager program: boots over the run-time kernel and runs the manager's main routine.
#include "ctstate.h"
#include "qvboot.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) { return ctmain(argc, argv); }
