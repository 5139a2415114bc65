// Table constraints and WHERE ADD texts through the operator interface: the member-bound requests send the
// open member's handle ID and are refused on a cluster member (and WHERE ADD on a view) before anything is
// sent; the table-bound ones send the library ID. Reply texts are bounded by the reply body.
#include "hpxaddcon.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxcrtcl.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoper.h"
#include "hpxopts.h"
#include "hpxxchg.h"
#include "hsbodyrd.h"
#include "hstserv.h"
#include "mcnctx.h"

namespace {

using uchar = unsigned char;

constexpr int32_t M_ADDCON = 103, M_DELCON = 104, M_LSTCON = 105, M_VFYCON = 122, M_VFYTXT = 123;
// The 16-bit length sits directly before the name, and the 32 name bytes end where the type
// begins: 154 + 32 = 186.
constexpr size_t NAMELENAT = 152, NAMEAT = 154, TYPEAT = 186;  // the host member record's name and type

// Body integers go out in this one byte order whatever the server's platform, unlike the header
// words hpxxsend writes. The position after the word is returned so that writes can be chained.
char *put32(char *p, int32_t v) {
  hpdeput32(reinterpret_cast<uchar *>(p), v);
  return p + 4;
}

// A length of 0 copies nothing, so from may then be null, as when hpxvfycon has no connection
// text. Callers rule out negative lengths, which would move the position backwards.
char *putn(char *p, const char *from, int64_t n) {
  if (n > 0) std::memcpy(p, from, static_cast<size_t>(n));
  return p + n;
}

hpxmem_t *memof(const hpxmrec_t *rec) { return rec != nullptr ? rec->mem : nullptr; }

// The member name of the host's member record, blank-padded to 32.
void recname(const hpxmrec_t *rec, char *out32) {
  const auto *r = reinterpret_cast<const char *>(rec);
  int16_t n = 0;
  std::memcpy(&n, r + NAMELENAT, 2);
  // The stored length is clamped to the 32-byte field before the copy: 40 copies 32 bytes, and -1
  // copies none and leaves the name all blanks.
  if (n < 0) n = 0;
  if (n > 32) n = 32;
  std::memset(out32, ' ', 32);
  std::memcpy(out32, r + NAMEAT, static_cast<size_t>(n));
}

// A request on the library's connection whose body starts with `first`; the reply in *x.
template <typename Fill>
hs_rc_t request(hpxlib_t *lib, hpxxchg_t *x, int32_t method, int32_t first, int64_t bodylen, Fill fill) {
  // bodylen counts only what fill writes, not first, and fill must write exactly that many bytes.
  // After a non-zero return x may hold no usable reply, so callers leave before reading it; after
  // zero they still test the severity.
  hs_rc_t rc = 0;
  char *b = hpxclbegin(lib, x, first, bodylen, &rc);
  if (b == nullptr) return rc;
  fill(b);
  return hpxxdo(x, method);
}

// For a reply that arrived whole but whose texts do not fit its body. The connection is not marked
// broken, since no unread bytes are left on it.
hs_rc_t badreply() {
  hstmsg(611, 75);
  return HPX_RC_FAILED;
}

}  // namespace

hs_rc_t hpxaddcon(hpxoper_t *, hpxmrec_t *rec) {
  hpxmem_t *m = memof(rec);
  if (m == nullptr || m->lib == nullptr) return HPX_RC_FAILED;
  if (m->yinfolen != 0) {
    hstprint(" CONSTRAINT ADD on cluster ");
    return HPX_RC_FAILED;
  }
  char name[32];
  recname(rec, name);
  hpxxchg_t x;
  const hs_rc_t rc = request(m->lib, &x, M_ADDCON, m->mid, 32, [&](char *b) { putn(b, name, 32); });
  return rc != 0 ? rc : hpxxerror(&x);
}

hs_rc_t hpxdelcon(hpxoper_t *op, const char *table32, char **text, int32_t *textlen) {
  hpxlib_t *lib = op != nullptr ? op->lib : nullptr;
  if (lib == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = request(lib, &x, M_DELCON, lib->libid, 32, [&](char *b) { putn(b, table32, 32); });
  if (rc != 0) return rc;
  // Tested before the general mapping, because hpxxerror has no case for 2550 and would turn it
  // into HPX_RC_FAILED.
  if (x.severity == 2 && x.status == 2550) return HPX_RC_CLLOCK;
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  return hpxcltext(&x, 0, text, textlen, 0x2004, 0);
}

hs_rc_t hpxlstcon(hpxoper_t *op, const char *table32, char **text, int32_t *textlen, int32_t *kind) {
  hpxlib_t *lib = op != nullptr ? op->lib : nullptr;
  if (lib == nullptr || kind == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = request(lib, &x, M_LSTCON, lib->libid, 32, [&](char *b) { putn(b, table32, 32); });
  if (rc != 0) return rc;
  // Severity 1 has bit 2 clear, so it is not an error. Its body is read as a single text at offset
  // 0, not as the name and two texts expected below.
  if (x.severity == 1) {
    rc = hpxcltext(&x, 0, text, textlen, 0x2004, 0);
    if (rc == 0) *kind = HPX_CON_WARN;
    return rc;
  }
  if (x.severity == 2 && x.status == 2550) return HPX_RC_CLLOCK;
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  hs_bodyrd_t r{reinterpret_cast<const uchar *>(x.body), x.bodylen};
  r.bytes(32);
  int32_t n1 = 0, n2 = 0;
  r.text(&n1);
  r.text(&n2);
  if (!r.ok) return badreply();
  // The first text wins when both are present. When both are empty the result is 0 with text,
  // textlen and kind untouched, so the caller must set them beforehand.
  if (n1 != 0) {
    rc = hpxcltext(&x, 32, text, textlen, 0x2006, 0);
    if (rc == 0) *kind = HPX_CON_DESC;
  } else if (n2 != 0) {
    // An empty first text still takes its 4-byte length word, so the second starts at 32 + 4 = 36.
    rc = hpxcltext(&x, 36, text, textlen, 0x2004, 0);
    if (rc == 0) *kind = HPX_CON_NOTE;
  }
  return rc;
}

hs_rc_t hpxvfycon(hpxoper_t *, int32_t wherelen, const char *where, hpxmrec_t *rec, int32_t *textlen,
                  char **text) {
  hpxmem_t *m = memof(rec);
  if (m == nullptr || m->lib == nullptr || wherelen < 0 || textlen == nullptr || text == nullptr)
    return HPX_RC_FAILED;
  if (m->yinfolen != 0) {
    hstmsg(611, 71);
    return HPX_RC_FAILED;
  }
  if (std::memcmp(reinterpret_cast<const char *>(rec) + TYPEAT, "VIEW    ", 8) == 0) {
    hstmsg(611, 72);
    return HPX_RC_FAILED;
  }
  hpxlib_t *lib = m->lib;
  const char *pt = lib->ptgiven != 0 ? lib->connstr : nullptr;
  const auto ptlen = static_cast<int32_t>(pt != nullptr ? std::strlen(pt) : 0);
  hpxxchg_t x;
  hs_rc_t rc = 0;
  // The 8 covers the two length words, both sent even when a text is empty: lengths 10 and 20 give
  // 38. The sum is made in 64 bits so that a large wherelen cannot overflow it.
  char *b = hpxclbegin(lib, &x, m->mid, 8 + int64_t{ptlen} + wherelen, &rc);
  if (b == nullptr) return rc;
  char *sent = put32(b, ptlen);
  b = putn(sent, pt, ptlen);
  b = put32(b, wherelen);
  putn(b, where, wherelen);
  // Send and receive are called separately, not through hpxxdo, so that the wipe falls between
  // them. It also runs when the send failed.
  rc = hpxxsend(&x, M_VFYCON);
  // The PASSTHRU text may hold a password: it leaves the request buffer before the reply can move that.
  if (ptlen > 0) hpxwipe(sent, static_cast<size_t>(ptlen));
  if (rc == 0) rc = hpxxrecv(&x);
  if (rc != 0) return rc;
  hs_bodyrd_t r{reinterpret_cast<const uchar *>(x.body), x.bodylen};
  int32_t n1 = 0;
  const char *t1 = r.text(&n1);
  // The server's note is printed even if the reply then turns out to be an error. The text has no
  // terminator of its own, so at most 1023 characters are copied, leaving room for one in line.
  if (x.status == 1514 && r.ok) {
    char line[1024];
    const auto k = static_cast<int32_t>(strnlen(t1, static_cast<size_t>(n1 < 1023 ? n1 : 1023)));
    std::memcpy(line, t1, static_cast<size_t>(k));
    line[k] = '\0';
    hstprint("%1z%s", line);
  }
  // Errors are mapped before the layout is judged, so a failed request returns the server's status
  // and not the bad-reply message.
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  if (!r.ok) return badreply();
  // The second text follows the first one's length word and characters: with n1 = 10 it starts at
  // offset 14.
  return hpxcltext(&x, 4 + int64_t{n1}, text, textlen, 0x2006, 1);
}

hs_rc_t hpxvfytxt(hpxoper_t *, hpxmrec_t *rec, int32_t textlen, const char *text) {
  hpxmem_t *m = memof(rec);
  if (m == nullptr || m->lib == nullptr || textlen < 0) return HPX_RC_FAILED;
  if (m->yinfolen != 0) {
    hstprint(" WHERE ADD on cluster ");
    return HPX_RC_FAILED;
  }
  hpxxchg_t x;
  // The body is a length word and the text, hence the 4 extra bytes. An empty text still sends its
  // zero length.
  const hs_rc_t rc = request(m->lib, &x, M_VFYTXT, m->mid, 4 + int64_t{textlen}, [&](char *b) {
    b = put32(b, textlen);
    putn(b, text, textlen);
  });
  return rc != 0 ? rc : hpxxerror(&x);
}
