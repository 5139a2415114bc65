// Extension "qvfileio": journal stores on local files and the journals written to them, one line of UTF-8
// text per entry (the table services' trace journal).
#include "qvfileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>

#include "qvmkint.h"
#include "qvutf.h"

namespace {

struct store : qv_jstore_t {
  int fd = -1;
  size_t maxunits = 0;
  std::atomic<int> journals{0};
};

struct filejournal : qv_journal_t {
  store *owner = nullptr;
};

qv_rc_t jwrite(qv_journal_t *j, const char16_t *text, size_t units) {
  if (j == nullptr || (text == nullptr && units > 0)) return QV_E_INVALID;
  store *s = static_cast<filejournal *>(j)->owner;
  std::u16string t(text, units < s->maxunits ? units : s->maxunits);
  std::string line;
  if (!qvutf8(t.c_str(), line)) return QV_E_INVALID;
  line += '\n';
  // One write of the whole line: the file is open for appending, so lines of several journals never mix.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(s->fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return QV_E_FAILED;
    done += static_cast<size_t>(n);
  }
  return QV_OK;
}

qv_rc_t jread(qv_journal_t *j, qv_jreader_t *reader) { return j == nullptr || reader == nullptr ? QV_E_INVALID : QV_OK; }
size_t jpending(qv_journal_t *) { return 0; }
qv_rc_t jdestroy(qv_journal_t *j) {
  if (j == nullptr) return QV_E_INVALID;
  auto *f = static_cast<filejournal *>(j);
  f->owner->journals.fetch_sub(1);
  delete f;
  return QV_OK;
}
const qv_journal_ops fileops = {jwrite, jread, jpending, jdestroy};

qv_rc_t journalcr(qv_jstore_t *st, const char *, uint32_t, qv_journal_t **out) {
  if (st == nullptr || out == nullptr) return QV_E_INVALID;
  auto *f = new (std::nothrow) filejournal;
  if (f == nullptr) return QV_E_NOMEM;
  f->ops = &fileops;
  f->owner = static_cast<store *>(st);
  f->owner->journals.fetch_add(1);
  *out = f;
  return QV_OK;
}

qv_rc_t close(qv_jstore_t *st) {
  if (st == nullptr) return QV_E_INVALID;
  auto *s = static_cast<store *>(st);
  if (s->journals.load() != 0) return QV_E_INVALID;  // a journal still writes to it
  ::close(s->fd);
  delete s;
  return QV_OK;
}
const qv_jstore_ops storeops = {journalcr, close};

qv_rc_t storecr(qv_ext_t *, const char *, const char16_t *file, size_t units, int32_t mode, int32_t maxunits,
                int32_t flags, qv_jstore_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  if (file == nullptr || units == 0 || mode != QV_JSTORE_APPEND || maxunits <= 0 || flags != 0) return QV_E_INVALID;
  std::u16string name(file, units);
  std::string path;
  if (name.find(u'\0') != std::u16string::npos || !qvutf8(name.c_str(), path)) return QV_E_INVALID;
  auto *s = new (std::nothrow) store;
  if (s == nullptr) return QV_E_NOMEM;
  // The trace shows statements and connection names: readable by the owner only.
  s->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (s->fd < 0) {
    delete s;
    return QV_E_FAILED;
  }
  s->ops = &storeops;
  s->maxunits = static_cast<size_t>(maxunits);
  *out = s;
  return QV_OK;
}

const qv_fileio_ops fileioops = {storecr};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvfileio", &fileioops, out); }

}  // namespace

QV_EXTENSION("qvfileio", make);
