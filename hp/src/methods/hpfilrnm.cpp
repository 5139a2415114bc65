// Host file methods (YFILRNM, YFILEXS). The server acts with its own file-system rights, so only paths in
// or below the connection's domain directories are used; a rename never replaces an existing file.
#include "hpfilrnm.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "dafile.h"
#include "hphelda.h"
#include "hpmreq.h"
#include "hpsock.h"
#include "hslog.h"

void hpfilrnm(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc != 0) {
    call->status = rc;
    return;
  }
  int32_t l1 = 0, l2 = 0;
  const char *a = body.text(&l1);
  const char *b = body.text(&l2);
  char from[1024], to[1024];
  if (body.bad || a == nullptr || b == nullptr || !hpindomain(gcb, a, l1, from, sizeof from) ||
      !hpindomain(gcb, b, l2, to, sizeof to) ||
      ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
    call->status = HP_RC_FILRNM;
    return;
  }
  if (hs_rc_t rc = hprplybare(gcb, 77, 0); rc != 0) call->status = rc;
}

void hpfilexs(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc != 0) {
    call->status = rc;
    return;
  }
  int32_t l = 0;
  const char *p = body.text(&l);
  char path[1024];
  // A path outside the domains is answered as existing, so the answer tells nothing about it.
  hs_rc_t exists = 1;
  if (p != nullptr && hpindomain(gcb, p, l, path, sizeof path) &&
      dastatf(nullptr, path, 0, nullptr, nullptr) == hs_rc(0x80000225))
    exists = 0;
  if (hs_rc_t rc = hpsndneed(gcb, 20); rc != 0) {
    call->status = rc;
    return;
  }
  hprplyhdr(gcb->sndbuf, 77, 20, 0);
  reinterpret_cast<hp_rplyhdr_t *>(gcb->sndbuf)->status = exists;
  hpsnsend(gcb, gcb->sndbuf, 20);
}
