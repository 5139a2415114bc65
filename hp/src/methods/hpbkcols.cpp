// The incremental-backup columns: "_BK0001_" the last update date-time, "_BK0003_" the observation number,
// "_BK0002_" the delete flag, in that order at the end of the column list.
#include "hpbkcols.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "daliom.h"
#include "dariom.h"
#include "hphdl.h"
#include "hslog.h"
#include "hsutil.h"

namespace {

// Defines the backup columns once, in kCols, and uses that table both to extend a new table's
// column list and to recognise a finished table that carries them. hpaddcols relies on that
// recognition before it writes into the caller's row buffer, so rows of other tables stay
// untouched. The order of kCols is therefore binding: recognition and filling both address the
// last three columns by position.
struct BkCol {
  const char *name;
  uint8_t type;
  int32_t len;
  const char *label;
};
constexpr BkCol kCols[3] = {{"_BK0001_", DA_VT_NUM, 8, "Last update date/time"},
                            {"_BK0003_", DA_VT_NUM, 8, "Observation number"},
                            {"_BK0002_", DA_VT_CHAR, 1, "Delete flag(0/1)"}};

// Only the column's own name is upper-cased, so the name compared against must already be in
// capitals.
bool named(const da_namestr_t &c, const char *name) {
  if (c.name == nullptr || c.namelen != 8) return false;
  for (int i = 0; i < 8; ++i)
    if (std::toupper(static_cast<unsigned char>(c.name[i])) != static_cast<unsigned char>(name[i])) return false;
  return true;
}

}  // namespace

hs_rc_t hpbkcols(int32_t *ncols, da_namestr_t *cols) {
  int missing = 0;
  for (const BkCol &b : kCols) {
    const int32_t n = *ncols;
    if (std::any_of(cols, cols + n, [&](const da_namestr_t &c) { return named(c, b.name); })) continue;
    ++missing;
    int32_t end = 0;
    // The highest end of any column is taken, as list order need not be offset order. With data
    // ending at 13 the new columns land at 13, 21 and 29, making a row of 30 bytes.
    for (int32_t i = 0; i < n; ++i) end = std::max(end, cols[i].npos + cols[i].nlng);
    da_namestr_t &c = cols[n];
    c = da_namestr_t{};
    // Name and label point at static text, so the descriptor does not own them.
    c.name = b.name;
    c.namelen = 8;
    c.label = b.label;
    c.labellen = static_cast<int16_t>(std::strlen(b.label));
    c.type = b.type;
    c.nlng = c.nlng2 = b.len;
    c.npos = end;
    c.nvar0 = n + 1;
    if (b.type == DA_VT_CHAR) c.flags |= HP_COL_NOTRANS;
    *ncols = n + 1;
  }
  return missing != 0 && missing != 3 ? HSTRACE(HP_RC_BKPARTIAL) : 0;
}

bool hphasbkcols(const da_fid_t *fid) {
  // The test for three columns also keeps the pointer below from landing before the start of the
  // list.
  if (fid == nullptr || fid->hdr == nullptr || (fid->hdr->flags & HP_HDR_BKCOLS) == 0 || fid->ncols < 3) return false;
  const da_namestr_t *c = fid->vars + fid->ncols - 3;
  // The columns follow the list's order: the date-time, the row number, the delete flag.
  for (int i = 0; i < 3; ++i)
    if (!named(c[i], kCols[i].name) || c[i].type != kCols[i].type || c[i].nlng != kCols[i].len) return false;
  return true;
}

hs_rc_t hpaddcols(hp_yoehdl_t *t, int32_t kind, int64_t first, uint8_t *rows, int64_t count) {
  auto *fid = static_cast<da_fid_t *>(t->table);
  if (!hphasbkcols(fid)) return 0;
  const da_namestr_t *c = fid->vars + fid->ncols - 3;
  const size_t L = fid->hdr->rowlen;
  // Read once, so all rows of one call carry the same date-time.
  const double now = hsdatetime();
  // The flag is stored as the byte value 0 or 1, not as a digit character.
  const uint8_t del = kind == HP_BK_DELETED ? 1 : 0;
  for (int64_t i = 0; i < count; ++i) {
    uint8_t *r = rows + static_cast<size_t>(i) * L;
    const double obs = static_cast<double>(first + i);
    // Copied bytewise because a column may start at an unaligned offset such as 13.
    std::memcpy(r + c[0].npos, &now, 8);
    std::memcpy(r + c[1].npos, &obs, 8);
    r[c[2].npos] = del;
  }
  return 0;
}
