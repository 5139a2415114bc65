// Column descriptors of select items (see sqlcoldesc.h).
#include "sqlcoldesc.h"

#include <cstring>

#include "sqldisp.h"

namespace {

// The most symbols a chain is followed through: chains are short, and a cycle must not hang the describe.
constexpr int32_t kChain = 64;

// The length is tested first because the name is not terminated: "#TEMA1" matches, while "#TE" is
// turned down without reading a fourth byte.
bool temname(const sql_symsrc_t &s) { return s.namelen >= 4 && std::memcmp(s.name, "#TEM", 4) == 0; }

// A slot of 32 blanks or nulls counts as absent, just as a null pointer does, so the searches
// below move on to the next symbol.
bool hasname(const char *n) {
  if (n == nullptr) return false;
  for (int32_t i = 0; i < 32; i++)
    if (n[i] != ' ' && n[i] != '\0') return true;
  return false;
}

}  // namespace

hs_rc_t sqlcoldesc(const sqx_colent_t *item, sql_coldesc_t *out) {
  void (*reader)(const void *, sql_symsrc_t *) = sqlphasevec()->symsrc;
  if (reader == nullptr) return SQL_RC_NOTSUP;
  sql_symsrc_t src[kChain];
  int32_t n = 0;
  // Entry 0 is the item's own symbol and later entries are what it is defined from, so every
  // search below finds the nearest symbol first. An item without a symbol leaves n at 0 and is
  // described by its own type and length.
  for (const void *s = item->sym; s != nullptr && n < kChain; n++) {
    std::memset(&src[n], 0, sizeof src[n]);
    reader(s, &src[n]);
    s = src[n].next;
  }
  // Only the item's own symbol counts here. A column found further along the chain is not copied
  // whole, because a nearer symbol may carry its own label or format.
  if (n > 0 && src[0].column != nullptr) {
    std::memcpy(static_cast<void *>(&out->var), src[0].column, sizeof out->var);
    std::memset(out->name, ' ', sizeof out->name);
    // After the copy var.name still points at the table's slot, so the text is moved into the
    // descriptor before the pointer is switched. The pointer then refers into *out itself: a
    // descriptor copied elsewhere must have var.name set again.
    if (out->var.name != nullptr) std::memcpy(out->name, out->var.name, 32);
    out->var.name = out->name;
    return 0;
  }
  (void)xvclear(&out->var);
  std::memset(out->name, ' ', sizeof out->name);
  out->var.name = out->name;
  // The name: the first of the chain that is not a temporary's, else the first, '#' made '_'.
  int32_t pick = -1;
  for (int32_t i = 0; i < n && pick < 0; i++)
    if (!temname(src[i]) && src[i].namelen > 0) pick = i;
  // A chain of "#TEMA1" then "PRICE" gives PRICE, whereas "#TEMA1" alone gives "_TEMA1".
  const bool tem = pick < 0;
  if (tem && n > 0) pick = 0;
  if (pick >= 0) {
    const int32_t len = src[pick].namelen > 32 ? 32 : src[pick].namelen;
    if (len > 0) std::memcpy(out->name, src[pick].name, static_cast<size_t>(len));
    if (tem)
      for (char &c : out->name)
        if (c == '#') c = '_';
  }
  int32_t nl = 32;
  while (nl > 0 && (out->name[nl - 1] == ' ' || out->name[nl - 1] == '\0')) nl--;
  out->var.namelen = static_cast<int16_t>(nl);
  int32_t length = item->length;
  for (int32_t i = 0; i < n; i++)
    if (src[i].length > 0) {
      length = src[i].length;
      break;
    }
  // A numeric item of length 20 is described as 8, while character lengths pass unchanged.
  if (item->type == 1 && length > 8) length = 8;
  out->var.length = length;
  out->var.flag[0] = static_cast<unsigned char>(item->type);
  // Name, width and decimals come from the same symbol. Format, informat and label are searched
  // for separately, so each may come from a different symbol.
  for (int32_t i = 0; i < n; i++)
    if (hasname(src[i].fmt)) {
      std::memcpy(out->var.desc, src[i].fmt, 32);
      out->var.aw[0] = src[i].fmtw;
      out->var.aw[1] = src[i].fmtd;
      break;
    }
  for (int32_t i = 0; i < n; i++)
    if (hasname(src[i].infmt)) {
      std::memcpy(out->var.raw, src[i].infmt, 32);
      out->var.aw[2] = src[i].infmtw;
      out->var.aw[3] = src[i].infmtd;
      break;
    }
  for (int32_t i = 0; i < n; i++)
    if (src[i].label != nullptr && src[i].labellen > 0) {
      // The label is borrowed, not copied, so its source must outlive the descriptor.
      out->var.label = const_cast<char *>(src[i].label);
      out->var.labellen = src[i].labellen;
      break;
    }
  return 0;
}
