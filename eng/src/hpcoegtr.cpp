// Read streams (see hpcoegtr.h). The first read of a stream sends the start or point request and takes the
// first block; later rows come from the block in place, the host's read slot switching between the
// starter, the in-block reader and the block fetcher, so that a row inside a block costs no request and no
// test of the stream state. Blocks are bounded by the member's buffers before they are read or expanded:
// a damaged block breaks the data connection instead of running past a buffer.
#include "hpcoegtr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "datran.h"
#include "hpdeobsio.h"
#include "hpdeopt.h"
#include "hpdereq.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "vnlocal.h"
#include "xkcat.h"
#include "xpprint.h"

namespace {

constexpr int32_t kDecompMsg = 130, kParallelMsg = 289, kConflictMsg = 300;
constexpr uint32_t kRecLock = 0x38000;

hpde_mem_t *mem(void *p) { return static_cast<hpde_mem_t *>(p); }

bool lockwarn(const hpde_mem_t *m) { return m->rd.lockwarn != 0 || m->lockkind != 0; }

// Message (2, n) as the pending message line (at most 255 characters).
void pending(int32_t number) {
  char line[256];
  const int32_t n = xpgmsg(line, 255, 2, number);
  xpwrite(1, line, n > 0 ? n : 0);
}

hs_rc_t connfail(hpde_conn_t *c) {
  if (c != nullptr) c->eos = 1;
  xpmsg(2, 75);
  return HSTRACE(HPDE_RC_FAILED);
}

// The text of a catalog message without its severity mark.
int32_t msgtext(int32_t number, const char **text) {
  const char *t = nullptr;
  int32_t n = 0;
  xkgmsg(2, number, &t, &n);
  if (t == nullptr) {
    *text = "";
    return 0;
  }
  if (n >= 3 && t[0] == '%' && t[2] == 'z') {
    t += 3;
    n -= 3;
  }
  *text = t;
  return n;
}

// The three-piece line of a record conflict: a kind ("RECORD  ", "UPDATE  "), the open record's head and
// a text.
void conflictline(const hpde_mem_t *m, const char *kind8, const char *text, int32_t len) {
  xpwrite(3, kind8, 8, m->openrec, 80, text, len);
}

// The holder line of a point reply's conflict (at most 70 characters).
void holderline(const hpde_mem_t *m) {
  char line[71];
  const char *fmt = lockwarn(m) ? "%2z%8b(%8b connection id %d) is using this observation"
                                : "%1z%8b(%8b connection id %d) is using this observation";
  const int32_t n = xpfmt(line, 70, fmt, m->rd.holdera, m->rd.holderb, m->rd.holderid);
  xpwrite(1, line, n > 0 ? n : 0);
}

int64_t rowsize(const hpde_mem_t *m) { return m->reclen + (m->rd.nonum != 0 ? 0 : 8); }

int64_t rownum_at(const hpde_mem_t *m, const unsigned char *p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return m->conv1 != 0 ? hpdebswap64(v) : v;
}

void makepoint(hpde_mem_t *m, int kind, int64_t row) {
  std::memset(&m->rd.point, 0, sizeof m->rd.point);
  m->rd.point.kind = static_cast<unsigned char>(kind);
  m->rd.point.row = row;
  m->rd.pointpend = 1;
}

// The reply of a point: the status words without the error bit.
hs_rc_t pointstatus(hpde_mem_t *m, int32_t status, int64_t asked) {
  switch (status) {
    case 1502:
      m->rd.currow = m->nrows + 1;
      m->rd.eof = 1;
      return HPDE_RC_EOD;
    case 1510:
      return HSTRACE(HPDE_RC_BADROW);
    case 1511:
      m->rd.currow = asked;
      return HSTRACE(HPDE_RC_NOROW);
    case 1512:
      m->rd.currow = 0;
      return HPDE_RC_BEFORE1;
    default:
      return 0;
  }
}

// Sends a request of the member on the request connection and reads its reply (errors mapped). `body`
// bytes stand at sendbuf + 12.
hs_rc_t exchange(hpde_mem_t *m, int32_t method, int64_t bodylen, hpde_rply_t *reply) {
  hpde_conn_t *c = m->conn;
  int32_t bodyfail = 0;
  hs_rc_t rc = hpdereqsend(c, m->lib->server->platform, method, bodylen);
  if (rc != 0) return rc;
  rc = hpdereqrecv(c, m->lib->server->platform, reply, &bodyfail);
  if (rc == HPDE_RC_NOMEM) return rc;
  if (rc != 0) return connfail(c);
  if ((reply->severity & 2) != 0) return hpdereqerr(c, reply, m->lib->server->level);
  return 0;
}

// The stop request (no reply).
hs_rc_t sendstop(hpde_mem_t *m) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 4);
  if (rc != 0) return rc;
  hpdeput32(reinterpret_cast<unsigned char *>(c->sendbuf) + 12, m->memid);
  return hpdereqsend(c, m->lib->server->platform, HPDE_M_GETTERM, 4);
}

void closedata(hpde_mem_t *m) {
  hpdeconnfree(m->data);
  m->data = nullptr;
}

// One byte on the data connection: 0 asks for the next block, 1 ends a synchronous stream.
hs_rc_t databyte(hpde_mem_t *m, unsigned char b) {
  if (hpcwrite(m->data->sock, &b, 1) != 0) return connfail(m->data);
  return 0;
}

// After a failed block header: the member's status from the request connection.
hs_rc_t afterheader(hpde_mem_t *m) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 4);
  if (rc != 0) return rc;
  hpdeput32(reinterpret_cast<unsigned char *>(c->sendbuf) + 12, m->memid);
  hpde_rply_t reply{};
  if ((rc = hpdereqsend(c, m->lib->server->platform, HPDE_M_STATUS, 4)) != 0) return rc;
  if ((rc = hpdereqrecv(c, m->lib->server->platform, &reply)) != 0) {
    if (rc == HPDE_RC_NOMEM) return rc;
    return connfail(c);
  }
  if ((reply.severity & 2) != 0) return hpdereqerr(c, &reply, m->lib->server->level);
  xpmsg(2, 75);
  return HSTRACE(HPDE_RC_FAILED);
}

// Receives a block and makes it the current one (steps 1 to 7 of a block). `starter` tells the stream
// starter's decompression message from the fetchers'.
hs_rc_t takeblock(hpde_mem_t *m, int32_t wait, bool starter) {
  hpde_rdstate_t &rd = m->rd;
  const unsigned char *rows = nullptr;
  int64_t bytes = 0;
  // Rows never exceed one block: the expanded and the raw length are both held to the block size.
  const int64_t cap = m->blksize;
  const int64_t keep = m->data->recsize;
  if (keep > cap) m->data->recsize = cap;
  const int32_t why = hpderecvblk(m->data, m->conv1, reinterpret_cast<unsigned char *>(m->blkbuf2), cap, wait,
                                  &rows, &bytes);
  m->data->recsize = keep;
  switch (why) {
    case 0:
      break;
    case HPDE_BLK_HDR:
      return afterheader(m);
    case HPDE_BLK_EXPAND:
      m->data->eos = 1;
      if (starter) {
        const char *t = nullptr;
        const int32_t n = msgtext(kDecompMsg, &t);
        xpwrite(1, t, n);
      } else {
        xpprintf("%1z-Error from decompression routine");
      }
      return HSTRACE(HPDE_RC_FAILED);
    default:  // a body that did not arrive, or a length beyond the block buffer
      xpmsg(2, 75);
      return HSTRACE(HPDE_RC_FAILED);
  }
  const int64_t size = rowsize(m);
  // A block is whole rows: one holding a part of a row is damaged, and the stream cannot be trusted to
  // go on in step after it.
  if (size > 0 && bytes % size != 0) {
    m->data->eos = 1;
    xpmsg(2, 75);
    return HSTRACE(HPDE_RC_FAILED);
  }
  const int64_t count = size > 0 ? bytes / size : 0;
  // A negative number is a row held locked elsewhere and stands for its absolute value; the smallest
  // 64-bit number has none, so a block carrying it is damaged.
  if (rd.nonum == 0) {
    for (int64_t i = 0; i < count; ++i) {
      if (rownum_at(m, rows + i * size) == INT64_MIN) {
        m->data->eos = 1;
        xpmsg(2, 75);
        return HSTRACE(HPDE_RC_FAILED);
      }
    }
  }
  rd.curblk = rd.rowptr = const_cast<unsigned char *>(rows);
  rd.blkrows = static_cast<int32_t>(count);
  // The block's row numbers.
  if (rd.nonum == 0 && rd.rownums != nullptr) {
    const int64_t n = std::min<int64_t>(count, m->blkfactor);
    rd.rownum_count = n;
    rd.firstnum = n > 0 ? rownum_at(m, rows) : 0;
    std::fill(rd.rownums, rd.rownums + n, 0);
    if (rd.where != nullptr || rd.ordered != 0 || rd.ixread != 0 || (m->attr != nullptr && m->attr->ndeleted != 0)) {
      for (int64_t i = 0; i < n; ++i) {
        rd.rownums[i] = rownum_at(m, rows + i * size);
        if (i > 0 && rd.firstnum != 0 && rd.rownums[i] != rd.rownums[i - 1] + 1) rd.firstnum = 0;
      }
    }
  }
  if (rd.firstblk != 0 && count < m->blkfactor) rd.shortblk = 1;
  rd.firstblk = 0;
  // Rows of another number form are converted block by block into the transcoding buffer.
  if (m->conv2 != 0 && count > 0) {
    dt_xlat_t *xl = rd.nonum != 0 ? m->xlfrom : m->xlfrom2;
    if (xl == nullptr || xl->move == nullptr || m->xlbuf == nullptr || count * size > m->xlbufsize) {
      m->data->eos = 1;
      xpmsg(2, 75);
      return HSTRACE(HPDE_RC_FAILED);
    }
    xl->move(reinterpret_cast<char *>(const_cast<unsigned char *>(rows)), m->xlbuf, size, count);
    rd.rowptr = reinterpret_cast<unsigned char *>(m->xlbuf);
  }
  return 0;
}

void saverow(hpde_mem_t *m, const unsigned char *row) {
  hpde_ring_t *r = m->rd.rowring;
  if (r == nullptr || r->row == nullptr) return;
  std::memcpy(r->row, row, static_cast<size_t>(std::min<int64_t>(r->len, m->reclen)));
  r->rownum = static_cast<int32_t>(m->rd.currow);
  m->rd.rowring = r->next != nullptr ? r->next : r;
}

// Record conflict of a stream started with a stream start: the row is read again with the direct get; its
// line is written unless the direct get reported the conflict itself.
hs_rc_t streamconflict(hpde_mem_t *m) {
  hs_rc_t rc = lockwarn(m) ? HPDE_RC_LOCKWARN : HPDE_RC_MEMLOCKED;
  if (!lockwarn(m)) {
    const char *t = nullptr;
    const int32_t n = msgtext(kConflictMsg, &t);
    conflictline(m, "RECORD  ", t, n);
  }
  return rc;
}

// Delivers the first row of the current block (step 14 of the starter; step 6 of the fetchers when
// `fetcher`).
hs_rc_t firstrow(hpde_mem_t *m, void **row, bool fetcher) {
  hpde_rdstate_t &rd = m->rd;
  hs_rc_t rc = 0;
  rd.nread++;
  rd.blkrows--;
  rd.rowflag = 1;
  unsigned char *p = rd.rowptr;
  if (rd.nonum != 0) {
    rd.currow = rd.nread;
    *row = p;
    rd.rowptr = p + m->reclen;
  } else {
    // The number stands before the row in the server's form; transcoded rows keep it unconverted.
    const int64_t num = rownum_at(m, p);
    rd.currow = num;
    rd.lastget = 0;
    if (num < 0) {
      rd.currow = -num;
      if (fetcher) {
        if (lockwarn(m)) {
          rc = HPDE_RC_LOCKWARN;
        } else {
          conflictline(m, "UPDATE  ", "conflicting use", 16);
          rc = HPDE_RC_MEMLOCKED;
        }
      } else if (rd.streaming != 0) {
        rc = streamconflict(m);
        rd.currow = num;
      } else {
        holderline(m);
        rc = (lockwarn(m) ? HPDE_RC_LOCKWARN : HPDE_RC_MEMLOCKED) | HPDE_RC_PRINTED;
        rd.currow = num;
      }
    }
    *row = p + 8;
    rd.point.row = rd.currow;
    rd.rowptr = p + 8 + m->reclen;
  }
  rd.lockedpos = 0;
  if (fetcher) saverow(m, static_cast<const unsigned char *>(*row));
  return rc;
}

// Local vector read n (0 or 1): the next vector of rows.
hs_rc_t localvector(hpde_mem_t *m, int n) {
  hpde_rdstate_t &rd = m->rd;
  int32_t count = 0;
  const uint8_t *rows = nullptr;
  const int64_t *nums = nullptr;
  hs_rc_t rc = vnreadv(m->locwh[n], &count, &rows, &nums);
  if (rc != 0) {
    char text[513];
    std::snprintf(text, sizeof text, "%s", hserrtxt(rc));
    xpprintf("Error from vnreadv-%s", text);
    return HSTRACE(HPDE_RC_FAILED);
  }
  rd.blkrows = count;
  rd.lcount = count;
  rd.rowptr = const_cast<unsigned char *>(rows);
  rd.lnums = nums;
  return 0;
}

hs_rc_t localnext(hpde_mem_t *m, void **row, int n, bool list) {
  hpde_rdstate_t &rd = m->rd;
  if (rd.blkrows == 0) {
    hs_rc_t rc = localvector(m, n);
    if (rc != 0) return rc;
    if (rd.blkrows == 0) {
      rd.eof = 1;
      hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpcoegtr));
      return HPDE_RC_EOD;
    }
  }
  if (list && rd.lnums != nullptr) {
    rd.currow = rd.lnums[rd.lcount - rd.blkrows];
  } else {
    rd.currow++;
  }
  if (m->lastobs > 0 && m->lastobs < rd.currow) {
    rd.eof = 1;
    hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpcoegtr));
    return HPDE_RC_EOD;
  }
  *row = rd.rowptr;
  rd.blkrows--;
  rd.rowptr += m->reclen;
  rd.nread++;
  rd.rowflag++;
  rd.lockedpos = 0;
  return 0;
}

bool deleted_rows(const hpde_mem_t *m) {
  return (m->attr != nullptr && m->attr->ndeleted != 0) || (m->rply != nullptr && m->rply->ndeleted != 0);
}

// Step 4 of the starter: the first row of local vector read 1.
hs_rc_t localstart(hpde_mem_t *m, void **row) {
  hpde_rdstate_t &rd = m->rd;
  if (m->firstobs < 1) m->firstobs = 1;
  const int64_t start = m->firstobs;
  if (vnseek(m->locwh[0], start) != 0) {
    rd.eof = 1;
    rd.currow = start + 1;
    return HPDE_RC_EOD;
  }
  rd.currow = start - 1;
  rd.blkrows = 0;
  rd.lastget = 0;
  hs_rc_t rc = localvector(m, 0);
  if (rc != 0) return rc;
  const bool list = deleted_rows(m);
  if (rd.blkrows == 0) {
    rd.eof = 1;
    return HPDE_RC_EOD;
  }
  if (list && rd.lnums != nullptr) rd.currow = rd.lnums[0];
  else rd.currow++;
  if (m->lastobs > 0 && m->lastobs < rd.currow) {
    rd.eof = 1;
    return HPDE_RC_EOD;
  }
  *row = rd.rowptr;
  rd.blkrows--;
  rd.rowptr += m->reclen;
  rd.nread++;
  rd.rowflag++;
  rd.lockedpos = 0;
  hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(list ? hpdelrdlist : hpdelrdseq));
  return 0;
}

// Step 9b: the point request and its reply.
hs_rc_t sendpoint(hpde_mem_t *m) {
  hpde_rdstate_t &rd = m->rd;
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 16);
  if (rc != 0) return rc;
  auto *b = reinterpret_cast<unsigned char *>(c->sendbuf) + 12;
  b = hpdeput32(b, m->memid);
  b = hpdeput64(b, rd.point.row);
  hpdeput32(b, rd.point.kind == '&' ? rd.point.skip : rd.point.kind);
  rd.nread = 0;
  rd.streaming = 0;
  rd.currow = rd.point.row;
  const int64_t asked = rd.point.row;
  hpde_rply_t reply{};
  if ((rc = exchange(m, HPDE_M_POINT, 16, &reply)) != 0) return rc;
  std::memset(rd.holderb, ' ', 8);
  std::memset(rd.holdera, ' ', 8);
  rd.holderid = 0;
  if (c->delivered >= 20) {
    std::memcpy(rd.holderb, c->recbuf, 8);
    std::memcpy(rd.holdera, c->recbuf + 8, 8);
    rd.holderid = hpdeget32(c->recbuf + 16);
  }
  rd.nonum = 0;
  if (!((m->mode & HPDE_MODE_RECLOCK) != 0 && (m->mode & kRecLock) != 0)) rd.pointpend = 0;
  if ((rc = pointstatus(m, reply.status, asked)) != 0) return rc;
  rd.streamon = 1;
  return 0;
}

// Prints the note text of a stream start line by line.
void printnote(const char *text, int64_t len) {
  int64_t at = 0;
  char line[1024];
  while (at < len) {
    int64_t end = at;
    while (end < len && text[end] != '\n') ++end;
    const int64_t n = std::min<int64_t>(end - at, sizeof line - 1);
    if (n == 0) {
      xpprintf("\n");
    } else {
      std::memcpy(line, text + at, static_cast<size_t>(n));
      line[n] = '\0';
      xpprintf("%s", line);
    }
    at = end + 1;  // a last line without its newline is printed as it stands
  }
}

// Step 10: the stream start and its reply.
hs_rc_t sendstart(hpde_mem_t *m) {
  hpde_rdstate_t &rd = m->rd;
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 28);
  if (rc != 0) return rc;
  int64_t start = rd.startrow;
  if (start <= 1) {
    char v[64];
    int32_t vlen = 0;
    if (hpdesrvopt(m->settings, "VORNPARR", v, sizeof v, &vlen) == 0 && vlen >= 3 && std::memcmp(v, "YES", 3) == 0)
      start = -1;
  }
  int32_t flags = 0;
  if (m->syncread != 0) flags |= 0x1;
  auto *b = reinterpret_cast<unsigned char *>(c->sendbuf) + 12;
  b = hpdeput32(b, m->memid);
  b = hpdeput32(b, 0);
  b = hpdeput64(b, start);
  b = hpdeput32(b, flags);
  hpdeput64(b, 0);
  rd.nread = 0;
  rd.streaming = 1;
  rd.stopsent = 0;
  hpde_rply_t reply{};
  if ((rc = exchange(m, HPDE_M_GETSTART, 28, &reply)) != 0) return rc;
  // Message block, row-number mode, note text; every length within the reply.
  const int64_t have = c->delivered;
  const char *r = c->recbuf;
  int64_t at = 0;
  if (have < 8) return connfail(c);
  const int32_t n = hpdeget32(r);
  if (n < 0 || n > have - 8) return connfail(c);
  at = 4 + n;
  const int32_t mode = hpdeget32(r + at);
  at += 4;
  rd.nonum = mode;
  if (mode == -1) xpmsg(2, kParallelMsg);
  hpdesetread(m, HPDE_HS_READ,
              reinterpret_cast<hpde_fn_t>(rd.nonum != 0 ? hpderdblk2 : hpderdblk3));
  if (reply.kind != 18 && at + 4 <= have) {
    const int32_t t = hpdeget32(r + at);
    at += 4;
    if (t > 0 && t <= have - at) printnote(r + at, t);
  }
  rd.streamon = 1;
  return 0;
}

hs_rc_t remoteblock(hpde_mem_t *m, int32_t wait, bool starter) {
  if (m->data == nullptr || m->data->eos != 0) return connfail(m->data);
  return takeblock(m, wait, starter);
}

// Reader routines of the fetchers' step 2: asks for the next block and receives it.
hs_rc_t nextblock(hpde_mem_t *m) {
  hpde_rdstate_t &rd = m->rd;
  if (m->data == nullptr) return connfail(nullptr);
  if (rd.ixread != 0) {
    if (rd.firstblk == 0) {
      if (rd.shortblk != 0) {
        rd.eof = 1;
        return HPDE_RC_EOD;
      }
      unsigned char h[12];
      const bool little = hpdelittle(m->lib->server->platform);
      const int32_t words[2] = {HPDE_M_IXNEXT, 12};
      for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i)
          h[4 * w + i] = static_cast<unsigned char>(static_cast<uint32_t>(words[w]) >> (little ? 8 * i : 24 - 8 * i));
      std::memcpy(h + 8, "METH", 4);
      if (hpcwrite(m->data->sock, h, 12) != 0) return connfail(m->data);
    }
  } else if (m->syncread != 0) {
    hs_rc_t rc = databyte(m, 0);
    if (rc != 0) return rc;
  }
  return remoteblock(m, 0, false);
}

hs_rc_t localixblock(hpde_mem_t *m) {
  hpde_rdstate_t &rd = m->rd;
  rd.curblk = rd.rowptr = reinterpret_cast<unsigned char *>(m->blkbuf2);
  int32_t count = 0;
  hs_rc_t rc = vnptget(m->loccur, reinterpret_cast<uint8_t *>(m->blkbuf2), &count);
  if (rc != 0 && rc != VN_RC_RANGEEND) return rc;
  rd.blkrows = count;
  if (count < m->blkfactor) rd.shortblk = 1;
  return 0;
}

// The common end of the fetchers: no rows ends the data, rows deliver the first.
hs_rc_t fetched(hpde_mem_t *m, void **row, bool numbers) {
  hpde_rdstate_t &rd = m->rd;
  if (rd.blkrows == 0) {
    if (numbers && (rd.ixread != 0 || rd.streaming == 0)) {
      rd.eof = 1;
      rd.currow = m->nrows + 1;
      return HPDE_RC_EOD;
    }
    hs_rc_t rc = hpdeendstream(m);
    rd.eof = 1;
    return rc != 0 ? rc : HPDE_RC_EOD;
  }
  if (rd.blkrows >= 2)
    hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(numbers ? hpdenextr : hpdenextp));
  return firstrow(m, row, true);
}

}  // namespace

void hpdesetread(hpde_mem_t *m, int n, hpde_fn_t routine) {
  if (n == HPDE_HS_READ) m->rd.reader = routine;
  else if (n == HPDE_HS_READNEXT) m->rd.reader5 = routine;
  if (m->hostslots != nullptr) m->hostslots[n] = reinterpret_cast<void *>(routine);
}

hs_rc_t hpdeendstream(hpde_mem_t *m) {
  hpde_rdstate_t &rd = m->rd;
  if (m->data != nullptr) {
    if (m->syncread != 0 && m->data->eos == 0) {
      if (rd.stopsent == 0) {
        rd.stopsent = 1;
        unsigned char b = 1;
        if (hpcwrite(m->data->sock, &b, 1) != 0) m->data->eos = 1;
      }
    } else {
      closedata(m);
    }
  }
  hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpcoegtr));
  rd.rownum_count = 0;
  rd.currow = m->nrows + 1;
  rd.nread = 0;
  rd.streamon = 0;
  rd.blkrows = 0;
  hs_rc_t rc = sendstop(m);
  rd.eof = 1;
  return rc;
}

hs_rc_t hpcoegtr(void *member, void **row) {
  hpde_mem_t *m = mem(member);
  hpde_rdstate_t &rd = m->rd;
  // A stream in progress continues with its own reader, so that slot 38 can be called for every row.
  if (rd.reader != nullptr && rd.reader != reinterpret_cast<hpde_fn_t>(hpcoegtr))
    return reinterpret_cast<hpde_rdfn_t>(rd.reader)(member, row);
  // 1.
  if (m->lib == nullptr) return HPDE_RC_EOD;
  if (m->conn == nullptr || m->conn->eos != 0) {
    pending(79);
    return HSTRACE(HPDE_RC_FAILED);
  }
  // 2.
  if (rd.eof != 0) return HPDE_RC_EOD;
  rd.rownum_count = 0;
  if ((rd.where != nullptr && rd.whnone != 0) || (rd.streamon != 0 && rd.ixempty != 0)) return HPDE_RC_EOD;
  rd.lastget = 0;
  if (rd.pointpend == 0 && rd.currow == m->nrows && rd.ixread == 0) return HPDE_RC_EOD;
  // 3. A member without columns: rows are counted only.
  if (m->reclen == 0) {
    if (rd.nread < m->nrows) {
      rd.nread++;
      *row = m;
      return 0;
    }
    return HPDE_RC_EOD;
  }
  // 4. The local path.
  if (m->locwh[0] != nullptr && rd.ordered == 0 && rd.where == nullptr && rd.localix == 0 && m->nolocal == 0 &&
      (m->mode & HPDE_MODE_INPUT) != 0)
    return localstart(m, row);
  // 5. Rows waiting to be written go out first, so that the stream sees them, and the append stream ends
  // with them: the server starts the read only once its append has ended.
  if (m->wr.pending != 0 || (m->wr.wstream != 0 && m->wr.conn != nullptr)) {
    const int32_t was = rd.eof;
    rd.eof = 1;
    m->finish = 1;
    const hs_rc_t frc = hpcoefor(m, 0);
    m->finish = 0;
    rd.eof = was;
    if (frc != 0) return frc;
  }
  // 6. Record-level locking reads row by row.
  if ((m->mode & kRecLock) != 0 && rd.pointpend == 0 && rd.where == nullptr && rd.ordered == 0 && rd.ixread == 0)
    makepoint(m, 4, rd.currow);
  hs_rc_t rc = 0;
  // 7, 8.
  if (rd.localix == 0) {
    if (m->data == nullptr) {
      if ((rc = hpdedataopen(m->conn, m->dataport, m->blksize, &m->data)) != 0) return HSTRACE(HPDE_RC_FAILED);
      rd.currow = 0;
    }
    // 9, 10.
    if (rd.pointpend != 0) {
      // 9a. Under record-level locking a row at, before or after a place is read with the direct get, which
      // locks the row it returns; the next read asks for the row after it.
      const unsigned char kind = rd.point.kind;
      if ((m->mode & kRecLock) != 0 && (kind == 0 || kind == 3 || kind == 4)) {
        rd.point.lock = kind;
        rd.point.kind = '#';
        rc = hpdegetpos(m, &rd.point, row);
        rd.lockedpos = 0;
        makepoint(m, 4, rd.currow);
        return rc;
      }
      m->data->readahead = 0;
      if ((rc = sendpoint(m)) != 0) return rc;
    } else {
      if ((rc = sendstart(m)) != 0) return rc;
      // A stream the server sends on by itself follows every block with the next block's length word or
      // the end word: a block's receive may take that word too. Streams that ask for each block, and
      // index reads with their replies on the data connection, read exactly.
      m->data->readahead = m->syncread == 0 && rd.ixread == 0 && rd.ordered == 0 ? 1 : 0;
    }
  }
  // 11.
  if (rd.ixread != 0 && rd.ixempty != 0) {
    rd.eof = 0;
    return HPDE_RC_EOD;
  }
  // 12.
  if (rd.localix != 0 && m->nolocal == 0) {
    if ((rc = localixblock(m)) != 0) return rc;
  } else if ((rc = remoteblock(m, rd.ordered, true)) != 0) {
    return rc;
  }
  // 13.
  if (rd.blkrows >= 2) {
    hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(rd.nonum != 0 ? hpdenextp : hpdenextr));
  } else if (rd.blkrows == 1 && rd.streaming == 0) {
    // The next read sends a new point after this row.
  } else if (rd.blkrows == 0 && (rd.ixread != 0 || rd.streaming == 0)) {
    rd.eof = 1;
    rd.currow = m->nrows + 1;
    return HPDE_RC_EOD;
  }
  // 14.
  if (rd.blkrows > 0) {
    rc = firstrow(m, row, false);
    if (rd.blkrows == 0 && rd.streaming == 0) makepoint(m, 4, rd.currow < 0 ? -rd.currow : rd.currow);
    return rc;
  }
  // 15.
  rc = hpdeendstream(m);
  return rc != 0 ? rc : HPDE_RC_EOD;
}

hs_rc_t hpdenextp(void *member, void **row) {
  hpde_mem_t *m = mem(member);
  hpde_rdstate_t &rd = m->rd;
  *row = rd.rowptr;
  rd.nread++;
  rd.currow = rd.nread;
  rd.blkrows--;
  rd.rowptr += m->reclen;
  rd.rowflag++;
  rd.lockedpos = 0;
  rd.lastget = 0;
  if (rd.blkrows <= 0) hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpderdblk2));
  return 0;
}

namespace {

// The in-block reader with row numbers; `slot5` tells the read-next chain.
hs_rc_t nextnumbered(hpde_mem_t *m, void **row, bool slot5) {
  hpde_rdstate_t &rd = m->rd;
  const int64_t num = rownum_at(m, rd.rowptr);
  rd.currow = num;
  rd.lastget = 0;
  if (rd.ixread == 0 && num < 0) {
    if (!lockwarn(m)) conflictline(m, "UPDATE  ", "conflicting use", 16);
    rd.currow = -num;
  }
  *row = rd.rowptr + 8;
  rd.nread++;
  rd.rowflag++;
  rd.rowptr += m->reclen + 8;
  rd.blkrows--;
  rd.lockedpos = 0;
  if (rd.blkrows <= 0) {
    if (rd.streaming != 0) {
      hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpderdblk3));
    } else {
      makepoint(m, 4, rd.currow);
      hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpcoegtr));
    }
    // The read-next chain fetches the next block of a stream; after a point's block it reads through
    // the starter, which sends the next point.
    if (slot5)
      hpdesetread(m, HPDE_HS_READNEXT,
                  reinterpret_cast<hpde_fn_t>(rd.streaming != 0 ? reinterpret_cast<hpde_fn_t>(hpderdblk)
                                                                : reinterpret_cast<hpde_fn_t>(hpdereadnext)));
    rd.firstblk = 0;
  }
  if (rd.ixread != 0 && num < 0) {
    rd.currow = -num;
    return HSTRACE(HPDE_RC_NOROW);
  }
  return 0;
}

// The fetchers with row numbers: `slot5` also keeps the read-next slot.
hs_rc_t fetchnumbered(hpde_mem_t *m, void **row, bool slot5) {
  hpde_rdstate_t &rd = m->rd;
  rd.rownum_count = 0;
  rd.lastget = 0;
  rd.streaming = 1;
  // 1.
  if (rd.ixread != 0 && rd.ixempty != 0) {
    rd.eof = 1;
    return HPDE_RC_EOD;
  }
  hs_rc_t rc;
  if (rd.localix != 0 && m->nolocal == 0) {
    rc = localixblock(m);  // 3.
  } else {
    rc = nextblock(m);  // 2.
  }
  if (rc != 0) return rc;
  rc = fetched(m, row, true);
  if (slot5) {
    if (rc == HPDE_RC_EOD || rd.eof != 0)
      hpdesetread(m, HPDE_HS_READNEXT, reinterpret_cast<hpde_fn_t>(hpdereadnext));
    else
      hpdesetread(m, HPDE_HS_READNEXT,
                  reinterpret_cast<hpde_fn_t>(rd.blkrows > 0 ? reinterpret_cast<hpde_fn_t>(hpdenextn)
                                                             : reinterpret_cast<hpde_fn_t>(hpderdblk)));
  }
  return rc;
}

}  // namespace

hs_rc_t hpdenextr(void *member, void **row) { return nextnumbered(mem(member), row, false); }

hs_rc_t hpdenextn(void *member, void **row, int64_t *rownum) {
  hpde_mem_t *m = mem(member);
  hs_rc_t rc = nextnumbered(m, row, true);
  if (rownum != nullptr) *rownum = m->rd.currow;
  return rc;
}

hs_rc_t hpderdblk3(void *member, void **row) { return fetchnumbered(mem(member), row, false); }

hs_rc_t hpderdblk(void *member, void **row, int64_t *rownum) {
  hpde_mem_t *m = mem(member);
  hs_rc_t rc = fetchnumbered(m, row, true);
  if (rownum != nullptr) *rownum = m->rd.currow;
  return rc;
}

hs_rc_t hpderdblk2(void *member, void **row) {
  hpde_mem_t *m = mem(member);
  hpde_rdstate_t &rd = m->rd;
  rd.rownum_count = 0;
  rd.lastget = 0;
  if (rd.eof != 0) return HPDE_RC_EOD;
  hs_rc_t rc = nextblock(m);
  if (rc != 0) return rc;
  return fetched(m, row, false);
}

hs_rc_t hpdelrdlist(void *member, void **row) { return localnext(mem(member), row, 0, true); }
hs_rc_t hpdelrdseq(void *member, void **row) { return localnext(mem(member), row, 0, false); }
hs_rc_t hpdelrdlist2(void *member, void **row) { return localnext(mem(member), row, 1, true); }
hs_rc_t hpdelrdseq2(void *member, void **row) { return localnext(mem(member), row, 1, false); }

hs_rc_t hpdereadnext(void *member, void **row, int64_t *rownum) {
  hpde_mem_t *m = mem(member);
  hpde_rdstate_t &rd = m->rd;
  if (rownum != nullptr && *rownum == 79) m->nolocal = 1;
  // A read-next chain in progress continues with its own reader.
  if (rd.reader5 != nullptr && rd.reader5 != reinterpret_cast<hpde_fn_t>(hpdereadnext))
    return reinterpret_cast<hpde_rdnfn_t>(rd.reader5)(member, row, rownum);
  // The host's current read routine delivers the row (the stream starter at first).
  hpde_rdfn_t read = rd.reader != nullptr ? reinterpret_cast<hpde_rdfn_t>(rd.reader) : hpcoegtr;
  hs_rc_t rc = read(member, row);
  const hs_rc_t plain = rc & ~HPDE_RC_PRINTED;
  if (rc == 0 || plain == HPDE_RC_LOCKWARN || plain == HPDE_RC_MEMLOCKED) {
    if (rownum != nullptr) *rownum = rd.currow;
    // Only numbered remote blocks go on in the read-next chain; local and unnumbered rows come through
    // the read routine each time.
    const bool numbered = rd.nonum == 0 && rd.streamon != 0 && rd.localix == 0 &&
                          rd.reader != reinterpret_cast<hpde_fn_t>(hpdelrdlist) &&
                          rd.reader != reinterpret_cast<hpde_fn_t>(hpdelrdseq);
    if (numbered && rd.streaming != 0)
      hpdesetread(m, HPDE_HS_READNEXT,
                  reinterpret_cast<hpde_fn_t>(rd.blkrows > 0 ? reinterpret_cast<hpde_fn_t>(hpdenextn)
                                                             : reinterpret_cast<hpde_fn_t>(hpderdblk)));
  }
  return rc;
}
