// A call into a kernel object's operation vector with a variable-argument list. The kernel's objects are
// records whose first word points to their operation slots, so the call is made on the caller's side.
#pragma once

#include <cstdarg>
#include <cstdint>

// An operation that takes the object, a 64-bit integer, a pointer, a 64-bit value and an argument list.
typedef int64_t (*qv_vop_t)(void *object, int64_t integer, void *pointer, int64_t value, va_list args);

// Calls operation `slot` (0-based) of the object; -1 for a null object or an empty slot.
inline int64_t qvcallv(void *object, int slot, int64_t integer, void *pointer, int64_t value, va_list args) {
  if (object == nullptr || slot < 0) return -1;
  auto *ops = *static_cast<qv_vop_t *const *>(object);
  if (ops == nullptr || ops[slot] == nullptr) return -1;
  return ops[slot](object, integer, pointer, value, args);
}
