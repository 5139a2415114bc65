// The restore program's settings, its command line, the iteration over the backup files of a run (`GetDafd`)
// and the listing of a backup file's contents (-t).
#pragma once

#include <cstdint>
#include <string>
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

// The restore program's main sequence; the exit code.
int rsmain(int argc, char **argv);
