// Local scratch streams: a temporary file in the work path, read and written at a moving offset. The
// engine's utility files opened without a name are served by these, in the caller's own process.
#pragma once

#include <cstdint>

#include "daio.h"
#include "hsrc.h"

constexpr hs_rc_t VN_RC_NOMEM = hs_rc(0x80000407);

// A scratch stream: the temporary file (its operations and its path list in the open request) and the
// current offset, an absolute file offset counted from the file's data start.
struct vn_stream_t {
  da_fd_t *fd = nullptr;
  da_fdparm_t req;
  int64_t offset = 0;
  int64_t unlinked = 0;  // file parts whose names are removed
};

// Starts data access and creates the temporary file (prefix "vorn", mode 0600), whose name is removed at
// once: only the stream reaches it. 0 with the stream in *out.
hs_rc_t vnstopen(vn_stream_t **out);
// Reads up to `length` bytes at the offset and advances it: the bytes read, 0 at the end of the file,
// -1 on another failure.
int64_t vnstread(vn_stream_t *s, void *buffer, int64_t length);
// Writes `length` bytes at the offset and advances it: `length`, or -1 on failure.
int64_t vnstwrite(vn_stream_t *s, const void *buffer, int64_t length);
// Sets the offset from the start (whence 0), the current offset (1) or the end (2): the new offset from
// the start, -1 for another whence or a position before the start.
int64_t vnstseek(vn_stream_t *s, int64_t offset, int32_t whence);
// The offset from the start.
int64_t vnsttell(const vn_stream_t *s);
// Closes the file (nothing of it remains), frees its path list and the record. The two words are the
// caller's close arguments, which the temporary file does not need.
hs_rc_t vnstclose(vn_stream_t *s, int32_t word1, int32_t word2);
