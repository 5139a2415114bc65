// The SQL pass-through driver's vector and entries over a pass-through object: its connection context
// (an internal libref assigned on the connection text's options, the server's SQL connection id), the
// set-up statements of an implicit object's librefs, the statements and the disconnect.
#include "hpxptvec.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "hpdesql.h"
#include "hpxassign.h"
#include "hpxconn.h"
#include "hpxdesc.h"
#include "hpxeng.h"
#include "hpxhelda.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxlogin.h"
#include "hpxopts.h"
#include "hpxptconn.h"
#include "hpxsock.h"
#include "hpxvec.h"
#include "hsbodyrd.h"
#include "hsstr.h"
#include "hstserv.h"
#include "ixnoop.h"
#include "zbtext.h"
#include "mcmacvar.h"
#include "mcnctx.h"

namespace {

// Grows before each try and is not wound back, so a number given up by a closed connection does
// not come round again.
int32_t g_internal = 0;  // the number of the last internal libref

// The host's libref list: (39, 97) assigns an internal libref through this engine and enters it in the
// host's registry; (39, 98) takes a libref out of it.
using libassign_fn = int32_t (*)(const hpxlibctx_t *ctx, hpxdesc_t *desc, hpxlibrec_t *rec, hpxconopt_t *options);
using libclear_fn = int32_t (*)(void *lookup, const char *libref8);

// Tests the whole chain from context to entry, so a caller can ask for an optional host entry
// before calling through it. A negative v or s is not caught; the callers pass constants.
bool slotthere(int32_t v, int32_t s) {
  mcnctx_t *c = mcnctx();
  return c != nullptr && v < c->nvectors && c->vectors[v] != nullptr && c->vectors[v][s] != nullptr;
}

// hpxptconn allocates the text's length plus this plus one for the NUL, and hands that total to
// hpxptconntext as the limit for rebuilding the text in place.
constexpr int32_t kSpare = 785;  // room of the connection text's copy for what the connect appends

void logline(const char *text) { hstmsgargs(1, text, static_cast<int32_t>(std::strlen(text)) + 1); }
void passerror() { logline("VORN Sql Passthru Error"); }

// Every exit reports its code to the host as the last return code with its message text.
hs_rc_t report(hpx_ptobj_t *obj, hs_rc_t rc) {
  // A null object has nowhere to keep the code, so it is just passed through; entries may
  // therefore report before they have checked the object.
  if (obj == nullptr) return rc;
  // Written as a signed 32-bit decimal: HPX_RC_BROKEN, 0x801, becomes "2049". The message text is
  // emptied, so a message from an earlier call does not linger beside a new code.
  std::snprintf(obj->code, sizeof obj->code, "%ld", static_cast<long>(static_cast<int32_t>(rc)));
  obj->codelen = static_cast<int32_t>(std::strlen(obj->code));
  obj->msglen = 0;
  obj->msg[0] = '\0';
  return rc;
}

// One block holds the record and, behind it, count 8-byte libref pointers reached through libs().
// Just the tag and the count are set here; hpxptopen tests context straight afterwards, so the
// code relies on mcnalloc giving zeroed memory.
hpxptlibs_t *newlibs(int32_t count) {
  auto *l = static_cast<hpxptlibs_t *>(mcnalloc(sizeof(hpxptlibs_t) + 8 * static_cast<size_t>(count)));
  if (l == nullptr) return nullptr;
  std::memcpy(l->tag, "SIMP", 4);
  l->count = count;
  return l;
}

// Null means that no context exists yet. A context that does exist may still lack its lib, because
// hpxptopen creates it before hpxptconn fills it, so callers that need a live connection test more
// than this.
hpxptctx_t *ctxof(const hpx_ptobj_t *obj) {
  return obj != nullptr && obj->libs != nullptr ? static_cast<hpxptctx_t *>(obj->libs->context) : nullptr;
}

// Frees the connection context: the internal libref cleared, the options wiped and freed.
void freectx(hpx_ptobj_t *obj) {
  hpxptctx_t *c = ctxof(obj);
  if (c == nullptr) return;
  if (c->librec != nullptr) {
    // Needs the descriptor and the record, so it comes before the record is freed. Its status is
    // dropped because the teardown goes on regardless.
    if (c->librec->lib != nullptr) (void)hpxhelda(c->desc, c->librec, obj->libctx);
    const auto *lc = static_cast<const hpxlibctx_t *>(obj->libctx);
    // Only a libref that was assigned through the host is taken out of the host's registry. The
    // name is read from the record, which must still exist at this point.
    if (c->inhost != 0 && lc != nullptr && slotthere(39, 98))
      (void)hstcall<libclear_fn>(39, 98)(lc->lookup, c->librec->libref);
    mcnfree(c->librec);
  }
  if (c->options != nullptr) hpxlibfree(c->options);
  mcnfree(c);
  // Lets freectx run twice without harm and makes the next hpxptopen build a fresh context.
  obj->libs->context = nullptr;
}

void freelibs(hpx_ptobj_t *obj) {
  if (obj->libs == nullptr) return;
  // The context hangs off the libs record, so it has to go before the record does.
  freectx(obj);
  if (obj->libs->text != nullptr) {
    hpxwipe(obj->libs->text, static_cast<size_t>(obj->libs->textlen));
    mcnfree(obj->libs->text);
    if (obj->text == obj->libs->text) {
      // The object's text is dropped when it was the record's own copy, as hpxptlibs sets it; a
      // connection text the host supplied stays in place.
      obj->text = nullptr;
      obj->textlen = 0;
    }
  }
  mcnfree(obj->libs);
  obj->libs = nullptr;
}

// True only for a value with something in it: trailing blanks are cut, so "AB  " gives "AB", and
// an all-blank value counts as not set. The lookup gets cap - 1 bytes to leave room for the NUL.
bool macvar(const char *name8, char *buf, int32_t cap) {
  int32_t n = 0;
  if (mcgetmacvar(name8, buf, cap - 1, &n) != 0) return false;
  while (n > 0 && buf[n - 1] == ' ') --n;
  buf[n] = '\0';
  return n > 0;
}

// Step 1 of a statement on an object not yet connected: refused, or connected and marked implicit.
hs_rc_t ensure(hpx_ptobj_t *obj, const char *text, int32_t n, bool viewtest) {
  hpxptctx_t *c = ctxof(obj);
  if (c != nullptr && c->lib != nullptr) return 0;
  // Only hpxptimpl asks for the view test; hpxptexec passes false and goes on to connect.
  if (viewtest && hpxptisview(text, n)) return HPX_RC_FAILED;
  // A single libref without a connection string leaves hpxptlibs with no text to connect on, so
  // the statement is refused before hpxptopen logs an error.
  if (obj->libs != nullptr && obj->libs->count == 1 && (obj->text == nullptr || obj->textlen <= 0))
    return HPX_RC_FAILED;
  hs_rc_t rc = hpxptopen(obj);
  if (rc != 0) return rc;
  // libs cannot be null here, since hpxptopen creates the record when there is none.
  obj->libs->implicit = 1;
  return 0;
}

}  // namespace

// Slots 1 to 13 and slot 24 are not written and keep what the caller had in them.
hs_rc_t hpxptvec(hpx_ptvec_t *v, ...) {
  if (v == nullptr) return HPX_RC_FAILED;
  // The cast drops the signature, so whoever calls through a slot must use the entry's exact
  // parameter list; a changed entry still compiles here.
  auto fn = [](auto f) { return reinterpret_cast<void *>(f); };
  v->slot[0] = fn(hpxptopen);
  v->slot[14] = fn(hpxptclose);
  v->slot[15] = fn(ixnoop);
  v->slot[16] = fn(hpxptimpl);
  v->slot[17] = fn(hpxptdesc);
  v->slot[18] = fn(hpxptfetch);
  v->slot[19] = fn(hpxptfree);
  v->slot[20] = fn(hpxptexec);
  v->slot[21] = fn(ixnoop);
  v->slot[22] = fn(ixnoop);
  v->slot[23] = fn(hpxpthelp);
  v->slot[25] = fn(hpxptlibs);
  v->flags |= HPX_PTV_DRIVER;
  return 0;
}

// The context must already exist. On failure it may be left partly filled, with options or a
// libref record in it; hpxptopen then releases it through freectx, so this function frees just its
// own text copy.
hs_rc_t hpxptconn(hpx_ptobj_t *obj, const char *text, int32_t n) {
  hpxptctx_t *c = ctxof(obj);
  if (c == nullptr || text == nullptr || n <= 0) return report(obj, HPX_RC_FAILED);
  // 1. The text's copy and its options.
  const int32_t cap = n + kSpare + 1;
  auto *buf = static_cast<char *>(mcnalloc(static_cast<size_t>(cap)));
  if (buf == nullptr) return report(obj, HPX_RC_NOMEM);
  std::memcpy(buf, text, static_cast<size_t>(n));
  buf[n] = '\0';
  auto done = [&](hs_rc_t rc) {
    // The whole capacity is wiped, not just the first n bytes, because the connect text is later
    // built in the same buffer and may be longer.
    hpxwipe(buf, static_cast<size_t>(cap));
    mcnfree(buf);
    return report(obj, rc);
  };
  c->desc = hpxenglookup(HPX_ENGNAME, nullptr);
  if (c->desc == nullptr) return done(HPX_RC_NOMEM);
  c->options = hpxoptparsetext(buf, n, c->desc, nullptr);
  if (c->options == nullptr) return done(HPX_RC_FAILED);
  // 2. An internal libref the host does not have.
  const auto *lc = static_cast<const hpxlibctx_t *>(obj->libctx);
  char name[16];
  do {
    // The number is padded on the right to four places, so 7 gives "VORN7   ", the eight
    // characters a libref field holds. A name already known to the host is skipped; without a
    // libref context the first one is taken untested.
    std::snprintf(name, sizeof name, "VORN%-4d", ++g_internal);
  } while (lc != nullptr && hpxlibref(c->desc, name, lc->lookup) != nullptr);
  // 3. Its assignment on the options: name-server lookup, login, version exchange.
  c->librec = static_cast<hpxlibrec_t *>(mcnalloc(sizeof(hpxlibrec_t)));
  if (c->librec == nullptr) return done(HPX_RC_NOMEM);
  std::memcpy(c->librec->libref, name, 8);
  // Through the host when it keeps a registry of its librefs, so the libref is the host's while the
  // connection lasts; else by the engine's assignment alone.
  hs_rc_t rc = 0;
  if (lc != nullptr && slotthere(39, 97)) {
    rc = hstcall<libassign_fn>(39, 97)(lc, c->desc, c->librec, c->options);
    // Set on success alone, because freectx reads it to decide whether the host's registry has an
    // entry to remove.
    if (rc == 0) c->inhost = 1;
  } else {
    int32_t hostflags = 0;
    unsigned char attr[96] = {};
    void *a = attr;
    rc = hpxassign(c->desc, c->librec, obj->libctx, nullptr, nullptr, c->options, &hostflags, &a);
  }
  // A plain 1 is not a status the host knows, so it becomes HPX_RC_FAILED; other codes pass
  // unchanged.
  if (rc != 0) return done(rc == 1 ? HPX_RC_FAILED : rc);
  c->lib = c->librec->lib;
  // An assignment can succeed and still lack a server connection. The steps below read conn
  // directly, and hpxptfree later reads the reply from sock.
  if (c->lib == nullptr || c->lib->conn == nullptr || c->lib->sock == nullptr) return done(HPX_RC_PTNOCONN);
  const auto dl = static_cast<int32_t>(zlentrim(c->lib->domain, 32));
  hstmsg(611, 281, dl, c->lib->domain);
  // 4 to 6. The connect text.
  if ((rc = hpxptconntext(buf, cap, c->options, c->lib->conn->platform, c->lib->locale, c->lib->encoding,
                          c->lib->dynlock)) != 0)
    return done(rc);
  // 7, 8. The SQL connect.
  return done(hpxptconnect(c, buf, c->options));
}

hs_rc_t hpxptopen(hpx_ptobj_t *obj) {
  if (obj == nullptr) return HPX_RC_FAILED;
  // 1. The connection context.
  if (obj->libs == nullptr && (obj->libs = newlibs(0)) == nullptr) return report(obj, HPX_RC_NOMEM);
  if (obj->libs->context == nullptr) {
    obj->libs->context = mcnalloc(sizeof(hpxptctx_t));
    if (obj->libs->context == nullptr) return report(obj, HPX_RC_NOMEM);
  }
  // 2, 3. The connection.
  if (obj->text == nullptr || obj->textlen <= 0) {
    passerror();
    return report(obj, HPX_RC_FAILED);
  }
  hs_rc_t rc = hpxptconn(obj, obj->text, obj->textlen);
  if (rc != 0) {
    // The libs record and the text survive a failed connect, so a later statement can try again
    // from the start.
    freectx(obj);
    return report(obj, rc);
  }
  hpxptctx_t *c = ctxof(obj);
  hpxptlibs_t *L = obj->libs;
  // 4. An implicit object's librefs on the server's session, each with its options; what may be printed
  // shows the passwords as XXX.
  for (int32_t i = 0; i < L->count; ++i) {
    // An explicit connection has a count of 0 and skips this loop.
    const hpxlib_t *lib = L->libs()[i];
    char stmt[1200], shown[1200];
    const int32_t sn = hpxptlibref(stmt, sizeof stmt, lib, HPX_PT_LRFULL, false, &rc);
    const int32_t mn = sn < 0 ? -1 : hpxptlibref(shown, sizeof shown, lib, HPX_PT_LRFULL, true, &rc);
    if (sn < 0 || mn < 0) {
      // The printable form may have failed after the real statement was built with its passwords,
      // so the statement is wiped on this path too.
      hpxwipe(stmt, sizeof stmt);
      return report(obj, rc);
    }
    rc = hpxptexe(c, L, stmt, sn, shown, mn);
    hpxwipe(stmt, sizeof stmt);
    // A failed set-up statement ends the call but leaves the context in place; hpxptclose is what
    // takes it down.
    if (rc != 0) return report(obj, rc);
  }
  if (L->count > 0) {
    char v[256];
    if (macvar("VORNSQLR", v, sizeof v)) {
      char reset[300];
      // The value has at most 255 characters and the prefix 6, so 300 bytes hold the result uncut
      // and k is its true length.
      const int k = std::snprintf(reset, sizeof reset, "RESET %s", v);
      logline(reset);
      return report(obj, hpxptexe(c, L, reset, k, reset, k));
    }
  }
  return report(obj, 0);
}

hs_rc_t hpxptclose(hpx_ptobj_t *obj) {
  hpxptctx_t *c = ctxof(obj);
  if (c != nullptr && c->lib != nullptr && c->broken == 0 && c->sqlid != 0) {
    const hs_rc_t rc = hpxptdisc(c);
    // A refused disconnect on a working connection keeps the object whole, so the host can close
    // again. If the connection broke during the exchange, nothing is left to end on the server and
    // the memory is freed.
    if (rc != 0 && c->broken == 0) return report(obj, rc);
  }
  if (obj != nullptr) freelibs(obj);
  return report(obj, 0);
}

hs_rc_t hpxptimpl(hpx_ptobj_t *obj, const char *text, int32_t n, hpxptres_t **stmt, int32_t *count) {
  // Cleared before anything can fail, so an error does not leave the host with a stale statement
  // pointer.
  if (stmt != nullptr) *stmt = nullptr;
  if (obj == nullptr) return HPX_RC_FAILED;
  hs_rc_t rc = ensure(obj, text, n, true);
  if (rc != 0) return report(obj, rc);
  auto *r = static_cast<hpxptres_t *>(mcnalloc(sizeof(hpxptres_t)));
  if (r == nullptr) return report(obj, HPX_RC_NOMEM);
  // The back pointer is how describe, fetch and free find the connection from the statement alone,
  // so the object must outlive its statements.
  r->obj = obj;
  hpxptctx_t *c = ctxof(obj);
  const uint32_t odbc = c->options != nullptr ? (c->options->optword & HPX_O_ODBC) : 0;
  rc = hpxptprep(c, obj->libs, text, n, odbc != 0 ? 1 : 0, &r->id, &r->count);
  if (rc != 0) {
    mcnfree(r);
    return report(obj, rc);
  }
  if (stmt != nullptr) *stmt = r;
  else mcnfree(r);
  if (count != nullptr) *count = r->count;
  return report(obj, 0);
}

hs_rc_t hpxptexec(hpx_ptobj_t *obj, const char *text, int32_t n) {
  if (obj == nullptr) return HPX_RC_FAILED;
  hs_rc_t rc = ensure(obj, text, n, false);
  if (rc != 0) return report(obj, rc);
  // The statement is passed twice because hpxptexe takes a text to send and a text to show; here
  // they are the same.
  return report(obj, hpxptexe(ctxof(obj), obj->libs, text, n, text, n));
}

hs_rc_t hpxptdesc(hpxptres_t *stmt, void *columns) {
  // An id of 0 means the server holds no statement, so there is nothing to describe and that is no
  // error.
  if (stmt == nullptr || stmt->id == 0) return 0;
  hpxptctx_t *c = ctxof(stmt->obj);
  if (c == nullptr || c->broken != 0) {
    hpxlogmsg(79);
    return report(stmt->obj, HPX_RC_FAILED);
  }
  auto *cols = static_cast<hpde_sqlcol_t *>(columns);
  const hs_rc_t rc = hpxptdescribe(c, stmt->id, stmt->count, cols);
  // The host's column area is remembered, not copied: later fetches use it, so it must stay valid
  // until the statement is freed.
  if (rc == 0) stmt->cols = cols;
  return report(stmt->obj, rc);
}

hs_rc_t hpxptfetch(hpxptres_t *stmt) {
  if (stmt == nullptr) return HPX_RC_FAILED;
  hpxptctx_t *c = ctxof(stmt->obj);
  if (c == nullptr || c->broken != 0) {
    hpxlogmsg(79);
    return report(stmt->obj, HPX_RC_FAILED);
  }
  // The fetch state is made on the first call and kept for the following ones. If no describe
  // succeeded before, the count is 0 and no columns are passed.
  if (stmt->fet == nullptr) {
    const hs_rc_t rc = hpxptfetstart(c, stmt->id, stmt->cols != nullptr ? stmt->count : 0, stmt->cols, &stmt->fet);
    if (rc != 0) return report(stmt->obj, rc);
  }
  return report(stmt->obj, hpxptfetrow(stmt->fet, stmt->cols != nullptr ? stmt->count : 0, stmt->cols));
}

hs_rc_t hpxptfree(hpxptres_t *stmt) {
  if (stmt == nullptr) return 0;
  // Object and id are taken out first, since the record is freed before the server is told.
  hpx_ptobj_t *obj = stmt->obj;
  const int32_t id = stmt->id;
  // The statement's data path and buffers go first, whatever the server answers.
  hpxptfetfree(stmt->fet);
  mcnfree(stmt);
  if (id == 0) return 0;
  hpxptctx_t *c = ctxof(obj);
  if (c == nullptr) return report(obj, HPX_RC_FAILED);
  unsigned char *p = hpxptframe(c, 4);
  if (p == nullptr) {
    hpxlogmsg(79);
    return report(obj, HPX_RC_FAILED);
  }
  const auto u = static_cast<uint32_t>(id);
  // The id goes out with its high byte first: 258 is sent as 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (24 - 8 * i));
  hpxptreply_t r{};
  hs_rc_t rc = hpxptxchg(c, 75, 4, false, &r);
  if (rc != 0) return report(obj, rc);
  hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(c->lib->sock->outbuf), r.bodylen};
  int32_t m = 0;
  const char *t = b.text(&m);
  const int32_t level = c->lib->conn != nullptr ? c->lib->conn->level : 0;
  // If the reply's text could not be read, its length is given as 0, so t is not read as a
  // message.
  if ((rc = hpxptanswer(level, r.kind, r.status, r.severity, t, b.ok ? m : 0)) != 0) return report(obj, rc);
  if (b.ok) hpxptlines(t, m);
  // Bit 2 of the severity fails the call even though the answer itself was accepted: 3 fails, 1
  // does not.
  if ((r.severity & 2) != 0) {
    passerror();
    return report(obj, HPX_RC_FAILED);
  }
  return report(obj, 0);
}

hs_rc_t hpxptlibs(hpx_ptobj_t *obj, hpxlibrec_t **list, int32_t count) {
  if (obj == nullptr || (obj->flags & HPX_PTO_CLOSED) != 0) return report(obj, HPX_RC_FAILED);
  if (hpxenglookup(HPX_ENGNAME, nullptr) == nullptr) return report(obj, HPX_RC_NOMEM);
  if (count < 0 || (count > 0 && list == nullptr)) return report(obj, HPX_RC_FAILED);
  // The new record is built aside and replaces the old one at the very end, so a failure on the
  // way leaves the object's present librefs and text as they were.
  hpxptlibs_t *L = newlibs(count);
  if (L == nullptr) return report(obj, HPX_RC_NOMEM);
  const hpxlib_t *best = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    hpxlib_t *lib = list[i] != nullptr ? list[i]->lib : nullptr;
    // The tag is checked before other fields are used, because the host's list may hold librefs of
    // other engines.
    if (lib == nullptr || std::memcmp(lib->tag, "HPDL", 4) != 0) {
      mcnfree(L);
      return report(obj, HPX_RC_PTNOTOURS);
    }
    L->libs()[i] = lib;
    // The comparison is strict, so on equal levels the earlier libref wins: with levels 5, 7, 7
    // the second one is used.
    if (lib->connstr != nullptr && (best == nullptr || lib->level > best->level)) best = lib;
  }
  // The connection text: the connection string of the libref on the highest protocol level, with a single
  // libref's TEMPDIR quoted with the quote character it lacks.
  if (best != nullptr) {
    // The first call only measures. A positive length means a second call writes the text, 0 falls
    // back to the connection string, and a negative length ends in HPX_RC_NOQUOTE.
    const int32_t ho = hpxpthandover(best, nullptr, 0);
    const size_t n = ho > 0 ? static_cast<size_t>(ho) : std::strlen(best->connstr);
    const int32_t td = count == 1 && best->tempdir != nullptr ? best->tempdirlen : 0;
    const char q = td > 0 ? hsquotefor(best->tempdir, td) : '\'';
    if (q == 0 || ho < 0) {
      mcnfree(L);
      return report(obj, HPX_RC_NOQUOTE);
    }
    // The extra 16 bytes cover " TEMPDIR=" (9), two quotes and the NUL, 12 in all. For n = 40 and
    // td = 4 the room is 60 and the finished text takes 55 characters.
    const size_t cap = n + static_cast<size_t>(td) + 16;
    L->text = static_cast<char *>(mcnalloc(cap));
    if (L->text == nullptr) {
      mcnfree(L);
      return report(obj, HPX_RC_NOMEM);
    }
    if (ho > 0)
      (void)hpxpthandover(best, L->text, cap);
    else
      std::memcpy(L->text, best->connstr, n);
    int32_t len = static_cast<int32_t>(n);
    if (td > 0)
      len += std::snprintf(L->text + n, cap - n, " TEMPDIR=%c%.*s%c", q, static_cast<int>(td), best->tempdir, q);
    L->textlen = len;
  }
  // The statement kinds the host asks about.
  if ((obj->flags & HPX_PTO_CHECK) != 0) {
    char v[16] = {};
    int32_t vn = 0;
    const bool direct = hstsysopt("DBIDIRECTEXEC", v, sizeof v - 1, &vn) == 0 && vn > 0 &&
                        (hsstrnicmp(v, "DBIDIRECTEXEC", 13) == 0 || hsstrnicmp(v, "YES", 3) == 0 || v[0] == '1');
    // The mask spans the kinds 0x10 to 0x100. They pass only when the system option allows direct
    // execution; a failed option lookup counts as not allowed.
    if (!direct && (obj->kind & 0x1F0u) != 0) {
      if (L->text != nullptr) {
        hpxwipe(L->text, static_cast<size_t>(L->textlen));
        mcnfree(L->text);
      }
      mcnfree(L);
      return report(obj, HPX_RC_PTKIND);
    }
  }
  if (obj->libs != nullptr) freelibs(obj);
  obj->libs = L;
  // The object borrows the record's text and does not own it; freelibs frees it once and clears
  // this pointer.
  obj->text = L->text;
  obj->textlen = L->textlen;
  return report(obj, 0);
}

int32_t hpxptliteral(int32_t code, double value, char *out, size_t cap) {
  static const char months[12][4] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // Days since 1 January 1960 as a civil date (the proleptic Gregorian calendar), years 1582 to 20000
  // as the server reads them.
  auto civil = [](int64_t days, int64_t *y, int32_t *m, int32_t *d) {
    // Counting from March puts the leap day at the end of the year. Day 0 gives 715815: era 4, day
    // 131427 of the era, year 359 of it, day 306, month index 10, so 1 January of 359 + 1600 + 1 =
    // 1960.
    const int64_t z = days + 715815;  // days since 1 March of year 0
    // Rounds down for negative day counts as well, where plain division would round towards zero.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
  };
  // A missing value that is not a number differs from itself and is caught by the first test. The
  // limits keep the later casts to 64-bit integers in range.
  if (!(value == value) || value > 1e15 || value < -1e15) return -1;
  int k = -1;
  if (code == 2 || code == 4) {
    // Rounding down keeps times before 1960 on the right day: the datetime -1 gives day -1 and
    // second 86399, so '31DEC1959:23:59:59'dt.
    const double whole = std::floor(code == 2 ? value : value / 86400);
    int64_t y = 0;
    int32_t m = 0, d = 0;
    civil(static_cast<int64_t>(whole), &y, &m, &d);
    if (y < 1582 || y > 20000) return -1;
    if (code == 2) {
      k = std::snprintf(out, cap, "'%02d%s%lld'd", d, months[m - 1], static_cast<long long>(y));
    } else {
      const auto s = static_cast<int64_t>(std::floor(value - whole * 86400));
      k = std::snprintf(out, cap, "'%02d%s%lld:%02d:%02d:%02d'dt", d, months[m - 1], static_cast<long long>(y),
                        static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    }
  } else if (code == 3) {
    // Hours have two digits, so the largest second is 359999, '99:59:59't; 3661 gives '01:01:01't.
    if (value < 0 || value >= 100 * 3600) return -1;
    const auto s = static_cast<int64_t>(std::floor(value));
    k = std::snprintf(out, cap, "'%02d:%02d:%02d't", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                      static_cast<int>(s % 60));
  }
  // A literal cut short by the buffer is a failure too, as is a code other than 2, 3 or 4, which
  // leaves k at -1.
  return k < 0 || static_cast<size_t>(k) >= cap ? -1 : k;
}

int32_t hpxpthelp(hpx_ptobj_t *obj, int32_t code, void *buffer) {
  if (code == 11) {
    hpxptctx_t *c = ctxof(obj);
    // Without an SQL connection there is nothing to end, and the request succeeds.
    if (c == nullptr || c->lib == nullptr || c->sqlid == 0) return 0;
    return report(obj, hpxptdisc(c));
  }
  auto *b = static_cast<hpx_pthelp_t *>(buffer);
  switch (code) {
    case 1: case 6: case 7: case 12: {
      // The limit of 64 leaves room for the NUL in the 72-byte field.
      if (b == nullptr || b->namelen < 0 || b->namelen > 64 || (b->namelen > 0 && b->name == nullptr))
        return HPX_RC_FAILED;
      if (b->namelen > 0) std::memcpy(b->field, b->name, static_cast<size_t>(b->namelen));
      b->field[b->namelen] = '\0';
      b->fieldlen = b->namelen;
      // A name of 32 characters gives width 32, one of 33 gives 64. Code 6 leaves the width as the
      // caller had it.
      if (code != 6) b->width = b->namelen > 32 ? 64 : 32;
      return 0;
    }
    case 2: case 3: case 4: {
      if (b == nullptr) return HPX_RC_FAILED;
      const int32_t n = hpxptliteral(code, b->value, b->field, sizeof b->field);
      if (n < 0) {
        // The field is emptied so that a caller who ignores the status does not pick up an earlier
        // or half-written literal.
        b->field[0] = '\0';
        b->fieldlen = 0;
        return HPX_RC_FAILED;
      }
      b->fieldlen = n;
      return 0;
    }
    case 10:
      return b != nullptr ? 0 : HPX_RC_FAILED;
    default:
      // Differs from HPX_RC_FAILED so that the host can tell an unknown request from one that
      // failed.
      return -1;
  }
}
