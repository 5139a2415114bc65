// Steps the password manager's commands share: the authorization gate, the user and group lookups, the
// messages of the password rules, the audit hook, and a value taken from the words or asked for.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "ctstate.h"
#include "pwvalid.h"

int ctauthgate(const ct_state_t *st, int form) {
  if (st->authorized != 0) return 1;
  if (form == CT_GATE_A)
    std::printf("%s\n%s\n", "You do not have authorization to the password database.",
                "Use the \"authorize\" command to obtain authorization.");
  else
    std::printf("You do not have authorization to the password database.\n   Use the \"authorize\" command to "
                "obtain authorization.\n");
  return 0;
}

bool ctlabelled(const ct_state_t *st) {
  if (st->db == nullptr || st->db->fid == nullptr) return false;
  char label[8];
  pwlabel(st->db, label);
  for (char c : label)
    if (c != ' ' && c != '\0') return true;
  return false;
}

bool ctdays(const char *v, bool dash, uint32_t *out) {
  constexpr uint32_t none = 0x7FFFFFFF;
  if (v[0] == '\0' || (dash && std::strcmp(v, "-") == 0)) {
    *out = none;
    return true;
  }
  long long d = 0;
  for (const char *p = v; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    if (d < 100000000) d = d * 10 + (*p - '0');
  }
  if (d <= 0) return false;
  *out = d < 24856 ? static_cast<uint32_t>(d * 86400) : none;
  return true;
}

int ctisgroup(const pw_rec_t *r) { return std::memcmp(r->b + PW_IPADDR, PW_GROUPMARK, 16) == 0 ? 1 : 0; }

int ctfinduser(ct_state_t *st, const char *name, pw_rec_t *rec) {
  pwsetname(st->db, name);
  const hs_rc_t rc = pwfind(st->db);
  if (rc == PW_RC_NOTABLE) {
    std::printf("Password database not found\n");
    return 0;
  }
  if (rc != 0) {
    std::printf("Password database internal error\n");
    return 0;
  }
  if (st->db->lastrows == 0) {
    std::printf("User %s not found in password database\n", name);
    return 0;
  }
  pwunpack(st->db, st->db->rbuf, rec);
  if (ctisgroup(rec) != 0) {
    std::printf("Invalid user name. %s is a group name, not a user name\n", name);
    return 0;
  }
  return 1;
}

int ctgroupexists(ct_state_t *st, const char *name) {
  if (std::strlen(name) > 8) return 0;
  pwsetname(st->db, name);
  if (pwfind(st->db) != 0 || st->db->lastrows == 0) return 0;
  pw_rec_t r;
  pwunpack(st->db, st->db->rbuf, &r);
  return ctisgroup(&r);
}

hs_rc_t ctpwrules(const ct_state_t *st, const char *name, const char *pw, int32_t history) {
  const hs_rc_t rc = pwrules(st->db, name, pw, history, st->both);
  if (rc != 0) return rc;
  return std::strlen(pw) > 8 ? PW_RC_LENGTH : 0;
}

void ctrulemsg(const ct_state_t *st, hs_rc_t rc) {
  if (rc == PW_RC_REUSED) {
    if (st->newfmt != 0)
      std::printf("%s %s %i %s\n", "Password Validation Failed: The new", "password must be different than the last",
                  6, "passwords\n");
    else
      std::printf("%s %s", "Password Validation Failed: The new password", "must be different than the last password.\n");
  } else if (rc == PW_RC_NODIGIT) {
    std::printf("%s %s", "Password Validation Failed: password must contain", "at least 1 numeric character \n");
  } else if (rc == PW_RC_LENGTH) {
    std::printf("%s %s %i - %i %s", "Password Validation Failed: password must", "contain", 6, 8, "characters\n");
  } else if (rc == PW_RC_NOLETTER) {
    std::printf("%s %s", "Password Validation Failed: password must contain",
                "at least 1 character from either of the sets A-Z, a-z\n");
  } else if (rc == PW_RC_HASNAME) {
    std::printf("Password Validation Failed: password can't contain the userid\n");
  } else {
    std::printf("Internal error\n");
  }
}

int ctaudit(int, const char *, int, char **) { return 0; }

int ctvalue(int n, char **words, int i, const char *prompt, char *out, int size, int hidden, int allowempty) {
  if (i < n) {
    std::snprintf(out, static_cast<size_t>(size), "%s", words[i]);
    return 1;
  }
  return ctprompt(prompt, out, size, hidden, allowempty) != 0 ? 1 : 0;
}
