// The refresh of a materialized view (see sqlvrfmv.h). The thread shares nothing with the statement that
// started it: the argument holds copies of what it needs, it runs in a statement context, library list and
// print block of its own, and its statements print into an in-memory log. The state change from current to
// refreshing is made under the file's write lock with the state read again, so of several refreshes
// started for one view only one rebuilds.
#include "sqlvrfmv.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <new>

#include "hsmempool.h"
#include "hsthread.h"
#include "hsutil.h"
#include "sqldisp.h"
#include "sqllog.h"
#include "sqlparse.h"
#include "sqlsvc.h"
#include "sqlvexp.h"
#include "sqxlibasgn.h"
#include "vvgcb.h"
#include "winiowrap.h"
#include "xcfile.h"
#include "xhlib.h"
#include "xhlsess.h"
#include "xomem.h"
#include "xpprint.h"

struct sqlvrf_arg_t {
  int16_t namelen;
  char name[32];     // the view
  char viewlib[8];   // the view's library as the starting statement named it
  char libref[8];    // the refresh's own reference to that library
  int32_t delay;     // seconds to wait before the rebuild
  char engine[8];
  char *options;     // the library's assignment text (owned)
  hp_sqlsess_t sess;  // the connection as the nested statements see it
  sql_opts_t opts;
};

namespace {

std::atomic<int32_t> g_running{0};
std::atomic<int32_t> g_rebuilds{0};
std::atomic<uint32_t> g_counter{0};

char *dup(const char *text, size_t n) {
  auto *p = static_cast<char *>(hsmemget(n + 1));
  if (p == nullptr) return nullptr;
  if (n > 0) std::memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

void freearg(sqlvrf_arg_t *a) {
  if (a == nullptr) return;
  hsmemfre(a->options);
  a->~sqlvrf_arg_t();
  hsmemfre(a);
}

// A name the index statement may carry: 1 to 32 characters of letters, digits and underscores, not
// beginning with a digit; with `dot` one "." in front (the materialized table).
bool plainname(const char *s, int32_t n, bool dot) {
  if (dot) {
    if (n < 2 || s[0] != '.') return false;
    ++s;
    --n;
  }
  if (n < 1 || n > 32) return false;
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A build statement of the record: "create materialized table ", the record's table (a plain name after
// the "."), a blank, and no ";" before its end other than trailing ones.
bool buildstmt(const char *text, int32_t n, const char *table, int32_t tlen) {
  static const char head[] = "create materialized table ";
  const int32_t h = static_cast<int32_t>(sizeof head - 1);
  if (!plainname(table, tlen, true) || n < h + tlen + 1 || strncasecmp(text, head, static_cast<size_t>(h)) != 0 ||
      strncasecmp(text + h, table, static_cast<size_t>(tlen)) != 0 || text[h + tlen] != ' ')
    return false;
  int32_t end = n;
  while (end > 0 && (text[end - 1] == ';' || text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  bool quoted = false;
  char q = 0;
  for (int32_t i = h + tlen; i < end; ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == q) quoted = false;
    } else if (c == '\'' || c == '"') {
      quoted = true;
      q = c;
    } else if (c == ';') {
      return false;
    }
  }
  return true;
}

struct refresh_t {
  sqlvrf_arg_t *arg;
  sql_stmtctx_t *ctx = nullptr;
  sqllog_t *log = nullptr;
  xc_cursor_t *f = nullptr;
  int64_t at = 0;  // the record's offset
  sqlmvrec_t rec{};

  bool open() {
    xc_openreq_t req{};
    std::memcpy(req.nb.libref, arg->libref, 8);
    std::memset(req.nb.name, ' ', sizeof req.nb.name);
    std::memcpy(req.nb.name, arg->name, static_cast<size_t>(arg->namelen));
    req.nb.namelen = arg->namelen;
    std::memcpy(req.nb.type, "VIEW    ", 8);
    req.flags = 0x4008;
    if (sqlvopen(&f, &req) != 0 || f == nullptr) {
      f = nullptr;
      xpprintf("sqlview:RefreshThread: xcopen2 failed\n");
      return false;
    }
    sqlvver_t ver;
    int64_t treeoff = 0;
    if (ReadViewHeader(f, &ver, &treeoff) != 0) return false;
    at = ver.mvoff;
    return at > 0;
  }
  bool readrec() { return xcpoint(f, at) == 0 && sqlvreadn(f, &rec, sizeof rec) == 0; }
  // Writes the record back under the write lock.
  bool writerec() {
    if (xclock(f, 16) != 0) return false;
    const bool ok = xcpoint(f, at) == 0 && xcwrite(f, &rec, sizeof rec) == 0;
    return xclock(f, 4) == 0 && ok;
  }
  // current to refreshing, under the lock with the state read again: false when another refresh has it.
  bool claim() {
    if (xclock(f, 16) != 0) {
      xpprintf("sqlview:RefreshThread: xclock WRITEWAIT failed\n");
      return false;
    }
    bool ok = readrec() && (rec.state & SQLMV_CURRENT) != 0;
    if (ok) {
      rec.state = (rec.state & ~SQLMV_CURRENT) | SQLMV_REFRESHING;
      ok = xcpoint(f, at) == 0 && xcwrite(f, &rec, sizeof rec) == 0;
      if (!ok) xpprintf("sqlview:RefreshThread: xcwrite failed\n");
    }
    if (xclock(f, 4) != 0) {
      xpprintf("sqlview:RefreshThread: xclock UNLOCK failed\n");
      return false;
    }
    return ok;
  }
  // The rebuild: the build statement, then the listed indexes (a failing one stops the rest).
  bool sqlvrfmv() {
    log->attach(log);
    rec.stmt[SQLMV_STMTLEN - 1] = '\0';
    const int32_t len = static_cast<int32_t>(std::strlen(rec.stmt));
    const int32_t tlen = rec.namelen < 0 ? 0 : (rec.namelen > 34 ? 34 : rec.namelen);
    g_rebuilds.fetch_add(1);
    // The statement comes from the file and runs as the user whose query found the view stale: only the
    // rebuild of the record's own table is run.
    hs_rc_t rc = buildstmt(rec.stmt, len, rec.name, tlen) ? sqlexecimm(ctx, rec.stmt, len, nullptr) : SQLV_RC_READ;
    if (rc != 0) {
      log->detach(log);
      xpprintf("sqlview:sqlvrfmv: %s failed\n", rec.stmt);
      return false;
    }
    const int32_t nidx = rec.nidx < 0 ? 0 : (rec.nidx > SQLMV_MAXIDX ? SQLMV_MAXIDX : rec.nidx);
    if ((rec.state & SQLMV_INDEXES) != 0 && nidx > 0) {
      char *text = static_cast<char *>(hsmemget(125));
      if (text == nullptr) {
        log->detach(log);
        xpprintf("sqlview:sqlvrfmv: HSMALLOC failed\n");
        return false;
      }
      for (int32_t i = 0; i < nidx; ++i) {
        const int32_t n = rec.idxlen[i] < 0 ? 0 : (rec.idxlen[i] > 32 ? 32 : rec.idxlen[i]);
        // Names from the file go into statement text only when they are plain names.
        if (!plainname(rec.idxname[i], n, false) || !plainname(rec.name, tlen, true)) {
          std::snprintf(text, 125, "create index %.*s on %.*s(%.*s);", n, rec.idxname[i], tlen, rec.name, n,
                        rec.idxname[i]);
          xpprintf("sqlview:sqlvrfmv: %s failed\n", text);
          break;
        }
        std::snprintf(text, 125, "create index %.*s on %.*s(%.*s);", n, rec.idxname[i], tlen, rec.name, n,
                      rec.idxname[i]);
        rc = sqlexecimm(ctx, text, static_cast<int32_t>(std::strlen(text)), nullptr);
        if (rc != 0) {
          xpprintf("sqlview:sqlvrfmv: %s failed\n", text);
          break;
        }
      }
      hsmemfre(text);
    }
    log->detach(log);
    return true;
  }
  void run() {
    ctx = new (std::nothrow) sql_stmtctx_t();
    if (ctx == nullptr) {
      xpprintf("sqlview:RefreshThread: HSMALLOC failed\n");
      return;
    }
    ctx->session = ctx->conn = &arg->sess;
    if (sqlctxinit(ctx) != 0) return;
    ctx->opts = arg->opts;
    if (sqlctxpools(ctx) != 0) return;
    ctx->live = 1;
    if (sqllogopen(SQLLOG_MEMORY, &log) != 0) {
      log = nullptr;
      return;
    }
    arg->sess.log = log;
    // The refresh's own reference to the view's library is its default library; the view's own name for
    // it is assigned too, so that the build statement's names of that library are found.
    if (sqxlibasgn(ctx, arg->libref, arg->options, nullptr, 0) != 0) {
      xpprintf("sqlview:RefreshThread: sqxlibasgn failed\n");
      return;
    }
    xh_libinfo_t info{};
    std::memcpy(info.libref, arg->libref, 8);
    if (xhlinfo(&info) != 0) {
      xpprintf("sqlview:RefreshThread: xhlinfo failed\n");
      return;
    }
    (void)xhldefset(arg->libref);
    if (arg->viewlib[0] != ' ' && std::memcmp(arg->viewlib, arg->libref, 8) != 0)
      (void)sqxlibasgn(ctx, arg->viewlib, arg->options, nullptr, 0);
    (void)sqlgrammar("vorn", nullptr);
    if (!open()) return;
    if (!readrec()) {
      xpprintf("sqlview:RefreshThread: xcread failed\n");
      return;
    }
    if ((rec.state & SQLMV_CURRENT) == 0) {
      if ((rec.state & (SQLMV_REFRESHING | 0x4)) == 0)
        xpprintf("sqlview:RefreshThread: Bad MV state=%d\n", static_cast<int>(rec.state));
      return;
    }
    if (!claim()) return;
    // The file open for update keeps readers out of it, so it is closed while the refresh waits and
    // rebuilds: readers meanwhile find the view refreshing and use its definition.
    (void)xcclose(f, 0);
    f = nullptr;
    if (arg->delay > 0) WINsleep(static_cast<unsigned>(arg->delay));
    if (!sqlvrfmv()) {
      xpprintf("sqlview:RefreshThread: sqlvrfmv failed\n");
      return;
    }
    // The record again (the rebuild left it alone), then current with the new time.
    if (!open() || !readrec()) {
      xpprintf("sqlview:RefreshThread: sqlvrfmv failed\n");
      return;
    }
    rec.state = (rec.state & ~(SQLMV_REFRESHING | 0x4)) | SQLMV_CURRENT;
    rec.built = hsdatetime();
    if (!writerec()) xpprintf("sqlview:RefreshThread: sqlvrfmv failed\n");
  }
  void end() {
    if (f != nullptr) (void)xcclose(f, 0);
    if (ctx != nullptr) {
      if (ctx->live) sqlctxreset(ctx);
      (void)stj_libfree(ctx);
      sqlctxterm(ctx);
      delete ctx;
    }
    if (log != nullptr) log->close(log);
    freearg(arg);
  }
};

}  // namespace

hs_rc_t sqlvrfarg(sql_stmtctx_t *ctx, const sql_tabref_t *ref, sqlvrf_arg_t **out) {
  *out = nullptr;
  auto *a = static_cast<sqlvrf_arg_t *>(hsmemget(sizeof(sqlvrf_arg_t)));
  if (a == nullptr) return hs_rc(0x80000407);
  new (a) sqlvrf_arg_t();
  a->namelen = ref->namelen < 0 ? 0 : (ref->namelen > 32 ? 32 : ref->namelen);
  std::memcpy(a->name, ref->name, static_cast<size_t>(a->namelen));
  std::memcpy(a->viewlib, ref->libref, 8);
  // Each refresh names the library by a reference of its own.
  char ref8[9];
  std::snprintf(ref8, sizeof ref8, "X%07X", (g_counter.fetch_add(1) + 1) & 0xFFFFFFFu);
  std::memcpy(a->libref, ref8, 8);
  const auto *sess = static_cast<const hp_sqlsess_t *>(ctx->conn);
  std::memcpy(a->engine, sess != nullptr && sess->engine != nullptr ? sess->engine : "VORNENG ", 8);
  const char *text = sess != nullptr ? sess->conntext : nullptr;
  const size_t n = text != nullptr && sess->connlen > 0 ? static_cast<size_t>(sess->connlen) : 0;
  a->options = dup(text != nullptr ? text : "", n);
  if (a->options == nullptr) {
    freearg(a);
    return hs_rc(0x80000407);
  }
  a->sess.engine = a->engine;
  a->sess.conntext = a->options;
  a->sess.connlen = static_cast<int32_t>(n);
  a->sess.encnum = sess != nullptr ? sess->encnum : -1;
  if (sess != nullptr) std::memcpy(a->sess.encname, sess->encname, sizeof a->sess.encname);
  a->sess.usertoken = ctx->usertoken;
  a->delay = sess != nullptr ? sess->mvrefresh : 0;
  a->opts = ctx->opts;
  *out = a;
  return 0;
}

hs_rc_t sqlvrfstart(sqlvrf_arg_t *arg) {
  hs_thread_t *t = nullptr;
  g_running.fetch_add(1);
  const hs_rc_t rc = vvcrthrd(nullptr, nullptr, RefreshThread, arg, HS_THR_DETACHED, &t, VV_OWNPRINT | VV_OWNLIBLIST);
  if (rc != 0) {
    g_running.fetch_sub(1);
    freearg(arg);
  }
  return rc;
}

void sqlvrfstats(int32_t *running, int32_t *rebuilds) {
  *running = g_running.load();
  *rebuilds = g_rebuilds.load();
}

void *RefreshThread(void *p) {
  refresh_t r{static_cast<sqlvrf_arg_t *>(p)};
  r.run();
  r.end();
  g_running.fetch_sub(1);
  return p;
}
