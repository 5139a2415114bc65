// Name-server lookup of a domain: one request 91 on a short-lived connection to the name server, its body
// written and its reply read by the lookup codec the name server and the engine client share. The user and
// password texts of the request go empty: the name server does not read them.
#include "hpxnslook.h"

#include <cstring>
#include <initializer_list>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxdesc.h"
#include "hpxlogin.h"
#include "hpxopts.h"
#include "hpxsock.h"
#include "hsenc64.h"
#include "hsnslook.h"
#include "mcnctx.h"

namespace {

// A terminated copy of n bytes from the host pool; n == 0 gives none. False when memory runs out.
bool copyof(char **out, int32_t *outlen, const char *t, int32_t n, const char *tail = nullptr, int32_t tailn = 0) {
  if (n == 0) return true;
  auto *c = static_cast<char *>(mcnalloc(static_cast<size_t>(n) + static_cast<size_t>(tailn) + 1));
  if (c == nullptr) return false;
  std::memcpy(c, t, static_cast<size_t>(n));
  if (tailn > 0) std::memcpy(c + n, tail, static_cast<size_t>(tailn));
  c[n + tailn] = '\0';
  *out = c;
  *outlen = n + tailn;
  return true;
}

void logline(const char *text) { hstmsgargs(1, text, static_cast<int32_t>(std::strlen(text)) + 1); }

int32_t domainlen(const hpxlookup_t *l) {
  int32_t n = l->domainlen;
  while (n > 0 && l->domain[n - 1] == ' ') n--;
  return n;
}

}  // namespace

void hpxlookfree(hpxlookup_t *l) {
  for (char **t : {&l->path, &l->options, &l->roptions}) {
    mcnfree(*t);
    *t = nullptr;
  }
  for (char *&t : l->hadooptext) {
    mcnfree(t);
    t = nullptr;
  }
}

hs_rc_t hpxnslook(hpxsock_t *s, hpxconopt_t *o, hpxlookup_t *l) {
  // 1. The name server's nonce.
  if (!hpxrecvexact(s, 4)) return 1;
  hs_nslook_t q;
  q.nonce = hpdeget32(s->outbuf);
  // 2. The request: the domain without its trailing blanks, the group, empty user and password texts (the
  // name server skips them; a password has no business travelling there), the local host name.
  q.libname = {l->domain, domainlen(l)};
  if (l->group != nullptr) q.group = {l->group, static_cast<int32_t>(std::strlen(l->group))};
  q.local = {s->fill.localhost, static_cast<int32_t>(strnlen(s->fill.localhost, sizeof s->fill.localhost))};
  o->level = HPX_LEVEL;
  const int64_t plain = hsnslooksize(q);
  if (plain >= HS_ENC64_MAXPLAIN) return 1;
  hs_rc_t rc = hpxsendreq(s, HPX_NSLOOKUP, static_cast<int32_t>(plain),
                          [](unsigned char *f, void *arg) { hsnslookput(f, *static_cast<hs_nslook_t *>(arg)); }, &q);
  if (rc != 0) return rc == HPX_RC_NOMEM ? rc : 1;
  // 3. The reply: its length bounded before anything is read for it; a bare reply has no body.
  hpxreply_t r;
  if (hpxreadreply(s, &r, true) != 0) return 1;
  if (r.result == 1) return 2;
  hs_nsfound_t f;
  if (!hsnsfoundget(reinterpret_cast<const unsigned char *>(s->outbuf), r.total - 20, r.kind, r.result, r.total,
                    &f))
    return 1;
  // 4. The path, PROJDIR appended directly for a PUBLIC domain.
  if (f.path.n != 0) {
    int32_t extra = 0;
    if (o->projdirlen > 0 && o->projdir != nullptr) {
      if (f.libflags & HPX_DOM_PUBLIC)
        extra = o->projdirlen;
      else
        logline("%2z -PROJDIR option ignored, domain is not marked PUBLIC");
    }
    if (!copyof(&l->path, &l->pathlen, f.path.p, f.path.n, o->projdir, extra)) return HPX_RC_NOMEM;
  }
  // 5. Host (at most 128 bytes), option texts.
  if (l->host != nullptr) {
    const int32_t n = f.node.n < 128 ? f.node.n : 128;
    std::memcpy(l->host, f.node.p, static_cast<size_t>(n));
    l->host[n] = '\0';
  }
  if (!copyof(&l->options, &l->optionslen, f.options.p, f.options.n) ||
      !copyof(&l->roptions, &l->roptionslen, f.roptions.p, f.roptions.n))
    return HPX_RC_NOMEM;
  // 6. The words of every level; an older name server ends here.
  l->port = f.listenport;
  l->regnonce = f.nonce;
  std::memcpy(l->owner, f.owner, 8);
  l->operport = f.operport;
  if (r.result < 2) return 3;
  if (r.result == 2) return 0;
  // 7. Level 3 and above: backup, flags and (full layout) the Hadoop words and texts.
  l->backup = f.backup;
  l->domflags = f.libflags;
  l->hadoop = f.hadoop;
  l->kerberos = f.kerberos;
  for (int i = 0; i < 6; i++)
    if (!copyof(&l->hadooptext[i], &l->hadooplen[i], f.hadooptext[i].p, f.hadooptext[i].n)) return HPX_RC_NOMEM;
  return 0;
}

hs_rc_t hpxnsconnect(hpxdesc_t *desc, hpxconopt_t *o, hpxlookup_t *l) {
  // 1. The socket record: the options' host, their service or "vornname".
  if (o->servlen == 0) {
    std::memcpy(o->service, "vornname", 9);
    o->servlen = 9;
  }
  char host[129] = {}, service[129] = {};
  std::memcpy(host, o->host, static_cast<size_t>(o->hostlen < 128 ? o->hostlen : 128));
  std::memcpy(service, o->service, static_cast<size_t>(o->servlen < 128 ? o->servlen : 128));
  hpxsock_t *s = hpxsocknew(desc != nullptr ? &desc->attention : nullptr,
                            desc != nullptr ? reinterpret_cast<void *>(desc->attn) : nullptr, host, service,
                            o->rpcsize > HPX_MINBUF ? o->rpcsize : HPX_MINBUF);
  if (s == nullptr) return HPX_RC_NOMEM;
  // 2 and 3. The socket layer and the connection.
  hs_rc_t rc = hpxsockstart(s);
  if (rc != 0) {
    hpxlogmsg(73);
    hpxsockrelease(s);
    return rc;
  }
  rc = hpxsockopen(s);
  if (rc != 0) {
    hpxlogmsg(84);
    hpxsockrelease(s);
    return rc;
  }
  // 4. The lookup, its failures reported.
  rc = hpxnslook(s, o, l);
  if (rc == 1) {
    hpxlogmsg(86);
  } else if (rc == 2) {
    char name[100] = {};
    const int32_t n = domainlen(l);
    std::memcpy(name, l->domain, static_cast<size_t>(n < 99 ? n : 99));
    hpxlogmsg(460, name);
  } else if (rc == 3) {
    hpxlogmsg(278);
  }
  if (rc == 1 || rc == 2 || rc == 3) rc = HPX_RC_FAILED;
  // 5. Closed in every case.
  hpxsockrelease(s);
  return rc;
}
