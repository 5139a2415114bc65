// SQL pass-through requests. Connect parses the connect string as library options, assigns an engine
// library named "+%7d" from a counter that only grows, and opens the server's SQL connection with an
// enciphered body; prepare, describe, fetch, free statement, execute and disconnect travel on the library's
// request connection. Fetched rows arrive on a data connection in blocks, raw or run-length coded, whose
// length word is checked against the block buffer before anything is read; row transcoders turn them into
// the host's layout where the server's differs.
#include "hpdesql.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btree.h"
#include "hpdeassign.h"
#include "hpdemem.h"
#include "hpdereq.h"
#include "hpdesqlblk.h"
#include "hpdesqlcol.h"
#include "hsenc64.h"
#include "hslog.h"
#include "hsstr.h"
#include "hsutil.h"
#include "optlex.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr int32_t kWorkExtra = 329;  // room of the connect string's work buffer for what connect appends

// The connection's status texts from a status: its message text and its decimal form.
void settexts(sqp_conn_t *c, hs_rc_t s) {
  hpde_sqlstate_t *st = c->state;
  if (st == nullptr) return;
  int32_t n = 0;
  if (s != 0) {
    n = xprctext(st->msg, s, 1024);
    n = std::clamp(n, 0, 1024);
    n = zlentrim(st->msg, n);
  }
  st->msg[n] = '\0';
  st->msglen = n;
  std::snprintf(st->code, sizeof st->code, "%ld", static_cast<long>(static_cast<int32_t>(s)));
  st->codelen = static_cast<int32_t>(std::strlen(st->code));
  c->code = st->code;
  c->codelen = st->codelen;
  c->msg = st->msg;
  c->msglen = st->msglen;
}

// The server's SQL error text into the message area (at most 1024 bytes).
void copytext(sqp_conn_t *c, const char *text, int32_t n) {
  hpde_sqlstate_t *st = c->state;
  if (n > 0 && text[n - 1] == '\0') n--;  // the server counts the text's NUL
  n = std::clamp(n, 0, 1024);
  if (n > 0) std::memcpy(st->msg, text, static_cast<size_t>(n));
  st->msg[n] = '\0';
  st->msglen = n;
  c->msg = st->msg;
  c->msglen = n;
}

// Prints a server message whose length counts its final NUL: one line per newline-separated piece, an
// empty piece as a skipped line; the final byte is never printed.
void printmsg(const char *text, int32_t m) {
  if (m <= 1) return;
  const int32_t n = m - 1;
  std::string line;
  for (int32_t i = 0; i <= n; i++) {
    if (i < n && text[i] != '\n') {
      line.push_back(text[i]);
      continue;
    }
    if (!line.empty()) {
      xpprintf("%s", line.c_str());
    } else if (i < n) {
      xpdest(-1);
      xpskip(1);
      xpdest(0);
    }
    line.clear();
  }
}

// Keeps a reply's message and status for the SQL call interface (caller bit HPDE_SQ_KEEPMSG): the text
// followed by a NUL, whose length counts the NUL, in a buffer reused while it is large enough; the status as
// "%ld" text. The server's own length counts its NUL already.
void keepmsg(sqp_conn_t *c, const char *text, int32_t m, int32_t status) {
  if ((c->flags & HPDE_SQ_KEEPMSG) == 0) return;
  int32_t n = std::max(m, 0);
  if (n > 0 && text[n - 1] == '\0') n--;
  if (c->srvbuf == nullptr || c->srvcap < n + 1) {
    auto *b = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (b == nullptr) return;
    std::free(c->srvbuf);
    c->srvbuf = b;
    c->srvcap = n + 1;
  }
  if (n > 0) std::memcpy(c->srvbuf, text, static_cast<size_t>(n));
  c->srvbuf[n] = '\0';
  c->srvmsg = c->srvbuf;
  c->srvmsglen = n + 1;
  std::snprintf(c->srvcode, sizeof c->srvcode, "%ld", static_cast<long>(status));
  c->code = c->srvcode;
  c->codelen = static_cast<int32_t>(std::strlen(c->srvcode));
}

// The print sink of a connection that keeps its messages: every line is dropped.
void discard(void *, int, const char *, int32_t) {}

// A bounded reader of a reply body.
struct Rd {
  const char *p;
  int64_t left;
  bool ok = true;
  int32_t i32() {
    if (left < 4) {
      ok = false;
      return 0;
    }
    int32_t v = hpdeget32(p);
    p += 4;
    left -= 4;
    return v;
  }
  int16_t i16() {
    if (left < 2) {
      ok = false;
      return 0;
    }
    auto v = static_cast<int16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
    p += 2;
    left -= 2;
    return v;
  }
  const char *bytes(int64_t n) {
    if (n < 0 || left < n) {
      ok = false;
      return p;
    }
    const char *r = p;
    p += n;
    left -= n;
    return r;
  }
};

const char *platformof(const hpde_lib_t *lib) {
  return lib->server != nullptr ? lib->server->platform : "        ";
}

// Sends the frame whose body is at sendbuf + 12 and reads the reply. A transport failure breaks the
// connection (the body's with message (2,75)).
hs_rc_t xchg(hpde_lib_t *lib, int32_t method, int64_t bodylen, hpde_rply_t *reply) {
  int32_t bodyfail = 0;
  hs_rc_t rc = hpdereqxchg(lib->conn, platformof(lib), method, bodylen, reply, &bodyfail);
  if (rc != 0 && bodyfail) xpmsg(2, 75);
  return rc;
}

bool isstatus(const hpde_rply_t &r) { return (r.severity & 2) != 0 && r.kind == 16; }

// A reply body too short for its own fields.
hs_rc_t shortbody() {
  xpmsg(2, 75);
  return HSTRACE(HPDE_RC_FAILED);
}

// The SQL error of a reply: the text copied (bits 0x08 or 0x20), then 0x80010005, with the status texts
// set from it unless bit 0x08 keeps the copy.
hs_rc_t sqlerror(sqp_conn_t *c, const char *text, int32_t n) {
  if (c->flags & (HPDE_SQ_KEEPTEXT | HPDE_SQ_COPYTEXT)) copytext(c, text, n);
  if ((c->flags & HPDE_SQ_KEEPTEXT) == 0) settexts(c, HPDE_RC_FAILED);
  // A statement the server refused is the caller's to report, with the server's text: no trace line.
  return HPDE_RC_FAILED;
}

// Starts a request on the connection's library: the broken check and the frame's room.
hs_rc_t begin(sqp_conn_t *c, int64_t bodylen, hpde_lib_t **lib) {
  hpde_sqlstate_t *st = c != nullptr ? c->state : nullptr;
  if (st == nullptr || st->lib == nullptr) return HSTRACE(HPDE_RC_FAILED);
  *lib = st->lib;
  return hpdereqbegin(st->lib->conn, bodylen);
}

unsigned char *body(hpde_lib_t *lib) { return reinterpret_cast<unsigned char *>(lib->conn->sendbuf) + 12; }

// The 16-byte frame of one id.
hs_rc_t idrequest(hpde_lib_t *lib, int32_t method, int32_t id, hpde_rply_t *reply) {
  hpdeput32(body(lib), id);
  return xchg(lib, method, 4, reply);
}

void freeconn(hpde_conn_t *c) {
  if (c == nullptr) return;
  hpdesockclose(c);
  hpdepfree(c->service);
  hpdepfree(c);
}

void freefetch(const sqp_conn_t *c, hpde_sqlxfer_t *f) {
  if (f == nullptr) return;
  freeconn(f->dconn);
  hpdepfree(f->block);
  hpdepfree(f->xbuf);
  const hpde_sqlconv_t *cv = c != nullptr && c->module != nullptr ? c->module->conv : nullptr;
  if (cv != nullptr) {
    if (f->cv1 != nullptr) cv->release(f->cv1);
    if (f->cv2 != nullptr) cv->release(f->cv2);
  }
  dtfree(f->xl1);
  dtfree(f->xl2);
  hpdepfree(f);
}

// Appends a text; false when it would not fit.
bool append(char *work, int32_t cap, const char *text, size_t n) {
  const size_t have = std::strlen(work);
  if (have + n + 1 > static_cast<size_t>(cap)) return false;
  std::memcpy(work + have, text, n);
  work[have + n] = '\0';
  return true;
}

// One token of the connect string: where its text starts, where the scan after it goes on, its kind and
// its upper-cased text.
struct Tok {
  int32_t start, end, kind;
  std::string text;
};

bool iseq(const Tok &t) { return t.kind == OPTLEX_PUNCT && t.text == "="; }

// The counted texts of the request bodies.
void counted(unsigned char *&p, const char *text, size_t n) {
  p = hpdeput32(p, static_cast<int64_t>(n));
  if (n > 0) std::memcpy(p, text, n);
  p += n;
}

}  // namespace

hs_rc_t hpdesqlstr(char *work, int32_t cap, const hpde_conopt_t *o, uint32_t flags, int32_t who,
                   const hpde_anchor_t *anchor) {
  // The trust switch of the utilities, else the session's encoding and locale.
  if (who != HPDE_SQ_OTHER) {
    if (!append(work, cap, " TRUST=YES", 10)) return HSTRACE(HPDE_RC_FAILED);
  } else if (anchor != nullptr) {
    char text[64];
    if (anchor->encoding > 0 && anchor->encoding == o->encoding) {
      const int n = std::snprintf(text, sizeof text, " ENCODING=%d", anchor->encoding);
      if (!append(work, cap, text, static_cast<size_t>(n))) return HSTRACE(HPDE_RC_FAILED);
    }
    if (anchor->locale[0] != '\0' && std::memcmp(anchor->locale, o->locale, 32) == 0) {
      size_t n = 0;
      while (n < 32 && anchor->locale[n] != ' ' && anchor->locale[n] != '\0') n++;
      const char q = hsquotefor(anchor->locale, static_cast<int>(n));
      if (q == 0) return HPDE_RC_BADVALUE;
      std::string t = std::string(" LOCALE=") + q + std::string(anchor->locale, n) + q;
      if (!append(work, cap, t.data(), t.size())) return HSTRACE(HPDE_RC_FAILED);
    }
  }
  // The new password as the password, quoted with the quote character it lacks.
  const size_t npw = strnlen(o->newpassword, sizeof o->newpassword - 1);
  if (npw > 0) {
    const char q = hsquotefor(o->newpassword, static_cast<int>(npw));
    if (q == 0) return HPDE_RC_BADVALUE;
    std::string t = std::string(" PASSWD=") + q + std::string(o->newpassword, npw) + q;
    const bool fits = append(work, cap, t.data(), t.size());
    std::fill(t.begin(), t.end(), '\0');
    if (!fits) return HSTRACE(HPDE_RC_FAILED);
  }
  // The option tokens of the whole string, each with the position of its first character.
  optlex_t *lex = optlexnew();
  if (lex == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  optlexset(lex, work);
  std::vector<Tok> toks;
  for (;;) {
    int32_t start = lex->pos;
    while (work[start] == ' ' || work[start] == '\t' || work[start] == ',' || work[start] == '\n') start++;
    optlex_tok_t *t = optlextok(lex, 0);
    if (t->kind == OPTLEX_END) break;
    toks.push_back(Tok{start, t->endpos, t->kind, std::string(t->text, static_cast<size_t>(t->length))});
  }
  optlexfree(lex);
  for (size_t i = 0; i < toks.size(); i++) {
    const Tok &k = toks[i];
    // A keyword: a word followed by "=" that is not itself a value.
    if (k.kind != OPTLEX_WORD || i + 1 >= toks.size() || !iseq(toks[i + 1]) || (i > 0 && iseq(toks[i - 1])))
      continue;
    if (k.text == "NEWPASSWD" || k.text == "NEWPASSWORD") {
      // Read by the server as a password keyword: three blanks and PASS in place of NEWPASS.
      std::memcpy(work + k.start, "   PASS", 7);
    } else if ((k.text == "BYTESWAP" && (flags & HPDE_CO_BYTESWAP)) ||
               (k.text == "ODBC" && (flags & HPDE_CO_ODBC))) {
      // The keyword, its "=" and its value withheld from the server.
      const int32_t end = i + 2 < toks.size() && !iseq(toks[i + 2]) ? toks[i + 2].end : toks[i + 1].end;
      std::memset(work + k.start, ' ', static_cast<size_t>(end - k.start));
    }
  }
  return 0;
}

hs_rc_t hpdesqlvec(sqp_module_t *m, void *) {
  if (m == nullptr) return HSTRACE(HPDE_RC_FAILED);
  struct {
    hpde_fn_t routine;
    hpde_fn_t *slot;
  } fill[] = {
      {reinterpret_cast<hpde_fn_t>(hpcsqcon), &m->ops.connect},
      {reinterpret_cast<hpde_fn_t>(hpcsqdis), &m->ops.disconnect},
      {reinterpret_cast<hpde_fn_t>(ixnoop), &m->ops.terminate},
      {reinterpret_cast<hpde_fn_t>(hpcsqpre), &m->ops.prepare},
      {reinterpret_cast<hpde_fn_t>(hpcsqdes), &m->ops.describe},
      {reinterpret_cast<hpde_fn_t>(hpcsqfet), &m->ops.fetch},
      {reinterpret_cast<hpde_fn_t>(hpcsqdst), &m->ops.freestmt},
      {reinterpret_cast<hpde_fn_t>(hpcsqexe), &m->ops.execute},
      {reinterpret_cast<hpde_fn_t>(ixnoop), &m->ops.notquery},
      {reinterpret_cast<hpde_fn_t>(ixnoop), &m->ops.isquery},
  };
  for (const auto &f : fill) {
    hs_rc_t rc = hpde_fnhdl(f.routine, f.slot);
    if (rc < 0) return rc;
  }
  return 0;
}

namespace {

// Releases the connection's options and state (the library already deassigned or never assigned).
void release(sqp_conn_t *c) {
  hpde_sqlstate_t *st = c->state;
  if (st == nullptr) return;
  hpdeconfree(st->options);
  std::memset(static_cast<void *>(st), 0, sizeof *st);
  hpdepfree(st);
  c->state = nullptr;
  c->code = c->msg = nullptr;
  c->codelen = c->msglen = 0;
}

// A connect that fails after its library was assigned gives the library back.
hs_rc_t unassign(sqp_conn_t *c, hs_rc_t rc) {
  hpde_sqlstate_t *st = c->state;
  char libref[9] = {};
  std::memcpy(libref, st->libref, 8);
  hpchelda(st->anchor, libref);
  st->lib = nullptr;
  c->libpath = nullptr;
  c->libpathlen = 0;
  return rc;
}

// The header of a request in the server's byte order.
void header(unsigned char *s, int32_t method, int64_t total, bool little) {
  const auto m = static_cast<uint32_t>(method), t = static_cast<uint32_t>(total);
  for (int i = 0; i < 4; i++) {
    s[i] = static_cast<unsigned char>(little ? m >> (8 * i) : m >> (24 - 8 * i));
    s[4 + i] = static_cast<unsigned char>(little ? t >> (8 * i) : t >> (24 - 8 * i));
  }
  std::memcpy(s + 8, "METH", 4);
}

// The work buffer of the connect string, cleared before it goes back.
struct Work {
  char *w = nullptr;
  int32_t n = 0;
  ~Work() {
    if (w != nullptr) {
      std::memset(w, 0, static_cast<size_t>(n));
      hpdepfree(w);
    }
  }
};

}  // namespace

hs_rc_t hpcsqcon(sqp_conn_t *c) {
  if (c == nullptr) return HSTRACE(HPDE_RC_FAILED);
  // 1. The SQL state.
  auto *st = static_cast<hpde_sqlstate_t *>(hpdepalloc(sizeof(hpde_sqlstate_t)));
  if (st == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  c->state = st;
  // 2, 3. The connect string in a work buffer with room for what is appended.
  if (c->connlen <= 0 || c->conntext == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Work work;
  work.n = c->connlen + kWorkExtra;
  work.w = static_cast<char *>(hpdepalloc(static_cast<size_t>(work.n)));
  if (work.w == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  std::memcpy(work.w, c->conntext, static_cast<size_t>(c->connlen));
  work.w[c->connlen] = '\0';
  // 4. The anchor.
  hpde_anchor_t *anchor = hpdeanchor();
  if (anchor == nullptr) {
    settexts(c, HPDE_RC_NOMEM);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  st->anchor = anchor;
  // 5. The options.
  optlex_t *lex = optlexnew();
  if (lex == nullptr) {
    settexts(c, HPDE_RC_NOMEM);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  optlexrst(lex);
  optlexset(lex, work.w);
  if (c->flags & HPDE_SQ_KEEPMSG) xpsetsink(xpcurpcb(), discard, nullptr);
  hs_rc_t rc = hpdeoptloop(lex, &st->options, anchor, nullptr);
  optlexfree(lex);
  settexts(c, rc);
  if (rc != 0) return rc;
  if (st->options == nullptr) {
    settexts(c, HPDE_RC_NOMEM);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  hpde_conopt_t *o = st->options;
  c->dbqlen = static_cast<int32_t>(strnlen(o->domain, sizeof c->dbqtext));
  std::memcpy(c->dbqtext, o->domain, static_cast<size_t>(c->dbqlen));
  c->dbq = c->dbqtext;
  // 6. The default encoding record and the options as parsed.
  st->encoding = 0;
  std::memset(st->locale, ' ', sizeof st->locale);
  st->parsed = *o;
  // 7. The library's name: the counter only grows, so no two connections share a reference.
  anchor->sqlcount++;
  char libref[16];
  std::snprintf(libref, sizeof libref, "+%7d", anchor->sqlcount);
  std::memcpy(anchor->sqlref, libref, 8);
  std::memcpy(st->libref, libref, 8);
  // 8. No record-level locking for this library.
  o->flags &= ~HPDE_CO_LOCKING;
  // 9. The assign.
  char *path = o->domain;
  int32_t pathlen = static_cast<int32_t>(std::strlen(o->domain));
  int32_t aflags = 0, caps = 0, traillen = 0;
  void *attrs = nullptr;
  int64_t srvtext = 0, trail = 0;
  rc = hpdeassign(anchor, libref, "ZORVORN ", &path, &pathlen, o, &aflags, &attrs, &srvtext, &caps, &trail,
                  &traillen);
  if (rc != 0 && rc != HPDE_RC_MISMATCH) {
    // A refused login or assign: the connection's texts tell why.
    settexts(c, rc);
    return rc;
  }
  hpde_lib_t *lib = hpdelibfind(anchor, libref);
  if (lib == nullptr) return HSTRACE(HPDE_RC_FAILED);
  anchor->sqllib = lib;
  st->lib = lib;
  // 10, 11. The physical name; the library's path.
  xpmsg(2, 281, pathlen, path != nullptr ? path : "");
  c->libpath = lib->libpath;
  c->libpathlen = lib->libpathlen;
  // 12. Who connects.
  const auto pid = static_cast<int32_t>(getpid());
  int32_t who = HPDE_SQ_OTHER;
  if (pid == hpdeprivpid(1)) {
    if (!lib->backup) {
      static const char text[] = "Libname Domain does not have BACKUP attribute";
      xpwrite(1, text, static_cast<int32_t>(sizeof text - 1));
      return unassign(c, HSTRACE(HPDE_RC_FAILED));
    }
    who = HPDE_SQ_RESTORE;
  } else if (pid == hpdeprivpid(0)) {
    who = HPDE_SQ_UTIL;
  }
  // 13 to 15. The string as the server gets it.
  rc = hpdesqlstr(work.w, work.n, &st->parsed, o->flags, who, anchor);
  if (rc != 0) {
    settexts(c, rc);
    return unassign(c, rc);
  }
  if (o->flags & HPDE_CO_ODBC) {
    const char *p = platformof(lib);
    static const char *const five[] = {"NT      ", "LIX     ", "SOL-x64 ", "LAX     ", "ALPHAOSF"};
    bool ok = false;
    for (const char *n : five) ok = ok || std::memcmp(p, n, 8) == 0;
    if (!ok) {
      static const char text[] = "Architecture mismatch, connect failed";
      xpwrite(1, text, static_cast<int32_t>(sizeof text - 1));
      return unassign(c, HSTRACE(HPDE_RC_FAILED));
    }
  }
  // 16. The connect request: the header alone, then the enciphered body.
  const size_t l1 = std::strlen(work.w), l2 = strnlen(o->user, 128), l3 = strnlen(o->password, 128),
               l4 = strnlen(o->domain, 60), l5 = strnlen(st->parsed.host, 128),
               l6 = strnlen(st->parsed.service, 128),
               l8 = o->sqldefopt != nullptr && o->sqldefoptlen > 0 ? static_cast<size_t>(o->sqldefoptlen) : 0;
  const int64_t plain = 36 + static_cast<int64_t>(l1 + l2 + l3 + l4 + l5 + l6 + l8);
  const int64_t room = std::max<int64_t>(plain, hsenc64len(plain));
  hpde_conn_t *rq = lib->conn;
  if ((rc = hpdereqbegin(rq, room)) != 0) return unassign(c, rc);
  auto *s = reinterpret_cast<unsigned char *>(rq->sendbuf);
  header(s, 70, 12 + plain, hpdelittle(platformof(lib)));
  rq->sendcount = 12;
  if (hpdesocksend(rq) != 0) {
    rq->eos = 1;
    return unassign(c, HSTRACE(HPDE_RC_FAILED));
  }
  unsigned char *p = s;
  counted(p, work.w, l1);
  counted(p, o->user, l2);
  counted(p, o->password, l3);
  counted(p, o->domain, l4);
  counted(p, st->parsed.host, l5);
  counted(p, st->parsed.service, l6);
  if (o->sqldefeng[0] != '\0')
    std::memcpy(p, o->sqldefeng, 8);
  else
    std::memset(p, ' ', 8);
  p += 8;
  counted(p, o->sqldefopt, l8);
  rq->sendcount = p - s;
  rc = hpdesendenc(rq);
  std::memset(rq->sendbuf, 0, static_cast<size_t>(room));
  if (rc != 0) {
    rq->eos = 1;
    return unassign(c, HSTRACE(HPDE_RC_FAILED));
  }
  // 17. The reply.
  hpde_rply_t reply{};
  int32_t bodyfail = 0;
  if ((rc = hpdereqrecv(rq, platformof(lib), &reply, &bodyfail)) != 0) {
    if (bodyfail) xpmsg(2, 75);
    return unassign(c, rc);
  }
  if (isstatus(reply)) return unassign(c, hpdereqerr(rq, &reply, lib->level));
  Rd r{rq->recbuf, rq->delivered};
  const int32_t id = r.i32();
  const int32_t m = r.i32();
  const char *text = r.bytes(m);
  if (!r.ok) return unassign(c, shortbody());
  keepmsg(c, text, m, reply.status);
  printmsg(text, m);
  if (reply.severity & 2) return unassign(c, sqlerror(c, text, m));
  st->serverid = id;
  // 18. Dynamic locking.
  if (lib->dynlock) c->engflags |= HPDE_SQ_DYNLOCK;
  return 0;
}

hs_rc_t hpcsqdis(sqp_conn_t *c) {
  if (c == nullptr || c->state == nullptr) return 0;
  hpde_sqlstate_t *st = c->state;
  if (st->lib != nullptr) {
    hpde_lib_t *lib = st->lib;
    if (lib->conn != nullptr && lib->conn->eos == 0) {
      hs_rc_t rc = hpdereqbegin(lib->conn, 4);
      if (rc != 0) return rc;
      hpde_rply_t reply{};
      if ((rc = idrequest(lib, 71, st->serverid, &reply)) != 0) return rc;
      if (reply.severity & 2) return hpdereqerr(lib->conn, &reply, lib->level);
    }
    char libref[9] = {};
    std::memcpy(libref, st->libref, 8);
    hpchelda(st->anchor, libref);
    st->lib = nullptr;
  }
  // A state without a library (a connect that failed) is released as well.
  release(c);
  return 0;
}

hs_rc_t hpcsqpre(sqp_conn_t *c, const char *text, int32_t n, hpde_sqlstmt_t **out, int32_t *ncols) {
  if (out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  auto *s = static_cast<hpde_sqlstmt_t *>(hpdepalloc(sizeof(hpde_sqlstmt_t)));
  *out = s;
  if (s == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  s->conn = c;
  if (n < 0 || (n > 0 && text == nullptr)) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = nullptr;
  hs_rc_t rc = begin(c, 16 + int64_t{n}, &lib);
  if (rc != 0) return rc;
  hpde_sqlstate_t *st = c->state;
  unsigned char *p = body(lib);
  p = hpdeput32(p, st->serverid);
  counted(p, text, static_cast<size_t>(n));
  p = hpdeput32(p, (st->options->flags & HPDE_CO_ODBC) ? 1 : 0);
  hpdeput32(p, 0);
  hpde_rply_t reply{};
  if ((rc = xchg(lib, 72, 16 + int64_t{n}, &reply)) != 0) return rc;
  if (isstatus(reply)) return hpdereqerr(lib->conn, &reply, lib->level);
  Rd r{lib->conn->recbuf, lib->conn->delivered};
  const int32_t id = r.i32(), count = r.i32(), m = r.i32();
  const char *msg = r.bytes(m);
  if (!r.ok || count < 0) return shortbody();
  keepmsg(c, msg, m, reply.status);
  printmsg(msg, m);
  if (reply.severity & 2) return sqlerror(c, msg, m);
  s->id = id;
  s->ncols = count;
  if (ncols != nullptr) *ncols = count;
  return 0;
}

hs_rc_t hpcsqdes(hpde_sqlstmt_t *s, hpde_sqlcol_t *cols) {
  if (s == nullptr || s->conn == nullptr) return HSTRACE(HPDE_RC_FAILED);
  sqp_conn_t *c = s->conn;
  hpde_lib_t *lib = nullptr;
  hs_rc_t rc = begin(c, 4, &lib);
  if (rc != 0) return rc;
  if (s->id == 0) return 0;
  if (cols == nullptr && s->ncols > 0) return HSTRACE(HPDE_RC_FAILED);
  hpde_rply_t reply{};
  if ((rc = idrequest(lib, 73, s->id, &reply)) != 0) return rc;
  if (isstatus(reply)) return hpdereqerr(lib->conn, &reply, lib->level);
  {
    Rd r{lib->conn->recbuf, lib->conn->delivered};
    const int32_t m = r.i32();
    const char *msg = r.bytes(m);
    if (!r.ok) return shortbody();
    printmsg(msg, m);
    if (reply.severity & 2) return sqlerror(c, msg, m);
  }
  s->cols = cols;
  for (int32_t i = 0; i < s->ncols; i++) {
    rc = hpdereqrecv(lib->conn, platformof(lib), &reply);
    if (rc != 0) {
      xpmsg(2, 75);
      settexts(c, rc);
      return rc;
    }
    if (reply.severity & 2) {
      rc = hpdereqerr(lib->conn, &reply, lib->level);
      settexts(c, rc);
      return rc;
    }
    if (hpdesqlcolrd(lib->conn->recbuf, lib->conn->delivered, &cols[i]) != 0) {
      rc = shortbody();
      settexts(c, rc);
      return rc;
    }
  }
  return 0;
}

namespace {

// Copies the current row's columns to their destinations: with widening, a numeric column shorter than 8
// bytes becomes the 8-byte double whose high-order bytes are the column's.
void deliver(const hpde_sqlstmt_t *s, const char *row) {
  const hpde_sqlxfer_t *f = s->fet;
  const bool widen = (s->conn->flags & HPDE_SQ_WIDEN) != 0;
  int64_t off = 0;
  for (int32_t i = 0; i < s->ncols; i++) {
    const hpde_sqlcol_t &col = s->cols[i];
    const char *v = row + off;
    off += col.length;
    if (col.dest == nullptr) continue;
    if (widen && col.type == 1 && col.length > 0 && col.length < 8) {
      if (f->bigrows) {
        auto *d = static_cast<unsigned char *>(col.dest);
        std::memcpy(d, v, static_cast<size_t>(col.length));
        std::memset(d + col.length, 0, static_cast<size_t>(8 - col.length));
      } else {
        double x = 0;
        (void)hsnumexp(v, col.length, &x);
        std::memcpy(col.dest, &x, 8);
      }
      continue;
    }
    std::memcpy(col.dest, v, static_cast<size_t>(col.length));
  }
}

hs_rc_t fetchfail(sqp_conn_t *c, hs_rc_t rc) {
  settexts(c, rc);
  return rc;
}

// One row transcoder over the statement's columns.
hs_rc_t buildxl(const hpde_sqlstmt_t *s, int32_t rowlen, int32_t from, int32_t to, dt_xlat_t **out) {
  *out = nullptr;
  dt_xlat_t *xl = nullptr;
  hs_rc_t rc = datrani(&xl, s->ncols, rowlen, from, to, nullptr);
  if (rc != 0) return rc;
  int64_t off = 0;
  for (int32_t i = 0; i < s->ncols; i++) {
    dt_col_t col{off, s->cols[i].length, s->cols[i].type};
    if (datranc(xl, &col) != 0) return HSTRACE(HPDE_RC_FAILED);  // the transcoder is freed
    off += s->cols[i].length;
  }
  if ((rc = datranf(xl)) != 0) return rc;  // the transcoder is freed
  *out = xl;
  return 0;
}

// The first fetch: the request, the fetch state, the converters and the data connection.
hs_rc_t fetchstart(hpde_sqlstmt_t *s, hpde_lib_t *lib) {
  sqp_conn_t *c = s->conn;
  hpde_sqlstate_t *st = c->state;
  hpde_rply_t reply{};
  hs_rc_t rc = idrequest(lib, 74, s->id, &reply);
  if (rc != 0) return rc;
  if (isstatus(reply)) return hpdereqerr(lib->conn, &reply, lib->level);
  Rd r{lib->conn->recbuf, lib->conn->delivered};
  const int32_t port = r.i32(), rowlen = r.i32(), perblock = r.i32(), m = r.i32();
  const char *msg = r.bytes(m);
  if (!r.ok) return shortbody();
  keepmsg(c, msg, m, reply.status);
  printmsg(msg, m);
  if (reply.severity == -1) return HPDE_EOF;
  if (reply.severity & 2) return sqlerror(c, msg, m);
  // The server's row length and rows per block size the buffers: a row length of 0 or less, or blocks
  // beyond any reply, are refused before anything is allocated.
  const int64_t blocksize = (int64_t{rowlen} + 4) * perblock;
  if (rowlen <= 0 || perblock < 0 || blocksize > HPDE_REPLYMAX) return fetchfail(c, shortbody());
  // The columns must lie inside the row.
  int64_t sum = 0;
  for (int32_t i = 0; i < s->ncols && s->cols != nullptr; i++) sum += std::max(s->cols[i].length, 0);
  if (s->ncols > 0 && (s->cols == nullptr || sum > rowlen)) return fetchfail(c, HSTRACE(HPDE_RC_FAILED));
  auto *f = static_cast<hpde_sqlxfer_t *>(hpdepalloc(sizeof(hpde_sqlxfer_t)));
  if (f == nullptr) return fetchfail(c, HSTRACE(HPDE_RC_NOMEM));
  s->fet = f;
  f->lib = lib;
  f->conn = lib->conn;
  f->id = s->id;
  f->port = port;
  f->rowlen = rowlen;
  f->blocksize = static_cast<int32_t>(blocksize);
  const char *platform = platformof(lib);
  int32_t from[2] = {}, to[2] = {};
  const uint32_t of = st->options->flags;
  const int32_t n = hpdesqlcodes((of & HPDE_CO_ODBC) != 0, (of & HPDE_CO_BYTESWAP) != 0,
                                 (c->flags & HPDE_SQ_ALTLAYOUT) != 0, platform, from, to);
  f->convert = n != 0 ? 1 : 0;
  const hpde_sqlconv_t *own = c->module != nullptr ? c->module->conv : nullptr;
  if (n < 0 && own == nullptr) return fetchfail(c, HPDE_RC_LAYOUT);
  f->block = static_cast<char *>(hpdepalloc(static_cast<size_t>(blocksize) + 1));
  if (f->block == nullptr) return fetchfail(c, HSTRACE(HPDE_RC_NOMEM));
  f->bigrows = hpdesqlrowlittle(platform) ? 0 : 1;
  if (f->convert) {
    f->xbuf = static_cast<char *>(hpdepalloc(static_cast<size_t>(blocksize) + 1));
    if (f->xbuf == nullptr) return fetchfail(c, HSTRACE(HPDE_RC_NOMEM));
    if (own != nullptr) {
      // The library's own converters: none with the ODBC= option (the rows stay as received).
      if ((rc = own->select(f, 1, &f->cv1, s, c)) != 0) return fetchfail(c, rc);
      const hpde_conv_t *last = f->cv2 != nullptr ? f->cv2 : f->cv1;
      if (last != nullptr) f->bigrows = own->toform(last) == 80 ? 1 : 0;
    } else {
      if ((rc = buildxl(s, rowlen, from[0], to[0], &f->xl1)) != 0 ||
          (n > 1 && (rc = buildxl(s, rowlen, from[1], to[1], &f->xl2)) != 0)) {
        dtfree(f->xl1);
        f->xl1 = nullptr;
        return fetchfail(c, rc);
      }
      if (f->xl1 != nullptr) f->bigrows = to[n - 1] == DT_PEER80 ? 1 : 0;
    }
  }
  if ((rc = hpdedataopen(lib->conn, port, blocksize, &f->dconn)) != 0) return fetchfail(c, rc);
  return 0;
}

// The block's rows into their final form: the converters (or transfer plans) through the second buffer.
char *convertrows(const sqp_conn_t *c, hpde_sqlxfer_t *f, char *rows, int64_t nrows) {
  if (!f->convert) return rows;
  const hpde_sqlconv_t *own = c->module != nullptr ? c->module->conv : nullptr;
  if (own != nullptr && f->cv1 != nullptr) {
    own->run(f->cv1, rows, f->xbuf, nrows, f->rowlen);
    if (f->cv2 == nullptr) return f->xbuf;
    own->run(f->cv2, f->xbuf, f->block, nrows, f->rowlen);
    return f->block;
  }
  if (f->xl1 != nullptr) {
    f->xl1->move(rows, f->xbuf, f->rowlen, nrows);
    if (f->xl2 == nullptr) return f->xbuf;
    f->xl2->move(f->xbuf, f->block, f->rowlen, nrows);
    return f->block;
  }
  return rows;
}

// The data connection's exact read for the block reader.
int32_t blkread(void *ctx, void *buf, int64_t n) {
  auto *d = static_cast<hpde_conn_t *>(ctx);
  return hpcread(d->sock, buf, n, d->intflag, nullptr, 0) != 0 ? 1 : 0;
}

}  // namespace

hs_rc_t hpcsqfet(hpde_sqlstmt_t *s) {
  if (s == nullptr || s->conn == nullptr) return HSTRACE(HPDE_RC_FAILED);
  sqp_conn_t *c = s->conn;
  hpde_lib_t *lib = nullptr;
  hs_rc_t rc = 0;
  if (s->fet == nullptr) {
    // The first fetch sends its request on the connection's channel (under the caller's lock).
    if ((rc = begin(c, 4, &lib)) != 0) return rc;
    if (s->id == 0) return HPDE_EOF;
    if ((rc = fetchstart(s, lib)) != 0) return rc;
  } else {
    // Later ones read the statement's own data connection, perhaps beside another thread's request on the
    // channel: only whether the channel broke is looked at.
    lib = s->fet->lib;
    if (__atomic_load_n(&s->fet->conn->eos, __ATOMIC_RELAXED) != 0)
      return fetchfail(c, hpdereqbegin(s->fet->conn, 0));  // (2,79)
  }
  hpde_sqlxfer_t *f = s->fet;
  if (f->left > 0) {
    f->left--;
    const char *row = f->next;
    f->next += f->rowlen;
    deliver(s, row);
    return 0;
  }
  if (f->dconn == nullptr) return fetchfail(c, HPDE_EOF);
  hpde_conn_t *d = f->dconn;
  if (d->eos != 0) return fetchfail(c, hpdereqbegin(d, 0));  // (2,79)
  const hpde_sqlblk_t rd{blkread, d, hpdesqlrowlittle(platformof(lib)), d->recbuf, d->recsize, f->block,
                         f->blocksize, f->rowlen};
  char *block = nullptr;
  const int64_t rows = hpdesqlblkrd(&rd, &block);
  if (rows == HPDE_BLK_SRVFAIL) {
    // The server's fetch thread failed: the rows end with a failure.
    static const char text[] = "The server failed to deliver the rows of the statement.";
    xpwrite(1, text, static_cast<int32_t>(sizeof text - 1));
    d->eos = 1;
    return fetchfail(c, HSTRACE(HPDE_RC_FAILED));
  }
  if (rows < 0) {
    // A failed read, a length beyond the block buffer, or a damaged block: the rows end with the failure and
    // the data connection stays broken, so that no later fetch goes on past the lost block as if the rows
    // were all there.
    d->eos = 1;
    xpmsg(2, 75);
    return fetchfail(c, HSTRACE(HPDE_RC_FAILED));
  }
  if (rows == 0) {
    freeconn(d);
    f->dconn = nullptr;
    return fetchfail(c, HPDE_EOF);
  }
  // The block's rows in their final form: converted once per block. Expanded rows in the block buffer go
  // through the second buffer; the second converter writes back into the block buffer, which the first has
  // already read.
  block = convertrows(c, f, block, rows);
  f->data = block;
  f->rows = rows;
  f->left = static_cast<int32_t>(rows - 1);
  f->next = block + f->rowlen;
  deliver(s, block);
  return 0;
}

hs_rc_t hpcsqdst(hpde_sqlstmt_t *s) {
  if (s == nullptr) return HSTRACE(HPDE_RC_FAILED);
  // The statement's fetch state and record end first, whatever the server answers: a statement the server
  // kept no id for, or one on a broken connection, is freed all the same.
  sqp_conn_t *c = s->conn;
  const int32_t id = s->id;
  freefetch(c, s->fet);
  hpdepfree(s);
  if (id == 0) return 0;
  hpde_lib_t *lib = nullptr;
  hs_rc_t rc = begin(c, 4, &lib);
  if (rc != 0) return rc;
  hpde_rply_t reply{};
  if ((rc = idrequest(lib, 75, id, &reply)) != 0) return rc;
  if (isstatus(reply)) return hpdereqerr(lib->conn, &reply, lib->level);
  Rd r{lib->conn->recbuf, lib->conn->delivered};
  const int32_t m = r.i32();
  const char *msg = r.bytes(m);
  if (!r.ok) return shortbody();
  keepmsg(c, msg, m, reply.status);
  printmsg(msg, m);
  if (reply.severity & 2) {
    if (c->flags & HPDE_SQ_KEEPTEXT) {
      copytext(c, msg, m);
      return HSTRACE(HPDE_RC_FAILED);
    }
    settexts(c, HPDE_RC_FAILED);
    return HSTRACE(HPDE_RC_FAILED);
  }
  settexts(c, 0);
  return 0;
}

hs_rc_t hpcsqexe(sqp_conn_t *c, const char *text, int32_t n) {
  if (n < 0 || (n > 0 && text == nullptr)) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = nullptr;
  hs_rc_t rc = begin(c, 16 + int64_t{n}, &lib);
  if (rc != 0) return rc;
  unsigned char *p = body(lib);
  p = hpdeput32(p, c->state->serverid);
  counted(p, text, static_cast<size_t>(n));
  p = hpdeput32(p, 0);
  hpdeput32(p, 1);
  hpde_rply_t reply{};
  if ((rc = xchg(lib, 76, 16 + int64_t{n}, &reply)) != 0) {
    settexts(c, rc);
    return rc;
  }
  if (isstatus(reply)) return hpdereqerr(lib->conn, &reply, lib->level);
  Rd r{lib->conn->recbuf, lib->conn->delivered};
  const int32_t m = r.i32();
  const char *msg = r.bytes(m);
  const int32_t v1 = r.i32(), v2 = r.i32();
  if (!r.ok) return shortbody();
  keepmsg(c, msg, m, reply.status);
  c->value1 = v1;
  c->value2 = v2;
  if (m > 0) printmsg(msg, m);
  if (reply.severity & 2) return sqlerror(c, msg, m);
  return 0;
}

void hpdesqlfree(sqp_conn_t *c) {
  if (c == nullptr) return;
  std::free(c->srvbuf);
  c->srvbuf = nullptr;
  c->srvcap = 0;
  c->srvmsg = nullptr;
  c->srvmsglen = 0;
}

void hpdeloadrc(sqp_conn_t *c, hs_rc_t s) { settexts(c, s); }

void hpdemsgprint(const char *text, int32_t m) { printmsg(text, m); }

void hpdesqlkeep(sqp_conn_t *c, const char *text, int32_t m, int32_t status) { keepmsg(c, text, m, status); }

void hpdexferfree(const sqp_conn_t *c, hpde_sqlxfer_t *f) { freefetch(c, f); }
