// The index utility: boots over the run-time kernel and runs its frame.
#include "km.h"
#include "qvboot.h"

int main(int argc, char **argv) { return qvbmain(argc, argv); }

int pgmmain(int argc, char **argv) { return km_main(argc, argv); }
