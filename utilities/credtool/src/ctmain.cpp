// The password manager's start-up: options and directory, host services, the database open, the probe that
// sets the run's flags (authorized, labelled format), the old-format notice, then the console.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctstate.h"
#include "daiom.h"
#include "dariom.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsstr.h"

namespace {

// Removes argument i from the vector.
void drop(int *argc, char **argv, int i) {
  for (int k = i; k + 1 < *argc; ++k) argv[k] = argv[k + 1];
  --*argc;
}

int findopt(int argc, char **argv, const char *opt) {
  for (int i = 1; i < argc; ++i)
    if (hsstricmp(argv[i], opt) == 0) return i;
  return -1;
}

// The operating-system account the process runs as (its effective user), blank-padded to 128 bytes.
void osuser(char out[128]) {
  std::memset(out, ' ', 128);
  struct passwd pwd, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pwd, buf, sizeof buf, &res) == 0 && res != nullptr) {
    const size_t n = std::strlen(res->pw_name);
    std::memcpy(out, res->pw_name, n < 128 ? n : 128);
  }
}

// The effective user owns the table's metadata file, the file the open table was read from (the path of its
// first part). Anything that cannot be checked counts as not owned.
bool ownsmeta(const pw_db_t *db) {
  const da_fid_t *fid = db->fid;
  if (fid == nullptr || fid->fcb == nullptr || fid->fcb->mdf == nullptr || fid->fcb->mdf->node == nullptr) return false;
  const std::string &path = fid->fcb->mdf->node->keypath;
  struct stat sb;
  return !path.empty() && lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == geteuid();
}

// Relabels a table with 5 group slots "Ver 2.10"; the header goes back to the metadata file when the table
// is closed.
void relabel(pw_db_t *db) {
  da_fid_t *fid = db->fid;
  if (fid == nullptr || fid->hdr == nullptr) return;
  std::memcpy(fid->hdr->memtype, "Ver 2.10", 8);
  if (fid->fcb != nullptr) fid->fcb->dirty |= DA_DIRTY_DSHDR;
}

const char *const kOldFormat[] = {
    "The password database you are working with is in the old format.\n",
    "This password database will not be subject to new password syntax requirements when changing passwords or "
    "adding users.\n",
    "Other new features either not supported or having minimal support are:\n",
    "     The login timeout feature is not supported.\n\n",
    "     Password history is limited to the current password when changing passwords.\n\n",
    "To convert this password database to the new format:\n",
    "\n",
    "    1) Use the export command on this password database.\n",
    "    2) Restart credtool with a blank password database.\n",
    "    3) Import the password database exported in step 1)\n",
};

}  // namespace

int32_t ctsetver(int32_t v) {
  const int32_t old = pw_fmtversion;
  pw_fmtversion = v;
  return old;
}

int32_t ctdbver(const ct_state_t *st) {
  if (st->db == nullptr || st->db->fid == nullptr) return 0;
  char label[8];
  pwlabel(st->db, label);
  if (std::memcmp(label, "Ver 5.00", 8) == 0) return 500;
  if (std::memcmp(label, "Ver 3.01", 8) == 0) return 301;
  if (std::memcmp(label, "Ver 2.10", 8) == 0) return 210;
  if (std::memcmp(label, "Ver 2.01", 8) == 0) return 201;
  return 0;
}

int ctmain(int argc, char **argv) {
  static ct_state_t state;
  ct_state_t *st = &state;
  if (argv == nullptr) return static_cast<int>(0x803FC009);
  int i = findopt(argc, argv, "-both");
  if (i > 0) {
    drop(&argc, argv, i);
    st->both = 1;
  }
  bool ver = false;
  i = findopt(argc, argv, "-ver");
  if (i > 0) {
    drop(&argc, argv, i);
    if (i >= argc) {
      std::printf("Error parsing arguments: %s\n", "Missing argument for option.");
      return -1;
    }
    const double v = std::strtod(argv[i], nullptr);
    drop(&argc, argv, i);
    if (v == 0) {
      std::printf("**** ERROR **** -ver numeric conversion error!\n");
      return -1;
    }
    if (v != 5) {
      std::printf("**** ERROR **** -ver value must be 5.00.\n");
      return -1;
    }
    (void)ctsetver(500);
    ver = true;
  }
  if (argc > 2) {
    std::printf("UNRECOGNIZED additional arguments\n");
    return -1;
  }
  if (argc == 2 && std::strcmp(argv[1], ".") != 0) {
    std::snprintf(st->dir, sizeof st->dir, "%s", argv[1]);
  } else if (getcwd(st->dir, 256) == nullptr) {
    st->dir[0] = '\0';
  }
  if (st->both != 0 && ver) {
    std::printf("ERROR: can not specify -both and -ver together!\n");
    return -1;
  }
  // The table holds every verifier and history: files this run creates are its account's alone.
  umask(077);
  if (hsgblinitx(1) != 0) {
    std::printf("Unable to initialize HS subsystem\n");
    return 1;
  }
  hs_rc_t rc = pwopen(&st->db, st->dir, AC_UPDATE);
  if (rc == PW_RC_NOTABLE) {
    st->newfmt = 1;
  } else if (rc != 0) {
    if (rc == PW_RC_NOLIB)
      std::printf("Error: directory for password database does not exist\n");
    else if (rc == PW_RC_NOPATH)
      std::printf("Error: directory for password database not specified\n");
    else if (rc == hs_rc(0x80000224))
      std::printf("Error: insufficient permission to access password database\n");
    else
      std::printf("Error: psinit failed, reason undetermined\n");
    if (st->db != nullptr) pwclose(st->db);
    return 1;
  }
  hsbanner("- Password Manager Utility");
  pwsetname(st->db, "");
  rc = pwfind(st->db);
  if (rc == PW_RC_NOTABLE) {
    st->authorized = 1;
    st->newfmt = 1;
  } else if (rc == 0) {
    char label[8];
    pwlabel(st->db, label);
    bool blank = true;
    for (char c : label) blank = blank && (c == ' ' || c == '\0');
    if (!blank) {
      if (st->both != 0 && pwlayout(st->db) == 5) relabel(st->db);
      st->newfmt = 1;
    }
    // The owner: the token of the account's name, and the account must own the table's metadata file too,
    // since the token keeps only the first 8 characters of the name, upper-cased, which other accounts may
    // share.
    char user[128];
    osuser(user);
    hp_usertok_t tok;
    if (hptokmake(user, nullptr, &tok) == 0 && std::memcmp(tok.b, st->db->tbl.ownertok, HP_TOKLEN) == 0 &&
        ownsmeta(st->db))
      st->authorized = 1;
  }
  if (st->newfmt == 0)
    for (const char *t : kOldFormat) std::fputs(t, stdout);
  ctloop(st, ctcmdtab);
  pwclose(st->db);
  st->db = nullptr;
  std::fflush(stdout);
  return 0;
}
