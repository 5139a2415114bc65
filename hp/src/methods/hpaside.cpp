// Aside names for members being replaced (see hpaside.h).
#include "hpaside.h"

#include <cstdio>
#include <cstring>

#include "dapub.h"
#include "hpfryoe.h"
#include "hpmemq.h"

// Probes candidates one at a time and fills out only on success; values differing just in their
// first digit give the same name, as 1a2b3c4d and 2a2b3c4d both become $a2b3c4d.
hs_rc_t hpasidenm(void *lib, const char type[8], char out[8]) {
  for (int32_t k = 0; k < HP_ASIDE_TRIES; ++k) {
    char nm[9];
    std::snprintf(nm, sizeof nm, "%08x", static_cast<unsigned>(dauniq(static_cast<uint32_t>(k))));
    nm[0] = '$';
    const hs_rc_t rc = hp_daops.exists(lib, nm, 8, type);
    if (rc == HP_RC_NOMEMBER) {
      std::memcpy(out, nm, 8);
      return 0;
    }
    if (rc != 0) return rc;
  }
  return hs_rc(0x8000021C);
}
