// The backup program's command line: options, the usage and the help text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bk.h"
#include "bkmsg.h"

// Turns the command line of the backup program into a bk_args_t and prints the usage and help
// texts. bkparse reads options from left to right, takes the remaining words as table names and
// checks combinations only once all options are read. Its result steers the caller: -1 means go on
// with the backup, while 0 (help shown) and 2 (bad command line) are ready exit codes. A missing
// option value does not come back as a result, because bkmissarg ends the process.
void bkusage(void) {
  static const char *const lines[] = {
      "USAGE: vornbkup -d <dom> [-proj <dir>] -f <file> -h <host> [-hash] [-s <serv>]\n",
      "           [-u <user>] [-p <passwd>] [-g <group>] [-t <mm/dd/yyyy:hh:mm:ss>]\n",
      "           [-fibfact <n>] [-r <count>] [-a | -aonly] [-n] [-q] [-v] [-nv6warn] [table ...]\n\n",
      "       vornbkup -inc -d <dom> [-proj <dir>] -f <file> -h <host> [-hash] [-s <serv>]\n",
      "           [-u <user>] [-p <passwd>] [-g <group>] [-t <mm/dd/yyyy:hh:mm:ss>]\n",
      "           [-fibfact <n>] [-r <count>] [-a | -aonly] [-q] [-v] [-nv6warn] [table ...]\n\n",
      "       vornbkup -full -d <dom> [-proj <dir>] -f <file> -h <host> [-hash] [-s <serv>]\n",
      "           [-u <user>] [-p <passwd>] [-g <group>] [-r <count>] [-fibfact <n>]\n",
      "           [-a | -aonly] [-n] [-q] [-v] [-nv6warn] [table ...]\n\n",
      "       vornbkup -help\n\n",
  };
  for (const char *l : lines) std::fputs(l, stdout);
  std::fflush(stdout);
}

void bkhelp(void) {
  static const char *const lines[] = {
      "    [...]           optional parameter\n",
      "    -a              backup the domain acls\n",
      "    -aonly          only backup the domain acls\n",
      "    -d <dom>        the domain name to backup tables from\n",
      "    -f              full path of the backup file\n",
      "    -fibfact <n>    Increase fibspace metadata by a factor of n (n ge 2)\n",
      "    -full           do full backups of the tables\n",
      "    -g <group>      the domain group\n",
      "    -h <host>       the hostname of the VORN server\n",
      "    -hash           print hash-sign (#) to stdout for each 256kb block\n",
      "                    that is compressed and written to the backup file\n",
      "    -help           print this help message\n",
      "    -inc            do incremental backups of the tables\n",
      "                    that were previously fully backed up\n",
      "    -n              do NOT include indexes for full backups\n",
      "    -nv6warn        suppress cannot backup v6 dataset warning\n",
      "    -p              user password\n",
      "    -proj <dir>     domain project directory\n",
      "    -q              run in quiet mode, suppress NOTE messages\n",
      "    -r <count>      retry count for tables in update use\n",
      "    -s <serv>       the port number of the VORN server\n",
      "    -t <mm/dd/yyyy:hh:mm:ss> the date and time of the last system\n",
      "                    (non vornbkup) full backup of the tables\n",
      "    -u <user>       user id\n",
      "    -v              verbose notes\n",
      "                      include backup file path\n",
      "                      include toc file path\n",
      "    !-full && !-inc do incremental backups for tables that have\n",
      "                    full backups, else do the full backup\n",
      "    table table ..  specific list of tables to backup\n\n",
  };
  for (const char *l : lines) std::fputs(l, stdout);
  std::fflush(stdout);
}

// Options must come before table names: the first word that is no known option ends the option
// loop, and it and all later words become tables, even those that start with a dash.
int bkparse(int argc, char **argv, bk_args_t *a) {
  int i = 1;
  // Steps i onto the option's value, so the loop's own i++ then moves past it. bkmissarg exits, so
  // argv is not read past its last word.
  auto value = [&](const char *opt) -> char * {
    if (i + 1 >= argc) bkmissarg(opt);
    return argv[++i];
  };
  for (; i < argc; i++) {
    const char *o = argv[i];
    if (std::strcmp(o, "-a") == 0) {
      a->acls = true;
    } else if (std::strcmp(o, "-aonly") == 0) {
      a->aonly = true;
    } else if (std::strcmp(o, "-d") == 0) {
      a->dom.domain = value(o);
    } else if (std::strcmp(o, "-f") == 0) {
      a->file = value(o);
    } else if (std::strcmp(o, "-fibfact") == 0) {
      const char *v = value(o);
      char *end = nullptr;
      const long n = std::strtol(v, &end, 10);
      // The end pointer makes the whole word count: "8" passes, while "8x", "" and "1" are
      // refused. The upper limit keeps the factor small, since bkopenfile shifts it left by 12
      // bits into the open flags.
      if (end == v || *end != '\0' || n < 2 || n > 64) {
        bkusage();
        return 2;
      }
      a->fibfact = static_cast<int32_t>(n);
    } else if (std::strcmp(o, "-full") == 0 || std::strcmp(o, "-inc") == 0) {
      // At most one of the two modes may be given, once; a repeated -full is refused just like
      // -full with -inc.
      if (a->full || a->inc) {
        bkusage();
        return 2;
      }
      (o[1] == 'f' ? a->full : a->inc) = true;
    } else if (std::strcmp(o, "-g") == 0) {
      a->dom.group = value(o);
    } else if (std::strcmp(o, "-h") == 0) {
      a->dom.host = value(o);
    } else if (std::strcmp(o, "-hash") == 0) {
      a->hash = true;
    } else if (std::strcmp(o, "-help") == 0) {
      // Returns before the checks at the end, so -help works without a domain, file or host.
      bkusage();
      bkhelp();
      return 0;
    } else if (std::strcmp(o, "-n") == 0) {
      a->noidx = true;
    } else if (std::strcmp(o, "-nv6warn") == 0) {
      a->nov6warn = true;
    } else if (std::strcmp(o, "-p") == 0) {
      // The password is copied and its argument overwritten, so that the process listing does not show it.
      char *v = value(o);
      // A repeated -p would replace an earlier password, so the old characters are cleared before
      // the assignment.
      bkwipe(&a->dom.password);
      a->dom.password = v;
      // Must follow the copy above, as v points into argv itself. The terminator is left in place.
      for (char *p = v; *p != '\0'; p++) *p = 'x';
    } else if (std::strcmp(o, "-proj") == 0) {
      a->dom.projdir = value(o);
    } else if (std::strcmp(o, "-q") == 0) {
      a->quiet = true;
    } else if (std::strcmp(o, "-r") == 0) {
      const long n = std::strtol(value(o), nullptr, 10);
      // Clamps instead of refusing: 0, a negative number or plain text gives 1, and 5000000 gives
      // 1000000.
      a->dom.retries = n < 1 ? 1 : n > 1000000 ? 1000000 : static_cast<int32_t>(n);
    } else if (std::strcmp(o, "-s") == 0) {
      a->dom.service = value(o);
    } else if (std::strcmp(o, "-t") == 0) {
      const char *v = value(o);
      if (!bkparsedate(v, &a->tdate)) {
        bkerror(16, -1, v);
        bkusage();
        return 2;
      }
      a->hast = true;
    } else if (std::strcmp(o, "-u") == 0) {
      a->dom.user = value(o);
    } else if (std::strcmp(o, "-v") == 0) {
      a->verbose = true;
    } else if (std::strcmp(o, "-_gsdb") == 0) {
      // Switches on the extra printf lines in bktables and BackUpFull; neither the usage nor the
      // help text lists it.
      a->debug = true;
    } else {
      break;
    }
  }
  // i still stands on the word that ended the loop, so that word is the first table. With no words
  // left the list stays empty, which bktables takes as all tables.
  for (; i < argc; i++) a->tables.emplace_back(argv[i]);
  // -t names a full backup made elsewhere that increments build on, which contradicts forcing a
  // full backup of each table.
  if (a->hast && a->full) {
    bkusage();
    return 2;
  }
  // Checked after the loop so that the options may come in any order. A value given as an empty
  // string counts as missing.
  if (a->dom.domain.empty() || a->file.empty() || a->dom.host.empty()) {
    bkusage();
    return 2;
  }
  return -1;
}
