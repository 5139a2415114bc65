// The supervisor program: boots over the run-time kernel and runs the supervisor's main routine.
#include "hpsmain.h"
#include "qvboot.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) { return hpsmain(argc, argv); }
