// The module face of the message module (built only into lib/msgtab.so): its image information block, the
// module list with its entry record (kind 1, entry msgget) and the export mcn_main.
#include "mcnmod.h"
#include "msgtab.h"

namespace {

const modentry_t kEntry = mcnentry("msgtab", reinterpret_cast<void *>(msgget), MODKIND_MSG, 0x2D63);
MCN_IMAGE(g_image, "Vornalis host message module", kEntry);

}  // namespace

extern "C" void *mcn_main(mcnctx_t *ctx, void *data) { return mcnstart(&g_image, ctx, data); }
