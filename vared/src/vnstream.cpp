// Local scratch streams over a temporary component file: reads and writes at an offset the stream keeps,
// so that each call moves it the way a byte stream does.
#include "vnstream.h"

#include <algorithm>
#include <new>
#include <string>

#include "dafprim.h"
#include "daio.h"
#include "dapub.h"
#include "datemp.h"

namespace {

// Removes the names of the stream's file parts not yet removed: the stream holds rows of the caller's
// tables, so its file is reached only through the open descriptor and nothing of it outlives the process,
// however the process ends.
void unlinkparts(vn_stream_t *s) {
  da_fd_t *fd = s->fd;
  for (; s->unlinked < static_cast<int64_t>(fd->node->parts.size()); ++s->unlinked) {
    std::string path;
    if (dapartpath(fd, fd->node->block, static_cast<int>(s->unlinked), &path) > 0)
      (void)dafp_delete(path.c_str(), fd->hconn);
  }
}

}  // namespace

hs_rc_t vnstopen(vn_stream_t **out) {
  *out = nullptr;
  hs_rc_t rc = dainit();
  if (rc < 0) return rc;
  auto *s = new (std::nothrow) vn_stream_t;
  if (s == nullptr) return VN_RC_NOMEM;
  s->req.fmode = 0600;  // work directories may be shared: nobody else reads the stream
  rc = hstmpfile("vorn", &s->req, 0, &s->fd);
  if (rc < 0 || s->fd == nullptr) {
    delete s;
    return rc < 0 ? rc : VN_RC_NOMEM;
  }
  s->offset = s->fd->datastart;
  unlinkparts(s);
  s->fd->oflags &= ~DAF_DELCLOSE;  // nothing is left to delete at the close
  *out = s;
  return 0;
}

int64_t vnstread(vn_stream_t *s, void *buffer, int64_t length) {
  if (s == nullptr || length < 0) return -1;
  auto *p = static_cast<char *>(buffer);
  int64_t done = 0;
  while (done < length) {
    const auto piece = static_cast<int32_t>(std::min<int64_t>(length - done, INT32_MAX));
    int32_t got = 0;
    const hs_rc_t rc = s->fd->ops.read(s->fd, p + done, piece, s->offset, &got);
    // A failure is one even when it read nothing: only the end of the file ends the read with what it has.
    if (rc < 0) return -1;
    got = std::clamp(got, 0, piece);
    s->offset += got;
    done += got;
    if (rc == DA_RC_EOF || got < piece) break;  // the end of the file (a short read says so too)
  }
  return done;
}

int64_t vnstwrite(vn_stream_t *s, const void *buffer, int64_t length) {
  if (s == nullptr || length < 0) return -1;
  const auto *p = static_cast<const char *>(buffer);
  int64_t done = 0;
  while (done < length) {
    const auto piece = static_cast<int32_t>(std::min<int64_t>(length - done, INT32_MAX));
    int64_t at = s->offset;
    if (s->fd->ops.write(s->fd, p + done, piece, &at) != 0) return -1;
    s->offset += piece;
    done += piece;
  }
  return length;
}

int64_t vnstseek(vn_stream_t *s, int64_t offset, int32_t whence) {
  if (s == nullptr) return -1;
  int64_t base;
  switch (whence) {
    case 0: base = s->fd->datastart; break;
    case 1: base = s->offset; break;
    case 2: base = s->fd->psize != nullptr ? *s->fd->psize : s->fd->datastart; break;
    default: return -1;
  }
  // A position before the start, or one past the 64-bit range, is refused.
  int64_t at = 0;
  if (__builtin_add_overflow(base, offset, &at) || at < s->fd->datastart) return -1;
  s->offset = at;
  return s->offset - s->fd->datastart;
}

int64_t vnsttell(const vn_stream_t *s) { return s == nullptr ? -1 : s->offset - s->fd->datastart; }

hs_rc_t vnstclose(vn_stream_t *s, int32_t, int32_t) {
  if (s == nullptr) return 0;
  if (s->fd != nullptr) unlinkparts(s);  // a part added since the open (past the file-size limit)
  hs_rc_t rc = s->fd != nullptr ? s->fd->ops.close(s->fd) : 0;
  dafrpathl(&s->req.paths);
  delete s;
  return rc;
}
