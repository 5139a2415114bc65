// Name-server lookup: the request 91 on a connection to the name server (a big-endian header sent alone,
// the body enciphered) and its reply: the domain's path (with the project directory of a PUBLIC domain
// appended), the supervisor's host and port, option texts, check value and the domain's attributes.
#include "hpdenslook.h"

#include <cstdio>
#include <cstring>

#include "hpdereq.h"
#include "hpdesock.h"
#include "hpdeversion.h"
#include "hsenc64.h"
#include "hslog.h"
#include "hsmem.h"
#include "xpprint.h"
#include "hsnslook.h"
#include "hpdemem.h"

void hpdelookfree(hpde_lookup_t *l) {
  hpdepfree(l->path);
  hpdepfree(l->sopt);
  hpdepfree(l->ropt);
  l->path = l->sopt = l->ropt = nullptr;
  for (char *&h : l->hadoop) {
    hpdepfree(h);
    h = nullptr;
  }
}

hs_rc_t hpdenslook(hpde_conn_t *c, hpde_conopt_t *o, hpde_lookup_t *l) {
  // 1. The nonce.
  c->explen = 4;
  if (hpdesockrecv(c) != 0 || c->delivered != 4) return 1;
  const int32_t nonce = hpdeget32(c->recbuf);
  // 2. Lengths; the header alone.
  int32_t D = l->domainlen >= 0 ? l->domainlen : static_cast<int32_t>(std::strlen(l->domain));
  while (D > 0 && l->domain[D - 1] == ' ') D--;
  const char *group = l->group != nullptr ? l->group : "";
  const auto G = static_cast<int32_t>(std::strlen(group)), U = static_cast<int32_t>(std::strlen(o->user)),
             H = static_cast<int32_t>(std::strlen(c->localhost));
  hs_nslook_t q;
  q.nonce = nonce;
  q.libname = {l->domain, D};
  q.group = {group, G};
  q.user = {o->user, U};
  q.local = {c->localhost, H};
  const int64_t plain = hsnslooksize(q);
  if (hpdegrow(c, hsenc64len(plain)) != 0 || hpdegrow(c, 20) != 0) return HSTRACE(HPDE_RC_NOMEM);
  auto *s = reinterpret_cast<unsigned char *>(c->sendbuf);
  hpdeput32(s, 91);
  hpdeput32(s + 4, plain + 12);
  std::memcpy(s + 8, "METH", 4);
  c->sendcount = 12;
  if (hpdesocksend(c) != 0) return 1;
  // 3. The body, enciphered. The password field goes empty.
  unsigned char *p = hsnslookput(s, q);
  c->sendcount = p - s;
  if (hpdesendenc(c) != 0) return 1;
  // 4. The reply.
  c->explen = 20;
  if (hpdesockrecv(c) != 0 || c->delivered != 20) return 1;
  const auto *r = reinterpret_cast<const unsigned char *>(c->recbuf);
  const int32_t kind = hpdeget32(r);
  const int32_t total = hpdeget32(r + 4);
  const int32_t status = hpdeget32(r + 12);
  if (total < 20 || total - 20 >= HS_ENC64_MAXPLAIN) return 1;
  // A reply without a body (the name server's "not found" is one) has no enciphered text behind it: waiting
  // for one would wait for ever.
  if (total == 20) return status == 1 ? 2 : 1;
  const int64_t textlen = hsenc64len(total - 20);
  if (hpdegrow(c, textlen) != 0) return HSTRACE(HPDE_RC_NOMEM);
  c->explen = textlen;
  if (hpdesockrecv(c) != 0 || c->delivered != textlen) return 1;
  if (hsdec64k(c->recbuf, static_cast<int>(textlen), total - 20) != 0) return 1;
  // 5. The body.
  if (status == 1) return 2;
  hs_nsfound_t f;
  if (!hsnsfoundget(reinterpret_cast<const unsigned char *>(c->recbuf), total - 20, kind, status, total, &f))
    return 1;
  const int32_t pathlen = f.path.n, hostlen = f.node.n, soptlen = f.options.n, roptlen = f.roptions.n;
  const char *path = f.path.p, *host = f.node.p, *sopt = f.options.p, *ropt = f.roptions.p;
  const int32_t attrs = f.libflags;
  // 6. The path, the project directory appended for a PUBLIC domain.
  if (pathlen != 0) {
    int32_t extra = 0;
    if (o->projdirlen > 0) {
      if (attrs & 0x80)
        extra = o->projdirlen;
      else
        xpprintf("%3z-PROJDIR option ignored, domain is not marked PUBLIC");
    }
    l->path = static_cast<char *>(hpdepalloc(static_cast<size_t>(pathlen + extra) + 1));
    if (l->path == nullptr) return HSTRACE(HPDE_RC_NOMEM);
    std::memcpy(l->path, path, static_cast<size_t>(pathlen));
    std::memcpy(l->path + pathlen, o->projdir, static_cast<size_t>(extra));
    l->pathlen = pathlen + extra;
  }
  // 7. Host, option texts, port, check value, domain value, lookup word.
  if (l->host != nullptr) {
    int32_t n = hostlen < 128 ? hostlen : 128;
    std::memcpy(l->host, host, static_cast<size_t>(n));
    l->host[n] = '\0';
  }
  if ((l->sopt = hpdecopyof(sopt, soptlen)) == nullptr || (l->ropt = hpdecopyof(ropt, roptlen)) == nullptr)
    return HSTRACE(HPDE_RC_NOMEM);
  l->soptlen = soptlen;
  l->roptlen = roptlen;
  l->port = f.listenport;
  l->check = f.nonce;
  std::memcpy(l->domvalue, f.owner, 8);
  l->lookup = f.operport;
  // 8. By status.
  if (status <= 0) return 3;
  l->wordA = f.reserved2;
  if (status == 2) return 0;
  l->backup = f.backup;
  l->dynlock = (attrs & 0x40) ? 1 : 0;
  l->domswitch = (attrs & 0x1) ? 1 : 0;
  if (kind == -28) return 0;  // an older name server ends after the attribute flags
  l->hadoopdom = f.hadoop;
  l->wordB = f.kerberos;
  for (int i = 0; i < 6; i++) {
    const int32_t n = f.hadooptext[i].n;
    if (n == 0) continue;
    if ((l->hadoop[i] = hpdecopyof(f.hadooptext[i].p, n)) == nullptr) return HSTRACE(HPDE_RC_NOMEM);
    l->hadooplen[i] = n;
  }
  return 0;
}

hs_rc_t hpdenscon(hpde_anchor_t *anchor, hpde_conopt_t *o, hpde_lookup_t *l) {
  // 1. The connection.
  auto *c = static_cast<hpde_conn_t *>(hpdepalloc(sizeof(hpde_conn_t)));
  if (c == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  if (o->servlen == 0) {
    std::snprintf(o->service, sizeof o->service, "%s", "vornname");
    o->servlen = 9;
  }
  hpdesupconn(c, o->host, o->service, o, anchor != nullptr ? &anchor->intword : nullptr,
              anchor != nullptr ? anchor->owner : nullptr);
  // Every wait on the name server is bounded: one that does not answer ends the lookup.
  c->waitlimit_ms = kNameServerWaitMs;
  // 2 and 3. Socket interface and connect.
  hs_rc_t rc = hpdewsainit(c->owner, &c->ownerslot);
  if (rc != 0) {
    xpmsg(2, 73);
    hpdepfree(c);
    return rc;
  }
  rc = hpdesockopen(c);
  if (rc != 0) {
    xpmsg(2, 84, o->host);
    hpdesockclose(c);
    hpdepfree(c);
    return rc;
  }
  // 4. The lookup.
  rc = hpdenslook(c, o, l);
  int32_t msg = rc == 1 ? 86 : rc == 2 ? 85 : rc == 3 ? 278 : 0;
  if (msg != 0) {
    char line[256];
    int32_t n = xpgmsg(line, 255, 2, msg);
    xpwrite(1, line, n > 0 ? n : 0);
    rc = HSTRACE(HPDE_RC_FAILED);
  }
  // 5. Closed in every case.
  hpdesockclose(c);
  hpdepfree(c);
  return rc;
}
