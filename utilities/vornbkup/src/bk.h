// The backup program's settings and the shared services of the backup and restore programs: the connection
// to the domain, the domain lock, the backup-file open and names, the table-name list and the options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bkfile.h"
#include "hsrc.h"

struct kxqlcontok;

constexpr hs_rc_t BK_RC_QUOTE = hs_rc(0x80040065);  // a connect value holding both quote characters

// The domain arguments; absent text fields are empty.
struct bk_domargs_t {
  std::string domain, projdir, group, host, service = "vornname", user, password;
  int32_t retries = 3;
};

// One name of the command line's table list.
struct bk_dsent_t {
  int16_t namelen = 0;
  char name[32] = {};  // upper case, blank-padded
  bool v6 = false, found = false, inbackup = false;
};

// The backup program's options.
struct bk_args_t {
  bk_domargs_t dom;
  std::string file;        // -f
  bool acls = false, aonly = false, full = false, inc = false, noidx = false, quiet = false, verbose = false;
  bool hash = false, nov6warn = false, debug = false, help = false;
  bool hast = false;
  double tdate = 0;        // -t as a date-time
  int32_t fibfact = 0;
  std::vector<std::string> tables;
};

// Builds the connect string of `a` (Part of bkconnect, apart for its tests): each value goes between the quote
// character it does not hold ("'" first); a value holding both gives BK_RC_QUOTE. `shown` (when given) gets
// the same string without its password clause.
hs_rc_t bkconstr(const bk_domargs_t &a, int32_t encoding, const char *locale, bool create_ok, std::string *out,
                 std::string *shown);
// Connects to the domain's data server: 0, or ERROR 9 (naming the string without its password) and the status.
// Every copy of the password, the string's included, is overwritten before the return.
hs_rc_t bkconnect(bk_domargs_t *a, int32_t encoding, const char *locale, bool create_ok, kxqlcontok **conn);
// The domain's physical directory as the connection reports it (empty when it does not): its answer when
// it is a path, else the path part of the connection's library path ("host:number/path").
std::string bkdomaindir(kxqlcontok *conn);
// Overwrites a text's bytes and empties it.
void bkwipe(std::string *text);

// The domain lock: path + "/.backup_lock" opened with create and truncate and locked whole and exclusively
// without waiting. 0 and *fd, or ERROR 10 and the status.
hs_rc_t bklock(const std::string &path, int *fd);
void bkunlock(int fd);

// Creates (create) or opens the backup file `name` in the directory `dir` through the component-file layer.
// ERROR 11 when the directory does not parse as a path list, ERROR 13 when the open fails.
hs_rc_t bkopenfile(const std::string &name, const std::string &dir, int32_t fibfact, bool create, bk_file_t *f);
void bkclosefile(bk_file_t *f, bool remove);

// The names of one run from the path the user gave and the backup date-time: the directory, the backup file's
// name (base + "_BK_" + stamp) and the table-of-contents path (dir + "/" + base + "_TC_" + stamp).
void bknames(const std::string &path, double datetime, std::string *dir, std::string *bkname, std::string *tocpath);

// The table-name list: names upper-cased, duplicates dropped; ERROR 12 for a name longer than 32 characters.
hs_rc_t bkdsetlist(const std::vector<std::string> &names, std::vector<bk_dsent_t> *list);
// Whether a member is in the list; marks its entry found (or met as a version 6 table).
bool bkinlist(std::vector<bk_dsent_t> *list, const char *name, int len, bool v6);

// The -t value "mm/dd/yyyy:hh:mm:ss" as a date-time (local wall clock); false when it is not one.
bool bkparsedate(const char *text, double *datetime);

// The cut-off of an incremental backup: an hour before the later of the last backup and the last full backup.
double bkcutoff(double lastbackup, double lastfull);
// The statement of a table's backup: "select * from \T" (full) or with "where _BK0001_ > cut-off", the cut-off
// written with 17 significant digits.
void bkstmt(std::string *out, const char *name, int len, bool full, double cutoff);

// Parses the command line into `a`. Returns -1 to go on, else the exit code (usage or help printed).
// The password argument's bytes are overwritten once copied, so that the process listing does not show it.
int bkparse(int argc, char **argv, bk_args_t *a);
void bkusage(void);
void bkhelp(void);

// Prints "Missing argument value for option %s", the usage, and ends the process with exit code 1.
[[noreturn]] void bkmissarg(const char *option);
// The program banner with its title, and the MSGPATH warning when MSGPATH is not set.
void bkbanner(const char *title);

struct da_lib_t;
struct da_fid_t;
struct bk_tblbk_t;
typedef struct kxqlcontok kxqlcontok_t;

// Assigns the domain's physical directory as a local library under a generated libref ("_DUP%4.4X", the
// digits counting assignments in the process): 0 or the status (the caller reports it).
hs_rc_t bkassign(const std::string &path, da_lib_t **lib);
// Opens a member of type "DATA    " for reading (update false) or for update. A read open of a table not
// prepared for backup is closed again and gives 0x8001000b; 0x80000230 means the table is in use.
hs_rc_t bkopentab(da_lib_t *lib, const char *name, int len, bool update, da_fid_t **fid);
void bkclosetab(da_fid_t *fid, bool abort);

// The table phase's state: what the run hands it and the counts it keeps for the summary.
struct bk_tabrun_t {
  const bk_args_t *a = nullptr;
  kxqlcontok_t *conn = nullptr;
  bk_file_t *f = nullptr;
  int tocfd = -1;
  std::string bkname;     // the backup file's name, as the table-of-contents lines give it
  std::string tocpath;    // the table-of-contents file
  double datetime = 0;    // the run's backup date-time
  int64_t pos = 0;        // where the next section starts
  int32_t sections = 0;   // table sections completed
  int nfull = 0, ninc = 0, nnone = 0, nfail = 0;
};
// Backs up the tables of the library (those of `list` when it is not empty). 0, or the fatal status after
// which the run stops (the file then holds the sections completed before, r->pos their end).
hs_rc_t bktables(bk_tabrun_t *r, da_lib_t *lib, std::vector<bk_dsent_t> *list);
// One table's section. The rows stored, or -1 when the table could not be backed up (WARNING 0 printed and
// the file cut back); *fatal gets a status that must stop the run.
double BackUpFull(bk_tabrun_t *r, const char *name, int len, da_fid_t *fid, const bk_tblbk_t &rec, bool full,
                  hs_rc_t *fatal);
// Copies the domain's ACL tables into ACL records at r->pos: 0 (with *failed when a metadata file stayed
// locked: the file is then cut back and no ACL counted) or a fatal status (the run aborts).
hs_rc_t BackUpAcls(bk_tabrun_t *r, const std::string &dir, da_lib_t *lib, int32_t *nacls, bool *failed);
