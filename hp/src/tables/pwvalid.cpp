// Login validation and password rules: admits or refuses a login against its password record and makes
// its token, counts failed logins up to the lock, changes a password with its history ring and checks a
// new password's format. Passwords reach no log line; working copies of records are wiped after use.
#include "pwvalid.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "hslog.h"

namespace {

bool labelled(const pw_db_t *db, char label[8]) {
  pwlabel(db, label);
  if (db == nullptr || db->fid == nullptr) return false;
  for (int i = 0; i < 8; ++i)
    if (label[i] != ' ' && label[i] != '\0') return true;
  return false;
}

// A working copy of a record that is wiped when it goes.
struct Rec {
  pw_rec_t r;
  ~Rec() { explicit_bzero(r.b, PW_RECLEN); }
};
struct Field {
  uint8_t v[PW_PWLEN] = {};
  ~Field() { explicit_bzero(v, sizeof v); }
};

bool is_anonymous(const char *user) {
  static const char a[] = "anonymous";
  size_t i = 0;
  for (; user[i] != '\0' && i < sizeof a - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(user[i])) != a[i]) return false;
  return i == sizeof a - 1 && user[i] == '\0';
}

// The first 8 characters equal those of "ANONYMOUS" or of "anonymous".
bool anonymous_prefix(const char *user) {
  return std::strncmp(user, "ANONYMOU", 8) == 0 || std::strncmp(user, "anonymou", 8) == 0;
}

// The format rules of a new password of a user, in their order.
hs_rc_t format_rules(const char *user, const char *pw) {
  const size_t n = std::strlen(pw);
  if (n < 6 || n > 8) return PW_RC_LENGTH;
  bool digit = false, letter = false;
  for (size_t i = 0; i < n; ++i) {
    if (std::isdigit(static_cast<unsigned char>(pw[i]))) digit = true;
    if (std::isalpha(static_cast<unsigned char>(pw[i]))) letter = true;
  }
  if (!digit) return PW_RC_NODIGIT;
  if (!letter) return PW_RC_NOLETTER;
  if (user[0] != '\0' && std::strstr(pw, user) != nullptr) return PW_RC_HASNAME;
  return 0;
}

// The new password equals the record's current one or one of history slots 0 to 4.
bool reused(const pw_rec_t &r, const uint8_t *v) {
  int hit = pwsame(r.b + PW_PASSWORD, v);
  for (int i = 0; i < PW_RING; ++i) hit |= pwsame(r.b + PW_OLDPW + PW_PWLEN * i, v);
  return hit != 0;
}

// Writes a record back over the row of the working record's name.
hs_rc_t writeback(pw_db_t *db, const pw_rec_t &r) {
  pwpack(db, &r, db->rbuf);
  return pwupdate(db);
}

}  // namespace

hs_rc_t pwstrike(pw_db_t *db) {
  Rec R;
  pwunpack(db, db->rbuf, &R.r);
  const uint32_t strikes = pwget32(&R.r, PW_STRIKES), fails = pwget32(&R.r, PW_FAILS);
  if (!(strikes < fails)) return strikes == fails ? PW_RC_LOCKED : 0;
  pwput32(&R.r, PW_STRIKES, strikes + 1);
  hs_rc_t rc = writeback(db, R.r);
  return strikes + 1 == fails ? PW_RC_LOCKED : rc;
}

hs_rc_t pwclrstrike(pw_db_t *db) {
  Rec R;
  pwunpack(db, db->rbuf, &R.r);
  pwput32(&R.r, PW_STRIKES, 0);
  return writeback(db, R.r);
}

hs_rc_t pwvalid(pw_db_t *db, const char *user, const char *password, int32_t source, char *group,
                const char *address, hp_usertok_t *token, int32_t special, int32_t *perf) {
  return pwvalidv(db, user, password, nullptr, source, group, address, token, special, perf);
}

hs_rc_t pwvalidv(pw_db_t *db, const char *user, const char *password, const uint8_t *verifier, int32_t source,
                 char *group, const char *address, hp_usertok_t *token, int32_t special, int32_t *perf) {
  if (password == nullptr) password = "";
  if (address == nullptr) address = "";
  char X[8];
  std::memset(X, ' ', 8);
  if (group != nullptr)
    for (int i = 0; i < 8 && group[i] != '\0'; ++i) X[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(group[i])));
  char label[8];
  const bool haslabel = labelled(db, label);
  hs_rc_t status = PW_RC_NOUSER;
  Rec R;
  Field given;
  bool row = false;
  if (db != nullptr) {
    if (!is_anonymous(user)) {
      if (std::strlen(user) > 8) return PW_RC_NOUSER;
      if (source == PW_AUTH_NONE && std::strlen(password) > 8) return PW_RC_BADPW;
    }
    // The verifier is derived before anything of the record is read.
    if (source == PW_AUTH_NONE && verifier != nullptr) {
      std::memcpy(given.v, verifier, PW_PWLEN);
    } else if (source == PW_AUTH_NONE && pwverifier(user, password, given.v) != 0) {
      return PW_RC_NOVERIFIER;
    }
    pwsetname(db, user);
    std::memcpy(db->rec.b + PW_PASSWORD, given.v, PW_PWLEN);
    status = pwfind(db);
    row = status == 0 && db->lastrows > 0;
    if (status == 0 && !row) status = PW_RC_NOUSER;
  }
  if (row) {
    pwunpack(db, db->rbuf, &R.r);
    status = 0;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (source == PW_AUTH_NONE) {
      if (!pwsame(R.r.b + PW_PASSWORD, given.v)) {
        status = PW_RC_BADPW;
      } else if (haslabel) {
        const uint32_t strikes = pwget32(&R.r, PW_STRIKES), fails = pwget32(&R.r, PW_FAILS);
        const int64_t stamp = pwget64(&R.r, PW_TIMESTMP), last = pwget64(&R.r, PW_LASTLOG);
        const uint32_t timeout = pwget32(&R.r, PW_TIMEOUT);
        if (strikes == fails) {
          hslog("Userid Validation failed: user %s %s\n", user, "is disabled");
          return PW_RC_LOCKED;
        }
        if (stamp != 0 && timeout != 0x7FFFFFFF && now - last > static_cast<int64_t>(timeout)) {
          pwput32(&R.r, PW_STRIKES, fails);
          char when[32] = "";
          const time_t t = static_cast<time_t>(last);
          struct tm tmv;
          if (localtime_r(&t, &tmv) != nullptr) std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tmv);
          hslog("%s %s %s %s.\n", "Userid Validation failed: user", user, "has not logged in since", when);
          hslog("Disabling User %s.\n", user);
          (void)writeback(db, R.r);
          return PW_RC_LOCKED;
        }
        pwput64(&R.r, PW_LASTLOG, now);
        if (R.r.b[PW_HISTIDX] >= PW_HISTORY) R.r.b[PW_HISTIDX] = 0;
        (void)writeback(db, R.r);
      }
    }
    if (status == 0 && std::strcmp(address, PW_ANYADDR) != 0) {
      const char *ip = reinterpret_cast<const char *>(R.r.b + PW_IPADDR);
      int n = 16;
      while (n > 0 && ip[n - 1] == ' ') --n;
      if (n > 0 && (std::strlen(address) != static_cast<size_t>(n) || std::memcmp(ip, address, static_cast<size_t>(n)) != 0))
        status = PW_RC_BADADDR;
    }
    if (status == 0 && group != nullptr) {
      if (group[0] != '\0') {
        const int G = pwlayout(db);
        bool member = false;
        for (int i = 0; i < G; ++i)
          if (std::memcmp(R.r.b + PW_GROUPS + 8 * i, X, 8) == 0) member = true;
        if (!member) status = PW_RC_NOGROUP;
      } else {
        int n = 0;
        while (n < 8 && R.r.b[PW_GROUPS + n] != ' ') {
          group[n] = static_cast<char>(R.r.b[PW_GROUPS + n]);
          ++n;
        }
        group[n] = '\0';
        std::memcpy(X, R.r.b + PW_GROUPS, 8);
      }
    }
    if (status == 0) {
      (void)pwclrstrike(db);
      uint8_t K = R.r.b[PW_SPECIAL];
      if (special != 0 && (K & HP_TOKCLS_SPECIAL) == 0) {
        status = PW_RC_NOSPECIAL;
      } else {
        if (special == 0) K = static_cast<uint8_t>(K & ~HP_TOKCLS_SPECIAL);
        K = static_cast<uint8_t>(K | 0x10);
        if (perf != nullptr) *perf = (K & 0x80) ? 3 : (K & 0x40) ? 2 : 1;
        if (hptokmkcls(reinterpret_cast<const char *>(R.r.b + PW_USERNAME), X, K, token) != 0) status = PW_RC_TOKEN;
      }
      if (status == 0) {
        if (source != PW_AUTH_NONE) return 0;
        const int64_t stamp = pwget64(&R.r, PW_TIMESTMP);
        if (stamp == 0) return PW_RC_EXPIRED;
        if (now - stamp > static_cast<int64_t>(pwget32(&R.r, PW_EXPSECS))) return PW_RC_EXPIRED;
        return 0;
      }
    }
  } else if (anonymous_prefix(user)) {
    // The guest identity: no row of that name, so the ACLs govern it as class 0, never ACL-special.
    if (hptokmkcls("ANONYMOU", nullptr, 0, token) != 0) {
      status = PW_RC_TOKEN;
    } else {
      if (perf != nullptr) *perf = 1;
      return special != 0 ? PW_RC_NOSPECIAL : 0;
    }
  }
  if (token != nullptr) std::memset(token->b, ' ', HP_TOKLEN);
  if (haslabel && status == PW_RC_BADPW) {
    hs_rc_t s = pwstrike(db);
    if (s == PW_RC_LOCKED) return s;
  }
  return status;
}

hs_rc_t pwchange(pw_db_t *db, const char *user, const char *newpw) {
  Field v;
  if (pwverifier(user, newpw, v.v) != 0) return PW_RC_NOVERIFIER;
  if (db == nullptr || db->fid == nullptr) return PW_RC_NOTABLE;
  pwsetname(db, user);
  hs_rc_t rc = pwfind(db);
  if (rc != 0) return rc;
  if (db->lastrows == 0) return PW_RC_NOUSER;
  Rec R;
  pwunpack(db, db->rbuf, &R.r);
  // The record keeps a password's first 8 characters and a login refuses a longer one, so a longer new
  // password would be stored cut and the one the user chose would never log in: it breaks the length rule
  // under every label, also where the format rules do not apply.
  if (std::strlen(newpw) > 8) return PW_RC_LENGTH;
  char label[8];
  if (!labelled(db, label)) {
    if (pwsame(R.r.b + PW_PASSWORD, v.v)) return PW_RC_REUSED;
  } else {
    if (std::memcmp(label, "Ver 2.1", 7) != 0 && (rc = format_rules(user, newpw)) != 0) return rc;
    if (reused(R.r, v.v)) return PW_RC_REUSED;
    int idx = R.r.b[PW_HISTIDX];
    if (idx >= PW_RING) idx = 0;  // a damaged index restarts the ring
    std::memcpy(R.r.b + PW_OLDPW + PW_PWLEN * idx, R.r.b + PW_PASSWORD, PW_PWLEN);
    R.r.b[PW_HISTIDX] = static_cast<uint8_t>(idx == PW_RING - 1 ? 0 : idx + 1);
    pwput32(&R.r, PW_STRIKES, 0);
  }
  std::memcpy(R.r.b + PW_PASSWORD, v.v, PW_PWLEN);
  pwput64(&R.r, PW_TIMESTMP, static_cast<int64_t>(std::time(nullptr)));
  return writeback(db, R.r);
}

hs_rc_t pwrules(pw_db_t *db, const char *user, const char *newpw, int32_t history, int32_t skipformat) {
  char label[8];
  if (!labelled(db, label)) {
    // No format rules; the history check is the current password alone, compared with the row last read
    // (a login check here would stamp the row and admit a reuse by a user without the special right).
    if (history == 0) return 0;
    Field v;
    if (pwverifier(user, newpw, v.v) != 0) return PW_RC_NOVERIFIER;
    if (db == nullptr || db->fid == nullptr || db->lastrows == 0) return 0;
    Rec R;
    pwunpack(db, db->rbuf, &R.r);
    return pwsame(R.r.b + PW_PASSWORD, v.v) ? PW_RC_REUSED : 0;
  }
  if (std::memcmp(label, "Ver 2.1", 7) != 0 && skipformat == 0) {
    hs_rc_t rc = format_rules(user, newpw);
    if (rc != 0) return rc;
  }
  if (history != 0) {
    Field v;
    if (pwverifier(user, newpw, v.v) != 0) return PW_RC_NOVERIFIER;
    Rec R;
    pwunpack(db, db->rbuf, &R.r);
    if (reused(R.r, v.v)) return PW_RC_REUSED;
  }
  return 0;
}
