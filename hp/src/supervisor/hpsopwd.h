// Operator request 'Y': a command line handled as a password-database command (users, their passwords and
// settings, work groups), answered with a text and, for the listings, with user or group records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hpsoper.h"
#include "pwdb.h"

constexpr int32_t HPSO_PWDTEXT = 100, HPSO_PWDUSER = 101, HPSO_PWDGROUP = 102, HPSO_PWDUSER32 = 139;
constexpr int HPSPWD_MAXWORDS = 12;

// What one command works with: the connection, the format flags of the open password table, and the replies
// a listing produces (sent by the dispatcher once the database is released).
struct hpspwd_call_t {
  hps_ocb_t *ocb = nullptr;
  int32_t versioned = 1;  // the table has a type label (or there is no table yet)
  int32_t old21 = 0;      // the label begins with "Ver 2.1"
  std::vector<std::string> out;
};

// A command routine: the password store, the argument count and words (argv[0] the command), the answer.
using hpspwd_fn_t = hs_rc_t (*)(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);

struct hpspwd_cmd_t {
  const char *name;
  const char *abbrev;  // "" when none
  int maxargs;
  const char *usage;
  const char *description;
  hpspwd_fn_t fn;
};
constexpr int HPSPWD_NCMDS = 16;
extern const hpspwd_cmd_t hpspwd_cmdtab[HPSPWD_NCMDS];

hs_rc_t hpsopwd(hps_ocb_t *ocb, const hps_operreq_t *req);

hs_rc_t hpspwd_help(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_add(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_delete(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_list(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_chgpass(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_chgauth(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_chgperfclass(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_chgexpire(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_chgtimeout(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_groupdef(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_groupdel(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_groupmem(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_groups(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_reset(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_chgfail(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);
hs_rc_t hpspwd_chgip(ac_tbl_t *store, int argc, char **argv, std::string *answer, hpspwd_call_t *call);

// A record callback of the listings: a record (end 0) or the end record (end 1, record null).
using hpspwd_recfn_t = hs_rc_t (*)(pw_db_t *db, const pw_rec_t *rec, int end, hpspwd_call_t *call);
// Delivers every row of the open password table in BY order of its first column to the callback: 0 or the
// callback's status; 0x80000001 when the table cannot be read, 0x8000001a when memory runs out.
hs_rc_t hpspwd_scan(pw_db_t *db, const char *table, hpspwd_recfn_t fn, hpspwd_call_t *call);
hs_rc_t hpspwd_usrrec(pw_db_t *db, const pw_rec_t *rec, int end, hpspwd_call_t *call);
hs_rc_t hpspwd_grprec(pw_db_t *db, const pw_rec_t *rec, int end, hpspwd_call_t *call);
