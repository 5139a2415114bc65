// The table-services connection of an SQL connection: the in-memory journal, the environment and
// connection handles, the connection text naming the connection's library and the session's LIBNAME
// libraries as catalogs, and the copy of every call's diagnostics into the journal.
#include "hptsconn.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "hptsmeth.h"
#include "hptsstmt.h"
#include "hskernel.h"
#include "hsnlsops.h"
#include "hstsops.h"
#include "xhlib.h"

namespace {

// Diagnostic-field and diagnostic-record methods of each handle kind.
struct diagmeth {
  int32_t field, record;
};
// Indexed directly by handle kind. Kinds start at 1, so entry 0 only fills the slot, and diag
// rejects kinds outside 1 to 3 before the lookup.
constexpr diagmeth diagmeths[4] = {{0, 0}, {5, 6}, {7, 8}, {20, 21}};

// Works in two passes: it reads the records into memory first, then writes them all or none.
// Whether to write is known only after the last SQLSTATE has been compared with `expected`.
// Problems while reading diagnostics are not reported, so they never replace the status of the
// call being diagnosed.
hs_rc_t diag(int32_t kind, qv_tshdl_t *h, qv_journal_t *journal, const char16_t *expected) {
  hs_kext_t *dm = hpqvtsstate()->edcm;
  if (h == nullptr || dm == nullptr || kind < 1 || kind > 3 || journal == nullptr) return 0;
  int32_t count = 0;
  if (hstscall(dm, h, kind, diagmeths[kind].field, 1, 2, reinterpret_cast<intptr_t>(&count)) != 0) return 0;
  struct rec {
    char16_t state[6];
    std::u16string text;
  };
  std::vector<rec> recs;
  bool other = expected == nullptr;
  char16_t msg[QV_TS_MSGMAX + 1];
  for (int32_t r = 1; r <= count; ++r) {
    rec x{};
    int32_t native = 0;
    int16_t len = 0;
    // A nonzero status ends the loop early; the records gathered up to then are still judged and
    // written.
    if (hstscall(dm, h, kind, diagmeths[kind].record, r, reinterpret_cast<intptr_t>(x.state),
                 reinterpret_cast<intptr_t>(&native), reinterpret_cast<intptr_t>(msg),
                 static_cast<intptr_t>(QV_TS_MSGMAX + 1), reinterpret_cast<intptr_t>(&len)) != 0)
      break;
    // The reported length is not trusted as a copy size: a negative one gives an empty text, and
    // one above QV_TS_MSGMAX is cut to what msg can hold.
    size_t n = len < 0 ? 0 : static_cast<size_t>(len);
    x.text.assign(msg, n > QV_TS_MSGMAX ? QV_TS_MSGMAX : n);
    // One differing state is enough to have every record written, the expected ones included. With
    // a null `expected` the flag is set from the start and no comparison is made.
    if (!other && std::char_traits<char16_t>::compare(x.state, expected, 5) != 0) other = true;
    recs.push_back(std::move(x));
  }
  // The kernel's journal keeps text pieces without a level: a reader derives it again (hptsdiaglevel).
  if (other)
    for (const rec &x : recs) (void)journal->ops->write(journal, x.text.data(), x.text.size());
  return 0;
}

// The text without trailing blanks (at most `max` characters), in 16-bit text. Library references are
// names of letters, digits and underscores, so each byte is one character.
std::u16string wide(const char *s, size_t max) {
  // The length is bounded because an 8-character name in the LIBNAME list fills its field and has
  // no terminator. "WORK" followed by four blanks gives u"WORK".
  size_t n = strnlen(s, max);
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::u16string(s, s + n);
}

// The library must be assigned: its xhlinfo status.
hs_rc_t assigned(const char *libref, size_t max) {
  xh_libinfo_t info{};
  // The name goes in padded with blanks to 8 and without a terminator. The copy must not exceed 8
  // bytes, which holds for the 9-byte connection library because it is NUL-terminated.
  std::memset(info.libref, ' ', 8);
  std::memcpy(info.libref, libref, strnlen(libref, max));
  return xhlinfo(&info);
}

// Appends one catalog entry; `lead` separates it from the one before. For library WORK and lead
// ";" the text is ";(DRIVER=VRNE;COMPAT=VORN;CATALOG=WORK;SCHEMA=(NAME=WORK))".
hs_rc_t catalog(hs_kext_t *sx, qv_strb_t *sb, const std::u16string &l, const char16_t *lead) {
  std::u16string t = lead;
  t += u"(DRIVER=VRNE;COMPAT=VORN;CATALOG=" + l + u";SCHEMA=(NAME=" + l + u"))";
  return hstsstrcat(sx, sb, t.data(), t.size()) != QV_OK ? HP_RC_TSNOOBJ : 0;
}

// The journal was made on the store, so it is deleted before the store is closed. Clearing both
// fields makes a second call harmless and lets a later connect open a new trace.
void closetrace(hp_tsconn_t *c) {
  if (c->trace != nullptr) hskjournaldel(c->trace);
  if (c->tracestore != nullptr) (void)hststoreclose(c->tracestore);
  c->trace = nullptr;
  c->tracestore = nullptr;
}

// The trace journal "QVTS Trace Journal" on the store "QVTS Trace Journal Store" of a file named by the
// process id and the local time; HP_RC_TSNOOBJ (nothing left made) when the store or the journal cannot be
// had, a transcoding failure as it is.
hs_rc_t opentrace(hp_tsconn_t *c) {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  char name[128];
  hptstracename(static_cast<int>(::getpid()), localtime_r(&now, &local), name, sizeof name);
  const size_t len = std::strlen(name);
  // One unit more than the name has bytes, filled with zeros. The conversion reports its output in
  // bytes, hence out / 2 units when the store is made.
  std::u16string file(len + 1, u'\0');
  size_t used = 0, out = 0;
  hs_rc_t rc = hsnlsconvert(hpqvtsstate()->tokernel, name, len, file.data(), file.size() * 2, &used, &out);
  if (rc != 0) return rc;
  hs_kext_t *fio = hskextload("qvfileio");
  if (fio == nullptr) return HP_RC_TSNOOBJ;
  if (hststorecr(fio, "QVTS Trace Journal Store", file.data(), out / 2, QV_JSTORE_APPEND, 1024, 0, &c->tracestore) !=
          QV_OK ||
      hststorejrn(c->tracestore, "QVTS Trace Journal", 0xE010000, &c->trace) != QV_OK) {
    if (c->tracestore == nullptr) c->trace = nullptr;
    closetrace(c);
    rc = HP_RC_TSNOOBJ;
  }
  // Reached on success and failure alike, so the reference taken by hskextload is given back
  // either way.
  hskextrelease(fio);
  return rc;
}

// The connection handle was allocated from the environment, so it goes first. The statuses are
// dropped so that callers can return the error that brought them here, and the cleared fields let
// hptsdisc run afterwards without freeing twice.
void freehandles(hp_tsconn_t *c) {
  hs_kext_t *dm = hpqvtsstate()->edcm;
  if (c->conn != nullptr) (void)hstscall(dm, c->conn, QV_TS_CONN, 11);
  if (c->env != nullptr) (void)hstscall(dm, c->env, QV_TS_ENV, 7);
  c->conn = nullptr;
  c->env = nullptr;
}

}  // namespace

void hptstracename(int pid, const struct tm *local, char *out, size_t size) {
  char when[64];
  // A failed strftime leaves the buffer undefined, so it is emptied: process 4711 then gets
  // "vornbase_4711__tracelog.jnl". %X follows the locale; in the C locale 14:07:09 becomes
  // 14_07_09 below.
  if (local == nullptr || std::strftime(when, sizeof when, "%m%d%Y_%X", local) == 0) when[0] = '\0';
  for (char *p = when; *p != '\0'; ++p)
    if (*p == ':') *p = '_';
  std::snprintf(out, size, "vornbase_%d_%s_tracelog.jnl", pid, when);
}

int32_t hptsdiaglevel(const char16_t *state) {
  if (state[0] == u'0' && state[1] == u'2') return 2;
  if (state[0] == u'0' && state[1] == u'1') return 3;
  return 4;
}

hs_rc_t hptsenvdiag(int32_t kind, qv_tshdl_t *h, qv_journal_t *journal) {
  return kind == HP_TS_ENV ? diag(kind, h, journal, nullptr) : 0;
}
hs_rc_t hptscondiag(int32_t kind, qv_tshdl_t *h, qv_journal_t *journal) {
  return kind == HP_TS_CONN ? diag(kind, h, journal, nullptr) : 0;
}
hs_rc_t hptsstmdiag(int32_t kind, qv_tshdl_t *h, qv_journal_t *journal) {
  return kind == HP_TS_STMT ? diag(kind, h, journal, nullptr) : 0;
}
hs_rc_t hptsstmdiagx(qv_tshdl_t *h, qv_journal_t *journal, const char16_t *expected) {
  return diag(HP_TS_STMT, h, journal, expected);
}

// The table services must be started, since the builder and its pool come from their state. For
// X0000001, one LIBNAME library and dialect 2 the nesting is (DRIVER=WQ5;CONOPTS=(DRIVER=TSSQL;
// CONOPTS=((..X0000001..);(..library..)))). On failure *out stays null and nothing is left to
// release.
hs_rc_t hptsconntext(const char *libref, const char (*libnames)[8], int32_t n, int32_t dialect, qv_strb_t **out) {
  *out = nullptr;
  const hp_qvts_t *s = hpqvtsstate();
  hs_kext_t *sx = s->string;
  if (sx == nullptr) return HP_RC_TSNOOBJ;
  qv_strb_t *sb = nullptr;
  const std::u16string head = u"(DRIVER=TSSQL; CONOPTS=(";
  if (hstsstrnew(sx, s->pool, head.data(), head.size(), &sb) != QV_OK) return HP_RC_TSNOOBJ;
  hs_rc_t rc = catalog(sx, sb, wide(libref, 8), u"");
  for (int32_t i = 0; rc == 0 && i < n; ++i) rc = catalog(sx, sb, wide(libnames[i], 8), u";");
  if (rc == 0 && hstsstrcat(sx, sb, u"))", 2) != QV_OK) rc = HP_RC_TSNOOBJ;
  if (rc == 0 && dialect == 2) {
    qv_strb_t *w = nullptr;
    const std::u16string wrap = u"(DRIVER=WQ5;CONOPTS=";
    if (hstsstrnew(sx, s->pool, wrap.data(), wrap.size(), &w) != QV_OK || hstsstrcatsb(sx, w, sb) != QV_OK ||
        hstsstrcat(sx, w, u")", 1) != QV_OK)
      rc = HP_RC_TSNOOBJ;
    // The inner text has been copied into the wrapper or is no longer wanted, so it is freed in
    // both cases. From here sb is the wrapper, which may be null if it could not be made; the
    // cleanup below tests for that.
    hstsstrfree(sx, sb);
    sb = w;
  }
  if (rc != 0) {
    if (sb != nullptr) hstsstrfree(sx, sb);
    return rc;
  }
  *out = sb;
  return 0;
}

// Expects both handle fields to be free, as they are overwritten. A journal or trace left by an
// earlier failed attempt is reused. The caller sets `active` and `current`; see hptsdialect.
hs_rc_t hptsconn(hp_tsconn_t *c) {
  hs_rc_t rc;
  // 1: the table services, once per process.
  if ((rc = hpqvtsinit()) != 0) return rc;  // at once when started; ordered after the start
  const hp_qvts_t *s = hpqvtsstate();
  hs_kext_t *dm = s->edcm;
  // 2: the in-memory journal.
  if (c->journal == nullptr && hskjournalcr("QVTS in-memory Journal", 0x10000, s->pool, &c->journal) != QV_OK) {
    c->journal = nullptr;
    return HP_RC_TSNOOBJ;
  }
  // 3: the trace journal on its file store, through the kernel's file extension.
  if (c->tracelvl != 0 && c->trace == nullptr && (rc = opentrace(c)) != 0) return rc;
  // 4: the environment, tracing to the trace journal.
  if ((rc = hstsenvnew(dm, &c->env)) != QV_OK) {
    c->env = nullptr;
    return rc;
  }
  if (c->trace != nullptr) {
    // The journal is attached before tracing is switched on, and the switch is skipped if
    // attaching failed. QV_TS_INFO counts as success here and in the steps below.
    rc = hstscall(dm, c->env, QV_TS_ENV, 4, QV_TS_ATTR_TRACEJRN, reinterpret_cast<intptr_t>(c->trace), HP_TS_VPTR);
    if (rc == 0 || rc == QV_TS_INFO) rc = hstscall(dm, c->env, QV_TS_ENV, 4, QV_TS_ATTR_TRACE, 1, HP_TS_VU32);
    // Diagnostics are read from the handle, so they must be copied before freehandles.
    hptsenvdiag(HP_TS_ENV, c->env, c->journal);
    if (rc != 0 && rc != QV_TS_INFO) {
      freehandles(c);
      return rc;
    }
  }
  // 5: the connection handle.
  rc = hstscall(dm, c->env, QV_TS_ENV, 0, reinterpret_cast<intptr_t>(&c->conn), 0);
  // The connection handle does not exist yet if this call failed, so the records are taken from
  // the environment.
  hptsenvdiag(HP_TS_ENV, c->env, c->journal);
  if (rc != 0 && rc != QV_TS_INFO) {
    c->conn = nullptr;
    freehandles(c);
    return rc;
  }
  // 6: the dialect's connection options.
  size_t olen = strnlen(c->options, sizeof c->options);
  if (olen != 0) {
    std::u16string o(olen + 1, u'\0');
    size_t used = 0, out = 0;
    rc = hsnlsconvert(s->tokernel, c->options, olen, o.data(), o.size() * 2, &used, &out);
    if (rc == 0)
      rc = hstscall(dm, c->conn, QV_TS_CONN, 4, 20200, reinterpret_cast<intptr_t>(o.data()),
                    static_cast<intptr_t>(out));
    hptscondiag(HP_TS_CONN, c->conn, c->journal);
    if (rc != 0 && rc != QV_TS_INFO) {
      freehandles(c);
      return rc;
    }
  }
  // 7 and 8: the libraries, which must be assigned, as catalogs; the connection's own is the current one.
  if ((rc = assigned(c->libref, sizeof c->libref)) != 0) {
    freehandles(c);
    return rc;
  }
  // A single unassigned library fails the whole connect, before any connection text is built.
  for (int32_t i = 0; i < c->nlibnames; ++i)
    if ((rc = assigned(c->libnames[i], 8)) != 0) {
      freehandles(c);
      return rc;
    }
  std::u16string l = wide(c->libref, sizeof c->libref);
  rc = hstscall(dm, c->conn, QV_TS_CONN, 4, 109, reinterpret_cast<intptr_t>(l.c_str()), -3);
  hptscondiag(HP_TS_CONN, c->conn, c->journal);
  if (rc != 0 && rc != QV_TS_INFO) {
    freehandles(c);
    return rc;
  }
  // 9: the connection text (wrapped for dialect 2).
  qv_strb_t *sb = nullptr;
  if ((rc = hptsconntext(c->libref, c->libnames, c->nlibnames, c->dialect, &sb)) != 0) {
    freehandles(c);
    return rc;
  }
  // 10: connect.
  size_t units = 0;
  const char16_t *text = hstsstrtext(s->string, sb, &units);
  char16_t outtext[1024];
  int16_t outlen = 0;
  rc = hstscall(dm, c->conn, QV_TS_CONN, 6, 0, reinterpret_cast<intptr_t>(text), static_cast<intptr_t>(units),
                reinterpret_cast<intptr_t>(outtext), 1024, reinterpret_cast<intptr_t>(&outlen));
  hptscondiag(HP_TS_CONN, c->conn, c->journal);
  // The text passed to the connect call came from this builder, so it is released only after the
  // call, whatever its outcome.
  hstsstrfree(s->string, sb);
  if (rc != 0 && rc != QV_TS_INFO) {
    freehandles(c);
    return rc;
  }
  return 0;
}

hs_rc_t hptsdialect(hp_tsconn_t *c, int32_t requested, int32_t *reconnect, hs_rc_t rc, hp_tsstmt_t *const *stmts,
                    int32_t nstmts) {
  // The request is read and cleared before anything else, so it is used up even when the reconnect
  // fails.
  const bool again = reconnect != nullptr && *reconnect != 0;
  if (reconnect != nullptr) *reconnect = 0;
  auto disconnect = [&] {
    for (int32_t i = 0; i < nstmts; ++i)
      if (stmts[i] != nullptr) hptsfree(stmts[i]);
    hs_rc_t d = hptsdisc(c);
    // Done even when the disconnect reports an error, because hptsdisc has freed the handles by
    // then.
    c->active = 0;
    c->current = 0;
    return d;
  };
  auto connect = [&] {
    // Must precede hptsconn, which builds the connection text from this field. After a failed
    // connect it keeps the requested value while `active` stays 0.
    c->dialect = requested;
    hs_rc_t k = hptsconn(c);
    if (k == 0) {
      c->active = 1;
      c->current = requested;
    }
    return k;
  };
  if (requested == c->current) {
    if (!again || c->active == 0) return rc;
    (void)disconnect();
    // A reconnect ignores the disconnect's status and connects anyway, unlike the change of
    // dialect below, which stops at a failed disconnect.
    return connect();
  }
  if (requested == 0) {
    if (c->active != 0) return disconnect();
    c->current = 0;
    return rc;
  }
  if (c->active != 0) {
    hs_rc_t d = disconnect();
    return d != 0 ? d : connect();
  }
  // The services are started even when the statement failed. A start failure takes precedence over
  // `rc`; a failed statement then prevents the connect.
  hs_rc_t start = hpqvtsinit();
  if (rc != 0) return start != 0 ? start : rc;
  return start != 0 ? start : connect();
}

int32_t hptsroute(const hp_tsconn_t *c, const char *text, int32_t length) {
  if (c == nullptr || c->active == 0 || text == nullptr || length <= 6) return 0;
  static const char reset[] = "RESET ";
  for (int i = 0; i < 6; ++i) {
    char ch = text[i];
    // Only ASCII letters are folded. "reset x" matches all six characters and gives 0; " RESET x"
    // differs at its leading blank and gives 1.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    if (ch != reset[i]) return 1;
  }
  return 0;
}

// Also cleans up after a failed connect, when the handles are already null and only the journals
// remain. The order matters: diagnostics are copied while handle and journal both exist, the
// handles go before the trace journal the environment writes to, and the in-memory journal goes
// last. Anyone who needs its texts must read them before this call, as hptsreply does.
hs_rc_t hptsdisc(hp_tsconn_t *c) {
  hs_kext_t *dm = hpqvtsstate()->edcm;
  hs_rc_t rc = 0;
  if (c->conn != nullptr) {
    rc = hstscall(dm, c->conn, QV_TS_CONN, 10);
    hptscondiag(HP_TS_CONN, c->conn, c->journal);
  }
  freehandles(c);
  closetrace(c);
  if (c->journal != nullptr) hskjournaldel(c->journal);
  c->journal = nullptr;
  return rc;
}
