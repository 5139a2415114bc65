// The supervisor's command line: options tried in table order, the first match winning. A word names an
// option when it begins with the option's full name, except that -nameserver and -gridserver take any
// leading abbreviation instead (-n, -grid), -seltime must match exactly and -sqlauditfile compares its first
// nine characters. The leading "-" may be left out; a lone "-" makes the next word the option name.
#include "hpsargs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hslog.h"

namespace {

enum Match { FULL, ABBREV, EXACT, NINE };
enum Opt {
  PARMFILE, ACLDIR, NOACL, LIBNAMEFILE, LOGFILE, LOGTIME, AUDITTIME, AUDITFILE, SQLAUDITFILE, LISTENPORT,
  DEBUG, NAMESERVER, NAMESERVERPORT, LOGGERPORT, OPERPORT, SELTIME, GRIDSERVER, GRIDSERVERPORT, GRIDSERVERMODE
};
struct Def {
  const char *name;
  Match match;
  bool arg;
  Opt opt;
};
const Def defs[] = {
    {"parmfile", FULL, true, PARMFILE},         {"acldir", FULL, true, ACLDIR},
    {"noacl", FULL, false, NOACL},              {"libnamefile", FULL, true, LIBNAMEFILE},
    {"logfile", FULL, true, LOGFILE},           {"logtime", FULL, true, LOGTIME},
    {"audittime", FULL, true, AUDITTIME},       {"auditfile", FULL, true, AUDITFILE},
    {"sqlauditf", NINE, true, SQLAUDITFILE},    {"listenport", FULL, true, LISTENPORT},
    {"debug", FULL, false, DEBUG},              {"nameserver", ABBREV, true, NAMESERVER},
    {"nameserverport", FULL, true, NAMESERVERPORT}, {"loggerport", FULL, true, LOGGERPORT},
    {"operport", FULL, true, OPERPORT},         {"seltime", EXACT, true, SELTIME},
    {"gridserver", ABBREV, true, GRIDSERVER},   {"gridserverport", FULL, true, GRIDSERVERPORT},
    {"gridservermode", FULL, true, GRIDSERVERMODE},
};

bool matches(const Def &d, const char *w) {
  size_t n = std::strlen(d.name), wl = std::strlen(w);
  switch (d.match) {
    case FULL: return std::strncmp(w, d.name, n) == 0;
    case ABBREV: return wl > 0 && wl <= n && std::strncmp(d.name, w, wl) == 0;
    case EXACT: return std::strcmp(w, d.name) == 0;
    case NINE: return std::strncmp(w, d.name, 9) == 0;
  }
  return false;
}

int32_t num(const char *s) { return static_cast<int32_t>(std::strtol(s, nullptr, 10)); }

}  // namespace

int hpsargs(int argc, char **argv, hps_gcb_t *gcb, int32_t *listenport, int32_t *loggerport, int32_t *operport,
            int32_t *seltime) {
  for (int i = 0; i < argc; i++) {
    const char *w = argv[i];
    if (std::strcmp(w, "-") == 0) {
      if (i + 1 >= argc) return 0;  // a lone "-" at the end ends the words
      w = argv[++i];
    } else if (w[0] == '-') {
      w++;
    }
    const Def *d = nullptr;
    for (const Def &x : defs) {
      if (matches(x, w)) {
        d = &x;
        break;
      }
    }
    if (d == nullptr) {
      hslog("Unknown command option: %s\n", argv[i]);
      return 1;
    }
    const char *v = nullptr;
    if (d->arg) {
      if (i + 1 >= argc) {
        if (d->opt == SELTIME) {
          std::printf("Missing argument for option -%s\n", "seltime");
          std::fflush(stdout);
          std::exit(1);
        }
        return 1;
      }
      v = argv[++i];
    }
    switch (d->opt) {
      case PARMFILE: gcb->parmfile = v; break;
      case ACLDIR: gcb->acldir = v; break;
      case NOACL: gcb->noacl = 1; break;
      case LIBNAMEFILE: gcb->libnamefile = v; break;
      case LOGFILE: gcb->logfile = v; break;
      case LOGTIME: gcb->logtime = v; break;
      case AUDITTIME: gcb->audittime = v; break;
      case AUDITFILE: gcb->auditfile = v; break;
      case SQLAUDITFILE: gcb->sqlauditfile = v; break;
      case LISTENPORT: *listenport = num(v); break;
      case DEBUG: hps_debug = 1; break;
      case NAMESERVER: gcb->nsnode = v; break;
      case NAMESERVERPORT: gcb->nsport = num(v); break;
      case LOGGERPORT: *loggerport = num(v); break;
      case OPERPORT: *operport = num(v); break;
      case SELTIME: *seltime = num(v); break;
      case GRIDSERVER: gcb->gridnode = v; break;
      case GRIDSERVERPORT: gcb->gridport = num(v); break;
      case GRIDSERVERMODE: gcb->gridmode = num(v); break;
    }
  }
  return 0;
}
