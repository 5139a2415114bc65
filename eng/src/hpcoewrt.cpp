// Row writes of an open member: appended rows gather in the member's row-block buffer and go out as blocks on
// the member's data connection after one append request; single rows, updates, deletes and unlocks are
// requests on the library's request connection; deletes of a member reached in process that the server does
// not hold open for update go through the local bridge.
#include "hpcoewrt.h"

#include <cstring>

#include "datran.h"
#include "hpdeentry.h"
#include "hpdememb.h"
#include "hpdereq.h"
#include "hpdeuncomp.h"
#include "hslog.h"
#include "hsmem.h"
#include "vnlocal.h"
#include "xpprint.h"

namespace {

constexpr int32_t YOESTS = 14, YOEUPD = 33, YOEDEL = 34, YOEAST = 35, YOEULK = 82;
constexpr int32_t ROWLOCKED = 1513;  // wire status of a row held under another connection's record lock

const char *platform(const hpde_mem_t *m) {
  return m->lib->server != nullptr ? m->lib->server->platform : "        ";
}

unsigned char *body(hpde_conn_t *c) { return reinterpret_cast<unsigned char *>(c->sendbuf) + 12; }

int64_t get64(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return static_cast<int64_t>(v);
}

uint32_t rev32(uint32_t v) { return __builtin_bswap32(v); }

// Sends the frame built at the body and reads its reply. A send failure has broken the connection; a
// receive failure breaks it and says so with (2,75).
hs_rc_t exchange(hpde_mem_t *m, int32_t method, int64_t n, hpde_rply_t *reply) {
  hs_rc_t rc = hpdereqsend(m->conn, platform(m), method, n);
  if (rc != 0) return rc;
  rc = hpdereqrecv(m->conn, platform(m), reply);
  if (rc == HPDE_RC_FAILED) xpmsg(2, 75);
  return rc;
}

// Whether the n bytes at `p` (in the block the current row was read from) lie in a buffer that still holds
// that block: the read stream's receive buffer while its connection lives, or one of the member's block
// buffers. A stream that ended (its connection freed) or a buffer another reply reused holds it no longer,
// and nothing is written there.
bool inrowblock(const hpde_mem_t *m, const unsigned char *p, int64_t n) {
  auto within = [&](const char *base, int64_t cap) {
    const auto *b = reinterpret_cast<const unsigned char *>(base);
    return base != nullptr && cap > 0 && p >= b && p + n <= b + cap;
  };
  if (p == nullptr || n <= 0) return false;
  if (m->data != nullptr && within(m->data->recbuf, m->data->recsize > 0 ? m->data->recsize : 256)) return true;
  return within(m->blkbuf2, m->blksize) || within(m->blkbuf, m->blksize) || within(m->xlbuf, m->xlbufsize);
}

// A request whose body is the member id and, when `withrow`, a row number: the broken check, the exchange
// and the common mapping of an error reply.
hs_rc_t simple(hpde_mem_t *m, int32_t method, bool withrow, int64_t row) {
  const int64_t n = withrow ? 12 : 4;
  hs_rc_t rc = hpdereqbegin(m->conn, n);
  if (rc != 0) return rc;
  unsigned char *p = hpdeput32(body(m->conn), m->memid);
  if (withrow) hpdeput64(p, row);
  hpde_rply_t reply{};
  if ((rc = exchange(m, method, n, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) return hpdereqerr(m->conn, &reply, m->lib->level);
  return 0;
}

// Opens the member's append data connection on the port the open reply named.
hs_rc_t opendata(hpde_mem_t *m) {
  return hpdeappconn(m->conn, m->dataport, m->blksize, &m->wr.conn);
}

// Starts the server's append: YOEAST, then blocks may flow.
hs_rc_t startstream(hpde_mem_t *m) {
  hs_rc_t rc = simple(m, YOEAST, false, 0);
  if (rc == 0) m->wr.wstream = 1;
  return rc;
}

char *blockstart(hpde_mem_t *m) { return m->blkbuf; }

// True when the row-block buffer holds a whole block of rows.
bool roomy(const hpde_mem_t *m) {
  return m->blkbuf != nullptr && m->blkfactor >= 1 && m->reclen > 0 &&
         m->blkfactor * int64_t{m->reclen} <= int64_t{m->blksize};
}

// Asks the server how many rows it holds after a block failed: the count becomes the handle's row count.
// The failure is told with (2,81) and the rows written (the whole count, or those beyond the open's count),
// then the server's error status, or 0x80010005: lost rows are never reported as written.
hs_rc_t lostblock(hpde_mem_t *m, bool lessopen) {
  hs_rc_t rc = hpdereqbegin(m->conn, 4);
  if (rc != 0) return rc;
  hpdeput32(body(m->conn), m->memid);
  hpde_rply_t reply{};
  if ((rc = exchange(m, YOESTS, 4, &reply)) != 0) return rc;
  const char *b = m->conn->recbuf;
  const int64_t got = m->conn->delivered;
  if ((reply.severity & 2) == 0 && got >= 4) {
    const int32_t tl = hpdeget32(b);
    if (tl >= 0 && tl <= got - 12) m->nrows = get64(b + 4 + tl);
  }
  const int64_t written = lessopen ? m->nrows - m->attr->nrows : m->nrows;
  xpmsg(2, 81, written);
  if ((reply.severity & 2) != 0) return hpdereqerr(m->conn, &reply, m->lib->level);
  return HSTRACE(HPDE_RC_FAILED);
}

hs_rc_t flush(hpde_mem_t *m, int32_t flagword, bool lessopen) {
  hpde_conn_t *d = m->wr.conn;
  if (d == nullptr || d->eos != 0) {
    char line[256];
    const int32_t n = xpgmsg(line, 255, 2, 79);
    xpwrite(1, line, n > 0 ? n : 0);
    return HSTRACE(HPDE_RC_FAILED);
  }
  const int64_t rows = m->wr.pending;
  const int64_t n = rows * m->reclen;
  const char *src = m->blkbuf;
  if (m->conv2 != 0 && m->xlto != nullptr && rows > 0) {
    m->xlto->move(m->blkbuf, m->xlbuf, m->reclen, rows);
    src = m->xlbuf;
  }
  m->wr.pending = 0;
  m->wr.wpending = 0;
  const hs_rc_t rc = hpdeblksend(d, src, n, m->comp, flagword, m->conv1 != 0);
  if (rc == 0) return 0;
  d->eos = 1;
  return lostblock(m, lessopen);
}

// Sends one row alone (row -1: an append) or as the new image of a row: YOEUPD.
hs_rc_t sendrow(hpde_mem_t *m, int64_t row, const void *data) {
  hs_rc_t rc = hpdereqbegin(m->conn, 20 + int64_t{m->reclen});
  if (rc != 0) return rc;
  m->rd.lastget = 0;
  if (m->wr.wpending != 0) {
    m->finish = 1;
    rc = hpcoefor(m, 0);
    m->finish = 0;
    m->rd.forced = 1;
    if (rc != 0) return rc;
    if ((rc = hpdereqbegin(m->conn, 20 + int64_t{m->reclen})) != 0) return rc;
  }
  const void *src = data;
  if (m->conv2 != 0 && m->xlto != nullptr && m->rowbuf[2] != nullptr) {
    m->xlto->move(static_cast<char *>(const_cast<void *>(data)), m->rowbuf[2], m->reclen, 1);
    src = m->rowbuf[2];
  }
  unsigned char *p = body(m->conn);
  p = hpdeput32(p, m->memid);
  p = hpdeput64(p, row);
  p = hpdeput32(p, m->reclen);
  std::memcpy(p, src, static_cast<size_t>(m->reclen));
  hpdeput32(p + m->reclen, 0);
  hpde_rply_t reply{};
  if ((rc = exchange(m, YOEUPD, 20 + int64_t{m->reclen}, &reply)) != 0) return rc;
  if ((reply.severity & 2) == 0) return 0;
  if ((reply.status & 0xFFFFFF) == ROWLOCKED) {
    const char *b = m->conn->recbuf;
    int32_t tl = m->conn->delivered >= 4 ? hpdeget32(b) : 0;
    if (tl < 0 || tl > m->conn->delivered - 4) tl = 0;
    xpwrite(2, b + 4, tl, m->openrec, 80);
    return HPDE_RC_ROWLOCKED;
  }
  return hpdereqerr(m->conn, &reply, m->lib->level);
}

// The single-row append of slot 40: row -1, the current row kept and restored on failure.
hs_rc_t appendone(hpde_mem_t *m, const void *row) {
  const int64_t kept = m->rd.currow;
  m->rd.currow = -1;
  const hs_rc_t rc = sendrow(m, -1, row);
  if (rc != 0) {
    m->rd.currow = kept;
    return rc;
  }
  m->rd.lreopen = 1;
  if (m->locwh[2] != nullptr) {
    vnwhclose(static_cast<vn_rd_t *>(m->locwh[2]));
    m->locwh[2] = nullptr;
  }
  m->rd.rownum_count = 0;
  m->nrows++;
  m->rd.currow = m->nrows;
  m->rd.lockedpos = 0;
  return 0;
}

// The row a row request names: the direct get's row when one is locked, else the current row.
int64_t target(const hpde_mem_t *m) {
  return m->rd.currow > 0 && m->rd.lockedpos != 0 ? m->rd.lockedpos : m->rd.currow;
}

}  // namespace

hs_rc_t hpdeblksend(hpde_conn_t *d, const void *rows, int64_t n, int32_t compress, int32_t flagword,
                    int32_t reverse) {
  if (d == nullptr || n < 0 || n > INT32_MAX) return HSTRACE(HPDE_RC_FAILED);
  if (hs_rc_t rc = hpdegrow(d, n + 8); rc != 0) return rc;
  int64_t len = compress != 0 && n > 0 ? hpdeuncomp(0, d->sendbuf + 8, rows, n, n) : -n;
  if (len == 0 && n > 0) len = -n;
  auto header = [&](int32_t length) {
    uint32_t w[2] = {static_cast<uint32_t>(length), static_cast<uint32_t>(flagword)};
    if (reverse != 0) {
      w[0] = rev32(w[0]);
      w[1] = rev32(w[1]);
    }
    std::memcpy(d->sendbuf, w, 8);
  };
  if (len > 0) {
    header(static_cast<int32_t>(len));
    d->sendcount = len + 8;
    return hpdesocksend(d) == 0 ? 0 : HSTRACE(HPDE_RC_FAILED);
  }
  header(static_cast<int32_t>(-n));
  if (hpcwrite2(d->sock, d->sendbuf, 8, rows, n) != 0) return HSTRACE(HPDE_RC_FAILED);
  return 0;
}

hs_rc_t hpdeflush(hpde_mem_t *mem, int32_t flagword) { return flush(mem, flagword, false); }

hs_rc_t hpdereclen(hpde_mem_t *mem, int64_t *reclen) {
  *reclen = mem->reclen;
  return 0;
}

hs_rc_t hpcoeast(hpde_mem_t *m, void **row) {
  if (m->lib == nullptr) {
    m->nrows++;
    return 0;
  }
  hs_rc_t rc = hpdereqbegin(m->conn, 4);
  if (rc != 0) return rc;
  if (m->reclen == 0) {
    m->wr.pending++;
    m->nrows++;
    m->rd.currow = m->wr.pending;
    return 0;
  }
  if (!roomy(m)) return HSTRACE(HPDE_RC_FAILED);
  if (m->wr.conn == nullptr) {
    if ((rc = opendata(m)) != 0) return rc;
    m->wr.wstream = 0;
    if ((rc = startstream(m)) != 0) return rc;
  } else if (m->wr.wstream == 0) {
    if ((rc = startstream(m)) != 0) return rc;
  }
  if (m->wr.rowptr == nullptr) m->wr.rowptr = blockstart(m);
  // A row placed after a force sent the block's earlier rows moves to the block's start, where the next
  // block begins.
  if (m->wr.pending == 0 && m->wr.rowptr != blockstart(m)) {
    std::memmove(blockstart(m), m->wr.rowptr, static_cast<size_t>(m->reclen));
    m->wr.rowptr = blockstart(m);
  }
  m->wr.pending++;
  m->nrows++;
  m->rd.currow = m->wr.pending;
  if (m->wr.pending < m->blkfactor) {
    m->wr.rowptr += m->reclen;
    m->wr.wpending = 1;
    *row = m->wr.rowptr;
    return 0;
  }
  rc = flush(m, 0, false);
  m->wr.pending = 0;
  m->wr.rowptr = blockstart(m);
  *row = m->wr.rowptr;
  return rc;
}

hs_rc_t hpdewrite(hpde_mem_t *m, const void *row) {
  hs_rc_t rc = hpdereqbegin(m->conn, 4);
  if (rc != 0) return rc;
  m->rd.lastget = 0;
  if (m->reclen == 0) {
    m->wr.pending++;
    m->nrows++;
    m->rd.currow = m->wr.pending;
    return 0;
  }
  if (m->syncadd != 0 || m->rd.localix != 0) return appendone(m, row);
  auto start = [&]() {
    m->wr.wstream = 0;
    hs_rc_t r = startstream(m);
    if (r == 0) {
      m->wr.rowptr = blockstart(m);
      m->wr.pending = 0;
    }
    return r;
  };
  // A read stream that holds the member's data connection takes the rows one at a time: a block stream of
  // appends beside it would start a second data path on the server, whose end leaves the read stream
  // without one.
  const bool readheld = m->rd.streamon != 0 && m->data != nullptr;
  if (m->wr.conn == nullptr && !readheld) {
    if ((rc = opendata(m)) != 0) return rc;
    if ((rc = start()) != 0) return rc;
  } else if (m->rd.forced != 0 || m->rd.streamon != 0) {
    return appendone(m, row);
  } else if (m->wr.wstream == 0) {
    if ((rc = start()) != 0) return rc;
  }
  if (!roomy(m)) return HSTRACE(HPDE_RC_FAILED);
  if (m->wr.rowptr == nullptr || m->wr.pending == 0) m->wr.rowptr = blockstart(m);
  if (m->wr.pending >= m->blkfactor) {
    rc = flush(m, 0, true);
    m->wr.rowptr = blockstart(m);
    m->wr.pending = 0;
    if (rc != 0) return rc;
  }
  m->wr.wpending = 1;
  m->wr.pending++;
  m->nrows++;
  m->rd.currow = m->nrows;
  std::memcpy(m->wr.rowptr, row, static_cast<size_t>(m->reclen));
  m->wr.rowptr += m->reclen;
  return 0;
}

hs_rc_t hpcoeupd(hpde_mem_t *m, const void *row) {
  const int64_t at = target(m);
  // Without a row to change (a get before the first row leaves its number, a point read of a row held
  // elsewhere leaves it negated) nothing is sent: row -1 on the wire is the single-row append.
  if (at < 1) return HPDE_RC_NOCURROW;
  hs_rc_t rc = sendrow(m, at, row);
  if (rc != 0) return rc;
  if (m->rd.localix != 0 && m->locix != nullptr) m->rd.lreopen = 2;
  m->rd.rownum_count = 0;
  if (m->rd.ixread != 0 && m->rd.lockedpos == 0 && m->rd.currow > 0 && m->rd.currow == at &&
      inrowblock(m, m->rd.rowptr - m->reclen, m->reclen))
    std::memcpy(m->rd.rowptr - m->reclen, row, static_cast<size_t>(m->reclen));
  m->rd.lockedpos = 0;
  return 0;
}

hs_rc_t hpcoedel(hpde_mem_t *m) {
  hs_rc_t rc = hpdereqbegin(m->conn, 12);
  if (rc != 0) return rc;
  if (m->rd.currow == 0) return HPDE_RC_NOCURROW;
  const int32_t kept = m->rd.lreopen;
  if (kept != 0 && m->lib->dynlock == 0) hpdelocalrd(m, 1);
  m->rd.lastget = 0;
  // A member the server holds open for update has its rows deleted by the server, also when the library
  // reaches it in process: the server serves that open's read streams, points and direct gets, and its
  // handle of the table does not see a row deleted through the client's own handle (table storage takes up
  // another process's deletes only when it writes its header), so the deleted row would be delivered again.
  const auto *lm = static_cast<const vn_mem_t *>(m->locmem);
  bool stale = false;  // the local read path does not see the delete the server made
  if (lm == nullptr || lm->lockkind != 2 || m->lib->dynlock != 0 || (m->mode & HPDE_MODE_MODIFY) != 0) {
    if ((rc = simple(m, YOEDEL, true, m->rd.currow)) != 0) return rc;
    stale = lm != nullptr && m->lib->dynlock == 0;
  } else {
    if (m->locupd == nullptr) {
      vn_upd_t *u = nullptr;
      rc = vnixappend(static_cast<vn_mem_t *>(m->locmem), &u);
      if (rc != 0) return rc;  // the bridge's message stays pending for the host
      m->locupd = u;
    }
    if ((rc = vndelrow(m->locupd, m->rd.currow)) != 0) return rc;
  }
  m->attr->ndeleted++;
  m->rd.rownum_count = 0;
  // A local index read (and a local read of any kind) goes on through a table handle of this process whose
  // delete map was read before the server's delete: the local path is opened again before its next point or
  // rewind, which reads the map the server has stored with the delete.
  m->rd.lreopen = stale ? 1 : kept;
  if (m->locwh[2] != nullptr && kept != 0 && m->lib->dynlock == 0) {
    vnwhclose(static_cast<vn_rd_t *>(m->locwh[2]));
    m->locwh[2] = nullptr;
  }
  if (m->rd.ixread != 0 && m->rd.lockedpos == 0 && m->rd.currow > 0 &&
      inrowblock(m, m->rd.rowptr - m->reclen - 8, 8)) {
    uint64_t mark = static_cast<uint64_t>(-m->rd.currow);
    if (m->conv1 != 0) mark = __builtin_bswap64(mark);
    std::memcpy(m->rd.rowptr - m->reclen - 8, &mark, 8);
  }
  return 0;
}

hs_rc_t hpcoeulk(hpde_mem_t *m) {
  if ((m->mode & 0x200) == 0 || m->lib == nullptr || m->lib->recordlevel == 0) return 0;
  return simple(m, YOEULK, true, target(m));
}

hs_rc_t hpdenote(hpde_mem_t *m, hpde_note_t *note) {
  std::memset(note, 0, sizeof *note);
  note->row = m->rd.currow;
  return 0;
}

hs_rc_t hpdenoteset(hpde_mem_t *, int32_t row, hpde_note_t *note) {
  std::memset(note, 0, sizeof *note);
  note->row = row;
  return 0;
}

hs_rc_t hpdenoterow(hpde_mem_t *m, const void *request, int64_t *row) {
  const auto *r = static_cast<const unsigned char *>(request);
  if (r[0] == 0 || r[0] == 0x40)
    std::memcpy(row, r + 4, 8);
  else
    *row = m->rd.currow;
  return 0;
}

hs_rc_t hpdewhmode(hpde_mem_t *m, int32_t) {
  m->wr.whmode = 1;
  return 0;
}
