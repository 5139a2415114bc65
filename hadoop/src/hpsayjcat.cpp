// hpsayjcat: the line writer of the Java source generators, and the creation, closing and fixed-text writing
// of a source file in the job's source directory.
#include "hpsayj.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstring>

#include "hslog.h"
#include "hsmempool.h"
#include "qvutil.h"

namespace {

// Writes bytes at the end of the file; 0 or 0x803fc009.
hs_rc_t write(hs_fsctx_t *ctx, hp_jsrc_t *f, const char *bytes, int32_t n) {
  if (n <= 0) return 0;
  // A short count fails like an error, and `written` moves on only after the whole block is out,
  // so it never counts part of a block.
  if (Mypwrite(ctx, &f->file, bytes, static_cast<uint32_t>(n), f->written) != n) return HP_RC_SRCFILE;
  f->written += n;
  return 0;
}

hs_rc_t flush(hs_fsctx_t *ctx, hp_jsrc_t *f) {
  const int32_t n = f->staged;
  // Cleared before the write, so a block that failed is not offered again at the close; its status
  // is returned by this one call.
  f->staged = 0;
  return write(ctx, f, f->stage, n);
}

// Stages bytes for the end of the file, writing the staged block when it is full.
hs_rc_t put(hs_fsctx_t *ctx, hp_jsrc_t *f, const char *bytes, int32_t n) {
  if (n <= 0) return 0;
  constexpr int32_t cap = static_cast<int32_t>(sizeof f->stage);
  // With 16380 bytes staged, 10 more would make 16390, over 16384: the 16380 go out first and the
  // 10 start the next block. An exact fit stays staged.
  if (f->staged + n > cap)
    if (const hs_rc_t rc = flush(ctx, f); rc != 0) return rc;
  // Such a piece can never fit beside staged bytes, so the flush above has already run and the
  // file keeps its order.
  if (n > cap) return write(ctx, f, bytes, n);
  std::memcpy(f->stage + f->staged, bytes, static_cast<size_t>(n));
  f->staged += n;
  return 0;
}

}  // namespace

hs_rc_t hpjconv(const char *src, int32_t len, char *dst, int32_t cap, int32_t *outlen) {
  *outlen = 0;
  if (len < 0 || (len > 0 && (src == nullptr || dst == nullptr))) return hs_rc(0x803FC005);
  // Bytes go over one for one, so len is all the room needed. No NUL is added: the caller must go
  // by *outlen.
  if (len > cap) return hs_rc(0x803FC006);
  if (len > 0) std::memcpy(dst, src, static_cast<size_t>(len));
  *outlen = len;
  return 0;
}

hs_rc_t hpsayjcat(hs_fsctx_t *ctx, hp_jsrc_t *file, char **buf, int32_t *bufsize, hp_jconv_t conv, int32_t n, ...) {
  va_list ap;
  va_start(ap, n);
  hs_rc_t rc = 0;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    const char *piece = va_arg(ap, const char *);
    const int32_t len = piece != nullptr ? static_cast<int32_t>(std::strlen(piece)) : 0;
    if (len == 0) continue;
    // Room for the conversion's worst case: 4 bytes a byte.
    if (*bufsize < 4 * len) {
      // A 30-byte piece grows the buffer to 120, and a later 10-byte piece leaves it so. The
      // caller's pointer and size change only once the new block exists.
      auto *grown = static_cast<char *>(hsmemrea(*buf, static_cast<size_t>(4) * static_cast<size_t>(len)));
      if (grown == nullptr) {
        rc = HP_RC_SRCNOMEM;
        break;
      }
      *buf = grown;
      *bufsize = 4 * len;
    }
    int32_t out = 0;
    if ((rc = conv(piece, len, *buf, *bufsize, &out)) != 0) break;
    rc = put(ctx, file, *buf, out);
  }
  va_end(ap);
  if (rc == 0) rc = put(ctx, file, "\n", 1);
  if (rc != 0) hslog("VRNE Java source: write status=0x%x\n", static_cast<unsigned>(rc));
  return rc;
}

hs_rc_t hpsayjopen(hs_fsctx_t *ctx, const char16_t *dir, const char *name, hp_jsrc_t *file) {
  *file = hp_jsrc_t{};
  const size_t dl = dir != nullptr ? qvwcslen(dir) : 0;
  const size_t nl = std::strlen(name);
  const bool slash = dl > 0 && dir[dl - 1] == u'/';
  // "/tmp/j" with "VRNEReducer.java" gives 6 + 1 + 16 = 23. A total of 260 still fits, as `path`
  // has one more unit for the terminator.
  const size_t total = dl + (slash ? 0 : 1) + nl;
  if (dir == nullptr || total > static_cast<size_t>(HP_SRCPATH_MAX)) return HP_RC_SRCPATH;
  char16_t path[HP_SRCPATH_MAX + 1];
  std::memcpy(path, dir, dl * sizeof(char16_t));
  size_t at = dl;
  if (!slash) path[at++] = u'/';
  // Without the unsigned cast a byte above 0x7F could be sign-extended into a different UTF-16
  // unit.
  for (size_t i = 0; i < nl; ++i) path[at++] = static_cast<unsigned char>(name[i]);
  path[at] = 0;
  // A new file opened for writing ("VRNE Java source").
  const hs_rc_t rc = Myopen(ctx, path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &file->file, nullptr);
  if (rc != 0) return rc;
  if (file->file.kstream == nullptr && file->file.fd <= 0) return HP_RC_SRCFILE;
  return 0;
}

hs_rc_t hpsayjclose(hs_fsctx_t *ctx, hp_jsrc_t *file) {
  if (file->file.kstream == nullptr && file->file.fd <= 0) return 0;
  // The file is closed even when this fails, and this earlier status then wins over the close's.
  const hs_rc_t frc = flush(ctx, file);
  const hs_rc_t rc = Myclose(ctx, &file->file);
  file->file = hs_hfile_t{};
  return frc != 0 ? frc : rc;
}

hs_rc_t hpsayjlines(hs_fsctx_t *ctx, const char16_t *dir, const char *name, const char *const *lines) {
  hp_jsrc_t f;
  hs_rc_t rc = hpsayjopen(ctx, dir, name, &f);
  if (rc != 0) return rc;
  char *buf = nullptr;
  int32_t size = 0;
  for (const char *const *l = lines; *l != nullptr && rc == 0; ++l) rc = hpsayjcat(ctx, &f, &buf, &size, hpjconv, 1, *l);
  // The buffer can go before the close because put copied the staged bytes into `f`.
  hsmemfre(buf);
  const hs_rc_t crc = hpsayjclose(ctx, &f);
  return rc != 0 ? rc : crc;
}
