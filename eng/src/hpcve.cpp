// Columns of an open member: descriptions from the handle, column definition and change requests, kept
// columns with the buffers and transcoders made again for the new layout, and the grid information.
#include "hpcve.h"

#include <algorithm>
#include <cstring>

#include "datran.h"
#include "hpdeentry.h"
#include "hpdememb.h"
#include "hpdeopt.h"
#include "hpdereq.h"
#include "hslog.h"
#include "hsmem.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr int32_t YVEDEF = 9, YVENMU = 32, YVEKEEP = 87, YGRIDINFO = 115;

const char *platform(const hpde_mem_t *m) {
  return m->lib->server != nullptr ? m->lib->server->platform : "        ";
}

unsigned char *put16(unsigned char *p, int64_t v) {
  p[0] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> 8);
  p[1] = static_cast<unsigned char>(v);
  return p + 2;
}

// Sends the frame at the connection's send buffer and reads one reply; a receive failure says so with
// (2,75). Both failures have broken the connection.
hs_rc_t exchange(hpde_mem_t *m, int32_t method, int64_t bodylen, hpde_rply_t *reply) {
  hs_rc_t rc = hpdereqsend(m->conn, platform(m), method, bodylen);
  if (rc != 0) return rc;
  rc = hpdereqrecv(m->conn, platform(m), reply);
  if (rc == HPDE_RC_FAILED) xpmsg(2, 75);
  return rc;
}

hs_rc_t receive(hpde_mem_t *m, hpde_rply_t *reply) {
  hs_rc_t rc = hpdereqrecv(m->conn, platform(m), reply);
  if (rc == HPDE_RC_FAILED) xpmsg(2, 75);
  return rc;
}

// True when the column's name, upper-cased over 32 characters, is one of the MINMAX names.
bool minmax(const hpde_mem_t *m, const hpde_col_t *c) {
  if (m->dsopt == nullptr) return false;
  char name[32];
  std::memset(name, ' ', 32);
  if (c->name != nullptr) std::memcpy(name, c->name, static_cast<size_t>(std::clamp<int32_t>(c->namelen, 0, 32)));
  zupcase(name, 32);
  for (const hpde_namenode_t *n = m->dsopt->minmax; n != nullptr; n = n->next)
    if (std::memcmp(n->name, name, 32) == 0) return true;
  return false;
}

int32_t labellen(const hpde_col_t *c) { return c->label != nullptr ? std::clamp<int32_t>(c->labellen, 0, 256) : 0; }

// Frees a block of the process pool and clears its pointer.
template <typename T>
void drop(T *&p) {
  if (p != nullptr) xmfree(XM_POOL_PROCESS, p, -1);
  p = nullptr;
}

template <typename T>
hs_rc_t make(T *&p, int64_t n) {
  p = static_cast<T *>(xmalloc(XM_POOL_PROCESS, static_cast<size_t>(n), XM_ZERO));
  if (p == nullptr || p == XM_EMPTY_BLOCK) {
    p = nullptr;
    return HSTRACE(HPDE_RC_NOMEM);
  }
  return 0;
}

// Makes the member's four row transcoders again for the kept columns: from and to the server's form for
// plain rows, then for rows preceded by their number.
hs_rc_t remakexl(hpde_mem_t *m, int32_t count, const int32_t *colnums) {
  dtfree(m->xlfrom);
  dtfree(m->xlto);
  dtfree(m->xlfrom2);
  dtfree(m->xlto2);
  m->xlfrom = m->xlto = m->xlfrom2 = m->xlto2 = nullptr;
  const int32_t n = m->attr->ncols;
  dt_col_t *cols = nullptr;
  hs_rc_t rc = make(cols, int64_t{n} * static_cast<int64_t>(sizeof(dt_col_t)));
  if (rc != 0) return rc;
  for (int32_t i = 0; i < n; ++i) cols[i] = dt_col_t{m->cols[i].offset, m->cols[i].length, m->cols[i].flag[0]};
  const char *pf = platform(m);
  rc = hpdexlinit(pf, m->reclen, cols, n, 1, &m->xlfrom, count, colnums);
  if (rc == 0) rc = hpdexlinit(pf, m->reclen, cols, n, 0, &m->xlto, count, colnums);
  if (rc == 0) rc = hpdexlinit2(pf, m->reclen, cols, n, 1, &m->xlfrom2, count, colnums);
  if (rc == 0) rc = hpdexlinit2(pf, m->reclen, cols, n, 0, &m->xlto2, count, colnums);
  drop(cols);
  return rc;
}

}  // namespace

int64_t hpcvecolrec(unsigned char *f, int32_t id, int32_t reclen, int32_t count, int32_t ordinal,
                    const hpde_col_t *c, int32_t mm) {
  const int32_t L = labellen(c);
  unsigned char *p = f + 12;
  p = hpdeput32(p, id);
  p = hpdeput32(p, reclen);
  p = hpdeput32(p, count);
  p = hpdeput32(p, ordinal);
  std::memset(p, ' ', 4 + 32);
  if (c->name != nullptr) std::memcpy(p + 4, c->name, static_cast<size_t>(std::clamp<int32_t>(c->namelen, 0, 32)));
  p += 36;
  const unsigned char flags8[8] = {c->flag[0], 0, c->flag[2], 0, 0, c->flag[1], c->flag[3], 0};
  std::memcpy(p, flags8, 8);
  p += 8;
  p = hpdeput32(p, L);
  if (L > 0) std::memcpy(p, c->label, static_cast<size_t>(L));
  p += L;
  p = hpdeput32(p, c->attr);
  p = hpdeput32(p, c->offset);
  p = put16(p, c->length);
  p = hpdeput32(p, c->pos);
  std::memcpy(p, c->desc, 32);
  p += 32;
  p = put16(p, c->aw[0]);
  p = put16(p, c->aw[1]);
  std::memcpy(p, c->raw, 32);
  p += 32;
  p = put16(p, c->aw[2]);
  p = put16(p, c->aw[3]);
  p = hpdeput32(p, mm != 0 ? 1 : 0);
  std::memset(p, 0, 28 + 4 + 1);
  return 199 + L;
}

hs_rc_t hpdencols(hpde_mem_t *m, int32_t *count) {
  *count = m->attr != nullptr ? m->attr->ncols : 0;
  return 0;
}

hs_rc_t hpdecolinfo(hpde_mem_t *m, hpde_coldesc_t *descs, hpde_col_t **cols) {
  const int32_t n = m->attr != nullptr ? m->attr->ncols : 0;
  for (int32_t i = 0; i < n && m->cols != nullptr; ++i) {
    const hpde_col_t &c = m->cols[i];
    hpde_coldesc_t &d = descs[i];
    std::memset(d.name, ' ', 32);
    if (c.name != nullptr) std::memcpy(d.name, c.name, static_cast<size_t>(std::clamp<int32_t>(c.namelen, 0, 32)));
    d.offset = c.offset;
    d.type = c.flag[0];
    d.length = static_cast<unsigned char>(c.length & 0xFF);
    cols[i] = &m->cols[i];
  }
  return 0;
}

hs_rc_t hpcvedef(hpde_mem_t *m, hpde_col_t **cols, int64_t count, int32_t *reclen) {
  hpde_conn_t *conn = m->conn;
  hs_rc_t rc = hpdereqbegin(conn, 199 + 256);
  if (rc != 0) return rc;
  m->reclen = *reclen;
  drop(m->cols);
  m->coltabsize = 0;
  if (count > 0) {
    if (count > INT32_MAX / static_cast<int64_t>(sizeof(hpde_col_t))) return HSTRACE(HPDE_RC_NOMEM);
    if ((rc = make(m->cols, count * static_cast<int64_t>(sizeof(hpde_col_t)))) != 0) return rc;
    m->coltabsize = count * static_cast<int64_t>(sizeof(hpde_col_t));
  }
  if (count < 1) {
    m->attr->ncols = static_cast<int32_t>(count);
    return 0;
  }
  const bool pipelined = (m->mode & 0x100000) != 0;
  const int32_t level = m->lib->level;
  // The replies: a record length of 0 acknowledges a column and leaves the host's layout; a server that lays
  // the row out itself answers with its record length and one column offset a reply, for the columns in
  // order, after the last column's record. Those layout replies are read to the last, whichever form the
  // records went in, so that none is left to answer a later request.
  int64_t acks = 0, lays = 0;
  auto take = [&]() -> hs_rc_t {
    hpde_rply_t reply{};
    hs_rc_t r = receive(m, &reply);
    if (r != 0) return r;
    if ((reply.severity & 2) != 0) return hpdereqerr(conn, &reply, level);
    const int32_t len = conn->delivered >= 8 ? hpdeget32(conn->recbuf) : 0;
    if (len > 0 && lays < count) {
      const int32_t off = hpdeget32(conn->recbuf + 4);
      cols[lays]->offset = off;
      m->cols[lays].offset = off;
      *reclen = len;
      m->reclen = len;
      ++lays;
    } else {
      ++acks;
    }
    return 0;
  };
  for (int64_t i = 0; i < count; ++i) {
    const hpde_col_t *c = cols[i];
    const int32_t mm = minmax(m, c) ? 1 : 0;
    std::memcpy(&m->cols[i], c, sizeof(hpde_col_t));
    if ((rc = hpdegrow(conn, 199 + 256)) != 0) return rc;
    const int64_t n = hpcvecolrec(reinterpret_cast<unsigned char *>(conn->sendbuf), m->memid, *reclen,
                                  static_cast<int32_t>(count), static_cast<int32_t>(i + 1), c, mm);
    if ((rc = hpdereqsend(conn, platform(m), YVEDEF, n - 12)) != 0) return rc;
    if (!pipelined && (rc = take()) != 0) return rc;
  }
  if (pipelined)
    while (lays < count && !(lays == 0 && acks >= count) && acks + lays < 2 * count)
      if ((rc = take()) != 0) return rc;
  while (lays > 0 && lays < count && acks + lays < 2 * count)
    if ((rc = take()) != 0) return rc;
  m->attr->ncols = static_cast<int32_t>(count);
  return 0;
}

hs_rc_t hpcvenmu(hpde_mem_t *m, const hpde_col_t *col) {
  hs_rc_t rc = hpdereqbegin(m->conn, 199 + 256);
  if (rc != 0) return rc;
  // The server reads the whole column record: the change goes with its last byte, as a definition does. The
  // record's ordinal names the column the server changes: the column's own position.
  const int64_t n =
      hpcvecolrec(reinterpret_cast<unsigned char *>(m->conn->sendbuf), m->memid, m->reclen, 1, col->pos, col, 0);
  hpde_rply_t reply{};
  if ((rc = exchange(m, YVENMU, n - 12, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) return hpdereqerr(m->conn, &reply, m->lib->level);
  return 0;
}

hs_rc_t hpcvekeep(hpde_mem_t *m, int64_t count, const int32_t *colnums, hpde_col_t **hostcols,
                  hpde_coldesc_t **hostdescs) {
  const int32_t ncols = m->attr != nullptr ? m->attr->ncols : 0;
  if (count < 0 || count > ncols) return HSTRACE(HPDE_RC_FAILED);
  for (int64_t i = 0; i < count; ++i)
    if (colnums[i] < 1 || colnums[i] > ncols) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = hpdereqbegin(m->conn, 12 + 8 * count);
  if (rc != 0) return rc;
  unsigned char *p = reinterpret_cast<unsigned char *>(m->conn->sendbuf) + 12;
  p = hpdeput32(p, m->memid);
  p = hpdeput32(p, count);
  p = hpdeput32(p, 8 * count);
  // The pairs {new offset, column number} in the server's row byte order.
  int64_t at = 0;
  for (int64_t i = 0; i < count; ++i) {
    uint32_t pair[2] = {static_cast<uint32_t>(at), static_cast<uint32_t>(colnums[i])};
    if (m->conv1 != 0) {
      pair[0] = __builtin_bswap32(pair[0]);
      pair[1] = __builtin_bswap32(pair[1]);
    }
    std::memcpy(p, pair, 8);
    p += 8;
    at += m->cols[colnums[i] - 1].length;
  }
  hpde_rply_t reply{};
  if ((rc = exchange(m, YVEKEEP, 12 + 8 * count, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) return hpdereqerr(m->conn, &reply, m->lib->level);
  if (m->conn->delivered < 8) return HSTRACE(HPDE_RC_FAILED);
  const int32_t newlen = hpdeget32(m->conn->recbuf), newfactor = hpdeget32(m->conn->recbuf + 4);
  if (newlen == -1) return 1;
  // A negative record length or factor, or a factor whose block (rows and their numbers) does not fit the
  // 32-bit block size, is a damaged reply: the buffers would be made at a cut or negative size. It breaks the
  // connection, and the member keeps its layout.
  if (newlen < 0 || newfactor < 0 || (int64_t{newlen} + 8) * newfactor > INT32_MAX) {
    m->conn->eos = 1;
    xpmsg(2, 75);
    return HSTRACE(HPDE_RC_FAILED);
  }
  m->reclen = newlen;
  if (m->attr != nullptr) m->attr->reclen = newlen;
  int64_t run = 0;
  for (int64_t i = 0; i < count; ++i) {
    const int32_t k = colnums[i] - 1;
    m->cols[k].offset = run;
    hostcols[k]->offset = run;
    if (hostdescs != nullptr && *hostdescs != nullptr) (*hostdescs)[k].offset = run;
    run += hostcols[k]->length;
  }
  if ((m->conv2 != 0 || newfactor != m->blkfactor) && m->blksize != 0) {
    m->blkfactor = newfactor;
    m->rply->blkfactor = newfactor;
    drop(m->blkbuf);
    drop(m->blkbuf2);
    drop(m->xlbuf);
    drop(m->rowbuf[1]);
    drop(m->rowbuf[2]);
    if (newfactor != 0) m->blksize = static_cast<int32_t>(int64_t{newfactor} * (newlen + 8));
    // The row numbers of a block are kept one per row: an array made for the old factor would be too short
    // for a block of the new one, so it is made again for the new factor.
    if (m->rd.rownums != nullptr) {
      drop(m->rd.rownums);
      m->rd.rownum_count = 0;
      if (newfactor > 0 && (rc = make(m->rd.rownums, 8 * int64_t{newfactor})) != 0) return rc;
    }
    if ((m->mode & 0x1) == 0 && (rc = make(m->blkbuf, m->blksize)) != 0) return rc;
    if ((rc = make(m->blkbuf2, m->blksize)) != 0) return rc;
    m->wr.rowptr = m->blkbuf;
    m->rd.rowptr = nullptr;
    if (m->conv2 != 0) {
      if ((rc = make(m->xlbuf, m->blksize)) != 0) return rc;
      // Every move into the transcoding buffer is checked against its recorded room.
      m->xlbufsize = m->blksize;
      if ((rc = make(m->rowbuf[1], newlen + 8)) != 0) return rc;
      if ((rc = make(m->rowbuf[2], newlen + 8)) != 0) return rc;
    }
    const bool hadxl = m->xlfrom != nullptr || m->xlto != nullptr || m->xlfrom2 != nullptr || m->xlto2 != nullptr;
    if ((m->conv2 != 0 || hadxl) && (rc = remakexl(m, static_cast<int32_t>(count), colnums)) != 0) return rc;
  }
  m->nolocal = 1;
  return 0;
}

hs_rc_t hpcgridinfo(hpde_mem_t *m, int32_t *namecount, hpde_gridname_t **names, int32_t *wordcount,
                    int32_t **words, char **first, char **second) {
  if (m->lib == nullptr) return 0;
  hpde_conn_t *conn = m->conn;
  hs_rc_t rc = hpdegrow(conn, 20);
  if (rc != 0) return rc;
  unsigned char *p = reinterpret_cast<unsigned char *>(conn->sendbuf) + 12;
  hpdeput32(hpdeput32(p, m->memid), 0);
  hpde_rply_t reply{};
  if ((rc = exchange(m, YGRIDINFO, 8, &reply)) != 0) return rc;
  if ((reply.severity & 2) != 0) return hpdereqerr(conn, &reply, m->lib->level);
  // The reply is read whole; every count is checked against what remains of it.
  const char *b = conn->recbuf;
  const int64_t end = conn->delivered;
  int64_t at = 0;
  auto word = [&](int32_t *v) {
    if (at + 4 > end) return false;
    *v = hpdeget32(b + at);
    at += 4;
    return true;
  };
  int32_t nn = 0, nb = 0, wn = 0, wb = 0, l1 = 0, l2 = 0;
  if (!word(&nn) || !word(&nb) || nb < 0 || nb > end - at) return HSTRACE(HPDE_RC_FAILED);
  const char *namebytes = b + at;
  at += nb;
  if (!word(&wn) || !word(&wb) || wb < 0 || wb > end - at) return HSTRACE(HPDE_RC_FAILED);
  const char *wordbytes = b + at;
  at += wb;
  if (!word(&l1) || l1 < 0 || l1 > end - at) return HSTRACE(HPDE_RC_FAILED);
  const char *s1 = b + at;
  at += l1;
  if (!word(&l2) || l2 < 0 || l2 > end - at) return HSTRACE(HPDE_RC_FAILED);
  const char *s2 = b + at;
  *namecount = nn;
  *wordcount = wn;
  hpde_gridname_t *list = nullptr;
  if (nn != 0) {
    if (nn < 0 || int64_t{nb} != int64_t{nn} * 32) return HSTRACE(HPDE_RC_FAILED);
    if ((rc = make(list, int64_t{nn} * static_cast<int64_t>(sizeof(hpde_gridname_t)))) != 0) return rc;
    for (int32_t i = 0; i < nn; ++i) {
      std::memcpy(list[i].name, namebytes + 32 * i, 32);
      list[i].length = static_cast<int16_t>(zlentrim(list[i].name, 32));
    }
    *names = list;
  }
  if (wn == 0) return 0;
  if (wn < 0 || int64_t{wb} != int64_t{wn} * 4) {
    drop(list);
    *names = nullptr;
    return HSTRACE(HPDE_RC_FAILED);
  }
  int32_t *w = nullptr;
  char *c1 = nullptr, *c2 = nullptr;
  if (make(w, wb) != 0 || make(c1, std::max<int32_t>(l1, 1)) != 0 || make(c2, std::max<int32_t>(l2, 1)) != 0) {
    drop(w);
    drop(c1);
    drop(c2);
    drop(list);
    *names = nullptr;
    return HSTRACE(HPDE_RC_NOMEM);
  }
  for (int32_t i = 0; i < wn; ++i) {
    uint32_t v;
    std::memcpy(&v, wordbytes + 4 * i, 4);
    if (m->conv1 != 0) v = __builtin_bswap32(v);
    std::memcpy(&w[i], &v, 4);
  }
  std::memcpy(c1, s1, static_cast<size_t>(l1));
  std::memcpy(c2, s2, static_cast<size_t>(l2));
  *words = w;
  *first = c1;
  *second = c2;
  return 0;
}
