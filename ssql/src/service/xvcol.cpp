// Column lookup of the SQL layers (see xvcol.h).
#include "xvcol.h"

#include <cstdio>
#include <cstring>

#include "hslog.h"
#include "xomrow.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr hs_rc_t RC_NOCOL = hs_rc(0x80040027);

// A 32-character field and the member's identification as one line.
void missing_line(const xo_member_t *m, const char *text, size_t length) {
  char field[33];
  std::memset(field, ' ', 32);
  std::memcpy(field, text, length < 32 ? length : 32);
  field[32] = '\0';
  xpprintf("%s %Y", field, &m->nb);
}

}  // namespace

hs_rc_t xvname(xo_member_t *m, int32_t n, void **descriptor) {
  *descriptor = nullptr;
  if (m == nullptr) return HSTRACE(RC_NOCOL);
  if (n >= 1 && n <= m->ncols && m->colptr != nullptr && m->colptr[n - 1] != nullptr) {
    *descriptor = m->colptr[n - 1];
    return 0;
  }
  char text[16];
  int len = std::snprintf(text, sizeof text, "$%d", n);
  missing_line(m, text, static_cast<size_t>(len));
  return HSTRACE(RC_NOCOL);
}

hs_rc_t xvfind(xo_member_t *m, const char *name, int32_t length, int32_t *number) {
  *number = 0;
  if (m == nullptr) return RC_NOCOL;
  const auto *t = static_cast<const xo_colent_t *>(m->coldesc);
  for (int32_t i = 0; t != nullptr && i < m->ncols; i++) {
    if (zbcmpi(name, length, t[i].name, 32) == 0) {
      *number = i + 1;
      return 0;
    }
  }
  missing_line(m, name, length > 0 ? static_cast<size_t>(length) : 0);
  return HSTRACE(RC_NOCOL);
}
