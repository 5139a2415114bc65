// The host engine's entry and its engine descriptor: hpxinit builds the descriptor, the operation vector, the
// function-name map and the work area and chains the descriptor into host anchor list 15; hpxterm (vector
// slot 2) undoes it; hpxattn is the host's interrupt callback, hpxwake the wake-up it posts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxconn_t;
struct hpxfmap_t;
struct mcnctx_t;

// The engine descriptor, handed to the host and chained into list 15: its layout is the host's (232 bytes).
struct hpxdesc_t {
  char name[8];            // "ZORVORN ": the key in list 15
  uint8_t res8[8];
  hpxdesc_t *next;         // list 15 links
  hpxdesc_t *prev;
  char tag[4];             // "HPDE"
  uint8_t res36[12];
  hpxconn_t *conns;        // the engine's server connections, linked through each record's first word
  int32_t (*attn)(void *, hpxdesc_t *);  // hpxattn
  uint8_t res64[4];
  int32_t attention;       // -1 no wait, 0 waiting, 1 the user asked to interrupt
  char prompt1[50];        // text of host message (566, 35), not terminated
  char prompt2[50];        // text of host message (566, 36)
  int32_t cancel;          // nonzero while a user-requested cancel is in effect
  uint8_t res176[40];
  hpxfmap_t *fmap;         // the function-name map
  void *work;              // 2376-byte work area: the grid control block mesgridecb_t
};
static_assert(sizeof(hpxdesc_t) == 232, "the engine descriptor is 232 bytes");
static_assert(offsetof(hpxdesc_t, conns) == 48 && offsetof(hpxdesc_t, attn) == 56, "descriptor layout");
static_assert(offsetof(hpxdesc_t, attention) == 68 && offsetof(hpxdesc_t, prompt1) == 72, "descriptor layout");
static_assert(offsetof(hpxdesc_t, prompt2) == 122 && offsetof(hpxdesc_t, cancel) == 172, "descriptor layout");
static_assert(offsetof(hpxdesc_t, fmap) == 216 && offsetof(hpxdesc_t, work) == 224, "descriptor layout");

constexpr size_t HPX_WORKSIZE = 2376;
extern const char HPX_ENGNAME[9];      // "ZORVORN "
extern const char HPX_CLIENTVER[];     // "5.2 HF(3)"
extern const char HPX_BUILDDATE[];     // the compile date, "Mmm dd yyyy"

// The constant engine attribute record (96 bytes) whose address the entry hands the host.
extern const uint8_t *const hpxengattr;

// The entry: out[0] receives the vector, out[1] the attribute record, out[2] the descriptor (all three only
// on success); out[3] points to an int32 that receives the status, which is also returned.
hs_rc_t hpxinit(mcnctx_t *ctx, void **out);
// Slot 2: closes every connection, unchains the descriptor and frees it with the work area. 0. The handles
// of librefs still assigned stay the host's to clear: they forget their connections (hpxconnfree).
hs_rc_t hpxterm(hpxdesc_t *desc, ...);
// The attention callback: asks the user through the host whether to interrupt the wait in progress. 0.
int32_t hpxattn(void *hostarg, hpxdesc_t *desc);
// Signals the current message-pump node so that a wait in progress returns.
void hpxwake(void);
// The host release text of a release record ("9.4 (TS1M3)"): at most 15 characters and a NUL into `text`.
void hpxreltext(const char *record, char text[16]);
