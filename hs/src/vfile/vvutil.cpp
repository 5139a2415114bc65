// Small routines of the virtual file layer (see vvutil.h). Every routine works in buffers of its caller, so
// threads never share a path buffer.
#include "vvutil.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "xpprint.h"

namespace {

// Searches node lists, converts kinds and devices to and from text, and builds, parses and tests
// paths. The two list searches share lookup, and vvkindext hands a non-blank kind to vvkind2ext,
// so each pair keeps one matching rule. A path text enters vvpathspec, which cuts it into words
// and passes each through vvexpand; the resulting list can then go to vvpathstest or vvfindmem to
// be checked against the file system. No routine keeps changeable state between calls: the
// constant kind table is read and results go to the caller's storage.
struct kind_t {
  const char *kind;
  const char *ext;
};
// Kinds are padded to exactly 8 characters because they are compared and copied as 8 bytes. The
// last row lets a blank kind and an empty extension convert into each other with status 0 instead
// of -1.
const kind_t kKinds[8] = {{"DATA    ", "DAT"}, {"ZOR     ", "ZOR"}, {"LOG     ", "LOG"}, {"LISTING ", "LST"},
                          {"DIF     ", "DIF"}, {"DBF     ", "DBF"}, {"MESSAGE ", "MSG"}, {"        ", ""}};

bool blank(const char *p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i] != ' ' && p[i] != 0) return false;
  return true;
}

// NULs at the end count as blanks, so a field padded either way gives the same length; a field of
// nothing else gives 0.
int32_t trimmed(const char *p, int32_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) n--;
  return n;
}

// The name field of a list node: right after its first two words.
void *lookup(void *first, const char *name, int32_t length, int flag, bool nocase, const char *who) {
  if (flag != VV_CHAR && flag != VV_PTRCHAR) {
    xpprintf("%s: flag must be VV_CHAR or VV_PTRCHAR.\n", who);
    return nullptr;
  }
  if (name == nullptr) return nullptr;
  if (length < 0) length = static_cast<int32_t>(std::strlen(name));
  for (void *node = first; node != nullptr; node = *static_cast<void **>(node)) {
    char *field = static_cast<char *>(node) + 2 * sizeof(void *);
    const char *text;
    if (flag == VV_CHAR) {
      // The inline field has 8 characters, so a longer name cannot match, and comparing it would
      // read past the field.
      if (length > 8) continue;
      text = field;
    } else {
      std::memcpy(&text, field, sizeof text);
      // Equal length is required first; this keeps the comparison inside the string and stops a
      // prefix from matching.
      if (text == nullptr || static_cast<int32_t>(std::strlen(text)) != length) continue;
    }
    bool same = nocase ? vvcasecmp(text, name, length) == 0 : std::memcmp(text, name, length) == 0;
    if (same) return node;
  }
  return nullptr;
}

}  // namespace

void *vvsslnk(void *first, const char *name, int32_t length, int flag) {
  return lookup(first, name, length, flag, true, "vvsslnk");
}

void *vvsslnk_cs(void *first, const char *name, int32_t length, int flag) {
  return lookup(first, name, length, flag, false, "vvsslnk_cs");
}

int vvunlink(void **head, void *node) {
  if (node == nullptr || head == nullptr) return -1;
  // p points at the link leading to a node, not at the node, so removing the first one needs no
  // special case. The removed node is not freed and keeps its own next pointer.
  for (void **p = head; *p != nullptr; p = static_cast<void **>(*p)) {
    if (*p == node) {
      *p = *static_cast<void **>(node);
      return 0;
    }
  }
  return -1;
}

int vvnamechk(const char *text, int32_t length, const char *extra) {
  if (text == nullptr) return 0;
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  int32_t i = 0;
  for (; i < length; i++) {
    // isalnum is defined for unsigned char values; a negative char would be out of its range.
    unsigned char c = static_cast<unsigned char>(text[i]);
    // strchr also finds the terminating NUL of `extra`, so a zero byte must be excluded first or
    // it would be accepted.
    if (std::isalnum(c) || (c != 0 && extra != nullptr && std::strchr(extra, c) != nullptr)) continue;
    break;
  }
  // From the first refused character on, only blanks may follow: "AB  " gives 1, "A B" gives 0.
  for (; i < length; i++)
    if (text[i] != ' ') return 0;
  return 1;
}

void vvnumtxt(uint64_t number, char *field, int width, int base) {
  static const char digits[] = "0123456789abcdef";
  if (base < 2 || base > 16) return;
  for (int i = width - 1; i >= 0; i--) {
    field[i] = digits[number % base];
    number /= base;
    // The test comes after the digit is stored, so 0 still writes one "0". In a field preset to
    // "00000", 255 in base 16 leaves "000ff". A number too long for the field loses its high
    // digits.
    if (number == 0) break;
  }
}

int vvcasecmp(const char *a, const char *b, int n) {
  // A NUL does not stop the comparison, so both sides must have n readable bytes.
  for (int i = 0; i < n; i++) {
    int x = std::toupper(static_cast<unsigned char>(a[i]));
    int y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int vvkindext(char kind[8], char ext[4]) {
  if (!blank(kind, 8)) return vvkind2ext(kind, ext);
  for (const kind_t &k : kKinds) {
    // `ext` is a NUL-terminated text here, and the equal lengths keep "LO" from matching "LOG".
    if (std::strlen(ext) == std::strlen(k.ext) && vvcasecmp(ext, k.ext, static_cast<int>(std::strlen(k.ext))) == 0) {
      std::memcpy(kind, k.kind, 8);
      return 0;
    }
  }
  return -1;
}

int vvkind2ext(const char kind[8], char ext[4]) {
  for (const kind_t &k : kKinds) {
    if (vvcasecmp(kind, k.kind, 8) == 0) {
      // Clearing all four bytes supplies the NUL after the extension and wipes what a longer one
      // left behind.
      std::memset(ext, 0, 4);
      std::memcpy(ext, k.ext, std::strlen(k.ext));
      return 0;
    }
  }
  return -1;
}

// The whole 8 characters are compared, so a shorter name must come blank-padded.
int vvdevcode(const char name[8]) {
  if (name == nullptr || blank(name, 8)) return 1;
  if (vvcasecmp(name, "DISK    ", 8) == 0) return 1;
  if (vvcasecmp(name, "DUMMY   ", 8) == 0) return 2;
  return -1;
}

const char *vvdevname(int code) {
  if (code == 1) return "DISK    ";
  if (code == 2) return "DUMMY   ";
  return nullptr;
}

void vvmkpath(std::string *out, const char *directory, const char *name, const char *ext, int32_t namelen) {
  out->assign(directory != nullptr ? directory : "");
  out->push_back('/');
  if (namelen < 0) namelen = static_cast<int32_t>(std::strlen(name));
  out->append(name, trimmed(name, namelen));
  if (ext != nullptr && !blank(ext, static_cast<int>(std::strlen(ext)))) {
    out->push_back('.');
    out->append(ext, trimmed(ext, static_cast<int32_t>(std::strlen(ext))));
  }
}

int vvfindmem(int first, int end, const std::vector<std::string> &dirs, const char *name, int32_t namelen,
              const char *ext, std::string *out) {
  if (namelen < 0) namelen = static_cast<int32_t>(std::strlen(name));
  // `end` is also held to the list's size, so a larger value simply means up to the last
  // directory.
  for (int i = first; i < end && i < static_cast<int>(dirs.size()); i++) {
    std::string p = dirs[i];
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name, trimmed(name, namelen));
    if (ext != nullptr && !blank(ext, static_cast<int>(std::strlen(ext)))) {
      p.push_back('.');
      p.append(ext, trimmed(ext, static_cast<int32_t>(std::strlen(ext))));
    }
    // Existence is enough here; read permission is left to the caller. `out` changes on a hit and
    // keeps its text when -1 is returned.
    if (access(p.c_str(), F_OK) == 0) {
      *out = p;
      return i;
    }
  }
  return -1;
}

int vvpathtest(const char *path, int mode) {
  if (mode == 8) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes as one.
    if (stat(path, &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  // The bits may be combined: mode 6 asks for reading and writing together. A mode with none of
  // them falls back to plain existence.
  int m = 0;
  if (mode & 2) m |= W_OK;
  if (mode & 4) m |= R_OK;
  if (mode & 1) m |= X_OK;
  return access(path, m == 0 ? F_OK : m) == 0 ? 0 : errno;
}

int vvpathstest(const std::vector<std::string> &paths, int mode) {
  for (const std::string &p : paths)
    if (int rc = vvpathtest(p.c_str(), mode)) return rc;
  return 0;
}

int vvgetenv(const char *name, char *buffer, int32_t size, int32_t *length) {
  *length = 0;
  if (size > 0) buffer[0] = 0;
  const char *v = std::getenv(name);
  if (v == nullptr) return 2;
  int32_t n = static_cast<int32_t>(std::strlen(v));
  int rc = 0;
  // With size 5, the value "ABCDEFG" gives "ABCD", length 4 and status 1. With size 0 nothing is
  // written to the buffer and a set variable gives status 1.
  if (n > size - 1) {
    n = size > 0 ? size - 1 : 0;
    rc = 1;
  }
  if (n > 0) std::memcpy(buffer, v, n);
  if (size > 0) buffer[n] = 0;
  *length = n;
  return rc;
}

int vvexpand(const char *text, std::string *out) {
  out->clear();
  for (const char *p = text; *p != 0;) {
    if (*p != '!') {
      out->push_back(*p++);
      continue;
    }
    const char *q = ++p;
    while (*q != 0 && *q != '/' && *q != '\\') q++;
    std::string name(p, q);
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A "!" directly before a slash, a backslash or the end has an empty name and fails like a
    // variable that is not set.
    const char *v = name.empty() ? nullptr : std::getenv(name.c_str());
    if (v == nullptr || std::strlen(v) > 257) return -1;
    out->append(v);
    // Scanning resumes after the name, not inside the inserted value, so a "!" within a value is
    // copied as it is and values cannot recurse.
    p = q;
  }
  return 0;
}

int vvpathspec(const char *text, int32_t length, std::vector<std::string> *paths, std::string *canonical) {
  paths->clear();
  canonical->clear();
  std::string t = length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
  auto separator = [](char c) { return c == ' ' || c == '\n' || c == '(' || c == ')' || c == ','; };
  std::string expanded;
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (separator(c)) {
      i++;
      continue;
    }
    std::string word;
    if (c == '"' || c == '\'') {
      size_t end = t.find(c, i + 1);
      // An unclosed quote takes the rest of the text as its path.
      if (end == std::string::npos) end = t.size();
      word = t.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = i;
      while (end < t.size() && t[end] != ' ' && t[end] != '\n' && t[end] != ')' && t[end] != ',') end++;
      word = t.substr(i, end - i);
      i = end;
      // A quoted word skips this lookup, so quoting keeps a path that happens to be a variable's
      // name. A value over 257 bytes is ignored and the word stands for itself.
      const char *v = word.find('=') == std::string::npos ? std::getenv(word.c_str()) : nullptr;
      if (v != nullptr && std::strlen(v) <= 257) word = v;
    }
    if (vvexpand(word.c_str(), &expanded) != 0) {
      // Words already collected are dropped, so a failure leaves no partial list.
      paths->clear();
      return -1;
    }
    paths->push_back(expanded);
  }
  // Reached for an empty text or one of separators alone. It ensures at least one path on success,
  // which callers taking the first path depend on.
  if (paths->empty()) {
    if (vvexpand(t.c_str(), &expanded) != 0) return -1;
    paths->push_back(expanded);
  }
  if (paths->size() == 1) {
    *canonical = paths->front();
  } else {
    *canonical = "(";
    // Two paths "/a" and "/b" become "(/a /b)".
    for (size_t k = 0; k < paths->size(); k++) {
      if (k > 0) canonical->push_back(' ');
      canonical->append((*paths)[k]);
    }
    canonical->push_back(')');
  }
  return 0;
}
