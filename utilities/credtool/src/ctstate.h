// The password manager's run state, its command table and the steps its commands share: the console prompt,
// the authorization gate, the user lookup, the password-rule messages, the audit hook and the record walk.
#pragma once

#include <cstdint>
#include <cstdio>

#include "hsrc.h"
#include "pwdb.h"

// One run of the program.
struct ct_state_t {
  pw_db_t *db = nullptr;      // the open password database
  char dir[257] = {};         // its directory
  int32_t authorized = 0;     // this run may change the database
  int32_t newfmt = 0;         // the database is labelled (the "new" format)
  int32_t both = 0;           // -both: tables made get "Ver 2.10", password format rules are skipped
  int32_t listhdr = 0;        // the listing header is still to be printed
  int32_t exphdr = 0;         // the export header line is still to be written
  FILE *expfile = nullptr;    // the export file during "export"
};

constexpr int CT_MAXWORDS = 40;  // words of a command line, the command word included
constexpr int CT_LINE = 512;     // the console's line buffer
constexpr int CT_ANSWER = 32;    // an answer buffer of the commands' prompts

using ct_handler_t = void (*)(ct_state_t *st, int n, char **words);

// One command: name, abbreviation ("" for none), the most words allowed after it, handler, usage, help.
struct ct_cmd_t {
  const char *name;
  const char *abbr;
  int32_t maxwords;
  ct_handler_t handler;
  const char *usage;
  const char *help;
};

// The 21 commands in help order, then an entry with an empty name.
extern const ct_cmd_t ctcmdtab[];

// Program start-up, the console and its three own commands.
int ctmain(int argc, char **argv);
void ctloop(ct_state_t *st, const ct_cmd_t *tab);
const ct_cmd_t *ctfindcmd(const ct_cmd_t *tab, const char *word);
// Prints the prompt and reads one answer (at most size-1 characters): its length plus one, 0 at the end of
// input (or a zero keystroke at a hidden prompt) with an empty answer.
int ctprompt(const char *prompt, char *answer, int size, int hidden, int allowempty);
int32_t ctdbver(const ct_state_t *st);
int32_t ctsetver(int32_t v);
void cthelp(ct_state_t *st, int n, char **words);
void ctecho(ct_state_t *st, int n, char **words);
void ctquit(ct_state_t *st, int n, char **words);

// Shared steps of the commands.
constexpr int CT_GATE_A = 0, CT_GATE_B = 1;
// 1 when the run may change the database; else prints the form's text and gives 0.
int ctauthgate(const ct_state_t *st, int form);
// Looks a user up and unpacks the record into `rec`, leaving it the current record; 0 (after its message)
// when there is none, it is a group or the lookup failed.
int ctfinduser(ct_state_t *st, const char *name, pw_rec_t *rec);
// The password rules of a new password (pwrules with the run's -both flag), and in every layout its length:
// a record keeps a password's first 8 characters and a login refuses a longer one, so a longer password would
// be stored cut and never log in.
hs_rc_t ctpwrules(const ct_state_t *st, const char *name, const char *pw, int32_t history);
// Prints the message of a password-rule status.
void ctrulemsg(const ct_state_t *st, hs_rc_t rc);
int ctaudit(int zero, const char *op, int n, char **words);
// Calls `row` once for every record of the table (BY order of its first `bycount` columns), the record made
// the handle's current one. 0 or a status (0x80000225 when the table does not exist).
hs_rc_t ctwalk(ct_state_t *st, int32_t bycount, void (*row)(ct_state_t *st));

// The commands of the user and group, password and account, and export and import modules.
void ctadd(ct_state_t *st, int n, char **words);
void ctgroupdef(ct_state_t *st, int n, char **words);
void ctdelete(ct_state_t *st, int n, char **words);
void ctgroupdel(ct_state_t *st, int n, char **words);
void ctgroupmem(ct_state_t *st, int n, char **words);
void ctlist(ct_state_t *st, int n, char **words);
void ctlistrow(ct_state_t *st);
void ctgroups(ct_state_t *st, int n, char **words);
void ctgrouprow(ct_state_t *st);
void ctauthorize(ct_state_t *st, int n, char **words);
void ctreset(ct_state_t *st, int n, char **words);
void ctchgpass(ct_state_t *st, int n, char **words);
void ctchgauth(ct_state_t *st, int n, char **words);
void ctchgexpire(ct_state_t *st, int n, char **words);
void ctchgtimeout(ct_state_t *st, int n, char **words);
void ctchgfail(ct_state_t *st, int n, char **words);
void ctchgip(ct_state_t *st, int n, char **words);
void ctchgperfclass(ct_state_t *st, int n, char **words);
void ctexport(ct_state_t *st, int n, char **words);
void ctexprow(ct_state_t *st);
void ctimport(ct_state_t *st, int n, char **words);

// Shared helpers of the commands: a value from the words or, when the words do not give it, from a prompt
// (0 at the end of input); the name checks of add and groupdef; whether a record is a group.
int ctvalue(int n, char **words, int i, const char *prompt, char *out, int size, int hidden, int allowempty);
int ctisgroup(const pw_rec_t *r);
// Whether the database carries a label (the format of the newer releases).
bool ctlabelled(const ct_state_t *st);
// A number of days: empty (or "-" where dash is set) is none (0x7FFFFFFF); a whole decimal number above 0 is
// its seconds (24856 days and more are none); anything else false.
bool ctdays(const char *v, bool dash, uint32_t *out);
// Looks a group up by name: 1 when a group record of that name exists.
int ctgroupexists(ct_state_t *st, const char *name);
