// The restore program's settings, its command line, the iteration over the backup files of a run (`GetDafd`)
// and the listing of a backup file's contents (-t).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bk.h"

// The restore program's options.
struct rs_args_t {
  bk_domargs_t dom;
  std::string fpath, epath;  // -f and -e
  bool acls = false, aforce = false, aonly = false, noidx = false, quiet = false, hash = false, list = false;
  std::vector<std::string> tables;
};

// Parses the command line into `a`. Returns -1 to go on, else the exit code (usage, help or ERROR 36 printed).
// The password argument's bytes are overwritten once copied. A missing option value ends the process.
int rsparse(int argc, char **argv, rs_args_t *a);
void rsusage(void);
void rshelp(void);

// The iteration over the backup files of a run: -f names one file by its physical name ("<name>.0.0.0.vorn9"),
// -e a series (every "<E>_BK_<16 characters>.0.0.0.vorn9" of the directory, oldest stamp first).
struct rs_iter_t {
  bool started = false;
  std::string dir;                 // ends in "/"
  std::vector<std::string> names;  // without the suffix
  size_t next = 0;
};
constexpr hs_rc_t RS_RC_NOMORE = 518;
// Opens the next backup file for reading into *f and gives its name (no suffix): 0, RS_RC_NOMORE when none is
// left, or a status after ERROR 32, ERROR 33 or the open's own ERROR (the run terminates).
hs_rc_t GetDafd(const rs_args_t &a, rs_iter_t *it, bk_file_t *f, std::string *name);

// Lists the header, the ACL file names and the table entries of an open backup file: 0, or ERROR 15 and the
// status when a record cannot be read.
hs_rc_t rslist(bk_file_t *f, const bk_hdr_t &hdr, const std::string &dir, const std::string &name);

// Whether a name read from a backup file may name an ACL file: a plain name of the domain directory that
// begins with "." (no "/", not "." or "..").
bool rsaclname(const std::string &name);
// Restores the ACL files of an open backup file into the directory `domdir`: 0 (with *failed when the files
// were not restored: WARNING 15, WARNING 16, ERROR 21, ERROR 31 or ERROR 35 printed), or the status of a
// failing read of the backup file, after which the run terminates. Targets the first pass created are removed
// again when it fails, so that no empty ACL file is left.
hs_rc_t rsacls(bk_file_t *f, const bk_hdr_t &hdr, const std::string &domdir, const rs_args_t &a,
               const std::string &file, bool *failed);

// ---- the table phase --------------------------------------------------------------------------------------

struct da_lib_t;
struct da_fid_t;
struct da_iocb_t;
struct ix_upd_t;

// Whether a name read from a backup file may go into a statement as a name: 1 to 32 characters, a letter or
// "_" first, then letters, digits and "_" (the front end's name rule).
bool rsplainname(const char *name, int len);
// The same for a format or informat name, which may begin with "$".
bool rsfmtname(const char *name, int len);
// Appends a label as one quoted literal: between single quotes, or double quotes when it holds a single one;
// a label holding both kinds has the chosen quote doubled inside, which the front end reads as one.
void rsquote(std::string *out, const char *text, int len);
// The CREATE TABLE statement of a full section (without the three hidden columns) and the statement of its
// index `i`: 0, or BK_RC_BAD with *what naming the first name that is not a plain name.
hs_rc_t rscrstmt(const bk_section_t &s, std::string *out, std::string *what);
hs_rc_t rsixstmt(const bk_section_t &s, size_t i, std::string *out, std::string *what);

// One index of a table open for update: its name, flags, update handle and whether a batch is open.
struct bk_tabix_t {
  int16_t namelen = 0;
  char name[32] = {};
  uint32_t flags = 0;
  int32_t keylen = 0;
  ix_upd_t *upd = nullptr;
  bool touched = false;
  // A sorted load: the key entries (key and big-endian row number) of the rows appended, in row order.
  std::vector<uint8_t> keys;
  int64_t nkeys = 0;
};
// A table open for update by the restore: the handle, a writing and a reading cursor by row number, the
// index update handles, and the filler rows written for row numbers the section skipped (first and last row
// of each stretch still to be overwritten).
struct bk_table_t {
  int16_t namelen = 0;
  char name[32] = {};
  da_lib_t *lib = nullptr;
  da_fid_t *fid = nullptr;
  da_iocb_t *wr = nullptr, *rd = nullptr;
  std::vector<bk_tabix_t> idx;
  std::vector<std::pair<int64_t, int64_t>> fillers;
  std::vector<uint8_t> scratch;  // current rows read back, filler rows
  std::vector<int64_t> nums;
  int32_t rowlen = 0;
  int32_t delflag = -1;  // offset of the deleted flag in a row
  bool sorted = false;   // appended rows' keys are gathered for one sorted load (rsloadkeys)
};
// Opens a table for update with its cursors and an update handle per index ("ixappnd failed on ..." printed
// for an index that does not open): 0 or the status, everything opened so far released.
hs_rc_t bkopentab(da_lib_t *lib, const char *name, int len, bk_table_t *t);
// Closes the table: with abort the index handles are aborted, else each is finished and its key statistics
// stored. A filler stretch still open makes the close an abort and its result 0x80010005.
hs_rc_t bkclosetab(bk_table_t *t, bool abort);

// The writers of one stretch: `n` rows of consecutive row numbers from `first`. The rows handled, or a
// negative status.
hs_rc_t rsupdate(bk_table_t *t, const uint8_t *rows, int64_t n, int64_t first);
hs_rc_t rsappend(bk_table_t *t, const uint8_t *rows, int64_t n, int64_t first);
// `current`: the rows as they stand in the table when the caller knows them (just appended), else null: the
// live rows of the stretch are read back first and their keys taken out of the indexes.
hs_rc_t rsdelete(bk_table_t *t, const uint8_t *rows, int64_t n, int64_t first, const uint8_t *current);
// A table just created and empty: the keys of the rows appended are gathered and loaded sorted at the end
// instead of one add per row. Taken when every index has a key builder and the entries of `rows` rows fit
// the gathering's memory budget; otherwise (or without the memory) the rows take their keys one add at a
// time. Whether the sorted load was taken.
bool rssortload(bk_table_t *t, int64_t rows, int64_t budget);
// The sorted load: each index's gathered entries sorted and added in key order, the batches ended. 0 or the
// status (printed).
hs_rc_t rsloadkeys(bk_table_t *t);
// Ends the open batch of every index touched since the last end.
hs_rc_t rsendbatch(bk_table_t *t);
// Deletes the filler rows no stretch overwrote: they stand for rows the source had deleted, which the
// backup does not hold. 0 or the status.
hs_rc_t rsfillers(bk_table_t *t);

// The state of the table phase that lasts across the sections of a run.
struct rs_tabrun_t {
  const rs_args_t *a = nullptr;
  bk_domargs_t dom;            // for new connections (the password kept until the run ends)
  bk_file_t *f = nullptr;
  da_lib_t *lib = nullptr;
  kxqlcontok *conn = nullptr;
  int32_t encoding = -1;       // the current connection's encoding and locale
  std::string locale;
  bool shortnum = false;       // "reset shortnum;" performed on the current connection
  double datetime = 0;
  int nfull = 0, ninc = 0, nfail = 0;
};
// Restores the table section whose entry lies at *pos and sets *pos to the next entry's position. -1 when
// the run must end (a table partly restored: WARNING 10), else 0 (restored, or a counted failure).
int RestoreDS(rs_tabrun_t *r, int64_t *pos);
// Re-creates a full section's table and its indexes through the connection: 0 or the status (its ERROR
// printed).
hs_rc_t CreateDS(rs_tabrun_t *r, const bk_section_t &s);

// The restore program's main sequence; the exit code.
int rsmain(int argc, char **argv);
