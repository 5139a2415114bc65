// The host layer's call into a kernel object's operation vector with a variable-argument list (the kernel's
// call vectors): the folders above reach an object's slot through this routine.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qvcallv.h"

// Calls operation `slot` (0-based) of the object; -1 for a null object or an empty slot.
inline int64_t hscallv(void *object, int slot, int64_t integer, void *pointer, int64_t value, va_list args) {
  return qvcallv(object, slot, integer, pointer, value, args);
}
