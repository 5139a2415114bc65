// Cluster requests. Every body begins with the library's handle id on the server and the 32-byte cluster
// name (the grid create puts its two words between them); the reply is reported as a message line: a
// member-in-use error as message (2,139) with the server's text, any other error as the server's text, a
// success as the server's note or the request's own message with the cluster name.
#include "hpcclust.h"

#include <cstring>

#include "hpdemem.h"
#include "hpdereq.h"
#include "hslog.h"
#include "hsmem.h"
#include "xpprint.h"

namespace {

// Characters of a blank-padded name before its first blank (or NUL), at most 32.
int32_t namelen(const char *name) {
  int32_t n = 0;
  while (n < 32 && name[n] != ' ' && name[n] != '\0') n++;
  return n;
}

// The frame body being built in the request connection's send buffer.
struct Body {
  unsigned char *p;
  void i32(int64_t v) { p = hpdeput32(p, v); }
  void raw(const void *d, size_t n) {
    if (n > 0) std::memcpy(p, d, n);
    p += n;
  }
  // A name up to its first blank and one NUL, preceded by its counted length.
  void cname(const char *name) {
    const int32_t n = namelen(name);
    i32(n + 1);
    raw(name, static_cast<size_t>(n));
    *p++ = 0;
  }
};

// The server's counted text at the body's start, bounded by the body: its length (0 when none).
int32_t servertext(const hpde_conn_t *c, const char **text) {
  *text = c->recbuf + 4;
  if (c->delivered < 4) return 0;
  const int32_t n = hpdeget32(c->recbuf);
  if (n <= 0) return 0;
  return n > c->delivered - 4 ? static_cast<int32_t>(c->delivered - 4) : n;
}

// Sends the frame of `bodylen` body bytes that `fill` writes and reports the reply. `okmsg` is the success
// message; `slots` (> 0) makes it (2,140) with the maximum slots, else (2,144) for a create.
template <typename Fill>
hs_rc_t request(hpde_librec_t *rec, const char *cluster32, int32_t method, int64_t bodylen, int32_t okmsg,
                bool create, int32_t slots, Fill fill) {
  if (rec == nullptr || rec->lib == nullptr || cluster32 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = rec->lib;
  hpde_conn_t *c = lib->conn;
  hs_rc_t rc = hpdereqbegin(c, bodylen);
  if (rc != 0) return rc;
  Body b{reinterpret_cast<unsigned char *>(c->sendbuf) + 12};
  fill(b, lib->id);
  hpde_rply_t reply{};
  const char *platform = lib->server != nullptr ? lib->server->platform : "        ";
  rc = hpdereqxchg(c, platform, method, bodylen, &reply);
  if (rc != 0) return rc;
  const char *text;
  const int32_t n = servertext(c, &text);
  if ((reply.severity & 2) != 0) {
    if ((reply.status & ~2) == 2548) {
      char line[1024];
      const int32_t k = xpgmsg(line, sizeof line, 2, 139, n, text);
      xpwrite(1, line, k > 0 ? k : 0);
    } else {
      xpwrite(1, text, n);
    }
    return HSTRACE(HPDE_RC_FAILED);
  }
  if (n > 0) {
    // The note printed with the length as its precision, from a terminated copy of the text.
    char *note = hpdecopyof(text, n);
    if (note == nullptr) return HSTRACE(HPDE_RC_NOMEM);
    xpprintf("%3z%.*s", n, note);
    hpdepfree(note);
  } else if (create && slots > 0) {
    xpmsg(2, 140, namelen(cluster32), cluster32, slots);
  } else {
    xpmsg(2, create ? 144 : okmsg, namelen(cluster32), cluster32);
  }
  return 0;
}

// The delete body after the handle id and cluster name: 1, then the counted member name.
hs_rc_t deletereq(hpde_librec_t *rec, const char *cluster32, const char *member32, int32_t method, int32_t okmsg) {
  if (member32 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  const int32_t n = namelen(member32) + 1;
  return request(rec, cluster32, method, 44 + n, okmsg, false, 0, [&](Body &b, int32_t id) {
    b.i32(id);
    b.raw(cluster32, 32);
    b.i32(1);
    b.cname(member32);
  });
}

hs_rc_t undoreq(hpde_librec_t *rec, const char *cluster32, int32_t method, int32_t okmsg) {
  return request(rec, cluster32, method, 36, okmsg, false, 0, [&](Body &b, int32_t id) {
    b.i32(id);
    b.raw(cluster32, 32);
  });
}

}  // namespace

hs_rc_t hpcclust(hpde_librec_t *rec, const char *cluster32, const char *member32, int32_t ops,
                 hpde_dsopt_t *options) {
  if (ops & HPDE_CL_CREATE) {
    int32_t slots = -1, bits = 0;
    if (options != nullptr) {
      if (options->maxslot > 0) slots = options->maxslot > INT32_MAX ? INT32_MAX : static_cast<int32_t>(options->maxslot);
      if (options->flags & HPDE_DS_NOUNIQUEINDEX) bits |= 1;
      if (options->flags & HPDE_DS_DELETE) bits |= 8;
      hpdedsfree(options);
    }
    if (member32 == nullptr) return HSTRACE(HPDE_RC_FAILED);
    return request(rec, cluster32, 100, 80, 140, true, slots, [&](Body &b, int32_t id) {
      b.i32(id);
      b.raw(cluster32, 32);
      b.i32(slots);
      b.i32(32);
      b.raw(member32, 32);
      b.i32(bits);
    });
  }
  if (ops & HPDE_CL_ADD) {
    if (member32 == nullptr) return HSTRACE(HPDE_RC_FAILED);
    return request(rec, cluster32, 95, 72, 141, false, 0, [&](Body &b, int32_t id) {
      b.i32(id);
      b.raw(cluster32, 32);
      b.i32(32);
      b.raw(member32, 32);
    });
  }
  if (ops & HPDE_CL_DELETE) return deletereq(rec, cluster32, member32, 116, 143);
  if (ops & HPDE_CL_UNDO) return undoreq(rec, cluster32, 94, 142);
  return HPDE_RC_FAILED;
}

hs_rc_t hpcclgrd(hpde_librec_t *rec, const char *cluster32, const char *member32, const char *list,
                 int32_t listlen, int32_t ops, hpde_dsopt_t *options, void *) {
  if (options != nullptr) hpdedsfree(options);
  if (ops & (1 | 2)) {
    if (member32 == nullptr || listlen < 0 || (listlen > 0 && list == nullptr)) return HSTRACE(HPDE_RC_FAILED);
    const int32_t mode = (ops & 1) ? 1 : 2;
    int32_t entries = 0;
    for (int32_t i = 0; i < listlen; i++)
      if (list[i] == '\0') entries++;
    return request(rec, cluster32, 106, 120 + int64_t{listlen}, mode == 1 ? 145 : 146, false, 0,
                   [&](Body &b, int32_t id) {
                     b.i32(id);
                     b.i32(0);
                     b.i32(mode);
                     b.raw(cluster32, 32);
                     b.i32(1);
                     b.raw(member32, 32);
                     b.i32(entries);
                     b.i32(listlen);
                     b.raw(list, static_cast<size_t>(listlen));
                     std::memset(b.p, 0, 32);
                     b.p += 32;
                   });
  }
  if (ops & HPDE_CL_DELETE) return deletereq(rec, cluster32, member32, 109, 148);
  if (ops & HPDE_CL_UNDO) return undoreq(rec, cluster32, 107, 147);
  return HPDE_RC_FAILED;
}

hs_rc_t hpcrepcl(hpde_librec_t *rec, const char *cluster32, const char *oldname, const char *newname,
                 int32_t bits) {
  if ((bits & HPDE_CL_REPLACE) == 0) return HPDE_RC_FAILED;
  if (oldname == nullptr || newname == nullptr) return HSTRACE(HPDE_RC_FAILED);
  const int32_t n1 = namelen(oldname) + 1, n2 = namelen(newname) + 1;
  return request(rec, cluster32, 119, 48 + int64_t{n1} + n2, 293, false, 0, [&](Body &b, int32_t id) {
    b.i32(id);
    b.raw(cluster32, 32);
    b.i32(1);
    b.cname(oldname);
    b.cname(newname);
  });
}
