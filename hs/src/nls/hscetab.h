// The system's encoding numbers: the one table that maps each number to its iconv name and its kind. Every
// module that names an encoding (the host layer's language services, the kernel's NLS service) uses it.
#pragma once

#include <cstdint>

// Kinds of encodings, as the kernel's encoding information reports them.
constexpr int32_t HS_CEKIND_SINGLE = 0;  // one byte per character
constexpr int32_t HS_CEKIND_MULTI = 1;   // 1 to 4 bytes per character

// The kernel's own 16-bit character form.
constexpr const char *HS_CE_KERNEL = "UTF-16LE";

struct hs_cetab_t {
  int32_t number;     // the encoding number tables, sessions and requests carry
  const char *iconv;  // the glibc iconv name
  int32_t kind;       // HS_CEKIND_*
  int32_t maxbytes;   // most bytes one character takes
  const char *name;   // a short name for messages
};

// Encoding 28 is the system's default single-byte text. Its letters are the ASCII ones (case folding uses the
// C library), but a stored byte from 0x80 is kept as the character of the same number (ISO-8859-1), so no
// byte of a default-encoded table is ever lost or refused in transcoding.
inline constexpr hs_cetab_t hs_cetab[] = {
    {20, "UTF-8", HS_CEKIND_MULTI, 4, "utf-8"},
    {28, "ISO-8859-1", HS_CEKIND_SINGLE, 1, "ascii"},
    {29, "ISO-8859-1", HS_CEKIND_SINGLE, 1, "latin1"},
    {30, "ISO-8859-2", HS_CEKIND_SINGLE, 1, "latin2"},
    {60, "WINDOWS-1250", HS_CEKIND_SINGLE, 1, "wlatin2"},
    {62, "WINDOWS-1252", HS_CEKIND_SINGLE, 1, "wlatin1"},
};

// The table entry of an encoding number, or null when the system does not know it.
inline const hs_cetab_t *hscefind(int32_t number) {
  for (const hs_cetab_t &e : hs_cetab) {
    if (e.number == number) return &e;
  }
  return nullptr;
}
