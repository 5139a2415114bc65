// Locale files of single-byte encodings: the case tables ("CEI_<id>/<locale>.case" with TO_UPPER: and
// TO_LOWER:) and the sort sequence ("SORTSEQ/<locale>.sort" with SORTSEQ:) found along VORN_NLSPATH, and the
// built-in case tables of four encodings used when no case file is found.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hserrtxt.h"
#include "hslog.h"
#include "hsopt.h"
#include "hsnlsint.h"
#include "qvnls.h"

namespace {

// A built-in case table: its encoding number and the letter pairs (capital, small) it adds to A-Z and to the
// bytes 0xC0..0xDE (without 0xD7), whose small letters lie 0x20 above.
struct builtin_t {
  int32_t encoding;
  int npairs;
  uint8_t pairs[10][2];
};
constexpr builtin_t kBuiltin[] = {
    {29, 0, {}},
    {62, 4, {{0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x9F, 0xFF}}},
    {30, 10, {{0xA1, 0xB1}, {0xA3, 0xB3}, {0xA5, 0xB5}, {0xA6, 0xB6}, {0xA9, 0xB9}, {0xAA, 0xBA}, {0xAB, 0xBB},
              {0xAC, 0xBC}, {0xAE, 0xBE}, {0xAF, 0xBF}}},
    {60, 10, {{0x8A, 0x9A}, {0x8C, 0x9C}, {0x8D, 0x9D}, {0x8E, 0x9E}, {0x8F, 0x9F}, {0xA3, 0xB3}, {0xA5, 0xB9},
              {0xAA, 0xBA}, {0xAF, 0xBF}, {0xBC, 0xBE}}},
};

hs_rc_t builtin(hs_nlsent_t *e) {
  for (const builtin_t &b : kBuiltin) {
    if (b.encoding != e->handle.encoding) continue;
    for (int i = 0; i < 256; ++i) e->upper[i] = e->lower[i] = static_cast<uint8_t>(i);
    auto pair = [&](int cap, int small) {
      e->lower[cap] = static_cast<uint8_t>(small);
      e->upper[small] = static_cast<uint8_t>(cap);
    };
    for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 0x20);
    for (int c = 0xC0; c <= 0xDE; ++c) {
      if (c != 0xD7) pair(c, c + 0x20);
    }
    for (int i = 0; i < b.npairs; ++i) pair(b.pairs[i][0], b.pairs[i][1]);
    return 0;
  }
  return HS_RC_NLSNOFILE;
}

// The directory list: the option VORN_NLSPATH of the process option table when the table holds a value for
// it, else the environment variable.
std::string nlspath() {
  const hs_opttab_t *tab = hsopttab();
  int index = 0;
  int noform = 0;
  if (tab != nullptr && hsoptfind(tab, "VORN_NLSPATH", &index, &noform) == 0 && noform == 0) {
    const hs_optdesc_t *d = hsoptdesc(tab, index);
    int32_t maxlen = 0;
    std::memcpy(&maxlen, d->limit, sizeof maxlen);
    if ((d->flags & OPT_KINDMASK) == OPT_CHAR && maxlen > 0) {
      std::string value(static_cast<size_t>(maxlen), '\0');
      int32_t len = 0;
      if (hsoptget(tab, "VORN_NLSPATH", value.data(), &len) == 0 && len >= 0 && len <= maxlen) {
        value.resize(static_cast<size_t>(len));
        return value;
      }
    }
  }
  const char *env = std::getenv("VORN_NLSPATH");
  return env != nullptr ? std::string(env) : std::string();
}

enum table_t { T_UPPER, T_LOWER, T_SORT, T_OTHER, T_NONE };

struct parser_t {
  const char *path;
  bool sortfile;
  uint8_t tables[3][256] = {};
  bool have[3] = {};
  int current = T_NONE;  // the table being read
  int count = 0;         // values read into it
  uint8_t discard[256] = {};
  char line[256] = {};

  hs_rc_t fault(hs_rc_t rc) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    hslog("NLSERROR: File=%s Line=%s Error=%s\n", path, line, hserrtxt(rc));
    return HSTRACE(rc);
  }

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

  int keyword(const char *tok, size_t len) {
    auto is = [&](const char *k) { return std::strlen(k) == len && strncasecmp(tok, k, len) == 0; };
    if (!sortfile && is("TO_UPPER:")) return T_UPPER;
    if (!sortfile && is("TO_LOWER:")) return T_LOWER;
    if (sortfile && is("SORTSEQ:")) return T_SORT;
    return T_OTHER;  // a table of the keyword form this file does not use: read and dropped
  }

  // A line that starts a table: the keyword and the size 256, nothing else.
  hs_rc_t header(char *p) {
    char *tok = p;
    while (*p != '\0' && !space(*p)) ++p;
    size_t len = static_cast<size_t>(p - tok);
    if (len < 2 || tok[len - 1] != ':') return fault(HS_RC_NLSFILE);
    int which = keyword(tok, len);
    while (*p != '\0' && space(*p)) ++p;
    char *end = nullptr;
    errno = 0;
    long size = std::strtol(p, &end, 0);
    if (end == p || errno != 0 || size != 256) return fault(HS_RC_NLSFILE);
    for (p = end; *p != '\0'; ++p) {
      if (!space(*p)) return fault(HS_RC_NLSFILE);
    }
    current = which;
    count = 0;
    return 0;
  }

  hs_rc_t values(char *p) {
    uint8_t *dst = current == T_OTHER ? discard : tables[current];
    while (true) {
      while (*p != '\0' && (space(*p) || *p == ',')) ++p;
      if (*p == '\0') return 0;
      if (count == 256) return fault(HS_RC_NLSFILE);  // a table's values run on past its 256 bytes
      char *end = nullptr;
      long v = std::strtol(p, &end, 0);
      if (end == p || (*end != '\0' && !space(*end) && *end != ',')) return fault(HS_RC_NLSVALUES);
      dst[count++] = static_cast<uint8_t>(v & 0xFF);
      p = end;
      if (count == 256 && current != T_OTHER) have[current] = true;
    }
  }

  hs_rc_t parse(FILE *f) {
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char *p = line;
      while (*p != '\0' && space(*p)) ++p;
      if (*p == '\0') continue;
      hs_rc_t rc = (current == T_NONE || count == 256) ? header(p) : values(p);
      if (rc != 0) return rc;
    }
    if (std::ferror(f)) return fault(HS_RC_NLSFILE);
    if (current != T_NONE && count < 256) return fault(HS_RC_NLSVALUES);
    return 0;
  }
};

// Reads one locale file of the entry: the case file (sortfile false) or the sort-sequence file.
hs_rc_t readlocale(hs_nlsent_t *e, bool sortfile) {
  qv_ext_t *nls = e->state->service;
  qv_nlsinfo_t info{};
  if (qvnlsops(nls)->info(nls, e->handle.encoding, &info) != 0) {
    hslog("NLSASSERT failed: %s line=%d\n", "hsnlsloc", sortfile ? 664 : 559);
    return HSTRACE(HS_RC_NLSUNKNOWN);
  }
  if (info.kind != 0) {
    hslog("NLSASSERT failed: %s line=%d\n", "hsnlsloc", sortfile ? 674 : 569);
    return HSTRACE(HS_RC_NLSUNKNOWN);
  }
  std::string locale(e->name, static_cast<size_t>(e->handle.namelen));
  std::string file = sortfile ? "SORTSEQ/" + locale + ".sort"
                              : "CEI_" + std::to_string(info.id) + "/" + locale + ".case";
  std::string list = nlspath();
  if (list.empty()) return sortfile ? HS_RC_NLSNOFILE : builtin(e);

  std::vector<std::string> dirs;
  for (size_t start = 0;;) {
    size_t semi = list.find(';', start);
    std::string dir = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (dir.empty()) {
      hslog("NLSERROR: Invalid VORN_NLSPATH: %.*s\n", static_cast<int>(list.size()), list.c_str());
      return HSTRACE(HS_RC_NLSPATH);
    }
    dirs.push_back(dir);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }

  for (const std::string &dir : dirs) {
    std::string path = dir;
    if (path.back() != '/') path += '/';
    path += file;
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) continue;
    parser_t ps;
    ps.path = path.c_str();
    ps.sortfile = sortfile;
    hs_rc_t rc = ps.parse(f);
    std::fclose(f);
    if (rc != 0) return rc;
    if (!sortfile && !(ps.have[T_UPPER] && ps.have[T_LOWER])) {
      hslog("NLSERROR: File=%s: Error=Failed to provide both TO_UPPER & TO_LOWER\n", path.c_str());
      return HSTRACE(HS_RC_NLSFILE);
    }
    if (sortfile && !ps.have[T_SORT]) {
      hslog("NLSERROR: File=%s: Error=Failed to provide SORTSEQ\n", path.c_str());
      return HSTRACE(HS_RC_NLSNOSORT);
    }
    if (sortfile) {
      std::memcpy(e->sortseq, ps.tables[T_SORT], 256);
    } else {
      std::memcpy(e->upper, ps.tables[T_UPPER], 256);
      std::memcpy(e->lower, ps.tables[T_LOWER], 256);
    }
    return 0;
  }
  return sortfile ? HS_RC_NLSNOFILE : builtin(e);
}

}  // namespace

hs_rc_t hsnlsloadcase(hs_nlsent_t *e) { return readlocale(e, false); }
hs_rc_t hsnlsloadsort(hs_nlsent_t *e) { return readlocale(e, true); }
