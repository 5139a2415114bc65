// Positioning and direct reads. A reposition never reads: it moves the in-block pointer when the wanted row
// is in the current block, or leaves a point pending for the next read, or rewinds the stream; a direct
// get (YOEGER) reads one row into the member's one-row buffer; an index point (YIEPNT) makes the reads
// index-point reads until the next rewind or reposition.
#include "hpdeobsio.h"

#include <algorithm>
#include <cstring>

#include "datran.h"
#include "hpcie.h"
#include "hpcoegtr.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdereq.h"
#include "hsbodyrd.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "vnlocal.h"
#include "xpprint.h"

namespace {

hpde_mem_t *mem(void *member) { return static_cast<hpde_mem_t *>(member); }

const char *platform(const hpde_mem_t *m) {
  return m->lib != nullptr && m->lib->server != nullptr ? m->lib->server->platform : "        ";
}

hs_rc_t disconnected() {
  char line[256];
  const int32_t n = xpgmsg(line, 255, 2, 79);
  xpwrite(1, line, n > 0 ? n : 0);
  return HSTRACE(HPDE_RC_FAILED);
}

// A connection that failed inside a request: broken for good, (2,75).
hs_rc_t connfail(hpde_conn_t *c) {
  c->eos = 1;
  xpmsg(2, 75);
  return HSTRACE(HPDE_RC_FAILED);
}

void closedata(hpde_mem_t *m) {
  if (m->data == nullptr) return;
  hpdeconnfree(m->data);
  m->data = nullptr;
}

// Rows waiting in the append buffer reach the server before a read or a reposition, and a started append
// stream ends with them: the server serves the member's next request only once its append has ended.
bool appending(const hpde_mem_t *m) { return m->wr.pending > 0 || (m->wr.wstream != 0 && m->wr.conn != nullptr); }

hs_rc_t forcewrites(hpde_mem_t *m) {
  if (!appending(m)) return 0;
  m->rd.eof = 1;
  m->finish = 1;
  const hs_rc_t rc = hpcoefor(m, 0);
  m->finish = 0;
  m->rd.eof = 0;
  m->rd.forced = 1;
  return rc;
}

void setreader(hpde_mem_t *m, hs_rc_t (*fn)(void *, void **)) {
  hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(fn));
}

void makepoint(hpde_mem_t *m, unsigned char kind, int64_t row) {
  std::memset(&m->rd.point, 0, sizeof m->rd.point);
  m->rd.point.kind = kind;
  m->rd.point.row = row;
  m->rd.pointpend = 1;
}

// The stream state a reposition that leaves the block clears; with an index attached its point is sent
// again. 0 or 0x80040024.
hs_rc_t restart(hpde_mem_t *m) {
  hpde_rdstate_t &rd = m->rd;
  rd.nread = 0;
  rd.ixempty = rd.ixread = rd.firstblk = rd.streamon = rd.shortblk = rd.eof = 0;
  rd.blkrows = 0;
  hs_rc_t rc = 0;
  if (rd.ix != nullptr && hpciepnt(rd.ix) != 0) rc = HSTRACE(HPDE_RC_IXPOINT);
  setreader(m, hpcoegtr);
  return rc;
}

// The chosen entry of the block for a position kind: i is the target's entry; entries below 0 (rows locked
// elsewhere) are passed over, and with `positive` entries of 0 too. -1 when none.
int64_t choose(const int64_t *nums, int64_t count, int64_t i, unsigned char kind, bool positive) {
  auto ok = [&](int64_t j) { return positive ? nums[j] > 0 : nums[j] >= 0; };
  switch (kind) {
    case 0: case '@': case 'c':
      return ok(i) ? i : -1;
    case 'n':
      for (int64_t j = i + 1; j < count; ++j)
        if (ok(j)) return j;
      return -1;
    case 'p':
      for (int64_t j = i - 1; j >= 0; --j)
        if (ok(j)) return j;
      return -1;
    case '-':
      for (int64_t j = i; j >= 0; --j)
        if (ok(j)) return j;
      return -1;
    case '+':
      for (int64_t j = i; j < count; ++j)
        if (ok(j)) return j;
      return -1;
    default:
      return -1;
  }
}

// Step 5 of the reposition: the target row in the current block. True when the in-block pointer was moved.
bool inblock(hpde_mem_t *m, unsigned char kind, int64_t target) {
  hpde_rdstate_t &rd = m->rd;
  if (rd.rownums == nullptr || rd.rownum_count <= 0 || rd.curblk == nullptr) return false;
  const int64_t count = rd.rownum_count;
  int64_t j = -1;
  if (rd.firstnum != 0) {
    if (target < rd.firstnum || target - rd.firstnum >= count) return false;
    j = choose(rd.rownums, count, target - rd.firstnum, kind, false);
  } else {
    for (int64_t i = 0; i < count; ++i) {
      if (rd.rownums[i] == target) {
        j = choose(rd.rownums, count, i, kind, true);
        break;
      }
    }
  }
  if (j < 0) return false;
  unsigned char *base = m->conv2 != 0 && m->xlbuf != nullptr ? reinterpret_cast<unsigned char *>(m->xlbuf) : rd.curblk;
  rd.rowptr = base + j * (static_cast<int64_t>(m->reclen) + 8);
  rd.blkrows = static_cast<int32_t>(count - j);
  setreader(m, hpdenextr);
  return true;
}

// The stored row of a direct-get reply into the one-row buffer (transcoded when rows are), *row at it.
hs_rc_t deliver(hpde_mem_t *m, const unsigned char *data, int32_t n, void **row) {
  hpde_rdstate_t &rd = m->rd;
  const size_t len = static_cast<size_t>(m->reclen > 0 ? m->reclen : 0);
  if (rd.getbuf == nullptr) {
    rd.getbuf = static_cast<unsigned char *>(hpdepalloc(len > 0 ? len : 1));
    if (rd.getbuf == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  }
  // A reply row of another length is cut to the record, or filled up with zero bytes.
  const size_t k = n > 0 ? std::min(static_cast<size_t>(n), len) : 0;
  if (k > 0) std::memcpy(rd.getbuf, data, k);
  if (k < len) std::memset(rd.getbuf + k, 0, len - k);
  if (m->conv2 != 0 && m->xlfrom != nullptr && m->xlfrom->move != nullptr && len > 0) {
    // The transcoder moves from one buffer into another: the row goes through the transcoding buffer.
    if (m->xlbuf != nullptr && m->xlbufsize >= static_cast<int64_t>(len)) {
      std::memcpy(m->xlbuf, rd.getbuf, len);
      m->xlfrom->move(m->xlbuf, reinterpret_cast<char *>(rd.getbuf), m->reclen, 1);
    }
  }
  *row = rd.getbuf;
  return 0;
}

// True for the statuses a point or direct get answers about the place itself.
bool placestatus(int32_t s) { return s == 1502 || s == 1510 || s == 1511 || s == 1512; }

// '#': the row by number with YOEGER.
hs_rc_t getbynum(hpde_mem_t *m, const hpde_posrec_t *pos, void **row) {
  hpde_rdstate_t &rd = m->rd;
  hs_rc_t rc = forcewrites(m);
  if (rc != 0) return rc;
  const int64_t asked = pos->row;
  const int32_t move = pos->lock != 0 ? rd.point.lock : 0;
  hpde_conn_t *c = m->conn;
  if ((rc = hpdereqbegin(c, 16)) != 0) return rc;
  auto *b = reinterpret_cast<unsigned char *>(c->sendbuf) + 12;
  b = hpdeput32(b, m->memid);
  b = hpdeput64(b, asked);
  hpdeput32(b, move);
  if ((rc = hpdereqsend(c, platform(m), HPDE_M_GETBYNUM, 16)) != 0) return rc;
  hpde_rply_t reply{};
  rc = hpdereqrecv(c, platform(m), &reply);
  if (rc == HPDE_RC_NOMEM) return rc;
  if (rc != 0) return connfail(c);
  if ((reply.severity & 2) != 0) return hpdereqerr(c, &reply, m->lib->level);
  // int32 n, the row, holder names A and B, holder connection id, row number.
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(c->recbuf), c->delivered};
  const int32_t n = r.i32();
  const unsigned char *data = n > 0 ? r.bytes(n) : nullptr;
  const unsigned char *holdera = r.bytes(8);
  const unsigned char *holderb = r.bytes(8);
  const int32_t holderid = r.i32();
  const int64_t got = r.i64();
  if (!r.ok || n < 0) return connfail(c);
  rd.currow = got != 0 ? got : asked;
  // A status of 1000 or more that is not a place status is a row locked elsewhere; what is left is the
  // place status.
  int32_t status = reply.status;
  bool locked = false;
  if (status >= 1000 && !placestatus(status)) {
    locked = true;
    status -= 1000;
  }
  switch (status) {
    case 1502:
      rd.currow = m->nrows + 1;
      return HPDE_RC_EOD;
    case 1510:
      return HSTRACE(HPDE_RC_BADROW);
    case 1511:
      rd.currow = asked;
      return HSTRACE(HPDE_RC_NOROW);
    case 772:   // a downward move found no row: the server's direct get passes this status on as it is
    case 1512:
      rd.currow = 0;
      return HPDE_RC_BEFORE1;
    default:
      break;
  }
  hs_rc_t result = 0;
  if (locked) {
    const bool warn = rd.lockwarn != 0;
    char line[101];
    const int32_t k = xpfmt(line, 100,
                            warn ? "%2z%8b(%8b connection id %d) is using this observation"
                                 : "%1z%8b(%8b connection id %d) is using this observation",
                            holdera, holderb, holderid);
    xpwrite(1, line, k > 0 ? k : 0);
    result = (warn ? HPDE_RC_LOCKWARN : HPDE_RC_MEMLOCKED) + HPDE_RC_PRINTED;
  }
  if ((rc = deliver(m, data, n, row)) != 0) return rc;
  rd.lockedpos = rd.currow;
  rd.lastget = result == 0 ? rd.currow : 0;
  return result;
}

// The index point on the local path: the bridge's cursor set over the key range of the local index. A range
// no key can lie in is not handed to index storage; the reads end at once. 1 when the local path does not
// serve it.
hs_rc_t localpoint(hpde_mem_t *m, hpde_index_t *ix, const void *lokey, int32_t loop, const void *hikey,
                   int32_t hiop) {
  hpde_rdstate_t &rd = m->rd;
  hs_rc_t rc = hpdeixlocal(m, ix);
  if (rc != 0) return rc;
  rd.streamon = 1;
  rd.curblk = reinterpret_cast<unsigned char *>(m->blkbuf2);
  rd.rowptr = reinterpret_cast<unsigned char *>(m->blkbuf);
  rd.ixempty = rd.blkrows = rd.nonum = rd.shortblk = rd.eof = 0;
  rd.rownum_count = 0;
  rd.currow = 0;
  if (hpdeixempty(ix, lokey, loop, hikey, hiop)) {
    rd.ixempty = 1;
  } else {
    vn_key_t lo, hi;
    hpdeixbounds(ix, lokey, loop, hikey, hiop, &lo, &hi);
    rc = vnptset(m->loccur, m->locix, &lo, &hi);
    if (rc != 0 && rc != VN_RC_RANGEEND) {
      xpprintf("Error from vnptset-%s", hserrtxt(rc));
      return HSTRACE(HPDE_RC_FAILED);
    }
  }
  rd.localix = 1;
  rd.firstblk = 1;
  rd.ixread = 1;
  setreader(m, hpderdblk3);
  return 0;
}

// The index point on the data connection: the frame written raw, the reply read raw (its header in the
// server's byte order). 0 with the two reply words, or a failure.
hs_rc_t datapoint(hpde_mem_t *m, const unsigned char *frame, int64_t n, int32_t *restart, int32_t *empty) {
  hpde_conn_t *d = m->data;
  if (d->eos != 0) return disconnected();
  if (hpcwrite(d->sock, frame, n) != 0) return connfail(d);
  unsigned char head[20];
  if (hpcread(d->sock, head, 20, d->intflag, nullptr, 0) != 0) return connfail(d);
  const bool little = hpdelittle(platform(m));
  auto word = [&](const unsigned char *p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (little ? 8 * i : 24 - 8 * i);
    return static_cast<int32_t>(v);
  };
  hpde_rply_t reply{};
  reply.kind = word(head);
  reply.total = word(head + 4);
  reply.status = word(head + 12);
  reply.severity = word(head + 16);
  // The body lands in the connection's receive buffer; a length it cannot hold is not believed.
  const int64_t rest = static_cast<int64_t>(reply.total) - 20;
  if (rest < 0 || rest > d->recsize || d->recbuf == nullptr) return connfail(d);
  if (rest > 0 && hpcread(d->sock, d->recbuf, rest, d->intflag, nullptr, 0) != 0) return connfail(d);
  d->delivered = rest;
  if ((reply.severity & 2) != 0) return hpdereqerr(d, &reply, m->lib->level);
  if (rest < 8) return connfail(d);
  *restart = hpdeget32(d->recbuf);
  *empty = hpdeget32(d->recbuf + 4);
  return 0;
}

}  // namespace

hs_rc_t hpdeixlocal(hpde_mem_t *m, const hpde_index_t *ix) {
  if (m->loccur == nullptr) return 1;
  if (m->locix != nullptr && (m->locix->namelen != ix->namelen ||
                              std::memcmp(m->locix->name, ix->name, static_cast<size_t>(ix->namelen)) != 0)) {
    if (m->nolocal != 0) return 1;
    if (m->loccur->ix == m->locix) m->loccur->ix = nullptr;
    (void)vnixclose(m->locix);
    m->locix = nullptr;
  }
  if (m->locix != nullptr) return 0;
  if (m->nolocal != 0) return 1;
  const int32_t mmap = m->dsopt == nullptr || m->dsopt->memmap == -1 ? 1 : 0;
  const hs_rc_t rc = vnixopen(m->locmem, ix->name, ix->namelen, mmap, &m->locix);
  if (rc != 0) {
    m->locix = nullptr;
    xpprintf("Error from vnixopen-%s", hserrtxt(rc));
    return HSTRACE(HPDE_RC_FAILED);
  }
  return 0;
}

hs_rc_t hpderewind(hpde_mem_t *m) {
  hpde_rdstate_t &rd = m->rd;
  if (m->data != nullptr && rd.stopsent == 0) {
    // A synchronous stream ends with its stop byte and keeps the connection for the next stream; any other
    // stream loses its connection. A stop byte that cannot be sent drops the connection too.
    unsigned char stop = 1;
    if (rd.streaming != 0 && m->syncread != 0 && m->data->eos == 0 && hpcwrite(m->data->sock, &stop, 1) == 0) {
      rd.stopsent = 1;
    } else {
      closedata(m);
    }
  }
  if (rd.lreopen != 0) {
    hpdelocalrd(m, 1);
    rd.lreopen = 0;
  }
  rd.streaming = 0;
  rd.rownum_count = 0;
  rd.currow = 0;
  // The next stream starts at the first row, not where a reposition of a filtered or ordered read left it.
  rd.startrow = 0;
  return restart(m);
}

hs_rc_t hpdesetpos(hpde_mem_t *m, const hpde_posrec_t *pos) {
  hpde_rdstate_t &rd = m->rd;
  const unsigned char kind = pos->kind;
  // 1.
  rd.pointpend = 0;
  rd.point.row = 0;
  if (appending(m)) {
    const hs_rc_t rc = forcewrites(m);
    rd.lreopen = 1;
    if (rc != 0) return rc;
  }
  // 2.
  if (kind == 'd') return hpderewind(m);
  // 3. Reads that can only go forward: the current row again from the block, or a new stream.
  if (rd.where != nullptr || rd.ixread != 0 || rd.ordered != 0) {
    const int64_t size = static_cast<int64_t>(m->reclen) + (rd.nonum != 0 ? 0 : 8);
    const bool again = kind == 'c' || (kind == 0 && pos->row == rd.currow);
    if (again && rd.streamon != 0 && rd.eof == 0 && rd.rowptr != nullptr && rd.currow != 0) {
      rd.blkrows += 1;
      rd.rowptr -= size;
      setreader(m, rd.nonum != 0 ? hpdenextp : hpdenextr);
      return 0;
    }
    if (kind == 'n') return 0;
    const int64_t start = again ? rd.currow : pos->row;
    const hs_rc_t rc = hpderewind(m);
    rd.startrow = start;
    return rc;
  }
  // 4.
  if (m->locwh[0] != nullptr) {
    vnwhclose(m->locwh[0]);
    m->locwh[0] = nullptr;
  }
  const int64_t target = kind == 'c' || kind == 'n' || kind == 'p' ? rd.currow : pos->row;
  // 5.
  if (inblock(m, kind, target)) return 0;
  // 6.
  std::memset(&rd.point, 0, sizeof rd.point);
  switch (kind) {
    case 'n':
      makepoint(m, 4, rd.currow);
      break;
    case 'p':
      if (rd.currow == 1) return HPDE_RC_BEFORE1;
      makepoint(m, 3, rd.currow);
      break;
    case 'l':
      makepoint(m, 1, rd.currow);
      break;
    case 0: case '@':
      makepoint(m, 0, pos->row);
      break;
    case '-':
      makepoint(m, 3, pos->row + 1);
      break;
    case '+':
      if (pos->row == m->keepfirst) {
        rd.pointpend = 0;
        rd.point.row = rd.currow;
        rd.startrow = pos->row;
      } else {
        makepoint(m, 4, pos->row - 1);
      }
      break;
    default:
      makepoint(m, 0, rd.currow);
      break;
  }
  if (rd.streaming != 0) {
    closedata(m);
    rd.rownum_count = 0;
  }
  // 7.
  return restart(m);
}

hs_rc_t hpdegetpos(hpde_mem_t *m, const hpde_posrec_t *pos, void **row) {
  hpde_rdstate_t &rd = m->rd;
  *row = nullptr;
  // 1.
  rd.lockedpos = 0;
  if (m->conn == nullptr || m->conn->eos != 0) return disconnected();
  const unsigned char kind = pos->kind;
  // 2.
  if (kind == 'd') {
    hs_rc_t rc = hpdesetpos(m, pos);
    if (rc != 0) return rc;
    return hpcoegtr(m, row);
  }
  // 3. Skip: the server moves n + 1 rows on from the current row.
  if (kind == '&') {
    // The point must reach the server: the local vector read, which would start the member over, is closed.
    if (m->locwh[0] != nullptr) {
      vnwhclose(m->locwh[0]);
      m->locwh[0] = nullptr;
    }
    const int64_t from = rd.currow;
    std::memset(&rd.point, 0, sizeof rd.point);
    rd.point.kind = '&';
    rd.point.row = from;
    rd.point.skip = static_cast<int32_t>(~static_cast<uint32_t>(pos->row));
    rd.pointpend = 1;
    if (rd.streaming != 0 && m->data != nullptr) {
      closedata(m);
      rd.rownum_count = 0;
    }
    if (restart(m) != 0) return HSTRACE(HPDE_RC_IXPOINT);
    const hs_rc_t rc = hpcoegtr(m, row);
    makepoint(m, 4, rd.currow);
    rd.lockedpos = 0;
    return rc;
  }
  // 4.
  if (kind == '#') return getbynum(m, pos, row);
  // 5.
  if (m->locwh[0] != nullptr) {
    vnwhclose(m->locwh[0]);
    m->locwh[0] = nullptr;
  }
  hs_rc_t rc = hpdesetpos(m, pos);
  if (rc != 0) return rc;
  rc = hpcoegtr(m, row);  // continues with the reader the reposition installed
  makepoint(m, 4, rd.currow);
  rd.lockedpos = 0;
  return rc;
}

hs_rc_t hpdeobsio(void *member, hpde_req_t *request) {
  hpde_posrec_t pos{};
  pos.kind = static_cast<unsigned char>(request->letter);
  pos.row = request->value;
  return hpdesetpos(mem(member), &pos);
}

hs_rc_t hpcoeger(void *member, hpde_req_t *request, void **row) {
  hpde_posrec_t pos{};
  pos.kind = static_cast<unsigned char>(request->letter);
  pos.row = request->value;
  return hpdegetpos(mem(member), &pos, row);
}

hs_rc_t hpciepnt(hpde_index_t *ix, void *, void *, void *, void *) {
  return hpdeixrange(ix, nullptr, HPDE_IXINCL, nullptr, HPDE_IXINCL);
}

hs_rc_t hpdeixrange(hpde_index_t *ix, const void *lokey, int32_t loop, const void *hikey, int32_t hiop) {
  if (ix == nullptr || ix->mem == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_mem_t *m = ix->mem;
  hpde_rdstate_t &rd = m->rd;
  // 1. A local read path left stale by an append is opened again first.
  if (rd.lreopen == 1) {
    hpdelocalrd(m, 1);
    rd.lreopen = 0;
  }
  // 2.
  if (m->locmem != nullptr) {
    const hs_rc_t rc = localpoint(m, ix, lokey, loop, hikey, hiop);
    if (rc != 1) return rc;
  }
  // 3. On the server.
  hs_rc_t rc = forcewrites(m);
  if (rc != 0) return rc;
  if (rd.ix == ix && (lokey != nullptr || hikey != nullptr)) rd.ix = nullptr;
  // The point goes on the data connection inside the stream of this index's last point; the server sets
  // it on the stream's own index whatever the request names. Any other stream is ended, and the point goes
  // on the request connection (the next read starts a new stream).
  const bool ondata = rd.streamon != 0 && m->data != nullptr && rd.ixread != 0 && rd.localix == 0 &&
                      rd.ixstream == ix;
  if (!ondata && m->data != nullptr && rd.streamon != 0) {
    closedata(m);
    rd.streamon = 0;
    rd.nread = 0;
  }
  rd.localix = 0;
  rd.ixread = rd.ixempty = rd.firstblk = 0;
  // A range no key can lie in goes as the range strictly between the low key and itself, which holds no key:
  // the server answers it as it answers any empty range, so the data connection stays in step.
  if (hpdeixempty(ix, lokey, loop, hikey, hiop)) {
    hikey = lokey;
    loop = 'G';
    hiop = 'L';
  }
  // The body: id, the blank-padded index name, each key with its length (0 for an open end) and its
  // operator, 0.
  const int64_t keylen = ix->keylen;
  const int64_t lolen = lokey != nullptr ? keylen : 0, hilen = hikey != nullptr ? keylen : 0;
  const int64_t n = 56 + lolen + hilen;
  hpde_conn_t *c = ondata ? m->data : m->conn;
  if (ondata) {
    if (c->eos != 0) return disconnected();
    if ((rc = hpdegrow(c, 12 + n)) != 0) return rc;
  } else if ((rc = hpdereqbegin(c, n)) != 0) {
    return rc;
  }
  unsigned char *p = hpdeput32(reinterpret_cast<unsigned char *>(c->sendbuf) + 12, m->memid);
  std::memcpy(p, ix->name, 32);
  p += 32;
  p = hpdeput32(p, static_cast<int32_t>(lolen));
  if (lolen > 0) std::memcpy(p, lokey, static_cast<size_t>(lolen));
  p = hpdeput32(p + lolen, hpdeixwireop(loop, true));
  p = hpdeput32(p, static_cast<int32_t>(hilen));
  if (hilen > 0) std::memcpy(p, hikey, static_cast<size_t>(hilen));
  p = hpdeput32(p + hilen, hpdeixwireop(hiop, false));
  hpdeput32(p, 0);
  int32_t restartword = 0, empty = 0;
  if (ondata) {
    auto *frame = reinterpret_cast<unsigned char *>(c->sendbuf);
    const bool little = hpdelittle(platform(m));
    auto word = [&](unsigned char *q, int32_t v) {
      const auto u = static_cast<uint32_t>(v);
      for (int i = 0; i < 4; ++i) q[i] = static_cast<unsigned char>(little ? u >> (8 * i) : u >> (24 - 8 * i));
    };
    word(frame, HPDE_M_IXPOINT);
    word(frame + 4, static_cast<int32_t>(12 + n));
    std::memcpy(frame + 8, "METH", 4);
    if ((rc = datapoint(m, frame, 12 + n, &restartword, &empty)) != 0) return rc;
  } else {
    if ((rc = hpdereqsend(c, platform(m), HPDE_M_IXPOINT, n)) != 0) {
      xpmsg(2, 75);
      return rc;
    }
    hpde_rply_t reply{};
    rc = hpdereqrecv(c, platform(m), &reply);
    if (rc == HPDE_RC_NOMEM) return rc;
    if (rc != 0) return connfail(c);
    if ((reply.severity & 2) != 0) return hpdereqerr(c, &reply, m->lib->level);
    if (c->delivered < 8) return connfail(c);
    restartword = hpdeget32(c->recbuf);
    empty = hpdeget32(c->recbuf + 4);
  }
  if (restartword != 0 && m->data != nullptr) {
    closedata(m);
    rd.nread = 0;
  }
  rd.rownum_count = 0;
  rd.ixempty = empty;
  rd.eof = 0;  // a new range reads from its start, also after the last one was read to its end
  rd.ixread = 1;
  rd.firstblk = 1;
  rd.shortblk = 0;
  rd.ixstream = ix;
  // Without a stream the next read starts one (a reader of an ended stream is not left in place).
  setreader(m, rd.streamon != 0 ? hpderdblk3 : hpcoegtr);
  return 0;
}
