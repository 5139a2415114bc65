// Login validation and password rules over the password database: the login decision with its token,
// the counting of failed logins that locks a user, the password change of a login and the rules a new
// password must pass.
#pragma once

#include <cstdint>

#include "hptok.h"
#include "pwdb.h"

// Where the login's password was checked: here (none), or already by the LDAP server or the metadata server.
enum pw_authsrc_t : int32_t { PW_AUTH_NONE = 0, PW_AUTH_LDAP = 1, PW_AUTH_UVX = 2 };

// The client address internal callers give to skip the IP restriction.
constexpr char PW_ANYADDR[] = "**pcomfu_asvpeg*";

constexpr hs_rc_t PW_RC_EXPIRED = 20;
constexpr hs_rc_t PW_RC_BADADDR = hs_rc(0x80000005);
constexpr hs_rc_t PW_RC_BADPW = hs_rc(0x80000006);
constexpr hs_rc_t PW_RC_NOUSER = hs_rc(0x8000000b);
constexpr hs_rc_t PW_RC_NOSPECIAL = hs_rc(0x8000000d);
constexpr hs_rc_t PW_RC_NOGROUP = hs_rc(0x8000000e);
constexpr hs_rc_t PW_RC_TOKEN = hs_rc(0x8000000f);
constexpr hs_rc_t PW_RC_REUSED = hs_rc(0x80000013);
constexpr hs_rc_t PW_RC_LOCKED = hs_rc(0x80000015);
constexpr hs_rc_t PW_RC_NODIGIT = hs_rc(0x80000016);
constexpr hs_rc_t PW_RC_LENGTH = hs_rc(0x80000017);
constexpr hs_rc_t PW_RC_NOLETTER = hs_rc(0x80000018);
constexpr hs_rc_t PW_RC_HASNAME = hs_rc(0x80000019);

// The login decision. `group` (null, or an in/out buffer of at least 9 bytes: an empty text receives the
// user's default group); `special` asks for a special login; `perf` (null or out) the performance class.
hs_rc_t pwvalid(pw_db_t *db, const char *user, const char *password, int32_t source, char *group,
                const char *address, hp_usertok_t *token, int32_t special, int32_t *perf);
// The same with the password's verifier derived beforehand (`pwverifier` of the same name and password; null:
// derived here), so that a caller can derive it before it takes its lock.
hs_rc_t pwvalidv(pw_db_t *db, const char *user, const char *password, const uint8_t *verifier, int32_t source,
                 char *group, const char *address, hp_usertok_t *token, int32_t special, int32_t *perf);
hs_rc_t pwstrike(pw_db_t *db);
hs_rc_t pwclrstrike(pw_db_t *db);
hs_rc_t pwchange(pw_db_t *db, const char *user, const char *newpw);
hs_rc_t pwrules(pw_db_t *db, const char *user, const char *newpw, int32_t history, int32_t skipformat);
