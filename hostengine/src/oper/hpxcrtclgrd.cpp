// The grid cluster create, undo and destroy requests on the libref's data-server connection.
#include "hpxcrtclgrd.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxcrtcl.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoper.h"
#include "hpxxchg.h"

namespace {

constexpr int32_t M_CRTCLGRD = 106, M_UNDOCLGRD = 107, M_DELCLGRD = 109;

char *put32(char *p, int32_t v) {
  hpdeput32(reinterpret_cast<unsigned char *>(p), v);
  return p + 4;
}

// Returns the position after n bytes, so calls chain in field order; with n 0 nothing is read and
// from may be null.
char *putn(char *p, const char *from, int64_t n) {
  if (n > 0) std::memcpy(p, from, static_cast<size_t>(n));
  return p + n;
}

// A request of one reply whose text (after an answer that is no error), when the reply carries one, is
// handed back.
template <typename Fill>
hs_rc_t texted(hpxoper_t *op, int32_t method, int64_t bodylen, Fill fill, int32_t *textlen, char **text) {
  hpxlib_t *lib = op != nullptr ? op->lib : nullptr;
  if (lib == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = 0;
  // The library ID is already written in front of b, so bodylen counts only what fill writes.
  char *b = hpxclbegin(lib, &x, lib->libid, bodylen, &rc);
  if (b == nullptr) return rc;
  fill(b);
  if ((rc = hpxxdo(&x, method)) != 0) return rc;
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  // The server's answer is often the bare reply: no text then, and no failure.
  if (x.bodylen == 0) return 0;
  // The copy has no terminating zero, so *textlen is its only bound; an empty text leaves both
  // outputs untouched.
  return hpxcltext(&x, 0, text, textlen, 0x2004, 0);
}

}  // namespace

hs_rc_t hpxcrtclgrd(hpxoper_t *session, hpxmrec_t *rec, const char *name32, int32_t flags, int32_t count,
                    const char *member32, int32_t nloc, int32_t textlen, const char *text, const char *table32) {
  hpxlib_t *lib = nullptr;
  int32_t mid = 0;
  // A session takes precedence over rec and sends member ID 0; only the path through an opened
  // member sends a real one.
  if (session != nullptr) {
    lib = session->lib;
  } else if (rec != nullptr && rec->mem != nullptr) {
    lib = rec->mem->lib;
    mid = rec->mem->mid;
  }
  if (lib == nullptr || textlen < 0 || (textlen > 0 && text == nullptr)) return HPX_RC_FAILED;
  // Flag 0x20 goes out only with a non-blank table name, though the 32-byte name field is sent
  // either way.
  if (table32 != nullptr && table32[0] != ' ') flags |= 0x20;
  hpxxchg_t x;
  hs_rc_t rc = 0;
  // The fixed fields take 116 bytes: five 4-byte words and three 32-byte names. A 10-byte text
  // makes 126, and the puts below must add up to exactly that.
  char *b = hpxclbegin(lib, &x, lib->libid, 116 + int64_t{textlen}, &rc);
  if (b == nullptr) return rc;
  b = put32(b, mid);
  b = put32(b, flags);
  b = putn(b, name32, 32);
  b = put32(b, count);
  b = putn(b, member32, 32);
  b = put32(b, nloc);
  b = put32(b, textlen);
  b = putn(b, text, textlen);
  if (table32 != nullptr) std::memcpy(b, table32, 32);
  else std::memset(b, ' ', 32);
  if ((rc = hpxxdo(&x, M_CRTCLGRD)) != 0) return rc;
  return hpxxerror(&x);
}

hs_rc_t hpxundoclgrd(hpxoper_t *op, const char *name32, int32_t *textlen, char **text) {
  return texted(op, M_UNDOCLGRD, 32, [&](char *b) { putn(b, name32, 32); }, textlen, text);
}

hs_rc_t hpxdelclgrd(hpxoper_t *op, const char *name32, int32_t count, int32_t listlen, const char *list,
                    int32_t *textlen, char **text) {
  if (listlen < 0) return HPX_RC_FAILED;
  // The 40 bytes are the name and two words; a 64-byte list gives 104.
  return texted(op, M_DELCLGRD, 40 + int64_t{listlen}, [&](char *b) {
    b = putn(b, name32, 32);
    b = put32(b, count);
    b = put32(b, listlen);
    putn(b, list, listlen);
  }, textlen, text);
}
