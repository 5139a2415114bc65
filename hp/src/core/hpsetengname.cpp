// The engine name of the data server: the first 8 characters of the start-up's operating-system user word,
// kept beside the host-services global record for the layers that report it.
#include "hpsetengname.h"

#include <cstring>

#include "hsglobal.h"

namespace {
char g_engname[8];
}

void hpsetengname(const char *name) {
  if (hsglobal() == nullptr || name == nullptr) return;
  std::memcpy(g_engname, name, strnlen(name, sizeof g_engname));
}

const char *hpgetengname(void) { return g_engname; }
