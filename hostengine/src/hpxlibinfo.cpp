// Library information of an assigned libref (slots 131 and 132) and the lookups of a libref's handle
// through the host's libref registry.
#include "hpxlibinfo.h"

#include <cstdio>
#include <cstring>

#include "hpxconn.h"
#include "hpxfield.h"
#include "hpxlib.h"
#include "hpxsock.h"
#include "mcnctx.h"

namespace {

// (39, 96): the host's libref registry fills words 1 and 2 of the query {name, 0, 0}.
using libreg_fn = int32_t (*)(void *lookup, int64_t query[3]);
// (30, 63): a number in a host number format (value, width, format, out text).
using numfmt_fn = int32_t (*)(double value, int32_t width, int32_t format, char *out);

bool slotthere(int32_t v, int32_t s) {
  mcnctx_t *c = mcnctx();
  return c != nullptr && v < c->nvectors && c->vectors[v] != nullptr && c->vectors[v][s] != nullptr;
}

bool query(const char *libref8, void *lookup, int64_t q[3]) {
  q[0] = q[1] = q[2] = 0;
  std::memcpy(&q[0], libref8, 8);
  if (!slotthere(39, 96)) return false;
  return hstcall<libreg_fn>(39, 96)(lookup, q) == 0;
}

void add(hpxlibinfo_t *info, const char *label, const char *value, int32_t valuelen) {
  hpxlibitem_t &it = info->item[info->count++];
  it.label = label;
  it.labellen = static_cast<int32_t>(std::strlen(label));
  it.value = value;
  it.valuelen = valuelen;
}

int32_t textlen(const char *t, int32_t cap) { return static_cast<int32_t>(strnlen(t, static_cast<size_t>(cap))); }

}  // namespace

hpxlib_t *hpxlibfind(hpxdesc_t *, const char *libref8, void *ctx) {
  const auto *c = static_cast<const hpxlibctx_t *>(ctx);
  if (c == nullptr) return nullptr;
  int64_t q[3];
  if (!query(libref8, c->lookup, q)) return nullptr;
  auto *lib = reinterpret_cast<hpxlib_t *>(q[2]);
  if (lib == nullptr || std::memcmp(lib->tag, "HPDL", 4) != 0) return nullptr;
  if (reinterpret_cast<void *>(q[1]) != c->engine) return nullptr;
  return lib;
}

void *hpxlibref(hpxdesc_t *, const char *libref8, void *lookup) {
  int64_t q[3];
  if (!query(libref8, lookup, q)) return nullptr;
  return reinterpret_cast<void *>(q[2]);
}

hs_rc_t hpxlibinfo(hpxdesc_t *, hpxlibrec_t *librec, hpxlibinfo_t **out) {
  hpxlib_t *lib = librec != nullptr ? librec->lib : nullptr;
  if (lib == nullptr || lib->conn == nullptr || lib->conn->sock == nullptr) return HPX_RC_FAILED;
  auto *info = static_cast<hpxlibinfo_t *>(mcnalloc(sizeof(hpxlibinfo_t)));
  if (info == nullptr) return HPX_RC_NOMEM;
  if (lib->listbuf == nullptr && (lib->listbuf = static_cast<char *>(mcnalloc(HPX_LISTBUF))) == nullptr) {
    mcnfree(info);
    return HPX_RC_NOMEM;
  }
  const hpde_conn_t &f = lib->conn->sock->fill;
  char *b = lib->listbuf;
  std::memset(b, 0, HPX_LISTBUF);
  add(info, "Local Host Name", f.localhost, textlen(f.localhost, 128));
  add(info, "Local Host IP addr", f.localaddr, textlen(f.localaddr, sizeof f.localaddr));
  // "N/A", the port and the free space one after the other in the scratch buffer.
  char *na = b;
  std::memcpy(na, "N/A", 3);
  const int32_t canon = textlen(f.canonname, 128);
  if (canon > 0)
    add(info, "Server Hostname", f.canonname, canon);
  else
    add(info, "Server Hostname", na, 3);
  add(info, "Server IP addr", f.peeraddr, textlen(f.peeraddr, sizeof f.peeraddr));
  char *port = b + 4;
  hpxitoa(f.port, port, 10);
  int32_t plen = 0, start = 0;
  hpxjustify(port, 10, 'l', &plen, &start);
  add(info, "Server Portno", port, plen);
  char *free = b + 16;
  char num[64] = {};
  if (slotthere(30, 63)) {
    hstcall<numfmt_fn>(30, 63)(lib->freekb, -12, 98, num);
  } else {
    std::snprintf(num, sizeof num, "%12.0f", lib->freekb);
  }
  std::memset(free, ' ', 12);
  std::memcpy(free, num, strnlen(num, 12));
  add(info, "Free Space (Kbytes)", free, 12);
  if (lib->metalen != 0) add(info, "Metapath", lib->meta, lib->metalen);
  if (lib->indexlen != 0) add(info, "Indexpath", lib->index, lib->indexlen);
  if (lib->datalen != 0) add(info, "Datapath", lib->data, lib->datalen);
  if (lib->hadoop != 0) add(info, "Hadoop", "YES", 3);
  *out = info;
  return 0;
}

hs_rc_t hpxlibinfofree(hpxdesc_t *, hpxlibinfo_t *info) {
  if (info != nullptr) mcnfree(info);
  return 0;
}
