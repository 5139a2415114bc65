// Audit records: builds the method, WHERE and SQL audit texts, each as one length-prefixed record of at most
// PIPE_BUF bytes written with one write, and the readable "AUDIT:" log lines.
#include "hpaudit.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "acstore.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpsql.h"
#include "hslog.h"
#include "hsopt.h"
#include "hsutil.h"

namespace {

std::atomic<int32_t> g_sqllen{HP_AUD_SQLLEN};
std::atomic<int32_t> g_whlen{HP_AUD_WHLEN};
std::atomic<int32_t> g_sqlon{0};

// One record under construction: the 2-byte length, then the text. One byte stays free for the final
// newline, so a record that had to be cut still ends as a whole line.
struct audrec_t {
  char buf[HP_AUD_RECMAX];
  int32_t used = 2;
  bool cut = false;

  int32_t room() const { return HP_AUD_RECMAX - 1 - used; }

  void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf + used, static_cast<size_t>(room()) + 1, format, ap);
    va_end(ap);
    if (n < 0) {
      cut = true;
      return;
    }
    if (n > room()) {
      cut = true;
      n = room();
    }
    used += n;
  }

  // "%d " and the text (its first `limit` bytes), cut further to what the record holds; control
  // characters are written as blanks, so a text can never end the record's line early or forge another.
  void addtext(const char *text, size_t length, int32_t limit) {
    int32_t n = length > static_cast<size_t>(limit) ? limit : static_cast<int32_t>(length);
    char digits[16];
    int32_t d = std::snprintf(digits, sizeof digits, "%d ", n);
    if (d + n > room()) {
      // A shorter text never needs more digits, so one step makes it fit.
      cut = true;
      n = room() - d;
      if (n < 0) n = 0;
    }
    add("%d ", n);
    for (int32_t i = 0; i < n && room() > 0; i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      buf[used++] = (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
  }

  // Ends the text with its newline and stores the length in front; the byte count to write.
  size_t finish() {
    buf[used++] = '\n';
    uint16_t len = static_cast<uint16_t>(used - 2);
    std::memcpy(buf, &len, 2);
    return static_cast<size_t>(used);
  }
};

// One write of the whole record (EINTR repeats it: nothing was written then); 0, or -1 with errno.
int audwrite(int fd, const char *buf, size_t n) {
  for (;;) {
    ssize_t w = write(fd, buf, n);
    if (w == static_cast<ssize_t>(n)) return 0;
    if (w < 0 && errno == EINTR) continue;
    if (w >= 0) errno = EIO;
    return -1;
  }
}

// A name field of up to 8 characters with trailing blanks (and NULs) removed.
void trimname(char out[9], const char *p, int width = 8) {
  int n = 0;
  for (int i = 0; i < width && p[i] != '\0'; i++) out[n++] = p[i];
  while (n > 0 && out[n - 1] == ' ') n--;
  out[n] = '\0';
}

// User and group names of a token; "_NONE_" for a group of blanks, both "_NONE_" for a token of zero bytes
// or one that does not decode.
void toknames(const char *token, char user[9], char group[9]) {
  static const char zero[HP_TOKLEN] = {};
  hp_usertok_t tok;
  std::memcpy(tok.b, token, HP_TOKLEN);
  char u[8], g[8];
  if (std::memcmp(token, zero, HP_TOKLEN) == 0 || hptokdec(&tok, u) != 0 || hptokuser(&tok, g) != 0) {
    std::strcpy(user, "_NONE_");
    std::strcpy(group, "_NONE_");
    return;
  }
  trimname(user, u);
  trimname(group, g);
  if (user[0] == '\0') std::strcpy(user, "_NONE_");
  if (group[0] == '\0') std::strcpy(group, "_NONE_");
}

const char *accessword(int32_t kind) {
  if (kind & HP_AUD_READ) return "READ";
  if (kind & HP_AUD_WRITE) return "WRITE";
  if (kind & HP_AUD_ALTER) return "ALTER";
  if (kind & HP_AUD_CONTROL) return "CONTROL";
  return "********";
}
int32_t accessbit(int32_t kind) {
  for (int32_t b : {HP_AUD_READ, HP_AUD_WRITE, HP_AUD_ALTER, HP_AUD_CONTROL})
    if (kind & b) return b;
  return 0;
}

const char *modeA(uint32_t f) {
  static const char *const w[] = {"INPUT", "OUTPUT", "UPDATE", "UTILITY", "APPEND"};
  for (int i = 0; i < 5; i++)
    if (f & (1u << i)) return w[i];
  return "********";
}
const char *modeB(uint32_t f) {
  static const char *const w[] = {"INPUT", "OUTPUT", "OUTNOREP", "UPDATE", "UPDTNEW", "UPDTOLD"};
  for (int i = 0; i < 6; i++)
    if (f & (1u << i)) return w[i];
  return "********";
}

// Action and access mode of an audited method id; false for any other id.
bool methwords(int32_t mid, uint32_t flags, const char **action, const char **mode) {
  switch (mid) {
    case 0: *action = "ASSIGN"; *mode = "ACCESS"; return true;
    case 6: *action = "DELETE"; *mode = "UTILITY"; return true;
    case 7: *action = "RENAME"; *mode = "UTILITY"; return true;
    case 8: case 118: *action = "OPEN"; *mode = modeA(flags); return true;
    case 25: *action = "REOPEN"; *mode = modeA(flags); return true;
    case 50: *action = "REPAIR"; *mode = "UTILITY"; return true;
    case 51: *action = "OPEN"; *mode = modeB(flags); return true;
    case 52: *action = "REOPEN"; *mode = modeB(flags); return true;
    case 94: *action = "UNDOCL"; *mode = modeA(flags); return true;
    case 95: *action = "ADDCL"; *mode = modeA(flags); return true;
    case 97: *action = "TRUNC"; *mode = modeA(flags); return true;
    case 100: *action = "CREATE"; *mode = modeA(flags); return true;
    case 103: *action = "ADDCON"; *mode = modeA(flags); return true;
    case 104: *action = "DELCON"; *mode = modeA(flags); return true;
    case 116: *action = "DELCL"; *mode = modeA(flags); return true;
    case 119: *action = "REPCL"; *mode = modeA(flags); return true;
    case 120: *action = "FIXMEM"; *mode = modeA(flags); return true;
    default: return false;
  }
}

// The libref up to its first blank (at most 8 characters).
int librefLen(const hp_yhehdl_t *lib) {
  int n = 0;
  while (n < 8 && lib->libref[n] != ' ' && lib->libref[n] != '\0') n++;
  return n;
}

// The library path, at most HP_AUD_PATHMAX characters, NUL-terminated.
int32_t libpath(const hp_yhehdl_t *lib, char out[HP_AUD_PATHMAX + 1]) {
  int32_t n = lib->metapath == nullptr ? 0 : lib->metapathlen;
  if (n < 0) n = 0;
  if (n > HP_AUD_PATHMAX) n = HP_AUD_PATHMAX;
  if (n > 0) std::memcpy(out, lib->metapath, static_cast<size_t>(n));
  out[n] = '\0';
  return n;
}

int32_t optlen(HPDGCB *gcb, const char *name, int32_t dflt) {
  const hs_opttab_t *tab = gcb != nullptr && gcb->opttab != nullptr ? static_cast<const hs_opttab_t *>(gcb->opttab)
                                                                    : hsopttab();
  int32_t v = 0, len = 0;
  if (tab == nullptr || hsoptget(tab, name, &v, &len) != 0) return dflt;
  if (v < 0) return dflt;
  return v > HP_AUD_LENMAX ? HP_AUD_LENMAX : v;
}

void cutlog(const audrec_t &r, int line) {
  if (r.cut) hslog("Assertion failed: %s/%d\n", "hpaudit", line);
}

}  // namespace

void hpaudinit(HPDGCB *gcb) {
  if (gcb->sqlauditpipe > 0) {
    g_sqllen = optlen(gcb, "SQLAUDLEN", HP_AUD_SQLLEN);
    g_sqlon = 1;
  }
  if (gcb->auditpipe > 0) g_whlen = optlen(gcb, "WHAUDLEN", HP_AUD_WHLEN);
}

void hpaudit(hp_yhehdl_t *lib, const char *reskey, const hp_usertok_t *user, const char owner[28], int32_t mid,
             uint32_t openflags, int32_t aclstatus, int32_t reqkind, int32_t granted) {
  const char *action = nullptr, *mode = nullptr;
  if (!methwords(mid, openflags, &action, &mode)) {
    hslog("BUGCHECK: Called hpaudit with MID=%d\n", mid);
    return;
  }
  HPDGCB *gcb = lib->gcb;
  char uname[9], ugroup[9], oname[9], ogroup[9];
  toknames(user->b, uname, ugroup);
  toknames(owner, oname, ogroup);
  char member[AC_NAMEMAX + 1], memtype[8], mtype[9];
  int32_t mlen = 0;
  acunpkres(reskey, member, &mlen, memtype);
  member[mlen] = '\0';
  trimname(mtype, memtype);
  char acl = aclstatus == 0 ? 'Y' : 'N';
  char path[HP_AUD_PATHMAX + 1];
  int32_t plen = libpath(lib, path);
  const char *req = accessword(reqkind);
  int32_t bit = accessbit(reqkind);
  const char *grant = bit != 0 && (granted & bit) ? req : "NONE";

  if (mid == 8 || mid == 118)
    hslog("AUDIT: Lib=%s Res=%s.%s Owner=(%s.%s) User=%s Access=(%s.%s) Perms=(%s.%s) ACL=%c Dynlock=%c\n", path,
          member, mtype, oname, ogroup, uname, action, mode, req, grant, acl,
          (openflags & HP_AUD_DYNLOCK) ? 'Y' : 'N');
  else
    hslog("AUDIT: Lib=%s Res=%s.%s Owner=(%s.%s) User=%s Access=(%s.%s) Perms=(%s.%s) ACL=%c\n", path, member,
          mtype, oname, ogroup, uname, action, mode, req, grant, acl);
  if (gcb == nullptr || gcb->auditpipe <= 0) return;

  int whereaudit = gcb->whereaudit != 0;
  audrec_t r;
  r.add("_AUD_ %d %d %.0f %s ", 2, whereaudit ? 5 : 4, hsdatetime(), uname);
  r.add("%s %s %s %s %s %s %s %s %c ", member, mtype, oname, ogroup, action, mode, req, grant, acl);
  r.add("%.*s ", librefLen(lib), lib->libref);
  r.add("%d %.*s", plen, static_cast<int>(plen), path);
  if (whereaudit) r.add(" %d _NONE_", 6);
  cutlog(r, __LINE__);
  size_t n = r.finish();
  if (audwrite(gcb->auditpipe, r.buf, n) != 0)
    hslog("WRITE TO AUDIT LOG FAILED: fileno=%d errno=%d\n", gcb->auditpipe, errno);
}

void hpaudwh(hp_yoehdl_t *table, const char *wheretext) {
  HPDGCB *gcb = table->gcb;
  if (gcb == nullptr || gcb->whereaudit == 0 || gcb->auditpipe <= 0) return;
  if (wheretext == nullptr) wheretext = "";
  hslog("AUDIT: WHERE %s\n", wheretext);
  hp_yhehdl_t *lib = table->lib;
  char uname[9], ugroup[9], oname[9], ogroup[9];
  toknames(gcb->token, uname, ugroup);
  toknames(table->owner, oname, ogroup);
  int32_t nlen = table->namelen < 0 ? 0 : (table->namelen > 32 ? 32 : table->namelen);
  char mtype[9];
  trimname(mtype, table->memtype);
  char path[HP_AUD_PATHMAX + 1];
  int32_t plen = lib != nullptr ? libpath(lib, path) : (path[0] = '\0', 0);

  audrec_t r;
  r.add("_AUD_ %d %d %.0f %s ", 2, 5, hsdatetime(), uname);
  r.add("%.*s %s %s %s %s %s %s %s %c ", static_cast<int>(nlen), table->name, mtype, oname, ogroup, "WHERE", "UTILITY",
        "READ", "READ", table->aclstatus == 0 ? 'Y' : 'N');
  if (lib != nullptr)
    r.add("%.*s ", librefLen(lib), lib->libref);
  else
    r.add(" ");
  r.add("%d %.*s ", plen, static_cast<int>(plen), path);
  r.addtext(wheretext, std::strlen(wheretext), g_whlen.load());
  cutlog(r, __LINE__);
  size_t n = r.finish();
  if (audwrite(gcb->auditpipe, r.buf, n) != 0)
    hslog("WRITE TO AUDIT LOG FAILED: fileno=%d errno=%d\n", gcb->auditpipe, errno);
}

void hpaudsql(hp_sqlconn_t *conn, const char *text) {
  if (g_sqlon.load() == 0 || conn->kind <= 0 || conn->gcb == nullptr || conn->gcb->sqlauditpipe <= 0) return;
  if (text == nullptr) text = "";
  int64_t elapsed = static_cast<int64_t>(std::time(nullptr)) - conn->starttime;
  if (elapsed == 0) elapsed = 1;
  char uname[9], ugroup[9];
  toknames(conn->token, uname, ugroup);

  // Each record is built on the caller's stack and leaves in one write, so no lock is needed.
  audrec_t r;
  r.add("_AUD_ %d %d ", 1, 2);
  r.add("%.0f %.0f %.0f %s %s %d ", static_cast<double>(conn->count), hsdatetime(), static_cast<double>(elapsed), uname,
        ugroup, conn->kind);
  r.add(" %8.8s", conn->name);
  r.add(" ");
  r.addtext(text, std::strlen(text), g_sqllen.load());
  cutlog(r, __LINE__);
  size_t n = r.finish();
  if (audwrite(conn->gcb->sqlauditpipe, r.buf, n) != 0) hslog("WRITE TO SQL AUDIT LOG FAILED: socket error\n");
}
