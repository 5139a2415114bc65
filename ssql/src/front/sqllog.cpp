// The SQL statement log in its two forms: a memory log of SQLLOGSIZE bytes (at least 1024) whose overflow
// goes to the server log and ends the handed-out text with message 708, and a file log in the last usable
// directory of WORKPATH (else TMPDIR, else the system's temporary directory), created exclusively with
// mode 0600 under the process id and the data-access sequence number.
#include "sqllog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "dafile.h"
#include "dapub.h"
#include "hslog.h"
#include "hsopt.h"
#include "hsutil.h"
#include "xmkpool.h"
#include "xpline.h"

namespace {

constexpr hs_rc_t RC_NOLOG = hs_rc(0x80000408);
constexpr hs_rc_t RC_NOMEM = hs_rc(0x80000407);
constexpr hs_rc_t RC_NOTSUP = hs_rc(0x8001000B);
constexpr int32_t MSG_OVERFLOW = 708;  // group 0: (log name, error value)
constexpr int32_t MSG_COPYFULL = 709;  // group 0: (capacity)
constexpr int32_t MSGROOM = 512;
constexpr int SAMEDIR_TRIES = 10000;  // names taken in one directory before it counts as unusable

bool ends_nl(const char *text, int64_t length) { return length > 0 && text[length - 1] == '\n'; }

int prlen(int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n < 0 ? 0 : n); }

// The text handed out when memory runs out while the text is taken: the message of 0x80000407.
int32_t nomem_text(char **out) {
  static thread_local char text[MSGROOM];
  int32_t n = xpfmtf(text, RC_NOMEM, MSGROOM - 1);
  text[n] = 0;
  *out = text;
  return n + 1;
}

// The overflow or write-error message into buf; its length (0 when the log has no error).
int32_t error_msg(const sqllog_t *log, char *buf) {
  if (log->error == 0) return 0;
  int32_t n = xpgmsg(buf, MSGROOM, 0, MSG_OVERFLOW, log->name, log->error);
  return n < 0 ? 0 : n;
}

// The size a get-text needs, or -1 when it cannot be had in one int32 buffer.
int64_t needed_size(const sqllog_t *log, int32_t extralen, int32_t msglen) {
  int64_t need = log->length + (extralen > 0 ? extralen + 1 : 0) + msglen + 1;
  return need > INT32_MAX ? -1 : need;
}

// Appends the extra text and the message after n bytes of buf; the new length.
int64_t append_tail(char *buf, int64_t n, const char *extra, int32_t extralen, const char *msg, int32_t msglen) {
  if (extralen > 0) {
    buf[n++] = '\n';
    std::memcpy(buf + n, extra, static_cast<size_t>(extralen));
    n += extralen;
  }
  if (msglen > 0) {
    std::memcpy(buf + n, msg, static_cast<size_t>(msglen));
    n += msglen;
  }
  return n;
}

bool owns_sink(const sqllog_t *log) {
  xp_sink_t fn = nullptr;
  void *user = nullptr;
  xpsinkget(&fn, &user);
  return fn == sqllogsink && user == log;
}

void log_attach(sqllog_t *log) {
  xp_sink_t fn = nullptr;
  void *user = nullptr;
  xpsinkget(&fn, &user);
  if (fn == sqllogsink && user == log) return;
  log->prevsink = fn;
  log->prevuser = user;
  (void)xpsinkset(sqllogsink, log);
}

void log_detach(sqllog_t *log) {
  if (!owns_sink(log)) return;
  (void)xpsinkset(log->prevsink, log->prevuser);
  log->prevsink = nullptr;
  log->prevuser = nullptr;
}

hs_rc_t log_getopt(sqllog_t *log, int32_t type, int32_t *value) {
  if (value == nullptr) return RC_NOTSUP;
  if (type == SQLLOG_OPT_KEEP) {
    *value = log->keep;
    return 0;
  }
  if (type == SQLLOG_OPT_LENGTH) {
    *value = static_cast<int32_t>(log->length);
    return 0;
  }
  return RC_NOTSUP;
}

hs_rc_t notsup_copy(sqllog_t *, sqllog_t *) { return RC_NOTSUP; }

// ---- memory log ----------------------------------------------------------------------------------------

void mem_overflow(sqllog_t *log, const char *text, int64_t length) {
  log->error = 1;
  if (!log->reported) {
    hslog("Statement log full\n");
    log->reported = 1;
  }
  hslog("%.*s\n", prlen(length), text);
}

void mem_write(sqllog_t *log, int32_t, const char *text, int64_t length) {
  if (text == nullptr || length < 0) length = 0;
  if (log->length >= log->capacity) {
    mem_overflow(log, text, length);
    return;
  }
  int64_t room = log->capacity - log->length;
  int64_t n = length < room ? length : room;
  if (n > 0) std::memcpy(log->buffer + log->length, text, static_cast<size_t>(n));
  log->length += n;
  if (n < length) {
    // A line that only partly fits is not cut silently: the text handed out says the log overflowed, and
    // the whole line is in the server log.
    mem_overflow(log, text, length);
    return;
  }
  if (!ends_nl(text, length) && log->length < log->capacity) log->buffer[log->length++] = '\n';
}

int32_t mem_get(sqllog_t *log, const char *extra, int32_t extralen, char **out) {
  if (extra == nullptr) extralen = 0;
  char msg[MSGROOM];
  int32_t msglen = error_msg(log, msg);
  int64_t need = needed_size(log, extralen, msglen);
  if (need < 0) return nomem_text(out);
  if (need > log->capacity) {
    auto *grown = static_cast<char *>(xmkalloc(XMK_POOL_SUPV, static_cast<size_t>(need), 0));
    if (grown == nullptr) return nomem_text(out);
    if (log->length > 0) std::memcpy(grown, log->buffer, static_cast<size_t>(log->length));
    if (log->buffer != log->inl) xmkfree(nullptr, log->buffer, log->capacity);
    log->buffer = grown;
    log->capacity = static_cast<int32_t>(need);
  }
  int64_t n = append_tail(log->buffer, log->length, extra, extralen, msg, msglen);
  log->buffer[n++] = 0;
  log->error = 0;
  log->length = 0;
  *out = log->buffer;
  return static_cast<int32_t>(n);
}

hs_rc_t mem_copy(sqllog_t *log, sqllog_t *to) {
  if (to == nullptr) return RC_NOLOG;
  if (log->length > 0) to->write(to, 0, log->buffer, log->length);
  if (log->error != 0) {
    char msg[MSGROOM];
    int32_t n = xpgmsg(msg, MSGROOM, 0, MSG_COPYFULL, log->capacity);
    if (n > 0) to->write(to, 0, msg, n);
  }
  log->error = 0;
  log->length = 0;
  return 0;
}

hs_rc_t mem_set(sqllog_t *log, int32_t type, int32_t value) {
  if (type == SQLLOG_OPT_KEEP) {
    log->keep = value;
    return 0;
  }
  if (type == SQLLOG_OPT_LENGTH) {
    if (value >= 0 && value < log->length) log->length = value;
    return 0;
  }
  return RC_NOTSUP;
}

void mem_close(sqllog_t *log) {
  log_detach(log);
  if (log->buffer != log->inl) xmkfree(nullptr, log->buffer, log->capacity);
  xmkfree(nullptr, log, -1);
}

// ---- file log ------------------------------------------------------------------------------------------

// The directories a file log may live in: WORKPATH, else TMPDIR, else the system's temporary directory.
hs_rc_t log_dirs(da_pathl_t *list) {
  std::string dirs;
  if (const hs_opttab_t *t = hsopttab(); t != nullptr) {
    std::string buf(32768, '\0');
    int32_t n = 0;
    if (hsoptget(t, "WORKPATH", buf.data(), &n) == 0 && n > 0) dirs.assign(buf.data(), static_cast<size_t>(n < 32768 ? n : 32768));
    while (!dirs.empty() && dirs.back() == ' ') dirs.pop_back();
  }
  if (dirs.empty()) {
    const char *env = std::getenv("TMPDIR");
    if (env != nullptr) dirs = env;
  }
  if (dirs.empty()) {
    char buf[257] = {};
    int n = hstmppath(256, buf);
    if (n > 0) dirs.assign(buf, static_cast<size_t>(n < 256 ? n : 256));
  }
  return daparsepathl(static_cast<int>(dirs.size()), dirs.data(), false, list);
}

// Creates a new log file, trying the directories from the last to the first: its path into path
// (SQLLOG_PATHROOM bytes), its record into file.
hs_rc_t make_file(char *path, hs_hfile_t *file) {
  da_pathl_t dirs;
  hs_rc_t rc = log_dirs(&dirs);
  if (rc < 0) return rc;
  int32_t last = static_cast<int32_t>(dirs.size()) - 1;
  for (int32_t d = last; d >= 0; d--) {
    const std::string &dir = dirs[static_cast<size_t>(d)].text;
    bool full = false;
    for (int tries = 0; tries < SAMEDIR_TRIES; tries++) {
      int n = std::snprintf(path, SQLLOG_PATHROOM, "%.*svornlog_%8.8X.%8.8X", static_cast<int>(dir.size()), dir.data(),
                            static_cast<unsigned>(getpid()), daseqno());
      if (n < 0 || n >= SQLLOG_PATHROOM) return HSTRACE(DA_RC_BADPATH);
      std::memset(file, 0, sizeof *file);
      // Created exclusively and readable by this account alone: the directory may be shared and the name
      // can be guessed.
      rc = daopenf(nullptr, path, DA_O_UPDATE | DA_O_CREATE, 0600, file, nullptr);
      if (rc == 0) return 0;
      if (rc == DA_RC_FOUND) continue;
      if (rc == DA_RC_NOSPACE) {
        full = true;
        break;
      }
      return rc;
    }
    if (!full) return HSTRACE(DA_RC_FOUND);
  }
  return HSTRACE(DA_RC_NOSPACE);
}

void file_report(sqllog_t *log, int err, const char *text, int64_t length) {
  log->error = err != 0 ? err : EIO;
  if (text != nullptr) hslog("%.*s\n", prlen(length), text);
  if (!log->reported) {
    hslog("Unable to write to SQL log: %s errno=%d\n", log->path, log->error);
    log->reported = 1;
  }
}

// Writes length bytes at the log's length; true when all of them went out.
bool file_put(sqllog_t *log, const char *text, int64_t length, int *err) {
  *err = 0;
  if (log->file.fd < 0) {
    *err = EBADF;
    return false;
  }
  int64_t done = 0;
  while (done < length) {
    int64_t chunk = length - done > (1 << 30) ? (1 << 30) : length - done;
    errno = 0;
    int64_t n = hslocalops.pwrite(log->file.fd, text + done, static_cast<uint32_t>(chunk), log->length + done);
    if (n <= 0) {
      *err = errno != 0 ? errno : ENOSPC;
      return false;
    }
    done += n;
  }
  return true;
}

void file_write(sqllog_t *log, int32_t, const char *text, int64_t length) {
  if (text == nullptr || length < 0) length = 0;
  int err = 0;
  if (length > 0) {
    if (file_put(log, text, length, &err))
      log->length += length;
    else
      file_report(log, err, text, length);
  }
  if (!ends_nl(text, length)) {
    if (file_put(log, "\n", 1, &err))
      log->length += 1;
    else
      file_report(log, err, nullptr, 0);
  }
}

void file_closefd(sqllog_t *log) {
  if (log->file.fd >= 0) (void)hslocalops.close(log->file.fd);
  log->file.fd = -1;
}

// A kept file is left as it is (its path was handed out): the log goes on in a new file.
void file_renew(sqllog_t *log) {
  file_closefd(log);
  log->keep = 0;
  hs_hfile_t f{};
  if (make_file(log->inl, &f) == 0) {
    log->file = f;
  } else {
    log->file.fd = -1;  // later lines fail and go to the server log
  }
}

int32_t file_get(sqllog_t *log, const char *extra, int32_t extralen, char **out) {
  if (extra == nullptr) extralen = 0;
  char msg[MSGROOM];
  int32_t msglen = error_msg(log, msg);
  int64_t need = needed_size(log, extralen, msglen);
  if (need < 0) return nomem_text(out);
  if (need > log->capacity || log->buffer == nullptr) {
    auto *grown = static_cast<char *>(xmkalloc(XMK_POOL_SUPV, static_cast<size_t>(need), 0));
    if (grown == nullptr) return nomem_text(out);
    if (log->buffer != nullptr) xmkfree(nullptr, log->buffer, log->capacity);
    log->buffer = grown;
    log->capacity = static_cast<int32_t>(need);
  }
  int64_t got = 0;
  if (log->length > 0 && log->file.fd >= 0) {
    while (got < log->length) {
      int64_t n = hslocalops.pread(log->file.fd, log->buffer + got, static_cast<uint32_t>(log->length - got), got);
      if (n <= 0) break;
      got += n;
    }
    if (got < 0) got = 0;
  }
  if (log->keep != 0)
    file_renew(log);
  else if (log->file.fd >= 0)
    (void)datruncf(nullptr, &log->file, 0);
  int64_t n = append_tail(log->buffer, got, extra, extralen, msg, msglen);
  if (n > 0) log->buffer[n++] = 0;
  log->error = 0;
  log->length = 0;
  *out = log->buffer;
  return static_cast<int32_t>(n);
}

hs_rc_t file_set(sqllog_t *log, int32_t type, int32_t value) {
  if (type == SQLLOG_OPT_KEEP) {
    log->keep = value;
    return 0;
  }
  if (type == SQLLOG_OPT_LENGTH) {
    if (value < 0 || value >= log->length) return 0;
    int rc = datruncf(nullptr, &log->file, value);
    if (rc == 0) log->length = value;
    return rc;
  }
  return RC_NOTSUP;
}

void file_close(sqllog_t *log) {
  log_detach(log);
  if (log->buffer != nullptr) xmkfree(nullptr, log->buffer, log->capacity);
  bool open = log->file.fd >= 0;
  file_closefd(log);
  if (open && log->keep == 0) (void)dadelf(nullptr, log->path, nullptr);
  xmkfree(nullptr, log, -1);
}

sqllog_t *new_log(size_t room) {
  return static_cast<sqllog_t *>(xmkalloc(XMK_POOL_SUPV, offsetof(sqllog_t, inl) + room, XMK_ZERO));
}

}  // namespace

void sqllogsink(void *user, int, const char *text, int32_t length) {
  auto *log = static_cast<sqllog_t *>(user);
  if (log == nullptr) return;
  // The print layer's lines start with their carriage-control character, which the client's text leaves out.
  if (text != nullptr && length > 0) {
    text++;
    length--;
  }
  log->write(log, 1, text, length);
}

hs_rc_t sqllogopen(int32_t flags, sqllog_t **out) {
  if (out == nullptr) return RC_NOLOG;
  *out = nullptr;
  if ((flags & SQLLOG_FILE) != 0) {
    char path[SQLLOG_PATHROOM];
    hs_hfile_t f{};
    hs_rc_t rc = make_file(path, &f);
    if (rc != 0) return rc;
    sqllog_t *log = new_log(SQLLOG_PATHROOM);
    if (log == nullptr) {
      (void)hslocalops.close(f.fd);
      (void)dadelf(nullptr, path, nullptr);
      return HSTRACE(RC_NOMEM);
    }
    log->close = file_close;
    log->write = file_write;
    log->get = file_get;
    log->copy = notsup_copy;
    log->attach = log_attach;
    log->detach = log_detach;
    log->setopt = file_set;
    log->getopt = log_getopt;
    std::memcpy(log->inl, path, std::strlen(path) + 1);
    log->name = log->inl;
    log->path = log->inl;
    log->file = f;
    log->flags = flags;
    *out = log;
    return 0;
  }
  if ((flags & SQLLOG_MEMORY) == 0) return RC_NOLOG;
  int32_t cap = SQLLOG_MINSIZE;
  if (const hs_opttab_t *t = hsopttab(); t != nullptr) {
    int32_t v = 0, n = 0;
    if (hsoptget(t, "SQLLOGSIZE", &v, &n) == 0 && v > SQLLOG_MINSIZE) cap = v;
  }
  sqllog_t *log = new_log(static_cast<size_t>(cap));
  if (log == nullptr) return HSTRACE(RC_NOMEM);
  log->close = mem_close;
  log->write = mem_write;
  log->get = mem_get;
  log->copy = mem_copy;
  log->attach = log_attach;
  log->detach = log_detach;
  log->setopt = mem_set;
  log->getopt = log_getopt;
  log->name = "MEMORY";
  log->path = nullptr;
  log->file.fd = -1;
  log->capacity = cap;
  log->buffer = log->inl;
  log->flags = flags;
  *out = log;
  return 0;
}
