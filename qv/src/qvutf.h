// Conversion between the kernel's 16-bit characters (UTF-16) and the host's UTF-8 texts, shared by the kernel
// services that hand paths and texts between the two (file I/O, the Hadoop file system, the journal).
#pragma once

#include <string>

// UTF-16 (NUL-terminated) to UTF-8 into out; false for a null pointer or an unpaired surrogate.
bool qvutf8(const char16_t *p, std::string &out);

// UTF-8 to UTF-16. Bytes that are not well-formed UTF-8 (an overlong form, a surrogate, a value above
// U+10FFFF, a stray continuation byte, a sequence cut short) become U+FFFD, one for each ill-formed
// sequence, so no such text ever reads as another character ("/", "." or NUL).
std::u16string qvutf16(const std::string &s);
