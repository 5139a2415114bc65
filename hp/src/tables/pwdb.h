// The password database: the system table ".VNPWD11" with one record per user and per work group, its
// three row layouts (by the table's type label), the password verifier, and the record operations (open,
// close, fill, find, rewrite, delete, add) over the system table store.
#pragma once

#include <cstdint>

#include "actbl.h"
#include "hptok.h"
#include "hsrc.h"

// Statuses of the password database.
constexpr hs_rc_t PW_RC_NOMEM = 1;
constexpr hs_rc_t PW_RC_NOLIB = hs_rc(0x80000008);
constexpr hs_rc_t PW_RC_NOPATH = hs_rc(0x80000009);
constexpr hs_rc_t PW_RC_USEREXISTS = hs_rc(0x80000011);
constexpr hs_rc_t PW_RC_GROUPEXISTS = hs_rc(0x80000012);
constexpr hs_rc_t PW_RC_NOTABLE = AC_RC_NOTABLE;
constexpr hs_rc_t PW_RC_NOVERIFIER = hs_rc(0x80000006);  // the verifier could not be derived

// The working record: the "Ver 5.00" form with 32 group slots, 424 bytes. Offsets of the working form.
constexpr int PW_RECLEN = 424;
constexpr int PW_MAXGROUPS = 32;
constexpr int PW_TIMESTMP = 0, PW_LASTLOG = 8, PW_EXPSECS = 16, PW_TIMEOUT = 20, PW_FAILS = 24, PW_STRIKES = 28,
              PW_FREE1 = 32, PW_HISTIDX = 36, PW_GROUPS = 40;
constexpr int PW_TAIL = 296;  // columns 10 to 17 (128 bytes) in the working form
constexpr int PW_TAILLEN = 128;
constexpr int PW_USERNAME = 296, PW_SPECIAL = 304, PW_PASSWORD = 305, PW_ALIGN1 = 316, PW_IPADDR = 320,
              PW_OLDPW = 336, PW_ALIGN2 = 402, PW_FREESPAC = 408;
constexpr int PW_PWLEN = 11;    // the password field
constexpr int PW_HISTORY = 6;   // history slots
constexpr int PW_RING = 5;      // slots 0 to 4 form the ring
constexpr char PW_GROUPMARK[] = "pwd_GROUP_entry!";
constexpr char PW_TABLE[] = ".VNPWD11";

// The password verifier: the first 11 bytes of PBKDF2-HMAC-SHA256 (through the kernel's encryption
// service) of the password as the record takes it (its first 8 characters, blank-padded), salted with a fixed
// context text and the upper-cased, blank-padded name. Its round count is fixed here, once: every stored
// field depends on it.
constexpr uint32_t PW_VERIFIER_ROUNDS = 100000;
constexpr char PW_VERIFIER_CONTEXT[] = "vorn password verifier 1";

struct pw_rec_t {
  uint8_t b[PW_RECLEN];
};

// The password store handle: the system table store handle first, then what the database keeps.
struct pw_db_t {
  ac_tbl_t tbl;
  pw_rec_t rec;                 // the working record
  uint8_t rbuf[PW_RECLEN];      // record buffer
  uint8_t kbuf[PW_RECLEN];      // key buffer
  ac_ixent_t ix;                // the index "username"
  hp_usertok_t owner;           // owner token of a table this handle creates
  char path[1025];
  da_fid_t *fid = nullptr;      // the open table, or null
  int32_t ixstate = AC_IX_CLOSED;
  da_namestr_t cols[17];
  int32_t lastrows = 0;         // rows the last keyed read put into the record buffer
};

// The process's default format version: 301 unless a program sets it (500 and up: 32 group slots).
extern int32_t pw_fmtversion;

// Derives the verifier of a password for a name (both taken as the record takes them: the name's first 8
// characters upper-cased, the password's first 8, each blank-padded). 0, or 0x80000006 when the encryption
// service cannot derive it (then `out` is zeroed). Needs no handle, so callers may run it before they take
// their lock.
hs_rc_t pwverifier(const char *name, const char *password, uint8_t out[PW_PWLEN]);
// Compares two password fields in constant time: 1 when equal.
int pwsame(const uint8_t *a, const uint8_t *b);

hs_rc_t pwopen(pw_db_t **out, const char *dir, int32_t mode);
hs_rc_t pwclose(pw_db_t *db);
int32_t pwlayout(const pw_db_t *db);
// The table's 8-character type label (8 blanks without an open table).
void pwlabel(const pw_db_t *db, char label[8]);
// On-disk row length of the handle's layout: 168 + 8 x groups.
int32_t pwrowlen(const pw_db_t *db);
void pwunpack(const pw_db_t *db, const uint8_t *row, pw_rec_t *out);
void pwpack(const pw_db_t *db, const pw_rec_t *rec, uint8_t *row);
hs_rc_t pwsetrec(pw_db_t *db, const char *name, const char *password, const char *ip, uint8_t rights,
                 uint32_t lifetime, const char *group, uint32_t timeout, const char *lastlog);
// Sets only the working record's name (upper-cased, blank-padded), the key of pwfind, pwupdate and pwdelete.
void pwsetname(pw_db_t *db, const char *name);
hs_rc_t pwfind(pw_db_t *db);
hs_rc_t pwupdate(pw_db_t *db);
hs_rc_t pwdelete(pw_db_t *db, const char *name);
hs_rc_t pwscramble(pw_db_t *db, const char *name, const char *password);
hs_rc_t pwcreate(pw_db_t *db, int verflag);
// Creates the table under the given type label (pwcreate chooses one of the three it makes).
hs_rc_t pwcreatelabel(pw_db_t *db, const char label[8]);
hs_rc_t pwadduser(pw_db_t *db, const char *name, const char *password, const uint8_t *preenc, const char *ip,
                  uint8_t rights, uint32_t lifetime, const char *groups, const uint8_t *history, int verflag,
                  uint32_t timeout, const char *lastlog, uint32_t strikes, const uint8_t *histidx, uint32_t fails);
// Splits a command line in place into at most `max` words: a word in double or single quotes runs to the same
// quote (removed), any other word to the next blank; the white space after each word is cleared.
int pwcmdsplit(char *text, char **words, int max);

// Field access of a working record (numbers in host byte order).
int64_t pwget64(const pw_rec_t *r, int off);
uint32_t pwget32(const pw_rec_t *r, int off);
void pwput64(pw_rec_t *r, int off, int64_t v);
void pwput32(pw_rec_t *r, int off, uint32_t v);
