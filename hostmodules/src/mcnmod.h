// The records by which each host module presents itself to the host: the 96-byte module entry record, the
// 336-byte image information block whose address mcn_main returns, and the three hooks every entry record
// carries. Each module defines its own image block and entry record in a source built only into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mcnctx.h"
#include "qvutil.h"

// The module kinds of an entry record.
constexpr int32_t MODKIND_MSG = 1;
constexpr int32_t MODKIND_ENGINE = 2;
constexpr int32_t MODKIND_PROC = 3;

// The host's module entry record (96 bytes).
struct modentry_t {
  int16_t zero;      // 0
  int16_t minus1;    // -1
  int32_t a1024;     // 1024
  int32_t b1024;     // 1024
  char name[8];      // blank-padded module name
  int32_t zero20;
  void *entry;       // the module's entry function
  int32_t kind;      // MODKIND_*
  int32_t n9683;     // 9683
  int32_t own;       // a value of the module's own, different in each module
  int32_t n15;       // 15
  void *hook1;       // answers 1
  void *hook2;       // forwards its arguments to host (1, 2)
  void *hook3;       // answers 1
  int32_t n3;        // 3
  int32_t zero76;
  double maxdbl;     // the largest finite double
  uint64_t zero88;
};
static_assert(sizeof(modentry_t) == 96 && offsetof(modentry_t, name) == 12 && offsetof(modentry_t, entry) == 24 &&
                  offsetof(modentry_t, kind) == 32 && offsetof(modentry_t, hook1) == 48 &&
                  offsetof(modentry_t, n3) == 72 && offsetof(modentry_t, maxdbl) == 80,
              "the module entry record is 96 bytes");

// The image information block (336 bytes).
struct modimage_t {
  char title[24];                  // "ZOR_Image_Information=", NUL, 0
  uint32_t tag;                    // MCN_IMAGE_TAG
  int32_t eight;                   // 8
  char shortrel[6];                // short host release, zero-filled
  char fullrel[20];                // full host release identifier, zero-filled
  char date[30];                   // build date "Mmm dd yyyy", zero-filled
  const modentry_t *const *list;   // the module list below
  const char *notice;              // notice text
  char level[8];                   // "001"
  const modentry_t *modules[2];    // the module's one entry record, then null
  modver_t ver;                    // the version record (qvvercn1)
};
static_assert(sizeof(modimage_t) == 336 && offsetof(modimage_t, tag) == 24 && offsetof(modimage_t, shortrel) == 32 &&
                  offsetof(modimage_t, fullrel) == 38 && offsetof(modimage_t, date) == 58 &&
                  offsetof(modimage_t, list) == 88 && offsetof(modimage_t, notice) == 96 &&
                  offsetof(modimage_t, level) == 104 && offsetof(modimage_t, modules) == 112 &&
                  offsetof(modimage_t, ver) == 128,
              "the image information block is 336 bytes");

constexpr uint32_t MCN_IMAGE_TAG = 0xB0BDEBED;

// The image block of a module: its notice and its one entry record; the date is that of the module's source.
// The block is static data of the module; its list word points at its own module list.
#define MCN_IMAGE(var, notice, entryrec)                                                                  \
  modimage_t var = {"ZOR_Image_Information=", MCN_IMAGE_TAG, 8, "9.4", "V.05.02M3P120318", __DATE__, \
                    var.modules, notice, "001", {&(entryrec), nullptr}, {}}

// The entry record of a module (name blank-padded to 8 characters).
modentry_t mcnentry(const char *name, void *entry, int32_t kind, int32_t own);

// The hooks of every entry record: answers 1; hands its six register arguments to host (1, 2) unchanged.
int64_t mcnhookyes(void);
int64_t mcnhookfwd(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f);

// What every mcn_main does: keeps the host context and word, fills the image's version record.
void *mcnstart(modimage_t *image, mcnctx_t *ctx, void *data);
