// The restore program: boots over the run-time kernel and runs the restore's main sequence.
#include "qvboot.h"
#include "rs.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) { return rsmain(argc, argv); }
