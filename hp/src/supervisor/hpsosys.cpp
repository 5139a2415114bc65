// Operator request 'M' (VORNCMD): runs an operator's command with the shell through the launch service, one
// command at a time under the supervisor's command lock, and answers with what the command wrote to its
// standard output. The output goes to a file made exclusively in a private directory of the temporary
// directory, both removed after the reply; a command without output is looked up along PATH so that the
// operator learns whether it ran at all.
#include "hpsosys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hpbufget.h"
#include "hsbodyrd.h"
#include "hsels.h"
#include "hslog.h"
#include "hssock.h"

namespace {

constexpr char kRefused[] = "Must be ACL Special to execute VORNCMD ";
constexpr char kNotFound[] = "Command cannot be found or command is a shell built-in with no output ";

bool executable(const std::string &file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

// The private directory and the output file in it; everything made is removed when it goes.
struct Capture {
  std::string dir, file;
  int fd = -1;
  bool make() {
    const char *tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] == '\0') tmp = "/tmp";
    std::string d = std::string(tmp) + "/vorncmd_XXXXXX";
    if (mkdtemp(d.data()) == nullptr) return false;  // mode 0700
    dir = d;
    std::string f = dir + "/VORN_XXXXXX";
    fd = mkostemp(f.data(), O_CLOEXEC);
    if (fd < 0) return false;
    file = f;
    return true;
  }
  // Reads the output, at most HPSO_SYSOUTMAX bytes (nothing when a read fails).
  std::string output() const {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) return {};
    const int64_t n = st.st_size < HPSO_SYSOUTMAX ? st.st_size : HPSO_SYSOUTMAX;
    std::string out(static_cast<size_t>(n), '\0');
    int64_t have = 0;
    while (have < n) {
      ssize_t r = pread(fd, out.data() + have, static_cast<size_t>(n - have), have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};
      have += r;
    }
    return out;
  }
  ~Capture() {
    if (fd >= 0) close(fd);
    if (!file.empty()) unlink(file.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

// Runs the text with the shell, standard output to `fd` and standard input from /dev/null: the shell's exit
// status (128 + the signal for a command ended by a signal), or -1 when the shell cannot be started.
int run(const std::string &text, int fd) {
  // The text is the shell's argument, never spliced into the script around it.
  const char *argv[] = {"sh", "-c", "exec >&3 3>&- </dev/null; eval \"$1\"", "vorncmd", text.c_str(), nullptr};
  qv_elshandle_t h[] = {{"vorncmd_output", fd}};
  qv_elslaunch_t r{"/bin/sh", argv, h, 1, nullptr, 0, 0};
  qv_proc_t *proc = nullptr;
  errno = 0;
  if (hslaunch(&r, &proc) != 0) {
    const int e = errno;
    hslog("ERROR: system(3) cannot invoke vorncmd command: '%.*s', errno=%d\n", static_cast<int>(text.size()),
          text.c_str(), e);
    return -1;
  }
  int status = -1;
  if (hsprocwait(proc, -1, &status) != 0) status = -1;
  hsprocfree(proc);
  return status;
}

}  // namespace

bool hpsocmdfound(const char *command, const char *path) {
  const char *p = command;
  while (*p == ' ' || *p == '\t') ++p;
  const char *e = p;
  while (*e != '\0' && *e != ' ' && *e != '\t' && *e != '\n') ++e;
  if (e == p) return false;
  const std::string word(p, static_cast<size_t>(e - p));
  if (word.find('/') != std::string::npos) return executable(word);
  const std::string dirs = path != nullptr ? path : "";
  size_t at = 0;
  for (;;) {
    const size_t colon = dirs.find(':', at);
    std::string d = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (d.empty()) d = ".";
    if (executable(d + "/" + word)) return true;
    if (colon == std::string::npos) return false;
    at = colon + 1;
  }
}

hs_rc_t hpsoplain(hps_ocb_t *ocb, int32_t kind, const char *magic, int32_t status, int32_t severity,
                  const char *text, int64_t len) {
  const int64_t total = 24 + len;
  if (total > INT32_MAX) return hpsoerr(ocb, hs_rc(0x8000034c));
  if (ocb->bufsize < total) {
    const hs_rc_t rc = hpbufget(static_cast<int32_t>(total), &ocb->buf, &ocb->bufsize);
    if (rc != 0) return hpsoerr(ocb, rc);
  }
  const int32_t t32 = static_cast<int32_t>(total);
  std::memcpy(ocb->buf, &kind, 4);
  std::memcpy(ocb->buf + 4, &t32, 4);
  if (magic != nullptr) {
    std::memcpy(ocb->buf + 8, magic, 4);
  } else {
    std::memset(ocb->buf + 8, 0, 4);
  }
  std::memcpy(ocb->buf + 12, &status, 4);
  std::memcpy(ocb->buf + 16, &severity, 4);
  hpsput32(reinterpret_cast<uint8_t *>(ocb->buf) + 20, static_cast<int32_t>(len));
  if (len > 0) std::memcpy(ocb->buf + 24, text, static_cast<size_t>(len));
  if (snetsendall(ocb->sock, ocb->buf, t32) != 0) return hs_rc(0x80000359);
  return 0;
}

hs_rc_t hpsosys(hps_ocb_t *ocb, const hps_operreq_t *req) {
  hs_bodyrd_t rd{reinterpret_cast<const uint8_t *>(ocb->buf), req->length - 12};
  int32_t n = 0;
  const char *t = rd.text(&n);
  if (!rd.ok) return hs_rc(0x80000329);
  if (ocb->special == 0) return hpsoplain(ocb, HPSO_SYSREPLY, "RPLY", 0, 0, kRefused, sizeof kRefused - 1);
  // The text is copied before the buffer is replaced; it ends at its first NUL, as the shell reads it.
  const std::string text(t, strnlen(t, static_cast<size_t>(n)));
  hps_gcb_t *gcb = ocb->gcb;
  hslock(&gcb->cmdlock);
  ocb->cmdlock = 1;
  int status = -1;
  std::string out;
  {
    Capture cap;
    if (cap.make()) {
      status = run(text, cap.fd);
      out = cap.output();
    } else {
      hslog("ERROR: system(3) cannot invoke vorncmd command: '%.*s', errno=%d\n", static_cast<int>(text.size()),
            text.c_str(), errno);
    }
  }  // the output file and its directory are removed before the reply, so the operator never sees them left
  if (out.empty() && !hpsocmdfound(text.c_str(), std::getenv("PATH"))) out = kNotFound;
  const hs_rc_t rc = hpsoplain(ocb, HPSO_SYSREPLY, "RPLY", status, 0, out.data(), static_cast<int64_t>(out.size()));
  ocb->cmdlock = 0;
  hsunlock(&gcb->cmdlock);
  return rc;
}
