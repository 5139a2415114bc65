// Member directory listing: YDEDOP opens a listing on the library's request connection, YDEDRD fetches
// batches of up to 100 40-byte entries (the severity bit 0x1 marks the last), YDECLS closes it.
#include "hpcdedir.h"

#include <cstring>

#include "hpdereq.h"
#include "hslog.h"
#include "hsmem.h"
#include "xpprint.h"
#include "hpdemem.h"

namespace {


// One request with `words` int32 body words: 0 with the reply's own fields at c->recbuf + *fields.
hs_rc_t request(hpde_lib_t *lib, int32_t method, const int32_t *words, int32_t nwords, hpde_rply_t *reply,
                int64_t *fields) {
  hpde_conn_t *c = lib->conn;
  hs_rc_t rc = hpdereqbegin(c, 4 * nwords);
  if (rc != 0) return rc;
  // The body starts 12 bytes into the send buffer, and its size here must match the 4 * nwords
  // given to both hpdereqbegin and hpdereq.
  auto *p = reinterpret_cast<unsigned char *>(c->sendbuf) + 12;
  for (int32_t i = 0; i < nwords; i++) p = hpdeput32(p, words[i]);
  const char *platform = lib->server != nullptr ? lib->server->platform : "        ";
  return hpdereq(c, platform, lib->level, method, 4 * nwords, reply, fields);
}

}  // namespace

hs_rc_t hpcdedop(void *, hpde_librec_t *librec, hpde_dir_t **out) {
  if (librec == nullptr || librec->lib == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = librec->lib;
  hpde_rply_t reply{};
  int64_t off = 0;
  hs_rc_t rc = request(lib, 3, &lib->id, 1, &reply, &off);
  if (rc != 0) return rc;
  // The listing id takes 4 bytes after the reply's own fields; a shorter reply marks the
  // connection as ended, which later reads test first.
  if (lib->conn->delivered - off < 4) {
    lib->conn->eos = 1;
    xpmsg(2, 75);
    return HSTRACE(HPDE_RC_FAILED);
  }
  const int32_t id = hpdeget32(lib->conn->recbuf + off);
  // next and last are not set below, so they rely on the pool handing out zeroed memory: a null
  // next makes the first read fetch a batch.
  auto *d = static_cast<hpde_dir_t *>(hpdepalloc(sizeof(hpde_dir_t)));
  char *buf = static_cast<char *>(hpdepalloc(HPDE_DIRCAP * HPDE_DIRENT));
  if (d == nullptr || buf == nullptr) {
    if (d != nullptr) xmfree(XM_POOL_PROCESS, d, -1);
    if (buf != nullptr) xmfree(XM_POOL_PROCESS, buf, -1);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  d->lib = lib;
  d->id = id;
  d->capacity = HPDE_DIRCAP;
  d->entries = buf;
  *out = d;
  // Success is a nonzero status here, so a caller has to compare with HPDE_RC_DIROPEN and not with
  // 0.
  return HPDE_RC_DIROPEN;
}

hs_rc_t hpcdedrd(hpde_dir_t *d, char *name32, char *type8) {
  if (d == nullptr || d->lib == nullptr || d->lib->conn == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if (d->lib->conn->eos != 0) return hpdereqbegin(d->lib->conn, 0);  // (2,79)
  // At most two passes: one that fetches a batch when none is in hand, then one that hands out its
  // first entry.
  for (;;) {
    if (d->next != nullptr) {
      // An empty batch leaves next equal to end and not null, so this and later calls report the
      // end without another request.
      if (d->end == d->entries) return HPDE_RC_DIREND;
      std::memcpy(name32, d->next, 32);
      std::memcpy(type8, d->next + 32, 8);
      d->next += HPDE_DIRENT;
      // With an 80-byte batch, the second entry moves next to end; null then sends the following
      // call on to the last flag or a new fetch.
      if (d->next >= d->end) d->next = nullptr;
      return 0;
    }
    if (d->last) return HPDE_RC_DIREND;
    const int32_t words[2] = {d->id, d->capacity};
    hpde_rply_t reply{};
    int64_t off = 0;
    hs_rc_t rc = request(d->lib, 4, words, 2, &reply, &off);
    if (rc != 0) return rc;
    hpde_conn_t *c = d->lib->conn;
    const int64_t left = c->delivered - off;
    // A reply too short for the length gives -1 and is refused below; a length of 80 is two
    // entries and needs left to be at least 84.
    const int32_t len = left >= 4 ? hpdeget32(c->recbuf + off) : -1;
    // A batch must be whole entries, fit the buffer and lie inside the reply.
    if (len < 0 || len % HPDE_DIRENT != 0 || len > d->capacity * HPDE_DIRENT || len > left - 4) {
      xpmsg(2, 75);
      return HSTRACE(HPDE_RC_FAILED);
    }
    std::memcpy(d->entries, c->recbuf + off + 4, static_cast<size_t>(len));
    d->next = d->entries;
    d->end = d->entries + len;
    if (reply.severity & 1) d->last = 1;
  }
}

hs_rc_t hpcdecls(hpde_dir_t *d) {
  if (d == nullptr || d->lib == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_rply_t reply{};
  int64_t off = 0;
  // The server closes first: if that fails, both blocks stay allocated and the caller still owns
  // the handle.
  hs_rc_t rc = request(d->lib, 5, &d->id, 1, &reply, &off);
  if (rc != 0) return rc;
  xmfree(XM_POOL_PROCESS, d->entries, -1);
  xmfree(XM_POOL_PROCESS, d, -1);
  return 0;
}
