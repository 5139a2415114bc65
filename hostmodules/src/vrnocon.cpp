// The server console statements of the procedure: SHOWLIBNAME (the librefs of the current user proxy, its
// open tables and its tables on disk with their indexes), VORNCMD (a command on the server node, its exit
// code in SYSRC), VORNLOG (a line in the server log) and REFRESH (the supervisor re-reads its libname or
// parameter file). Texts the server returns go to the log line by line.
#include <cstring>

#include "hpxoprec.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

constexpr int32_t RC_ENGINE = 1012;

using opens_fn = int32_t (*)(void *conn, hpxconopen_t *out, const char *user8, int32_t first);
using table_fn = int32_t (*)(void *conn, hpxconopen_t *out, const char *libref8);
using users_fn = int32_t (*)(void *conn, hpxconopener_t *out, int32_t first, const char *libref8);
using members_fn = int32_t (*)(void *conn, hpxconmember_t *out, int32_t first, const char *libref8);
using sosys_fn = int32_t (*)(void *oper, const char *cmd, int32_t len, const char **text, int32_t *textlen,
                             int32_t *status);
using solog_fn = int32_t (*)(void *oper, const char *text, int32_t len, const char **out, int32_t *outlen);
using slref_fn = int32_t (*)(void *oper, int32_t what, const char **text, int32_t *textlen);

// A returned text into the log, one line per new-line; an empty line as a bare new-line. The text's last
// byte is left out only when it is the zero byte that ends it.
void logtext(const char *text, int32_t len) {
  if (text == nullptr || len <= 0) return;
  if (text[len - 1] == '\0') --len;
  auto *line = static_cast<char *>(mcalloc(mcnctx()->pool, static_cast<size_t>(len) + 1, 0x2004));
  if (line == nullptr) return;
  int32_t from = 0;
  while (from < len) {
    const int64_t nl = mcmemidx(text + from, len - from, '\n');
    const int32_t n = nl >= 0 ? static_cast<int32_t>(nl) : len - from;
    if (n == 0) {
      vrnolog("%s", "\n");
    } else {
      std::memcpy(line, text + from, static_cast<size_t>(n));
      line[n] = '\0';
      vrnolog("%s", line);
    }
    from += n + 1;
  }
  mcfree(mcnctx()->pool, line);
}

// A failing SHOWLIBNAME request: the user proxy's data server has gone, or the status reported.
void showfailed(vrno_state_t *st, int32_t rc) {
  if (st->current != nullptr && st->current == st->userproxy) {
    hstmsg(611, 324, st->acluser, st->proxyport);
  } else {
    vrnorcmsg(rc);
  }
  vrnoraise(st, RC_ENGINE);
}

bool isall(const vrno_opnd_t *o) { return o != nullptr && mckwcmp(o->name, 32, "_ALL_", 5) == 0; }

// One table described by slot `slot` (208 an open table, 209 the table on disk) and printed, then its
// indexes, one following record per call, as many as the table record announced.
template <typename Rec, typename Print>
void describe(vrno_state_t *st, int32_t slot, const char *libref, const char *table, Print print) {
  using desc_fn = int32_t (*)(void *conn, Rec *out, const char *libref8, const char *table32, hpxconfollow_t *next,
                              int32_t first);
  Rec d{};
  int32_t rc = vrnoslot<desc_fn>(st, slot)(st->current, &d, libref, table, nullptr, 1);
  if (rc != 0) {
    showfailed(st, rc);
    return;
  }
  print(&d, libref);
  for (int32_t i = 0; i < d.w[1]; ++i) {
    hpxconfollow_t x{};
    if ((rc = vrnoslot<desc_fn>(st, slot)(st->current, &d, libref, table, &x, 0)) != 0) {
      showfailed(st, rc);
      return;
    }
    vrnoidxprt(&x, libref);
  }
}

void openall(vrno_state_t *st, const char *libref) {
  hpxconopener_t t{};
  for (int32_t first = 1;; first = 0) {
    const int32_t rc = vrnoslot<users_fn>(st, 205)(st->current, &t, first, libref);
    if (rc != 0) {
      showfailed(st, rc);
      return;
    }
    if (t.count <= 0) {
      if (first != 0) hstmsg(611, 222, libref);
      return;
    }
    if (first != 0) {
      vrnooutctl(-2);
      vrnonewpage();
    }
    char access[10];
    vrnoaccess(static_cast<uint32_t>(t.w1), access);
    vrnoprint("Libref(%8b):Dataset name=%32b", libref, t.name);
    vrnoprint("Libref(%8b):Acl Owner=%8b", libref, t.field);
    vrnoprint("Libref(%8b):ACL Defaults(R,W,A,C)=%s", libref, access);
    vrnothreads(libref, static_cast<uint8_t>(t.w2));
    vrnooutctl(0);
    if (t.pos >= t.count) return;
  }
}

void diskall(vrno_state_t *st, const char *libref) {
  hpxconmember_t m{};
  for (int32_t first = 1;; first = 0) {
    const int32_t rc = vrnoslot<members_fn>(st, 210)(st->current, &m, first, libref);
    if (rc != 0) {
      showfailed(st, rc);
      return;
    }
    if (m.hdr.severity != 0 || (first != 0 && m.v1 != 0)) {
      if (first != 0) hstmsg(611, 222, libref);
      return;
    }
    if (m.counter == 0) return;
    if (first != 0) vrnooutctl(-2);
    char access[10];
    vrnoaccess(static_cast<uint32_t>(m.v2), access);
    vrnoprint("Libref(%8b):Dataset name=%32b", libref, m.raw);
    vrnoprint("Libref(%8b):Acl Owner=%8b", libref, m.raw + 32);
    vrnoprint("Libref(%8b):ACL Defaults(R,W,A,C)=%s", libref, access);
    vrnooutctl(0);
  }
}

void showlibname(vrno_state_t *st, const vrno_stmt_t *stmt) {
  if (st->current == nullptr) {
    hstmsg(611, 220);
    return;
  }
  const vrno_opnd_t *name = vrnoopnd(stmt, VRNO_SHOWOP_NAME);
  const vrno_opnd_t *data = vrnoopnd(stmt, VRNO_SHOWOP_DATA), *dump = vrnoopnd(stmt, VRNO_SHOWOP_DUMP);
  char libref[8];
  mcpadcpy(name != nullptr ? name->name : "", name != nullptr ? mcblen(name->name, 32) : 0, libref, 8);
  if (data == nullptr && dump == nullptr) {
    hpxconopen_t r{};
    if (!isall(name)) {
      const int32_t rc = vrnoslot<table_fn>(st, 204)(st->current, &r, libref);
      if (rc != 0)
        showfailed(st, rc);
      else
        vrnolibprt(&r);
      return;
    }
    for (int32_t first = 1;; first = 0) {
      const int32_t rc = vrnoslot<opens_fn>(st, 202)(st->current, &r, st->acluser, first);
      if (rc != 0) {
        showfailed(st, rc);
        return;
      }
      if (vrnolibprt(&r) != 0) return;
    }
  }
  const vrno_opnd_t *what = data != nullptr ? data : dump;
  if (isall(what)) {
    if (data != nullptr)
      openall(st, libref);
    else
      diskall(st, libref);
    return;
  }
  char table[32];
  mcpadcpy(what->name, mcblen(what->name, 32), table, 32);
  if (data != nullptr)
    describe<hpxconopndesc_t>(st, 208, libref, table, vrnotblprt);
  else
    describe<hpxconmemdesc_t>(st, 209, libref, table, vrnodskprt);
}

// The quoted text of VORNCMD and VORNLOG.
void quoted(const vrno_stmt_t *stmt, const char **text, int32_t *len) {
  const vrno_opnd_t *o = vrnoopnd(stmt, 0);
  *text = o != nullptr && o->text != nullptr ? o->text : "";
  *len = o != nullptr && o->text != nullptr ? o->textlen : 0;
}

}  // namespace

int32_t vrnoconstmt(vrno_state_t *st, const vrno_stmt_t *stmt) {
  auto is = [&](const char *kw) { return mckwcmp(stmt->keyword, 8, kw, static_cast<int64_t>(std::strlen(kw))) == 0; };
  if (is("SHOWLIBN")) {
    showlibname(st, stmt);
    return 0;
  }
  const char *out = nullptr;
  int32_t outlen = 0;
  if (is("REFRESH")) {
    const int32_t what = vrnoopt(stmt, VRNO_REF_DOMAINS) != 0 ? 1 : vrnoopt(stmt, VRNO_REF_PARMS) != 0 ? 2 : 0;
    if (what == 0) return 0;
    vrnoslot<slref_fn>(st, 218)(st->oper, what, &out, &outlen);
    logtext(out, outlen);
    return 0;
  }
  const char *text = nullptr;
  int32_t len = 0;
  quoted(stmt, &text, &len);
  if (is("VORNLOG")) {
    const int32_t rc = vrnoslot<solog_fn>(st, 212)(st->oper, text, len, &out, &outlen);
    if (rc != 0) {
      vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
    } else {
      logtext(out, outlen);
    }
    return 0;
  }
  int32_t status = 0;
  const int32_t rc = vrnoslot<sosys_fn>(st, 211)(st->oper, text, len, &out, &outlen, &status);
  if (rc != 0) {
    status = 0;
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
  } else {
    logtext(out, outlen);
  }
  vrnosetmacnum("SYSRC", 5, static_cast<double>(status));
  return 0;
}
