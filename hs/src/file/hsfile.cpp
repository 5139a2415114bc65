// Host file services: the local and Hadoop file vectors, Hadoop file handles with copy-on-rewrite, appends
// with zero fill, staged index files and deferred creates, and the path operations of both kinds of file.
#include "hsfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "hsglobal.h"
#include "hslog.h"
#include "qvioe.h"

hs_localops_t hslocalops;

namespace {

constexpr int64_t kPiece = 0x200000;   // zero fill and copies move at most this many bytes at a time
constexpr int kStreamWaits = 10;       // waits of one second for a stream another operation is replacing
constexpr int kScratchTries = 1000;    // names tried for a scratch file before its create fails

hs_fileops_t g_fileops;
std::mutex g_hdfs_lock;  // guards loading the Hadoop service into the thread kernel record

// Operations on one handle run one at a time: a read never sees a stream pointer that a write is swapping.
// The handle record belongs to the caller, so its lock is one of a fixed set chosen by its address.
std::mutex g_handle_locks[64];
std::mutex &handle_lock(const hs_hfile_t *h) {
  return g_handle_locks[(reinterpret_cast<uintptr_t>(h) >> 4) % 64];
}

void wait_one_second() {
  struct timespec ts{1, 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

size_t u16len(const char16_t *p) {
  size_t n = 0;
  while (p[n] != 0) ++n;
  return n;
}

char16_t *u16dup(const char16_t *p, size_t n) {
  auto *out = static_cast<char16_t *>(std::malloc((n + 1) * sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, p, n * sizeof(char16_t));
  out[n] = 0;
  return out;
}

std::string narrow(const char16_t *p) {
  if (p == nullptr) return std::string();
  std::vector<char> buf(u16len(p) * 3 + 1);
  if (hsu16to8(p, buf.data(), static_cast<int32_t>(buf.size())) < 0) return std::string();
  return std::string(buf.data());
}

bool has_stream(const hs_hfile_t *h) { return h->kstream != nullptr || h->wstream != nullptr || h->rstream != nullptr; }

const qv_hdfs_ops *ops_of(const hs_hfile_t *h) { return h->conn->ops; }

void free_names(hs_hfile_t *h) {
  std::free(h->path);
  std::free(h->stagepath);
  h->path = nullptr;
  h->stagepath = nullptr;
}

// Effective flags: read-and-write becomes write when truncating, else read; other flags stay.
uint32_t effective(uint32_t flags) {
  if ((flags & O_ACCMODE) == O_RDWR) return (flags & ~O_ACCMODE) | ((flags & O_TRUNC) != 0 ? O_WRONLY : O_RDONLY);
  return flags;
}

bool writes(uint32_t eflags) { return (eflags & O_ACCMODE) == O_WRONLY; }

// Opens the handle's Hadoop streams for its effective flags: a write stream when writing (creating the file,
// or appending to it), a read stream when appending or reading; then the size. The handle's lock is held.
hs_rc_t open_streams(hs_hfile_t *h) {
  const qv_hdfs_ops *ops = ops_of(h);
  int32_t rc = QVH_OK;
  if (writes(h->eflags)) {
    int32_t f = QVH_O_WRITE | static_cast<int32_t>(h->eflags & (O_APPEND | O_EXCL));
    uint16_t repl = h->kind == HS_KIND_LOCK ? 1 : h->replication;
    rc = ops->open(h->conn, h->path, f, static_cast<int32_t>(h->bufsize), static_cast<int16_t>(repl), h->blocksize,
                   &h->wstream);
  }
  if (rc == QVH_OK && (!writes(h->eflags) || (h->eflags & O_APPEND) != 0)) {
    rc = ops->open(h->conn, h->path, 0, static_cast<int32_t>(h->bufsize), static_cast<int16_t>(h->replication),
                   h->blocksize, &h->rstream);
  }
  if (rc == QVH_OK) {
    h->size = 0;
    if (writes(h->eflags) && (h->eflags & O_APPEND) == 0) return HS_OK;
    qv_hinfo_t info;
    rc = ops->info(h->conn, h->path, &info);
    if (rc == QVH_OK) {
      h->size = info.size;
      h->blocksize = info.blocksize;
      return HS_OK;
    }
  }
  // A failed open leaves no stream behind. A missing file and an existing one that had to be new keep their
  // own statuses, so that callers can tell them from other failures.
  if (h->wstream != nullptr) ops->close(h->wstream);
  if (h->rstream != nullptr) ops->close(h->rstream);
  h->wstream = nullptr;
  h->rstream = nullptr;
  switch (rc) {
    case QVH_RC_NOTFOUND: return HS_RC_HNOTFOUND;
    case QVH_RC_EXISTS:
    case QVH_RC_ACCESS:
    case QVH_RC_NOSPACE:
    case QVH_RC_TOOBIG:
    case QVH_RC_NAMELONG: return rc;
    default: return HS_RC_HOPEN;
  }
}

// Closes the Hadoop streams of the handle: flush and close of the write stream, then the read stream. The
// service's close ends a stream whatever it reports (a failure says the data may not be durable), so each
// pointer is cleared by its close; the result is the first failure.
int32_t close_streams(hs_hfile_t *h, bool report) {
  const qv_hdfs_ops *ops = ops_of(h);
  int32_t first = QVH_OK;
  if (h->wstream != nullptr) {
    int32_t rc = ops->flush(h->wstream);
    if (rc != QVH_OK) {
      if (report) hslog("Myclose: flush error for %s.\n", narrow(h->path).c_str());
      first = rc;
    }
    rc = ops->close(h->wstream);
    h->wstream = nullptr;
    if (rc != QVH_OK) {
      if (report) hslog("Myclose: close error for %s.\n", narrow(h->path).c_str());
      if (first == QVH_OK) first = rc;
    }
  }
  if (h->rstream != nullptr) {
    int32_t rc = ops->close(h->rstream);
    h->rstream = nullptr;
    if (rc != QVH_OK) {
      if (report) hslog("Myclose: close error for %s.\n", narrow(h->path).c_str());
      if (first == QVH_OK) first = rc;
    }
  }
  return first;
}

// Waits, up to ten seconds, while the handle has no stream of any kind (another operation is replacing it).
bool wait_for_stream(hs_hfile_t *h, std::unique_lock<std::mutex> &lock) {
  for (int i = 0; i < kStreamWaits && !has_stream(h); ++i) {
    lock.unlock();
    wait_one_second();
    lock.lock();
  }
  return has_stream(h);
}

// Reads count bytes at offset through the handle's read stream (opening one when missing). Empty reads are
// counted: with a write stream beside it, from the 11th on the handle is reopened for reading so that data
// the writer has finished becomes visible; after the 20th the read ends. Returns the bytes read, or -1.
int64_t hdfs_read(hs_hfile_t *h, void *buf, int64_t count, int64_t offset) {
  const qv_hdfs_ops *ops = ops_of(h);
  if (h->rstream == nullptr &&
      ops->open(h->conn, h->path, 0, static_cast<int32_t>(h->bufsize), static_cast<int16_t>(h->replication),
                h->blocksize, &h->rstream) != QVH_OK) {
    return -1;
  }
  auto *p = static_cast<char *>(buf);
  int64_t done = 0;
  int empty = 0;
  while (done < count && empty < 20) {
    int64_t want = count - done < kPiece ? count - done : kPiece;
    int32_t n = ops->pread(h->rstream, offset + done, p + done, static_cast<int32_t>(want));
    if (n < 0) return -1;
    if (n > 0) {
      done += n;
      continue;
    }
    ++empty;
    if (empty >= 11 && h->wstream != nullptr) {
      // The reopen runs under the Hadoop file system's lock ("hdfslock" of the thread kernel record).
      hs_global_t *g = hsglobal();
      hs_holder_t *fslock = g != nullptr && g->thrkern != nullptr ? &g->thrkern->hdfslock : nullptr;
      if (fslock != nullptr) hslock(fslock);
      bool ok = close_streams(h, false) == QVH_OK;
      h->eflags = (h->eflags & ~static_cast<uint32_t>(O_ACCMODE | O_APPEND | O_TRUNC | O_CREAT | O_EXCL));
      ok = ok && open_streams(h) == HS_OK;
      if (fslock != nullptr) hsunlock(fslock);
      if (!ok) return -1;
    }
  }
  return done;
}


int64_t write_failed(hs_hfile_t *h, int code, int32_t status) {
  hslog("Mypwrite: error %d writing to Hadoop file.\n", code);
  hshdfsdrain(h->conn);
  // The caller learns why from errno: the disk filled up, the file-size limit was reached, or another failure.
  errno = status == QVH_RC_NOSPACE ? ENOSPC : status == QVH_RC_TOOBIG ? EFBIG : EIO;
  return -1;
}

// Appends count bytes of buf to the handle's write stream, in pieces; returns the first failing status.
int32_t append_bytes(hs_hfile_t *h, qv_hstream_t *s, const char *buf, int64_t count) {
  for (int64_t done = 0; done < count;) {
    int64_t n = count - done < kPiece ? count - done : kPiece;
    int32_t rc = ops_of(h)->write(s, buf + done, static_cast<int32_t>(n));
    if (rc != QVH_OK) return rc;
    done += n;
  }
  return QVH_OK;
}

// Copies bytes [from, to) of the handle's file into the stream `copy`, in pieces through the read stream.
int32_t copy_range(hs_hfile_t *h, qv_hstream_t *copy, int64_t from, int64_t to, std::vector<char> &buf) {
  for (int64_t pos = from; pos < to;) {
    int64_t n = to - pos < kPiece ? to - pos : kPiece;
    if (hdfs_read(h, buf.data(), n, pos) != n) {
      hslog("qvio_hdfscp: error %d copying Hadoop file.\n", 3);
      return QVH_RC_FAILED;
    }
    int32_t rc = ops_of(h)->write(copy, buf.data(), static_cast<int32_t>(n));
    if (rc != QVH_OK) {
      hslog("qvio_hdfscp: error %d copying Hadoop file.\n", 4);
      return rc;
    }
    pos += n;
  }
  return QVH_OK;
}

// A write before the end of a Hadoop file: the whole file is written anew into the copy "<path>_" (head, new
// data, tail), the copy is closed, and then renamed over the file in one step. Until that rename the file is
// untouched, after it the new content is whole: a crash at any point leaves one whole file under the path.
int64_t rewrite_through_copy(hs_hfile_t *h, const char *buf, uint32_t count, int64_t offset) {
  const qv_hdfs_ops *ops = ops_of(h);
  size_t n = u16len(h->path);
  std::u16string copypath(h->path, n);
  copypath += u'_';
  const int64_t end = offset + count, old = h->size;
  const int64_t newsize = end > old ? end : old;

  // The file's single-writer lease is held while the copy is made: the handle's own write stream, or else an
  // append stream taken for the rewrite, so that no other writer's appends are lost when the copy replaces it.
  qv_hstream_t *lease = nullptr, *copy = nullptr;
  int32_t rc = QVH_OK;
  auto fail = [&](int code, int32_t status) {
    if (copy != nullptr) {
      ops->close(copy);
      ops->remove(h->conn, copypath.c_str(), 0);
    }
    if (lease != nullptr) ops->close(lease);
    return write_failed(h, code, status);
  };
  if (h->wstream == nullptr &&
      (rc = ops->open(h->conn, h->path, QVH_O_WRITE | QVH_O_APPEND, static_cast<int32_t>(h->bufsize),
                      static_cast<int16_t>(h->replication), h->blocksize, &lease)) != QVH_OK) {
    return fail(135, rc);
  }
  // What the handle wrote is flushed so that its read stream sees it.
  if (h->wstream != nullptr && (rc = ops->flush(h->wstream)) != QVH_OK) return fail(135, rc);
  if ((rc = ops->open(h->conn, copypath.c_str(), QVH_O_WRITE, static_cast<int32_t>(h->bufsize),
                      static_cast<int16_t>(h->replication), h->blocksize, &copy)) != QVH_OK) {
    copy = nullptr;
    return fail(130, rc);
  }
  std::vector<char> piece(static_cast<size_t>(newsize < kPiece ? (newsize > 0 ? newsize : 1) : kPiece));
  if ((rc = copy_range(h, copy, 0, offset, piece)) != QVH_OK) return fail(300, rc);
  if ((rc = ops->write(copy, buf, static_cast<int32_t>(count))) != QVH_OK) return fail(305, rc);
  if ((rc = copy_range(h, copy, end, old, piece)) != QVH_OK) return fail(310, rc);
  rc = ops->close(copy);
  if (rc != QVH_OK) {
    // The stream is gone either way; only the broken copy remains to be removed.
    copy = nullptr;
    ops->remove(h->conn, copypath.c_str(), 0);
    return fail(405, rc);
  }
  copy = nullptr;
  if ((rc = ops->rename(h->conn, copypath.c_str(), h->path, 1)) != QVH_OK) {
    ops->remove(h->conn, copypath.c_str(), 0);
    return fail(415, rc);
  }
  // The file now holds the new content; the handle ends open for reading on it.
  if (lease != nullptr) ops->close(lease);
  close_streams(h, false);
  h->eflags &= ~static_cast<uint32_t>(O_ACCMODE | O_APPEND | O_TRUNC | O_CREAT | O_EXCL);
  h->size = newsize;
  if ((rc = ops->open(h->conn, h->path, 0, static_cast<int32_t>(h->bufsize), static_cast<int16_t>(h->replication),
                      h->blocksize, &h->rstream)) != QVH_OK) {
    return write_failed(h, 420, rc);
  }
  return count;
}

// A write at or beyond the end: the handle is made an append handle, the gap filled with zero bytes.
int64_t append_at(hs_hfile_t *h, const char *buf, uint32_t count, int64_t offset) {
  const qv_hdfs_ops *ops = ops_of(h);
  if (h->wstream == nullptr || (h->eflags & O_APPEND) == 0) {
    int32_t rc = close_streams(h, false);
    if (rc != QVH_OK) return write_failed(h, 100, rc);
    h->eflags = O_WRONLY | O_APPEND;
    hs_rc_t orc = open_streams(h);
    if (orc != HS_OK) return write_failed(h, 105, orc);
  }
  if (offset > h->size) {
    std::vector<char> zeros(static_cast<size_t>(offset - h->size < kPiece ? offset - h->size : kPiece), 0);
    while (h->size < offset) {
      int64_t n = offset - h->size < kPiece ? offset - h->size : kPiece;
      int32_t rc = ops->write(h->wstream, zeros.data(), static_cast<int32_t>(n));
      if (rc != QVH_OK) return write_failed(h, 115, rc);
      h->size += n;
    }
  }
  int32_t rc = append_bytes(h, h->wstream, buf, count);
  if (rc != QVH_OK) return write_failed(h, 120, rc);
  h->size += count;
  return count;
}

// The kernel's file service (extension "qvioe" of the thread kernel record), or null.
qv_ext_t *ioe_ext() {
  hsqvroot();
  hs_global_t *g = hsglobal();
  if (g == nullptr || g->thrkern == nullptr || g->thrkern->ioe == nullptr) return nullptr;
  auto *ops = static_cast<const qv_ioe_ops *>(g->thrkern->ioe->iface);
  return ops != nullptr && ops->size >= sizeof(qv_ioe_ops) ? g->thrkern->ioe : nullptr;
}
const qv_ioe_ops *ioe_ops(qv_ext_t *e) { return static_cast<const qv_ioe_ops *>(e->iface); }
qv_iostream_t *kstream_of(const hs_hfile_t *h) { return static_cast<qv_iostream_t *>(h->kstream); }

// A local file opened as a kernel stream: the run-time library's open flags become the service's modes.
hs_rc_t open_kstream(const char16_t *path, uint32_t flags, hs_hfile_t *h) {
  qv_ext_t *ioe = ioe_ext();
  if (ioe == nullptr) return HS_RC_UNSUPPORTED;
  uint32_t acc = flags & O_ACCMODE;
  uint32_t mode = acc == O_RDWR ? QVIO_READ | QVIO_WRITE : acc == O_WRONLY ? QVIO_WRITE : QVIO_READ;
  if ((flags & O_CREAT) != 0) mode |= QVIO_CREATE;
  if ((flags & O_TRUNC) != 0) mode |= QVIO_TRUNC;
  if ((flags & O_EXCL) != 0) mode |= QVIO_EXCL;
  qv_iostream_t *s = nullptr;
  qv_rc_t rc = ioe_ops(ioe)->open(ioe, path, mode, &s);
  if (rc != QV_OK) return rc;
  int64_t size = 0;
  if (s->ops->prop(s, "FILESIZE", &size) != QV_OK) size = 0;
  if ((flags & O_APPEND) != 0) s->ops->setpos(s, 0, 2);
  h->kstream = s;
  h->conn = nullptr;
  h->flags = flags;
  h->eflags = effective(flags);
  h->size = size;
  return HS_OK;
}

std::string scratch_dir() {
  const char *t = std::getenv("TMPDIR");
  return (t != nullptr && t[0] != '\0') ? t : "/tmp";
}

}  // namespace

// ---- conversions ----

int32_t hsu8to16(const char *in, int32_t len, char16_t *out, int32_t cap) {
  if (in == nullptr || out == nullptr || cap <= 0) return -1;
  if (len < 0) len = static_cast<int32_t>(std::strlen(in));
  int32_t o = 0;
  for (int32_t i = 0; i < len;) {
    auto b = static_cast<unsigned char>(in[i]);
    uint32_t c;
    int n;
    // The range of the second byte keeps out overlong forms (an overlong "/" or "." would make the path name
    // another file), encoded surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) { c = b; n = 1; }
    else if (b >= 0xC2 && b < 0xE0) { c = b & 0x1F; n = 2; }
    else if (b >= 0xE0 && b < 0xF0) {
      c = b & 0x0F;
      n = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b < 0xF5) {
      c = b & 0x07;
      n = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return -1;
    }
    if (i + n > len) return -1;
    for (int k = 1; k < n; ++k) {
      auto cb = static_cast<unsigned char>(in[i + k]);
      if (cb < (k == 1 ? lo : 0x80) || cb > (k == 1 ? hi : 0xBF)) return -1;
      c = (c << 6) | (cb & 0x3F);
    }
    if (c == 0) return -1;
    i += n;
    if (c >= 0x10000) {
      if (o + 2 >= cap) return -1;
      c -= 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (c >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      if (o + 1 >= cap) return -1;
      out[o++] = static_cast<char16_t>(c);
    }
  }
  out[o] = 0;
  return o;
}

int32_t hsu16to8(const char16_t *in, char *out, int32_t cap) {
  if (in == nullptr || out == nullptr || cap <= 0) return -1;
  int32_t o = 0;
  for (const char16_t *p = in; *p != 0; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) return -1;
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return -1;
    }
    char tmp[4];
    int n;
    if (c < 0x80) { tmp[0] = static_cast<char>(c); n = 1; }
    else if (c < 0x800) { tmp[0] = static_cast<char>(0xC0 | (c >> 6)); tmp[1] = static_cast<char>(0x80 | (c & 0x3F)); n = 2; }
    else if (c < 0x10000) {
      tmp[0] = static_cast<char>(0xE0 | (c >> 12));
      tmp[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      tmp[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      tmp[0] = static_cast<char>(0xF0 | (c >> 18));
      tmp[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      tmp[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      tmp[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    if (o + n >= cap) return -1;
    std::memcpy(out + o, tmp, n);
    o += n;
  }
  out[o] = '\0';
  return o;
}

uint32_t hsfilekind(const char16_t *path, uint32_t kind) {
  if (path == nullptr) return kind;
  // The name is the path's last component.
  size_t n = u16len(path);
  size_t start = n;
  while (start > 0 && path[start - 1] != u'/') --start;
  static const char16_t lock[] = u".vorn_lock9";
  const size_t ln = 11;
  if (n - start >= 12 && std::memcmp(path + n - ln, lock, ln * sizeof(char16_t)) == 0) return HS_KIND_LOCK;
  // The text after the fifth "." counted from the end of the name decides.
  int dots = 0;
  size_t i = n;
  while (i > start) {
    --i;
    if (path[i] == u'.' && ++dots == 5) break;
  }
  if (dots < 5) return kind;
  const char16_t *t = path + i + 1;
  size_t rest = n - (i + 1);
  auto begins = [&](const char16_t *w, size_t wl) { return rest >= wl && std::memcmp(t, w, wl * sizeof(char16_t)) == 0; };
  if (begins(u"dpf.", 4)) return HS_KIND_DPF;
  if (begins(u"mdf.", 4)) return HS_KIND_MDF;
  if (begins(u"hbx", 3) || begins(u"idx", 3)) return HS_KIND_INDEX;
  return kind;
}

// ---- the vector ----

hs_rc_t Myopen(hs_fsctx_t *ctx, const char16_t *path, uint32_t flags, int mode, hs_hfile_t *h, qv_hconn_t *conn) {
  (void)ctx;
  (void)mode;
  if (h == nullptr) return HSTRACE(HS_RC_NULLHANDLE);
  if (path == nullptr) return HSTRACE(HS_RC_QUERYARGS);
  std::lock_guard<std::mutex> guard(handle_lock(h));
  if (conn == nullptr) {
    // A local file through the kernel's file service (the storage primitives open theirs with WINopen).
    hs_rc_t rc = open_kstream(path, flags, h);
    return rc == HS_OK ? HS_OK : HSTRACE(rc);
  }
  if (h->path == nullptr) {
    h->path = u16dup(path, u16len(path));
    if (h->path == nullptr) {
      free_names(h);
      return HSTRACE(QV_RC_NOMEM);
    }
  }
  h->conn = conn;
  h->kind = hsfilekind(h->path, h->kind);
  h->flags = flags;
  h->eflags = effective(flags);

  // Deferred create: a data partition file created with an unknown block size exists only from its first
  // write or its close.
  if ((h->eflags & O_TRUNC) != 0 && h->kind == HS_KIND_DPF && h->blocksize == 0) {
    h->size = 0;
    return HS_OK;
  }
  // Staging: an index file rewritten from scratch is built in a local scratch file, copied in at close.
  if ((flags & O_TRUNC) != 0 && h->kind == HS_KIND_INDEX) {
    static std::atomic<unsigned> counter{0};
    char name[512];
    char16_t wide[261];
    int fd = -1;
    // A name that is taken (left behind by an ended process that had this process id) goes to the next count.
    for (int tries = 0;; ++tries) {
      int len = std::snprintf(name, sizeof name, "%s/idxscr%d_%u", scratch_dir().c_str(),
                              static_cast<int>(getpid()), counter.fetch_add(1));
      if (len <= 0 || static_cast<size_t>(len) >= sizeof name || hsu8to16(name, len, wide, 261) < 0) {
        free_names(h);
        return HSTRACE(HS_RC_NOMEM);
      }
      fd = WINopen(name, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd >= 0 || errno != EEXIST || tries == kScratchTries) break;
    }
    if (fd < 0) {
      free_names(h);
      return HSTRACE(HS_RC_HOPEN);
    }
    h->stagepath = u16dup(wide, u16len(wide));
    if (h->stagepath == nullptr) {
      WINclose(fd);
      unlink(name);
      free_names(h);
      return HSTRACE(HS_RC_NOMEM);
    }
    h->fd = fd;
    h->flags |= HS_HF_STAGED;
    h->size = 0;
    return HS_OK;
  }
  hs_rc_t rc = open_streams(h);
  if (rc != HS_OK) {
    free_names(h);
    hshdfsdrain(conn);
    return HSTRACE(rc);
  }
  return HS_OK;
}

int64_t Mypread(hs_fsctx_t *ctx, hs_hfile_t *h, void *buf, uint32_t count, int64_t offset) {
  (void)ctx;
  if (h == nullptr || buf == nullptr || offset < 0) return -1;
  std::unique_lock<std::mutex> lock(handle_lock(h));
  if (!wait_for_stream(h, lock)) return -1;
  if (qv_iostream_t *s = kstream_of(h)) {
    size_t got = 0;
    if (s->ops->setpos(s, offset, 0) != QV_OK || s->ops->read(s, buf, count, &got) != QV_OK) {
      errno = EIO;
      return -1;
    }
    return static_cast<int64_t>(got);
  }
  if (h->conn == nullptr) return -1;
  return hdfs_read(h, buf, count, offset);
}

int64_t Mypwrite(hs_fsctx_t *ctx, hs_hfile_t *h, const void *buf, uint32_t count, int64_t offset) {
  (void)ctx;
  if (h == nullptr) {
    hslog("Mypwrite: NULL file handle passed in.\n");
    return -1;
  }
  std::lock_guard<std::mutex> guard(handle_lock(h));
  if (qv_iostream_t *s = kstream_of(h)) {
    if (buf == nullptr || offset < 0) return -1;
    qv_rc_t rc = s->ops->setpos(s, offset, 0);
    if (rc == QV_OK) rc = s->ops->write(s, buf, count);
    if (rc != QV_OK) {
      errno = rc == QVIO_E_NOSPACE ? ENOSPC : rc == QVIO_E_TOOBIG ? EFBIG : EIO;
      return -1;
    }
    if (offset + static_cast<int64_t>(count) > h->size) h->size = offset + count;
    return count;
  }
  // A deferred create becomes a real file on its first write.
  if (!has_stream(h) && h->conn != nullptr && h->path != nullptr && (h->flags & HS_HF_STAGED) == 0 &&
      (h->eflags & O_TRUNC) != 0) {
    h->eflags = O_WRONLY;
    hs_rc_t rc = open_streams(h);
    if (rc != HS_OK) {
      h->eflags |= O_TRUNC;  // still a create that was never written: the close makes it or reports why not
      return write_failed(h, 105, QVH_RC_FAILED);
    }
  }
  if (!has_stream(h) || h->conn == nullptr || buf == nullptr || offset < 0) {
    hslog("Mypwrite: NULL file handle passed in.\n");
    return -1;
  }
  if (h->kind == HS_KIND_INDEX && offset + static_cast<int64_t>(count) > kPiece) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  if (offset >= h->size) return append_at(h, static_cast<const char *>(buf), count, offset);
  return rewrite_through_copy(h, static_cast<const char *>(buf), count, offset);
}

hs_rc_t Myclose(hs_fsctx_t *ctx, hs_hfile_t *h) {
  (void)ctx;
  if (h == nullptr) return HSTRACE(HS_RC_NULLHANDLE);
  std::lock_guard<std::mutex> guard(handle_lock(h));
  // Staged index file: the scratch file is copied into the Hadoop path, then deleted.
  if (h->fd != 0 && !has_stream(h) && h->conn != nullptr && h->path != nullptr && h->stagepath != nullptr &&
      (h->flags & HS_HF_STAGED) != 0) {
    WINclose(h->fd);
    h->fd = 0;
    h->flags &= ~HS_HF_STAGED;
    std::string scratch = narrow(h->stagepath);
    int32_t crc = h->conn->ops->copyfromlocal(h->conn, scratch.c_str(), h->path);
    int drc = 0;
    for (int i = 0; i < 100 && (drc = unlink(scratch.c_str())) != 0 && (errno == EINTR || errno == EBUSY); ++i) {
    }
    free_names(h);
    if (crc != QVH_OK) {
      hshdfsdrain(h->conn);
      return HSTRACE(HS_RC_HOPEN);
    }
    if (drc != 0) return HSTRACE(hs_rc(0x80000252));
    h->conn = nullptr;
    h->flags = h->eflags = 0;
    h->size = 0;
    h->blocksize = 0;
    return HS_OK;
  }
  if (h->conn == nullptr) {
    // A kernel stream is closed through the kernel (the file-state cache, which could keep it open, is off).
    free_names(h);
    qv_iostream_t *s = kstream_of(h);
    if (s == nullptr) return HS_OK;
    qv_rc_t rc = s->ops->close(s);
    h->kstream = nullptr;
    h->flags = h->eflags = 0;
    h->size = 0;
    return rc == QV_OK ? HS_OK : HSTRACE(rc);
  }
  hs_rc_t result = HS_OK;
  // Deferred create that was never written: the file is created empty now. Only such a create (its effective
  // flags still truncate): a handle that lost its streams after a failure must not make its file anew.
  if (!has_stream(h) && h->path != nullptr && h->flags != 0 && (h->eflags & O_TRUNC) != 0) {
    h->kind = hsfilekind(h->path, h->kind);
    h->flags = h->eflags = O_WRONLY;
    hs_rc_t rc = open_streams(h);
    if (rc != HS_OK) {
      hslog("Myclose: Myopen error for %s.\n", narrow(h->path).c_str());
      hshdfsdrain(h->conn);
      result = HS_RC_HOPEN;
    }
  }
  int32_t rc = close_streams(h, true);
  if (rc != QVH_OK && result == HS_OK) result = HS_RC_HOPEN;
  std::free(h->path);
  h->path = nullptr;
  if (result == HS_OK) {
    h->conn = nullptr;
    h->flags = h->eflags = 0;
    h->size = 0;
    return HS_OK;
  }
  hshdfsdrain(h->conn);
  return HSTRACE(result);
}

int64_t Myseek(hs_fsctx_t *ctx, hs_hfile_t *h, int64_t offset, int whence) {
  (void)ctx;
  if (h == nullptr) return -1;
  std::lock_guard<std::mutex> guard(handle_lock(h));
  if (h->rstream != nullptr) return ops_of(h)->seek(h->rstream, offset) == 0 ? 0 : -1;  // whence not consulted
  if (qv_iostream_t *s = kstream_of(h)) {
    if (whence < 0 || whence > 2) return -1;
    int64_t pos = 0;
    if (s->ops->setpos(s, offset, whence == 2 ? 2 : 0) != QV_OK || s->ops->getpos(s, &pos) != QV_OK) return -1;
    return pos;
  }
  return -1;
}

hs_rc_t Myquery(hs_fsctx_t *ctx, const char16_t *path, int32_t length, hs_qstat_t *st, qv_hconn_t *conn) {
  (void)ctx;
  if (path == nullptr || st == nullptr || length <= 0) return HSTRACE(HS_RC_QUERYARGS);
  std::u16string p(path, static_cast<size_t>(length));
  if (conn != nullptr) {
    qv_hinfo_t info;
    int32_t rc = conn->ops->info(conn, p.c_str(), &info);
    if (rc == QVH_RC_NOTFOUND) {
      hskmsgdrain(0);  // "not found" is an answer, not a failure to report
      return HS_RC_HNOTFOUND;
    }
    if (rc != QVH_OK) {
      hshdfsdrain(conn);
      return HSTRACE(HS_RC_HQUERY);
    }
    st->mode = static_cast<uint16_t>(info.perm | (info.kind == 'D' ? 0x4000 : 0));
    st->size = info.size;
    st->atime = info.atime;
    st->mtime = info.mtime;
    st->blksize = info.blocksize;
    st->blocks = static_cast<uint32_t>((info.size + 511) / 512);
    return HS_OK;
  }
  qv_ext_t *ioe = ioe_ext();
  if (ioe == nullptr) return HSTRACE(HS_RC_UNSUPPORTED);
  qv_rc_t rc = ioe_ops(ioe)->test(ioe, p.c_str());
  if (rc != QV_OK) return rc;
  int64_t isdir = 0, size = 0;
  if (ioe_ops(ioe)->pathprop(ioe, p.c_str(), "ISDIR", &isdir) != QV_OK) return -1;
  if (isdir != 0) {
    st->mode = 0x1C0 | 0x4000;
    st->size = 0;
    return HS_OK;
  }
  if (ioe_ops(ioe)->pathprop(ioe, p.c_str(), "FILESIZE", &size) != QV_OK) return -1;
  st->mode = 0x1C0;
  st->size = size;
  return HS_OK;
}

hs_rc_t hsfsize(hs_fsctx_t *ctx, hs_hfile_t *h, hs_fsize_t *out) {
  (void)ctx;
  // Only kernel streams answer; without the properties the record is left untouched.
  if (h == nullptr || out == nullptr) return HS_OK;
  std::lock_guard<std::mutex> guard(handle_lock(h));
  qv_iostream_t *s = kstream_of(h);
  int64_t size = 0, mode = 0;
  if (s == nullptr || s->ops->prop(s, "FILESIZE", &size) != QV_OK) return HS_OK;
  s->ops->prop(s, "OPENMODE", &mode);
  out->size = size;
  out->mode = (mode & QVIO_READ) != 0 ? 0x100 : 0x80;
  return HS_OK;
}

hs_rc_t hsfsdelete(hs_fsctx_t *ctx, const char16_t *path, qv_hconn_t *conn) {
  (void)ctx;
  if (conn == nullptr) return HSTRACE(HS_RC_UNSUPPORTED);  // deletes Hadoop paths only
  if (path == nullptr) return HSTRACE(HS_RC_QUERYARGS);
  int32_t rc = conn->ops->remove(conn, path, 0);
  if (rc != QVH_OK) hshdfsdrain(conn);
  return rc;
}

namespace {
hs_rc_t flush_slot(hs_fsctx_t *, hs_hfile_t *) { return HS_OK; }
}  // namespace

hs_rc_t hsfsrename(hs_fsctx_t *ctx, const char16_t *from, const char16_t *to, qv_hconn_t *conn) {
  (void)ctx;
  if (from == nullptr || to == nullptr) return HSTRACE(HS_RC_QUERYARGS);
  if (conn != nullptr) {
    int32_t rc = conn->ops->rename(conn, from, to, 0);
    if (rc != QVH_OK) hshdfsdrain(conn);
    return rc;
  }
  qv_ext_t *ioe = ioe_ext();
  if (ioe == nullptr) return HSTRACE(HS_RC_UNSUPPORTED);
  // The kernel rename is tried up to 20 times, a second apart; a missing file or an existing target (a
  // rename never replaces) ends it at once.
  for (int i = 0;; ++i) {
    qv_rc_t rc = ioe_ops(ioe)->rename(ioe, from, to);
    if (rc == QV_OK) return HS_OK;
    if (rc == QVIO_E_NOTFOUND || rc == QVIO_E_PATHNOTFOUND || rc == QVIO_E_EXISTS || rc == QV_E_INVALID || i == 19) {
      return HSTRACE(rc);
    }
    wait_one_second();
  }
}

hs_rc_t hsfsinfo(hs_fsctx_t *ctx, const char16_t *path, hs_fsinfo_t *out, qv_hconn_t *conn) {
  (void)ctx;
  if (path == nullptr || out == nullptr) return HSTRACE(HS_RC_QUERYARGS);
  std::memset(out, 0, sizeof *out);
  out->namemax = 260;
  if (conn != nullptr) {
    qv_hinfo_t info;
    int32_t rc = conn->ops->info(conn, path, &info);
    if (rc != QVH_OK) {
      hshdfsdrain(conn);
      return HSTRACE(rc == QVH_RC_NOTFOUND ? HS_RC_HNOTFOUND : HS_RC_HQUERY);
    }
    uint64_t bs = info.blocksize != 0 ? info.blocksize : 0x4000000;
    out->bsize = out->frsize = bs;
    out->blocks = 0x7FFFFFFFFFFFFFFFull;
    out->bavail = 0x7FFFFFFFFFFFFFFFull / bs;
    out->fsid = 0;
    return HS_OK;
  }
  qv_ext_t *ioe = ioe_ext();
  if (ioe == nullptr) return HSTRACE(HS_RC_UNSUPPORTED);
  int64_t freebytes = 0, fsid = 0;
  if (ioe_ops(ioe)->pathprop(ioe, path, "FREESPACE", &freebytes) != QV_OK) return HSTRACE(hs_rc(-1));
  ioe_ops(ioe)->pathprop(ioe, path, "FILESYSID", &fsid);
  out->bsize = out->frsize = 8192;
  out->blocks = out->bavail = static_cast<uint64_t>(freebytes) / 8192;
  out->fsid = static_cast<uint32_t>(fsid);
  return HS_OK;
}

hs_rc_t hsfullpath(hs_fsctx_t *ctx, const char16_t *path, char16_t *buf261) {
  (void)ctx;
  if (path == nullptr || buf261 == nullptr) return HSTRACE(HS_RC_QUERYARGS);
  qv_ext_t *ioe = ioe_ext();
  if (ioe == nullptr) return HSTRACE(HS_RC_UNSUPPORTED);
  std::vector<char16_t> full(4097);
  size_t len = 0;
  qv_rc_t rc = ioe_ops(ioe)->fullpath(ioe, path, full.data(), full.size(), &len);
  if (rc == QVIO_E_NAMELONG || (rc == QV_OK && len > 260)) return HSTRACE(HS_RC_NAMELONG);
  if (rc != QV_OK) return HSTRACE(rc);
  std::memcpy(buf261, full.data(), (len + 1) * sizeof(char16_t));
  return HS_OK;
}

hs_rc_t hsfsremove(hs_fsctx_t *ctx, const char16_t *path, qv_hconn_t *conn) {
  (void)ctx;
  if (path == nullptr) return HSTRACE(HS_RC_QUERYARGS);
  if (conn != nullptr) {
    int32_t rc = conn->ops->remove(conn, path, 0);
    if (rc != QVH_OK) hshdfsdrain(conn);
    return rc;
  }
  qv_ext_t *ioe = ioe_ext();
  if (ioe == nullptr) return HSTRACE(HS_RC_UNSUPPORTED);
  return ioe_ops(ioe)->remove(ioe, path);
}

hs_rc_t hsopendir(hs_fsctx_t *ctx, const char16_t *path, hs_dirscan_t *scan, qv_hconn_t *conn) {
  (void)ctx;
  if (path == nullptr || scan == nullptr) return HSTRACE(HS_RC_QUERYARGS);
  if (conn != nullptr) {
    scan->conn = conn;
    scan->pos = scan->count = 0;
    int32_t rc = conn->ops->list(conn, path, &scan->list, &scan->count);
    if (rc != QVH_OK) {
      hshdfsdrain(conn);
      return rc;
    }
    return HS_OK;
  }
  qv_ext_t *ioe = ioe_ext();
  if (ioe == nullptr) return HSTRACE(HS_RC_UNSUPPORTED);
  qv_iodir_t *d = nullptr;
  qv_rc_t rc = ioe_ops(ioe)->opendir(ioe, path, "hsopendir", &d);
  if (rc != QV_OK) return rc;
  scan->kdir = d;
  return HS_OK;
}

int32_t hsdirnext(hs_fsctx_t *ctx, hs_dirscan_t *scan) {
  (void)ctx;
  if (scan == nullptr) return 0;
  if (scan->conn != nullptr) {
    if (scan->list == nullptr || scan->pos >= scan->count) return 0;
    const char16_t *full = scan->list[scan->pos++].path;
    const char16_t *base = full;
    for (const char16_t *p = full; *p != 0; ++p) {
      if (*p == u'/') base = p + 1;
    }
    size_t n = u16len(base);
    if (n > 260) n = 260;
    std::memcpy(scan->name, base, n * sizeof(char16_t));
    scan->name[n] = 0;
    return static_cast<int32_t>(n);
  }
  auto *d = static_cast<qv_iodir_t *>(scan->kdir);
  if (d == nullptr) return 0;
  for (;;) {
    size_t len = 0;
    qv_rc_t rc = d->ops->next(d, scan->name, 261, &len);
    if (rc == QVIO_E_NAMELONG) continue;  // a name longer than 260 characters is passed over
    return rc == QV_OK ? static_cast<int32_t>(len) : 0;
  }
}

int32_t hsdirclose(hs_fsctx_t *ctx, hs_dirscan_t *scan) {
  (void)ctx;
  if (scan == nullptr) return -1;
  if (scan->conn != nullptr) {
    scan->conn->ops->freelist(scan->list, scan->count);
    scan->list = nullptr;
    scan->pos = scan->count = 0;
    return 0;
  }
  if (scan->kdir != nullptr) {
    auto *d = static_cast<qv_iodir_t *>(scan->kdir);
    scan->kdir = nullptr;
    return d->ops->close(d) == QV_OK ? 0 : -1;
  }
  return 0;
}

int64_t hshostprop(hs_fsctx_t *ctx, int kind) {
  (void)ctx;
  const char *name = kind == _SC_OPEN_MAX ? "host.max_opens"
                     : kind == _SC_PAGESIZE ? "host.pagesize"
                     : kind == _SC_NPROCESSORS_ONLN ? "host.cpucount" : nullptr;
  if (name == nullptr) return 0;
  qv_kernel_t *root = hsqvroot();
  if (root == nullptr) return WINsysconf(kind);
  int64_t value = 0;
  size_t len = sizeof value;
  if (root->ops->getprop(root, name, std::strlen(name), &value, &len) != QV_OK || len != sizeof value) {
    return kind == _SC_OPEN_MAX ? 65536 : WINsysconf(kind);
  }
  return value;
}

int32_t hsmaxopens(void) {
  qv_kernel_t *root = hsqvroot();
  int64_t value = 0;
  size_t len = sizeof value;
  int32_t limit = 0x7FFFFFFF;
  if (root != nullptr && root->ops->getprop(root, "host.max_opens", 14, &value, &len) == QV_OK && len == sizeof value) {
    limit = static_cast<int32_t>(value);
  }
  if (hs_global_t *g = hsglobal()) g->max_opens = limit;
  return limit;
}

int32_t hserrhook(hs_fsctx_t *ctx, void *pool, int kind, hs_rc_t status) {
  (void)ctx;
  (void)pool;
  (void)kind;
  (void)status;
  return 0;
}

void hshdfsdrain(qv_hconn_t *conn) {
  if (conn != nullptr) hskmsgdrain(1);
}

const qv_hdfs_t *hshdfsservice(void) {
  qv_kernel_t *root = hsqvroot();
  hs_global_t *g = hsglobal();
  if (root == nullptr || g == nullptr || g->thrkern == nullptr) return nullptr;
  hs_thrkern_t *k = g->thrkern;
  std::lock_guard<std::mutex> guard(g_hdfs_lock);
  if (k->hdfs == nullptr) {
    qv_ext_t *ext = nullptr;
    if (root->ops->extload(root, "qvhdfs", 6, k->defpool, &ext) != QV_OK || ext == nullptr) return nullptr;
    k->hdfs = ext;
  }
  return static_cast<const qv_hdfs_t *>(static_cast<qv_ext_t *>(k->hdfs)->iface);
}

hs_rc_t hshdfsconnect(const char *root, qv_hconn_t **conn) {
  if (conn == nullptr) return HSTRACE(HS_RC_INVALID);
  *conn = nullptr;
  const qv_hdfs_t *svc = hshdfsservice();
  if (svc == nullptr) return HSTRACE(QV_RC_FAILED);
  hs_global_t *g = hsglobal();
  int32_t rc = svc->connect(root, g->thrkern->journal, conn);
  if (rc != QVH_OK) {
    hskmsgdrain(1);
    return HSTRACE(rc == QVH_RC_NOTFOUND ? HS_RC_HNOTFOUND : rc);
  }
  return HS_OK;
}

hs_rc_t hshdfsnamed(const char *name, const char *config, qv_hconn_t **conn) {
  if (conn == nullptr) return HSTRACE(HS_RC_INVALID);
  *conn = nullptr;
  const qv_hdfs_t *svc = hshdfsservice();
  if (svc == nullptr || svc->connectnamed == nullptr) return HSTRACE(QV_RC_FAILED);
  hs_global_t *g = hsglobal();
  int32_t rc = svc->connectnamed(name, config, g->thrkern->journal, conn);
  if (rc != QVH_OK) {
    hskmsgdrain(1);
    return HSTRACE(rc == QVH_RC_NOTFOUND ? HS_RC_HNOTFOUND : rc);
  }
  return HS_OK;
}

hs_rc_t hsfileinit(int flag) {
  (void)flag;
  hslocalops = hs_localops_t{WINopen, WINpread, WINpwrite, WINclose, WINlseek, WINstat, WINfstat, unlink,
                             WINfcntl, nullptr, WINstatvfs, WINfullpath};
  hslocalops.rename = [](const char *from, const char *to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  };
  g_fileops = hs_fileops_t{Myopen,   Mypread,   Mypwrite,   Myclose,  Myseek,   Myquery,
                           hsfsize,  hsfsdelete, flush_slot, hsfsrename, hsfsinfo, hsfullpath};
  if (hs_global_t *g = hsglobal()) g->fileops = &g_fileops;
  return HS_OK;
}

hs_fileops_t *hsfileops(void) { return &g_fileops; }
