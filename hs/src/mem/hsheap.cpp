// The C heap wrappers of the host layer: kept apart from the memory manager so that modules built without the
// run-time kernel (the host engine module) carry them.
#include <cstdlib>

#include "hsmem.h"

void *hsmalloc(size_t size) { return std::malloc(size); }
void *hscalloc(size_t count, size_t size) { return std::calloc(count, size); }
void *hsrealloc(void *block, size_t size) { return std::realloc(block, size); }
void hsfree(void *block) { std::free(block); }
