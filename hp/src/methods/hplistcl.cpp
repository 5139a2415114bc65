// The listing method of dynamic clusters (YLISTCL): the members, the slot limit and the unique-index state
// in one reply, and in the verbose form, once the client acknowledges it, one reply per ranged column with
// every member's minimum and maximum.
#include <cstring>

#include "dacdf.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpcrtcl.h"
#include "hphdl.h"
#include "hpmemq.h"
#include "hpmreq.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsmempool.h"
#include "hsutil.h"
#include "acstore.h"
#include "rllwrap.h"
#include "wznum.h"

namespace {


// What daclist hands out, freed together.
struct listing_t {
  // The destructor releases these arrays on each return path of hplistcl, so no exit there frees
  // them itself.
  da_memname_t *names = nullptr, *rnames = nullptr;
  int32_t count = 0, capacity = 0, nranged = 0;
  uint32_t flags = 0;
  uint8_t *types = nullptr, *mins = nullptr, *maxs = nullptr;
  int32_t *widths = nullptr;
  ~listing_t() {
    for (void *p : {static_cast<void *>(names), static_cast<void *>(rnames), static_cast<void *>(types),
                    static_cast<void *>(mins), static_cast<void *>(maxs), static_cast<void *>(widths)})
      hsfree(p);
  }
};

// A member's numeric minimum or maximum key as the 8 characters of the listing: the number at width 8 with
// best-fit decimals, or "." and seven blanks for the missing value.
void numtext(const uint8_t *key, char out[8]) {
  uint8_t b[8];
  // The key is decoded in a copy, so the listing's own bytes stay as daclist delivered them.
  std::memcpy(b, key, 8);
  (void)hsdkeyinv(b, 8);
  uint64_t bits;
  std::memcpy(&bits, b, 8);
  std::memset(out, ' ', 8);
  // Top 16 bits all ones mark a NaN pattern, taken here as missing; it is tested on the bits
  // before the value is formatted as a number.
  if ((bits >> 48) == 0xFFFF) {
    out[0] = '.';
    return;
  }
  double d;
  std::memcpy(&d, b, 8);
  // The scratch text is larger than the 8 characters kept and blank-filled first, so a short
  // number comes out padded with blanks and without a terminator.
  char t[33];
  std::memset(t, ' ', sizeof t);
  (void)wzfmn(&d, 8, 99, t);
  std::memcpy(out, t, 8);
}

}  // namespace

// The member lock covers only the daclist call; both kinds of reply are built from the arrays in l
// after it is released. Until the first reply goes out, a failure is reported through
// call->status.
void hplistcl(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 40, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char field[32];
  body.fixed(field, 32);
  const uint32_t opts = static_cast<uint32_t>(body.i32());
  hp_clname_t cl;
  cl.len = static_cast<uint16_t>(hptrim(field, 32));
  std::memcpy(cl.name, field, cl.len);
  hp_yhehdl_t *h = nullptr;
  void *lock = nullptr;
  if (!hpclopen(call, id, cl, "hp/src/hplistcl", __LINE__, HP_AUD_READ, HP_RC_CLNOREAD, 0, 0, &h, &lock)) return;
  listing_t l;
  // The flags go in as the request for ranges and come back as the cluster's state, which the
  // unique-index code below reads.
  l.flags = (opts & 0x8) ? 1 : 0;
  hs_rc_t rc = daclist(static_cast<da_lib_t *>(h->lib), &cl, &l.names, &l.count, &l.capacity, &l.flags, &l.nranged, &l.rnames,
               &l.types, &l.widths, &l.mins, &l.maxs);
  if (rc < 0) {
    hslog("hplistcl: daclist failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
    (void)rlunlkmem(h->lib, lock, 0, 0xFFFFFFFFu);
    call->status = rc;
    return;
  }
  // A failed unlock is only logged, since the listing is already complete and can still be sent.
  if (hs_rc_t u = rlunlkmem(h->lib, lock, 0, 0xFFFFFFFFu); u != 0)
    hslog("hplistcl: DAUNLOCKMEM failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(u));
  // Each name takes a 32-byte slot. With 3 members M is 96, the reply is 164 bytes long and the
  // ranged-column count sits at offset 160.
  const int32_t n = l.count, M = 32 * n;
  const int32_t V = (opts & 0x8) ? l.nranged : 0;
  const int32_t total = 68 + M;
  if ((rc = hpsndneed(gcb, total)) != 0) {
    call->status = rc;
    return;
  }
  char *b = gcb->sndbuf;
  hprplyhdr(b, 115, total, 0);
  std::memcpy(b + 20, field, 32);
  hpput32(b + 52, static_cast<uint32_t>(l.capacity));
  // Without 0x1000 the answer is 0 whatever 0x400 says; with it, 0x400 chooses 5 over 4.
  const uint32_t uniq = !(l.flags & 0x1000) ? 0 : (l.flags & 0x400) ? 5 : 4;
  hpput32(b + 56, uniq);
  hpput32(b + 60, static_cast<uint32_t>(M));
  std::memset(b + 64, ' ', static_cast<size_t>(M));
  for (int32_t i = 0; i < n; ++i) std::memcpy(b + 64 + 32 * i, l.names[i].name, std::min<int>(l.names[i].len, 32));
  hpput32(b + 64 + M, static_cast<uint32_t>(V));
  hpsnsend(gcb, b, total);
  if (V <= 0) return;
  // From here on a reply was sent: failures only end the listing, never a status reply in the stream.
  char ack = 1;
  // Only a single zero byte lets the column replies start; ack begins as 1 so that an unfilled
  // byte cannot pass for consent.
  if (hpsnrecv(gcb, &ack, 1) != 1 || ack != 0) {
    hslog("hplistcl: Cluster List/Verbose aborted due to client error: Cluster=%.*s\n", static_cast<int>(cl.len),
          cl.name);
    return;
  }
  // Both cursors walk packed arrays: column after column, and within a column one value per
  // member.
  const uint8_t *mn = l.mins, *mx = l.maxs;
  char *tmin = nullptr, *tmax = nullptr;
  for (int32_t k = 0; k < V; ++k) {
    const bool num = l.types[k] == 1;
    const int32_t w = num ? 8 : l.widths[k];
    const int32_t B = w * n;
    // Every numeric column needs the same 8 * n bytes, so one pair of buffers, made at the first
    // such column, serves them all.
    if (num && tmin == nullptr) {
      tmin = static_cast<char *>(hsmemget(static_cast<size_t>(8 * n) + 1));
      tmax = static_cast<char *>(hsmemget(static_cast<size_t>(8 * n) + 1));
      if (tmin == nullptr || tmax == nullptr) {
        hslog("hplistcl: Cluster List/Verbose aborted due to memory error: Cluster=%.*s\n", static_cast<int>(cl.len),
              cl.name);
        // Leaving by break, not return, still reaches the release of the text buffers after the
        // loop.
        break;
      }
    }
    // For 3 members a numeric column has B = 24 and a reply of 109 bytes; a character column of
    // width 5 has B = 15 and 91 bytes.
    const int32_t len = 61 + 2 * B;
    if (hpsndneed(gcb, len) != 0) {
      hslog("hplistcl: Cluster List/Verbose aborted due to CHECK_REPBUF error: Cluster=%.*s\n",
            static_cast<int>(cl.len), cl.name);
      break;
    }
    // The buffer address is read again after hpsndneed, not carried over from the previous reply.
    b = gcb->sndbuf;
    hprplyhdr(b, 116, len, 0);
    std::memset(b + 20, ' ', 32);
    std::memcpy(b + 20, l.rnames[k].name, std::min<int>(l.rnames[k].len, 32));
    b[52] = static_cast<char>(l.types[k]);
    hpput32(b + 53, static_cast<uint32_t>(B));
    hpput32(b + 57 + B, static_cast<uint32_t>(B));
    if (num) {
      for (int32_t j = 0; j < n; ++j) {
        numtext(mn + 8 * j, tmin + 8 * j);
        numtext(mx + 8 * j, tmax + 8 * j);
      }
      std::memcpy(b + 57, tmin, static_cast<size_t>(B));
      std::memcpy(b + 61 + B, tmax, static_cast<size_t>(B));
    } else {
      std::memcpy(b + 57, mn, static_cast<size_t>(B));
      std::memcpy(b + 61 + B, mx, static_cast<size_t>(B));
    }
    hpsnsend(gcb, b, len);
    // The step must equal this column's width times n, or every later column would read its
    // neighbour's values.
    mn += B;
    mx += B;
  }
  hsmemfre(tmin);
  hsmemfre(tmax);
}
