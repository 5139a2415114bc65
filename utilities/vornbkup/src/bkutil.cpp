// The shared services of the backup and restore programs: the connect string and the connection, the domain
// lock, the backup file's open and names, the table-name list and the banner.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bk.h"
#include "bkmsg.h"
#include "daio.h"
#include "dapub.h"
#include "hslog.h"
#include "kxql.h"
#include "kxqltok.h"

// Provides the steps around a backup or restore run: connecting to the server, locking the domain
// directory, opening and naming the backup file, and filtering tables by name. bkconnect has
// bkconstr build the connect text, uses it once and wipes it together with the stored password.
// bkdsetlist prepares an upper-case name list whose entries bkinlist later marks as seen. Most
// failures print a numbered message and return a status, but bkmissarg ends the process.
void bkwipe(std::string *text) {
  // volatile keeps the compiler from dropping writes to memory that is not read again before it is
  // released.
  volatile char *p = text->data();
  for (size_t i = 0; i < text->size(); i++) p[i] = 0;
  text->clear();
  text->shrink_to_fit();
}

namespace {

// key=<q>value<q> with the quote character the value lacks.
bool quoted(std::string *out, const char *key, const std::string &value) {
  // There is no escaping, so the value decides the quote: O'Neil is written as user="O'Neil" and a
  // plain value gets single quotes. A value with both kinds is refused before anything is
  // appended.
  const bool single = value.find('\'') != std::string::npos, dbl = value.find('"') != std::string::npos;
  if (single && dbl) return false;
  const char q = single ? '"' : '\'';
  *out += key;
  *out += '=';
  *out += q;
  *out += value;
  *out += q;
  *out += ' ';
  return true;
}

}  // namespace

hs_rc_t bkconstr(const bk_domargs_t &a, int32_t encoding, const char *locale, bool create_ok, std::string *out,
                 std::string *shown) {
  out->clear();
  std::string noshow;
  // The && chain stops at the first value that cannot be quoted, and ok then holds back the later
  // optional values.
  bool ok = quoted(out, "dbq", a.domain) && quoted(out, "host", a.host) && quoted(out, "serv", a.service);
  *out += "ACLSPECIAL=YES ";
  if (ok && !a.user.empty()) ok = quoted(out, "user", a.user);
  // pwat and pwend bracket the password part, so the text for messages is the connect string with
  // that range left out. Without a password the two are equal and nothing is cut.
  const size_t pwat = out->size();
  if (ok && !a.password.empty()) ok = quoted(out, "passwd", a.password);
  const size_t pwend = out->size();
  if (ok && !a.group.empty()) ok = quoted(out, "group", a.group);
  char enc[32];
  std::snprintf(enc, sizeof enc, "encoding=%d ", static_cast<int>(encoding));
  *out += enc;
  if (ok && encoding != -1 && locale != nullptr) {
    // The length is capped at 32, so a locale field that is filled without a terminator is not
    // read past its end.
    std::string loc(locale, strnlen(locale, 32));
    ok = quoted(out, "locale", loc);
  }
  if (ok && !a.projdir.empty()) ok = quoted(out, "projdir", "/" + a.projdir);
  if (create_ok) *out += "create=YES ";
  *out += "DELREC=YES ";
  if (shown != nullptr && ok) {
    *shown = out->substr(0, pwat) + out->substr(pwend);
  }
  // The partial text may already hold the password, so it is wiped and not just cleared.
  if (!ok) {
    bkwipe(out);
    return BK_RC_QUOTE;
  }
  return 0;
}

hs_rc_t bkconnect(bk_domargs_t *a, int32_t encoding, const char *locale, bool create_ok, kxqlcontok **conn) {
  std::string text, shown;
  hs_rc_t rc = bkconstr(*a, encoding, locale, create_ok, &text, &shown);
  if (rc == 0) rc = kxqlconnect(text.c_str(), conn);
  // Both copies go whether or not the connection succeeded, so a second call with the same
  // arguments would connect without a password.
  bkwipe(&text);
  bkwipe(&a->password);
  if (rc != 0) {
    // shown stays empty when bkconstr refused a value, and the message then gives the reason
    // instead of the connect text.
    if (shown.empty()) shown = "a connect value holds both quote characters";
    bkerror(9, rc, shown.c_str());
    return rc;
  }
  return 0;
}

// The domain's physical directory: the connection's answer when it is a path; otherwise the server path of the
// connection's library ("host:number" and the path), the directory as the server, on this machine, names it.
std::string bkdomaindir(kxqlcontok_t *conn) {
  const char *dbq = nullptr;
  const int32_t n = kxqlgetdbq(conn, &dbq);
  // The answer is copied by its length and not by a terminator. Anything that does not start with
  // a slash is not taken as a directory.
  if (n > 0 && dbq != nullptr && dbq[0] == '/') return std::string(dbq, static_cast<size_t>(n));
  const sqp_conn_t &c = conn->conn;
  if (c.libpath == nullptr || c.libpathlen <= 0) return std::string();
  const std::string lp(c.libpath, static_cast<size_t>(c.libpathlen));
  const size_t slash = lp.find('/');
  return slash == std::string::npos ? std::string() : lp.substr(slash);
}

hs_rc_t bklock(const std::string &path, int *fd) {
  std::string name = path;
  if (name.empty() || name.back() != '/') name += '/';
  const std::string dir = name;
  name += ".backup_lock";
  // The lock is the flock on the open descriptor, not the file's existence, so a file left by an
  // earlier run does no harm. O_NOFOLLOW refuses a symbolic link in its place.
  const int f = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  // LOCK_NB makes a second program fail at once instead of waiting. An open that fails gives the
  // same in-use status.
  if (f < 0 || flock(f, LOCK_EX | LOCK_NB) != 0) {
    const hs_rc_t rc = hs_rc(0x80000230);
    if (f >= 0) close(f);
    bkerror(10, rc, dir.c_str(), ".backup_lock");
    return rc;
  }
  *fd = f;
  return 0;
}

// A negative descriptor is ignored, so the call is harmless when no lock was obtained. The lock
// file itself stays in the directory.
void bkunlock(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

hs_rc_t bkopenfile(const std::string &name, const std::string &dir, int32_t fibfact, bool create, bk_file_t *f) {
  da_fdparm_t req;
  hs_rc_t rc = daparsepathl(static_cast<int>(dir.size()), dir.c_str(), false, &req.paths);
  if (rc < 0) {
    bkerror(11, rc, dir.c_str());
    return rc;
  }
  req.name = name;
  req.flags = create ? (DAF_CREATE | DAF_COMPONENT | DAF_RDWR) : (DAF_RDWR | DAF_COMPONENT);
  // The factor travels in the flag bits from bit 12 up, for new files only: 3 adds 0x3000.
  if (create && fibfact > 0) req.flags |= static_cast<uint32_t>(fibfact) << 12;
  req.fmode = 0660;
  req.blkoff = -1;
  mdf_encparms enc;
  da_fd_t *fd = nullptr;
  rc = dafdopn(&req, &enc, &fd);
  // The parsed path is released before the status is tested, so both outcomes free it.
  dafrpathl(&req.paths);
  if (rc < 0) {
    bkerror(13, rc, static_cast<int>(name.size()), name.c_str());
    return rc;
  }
  f->fd = fd;
  return 0;
}

void bkclosefile(bk_file_t *f, bool remove) {
  if (f->fd == nullptr) return;
  // The deletion goes through the open descriptor's own operations and so must come before the
  // close. Clearing f->fd afterwards makes a second call do nothing.
  if (remove) (void)f->fd->ops.del(f->fd, -1);
  (void)dafdclo(f->fd);
  f->fd = nullptr;
}

// "/bk/sales" at 2026-12-31 04:05:06 gives the directory /bk, the name sales_BK__20261231_040506
// and the path /bk/sales_TC__20261231_040506. A path without a slash uses the directory ".".
void bknames(const std::string &path, double datetime, std::string *dir, std::string *bkname, std::string *tocpath) {
  const size_t cut = path.rfind('/');
  std::string base;
  if (cut == std::string::npos) {
    *dir = ".";
    base = path;
  } else {
    *dir = cut == 0 ? "/" : path.substr(0, cut);
    base = path.substr(cut + 1);
  }
  struct tm tm;
  bkdate(datetime, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  *bkname = base + "_BK_" + stamp;
  *tocpath = (*dir == "/" ? std::string() : *dir) + "/" + base + "_TC_" + stamp;
}

hs_rc_t bkdsetlist(const std::vector<std::string> &names, std::vector<bk_dsent_t> *list) {
  list->clear();
  for (const std::string &n : names) {
    // Checked before the copy, as the name field holds 32 characters.
    if (n.size() > 32 || n.empty()) {
      bkerror(12, -1, n.c_str());
      return hs_rc(0x80000220);
    }
    bk_dsent_t e;
    e.namelen = static_cast<int16_t>(n.size());
    std::memset(e.name, ' ', sizeof e.name);
    for (size_t i = 0; i < n.size(); i++) e.name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[i])));
    bool dup = false;
    // Names are compared after upper-casing, so "sales" and "SALES" make one entry. The blank
    // padding allows all 32 bytes to be compared.
    for (const bk_dsent_t &o : *list) dup = dup || (o.namelen == e.namelen && std::memcmp(o.name, e.name, 32) == 0);
    if (!dup) list->push_back(e);
  }
  return 0;
}

bool bkinlist(std::vector<bk_dsent_t> *list, const char *name, int len, bool v6) {
  for (bk_dsent_t &e : *list) {
    if (e.namelen != len) continue;
    bool same = true;
    for (int i = 0; i < len && same; i++)
      same = e.name[i] == static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    if (!same) continue;
    // Either mark keeps bktables from reporting the name as not found; v6 records that the table
    // was there but of the other level.
    if (v6)
      e.v6 = true;
    else
      e.found = true;
    return true;
  }
  return false;
}

// Expects exactly mm/dd/yyyy:hh:mm:ss and gives seconds from 1960-01-01: 12/31/2026:04:05:06
// becomes 24471 days and 14706 seconds, 2114309106 in all. On false, *datetime is untouched.
bool bkparsedate(const char *text, double *datetime) {
  if (std::strlen(text) != 19 || text[2] != '/' || text[5] != '/' || text[10] != ':' || text[13] != ':' ||
      text[16] != ':')
    return false;
  auto num = [&](int at, int n, int *v) {
    *v = 0;
    for (int i = at; i < at + n; i++) {
      // Checks each character, so signs and blanks are refused, which atoi would let through.
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      *v = *v * 10 + (text[i] - '0');
    }
    return true;
  };
  int mo, d, y, h, mi, s;
  if (!num(0, 2, &mo) || !num(3, 2, &d) || !num(6, 4, &y) || !num(11, 2, &h) || !num(14, 2, &mi) || !num(17, 2, &s))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1970 || h > 23 || mi > 59 || s > 59) return false;
  // Days from 1960-01-01 by the Gregorian calendar.
  auto days = [](int yy, int mm, int dd) {
    // January and February count with the year before, so a year starts in March and a leap day is
    // its last day. For 2026-12-31 era is 5, yoe 26, doy 305 and doe 9801, which gives 20818 days
    // from 1970; the 3653 days from 1960 to 1970 are added below.
    yy -= mm <= 2;
    const int era = yy / 400, yoe = yy - era * 400;
    const int doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<int64_t>(era) * 146097 + doe - 719468;  // days from 1970-01-01
  };
  *datetime = static_cast<double>(days(y, mo, d) + 3653) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
  return true;
}

void bkbanner(const char *title) {
  hsbanner(title);
  if (std::getenv("MSGPATH") == nullptr) {
    std::fputs("\nWARNING:  MSGPATH environment variable is not set which will result\n", stdout);
    std::fputs("          in no error text for VORN error messages.  Refer to the\n", stdout);
    std::fputs("          VORN Install Documentation for information on setting MSGPATH.\n\n", stdout);
  }
  std::fflush(stdout);
}

// Does not return: bkparse relies on the exit when it reads the next argument right after this
// call.
void bkmissarg(const char *option) {
  std::printf("Missing argument value for option %s\n", option);
  bkusage();
  std::fflush(stdout);
  std::exit(1);
}
