// The password manager's user and group commands: add, groupdef, delete, groupdel, groupmem, list and groups.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ctstate.h"
#include "pwvalid.h"

namespace {

constexpr uint32_t kNone = 0x7FFFFFFF;

// A name of at most 8 ASCII letters, digits and underscores; else the messages (with the prefix) and false.
bool namecheck(const char *name, const char *prefix, const char *what) {
  if (std::strlen(name) > 8) {
    std::printf("%s failed: %s must be 8 characters or less\n", prefix, what);
    return false;
  }
  for (const char *p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(c < 0x80 && (std::isalnum(c) || c == '_'))) {
      std::printf("%s failed: character must be alphanumeric or underscore\n", prefix);
      std::printf("%s failed: erroneous character was %c (ascii %d)\n", prefix, *p, static_cast<int>(c));
      return false;
    }
  }
  return true;
}

bool level_ok(const char *v) { return v[0] != '\0' && v[1] == '\0' && std::strchr("01234567", v[0]) != nullptr; }


// A decimal integer with an optional sign; text without digits reads as 0.
long number(const char *v) { return std::strtol(v, nullptr, 10); }

// Asks again with `reprompt` until `ok` takes the answer; false at the end of input.
template <typename F>
bool untilvalid(char *buf, const char *reprompt, int allowempty, F ok) {
  while (!ok(buf)) {
    if (ctprompt(reprompt, buf, CT_ANSWER, 0, allowempty) == 0) return false;
  }
  return true;
}

bool confirmed(int n, char **words) {
  if (n == 2 && words[1][0] == '!') return true;
  char ans[256];
  if (ctprompt("Enter 'Y' to confirm delete> ", ans, sizeof ans, 0, 1) == 0) return false;
  return ans[0] == 'Y' || ans[0] == 'y';
}

// The 24-character local date and time of a time value.
void when(int64_t t, char out[32]) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  out[0] = '\0';
  if (localtime_r(&tt, &tmv) != nullptr) std::strftime(out, 32, "%a %b %e %H:%M:%S %Y", &tmv);
}

bool allzero(const uint8_t *p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

void listheader() {
  std::printf("%8s %s %s %s %s %s %s %s %s %s %s \n", "        ", "AUTH ", "PERF                  ", "  DEFAULT ",
              "  OTHER   ", "EXPIRE", "                        ", "                        ", "TIMEOUT ", "ALLOWED  ",
              "ACCRUED");
  std::printf("%8s %s %s %s %s %s %s %s %s %s %s %s \n", "  USER  ", "LEVEL", "CLASS", "   IP ADDRESS   ", "  GROUP   ",
              "  GROUPS  ", "PERIOD", " PASSWORD LAST MODIFIED ", "LAST LOGIN              ", "PERIOD  ",
              "FAILURES ", "FAILURES");
  std::printf("%8s %s %s %s %s %s %s %s %s %s %s %s \n", "--------", "-----", "-----", "----------------",
              " -------- ", " -------- ", "------", "------------------------", "------------------------",
              "--------", "---------", "--------");
}

void listuser(const ct_state_t *st, const pw_rec_t &r) {
  const int G = pwlayout(st->db);
  char name[9];
  std::memcpy(name, r.b + PW_USERNAME, 8);
  name[8] = '\0';
  for (int i = 7; i >= 0 && name[i] == ' '; --i) name[i] = '\0';
  const uint8_t sp = r.b[PW_SPECIAL];
  std::printf("%-8s   %-3d", name, sp & 7);
  const uint8_t cls = sp & 0xE0;
  std::printf("  %4s", cls == 0x80 ? "HIGH" : cls == 0x40 ? "MED " : cls == 0x20 ? "LOW " : "NONE");
  std::printf(" %.16s ", reinterpret_cast<const char *>(r.b + PW_IPADDR));
  const char *groups = reinterpret_cast<const char *>(r.b + PW_GROUPS);
  if (groups[0] != '\0')
    std::printf("  %.8s  ", groups);
  else
    std::printf("            ");
  int shown = 0;
  for (int i = 1; i < G; ++i)
    if (groups[8 * i] != '\0') {
      shown = i;
      break;
    }
  if (shown > 0)
    std::printf(" %-8.8s ", groups + 8 * shown);
  else
    std::printf("           ");
  const uint32_t exp = pwget32(&r, PW_EXPSECS);
  if (exp == kNone)
    std::printf("  %-5s ", "none");
  else
    std::printf(" %6d ", static_cast<int>(exp / 86400));
  const uint32_t strikes = pwget32(&r, PW_STRIKES), fails = pwget32(&r, PW_FAILS);
  char date[32];
  if (!(strikes < fails)) {
    std::printf("       disabled         ");
  } else if (allzero(r.b + PW_TIMESTMP, 8)) {
    std::printf("         never          ");
  } else {
    when(pwget64(&r, PW_TIMESTMP), date);
    std::printf("%-24s ", date);
  }
  if (st->newfmt != 0) {
    if (allzero(r.b + PW_LASTLOG, 8)) {
      std::printf("         never          ");
    } else {
      when(pwget64(&r, PW_LASTLOG), date);
      std::printf(" %-24s ", date);
    }
    const uint32_t timeout = pwget32(&r, PW_TIMEOUT);
    if (timeout == kNone)
      std::printf("  %-5s", "none    ");
    else
      std::printf(" %6d", static_cast<int>(timeout / 86400));
    if (fails == kNone)
      std::printf("%s", "infinite");
    else
      std::printf(" %6d", static_cast<int>(fails));
    std::printf(" %6d", static_cast<int>(strikes));
  }
  std::printf("\n");
  for (int i = (shown > 0 ? shown : G) + 1; i < G; ++i) {
    bool blank = true;
    for (int k = 0; k < 8; ++k) blank = blank && groups[8 * i + k] == ' ';
    if (!blank) std::printf("%s %s %s %s %.8s\n", "        ", "     ", "                ", "           ", groups + 8 * i);
  }
}

}  // namespace

void ctadd(ct_state_t *st, int n, char **words) {
  if (ctauthgate(st, CT_GATE_A) == 0) return;
  char name[CT_ANSWER], pw[CT_ANSWER], pw2[CT_ANSWER], level[CT_ANSWER], ip[CT_ANSWER], exp[CT_ANSWER],
      group[CT_ANSWER], tmo[CT_ANSWER], fl[CT_ANSWER], perf[CT_ANSWER];
  struct Wipe {
    char *a, *b;
    ~Wipe() {
      explicit_bzero(a, CT_ANSWER);
      explicit_bzero(b, CT_ANSWER);
    }
  } wipe{pw, pw2};
  if (ctvalue(n, words, 0, "Enter username to add> ", name, CT_ANSWER, 0, 0) == 0) return;
  if (!namecheck(name, "Add", "username")) return;
  char prompt[128];
  std::snprintf(prompt, sizeof prompt, "Enter password for %s> ", name);
  if (ctvalue(n, words, 1, prompt, pw, CT_ANSWER, 1, 0) == 0) return;
  if (ctvalue(n, words, 2, "Verify password>", pw2, CT_ANSWER, 1, 0) == 0) return;
  if (n < 3 && std::strcmp(pw, pw2) != 0) {
    std::printf("Add failed: ");
    std::printf("Passwords did not match\n");
    return;
  }
  if (hs_rc_t rc = ctpwrules(st, name, pw2, 0); rc != 0) {
    ctrulemsg(st, rc);
    return;
  }
  char reprompt[128];
  std::snprintf(reprompt, sizeof reprompt, "Enter authorization level (0 to 7) for %s: > ", name);
  if (ctvalue(n, words, 3, reprompt, level, CT_ANSWER, 0, 0) == 0) return;
  if (!untilvalid(level, reprompt, 0, [](const char *v) {
        if (level_ok(v)) return true;
        std::printf("Invalid authorization level: %s\n", v);
        return false;
      }))
    return;
  uint8_t special = static_cast<uint8_t>(level[0] - '0');
  if (ctvalue(n, words, 4, "Enter IP Address or <Return> > ", ip, CT_ANSWER, 0, 1) == 0) return;
  if (std::strcmp(ip, "-") == 0) ip[0] = '\0';
  uint32_t expsecs = kNone, timeout = kNone, fails = kNone;
  if (ctvalue(n, words, 5, "Enter password expiration time in days > ", exp, CT_ANSWER, 0, 1) == 0) return;
  if (!untilvalid(exp, "Enter password expiration time in days > ", 1, [&](const char *v) {
        if (ctdays(v, true, &expsecs)) return true;
        std::printf("Expiration time must be a positive integer\n");
        return false;
      }))
    return;
  if (ctvalue(n, words, 6, "Enter group name or <Return> > ", group, CT_ANSWER, 0, 1) == 0) return;
  if (std::strcmp(group, "-") == 0) group[0] = '\0';
  if (st->newfmt != 0) {
    const char *tp = "Enter the maximum allowed time (in days) between successful logins <Default = infinite> > ";
    if (ctvalue(n, words, 7, tp, tmo, CT_ANSWER, 0, 1) == 0) return;
    if (!untilvalid(tmo, tp, 1, [&](const char *v) {
          if (ctdays(v, true, &timeout)) return true;
          std::printf("Maximum time between logins must be a positive integer\n");
          return false;
        }))
      return;
    const char *fp = "Enter the maximum allowed login failures <Default = infinite> > ";
    if (ctvalue(n, words, 8, fp, fl, CT_ANSWER, 0, 1) == 0) return;
    if (!untilvalid(fl, fp, 1, [&](const char *v) {
          if (v[0] == '\0' || std::strcmp(v, "-") == 0) {
            fails = kNone;
            return true;
          }
          const long f = number(v);
          if (f >= 0) {
            fails = f < static_cast<long>(kNone) ? static_cast<uint32_t>(f) : kNone;
            return true;
          }
          std::printf("The maximum login failures must be a positive integer\n");
          return false;
        }))
      return;
    std::snprintf(prompt, sizeof prompt, "Enter %s's performance class(1=LOW 2=MED 3=HIGH carriage return for LOW) > ",
                  name);
    std::snprintf(reprompt, sizeof reprompt,
                  "Enter %s's performance class (1=LOW 2=MED 3=HIGH carriage return for LOW) > ", name);
    if (ctvalue(n, words, 9, prompt, perf, CT_ANSWER, 0, 1) == 0) return;
    uint8_t cls = 0x20;
    if (!untilvalid(perf, reprompt, 1, [&](const char *v) {
          if (v[0] == '\0' || std::strcmp(v, "-") == 0) {
            cls = 0x20;
            return true;
          }
          const long c = number(v);
          if (c >= 1 && c <= 3) {
            cls = static_cast<uint8_t>(0x10 << c);
            return true;
          }
          std::printf("\n \"%i\" is not a valid Performance Class value.\n\n", static_cast<int>(c));
          std::printf("The Performance Class must be between 1(LOW) and 3(HIGH) inclusively.\n\n");
          return false;
        }))
      return;
    special = static_cast<uint8_t>(special | cls);
  }
  if (group[0] != '\0' && !ctgroupexists(st, group)) {
    std::printf("Add failed: group %s not defined.\n", group);
    std::printf("            Use groupdef command to add groups.\n");
    return;
  }
  if (n >= 3 && std::strcmp(pw, pw2) != 0) {
    std::printf("Add failed: ");
    std::printf("Passwords did not match\n");
    return;
  }
  const hs_rc_t rc = pwadduser(st->db, name, pw, nullptr, ip, special, expsecs, group, nullptr, st->both, timeout,
                               nullptr, 0, nullptr, fails);
  if (rc == 0) {
    ctaudit(0, "ADD", n, words);
    std::printf("User %s added\n", name);
  } else if (rc == PW_RC_USEREXISTS) {
    std::printf("Add failed: ");
    std::printf("User %s already defined\n", name);
  } else if (rc == PW_RC_GROUPEXISTS) {
    std::printf("Add failed: ");
    std::printf("A group named %s is already defined\n", name);
  } else {
    std::printf("Add failed: ");
    std::printf("unknown error: %d\n", static_cast<int>(rc));
  }
}

void ctgroupdef(ct_state_t *st, int n, char **words) {
  if (ctauthgate(st, CT_GATE_B) == 0) return;
  char name[CT_ANSWER];
  if (ctvalue(n, words, 0, "Enter group name to define> ", name, CT_ANSWER, 0, 0) == 0) return;
  if (std::strlen(name) > 8) {
    std::printf("Groupdef failed: group name must be 8 characters or less\n");
    return;
  }
  if (!namecheck(name, "Groupdef", "group name")) return;
  const hs_rc_t rc =
      pwadduser(st->db, name, name, nullptr, PW_GROUPMARK, 0, kNone, nullptr, nullptr, st->both, 0, nullptr, 0, nullptr, 0);
  if (rc == 0) {
    ctaudit(0, "GROUPDEF", n, words);
    std::printf("Group %s defined\n", name);
    return;
  }
  std::printf("Group define failed: ");
  if (rc == PW_RC_USEREXISTS)
    std::printf("A user named %s is already defined\n", name);
  else if (rc == PW_RC_GROUPEXISTS)
    std::printf("Group %s is already defined\n", name);
  else
    std::printf("unknown error: %d\n", static_cast<int>(rc));
}

void ctdelete(ct_state_t *st, int n, char **words) {
  if (ctauthgate(st, CT_GATE_B) == 0) return;
  char name[CT_ANSWER];
  if (ctvalue(n, words, 0, "Enter username to delete> ", name, CT_ANSWER, 0, 0) == 0) return;
  pw_rec_t r;
  if (ctfinduser(st, name, &r) == 0) return;
  if (!confirmed(n, words)) return;
  const hs_rc_t rc = pwdelete(st->db, name);
  if (rc == 0) {
    ctaudit(0, "DELETE", n, words);
    std::printf("User %s deleted\n", name);
  } else if (rc == PW_RC_NOUSER) {
    std::printf("Delete failed: ");
    std::printf("User not found in password database\n");
  } else {
    std::printf("Delete failed: ");
    std::printf("Database I/O error: %d\n", static_cast<int>(rc));
  }
}

void ctgroupdel(ct_state_t *st, int n, char **words) {
  if (ctauthgate(st, CT_GATE_A) == 0) return;
  char name[CT_ANSWER];
  if (ctvalue(n, words, 0, "Enter groupname to delete> ", name, CT_ANSWER, 0, 0) == 0) return;
  if (!ctgroupexists(st, name)) {
    std::printf("groupdel failed: group %s not defined.\n", name);
    return;
  }
  if (!confirmed(n, words)) return;
  const hs_rc_t rc = pwdelete(st->db, name);
  if (rc == 0) {
    ctaudit(0, "GROUPDEL", n, words);
    std::printf("Group %s deleted\n", name);
  } else if (rc == PW_RC_NOUSER) {
    std::printf("Delete failed: ");
    std::printf("Group not found in password database\n");
  } else {
    std::printf("Delete failed: ");
    std::printf("Database I/O error: %d\n", static_cast<int>(rc));
  }
}

void ctgroupmem(ct_state_t *st, int n, char **words) {
  if (ctauthgate(st, CT_GATE_A) == 0) return;
  char name[CT_ANSWER];
  if (ctvalue(n, words, 0, "Enter username> ", name, CT_ANSWER, 0, 0) == 0) return;
  pw_rec_t r;
  if (ctfinduser(st, name, &r) == 0) return;
  const int G = pwlayout(st->db);
  char vals[PW_MAXGROUPS][CT_ANSWER];
  int nv = 0;
  bool ended = false;
  for (int i = 1; i < n && nv < G; ++i) {
    if (std::strcmp(words[i], "!") == 0) {
      ended = true;
      break;
    }
    std::snprintf(vals[nv++], CT_ANSWER, "%s", words[i]);
  }
  if (!ended) {
    for (int i = 1; i < n; ++i) ended = ended || std::strcmp(words[i], "!") == 0;
  }
  if (!ended) {
    while (nv < G) {
      char prompt[64];
      if (nv == 0)
        std::snprintf(prompt, sizeof prompt, "Enter default group for %s> ", name);
      else
        std::snprintf(prompt, sizeof prompt, "Enter group %2d >", nv + 1);
      if (ctprompt(prompt, vals[nv], CT_ANSWER, 0, 1) == 0) return;
      if (std::strcmp(vals[nv], "!") == 0) break;
      ++nv;
    }
  }
  for (int i = 0; i < nv; ++i) {
    char *v = vals[i];
    if (std::strcmp(v, "-") == 0) continue;
    for (char *p = v; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (v[0] == '\0') continue;
    if (!ctgroupexists(st, v)) {
      std::printf("groupmem failed: group %s not defined.\n", v);
      std::printf("            Use groupdef command to add groups.\n");
      return;
    }
  }
  if (ctfinduser(st, name, &r) == 0) return;
  for (int i = 0; i < nv; ++i) {
    if (std::strcmp(vals[i], "-") == 0) continue;
    char *slot = reinterpret_cast<char *>(r.b + PW_GROUPS + 8 * i);
    std::memset(slot, ' ', 8);
    const size_t len = std::strlen(vals[i]);
    std::memcpy(slot, vals[i], len < 8 ? len : 8);
  }
  pwpack(st->db, &r, st->db->rbuf);
  if (pwupdate(st->db) != 0) {
    std::printf("Internal error\n");
    return;
  }
  ctaudit(0, "GROUPMEM", n, words);
  std::printf("Groups updated for %s\n", name);
}

void ctlistrow(ct_state_t *st) {
  pw_rec_t r;
  pwunpack(st->db, st->db->rbuf, &r);
  if (ctisgroup(&r) != 0) return;
  if (st->listhdr != 0) {
    listheader();
    st->listhdr = 0;
  }
  listuser(st, r);
}

void ctlist(ct_state_t *st, int n, char **words) {
  if (n >= 1) {
    pw_rec_t r;
    if (ctfinduser(st, words[0], &r) == 0) return;
    listheader();
    listuser(st, r);
    return;
  }
  st->listhdr = 1;
  const hs_rc_t rc = ctwalk(st, 1, ctlistrow);
  st->listhdr = 0;
  if (rc == PW_RC_NOTABLE)
    std::printf("Password database not found\n");
  else if (rc != 0)
    std::printf("Internal error\n");
}

void ctgrouprow(ct_state_t *st) {
  pw_rec_t r;
  pwunpack(st->db, st->db->rbuf, &r);
  if (ctisgroup(&r) == 0) return;
  if (st->listhdr != 0) {
    std::printf("Defined Groups are:\n");
    st->listhdr = 0;
  }
  char name[9];
  std::memcpy(name, r.b + PW_USERNAME, 8);
  name[8] = '\0';
  for (int i = 7; i >= 0 && name[i] == ' '; --i) name[i] = '\0';
  std::printf("%-8s\n", name);
}

void ctgroups(ct_state_t *st, int, char **) {
  st->listhdr = 1;
  const hs_rc_t rc = ctwalk(st, 1, ctgrouprow);
  st->listhdr = 0;
  if (rc == PW_RC_NOTABLE)
    std::printf("Password database not found\n");
  else if (rc != 0)
    std::printf("Internal error\n");
}
