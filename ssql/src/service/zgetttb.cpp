// zgetttb: translation tables of a collating sequence; the plain sequence is the identity.
#include "zgetttb.h"

#include <cstring>
#include <initializer_list>

hs_rc_t zgetttb(const char name[8], uint8_t *table1, uint8_t *table2) {
  if (name == nullptr || (std::memcmp(name, "        ", 8) != 0 && std::memcmp(name, "ASCII   ", 8) != 0))
    return ZG_RC_NOSEQ;
  for (uint8_t *t : {table1, table2})
    if (t != nullptr)
      for (int v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>(v);
  return 0;
}
