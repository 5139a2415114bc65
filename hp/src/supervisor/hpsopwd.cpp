// Operator request 'Y': a VORNCMD line handled as a password-database command for an operator with
// ACL-special rights. The line is split into words, the command found in `hpspwd_cmdtab` and run under the
// supervisor's command lock and, since login threads use the same database handle, under the control-block
// lock too; listings collect their records there and send them once the database is released. The line
// carries passwords: it is never logged or traced, and every copy of it is wiped after the command.
#include "hpsopwd.h"

#include <sys/random.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "byorder.h"
#include "dabuf.h"
#include "daiocb.h"
#include "dapub.h"
#include "dariom.h"
#include "hsbodyrd.h"
#include "hslog.h"
#include "hssock.h"
#include "pwvalid.h"

namespace {

// The largest value that stays positive once cast to int32_t, as the record replies do. It stands
// for no limit in expiry seconds, time-out seconds and allowed login failures alike.
constexpr uint32_t kNoLimit = 2147483647u;
constexpr char kRule[] = "Password Validation Error: The new password must";
constexpr size_t kWordCut = 64;  // quoted words in answers are cut here

// Appends printf-style text to an answer.
__attribute__((format(printf, 2, 3))) void say(std::string *out, const char *format, ...) {
  // vsnprintf returns the length the whole text needs, not what fitted. A text of 600 characters
  // therefore appends 511, the buffer less its NUL, and a formatting error (n below 0) appends
  // nothing.
  char small[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n > 0) out->append(small, static_cast<size_t>(n) < sizeof small ? static_cast<size_t>(n) : sizeof small - 1);
}

// A word as answers quote it: at most kWordCut characters.
std::string W(const char *w) { return std::string(w, strnlen(w, kWordCut)); }

// The database behind the table handle that the handlers receive. A null store gives a null
// database, which `lookup`, `groupdefined` and `hpspwd_scan` turn into their own failure results.
pw_db_t *dbof(ac_tbl_t *store) { return store != nullptr ? static_cast<pw_db_t *>(store->owner) : nullptr; }

// Users and groups share one table and one name space. A group is recognised solely by the marker
// filling the 16 bytes of its address field, so whatever writes a user's address must be unable to
// produce that marker.
bool isgroup(const pw_rec_t &r) { return std::memcmp(r.b + PW_IPADDR, PW_GROUPMARK, 16) == 0; }

// A blank-padded field without its padding (and without NULs).
std::string trimmed(const uint8_t *p, int n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
}

// The answer to a failed rule check.
void ruletext(hs_rc_t rc, const hpspwd_call_t *call, std::string *ans) {
  // The status is signed while the labels are unsigned constants with the top bit set, hence the
  // cast. The default branch prints the status in its signed decimal form.
  switch (static_cast<uint32_t>(rc)) {
    case 0x80000013:
      // A versioned table is described as remembering six passwords, the old unversioned one as
      // remembering just the last.
      if (call->versioned != 0) {
        say(ans, "%s be different than the last %i passwords\n", kRule, 6);
      } else {
        say(ans, "%s be different than the last password.\n", kRule);
      }
      break;
    case 0x80000016:
      say(ans, "%s contain at least 1 numeric character\n", kRule);
      break;
    case 0x80000017:
      say(ans, "%s contain %i - %i characters\n", kRule, 6, 8);
      break;
    case 0x80000018:
      say(ans, "%s contain at least 1 alphabetic character (i.e., A-Z, a-z)\n", kRule);
      break;
    case 0x80000019:
      say(ans, "%s not contain the userid\n", kRule);
      break;
    default:
      say(ans, "Password Validation Failed: Unknown error %d\n", rc);
  }
}

// A password the record cannot hold whole (the record keeps 8 characters) is refused with the length rule,
// rather than stored shortened so that what the operator typed would never log in.
bool toolong(const char *pw, const hpspwd_call_t *call, std::string *ans) {
  if (std::strlen(pw) <= 8) return false;
  ruletext(PW_RC_LENGTH, call, ans);
  return true;
}

// The working record of a user: 0 with the unpacked record, else the answer written and its status.
hs_rc_t lookup(pw_db_t *db, const char *user, pw_rec_t *rec, std::string *ans) {
  // A null database is answered here, before the name is set. `rec` is written only once a row has
  // been found, so on the earlier failures it holds nothing usable.
  if (db == nullptr) {
    say(ans, "Password database not found\n");
    return PW_RC_NOTABLE;
  }
  // A longer name would be cut to another user's.
  if (std::strlen(user) > 8) {
    say(ans, "User %s not found in password database\n", W(user).c_str());
    return PW_RC_NOUSER;
  }
  // The name goes into the database's working record, which `pwfind` searches by. It stays there
  // afterwards, and `rewrite` depends on it to hit the same row.
  pwsetname(db, user);
  const hs_rc_t rc = pwfind(db);
  if (rc != 0) {
    say(ans, rc == PW_RC_NOTABLE ? "Password database not found\n" : "Password database internal error\n");
    return rc;
  }
  // Finding no row is not an error of `pwfind`: it returns 0, and the row count tells a missing
  // user from a hit.
  if (db->lastrows == 0) {
    say(ans, "User %s not found in password database\n", user);
    return PW_RC_NOUSER;
  }
  pwunpack(db, db->rbuf, rec);
  // A group name is refused although its row was found, so the user commands built on this lookup
  // cannot alter or delete a group record. The record is already unpacked by then.
  if (isgroup(*rec)) {
    say(ans, "Invalid user name. %s is a group name, not a user name\n", user);
    return PW_RC_NOUSER;
  }
  return 0;
}

// Writes a changed record back over the row of the working record's name.
hs_rc_t rewrite(pw_db_t *db, const pw_rec_t &rec) {
  // The packed row replaces what `pwfind` left in the row buffer, and the update goes by the
  // working record's name. No other `pwsetname` or `groupdefined` may come between the lookup and
  // this call, or the wrong row would be overwritten.
  pwpack(db, &rec, db->rbuf);
  return pwupdate(db);
}

// Whether the name (at most 8 characters) is a group record of the table.
bool groupdefined(pw_db_t *db, const char *name) {
  // A failed search counts as not defined, so callers refuse the name rather than store an
  // unchecked one. The call also leaves the working record set to `name`, which matters to a
  // caller that has looked up a user before.
  if (db == nullptr || std::strlen(name) > 8) return false;
  pwsetname(db, name);
  if (pwfind(db) != 0 || db->lastrows == 0) return false;
  pw_rec_t r;
  pwunpack(db, db->rbuf, &r);
  const bool g = isgroup(r);
  explicit_bzero(&r, sizeof r);
  return g;
}

// A decimal without anything after it: 1 with the value.
bool decimal(const char *s, long long *v) {
  // strtoll reports overflow through errno alone, so errno is cleared first. "12x" is refused
  // because the scan stops at the x, and "abc" because it stops at once. A sign is accepted: "-5"
  // succeeds with -5, so callers check the range themselves.
  if (*s == '\0') return false;
  char *end = nullptr;
  errno = 0;
  *v = std::strtoll(s, &end, 10);
  return errno == 0 && *end == '\0';
}

// Days to seconds, held within kNoLimit. 24855 days give 2147472000, which still fits; 24856 would
// give 2147558400, past the limit, so from there on the result is kNoLimit. Callers pass positive
// days, since a negative count would wrap in the unsigned cast.
uint32_t dayssecs(long long days) { return days >= 24856 ? kNoLimit : static_cast<uint32_t>(days * 86400); }

// Checks an exact argument count. `argc` leaves out the command word, so the arguments are argv[1]
// to argv[argc]. `format` must hold exactly one %d, which receives the count.
bool countok(int argc, int want, const char *format, std::string *ans) {
  if (argc == want) return true;
  say(ans, format, argc);
  return false;
}
// The status the handlers return for a wrong number of arguments.
constexpr hs_rc_t kBadCount = hs_rc(0x8000001b);

// The big-endian fields of a record reply after its header.
struct Rec {
  // The fields gathered so far. Their order is the wire format, since nothing in the reply names a
  // field.
  std::string b;
  // Appends four bytes, most significant first, whatever the byte order of the host.
  void i32(int32_t v) {
    uint8_t x[4];
    hpsput32(x, v);
    b.append(reinterpret_cast<char *>(x), 4);
  }
  // A length followed by that many bytes, without a NUL. An empty text is just a zero length, so
  // it looks the same as `i32(0)`.
  void text(const std::string &t) {
    i32(static_cast<int32_t>(t.size()));
    b += t;
  }
  // The reply: the header in host order, then the fields.
  std::string reply(int32_t kind) const {
    // Twenty header bytes: the kind, the total length with the header included, "RPLY" and two
    // zero words. A text reply of "Hi" has a body of 4 + 3 + 4 + 4 = 15 bytes, so its total is 35.
    std::string r(20, '\0');
    const int32_t total = static_cast<int32_t>(20 + b.size()), zero = 0;
    std::memcpy(r.data(), &kind, 4);
    std::memcpy(r.data() + 4, &total, 4);
    std::memcpy(r.data() + 8, "RPLY", 4);
    std::memcpy(r.data() + 12, &zero, 4);
    std::memcpy(r.data() + 16, &zero, 4);
    return r + b;
  }
};

// The text reply: the text with its NUL (nothing for an empty one) and the two listing flags.
std::string textreply(const std::string &t, int32_t list, int32_t groups) {
  Rec r;
  // The count includes the NUL that is sent with the text. An empty text sends neither, which
  // leaves three zero-valued or flag words and a total length of 32.
  if (t.empty()) {
    r.i32(0);
  } else {
    r.i32(static_cast<int32_t>(t.size() + 1));
    r.b += t;
    r.b.push_back('\0');
  }
  r.i32(list);
  r.i32(groups);
  return r.reply(HPSO_PWDTEXT);
}

// The local time as ctime_r prints it, without its closing newline. A time it cannot express
// yields an empty text. The buffer exceeds the 26 bytes that ctime_r needs.
std::string datetext(int64_t t) {
  const time_t v = static_cast<time_t>(t);
  char buf[64] = {};
  if (ctime_r(&v, buf) == nullptr) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Sets one of the special byte's fields, the days fields, the failures or the address of a user.
using changefn_t = bool (*)(pw_rec_t *rec, long long v, const char *word);

// The common path of the single-field commands: look the user up, let `fn` alter the unpacked
// record, write the whole record back. `fn` is a plain function pointer, so its lambdas capture
// nothing and get their value through `v` or `word`. `ok` must hold one %s for the user name,
// while `failed` is printed as it stands.
hs_rc_t change(ac_tbl_t *store, const char *user, long long v, const char *word, changefn_t fn, const char *ok,
               const char *failed, std::string *ans) {
  pw_db_t *db = dbof(store);
  pw_rec_t rec;
  hs_rc_t rc = lookup(db, user, &rec, ans);
  if (rc != 0) return rc;
  fn(&rec, v, word);
  rc = rewrite(db, rec);
  // The unpacked record contains the user's password field, so the stack copy is wiped whether or
  // not the write succeeded.
  explicit_bzero(&rec, sizeof rec);
  if (rc == 0) {
    say(ans, ok, user);
  } else {
    say(ans, "%s", failed);
  }
  return rc;
}

// The state of one table scan, passed through the sort's untyped argument to whichever delivery
// callback runs. It owns the cursor and its buffer, which `scanrows` creates on its first call and
// `scanfull` does not need.
struct Scan {
  pw_db_t *db;
  hpspwd_recfn_t fn;
  hpspwd_call_t *call;
  int32_t rowlen;
  da_iocb_t *cb = nullptr;
  da_iovec_t *blk = nullptr;
  hs_rc_t rc = 0;
  // Runs on every way out of `hpspwd_scan`, including a scan stopped by an error. The cursor goes
  // before the buffer that was attached to it.
  ~Scan() {
    if (cb != nullptr) DAFREEIOCB(cb);
    if (blk != nullptr) daxfree(blk);
  }
  // Unpacks one stored row, hands it to the record callback with the end flag 0 and wipes the
  // copy. A nonzero status from the callback ends the scan in both delivery paths.
  hs_rc_t row(const uint8_t *r) {
    pw_rec_t rec;
    pwunpack(db, r, &rec);
    const hs_rc_t s = fn(db, &rec, 0, call);
    explicit_bzero(&rec, sizeof rec);
    return s;
  }
};

// Row numbers in order (a tag sort): each row read through a cursor.
hs_rc_t scanrows(const int64_t *rows, int32_t count, void *arg) {
  auto *s = static_cast<Scan *>(arg);
  hs_rc_t rc = 0;
  // The sort may deliver its row numbers in several batches, so the cursor and a one-row buffer
  // are set up once and then reused. A failed setup clears the pointer concerned, so that the
  // destructor does not free it.
  if (s->cb == nullptr) {
    if ((rc = DAGETIOCB(s->db->fid, DA_IOF_ROWPOS, &s->cb)) != 0) {
      s->cb = nullptr;
      return rc;
    }
    int32_t size = 0;
    if ((rc = dabufvec(s->rowlen, 1, 1, 1, &s->blk, &size)) != 0) {
      s->blk = nullptr;
      return rc;
    }
    if ((rc = DASETBUF(s->cb, s->blk, size)) != 0) return rc;
  }
  for (int32_t i = 0; i < count; ++i) {
    // The count and position are reset before each read, so the values left by the previous row
    // cannot pass for a new one.
    s->blk[0].count = 0;
    s->blk[0].pos = -1;
    if ((rc = DASETLOC(s->cb, rows[i])) != 0) return rc;
    rc = DAREADV(s->cb, 1);
    // An end-of-table status is not an error here. Whether a row arrived is decided by the count
    // below, and a row number that yields nothing is skipped.
    if (rc != 0 && rc != DA_RC_ENDTAB) return rc;
    if (s->blk[0].count <= 0) continue;
    if ((rc = s->row(static_cast<const uint8_t *>(s->blk[0].buf))) != 0) return rc;
  }
  return 0;
}

// Whole rows in order (a full sort): the row is the last part of each entry.
hs_rc_t scanfull(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  auto *s = static_cast<Scan *>(arg);
  for (;;) {
    void *batch = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&batch, &n, dlv);
    if (rc != 0) return rc;
    if (n == 0) return 0;
    // Entries begin with the sort's own bytes and end with the row. With an entry of 120 bytes and
    // a row of 100, the row starts at offset 20.
    const int64_t off = dlv->rq.reclen - s->rowlen;
    for (int64_t i = 0; i < n; ++i) {
      // A batch is either an array of pointers to entries or the entries themselves laid end to
      // end, as the sort's `pointer` flag tells.
      const uint8_t *e = dlv->pointer ? static_cast<uint8_t *const *>(batch)[i]
                                      : static_cast<const uint8_t *>(batch) + i * dlv->rq.reclen;
      if ((rc = s->row(e + off)) != 0) return rc;
    }
  }
}

// Sends a list's records (and its end record) through the callback over the table's rows.
hs_rc_t listing(pw_db_t *db, hpspwd_recfn_t fn, hpspwd_call_t *call) {
  // The scan's status is kept while the end record is queued regardless, so a list cut short by an
  // error is still closed by an end record. The status returned is the scan's.
  const hs_rc_t rc = hpspwd_scan(db, PW_TABLE, fn, call);
  (void)fn(db, nullptr, 1, call);
  return rc;
}

}  // namespace

// Each row gives the name, the abbreviation (empty for none), the most arguments let through, the
// usage, the description and the handler. `hpsopwd` checks that maximum and the handler then
// checks its exact count, so the two may differ: "reset" lets 3 through and its handler takes 2.
// HPSPWD_NCMDS must equal the number of rows, since `findcmd` also visits blank entries left at
// the end.
const hpspwd_cmd_t hpspwd_cmdtab[HPSPWD_NCMDS] = {
    {"help", "?", 1, "'help' or '?' [command]", "help: command help", hpspwd_help},
    {"add", "", 9,
     "'add' username passwd passwd '0-7' [ipaddr/'-'] [expiretime/'-'] group [timeout/'-'] login",
     "add: adds a username to the password database", hpspwd_add},
    {"delete", "del", 2, "'delete' username [!]", "deletes a user", hpspwd_delete},
    {"list", "ls", 1, "'list' [username]", "list: lists all users or username specified", hpspwd_list},
    {"chgpass", "", 4, "'chgpass' username oldpwd [newpwd]", "chgpass: changes password for user", hpspwd_chgpass},
    {"chgauth", "", 2, "'chgauth' username 0-7", "chgauth: changes authorization level for user", hpspwd_chgauth},
    {"chgperfclass", "", 2, "'chgperfclass' username 1-3", "chgperfclass: changes performance level for user",
     hpspwd_chgperfclass},
    {"chgexpire", "", 2, "'chgexpire' username expiretime", "chgexpire: changes user's password expiration time",
     hpspwd_chgexpire},
    {"chgtimeout", "", 2, "'chgtimeout' username timeout", "chgtimeout: changes user's login expiration time",
     hpspwd_chgtimeout},
    {"groupdef", "gpdef", 1, "'groupdefine' name", "groupdefine: defines a VORN work group", hpspwd_groupdef},
    {"groupdel", "gpdel", 2, "'groupdelete' name [!]", "groupdelete: deletes an VORN work group", hpspwd_groupdel},
    {"groupmem", "gpmem", 6, "'groupmem' defaultgp aux1 aux2 aux3 aux4",
     "groupmem: redefine default and aux group memberships for a user", hpspwd_groupmem},
    {"groups", "", 0, "'grouplist'", "groups: lists all defined groups", hpspwd_groups},
    {"reset", "", 3, "'reset_password' username newpasswd verifynewpasswd", "reset: resets a user password",
     hpspwd_reset},
    {"chgfail", "", 2, "'chgfail' username # allowed failed attempts",
     "chgfail changes the number of allowed failed password attempts", hpspwd_chgfail},
    {"chgip", "", 2, "'chgip' username restricted IP address", "chgip changes the IP address restriction",
     hpspwd_chgip},
};

namespace {

// An exact, case-sensitive match on name or abbreviation; null when neither fits. The test for an
// empty abbreviation matters because an empty word would otherwise match the first command that
// has none, which is "add".
const hpspwd_cmd_t *findcmd(const char *w) {
  for (const hpspwd_cmd_t &c : hpspwd_cmdtab) {
    if (std::strcmp(c.name, w) == 0 || (c.abbrev[0] != '\0' && std::strcmp(c.abbrev, w) == 0)) return &c;
  }
  return nullptr;
}

}  // namespace

hs_rc_t hpspwd_help(ac_tbl_t *, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (argc > 1) {
    say(ans, "Too many arguments\nUsage: help [command-name]\n");
    return kBadCount;
  }
  // With one argument the answer is that command's description and syntax, found by name or
  // abbreviation. Without arguments the table is listed.
  if (argc == 1) {
    const hpspwd_cmd_t *c = findcmd(argv[1]);
    if (c == nullptr) {
      say(ans, "Unknown command %s, try \"help\" without arguments\n", W(argv[1]).c_str());
      return hs_rc(0x80000007);
    }
    say(ans, "%s\nSyntax: %s\n", c->description, c->usage);
    return 0;
  }
  *ans += "Available commands and (abbreviations).\n";
  for (const hpspwd_cmd_t &c : hpspwd_cmdtab) {
    *ans += c.name;
    if (c.abbrev[0] != '\0') say(ans, " (%s)", c.abbrev);
    *ans += "\n";
  }
  *ans += "Type 'help \"command\"' for more detail.\n";
  return 0;
}

// Checks every argument before anything is written, and stops at the first failure with its
// answer, so a refused line leaves the table unchanged. A "-" for the address, either time or the
// group selects the default.
hs_rc_t hpspwd_add(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *call) {
  if (!countok(argc, 9, "Expected 9 Arguments, received %d.", ans)) return kBadCount;
  pw_db_t *db = dbof(store);
  const char *user = argv[1], *pw = argv[2];
  if (toolong(pw, call, ans)) return PW_RC_LENGTH;
  // The unversioned table format takes no new users, although the commands that change existing
  // ones still run on it.
  if (call->versioned == 0) {
    say(ans, "Not allowed to add new users to old format.");
    return hs_rc(0x8000001e);
  }
  if (std::strlen(user) > 8) {
    say(ans, "Username must be 8 characters or less.");
    return hs_rc(0x80000020);
  }
  for (const char *p = user; *p != '\0'; ++p) {
    // isalnum is undefined for negative values other than EOF, so a character above 127 must be
    // cast to unsigned char first.
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') {
      say(ans, "Username character %c can only be alphanumeric or underscore.", *p);
      return hs_rc(0x8000001c);
    }
  }
  hs_rc_t rc = pwrules(db, user, pw, 0, call->old21);
  if (rc != 0) {
    ruletext(rc, call, ans);
    return rc;
  }
  const char *priv = argv[3], *perf = argv[9];
  // The length is tested first because strchr also finds the terminating NUL, so an empty word
  // would otherwise pass as a valid level.
  if (std::strlen(priv) != 1 || std::strchr("01234567", priv[0]) == nullptr) {
    say(ans, "Privilege level must be between 0 & 7 inclusive.");
    return hs_rc(0x8000001f);
  }
  if (std::strlen(perf) != 1 || std::strchr("123", perf[0]) == nullptr) {
    say(ans, "Performance level must be between 1 & 3 inclusive.");
    return hs_rc(0x8000001f);
  }
  // One byte carries both levels: the privilege in the low bits and the performance class as a
  // single bit above them, 0x20, 0x40 or 0x80. Privilege 5 with class 2 gives 0x05 | 0x40 = 0x45.
  const uint8_t special = static_cast<uint8_t>((priv[0] - '0') | (0x20 << (perf[0] - '1')));
  const char *ip = std::strcmp(argv[4], "-") == 0 ? "" : argv[4];
  // The record keeps 16 bytes of address, as chgip does: a longer one would be stored cut, so that the user
  // could never log in, and one of 16 may be the group marker, which would make the user a group record.
  if (std::strlen(ip) > 15) {
    say(ans, "IP Address update failed: address too long\n");
    return -1;
  }
  uint32_t expsecs = kNoLimit, timeout = kNoLimit;
  long long days = 0;
  if (std::strcmp(argv[5], "-") != 0) {
    // Zero days are refused along with negative ones. Leaving the limit out is written as "-",
    // which keeps kNoLimit.
    if (!decimal(argv[5], &days) || days <= 0) {
      say(ans, "Invalid password expiration, must be positive.");
      return hs_rc(0x80000022);
    }
    expsecs = dayssecs(days);
    std::printf("--- INFO --- Password Expiration %d days\n", static_cast<int>(days));
    std::printf("--- INFO --- Password Expiration %d secs\n", static_cast<int>(expsecs));
  }
  const char *group = "";
  if (std::strcmp(argv[6], "-") != 0) {
    // The group must already exist as a group record; a user of that name does not count.
    if (!groupdefined(db, argv[6])) {
      say(ans, "group \"%s\" not defined.", W(argv[6]).c_str());
      return hs_rc(0x80000007);
    }
    group = argv[6];
  }
  if (std::strcmp(argv[7], "-") != 0) {
    if (!decimal(argv[7], &days) || days <= 0) {
      say(ans, "Invalid login time-out, must be positive.");
      return hs_rc(0x80000023);
    }
    timeout = dayssecs(days);
    std::printf("--- INFO --- Login Time-out %d days\n", static_cast<int>(days));
    std::printf("--- INFO --- Login Time-out %d secs\n", static_cast<int>(timeout));
  }
  std::fflush(stdout);
  // No limit of failed logins: a limit of 0 counts as reached, so the new user could never log in.
  rc = pwadduser(db, user, pw, nullptr, ip, special, expsecs, group, nullptr, call->old21, timeout, "", 0, nullptr,
                 kNoLimit);
  if (rc == 0) {
    say(ans, "User %s successfully added.", user);
  } else if (rc == PW_RC_USEREXISTS) {
    say(ans, "Add failed, user %s already defined.", user);
  } else if (rc == PW_RC_GROUPEXISTS) {
    say(ans, "Add failed, group named %s already defined.", user);
  } else {
    say(ans, "Add failed, unknown error: %d.", rc);
  }
  return rc;
}

// The second argument must be a literal "!", which serves as the confirmation of the deletion.
hs_rc_t hpspwd_delete(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (!countok(argc, 2, "Expected 2 arguments, received %d\n", ans)) return kBadCount;
  if (std::strcmp(argv[2], "!") != 0) {
    say(ans, "Expected 2nd argument to be '!', but was %s\n", W(argv[2]).c_str());
    return hs_rc(0x80000007);
  }
  pw_db_t *db = dbof(store);
  pw_rec_t rec;
  hs_rc_t rc = lookup(db, argv[1], &rec, ans);
  // Only the lookup's status is wanted: it makes sure that the name exists and is a user, since
  // `pwdelete` is also what removes groups. The wipe precedes the test because a refused group
  // name has filled the record too.
  explicit_bzero(&rec, sizeof rec);
  if (rc != 0) return rc;
  rc = pwdelete(db, argv[1]);
  if (rc == 0) {
    say(ans, "User %s successfully deleted\n", argv[1]);
  } else if (rc == PW_RC_NOUSER) {
    say(ans, "Delete failed: user %s not in password database\n", argv[1]);
  } else {
    say(ans, "Database I/O error: %d\n", rc);
  }
  return rc;
}

// Queues one user reply, or the closing one when `end` is nonzero, in which case `rec` may be
// null. The database layout decides both the reply kind and how the groups are sent, so the end
// record must follow the same layout as the records before it.
hs_rc_t hpspwd_usrrec(pw_db_t *db, const pw_rec_t *rec, int end, hpspwd_call_t *call) {
  const bool wide = pwlayout(db) == 32;
  Rec r;
  r.i32(end);
  if (end != 0) {
    // The count must follow the fields written below. Groups take one field in the wide layout (10
    // in all) and five in the other (14 in all). A zero word serves for an empty text as well as
    // for a number.
    const int n = wide ? 10 : 14;  // the fields after the end flag, each 0
    for (int i = 0; i < n; ++i) r.i32(0);
  } else {
    // Group records are skipped with status 0, so the scan goes on to the next row.
    if (isgroup(*rec)) return 0;
    r.text(trimmed(rec->b + PW_USERNAME, 8));
    r.i32(rec->b[PW_SPECIAL]);
    r.text(trimmed(rec->b + PW_IPADDR, 16));
    if (wide) {
      std::string all;
      // The groups are joined as 8-byte blank-padded names without separators, so three groups
      // make a text of 24 bytes. The first blank slot ends the list, and a group stored after a
      // gap is not reported.
      for (int i = 0; i < PW_MAXGROUPS && rec->b[PW_GROUPS + 8 * i] != ' ' && rec->b[PW_GROUPS + 8 * i] != '\0'; ++i)
        all.append(reinterpret_cast<const char *>(rec->b + PW_GROUPS + 8 * i), 8);
      r.text(all);
    } else {
      for (int i = 0; i < 5; ++i) {
        const uint8_t *g = rec->b + PW_GROUPS + 8 * i;
        // Here each slot keeps its place: a blank one is sent as an empty text, and a used one
        // with its full 8 bytes, padding included.
        r.text(g[0] == ' ' || g[0] == '\0' ? std::string() : std::string(reinterpret_cast<const char *>(g), 8));
      }
    }
    // The seconds are reported as whole days, rounded down. The no-limit value therefore shows as
    // 24855 days.
    r.i32(static_cast<int32_t>(pwget32(rec, PW_EXPSECS) / 86400));
    const int64_t last = pwget64(rec, PW_LASTLOG), stamp = pwget64(rec, PW_TIMESTMP);
    r.text(call->versioned == 0 ? "" : last == 0 ? "never" : datetext(last));
    const uint32_t fails = pwget32(rec, PW_FAILS), strikes = pwget32(rec, PW_STRIKES);
    // Reaching the failure limit takes precedence over the time stamp. With a limit of 3, three
    // strikes show "disabled", while two strikes and a zero stamp show "never". A limit of 0 is
    // reached without any strike.
    r.text(strikes >= fails ? "disabled" : stamp == 0 ? "never" : datetext(stamp));
    r.i32(call->versioned != 0 ? static_cast<int32_t>(pwget32(rec, PW_TIMEOUT) / 86400) : 0);
    r.i32(static_cast<int32_t>(fails));
    r.i32(static_cast<int32_t>(strikes));
  }
  // The reply is queued instead of sent, because the callback runs while the control-block lock is
  // held and a slow operator would otherwise hold up logins.
  call->out.push_back(r.reply(wide ? HPSO_PWDUSER32 : HPSO_PWDUSER));
  return 0;
}

// The counterpart of the user callback: it skips users and queues group names. The end record
// carries a zero word where the name's length would stand.
hs_rc_t hpspwd_grprec(pw_db_t *, const pw_rec_t *rec, int end, hpspwd_call_t *call) {
  Rec r;
  r.i32(end);
  if (end != 0) {
    r.i32(0);
  } else {
    if (!isgroup(*rec)) return 0;
    r.text(trimmed(rec->b + PW_USERNAME, 8));
  }
  call->out.push_back(r.reply(HPSO_PWDGROUP));
  return 0;
}

hs_rc_t hpspwd_scan(pw_db_t *db, const char *, hpspwd_recfn_t fn, hpspwd_call_t *call) {
  if (db == nullptr) return hs_rc(0x80000001);
  if (db->fid == nullptr) return 0;  // no table yet: nothing to list
  Scan s{db, fn, call, static_cast<int32_t>(db->fid->hdr->rowlen)};
  // `pwunpack` reads rows by the layout the database handle expects, so a table whose stored row
  // length differs is refused before any row is read.
  if (s.rowlen != pwrowlen(db)) return hs_rc(0x80000001);
  int64_t rows[64];
  by_dlv_t d;
  // Both delivery callbacks are supplied because the sort may hand over either row numbers or
  // whole rows. `rowcap` must match the size of `rows`, and the scan state reaches either callback
  // through `arg`.
  d.flags = BY_F_SORT;
  d.rowfn = scanrows;
  d.rowbuf = rows;
  d.rowcap = 64;
  d.arg = &s;
  d.fullfn = scanfull;
  const int32_t col = 1;
  const hs_rc_t rc = byorder(nullptr, db->fid, &col, 1, nullptr, 0, &d);
  // The sort's own out-of-memory status is turned into the one that the operator requests use.
  if (rc == BY_RC_NOMEM) return hs_rc(0x8000001a);
  return rc;
}

// Lists one user or the whole table. The replies are queued in the order they are to arrive: the
// text reply announcing a user list, the records, then the end record.
hs_rc_t hpspwd_list(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *call) {
  if (argc > 1) {
    say(ans, "Too many arguments, received %d\n", argc);
    return kBadCount;
  }
  pw_db_t *db = dbof(store);
  call->out.push_back(textreply("User List Success", 1, 0));
  hs_rc_t rc = 0;
  if (argc == 1) {
    pw_rec_t rec;
    // The lookup's explanation is collected apart and dropped; a failure is answered with the
    // general text below.
    std::string why;
    rc = lookup(db, argv[1], &rec, &why);
    if (rc != 0) {
      *ans = "List command Failed";
      return rc;
    }
    rc = hpspwd_usrrec(db, &rec, 0, call);
    explicit_bzero(&rec, sizeof rec);
    (void)hpspwd_usrrec(db, nullptr, 1, call);
  } else {
    rc = listing(db, hpspwd_usrrec, call);
  }
  *ans = rc == 0 ? "List command Success" : "List command Failed";
  return rc;
}

// Queues the announcement with the group flag set instead of the list flag, then the group records
// and their end record.
hs_rc_t hpspwd_groups(ac_tbl_t *store, int argc, char **, std::string *ans, hpspwd_call_t *call) {
  if (argc != 0) {
    say(ans, "Too many arguments, received %d\n", argc);
    return kBadCount;
  }
  call->out.push_back(textreply("Group List Success", 0, 1));
  return listing(dbof(store), hpspwd_grprec, call);
}

hs_rc_t hpspwd_chgpass(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *call) {
  if (!countok(argc, 3, "Expected 3 arguments, received %d\n", ans)) return kBadCount;
  pw_db_t *db = dbof(store);
  const char *user = argv[1], *old = argv[2], *pw = argv[3];
  pw_rec_t rec;
  // This lookup gives a missing user or a group name its own answer before the old password is
  // tried. The record itself is not needed.
  hs_rc_t rc = lookup(db, user, &rec, ans);
  explicit_bzero(&rec, sizeof rec);
  if (rc != 0) return rc;
  hp_usertok_t tok;
  rc = pwvalid(db, user, old, PW_AUTH_NONE, nullptr, PW_ANYADDR, &tok, 1, nullptr);
  // When the first try fails for want of special rights, the old password is checked again without
  // asking for them, so ordinary users can be changed as well. Other failures are not retried.
  if (rc == PW_RC_NOSPECIAL) rc = pwvalid(db, user, old, PW_AUTH_NONE, nullptr, PW_ANYADDR, &tok, 0, nullptr);
  explicit_bzero(&tok, sizeof tok);
  // An expired password is let through, since replacing it is just what this command does. The
  // token was wanted only as an output of the check and is already wiped.
  if (rc != 0 && rc != PW_RC_EXPIRED) {
    if (rc == PW_RC_BADPW) {
      say(ans, "Password is incorrect for user %s.\n", user);
    } else if (rc == PW_RC_LOCKED) {
      say(ans, "User is disabled. Reset %s before changing their password.\n", user);
    } else {
      say(ans, "Password validation error.\n");
    }
    return rc;
  }
  // The new password is judged only after the old one was accepted, so rule answers, which can
  // reveal that a password was used before, go to someone who knows the current one.
  if (toolong(pw, call, ans)) return PW_RC_LENGTH;
  rc = pwrules(db, user, pw, 1, call->old21);
  if (rc == 0) rc = pwchange(db, user, pw);
  if (rc == 0) {
    // Rule failures get the detailed text of `ruletext`. Anything else, from the rules or from the
    // change itself, is reported as an internal error with its status.
    say(ans, "Password successfully updated for %s\n", user);
  } else if (rc == PW_RC_REUSED || rc == PW_RC_NODIGIT || rc == PW_RC_LENGTH || rc == PW_RC_NOLETTER ||
             rc == PW_RC_HASNAME) {
    ruletext(rc, call, ans);
  } else {
    say(ans, "Internal error: %d password not changed\n", rc);
  }
  return rc;
}

hs_rc_t hpspwd_chgauth(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (!countok(argc, 2, "Expected 2 Arguments, received %d\n", ans)) return kBadCount;
  const char *l = argv[2];
  if (std::strlen(l) != 1 || std::strchr("01234567", l[0]) == nullptr) {
    say(ans, "Privilege level must be between 0 & 7 inclusive\n");
    return hs_rc(0x8000001f);
  }
  return change(
      store, argv[1], l[0] - '0', nullptr,
      [](pw_rec_t *r, long long v, const char *) {
        // Replaces the low five bits and keeps the performance class in the upper three. 0x45 set
        // to level 3 becomes 0x43.
        r->b[PW_SPECIAL] = static_cast<uint8_t>((r->b[PW_SPECIAL] & 0xE0) | v);
        return true;
      },
      "Authorization level successfully updated for %s\n", "Authorization update failed\n", ans);
}

hs_rc_t hpspwd_chgperfclass(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (!countok(argc, 2, "Expected 2 Arguments, received %d\n", ans)) return kBadCount;
  const char *c = argv[2];
  if (std::strlen(c) != 1 || std::strchr("123", c[0]) == nullptr) {
    say(ans, "Performance level must be between 1 & 3 inclusive\n");
    return hs_rc(0x8000001f);
  }
  return change(
      store, argv[1], 0x20 << (c[0] - '1'), nullptr,
      [](pw_rec_t *r, long long v, const char *) {
        // The reverse of the authorization change: the class bit is replaced and the privilege
        // bits stay. 0x45 set to class 3 becomes 0x85.
        r->b[PW_SPECIAL] = static_cast<uint8_t>((r->b[PW_SPECIAL] & 0x1F) | v);
        return true;
      },
      "Performance level successfully updated for %s\n", "Performance update failed\n", ans);
}

hs_rc_t hpspwd_chgexpire(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (!countok(argc, 2, "Expected 2 Arguments, received %d\n", ans)) return kBadCount;
  long long days = 0;
  // The argument is a number of days from now on kept as seconds, so 30 is stored as 2592000. Zero
  // and negative counts are refused.
  if (!decimal(argv[2], &days) || days <= 0) {
    say(ans, "Invalid password expiration, must be positive\n");
    return hs_rc(0x80000022);
  }
  return change(
      store, argv[1], dayssecs(days), nullptr,
      [](pw_rec_t *r, long long v, const char *) {
        pwput32(r, PW_EXPSECS, static_cast<uint32_t>(v));
        return true;
      },
      "Expiration time successfully updated for %s\n", "Expiration time update failed\n", ans);
}

hs_rc_t hpspwd_chgtimeout(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (!countok(argc, 2, "Expected 2 Arguments, received %d\n", ans)) return kBadCount;
  long long days = 0;
  if (!decimal(argv[2], &days) || days <= 0) {
    say(ans, "Invalid login time-out, must be positive\n");
    return hs_rc(0x80000023);
  }
  return change(
      store, argv[1], dayssecs(days), nullptr,
      [](pw_rec_t *r, long long v, const char *) {
        // Stored in seconds like the password expiry, but in a field of its own, so the two limits
        // are changed independently.
        pwput32(r, PW_TIMEOUT, static_cast<uint32_t>(v));
        return true;
      },
      "Login time-out time successfully updated for %s\n", "Login time-out time update failed\n", ans);
}

hs_rc_t hpspwd_chgfail(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (!countok(argc, 2, "Expected 2 Arguments, received %d\n", ans)) return kBadCount;
  long long n = 0;
  if (!decimal(argv[2], &n) || n < 0 || n > kNoLimit) {
    say(ans, "Invalid Allowed-Login-Failures, must be positive\n");
    return hs_rc(0x80000023);
  }
  // A typed 0 is stored as no limit, because a stored 0 would count as already reached and disable
  // the user at once.
  return change(
      store, argv[1], n == 0 ? kNoLimit : n, nullptr,
      [](pw_rec_t *r, long long v, const char *) {
        pwput32(r, PW_FAILS, static_cast<uint32_t>(v));
        return true;
      },
      "Allowed login failures successfully updated for %s\n", "Allowed login failures update failed\n", ans);
}

hs_rc_t hpspwd_chgip(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (!countok(argc, 2, "Expected 2 Arguments, received %d\n", ans)) return kBadCount;
  // The field holds 16 bytes and the copy below has no bound of its own. Stopping at 15 keeps the
  // copy inside the field and a blank at its end.
  if (std::strlen(argv[2]) > 15) {
    say(ans, "IP Address update failed: address too long\n");
    return -1;
  }
  return change(
      store, argv[1], 0, std::strcmp(argv[2], "-") == 0 ? "" : argv[2],
      [](pw_rec_t *r, long long, const char *ip) {
        // The field is blanked first so that nothing of a longer, earlier address remains: an
        // address of 8 characters is followed by 8 blanks. A "-" arrives as an empty word and
        // leaves the whole field blank, which removes the restriction.
        std::memset(r->b + PW_IPADDR, ' ', 16);
        std::memcpy(r->b + PW_IPADDR, ip, std::strlen(ip));
        return true;
      },
      "Restricted IP address successfully updated for %s\n", "Restricted IP address update failed\n", ans);
}

// Adds a group as a record of the same table as the users, told apart by the marker passed as its
// address. A group therefore cannot take the name of an existing user, and the two cases are
// answered separately.
hs_rc_t hpspwd_groupdef(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *call) {
  if (!countok(argc, 1, "Expected 1 Arguments, received %d\n", ans)) return kBadCount;
  const char *name = argv[1];
  if (std::strlen(name) > 8) {
    say(ans, "Groupname must be %d characters or less\n", 8);
    return hs_rc(0x80000021);
  }
  for (const char *p = name; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') {
      say(ans, "Groupname character %c can only be alphanumeric or underscore.", *p);
      return hs_rc(0x8000001d);
    }
  }
  // A group record cannot be logged in to: its password field holds random bytes that no password derives.
  uint8_t none[PW_PWLEN];
  // A short read counts as a failure as well: the whole field is then filled with 0xFF, so
  // uninitialised stack bytes do not reach the record.
  if (getrandom(none, sizeof none, 0) != static_cast<ssize_t>(sizeof none)) std::memset(none, 0xFF, sizeof none);
  const hs_rc_t rc = pwadduser(dbof(store), name, "0", none, PW_GROUPMARK, 0, kNoLimit, "", nullptr, call->old21, 0,
                               "", 0, nullptr, 0);
  if (rc == 0) {
    say(ans, "Group %s successfully defined.\n", name);
  } else if (rc == PW_RC_USEREXISTS) {
    say(ans, "Group define failed, A user named %s already exists\n", name);
  } else if (rc == PW_RC_GROUPEXISTS) {
    say(ans, "Group define failed. Group %s already exists.\n", name);
  } else {
    say(ans, "Group define failed, unknown error: %d\n", rc);
  }
  return rc;
}

hs_rc_t hpspwd_groupdel(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (!countok(argc, 2, "Expected 2 arguments, received %d\n", ans)) return kBadCount;
  if (std::strcmp(argv[2], "!") != 0) {
    say(ans, "Expected 2nd argument to be '!', but was %s\n", W(argv[2]).c_str());
    return hs_rc(0x80000007);
  }
  pw_db_t *db = dbof(store);
  // Besides finding the name, this keeps the command from deleting a user, since `pwdelete` goes
  // by the name alone. It also limits the name to 8 characters, so the later answers can quote it
  // uncut.
  if (!groupdefined(db, argv[1])) {
    say(ans, "Groupdel failed, group %s not defined.\n", W(argv[1]).c_str());
    return hs_rc(0x80000007);
  }
  const hs_rc_t rc = pwdelete(db, argv[1]);
  if (rc == 0) {
    say(ans, "Group %s successfully deleted.\n", argv[1]);
  } else if (rc == PW_RC_NOUSER) {
    say(ans, "Group %s not found in password database.\n", argv[1]);
  } else {
    say(ans, "Group delete failed for group %s: %d\n", argv[1], rc);
  }
  return rc;
}

hs_rc_t hpspwd_groupmem(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *) {
  if (argc != 6) {
    // Six arguments are needed, the user and five group words, but the answer counts the group
    // words alone: a line with the user and three groups reads "Expected 5 arguments, received 3".
    say(ans, "Expected %d arguments, received %d\n", 5, argc - 1);
    return kBadCount;
  }
  pw_db_t *db = dbof(store);
  // The groups are checked and prepared before the user is looked up, because `groupdefined`
  // changes the working record's name. Checking them later would make `rewrite` update a group's
  // row.
  char slots[5][9] = {};
  for (int i = 0; i < 5; ++i) {
    const char *w = argv[2 + i];
    if (std::strcmp(w, "+") == 0 || std::strcmp(w, "-") == 0) continue;
    if (!groupdefined(db, w)) {
      say(ans, "groupmem failed, group \"%s\" not defined\n", W(w).c_str());
      return hs_rc(0x80000007);
    }
    // Names are stored in upper case and padded with blanks to 8 bytes, without a NUL.
    std::memset(slots[i], ' ', 8);
    for (int k = 0; k < 8 && w[k] != '\0'; ++k)
      slots[i][k] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[k])));
  }
  pw_rec_t rec;
  std::string why;
  hs_rc_t rc = lookup(db, argv[1], &rec, &why);
  if (rc != 0) {
    say(ans, "groupmem failed, user %s not found.\n", W(argv[1]).c_str());
    return rc;
  }
  // A "-" keeps a slot, a "+" blanks it and a name replaces it. The words "- dev + - -" leave slot
  // 0 alone, store DEV in slot 1, clear slot 2 and keep the last two. Slots past the fifth are not
  // touched.
  for (int i = 0; i < 5; ++i) {
    const char *w = argv[2 + i];
    if (std::strcmp(w, "-") == 0) continue;
    if (std::strcmp(w, "+") == 0) {
      std::memset(rec.b + PW_GROUPS + 8 * i, ' ', 8);
    } else {
      std::memcpy(rec.b + PW_GROUPS + 8 * i, slots[i], 8);
    }
  }
  rc = rewrite(db, rec);
  explicit_bzero(&rec, sizeof rec);
  if (rc == 0) {
    say(ans, "Groups successfully updated for user %s\n", argv[1]);
  } else {
    say(ans, "Groupmem failed for user %s\n", argv[1]);
  }
  return rc;
}

// Sets a new password without asking for the old one, and lifts a lockout. The length is checked
// first and the name by the lookup, before the working record is given the new password.
hs_rc_t hpspwd_reset(ac_tbl_t *store, int argc, char **argv, std::string *ans, hpspwd_call_t *call) {
  if (!countok(argc, 2, "Expected 2 Arguments, received %d\n", ans)) return kBadCount;
  pw_db_t *db = dbof(store);
  const char *user = argv[1], *pw = argv[2];
  if (toolong(pw, call, ans)) return PW_RC_LENGTH;
  pw_rec_t rec;
  hs_rc_t rc = lookup(db, user, &rec, ans);
  if (rc != 0) {
    explicit_bzero(&rec, sizeof rec);
    return rc;
  }
  // The working record takes the new password's verifier; the stored record is read again under the name.
  rc = pwsetrec(db, user, pw, "", 0, 0, "", 0, nullptr);
  if (rc == 0) rc = pwfind(db);
  // The row is read afresh and may be absent, which becomes a missing-user status so that the
  // caller does not see 0 for a failed reset.
  if (rc != 0 || db->lastrows == 0) {
    if (rc == 0) rc = PW_RC_NOUSER;
    say(ans, "User %s is not in database.\n", user);
    explicit_bzero(&rec, sizeof rec);
    return rc;
  }
  pwunpack(db, db->rbuf, &rec);
  // The password history is blanked and its index set back to the start, and the strikes are
  // cleared so that the user is no longer counted as disabled. All this happens in the local copy
  // and reaches the table with `rewrite`.
  std::memset(rec.b + PW_OLDPW, ' ', PW_HISTORY * PW_PWLEN);
  pwput32(&rec, PW_STRIKES, 0);
  rec.b[PW_HISTIDX] = 0;
  // The rules run before the write, so a refused password leaves the stored record, its history
  // and its strikes as they were.
  rc = pwrules(db, user, pw, 0, call->old21);
  if (rc != 0) {
    ruletext(rc, call, ans);
    explicit_bzero(&rec, sizeof rec);
    return rc;
  }
  // The verifier comes from the working record that `pwsetrec` filled above, whereas `rec` is the
  // stored row. Nothing between the two steps may set the working record anew.
  std::memcpy(rec.b + PW_PASSWORD, db->rec.b + PW_PASSWORD, PW_PWLEN);
  pwput64(&rec, PW_TIMESTMP, 0);  // the user must change the password at the next login
  rc = rewrite(db, rec);
  explicit_bzero(&rec, sizeof rec);
  if (rc == 0) {
    say(ans, "User %s successfully reset\n", user);
  } else {
    say(ans, "Reset of user failed\n");
  }
  return rc;
}

hs_rc_t hpsopwd(hps_ocb_t *ocb, const hps_operreq_t *req) {
  hslog("**** Handling Redirected VORNCMD as PASSWD Request ****\n");
  // The request length counts the 12 header bytes, so the rest is the body. The reader is bounded
  // by it and reports a text that does not fit through `ok`.
  const int64_t plain = req->length - 12;
  hs_bodyrd_t rd{reinterpret_cast<const uint8_t *>(ocb->buf), plain};
  int32_t n = 0;
  const char *t = rd.text(&n);
  if (!rd.ok) {
    // Even a malformed body may contain passwords, so it is wiped before the refusal. A negative
    // length is taken as 0, since as a size_t it would become huge.
    explicit_bzero(ocb->buf, static_cast<size_t>(plain > 0 ? plain : 0));
    return hs_rc(0x80000329);
  }
  // The line (passwords included) is copied once and the request bytes wiped.
  std::string line(t, strnlen(t, static_cast<size_t>(n)));
  explicit_bzero(ocb->buf, static_cast<size_t>(plain));
  // Declared after `line`, so it is destroyed first and wipes the characters while the string
  // still owns them, on every return below.
  struct Wipe {
    std::string &s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{line};
  std::string answer;
  hpspwd_call_t call;
  call.ocb = ocb;
  const hpspwd_cmd_t *cmd = nullptr;
  hs_rc_t rc = 0;
  if (ocb->special == 0) {
    answer = "Must be ACL Special to execute VORNCMD ";
  } else {
    // A line wholly enclosed in single quotes loses them by being overwritten with blanks, which
    // keeps the length and lets the splitter skip them. The size test keeps a lone quote from
    // counting as both ends.
    if (line.size() > 1 && line.front() == '\'' && line.back() == '\'') {
      line.back() = ' ';
      line.front() = ' ';
    }
    char *words[HPSPWD_MAXWORDS] = {};
    // The count includes the command word, hence the nw - 1 in the argument check and in the
    // handler's `argc`.
    const int nw = pwcmdsplit(line.data(), words, HPSPWD_MAXWORDS);
    if (nw == 0) {
      answer = "Invalid command: \"\"";
    } else if ((cmd = findcmd(words[0])) == nullptr) {
      say(&answer, "Invalid command: \"%s\"", W(words[0]).c_str());
    } else if (nw - 1 > cmd->maxargs) {
      answer = "Too many command arguments\n";
      cmd = nullptr;
    } else {
      hps_gcb_t *gcb = ocb->gcb;
      // The command lock is taken first and the control-block lock inside it, and they are
      // released in the reverse order. The `cmdlock` flag is set while the command lock is held,
      // so that `hpsoexit` knows to release it if the connection ends there.
      hslock(&gcb->cmdlock);
      ocb->cmdlock = 1;
      hpslock(gcb);
      char label[8];
      pwlabel(gcb->pwdb, label);
      const bool table = gcb->pwdb != nullptr && gcb->pwdb->fid != nullptr;
      // An existing table with a blank label is the old unversioned format. Without a table the
      // database counts as versioned, so the first user can be added. A label "Ver 2.1" sets both
      // flags, and eight blanks set neither.
      bool blank = true;
      for (char c : label) blank = blank && (c == ' ' || c == '\0');
      call.versioned = !table || !blank ? 1 : 0;
      call.old21 = table && std::memcmp(label, "Ver 2.1", 7) == 0 ? 1 : 0;
      rc = cmd->fn(gcb->pwdb != nullptr ? &gcb->pwdb->tbl : nullptr, nw - 1, words, &answer, &call);
      hpsunlock(gcb);
      explicit_bzero(words, sizeof words);
      // A listing's records go out once the database is free again, still under the command lock.
      hs_rc_t sent = 0;
      for (std::string &m : call.out) {
        // After the first failed send the remaining replies are skipped, but the loop still falls
        // through to the release of the command lock.
        if (sent == 0 && snetsendall(ocb->sock, m.data(), static_cast<int>(m.size())) != 0) sent = hs_rc(0x80000359);
      }
      ocb->cmdlock = 0;
      hsunlock(&gcb->cmdlock);
      if (rc == hs_rc(0x8000001a) && answer.empty()) answer = "Not enough memory";
      // The two listings have already sent their own text reply as the first queued message, so
      // `answer` is not sent for them. Unlike the other commands they return their status to the
      // request loop.
      if (cmd->fn == hpspwd_list || cmd->fn == hpspwd_groups) return sent != 0 ? sent : rc;
    }
  }
  // The outcome of the other commands reaches the operator as text alone. A refused or failed
  // command still returns 0, which keeps the connection; only a failed send ends it.
  const std::string r = textreply(answer, 0, 0);
  if (snetsendall(ocb->sock, r.data(), static_cast<int>(r.size())) != 0) return hs_rc(0x80000359);
  return 0;
}
