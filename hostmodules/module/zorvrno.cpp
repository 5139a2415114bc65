// The module face of the administration procedure (built only into lib/zorvrno.so): its image information
// block, the module list with its entry record (kind 3, entry vrnomain) and the export mcn_main.
#include "mcnmod.h"
#include "vrnorec.h"

namespace {

const modentry_t kEntry = mcnentry("zorvrno", reinterpret_cast<void *>(vrnomain), MODKIND_PROC, 0x5A0F);
MCN_IMAGE(g_image, "Vornalis administration procedure", kEntry);

}  // namespace

extern "C" void *mcn_main(mcnctx_t *ctx, void *data) { return mcnstart(&g_image, ctx, data); }
