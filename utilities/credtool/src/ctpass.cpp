// The password manager's password and account commands: authorize, reset and chgpass, and the six commands
// that change one setting of a user (chgauth, chgexpire, chgtimeout, chgfail, chgip, chgperfclass).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ctstate.h"
#include "hptok.h"
#include "pwvalid.h"

namespace {

constexpr uint32_t kNone = 0x7FFFFFFF;

// Answers that hold passwords are wiped when the command ends.
struct Secret {
  char v[CT_ANSWER] = {};
  ~Secret() { explicit_bzero(v, sizeof v); }
};


// A history index outside the ring (0 to 4) starts the ring again: the stored byte may come from an imported
// file or a damaged record, and slot 5 is outside the ring that the rules compare.
int ringindex(uint8_t b) { return b < PW_RING ? b : 0; }


// The common frame of the account commands: gate, user, value (checked and asked again), the change, the
// write and the messages.
struct Setting {
  const char *op;
  const char *prompt;     // "%s" takes the user name where the prompt names it
  int allowempty;
  const char *reprompt;   // idem
  const char *success;
};

template <typename Check, typename Apply>
void setting(ct_state_t *st, int n, char **words, const Setting &s, Check check, Apply apply) {
  if (ctauthgate(st, CT_GATE_A) == 0) return;
  char name[CT_ANSWER], value[CT_ANSWER];
  if (ctvalue(n, words, 0, "Enter username> ", name, CT_ANSWER, 0, 0) == 0) return;
  pw_rec_t r;
  if (ctfinduser(st, name, &r) == 0) return;
  char prompt[160], reprompt[160];
  std::snprintf(prompt, sizeof prompt, s.prompt, name);
  std::snprintf(reprompt, sizeof reprompt, s.reprompt != nullptr ? s.reprompt : s.prompt, name);
  if (ctvalue(n, words, 1, prompt, value, CT_ANSWER, 0, s.allowempty) == 0) return;
  while (!check(value)) {
    if (ctprompt(reprompt, value, CT_ANSWER, 0, s.allowempty) == 0) return;
  }
  pwunpack(st->db, st->db->rbuf, &r);
  apply(r, value);
  pwpack(st->db, &r, st->db->rbuf);
  if (pwupdate(st->db) != 0) {
    std::printf("Internal error\n");
    return;
  }
  ctaudit(0, s.op, n, words);
  std::printf(s.success, name);
}

}  // namespace

void ctauthorize(ct_state_t *st, int n, char **words) {
  st->authorized = 0;
  char name[CT_ANSWER];
  Secret pw;
  if (ctvalue(n, words, 0, "Enter username to authorize> ", name, CT_ANSWER, 0, 0) == 0) return;
  if (n < 2) {
    pw_rec_t r;
    if (ctfinduser(st, name, &r) == 0) return;
  }
  char prompt[64];
  std::snprintf(prompt, sizeof prompt, "Enter password for %s> ", name);
  if (ctvalue(n, words, 1, prompt, pw.v, CT_ANSWER, 1, 0) == 0) return;
  hp_usertok_t tok;
  hs_rc_t rc = pwvalid(st->db, name, pw.v, PW_AUTH_NONE, nullptr, PW_ANYADDR, &tok, 1, nullptr);
  if (rc == PW_RC_NOSPECIAL) rc = pwvalid(st->db, name, pw.v, PW_AUTH_NONE, nullptr, PW_ANYADDR, &tok, 0, nullptr);
  if (rc == 0 || rc == PW_RC_EXPIRED) {
    uint8_t plain[HP_TOKPLAIN];
    if (hptokplain(&tok, plain) != 0) {
      std::printf("Internal error\n");
      return;
    }
    if ((plain[HP_TOKPLAIN - 1] & HP_TOKCLS_SPECIAL) != 0) {
      ctaudit(0, "AUTHORIZE", n, words);
      std::printf("User %s authorized\n", name);
      st->authorized = 1;
    } else {
      std::printf("User %s NOT authorized\n", name);
    }
  } else if (rc == PW_RC_BADPW) {
    std::printf("Password not valid for %s\n", name);
  } else if (rc == PW_RC_NOUSER) {
    std::printf("User %s not found in password database\n", name);
  } else {
    std::printf("Internal error\n");
  }
}

void ctreset(ct_state_t *st, int n, char **words) {
  if (ctauthgate(st, CT_GATE_A) == 0) return;
  char name[CT_ANSWER];
  Secret pw, pw2;
  if (ctvalue(n, words, 0, "Enter username to reset password for> ", name, CT_ANSWER, 0, 0) == 0) return;
  pw_rec_t r;
  if (ctfinduser(st, name, &r) == 0) return;
  if (ctvalue(n, words, 1, "Enter new password for this user>", pw.v, CT_ANSWER, 1, 0) == 0) return;
  if (ctvalue(n, words, 2, "Verify new password>", pw2.v, CT_ANSWER, 1, 0) == 0) return;
  if (std::strcmp(pw.v, pw2.v) != 0) {
    std::printf("Passwords did not match\n");
    return;
  }
  pw_db_t *db = st->db;
  if (pwsetrec(db, name, pw.v, "", 0, 0, "", 0, nullptr) != 0 || pwfind(db) != 0 || db->lastrows == 0) {
    std::printf("User %s is not in database.\n", name);
    return;
  }
  pwunpack(db, db->rbuf, &r);
  std::memcpy(r.b + PW_PASSWORD, db->rec.b + PW_PASSWORD, PW_PWLEN);
  std::memset(r.b + PW_OLDPW, ' ', PW_HISTORY * PW_PWLEN);
  pwput32(&r, PW_STRIKES, 0);
  r.b[PW_HISTIDX] = 0;
  pwpack(db, &r, db->rbuf);
  db->rec = r;
  if (hs_rc_t rc = ctpwrules(st, name, pw.v, 0); rc != 0) {
    ctrulemsg(st, rc);
    return;
  }
  pwput64(&db->rec, PW_TIMESTMP, 0);  // the user changes the password at the next login
  pwpack(db, &db->rec, db->rbuf);
  if (pwupdate(db) != 0) {
    std::printf("Internal error\n");
    return;
  }
  ctaudit(0, "RESET", n, words);
  std::printf("User %s reset\n", name);
}

void ctchgpass(ct_state_t *st, int n, char **words) {
  char name[CT_ANSWER];
  Secret oldpw, pw, pw2;
  if (ctvalue(n, words, 0, "Enter username> ", name, CT_ANSWER, 0, 0) == 0) return;
  pw_rec_t r;
  if (ctfinduser(st, name, &r) == 0) return;
  char prompt[64];
  std::snprintf(prompt, sizeof prompt, "Enter old password for %s> ", name);
  if (ctvalue(n, words, 1, prompt, oldpw.v, CT_ANSWER, 1, 0) == 0) return;
  if (ctvalue(n, words, 2, "Enter new password>", pw.v, CT_ANSWER, 1, 0) == 0) return;
  if (ctvalue(n, words, 3, "Verify new password>", pw2.v, CT_ANSWER, 1, 0) == 0) return;
  if (std::strcmp(pw.v, pw2.v) != 0) {
    std::printf("Passwords did not match\n");
    return;
  }
  pw_db_t *db = st->db;
  pwunpack(db, db->rbuf, &db->rec);
  uint8_t kept[PW_PWLEN];
  struct Wipe {
    uint8_t *k;
    ~Wipe() { explicit_bzero(k, PW_PWLEN); }
  } wipe{kept};
  (void)pwsetrec(db, name, oldpw.v, "", 0, 0, "", 0, nullptr);
  std::memcpy(kept, db->rec.b + PW_PASSWORD, PW_PWLEN);
  hp_usertok_t tok;
  hs_rc_t valid = pwvalid(db, name, oldpw.v, PW_AUTH_NONE, nullptr, PW_ANYADDR, &tok, 1, nullptr);
  if (valid == PW_RC_NOSPECIAL) valid = pwvalid(db, name, oldpw.v, PW_AUTH_NONE, nullptr, PW_ANYADDR, &tok, 0, nullptr);
  if (valid == PW_RC_BADPW) {
    std::printf("Password is incorrect for user %s.\n", name);
    return;
  }
  if (valid == PW_RC_LOCKED) {
    std::printf("User %s %s %s %s\n", name, "has been disabled. Please reset", name, "before changing their password.");
    return;
  }
  if (hs_rc_t rc = ctpwrules(st, name, pw.v, 1); rc != 0) {
    ctrulemsg(st, rc);
    return;
  }
  if (valid != 0 && valid != PW_RC_EXPIRED) {
    std::printf("Invalid password for %s\n", name);
    return;
  }
  if (ctlabelled(st)) {
    pwunpack(db, db->rbuf, &r);
    const int i = ringindex(r.b[PW_HISTIDX]);
    std::memcpy(r.b + PW_OLDPW + PW_PWLEN * i, kept, PW_PWLEN);
    std::memcpy(db->rec.b + PW_OLDPW + PW_PWLEN * i, kept, PW_PWLEN);
    const uint8_t next = static_cast<uint8_t>(i == PW_RING - 1 ? 0 : i + 1);
    r.b[PW_HISTIDX] = next;
    db->rec.b[PW_HISTIDX] = next;
    pwpack(db, &r, db->rbuf);
  }
  pwunpack(db, db->rbuf, &db->rec);
  char upper[9] = {};
  for (int i = 0; i < 8 && name[i] != '\0'; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  if (pwscramble(db, upper, pw.v) != 0) {
    std::printf("Internal error\n");
    return;
  }
  pwput64(&db->rec, PW_TIMESTMP, static_cast<int64_t>(std::time(nullptr)));
  pwpack(db, &db->rec, db->rbuf);
  if (pwupdate(db) != 0) {
    std::printf("Internal error\n");
    return;
  }
  ctaudit(0, "CHGPASS", n, words);
  std::printf("Password updated for %s\n", name);
}

void ctchgauth(ct_state_t *st, int n, char **words) {
  static const Setting s{"CHGAUTH", "Enter authorization level (0 to 7) for %s: > ", 0, nullptr,
                         "Authorization level updated for %s\n"};
  setting(
      st, n, words, s,
      [](const char *v) {
        if (v[0] != '\0' && v[1] == '\0' && std::strchr("01234567", v[0]) != nullptr) return true;
        std::printf("Invalid authorization level\n");
        return false;
      },
      [](pw_rec_t &r, const char *v) {
        r.b[PW_SPECIAL] = static_cast<uint8_t>((r.b[PW_SPECIAL] & 0xE0) | (v[0] - '0'));
      });
}

void ctchgexpire(ct_state_t *st, int n, char **words) {
  static const Setting s{"CHGEXPIRE", "Enter password expiration time in days > ", 1, nullptr,
                         "Expire time updated for %s\n"};
  uint32_t secs = kNone;
  setting(
      st, n, words, s,
      [&](const char *v) {
        if (ctdays(v, false, &secs)) return true;
        std::printf("Expiration time must be a positive integer\n");
        return false;
      },
      [&](pw_rec_t &r, const char *) { pwput32(&r, PW_EXPSECS, secs); });
}

void ctchgtimeout(ct_state_t *st, int n, char **words) {
  static const Setting s{"CHGTIMEOUT", "Enter login expiration time in days > ", 1, nullptr,
                         "Login expiration time updated for %s\n"};
  uint32_t secs = kNone;
  setting(
      st, n, words, s,
      [&](const char *v) {
        if (ctdays(v, true, &secs)) return true;
        std::printf("Expiration time must be a positive integer\n");
        return false;
      },
      [&](pw_rec_t &r, const char *) { pwput32(&r, PW_TIMEOUT, secs); });
}

void ctchgfail(ct_state_t *st, int n, char **words) {
  static const Setting s{"CHGFAIL", "Enter the number of allowed login failures (carriage return for infinite > ", 1,
                         "Enter the maximum allowed login failures <Default = infinite> > ",
                         "Allowed login failures updated for %s\n"};
  uint32_t fails = kNone;
  setting(
      st, n, words, s,
      [&](const char *v) {
        if (v[0] == '\0' || std::strcmp(v, "-") == 0) {
          fails = kNone;
          return true;
        }
        const long f = std::strtol(v, nullptr, 10);
        if (f >= 0) {
          fails = f < static_cast<long>(kNone) ? static_cast<uint32_t>(f) : kNone;
          return true;
        }
        std::printf("The maximum login failures must be a positive integer\n");
        return false;
      },
      [&](pw_rec_t &r, const char *) { pwput32(&r, PW_FAILS, fails); });
}

void ctchgip(ct_state_t *st, int n, char **words) {
  static const Setting s{"CHGIP", "Enter the ipaddress (carriage return for none) > ", 1, nullptr,
                         "IP Address updated for %s\n"};
  setting(
      st, n, words, s, [](const char *) { return true; },
      [](pw_rec_t &r, const char *v) {
        const char *ip = std::strcmp(v, "-") == 0 ? "" : v;
        const size_t len = std::strlen(ip);
        std::memset(r.b + PW_IPADDR, ' ', 16);
        std::memcpy(r.b + PW_IPADDR, ip, len < 16 ? len : 16);
      });
}

void ctchgperfclass(ct_state_t *st, int n, char **words) {
  static const Setting s{"CHGPERFCLASS",
                         "Enter %s's performance class(1=LOW 2=MED 3=HIGH carriage return for LOW) > ", 1,
                         "Enter %s's performance class (1=LOW 2=MED 3=HIGH carriage return for LOW) > ",
                         "Performance value updated for %s\n"};
  uint8_t cls = 0x20;
  setting(
      st, n, words, s,
      [&](const char *v) {
        if (v[0] == '\0' || std::strcmp(v, "-") == 0) {
          cls = 0x20;
          return true;
        }
        const long c = std::strtol(v, nullptr, 10);
        if (c >= 1 && c <= 3) {
          cls = static_cast<uint8_t>(0x10 << c);
          return true;
        }
        std::printf("\n \"%i\" is not a valid Performance Class value.\n\n", static_cast<int>(c));
        std::printf("The Performance Class must be between 1(LOW) and 3(HIGH) inclusively.\n\n");
        return false;
      },
      [&](pw_rec_t &r, const char *) { r.b[PW_SPECIAL] = static_cast<uint8_t>((r.b[PW_SPECIAL] & 0x07) | cls); });
}
