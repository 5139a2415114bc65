// Makes the password database of a new server with its first user: a random first password, written with
// the user's name, as library options (USER='...' and PASSWORD='...'), to a new file that only its owner may
// read (mode 0600). The password never appears on a
// command line, in the log or on the terminal; whoever starts the server shows the file once.
//   vornpwinit ACLDIR USER CREDFILE
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "dapub.h"
#include "hsglobal.h"
#include "pwdb.h"
#include "qvboot.h"
#include "vvgcb.h"

namespace {

// Eight characters (the password field holds eight): a letter first, so that the option lexer reads it as
// a word, then capital letters and digits, at least one digit. Capitals, because unquoted option values are
// read in upper case.
bool makepassword(char out[9]) {
  static const char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ", kAll[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  for (;;) {
    unsigned char r[8];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
    out[0] = kLetters[r[0] % (sizeof kLetters - 1)];
    bool digit = false;
    for (int i = 1; i < 8; ++i) {
      out[i] = kAll[r[i] % (sizeof kAll - 1)];
      digit = digit || std::isdigit(static_cast<unsigned char>(out[i]));
    }
    out[8] = '\0';
    explicit_bzero(r, sizeof r);
    if (digit) return true;
  }
}

}  // namespace

int main(int argc, char **argv) {
  umask(077);  // the password database is the server's alone: files 0600, directories 0700
  if (argc != 4) {
    std::fprintf(stderr, "usage: vornpwinit ACLDIR USER CREDFILE\n");
    return 2;
  }
  const std::string acldir = argv[1], user = argv[2], credfile = argv[3];
  if (user.empty() || user.size() > 8) {
    std::fprintf(stderr, "vornpwinit: the user name \"%s\" must have 1 to 8 characters\n", user.c_str());
    return 2;
  }
  for (char c : user) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      std::fprintf(stderr, "vornpwinit: the user name \"%s\" may hold only letters, digits and _\n", user.c_str());
      return 2;
    }
  }
  qvbpathenv();
  if (vvinit() != 0 || hsgblinit() != 0 || dainit() != 0) {
    std::fprintf(stderr, "vornpwinit: the host services did not start\n");
    return 1;
  }
  // The credentials file first: a file already there is never overwritten.
  const int fd = open(credfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "vornpwinit: cannot create %s: %s\n", credfile.c_str(), std::strerror(errno));
    return 1;
  }
  pw_db_t *db = nullptr;
  hs_rc_t rc = pwopen(&db, acldir.c_str(), AC_UPDATE);
  if (rc != PW_RC_NOTABLE) {
    if (db != nullptr) pwclose(db);
    close(fd);
    unlink(credfile.c_str());
    std::fprintf(stderr, "vornpwinit: %s\n",
                 rc == 0 ? "the password database exists already" : "cannot open the ACL directory");
    return 1;
  }
  char password[9];
  uint8_t verifier[PW_PWLEN];
  const std::string now = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  bool ok = makepassword(password) && pwverifier(user.c_str(), password, verifier) == 0;
  // Rights of an ordinary user; the password lives 90 days; never disabled for being idle; three wrong
  // passwords in a row lock the user.
  if (ok)
    ok = pwadduser(db, user.c_str(), now.c_str(), verifier, "", 0x01, 90 * 86400, "users", nullptr, 0, 0x7FFFFFFF,
                   now.c_str(), 0, nullptr, 3) == 0;
  explicit_bzero(verifier, sizeof verifier);
  ok = pwclose(db) == 0 && ok;
  // As library options: text values go in quotes.
  std::string text = "USER='" + user + "'\nPASSWORD='" + std::string(password) + "'\n";
  explicit_bzero(password, sizeof password);
  ok = ok && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  explicit_bzero(text.data(), text.size());
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(credfile.c_str());
    std::fprintf(stderr, "vornpwinit: the password database could not be made in %s\n", acldir.c_str());
    return 1;
  }
  return 0;
}
