// Small services of the B-tree and index layer: the index layer's assertion line.
#include "btutil2.h"

#include "hslog.h"

int ixassert(const char *file, int line) {
  hslog("Assertion failed in file %s, line %d\n", file, line);
  return 0;
}
