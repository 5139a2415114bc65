// Lock conflicts as the server's lock statuses with a text naming the holder, the names of a connection
// found by its ID in the process list of connections, and the free disk space of a set of paths counted once
// per file system.
#include "hplkmsg.h"

#include <cstdio>
#include <cstring>

#include "dafile.h"
#include "hpgcb.h"
#include "hserrtxt.h"
#include "hsfile.h"
#include "hslog.h"
#include "hsmempool.h"
#include "winiowrap.h"

namespace {

constexpr hs_rc_t kNoMem = hs_rc(0x8000034C);

// At most 8 characters without trailing blanks, NUL-terminated.
void copyname(char out[9], const char *in) {
  // The scan stops at 8 characters, so a full-width name needs no NUL of its own; then "AB" padded
  // with six blanks is cut to length 2, and an all-blank name becomes empty.
  int n = 0;
  while (n < 8 && in[n] != '\0') ++n;
  while (n > 0 && in[n - 1] == ' ') --n;
  std::memcpy(out, in, static_cast<size_t>(n));
  out[n] = '\0';
}

}  // namespace

// The cast keeps the sign bit, so a handle whose bit 31 is set gives a negative ID.
int32_t hpconid(const HPDGCB *gcb) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(gcb->clthread)); }

int hpconuser(int32_t connid, hp_conuser_t *out) {
  int found = 0;
  // With a null mutex the list is not searched and the connection counts as not found.
  if (hpgcblist.mutex != nullptr) {
    hslock(&hpgcblist.mutex);
    // The walk ends at a null link or on returning to the head, which is an anchor and is never
    // compared.
    for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
      if (hpconid(g) == connid) {
        // The names are copied while the list is locked, so the caller holds no pointer into the
        // block afterwards.
        copyname(out->user, g->user);
        copyname(out->osuser, g->osuser);
        found = 1;
        break;
      }
    }
    hsunlock(&hpgcblist.mutex);
  }
  if (!found) {
    std::strcpy(out->user, "********");
    std::strcpy(out->osuser, "********");
  }
  return found;
}

hs_rc_t hplkmsg(hp_yhehdl_t *, const char *, int32_t, hs_rc_t status, int32_t connid, char **text) {
  *text = nullptr;
  const uint32_t s = static_cast<uint32_t>(status);
  hs_rc_t out;
  if (s == 0x80000230u || s == 0x8000023Du || s == 0x80000379u || s == 0x80000231u || s == 0x8000023Eu) {
    out = (s == 0x80000231u || s == 0x8000023Eu) ? HP_RC_LKUPDATE : HP_RC_LKINUSE;
    // The longest ID, -2147483648, takes 11 characters and the NUL, so 16 bytes suffice.
    auto *t = static_cast<char *>(hsmemget(16));
    if (t == nullptr) return kNoMem;
    std::snprintf(t, 16, "%d", connid);
    *text = t;
    return out;
  }
  if (s == 0x80000247u || s == 0x80000248u) {
    // At most 8 + 8 name characters, 17 fixed ones, 11 for the ID and the NUL: 45 bytes.
    auto *t = static_cast<char *>(hsmemget(64));
    if (t == nullptr) return kNoMem;
    hp_conuser_t who;
    hpconuser(connid, &who);
    std::snprintf(t, 64, "%s(%s) connection ID %d", who.osuser, who.user, connid);
    *text = t;
    return HP_RC_LKHELD;
  }
  const char *msg = hserrtxt(status);
  const size_t n = std::strlen(msg);
  auto *t = static_cast<char *>(hsmemget(n + 1));
  // Unlike the branches above, a failed allocation here still returns the original status, leaving
  // the text null.
  if (t == nullptr) return status;
  std::memcpy(t, msg, n + 1);
  *text = t;
  return status;
}

void hpdiskspc(int32_t count, const hp_diskpath_t *paths, int32_t *nnames, uint64_t *names, uint64_t *total,
               void *hadoopfs) {
  for (int32_t i = 0; i < count; ++i) {
    bool seen = false;
    // Entries from earlier calls count too: with 7 already in names, paths on 7, 9, 9 add only 9,
    // once.
    for (int32_t k = 0; k < *nnames && !seen; ++k) seen = names[k] == paths[i].fsid;
    if (seen) continue;
    // Recorded before the query, so a file system whose query fails adds nothing and is not tried
    // again through another path.
    names[(*nnames)++] = paths[i].fsid;
    auto *conn = static_cast<qv_hconn_t *>(hadoopfs);
    if (conn == nullptr) {
      hs_statvfs_t vfs{};
      if (dastatfs(nullptr, paths[i].path, &vfs, nullptr) == 0) *total += vfs.f_bavail * vfs.f_bsize;
    } else {
      hs_fsinfo_t fs{};
      if (dastatfs(nullptr, paths[i].path, &fs, conn) == 0) *total += fs.bavail * fs.bsize;
    }
  }
}
