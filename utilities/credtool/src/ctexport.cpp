// The password manager's export and import of the password export file: one text line per user or group
// record (after a header line for databases with 32 group slots), the verifier and history carried byte for
// byte with an escape for the line feed, the 0x1A byte and the blank.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctstate.h"

namespace {

constexpr uint32_t kNone = 0x7FFFFFFF;


void escaped(FILE *f, const uint8_t *p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] == 0x1A)
      std::fputs(" s", f);
    else if (p[i] == 0x0A)
      std::fputs(" n", f);
    else if (p[i] == ' ')
      std::fputs("  ", f);
    else
      std::fputc(p[i], f);
  }
}

// A reader of one record line: fixed fields at a running position, the escaped ones decoded.
struct Line {
  const std::string &s;
  size_t p = 0;
  bool ok = true;
  std::string take(size_t n) {
    if (!ok || p + n > s.size()) {
      ok = false;
      return {};
    }
    std::string v = s.substr(p, n);
    p += n;
    return v;
  }
  void decode(uint8_t *out, int n) {
    for (int i = 0; i < n; ++i) {
      if (!ok || p >= s.size()) {
        ok = false;
        return;
      }
      if (s[p] == ' ') {
        if (p + 1 >= s.size()) {
          ok = false;
          return;
        }
        const char c = s[p + 1];
        out[i] = c == 's' ? 0x1A : c == 'n' ? 0x0A : static_cast<uint8_t>(c);
        p += 2;
      } else {
        out[i] = static_cast<uint8_t>(s[p++]);
      }
    }
  }
  void blank() { (void)take(1); }
};

uint32_t daysfield(const std::string &f) {
  if (f.empty() || f[0] == ' ') return kNone;
  const long long d = std::strtoll(f.c_str(), nullptr, 10);
  if (d > 24855) return kNone;
  return static_cast<uint32_t>(d * 86400);
}

}  // namespace

void ctexprow(ct_state_t *st) {
  FILE *f = st->expfile;
  pw_db_t *db = st->db;
  if (st->exphdr != 0) {
    const int32_t ver = ctdbver(st);
    if (ver >= 500) {
      const uint16_t probe = 1;
      const bool little = *reinterpret_cast<const uint8_t *>(&probe) == 1;
      std::fprintf(f, "FileType=PasswordExport Ver=%0.2f Endian=%s Host=Box\n", ver / 100.0, little ? "Little" : "Big");
    }
    st->exphdr = 0;
  }
  pw_rec_t r;
  pwunpack(db, db->rbuf, &r);
  const int G = pwlayout(db);
  const bool lab = ctlabelled(st);
  char name[9];
  std::memcpy(name, r.b + PW_USERNAME, 8);
  name[8] = '\0';
  for (int i = 7; i >= 0 && name[i] == ' '; --i) name[i] = '\0';
  std::fprintf(f, "%-8s ", name);
  escaped(f, r.b + PW_PASSWORD, PW_PWLEN);
  std::fprintf(f, " %03u ", static_cast<unsigned>(r.b[PW_SPECIAL]));
  std::fwrite(r.b + PW_IPADDR, 1, 16, f);
  const uint32_t exp = pwget32(&r, PW_EXPSECS);
  if (exp == kNone)
    std::fputs("       ", f);
  else
    std::fprintf(f, " %-6d", static_cast<int>(exp / 86400));
  // The whole 64-bit time in the 16-character field: every time before the year 300 million fits.
  std::fprintf(f, " %16lld ", static_cast<long long>(pwget64(&r, PW_TIMESTMP)));
  std::fwrite(r.b + PW_GROUPS, 1, static_cast<size_t>(8 * G), f);
  std::fputc(' ', f);
  if (lab) {
    escaped(f, r.b + PW_OLDPW, PW_HISTORY * PW_PWLEN);
  } else {
    uint8_t blanks[PW_HISTORY * PW_PWLEN];
    std::memset(blanks, ' ', sizeof blanks);
    escaped(f, blanks, sizeof blanks);
  }
  if (lab)
    std::fprintf(f, " %16lld", static_cast<long long>(pwget64(&r, PW_LASTLOG)));
  else
    std::fputs(" 0000000000000000", f);
  const uint32_t timeout = pwget32(&r, PW_TIMEOUT);
  if (timeout == kNone || !lab)
    std::fputs("       ", f);
  else
    std::fprintf(f, " %-6d", static_cast<int>(timeout / 86400));
  // An unlabelled database never counts failed logins: its counts (often zero bytes) are written as none
  // accrued and no limit, so that its users are not imported locked by a limit of 0.
  std::fprintf(f, " %-11d", lab ? static_cast<int>(pwget32(&r, PW_STRIKES)) : 0);
  std::fprintf(f, " %-11d", lab ? static_cast<int>(pwget32(&r, PW_FAILS)) : static_cast<int>(kNone));
  // The index as its raw byte; one outside 0 to 5 is written as 0, so that no line end can appear in it.
  const uint8_t idx = r.b[PW_HISTIDX] <= 5 ? r.b[PW_HISTIDX] : 0;
  std::fputc(' ', f);
  std::fputc(idx, f);
  std::fputc('\n', f);
  explicit_bzero(r.b, sizeof r.b);
}

void ctexport(ct_state_t *st, int n, char **words) {
  if (n != 1) {
    std::printf("Usage:  export filename\n");
    return;
  }
  // The file holds every verifier and history: it is made readable by its owner alone, and a symbolic link
  // in its place is refused rather than followed.
  const int fd = open(words[0], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0) {
    if (fd >= 0) close(fd);
    std::printf("Unable to open %s\n", words[0]);
    return;
  }
  st->expfile = fdopen(fd, "w");
  if (st->expfile == nullptr) {
    close(fd);
    std::printf("Unable to open %s\n", words[0]);
    return;
  }
  st->exphdr = 1;
  const hs_rc_t rc = ctwalk(st, 1, ctexprow);
  if (rc == PW_RC_NOTABLE)
    std::printf("Password database not found\n");
  else if (rc != 0)
    std::printf("Internal error\n");
  std::fclose(st->expfile);
  st->expfile = nullptr;
  st->exphdr = 0;
  ctaudit(0, "EXPORT", n, words);
}

void ctimport(ct_state_t *st, int n, char **words) {
  if (ctauthgate(st, CT_GATE_B) == 0) return;
  if (n != 1) {
    std::printf("Usage:  import filename\n");
    return;
  }
  FILE *f = std::fopen(words[0], "re");
  if (f == nullptr) {
    std::printf("Unable to open %s\n", words[0]);
    return;
  }
  const char *env = std::getenv("CREDTOOL_DEFGROUP");
  const std::string defgroup = env != nullptr ? env : "        ";
  pw_db_t *db = st->db;
  const int gdb = pwlayout(db);
  int gfile = 5;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t got;
  int lineno = 0;
  while ((got = getline(&buf, &cap, f)) >= 0) {
    ++lineno;
    std::string s(buf, static_cast<size_t>(got));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (lineno == 1 && s.size() >= 8 && strncasecmp(s.c_str(), "FileType", 8) == 0) {
      gfile = 32;
      if (gdb < 32) {
        std::printf("IMPORT ERROR: %s\n%s %d %s %d\n", "import file is incompatible with password dataset.",
                    "File contains ", 32, "groups per user, dataset contains ", gdb);
        std::fclose(f);
        std::free(buf);
        return;
      }
      continue;
    }
    {
      bool blank = true;
      for (size_t i = 0; i < 8 && i < s.size(); ++i) blank = blank && s[i] == ' ';
      if (s.empty() || blank) continue;
    }
    Line L{s};
    std::string name = L.take(8);
    L.blank();
    uint8_t pw[PW_PWLEN], hist[PW_HISTORY * PW_PWLEN];
    L.decode(pw, PW_PWLEN);
    L.blank();
    const std::string special = L.take(3);
    L.blank();
    std::string addr = L.take(16);
    L.blank();
    const std::string exp = L.take(6);
    L.blank();
    const std::string ptime = L.take(16);
    L.blank();
    const std::string groups = L.take(static_cast<size_t>(8 * gfile));
    L.blank();
    L.decode(hist, sizeof hist);
    L.blank();
    const std::string lastlog = L.take(16);
    L.blank();
    const std::string tmo = L.take(6);
    L.blank();
    const std::string strikes = L.take(11);
    L.blank();
    const std::string fails = L.take(11);
    L.blank();
    const std::string idxs = L.take(1);
    if (!L.ok) {
      std::printf("import: Line %d lacks the proper format.\n", lineno);
      continue;
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (addr[0] == ' ') addr.assign(16, ' ');
    const uint32_t expsecs = daysfield(exp), timeout = daysfield(tmo);
    const uint32_t nstrikes =
        std::isdigit(static_cast<unsigned char>(strikes[0])) ? static_cast<uint32_t>(std::strtoul(strikes.c_str(), nullptr, 10)) : 0;
    const uint32_t nfails = std::isdigit(static_cast<unsigned char>(fails[0]))
                                ? static_cast<uint32_t>(std::strtoul(fails.c_str(), nullptr, 10))
                                : kNone;
    // An index above 5 would point past the history: the ring starts again at 0.
    uint8_t idx = static_cast<uint8_t>(idxs[0]);
    if (idx > 5) idx = 0;
    const hs_rc_t rc = pwadduser(db, name.c_str(), ptime.c_str(), pw, addr.c_str(),
                                 static_cast<uint8_t>(std::atoi(special.c_str())), expsecs, defgroup.c_str(), hist,
                                 st->both, timeout, lastlog.c_str(), nstrikes, &idx, nfails);
    explicit_bzero(pw, sizeof pw);
    explicit_bzero(hist, sizeof hist);
    if (rc != 0) {
      std::printf("import:  failed to add %s\n", name.c_str());
      continue;
    }
    pwsetname(db, name.c_str());
    pw_rec_t r;
    if (pwfind(db) != 0 || db->lastrows == 0) {
      std::printf("import:  failed to add %s\n", name.c_str());
      continue;
    }
    pwunpack(db, db->rbuf, &r);
    const int G = pwlayout(db);
    std::memset(r.b + PW_GROUPS, ' ', static_cast<size_t>(8 * G));
    for (size_t i = 0; i < groups.size() && i < static_cast<size_t>(8 * G) && groups[i] != '\0'; ++i)
      r.b[PW_GROUPS + i] = static_cast<uint8_t>(groups[i]);
    pwpack(db, &r, db->rbuf);
    explicit_bzero(r.b, sizeof r.b);
    if (pwupdate(db) != 0) std::printf("import:  failed to add %s\n", name.c_str());
  }
  const bool readerr = std::ferror(f) != 0;
  std::free(buf);
  if (readerr) std::printf("Error while reading %s\n", words[0]);
  if (std::fclose(f) != 0) std::printf("Error while closing %s\n", words[0]);
  ctaudit(0, "IMPORT", n, words);
}
