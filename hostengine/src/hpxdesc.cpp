// The host engine's entry, termination and attention callback over its engine descriptor.
#include "hpxdesc.h"

#include <cstring>

#include "hpxconn.h"
#include "hpxeng.h"
#include "hpxfmap.h"
#include "hpxsock.h"
#include "hpxvec.h"
#include "hpxws.h"
#include "mcnctx.h"
#include "mesgridc.h"

const char HPX_ENGNAME[9] = "ZORVORN ";
const char HPX_CLIENTVER[] = "5.2 HF(3)";
const char HPX_BUILDDATE[] = __DATE__;

namespace {

// Little-endian 16-bit words at 0..46, 32-bit words at 48..60, a 64-bit word at 64, zeros to 95.
constexpr uint16_t kAttr16[24] = {0x0017, 0x004F, 0x000E, 0x0001, 0x00A7, 0x007F, 0x01F7, 0x0003,
                                  0x0100, 0x0000, 0x00AF, 0x0100, 0x0022, 0x0000, 0x0001, 0x0001,
                                  0x000F, 0x0001, 0x01AE, 0x0020, 0x0100, 0x0020, 0x0000, 0x7FFF};
constexpr uint32_t kAttr32[4] = {0, 32, 0x7FFFFFFF, 0};
constexpr uint64_t kAttr64 = 0x7FFFFFFFFFFFFFFF;

struct attr_t {
  uint8_t b[96];
  constexpr attr_t() : b{} {
    for (int i = 0; i < 24; ++i) {
      b[2 * i] = static_cast<uint8_t>(kAttr16[i]);
      b[2 * i + 1] = static_cast<uint8_t>(kAttr16[i] >> 8);
    }
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) b[48 + 4 * i + k] = static_cast<uint8_t>(kAttr32[i] >> (8 * k));
    for (int k = 0; k < 8; ++k) b[64 + k] = static_cast<uint8_t>(kAttr64 >> (8 * k));
  }
};
constexpr attr_t kAttr;

using macvarhandle_fn = void *(*)(void *session);
using setting_fn = int32_t (*)(const char *name, int32_t *flag);
using release_fn = const char *(*)(void);
using prompt_fn = int32_t (*)(int32_t, const char *, const char *, int32_t, int64_t *result, int32_t);

void prompttext(int32_t number, char field[50]) {
  const char *text = nullptr;
  int32_t len = 0;
  if (hstmsgtext(566, number, &text, &len) != 0 || text == nullptr || len <= 0) return;
  std::memcpy(field, text, static_cast<size_t>(len < 50 ? len : 50));
}

}  // namespace

const uint8_t *const hpxengattr = kAttr.b;

void hpxreltext(const char *r, char text[16]) {
  int n = 0;
  if (r[116] == '3') {
    text[n++] = '3';
    text[n++] = '.';
    text[n++] = r[118] != '0' ? r[118] : r[119];
  } else {
    std::memcpy(text, r + 116, 4);
    n = 4;
  }
  std::memcpy(text + n, " (TS", 4);
  n += 4;
  text[n++] = r[122] == '0' ? ' ' : r[122];
  text[n++] = r[123];
  text[n++] = r[124];
  text[n++] = ')';
  text[n] = '\0';
}

hs_rc_t hpxinit(mcnctx_t *ctx, void **out) {
  hs_rc_t rc = 0;
  // 1-5: the announcement and the two macro variables, unless the host's generic-output setting is in force.
  void *handle = hstcall<macvarhandle_fn>(31, 277)(ctx->session);
  int32_t flag = 1;
  const bool generic = hstcall<setting_fn>(30, 39)("GENERIC ", &flag) != 0 && flag == 0;
  if (!generic) {
    const char *rel = hstcall<release_fn>(0, 313)();
    char reltext[16];
    hpxreltext(rel, reltext);
    int32_t platlen;
    const char *plat;
    std::memcpy(&platlen, rel + 32, 4);
    std::memcpy(&plat, rel + 24, sizeof plat);
    hstmsg(611, 346, static_cast<int32_t>(std::strlen(HPX_CLIENTVER)), HPX_CLIENTVER, reltext, platlen, plat);
    hstsetmacvar(handle, "VORN_CLIENT_COMPILED", 20, HPX_BUILDDATE, static_cast<int32_t>(std::strlen(HPX_BUILDDATE)),
                 71, 0);
    hstsetmacvar(handle, "VORN_CLIENT_VERSION", 19, HPX_CLIENTVER, static_cast<int32_t>(std::strlen(HPX_CLIENTVER)),
                 71, 0);
  }
  // 6-10: the records, each zero-filled from the host pool. A failure gives back what was made before it,
  // the descriptor taken out of list 15 again, so that a failed entry leaves the host as it found it.
  auto *desc = static_cast<hpxdesc_t *>(mcnalloc(sizeof(hpxdesc_t)));
  auto *vec = static_cast<hpxvec_t *>(mcnalloc(sizeof(hpxvec_t)));
  if (desc == nullptr || vec == nullptr) {
    mcnfree(desc);
    mcnfree(vec);
    rc = HPX_RC_NOMEM;
  } else {
    std::memcpy(desc->name, HPX_ENGNAME, 8);
    hpxengadd(HPX_ENGNAME, desc);
    std::memcpy(desc->tag, "HPDE", 4);
    hpxvecfill(vec);
    desc->attn = hpxattn;
    prompttext(35, desc->prompt1);
    prompttext(36, desc->prompt2);
    desc->fmap = static_cast<hpxfmap_t *>(mcnalloc(sizeof(hpxfmap_t)));
    desc->work = desc->fmap != nullptr ? mcnalloc(HPX_WORKSIZE) : nullptr;
    if (desc->work == nullptr) {
      hpxengdel(HPX_ENGNAME, nullptr, nullptr, nullptr);
      mcnfree(desc->fmap);
      mcnfree(desc);
      mcnfree(vec);
      rc = HPX_RC_NOMEM;
    } else {
      rc = hpxfmapinit(0, desc->fmap);
      out[0] = vec;
      out[1] = const_cast<uint8_t *>(hpxengattr);
      out[2] = desc;
    }
  }
  if (out[3] != nullptr) *static_cast<int32_t *>(out[3]) = rc;
  return rc;
}

hs_rc_t hpxterm(hpxdesc_t *desc, ...) {
  // Librefs the host still holds keep their handles: hpxconnfree makes them forget the connection, so that
  // their clearing after the end sends nothing and touches nothing freed here.
  for (hpxconn_t *c = desc->conns, *next = nullptr; c != nullptr; c = next) {
    next = hpxconnnext(c);
    if (c->sock == nullptr) continue;  // a record that holds no socket is not this engine's to free
    hpxconnfree(c);
  }
  hpxengdel(HPX_ENGNAME, nullptr, nullptr, nullptr);
  // The work area is the grid control block: its grid objects go first.
  if (desc->work != nullptr) {
    hpxgridterm(static_cast<mesgridecb_t *>(desc->work));
    mcnfree(desc->work);
  }
  mcnfree(desc);
  return 0;
}

int32_t hpxattn(void *, hpxdesc_t *) {
  hpxdesc_t *d = hpxenglookup(HPX_ENGNAME, nullptr);
  if (d == nullptr) return 0;
  __atomic_store_n(&d->attention, 0, __ATOMIC_RELEASE);
  int64_t result[4] = {1, 0, 0, 0};
  hstcall<prompt_fn>(0, 216)(0, d->prompt1, d->prompt2, 0, result, 0);
  if (result[0] == 0) {
    __atomic_store_n(&d->attention, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&d->cancel, 1, __ATOMIC_RELEASE);
    hpxwake();
  } else {
    const int32_t a = __atomic_load_n(&d->attention, __ATOMIC_ACQUIRE);
    __atomic_store_n(&d->cancel, a, __ATOMIC_RELEASE);
    if (a != 0) hpxwake();
  }
  return 0;
}

void hpxwake(void) { hpxwsnotify(0, 0, nullptr); }
