// The engine name of the data server, kept in the host-services global record.
#include "hpsetengname.h"

#include <cstring>

#include "hsglobal.h"

void hpsetengname(const char *name) {
  hs_global_t *g = hsglobal();
  if (g == nullptr || name == nullptr) return;
  std::memcpy(g->engname, name, strnlen(name, sizeof g->engname));
}
