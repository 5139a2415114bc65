// The server parameter file: options before the first section form level LOW; "---MED---", "---HIGH---" and
// "---LOCKING---" each start a further level from a copy of LOW. Every level is cross-checked.
#include "optdef.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "hslog.h"
#include "hsmem.h"

namespace {

// An option that cannot be read counts as 0, which cross_check takes as not given.
int32_t get_int(const hs_opttab_t *t, const char *name) {
  int32_t v = 0;
  int32_t len;
  if (hsoptget(t, name, &v, &len) != 0) return 0;
  return v;
}

// The cast matters for bytes above 127: a negative char other than EOF is outside what isspace
// accepts.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Checks the value of WORKPATH: one path, or "(" quoted paths separated by white space ")"; every path must
// be an existing directory.
bool check_workpath(const std::string &raw, hpsmsgbuf_t *mb) {
  size_t b = 0, e = raw.size();
  while (b < e && is_space(raw[b])) ++b;
  while (e > b && is_space(raw[e - 1])) --e;
  std::string v = raw.substr(b, e - b);
  auto bad = [&] {
    hpsmsg(mb, 1, "Error Bad Workpath value: %.*s\n", static_cast<int>(raw.size()), raw.c_str());
    return false;
  };
  if (v.empty()) return bad();
  std::vector<std::string> paths;
  if (v[0] == '(') {
    if (v.back() != ')' || v.size() < 2) return bad();
    // The scan stops at the closing parenthesis, which is the last character after trimming.
    size_t i = 1, end = v.size() - 1;
    while (i < end && is_space(v[i])) ++i;
    if (i == end) return bad();
    while (i < end) {
      char q = v[i];
      if (q != '\'' && q != '"') return bad();
      size_t j = i + 1;
      while (j < end && v[j] != q && !is_space(v[j])) ++j;
      // Refuses a quote that is not closed, white space inside a path and an empty path. For ('/a'
      // '/b') the first round has i = 1 and j = 4, stores "/a" and goes on at 5.
      if (j >= end || v[j] != q || j == i + 1) return bad();
      paths.push_back(v.substr(i + 1, j - i - 1));
      i = j + 1;
      // Two paths need white space between them, so ('/a''/b') is refused.
      if (i < end && !is_space(v[i])) return bad();
      while (i < end && is_space(v[i])) ++i;
    }
  } else {
    paths.push_back(v);
  }
  // The directories are looked at only after the whole list has parsed. Since stat follows
  // symbolic links, a link to a directory is accepted.
  for (const auto &p : paths) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
      hpsmsg(mb, 1, "Error Workpath Not Found: %s\n", p.c_str());
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      hpsmsg(mb, 1, "Error Workpath Not a Directory: %s\n", p.c_str());
      return false;
    }
  }
  return true;
}

// Checks rules between options that no single limit can express. It stops at the first violation,
// so one run reports one error.
bool cross_check(const hs_opttab_t *t, hpsmsgbuf_t *mb) {
  int32_t minp = get_int(t, "MINPORTNO");
  int32_t maxp = get_int(t, "MAXPORTNO");
  bool has_min = minp >= 1, has_max = maxp >= 1;
  if (has_min && minp > 65535) {
    hpsmsg(mb, 1, "Error MINPORTNO %d exceeds socket maximum of %d\n", minp, 65535);
    return false;
  }
  if (has_max && maxp > 65535) {
    hpsmsg(mb, 1, "Error MAXPORTNO %d exceeds socket maximum of %d\n", maxp, 65535);
    return false;
  }
  // The two ports are given together or not at all; a value below 1 counts as not given.
  if (has_min != has_max) {
    hpsmsg(mb, 1, "Error MINPORTNO/MAXPORTNO both must be specified\n");
    return false;
  }
  if (has_min && minp > maxp) {
    hpsmsg(mb, 1, "Error MINPORTNO %d exceeds MAXPORTNO %d\n", minp, maxp);
    return false;
  }
  int32_t size = get_int(t, "TRANSFERSIZE");
  int32_t quantum = get_int(t, "TRANSFERQUANTUM");
  if (size > 0) {
    // This test must come before the remainder below, which would divide by zero. With a quantum
    // of 4096 a size of 65536 passes; with 5000 the remainder is 536 and the level is refused.
    if (quantum <= 0) {
      hpsmsg(mb, 1, "Error TRANSFERQUANTUM must be > 0 if TRANSFERSIZE set\n");
      return false;
    }
    if (size % quantum != 0) {
      hpsmsg(mb, 1, "Error TRANSFERSIZE must be multiple of TRANSFERQUANTUM\n");
      return false;
    }
  }
  // Room for the 1024 bytes that WORKPATH may hold, and one more. The text is used by its length,
  // not up to a NUL.
  char path[1025];
  int32_t len = 0;
  if (hsoptget(t, "WORKPATH", path, &len) == 0 && !check_workpath(std::string(path, static_cast<size_t>(len)), mb))
    return false;
  return true;
}

// Setting the entries to null keeps the caller from using or freeing a released block.
void free_blocks(hs_opttab_t *blocks[OPT_LEVELS]) {
  for (int i = 0; i < OPT_LEVELS; ++i) {
    hsfree(blocks[i]);
    blocks[i] = nullptr;
  }
}

// The memory comes zeroed. The caller still has to fill it, by optlayout for LOW or by a copy of
// LOW for the other levels.
hs_opttab_t *new_block(hpsmsgbuf_t *mb) {
  auto *b = static_cast<hs_opttab_t *>(hscalloc(1, optblksz()));
  if (b == nullptr) hpsmsg(mb, 1, "ERROR: Failed to acquire memory for options processing\n");
  return b;
}

}  // namespace

int optdblparse(const char *text, double *out) {
  if (text == nullptr) return -6;
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  size_t len = std::strlen(p);
  // At most 15 characters pass, which together with the NUL just fill the 16-byte buffer below.
  if (len >= 16) return -8;
  if (len == 0) return -7;
  size_t digits = 0, dots = 0;
  bool nonzero = false;
  char suffix = 0;
  for (size_t i = 0; i < len; ++i) {
    char c = p[i];
    if (c >= '0' && c <= '9') {
      if (suffix) return -7;  // the suffix is written last
      ++digits;
      nonzero |= c != '0';
    } else if (c == '.') {
      if (suffix || ++dots > 1) return -7;
    } else {
      if (suffix) return -7;
      // Any character other than a digit or a dot is taken as the suffix here, and the switch
      // below refuses the unknown ones. "1.5K" gives 1.5 * 1024 = 1536; "1K5" fails because a
      // digit follows the suffix.
      suffix = c;
    }
  }
  // Refuses texts such as "." or "K", which have no digit to convert.
  if (digits == 0) return -7;
  double mult;
  switch (suffix) {
    case 0: mult = 1; break;
    case 'K': case 'k': mult = 1024; break;
    case 'M': case 'm': mult = 1048576; break;
    case 'G': case 'g': mult = 1073741824; break;
    default: return -7;
  }
  char buf[16];
  size_t n = suffix ? len - 1 : len;
  std::memcpy(buf, p, n);
  buf[n] = '\0';
  double v = std::strtod(buf, nullptr);
  if (v == 0 && nonzero) return -7;
  *out = v * mult;
  return 0;
}

int optparm(FILE *file, hpsmsgbuf_t *mb, hs_opttab_t *blocks[OPT_LEVELS], int32_t nameport, const char *namenode) {
  for (int i = 0; i < OPT_LEVELS; ++i) blocks[i] = nullptr;
  hps_parmscan_t *sc = nullptr;
  if (hpsparmopen(&sc, file) != 0) {
    hpsmsg(mb, 1, "ERROR: Failed to initialize token for options parsing\n");
    return -5;
  }
  // Every failure after the scanner is open must leave through here, or the scanner and the blocks
  // made so far would leak.
  auto fail = [&](int code) {
    free_blocks(blocks);
    hpsparmclose(sc);
    return code;
  };
  hs_opttab_t *low = new_block(mb);
  if (low == nullptr) return fail(-5);
  blocks[0] = low;
  optlayout(low);
  if (optdefi(low) != 0) {
    hpsmsg(mb, 1, "ERROR: Failed to pre-initialize options table\n");
    return fail(-5);
  }
  const char *node = namenode != nullptr ? namenode : "";
  // Stored before the first token is read, so a setting in the file comes later, and the other
  // levels take these values over with the copy of LOW.
  if (hsoptput(low, "FMTNAMEPORT", &nameport, 4) != 0 ||
      hsoptput(low, "FMTNAMENODE", node, static_cast<int32_t>(std::strlen(node))) != 0 ||
      hsoptput(low, "FMTDOMAIN", "FORMATS", 7) != 0) {
    hpsmsg(mb, 1, "ERROR: Failed to pre-initialize options table\n");
    return fail(-5);
  }

  int level = 0;
  std::string option;  // the option word being set
  std::string value;
  int err_line = 0, err_col = 0;
  // Reports a parse error and ends the parse with -5.
  auto parse_error = [&](int code) {
    hpsmsg(mb, 1, "Error in server parm file at line %d column %d: ", err_line, err_col);
    switch (code) {
      case -1: hpsmsg(mb, 0, "No option is named %s", option.c_str()); break;
      case -3:
      case -8: hpsmsg(mb, 0, "For option %s, %s is outside the allowed range", option.c_str(), value.c_str()); break;
      case -5: hpsmsg(mb, 0, "No value follows option %s", option.c_str()); break;
      case -6: hpsmsg(mb, 0, "For option %s, %s is not a valid integer", option.c_str(), value.c_str()); break;
      case -7:
        hpsmsg(mb, 0, "For option %s, %s is not a valid floating point number", option.c_str(), value.c_str());
        break;
      case -11: hpsmsg(mb, 0, "Char option too long for option %s", option.c_str()); break;
      case -21: hpsmsg(mb, 0, "Word too big"); break;
      case -22: hpsmsg(mb, 0, "Unexpected equal sign"); break;
      case -23: hpsmsg(mb, 0, "No equal sign after option %s", option.c_str()); break;
      case -25: hpsmsg(mb, 0, "No closing quote for option %s", option.c_str()); break;
      default:
        hpsmsg(mb, 0, "Undiagnosed problem on word %s", sc->previous != nullptr ? sc->previous->text : "");
        break;
    }
    hpsmsg(mb, 0, "\n");
    return fail(-5);
  };
  // Points at the start of the latest token. An equal sign fills no slot, so that error uses the
  // scanner's own position instead.
  auto at_latest = [&] {
    err_line = sc->latest != nullptr ? sc->latest->line : sc->line;
    err_col = sc->latest != nullptr ? sc->latest->column : sc->column;
  };

  static const char *const sections[OPT_LEVELS] = {nullptr, "---MED---", "---HIGH---", "---LOCKING---"};
  for (;;) {
    const char *tok = nullptr;
    int rc = hpsparmtok(sc, &tok);
    if (rc == -20) {
      // The scanner sees a read error as the end of the file: a file that could not be read (a directory,
      // an I/O error part way) is refused rather than taken as complete.
      if (std::ferror(file)) {
        // Saved at once, since writing the message may change errno.
        int err = errno;
        hpsmsg(mb, 1, "Error in server parm file at line %d column %d: ", sc->line, sc->column);
        hpsmsg(mb, 0, "Read error: errno=%d\n", err);
        return fail(-5);
      }
      break;
    }
    if (rc == -21) {
      at_latest();
      return parse_error(-21);
    }
    if (rc == 1) {
      err_line = sc->line;
      err_col = sc->column;
      return parse_error(-22);
    }
    at_latest();
    // A quote left open by the end of the file took every later line into the word: refused, so that the
    // options written there are not lost unseen.
    if (sc->openquote != 0) {
      option = sc->latest->text;
      return parse_error(-25);
    }
    // Makes option and section names independent of case. Values are read later and keep their
    // case.
    for (char *c = sc->latest->text; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    option = sc->latest->text;
    value.clear();

    int section = 0;
    for (int l = 1; l < OPT_LEVELS; ++l)
      if (option == sections[l]) section = l;
    if (section != 0) {
      // The level being left is checked before the next one starts. A failure here gives -5, while
      // the same failure in the last level gives -3.
      if (!cross_check(blocks[level], mb)) return fail(-5);
      if (blocks[section] != nullptr) {
        hpsmsg(mb, 1, "ERROR: Duplicate %s levels in server parm file\n", option.c_str());
        return fail(-5);
      }
      hs_opttab_t *b = new_block(mb);
      if (b == nullptr) return fail(-5);
      // A section never leads back to LOW, so LOW is complete by now. A SORTSIZE set in LOW
      // reaches HIGH; one set under MED does not.
      std::memcpy(b, low, optblksz());
      blocks[section] = b;
      level = section;
      continue;
    }

    hs_opttab_t *blk = blocks[level];
    int kind = optkind(blk, option.c_str());
    if (kind < 0) return parse_error(-1);
    // A YES/NO word stands alone. An equal sign after it is read as the next token and reported as
    // unexpected.
    if (kind == static_cast<int>(OPT_YESNO)) {
      rc = optsetyn(blk, option.c_str(), 1);
      if (rc != 0) return parse_error(rc);
      continue;
    }
    rc = hpsparmtok(sc, &tok);
    if (rc != 1) {
      // When another word stands where the equal sign should be, the error points at that word; at
      // the end of the file it stays at the option.
      if (rc == 0) at_latest();
      return parse_error(rc == -21 ? -21 : -23);
    }
    rc = hpsparmtok(sc, &tok);
    if (rc == -21) {
      at_latest();
      return parse_error(-21);
    }
    // A second equal sign or the end of the file in place of the value.
    if (rc != 0) return parse_error(-5);
    at_latest();
    if (sc->openquote != 0) return parse_error(-25);
    // Copied, because the text belongs to a scanner slot that is used again for later tokens.
    value = tok;

    switch (kind) {
      case OPT_CHAR: {
        if (option == "WORKPATH") {
          char *sub = nullptr;
          // Only WORKPATH has the host name put in; the other character options keep the text as
          // written.
          if (hpshostsub(value.c_str(), &sub, mb) != 0) return fail(-5);
          if (sub != nullptr) {
            value = sub;
            hsfree(sub);
          }
        }
        rc = optset(blk, option.c_str(), value.data(), static_cast<int32_t>(value.size()), 1);
        break;
      }
      case OPT_INTEGER: {
        int32_t v;
        rc = hsnumparse(value.c_str(), &v);
        if (rc == 0) rc = optset(blk, option.c_str(), &v, 4, 1);
        break;
      }
      case OPT_DOUBLE: {
        double v;
        rc = optdblparse(value.c_str(), &v);
        if (rc == 0) rc = optset(blk, option.c_str(), &v, 8, 1);
        break;
      }
      default:
        rc = -2;
        break;
    }
    if (rc != 0) return parse_error(rc);
  }
  if (!cross_check(blocks[level], mb)) return fail(-3);
  // The blocks now belong to the caller; only the scanner is released.
  hpsparmclose(sc);
  return 0;
}
