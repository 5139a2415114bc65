// The module face of the host engine (built only into lib/zorvorn.so): the image information block whose
// address mcn_main hands the host, the module list with the engine's entry record (kind 2, entry hpxinit),
// and the export mcn_main, which keeps the host context for every later host call.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hpxdesc.h"
#include "mcnctx.h"
#include "qvutil.h"

namespace {

// The host's module entry record (96 bytes).
struct modentry_t {
  int16_t zero;
  int16_t minus1;
  int32_t a1024;
  int32_t b1024;
  char name[8];
  int32_t zero20;
  void *entry;
  int32_t kind;
  int32_t n9683;
  int32_t own;
  int32_t n15;
  void *hook1;
  void *hook2;
  void *hook3;
  int32_t n3;
  int32_t zero76;
  double maxdbl;
  uint64_t zero88;
};
static_assert(sizeof(modentry_t) == 96 && offsetof(modentry_t, entry) == 24 && offsetof(modentry_t, hook1) == 48 &&
                  offsetof(modentry_t, maxdbl) == 80,
              "the module entry record is 96 bytes");

constexpr int32_t MODKIND_ENGINE = 2;

// The image information block (336 bytes).
struct modimage_t {
  char title[24];
  uint32_t tag;
  int32_t eight;
  char shortrel[6];
  char fullrel[20];
  char date[30];
  const modentry_t *const *list;
  const char *notice;
  char level[8];
  const modentry_t *modules[2];
  modver_t ver;
};
static_assert(sizeof(modimage_t) == 336 && offsetof(modimage_t, list) == 88 && offsetof(modimage_t, modules) == 112 &&
                  offsetof(modimage_t, ver) == 128,
              "the image information block is 336 bytes");

int64_t yes(void) { return 1; }

// Hands its arguments to host vector 1, slot 2 unchanged (the register arguments of the call).
using forward_fn = int64_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
int64_t forward(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f) {
  return hstcall<forward_fn>(1, 2)(a, b, c, d, e, f);
}

const modentry_t kEntry = {0, -1, 1024, 1024, {'z', 'o', 'r', 'v', 'o', 'r', 'n', ' '}, 0,
                           reinterpret_cast<void *>(hpxinit), MODKIND_ENGINE, 9683, 0x5A0E, 15,
                           reinterpret_cast<void *>(yes), reinterpret_cast<void *>(forward),
                           reinterpret_cast<void *>(yes), 3, 0, 1.7976931348623157e308, 0};

modimage_t g_image = {"ZOR_Image_Information=", 0xB0BDEBED, 8, "9.4", "V.05.02M3P120318", __DATE__,
                      g_image.modules, "Vornalis host engine module", "001", {&kEntry, nullptr}, {}};

}  // namespace

extern "C" void *mcn_main(mcnctx_t *ctx, void *data) {
  mcnctxset(ctx, data);
  qvvercn1(&g_image.ver);
  return &g_image;
}
