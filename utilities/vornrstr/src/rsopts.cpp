// The restore program's command line: options, the usage and the help text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bkmsg.h"
#include "rs.h"

// Turns the command line into the run's settings and prints the usage and help texts. rsparse
// reads options until the first argument it does not recognise, takes the rest as table names,
// then checks the combination as a whole. It returns -1 when the run may go on; a result of 0 or
// more is the program's exit code. A missing option value instead ends the process at once with
// code 1.
void rsusage(void) {
  static const char *const lines[] = {
      "USAGE: vornrstr -d <dom> [-proj <dir>] -h <host> {-f <fullfile> | -e <extfile>}\n",
      "           [-hash] [-r <count>] [-a | -aforce] [-aonly] [-n]\n",
      "           [-q] [-s <serv>] [-u <user] [-p <passwd>] [-g <group>] [table ...]\n\n",
      "       vornrstr -t {-f <fullfile> | -e <extfile>}\n\n",
      "       vornrstr -help\n\n",
  };
  for (const char *l : lines) std::fputs(l, stdout);
  std::fflush(stdout);
}

// rsparse prints the usage first and then this text, which explains the options named there.
void rshelp(void) {
  static const char *const lines[] = {
      "    [...]           optional parameter\n",
      "    {...|...|...}   required to select one of the parameters\n",
      "    -a              restore the domain acls only if they do not exist\n",
      "    -aforce         restore the domain acls, overwrite any existing files\n",
      "    -aonly          only restore the domain acls\n",
      "    -d <dom>        the domain name to restore tables to\n",
      "    -e              full path of the VORN backup file extension name,\n",
      "                    all backup files in the directory with the extension\n",
      "                    name will be included in the restore.  The extension\n",
      "                    name is the filename specified to vornbkup.\n",
      "    -f              full path of the VORN backup file generated name\n",
      "    -g <group>      the domain group\n",
      "    -h <host>       the hostname of the VORN server\n",
      "    -hash           print hash-sign (#) to stdout for each 256kb compressed\n",
      "                    block that is read from the backup file\n",
      "    -help           print this help message\n",
      "    -n              do NOT restore indexes for full restores\n",
      "    -p              user password\n",
      "    -proj <dir>     domain project directory\n",
      "    -q              run in quiet mode; i.e. suppress NOTE messages\n",
      "    -r <count>      retry count for tables in use\n",
      "    -s <serv>       the port number of the VORN server\n",
      "    -t              produce a table of contents for the backup file(s)\n",
      "    -u <user>       user id\n",
      "    table table ..  specific list of tables to restore\n\n",
  };
  for (const char *l : lines) std::fputs(l, stdout);
  std::fflush(stdout);
}

// Fills *a as it goes, so fields may already be set, the password among them, when a code of 0 or
// more comes back; rsmain wipes the password in that case.
int rsparse(int argc, char **argv, rs_args_t *a) {
  int i = 1;
  // Moves i onto the value, and the loop's own i++ then steps past it. The value is taken as it
  // stands, even when it starts with "-": "-d -q" makes "-q" the domain.
  auto value = [&](const char *opt) -> char * {
    if (i + 1 >= argc) {
      std::printf("Missing argument value for option %s\n", opt);
      rsusage();
      std::exit(1);
    }
    return argv[++i];
  };
  bool server = false;  // an option -t does not allow
  for (; i < argc; i++) {
    const char *o = argv[i];
    // Options are compared whole, so "-a" does not catch "-aforce" or "-aonly" and the order of
    // the tests does not matter.
    if (std::strcmp(o, "-a") == 0) {
      a->acls = server = true;
    } else if (std::strcmp(o, "-aforce") == 0) {
      a->aforce = server = true;
    } else if (std::strcmp(o, "-aonly") == 0) {
      a->aonly = server = true;
    } else if (std::strcmp(o, "-d") == 0) {
      a->dom.domain = value(o);
      server = true;
    } else if (std::strcmp(o, "-e") == 0) {
      a->epath = value(o);
    } else if (std::strcmp(o, "-f") == 0) {
      a->fpath = value(o);
    } else if (std::strcmp(o, "-g") == 0) {
      a->dom.group = value(o);
    } else if (std::strcmp(o, "-h") == 0) {
      a->dom.host = value(o);
      server = true;
    } else if (std::strcmp(o, "-hash") == 0) {
      a->hash = true;
    } else if (std::strcmp(o, "-help") == 0) {
      // Help ends parsing immediately: later arguments are not looked at and the final checks do
      // not run.
      rsusage();
      rshelp();
      return 0;
    } else if (std::strcmp(o, "-n") == 0) {
      a->noidx = true;
    } else if (std::strcmp(o, "-p") == 0) {
      // The password is copied and its argument overwritten, so that the process listing does not show it.
      char *v = value(o);
      // If -p is given twice, the earlier password is wiped before the new one replaces it.
      bkwipe(&a->dom.password);
      a->dom.password = v;
      // This must follow the copy above, because v points into argv itself. The length stays the
      // same, so "abc" becomes "xxx".
      for (char *p = v; *p != '\0'; p++) *p = 'x';
    } else if (std::strcmp(o, "-proj") == 0) {
      a->dom.projdir = value(o);
    } else if (std::strcmp(o, "-q") == 0) {
      a->quiet = true;
    } else if (std::strcmp(o, "-r") == 0) {
      const long n = std::strtol(value(o), nullptr, 10);
      // The count is the total number of opens RestoreDS tries on a locked table: 3 means the
      // first try and up to two more. Text that is not a number converts to 0 and so becomes 1, a
      // single try.
      a->dom.retries = n < 1 ? 1 : n > 1000000 ? 1000000 : static_cast<int32_t>(n);
    } else if (std::strcmp(o, "-s") == 0) {
      a->dom.service = value(o);
      server = true;
    } else if (std::strcmp(o, "-t") == 0) {
      a->list = true;
    } else if (std::strcmp(o, "-u") == 0) {
      a->dom.user = value(o);
    } else if (std::strcmp(o, "-v") == 0) {
      // -v is recognised only to be refused with its own message; otherwise it would be taken as
      // the first table name.
      bkerror(36, -1, "-v", "verify");
      rsusage();
      return 2;
    } else {
      // Leaves i on this argument, so the next loop starts with it. Options placed after a table
      // name are therefore read as table names.
      break;
    }
  }
  for (; i < argc; i++) a->tables.emplace_back(argv[i]);
  // Refused are -a together with -aforce, and both or neither of -f and -e, which is what equal
  // emptiness means. An option given an empty value counts as absent here. With -t, connection or
  // ACL options that set server and any table name are refused; without it, both domain and host
  // are required. Options such as -u, -p or -n do not set server and so pass alongside -t.
  const bool bad = (a->acls && a->aforce) || (a->fpath.empty() == a->epath.empty()) ||
                   (a->list ? server || !a->tables.empty() : a->dom.domain.empty() || a->dom.host.empty());
  if (bad) {
    rsusage();
    return 2;
  }
  return -1;
}
