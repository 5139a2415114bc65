// The password database: records in three layouts chosen by the table's type label, the one-way password
// verifier, and the record operations over the system table store.
#include "pwdb.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "dafidops.h"
#include "dariom.h"
#include "hsglobal.h"
#include "hsopt.h"
#include "hseam.h"

int32_t pw_fmtversion = 301;

namespace {

// The encryption service, loaded once for the process.
struct Eam {
  qv_ext_t *ext = nullptr;
};
const Eam &eam() {
  static Eam e;
  static std::once_flag once;
  std::call_once(once, [] {
    qv_ext_t *ext = hseamload();
    if (ext == nullptr || !hseamhaskdf(ext)) return;
    e.ext = ext;
  });
  return e;
}

// Copies up to `width` characters of a NUL-terminated text (null: none), blank-padded, optionally upper-cased.
void field(char *dst, const char *src, int width, bool upper) {
  int i = 0;
  if (src != nullptr)
    for (; i < width && src[i] != '\0'; ++i)
      dst[i] = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(src[i]))) : src[i];
  for (; i < width; ++i) dst[i] = ' ';
}

int groups_of_label(const char label[8]) {
  bool empty = true;
  for (int i = 0; i < 8; ++i)
    if (label[i] != ' ' && label[i] != '\0') empty = false;
  if (empty) return 5;
  if (std::memcmp(label, "Ver 5.00", 8) == 0) return 32;
  if (std::memcmp(label, "Ver 3.01", 8) == 0 || std::memcmp(label, "Ver 2.10", 8) == 0 ||
      std::memcmp(label, "Ver 2.01", 8) == 0)
    return 5;
  return 0;
}

void packg(int g, const pw_rec_t *rec, uint8_t *row) {
  std::memcpy(row, rec->b, static_cast<size_t>(40 + 8 * g));
  std::memcpy(row + 40 + 8 * g, rec->b + PW_TAIL, PW_TAILLEN);
}

void unpackg(int g, const uint8_t *row, pw_rec_t *out) {
  std::memset(out->b, ' ', PW_RECLEN);
  std::memcpy(out->b, row, static_cast<size_t>(40 + 8 * g));
  std::memcpy(out->b + PW_TAIL, row + 40 + 8 * g, PW_TAILLEN);
}

// The 17 column definitions of a layout with g group slots, at their running offsets.
void setcols(pw_db_t *db, int g) {
  static const char *const names[17] = {"timestmp", "lastlog", "expsecs", "timeout", "fails", "strikes",
                                        "freespc1", "freespc2", "grouparr", "username", "special", "password",
                                        "align1", "ipaddr", "oldpwarr", "align2", "freespac"};
  static const char *const labels[17] = {"Time stamp(time_t)", "Time last login(time_t)", "Expiration(seconds)",
                                         "Timeout", "Failures", "Strikes", "Free space", "Free space", "Group array",
                                         "User name", "ACLSPECIAL flag", "Password", "Alignment", "IP restriction",
                                         "Old password list", "Alignment", "Free space"};
  const int widths[17] = {8, 8, 4, 4, 4, 4, 4, 4, 8 * g, 8, 1, 11, 4, 16, 66, 6, 16};
  int off = 0, n = 0;
  for (int i = 0; i < 17; ++i) {
    da_namestr_t &c = db->cols[n];
    c = da_namestr_t{};
    if (widths[i] == 0) continue;  // a layout without groups has no group column
    c.name = names[i];
    c.namelen = static_cast<int16_t>(std::strlen(names[i]));
    c.label = labels[i];
    c.labellen = static_cast<int16_t>(std::strlen(labels[i]));
    c.type = DA_VT_CHAR;
    c.npos = off;
    c.nlng = c.nlng2 = widths[i];
    c.nvar0 = n + 1;
    off += widths[i];
    ++n;
  }
  db->tbl.ncols = n;
  db->tbl.cols = db->cols;
}

// Points the store's buffers at the handle's: the record buffer empty, the key buffer holding one row.
void buffers(pw_db_t *db) {
  db->tbl.rbuf = db->tbl.rcur = db->rbuf;
  db->tbl.rend = db->rbuf + PW_RECLEN;
  db->tbl.kcur = db->kbuf;
  db->tbl.kend = db->kbuf + PW_RECLEN;
}

hs_rc_t keyed(pw_db_t *db, int32_t op) {
  if (db->fid == nullptr) return PW_RC_NOTABLE;
  std::memset(db->kbuf, ' ', PW_RECLEN);
  pwpack(db, &db->rec, db->kbuf);
  db->tbl.kcur = db->kbuf;
  db->tbl.kend = db->kbuf + pwrowlen(db);
  db->tbl.opcode = op;
  db->tbl.keylen = 0;
  db->tbl.bufstat = 0;
  return VerifyIndexes(&db->tbl, db->fid, &db->ixstate, &db->ix);
}

hs_rc_t setrec(pw_db_t *db, const char *name, const char *password, bool derive, const char *ip, uint8_t rights,
               uint32_t lifetime, const char *group, uint32_t timeout, const char *lastlog) {
  pw_rec_t &r = db->rec;
  field(reinterpret_cast<char *>(r.b + PW_USERNAME), name, 8, true);
  hs_rc_t rc = 0;
  if (derive) rc = pwscramble(db, reinterpret_cast<char *>(r.b + PW_USERNAME), password);
  r.b[PW_SPECIAL] = rights;
  field(reinterpret_cast<char *>(r.b + PW_IPADDR), ip, 16, false);
  pwput32(&r, PW_EXPSECS, lifetime);
  pwput32(&r, PW_TIMEOUT, timeout);
  pwput64(&r, PW_LASTLOG, lastlog != nullptr ? std::strtoll(lastlog, nullptr, 10) : 0);
  r.b[PW_HISTIDX] = 0;
  std::memset(r.b + PW_GROUPS, ' ', 8 * PW_MAXGROUPS);
  field(reinterpret_cast<char *>(r.b + PW_GROUPS), group, 8, true);
  return rc;
}

}  // namespace

int64_t pwget64(const pw_rec_t *r, int off) {
  int64_t v;
  std::memcpy(&v, r->b + off, 8);
  return v;
}
uint32_t pwget32(const pw_rec_t *r, int off) {
  uint32_t v;
  std::memcpy(&v, r->b + off, 4);
  return v;
}
void pwput64(pw_rec_t *r, int off, int64_t v) { std::memcpy(r->b + off, &v, 8); }
void pwput32(pw_rec_t *r, int off, uint32_t v) { std::memcpy(r->b + off, &v, 4); }

hs_rc_t pwverifier(const char *name, const char *password, uint8_t out[PW_PWLEN]) {
  std::memset(out, 0, PW_PWLEN);
  const Eam &e = eam();
  if (e.ext == nullptr) return PW_RC_NOVERIFIER;
  constexpr size_t ctx = sizeof PW_VERIFIER_CONTEXT - 1;
  char salt[ctx + 8];
  std::memcpy(salt, PW_VERIFIER_CONTEXT, ctx);
  field(salt + ctx, name, 8, true);
  char pw[8];
  field(pw, password, 8, false);
  uint8_t full[PW_PWLEN];
  const qv_rc_t rc = hseamkdf(e.ext, pw, sizeof pw, salt, sizeof salt, PW_VERIFIER_ROUNDS, full, sizeof full);
  explicit_bzero(pw, sizeof pw);
  if (rc != QV_OK) return PW_RC_NOVERIFIER;
  std::memcpy(out, full, PW_PWLEN);
  explicit_bzero(full, sizeof full);
  return 0;
}

int pwsame(const uint8_t *a, const uint8_t *b) {
  uint8_t d = 0;
  for (int i = 0; i < PW_PWLEN; ++i) d = static_cast<uint8_t>(d | (a[i] ^ b[i]));
  return d == 0;
}

void pwlabel(const pw_db_t *db, char label[8]) {
  if (db != nullptr && db->fid != nullptr)
    std::memcpy(label, db->fid->hdr->memtype, 8);
  else
    std::memset(label, ' ', 8);
}

int32_t pwlayout(const pw_db_t *db) {
  if (db == nullptr || db->fid == nullptr) return pw_fmtversion >= 500 ? 32 : 5;
  char label[8];
  pwlabel(db, label);
  return groups_of_label(label);
}

int32_t pwrowlen(const pw_db_t *db) { return 168 + 8 * pwlayout(db); }

void pwunpack(const pw_db_t *db, const uint8_t *row, pw_rec_t *out) { unpackg(pwlayout(db), row, out); }
void pwpack(const pw_db_t *db, const pw_rec_t *rec, uint8_t *row) { packg(pwlayout(db), rec, row); }

hs_rc_t pwopen(pw_db_t **out, const char *dir, int32_t mode) {
  *out = nullptr;
  auto *db = new (std::nothrow) pw_db_t;
  if (db == nullptr) return PW_RC_NOMEM;
  std::memset(db->path, 0, sizeof db->path);
  if (dir != nullptr) {
    if (std::strlen(dir) > 1024) {  // longer than the path buffer holds
      delete db;
      return PW_RC_NOLIB;
    }
    std::strcpy(db->path, dir);
  } else {
    int32_t len = 0;
    char v[1025];
    if (hsoptget(hsopttab(), "PASSPATH", v, &len) != 0 || len <= 0 || len > 1024) {
      delete db;
      return PW_RC_NOPATH;
    }
    std::memcpy(db->path, v, static_cast<size_t>(len));
  }
  std::memset(db->rec.b, 0, PW_RECLEN);
  std::memset(db->rbuf, 0, PW_RECLEN);
  std::memset(db->kbuf, ' ', PW_RECLEN);
  db->tbl.owner = db;
  db->ix.name.len = 8;
  std::memcpy(db->ix.name.name, "username", 8);
  db->ix.nkeys = 1;
  db->ix.keys[0].len = 8;
  std::memcpy(db->ix.keys[0].name, "username", 8);
  db->tbl.ixhead = &db->ix;
  acsysreq(&db->tbl.req);
  buffers(db);
  if (dainit() != 0) {
    delete db;
    return PW_RC_NOLIB;
  }
  da_libparm_t lp;
  lp.path = db->path;
  if (daoplib(&lp, &db->tbl.lib) != 0) {
    delete db;
    return PW_RC_NOLIB;
  }
  db->tbl.req.namelen = static_cast<uint16_t>(sizeof PW_TABLE - 1);
  std::memcpy(db->tbl.req.name, PW_TABLE, sizeof PW_TABLE - 1);
  db->tbl.req.encnum = 20;
  std::memset(db->tbl.req.encname, ' ', 32);
  db->tbl.req.mode = mode;
  hs_rc_t rc = acopen(&db->tbl, &db->fid);
  if (rc != 0) db->fid = nullptr;
  setcols(db, pwlayout(db));
  *out = db;
  return rc;
}

hs_rc_t pwclose(pw_db_t *db) {
  if (db == nullptr) return 0;
  if (db->fid != nullptr) {
    if (db->ixstate != AC_IX_CLOSED) (void)acixflush(&db->ix);
    (void)acclose(&db->tbl, db->fid);
  }
  if (db->tbl.lib != nullptr) (void)dafrlib(db->tbl.lib);
  std::free(db->tbl.items);
  explicit_bzero(db->rec.b, PW_RECLEN);
  explicit_bzero(db->rbuf, PW_RECLEN);
  explicit_bzero(db->kbuf, PW_RECLEN);
  delete db;
  return 0;
}

hs_rc_t pwscramble(pw_db_t *db, const char *name, const char *password) {
  return pwverifier(name, password, db->rec.b + PW_PASSWORD);
}

hs_rc_t pwsetrec(pw_db_t *db, const char *name, const char *password, const char *ip, uint8_t rights,
                 uint32_t lifetime, const char *group, uint32_t timeout, const char *lastlog) {
  return setrec(db, name, password, true, ip, rights, lifetime, group, timeout, lastlog);
}

void pwsetname(pw_db_t *db, const char *name) { field(reinterpret_cast<char *>(db->rec.b + PW_USERNAME), name, 8, true); }

hs_rc_t pwfind(pw_db_t *db) {
  db->tbl.rcur = db->rbuf;
  db->tbl.rend = db->rbuf + PW_RECLEN;
  hs_rc_t rc = keyed(db, AC_OP_READ);
  db->lastrows = db->fid != nullptr ? static_cast<int32_t>((db->tbl.rcur - db->rbuf) / pwrowlen(db)) : 0;
  return rc;
}

hs_rc_t pwupdate(pw_db_t *db) {
  db->tbl.rcur = db->rbuf;
  db->tbl.rend = db->rbuf + pwrowlen(db);
  return keyed(db, AC_OP_REWRITE);
}

hs_rc_t pwdelete(pw_db_t *db, const char *name) {
  if (db->fid == nullptr) return PW_RC_NOTABLE;
  (void)setrec(db, name, "", false, "", 0, 0, "", 0, nullptr);
  return keyed(db, AC_OP_DELETE);
}

hs_rc_t pwcreate(pw_db_t *db, int verflag) {
  const char *label = pw_fmtversion >= 500 ? "Ver 5.00" : verflag != 0 ? "Ver 2.10" : "Ver 3.01";
  return pwcreatelabel(db, label);
}

hs_rc_t pwcreatelabel(pw_db_t *db, const char label[8]) {
  const int g = groups_of_label(label);
  ac_tbl_t &t = db->tbl;
  t.req.mode = AC_CREATE;
  std::memcpy(t.req.memtype, label, 8);
  std::memcpy(t.ownertok, db->owner.b, sizeof t.ownertok);
  acsysreq(&t.req);
  // The create request's two one-byte settings and its text setting of every system table.
  t.req.valI[0] = 0;
  t.req.valI[1] = 28;
  std::memset(t.req.valI + 2, ' ', 30);
  t.req.valI[2] = 'C';
  setcols(db, g);
  packg(g, &db->rec, db->rbuf);
  t.rcur = db->rbuf;
  t.rend = db->rbuf + 168 + 8 * g;
  t.rowsper = 1;
  da_fid_t *none = nullptr;
  hs_rc_t rc = accreat(&t, &none);
  buffers(db);
  if (rc == 0) {
    t.req.mode = AC_UPDATE;
    db->ixstate = AC_IX_CLOSED;
    rc = acopen(&t, &db->fid);
    if (rc != 0) db->fid = nullptr;
  }
  setcols(db, pwlayout(db));
  return rc;
}

hs_rc_t pwadduser(pw_db_t *db, const char *name, const char *password, const uint8_t *preenc, const char *ip,
                  uint8_t rights, uint32_t lifetime, const char *groups, const uint8_t *history, int verflag,
                  uint32_t timeout, const char *lastlog, uint32_t strikes, const uint8_t *histidx, uint32_t fails) {
  // The group list: words at blanks and new-lines, at most 32.
  std::string words[PW_MAXGROUPS];
  int nwords = 0;
  const bool split = groups != nullptr && groups[0] != '\0' && groups[0] != ' ';
  if (split) {
    const char *p = groups;
    while (*p != '\0' && nwords < PW_MAXGROUPS) {
      while (*p == ' ' || *p == '\n') ++p;
      const char *w = p;
      while (*p != '\0' && *p != ' ' && *p != '\n') ++p;
      if (p > w) words[nwords++].assign(w, static_cast<size_t>(p - w));
    }
  }
  const char *first = nwords > 0 ? words[0].c_str() : groups;
  hs_rc_t rc = setrec(db, name, password, preenc == nullptr, ip, rights, lifetime, first, timeout, lastlog);
  if (rc != 0) return rc;
  pw_rec_t &r = db->rec;
  pwput32(&r, PW_FAILS, fails);
  if (preenc != nullptr) {
    std::memcpy(r.b + PW_PASSWORD, preenc, PW_PWLEN);
    pwput64(&r, PW_TIMESTMP, password != nullptr ? std::strtoll(password, nullptr, 10) : 0);
  } else {
    pwput64(&r, PW_TIMESTMP, 0);
  }
  if (db->fid != nullptr) {
    rc = pwfind(db);
    if (rc == PW_RC_NOTABLE) {
      db->fid = nullptr;
    } else if (rc != 0) {
      return rc;
    } else if (db->lastrows > 0) {
      pw_rec_t found;
      pwunpack(db, db->rbuf, &found);
      const bool group = std::memcmp(found.b + PW_IPADDR, PW_GROUPMARK, 16) == 0;
      explicit_bzero(found.b, PW_RECLEN);
      return group ? PW_RC_GROUPEXISTS : PW_RC_USEREXISTS;
    }
  }
  pwput32(&r, PW_STRIKES, strikes);
  r.b[PW_HISTIDX] = histidx != nullptr ? *histidx : 0;
  if (history != nullptr)
    std::memcpy(r.b + PW_OLDPW, history, PW_HISTORY * PW_PWLEN);
  else
    std::memset(r.b + PW_OLDPW, ' ', PW_HISTORY * PW_PWLEN);
  for (int i = 0; i < nwords; ++i) {
    if (words[i].empty()) continue;
    field(reinterpret_cast<char *>(r.b + PW_GROUPS + 8 * i), words[i].c_str(), 8, true);
  }
  if (db->fid == nullptr) {
    // The owner of a new table is the process's account.
    char user[8];
    std::memset(user, ' ', 8);
    struct passwd pwd, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pwd, buf, sizeof buf, &res) == 0 && res != nullptr) field(user, res->pw_name, 8, false);
    if ((rc = hptokmake(user, nullptr, &db->owner)) != 0) return rc;
    return pwcreate(db, verflag);
  }
  pwpack(db, &r, db->rbuf);
  db->tbl.rcur = db->rbuf;
  db->tbl.rend = db->rbuf + pwrowlen(db);
  db->tbl.rowsper = 1;
  rc = acixbuild(&db->tbl, db->fid, &db->ixstate, &db->ix);
  buffers(db);
  return rc;
}

int pwcmdsplit(char *text, char **words, int max) {
  int n = 0;
  char *p = text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (*p != '\0' && space(*p)) ++p;
  while (*p != '\0' && n < max) {
    if (*p == '"' || *p == '\'') {
      const char q = *p++;
      words[n++] = p;
      while (*p != '\0' && *p != q) ++p;
      if (*p == q) *p++ = '\0';
    } else {
      // A plain word ends at the next blank only: a tab inside it belongs to it.
      words[n++] = p;
      while (*p != '\0' && *p != ' ') ++p;
    }
    while (*p != '\0' && space(*p)) *p++ = '\0';
  }
  return n;
}
