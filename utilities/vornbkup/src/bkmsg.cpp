// The message catalogue of the backup and restore programs: NOTE 0-42, ERROR 0-36 and WARNING 0-20.
#include "bkmsg.h"

#include <cstdio>

#include "hsmsgprt.h"

// Looks up numbered message texts and prints them on stdout under a NOTE, ERROR or WARNING lead.
// bknote, bkerror and bkwarn each start the argument list, get the format from bkmsgtext, which
// picks the catalogue by a kind letter, and hand both to print. The flag here silences bknote
// alone; errors and warnings come out regardless. bkmain sets it after parsing the options, so
// notes issued before that point would still appear.
bool bk_quiet = false;

namespace {

// The number is stored beside the text because the catalogues have gaps: an array position is not
// a message number. In the notes, 37 directly follows 32 and so sits at index 33.
struct bkmsg_t {
  int no;
  const char *text;
};

// Each text fixes the number, order and types of the arguments its callers pass. "%.*s" takes two,
// an int length and then the pointer, so a name needs no terminating null within that length;
// "%.0f" takes a double, so a 64-bit row count must be converted first. Note 3 therefore expects
// int, const char *, double.
const bkmsg_t notes[] = {
    {0, "Table '%.*s' has %d indexes NOT being backed up (-n option)"},
    {1, "Table '%.*s' last full backup set to %.*s"},
    {2, "Table '%.*s' starting incremental backup"},
    {3, "Table '%.*s' completed incremental backup of %.0f rows"},
    {4, "Table '%.*s' has no incremental changes, no backup done"},
    {5, "Table '%.*s' starting full backup"},
    {6, "Table '%.*s' completed full backup of %.0f rows"},
    {7, "Table '%.*s' cannot acquire read lock, retry in 5 seconds"},
    {8, "ACL File '%s' backed up"},
    {9, "%d ACL files were backed up"},
    {10, "There were no ACL files to back up"},
    {11, "The ACL files could not be backed up (see WARNINGS)"},
    {12, "No tables were backed up (-aonly option)"},
    {13, "%d tables were fully backed up"},
    {14, "%d tables were incrementally backed up"},
    {15, "%d tables did not require an incremental backup"},
    {16, "%d tables could not be backed up (see WARNINGS)"},
    {17, "backup file is %s%c%s.0.0.0.vorn9"},
    {18, "toc file is %s"},
    {19, "Table '%.*s', not restoring indexes (-n option)"},
    {20, "Table '%.*s' created with %d indexes"},
    {21, "Table '%.*s' cannot acquire write lock, retry in 5 seconds"},
    {22, "Table '%.*s' restored: %.0f inserts, %.0f deletes, %.0f updates"},
    {23, "Table '%.*s' size decreased by %4.2f percent due to compression"},
    {24, "ACL file '%s' restored"},
    {25, "There are no ACLs to restore in backup file '%s'"},
    {26, "The backup file contains NO tables"},
    {27, "%d successful restores of ACLs were done"},
    {28, "No tables restored (-aonly option)"},
    {29, "%d full table restores were done"},
    {30, "%d incremental table restores were done"},
    {31, "%d ACL restore failures occurred (see WARNINGS)"},
    {32, "%d table restore failures occurred (see WARNINGS)"},
    {37, "No extended backup files found for efile '%s'"},
    {38, "ACL file '%s' cannot acquire write lock, retry in 5 seconds"},
    {39, "Restoring from file '%.*s'"},
    {41, "Table '%.*s' starting full restore"},
    {42, "Table '%.*s' starting incremental restore"},
};

// Continuation lines inside a text start with ten blanks, the width of each of the three leads, so
// wrapped text lines up under the first line. Keep that indent when adding a text. Number 0 takes
// a phrase from the caller: bkmain's "acquiring the domain directory" prints as "internal error
// acquiring the domain directory".
const bkmsg_t errors[] = {
    {0, "internal error %s"},
    {1, "File '%s%s' is not a backup file"},
    {2, "Backup file '%s%s' must be restored on\n          the same system type it was created on, a '%.*s' system"},
    {3, "Backup file '%s%s' is not compatible \n          with this version of vornrstr.  The file version is %d and the \n"
        "          vornrstr version is %d"},
    {4, "cannot allocate %d memory bytes in routine '%s'"},
    {5, "cannot open physical domain '%s'"},
    {6, "cannot list domain '%s'"},
    {7, "cannot open table '%.*s' for list"},
    {8, "cannot do KXQL initialization"},
    {9, "cannot do KXQL connect to domain.  The domain must be backup\n          enabled (BACKUP=YES libname option) for "
        "restores or there was a\n          connect error (%s)"},
    {10, "cannot lock domain file '%s%s'. \n          Only one instance of a backup or restore can be\n          running in a "
         "physical domain."},
    {11, "'%s' is an invalid backup file path"},
    {12, "'%s' is an invalid dataset name"},
    {13, "cannot open file '%.*s'"},
    {14, "cannot write to backup file"},
    {15, "cannot read backup file"},
    {16, "'%s' is an invalid date & time for -t option"},
    {17, "cannot create TOC file '%s'"},
    {18, "cannot write to TOC file '%s'"},
    {19, "cannot perform SQL (%s)"},
    {20, "cannot get components for table '%.*s'"},
    {21, "cannot open ACL file '%s'"},
    {22, "cannot read ACL file '%s'"},
    {23, "cannot initialize DA"},
    {24, "cannot open table '%.*s'"},
    {25, "cannot flush backup metadata for table '%.*s'"},
    {26, "cannot flush metadata for full restore table '%.*s'"},
    {27, "cannot delete rows from table '%.*s'"},
    {28, "cannot update rows in table '%.*s'"},
    {29, "cannot add rows to table '%.*s'"},
    {30, "cannot restore sort info for table '%.*s'"},
    {31, "cannot write to ACL file '%s'"},
    {32, "cannot open directory '%s'"},
    {33, "cannot read directory '%s'"},
    {34, "cannot assign library to physical domain '%s'"},
    {35, "cannot truncate ACL file '%s'"},
    {36, "option %s (%s) is no longer supported"},
};

// Several texts take more than one length and pointer pair: number 12 needs three pairs (table,
// its create date, the backup's create date), number 13 one pair and then two ints. Number 18 ends
// in a newline of its own, so with the one print adds a blank line follows it.
const bkmsg_t warnings[] = {
    {0, "Table '%.*s' CANNOT BE BACKED UP, see previous error(s)"},
    {1, "Table '%.*s' CANNOT BE BACKED UP, -inc mode and no full backup"},
    {2, "ACL file '%s' CANNOT BE BACKED UP, ACL metadata locked"},
    {3, "Table '%.*s' CANNOT BE BACKED UP, the table was not created\n          in a domain with with the BACKUP=YES libname "
        "option"},
    {4, "Table '%.*s' CANNOT BE BACKED UP, no columns to backup"},
    {5, "Table '%.*s' CANNOT BE BACKED UP, table does not exist"},
    {6, "Table '%.*s' CANNOT BE BACKED UP, is a version 6 table"},
    {7, "ACL file '%s' CANNOT BE BACKED UP, is a version 6 file"},
    {8, "Table '%.*s' CANNOT BE RESTORED, full restore and table exists"},
    {9, "Table '%.*s' CANNOT BE RESTORED, see previous error(s)"},
    {10, "Table '%.*s' PARTIALLY RESTORED and is INCONSISTENT.  The \n          table MUST be deleted and then selectively "
         "restored with a full \n          restore and then any necessary incremental restores to assure its \n"
         "          consistency.  Please report any partial restore failures to ZOR \n          for further analysis."},
    {11, "Table '%.*s' CANNOT BE RESTORED, vornrstr version mismatch"},
    {12, "Table '%.*s' CANNOT BE RESTORED, the table create date does \n          not equal the create date of the table "
         "backed up, indicating this \n          is a newly created table of the same name.  Table create date is \n"
         "          %.*s, backup table create date is %.*s."},
    {13, "Table '%.*s' CANNOT BE RESTORED, incorrect restore sequence.\n          The required restore sequence number is %d "
         "but the restore \n          sequence is %d."},
    {14, "Table '%.*s' CANNOT BE RESTORED, modified between restores.\n          The table last modified date of (%.*s) not\n"
         "          equal to expected last modified date (%.*s)\n          as a result of the previous restore."},
    {15, "ACL file '%s' CANNOT BE RESTORED, file exists and no -aforce"},
    {16, "ACL file '%s' CANNOT BE RESTORED, cannot acquire file lock"},
    {17, "ACL files PARTIALLY RESTORED in physical domain '%s'.\n          The ACLS are INCONSISTENT and must be deleted and "
         "then restored\n          to assure their consistency.  Please report any partial restore\n          failures to ZOR "
         "for further analysis."},
    {18, "VORN Restore TERMINATED due to unrecoverable error.  Any\n          previous successful restores remain valid.  No "
         "additional restores\n          will be attempted.\n"},
    {20, "Table '%.*s' CANNOT BE RESTORED, not found on any backup file"},
};

// Taking the array by reference keeps its length N, so one function serves catalogues of different
// sizes and a new entry needs no count changed. The scan is linear and the first match wins, so a
// duplicate number would hide the later text. A number in a gap, such as note 33, gives nullptr.
template <size_t N>
const char *find(const bkmsg_t (&table)[N], int no) {
  for (const bkmsg_t &m : table)
    if (m.no == no) return m.text;
  return nullptr;
}

// Expects ap already started by the caller, who also ends it. After vfprintf the list is used up
// and must not be read again without a new va_start. With a null text the arguments stay
// untouched, since their types are unknown without a format.
void print(const char *lead, const char *text, va_list ap) {
  std::fputs(lead, stdout);
  if (text == nullptr) {
    std::fputs("BAD MESSAGE NUMBER", stdout);
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from a table, so the compiler cannot match it against the arguments; a
    // caller passing the wrong type or too few gets undefined behaviour, not a warning.
    std::vfprintf(stdout, text, ap);
#pragma GCC diagnostic pop
  }
  std::fputc('\n', stdout);
}

}  // namespace

// Gives the raw format with its conversions still in it. The pointer refers to a string literal,
// so it stays valid for the whole run and must not be freed. An unknown kind or number gives
// nullptr, which print turns into a visible line.
const char *bkmsgtext(char kind, int no) {
  switch (kind) {
    case 'N': return find(notes, no);
    case 'E': return find(errors, no);
    case 'W': return find(warnings, no);
    default: return nullptr;
  }
}

void bknote(int no, ...) {
  if (bk_quiet) return;
  // The blank line sets off the messages of each restored file. It comes after the quiet test so
  // that a quiet run does not print stray newlines.
  if (no == 39) std::fputc('\n', stdout);
  va_list ap;
  va_start(ap, no);
  print("NOTE:     ", bkmsgtext('N', no), ap);
  va_end(ap);
  std::fflush(stdout);
}

// The status stands before the variable arguments and cannot be left out: in bkerror(17, -1, path)
// the path is the first argument of the text.
void bkerror(int no, hs_rc_t status, ...) {
  va_list ap;
  va_start(ap, status);
  print("ERROR:    ", bkmsgtext('E', no), ap);
  va_end(ap);
  // -1 stands for no status, and the message then ends after its own text. Any other value, 0
  // included, adds an indented line from hsmsgprt0.
  if (status != -1) {
    std::fputs("          ", stdout);
    // Pushes out the message and the indent first, so they precede the status text even if that
    // does not go through this stdout buffer.
    std::fflush(stdout);
    hsmsgprt0(status);
  }
  std::fflush(stdout);
}

// Has no quiet test, so a table or ACL file that was skipped is still reported in a quiet run.
void bkwarn(int no, ...) {
  va_list ap;
  va_start(ap, no);
  print("WARNING:  ", bkmsgtext('W', no), ap);
  va_end(ap);
  std::fflush(stdout);
}
