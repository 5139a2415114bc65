// The cleanup program's libname phase: the libname file read statement by statement, each domain selected by
// the -domains/+domains patterns and its Hadoop environment, opened through the data-access layer to learn
// its directories, and walked with the domain residue rules.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "clean.h"
#include "dafile.h"
#include "dapub.h"
#include "hserrtxt.h"
#include "hsmem.h"
#include "hsstr.h"

namespace {

// The statement being read; cleared at the start of every statement.
struct cln_libstmt_t {
  char libname[100];
  char *pathname;
  int32_t pathlen;
  char nodename[100];
  char owner[9];
  char group[100];
  char *options;
  int32_t optlen;
  char *roptions;
  int32_t roptlen;
  int32_t hadoop;
  int32_t kerberos;  // -1 not stated, 0 no, 1 yes
  int32_t different;
};

void clearstmt(cln_libstmt_t *s) {
  hsfree(s->pathname);
  hsfree(s->options);
  hsfree(s->roptions);
  std::memset(s, 0, sizeof *s);
  s->kerberos = -1;
}

char *copyof(const char *text, int32_t len) {
  auto *c = static_cast<char *>(hsmalloc(static_cast<size_t>(len) + 1));
  if (c == nullptr) return nullptr;
  std::memcpy(c, text, static_cast<size_t>(len));
  c[len] = '\0';
  return c;
}

enum keyid_t { LIBNAME, PATHNAME, NODENAME, OWNER, GROUP, OPTIONS, ROPTIONS, BACKUP, LIBACLINHERIT, DYNLOCK,
               HADOOPCFG, HADOOPJAR, HADOOPKERBEROS, HADOOPREALM, HADOOPKEYTAB, HADOOP };

struct libkey_t {
  const char *word;
  keyid_t id;
  bool prefix;
};

// Exact keys first, then the prefix keys in this order.
const libkey_t kKeys[] = {
    {"LIBNAME", LIBNAME, false},         {"PATHNAME", PATHNAME, false},   {"NODENAME", NODENAME, false},
    {"OWNER", OWNER, false},             {"GROUP", GROUP, false},         {"OPTIONS", OPTIONS, false},
    {"ROPTIONS", ROPTIONS, false},       {"BACKUP", BACKUP, false},       {"LIBACLINHERIT", LIBACLINHERIT, false},
    {"DYNLOCK", DYNLOCK, false},         {"HADOOPCFG", HADOOPCFG, true},  {"HADOOPJAR", HADOOPJAR, true},
    {"HADOOPKERBEROS", HADOOPKERBEROS, true}, {"HADOOPREALM", HADOOPREALM, true},
    {"HADOOPKEYTAB", HADOOPKEYTAB, true},     {"HADOOP", HADOOP, true},
};

const libkey_t *findkey(const char *token) {
  for (const libkey_t &k : kKeys)
    if (!k.prefix && hsstricmp(token, k.word) == 0) return &k;
  for (const libkey_t &k : kKeys)
    if (k.prefix && hsstrnicmp(token, k.word, static_cast<int>(std::strlen(k.word))) == 0) return &k;
  return nullptr;
}

// A configuration or jar path of a statement: taken as the run's setting when there is none; one that differs
// (ignoring case, over the value's length) replaces it while no environment is set up, and afterwards marks
// the statement as asking for another environment. False when no memory is left.
// `mine` is the copy this phase stored last in the setting, which a later value replaces and frees.
bool pathrule(cln_libstmt_t *s, const char **setting, char **mine, const char *value, int32_t len) {
  s->hadoop = 1;
  if (*setting == nullptr || (*setting)[0] == '\0' || hsstrnicmp(value, *setting, len) != 0) {
    if (*setting != nullptr && (*setting)[0] != '\0' && cln_hadoop.env_ready) {
      s->different = 1;
      return true;
    }
    char *c = copyof(value, len);
    if (c == nullptr) return false;
    if (*mine != nullptr && *setting == *mine) hsfree(*mine);
    *setting = *mine = c;
  }
  return true;
}
char *g_cfgcopy = nullptr, *g_jarcopy = nullptr;

// A realm or keytab of a statement. Once the environment is set up, a statement differs unless it is set up
// for Kerberos and the value is the parameter file's; with no such value in the parameter file there is
// nothing the environment was made for that the statement could be the same as, so it differs too.
void kerberosrule(cln_libstmt_t *s, const char *parm, const char *value, int32_t len) {
  s->hadoop = 1;
  s->kerberos = 1;
  if (!cln_hadoop.env_ready) return;
  if (!cln_hadoop.env_kerberos) {
    s->different = 1;
    return;
  }
  if (parm == nullptr || static_cast<int32_t>(std::strlen(parm)) != len || hsstrnicmp(parm, value, len) != 0)
    s->different = 1;
}

// One key and its value; false when the scan ends.
bool takekey(FILE *f, const char *file, cln_libstmt_t *s, char **buf, int32_t *cap, int32_t *len) {
  const libkey_t *key = findkey(*buf);
  if (key == nullptr) {
    std::printf("Unexpected token %s from file %s\n", *buf, file);
    return false;
  }
  // The key's own spelling decides HADOOP against a longer HADOOP... word.
  const bool exact_hadoop = key->id == HADOOP && hsstricmp(*buf, "HADOOP") == 0;
  if (NextParmToken(f, buf, cap, len) != 0) {
    if (key->id != LIBNAME) std::printf("%s= token failed\n", key->word);
    return false;
  }
  const char *v = *buf;
  const int32_t n = *len;
  auto limited = [&](char *field, int32_t max, const char *word) {
    if (n >= max) {
      std::printf("%s= parameter exceeds max length %d\n", word, static_cast<int>(max));
      return false;
    }
    std::memcpy(field, v, static_cast<size_t>(n) + 1);
    return true;
  };
  switch (key->id) {
    case LIBNAME:
      if (!limited(s->libname, 100, "LIBNAME")) return false;
      for (char *p = s->libname; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
      return true;
    case PATHNAME:
      hsfree(s->pathname);
      s->pathname = copyof(v, n);
      s->pathlen = n;
      return s->pathname != nullptr;
    case NODENAME: return limited(s->nodename, 100, "NODENAME");
    case OWNER: return limited(s->owner, 9, "OWNER");
    case GROUP: return limited(s->group, 100, "GROUP");
    case OPTIONS:
      hsfree(s->options);
      s->options = copyof(v, n);
      s->optlen = n;
      return s->options != nullptr;
    case ROPTIONS:
      hsfree(s->roptions);
      s->roptions = copyof(v, n);
      s->roptlen = n;
      return s->roptions != nullptr;
    case BACKUP:
    case LIBACLINHERIT:
    case DYNLOCK: return true;
    case HADOOPCFG:
    case HADOOPJAR:
      if (!(key->id == HADOOPCFG ? pathrule(s, &cln_opts.hadoopcfg, &g_cfgcopy, v, n)
                                 : pathrule(s, &cln_opts.hadoopjar, &g_jarcopy, v, n))) {
        std::printf("Out of memory.\n");
        return false;
      }
      return true;
    case HADOOPKERBEROS:
      if (hsstricmp(v, "YES") == 0) {
        s->kerberos = 1;
        s->hadoop = 1;
        if (cln_hadoop.env_ready && !cln_hadoop.env_kerberos) s->different = 1;
      } else if (hsstricmp(v, "NO") == 0) {
        s->kerberos = 0;
        s->hadoop = 1;
        if (cln_hadoop.env_ready && cln_hadoop.env_kerberos) s->different = 1;
      } else {
        std::printf("HADOOPKERBEROS= token failed\n");
        return false;
      }
      return true;
    case HADOOPREALM: kerberosrule(s, cln_opts.hadooprealm, v, n); return true;
    case HADOOPKEYTAB: kerberosrule(s, cln_opts.hadoopkeytab, v, n); return true;
    case HADOOP:
      if (!exact_hadoop || hsstricmp(v, "YES") == 0) s->hadoop = 1;
      return true;
  }
  return true;
}

// Walks each directory of a list with a rule, saying so first with vdomain on.
void walklist(const da_pathl_t &list, const char *what, cln_rule_t rule) {
  for (const da_path_t &p : list) {
    const auto n = static_cast<int32_t>(p.text.size());
    if (cln_opts.vdomain) std::printf("+--Cleaning %s directory=%.*s\n", what, static_cast<int>(n), p.text.c_str());
    if (WalkDirectory(p.text.c_str(), n, rule, 0) == -1)
      std::printf("Cleanup failed as noted for %.*s\n", static_cast<int>(n), p.text.c_str());
  }
}

// The end of a statement: the checks, the selection, the Hadoop environment, then the domain's walks.
void cleandomain(cln_libstmt_t *s) {
  if (s->libname[0] == '\0') {
    std::printf("Invalid/missing LIBNAME. Statement ignored\n");
    return;
  }
  if (s->pathname == nullptr || s->pathlen == 0) {
    std::printf("Missing PATHNAME= on domain %s\n", s->libname);
    return;
  }
  if (cln_opts.domains != nullptr) {
    bool match = false;
    for (const cln_domain_t *d = cln_opts.domains; d != nullptr && !match; d = d->next)
      match = MatchDomainPattern(d->name, s->libname) != 0;
    if (match == (cln_opts.domains_exclude != 0)) return;
  }
  if (s->hadoop && s->kerberos == -1 && cln_opts.parm_kerberos && cln_hadoop.env_ready && !cln_hadoop.env_kerberos)
    s->different = 1;
  if (s->different) {
    std::printf("Skipping libname %s - different Hadoop environment.\n", s->libname);
    return;
  }
  if (s->hadoop) {
    if (!cln_hadoop.env_ready) {
      if (SetupHadoopEnv() == -2) {
        std::printf("WARNING: Hadoop libname %s not processed.\n", s->libname);
        std::printf("         Hadoop configuration not provided.\n");
        return;
      }
      cln_hadoop.env_ready = 1;
      cln_hadoop.env_kerberos = s->kerberos == 1 || (s->kerberos == -1 && cln_opts.parm_kerberos) ? 1 : 0;
    }
    if (cln_hconn == nullptr && HadoopConnect() != 0) {
      std::printf("No cleanup performed for LIBNAME=%s\n", s->libname);
      std::printf("ERROR: Unable to connect to Hadoop domain %s.\n", s->libname);
      return;
    }
  }
  da_libparm_t lp;
  std::memcpy(lp.name, "VORNCLEA", 8);
  lp.path.assign(s->pathname, static_cast<size_t>(s->pathlen));
  lp.flags = DA_LIBF_NOACC;
  lp.hconn = s->hadoop ? cln_hconn : nullptr;
  // A local domain without its state file is opened as one without: the open would otherwise make the file,
  // and the cleaner writes nothing into a domain.
  if (!s->hadoop) {
    std::string marker = lp.path;
    if (marker.empty() || marker.back() != '/') marker += '/';
    marker += DA_MARKER_NAME;
    if (dastatf(nullptr, marker.c_str(), 0, nullptr, nullptr) == DA_RC_NOTFOUND) lp.flags |= DA_LIBF_MISSING;
  }
  da_lib_t *lib = nullptr;
  const hs_rc_t rc = daoplib(&lp, &lib);
  if (rc < 0 || lib == nullptr) {
    std::printf("No cleanup performed for LIBNAME=%s\n", s->libname);
    std::printf("+--Unable to access domain context for %s: Error=%s\n", s->pathname, hserrtxt(rc));
    return;
  }
  if (cln_opts.vdomain) std::printf(s->hadoop ? "Cleaning Hadoop LIBNAME=%s\n" : "Cleaning LIBNAME=%s\n", s->libname);
  if (!s->hadoop) {
    walklist(lib->fslist, "UTILITY", CleanupDomainEntry);
    walklist(lib->index, "INDEXPATH", CleanupDomainEntry);
    walklist(lib->data, "DATAPATH", CleanupDomainEntry);
    walklist(lib->meta, "METAPATH", CleanupDomainEntry);
  }
  const std::string &prim = lib->primary.text;
  const auto n = static_cast<int32_t>(prim.size());
  if (cln_opts.vdomain)
    std::printf(s->hadoop ? "+--Cleaning Hadoop PATHNAME directory=%.*s\n" : "+--Cleaning PATHNAME directory=%.*s\n",
                static_cast<int>(n), prim.c_str());
  if (WalkDirectory(prim.c_str(), n, CleanupPathnameEntry, s->hadoop) == -1)
    std::printf("Cleanup failed as noted for %.*s\n", static_cast<int>(n), prim.c_str());
  if (cln_opts.acl && s->hadoop && cln_opts.hadoopaclpath == nullptr && cln_opts.parm_hadoopaclpath == nullptr)
    std::printf("Unable to clean ACLs for Hadoop libname %s.  HADOOPACLPATH is needed.\n", s->libname);
  dafrlib(lib);
}

}  // namespace

int MatchDomainPattern(const char *pattern, const char *name) {
  auto up = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  const char *p = pattern, *n = name;
  for (;;) {
    if (*n == '\0') return (*p == '\0' || (p[0] == '*' && p[1] == '\0')) ? 1 : 0;
    if (*p == '\0') return 0;
    if (*p == '?' || *p == '.') {
      ++p;
      ++n;
      continue;
    }
    if (*p == '*') {
      if (p[1] == '\0') return 1;
      // The character after "*" is compared literally, "?" and "." included.
      if (up(p[1]) == up(*n) && MatchDomainPattern(p + 2, n + 1)) return 1;
      ++n;
      continue;
    }
    if (up(*p) != up(*n)) return 0;
    ++p;
    ++n;
  }
}

int CleanupLibname(const char *path) {
  if (cln_opts.debug) std::printf("CleanupLibname: opening file %s\n", path);
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::printf("Unable to open file %s\n", path);
    return -1;
  }
  char *buf = nullptr;
  int32_t cap = 0, len = 0;
  cln_libstmt_t stmt;
  std::memset(&stmt, 0, sizeof stmt);
  int result = 0;
  clearstmt(&stmt);
  for (;;) {
    const int t = NextParmToken(f, &buf, &cap, &len);
    if (t < 0) break;  // a last statement without ";" is dropped
    if (t == ';') {
      cleandomain(&stmt);
      std::fflush(stdout);
      clearstmt(&stmt);
      continue;
    }
    if (!takekey(f, path, &stmt, &buf, &cap, &len)) {
      result = -1;
      break;
    }
  }
  clearstmt(&stmt);
  hsfree(buf);
  std::fclose(f);
  return result;
}
