// kxqlblockload and the library's block-load operation hpcsqblkl: one BLOCKLOAD statement sent as method 114,
// the server's layout and column replies, the caller's rows checked (and aligned rows packed in place), then
// streamed on a data connection in chunks of at most one block, converted through one work buffer when the
// server's form differs; the final reply gives the statement's outcome and the server's two counts.
#include "kxqlblkl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "hpdeconv.h"
#include "hpdemem.h"
#include "hpdereq.h"
#include "hslog.h"
#include "kxqlglob.h"
#include "kxqlmsg.h"
#include "kxqltok.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMethod = 114;
constexpr int32_t kFinal = 132;
constexpr int64_t kChunkMax = int64_t{64} << 20;  // a layout announcing larger chunks breaks the connection

bool white(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }
bool letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// Compares exactly 8 bytes, so the listed names are blank-padded to that width and p needs no
// terminator. A null pointer ends the list.
bool named(const char *p, const char *const *names) {
  for (const char *const *n = names; *n != nullptr; ++n)
    if (std::strncmp(p, *n, 8) == 0) return true;
  return false;
}

// A bounded reader of the reply body.
struct Rd {
  const char *p;
  int64_t left;
  // Failure is sticky: a read that does not fit clears ok and moves nothing, so a caller can read
  // a run of fields and test ok once, before using any of them.
  bool ok = true;
  int32_t i32() {
    if (left < 4) {
      ok = false;
      return 0;
    }
    const int32_t v = hpdeget32(p);
    p += 4;
    left -= 4;
    return v;
  }
  const char *bytes(int64_t n) {
    // A negative length fails like one past the end. The pointer returned then is only the current
    // position and must not be read from.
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

bool isstatus(const hpde_rply_t &r) { return (r.severity & 2) != 0 && r.kind == 16; }

// A transport failure or a reply that does not hold its own fields: the request connection is broken.
hs_rc_t broken(sqp_conn_t *c, hpde_conn_t *conn) {
  conn->eos = 1;
  xpmsg(2, 75);
  hpdeloadrc(c, HPDE_RC_FAILED);
  return HSTRACE(HPDE_RC_FAILED);
}

// The server's text becomes the connection's error message (capture or ODBC mode).
void copytext(sqp_conn_t *c, const char *text, int32_t n) {
  // msg must have room for 1025 bytes: at most 1024 of text plus the terminator. One trailing NUL
  // of the server's text is not counted, and a negative length gives an empty message. c->msg
  // points into the state, so it is valid only as long as the state is.
  hpde_sqlstate_t *st = c->state;
  if (n > 0 && text[n - 1] == '\0') n--;
  n = std::clamp(n, 0, 1024);
  if (n > 0) std::memcpy(st->msg, text, static_cast<size_t>(n));
  st->msg[n] = '\0';
  st->msglen = n;
  c->msg = st->msg;
  c->msglen = n;
}

// A status reply: the mapped failure, its text the error message in capture mode.
hs_rc_t statusfail(sqp_conn_t *c, hpde_lib_t *lib, const hpde_rply_t &reply) {
  hpde_conn_t *conn = lib->conn;
  // Status 773 means in use only above level 2; at lower levels it falls through to the general
  // failure below.
  if (reply.status == 2104 || (reply.status == 773 && lib->level > 2)) {
    hpdeloadrc(c, HPDE_RC_INUSE);
    return HPDE_RC_INUSE;
  }
  if (reply.status == 2549) {
    hpdeloadrc(c, HPDE_RC_STATUS2549);
    return HPDE_RC_STATUS2549;
  }
  Rd r{conn->recbuf, conn->delivered};
  int32_t n = r.i32();
  // A length that disagrees with the body is cut to what arrived instead of breaking the
  // connection: a body of 14 bytes announcing 50 bytes of text yields the 10 that follow the
  // length.
  if (n < 0 || n > r.left) n = static_cast<int32_t>(std::max<int64_t>(r.left, 0));
  const char *text = r.p;
  if (c->flags & HPDE_SQ_KEEPTEXT) {
    copytext(c, text, n);
  } else {
    if (n > 0 && text[n - 1] == '\0') n--;
    xpwrite(1, text, n);
    hpdeloadrc(c, HPDE_RC_FAILED);
  }
  return HSTRACE(HPDE_RC_FAILED);
}

// The final reply of the load (or a kind-132 first reply).
hs_rc_t final(sqp_conn_t *c, hpde_lib_t *lib, const hpde_rply_t &reply, bool buferr) {
  // A status reply has a different body, so it is sorted out before the text and the two counts
  // are read.
  if (isstatus(reply)) return statusfail(c, lib, reply);
  hpde_conn_t *conn = lib->conn;
  Rd r{conn->recbuf, conn->delivered};
  const int32_t m = r.i32();
  const char *msg = r.bytes(m);
  const int32_t v1 = r.i32(), v2 = r.i32();
  if (!r.ok) return broken(c, conn);
  hpdesqlkeep(c, msg, m, reply.status);
  if (!buferr) hpdemsgprint(msg, m);
  // The counts are stored before the severity is looked at, so kxqlgetsvals returns the server's
  // numbers after a failed load as well.
  c->value1 = v1;
  c->value2 = v2;
  // A failure reported by the server takes precedence over buferr; -1 is returned only when the
  // server accepted the empty stream.
  if (reply.severity & 2) {
    if (c->flags & (HPDE_SQ_KEEPTEXT | HPDE_SQ_COPYTEXT)) copytext(c, msg, m);
    if ((c->flags & HPDE_SQ_KEEPTEXT) == 0) hpdeloadrc(c, HPDE_RC_FAILED);
    return HSTRACE(HPDE_RC_FAILED);
  }
  if (buferr) return -1;
  hpdeloadrc(c, 0);
  return 0;
}

// Every exit of hpcsqblkl after both allocations succeed passes through here once. The columns
// come from calloc, not from the pool, and so are freed separately.
void xferfree(const sqp_conn_t *c, hpde_sqlxfer_t *x, hpde_sqlcol_t *cols) {
  hpdexferfree(c, x);
  std::free(cols);
}

}  // namespace

// swap concerns the chunk length words, convert the rows, and they can differ. With no option set,
// "LIX     " gives 0 and 0, "LAX     " gives 0 and 1, and an unlisted platform gives 1 and 1. A
// big-endian load sets exactly one of them: convert for the platforms in le5, swap for the others.
// The ODBC options are tested first and override the big-endian flag.
void kxqlloadflags(const sqp_conn_t *c, const char *platform8, int32_t *swap, int32_t *convert) {
  static const char *const le5[] = {"NT      ", "LIX     ", "SOL-x64 ", "LAX     ", "ALPHAOSF", nullptr};
  static const char *const plain[] = {"NT      ", "LIX     ", "ALPHAOSF", nullptr};
  static const char *const sol[] = {"SOL-x64 ", "LAX     ", nullptr};
  static const char *const nt[] = {"NT      ", nullptr};
  const uint32_t of = c->state != nullptr && c->state->options != nullptr ? c->state->options->flags : 0;
  const bool odbc = (of & HPDE_CO_ODBC) != 0, bswap = (of & HPDE_CO_BYTESWAP) != 0;
  const bool big = (c->flags & HPDE_SQ_BIGLOAD) != 0;
  const bool little = named(platform8, le5);
  int32_t s = 0, v = 0;
  if (odbc && bswap) s = v = named(platform8, nt) ? 0 : 1;
  else if (odbc) s = v = little ? 1 : 0;
  else if (big) {
    s = little ? 0 : 1;
    v = little ? 1 : 0;
  } else if (!named(platform8, plain) && !named(platform8, sol)) {
    s = v = 1;
  }
  // Changes the result only when neither ODBC nor big-endian load is set; the ODBC branches have
  // already given these platforms convert = 1.
  if (!big && named(platform8, sol)) v = 1;
  *swap = s;
  *convert = v;
}

// Aligned, a numeric column takes 8 bytes whatever its own length. Columns of character 3, numeric
// 8 and character 5 run 3, then 8 + 8 = 16, then 21, rounded up to 24; unaligned they take 16. A
// row of character columns alone is not rounded. The sum is kept in 64 bits and capped at
// INT32_MAX.
int32_t kxqlalignlen(const hpde_sqlcol_t *cols, int32_t ncols, bool align) {
  int64_t m = 0;
  bool numeric = false;
  for (int32_t i = 0; i < ncols; i++) {
    if (align && cols[i].type == 1) {
      m = ((m + 7) & ~int64_t{7}) + 8;
      numeric = true;
    } else {
      m += std::max(cols[i].length, 0);
    }
  }
  if (numeric) m = (m + 7) & ~int64_t{7};
  return static_cast<int32_t>(std::min<int64_t>(m, INT32_MAX));
}

// Sends the statement, reads the layout and one reply per column, streams the rows on a second
// connection and reads the final reply on the first. Each reply must be consumed in that order, or
// the next request on the connection would read a leftover one. buf may be rewritten by the
// packing step, so the caller cannot count on its contents afterwards.
hs_rc_t hpcsqblkl(sqp_conn_t *c, const char *text, int32_t n, char *buf, int32_t buflen) {
  if (c == nullptr || c->state == nullptr || c->state->lib == nullptr || n < 0 || buflen < 0 ||
      (buflen > 0 && buf == nullptr))
    return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = c->state->lib;
  hpde_conn_t *conn = lib->conn;
  const char *platform = lib->server != nullptr ? lib->server->platform : "        ";
  int32_t swap = 0, convert = 0;
  kxqlloadflags(c, platform, &swap, &convert);
  // Convert takes precedence over widen, and the packing below tests this value, so rows are
  // treated as aligned only when they are not converted.
  const int32_t flags = convert ? 0x2 : (c->flags & HPDE_SQ_WIDEN) != 0 ? 0x4 : 0;
  // The body is three 4-byte words (server id, text length, flags) around the text: a statement of
  // 20 bytes makes 32.
  const int64_t bodylen = 12 + int64_t{n};
  hs_rc_t rc = hpdereqbegin(conn, bodylen);
  if (rc != 0) {
    hpdeloadrc(c, rc);
    return rc;
  }
  auto *p = reinterpret_cast<unsigned char *>(conn->sendbuf) + 12;
  p = hpdeput32(p, c->state->serverid);
  p = hpdeput32(p, n);
  if (n > 0) std::memcpy(p, text, static_cast<size_t>(n));
  p += n;
  hpdeput32(p, flags);
  hpde_rply_t reply{};
  if (hpdereqsend(conn, platform, kMethod, bodylen) != 0 || hpdereqrecv(conn, platform, &reply) != 0) {
    hpdeloadrc(c, HPDE_RC_FAILED);
    return HSTRACE(HPDE_RC_FAILED);
  }
  if (isstatus(reply)) return statusfail(c, lib, reply);
  // A final reply in place of the layout ends the load here, before a data connection exists.
  if (reply.kind == kFinal) return final(c, lib, reply, false);

  // The layout reply: every count and length checked against the body and the chunk bound before
  // anything is sized by it.
  Rd r{conn->recbuf, conn->delivered};
  // The initializers of one declaration run left to right, which keeps these reads in the order of
  // the fields in the reply.
  const int32_t port = r.i32(), rowlen = r.i32(), rowsper = r.i32(), ncols = r.i32(), m = r.i32();
  const char *msg = r.bytes(m);
  const int32_t m2 = r.i32();
  const char *second = r.bytes(m2);
  // The product is taken in 64 bits, since 65536 rows of 65536 bytes would overflow 32. The bound
  // also keeps each chunk length within an int32_t, and ncols <= rowlen limits the column
  // allocation.
  if (!r.ok || rowlen <= 0 || rowsper <= 0 || int64_t{rowlen} * rowsper > kChunkMax || ncols < 0 ||
      ncols > rowlen)
    return broken(c, conn);
  // msg and second point into the receive buffer, which the column replies reuse, so both are
  // dealt with before the next receive.
  hpdemsgprint(msg, m);
  std::string text2(second, static_cast<size_t>(m2));  // kept with the load, not used further
  std::replace(text2.begin(), text2.end(), '\0', ' ');
  // The load record is freed with the engine's transfer records, from the same pool.
  auto *x = static_cast<hpde_sqlxfer_t *>(hpdepalloc(sizeof(hpde_sqlxfer_t)));
  // One extra entry keeps the request above zero bytes when there are no columns, so a null result
  // can only mean lack of memory.
  auto *cols = static_cast<hpde_sqlcol_t *>(std::calloc(static_cast<size_t>(ncols) + 1, sizeof(hpde_sqlcol_t)));
  if (x == nullptr || cols == nullptr) {
    hpdepfree(x);
    std::free(cols);
    hpdeloadrc(c, HPDE_RC_NOMEM);
    return HPDE_RC_NOMEM;
  }
  x->lib = lib;
  x->conn = conn;
  x->port = port;
  x->rowlen = rowlen;
  x->swap = swap;
  x->convert = convert;
  int64_t sum = 0;
  for (int32_t i = 0; i < ncols; i++) {
    if (hpdereqrecv(conn, platform, &reply) != 0) {
      xferfree(c, x, cols);
      hpdeloadrc(c, HPDE_RC_FAILED);
      return HSTRACE(HPDE_RC_FAILED);
    }
    if (isstatus(reply)) {
      xferfree(c, x, cols);
      return statusfail(c, lib, reply);
    }
    Rd k{conn->recbuf, conn->delivered};
    cols[i].type = k.i32();
    cols[i].length = k.i32();
    // With both ncols and each length at most 64 MiB, the 64-bit sum cannot overflow.
    if (!k.ok || cols[i].length < 0 || cols[i].length > rowlen) {
      xferfree(c, x, cols);
      return broken(c, conn);
    }
    sum += cols[i].length;
  }
  // Columns that do not make up the row cannot be aligned or converted: the load is refused (its stream
  // stays empty).
  bool buferr = false;
  // Rows of 100 bytes, 300 to a block, give chunks of 30000 bytes.
  const int64_t chunk = int64_t{rowlen} * rowsper;
  int32_t len = buflen;
  const bool align = (flags & 0x4) != 0 && ncols > 0;
  // buferr does not return early: the server has announced a load and waits for its stream, so the
  // data connection is still opened, only the end mark is sent and the final reply is read. That
  // leaves the request connection usable.
  if (ncols > 0 && sum != rowlen) {
    buferr = true;
  } else if (align) {
    // The buffer is measured in the caller's aligned rows, not the server's. With am 24 and rowlen
    // 16, 48 bytes are two rows. len goes by address because packing changes the byte count that
    // the send loop uses.
    const int32_t am = kxqlalignlen(cols, ncols, true);
    if (am <= 0 || len % am != 0) buferr = true;
    else if (am != rowlen) hpdealignpack(cols, ncols, c->flags, buf, &len);
  } else if (len % rowlen != 0) {
    buferr = true;
  }
  const hpde_sqlconv_t *own = c->module != nullptr ? c->module->conv : nullptr;
  char *work = nullptr;
  // The statement record exists only to hand the columns to select. If select leaves cv1 null,
  // work stays null and the rows go out straight from the caller's buffer.
  if (convert && !buferr && own != nullptr) {
    hpde_sqlstmt_t s{};
    s.conn = c;
    s.cols = cols;
    s.ncols = ncols;
    if ((rc = own->select(x, 0, &x->cv1, &s, c)) != 0) {
      xferfree(c, x, cols);
      hpdeloadrc(c, rc);
      return rc;
    }
    if (x->cv1 != nullptr) {
      // A second converter needs an intermediate copy, so the block is doubled: for chunks of
      // 30000 bytes, the first 30000 hold the rows to send and the next 30000 the output of cv2.
      x->block = static_cast<char *>(hpdepalloc(static_cast<size_t>(chunk) * (x->cv2 != nullptr ? 2 : 1)));
      if (x->block == nullptr) {
        xferfree(c, x, cols);
        hpdeloadrc(c, HPDE_RC_NOMEM);
        return HPDE_RC_NOMEM;
      }
      work = x->block;
    }
  }
  if ((rc = hpdedataopen(conn, port, chunk, &x->dconn)) != 0) {
    xferfree(c, x, cols);
    hpdeloadrc(c, rc);
    return rc;
  }
  // On a little-endian host 30000 is stored as 30 75 00 00 in hex and goes out as 00 00 75 30 when
  // swap is set.
  auto word = [swap](int32_t v, unsigned char w[4]) {
    std::memcpy(w, &v, 4);
    if (swap) std::reverse(w, w + 4);
  };
  const int32_t dsock = x->dconn->sock;
  int64_t at = 0;
  // Each turn sends a length word and that many bytes: 70000 bytes in chunks of 30000 go as 30000,
  // 30000 and 10000. The chunk is a multiple of rowlen, so no row is split between chunks.
  while (!buferr && at < len) {
    const int32_t part = static_cast<int32_t>(std::min<int64_t>(chunk, len - at));
    unsigned char w[4];
    word(part, w);
    const char *rows = buf + at;
    if (work != nullptr) {
      const int64_t nrows = part / rowlen;
      const char *from = rows;
      // cv2 runs first, from the caller's rows into the upper half; cv1 then reads that half and
      // writes the lower one, which is sent.
      if (x->cv2 != nullptr) {
        own->run(x->cv2, rows, work + chunk, nrows, rowlen);
        from = work + chunk;
      }
      own->run(x->cv1, from, work, nrows, rowlen);
      rows = work;
    }
    // A failed write leaves the stream without its end mark, so the request connection is marked
    // as ended too.
    if (hpcwrite2(dsock, w, 4, rows, part) != 0) {
      conn->eos = 1;
      xferfree(c, x, cols);
      hpdeloadrc(c, HPDE_RC_FAILED);
      return HSTRACE(HPDE_RC_FAILED);
    }
    at += part;
  }
  unsigned char w[4];
  // Zero is the end mark. The loop never sends it, because part is at least 1 there.
  word(0, w);
  const int32_t endfail = hpcwrite(dsock, w, 4);
  // The records are released whether or not the end mark was written; dsock must not be used after
  // this.
  xferfree(c, x, cols);
  if (endfail != 0) {
    conn->eos = 1;
    hpdeloadrc(c, HPDE_RC_FAILED);
    return HSTRACE(HPDE_RC_FAILED);
  }
  if (hpdereqrecv(conn, platform, &reply) != 0) {
    hpdeloadrc(c, HPDE_RC_FAILED);
    return HSTRACE(HPDE_RC_FAILED);
  }
  return final(c, lib, reply, buferr);
}

// Returns 0, -4 when the arguments or the statement are refused before anything is sent, or -10
// for every failure of the load itself, whose texts are stored for the calling thread.
extern "C" int32_t kxqlblockload(kxqlcontok_t *contok_p, const char *stmt, int32_t stmtlen, void *rowbuf_p,
                                 int32_t buflen) {
  if (contok_p == nullptr || (stmt == nullptr && stmtlen != 0)) return -4;
  kxqlcontok_t *t = contok_p;
  sqp_conn_t *c = &t->conn;
  // A negative length means a NUL-terminated statement. A null statement of length 0 counts as
  // empty and fails the word check below.
  const int32_t n = stmt == nullptr ? 0 : stmtlen < 0 ? static_cast<int32_t>(std::strlen(stmt)) : stmtlen;
  if ((c->flags & KXQL_TRACE) && kxqltracefile() != nullptr) {
    // The statement as every traced statement: password values masked.
    char shown[4096];
    // The result becomes a print precision, so it is held to 0 to 4095 to stay inside the buffer.
    int32_t m = stmt != nullptr ? kxqlmasktext(stmt, n, shown, static_cast<int32_t>(sizeof shown)) : 0;
    m = std::clamp<int32_t>(m, 0, static_cast<int32_t>(sizeof shown) - 1);
    kxqltracef("(tid %4d) kxqlblockload: contok_p=%p stmt=%.*s rowbuf_p=%p buflen=%d\n", kxqltid(),
               static_cast<void *>(t), static_cast<int>(m), shown, rowbuf_p, static_cast<int>(buflen));
    kxqltraceflush();
  }
  // Only a BLOCKLOAD statement of more than one word is sent.
  int32_t i = 0;
  while (i < n && white(stmt[i])) i++;
  int32_t end = i;
  while (end < n && !white(stmt[end])) end++;
  // The first word must be followed by white space: "BLOCKLOAD" alone is refused, while a single
  // trailing blank is enough to pass.
  bool ok = i < n && end < n;
  if (ok) {
    int32_t w = i;
    while (w < end && !letter(stmt[w])) w++;
    // Characters before the first letter of the word are skipped, so "{blockload t" is accepted in
    // any case of letters; "blockload; t" is not, its word being 10 characters long.
    ok = end - w == 9 && strncasecmp(stmt + w, "blockload", 9) == 0;
  }
  if (!ok) {
    if ((c->flags & KXQL_CAPTURE) && n != 0) {
      // The first call only measures; the second fills a string of that size plus the terminator.
      const int need = std::snprintf(nullptr, 0, "VORN_ERROR: Bad Statement %.*s", static_cast<int>(n), stmt);
      std::string text(static_cast<size_t>(need) + 1, '\0');
      std::snprintf(text.data(), text.size(), "VORN_ERROR: Bad Statement %.*s", static_cast<int>(n), stmt);
      kxqlstore(kxqlerrkey(), text.data(), need);
    }
    if (c->flags & KXQL_TRACE) {
      kxqltracef("(tid %4d) kxqlblockload error return: rc=%d\n", kxqltid(), -4);
      kxqltraceflush();
    }
    return -4;
  }
  // Held until the texts are stored, because the reply buffers and c->msg belong to the connection
  // and another thread's call on it would replace them.
  hslock(&t->lock);
  const hs_rc_t st = reinterpret_cast<kxqlblkl_fn>(t->owner->module.ops.blockload)(
      c, stmt, n, static_cast<char *>(rowbuf_p), buflen);
  // The server's message is kept on success as well as on failure.
  if (c->srvmsglen > 0 && c->srvmsg != nullptr) kxqlstore(kxqlsrvkey(), c->srvmsg, c->srvmsglen);
  if (st == 0) {
    hsunlock(&t->lock);
    if (c->flags & KXQL_TRACE) {
      kxqltracef("(tid %4d) kxqlblockload return: rc=0\n", kxqltid());
      kxqltraceflush();
    }
    return 0;
  }
  // The operation sets no error text for -1, so it is made here. The same text covers columns that
  // do not add up to the row length. msglen counts the terminating NUL, which copytext leaves out.
  if (st == -1) {
    static const char text[] = "VORN_ERROR: Buffer Length not a multiple of Row Length";
    hpde_sqlstate_t *ss = c->state;
    std::memcpy(ss->msg, text, sizeof text);
    ss->msglen = static_cast<int32_t>(sizeof text);
    c->msg = ss->msg;
    c->msglen = ss->msglen;
    std::fprintf(stderr, " %s\n", text);
  }
  if (c->msglen > 0 && c->msg != nullptr) kxqlstore(kxqlerrkey(), c->msg, c->msglen);
  if (c->flags & KXQL_TRACE) {
    kxqltracef("(tid %4d) kxqlblockload: BLOCKLOAD Error\n", kxqltid());
    kxqlfirsterr(c->msg, c->msglen);
    kxqltracef("(tid %4d) kxqlblockload error return: rc=%d\n", kxqltid(), -10);
    kxqltraceflush();
  }
  hsunlock(&t->lock);
  return -10;
}
