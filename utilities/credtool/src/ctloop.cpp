// The password manager's console: the command table, line reading and word splitting, dispatch, the prompt
// every command asks with (visible lines, or keystrokes without echo on a terminal), and the console's own
// commands help, echo and quit.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctstate.h"

const ct_cmd_t ctcmdtab[] = {
    {"help", "?", 1, cthelp, "'help' or '?' [command]", "help: command help"},
    {"add", "", 10, ctadd,
     "'add' username passwd passwd '0-7' [ipaddr/'-'] [expiretime/'-'] group [timeout/'-']",
     "add: adds a username to the password database"},
    {"delete", "del", 2, ctdelete, "'delete' username [!]", "deletes a user"},
    {"list", "ls", 1, ctlist, "'list' [username]", "list: lists all users or username specified"},
    {"chgpass", "", 4, ctchgpass, "'chgpass' username oldpwd [newpwd]", "chgpass: changes password for user"},
    {"chgauth", "", 2, ctchgauth, "'chgauth' username 0-7", "chgauth: changes authorization level for user"},
    {"chgexpire", "", 2, ctchgexpire, "'chgexpire' username expiretime",
     "chgexpire: changes user's password expiration time"},
    {"chgtimeout", "", 2, ctchgtimeout, "'chgtimeout' username timeout",
     "chgtimeout: changes user's login expiration time"},
    {"authorize", "auth", 2, ctauthorize, "'authorize' username passwd",
     "authorize: authorizes a user for password database updates"},
    {"quit", "q", 0, ctquit, "'quit'", "quit: exits this program"},
    {"import", "", 2, ctimport, "'import' file name",
     "'import' inserts each name in the given file into the password database"},
    {"export", "", 1, ctexport, "'export' file name",
     "'export' prints the contents of the password database into the given file"},
    {"groupdef", "gpdef", 1, ctgroupdef, "'groupdefine' name", "groupdefine: defines a VORN work group"},
    {"groupdel", "gpdel", 2, ctgroupdel, "'groupdelete' name [!]", "groupdelete: deletes an VORN work group"},
    {"groupmem", "gpmem", 33, ctgroupmem, "'groupmem' defaultgp aux1 aux2 aux3 aux4",
     "groupmem: redefine default and auxiliary group memberships for a user"},
    {"groups", "", 0, ctgroups, "'grouplist'", "groups: lists all defined groups"},
    {"reset", "", 3, ctreset, "'reset_password' username newpasswd verifynewpasswd", "reset: resets a user password"},
    {"chgfail", "", 2, ctchgfail, "'chgfail' username # allowed failed attempts",
     "chgfail changes the number of allowed failed password attempts"},
    {"chgip", "", 2, ctchgip, "'chgfail' username IP Address", "chgip changes the user IP Address"},
    {"chgperfclass", "", 2, ctchgperfclass, "'chgperfclass' username performance class (1-3)",
     "chgperfclass changes the performance class of the user"},
    {"echo", "", 2, ctecho, "'echo' \"Text to echo\"", "echo: echos specified text to stdout"},
    {"", "", 0, nullptr, "", ""},
};

namespace {

// Reads one line of standard input: at most size-1 characters kept, the rest of a longer line read and
// dropped, the line end removed. False at the end of input before any character.
bool readline(char *buf, int size) {
  int n = 0, c;
  bool any = false;
  while ((c = std::getc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n < size - 1) buf[n++] = static_cast<char>(c);
  }
  buf[n] = '\0';
  if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
  return any;
}

// Keystrokes without echo on the terminal of standard input: Enter ends a non-empty answer (an empty one
// shows the prompt again), backspace takes the last character back, a zero keystroke or the end of input
// gives 0. The terminal's settings come back whatever happens.
int hiddenkeys(const char *prompt, char *answer, int size) {
  struct termios old, raw;
  if (tcgetattr(STDIN_FILENO, &old) != 0) return -1;
  raw = old;
  raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON));
  raw.c_iflag &= static_cast<tcflag_t>(~ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Echo goes off before the prompt shows, so that nothing typed after it is echoed.
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return -1;
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  int n = 0, result = 0;
  for (;;) {
    unsigned char k;
    const ssize_t got = read(STDIN_FILENO, &k, 1);
    if (got != 1 || k == 0) {
      n = 0;
      result = 0;
      break;
    }
    if (k == '\r' || k == '\n') {
      if (n == 0) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);
        continue;
      }
      result = n + 1;
      break;
    }
    if (k == 0x7F || k == 0x08) {
      if (n > 0) --n;
      continue;
    }
    if (n < size - 1) answer[n++] = static_cast<char>(k);
  }
  answer[n] = '\0';
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return result;
}

}  // namespace

int ctprompt(const char *prompt, char *answer, int size, int hidden, int allowempty) {
  answer[0] = '\0';
  if (hidden != 0 && isatty(STDIN_FILENO)) {
    const int r = hiddenkeys(prompt, answer, size);
    if (r >= 0) return r;
  }
  for (;;) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    if (!readline(answer, size)) {
      answer[0] = '\0';
      return 0;
    }
    const int n = static_cast<int>(std::strlen(answer));
    if (n == 0 && (allowempty == 0 || hidden != 0)) continue;
    return n + 1;
  }
}

const ct_cmd_t *ctfindcmd(const ct_cmd_t *tab, const char *word) {
  for (const ct_cmd_t *c = tab; c->name[0] != '\0'; ++c)
    if (std::strcmp(c->name, word) == 0) return c;
  for (const ct_cmd_t *c = tab; c->name[0] != '\0'; ++c)
    if (c->abbr[0] != '\0' && std::strcmp(c->abbr, word) == 0) return c;
  return nullptr;
}

void ctloop(ct_state_t *st, const ct_cmd_t *tab) {
  static char empty[] = "";
  char line[CT_LINE];
  char *words[CT_MAXWORDS];
  for (;;) {
    for (char *&w : words) w = empty;
    bool eof = false;
    for (;;) {
      std::fputs("Enter command> ", stdout);
      std::fflush(stdout);
      int c = std::getc(stdin);
      if (c == EOF) {
        eof = true;
        break;
      }
      if (c == '\n') continue;  // an empty line: the prompt again
      std::ungetc(c, stdin);
      (void)readline(line, sizeof line);
      break;
    }
    if (eof) return;
    const char *p = line;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    if (*p == '\0') continue;
    const int nw = pwcmdsplit(line, words, CT_MAXWORDS);
    if (nw == 0) continue;
    const int n = nw - 1;
    const ct_cmd_t *cmd = ctfindcmd(tab, words[0]);
    if (cmd == nullptr) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: invalid command; type '?' for help)\n", words[0]);
    } else if (cmd->maxwords < n) {
      std::fflush(stdout);
      std::fprintf(stderr, "usage: %s\n", cmd->usage);
    } else {
      cmd->handler(st, n, words + 1);
    }
    explicit_bzero(line, sizeof line);
  }
}

void cthelp(ct_state_t *st, int n, char **words) {
  if (n == 1) {
    if (const ct_cmd_t *c = ctfindcmd(ctcmdtab, words[0]); c != nullptr) {
      std::printf("%s\n", c->help);
      std::printf("Syntax: %s\n", c->usage);
      return;
    }
  }
  std::printf("Available commands and (abbreviations).\n");
  std::printf("Type 'help \"command\"' for more detail\n");
  for (const ct_cmd_t *c = ctcmdtab; c->name[0] != '\0'; ++c) {
    if (std::strcmp(c->name, "echo") == 0) continue;
    if (std::strcmp(c->name, "chgtimeout") == 0 && st->newfmt == 0) continue;
    std::fputs(c->name, stdout);
    if (c->abbr[0] != '\0') std::printf(" (%s)", c->abbr);
    std::fputs("\n", stdout);
  }
}

void ctecho(ct_state_t *, int n, char **words) {
  if (n == 1) std::printf("%.127s\n", words[0]);
}

void ctquit(ct_state_t *st, int, char **) {
  pwclose(st->db);
  st->db = nullptr;
  std::fflush(stdout);
  std::exit(0);
}
