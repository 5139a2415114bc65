// The SQL methods 70 to 76 and 114 (see hpsqcon.h): request bodies read with every text length checked
// against the bytes left, connections and statements found by their tagged IDs, the connection log attached
// as the print sink while statement code runs, and the replies built in the send buffer.
#include "hpsqcon.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "hpaudit.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpsock.h"
#include "hpsqdict.h"
#include "hptsconn.h"
#include "hptsstmt.h"
#include "hserrtxt.h"
#include "hsidt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "optmask.h"
#include "pllib.h"
#include "sqllog.h"
#include "sqlparse.h"
#include "sqlphase.h"
#include "sqpblkld.h"
#include "vvexit.h"
#include "vvgcb.h"
#include "xhlib.h"
#include "xhlsess.h"
#include "xmkpool.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgDetached = 707;  // group 0: the detached execute's acknowledgement

// Puts the high byte first whatever the host order: 707, which is 0x2C3, becomes 00 00 02 C3. The
// cast to unsigned makes the shifts plain bit moves for negative values too, so -1 becomes four FF
// bytes.
void put32(char *p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<char>(u >> 24);
  p[1] = static_cast<char>(u >> 16);
  p[2] = static_cast<char>(u >> 8);
  p[3] = static_cast<char>(u);
}
// Same byte order as put32, in two bytes: -2 becomes FF FE.
void put16(char *p, int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<char>(u >> 8);
  p[1] = static_cast<char>(u);
}

// A text field of a request: its length must be 0 or more and fit the bytes left.
const char *text(hp_body_t &b, int32_t *n) {
  *n = b.i32();
  if (b.bad) return nullptr;
  // Comparing with the difference avoids adding the request's own length to the position, a sum
  // that could overflow. With 100 bytes in the body and the position at 40, a length of 60 passes
  // and 61 marks the body bad.
  if (*n < 0 || *n > b.len - b.pos) {
    b.bad = true;
    *n = 0;
    return nullptr;
  }
  // An empty text returns a non-null pointer, which keeps it apart from a field that could not be
  // read.
  return *n > 0 ? b.bytes(*n) : "";
}

// A reply under construction in the send buffer.
struct Reply {
  // Starts as the 20 header bytes. Fields are appended behind them in the order of the calls, so
  // that order is the layout the receiver sees. The header is made with length 20, and send() puts
  // in the real total.
  std::string b;
  Reply(int32_t kind, hs_rc_t status) : b(20, '\0') {
    hprplyhdr(b.data(), kind, 20, status);
  }
  void i32(int32_t v) {
    char t[4];
    put32(t, v);
    b.append(t, 4);
  }
  void i16(int16_t v) {
    char t[2];
    put16(t, v);
    b.append(t, 2);
  }
  // The length goes first and no terminator is added: a 5-byte text takes 9 bytes.
  void txt(const char *p, int32_t n) {
    i32(n);
    if (n > 0) b.append(p, static_cast<size_t>(n));
  }
  // A fixed-width field without a length: a 3-byte name with a cap of 32 is sent as the 3 bytes
  // and 29 blanks, and a longer one is cut at the cap.
  void padded(const char *p, size_t cap, size_t n) {
    std::string f(cap, ' ');
    std::memcpy(f.data(), p, std::min(cap, n));
    b += f;
  }
  // Overwrites the last four header bytes, 16 to 19. The value is copied in host byte order,
  // unlike the appended fields.
  void severity(int32_t s) { std::memcpy(b.data() + 16, &s, 4); }
  // The total size is known only now, so it is written over bytes 4 to 7 of the header first. Then
  // hpsndneed is asked for room for n bytes, and sndbuf is read after that call. If it fails,
  // nothing has been copied or sent.
  hs_rc_t send(HPDGCB *gcb) {
    const auto n = static_cast<int32_t>(b.size());
    std::memcpy(b.data() + 4, &n, 4);
    if (hs_rc_t rc = hpsndneed(gcb, n); rc != 0) return rc;
    std::memcpy(gcb->sndbuf, b.data(), b.size());
    hpsnsend(gcb, gcb->sndbuf, n);
    return 0;
  }
};

// The reply text: the connection log's text with the session's status message behind it. While the
// table-services bridge holds diagnostics (its calls, or a connect that failed), the bridge builds the text:
// those diagnostics first, then the same log text.
void logtext(hp_sqlconn_t *conn, Reply &r) {
  sqllog_t *log = conn->sess.log;
  char *t = nullptr;
  const int32_t n = log != nullptr ? log->get(log, conn->sess.msg, conn->sess.msglen, &t) : 0;
  hp_tsconn_t *c = conn->ts;
  if (c != nullptr && c->journal != nullptr) {
    hp_tsbuf_t buf{};
    const hs_rc_t rc = hptsreply(c, t, t != nullptr ? n : 0, &buf);
    if (rc == 0 && buf.text != nullptr && buf.length > 0) {
      // The last byte of the bridge's text is left out: a length of 12 sends 11 bytes, a length of
      // 1 sends an empty text. The cap keeps the 64-bit length within the 32-bit field. The text
      // is copied into the reply here, so the buffer can be freed afterwards.
      r.txt(buf.text, static_cast<int32_t>(std::min<int64_t>(buf.length - 1, INT32_MAX)));
      (void)hptsbuffree(&buf);
      return;
    }
    (void)hptsbuffree(&buf);
  }
  // Reached without bridge diagnostics and also when the bridge could not build its text, so the
  // log text still goes out. A null text is sent with length 0.
  r.txt(t, t != nullptr ? n : 0);
}

// The table-services bridge of a connection: made when a statement first asks for another dialect, it
// names the connection's library and, at each connect, the session's LIBNAME libraries as catalogs.
void tsrelease(hp_sqlconn_t *conn) {
  hp_tsconn_t *c = conn->ts;
  if (c == nullptr) return;
  // The record comes zeroed from hsmemcal, so three null fields mean that nothing was opened and
  // there is nothing to disconnect.
  if (c->conn != nullptr || c->env != nullptr || c->journal != nullptr) (void)hptsdisc(c);
  hsmemfre(const_cast<char (*)[8]>(c->libnames));
  hsmemfre(c);
  // With the pointer cleared, a second call returns at once, and tsready would build a new record.
  conn->ts = nullptr;
}
// The bridge record, its session fields brought up to date; null when it cannot be made.
hp_tsconn_t *tsready(hp_sqlconn_t *conn) {
  hp_tsconn_t *c = conn->ts;
  if (c == nullptr) {
    c = static_cast<hp_tsconn_t *>(hsmemcal(1, sizeof(hp_tsconn_t)));
    if (c == nullptr) return nullptr;
    std::memcpy(c->libref, conn->libref, sizeof conn->libref);
    c->tracelvl = conn->gcb != nullptr ? conn->gcb->tracelvl : 0;
    conn->ts = c;
    // The release routine is set together with the record, so a connection without a bridge does
    // not get one from here.
    conn->tsrelease = tsrelease;
  }
  const hp_sqlsess_t &s = conn->sess;
  c->encoding = s.encnum;
  // The bound is the smaller of the source's size and the target's size less one. A source that
  // fills its array without a terminator is therefore not read past its end, and byte `on` is free
  // for the NUL.
  const size_t on = strnlen(s.dialectopts, std::min(sizeof s.dialectopts, sizeof c->options - 1));
  std::memcpy(c->options, s.dialectopts, on);
  c->options[on] = '\0';
  int32_t n = 0;
  // The names are rebuilt on each call because the session's library list may have changed. The
  // list is walked twice, once to size the array and once to fill it with 8-byte names that carry
  // no terminator.
  for (const sql_sesslib_t *l = s.libs; l != nullptr; l = l->next) ++n;
  hsmemfre(const_cast<char (*)[8]>(c->libnames));
  // Pointer and count are reset before the new array is requested. If that request fails, the
  // record, which stays with the connection, holds an empty list and not a freed one.
  c->libnames = nullptr;
  c->nlibnames = 0;
  if (n > 0) {
    auto *libs = static_cast<char (*)[8]>(hsmemget(static_cast<size_t>(n) * 8));
    if (libs == nullptr) return nullptr;
    int32_t i = 0;
    for (const sql_sesslib_t *l = s.libs; l != nullptr; l = l->next) std::memcpy(libs[i++], l->libref, 8);
    c->libnames = libs;
    c->nlibnames = n;
  }
  return c;
}
bool tsactive(const hp_sqlconn_t *conn) { return conn->ts != nullptr && conn->ts->active != 0; }

// A statement prepared through the bridge keeps its table-services statement until it is freed.
void tsstmtrelease(hp_sqlstmt_t *st) {
  if (st->ts == nullptr) return;
  (void)hptsfree(st->ts);
  hsmemfre(st->ts);
  st->ts = nullptr;
}

// Applies the dialect the statement just run asked for (RESET DIALECT): see hptsdialect. A connection that
// never left the server's own dialect has nothing to do.
hs_rc_t applydialect(hp_sqlconn_t *conn, hs_rc_t rc) {
  hp_sqlsess_t &s = conn->sess;
  // Both conditions matter: a connection that has a bridge record must still go on when the
  // dialect is back to 0, so that hptsdialect sees the change.
  if (conn->ts == nullptr && s.dialect == 0) return rc;
  hp_tsconn_t *c = tsready(conn);
  if (c == nullptr) return HP_RC_SQLNOMEM;
  // Gathers the bridge statements of the whole connection, not just the one that ran, because the
  // dialect belongs to the connection they share.
  std::vector<hp_tsstmt_t *> stmts;
  for (hp_sqlstmt_t *st = conn->stmts; st != nullptr; st = st->next)
    if (st->ts != nullptr) stmts.push_back(st->ts);
  return hptsdialect(c, s.dialect, &s.reconnect, rc, stmts.data(), static_cast<int32_t>(stmts.size()));
}

// Each attach in this code is matched by a detach before the reply text is taken from the log.
// Both do nothing while the connection has no log.
void attach(hp_sqlconn_t *conn) {
  if (conn->sess.log != nullptr) conn->sess.log->attach(conn->sess.log);
}
void detach(hp_sqlconn_t *conn) {
  if (conn->sess.log != nullptr) conn->sess.log->detach(conn->sess.log);
}

bool auditing(const hp_sqlconn_t *conn) { return conn->gcb != nullptr && conn->gcb->sqlauditpipe > 0; }
// The session's kind starts equal to the connection's, but execreply reads the session's again
// after the statement ran, so a kind set there during the run is the one that gets audited.
void auditstart(hp_sqlconn_t *conn, int32_t kind) {
  if (!auditing(conn)) return;
  conn->starttime = static_cast<int64_t>(std::time(nullptr));
  conn->count = 0;
  conn->kind = kind;
  conn->sess.kind = kind;
}
// The SQL audit record, the statement text with every password option's value masked as the statement log
// masks it.
void auditwrite(hp_sqlconn_t *conn, const char *stmt, int32_t len) {
  if (!auditing(conn)) return;
  // Masking can make the text longer, so the buffer is sized at eight times the length plus 16: a
  // 20-byte statement gets 176 bytes. A result of 0 or less leaves an empty text in the record.
  std::string out(static_cast<size_t>(len) * 8 + 16, '\0');
  const int32_t n = optmask(stmt, len, out.data(), static_cast<int32_t>(out.size()));
  out.resize(static_cast<size_t>(n > 0 ? n : 0));
  hpaudsql(conn, out.c_str());
}

// The tag is passed along with the ID, so that a statement's ID is not taken for a connection. The
// status is set here, which is why callers just return on null. findstmt works the same way with
// the statement tag.
hp_sqlconn_t *findconn(hp_methcall_t *call, int32_t id, const char *file, int line) {
  auto *c = static_cast<hp_sqlconn_t *>(hpidget(call->gcb, id, HP_TAG_SQC, file, line));
  if (c == nullptr) call->status = HP_RC_BADID;
  return c;
}
hp_sqlstmt_t *findstmt(hp_methcall_t *call, int32_t id, const char *file, int line) {
  auto *s = static_cast<hp_sqlstmt_t *>(hpidget(call->gcb, id, HP_TAG_SQS, file, line));
  if (s == nullptr) call->status = HP_RC_BADID;
  return s;
}

// Reads the body; false (with the method status set) when it cannot be read.
bool body(hp_methcall_t *call, int64_t min, hp_body_t *b) {
  if (hs_rc_t rc = hpgetbody(call, min, b); rc != 0) {
    // A socket failure is reported as a missing body; other codes pass through unchanged.
    call->status = rc == HP_RC_SOCKET ? HP_RC_NOBODY : rc;
    return false;
  }
  return true;
}

// Slot 4 with the methods' column record, whose layout the SQL service's describe fills.
static_assert(sizeof(hp_sqlcol_t) == sizeof(sql_rescol_t));
// The cast needs the two records to agree field by field, while the assertion above compares only
// their sizes. A field changed in one record has to be changed in the other too.
hs_rc_t descsel(sql_stmtctx_t *ctx, hp_sqlcol_t *cols) {
  return sqldescsel(ctx, reinterpret_cast<sql_rescol_t *>(cols));
}

hp_sqlenv_t *findenv(HPDGCB *gcb, hs_rc_t *rc) {
  // The SQL engine's memory pools and its phase vectors, readied once for the process.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)xmkinit();
    sqlphaseinit();
    hpsqdictinit();
  });
  // Records with another tag are stepped over. `last` ends at the tail, where a new record is
  // appended, so existing entries keep their places. `rc` is written only when null is returned.
  auto *head = static_cast<hp_sqlenv_t *>(gcb->sqlconns);
  hp_sqlenv_t *last = nullptr;
  for (hp_sqlenv_t *e = head; e != nullptr; e = e->next) {
    if (std::memcmp(e->tag, "SQLPASSI", 8) == 0) return e;
    last = e;
  }
  auto *e = static_cast<hp_sqlenv_t *>(hsmemcal(1, sizeof(hp_sqlenv_t)));
  if (e == nullptr) {
    *rc = HP_RC_NOMEMH;
    return nullptr;
  }
  std::memcpy(e->tag, "SQLPASSI", 8);
  // The record is linked into the list only after its operations are set up, so on failure it can
  // simply be freed.
  if (hs_rc_t r = sqlenvinit(&e->ops); r != 0) {
    hsmemfre(e);
    *rc = r;
    return nullptr;
  }
  if (e->ops.descsel == nullptr) e->ops.descsel = descsel;
  e->prev = last;
  if (last != nullptr) last->next = e;
  else gcb->sqlconns = e;
  return e;
}

// Runs a statement operation under an error exit: a run-time exception's code is the result.
struct PrepArgs {
  hp_sqlconn_t *conn;
  hp_sqlstmt_t *stmt;
  hs_rc_t rc;
};
// Two results come out of this: the status prepsel returned, in p->rc, and hsthrctxrun's own code
// when an exception ended the call. The context is stored in the statement only after prepsel has
// returned.
void prepwork(void *a) {
  auto *p = static_cast<PrepArgs *>(a);
  sql_stmtctx_t *ctx = nullptr;
  p->rc = p->conn->env->ops.prepsel(&p->conn->sess, p->stmt->text, p->stmt->textlen, &ctx, &p->stmt->ncols);
  p->stmt->ctx = ctx;
}

// Runs one statement text inside the watchdog; the result. With `dialects` (execute, not block load) a text
// for another dialect goes to the table services, and a statement of the server's own is followed by the
// dialect it asked for.
hs_rc_t runstmt(hp_methcall_t *call, hp_sqlconn_t *conn, const char *stmt, int32_t len, bool dialects) {
  // When hpsqintr refuses, its code is the result: the statement does not run, the log is not
  // attached and no audit data is started.
  hs_rc_t rc = hpsqintr(conn);
  if (rc == 0) {
    auditstart(conn, 0);
    attach(conn);
    if (dialects && hptsroute(conn->ts, stmt, len) != 0) {
      rc = tsready(conn) != nullptr ? hptsexec(conn->ts, nullptr, stmt, len) : HP_RC_SQLNOMEM;
    } else {
      rc = conn->env->ops.exectxt2(&conn->sess, stmt, len);
      // applydialect receives the statement's status and its return value replaces it, so a failed
      // change of dialect becomes the result of the statement.
      if (dialects) rc = applydialect(conn, rc);
    }
    // A reconnect request holds for the statement that raised it. Left set, it would reach
    // applydialect again after the next one.
    conn->sess.reconnect = 0;
    detach(conn);
    (void)hpsqintrend(conn);
    // With ack 0 the requester was already told the log's path before the statement ran, so after
    // an interruption the log is marked to be kept.
    if (conn->ack == 0 && conn->interrupted && conn->sess.log != nullptr)
      (void)conn->sess.log->setopt(conn->sess.log, SQLLOG_OPT_KEEP, 1);
  }
  (void)call;
  return rc;
}

// The copy of an execute text: ';' appended when it does not end with one, NUL-terminated.
std::string stmtcopy(const char *t, int32_t n) {
  // Only the last byte is looked at: "select 1" becomes "select 1;", while a text ending in ';'
  // and a blank gets a second ';'.
  std::string s(t != nullptr ? t : "", static_cast<size_t>(n));
  if (s.empty() || s.back() != ';') s += ';';
  return s;
}

// The audit row count of a CREATE: the number after the first " with " of the reply text.
void createcount(hp_sqlconn_t *conn, const std::string &reply) {
  const size_t w = reply.find(" with ");
  if (w == std::string::npos) return;
  // Six is the length of " with ", so i stands on the first character behind it. A reply
  // containing " with 120 rows" gives 120; if no digit follows, the count stays as it was.
  size_t i = w + 6;
  int64_t v = 0;
  bool any = false;
  while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') {
    v = v * 10 + (reply[i++] - '0');
    any = true;
  }
  if (any) conn->count = v;
}

void execreply(hp_methcall_t *call, hp_sqlconn_t *conn, int32_t kind, hs_rc_t rc, const std::string &stmt) {
  Reply r(kind, rc);
  logtext(conn, r);
  if (rc == 0 && auditing(conn)) {
    // The text starts at byte 24, behind the 20-byte header and its 4-byte length. This works only
    // here, after logtext and before the counts are appended; later the size would include them.
    const int32_t tl = static_cast<int32_t>(r.b.size()) - 24;
    if (conn->sess.kind == 4) createcount(conn, std::string(r.b.data() + 24, static_cast<size_t>(tl > 0 ? tl : 0)));
    conn->kind = conn->sess.kind;
    // A negative row count is audited as 0, though the reply below carries the session's value as
    // it is.
    if (conn->kind != 4) conn->count = conn->sess.rowcount > 0 ? conn->sess.rowcount : 0;
    auditwrite(conn, stmt.data(), static_cast<int32_t>(stmt.size()));
  }
  r.i32(static_cast<int32_t>(conn->sess.rowcount));
  r.i32(0);  // the second count: nothing in the session sets it
  call->status = r.send(call->gcb);
}

}  // namespace

void hpsqcon(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  // Twelve bytes of the message length are not body: a length of 212 leaves 200. This method reads
  // its body through hpsnrdenc and not through body() as the other methods do.
  const int64_t plain = static_cast<int64_t>(call->hdr->length) - 12;
  const int64_t got = hpsnrdenc(gcb, plain);
  if (got <= 0) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_body_t b(gcb->rcvbuf, plain);
  int32_t n1, n2, n3, n4, n5, n6, n7;
  // The fields have no names, only an order, so the unused ones must be read too in order to reach
  // the next. The engine name is a fixed 8 bytes between the sixth and seventh texts. One test of
  // `bad` at the end covers them all.
  const char *t1 = text(b, &n1);
  (void)text(b, &n2);
  (void)text(b, &n3);
  const char *t4 = text(b, &n4);
  (void)text(b, &n5);
  (void)text(b, &n6);
  char engine[9] = {};
  b.fixed(engine, 8);
  const char *t7 = text(b, &n7);
  if (b.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hs_rc_t rc = 0;
  hp_sqlenv_t *env = findenv(gcb, &rc);
  if (env == nullptr) {
    call->status = rc;
    return;
  }
  auto *conn = static_cast<hp_sqlconn_t *>(hsmemcal(1, sizeof(hp_sqlconn_t)));
  if (conn == nullptr) {
    call->status = HP_RC_NOMEMH;
    return;
  }
  conn->tag = HP_TAG_SQC;
  conn->gcb = gcb;
  conn->env = env;
  conn->ops = &env->ops;
  conn->env2 = &conn->sess;
  // 0 is a valid descriptor, so zeroed memory cannot stand for "no socket".
  conn->socks[0] = conn->socks[1] = -1;
  std::memcpy(conn->token, gcb->token, sizeof conn->token);
  int32_t id = 0;
  // Until the ID exists nothing else hangs on the record and plain hsmemfre is enough. After this
  // point failures go through hpfrcon.
  if (hs_rc_t r = hsidtadd(gcb->ids, conn, &id); r != 0) {
    hsmemfre(conn);
    call->status = r;
    return;
  }
  conn->id = id;
  conn->next = env->conns;
  if (env->conns != nullptr) env->conns->prev = conn;
  env->conns = conn;
  // Engine and connection text.
  if (engine[0] == ' ' || engine[0] == '\0') std::memcpy(engine, "VORNENG ", 8);
  std::memcpy(conn->name, engine, 8);
  // The seventh text, when it is not empty, takes the place of the first as the connection text.
  const char *ct = n7 > 0 ? t7 : t1;
  const int32_t cl = n7 > 0 ? n7 : n1;
  conn->conntext = static_cast<char *>(hsmemget(static_cast<size_t>(cl) + 1));
  if (conn->conntext == nullptr) {
    (void)hpfrcon(conn);
    call->status = HP_RC_NOMEMH;
    return;
  }
  if (cl > 0) std::memcpy(conn->conntext, ct, static_cast<size_t>(cl));
  conn->conntext[cl] = '\0';
  hp_sqlsess_t &s = conn->sess;
  // The session borrows these pointers from the connection and the handle, so both must stay in
  // place for as long as the session is used.
  s.engine = conn->name;
  s.conntext = conn->conntext;
  s.connlen = cl;
  if (gcb->sqlopts[0] != '\0') {
    s.sqlopts = gcb->sqlopts;
    s.optslen = static_cast<int32_t>(strnlen(gcb->sqlopts, sizeof gcb->sqlopts));
  }
  s.concurrency = gcb->concurrency;
  s.mvrefresh = gcb->mvrefreshtime;
  s.usertoken = conn->token;
  s.startarg = gcb->sqlstart;
  s.encnum = -1;
  sqllog_t *log = nullptr;
  if (hs_rc_t r = sqllogopen(SQLLOG_FILE, &log); r != 0 || log == nullptr) {
    (void)hpfrcon(conn);
    call->status = HP_RC_NOLOG;
    call->status2 = r;
    return;
  }
  s.log = log;
  attach(conn);
  char libref[16];
  // One letter and seven digits fill the 8-byte name exactly: counter 12 gives X0000012. The local
  // array is larger to hold the terminator, which is not copied into the connection.
  std::snprintf(libref, sizeof libref, "X%7.7d", ++gcb->sqlcounter);
  std::memcpy(conn->libref, libref, 8);
  rc = xhlassign(libref, engine, const_cast<char *>(t4 != nullptr ? t4 : ""), n4, XH_SHARE, conn->conntext);
  if (rc != 0) {
    // A name that was not assigned must not stay in the connection, where later methods would make
    // it the default library.
    std::memset(conn->libref, 0, sizeof conn->libref);
  } else {
    // Set as soon as the library is assigned, because xhlinfo and sessbeg can still fail and the
    // connection must by then show that it has one.
    conn->haslib = 1;
    xh_libinfo_t info{};
    std::memcpy(info.libref, libref, 8);
    rc = xhlinfo(&info);
    if (rc != 0) {
      xpprintf("xhlinfo failed: Reason=%s\n", hserrtxt(rc));
    } else {
      rc = env->ops.sessbeg(&s);
    }
  }
  detach(conn);
  // A failed start is answered as well: the header has the status, the ID is 0 and the text tells
  // why. The reply must be built before hpfrcon below, since logtext reads the connection's log.
  Reply r(HP_RK_SQCON, rc);
  r.i32(rc == 0 ? conn->id : 0);
  logtext(conn, r);
  call->status = r.send(gcb);
  // A connection that did not start leaves no session to end.
  if (rc != 0) {
    if (s.mem == nullptr) conn->ops = nullptr;
    (void)hpfrcon(conn);
  }
}

void hpsqdis(hp_methcall_t *call) {
  hp_body_t b(nullptr, 0);
  if (!body(call, 4, &b)) return;
  hp_sqlconn_t *conn = findconn(call, b.i32(), "hp/src/hpsqdis", __LINE__);
  if (conn == nullptr) return;
  // If freeing fails, only the method status is set and no reply is built. The reply on success
  // carries no text, because the log belonged to the connection just freed.
  if (hs_rc_t rc = hpfrcon(conn); rc != 0) {
    call->status = rc;
    return;
  }
  Reply r(HP_RK_SQDIS, 0);
  call->status = r.send(call->gcb);
}

void hpsqpre(hp_methcall_t *call) {
  hp_body_t b(nullptr, 0);
  // 16 is the smallest valid body: four 4-byte numbers (connection ID, text length, grammar,
  // second length) with both texts empty.
  if (!body(call, 16, &b)) return;
  const int32_t cid = b.i32();
  int32_t n = 0, bbl = 0;
  const char *t = text(b, &n);
  const int32_t grammar = b.i32();
  const char *bb = text(b, &bbl);
  if (b.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_sqlconn_t *conn = findconn(call, cid, "hp/src/hpsqpre", __LINE__);
  if (conn == nullptr) return;
  auto *st = static_cast<hp_sqlstmt_t *>(hsmemcal(1, sizeof(hp_sqlstmt_t)));
  // Two more bytes hold the ';' and the NUL. For an 8-byte text the buffer has 10 bytes and
  // textlen is 9, counting the ';' but not the NUL.
  char *copy = static_cast<char *>(hsmemget(static_cast<size_t>(n) + 2));
  if (st == nullptr || copy == nullptr) {
    hsmemfre(st);
    hsmemfre(copy);
    call->status = HP_RC_SQLNOMEM;
    return;
  }
  if (n > 0) std::memcpy(copy, t, static_cast<size_t>(n));
  copy[n] = ';';
  copy[n + 1] = '\0';
  st->tag = HP_TAG_SQS;
  st->conn = conn;
  st->text = copy;
  st->textlen = n + 1;
  st->bufs[0] = copy;
  st->lsock = st->dsock = -1;
  st->blksize = 65536;
  int32_t id = 0;
  // The statement is linked to its connection only once it has an ID, so here the two blocks are
  // freed directly.
  if (hs_rc_t r = hsidtadd(call->gcb->ids, st, &id); r != 0) {
    hsmemfre(copy);
    hsmemfre(st);
    call->status = r;
    return;
  }
  st->id = id;
  st->next = conn->stmts;
  if (conn->stmts != nullptr) conn->stmts->prev = st;
  conn->stmts = st;
  auditstart(conn, 1);
  conn->sess.grammar = grammar;
  (void)xhldefset(conn->libref);
  (void)xhlbufset(bbl, bb);
  attach(conn);
  hs_rc_t rc = 0;
  if (tsactive(conn)) {
    // Another dialect: the table services prepare the statement text.
    st->ts = static_cast<hp_tsstmt_t *>(hsmemcal(1, sizeof(hp_tsstmt_t)));
    if (st->ts == nullptr) {
      rc = HP_RC_SQLNOMEM;
    } else {
      st->release = tsstmtrelease;
      st->ts->conn = conn->ts;
      // The bridge statement borrows the text, which stays with the statement in bufs[0].
      st->ts->text = st->text;
      st->ts->textlen = st->textlen;
      rc = hptsprep(st->ts);
      st->ncols = st->ts->ncols;
    }
  } else {
    PrepArgs a{conn, st, 0};
    // A nonzero code here means an exception cut the preparation short, and a.rc was not set by
    // it. Otherwise prepsel's own status counts.
    rc = hsthrctxrun(prepwork, &a);
    if (rc != 0) {
      xpprintf("%1zPrepare aborted by SQL run-time exception.");
      xprcmsg(rc);
    } else {
      rc = a.rc;
    }
  }
  detach(conn);
  Reply r(HP_RK_SQPRE, rc);
  r.i32(rc == 0 ? st->id : 0);
  r.i32(rc == 0 ? st->ncols : 0);
  logtext(conn, r);
  call->status = r.send(call->gcb);
  // The reply has already given 0 as the ID, so the requester cannot name this statement again.
  if (rc != 0) (void)hpfrstmt(st);
}

hs_rc_t hpsqlayout(hp_sqlstmt_t *st) {
  int64_t len = 0;
  st->ncharcols = 0;
  for (int32_t i = 0; i < st->ncols; ++i) {
    len += st->cols[i].length > 0 ? st->cols[i].length : 0;
    if (st->cols[i].type == 2) st->ncharcols++;
  }
  // The sum is kept in 64 bits and capped at 536870911, so the narrowing below and a block of one
  // very long row both stay within 32 bits.
  if (len > 0x7fffffff / 4) return HP_RC_SQLNOMEM;
  st->rowlen = static_cast<int32_t>(len);
  st->blksize = 65536;
  // Whole rows only: columns of 8, 20 and 12 bytes make a 40-byte row, 1638 rows fit in 65536
  // bytes, and blksize becomes 65520. A row longer than 65536 bytes gives 0 here and is raised to
  // one row a block.
  st->rowsper = st->rowlen > 0 ? st->blksize / st->rowlen : 0;
  if (st->rowsper == 0) st->rowsper = 1;
  st->blksize = st->rowlen * st->rowsper;
  // Rounds up to a multiple of 8: 40 stays 40, 41 becomes 48.
  const size_t rowroom = (static_cast<size_t>(st->rowlen) + 7) & ~static_cast<size_t>(7);
  // A statement of the table services gets the bridge area behind the coding buffer, 8-byte aligned: the
  // driver's row (with its column offsets) or the bound row and one 8-byte indicator a column.
  size_t area = 0;
  if (st->ts != nullptr) {
    // Without offsets, a bound row of 41 bytes and 3 columns needs 48 + 24 = 72 bytes.
    const int64_t drv = st->ts->offsets != 0 ? st->ts->drvrowsize
                                             : ((st->ts->rowlen + 7) & ~int64_t{7}) + 8 * int64_t{st->ncols};
    if (drv < 0 || drv > 0x7fffffff) return HP_RC_SQLNOMEM;
    area = static_cast<size_t>(drv) + 16;
  }
  hsmemfre(st->bufs[2]);
  // One allocation holds everything in this order: the row, the block, the coding buffer with 8
  // bytes more than a block, and the bridge area. The pointers set below are places inside it and
  // must not be freed themselves.
  st->bufs[2] = hsmemget(rowroom + 2 * static_cast<size_t>(st->blksize) + 8 + area);
  if (st->bufs[2] == nullptr) return HP_RC_SQLNOMEM;
  st->rowbuf = static_cast<char *>(st->bufs[2]);
  st->blkbuf = st->rowbuf + rowroom;
  st->codebuf = st->blkbuf + st->blksize;
  if (st->ts != nullptr) {
    const auto at = reinterpret_cast<uintptr_t>(st->codebuf + st->blksize + 8);
    // Rounding up moves the start by at most 7 bytes, and the 16 spare bytes cover that. With 72
    // bytes needed, area is 88 and 80 are cleared, ending at byte 87 at the latest.
    st->ts->area = reinterpret_cast<char *>((at + 7) & ~uintptr_t{7});
    std::memset(st->ts->area, 0, area - 8);
  }
  st->blkbytes = st->blkrows = 0;
  hpsqaim(st);
  return 0;
}

// Must be called again whenever blkbytes changes, or the next row overwrites the last. For columns
// of 8, 20 and 12 bytes the first row's values lie at 0, 8 and 28, and with blkbytes at 40 the
// second row's lie at 40, 48 and 68. A column of length 0 or less takes no room.
void hpsqaim(hp_sqlstmt_t *st) {
  // Fetch writes each column straight into the block's next row, so a row is copied once on its way out.
  char *row = st->blkbuf + st->blkbytes;
  for (int32_t i = 0; i < st->ncols; ++i) {
    st->cols[i].value = row;
    row += st->cols[i].length > 0 ? st->cols[i].length : 0;
  }
}

void hpsqdes(hp_methcall_t *call) {
  hp_body_t b(nullptr, 0);
  if (!body(call, 4, &b)) return;
  hp_sqlstmt_t *st = findstmt(call, b.i32(), "hp/src/hpsqdes", __LINE__);
  if (st == nullptr) return;
  hp_sqlconn_t *conn = st->conn;
  hsmemfre(st->bufs[1]);
  // At least one record is requested even without columns, so that null means a shortage of
  // memory. The records of an earlier describe were freed just before.
  st->bufs[1] = hsmemcal(static_cast<size_t>(st->ncols > 0 ? st->ncols : 1), sizeof(hp_sqlcol_t));
  st->cols = static_cast<hp_sqlcol_t *>(st->bufs[1]);
  if (st->cols == nullptr) {
    call->status = HP_RC_SQLNOMEM;
    return;
  }
  attach(conn);
  hs_rc_t rc = 0;
  if (st->ts != nullptr) {
    st->ts->cols = st->cols;
    st->ts->ncols = st->ncols;
    rc = hptsdesc(st->ts);
  } else {
    rc = st->ctx != nullptr ? conn->env->ops.descsel(static_cast<sql_stmtctx_t *>(st->ctx), st->cols) : HP_RC_BADID;
  }
  detach(conn);
  if (rc == 0) rc = hpsqlayout(st);
  // Comes after the layout, when the bridge area and the column addresses exist.
  if (rc == 0 && st->ts != nullptr) rc = hptscols(st->ts);
  Reply r(HP_RK_SQDES, rc);
  logtext(conn, r);
  call->status = r.send(call->gcb);
  // The column replies follow only a successful first reply. Their number is not repeated here,
  // since the prepare reply has already given it.
  if (rc != 0 || call->status != 0) return;
  for (int32_t i = 0; i < st->ncols; ++i) {
    const hp_sqlcol_t &c = st->cols[i];
    Reply k(HP_RK_SQCOL, 0);
    k.i32(c.type);
    k.i32(c.length);
    // Lengths are forced into the field's range before they are used: -1 becomes 0 and 40 becomes
    // 32.
    k.padded(c.name, 32, static_cast<size_t>(std::max<int16_t>(0, std::min<int16_t>(c.namelen, 32))));
    const int32_t m = std::max<int16_t>(0, std::min<int16_t>(c.name2len, 32));
    k.txt(c.name2, m);
    const int32_t l = std::max<int16_t>(0, std::min<int16_t>(c.labellen, 256));
    k.txt(c.label, l);
    k.padded(c.format, 32, static_cast<size_t>(std::max<int16_t>(0, std::min<int16_t>(c.formatlen, 32))));
    k.i16(c.formatw);
    k.i16(c.formatd);
    k.padded(c.informat, 32, static_cast<size_t>(std::max<int16_t>(0, std::min<int16_t>(c.informatlen, 32))));
    k.i16(c.informatw);
    k.i16(c.informatd);
    if ((call->status = k.send(call->gcb)) != 0) return;
  }
}

void hpsqfet(hp_methcall_t *call) {
  hp_body_t b(nullptr, 0);
  if (!body(call, 4, &b)) return;
  hp_sqlstmt_t *st = findstmt(call, b.i32(), "hp/src/hpsqfet", __LINE__);
  if (st == nullptr) return;
  hp_sqlconn_t *conn = st->conn;
  HPDGCB *gcb = call->gcb;
  // A fetch thread of an earlier fetch owns the context until it has ended.
  if (st->thread != nullptr) (void)hsthrjoin(st->thread, &st->thread, nullptr);
  st->thread = nullptr;
  // Sends a repeated fetch back to the start of the block, so that the first row lands there.
  if (st->rowbuf != nullptr) {
    st->blkbytes = st->blkrows = 0;
    hpsqaim(st);
  }
  attach(conn);
  hs_rc_t rc = 0;
  // Without a describe there is no row buffer, and without a prepared context there is nothing to
  // run; both are answered as a bad ID.
  if (st->rowbuf == nullptr || (st->ts == nullptr && st->ctx == nullptr)) {
    rc = HP_RC_BADID;
  } else if (st->ts != nullptr) {
    // The table services run the prepared statement, then hand over its first row.
    rc = hptsexec(conn->ts, st->ts, nullptr, 0);
    if (rc == 0) rc = hptsfetch(st->ts);
  } else {
    // The first row is fetched before any socket is opened, so an early failure or an empty result
    // is told in the reply itself. On success that row already lies at the start of the block when
    // the thread begins.
    rc = conn->env->ops.fetch(static_cast<sql_stmtctx_t *>(st->ctx), nullptr);
  }
  int port = 0;
  if (rc == 0) {
    int ls = -1;
    rc = hpinsoc(gcb, &ls, &port);
    if (rc != 0) {
      xpprintf("%1zUnable to open listen port for SQL connection");
      xprcmsg(rc);
      port = 0;
    } else {
      st->lsock = ls;
      st->port = port;
      // The statement gets its own log in memory, apart from the connection's, and hpsqdst copies
      // it over once the thread has ended. One left from an earlier fetch is closed first.
      if (st->log != nullptr) st->log->close(st->log);
      st->log = nullptr;
      hs_rc_t lr = sqllogopen(SQLLOG_MEMORY, &st->log);
      if (lr != 0 || st->log == nullptr) {
        st->log = nullptr;
        xpprintf("%1zUnable to create SQL statement log");
        xprcmsg(lr != 0 ? lr : HP_RC_SQLNOMEM);
        rc = lr != 0 ? lr : HP_RC_SQLNOMEM;
      }
    }
  }
  detach(conn);
  Reply r(HP_RK_SQFET, rc);
  // An empty result is marked by severity -1 in the header, besides its status; the port and row
  // sizes are then 0.
  if (rc == SQL_RC_EOD) r.severity(-1);
  r.i32(rc == 0 ? port : 0);
  r.i32(rc == 0 ? st->rowlen : 0);
  r.i32(rc == 0 ? st->rowsper : 0);
  logtext(conn, r);
  call->status = r.send(gcb);
  if (rc != 0) {
    // The listener may be open already when the statement log could not be made.
    if (st->lsock >= 0) ::close(st->lsock);
    st->lsock = -1;
    return;
  }
  int ds = -1;
  // The reply must be sent before this wait, because it names the port to connect to.
  hs_rc_t ar = hpaccpt(gcb, gcb->sock, st->lsock, -1, &ds);
  ::close(st->lsock);
  st->lsock = -1;
  if (ar != 0) {
    hslog("Unable to open data socket on SQL statement\n");
    // The reply has gone out, so later failures are kept in the statement, and hpsqdst prints them
    // when they are negative.
    st->final = ar;
    return;
  }
  st->dsock = ds;
  // All of this must be set before the thread is created, as it may start running at once with the
  // same statement.
  st->final = 0;
  st->rowssent = 0;
  st->blkbytes = st->blkrows = 0;
  if (vvcrthrd(nullptr, nullptr, hpsqthread, st, 0, &st->thread, 0x40012) != 0) {
    st->thread = nullptr;
    hslog("Unable to start SQL thread on statement\n");
    st->final = HP_RC_NOTHREAD;
    ::close(st->dsock);
    st->dsock = -1;
  }
}

void hpsqdst(hp_methcall_t *call) {
  hp_body_t b(nullptr, 0);
  if (!body(call, 4, &b)) return;
  hp_sqlstmt_t *st = findstmt(call, b.i32(), "hp/src/hpsqdst", __LINE__);
  if (st == nullptr) return;
  hp_sqlconn_t *conn = st->conn;
  // The fetch thread ends before anything of the statement is read.
  if (st->thread != nullptr) (void)hsthrjoin(st->thread, &st->thread, nullptr);
  st->thread = nullptr;
  // Must happen before hpfrstmt, while the statement's log still exists, so that the thread's
  // messages reach this reply.
  if (st->log != nullptr && conn->sess.log != nullptr) (void)st->log->copy(st->log, conn->sess.log);
  attach(conn);
  if (st->final < 0) xprcmsg(st->final);
  if (auditing(conn)) {
    // A fetched statement is audited here and not at prepare, because the number of rows sent is
    // final only after the join. Its text is also still there, which hpfrstmt would end.
    conn->kind = 1;
    conn->count = st->rowssent;
    auditwrite(conn, st->text, st->textlen);
  }
  const hs_rc_t rc = hpfrstmt(st);
  detach(conn);
  if (rc != 0) {
    call->status = rc;
    return;
  }
  Reply r(0, 0);
  logtext(conn, r);
  call->status = r.send(call->gcb);
}

void hpsqexe(hp_methcall_t *call) {
  hp_body_t b(nullptr, 0);
  if (!body(call, 16, &b)) return;
  const int32_t cid = b.i32();
  int32_t n = 0, bbl = 0;
  const char *t = text(b, &n);
  const char *bb = text(b, &bbl);
  const int32_t ack = b.i32();
  if (b.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_sqlconn_t *conn = findconn(call, cid, "hp/src/hpsqexe", __LINE__);
  if (conn == nullptr) return;
  (void)xhldefset(conn->libref);
  (void)xhlbufset(bbl, bb);
  // The session borrows this text from the request body for one statement. Both fields are cleared
  // after the run, so that no later statement sees a stale pointer.
  conn->sess.bblen = bbl;
  conn->sess.bb = const_cast<char *>(bb);
  // The copy outlasts the run, since execreply needs the same text for the audit record.
  const std::string stmt = stmtcopy(t, n);
  if (ack == 0) {
    // The acknowledgement names the connection log, where a detached statement's messages stay.
    char msg[4200] = {};
    const char *path = conn->sess.log != nullptr && conn->sess.log->path != nullptr ? conn->sess.log->path : "";
    int32_t m = xpgmsg(msg, static_cast<int32_t>(sizeof msg - 1), 0, kMsgDetached, path);
    if (m < 0) m = 0;
    // The NUL is sent as part of the text, so a 30-byte message goes out with length 31, and a
    // failed lookup goes out as the NUL alone.
    msg[m] = '\0';
    Reply a(HP_RK_SQACK, 0);
    a.txt(msg, m + 1);
    // If the acknowledgement cannot be sent, the statement does not run.
    if ((call->status = a.send(call->gcb)) != 0) return;
  }
  conn->ack = ack;
  const hs_rc_t rc = runstmt(call, conn, stmt.data(), static_cast<int32_t>(stmt.size()), true);
  conn->sess.bb = nullptr;
  conn->sess.bblen = 0;
  execreply(call, conn, HP_RK_SQEXE, rc, stmt);
}

void hpsqblkl(hp_methcall_t *call) {
  hp_body_t b(nullptr, 0);
  if (!body(call, 12, &b)) return;
  const int32_t cid = b.i32();
  int32_t n = 0;
  const char *t = text(b, &n);
  const int32_t flags = b.i32();
  if (b.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_sqlconn_t *conn = findconn(call, cid, "hp/src/hpsqblkl", __LINE__);
  if (conn == nullptr) return;
  (void)xhldefset(conn->libref);
  // Set only around the run: hpsqblkopen, which the engine calls while the statement runs, refuses
  // to open a data path when this is null.
  conn->sess.blkgcb = call->gcb;
  conn->sess.blkflags = flags;
  const std::string stmt = stmtcopy(t, n);
  // With `dialects` false the text goes straight to the server's own engine, even while another
  // dialect is active.
  const hs_rc_t rc = runstmt(call, conn, stmt.data(), static_cast<int32_t>(stmt.size()), false);
  conn->sess.blkgcb = nullptr;
  execreply(call, conn, HP_RK_SQBLKL, rc, stmt);
}

// Runs in the middle of hpsqblkl's runstmt. The open reply names the port, column replies follow
// if wanted, and only then does it wait for the connection. `datasock` is written on success only.
hs_rc_t hpsqblkopen(hp_sqlsess_t *sess, int32_t ncols, const int32_t *coltypes, const int32_t *collens,
                    int32_t rowlen, int32_t rowsper, int *datasock) {
  auto *gcb = static_cast<HPDGCB *>(sess->blkgcb);
  const int32_t flags = sess->blkflags;
  // Bit 1 of the flags refuses the open whatever else is set; either of bits 2 and 4 asks for the
  // column replies. So 4 opens with columns, 8 opens without them and 5 is refused.
  if (gcb == nullptr || (flags & 1) != 0) return HP_RC_BADID;
  int ls = -1, port = 0;
  if (hs_rc_t rc = hpinsoc(gcb, &ls, &port); rc != 0) {
    xpprintf("%1zUnable to open listen port for SQL connection");
    xprcmsg(rc);
    return HP_RC_BADID;
  }
  const bool cols = (flags & 6) != 0;
  Reply r(HP_RK_BLKOPEN, 0);
  r.i32(port);
  r.i32(rowlen);
  r.i32(rowsper);
  r.i32(cols ? ncols : 0);
  r.i32(0);
  r.i32(0);
  hs_rc_t rc = r.send(gcb);
  // Stops at the first reply that fails; the accept is then skipped and the listener closed.
  for (int32_t i = 0; rc == 0 && cols && i < ncols; ++i) {
    Reply k(HP_RK_BLKCOL, 0);
    k.i32(coltypes[i]);
    k.i32(collens[i]);
    rc = k.send(gcb);
  }
  int ds = -1;
  if (rc == 0) rc = hpaccpt(gcb, gcb->sock, ls, -1, &ds);
  ::close(ls);
  if (rc != 0) {
    hslog("Unable to open data socket on SQL BlockLoad statement\n");
    return HP_RC_BADID;
  }
  *datasock = ds;
  return 0;
}

namespace {

// The block load of the SQL engine reaches the data path and the parallel loader through its hook.
[[maybe_unused]] const bool g_blkhook = [] {
  // The variable exists for its initializer, which fills the table during static initialization,
  // so no explicit call is needed. The lambdas capture nothing and so convert to plain function
  // pointers.
  sql_blkhook_t *h = sqlblkhook();
  h->blkopen = hpsqblkopen;
  h->recv = hpsnrecvs;
  h->ldinit = [](const char *member, int32_t memlen, da_fid_t *table, int32_t nbufs, int32_t workers,
                 std::atomic<int32_t> *stop, void **loader) {
    // Starts as null so that the engine gets a defined value even if plinit fails without setting
    // it.
    pl_loader_t *l = nullptr;
    const hs_rc_t rc = plinit(member, memlen, table, nbufs, 0, workers, stop, &l);
    *loader = l;
    return rc;
  };
  // The engine holds the loader as a plain pointer. This and the following entries cast it back,
  // so they must be given what ldinit stored.
  h->ldstart = [](void *l) { return static_cast<pl_loader_t *>(l)->ops->start(static_cast<pl_loader_t *>(l)); };
  h->ldbufsize = [](void *l, int32_t *bytes) {
    plstats_t st;
    const hs_rc_t rc = static_cast<pl_loader_t *>(l)->ops->info(static_cast<pl_loader_t *>(l), &st);
    *bytes = st.bufbytes;
    return rc;
  };
  h->ldgetbuf = [](void *l, void **data, int32_t *bytes) {
    return static_cast<pl_loader_t *>(l)->ops->getbuf(static_cast<pl_loader_t *>(l), data, bytes);
  };
  h->ldputbuf = [](void *l, int32_t bytes) {
    return static_cast<pl_loader_t *>(l)->ops->putbuf(static_cast<pl_loader_t *>(l), bytes);
  };
  h->ldstop = [](void *l) { return static_cast<pl_loader_t *>(l)->ops->stop(static_cast<pl_loader_t *>(l)); };
  h->ldterm = [](void *l, int32_t abandon) {
    return static_cast<pl_loader_t *>(l)->ops->term(static_cast<pl_loader_t *>(l), abandon);
  };
  return true;
}();

}  // namespace
