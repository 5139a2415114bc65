// The describe reply's column records (see hpdesqlcol.h).
#include "hpdesqlcol.h"

#include <algorithm>
#include <cstring>

#include "hpdesql.h"
#include "hsstr.h"
#include "zbtext.h"

namespace {

// Decodes one describe record by moving a bounds-checked cursor over it, then copies the pieces
// into the caller's column descriptor. A read that would pass the end clears ok, which is never
// set again, and returns a harmless value, so the whole record can be read first and tested once.
// The descriptor is written only after that test, so a refused record leaves it unchanged.
struct Rd {
  const unsigned char *p;
  int64_t left;
  bool ok = true;
  int32_t i32() {
    if (left < 4) {
      ok = false;
      return 0;
    }
    const uint32_t v = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                       static_cast<uint32_t>(p[2]) << 8 | p[3];
    p += 4;
    left -= 4;
    return static_cast<int32_t>(v);
  }
  int16_t i16() {
    if (left < 2) {
      ok = false;
      return 0;
    }
    const auto v = static_cast<int16_t>(p[0] << 8 | p[1]);
    p += 2;
    left -= 2;
    return v;
  }
  const char *bytes(int64_t n) {
    // The counts come from the record itself; without the negative test a count of -1 would move
    // the cursor backwards and enlarge left.
    if (n < 0 || left < n) {
      ok = false;
      return reinterpret_cast<const char *>(p);
    }
    const char *r = reinterpret_cast<const char *>(p);
    p += n;
    left -= n;
    return r;
  }
};

}  // namespace

int32_t hpdesqlcolrd(const char *body, int64_t n, hpde_sqlcol_t *col) {
  Rd r{reinterpret_cast<const unsigned char *>(body), n};
  // Declarators are evaluated left to right, so the two reads follow the record's order; as
  // arguments of one call they would have no fixed order.
  const int32_t type = r.i32(), length = r.i32();
  const char *name = r.bytes(32);
  const int32_t n2 = r.i32();
  const char *ntext = r.bytes(n2);
  const int32_t n3 = r.i32();
  const char *label = r.bytes(n3);
  const char *fmt = r.bytes(32);
  const int16_t fw = r.i16(), fd = r.i16();
  const char *infmt = r.bytes(32);
  const int16_t iw = r.i16(), id = r.i16();
  if (!r.ok || length < 0) return -1;
  col->type = type;
  col->length = length;
  col->namelen = static_cast<int16_t>(zlentrim(name, 32));
  std::memcpy(col->name, name, static_cast<size_t>(col->namelen));
  // With n2 = 40 the cursor has already passed all 40 bytes and only 32 are kept, so the fields
  // behind the text still line up. A negative n2 was refused above.
  col->ntextlen = static_cast<int16_t>(std::min(n2, 32));
  std::memcpy(col->ntext, ntext, static_cast<size_t>(col->ntextlen));
  col->labellen = static_cast<int16_t>(std::min(n3, 256));
  std::memcpy(col->label, label, static_cast<size_t>(col->labellen));
  col->formatlen = static_cast<int16_t>(zlentrim(fmt, 32));
  hsstrncpy(fmt, col->formatlen, col->format, 32);
  col->formatw = fw;
  col->formatd = fd;
  col->informatlen = static_cast<int16_t>(zlentrim(infmt, 32));
  hsstrncpy(infmt, col->informatlen, col->informat, 32);
  col->informatw = iw;
  col->informatd = id;
  return 0;
}
