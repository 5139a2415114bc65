// The module face of the host engine (built only into lib/zorvorn.so): the image information block whose
// address mcn_main hands the host, the module list with the engine's entry record (kind 2, entry hpxinit),
// and the export mcn_main, which keeps the host context for every later host call.
#include "hpxdesc.h"
#include "mcnmod.h"

namespace {

const modentry_t kEntry = mcnentry("zorvorn", reinterpret_cast<void *>(hpxinit), MODKIND_ENGINE, 0x5A0E);
MCN_IMAGE(g_image, "Vornalis host engine module", kEntry);

}  // namespace

extern "C" void *mcn_main(mcnctx_t *ctx, void *data) { return mcnstart(&g_image, ctx, data); }
