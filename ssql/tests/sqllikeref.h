// The definition of LIKE that the matcher tests compare with: "%" any run, "_" one character, any other byte
// itself, and after the pattern's end only blanks left in the text (the caller trims the pattern's own).
#pragma once

#include <string>

namespace sqllikeref {

inline bool like(const std::string &t, size_t ti, const std::string &p, size_t pi) {
  if (pi == p.size()) return t.find_first_not_of(' ', ti) == std::string::npos;
  if (p[pi] == '%') {
    for (size_t k = ti; k <= t.size(); ++k)
      if (like(t, k, p, pi + 1)) return true;
    return false;
  }
  return ti < t.size() && (p[pi] == '_' || p[pi] == t[ti]) && like(t, ti + 1, p, pi + 1);
}

}  // namespace sqllikeref
