// The cleanup walker's reader of Hadoop directories: the next entry's name of a scan opened through the
// connection, together with whether the entry is a directory, which the listing tells and a plain name does not.
#include <cstdlib>
#include <cstring>

#include "clean.h"
#include "dafile.h"
#include "hsfile.h"

int32_t NextHadoopEntry(hs_dirscan_t *scan, int32_t *isdir) {
  if (isdir != nullptr) *isdir = 0;
  if (scan == nullptr) return 0;
  if (scan->conn == nullptr) return hsdirnext(nullptr, scan);  // a scan with its own reader object
  // A name longer than the buffer is passed over rather than cut short: a shortened name would stand for
  // another file.
  while (scan->list != nullptr && scan->pos < scan->count) {
    const qv_hinfo_t &entry = scan->list[scan->pos++];
    if (entry.path == nullptr || entry.path[0] == 0) return 0;
    const char16_t *base = entry.path;
    for (const char16_t *p = entry.path; *p != 0; ++p) {
      if (*p == u'/') base = p + 1;
    }
    size_t n = 0;
    while (base[n] != 0) ++n;
    if (n > 260) continue;
    std::memmove(scan->name, base, n * sizeof(char16_t));
    scan->name[n] = 0;
    if (isdir != nullptr) *isdir = entry.kind == 'D' ? 1 : 0;
    return static_cast<int32_t>(n);
  }
  return 0;
}

hs_rc_t ReadHadoopDir(da_dirscan_t *scan, qv_hconn_t *conn, char **name, int32_t *length, int32_t *isdir) {
  if (conn == nullptr) return DA_RC_BADLOCK;
  if (scan == nullptr || name == nullptr) return DA_RC_BADPATH;
  int32_t dir = 0;
  if (NextHadoopEntry(&scan->hscan, &dir) <= 0) return DA_RC_ENDDIR;
  char *out = static_cast<char *>(std::malloc(256));
  if (out == nullptr) return DA_RC_NOMEM;
  const int32_t len = hsu16to8(scan->hscan.name, out, 256);
  if (len < 0) {
    std::free(out);
    return DA_RC_FSINFO;
  }
  out[len] = '\0';
  *name = out;
  if (length != nullptr) *length = len;
  if (isdir != nullptr) *isdir = dir;
  return HS_OK;
}
